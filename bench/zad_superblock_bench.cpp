// The ZAD superblock fit at NIR size: six strict-linear operators, 300 spectra of 700
// wavelengths, five interleaved folds and ten Ridge penalties, with all blocks, MKL weights
// and the active subset. bench/zad_superblock_peer.py times the all-blocks search as a SciPy
// and scikit-learn loop.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench_spectra.hpp"
#include "zad/zad_superblock.hpp"

namespace {

using qmx::core::OperatorEntry;

std::vector<OperatorEntry> six_operators() {
  return {
      OperatorEntry{QMX_OPERATOR_IDENTITY, {}},
      OperatorEntry{QMX_OPERATOR_SAVGOL_SMOOTH, {11, 2}},
      OperatorEntry{QMX_OPERATOR_SAVGOL_DERIVATIVE, {15, 2, 1}},
      OperatorEntry{QMX_OPERATOR_SAVGOL_DERIVATIVE, {21, 3, 2}},
      OperatorEntry{QMX_OPERATOR_FINITE_DIFFERENCE, {1}},
      OperatorEntry{QMX_OPERATOR_GAUSSIAN, {2.0}},
  };
}

void BM_ZadSuperblockRidge(benchmark::State& state) {
  const int64_t n = 300, p = 700;
  const bench::Spectra data = bench::make_spectra(n, p, 1, 20250303);
  const std::vector<OperatorEntry> bank = six_operators();
  std::vector<int32_t> fold_ids(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) fold_ids[static_cast<size_t>(i)] = static_cast<int32_t>(i % 5);
  qmx::core::SuperblockOptions options;
  options.head = 0;
  options.block_mode = static_cast<int32_t>(state.range(0));
  options.alphas = {1e-4, 3e-4, 1e-3, 3e-3, 1e-2, 3e-2, 0.1, 0.3, 1.0, 3.0};
  options.active_top_m = 3;
  qmx::core::Context ctx;
  for (auto _ : state) {
    qmx::core::MethodResult result;
    if (qmx::core::fit_zad_superblock(ctx, bank, bench::view(data.X, n, p), bench::view(data.Y, n, 1), fold_ids,
                                      options, result) != QMX_STATUS_OK) {
      state.SkipWithError(ctx.error);
      break;
    }
    benchmark::DoNotOptimize(result.double_matrices.size());
  }
}
// Block modes 0 (all blocks), 1 (MKL, top 6) and 2 (active, at most 3 blocks).
BENCHMARK(BM_ZadSuperblockRidge)->ArgName("block_mode")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace
