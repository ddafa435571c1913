// Signal-type conversions: percent <-> fraction, reflectance or transmittance to
// absorbance (A = -log10 T), absorbance to transmittance (T = 10^-A) and the
// Kubelka-Munk function f(R) = (1 - R)^2 / (2R). Kernels, typed interface, the load-time
// initializer of the two percent handles and the one-time default handles.
#include "preprocessing/signal_conversion.hpp"

#include <cmath>
#include <cstdlib>

#include "core/alloc.hpp"
#include "preprocessing/typed_entries.hpp"

using qmx::pp::guard;
using qmx::pp::ViewOrder;

namespace {

// -1 / ln 10 and -ln 10: the logarithm and power of ten through the natural ones.
constexpr double kMinusInvLn10 = -0.4342944819032518;
constexpr double kMinusLn10 = -2.302585092994046;
// Floor for T in the default case, capping absorbance at -log10(1e-10) = 10. The create functions
// compare epsilon with it by exact equality to choose a shared handle.
constexpr double kDefaultEpsilon = 1e-10;

// No parameters are needed, so one static object serves every caller; apply tests its address for
// null and reads no field of it.
qmx_pp_pct_to_frac_state_t g_pct_to_frac_state{0};
qmx_pp_frac_to_pct_state_t g_frac_to_pct_state{0};

// The tests every conversion makes before touching an element.
qmx_status_t check_apply(const void* state, const double* X, int64_t rows, int64_t cols, const double* out,
                         bool* empty) noexcept {
  *empty = false;
  if (X == nullptr || out == nullptr || state == nullptr) return QMX_STATUS_NULL_POINTER;
  if (rows < 0 || cols < 0) return QMX_STATUS_INVALID_ARGUMENT;
  *empty = rows == 0 || cols == 0;
  return QMX_STATUS_OK;
}

// Runs `f` over rows x cols contiguous elements in order.
template <class F>
void map_elements(const double* X, int64_t rows, int64_t cols, double* out, F f) noexcept {
  // Both pointers advance by cols, so rows cannot have padding between them. Each element is read
  // before its own slot is written, which lets out be X itself; an out starting a few elements
  // after X would overwrite inputs still to be read.
  for (int64_t i = 0; i < rows; ++i, X += cols, out += cols) {
    for (int64_t j = 0; j < cols; ++j) out[j] = f(X[j]);
  }
}

// Common body of the five kernels: the checks, then `f` once per element. `f` must not throw,
// since a throw out of a noexcept function ends the program.
template <class F>
qmx_status_t convert(const void* state, const double* X, int64_t rows, int64_t cols, double* out, F f) noexcept {
  bool empty = false;
  if (const qmx_status_t s = check_apply(state, X, rows, cols, out, &empty); s != QMX_STATUS_OK || empty) return s;
  map_elements(X, rows, cols, out, f);
  return QMX_STATUS_OK;
}

double percent_to_fraction(double x) noexcept { return x / 100.0; }
double fraction_to_percent(double x) noexcept { return x * 100.0; }

// Scales percent to a fraction, raises it to at least epsilon, then takes -log10. For 10 percent,
// t = 0.1 and ln t = -2.3026, which times -0.4343 gives 1. The logarithm is thus not taken of zero
// or a negative number.
double to_absorbance(double x, bool is_percent, double epsilon) noexcept {
  const double t = is_percent ? x / 100.0 : x;
  // The order of the comparison matters: epsilon > NaN is false, so t is picked. As t > epsilon ?
  // t : epsilon, a NaN would turn into epsilon.
  const double clipped = epsilon > t ? epsilon : t;  // a NaN T stays NaN
  return std::log(clipped) * kMinusInvLn10;
}

// Undoes to_absorbance, up to rounding, for values that were not clipped: x = 1 gives exp(-2.3026)
// = 0.1, or 10 in percent. There is no clipping here, so a negative absorbance gives T above 1.
double from_absorbance(double x, bool is_percent) noexcept {
  const double t = std::exp(x * kMinusLn10);
  return is_percent ? t * 100.0 : t;
}

// Clips R into [epsilon, 1 - epsilon], then evaluates the function: r = 0.5 gives 0.25 / 1 = 0.25.
double kubelka_munk(double x, bool is_percent, double epsilon) noexcept {
  const double r = is_percent ? x / 100.0 : x;
  const double upper = 1.0 - epsilon;
  // The lower bound keeps the divisor 2 * rc away from zero: at epsilon 1e-10 an r of 0 gives
  // about 5e9. The upper bound turns an r of 1 or more into a tiny positive result. NaN fails both
  // comparisons and passes through.
  const double rc = r < epsilon ? epsilon : (r > upper ? upper : r);
  const double a = 1.0 - rc;
  return a * a / (2.0 * rc);
}

}  // namespace

// ---- Kernels ---------------------------------------------------------------------------

qmx_pp_pct_to_frac_state_t* qmx_pp_pct_to_frac_state_new() noexcept { return &g_pct_to_frac_state; }
// The state is a static object, so there is nothing to release and the pointer stays usable
// afterwards.
void qmx_pp_pct_to_frac_state_free(qmx_pp_pct_to_frac_state_t* /*state*/) noexcept {}
qmx_status_t qmx_pp_pct_to_frac_apply(const qmx_pp_pct_to_frac_state_t* state, const double* X, int64_t rows,
                                      int64_t cols, double* out) noexcept {
  return convert(state, X, rows, cols, out, percent_to_fraction);
}

qmx_pp_frac_to_pct_state_t* qmx_pp_frac_to_pct_state_new() noexcept { return &g_frac_to_pct_state; }
void qmx_pp_frac_to_pct_state_free(qmx_pp_frac_to_pct_state_t* /*state*/) noexcept {}
qmx_status_t qmx_pp_frac_to_pct_apply(const qmx_pp_frac_to_pct_state_t* state, const double* X, int64_t rows,
                                      int64_t cols, double* out) noexcept {
  return convert(state, X, rows, cols, out, fraction_to_percent);
}

qmx_pp_to_absorbance_state_t* qmx_pp_to_absorbance_state_new(int32_t is_percent, int32_t clip_negative,
                                                             double epsilon) noexcept {
  // Written as a negated test so that NaN, which fails every ordered comparison, is refused along
  // with zero and negative values; epsilon <= 0.0 would let it in.
  if (!(epsilon > 0.0)) return nullptr;
  auto* state = static_cast<qmx_pp_to_absorbance_state_t*>(qmx::core::xmalloc(sizeof(qmx_pp_to_absorbance_state_t)));
  if (state == nullptr) return nullptr;
  state->is_percent = is_percent != 0 ? 1 : 0;
  state->epsilon = epsilon;
  state->clip_negative = clip_negative != 0 ? 1 : 0;
  return state;
}

void qmx_pp_to_absorbance_state_free(qmx_pp_to_absorbance_state_t* state) noexcept { std::free(state); }

qmx_status_t qmx_pp_to_absorbance_apply(const qmx_pp_to_absorbance_state_t* state, const double* X, int64_t rows,
                                        int64_t cols, double* out) noexcept {
  // convert tests state too, but the two fields are read before it runs, so null has to be caught
  // here.
  if (state == nullptr) return QMX_STATUS_NULL_POINTER;
  const bool is_percent = state->is_percent != 0;
  const double epsilon = state->epsilon;
  return convert(state, X, rows, cols, out, [=](double x) { return to_absorbance(x, is_percent, epsilon); });
}

qmx_pp_from_absorbance_state_t* qmx_pp_from_absorbance_state_new(int32_t is_percent) noexcept {
  auto* state =
      static_cast<qmx_pp_from_absorbance_state_t*>(qmx::core::xmalloc(sizeof(qmx_pp_from_absorbance_state_t)));
  if (state != nullptr) state->is_percent = is_percent != 0 ? 1 : 0;
  return state;
}

void qmx_pp_from_absorbance_state_free(qmx_pp_from_absorbance_state_t* state) noexcept { std::free(state); }

qmx_status_t qmx_pp_from_absorbance_apply(const qmx_pp_from_absorbance_state_t* state, const double* X, int64_t rows,
                                          int64_t cols, double* out) noexcept {
  if (state == nullptr) return QMX_STATUS_NULL_POINTER;
  const bool is_percent = state->is_percent != 0;
  return convert(state, X, rows, cols, out, [=](double x) { return from_absorbance(x, is_percent); });
}

qmx_pp_kubelka_munk_state_t* qmx_pp_kubelka_munk_state_new(int32_t is_percent, double epsilon) noexcept {
  // Below 0.5, epsilon stays under 1 - epsilon, so the clip range in kubelka_munk is not empty;
  // 0.6 would ask for [0.6, 0.4]. NaN fails the test as well.
  if (!(epsilon > 0.0 && epsilon < 0.5)) return nullptr;
  auto* state = static_cast<qmx_pp_kubelka_munk_state_t*>(qmx::core::xmalloc(sizeof(qmx_pp_kubelka_munk_state_t)));
  if (state == nullptr) return nullptr;
  state->is_percent = is_percent != 0 ? 1 : 0;
  state->epsilon = epsilon;
  return state;
}

void qmx_pp_kubelka_munk_state_free(qmx_pp_kubelka_munk_state_t* state) noexcept { std::free(state); }

qmx_status_t qmx_pp_kubelka_munk_apply(const qmx_pp_kubelka_munk_state_t* state, const double* X, int64_t rows,
                                       int64_t cols, double* out) noexcept {
  if (state == nullptr) return QMX_STATUS_NULL_POINTER;
  const bool is_percent = state->is_percent != 0;
  const double epsilon = state->epsilon;
  return convert(state, X, rows, cols, out, [=](double x) { return kubelka_munk(x, is_percent, epsilon); });
}

// ---- Shared handles --------------------------------------------------------------------

qmx_pp_pct_to_frac_handle_t g_pct_to_frac_handle{nullptr};
qmx_pp_frac_to_pct_handle_t g_frac_to_pct_handle{nullptr};

namespace {

// The library's load-time initializer: the two percent handles exist before any call.
struct PercentHandlesInitializer {
  // Both handles are constant-initialized to null, so their own initialization cannot undo these
  // stores at load time. The state functions return addresses of static objects and cannot fail.
  PercentHandlesInitializer() noexcept {
    g_pct_to_frac_handle.state = qmx_pp_pct_to_frac_state_new();
    g_frac_to_pct_handle.state = qmx_pp_frac_to_pct_state_new();
  }
};
const PercentHandlesInitializer k_percent_handles_initializer;

// One-time defaults (thread-safe function-local statics). A failed first creation is
// not retried: the create calls keep answering 9.
qmx_pp_to_absorbance_handle_t* default_to_absorbance_handle() noexcept {
  // Fraction input, clip flag set, default epsilon: these arguments must match the test in
  // qmx_transform_to_absorbance_create, which picks this handle without passing its parameters on.
  static qmx_pp_to_absorbance_state_t* const state = qmx_pp_to_absorbance_state_new(0, 1, kDefaultEpsilon);
  // Initialized after state because it copies the pointer; the 1 is is_default, which keeps
  // destroy from freeing the box and the state.
  static qmx_pp_to_absorbance_handle_t handle{{state}, 1};
  return state == nullptr ? nullptr : &handle;
}

qmx_pp_from_absorbance_handle_t* default_from_absorbance_handle() noexcept {
  static qmx_pp_from_absorbance_state_t* const state = qmx_pp_from_absorbance_state_new(0);
  static qmx_pp_from_absorbance_handle_t handle{{state}, 1};
  return state == nullptr ? nullptr : &handle;
}

qmx_pp_kubelka_munk_handle_t* default_kubelka_munk_handle() noexcept {
  // Nothing is allocated, so unlike the two defaults above this one has no failure case. Its null
  // state is why the transform branches on is_default first.
  static qmx_pp_kubelka_munk_handle_t handle{{nullptr}, 1};
  return &handle;
}

// Stores a shared handle in *out: 9 when it could not be made.
template <class H>
qmx_status_t hand_out(H** out, H* shared) noexcept {
  *out = shared;
  return shared == nullptr ? QMX_STATUS_OUT_OF_MEMORY : QMX_STATUS_OK;
}

// Several callers may hold the same default handle, so destroy leaves it alone. Other handles, and
// null, go on to destroy_boxed with the function that frees their state.
template <class H, class FreeState>
void destroy_unless_default(H* handle, FreeState free_state) noexcept {
  if (handle != nullptr && handle->is_default != 0) return;
  qmx::pp::destroy_boxed(handle, free_state);
}

// Order C then the conversion inline over rows x cols elements.
template <class H, class F>
qmx::core::KernelResult transform_percent(const H* handle, const qmx_matrix_view_t& X, const qmx_matrix_view_t& out,
                                          F f) noexcept {
  // The handle is tested but not its state: the conversion comes in as f and needs no parameters.
  if (handle == nullptr) return QMX_STATUS_NULL_POINTER;
  return qmx::pp::guard_result([&]() -> qmx::core::KernelResult {
    bool both_empty = false;
    const qmx_status_t s = qmx::pp::check_views_order_c(X, out, &both_empty);
    if (s != QMX_STATUS_OK || both_empty) return s;
    const qmx::pp::OutputGuard finite(X, out);
    // map_elements steps by cols and sees no strides, so both views must be contiguous double data
    // by this point.
    map_elements(static_cast<const double*>(X.data), X.rows, X.cols, static_cast<double*>(out.data), f);
    return finite.verdict(QMX_STATUS_OK);
  });
}

}  // namespace

// ---- Typed interface -------------------------------------------------------------------

extern "C" QMX_API qmx_status_t qmx_transform_percent_to_fraction_create(qmx_pp_pct_to_frac_handle_t** out) {
  if (out == nullptr) return QMX_STATUS_NULL_POINTER;
  // The state is null until the load-time initializer has run; a static initializer elsewhere that
  // calls this earlier gets a null handle and QMX_STATUS_OUT_OF_MEMORY.
  return hand_out(out, g_pct_to_frac_handle.state == nullptr ? nullptr : &g_pct_to_frac_handle);
}

// Does nothing because the handle is a process-wide variable: one caller's destroy must not take
// it from the others.
extern "C" QMX_API void qmx_transform_percent_to_fraction_destroy(qmx_pp_pct_to_frac_handle_t* /*handle*/) {}

QMX_TYPED_TRANSFORM(qmx_transform_percent_to_fraction_transform, qmx_pp_pct_to_frac_handle_t) {
  return transform_percent(handle, X, out, percent_to_fraction);
}

extern "C" QMX_API qmx_status_t qmx_transform_fraction_to_percent_create(qmx_pp_frac_to_pct_handle_t** out) {
  if (out == nullptr) return QMX_STATUS_NULL_POINTER;
  return hand_out(out, g_frac_to_pct_handle.state == nullptr ? nullptr : &g_frac_to_pct_handle);
}

extern "C" QMX_API void qmx_transform_fraction_to_percent_destroy(qmx_pp_frac_to_pct_handle_t* /*handle*/) {}

QMX_TYPED_TRANSFORM(qmx_transform_fraction_to_percent_transform, qmx_pp_frac_to_pct_handle_t) {
  return transform_percent(handle, X, out, fraction_to_percent);
}

extern "C" QMX_API qmx_status_t qmx_transform_to_absorbance_create(qmx_pp_to_absorbance_handle_t** out,
                                                                   int32_t is_percent, double epsilon,
                                                                   int32_t clip_negative) {
  const bool params_ok = epsilon > 0.0;
  // Exact defaults share one handle. Any nonzero clip_negative qualifies, as the state would store
  // it as 1 anyway; an epsilon of 1e-9 does not. A null out skips this branch because hand_out
  // writes through it.
  if (out != nullptr && params_ok && is_percent == 0 && clip_negative != 0 && epsilon == kDefaultEpsilon) {
    return hand_out(out, default_to_absorbance_handle());
  }
  return qmx::pp::create_boxed<qmx_pp_to_absorbance_handle_t, qmx_pp_to_absorbance_state_t>(
      out, params_ok, [&] { return qmx_pp_to_absorbance_state_new(is_percent, clip_negative, epsilon); },
      qmx_pp_to_absorbance_state_free);
}

extern "C" QMX_API void qmx_transform_to_absorbance_destroy(qmx_pp_to_absorbance_handle_t* handle) {
  destroy_unless_default(handle, qmx_pp_to_absorbance_state_free);
}

QMX_TYPED_TRANSFORM(qmx_transform_to_absorbance_transform, qmx_pp_to_absorbance_handle_t) {
  // An infinite epsilon passes create and clips every value to it.
  return qmx::pp::transform_boxed(ViewOrder::kB, handle, X, out, qmx_pp_to_absorbance_apply,
                                  qmx::pp::output_params(&qmx_pp_to_absorbance_state_t::epsilon));
}

extern "C" QMX_API qmx_status_t qmx_transform_from_absorbance_create(qmx_pp_from_absorbance_handle_t** out,
                                                                     int32_t is_percent) {
  if (out != nullptr && is_percent == 0) return hand_out(out, default_from_absorbance_handle());
  return qmx::pp::create_boxed<qmx_pp_from_absorbance_handle_t, qmx_pp_from_absorbance_state_t>(
      out, true, [&] { return qmx_pp_from_absorbance_state_new(is_percent); }, qmx_pp_from_absorbance_state_free);
}

extern "C" QMX_API void qmx_transform_from_absorbance_destroy(qmx_pp_from_absorbance_handle_t* handle) {
  destroy_unless_default(handle, qmx_pp_from_absorbance_state_free);
}

QMX_TYPED_TRANSFORM(qmx_transform_from_absorbance_transform, qmx_pp_from_absorbance_handle_t) {
  return qmx::pp::transform_boxed(ViewOrder::kB, handle, X, out, qmx_pp_from_absorbance_apply);
}

extern "C" QMX_API qmx_status_t qmx_transform_kubelka_munk_create(qmx_pp_kubelka_munk_handle_t** out,
                                                                  int32_t is_percent, double epsilon) {
  // The same bounds as in qmx_pp_kubelka_munk_state_new; keep the two in step, or create could
  // accept a value that then yields a null state.
  const bool params_ok = epsilon > 0.0 && epsilon < 0.5;
  if (out != nullptr && params_ok && is_percent == 0 && epsilon == kDefaultEpsilon) {
    return hand_out(out, default_kubelka_munk_handle());
  }
  return qmx::pp::create_boxed<qmx_pp_kubelka_munk_handle_t, qmx_pp_kubelka_munk_state_t>(
      out, params_ok, [&] { return qmx_pp_kubelka_munk_state_new(is_percent, epsilon); },
      qmx_pp_kubelka_munk_state_free);
}

extern "C" QMX_API void qmx_transform_kubelka_munk_destroy(qmx_pp_kubelka_munk_handle_t* handle) {
  destroy_unless_default(handle, qmx_pp_kubelka_munk_state_free);
}

QMX_TYPED_TRANSFORM(qmx_transform_kubelka_munk_transform, qmx_pp_kubelka_munk_handle_t) {
  if (handle != nullptr && handle->is_default != 0) {
    // The default handle has no state: convert with the default arguments here.
    return qmx::pp::guard_result([&]() -> qmx::core::KernelResult {
      if (const qmx_status_t s = qmx::pp::check_views_order_b(X, out); s != QMX_STATUS_OK) return s;
      const auto* x = static_cast<const double*>(X.data);
      auto* o = static_cast<double*>(out.data);
      // Follows the view check, so a view error is returned first. Null data that gets this far is
      // an error even with no rows, as in check_apply.
      if (x == nullptr || o == nullptr) return QMX_STATUS_NULL_POINTER;
      const qmx::pp::OutputGuard finite(X, out);
      // These constants replace the absent state and must equal the values that
      // qmx_transform_kubelka_munk_create tests for.
      map_elements(x, X.rows, X.cols, o, [](double v) { return kubelka_munk(v, false, kDefaultEpsilon); });
      return finite.verdict(QMX_STATUS_OK);
    });
  }
  return qmx::pp::transform_boxed(ViewOrder::kB, handle, X, out, qmx_pp_kubelka_munk_apply);
}
