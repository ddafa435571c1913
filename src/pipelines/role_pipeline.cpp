// Role pipeline recipe, labels and messages.
#include "pipelines/role_pipeline.hpp"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <utility>

#include "core/context.hpp"
#include "virazo/context.h"

namespace qmx::pipeline {

namespace {

using estimator::kMethods;
using estimator::MethodSpec;

// These are tested as bits, because a method's row may allow several roles. A step, however,
// stores the single one that role_at picks.
constexpr int32_t kTransformer = estimator::kRoleTransformer;
constexpr int32_t kRegressor = estimator::kRoleRegressor;
constexpr int32_t kClassifier = estimator::kRoleClassifier;
constexpr int32_t kSelector = estimator::kRoleSelector;
constexpr int32_t kSampleFilter = estimator::kRoleSampleFilter;

// The role a row plays at its position, or 0 with the message set.
int32_t role_at(qmx_context_s* ctx, const MethodSpec& row, int32_t i, bool last, bool columns_changed) {
  const uint32_t bits = row.roles;
  // The last position accepts only a predictor, and a method that can be both is taken as a
  // regressor.
  if (last) {
    if ((bits & (kRegressor | kClassifier)) == 0) {
      core::set_errorf(ctx, "step %d (%s): a role pipeline ends with one regressor or classifier; this step is not one",
                       i, row.method_id);
      return 0;
    }
    return (bits & kRegressor) != 0 ? kRegressor : kClassifier;
  }
  // Tested before the other roles, so a method that can filter samples is treated as a filter even
  // if it could also transform. After a column-changing step it is therefore refused, not given
  // its second role.
  if ((bits & kSampleFilter) != 0) {
    if (columns_changed) {
      core::set_errorf(ctx, "step %d (%s): sample filters come before every transformer or selector", i,
                       row.method_id);
      return 0;
    }
    return kSampleFilter;
  }
  if ((bits & (kTransformer | kSelector)) == 0) {
    core::set_errorf(ctx,
                     "step %d (%s): only the last step may be a regressor or classifier; inner steps are sample "
                     "filters, transformers or selectors",
                     i, row.method_id);
    return 0;
  }
  // A method that offers both roles counts as a selector.
  return (bits & kSelector) != 0 ? kSelector : kTransformer;
}

}  // namespace

// Steps are checked in order and the first fault ends the call with its zero-based position in the
// message. `method_ids` must hold n_steps entries; `params`, or single entries of it, may be null
// to take the defaults. `out` changes only on success.
qmx_status_t pipeline_create(qmx_context_s* ctx, int32_t n_steps, const char* const* method_ids,
                             const qmx_params_s* const* params, PipelinePtr& out) {
  if (n_steps < 1) {
    core::set_error(ctx, "a role pipeline needs at least one step (a regressor or classifier)");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  auto pipeline = std::make_unique<Pipeline>();
  pipeline->steps.reserve(static_cast<size_t>(n_steps));
  int32_t next_state = 0;
  bool columns_changed = false;
  for (int32_t i = 0; i < n_steps; ++i) {
    const char* id = method_ids[i];
    if (id == nullptr) {
      core::set_errorf(ctx, "step %d: method id is NULL", i);
      return QMX_STATUS_NULL_POINTER;
    }
    const int32_t index = estimator::method_index(id);
    if (index < 0) {
      core::set_errorf(ctx, "step %d: unknown method '%s'", i, id);
      return QMX_STATUS_INVALID_ARGUMENT;
    }
    const MethodSpec& row = kMethods[index];
    if (row.kind == estimator::kKindProcedure) {
      core::set_errorf(ctx, "step %d (%s): a procedure cannot be a pipeline step", i, id);
      return QMX_STATUS_INVALID_ARGUMENT;
    }
    const qmx_params_s* given = params != nullptr ? params[i] : nullptr;
    // Compares the address of the table row, so params made for another method are refused even if
    // their fields look alike.
    if (given != nullptr && given->spec != &row) {
      core::set_errorf(ctx, "step %d (%s): params were created for another method", i, id);
      return QMX_STATUS_INVALID_ARGUMENT;
    }
    // The step holds its own Params object, and the caller's is only read.
    estimator::Params copy = given != nullptr ? *given : estimator::Params(row);
    // Applies to defaults too: a method with a required parameter cannot be used with null params.
    if (const char* missing = copy.missing_required(); missing != nullptr) {
      core::set_errorf(ctx, "step %d (%s): missing required parameter '%s'", i, id, missing);
      return QMX_STATUS_INVALID_ARGUMENT;
    }
    const int32_t role = role_at(ctx, row, i, i == n_steps - 1, columns_changed);
    if (role == 0) return QMX_STATUS_INVALID_ARGUMENT;
    int32_t state_index = -1;
    // Filters keep -1 and take no number, so the states count up without gaps. A filter, a
    // transformer and a regressor get -1, 0 and 1.
    if (role != kSampleFilter) state_index = next_state++;
    // Updated after role_at has run, so a step is judged by those before it and not by itself.
    if (role == kTransformer || role == kSelector) columns_changed = true;
    pipeline->steps.push_back(Pipeline::Step{index, std::move(copy), role, state_index});
  }
  out = std::move(pipeline);
  return QMX_STATUS_OK;
}

std::string step_label(const Pipeline& pipeline, size_t i) {
  return "step " + std::to_string(i) + " (" + pipeline.row(i).method_id + ")";
}

// Maps a state number back to its step; with a filter at step 0, state 0 belongs to step 1. `k`
// should be 0 or more, since -1 would match the first filter. A number that no step holds gives
// the plain "state k".
std::string state_label(const Pipeline& pipeline, int64_t k) {
  std::string label = "state " + std::to_string(k);
  for (size_t i = 0; i < pipeline.steps.size(); ++i) {
    if (pipeline.steps[i].state_index == k) return label + " (" + step_label(pipeline, i) + ")";
  }
  return label;
}

std::string format_param(const estimator::Params& params, int32_t i) {
  const estimator::MethodParamSpec& spec = params.spec->params[i];
  std::vector<int64_t> ints;
  std::vector<double> doubles;
  params.resolved(i, ints, doubles);
  std::string text;
  char buf[64];
  // Only the vector that fits the parameter's type family is read, so its size decides how many
  // values are printed.
  const size_t count = estimator::is_double_family(spec.type) ? doubles.size() : ints.size();
  for (size_t k = 0; k < count; ++k) {
    if (k > 0) text += ", ";
    if (estimator::is_double_family(spec.type)) {
      // Seventeen significant digits are enough to restore a double exactly, so two different
      // values never print alike.
      std::snprintf(buf, sizeof buf, "%.17g", doubles[k]);
    } else if (spec.type == QMX_METHOD_PARAM_BOOL) {
      // An enum value outside the choices falls through to the integer branch, which avoids
      // indexing past the choice list.
      std::snprintf(buf, sizeof buf, "%s", ints[k] != 0 ? "true" : "false");
    } else if (spec.type == QMX_METHOD_PARAM_ENUM && ints[k] >= 0 && ints[k] < spec.n_choices) {
      std::snprintf(buf, sizeof buf, "'%s'", spec.choices[ints[k]]);
    } else {
      std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(ints[k]));
    }
    text += buf;
  }
  // Brackets mark arrays even when short: one value 5 prints as [5] and no values as [], while a
  // scalar prints as 5.
  if (estimator::is_array_type(spec.type)) return "[" + text + "]";
  return text;
}

// An unknown role, 0 included, yields an empty string and not null, so the result can be used as a
// C string directly.
const char* role_name(int32_t role) noexcept {
  switch (role) {
    case kTransformer: return "transformer";
    case kRegressor: return "regressor";
    case kClassifier: return "classifier";
    case kSelector: return "selector";
    case kSampleFilter: return "sample filter";
    default: return "";
  }
}

// Puts the label in front of the context's message and hands the status back unchanged, so callers
// can return the call directly. If no message was set, the status's own text is used.
qmx_status_t pipeline_error(qmx_context_s* ctx, qmx_status_t status, const std::string& label) noexcept {
  if (ctx == nullptr) return status;
  // The message is formatted into the buffer it is read from: copy it out first.
  char message[sizeof ctx->error];
  std::memcpy(message, ctx->error, sizeof message);
  // Guarantees an end for the %s below even if the copied buffer was filled to its last byte.
  message[sizeof message - 1] = '\0';
  ctx->set_errorf("%s: %s", label.c_str(), message[0] != '\0' ? message : qmx_status_to_string(status));
  return status;
}

}  // namespace qmx::pipeline
