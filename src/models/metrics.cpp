// Pooled regression figures of merit: every value of the matrices is one observation,
// whatever the number of target columns.
#include "models/metrics.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <utility>

#include "core/alloc.hpp"
#include "models/model.hpp"

namespace qmx::core {

namespace {

using ull = unsigned long long;

// Refusing empty views here is what lets score divide by the number of values.
qmx_status_t check_input(Context& ctx, const qmx_matrix_view_t& v, const char* name) {
  if (const qmx_status_t s = check_model_view(&ctx, v, name); s != QMX_STATUS_OK) return s;
  if (v.rows < 1 || v.cols < 1) {
    ctx.set_errorf("%s must contain at least one value", name);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  return QMX_STATUS_OK;
}

// The view's values in row-major order, refusing NaN and infinity.
qmx_status_t copy_checked(Context& ctx, const qmx_matrix_view_t& v, const char* name, std::vector<double>& out) {
  int64_t count = 0;
  if (!checked_mul(v.rows, v.cols, &count)) {
    ctx.set_errorf("%s shape is too large", name);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  out.resize(static_cast<size_t>(count));
  double* dst = out.data();
  for (int64_t i = 0; i < v.rows; ++i) {
    for (int64_t j = 0; j < v.cols; ++j) {
      const double x = element_as_double(v, i, j);
      // The negated comparison is true for NaN as well as for infinities; a plain x > DBL_MAX test
      // would let NaN through.
      if (!(std::fabs(x) <= DBL_MAX)) {
        ctx.set_errorf("%s contains NaN or Inf at row %llu col %llu", name, static_cast<ull>(i), static_cast<ull>(j));
        return QMX_STATUS_INVALID_ARGUMENT;
      }
      *dst++ = x;
    }
  }
  return QMX_STATUS_OK;
}

// Takes equally long, non-empty, finite vectors. Observed (1, 2, 3) against predicted (2, 2, 5)
// has errors 1, 0, 2: bias and MAE are 1, RMSE is sqrt(5/3), r2 is 1 - 5/2 = -1.5, slope is 3/6 =
// 0.5 and offset is 2 - 0.5 * 3 = 0.5.
RegressionMetrics score(const std::vector<double>& o, const std::vector<double>& p, int64_t rows, int64_t cols) {
  const size_t N = o.size();
  const double w = 1.0 / static_cast<double>(N);
  double sum_o = 0.0, sum_p = 0.0, sum_d = 0.0, sum_abs = 0.0, sum_sq = 0.0;
  for (size_t i = 0; i < N; ++i) {
    const double d = p[i] - o[i];
    sum_o += o[i];
    sum_p += p[i];
    sum_d += d;
    sum_abs += std::fabs(d);
    sum_sq += d * d;
  }
  const double mean_o = sum_o * w;
  const double mean_p = sum_p * w;
  double s_oo = 0.0, s_pp = 0.0, s_po = 0.0;
  // A second pass is needed because the deviations use the means, known only after the first.
  for (size_t i = 0; i < N; ++i) {
    const double eo = o[i] - mean_o;
    const double ep = p[i] - mean_p;
    s_oo += eo * eo;
    s_pp += ep * ep;
    s_po += ep * eo;
  }
  RegressionMetrics m;
  m.n_rows = rows;
  m.n_cols = cols;
  m.n_values = static_cast<int64_t>(N);
  m.rmse = std::sqrt(w * sum_sq);
  m.mae = w * sum_abs;
  m.bias = w * sum_d;
  // A reference constant once centred leaves nothing to explain: perfect or nothing. The
  // errors p - o are differences of the values as given, and round against their sizes (the
  // differences and the squares' sum, 2N roundings). Predictions constant once centred have
  // no slope.
  const int64_t n_values = static_cast<int64_t>(N);
  if (numerics::constant_once_centred(std::sqrt(s_oo), mean_o, n_values)) {
    const double o_size = numerics::norm_in_unit(o.data(), N);
    const double p_size = numerics::norm_in_unit(p.data(), N);
    m.r2 = numerics::within_rounding(std::sqrt(sum_sq), o_size + p_size, 2 * n_values) ? 1.0 : 0.0;
  } else {
    // Not clamped: it goes negative once the squared errors exceed the observed values' own
    // spread.
    m.r2 = 1.0 - sum_sq / s_oo;
  }
  m.q2 = m.r2;
  // A zero slope avoids dividing by a vanishing s_pp, and the offset then becomes the observed
  // mean.
  m.slope = numerics::constant_once_centred(std::sqrt(s_pp), mean_p, n_values) ? 0.0 : s_po / s_pp;
  m.offset = mean_o - m.slope * mean_p;
  // Divides by N - 1 while the RMSE divides by N, so predicting the mean everywhere gives an RPD
  // slightly above 1: for observed (1, 2, 3) it is 1 / sqrt(2/3), about 1.22. A single value has
  // no spread and would divide by zero.
  const double sd = N > 1 ? std::sqrt(s_oo / static_cast<double>(N - 1)) : 0.0;
  const double q1 = percentile_linear(o, 0.25);
  const double q3 = percentile_linear(o, 0.75);
  // A vanishing RMSE is floored relative to the spread it is set against.
  const double e = std::max(m.rmse, unit_threshold(kEpsilon, numerics::data_unit_of(sd)));
  // Only the divisor is floored; m.rmse keeps its computed value.
  m.rpd = sd / e;
  m.rpiq = (q3 - q1) / e;
  return m;
}

}  // namespace

// The caller's row must have room for kMetricRowWidth doubles; the positions are the contract with
// its readers.
void metric_row(const RegressionMetrics& m, double* row) noexcept {
  row[0] = m.rmse;
  row[1] = m.mae;
  row[2] = m.bias;
  row[3] = m.r2;
  row[4] = m.q2;
  row[5] = m.slope;
  row[6] = m.offset;
  row[7] = m.rpd;
  row[8] = m.rpiq;
}

// Takes the list by value because it sorts it, leaving the caller's order, and with it the
// observed-predicted pairing, intact.
double percentile_linear(std::vector<double> values, double q) {
  const size_t n = values.size();
  if (n == 0) return 0.0;
  std::sort(values.begin(), values.end());
  if (n == 1) return values[0];
  // For (1, 2, 3, 4) and q = 0.25 the position is 0.75, between ranks 0 and 1, giving 0.75 * 2 +
  // 0.25 * 1 = 1.75.
  const double pos = q * static_cast<double>(n - 1);
  const double lo_f = std::floor(pos);
  const auto lo = static_cast<size_t>(lo_f);
  // At q = 1 the lower rank is already the last, so the upper one is clamped to stay inside the
  // list.
  const size_t hi = std::min(lo + 1, n - 1);
  const double f = pos - lo_f;
  return values[hi] * f + (1.0 - f) * values[lo];
}

qmx_status_t compute_regression_metrics(Context& ctx, const qmx_matrix_view_t& observed,
                                        const qmx_matrix_view_t& predicted, RegressionMetrics& out) noexcept {
  out = RegressionMetrics{};
  return guarded_operation(
      &ctx, "computing regression metrics", [&] { out = RegressionMetrics{}; },
      [&] {
        if (const qmx_status_t s = check_input(ctx, observed, "observed"); s != QMX_STATUS_OK) return s;
        if (const qmx_status_t s = check_input(ctx, predicted, "predicted"); s != QMX_STATUS_OK) return s;
        // Shapes must match, not just counts: 2 x 3 and 3 x 2 both hold six values, but the same
        // index would then pair different cells.
        if (observed.rows != predicted.rows || observed.cols != predicted.cols) {
          ctx.set_errorf("observed shape (%lld, %lld) must match predicted shape (%lld, %lld)",
                         static_cast<long long>(observed.rows), static_cast<long long>(observed.cols),
                         static_cast<long long>(predicted.rows), static_cast<long long>(predicted.cols));
          return QMX_STATUS_SHAPE_MISMATCH;
        }
        std::vector<double> o, p;
        // Both views become packed row-major copies, so differing strides or dtypes no longer
        // matter when score pairs them by index.
        if (const qmx_status_t s = copy_checked(ctx, observed, "observed", o); s != QMX_STATUS_OK) return s;
        if (const qmx_status_t s = copy_checked(ctx, predicted, "predicted", p); s != QMX_STATUS_OK) return s;
        out = score(o, p, observed.rows, observed.cols);
        return QMX_STATUS_OK;
      });
}

}  // namespace qmx::core
