// ZAD-PLS and POP-PLS operator selection at NIR sizes: a bank of ten strict-linear
// operators, 200 spectra, five interleaved folds and up to 15 components; ZAD-PLS at
// p = 1000, POP-PLS (one p x p matrix per operator) at p = 500. bench/zad_selection_peer.py
// times the same ZAD-PLS search as a SciPy + scikit-learn loop.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench_spectra.hpp"
#include "core/validation_plan.hpp"
#include "zad/pop_pls_selection.hpp"
#include "zad/zad_pls_selection.hpp"

namespace {

using qmx::core::OperatorEntry;

qmx::core::OperatorBank ten_operators() {
  qmx::core::OperatorBank bank;
  bank.entries = {
      OperatorEntry{QMX_OPERATOR_IDENTITY, {}},
      OperatorEntry{QMX_OPERATOR_SAVGOL_SMOOTH, {5, 2}},
      OperatorEntry{QMX_OPERATOR_SAVGOL_SMOOTH, {11, 3}},
      OperatorEntry{QMX_OPERATOR_SAVGOL_DERIVATIVE, {11, 2, 1}},
      OperatorEntry{QMX_OPERATOR_SAVGOL_DERIVATIVE, {15, 3, 2}},
      OperatorEntry{QMX_OPERATOR_DETREND, {0}},
      OperatorEntry{QMX_OPERATOR_DETREND, {1}},
      OperatorEntry{QMX_OPERATOR_FINITE_DIFFERENCE, {1}},
      OperatorEntry{QMX_OPERATOR_FINITE_DIFFERENCE, {2}},
      OperatorEntry{QMX_OPERATOR_GAUSSIAN, {2.0}},
  };
  return bank;
}

// Fold f tests the rows i with i mod k == f.
qmx::core::ValidationPlan interleaved(int64_t n, int64_t k) {
  qmx::core::ValidationPlan plan;
  plan.n_samples = n;
  plan.folds.resize(static_cast<size_t>(k));
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t f = 0; f < k; ++f) (i % k == f ? plan.folds[f].test : plan.folds[f].train).push_back(i);
  }
  return plan;
}

template <class Result, class Select>
void run_selection(benchmark::State& state, Select select, int64_t p, int32_t K) {
  const int64_t n = 200;
  const bench::Spectra data = bench::make_spectra(n, p, 1, 20250114);
  const qmx::core::OperatorBank bank = ten_operators();
  const qmx::core::ValidationPlan plan = interleaved(n, 5);
  qmx::core::Config config;
  config.solver = QMX_SOLVER_SIMPLS;
  qmx::core::Context ctx;
  for (auto _ : state) {
    Result result;
    if (select(ctx, config, bank, bench::view(data.X, n, p), bench::view(data.Y, n, 1), plan, K, result) !=
        QMX_STATUS_OK) {
      state.SkipWithError(ctx.error);
      break;
    }
    benchmark::DoNotOptimize(result.predictions.data());
  }
}

void BM_ZadPlsSelect_10ops_200x1000_5folds_K15(benchmark::State& state) {
  run_selection<qmx::core::ZadGlobalSelectionResult>(state, qmx::core::select_zad_global, 1000, 15);
}
BENCHMARK(BM_ZadPlsSelect_10ops_200x1000_5folds_K15)->Unit(benchmark::kMillisecond);

void BM_PopPlsSelect_10ops_200x500_5folds_K15(benchmark::State& state) {
  run_selection<qmx::core::ZadPerComponentSelectionResult>(state, qmx::core::select_zad_per_component, 500, 15);
}
BENCHMARK(BM_PopPlsSelect_10ops_200x500_5folds_K15)->Unit(benchmark::kMillisecond);

}  // namespace
