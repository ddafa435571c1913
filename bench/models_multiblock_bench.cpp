// MB-PLS (both routes) and O2PLS (both routes) at NIR calibration sizes: 500 spectra of
// 2000 wavelengths in four blocks. Peer timing on the same sizes: models_multiblock_peer.py.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench_spectra.hpp"
#include "core/config.hpp"
#include "core/context.hpp"
#include "models/multiblock/mb_pls.hpp"
#include "models/multiblock/o2pls.hpp"

namespace {

using qmx::core::Config;
using qmx::core::Context;

// Arguments: n, p, q, components, scale_x (1 block-scaled, 0 multiblock NIPALS).
void BM_MbPls(benchmark::State& state) {
  const bench::Spectra d = bench::make_spectra(state.range(0), state.range(1), state.range(2), 31);
  const int64_t quarter = d.p / 4;
  const std::vector<int64_t> widths = {quarter, quarter, quarter, d.p - 3 * quarter};
  Config config;
  config.n_components = static_cast<int32_t>(state.range(3));
  config.scale_x = static_cast<int32_t>(state.range(4));
  for (auto _ : state) {
    Context ctx;
    qmx::core::MbPlsResult out;
    if (qmx::core::fit_predict_mb_pls(ctx, config, bench::view(d.X, d.n, d.p), bench::view(d.Y, d.n, d.q),
                                      widths.data(), widths.size(), out) != QMX_STATUS_OK)
      state.SkipWithError(ctx.error);
    benchmark::DoNotOptimize(out.coefficients.data());
  }
}

// Arguments: n, p, q, predictive, X-orthogonal and Y-orthogonal counts, solver.
void BM_O2Pls(benchmark::State& state) {
  const bench::Spectra d = bench::make_spectra(state.range(0), state.range(1), state.range(2), 32);
  Config config;
  config.solver = static_cast<qmx_solver_t>(state.range(6));
  for (auto _ : state) {
    Context ctx;
    qmx::core::O2PlsResult out;
    if (qmx::core::fit_o2pls(ctx, config, bench::view(d.X, d.n, d.p), bench::view(d.Y, d.n, d.q),
                             static_cast<int32_t>(state.range(3)), static_cast<int32_t>(state.range(4)),
                             static_cast<int32_t>(state.range(5)), out) != QMX_STATUS_OK)
      state.SkipWithError(ctx.error);
    benchmark::DoNotOptimize(out.coefficients.data());
  }
}

}  // namespace

BENCHMARK(BM_MbPls)
    ->ArgNames({"n", "p", "q", "a", "scale_x"})
    ->Args({500, 2000, 1, 10, 1})
    ->Args({500, 2000, 5, 10, 0})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_O2Pls)
    ->ArgNames({"n", "p", "q", "a", "nx", "ny", "solver"})
    ->Args({500, 2000, 5, 2, 1, 1, QMX_SOLVER_NIPALS})
    ->Args({500, 2000, 5, 2, 1, 1, QMX_SOLVER_SVD})
    ->Unit(benchmark::kMillisecond);
