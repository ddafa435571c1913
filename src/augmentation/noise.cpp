/*
 * Four ways of adding random noise to a row-major matrix, each built as a state, a kernel and
 * three exported entry points. Create tests the parameters and makes a state that keeps the
 * generator pointer; apply passes the two matrix views to the kernel through apply_handle; destroy
 * frees the state but not the generator. The kernels take their normals, uniforms and integers
 * from that shared generator, so repeated applies continue one stream, and the order and number of
 * draws are part of the result for a given seed. Changing a loop order or skipping a draw changes
 * the output of every later value.
 */
#include "augmentation/noise.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "augmentation/draws.hpp"
#include "augmentation/frame.hpp"
#include "augmentation/kernel_support.hpp"
#include "core/c_scratch.hpp"
#include "virazo/augmentation.h"

using qmx::core::CArray;

qmx_aug_gaussian_noise_state* qmx_aug_gaussian_noise_state_new(qmx_rng_pcg64* rng, double sigma) noexcept {
  return qmx::aug::malloc_state(qmx_aug_gaussian_noise_state{rng, sigma});
}

qmx_aug_hetero_noise_state* qmx_aug_hetero_noise_state_new(qmx_rng_pcg64* rng, double noise_base,
                                                           double noise_signal_dep) noexcept {
  // The braces fill the struct by position. noise_base and noise_signal_dep are both doubles, so
  // swapping them here or in the struct would still compile and exchange their meaning.
  return qmx::aug::malloc_state(qmx_aug_hetero_noise_state{rng, noise_base, noise_signal_dep});
}

qmx_aug_multiplicative_noise_state* qmx_aug_multiplicative_noise_state_new(qmx_rng_pcg64* rng,
                                                                           double sigma_gain) noexcept {
  return qmx::aug::malloc_state(qmx_aug_multiplicative_noise_state{rng, sigma_gain});
}

qmx_aug_spike_noise_state* qmx_aug_spike_noise_state_new(qmx_rng_pcg64* rng, int32_t n_spikes_min, int32_t n_spikes_max,
                                                         double amplitude_min, double amplitude_max) noexcept {
  return qmx::aug::malloc_state(
      qmx_aug_spike_noise_state{rng, n_spikes_min, n_spikes_max, amplitude_min, amplitude_max});
}

// Each free pairs with malloc_state in the constructor, hence std::free and not delete. A null
// state is accepted, and the generator stays with its owner.
void qmx_aug_gaussian_noise_state_free(qmx_aug_gaussian_noise_state* state) noexcept { std::free(state); }
void qmx_aug_hetero_noise_state_free(qmx_aug_hetero_noise_state* state) noexcept { std::free(state); }
void qmx_aug_multiplicative_noise_state_free(qmx_aug_multiplicative_noise_state* state) noexcept { std::free(state); }
void qmx_aug_spike_noise_state_free(qmx_aug_spike_noise_state* state) noexcept { std::free(state); }

// The normals are drawn one row at a time into a row of scratch: the same values in the
// same order as one batch of r * c, without a matrix-sized buffer. Row spreads are taken a
// few rows ahead, while those rows are in cache.
qmx_status_t qmx_aug_gaussian_noise_state_apply(const qmx_aug_gaussian_noise_state* state, const double* X,
                                                int64_t rows, int64_t cols, double* out) noexcept {
  bool empty = false;
  if (const qmx_status_t s = qmx::aug::state_kernel_start(state, X, rows, cols, out, &empty);
      s != QMX_STATUS_OK || empty) {
    return s;
  }
  // One row of scratch, obtained before the first draw, so running out of memory leaves the
  // generator's stream where it was.
  CArray<double> z(cols, false);
  if (!z) return QMX_STATUS_OUT_OF_MEMORY;
  constexpr int64_t kBlock = 8;
  double spread[kBlock];
  // Rows go in blocks of 8, the last one shorter: 20 rows are taken as 8, 8 and 4.
  for (int64_t i0 = 0; i0 < rows; i0 += kBlock) {
    const int64_t block = rows - i0 < kBlock ? rows - i0 : kBlock;
    // The spreads of a block are taken before any of its rows is written. When out is X, measuring
    // a row after its noise was added would give the wrong scale.
    qmx::aug::row_population_stds(X + i0 * cols, block, cols, spread);
    for (int64_t b = 0; b < block; ++b) {
      const double* x = X + (i0 + b) * cols;
      const double scale = spread[b] * state->sigma;
      // A full row of normals is drawn whatever the scale is. A row with spread 0 comes out
      // unchanged but still uses up its cols normals, so the noise of the rows after it does not
      // depend on its content.
      qmx_pcg64_engine_standard_normal_fill(state->rng, z.get(), static_cast<uint64_t>(cols));
      double* o = out + (i0 + b) * cols;
      for (int64_t j = 0; j < cols; ++j) o[j] = z.get()[j] * scale + x[j];
    }
  }
  return QMX_STATUS_OK;
}

// Same shape as the Gaussian kernel, but the deviation is worked out for each element from its own
// value, so no row statistic is needed and the rows need no blocks.
qmx_status_t qmx_aug_hetero_noise_state_apply(const qmx_aug_hetero_noise_state* state, const double* X, int64_t rows,
                                              int64_t cols, double* out) noexcept {
  bool empty = false;
  if (const qmx_status_t s = qmx::aug::state_kernel_start(state, X, rows, cols, out, &empty);
      s != QMX_STATUS_OK || empty) {
    return s;
  }
  CArray<double> z(cols, false);
  if (!z) return QMX_STATUS_OUT_OF_MEMORY;
  const double dep = state->noise_signal_dep;
  const double base = state->noise_base;
  for (int64_t i = 0; i < rows; ++i) {
    qmx_pcg64_engine_standard_normal_fill(state->rng, z.get(), static_cast<uint64_t>(cols));
    const double* x = X + i * cols;
    double* o = out + i * cols;
    // The absolute value makes the noise grow with the size of negative readings too. With dep
    // 0.1, base 0.01 and x = -2 the deviation is 0.21, so z = 1 gives -1.79. At x = 0 only base is
    // left.
    for (int64_t j = 0; j < cols; ++j) o[j] = (std::abs(x[j]) * dep + base) * z.get()[j] + x[j];
  }
  return QMX_STATUS_OK;
}

qmx_status_t qmx_aug_multiplicative_noise_state_apply(const qmx_aug_multiplicative_noise_state* state, const double* X,
                                                      int64_t rows, int64_t cols, double* out) noexcept {
  bool empty = false;
  if (const qmx_status_t s = qmx::aug::state_kernel_start(state, X, rows, cols, out, &empty);
      s != QMX_STATUS_OK || empty) {
    return s;
  }
  CArray<double> z(rows, false);
  if (!z) return QMX_STATUS_OUT_OF_MEMORY;
  // All the gains come from one fill before the first row is written, so the stream advances by
  // rows values, however many columns there are.
  qmx_pcg64_engine_standard_normal_fill(state->rng, z.get(), static_cast<uint64_t>(rows));
  for (int64_t i = 0; i < rows; ++i) {
    // The gain is centred on 1: sigma_gain 0.1 with z = -0.5 gives 0.95 for the whole row, which
    // keeps the ratios between its columns.
    const double gain = z.get()[i] * state->sigma_gain + 1.0;
    const double* x = X + i * cols;
    double* o = out + i * cols;
    for (int64_t j = 0; j < cols; ++j) o[j] = x[j] * gain;
  }
  return QMX_STATUS_OK;
}

// Draws a count per row, then a full table of columns, then a full table of amplitudes, and only
// then adds the spikes. out starts as a copy of X, so columns without a spike keep their value.
qmx_status_t qmx_aug_spike_noise_state_apply(const qmx_aug_spike_noise_state* state, const double* X, int64_t rows,
                                             int64_t cols, double* out) noexcept {
  bool empty = false;
  // The empty flag is looked at only after the parameter tests below, so a bad spike range is
  // reported for an empty matrix as well.
  if (const qmx_status_t s = qmx::aug::state_kernel_start(state, X, rows, cols, out, &empty); s != QMX_STATUS_OK)
    return s;
  const int64_t lo = state->n_spikes_min;
  const int64_t m = state->n_spikes_max;
  if (lo < 0 || m < lo || !qmx::aug::within_row_limit(m) || state->amplitude_min > state->amplitude_max) {
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (empty) return QMX_STATUS_OK;
  // The position and amplitude tables hold rows * m entries: a size that cannot exist is
  // refused before anything is copied or drawn.
  int64_t slots = 0;
  size_t bytes = 0;
  // The test uses the size of int64_t and serves the amplitude table too, as its doubles take the
  // same 8 bytes per slot.
  if (!qmx::core::checked_mul(rows, m, &slots) || !qmx::core::checked_bytes(slots, sizeof(int64_t), &bytes)) {
    return QMX_STATUS_INVALID_ARGUMENT;
  }

  // memmove and not memcpy, because out may be X itself.
  std::memmove(out, X, static_cast<size_t>(rows * cols) * sizeof(double));
  // One helper state, local to this call, serves both the counts and the positions, so nothing of
  // it is carried from one apply to the next.
  qmx_aug_randint_state randint{};
  qmx_aug_randint_state_reset(&randint, state->rng);
  CArray<int32_t> counts(rows, false);
  if (!counts) return QMX_STATUS_OUT_OF_MEMORY;
  // A range of 1 to 3 spikes asks for integers from 1 up to the excluded bound 4. When both limits
  // are equal the count is fixed and no integer is drawn for it.
  for (int64_t i = 0; i < rows; ++i) {
    // The bound m + 1 is formed in 64 bits: m may be the largest int32.
    counts.get()[i] = static_cast<int32_t>(
        lo == m
            ? lo
            : static_cast<int64_t>(qmx_aug_randint(&randint, static_cast<uint64_t>(lo), static_cast<uint64_t>(m) + 1)));
  }
  // A maximum of 0 means every count is 0 and the copy in out is already the result. Leaving here
  // also avoids tables of zero entries.
  if (m == 0) return QMX_STATUS_OK;

  CArray<int64_t> positions(slots, false);
  if (!positions) return QMX_STATUS_OUT_OF_MEMORY;
  // Every row owns m slots even when its count is lower: with m = 3, row 1 owns slots 3 to 5. The
  // table's layout and number of positions therefore do not depend on the counts. The bound cols
  // is excluded, which keeps each position a valid column.
  for (int64_t k = 0; k < slots; ++k) {
    positions.get()[k] = static_cast<int64_t>(qmx_aug_randint(&randint, 0, static_cast<uint64_t>(cols)));
  }
  CArray<double> amplitudes(slots, false);
  if (!amplitudes) return QMX_STATUS_OUT_OF_MEMORY;
  // Drawn from the generator directly, after all the integers. Moving this fill before the
  // positions would change both tables for the same seed.
  qmx_aug_rng_uniform_fill(state->rng, amplitudes.get(), static_cast<uint64_t>(slots), state->amplitude_min,
                           state->amplitude_max);
  // Shared by all rows in turn; m entries are enough because no count exceeds m.
  CArray<int64_t> sorted(m, false);
  if (!sorted) return QMX_STATUS_OUT_OF_MEMORY;

  for (int64_t i = 0; i < rows; ++i) {
    const int64_t count = counts.get()[i];
    if (count == 0) continue;
    int64_t* first = sorted.get();
    // Works on a copy of the first count slots of the row, since sorting and removing duplicates
    // reorder them.
    std::memcpy(first, positions.get() + i * m, static_cast<size_t>(count) * sizeof(int64_t));
    std::sort(first, first + count);
    // Repeated columns merge, so a row can get fewer spikes than its count. Columns 7, 2, 7 sort
    // to 2, 7, 7 and leave 2 and 7: column 2 takes the row's first amplitude, column 7 the second,
    // and the third is not used.
    const int64_t distinct = std::unique(first, first + count) - first;
    // The k-th smallest distinct column takes the row's k-th amplitude.
    for (int64_t k = 0; k < distinct; ++k) out[i * cols + first[k]] += amplitudes.get()[i * m + k];
  }
  return QMX_STATUS_OK;
}

// ---- exported ----

struct qmx_augmentation_gaussian_noise_s : qmx::aug::Handle<qmx_aug_gaussian_noise_state> {};
struct qmx_augmentation_hetero_noise_s : qmx::aug::Handle<qmx_aug_hetero_noise_state> {};
struct qmx_augmentation_multiplicative_noise_s : qmx::aug::Handle<qmx_aug_multiplicative_noise_state> {};
struct qmx_augmentation_spike_noise_s : qmx::aug::Handle<qmx_aug_spike_noise_state> {};

using qmx::aug::draw_range_ok;
using qmx::aug::Kind;
using qmx::aug::ok_if;

extern "C" QMX_API qmx_status_t qmx_augmentation_gaussian_noise_create(qmx_augmentation_gaussian_noise_s** out,
                                                                       qmx_rng_pcg64* rng, double sigma) {
  // The comparison is written so that NaN fails it, which refuses a NaN sigma along with the
  // negative ones.
  return qmx::aug::create_handle(
      Kind::kGaussianNoise, out, rng, {}, [&] { return ok_if(sigma >= 0.0); },
      [&] { return qmx_aug_gaussian_noise_state_new(rng, sigma); }, qmx_aug_gaussian_noise_state_free);
}

extern "C" QMX_API qmx_status_t qmx_augmentation_gaussian_noise_apply(qmx_augmentation_gaussian_noise_s* handle,
                                                                      qmx_matrix_view_t X, qmx_matrix_view_t out) {
  // state_kernel fits kernels whose generator sits inside the state, so the kernel receives no
  // separate engine argument.
  return qmx::aug::apply_handle(Kind::kGaussianNoise, handle, X, nullptr, out,
                                qmx::aug::state_kernel(qmx_aug_gaussian_noise_state_apply));
}

extern "C" QMX_API void qmx_augmentation_gaussian_noise_destroy(qmx_augmentation_gaussian_noise_s* handle) {
  qmx::aug::destroy_handle(handle, qmx_aug_gaussian_noise_state_free);
}

extern "C" QMX_API qmx_status_t qmx_augmentation_hetero_noise_create(qmx_augmentation_hetero_noise_s** out,
                                                                     qmx_rng_pcg64* rng, double noise_base,
                                                                     double noise_signal_dep) {
  // Both factors must be non-negative, and NaN fails either comparison. With both at 0 the kernel
  // still draws its normals but adds nothing.
  return qmx::aug::create_handle(
      Kind::kHeteroNoise, out, rng, {}, [&] { return ok_if(noise_base >= 0.0 && noise_signal_dep >= 0.0); },
      [&] { return qmx_aug_hetero_noise_state_new(rng, noise_base, noise_signal_dep); },
      qmx_aug_hetero_noise_state_free);
}

extern "C" QMX_API qmx_status_t qmx_augmentation_hetero_noise_apply(qmx_augmentation_hetero_noise_s* handle,
                                                                    qmx_matrix_view_t X, qmx_matrix_view_t out) {
  return qmx::aug::apply_handle(Kind::kHeteroNoise, handle, X, nullptr, out,
                                qmx::aug::state_kernel(qmx_aug_hetero_noise_state_apply));
}

extern "C" QMX_API void qmx_augmentation_hetero_noise_destroy(qmx_augmentation_hetero_noise_s* handle) {
  qmx::aug::destroy_handle(handle, qmx_aug_hetero_noise_state_free);
}

extern "C" QMX_API qmx_status_t qmx_augmentation_multiplicative_noise_create(
    qmx_augmentation_multiplicative_noise_s** out, qmx_rng_pcg64* rng, double sigma_gain) {
  return qmx::aug::create_handle(
      Kind::kMultiplicativeNoise, out, rng, {}, [&] { return ok_if(sigma_gain >= 0.0); },
      [&] { return qmx_aug_multiplicative_noise_state_new(rng, sigma_gain); }, qmx_aug_multiplicative_noise_state_free);
}

extern "C" QMX_API qmx_status_t qmx_augmentation_multiplicative_noise_apply(
    qmx_augmentation_multiplicative_noise_s* handle, qmx_matrix_view_t X, qmx_matrix_view_t out) {
  return qmx::aug::apply_handle(Kind::kMultiplicativeNoise, handle, X, nullptr, out,
                                qmx::aug::state_kernel(qmx_aug_multiplicative_noise_state_apply));
}

extern "C" QMX_API void qmx_augmentation_multiplicative_noise_destroy(qmx_augmentation_multiplicative_noise_s* handle) {
  qmx::aug::destroy_handle(handle, qmx_aug_multiplicative_noise_state_free);
}

extern "C" QMX_API qmx_status_t qmx_augmentation_spike_noise_create(qmx_augmentation_spike_noise_s** out,
                                                                    qmx_rng_pcg64* rng, int32_t n_spikes_min,
                                                                    int32_t n_spikes_max, double amplitude_min,
                                                                    double amplitude_max) {
  // The kernel repeats the count, limit and amplitude order tests because the constructor stores
  // whatever it is given. Here a NaN amplitude fails the <= comparison, and draw_range_ok is
  // applied to the range as well.
  return qmx::aug::create_handle(
      Kind::kSpikeNoise, out, rng, {},
      [&] {
        return ok_if(n_spikes_min >= 0 && n_spikes_min <= n_spikes_max &&
                     qmx::aug::within_row_limit(n_spikes_max) && amplitude_min <= amplitude_max &&
                     draw_range_ok(amplitude_min, amplitude_max));
      },
      [&] { return qmx_aug_spike_noise_state_new(rng, n_spikes_min, n_spikes_max, amplitude_min, amplitude_max); },
      qmx_aug_spike_noise_state_free);
}

extern "C" QMX_API qmx_status_t qmx_augmentation_spike_noise_apply(qmx_augmentation_spike_noise_s* handle,
                                                                   qmx_matrix_view_t X, qmx_matrix_view_t out) {
  return qmx::aug::apply_handle(Kind::kSpikeNoise, handle, X, nullptr, out,
                                qmx::aug::state_kernel(qmx_aug_spike_noise_state_apply));
}

extern "C" QMX_API void qmx_augmentation_spike_noise_destroy(qmx_augmentation_spike_noise_s* handle) {
  qmx::aug::destroy_handle(handle, qmx_aug_spike_noise_state_free);
}
