// MIR-PLS: PLS in the inverse direction (the centred spectra modelled from the centred
// responses, X ~ Y C), turned into a forward predictor by regularised least squares,
// B = C^T (C C^T + 1e-6 I)^-1. The system is q x q, cheap whatever p is.
#include <vector>

#include "models/extended/extended_pls.hpp"
#include "models/model.hpp"

namespace qmx::core {

qmx_status_t fit_mir_pls(Context& ctx, const Config& config, const qmx_matrix_view_t& Xv, const qmx_matrix_view_t& Yv,
                         MirPlsResult& out) {
  out.coefficients.clear();
  out.x_mean.clear();
  out.y_mean.clear();
  FrameData d;
  if (const qmx_status_t s = load_frame_data(ctx, Xv, Yv, d); s != QMX_STATUS_OK) return s;
  const uint64_t n = d.n, p = d.p, q = d.q;
  centre_frame_data(d, out.x_mean, out.y_mean);
  // Y is the kernel's predictor here, so q bounds the component count.
  const uint64_t A = frame_component_count(config.n_components, q, n);
  std::vector<double> C;  // q x p
  simple_simpls(d.Y, d.X, n, q, p, A, C);

  std::vector<double> G(q * q);
  for (uint64_t i = 0; i < q; ++i) {
    for (uint64_t j = 0; j < q; ++j) {
      double s = 0.0;
      for (uint64_t k = 0; k < p; ++k) s += C[i * p + k] * C[j * p + k];
      G[i * q + j] = s;
    }
    G[i * q + i] += 1e-6;
  }
  std::vector<double> H;
  gauss_jordan_inverse(G, static_cast<int64_t>(q), 1e-12, H, SmallPivot::kSkip);
  out.coefficients.assign(p * q, 0.0);
  for (uint64_t i = 0; i < p; ++i) {
    for (uint64_t j = 0; j < q; ++j) {
      double s = 0.0;
      for (uint64_t k = 0; k < q; ++k) s += C[k * p + i] * H[k * q + j];
      out.coefficients[i * q + j] = s;
    }
  }
  ctx.clear_error();
  return QMX_STATUS_OK;
}

}  // namespace qmx::core
