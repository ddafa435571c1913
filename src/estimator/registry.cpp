/*
 * Looks up method rows in the constant registry, holds caller-supplied parameter values against
 * one row, and reports errors. A parameter's position in its row is also its slot in the parameter
 * set, so param_index links a name to both its specification and its value. Setters run every
 * check before a slot changes, and the getters read the slot first and fall back to the row's
 * default. check_int and check_double use those getters to compare effective parameters with an
 * expected value.
 */
#include "estimator/registry.hpp"

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "core/context.hpp"
#include "virazo/view.h"

namespace qmx::estimator {

const MethodSpec* method_at(int32_t index) noexcept {
  if (index < 0 || index >= kMethodCount) return nullptr;
  return &kMethods[index];
}

int32_t method_index(const char* method_id) noexcept {
  if (method_id == nullptr) return -1;
  for (int32_t i = 0; i < kMethodCount; ++i) {
    if (std::strcmp(kMethods[i].method_id, method_id) == 0) return i;
  }
  return -1;
}

int32_t param_index(const MethodSpec& row, const char* name) noexcept {
  if (name == nullptr) return -1;
  for (int32_t i = 0; i < row.n_params; ++i) {
    if (std::strcmp(row.params[i].name, name) == 0) return i;
  }
  return -1;
}

}  // namespace qmx::estimator

namespace {

using qmx::estimator::MethodParamSpec;

// Both bounds are inclusive. A NaN value passes, since its comparisons are all false, so the
// double overload of value_ok tests isfinite first.
bool within_bounds(const MethodParamSpec& p, double v) noexcept {
  if (!std::isnan(p.min) && v < p.min) return false;
  if (!std::isnan(p.max) && v > p.max) return false;
  return true;
}

// Step 5 of both setters: arrays take any count from 0, scalars exactly one value.
bool count_fits(qmx_method_param_type_t type, int64_t count) noexcept {
  return qmx::estimator::is_array_type(type) ? count >= 0 : count == 1;
}

bool value_ok(const MethodParamSpec& p, int64_t v) noexcept {
  switch (p.type) {
    case QMX_METHOD_PARAM_BOOL:
      // The unsigned cast tests both ends at once: -1 becomes 2^64 - 1 and is refused, just as 2
      // is.
      return static_cast<uint64_t>(v) <= 1;
    case QMX_METHOD_PARAM_ENUM:
      return v >= 0 && v < p.n_choices;
    default:
      // The bounds are doubles; the value is compared as one.
      return within_bounds(p, static_cast<double>(v));
  }
}

bool value_ok(const MethodParamSpec& p, double v) noexcept {
  // Infinities are refused even when both bounds are open, because isfinite fails before the
  // bounds are read.
  if (std::isfinite(v) && within_bounds(p, v)) return true;
  // A NaN is taken only where NaN is the parameter's own default ("no threshold").
  return p.type == QMX_METHOD_PARAM_DOUBLE && std::isnan(v) && p.has_default != 0 && p.default_count >= 1 &&
         std::isnan(p.default_doubles[0]);
}

template <class T>
bool in_family(qmx_method_param_type_t type) noexcept {
  if constexpr (std::is_same_v<T, int64_t>) {
    return qmx::estimator::is_integer_family(type);
  } else {
    return qmx::estimator::is_double_family(type);
  }
}

// A set slot holds its family's list and an empty other list. The new list is built by
// the caller, so running out of memory leaves the slot as it was.
void store(qmx::estimator::ParamValue& slot, std::vector<int64_t> ints) noexcept {
  slot.ints = std::move(ints);
  slot.doubles.clear();
  slot.is_set = 1;
}
void store(qmx::estimator::ParamValue& slot, std::vector<double> doubles) noexcept {
  slot.doubles = std::move(doubles);
  slot.ints.clear();
  slot.is_set = 1;
}

// The checks of both setters, in their order, then the store.
template <class T>
qmx_status_t set_values(qmx_params_s& params, const char* name, qmx_method_param_type_t type, const T* values,
                        int64_t count) {
  // The name is resolved before the values pointer is looked at, so an unknown name with null
  // values yields the invalid-argument status, not the null-pointer one.
  if (name == nullptr) return QMX_STATUS_INVALID_ARGUMENT;
  const int32_t i = qmx::estimator::param_index(*params.spec, name);
  if (i < 0) return QMX_STATUS_INVALID_ARGUMENT;
  // Null values with count 0 go on: an array parameter then stores an empty list, while a scalar
  // fails count_fits.
  if (values == nullptr && count != 0) return QMX_STATUS_NULL_POINTER;
  const MethodParamSpec& p = params.spec->params[i];
  // The type must equal the row's exactly, so INT is refused for a BOOL parameter. The family test
  // stops a caller of set_doubles who correctly names an INT parameter's type from storing doubles
  // in it.
  if (type != p.type || !in_family<T>(type)) return QMX_STATUS_INVALID_ARGUMENT;
  // This also refuses negative counts, which must not reach the pointer range built below.
  if (!count_fits(type, count)) return QMX_STATUS_INVALID_ARGUMENT;
  // All elements are checked before the store, so a bad third element does not leave the first two
  // behind.
  for (int64_t k = 0; k < count; ++k) {
    if (!value_ok(p, values[k])) return QMX_STATUS_INVALID_ARGUMENT;
  }
  // An empty list still marks the slot as set, so it overrides a non-empty default.
  store(params.values[static_cast<size_t>(i)], std::vector<T>(values, values + count));
  return QMX_STATUS_OK;
}

}  // namespace

// The row is kept by pointer, so it must outlive the set. The slots are sized once here to match
// the row's parameters.
qmx_params_s::qmx_params_s(const MethodSpec& row) : spec(&row), values(static_cast<size_t>(row.n_params)) {}

const qmx_params_s::MethodParamSpec& qmx_params_s::checked(const char* name, int32_t* position) const {
  const int32_t i = qmx::estimator::param_index(*spec, name);
  if (i < 0) throw std::logic_error("unknown estimator parameter");
  if (position != nullptr) *position = i;
  return spec->params[i];
}

qmx_status_t qmx_params_s::set_ints(const char* name, qmx_method_param_type_t type, const int64_t* values_in,
                                    int64_t count) {
  return set_values(*this, name, type, values_in, count);
}

qmx_status_t qmx_params_s::set_doubles(const char* name, qmx_method_param_type_t type, const double* values_in,
                                       int64_t count) {
  return set_values(*this, name, type, values_in, count);
}

qmx_status_t qmx_params_s::set_enum(const char* name, const char* choice) {
  if (name == nullptr) return QMX_STATUS_INVALID_ARGUMENT;
  const int32_t i = qmx::estimator::param_index(*spec, name);
  if (i < 0) return QMX_STATUS_INVALID_ARGUMENT;
  if (choice == nullptr) return QMX_STATUS_NULL_POINTER;
  const MethodParamSpec& p = spec->params[i];
  // The type test comes before the scan because the choice list is read only for enum parameters
  // that have choices.
  if (p.type != QMX_METHOD_PARAM_ENUM || p.n_choices <= 0) return QMX_STATUS_INVALID_ARGUMENT;
  for (int32_t c = 0; c < p.n_choices; ++c) {
    if (std::strcmp(p.choices[c], choice) == 0) {
      // The slot keeps the choice's index, not its text: with choices "a", "b", "c", passing "c"
      // stores {2}. The braces make a one-element list rather than c zeros.
      store(values[static_cast<size_t>(i)], std::vector<int64_t>{c});
      return QMX_STATUS_OK;
    }
  }
  return QMX_STATUS_INVALID_ARGUMENT;
}

const char* qmx_params_s::missing_required() const noexcept {
  for (int32_t i = 0; i < spec->n_params; ++i) {
    if (values[static_cast<size_t>(i)].is_set == 0 && spec->params[i].has_default == 0) return spec->params[i].name;
  }
  return nullptr;
}

bool qmx_params_s::resolved(int32_t position, std::vector<int64_t>& ints, std::vector<double>& doubles) const {
  // The position is not range-checked; callers must pass 0 to n_params - 1.
  const qmx::estimator::ParamValue& slot = values[static_cast<size_t>(position)];
  if (slot.is_set != 0) {
    // Both copies are made before either output is touched, so a failed allocation leaves the
    // caller's lists unchanged. The moves after them cannot throw.
    std::vector<int64_t> i_copy = slot.ints;
    std::vector<double> d_copy = slot.doubles;
    ints = std::move(i_copy);
    doubles = std::move(d_copy);
    return true;
  }
  const MethodParamSpec& p = spec->params[position];
  if (p.has_default == 0) return false;
  if (qmx::estimator::is_double_family(p.type)) {
    std::vector<double> d_copy(p.default_doubles, p.default_doubles + p.default_count);
    doubles = std::move(d_copy);
    // Clearing the other list keeps values of an earlier parameter out when the caller reuses its
    // vectors.
    ints.clear();
  } else {
    std::vector<int64_t> i_copy(p.default_ints, p.default_ints + p.default_count);
    ints = std::move(i_copy);
    doubles.clear();
  }
  return true;
}

std::vector<int64_t> qmx_params_s::get_ints(const char* name) const {
  int32_t i = 0;
  const MethodParamSpec& p = checked(name, &i);
  const qmx::estimator::ParamValue& slot = values[static_cast<size_t>(i)];
  if (qmx::estimator::is_integer_family(p.type)) {
    if (slot.is_set != 0) return slot.ints;
    if (p.has_default != 0) return std::vector<int64_t>(p.default_ints, p.default_ints + p.default_count);
  }
  // Reached for a parameter of the wrong family as well as for one that is unset without a
  // default.
  throw std::logic_error("estimator parameter is not an integer or has no value");
}

std::vector<double> qmx_params_s::get_doubles(const char* name) const {
  int32_t i = 0;
  const MethodParamSpec& p = checked(name, &i);
  const qmx::estimator::ParamValue& slot = values[static_cast<size_t>(i)];
  if (qmx::estimator::is_double_family(p.type)) {
    if (slot.is_set != 0) return slot.doubles;
    if (p.has_default != 0) return std::vector<double>(p.default_doubles, p.default_doubles + p.default_count);
  }
  throw std::logic_error("estimator parameter is not a double or has no value");
}

namespace {
template <class T>
T first_of(const std::vector<T>& list) {
  if (list.empty()) throw std::out_of_range("estimator parameter holds an empty list");
  return list.front();
}
}  // namespace

int64_t qmx_params_s::get_int(const char* name) const { return first_of(get_ints(name)); }

double qmx_params_s::get_double(const char* name) const { return first_of(get_doubles(name)); }

namespace qmx::estimator {

void set_error(qmx_context_s* ctx, const char* message) noexcept { qmx::core::set_error(ctx, message); }

void set_error_named(qmx_context_s* ctx, const char* message, const char* name) noexcept {
  // The message is passed as an argument, not as the format, so a percent sign in it prints
  // literally. Null strings are replaced because %s requires a valid pointer.
  qmx::core::set_errorf(ctx, "%s '%s'", message != nullptr ? message : "", name != nullptr ? name : "");
}

qmx_status_t check_input_view(qmx_context_s* ctx, const qmx_matrix_view_t* view, const char* name) noexcept {
  const char* reason = nullptr;
  qmx_status_t status = QMX_STATUS_OK;
  if (view == nullptr) {
    status = QMX_STATUS_NULL_POINTER;
    reason = "is NULL";
  } else if (const qmx_status_t s = qmx_matrix_view_validate(view); s != QMX_STATUS_OK) {
    status = s;
    reason = "is not a valid view";
  } else if (view->dtype != QMX_DTYPE_F64) {
    status = QMX_STATUS_DTYPE_MISMATCH;
    reason = "must hold float64 values";
  } else {
    return QMX_STATUS_OK;
  }
  qmx::core::set_errorf(ctx, "matrix '%s' %s", name != nullptr ? name : "", reason);
  return status;
}

qmx_status_t contradicts(qmx_context_s* ctx, const char* name) noexcept {
  set_error_named(ctx, "QMXE parameter contradicts the fitted state", name);
  return QMX_STATUS_CORRUPT_BUFFER;
}

qmx_status_t check_int(qmx_context_s* ctx, const Params& params, const char* name, int64_t expected) {
  // This test keeps an absent parameter from reaching get_int, which would throw for it.
  if (name == nullptr || param_index(*params.spec, name) < 0) return QMX_STATUS_OK;
  if (params.get_int(name) == expected) return QMX_STATUS_OK;
  return contradicts(ctx, name);
}

qmx_status_t check_double(qmx_context_s* ctx, const Params& params, const char* name, double expected) {
  if (name == nullptr || param_index(*params.spec, name) < 0) return QMX_STATUS_OK;
  // NaN compares unequal to everything, itself included.
  if (params.get_double(name) == expected) return QMX_STATUS_OK;
  return contradicts(ctx, name);
}

}  // namespace qmx::estimator
