/*
 * Seven row-wise augmentations of a rows x cols matrix of doubles, each with a constructor, a
 * kernel and a free function, plus the C handle functions that wrap them. A constructor checks its
 * parameters and returns null when they are refused. A kernel checks its input, allocates its
 * scratch, then draws random numbers and writes out. Six states hold a pointer to the generator
 * they draw from, while the dead band kernel is given one at each call. The order of the draws is
 * part of the result, so moving a draw changes the output for a given seed.
 */
#include "augmentation/bands.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "augmentation/draws.hpp"
#include "augmentation/frame.hpp"
#include "augmentation/kernel_support.hpp"
#include "augmentation/signal.hpp"
#include "core/ordering.hpp"
#include "core/c_scratch.hpp"
#include "virazo/augmentation.h"

using qmx::core::CArray;

namespace {

// The columns a band of centre c and width w covers; empty when start >= end.
struct Span {
  // Half-open: end is the first column past the band, so end - start is the number of columns.
  int64_t start, end;
};
// Takes w / 2 columns on each side of c, so an odd width loses one: w = 5 at c = 4 gives [2, 6),
// four columns, and w = 0 or 1 gives an empty span. Clipping at the row's edges shortens a band
// rather than shifting it: c = 1, w = 6, cols = 10 gives [0, 4).
Span band_span(int64_t c, int64_t w, int64_t cols) noexcept {
  const int64_t half = w / 2;
  return {std::max<int64_t>(0, c - half), std::min(cols, c + half)};
}

// The size of a rows x per_row table of draws; false when it cannot exist.
bool table_size(int64_t rows, int64_t per_row, int64_t* n) noexcept {
  // The element count and the byte count are checked separately, because a count that fits in
  // int64_t can still overflow once multiplied by the element size.
  size_t bytes = 0;
  return qmx::core::checked_mul(rows, per_row, n) && qmx::core::checked_bytes(*n, sizeof(int64_t), &bytes);
}

// The start of the kernels that draw a rows x per_row table of bands: 2 or 1 as
// state_kernel_start, 1 for a table too large to size (before X is read), then out = X.
// *n is the table's size.
template <class State>
qmx_status_t table_start(const State* state, const double* X, int64_t rows, int64_t cols, int64_t per_row, double* out,
                         int64_t* n, bool* empty) noexcept {
  if (const qmx_status_t s = qmx::aug::state_kernel_start(state, X, rows, cols, out, empty); s != QMX_STATUS_OK) {
    return s;
  }
  // An empty input does not return early here: *empty is handed on, and the callers test it
  // together with the status. On a failure *n may not hold a usable size.
  if (!table_size(rows, per_row, n)) return QMX_STATUS_INVALID_ARGUMENT;
  qmx::aug::copy_input(X, out, rows * cols);
  return QMX_STATUS_OK;
}

// n integers in [lo, hi) after a reset, so that the array draws as one NumPy integers call.
void draw_integers(qmx_rng_pcg64* g, int64_t* out, int64_t n, uint64_t lo, uint64_t hi) noexcept {
  // The state is local, so nothing it holds carries over from one array to the next, and arrays
  // drawn by successive calls depend on each other only through the generator g.
  qmx_aug_randint_state s{};
  qmx_aug_randint_state_reset(&s, g);
  for (int64_t k = 0; k < n; ++k) out[k] = static_cast<int64_t>(qmx_aug_randint(&s, lo, hi));
}

// The common start of the kernels without a table of draws that start from a copy of X: 2,
// 1, or the copy made and *empty set.
qmx_status_t copy_start(const void* state, const void* rng, const double* X, int64_t rows, int64_t cols, double* out,
                        bool* empty) noexcept {
  if (const qmx_status_t s = qmx::aug::engine_kernel_start(state, rng, X, out, rows, cols, empty); s != QMX_STATUS_OK) {
    return s;
  }
  qmx::aug::copy_input(X, out, rows * cols);
  return QMX_STATUS_OK;
}

// The 90th percentile of v[0 .. n) (sorted), by linear interpolation between neighbours.
double percentile90(const double* v, int64_t n) noexcept {
  // n must be at least 1, since n = 0 would index before the array; the caller skips empty
  // regions.
  if (n == 1) return v[0];
  // The fractional rank among n sorted values. For n = 5 it is 3.6, so the result lies 0.6 of the
  // way from v[3] to v[4].
  const double e = static_cast<double>(n - 1) * 0.9;
  // The clamps keep both neighbours inside [0, n - 1] whatever the rounding of e.
  const auto lo = std::max<int64_t>(0, static_cast<int64_t>(std::floor(e)));
  const auto hi = std::min<int64_t>(static_cast<int64_t>(std::ceil(e)), n - 1);
  double q = v[hi];
  // When the rank is a whole number both neighbours are the same element and v[hi] is already the
  // answer.
  if (lo != hi) q = (e - static_cast<double>(lo)) * (v[hi] - v[lo]) + v[lo];
  return q;
}

}  // namespace

// Unlike the other constructors here it takes no generator, because the kernel receives one at
// each call. Both width bounds are inclusive, so width_low may equal width_high, and width_low >=
// 1 means a drawn band is never empty.
qmx_aug_dead_band_state* qmx_aug_dead_band_state_new(int32_t n_bands, int32_t width_low, int32_t width_high,
                                                     uint32_t variation_scope, double noise_std,
                                                     double probability) noexcept {
  // The probability test is written as a negated range so that NaN, which fails each comparison,
  // is refused too.
  if (width_low < 1 || n_bands < 0 || !qmx::aug::within_row_limit(n_bands) || width_high < width_low ||
      noise_std < 0.0 || !(probability >= 0.0 && probability <= 1.0) || variation_scope > 1) {
    return nullptr;
  }
  return qmx::aug::malloc_state(
      qmx_aug_dead_band_state{n_bands, width_low, width_high, noise_std, probability, variation_scope});
}

// The count range is inclusive, so n_bands_lo may equal n_bands_hi, but the width range is
// half-open and needs bw_lo < bw_hi to contain a value. The state keeps the rng pointer without
// owning it, so the generator must outlive the state.
qmx_aug_band_mask_state* qmx_aug_band_mask_state_new(qmx_rng_pcg64* rng, int32_t n_bands_lo, int32_t n_bands_hi,
                                                     int32_t bw_lo, int32_t bw_hi, uint32_t mode) noexcept {
  if (rng == nullptr || n_bands_lo < 0 || bw_lo < 0 || n_bands_hi < n_bands_lo ||
      !qmx::aug::within_row_limit(n_bands_hi) || bw_lo >= bw_hi || mode >= 2) {
    return nullptr;
  }
  return qmx::aug::malloc_state(qmx_aug_band_mask_state{rng, n_bands_lo, n_bands_hi, bw_lo, bw_hi, mode});
}

// Widths come from the half-open [bw_lo, bw_hi), hence the strict test on them, while a gain or
// offset range may be a single point. n_bands is a fixed count per row, and 0 is accepted.
qmx_aug_band_perturb_state* qmx_aug_band_perturb_state_new(qmx_rng_pcg64* rng, int32_t n_bands, int32_t bw_lo,
                                                           int32_t bw_hi, double gain_lo, double gain_hi,
                                                           double offset_lo, double offset_hi) noexcept {
  if (rng == nullptr || n_bands < 0 || !qmx::aug::within_row_limit(n_bands) || bw_lo < 0 || bw_lo >= bw_hi ||
      gain_lo > gain_hi || offset_lo > offset_hi) {
    return nullptr;
  }
  return qmx::aug::malloc_state(
      qmx_aug_band_perturb_state{rng, n_bands, bw_lo, bw_hi, gain_lo, gain_hi, offset_lo, offset_hi});
}

qmx_aug_channel_dropout_state* qmx_aug_channel_dropout_state_new(qmx_rng_pcg64* rng, uint32_t mode,
                                                                 double dropout_prob) noexcept {
  // The negated range refuses a NaN probability as well as one outside [0, 1].
  if (rng == nullptr || !(dropout_prob >= 0.0 && dropout_prob <= 1.0) || mode >= 2) return nullptr;
  return qmx::aug::malloc_state(qmx_aug_channel_dropout_state{rng, dropout_prob, mode});
}

qmx_aug_gauss_jitter_state* qmx_aug_gauss_jitter_state_new(qmx_rng_pcg64* rng, int32_t kernel_width, double sigma_lo,
                                                           double sigma_hi) noexcept {
  if (rng == nullptr || !(sigma_lo > 0.0 && sigma_lo <= sigma_hi && kernel_width > 0)) return nullptr;
  // Only the taps a row's sigma can make nonzero are kept; beyond them the width changes nothing.
  if (!qmx::aug::gauss_kernel_within_reach(kernel_width, sigma_hi)) return nullptr;
  // The cut uses sigma_hi, the widest kernel a row can draw, so one stored width serves every row.
  // The state holds this cut width, not the one the caller asked for.
  const auto width = static_cast<int32_t>(qmx::aug::gauss_kernel_cut(kernel_width, sigma_hi));
  return qmx::aug::malloc_state(qmx_aug_gauss_jitter_state{rng, sigma_lo, sigma_hi, width});
}

// The width range is half-open as for the band masks, so width_lo must be strictly below width_hi.
// n_regions = 0 is accepted and makes the kernel a plain copy.
qmx_aug_local_clip_state* qmx_aug_local_clip_state_new(qmx_rng_pcg64* rng, int32_t n_regions, int32_t width_lo,
                                                       int32_t width_hi) noexcept {
  if (rng == nullptr || n_regions < 0 || !qmx::aug::within_row_limit(n_regions) || width_lo < 0 ||
      width_lo >= width_hi) {
    return nullptr;
  }
  return qmx::aug::malloc_state(qmx_aug_local_clip_state{rng, n_regions, width_lo, width_hi});
}

qmx_aug_unsharp_mask_state* qmx_aug_unsharp_mask_state_new(qmx_rng_pcg64* rng, int32_t kernel_width, double amount_lo,
                                                           double amount_hi, double sigma) noexcept {
  if (rng == nullptr || !(amount_lo <= amount_hi && sigma > 0.0 && kernel_width > 0)) return nullptr;
  // Taps that are exactly 0 for this sigma are not kept; beyond them the width changes nothing.
  if (!qmx::aug::gauss_kernel_within_reach(kernel_width, sigma)) return nullptr;
  const auto width = static_cast<int32_t>(qmx::aug::gauss_kernel_cut(kernel_width, sigma));
  // sigma is fixed for the life of the state, so the kernel is built once here and reused for each
  // row of each apply.
  CArray<double> kernel(width, false);
  if (!kernel) return nullptr;
  qmx_aug_gauss_kernel_build(width, kernel.get(), sigma);
  auto* state =
      qmx::aug::malloc_state(qmx_aug_unsharp_mask_state{rng, amount_lo, amount_hi, sigma, width, kernel.get()});
  // The state owns the kernel only once it exists. If its allocation failed, the array is not
  // released and its destructor frees the taps.
  if (state != nullptr) kernel.release();
  return state;
}

// This and the next five states are single blocks: the generator they may point to belongs to the
// caller and is left alone.
void qmx_aug_dead_band_state_free(qmx_aug_dead_band_state* state) noexcept { std::free(state); }
void qmx_aug_band_mask_state_free(qmx_aug_band_mask_state* state) noexcept { std::free(state); }
void qmx_aug_band_perturb_state_free(qmx_aug_band_perturb_state* state) noexcept { std::free(state); }
void qmx_aug_channel_dropout_state_free(qmx_aug_channel_dropout_state* state) noexcept { std::free(state); }
void qmx_aug_gauss_jitter_state_free(qmx_aug_gauss_jitter_state* state) noexcept { std::free(state); }
void qmx_aug_local_clip_state_free(qmx_aug_local_clip_state* state) noexcept { std::free(state); }

// Needs its own null test, because the kernel is read through state before anything is freed. The
// taps go first, while the pointer to them can still be read.
void qmx_aug_unsharp_mask_state_free(qmx_aug_unsharp_mask_state* state) noexcept {
  if (state == nullptr) return;
  std::free(state->kernel);
  std::free(state);
}

// Overwrites random bands of a copy of X with normal noise of mean 0. Widths, starts, probability
// tests and noise all come from the one engine, interleaved in the order of the loops below, so
// swapping loops or hoisting a draw changes the results.
qmx_status_t qmx_aug_dead_band_apply_impl(const qmx_aug_dead_band_state* state, qmx_rng_pcg64* engine, const double* X,
                                          int64_t rows, int64_t cols, double* out) noexcept {
  bool empty = false;
  if (const qmx_status_t s = copy_start(state, engine, X, rows, cols, out, &empty); s != QMX_STATUS_OK || empty) {
    return s;
  }
  // Returns before any draw, so with no bands the engine does not advance and out is the plain
  // copy.
  if (state->n_bands == 0) return QMX_STATUS_OK;
  // Reset once for the whole call: the bands of all rows share this state, so it must not move
  // into draw_band.
  qmx_aug_randint_state randint{};
  qmx_aug_randint_state_reset(&randint, engine);
  // One band's columns: a width in [width_low, width_high] (the bound formed in 64 bits), a
  // start that keeps the band off the last column unless it spans the row.
  auto draw_band = [&] {
    // The width must be drawn before the start, whose range depends on it.
    const auto w = static_cast<int64_t>(qmx_aug_randint(&randint, static_cast<uint64_t>(state->width_low),
                                                        static_cast<uint64_t>(state->width_high) + 1));
    // For cols = 10 and w = 4 the start lies in 0 to 5, so the band ends at column 9 at the
    // latest, exclusive. When w >= cols the range shrinks to the single start 0, which keeps the
    // upper bound above the lower one.
    const auto start =
        static_cast<int64_t>(qmx_aug_randint(&randint, 0, static_cast<uint64_t>(std::max<int64_t>(cols - w, 1))));
    // The minimum matters when the drawn width exceeds the row: w = 12 with cols = 10 gives [0,
    // 10).
    return Span{start, std::min(cols, w + start)};
  };
  // The noise goes straight into the band: the same values, in the same order, as one fill
  // of all of them.
  auto fill = [&](double* o, Span b) {
    qmx_aug_rng_normal_fill(engine, o + b.start, static_cast<uint64_t>(b.end - b.start), 0.0, state->noise_std);
  };
  // Scope 1 makes one probability test for the whole matrix and places each band on the same
  // columns in all rows; the noise is still drawn afresh for each row.
  if (state->variation_scope == 1) {
    if (!(qmx_aug_rng_next_double(engine) < state->probability)) return QMX_STATUS_OK;
    for (int32_t b = 0; b < state->n_bands; ++b) {
      const Span band = draw_band();
      for (int64_t i = 0; i < rows; ++i) fill(out + i * cols, band);
    }
    return QMX_STATUS_OK;
  }
  // Scope 0 tests each row by itself and draws new bands for it. A row that fails the test uses up
  // one double and no band or noise draws.
  for (int64_t i = 0; i < rows; ++i) {
    if (!(qmx_aug_rng_next_double(engine) < state->probability)) continue;
    for (int32_t b = 0; b < state->n_bands; ++b) fill(out + i * cols, draw_band());
  }
  return QMX_STATUS_OK;
}

// Draws a count per row and a full table of centres and widths, then blanks or bridges the first
// counts[i] bands of row i in its copy. Bands are applied in slot order on the row as it stands,
// so an overlapping band sees what the earlier ones left.
qmx_status_t qmx_aug_band_mask_state_apply(const qmx_aug_band_mask_state* state, const double* X, int64_t rows,
                                           int64_t cols, double* out) noexcept {
  bool empty = false;
  // Read before table_start has checked the state, hence the null test; the zero is a placeholder
  // for a call that is about to be refused.
  const int64_t slots_per_row = state != nullptr ? state->n_bands_hi : 0;
  int64_t slots = 0;
  if (const qmx_status_t s = table_start(state, X, rows, cols, slots_per_row, out, &slots, &empty);
      s != QMX_STATUS_OK || empty) {
    return s;
  }
  // All scratch is allocated before the first draw, so running out of memory leaves the generator
  // where it was, although out already holds the copy of X.
  CArray<int64_t> counts(rows, false);
  if (!counts) return QMX_STATUS_OUT_OF_MEMORY;
  CArray<int64_t> centres(slots, false);
  CArray<int64_t> widths(slots, false);
  if (!centres || !widths) return QMX_STATUS_OUT_OF_MEMORY;
  qmx_rng_pcg64* g = state->rng;
  // The + 1 turns the inclusive n_bands_hi into an exclusive bound. A count therefore never
  // exceeds the slots of its row.
  draw_integers(g, counts.get(), rows, static_cast<uint64_t>(state->n_bands_lo),
                static_cast<uint64_t>(state->n_bands_hi) + 1);
  // Each slot gets a centre and a width even if its row's count leaves it unused, so the number of
  // values drawn does not depend on the counts.
  draw_integers(g, centres.get(), slots, 0, static_cast<uint64_t>(cols));
  draw_integers(g, widths.get(), slots, static_cast<uint64_t>(state->bw_lo), static_cast<uint64_t>(state->bw_hi));

  for (int64_t i = 0; i < rows; ++i) {
    double* o = out + i * cols;
    const int64_t* c = centres.get() + i * slots_per_row;
    const int64_t* w = widths.get() + i * slots_per_row;
    for (int64_t b = 0; b < counts.get()[i]; ++b) {
      const Span band = band_span(c[b], w[b], cols);
      // A width below 2 gives an empty span. It must be skipped, since the code below would read
      // neighbours of a band that has no columns.
      if (band.start >= band.end) continue;
      if (state->mode == 0) {
        for (int64_t j = band.start; j < band.end; ++j) o[j] = 0.0;
        continue;
      }
      // A straight line between the neighbours of the band (its own edge value at the ends).
      const double left = c[b] - w[b] / 2 < 1 ? o[0] : o[band.start - 1];
      // Both end values are taken before the loop writes, because at a row's edge they lie inside
      // the band and would be overwritten.
      const double right = band.end < cols ? o[band.end] : o[band.end - 1];
      const int64_t n = band.end - band.start;
      // n columns split the gap into n + 1 steps. With left = 0, right = 10 and n = 4 the step is
      // 2 and the band becomes 2, 4, 6, 8, without repeating either neighbour.
      const double step = (right - left) / static_cast<double>(n + 1);
      for (int64_t k = 1; k <= n; ++k) o[band.start + k - 1] = static_cast<double>(k) * step + left;
    }
  }
  return QMX_STATUS_OK;
}

// Applies a random gain and offset to each of n_bands bands per row. The tables are drawn whole,
// in the order centres, widths, gains, offsets, before any row is changed.
qmx_status_t qmx_aug_band_perturb_state_apply(const qmx_aug_band_perturb_state* state, const double* X, int64_t rows,
                                              int64_t cols, double* out) noexcept {
  bool empty = false;
  const int64_t per_row = state != nullptr ? state->n_bands : 0;
  int64_t n = 0;
  // With no bands, n is 0 and the copy made by table_start is already the result; nothing is
  // drawn.
  if (const qmx_status_t s = table_start(state, X, rows, cols, per_row, out, &n, &empty);
      s != QMX_STATUS_OK || empty || n == 0) {
    return s;
  }
  // One block holds two arrays of n, the second starting at offset n, and the same holds for
  // effects.
  CArray<int64_t> bands(2, n, false);
  CArray<double> effects(2, n, false);
  if (!bands || !effects) return QMX_STATUS_OUT_OF_MEMORY;
  int64_t* centre = bands.get();
  int64_t* width = centre + n;
  double* gain = effects.get();
  double* offset = gain + n;
  qmx_rng_pcg64* g = state->rng;
  draw_integers(g, centre, n, 0, static_cast<uint64_t>(cols));
  draw_integers(g, width, n, static_cast<uint64_t>(state->bw_lo), static_cast<uint64_t>(state->bw_hi));
  // All gains precede all offsets; merging the two loops would interleave the draws and change the
  // output.
  for (int64_t k = 0; k < n; ++k) gain[k] = qmx_aug_uniform(g, state->gain_lo, state->gain_hi);
  for (int64_t k = 0; k < n; ++k) offset[k] = qmx_aug_uniform(g, state->offset_lo, state->offset_hi);

  for (int64_t i = 0; i < rows; ++i) {
    double* o = out + i * cols;
    // k indexes the flat tables directly: with per_row = 3, row 2 owns entries 6 to 8.
    for (int64_t k = i * per_row; k < (i + 1) * per_row; ++k) {
      const Span band = band_span(centre[k], width[k], cols);
      // Works in place, so overlapping bands compound: a value 2 under gain 1.5, offset 1 becomes
      // 4, and a second band with gain 0.5, offset 0 brings it to 2.
      for (int64_t j = band.start; j < band.end; ++j) o[j] = gain[k] * o[j] + offset[k];
    }
  }
  return QMX_STATUS_OK;
}

// Drops each column of each row independently, setting it to zero in mode 0 or refilling it from
// the row's kept columns in mode 1.
qmx_status_t qmx_aug_channel_dropout_state_apply(const qmx_aug_channel_dropout_state* state, const double* X,
                                                 int64_t rows, int64_t cols, double* out) noexcept {
  bool empty = false;
  if (const qmx_status_t s = copy_start(state, state != nullptr ? state->rng : nullptr, X, rows, cols, out, &empty);
      s != QMX_STATUS_OK || empty) {
    return s;
  }
  const bool interpolate = state->mode == 1;
  // Mode 1 needs five arrays of cols values, mode 0 only u. The other four pointers must not be
  // used in mode 0.
  CArray<double> scratch(interpolate ? 5 : 1, cols, false);
  if (!scratch) return QMX_STATUS_OUT_OF_MEMORY;
  double* u = scratch.get();
  double* kept_x = u + cols;  // the support: kept columns and their values
  double* kept_v = kept_x + cols;
  double* query = kept_v + cols;  // dropped columns, and what they become
  double* filled = query + cols;
  for (int64_t i = 0; i < rows; ++i) {
    // A full row of uniforms is drawn in both modes before any is used, so for the same generator
    // state the two modes drop the same columns.
    for (int64_t j = 0; j < cols; ++j) u[j] = qmx_pcg64_engine_next_double(state->rng);
    double* o = out + i * cols;
    if (!interpolate) {
      for (int64_t j = 0; j < cols; ++j) {
        if (state->dropout_prob > u[j]) o[j] = 0.0;
      }
      continue;
    }
    int64_t n_kept = 0;
    int64_t n_dropped = 0;
    for (int64_t j = 0; j < cols; ++j) {
      // j rises, so query and kept_x are each filled in ascending order, and every column lands in
      // exactly one of them.
      if (state->dropout_prob > u[j]) {
        query[n_dropped++] = static_cast<double>(j);
      } else {
        kept_x[n_kept] = static_cast<double>(j);
        kept_v[n_kept++] = o[j];
      }
    }
    // With nothing kept there is no support to interpolate from, so the row stays as copied from
    // X; with nothing dropped there is nothing to fill.
    if (n_kept == 0 || n_dropped == 0) continue;
    // For a row 1, 9, 5 with column 1 dropped, the support is (0, 1) and (2, 5), and the line
    // between them gives 3 in place of 9.
    qmx_aug_interp_linear(query, n_dropped, kept_x, kept_v, n_kept, filled);
    // query holds column numbers stored as doubles, so the cast back recovers the exact index.
    for (int64_t k = 0; k < n_dropped; ++k) o[static_cast<int64_t>(query[k])] = filled[k];
  }
  return QMX_STATUS_OK;
}

// Blurs each row with a Gaussian whose sigma is drawn for that row. It starts without a copy of X,
// because the correlation reads X and writes each row of out directly.
qmx_status_t qmx_aug_gauss_jitter_state_apply(const qmx_aug_gauss_jitter_state* state, const double* X, int64_t rows,
                                              int64_t cols, double* out) noexcept {
  bool empty = false;
  if (const qmx_status_t s = qmx::aug::state_kernel_start(state, X, rows, cols, out, &empty);
      s != QMX_STATUS_OK || empty) {
    return s;
  }
  const int64_t width = state->kernel_width;
  CArray<double> sigma(rows, false);
  CArray<double> kernel(width, false);
  const CArray<double> ext = qmx::aug::padded_row(cols, width);
  if (!sigma || !kernel || !ext) return QMX_STATUS_OUT_OF_MEMORY;
  // One sigma per row, all drawn up front; the row loop below takes nothing from the generator.
  for (int64_t i = 0; i < rows; ++i) sigma.get()[i] = qmx_aug_uniform(state->rng, state->sigma_lo, state->sigma_hi);
  for (int64_t i = 0; i < rows; ++i) {
    // The taps are rebuilt in the same buffer for each row, which works because the width is
    // common to all of them.
    qmx_aug_gauss_kernel_build(state->kernel_width, kernel.get(), sigma.get()[i]);
    qmx::aug::correlate_row(X + i * cols, cols, kernel.get(), width, 3, ext.get(), out + i * cols);
  }
  return QMX_STATUS_OK;
}

// Caps the peaks of random regions at the region's own 90th percentile. Regions of a row are
// handled in table order on the changed row, so where they overlap a later percentile is computed
// from values already capped.
qmx_status_t qmx_aug_local_clip_state_apply(const qmx_aug_local_clip_state* state, const double* X, int64_t rows,
                                            int64_t cols, double* out) noexcept {
  bool empty = false;
  const int64_t per_row = state != nullptr ? state->n_regions : 0;
  int64_t n = 0;
  if (const qmx_status_t s = table_start(state, X, rows, cols, per_row, out, &n, &empty);
      s != QMX_STATUS_OK || empty || n == 0) {
    return s;
  }
  CArray<int64_t> regions(2, n, false);
  // A region is clipped to the row, so cols values are enough for any of them.
  CArray<double> values(cols, false);
  if (!regions || !values) return QMX_STATUS_OUT_OF_MEMORY;
  int64_t* centre = regions.get();
  int64_t* width = centre + n;
  draw_integers(state->rng, centre, n, 0, static_cast<uint64_t>(cols));
  draw_integers(state->rng, width, n, static_cast<uint64_t>(state->width_lo), static_cast<uint64_t>(state->width_hi));

  double* v = values.get();
  for (int64_t i = 0; i < rows; ++i) {
    double* o = out + i * cols;
    for (int64_t k = i * per_row; k < (i + 1) * per_row; ++k) {
      const Span band = band_span(centre[k], width[k], cols);
      const int64_t len = band.end - band.start;
      if (len <= 0) continue;
      // The sort needs a copy, as the row must keep its column order.
      std::memcpy(v, o + band.start, static_cast<size_t>(len) * sizeof(double));
      // Plain < is not a valid ordering for std::sort when NaN is present, so a comparison that
      // places NaN is used.
      std::sort(v, v + len, qmx::core::less_nan_last);
      // For a region 1, 2, 3, 4, 10 the rank is 3.6 and q is 0.6 * (10 - 4) + 4 = 7.6, so only the
      // 10 is lowered, to 7.6.
      const double q = percentile90(v, len);
      for (int64_t j = band.start; j < band.end; ++j) {
        // False whenever either side is NaN: a NaN value stays as it is, and a NaN percentile
        // leaves the region unchanged.
        if (o[j] > q) o[j] = q;
      }
    }
  }
  return QMX_STATUS_OK;
}

// Sharpens each row by adding back a random multiple of what the blur removed, using the kernel
// built with the state.
qmx_status_t qmx_aug_unsharp_mask_state_apply(const qmx_aug_unsharp_mask_state* state, const double* X, int64_t rows,
                                              int64_t cols, double* out) noexcept {
  bool empty = false;
  if (const qmx_status_t s = qmx::aug::state_kernel_start(state, X, rows, cols, out, &empty);
      s != QMX_STATUS_OK || empty) {
    return s;
  }
  const int64_t width = state->kernel_width;
  const CArray<double> ext = qmx::aug::padded_row(cols, width);
  CArray<double> blurred(cols, false);
  if (!ext || !blurred) return QMX_STATUS_OUT_OF_MEMORY;
  // Row by row: the blur draws nothing, so the amounts come in row order as after a blur of
  // the whole matrix, and no matrix-sized scratch is needed.
  double* b = blurred.get();
  for (int64_t i = 0; i < rows; ++i) {
    const double* x = X + i * cols;
    qmx::aug::correlate_row(x, cols, state->kernel, width, 0, ext.get(), b);
    // One amount for the whole row, drawn once per row even if the row is constant.
    const double a = qmx_aug_uniform(state->rng, state->amount_lo, state->amount_hi);
    double* o = out + i * cols;
    // With x = 10, blur 8 and amount 0.5 the result is 11. An amount of 0 returns finite input
    // unchanged, and a negative one moves values towards the blur.
    for (int64_t j = 0; j < cols; ++j) o[j] = (x[j] - b[j]) * a + x[j];
  }
  return QMX_STATUS_OK;
}

// ---- exported ----

struct qmx_augmentation_dead_band_s : qmx::aug::Handle<qmx_aug_dead_band_state> {};
// Each handle is a distinct struct rather than an alias, so C callers get separate opaque types
// and the compiler rejects a handle passed to another augmentation's functions.
struct qmx_augmentation_band_mask_s : qmx::aug::Handle<qmx_aug_band_mask_state> {};
struct qmx_augmentation_band_perturb_s : qmx::aug::Handle<qmx_aug_band_perturb_state> {};
struct qmx_augmentation_channel_dropout_s : qmx::aug::Handle<qmx_aug_channel_dropout_state> {};
struct qmx_augmentation_gauss_jitter_s : qmx::aug::Handle<qmx_aug_gauss_jitter_state> {};
struct qmx_augmentation_local_clip_s : qmx::aug::Handle<qmx_aug_local_clip_state> {};
struct qmx_augmentation_unsharp_mask_s : qmx::aug::Handle<qmx_aug_unsharp_mask_state> {};

using qmx::aug::draw_range_ok;
using qmx::aug::Kind;
using qmx::aug::ok_if;

namespace {
// For the create functions with no parameter test of their own; the state constructor's null
// return is then what refuses bad values.
constexpr auto kNoTests = [] { return QMX_STATUS_OK; };
}  // namespace

// The generator goes to create_handle but not to the state constructor. A negative variation_scope
// wraps to a large unsigned value, which the constructor's > 1 test refuses.
extern "C" QMX_API qmx_status_t qmx_augmentation_dead_band_create(qmx_augmentation_dead_band_s** out,
                                                                  qmx_rng_pcg64* rng, int32_t n_bands,
                                                                  int32_t width_low, int32_t width_high,
                                                                  double noise_std, double probability,
                                                                  int32_t variation_scope) {
  return qmx::aug::create_handle(
      Kind::kDeadBand, out, rng, {}, kNoTests,
      [&] {
        return qmx_aug_dead_band_state_new(n_bands, width_low, width_high, static_cast<uint32_t>(variation_scope),
                                           noise_std, probability);
      },
      qmx_aug_dead_band_state_free);
}

// Uses generator_kernel where the other apply functions use state_kernel, since this kernel takes
// the engine as an argument instead of reading it from its state.
extern "C" QMX_API qmx_status_t qmx_augmentation_dead_band_apply(qmx_augmentation_dead_band_s* handle,
                                                                 qmx_matrix_view_t X, qmx_matrix_view_t out) {
  return qmx::aug::apply_handle(Kind::kDeadBand, handle, X, nullptr, out,
                                qmx::aug::generator_kernel(qmx_aug_dead_band_apply_impl));
}

extern "C" QMX_API void qmx_augmentation_dead_band_destroy(qmx_augmentation_dead_band_s* handle) {
  qmx::aug::destroy_handle(handle, qmx_aug_dead_band_state_free);
}

// The cast makes one comparison cover both ends: mode = -1 becomes 4294967295 and fails <= 1. The
// constructor repeats the test, but it can only answer with null, not with a status.
extern "C" QMX_API qmx_status_t qmx_augmentation_band_mask_create(qmx_augmentation_band_mask_s** out,
                                                                  qmx_rng_pcg64* rng, int32_t n_bands_lo,
                                                                  int32_t n_bands_hi, int32_t bw_lo, int32_t bw_hi,
                                                                  int32_t mode) {
  return qmx::aug::create_handle(
      Kind::kBandMask, out, rng, {}, [&] { return ok_if(static_cast<uint32_t>(mode) <= 1); },
      [&] {
        return qmx_aug_band_mask_state_new(rng, n_bands_lo, n_bands_hi, bw_lo, bw_hi, static_cast<uint32_t>(mode));
      },
      qmx_aug_band_mask_state_free);
}

extern "C" QMX_API qmx_status_t qmx_augmentation_band_mask_apply(qmx_augmentation_band_mask_s* handle,
                                                                 qmx_matrix_view_t X, qmx_matrix_view_t out) {
  return qmx::aug::apply_handle(Kind::kBandMask, handle, X, nullptr, out,
                                qmx::aug::state_kernel(qmx_aug_band_mask_state_apply));
}

extern "C" QMX_API void qmx_augmentation_band_mask_destroy(qmx_augmentation_band_mask_s* handle) {
  qmx::aug::destroy_handle(handle, qmx_aug_band_mask_state_free);
}

// Both draw ranges are tested here; the band count and the widths are left to the constructor.
extern "C" QMX_API qmx_status_t qmx_augmentation_band_perturb_create(qmx_augmentation_band_perturb_s** out,
                                                                     qmx_rng_pcg64* rng, int32_t n_bands, int32_t bw_lo,
                                                                     int32_t bw_hi, double gain_lo, double gain_hi,
                                                                     double offset_lo, double offset_hi) {
  return qmx::aug::create_handle(
      Kind::kBandPerturb, out, rng, {},
      [&] { return ok_if(draw_range_ok(gain_lo, gain_hi) && draw_range_ok(offset_lo, offset_hi)); },
      [&] {
        return qmx_aug_band_perturb_state_new(rng, n_bands, bw_lo, bw_hi, gain_lo, gain_hi, offset_lo, offset_hi);
      },
      qmx_aug_band_perturb_state_free);
}

extern "C" QMX_API qmx_status_t qmx_augmentation_band_perturb_apply(qmx_augmentation_band_perturb_s* handle,
                                                                    qmx_matrix_view_t X, qmx_matrix_view_t out) {
  return qmx::aug::apply_handle(Kind::kBandPerturb, handle, X, nullptr, out,
                                qmx::aug::state_kernel(qmx_aug_band_perturb_state_apply));
}

extern "C" QMX_API void qmx_augmentation_band_perturb_destroy(qmx_augmentation_band_perturb_s* handle) {
  qmx::aug::destroy_handle(handle, qmx_aug_band_perturb_state_free);
}

// The constructor takes mode before dropout_prob, the reverse of this signature. Integers and
// doubles convert silently, so a swapped call would still compile.
extern "C" QMX_API qmx_status_t qmx_augmentation_channel_dropout_create(qmx_augmentation_channel_dropout_s** out,
                                                                        qmx_rng_pcg64* rng, double dropout_prob,
                                                                        int32_t mode) {
  return qmx::aug::create_handle(
      Kind::kChannelDropout, out, rng, {}, [&] { return ok_if(static_cast<uint32_t>(mode) <= 1); },
      [&] { return qmx_aug_channel_dropout_state_new(rng, static_cast<uint32_t>(mode), dropout_prob); },
      qmx_aug_channel_dropout_state_free);
}

extern "C" QMX_API qmx_status_t qmx_augmentation_channel_dropout_apply(qmx_augmentation_channel_dropout_s* handle,
                                                                       qmx_matrix_view_t X, qmx_matrix_view_t out) {
  return qmx::aug::apply_handle(Kind::kChannelDropout, handle, X, nullptr, out,
                                qmx::aug::state_kernel(qmx_aug_channel_dropout_state_apply));
}

extern "C" QMX_API void qmx_augmentation_channel_dropout_destroy(qmx_augmentation_channel_dropout_s* handle) {
  qmx::aug::destroy_handle(handle, qmx_aug_channel_dropout_state_free);
}

// Only the sigma range is tested here. The sign of sigma and the kernel width are judged by the
// constructor, which takes kernel_width first, not last.
extern "C" QMX_API qmx_status_t qmx_augmentation_gauss_jitter_create(qmx_augmentation_gauss_jitter_s** out,
                                                                     qmx_rng_pcg64* rng, double sigma_lo,
                                                                     double sigma_hi, int32_t kernel_width) {
  return qmx::aug::create_handle(
      Kind::kGaussJitter, out, rng, {}, [&] { return ok_if(draw_range_ok(sigma_lo, sigma_hi)); },
      [&] { return qmx_aug_gauss_jitter_state_new(rng, kernel_width, sigma_lo, sigma_hi); },
      qmx_aug_gauss_jitter_state_free);
}

extern "C" QMX_API qmx_status_t qmx_augmentation_gauss_jitter_apply(qmx_augmentation_gauss_jitter_s* handle,
                                                                    qmx_matrix_view_t X, qmx_matrix_view_t out) {
  return qmx::aug::apply_handle(Kind::kGaussJitter, handle, X, nullptr, out,
                                qmx::aug::state_kernel(qmx_aug_gauss_jitter_state_apply));
}

extern "C" QMX_API void qmx_augmentation_gauss_jitter_destroy(qmx_augmentation_gauss_jitter_s* handle) {
  qmx::aug::destroy_handle(handle, qmx_aug_gauss_jitter_state_free);
}

// Tests the amount range only, leaving sigma and kernel_width to the constructor. That one expects
// kernel_width ahead of the amounts, an order the compiler would not enforce.
extern "C" QMX_API qmx_status_t qmx_augmentation_unsharp_mask_create(qmx_augmentation_unsharp_mask_s** out,
                                                                     qmx_rng_pcg64* rng, double amount_lo,
                                                                     double amount_hi, double sigma,
                                                                     int32_t kernel_width) {
  return qmx::aug::create_handle(
      Kind::kUnsharpMask, out, rng, {}, [&] { return ok_if(draw_range_ok(amount_lo, amount_hi)); },
      [&] { return qmx_aug_unsharp_mask_state_new(rng, kernel_width, amount_lo, amount_hi, sigma); },
      qmx_aug_unsharp_mask_state_free);
}

extern "C" QMX_API qmx_status_t qmx_augmentation_unsharp_mask_apply(qmx_augmentation_unsharp_mask_s* handle,
                                                                    qmx_matrix_view_t X, qmx_matrix_view_t out) {
  return qmx::aug::apply_handle(Kind::kUnsharpMask, handle, X, nullptr, out,
                                qmx::aug::state_kernel(qmx_aug_unsharp_mask_state_apply));
}

// Must pass the unsharp mask's own free function: a plain free of the state would leak its kernel.
extern "C" QMX_API void qmx_augmentation_unsharp_mask_destroy(qmx_augmentation_unsharp_mask_s* handle) {
  qmx::aug::destroy_handle(handle, qmx_aug_unsharp_mask_state_free);
}

// Has no test of its own, so a negative region count or an empty width range is refused by the
// constructor returning null.
extern "C" QMX_API qmx_status_t qmx_augmentation_local_clip_create(qmx_augmentation_local_clip_s** out,
                                                                   qmx_rng_pcg64* rng, int32_t n_regions,
                                                                   int32_t width_lo, int32_t width_hi) {
  return qmx::aug::create_handle(
      Kind::kLocalClip, out, rng, {}, kNoTests,
      [&] { return qmx_aug_local_clip_state_new(rng, n_regions, width_lo, width_hi); }, qmx_aug_local_clip_state_free);
}

extern "C" QMX_API qmx_status_t qmx_augmentation_local_clip_apply(qmx_augmentation_local_clip_s* handle,
                                                                  qmx_matrix_view_t X, qmx_matrix_view_t out) {
  return qmx::aug::apply_handle(Kind::kLocalClip, handle, X, nullptr, out,
                                qmx::aug::state_kernel(qmx_aug_local_clip_state_apply));
}

extern "C" QMX_API void qmx_augmentation_local_clip_destroy(qmx_augmentation_local_clip_s* handle) {
  qmx::aug::destroy_handle(handle, qmx_aug_local_clip_state_free);
}
