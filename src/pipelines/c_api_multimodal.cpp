// The exported multimodal pipeline and classifier calls.
#include <algorithm>
#include <cstring>

#include "core/boundary.hpp"
#include "core/view.hpp"
#include "pipelines/multimodal.hpp"

namespace {

using namespace qmx::multimodal;
using qmx::core::guarded;
using qmx::core::Policy;

// Calls with a context: null context -> 2, else the error text starts empty and the body
// runs under the estimator-style exception policy.
template <class F>
qmx_status_t with_context(Context* ctx, const char* name, F&& body) noexcept {
  // Without a context there is nowhere to put an error text, so the status is the only report. The
  // body never runs and can rely on a non-null `ctx`.
  if (ctx == nullptr) return QMX_STATUS_NULL_POINTER;
  ctx->clear_error();
  // This function is noexcept, so an exception that got past guarded would end the process instead
  // of reaching the C caller.
  return guarded(ctx, name, Policy::kExceptionText, std::forward<F>(body));
}

// A caller's float64 rows x cols output whose largest byte offset stays within int64 (so its
// largest element offset within 2^60 - 1).
qmx_status_t output(Context* ctx, const qmx_matrix_view_t* view, int64_t rows, int64_t cols) {
  // A null view gives only a status; the shape and stride failures below also go through fail with
  // a message.
  if (view == nullptr) return QMX_STATUS_NULL_POINTER;
  // The shape must match exactly. A larger buffer is refused, and a view for an empty batch must
  // still say 0 rows and the right column count.
  if (view->dtype != QMX_DTYPE_F64 || view->rows != rows || view->cols != cols ||
      qmx::core::validate_view_layout(*view) != QMX_STATUS_OK) {
    return fail(ctx, 3, "multimodal output must have the requested float64 shape/strides");
  }
  if (!qmx::core::view_reach_fits(*view)) return fail(ctx, 5, "multimodal output byte strides overflow");
  return QMX_STATUS_OK;
}

// Describes `fused` as a row-major matrix without copying it. Strides count elements: in a 2 x 3
// matrix, element (1, 2) sits at 1 * 3 + 2 = 5. The view is valid only while the vector lives and
// isn't resized.
qmx_matrix_view_t fused_view(std::vector<double>& fused, int64_t rows, int64_t cols) {
  return qmx_matrix_view_t{fused.data(), rows, cols, cols, 1, QMX_DTYPE_F64, 0};
}

// Writes the packed rows through the caller's strides. It checks nothing itself, so `out` must
// have passed output() for the same rows and cols.
void copy_out(const std::vector<double>& fused, int64_t rows, int64_t cols, const qmx_matrix_view_t* out) {
  auto* dst = static_cast<double*>(out->data);
  for (int64_t r = 0; r < rows; ++r) {
    const double* src = fused.data() + r * cols;
    // The stride counts doubles, not bytes, because `dst` is a double pointer. With a row stride
    // of 10, row 2 starts at element 20, and the gap after each row's values isn't written.
    double* row = dst + r * out->row_stride;
    // Adjacent columns allow a whole row to be copied at once; other strides need the element
    // loop.
    if (out->col_stride == 1) {
      std::copy_n(src, cols, row);
    } else {
      for (int64_t c = 0; c < cols; ++c) row[c * out->col_stride] = src[c];
    }
  }
}

// Computes the fused features into a local buffer and copies them to the caller only after every
// check has passed, so a failure here leaves the caller's matrix untouched.
qmx_status_t transform_into(Context* ctx, const Pipeline& p, int32_t n_sources,
                            const qmx_multimodal_source_view_v1_t* views, const qmx_matrix_view_t* out) {
  std::vector<double> fused;
  int64_t rows = 0;
  int64_t cols = 0;
  // The features must come first because they supply the rows and cols that the output view is
  // then checked against.
  if (const qmx_status_t st = features(ctx, p, n_sources, views, fused, rows, cols); st != QMX_STATUS_OK) return st;
  if (const qmx_status_t st = output(ctx, out, rows, cols); st != QMX_STATUS_OK) return st;
  copy_out(fused, rows, cols, out);
  return QMX_STATUS_OK;
}

// Takes no context, so failures are reported by status alone. The width is set to 0 before the
// fitted check, so an unfitted object yields 0 along with the error.
qmx_status_t fused_width(const Pipeline* p, int64_t* out) {
  if (p == nullptr || out == nullptr) return QMX_STATUS_NULL_POINTER;
  *out = 0;
  if (!p->fitted) return QMX_STATUS_NOT_FITTED;
  *out = p->fused_width;
  return QMX_STATUS_OK;
}

// Tests rows * width against the limit by division, so the product can't overflow. The width < 1
// test must stay first, since it also prevents a division by zero. For a limit of 100 and a width
// of 30, 100 / 30 is 3: 3 rows (90 elements) pass and 4 rows (120) are refused.
bool element_limit_exceeded(int64_t rows, int64_t width) {
  return width < 1 || width > kElementLimit || rows < 0 || rows > kElementLimit / width;
}

// Selects what classifier_matrix writes. kFeatures takes its width from the fused features; the
// other two take it from the classifier's head.
enum class Matrix { kFeatures = 0, kDecision = 1, kProba = 2 };

// Shared body of the classifier's transform, decision and probability calls. It builds the fused
// features, finds the output width for `mode`, checks the caller's view, and only then runs the
// head or copies the features.
qmx_status_t classifier_matrix(Context* ctx, const Classifier* c, int32_t n_sources,
                               const qmx_multimodal_source_view_v1_t* views, const qmx_matrix_view_t* out,
                               Matrix mode, const char* name) {
  return with_context(ctx, name, [&]() -> qmx_status_t {
    if (c == nullptr) return QMX_STATUS_NULL_POINTER;
    std::vector<double> fused;
    int64_t rows = 0;
    int64_t cols = 0;
    if (const qmx_status_t st = features(ctx, *c, n_sources, views, fused, rows, cols); st != QMX_STATUS_OK) {
      return st;
    }
    // Holds for kFeatures; the other modes replace it with the head's output count. With 40 fused
    // columns and 3 outputs, the caller's matrix needs 40 columns for features but 3 for
    // probabilities.
    int64_t width = cols;
    if (mode != Matrix::kFeatures) {
      if (const qmx_status_t st = qmx_estimator_n_outputs(c->head.get(), &width); st != QMX_STATUS_OK) return st;
    }
    // Runs before the view is looked at, so an oversized request is reported as such, whatever
    // shape the caller passed.
    if (element_limit_exceeded(rows, width)) return fail(ctx, 1, "classifier output exceeds element limit");
    if (const qmx_status_t st = output(ctx, out, rows, width); st != QMX_STATUS_OK) return st;
    // An empty batch succeeds without calling the head, but only after its view has passed the
    // shape check.
    if (rows == 0) return QMX_STATUS_OK;
    // `X` points into `fused`, so the vector must stay alive and unchanged until the head call
    // returns.
    const qmx_matrix_view_t X = fused_view(fused, rows, cols);
    switch (mode) {
      case Matrix::kDecision:
        return qmx_estimator_decision_function(ctx, c->head.get(), &X, out);
      case Matrix::kProba:
        return qmx_estimator_predict_proba(ctx, c->head.get(), &X, out);
      case Matrix::kFeatures:
      // The default label shares the feature copy, so every path through the switch returns a
      // status.
      default:
        copy_out(fused, rows, cols, out);
        return QMX_STATUS_OK;
    }
  });
}

// The buffer of `save`/`classifier_save` copied out; `short_message` is null for no message.
template <class Object, class Save>
qmx_status_t export_buffer(Context* ctx, const Object* object, void* dst, uint64_t capacity, uint64_t* out_len,
                           const char* name, const char* short_message, Save save) {
  // The length is cleared before the context and the object are checked, so it reads 0 after any
  // later failure.
  if (out_len == nullptr) return QMX_STATUS_NULL_POINTER;
  *out_len = 0;
  return with_context(ctx, name, [&]() -> qmx_status_t {
    if (object == nullptr || dst == nullptr) return QMX_STATUS_NULL_POINTER;
    // The state is built in a temporary buffer because its size is known only after `save` has
    // run. Nothing reaches `dst` until it is known to fit.
    std::vector<unsigned char> bytes;
    if (const qmx_status_t st = save(ctx, *object, bytes); st != QMX_STATUS_OK) return st;
    // A state of 100 bytes with a capacity of 80 writes nothing and leaves `*out_len` at 0. The
    // needed size isn't returned here; callers get it from export_size.
    if (capacity < bytes.size()) {
      if (short_message != nullptr) ctx->set_error(short_message);
      return QMX_STATUS_INVALID_ARGUMENT;
    }
    std::memcpy(dst, bytes.data(), bytes.size());
    *out_len = bytes.size();
    return QMX_STATUS_OK;
  });
}

// Finds the size by running the whole save and counting its bytes, so asking for the size costs a
// full serialisation. The export that follows saves again and makes its own capacity check.
template <class Object, class Save>
qmx_status_t export_size(Context* ctx, const Object* object, uint64_t* out_size, const char* name, Save save) {
  if (out_size == nullptr) return QMX_STATUS_NULL_POINTER;
  *out_size = 0;
  return with_context(ctx, name, [&]() -> qmx_status_t {
    if (object == nullptr) return QMX_STATUS_NULL_POINTER;
    std::vector<unsigned char> bytes;
    if (const qmx_status_t st = save(ctx, *object, bytes); st != QMX_STATUS_OK) return st;
    *out_size = bytes.size();
    return QMX_STATUS_OK;
  });
}

// create and import: the out-pointer is cleared first and set only on success.
template <class Object, class Make>
qmx_status_t make_object(Context* ctx, Object** out, const char* name, Make make) {
  // This check needs no context, and clearing `*out` next means that even a call with a null
  // context leaves a null handle.
  if (out == nullptr) return QMX_STATUS_NULL_POINTER;
  *out = nullptr;
  return with_context(ctx, name, [&]() -> qmx_status_t {
    // Owns the object while `make` runs, so an error status or an exception frees it. After
    // release() the caller owns it and must pass it to the matching destroy call.
    std::unique_ptr<Object> made;
    if (const qmx_status_t st = make(made); st != QMX_STATUS_OK) return st;
    *out = made.release();
    return QMX_STATUS_OK;
  });
}

}  // namespace

extern "C" {

// Object is deduced from `out`, and the lambda takes a unique_ptr<Pipeline> by reference, so the
// public handle type and Pipeline have to be the same type.
QMX_API qmx_status_t qmx_multimodal_pipeline_create(qmx_context_s* ctx, const qmx_multimodal_recipe_v1_t* recipe,
                                                    qmx_multimodal_pipeline_s** out) {
  return make_object(ctx, out, "qmx_multimodal_pipeline_create",
                     [&](std::unique_ptr<Pipeline>& made) { return create(ctx, recipe, made); });
}

// Deleting a null pointer does nothing, so a null handle is accepted. The handle must not be used
// again afterwards.
QMX_API void qmx_multimodal_pipeline_destroy(qmx_multimodal_pipeline_s* pipeline) { delete pipeline; }

// Changes the pipeline in place, unlike the predict and transform calls, which take it as const.
// The sources and targets go to fit as given; only the context and the handle are checked here.
QMX_API qmx_status_t qmx_multimodal_pipeline_fit(qmx_context_s* ctx, qmx_multimodal_pipeline_s* pipeline,
                                                 int32_t n_sources, const qmx_multimodal_source_view_v1_t* views,
                                                 const qmx_matrix_view_t* y) {
  return with_context(ctx, "qmx_multimodal_pipeline_fit", [&]() -> qmx_status_t {
    if (pipeline == nullptr) return QMX_STATUS_NULL_POINTER;
    return fit(ctx, *pipeline, n_sources, views, y);
  });
}

// Fuses the sources into one feature matrix and passes it to the pipeline's head, which writes
// straight into the caller's view.
QMX_API qmx_status_t qmx_multimodal_pipeline_predict(qmx_context_s* ctx, const qmx_multimodal_pipeline_s* pipeline,
                                                     int32_t n_sources, const qmx_multimodal_source_view_v1_t* views,
                                                     const qmx_matrix_view_t* out) {
  return with_context(ctx, "qmx_multimodal_pipeline_predict", [&]() -> qmx_status_t {
    if (pipeline == nullptr) return QMX_STATUS_NULL_POINTER;
    std::vector<double> fused;
    int64_t rows = 0;
    int64_t cols = 0;
    if (const qmx_status_t st = features(ctx, *pipeline, n_sources, views, fused, rows, cols); st != QMX_STATUS_OK) {
      return st;
    }
    // The prediction is one column with a row for each fused row, so 50 rows need a 50 x 1 view.
    if (const qmx_status_t st = output(ctx, out, rows, 1); st != QMX_STATUS_OK) return st;
    // The view has been checked by now, so a wrong shape is reported even when there is nothing to
    // predict.
    if (rows == 0) return QMX_STATUS_OK;
    const qmx_matrix_view_t X = fused_view(fused, rows, cols);
    return qmx_estimator_predict(ctx, pipeline->head.get(), &X, out);
  });
}

// Gives the column count to allocate for before calling transform, and needs a fitted pipeline.
QMX_API qmx_status_t qmx_multimodal_pipeline_transform_cols(const qmx_multimodal_pipeline_s* pipeline, int64_t* out) {
  return fused_width(pipeline, out);
}

// Stops at the fused features without using the head. The output must be rows x cols as computed
// from the sources.
QMX_API qmx_status_t qmx_multimodal_pipeline_transform(qmx_context_s* ctx, const qmx_multimodal_pipeline_s* pipeline,
                                                       int32_t n_sources, const qmx_multimodal_source_view_v1_t* views,
                                                       const qmx_matrix_view_t* out) {
  return with_context(ctx, "qmx_multimodal_pipeline_transform", [&]() -> qmx_status_t {
    if (pipeline == nullptr) return QMX_STATUS_NULL_POINTER;
    return transform_into(ctx, *pipeline, n_sources, views, out);
  });
}

// The result is the smallest capacity that the buffer export accepts for the same state.
QMX_API qmx_status_t qmx_multimodal_pipeline_export_size(qmx_context_s* ctx, const qmx_multimodal_pipeline_s* pipeline,
                                                         uint64_t* out_size) {
  return export_size(ctx, pipeline, out_size, "qmx_multimodal_pipeline_export_size", save);
}

// A short buffer sets a message here as well as the status; the classifier's counterpart passes no
// message.
QMX_API qmx_status_t qmx_multimodal_pipeline_export_to_buffer(qmx_context_s* ctx,
                                                              const qmx_multimodal_pipeline_s* pipeline, void* dst,
                                                              uint64_t capacity, uint64_t* out_len) {
  return export_buffer(ctx, pipeline, dst, capacity, out_len, "qmx_multimodal_pipeline_export_to_buffer",
                       "multimodal state output buffer is too small", save);
}

// Loading takes a recipe along with the saved bytes. As in creation, the new handle is handed out
// only if the load succeeds.
QMX_API qmx_status_t qmx_multimodal_pipeline_import_from_buffer(qmx_context_s* ctx,
                                                                const qmx_multimodal_recipe_v1_t* recipe,
                                                                const void* data, uint64_t size,
                                                                qmx_multimodal_pipeline_s** out) {
  return make_object(ctx, out, "qmx_multimodal_pipeline_import_from_buffer",
                     [&](std::unique_ptr<Pipeline>& made) { return load(ctx, recipe, data, size, made); });
}

// Follows the same ownership path as pipeline creation, but with the classifier's own recipe type
// and create function.
QMX_API qmx_status_t qmx_multimodal_classifier_create(qmx_context_s* ctx,
                                                      const qmx_multimodal_classifier_recipe_v1_t* recipe,
                                                      qmx_multimodal_classifier_s** out) {
  return make_object(ctx, out, "qmx_multimodal_classifier_create",
                     [&](std::unique_ptr<Classifier>& made) { return classifier_create(ctx, recipe, made); });
}

// Must be given a handle from the classifier's create or import call, or null, and only once for
// each handle.
QMX_API void qmx_multimodal_classifier_destroy(qmx_multimodal_classifier_s* classifier) { delete classifier; }

// Targets are a plain int64 array with its own length instead of a matrix view, so the count is
// passed on for classifier_fit to use.
QMX_API qmx_status_t qmx_multimodal_classifier_fit(qmx_context_s* ctx, qmx_multimodal_classifier_s* classifier,
                                                   int32_t n_sources, const qmx_multimodal_source_view_v1_t* views,
                                                   const int64_t* labels, int64_t n_labels) {
  return with_context(ctx, "qmx_multimodal_classifier_fit", [&]() -> qmx_status_t {
    if (classifier == nullptr) return QMX_STATUS_NULL_POINTER;
    return classifier_fit(ctx, *classifier, n_sources, views, labels, n_labels);
  });
}

// Writes one int64 label per row into a plain array. There is no view to validate, so the length,
// the element limit and the pointer are checked here instead of by output().
QMX_API qmx_status_t qmx_multimodal_classifier_predict_labels(qmx_context_s* ctx,
                                                              const qmx_multimodal_classifier_s* classifier,
                                                              int32_t n_sources,
                                                              const qmx_multimodal_source_view_v1_t* views,
                                                              int64_t* labels_out, int64_t n_labels) {
  return with_context(ctx, "qmx_multimodal_classifier_predict_labels", [&]() -> qmx_status_t {
    if (classifier == nullptr) return QMX_STATUS_NULL_POINTER;
    std::vector<double> fused;
    int64_t rows = 0;
    int64_t cols = 0;
    if (const qmx_status_t st = features(ctx, *classifier, n_sources, views, fused, rows, cols);
        st != QMX_STATUS_OK) {
      return st;
    }
    // The length must equal the row count exactly; a longer array is refused too. This comes
    // before the head is used.
    if (n_labels != rows) return QMX_STATUS_SHAPE_MISMATCH;
    int64_t k = 0;
    // `k` serves only the limit check below. The output has one label per row, but the limit is
    // applied to rows * k, as in the matrix calls.
    if (const qmx_status_t st = qmx_estimator_n_outputs(classifier->head.get(), &k); st != QMX_STATUS_OK) return st;
    if (element_limit_exceeded(rows, k)) return fail(ctx, 1, "classifier output exceeds element limit");
    // Must come before the null check: with no rows a null `labels_out` is accepted, and with rows
    // it is an error.
    if (rows == 0) return QMX_STATUS_OK;
    if (labels_out == nullptr) return QMX_STATUS_NULL_POINTER;
    const qmx_matrix_view_t X = fused_view(fused, rows, cols);
    return qmx_estimator_predict_labels(ctx, classifier->head.get(), &X, labels_out, rows);
  });
}

// Needs a view with one column per head output, the same shape as the probability call.
QMX_API qmx_status_t qmx_multimodal_classifier_decision_function(qmx_context_s* ctx,
                                                                 const qmx_multimodal_classifier_s* classifier,
                                                                 int32_t n_sources,
                                                                 const qmx_multimodal_source_view_v1_t* views,
                                                                 const qmx_matrix_view_t* out) {
  return classifier_matrix(ctx, classifier, n_sources, views, out, Matrix::kDecision,
                           "qmx_multimodal_classifier_decision_function");
}

QMX_API qmx_status_t qmx_multimodal_classifier_predict_proba(qmx_context_s* ctx,
                                                             const qmx_multimodal_classifier_s* classifier,
                                                             int32_t n_sources,
                                                             const qmx_multimodal_source_view_v1_t* views,
                                                             const qmx_matrix_view_t* out) {
  return classifier_matrix(ctx, classifier, n_sources, views, out, Matrix::kProba,
                           "qmx_multimodal_classifier_predict_proba");
}

// Uses no context, so errors come back as a status only. `dst` and `capacity` go to the estimator
// as given, and the count stays 0 if the classifier isn't fitted.
QMX_API qmx_status_t qmx_multimodal_classifier_classes(const qmx_multimodal_classifier_s* classifier, int64_t* dst,
                                                       int64_t capacity, int64_t* out_count) {
  if (classifier == nullptr || out_count == nullptr) return QMX_STATUS_NULL_POINTER;
  *out_count = 0;
  if (!classifier->fitted) return QMX_STATUS_NOT_FITTED;
  return qmx_estimator_classes(classifier->head.get(), dst, capacity, out_count);
}

// The estimator reports an int64 while this call returns a uint64, hence the local `n`. It is
// converted only on success, so `*out` remains 0 on failure.
QMX_API qmx_status_t qmx_multimodal_classifier_n_outputs(const qmx_multimodal_classifier_s* classifier,
                                                         uint64_t* out) {
  if (classifier == nullptr || out == nullptr) return QMX_STATUS_NULL_POINTER;
  *out = 0;
  if (!classifier->fitted) return QMX_STATUS_NOT_FITTED;
  int64_t n = 0;
  const qmx_status_t st = qmx_estimator_n_outputs(classifier->head.get(), &n);
  if (st == QMX_STATUS_OK) *out = static_cast<uint64_t>(n);
  return st;
}

// A classifier pointer is accepted where fused_width takes a Pipeline, so both kinds share the
// fitted check and the stored width. This is the feature width, not the number of outputs.
QMX_API qmx_status_t qmx_multimodal_classifier_transform_cols(const qmx_multimodal_classifier_s* classifier,
                                                              int64_t* out) {
  return fused_width(classifier, out);
}

// Goes through classifier_matrix and not transform_into, so the element limit is checked here as
// well, which the pipeline's transform doesn't do in this layer.
QMX_API qmx_status_t qmx_multimodal_classifier_transform(qmx_context_s* ctx,
                                                         const qmx_multimodal_classifier_s* classifier,
                                                         int32_t n_sources,
                                                         const qmx_multimodal_source_view_v1_t* views,
                                                         const qmx_matrix_view_t* out) {
  return classifier_matrix(ctx, classifier, n_sources, views, out, Matrix::kFeatures,
                           "qmx_multimodal_classifier_transform");
}

// Passes classifier_save instead of save, so the size matches what the classifier's buffer export
// writes.
QMX_API qmx_status_t qmx_multimodal_classifier_export_size(qmx_context_s* ctx,
                                                           const qmx_multimodal_classifier_s* classifier,
                                                           uint64_t* out_size) {
  return export_size(ctx, classifier, out_size, "qmx_multimodal_classifier_export_size", classifier_save);
}

// The null message means that a short buffer returns the invalid-argument status without setting a
// text for it.
QMX_API qmx_status_t qmx_multimodal_classifier_export_to_buffer(qmx_context_s* ctx,
                                                                const qmx_multimodal_classifier_s* classifier,
                                                                void* dst, uint64_t capacity, uint64_t* out_len) {
  return export_buffer(ctx, classifier, dst, capacity, out_len, "qmx_multimodal_classifier_export_to_buffer",
                       nullptr, classifier_save);
}

// If loading fails, `*out` stays null and any partly built classifier is freed by make_object.
QMX_API qmx_status_t qmx_multimodal_classifier_import_from_buffer(
    qmx_context_s* ctx, const qmx_multimodal_classifier_recipe_v1_t* recipe, const void* data, uint64_t size,
    qmx_multimodal_classifier_s** out) {
  return make_object(ctx, out, "qmx_multimodal_classifier_import_from_buffer",
                     [&](std::unique_ptr<Classifier>& made) { return classifier_load(ctx, recipe, data, size, made); });
}

}  // extern "C"
