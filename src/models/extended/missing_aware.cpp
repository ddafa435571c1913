// PLS on data with missing cells (NaN or an infinity): each column is centred by the mean
// of its present cells and every missing cell becomes 0, that is the mean is imputed; the
// solve is the SIMPLS kernel. Prediction skips missing cells the same way.
#include <cmath>
#include <vector>

#include "core/simd.hpp"
#include "models/extended/extended_pls.hpp"
#include "numerics/centring.hpp"
#include "numerics/rounding_bounds.hpp"

namespace qmx::core {

namespace {

bool present(double v) { return std::fabs(v) <= 1.7976931348623157e308; }

using simd::V2;
using Mask2 = long long __attribute__((vector_size(16)));

// |v| per lane, the sign bit cleared.
QMX_ALWAYS_INLINE V2 magnitude2(V2 v) {
  const Mask2 mask = {0x7fffffffffffffffLL, 0x7fffffffffffffffLL};
  return reinterpret_cast<V2>(reinterpret_cast<Mask2>(v) & mask);
}

// Which lanes hold a present cell (|v| at most the largest double: not NaN, not infinite).
QMX_ALWAYS_INLINE Mask2 present2(V2 v) { return magnitude2(v) <= simd::splat<V2>(1.7976931348623157e308); }

// The passes over kRows rows (4 or 1) from r, at row stride p, for columns [j, j + 2) (V2)
// or column j (double). Each column's sums take its rows in order; a missing cell adds 0,
// which leaves a sum that started at +0 as it was.
template <int kRows>
QMX_ALWAYS_INLINE void sum_present(const double* r, uint64_t p, uint64_t j, double* sum, double* count) {
  if (j + 2 <= p) {
    V2 s = simd::load<V2>(sum + j), c = simd::load<V2>(count + j);
    for (int k = 0; k < kRows; ++k) {
      const V2 v = simd::load<V2>(r + k * p + j);
      const Mask2 in = present2(v);
      s = s + (in ? v : simd::zero<V2>());
      c = c + (in ? simd::splat<V2>(1.0) : simd::zero<V2>());
    }
    simd::store<V2>(sum + j, s);
    simd::store<V2>(count + j, c);
    return;
  }
  for (int k = 0; k < kRows; ++k) {
    const double v = r[k * p + j];
    if (present(v)) {
      sum[j] += v;
      count[j] += 1.0;
    }
  }
}

// Present cells become value - mean, missing ones 0; what is written is added to each
// column's sum of squares and largest magnitude.
template <int kRows>
QMX_ALWAYS_INLINE void centre_present(double* r, uint64_t p, uint64_t j, const double* mean, double* ss,
                                      double* top) {
  if (j + 2 <= p) {
    const V2 m = simd::load<V2>(mean + j);
    V2 q = simd::load<V2>(ss + j), t = simd::load<V2>(top + j);
    for (int k = 0; k < kRows; ++k) {
      const V2 v = simd::load<V2>(r + k * p + j);
      const V2 c = present2(v) ? v - m : simd::zero<V2>();
      simd::store<V2>(r + k * p + j, c);
      q = q + c * c;
      const V2 a = magnitude2(c);
      t = a > t ? a : t;
    }
    simd::store<V2>(ss + j, q);
    simd::store<V2>(top + j, t);
    return;
  }
  for (int k = 0; k < kRows; ++k) {
    double& v = r[k * p + j];
    v = present(v) ? v - mean[j] : 0.0;
    ss[j] += v * v;
    const double a = std::fabs(v);
    top[j] = a > top[j] ? a : top[j];
  }
}

// Means over present cells (0 for a column without one), then present cells centred and
// missing cells set to 0, four rows at a time. Each column's size for the kernel's rounding
// levels is left in `sizes`: the norm of its centred present cells with what centring
// rounded off them, as the frame sizes centred data, its sums of squares taken on the pass
// that centres; a column constant once centred is made exactly zero, size 0. Returns the
// Frobenius norm of the sizes.
double centre_present_cells(std::vector<double>& M, uint64_t rows, uint64_t cols, std::vector<double>& mean,
                            std::vector<double>& sizes) {
  mean.assign(cols, 0.0);
  std::vector<double> count(cols, 0.0), top(cols, 0.0);
  double* X = M.data();
  uint64_t i = 0;
  double* sum = mean.data();
  for (; i + 4 <= rows; i += 4) {
    for (uint64_t j = 0; j < cols; j += 2) sum_present<4>(X + i * cols, cols, j, sum, count.data());
  }
  for (; i < rows; ++i) {
    for (uint64_t j = 0; j < cols; j += 2) sum_present<1>(X + i * cols, cols, j, sum, count.data());
  }
  for (uint64_t j = 0; j < cols; ++j) mean[j] = count[j] > 0.0 ? mean[j] / count[j] : 0.0;
  sizes.assign(cols, 0.0);
  double* ss = sizes.data();
  for (i = 0; i + 4 <= rows; i += 4) {
    for (uint64_t j = 0; j < cols; j += 2) centre_present<4>(X + i * cols, cols, j, mean.data(), ss, top.data());
  }
  for (; i < rows; ++i) {
    for (uint64_t j = 0; j < cols; j += 2) centre_present<1>(X + i * cols, cols, j, mean.data(), ss, top.data());
  }
  // A written value is infinite only where a column's sum overflowed: the norms pass it over.
  column_norms_of_sums(X, rows, cols, top, sizes);
  for (uint64_t j = 0; j < cols; ++j) {
    const int64_t present_rows = static_cast<int64_t>(count[j]);
    if (sizes[j] == 0.0 || numerics::constant_once_centred(sizes[j], mean[j], present_rows)) {
      for (uint64_t r = 0; r < rows; ++r) M[r * cols + j] = 0.0;
      sizes[j] = 0.0;
    } else {
      sizes[j] = numerics::centred_column_size(sizes[j], mean[j], present_rows);
    }
  }
  return numerics::norm_in_unit(sizes.data(), sizes.size());
}

}  // namespace

qmx_status_t fit_missing_aware_nipals(Context& ctx, const Config& config, const qmx_matrix_view_t& Xv,
                                      const qmx_matrix_view_t& Yv, WeightedPlsResult& out) {
  clear_result(out);
  FrameData d;
  if (const qmx_status_t s = load_frame_data(ctx, Xv, Yv, d, NonFinite::kAllow); s != QMX_STATUS_OK) return s;
  const uint64_t n = d.n, p = d.p, q = d.q;
  // The kernel's tests are taken against the centred present cells it works on.
  std::vector<double> x_sizes, y_sizes;
  KernelSizes sizes;
  sizes.x = centre_present_cells(d.X, n, p, out.x_mean, x_sizes);
  sizes.y = centre_present_cells(d.Y, n, q, out.y_mean, y_sizes);
  sizes.columns = x_sizes.data();
  uint64_t A = 0;
  if (const qmx_status_t st = frame_component_count(ctx, config.n_components, p, n, A); st != QMX_STATUS_OK) {
    return st;
  }
  if (const qmx_status_t s = simple_simpls(ctx, d.X, d.Y, n, p, q, A, out.coefficients, nullptr, &sizes);
      s != QMX_STATUS_OK) {
    return s;
  }
  finish_result(ctx, out, p, q, A);
  return QMX_STATUS_OK;
}

void predict_missing_aware_nipals(const WeightedPlsResult& model, const qmx_matrix_view_t& X,
                                  std::vector<double>& out) {
  const uint64_t m = X.rows > 0 ? static_cast<uint64_t>(X.rows) : 0;
  const uint64_t p = model.x_mean.size();
  const uint64_t q = model.y_mean.size();
  out.assign(m * q, 0.0);
  if (m == 0 || q == 0) return;
  const double* data = static_cast<const double*>(X.data);
  for (uint64_t r = 0; r < m; ++r) {
    const double* row = data + static_cast<int64_t>(r) * X.row_stride;
    for (uint64_t k = 0; k < q; ++k) {
      double s = model.y_mean[k];
      for (uint64_t j = 0; j < p; ++j) {
        const double v = row[static_cast<int64_t>(j) * X.col_stride];
        if (present(v)) s += (v - model.x_mean[j]) * model.coefficients[j * q + k];
      }
      out[r * q + k] = s;
    }
  }
}

}  // namespace qmx::core
