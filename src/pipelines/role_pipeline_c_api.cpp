// The exported role pipeline functions: pointer checks, then the core routine under the
// boundary guard.
#include <cstring>
#include <utility>

#include "core/boundary.hpp"
#include "core/context.hpp"
#include "pipelines/role_pipeline.hpp"
#include "virazo/role_pipeline.h"

namespace {

namespace pl = qmx::pipeline;
using pl::Pipeline;

// A context-taking call: null context 2 without a message, null pipeline 2 with one, then
// `body` with exceptions turned into statuses.
template <class P, class F>
qmx_status_t with_pipeline(qmx_context_s* ctx, P* pipeline, const char* name, F&& body) noexcept {
  if (ctx == nullptr) return QMX_STATUS_NULL_POINTER;
  if (pipeline == nullptr) {
    // Set outside the guard because no pipeline code has run yet; the refusal needs only the
    // context, which was checked first.
    qmx::core::set_error(ctx, "role pipeline is NULL");
    return QMX_STATUS_NULL_POINTER;
  }
  // P keeps the constness of the caller's handle: fit, import and the name setter reach the body
  // as Pipeline&, while the apply calls get a const Pipeline& and cannot alter the fitted states
  // that threads share.
  return qmx::core::guarded(ctx, name, qmx::core::Policy::kExceptionText,
                            [&] { return std::forward<F>(body)(*pipeline); });
}

// A query of a fitted pipeline without a context: statuses only.
template <class Read>
qmx_status_t fitted_query(const Pipeline* p, uint64_t* out, Read read) noexcept {
  if (p == nullptr || out == nullptr) return QMX_STATUS_NULL_POINTER;
  // Must come before read: an unfitted pipeline holds no states, and a reader such as the one for
  // n_outputs calls states.back(), which is undefined on an empty vector. On either refusal *out
  // keeps its old value.
  if (p->fitted == 0) return QMX_STATUS_NOT_FITTED;
  *out = static_cast<uint64_t>(read(*p));
  return QMX_STATUS_OK;
}

// The checks both export calls share; the state's estimator on success.
qmx_status_t export_target(qmx_context_s* ctx, const Pipeline* p, int32_t state, const qmx_estimator_s** est) {
  if (ctx == nullptr) return QMX_STATUS_NULL_POINTER;
  if (p == nullptr) {
    qmx::core::set_error(ctx, "role pipeline is NULL");
    return QMX_STATUS_NULL_POINTER;
  }
  if (p->fitted == 0) {
    qmx::core::set_error(ctx, "role pipeline is not fitted");
    return QMX_STATUS_NOT_FITTED;
  }
  // The negative test runs before the cast, which would turn -1 into a huge index. With two
  // states, 0 and 1 pass and 2 is refused.
  if (state < 0 || static_cast<size_t>(state) >= p->states.size()) {
    qmx::core::set_errorf(ctx, "state %d is out of range (the pipeline has %lld states)", state,
                          static_cast<long long>(p->states.size()));
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  *est = p->states[static_cast<size_t>(state)].get();
  // pipeline_error puts the state's label in front of whatever message the context holds, so a
  // message left by an earlier call would otherwise be blamed on this export.
  ctx->clear_error();
  return QMX_STATUS_OK;
}

}  // namespace

extern "C" {

QMX_API qmx_status_t qmx_role_pipeline_create(qmx_context_s* ctx, int32_t n_steps, const char* const* method_ids,
                                              const qmx_params_s* const* params, qmx_role_pipeline_s** out) {
  if (ctx == nullptr || out == nullptr) return QMX_STATUS_NULL_POINTER;
  *out = nullptr;
  // A null array is refused only when there are entries to read. With n_steps of 0 or less it
  // passes, and the count is left for pipeline_create to judge.
  if (method_ids == nullptr && n_steps >= 1) {
    qmx::core::set_error(ctx, "method_ids is NULL");
    return QMX_STATUS_NULL_POINTER;
  }
  return qmx::core::guarded(ctx, "qmx_role_pipeline_create", qmx::core::Policy::kExceptionText, [&] {
    pl::PipelinePtr created;
    const qmx_status_t s = pl::pipeline_create(ctx, n_steps, method_ids, params, created);
    // Ownership moves to the caller only here. On a failed status or an exception, created still
    // owns whatever was built and frees it, and *out stays null.
    if (s == QMX_STATUS_OK) *out = created.release();
    return s;
  });
}

// Frees the fitted estimators along with the recipe; a null handle is a no-op. No other call may
// still be using the pipeline, and pointers obtained from qmx_role_pipeline_feature_name die with
// it.
QMX_API void qmx_role_pipeline_destroy(qmx_role_pipeline_s* pipeline) { delete pipeline; }

QMX_API qmx_status_t qmx_role_pipeline_set_feature_names(qmx_context_s* ctx, qmx_role_pipeline_s* pipeline,
                                                         const char* const* names, int64_t n) {
  return with_pipeline(ctx, pipeline, "qmx_role_pipeline_set_feature_names",
                       [&](Pipeline& p) { return pl::pipeline_set_feature_names(ctx, p, names, n); });
}

// Fitting drops the old states before it builds new ones, so a refit must not overlap with an
// apply, query or export on another thread. A failed refit does not bring the earlier fit back.
QMX_API qmx_status_t qmx_role_pipeline_fit(qmx_context_s* ctx, qmx_role_pipeline_s* pipeline,
                                           const qmx_fit_inputs_v1_t* inputs) {
  return with_pipeline(ctx, pipeline, "qmx_role_pipeline_fit",
                       [&](Pipeline& p) { return pl::pipeline_fit(ctx, p, inputs); });
}

// Replaces the states just as a fit does, so it needs the same exclusive use of the pipeline.
QMX_API qmx_status_t qmx_role_pipeline_import_states(qmx_context_s* ctx, qmx_role_pipeline_s* pipeline, int32_t n,
                                                     const void* const* buffers, const uint64_t* sizes) {
  return with_pipeline(ctx, pipeline, "qmx_role_pipeline_import_states",
                       [&](Pipeline& p) { return pl::pipeline_import(ctx, p, n, buffers, sizes); });
}

QMX_API qmx_status_t qmx_role_pipeline_is_fitted(const qmx_role_pipeline_s* pipeline, int32_t* out) {
  if (pipeline == nullptr || out == nullptr) return QMX_STATUS_NULL_POINTER;
  *out = pipeline->fitted;
  return QMX_STATUS_OK;
}

QMX_API qmx_status_t qmx_role_pipeline_n_steps(const qmx_role_pipeline_s* pipeline, int32_t* out) {
  if (pipeline == nullptr || out == nullptr) return QMX_STATUS_NULL_POINTER;
  *out = static_cast<int32_t>(pipeline->steps.size());
  return QMX_STATUS_OK;
}

// Counted from the recipe rather than from the states held, so the answer is the same before and
// after a fit. It relies on the last step owning a state: state indices -1, 0, 1 give 1 + 1 = 2.
QMX_API qmx_status_t qmx_role_pipeline_n_states(const qmx_role_pipeline_s* pipeline, int32_t* out) {
  if (pipeline == nullptr || out == nullptr) return QMX_STATUS_NULL_POINTER;
  *out = pipeline->n_stateful();
  return QMX_STATUS_OK;
}

// The caller sets struct_size before the call, and it is read before anything is written. The
// recipe fields are filled for any pipeline; the widths and the training-row flag stay 0 until it
// is fitted.
QMX_API qmx_status_t qmx_role_pipeline_step_info_v1(const qmx_role_pipeline_s* pipeline, int32_t index,
                                                    qmx_role_pipeline_step_info_v1_t* info) {
  if (pipeline == nullptr || info == nullptr) return QMX_STATUS_NULL_POINTER;
  constexpr uint32_t kSize = sizeof(qmx_role_pipeline_step_info_v1_t);
  // Callers compile this layout in, so a field that changes the size stops the build here instead
  // of silently shifting what they read.
  static_assert(kSize == 48);
  const uint32_t size = info->struct_size;
  if (size < kSize) {
    // Clears only the bytes the caller says it has: a struct_size of 16 clears 16 bytes, where
    // clearing all 48 would write past the caller's struct.
    std::memset(info, 0, size);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (index < 0 || static_cast<size_t>(index) >= pipeline->steps.size()) {
    // This clears struct_size too, so a caller that retries with another index must set it again
    // first.
    std::memset(info, 0, kSize);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  const Pipeline::Step& step = pipeline->steps[static_cast<size_t>(index)];
  qmx_role_pipeline_step_info_v1_t r{};
  // Echoes the caller's own size, which may exceed 48. With 64, the final copy fills the first 48
  // bytes and leaves the other 16 as they were.
  r.struct_size = size;
  r.method_index = step.method_index;
  r.method_id = pipeline->row(static_cast<size_t>(index)).method_id;
  r.role = step.role;
  r.state_index = step.state_index;
  if (pipeline->fitted != 0) {
    // A filter has no state to ask, and its index of -1 must never reach the states vector, so the
    // pipeline's input width stands for both counts.
    if (step.state_index < 0) {
      // Filters keep the columns.
      r.n_features_in = r.n_outputs = pipeline->n_features_in;
    } else {
      const qmx::estimator::Adapter& a = *pipeline->states[static_cast<size_t>(step.state_index)]->adapter;
      r.retains_training_rows = (a.capabilities() & qmx::estimator::kCapRetainsTrainingRows) != 0 ? 1 : 0;
      r.n_features_in = a.n_features_in();
      // Regressors and classifiers report the width of their predictions; every other stateful
      // role reports the width of the matrix it hands to the next step.
      const bool terminal = step.role == qmx::estimator::kRoleRegressor || step.role == qmx::estimator::kRoleClassifier;
      r.n_outputs = terminal ? a.n_outputs() : a.transform_cols();
    }
  }
  std::memcpy(info, &r, kSize);
  return QMX_STATUS_OK;
}

QMX_API qmx_status_t qmx_role_pipeline_n_features_in(const qmx_role_pipeline_s* pipeline, uint64_t* out) {
  return fitted_query(pipeline, out, [](const Pipeline& p) { return p.n_features_in; });
}

QMX_API qmx_status_t qmx_role_pipeline_n_feature_names(const qmx_role_pipeline_s* pipeline, uint64_t* out) {
  if (pipeline == nullptr || out == nullptr) return QMX_STATUS_NULL_POINTER;
  *out = pipeline->feature_names.size();
  return QMX_STATUS_OK;
}

// The string is borrowed from the pipeline: the caller must not free it, and should copy it if it
// has to outlive the pipeline or a change of its names. An index out of range leaves *out null.
QMX_API qmx_status_t qmx_role_pipeline_feature_name(const qmx_role_pipeline_s* pipeline, int64_t index,
                                                    const char** out) {
  if (pipeline == nullptr || out == nullptr) return QMX_STATUS_NULL_POINTER;
  *out = nullptr;
  if (index < 0 || static_cast<uint64_t>(index) >= pipeline->feature_names.size()) {
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  *out = pipeline->feature_names[static_cast<size_t>(index)].c_str();
  return QMX_STATUS_OK;
}

QMX_API qmx_status_t qmx_role_pipeline_check_features(qmx_context_s* ctx, const qmx_role_pipeline_s* pipeline,
                                                      int64_t n, const char* const* names) {
  return with_pipeline(ctx, pipeline, "qmx_role_pipeline_check_features",
                       [&](const Pipeline& p) { return pl::pipeline_check_features(ctx, p, n, names); });
}

// This is the column count that the output of qmx_role_pipeline_transform must have: the width
// left by the second-to-last state, or the input width when the final state is the only one.
QMX_API qmx_status_t qmx_role_pipeline_transform_cols(const qmx_role_pipeline_s* pipeline, uint64_t* out) {
  return fitted_query(pipeline, out, pl::pipeline_transform_cols);
}

QMX_API qmx_status_t qmx_role_pipeline_n_outputs(const qmx_role_pipeline_s* pipeline, uint64_t* out) {
  return fitted_query(pipeline, out, [](const Pipeline& p) { return p.states.back()->adapter->n_outputs(); });
}

// Without the clamp, a capacity of UINT64_MAX would turn into -1 in the signed parameter of the
// estimator call.
QMX_API qmx_status_t qmx_role_pipeline_classes(const qmx_role_pipeline_s* pipeline, int64_t* dst, uint64_t capacity,
                                               uint64_t* out_count) {
  if (pipeline == nullptr) return QMX_STATUS_NULL_POINTER;
  if (pipeline->fitted == 0) return QMX_STATUS_NOT_FITTED;
  // Capacities beyond int64 cannot be short of any class list.
  const auto cap = static_cast<int64_t>(std::min<uint64_t>(capacity, INT64_MAX));
  // The count is written through the signed counterpart of the caller's type, an aliasing the
  // language allows.
  return qmx_estimator_classes(pipeline->states.back().get(), dst, cap, reinterpret_cast<int64_t*>(out_count));
}

// Runs every state but the last. With a single state there is nothing to transform and X is copied
// into out as doubles. After a failure, out may already hold some rows, so its contents count only
// when the status is OK.
QMX_API qmx_status_t qmx_role_pipeline_transform(qmx_context_s* ctx, const qmx_role_pipeline_s* pipeline,
                                                 const qmx_matrix_view_t* X, const qmx_matrix_view_t* out) {
  return with_pipeline(ctx, pipeline, "qmx_role_pipeline_transform",
                       [&](const Pipeline& p) { return pl::pipeline_transform(ctx, p, X, out); });
}

// Predict, decision function and probabilities differ only in the operation passed to terminal_op.
// All three run the transformers first and need an out with one row per row of X and as many
// columns as the final estimator's n_outputs.
QMX_API qmx_status_t qmx_role_pipeline_predict(qmx_context_s* ctx, const qmx_role_pipeline_s* pipeline,
                                               const qmx_matrix_view_t* X, const qmx_matrix_view_t* out) {
  return with_pipeline(ctx, pipeline, "qmx_role_pipeline_predict",
                       [&](const Pipeline& p) { return pl::terminal_op(ctx, p, X, out, qmx_estimator_predict); });
}

QMX_API qmx_status_t qmx_role_pipeline_decision_function(qmx_context_s* ctx, const qmx_role_pipeline_s* pipeline,
                                                         const qmx_matrix_view_t* X, const qmx_matrix_view_t* out) {
  return with_pipeline(ctx, pipeline, "qmx_role_pipeline_decision_function", [&](const Pipeline& p) {
    return pl::terminal_op(ctx, p, X, out, qmx_estimator_decision_function);
  });
}

QMX_API qmx_status_t qmx_role_pipeline_predict_proba(qmx_context_s* ctx, const qmx_role_pipeline_s* pipeline,
                                                     const qmx_matrix_view_t* X, const qmx_matrix_view_t* out) {
  return with_pipeline(ctx, pipeline, "qmx_role_pipeline_predict_proba", [&](const Pipeline& p) {
    return pl::terminal_op(ctx, p, X, out, qmx_estimator_predict_proba);
  });
}

// n is the number of labels the caller has room for. Blocks are used only when it equals the row
// count of X; otherwise the whole-matrix road passes n on to the estimator. For an X without rows,
// n must be 0.
QMX_API qmx_status_t qmx_role_pipeline_predict_labels(qmx_context_s* ctx, const qmx_role_pipeline_s* pipeline,
                                                      const qmx_matrix_view_t* X, int64_t* labels, uint64_t n) {
  return with_pipeline(ctx, pipeline, "qmx_role_pipeline_predict_labels",
                       [&](const Pipeline& p) { return pl::pipeline_predict_labels(ctx, p, X, labels, n); });
}

// First half of an export: it gives the byte count for one state, and the buffer call then writes
// that state. Pass the same state and flags to both, with no fit or import in between, or the size
// may not match.
QMX_API qmx_status_t qmx_role_pipeline_export_state_size(qmx_context_s* ctx, const qmx_role_pipeline_s* pipeline,
                                                         int32_t state, uint32_t flags, uint64_t* out_size) {
  if (out_size == nullptr) return QMX_STATUS_NULL_POINTER;
  *out_size = 0;
  const qmx_estimator_s* est = nullptr;
  if (const qmx_status_t s = export_target(ctx, pipeline, state, &est); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s = qmx_estimator_export_size(ctx, est, flags, out_size); s != QMX_STATUS_OK) {
    *out_size = 0;
    // Only the message changes, gaining the state and its step; the estimator's status is returned
    // as it came.
    return pl::pipeline_error(ctx, s, pl::state_label(*pipeline, state));
  }
  return QMX_STATUS_OK;
}

QMX_API qmx_status_t qmx_role_pipeline_export_state_to_buffer(qmx_context_s* ctx,
                                                              const qmx_role_pipeline_s* pipeline, int32_t state,
                                                              uint32_t flags, void* dst, uint64_t capacity,
                                                              uint64_t* out_len) {
  // Checked even before the context, so that *out_len can be zeroed ahead of every other refusal
  // and a failed call never leaves an old length behind.
  if (out_len == nullptr) return QMX_STATUS_NULL_POINTER;
  *out_len = 0;
  const qmx_estimator_s* est = nullptr;
  if (const qmx_status_t s = export_target(ctx, pipeline, state, &est); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s =
          qmx_estimator_export_to_buffer(ctx, est, flags, static_cast<uint8_t*>(dst), capacity, out_len);
      s != QMX_STATUS_OK) {
    *out_len = 0;
    // The length was reset just above because the estimator may have written it before failing; a
    // caller who reads it then sees 0 bytes to use, whatever dst holds.
    return pl::pipeline_error(ctx, s, pl::state_label(*pipeline, state));
  }
  return QMX_STATUS_OK;
}

}  // extern "C"
