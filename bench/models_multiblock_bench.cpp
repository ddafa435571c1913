// MB-PLS (both routes) and O2PLS (both routes) at NIR calibration sizes: 500 spectra of
// 2000 wavelengths in four blocks; SO-PLS and ROSA on one block of 2000 or three of 500
// wavelengths; OnPLS on three blocks of 300 wavelengths over 200 spectra. The blocks are
// strided views into one spectra matrix. Peer timing on the same sizes:
// models_multiblock_peer.py.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench_spectra.hpp"
#include "core/config.hpp"
#include "core/context.hpp"
#include "models/multiblock/mb_pls.hpp"
#include "models/multiblock/o2pls.hpp"
#include "models/multiblock/on_pls.hpp"
#include "models/multiblock/rosa.hpp"
#include "models/multiblock/so_pls.hpp"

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

// The n x p matrix X cut into `count` blocks of equal width, as views into X.
std::vector<qmx_matrix_view_t> column_blocks(const std::vector<double>& X, int64_t n, int64_t p, int64_t count) {
  std::vector<qmx_matrix_view_t> blocks;
  const int64_t width = p / count;
  for (int64_t b = 0; b < count; ++b) {
    blocks.push_back(qmx_matrix_view_t{const_cast<double*>(X.data()) + b * width, n, width, p, 1, QMX_DTYPE_F64, 0});
  }
  return blocks;
}

// Arguments: n, p, q, blocks, components per block.
void BM_SoPls(benchmark::State& state) {
  const bench::Spectra d = bench::make_spectra(state.range(0), state.range(1), state.range(2), 33);
  const std::vector<qmx_matrix_view_t> blocks = column_blocks(d.X, d.n, d.p, state.range(3));
  const std::vector<int32_t> counts(blocks.size(), static_cast<int32_t>(state.range(4)));
  for (auto _ : state) {
    Context ctx;
    qmx::core::SoPlsResult out;
    if (qmx::core::fit_so_pls(ctx, Config{}, blocks, bench::view(d.Y, d.n, d.q), counts, out) != QMX_STATUS_OK)
      state.SkipWithError(ctx.error);
    benchmark::DoNotOptimize(out.coefficients.data());
  }
}

// Arguments: n, p, q, blocks, components.
void BM_Rosa(benchmark::State& state) {
  const bench::Spectra d = bench::make_spectra(state.range(0), state.range(1), state.range(2), 34);
  const std::vector<qmx_matrix_view_t> blocks = column_blocks(d.X, d.n, d.p, state.range(3));
  for (auto _ : state) {
    Context ctx;
    qmx::core::RosaResult out;
    if (qmx::core::fit_rosa(ctx, Config{}, blocks, bench::view(d.Y, d.n, d.q), static_cast<int32_t>(state.range(4)),
                            out) != QMX_STATUS_OK)
      state.SkipWithError(ctx.error);
    benchmark::DoNotOptimize(out.coefficients.data());
  }
}

// Arguments: n, p, blocks, joint components, unique components per block.
void BM_OnPls(benchmark::State& state) {
  const bench::Spectra d = bench::make_spectra(state.range(0), state.range(1), 1, 35);
  const std::vector<qmx_matrix_view_t> blocks = column_blocks(d.X, d.n, d.p, state.range(2));
  const std::vector<int32_t> unique(blocks.size(), static_cast<int32_t>(state.range(4)));
  for (auto _ : state) {
    Context ctx;
    qmx::core::OnPlsResult out;
    if (qmx::core::fit_on_pls(ctx, Config{}, blocks, static_cast<int32_t>(state.range(3)), unique, out) !=
        QMX_STATUS_OK)
      state.SkipWithError(ctx.error);
    benchmark::DoNotOptimize(out.joint_scores.data());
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
BENCHMARK(BM_SoPls)
    ->ArgNames({"n", "p", "q", "blocks", "a"})
    ->Args({500, 2000, 1, 1, 10})
    ->Args({500, 1500, 1, 3, 5})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rosa)->ArgNames({"n", "p", "q", "blocks", "a"})->Args({500, 1500, 1, 3, 15})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OnPls)->ArgNames({"n", "p", "blocks", "J", "U"})->Args({200, 900, 3, 2, 1})->Unit(benchmark::kMillisecond);
