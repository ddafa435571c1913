// The ZAD chain sweep over the wide preset bank (31 chains) at NIR calibration sizes: five
// contiguous folds, ten penalties 1e-3 .. 1e3 and PLS counts 1 .. 20, both heads. n = 1000,
// p = 256 is not tall (800 training rows < 4p), so its PLS candidates are scored on the
// rows; n = 1500 is tall and scores them from operator moments. bench/zad_sweep_peer.py
// times the same search done with SciPy transforms and scikit-learn grid searches.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "bench_spectra.hpp"
#include "core/config.hpp"
#include "zad/zad_sweep.hpp"

namespace {

std::vector<double> penalties() {
  std::vector<double> out;
  for (int i = 0; i < 10; ++i) out.push_back(std::pow(10.0, -3.0 + 6.0 * i / 9.0));
  return out;
}

std::vector<int32_t> counts() {
  std::vector<int32_t> out;
  for (int32_t k = 1; k <= 20; ++k) out.push_back(k);
  return out;
}

// Arguments: n, p, zad_moment_policy (0 automatic, 1 materialized), scores only.
void BM_ZadSweepWide(benchmark::State& state) {
  const int64_t n = state.range(0), p = state.range(1);
  const bench::Spectra d = bench::make_spectra(n, p, 1, 17);
  qmx::core::Config config;
  config.zad_moment_policy = static_cast<int32_t>(state.range(2));
  config.zad_score_only = static_cast<int32_t>(state.range(3));
  const std::vector<double> lambdas = penalties();
  const std::vector<int32_t> ks = counts();
  qmx::core::ZadSweepResult result;
  for (auto _ : state) {
    if (qmx::core::run_zad_sweep(nullptr, config, bench::view(d.X, n, p), bench::view(d.Y, n, 1), 1, 5, nullptr, 0,
                                 lambdas.data(), 10, ks.data(), 20, 3, result) != QMX_STATUS_OK) {
      state.SkipWithError("ZAD sweep failed");
    }
    benchmark::DoNotOptimize(result.candidate_scores.data());
  }
  state.counters["operator_moment"] = static_cast<double>(result.n_operator_moment_candidates);
  state.counters["materialized"] = static_cast<double>(result.n_materialized_candidates);
  state.counters["cache_hits"] = static_cast<double>(result.n_moment_prefix_cache_hits);
  state.counters["cache_misses"] = static_cast<double>(result.n_moment_prefix_cache_misses);
}

BENCHMARK(BM_ZadSweepWide)
    ->ArgNames({"n", "p", "policy", "scores_only"})
    ->Args({1000, 256, 0, 0})
    ->Args({1000, 256, 0, 1})
    ->Args({1000, 256, 1, 0})
    ->Args({1500, 256, 0, 0})
    ->Args({1500, 256, 1, 0})
    ->Args({100, 1024, 0, 0})
    ->Unit(benchmark::kMillisecond);

}  // namespace
