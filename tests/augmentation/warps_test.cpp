// Wavelength warps against numpy.interp over the same PCG64 draws
// (tests/fixtures/gen_augmenters.py), their identity settings, the axis they accept, in-place
// use and their failures.
#include "augmentation/warps.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "augmentation/aug_test_support.hpp"
#include "augmentation/draws.hpp"
#include "fixtures/augmenters_ref.hpp"
#include "support/alloc_failure.hpp"

namespace {

namespace F = fixtures::augmenters;
using aug_test::run_typed;
using aug_test::vec;

// The fixture input is R rows by C columns in row-major order, N values in all; R also scales the
// expected number of draws in IdentitySettings.
constexpr int64_t R = F::kRows;
constexpr int64_t C = F::kCols;
constexpr size_t N = static_cast<size_t>(R * C);

// A null vector pointer stands for "no axis". This function and axis_len must be used as a pair,
// so that a missing axis reaches the create call as a null pointer with length 0.
const double* axis_or_null(const std::vector<double>* axis) { return axis != nullptr ? axis->data() : nullptr; }
int64_t axis_len(const std::vector<double>* axis) { return axis != nullptr ? static_cast<int64_t>(axis->size()) : 0; }

// Binds the settings and leaves the handle and generator open, which is the create signature that
// runner passes on. The lambda copies the axis pointer, not the vector behind it, so the vector
// must outlive every run of the returned callable. The three factories below work the same way.
auto magnitude(const std::vector<double>* axis, int32_t k, double lo, double hi) {
  return [=](qmx_augmentation_magnitude_warp_s** h, qmx_rng_pcg64* g) {
    return qmx_augmentation_magnitude_warp_create(h, g, k, lo, hi, axis_or_null(axis), axis_len(axis));
  };
}
auto local(const std::vector<double>* axis, int32_t k, double max_shift) {
  return [=](qmx_augmentation_local_warp_s** h, qmx_rng_pcg64* g) {
    return qmx_augmentation_local_warp_create(h, g, k, max_shift, axis_or_null(axis), axis_len(axis));
  };
}
auto shift(const std::vector<double>* axis, double lo, double hi) {
  return [=](qmx_augmentation_wavelength_shift_s** h, qmx_rng_pcg64* g) {
    return qmx_augmentation_wavelength_shift_create(h, g, lo, hi, axis_or_null(axis), axis_len(axis));
  };
}
auto stretch(const std::vector<double>* axis, double lo, double hi) {
  return [=](qmx_augmentation_wavelength_stretch_s** h, qmx_rng_pcg64* g) {
    return qmx_augmentation_wavelength_stretch_create(h, g, lo, hi, axis_or_null(axis), axis_len(axis));
  };
}

// A warp run two ways: into a separate output, and with out = X.
using WarpRun = std::function<qmx_status_t(const std::vector<double>& X, int64_t rows, int64_t cols, bool in_place,
                                           std::vector<double>* out, qmx_pcg64_engine* after)>;

// H is deduced from the apply and destroy functions and then hidden behind WarpRun, so warps with
// four different handle types can sit in one table of cases.
template <class H, class Create>
WarpRun runner(uint64_t seed, Create create, qmx_status_t (*apply)(H*, qmx_matrix_view_t, qmx_matrix_view_t),
               void (*destroy)(H*)) {
  // Everything is captured by value, the seed included, so a runner can be called repeatedly and
  // each call passes on the same seed. That is what lets the separate and in-place runs be held to
  // one expected result.
  return [=](const std::vector<double>& X, int64_t rows, int64_t cols, bool in_place, std::vector<double>* out,
             qmx_pcg64_engine* after) {
    // Only this branch fills `after`; an in-place run ignores it, so a test that checks the
    // generator's position has to run with in_place false.
    if (!in_place) return run_typed(seed, create, apply, destroy, X, rows, cols, out, after);
    *out = X;
    // `out` already holds a copy of X and serves as both input and output here. X itself stays
    // unchanged for the next run.
    return aug_test::run_typed_in_place(seed, create, apply, destroy, rows, cols, out);
  };
}

TEST(Warps, MatchNumPySeparateAndInPlace) {
  const std::vector<double> wl = vec(F::kWavelengths, C);
  const std::vector<double> X = vec(F::kX, N);
  struct Case {
    const char* what;
    WarpRun run;
    const double* expected;
  };
  // All four warps start from the same seed, and each has its own reference array computed on the
  // same wavelength axis.
  const Case cases[] = {
      {"magnitude",
       runner(F::kSeed, magnitude(&wl, 5, 0.8, 1.25), qmx_augmentation_magnitude_warp_apply,
              qmx_augmentation_magnitude_warp_destroy),
       F::kMagnitudeWarp},
      {"local",
       runner(F::kSeed, local(&wl, 5, 30.0), qmx_augmentation_local_warp_apply, qmx_augmentation_local_warp_destroy),
       F::kLocalWarp},
      {"shift",
       runner(F::kSeed, shift(&wl, -40.0, 40.0), qmx_augmentation_wavelength_shift_apply,
              qmx_augmentation_wavelength_shift_destroy),
       F::kShift},
      {"stretch",
       runner(F::kSeed, stretch(&wl, 0.9, 1.15), qmx_augmentation_wavelength_stretch_apply,
              qmx_augmentation_wavelength_stretch_destroy),
       F::kStretch},
  };
  for (const Case& c : cases) {
    // Both ways are compared with the same reference, so a warp that overwrote a value it still
    // had to read would fail in the second pass.
    for (const bool in_place : {false, true}) {
      std::vector<double> out;
      ASSERT_EQ(c.run(X, R, C, in_place, &out, nullptr), QMX_STATUS_OK) << c.what;
      aug_test::expect_close(out, c.expected, N, 1e-13, in_place ? "in place" : c.what);
    }
  }
}

// Settings that keep X: interpolation at the nodes themselves computes
// (x_j - x_{j-1}) * 1 + x_{j-1}, so X comes back to rounding, not always bit for bit, except
// for a gain of 1. Each still draws its values.
TEST(Warps, IdentitySettings) {
  const std::vector<double> X = vec(F::kX, N);
  const std::vector<double> wl = vec(F::kWavelengths, C);
  struct Case {
    const char* what;
    WarpRun run;
    int64_t draws;
    bool exact;
  };
  // The draw counts follow from the settings: shift and stretch take one value per row, hence R,
  // while the local and magnitude warps take one per control point per row, hence 4 * R and 6 * R.
  const Case cases[] = {
      {"shift [0, 0]",
       runner(12, shift(nullptr, 0.0, 0.0), qmx_augmentation_wavelength_shift_apply,
              qmx_augmentation_wavelength_shift_destroy),
       R, false},
      {"stretch 1 on the index axis",
       runner(12, stretch(nullptr, 1.0, 1.0), qmx_augmentation_wavelength_stretch_apply,
              qmx_augmentation_wavelength_stretch_destroy),
       R, false},
      {"max shift 0",
       runner(12, local(&wl, 4, 0.0), qmx_augmentation_local_warp_apply, qmx_augmentation_local_warp_destroy), 4 * R,
       false},
      {"gain 1",
       runner(12, magnitude(nullptr, 6, 1.0, 1.0), qmx_augmentation_magnitude_warp_apply,
              qmx_augmentation_magnitude_warp_destroy),
       6 * R, true},
  };
  for (const Case& c : cases) {
    std::vector<double> out;
    qmx_pcg64_engine after{};
    ASSERT_EQ(c.run(X, R, C, false, &out, &after), QMX_STATUS_OK) << c.what;
    // Compares the engine after the run with one seeded alike and advanced by exactly c.draws
    // doubles, so skipping the draws because the setting changes nothing would fail, as would
    // drawing too many.
    EXPECT_TRUE(aug_test::same_position(after, aug_test::after_doubles(12, c.draws))) << c.what;
    for (int64_t i = 0; i < R; ++i) {
      for (int64_t j = 0; j < C; ++j) {
        const double x = X[i * C + j];
        // The first column has no left neighbour and must come back exactly, as must every column
        // for gain 1. Elsewhere the rounding error scales with the larger of the two nodes: for
        // neighbours 2 and 1 the bound is 4e-16 * 2 = 8e-16.
        const double bound = j == 0 || c.exact ? 0.0 : 4e-16 * std::fmax(std::fabs(X[i * C + j - 1]), std::fabs(x));
        EXPECT_LE(std::fabs(out[i * C + j] - x), bound) << c.what << " at " << i << ", " << j;
      }
    }
  }
}

TEST(Warps, FarShiftsAndStretches) {
  const std::vector<double> X = {1, 2, 3, 4, 5, 9, 8, 7, 6, 5};
  struct Case {
    const char* what;
    WarpRun run;
    std::vector<double> expected;
  };
  // Equal lower and upper limits fix the drawn value, so the expected numbers don't depend on the
  // seed. Without an axis the columns sit at 0 to 4. With shift -100 both rows give 5 throughout,
  // because both end in 5.
  const Case cases[] = {
      // Beyond the axis span the end values are held: a positive shift reads the first.
      {"shift +100",
       runner(1, shift(nullptr, 100.0, 100.0), qmx_augmentation_wavelength_shift_apply,
              qmx_augmentation_wavelength_shift_destroy),
       {1, 1, 1, 1, 1, 9, 9, 9, 9, 9}},
      {"shift -100",
       runner(1, shift(nullptr, -100.0, -100.0), qmx_augmentation_wavelength_shift_apply,
              qmx_augmentation_wavelength_shift_destroy),
       {5, 5, 5, 5, 5, 5, 5, 5, 5, 5}},
      // A huge factor reads every column at the axis mean 2: the value there.
      {"stretch 1e12",
       runner(1, stretch(nullptr, 1e12, 1e12), qmx_augmentation_wavelength_stretch_apply,
              qmx_augmentation_wavelength_stretch_destroy),
       {3, 3, 3, 3, 3, 7, 7, 7, 7, 7}},
  };
  for (const Case& c : cases) {
    std::vector<double> out;
    ASSERT_EQ(c.run(X, 2, 5, false, &out, nullptr), QMX_STATUS_OK) << c.what;
    // The tolerance matters for the stretch: column 0 is read at 2 - 2/1e12, not exactly at 2,
    // which moves the result by about 2e-12.
    for (size_t k = 0; k < X.size(); ++k) EXPECT_NEAR(out[k], c.expected[k], 1e-9) << c.what << " at " << k;
  }
  // Local warp with a positive displacement: the first column reads the flat first value.
  std::vector<double> out;
  ASSERT_EQ(runner(1, local(nullptr, 2, 3.0), qmx_augmentation_local_warp_apply, qmx_augmentation_local_warp_destroy)(
                X, 2, 5, false, &out, nullptr),
            QMX_STATUS_OK);
  // Replays the first draw on a second engine with the same seed. The exact comparison that
  // follows relies on a positive displacement, so the test stops here if the seed doesn't give
  // one.
  qmx_pcg64_engine g = aug_test::seeded(1);
  ASSERT_GT(qmx_aug_uniform(&g, -3.0, 3.0), 0.0);  // the first control point's displacement
  EXPECT_EQ(out[0], X[0]);
}

// The axis is resampled along: finite and non-decreasing, or none at all.
TEST(Warps, AxisMustBeSorted) {
  struct Case {
    std::vector<double> axis;
    bool given;
    qmx_status_t expected;
  };
  // The infinite axis is in ascending order, so only a finiteness check can refuse it. NaN makes
  // every ordered comparison false, so a plain search for a decreasing pair would miss it.
  // Repeated values are allowed.
  const Case cases[] = {
      {{1500.0, 1400.0, 1300.0}, true, QMX_STATUS_INVALID_ARGUMENT},
      {{1300.0, std::nan(""), 1500.0}, true, QMX_STATUS_INVALID_ARGUMENT},
      {{-INFINITY, 1400.0, 1500.0}, true, QMX_STATUS_INVALID_ARGUMENT},
      {{1400.0, 1400.0, 1500.0}, true, QMX_STATUS_OK},
      {{}, false, QMX_STATUS_OK},
  };
  aug_test::Rng rng(1);
  for (const Case& c : cases) {
    const double* a = c.given ? c.axis.data() : nullptr;
    // With no axis the pointer is null but the length is still 5, and creation has to succeed all
    // the same.
    const int64_t n = c.given ? static_cast<int64_t>(c.axis.size()) : 5;
    // Gives the handles a non-null starting value that is no real object. A refused create has to
    // replace it with null; otherwise the destroy calls below would be handed the address of this
    // int.
    static int stale = 0;
    auto* lw = reinterpret_cast<qmx_augmentation_local_warp_s*>(&stale);
    auto* mw = reinterpret_cast<qmx_augmentation_magnitude_warp_s*>(&stale);
    auto* sh = reinterpret_cast<qmx_augmentation_wavelength_shift_s*>(&stale);
    auto* st = reinterpret_cast<qmx_augmentation_wavelength_stretch_s*>(&stale);
    EXPECT_EQ(qmx_augmentation_local_warp_create(&lw, rng.get(), 3, 10.0, a, n), c.expected);
    EXPECT_EQ(qmx_augmentation_magnitude_warp_create(&mw, rng.get(), 3, 0.9, 1.1, a, n), c.expected);
    EXPECT_EQ(qmx_augmentation_wavelength_shift_create(&sh, rng.get(), -1.0, 1.0, a, n), c.expected);
    EXPECT_EQ(qmx_augmentation_wavelength_stretch_create(&st, rng.get(), 0.9, 1.1, a, n), c.expected);
    EXPECT_EQ(lw != nullptr, c.expected == QMX_STATUS_OK);
    EXPECT_EQ(mw != nullptr, c.expected == QMX_STATUS_OK);
    qmx_augmentation_local_warp_destroy(lw);
    qmx_augmentation_magnitude_warp_destroy(mw);
    qmx_augmentation_wavelength_shift_destroy(sh);
    qmx_augmentation_wavelength_stretch_destroy(st);
  }
}

TEST(Warps, KernelChecks) {
  std::vector<double> axis100(100);
  for (int j = 0; j < 100; ++j) axis100[j] = 1000.0 + j;
  qmx_pcg64_engine g = aug_test::seeded(1);
  // All four states are given the same engine g, so a single position check on g serves every
  // kernel below.
  auto* mag = qmx_aug_magnitude_warp_state_new(&g, 3, axis100.data(), 100, 0.9, 1.1);
  auto* loc = qmx_aug_local_warp_state_new(&g, 3, axis100.data(), 100, 2.0);
  auto* sh = qmx_aug_wavelength_shift_state_new(&g, axis100.data(), 100, -1.0, 1.0);
  auto* st = qmx_aug_wavelength_stretch_state_new(&g, axis100.data(), 100, 0.9, 1.1);
  ASSERT_TRUE(mag && loc && sh && st);
  // Each of these four calls has one bad argument: no engine, a single control point, an axis of
  // length 0, and a stretch range starting at 0.
  EXPECT_EQ(qmx_aug_magnitude_warp_state_new(nullptr, 3, nullptr, 0, 0.9, 1.1), nullptr);
  EXPECT_EQ(qmx_aug_magnitude_warp_state_new(&g, 1, nullptr, 0, 0.9, 1.1), nullptr);
  EXPECT_EQ(qmx_aug_local_warp_state_new(&g, 3, axis100.data(), 0, 2.0), nullptr);
  EXPECT_EQ(qmx_aug_wavelength_stretch_state_new(&g, nullptr, 0, 0.0, 1.1), nullptr);
  using Kernel = std::function<qmx_status_t(bool, const double*, int64_t, int64_t, double*)>;
  // Wraps the four apply functions in one signature; `ns` true replaces the state with null. The
  // lambdas refer to the local state pointers, so the states may be freed only after the loop.
  const std::pair<const char*, Kernel> kernels[] = {
      {"magnitude", [&](bool ns, auto* x, int64_t r, int64_t c,
                        auto* o) { return qmx_aug_magnitude_warp_state_apply(ns ? nullptr : mag, x, r, c, o); }},
      {"local", [&](bool ns, auto* x, int64_t r, int64_t c,
                    auto* o) { return qmx_aug_local_warp_state_apply(ns ? nullptr : loc, x, r, c, o); }},
      {"shift", [&](bool ns, auto* x, int64_t r, int64_t c,
                    auto* o) { return qmx_aug_wavelength_shift_state_apply(ns ? nullptr : sh, x, r, c, o); }},
      {"stretch", [&](bool ns, auto* x, int64_t r, int64_t c,
                      auto* o) { return qmx_aug_wavelength_stretch_state_apply(ns ? nullptr : st, x, r, c, o); }},
  };
  // The output starts at -1, a value that differs from the input's 1, so that any write to it
  // shows.
  std::vector<double> x(200, 1.0), out(200, -1.0);
  for (const auto& [what, kernel] : kernels) {
    SCOPED_TRACE(what);
    const qmx_pcg64_engine start = g;
    EXPECT_EQ(kernel(true, x.data(), 2, 100, out.data()), QMX_STATUS_NULL_POINTER);
    EXPECT_EQ(kernel(false, nullptr, 2, 100, out.data()), QMX_STATUS_NULL_POINTER);
    EXPECT_EQ(kernel(false, x.data(), 2, 100, nullptr), QMX_STATUS_NULL_POINTER);
    EXPECT_EQ(kernel(false, x.data(), -2, 100, out.data()), QMX_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(kernel(false, x.data(), 0, 100, out.data()), QMX_STATUS_OK);
    // The states were built on a 100-point axis, so 99 columns can't be matched to it.
    EXPECT_EQ(kernel(false, x.data(), 2, 99, out.data()), QMX_STATUS_SHAPE_MISMATCH);
    {
      // The block ends the forced failure before the checks below, which allocate a vector of
      // their own.
      qmx::testing::FailAllocation fail(0);
      EXPECT_EQ(kernel(false, x.data(), 2, 100, out.data()), QMX_STATUS_OUT_OF_MEMORY);
    }
    // None of the calls above may advance the engine or touch the output, including the one with
    // zero rows and the one that ran out of memory. A kernel therefore has to get its memory
    // before it draws.
    EXPECT_TRUE(aug_test::same_position(g, start));
    EXPECT_EQ(out, std::vector<double>(200, -1.0));
  }
  // The typed apply tests the axis length the same way.
  qmx_augmentation_wavelength_shift_s* h = nullptr;
  ASSERT_EQ(qmx_augmentation_wavelength_shift_create(&h, &g, 0.0, 1.0, axis100.data(), 100), QMX_STATUS_OK);
  EXPECT_EQ(qmx_augmentation_wavelength_shift_apply(h, aug_test::view(x, 2, 99), aug_test::view(out, 2, 99)),
            QMX_STATUS_SHAPE_MISMATCH);
  qmx_augmentation_wavelength_shift_destroy(h);
  qmx_aug_magnitude_warp_state_free(mag);
  qmx_aug_local_warp_state_free(loc);
  qmx_aug_wavelength_shift_state_free(sh);
  qmx_aug_wavelength_stretch_state_free(st);
}

}  // namespace
