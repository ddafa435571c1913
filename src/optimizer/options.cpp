/*
 * Decides whether an options record can drive an optimizer and which way its scores are compared.
 * Validation runs through the fields and stops at the first failure, keeping values that are
 * simply invalid (1) apart from choices that are not implemented (11). The direction is worked out
 * separately: an explicit one wins, and only AUTO falls back to the metric. That step checks
 * nothing itself, so it relies on a validated record.
 */
#include "optimizer/options.hpp"

#include <cmath>
#include <cstddef>

namespace qmx::core::opt {

// The record is shared with callers in binary form, and read_caller_options copies its bytes raw,
// so a moved field would silently be read as another one.
static_assert(sizeof(qmx_optimizer_options_t) == kOptionsSize);
static_assert(offsetof(qmx_optimizer_options_t, sampler) == 8);
static_assert(offsetof(qmx_optimizer_options_t, n_startup_trials) == 32);
static_assert(offsetof(qmx_optimizer_options_t, seed) == 40);
static_assert(offsetof(qmx_optimizer_options_t, timeout_seconds) == 48);
static_assert(offsetof(qmx_optimizer_options_t, max_resource) == 56);
static_assert(offsetof(qmx_optimizer_options_t, reduction_factor) == 60);
static_assert(offsetof(qmx_optimizer_options_t, reserved) == 64);

namespace {

qmx_status_t fail(std::string* message, qmx_status_t status, const char* text) {
  if (message != nullptr) message->assign(text);
  return status;
}

// Metric codes 0-3 and 16-19: no bit outside 0b10011.
constexpr uint32_t kMetricBits = 0x13;

}  // namespace

qmx_status_t validate_optimizer_options(const qmx_optimizer_options_t& o, std::string* message) {
  if (message != nullptr) message->clear();
  constexpr qmx_status_t kBad = QMX_STATUS_INVALID_ARGUMENT;
  constexpr qmx_status_t kUnimplemented = QMX_STATUS_NOT_IMPLEMENTED;
  if (o.struct_size < kOptionsSize) {
    return fail(message, kBad, "qmx_optimizer_options_t.struct_size is smaller than the ABI 2.1 layout");
  }
  if (o.sampler > QMX_SAMPLER_GP_EI) return fail(message, kUnimplemented, "unknown or unimplemented sampler kind");
  if (o.pruner > QMX_PRUNER_RACING) return fail(message, kUnimplemented, "unknown or unimplemented pruner kind");
  if (o.direction > QMX_OPT_DIRECTION_MAXIMIZE) return fail(message, kBad, "optimizer option direction is invalid");
  if (o.eval_mode > 2) return fail(message, kBad, "optimizer option eval_mode is invalid");
  // Modes 0 and 2 are in range but not implemented (11); 3 and above have already been refused as
  // invalid (1). The liar checks below split 1 to 3 from 4 and up in the same way.
  if (o.eval_mode != 1) {
    return fail(message, kUnimplemented, "optimizer option eval_mode is not implemented unless it is mean");
  }
  if ((o.metric & ~kMetricBits) != 0) return fail(message, kBad, "optimizer option metric is invalid");
  if (o.liar > 3) return fail(message, kBad, "optimizer option liar is invalid");
  if (o.liar != 0) return fail(message, kUnimplemented, "optimizer option liar is not implemented unless it is none");
  if (o.n_startup_trials < 0) return fail(message, kBad, "n_startup_trials must be >= 0");
  // The median pruner needs startup trials under any sampler; other combinations accept 0.
  if (o.n_startup_trials == 0 &&
      (o.sampler == QMX_SAMPLER_TPE || o.sampler == QMX_SAMPLER_GP_EI || o.pruner == QMX_PRUNER_MEDIAN)) {
    return fail(message, kBad, "n_startup_trials must be > 0 for tpe, gp_ei, and median");
  }
  // NaN compares false with 0, so the sign test alone would let it through.
  if (!std::isfinite(o.timeout_seconds) || o.timeout_seconds < 0) {
    return fail(message, kBad, "timeout_seconds must be finite and >= 0");
  }
  if (o.max_resource < 0) return fail(message, kBad, "max_resource must be >= 0");
  // 0 passes as "not set". The flag is computed once, but each branch tests it after max_resource,
  // which fixes the message reported when both are wrong.
  const bool bad_factor = o.reduction_factor == 1 || o.reduction_factor < 0;
  if (o.pruner == QMX_PRUNER_HYPERBAND) {
    if (o.max_resource == 0) return fail(message, kBad, "hyperband requires max_resource > 0");
    if (bad_factor) return fail(message, kBad, "reduction_factor must be 0 or >= 2");
  } else {
    if (o.max_resource != 0) return fail(message, kBad, "max_resource must be 0 unless pruner is hyperband");
    if (bad_factor) return fail(message, kBad, "reduction_factor must be 0 or >= 2");
    // ASHA takes 0 or a factor of at least 2; a factor of 3 with the median pruner is refused, not
    // ignored.
    if (o.reduction_factor != 0 && o.pruner != QMX_PRUNER_ASHA) {
      return fail(message, kBad, "reduction_factor must be 0 unless pruner is asha or hyperband");
    }
  }
  for (const uint8_t byte : o.reserved) {
    if (byte != 0) return fail(message, kBad, "qmx_optimizer_options_t.reserved must be zero");
  }
  return QMX_STATUS_OK;
}

int32_t direction_for_metric(uint32_t metric) noexcept {
  return (metric == 3 || metric == 16 || metric == 17 || metric == 18) ? QMX_OPT_DIRECTION_MAXIMIZE
                                                                       : QMX_OPT_DIRECTION_MINIMIZE;
}

// An explicit value is returned unchanged, even one out of range.
int32_t resolve_direction(const qmx_optimizer_options_t& options) noexcept {
  return options.direction != QMX_OPT_DIRECTION_AUTO ? static_cast<int32_t>(options.direction)
                                                     : direction_for_metric(options.metric);
}

}  // namespace qmx::core::opt
