// Moment statistics and the fits made from them, at NIR calibration sizes. The peer timings
// (NumPy with one BLAS thread) come from sweep_moments_peer.py on the same shapes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "bench_spectra.hpp"
#include "core/config.hpp"
#include "sweep/cross_products.hpp"
#include "sweep/moment_stats.hpp"
#include "sweep/pls_prefixes.hpp"
#include "sweep/ridge_moments.hpp"

namespace {

using bench::make_spectra;
using bench::view;
using qmx::core::Config;
using qmx::core::MomentStats;

MomentStats moments(int64_t n, int64_t p) {
  const bench::Spectra d = make_spectra(n, p, 1, 11);
  MomentStats stats;
  qmx::core::compute_moments(nullptr, view(d.X, n, p), view(d.Y, n, 1), stats);
  return stats;
}

// Arguments: n, p (q = 1).
void BM_ComputeMoments(benchmark::State& state) {
  const int64_t n = state.range(0), p = state.range(1);
  const bench::Spectra d = make_spectra(n, p, 1, 11);
  for (auto _ : state) {
    MomentStats stats;
    if (qmx::core::compute_moments(nullptr, view(d.X, n, p), view(d.Y, n, 1), stats) != QMX_STATUS_OK) {
      state.SkipWithError("moments failed");
    }
    benchmark::DoNotOptimize(stats.xtx.data());
  }
}

// Arguments: n, p. X^T X alone into a reused buffer: the tiled kernel without the page
// faults of a fresh record (which dominate on machines where faults are slow).
void BM_SymmetricCrossProducts(benchmark::State& state) {
  const int64_t n = state.range(0), p = state.range(1);
  const bench::Spectra d = make_spectra(n, p, 1, 11);
  const qmx::core::RowSource x = qmx::core::row_source(view(d.X, n, p));
  std::vector<double> xtx(static_cast<size_t>(p * p));
  for (auto _ : state) {
    std::fill(xtx.begin(), xtx.end(), 0.0);
    qmx::core::symmetric_cross_products(x, n, xtx.data());
    benchmark::DoNotOptimize(xtx.data());
  }
}

// Arguments: n, p. One decomposition per fold serves every penalty.
void BM_RidgeEigenPathPreparation(benchmark::State& state) {
  const MomentStats stats = moments(state.range(0), state.range(1));
  const Config config;
  for (auto _ : state) {
    qmx::core::RidgeMomentEigenPath path;
    if (qmx::core::prepare_ridge_moment_eigen_path(nullptr, config, stats, path) != QMX_STATUS_OK) {
      state.SkipWithError("eigen path failed");
    }
    benchmark::DoNotOptimize(path.eigenvectors.data());
  }
}

// Arguments: n, p. One QR solve per penalty.
void BM_RidgeDirectSolve(benchmark::State& state) {
  const MomentStats stats = moments(state.range(0), state.range(1));
  const Config config;
  for (auto _ : state) {
    qmx::core::RidgeMomentFit fit;
    if (qmx::core::fit_ridge_from_moments(nullptr, config, stats, 1.0, fit) != QMX_STATUS_OK) {
      state.SkipWithError("ridge failed");
    }
    benchmark::DoNotOptimize(fit.coefficients.data());
  }
}

// Arguments: n, p, K: all K prefix models from one moment set.
void BM_Pls1MomentPrefixes(benchmark::State& state) {
  const MomentStats stats = moments(state.range(0), state.range(1));
  const Config config;
  const int K = static_cast<int>(state.range(2));
  for (auto _ : state) {
    std::vector<qmx::core::RidgeMomentFit> fits;
    if (qmx::core::fit_pls1_moment_prefixes(nullptr, config, stats, K, fits) != QMX_STATUS_OK) {
      state.SkipWithError("PLS1 prefixes failed");
    }
    benchmark::DoNotOptimize(fits.data());
  }
}

BENCHMARK(BM_ComputeMoments)->Args({1000, 256})->Args({1000, 1024})->Args({1000, 2048})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SymmetricCrossProducts)
    ->Args({1000, 256})
    ->Args({1000, 1024})
    ->Args({1000, 2048})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RidgeEigenPathPreparation)->Args({1000, 256})->Args({1000, 1024})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RidgeDirectSolve)->Args({1000, 256})->Args({1000, 1024})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pls1MomentPrefixes)->Args({1000, 1024, 20})->Unit(benchmark::kMillisecond);

}  // namespace
