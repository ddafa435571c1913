// The robust hyper-parameter search over the wide preset bank (31 chains, three of them
// Whittaker) with both heads: 248 candidates, five contiguous folds, at n = 200, p = 512.
// bench/zad_robust_hpo_peer.py times the same candidates through SciPy transforms and
// scikit-learn cross_val_score.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "bench_spectra.hpp"
#include "core/config.hpp"
#include "zad/zad_robust_hpo.hpp"

namespace {

// Arguments: n, p, profile, heads_mask.
void BM_ZadRobustHpo(benchmark::State& state) {
  const int64_t n = state.range(0), p = state.range(1);
  const bench::Spectra d = bench::make_spectra(n, p, 1, 23);
  const qmx::core::Config config;
  qmx::core::Context ctx;
  qmx::core::ZadRobustHpoResult result;
  for (auto _ : state) {
    if (qmx::core::fit_zad_robust_hpo(ctx, config, bench::view(d.X, n, p), bench::view(d.Y, n, 1),
                                      static_cast<int32_t>(state.range(2)), 5, static_cast<int32_t>(state.range(3)),
                                      result) != QMX_STATUS_OK) {
      state.SkipWithError(ctx.error);
    }
    benchmark::DoNotOptimize(result.candidate_scores.data());
  }
  state.counters["candidates"] = static_cast<double>(result.n_candidates);
}

BENCHMARK(BM_ZadRobustHpo)
    ->ArgNames({"n", "p", "profile", "heads"})
    ->Args({200, 512, 1, 3})
    ->Args({200, 512, 1, 1})
    ->Args({200, 512, 1, 2})
    ->Unit(benchmark::kMillisecond);

}  // namespace
