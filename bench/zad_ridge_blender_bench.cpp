// The ZAD Ridge blender over the wide preset bank (31 chains, three of them Whittaker) with
// three penalties: 93 candidates, five contiguous folds, at n = 200, p = 512 (and the compact
// bank beside it). bench/zad_ridge_blender_peer.py times the same candidates through SciPy
// transforms and scikit-learn cross_val_predict, and the same blend.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "bench_spectra.hpp"
#include "core/config.hpp"
#include "zad/zad_ridge_blender.hpp"

namespace {

constexpr double kPenalties[] = {0.01, 1.0, 100.0};

// Arguments: n, p, profile.
void BM_ZadRidgeBlender(benchmark::State& state) {
  const int64_t n = state.range(0), p = state.range(1);
  const bench::Spectra d = bench::make_spectra(n, p, 1, 23);
  const qmx::core::Config config;
  qmx::core::Context ctx;
  qmx::core::ZadRidgeBlenderResult result;
  for (auto _ : state) {
    if (qmx::core::fit_zad_ridge_blender(ctx, config, bench::view(d.X, n, p), bench::view(d.Y, n, 1),
                                         static_cast<int32_t>(state.range(2)), 5, nullptr, 0, kPenalties, 3, 1.0,
                                         result) != QMX_STATUS_OK) {
      state.SkipWithError(ctx.error);
    }
    benchmark::DoNotOptimize(result.weights.data());
  }
  state.counters["candidates"] = static_cast<double>(result.n_candidates);
}

BENCHMARK(BM_ZadRidgeBlender)
    ->ArgNames({"n", "p", "profile"})
    ->Args({200, 512, 1})
    ->Args({200, 512, 0})
    ->Unit(benchmark::kMillisecond);

}  // namespace
