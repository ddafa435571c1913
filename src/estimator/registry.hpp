// The method registry (one constant row per registered method), the parameter sets bound
// to a row, and the error helpers every adapter and estimator function reports through.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/context.hpp"
#include "virazo/common.h"
#include "virazo/estimator.h"

namespace qmx::estimator {

class Adapter;
struct FitInputs;
struct MethodSpec;

}  // namespace qmx::estimator

// The exported handle is the parameter set itself (qmx::estimator::Params): one value slot
// per parameter of its row, in row order; an unset slot resolves to the row's default.
struct qmx_params_s;

namespace qmx::estimator {

using Params = ::qmx_params_s;

enum MethodKind : int32_t { kKindEstimator = 1, kKindProcedure = 2 };

enum Role : uint32_t {
  kRoleTransformer = 1,
  kRoleRegressor = 2,
  kRoleClassifier = 4,
  kRoleSelector = 8,
  kRoleSampleFilter = 16,
  kRoleSplitter = 32,
  kRoleAugmenter = 64,
  kRoleGeneric = 128,
};

// Requirement codes of the optional fit inputs.
enum InputRequirement : int32_t { kInputNone = 0, kInputOptional = 1, kInputRequired = 2 };

// The optional fit inputs, in the fixed order of every requirement list.
enum FitInput : int32_t {
  kInputY = 0,
  kInputLabels,
  kInputSampleWeight,
  kInputGroups,
  kInputFeatureGroups,
  kInputBlocks,
  kInputAxis,
  kInputTargetDomain,
  kInputFoldIds,
  kInputCount,
};
inline constexpr const char* kInputNames[kInputCount] = {
    "y", "labels", "sample_weight", "groups", "feature_groups", "blocks", "axis", "target_domain", "fold_ids"};

inline constexpr bool is_integer_family(qmx_method_param_type_t type) noexcept {
  return type == QMX_METHOD_PARAM_INT || type == QMX_METHOD_PARAM_BOOL || type == QMX_METHOD_PARAM_ENUM ||
         type == QMX_METHOD_PARAM_INT_ARRAY;
}
inline constexpr bool is_double_family(qmx_method_param_type_t type) noexcept {
  return type == QMX_METHOD_PARAM_DOUBLE || type == QMX_METHOD_PARAM_DOUBLE_ARRAY;
}
inline constexpr bool is_array_type(qmx_method_param_type_t type) noexcept {
  return type == QMX_METHOD_PARAM_INT_ARRAY || type == QMX_METHOD_PARAM_DOUBLE_ARRAY;
}

// One parameter specification. A parameter without default is required. The default
// pointer of the parameter's family is never null when it has a default, even for an
// empty array. A NaN bound leaves that side open.
struct MethodParamSpec {
  const char* name;
  qmx_method_param_type_t type;
  uint8_t has_default;
  const int64_t* default_ints;
  const double* default_doubles;
  uint64_t default_count;
  double min;
  double max;
  const char* const* choices;
  int32_t n_choices;
  // Reported to callers as "no value"; an unset parameter still resolves to the stored default.
  uint8_t default_is_null;
  // Reported only.
  uint8_t recorded;
};

// Builds a new, unfitted adapter of an estimator row; throws std::bad_alloc.
using AdapterFactory = std::unique_ptr<Adapter> (*)(const MethodSpec& row);
// Runs a procedure row once; on success *out holds a new container the caller owns.
using ProcedureRun = qmx_status_t (*)(qmx_context_s* ctx, const Params& params, const FitInputs& inputs,
                                      qmx_method_result_s** out);

// One registry row. Estimator rows have a factory and no run function; procedure rows the
// reverse, and an empty state format.
struct MethodSpec {
  const char* method_id;
  const char* fq_name;
  int32_t kind;
  uint32_t roles;
  const MethodParamSpec* params;
  int32_t n_params;
  int32_t inputs[kInputCount];
  const char* state_format;
  AdapterFactory make;
  ProcedureRun run;
};

inline constexpr int32_t kMethodCount = 209;

// The rows, in their published index order. Ids are not sorted: look them up by scanning.
extern const MethodSpec kMethods[kMethodCount];

inline constexpr int32_t method_count() noexcept { return kMethodCount; }
// Null outside 0 .. 208.
const MethodSpec* method_at(int32_t index) noexcept;
// Exact byte comparison from index 0; -1 for a null or unknown id.
int32_t method_index(const char* method_id) noexcept;
// Position of the named parameter in the row; -1 for a null or unknown name.
int32_t param_index(const MethodSpec& row, const char* name) noexcept;

// The value slot of one parameter: integer-family values in `ints`, double-family values
// in `doubles`, the other list empty.
struct ParamValue {
  uint8_t is_set = 0;
  std::vector<int64_t> ints;
  std::vector<double> doubles;
};

}  // namespace qmx::estimator

struct qmx_params_s {
  using MethodSpec = qmx::estimator::MethodSpec;
  using MethodParamSpec = qmx::estimator::MethodParamSpec;

  const MethodSpec* spec;
  std::vector<qmx::estimator::ParamValue> values;

  // Every slot unset and empty; throws std::bad_alloc.
  explicit qmx_params_s(const MethodSpec& row);

  // The named parameter and its position; a null or unknown name throws std::logic_error
  // "unknown estimator parameter".
  const MethodParamSpec& checked(const char* name, int32_t* position) const;

  // Setters validate against the row and return 0, 1 (name, type, count or value refused) or
  // 2 (null values with a non-zero count). A refused value leaves the slot as it was; so does
  // a std::bad_alloc from storing it.
  qmx_status_t set_ints(const char* name, qmx_method_param_type_t type, const int64_t* values, int64_t count);
  qmx_status_t set_doubles(const char* name, qmx_method_param_type_t type, const double* values, int64_t count);
  qmx_status_t set_enum(const char* name, const char* choice);

  // The first parameter in row order that is unset and has no default; null when none.
  const char* missing_required() const noexcept;
  // The effective values of the parameter at `position` (set value, else default); false
  // with both lists untouched when it is unset without default.
  bool resolved(int32_t position, std::vector<int64_t>& ints, std::vector<double>& doubles) const;

  // Effective values by name. Throw std::logic_error for an unknown name, the wrong family
  // or an unset parameter without default; the scalar forms throw std::out_of_range on an
  // empty list.
  std::vector<int64_t> get_ints(const char* name) const;
  std::vector<double> get_doubles(const char* name) const;
  int64_t get_int(const char* name) const;
  double get_double(const char* name) const;
};

namespace qmx::estimator {

// Error reporting shared by every adapter, procedure and estimator function. A null
// context records nothing.
void set_error(qmx_context_s* ctx, const char* message) noexcept;
// "<message> '<name>'"; a null name prints as empty.
void set_error_named(qmx_context_s* ctx, const char* message, const char* name) noexcept;
// 0 for a valid F64 view; else 2 "matrix '<name>' is NULL", the validator's status with
// "... is not a valid view", or 4 "... must hold float64 values".
qmx_status_t check_input_view(qmx_context_s* ctx, const qmx_matrix_view_t* view, const char* name) noexcept;
// A restored parameter disagrees with loaded state: 14 with the parameter named.
qmx_status_t contradicts(qmx_context_s* ctx, const char* name) noexcept;
// 0 when the row has no such parameter or its first effective value equals `expected`,
// else contradicts(name). Parameter getter exceptions pass through.
qmx_status_t check_int(qmx_context_s* ctx, const Params& params, const char* name, int64_t expected);
// As check_int for doubles; a NaN on either side is a contradiction.
qmx_status_t check_double(qmx_context_s* ctx, const Params& params, const char* name, double expected);

}  // namespace qmx::estimator
