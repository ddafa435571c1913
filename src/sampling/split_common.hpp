// What the splitters share: the split result record, the test-fraction count rule, the
// Euclidean distance matrix with its normalisation and the max-min (Kennard-Stone)
// selection, the PCG64 uniform draw, fold extraction, and small non-throwing helpers.
// The kernels take no context and report through their status only.
#pragma once

#include <cstdint>

#include "core/alloc.hpp"
#include "core/c_scratch.hpp"
#include "rng/pcg64.hpp"
#include "virazo/splitters.h"

// ---- the result record ----
// Zeroes the record, then sizes one block for both lists (nothing when both counts are 0).
qmx_status_t qmx_split_result_alloc(qmx_split_result_t* result, int64_t n_train, int64_t n_test) noexcept;
// Zeroes the record without releasing anything.
void qmx_split_result_clear(qmx_split_result_t* result) noexcept;
// Releases the block and zeroes the record.
void qmx_split_result_free(qmx_split_result_t* result) noexcept;

// n_test = ceil(test_size * n) kept within 1 .. n - 1, n_train the rest. Both outputs are 0
// after a refusal (n <= 1, test_size not strictly inside (0, 1)).
qmx_status_t qmx_split_compute_train_test_count(int64_t n, double test_size, int64_t* n_train_out,
                                                int64_t* n_test_out) noexcept;

// Full n x n Euclidean distance matrix of the rows of the row-major n x p matrix X.
qmx_status_t qmx_split_euclidean_dist(const double* X, int64_t n, int64_t p, double* D) noexcept;
// Distance of every row of X to one p-vector.
qmx_status_t qmx_split_euclidean_dist_to_point(const double* X, int64_t n, int64_t p, const double* point,
                                               double* out) noexcept;
// Scales D by 1 / (its largest entry) when that entry is above 0.
void qmx_split_normalise_distance_matrix(double* D, int64_t n) noexcept;

// A double in [0, 1) from one 64-bit PCG64 output.
inline double qmx_split_rng_uniform01(qmx_pcg64_engine* engine) noexcept {
  return static_cast<double>(qmx_pcg64_engine_next_uint64(engine) >> 11) * 0x1.0p-53;
}

// Kennard-Stone max-min selection of n_select rows from a distance matrix: `selected` in
// selection order, `rest` (n - n_select rows) ascending.
qmx_status_t qmx_split_max_min_selection(const double* D, int64_t n, int64_t n_select, int64_t* selected,
                                         int64_t* rest) noexcept;

// The split of one fold from a fold id per row: test = the rows of `fold`, train = the rest,
// both ascending. One rule for the three fold splitters.
qmx_status_t qmx_split_spxy_fold_extract(const int32_t* fold_ids, int64_t n, int32_t fold,
                                         qmx_split_result_t* result) noexcept;
qmx_status_t qmx_split_spxy_g_fold_extract(const int32_t* fold_ids, int64_t n, int32_t fold,
                                           qmx_split_result_t* result) noexcept;
qmx_status_t qmx_split_bsgk_extract(const int32_t* fold_ids, int64_t n, int32_t fold,
                                    qmx_split_result_t* result) noexcept;

namespace qmx::sampling {

// Squared distance of two p-vectors, summed over the columns in ascending order.
inline double squared_distance(const double* a, const double* b, int64_t p) noexcept {
  double sum = 0.0;
  for (int64_t c = 0; c < p; ++c) {
    const double d = a[c] - b[c];
    sum += d * d;
  }
  return sum;
}

// Working memory from the C allocator, released on scope exit: the numerics array with the
// allocate-then-test form and indexing the kernels use. The kernels report an allocation
// failure as status 9, so they must not throw.
template <class T>
class Scratch : public core::CArray<T> {
 public:
  // n elements (n >= 0); false when the size cannot exist or the allocation fails.
  [[nodiscard]] bool allocate(int64_t n) noexcept {
    core::CArray<T>::operator=(core::CArray<T>(n, false));
    return this->get() != nullptr;
  }
  // rows * cols elements, the product checked in 64 bits first.
  [[nodiscard]] bool allocate(int64_t rows, int64_t cols) noexcept {
    core::CArray<T>::operator=(core::CArray<T>(rows, cols, false));
    return this->get() != nullptr;
  }
  T& operator[](int64_t i) const noexcept { return this->get()[i]; }
};

// Allocates D (n x n, size checked) and fills it with the Euclidean distances of the rows of X.
// 9 when the matrix cannot exist or be allocated; then 1 when X holds a NaN or an infinity.
qmx_status_t distance_matrix(const double* X, int64_t n, int64_t p, Scratch<double>& D) noexcept;

// Number of each row's group, groups numbered 0, 1, ... by the first appearance of their
// label. `group_of_row` holds n entries; *n_groups receives the count. 9 on allocation failure.
qmx_status_t number_groups_by_first_appearance(const int64_t* labels, int64_t n, int64_t* group_of_row,
                                               int64_t* n_groups) noexcept;

// Row indices ordered by value ascending, equal values by ascending row index (NaN after
// every number). `order` receives n entries. 9 on allocation failure.
qmx_status_t order_rows_by_value(const double* values, int64_t n, int64_t* order) noexcept;

// Equal-width bins: B bins between the smallest and largest of n finite values (every row in
// bin 0 when they are all equal), bin = floor((y - lo) * (B / (hi - lo))) clamped to 0 .. B - 1.
void uniform_bins(const double* y, int64_t n, int32_t B, int32_t* bin) noexcept;

// True when no value is NaN or infinite.
bool all_finite(const double* values, int64_t n) noexcept;

}  // namespace qmx::sampling
