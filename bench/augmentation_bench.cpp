// Augmenters at the size of a large augmentation batch (10000 spectra x 1000 wavelengths),
// one thread: Gaussian noise with its draws, the 11-tap mirror correlation of the signal
// helpers, mixup, local mixup at 2000 x 1000 (its neighbour search is quadratic in the
// rows), instrument broadening (fwhm 10 nm on a 2 nm axis), Gauss jitter (17 taps), and
// spline smoothing of 200 rows. bench/augmentation_peers.py times the NumPy and SciPy
// expressions they replace.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "augmentation/signal.hpp"
#include "bench_spectra.hpp"
#include "virazo.h"

namespace {

// Times each augmenter through one driver, run_augmenter, which creates a generator and a handle,
// applies the handle to synthetic spectra in each pass and then destroys both. The spectra are
// function-local statics, so the first call builds all three sets, whichever row count it asks
// for, and later calls reuse them. A row count other than 10000 or 2000 gets the 200-row set, so
// sizes are taken from the returned set and not from the request. The mirror correlation needs no
// handle and runs a loop of its own.
const bench::Spectra& spectra(int64_t rows) {
  static const bench::Spectra big = bench::make_spectra(10000, 1000, 1, 42);
  static const bench::Spectra small = bench::make_spectra(2000, 1000, 1, 42);
  static const bench::Spectra few = bench::make_spectra(200, 1000, 1, 42);
  return rows == big.n ? big : (rows == small.n ? small : few);
}

// A 2 nm axis from 1100 nm, one value per column.
const std::vector<double>& axis_2nm() {
  static const std::vector<double> axis = [] {
    std::vector<double> a(1000);
    // Column 0 is 1100 nm and column 999 is 1100 + 2 * 999 = 3098 nm.
    for (size_t j = 0; j < a.size(); ++j) a[j] = 1100.0 + 2.0 * static_cast<double>(j);
    return a;
  }();
  return axis;
}

// Dense row-major view: a step of cols between rows and of 1 between columns. The view holds a
// mutable pointer, hence the const_cast, and serves both input and output. It owns nothing, so v
// must outlive it and keep its size.
qmx_matrix_view_t view(const std::vector<double>& v, int64_t rows, int64_t cols) {
  return qmx_matrix_view_t{const_cast<double*>(v.data()), rows, cols, cols, 1, QMX_DTYPE_F64, 0};
}

// Runs create / apply / destroy of one exported augmenter, create outside the timing.
template <class H, class Create, class Apply, class Destroy>
void run_augmenter(benchmark::State& state, int64_t rows, Create create, Apply apply, Destroy destroy) {
  const bench::Spectra& d = spectra(rows);
  std::vector<double> out(d.X.size());
  qmx_rng_pcg64* rng = nullptr;
  qmx_rng_pcg64_create(7, &rng);
  H* h = nullptr;
  // A skip set before the loop keeps the loop body from being entered, so apply does not run after
  // a failed create.
  if (create(&h, rng) != QMX_STATUS_OK) state.SkipWithError("create failed");
  for (auto _ : state) {
    if (apply(h, view(d.X, d.n, d.p), view(out, d.n, d.p)) != QMX_STATUS_OK) state.SkipWithError("apply failed");
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  // The handle goes before the generator that was given to its create.
  destroy(h);
  qmx_rng_pcg64_destroy(rng);
  // An item is one matrix element, 10000 * 1000 = 10 million per pass for the largest set, which
  // makes rates comparable between sets.
  state.SetItemsProcessed(state.iterations() * d.n * d.p);
}

void BM_GaussianNoise(benchmark::State& state) {
  // H has to be named, because a generic lambda taking auto** gives the compiler nothing to deduce
  // it from.
  run_augmenter<qmx_augmentation_gaussian_noise_s>(
      state, 10000, [](auto** h, qmx_rng_pcg64* g) { return qmx_augmentation_gaussian_noise_create(h, g, 0.01); },
      qmx_augmentation_gaussian_noise_apply, qmx_augmentation_gaussian_noise_destroy);
}
BENCHMARK(BM_GaussianNoise)->Unit(benchmark::kMillisecond);

void BM_Mixup(benchmark::State& state) {
  run_augmenter<qmx_augmentation_mixup_s>(
      state, 10000, [](auto** h, qmx_rng_pcg64* g) { return qmx_augmentation_mixup_create(h, g, 0.4); },
      qmx_augmentation_mixup_apply, qmx_augmentation_mixup_destroy);
}
BENCHMARK(BM_Mixup)->Unit(benchmark::kMillisecond);

// With quadratic cost, 10000 rows would take 5 * 5 = 25 times the neighbour search of these 2000.
void BM_LocalMixup(benchmark::State& state) {
  run_augmenter<qmx_augmentation_local_mixup_s>(
      state, 2000, [](auto** h, qmx_rng_pcg64* g) { return qmx_augmentation_local_mixup_create(h, g, 0.4, 5); },
      qmx_augmentation_local_mixup_apply, qmx_augmentation_local_mixup_destroy);
}
BENCHMARK(BM_LocalMixup)->Unit(benchmark::kMillisecond);

void BM_InstrumentBroaden(benchmark::State& state) {
  run_augmenter<qmx_augmentation_instrument_broaden_s>(
      state, 10000,
      [](auto** h, qmx_rng_pcg64* g) {
        // The 1000 must match both the axis length and the spectra's columns. The axis is static,
        // so its pointer stays valid after create returns.
        return qmx_augmentation_instrument_broaden_create(h, g, 10.0, 0, 0.0, 0.0, 0, axis_2nm().data(), 1000);
      },
      qmx_augmentation_instrument_broaden_apply, qmx_augmentation_instrument_broaden_destroy);
}
BENCHMARK(BM_InstrumentBroaden)->Unit(benchmark::kMillisecond);

void BM_GaussJitter17(benchmark::State& state) {
  run_augmenter<qmx_augmentation_gauss_jitter_s>(
      state, 10000, [](auto** h, qmx_rng_pcg64* g) { return qmx_augmentation_gauss_jitter_create(h, g, 1.0, 3.0, 17); },
      qmx_augmentation_gauss_jitter_apply, qmx_augmentation_gauss_jitter_destroy);
}
BENCHMARK(BM_GaussJitter17)->Unit(benchmark::kMillisecond);

void BM_SplineSmoothing(benchmark::State& state) {
  run_augmenter<qmx_augmentation_spline_smoothing_s>(
      state, 200, [](auto** h, qmx_rng_pcg64* g) { return qmx_augmentation_spline_smoothing_create(h, g); },
      qmx_augmentation_spline_smoothing_apply, qmx_augmentation_spline_smoothing_destroy);
}
BENCHMARK(BM_SplineSmoothing)->Unit(benchmark::kMillisecond);

void BM_ConvolveMirror11(benchmark::State& state) {
  const bench::Spectra& d = spectra(10000);
  std::vector<double> out(d.X.size());
  std::vector<double> kernel(11);
  // Built once, outside the timing. The tap count 11 appears in the vector size, here and in the
  // correlation call, and the three must change together.
  qmx_aug_gauss_kernel_build(11, kernel.data(), 2.0);
  for (auto _ : state) {
    qmx_aug_convolve_mirror(d.X.data(), d.n, d.p, kernel.data(), 11, out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * d.n * d.p);
}
BENCHMARK(BM_ConvolveMirror11)->Unit(benchmark::kMillisecond);

}  // namespace
