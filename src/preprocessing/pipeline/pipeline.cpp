// Fitting and applying the chain.
#include "preprocessing/pipeline/pipeline.hpp"

#include <cmath>
#include <memory>
#include <utility>
#include <vector>

#include "core/alloc.hpp"
#include "core/finite.hpp"
#include "core/output_guard.hpp"
#include "core/status.hpp"
#include "core/view.hpp"
#include "preprocessing/pipeline/params.hpp"
#include "preprocessing/pipeline/steps.hpp"

namespace qmx::core {

namespace {

using pipeline_ops::FitInput;
using pipeline_ops::operator_rule;
using pipeline_ops::OperatorRule;
using pipeline_ops::ResolvedParams;

// Validity, then an element type the pipeline reads (f64 or f32).
qmx_status_t check_view(Context* ctx, const qmx_matrix_view_t& v, const char* name) {
  const qmx_status_t s = validate_nonnull_view(v);
  if (s != QMX_STATUS_OK) {
    set_errorf(ctx, "%s matrix view is invalid: %s", name, status_to_string(s));
    return s;
  }
  if (v.dtype != QMX_DTYPE_F64 && v.dtype != QMX_DTYPE_F32) {
    set_errorf(ctx, "%s dtype must be f64 or f32", name);
    return QMX_STATUS_DTYPE_MISMATCH;
  }
  return QMX_STATUS_OK;
}

// A rows x cols working matrix. Left uninitialised: every step writes all of its output.
using Buffer = std::unique_ptr<double[]>;

// At least one element, so every step gets a real pointer even for zero rows (the
// kernels refuse a null one).
Buffer make_buffer(int64_t count) { return std::make_unique_for_overwrite<double[]>(count > 0 ? count : 1); }

// Copies a view (any strides, f64 or f32 widened) into a row-major list, refusing the
// first NaN or infinite element.
qmx_status_t copy_matrix_checked(Context* ctx, const qmx_matrix_view_t& v, const char* name, Buffer& out,
                                 int64_t* out_count = nullptr) {
  int64_t count = 0;
  if (v.rows < 0 || v.cols < 0 || !checked_mul(v.rows, v.cols, &count)) {
    set_errorf(ctx, "%s shape is invalid or too large", name);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  out = make_buffer(count);
  if (out_count != nullptr) *out_count = count;
  double* dst = out.get();
  for (int64_t i = 0; i < v.rows; ++i) {
    for (int64_t j = 0; j < v.cols; ++j) {
      const int64_t at = i * v.row_stride + j * v.col_stride;
      dst[j] = v.dtype == QMX_DTYPE_F64 ? static_cast<const double*>(v.data)[at]
                                        : static_cast<double>(static_cast<const float*>(v.data)[at]);
    }
    // The first non-finite element in row-major order is the one reported.
    for (int64_t j = 0; j < v.cols; ++j) {
      if (!std::isfinite(dst[j])) {
        set_errorf(ctx, "%s contains NaN or Inf at row %llu col %llu", name, static_cast<unsigned long long>(i),
                   static_cast<unsigned long long>(j));
        return QMX_STATUS_INVALID_ARGUMENT;
      }
    }
    dst += v.cols;
  }
  return QMX_STATUS_OK;
}

// The first of the rows x cols values that is not finite as `v` would hold it: a double as
// it is, or rounded to float for an f32 view (a double beyond the float range becomes
// infinite there).
Cell first_non_finite_written(const double* src, int64_t rows, int64_t cols, const qmx_matrix_view_t& v) {
  if (v.dtype == QMX_DTYPE_F64) {
    return first_non_finite(qmx::core::rowmajor_f64_view(const_cast<double*>(src), rows, cols));
  }
  for (int64_t i = 0; i < rows; ++i) {
    for (int64_t j = 0; j < cols; ++j) {
      if (!std::isfinite(static_cast<float>(src[i * cols + j]))) return Cell{i, j};
    }
  }
  return Cell{};
}

// The first list of a fitted state holding a value that is not finite, by its buffer name;
// null when there is none.
const char* non_finite_list(const Pipeline::OperatorState& state) {
  const std::pair<const std::vector<double>*, const char*> lists[] = {
      {&state.array0, "array0"}, {&state.array1, "array1"}, {&state.array2, "array2"}};
  for (const auto& [list, name] : lists) {
    if (!qmx::core::all_finite(list->data(), list->size())) return name;
  }
  return nullptr;
}

void write_view(const double* src, const qmx_matrix_view_t& v) {
  for (int64_t i = 0; i < v.rows; ++i) {
    for (int64_t j = 0; j < v.cols; ++j) {
      const int64_t at = i * v.row_stride + j * v.col_stride;
      if (v.dtype == QMX_DTYPE_F64) {
        static_cast<double*>(v.data)[at] = *src++;
      } else {
        static_cast<float*>(v.data)[at] = static_cast<float>(*src++);
      }
    }
  }
}

// Y is looked at once, before any step, and only when a step needs it.
qmx_status_t copy_supervised_y(Context* ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t* Y,
                               Buffer& y) {
  if (Y == nullptr) {
    set_error(ctx, "supervised pipeline operator requires a non-null Y matrix at fit");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (const qmx_status_t s = check_view(ctx, *Y, "Y"); s != QMX_STATUS_OK) return s;
  if (Y->rows != X.rows) {
    set_errorf(ctx, "Y rows (%lld) must match X rows (%lld) for supervised preprocessing",
               static_cast<long long>(Y->rows), static_cast<long long>(X.rows));
    return QMX_STATUS_SHAPE_MISMATCH;
  }
  if (Y->cols < 1) {
    set_error(ctx, "supervised preprocessing requires at least one Y column");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  return copy_matrix_checked(ctx, *Y, "Y", y);
}

}  // namespace

}  // namespace qmx::core

using qmx::core::Context;

qmx_status_t qmx_pipeline_s::fit(Context* ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t* Y) {
  using namespace qmx::core;
  fitted = false;
  states.clear();
  if (const qmx_status_t s = check_view(ctx, X, "X"); s != QMX_STATUS_OK) return s;
  if (X.rows < 1 || X.cols < 1) {
    set_error(ctx, "pipeline fit requires at least 1 row and 1 column");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  Buffer current;
  int64_t count = 0;
  if (const qmx_status_t s = copy_matrix_checked(ctx, X, "X", current, &count); s != QMX_STATUS_OK) return s;

  bool supervised = false;
  for (const OperatorEntry& e : entries) {
    const OperatorRule* rule = operator_rule(e.kind);
    supervised = supervised || (rule != nullptr && rule->supervised);
  }
  Buffer y;
  int64_t q = 0;
  if (supervised) {
    if (const qmx_status_t s = copy_supervised_y(ctx, X, Y, y); s != QMX_STATUS_OK) return s;
    q = Y->cols;
  }

  // Each step reads the previous step's output; the states join the pipeline only when
  // every step succeeded.
  Buffer next = make_buffer(count);
  std::vector<OperatorState> fitted_states;
  fitted_states.reserve(entries.size());
  // The kernels the steps keep are held to the limit an import of this pipeline applies.
  pipeline_ops::SavgolKernels savgol_kernels(pipeline_ops::state_size_limit(ctx), QMX_STATUS_INVALID_ARGUMENT);
  for (const OperatorEntry& entry : entries) {
    ResolvedParams params;
    if (const qmx_status_t s = pipeline_ops::resolve_params(ctx, entry, params); s != QMX_STATUS_OK) return s;
    const OperatorRule* rule = operator_rule(entry.kind);
    if (rule == nullptr) {
      set_errorf(ctx, "pipeline operator %d is not implemented in this release", entry.kind);
      return QMX_STATUS_NOT_IMPLEMENTED;
    }
    OperatorState state;
    state.kind = entry.kind;
    state.n_features = X.cols;
    const FitInput in{ctx, current.get(), X.rows, X.cols, y.get(), q, params, fitted_states, savgol_kernels};
    if (const qmx_status_t s = rule->fit(in, state, next.get()); s != QMX_STATUS_OK) return s;
    // Finite data can still overflow a column statistic; the buffer cannot hold such a state.
    if (const char* list = non_finite_list(state)) {
      set_errorf(ctx, "pipeline operator %zu fitted a non-finite value in '%s' from finite input",
                 fitted_states.size(), list);
      return QMX_STATUS_NUMERICAL_FAILURE;
    }
    fitted_states.push_back(std::move(state));
    current.swap(next);
  }
  states = std::move(fitted_states);
  n_features = X.cols;
  fitted = true;
  set_error(ctx, nullptr);
  return QMX_STATUS_OK;
}

qmx_status_t qmx_pipeline_s::transform(Context* ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t& out) const {
  using namespace qmx::core;
  if (!fitted) {
    set_error(ctx, "pipeline is not fitted");
    return QMX_STATUS_NOT_FITTED;
  }
  if (const qmx_status_t s = check_view(ctx, X, "X"); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s = check_view(ctx, out, "output"); s != QMX_STATUS_OK) return s;
  if (X.cols != n_features) {
    set_errorf(ctx, "X cols (%lld) must match fitted pipeline cols (%lld)", static_cast<long long>(X.cols),
               static_cast<long long>(n_features));
    return QMX_STATUS_SHAPE_MISMATCH;
  }
  if (X.rows != out.rows || X.cols != out.cols) {
    set_error(ctx, "pipeline output shape must match X shape");
    return QMX_STATUS_SHAPE_MISMATCH;
  }
  Buffer current;
  int64_t count = 0;
  if (const qmx_status_t s = copy_matrix_checked(ctx, X, "X", current, &count); s != QMX_STATUS_OK) return s;
  Buffer next = make_buffer(count);
  for (const OperatorState& state : states) {
    const OperatorRule* rule = operator_rule(state.kind);
    if (rule == nullptr) {
      set_error(ctx, "fitted pipeline contains an unsupported operator");
      return QMX_STATUS_INTERNAL_ERROR;
    }
    if (const qmx_status_t s = rule->apply(ctx, state, current.get(), X.rows, X.cols, next.get());
        s != QMX_STATUS_OK) {
      return s;
    }
    current.swap(next);
  }
  // X is finite (the copy refuses anything else), so every value written must be too.
  if (const Cell at = first_non_finite_written(current.get(), X.rows, X.cols, out); at.found()) {
    return refuse_non_finite_output(ctx, "pipeline", at);
  }
  // Only now is the caller's output touched (it may be X itself).
  write_view(current.get(), out);
  set_error(ctx, nullptr);
  return QMX_STATUS_OK;
}

qmx_status_t qmx_pipeline_s::build_kernels(Context* ctx, uint64_t byte_limit) {
  qmx::core::pipeline_ops::SavgolKernels kernels(byte_limit, QMX_STATUS_CORRUPT_BUFFER);
  return qmx::core::pipeline_ops::build_savgol_kernels(ctx, states, kernels);
}
