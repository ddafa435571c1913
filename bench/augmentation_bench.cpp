// Augmenters at the size of a large augmentation batch (10000 spectra x 1000 wavelengths),
// one thread: Gaussian noise with its draws, the 11-tap mirror correlation of the signal
// helpers, mixup, and local mixup at 2000 x 1000 (its neighbour search is quadratic in the
// rows). bench/augmentation_peers.py times the NumPy and SciPy expressions they replace.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "augmentation/signal.hpp"
#include "bench_spectra.hpp"
#include "virazo.h"

namespace {

const bench::Spectra& spectra(int64_t rows) {
  static const bench::Spectra big = bench::make_spectra(10000, 1000, 1, 42);
  static const bench::Spectra small = bench::make_spectra(2000, 1000, 1, 42);
  return rows == big.n ? big : small;
}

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
  if (create(&h, rng) != QMX_STATUS_OK) state.SkipWithError("create failed");
  for (auto _ : state) {
    if (apply(h, view(d.X, d.n, d.p), view(out, d.n, d.p)) != QMX_STATUS_OK) state.SkipWithError("apply failed");
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  destroy(h);
  qmx_rng_pcg64_destroy(rng);
  state.SetItemsProcessed(state.iterations() * d.n * d.p);
}

void BM_GaussianNoise(benchmark::State& state) {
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

void BM_LocalMixup(benchmark::State& state) {
  run_augmenter<qmx_augmentation_local_mixup_s>(
      state, 2000, [](auto** h, qmx_rng_pcg64* g) { return qmx_augmentation_local_mixup_create(h, g, 0.4, 5); },
      qmx_augmentation_local_mixup_apply, qmx_augmentation_local_mixup_destroy);
}
BENCHMARK(BM_LocalMixup)->Unit(benchmark::kMillisecond);

void BM_ConvolveMirror11(benchmark::State& state) {
  const bench::Spectra& d = spectra(10000);
  std::vector<double> out(d.X.size());
  std::vector<double> kernel(11);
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
