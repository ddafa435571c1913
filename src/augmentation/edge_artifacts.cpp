/*
 * Imitates distortions at the ends of a measured spectrum: falling detector response with added
 * noise, stray light, a bent baseline, and bands centred just outside the axis. The states hold
 * parameters only, and the kernels take the engine as an argument. A kernel checks its input,
 * works out what all rows share, then draws and writes row by row. A composite handle chains up to
 * four kernels in place on the output buffer, each with an engine stored in the handle, so
 * successive applies give different results.
 */
#include "augmentation/edge_artifacts.hpp"

#include <cmath>
#include <cstdlib>

#include "augmentation/draws.hpp"
#include "augmentation/frame.hpp"
#include "augmentation/kernel_support.hpp"
#include "core/c_scratch.hpp"
#include "virazo/augmentation.h"

using qmx::core::CArray;

namespace {

// A detector's response: 1 inside [L, U] nm, falling towards the floor F outside at rate R
// (per nm, scaled by the effect strength).
struct Detector {
  // L and U count as inside, because the kernel compares strictly. R has to be negative for the
  // response to decay with distance; F is the level it settles at.
  double L, U, F, R;
};
// ingaas_standard, ingaas_extended, pbs, silicon_ccd, generic_nir
constexpr Detector kDetectors[] = {
    {1000.0, 1600.0, 0.3, -0.008}, {1100.0, 2200.0, 0.2, -0.005}, {1000.0, 2800.0, 0.25, -0.004},
    {400.0, 900.0, 0.1, -0.015},   {900.0, 1700.0, 0.35, -0.006},
};
// Taken from the table, so the model tests follow its length. A model number is a plain index, so
// reordering the rows would change what existing numbers select.
constexpr uint32_t kDetectorCount = sizeof(kDetectors) / sizeof(kDetectors[0]);

// Scans every entry, so the axis may be ascending, descending or unsorted. It reads w[0]
// unconditionally and needs n >= 1; the kernels call it only after their empty-matrix return.
void axis_range(const double* w, int64_t n, double* lo, double* hi) noexcept {
  double a = w[0];
  double b = w[0];
  for (int64_t j = 1; j < n; ++j) {
    if (w[j] < a) a = w[j];
    if (w[j] > b) b = w[j];
  }
  *lo = a;
  *hi = b;
}

// Adds one Gaussian band (centre and width in nm) to a row.
void add_band(const double* w, int64_t cols, double centre, double width, double amplitude, double* o) noexcept {
  for (int64_t j = 0; j < cols; ++j) {
    // The width is a standard deviation, so one width from the centre the band is at exp(-0.5),
    // about 0.61 of its amplitude. It must not be zero; the peak constructor admits only positive
    // widths.
    const double t = (w[j] - centre) / width;
    o[j] += std::exp(t * -0.5 * t) * amplitude;
  }
}

}  // namespace

qmx_aug_detector_rolloff_state* qmx_aug_detector_rolloff_state_new(uint32_t detector_model,
                                                                   int32_t include_baseline_distortion,
                                                                   double effect_strength,
                                                                   double noise_amplification) noexcept {
  // The number is unsigned, so a negative one cast by the caller becomes very large and is refused
  // here as well.
  if (detector_model >= kDetectorCount) return nullptr;
  return qmx::aug::malloc_state(qmx_aug_detector_rolloff_state{detector_model, effect_strength, noise_amplification,
                                                               include_baseline_distortion != 0 ? 1 : 0});
}

qmx_aug_stray_light_state* qmx_aug_stray_light_state_new(int32_t include_peak_truncation, double stray_light_fraction,
                                                         double edge_enhancement, double edge_width) noexcept {
  // A NaN width is refused too: the edge column count is taken from it.
  if (stray_light_fraction < 0.0 || !(edge_width >= 0.0 && edge_width <= 0.5)) return nullptr;
  return qmx::aug::malloc_state(qmx_aug_stray_light_state{stray_light_fraction, edge_enhancement, edge_width,
                                                          include_peak_truncation != 0 ? 1 : 0});
}

qmx_aug_edge_curvature_state* qmx_aug_edge_curvature_state_new(uint32_t curvature_type, double curvature_strength,
                                                               double asymmetry, double edge_focus) noexcept {
  // Type 0 asks for a random shape per row, 1 to 3 fix it. The negated range tests also refuse
  // NaN; the strength is stored untested.
  if (curvature_type > 3 || !(edge_focus >= 0.0 && edge_focus <= 1.0) || !(asymmetry >= -1.0 && asymmetry <= 1.0)) {
    return nullptr;
  }
  return qmx::aug::malloc_state(
      qmx_aug_edge_curvature_state{curvature_strength, curvature_type, asymmetry, edge_focus});
}

qmx_aug_truncated_peak_state* qmx_aug_truncated_peak_state_new(int32_t left_edge, int32_t right_edge,
                                                               double peak_probability, double amplitude_min,
                                                               double amplitude_max, double width_min,
                                                               double width_max) noexcept {
  // Each comparison is false for NaN, so a NaN in any of these values refuses the state. The
  // lowest width must be strictly positive because add_band divides by the width.
  const bool ok = peak_probability >= 0.0 && peak_probability <= 1.0 && amplitude_min <= amplitude_max &&
                  width_min > 0.0 && width_min <= width_max;
  if (!ok) return nullptr;
  return qmx::aug::malloc_state(qmx_aug_truncated_peak_state{peak_probability, amplitude_min, amplitude_max, width_min,
                                                             width_max, left_edge != 0 ? 1 : 0,
                                                             right_edge != 0 ? 1 : 0});
}

// None of these four states owns further memory, so a single free is enough, and a null pointer is
// harmless.
void qmx_aug_detector_rolloff_state_free(qmx_aug_detector_rolloff_state* state) noexcept { std::free(state); }
void qmx_aug_stray_light_state_free(qmx_aug_stray_light_state* state) noexcept { std::free(state); }
void qmx_aug_edge_curvature_state_free(qmx_aug_edge_curvature_state* state) noexcept { std::free(state); }
void qmx_aug_truncated_peak_state_free(qmx_aug_truncated_peak_state* state) noexcept { std::free(state); }

qmx_status_t qmx_aug_detector_rolloff_state_apply(const qmx_aug_detector_rolloff_state* state, qmx_rng_pcg64* engine,
                                                  const double* X, int64_t rows, int64_t cols,
                                                  const double* wavelengths, double* out) noexcept {
  bool empty = false;
  if (const qmx_status_t s =
          qmx::aug::engine_kernel_start(state, engine, X, out, rows, cols, &empty, wavelengths != nullptr);
      s != QMX_STATUS_OK || empty) {
    return s;
  }
  // Tested again because the number indexes the table below, and the state is a plain struct that
  // could have been filled without its constructor.
  if (state->detector_model >= kDetectorCount) return QMX_STATUS_INVALID_ARGUMENT;
  // One allocation is cut into three runs of cols values: noise gain, baseline shift and the
  // current row's normal draws.
  CArray<double> scratch(3, cols, false);
  if (!scratch) return QMX_STATUS_OUT_OF_MEMORY;
  double* noise_gain = scratch.get();
  double* baseline = noise_gain + cols;
  double* z = baseline + cols;

  const Detector& d = kDetectors[state->detector_model];
  const double s = state->effect_strength;
  const double na = state->noise_amplification;
  // The strength scales the decay as well as the baseline. At strength 0 the exponential is 1, the
  // response stays at 1 up to rounding, and practically no noise or shift is added.
  const double rate = d.R * s;
  for (int64_t j = 0; j < cols; ++j) {
    const double w = wavelengths[j];
    double r = 1.0;
    if (d.L > w) {
      // Both branches use a positive distance from the nearer edge. For the first model at 900 nm
      // and strength 1 this is 0.7 * exp(-0.8) + 0.3, about 0.615.
      r = (1.0 - d.F) * std::exp(rate * (d.L - w)) + d.F;
    } else if (w > d.U) {
      r = (1.0 - d.F) * std::exp(rate * (w - d.U)) + d.F;
    }
    // Noise grows as the response falls: 1/r - 1, capped at 9 below a response of 0.1.
    const double g = r < 0.1 ? 9.0 : (r > 1.0 ? 0.0 : 1.0 / r - 1.0);
    // A response of 0.615 gives g of about 0.63, so an amplification of 0.02 adds noise with a
    // standard deviation near 0.0125. Inside the flat range the gain is 0.
    noise_gain[j] = g * na;
    // The shift grows with the lost response: at 0.615 and strength 1 it is about 0.00385.
    baseline[j] = (1.0 - r) * 0.01 * s;
  }

  // The steps below only add to out, so it has to hold the input first.
  qmx::aug::copy_input(X, out, rows * cols);
  for (int64_t i = 0; i < rows; ++i) {
    double* o = out + i * cols;
    // Without amplification the engine is not advanced at all, so this setting also decides where
    // the stream stands for later calls.
    if (na > 0.0) {
      qmx_pcg64_engine_standard_normal_fill(engine, z, static_cast<uint64_t>(cols));
      for (int64_t j = 0; j < cols; ++j) o[j] += noise_gain[j] * z[j];
    }
    if (state->include_baseline_distortion != 0) {
      // The shift involves no draw and is the same for each row.
      for (int64_t j = 0; j < cols; ++j) o[j] += baseline[j];
    }
  }
  return QMX_STATUS_OK;
}

// Works in transmittance: each absorbance is converted, a jittered stray level is mixed in, and
// the result is converted back. The per-column level is shared by all rows, while the jitter is
// drawn anew for every element.
qmx_status_t qmx_aug_stray_light_state_apply(const qmx_aug_stray_light_state* state, qmx_rng_pcg64* engine,
                                             const double* X, int64_t rows, int64_t cols, double* out) noexcept {
  bool empty = false;
  if (const qmx_status_t s = qmx::aug::engine_kernel_start(state, engine, X, out, rows, cols, &empty);
      s != QMX_STATUS_OK || empty) {
    return s;
  }
  CArray<double> scratch(2, cols, false);
  if (!scratch) return QMX_STATUS_OUT_OF_MEMORY;
  double* level = scratch.get();
  double* z = level + cols;

  // The stray level, raised by a logistic ramp over the edge columns: all left columns
  // first, then the right ones (one column can take both).
  for (int64_t j = 0; j < cols; ++j) level[j] = state->stray_light_fraction;
  // The product is truncated: 100 columns at 0.1 give 10 edge columns, 9 columns give none and the
  // ramps are skipped.
  const auto n_edge = static_cast<int64_t>(static_cast<double>(cols) * state->edge_width);
  if (n_edge > 0) {
    // The extra gain at the edge. An enhancement of 1 makes it zero and leaves the level flat.
    const double e = state->edge_enhancement - 1.0;
    auto ramp = [n_edge](int64_t i) {
      // Runs evenly from 0 to 5 over the edge columns; six of them give 0, 1, 2, 3, 4, 5. A single
      // column is handled apart because the divisor would be zero.
      return n_edge == 1 ? 0.0 : static_cast<double>(i * 5) / static_cast<double>(n_edge - 1);
    };
    // With an enhancement of 2 and several edge columns, the outermost is multiplied by about 1.92
    // and the innermost by about 1.08, so the level fades towards the middle.
    for (int64_t i = 0; i < n_edge; ++i) level[i] *= e / (1.0 + std::exp(ramp(i) - 2.5)) + 1.0;
    // Subtracting the ramp from 5 mirrors the curve, so with several edge columns the strongest
    // rise falls on the last column of the row.
    for (int64_t i = 0; i < n_edge; ++i) level[cols - n_edge + i] *= e / (1.0 + std::exp((5.0 - ramp(i)) - 2.5)) + 1.0;
  }

  const bool truncate = state->include_peak_truncation != 0;
  for (int64_t i = 0; i < rows; ++i) {
    // One draw per column for every row whatever the settings, so a call always moves the engine
    // by the same number of normal draws.
    qmx_pcg64_engine_standard_normal_fill(engine, z, static_cast<uint64_t>(cols));
    const double* x = X + i * cols;
    double* o = out + i * cols;
    for (int64_t j = 0; j < cols; ++j) {
      // The stray level varies by 10 percent of itself (one standard deviation).
      double s = (0.1 * z[j] + 1.0) * level[j];
      // A draw below -10 would turn the level negative. With s at least 0 and t at least 1e-10,
      // the argument of the logarithm below stays positive.
      if (s < 0.0) s = 0.0;
      if (s > 0.1) s = 0.1;
      const double a = x[j];
      // Absorbance 2 gives t = 0.01; with s = 0.001 the result is -log10(0.011 / 1.001), about
      // 1.959, so stray light makes strong bands look weaker.
      double t = std::pow(10.0, -a);
      // Absorbances above 10 are treated as 10.
      if (t < 1e-10) t = 1e-10;
      // A negative absorbance is treated as 0, and t = 1 then comes back as zero absorbance
      // whatever the stray level, so negative input is not preserved.
      if (t > 1.0) t = 1.0;
      // Dividing by 1 + s rescales the total, so full transmittance remains 1.
      double v = -std::log10((t + s) / (s + 1.0));
      // Detectors saturate on strong bands: absorbances above 1.5 are flattened.
      if (truncate && a > 1.5) {
        const double d = a - 1.5;
        // The excess is measured on the input, not on v. Input 2 gives d = 0.5 and a factor of
        // 0.975; at d = 2 the slope reaches 0.9 and the constant takes over without a jump.
        v *= d > 2.0 ? 0.9 : 1.0 - d * 0.05;
      }
      o[j] = v;
    }
  }
  return QMX_STATUS_OK;
}

// Adds a bend that is zero at the middle of the axis and grows towards both ends. The distance
// profile is computed once; each row then draws its shape, where asked for, and its strength.
qmx_status_t qmx_aug_edge_curvature_state_apply(const qmx_aug_edge_curvature_state* state, qmx_rng_pcg64* engine,
                                                const double* X, int64_t rows, int64_t cols, const double* wavelengths,
                                                double* out) noexcept {
  bool empty = false;
  if (const qmx_status_t s =
          qmx::aug::engine_kernel_start(state, engine, X, out, rows, cols, &empty, wavelengths != nullptr);
      s != QMX_STATUS_OK || empty) {
    return s;
  }
  CArray<double> scratch(2, cols, false);
  if (!scratch) return QMX_STATUS_OUT_OF_MEMORY;
  double* pos = scratch.get();  // position on the axis, 0 to 1
  double* reach = pos + cols;   // |pos - 0.5|^p

  double lo = 0.0;
  double hi = 0.0;
  axis_range(wavelengths, cols, &lo, &hi);
  const double range = hi - lo;
  // Positions come from wavelengths, so column order and spacing do not matter. A single column or
  // a constant axis would divide by zero; it is put at 0.5, where the bend vanishes.
  for (int64_t j = 0; j < cols; ++j) pos[j] = cols >= 2 && range > 0.0 ? (wavelengths[j] - lo) / range : 0.5;
  // Focus 0 to 1 maps to an exponent of 2 to 4. A higher one keeps the middle flatter but also
  // lowers the ends: 0.5^2 = 0.25 against 0.5^4 = 0.0625.
  const double p = (state->edge_focus + state->edge_focus) + 2.0;
  // The absolute value is needed because a negative base with a fractional exponent, such as 3.4,
  // gives NaN.
  for (int64_t j = 0; j < cols; ++j) reach[j] = std::pow(std::fabs(pos[j] - 0.5), p);

  const double strength = state->curvature_strength;
  qmx_aug_randint_state randint{};
  qmx_aug_randint_state_reset(&randint, engine);  // its pending half carries over between rows
  for (int64_t i = 0; i < rows; ++i) {
    // Type 0 picks one of the three shapes afresh for each row; a fixed type uses no draw here.
    // All draws share one engine, so moving any of them changes every later value.
    const uint32_t shape =
        state->curvature_type == 0 ? 1 + static_cast<uint32_t>(qmx_aug_randint(&randint, 0, 3)) : state->curvature_type;
    double left = 1.0;
    double right = 1.0;
    double sign = 1.0;
    if (shape == 3) {
      // An asymmetry of 0.3 with a jitter of 0.1 gives a = 0.4, hence weights of 1.4 on the left
      // and 0.6 on the right.
      const double a = qmx_aug_uniform(engine, -0.2, 0.2) + state->asymmetry;
      left = 1.0 + a;
      right = 1.0 - a;
      // The jitter can push a to 1.2 either way. The clamp holds the weights between 0 and 2, with
      // a sum of 2; otherwise one side would turn negative and bend the opposite way.
      if (a < -1.0) {
        left = 0.0;
        right = 2.0;
      } else if (a > 1.0) {
        left = 2.0;
        right = 0.0;
      }
      // Decides per row whether the asymmetric bend goes up or down.
      sign = qmx_aug_randint(&randint, 0, 2) == 0 ? -1.0 : 1.0;
    }
    // Drawn for every shape, after the shape's own draws: the row's strength varies around 1 with
    // a deviation of 0.1.
    const double f = qmx_aug_rng_standard_normal(engine) * 0.1 + 1.0;
    const double* x = X + i * cols;
    double* o = out + i * cols;
    for (int64_t j = 0; j < cols; ++j) {
      const double d = reach[j];
      double c = 0.0;
      if (shape == 1) {
        // Raises both ends. With focus 0 the outermost points gain 2 * 0.25 = 0.5 times the
        // strength.
        c = (d + d) * strength;  // smile
      } else if (shape == 2) {
        c = (-d - d) * strength;  // frown
      } else {
        // The side weights replace the factor 2 of the symmetric shapes, so a weight of 2 matches
        // a smile on that side. The middle counts as right, which is harmless because its distance
        // is 0.
        c = ((d * (pos[j] < 0.5 ? left : right)) * sign) * strength;
      }
      o[j] = c * f + x[j];
    }
  }
  return QMX_STATUS_OK;
}

// Adds Gaussian bands whose centres lie beyond the ends of the axis, so only a flank reaches into
// the spectrum. Rows are independent, and one row may receive a band at both ends.
qmx_status_t qmx_aug_truncated_peak_state_apply(const qmx_aug_truncated_peak_state* state, qmx_rng_pcg64* engine,
                                                const double* X, int64_t rows, int64_t cols, const double* wavelengths,
                                                double* out) noexcept {
  bool empty = false;
  if (const qmx_status_t s =
          qmx::aug::engine_kernel_start(state, engine, X, out, rows, cols, &empty, wavelengths != nullptr);
      s != QMX_STATUS_OK || empty) {
    return s;
  }
  double w_min = 0.0;
  double w_max = 0.0;
  axis_range(wavelengths, cols, &w_min, &w_max);
  qmx::aug::copy_input(X, out, rows * cols);

  // Per edge: u decides whether a peak is there; only then amplitude, width and centre.
  struct Peak {
    double amplitude, width, offset;  // offset = (u_c + 0.5) * width, outside the range
  };
  auto draw = [&](Peak* peak) {
    // A miss uses one draw and a hit four, so the stream position after a row depends on its
    // outcomes.
    if (!(qmx_pcg64_engine_next_double(engine) < state->peak_probability)) return false;
    // Separate statements fix the order of the three draws; inside one expression the compiler
    // could choose it.
    const double u_a = qmx_pcg64_engine_next_double(engine);
    const double u_w = qmx_pcg64_engine_next_double(engine);
    const double u_c = qmx_pcg64_engine_next_double(engine);
    // With widths from 50 to 200, u_w = 0.5 gives 125. It is set before the offset, which is
    // measured in widths.
    peak->width = u_w * (state->width_max - state->width_min) + state->width_min;
    // For u_c from 0 to 1 the centre lies 0.5 to 1.5 widths outside, so the band enters the edge
    // at about 0.88 down to 0.32 of its amplitude.
    peak->offset = (u_c + 0.5) * peak->width;
    peak->amplitude = u_a * (state->amplitude_max - state->amplitude_min) + state->amplitude_min;
    return true;
  };
  for (int64_t i = 0; i < rows; ++i) {
    double* o = out + i * cols;
    Peak peak{};
    // The flag is tested first, so an edge that is switched off takes nothing from the engine.
    if (state->left_edge != 0 && draw(&peak))
      add_band(wavelengths, cols, w_min - peak.offset, peak.width, peak.amplitude, o);
    // The same Peak is reused; a successful draw overwrites all its fields, so nothing of the left
    // band carries over.
    if (state->right_edge != 0 && draw(&peak))
      add_band(wavelengths, cols, peak.offset + w_max, peak.width, peak.amplitude, o);
  }
  return QMX_STATUS_OK;
}

// ---- exported: the four kernels ----

struct qmx_augmentation_detector_rolloff_s : qmx::aug::Handle<qmx_aug_detector_rolloff_state> {};
struct qmx_augmentation_stray_light_s : qmx::aug::Handle<qmx_aug_stray_light_state> {};
struct qmx_augmentation_edge_curvature_s : qmx::aug::Handle<qmx_aug_edge_curvature_state> {};
struct qmx_augmentation_truncated_peak_s : qmx::aug::Handle<qmx_aug_truncated_peak_state> {};

using qmx::aug::draw_range_ok;
using qmx::aug::Kind;
using qmx::aug::ok_if;

namespace {
// Stands in where the state constructor does the parameter tests itself and answers null for a
// refusal.
constexpr auto kNoTests = [] { return QMX_STATUS_OK; };
}  // namespace

extern "C" QMX_API qmx_status_t qmx_augmentation_detector_rolloff_create(qmx_augmentation_detector_rolloff_s** out,
                                                                         qmx_rng_pcg64* rng, int32_t detector_model,
                                                                         double effect_strength,
                                                                         double noise_amplification,
                                                                         int32_t include_baseline_distortion) {
  return qmx::aug::create_handle(
      Kind::kDetectorRolloff, out, rng, {}, kNoTests,
      [&] {
        // The constructor takes the distortion flag second, while the exported function has it
        // last. Its integer and floating-point parameters convert silently, so a swapped argument
        // would still compile.
        return qmx_aug_detector_rolloff_state_new(static_cast<uint32_t>(detector_model), include_baseline_distortion,
                                                  effect_strength, noise_amplification);
      },
      qmx_aug_detector_rolloff_state_free);
}

extern "C" QMX_API qmx_status_t qmx_augmentation_detector_rolloff_apply(qmx_augmentation_detector_rolloff_s* handle,
                                                                        qmx_matrix_view_t X,
                                                                        qmx_matrix_view_t wavelengths,
                                                                        qmx_matrix_view_t out) {
  return qmx::aug::apply_handle(Kind::kDetectorRolloff, handle, X, &wavelengths, out,
                                qmx::aug::wavelengths_kernel(qmx_aug_detector_rolloff_state_apply));
}

extern "C" QMX_API void qmx_augmentation_detector_rolloff_destroy(qmx_augmentation_detector_rolloff_s* handle) {
  qmx::aug::destroy_handle(handle, qmx_aug_detector_rolloff_state_free);
}

extern "C" QMX_API qmx_status_t qmx_augmentation_stray_light_create(qmx_augmentation_stray_light_s** out,
                                                                    qmx_rng_pcg64* rng, double stray_light_fraction,
                                                                    double edge_enhancement, double edge_width,
                                                                    int32_t include_peak_truncation) {
  return qmx::aug::create_handle(
      Kind::kStrayLight, out, rng, {}, kNoTests,
      [&] {
        return qmx_aug_stray_light_state_new(include_peak_truncation, stray_light_fraction, edge_enhancement,
                                             edge_width);
      },
      qmx_aug_stray_light_state_free);
}

// The wavelengths view is tested like the other edge augmenters' but not read.
extern "C" QMX_API qmx_status_t qmx_augmentation_stray_light_apply(qmx_augmentation_stray_light_s* handle,
                                                                   qmx_matrix_view_t X, qmx_matrix_view_t wavelengths,
                                                                   qmx_matrix_view_t out) {
  return qmx::aug::apply_handle(Kind::kStrayLight, handle, X, &wavelengths, out,
                                qmx::aug::generator_kernel(qmx_aug_stray_light_state_apply));
}

extern "C" QMX_API void qmx_augmentation_stray_light_destroy(qmx_augmentation_stray_light_s* handle) {
  qmx::aug::destroy_handle(handle, qmx_aug_stray_light_state_free);
}

extern "C" QMX_API qmx_status_t qmx_augmentation_edge_curvature_create(qmx_augmentation_edge_curvature_s** out,
                                                                       qmx_rng_pcg64* rng, double curvature_strength,
                                                                       int32_t curvature_type, double asymmetry,
                                                                       double edge_focus) {
  return qmx::aug::create_handle(
      Kind::kEdgeCurvature, out, rng, {}, kNoTests,
      [&] {
        // A negative type becomes a large unsigned number and fails the constructor's upper limit
        // of 3.
        return qmx_aug_edge_curvature_state_new(static_cast<uint32_t>(curvature_type), curvature_strength, asymmetry,
                                                edge_focus);
      },
      qmx_aug_edge_curvature_state_free);
}

extern "C" QMX_API qmx_status_t qmx_augmentation_edge_curvature_apply(qmx_augmentation_edge_curvature_s* handle,
                                                                      qmx_matrix_view_t X,
                                                                      qmx_matrix_view_t wavelengths,
                                                                      qmx_matrix_view_t out) {
  return qmx::aug::apply_handle(Kind::kEdgeCurvature, handle, X, &wavelengths, out,
                                qmx::aug::wavelengths_kernel(qmx_aug_edge_curvature_state_apply));
}

extern "C" QMX_API void qmx_augmentation_edge_curvature_destroy(qmx_augmentation_edge_curvature_s* handle) {
  qmx::aug::destroy_handle(handle, qmx_aug_edge_curvature_state_free);
}

extern "C" QMX_API qmx_status_t qmx_augmentation_truncated_peak_create(qmx_augmentation_truncated_peak_s** out,
                                                                       qmx_rng_pcg64* rng, double peak_probability,
                                                                       double amplitude_min, double amplitude_max,
                                                                       double width_min, double width_max,
                                                                       int32_t left_edge, int32_t right_edge) {
  return qmx::aug::create_handle(
      Kind::kTruncatedPeak, out, rng, {},
      [&] {
        // With both edges off no amplitude or width is ever drawn, so the draw ranges need no
        // test; the constructor still insists on ordered bounds.
        return ok_if((left_edge == 0 && right_edge == 0) ||
                     (draw_range_ok(amplitude_min, amplitude_max) && draw_range_ok(width_min, width_max)));
      },
      [&] {
        return qmx_aug_truncated_peak_state_new(left_edge, right_edge, peak_probability, amplitude_min, amplitude_max,
                                                width_min, width_max);
      },
      qmx_aug_truncated_peak_state_free);
}

extern "C" QMX_API qmx_status_t qmx_augmentation_truncated_peak_apply(qmx_augmentation_truncated_peak_s* handle,
                                                                      qmx_matrix_view_t X,
                                                                      qmx_matrix_view_t wavelengths,
                                                                      qmx_matrix_view_t out) {
  return qmx::aug::apply_handle(Kind::kTruncatedPeak, handle, X, &wavelengths, out,
                                qmx::aug::wavelengths_kernel(qmx_aug_truncated_peak_state_apply));
}

extern "C" QMX_API void qmx_augmentation_truncated_peak_destroy(qmx_augmentation_truncated_peak_s* handle) {
  qmx::aug::destroy_handle(handle, qmx_aug_truncated_peak_state_free);
}

// ---- exported: the composite ----

// Four optional parts, each with an engine of its own seeded from the caller's generator at
// create, so that the parts' draws never interleave and the caller's generator is left alone
// by apply.
struct qmx_augmentation_edge_artifacts_s {
  // Set bits decide which kernels apply runs. A finished handle has a non-null state for each set
  // part bit, because creation fails otherwise.
  int32_t flags;
  double overall_strength;
  // The four part states are owned by the handle and stay null while their bit is off.
  qmx_aug_detector_rolloff_state* rolloff;
  qmx_aug_stray_light_state* stray_light;
  qmx_aug_edge_curvature_state* curvature;
  qmx_aug_truncated_peak_state* truncated_peak;
  qmx_rng_pcg64* rng;           // borrowed
  qmx_pcg64_engine engines[4];  // roll-off, stray light, curvature, truncated peak; zero while off
};

namespace {

// The bits pair with the engine slots in order: 1 with engines[0], 2 with [1], 4 with [2], 8 with
// [3]. Flags of 5 therefore mean roll-off and curvature.
enum EdgePart : int32_t { kRolloffBit = 1, kStrayLightBit = 2, kCurvatureBit = 4, kTruncatedPeakBit = 8 };

// Also works on a half-built handle, since parts not yet made are null. The borrowed generator is
// left to its owner.
void free_edge_artifacts(qmx_augmentation_edge_artifacts_s* h) noexcept {
  qmx_aug_detector_rolloff_state_free(h->rolloff);
  qmx_aug_stray_light_state_free(h->stray_light);
  qmx_aug_edge_curvature_state_free(h->curvature);
  qmx_aug_truncated_peak_state_free(h->truncated_peak);
  std::free(h);
}

// Seeds and builds the parts of the set bits in the order 1, 2, 4, 8; false when a part's
// state is refused.
bool build_parts(qmx_augmentation_edge_artifacts_s* h, int32_t detector_model) noexcept {
  const double x = h->overall_strength;
  qmx_aug_randint_state seeds{};
  qmx_aug_randint_state_reset(&seeds, h->rng);
  auto seed = [&](int part) {
    // Only enabled parts take a seed, so the flags affect which one a part gets: with flags 8 the
    // truncated peaks use the first draw, with flags 15 the fourth. The 64-bit constant is needed
    // because 1 << 31 does not fit a 32-bit int.
    qmx_pcg64_engine_seed(&h->engines[part], qmx_aug_randint(&seeds, 0, uint64_t{1} << 31));
  };
  if ((h->flags & kRolloffBit) != 0) {
    seed(0);
    // The overall strength acts on the roll-off and baseline shift; the noise amplification stays
    // at 0.02.
    h->rolloff = qmx_aug_detector_rolloff_state_new(static_cast<uint32_t>(detector_model), 1, x, 0.02);
    if (h->rolloff == nullptr) return false;
  }
  if ((h->flags & kStrayLightBit) != 0) {
    seed(1);
    // Strength 1 means a stray fraction of 0.001, doubled-level enhancement and ramps over a tenth
    // of the columns at each end. A negative strength gives a negative fraction and is refused.
    h->stray_light = qmx_aug_stray_light_state_new(1, x * 0.001, 2.0, 0.1);
    if (h->stray_light == nullptr) return false;
  }
  if ((h->flags & kCurvatureBit) != 0) {
    seed(2);
    // Type 0 redraws the shape for each row, and focus 0.7 gives an exponent of 3.4.
    h->curvature = qmx_aug_edge_curvature_state_new(0, x * 0.02, 0.0, 0.7);
    if (h->curvature == nullptr) return false;
  }
  if ((h->flags & kTruncatedPeakBit) != 0) {
    seed(3);
    // Each end has a 0.3 chance of a band. Strength 2 gives amplitudes from 0.02 to 0.2; a
    // negative strength reverses these bounds, so the constructor refuses it.
    h->truncated_peak = qmx_aug_truncated_peak_state_new(1, 1, 0.3, x * 0.01, 0.1 * x, 50.0, 200.0);
    if (h->truncated_peak == nullptr) return false;
  }
  return true;
}

}  // namespace

extern "C" QMX_API qmx_status_t qmx_augmentation_edge_artifacts_create(qmx_augmentation_edge_artifacts_s** out,
                                                                       qmx_rng_pcg64* rng, int32_t flags,
                                                                       int32_t detector_model,
                                                                       double overall_strength) {
  if (out == nullptr) return QMX_STATUS_NULL_POINTER;
  *out = nullptr;
  // By now *out has been cleared, so the caller finds null there after this and each later
  // failure.
  if (rng == nullptr) return QMX_STATUS_NULL_POINTER;
  return qmx::core::guarded("edge_artifacts", [&]() -> qmx_status_t {
    // The memory must be zeroed: null part pointers are what let cleanup run on a partly built
    // handle.
    auto* h = static_cast<qmx_augmentation_edge_artifacts_s*>(
        qmx::core::xcalloc(1, sizeof(qmx_augmentation_edge_artifacts_s)));
    if (h == nullptr) return QMX_STATUS_OUT_OF_MEMORY;
    h->flags = flags;
    h->overall_strength = overall_strength;
    h->rng = rng;
    if (!build_parts(h, detector_model)) {
      // Releases the parts made before the refused one. The handle is published only once all
      // requested parts exist.
      free_edge_artifacts(h);
      return QMX_STATUS_INVALID_ARGUMENT;
    }
    *out = h;
    return QMX_STATUS_OK;
  });
}

extern "C" QMX_API qmx_status_t qmx_augmentation_edge_artifacts_apply(qmx_augmentation_edge_artifacts_s* handle,
                                                                      qmx_matrix_view_t X,
                                                                      qmx_matrix_view_t wavelengths,
                                                                      qmx_matrix_view_t out) {
  if (handle == nullptr) return QMX_STATUS_NULL_POINTER;
  return qmx::core::guarded(nullptr, "", qmx::core::Policy::kAllInternal, [&]() -> qmx_status_t {
    // The views are checked before their data pointers and sizes are used below.
    const qmx_status_t views =
        qmx::aug::check_apply_views(qmx::aug::augmenter(Kind::kEdgeArtifacts), X, &wavelengths, out, nullptr, 0);
    if (views != QMX_STATUS_OK) return views;
    auto* o = static_cast<double*>(out.data);
    const auto* w = static_cast<const double*>(wavelengths.data);
    const int64_t rows = X.rows;
    const int64_t cols = X.cols;
    const auto* x = static_cast<const double*>(X.data);
    // Built before the copy, while out has not yet been written.
    const qmx::aug::FiniteOutputGuard guard({x, rows, cols, w, o}, nullptr, 0);
    // Puts the input in out, so each part can take that buffer as both source and destination and
    // build on the previous one.
    qmx::aug::copy_input(x, o, rows * cols);
    // In place on out, in the reverse of the creation order.
    const auto parts = [&]() -> qmx_status_t {
      qmx_status_t s = QMX_STATUS_OK;
      if ((handle->flags & kTruncatedPeakBit) != 0) {
        // Drawing advances the engine stored in the handle, so two applies on one handle must not
        // run at the same time.
        s = qmx_aug_truncated_peak_state_apply(handle->truncated_peak, &handle->engines[3], o, rows, cols, w, o);
        if (s != QMX_STATUS_OK) return s;
      }
      if ((handle->flags & kCurvatureBit) != 0) {
        s = qmx_aug_edge_curvature_state_apply(handle->curvature, &handle->engines[2], o, rows, cols, w, o);
        if (s != QMX_STATUS_OK) return s;
      }
      if ((handle->flags & kStrayLightBit) != 0) {
        // Running after the bands and the curvature, this nonlinear step reshapes them together
        // with the spectrum. A failure here returns with the earlier parts already written to out.
        s = qmx_aug_stray_light_state_apply(handle->stray_light, &handle->engines[1], o, rows, cols, o);
        if (s != QMX_STATUS_OK) return s;
      }
      if ((handle->flags & kRolloffBit) != 0) {
        // Last in the chain, so its noise is added to the finished curve and does not pass through
        // the stray-light conversion.
        s = qmx_aug_detector_rolloff_state_apply(handle->rolloff, &handle->engines[0], o, rows, cols, w, o);
      }
      return s;
    };
    // The parts run to their end or first failure before the guard receives the status.
    return guard.check(parts());
  });
}

extern "C" QMX_API void qmx_augmentation_edge_artifacts_destroy(qmx_augmentation_edge_artifacts_s* handle) {
  // The cleanup reads members through the pointer, so null has to stop here.
  if (handle == nullptr) return;
  free_edge_artifacts(handle);
}
