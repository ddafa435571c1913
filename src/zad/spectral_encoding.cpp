#include "zad/spectral_encoding.hpp"

#include <algorithm>
#include <cmath>

#include "core/alloc.hpp"
#include "numerics/data_unit.hpp"
#include "numerics/svd.hpp"
#include "numerics/truncated_svd.hpp"
#include "zad/moment_kernels.hpp"

namespace qmx::core {

namespace {

// A direction whose singular value falls below this share of the leading one carries only
// rounding noise; its component row stays zero.
constexpr double kRelativeSingularFloor = 0x1p-24;
// The floor of a row, column or global deviation, in the unit of the values it is taken of.
constexpr double kMinDeviation = 1e-8;
// NNDSVD leaves exact zeros where a factor has no support; coordinate descent cannot leave
// zero, so such entries start from the data mean instead.
constexpr double kNndsvdFloor = 1e-6;

bool all_finite(const std::vector<double>& X) {
  return std::all_of(X.begin(), X.end(), [](double v) { return std::isfinite(v); });
}

// Row standardization (population deviation, floored) of a copy of X.
std::vector<double> prepare(const std::vector<double>& X, int64_t rows, int64_t cols, bool standardize) {
  std::vector<double> Xp(X);
  if (!standardize) return Xp;
  for (int64_t i = 0; i < rows; ++i) {
    double* x = Xp.data() + i * cols;
    double m = 0.0;
    for (int64_t j = 0; j < cols; ++j) m += x[j] / static_cast<double>(cols);
    double v = 0.0;
    for (int64_t j = 0; j < cols; ++j) v += (x[j] - m) * (x[j] - m) / static_cast<double>(cols);
    const double floor = numerics::data_unit(x, static_cast<size_t>(cols)).of(kMinDeviation);
    const double s = std::max(floor, std::sqrt(v));
    for (int64_t j = 0; j < cols; ++j) x[j] = (x[j] - m) / s;
  }
  return Xp;
}

std::vector<double> transpose(const std::vector<double>& A, int64_t rows, int64_t cols) {
  if (rows == 0 || cols == 0) return {};
  std::vector<double> T(static_cast<size_t>(rows * cols));
  for (int64_t i = 0; i < rows; ++i) {
    for (int64_t j = 0; j < cols; ++j) T[j * rows + i] = A[i * cols + j];
  }
  return T;
}

// One cyclic coordinate-descent sweep over the columns of W (n x k) for X ~ W H, H fixed
// and given transposed (Ht, p x k). Returns the summed absolute projected gradient, the
// stopping measure.
double coordinate_update(const std::vector<double>& X, const std::vector<double>& Ht, std::vector<double>& W,
                         int64_t n, int64_t p, int64_t k) {
  // G = H H^T and XH = X H^T.
  const qmx::simd::Isa isa = qmx::simd::native_isa();
  const std::vector<double> H = transpose(Ht, p, k);
  std::vector<double> G(static_cast<size_t>(k * k));
  qmx::core::zad::dense_times(H.data(), k, p, Ht.data(), k, G.data(), isa);
  std::vector<double> XH(static_cast<size_t>(n * k));
  qmx::core::zad::dense_times(X.data(), n, p, Ht.data(), k, XH.data(), isa);
  double violation = 0.0;
  for (int64_t t = 0; t < k; ++t) {
    const double hess = G[t * k + t];
    for (int64_t i = 0; i < n; ++i) {
      double* w = W.data() + i * k;
      double g = -XH[i * k + t];
      for (int64_t r = 0; r < k; ++r) g += G[t * k + r] * w[r];
      violation += std::fabs(w[t] == 0.0 ? std::min(g, 0.0) : g);
      if (hess > 0.0) w[t] = std::max(0.0, w[t] - g / hess);
    }
  }
  return violation;
}

// Iterates `step` (returning the sweep's violation) until the violation falls to `tol`
// times the first one, or the first one is zero, or max_iter sweeps have run.
template <class Step>
void descend(int32_t max_iter, double tol, Step step) {
  double first = 0.0;
  for (int32_t it = 1; it <= max_iter; ++it) {
    const double v = step();
    if (it == 1) first = v;
    if (first == 0.0 || v <= first * tol) return;
  }
}

// Window starts and lengths over `cols` columns.
struct Window {
  int64_t start;
  int64_t length;
};

std::vector<Window> windows(int64_t cols, int64_t window_size, double overlap) {
  const int64_t w = std::min(window_size, cols);
  std::vector<Window> out;
  if (overlap == 0.0) {
    for (int64_t start = 0; start < cols; start += w) out.push_back({start, std::min(w, cols - start)});
    return out;
  }
  // Halves go to the even neighbour (the default rounding mode).
  const int64_t step = std::max<int64_t>(1, static_cast<int64_t>(std::nearbyint(static_cast<double>(w) * (1.0 - overlap))));
  for (int64_t start = 0; start + w <= cols; start += step) out.push_back({start, w});
  if (out.back().start != cols - w) out.push_back({cols - w, w});
  return out;
}

}  // namespace

qmx_status_t truncated_svd_or_jacobi(const std::vector<double>& A, int64_t rows, int64_t cols, int64_t k,
                                     bool through_row_gram, std::vector<double>& U, std::vector<double>& S,
                                     std::vector<double>& Vt) {
  U.assign(static_cast<size_t>(rows * k), 0.0);
  S.assign(static_cast<size_t>(k), 0.0);
  Vt.assign(static_cast<size_t>(k * cols), 0.0);
  const qmx_status_t s = through_row_gram
                             ? qmx_svd_truncated_dual_wide(A.data(), rows, cols, k, U.data(), S.data(), Vt.data())
                             : qmx_svd_truncated_tall_gram(A.data(), rows, cols, k, U.data(), S.data(), Vt.data());
  if (s != QMX_STATUS_NUMERICAL_FAILURE && s != QMX_STATUS_CONVERGENCE_FAILED) return s;
  std::fill(U.begin(), U.end(), 0.0);
  std::fill(S.begin(), S.end(), 0.0);
  std::fill(Vt.begin(), Vt.end(), 0.0);
  const int64_t r = std::min(rows, cols);
  std::vector<double> copy(A);
  std::vector<double> Uf(static_cast<size_t>(rows * r)), Sf(static_cast<size_t>(r)), Vtf(static_cast<size_t>(r * cols));
  const qmx_status_t js = qmx_svd_compact(copy.data(), rows, cols, Uf.data(), Sf.data(), Vtf.data());
  if (js != QMX_STATUS_OK) return js;
  for (int64_t i = 0; i < rows; ++i) std::copy_n(Uf.data() + i * r, k, U.data() + i * k);
  std::copy_n(Sf.data(), k, S.data());
  std::copy_n(Vtf.data(), k * cols, Vt.data());
  return QMX_STATUS_OK;
}

std::vector<double> project_on_components(const std::vector<double>& A, int64_t rows,
                                          const std::vector<double>& components, int64_t q, int64_t p) {
  std::vector<double> out(static_cast<size_t>(rows * q), 0.0);
  for (int64_t c = 0; c < q; ++c) {
    const double* comp = components.data() + c * p;
    int64_t lo = 0;
    int64_t hi = p;
    while (lo < hi && comp[lo] == 0.0) ++lo;
    while (hi > lo && comp[hi - 1] == 0.0) --hi;
    for (int64_t i = 0; i < rows; ++i) {
      const double* x = A.data() + i * p;
      double s = 0.0;
      for (int64_t j = lo; j < hi; ++j) {
        if (comp[j] != 0.0) s += x[j] * comp[j];
      }
      out[i * q + c] = s;
    }
  }
  return out;
}

qmx_status_t svd_with_fallback(const std::vector<double>& A, int64_t rows, int64_t cols, int64_t k,
                               std::vector<double>& U, std::vector<double>& S, std::vector<double>& Vt) {
  return truncated_svd_or_jacobi(A, rows, cols, k, rows < cols, U, S, Vt);
}

}  // namespace qmx::core

// The members use the routines above.
using namespace qmx::core;

qmx_status_t qmx_spectral_encoding_s::fit(const std::vector<double>& X, int64_t rows, int64_t cols) {
  int64_t count = 0;
  if (rows <= 1 || cols <= 0 || !checked_mul(rows, cols, &count) ||
      X.size() != static_cast<uint64_t>(count)) {
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if ((method != 0 && method != 1) || window_size <= 0 || n_components <= 0 || max_iter <= 0) {
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (!std::isfinite(overlap) || overlap < 0.0 || overlap >= 1.0 || !std::isfinite(tol) || tol < 0.0) {
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if ((method == 1 && row_standardize) || !all_finite(X)) return QMX_STATUS_INVALID_ARGUMENT;

  std::vector<double> Xp = prepare(X, rows, cols, row_standardize);
  const double min_deviation = qmx::numerics::data_unit(Xp.data(), Xp.size()).of(kMinDeviation);
  n_features = static_cast<uint64_t>(cols);
  fitted_components = 0;
  offsets.assign(static_cast<size_t>(cols), 0.0);
  scales.assign(static_cast<size_t>(cols), 1.0);
  components.clear();
  std::vector<double> U, S, Vt;

  if (method == 0) {
    for (int64_t j = 0; j < cols; ++j) {
      double m = 0.0;
      for (int64_t i = 0; i < rows; ++i) m += Xp[i * cols + j] / static_cast<double>(rows);
      double v = 0.0;
      for (int64_t i = 0; i < rows; ++i) {
        const double d = Xp[i * cols + j] - m;
        v += d * d / static_cast<double>(rows);
      }
      if (scale) scales[j] = std::max(min_deviation, std::sqrt(v));
      offsets[j] = m;
      for (int64_t i = 0; i < rows; ++i) Xp[i * cols + j] = (Xp[i * cols + j] - m) / scales[j];
    }
    std::vector<double> block;
    for (const Window& win : windows(cols, window_size, overlap)) {
      const int64_t E = std::min<int64_t>(n_components, std::min(win.length, rows) - 1);
      if (E <= 0) continue;
      block.resize(static_cast<size_t>(rows * win.length));
      for (int64_t i = 0; i < rows; ++i) {
        std::copy_n(Xp.data() + i * cols + win.start, win.length, block.data() + i * win.length);
      }
      if (const qmx_status_t s = svd_with_fallback(block, rows, win.length, E, U, S, Vt); s != QMX_STATUS_OK) {
        return s;
      }
      for (int64_t c = 0; c < E; ++c) {
        const size_t row = components.size();
        components.resize(row + static_cast<size_t>(cols), 0.0);
        ++fitted_components;
        if (!(S[c] > kRelativeSingularFloor * S[0])) continue;
        for (int64_t j = 0; j < win.length; ++j) {
          components[row + static_cast<size_t>(win.start + j)] = Vt[c * win.length + j] / scales[win.start + j];
        }
      }
    }
    return fitted_components == 0 ? QMX_STATUS_INVALID_ARGUMENT : QMX_STATUS_OK;
  }

  // NMF on the data shifted to non-negative and scaled by one global deviation.
  const int64_t k = std::min<int64_t>(n_components, std::min(rows, cols) - 1);
  if (k == 0) return QMX_STATUS_INVALID_ARGUMENT;
  const double n_values = static_cast<double>(count);
  double mean = 0.0;
  for (const double x : Xp) mean += x;
  mean /= n_values;
  double var = 0.0;
  for (const double x : Xp) var += (x - mean) * (x - mean) / n_values;
  const double d = std::max(min_deviation, std::sqrt(var));
  std::fill(scales.begin(), scales.end(), d);
  for (int64_t j = 0; j < cols; ++j) {
    double lo = Xp[j];
    for (int64_t i = 1; i < rows; ++i) lo = std::min(lo, Xp[i * cols + j]);
    offsets[j] = lo;
    for (int64_t i = 0; i < rows; ++i) Xp[i * cols + j] = std::max(0.0, (Xp[i * cols + j] - lo) / d);
  }
  const std::vector<double>& Xs = Xp;
  if (const qmx_status_t s = svd_with_fallback(Xs, rows, cols, k, U, S, Vt); s != QMX_STATUS_OK) return s;

  // NNDSVD start: each singular pair split into its positive and negative parts, the side
  // with the larger norm product kept.
  std::vector<double> W(static_cast<size_t>(rows * k), 0.0);
  std::vector<double> H(static_cast<size_t>(k * cols), 0.0);
  const double root0 = std::sqrt(S[0]);
  for (int64_t i = 0; i < rows; ++i) W[i * k] = root0 * std::fabs(U[i * k]);
  for (int64_t j = 0; j < cols; ++j) H[j] = root0 * std::fabs(Vt[j]);
  for (int64_t c = 1; c < k; ++c) {
    double xp2 = 0.0, xn2 = 0.0, yp2 = 0.0, yn2 = 0.0;
    for (int64_t i = 0; i < rows; ++i) {
      const double x = U[i * k + c];
      (x > 0.0 ? xp2 : xn2) += x * x;
    }
    for (int64_t j = 0; j < cols; ++j) {
      const double y = Vt[c * cols + j];
      (y > 0.0 ? yp2 : yn2) += y * y;
    }
    const bool positive = xn2 * yn2 < xp2 * yp2;
    const double sign = positive ? 1.0 : -1.0;
    const double nx = std::sqrt(positive ? xp2 : xn2);
    const double ny = std::sqrt(positive ? yp2 : yn2);
    const double lambda = std::sqrt(S[c] * nx * ny);
    if (!(nx > 0.0 && ny > 0.0)) continue;
    for (int64_t i = 0; i < rows; ++i) W[i * k + c] = std::max(sign * U[i * k + c], 0.0) * lambda / nx;
    for (int64_t j = 0; j < cols; ++j) H[c * cols + j] = std::max(sign * Vt[c * cols + j], 0.0) * lambda / ny;
  }
  double xs_mean = 0.0;
  for (const double x : Xs) xs_mean += x;
  xs_mean /= n_values;
  for (double& w : W) w = w < kNndsvdFloor ? xs_mean : w;
  for (double& h : H) h = h < kNndsvdFloor ? xs_mean : h;

  // Alternate sweeps over W and over H, the latter as the W of the transposed problem
  // X^T ~ H^T W^T; H is kept transposed throughout.
  const std::vector<double> Xst = transpose(Xs, rows, cols);
  std::vector<double> Ht = transpose(H, k, cols);
  descend(max_iter, tol, [&] {
    const double v = coordinate_update(Xs, Ht, W, rows, cols, k);
    return v + coordinate_update(Xst, W, Ht, cols, rows, k);
  });
  components = transpose(Ht, cols, k);
  fitted_components = static_cast<uint64_t>(k);
  return QMX_STATUS_OK;
}

qmx_status_t qmx_spectral_encoding_s::transform(const std::vector<double>& X, int64_t rows,
                                                std::vector<double>& out) const {
  const auto p = static_cast<int64_t>(n_features);
  const auto q = static_cast<int64_t>(fitted_components);
  int64_t count = 0;
  if (q == 0 || rows < 0 || !checked_mul(rows, p, &count) || X.size() != static_cast<uint64_t>(count) ||
      !all_finite(X)) {
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  std::vector<double> Xp = prepare(X, rows, p, row_standardize);
  for (int64_t i = 0; i < rows; ++i) {
    double* x = Xp.data() + i * p;
    for (int64_t j = 0; j < p; ++j) {
      x[j] = method == 1 ? std::max(0.0, (x[j] - offsets[j]) / scales[j]) : x[j] - offsets[j];
    }
  }
  if (method == 0) {
    // The column scaling already sits inside the components.
    out = project_on_components(Xp, rows, components, q, p);
    return QMX_STATUS_OK;
  }
  // NMF codes: coordinate descent on W alone, from zero.
  out.assign(static_cast<size_t>(rows * q), 0.0);
  const std::vector<double> Ht = transpose(components, q, p);
  descend(max_iter, tol, [&] { return coordinate_update(Xp, Ht, out, rows, p, q); });
  return QMX_STATUS_OK;
}
