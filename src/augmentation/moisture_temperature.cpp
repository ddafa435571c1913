/*
 * Imitates the effect of a water activity or temperature change on spectra whose columns lie on a
 * wavelength axis in nm. Both kernels obtain one change per row, copy X to out and then edit out
 * row by row, so each step works on the result of the one before: band shift, then intensity,
 * then, for temperature, broadening. Shifts are made by interpolating the row from a displaced
 * axis, broadening by Gaussian smoothing. Scratch is allocated once per call and reused for all
 * rows. A temperature change whose smoothing would be too wide for the filter is refused both when
 * a handle is created and when the kernel runs.
 */
#include "augmentation/moisture_temperature.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "augmentation/draws.hpp"
#include "augmentation/frame.hpp"
#include "augmentation/kernel_support.hpp"
#include "augmentation/signal.hpp"
#include "core/c_scratch.hpp"
#include "preprocessing/gaussian.hpp"
#include "virazo/augmentation.h"

using qmx::core::CArray;

namespace {

// A spectral region and its response per degree of temperature change.
struct TempRegion {
  // Both ends count as inside when the axis is tested, but the effect itself fades in and out
  // smoothly around them.
  double start, end;  // nm
  // Per degree: a change of 10 with -0.3 moves the band by -3 nm.
  double shift;       // band shift, nm
  // Per degree: a change of 10 with -0.002 scales the middle of the region by 0.98.
  double intensity;   // relative intensity change
  // Per degree, added to 1 to form B; region_broadening_sigma turns the excess over 1 into a width
  // in columns.
  double broadening;
};
// Processed in this order; each works on the result of the ones before.
constexpr TempRegion kTempRegions[] = {
    {1400.0, 1520.0, -0.3, -0.002, 0.001},    {1900.0, 2000.0, -0.4, -0.003, 0.0012},
    {1650.0, 1780.0, -0.05, -0.0005, 0.0008}, {1490.0, 1560.0, -0.2, -0.0015, 0.001},
    {1380.0, 1420.0, -0.1, 0.003, 0.0008},    {1440.0, 1500.0, -0.35, -0.004, 0.0015},
};
// Sizes the window scratch and the presence flags, so both follow the table. Some regions overlap,
// such as 1400 to 1520 and 1440 to 1500, so reordering the table changes results. The whole-axis
// constants further down are the means of its columns and have to be updated by hand with it.
constexpr int kRegionCount = sizeof(kTempRegions) / sizeof(kTempRegions[0]);

// True when some wavelength lies in the region.
bool region_reached(const TempRegion& reg, const double* w, int64_t n) noexcept {
  // Scans all columns, so this test does not depend on the axis being sorted.
  for (int64_t j = 0; j < n; ++j) {
    if (reg.start <= w[j] && w[j] <= reg.end) return true;
  }
  return false;
}

// The smoothing widths (in columns) of a change t: in a region, and over the whole axis.
// A region broadens when B = broadening * t + 1 is above 1 and the width at least 0.1; the
// whole axis when t * 0.00105 + 1 is above 1 and the width above 0.1.
double region_broadening_sigma(const TempRegion& reg, double t) noexcept {
  // Adding 1 and taking it away again is not redundant in floating point: cancelling it could
  // alter the last bits of the width and tip the comparison with 0.1. With broadening 0.001, a
  // change of 30 gives 0.09 and no smoothing, a change of 40 gives 0.12.
  const double B = reg.broadening * t + 1.0;
  return (B - 1.0) * 3.0;
}
double global_broadening_sigma(double t) noexcept {
  // 0.00105 is the mean of the six region broadenings, 0.0063 / 6. A change of 19 gives a width of
  // 0.09975, just too small to smooth, and 20 gives 0.105.
  const double B = t * 0.00105 + 1.0;
  return (B - 1.0) * 5.0;
}

// Scratch of one call: the shifted axis and a row being rebuilt.
struct RowScratch {
  double* xp;
  double* tmp;
};

// Takes the row as sampled at xp and reads it back at the axis w (numpy.interp's ends).
void resample(const double* w, int64_t cols, RowScratch s, double* row) noexcept {
  // A feature at w[j] reappears at xp[j], so a positive displacement moves it to longer
  // wavelengths. The interpolation expects xp to increase. It writes to tmp because the old row is
  // still being read while the new one is formed.
  qmx_aug_np_interp(w, cols, s.xp, row, cols, s.tmp);
  std::memcpy(row, s.tmp, static_cast<size_t>(cols) * sizeof(double));
}

// Moves a Gaussian-weighted neighbourhood of centre c (width h) by about a nm.
void water_band_shift(const double* w, int64_t cols, double c, double h, double a, RowScratch s, double* row) noexcept {
  // Displacements under 0.01 nm leave the row exactly as it is, without a pass through the
  // interpolation.
  if (std::fabs(a) < 0.01) return;
  for (int64_t j = 0; j < cols; ++j) {
    const double q = (w[j] - c) / h;
    // The centre moves by the full a and a point one width away by about 0.61 a. For c = 1435, h =
    // 50 and a = 2, 1435 goes to 1437 and 1485 to about 1486.2.
    s.xp[j] = a * std::exp(-0.5 * (q * q)) + w[j];
  }
  resample(w, cols, s, row);
}

// The Gaussian smoothing of a row (order 0, reflecting edges, truncated at 4 sigma) into
// `smooth`. *done is false, and nothing is written, for a sigma the filter refuses (not
// finite, or a radius beyond the filter's limit); 9 when the filter cannot be made.
qmx_status_t gaussian_smooth(double sigma, const double* row, int64_t cols, double* smooth, bool* done) noexcept {
  *done = false;
  int32_t radius = 0;
  // The radius serves only as a test of sigma, so the truncation of 4.0 must match the one given
  // to the filter below. A refused sigma counts as success with *done false, and the caller keeps
  // its unsmoothed row.
  if (!qmx::pp::gaussian_radius(sigma, 4.0, &radius)) return QMX_STATUS_OK;
  qmx_pp_gaussian_state_t* filter = qmx_pp_gaussian_state_new(sigma, 0, 0, 0.0, 4.0);
  if (filter == nullptr) return QMX_STATUS_OUT_OF_MEMORY;
  const qmx_status_t s = qmx_pp_gaussian_state_apply(filter, row, 1, cols, smooth);
  // Freed before the status is examined, so a failed apply does not leak the filter.
  qmx_pp_gaussian_state_free(filter);
  *done = s == QMX_STATUS_OK;
  return s;
}

// The common start of both kernels: the per-row change (drawn over [lo, hi] with the range
// flag, else `fixed` everywhere), then out = X. 9 leaves out untouched.
qmx_status_t draw_changes(qmx_rng_pcg64* engine, const double* X, int64_t rows, int64_t cols, bool ranged, double fixed,
                          double lo, double hi, double* out, CArray<double>* change) noexcept {
  *change = CArray<double>(rows, false);
  // Checked before out is written, which is what leaves it untouched on failure.
  if (!*change) return QMX_STATUS_OUT_OF_MEMORY;
  if (ranged) {
    // All changes are drawn up front, one per row, so the draws do not depend on what later
    // happens to a row. Without the range flag the generator is not used.
    qmx_aug_rng_uniform_fill(engine, change->get(), static_cast<uint64_t>(rows), lo, hi);
  } else {
    for (int64_t i = 0; i < rows; ++i) change->get()[i] = fixed;
  }
  qmx::aug::copy_input(X, out, rows * cols);
  return QMX_STATUS_OK;
}

}  // namespace

qmx_aug_moisture_state* qmx_aug_moisture_state_new(int32_t use_aw_range, int32_t enable_shift, int32_t enable_intensity,
                                                   double water_activity_delta, double aw_low, double aw_high,
                                                   double reference_water_activity, double free_water_fraction,
                                                   double bound_water_shift, double moisture_content) noexcept {
  const int32_t ranged = use_aw_range != 0 ? 1 : 0;
  // The bounds matter only when the range is used, and equal bounds are accepted.
  if (ranged != 0 && aw_low > aw_high) return nullptr;
  // The initialisers are positional and most are plain doubles, so their order must follow the
  // struct; swapping two would go unnoticed by the compiler.
  return qmx::aug::malloc_state(qmx_aug_moisture_state{
      water_activity_delta, ranged, aw_low, aw_high, reference_water_activity, free_water_fraction, bound_water_shift,
      moisture_content, enable_shift != 0 ? 1 : 0, enable_intensity != 0 ? 1 : 0});
}

qmx_aug_temperature_state* qmx_aug_temperature_state_new(int32_t use_temp_range, int32_t enable_shift,
                                                         int32_t enable_intensity, int32_t enable_broadening,
                                                         int32_t region_specific, double temperature_delta,
                                                         double temp_low, double temp_high) noexcept {
  const int32_t ranged = use_temp_range != 0 ? 1 : 0;
  // As for moisture, unused bounds are not compared.
  if (ranged != 0 && temp_low > temp_high) return nullptr;
  return qmx::aug::malloc_state(qmx_aug_temperature_state{
      temperature_delta, ranged, temp_low, temp_high, enable_shift != 0 ? 1 : 0, enable_intensity != 0 ? 1 : 0,
      enable_broadening != 0 ? 1 : 0, region_specific != 0 ? 1 : 0});
}

void qmx_aug_moisture_state_free(qmx_aug_moisture_state* state) noexcept { std::free(state); }
void qmx_aug_temperature_state_free(qmx_aug_temperature_state* state) noexcept { std::free(state); }

qmx_status_t qmx_aug_moisture_apply_impl(const qmx_aug_moisture_state* state, qmx_rng_pcg64* engine, const double* X,
                                         int64_t rows, int64_t cols, const double* wavelengths, double* out) noexcept {
  bool empty = false;
  if (const qmx_status_t s =
          qmx::aug::engine_kernel_start(state, engine, X, out, rows, cols, &empty, wavelengths != nullptr);
      s != QMX_STATUS_OK || empty) {
    return s;
  }
  CArray<double> change;
  if (const qmx_status_t s = draw_changes(engine, X, rows, cols, state->use_aw_range != 0, state->water_activity_delta,
                                          state->aw_low, state->aw_high, out, &change);
      s != QMX_STATUS_OK) {
    return s;
  }
  CArray<double> scratch(3, cols, false);
  // By now out already holds a copy of X and any ranged changes have been drawn, so this failure
  // leaves out unmodified by the effect but the generator advanced.
  if (!scratch) return QMX_STATUS_OUT_OF_MEMORY;
  // The three scratch rows are the displaced axis, the rebuilt row and the band profile.
  const RowScratch rs{scratch.get(), scratch.get() + cols};
  double* bands = scratch.get() + 2 * cols;  // the two water bands, for the intensity step
  const double* w = wavelengths;
  for (int64_t j = 0; j < cols; ++j) {
    const double q1 = (w[j] - 1435.0) / 40.0;
    const double q2 = (w[j] - 1930.0) / 35.0;
    // The profile depends only on the axis, so it is computed once for all rows. It is about 1 at
    // 1435 and at 1930, and about 0.61 at 1475, one width away.
    bands[j] = std::exp(-0.5 * (q1 * q1)) + std::exp(-0.5 * (q2 * q2));
  }
  // Zero at a moisture content of 0.1, which leaves the intensities unchanged; 0.15 gives 0.05 and
  // 0 gives -0.1. It is the same for all rows, so the drawn water activity affects only the
  // shifts.
  const double f = (state->moisture_content / 0.1 - 1.0) * 0.1;

  for (int64_t i = 0; i < rows; ++i) {
    double* row = out + i * cols;
    const double aw = state->reference_water_activity + change.get()[i];
    // 1 / (e + 1) is the logistic function of 8 (aw - 0.5), aw clamped to [0, 1].
    const double v = aw < 0.0 ? 4.0 : (aw > 1.0 ? -4.0 : (aw - 0.5) * -8.0);
    // An aw of 0.5 gives e = 1 and a logistic value of 0.5; 0.6 gives about 0.69. The clamped
    // ends, 4 and -4, give about 0.018 and 0.982.
    const double e = std::exp(v);
    if (state->enable_shift != 0) {
      // The part of the shift that remains. With a logistic value of 0.5 and a free water fraction
      // of 0.3 it is 0.85, so a bound water shift of 20 becomes 17 nm at 1435.
      const double k = 1.0 - (1.0 / (e + 1.0)) * state->free_water_fraction;
      water_band_shift(w, cols, 1435.0, 50.0, k * state->bound_water_shift, rs, row);
      // The second band takes 0.8 of the shift over a narrower width and is applied to the row
      // already displaced by the first call.
      water_band_shift(w, cols, 1930.0, 40.0, (0.8 * state->bound_water_shift) * k, rs, row);
    }
    if (state->enable_intensity != 0) {
      double sum = 0.0;
      for (int64_t j = 0; j < cols; ++j) sum += row[j];
      // The mean is taken after the shifts and before any column changes. Its absolute value keeps
      // the sign of f in charge of the direction: a mean of 0.4 or -0.4 with f = 0.05 adds 0.02 at
      // a band centre.
      const double m = std::fabs(sum / static_cast<double>(cols));
      for (int64_t j = 0; j < cols; ++j) row[j] += (bands[j] * f) * m;
    }
  }
  return QMX_STATUS_OK;
}

qmx_status_t qmx_aug_temperature_apply_impl(const qmx_aug_temperature_state* state, qmx_rng_pcg64* engine,
                                            const double* X, int64_t rows, int64_t cols, const double* wavelengths,
                                            double* out) noexcept {
  bool empty = false;
  if (const qmx_status_t s =
          qmx::aug::engine_kernel_start(state, engine, X, out, rows, cols, &empty, wavelengths != nullptr);
      s != QMX_STATUS_OK || empty) {
    return s;
  }
  // This comes before the draw and the copy, so a refusal leaves both the generator and out
  // untouched. Without it a width the filter refuses would pass silently as an unsmoothed row.
  if (qmx::aug::temperature_over_reach(state->use_temp_range, state->enable_broadening, state->region_specific,
                                       state->temperature_delta, state->temp_high, wavelengths, cols) != nullptr) {
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  CArray<double> change;
  if (const qmx_status_t s = draw_changes(engine, X, rows, cols, state->use_temp_range != 0, state->temperature_delta,
                                          state->temp_low, state->temp_high, out, &change);
      s != QMX_STATUS_OK) {
    return s;
  }
  const bool regional = state->region_specific != 0;
  // xp, a rebuilt row, a smoothed row, then (regional) one window per region.
  CArray<double> scratch(regional ? 3 + kRegionCount : 3, cols, false);
  if (!scratch) return QMX_STATUS_OUT_OF_MEMORY;
  const RowScratch rs{scratch.get(), scratch.get() + cols};
  double* smooth = scratch.get() + 2 * cols;
  const double* w = wavelengths;

  // The regions the axis reaches, and their logistic windows.
  bool present[kRegionCount] = {};
  if (regional) {
    for (int r = 0; r < kRegionCount; ++r) {
      const TempRegion& reg = kTempRegions[r];
      double* g = scratch.get() + (3 + r) * cols;
      // A region that no wavelength falls in is skipped entirely later on, even though the tail of
      // its window may still touch the axis.
      present[r] = region_reached(reg, w, cols);
      for (int64_t j = 0; j < cols; ++j) {
        // The product of a rising and a falling logistic step. It is about 0.5 at either end of
        // the region, 0.993 at 10 nm inside and 0.007 at 10 nm outside, so the changes blend into
        // the neighbouring columns without a jump.
        g[j] = (1.0 / (std::exp((w[j] - reg.start) * -0.5) + 1.0)) * (1.0 / (std::exp((w[j] - reg.end) * 0.5) + 1.0));
      }
    }
  }

  for (int64_t i = 0; i < rows; ++i) {
    const double t = change.get()[i];
    // A change this small leaves the row as the plain copy of X.
    if (std::fabs(t) < 0.01) continue;
    double* row = out + i * cols;
    bool smoothed = false;
    if (regional) {
      for (int r = 0; r < kRegionCount; ++r) {
        if (!present[r]) continue;
        const TempRegion& reg = kTempRegions[r];
        const double* g = scratch.get() + (3 + r) * cols;
        if (state->enable_shift != 0) {
          // The full displacement in nm, reached where the window is 1 and fading to none outside
          // the region.
          const double s = t * reg.shift;
          for (int64_t j = 0; j < cols; ++j) rs.xp[j] = g[j] * s + w[j];
          resample(w, cols, rs, row);
        }
        if (state->enable_intensity != 0) {
          // As with the widths, the added and removed 1 preserves the rounding. A change of 10
          // with -0.002 gives k = -0.02, so the factor runs from 0.98 inside the window to 1
          // outside.
          const double k = (t * reg.intensity + 1.0) - 1.0;
          for (int64_t j = 0; j < cols; ++j) row[j] = (g[j] * k + 1.0) * row[j];
        }
        const double B = reg.broadening * t + 1.0;
        // The table's broadenings are positive, so only a rise in temperature smooths; a negative
        // change gives B below 1.
        if (state->enable_broadening != 0 && reg.broadening != 0.0 && B > 1.0) {
          const double sigma = region_broadening_sigma(reg, t);
          // Broadening is the last step for a region, so this moves on to the next region without
          // losing any work.
          if (sigma < 0.1) continue;
          if (const qmx_status_t s = gaussian_smooth(sigma, row, cols, smooth, &smoothed); s != QMX_STATUS_OK) {
            // Returning here leaves the earlier rows finished and this one partly changed.
            return s;
          }
          if (smoothed) {
            // The whole row was smoothed, but the window lets the result through only in the
            // region: g = 1 takes the smoothed value, g = 0 keeps the old one.
            for (int64_t j = 0; j < cols; ++j) row[j] = (1.0 - g[j]) * row[j] + g[j] * smooth[j];
          }
        }
      }
      // Regional rows end here and do not also receive the whole-axis changes below.
      continue;
    }
    if (state->enable_shift != 0) {
      // The factor is the mean of the six region shifts, -1.4 / 6. A change of 10 moves the entire
      // axis by about -2.33 nm, and on an increasing axis the columns past the displaced end
      // repeat the last value.
      for (int64_t j = 0; j < cols; ++j) rs.xp[j] = w[j] + t * -0.2333333333333333;
      resample(w, cols, rs, row);
    }
    if (state->enable_intensity != 0) {
      // The mean of the six region intensities, -0.008 / 6; a change of 10 scales the row by about
      // 0.987.
      const double f = t * -0.0013333333333333333 + 1.0;
      for (int64_t j = 0; j < cols; ++j) row[j] *= f;
    }
    // The same expression as in global_broadening_sigma; the two must stay in step.
    const double B = t * 0.00105 + 1.0;
    if (state->enable_broadening != 0 && B > 1.0) {
      const double sigma = global_broadening_sigma(t);
      if (!(sigma > 0.1)) continue;
      if (const qmx_status_t s = gaussian_smooth(sigma, row, cols, smooth, &smoothed); s != QMX_STATUS_OK) return s;
      // No window applies here, so the smoothed row replaces the old one outright. If the filter
      // refused the width, the row stays as it was.
      if (smoothed) std::memcpy(row, smooth, static_cast<size_t>(cols) * sizeof(double));
    }
  }
  return QMX_STATUS_OK;
}

// Returns null when the broadening can be carried out, otherwise the name of the parameter
// responsible. The callers here test only for null.
const char* qmx::aug::temperature_over_reach(int32_t use_temp_range, int32_t enable_broadening,
                                             int32_t region_specific, double temperature_delta, double temp_high,
                                             const double* w, int64_t n) noexcept {
  if (enable_broadening == 0) return nullptr;
  // The widths grow with the change, so the largest change a row can take bounds them all.
  const bool ranged = use_temp_range != 0;
  // Drawn changes go up to temp_high, while a fixed change is its own maximum.
  const double t = ranged ? temp_high : temperature_delta;
  bool within = true;
  if (region_specific == 0) {
    within = gaussian_filter_within_reach(global_broadening_sigma(t));
  } else if (w != nullptr) {
    // Regions off the axis do not count, as the kernel skips them: on an axis from 1600 to 1800
    // only 1650 to 1780 is tested. Without an axis the regional case passes unchecked.
    for (const TempRegion& reg : kTempRegions) {
      within = within && (!region_reached(reg, w, n) || gaussian_filter_within_reach(region_broadening_sigma(reg, t)));
    }
  }
  if (within) return nullptr;
  return ranged ? "temp_high" : "temperature_delta";
}

// ---- exported ----

struct qmx_augmentation_moisture_s : qmx::aug::Handle<qmx_aug_moisture_state> {};
struct qmx_augmentation_temperature_s : qmx::aug::Handle<qmx_aug_temperature_state> {};

using qmx::aug::draw_range_ok;
using qmx::aug::Kind;
using qmx::aug::ok_if;

extern "C" QMX_API qmx_status_t
qmx_augmentation_moisture_create(qmx_augmentation_moisture_s** out, qmx_rng_pcg64* rng, double water_activity_delta,
                                 int32_t use_aw_range, double aw_low, double aw_high, double reference_water_activity,
                                 double free_water_fraction, double bound_water_shift, double moisture_content,
                                 int32_t enable_shift, int32_t enable_intensity, const double* wavelengths, int64_t n) {
  // The range bounds are checked only when the range is switched on, so callers may leave them
  // arbitrary otherwise.
  return qmx::aug::create_handle(
      Kind::kMoisture, out, rng, {wavelengths, n},
      [&] { return ok_if(use_aw_range == 0 || draw_range_ok(aw_low, aw_high)); },
      [&] {
        // The flags come first here but near the end of the exported signature, so the arguments
        // have to be matched by name, not by position.
        return qmx_aug_moisture_state_new(use_aw_range, enable_shift, enable_intensity, water_activity_delta, aw_low,
                                          aw_high, reference_water_activity, free_water_fraction, bound_water_shift,
                                          moisture_content);
      },
      qmx_aug_moisture_state_free);
}

extern "C" QMX_API qmx_status_t qmx_augmentation_moisture_apply(qmx_augmentation_moisture_s* handle,
                                                                qmx_matrix_view_t X, qmx_matrix_view_t out) {
  return qmx::aug::apply_handle(Kind::kMoisture, handle, X, nullptr, out,
                                qmx::aug::axis_kernel(qmx_aug_moisture_apply_impl));
}

extern "C" QMX_API void qmx_augmentation_moisture_destroy(qmx_augmentation_moisture_s* handle) {
  qmx::aug::destroy_handle(handle, qmx_aug_moisture_state_free);
}

extern "C" QMX_API qmx_status_t qmx_augmentation_temperature_create(
    qmx_augmentation_temperature_s** out, qmx_rng_pcg64* rng, double temperature_delta, int32_t use_temp_range,
    double temp_low, double temp_high, int32_t enable_shift, int32_t enable_intensity, int32_t enable_broadening,
    int32_t region_specific, const double* wavelengths, int64_t n) {
  return qmx::aug::create_handle(
      Kind::kTemperature, out, rng, {wavelengths, n},
      [&] {
        // Running the kernel's own reach test here reports an excessive change at creation instead
        // of at the first apply.
        return ok_if((use_temp_range == 0 || draw_range_ok(temp_low, temp_high)) &&
                     qmx::aug::temperature_over_reach(use_temp_range, enable_broadening, region_specific,
                                                      temperature_delta, temp_high, wavelengths, n) == nullptr);
      },
      [&] {
        // The flags move ahead of the temperatures. The five of them share one type, so a mix-up
        // would still compile.
        return qmx_aug_temperature_state_new(use_temp_range, enable_shift, enable_intensity, enable_broadening,
                                             region_specific, temperature_delta, temp_low, temp_high);
      },
      qmx_aug_temperature_state_free);
}

extern "C" QMX_API qmx_status_t qmx_augmentation_temperature_apply(qmx_augmentation_temperature_s* handle,
                                                                   qmx_matrix_view_t X, qmx_matrix_view_t out) {
  // axis_kernel adapts the kernel, which takes the wavelengths between the matrix extents and the
  // output, to the call form apply_handle uses.
  return qmx::aug::apply_handle(Kind::kTemperature, handle, X, nullptr, out,
                                qmx::aug::axis_kernel(qmx_aug_temperature_apply_impl));
}

extern "C" QMX_API void qmx_augmentation_temperature_destroy(qmx_augmentation_temperature_s* handle) {
  qmx::aug::destroy_handle(handle, qmx_aug_temperature_state_free);
}
