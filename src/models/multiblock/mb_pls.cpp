// MB-PLS: the entry checks, the block-scaled route through the model fit, and the
// multiblock NIPALS route with its pseudo-inverse coefficients.
#include "models/multiblock/mb_pls.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/alloc.hpp"
#include "core/boundary.hpp"
#include "core/view.hpp"
#include "models/fits.hpp"
#include "models/metrics.hpp"
#include "models/multiblock/toolbox.hpp"
#include "models/pls_kernels.hpp"
#include "models/predict.hpp"
#include "numerics/centring.hpp"
#include "numerics/data_unit.hpp"
#include "numerics/rounding_bounds.hpp"
#include "numerics/svd.hpp"

namespace qmx::core {

namespace {

constexpr double kMachineEpsilon = 2.220446049250313e-16;
constexpr double kLargestFinite = 1.7976931348623157e308;
constexpr int64_t kAbiLimit = int64_t{1} << 31;
// Keeps the divisions of the multiblock NIPALS finite (added to t^T t and to the diagonal
// of P^T W), in the unit of the quantity it is added to. Whether a weight or score vanished
// is decided at rounding level.
constexpr double kNipalsEps = 1e-10;

// Dense row-major doubles of an F64 or F32 view the caller has validated, read through
// both strides; F32 values are widened.
qmx_status_t copy_float_matrix(Context& ctx, const qmx_matrix_view_t& view, const char* name,
                               std::vector<double>& out) {
  if (view.rows == 0) {
    out.clear();
    return QMX_STATUS_OK;
  }
  int64_t count = 0;
  if (!checked_mul(view.rows, view.cols, &count)) {
    ctx.set_errorf("%s matrix size overflows size_t", name);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  out.assign(static_cast<size_t>(count), 0.0);
  const int64_t cols = view.cols;
  for (int64_t i = 0; i < view.rows; ++i) {
    double* row = out.data() + i * cols;
    for (int64_t j = 0; j < cols; ++j) {
      const double x = element_as_double(view, i, j);
      if (!(std::fabs(x) <= kLargestFinite)) {
        ctx.set_errorf("%s contains NaN or Inf", name);
        return QMX_STATUS_INVALID_ARGUMENT;
      }
      row[j] = x;
    }
  }
  return QMX_STATUS_OK;
}

// The widths, each positive and their running sum within int64, must cover X exactly.
qmx_status_t check_blocks(Context& ctx, const int64_t* block_sizes, uint64_t n_blocks, int64_t p) {
  int64_t sum = 0;
  for (uint64_t b = 0; b < n_blocks; ++b) {
    if (block_sizes[b] < 1) {
      ctx.set_error("MB-PLS block sizes must be positive");
      return QMX_STATUS_INVALID_ARGUMENT;
    }
    if (!checked_add(sum, block_sizes[b], &sum)) {
      ctx.set_error("MB-PLS block sizes overflow int64");
      return QMX_STATUS_INVALID_ARGUMENT;
    }
  }
  if (sum != p) {
    ctx.set_error("MB-PLS block sizes must sum to X columns");
    return QMX_STATUS_SHAPE_MISMATCH;
  }
  return QMX_STATUS_OK;
}

// Column means, each column summed down the rows and divided by the row count; returns the
// largest magnitude read.
double mean_by_division(const std::vector<double>& M, int64_t rows, int64_t cols, std::vector<double>& mean) {
  mean.assign(static_cast<size_t>(cols), 0.0);
  double largest = 0.0;
  for (int64_t i = 0; i < rows; ++i) {
    const double m = multiblock::add_then_max_abs(mean.data(), M.data() + i * cols, static_cast<uint64_t>(cols));
    if (m > largest) largest = m;
  }
  for (double& m : mean) m /= static_cast<double>(rows);
  return largest;
}

qmx_status_t fit_block_scaled(Context& ctx, const Config& config, const qmx_matrix_view_t& X,
                              const qmx_matrix_view_t& Y, const int64_t* block_sizes, uint64_t n_blocks,
                              MbPlsResult& out) {
  // The model would describe preprocessed columns while the coefficients are folded back
  // onto raw X, so the affine predictor would no longer reproduce the predictions.
  if (config.pipeline != nullptr) {
    ctx.set_error("MB-PLS does not support a preprocessing pipeline");
    return QMX_STATUS_UNSUPPORTED;
  }
  const int64_t n = X.rows, p = X.cols, q = Y.cols;
  int64_t np = 0;
  if (!checked_mul(n, p, &np)) {
    ctx.set_error("MB-PLS transformed matrix size overflows size_t");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  std::vector<double> Xs;
  if (const qmx_status_t s = copy_float_matrix(ctx, X, "X", Xs); s != QMX_STATUS_OK) return s;

  // Each block carries the same total variance: weight 1 / sqrt(width) on autoscaled columns.
  std::vector<double> column_weight(static_cast<size_t>(p));
  out.block_weights.assign(n_blocks, 0.0);
  for (uint64_t b = 0, j = 0; b < n_blocks; ++b) {
    const double w = 1.0 / std::sqrt(static_cast<double>(block_sizes[b]));
    out.block_weights[b] = w;
    for (int64_t e = 0; e < block_sizes[b]; ++e) column_weight[j++] = w;
  }
  // Sample standard deviations; the rows are streamed, each column still summed in row order.
  // Xs is centred on the pass that sums the squares.
  mean_by_division(Xs, n, p, out.x_mean);
  std::vector<double> ss(static_cast<size_t>(p), 0.0);
  for (int64_t i = 0; i < n; ++i) {
    double* row = Xs.data() + i * p;
    for (int64_t j = 0; j < p; ++j) {
      const double d = row[j] - out.x_mean[j];
      row[j] = d;
      ss[j] += d * d;
    }
  }
  // A column whose spread is what centring rounds off its mean is constant: exactly zero,
  // scale 1. Dividing it by that spread would make a column of unit spread out of rounding.
  numerics::zero_constant_columns(Xs.data(), n, p, out.x_mean.data(), ss.data(), nullptr);
  out.x_scale.assign(static_cast<size_t>(p), 1.0);
  for (int64_t j = 0; j < p; ++j) {
    const double sd = std::sqrt(ss[j] / static_cast<double>(n - 1));
    if (std::isfinite(sd) && sd != 0.0) out.x_scale[j] = sd;
  }
  for (int64_t i = 0; i < n; ++i) {
    double* row = Xs.data() + i * p;
    for (int64_t j = 0; j < p; ++j) row[j] = (row[j] / out.x_scale[j]) * column_weight[j];
  }

  std::vector<double> Ys;
  if (const qmx_status_t s = copy_float_matrix(ctx, Y, "Y", Ys); s != QMX_STATUS_OK) return s;
  Config inner = config;
  inner.algorithm = QMX_ALGO_PLS_REGRESSION;
  inner.deflation = QMX_DEFLATION_REGRESSION;
  inner.center_x = 1;
  inner.scale_x = 0;
  inner.center_y = 1;
  inner.scale_y = 0;
  const qmx_matrix_view_t xs_view = rowmajor_f64_view(Xs.data(), n, p);
  ModelHolder model;
  if (const qmx_status_t s = fit_model(&ctx, inner, xs_view, rowmajor_f64_view(Ys.data(), n, q), model);
      s != QMX_STATUS_OK) {
    return s;
  }

  int64_t nq = 0, pq = 0;
  if (!checked_mul(n, q, &nq) || !checked_mul(p, q, &pq)) {
    ctx.set_error("MB-PLS output size overflows size_t");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  out.predictions.assign(static_cast<size_t>(nq), 0.0);
  if (const qmx_status_t s = predict_into(&ctx, *model, xs_view, rowmajor_f64_view(out.predictions.data(), n, q));
      s != QMX_STATUS_OK) {
    return s;
  }

  // Carry the coefficients back to raw X; the intercept absorbs both the model's own
  // centring of Xs and the column means.
  const std::vector<double>& B = model->coefficients;
  out.coefficients.assign(static_cast<size_t>(pq), 0.0);
  for (int64_t j = 0; j < p; ++j) {
    const double factor = column_weight[j] / out.x_scale[j];
    for (int64_t l = 0; l < q; ++l) out.coefficients[j * q + l] = B[j * q + l] * factor;
  }
  out.intercept.assign(static_cast<size_t>(q), 0.0);
  for (int64_t l = 0; l < q; ++l) {
    double c = model->y_mean.empty() ? 0.0 : model->y_mean[l];
    for (int64_t j = 0; j < p; ++j) c -= model->x_mean[j] * B[j * q + l] + out.x_mean[j] * out.coefficients[j * q + l];
    out.intercept[l] = c;
  }
  return QMX_STATUS_OK;
}

// s[i] = sum over the blocks, in order, of the block score sum over the block's columns
// of w_j Xc[i][j]; four rows at a time so that independent sums overlap.
void super_score_sums(const std::vector<double>& Xc, int64_t n, int64_t p, const std::vector<double>& w,
                      const int64_t* block_sizes, uint64_t n_blocks, std::vector<double>& s) {
  int64_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const double* r0 = Xc.data() + i * p;
    const double* r1 = r0 + p;
    const double* r2 = r1 + p;
    const double* r3 = r2 + p;
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    for (uint64_t b = 0, j = 0; b < n_blocks; ++b) {
      const int64_t end = static_cast<int64_t>(j) + block_sizes[b];
      double t0 = 0.0, t1 = 0.0, t2 = 0.0, t3 = 0.0;
      for (; static_cast<int64_t>(j) < end; ++j) {
        const double wj = w[j];
        t0 += wj * r0[j];
        t1 += wj * r1[j];
        t2 += wj * r2[j];
        t3 += wj * r3[j];
      }
      s0 += t0;
      s1 += t1;
      s2 += t2;
      s3 += t3;
    }
    s[i] = s0;
    s[i + 1] = s1;
    s[i + 2] = s2;
    s[i + 3] = s3;
  }
  for (; i < n; ++i) {
    const double* r = Xc.data() + i * p;
    double si = 0.0;
    for (uint64_t b = 0, j = 0; b < n_blocks; ++b) {
      const int64_t end = static_cast<int64_t>(j) + block_sizes[b];
      double t = 0.0;
      for (; static_cast<int64_t>(j) < end; ++j) t += w[j] * r[j];
      si += t;
    }
    s[i] = si;
  }
}

// The norm of the score X_b w_b of the block of columns [c0, c0 + width) of the rows x cols
// row-major X, w over all cols.
double block_score_norm(const std::vector<double>& X, int64_t rows, int64_t cols, int64_t c0, int64_t width,
                        const std::vector<double>& w) {
  double ss = 0.0;
  for (int64_t i = 0; i < rows; ++i) {
    const double t = pls::dot(X.data() + i * cols + c0, w.data() + c0, width);
    ss += t * t;
  }
  return std::sqrt(ss);
}

// Column k of the rows x a matrix M receives v.
void set_column(std::vector<double>& M, int64_t rows, int64_t a, int64_t k, const std::vector<double>& v) {
  for (int64_t r = 0; r < rows; ++r) M[r * a + k] = v[r];
}

qmx_status_t fit_predict_kalvoria_nipals(Context& ctx, const Config& config, const qmx_matrix_view_t& X,
                                         const qmx_matrix_view_t& Y, const int64_t* block_sizes, uint64_t n_blocks,
                                         MbPlsResult& out) {
  // Xc and Yc are centred and then deflated in place.
  std::vector<double> Xc, Yc;
  if (const qmx_status_t s = copy_float_matrix(ctx, X, "X", Xc); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s = copy_float_matrix(ctx, Y, "Y", Yc); s != QMX_STATUS_OK) return s;
  const int64_t n = X.rows, p = X.cols, q = Y.cols, a = config.n_components;
  // The component loop and the a x a pseudo-inverse are sized by the count, so a count the
  // data cannot carry is refused here with the bound and words of the block-scaled route's
  // model fit, before anything is sized by it.
  if (const int64_t bound = std::min(n, p); a > bound) {
    ctx.set_errorf("n_components upper bound is %lld; got %d", static_cast<long long>(bound), config.n_components);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  const numerics::DataUnit x_raw_unit = numerics::data_unit_of(mean_by_division(Xc, n, p, out.x_mean));
  out.x_scale.assign(static_cast<size_t>(p), 1.0);
  out.block_weights.assign(n_blocks, 1.0);
  std::vector<double> y_mean;
  const numerics::DataUnit y_raw_unit = numerics::data_unit_of(mean_by_division(Yc, n, q, y_mean));
  std::vector<double> x_sizes, y_sizes;
  // The stabilisers in the unit of what they stabilise, from the centred X: a score of
  // unit-length weights carries X's unit, and a loading on a score of unit length too. A
  // column constant once centred is made exactly zero.
  const uint64_t un = static_cast<uint64_t>(n), up = static_cast<uint64_t>(p), uq = static_cast<uint64_t>(q);
  const double x_largest = multiblock::subtract_measured(Xc, un, up, out.x_mean, x_raw_unit, x_sizes);
  const numerics::DataUnit x_unit = numerics::data_unit_of(
      multiblock::size_centred_columns(Xc, un, up, out.x_mean, x_raw_unit, x_sizes, x_largest));
  const double score_eps = x_unit.of(kNipalsEps);
  // What vanished is measured against the centred blocks and the centred first target (the
  // weights follow it alone), each column with what centring rounded off it, whose sizes the
  // deflated copies keep: each block its own, so that a block in other units beside the rest
  // makes the same choices.
  std::vector<multiblock::RoundingSource> block_source(n_blocks);
  for (uint64_t b = 0, j = 0; b < n_blocks; ++b) {
    block_source[b].size = numerics::norm_in_unit(x_sizes.data() + j, static_cast<size_t>(block_sizes[b]));
    j += static_cast<uint64_t>(block_sizes[b]);
  }
  const double y_largest = multiblock::subtract_measured(Yc, un, uq, y_mean, y_raw_unit, y_sizes);
  multiblock::size_centred_columns(Yc, un, uq, y_mean, y_raw_unit, y_sizes, y_largest);
  const double y0_size = y_sizes[0];

  std::vector<double> W(static_cast<size_t>(p * a), 0.0), P(W.size(), 0.0), Q(static_cast<size_t>(q * a), 0.0);
  std::vector<double> w(static_cast<size_t>(p)), loading(static_cast<size_t>(p)), y0(static_cast<size_t>(n)),
      t(static_cast<size_t>(n)), c(static_cast<size_t>(q));
  const double inv_blocks = 1.0 / static_cast<double>(n_blocks);
  // The sums of the centring and the products, and four more roundings per deflation.
  int64_t roundings = n + p + q;
  for (int64_t k = 0; k < a; ++k, roundings += 4) {
    // One pass per component, the weights from the first target only.
    for (int64_t i = 0; i < n; ++i) y0[i] = Yc[i * q];
    pls::xt_times(Xc.data(), n, p, y0.data(), w.data());
    // The super score is the mean of the block scores X_b w_b: of a unit weight, carrying
    // the rounding of X_b; of a weight that vanished, rounding through and through.
    double score_level = 0.0;
    for (uint64_t b = 0, j = 0; b < n_blocks; ++b) {
      const int64_t begin = static_cast<int64_t>(j);
      const double norm = std::sqrt(pls::dot(w.data() + begin, w.data() + begin, block_sizes[b]));
      // A block weight X_b^T y within the rounding of the block's size times the target's
      // is left as it is.
      const double block_level = multiblock::score_rounding_level(block_source[b], roundings);
      if (norm > block_level * y0_size) {
        for (int64_t e = 0; e < block_sizes[b]; ++e) w[begin + e] /= norm;
        score_level += block_level;
      } else if (norm > 0.0) {
        score_level += block_score_norm(Xc, n, p, begin, block_sizes[b], w);
      }
      j += static_cast<uint64_t>(block_sizes[b]);
    }
    super_score_sums(Xc, n, p, w, block_sizes, n_blocks, t);
    for (double& v : t) v *= inv_blocks;
    const double t_norm = std::sqrt(pls::dot(t.data(), t.data(), n));
    const bool unit_score = t_norm > score_level * inv_blocks;
    if (unit_score) {
      for (double& v : t) v /= t_norm;
    }
    // A unit score's t^T t is 1, unitless; a score left as it was (it vanished) keeps X's
    // unit, and so does the eps added to its square.
    const double tt = pls::dot(t.data(), t.data(), n) + (unit_score ? kNipalsEps : x_unit.of(kNipalsEps, 2));
    pls::xt_times(Xc.data(), n, p, t.data(), loading.data());
    for (double& v : loading) v /= tt;
    pls::xt_times(Yc.data(), n, q, t.data(), c.data());
    for (double& v : c) v /= tt;
    set_column(W, p, a, k, w);
    set_column(P, p, a, k, loading);
    set_column(Q, q, a, k, c);
    pls::deflate(Xc.data(), n, p, t.data(), loading.data());
    pls::deflate(Yc.data(), n, q, t.data(), c.data());
  }

  // Coefficients W pinv(P^T W) Q^T; the eps on the diagonal keeps empty components finite.
  // P^T W has X's unit: loadings on unit scores against unit block weights.
  const uint64_t ua = static_cast<uint64_t>(a);
  std::vector<double> M;
  multiblock::matmul_TN(P, W, static_cast<uint64_t>(p), ua, ua, M);
  for (int64_t k = 0; k < a; ++k) M[k * a + k] += score_eps;
  std::vector<double> U(ua * ua), S(ua), Vt(ua * ua);
  if (const qmx_status_t s = qmx_svd_compact(M.data(), a, a, U.data(), S.data(), Vt.data()); s != QMX_STATUS_OK) {
    ctx.set_error("MB-PLS pinv(P^T W) failed");
    return s;
  }
  const double tol = (static_cast<double>(a) * kMachineEpsilon) * std::max(S[0], 0.0);
  std::vector<double> pinv(ua * ua, 0.0);
  for (int64_t r = 0; r < a; ++r) {
    for (int64_t col = 0; col < a; ++col) {
      double v = 0.0;
      for (int64_t i = 0; i < a; ++i) {
        if (S[i] > tol) v += Vt[i * a + r] * U[col * a + i] / S[i];
      }
      pinv[r * a + col] = v;
    }
  }
  std::vector<double> R;
  multiblock::matmul(W, pinv, static_cast<uint64_t>(p), ua, ua, R);
  multiblock::matmul_NT(R, Q, static_cast<uint64_t>(p), ua, static_cast<uint64_t>(q), out.coefficients);

  // In-sample predictions from the caller's rows, read again: the working copy has been
  // deflated, and a second n x p copy would only cost memory. Then the intercept.
  out.predictions.assign(static_cast<size_t>(n * q), 0.0);
  std::vector<double> acc(static_cast<size_t>(q));
  for (int64_t i = 0; i < n; ++i) {
    std::fill(acc.begin(), acc.end(), 0.0);
    for (int64_t j = 0; j < p; ++j) {
      const double z = element_as_double(X, i, j) - out.x_mean[j];
      for (int64_t l = 0; l < q; ++l) acc[l] += z * out.coefficients[j * q + l];
    }
    for (int64_t l = 0; l < q; ++l) out.predictions[i * q + l] = y_mean[l] + acc[l];
  }
  out.intercept.assign(static_cast<size_t>(q), 0.0);
  for (int64_t l = 0; l < q; ++l) {
    double s = 0.0;
    for (int64_t j = 0; j < p; ++j) s += out.coefficients[j * q + l] * out.x_mean[j];
    out.intercept[l] = y_mean[l] - s;
  }
  return QMX_STATUS_OK;
}

}  // namespace

qmx_status_t fit_predict_mb_pls(Context& ctx, const Config& config, const qmx_matrix_view_t& X,
                                const qmx_matrix_view_t& Y, const int64_t* block_sizes, uint64_t n_blocks,
                                MbPlsResult& out) {
  out = MbPlsResult{};
  if (block_sizes == nullptr || n_blocks == 0) {
    ctx.set_error("MB-PLS requires at least one block size");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (const qmx_status_t s = check_model_view(&ctx, X, "X"); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s = check_model_view(&ctx, Y, "Y"); s != QMX_STATUS_OK) return s;
  if (X.rows != Y.rows) {
    ctx.set_error("X and Y row counts must match");
    return QMX_STATUS_SHAPE_MISMATCH;
  }
  if (X.rows < 2 || X.cols == 0) {
    ctx.set_error("MB-PLS requires at least 2 rows and 1 X column");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (Y.cols == 0) {
    ctx.set_error("Y must have at least one target column");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (X.cols >= kAbiLimit || Y.cols >= kAbiLimit || n_blocks >= static_cast<uint64_t>(kAbiLimit)) {
    ctx.set_error("MB-PLS dimensions exceed ABI limits");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (config.n_components < 1) {
    ctx.set_error("MB-PLS requires at least one PLS component");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  const auto reset = [&out] { out = MbPlsResult{}; };
  const qmx_status_t s = guarded_operation(&ctx, "fitting MB-PLS", reset, [&] {
    if (const qmx_status_t b = check_blocks(ctx, block_sizes, n_blocks, X.cols); b != QMX_STATUS_OK) return b;
    return config.scale_x != 0 ? fit_block_scaled(ctx, config, X, Y, block_sizes, n_blocks, out)
                               : fit_predict_kalvoria_nipals(ctx, config, X, Y, block_sizes, n_blocks, out);
  });
  if (s != QMX_STATUS_OK) {
    reset();
    return s;
  }
  out.n_samples = static_cast<uint64_t>(X.rows);
  out.n_features = static_cast<int32_t>(X.cols);
  out.n_targets = static_cast<int32_t>(Y.cols);
  out.n_components = config.n_components;
  out.n_blocks = static_cast<int32_t>(n_blocks);
  ctx.clear_error();
  return QMX_STATUS_OK;
}

}  // namespace qmx::core
