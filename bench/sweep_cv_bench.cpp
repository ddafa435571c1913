// The cross-validated moment sweep at NIR calibration sizes: five contiguous folds, ten
// penalties 1e-3 .. 1e3 and PLS counts 1 .. 20, with and without the final fit. The peer
// timings (scikit-learn GridSearchCV on one BLAS thread) come from sweep_cv_peer.py.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "bench_spectra.hpp"
#include "core/config.hpp"
#include "sweep/moment_sweep.hpp"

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

// Arguments: n, p, heads (1 Ridge, 2 PLS, 3 both), scores only (0 or 1).
void BM_MomentSweep(benchmark::State& state) {
  const int64_t n = state.range(0), p = state.range(1);
  const bench::Spectra d = bench::make_spectra(n, p, 1, 17);
  qmx::core::Config config;
  config.zad_score_only = static_cast<int32_t>(state.range(3));
  const std::vector<double> lambdas = penalties();
  const std::vector<int32_t> ks = counts();
  for (auto _ : state) {
    qmx::core::SweepResult result;
    if (qmx::core::run_moment_sweep(nullptr, config, bench::view(d.X, n, p), bench::view(d.Y, n, 1), 5, nullptr, 0,
                                    lambdas.data(), 10, ks.data(), 20, static_cast<int32_t>(state.range(2)),
                                    result) != QMX_STATUS_OK) {
      state.SkipWithError("sweep failed");
    }
    benchmark::DoNotOptimize(result.candidate_scores.data());
  }
}

BENCHMARK(BM_MomentSweep)
    ->ArgNames({"n", "p", "heads", "scores_only"})
    ->Args({1000, 256, 1, 0})
    ->Args({1000, 256, 2, 0})
    ->Args({1000, 256, 3, 0})
    ->Args({1000, 256, 3, 1})
    ->Args({1000, 1024, 1, 0})
    ->Args({1000, 1024, 2, 0})
    ->Args({1000, 1024, 3, 0})
    ->Args({100, 1024, 1, 0})
    ->Args({100, 1024, 2, 0})
    ->Args({100, 1024, 3, 0})
    ->Unit(benchmark::kMillisecond);

}  // namespace
