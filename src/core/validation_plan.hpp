// Validation plans: the cross-validation folds (training rows, test rows) over which a
// model is scored, and the internal builders of the usual splitting schemes.
#pragma once

#include <cstdint>
#include <vector>

#include "core/context.hpp"
#include "virazo/common.h"
#include "virazo/validation_plan.h"

namespace qmx::core {

struct ValidationFold {
  std::vector<int64_t> train;
  std::vector<int64_t> test;
};

}  // namespace qmx::core

// The exported handle and the internal record are one object.
struct qmx_validation_plan_s {
  int64_t n_samples = 0;
  std::vector<qmx::core::ValidationFold> folds;
};

namespace qmx::core {

using ValidationPlan = ::qmx_validation_plan_s;

// Builders. Each empties `plan` first and leaves it empty on failure; refusals are status 1
// (unless noted) with a message in ctx; out of memory is 9, any other exception 255.
// On success plan.n_samples = n.

// k folds whose test sets are contiguous blocks in row order, the first n mod k one row longer.
qmx_status_t make_kfold_validation_plan(Context& ctx, int64_t n, int32_t k, ValidationPlan& plan);
// k-fold with k = n.
qmx_status_t make_leave_one_out_validation_plan(Context& ctx, int64_t n, ValidationPlan& plan);
// One fold testing rows [test_start, test_start + test_count).
qmx_status_t make_holdout_validation_plan(Context& ctx, int64_t n, int64_t test_start, int64_t test_count,
                                          ValidationPlan& plan);
// n_repeats folds, each testing the first test_count rows of a fresh SplitMix64 permutation.
qmx_status_t make_monte_carlo_validation_plan(Context& ctx, int64_t n, int64_t test_count, int32_t n_repeats,
                                              uint64_t seed, ValidationPlan& plan);
// n_repeats rounds of k-fold over a fresh permutation each; k * n_repeats folds.
qmx_status_t make_repeated_kfold_validation_plan(Context& ctx, int64_t n, int32_t k, int32_t n_repeats,
                                                 uint64_t seed, ValidationPlan& plan);
// One fold whose n_train training rows are picked by Kennard-Stone on X (F64 or F32).
qmx_status_t make_kennard_stone_validation_plan(Context& ctx, const qmx_matrix_view_t& X, int64_t n_train,
                                                ValidationPlan& plan);
// As Kennard-Stone, on the sum of the max-normalised X and Y distances.
qmx_status_t make_spxy_validation_plan(Context& ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                                       int64_t n_train, ValidationPlan& plan);
// n_folds folds from one fold id per row: fold f tests the rows whose id is f.
qmx_status_t make_external_folds_validation_plan(Context& ctx, int64_t n, const int64_t* fold_ids, int32_t n_folds,
                                                 ValidationPlan& plan);

// Shared operations.

// The n x n matrix of squared Euclidean row distances of X (F64 or F32, any valid strides),
// summed in column order, row-major into `out`. 1 when n * n overflows. Throws std::bad_alloc.
qmx_status_t compute_pairwise_squared_distances(Context& ctx, const qmx_matrix_view_t& X, std::vector<double>& out);
// Kennard-Stone: the farthest pair, then repeatedly the row farthest from its nearest pick.
// `distances` is n x n row-major; `out` gets the n_train picks in pick order. Throws std::bad_alloc.
qmx_status_t select_representative_indices(Context& ctx, const std::vector<double>& distances, int64_t n,
                                           int64_t n_train, std::vector<int64_t>& out);
// test = rows start .. stop - 1, train = the rest, both ascending.
void fill_fold(int64_t n, int64_t start, int64_t stop, ValidationFold& fold);
// The given list in its own order; the other side is its complement in 0 .. n - 1, ascending.
void fill_fold_from_train_indices(int64_t n, const std::vector<int64_t>& train, ValidationFold& fold);
void fill_fold_from_test_indices(int64_t n, const std::vector<int64_t>& test, ValidationFold& fold);

}  // namespace qmx::core
