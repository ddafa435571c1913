// SIMPLS and its sparse and domain-invariant relatives at NIR calibration sizes.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "core/config.hpp"
#include "models/di_pls.hpp"
#include "models/fits.hpp"
#include "bench_spectra.hpp"

namespace {

using qmx::core::Config;
using qmx::core::ModelHolder;

using bench::make_spectra;
using bench::view;
using Data = bench::Spectra;

// Arguments: n, p, q, components.
void BM_Simpls(benchmark::State& state) {
  const Data d = make_spectra(state.range(0), state.range(1), state.range(2), 7);
  Config config;
  config.solver = QMX_SOLVER_SIMPLS;
  config.n_components = static_cast<int32_t>(state.range(3));
  for (auto _ : state) {
    ModelHolder model;
    if (qmx::core::fit_model(nullptr, config, view(d.X, d.n, d.p), view(d.Y, d.n, d.q), model) != QMX_STATUS_OK)
      state.SkipWithError("fit failed");
    benchmark::DoNotOptimize(model);
  }
}

// Arguments: n, p, components, lambda in thousandths. One SIMPLS refit per component count.
void BM_SparseSimpls(benchmark::State& state) {
  const Data d = make_spectra(state.range(0), state.range(1), 1, 8);
  Config config;
  config.algorithm = QMX_ALGO_SPARSE_PLS;
  config.solver = QMX_SOLVER_SIMPLS;
  config.n_components = static_cast<int32_t>(state.range(2));
  config.sparsity_lambda = static_cast<double>(state.range(3)) / 1000.0;
  for (auto _ : state) {
    ModelHolder model;
    if (qmx::core::fit_model(nullptr, config, view(d.X, d.n, d.p), view(d.Y, d.n, 1), model) != QMX_STATUS_OK)
      state.SkipWithError("fit failed");
    benchmark::DoNotOptimize(model);
  }
}

// Arguments: n, p, target rows, components. lambda > 0: one p x p eigen-decomposition
// per component.
void BM_DiPls(benchmark::State& state) {
  const Data source = make_spectra(state.range(0), state.range(1), 1, 9);
  const Data target = make_spectra(state.range(2), state.range(1), 1, 10);
  Config config;
  config.solver = QMX_SOLVER_SIMPLS;
  config.scale_x = 0;
  config.scale_y = 0;
  config.n_components = static_cast<int32_t>(state.range(3));
  config.di_lambda = 10.0;
  for (auto _ : state) {
    ModelHolder model;
    if (qmx::core::fit_di_pls(nullptr, config, view(source.X, source.n, source.p), view(source.Y, source.n, 1),
                              view(target.X, target.n, target.p), model) != QMX_STATUS_OK)
      state.SkipWithError("fit failed");
    benchmark::DoNotOptimize(model);
  }
}

// With several targets the late components of these six-band spectra fit noise whose
// singular values crowd together, and the power iteration needs more than max_iter steps.
BENCHMARK(BM_Simpls)
    ->Args({500, 2000, 1, 20})
    ->Args({2000, 1000, 1, 20})
    ->Args({2000, 1000, 5, 10})
    ->Args({1000, 4000, 1, 20})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SparseSimpls)->Args({500, 1000, 10, 500})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DiPls)->Args({300, 200, 100, 5})->Unit(benchmark::kMillisecond);

}  // namespace
