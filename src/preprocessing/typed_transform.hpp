// The typed transform interface, written once for every kernel family: a handle boxes
// one kernel state; exported functions test their views in one of three fixed orders and
// call the kernel. Every exported function of the interface maps any exception to 255
// and leaves no message (there is no context). A transform of finite input writes only
// finite values or answers 7 (OutputGuard).
#pragma once

#include <cstdint>
#include <new>
#include <type_traits>

#include "core/boundary.hpp"
#include "core/finite.hpp"
#include "core/output_guard.hpp"
#include "core/view.hpp"
#include "virazo/common.h"

namespace qmx::pp {

// Order A (SNV, local SNV, simple scaling): data types first, then extents, strides,
// contiguity, null data, shapes, and last the reach of both views (5).
qmx_status_t check_views_order_a(const qmx_matrix_view_t& X, const qmx_matrix_view_t& out) noexcept;

// Order B (the default): X's validity, type and contiguity, then the same on out (whose
// element type is `out_dtype`: I32 for the discretizers), then shapes. With `rows_only`
// (width-changing transforms) only the row counts are compared.
qmx_status_t check_views_order_b(const qmx_matrix_view_t& X, const qmx_matrix_view_t& out,
                                 qmx_dtype_t out_dtype = QMX_DTYPE_F64, bool rows_only = false) noexcept;

// Order C (the two percent conversions); 0 when both views are empty and equal in shape
// (without looking at the pointers). `*both_empty` tells the caller to stop there. The
// reach of both views comes last (5).
qmx_status_t check_views_order_c(const qmx_matrix_view_t& X, const qmx_matrix_view_t& out,
                                 bool* both_empty) noexcept;

// The single-view tests of a fit (steps 2 to 5 of order B).
qmx_status_t check_fit_view(const qmx_matrix_view_t& X) noexcept;

// What a fit learns from its matrix: the shape alone (a fitted width), or the values. A fit
// that learns from the values refuses a NaN or infinite cell with 1 before its state changes:
// a state learnt from one is non-finite or arbitrary, and so is every later transform, of
// clean data too.
enum class FitReads { kShape, kValues };

// 1 when one of the n values is NaN or infinite, else 0.
qmx_status_t check_finite_values(const double* values, int64_t n) noexcept;

enum class ViewOrder { kA, kB };

// Finite in, finite out: a transform whose input is finite writes only finite values;
// where it wrote a NaN or an infinity (a stored state no fit leaves, an overflow inside the
// kernel) the call answers 7, with `out` holding what the kernel wrote. `inputs_finite`
// false (a parameter that reaches the output is NaN or infinite) lets every output through,
// as a NaN or infinite cell of X does. Made after the view tests and before the kernel runs:
// an in-place kernel overwrites X. A kernel that tested every value finite as it wrote it
// says so in its result, and out is not read again.
class OutputGuard {
 public:
  OutputGuard(const qmx_matrix_view_t& X, const qmx_matrix_view_t& out, bool inputs_finite = true) noexcept;
  // What the call answers for the kernel's result: 7 as above when its status is 0, with
  // what is known of out.
  qmx::core::KernelResult verdict(const qmx::core::KernelResult& kernel) const noexcept;
  // The verdict's status.
  qmx_status_t check(const qmx::core::KernelResult& kernel) const noexcept { return verdict(kernel).status; }

 private:
  const qmx_matrix_view_t& X_;
  const qmx_matrix_view_t& out_;
  bool inputs_finite_;
  bool in_place_;
  // Known only for an in-place call, whose X the kernel overwrites.
  bool x_finite_ = true;
};

// The parameters of a family that reach the output: a kernel state whose double
// parameters all stay out of the output, or are refused unless finite at create.
struct NoOutputParams {
  template <class State>
  bool operator()(const State*) const noexcept {
    return true;
  }
};

// The double parameters of a family that reach the output, as members of its kernel state:
// a predicate that they are all finite.
template <class State, class... Member>
constexpr auto output_params(Member State::*... members) noexcept {
  return [=](const State* s) noexcept { return (qmx::core::is_finite(s->*members) && ...); };
}

// Runs `body` with the typed interface's exception policy: every exception is 255.
template <class F>
qmx_status_t guard(F&& body) noexcept {
  return qmx::core::guarded(nullptr, "", qmx::core::Policy::kAllInternal, static_cast<F&&>(body));
}

// guard for a body that answers a core::KernelResult: an exception is a bare 255.
template <class F>
qmx::core::KernelResult guard_result(F&& body) noexcept {
  qmx::core::KernelResult result;
  bool answered = false;
  const qmx_status_t status = guard([&]() -> qmx_status_t {
    result = body();
    answered = true;
    return result.status;
  });
  return answered ? result : qmx::core::KernelResult{status};
}

// The common box: one field, the kernel-state pointer.
template <class State>
struct Box {
  State* state = nullptr;
};

// create: null `out` -> 2; *out cleared; `params_ok` false -> 1; a null state -> 9 (or 1
// where `new_state` is itself the parameter test); a failed box allocation frees the
// state -> 9. A `new_state` taking a status pointer tells itself why it made no state.
template <class H, class State, class NewState, class FreeState>
qmx_status_t create_boxed(H** out, bool params_ok, NewState new_state, FreeState free_state,
                          qmx_status_t null_state_status = QMX_STATUS_OUT_OF_MEMORY) noexcept {
  if (out == nullptr) return QMX_STATUS_NULL_POINTER;
  *out = nullptr;
  return guard([&]() -> qmx_status_t {
    if (!params_ok) return QMX_STATUS_INVALID_ARGUMENT;
    State* state = nullptr;
    if constexpr (std::is_invocable_v<NewState&, qmx_status_t*>) {
      state = new_state(&null_state_status);
    } else {
      state = new_state();
    }
    if (state == nullptr) return null_state_status;
    H* handle = new (std::nothrow) H{};
    if (handle == nullptr) {
      free_state(state);
      return QMX_STATUS_OUT_OF_MEMORY;
    }
    handle->state = state;
    *out = handle;
    return QMX_STATUS_OK;
  });
}

template <class H, class FreeState>
void destroy_boxed(H* handle, FreeState free_state) noexcept {
  if (handle == nullptr) return;
  guard([&] {
    free_state(handle->state);
    delete handle;
    return QMX_STATUS_OK;
  });
}

// fit: null handle -> 2; the single-view tests; a non-finite value 1 where the fit `reads`
// the values; then the kernel's fit(state, X, rows, cols).
template <class H, class Fit>
qmx_status_t fit_boxed(H* handle, const qmx_matrix_view_t& X, Fit fit, FitReads reads) noexcept {
  if (handle == nullptr) return QMX_STATUS_NULL_POINTER;
  return guard([&]() -> qmx_status_t {
    if (const qmx_status_t s = check_fit_view(X); s != QMX_STATUS_OK) return s;
    const auto* x = static_cast<const double*>(X.data);
    if (reads == FitReads::kValues) {
      if (const qmx_status_t s = check_finite_values(x, X.rows * X.cols); s != QMX_STATUS_OK) return s;
    }
    return fit(handle->state, x, X.rows, X.cols);
  });
}

// transform of a same-shape transform: view tests of `order`, then
// apply(state, X, rows, cols, out) whose status (or core::KernelResult) is returned
// unchanged, or 7 by the OutputGuard; `params_finite(state)` tells whether the parameters
// that reach the output are finite. The answer carries what is known of out.
template <class H, class Apply, class ParamsFinite = NoOutputParams>
qmx::core::KernelResult transform_boxed(ViewOrder order, H* handle, const qmx_matrix_view_t& X,
                                        const qmx_matrix_view_t& out, Apply apply,
                                        ParamsFinite params_finite = {}) noexcept {
  if (handle == nullptr) return QMX_STATUS_NULL_POINTER;
  return guard_result([&]() -> qmx::core::KernelResult {
    const qmx_status_t s = order == ViewOrder::kA ? check_views_order_a(X, out) : check_views_order_b(X, out);
    if (s != QMX_STATUS_OK) return s;
    const OutputGuard finite(X, out, params_finite(handle->state));
    return finite.verdict(
        apply(handle->state, static_cast<const double*>(X.data), X.rows, X.cols, static_cast<double*>(out.data)));
  });
}

// transform of a width-changing transform (order B, rows compared only):
// apply(state, X, rows, cols, out_cols, out), under the OutputGuard as above.
template <class H, class Apply, class ParamsFinite = NoOutputParams>
qmx::core::KernelResult transform_boxed_width(H* handle, const qmx_matrix_view_t& X, const qmx_matrix_view_t& out,
                                              Apply apply, ParamsFinite params_finite = {}) noexcept {
  if (handle == nullptr) return QMX_STATUS_NULL_POINTER;
  return guard_result([&]() -> qmx::core::KernelResult {
    if (const qmx_status_t s = check_views_order_b(X, out, QMX_DTYPE_F64, true); s != QMX_STATUS_OK) return s;
    const OutputGuard finite(X, out, params_finite(handle->state));
    return finite.verdict(apply(handle->state, static_cast<const double*>(X.data), X.rows, X.cols, out.cols,
                                static_cast<double*>(out.data)));
  });
}

// The library's entry of the exported typed transform `name` over handle type H: it answers
// the status with what it knows of out, so that a guarding caller (the estimator) neither
// reads out again nor reads what the kernel never wrote.
#define QMX_TYPED_ENTRY(name, H) \
  qmx::core::KernelResult name##_result(H* handle, qmx_matrix_view_t X, qmx_matrix_view_t out)

// Defines the exported typed transform `name` as its entry's status, followed by the entry's
// body: one definition serves both.
#define QMX_TYPED_TRANSFORM(name, H)                                                          \
  QMX_TYPED_ENTRY(name, H);                                                                   \
  extern "C" QMX_API qmx_status_t name(H* handle, qmx_matrix_view_t X, qmx_matrix_view_t out) { \
    return name##_result(handle, X, out).status;                                              \
  }                                                                                           \
  QMX_TYPED_ENTRY(name, H)

// is_fitted: null handle or out -> 2; else the kernel's flag.
template <class H, class IsFitted>
qmx_status_t is_fitted_boxed(const H* handle, int32_t* out, IsFitted is_fitted) noexcept {
  if (handle == nullptr || out == nullptr) return QMX_STATUS_NULL_POINTER;
  return guard([&] {
    *out = is_fitted(handle->state) != 0 ? 1 : 0;
    return QMX_STATUS_OK;
  });
}

}  // namespace qmx::pp
