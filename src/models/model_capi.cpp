// The model C interface: pointer checks, the core call, and exception conversion.
#include <new>
#include <utility>

#include "core/alloc.hpp"
#include "core/boundary.hpp"
#include "core/output_guard.hpp"
#include "core/view.hpp"
#include "models/fits.hpp"
#include "models/model_buffer.hpp"
#include "models/predict.hpp"
#include "virazo/model.h"

using qmx::core::ArrayHolder;
using qmx::core::Context;
using qmx::core::guarded;
using qmx::core::ModelHolder;
using qmx::core::Policy;

namespace {

// `ctx` may itself be the null pointer being reported, as when alloc_checks or qmx_model_fit finds
// it missing, so it is passed on without being dereferenced here.
qmx_status_t null_pointer(Context* ctx, const char* name) {
  qmx::core::set_errorf(ctx, "null pointer in %s", name);
  return QMX_STATUS_NULL_POINTER;
}

using CoreMap = qmx_status_t (*)(Context*, const qmx::core::Model&, const qmx_matrix_view_t&, const qmx_matrix_view_t&);

// The core call, then the finite-output guard: a 0 from the core means it read every value
// of X as finite, so only the output is scanned. On 7 `out` holds every value computed.
qmx_status_t map_guarded(const char* name, CoreMap core, Context* ctx, const qmx_model_s& model,
                         const qmx_matrix_view_t& X, const qmx_matrix_view_t& out) {
  // A failing core status goes back at once and unscanned: the output may be only partly written
  // then, and the core's own status is the one the caller should see.
  if (const qmx_status_t s = core(ctx, model, X, out); s != QMX_STATUS_OK) return s;
  const qmx::core::Cell at = qmx::core::first_non_finite(out);
  return at.found() ? qmx::core::refuse_non_finite_output(ctx, name, at) : QMX_STATUS_OK;
}

// Shared body of the two calls that write into a caller's view. `core` alone decides between
// prediction and transformation, and `name` labels the errors.
qmx_status_t map_into(const char* name, CoreMap core, Context* ctx, const qmx_model_s* model,
                      const qmx_matrix_view_t* X, const qmx_matrix_view_t* out) {
  // Without a context there is nowhere to store a message, so only the status reports this case;
  // the other pointers are tested afterwards and get one.
  if (ctx == nullptr) return QMX_STATUS_NULL_POINTER;
  if (model == nullptr || X == nullptr || out == nullptr) return null_pointer(ctx, name);
  return guarded(ctx, name, Policy::kNamed, [&] { return map_guarded(name, core, ctx, *model, *X, *out); });
}

// The _alloc forms: a zeroed rows x cols array, the core call into it, and the array to
// the caller only on success.
qmx_status_t map_alloc(const char* name, const char* shape_message, CoreMap core, int64_t cols, Context* ctx,
                       const qmx_model_s* model, const qmx_matrix_view_t* X, qmx_array_s** out_array) {
  // `X` and `model` are dereferenced without a test, so alloc_checks must have passed first. The
  // allocations sit inside guarded because they can throw, and an exception must not cross the C
  // boundary.
  return guarded(ctx, name, Policy::kNamed, [&] {
    const int64_t rows = X->rows;
    int64_t count = 0;
    // The signs are tested before the product, since two negative extents would multiply to a
    // plausible count: -2 x -3 gives 6. Zero rows or columns pass and give an empty array.
    if (rows < 0 || cols < 0 || !qmx::core::checked_mul(rows, cols, &count)) {
      qmx::core::set_error(ctx, shape_message);
      return QMX_STATUS_INVALID_ARGUMENT;
    }
    ArrayHolder array = std::make_unique<qmx::core::Array>();
    array->dtype = QMX_DTYPE_F64;
    array->rows = rows;
    array->cols = cols;
    array->data.assign(static_cast<size_t>(count), 0.0);
    // The view borrows the array's storage, so `data` must not be resized until the core call has
    // returned.
    const qmx_matrix_view_t view = qmx::core::rowmajor_f64_view(array->data.data(), rows, cols);
    // On failure the holder frees the array as it goes out of scope, and `*out_array` keeps the
    // null that alloc_checks stored.
    if (const qmx_status_t s = map_guarded(name, core, ctx, *model, *X, view); s != QMX_STATUS_OK) return s;
    *out_array = array.release();
    return QMX_STATUS_OK;
  });
}

qmx_status_t alloc_checks(const char* name, Context* ctx, const qmx_model_s* model, const qmx_matrix_view_t* X,
                          qmx_array_s** out_array) {
  // Cleared before any other test, so a caller that passed a valid `out_array` finds null there
  // after every failure, including a null model or context.
  if (out_array != nullptr) *out_array = nullptr;
  if (out_array == nullptr || model == nullptr || ctx == nullptr || X == nullptr) return null_pointer(ctx, name);
  return QMX_STATUS_OK;
}

// Common body of the count getters. They take no context, so a null argument yields a status
// without a message and leaves `*out` unwritten.
template <class F>
qmx_status_t get_count(const qmx_model_s* model, int32_t* out, F field) {
  if (model == nullptr || out == nullptr) return QMX_STATUS_NULL_POINTER;
  *out = field(*model);
  return QMX_STATUS_OK;
}

}  // namespace

extern "C" QMX_API qmx_status_t qmx_model_fit(qmx_context_s* ctx, const qmx_config_s* config,
                                              const qmx_matrix_view_t* X, const qmx_matrix_view_t* Y,
                                              qmx_model_s** out_model) {
  constexpr const char* kName = "qmx_model_fit";
  if (out_model != nullptr) *out_model = nullptr;
  if (out_model == nullptr || ctx == nullptr || config == nullptr || X == nullptr || Y == nullptr) {
    return null_pointer(ctx, kName);
  }
  // The holder owns the model until both the fit and the import check have passed. An early return
  // or an exception therefore destroys it, and `*out_model` stays null.
  return guarded(ctx, kName, Policy::kNamed, [&] {
    ModelHolder model;
    if (const qmx_status_t s = qmx::core::fit_model(ctx, *config, *X, *Y, model); s != QMX_STATUS_OK) return s;
    // A model that its own buffer import would refuse is never handed out.
    if (const qmx_status_t s = qmx::core::refuse_unloadable_fit(ctx, *model); s != QMX_STATUS_OK) return s;
    *out_model = model.release();
    return QMX_STATUS_OK;
  });
}

extern "C" QMX_API qmx_status_t qmx_model_predict(qmx_context_s* ctx, const qmx_model_s* model,
                                                  const qmx_matrix_view_t* X, const qmx_matrix_view_t* out) {
  return map_into("qmx_model_predict", qmx::core::predict_into, ctx, model, X, out);
}

extern "C" QMX_API qmx_status_t qmx_model_transform(qmx_context_s* ctx, const qmx_model_s* model,
                                                    const qmx_matrix_view_t* X, const qmx_matrix_view_t* out) {
  return map_into("qmx_model_transform", qmx::core::transform_into, ctx, model, X, out);
}

extern "C" QMX_API qmx_status_t qmx_model_predict_alloc(qmx_context_s* ctx, const qmx_model_s* model,
                                                        const qmx_matrix_view_t* X, qmx_array_s** out_array) {
  constexpr const char* kName = "qmx_model_predict_alloc";
  if (const qmx_status_t s = alloc_checks(kName, ctx, model, X, out_array); s != QMX_STATUS_OK) return s;
  // `model->n_targets` is read while the arguments are evaluated, outside guarded, which is why
  // the null checks must come first. With 5 rows in X and 2 targets the result is 5 x 2, or 10
  // doubles.
  return map_alloc(kName, "predict output shape is invalid or too large", qmx::core::predict_into, model->n_targets,
                   ctx, model, X, out_array);
}

extern "C" QMX_API qmx_status_t qmx_model_transform_alloc(qmx_context_s* ctx, const qmx_model_s* model,
                                                          const qmx_matrix_view_t* X, qmx_array_s** out_array) {
  constexpr const char* kName = "qmx_model_transform_alloc";
  if (const qmx_status_t s = alloc_checks(kName, ctx, model, X, out_array); s != QMX_STATUS_OK) return s;
  // The width is the component count here: 5 rows and 3 components give a 5 x 3 array.
  return map_alloc(kName, "transform output shape is invalid or too large", qmx::core::transform_into,
                   model->n_components, ctx, model, X, out_array);
}

extern "C" QMX_API qmx_status_t qmx_model_get_array(qmx_context_s* ctx, const qmx_model_s* model, qmx_model_array_t tag,
                                                    qmx_array_s** out_array) {
  constexpr const char* kName = "qmx_model_get_array";
  if (out_array == nullptr) return null_pointer(ctx, kName);
  *out_array = nullptr;
  // The model is tested before the context, so null_pointer can receive a null `ctx` from here; a
  // null context with a valid model returns the bare status below.
  if (model == nullptr) return null_pointer(ctx, kName);
  if (ctx == nullptr) return QMX_STATUS_NULL_POINTER;
  return guarded(ctx, kName, Policy::kNamed, [&] {
    ArrayHolder array;
    // The tag is forwarded as a plain integer with no range check at this level. The array is
    // built in a local holder, so `*out_array` changes only on success.
    if (const qmx_status_t s = qmx::core::model_array(ctx, *model, static_cast<int32_t>(tag), array);
        s != QMX_STATUS_OK) {
      return s;
    }
    *out_array = array.release();
    return QMX_STATUS_OK;
  });
}

extern "C" QMX_API qmx_status_t qmx_model_get_n_components(const qmx_model_s* model, int32_t* out) {
  return get_count(model, out, [](const qmx_model_s& m) { return m.n_components; });
}

extern "C" QMX_API qmx_status_t qmx_model_get_n_features(const qmx_model_s* model, int32_t* out) {
  return get_count(model, out, [](const qmx_model_s& m) { return m.n_features; });
}

extern "C" QMX_API qmx_status_t qmx_model_get_n_targets(const qmx_model_s* model, int32_t* out) {
  return get_count(model, out, [](const qmx_model_s& m) { return m.n_targets; });
}

// Deleting null does nothing, so a handle left null by a failed fit may be passed. A non-null
// handle must be destroyed once and not used afterwards.
extern "C" QMX_API void qmx_model_destroy(qmx_model_s* model) { delete model; }
