/*
 * Removes offset and slope from each row by regressing it on a reference row, either once per
 * fixed window or once per column over a window around it. Both families share one state type and
 * one set of helpers, and the localized flag set at creation picks the branch in msc_rows. Fit
 * takes or learns the reference and builds the windows; load restores the reference from a saved
 * state and rebuilds the windows. Transform needs one of the two first, then runs local_regression
 * for each range and checks the result through an output guard.
 */
#include "preprocessing/advanced/local_msc.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "preprocessing/advanced/alignment.hpp"
#include "preprocessing/typed_entries.hpp"
#include "preprocessing/typed_transform.hpp"

namespace qmx::pp::advanced {

// Two passes over the range: the means first, then the centred products. With r = 0 1 2 and x = 1
// 3 5 the means are 1 and 3, sxy is 4 and sxx is 2, so b = 2 and a = 3 - 1 * 2 = 1; (x - a) / d
// then gives back 0 1 2. An empty range would divide by a len of 0, hence the lo < hi
// precondition.
LocalLine local_regression(const double* x, const double* r, int64_t lo, int64_t hi, double eps) noexcept {
  const double len = static_cast<double>(hi - lo);
  double sum_r = 0.0;
  double sum_x = 0.0;
  for (int64_t k = lo; k < hi; ++k) {
    sum_r += r[k];
    sum_x += x[k];
  }
  const double m = sum_r / len;
  const double l = sum_x / len;
  double sxy = 0.0;
  double sxx = 0.0;
  for (int64_t k = lo; k < hi; ++k) {
    const double dr = r[k] - m;
    sxy += (x[k] - l) * dr;
    sxx += dr * dr;
  }
  // When the reference is flat over the range, each dr is 0, so sxy and sxx are 0 and the floor
  // turns 0 / 0 into a slope of 0, provided eps is above 0.
  const double b = sxy / std::max(eps, sxx);
  // A vanishing or undefined slope divides by eps with the slope's sign instead.
  double d = b;
  if (!std::isfinite(b) || std::fabs(b) <= eps) d = b < 0.0 ? -eps : eps;
  // The intercept keeps the raw slope b: with b = 0 it is the plain mean of x, and the row becomes
  // its centred values over eps. A NaN slope has a finite divisor but still reaches the output
  // through this intercept.
  return LocalLine{l - m * b, d};
}

void msc_rows(const MSCState& state, const double* X, double* out, int64_t rows) noexcept {
  const int64_t n = state.width;
  const double* r = state.reference.data();
  const double eps = state.eps;
  if (state.localized == 0) {
    for (int64_t i = 0; i < rows; ++i) {
      const double* x = X + i * n;
      double* o = out + i * n;
      for (const Window& w : state.windows) {
        // The line is complete before the first write to the window, and the windows do not
        // overlap; that is what lets out be X itself in this branch.
        const LocalLine line = local_regression(x, r, w.start, w.end, eps);
        for (int64_t k = w.start; k < w.end; ++k) o[k] = (x[k] - line.a) / line.d;
      }
    }
    return;
  }
  // Windows centred on each column, cut at the edges; the four sums are recomputed for
  // every column.
  const int64_t h = state.window_size >= 2 ? state.window_size / 2 : 0;
  for (int64_t i = 0; i < rows; ++i) {
    const double* x = X + i * n;
    double* o = out + i * n;
    for (int64_t c = 0; c < n; ++c) {
      // The range is symmetric, so an even size covers one column more: window_size 4 and 5 both
      // give h = 2. With n = 10, column 0 uses [0, 3), column 5 uses [3, 8) and column 9 uses [7,
      // 10). For sizes below 2, h is 0 and the range is the column alone; its slope is 0 and its
      // intercept is the value itself, so finite input with eps above 0 gives 0.
      const LocalLine line = local_regression(x, r, std::max<int64_t>(0, c - h), std::min<int64_t>(n, c + h + 1), eps);
      o[c] = (x[c] - line.a) / line.d;
    }
  }
}

namespace {

qmx_status_t msc_state_save(const MSCState* state, qmx_state_writer_s* writer) noexcept {
  if (state == nullptr || writer == nullptr) return QMX_STATUS_NULL_POINTER;
  return guard([&] {
    write_f64s(writer, state->reference);
    return QMX_STATUS_OK;
  });
}

qmx_status_t msc_state_load(MSCState* state, qmx_state_reader_s* reader, int64_t n_features) noexcept {
  if (state == nullptr || reader == nullptr) return QMX_STATUS_NULL_POINTER;
  return guard([&] {
    std::vector<double> reference;
    const qmx_status_t s =
        load_reference(reader, n_features, state->given_reference, state->has_reference != 0, reference);
    if (s != QMX_STATUS_OK) return s;
    // Built before any field of state changes, because the allocation may throw; the moves below
    // cannot fail, so a load takes effect wholly or not at all.
    WindowList windows = intervals(n_features, state->window_size, state->window_size);
    state->reference = std::move(reference);
    state->windows = std::move(windows);
    state->width = n_features;
    state->fitted = 1;
    return QMX_STATUS_OK;
  });
}

}  // namespace

qmx_status_t piecewise_msc_state_save(const qmx_pp_piecewise_msc_handle_t* handle,
                                      qmx_state_writer_s* writer) noexcept {
  return msc_state_save(handle, writer);
}
qmx_status_t piecewise_msc_state_load(qmx_pp_piecewise_msc_handle_t* handle, qmx_state_reader_s* reader,
                                      int64_t n_features) noexcept {
  return msc_state_load(handle, reader, n_features);
}
qmx_status_t localized_msc_state_save(const qmx_pp_localized_msc_handle_t* handle,
                                      qmx_state_writer_s* writer) noexcept {
  return msc_state_save(handle, writer);
}
qmx_status_t localized_msc_state_load(qmx_pp_localized_msc_handle_t* handle, qmx_state_reader_s* reader,
                                      int64_t n_features) noexcept {
  return msc_state_load(handle, reader, n_features);
}

}  // namespace qmx::pp::advanced

namespace {

namespace adv = qmx::pp::advanced;

// A template because create must allocate the exact handle type; fit, transform, save and load
// work through a pointer to the shared MSCState base, to which a null handle converts as null.
template <class H>
qmx_status_t msc_create(H** out, bool localized, const double* reference, int64_t n_reference, int32_t window_size,
                        double eps) {
  return adv::create_handle(out, [&](H& h) {
    h.localized = localized ? 1 : 0;
    h.window_size = window_size;
    h.eps = eps;
    // has_reference records whether the caller supplied a reference. Fit and load both pass it on
    // with given_reference, so the choice made here holds for the life of the handle.
    h.has_reference = adv::copy_array_param(reference, n_reference, h.given_reference) ? 1 : 0;
  });
}

qmx_status_t msc_fit(adv::MSCState* state, const qmx_matrix_view_t& X) {
  if (state == nullptr) return QMX_STATUS_NULL_POINTER;
  if (const qmx_status_t s = adv::check_view(X); s != QMX_STATUS_OK) return s;
  return adv::guard([&] {
    std::vector<double> reference;
    const qmx_status_t s = adv::fit_reference(state->given_reference, state->has_reference != 0, X, reference);
    if (s != QMX_STATUS_OK) return s;
    // Window size and step are the same value, so the windows lie end to end. As in
    // msc_state_load, they are built before the state is touched, and a failed refit keeps the
    // previous reference, windows and width together.
    adv::WindowList windows = adv::intervals(X.cols, state->window_size, state->window_size);
    state->reference = std::move(reference);
    state->windows = std::move(windows);
    state->width = X.cols;
    state->fitted = 1;
    return QMX_STATUS_OK;
  });
}

// Whether the arithmetic defines only finite values for finite X. eps above 0 (and finite)
// keeps every divisor at least eps from 0, so a NaN or an infinity is then an overflow. Not
// guarded: eps 0, which divides by a vanishing slope (documented NaN and infinities); a
// reference learned from no rows (NaN, and only then: the fit refuses a non-finite X and a
// sum of finite values never turns NaN); a given reference that is not finite, which
// reaches the output as any parameter does.
bool output_guarded(const adv::MSCState& state) noexcept {
  // Written as a negated comparison so that a NaN eps also turns the guard off.
  if (!(state.eps > 0.0) || !std::isfinite(state.eps)) return false;
  for (const double r : state.reference) {
    // An infinity in a learned reference does not turn the guard off: it can only come from an
    // overflowing sum of finite values, which is the case the guard is for.
    if (std::isnan(r) || (state.has_reference != 0 && !std::isfinite(r))) return false;
  }
  return true;
}

qmx::core::KernelResult msc_transform(const adv::MSCState* state, const qmx_matrix_view_t& X,
                                      const qmx_matrix_view_t& out) {
  if (state == nullptr) return QMX_STATUS_NULL_POINTER;
  if (const qmx_status_t s = adv::check_transform(state->fitted != 0, X, out, state->width); s != QMX_STATUS_OK) {
    return s;
  }
  // The state is dereferenced here, so this has to follow the null and fitted tests above.
  const qmx::pp::OutputGuard finite(X, out, output_guarded(*state));
  adv::msc_rows(*state, static_cast<const double*>(X.data), static_cast<double*>(out.data), X.rows);
  return finite.verdict(QMX_STATUS_OK);
}

}  // namespace

// Defines the C entry points of one family. The name is pasted into both the function names and
// the handle type, so it must match a qmx_pp_<name>_handle_t declared elsewhere.
#define QMX_LOCAL_MSC_EXPORTS(name, localized)                                                                         \
  extern "C" QMX_API qmx_status_t qmx_transform_##name##_create(                                                       \
      qmx_pp_##name##_handle_t** out, const double* reference, int64_t n_reference, int32_t window_size, double eps) { \
    return msc_create(out, localized, reference, n_reference, window_size, eps);                                       \
  }                                                                                                                    \
  extern "C" QMX_API void qmx_transform_##name##_destroy(qmx_pp_##name##_handle_t* handle) {                           \
    adv::destroy_handle(handle);                                                                                       \
  }                                                                                                                    \
  extern "C" QMX_API qmx_status_t qmx_transform_##name##_fit(qmx_pp_##name##_handle_t* handle, qmx_matrix_view_t X) {  \
    return msc_fit(handle, X);                                                                                         \
  }                                                                                                                    \
  QMX_TYPED_TRANSFORM(qmx_transform_##name##_transform, qmx_pp_##name##_handle_t) {                                   \
    return msc_transform(handle, X, out);                                                                              \
  }                                                                                                                    \
  extern "C" QMX_API qmx_status_t qmx_transform_##name##_is_fitted(const qmx_pp_##name##_handle_t* handle,             \
                                                                   int32_t* out) {                                     \
    return adv::is_fitted(handle, out);                                                                                \
  }

// Apart from the names, the boolean is the only difference between the two families; it ends up in
// MSCState::localized.
QMX_LOCAL_MSC_EXPORTS(piecewise_msc, false)
QMX_LOCAL_MSC_EXPORTS(localized_msc, true)

#undef QMX_LOCAL_MSC_EXPORTS
