/*
 * Counts kept rows, turns counts into statistics and finds the values a fit must refuse.
 */
#include "sampling/filter_common.hpp"

#include <cmath>

#include "core/output_guard.hpp"

namespace qmx::sampling {

int64_t count_kept(const uint8_t* mask, int64_t n) noexcept {
  int64_t kept = 0;
  for (int64_t i = 0; i < n; ++i) kept += mask[i] != 0 ? 1 : 0;
  return kept;
}

qmx_filter_stats_t make_stats(int64_t n_total, int64_t n_kept) noexcept {
  qmx_filter_stats_t s{};
  s.n_total = n_total;
  s.n_kept = n_kept;
  s.n_removed = n_total - n_kept;
  // The guard avoids 0/0 for an empty input. With 200 rows and 150 kept the fraction is 50 / 200 =
  // 0.25.
  s.removed_fraction = n_total < 1 ? 0.0 : static_cast<double>(s.n_removed) / static_cast<double>(n_total);
  return s;
}

int64_t first_non_finite(const double* values, int64_t n, NanAtFit nan) noexcept {
  // Every fit scans its inputs once: the vectorised scan of the output guard serves it.
  if (nan == NanAtFit::kRefused) {
    if (n <= 0) return -1;
    // The array is presented as a single row of n columns, so the column of the cell found is the
    // position in the array.
    const qmx_matrix_view_t row{const_cast<double*>(values), 1, n, n, 1, QMX_DTYPE_F64, 0};
    const core::Cell at = core::first_non_finite(row);
    return at.found() ? at.col : -1;
  }
  // Reached only when NaN means a missing value, so NaNs are passed over and the first infinity is
  // returned.
  for (int64_t i = 0; i < n; ++i) {
    const double v = values[i];
    if (std::isinf(v) || (std::isnan(v) && nan == NanAtFit::kRefused)) return i;
  }
  return -1;
}

void write_counts(int64_t n_total, int64_t n_kept, int64_t* out_total, int64_t* out_kept,
                  int64_t* out_removed) noexcept {
  if (out_total != nullptr) *out_total = n_total;
  if (out_kept != nullptr) *out_kept = n_kept;
  if (out_removed != nullptr) *out_removed = n_total - n_kept;
}

}  // namespace qmx::sampling
