#include "estimator/operations.hpp"

#include <cstddef>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>
#include <vector>

#include "core/alloc.hpp"
#include "core/output_guard.hpp"
#include "core/status.hpp"
#include "core/view.hpp"
#include "virazo/view.h"

namespace qmx::estimator {

namespace {

constexpr uint32_t kTransformRoles = kRoleTransformer | kRoleSelector;

// Indexed by Operation.
constexpr OperationSpec kOperations[] = {
    {kTransformRoles, kCapTransform, OutputWidth::kTransformCols, &Adapter::transform},
    {kRoleRegressor, kCapPredict, OutputWidth::kNOutputs, &Adapter::predict},
    {kRoleClassifier, kCapDecisionFunction, OutputWidth::kNOutputs, &Adapter::decision_function},
    {kRoleClassifier, kCapPredictProba, OutputWidth::kNOutputs, &Adapter::predict_proba},
    {kRoleClassifier, kCapPredictLabels, OutputWidth::kPerRow, nullptr},
    {kRoleSampleFilter, kCapApplyMask, OutputWidth::kPerRow, nullptr},
    {kTransformRoles, kCapTransform, OutputWidth::kQuery, nullptr},
    {kRoleClassifier, 0, OutputWidth::kQuery, nullptr},
    {kRoleSelector, 0, OutputWidth::kQuery, nullptr},
};
static_assert(std::size(kOperations) == static_cast<size_t>(Operation::kSelectedIndices) + 1);

constexpr const char* kShapeMessage = "X or output shape does not match the fitted estimator";

// Windowed MSC with eps 0 divides by a slope that may vanish (a window the reference cannot
// regress, a row flat against it): its documented arithmetic writes NaN and infinities from
// finite input there, and those are its answer. Any eps above 0 keeps every divisor at least
// eps from 0, so what is not finite then is an overflow and is guarded. The registry keeps
// eps finite and at least 0.
constexpr const char* kZeroEpsNonFiniteTransforms[] = {
    "preprocessing.scatter.localized_msc",
    "preprocessing.scatter.piecewise_msc",
};

// The effective "eps" of a row that declares it with a default, read in place (no copy).
double eps_of(const qmx_estimator_s& est) noexcept {
  int32_t position = 0;
  const MethodParamSpec& spec = est.params.checked("eps", &position);
  const ParamValue& slot = est.params.values[static_cast<size_t>(position)];
  return slot.is_set != 0 ? slot.doubles.front() : spec.default_doubles[0];
}

bool output_guarded(const qmx_estimator_s& est, Operation op) noexcept {
  if (op != Operation::kTransform) return true;
  for (const char* id : kZeroEpsNonFiniteTransforms) {
    if (std::strcmp(est.row().method_id, id) == 0) return eps_of(est) > 0.0;
  }
  return true;
}

// Finite in, finite out: an operation that wrote a NaN or an infinity from a finite X
// answers 7 naming the method and the first such value. `result` is the adapter's answer
// with what its kernel knows of out: a kernel that found every value finite as it wrote it
// spares the scan; one whose own guard refused a full write (7, with no message or its
// function's) names the value it wrote, and the estimator names its method and that
// position; a refusal of the kernel's own, which may leave out part written, stands as it is
// and out is not read. Any other failure stands as it is.
qmx_status_t guard_output(qmx_context_s* ctx, const qmx_estimator_s& est, Operation op, const qmx_matrix_view_t& X,
                          const qmx_matrix_view_t& out, const qmx::core::KernelResult& result) noexcept {
  using qmx::core::Written;
  const qmx_status_t status = result.status;
  if (status != QMX_STATUS_OK && status != QMX_STATUS_NUMERICAL_FAILURE) return status;
  if (!output_guarded(est, op)) return status;
  switch (result.written) {
    case Written::kAllFinite:
    case Written::kNotAll:
      return status;
    case Written::kNonFinite:
      return qmx::core::refuse_non_finite_output(ctx, est.row().method_id, result.at);
    case Written::kUnknown:
    default:
      break;
  }
  const qmx_status_t guarded = qmx::core::guard_finite_output(ctx, est.row().method_id, {&X}, out);
  return guarded != QMX_STATUS_OK ? guarded : status;
}

// Whether out is X itself: the same doubles through the same strides.
bool same_view(const qmx_matrix_view_t& X, const qmx_matrix_view_t& out) noexcept {
  return X.data == out.data && X.dtype == QMX_DTYPE_F64 && out.dtype == QMX_DTYPE_F64 && X.rows == out.rows &&
         X.cols == out.cols && X.row_stride == out.row_stride && X.col_stride == out.col_stride;
}

// X's doubles copied row-major into `into` (resized, its capacity kept), and the view of them.
qmx_matrix_view_t copy_of(const qmx_matrix_view_t& X, std::vector<double>& into) {
  int64_t n = 0;
  if (!qmx::core::checked_mul(X.rows, X.cols, &n)) throw std::bad_alloc();
  into.resize(static_cast<size_t>(n));
  const auto* src = static_cast<const double*>(X.data);
  if (X.col_stride == 1 && X.row_stride == X.cols) {
    if (n > 0) std::memcpy(into.data(), src, static_cast<size_t>(n) * sizeof(double));
  } else {
    for (int64_t i = 0; i < X.rows; ++i) {
      for (int64_t j = 0; j < X.cols; ++j) into[i * X.cols + j] = src[i * X.row_stride + j * X.col_stride];
    }
  }
  qmx_matrix_view_t view{};
  qmx_matrix_view_init_rowmajor(&view, into.data(), X.rows, X.cols, QMX_DTYPE_F64);
  return view;
}

// The run of an operation with what its kernel knows of out (transforms only).
qmx::core::KernelResult run_result(qmx_context_s* ctx, const qmx_estimator_s& est, Operation op,
                                   const qmx_matrix_view_t& X, const qmx_matrix_view_t& out) {
  if (op == Operation::kTransform) return est.adapter->transform_result(ctx, X, out);
  return ((*est.adapter).*operation_spec(op).run)(ctx, X, out);
}

qmx_status_t refuse_role(qmx_context_s* ctx) noexcept {
  set_error(ctx, kRoleMessage);
  return QMX_STATUS_UNSUPPORTED;
}

qmx_status_t refuse_shape(qmx_context_s* ctx) noexcept {
  set_error(ctx, kShapeMessage);
  return QMX_STATUS_SHAPE_MISMATCH;
}

// The checks after the role test that every operation reading X shares: X is a valid F64
// view with the fitted column count, and the output has one row per row of X.
qmx_status_t check_x(qmx_context_s* ctx, const qmx_estimator_s& est, const qmx_matrix_view_t* X,
                     int64_t output_rows) {
  if (const qmx_status_t s = check_input_view(ctx, X, "X"); s != QMX_STATUS_OK) return s;
  if (X->cols != est.adapter->n_features_in() || output_rows != X->rows) return refuse_shape(ctx);
  return QMX_STATUS_OK;
}

}  // namespace

namespace detail {

EarlierMessage::EarlierMessage(qmx_context_s& ctx) noexcept : ctx_(ctx) {
  // Only the text itself is copied: most calls find it empty.
  length_ = strnlen(ctx.error, sizeof ctx.error - 1);
  std::memcpy(text_, ctx.error, length_);
  text_[length_] = '\0';
  ctx.clear_error();
}

void EarlierMessage::settle(qmx_status_t status, const char* function, const char* method) noexcept {
  if (ctx_.error[0] != '\0') return;
  if (status == QMX_STATUS_OK) {
    std::memcpy(ctx_.error, text_, length_ + 1);
  } else if (method != nullptr) {
    ctx_.set_errorf("%s failed for method '%s': %s", function, method, core::status_to_string(status));
  } else {
    ctx_.set_errorf("%s failed: %s", function, core::status_to_string(status));
  }
}

}  // namespace detail

const OperationSpec& operation_spec(Operation op) noexcept { return kOperations[static_cast<size_t>(op)]; }

qmx_status_t check_fitted(qmx_context_s* ctx, const qmx_estimator_s* est) noexcept {
  if (est == nullptr) {
    set_error(ctx, "estimator is NULL");
    return QMX_STATUS_NULL_POINTER;
  }
  if (est->fitted == 0) {
    set_error(ctx, "estimator is not fitted");
    return QMX_STATUS_NOT_FITTED;
  }
  return QMX_STATUS_OK;
}

bool role_allows(const qmx_estimator_s& est, Operation op) {
  const OperationSpec& spec = operation_spec(op);
  if ((est.row().roles & spec.roles) == 0) return false;
  return spec.capability == 0 || (est.adapter->capabilities() & spec.capability) != 0;
}

int64_t output_cols(const qmx_estimator_s& est, Operation op) {
  switch (operation_spec(op).width) {
    case OutputWidth::kTransformCols:
      return est.adapter->transform_cols();
    case OutputWidth::kNOutputs:
      return est.adapter->n_outputs();
    case OutputWidth::kPerRow:
      return 1;
    case OutputWidth::kQuery:
    default:
      return 0;
  }
}

qmx_status_t run_matrix_operation(qmx_context_s* ctx, const qmx_estimator_s* est, Operation op,
                                  const qmx_matrix_view_t* X, const qmx_matrix_view_t* out) {
  if (const qmx_status_t s = check_fitted(ctx, est); s != QMX_STATUS_OK) return s;
  if (out == nullptr) {
    set_error(ctx, "output view is NULL");
    return QMX_STATUS_NULL_POINTER;
  }
  if (!role_allows(*est, op)) return refuse_role(ctx);
  if (const qmx_status_t s = check_x(ctx, *est, X, out->rows); s != QMX_STATUS_OK) return s;
  if (qmx_matrix_view_validate(out) != QMX_STATUS_OK || out->dtype != QMX_DTYPE_F64 ||
      out->cols != output_cols(*est, op)) {
    set_error(ctx, "output view does not match the operation's output shape");
    return QMX_STATUS_SHAPE_MISMATCH;
  }
  if (!qmx::core::views_overlap(*X, *out)) {
    return guard_output(ctx, *est, op, *X, *out, run_result(ctx, *est, op, *X, *out));
  }
  if (same_view(*X, *out)) {
    // Out is X itself: the operation reads a copy of X and writes out directly, as it does
    // out of place; a failure puts X back from the copy, so that the caller's memory is as it
    // was. The copy is the estimator's own, kept across calls.
    std::unique_lock<std::mutex> lock(est->in_place_lock, std::try_to_lock);
    std::vector<double> own;
    std::vector<double>& input = lock.owns_lock() ? est->in_place_input : own;
    const qmx_matrix_view_t copy = copy_of(*X, input);
    const qmx_status_t status = guard_output(ctx, *est, op, copy, *out, run_result(ctx, *est, op, copy, *out));
    if (status != QMX_STATUS_OK) detail::copy_back(input, *out);
    return status;
  }
  // A kernel may read X after writing out (wavelet levels, projections, windowed fits), so an
  // output sharing X's memory gets a fresh scratch, copied out only on success. X is read
  // before the copy, while it still holds the input.
  std::vector<double> scratch;
  const qmx_matrix_view_t fresh = detail::output_scratch(*out, scratch);
  const qmx_status_t status = guard_output(ctx, *est, op, *X, fresh, run_result(ctx, *est, op, *X, fresh));
  if (status == QMX_STATUS_OK) detail::copy_back(scratch, *out);
  return status;
}

qmx_status_t run_predict_labels(qmx_context_s* ctx, const qmx_estimator_s* est, const qmx_matrix_view_t* X,
                                int64_t* labels, int64_t n_labels) {
  if (const qmx_status_t s = check_fitted(ctx, est); s != QMX_STATUS_OK) return s;
  if (labels == nullptr) return QMX_STATUS_NULL_POINTER;
  if (!role_allows(*est, Operation::kPredictLabels)) return refuse_role(ctx);
  if (const qmx_status_t s = check_x(ctx, *est, X, n_labels); s != QMX_STATUS_OK) return s;
  return est->adapter->predict_labels(ctx, *X, labels, est->row().method_id);
}

qmx_status_t run_apply_mask(qmx_context_s* ctx, const qmx_estimator_s* est, const qmx_matrix_view_t* X,
                            const qmx_matrix_view_t* y, uint8_t* mask, int64_t n_mask) {
  if (const qmx_status_t s = check_fitted(ctx, est); s != QMX_STATUS_OK) return s;
  if (mask == nullptr) return QMX_STATUS_NULL_POINTER;
  if (!role_allows(*est, Operation::kApplyMask)) return refuse_role(ctx);
  if (const qmx_status_t s = check_x(ctx, *est, X, n_mask); s != QMX_STATUS_OK) return s;
  if (y != nullptr) {
    if (const qmx_status_t s = check_input_view(ctx, y, "y"); s != QMX_STATUS_OK) return s;
    if (y->rows != X->rows || y->cols < 1) {
      set_error_named(ctx, "input has an incompatible length", "y");
      return QMX_STATUS_SHAPE_MISMATCH;
    }
  }
  return est->adapter->apply_mask(ctx, *X, y, mask);
}

}  // namespace qmx::estimator
