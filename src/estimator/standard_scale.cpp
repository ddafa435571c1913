#include "estimator/standard_scale.hpp"

#include <cmath>
#include <new>

#include "core/finite.hpp"
#include "core/fitted_scale.hpp"
#include "core/output_guard.hpp"
#include "core/simd.hpp"
#include "estimator/state_arrays.hpp"

namespace qmx::estimator {

namespace {

using core::is_finite;

// One row of the transform; the flags are template arguments so that every variant is a
// plain elementwise loop, two lanes at a time (each value computed as the scalar code computes
// it). Answers false when the row holds a value that is not finite; `written_finite` turns
// false when a value written is not. Both tests as core::LaneTest makes them (v - v is 0
// exactly for a finite v).
template <bool kWithMean, bool kWithStd>
bool scale_row(const double* x, const double* mean, const double* scale, int64_t p, double* y,
               bool& written_finite) noexcept {
  using V = simd::V2;
  core::LaneTest<V> in;
  core::LaneTest<V> out;
  int64_t j = 0;
  for (; j + 2 <= p; j += 2) {
    V v = simd::load<V>(x + j);
    in.lanes(v);
    if constexpr (kWithMean) v = v - simd::load<V>(mean + j);
    if constexpr (kWithStd) v = v / simd::load<V>(scale + j);
    out.lanes(v);
    simd::store<V>(y + j, v);
  }
  for (; j < p; ++j) {
    double v = x[j];
    in.one(v);
    if constexpr (kWithMean) v -= mean[j];
    if constexpr (kWithStd) v /= scale[j];
    out.one(v);
    y[j] = v;
  }
  written_finite &= out.all_finite();
  return in.all_finite();
}

template <bool kWithMean, bool kWithStd>
core::KernelResult scale_rows(const StandardScaleState& s, const double* X, int64_t n, int64_t p,
                              double* out) noexcept {
  bool written_finite = true;
  for (int64_t i = 0; i < n; ++i) {
    if (!scale_row<kWithMean, kWithStd>(X + i * p, s.mean.data(), s.scale.data(), p, out + i * p, written_finite)) {
      return QMX_STATUS_INVALID_ARGUMENT;
    }
  }
  return {QMX_STATUS_OK, written_finite ? core::Written::kAllFinite : core::Written::kUnknown};
}

// The first scale below what a fit leaves (0 and negative values included), or -1.
int64_t first_below_deviation(const std::vector<double>& scale) noexcept {
  for (size_t j = 0; j < scale.size(); ++j) {
    if (!core::at_least_smallest_fitted_scale(scale[j])) return static_cast<int64_t>(j);
  }
  return -1;
}

}  // namespace

StandardScaleState* standard_scale_create(const Params& params) {
  const bool with_mean = params.get_int("with_mean") != 0;
  const bool with_std = params.get_int("with_std") != 0;
  auto* state = new (std::nothrow) StandardScaleState;
  if (state == nullptr) return nullptr;
  state->with_mean = with_mean ? 1 : 0;
  state->with_std = with_std ? 1 : 0;
  return state;
}

void standard_scale_destroy(StandardScaleState* state) noexcept { delete state; }

// The statistics are those of the rows shifted by the first row (which keeps the sums small
// for spectra far from 0): mean = (sum of shifted rows) * (1/n), then the population
// deviation about it, then the shift added back. Each column sums its rows in order. The
// shifted rows and their deviations are recomputed in each pass instead of being stored:
// the values, and so the results, are the same.
qmx_status_t standard_scale_fit(StandardScaleState* state, const double* X, int64_t n, int64_t p) {
  if (n < 1 || p < 1) return QMX_STATUS_INVALID_ARGUMENT;
  const double* shift = X;
  std::vector<double> mean(static_cast<size_t>(p), 0.0);
  for (int64_t i = 0; i < n; ++i) {
    const double* x = X + i * p;
    for (int64_t j = 0; j < p; ++j) mean[j] += x[j] - shift[j];
  }
  // A value that is not finite leaves its column's sum not finite (a NaN stays, an infinity
  // stays or meets its opposite), and so does a sum that overflows: both refuse the fit.
  const double inv_n = 1.0 / static_cast<double>(n);
  bool ok = true;
  for (int64_t j = 0; j < p; ++j) {
    mean[j] *= inv_n;
    ok &= is_finite(mean[j]);
  }
  if (!ok) return QMX_STATUS_INVALID_ARGUMENT;

  std::vector<double> scale(static_cast<size_t>(p), 0.0);
  for (int64_t i = 0; i < n; ++i) {
    const double* x = X + i * p;
    for (int64_t j = 0; j < p; ++j) {
      const double d = (x[j] - shift[j]) - mean[j];
      scale[j] += d * d;
    }
  }
  const double rows = static_cast<double>(n);
  for (int64_t j = 0; j < p; ++j) {
    const double s = std::sqrt(scale[j] / rows);
    // A constant column keeps scale 1; a NaN deviation fails with its mean below.
    scale[j] = s > 0.0 ? s : 1.0;
    mean[j] += shift[j];
    if (!is_finite(mean[j]) || !is_finite(scale[j])) return QMX_STATUS_INVALID_ARGUMENT;
  }
  state->mean = std::move(mean);
  state->scale = std::move(scale);
  return QMX_STATUS_OK;
}

qmx_status_t standard_scale_apply(const StandardScaleState* state, const double* X, int64_t rows, int64_t cols,
                                  double* out) noexcept {
  return standard_scale_apply_tested(state, X, rows, cols, out).status;
}

core::KernelResult standard_scale_apply_tested(const StandardScaleState* state, const double* X, int64_t rows,
                                               int64_t cols, double* out) noexcept {
  if (cols != static_cast<int64_t>(state->mean.size())) return QMX_STATUS_SHAPE_MISMATCH;
  if (state->with_mean != 0) {
    return state->with_std != 0 ? scale_rows<true, true>(*state, X, rows, cols, out)
                                : scale_rows<true, false>(*state, X, rows, cols, out);
  }
  return state->with_std != 0 ? scale_rows<false, true>(*state, X, rows, cols, out)
                              : scale_rows<false, false>(*state, X, rows, cols, out);
}

qmx_status_t standard_scale_save(const StandardScaleState* state, qmx_state_writer_s* writer) {
  qmx_state_write_i64(writer, state->with_mean);
  qmx_state_write_i64(writer, state->with_std);
  const auto p = static_cast<int64_t>(state->mean.size());
  qmx_state_write_f64_array(writer, state->mean.data(), p);
  qmx_state_write_f64_array(writer, state->scale.data(), p);
  return QMX_STATUS_OK;
}

qmx_status_t standard_scale_load(StandardScaleState* state, qmx_state_reader_s* reader, int64_t n_features) {
  int64_t with_mean = 0;
  int64_t with_std = 0;
  if (qmx_state_read_i64(reader, &with_mean) == 0 || qmx_state_read_i64(reader, &with_std) == 0) {
    return QMX_STATUS_CORRUPT_BUFFER;
  }
  if (with_mean != state->with_mean || with_std != state->with_std || n_features <= 0) {
    return QMX_STATUS_CORRUPT_BUFFER;
  }
  // Two arrays of n values need 16 n bytes at least: nothing is sized for a width the block
  // cannot hold.
  if ((reader->size - reader->position) / 16 < static_cast<uint64_t>(n_features)) return QMX_STATUS_CORRUPT_BUFFER;
  state->mean.assign(static_cast<size_t>(n_features), 0.0);
  state->scale.assign(static_cast<size_t>(n_features), 0.0);
  // The fit refuses statistics that are not finite.
  if (qmx_state_read_finite_f64_array(reader, state->mean.data(), n_features, "mean") == 0 ||
      qmx_state_read_finite_f64_array(reader, state->scale.data(), n_features, "scale") == 0) {
    return QMX_STATUS_CORRUPT_BUFFER;
  }
  return first_below_deviation(state->scale) < 0 ? QMX_STATUS_OK : QMX_STATUS_CORRUPT_BUFFER;
}

FieldFault standard_scale_explain_load(const Params& params, qmx_state_reader_s reader, int64_t n_features) {
  // Only a block whose every other field loads owes its refusal to a scale.
  int64_t with_mean = 0;
  int64_t with_std = 0;
  std::vector<double> mean;
  std::vector<double> scale;
  const int64_t mean_flag = params.get_int("with_mean") != 0 ? 1 : 0;
  const int64_t std_flag = params.get_int("with_std") != 0 ? 1 : 0;
  if (qmx_state_read_i64(&reader, &with_mean) == 0 || qmx_state_read_i64(&reader, &with_std) == 0 ||
      with_mean != mean_flag || with_std != std_flag || !state::read_exact(&reader, n_features, mean) ||
      !state::read_exact(&reader, n_features, scale) || first_below_deviation(scale) < 0) {
    return {};
  }
  return {"scale", "is below the smallest deviation a fit leaves (2^-537)"};
}

}  // namespace qmx::estimator
