// The typed augmenter frame: create's argument order of tests, apply's two view tests, the
// axis layout and the wavelengths view (through the frame templates with a stand-in kernel),
// and the create table.
#include "augmentation/frame.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "augmentation/aug_test_support.hpp"
#include "augmentation/draws.hpp"
#include "support/alloc_failure.hpp"

namespace {

using aug_test::same_position;
using aug_test::seeded;
// NaN fails every ordered comparison, so a test written as !(x >= 0) refuses it while one written
// as x < 0 lets it through. The case tables below record which parameters are refused with NaN and
// which are accepted with it.
const double kNaN = std::nan("");

// One create call behind a common signature: with `null_out` the out-pointer is null;
// otherwise *out starts as a stale value and must be null after any failure, and a handle
// made is destroyed (as is null, which destroy ignores).
using Attempt = std::function<qmx_status_t(qmx_rng_pcg64* rng, bool null_out)>;

// H and P are deduced from the create function alone. std::type_identity_t takes the trailing
// arguments out of deduction, so a literal such as 1, nullptr or the array kAxis is converted to
// the type create declares. Without it a plain 1 passed for a double or a 64-bit integer would
// make the deduction of P conflict.
template <class H, class... P>
Attempt attempt(qmx_status_t (*create)(H**, qmx_rng_pcg64*, P...), void (*destroy)(H*),
                std::type_identity_t<P>... params) {
  // The arguments are captured by value, but a captured pointer still refers to the caller's
  // array. Arrays passed here (kLo, kAxis, nan_lo, desc) therefore have to outlive the Attempt,
  // which is why they are namespace constants or locals of the test that runs it.
  return [=](qmx_rng_pcg64* rng, bool null_out) -> qmx_status_t {
    // There is no handle to look at or destroy on this path, so the status is the whole result.
    if (null_out) return create(nullptr, rng, params...);
    // The address of a static gives a valid non-null pointer that is not a handle and is not
    // dereferenced here. If create failed without writing *out, h would still hold this address
    // and the null check below would fail.
    static int stale_target = 0;
    H* h = reinterpret_cast<H*>(&stale_target);
    const qmx_status_t s = create(&h, rng, params...);
    // The handle is destroyed on success alone. After a failure h must be null, and passing the
    // stale address to destroy would hand it memory that is not a handle.
    if (s == QMX_STATUS_OK) {
      EXPECT_NE(h, nullptr);
      destroy(h);
    } else {
      EXPECT_EQ(h, nullptr);
    }
    destroy(nullptr);
    return s;
  };
}

// Bounds for poly drift of degree 1, one entry per coefficient: entry 0 gives the constant term
// the range [0, 1], entry 1 gives the linear term [-1, 1]. A degree d needs d + 1 entries in both
// arrays.
const double kLo[] = {0.0, -1.0};
const double kHi[] = {1.0, 1.0};

// Four increasing points 50 apart, passed together with the length 4. The matrices of the
// DrawRanges tests are 3 x 4, so their column count matches this axis; changing its length means
// changing those matrices too.
const double kAxis[] = {1300.0, 1350.0, 1400.0, 1450.0};

// One augmenter with arguments that its create accepts, and the places in its sequence of
// allocations where the kernel state and the handle are made. The name has to equal the name of
// the augmenter's row in the table, because row_named looks it up.
struct Family {
  const char* name;
  Attempt create_valid;
  // The number is also the zero-based index given to FailAllocation. By default the state is
  // allocation 0 and the handle 1. With an axis the order is state 0, axis copy 1, handle 2.
  // Instrument broaden has a median at 0, its state at 1, the axis copy at 2 and the handle at 3.
  long handle_allocation = 1;  // allocations before the handle's
  long state_allocation = 0;   // allocations before the kernel state's
};

// Entries that leave out the last two numbers get the defaults 1 and 0. When a create gains or
// loses an allocation its numbers here must follow, or the failure is injected at the wrong step.
// A new augmenter needs an entry too: the table test at the end counts the distinct names.
std::vector<Family> families() {
  return {
      {"gaussian_noise", attempt(qmx_augmentation_gaussian_noise_create, qmx_augmentation_gaussian_noise_destroy, 0.1)},
      {"hetero_noise", attempt(qmx_augmentation_hetero_noise_create, qmx_augmentation_hetero_noise_destroy, 0.1, 0.1)},
      {"multiplicative_noise",
       attempt(qmx_augmentation_multiplicative_noise_create, qmx_augmentation_multiplicative_noise_destroy, 0.1)},
      {"spike_noise",
       attempt(qmx_augmentation_spike_noise_create, qmx_augmentation_spike_noise_destroy, 1, 2, 0.0, 1.0)},
      {"mixup", attempt(qmx_augmentation_mixup_create, qmx_augmentation_mixup_destroy, 0.4)},
      {"local_mixup", attempt(qmx_augmentation_local_mixup_create, qmx_augmentation_local_mixup_destroy, 0.4, 1)},
      {"random_x_op", attempt(qmx_augmentation_random_x_op_create, qmx_augmentation_random_x_op_destroy, 1, 0.0, 1.0)},
      {"rotate_translate",
       attempt(qmx_augmentation_rotate_translate_create, qmx_augmentation_rotate_translate_destroy, 1.0, 2.0)},
      {"linear_drift",
       attempt(qmx_augmentation_linear_drift_create, qmx_augmentation_linear_drift_destroy, 0.0, 1.0, 0.0, 1.0)},
      {"path_length", attempt(qmx_augmentation_path_length_create, qmx_augmentation_path_length_destroy, 0.1, 0.5)},
      {"poly_drift", attempt(qmx_augmentation_poly_drift_create, qmx_augmentation_poly_drift_destroy, 1, kLo, kHi), 3},
      {"detector_rolloff",
       attempt(qmx_augmentation_detector_rolloff_create, qmx_augmentation_detector_rolloff_destroy, 0, 1.0, 0.1, 1)},
      {"stray_light",
       attempt(qmx_augmentation_stray_light_create, qmx_augmentation_stray_light_destroy, 0.01, 2.0, 0.1, 1)},
      {"edge_curvature",
       attempt(qmx_augmentation_edge_curvature_create, qmx_augmentation_edge_curvature_destroy, 0.1, 0, 0.0, 0.5)},
      {"truncated_peak", attempt(qmx_augmentation_truncated_peak_create, qmx_augmentation_truncated_peak_destroy, 0.5,
                                 0.1, 0.2, 10.0, 20.0, 1, 1)},
      // The axis augmenters copy the axis between the state and the handle.
      {"moisture",
       attempt(qmx_augmentation_moisture_create, qmx_augmentation_moisture_destroy, 0.1, 0, 0.0, 0.0, 0.5, 0.7, 30.0,
               0.2, 1, 1, kAxis, 4),
       2},
      {"temperature",
       attempt(qmx_augmentation_temperature_create, qmx_augmentation_temperature_destroy, 10.0, 0, 0.0, 0.0, 1, 1, 1, 1,
               kAxis, 4),
       2},
      {"scatter_sim_msc",
       attempt(qmx_augmentation_scatter_sim_msc_create, qmx_augmentation_scatter_sim_msc_destroy, 0.0, 0.1, 0.9, 1.1)},
      {"batch_effect",
       attempt(qmx_augmentation_batch_effect_create, qmx_augmentation_batch_effect_destroy, 0.1, 0.1, 0.1, 0, kAxis, 4),
       2},
      {"emsc_distort",
       attempt(qmx_augmentation_emsc_distort_create, qmx_augmentation_emsc_distort_destroy, 0.9, 1.1, 0.0, 0.1, 2, 0.1,
               0.5, kAxis, 4),
       2},
      // Its widths are tested on the axis step, a median taken first.
      {"instrument_broaden",
       attempt(qmx_augmentation_instrument_broaden_create, qmx_augmentation_instrument_broaden_destroy, 10.0, 0, 0.0,
               0.0, 0, kAxis, 4),
       3, 1},
      {"particle_size",
       attempt(qmx_augmentation_particle_size_create, qmx_augmentation_particle_size_destroy, 60.0, 10.0, 0, 0.0, 0.0,
               50.0, 1.0, 1.0, 1, 0.2, kAxis, 4),
       2},
      {"dead_band",
       attempt(qmx_augmentation_dead_band_create, qmx_augmentation_dead_band_destroy, 2, 1, 3, 0.1, 0.5, 0)},
      {"band_mask", attempt(qmx_augmentation_band_mask_create, qmx_augmentation_band_mask_destroy, 1, 2, 1, 3, 0)},
      {"band_perturb", attempt(qmx_augmentation_band_perturb_create, qmx_augmentation_band_perturb_destroy, 2, 1, 3,
                               0.9, 1.1, 0.0, 0.1)},
      {"channel_dropout",
       attempt(qmx_augmentation_channel_dropout_create, qmx_augmentation_channel_dropout_destroy, 0.1, 1)},
      {"gauss_jitter",
       attempt(qmx_augmentation_gauss_jitter_create, qmx_augmentation_gauss_jitter_destroy, 1.0, 2.0, 5)},
      // Its kernel taps come before its state.
      {"unsharp_mask",
       attempt(qmx_augmentation_unsharp_mask_create, qmx_augmentation_unsharp_mask_destroy, 0.5, 1.0, 1.0, 5), 2},
      {"local_clip", attempt(qmx_augmentation_local_clip_create, qmx_augmentation_local_clip_destroy, 2, 1, 3)},
      // The warps' states copy the axis before themselves.
      {"magnitude_warp",
       attempt(qmx_augmentation_magnitude_warp_create, qmx_augmentation_magnitude_warp_destroy, 3, 0.9, 1.1, kAxis, 4),
       2},
      {"local_warp",
       attempt(qmx_augmentation_local_warp_create, qmx_augmentation_local_warp_destroy, 3, 10.0, kAxis, 4), 2},
      {"wavelength_shift",
       attempt(qmx_augmentation_wavelength_shift_create, qmx_augmentation_wavelength_shift_destroy, -1.0, 1.0, kAxis,
               4),
       2},
      {"wavelength_stretch", attempt(qmx_augmentation_wavelength_stretch_create,
                                     qmx_augmentation_wavelength_stretch_destroy, 0.9, 1.1, nullptr, 0)},
      {"spline_smoothing",
       attempt(qmx_augmentation_spline_smoothing_create, qmx_augmentation_spline_smoothing_destroy)},
      {"spline_x_perturbations", attempt(qmx_augmentation_spline_x_perturbations_create,
                                         qmx_augmentation_spline_x_perturbations_destroy, 3, 0.3, -0.1, 0.1)},
      {"spline_y_perturbations", attempt(qmx_augmentation_spline_y_perturbations_create,
                                         qmx_augmentation_spline_y_perturbations_destroy, 5, 0.1)},
      {"spline_x_simplification", attempt(qmx_augmentation_spline_x_simplification_create,
                                          qmx_augmentation_spline_x_simplification_destroy, 5, 0)},
      {"spline_curve_simplification", attempt(qmx_augmentation_spline_curve_simplification_create,
                                              qmx_augmentation_spline_curve_simplification_destroy, 5, 1)},
  };
}

// Linear search that returns null for an unknown name, which the caller has to test. The
// std::string on the left makes == compare characters instead of pointers.
const qmx::aug::AugmenterRow* row_named(const std::string& name) {
  for (const auto& row : qmx::aug::augmenters()) {
    if (name == row.name) return &row;
  }
  return nullptr;
}

class Generator : public ::testing::Test {
 protected:
  // The ASSERT makes gtest skip the test body when the generator cannot be made, so the bodies use
  // rng_ without testing it. The seed is fixed, so the draws of a test repeat from run to run.
  void SetUp() override { ASSERT_EQ(qmx_rng_pcg64_create(1, &rng_), QMX_STATUS_OK); }
  void TearDown() override { qmx_rng_pcg64_destroy(rng_); }
  // Null until SetUp succeeds, because gtest calls TearDown even after a failed SetUp and would
  // otherwise pass it an uninitialised pointer.
  qmx_rng_pcg64* rng_ = nullptr;
};

using AugmenterCreate = Generator;

// The same steps run on each family with the same valid arguments, and the last one must succeed.
// That shows that the earlier refusals came from the null pointer or the injected failure and not
// from the arguments.
TEST_F(AugmenterCreate, NullOutNullGeneratorAndAllocationFailures) {
  for (const Family& f : families()) {
    SCOPED_TRACE(f.name);
    const auto* row = row_named(f.name);
    // A misspelt family name stops the test here; further down the row is dereferenced for its
    // null_state code.
    ASSERT_NE(row, nullptr);
    // The generator is valid here and the out-pointer is valid in the next call, so each null is
    // tested by itself.
    EXPECT_EQ(f.create_valid(rng_, true), QMX_STATUS_NULL_POINTER);
    EXPECT_EQ(f.create_valid(nullptr, false), QMX_STATUS_NULL_POINTER);
    // The kernel state is the first allocation but for one: its failure reads as the row's
    // null-state code (9, or 1 where the constructor is also the parameter test).
    if (f.state_allocation > 0) {
      // The argument is the number of allocations let through first, so 0 fails the very first
      // one. Instrument broaden is the one family that enters this branch: its median is allocated
      // ahead of the state, and that failure reads as out of memory instead of the row's
      // null-state code. The braces confine the injection to this one create.
      qmx::testing::FailAllocation fail(0);
      EXPECT_EQ(f.create_valid(rng_, false), QMX_STATUS_OUT_OF_MEMORY);
    }
    {
      // Index 0 for nearly all families and 1 for instrument broaden, whose median must succeed
      // before the state is reached.
      qmx::testing::FailAllocation fail(f.state_allocation);
      EXPECT_EQ(f.create_valid(rng_, false), row->null_state);
    }
    // The handle comes last (poly drift first copies its two bound arrays).
    {
      // Unlike a null state, a failed handle reads as out of memory whatever the row's null_state
      // is. By then the state already exists, and the Attempt checks that *out is null again.
      qmx::testing::FailAllocation fail(f.handle_allocation);
      EXPECT_EQ(f.create_valid(rng_, false), QMX_STATUS_OUT_OF_MEMORY);
    }
    // Run after the guards have gone out of scope, with the generator that the failed creates were
    // given, which must still be usable.
    EXPECT_EQ(f.create_valid(rng_, false), QMX_STATUS_OK);
  }
}

// Each create's own tests, in order; every comparison fails on NaN, and a state the kernel
// refuses answers the table's null-state code.
TEST_F(AugmenterCreate, ParameterTests) {
  // The NaN sits in entry 0 while entry 1 gives the valid range [0, 1], so the NaN alone decides
  // the result.
  const double nan_lo[] = {kNaN, 0.0};
  // Against kLo the first range [0, 1] is valid and the second, [-1, -2], is reversed, so the test
  // has to look past the first coefficient to refuse it.
  const double swapped_hi[] = {1.0, -2.0};
  const double inf = INFINITY;
  // The text in what is printed when the status differs, since the cases share one EXPECT line.
  struct Case {
    const char* what;
    Attempt create;
    qmx_status_t expected;
  };
  // Some cases fix the order of the tests: poly drift with degree -1 and two null arrays must
  // answer 1, so the degree is tested before the pointers, while degree 0 with one null array
  // answers the null-pointer code. Others record that a value is accepted: a NaN path-length
  // floor, a NaN y_factor and an infinite mixup alpha all create a handle.
  const Case cases[] = {
      {"gaussian sigma NaN",
       attempt(qmx_augmentation_gaussian_noise_create, qmx_augmentation_gaussian_noise_destroy, kNaN),
       QMX_STATUS_INVALID_ARGUMENT},
      {"gaussian sigma < 0",
       attempt(qmx_augmentation_gaussian_noise_create, qmx_augmentation_gaussian_noise_destroy, -1e-9),
       QMX_STATUS_INVALID_ARGUMENT},
      {"gaussian sigma 0",
       attempt(qmx_augmentation_gaussian_noise_create, qmx_augmentation_gaussian_noise_destroy, 0.0), QMX_STATUS_OK},
      {"hetero base < 0",
       attempt(qmx_augmentation_hetero_noise_create, qmx_augmentation_hetero_noise_destroy, -1.0, 0.0),
       QMX_STATUS_INVALID_ARGUMENT},
      {"hetero dep NaN",
       attempt(qmx_augmentation_hetero_noise_create, qmx_augmentation_hetero_noise_destroy, 0.0, kNaN),
       QMX_STATUS_INVALID_ARGUMENT},
      {"multiplicative NaN",
       attempt(qmx_augmentation_multiplicative_noise_create, qmx_augmentation_multiplicative_noise_destroy, kNaN),
       QMX_STATUS_INVALID_ARGUMENT},
      {"spike min < 0",
       attempt(qmx_augmentation_spike_noise_create, qmx_augmentation_spike_noise_destroy, -1, 2, 0.0, 1.0),
       QMX_STATUS_INVALID_ARGUMENT},
      {"spike min > max",
       attempt(qmx_augmentation_spike_noise_create, qmx_augmentation_spike_noise_destroy, 3, 2, 0.0, 1.0),
       QMX_STATUS_INVALID_ARGUMENT},
      {"spike amplitude NaN",
       attempt(qmx_augmentation_spike_noise_create, qmx_augmentation_spike_noise_destroy, 0, 2, kNaN, 1.0),
       QMX_STATUS_INVALID_ARGUMENT},
      {"linear offset NaN",
       attempt(qmx_augmentation_linear_drift_create, qmx_augmentation_linear_drift_destroy, 0.0, kNaN, 0.0, 1.0),
       QMX_STATUS_INVALID_ARGUMENT},
      {"linear slopes reversed",
       attempt(qmx_augmentation_linear_drift_create, qmx_augmentation_linear_drift_destroy, 0.0, 1.0, 2.0, 1.0),
       QMX_STATUS_INVALID_ARGUMENT},
      {"path std NaN", attempt(qmx_augmentation_path_length_create, qmx_augmentation_path_length_destroy, kNaN, 0.5),
       QMX_STATUS_INVALID_ARGUMENT},
      {"path floor NaN is not tested",
       attempt(qmx_augmentation_path_length_create, qmx_augmentation_path_length_destroy, 0.1, kNaN), QMX_STATUS_OK},
      {"poly degree -1 before null arrays",
       attempt(qmx_augmentation_poly_drift_create, qmx_augmentation_poly_drift_destroy, -1, nullptr, nullptr),
       QMX_STATUS_INVALID_ARGUMENT},
      {"poly degree 0, null array",
       attempt(qmx_augmentation_poly_drift_create, qmx_augmentation_poly_drift_destroy, 0, kLo, nullptr),
       QMX_STATUS_NULL_POINTER},
      {"poly NaN bound",
       attempt(qmx_augmentation_poly_drift_create, qmx_augmentation_poly_drift_destroy, 1, nan_lo, kHi),
       QMX_STATUS_INVALID_ARGUMENT},
      {"poly reversed bound",
       attempt(qmx_augmentation_poly_drift_create, qmx_augmentation_poly_drift_destroy, 1, kLo, swapped_hi),
       QMX_STATUS_INVALID_ARGUMENT},
      {"x-op kind 3", attempt(qmx_augmentation_random_x_op_create, qmx_augmentation_random_x_op_destroy, 3, 0.0, 1.0),
       QMX_STATUS_INVALID_ARGUMENT},
      {"x-op kind -1", attempt(qmx_augmentation_random_x_op_create, qmx_augmentation_random_x_op_destroy, -1, 0.0, 1.0),
       QMX_STATUS_INVALID_ARGUMENT},
      {"x-op reversed range",
       attempt(qmx_augmentation_random_x_op_create, qmx_augmentation_random_x_op_destroy, 0, 2.0, 1.0),
       QMX_STATUS_INVALID_ARGUMENT},
      {"x-op NaN bound: no finite draw range",
       attempt(qmx_augmentation_random_x_op_create, qmx_augmentation_random_x_op_destroy, 0, kNaN, 1.0),
       QMX_STATUS_INVALID_ARGUMENT},
      {"rotate y_factor 0",
       attempt(qmx_augmentation_rotate_translate_create, qmx_augmentation_rotate_translate_destroy, 1.0, 0.0),
       QMX_STATUS_INVALID_ARGUMENT},
      {"rotate y_factor NaN passes",
       attempt(qmx_augmentation_rotate_translate_create, qmx_augmentation_rotate_translate_destroy, 1.0, kNaN),
       QMX_STATUS_OK},
      {"mixup alpha 0", attempt(qmx_augmentation_mixup_create, qmx_augmentation_mixup_destroy, 0.0),
       QMX_STATUS_INVALID_ARGUMENT},
      {"mixup alpha NaN", attempt(qmx_augmentation_mixup_create, qmx_augmentation_mixup_destroy, kNaN),
       QMX_STATUS_INVALID_ARGUMENT},
      {"mixup alpha +inf", attempt(qmx_augmentation_mixup_create, qmx_augmentation_mixup_destroy, inf), QMX_STATUS_OK},
      {"local mixup k 0", attempt(qmx_augmentation_local_mixup_create, qmx_augmentation_local_mixup_destroy, 0.4, 0),
       QMX_STATUS_INVALID_ARGUMENT},
      {"local mixup alpha < 0",
       attempt(qmx_augmentation_local_mixup_create, qmx_augmentation_local_mixup_destroy, -0.4, 3),
       QMX_STATUS_INVALID_ARGUMENT},
  };
  // Through the Attempt each refusal is also checked to leave *out null, and each accepted handle
  // is destroyed, so one status comparison per case is enough here.
  for (const Case& c : cases) EXPECT_EQ(c.create(rng_, false), c.expected) << c.what;
}

// The creates whose only tests are their kernel constructors' (every refusal reads 1), and
// the two mode tests of their own.
TEST_F(AugmenterCreate, RefusedKernelStates) {
  // A decreasing axis. Moisture refuses it, while batch effect accepts the same two points.
  const double desc[] = {1500.0, 1400.0};
  const double inf = INFINITY;
  struct Case {
    const char* what;
    Attempt create;
    qmx_status_t expected;
  };
// Pastes the name into both the create and the destroy function, so a case cannot pair functions
// of two augmenters. The expected status comes before the arguments because their number differs
// between creates and they have to be the variadic tail.
#define QMX_CASE(what, name, expected, ...) \
  Case { what, attempt(qmx_augmentation_##name##_create, qmx_augmentation_##name##_destroy, __VA_ARGS__), expected }
  // Short names that keep the rows of the table readable; k1 is the invalid-argument code.
  const qmx_status_t k1 = QMX_STATUS_INVALID_ARGUMENT;
  const qmx_status_t ok = QMX_STATUS_OK;
  // Several rows sit on either side of a limit: a stray-light edge width of 0.5 is accepted and
  // 0.6 refused, and the water-activity range from 0.5 to 0.4 is refused with its flag at 1 but
  // ignored at 0. Equal widths 3 and 3 are refused by band_mask and local_clip. A null required
  // axis answers the null-pointer code instead of 1.
  const Case cases[] = {
      QMX_CASE("roll-off model 5", detector_rolloff, k1, 5, 1.0, 0.1, 1),
      QMX_CASE("roll-off model -1", detector_rolloff, k1, -1, 1.0, 0.1, 1),
      QMX_CASE("roll-off NaN strength is not tested", detector_rolloff, ok, 4, kNaN, kNaN, 0),
      QMX_CASE("stray fraction < 0", stray_light, k1, -0.01, 2.0, 0.1, 1),
      QMX_CASE("stray edge width 0.6", stray_light, k1, 0.01, 2.0, 0.6, 1),
      QMX_CASE("stray edge width NaN", stray_light, k1, 0.01, 2.0, kNaN, 1),
      QMX_CASE("stray edge width 0.5", stray_light, ok, 0.01, 2.0, 0.5, 0),
      QMX_CASE("curvature type 4", edge_curvature, k1, 0.1, 4, 0.0, 0.5),
      QMX_CASE("curvature focus 1.5", edge_curvature, k1, 0.1, 1, 0.0, 1.5),
      QMX_CASE("curvature focus NaN", edge_curvature, k1, 0.1, 1, 0.0, kNaN),
      QMX_CASE("curvature asymmetry -1.5", edge_curvature, k1, 0.1, 3, -1.5, 0.5),
      QMX_CASE("curvature strength NaN is not tested", edge_curvature, ok, kNaN, 3, 1.0, 1.0),
      QMX_CASE("peak probability 1.5", truncated_peak, k1, 1.5, 0.1, 0.2, 10.0, 20.0, 1, 1),
      QMX_CASE("peak amplitudes reversed", truncated_peak, k1, 0.5, 0.3, 0.2, 10.0, 20.0, 1, 1),
      QMX_CASE("peak width_min 0", truncated_peak, k1, 0.5, 0.1, 0.2, 0.0, 20.0, 1, 1),
      QMX_CASE("peak width NaN", truncated_peak, k1, 0.5, 0.1, 0.2, 10.0, kNaN, 1, 1),
      QMX_CASE("moisture aw range reversed", moisture, k1, 0.1, 1, 0.5, 0.4, 0.5, 0.7, 30.0, 0.2, 1, 1, kAxis, 4),
      QMX_CASE("moisture aw range ignored", moisture, ok, 0.1, 0, 0.5, 0.4, 0.5, 0.7, 30.0, 0.2, 1, 1, kAxis, 4),
      QMX_CASE("moisture axis decreasing", moisture, k1, 0.1, 0, 0.0, 0.0, 0.5, 0.7, 30.0, 0.2, 1, 1, desc, 2),
      QMX_CASE("temperature range reversed", temperature, k1, 10.0, 1, 5.0, 4.0, 1, 1, 1, 1, kAxis, 4),
      QMX_CASE("scatter a reversed", scatter_sim_msc, k1, 0.2, 0.1, 0.9, 1.1),
      QMX_CASE("scatter b reversed", scatter_sim_msc, k1, 0.0, 0.1, 1.2, 1.1),
      QMX_CASE("batch std < 0", batch_effect, k1, 0.1, -0.1, 0.1, 0, nullptr, 0),
      QMX_CASE("batch scope 2", batch_effect, k1, 0.1, 0.1, 0.1, 2, nullptr, 0),
      QMX_CASE("batch decreasing axis is not tested", batch_effect, ok, 0.1, 0.1, 0.1, 1, desc, 2),
      QMX_CASE("EMSC order -1", emsc_distort, k1, 0.9, 1.1, 0.0, 0.1, -1, 0.1, 0.5, kAxis, 4),
      QMX_CASE("EMSC correlation 1.5", emsc_distort, k1, 0.9, 1.1, 0.0, 0.1, 2, 0.1, 1.5, kAxis, 4),
      QMX_CASE("EMSC gain NaN", emsc_distort, k1, kNaN, 1.1, 0.0, 0.1, 2, 0.1, 0.5, kAxis, 4),
      QMX_CASE("EMSC null axis", emsc_distort, QMX_STATUS_NULL_POINTER, 0.9, 1.1, 0.0, 0.1, 2, 0.1, 0.5, nullptr, 4),
      QMX_CASE("broaden fwhm 0", instrument_broaden, k1, 0.0, 0, 0.0, 0.0, 0, nullptr, 0),
      QMX_CASE("broaden fwhm NaN", instrument_broaden, k1, kNaN, 0, 0.0, 0.0, 0, nullptr, 0),
      QMX_CASE("broaden range from 0", instrument_broaden, k1, 5.0, 1, 0.0, 2.0, 0, nullptr, 0),
      QMX_CASE("broaden range reversed", instrument_broaden, k1, 5.0, 1, 3.0, 2.0, 0, nullptr, 0),
      QMX_CASE("broaden scope 2", instrument_broaden, k1, 5.0, 0, 0.0, 0.0, 2, nullptr, 0),
      QMX_CASE("particle reference 0", particle_size, k1, 60.0, 10.0, 0, 0.0, 0.0, 0.0, 1.0, 1.0, 1, 0.2, kAxis, 4),
      QMX_CASE("particle range reversed", particle_size, k1, 60.0, 10.0, 1, 50.0, 40.0, 50.0, 1.0, 1.0, 1, 0.2, kAxis,
               4),
      QMX_CASE("dead band width_low 0", dead_band, k1, 2, 0, 3, 0.1, 0.5, 0),
      QMX_CASE("dead band width_high < width_low", dead_band, k1, 2, 3, 2, 0.1, 0.5, 0),
      QMX_CASE("dead band probability NaN", dead_band, k1, 2, 1, 3, 0.1, kNaN, 0),
      QMX_CASE("dead band scope 2", dead_band, k1, 2, 1, 3, 0.1, 0.5, 2),
      QMX_CASE("band mask mode 2", band_mask, k1, 1, 2, 1, 3, 2),
      QMX_CASE("band mask mode -1", band_mask, k1, 1, 2, 1, 3, -1),
      QMX_CASE("band mask widths bw_lo == bw_hi", band_mask, k1, 1, 2, 3, 3, 0),
      QMX_CASE("band mask counts reversed", band_mask, k1, 2, 1, 1, 3, 0),
      QMX_CASE("band perturb n_bands -1", band_perturb, k1, -1, 1, 3, 0.9, 1.1, 0.0, 0.1),
      QMX_CASE("band perturb gains reversed", band_perturb, k1, 2, 1, 3, 1.2, 1.1, 0.0, 0.1),
      QMX_CASE("dropout probability NaN", channel_dropout, k1, kNaN, 0),
      QMX_CASE("dropout mode 2", channel_dropout, k1, 0.1, 2),
      QMX_CASE("jitter sigma 0", gauss_jitter, k1, 0.0, 1.0, 5),
      QMX_CASE("jitter width 0", gauss_jitter, k1, 0.5, 1.0, 0),
      QMX_CASE("jitter width int32 max", gauss_jitter, ok, 0.5, 1.0, 2147483647),
      QMX_CASE("unsharp sigma 0", unsharp_mask, k1, 0.5, 1.0, 0.0, 5),
      QMX_CASE("unsharp amounts reversed", unsharp_mask, k1, 1.5, 1.0, 1.0, 5),
      QMX_CASE("local clip widths reversed", local_clip, k1, 2, 3, 3),
      QMX_CASE("magnitude one control point", magnitude_warp, k1, 1, 0.9, 1.1, nullptr, 0),
      QMX_CASE("magnitude gain NaN", magnitude_warp, k1, 3, 0.9, kNaN, nullptr, 0),
      QMX_CASE("magnitude axis of length 0", magnitude_warp, k1, 3, 0.9, 1.1, kAxis, 0),
      QMX_CASE("local max shift < 0", local_warp, k1, 3, -1.0, nullptr, 0),
      QMX_CASE("shift reversed", wavelength_shift, k1, 1.0, -1.0, nullptr, 0),
      QMX_CASE("stretch from 0", wavelength_stretch, k1, 0.0, 1.1, nullptr, 0),
      QMX_CASE("stretch to +inf: no finite draw range", wavelength_stretch, k1, 0.5, inf, nullptr, 0),
      QMX_CASE("spline degree 2", spline_x_perturbations, k1, 2, 0.3, -0.1, 0.1),
      QMX_CASE("spline density 1.5", spline_x_perturbations, k1, 3, 1.5, -0.1, 0.1),
      QMX_CASE("spline points are not tested", spline_y_perturbations, ok, -5, kNaN),
  };
#undef QMX_CASE
  // The expected codes hold for one call at a time: a refused create leaves no handle behind, so
  // the order of the rows does not matter.
  for (const Case& c : cases) EXPECT_EQ(c.create(rng_, false), c.expected) << c.what;
}

// ---- apply: the two view tests ----

struct ViewCase {
  const char* what;
  // The shape of both views before one of them is spoiled. Shapes with a single row or column are
  // there because the two view tests differ on them.
  int64_t rows, cols;
  // Changes one field of a well-formed view in place, so a refusal can be traced to that field.
  std::function<void(qmx_matrix_view_t&)> spoil;
  // The expected status under each of the two view tests. Gaussian noise stands for the augmenters
  // with the shared test and mixup for those with the compact one.
  qmx_status_t shared, compact;
};

// The shared test wants the exact strides even where they are not used, while the compact test
// ignores a stride that is not stepped along: one row of 3 with row stride 7 is refused by the
// first and accepted by the second. With 2 x 3 both refuse column stride 2 and row stride 4, so
// padding between rows is not accepted either. For data type 0 the two answer with different
// codes.
const ViewCase kViewCases[] = {
    {"data type 0", 2, 3, [](auto& v) { v.dtype = QMX_DTYPE_UNKNOWN; }, QMX_STATUS_INVALID_ARGUMENT,
     QMX_STATUS_DTYPE_MISMATCH},
    {"F32", 2, 3, [](auto& v) { v.dtype = QMX_DTYPE_F32; }, QMX_STATUS_DTYPE_MISMATCH, QMX_STATUS_DTYPE_MISMATCH},
    {"negative rows", 2, 3, [](auto& v) { v.rows = -1; }, QMX_STATUS_INVALID_ARGUMENT, QMX_STATUS_INVALID_ARGUMENT},
    {"1 x 1, column stride 2", 1, 1, [](auto& v) { v.col_stride = 2; }, QMX_STATUS_STRIDE_INVALID, QMX_STATUS_OK},
    {"1 x 3, row stride 7", 1, 3, [](auto& v) { v.row_stride = 7; }, QMX_STATUS_STRIDE_INVALID, QMX_STATUS_OK},
    {"2 x 1, column stride 0", 2, 1, [](auto& v) { v.col_stride = 0; }, QMX_STATUS_STRIDE_INVALID, QMX_STATUS_OK},
    {"column stride 2", 2, 3, [](auto& v) { v.col_stride = 2; }, QMX_STATUS_STRIDE_INVALID, QMX_STATUS_STRIDE_INVALID},
    {"row stride 4", 2, 3, [](auto& v) { v.row_stride = 4; }, QMX_STATUS_STRIDE_INVALID, QMX_STATUS_STRIDE_INVALID},
    {"negative row stride", 2, 3, [](auto& v) { v.row_stride = -3; }, QMX_STATUS_STRIDE_INVALID,
     QMX_STATUS_STRIDE_INVALID},
    {"null data", 2, 3, [](auto& v) { v.data = nullptr; }, QMX_STATUS_NULL_POINTER, QMX_STATUS_NULL_POINTER},
    {"no spoil", 2, 3, [](auto&) {}, QMX_STATUS_OK, QMX_STATUS_OK},
};

using AugmenterApply = Generator;

TEST_F(AugmenterApply, SharedAndCompactViewTestsOnXAndOut) {
  qmx_augmentation_gaussian_noise_s* shared = nullptr;  // shared test
  qmx_augmentation_mixup_s* compact = nullptr;          // compact test
  // One handle of each kind serves all cases, so a refused apply must leave the handle fit for the
  // next call.
  ASSERT_EQ(qmx_augmentation_gaussian_noise_create(&shared, rng_, 0.1), QMX_STATUS_OK);
  ASSERT_EQ(qmx_augmentation_mixup_create(&compact, rng_, 0.4), QMX_STATUS_OK);
  for (const ViewCase& c : kViewCases) {
    // The spoiled view is X in one pass and out in the other while its partner stays well formed.
    // Both arguments must be tested, and with the same code.
    for (const bool spoil_x : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (spoil_x ? " on X" : " on out"));
      // Sixteen doubles leave room for the positive strides in the table, should an apply accept
      // one: 2 x 3 with column stride 2 ends at index 3 + 2 * 2 = 7.
      std::vector<double> x(16, 1.0), out(16, 0.0);
      qmx_matrix_view_t xv = aug_test::view(x, c.rows, c.cols);
      qmx_matrix_view_t ov = aug_test::view(out, c.rows, c.cols);
      c.spoil(spoil_x ? xv : ov);
      EXPECT_EQ(qmx_augmentation_gaussian_noise_apply(shared, xv, ov), c.shared);
      EXPECT_EQ(qmx_augmentation_mixup_apply(compact, xv, ov), c.compact);
    }
  }
  // Twelve doubles hold the largest shape used below, 3 x 3 with its 9 cells.
  std::vector<double> x(12, 1.0), out(12, 0.0);
  EXPECT_EQ(qmx_augmentation_gaussian_noise_apply(nullptr, aug_test::view(x, 2, 3), aug_test::view(out, 2, 3)),
            QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_augmentation_mixup_apply(nullptr, aug_test::view(x, 2, 3), aug_test::view(out, 2, 3)),
            QMX_STATUS_NULL_POINTER);
  // Against the 2 x 3 matrix X the first shape differs in the rows alone and the second in the
  // columns alone, so a comparison of just one dimension would let one of them through. Each view
  // is well formed by itself, which leaves the shape as the reason for the refusal.
  for (const auto& shape : {std::pair{3, 3}, std::pair{2, 4}}) {
    const auto ov = aug_test::view(out, shape.first, shape.second);
    EXPECT_EQ(qmx_augmentation_gaussian_noise_apply(shared, aug_test::view(x, 2, 3), ov), QMX_STATUS_SHAPE_MISMATCH);
    EXPECT_EQ(qmx_augmentation_mixup_apply(compact, aug_test::view(x, 2, 3), ov), QMX_STATUS_SHAPE_MISMATCH);
  }
  qmx_augmentation_gaussian_noise_destroy(shared);
  qmx_augmentation_mixup_destroy(compact);
}

// Zero rows and zero columns are separate cases; both must succeed without moving the generator.
TEST_F(AugmenterApply, EmptyMatricesDrawNothing) {
  qmx_augmentation_gaussian_noise_s* h = nullptr;
  ASSERT_EQ(qmx_augmentation_gaussian_noise_create(&h, rng_, 0.1), QMX_STATUS_OK);
  // A copy of the engine's state by value. The handle draws from the generator behind rng_, so
  // comparing the two afterwards shows whether a draw was made.
  const qmx_pcg64_engine before = *rng_;
  // The 5.0 marks cells of out that have not been written; it differs from the 1.0 in X, so a
  // plain copy of X would be noticed as well.
  std::vector<double> x(3, 1.0), out(3, 5.0);
  EXPECT_EQ(qmx_augmentation_gaussian_noise_apply(h, aug_test::view(x, 0, 3), aug_test::view(out, 0, 3)),
            QMX_STATUS_OK);
  EXPECT_EQ(qmx_augmentation_gaussian_noise_apply(h, aug_test::view(x, 3, 0), aug_test::view(out, 3, 0)),
            QMX_STATUS_OK);
  EXPECT_EQ(out, std::vector<double>(3, 5.0));
  EXPECT_TRUE(same_position(*rng_, before));
  // The views pass with null data when empty, but the kernel needs its arrays.
  qmx_matrix_view_t none{nullptr, 0, 3, 3, 1, QMX_DTYPE_F64, 0};
  // Zero rows with null data get past the view tests, so this status comes from the kernel, unlike
  // the successful empty calls above, whose views have real arrays behind them.
  EXPECT_EQ(qmx_augmentation_gaussian_noise_apply(h, none, none), QMX_STATUS_NULL_POINTER);
  qmx_augmentation_gaussian_noise_destroy(h);
}

// ---- the frame's axis layout and wavelengths view, through a stand-in kernel ----

struct FakeState {
  int id;
};
// The handle of the frame with the smallest possible state. The axis and axis_len read in the
// tests below come from the base class.
struct FakeHandle : qmx::aug::Handle<FakeState> {};

// The nothrow form returns null instead of throwing when an allocation is made to fail, which is
// the form of failure the frame can turn into a status. This allocation is number 0 in the
// injected failures, ahead of the axis copy.
FakeState* new_fake() { return new (std::nothrow) FakeState{7}; }
void free_fake(FakeState* s) { delete s; }

qmx_status_t create_fake(qmx::aug::Kind kind, FakeHandle** out, qmx_rng_pcg64* rng, const double* axis, int64_t n,
                         qmx_status_t params = QMX_STATUS_OK) {
  return qmx::aug::create_handle(
      kind, out, rng, {axis, n}, [=] { return params; }, new_fake, free_fake);
}

// The kernel records what it was handed.
struct Seen {
  // The pointer itself is kept, so a test can tell whether the kernel got the caller's array or a
  // copy.
  const double* wavelengths = nullptr;
  // The values are copied out of the handle, because its array does not outlast the handle.
  std::vector<double> axis;
};

// The lambda runs only after the frame's own tests have passed, so after a refusal the Seen object
// keeps its initial null and empty values.
qmx_status_t apply_fake(qmx::aug::Kind kind, FakeHandle* h, std::vector<double>& x, int64_t rows, int64_t cols,
                        const qmx_matrix_view_t* wavelengths, Seen* seen) {
  std::vector<double> out(x.size());
  return qmx::aug::apply_handle(kind, h, aug_test::view(x, rows, cols), wavelengths, aug_test::view(out, rows, cols),
                                [&](FakeHandle& handle, const qmx::aug::KernelCall& c) {
                                  seen->wavelengths = c.wavelengths;
                                  // An augmenter without an axis, or with an optional one that was
                                  // not given, has a null pointer here even if its axis_len is not
                                  // 0.
                                  if (handle.axis != nullptr)
                                    seen->axis.assign(handle.axis, handle.axis + handle.axis_len);
                                  return QMX_STATUS_OK;
                                });
}

TEST_F(Generator, RequiredAxisIsTestedCopiedAndMatchedToTheColumns) {
  using qmx::aug::Kind;
  FakeHandle* h = nullptr;
  std::vector<double> axis = {900.0, 950.0, 1000.0};
  // The generator and the axis are both null; either one calls for this code.
  EXPECT_EQ(create_fake(Kind::kParticleSize, &h, nullptr, nullptr, 3), QMX_STATUS_NULL_POINTER);
  // The parameter test would answer 1 here, yet the null-pointer code comes back: a missing
  // required axis is noticed first.
  EXPECT_EQ(create_fake(Kind::kParticleSize, &h, rng_, nullptr, 3, QMX_STATUS_INVALID_ARGUMENT),
            QMX_STATUS_NULL_POINTER);
  // A real pointer with length 0 is a bad value and not a missing pointer, hence the other code.
  EXPECT_EQ(create_fake(Kind::kParticleSize, &h, rng_, axis.data(), 0), QMX_STATUS_INVALID_ARGUMENT);
  // With a good axis the status of the parameter test is passed on as it is.
  EXPECT_EQ(create_fake(Kind::kParticleSize, &h, rng_, axis.data(), 3, QMX_STATUS_INVALID_ARGUMENT),
            QMX_STATUS_INVALID_ARGUMENT);
  {
    // The state is allocation 0, the axis copy 1 and the handle 2. The frame has to report the
    // middle failure although the state was already made.
    qmx::testing::FailAllocation fail(1);  // the axis copy, after the state
    EXPECT_EQ(create_fake(Kind::kParticleSize, &h, rng_, axis.data(), 3), QMX_STATUS_OUT_OF_MEMORY);
  }
  EXPECT_EQ(h, nullptr);
  ASSERT_EQ(create_fake(Kind::kParticleSize, &h, rng_, axis.data(), 3), QMX_STATUS_OK);
  axis[0] = -1.0;  // later changes to the caller's array do not reach the handle
  // Twelve cells can be viewed as 3 x 4 or as 4 x 3, so the same buffer gives a column count that
  // differs from the axis length 3 and one that matches it.
  std::vector<double> x(12, 1.0);
  Seen seen;
  EXPECT_EQ(apply_fake(Kind::kParticleSize, h, x, 3, 4, nullptr, &seen), QMX_STATUS_SHAPE_MISMATCH);
  EXPECT_EQ(apply_fake(Kind::kParticleSize, h, x, 4, 3, nullptr, &seen), QMX_STATUS_OK);
  EXPECT_EQ(seen.axis, (std::vector<double>{900.0, 950.0, 1000.0}));
  // The state goes back through the free function that belongs to the new_fake that made it.
  qmx::aug::destroy_handle(h, free_fake);
}

TEST_F(Generator, OptionalAxisIsCopiedOnlyWhenPresent) {
  using qmx::aug::Kind;
  std::vector<double> axis = {1.0, 2.0};
  std::vector<double> x(12, 1.0);
  // The same non-null pointer is passed with length 2 and with length 0. For an optional axis,
  // length 0 means that there is none, where a required axis would be refused.
  for (const int64_t n : {int64_t{2}, int64_t{0}}) {
    FakeHandle* h = nullptr;
    ASSERT_EQ(create_fake(Kind::kBatchEffect, &h, rng_, axis.data(), n), QMX_STATUS_OK);
    EXPECT_EQ(h->axis != nullptr, n > 0);
    EXPECT_EQ(h->axis_len, n);
    Seen seen;
    // The matrix has 3 columns. The copied axis of 2 points does not match them and is refused;
    // without a copy there is nothing to compare and the kernel runs.
    EXPECT_EQ(apply_fake(Kind::kBatchEffect, h, x, 4, 3, nullptr, &seen),
              n > 0 ? QMX_STATUS_SHAPE_MISMATCH : QMX_STATUS_OK);
    qmx::aug::destroy_handle(h, free_fake);
  }
  FakeHandle* h = nullptr;
  // A null pointer with length 5 creates a handle that keeps the 5. The apply on 6 columns below
  // still succeeds, so the width is compared only where an axis was copied, and code that reads
  // axis_len must look at the pointer first.
  ASSERT_EQ(create_fake(Kind::kBatchEffect, &h, rng_, nullptr, 5), QMX_STATUS_OK);
  EXPECT_EQ(h->axis, nullptr);
  EXPECT_EQ(h->axis_len, 5);
  Seen seen;
  EXPECT_EQ(apply_fake(Kind::kBatchEffect, h, x, 2, 6, nullptr, &seen), QMX_STATUS_OK);
  qmx::aug::destroy_handle(h, free_fake);
}

TEST_F(Generator, WavelengthsViewIsOneRowOfXsWidth) {
  using qmx::aug::Kind;
  FakeHandle* h = nullptr;
  ASSERT_EQ(create_fake(Kind::kStrayLight, &h, rng_, nullptr, 0), QMX_STATUS_OK);
  // The eight wavelengths leave room for each changed view below: two rows of 3 need 6 cells, and
  // three columns with stride 2 end at index 4.
  std::vector<double> x(6, 1.0), wl(8, 500.0);
  struct Case {
    const char* what;
    std::function<void(qmx_matrix_view_t&)> spoil;
    qmx_status_t expected;
  };
  // X is 2 x 3, so the one valid view is 1 x 3. Each case changes a single field of it, and the
  // codes match those that X and out get for the same kind of error.
  const Case cases[] = {
      {"valid", [](auto&) {}, QMX_STATUS_OK},
      {"two rows", [](auto& v) { v.rows = 2; }, QMX_STATUS_SHAPE_MISMATCH},
      {"other width", [](auto& v) { v.cols = 4; }, QMX_STATUS_SHAPE_MISMATCH},
      {"F32", [](auto& v) { v.dtype = QMX_DTYPE_F32; }, QMX_STATUS_DTYPE_MISMATCH},
      {"column stride 2", [](auto& v) { v.col_stride = 2; }, QMX_STATUS_STRIDE_INVALID},
      {"negative rows", [](auto& v) { v.rows = -1; }, QMX_STATUS_INVALID_ARGUMENT},
      {"null data", [](auto& v) { v.data = nullptr; }, QMX_STATUS_NULL_POINTER},
  };
  for (const Case& c : cases) {
    // Built anew for each case, because spoil changes the view in place; the handle is kept
    // throughout.
    qmx_matrix_view_t w = aug_test::view(wl, 1, 3);
    c.spoil(w);
    Seen seen;
    EXPECT_EQ(apply_fake(Kind::kStrayLight, h, x, 2, 3, &w, &seen), c.expected) << c.what;
    if (c.expected == QMX_STATUS_OK) {
      // Equal pointers show that the kernel reads the caller's wavelengths directly, without the
      // copy that is made of an axis. After a refusal the kernel has not run, so there is no
      // pointer to compare.
      EXPECT_EQ(seen.wavelengths, wl.data());
    }
  }
  qmx::aug::destroy_handle(h, free_fake);
}

// A kernel that reports success with a NaN or an infinity in out answers 1 when everything
// it read was finite, and passes a non-finite input on with 0. In place, X is judged as it
// was before the kernel wrote over it.
TEST_F(Generator, NonFiniteOutputFromFiniteInputIsRefused) {
  using qmx::aug::Kind;
  const double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    Kind kind;  // stray light reads a wavelengths view, batch effect its axis copy
    // x_cell goes into X at index 1, axis_cell into the axis or wavelengths at index 0, and
    // written is what the kernel leaves in the last cell of out.
    double x_cell, axis_cell, written;
    bool in_place;
    qmx_status_t kernel_status, expected;
  };
  // The status becomes 1 only when three things meet: the kernel returned success, out holds a
  // non-finite value, and what the kernel read was finite. The rows break one condition at a time:
  // a finite output, a NaN or infinity in X, in the wavelengths or in the axis copy, and a kernel
  // failure, which keeps its own code.
  const Case cases[] = {
      {"finite output", Kind::kGaussianNoise, 0.5, 0.0, 2.0, false, QMX_STATUS_OK, QMX_STATUS_OK},
      {"overflow from finite X", Kind::kGaussianNoise, 0.5, 0.0, kInf, false, QMX_STATUS_OK,
       QMX_STATUS_INVALID_ARGUMENT},
      {"NaN from finite X", Kind::kGaussianNoise, 0.5, 0.0, kNaN, false, QMX_STATUS_OK, QMX_STATUS_INVALID_ARGUMENT},
      {"in place, overflow from finite X", Kind::kGaussianNoise, 0.5, 0.0, kInf, true, QMX_STATUS_OK,
       QMX_STATUS_INVALID_ARGUMENT},
      {"X holds NaN", Kind::kGaussianNoise, kNaN, 0.0, kInf, false, QMX_STATUS_OK, QMX_STATUS_OK},
      {"in place, X holds -inf", Kind::kGaussianNoise, -kInf, 0.0, kInf, true, QMX_STATUS_OK, QMX_STATUS_OK},
      {"finite wavelengths", Kind::kStrayLight, 0.5, 500.0, kInf, false, QMX_STATUS_OK, QMX_STATUS_INVALID_ARGUMENT},
      {"wavelengths hold inf", Kind::kStrayLight, 0.5, kInf, kInf, false, QMX_STATUS_OK, QMX_STATUS_OK},
      {"finite axis copy", Kind::kBatchEffect, 0.5, 900.0, kInf, false, QMX_STATUS_OK, QMX_STATUS_INVALID_ARGUMENT},
      {"axis copy holds NaN", Kind::kBatchEffect, 0.5, kNaN, kNaN, false, QMX_STATUS_OK, QMX_STATUS_OK},
      {"a kernel failure passes unchanged", Kind::kGaussianNoise, 0.5, 0.0, kInf, false, QMX_STATUS_OUT_OF_MEMORY,
       QMX_STATUS_OUT_OF_MEMORY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The same three values serve as the axis that batch effect copies at create and as the
    // wavelengths view of stray light at apply.
    std::vector<double> axis = {c.axis_cell, 950.0, 1000.0};
    FakeHandle* h = nullptr;
    // For the other kinds the axis pointer is null and the 3 has no effect. Passing the axis there
    // would blur which input the frame has to judge.
    ASSERT_EQ(create_fake(c.kind, &h, rng_, c.kind == Kind::kBatchEffect ? axis.data() : nullptr, 3), QMX_STATUS_OK);
    // The tested cell is index 1 and the kernel writes index 5, so in place the write does not
    // cover the input value under test.
    std::vector<double> x = {0.1, c.x_cell, 0.3, 0.4, 0.5, 0.6};
    std::vector<double> separate(6, 0.0);
    // In place, out is X itself. After the kernel has written an infinity at index 5, X would look
    // non-finite and the result would pass as 0, so the frame has to judge X before the call for
    // this case to answer 1.
    std::vector<double>& out = c.in_place ? x : separate;
    const qmx_matrix_view_t w = aug_test::view(axis, 1, 3);
    const qmx_status_t s = qmx::aug::apply_handle(
        c.kind, h, aug_test::view(x, 2, 3), c.kind == Kind::kStrayLight ? &w : nullptr, aug_test::view(out, 2, 3),
        [&](FakeHandle&, const qmx::aug::KernelCall& k) {
          // With in_place the two pointers are equal. memmove is defined for overlapping memory,
          // where memcpy is not.
          std::memmove(k.out, k.X, 6 * sizeof(double));
          // The last of the six cells, so a scan that stops early would miss it.
          k.out[5] = c.written;
          return c.kernel_status;
        });
    EXPECT_EQ(s, c.expected);
    qmx::aug::destroy_handle(h, free_fake);
  }
}

// Every uniform range an augmenter draws from, as NumPy's Generator.uniform would refuse
// it: finite bounds whose difference overflows are refused at create (1) before anything
// is drawn, and the widest range that still fits a double runs. A range switched off by its
// flag is not drawn, so it is not tested.
class DrawRanges : public Generator {
 protected:
  struct Outcome {
    // Both statuses are kept because some ranges are refused at create, while others pass create
    // and fail when applied.
    qmx_status_t create, apply;
  };
  using Run = std::function<Outcome(qmx_rng_pcg64* rng, double lo, double hi)>;

  // Creates with `create(&h)`, applies `apply(h, X, out)` on the 3 x 4 matrix X_ and
  // destroys; apply is 255 when create failed.
  template <class H, class Create, class Apply>
  Run run(Create create, Apply apply, void (*destroy)(H*)) {
    // The lambda holds this and reads X_ and out_ when it is called. A test can therefore change
    // X_ between runs and look at out_ afterwards, but a Run must not outlive its fixture.
    return [this, create, apply, destroy](qmx_rng_pcg64* rng, double lo, double hi) {
      H* h = nullptr;
      // The internal-error code fills apply until an apply has really run, so a failed create
      // cannot be mistaken for a successful apply.
      Outcome o{create(&h, rng, lo, hi), QMX_STATUS_INTERNAL_ERROR};
      if (o.create == QMX_STATUS_OK) {
        o.apply = apply(h, aug_test::view(X_, 3, 4), aug_test::view(out_, 3, 4));
        destroy(h);
      }
      return o;
    };
  }
  // Finite values between 0.1 and 0.8 in 3 rows of 4 columns, the width of kAxis.
  std::vector<double> X_ = {0.3, 0.5, 0.4, 0.2, 0.1, 0.6, 0.8, 0.7, 0.5, 0.5, 0.4, 0.3};
  // A default member initialiser cannot use bare parentheses, and {12} would make one element of
  // value 12, hence the full form for twelve zeros.
  std::vector<double> out_ = std::vector<double>(12);
};

// A Run of qmx_augmentation_<name>_create(h, g, args...) and its apply; args may use lo and hi.
#define QMX_RANGE(name, ...)                                                            \
  run(                                                                                  \
      [&](qmx_augmentation_##name##_s** h, qmx_rng_pcg64* g, [[maybe_unused]] double lo, double hi) { \
        return qmx_augmentation_##name##_create(h, g, __VA_ARGS__);                     \
      },                                                                                \
      [](qmx_augmentation_##name##_s* h, qmx_matrix_view_t X, qmx_matrix_view_t out) {  \
        return qmx_augmentation_##name##_apply(h, X, out);                              \
      },                                                                                \
      qmx_augmentation_##name##_destroy)

TEST_F(DrawRanges, OverflowingRangesAreRefusedAndTheWidestFiniteOneRuns) {
  // The largest finite double. Halving it is exact, so kMax / 2 - (-kMax / 2) gives kMax again,
  // while kMax - (-kMax) overflows to infinity.
  constexpr double kMax = 1.7976931348623157e308;
  // The view helper is given a vector, so the axis is copied into one. It has to live until the
  // end of the test, because the truncated-peak cases read it through the view captured by
  // reference.
  std::vector<double> axis(kAxis, kAxis + 4);
  const qmx_matrix_view_t wavelengths = aug_test::view(axis, 1, 4);
  // Both bounds finite; high - low is +inf.
  const double lo_over = -kMax, hi_over = kMax;
  // By default the widest range, [-kMax / 2, kMax / 2]: high - low is exactly the largest double.
  // Where a create requires a positive lower bound, high - low of finite bounds cannot
  // overflow; the widest range then starts just above 0.
  struct Case {
    const char* what;
    Run run;
    // False where the lower bound must be positive. The overflowing pair starts at -kMax and would
    // be refused for its sign, which would say nothing about its width.
    bool can_overflow = true;
    double lo_widest = -std::numeric_limits<double>::max() / 2, hi_widest = std::numeric_limits<double>::max() / 2;
    // What the apply must answer when create accepts the widest range. It differs from success
    // where values that large make the output non-finite.
    qmx_status_t apply_widest = QMX_STATUS_OK;
  };
  // lo and hi stand at the position of the range under test, and the other arguments keep modest
  // values so that they do not cause a refusal themselves. Cases that need local arrays, another
  // argument order or a wavelengths view call run directly instead of using the macro.
  const Case cases[] = {
      {"spike amplitude", QMX_RANGE(spike_noise, 1, 2, lo, hi)},
      {"linear drift offset", QMX_RANGE(linear_drift, lo, hi, 0.0, 0.1)},
      {"linear drift slope", QMX_RANGE(linear_drift, 0.0, 0.1, lo, hi)},
      {"poly drift linear term",
       run([&](qmx_augmentation_poly_drift_s** h, qmx_rng_pcg64* g, double lo, double hi) {
             // The constant term keeps [0, 0.1] and the linear term gets the range under test.
             // Both arrays end with this lambda, before apply runs, so the handle has to hold its
             // own copy of them.
             const double lows[] = {0.0, lo}, highs[] = {0.1, hi};
             return qmx_augmentation_poly_drift_create(h, g, 1, lows, highs);
           },
           [](qmx_augmentation_poly_drift_s* h, qmx_matrix_view_t X, qmx_matrix_view_t out) {
             return qmx_augmentation_poly_drift_apply(h, X, out);
           },
           qmx_augmentation_poly_drift_destroy)},
      {"truncated peak amplitude",
       run([&](qmx_augmentation_truncated_peak_s** h, qmx_rng_pcg64* g, double lo,
               double hi) { return qmx_augmentation_truncated_peak_create(h, g, 1.0, lo, hi, 10.0, 20.0, 1, 1); },
           [&](qmx_augmentation_truncated_peak_s* h, qmx_matrix_view_t X, qmx_matrix_view_t out) {
             // This apply takes a wavelengths view between X and out, which the macro has no place
             // for.
             return qmx_augmentation_truncated_peak_apply(h, X, wavelengths, out);
           },
           qmx_augmentation_truncated_peak_destroy)},
      {"truncated peak width",
       run([&](qmx_augmentation_truncated_peak_s** h, qmx_rng_pcg64* g, double lo,
               double hi) { return qmx_augmentation_truncated_peak_create(h, g, 1.0, 0.1, 0.2, lo, hi, 1, 0); },
           [&](qmx_augmentation_truncated_peak_s* h, qmx_matrix_view_t X, qmx_matrix_view_t out) {
             return qmx_augmentation_truncated_peak_apply(h, X, wavelengths, out);
           },
           qmx_augmentation_truncated_peak_destroy),
       false, 1e-300, kMax},
      {"moisture water activity", QMX_RANGE(moisture, 0.1, 1, lo, hi, 0.5, 0.7, 30.0, 0.2, 1, 1, kAxis, 4)},
      // The widest range draws, but a temperature change of ~1e308 overflows the output: 1.
      // (Without broadening: with it, create refuses a change whose smoothing is that wide.)
      {"temperature", QMX_RANGE(temperature, 10.0, 1, lo, hi, 1, 1, 0, 1, kAxis, 4), true, -kMax / 2, kMax / 2,
       QMX_STATUS_INVALID_ARGUMENT},
      {"random x-op", QMX_RANGE(random_x_op, 1, lo, hi)},
      // The widest widths are those whose filter reaches 4096 columns of 50 nm.
      {"instrument fwhm", QMX_RANGE(instrument_broaden, 10.0, 1, lo, hi, 0, kAxis, 4), false, 1e-300, 1e5},
      // The widest range draws negative sizes, whose path-length logarithm is NaN: 1.
      {"particle size", QMX_RANGE(particle_size, 60.0, 10.0, 1, lo, hi, 50.0, 1.0, 1.0, 1, 0.2, kAxis, 4), true,
       -kMax / 2, kMax / 2, QMX_STATUS_INVALID_ARGUMENT},
      {"scatter offset", QMX_RANGE(scatter_sim_msc, lo, hi, 0.9, 1.1)},
      {"scatter gain", QMX_RANGE(scatter_sim_msc, 0.0, 0.1, lo, hi)},
      {"band gain", QMX_RANGE(band_perturb, 2, 1, 3, lo, hi, 0.0, 0.1)},
      {"band offset", QMX_RANGE(band_perturb, 2, 1, 3, 0.9, 1.1, lo, hi)},
      {"jitter sigma", QMX_RANGE(gauss_jitter, lo, hi, 5), false, 1e-300, kMax},
      {"unsharp amount", QMX_RANGE(unsharp_mask, lo, hi, 1.0, 5)},
      {"magnitude gain", QMX_RANGE(magnitude_warp, 3, lo, hi, kAxis, 4)},
      // The shift is drawn over [-max_shift, max_shift]: only the upper bound is passed.
      {"local warp shift",
       run([&](qmx_augmentation_local_warp_s** h, qmx_rng_pcg64* g, double,
               double hi) { return qmx_augmentation_local_warp_create(h, g, 3, hi, kAxis, 4); },
           [](qmx_augmentation_local_warp_s* h, qmx_matrix_view_t X, qmx_matrix_view_t out) {
             return qmx_augmentation_local_warp_apply(h, X, out);
           },
           qmx_augmentation_local_warp_destroy)},
      {"wavelength shift", QMX_RANGE(wavelength_shift, lo, hi, kAxis, 4)},
      {"wavelength stretch", QMX_RANGE(wavelength_stretch, lo, hi, nullptr, 0), false, 1e-300, kMax},
      {"spline x perturbation", QMX_RANGE(spline_x_perturbations, 3, 0.5, lo, hi)},
      // The gain and offset are normal with a quarter of their ranges as deviations.
      {"EMSC gain", QMX_RANGE(emsc_distort, lo, hi, -0.05, 0.05, 2, 0.02, 0.3, kAxis, 4)},
      {"EMSC offset", QMX_RANGE(emsc_distort, 0.9, 1.1, lo, hi, 2, 0.02, 0.3, kAxis, 4)},
  };
  // The generator is not reseeded between cases, so the draws of a case depend on those before it.
  // The expected statuses should hold for whatever values are drawn, not for one particular
  // sequence.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.can_overflow) {
      // Only the create status matters here; apply was not reached and still holds its
      // placeholder.
      EXPECT_EQ(c.run(rng_, lo_over, hi_over).create, QMX_STATUS_INVALID_ARGUMENT);
    }
    const Outcome widest = c.run(rng_, c.lo_widest, c.hi_widest);
    EXPECT_EQ(widest.create, QMX_STATUS_OK);
    EXPECT_EQ(widest.apply, c.apply_widest);
  }
}

// Finite parameters whose arithmetic overflows the output from finite X answer 1, at apply
// (the ranges themselves are finite); an X that holds a NaN passes it on with 0 as before.
TEST_F(DrawRanges, FiniteParametersThatOverflowTheOutputAreRefused) {
  // 1e308 is finite but the sum of two is 2e308, above the limit of about 1.8e308.
  constexpr double kBig = 1e308;  // twice it overflows
  struct Case {
    const char* what;
    Run run;
  };
  // These runs get the same number for lo and hi. Such a range has width 0, passes the range test
  // at create and leaves one value to draw, so the overflow does not depend on the generator. With
  // gain and offset at 1e308, the cell 0.8 gives 0.8e308 + 1e308 = 1.8e308, just over the limit,
  // so lowering the largest value in X_ could make those cases pass.
  const Case cases[] = {
      {"linear drift offset and slope", QMX_RANGE(linear_drift, lo, hi, lo, hi)},
      {"poly drift coefficients",
       run([&](qmx_augmentation_poly_drift_s** h, qmx_rng_pcg64* g, double lo, double hi) {
             // Constant and linear coefficient are both fixed at the tested value, so their sum
             // can exceed the largest double.
             const double lows[] = {lo, lo}, highs[] = {hi, hi};
             return qmx_augmentation_poly_drift_create(h, g, 1, lows, highs);
           },
           [](qmx_augmentation_poly_drift_s* h, qmx_matrix_view_t X, qmx_matrix_view_t out) {
             return qmx_augmentation_poly_drift_apply(h, X, out);
           },
           qmx_augmentation_poly_drift_destroy)},
      {"temperature range", QMX_RANGE(temperature, 10.0, 1, lo, hi, 1, 1, 0, 1, kAxis, 4)},
      {"band gain and offset", QMX_RANGE(band_perturb, 1, 4, 5, lo, hi, lo, hi)},
      {"EMSC gain and offset", QMX_RANGE(emsc_distort, lo, hi, lo, hi, 0, 0.0, 0.0, kAxis, 4)},
  };
  // Each pass through the loop leaves a NaN in X_, so the original values are kept to restore it
  // and for the dispatcher call after the loop.
  std::vector<double> finite = X_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    X_ = finite;
    const Outcome overflow = c.run(rng_, kBig, kBig);
    EXPECT_EQ(overflow.create, QMX_STATUS_OK);
    EXPECT_EQ(overflow.apply, QMX_STATUS_INVALID_ARGUMENT);
    // One NaN among the inputs is enough: the other cells still overflow, yet the apply answers 0
    // because what it read was not finite.
    X_[5] = kNaN;
    EXPECT_EQ(c.run(rng_, kBig, kBig).apply, QMX_STATUS_OK);
  }
  // The same through the dispatcher (linear drift, id 4).
  const double params[] = {kBig, kBig, kBig, kBig};
  // Uses the saved copy, because X_ still holds the NaN from the last case and the call would then
  // answer 0.
  EXPECT_EQ(qmx_augmentation_run(4, params, 4, 3, aug_test::view(finite, 3, 4), aug_test::view(out_, 3, 4)),
            QMX_STATUS_INVALID_ARGUMENT);
}

// The random curves are drawn within +-A, A = intensity times X's largest value: a range 2A
// that overflows is refused at apply, before anything is drawn or written.
TEST_F(DrawRanges, SplineCurveRangeFromTheDataMustBeFinite) {
  constexpr double kMax = 1.7976931348623157e308;
  qmx_augmentation_spline_y_perturbations_s* h = nullptr;
  // With an intensity of 1, A equals the largest value in X, which keeps the numbers of the cases
  // easy to follow.
  ASSERT_EQ(qmx_augmentation_spline_y_perturbations_create(&h, rng_, 4, 1.0), QMX_STATUS_OK);
  struct Case {
    // With A equal to this value, 0.75 * kMax gives a range of 1.5 * kMax, which overflows. kMax /
    // 2 gives exactly kMax, which fits. At kMax / 4 the curve and the data together stay within
    // kMax / 2, so the output is finite too.
    double largest;
    qmx_status_t expected;
    // Tells apart the two refusals, which share one status: the range test comes before the draws,
    // the output test after them.
    bool drawn;
  };
  // At kMax / 2 the range fits, but a curve near +A added to the largest value overflows
  // the output: 1 after drawing.
  for (const Case c : {Case{0.75 * kMax, QMX_STATUS_INVALID_ARGUMENT, false},
                       Case{kMax / 2, QMX_STATUS_INVALID_ARGUMENT, true}, Case{kMax / 4, QMX_STATUS_OK, true}}) {
    SCOPED_TRACE(c.largest);
    std::vector<double> X(X_);
    // The other cells are at most 0.8, so this one is the maximum the range is computed from.
    X[5] = c.largest;
    // A marker value that lets the refused case show that out was not touched.
    std::fill(out_.begin(), out_.end(), 7.0);
    const qmx_pcg64_engine before = *rng_;
    EXPECT_EQ(qmx_augmentation_spline_y_perturbations_apply(h, aug_test::view(X, 3, 4), aug_test::view(out_, 3, 4)),
              c.expected);
    if (!c.drawn) {
      EXPECT_TRUE(same_position(*rng_, before));
      for (double v : out_) EXPECT_EQ(v, 7.0);
    }
  }
  qmx_augmentation_spline_y_perturbations_destroy(h);
}

// A range switched off by its flag is not drawn from, so it is not tested either.
TEST_F(DrawRanges, RangesSwitchedOffAreNotTested) {
  constexpr double kMax = 1.7976931348623157e308;
  // Each create gets [-kMax, kMax] for a range whose switch is 0. For moisture, temperature and
  // particle size the same range with the switch at 1 is refused in the overflow test above, so
  // here the switch alone makes the difference.
  const Attempt cases[] = {
      attempt(qmx_augmentation_instrument_broaden_create, qmx_augmentation_instrument_broaden_destroy, 10.0, 0, -kMax,
              kMax, 0, kAxis, 4),
      attempt(qmx_augmentation_particle_size_create, qmx_augmentation_particle_size_destroy, 60.0, 10.0, 0, -kMax,
              kMax, 50.0, 1.0, 1.0, 1, 0.2, kAxis, 4),
      attempt(qmx_augmentation_moisture_create, qmx_augmentation_moisture_destroy, 0.1, 0, -kMax, kMax, 0.5, 0.7,
              30.0, 0.2, 1, 1, kAxis, 4),
      attempt(qmx_augmentation_temperature_create, qmx_augmentation_temperature_destroy, 10.0, 0, -kMax, kMax, 1, 1, 1,
              1, kAxis, 4),
      attempt(qmx_augmentation_truncated_peak_create, qmx_augmentation_truncated_peak_destroy, 0.5, -kMax, kMax, 10.0,
              20.0, 0, 0),
  };
  for (const Attempt& create : cases) EXPECT_EQ(create(rng_, false), QMX_STATUS_OK);
}

// The widest ranges draw what their formulas give from the same generator: the scatter
// offset (high - low) * u + low, over zeros; the EMSC gain, normal about 0 with deviation
// (high - low) / 4 and clamped to the range, over ones (a zero offset range, no polynomial).
TEST_F(DrawRanges, WidestFiniteRangesDrawTheirFormulas) {
  constexpr double kMax = 1.7976931348623157e308;
  struct Case {
    const char* what;
    Run run;
    // The value in all cells of X, chosen so that the output shows the drawn number itself: over
    // zeros the offset is left, over ones the gain.
    double x;
    // Computes the value expected across one row and advances its own engine as it does so, which
    // means it has to draw in the same order as the kernel.
    std::function<double(qmx_pcg64_engine*)> row_value;
  };
  const Case cases[] = {
      {"scatter offset", QMX_RANGE(scatter_sim_msc, lo, hi, 0.0, 0.0), 0.0,
       [](qmx_pcg64_engine* g) { return (kMax / 2 - -kMax / 2) * qmx_pcg64_engine_next_double(g) + -kMax / 2; }},
      {"EMSC gain", QMX_RANGE(emsc_distort, lo, hi, 0.0, 0.0, 0, 0.0, 0.0, kAxis, 4), 1.0,
       [](qmx_pcg64_engine* g) {
         // A quarter of the width kMax is the deviation, so the bounds lie two deviations from 0.
         // A normal beyond 4 in size would overflow the product to infinity, and the clamp brings
         // it back to the bound.
         const double m = std::clamp(qmx_aug_rng_standard_normal(g) * (kMax * 0.25), -kMax / 2, kMax / 2);
         // The result is dropped, but the draw is needed: the kernel uses one normal per row for
         // the offset even when its range is 0, and without this call the next row's gain would be
         // compared with the wrong number.
         qmx_aug_rng_standard_normal(g);  // the offset's normal
         return m;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    *rng_ = aug_test::seeded(1);
    X_.assign(12, c.x);
    const Outcome o = c.run(rng_, -kMax / 2, kMax / 2);
    ASSERT_EQ(o.create, QMX_STATUS_OK);
    ASSERT_EQ(o.apply, QMX_STATUS_OK);
    // A second engine with the seed that was just put into the fixture's generator, so both
    // streams start at the same position for each case.
    qmx_pcg64_engine g = aug_test::seeded(1);
    for (int i = 0; i < 3; ++i) {
      const double v = c.row_value(&g);
      EXPECT_TRUE(std::isfinite(v));
      // A row has one drawn value, so its four columns must agree. The comparison is bit for bit:
      // a formula that is equal on paper but rounds differently would fail.
      for (int j = 0; j < 4; ++j) EXPECT_TRUE(aug_test::bits_equal(out_[i * 4 + j], v)) << i << "," << j;
    }
  }
}
#undef QMX_RANGE

TEST(AugmenterTable, RowsAndRunIds) {
  const auto rows = qmx::aug::augmenters();
  // The counts in this test are fixed on purpose: a new augmenter changes the 39 here and the 38
  // families below, and the id numbers as well if it gets a run id.
  ASSERT_EQ(rows.size(), 39u);
  std::set<std::string> names;
  std::set<int32_t> ids;
  for (const auto& row : rows) {
    // insert reports false in second for a value already present, so a repeated name is caught at
    // the row that repeats it.
    EXPECT_TRUE(names.insert(row.name).second) << row.name;
    // A negative id marks a row that the lookup by id does not reach, so several rows may share it
    // without counting as duplicates.
    if (row.method_id >= 0) {
      EXPECT_TRUE(ids.insert(row.method_id).second) << row.name;
      // Compares addresses: the lookup must return the table's own row and not an equal copy.
      EXPECT_EQ(qmx::aug::augmenter_by_method_id(row.method_id), &row);
    }
    // The axis layout and its axis use go together.
    EXPECT_EQ(row.layout == qmx::aug::Layout::kAxis,
              qmx::aug::axis_required(row.axis) || row.axis == qmx::aug::AxisUse::kOptional)
        << row.name;
  }
  // Every augmenter but the composite, whose create is its own, is among the families.
  std::set<std::string> tested;
  // A set, so a family listed twice would lower the count and show up in the next check.
  for (const Family& f : families()) tested.insert(f.name);
  EXPECT_EQ(tested.size(), 38u);
  EXPECT_EQ(tested.count("edge_artifacts"), 0u);
  // The ids were found distinct above. With 22 of them, the smallest 0 and the largest 21, they
  // fill the range without a gap.
  EXPECT_EQ(ids.size(), 22u);
  EXPECT_EQ(*ids.begin(), 0);
  EXPECT_EQ(*ids.rbegin(), 21);
  // The first id past the end.
  EXPECT_EQ(qmx::aug::augmenter_by_method_id(22), nullptr);
  // Rows without a run id carry a negative number, so a lookup that merely compared ids could
  // return one of them here.
  EXPECT_EQ(qmx::aug::augmenter_by_method_id(-1), nullptr);
  // Ties one id to its name. The checks above would still hold if two rows swapped their ids, but
  // callers of the dispatcher select an augmenter by this number.
  EXPECT_STREQ(qmx::aug::augmenter_by_method_id(13)->name, "random_x_op");
}

}  // namespace
