/*
 * Turns a kernel's int32 codes into the doubles the output holds, by way of a temporary buffer.
 * The by-rows function cuts X and out into matching row blocks and passes each to the other
 * function, whose callback codes just those rows.
 */
#include "estimator/fitted_transform.hpp"

#include <algorithm>
#include <new>

#include "core/alloc.hpp"
#include "virazo/view.h"

namespace qmx::estimator {

qmx_status_t int32_codes(const qmx_matrix_view_t& out,
                         const std::function<qmx_status_t(qmx_matrix_view_t)>& codes) {
  int64_t n = 0;
  if (!qmx::core::checked_mul(out.rows, out.cols, &n)) throw std::bad_alloc();
  std::vector<int32_t> buffer(static_cast<size_t>(n), 0);
  qmx_matrix_view_t view{};
  qmx_matrix_view_init_rowmajor(&view, buffer.data(), out.rows, out.cols, QMX_DTYPE_I32);
  if (const qmx_status_t s = codes(view); s != QMX_STATUS_OK) return s;
  auto* dst = static_cast<double*>(out.data);
  for (int64_t k = 0; k < n; ++k) dst[k] = static_cast<double>(buffer[static_cast<size_t>(k)]);
  return QMX_STATUS_OK;
}

qmx_status_t int32_codes_by_rows(const qmx_matrix_view_t& X, const qmx_matrix_view_t& out,
                                 const std::function<qmx_status_t(qmx_matrix_view_t, qmx_matrix_view_t)>& codes) {
  // 64 KiB of codes per block, at least one row.
  constexpr int64_t kBlockCodes = 16384;
  // With 100 columns a block has 163 rows; with 20000 the quotient is 0 and is raised to 1, or the
  // loop would never advance. The inner max avoids dividing by zero columns.
  const int64_t block = std::max<int64_t>(1, kBlockCodes / std::max<int64_t>(1, out.cols));
  int64_t first = 0;
  // The body runs once even for zero rows, so the kernel can still refuse the views.
  do {
    qmx_matrix_view_t x = X;
    qmx_matrix_view_t o = out;
    x.rows = o.rows = std::min(block, X.rows - first);
    if (first > 0) {
      x.data = static_cast<double*>(X.data) + first * X.row_stride;
      o.data = static_cast<double*>(out.data) + first * out.row_stride;
    }
    if (const qmx_status_t s = int32_codes(o, [&](qmx_matrix_view_t c) { return codes(x, c); }); s != QMX_STATUS_OK) {
      return s;
    }
    first += x.rows;
  } while (first < X.rows);
  return QMX_STATUS_OK;
}

}  // namespace qmx::estimator
