// The augmenters on the same spectra in other units: X times 2^k, with every parameter that
// is in the data's units (offsets, slopes, amplitudes, absolute noise deviations) times 2^k
// too, gives the output times 2^k exactly, with the same draws. An augmenter whose output
// does not follow holds a constant in absolute units.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "augmentation/aug_test_support.hpp"
#include "support/units_rows.hpp"
#include "virazo/augmentation.h"

namespace {

using aug_test::Rng;
using aug_test::view;

// Scaling by a power of two changes a double's exponent and not its digits, so results can be
// compared exactly instead of within a tolerance. Zero is absent because it is the base run.
const int kExponents[] = {-30, -17, -10, -1, 1, 10, 17, 30};

// The first 30 spectra of the large set (301 points from 1000 to 1600 nm).
const units_rows::Data& data() {
  // Built on first use and shared by all cases. The resize keeps the first 30 rows because the
  // values are stored row by row, and n has to be set before it, as the new size is computed from
  // n.
  static const units_rows::Data d = [] {
    units_rows::Data s = units_rows::large_set();
    s.n = 30;
    s.X.resize(static_cast<size_t>(s.n * s.p));
    return s;
  }();
  return d;
}

// The scaling is exact as long as no value overflows or becomes subnormal: 0.75 at k = -10 gives
// 0.000732421875, with the same significant bits.
std::vector<double> scaled(const std::vector<double>& v, int k) {
  std::vector<double> out(v.size());
  for (size_t i = 0; i < v.size(); ++i) out[i] = std::ldexp(v[i], k);
  return out;
}

// One augmenter from X (in units 2^k) into its output, seeded alike for every k.
using Run = std::function<qmx_status_t(std::vector<double>& X, int k, std::vector<double>& out)>;

// The dispatcher by id; `unit_params` lists the positions of parameters in the data's units.
Run by_id(uint32_t id, std::vector<double> params, std::vector<size_t> unit_params) {
  return [=](std::vector<double>& X, int k, std::vector<double>& out) {
    // A new copy on each run. The loop below scales in place, so working on the captured list
    // would pile up the factors of successive exponents.
    std::vector<double> p = params;
    for (size_t i : unit_params) p[i] = std::ldexp(p[i], k);
    const units_rows::Data& d = data();
    // The seed is 19 for every k, as in the typed runs, so the draws are the same and the units
    // are the one thing that changes.
    return qmx_augmentation_run(id, p.data(), static_cast<int32_t>(p.size()), 19, view(X, d.n, d.p),
                                view(out, d.n, d.p));
  };
}

// A typed augmenter; `create` receives the unit 2^k for its parameters in the data's units.
template <class H>
Run typed(std::function<qmx_status_t(H**, qmx_rng_pcg64*, double)> create,
          qmx_status_t (*apply)(H*, qmx_matrix_view_t, qmx_matrix_view_t), void (*destroy)(H*)) {
  return [=](std::vector<double>& X, int k, std::vector<double>& out) {
    const units_rows::Data& d = data();
    // A new generator for each run. One shared across the exponents would continue its sequence
    // and give other draws than the base run.
    Rng rng(19);
    H* h = nullptr;
    // Create gets 2^k as a factor, which is 1 in the base run, and each lambda decides which of
    // its parameters to multiply by it.
    qmx_status_t s = create(&h, rng.get(), std::ldexp(1.0, k));
    if (s == QMX_STATUS_OK) s = apply(h, view(X, d.n, d.p), view(out, d.n, d.p));
    // Destroy runs whether or not create succeeded, and the first status that was not OK is the
    // one returned.
    destroy(h);
    return s;
  };
}

// The edge augmenters take the wavelengths between X and out.
template <class H>
Run edge(std::function<qmx_status_t(H**, qmx_rng_pcg64*, double)> create,
         qmx_status_t (*apply)(H*, qmx_matrix_view_t, qmx_matrix_view_t, qmx_matrix_view_t), void (*destroy)(H*)) {
  return [=](std::vector<double>& X, int k, std::vector<double>& out) {
    const units_rows::Data& d = data();
    std::vector<double> axis = d.axis;
    Rng rng(19);
    H* h = nullptr;
    qmx_status_t s = create(&h, rng.get(), std::ldexp(1.0, k));
    // The wavelengths go in as one row of p columns and are not scaled: they are in nm, and the
    // change of units concerns the spectra alone.
    if (s == QMX_STATUS_OK) s = apply(h, view(X, d.n, d.p), view(axis, 1, d.p), view(out, d.n, d.p));
    destroy(h);
    return s;
  };
}

struct Case {
  const char* what;
  Run run;
};

std::vector<Case> cases() {
  // Points into the static set returned by data(), so it is still valid when the lambdas that
  // captured it run after this function has returned.
  const double* axis = data().axis.data();
  const int64_t p = data().p;
  // The second list names the positions to scale. For hetero_noise {0.001, 0.01} with {0}, k = 10
  // passes 1.024 and 0.01. Gains, relative deviations, counts, widths, probabilities and mode
  // numbers stay out of the list; random_x_op therefore lists its bounds when it adds and none
  // when it multiplies.
  return {
      {"gaussian_noise", by_id(0, {0.01}, {})},
      {"multiplicative_noise", by_id(1, {0.01}, {})},
      {"spike_noise", by_id(2, {1, 3, -0.1, 0.1}, {2, 3})},
      {"hetero_noise", by_id(3, {0.001, 0.01}, {0})},
      {"linear_drift", by_id(4, {-0.05, 0.05, -0.01, 0.01}, {0, 1, 2, 3})},
      {"path_length", by_id(5, {0.05, 0.1}, {})},
      {"band_perturb", by_id(6, {3, 5, 15, 0.9, 1.1, -0.01, 0.01}, {5, 6})},
      {"band_mask, interpolated", by_id(7, {1, 3, 5, 15, 1}, {})},
      {"channel_dropout, interpolated", by_id(8, {0.05, 1}, {})},
      {"gauss_jitter", by_id(9, {0.5, 1.5, 9}, {})},
      {"unsharp_mask", by_id(10, {0.1, 0.5, 1.0, 11}, {})},
      {"local_clip", by_id(11, {1, 5, 15}, {})},
      {"rotate_translate", by_id(12, {2.0, 3.0}, {1})},
      {"random_x_op, multiply", by_id(13, {0, 0.97, 1.03}, {})},
      {"random_x_op, add", by_id(13, {1, -0.03, 0.03}, {1, 2})},
      {"scatter_sim_msc", by_id(14, {-0.05, 0.05, 0.9, 1.1}, {0, 1})},
      {"dead_band", by_id(15, {1, 5, 10, 0.05, 0.5, 0}, {3})},
      {"batch_effect", by_id(16, {0.02, 0.01, 0.05, 0}, {0, 1})},
      {"spline_smoothing", by_id(17, {}, {})},
      {"spline_x_perturbations", by_id(18, {3, 0.05, -0.1, 0.1}, {})},
      {"spline_y_perturbations", by_id(19, {-1, 0.005}, {})},
      {"spline_x_simplification", by_id(20, {-1, 0}, {})},
      {"spline_curve_simplification", by_id(21, {-1, 0}, {})},
      {"poly_drift", typed<qmx_augmentation_poly_drift_s>(
                         [](auto** h, qmx_rng_pcg64* g, double u) {
                           // Three bounds on each side go with the order 2, and all are offsets in
                           // the data's units, so each one carries u.
                           const double lo[] = {-0.01 * u, -0.01 * u, -0.01 * u};
                           const double hi[] = {0.01 * u, 0.01 * u, 0.01 * u};
                           return qmx_augmentation_poly_drift_create(h, g, 2, lo, hi);
                         },
                         qmx_augmentation_poly_drift_apply, qmx_augmentation_poly_drift_destroy)},
      {"emsc_distort", typed<qmx_augmentation_emsc_distort_s>(
                           [=](auto** h, qmx_rng_pcg64* g, double u) {
                             // The offset bounds and the 0.02 amplitude carry u; the gain bounds
                             // 0.9 and 1.1 are ratios and do not.
                             return qmx_augmentation_emsc_distort_create(h, g, 0.9, 1.1, -0.05 * u, 0.05 * u, 2,
                                                                         0.02 * u, 0.3, axis, p);
                           },
                           qmx_augmentation_emsc_distort_apply, qmx_augmentation_emsc_distort_destroy)},
      {"particle_size", typed<qmx_augmentation_particle_size_s>(
                            [=](auto** h, qmx_rng_pcg64* g, double u) {
                              return qmx_augmentation_particle_size_create(h, g, 50.0, 15.0, 0, 5.0, 500.0, 50.0, 1.5,
                                                                           0.1 * u, 1, 0.5, axis, p);
                            },
                            qmx_augmentation_particle_size_apply, qmx_augmentation_particle_size_destroy)},
      // The axis of the large set reaches 1600 nm: the InGaAs standard detector (1000 to
      // 1600 nm) rolls off nowhere on it, the silicon CCD (400 to 900 nm) everywhere.
      {"detector_rolloff, noise", edge<qmx_augmentation_detector_rolloff_s>(
                                      [](auto** h, qmx_rng_pcg64* g, double u) {
                                        return qmx_augmentation_detector_rolloff_create(h, g, 3, 1.0, 0.02 * u, 0);
                                      },
                                      qmx_augmentation_detector_rolloff_apply,
                                      qmx_augmentation_detector_rolloff_destroy)},
      {"edge_curvature", edge<qmx_augmentation_edge_curvature_s>(
                             [](auto** h, qmx_rng_pcg64* g, double u) {
                               return qmx_augmentation_edge_curvature_create(h, g, 0.02 * u, 0, 0.0, 0.7);
                             },
                             qmx_augmentation_edge_curvature_apply, qmx_augmentation_edge_curvature_destroy)},
      {"truncated_peak", edge<qmx_augmentation_truncated_peak_s>(
                             [](auto** h, qmx_rng_pcg64* g, double u) {
                               // The bounds 0.01 and 0.1 are multiplied by u, while 0.5 and the
                               // range 50 to 200 are passed unchanged.
                               return qmx_augmentation_truncated_peak_create(h, g, 0.5, 0.01 * u, 0.1 * u, 50.0, 200.0,
                                                                             1, 1);
                             },
                             qmx_augmentation_truncated_peak_apply, qmx_augmentation_truncated_peak_destroy)},
  };
}

TEST(AugmentationUnits, ScaledSpectraAndSettingsGiveScaledOutput) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    std::vector<double> X = data().X, base(X.size());
    ASSERT_EQ(c.run(X, 0, base), QMX_STATUS_OK);
    // An augmenter that returned X untouched would follow any change of units trivially, so the
    // base run has to show an effect first.
    ASSERT_NE(base, X) << "the augmenter should change the spectra";
    for (int k : kExponents) {
      // Scaled from the original spectra each time, not from the previous exponent's input.
      std::vector<double> Xk = scaled(data().X, k), out(X.size());
      ASSERT_EQ(c.run(Xk, k, out), QMX_STATUS_OK) << "2^" << k;
      size_t wrong = 0, first = 0;
      for (size_t i = 0; i < out.size(); ++i) {
        // The right side of the && runs only for a mismatch, so wrong counts the mismatches and
        // first keeps the index of the earliest. A NaN in out differs from everything and is
        // counted too.
        if (out[i] != std::ldexp(base[i], k) && wrong++ == 0) first = i;
      }
      EXPECT_EQ(wrong, 0u) << "at 2^" << k << ", first at " << first << ": " << out[first] << " against "
                           << std::ldexp(base[first], k);
    }
  }
}

}  // namespace
