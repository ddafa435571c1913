// Strict-linear ZAD operators at NIR sizes: Savitzky-Golay derivative and Gaussian smoothing
// on 1000 x 2048, the Whittaker smoother on 1000 x 1024, and the operator matrix of the
// Whittaker-then-derivative preset chain at p = 1024. bench/zad_operators_peer.py times
// SciPy on the same filters.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench_spectra.hpp"
#include "zad/chains.hpp"
#include "zad/strict_operator.hpp"

namespace {

using qmx::core::OperatorEntry;

// Input spectra, context and output vector are built before the loop, so an iteration times just
// the transform call; `out` is carried from one iteration to the next.
void run_operator(benchmark::State& state, const OperatorEntry& op, int64_t n, int64_t p) {
  const bench::Spectra data = bench::make_spectra(n, p, 1, 20240917);
  qmx::core::Context ctx;
  std::vector<double> out;
  for (auto _ : state) {
    if (qmx::core::transform_zad_strict_operator(&ctx, op, bench::view(data.X, n, p), out) != QMX_STATUS_OK) {
      // SkipWithError only marks the run as failed; the break is what ends the loop.
      state.SkipWithError(ctx.error);
      break;
    }
    benchmark::DoNotOptimize(out.data());
    // Passing the pointer above lets `out`'s storage escape; this barrier then makes the compiler
    // treat the writes to it as observable.
    benchmark::ClobberMemory();
  }
  // An item is one spectrum of any width: 10 iterations at n = 1000 count 10000, so rates at p =
  // 1024 and p = 2048 are not like for like.
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_ZadSavgolDerivative_11_2_1(benchmark::State& state) {
  run_operator(state, OperatorEntry{QMX_OPERATOR_SAVGOL_DERIVATIVE, {11, 2, 1}}, 1000, 2048);
}
BENCHMARK(BM_ZadSavgolDerivative_11_2_1)->Unit(benchmark::kMillisecond);

void BM_ZadGaussian_sigma2(benchmark::State& state) {
  run_operator(state, OperatorEntry{QMX_OPERATOR_GAUSSIAN, {2.0}}, 1000, 2048);
}
BENCHMARK(BM_ZadGaussian_sigma2)->Unit(benchmark::kMillisecond);

void BM_ZadWhittaker_1000(benchmark::State& state) {
  run_operator(state, OperatorEntry{QMX_OPERATOR_WHITTAKER, {1000.0}}, 1000, 1024);
}
BENCHMARK(BM_ZadWhittaker_1000)->Unit(benchmark::kMillisecond);

void BM_ZadChainOperatorMatrix_chain30(benchmark::State& state) {
  // Index 30 is the last of the wide bank's 31 chains; the compact bank has 12, and reordering the
  // bank changes what is timed.
  const qmx::core::zad::ChainSpec chain = qmx::core::zad::build_bank(1)[30];
  qmx::core::Context ctx;
  std::vector<double> M;
  for (auto _ : state) {
    if (qmx::core::zad::build_chain_operator_matrix(&ctx, chain, 1024, M) != QMX_STATUS_OK) {
      state.SkipWithError(ctx.error);
      break;
    }
    benchmark::DoNotOptimize(M.data());
  }
}
BENCHMARK(BM_ZadChainOperatorMatrix_chain30)->Unit(benchmark::kMillisecond);

}  // namespace
