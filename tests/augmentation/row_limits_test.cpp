// What one setting may ask of a row, through the typed functions and the dispatcher: every
// count, polynomial degree and smoothing reach at its limit runs, one past it is refused
// before anything is allocated or drawn, and a Gaussian kernel wider than its nonzero taps
// gives exactly the values of the full kernel. 6 x 40 spectra, as the settings were reported
// on; each case takes milliseconds.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "augmentation/aug_test_support.hpp"
#include "augmentation/draws.hpp"
#include "augmentation/signal.hpp"
#include "support/alloc_failure.hpp"

namespace {

using aug_test::Rng;
using aug_test::view;
using View = qmx_matrix_view_t;

constexpr int64_t R = 6;
constexpr int64_t C = 40;
constexpr int32_t kLimit = 4096;  // per row, as documented
constexpr int32_t kWidest = 2 * kLimit + 1;
constexpr int32_t kInt32Max = 2147483647;
constexpr uint64_t kSeed = 17;

std::vector<double> spectra() {
  std::vector<double> X(static_cast<size_t>(R * C));
  for (int64_t i = 0; i < R; ++i) {
    for (int64_t j = 0; j < C; ++j) {
      X[static_cast<size_t>(i * C + j)] = 1.0 + 0.5 * std::sin(0.37 * static_cast<double>(j) + static_cast<double>(i)) +
                                          0.01 * static_cast<double>(j);
    }
  }
  return X;
}

// Wavelengths in nm from `first` in steps of `step`.
std::vector<double> axis(double first, double step) {
  std::vector<double> w(static_cast<size_t>(C));
  for (int64_t j = 0; j < C; ++j) w[static_cast<size_t>(j)] = first + step * static_cast<double>(j);
  return w;
}

// 1400 to 1790 nm reaches five of the temperature regions (the widest broadening, 0.0015 per
// degree, among them); 400 to 790 nm reaches none.
const std::vector<double> kRegions = axis(1400.0, 10.0);
const std::vector<double> kVisible = axis(400.0, 10.0);
const std::vector<double> kHalfNm = axis(1400.0, 0.5);

// One augmenter through its typed functions: create on `rng`, then (when that succeeded)
// apply once from X into out and destroy.
using Run = std::function<qmx_status_t(qmx_rng_pcg64* rng, bool apply, View X, View out)>;

template <class H, class Create>
Run typed(Create create, qmx_status_t (*apply)(H*, View, View), void (*destroy)(H*)) {
  return [=](qmx_rng_pcg64* rng, bool run_apply, View X, View out) {
    H* h = nullptr;
    qmx_status_t s = create(&h, rng);
    if (s == QMX_STATUS_OK && run_apply) s = apply(h, X, out);
    destroy(h);
    return s;
  };
}

Run spike(int32_t n_max) {
  return typed([=](auto** h, auto* g) { return qmx_augmentation_spike_noise_create(h, g, 0, n_max, -0.1, 0.1); },
               qmx_augmentation_spike_noise_apply, qmx_augmentation_spike_noise_destroy);
}
// Bounds for every degree the cases use.
const std::vector<double> kCoeffLo(kLimit + 2, -0.01);
const std::vector<double> kCoeffHi(kLimit + 2, 0.01);

Run poly(int32_t degree) {
  return typed(
      [=](auto** h, auto* g) {
        return qmx_augmentation_poly_drift_create(h, g, degree, kCoeffLo.data(), kCoeffHi.data());
      },
      qmx_augmentation_poly_drift_apply, qmx_augmentation_poly_drift_destroy);
}
Run dead_band(int32_t n_bands) {
  return typed(
      [=](auto** h, auto* g) { return qmx_augmentation_dead_band_create(h, g, n_bands, 2, 6, 0.05, 1.0, 0); },
      qmx_augmentation_dead_band_apply, qmx_augmentation_dead_band_destroy);
}
Run band_mask(int32_t n_hi) {
  return typed([=](auto** h, auto* g) { return qmx_augmentation_band_mask_create(h, g, 0, n_hi, 2, 8, 1); },
               qmx_augmentation_band_mask_apply, qmx_augmentation_band_mask_destroy);
}
Run band_perturb(int32_t n_bands) {
  return typed(
      [=](auto** h, auto* g) {
        return qmx_augmentation_band_perturb_create(h, g, n_bands, 2, 8, 0.9, 1.1, -0.01, 0.01);
      },
      qmx_augmentation_band_perturb_apply, qmx_augmentation_band_perturb_destroy);
}
Run local_clip(int32_t n_regions) {
  return typed([=](auto** h, auto* g) { return qmx_augmentation_local_clip_create(h, g, n_regions, 2, 8); },
               qmx_augmentation_local_clip_apply, qmx_augmentation_local_clip_destroy);
}
Run gauss_jitter(double sigma_lo, double sigma_hi, int32_t width) {
  return typed(
      [=](auto** h, auto* g) { return qmx_augmentation_gauss_jitter_create(h, g, sigma_lo, sigma_hi, width); },
      qmx_augmentation_gauss_jitter_apply, qmx_augmentation_gauss_jitter_destroy);
}
Run unsharp(double sigma, int32_t width) {
  return typed(
      [=](auto** h, auto* g) { return qmx_augmentation_unsharp_mask_create(h, g, 0.2, 0.6, sigma, width); },
      qmx_augmentation_unsharp_mask_apply, qmx_augmentation_unsharp_mask_destroy);
}
Run spline_y(int32_t points) {
  return typed(
      [=](auto** h, auto* g) { return qmx_augmentation_spline_y_perturbations_create(h, g, points, 0.01); },
      qmx_augmentation_spline_y_perturbations_apply, qmx_augmentation_spline_y_perturbations_destroy);
}
Run magnitude_warp(int32_t points) {
  return typed(
      [=](auto** h, auto* g) { return qmx_augmentation_magnitude_warp_create(h, g, points, 0.9, 1.1, nullptr, 0); },
      qmx_augmentation_magnitude_warp_apply, qmx_augmentation_magnitude_warp_destroy);
}
Run local_warp(int32_t points) {
  return typed([=](auto** h, auto* g) { return qmx_augmentation_local_warp_create(h, g, points, 1.0, nullptr, 0); },
               qmx_augmentation_local_warp_apply, qmx_augmentation_local_warp_destroy);
}
Run emsc(int32_t order) {
  return typed(
      [=](auto** h, auto* g) {
        return qmx_augmentation_emsc_distort_create(h, g, 0.9, 1.1, -0.05, 0.05, order, 0.02, 0.3, kRegions.data(), C);
      },
      qmx_augmentation_emsc_distort_apply, qmx_augmentation_emsc_distort_destroy);
}
// With broadening; `ranged` draws the change from [-1e10, high].
Run temperature(double change, bool ranged, bool regional, const std::vector<double>& w, int32_t broadening = 1) {
  return typed(
      [=, &w](auto** h, auto* g) {
        return qmx_augmentation_temperature_create(h, g, change, ranged ? 1 : 0, -1e10, change, 1, 1, broadening,
                                                   regional ? 1 : 0, w.data(), C);
      },
      qmx_augmentation_temperature_apply, qmx_augmentation_temperature_destroy);
}
// `ranged` draws the width per row from [1, fwhm]; w null: no axis (a step of 1 column).
Run broaden(double fwhm, bool ranged, const std::vector<double>* w = nullptr) {
  return typed(
      [=](auto** h, auto* g) {
        return qmx_augmentation_instrument_broaden_create(h, g, fwhm, ranged ? 1 : 0, 1.0, fwhm, 0,
                                                          w != nullptr ? w->data() : nullptr, w != nullptr ? C : 0);
      },
      qmx_augmentation_instrument_broaden_apply, qmx_augmentation_instrument_broaden_destroy);
}

struct Case {
  const char* what;
  Run run;
  qmx_status_t expected;
  // Where a setting was served before and its result is known otherwise: that result.
  std::function<std::vector<double>(const std::vector<double>& X)> same_as = nullptr;
  // The axis steps' median takes a row of scratch before the widths can be tested.
  bool sorts_axis_first = false;
};

// Gauss jitter as it was computed with every tap of a kernel of `width`: a sigma per row
// drawn first, then each row correlated with mirrored edges.
std::vector<double> jitter_full(const std::vector<double>& X, double sigma_lo, double sigma_hi, int32_t width) {
  Rng rng(kSeed);
  std::vector<double> sigma(R), kernel(static_cast<size_t>(width)), out(X.size());
  for (double& s : sigma) s = qmx_aug_uniform(rng.get(), sigma_lo, sigma_hi);
  for (int64_t i = 0; i < R; ++i) {
    qmx_aug_gauss_kernel_build(width, kernel.data(), sigma[static_cast<size_t>(i)]);
    EXPECT_EQ(qmx_aug_convolve_mirror(X.data() + i * C, 1, C, kernel.data(), width, out.data() + i * C), QMX_STATUS_OK);
  }
  return out;
}

// Unsharp masking with every tap of a kernel of `width` and reflected edges, amounts in
// [0.2, 0.6).
std::vector<double> unsharp_full(const std::vector<double>& X, double sigma, int32_t width) {
  Rng rng(kSeed);
  std::vector<double> kernel(static_cast<size_t>(width)), blurred(X.size()), out(X.size());
  qmx_aug_gauss_kernel_build(width, kernel.data(), sigma);
  EXPECT_EQ(qmx_aug_convolve_reflect(X.data(), R, C, kernel.data(), width, blurred.data()), QMX_STATUS_OK);
  for (int64_t i = 0; i < R; ++i) {
    const double a = qmx_aug_uniform(rng.get(), 0.2, 0.6);
    for (int64_t j = 0; j < C; ++j) {
      const auto k = static_cast<size_t>(i * C + j);
      out[k] = (X[k] - blurred[k]) * a + X[k];
    }
  }
  return out;
}

TEST(RowLimits, TypedAugmentersAtTheirLimitsAndJustPast) {
  const qmx_status_t ok = QMX_STATUS_OK;
  const qmx_status_t k1 = QMX_STATUS_INVALID_ARGUMENT;
  const auto unchanged = [](const std::vector<double>& X) { return X; };
  const Case cases[] = {
      {"spike n_spikes_max at the limit", spike(kLimit), ok},
      {"spike n_spikes_max past it", spike(kLimit + 1), k1},
      {"poly drift degree at the limit", poly(kLimit), ok},
      {"poly drift degree past it", poly(kLimit + 1), k1},
      {"dead band n_bands at the limit", dead_band(kLimit), ok},
      {"dead band n_bands past it", dead_band(kLimit + 1), k1},
      {"band mask n_bands_hi at the limit", band_mask(kLimit), ok},
      {"band mask n_bands_hi past it", band_mask(kLimit + 1), k1},
      {"band perturb n_bands at the limit", band_perturb(kLimit), ok},
      {"band perturb n_bands past it", band_perturb(kLimit + 1), k1},
      {"band perturb a million bands", band_perturb(1000000), k1},
      {"local clip n_regions at the limit", local_clip(kLimit), ok},
      {"local clip n_regions past it", local_clip(kLimit + 1), k1},
      {"spline y spline_points at the limit", spline_y(kLimit), ok},
      {"spline y spline_points past it", spline_y(kLimit + 1), k1},
      {"spline y without spline_points: half the columns", spline_y(-1), ok},
      {"magnitude warp n_control_points at the limit", magnitude_warp(kLimit), ok},
      {"magnitude warp n_control_points past it", magnitude_warp(kLimit + 1), k1},
      {"local warp n_control_points at the limit", local_warp(kLimit), ok},
      {"local warp n_control_points past it", local_warp(kLimit + 1), k1},
      {"EMSC polynomial_order at the limit", emsc(kLimit), ok},
      {"EMSC polynomial_order past it", emsc(kLimit + 1), k1},
      {"EMSC polynomial_order int32 max", emsc(kInt32Max), k1},
      // Taps beyond about 39 sigma are 0: the widest kernel is cut to them, with the values
      // of a kernel that holds them all.
      {"gauss jitter kernel_width int32 max, sigma up to 1.5", gauss_jitter(0.5, 1.5, kInt32Max), ok,
       [](const std::vector<double>& X) { return jitter_full(X, 0.5, 1.5, 201); }},
      {"gauss jitter nonzero taps at the limit", gauss_jitter(200.0, 200.0, kWidest), ok,
       [](const std::vector<double>& X) { return jitter_full(X, 200.0, 200.0, kWidest); }},
      {"gauss jitter nonzero taps past it", gauss_jitter(200.0, 200.0, kWidest + 2), k1},
      {"gauss jitter even width past it", gauss_jitter(200.0, 200.0, kWidest + 1), k1},
      {"unsharp kernel_width int32 max, sigma 1", unsharp(1.0, kInt32Max), ok,
       [](const std::vector<double>& X) { return unsharp_full(X, 1.0, 101); }},
      {"unsharp nonzero taps at the limit", unsharp(200.0, kWidest), ok,
       [](const std::vector<double>& X) { return unsharp_full(X, 200.0, kWidest); }},
      {"unsharp nonzero taps past it", unsharp(200.0, kWidest + 2), k1},
      // Whole axis: sigma = 0.00525 t columns, radius floor(4 sigma + 0.5).
      {"temperature radius 4095", temperature(195000.0, false, false, kRegions), ok},
      {"temperature radius 4097", temperature(195100.0, false, false, kRegions), k1},
      {"temperature delta 1e9", temperature(1e9, false, false, kRegions), k1},
      {"temperature range top at the limit", temperature(195000.0, true, false, kRegions), ok},
      {"temperature range to 1e10", temperature(1e10, true, false, kRegions), k1},
      // Regions: sigma = 0.0045 t in the widest region the axis reaches.
      {"temperature regions radius 4086", temperature(227000.0, false, true, kRegions), ok},
      {"temperature regions radius 4099", temperature(227700.0, false, true, kRegions), k1},
      {"temperature regions off the axis: nothing broadens", temperature(1e12, false, true, kVisible), ok, unchanged},
      {"temperature without broadening", temperature(1e12, false, false, kRegions, 0), ok},
      // Once left unbroadened (its filter did not fit 32 bits), now refused like any change
      // past the limit.
      {"temperature 1e12, broadening alone",
       typed(
           [](auto** h, auto* g) {
             return qmx_augmentation_temperature_create(h, g, 1e12, 0, 0.0, 0.0, 0, 0, 1, 0, kRegions.data(), C);
           },
           qmx_augmentation_temperature_apply, qmx_augmentation_temperature_destroy),
       k1},
      // sigma = fwhm / 2.3548200450309493 / step columns.
      {"broaden fwhm radius 4095", broaden(2411.0, false), ok},
      {"broaden fwhm radius 4097", broaden(2412.0, false), k1},
      {"broaden fwhm_high radius 4097", broaden(2412.0, true), k1},
      {"broaden fwhm 1e10", broaden(1e10, false), k1},
      {"broaden on a 0.5 nm axis, radius 4094", broaden(1205.0, false, &kHalfNm), ok},
      {"broaden on a 0.5 nm axis, radius 4097", broaden(1206.0, false, &kHalfNm), k1, nullptr, true},
  };
  const std::vector<double> X = spectra();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<double> x = X, out(X.size(), -1.0);
    Rng rng(kSeed);
    const qmx_pcg64_engine before = *rng.get();
    ASSERT_EQ(c.run(rng.get(), true, view(x, R, C), view(out, R, C)), c.expected);
    if (c.expected == QMX_STATUS_OK) {
      if (c.same_as) aug_test::expect_bits(out, c.same_as(X).data(), X.size(), c.what);
      continue;
    }
    // Refused by create without drawing, and before its first allocation.
    EXPECT_TRUE(aug_test::same_position(*rng.get(), before));
    const qmx::testing::FailAllocation fail(c.sorts_axis_first ? 1 : 0);
    EXPECT_EQ(c.run(rng.get(), false, view(x, R, C), view(out, R, C)), c.expected);
  }
}

// The dispatcher hands its numbers to the same creates.
TEST(RowLimits, DispatchedAtTheirLimitsAndJustPast) {
  struct Case {
    const char* what;
    uint32_t method;
    std::vector<double> params;
    qmx_status_t expected;
  };
  const double limit = kLimit;
  const Case cases[] = {
      {"spike", 2, {0, limit, -0.1, 0.1}, QMX_STATUS_OK},
      {"spike", 2, {0, limit + 1, -0.1, 0.1}, QMX_STATUS_INVALID_ARGUMENT},
      {"band perturb", 6, {limit, 2, 8, 0.9, 1.1, -0.01, 0.01}, QMX_STATUS_OK},
      {"band perturb", 6, {limit + 1, 2, 8, 0.9, 1.1, -0.01, 0.01}, QMX_STATUS_INVALID_ARGUMENT},
      {"band mask", 7, {0, limit, 2, 8, 0}, QMX_STATUS_OK},
      {"band mask", 7, {0, limit + 1, 2, 8, 0}, QMX_STATUS_INVALID_ARGUMENT},
      {"gauss jitter", 9, {0.5, 1.5, kInt32Max}, QMX_STATUS_OK},
      {"gauss jitter", 9, {200.0, 200.0, kWidest + 2}, QMX_STATUS_INVALID_ARGUMENT},
      {"unsharp", 10, {0.2, 0.6, 1.0, kInt32Max}, QMX_STATUS_OK},
      {"unsharp", 10, {0.2, 0.6, 200.0, kWidest + 2}, QMX_STATUS_INVALID_ARGUMENT},
      {"local clip", 11, {limit, 2, 8}, QMX_STATUS_OK},
      {"local clip", 11, {limit + 1, 2, 8}, QMX_STATUS_INVALID_ARGUMENT},
      {"dead band", 15, {limit, 2, 6, 0.05, 1.0, 1}, QMX_STATUS_OK},
      {"dead band", 15, {limit + 1, 2, 6, 0.05, 1.0, 1}, QMX_STATUS_INVALID_ARGUMENT},
      {"spline y", 19, {limit, 0.01}, QMX_STATUS_OK},
      {"spline y", 19, {limit + 1, 0.01}, QMX_STATUS_INVALID_ARGUMENT},
  };
  std::vector<double> X = spectra(), out(X.size());
  for (const Case& c : cases) {
    EXPECT_EQ(qmx_augmentation_run(c.method, c.params.data(), static_cast<int32_t>(c.params.size()), kSeed,
                                   view(X, R, C), view(out, R, C)),
              c.expected)
        << c.what << " " << c.params[0] << " " << c.params[1];
  }
}

// The cut leaves the kernel's own values as they were.
TEST(RowLimits, GaussKernelCutKeepsEveryNonzeroTap) {
  for (const double sigma : {0.5, 1.0, 3.7, 25.0}) {
    SCOPED_TRACE(sigma);
    const int64_t cut = qmx::aug::gauss_kernel_cut(kInt32Max, sigma);
    ASSERT_LE(static_cast<double>(cut), 78.0 * sigma + 5.0);
    const auto n = static_cast<int32_t>(cut);
    std::vector<double> full(static_cast<size_t>(n) + 40), kept(static_cast<size_t>(n));
    qmx_aug_gauss_kernel_build(n + 40, full.data(), sigma);
    qmx_aug_gauss_kernel_build(n, kept.data(), sigma);
    for (int32_t k = 0; k < 20; ++k) {
      EXPECT_EQ(full[static_cast<size_t>(k)], 0.0);
      EXPECT_EQ(full[static_cast<size_t>(n + 20 + k)], 0.0);
    }
    aug_test::expect_bits(std::vector<double>(full.begin() + 20, full.begin() + 20 + n), kept.data(), kept.size(),
                          "taps");
  }
  EXPECT_EQ(qmx::aug::gauss_kernel_cut(8, 1.0), 9);         // even: the next odd width
  EXPECT_EQ(qmx::aug::gauss_kernel_cut(8193, 200.0), 8193);  // every tap nonzero
}

}  // namespace
