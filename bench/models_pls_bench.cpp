// PLS fits and prediction at NIR calibration sizes.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "core/config.hpp"
#include "models/fits.hpp"
#include "models/pls_kernels.hpp"
#include "models/predict.hpp"
#include "bench_spectra.hpp"

namespace {

using qmx::core::Config;
using qmx::core::ModelHolder;

using bench::make_spectra;
using bench::view;
using Data = bench::Spectra;

// Arguments: n, p, q, components.
void fit_bench(benchmark::State& state, qmx_solver_t solver) {
  // The fixed seed gives every solver the same spectra for the same arguments, so their timings
  // compare the algorithms alone. The data is built before the loop and stays untimed.
  const Data d = make_spectra(state.range(0), state.range(1), state.range(2), 7);
  Config config;
  config.solver = solver;
  config.n_components = static_cast<int32_t>(state.range(3));
  for (auto _ : state) {
    // A fresh holder per pass keeps a fitted model from carrying over, so building and releasing
    // the model count in the time.
    ModelHolder model;
    const qmx_status_t s = qmx::core::fit_model(nullptr, config, view(d.X, d.n, d.p), view(d.Y, d.n, d.q), model);
    if (s != QMX_STATUS_OK) state.SkipWithError("fit failed");
    benchmark::DoNotOptimize(model);
  }
}

void BM_Nipals(benchmark::State& state) { fit_bench(state, QMX_SOLVER_NIPALS); }
void BM_OrthogonalScores(benchmark::State& state) { fit_bench(state, QMX_SOLVER_ORTHOGONAL_SCORES); }
void BM_Kernel(benchmark::State& state) { fit_bench(state, QMX_SOLVER_KERNEL_ALGORITHM); }

// Fits one 10-component model on 200 rows before the loop, then times prediction alone on n other
// rows that share the same p columns.
void BM_Predict(benchmark::State& state) {
  const int64_t n = state.range(0), p = state.range(1);
  const Data train = make_spectra(200, p, 1, 8);
  const Data test = make_spectra(n, p, 1, 9);
  Config config;
  config.n_components = 10;
  ModelHolder model;
  if (qmx::core::fit_model(nullptr, config, view(train.X, train.n, p), view(train.Y, train.n, 1), model) !=
      QMX_STATUS_OK) {
    // Leaving here means the loop dereferences the model only after a successful fit.
    state.SkipWithError("fit failed");
    return;
  }
  std::vector<double> out(static_cast<size_t>(n));
  for (auto _ : state) {
    qmx::core::predict_into(nullptr, *model, view(test.X, n, p), view(out, n, 1));
    benchmark::DoNotOptimize(out.data());
  }
}

// One kernel G = X X^T of the component loop. Arguments: rows, features, instruction-set
// build (0 baseline, 1 AVX2).
void BM_KernelGram(benchmark::State& state) {
  const int64_t n = state.range(0), p = state.range(1);
  const auto isa = static_cast<qmx::simd::Isa>(state.range(2));
  // Checked before any matrix is allocated, so a processor without the requested instructions
  // reports a skip and never reaches the kernel.
  if (!qmx::simd::isa_available(isa)) {
    state.SkipWithError("instruction set not available");
    return;
  }
  const Data d = make_spectra(n, p, 1, 10);
  // G holds n x n values whatever p is: 2000 rows need 4,000,000 doubles, or 32 MB. The scratch
  // size depends on p alone.
  std::vector<double> G(static_cast<size_t>(n * n));
  std::vector<double> scratch(static_cast<size_t>(qmx::core::pls::gram_scratch_size(p)));
  for (auto _ : state) {
    qmx::core::pls::gram_rows(d.X.data(), n, p, scratch.data(), G.data(), isa);
    benchmark::DoNotOptimize(G.data());
  }
}

BENCHMARK(BM_Nipals)
    ->Args({500, 2000, 1, 20})
    ->Args({2000, 1000, 1, 20})
    ->Args({2000, 1000, 5, 20})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OrthogonalScores)
    ->Args({500, 2000, 1, 20})
    ->Args({2000, 1000, 1, 20})
    ->Args({2000, 1000, 5, 20})
    ->Unit(benchmark::kMillisecond);
// G = X X^T is rebuilt at every component: n^2 p work each.
BENCHMARK(BM_Kernel)->Args({500, 2000, 1, 20})->Args({2000, 1000, 1, 20})->Unit(benchmark::kMillisecond);
// Work grows as n^2 p, so 2000 x 1000 costs 4e9 products against 5e8 for 500 x 2000, eight times
// as many although it holds only twice the values.
BENCHMARK(BM_KernelGram)
    ->Args({500, 2000, 0})
    ->Args({500, 2000, 1})
    ->Args({2000, 1000, 0})
    ->Args({2000, 1000, 1})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Predict)->Args({10000, 1000})->Unit(benchmark::kMillisecond);

}  // namespace
