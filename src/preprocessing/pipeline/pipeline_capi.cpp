// The exported qmx_pipeline_* functions. Exception policies differ per function: create,
// clone and add answer 9 or 255 without a message; fit, transform and transform_alloc
// name themselves in the message; the export calls answer 255 to anything; the import
// has messages of its own.
#include <memory>
#include <utility>

#include "core/alloc.hpp"
#include "core/array.hpp"
#include "core/boundary.hpp"
#include "core/view.hpp"
#include "preprocessing/pipeline/pipeline.hpp"
#include "virazo/pipeline.h"

using qmx::core::Context;
using qmx::core::guarded;
using qmx::core::Pipeline;
using qmx::core::Policy;

// `*out` is cleared before the allocation and assigned only once the object exists, so a failed
// call leaves null there. The caller owns the handle and gives it back through
// qmx_pipeline_destroy.
extern "C" QMX_API qmx_status_t qmx_pipeline_create(qmx_pipeline_s** out) {
  if (out == nullptr) return QMX_STATUS_NULL_POINTER;
  *out = nullptr;
  return guarded("qmx_pipeline_create", [&] {
    *out = new Pipeline();
    return QMX_STATUS_OK;
  });
}

// A null handle is accepted, since deleting a null pointer does nothing.
extern "C" QMX_API void qmx_pipeline_destroy(qmx_pipeline_s* pipeline) { delete pipeline; }

// Copies the parameters, so the caller's array may go once the call returns. Their values and
// number are not judged against the operator here; only the kind's range and the pointer and count
// are.
extern "C" QMX_API qmx_status_t qmx_pipeline_add_operator(qmx_pipeline_s* pipeline, uint32_t kind,
                                                          const double* params, int32_t n_params) {
  if (pipeline == nullptr) return QMX_STATUS_NULL_POINTER;
  if (n_params < 0 || kind > qmx::core::kMaxOperatorKind) return QMX_STATUS_INVALID_ARGUMENT;
  if (params == nullptr && n_params > 0) return QMX_STATUS_NULL_POINTER;
  return guarded("qmx_pipeline_add_operator", [&] {
    qmx::core::OperatorEntry entry;
    entry.kind = static_cast<int32_t>(kind);
    if (n_params > 0) entry.params.assign(params, params + n_params);
    // The append comes before the fit is dropped: if it throws, the pipeline still has its former
    // entries, states and fitted flag.
    pipeline->entries.push_back(std::move(entry));
    // A new operator invalidates the fit; the width is kept.
    pipeline->fitted = false;
    // The states hold one element per entry, so they cannot outlive a change of the entries.
    pipeline->states.clear();
    return QMX_STATUS_OK;
  });
}

// Counts the entries whether or not the pipeline is fitted, unlike qmx_pipeline_get_info, which
// answers not fitted until a fit, import or restore has succeeded.
extern "C" QMX_API qmx_status_t qmx_pipeline_size(const qmx_pipeline_s* pipeline, int32_t* out_n_operators) {
  if (pipeline == nullptr || out_n_operators == nullptr) return QMX_STATUS_NULL_POINTER;
  *out_n_operators = static_cast<int32_t>(pipeline->entries.size());
  return QMX_STATUS_OK;
}

extern "C" QMX_API qmx_status_t qmx_pipeline_get_info(const qmx_pipeline_s* pipeline, int64_t* out_n_features,
                                                      int32_t* out_n_operators) {
  // Each output that is present is zeroed before any error is returned, so a caller that ignores
  // the status reads 0 and not an old value.
  if (out_n_operators != nullptr) *out_n_operators = 0;
  if (out_n_features != nullptr) *out_n_features = 0;
  if (out_n_features == nullptr || out_n_operators == nullptr || pipeline == nullptr) return QMX_STATUS_NULL_POINTER;
  if (!pipeline->fitted) return QMX_STATUS_NOT_FITTED;
  *out_n_features = pipeline->n_features;
  *out_n_operators = static_cast<int32_t>(pipeline->entries.size());
  return QMX_STATUS_OK;
}

// Meant to be called twice: with null `params` and capacity 0 it answers the kind and the
// parameter count, then with an array of that size it copies the values. These are the parameters
// as they were given, not the resolved ones kept in the state.
extern "C" QMX_API qmx_status_t qmx_pipeline_get_operator(const qmx_pipeline_s* pipeline, int32_t index,
                                                          int32_t* out_kind, double* params, int32_t capacity,
                                                          int32_t* out_n_params) {
  if (out_kind == nullptr) {
    if (out_n_params != nullptr) *out_n_params = 0;
    return QMX_STATUS_NULL_POINTER;
  }
  *out_kind = 0;
  if (out_n_params == nullptr) return QMX_STATUS_NULL_POINTER;
  *out_n_params = 0;
  if (pipeline == nullptr) return QMX_STATUS_NULL_POINTER;
  if (!pipeline->fitted) return QMX_STATUS_NOT_FITTED;
  if (index < 0 || static_cast<size_t>(index) >= pipeline->entries.size() || capacity < 0 ||
      (params == nullptr && capacity != 0)) {
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  const qmx::core::OperatorEntry& entry = pipeline->entries[static_cast<size_t>(index)];
  const auto count = static_cast<int32_t>(entry.params.size());
  // With two parameters and room for one, the call fails with `*out_n_params` at 2, the kind still
  // 0 and nothing copied, so the caller learns the size it needs.
  if (params != nullptr && capacity < count) {
    *out_n_params = count;
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (params != nullptr) {
    for (int32_t i = 0; i < count; ++i) params[i] = entry.params[static_cast<size_t>(i)];
  }
  *out_kind = entry.kind;
  *out_n_params = count;
  return QMX_STATUS_OK;
}

// A null context ends the call without a message because there is nowhere to put one. Y is handed
// on as a pointer, null included, since only fit knows whether an entry needs it.
extern "C" QMX_API qmx_status_t qmx_pipeline_fit(qmx_context_s* ctx, qmx_pipeline_s* pipeline,
                                                 const qmx_matrix_view_t* X, const qmx_matrix_view_t* Y) {
  if (ctx == nullptr) return QMX_STATUS_NULL_POINTER;
  if (pipeline == nullptr || X == nullptr) {
    ctx->set_error("null pointer in qmx_pipeline_fit");
    return QMX_STATUS_NULL_POINTER;
  }
  return guarded(ctx, "qmx_pipeline_fit", Policy::kNamed, [&] { return pipeline->fit(ctx, *X, Y); });
}

// The pipeline is const here, and the outcome of the call is whatever Pipeline::transform answers;
// this layer adds the null checks and turns exceptions into statuses.
extern "C" QMX_API qmx_status_t qmx_pipeline_transform(qmx_context_s* ctx, const qmx_pipeline_s* pipeline,
                                                       const qmx_matrix_view_t* X, const qmx_matrix_view_t* out) {
  if (ctx == nullptr) return QMX_STATUS_NULL_POINTER;
  if (pipeline == nullptr || X == nullptr || out == nullptr) {
    ctx->set_error("null pointer in qmx_pipeline_transform");
    return QMX_STATUS_NULL_POINTER;
  }
  return guarded(ctx, "qmx_pipeline_transform", Policy::kNamed, [&] { return pipeline->transform(ctx, *X, *out); });
}

// `*out` stays null unless the transform succeeds, in which case the caller owns the array. Its
// shape is that of X, because every operator keeps the column count.
extern "C" QMX_API qmx_status_t qmx_pipeline_transform_alloc(qmx_context_s* ctx, const qmx_pipeline_s* pipeline,
                                                             const qmx_matrix_view_t* X, qmx_array_s** out) {
  constexpr const char* kNullMessage = "null pointer in qmx_pipeline_transform_alloc";
  if (out == nullptr) {
    qmx::core::set_error(ctx, kNullMessage);
    return QMX_STATUS_NULL_POINTER;
  }
  *out = nullptr;
  if (pipeline == nullptr || ctx == nullptr || X == nullptr) {
    qmx::core::set_error(ctx, kNullMessage);
    return QMX_STATUS_NULL_POINTER;
  }
  return guarded(ctx, "qmx_pipeline_transform_alloc", Policy::kNamed, [&] {
    // Held by a unique_ptr until the end, so every early return and every exception frees it.
    auto array = std::make_unique<qmx::core::Array>();
    array->dtype = QMX_DTYPE_F64;
    array->rows = X->rows;
    array->cols = X->cols;
    int64_t count = 0;
    // The shape is tested before the element count is used: a negative product cast to size_t
    // would ask for an enormous allocation.
    if (X->rows < 0 || X->cols < 0 || !qmx::core::checked_mul(X->rows, X->cols, &count)) {
      ctx->set_error("pipeline transform output shape is invalid or too large");
      return QMX_STATUS_INVALID_ARGUMENT;
    }
    // A new array on every call: filled with huge pages where it is large.
    qmx::core::room_with_huge_pages(array->data, static_cast<size_t>(count));
    // The room is obtained first so that this fill, which touches the memory, already works on it.
    array->data.assign(static_cast<size_t>(count), 0.0);
    // With no rows or no columns there is no element to point at, so the view carries a null
    // pointer along with the shape.
    const qmx_matrix_view_t view =
        qmx::core::rowmajor_f64_view(count == 0 ? nullptr : array->data.data(), array->rows, array->cols);
    // The array is freed on any failure, so the transform may write its rows there directly.
    const qmx_status_t status = pipeline->transform_into_own(ctx, *X, view);
    if (status == QMX_STATUS_OK) *out = array.release();
    return status;
  });
}

// Gives the exact byte count that qmx_pipeline_export_to_buffer will need. An unfitted or empty
// pipeline is answered with an invalid argument and a size of 0.
extern "C" QMX_API qmx_status_t qmx_pipeline_export_size(const qmx_pipeline_s* pipeline, uint64_t* out_size) {
  if (out_size == nullptr) return QMX_STATUS_NULL_POINTER;
  *out_size = 0;
  if (pipeline == nullptr) return QMX_STATUS_NULL_POINTER;
  return guarded(nullptr, "qmx_pipeline_export_size", Policy::kAllInternal, [&] {
    uint64_t size = 0;
    if (!pipeline->serialized_size(&size)) return QMX_STATUS_INVALID_ARGUMENT;
    *out_size = size;
    return QMX_STATUS_OK;
  });
}

// A capacity that is too small and a pipeline that cannot be exported give the same status with 0
// written, so only qmx_pipeline_export_size tells the two apart.
extern "C" QMX_API qmx_status_t qmx_pipeline_export_to_buffer(const qmx_pipeline_s* pipeline, uint8_t* buffer,
                                                              uint64_t capacity, uint64_t* out_written) {
  if (out_written == nullptr) return QMX_STATUS_NULL_POINTER;
  *out_written = 0;
  if (pipeline == nullptr || buffer == nullptr) return QMX_STATUS_NULL_POINTER;
  return guarded(nullptr, "qmx_pipeline_export_to_buffer", Policy::kAllInternal, [&] {
    uint64_t written = 0;
    if (!pipeline->export_to_buffer(buffer, capacity, &written)) return QMX_STATUS_INVALID_ARGUMENT;
    *out_written = written;
    return QMX_STATUS_OK;
  });
}

// The import fills a new pipeline, never an existing handle, and `*out` receives it only on
// success.
extern "C" QMX_API qmx_status_t qmx_pipeline_import_from_buffer(qmx_context_s* ctx, const uint8_t* data,
                                                                uint64_t length, qmx_pipeline_s** out) {
  constexpr const char* kNullMessage = "null pointer in qmx_pipeline_import_from_buffer";
  if (out == nullptr) {
    qmx::core::set_error(ctx, kNullMessage);
    return QMX_STATUS_NULL_POINTER;
  }
  *out = nullptr;
  if (data == nullptr) {
    qmx::core::set_error(ctx, kNullMessage);
    return QMX_STATUS_NULL_POINTER;
  }
  if (ctx == nullptr) return QMX_STATUS_NULL_POINTER;
  // The import never answers 9 or 255 itself, so those can only come from an exception;
  // they carry the import's own wording rather than the function name.
  const qmx_status_t status = guarded(nullptr, "qmx_pipeline_import_from_buffer", Policy::kNamed, [&] {
    auto pipeline = std::make_unique<Pipeline>();
    const qmx_status_t s = Pipeline::import_from_buffer(ctx, data, length, *pipeline);
    // Ownership passes to the caller here; on any other status the unique_ptr destroys the partly
    // used object.
    if (s == QMX_STATUS_OK) *out = pipeline.release();
    return s;
  });
  if (status == QMX_STATUS_OUT_OF_MEMORY) ctx->set_error("out of memory importing pipeline");
  if (status == QMX_STATUS_INTERNAL_ERROR) ctx->set_error("internal error importing pipeline");
  return status;
}

// Copies entries, states, width and fitted flag, so either pipeline can then be changed or
// destroyed without the other. The Savitzky-Golay kernels are the exception: both point at the
// same read-only ones. An unfitted pipeline can be cloned too.
extern "C" QMX_API qmx_status_t qmx_pipeline_clone(const qmx_pipeline_s* pipeline, qmx_pipeline_s** out) {
  if (pipeline == nullptr || out == nullptr) return QMX_STATUS_NULL_POINTER;
  *out = nullptr;
  return guarded("qmx_pipeline_clone", [&] {
    *out = new Pipeline(*pipeline);
    return QMX_STATUS_OK;
  });
}
