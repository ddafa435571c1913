// The ZAD operator-PLS stack at a NIR calibration size: n = 200, p = 512, five contiguous
// folds, component counts {2, 4, 8} and Ridge penalties {0.1, 1, 10}, over the compact
// (12 chains) and the wide (31 chains, three of them Whittaker) bank.
// bench/zad_operator_pls_stack_peer.py times the same search as a scikit-learn loop.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench_spectra.hpp"
#include "core/config.hpp"
#include "zad/zad_operator_pls_stack.hpp"

namespace {

// Arguments: n, p, profile.
void BM_ZadOperatorPlsStack(benchmark::State& state) {
  const int64_t n = state.range(0), p = state.range(1);
  const int profile = static_cast<int>(state.range(2));
  const bench::Spectra d = bench::make_spectra(n, p, 1, 23);
  const qmx::core::Config config;
  const std::vector<int32_t> counts{2, 4, 8};
  const std::vector<double> alphas{0.1, 1.0, 10.0};
  qmx_context_s ctx;
  qmx::core::ZadOperatorPlsStackResult result;
  for (auto _ : state) {
    if (qmx::core::fit_zad_operator_pls_stack(ctx, config, bench::view(d.X, n, p), bench::view(d.Y, n, 1), profile,
                                              5, nullptr, 0, counts.data(), 3, alphas.data(), 3, 0.0, 0.0,
                                              result) != QMX_STATUS_OK) {
      state.SkipWithError(ctx.error);
    }
    benchmark::DoNotOptimize(result.input_coefficients.data());
  }
  state.counters["chains"] = static_cast<double>(result.n_operators);
  state.counters["features"] = static_cast<double>(result.n_operator_features);
}

BENCHMARK(BM_ZadOperatorPlsStack)
    ->ArgNames({"n", "p", "profile"})
    ->Args({200, 512, 0})
    ->Args({200, 512, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace
