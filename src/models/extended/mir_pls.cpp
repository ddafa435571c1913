// MIR-PLS: PLS in the inverse direction (the centred spectra modelled from the centred
// responses, X ~ Y C), turned into a forward predictor by regularised least squares,
// B = C^T (C C^T + 1e-6 I)^-1. The system is q x q, cheap whatever p is.
#include <algorithm>
#include <cmath>
#include <vector>

#include "models/extended/extended_pls.hpp"
#include "models/model.hpp"
#include "numerics/data_unit.hpp"

namespace qmx::core {

qmx_status_t fit_mir_pls(Context& ctx, const Config& config, const qmx_matrix_view_t& Xv, const qmx_matrix_view_t& Yv,
                         MirPlsResult& out) {
  out.coefficients.clear();
  out.x_mean.clear();
  out.y_mean.clear();
  FrameData d;
  if (const qmx_status_t s = load_frame_data(ctx, Xv, Yv, d); s != QMX_STATUS_OK) return s;
  const uint64_t n = d.n, p = d.p, q = d.q;
  const KernelSizes sizes = centre_frame_data(d, out.x_mean, out.y_mean).sizes;
  // Y is the kernel's predictor here: its q columns bound the component count (a count past
  // them is fitted at q), and the rows must hold what is fitted.
  uint64_t A = 0;
  if (const qmx_status_t st =
          frame_component_count(ctx, static_cast<int32_t>(std::min<uint64_t>(std::max(config.n_components, 0), q)),
                                q, n, A);
      st != QMX_STATUS_OK) {
    ctx.set_errorf("n_components upper bound is %lld; got %d", static_cast<long long>(n > 0 ? n - 1 : 0),
                   config.n_components);
    return st;
  }
  std::vector<double> C(q * p, 0.0);  // q x p
  const KernelSizes swapped{sizes.y, sizes.x, sizes.roundings};
  // Responses constant in every column model nothing of X: C stays zero, as does B. (The
  // kernel refuses an X of zeros, which here are the responses.)
  const bool y_constant = std::all_of(d.Y.begin(), d.Y.end(), [](double v) { return v == 0.0; });
  if (!y_constant) {
    if (const qmx_status_t s = simple_simpls(ctx, d.Y, d.X, n, q, p, A, C, nullptr, &swapped); s != QMX_STATUS_OK) {
      return s;
    }
  }

  // C has X's unit over Y's and C C^T its square, u^2 (u from the centred data). The ridge
  // is 1e-6 in that unit: the system is formed and inverted in it, G / u^2 + 1e-6 I, so that
  // its pivots and the factors of its reduced rows are tested alike in every unit, and
  // B = C^T (G / u^2 + 1e-6 I)^-1 / u^2. Powers of two, so every step scales exactly.
  const numerics::DataUnit x_unit = numerics::data_unit(d.X.data(), d.X.size());
  const numerics::DataUnit y_unit = numerics::data_unit(d.Y.data(), d.Y.size());
  const int g_exponent = 2 * (x_unit.exponent - y_unit.exponent);
  std::vector<double> G(q * q);
  for (uint64_t i = 0; i < q; ++i) {
    for (uint64_t j = 0; j < q; ++j) {
      double s = 0.0;
      for (uint64_t k = 0; k < p; ++k) s += C[i * p + k] * C[j * p + k];
      G[i * q + j] = std::ldexp(s, -g_exponent);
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
      out.coefficients[i * q + j] = std::ldexp(s, -g_exponent);
    }
  }
  ctx.clear_error();
  return QMX_STATUS_OK;
}

}  // namespace qmx::core
