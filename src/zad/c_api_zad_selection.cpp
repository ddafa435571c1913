// The exported face of the ZAD-PLS and POP-PLS selections: the select calls, which hand
// out a result handle only after success, the destroy calls and the getters.
#include <memory>
#include <type_traits>
#include <vector>

#include "core/boundary.hpp"
#include "core/config.hpp"
#include "core/validation_plan.hpp"
#include "virazo/zad_selection.h"
#include "zad/pop_pls_selection.hpp"
#include "zad/zad_pls_selection.hpp"

// Keeps the core result together with what the C getters need beside it: matrix shapes and the
// operator kinds in the public type. List getters hand out pointers into these vectors, so the
// contents must not change after selection and the pointers end with the handle.
struct qmx_zad_global_result_s {
  qmx::core::ZadGlobalSelectionResult core;
  int64_t predictions_rows = 0;
  int64_t predictions_cols = 0;
  int64_t coefficients_rows = 0;
  int64_t coefficients_cols = 0;
  std::vector<qmx_operator_kind_t> typed_operator_kinds;
};

// The counterpart for selection per component. It holds a second converted list, because the
// chosen operator indices are 64-bit in the core but are handed out as int32_t.
struct qmx_zad_per_component_result_s {
  qmx::core::ZadPerComponentSelectionResult core;
  int64_t predictions_rows = 0;
  int64_t predictions_cols = 0;
  int64_t coefficients_rows = 0;
  int64_t coefficients_cols = 0;
  std::vector<qmx_operator_kind_t> typed_operator_kinds;
  std::vector<int32_t> typed_selected_operator_indices;
};

namespace {

using qmx::core::guarded;
using qmx::core::Policy;

// The getters lend out a pointer to public kind values, which a vector of int64_t cannot supply
// directly. The values are therefore converted once, into a vector that lives as long as the
// handle.
void populate_typed_operator_kinds(const std::vector<int64_t>& kinds, std::vector<qmx_operator_kind_t>& out) {
  out.clear();
  out.reserve(kinds.size());
  for (const int64_t k : kinds) out.push_back(static_cast<qmx_operator_kind_t>(k));
}

template <class Handle>
void fill_shapes(Handle& h, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y) {
  h.predictions_rows = X.rows;
  h.predictions_cols = Y.cols;
  h.coefficients_rows = X.cols;
  h.coefficients_cols = Y.cols;
  populate_typed_operator_kinds(h.core.operator_kinds, h.typed_operator_kinds);
}

// The select frame both calls share: pointer and limit checks, then the core selection
// into a fresh handle that reaches the caller only after success.
template <class Handle, class Select>
qmx_status_t select(const char* name, qmx_context_s* ctx, const qmx_config_s* config, const qmx_operator_bank_s* bank,
                    const qmx_matrix_view_t* X, const qmx_matrix_view_t* Y, const qmx_validation_plan_s* plan,
                    int32_t max_components, Handle** out, Select run_core) {
  // out is tested first so that it can be nulled before any other check fails; a caller who
  // supplies it never reads a stale handle after a failure. ctx comes next because the refusals
  // below it write a message there.
  if (out == nullptr) return QMX_STATUS_NULL_POINTER;
  *out = nullptr;
  if (ctx == nullptr) return QMX_STATUS_NULL_POINTER;
  if (config == nullptr || bank == nullptr || X == nullptr || Y == nullptr || plan == nullptr) {
    ctx->set_error("null pointer argument to ZAD selection");
    return QMX_STATUS_NULL_POINTER;
  }
  if (max_components < 1) {
    ctx->set_error("max_components must be >= 1");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  return guarded(ctx, name, Policy::kNamed, [&] {
    // The unique_ptr owns the handle until release, so an error status or an exception on the way
    // frees it and leaves *out null.
    auto handle = std::make_unique<Handle>();
    // Handle is deduced from the type of out, so the core result passed here has to be the type
    // that run_core fills. The two exported select calls each pair a handle type with its core
    // function.
    if (const qmx_status_t s = run_core(*ctx, *config, *bank, *X, *Y, *plan, max_components, handle->core);
        s != QMX_STATUS_OK) {
      return s;
    }
    // The core lists are flat, so their shapes are recorded from the inputs. With X of 50 x 200
    // and Y of 50 x 2, predictions are 50 x 2 and coefficients 200 x 2.
    handle->predictions_rows = X->rows;
    handle->predictions_cols = Y->cols;
    handle->coefficients_rows = X->cols;
    handle->coefficients_cols = Y->cols;
    populate_typed_operator_kinds(handle->core.operator_kinds, handle->typed_operator_kinds);
    // The branch must be resolved at compile time: the global handle has no list of chosen
    // indices, so an ordinary if would not compile for it.
    if constexpr (std::is_same_v<Handle, qmx_zad_per_component_result_s>) {
      const std::vector<int64_t>& chosen = handle->core.selected_operator_indices;
      handle->typed_selected_operator_indices.assign(chosen.begin(), chosen.end());
    }
    *out = handle.release();
    return QMX_STATUS_OK;
  });
}

// The getter frame: 2 when the handle or any out-pointer is null, else `write` fills them.
template <class Handle, class Write, class... Out>
qmx_status_t get(const Handle* h, Write write, Out*... outs) {
  // The fold tests every out-pointer before write runs, so one null among them means that none is
  // filled. Each pointer used inside the lambda must also be passed in outs, or it escapes this
  // test.
  if (h == nullptr || ((outs == nullptr) || ...)) return QMX_STATUS_NULL_POINTER;
  write();
  return QMX_STATUS_OK;
}

// A borrowed list: null when empty, the count written all the same.
template <class T, class Count>
void write_list(const std::vector<T>& v, Count rows, Count cols, const T** data, Count* out_rows, Count* out_cols) {
  *data = v.empty() ? nullptr : v.data();
  *out_rows = rows;
  // The null case comes from the one-dimensional overload below, which has no column count to
  // return. Matrix getters have had their cols pointer tested by get.
  if (out_cols != nullptr) *out_cols = cols;
}

// The one-dimensional form: the count is the vector's own length. The explicit template arguments
// select the overload above, and the null column pointer tells it to skip that output.
template <class T>
void write_list(const std::vector<T>& v, const T** data, int32_t* count) {
  write_list<T, int32_t>(v, static_cast<int32_t>(v.size()), 0, data, count, nullptr);
}

}  // namespace

// On success the caller owns the result and releases it with the zad_pls destroy call. The
// selection is complete when this returns; the getters only read from the handle.
extern "C" QMX_API qmx_status_t qmx_model_selection_zad_pls_select(
    qmx_context_s* ctx, const qmx_config_s* config, const qmx_operator_bank_s* bank, const qmx_matrix_view_t* X,
    const qmx_matrix_view_t* Y, const qmx_validation_plan_s* plan, int32_t max_components,
    qmx_zad_global_result_s** out) {
  return select("qmx_model_selection_zad_pls_select", ctx, config, bank, X, Y, plan, max_components, out,
                qmx::core::select_zad_global);
}

// Shares its checks and failure behaviour with the call above, but yields the per-component
// handle, which has its own destroy call and getters.
extern "C" QMX_API qmx_status_t qmx_model_selection_pop_pls_select(
    qmx_context_s* ctx, const qmx_config_s* config, const qmx_operator_bank_s* bank, const qmx_matrix_view_t* X,
    const qmx_matrix_view_t* Y, const qmx_validation_plan_s* plan, int32_t max_components,
    qmx_zad_per_component_result_s** out) {
  return select("qmx_model_selection_pop_pls_select", ctx, config, bank, X, Y, plan, max_components, out,
                qmx::core::select_zad_per_component);
}

// Ends the life of every list that the ZAD-PLS getters lent out from this result; data needed
// later must be copied first. A null result is accepted.
extern "C" QMX_API void qmx_model_selection_zad_pls_result_destroy(qmx_zad_global_result_s* result) { delete result; }

// The same rule holds here: pointers obtained from the POP-PLS getters become invalid, and null is
// accepted.
extern "C" QMX_API void qmx_model_selection_pop_pls_result_destroy(qmx_zad_per_component_result_s* result) {
  delete result;
}

// ZAD-PLS getters.

extern "C" QMX_API qmx_status_t qmx_model_selection_zad_pls_result_get_n_operators(const qmx_zad_global_result_s* r,
                                                                                   int32_t* n_operators) {
  // The lambda only captures r and the out-pointer by reference; both are dereferenced when get
  // runs it, after the null tests. The other getters rely on the same order.
  return get(
      r, [&] { *n_operators = r->core.n_operators; }, n_operators);
}

extern "C" QMX_API qmx_status_t qmx_model_selection_zad_pls_result_get_max_components(const qmx_zad_global_result_s* r,
                                                                                      int32_t* max_components) {
  return get(
      r, [&] { *max_components = r->core.max_components; }, max_components);
}

extern "C" QMX_API qmx_status_t qmx_model_selection_zad_pls_result_get_selected_operator_index(
    const qmx_zad_global_result_s* r, int32_t* selected_operator_index) {
  return get(
      r, [&] { *selected_operator_index = r->core.selected_operator_index; }, selected_operator_index);
}

extern "C" QMX_API qmx_status_t qmx_model_selection_zad_pls_result_get_selected_n_components(
    const qmx_zad_global_result_s* r, int32_t* selected_n_components) {
  return get(
      r, [&] { *selected_n_components = r->core.selected_n_components; }, selected_n_components);
}

extern "C" QMX_API qmx_status_t qmx_model_selection_zad_pls_result_get_best_score(const qmx_zad_global_result_s* r,
                                                                                  double* best_score) {
  // Scalars are copied out, so unlike the lists they stay usable after the result is destroyed.
  return get(
      r, [&] { *best_score = r->core.best_score; }, best_score);
}

extern "C" QMX_API qmx_status_t qmx_model_selection_zad_pls_result_get_operator_kinds(const qmx_zad_global_result_s* r,
                                                                                      const qmx_operator_kind_t** kinds,
                                                                                      int32_t* count) {
  // Lends the converted list, not the core's 64-bit one. The caller must not free it.
  return get(
      r, [&] { write_list(r->typed_operator_kinds, kinds, count); }, kinds, count);
}

extern "C" QMX_API qmx_status_t qmx_model_selection_zad_pls_result_get_operator_scores(const qmx_zad_global_result_s* r,
                                                                                       const double** scores,
                                                                                       int32_t* count) {
  // The count is the length of the score list itself and is not taken from n_operators.
  return get(
      r, [&] { write_list(r->core.operator_scores, scores, count); }, scores, count);
}

extern "C" QMX_API qmx_status_t qmx_model_selection_zad_pls_result_get_rmse_curves(const qmx_zad_global_result_s* r,
                                                                                   const double** curves, int32_t* rows,
                                                                                   int32_t* cols) {
  // One row per operator and one column per component count. The shape comes from the core's
  // counters and not from the list's length, so an empty list gives a null pointer while rows and
  // cols may still be positive; test the pointer before reading.
  return get(
      r, [&] { write_list(r->core.rmse_curves, r->core.n_operators, r->core.max_components, curves, rows, cols); },
      curves, rows, cols);
}

extern "C" QMX_API qmx_status_t qmx_model_selection_zad_pls_result_get_predictions(const qmx_zad_global_result_s* r,
                                                                                   const double** predictions,
                                                                                   int64_t* rows, int64_t* cols) {
  // Rows follow X and columns follow Y, as recorded when the selection succeeded.
  return get(
      r, [&] { write_list(r->core.predictions, r->predictions_rows, r->predictions_cols, predictions, rows, cols); },
      predictions, rows, cols);
}

extern "C" QMX_API qmx_status_t qmx_model_selection_zad_pls_result_get_coefficients(const qmx_zad_global_result_s* r,
                                                                                    const double** coefficients,
                                                                                    int64_t* rows, int64_t* cols) {
  // One row per column of X and one column per column of Y.
  return get(
      r,
      [&] { write_list(r->core.coefficients, r->coefficients_rows, r->coefficients_cols, coefficients, rows, cols); },
      coefficients, rows, cols);
}

extern "C" QMX_API qmx_status_t qmx_model_selection_zad_pls_result_get_input_coefficients(
    const qmx_zad_global_result_s* r, const double** coefficients, int64_t* rows, int64_t* cols) {
  // A separate list from the plain coefficients, reported with the same shape.
  return get(
      r,
      [&] {
        write_list(r->core.input_coefficients, r->coefficients_rows, r->coefficients_cols, coefficients, rows, cols);
      },
      coefficients, rows, cols);
}

extern "C" QMX_API qmx_status_t qmx_model_selection_zad_pls_result_get_intercept(const qmx_zad_global_result_s* r,
                                                                                 const double** intercept,
                                                                                 int64_t* rows, int64_t* cols) {
  // The row count is spelled int64_t{1} because write_list deduces one Count type from all of its
  // shape arguments; a plain 1 would deduce int and conflict with the int64_t pointers.
  return get(
      r, [&] { write_list(r->core.intercept, int64_t{1}, r->coefficients_cols, intercept, rows, cols); }, intercept,
      rows, cols);
}

// POP-PLS getters.

extern "C" QMX_API qmx_status_t
qmx_model_selection_pop_pls_result_get_n_operators(const qmx_zad_per_component_result_s* r, int32_t* n_operators) {
  return get(
      r, [&] { *n_operators = r->core.n_operators; }, n_operators);
}

extern "C" QMX_API qmx_status_t qmx_model_selection_pop_pls_result_get_max_components(
    const qmx_zad_per_component_result_s* r, int32_t* max_components) {
  return get(
      r, [&] { *max_components = r->core.max_components; }, max_components);
}

extern "C" QMX_API qmx_status_t qmx_model_selection_pop_pls_result_get_selected_n_components(
    const qmx_zad_per_component_result_s* r, int32_t* selected_n_components) {
  return get(
      r, [&] { *selected_n_components = r->core.selected_n_components; }, selected_n_components);
}

extern "C" QMX_API qmx_status_t
qmx_model_selection_pop_pls_result_get_best_score(const qmx_zad_per_component_result_s* r, double* best_score) {
  return get(
      r, [&] { *best_score = r->core.best_score; }, best_score);
}

extern "C" QMX_API qmx_status_t qmx_model_selection_pop_pls_result_get_operator_kinds(
    const qmx_zad_per_component_result_s* r, const qmx_operator_kind_t** kinds, int32_t* count) {
  // As in the ZAD-PLS getter, this is the converted list held by the handle, and it stays valid
  // until the result is destroyed.
  return get(
      r, [&] { write_list(r->typed_operator_kinds, kinds, count); }, kinds, count);
}

extern "C" QMX_API qmx_status_t qmx_model_selection_pop_pls_result_get_selected_operator_indices(
    const qmx_zad_per_component_result_s* r, const int32_t** indices, int32_t* count) {
  // There is a list of indices here where the global result has a single one. It is the int32_t
  // copy made during selection, since the core's 64-bit elements cannot be read through this
  // pointer type.
  return get(
      r, [&] { write_list(r->typed_selected_operator_indices, indices, count); }, indices, count);
}

extern "C" QMX_API qmx_status_t qmx_model_selection_pop_pls_result_get_component_scores(
    const qmx_zad_per_component_result_s* r, const double** scores, int32_t* rows, int32_t* cols) {
  // Components are the rows and operators the columns, the reverse of the ZAD-PLS RMSE curves: 10
  // components and 3 operators are reported as 10 x 3.
  return get(
      r, [&] { write_list(r->core.component_scores, r->core.max_components, r->core.n_operators, scores, rows, cols); },
      scores, rows, cols);
}

extern "C" QMX_API qmx_status_t qmx_model_selection_pop_pls_result_get_prefix_scores(
    const qmx_zad_per_component_result_s* r, const double** scores, int32_t* count) {
  // The length comes from the list itself, so callers should loop to count and not assume
  // max_components.
  return get(
      r, [&] { write_list(r->core.prefix_scores, scores, count); }, scores, count);
}

extern "C" QMX_API qmx_status_t qmx_model_selection_pop_pls_result_get_predictions(
    const qmx_zad_per_component_result_s* r, const double** predictions, int64_t* rows, int64_t* cols) {
  return get(
      r, [&] { write_list(r->core.predictions, r->predictions_rows, r->predictions_cols, predictions, rows, cols); },
      predictions, rows, cols);
}

extern "C" QMX_API qmx_status_t qmx_model_selection_pop_pls_result_get_coefficients(
    const qmx_zad_per_component_result_s* r, const double** coefficients, int64_t* rows, int64_t* cols) {
  // The shape is that of the ZAD-PLS coefficients, features by targets, and does not depend on how
  // many components were selected.
  return get(
      r,
      [&] { write_list(r->core.coefficients, r->coefficients_rows, r->coefficients_cols, coefficients, rows, cols); },
      coefficients, rows, cols);
}

extern "C" QMX_API qmx_status_t qmx_model_selection_pop_pls_result_get_input_coefficients(
    const qmx_zad_per_component_result_s* r, const double** coefficients, int64_t* rows, int64_t* cols) {
  // Lent from its own vector in the core result, so both coefficient sets can be held at the same
  // time.
  return get(
      r,
      [&] {
        write_list(r->core.input_coefficients, r->coefficients_rows, r->coefficients_cols, coefficients, rows, cols);
      },
      coefficients, rows, cols);
}

extern "C" QMX_API qmx_status_t qmx_model_selection_pop_pls_result_get_intercept(
    const qmx_zad_per_component_result_s* r, const double** intercept, int64_t* rows, int64_t* cols) {
  // A single row with one entry per column of Y; the typed 1 is needed for the same deduction as
  // in the ZAD-PLS getter.
  return get(
      r, [&] { write_list(r->core.intercept, int64_t{1}, r->coefficients_cols, intercept, rows, cols); }, intercept,
      rows, cols);
}
