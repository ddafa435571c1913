// Splitters at NIR sizes: Kennard-Stone and SPXY, where the n x n distance matrix dominates,
// and the k-means splitter.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "rng/splitmix64.hpp"
#include "sampling/kennard_stone.hpp"
#include "sampling/kmeans.hpp"
#include "sampling/split_common.hpp"
#include "sampling/spxy.hpp"

namespace {

// Smooth "spectra" plus noise, one row per sample.
std::vector<double> spectra(int64_t rows, int64_t cols, uint64_t seed) {
  qmx::rng::SplitMix64 rng(seed);
  std::vector<double> x(static_cast<size_t>(rows * cols));
  for (int64_t i = 0; i < rows; ++i) {
    // The declarators are initialised left to right, so the seed alone fixes which draw becomes a,
    // b or c.
    const double a = rng.next_double(), b = rng.next_double(), c = rng.next_double();
    for (int64_t j = 0; j < cols; ++j) {
      // Dividing by cols rather than cols - 1 keeps a single column valid: t is 0 there, where
      // cols - 1 would give 0 / 0.
      const double t = static_cast<double>(j) / static_cast<double>(cols);
      x[static_cast<size_t>(i * cols + j)] = a * (1.0 - t) + b * t * t + c * (t - 0.5) * (t - 0.5) * (t - 0.5) +
                                             0.01 * (rng.next_double() - 0.5);
    }
  }
  return x;
}

void BM_EuclideanDistanceMatrix(benchmark::State& state) {
  const int64_t n = state.range(0), p = state.range(1);
  const std::vector<double> x = spectra(n, p, 1);
  // One n x n buffer, 4,000,000 doubles or 32 MB for n = 2000, is allocated and zeroed before
  // timing starts and reused by every iteration.
  std::vector<double> d(static_cast<size_t>(n * n));
  for (auto _ : state) benchmark::DoNotOptimize(qmx_split_euclidean_dist(x.data(), n, p, d.data()));
}
BENCHMARK(BM_EuclideanDistanceMatrix)->Args({1000, 1000})->Args({2000, 1000})->Unit(benchmark::kMillisecond);

void BM_KennardStone(benchmark::State& state) {
  const int64_t n = state.range(0), p = state.range(1);
  const std::vector<double> x = spectra(n, p, 2);
  const qmx_split_ks_state_t ks{0.25};
  for (auto _ : state) {
    // Each iteration starts from a zeroed result and releases it before it leaves scope, so
    // nothing piles up over the passes. The release sits inside the timed loop and counts in the
    // measurement.
    qmx_split_result_t r{};
    benchmark::DoNotOptimize(qmx_split_ks_apply(&ks, x.data(), n, p, &r));
    qmx_split_result_free(&r);
  }
}
BENCHMARK(BM_KennardStone)->Args({1000, 1000})->Args({2000, 1000})->Unit(benchmark::kMillisecond);

void BM_Spxy(benchmark::State& state) {
  const int64_t n = state.range(0), p = state.range(1);
  const std::vector<double> x = spectra(n, p, 3);
  // One response value per sample, matching the column count of 1 passed after y.data().
  const std::vector<double> y = spectra(n, 1, 4);
  const qmx_split_spxy_state_t spxy{0.25};
  for (auto _ : state) {
    qmx_split_result_t r{};
    benchmark::DoNotOptimize(qmx_split_spxy_apply(&spxy, x.data(), n, p, y.data(), 1, &r));
    qmx_split_result_free(&r);
  }
}
BENCHMARK(BM_Spxy)->Args({1000, 1000})->Args({2000, 1000})->Unit(benchmark::kMillisecond);

// 5000 samples x 200 wavelengths, 100 representative training rows.
void BM_KMeans(benchmark::State& state) {
  const int64_t n = 5000, p = 200;
  const std::vector<double> x = spectra(n, p, 5);
  // 0.98 of the 5000 rows is 4900, which leaves the 100 training rows. The cast is required
  // because brace initialisation rejects narrowing the 64-bit range value to 32 bits.
  const qmx_split_kmeans_state_t km{0.98, 7, static_cast<int32_t>(state.range(0))};
  for (auto _ : state) {
    qmx_split_result_t r{};
    benchmark::DoNotOptimize(qmx_split_kmeans_apply(&km, x.data(), n, p, &r));
    qmx_split_result_free(&r);
  }
}
BENCHMARK(BM_KMeans)->Arg(300)->Unit(benchmark::kMillisecond);

}  // namespace
