// Scattering, batch and instrument augmenters against NumPy/SciPy expressions over the same
// PCG64 draws (scipy.ndimage.gaussian_filter1d for broadening and particle-size noise;
// tests/fixtures/gen_augmenters.py), their edge cases and failures.
#include "augmentation/scattering.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "augmentation/aug_test_support.hpp"
#include "fixtures/augmenters_ref.hpp"
#include "support/alloc_failure.hpp"

namespace {

namespace F = fixtures::augmenters;
using aug_test::run_typed;
using aug_test::vec;

// Checks five spectral augmenters: scatter, batch effect, EMSC distortion, instrument broadening
// and particle size. Reference and identity cases go through the typed handles, where run_typed
// takes a seed, a create callable, apply and destroy, and can hand back the engine as it stood
// afterwards. Edge cases, failed allocations and argument checks mostly call the state-level
// functions directly, with states the test creates and frees itself. Engine positions are compared
// as well as values, since the number of draws is part of what a seed reproduces.
constexpr int64_t R = F::kRows;
constexpr int64_t C = F::kCols;
constexpr size_t N = static_cast<size_t>(R * C);

// Builds the create callable that run_typed expects. It captures the axis pointer, not the values,
// so the vector must outlive the callable's use. A null axis is passed on as null with length 0.
// With ranged 0 the callers give 0 for lo and hi; scope 1 asks for one width per call instead of
// one per row.
auto broaden(std::vector<double>* axis, double fwhm, int ranged, double lo, double hi, int scope) {
  return [=](qmx_augmentation_instrument_broaden_s** h, qmx_rng_pcg64* g) {
    return qmx_augmentation_instrument_broaden_create(h, g, fwhm, ranged, lo, hi, scope,
                                                      axis != nullptr ? axis->data() : nullptr,
                                                      axis != nullptr ? static_cast<int64_t>(axis->size()) : 0);
  };
}

TEST(Scattering, MatchNumPy) {
  // The case lambdas refer to these vectors and run only in the loop at the end, so they have to
  // live as long as the table.
  std::vector<double> wl = vec(F::kWavelengths, C);
  std::vector<double> axis2 = vec(F::kAxis2nm, C);
  const std::vector<double> X = vec(F::kX, N);
  struct Case {
    const char* what;
    // Each augmenter has its own handle type; std::function hides that so that one table can hold
    // them all.
    std::function<qmx_status_t(std::vector<double>*)> run;
    const double* expected;
    // Absolute closeness is set per case: 1e-15 or 1e-14 where the result is plain arithmetic on
    // each value, 1e-12 where a Gaussian filter sums over many.
    double tolerance;
  };
  const Case cases[] = {
      {"scatter",
       [&](auto* out) {
         return run_typed(
             F::kSeed,
             [](auto** h, qmx_rng_pcg64* g) {
               // The first pair bounds the offset a, the second the gain b.
               return qmx_augmentation_scatter_sim_msc_create(h, g, -0.1, 0.2, 0.8, 1.3);
             },
             qmx_augmentation_scatter_sim_msc_apply, qmx_augmentation_scatter_sim_msc_destroy, X, R, C, out);
       },
       F::kScatterSim, 1e-15},
      {"batch per row, on the axis",
       [&](auto* out) {
         return run_typed(
             F::kSeed,
             [&](auto** h, qmx_rng_pcg64* g) {
               // The 0 before the axis selects a fresh effect per row; the next case passes 1 for
               // a single effect shared by the whole call.
               return qmx_augmentation_batch_effect_create(h, g, 0.05, 0.1, 0.2, 0, wl.data(), C);
             },
             qmx_augmentation_batch_effect_apply, qmx_augmentation_batch_effect_destroy, X, R, C, out);
       },
       F::kBatchPerRow, 1e-14},
      {"batch per call, no axis",
       [&](auto* out) {
         return run_typed(
             F::kSeed,
             [](auto** h, qmx_rng_pcg64* g) {
               // Batch effects accept a missing axis, unlike EMSC and particle size, which require
               // one.
               return qmx_augmentation_batch_effect_create(h, g, 0.05, 0.1, 0.2, 1, nullptr, 0);
             },
             qmx_augmentation_batch_effect_apply, qmx_augmentation_batch_effect_destroy, X, R, C, out);
       },
       F::kBatchPerCall, 1e-15},
      {"EMSC",
       [&](auto* out) {
         return run_typed(
             F::kSeed,
             [&](auto** h, qmx_rng_pcg64* g) {
               // The polynomial order comes after the four bounds here, whereas
               // qmx_aug_emsc_distort_state_new takes it first. The last number before the axis is
               // the correlation between gain and offset.
               return qmx_augmentation_emsc_distort_create(h, g, 0.9, 1.2, -0.05, 0.1, 3, 0.02, 0.6, wl.data(), C);
             },
             qmx_augmentation_emsc_distort_apply, qmx_augmentation_emsc_distort_destroy, X, R, C, out);
       },
       F::kEmsc, 1e-15},
      {"broadening, 2 nm axis, fwhm 10",
       [&](auto* out) {
         // With a 2 nm step, sigma is 10 / 2.3548 / 2 = 2.12 columns, and the filter radius is
         // floor(4 * 2.12 + 0.5) = 8.
         return run_typed(F::kSeed, broaden(&axis2, 10.0, 0, 0.0, 0.0, 0), qmx_augmentation_instrument_broaden_apply,
                          qmx_augmentation_instrument_broaden_destroy, X, R, C, out);
       },
       F::kBroaden, 1e-12},
      {"broadening, width per row",
       [&](auto* out) {
         // The range 6 to 14 is in force here, so each row gets its own sigma, between about 1.27
         // and 2.97 columns.
         return run_typed(F::kSeed, broaden(&axis2, 10.0, 1, 6.0, 14.0, 0), qmx_augmentation_instrument_broaden_apply,
                          qmx_augmentation_instrument_broaden_destroy, X, R, C, out);
       },
       F::kBroadenPerRow, 1e-12},
      {"particle size",
       [&](auto* out) {
         return run_typed(
             F::kSeed,
             [&](auto** h, qmx_rng_pcg64* g) {
               // 0.8 is the strength and the 1 after it switches the path length on; the identity
               // test below sets both to 0.
               return qmx_augmentation_particle_size_create(h, g, 60.0, 40.0, 0, 0.0, 0.0, 50.0, 1.2, 0.8, 1, 0.3,
                                                            wl.data(), C);
             },
             qmx_augmentation_particle_size_apply, qmx_augmentation_particle_size_destroy, X, R, C, out);
       },
       F::kParticleSize, 1e-12},
  };
  for (const Case& c : cases) {
    std::vector<double> out;
    // Must be an ASSERT: out starts empty, and after a failed run there may not be N values to
    // compare.
    ASSERT_EQ(c.run(&out), QMX_STATUS_OK) << c.what;
    aug_test::expect_close(out, c.expected, N, c.tolerance, c.what);
  }
}

// Parameters that leave X as it was, and what each still draws.
TEST(Scattering, IdentityParametersStillDraw) {
  std::vector<double> wl = vec(F::kWavelengths, C);
  const std::vector<double> X = vec(F::kX, N);
  struct Case {
    const char* what;
    std::function<qmx_status_t(std::vector<double>*, qmx_pcg64_engine*)> run;
    // Worked out separately by advancing a fresh engine from the same seed, so the augmenter's own
    // count is not trusted.
    qmx_pcg64_engine expected_after;
  };
  const Case cases[] = {
      {"scatter a = 0, b = 1",
       [&](auto* out, auto* after) {
         return run_typed(
             8,
             [](auto** h, qmx_rng_pcg64* g) {
               // Equal bounds pin a to 0 and b to 1, yet two doubles per row are still drawn.
               return qmx_augmentation_scatter_sim_msc_create(h, g, 0.0, 0.0, 1.0, 1.0);
             },
             qmx_augmentation_scatter_sim_msc_apply, qmx_augmentation_scatter_sim_msc_destroy, X, R, C, out, after);
       },
       aug_test::after_doubles(8, 2 * R)},
      {"batch per call, zero deviations: three normals whatever the rows",
       [&](auto* out, auto* after) {
         return run_typed(
             8,
             [](auto** h, qmx_rng_pcg64* g) {
               // With the per-call flag set the count stays at 3 for any number of rows; per row
               // it would grow with R.
               return qmx_augmentation_batch_effect_create(h, g, 0.0, 0.0, 0.0, 1, nullptr, 0);
             },
             qmx_augmentation_batch_effect_apply, qmx_augmentation_batch_effect_destroy, X, R, C, out, after);
       },
       aug_test::after_normals(8, 3)},
      {"particle size, strength 0, no path length: still c normals per row",
       [&](auto* out, auto* after) {
         return run_typed(
             8,
             [&](auto** h, qmx_rng_pcg64* g) {
               // Strength 0 removes the noise from the output but not from the stream: one normal
               // per row for the size plus C per row for the noise gives R + R * C.
               return qmx_augmentation_particle_size_create(h, g, 60.0, 40.0, 0, 0.0, 0.0, 50.0, 1.2, 0.0, 0, 0.3,
                                                            wl.data(), C);
             },
             qmx_augmentation_particle_size_apply, qmx_augmentation_particle_size_destroy, X, R, C, out, after);
       },
       aug_test::after_normals(8, R + R * C)},
  };
  for (const Case& c : cases) {
    std::vector<double> out;
    qmx_pcg64_engine after{};
    ASSERT_EQ(c.run(&out, &after), QMX_STATUS_OK) << c.what;
    // Compared bit for bit, since an identity setting must not even round.
    aug_test::expect_bits(out, X.data(), N, c.what);
    EXPECT_TRUE(aug_test::same_position(after, c.expected_after)) << c.what;
  }
}

TEST(Scattering, BatchPositionWithoutAnAxisOnOneColumnIsZero) {
  // Only the slope has a deviation, 5; the other two are 0, so any change in the output could come
  // only from the slope term.
  auto* state = qmx_aug_batch_effect_state_new(1, 0.0, 5.0, 0.0);
  std::vector<double> x = {1.5, -2.0, 3.25}, out(3);
  qmx_pcg64_engine g = aug_test::seeded(1);
  // With one column the positions span nothing. The small divisor keeps position 0 at 0, where 0 /
  // 0 would turn the whole column into NaN.
  ASSERT_EQ(qmx_aug_batch_effect_apply_impl(state, &g, x.data(), 3, 1, nullptr, out.data()), QMX_STATUS_OK);
  EXPECT_EQ(out, x);  // a large slope times position 0 / 1e-10
  qmx_aug_batch_effect_state_free(state);
}

TEST(Scattering, EmscAxisAndCorrelation) {
  // Equal axis values: x = 0, so no polynomial term; on one row the order only adds draws.
  const std::vector<double> flat(C, 1500.0);
  const std::vector<double> x = vec(F::kX, C);
  // Runs one row and leaves the engine with the caller, so that its position can be checked
  // afterwards. The status is tested with EXPECT because ASSERT cannot be used in a function that
  // returns a value.
  auto run = [&](int32_t order, double correlation, const std::vector<double>& axis, qmx_pcg64_engine* g) {
    auto* state = qmx_aug_emsc_distort_state_new(order, 0.9, 1.2, -0.05, 0.1, 0.5, correlation);
    std::vector<double> out(C);
    EXPECT_EQ(qmx_aug_emsc_distort_apply_impl(state, g, x.data(), 1, C, axis.data(), out.data()), QMX_STATUS_OK);
    qmx_aug_emsc_distort_state_free(state);
    return out;
  };
  // Both engines start at the same seed, so the two runs share their gain and offset and differ
  // only in the order.
  qmx_pcg64_engine g3 = aug_test::seeded(2);
  qmx_pcg64_engine g0 = aug_test::seeded(2);
  const std::vector<double> with_terms = run(3, 0.3, flat, &g3);
  const std::vector<double> without = run(0, 0.3, flat, &g0);
  aug_test::expect_bits(with_terms, without.data(), C, "flat axis");
  // Gain, offset and one normal for each of the 3 polynomial terms; order 0 stops after the first
  // two.
  EXPECT_TRUE(aug_test::same_position(g3, aug_test::after_normals(2, 5)));
  EXPECT_TRUE(aug_test::same_position(g0, aug_test::after_normals(2, 2)));

  // Correlation 1: the offset follows from the gain; its own normal is drawn all the same.
  qmx_pcg64_engine g = aug_test::seeded(5);
  const std::vector<double> out = run(0, 1.0, flat, &g);
  EXPECT_TRUE(aug_test::same_position(g, aug_test::after_normals(5, 2)));
  qmx_pcg64_engine h = aug_test::seeded(5);
  // The allowed range counts as four standard deviations: sm = 0.3 * 0.25 = 0.075 and sa = 0.15 *
  // 0.25 = 0.0375.
  const double sm = (1.2 - 0.9) * 0.25, sa = (0.1 - -0.05) * 0.25;
  // The gain is centred on 1.05 and then clamped, so draws beyond two deviations land on 0.9 or
  // 1.2.
  const double m = std::fmin(1.2, std::fmax(0.9, qmx_pcg64_engine_standard_normal(&h) * sm + (0.9 + 1.2) * 0.5));
  // The offset falls as the gain rises, measured from a gain of 1 and not from the centre 1.05.
  // For m = 1.05 it is 0.025 - 0.0375 * (0.05 / 0.075) = 0; for m = 1.2 it would be -0.075 and is
  // clamped to -0.05.
  const double a = std::fmin(0.1, std::fmax(-0.05, (-0.05 + 0.1) * 0.5 - (sa * 1.0) * ((m - 1.0) / sm)));
  for (int64_t j = 0; j < C; ++j) EXPECT_DOUBLE_EQ(out[j], x[j] * m + a);
}

TEST(Scattering, BroadeningSpacingAndWidths) {
  const std::vector<double> X = vec(F::kX, N);
  // A NaN step sorts last: the median of the other steps still gives 2 nm.
  std::vector<double> nan_end = vec(F::kAxis2nm, C);
  // Only the last step touches this value, so a single NaN enters the sort.
  nan_end[C - 1] = std::nan("");
  std::vector<double> out;
  qmx_pcg64_engine after{};
  // Seed 1 can still match values made with another seed because a fixed width draws nothing.
  ASSERT_EQ(run_typed(1, broaden(&nan_end, 10.0, 0, 0.0, 0.0, 0), qmx_augmentation_instrument_broaden_apply,
                      qmx_augmentation_instrument_broaden_destroy, X, R, C, &out, &after),
            QMX_STATUS_OK);
  aug_test::expect_close(out, F::kBroaden, N, 1e-12, "NaN at the end of the axis");
  EXPECT_TRUE(aug_test::same_position(after, aug_test::seeded(1)));  // no range: nothing drawn

  // A decreasing axis gives a negative sigma: 1 at the first row. A width whose filter would
  // leave 32 bits: likewise.
  std::vector<double> down(C);
  for (int64_t j = 0; j < C; ++j) down[j] = 2000.0 - 2.0 * static_cast<double>(j);
  std::vector<double> axis2 = vec(F::kAxis2nm, C);
  // The median step is -2, so sigma comes out as 10 / 2.3548 / -2, about -2.12 columns.
  EXPECT_EQ(run_typed(1, broaden(&down, 10.0, 0, 0.0, 0.0, 0), qmx_augmentation_instrument_broaden_apply,
                      qmx_augmentation_instrument_broaden_destroy, X, R, C, &out),
            QMX_STATUS_INVALID_ARGUMENT);
  // Here sigma would be about 2e299 columns, far past any radius an int32 can hold.
  EXPECT_EQ(run_typed(1, broaden(&axis2, 1e300, 0, 0.0, 0.0, 0), qmx_augmentation_instrument_broaden_apply,
                      qmx_augmentation_instrument_broaden_destroy, X, R, C, &out),
            QMX_STATUS_INVALID_ARGUMENT);

  // One width per call: every row filtered alike.
  std::vector<double> same_rows(2 * C);
  // Both rows are copies of the first spectrum, so any difference in the output could come only
  // from a difference in width.
  for (int64_t j = 0; j < 2 * C; ++j) same_rows[j] = X[j % C];
  // No axis means a step of one column. The width is drawn from 2 to 6, and scope 1 makes that a
  // single draw for both rows, as the position check confirms.
  ASSERT_EQ(run_typed(1, broaden(nullptr, 10.0, 1, 2.0, 6.0, 1), qmx_augmentation_instrument_broaden_apply,
                      qmx_augmentation_instrument_broaden_destroy, same_rows, 2, C, &out, &after),
            QMX_STATUS_OK);
  for (int64_t j = 0; j < C; ++j) EXPECT_EQ(out[j], out[C + j]);
  EXPECT_TRUE(aug_test::same_position(after, aug_test::after_doubles(1, 1)));

  // Broadening in place equals a separate output.
  std::vector<double> io = X;
  // A filter reads neighbouring columns, so results written over the input too early would feed
  // into later ones; matching the reference rules that out.
  ASSERT_EQ(aug_test::run_typed_in_place(F::kSeed, broaden(&axis2, 10.0, 0, 0.0, 0.0, 0),
                                         qmx_augmentation_instrument_broaden_apply,
                                         qmx_augmentation_instrument_broaden_destroy, R, C, &io),
            QMX_STATUS_OK);
  aug_test::expect_close(io, F::kBroaden, N, 1e-12, "in place");
}

// The axis steps' scratch is reported (9, before any draw), not replaced by a unit step.
TEST(Scattering, AllocationFailuresAreReported) {
  const std::vector<double> axis2 = vec(F::kAxis2nm, C);
  const std::vector<double> X = vec(F::kX, N);
  // The states are made up front, outside the reach of the injected failures. This one has a width
  // range, so it would draw if it got past its scratch, which gives the unchanged engine below its
  // meaning.
  auto* broad = qmx_aug_instrument_broaden_state_new(1, 0, 10.0, 6.0, 14.0);
  auto* scatter = qmx_aug_scatter_sim_state_new(0.0, 1.0, 0.5, 1.5);
  auto* batch = qmx_aug_batch_effect_state_new(0, 0.1, 0.1, 0.1);
  auto* emsc = qmx_aug_emsc_distort_state_new(2, 0.9, 1.1, 0.0, 0.1, 0.1, 0.0);
  auto* particle = qmx_aug_particle_size_state_new(0, 1, 60.0, 10.0, 0.0, 0.0, 50.0, 1.0, 1.0, 0.2);
  using Kernel = std::function<qmx_status_t(qmx_rng_pcg64*, double*)>;
  const std::pair<const char*, Kernel> kernels[] = {
      {"broadening",
       [&](auto* g, double* o) {
         return qmx_aug_instrument_broaden_apply_impl(broad, g, X.data(), R, C, axis2.data(), o);
       }},
      {"scatter", [&](auto* g, double* o) { return qmx_aug_scatter_sim_apply_impl(scatter, g, X.data(), R, C, o); }},
      {"batch",
       [&](auto* g, double* o) { return qmx_aug_batch_effect_apply_impl(batch, g, X.data(), R, C, axis2.data(), o); }},
      {"EMSC",
       [&](auto* g, double* o) { return qmx_aug_emsc_distort_apply_impl(emsc, g, X.data(), R, C, axis2.data(), o); }},
      {"particle size",
       [&](auto* g, double* o) {
         return qmx_aug_particle_size_apply_impl(particle, g, X.data(), R, C, axis2.data(), o);
       }},
  };
  for (const auto& [what, kernel] : kernels) {
    // Filled with -1 so that a partial write before the failure would show.
    std::vector<double> out(N, -1.0);
    qmx_pcg64_engine g = aug_test::seeded(1);
    {
      // Fails the very first allocation. The inner braces end the injection before the checks
      // below, which allocate a vector themselves.
      qmx::testing::FailAllocation fail(0);
      EXPECT_EQ(kernel(&g, out.data()), QMX_STATUS_OUT_OF_MEMORY) << what;
    }
    EXPECT_TRUE(aug_test::same_position(g, aug_test::seeded(1))) << what;
    EXPECT_EQ(out, std::vector<double>(N, -1.0)) << what;
  }
  // Particle size's filter is made before its draws too.
  std::vector<double> out(N);
  qmx_pcg64_engine g = aug_test::seeded(1);
  {
    // Lets two allocations through and fails the third, which must still come before the first
    // draw.
    qmx::testing::FailAllocation fail(2);
    EXPECT_EQ(qmx_aug_particle_size_apply_impl(particle, &g, X.data(), R, C, axis2.data(), out.data()),
              QMX_STATUS_OUT_OF_MEMORY);
  }
  EXPECT_TRUE(aug_test::same_position(g, aug_test::seeded(1)));
  // The checks above are all EXPECTs, so a failing one does not return early and these frees are
  // still reached.
  qmx_aug_instrument_broaden_state_free(broad);
  qmx_aug_scatter_sim_state_free(scatter);
  qmx_aug_batch_effect_state_free(batch);
  qmx_aug_emsc_distort_state_free(emsc);
  qmx_aug_particle_size_state_free(particle);
}

TEST(Scattering, KernelChecks) {
  auto* scatter = qmx_aug_scatter_sim_state_new(0.0, 1.0, 0.5, 1.5);
  auto* batch = qmx_aug_batch_effect_state_new(0, 0.1, 0.1, 0.1);
  auto* emsc = qmx_aug_emsc_distort_state_new(2, 0.9, 1.1, 0.0, 0.1, 0.1, 0.0);
  auto* broad = qmx_aug_instrument_broaden_state_new(0, 0, 10.0, 0.0, 0.0);
  auto* particle = qmx_aug_particle_size_state_new(0, 1, 60.0, 10.0, 0.0, 0.0, 50.0, 1.0, 1.0, 0.2);
  // A state that failed to build would make every call return the null-pointer status and hide
  // which argument was being tested.
  ASSERT_TRUE(scatter && batch && emsc && broad && particle);
  using Kernel =
      std::function<qmx_status_t(bool, qmx_rng_pcg64*, const double*, int64_t, int64_t, const double*, double*)>;
  struct Entry {
    const char* what;
    // Decides which status a null axis must give. EMSC and particle size need the axis; the other
    // three run without it.
    bool axis_required;
    Kernel kernel;
  };
  const Entry kernels[] = {
      {"scatter", false,
       [&](bool ns, auto* g, auto* x, int64_t r, int64_t c, auto*, auto* o) {
         // ns swaps the state for null while the other arguments stay valid. The axis parameter is
         // left unnamed because scatter does not take one.
         return qmx_aug_scatter_sim_apply_impl(ns ? nullptr : scatter, g, x, r, c, o);
       }},
      {"batch", false,
       [&](bool ns, auto* g, auto* x, int64_t r, int64_t c, auto* w, auto* o) {
         return qmx_aug_batch_effect_apply_impl(ns ? nullptr : batch, g, x, r, c, w, o);
       }},
      {"EMSC", true,
       [&](bool ns, auto* g, auto* x, int64_t r, int64_t c, auto* w, auto* o) {
         return qmx_aug_emsc_distort_apply_impl(ns ? nullptr : emsc, g, x, r, c, w, o);
       }},
      {"broadening", false,
       [&](bool ns, auto* g, auto* x, int64_t r, int64_t c, auto* w, auto* o) {
         return qmx_aug_instrument_broaden_apply_impl(ns ? nullptr : broad, g, x, r, c, w, o);
       }},
      {"particle size", true,
       [&](bool ns, auto* g, auto* x, int64_t r, int64_t c, auto* w, auto* o) {
         return qmx_aug_particle_size_apply_impl(ns ? nullptr : particle, g, x, r, c, w, o);
       }},
  };
  // A 2 by 3 input with a matching axis of 3, valid in every respect, so each call below spoils
  // one thing at a time. The 7s in out reveal any write.
  std::vector<double> x(6, 1.0), wl = {1400.0, 1450.0, 1500.0}, out(6, 7.0);
  for (const auto& [what, axis_required, kernel] : kernels) {
    SCOPED_TRACE(what);
    qmx_pcg64_engine g = aug_test::seeded(1);
    const qmx_pcg64_engine start = g;
    EXPECT_EQ(kernel(true, &g, x.data(), 2, 3, wl.data(), out.data()), QMX_STATUS_NULL_POINTER);
    EXPECT_EQ(kernel(false, nullptr, x.data(), 2, 3, wl.data(), out.data()), QMX_STATUS_NULL_POINTER);
    EXPECT_EQ(kernel(false, &g, nullptr, 2, 3, wl.data(), out.data()), QMX_STATUS_NULL_POINTER);
    EXPECT_EQ(kernel(false, &g, x.data(), 2, 3, wl.data(), nullptr), QMX_STATUS_NULL_POINTER);
    // A missing required axis is 2 before a negative extent is 1.
    EXPECT_EQ(kernel(false, &g, x.data(), -2, 3, nullptr, out.data()),
              axis_required ? QMX_STATUS_NULL_POINTER : QMX_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(kernel(false, &g, x.data(), 2, -3, wl.data(), out.data()), QMX_STATUS_INVALID_ARGUMENT);
    // No rows is not an error: it succeeds without drawing or writing.
    EXPECT_EQ(kernel(false, &g, x.data(), 0, 3, wl.data(), out.data()), QMX_STATUS_OK);
    // Checked once after all the calls, since neither the refused ones nor the empty one may move
    // the engine or touch out.
    EXPECT_TRUE(aug_test::same_position(g, start));
    EXPECT_EQ(out, std::vector<double>(6, 7.0));
  }
  qmx_aug_scatter_sim_state_free(scatter);
  qmx_aug_batch_effect_state_free(batch);
  qmx_aug_emsc_distort_state_free(emsc);
  qmx_aug_instrument_broaden_state_free(broad);
  qmx_aug_particle_size_state_free(particle);
}

}  // namespace
