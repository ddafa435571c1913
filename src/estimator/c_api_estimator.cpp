// The estimator and procedure C interface. Functions with a context run their work through
// with_context (operations.hpp): a null context becomes a scratch one there and nowhere
// below, every escaping exception a status with the exception's own text, and every failure
// that left no message one naming the function and the method. The queries without a
// context leave no message. Every operation runs through the guards of operations.hpp, and
// a fit keeps its state only when that state passes its own import (container.hpp).
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "core/boundary.hpp"
#include "estimator/adapter.hpp"
#include "estimator/container.hpp"
#include "estimator/estimator.hpp"
#include "estimator/fit_inputs.hpp"
#include "estimator/list_out.hpp"
#include "estimator/operations.hpp"
#include "estimator/registry.hpp"
#include "virazo/estimator.h"

namespace {

using qmx::core::guarded;
using qmx::estimator::FitInputs;
using qmx::estimator::MethodSpec;
using qmx::estimator::method_of;
using qmx::estimator::Operation;
using qmx::estimator::Params;
using qmx::estimator::with_context;

// Steps shared by create and procedure_run: a caller's set must belong to the row ...
qmx_status_t check_params_row(qmx_context_s* ctx, const MethodSpec& row, const qmx_params_s* params) noexcept {
  // Identity is the address of the table row, not the method name. Both callers pass a row taken
  // from the registry, so a set built for one method fails here for another even if their
  // parameters look alike. A null set passes: the caller then builds one from the row.
  if (params != nullptr && params->spec != &row) {
    qmx::estimator::set_error(ctx, "params were created for another method");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  return QMX_STATUS_OK;
}

// ... and the set used must leave no required parameter unset.
qmx_status_t check_required(qmx_context_s* ctx, const Params& params) noexcept {
  // missing_required answers a parameter name or null, and the name goes into the message, so the
  // caller learns which one to set.
  if (const char* missing = params.missing_required(); missing != nullptr) {
    qmx::estimator::set_error_named(ctx, "missing required parameter", missing);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  return QMX_STATUS_OK;
}

// classes and selected_indices: the guards, then the count-then-copy protocol.
qmx_status_t list_query(const qmx_estimator_s* est, Operation op, int64_t* dst, int64_t capacity,
                        int64_t* out_count) {
  // The null context is passed because these queries have none to leave a message in. This check
  // has to come before the lines below, which dereference est and ask its adapter.
  if (const qmx_status_t s = qmx::estimator::check_fitted(nullptr, est); s != QMX_STATUS_OK) return s;
  if (!qmx::estimator::role_allows(*est, op)) return QMX_STATUS_UNSUPPORTED;
  // Any operation other than kClasses reads selected_indices, so a third list needs its own branch
  // here.
  const std::vector<int64_t>* list =
      op == Operation::kClasses ? est->adapter->classes() : est->adapter->selected_indices();
  // Null is the adapter's default answer and means the method has no such list. An empty list is a
  // different case: it goes on to copy_out with a size of 0.
  if (list == nullptr) return QMX_STATUS_UNSUPPORTED;
  // The list belongs to the adapter, which the next successful fit replaces, so the values are
  // copied into the caller's array instead of handing out the pointer. dst, capacity and out_count
  // are passed on as they came.
  return qmx::estimator::copy_out(list->data(), static_cast<int64_t>(list->size()), dst, capacity, out_count);
}

// n_features_in, n_outputs and transform_cols: both pointers, the fitted flag, then `read`.
template <class Read>
qmx_status_t fitted_query(const char* name, const qmx_estimator_s* est, int64_t* out, Read read) noexcept {
  // Unlike fit_result and contains_training_rows, the refusals here leave *out as it was, so the
  // caller must look at the status before the value.
  if (est == nullptr || out == nullptr) return QMX_STATUS_NULL_POINTER;
  // An estimator holds an adapter from its creation on, so a non-null adapter does not show that a
  // fit took place; the flag does.
  if (est->fitted == 0) return QMX_STATUS_NOT_FITTED;
  // This function is noexcept, so an exception leaving it would end the process. That is why the
  // virtual call in `read` runs inside guarded.
  return guarded(name, [&] { return read(*est, out); });
}

}  // namespace

// Builds an unfitted estimator from a method id and an optional parameter set. The id, kind and
// row checks come first because with_context needs the row's method name; only the work that
// allocates runs inside it.
extern "C" QMX_API qmx_status_t qmx_estimator_create(qmx_context_s* ctx, const char* method_id,
                                                     const qmx_params_s* params, qmx_estimator_s** out) {
  // Cleared before the refusal too: a caller that destroys what it got back after a failure
  // must not free garbage.
  if (out != nullptr) *out = nullptr;
  if (out == nullptr || method_id == nullptr) {
    qmx::estimator::set_error(ctx, "null pointer in qmx_estimator_create");
    return QMX_STATUS_NULL_POINTER;
  }
  const int32_t index = qmx::estimator::method_index(method_id);
  // The index is used on kMethods just below, so a negative answer has to stop here.
  if (index < 0) {
    qmx::estimator::set_error_named(ctx, "unknown method", method_id);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  const MethodSpec& row = qmx::estimator::kMethods[index];
  // The registry holds estimators and procedures in one table. This function refuses procedure
  // rows and qmx_procedure_run refuses the others, so `make` is called only on an estimator row
  // and `run` only on a procedure row.
  if (row.kind == qmx::estimator::kKindProcedure) {
    qmx::estimator::set_error_named(ctx, "method is a procedure, not an estimator", method_id);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (const qmx_status_t s = check_params_row(ctx, row, params); s != QMX_STATUS_OK) return s;
  // The lambda's ctx hides the caller's, so the body uses the context with_context supplies.
  // Capturing the outer one instead would bring back a possibly null pointer.
  return with_context(ctx, "qmx_estimator_create", row.method_id, [&](qmx_context_s* ctx) {
    // The estimator takes a set of its own because it outlives this call and every later fit reads
    // it. The set built from the row is checked like a caller's, so null params are refused when
    // the row has a required parameter without a value.
    Params copy = params != nullptr ? Params(*params) : Params(row);
    if (const qmx_status_t s = check_required(ctx, copy); s != QMX_STATUS_OK) return s;
    *out = new qmx_estimator_s(index, std::move(copy), row.make(row));
    return QMX_STATUS_OK;
  });
}

// Deleting null does nothing, so the null left by a failed create or import can be passed here.
// The adapter goes too, and with it whatever qmx_estimator_fit_result lent out.
extern "C" QMX_API void qmx_estimator_destroy(qmx_estimator_s* est) { delete est; }

// Fits a new adapter beside the current one and swaps it in only after both the fit and the import
// check succeed. If a second fit fails, `fitted` stays 1 and predictions still come from the first
// model; if the very first fails, it stays 0.
extern "C" QMX_API qmx_status_t qmx_estimator_fit(qmx_context_s* ctx, qmx_estimator_s* est,
                                                  const qmx_fit_inputs_v1_t* inputs) {
  // Tested before with_context because est->row() is needed to name the method.
  if (est == nullptr) {
    qmx::estimator::set_error(ctx, "estimator is NULL");
    return QMX_STATUS_NULL_POINTER;
  }
  return with_context(ctx, "qmx_estimator_fit", est->row().method_id, [&](qmx_context_s* ctx) {
    const MethodSpec& row = est->row();
    FitInputs normalized;
    // The normalized inputs borrow the caller's arrays, so nothing may keep them beyond this call.
    if (const qmx_status_t s = qmx::estimator::normalize_inputs(ctx, row, inputs, normalized); s != QMX_STATUS_OK) {
      return s;
    }
    // A fresh adapter, so that a failed fit leaves the previous one in use, and kept only
    // when its state passes the import's own tests.
    std::unique_ptr<qmx::estimator::Adapter> fresh = row.make(row);
    if (const qmx_status_t s = fresh->fit(ctx, est->params, normalized); s != QMX_STATUS_OK) return s;
    // The parameters go along because an import restores them together with the state. A state
    // that the import would refuse thus fails the fit, while est is still unchanged.
    if (const qmx_status_t s = qmx::estimator::check_reimport(ctx, est->method_index, est->params, *fresh);
        s != QMX_STATUS_OK) {
      return s;
    }
    // The swap ends the previous adapter, so a result pointer borrowed from
    // qmx_estimator_fit_result before this fit is no longer valid.
    est->adapter = std::move(fresh);
    est->fitted = 1;
    // The copy kept for in-place calls was sized by the previous model's inputs.
    const std::lock_guard<std::mutex> lock(est->in_place_lock);
    // Swapping with an empty temporary gives the memory back, where clear() would keep the
    // capacity. The temporary dies at the end of the statement, still under the lock.
    std::vector<double>().swap(est->in_place_input);
    return QMX_STATUS_OK;
  });
}

extern "C" QMX_API qmx_status_t qmx_estimator_is_fitted(const qmx_estimator_s* est, int32_t* out) {
  if (est == nullptr || out == nullptr) return QMX_STATUS_NULL_POINTER;
  *out = est->fitted != 0 ? 1 : 0;
  return QMX_STATUS_OK;
}

extern "C" QMX_API qmx_status_t qmx_estimator_info(const qmx_estimator_s* est, int32_t* out_method_index,
                                                   uint64_t* out_capabilities) {
  if (est == nullptr || out_method_index == nullptr || out_capabilities == nullptr) return QMX_STATUS_NULL_POINTER;
  // Before a fit the capabilities read 0 although an adapter exists, since its answer may depend
  // on the fitted state. Calling a virtual method is also why this query is guarded and is_fitted
  // is not.
  return guarded("qmx_estimator_info", [&] {
    *out_method_index = est->method_index;
    *out_capabilities = est->fitted != 0 ? est->adapter->capabilities() : 0;
    return QMX_STATUS_OK;
  });
}

extern "C" QMX_API qmx_status_t qmx_estimator_n_features_in(const qmx_estimator_s* est, int64_t* out) {
  return fitted_query("qmx_estimator_n_features_in", est, out, [](const qmx_estimator_s& e, int64_t* value) {
    *value = e.adapter->n_features_in();
    return QMX_STATUS_OK;
  });
}

extern "C" QMX_API qmx_status_t qmx_estimator_n_outputs(const qmx_estimator_s* est, int64_t* out) {
  return fitted_query("qmx_estimator_n_outputs", est, out, [](const qmx_estimator_s& e, int64_t* value) {
    *value = e.adapter->n_outputs();
    return QMX_STATUS_OK;
  });
}

extern "C" QMX_API qmx_status_t qmx_estimator_transform_cols(const qmx_estimator_s* est, int64_t* out) {
  return fitted_query("qmx_estimator_transform_cols", est, out, [](const qmx_estimator_s& e, int64_t* value) {
    // The other two width queries have no such test. Here the adapter's default answer is 0, which
    // without the refusal would look like a real width.
    if (!qmx::estimator::role_allows(e, Operation::kTransformCols)) return QMX_STATUS_UNSUPPORTED;
    *value = e.adapter->transform_cols();
    return QMX_STATUS_OK;
  });
}

extern "C" QMX_API qmx_status_t qmx_estimator_transform(qmx_context_s* ctx, const qmx_estimator_s* est,
                                                        const qmx_matrix_view_t* X, const qmx_matrix_view_t* out) {
  return with_context(ctx, "qmx_estimator_transform", method_of(est), [&](qmx_context_s* ctx) {
    // The four matrix operations differ only in the Operation they pass. est, X and out are handed
    // over untested, so their checks belong in run_matrix_operation.
    return qmx::estimator::run_matrix_operation(ctx, est, Operation::kTransform, X, out);
  });
}

extern "C" QMX_API qmx_status_t qmx_estimator_predict(qmx_context_s* ctx, const qmx_estimator_s* est,
                                                      const qmx_matrix_view_t* X, const qmx_matrix_view_t* out) {
  return with_context(ctx, "qmx_estimator_predict", method_of(est), [&](qmx_context_s* ctx) {
    return qmx::estimator::run_matrix_operation(ctx, est, Operation::kPredict, X, out);
  });
}

extern "C" QMX_API qmx_status_t qmx_estimator_decision_function(qmx_context_s* ctx, const qmx_estimator_s* est,
                                                                const qmx_matrix_view_t* X,
                                                                const qmx_matrix_view_t* out) {
  return with_context(ctx, "qmx_estimator_decision_function", method_of(est), [&](qmx_context_s* ctx) {
    return qmx::estimator::run_matrix_operation(ctx, est, Operation::kDecisionFunction, X, out);
  });
}

extern "C" QMX_API qmx_status_t qmx_estimator_predict_proba(qmx_context_s* ctx, const qmx_estimator_s* est,
                                                            const qmx_matrix_view_t* X, const qmx_matrix_view_t* out) {
  return with_context(ctx, "qmx_estimator_predict_proba", method_of(est), [&](qmx_context_s* ctx) {
    return qmx::estimator::run_matrix_operation(ctx, est, Operation::kPredictProba, X, out);
  });
}

extern "C" QMX_API qmx_status_t qmx_estimator_predict_labels(qmx_context_s* ctx, const qmx_estimator_s* est,
                                                             const qmx_matrix_view_t* X, int64_t* labels,
                                                             int64_t n_labels) {
  return with_context(ctx, "qmx_estimator_predict_labels", method_of(est), [&](qmx_context_s* ctx) {
    // n_labels is the caller's array length, passed along because the adapter writes one label per
    // row of X and gets no length itself.
    return qmx::estimator::run_predict_labels(ctx, est, X, labels, n_labels);
  });
}

extern "C" QMX_API qmx_status_t qmx_estimator_apply_mask(qmx_context_s* ctx, const qmx_estimator_s* est,
                                                         const qmx_matrix_view_t* X, const qmx_matrix_view_t* y,
                                                         uint8_t* mask, int64_t n_mask) {
  return with_context(ctx, "qmx_estimator_apply_mask", method_of(est), [&](qmx_context_s* ctx) {
    // `y` may be null. In the mask a nonzero flag keeps its row.
    return qmx::estimator::run_apply_mask(ctx, est, X, y, mask, n_mask);
  });
}

extern "C" QMX_API qmx_status_t qmx_estimator_classes(const qmx_estimator_s* est, int64_t* dst, int64_t capacity,
                                                      int64_t* out_count) {
  return guarded("qmx_estimator_classes",
                 [&] { return list_query(est, Operation::kClasses, dst, capacity, out_count); });
}

extern "C" QMX_API qmx_status_t qmx_estimator_selected_indices(const qmx_estimator_s* est, int64_t* dst,
                                                               int64_t capacity, int64_t* out_count) {
  return guarded("qmx_estimator_selected_indices",
                 [&] { return list_query(est, Operation::kSelectedIndices, dst, capacity, out_count); });
}

extern "C" QMX_API qmx_status_t qmx_estimator_fit_result(const qmx_estimator_s* est,
                                                         const qmx_method_result_s** out) {
  // Cleared whenever there is an out-pointer, as after every other failure.
  if (out != nullptr) *out = nullptr;
  if (est == nullptr || out == nullptr) return QMX_STATUS_NULL_POINTER;
  if (est->fitted == 0) return QMX_STATUS_NOT_FITTED;
  return guarded("qmx_estimator_fit_result", [&] {
    const qmx_method_result_s* result = est->adapter->fit_result();
    // An adapter that keeps the default returns null here, which is reported as unsupported rather
    // than as success with a null result. A non-null result stays the adapter's: the caller must
    // not free it.
    if (result == nullptr) return QMX_STATUS_UNSUPPORTED;
    *out = result;
    return QMX_STATUS_OK;
  });
}

extern "C" QMX_API qmx_status_t qmx_estimator_contains_training_rows(const qmx_estimator_s* est, int32_t* out) {
  // A failure therefore also reads 0: an unfitted estimator gives 0 with the not-fitted status,
  // which says nothing about training rows.
  if (out != nullptr) *out = 0;
  if (est == nullptr || out == nullptr) return QMX_STATUS_NULL_POINTER;
  if (est->fitted == 0) return QMX_STATUS_NOT_FITTED;
  // This is the same capability bit the exports test, so an answer of 1 means they need
  // QMX_EXPORT_ALLOW_TRAINING_ROWS.
  return guarded("qmx_estimator_contains_training_rows", [&] {
    *out = (est->adapter->capabilities() & qmx::estimator::kCapRetainsTrainingRows) != 0 ? 1 : 0;
    return QMX_STATUS_OK;
  });
}

extern "C" QMX_API qmx_status_t qmx_estimator_get_params(qmx_context_s* ctx, const qmx_estimator_s* est,
                                                         qmx_params_s** out) {
  // Cleared whenever there is an out-pointer: the caller frees what it gets back.
  if (out != nullptr) *out = nullptr;
  if (est == nullptr || out == nullptr) return QMX_STATUS_NULL_POINTER;
  // There is no fitted check, since the parameters exist from creation on. The caller gets a new
  // object, separate from the set the estimator fits with.
  return with_context(ctx, "qmx_estimator_get_params", method_of(est), [&](qmx_context_s*) {
    *out = new Params(est->params);
    return QMX_STATUS_OK;
  });
}

// Runs a procedure in one call: nothing is kept between calls, so there is no adapter, no fitted
// flag and no import check. *out is null from the first check on until `run` sets it.
extern "C" QMX_API qmx_status_t qmx_procedure_run(qmx_context_s* ctx, int32_t method_index, const qmx_params_s* params,
                                                  const qmx_fit_inputs_v1_t* inputs, qmx_method_result_s** out) {
  if (out == nullptr) {
    qmx::estimator::set_error(ctx, "null pointer in qmx_procedure_run");
    return QMX_STATUS_NULL_POINTER;
  }
  *out = nullptr;
  const MethodSpec* row = qmx::estimator::method_at(method_index);
  if (row == nullptr) {
    qmx::estimator::set_error(ctx, "unknown method index");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (row->kind != qmx::estimator::kKindProcedure) {
    qmx::estimator::set_error_named(ctx, "method is an estimator, not a procedure", row->method_id);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (const qmx_status_t s = check_params_row(ctx, *row, params); s != QMX_STATUS_OK) return s;
  return with_context(ctx, "qmx_procedure_run", row->method_id, [&](qmx_context_s* ctx) {
    // Declared outside the `if` so that a set built from the row lives until `run` returns; `used`
    // only refers to it. A caller's set is used in place, without the copy that create makes,
    // because it is needed for this call only.
    std::unique_ptr<Params> defaults;
    if (params == nullptr) defaults = std::make_unique<Params>(*row);
    const Params& used = params != nullptr ? *params : *defaults;
    if (const qmx_status_t s = check_required(ctx, used); s != QMX_STATUS_OK) return s;
    FitInputs normalized;
    if (const qmx_status_t s = qmx::estimator::normalize_inputs(ctx, *row, inputs, normalized); s != QMX_STATUS_OK) {
      return s;
    }
    // The row's own routine receives `out` and its status is returned unchanged.
    return row->run(ctx, used, normalized, out);
  });
}
