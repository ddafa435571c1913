// Edge artifact augmenters: detector roll-off, stray light, edge curvature, truncated peaks and
// their composite, against NumPy expressions over the same PCG64 draws (fixtures from
// tests/fixtures/gen_augmenters.py), their edge cases and kernel checks.
#include "augmentation/edge_artifacts.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "augmentation/aug_test_support.hpp"
#include "fixtures/augmenters_ref.hpp"
#include "support/alloc_failure.hpp"

namespace {

namespace F = fixtures::augmenters;
using aug_test::run_typed;
using aug_test::vec;

// Exercises four edge augmenters and the composite that chains them, both through exported
// handles, which take the wavelengths as a one-row view, and through the kernel states, which take
// plain pointers. Fixtures fix the values of the handles; the other tests compute expectations by
// formula, often replaying the draws on a second engine with the same seed. The composite takes
// one seed per enabled part when it is created and runs the parts in reverse order at apply, which
// a test rebuilds from the separate kernels. Generator positions are compared as well as values,
// since a changed draw count would alter later results.
constexpr int64_t R = F::kRows;
constexpr int64_t C = F::kCols;
constexpr size_t N = static_cast<size_t>(R * C);

std::vector<double> wavelengths() { return vec(F::kWavelengths, C); }

// The apply of an edge augmenter, with the axis as its wavelengths view.
template <class H>
auto with_axis(qmx_status_t (*apply)(H*, qmx_matrix_view_t, qmx_matrix_view_t, qmx_matrix_view_t),
               std::vector<double>* axis) {
  // Adapts an apply function with a wavelengths view to the handle, input and output form that
  // run_typed calls. The axis is held by pointer, so the vector must outlive the returned
  // callable.
  return [apply, axis](H* h, qmx_matrix_view_t X, qmx_matrix_view_t out) {
    return apply(h, X, aug_test::view(*axis, 1, static_cast<int64_t>(axis->size())), out);
  };
}

TEST(EdgeArtifacts, MatchNumPy) {
  std::vector<double> wl = wavelengths();
  const std::vector<double> X = vec(F::kX, N);
  const std::vector<double> A = vec(F::kAbsorbance, N);
  struct Case {
    const char* what;
    std::function<qmx_status_t(std::vector<double>*)> run;
    const double* expected;
  };
  const Case cases[] = {
      {"roll-off",
       [&](auto* out) {
         // The create lambdas take the handle as auto** because each augmenter has its own handle
         // type, while the surrounding std::function gives all the cases one type for the table.
         return run_typed(
             F::kSeed,
             [](auto** h, qmx_rng_pcg64* g) { return qmx_augmentation_detector_rolloff_create(h, g, 0, 1.5, 0.05, 1); },
             with_axis(qmx_augmentation_detector_rolloff_apply, &wl), qmx_augmentation_detector_rolloff_destroy, X, R,
             C, out);
       },
       F::kRolloff},
      {"stray light",
       [&](auto* out) {
         // Stray light works on absorbance, which it turns into transmittance, so this case and
         // the composite use A instead of X.
         return run_typed(
             F::kSeed,
             [](auto** h, qmx_rng_pcg64* g) { return qmx_augmentation_stray_light_create(h, g, 0.02, 3.0, 0.2, 1); },
             with_axis(qmx_augmentation_stray_light_apply, &wl), qmx_augmentation_stray_light_destroy, A, R, C, out);
       },
       F::kStrayLight},
      {"curvature, random type",
       [&](auto* out) {
         return run_typed(
             F::kSeed,
             [](auto** h, qmx_rng_pcg64* g) { return qmx_augmentation_edge_curvature_create(h, g, 0.3, 0, 0.4, 0.25); },
             with_axis(qmx_augmentation_edge_curvature_apply, &wl), qmx_augmentation_edge_curvature_destroy, X, R, C,
             out);
       },
       F::kCurvatureRandom},
      {"curvature, asymmetric",
       [&](auto* out) {
         // Differs from the case before only in the type argument, 3 instead of 0, so a mismatch
         // in just one of them points to how the type is chosen.
         return run_typed(
             F::kSeed,
             [](auto** h, qmx_rng_pcg64* g) { return qmx_augmentation_edge_curvature_create(h, g, 0.3, 3, 0.4, 0.25); },
             with_axis(qmx_augmentation_edge_curvature_apply, &wl), qmx_augmentation_edge_curvature_destroy, X, R, C,
             out);
       },
       F::kCurvatureAsymmetric},
      {"truncated peak",
       [&](auto* out) {
         return run_typed(
             F::kSeed,
             [](auto** h, qmx_rng_pcg64* g) {
               return qmx_augmentation_truncated_peak_create(h, g, 0.6, 0.05, 0.2, 40.0, 120.0, 1, 1);
             },
             with_axis(qmx_augmentation_truncated_peak_apply, &wl), qmx_augmentation_truncated_peak_destroy, X, R, C,
             out);
       },
       F::kTruncatedPeak},
      {"composite, all parts",
       [&](auto* out) {
         // Flags 15 = 1 + 2 + 4 + 8 turns on roll-off, stray light, curvature and truncated peak
         // together.
         return run_typed(
             F::kSeed,
             [](auto** h, qmx_rng_pcg64* g) { return qmx_augmentation_edge_artifacts_create(h, g, 15, 1, 2.0); },
             with_axis(qmx_augmentation_edge_artifacts_apply, &wl), qmx_augmentation_edge_artifacts_destroy, A, R, C,
             out);
       },
       F::kEdgeArtifacts},
  };
  for (const Case& c : cases) {
    std::vector<double> out;
    ASSERT_EQ(c.run(&out), QMX_STATUS_OK) << c.what;
    // A tolerance replaces exact equality because functions such as exp and log10 may differ in
    // their last bits between math libraries.
    aug_test::expect_close(out, c.expected, N, 1e-13, c.what);
  }
}

// The kernels with out = X give what they give into a separate array.
TEST(EdgeArtifacts, InPlaceEqualsSeparate) {
  const std::vector<double> wl = wavelengths();
  const std::vector<double> X = vec(F::kAbsorbance, N);
  // The state constructors order their arguments differently from the exported create functions:
  // the integer switches come first here, while stray light and truncated peak take them last in
  // create. Check the order when moving values between the two.
  qmx_aug_detector_rolloff_state* rolloff = qmx_aug_detector_rolloff_state_new(2, 1, 1.0, 0.1);
  qmx_aug_stray_light_state* stray = qmx_aug_stray_light_state_new(1, 0.01, 2.0, 0.1);
  qmx_aug_edge_curvature_state* curvature = qmx_aug_edge_curvature_state_new(0, 0.5, -0.3, 0.5);
  qmx_aug_truncated_peak_state* peak = qmx_aug_truncated_peak_state_new(1, 1, 0.5, 0.1, 0.3, 30.0, 90.0);
  using Kernel = std::function<qmx_status_t(qmx_rng_pcg64*, const double*, double*)>;
  const std::pair<const char*, Kernel> kernels[] = {
      {"roll-off", [&](auto* g, auto* x,
                       auto* o) { return qmx_aug_detector_rolloff_state_apply(rolloff, g, x, R, C, wl.data(), o); }},
      {"stray light", [&](auto* g, auto* x, auto* o) { return qmx_aug_stray_light_state_apply(stray, g, x, R, C, o); }},
      {"curvature", [&](auto* g, auto* x,
                        auto* o) { return qmx_aug_edge_curvature_state_apply(curvature, g, x, R, C, wl.data(), o); }},
      {"truncated peak",
       [&](auto* g, auto* x, auto* o) { return qmx_aug_truncated_peak_state_apply(peak, g, x, R, C, wl.data(), o); }},
  };
  for (const auto& [what, kernel] : kernels) {
    qmx_pcg64_engine g1 = aug_test::seeded(5);
    // Two engines with one seed give both runs the same draws, so any difference comes from the
    // kernel reading a cell of X after it has written there.
    qmx_pcg64_engine g2 = aug_test::seeded(5);
    std::vector<double> separate(N), same = X;
    ASSERT_EQ(kernel(&g1, X.data(), separate.data()), QMX_STATUS_OK) << what;
    ASSERT_EQ(kernel(&g2, same.data(), same.data()), QMX_STATUS_OK) << what;
    aug_test::expect_bits(same, separate.data(), N, what);
  }
  qmx_aug_detector_rolloff_state_free(rolloff);
  qmx_aug_stray_light_state_free(stray);
  qmx_aug_edge_curvature_state_free(curvature);
  qmx_aug_truncated_peak_state_free(peak);
}

TEST(EdgeArtifacts, KernelChecks) {
  auto* rolloff = qmx_aug_detector_rolloff_state_new(0, 1, 1.0, 0.1);
  auto* stray = qmx_aug_stray_light_state_new(1, 0.01, 2.0, 0.1);
  auto* curvature = qmx_aug_edge_curvature_state_new(1, 0.5, 0.0, 0.5);
  auto* peak = qmx_aug_truncated_peak_state_new(1, 1, 1.0, 0.1, 0.3, 30.0, 90.0);
  // A null state here would make every later call answer with a null pointer status and hide the
  // checks under test, so the test stops at once.
  ASSERT_TRUE(rolloff && stray && curvature && peak);
  using Kernel = std::function<qmx_status_t(bool null_state, qmx_rng_pcg64*, const double*, int64_t, int64_t,
                                            const double*, double*)>;
  // Gives the four kernels one call shape. The first argument of kernel swaps the state for null,
  // and takes_axis marks those whose apply function receives wavelengths.
  struct Entry {
    const char* what;
    bool takes_axis;
    Kernel kernel;
  };
  const Entry kernels[] = {
      {"roll-off", true,
       [&](bool ns, auto* g, auto* x, int64_t r, int64_t c, auto* w, auto* o) {
         return qmx_aug_detector_rolloff_state_apply(ns ? nullptr : rolloff, g, x, r, c, w, o);
       }},
      {"stray light", false,
       [&](bool ns, auto* g, auto* x, int64_t r, int64_t c, auto*, auto* o) {
         // The wavelengths parameter is left unnamed because this kernel has no such argument;
         // passing null for it would therefore not be an error.
         return qmx_aug_stray_light_state_apply(ns ? nullptr : stray, g, x, r, c, o);
       }},
      {"curvature", true,
       [&](bool ns, auto* g, auto* x, int64_t r, int64_t c, auto* w, auto* o) {
         return qmx_aug_edge_curvature_state_apply(ns ? nullptr : curvature, g, x, r, c, w, o);
       }},
      {"truncated peak", true,
       [&](bool ns, auto* g, auto* x, int64_t r, int64_t c, auto* w, auto* o) {
         return qmx_aug_truncated_peak_state_apply(ns ? nullptr : peak, g, x, r, c, w, o);
       }},
  };
  // The output starts at 7.0, a value used nowhere in the inputs, so a write made before a refusal
  // would show up.
  std::vector<double> x(12, 1.0), wl = {1000.0, 1200.0, 1400.0, 1700.0}, out(12, 7.0);
  for (const auto& [what, takes_axis, kernel] : kernels) {
    SCOPED_TRACE(what);
    qmx_pcg64_engine g = aug_test::seeded(1);
    const qmx_pcg64_engine start = g;
    // Each call below spoils one argument and keeps the others valid, so the status can only come
    // from that argument.
    EXPECT_EQ(kernel(true, &g, x.data(), 3, 4, wl.data(), out.data()), QMX_STATUS_NULL_POINTER);
    EXPECT_EQ(kernel(false, nullptr, x.data(), 3, 4, wl.data(), out.data()), QMX_STATUS_NULL_POINTER);
    EXPECT_EQ(kernel(false, &g, nullptr, 3, 4, wl.data(), out.data()), QMX_STATUS_NULL_POINTER);
    if (takes_axis) {
      EXPECT_EQ(kernel(false, &g, x.data(), 3, 4, nullptr, out.data()), QMX_STATUS_NULL_POINTER);
    }
    EXPECT_EQ(kernel(false, &g, x.data(), 3, 4, wl.data(), nullptr), QMX_STATUS_NULL_POINTER);
    EXPECT_EQ(kernel(false, &g, x.data(), -1, 4, wl.data(), out.data()), QMX_STATUS_INVALID_ARGUMENT);
    // An empty matrix is a success, not an error, and the checks after it confirm that it neither
    // draws nor writes.
    EXPECT_EQ(kernel(false, &g, x.data(), 0, 4, wl.data(), out.data()), QMX_STATUS_OK);
    EXPECT_EQ(kernel(false, &g, x.data(), 3, 0, wl.data(), out.data()), QMX_STATUS_OK);
    EXPECT_TRUE(aug_test::same_position(g, start));
    EXPECT_EQ(out, std::vector<double>(12, 7.0));
    if (std::string(what) != "truncated peak") {  // the only one without scratch
      qmx::testing::FailAllocation fail(0);
      EXPECT_EQ(kernel(false, &g, x.data(), 3, 4, wl.data(), out.data()), QMX_STATUS_OUT_OF_MEMORY);
      // The scratch has to be allocated before the first draw: a caller can then retry after a
      // failure and get the same numbers.
      EXPECT_TRUE(aug_test::same_position(g, start));
      EXPECT_EQ(out, std::vector<double>(12, 7.0));
    }
  }
  // A stored model beyond the table (the constructor refuses one; a state can still hold it).
  rolloff->detector_model = 5;
  qmx_pcg64_engine g = aug_test::seeded(1);
  // The kernel checks the model again for itself instead of relying on the constructor. The
  // highest model used in these tests is 4, so 5 is just past the end.
  EXPECT_EQ(qmx_aug_detector_rolloff_state_apply(rolloff, &g, x.data(), 3, 4, wl.data(), out.data()),
            QMX_STATUS_INVALID_ARGUMENT);
  qmx_aug_detector_rolloff_state_free(rolloff);
  qmx_aug_stray_light_state_free(stray);
  qmx_aug_edge_curvature_state_free(curvature);
  qmx_aug_truncated_peak_state_free(peak);
}

TEST(EdgeArtifacts, StrayLightEdgeRamp) {
  // Fraction 0.05 with noise drawn: the level of column j is s_j = (0.1 z_j + 1) * base_j.
  // Four columns: edge width 0.25 gives one edge column, whose ramp position is 0 (not 0/0).
  // Edge width 0.2 gives none. An absorbance of 1 keeps every term visible.
  const double e = 3.0 - 1.0;
  struct Case {
    double edge_width;
    double left, right;  // base factors of the first and last columns
  };
  // The number of edge columns is truncated: 4 * 0.2 = 0.8 gives none and 4 * 0.25 gives one. With
  // e = 2 the factors are 2 * 0.924 + 1, about 2.848, on the left and 2 * 0.076 + 1, about 1.152,
  // on the right, so the two ends are not mirror images.
  const Case cases[] = {{0.2, 1.0, 1.0}, {0.25, e / (1.0 + std::exp(-2.5)) + 1.0, e / (1.0 + std::exp(2.5)) + 1.0}};
  for (const Case& c : cases) {
    auto* state = qmx_aug_stray_light_state_new(0, 0.05, 3.0, c.edge_width);
    std::vector<double> x(4, 1.0), out(4);
    qmx_pcg64_engine g = aug_test::seeded(9);
    ASSERT_EQ(qmx_aug_stray_light_state_apply(state, &g, x.data(), 1, 4, out.data()), QMX_STATUS_OK);
    // A second engine replays the noise, one normal per column, so the expected level can be
    // computed apart from the kernel.
    qmx_pcg64_engine h = aug_test::seeded(9);
    double z[4];
    qmx_pcg64_engine_standard_normal_fill(&h, z, 4);
    const double base[4] = {0.05 * c.left, 0.05, 0.05, 0.05 * c.right};
    for (int j = 0; j < 4; ++j) {
      // The level is held within 0 and 0.1. With the ramp, the left base is 0.05 * 2.848 = 0.142,
      // so that column sits at the upper limit unless z falls below about -3; the right base,
      // 0.058, normally stays under it.
      const double s = std::fmin(0.1, std::fmax(0.0, (0.1 * z[j] + 1.0) * base[j]));
      // An absorbance of 1 is a transmittance of 0.1. For s = 0.05 the result is -log10(0.15 /
      // 1.05), about 0.845, so stray light lowers the reading.
      EXPECT_NEAR(out[j], -std::log10((0.1 + s) / (s + 1.0)), 1e-15) << c.edge_width << " column " << j;
    }
    qmx_aug_stray_light_state_free(state);
  }
}

TEST(EdgeArtifacts, StrayLightLimits) {
  // Level 0 leaves an absorbance of 0 at 0; the level clamped at 0.1 limits a very high
  // absorbance near -log10(0.1 / 1.1), times 0.9 with peak truncation.
  struct Case {
    double fraction, absorbance;
    int truncation;
    double expected;
  };
  // The absorbance of 40 is first clamped to 10, which leaves a transmittance of 1e-10. The limit
  // is then about log10(11) = 1.041.
  const double limit = -std::log10((1e-10 + 0.1) / 1.1);
  // The factor 0.9 follows from the clamped input, 10, which lies more than 2 above 1.5. It
  // applies even though the limited result, about 1.041, is itself below 1.5. A fraction of 5.0 is
  // far above the clamp, so the noise does not show.
  const Case cases[] = {{0.0, 0.0, 1, 0.0}, {5.0, 40.0, 0, limit}, {5.0, 40.0, 1, limit * 0.9}};
  for (const Case& c : cases) {
    auto* state = qmx_aug_stray_light_state_new(c.truncation, c.fraction, 1.0, 0.0);
    std::vector<double> x(6, c.absorbance), out(6);
    qmx_pcg64_engine g = aug_test::seeded(2);
    ASSERT_EQ(qmx_aug_stray_light_state_apply(state, &g, x.data(), 2, 3, out.data()), QMX_STATUS_OK);
    for (double v : out) EXPECT_NEAR(v, c.expected, 1e-15) << c.fraction << " " << c.absorbance;
    qmx_aug_stray_light_state_free(state);
  }
}

TEST(EdgeArtifacts, RolloffInsideTheRangeAddsNothingButDraws) {
  auto* state = qmx_aug_detector_rolloff_state_new(4, 1, 2.0, 0.5);  // generic NIR, 900-1700 nm
  std::vector<double> wl = {900.0, 1200.0, 1500.0, 1700.0}, x = {1, 2, 3, 4, 5, 6, 7, 8}, out(8);
  qmx_pcg64_engine g = aug_test::seeded(3);
  ASSERT_EQ(qmx_aug_detector_rolloff_state_apply(state, &g, x.data(), 2, 4, wl.data(), out.data()), QMX_STATUS_OK);
  // The first and last wavelengths lie exactly on the range limits and still count as inside, so
  // the output must equal the input exactly.
  EXPECT_EQ(out, x);
  // Eight normals for 2 x 4 cells: the noise is drawn for each cell even where it has no effect,
  // so the number of draws does not depend on the wavelengths.
  EXPECT_TRUE(aug_test::same_position(g, aug_test::after_normals(3, 8)));
  qmx_aug_detector_rolloff_state_free(state);
}

TEST(EdgeArtifacts, SmileWithZeroFocusAndPeaksThatNeverCome) {
  // Smile, focus 0: 2 |x - 0.5|^2 strength f with f = 0.1 z + 1 per row; 0.5 strength f at
  // both ends and 0 in the middle.
  auto* smile = qmx_aug_edge_curvature_state_new(1, 0.4, 0.0, 0.0);
  // The axis maps to positions 0, 0.5 and 1, and the zero input makes the output the bare curve.
  std::vector<double> wl = {500.0, 750.0, 1000.0}, x(6, 0.0), out(6);
  qmx_pcg64_engine g = aug_test::seeded(4);
  ASSERT_EQ(qmx_aug_edge_curvature_state_apply(smile, &g, x.data(), 2, 3, wl.data(), out.data()), QMX_STATUS_OK);
  qmx_pcg64_engine h = aug_test::seeded(4);
  for (int i = 0; i < 2; ++i) {
    // The kernel draws one normal per row, in row order, and h follows it. For z = 1 the factor is
    // 1.1 and both ends become 0.5 * 0.4 * 1.1 = 0.22.
    const double f = qmx_pcg64_engine_standard_normal(&h) * 0.1 + 1.0;
    EXPECT_DOUBLE_EQ(out[i * 3], 0.5 * 0.4 * f);
    EXPECT_EQ(out[i * 3 + 1], 0.0);
    EXPECT_DOUBLE_EQ(out[i * 3 + 2], 0.5 * 0.4 * f);
  }
  EXPECT_TRUE(aug_test::same_position(g, h));
  qmx_aug_edge_curvature_state_free(smile);

  // Probability 0: one uniform per enabled edge and row, nothing added.
  for (const int right : {0, 1}) {
    // The left edge stays enabled while right switches the other one on, which isolates the extra
    // draws that the second edge costs.
    auto* peak = qmx_aug_truncated_peak_state_new(1, right, 0.0, 0.1, 0.2, 10.0, 20.0);
    x = {1, 2, 3, 4, 5, 6};
    qmx_pcg64_engine p = aug_test::seeded(6);
    ASSERT_EQ(qmx_aug_truncated_peak_state_apply(peak, &p, x.data(), 2, 3, wl.data(), out.data()), QMX_STATUS_OK);
    EXPECT_EQ(out, x);
    // Two rows spend 2 * 1 = 2 uniforms with the left edge alone and 2 * 2 = 4 with both.
    EXPECT_TRUE(aug_test::same_position(p, aug_test::after_doubles(6, 2 * (1 + right))));
    qmx_aug_truncated_peak_state_free(peak);
  }
}

// ---- the composite ----

TEST(EdgeArtifactsComposite, CreateChecksAndSeeds) {
  aug_test::Rng rng(F::kSeed);
  qmx_augmentation_edge_artifacts_s* h = nullptr;
  EXPECT_EQ(qmx_augmentation_edge_artifacts_create(nullptr, rng.get(), 15, 0, 1.0), QMX_STATUS_NULL_POINTER);
  struct Case {
    const char* what;
    bool null_rng;
    int32_t flags, model;
    double x;
    qmx_status_t expected;
  };
  // A parameter is judged only if an enabled part uses it: model 5 is refused with bit 1 set and
  // accepted without it, and a negative strength is refused by stray light and truncated peak but
  // not by curvature and roll-off.
  const Case cases[] = {
      {"null generator", true, 15, 0, 1.0, QMX_STATUS_NULL_POINTER},
      {"model 5 with roll-off", false, 1, 5, 1.0, QMX_STATUS_INVALID_ARGUMENT},
      {"model -1 with roll-off", false, 15, -1, 1.0, QMX_STATUS_INVALID_ARGUMENT},
      {"model 5 without roll-off", false, 14, 5, 1.0, QMX_STATUS_OK},
      {"negative strength, stray light", false, 2, 0, -1.0, QMX_STATUS_INVALID_ARGUMENT},
      {"negative strength, truncated peak", false, 8, 0, -1.0, QMX_STATUS_INVALID_ARGUMENT},
      {"negative strength, curvature and roll-off", false, 5, 0, -1.0, QMX_STATUS_OK},
      {"other bits ignored", false, 16 | 32, 0, 1.0, QMX_STATUS_OK},
  };
  for (const Case& c : cases) {
    h = reinterpret_cast<qmx_augmentation_edge_artifacts_s*>(&h);  // stale: must be cleared
    EXPECT_EQ(qmx_augmentation_edge_artifacts_create(&h, c.null_rng ? nullptr : rng.get(), c.flags, c.model, c.x),
              c.expected)
        << c.what;
    // A handle must exist exactly when the status is OK. On failure the stale value has to become
    // null, or the destroy call below would be given a bad pointer.
    EXPECT_EQ(h != nullptr, c.expected == QMX_STATUS_OK) << c.what;
    qmx_augmentation_edge_artifacts_destroy(h);
  }
  // A seed per set bit, from one bounded-integer buffer: all four bits take two 64-bit words.
  aug_test::Rng g(F::kSeed);
  ASSERT_EQ(qmx_augmentation_edge_artifacts_create(&h, g.get(), 15, 0, 1.0), QMX_STATUS_OK);
  qmx_pcg64_engine expected = aug_test::seeded(F::kSeed);
  // Each seed takes a 32-bit half of a word, so four seeds use up two whole words and leave no
  // half pending.
  qmx_pcg64_engine_next_uint64(&expected);
  qmx_pcg64_engine_next_uint64(&expected);
  EXPECT_TRUE(aug_test::same_position(*g.get(), expected));
  qmx_augmentation_edge_artifacts_destroy(h);
  {
    // Allocations count from 0: the handle is 0, the first part's state is 1 and the second part's
    // state is 2.
    qmx::testing::FailAllocation fail(0);  // the handle
    EXPECT_EQ(qmx_augmentation_edge_artifacts_create(&h, rng.get(), 15, 0, 1.0), QMX_STATUS_OUT_OF_MEMORY);
  }
  {
    qmx::testing::FailAllocation fail(2);  // the second part's state
    // A part that cannot be built is reported as an invalid argument, even when the cause is
    // memory. Only a failure to allocate the handle itself gives the out of memory status.
    EXPECT_EQ(qmx_augmentation_edge_artifacts_create(&h, rng.get(), 15, 0, 1.0), QMX_STATUS_INVALID_ARGUMENT);
  }
  // After the earlier destroy, h still held the old address, so this shows that the failed calls
  // cleared it.
  EXPECT_EQ(h, nullptr);
  qmx_augmentation_edge_artifacts_destroy(nullptr);
}

// Bits 2 and 8 draw two seeds: the first for stray light, the second for the truncated peak,
// which runs first at apply.
TEST(EdgeArtifactsComposite, PartsRunInReverseOnTheirOwnEngines) {
  std::vector<double> wl = wavelengths();
  const std::vector<double> A = vec(F::kAbsorbance, N);
  std::vector<double> out;
  // Receives the state of the caller's generator after apply, to show that the parts did not draw
  // from it.
  qmx_pcg64_engine after{};
  ASSERT_EQ(run_typed(
                F::kSeed,
                [](auto** h, qmx_rng_pcg64* g) { return qmx_augmentation_edge_artifacts_create(h, g, 2 | 8, 0, 3.0); },
                with_axis(qmx_augmentation_edge_artifacts_apply, &wl), qmx_augmentation_edge_artifacts_destroy, A, R, C,
                &out, &after),
            QMX_STATUS_OK);
  // The caller's generator gave the two seeds (one 64-bit word) and nothing at apply.
  qmx_pcg64_engine one_word = aug_test::seeded(F::kSeed);
  qmx_pcg64_engine_next_uint64(&one_word);
  EXPECT_TRUE(aug_test::same_position(after, one_word));

  // At strength 3 the two scaled arguments are about 0.03 and 0.3. They stay written as products
  // because 0.1 * 3.0 is not the same double as 0.3, and the final comparison is meant to be
  // exact.
  auto* peak = qmx_aug_truncated_peak_state_new(1, 1, 0.3, 3.0 * 0.01, 0.1 * 3.0, 50.0, 200.0);
  auto* stray = qmx_aug_stray_light_state_new(1, 3.0 * 0.001, 2.0, 0.1);
  // Seeds are handed out in ascending bit order, so the peak, bit 8, owns the second one although
  // it runs first.
  qmx_pcg64_engine peak_engine = aug_test::seeded(F::kSeedsBits2And8[1]);
  qmx_pcg64_engine stray_engine = aug_test::seeded(F::kSeedsBits2And8[0]);
  std::vector<double> expected = A;
  // The peak is added in place and stray light then transforms the result. The two do not commute,
  // since stray light is nonlinear in the absorbance, so the order is part of the expected output.
  ASSERT_EQ(qmx_aug_truncated_peak_state_apply(peak, &peak_engine, expected.data(), R, C, wl.data(), expected.data()),
            QMX_STATUS_OK);
  ASSERT_EQ(qmx_aug_stray_light_state_apply(stray, &stray_engine, expected.data(), R, C, expected.data()),
            QMX_STATUS_OK);
  aug_test::expect_bits(out, expected.data(), N, "flags 10");
  qmx_aug_truncated_peak_state_free(peak);
  qmx_aug_stray_light_state_free(stray);
}

TEST(EdgeArtifactsComposite, ZeroStrengthLeavesOnlyTheStrayLightClamps) {
  // Strength 0: no peak, curve or roll-off; stray light at level 0 maps A to -log10(10^-A)
  // with A clamped to [0, 10], truncated above 1.5.
  std::vector<double> wl = {1000.0, 1500.0, 2000.0, 2500.0};
  // The values cover every branch: -0.5 is raised to 0, 1.5 sits on the threshold and is left
  // alone, 2.5 falls in the sloped part, 4.0 is past it, and 12.0 is first cut to 10.
  const std::vector<double> A = {-0.5, 0.0, 0.7, 1.2, 1.5, 2.5, 4.0, 12.0};
  std::vector<double> out;
  ASSERT_EQ(run_typed(
                7, [](auto** h, qmx_rng_pcg64* g) { return qmx_augmentation_edge_artifacts_create(h, g, 15, 0, 0.0); },
                with_axis(qmx_augmentation_edge_artifacts_apply, &wl), qmx_augmentation_edge_artifacts_destroy, A, 2, 4,
                &out),
            QMX_STATUS_OK);
  for (size_t k = 0; k < A.size(); ++k) {
    const double a = std::fmin(10.0, std::fmax(0.0, A[k]));
    const double d = a - 1.5;
    // For 2.5, d is 1 and the result is 2.5 * 0.95 = 2.375; 4.0 gives 3.6 and 12.0 gives 9. At d =
    // 2 the slope also reaches 0.9, so the two branches meet without a jump.
    const double expected = a > 1.5 ? a * (d > 2.0 ? 0.9 : 1.0 - d * 0.05) : a;
    // The kernel goes through 10^-A and back, which rounds, so even values that should be
    // unchanged need a tolerance.
    EXPECT_NEAR(out[k], expected, 1e-14) << A[k];
  }
}

TEST(EdgeArtifactsComposite, ApplyViewsAndEmptyMatrices) {
  aug_test::Rng rng(1);
  qmx_augmentation_edge_artifacts_s* all = nullptr;
  qmx_augmentation_edge_artifacts_s* none = nullptr;
  ASSERT_EQ(qmx_augmentation_edge_artifacts_create(&all, rng.get(), 15, 0, 1.0), QMX_STATUS_OK);
  // With no bits set there are no parts to run, which separates the view checks and the copy from
  // the kernels' own checks.
  ASSERT_EQ(qmx_augmentation_edge_artifacts_create(&none, rng.get(), 0, 0, 1.0), QMX_STATUS_OK);
  std::vector<double> x = {1, 2, 3, 4, 5, 6}, out(6), wl = {1000, 1100, 1200, 1300};
  const auto xv = aug_test::view(x, 2, 3);
  const auto ov = aug_test::view(out, 2, 3);
  EXPECT_EQ(qmx_augmentation_edge_artifacts_apply(nullptr, xv, aug_test::view(wl, 1, 3), ov), QMX_STATUS_NULL_POINTER);
  // A view of 2 x 3 spans more cells than wl has, so this relies on the shape being refused before
  // any value is read.
  EXPECT_EQ(qmx_augmentation_edge_artifacts_apply(all, xv, aug_test::view(wl, 2, 3), ov), QMX_STATUS_SHAPE_MISMATCH);
  EXPECT_EQ(qmx_augmentation_edge_artifacts_apply(all, xv, aug_test::view(wl, 1, 4), ov), QMX_STATUS_SHAPE_MISMATCH);
  // Six cells in both, but 3 x 2 is not 2 x 3: the shapes must agree, not just the sizes.
  EXPECT_EQ(qmx_augmentation_edge_artifacts_apply(all, xv, aug_test::view(wl, 1, 3), aug_test::view(out, 3, 2)),
            QMX_STATUS_SHAPE_MISMATCH);
  // Flags 0 only copies.
  ASSERT_EQ(qmx_augmentation_edge_artifacts_apply(none, xv, aug_test::view(wl, 1, 3), ov), QMX_STATUS_OK);
  EXPECT_EQ(out, x);
  // Zero rows with a null output passes the view tests; the first part then has no data.
  const qmx_matrix_view_t empty_out{nullptr, 0, 3, 3, 1, QMX_DTYPE_F64, 0};
  const auto empty_x = aug_test::view(x, 0, 3);
  // The part's null check comes before its early return for zero rows, so an empty matrix still
  // needs a non-null output pointer when any part is enabled.
  EXPECT_EQ(qmx_augmentation_edge_artifacts_apply(all, empty_x, aug_test::view(wl, 1, 3), empty_out),
            QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_augmentation_edge_artifacts_apply(none, empty_x, aug_test::view(wl, 1, 3), empty_out), QMX_STATUS_OK);
  qmx_augmentation_edge_artifacts_destroy(all);
  qmx_augmentation_edge_artifacts_destroy(none);
  // Stray light tests its wavelengths view like the others, though its kernel never reads it.
  qmx_augmentation_stray_light_s* stray = nullptr;
  ASSERT_EQ(qmx_augmentation_stray_light_create(&stray, rng.get(), 0.01, 2.0, 0.1, 1), QMX_STATUS_OK);
  // The refusal comes from the exported function, which checks all its views the same way; the
  // kernel beneath takes no wavelengths at all.
  EXPECT_EQ(qmx_augmentation_stray_light_apply(stray, xv, aug_test::view(wl, 2, 3), ov), QMX_STATUS_SHAPE_MISMATCH);
  EXPECT_EQ(qmx_augmentation_stray_light_apply(stray, xv, aug_test::view(wl, 1, 3), ov), QMX_STATUS_OK);
  qmx_augmentation_stray_light_destroy(stray);
}

}  // namespace
