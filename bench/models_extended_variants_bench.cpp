// Continuum regression, CPPLS, ECR, direct standardization and bagging at NIR calibration
// sizes. Peer timings on the same sizes: models_extended_variants_peers.py.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench_spectra.hpp"
#include "core/config.hpp"
#include "core/context.hpp"
#include "models/extended/calibration_transfer.hpp"
#include "models/extended/continuum_regression.hpp"
#include "models/extended/cppls.hpp"
#include "models/extended/ecr.hpp"
#include "models/extended/ensemble_pls.hpp"

namespace {

using qmx::core::Config;
using qmx::core::Context;

// Builds the configuration shared by the benchmarks that take a component count. The count arrives
// as the 64-bit type of state.range() and is narrowed to the field's 32 bits. Fields not set here
// keep Config's defaults.
Config components(int64_t A, qmx_solver_t solver = QMX_SOLVER_NIPALS) {
  Config config;
  config.n_components = static_cast<int32_t>(A);
  config.solver = solver;
  return config;
}

// Arguments: n, p, q, components. The weight-vector form (PLS2 with X deflation).
void BM_CpplsWeightForm(benchmark::State& state) {
  // The third argument sets the number of Y columns, and d.q carries it into the Y view below. The
  // other benchmarks in this group generate a single response.
  const bench::Spectra d = bench::make_spectra(state.range(0), state.range(1), state.range(2), 31);
  const Config config = components(state.range(3));
  for (auto _ : state) {
    Context ctx;
    qmx::core::CpplsResult out;
    if (qmx::core::fit_cppls(ctx, config, bench::view(d.X, d.n, d.p), bench::view(d.Y, d.n, d.q), 0.5, out) !=
        QMX_STATUS_OK)
      state.SkipWithError(ctx.error);
    // Keeps the compiler from discarding a result that nothing else reads.
    benchmark::DoNotOptimize(out.coefficients.data());
  }
}

// Arguments: n, p, components. The spectral form: cyclic Jacobi on the n x n Gram matrix.
void BM_ContinuumSpectral(benchmark::State& state) {
  const bench::Spectra d = bench::make_spectra(state.range(0), state.range(1), 1, 32);
  // The one benchmark here that overrides the NIPALS default of components().
  const Config config = components(state.range(2), QMX_SOLVER_SIMPLS);
  for (auto _ : state) {
    Context ctx;
    // A fresh result and context for each iteration, so neither output nor error state carries
    // over. Their setup and teardown count towards the measured time.
    qmx::core::WeightedPlsResult out;
    if (qmx::core::fit_continuum_regression(ctx, config, bench::view(d.X, d.n, d.p), bench::view(d.Y, d.n, 1), 0.5,
                                            out) != QMX_STATUS_OK)
      state.SkipWithError(ctx.error);
    benchmark::DoNotOptimize(out.coefficients.data());
  }
}

// Arguments: n, p, components.
void BM_Ecr(benchmark::State& state) {
  // Each benchmark in this group passes a different last argument to make_spectra, 31 to 35, and
  // Ecr uses 33. Keep it fixed when comparing timings between builds.
  const bench::Spectra d = bench::make_spectra(state.range(0), state.range(1), 1, 33);
  const Config config = components(state.range(2));
  for (auto _ : state) {
    Context ctx;
    qmx::core::EcrResult out;
    if (qmx::core::fit_ecr(ctx, config, bench::view(d.X, d.n, d.p), bench::view(d.Y, d.n, 1), 0.5, out) !=
        QMX_STATUS_OK)
      state.SkipWithError(ctx.error);
    benchmark::DoNotOptimize(out.coefficients.data());
  }
}

// Arguments: n, p. The target instrument: the source spectra through a smooth distortion.
void BM_DirectStandardization(benchmark::State& state) {
  // Only X is used from the generated spectra, since the fit maps one instrument's matrix to the
  // other's and needs no response.
  const bench::Spectra source = bench::make_spectra(state.range(0), state.range(1), 1, 34);
  std::vector<double> target(source.X.size());
  for (int64_t i = 0; i < source.n; ++i) {
    for (int64_t j = 0; j < source.p; ++j) {
      // The right-hand neighbour, or the column itself at the edge, which keeps the read inside
      // the row. With 1000 columns, j = 999 gives k = 999, so the last value becomes x + 0.01.
      const int64_t k = j + 1 < source.p ? j + 1 : j;
      // Mixes 90 % of a value with 10 % of its neighbour and adds an offset. For 1.0 beside 2.0
      // this gives 0.9 + 0.2 + 0.01 = 1.11. Rows stay paired between source and target.
      target[i * source.p + j] = 0.9 * source.X[i * source.p + j] + 0.1 * source.X[i * source.p + k] + 0.01;
    }
  }
  // The distorted copy is complete before the loop starts, so only the standardization fit is
  // timed.
  for (auto _ : state) {
    Context ctx;
    qmx::core::DsResult out;
    if (qmx::core::fit_ds(ctx, bench::view(source.X, source.n, source.p), bench::view(target, source.n, source.p),
                          out) != QMX_STATUS_OK)
      state.SkipWithError(ctx.error);
    benchmark::DoNotOptimize(out.transform.data());
  }
}

// Arguments: n, p, models, components.
void BM_BaggingPls(benchmark::State& state) {
  const bench::Spectra d = bench::make_spectra(state.range(0), state.range(1), 1, 35);
  // The component count is the fourth argument because the third is the number of models, passed
  // to the fit separately.
  const Config config = components(state.range(3));
  for (auto _ : state) {
    Context ctx;
    qmx::core::EnsemblePlsResult out;
    if (qmx::core::fit_bagging_pls(ctx, config, bench::view(d.X, d.n, d.p), bench::view(d.Y, d.n, 1),
                                   static_cast<int32_t>(state.range(2)), 7, out) != QMX_STATUS_OK)
      state.SkipWithError(ctx.error);
    benchmark::DoNotOptimize(out.coefficients.data());
  }
}

}  // namespace

// Values follow the order in which the function reads state.range(): 500 rows, 2000 columns, 5
// responses, 10 components. Reordering them would still compile.
BENCHMARK(BM_CpplsWeightForm)->Args({500, 2000, 5, 10})->Unit(benchmark::kMillisecond);
// With 500 rows and 2000 columns, the n x n Gram matrix is 500 x 500, far smaller than a 2000 x
// 2000 column-side one.
BENCHMARK(BM_ContinuumSpectral)->Args({500, 2000, 10})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ecr)->Args({200, 1000, 10})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DirectStandardization)->Args({200, 1000})->Unit(benchmark::kMillisecond);
// One iteration covers 50 models of 10 components each, so the reported time is for the whole
// ensemble and not for one model.
BENCHMARK(BM_BaggingPls)->Args({500, 2000, 50, 10})->Unit(benchmark::kMillisecond);
