// The guards in front of every estimator operation, written once over a table: which roles
// a method must play, which capability its adapter must announce, and how wide the output
// is. The exported estimator functions and the pipelines run operations only through them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/boundary.hpp"
#include "core/context.hpp"
#include "estimator/estimator.hpp"
#include "virazo/common.h"

namespace qmx::estimator {

enum class Operation : int32_t {
  kTransform,
  kPredict,
  kDecisionFunction,
  kPredictProba,
  kPredictLabels,
  kApplyMask,
  kTransformCols,
  kClasses,
  kSelectedIndices,
};

// Width of the operation's output matrix.
enum class OutputWidth : int32_t {
  kTransformCols,  // the adapter's transform_cols
  kNOutputs,       // the adapter's n_outputs
  kPerRow,         // one value per row of X, not a matrix
  kQuery,          // no output matrix
};

// A matrix operation of the adapter, for the operations that write an output view.
using MatrixOperation = qmx_status_t (Adapter::*)(qmx_context_s*, const qmx_matrix_view_t&,
                                                  const qmx_matrix_view_t&) const;

struct OperationSpec {
  uint32_t roles;       // the row must share a bit with these
  uint64_t capability;  // the adapter must announce it; 0 tests nothing
  OutputWidth width;
  MatrixOperation run;  // null for the operations without an output matrix
};

const OperationSpec& operation_spec(Operation op) noexcept;

namespace detail {

// The text an earlier call left in the caller's context, set aside while one call runs: the
// context keeps its last message across calls, so only a text emptied first tells whether
// this call left one of its own.
class EarlierMessage {
 public:
  explicit EarlierMessage(qmx_context_s& ctx) noexcept;
  // After the call: a failure that left no message gets "<function> failed for method
  // '<method>': <status text>" (without the method when it is not known); a success that left
  // none gets the earlier text back, so that it still reads as the last error.
  void settle(qmx_status_t status, const char* function, const char* method) noexcept;

 private:
  qmx_context_s& ctx_;
  size_t length_ = 0;
  char text_[sizeof(qmx_context_s::error)];
};

}  // namespace detail

// The one place where the estimator functions that take a context meet a caller's null
// context: `body` always gets a context, the caller's or else a scratch one of this call
// (built only then: a context holds a 4 KiB message buffer), so everything below the
// exported functions runs as with a fresh default context and the scratch's messages are
// dropped. Being per call and on the stack, the scratch keeps const estimators shareable.
// An escaping exception becomes 9 "out of memory" or 255 with its own text. It is also the
// one place that gives every failure a message: where nothing below said why, the generic
// one names the function `name` and the registry id `method` (null when not known).
template <class F>
qmx_status_t with_context(qmx_context_s* ctx, const char* name, const char* method, F&& body) noexcept {
  if (ctx != nullptr) {
    detail::EarlierMessage earlier(*ctx);
    const qmx_status_t status = core::guarded(ctx, name, core::Policy::kExceptionText, [&] { return body(ctx); });
    earlier.settle(status, name, method);
    return status;
  }
  core::Context scratch;
  return core::guarded(&scratch, name, core::Policy::kExceptionText, [&] { return body(&scratch); });
}

// The registry id of an estimator, for with_context; null for a null estimator.
inline const char* method_of(const qmx_estimator_s* est) noexcept {
  return est != nullptr ? est->row().method_id : nullptr;
}

inline constexpr const char* kRoleMessage = "operation is not part of this method's role interfaces";

// Null estimator: 2 "estimator is NULL"; not fitted: 6 "estimator is not fitted".
qmx_status_t check_fitted(qmx_context_s* ctx, const qmx_estimator_s* est) noexcept;
// The role test, then the capability test; false when either fails. Leaves no message.
bool role_allows(const qmx_estimator_s& est, Operation op);
// The number of output columns the operation promises for a fitted estimator.
int64_t output_cols(const qmx_estimator_s& est, Operation op);

// transform, predict, decision_function and predict_proba: every check in its order, then
// the adapter's operation, whose status and message pass through. Throws what the adapter
// throws.
qmx_status_t run_matrix_operation(qmx_context_s* ctx, const qmx_estimator_s* est, Operation op,
                                  const qmx_matrix_view_t* X, const qmx_matrix_view_t* out);
// One label per row of X.
qmx_status_t run_predict_labels(qmx_context_s* ctx, const qmx_estimator_s* est, const qmx_matrix_view_t* X,
                                int64_t* labels, int64_t n_labels);
// One keep flag per row of X; `y` may be null.
qmx_status_t run_apply_mask(qmx_context_s* ctx, const qmx_estimator_s* est, const qmx_matrix_view_t* X,
                            const qmx_matrix_view_t* y, uint8_t* mask, int64_t n_mask);

}  // namespace qmx::estimator
