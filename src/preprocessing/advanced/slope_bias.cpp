#include "preprocessing/advanced/slope_bias.hpp"

#include <cmath>

#include "numerics/data_unit.hpp"
#include "preprocessing/typed_transform.hpp"

namespace qmx::pp::advanced {

namespace {
// x values whose spread gives a determinant this small, in the units of x squared, cannot
// fix a line.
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
  double sx = 0.0, sy = 0.0, sxx = 0.0, sxy = 0.0;
  for (int64_t i = 0; i < n; ++i) {
    sx += x[i];
    sy += y[i];
    sxx += x[i] * x[i];
    sxy += x[i] * y[i];
  }
  const double count = static_cast<double>(n);
  const double D = count * sxx - sx * sx;
  // D is a sum of squared spreads of x: its floor is taken in x's unit squared, so that the
  // same readings in other units are refused or fitted alike.
  const double floor = qmx::numerics::data_unit(x, static_cast<size_t>(n)).of(adv::kDeterminantFloor, 2);
  if (std::fabs(D) <= floor) return QMX_STATUS_NUMERICAL_FAILURE;
  const double slope = (count * sxy - sy * sx) / D;
  handle->slope = slope;
  handle->bias = (sy - sx * slope) / count;
  handle->fitted = 1;
  return QMX_STATUS_OK;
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
