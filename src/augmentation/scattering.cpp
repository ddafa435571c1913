/*
 * Imitates scatter, batch and instrument differences between spectra: random gains and offsets,
 * sloped or polynomial baselines, Gaussian broadening, and a size-dependent curve over wavelength.
 * Constructors turn unusable parameters into null, and the kernels read the state without changing
 * it, taking the engine and, where they use one, the wavelength axis at each call. Every kernel
 * draws in a fixed order, which ties its output to the seed. Broadening has two helpers shared by
 * create and apply, so both judge a width on the same axis step by the same rule.
 */
#include "augmentation/scattering.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "augmentation/draws.hpp"
#include "augmentation/frame.hpp"
#include "augmentation/kernel_support.hpp"
#include "core/ordering.hpp"
#include "core/c_scratch.hpp"
#include "preprocessing/gaussian.hpp"
#include "virazo/augmentation.h"

using qmx::core::CArray;

namespace {

// v clamped to [lo, hi]; NaN gives lo.
double clamp_nan_low(double v, double lo, double hi) noexcept {
  // NaN is the one value that differs from itself. Without this test it would fail both
  // comparisons and be returned as it is.
  if (v < lo || v != v) return lo;
  return v > hi ? hi : v;
}

// v clamped to [lo, hi]; NaN stays NaN.
double clamp(double v, double lo, double hi) noexcept {
  // NaN fails both comparisons and falls through to the final v.
  if (v < lo) return lo;
  return v > hi ? hi : v;
}

// The broadening's Gaussian width in columns: a full width at half maximum in axis units
// over an axis step d.
double broaden_sigma(double fwhm, double d) noexcept { return (fwhm / 2.3548200450309493) / d; }

}  // namespace

// Finds the typical column spacing as the median of the differences between neighbours, so a
// single odd gap in the axis does not change the width. The only failure is running out of memory;
// with no axis or fewer than two columns the step is 1, and widths then count in columns.
bool qmx::aug::broaden_axis_step(const double* w, int64_t cols, double* d) noexcept {
  *d = 1.0;
  if (w == nullptr || cols < 2) return true;
  const int64_t n = cols - 1;
  CArray<double> steps(n, false);
  if (!steps) return false;
  double* s = steps.get();
  for (int64_t j = 0; j < n; ++j) s[j] = w[j + 1] - w[j];
  // std::sort needs a consistent order, which a plain < does not give when a step is NaN, hence
  // the special comparison. Steps 2, 10, 2 sort to 2, 2, 10 and give 2; with an even number, 1, 2,
  // 4, 8 give the mean of the middle pair, 3.
  std::sort(s, s + n, qmx::core::less_nan_last);
  *d = n % 2 == 1 ? s[n / 2] : (s[n / 2] + s[n / 2 - 1]) * 0.5;
  return true;
}

// Returns the name of the parameter that makes the filter too wide, or null when the width is
// acceptable, so a caller can both test the width and say which argument is to blame.
const char* qmx::aug::broaden_over_reach(int32_t use_fwhm_range, double fwhm, double fwhm_high, double d) noexcept {
  // The widest width a row can draw is the range's top.
  const bool ranged = use_fwhm_range != 0;
  // The test is made on the width in columns: fwhm 10 on an axis step of 2 is a sigma of about
  // 2.12 columns. The same fwhm on a finer axis covers more columns and may be refused.
  if (gaussian_filter_within_reach(broaden_sigma(ranged ? fwhm_high : fwhm, d))) return nullptr;
  return ranged ? "fwhm_high" : "fwhm";
}

qmx_aug_scatter_sim_state* qmx_aug_scatter_sim_state_new(double a_low, double a_high, double b_low,
                                                         double b_high) noexcept {
  if (a_low > a_high || b_low > b_high) return nullptr;
  return qmx::aug::malloc_state(qmx_aug_scatter_sim_state{a_low, a_high, b_low, b_high});
}

// Scope 0 gives every row its own offset, slope and gain; scope 1 shares one set over the whole
// matrix. The scope is the first parameter here but the last field of the state, so the braces
// below do not follow the parameter order.
qmx_aug_batch_effect_state* qmx_aug_batch_effect_state_new(uint32_t variation_scope, double offset_std,
                                                           double slope_std, double gain_std) noexcept {
  if (offset_std < 0.0 || slope_std < 0.0 || gain_std < 0.0 || variation_scope > 1) return nullptr;
  return qmx::aug::malloc_state(qmx_aug_batch_effect_state{offset_std, slope_std, gain_std, variation_scope});
}

qmx_aug_emsc_distort_state* qmx_aug_emsc_distort_state_new(int32_t polynomial_order, double mult_low, double mult_high,
                                                           double add_low, double add_high, double polynomial_strength,
                                                           double correlation) noexcept {
  // The conditions are stated as what must hold, so a NaN limit or correlation is refused. A
  // correlation within -1 and 1 keeps the square root of 1 - rho * rho in the kernel real.
  const bool ok = mult_low <= mult_high && add_low <= add_high && polynomial_order >= 0 &&
                  qmx::aug::within_row_limit(polynomial_order) && correlation >= -1.0 && correlation <= 1.0;
  if (!ok) return nullptr;
  return qmx::aug::malloc_state(qmx_aug_emsc_distort_state{mult_low, mult_high, add_low, add_high, polynomial_order,
                                                           polynomial_strength, correlation});
}

qmx_aug_instrument_broaden_state* qmx_aug_instrument_broaden_state_new(int32_t use_fwhm_range, uint32_t variation_scope,
                                                                       double fwhm, double fwhm_low,
                                                                       double fwhm_high) noexcept {
  // Any non-zero flag is stored as 1.
  const int32_t ranged = use_fwhm_range != 0 ? 1 : 0;
  // A positive fwhm is required even when the range is on and the kernel draws widths from the
  // range instead. The negated form also refuses NaN.
  if (!(fwhm > 0.0) || variation_scope > 1) return nullptr;
  // The limits matter only with the range; without it they are stored untested and not used.
  if (ranged != 0 && (fwhm_low <= 0.0 || fwhm_low > fwhm_high)) return nullptr;
  return qmx::aug::malloc_state(qmx_aug_instrument_broaden_state{fwhm, ranged, fwhm_low, fwhm_high, variation_scope});
}

qmx_aug_particle_size_state* qmx_aug_particle_size_state_new(int32_t use_size_range, int32_t include_path_length,
                                                             double mean_size_um, double size_variation_um,
                                                             double size_range_low_um, double size_range_high_um,
                                                             double reference_size_um, double wavelength_exponent,
                                                             double size_effect_strength,
                                                             double path_length_sensitivity) noexcept {
  const int32_t ranged = use_size_range != 0 ? 1 : 0;
  // The kernel divides by the reference size and takes a logarithm of the ratio, so it has to be
  // above 0; NaN is refused as well.
  if (!(reference_size_um > 0.0)) return nullptr;
  if (ranged != 0 && !(size_range_high_um >= size_range_low_um)) return nullptr;
  // The braces follow the field order, which mixes flags and sizes differently from the parameter
  // list. A change to the struct has to be matched here.
  return qmx::aug::malloc_state(qmx_aug_particle_size_state{
      mean_size_um, size_variation_um, ranged, size_range_low_um, size_range_high_um, reference_size_um,
      wavelength_exponent, size_effect_strength, include_path_length != 0 ? 1 : 0, path_length_sensitivity});
}

void qmx_aug_scatter_sim_state_free(qmx_aug_scatter_sim_state* state) noexcept { std::free(state); }
void qmx_aug_batch_effect_state_free(qmx_aug_batch_effect_state* state) noexcept { std::free(state); }
void qmx_aug_emsc_distort_state_free(qmx_aug_emsc_distort_state* state) noexcept { std::free(state); }
void qmx_aug_instrument_broaden_state_free(qmx_aug_instrument_broaden_state* state) noexcept { std::free(state); }
void qmx_aug_particle_size_state_free(qmx_aug_particle_size_state* state) noexcept { std::free(state); }

// Gives each row x * b + a, with one offset a and one gain b for the whole row.
qmx_status_t qmx_aug_scatter_sim_apply_impl(const qmx_aug_scatter_sim_state* state, qmx_rng_pcg64* engine,
                                            const double* X, int64_t rows, int64_t cols, double* out) noexcept {
  bool empty = false;
  if (const qmx_status_t s = qmx::aug::engine_kernel_start(state, engine, X, out, rows, cols, &empty);
      s != QMX_STATUS_OK || empty)
    return s;
  CArray<double> draws(2, rows, false);
  if (!draws) return QMX_STATUS_OUT_OF_MEMORY;
  double* a = draws.get();
  double* b = a + rows;
  // All offsets are drawn before all gains; drawing them in pairs per row would change the result
  // for a seed.
  qmx_aug_rng_uniform_fill(engine, a, static_cast<uint64_t>(rows), state->a_low, state->a_high);
  qmx_aug_rng_uniform_fill(engine, b, static_cast<uint64_t>(rows), state->b_low, state->b_high);
  for (int64_t i = 0; i < rows; ++i) {
    const double* x = X + i * cols;
    double* o = out + i * cols;
    // b multiplies and a is added: x = 2, b = 1.1 and a = 0.05 give 2.25.
    for (int64_t j = 0; j < cols; ++j) o[j] = x[j] * b[i] + a[i];
  }
  return QMX_STATUS_OK;
}

// Applies a gain, an offset and a straight slope along the axis. The axis is optional: without
// wavelengths the column index takes its place.
qmx_status_t qmx_aug_batch_effect_apply_impl(const qmx_aug_batch_effect_state* state, qmx_rng_pcg64* engine,
                                             const double* X, int64_t rows, int64_t cols, const double* wavelengths,
                                             double* out) noexcept {
  bool empty = false;
  if (const qmx_status_t s = qmx::aug::engine_kernel_start(state, engine, X, out, rows, cols, &empty);
      s != QMX_STATUS_OK || empty)
    return s;
  const bool per_row = state->variation_scope == 0;
  CArray<double> position(cols, false);
  // Three values per row, or three in all when one set is shared.
  CArray<double> draws(3, per_row ? rows : 1, false);
  if (!position || !draws) return QMX_STATUS_OUT_OF_MEMORY;

  // The position on the axis, centred and scaled to (almost) unit span.
  double* p = position.get();
  if (wavelengths != nullptr) {
    double sum = 0.0;
    double lo = wavelengths[0];
    double hi = wavelengths[0];
    for (int64_t j = 0; j < cols; ++j) {
      sum += wavelengths[j];
      if (wavelengths[j] < lo) lo = wavelengths[j];
      if (wavelengths[j] > hi) hi = wavelengths[j];
    }
    const double mean = sum / static_cast<double>(cols);
    // Wavelengths 1000, 1100 and 1200 become about -0.5, 0 and 0.5. The small constant keeps the
    // divisor above 0 when all wavelengths are equal. Centring on the mean lets the slope tilt a
    // row without moving its average.
    for (int64_t j = 0; j < cols; ++j) p[j] = (wavelengths[j] - mean) / ((hi - lo) + 1e-10);
  } else {
    // Five columns give a centre of 2 and positions from about -0.5 to 0.5. For a single column
    // the position is 0 and the slope has no effect.
    const double centre = static_cast<double>(cols - 1) * 0.5;
    for (int64_t j = 0; j < cols; ++j)
      p[j] = (static_cast<double>(j) - centre) / (static_cast<double>(cols - 1) + 1e-10);
  }

  const int64_t n = per_row ? rows : 1;
  double* offset = draws.get();
  double* slope = offset + n;
  double* gain = slope + n;
  // Per row, all offsets are drawn first, then all slopes, then all gains; gains are centred on 1
  // and the others on 0.
  if (per_row) {
    qmx_aug_rng_normal_fill(engine, offset, static_cast<uint64_t>(rows), 0.0, state->offset_std);
    qmx_aug_rng_normal_fill(engine, slope, static_cast<uint64_t>(rows), 0.0, state->slope_std);
    qmx_aug_rng_normal_fill(engine, gain, static_cast<uint64_t>(rows), 1.0, state->gain_std);
  } else {
    // The shared set uses three single draws in the same order, however many rows there are.
    offset[0] = qmx_aug_rng_standard_normal(engine) * state->offset_std;
    slope[0] = qmx_aug_rng_standard_normal(engine) * state->slope_std;
    gain[0] = qmx_aug_rng_standard_normal(engine) * state->gain_std + 1.0;
  }
  for (int64_t i = 0; i < rows; ++i) {
    // k selects the row's own set or the one shared set at index 0.
    const int64_t k = per_row ? i : 0;
    const double* x = X + i * cols;
    double* o = out + i * cols;
    // With x = 1, gain 1.02, offset 0.01, position -0.5 and slope 0.04 the result is 1.01. The
    // slope is added after the gain and is not scaled by it.
    for (int64_t j = 0; j < cols; ++j) o[j] = ((x[j] * gain[k]) + offset[k]) + p[j] * slope[k];
  }
  return QMX_STATUS_OK;
}

// Multiplies each row by a random gain, adds an offset tied to that gain, and adds a random
// polynomial over the scaled axis.
qmx_status_t qmx_aug_emsc_distort_apply_impl(const qmx_aug_emsc_distort_state* state, qmx_rng_pcg64* engine,
                                             const double* X, int64_t rows, int64_t cols, const double* wavelengths,
                                             double* out) noexcept {
  bool empty = false;
  // This kernel reads the wavelengths unconditionally, unlike the batch effect, so their presence
  // goes into the start test.
  if (const qmx_status_t s =
          qmx::aug::engine_kernel_start(state, engine, X, out, rows, cols, &empty, wavelengths != nullptr);
      s != QMX_STATUS_OK || empty) {
    return s;
  }
  CArray<double> scratch(2, cols, false);
  if (!scratch) return QMX_STATUS_OUT_OF_MEMORY;
  double* x = scratch.get();  // the axis scaled to [-1, 1]
  double* power = x + cols;   // x^k of the term being added

  double lo = wavelengths[0];
  double hi = wavelengths[0];
  for (int64_t j = 1; j < cols; ++j) {
    if (wavelengths[j] < lo) lo = wavelengths[j];
    if (wavelengths[j] > hi) hi = wavelengths[j];
  }
  const double range = hi - lo;
  // On an axis from 1000 to 2000, 1250 becomes -0.5. If all wavelengths are equal every position
  // is 0 and the polynomial terms vanish instead of dividing by 0.
  for (int64_t j = 0; j < cols; ++j) x[j] = range > 0.0 ? ((wavelengths[j] - lo) * 2.0) / range - 1.0 : 0.0;

  const double ml = state->mult_low;
  const double mh = state->mult_high;
  const double al = state->add_low;
  const double ah = state->add_high;
  // A quarter of the range as deviation puts the limits two deviations from the middle: 0.8 to 1.2
  // gives 0.1. The clamps below then cut only the tails.
  const double sm = (mh - ml) * 0.25;
  const double sa = (ah - al) * 0.25;
  const double rho = state->correlation;
  // Weight of the independent part of the offset. Together with rho it keeps the offset's spread
  // at about sa: rho 0.6 gives h = 0.8, and 0.36 + 0.64 is 1.
  const double h = std::sqrt(1.0 - rho * rho);
  for (int64_t i = 0; i < rows; ++i) {
    // The gain, then the offset correlated with it, then one coefficient per order.
    const double m = clamp_nan_low(qmx_aug_rng_standard_normal(engine) * sm + (ml + mh) * 0.5, ml, mh);
    // The gain's distance from 1, not from the middle of its range, in deviations. A fixed gain
    // has sm = 0 and takes 0 here to avoid the division.
    const double q = sm > 0.0 ? (m - 1.0) / sm : 0.0;
    const double z2 = qmx_aug_rng_standard_normal(engine);
    // The linked part is subtracted, so for a positive rho a gain above 1 pulls the offset down.
    // With sa 0.05, rho 0.6, q = 1, z2 = 0.5 and a range centred on 0 the offset is 0.02 - 0.03 =
    // -0.01, before clamping.
    const double a = clamp_nan_low((z2 * h) * sa + ((al + ah) * 0.5 - (sa * rho) * q), al, ah);
    const double* xi = X + i * cols;
    double* o = out + i * cols;
    for (int64_t j = 0; j < cols; ++j) {
      // power restarts at 1 for every row, because the loop below leaves it at the highest order
      // of the previous row.
      o[j] = xi[j] * m + a;
      power[j] = 1.0;
    }
    // Order 0 adds no term and draws nothing. Each further order costs one more normal per row, so
    // changing the order also changes the gains and offsets of all later rows.
    for (int32_t k = 1; k <= state->polynomial_order; ++k) {
      // Higher orders get smaller coefficients: a strength of 0.02 has a deviation of 0.02 at
      // order 1 and 0.01 at order 4.
      const double c = qmx_aug_rng_standard_normal(engine) * (state->polynomial_strength / std::sqrt(k));
      for (int64_t j = 0; j < cols; ++j) {
        // Raises the stored x^(k-1) to x^k, so it must come before the term is added.
        power[j] *= x[j];
        o[j] += c * power[j];
      }
    }
  }
  return QMX_STATUS_OK;
}

// Smooths each row with a Gaussian whose width is fixed, drawn once for the call, or drawn for
// each row.
qmx_status_t qmx_aug_instrument_broaden_apply_impl(const qmx_aug_instrument_broaden_state* state, qmx_rng_pcg64* engine,
                                                   const double* X, int64_t rows, int64_t cols,
                                                   const double* wavelengths, double* out) noexcept {
  bool empty = false;
  if (const qmx_status_t s = qmx::aug::engine_kernel_start(state, engine, X, out, rows, cols, &empty);
      s != QMX_STATUS_OK || empty)
    return s;
  double d = 1.0;
  if (!qmx::aug::broaden_axis_step(wavelengths, cols, &d)) return QMX_STATUS_OUT_OF_MEMORY;
  // Tested before anything is drawn or written, since the kernel may be called on an axis other
  // than the one a width was judged on.
  if (qmx::aug::broaden_over_reach(state->use_fwhm_range, state->fwhm, state->fwhm_high, d) != nullptr) {
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  // Separate widths are needed only with a range and scope 0; in the other cases a single width
  // serves all rows.
  const bool per_row = state->use_fwhm_range != 0 && state->variation_scope == 0;
  CArray<double> fwhm(per_row ? rows : 1, false);
  CArray<double> work(out == X ? cols : 1, false);  // a filtered row, when out is X
  if (!fwhm || !work) return QMX_STATUS_OUT_OF_MEMORY;
  if (per_row) {
    qmx_aug_rng_uniform_fill(engine, fwhm.get(), static_cast<uint64_t>(rows), state->fwhm_low, state->fwhm_high);
  } else if (state->use_fwhm_range != 0) {
    fwhm.get()[0] = qmx_aug_rng_uniform(engine, state->fwhm_low, state->fwhm_high);
  } else {
    // A fixed width draws nothing, so the engine is left where it was.
    fwhm.get()[0] = state->fwhm;
  }

  // One filter per row; a row with the same width as the one before keeps its filter.
  qmx_pp_gaussian_state_t* filter = nullptr;
  double filter_sigma = 0.0;
  qmx_status_t status = QMX_STATUS_OK;
  for (int64_t i = 0; i < rows && status == QMX_STATUS_OK; ++i) {
    const double sigma = broaden_sigma(fwhm.get()[per_row ? i : 0], d);
    // The widths are compared bit for bit, so a filter is reused only for exactly the same sigma.
    // With a single width it is built for the first row and kept to the end. filter_sigma is not
    // read while there is no filter.
    if (filter == nullptr || std::memcmp(&sigma, &filter_sigma, sizeof sigma) != 0) {
      qmx_pp_gaussian_state_free(filter);
      filter = qmx_pp_gaussian_state_new(sigma, 0, 0, 0.0, 4.0);
      filter_sigma = sigma;
      if (filter == nullptr) {
        status = QMX_STATUS_INVALID_ARGUMENT;
        break;
      }
    }
    double* o = out + i * cols;
    // A smoothed value depends on neighbouring columns, so writing straight into X would feed
    // changed values into later sums. The row goes through work and is copied back.
    double* y = out == X ? work.get() : o;
    status = qmx_pp_gaussian_state_apply(filter, X + i * cols, 1, cols, y);
    if (status == QMX_STATUS_OK && y != o) std::memcpy(o, y, static_cast<size_t>(cols) * sizeof(double));
  }
  // Success and failure both arrive here, so the last filter is released in one place. After a
  // failure the rows already finished stay in out.
  qmx_pp_gaussian_state_free(filter);
  return status;
}

// Draws a particle size per row, turns it into a baseline curve over wavelength, optionally scales
// the row for path length, and adds smoothed noise.
qmx_status_t qmx_aug_particle_size_apply_impl(const qmx_aug_particle_size_state* state, qmx_rng_pcg64* engine,
                                              const double* X, int64_t rows, int64_t cols, const double* wavelengths,
                                              double* out) noexcept {
  bool empty = false;
  if (const qmx_status_t s =
          qmx::aug::engine_kernel_start(state, engine, X, out, rows, cols, &empty, wavelengths != nullptr);
      s != QMX_STATUS_OK || empty) {
    return s;
  }
  CArray<double> sizes(rows, false);
  CArray<double> scratch(3, cols, false);
  if (!sizes || !scratch) return QMX_STATUS_OUT_OF_MEMORY;
  qmx_pp_gaussian_state_t* filter = qmx_pp_gaussian_state_new(3.0, 0, 0, 0.0, 4.0);
  // The last early return. From here on every path runs to the single free at the end, so a new
  // return in between would leak the filter.
  if (filter == nullptr) return QMX_STATUS_OUT_OF_MEMORY;
  double* f = scratch.get();  // wavelength factor
  double* z = f + cols;       // noise of a row
  double* smooth = z + cols;  // the same, smoothed

  double* d = sizes.get();
  // Only sizes drawn from the normal are clamped to 5 to 500; sizes from a range are used as
  // drawn.
  if (state->use_size_range != 0) {
    qmx_aug_rng_uniform_fill(engine, d, static_cast<uint64_t>(rows), state->size_range_low_um,
                             state->size_range_high_um);
  } else {
    qmx_aug_rng_normal_fill(engine, d, static_cast<uint64_t>(rows), state->mean_size_um, state->size_variation_um);
    for (int64_t i = 0; i < rows; ++i) d[i] = clamp(d[i], 5.0, 500.0);
  }
  for (int64_t j = 0; j < cols; ++j) {
    // The base is kept between 0.1 and 10, so the power has a positive argument. With exponent 1,
    // a wavelength of 3000 gives 2 and a factor of 0.5, while 750 gives 0.5 and a factor of 2. The
    // factors depend on the axis alone and are worked out once for all rows.
    const double base = wavelengths[j] < 1.0 ? 0.1 : clamp(wavelengths[j] / 1500.0, 0.1, 10.0);
    f[j] = std::pow(base, -state->wavelength_exponent);
  }
  const double ref = state->reference_size_um;
  const double strength = state->size_effect_strength;
  const double sn = strength * 0.005;
  qmx_status_t status = QMX_STATUS_OK;
  for (int64_t i = 0; i < rows && status == QMX_STATUS_OK; ++i) {
    const double r = clamp(d[i] / ref, 0.1, 10.0);
    // Zero at the reference size, positive below it and negative above: a size ratio of 0.5 gives
    // about 0.414 times the strength, a ratio of 2 about -0.293 times.
    const double k = (std::pow(r, -0.5) - 1.0) * strength;
    double sum = 0.0;
    for (int64_t j = 0; j < cols; ++j) sum += f[j] * k;
    // Subtracting the mean of the curve means size changes the shape of the row but not its
    // average level.
    const double mu = sum / static_cast<double>(cols);
    const double* x = X + i * cols;
    double* o = out + i * cols;
    for (int64_t j = 0; j < cols; ++j) o[j] = (f[j] * k - mu) + x[j];  // zero mean over the row
    if (state->include_path_length != 0) {
      // Here the size ratio is not limited first, only the result. A ratio of 2 with sensitivity
      // 0.2 gives about 1.139, and the whole row, baseline included, is multiplied by it.
      const double P = clamp(std::log(d[i] / ref) * state->path_length_sensitivity + 1.0, 0.7, 1.5);
      for (int64_t j = 0; j < cols; ++j) o[j] *= P;
    }
    // The noise is added after the path length factor, so it is not scaled by it. sn is its
    // deviation before smoothing, which lowers it.
    qmx_aug_rng_normal_fill(engine, z, static_cast<uint64_t>(cols), 0.0, sn);
    // If smoothing fails, this row keeps its curve without noise and the loop ends; the rows after
    // it are not processed.
    status = qmx_pp_gaussian_state_apply(filter, z, 1, cols, smooth);
    if (status == QMX_STATUS_OK) {
      for (int64_t j = 0; j < cols; ++j) o[j] += smooth[j];
    }
  }
  qmx_pp_gaussian_state_free(filter);
  return status;
}

// ---- exported ----

struct qmx_augmentation_scatter_sim_msc_s : qmx::aug::Handle<qmx_aug_scatter_sim_state> {};
struct qmx_augmentation_batch_effect_s : qmx::aug::Handle<qmx_aug_batch_effect_state> {};
struct qmx_augmentation_emsc_distort_s : qmx::aug::Handle<qmx_aug_emsc_distort_state> {};
struct qmx_augmentation_instrument_broaden_s : qmx::aug::Handle<qmx_aug_instrument_broaden_state> {};
struct qmx_augmentation_particle_size_s : qmx::aug::Handle<qmx_aug_particle_size_state> {};

using qmx::aug::draw_range_ok;
using qmx::aug::Kind;
using qmx::aug::ok_if;

namespace {
// For creates that leave every refusal to the constructor's null.
constexpr auto kNoTests = [] { return QMX_STATUS_OK; };
}  // namespace

extern "C" QMX_API qmx_status_t qmx_augmentation_scatter_sim_msc_create(qmx_augmentation_scatter_sim_msc_s** out,
                                                                        qmx_rng_pcg64* rng, double a_low, double a_high,
                                                                        double b_low, double b_high) {
  return qmx::aug::create_handle(
      Kind::kScatterSimMsc, out, rng, {},
      [&] { return ok_if(draw_range_ok(a_low, a_high) && draw_range_ok(b_low, b_high)); },
      [&] { return qmx_aug_scatter_sim_state_new(a_low, a_high, b_low, b_high); }, qmx_aug_scatter_sim_state_free);
}

extern "C" QMX_API qmx_status_t qmx_augmentation_scatter_sim_msc_apply(qmx_augmentation_scatter_sim_msc_s* handle,
                                                                       qmx_matrix_view_t X, qmx_matrix_view_t out) {
  return qmx::aug::apply_handle(Kind::kScatterSimMsc, handle, X, nullptr, out,
                                qmx::aug::generator_kernel(qmx_aug_scatter_sim_apply_impl));
}

extern "C" QMX_API void qmx_augmentation_scatter_sim_msc_destroy(qmx_augmentation_scatter_sim_msc_s* handle) {
  qmx::aug::destroy_handle(handle, qmx_aug_scatter_sim_state_free);
}

extern "C" QMX_API qmx_status_t qmx_augmentation_batch_effect_create(qmx_augmentation_batch_effect_s** out,
                                                                     qmx_rng_pcg64* rng, double offset_std,
                                                                     double slope_std, double gain_std,
                                                                     int32_t variation_scope, const double* wavelengths,
                                                                     int64_t n) {
  // A negative variation_scope becomes a large unsigned value in the cast, so the constructor's
  // test against 1 refuses it.
  return qmx::aug::create_handle(
      Kind::kBatchEffect, out, rng, {wavelengths, n}, kNoTests,
      [&] {
        return qmx_aug_batch_effect_state_new(static_cast<uint32_t>(variation_scope), offset_std, slope_std, gain_std);
      },
      qmx_aug_batch_effect_state_free);
}

extern "C" QMX_API qmx_status_t qmx_augmentation_batch_effect_apply(qmx_augmentation_batch_effect_s* handle,
                                                                    qmx_matrix_view_t X, qmx_matrix_view_t out) {
  // axis_kernel fits kernels that take the wavelengths as well; scatter simulation has none and
  // uses generator_kernel.
  return qmx::aug::apply_handle(Kind::kBatchEffect, handle, X, nullptr, out,
                                qmx::aug::axis_kernel(qmx_aug_batch_effect_apply_impl));
}

extern "C" QMX_API void qmx_augmentation_batch_effect_destroy(qmx_augmentation_batch_effect_s* handle) {
  qmx::aug::destroy_handle(handle, qmx_aug_batch_effect_state_free);
}

extern "C" QMX_API qmx_status_t qmx_augmentation_emsc_distort_create(qmx_augmentation_emsc_distort_s** out,
                                                                     qmx_rng_pcg64* rng, double mult_low,
                                                                     double mult_high, double add_low, double add_high,
                                                                     int32_t polynomial_order,
                                                                     double polynomial_strength, double correlation,
                                                                     const double* wavelengths, int64_t n) {
  return qmx::aug::create_handle(
      Kind::kEmscDistort, out, rng, {wavelengths, n},
      // The gain and offset deviations are a quarter of their ranges.
      [&] { return ok_if(draw_range_ok(mult_low, mult_high) && draw_range_ok(add_low, add_high)); },
      [&] {
        return qmx_aug_emsc_distort_state_new(polynomial_order, mult_low, mult_high, add_low, add_high,
                                              polynomial_strength, correlation);
      },
      qmx_aug_emsc_distort_state_free);
}

extern "C" QMX_API qmx_status_t qmx_augmentation_emsc_distort_apply(qmx_augmentation_emsc_distort_s* handle,
                                                                    qmx_matrix_view_t X, qmx_matrix_view_t out) {
  return qmx::aug::apply_handle(Kind::kEmscDistort, handle, X, nullptr, out,
                                qmx::aug::axis_kernel(qmx_aug_emsc_distort_apply_impl));
}

extern "C" QMX_API void qmx_augmentation_emsc_distort_destroy(qmx_augmentation_emsc_distort_s* handle) {
  qmx::aug::destroy_handle(handle, qmx_aug_emsc_distort_state_free);
}

extern "C" QMX_API qmx_status_t qmx_augmentation_instrument_broaden_create(qmx_augmentation_instrument_broaden_s** out,
                                                                           qmx_rng_pcg64* rng, double fwhm,
                                                                           int32_t use_fwhm_range, double fwhm_low,
                                                                           double fwhm_high, int32_t variation_scope,
                                                                           const double* wavelengths, int64_t n) {
  return qmx::aug::create_handle(
      Kind::kInstrumentBroaden, out, rng, {wavelengths, n},
      [&] {
        // The limits are tested only when they will be drawn from, so unused ones may hold
        // anything.
        if (use_fwhm_range != 0 && !draw_range_ok(fwhm_low, fwhm_high)) return QMX_STATUS_INVALID_ARGUMENT;
        // The axis the kernel will be handed: the copy made below, or none.
        const bool has_axis = wavelengths != nullptr && n > 0;
        double d = 1.0;
        // Runs the kernel's own step and reach tests in advance, so a width that is too large for
        // this axis is refused at creation rather than at the first apply. A failed allocation
        // keeps its own code and is not reported as a bad argument.
        if (!qmx::aug::broaden_axis_step(has_axis ? wavelengths : nullptr, n, &d)) return QMX_STATUS_OUT_OF_MEMORY;
        return ok_if(qmx::aug::broaden_over_reach(use_fwhm_range, fwhm, fwhm_high, d) == nullptr);
      },
      [&] {
        return qmx_aug_instrument_broaden_state_new(use_fwhm_range, static_cast<uint32_t>(variation_scope), fwhm,
                                                    fwhm_low, fwhm_high);
      },
      qmx_aug_instrument_broaden_state_free);
}

extern "C" QMX_API qmx_status_t qmx_augmentation_instrument_broaden_apply(qmx_augmentation_instrument_broaden_s* handle,
                                                                          qmx_matrix_view_t X, qmx_matrix_view_t out) {
  return qmx::aug::apply_handle(Kind::kInstrumentBroaden, handle, X, nullptr, out,
                                qmx::aug::axis_kernel(qmx_aug_instrument_broaden_apply_impl));
}

extern "C" QMX_API void qmx_augmentation_instrument_broaden_destroy(qmx_augmentation_instrument_broaden_s* handle) {
  qmx::aug::destroy_handle(handle, qmx_aug_instrument_broaden_state_free);
}

extern "C" QMX_API qmx_status_t qmx_augmentation_particle_size_create(
    qmx_augmentation_particle_size_s** out, qmx_rng_pcg64* rng, double mean_size_um, double size_variation_um,
    int32_t use_size_range, double size_range_low_um, double size_range_high_um, double reference_size_um,
    double wavelength_exponent, double size_effect_strength, int32_t include_path_length,
    double path_length_sensitivity, const double* wavelengths, int64_t n) {
  return qmx::aug::create_handle(
      Kind::kParticleSize, out, rng, {wavelengths, n},
      [&] { return ok_if(use_size_range == 0 || draw_range_ok(size_range_low_um, size_range_high_um)); },
      [&] {
        return qmx_aug_particle_size_state_new(use_size_range, include_path_length, mean_size_um, size_variation_um,
                                               size_range_low_um, size_range_high_um, reference_size_um,
                                               wavelength_exponent, size_effect_strength, path_length_sensitivity);
      },
      qmx_aug_particle_size_state_free);
}

extern "C" QMX_API qmx_status_t qmx_augmentation_particle_size_apply(qmx_augmentation_particle_size_s* handle,
                                                                     qmx_matrix_view_t X, qmx_matrix_view_t out) {
  return qmx::aug::apply_handle(Kind::kParticleSize, handle, X, nullptr, out,
                                qmx::aug::axis_kernel(qmx_aug_particle_size_apply_impl));
}

extern "C" QMX_API void qmx_augmentation_particle_size_destroy(qmx_augmentation_particle_size_s* handle) {
  qmx::aug::destroy_handle(handle, qmx_aug_particle_size_state_free);
}
