// Moisture and temperature augmenters against NumPy/SciPy expressions (numpy.interp and
// scipy.ndimage.gaussian_filter1d over the same PCG64 draws; tests/fixtures/gen_augmenters.py),
// the axis they accept, their edge cases and failures.
#include "augmentation/moisture_temperature.hpp"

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

constexpr int64_t R = F::kRows;
constexpr int64_t C = F::kCols;
constexpr size_t N = static_cast<size_t>(R * C);

// Moisture with a range of water activity or a fixed change; shift and intensity switchable.
auto moisture(std::vector<double>* axis, bool ranged, double delta, double bound_shift, double content, int shift,
              int intensity) {
  // The lambda copies the axis pointer, not the values, so the vector must outlive the create call
  // made through it, and its size is read at that time. With ranged set the change comes from the
  // range 0.2 to 0.9, otherwise it is delta.
  return [=](qmx_augmentation_moisture_s** h, qmx_rng_pcg64* g) {
    return qmx_augmentation_moisture_create(h, g, delta, ranged ? 1 : 0, 0.2, 0.9, 0.5, 0.7, bound_shift, content,
                                            shift, intensity, axis->data(), static_cast<int64_t>(axis->size()));
  };
}

// Like moisture(), this returns the create step, which run_typed calls with its own handle and
// generator. With ranged set the change is drawn from -40 to 120, otherwise it is delta. The last
// four flags turn on the shift, intensity and broadening effects and choose regions over the whole
// axis.
auto temperature(std::vector<double>* axis, bool ranged, double delta, int shift, int intensity, int broadening,
                 int regional) {
  return [=](qmx_augmentation_temperature_s** h, qmx_rng_pcg64* g) {
    return qmx_augmentation_temperature_create(h, g, delta, ranged ? 1 : 0, -40.0, 120.0, shift, intensity, broadening,
                                               regional, axis->data(), static_cast<int64_t>(axis->size()));
  };
}

TEST(Environment, MatchNumPy) {
  std::vector<double> wl = vec(F::kWavelengths, C);
  const std::vector<double> X = vec(F::kX, N);
  // The two augmenters have different handle types, so each case hides its create, apply and
  // destroy calls in a std::function that leaves only the output and the status. The lambdas hold
  // wl and X by reference and must not outlive the test body.
  struct Case {
    const char* what;
    std::function<qmx_status_t(std::vector<double>*)> run;
    const double* expected;
  };
  const Case cases[] = {
      {"moisture",
       [&](auto* out) {
         return run_typed(F::kSeed, moisture(&wl, true, 0.0, 30.0, 0.25, 1, 1), qmx_augmentation_moisture_apply,
                          qmx_augmentation_moisture_destroy, X, R, C, out);
       },
       F::kMoisture},
      {"temperature by region",
       [&](auto* out) {
         return run_typed(F::kSeed, temperature(&wl, true, 0.0, 1, 1, 1, 1), qmx_augmentation_temperature_apply,
                          qmx_augmentation_temperature_destroy, X, R, C, out);
       },
       F::kTemperatureRegions},
      {"temperature, whole axis",
       [&](auto* out) {
         return run_typed(F::kSeed, temperature(&wl, false, 60.0, 1, 1, 1, 0), qmx_augmentation_temperature_apply,
                          qmx_augmentation_temperature_destroy, X, R, C, out);
       },
       F::kTemperatureGlobal},
  };
  for (const Case& c : cases) {
    std::vector<double> out;
    ASSERT_EQ(c.run(&out), QMX_STATUS_OK) << c.what;
    // Interpolation and filter sums may round differently from NumPy and SciPy, so the match is
    // within 1e-12 and not bit for bit.
    aug_test::expect_close(out, c.expected, N, 1e-12, c.what);
  }
}

// Cases that must leave X exactly as it was, and what they draw.
TEST(Environment, UnchangedRows) {
  std::vector<double> wl = vec(F::kWavelengths, C);
  std::vector<double> visible(100);  // 400 to 990 nm: no temperature region
  // Evenly rising, so create accepts the axis; the last point is 400.0 + 6.0 * 99 = 994.0.
  for (size_t j = 0; j < visible.size(); ++j) visible[j] = 400.0 + 6.0 * static_cast<double>(j);
  const std::vector<double> X = vec(F::kX, N);
  std::vector<double> Xv(2 * visible.size());
  for (size_t j = 0; j < Xv.size(); ++j) Xv[j] = std::sin(0.1 * static_cast<double>(j)) + 2.0;
  struct Case {
    const char* what;
    std::function<qmx_status_t(std::vector<double>*, qmx_pcg64_engine*)> run;
    const std::vector<double>* X;
    // Checked apart from the output, because an unchanged row may still have cost a draw. A fixed
    // change draws nothing, while a ranged one spends one double per row even if the row then
    // stays as it was.
    int64_t draws;  // doubles drawn
  };
  const int64_t rv = 2, cv = static_cast<int64_t>(visible.size());
  const Case cases[] = {
      {"moisture, shift amplitudes below 0.01",
       [&](auto* out, auto* after) {
         // Intensity is off, so only the shift could alter a row, and a change of 0.1 with a bound
         // shift of 0.005 keeps it below the threshold.
         return run_typed(3, moisture(&wl, false, 0.1, 0.005, 0.25, 1, 0), qmx_augmentation_moisture_apply,
                          qmx_augmentation_moisture_destroy, X, R, C, out, after);
       },
       &X, 0},
      {"moisture, content 0.1",
       [&](auto* out, auto* after) {
         // With the shift off only the intensity step remains, and at a content of 0.1 it leaves
         // the values exactly alone. The ranged change is still drawn, hence R draws.
         return run_typed(3, moisture(&wl, true, 0.0, 30.0, 0.1, 0, 1), qmx_augmentation_moisture_apply,
                          qmx_augmentation_moisture_destroy, X, R, C, out, after);
       },
       &X, R},
      {"temperature change below 0.01",
       [&](auto* out, auto* after) {
         // All four flags are on, so the rows survive only because a change of size 0.0099 is
         // skipped as a whole.
         return run_typed(3, temperature(&wl, false, -0.0099, 1, 1, 1, 1), qmx_augmentation_temperature_apply,
                          qmx_augmentation_temperature_destroy, X, R, C, out, after);
       },
       &X, 0},
      {"temperature by region on an axis outside every region",
       [&](auto* out, auto* after) {
         return run_typed(3, temperature(&visible, true, 0.0, 1, 1, 1, 1), qmx_augmentation_temperature_apply,
                          qmx_augmentation_temperature_destroy, Xv, rv, cv, out, after);
       },
       &Xv, rv},
  };
  for (const Case& c : cases) {
    std::vector<double> out;
    qmx_pcg64_engine after{};
    ASSERT_EQ(c.run(&out, &after), QMX_STATUS_OK) << c.what;
    aug_test::expect_bits(out, c.X->data(), c.X->size(), c.what);
    // after_doubles starts from seed 3, the seed each case passes to run_typed; the two must be
    // changed together.
    EXPECT_TRUE(aug_test::same_position(after, aug_test::after_doubles(3, c.draws))) << c.what;
  }
}

// A colder sample is never broadened: with a negative change, broadening on equals off.
TEST(Environment, NegativeChangeNeverBroadens) {
  std::vector<double> wl = vec(F::kWavelengths, C);
  const std::vector<double> X = vec(F::kX, N);
  for (const int regional : {0, 1}) {
    std::vector<double> on, off;
    // Both runs start from seed 4 and differ in the broadening flag alone, so bit equality means
    // that the flag did nothing.
    ASSERT_EQ(run_typed(4, temperature(&wl, false, -35.0, 1, 1, 1, regional), qmx_augmentation_temperature_apply,
                        qmx_augmentation_temperature_destroy, X, R, C, &on),
              QMX_STATUS_OK);
    ASSERT_EQ(run_typed(4, temperature(&wl, false, -35.0, 1, 1, 0, regional), qmx_augmentation_temperature_apply,
                        qmx_augmentation_temperature_destroy, X, R, C, &off),
              QMX_STATUS_OK);
    aug_test::expect_bits(on, off.data(), N, regional != 0 ? "by region" : "whole axis");
    // Guards against an empty pass: the shift and intensity effects must still have altered the
    // rows, or on and off would agree trivially.
    EXPECT_NE(on, X);
  }
}

// The axis is resampled along, so it must be finite and non-decreasing.
TEST(Environment, AxisMustBeSorted) {
  struct Case {
    std::vector<double> axis;
    qmx_status_t expected;
  };
  // Infinity at the end is still in rising order, and a NaN makes ordered comparisons false, so an
  // order test alone is not sure to catch either; finiteness has to be checked as well. Repeated
  // wavelengths and a single point are accepted.
  const Case cases[] = {
      {{1500.0, 1400.0, 1300.0}, QMX_STATUS_INVALID_ARGUMENT},
      {{1300.0, std::nan(""), 1500.0}, QMX_STATUS_INVALID_ARGUMENT},
      {{1300.0, 1400.0, INFINITY}, QMX_STATUS_INVALID_ARGUMENT},
      {{1400.0, 1400.0, 1500.0}, QMX_STATUS_OK},
      {{1450.0}, QMX_STATUS_OK},
  };
  aug_test::Rng rng(1);
  for (const Case& c : cases) {
    const int64_t n = static_cast<int64_t>(c.axis.size());
    // Both handles start as non-null pointers to a dummy used only for its address. create must
    // overwrite them with null on failure: if it left them alone, the null checks below would fail
    // and destroy would be given the dummy.
    static int stale = 0;
    auto* t = reinterpret_cast<qmx_augmentation_temperature_s*>(&stale);
    auto* m = reinterpret_cast<qmx_augmentation_moisture_s*>(&stale);
    EXPECT_EQ(qmx_augmentation_temperature_create(&t, rng.get(), 10.0, 0, 0.0, 0.0, 1, 1, 1, 1, c.axis.data(), n),
              c.expected);
    EXPECT_EQ(
        qmx_augmentation_moisture_create(&m, rng.get(), 0.1, 0, 0.0, 0.0, 0.5, 0.7, 30.0, 0.2, 1, 1, c.axis.data(), n),
        c.expected);
    EXPECT_EQ(t != nullptr, c.expected == QMX_STATUS_OK);
    EXPECT_EQ(m != nullptr, c.expected == QMX_STATUS_OK);
    qmx_augmentation_temperature_destroy(t);
    qmx_augmentation_moisture_destroy(m);
  }
  qmx_augmentation_temperature_s* t = nullptr;
  EXPECT_EQ(qmx_augmentation_temperature_create(&t, rng.get(), 10.0, 0, 0.0, 0.0, 1, 1, 1, 1, nullptr, 3),
            QMX_STATUS_NULL_POINTER);
  const double one = 1400.0;
  EXPECT_EQ(qmx_augmentation_temperature_create(&t, rng.get(), 10.0, 0, 0.0, 0.0, 1, 1, 1, 1, &one, 0),
            QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(qmx_augmentation_temperature_create(&t, rng.get(), 10.0, 1, 5.0, 4.0, 1, 1, 1, 1, &one, 1),
            QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(t, nullptr);
}

// Allocation failures are reported, never turned into an unchanged row: the change vector
// (nothing written), the per-call scratch (after X is copied) and a row's smoothing filter.
TEST(Environment, AllocationFailures) {
  const std::vector<double> wl = vec(F::kWavelengths, C);
  const std::vector<double> X = vec(F::kX, N);
  // The change of 80 is positive because a negative one skips broadening, and the third failure
  // below needs the smoothing filter to be built. The two temperature states differ only in the
  // regional flag.
  auto* regional = qmx_aug_temperature_state_new(0, 1, 1, 1, 1, 80.0, 0.0, 0.0);
  auto* global = qmx_aug_temperature_state_new(0, 1, 1, 1, 0, 80.0, 0.0, 0.0);
  auto* wet = qmx_aug_moisture_state_new(0, 1, 1, 0.2, 0.0, 0.0, 0.5, 0.7, 30.0, 0.2);
  using Kernel = std::function<qmx_status_t(double*)>;
  qmx_pcg64_engine g = aug_test::seeded(1);
  const std::pair<const char*, Kernel> kernels[] = {
      {"temperature by region",
       [&](double* o) { return qmx_aug_temperature_apply_impl(regional, &g, X.data(), R, C, wl.data(), o); }},
      {"temperature, whole axis",
       [&](double* o) { return qmx_aug_temperature_apply_impl(global, &g, X.data(), R, C, wl.data(), o); }},
      {"moisture", [&](double* o) { return qmx_aug_moisture_apply_impl(wet, &g, X.data(), R, C, wl.data(), o); }},
  };
  for (const auto& [what, kernel] : kernels) {
    SCOPED_TRACE(what);
    std::vector<double> out(N, -1.0);
    {
      qmx::testing::FailAllocation fail(0);
      EXPECT_EQ(kernel(out.data()), QMX_STATUS_OUT_OF_MEMORY);
    }
    EXPECT_EQ(out, std::vector<double>(N, -1.0));
    {
      // One allocation succeeds and the second fails, by which time X has been copied to out. The
      // buffer therefore holds X and not the fill value, even though the call reports failure.
      qmx::testing::FailAllocation fail(1);
      EXPECT_EQ(kernel(out.data()), QMX_STATUS_OUT_OF_MEMORY);
    }
    EXPECT_EQ(out, X);
    if (std::string(what) != "moisture") {
      qmx::testing::FailAllocation fail(2);  // the first row's filter
      EXPECT_EQ(kernel(out.data()), QMX_STATUS_OUT_OF_MEMORY);
    }
  }
  qmx_aug_temperature_state_free(regional);
  qmx_aug_temperature_state_free(global);
  qmx_aug_moisture_state_free(wet);
}

TEST(Environment, KernelChecks) {
  // Both states are ranged, so a real run would draw for each row, and an unmoved engine shows
  // that the calls below stopped before drawing. A fixed change could not show that.
  auto* t = qmx_aug_temperature_state_new(1, 1, 1, 1, 1, 0.0, 5.0, 9.0);
  auto* m = qmx_aug_moisture_state_new(1, 1, 1, 0.0, 0.1, 0.3, 0.5, 0.7, 30.0, 0.2);
  ASSERT_TRUE(t && m);
  // A range from 9.0 down to 5.0 is refused with null instead of a state, so there is nothing to
  // free.
  EXPECT_EQ(qmx_aug_temperature_state_new(1, 1, 1, 1, 1, 0.0, 9.0, 5.0), nullptr);
  EXPECT_EQ(qmx_aug_moisture_state_new(1, 1, 1, 0.0, 0.3, 0.1, 0.5, 0.7, 30.0, 0.2), nullptr);
  using Kernel =
      std::function<qmx_status_t(bool, qmx_rng_pcg64*, const double*, int64_t, int64_t, const double*, double*)>;
  const Kernel kernels[] = {
      [&](bool ns, auto* g, auto* x, int64_t r, int64_t c, auto* w, auto* o) {
        // The state is bound inside the lambda because its type differs per kernel; ns replaces it
        // with null for the one check that needs it.
        return qmx_aug_temperature_apply_impl(ns ? nullptr : t, g, x, r, c, w, o);
      },
      [&](bool ns, auto* g, auto* x, int64_t r, int64_t c, auto* w, auto* o) {
        return qmx_aug_moisture_apply_impl(ns ? nullptr : m, g, x, r, c, w, o);
      },
  };
  std::vector<double> x(6, 1.0), wl = {1400.0, 1450.0, 1500.0}, out(6, 7.0);
  for (const Kernel& kernel : kernels) {
    qmx_pcg64_engine g = aug_test::seeded(1);
    const qmx_pcg64_engine start = g;
    EXPECT_EQ(kernel(true, &g, x.data(), 2, 3, wl.data(), out.data()), QMX_STATUS_NULL_POINTER);
    EXPECT_EQ(kernel(false, nullptr, x.data(), 2, 3, wl.data(), out.data()), QMX_STATUS_NULL_POINTER);
    EXPECT_EQ(kernel(false, &g, nullptr, 2, 3, wl.data(), out.data()), QMX_STATUS_NULL_POINTER);
    EXPECT_EQ(kernel(false, &g, x.data(), 2, 3, nullptr, out.data()), QMX_STATUS_NULL_POINTER);
    EXPECT_EQ(kernel(false, &g, x.data(), 2, 3, wl.data(), nullptr), QMX_STATUS_NULL_POINTER);
    EXPECT_EQ(kernel(false, &g, x.data(), 2, -3, wl.data(), out.data()), QMX_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(kernel(false, &g, x.data(), 0, 3, wl.data(), out.data()), QMX_STATUS_OK);
    EXPECT_TRUE(aug_test::same_position(g, start));
    EXPECT_EQ(out, std::vector<double>(6, 7.0));
  }
  qmx_aug_temperature_state_free(t);
  qmx_aug_moisture_state_free(m);
}

}  // namespace
