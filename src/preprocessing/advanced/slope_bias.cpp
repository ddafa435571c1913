#include "preprocessing/advanced/slope_bias.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "numerics/data_unit.hpp"
#include "preprocessing/typed_transform.hpp"

namespace qmx::pp::advanced {

namespace {
// x values whose spread gives a determinant this small, in x's unit squared, cannot fix a
// line.
constexpr double kDeterminantFloor = 2.220446049250313e-16;
}  // namespace

qmx_status_t slope_bias_state_save(const qmx_pp_slope_bias_handle_t* handle, qmx_state_writer_s* writer) noexcept {
  if (handle == nullptr || writer == nullptr) return QMX_STATUS_NULL_POINTER;
  return guard([&] {
    qmx_state_write_f64(writer, handle->slope);
    qmx_state_write_f64(writer, handle->bias);
    return QMX_STATUS_OK;
  });
}

qmx_status_t slope_bias_state_load(qmx_pp_slope_bias_handle_t* handle, qmx_state_reader_s* reader,
                                   int64_t /*n_features*/) noexcept {
  if (handle == nullptr || reader == nullptr) return QMX_STATUS_NULL_POINTER;
  double slope = 0.0;
  double bias = 0.0;
  // Both come out of a fit on finite data.
  if (qmx_state_read_finite_f64(reader, &slope, "slope") == 0 ||
      qmx_state_read_finite_f64(reader, &bias, "bias") == 0) {
    return QMX_STATUS_CORRUPT_BUFFER;
  }
  handle->slope = slope;
  handle->bias = bias;
  handle->fitted = 1;
  return QMX_STATUS_OK;
}

qmx_status_t slope_bias_fit_in_units(qmx_pp_slope_bias_handle_t* handle, const double* x, numerics::DataUnit x_unit,
                                     const double* y, numerics::DataUnit y_unit, int64_t n,
                                     SlopeBiasRefusal* why) noexcept {
  if (n < 1) return QMX_STATUS_INVALID_ARGUMENT;
  const auto refuse = [why](SlopeBiasRefusal reason) {
    if (why != nullptr) *why = reason;
    return QMX_STATUS_NUMERICAL_FAILURE;
  };
  // The sums are taken in the units of x and of y: each divided by the power of two nearest
  // its largest magnitude, which is exact, so that no square or product leaves the normal
  // range at either end of the doubles and readings times 2^k run the very same steps. They
  // are taken about the first pair, one of the pairs summed, so that readings far from zero
  // beside their spread keep that spread's digits: n Sxx - Sx^2 and n Sxy - Sx Sy then lose
  // only what the pairs' distance from the first one rounds.
  double x0 = 0.0, y0 = 0.0;
  double sx = 0.0, sy = 0.0, sxx = 0.0, sxy = 0.0;
  numerics::with_ldexp(-x_unit.exponent, [&](auto x_down) {
    numerics::with_ldexp(-y_unit.exponent, [&](auto y_down) {
      x0 = x_down(x[0]);
      y0 = y_down(y[0]);
      for (int64_t i = 0; i < n; ++i) {
        const double xi = x_down(x[i]) - x0;
        const double yi = y_down(y[i]) - y0;
        sx += xi;
        sy += yi;
        sxx += xi * xi;
        sxy += xi * yi;
      }
    });
  });
  const double count = static_cast<double>(n);
  const double D = count * sxx - sx * sx;
  // D is a sum of squared spreads of x in its unit, so the same readings in other units are
  // refused or fitted alike. x all one value fixes no line whatever D's rounding leaves.
  // (Whether x holds two values is read apart from the sums: it stops at the first that differs.)
  const bool spread = std::find_if(x + 1, x + n, [&](double v) { return v != x[0]; }) != x + n;
  if (!spread || std::fabs(D) <= kDeterminantFloor) return refuse(SlopeBiasRefusal::kNoSpread);
  const double slope = (count * sxy - sy * sx) / D;
  // The line through the means: y's mean less the slope times x's.
  const double x_mean = x0 + sx / count;
  const double y_mean = y0 + sy / count;
  // Back to the data's units: the slope in y's per x's, the bias in y's. A line beyond the
  // largest double has no answer, nor has a slope below the normal range (too few digits
  // for readings in x's units).
  const double slope_out = numerics::DataUnit{y_unit.exponent - x_unit.exponent}.of(slope);
  const double bias_out = y_unit.of(y_mean - x_mean * slope);
  if (!std::isfinite(slope_out) || !std::isfinite(bias_out) || (slope != 0.0 && std::fabs(slope_out) < DBL_MIN)) {
    return refuse(SlopeBiasRefusal::kLineOutOfRange);
  }
  handle->slope = slope_out;
  handle->bias = bias_out;
  handle->fitted = 1;
  return QMX_STATUS_OK;
}

}  // namespace qmx::pp::advanced

namespace adv = qmx::pp::advanced;

extern "C" QMX_API qmx_status_t qmx_domain_adaptation_slope_bias_create(qmx_pp_slope_bias_handle_t** out) {
  return adv::create_handle(out, [](qmx_pp_slope_bias_handle_t&) {});
}

extern "C" QMX_API void qmx_domain_adaptation_slope_bias_destroy(qmx_pp_slope_bias_handle_t* handle) {
  adv::destroy_handle(handle);
}

extern "C" QMX_API qmx_status_t qmx_domain_adaptation_slope_bias_fit(qmx_pp_slope_bias_handle_t* handle,
                                                                     const double* x, const double* y, int64_t n) {
  if (handle == nullptr || x == nullptr || y == nullptr) return QMX_STATUS_NULL_POINTER;
  if (n < 1) return QMX_STATUS_INVALID_ARGUMENT;
  // A value that is not finite would leave the line non-finite.
  if (qmx::pp::check_finite_values(x, n) != QMX_STATUS_OK || qmx::pp::check_finite_values(y, n) != QMX_STATUS_OK) {
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  return adv::slope_bias_fit_in_units(handle, x, qmx::numerics::data_unit(x, static_cast<size_t>(n)), y,
                                      qmx::numerics::data_unit(y, static_cast<size_t>(n)), n);
}

extern "C" QMX_API qmx_status_t qmx_domain_adaptation_slope_bias_transform(const qmx_pp_slope_bias_handle_t* handle,
                                                                           const double* x, int64_t n, double* out) {
  if (x == nullptr || out == nullptr || handle == nullptr) return QMX_STATUS_NULL_POINTER;
  if (handle->fitted == 0) return QMX_STATUS_NOT_FITTED;
  for (int64_t i = 0; i < n; ++i) out[i] = handle->slope * x[i] + handle->bias;
  return QMX_STATUS_OK;
}

extern "C" QMX_API qmx_status_t qmx_domain_adaptation_slope_bias_is_fitted(const qmx_pp_slope_bias_handle_t* handle,
                                                                           int32_t* out) {
  return adv::is_fitted(handle, out);
}
