// Morphological baselines (rolling ball, SNIP): kernels and their typed interface.
#include "preprocessing/morph_baselines.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/alloc.hpp"
#include "preprocessing/poly_baselines.hpp"
#include "preprocessing/typed_entries.hpp"

namespace {

// out[k] = the extreme of in over max(0, k - h) .. min(k + h, n - 1), in O(n) whatever h
// is: a monotonic queue of candidate indices (`queue` holds n entries). `keeps(a, b)`
// is true when a may stay in front of a newer b (a < b for the minimum).
template <class Keeps>
void sliding_extreme(const double* in, int64_t n, int64_t h, double* out, int64_t* queue, Keeps keeps) noexcept {
  // The queue holds indices in increasing order, and the best value of the current window sits at
  // its head. Each index is added once and dropped at most once, which makes the whole pass
  // linear. With h = 1, the row 3 1 2 5 4 has the minima 1 1 1 2 4. The array out must not be in,
  // since values behind k are still read through the queue.
  int64_t head = 0;
  int64_t tail = 0;
  int64_t next = 0;
  for (int64_t k = 0; k < n; ++k) {
    // The comparison is made on the distance to the row end, so k + h is formed only when it is a
    // valid index.
    const int64_t hi = n - 1 - k > h ? k + h : n - 1;
    // The bound hi never moves back as k grows, so next carries on where the previous k stopped.
    // An older candidate that is no better than the new value, ties included, can never win again
    // because it also leaves the window sooner.
    for (; next <= hi; ++next) {
      while (tail > head && !keeps(in[queue[tail - 1]], in[next])) --tail;
      queue[tail++] = next;
    }
    while (queue[head] < k - h) ++head;
    // The queue cannot be empty here: the last index added is hi, which is at least k, so dropping
    // indices below k - h stops before it.
    out[k] = in[queue[head]];
  }
}

// Least-squares line through (p_j, y_j) = (first + j + offset, x[first + j]), j < m.
void edge_line(const double* x, int64_t first, int64_t m, int64_t offset, double* slope, double* intercept) noexcept {
  // The fit centres both coordinates on their means before forming the slope. With offset 2 and
  // samples 1, 3 the positions are 2, 3, num is 1 and den 0.5, giving slope 2 and intercept -3.
  // The line then yields -3, -1 at positions 0, 1, which runs straight into 1, 3.
  const double dm = static_cast<double>(m);
  double sy = 0.0;
  double sp = 0.0;
  for (int64_t j = 0; j < m; ++j) {
    sy += x[first + j];
    sp += static_cast<double>(first + j + offset);
  }
  const double y_mean = sy / dm;
  const double p_mean = sp / dm;
  double num = 0.0;
  // With a single sample den stays 0, and the line becomes flat through that sample instead of
  // dividing by zero.
  double den = 0.0;
  for (int64_t j = 0; j < m; ++j) {
    const double dp = static_cast<double>(first + j + offset) - p_mean;
    num += (x[first + j] - y_mean) * dp;
    den += dp * dp;
  }
  *slope = den > 0.0 ? num / den : 0.0;
  *intercept = y_mean - p_mean * *slope;
}

}  // namespace

// --- rolling ball ----------------------------------------------------------------------

qmx_pp_rolling_ball_state_t* qmx_pp_rolling_ball_state_new(int32_t half_window, int32_t smooth_half_window) noexcept {
  if (half_window <= 0 || smooth_half_window < 0) return nullptr;
  auto* st = static_cast<qmx_pp_rolling_ball_state_t*>(qmx::core::xcalloc(1, sizeof(qmx_pp_rolling_ball_state_t)));
  if (st == nullptr) return nullptr;
  *st = qmx_pp_rolling_ball_state_t{half_window, smooth_half_window};
  return st;
}

void qmx_pp_rolling_ball_state_free(qmx_pp_rolling_ball_state_t* state) noexcept { std::free(state); }

qmx_status_t qmx_pp_rolling_ball_state_apply(const qmx_pp_rolling_ball_state_t* state, const double* X, int64_t rows,
                                             int64_t cols, double* out) noexcept {
  bool empty = false;
  if (const qmx_status_t s = qmx::pp::baseline_row_args(state, X, rows, cols, out, &empty);
      s != QMX_STATUS_OK || empty) {
    return s;
  }
  const int64_t n = cols;
  const int64_t h = state->half_window;
  const int64_t sw = state->smooth_half_window;
  int64_t count = 0;
  // One scratch row takes the erosion and one the dilation; both and the queue are reused for
  // every row.
  if (!qmx::core::checked_mul(n, 2, &count)) return QMX_STATUS_OUT_OF_MEMORY;
  double* work = qmx::core::xmalloc_array<double>(count);
  int64_t* queue = qmx::core::xmalloc_array<int64_t>(n);
  if (work == nullptr || queue == nullptr) {
    std::free(work);
    std::free(queue);
    return QMX_STATUS_OUT_OF_MEMORY;
  }
  double* e = work;
  double* b = work + n;
  for (int64_t r = 0; r < rows; ++r) {
    const double* x = X + r * n;
    // Taking the minimum first and the maximum second keeps the result at or below the signal.
    // With half_window 1 a lone 5 among zeros vanishes from the baseline and stays in the output,
    // while a plateau of three 5s survives the erosion at its centre, is restored in full and so
    // subtracts to 0.
    sliding_extreme(x, n, h, e, queue, [](double a, double c) { return a < c; });  // erosion
    sliding_extreme(e, n, h, b, queue, [](double a, double c) { return a > c; });  // dilation
    const double* baseline = b;
    if (sw > 0) {
      // Each mean reads the unsmoothed opening; the erosion row is free to take them.
      for (int64_t k = 0; k < n; ++k) {
        // The window is cut at the row ends and the sum is divided by the samples really in it:
        // with sw = 2, position 0 averages three values. Summing afresh for each k costs about n x
        // (2 sw + 1) additions but carries no rounding error along the row.
        const int64_t lo = k > sw ? k - sw : 0;
        const int64_t hi = n - 1 - k > sw ? k + sw : n - 1;
        double sum = 0.0;
        for (int64_t i = lo; i <= hi; ++i) sum += b[i];
        e[k] = sum / static_cast<double>(hi - lo + 1);
      }
      baseline = e;
    }
    // The row is overwritten only after its baseline is complete, which is what allows out to be
    // X.
    double* o = out + r * n;
    for (int64_t k = 0; k < n; ++k) o[k] = x[k] - baseline[k];
  }
  std::free(work);
  std::free(queue);
  return QMX_STATUS_OK;
}

// --- SNIP ------------------------------------------------------------------------------

qmx_pp_snip_state_t* qmx_pp_snip_state_new(int32_t max_half_window) noexcept {
  if (max_half_window <= 0) return nullptr;
  auto* st = static_cast<qmx_pp_snip_state_t*>(qmx::core::xcalloc(1, sizeof(qmx_pp_snip_state_t)));
  if (st == nullptr) return nullptr;
  st->max_half_window = max_half_window;
  return st;
}

void qmx_pp_snip_state_free(qmx_pp_snip_state_t* state) noexcept { std::free(state); }

qmx_status_t qmx_pp_snip_state_apply(const qmx_pp_snip_state_t* state, const double* X, int64_t rows, int64_t cols,
                                     double* out) noexcept {
  bool empty = false;
  if (const qmx_status_t s = qmx::pp::baseline_row_args(state, X, rows, cols, out, &empty);
      s != QMX_STATUS_OK || empty) {
    return s;
  }
  const int64_t n = cols;
  // This is the widest half-width for which some sample still has both neighbours inside the row:
  // 3 for 7 columns, 0 for 1 or 2.
  const int64_t half = (n - 1) / 2;
  const int64_t w = state->max_half_window < half ? state->max_half_window : half;
  if (w <= 0) {
    // No room to clip: the baseline is the signal itself.
    for (int64_t r = 0; r < rows; ++r) {
      for (int64_t k = 0; k < n; ++k) out[r * n + k] = 0.0;
    }
    return QMX_STATUS_OK;
  }
  const int64_t big_n = n + 2 * w;  // w <= (n - 1) / 2, so this stays below 2n
  int64_t count = 0;
  if (!qmx::core::checked_mul(big_n, 2, &count)) return QMX_STATUS_OUT_OF_MEMORY;
  double* work = qmx::core::xmalloc_array<double>(count);
  if (work == nullptr) return QMX_STATUS_OUT_OF_MEMORY;
  // Each edge line is fitted to as many samples as the padding it has to fill.
  const int64_t m = n < w ? n : w;
  for (int64_t r = 0; r < rows; ++r) {
    const double* x = X + r * n;
    // v is what a pass reads and u what it writes; both hold a padded row of w + n + w values.
    double* v = work;
    double* u = work + big_n;
    // Continue the row past both ends along the lines through its edge samples, so the
    // clipping windows near the ends see a plausible baseline.
    double slope = 0.0;
    double intercept = 0.0;
    // Passing w as the offset expresses both lines in positions of the padded row, so an index
    // into v can be put into the line equation directly.
    edge_line(x, 0, m, w, &slope, &intercept);
    for (int64_t t = 0; t < w; ++t) v[t] = static_cast<double>(t) * slope + intercept;
    std::memcpy(v + w, x, static_cast<size_t>(n) * sizeof(double));
    edge_line(x, n - m, m, w, &slope, &intercept);
    for (int64_t t = 0; t < w; ++t) v[n + w + t] = static_cast<double>(n + w + t) * slope + intercept;
    // Clip with increasing half-widths; each pass reads the values of the pass before.
    for (int64_t j = 1; j <= w; ++j) {
      // The outer j cells on each side lack a partner at distance j. They are copied unchanged so
      // that u is a complete row when it becomes the input of the next pass.
      for (int64_t l = 0; l < j; ++l) u[l] = v[l];
      for (int64_t l = big_n - j; l < big_n; ++l) u[l] = v[l];
      // The real samples occupy w .. w + n - 1 and j never exceeds w, so each of them is clipped
      // in every pass.
      for (int64_t l = j; l <= big_n - 1 - j; ++l) {
        // A sample is only ever lowered, to the mean of its two partners: 0 4 0 with j = 1 turns
        // the 4 into 0, while a straight slope such as 1 2 3 stays as it is.
        const double a = (v[l - j] + v[l + j]) / 2.0;
        u[l] = a < v[l] ? a : v[l];
      }
      // After the swap v is again the latest result, so the code below the loop reads v whether w
      // is odd or even.
      std::swap(u, v);
    }
    double* o = out + r * n;
    // Index w + i skips the left padding. Row values are read and written at the same i, so this
    // too works in place.
    for (int64_t i = 0; i < n; ++i) o[i] = x[i] - v[w + i];
  }
  std::free(work);
  return QMX_STATUS_OK;
}

// --- typed interface -------------------------------------------------------------------

extern "C" QMX_API qmx_status_t qmx_transform_rolling_ball_create(qmx_pp_rolling_ball_handle_t** out,
                                                                  int32_t half_window, int32_t smooth_half_window) {
  // The condition repeats the constructor's own test of its parameters; a smooth_half_window of 0
  // is valid and means that the opening is not averaged.
  return qmx::pp::create_boxed<qmx_pp_rolling_ball_handle_t, qmx_pp_rolling_ball_state_t>(
      out, half_window >= 1 && smooth_half_window >= 0,
      [&] { return qmx_pp_rolling_ball_state_new(half_window, smooth_half_window); }, qmx_pp_rolling_ball_state_free);
}

extern "C" QMX_API void qmx_transform_rolling_ball_destroy(qmx_pp_rolling_ball_handle_t* handle) {
  qmx::pp::destroy_boxed(handle, qmx_pp_rolling_ball_state_free);
}

QMX_TYPED_TRANSFORM(qmx_transform_rolling_ball_transform, qmx_pp_rolling_ball_handle_t) {
  return qmx::pp::transform_boxed(qmx::pp::ViewOrder::kB, handle, X, out, qmx_pp_rolling_ball_state_apply);
}

extern "C" QMX_API qmx_status_t qmx_transform_snip_create(qmx_pp_snip_handle_t** out, int32_t max_half_window) {
  return qmx::pp::create_boxed<qmx_pp_snip_handle_t, qmx_pp_snip_state_t>(
      out, max_half_window >= 1, [&] { return qmx_pp_snip_state_new(max_half_window); }, qmx_pp_snip_state_free);
}

extern "C" QMX_API void qmx_transform_snip_destroy(qmx_pp_snip_handle_t* handle) {
  qmx::pp::destroy_boxed(handle, qmx_pp_snip_state_free);
}

QMX_TYPED_TRANSFORM(qmx_transform_snip_transform, qmx_pp_snip_handle_t) {
  return qmx::pp::transform_boxed(qmx::pp::ViewOrder::kB, handle, X, out, qmx_pp_snip_state_apply);
}
