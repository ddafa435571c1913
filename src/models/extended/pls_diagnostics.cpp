// PLS diagnostics. Rows are centred, scaled and projected in blocks held transposed (one
// SIMD lane per row), so every score t_j and every residual sum still adds its terms in
// feature order, row by row, exactly as the one-row formulas do, while the rotation and
// loading rows are read once per block instead of once per row. The caller's rows are
// read where they lie (a copy only for the preprocessing recipe); a NaN or infinity
// found on the way abandons the pass.
#include "models/extended/pls_diagnostics.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "core/alloc.hpp"
#include "core/simd.hpp"
#include "core/view.hpp"
#include "models/extended/frame.hpp"
#include "models/extended/rounding_level.hpp"
#include "numerics/centring.hpp"
#include "numerics/rounding_bounds.hpp"

namespace qmx::core {

namespace {

constexpr double kLargestFinite = 1.7976931348623157e308;
constexpr const char* kNotFinite = "X contains NaN or Inf";
// Vectors of rows per block, and score columns accumulated together.
constexpr int kVecs = 2;
constexpr int64_t kScoreBlock = 4;
constexpr int64_t kWidestBlock = simd::kLanes<simd::V4> * kVecs;

// Where the statistics read a checked matrix: the caller's view, or the recipe's output.
struct ModelRows {
  const double* data = nullptr;
  int64_t n = 0;
  int64_t row_stride = 0;
  int64_t col_stride = 1;
  std::vector<double> storage;
};

// The model's maps of a row: z = (x - mean) / scale, t = z R, residual z - P t.
struct Maps {
  const double* mean;
  const double* scale;  // null: every scale is 1, so the division is skipped (x / 1 == x)
  const double* R;      // K x A
  const double* P;      // K x A
  int64_t K;
  int64_t A;
};

Maps maps_of(const Model& model) {
  const int64_t K = model.n_features;
  const bool unit = std::all_of(model.x_scale.begin(), model.x_scale.end(), [](double s) { return s == 1.0; });
  return Maps{model.x_mean.data(), unit ? nullptr : model.x_scale.data(), model.x_rotations.data(),
              model.x_loadings.data(), K, model.n_components};
}

bool view_is_finite(const qmx_matrix_view_t& v) {
  const double* data = static_cast<const double*>(v.data);
  for (int64_t i = 0; i < v.rows; ++i) {
    const double* row = data + i * v.row_stride;
    bool ok = true;
    for (int64_t j = 0; j < v.cols; ++j) ok = ok & (std::fabs(row[j * v.col_stride]) <= kLargestFinite);
    if (!ok) return false;
  }
  return true;
}

// The checks of a matrix for use with the model (every message says "X"), then where its
// rows are read: the view itself, or for a model with a recipe the finite-checked rows
// passed through the model's pipeline into a dense buffer.
qmx_status_t copy_x(Context& ctx, const qmx_matrix_view_t& view, const Model& model, ModelRows& out) {
  if (const qmx_status_t s = validate_nonnull_view(view); s != QMX_STATUS_OK) {
    ctx.set_error("invalid X matrix view");
    return s;
  }
  if (view.dtype != QMX_DTYPE_F64) {
    ctx.set_error("X must be float64 for diagnostics");
    return QMX_STATUS_DTYPE_MISMATCH;
  }
  if (view.cols != model.n_features) {
    ctx.set_errorf("X.cols (%lld) must match model.n_features (%d)", static_cast<long long>(view.cols),
                   model.n_features);
    return QMX_STATUS_SHAPE_MISMATCH;
  }
  out.n = view.rows;
  if (!model.has_recipe) {
    out.data = static_cast<const double*>(view.data);
    out.row_stride = view.row_stride;
    out.col_stride = view.col_stride;
    return QMX_STATUS_OK;
  }
  if (!view_is_finite(view)) {
    ctx.set_error(kNotFinite);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  int64_t count = 0;
  if (!checked_mul(view.rows, view.cols, &count)) throw std::bad_alloc();
  out.storage.assign(static_cast<size_t>(count), 0.0);
  // The pipeline empties the error text on success; these functions leave it alone.
  Context local;
  const qmx_status_t s = model.pipeline.transform(&local, view, rowmajor_f64_view(out.storage.data(), view.rows, view.cols));
  if (s != QMX_STATUS_OK) {
    ctx.set_error(local.error);
    return s;
  }
  out.data = out.storage.data();
  out.row_stride = view.cols;
  out.col_stride = 1;
  return QMX_STATUS_OK;
}

// zT (K x kWidth) = the centred and scaled rows i0 .. i0 + count - 1, one per column (the
// columns past `count` repeat the last row and are never stored); false when a cell is not
// finite. One row at a time, through any column stride.
template <int64_t kWidth, bool kScaled>
QMX_ALWAYS_INLINE bool centre_rows(const Maps& m, const ModelRows& x, int64_t i0, int64_t count, double* zT) {
  const int64_t cs = x.col_stride;
  bool ok = true;
  for (int64_t b = 0; b < kWidth; ++b) {
    const double* row = x.data + (i0 + std::min(b, count - 1)) * x.row_stride;
    for (int64_t k = 0; k < m.K; ++k) {
      const double v = row[k * cs];
      ok = ok & (std::fabs(v) <= kLargestFinite);
      zT[k * kWidth + b] = kScaled ? (v - m.mean[k]) / m.scale[k] : v - m.mean[k];
    }
  }
  return ok;
}

// The lanes of each block of rows turned into columns: out[c][r] = in[r][c].
QMX_ALWAYS_INLINE void transpose(const simd::V2 in[2], simd::V2 out[2]) {
  out[0] = __builtin_shufflevector(in[0], in[1], 0, 2);
  out[1] = __builtin_shufflevector(in[0], in[1], 1, 3);
}
QMX_ALWAYS_INLINE void transpose(const simd::V4 in[4], simd::V4 out[4]) {
  const simd::V4 t0 = __builtin_shufflevector(in[0], in[1], 0, 4, 2, 6);
  const simd::V4 t1 = __builtin_shufflevector(in[0], in[1], 1, 5, 3, 7);
  const simd::V4 t2 = __builtin_shufflevector(in[2], in[3], 0, 4, 2, 6);
  const simd::V4 t3 = __builtin_shufflevector(in[2], in[3], 1, 5, 3, 7);
  out[0] = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
  out[1] = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
  out[2] = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
  out[3] = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
}

// Lane-wise comparison results of a block type.
template <class V>
struct MaskOf;
template <>
struct MaskOf<simd::V2> {
  using type = int64_t __attribute__((vector_size(16)));
};
template <>
struct MaskOf<simd::V4> {
  using type = int64_t __attribute__((vector_size(32)));
};

// The same for rows whose cells are adjacent: kLanes features of every row at a time,
// centred as whole vectors (the same arithmetic per cell) and transposed into place.
template <class V, bool kScaled>
QMX_ALWAYS_INLINE bool centre_rows_contiguous(const Maps& m, const ModelRows& x, int64_t i0, int64_t count,
                                              double* zT) {
  constexpr int64_t L = simd::kLanes<V>;
  constexpr int64_t kWidth = L * kVecs;
  using Mask = typename MaskOf<V>::type;
  const double* rows[kWidth];
  for (int64_t b = 0; b < kWidth; ++b) rows[b] = x.data + (i0 + std::min(b, count - 1)) * x.row_stride;
  const V largest = simd::splat<V>(kLargestFinite);
  const Mask magnitude = ~(Mask{} + std::numeric_limits<int64_t>::min());
  Mask finite = ~Mask{};
  int64_t k = 0;
  for (; k + L <= m.K; k += L) {
    const V mean = simd::load<V>(m.mean + k);
    V scale = simd::splat<V>(1.0);
    if constexpr (kScaled) scale = simd::load<V>(m.scale + k);
#pragma GCC unroll 2
    for (int g = 0; g < kVecs; ++g) {
      V z[L], columns[L];
#pragma GCC unroll 4
      for (int r = 0; r < L; ++r) {
        const V v = simd::load<V>(rows[g * L + r] + k);
        finite &= reinterpret_cast<V>(reinterpret_cast<Mask>(v) & magnitude) <= largest;
        z[r] = kScaled ? (v - mean) / scale : v - mean;
      }
      transpose(z, columns);
#pragma GCC unroll 4
      for (int c = 0; c < L; ++c) simd::store<V>(zT + (k + c) * kWidth + g * L, columns[c]);
    }
  }
  bool ok = true;
  for (int l = 0; l < L; ++l) ok = ok & (finite[l] != 0);
  for (; k < m.K; ++k) {
    for (int64_t b = 0; b < kWidth; ++b) {
      const double v = rows[b][k];
      ok = ok & (std::fabs(v) <= kLargestFinite);
      zT[k * kWidth + b] = kScaled ? (v - m.mean[k]) / m.scale[k] : v - m.mean[k];
    }
  }
  return ok;
}

template <class V>
QMX_ALWAYS_INLINE bool centre_block(const Maps& m, const ModelRows& x, int64_t i0, int64_t count, double* zT) {
  constexpr int64_t kWidth = simd::kLanes<V> * kVecs;
  if (x.col_stride == 1) {
    return m.scale != nullptr ? centre_rows_contiguous<V, true>(m, x, i0, count, zT)
                              : centre_rows_contiguous<V, false>(m, x, i0, count, zT);
  }
  return m.scale != nullptr ? centre_rows<kWidth, true>(m, x, i0, count, zT)
                            : centre_rows<kWidth, false>(m, x, i0, count, zT);
}

// Score columns j0 .. j0 + kCols - 1 of the block: tT[j] = sum over k in order of z_k R[k][j].
template <class V, int kCols>
QMX_ALWAYS_INLINE void score_columns(const Maps& m, const double* zT, int64_t j0, double* tT) {
  constexpr int64_t L = simd::kLanes<V>;
  constexpr int64_t kWidth = L * kVecs;
  V acc[kCols][kVecs];
#pragma GCC unroll 4
  for (int c = 0; c < kCols; ++c) {
#pragma GCC unroll 2
    for (int v = 0; v < kVecs; ++v) acc[c][v] = simd::zero<V>();
  }
  for (int64_t k = 0; k < m.K; ++k) {
    V z[kVecs];
#pragma GCC unroll 2
    for (int v = 0; v < kVecs; ++v) z[v] = simd::load<V>(zT + k * kWidth + v * L);
    const double* Rk = m.R + k * m.A + j0;
#pragma GCC unroll 4
    for (int c = 0; c < kCols; ++c) {
      const V r = simd::splat<V>(Rk[c]);
#pragma GCC unroll 2
      for (int v = 0; v < kVecs; ++v) acc[c][v] = acc[c][v] + z[v] * r;
    }
  }
#pragma GCC unroll 4
  for (int c = 0; c < kCols; ++c) {
#pragma GCC unroll 2
    for (int v = 0; v < kVecs; ++v) simd::store<V>(tT + (j0 + c) * kWidth + v * L, acc[c][v]);
  }
}

// q = sum over k in order of (z_k - sum over j in order of P[k][j] t_j)^2, per row.
template <class V>
QMX_ALWAYS_INLINE void residual_sums(const Maps& m, const double* zT, const double* tT, double* q) {
  constexpr int64_t L = simd::kLanes<V>;
  constexpr int64_t kWidth = L * kVecs;
  V total[kVecs];
#pragma GCC unroll 2
  for (int v = 0; v < kVecs; ++v) total[v] = simd::zero<V>();
  for (int64_t k = 0; k < m.K; ++k) {
    const double* Pk = m.P + k * m.A;
    V s[kVecs];
#pragma GCC unroll 2
    for (int v = 0; v < kVecs; ++v) s[v] = simd::zero<V>();
    for (int64_t j = 0; j < m.A; ++j) {
      const V pj = simd::splat<V>(Pk[j]);
#pragma GCC unroll 2
      for (int v = 0; v < kVecs; ++v) s[v] = s[v] + pj * simd::load<V>(tT + j * kWidth + v * L);
    }
#pragma GCC unroll 2
    for (int v = 0; v < kVecs; ++v) {
      const V e = simd::load<V>(zT + k * kWidth + v * L) - s[v];
      total[v] = total[v] + e * e;
    }
  }
#pragma GCC unroll 2
  for (int v = 0; v < kVecs; ++v) simd::store<V>(q + v * L, total[v]);
}

// Scores (n x A) and Q residuals (n) of the rows, each only when its output is given;
// false, outputs partial, at the first block holding a cell that is not finite.
template <class V>
QMX_ALWAYS_INLINE bool block_statistics(const Maps& m, const ModelRows& x, double* scores, double* q, double* zT,
                                        double* tT) {
  constexpr int64_t kWidth = simd::kLanes<V> * kVecs;
  double q_block[kWidth];
  for (int64_t i0 = 0; i0 < x.n; i0 += kWidth) {
    const int64_t count = std::min(kWidth, x.n - i0);
    if (!centre_block<V>(m, x, i0, count, zT)) return false;
    int64_t j0 = 0;
    for (; j0 + kScoreBlock <= m.A; j0 += kScoreBlock) score_columns<V, kScoreBlock>(m, zT, j0, tT);
    switch (m.A - j0) {
      case 3:
        score_columns<V, 3>(m, zT, j0, tT);
        break;
      case 2:
        score_columns<V, 2>(m, zT, j0, tT);
        break;
      case 1:
        score_columns<V, 1>(m, zT, j0, tT);
        break;
      default:
        break;
    }
    if (scores != nullptr) {
      for (int64_t b = 0; b < count; ++b) {
        for (int64_t j = 0; j < m.A; ++j) scores[(i0 + b) * m.A + j] = tT[j * kWidth + b];
      }
    }
    if (q != nullptr) {
      residual_sums<V>(m, zT, tT, q_block);
      for (int64_t b = 0; b < count; ++b) q[i0 + b] = q_block[b];
    }
  }
  return true;
}

bool block_statistics_baseline(const Maps& m, const ModelRows& x, double* scores, double* q, double* zT, double* tT) {
  return block_statistics<simd::V2>(m, x, scores, q, zT, tT);
}

QMX_TARGET_AVX2 bool block_statistics_avx2(const Maps& m, const ModelRows& x, double* scores, double* q, double* zT,
                                           double* tT) {
  return block_statistics<simd::V4>(m, x, scores, q, zT, tT);
}

// The statistics of checked rows; 1 "X contains NaN or Inf" for a cell that is not finite.
qmx_status_t row_statistics(Context& ctx, const Model& model, const ModelRows& x, double* scores, double* q,
                            simd::Isa isa = simd::native_isa()) {
  const Maps m = maps_of(model);
  // Scratch once per call, sized for the widest block.
  std::vector<double> zT(static_cast<size_t>(m.K * kWidestBlock)), tT(static_cast<size_t>(m.A * kWidestBlock));
  const bool finite = isa == simd::Isa::kAvx2 ? block_statistics_avx2(m, x, scores, q, zT.data(), tT.data())
                                              : block_statistics_baseline(m, x, scores, q, zT.data(), tT.data());
  if (!finite) {
    ctx.set_error(kNotFinite);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  return QMX_STATUS_OK;
}

// The size of the rows as the model works on them, z = (x - mean) / scale: each column's
// norm with what centring rounds off it (eps |mean / scale| in each value: the rows' own
// rounding where they lie at the mean), in quadrature over the columns. The squares of a
// column beyond 2^+-500 of 1 are summed again in its own unit.
double working_size(const Model& model, const ModelRows& x) {
  const Maps m = maps_of(model);
  const auto z_at = [&](int64_t i, int64_t k) {
    const double v = x.data[i * x.row_stride + k * x.col_stride] - m.mean[k];
    return m.scale != nullptr ? v / m.scale[k] : v;
  };
  std::vector<double> ss(static_cast<size_t>(m.K), 0.0), top(static_cast<size_t>(m.K), 0.0), column;
  for (int64_t i = 0; i < x.n; ++i) {
    for (int64_t k = 0; k < m.K; ++k) {
      const double z = z_at(i, k);
      ss[k] += z * z;
      top[k] = std::max(top[k], std::fabs(z));
    }
  }
  for (int64_t k = 0; k < m.K; ++k) {
    double norm = std::sqrt(ss[k]);
    if (!(top[k] == 0.0 || (top[k] >= 0x1p-500 && top[k] <= 0x1p500 && std::isfinite(ss[k])))) {
      column.resize(static_cast<size_t>(x.n));
      for (int64_t i = 0; i < x.n; ++i) column[i] = z_at(i, k);
      norm = numerics::norm_in_unit(column.data(), column.size());
    }
    const double mean = m.scale != nullptr ? m.mean[k] / m.scale[k] : m.mean[k];
    ss[k] = numerics::centred_column_size(norm, mean, x.n);
  }
  return numerics::norm_in_unit(ss.data(), ss.size());
}

// project_to_scores of a matrix: its checks, then its n x A scores.
qmx_status_t scores_of(Context& ctx, const Model& model, const qmx_matrix_view_t& view, std::vector<double>& T) {
  ModelRows rows;
  if (const qmx_status_t s = copy_x(ctx, view, model, rows); s != QMX_STATUS_OK) return s;
  T.assign(static_cast<size_t>(rows.n * model.n_components), 0.0);
  return row_statistics(ctx, model, rows, T.data(), nullptr);
}

}  // namespace

qmx_status_t pls_q_residuals(Context& ctx, const Model& model, const qmx_matrix_view_t& X, std::vector<double>& out) {
  return pls_q_residuals(ctx, model, X, out, simd::native_isa());
}

qmx_status_t pls_q_residuals(Context& ctx, const Model& model, const qmx_matrix_view_t& X, std::vector<double>& out,
                             simd::Isa isa) {
  out.clear();
  if (model.x_loadings.empty() || model.x_rotations.empty()) {
    ctx.set_error("model is not fitted (loadings/rotations missing)");
    return QMX_STATUS_NOT_FITTED;
  }
  ModelRows rows;
  if (const qmx_status_t s = copy_x(ctx, X, model, rows); s != QMX_STATUS_OK) return s;
  out.assign(static_cast<size_t>(rows.n), 0.0);
  if (const qmx_status_t s = row_statistics(ctx, model, rows, nullptr, out.data(), isa); s != QMX_STATUS_OK) {
    out.clear();
    return s;
  }
  return QMX_STATUS_OK;
}

qmx_status_t pls_dmodx(Context& ctx, const Model& model, const qmx_matrix_view_t& X,
                       const qmx_matrix_view_t* X_reference, std::vector<double>& out) {
  out.clear();
  std::vector<double> Q;
  if (const qmx_status_t s = pls_q_residuals(ctx, model, X, Q); s != QMX_STATUS_OK) return s;
  const int64_t K = model.n_features;
  const int64_t A = model.n_components;
  if (A >= K) {
    ctx.set_error("DModX requires n_features > n_components");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  const double d = static_cast<double>(K - A);
  double s0 = 1.0;
  if (X_reference != nullptr) {
    ModelRows rows;
    if (const qmx_status_t s = copy_x(ctx, *X_reference, model, rows); s != QMX_STATUS_OK) return s;
    std::vector<double> Q_ref(static_cast<size_t>(rows.n), 0.0);
    if (const qmx_status_t s = row_statistics(ctx, model, rows, nullptr, Q_ref.data()); s != QMX_STATUS_OK) return s;
    const int64_t N = static_cast<int64_t>(Q_ref.size());
    if (N < A + 2) {
      ctx.set_error("DModX reference requires at least n_components + 2 rows");
      return QMX_STATUS_INVALID_ARGUMENT;
    }
    double sum = 0.0;
    for (const double q : Q_ref) sum += q;
    const double dof = static_cast<double>(N) - static_cast<double>(A) - 1.0;
    s0 = std::sqrt(sum / (dof * d));
    // Residuals within the rounding the projection leaves in the reference rows (as the
    // model reads them) count as none: the reference lies in the model's span.
    if (!(s0 > 0.0) || vanished_at_rounding(std::sqrt(sum), working_size(model, rows), N + K + A)) s0 = 1.0;
  }
  out.resize(Q.size());
  for (size_t i = 0; i < Q.size(); ++i) out[i] = std::sqrt(Q[i] / d) / s0;
  return QMX_STATUS_OK;
}

qmx_status_t pls_hotelling_t2(Context& ctx, const Model& model, const qmx_matrix_view_t& X,
                              const qmx_matrix_view_t* X_reference, std::vector<double>& out) {
  out.clear();
  if (model.x_rotations.empty()) {
    ctx.set_error("model is not fitted (rotations missing)");
    return QMX_STATUS_NOT_FITTED;
  }
  // X is checked whole (its scores) before the reference is looked at.
  std::vector<double> T;
  if (const qmx_status_t s = scores_of(ctx, model, X, T); s != QMX_STATUS_OK) return s;
  const int64_t A = model.n_components;

  std::vector<double> reference_scores;
  const double* S = nullptr;
  int64_t N = 0;
  if (X_reference == nullptr) {
    if (model.x_scores.empty()) {
      ctx.set_error("Hotelling T2 needs either X_reference or model.store_scores=1");
      return QMX_STATUS_INVALID_ARGUMENT;
    }
    if (model.n_samples < 2) {
      ctx.set_error("Hotelling T2 fallback requires >= 2 stored scores");
      return QMX_STATUS_INVALID_ARGUMENT;
    }
    S = model.x_scores.data();
    N = static_cast<int64_t>(model.n_samples);
  } else {
    if (const qmx_status_t s = scores_of(ctx, model, *X_reference, reference_scores); s != QMX_STATUS_OK) return s;
    N = X_reference->rows;
    if (N < 2) {
      ctx.set_error("Hotelling T2 reference requires at least 2 rows");
      return QMX_STATUS_INVALID_ARGUMENT;
    }
    S = reference_scores.data();
  }

  std::vector<double> mean(static_cast<size_t>(A), 0.0), var(static_cast<size_t>(A), 0.0);
  for (int64_t r = 0; r < N; ++r) {
    for (int64_t j = 0; j < A; ++j) mean[j] += S[r * A + j];
  }
  for (double& m : mean) m /= static_cast<double>(N);
  for (int64_t r = 0; r < N; ++r) {
    for (int64_t j = 0; j < A; ++j) {
      const double e = S[r * A + j] - mean[j];
      var[j] += e * e;
    }
  }
  // A score column constant once centred has no variance to measure distances in.
  for (int64_t j = 0; j < A; ++j) {
    const bool constant = numerics::constant_once_centred(std::sqrt(var[j]), mean[j], N);
    var[j] /= static_cast<double>(N - 1);
    if (constant || !(var[j] > 0.0)) {
      ctx.set_errorf("Hotelling T2 reference variance is zero at component %llu", static_cast<unsigned long long>(j));
      return QMX_STATUS_NUMERICAL_FAILURE;
    }
  }

  const int64_t n = X.rows;
  out.assign(static_cast<size_t>(n), 0.0);
  for (int64_t i = 0; i < n; ++i) {
    const double* t = T.data() + i * A;
    double t2 = 0.0;
    for (int64_t j = 0; j < A; ++j) t2 += (t[j] * t[j]) / var[j];
    out[i] = t2;
  }
  return QMX_STATUS_OK;
}

}  // namespace qmx::core
