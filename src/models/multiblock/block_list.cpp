// The column layout of a block list, checked sizes and centred block copies.
#include "models/multiblock/block_list.hpp"

#include <cmath>
#include <cstdint>
#include <new>

#include "core/alloc.hpp"
#include "models/multiblock/toolbox.hpp"
#include "numerics/data_unit.hpp"

namespace qmx::core::multiblock {

// Sizes, fills and measures the buffers of a fit over several matrix blocks. Column positions and
// element counts are worked out in int64, and an overflow throws before a caller can allocate from
// it. The copy and the two scans then work on row-major data, entry (i, j) at i * cols + j. No
// state is shared between calls. Views of 3, -1 and 2 columns get offsets 0, 3, 3 and a total of
// 5.
ColumnLayout column_layout(const std::vector<qmx_matrix_view_t>& blocks) {
  ColumnLayout layout;
  layout.offset.reserve(blocks.size());
  layout.width.reserve(blocks.size());
  int64_t total = 0;
  for (const qmx_matrix_view_t& view : blocks) {
    const int64_t width = view.cols > 0 ? view.cols : 0;
    layout.offset.push_back(static_cast<uint64_t>(total));
    layout.width.push_back(static_cast<uint64_t>(width));
    if (!checked_add(total, width, &total)) throw std::bad_alloc();
  }
  layout.total = static_cast<uint64_t>(total);
  return layout;
}

uint64_t checked_size(uint64_t rows, uint64_t cols) {
  int64_t count = 0;
  // The range tests must come first: a count above INT64_MAX would turn negative in the casts.
  if (rows > static_cast<uint64_t>(INT64_MAX) || cols > static_cast<uint64_t>(INT64_MAX) ||
      !checked_mul(static_cast<int64_t>(rows), static_cast<int64_t>(cols), &count)) {
    throw std::bad_alloc();
  }
  return static_cast<uint64_t>(count);
}

qmx_status_t copy_centred(Context& ctx, const qmx_matrix_view_t& view, const char* name, std::vector<double>& X,
                          std::vector<double>& mean, Centred& measured) {
  if (const qmx_status_t s = copy_matrix(ctx, view, name, X); s != QMX_STATUS_OK) return s;
  measured = centre_measured(X, static_cast<uint64_t>(view.rows), static_cast<uint64_t>(view.cols), mean);
  return QMX_STATUS_OK;
}

void column_norms(const std::vector<double>& M, uint64_t rows, uint64_t cols, std::vector<double>& norms) {
  const DataUnit unit = numerics::data_unit(M.data(), M.size());
  // 2^-e in two factors, as numerics::norm_in_unit takes it.
  const double down_a = std::ldexp(1.0, -unit.exponent / 2);
  // Integer division truncates, yet the exponents still sum to -e: 5 splits into -2 and -3, -1074
  // into 537 and 537.
  const double down_b = std::ldexp(1.0, -unit.exponent + unit.exponent / 2);
  norms.assign(cols, 0.0);
  for (uint64_t i = 0; i < rows; ++i) {
    for (uint64_t j = 0; j < cols; ++j) {
      // Scaled before squaring, since an entry such as 1e200 would square to infinity.
      const double v = M[i * cols + j] * down_a * down_b;
      norms[j] += v * v;
    }
  }
  for (double& v : norms) v = unit.of(std::sqrt(v));
}

uint64_t first_empty_component(const std::vector<double>& T, uint64_t n, uint64_t a) {
  for (uint64_t k = 0; k < a; ++k) {
    bool empty = true;
    // A NaN is not equal to zero, so it counts as a score; with n of 0, component 0 is already
    // empty.
    for (uint64_t i = 0; i < n && empty; ++i) empty = T[i * a + k] == 0.0;
    if (empty) return k;
  }
  return a;
}

}  // namespace qmx::core::multiblock
