// PLS diagnostics of many rows against a fitted model, and the default sparse PLS-DA fit
// (a p x p matrix per component). Peer timings on the same sizes:
// models_diagnostics_peer.py.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench_spectra.hpp"
#include "core/config.hpp"
#include "core/context.hpp"
#include "models/extended/pls_diagnostics.hpp"
#include "models/extended/sparse_pls_da.hpp"
#include "models/fits.hpp"

namespace {

using qmx::core::Config;
using qmx::core::Context;

// A model of `components` components (NIPALS, centred, stored scores) fitted on 500 rows,
// and n new rows of the same spectra.
struct Monitored {
  bench::Spectra rows;
  qmx::core::ModelHolder model;
  Monitored(int64_t n, int64_t p, int64_t components) : rows(bench::make_spectra(n, p, 1, 71)) {
    const bench::Spectra train = bench::make_spectra(500, p, 1, 72);
    Config config;
    config.n_components = static_cast<int32_t>(components);
    config.scale_x = 0;
    config.scale_y = 0;
    config.store_scores = 1;
    Context ctx;
    qmx::core::fit_model(&ctx, config, bench::view(train.X, train.n, p), bench::view(train.Y, train.n, 1), model);
  }
};

// Arguments: n, p, components. Q, T2 (against the stored scores) and DModX, each by its
// own call as a caller asking for all three makes them.
void BM_PlsDiagnostics(benchmark::State& state) {
  const Monitored m(state.range(0), state.range(1), state.range(2));
  const qmx_matrix_view_t X = bench::view(m.rows.X, m.rows.n, m.rows.p);
  std::vector<double> q, t2, dmodx;
  for (auto _ : state) {
    Context ctx;
    if (qmx::core::pls_hotelling_t2(ctx, *m.model, X, nullptr, t2) != QMX_STATUS_OK ||
        qmx::core::pls_q_residuals(ctx, *m.model, X, q) != QMX_STATUS_OK ||
        qmx::core::pls_dmodx(ctx, *m.model, X, nullptr, dmodx) != QMX_STATUS_OK) {
      state.SkipWithError(ctx.error);
    }
    benchmark::DoNotOptimize(dmodx.data());
  }
}

// Arguments: n, p, components. The Q residuals alone.
void BM_PlsQResiduals(benchmark::State& state) {
  const Monitored m(state.range(0), state.range(1), state.range(2));
  const qmx_matrix_view_t X = bench::view(m.rows.X, m.rows.n, m.rows.p);
  std::vector<double> q;
  for (auto _ : state) {
    Context ctx;
    if (qmx::core::pls_q_residuals(ctx, *m.model, X, q) != QMX_STATUS_OK) state.SkipWithError(ctx.error);
    benchmark::DoNotOptimize(q.data());
  }
}

// Arguments: n, p, classes, components. Labels cycle through the classes; a band of
// variables carries the class.
void BM_SparsePlsDa(benchmark::State& state) {
  bench::Spectra d = bench::make_spectra(state.range(0), state.range(1), 1, 73);
  const int64_t classes = state.range(2);
  std::vector<int32_t> labels(static_cast<size_t>(d.n));
  for (int64_t i = 0; i < d.n; ++i) {
    labels[i] = static_cast<int32_t>(i % classes);
    for (int64_t j = d.p / 3; j < d.p / 2; ++j) d.X[i * d.p + j] += 0.02 * static_cast<double>(labels[i]);
  }
  Config config;
  config.n_components = static_cast<int32_t>(state.range(3));
  config.sparsity_lambda = 0.5;
  for (auto _ : state) {
    Context ctx;
    qmx::core::SparsePlsDaResult out;
    if (qmx::core::fit_sparse_pls_da(ctx, config, bench::view(d.X, d.n, d.p), labels, out) != QMX_STATUS_OK) {
      state.SkipWithError(ctx.error);
    }
    benchmark::DoNotOptimize(out.coefficients.data());
  }
}

}  // namespace

BENCHMARK(BM_PlsDiagnostics)->Args({10000, 1000, 10})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlsQResiduals)->Args({10000, 1000, 10})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SparsePlsDa)->Args({200, 1000, 3, 5})->Unit(benchmark::kMillisecond);
