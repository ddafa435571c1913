// The registry and parameter-set C interface: thin layers over the registry rows and
// qmx::estimator::Params. Only qmx_params_create and qmx_params_validate leave messages.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

#include "core/boundary.hpp"
#include "estimator/adapter.hpp"
#include "estimator/list_out.hpp"
#include "estimator/registry.hpp"
#include "virazo/estimator.h"

namespace {

using qmx::core::guarded;
using qmx::core::Policy;
using qmx::estimator::copy_out;
using qmx::estimator::MethodParamSpec;
using qmx::estimator::MethodSpec;
using qmx::estimator::Params;

// The layout is pinned because callers pass this record by size and offset: moving a field would
// make already built callers read the wrong bytes. The offsets assume 8-byte pointers.
static_assert(sizeof(qmx_method_info_v1_t) == 88);
static_assert(offsetof(qmx_method_info_v1_t, kind) == 4);
static_assert(offsetof(qmx_method_info_v1_t, method_id) == 8);
static_assert(offsetof(qmx_method_info_v1_t, fq_name) == 16);
static_assert(offsetof(qmx_method_info_v1_t, roles) == 24);
static_assert(offsetof(qmx_method_info_v1_t, n_params) == 28);
static_assert(offsetof(qmx_method_info_v1_t, capabilities) == 32);
static_assert(offsetof(qmx_method_info_v1_t, state_format) == 40);
// The input codes fill bytes 48 to 83, 36 bytes in all, so a further input would push into the
// reserved word at 84 and trip the next assertion.
static_assert(offsetof(qmx_method_info_v1_t, inputs) == 48);
static_assert(offsetof(qmx_method_info_v1_t, reserved) == 84);

// The same rule holds here, but this record may also be delivered cut short, so the order of the
// fields at its end decides what a shorter caller receives.
static_assert(sizeof(qmx_method_param_info_v1_t) == 64);
static_assert(offsetof(qmx_method_param_info_v1_t, type) == 4);
static_assert(offsetof(qmx_method_param_info_v1_t, name) == 8);
static_assert(offsetof(qmx_method_param_info_v1_t, has_default) == 16);
static_assert(offsetof(qmx_method_param_info_v1_t, n_choices) == 20);
static_assert(offsetof(qmx_method_param_info_v1_t, default_count) == 24);
static_assert(offsetof(qmx_method_param_info_v1_t, min) == 32);
static_assert(offsetof(qmx_method_param_info_v1_t, max) == 40);
static_assert(offsetof(qmx_method_param_info_v1_t, choices) == 48);
static_assert(offsetof(qmx_method_param_info_v1_t, recorded) == 56);
static_assert(offsetof(qmx_method_param_info_v1_t, reserved) == 60);

// The prefix that ends right after choices (offset 48 plus an 8-byte pointer). A caller whose
// record stops there is still served; it just does not receive recorded, which starts at 56.
constexpr uint32_t kParamInfoMinSize = 56;

// The size word is the first four bytes of either record, so those must be readable and set by the
// caller before the call. Copying the bytes out avoids assuming a type or an alignment for the
// pointer.
uint32_t caller_size(const void* record) noexcept {
  uint32_t size = 0;
  std::memcpy(&size, record, sizeof size);
  return size;
}

// A row or parameter that does not exist: the caller's prefix is zeroed, size word included.
qmx_status_t refuse_record(void* record, size_t full_size) noexcept {
  // The size is read before the bytes are cleared, and capped so that a caller claiming 200 bytes
  // for an 88-byte record has only 88 zeroed. The size word is then 0, so the caller must set it
  // again before reusing the record.
  std::memset(record, 0, std::min<size_t>(caller_size(record), full_size));
  return QMX_STATUS_INVALID_ARGUMENT;
}

// Copies a complete record over the caller's prefix, keeping the caller's size word and
// nothing past the full size; below `min_size` the prefix is zeroed and the call refused.
qmx_status_t deliver_record(void* record, const void* full, size_t full_size, size_t min_size) noexcept {
  const uint32_t size = caller_size(record);
  // This test also protects the subtraction below: both callers pass a minimum far above four
  // bytes, so n minus the size word cannot wrap around.
  if (size < min_size) {
    std::memset(record, 0, size);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  const size_t n = std::min<size_t>(size, full_size);
  // Both sides skip the size word. With a full size of 64, a caller size of 56 receives bytes 4 to
  // 55, and a caller size of 100 receives bytes 4 to 63 while its bytes from 64 on keep their old
  // content.
  std::memcpy(static_cast<unsigned char*>(record) + sizeof(uint32_t),
              static_cast<const unsigned char*>(full) + sizeof(uint32_t), n - sizeof(uint32_t));
  return QMX_STATUS_OK;
}

// Accepts a null row so that callers can pass the result of method_at straight in; an unknown
// method and an unknown parameter then both come back as null.
const MethodParamSpec* param_at(const MethodSpec* row, int32_t param_index) noexcept {
  if (row == nullptr || param_index < 0 || param_index >= row->n_params) return nullptr;
  return &row->params[param_index];
}

// A default that exists but is null counts as 0 values. The manifest relies on this to print null
// for a scalar whose has_default is set but whose count is 0.
int64_t reported_default_count(const MethodParamSpec& p) noexcept {
  return p.has_default != 0 && p.default_is_null == 0 ? static_cast<int64_t>(p.default_count) : 0;
}

// T follows from the type of the caller's destination and selects which of the row's two default
// lists is read.
template <class T>
qmx_status_t default_values(int32_t method_index, int32_t param_index, T* dst, int64_t capacity,
                            int64_t* out_count) noexcept {
  const MethodParamSpec* p = param_at(qmx::estimator::method_at(method_index), param_index);
  // A required parameter has no default to report, so asking for one is refused rather than
  // answered with a count of 0.
  if (p == nullptr || p->has_default == 0) return QMX_STATUS_INVALID_ARGUMENT;
  const T* values = nullptr;
  if constexpr (std::is_same_v<T, int64_t>) {
    values = p->default_ints;
  } else {
    values = p->default_doubles;
  }
  // The list pointer, not the declared type, decides whether this family can be read. An empty
  // default list therefore needs a non-null pointer in the row to be answered with 0 values
  // instead of a refusal.
  if (values == nullptr) return QMX_STATUS_INVALID_ARGUMENT;
  return copy_out(values, reported_default_count(*p), dst, capacity, out_count);
}

// The effective values of a parameter in the family of T (steps of qmx_params_get_int and
// qmx_params_get_double).
template <class T>
qmx_status_t effective_values(const qmx_params_s* params, const char* name, T* dst, int64_t capacity,
                              int64_t* out_count) {
  // The two getters pass their arguments on unchecked, so this test has to come before
  // params->spec is read.
  if (params == nullptr || name == nullptr) return QMX_STATUS_NULL_POINTER;
  const int32_t i = qmx::estimator::param_index(*params->spec, name);
  if (i < 0) return QMX_STATUS_INVALID_ARGUMENT;
  std::vector<int64_t> ints;
  std::vector<double> doubles;
  if (!params->resolved(i, ints, doubles)) return QMX_STATUS_INVALID_ARGUMENT;
  if constexpr (std::is_same_v<T, int64_t>) {
    // A double-family parameter whose list is empty reads as an empty integer list.
    if (!doubles.empty()) return QMX_STATUS_INVALID_ARGUMENT;
    return copy_out(ints.data(), static_cast<int64_t>(ints.size()), dst, capacity, out_count);
  } else {
    // Unlike the integer branch, this one also checks the declared type: an integer-family
    // parameter with an empty list would otherwise pass as an empty double list.
    if (!ints.empty() || !qmx::estimator::is_double_family(params->spec->params[i].type)) {
      return QMX_STATUS_INVALID_ARGUMENT;
    }
    return copy_out(doubles.data(), static_cast<int64_t>(doubles.size()), dst, capacity, out_count);
  }
}

}  // namespace

extern "C" QMX_API qmx_status_t qmx_method_count(int32_t* out_count) {
  if (out_count == nullptr) return QMX_STATUS_NULL_POINTER;
  *out_count = qmx::estimator::method_count();
  return QMX_STATUS_OK;
}

// On an unknown id the negative index is still stored in out_index, so a caller that ignores the
// status must not use it as a method index.
extern "C" QMX_API qmx_status_t qmx_method_find(const char* method_id, int32_t* out_index) {
  if (method_id == nullptr || out_index == nullptr) return QMX_STATUS_NULL_POINTER;
  *out_index = qmx::estimator::method_index(method_id);
  return *out_index < 0 ? QMX_STATUS_INVALID_ARGUMENT : QMX_STATUS_OK;
}

extern "C" QMX_API qmx_status_t qmx_method_info_v1(int32_t method_index, qmx_method_info_v1_t* info) {
  const MethodSpec* row = qmx::estimator::method_at(method_index);
  if (info == nullptr) return QMX_STATUS_NULL_POINTER;
  // Answered before the guarded block, since clearing the caller's bytes cannot throw.
  if (row == nullptr) return refuse_record(info, sizeof(qmx_method_info_v1_t));
  return guarded("qmx_method_info_v1", [&] {
    // The record is built locally and delivered last, so an exception from making the adapter
    // leaves the caller's record as it was. Zero initialisation also sends the reserved word out
    // as 0.
    qmx_method_info_v1_t full{};
    full.struct_size = sizeof full;
    full.kind = row->kind;
    // The text fields are the row's own pointers, not copies, so the caller must not free them.
    full.method_id = row->method_id;
    full.fq_name = row->fq_name;
    full.roles = row->roles;
    full.n_params = row->n_params;
    // What a method offers before any fit: ask a throw-away adapter.
    full.capabilities = row->make != nullptr ? row->make(*row)->capabilities() : 0;
    full.state_format = row->state_format;
    // The length comes from the public record, so the row's input array must be at least that
    // long.
    std::memcpy(full.inputs, row->inputs, sizeof full.inputs);
    // The minimum equals the full size: a caller size of 87 is refused with its prefix zeroed,
    // while 88 or more receives 88 bytes.
    return deliver_record(info, &full, sizeof full, sizeof full);
  });
}

// Shorter callers are accepted here, down to kParamInfoMinSize, unlike in qmx_method_info_v1.
extern "C" QMX_API qmx_status_t qmx_method_param_info_v1(int32_t method_index, int32_t param_index,
                                                         qmx_method_param_info_v1_t* info) {
  const MethodParamSpec* p = param_at(qmx::estimator::method_at(method_index), param_index);
  if (info == nullptr) return QMX_STATUS_NULL_POINTER;
  if (p == nullptr) return refuse_record(info, sizeof(qmx_method_param_info_v1_t));
  const bool is_enum = p->type == QMX_METHOD_PARAM_ENUM;
  qmx_method_param_info_v1_t full{};
  full.struct_size = sizeof full;
  full.type = p->type;
  full.name = p->name;
  full.has_default = p->has_default != 0 ? 1 : 0;
  // Choices are reported for enums alone; other types get a count of 0 and a null list, whatever
  // the row holds.
  full.n_choices = is_enum ? p->n_choices : 0;
  full.default_count = reported_default_count(*p);
  full.min = p->min;
  full.max = p->max;
  full.choices = is_enum ? p->choices : nullptr;
  full.recorded = p->recorded != 0 ? 1 : 0;
  return deliver_record(info, &full, sizeof full, kParamInfoMinSize);
}

extern "C" QMX_API qmx_status_t qmx_method_param_default_int(int32_t method_index, int32_t param_index, int64_t* dst,
                                                             int64_t capacity, int64_t* out_count) {
  return default_values(method_index, param_index, dst, capacity, out_count);
}

extern "C" QMX_API qmx_status_t qmx_method_param_default_double(int32_t method_index, int32_t param_index, double* dst,
                                                                int64_t capacity, int64_t* out_count) {
  return default_values(method_index, param_index, dst, capacity, out_count);
}

// The output is cleared before anything can fail, and assigned only once construction has
// succeeded, so after a failure it holds null. The caller owns the set and releases it with
// qmx_params_destroy.
extern "C" QMX_API qmx_status_t qmx_params_create(qmx_context_s* ctx, int32_t method_index, qmx_params_s** out_params) {
  if (out_params == nullptr) return QMX_STATUS_NULL_POINTER;
  *out_params = nullptr;
  const MethodSpec* row = qmx::estimator::method_at(method_index);
  if (row == nullptr) {
    qmx::estimator::set_error(ctx, "unknown method index");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  return guarded(ctx, "qmx_params_create", Policy::kExceptionText, [&] {
    *out_params = new Params(*row);
    return QMX_STATUS_OK;
  });
}

// Deleting null does nothing, so the handle left by a failed create may be passed here.
extern "C" QMX_API void qmx_params_destroy(qmx_params_s* params) { delete params; }

// A scalar is stored as a list of one through the same call as an array; the type tag is what
// tells the two apart.
extern "C" QMX_API qmx_status_t qmx_params_set_int(qmx_params_s* params, const char* name, int64_t value) {
  if (params == nullptr) return QMX_STATUS_NULL_POINTER;
  return guarded("qmx_params_set_int", [&] { return params->set_ints(name, QMX_METHOD_PARAM_INT, &value, 1); });
}

extern "C" QMX_API qmx_status_t qmx_params_set_double(qmx_params_s* params, const char* name, double value) {
  if (params == nullptr) return QMX_STATUS_NULL_POINTER;
  return guarded("qmx_params_set_double",
                 [&] { return params->set_doubles(name, QMX_METHOD_PARAM_DOUBLE, &value, 1); });
}

extern "C" QMX_API qmx_status_t qmx_params_set_bool(qmx_params_s* params, const char* name, int32_t value) {
  if (params == nullptr) return QMX_STATUS_NULL_POINTER;
  // Widened with its sign: -1 is no bool.
  const int64_t wide = value;
  return guarded("qmx_params_set_bool", [&] { return params->set_ints(name, QMX_METHOD_PARAM_BOOL, &wide, 1); });
}

extern "C" QMX_API qmx_status_t qmx_params_set_enum(qmx_params_s* params, const char* name, const char* value) {
  if (params == nullptr) return QMX_STATUS_NULL_POINTER;
  return guarded("qmx_params_set_enum", [&] { return params->set_enum(name, value); });
}

extern "C" QMX_API qmx_status_t qmx_params_set_int_array(qmx_params_s* params, const char* name, const int64_t* values,
                                                         int64_t count) {
  if (params == nullptr) return QMX_STATUS_NULL_POINTER;
  return guarded("qmx_params_set_int_array",
                 [&] { return params->set_ints(name, QMX_METHOD_PARAM_INT_ARRAY, values, count); });
}

extern "C" QMX_API qmx_status_t qmx_params_set_double_array(qmx_params_s* params, const char* name,
                                                            const double* values, int64_t count) {
  if (params == nullptr) return QMX_STATUS_NULL_POINTER;
  return guarded("qmx_params_set_double_array",
                 [&] { return params->set_doubles(name, QMX_METHOD_PARAM_DOUBLE_ARRAY, values, count); });
}

extern "C" QMX_API qmx_status_t qmx_params_validate(qmx_context_s* ctx, const qmx_params_s* params) {
  if (params == nullptr) {
    qmx::estimator::set_error(ctx, "params is NULL");
    return QMX_STATUS_NULL_POINTER;
  }
  // One name is reported per call, so a caller with several required parameters unset learns of
  // them one at a time.
  if (const char* missing = params->missing_required(); missing != nullptr) {
    qmx::estimator::set_error_named(ctx, "missing required parameter", missing);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  return QMX_STATUS_OK;
}

// The null checks sit in effective_values, inside the guard, which is needed because the resolved
// values go through vectors that may fail to allocate.
extern "C" QMX_API qmx_status_t qmx_params_get_int(const qmx_params_s* params, const char* name, int64_t* dst,
                                                   int64_t capacity, int64_t* out_count) {
  return guarded("qmx_params_get_int", [&] { return effective_values(params, name, dst, capacity, out_count); });
}

extern "C" QMX_API qmx_status_t qmx_params_get_double(const qmx_params_s* params, const char* name, double* dst,
                                                      int64_t capacity, int64_t* out_count) {
  return guarded("qmx_params_get_double", [&] { return effective_values(params, name, dst, capacity, out_count); });
}
