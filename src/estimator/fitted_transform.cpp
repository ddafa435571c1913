#include "estimator/fitted_transform.hpp"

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

}  // namespace qmx::estimator
