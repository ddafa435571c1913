// Role pipeline input column names and the import of per-step states.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/utf8.hpp"
#include "pipelines/role_pipeline.hpp"

namespace qmx::pipeline {

// Builds the new list in a local vector and swaps it in only after the duplicate check, so a
// refused call leaves the earlier names as they were. With n == 0 the loops do nothing and the
// swap empties the list, which turns the later name checks off. The count is not compared with a
// column count here, as the width is known only at fit or import.
qmx_status_t pipeline_set_feature_names(qmx_context_s* ctx, Pipeline& p, const char* const* names, int64_t n) {
  if (p.fitted != 0) {
    core::set_error(ctx, "feature names are set before fit or import");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (n < 0 || (n > 0 && names == nullptr)) {
    core::set_error(ctx, "feature names: n must be >= 0 and names non-NULL when n > 0");
    return n < 0 ? QMX_STATUS_INVALID_ARGUMENT : QMX_STATUS_NULL_POINTER;
  }
  std::vector<std::string> next;
  next.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    if (names[i] == nullptr) {
      core::set_errorf(ctx, "feature name %lld is NULL", static_cast<long long>(i));
      return QMX_STATUS_NULL_POINTER;
    }
    if (!core::valid_utf8(names[i])) {
      core::set_errorf(ctx, "feature name %lld is not valid UTF-8", static_cast<long long>(i));
      return QMX_STATUS_INVALID_ARGUMENT;
    }
    next.emplace_back(names[i]);
  }
  // Sorting pointers leaves next in column order while equal names become neighbours: b, a, b
  // sorts to a, b, b and adjacent_find stops at the first b. The pointers hold because next is not
  // resized before the swap.
  std::vector<const std::string*> sorted;
  sorted.reserve(next.size());
  for (const std::string& name : next) sorted.push_back(&name);
  std::sort(sorted.begin(), sorted.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
  const auto dup = std::adjacent_find(sorted.begin(), sorted.end(),
                                      [](const std::string* a, const std::string* b) { return *a == *b; });
  if (dup != sorted.end()) {
    estimator::set_error_named(ctx, "duplicate feature name", (*dup)->c_str());
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  p.feature_names.swap(next);
  return QMX_STATUS_OK;
}

qmx_status_t pipeline_check_features(qmx_context_s* ctx, const Pipeline& p, int64_t n, const char* const* names) {
  if (p.fitted == 0) {
    core::set_error(ctx, "role pipeline is not fitted");
    return QMX_STATUS_NOT_FITTED;
  }
  if (n != p.n_features_in) {
    core::set_errorf(ctx, "the input has %lld columns; the pipeline was fitted on %lld", static_cast<long long>(n),
                     static_cast<long long>(p.n_features_in));
    return QMX_STATUS_SHAPE_MISMATCH;
  }
  // Names are compared only when both sides have them; otherwise the column count alone decides.
  if (names == nullptr || p.feature_names.empty()) return QMX_STATUS_OK;
  const std::vector<std::string>& fitted = p.feature_names;
  for (int64_t i = 0; i < n; ++i) {
    if (names[i] == nullptr) {
      core::set_errorf(ctx, "feature name %lld is NULL", static_cast<long long>(i));
      return QMX_STATUS_NULL_POINTER;
    }
    // The first differing column ends the loop, and the search only picks the message. Fitted on
    // a, b, c and given b, a, c, it stops at column 0 and reports that 'b' was fitted at column 1.
    if (fitted[static_cast<size_t>(i)] == names[i]) continue;
    const auto found = std::find(fitted.begin(), fitted.end(), names[i]);
    if (found != fitted.end()) {
      core::set_errorf(ctx, "input column %lld is '%s', fitted at column %lld: the columns are reordered",
                       static_cast<long long>(i), names[i], static_cast<long long>(found - fitted.begin()));
    } else {
      core::set_errorf(ctx, "input column %lld is '%s'; the pipeline was fitted with '%s' there",
                       static_cast<long long>(i), names[i], fitted[static_cast<size_t>(i)].c_str());
    }
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  return QMX_STATUS_OK;
}

namespace {

// Resolved values equal, NaN matching NaN.
bool same_param(const estimator::Params& a, const estimator::Params& b, int32_t i) {
  std::vector<int64_t> ai, bi;
  std::vector<double> ad, bd;
  a.resolved(i, ai, ad);
  b.resolved(i, bi, bd);
  // The size test must come before the loop, which indexes bd with positions of ad.
  if (ai != bi || ad.size() != bd.size()) return false;
  for (size_t k = 0; k < ad.size(); ++k) {
    // NaN compares unequal to itself, so without the isnan pair a NaN parameter would make a state
    // fail against its own recipe.
    if (!(ad[k] == bd[k] || (std::isnan(ad[k]) && std::isnan(bd[k])))) return false;
  }
  return true;
}

// Every role other than regressor and classifier falls through to transform, so this is meant for
// steps that carry a state; both callers of check_state skip a negative state_index.
uint64_t capability_of(int32_t role) noexcept {
  switch (role) {
    case estimator::kRoleRegressor: return estimator::kCapPredict;
    case estimator::kRoleClassifier: return estimator::kCapPredictLabels;
    default: return estimator::kCapTransform;
  }
}

}  // namespace

qmx_status_t check_state(qmx_context_s* ctx, const Pipeline::Step& step, const qmx_estimator_s& est,
                         const std::string& label) {
  // The method has to match first: parameter position i means the same thing in the state and in
  // the step only when both share one method row.
  if (est.method_index != step.method_index) {
    core::set_errorf(ctx, "%s: the state was fitted by '%s'", label.c_str(), est.row().method_id);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  const estimator::MethodSpec& row = est.row();
  for (int32_t i = 0; i < row.n_params; ++i) {
    if (same_param(est.params, step.params, i)) continue;
    core::set_errorf(ctx, "%s: parameter '%s' is %s in the state but %s in the recipe", label.c_str(),
                     row.params[i].name, format_param(est.params, i).c_str(), format_param(step.params, i).c_str());
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if ((est.adapter->capabilities() & capability_of(step.role)) == 0) {
    core::set_errorf(ctx, "%s: the state cannot serve the step's %s role", label.c_str(), role_name(step.role));
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  return QMX_STATUS_OK;
}

// States gather in a local vector and reach p only after all checks pass, with fitted set last, so
// a failure never leaves a partly filled pipeline. p.unfit() runs ahead of the checks, so it also
// applies to an import that is then refused.
qmx_status_t pipeline_import(qmx_context_s* ctx, Pipeline& p, int32_t n, const void* const* buffers,
                             const uint64_t* sizes) {
  p.unfit();
  const int32_t expected = p.n_stateful();
  if (n != expected) {
    core::set_errorf(ctx, "the recipe has %lld stateful steps but %d states were given",
                     static_cast<long long>(expected), n);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (buffers == nullptr || sizes == nullptr) {
    core::set_error(ctx, "states or state_sizes is NULL");
    return QMX_STATUS_NULL_POINTER;
  }
  std::vector<EstimatorPtr> states;
  states.reserve(static_cast<size_t>(n));
  int64_t width = 0;
  for (const Pipeline::Step& step : p.steps) {
    if (step.state_index < 0) continue;
    const int32_t j = step.state_index;
    const std::string label = state_label(p, j);
    if (buffers[j] == nullptr) {
      core::set_errorf(ctx, "%s: state buffer is NULL", label.c_str());
      return QMX_STATUS_NULL_POINTER;
    }
    // Clears what an earlier call left, so a message found after the import belongs to this state.
    if (ctx != nullptr) ctx->clear_error();
    qmx_estimator_s* raw = nullptr;
    const qmx_status_t imported =
        qmx_estimator_import_from_buffer(ctx, static_cast<const uint8_t*>(buffers[j]), sizes[j], &raw);
    // Takes ownership before the status is looked at, so the error return also releases whatever
    // raw points to.
    EstimatorPtr est(raw);
    if (imported != QMX_STATUS_OK) return pipeline_error(ctx, imported, label);
    if (const qmx_status_t s = check_state(ctx, step, *est, label); s != QMX_STATUS_OK) return s;
    const int64_t reads = est->adapter->n_features_in();
    // Relies on state indices rising from 0 in step order: index 0 sets the pipeline's input
    // width, and each later state must read what states.back() outputs. If state 0 outputs 4
    // columns, state 1 is refused unless it reads 4.
    if (j == 0) {
      width = reads;
    } else if (const int64_t previous = states.back()->adapter->transform_cols(); previous != reads) {
      core::set_errorf(ctx, "%s: the state reads %lld columns but the previous step outputs %lld", label.c_str(),
                       static_cast<long long>(reads), static_cast<long long>(previous));
      return QMX_STATUS_SHAPE_MISMATCH;
    }
    states.push_back(std::move(est));
  }
  // The names describe the pipeline input, so they are held against the width the first state
  // reads. With no stateful step width stays 0, and a non-empty name list is refused.
  const auto names = static_cast<int64_t>(p.feature_names.size());
  if (names != 0 && names != width) {
    core::set_errorf(ctx, "%lld feature names for %lld input columns", static_cast<long long>(names),
                     static_cast<long long>(width));
    return QMX_STATUS_SHAPE_MISMATCH;
  }
  p.states = std::move(states);
  p.n_features_in = width;
  p.fitted = 1;
  return QMX_STATUS_OK;
}

}  // namespace qmx::pipeline
