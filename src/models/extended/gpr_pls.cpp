#include "models/extended/gpr_pls.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/simd.hpp"
#include "models/extended/frame.hpp"
#include "models/extended/rounding_level.hpp"
#include "models/fits.hpp"
#include "models/pls_kernels.hpp"
#include "numerics/rounding_bounds.hpp"

namespace qmx::core {

namespace {

void clear_head(GpHeadResult& head) { head = GpHeadResult{}; }

// Both scales must be positive (a NaN is not). An infinite noise makes alpha zero and every
// in-sample mean y - inf * 0, NaN; an infinite length scale is merely a constant kernel.
qmx_status_t check_scales(Context& ctx, double length_scale, double noise_level) {
  if (!(length_scale > 0.0)) {
    ctx.set_error("length_scale must be strictly positive");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (!(noise_level > 0.0)) {
    ctx.set_error("noise_level must be strictly positive");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (std::isinf(noise_level)) {
    ctx.set_error("noise_level must be finite");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  return QMX_STATUS_OK;
}

void clear_gpr(GprPlsResult& out) { out = GprPlsResult{}; }

// 1 / (2 l^2), formed as the kernel has always formed it.
double kernel_factor(double length_scale) { return 1.0 / (length_scale * 2.0 * length_scale); }

// exp(-||a - b||^2 f) of two k-score rows, the squares added in index order.
double se_kernel(const double* a, const double* b, int64_t k, double f) {
  double s = 0.0;
  for (int64_t c = 0; c < k; ++c) s += (a[c] - b[c]) * (a[c] - b[c]);
  return std::exp(-s * f);
}

// Right-hand sides solved together against the lower triangle, one per lane.
constexpr int64_t kBlock = 32;

// Forward substitution of kBlock right-hand sides (B, row j holding their j-th entries) in
// place, rows j_begin to j_end - 1: B[j] = (B[j] - sum over m < j of L[j][m] B[m]) times
// factor[j] (the reciprocal of the diagonal), or divided by it with kDivide. Each lane is
// its own sum in m order, so it equals the solve of that right-hand side alone.
template <class V, bool kDivide>
QMX_ALWAYS_INLINE void forward_rows_blocks(const double* L, int64_t n, int64_t j_begin, int64_t j_end, double* B,
                                           const double* factor) {
  constexpr int kLanes = simd::kLanes<V>;
  constexpr int kVecs = static_cast<int>(kBlock) / kLanes;
  for (int64_t j = j_begin; j < j_end; ++j) {
    const double* Lj = L + j * n;
    V acc[kVecs];
#pragma GCC unroll 16
    for (int v = 0; v < kVecs; ++v) acc[v] = simd::zero<V>();
    for (int64_t m = 0; m < j; ++m) {
      const V l = simd::splat<V>(Lj[m]);
      const double* bm = B + m * kBlock;
#pragma GCC unroll 16
      for (int v = 0; v < kVecs; ++v) acc[v] = acc[v] + l * simd::load<V>(bm + v * kLanes);
    }
    double* bj = B + j * kBlock;
    const V f = simd::splat<V>(factor[j]);
#pragma GCC unroll 16
    for (int v = 0; v < kVecs; ++v) {
      const V x = simd::load<V>(bj + v * kLanes) - acc[v];
      simd::store<V>(bj + v * kLanes, kDivide ? x / f : f * x);
    }
  }
}

template <bool kDivide>
void forward_rows_baseline(const double* L, int64_t n, int64_t j_begin, int64_t j_end, double* B,
                           const double* factor) {
  forward_rows_blocks<simd::V2, kDivide>(L, n, j_begin, j_end, B, factor);
}

template <bool kDivide>
QMX_TARGET_AVX2 void forward_rows_avx2(const double* L, int64_t n, int64_t j_begin, int64_t j_end, double* B,
                                       const double* factor) {
  forward_rows_blocks<simd::V4, kDivide>(L, n, j_begin, j_end, B, factor);
}

template <bool kDivide>
void forward_rows(simd::Isa isa, const double* L, int64_t n, int64_t j_begin, int64_t j_end, double* B,
                  const double* factor) {
  if (isa == simd::Isa::kAvx2) {
    forward_rows_avx2<kDivide>(L, n, j_begin, j_end, B, factor);
  } else {
    forward_rows_baseline<kDivide>(L, n, j_begin, j_end, B, factor);
  }
}

// Cholesky of the symmetric n x n matrix held in L, in place: L[j][j] = sqrt(A[j][j] -
// sum over m < j of L[j][m]^2) and L[r][j] = (1 / L[j][j]) (A[r][j] - sum over m < j of
// L[j][m] L[r][m]), zeros above the diagonal; false at the first diagonal that is not above
// the rounding the factoring leaves in it (that of A[j][j] and the squares taken off it).
// Rows are found kBlock at a time as right-hand sides of the rows above them;
// every entry is the same sum as in the column-by-column order.
bool cholesky_in_place(std::vector<double>& Lv, int64_t n) {
  const simd::Isa isa = simd::native_isa();
  double* L = Lv.data();
  std::vector<double> inv(static_cast<size_t>(n)), B(static_cast<size_t>(n * kBlock));
  for (int64_t r0 = 0; r0 < n; r0 += kBlock) {
    const int64_t w = std::min(kBlock, n - r0);
    const int64_t j_end = r0 + w;
    for (int64_t j = 0; j < j_end; ++j) {
      for (int64_t l = 0; l < kBlock; ++l) B[j * kBlock + l] = l < w ? L[(r0 + l) * n + j] : 0.0;
    }
    forward_rows<false>(isa, L, n, 0, r0, B.data(), inv.data());
    for (int64_t j = r0; j < j_end; ++j) {
      // Row j is complete left of its diagonal: store it, then its diagonal, then the
      // block's entries of column j. Lanes of rows above j compute values nobody reads.
      double* Lj = L + j * n;
      const int64_t lane = j - r0;
      for (int64_t m = 0; m < j; ++m) Lj[m] = B[m * kBlock + lane];
      double ss = 0.0;
      for (int64_t m = 0; m < j; ++m) ss += Lj[m] * Lj[m];
      const double dd = Lj[j] - ss;
      if (!(dd > rounding_level_capped(Lj[j] + ss, j + 2))) return false;
      Lj[j] = std::sqrt(dd);
      inv[j] = 1.0 / Lj[j];
      forward_rows<false>(isa, L, n, j, j + 1, B.data(), inv.data());
    }
  }
  for (int64_t r = 0; r < n; ++r) std::fill(L + r * n + r + 1, L + (r + 1) * n, 0.0);
  return true;
}

// Latent variances 1 - ||L^-1 k_i||^2 of the training scores, kBlock rows at a time.
void training_variances(const GpHeadResult& head, int64_t n, int64_t k, double f, std::vector<double>& variance) {
  const simd::Isa isa = simd::native_isa();
  const double* L = head.L_lower.data();
  const double* T = head.training_scores.data();
  std::vector<double> diag(static_cast<size_t>(n)), B(static_cast<size_t>(n * kBlock));
  for (int64_t j = 0; j < n; ++j) diag[j] = L[j * n + j];
  variance.assign(static_cast<size_t>(n), 0.0);
  for (int64_t i0 = 0; i0 < n; i0 += kBlock) {
    const int64_t w = std::min(kBlock, n - i0);
    for (int64_t j = 0; j < n; ++j) {
      for (int64_t l = 0; l < kBlock; ++l)
        B[j * kBlock + l] = l < w ? se_kernel(T + (i0 + l) * k, T + j * k, k, f) : 0.0;
    }
    forward_rows<true>(isa, L, n, 0, n, B.data(), diag.data());
    for (int64_t l = 0; l < w; ++l) {
      double ss = 0.0;
      for (int64_t j = 0; j < n; ++j) ss += B[j * kBlock + l] * B[j * kBlock + l];
      const double var = 1.0 - ss;
      variance[i0 + l] = var > 0.0 ? var : 0.0;
    }
  }
}

// (X - x_mean) rotation (n x k) of an F64 view; the width is that of x_mean.
qmx_status_t centered_scores(Context& ctx, const qmx_matrix_view_t& X, const std::vector<double>& x_mean,
                             const std::vector<double>& rotation, uint64_t k, std::vector<double>& out) {
  if (X.dtype != QMX_DTYPE_F64) {
    ctx.set_errorf("%s must be F64", "X");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  std::vector<double> Xc;
  if (const qmx_status_t s = copy_matrix(ctx, X, "X", Xc, NonFinite::kAllow); s != QMX_STATUS_OK) return s;
  const uint64_t n = static_cast<uint64_t>(X.rows), p = x_mean.size();
  subtract_from_rows(Xc, n, p, x_mean);
  out.assign(n * k, 0.0);
  for (uint64_t i = 0; i < n; ++i) {
    const double* xi = Xc.data() + i * p;
    double* ti = out.data() + i * k;
    for (uint64_t l = 0; l < p; ++l) {
      const double* rl = rotation.data() + l * k;
      for (uint64_t j = 0; j < k; ++j) ti[j] += xi[l] * rl[j];
    }
  }
  return QMX_STATUS_OK;
}

}  // namespace

qmx_status_t fit_gp_on_scores(Context& ctx, const std::vector<double>& T, int32_t n, int32_t k,
                              const std::vector<double>& y_centered, double length_scale, double noise_level,
                              GpHeadResult& out) {
  clear_head(out);
  if (n < 1 || k < 1) {
    ctx.set_errorf("fit_gp_on_scores: n=%d k=%d must be >= 1", n, k);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (const qmx_status_t s = check_scales(ctx, length_scale, noise_level); s != QMX_STATUS_OK) return s;
  const uint64_t nn = static_cast<uint64_t>(n), kk = static_cast<uint64_t>(k);
  if (T.size() != nn * kk) {
    ctx.set_errorf("fit_gp_on_scores: T.size()=%llu but n*k=%llu", static_cast<unsigned long long>(T.size()),
                   static_cast<unsigned long long>(nn * kk));
    return QMX_STATUS_SHAPE_MISMATCH;
  }
  if (y_centered.size() != nn) {
    ctx.set_errorf("fit_gp_on_scores: y_centered.size()=%llu but n=%llu",
                   static_cast<unsigned long long>(y_centered.size()), static_cast<unsigned long long>(nn));
    return QMX_STATUS_SHAPE_MISMATCH;
  }
  out.n_samples = n;
  out.n_components = k;
  out.length_scale = length_scale;
  out.noise_level = noise_level;
  out.training_scores = T;
  out.alpha.assign(nn, 0.0);

  // K + noise I: squared distances of the score rows, then the kernel.
  std::vector<double>& L = out.L_lower;
  L.assign(nn * nn, 0.0);
  std::vector<double> scratch(static_cast<size_t>(pls::gram_scratch_size(k)));
  pls::distance_rows(T.data(), n, k, scratch.data(), L.data());
  const double f = kernel_factor(length_scale);
  for (double& e : L) e = std::exp(-e * f);
  for (uint64_t i = 0; i < nn; ++i) L[i * nn + i] += noise_level;

  if (!cholesky_in_place(L, n)) {
    ctx.set_error(
        "fit_gp_on_scores: Cholesky of (K + noise\xC2\xB7I) failed \xE2\x80\x94 try a larger noise_level or fewer "
        "components");
    return QMX_STATUS_NUMERICAL_FAILURE;
  }
  // L w = y, then L^T alpha = w.
  std::vector<double> w(nn);
  for (uint64_t i = 0; i < nn; ++i) {
    const double* Li = L.data() + i * nn;
    double s = 0.0;
    for (uint64_t m = 0; m < i; ++m) s += Li[m] * w[m];
    w[i] = (y_centered[i] - s) / Li[i];
  }
  for (uint64_t i = nn; i-- > 0;) {
    double s = 0.0;
    for (uint64_t m = i + 1; m < nn; ++m) s += L[m * nn + i] * out.alpha[m];
    out.alpha[i] = (w[i] - s) / L[i * nn + i];
  }
  return QMX_STATUS_OK;
}

qmx_status_t fit_gpr_pls(Context& ctx, const Config& config, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                         double length_scale, double noise_level, uint64_t /*seed*/, GprPlsResult& out) {
  clear_gpr(out);
  if (const qmx_status_t s = check_scales(ctx, length_scale, noise_level); s != QMX_STATUS_OK) return s;
  if (Y.cols != 1) {
    ctx.set_error("fit_gpr_pls: Y must be n x 1 (single target only)");
    return QMX_STATUS_SHAPE_MISMATCH;
  }
  if (X.rows != Y.rows) {
    ctx.set_errorf("fit_gpr_pls: X.rows=%lld != Y.rows=%lld", static_cast<long long>(X.rows),
                   static_cast<long long>(Y.rows));
    return QMX_STATUS_SHAPE_MISMATCH;
  }
  const int32_t k = config.n_components;
  const int32_t n32 = static_cast<int32_t>(X.rows), p32 = static_cast<int32_t>(X.cols);
  if (k < 1 || k > std::min(n32, p32)) {
    ctx.set_errorf("fit_gpr_pls: n_components=%d out of range [1, min(%d,%d)]", k, n32, p32);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  // The PLS model would fit preprocessed rows while the scores project raw ones.
  if (config.pipeline != nullptr) {
    ctx.set_error("GPR-PLS does not support a preprocessing pipeline");
    return QMX_STATUS_UNSUPPORTED;
  }
  Config pls = config;
  pls.algorithm = QMX_ALGO_PLS_REGRESSION;
  pls.solver = QMX_SOLVER_SIMPLS;
  pls.deflation = QMX_DEFLATION_REGRESSION;
  pls.center_x = pls.center_y = 1;
  pls.scale_x = pls.scale_y = 0;
  ModelHolder model;
  if (const qmx_status_t s = fit_model(&ctx, pls, X, Y, model); s != QMX_STATUS_OK) return s;

  const int64_t n = X.rows, p = X.cols;
  if (model->x_rotations.size() != static_cast<size_t>(k) * static_cast<size_t>(p)) {
    ctx.set_error("fit_gpr_pls: rotation matrix has unexpected size");
    return QMX_STATUS_INTERNAL_ERROR;
  }
  out.n_samples = n32;
  out.n_features = p32;
  out.length_scale = length_scale;
  out.noise_level = noise_level;
  out.n_components = k;
  out.rotation_r = model->x_rotations;
  out.x_mean = model->x_mean;
  std::vector<double> T;
  if (const qmx_status_t s = centered_scores(ctx, X, out.x_mean, out.rotation_r, static_cast<uint64_t>(k), T);
      s != QMX_STATUS_OK) {
    return s;
  }
  if (model->y_mean.empty()) {
    ctx.set_error("fit_gpr_pls: PLS y_mean missing");
    return QMX_STATUS_INTERNAL_ERROR;
  }
  const double ym = model->y_mean[0];
  model.reset();
  std::vector<double> yc(static_cast<size_t>(n));
  const double* y = static_cast<const double*>(Y.data);
  for (int64_t i = 0; i < n; ++i) yc[i] = y[i * Y.row_stride] - ym;

  if (const qmx_status_t s = fit_gp_on_scores(ctx, T, n32, k, yc, length_scale, noise_level, out.gp_head);
      s != QMX_STATUS_OK) {
    return s;
  }
  out.gp_head.y_mean = ym;
  out.predictions.assign(static_cast<size_t>(n), 0.0);
  for (int64_t i = 0; i < n; ++i) out.predictions[i] = yc[i] - noise_level * out.gp_head.alpha[i] + ym;
  training_variances(out.gp_head, n, k, kernel_factor(length_scale), out.predictive_variance);
  return QMX_STATUS_OK;
}

qmx_status_t predict_gpr_pls(Context& ctx, const GprPlsResult& model, const qmx_matrix_view_t& X,
                             std::vector<double>& out) {
  if (X.cols != model.n_features) {
    ctx.set_error("predict_gpr_pls: X width does not match the model");
    return QMX_STATUS_SHAPE_MISMATCH;
  }
  std::vector<double> T;
  const int64_t k = model.n_components;
  if (const qmx_status_t s = centered_scores(ctx, X, model.x_mean, model.rotation_r, static_cast<uint64_t>(k), T);
      s != QMX_STATUS_OK) {
    return s;
  }
  const GpHeadResult& head = model.gp_head;
  const double f = kernel_factor(model.length_scale);
  const int64_t m = X.rows;
  out.assign(static_cast<size_t>(m), 0.0);
  for (int64_t i = 0; i < m; ++i) {
    double mu = head.y_mean;
    for (int64_t j = 0; j < head.n_samples; ++j) {
      mu = mu + se_kernel(T.data() + i * k, head.training_scores.data() + j * k, k, f) * head.alpha[j];
    }
    out[i] = mu;
  }
  return QMX_STATUS_OK;
}

}  // namespace qmx::core
