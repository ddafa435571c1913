// The wavelength resampler: fitted on the source axis, it interpolates every spectrum
// onto a target axis (linear, nearest or not-a-knot cubic), optionally cropping the
// source axis first; its fitted axis saves and loads through the state thunks.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <cstring>

#include "core/alloc.hpp"
#include "core/c_scratch.hpp"
#include "core/finite.hpp"
#include "preprocessing/resampling.hpp"
#include "preprocessing/typed_entries.hpp"

using qmx::pp::kResampleCubic;
using qmx::pp::kResampleLinear;
using qmx::pp::kResampleNearest;

namespace {

// Finite and strictly increasing: an axis on which interpolation means something.
bool finite_increasing(const double* v, int64_t n) noexcept {
  return qmx::core::all_finite(v, static_cast<size_t>(n)) && qmx::pp::first_out_of_order(v, n) < 0;
}

void release_fitted(qmx_pp_resampler_state_t* s) noexcept {
  std::free(s->axis);
  std::free(s->kept);
  std::free(s->segment);
  std::free(s->below);
  std::free(s->above);
  std::free(s->spans);
  s->axis = nullptr;
  s->kept = nullptr;
  s->segment = nullptr;
  s->below = nullptr;
  s->above = nullptr;
  s->spans = nullptr;
  s->axis_count = 0;
  s->fitted = 0;
}

// Locates every target point on the axis and precomputes what the method needs; the
// caller releases everything on failure.
qmx_status_t state_prepare(qmx_pp_resampler_state_t* s) noexcept {
  const int64_t n = s->axis_count;
  const double* x = s->axis;
  if (s->method == kResampleCubic) {
    if (n < 4) return QMX_STATUS_INVALID_ARGUMENT;
  } else {
    if (s->target_count == -1) {
      s->fitted = 1;
      return QMX_STATUS_OK;
    }
    if (n < 2) return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (s->target_count != -1) {
    const int64_t m = s->target_count;
    s->segment = qmx::core::xmalloc_array<int64_t>(m);
    s->below = qmx::core::xmalloc_array<int32_t>(m);
    s->above = qmx::core::xmalloc_array<int32_t>(m);
    if (s->segment == nullptr || s->below == nullptr || s->above == nullptr) return QMX_STATUS_OUT_OF_MEMORY;
    for (int64_t k = 0; k < m; ++k) {
      const double t = s->target[k];
      s->below[k] = 0;
      s->above[k] = 0;
      if (t < x[0]) {
        s->below[k] = 1;
        s->segment[k] = 0;
      } else if (t > x[n - 1]) {
        s->above[k] = 1;
        s->segment[k] = n - 2;
      } else {
        int64_t lo = 0;
        int64_t hi = n - 1;
        while (lo + 1 < hi) {
          const int64_t mid = (lo + hi) / 2;
          if (t >= x[mid]) {
            lo = mid;
          } else {
            hi = mid;
          }
        }
        s->segment[k] = lo;
      }
    }
  }
  if (s->method == kResampleCubic) {
    s->spans = qmx::core::xmalloc_array<double>(n - 1);
    if (s->spans == nullptr) return QMX_STATUS_OUT_OF_MEMORY;
    for (int64_t i = 0; i + 1 < n; ++i) s->spans[i] = x[i + 1] - x[i];
  }
  s->fitted = 1;
  return QMX_STATUS_OK;
}

// The tridiagonal system for the second derivatives M_1 .. M_(n-2) of the not-a-knot cubic
// spline through (x, y), with the not-a-knot conditions folded into its first and last
// rows, depends on the spans h alone: its forward elimination (Thomas algorithm, no
// pivoting) is done once per call, and each row then carries only its right-hand side
// through. `diag` ends as the eliminated diagonal, `w` holds the multipliers of rows
// 2 .. n-2; each array holds n doubles. False when a coefficient is not finite or an end
// row's product of spans falls below the normal range: spans whose products overflow or
// underflow.
bool factor_not_a_knot(const double* h, int64_t n, double* diag, double* sup, double* w) noexcept {
  const int64_t last = n - 2;
  diag[1] = (h[0] + 2.0 * h[1]) * (h[0] + h[1]) / h[1];
  sup[1] = (h[1] * h[1] - h[0] * h[0]) / h[1];
  for (int64_t i = 2; i < last; ++i) {
    diag[i] = 2.0 * (h[i - 1] + h[i]);
    sup[i] = h[i];
  }
  diag[last] = (2.0 * h[last - 1] + h[last]) * (h[last - 1] + h[last]) / h[last - 1];
  bool finite = qmx::core::is_finite(sup[1]);
  for (int64_t i = 2; i <= last; ++i) {
    const double sub = i == last ? (h[last - 1] * h[last - 1] - h[last] * h[last]) / h[last - 1] : h[i - 1];
    w[i] = sub / diag[i - 1];
    diag[i] -= w[i] * sup[i - 1];
    finite = finite && qmx::core::is_finite(w[i]) && qmx::core::is_finite(sup[i - 1]);
  }
  for (int64_t i = 1; i <= last; ++i) finite = finite && qmx::core::is_finite(diag[i]);
  // The end rows multiply spans: a product below the normal range has lost its digits.
  const auto normal = [](double v) { return v >= DBL_MIN; };
  return finite && qmx::core::is_finite(h[0] + h[1]) && qmx::core::is_finite(h[last - 1] + h[last]) &&
         normal(h[0] * h[0]) && normal(h[1] * h[1]) && normal(h[last - 1] * h[last - 1]) &&
         normal(h[last] * h[last]);
}

// M for the values y of one row, on a system factor_not_a_knot eliminated; `rhs` holds n
// doubles. M_0 and M_(n-1) follow from the not-a-knot conditions.
void not_a_knot_second_derivatives(const double* y, const double* h, int64_t n, const double* diag,
                                   const double* sup, const double* w, double* rhs, double* M) noexcept {
  const int64_t last = n - 2;
  for (int64_t i = 1; i <= last; ++i) rhs[i] = 6.0 * ((y[i + 1] - y[i]) / h[i] - (y[i] - y[i - 1]) / h[i - 1]);
  for (int64_t i = 2; i <= last; ++i) rhs[i] -= w[i] * rhs[i - 1];
  M[last] = rhs[last] / diag[last];
  for (int64_t i = last - 1; i >= 1; --i) M[i] = (rhs[i] - sup[i] * M[i + 1]) / diag[i];
  M[0] = ((h[0] + h[1]) * M[1] - h[0] * M[2]) / h[1];
  M[n - 1] = ((h[last - 1] + h[last]) * M[last] - h[last] * M[last - 1]) / h[last - 1];
}

// The exponent k for which 2^k times the geometric middle of the smallest and the largest
// span is about 1: the squares of the spans and the quotients of the spline's end rows
// then stay in range for any axis whose spans differ by less than about 2^500.
int centring_exponent(const double* x, int64_t n) noexcept {
  int lo = std::numeric_limits<int>::max();
  int hi = std::numeric_limits<int>::min();
  for (int64_t i = 0; i + 1 < n; ++i) {
    // In halves where the span itself overflows (an axis over both signs).
    const double span = x[i + 1] - x[i];
    const int e = qmx::core::is_finite(span) ? std::ilogb(span) : std::ilogb(x[i + 1] * 0.5 - x[i] * 0.5) + 1;
    lo = std::min(lo, e);
    hi = std::max(hi, e);
  }
  return -(lo + hi) / 2;
}

// Whether every span and every distance from a computed target point to its segment's
// left end is finite (and, for the cubic's per-point terms, six spans too): with the
// factor's coefficients, every quantity of the interpolation that the axis alone decides.
bool axis_terms_finite(const qmx_pp_resampler_state_t& s, const double* x, const double* t,
                       const double* h) noexcept {
  const bool cubic = s.method == qmx::pp::kResampleCubic;
  for (int64_t i = 0; cubic && i + 1 < s.axis_count; ++i) {
    if (!qmx::core::is_finite(6.0 * h[i])) return false;
  }
  for (int64_t k = 0; k < s.target_count; ++k) {
    if ((s.below[k] != 0 || s.above[k] != 0) && s.extrapolate == 0) continue;
    const int64_t i = s.segment[k];
    if (!qmx::core::is_finite(x[i + 1] - x[i]) || !qmx::core::is_finite(t[k] - x[i])) return false;
  }
  return true;
}

// Index of the axis point nearest to t; a point exactly on a midpoint takes the lower index.
int64_t nearest_index(const double* x, int64_t n, double t) noexcept {
  int64_t lo = 0;
  int64_t hi = n - 1;
  while (lo < hi) {
    const int64_t mid = (lo + hi) / 2;
    if (t > 0.5 * x[mid + 1] + 0.5 * x[mid]) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

}  // namespace

int64_t qmx::pp::first_out_of_order(const double* v, int64_t n) noexcept {
  for (int64_t i = 1; i < n; ++i) {
    if (!(v[i] > v[i - 1])) return i;
  }
  return -1;
}

qmx_pp_resampler_state_t* qmx_pp_resampler_state_new(const double* target, int64_t target_count, int32_t method,
                                                     int32_t use_crop, int32_t bounds_error, int32_t extrapolate,
                                                     double crop_min, double crop_max, double fill_value) noexcept {
  if (static_cast<uint32_t>(method) > 2) return nullptr;
  if (target_count != -1 && (target_count < 1 || target == nullptr || !finite_increasing(target, target_count))) {
    return nullptr;
  }
  if (use_crop != 0 && !(crop_min <= crop_max)) return nullptr;
  auto* s = static_cast<qmx_pp_resampler_state_t*>(qmx::core::xcalloc(1, sizeof(qmx_pp_resampler_state_t)));
  if (s == nullptr) return nullptr;
  if (target_count != -1) {
    s->target = qmx::core::xmalloc_array<double>(target_count);
    if (s->target == nullptr) {
      std::free(s);
      return nullptr;
    }
    std::memcpy(s->target, target, static_cast<size_t>(target_count) * sizeof(double));
  }
  s->method = method;
  s->use_crop = use_crop != 0 ? 1 : 0;
  s->crop_min = crop_min;
  s->crop_max = crop_max;
  s->fill_value = fill_value;
  s->bounds_error = bounds_error != 0 ? 1 : 0;
  s->extrapolate = extrapolate != 0 ? 1 : 0;
  s->target_count = target_count;
  return s;
}

void qmx_pp_resampler_state_free(qmx_pp_resampler_state_t* state) noexcept {
  if (state == nullptr) return;
  release_fitted(state);
  std::free(state->target);
  std::free(state);
}

int32_t qmx_pp_resampler_state_is_fitted(const qmx_pp_resampler_state_t* state) noexcept {
  return state != nullptr && state->fitted != 0 ? 1 : 0;
}

int64_t qmx_pp_resampler_state_input_cols(const qmx_pp_resampler_state_t* state) noexcept {
  return qmx_pp_resampler_state_is_fitted(state) != 0 ? state->source_count : 0;
}

int64_t qmx_pp_resampler_state_output_cols(const qmx_pp_resampler_state_t* state) noexcept {
  if (qmx_pp_resampler_state_is_fitted(state) == 0) return 0;
  return state->target_count == -1 ? state->axis_count : state->target_count;
}

qmx_status_t qmx_pp_resampler_state_fit(qmx_pp_resampler_state_t* state, const double* axis, int64_t count) noexcept {
  if (state == nullptr || axis == nullptr) return QMX_STATUS_NULL_POINTER;
  if (count <= 1) return QMX_STATUS_INVALID_ARGUMENT;
  if (!finite_increasing(axis, count)) return QMX_STATUS_INVALID_ARGUMENT;
  release_fitted(state);
  state->source_count = count;
  if (state->use_crop != 0) {
    state->kept = qmx::core::xmalloc_array<int64_t>(count);
    if (state->kept == nullptr) return QMX_STATUS_OUT_OF_MEMORY;
    int64_t n = 0;
    for (int64_t j = 0; j < count; ++j) {
      if (state->crop_min <= axis[j] && axis[j] <= state->crop_max) state->kept[n++] = j;
    }
    if (n == 0) {
      release_fitted(state);
      return QMX_STATUS_INVALID_ARGUMENT;
    }
    state->axis = qmx::core::xmalloc_array<double>(n);
    if (state->axis == nullptr) {
      release_fitted(state);
      return QMX_STATUS_OUT_OF_MEMORY;
    }
    for (int64_t j = 0; j < n; ++j) state->axis[j] = axis[state->kept[j]];
    state->axis_count = n;
  } else {
    state->axis = qmx::core::xmalloc_array<double>(count);
    if (state->axis == nullptr) return QMX_STATUS_OUT_OF_MEMORY;
    std::memcpy(state->axis, axis, static_cast<size_t>(count) * sizeof(double));
    state->axis_count = count;
  }
  const qmx_status_t s = state_prepare(state);
  if (s != QMX_STATUS_OK) release_fitted(state);
  return s;
}

qmx_status_t qmx_pp_resampler_state_apply(const qmx_pp_resampler_state_t* state, const double* X, int64_t rows,
                                          int64_t cols, int64_t out_cols, double* out) noexcept {
  if (X == nullptr || out == nullptr || state == nullptr) return QMX_STATUS_NULL_POINTER;
  if (state->fitted == 0) return QMX_STATUS_NOT_FITTED;
  if (rows < 0 || cols < 0 || out_cols < 0) return QMX_STATUS_INVALID_ARGUMENT;
  if (cols != state->source_count) return QMX_STATUS_SHAPE_MISMATCH;
  if (out_cols != qmx_pp_resampler_state_output_cols(state)) return QMX_STATUS_SHAPE_MISMATCH;
  if (rows == 0 || out_cols == 0) return QMX_STATUS_OK;

  const int64_t n = state->axis_count;
  const int64_t m = state->target_count;
  if (m == -1) {
    // The source axis is the target: copy, or gather the kept columns.
    if (state->use_crop == 0) {
      if (out != X) std::memmove(out, X, static_cast<size_t>(rows) * static_cast<size_t>(cols) * sizeof(double));
      return QMX_STATUS_OK;
    }
    for (int64_t r = 0; r < rows; ++r) {
      for (int64_t j = 0; j < n; ++j) out[r * n + j] = X[r * cols + state->kept[j]];
    }
    return QMX_STATUS_OK;
  }
  if (state->bounds_error != 0) {
    for (int64_t k = 0; k < m; ++k) {
      if (state->below[k] != 0 || state->above[k] != 0) return QMX_STATUS_NUMERICAL_FAILURE;
    }
  }

  const bool cubic = state->method == kResampleCubic;
  // For the cubic: the eliminated diagonal, super-diagonal and multipliers, the right-hand
  // side and M; then, with use_crop, the gathered row (n each).
  const int64_t arrays = (cubic ? 5 : 0) + (state->use_crop != 0 ? 1 : 0);
  qmx::core::Scratch work;
  if (arrays > 0) {
    work = qmx::core::Scratch(arrays, n, false);
    if (!work) return QMX_STATUS_OUT_OF_MEMORY;
  }
  double* next = work.get();
  auto take = [&](bool used) {
    double* p = used ? next : nullptr;
    if (used) next += n;
    return p;
  };
  double* diag = take(cubic);
  double* sup = take(cubic);
  double* w = take(cubic);
  double* rhs = take(cubic);
  double* M = take(cubic);
  double* gathered = take(state->use_crop != 0);

  // The axis, the target and the spans as the state holds them or, where a span, a
  // distance to a target point or a coefficient of the spline's system leaves the range
  // of the doubles, all scaled by the power of two that centres the spans on 1. Every
  // step of the interpolation scales exactly with them, so where the plain arithmetic
  // stays in range it is the one used, and its results stand.
  const double* x = state->axis;
  const double* t = state->target;
  const double* h = state->spans;
  const bool plain = state->method == kResampleNearest ||
                     ((!cubic || factor_not_a_knot(h, n, diag, sup, w)) && axis_terms_finite(*state, x, t, h));
  qmx::core::Scratch scaled;
  if (!plain) {
    scaled = qmx::core::Scratch(2 * n + m, 1, false);
    if (!scaled) return QMX_STATUS_OUT_OF_MEMORY;
    double* xs = scaled.get();
    double* ts = xs + n;
    double* hs = ts + m;
    const int k = centring_exponent(x, n);
    for (int64_t j = 0; j < n; ++j) xs[j] = std::scalbn(x[j], k);
    for (int64_t q = 0; q < m; ++q) ts[q] = std::scalbn(t[q], k);
    for (int64_t j = 0; j + 1 < n; ++j) hs[j] = xs[j + 1] - xs[j];
    if (cubic) factor_not_a_knot(hs, n, diag, sup, w);
    x = xs;
    t = ts;
    h = hs;
  }

  for (int64_t r = 0; r < rows; ++r) {
    const double* y = X + r * cols;
    if (state->use_crop != 0) {
      for (int64_t j = 0; j < n; ++j) gathered[j] = y[state->kept[j]];
      y = gathered;
    }
    if (cubic) not_a_knot_second_derivatives(y, h, n, diag, sup, w, rhs, M);
    double* o = out + r * m;
    for (int64_t k = 0; k < m; ++k) {
      if ((state->below[k] != 0 || state->above[k] != 0) && state->extrapolate == 0) {
        o[k] = state->fill_value;
        continue;
      }
      const int64_t i = state->segment[k];
      if (state->method == kResampleLinear) {
        o[k] = (y[i + 1] - y[i]) / (x[i + 1] - x[i]) * (t[k] - x[i]) + y[i];
      } else if (state->method == kResampleNearest) {
        o[k] = y[nearest_index(x, n, t[k])];
      } else {
        const double d = t[k] - x[i];
        o[k] = y[i] + d * ((y[i + 1] - y[i]) / h[i] - (2.0 * M[i] + M[i + 1]) * h[i] / 6.0 +
                           d * (M[i] / 2.0 + d * (M[i + 1] - M[i]) / (6.0 * h[i])));
      }
    }
  }
  return QMX_STATUS_OK;
}

qmx_status_t qmx_pp_resampler_state_save(const qmx_pp_resampler_state_t* state, qmx_state_writer_s* writer) {
  if (state == nullptr || writer == nullptr) return QMX_STATUS_NULL_POINTER;
  if (state->fitted == 0) return QMX_STATUS_NOT_FITTED;
  qmx_state_write_f64_array(writer, state->axis, state->axis_count);
  if (state->use_crop != 0) qmx_state_write_i64_array(writer, state->kept, state->axis_count);
  return QMX_STATUS_OK;
}

qmx_status_t qmx_pp_resampler_state_load(qmx_pp_resampler_state_t* state, qmx_state_reader_s* reader,
                                         int64_t n_features) noexcept {
  if (state == nullptr || reader == nullptr) return QMX_STATUS_NULL_POINTER;
  release_fitted(state);
  int64_t count = 0;
  if (qmx_state_peek_array_length(reader, n_features, &count) == 0 || count <= 0) return QMX_STATUS_CORRUPT_BUFFER;
  if (state->use_crop == 0 && count != n_features) return QMX_STATUS_CORRUPT_BUFFER;
  // As the fit takes it: finite and strictly increasing.
  qmx_status_t s = qmx_state_read_finite_f64_array_new(reader, count, &state->axis, "axis");
  if (s != QMX_STATUS_OK) return s;
  if (qmx::pp::first_out_of_order(state->axis, count) >= 0) {
    release_fitted(state);
    return QMX_STATUS_CORRUPT_BUFFER;
  }
  if (state->use_crop != 0) {
    if (!(state->axis[0] >= state->crop_min && state->axis[count - 1] <= state->crop_max)) {
      release_fitted(state);
      return QMX_STATUS_CORRUPT_BUFFER;
    }
    s = qmx_state_read_i64_array_new(reader, count, &state->kept);
    if (s != QMX_STATUS_OK) {
      release_fitted(state);
      return s;
    }
    bool sound = state->kept[0] >= 0;
    for (int64_t j = 0; sound && j < count; ++j) {
      sound = state->kept[j] < n_features && (j == 0 || state->kept[j] > state->kept[j - 1]);
    }
    if (!sound) {
      release_fitted(state);
      return QMX_STATUS_CORRUPT_BUFFER;
    }
  }
  state->source_count = n_features;
  state->axis_count = count;
  s = state_prepare(state);
  if (s != QMX_STATUS_OK) {
    release_fitted(state);
    return s == QMX_STATUS_INVALID_ARGUMENT ? QMX_STATUS_CORRUPT_BUFFER : s;
  }
  return QMX_STATUS_OK;
}

namespace qmx::estimator {

qmx_status_t kernel_save(const qmx_pp_resampler_handle_t* handle, qmx_state_writer_s* writer) {
  return qmx_pp_resampler_state_save(handle->state, writer);
}

qmx_status_t kernel_load(qmx_pp_resampler_handle_t* handle, qmx_state_reader_s* reader, int64_t n_features) noexcept {
  return qmx_pp_resampler_state_load(handle->state, reader, n_features);
}

}  // namespace qmx::estimator

// ---- typed interface ---------------------------------------------------------------------

extern "C" QMX_API qmx_status_t qmx_transform_resampler_create(qmx_pp_resampler_handle_t** out,
                                                               const double* target_wavelengths, int64_t target_count,
                                                               int32_t method, double crop_min, double crop_max,
                                                               int32_t use_crop, double fill_value,
                                                               int32_t bounds_error, int32_t extrapolate) {
  const bool params_ok = static_cast<uint32_t>(method) <= 2 && (target_count == -1 || target_count >= 1);
  return qmx::pp::create_boxed<qmx_pp_resampler_handle_t, qmx_pp_resampler_state_t>(
      out, params_ok,
      [&] {
        return qmx_pp_resampler_state_new(target_wavelengths, target_count, method, use_crop, bounds_error, extrapolate,
                                          crop_min, crop_max, fill_value);
      },
      qmx_pp_resampler_state_free, QMX_STATUS_INVALID_ARGUMENT);
}

extern "C" QMX_API void qmx_transform_resampler_destroy(qmx_pp_resampler_handle_t* handle) {
  qmx::pp::destroy_boxed(handle, qmx_pp_resampler_state_free);
}

extern "C" QMX_API qmx_status_t qmx_transform_resampler_fit(qmx_pp_resampler_handle_t* handle, const double* axis,
                                                            int64_t count) {
  if (handle == nullptr) return QMX_STATUS_NULL_POINTER;
  return qmx::pp::guard([&] { return qmx_pp_resampler_state_fit(handle->state, axis, count); });
}

extern "C" QMX_API qmx_status_t qmx_transform_resampler_is_fitted(const qmx_pp_resampler_handle_t* handle,
                                                                  int32_t* out) {
  return qmx::pp::is_fitted_boxed(handle, out, qmx_pp_resampler_state_is_fitted);
}

extern "C" QMX_API int64_t qmx_transform_resampler_output_cols(const qmx_pp_resampler_handle_t* handle) {
  return handle == nullptr ? 0 : qmx_pp_resampler_state_output_cols(handle->state);
}

QMX_TYPED_TRANSFORM(qmx_transform_resampler_transform, qmx_pp_resampler_handle_t) {
  // Points outside the axis take fill_value, any value create passed.
  return qmx::pp::transform_boxed_width(handle, X, out, qmx_pp_resampler_state_apply,
                                        qmx::pp::output_params(&qmx_pp_resampler_state_t::fill_value));
}
