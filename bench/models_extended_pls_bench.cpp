// The extended fits' SIMPLS kernel, leave-one-out PRESS and ridge regression at NIR
// calibration sizes. Peer timings on the same sizes: models_extended_pls_peers.py.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench_spectra.hpp"
#include "core/config.hpp"
#include "core/context.hpp"
#include "models/extended/extended_pls.hpp"
#include "models/extended/frame.hpp"
#include "models/extended/ridge.hpp"

namespace {

using qmx::core::Config;
using qmx::core::Context;

// Arguments: n, p, q, components. The kernel on centred data.
void BM_SimplsKernel(benchmark::State& state) {
  bench::Spectra d = bench::make_spectra(state.range(0), state.range(1), state.range(2), 21);
  const uint64_t n = static_cast<uint64_t>(d.n), p = static_cast<uint64_t>(d.p), q = static_cast<uint64_t>(d.q);
  std::vector<double> mean;
  qmx::core::column_means(d.X, n, p, mean);
  qmx::core::subtract_from_rows(d.X, n, p, mean);
  qmx::core::column_means(d.Y, n, q, mean);
  qmx::core::subtract_from_rows(d.Y, n, q, mean);
  std::vector<double> B;
  Context ctx;
  for (auto _ : state) {
    if (qmx::core::simple_simpls(ctx, d.X, d.Y, n, p, q, static_cast<uint64_t>(state.range(3)), B) != QMX_STATUS_OK) {
      state.SkipWithError(ctx.error);
      break;
    }
    benchmark::DoNotOptimize(B.data());
  }
}

// Arguments: n, p, max_components. Exact leave-one-out.
void BM_LeaveOneOutPress(benchmark::State& state) {
  const bench::Spectra d = bench::make_spectra(state.range(0), state.range(1), 1, 22);
  Config config;
  for (auto _ : state) {
    Context ctx;
    qmx::core::ApproximatePressResult out;
    if (qmx::core::approximate_press(ctx, config, bench::view(d.X, d.n, d.p), bench::view(d.Y, d.n, 1),
                                     static_cast<int32_t>(state.range(2)), out) != QMX_STATUS_OK)
      state.SkipWithError(ctx.error);
    benchmark::DoNotOptimize(out.press_per_component.data());
  }
}

// Arguments: n, p. lambda 1 with the automatic solver: dual when n < p, else primal.
void BM_Ridge(benchmark::State& state) {
  const bench::Spectra d = bench::make_spectra(state.range(0), state.range(1), 1, 23);
  Config config;
  config.scale_x = 0;
  for (auto _ : state) {
    Context ctx;
    qmx::core::RidgeResult out;
    if (qmx::core::fit_ridge(ctx, config, bench::view(d.X, d.n, d.p), bench::view(d.Y, d.n, 1), 1.0,
                             qmx::core::RidgeSolver::Auto, true, out) != QMX_STATUS_OK)
      state.SkipWithError(ctx.error);
    benchmark::DoNotOptimize(out.coefficients.data());
  }
}

}  // namespace

BENCHMARK(BM_SimplsKernel)->Args({500, 2000, 1, 20})->Args({500, 2000, 5, 10})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LeaveOneOutPress)->Args({200, 1000, 15})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ridge)->Args({500, 2000})->Args({2000, 1000})->Unit(benchmark::kMillisecond);
