// Ensembles of SIMPLS models that end in one affine predictor: bagging over bootstrap rows,
// boosting on residuals, and random subspaces of the columns. Bagging and random subspace
// draw from one MT19937-64 seeded with their seed for the whole call. A member whose data
// hold fewer components than the count (a draw of fewer distinct rows, residuals or columns
// spent within their rounding) fits those it holds; the call is refused only where the whole
// data do not hold the count either: 1 past what their rows and columns can hold, else 7
// naming the component.
#pragma once

#include <cstdint>
#include <vector>

#include "core/config.hpp"
#include "core/context.hpp"
#include "core/simd.hpp"
#include "rng/mersenne_twister.hpp"
#include "virazo/common.h"

namespace qmx::core {

// A prediction is y_mean + (x - x_mean) * coefficients.
struct EnsemblePlsResult {
  int32_t n_estimators = 0;
  int32_t n_features = 0;
  int32_t n_targets = 0;
  int32_t n_components = 0;          // asked of every SIMPLS call
  std::vector<double> coefficients;  // p x q
  std::vector<double> x_mean;        // p
  std::vector<double> y_mean;        // q
};

// The mean of n_estimators SIMPLS coefficient matrices, each fitted on n rows drawn with
// repetition from the data centred by the full-sample means (not re-centred).
qmx_status_t fit_bagging_pls(Context& ctx, const Config& config, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                             int32_t n_estimators, uint64_t seed, EnsemblePlsResult& out);

// The sum of learning_rate times n_estimators SIMPLS coefficient matrices, each fitted to
// the residuals the models before it leave (learning_rate in (0, 1]).
qmx_status_t fit_boosting_pls(Context& ctx, const Config& config, const qmx_matrix_view_t& X,
                              const qmx_matrix_view_t& Y, int32_t n_estimators, double learning_rate,
                              EnsemblePlsResult& out);

// The mean of n_estimators SIMPLS models, each on features_per_subspace columns of a
// permutation that every model shuffles further, scattered back to their columns.
qmx_status_t fit_random_subspace_pls(Context& ctx, const Config& config, const qmx_matrix_view_t& X,
                                     const qmx_matrix_view_t& Y, int32_t n_estimators, int32_t features_per_subspace,
                                     uint64_t seed, EnsemblePlsResult& out);

namespace ensemble_draws {

// rows[k] for k < rows.size(): an index below rows.size() by the engine's bounded draw.
void bootstrap_rows(rng::Mt64State& engine, std::vector<uint64_t>& rows);

// A backward Fisher-Yates pass over `order` from its current arrangement: for c = size
// down to 2, swap order[c - 1] with order[j], j a bounded draw below c.
void shuffle(rng::Mt64State& engine, std::vector<uint64_t>& order);

// The pass that forms a bootstrap sample: row rows[k] of the row-major X (p columns) and Y (q
// columns) into row k of Xb and Yb, and on the same pass each column's sum of squares of Xb
// into `squares` and, where `cross` is given (one target), Xb^T Yb into it: every sum from zero
// over the sample's rows in order, as pls::add_row_squares_of and simpls_cross_covariance take
// them on Xb. `isa` chooses the build (the same bits in each).
void draw_sample(simd::Isa isa, const double* X, const double* Y, const std::vector<uint64_t>& rows, uint64_t p,
                 uint64_t q, double* Xb, double* Yb, double* squares, double* cross);

}  // namespace ensemble_draws

}  // namespace qmx::core
