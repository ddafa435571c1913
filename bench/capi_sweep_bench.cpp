// What the sweep runs add to their searches: the moment sweep and a ZAD chain sweep at 500
// spectra x 1000 wavelengths with 10 folds, each as the bare search and as the exported run
// (checks, guard, container), and the packing of a finished record alone (its vectors
// moved into the container).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench_spectra.hpp"
#include "capi/sweep_packing.hpp"
#include "core/config.hpp"
#include "core/context.hpp"
#include "sweep/moment_sweep.hpp"
#include "virazo/method_result.h"
#include "virazo/model_selection.h"
#include "zad/zad_sweep.hpp"

namespace {

// Times two sweeps at three levels: the bare search, the exported run, and the packing of a
// finished record. One constant Inputs object feeds them all, and moment_sweep and chain_sweep
// hold the argument lists of the bare searches, which the packing benchmarks also use to get their
// record. The exported runs repeat those lists, so a change to the grids or chains has to be made
// in both places for the timings to stay comparable.
constexpr int64_t kN = 500, kP = 1000;
constexpr int32_t kFolds = 10;

struct Inputs {
  bench::Spectra d = bench::make_spectra(kN, kP, 1, 29);
  // The default initialisers run in declaration order, so d must stay above the two views that
  // point into it.
  qmx_matrix_view_t X = bench::view(d.X, kN, kP);
  qmx_matrix_view_t Y = bench::view(d.Y, kN, 1);
  qmx::core::Config config;
  std::vector<double> lambdas{1e-3, 1e-2, 1e-1, 1.0, 10.0, 100.0};
  std::vector<int32_t> counts{1, 2, 4, 6, 8, 10, 12, 15};
  // Savitzky-Golay smoothing, and a first derivative after it.
  std::vector<int32_t> chain_offsets{0, 1, 3};
  // chain_offsets cuts this list into chains: entries 0 to 1 give the first chain its single
  // smoothing, and entries 1 to 3 give the second a smoothing followed by a difference. Its last
  // offset equals the operator count, 3.
  std::vector<int32_t> op_kinds{QMX_OPERATOR_SAVGOL_SMOOTH, QMX_OPERATOR_SAVGOL_SMOOTH, QMX_OPERATOR_FINITE_DIFFERENCE};
  // Operator k owns chain_params from entry k up to, but not including, entry k + 1: {11, 2} for
  // each smoothing and {1} for the difference. There is one more offset than there are operators.
  std::vector<int32_t> param_offsets{0, 2, 4, 5};
  std::vector<double> chain_params{11, 2, 11, 2, 1};
};

// Built in place on the first call and shared by reference, which keeps the views pointing at
// their own data.
const Inputs& inputs() {
  static const Inputs in;
  return in;
}

// Passes a null context, so callers have only the status to go on and report a fixed message,
// whereas the chain sweep can report ctx.error.
qmx_status_t moment_sweep(qmx::core::SweepResult& r) {
  const Inputs& in = inputs();
  return qmx::core::run_moment_sweep(nullptr, in.config, in.X, in.Y, kFolds, nullptr, 0, in.lambdas.data(), 6,
                                     in.counts.data(), 8, 3, r);
}

// Each array travels with a handwritten length. Another operator means new entries in op_kinds and
// param_offsets, a new last chain offset, and new lengths here and in BM_ZadChainSweepRun.
qmx_status_t chain_sweep(qmx::core::Context& ctx, qmx::core::ZadSweepResult& r) {
  const Inputs& in = inputs();
  return qmx::core::run_zad_chain_sweep(&ctx, in.config, in.X, in.Y, kFolds, nullptr, 0, in.chain_offsets.data(), 3,
                                        in.op_kinds.data(), 3, in.param_offsets.data(), 4, in.chain_params.data(), 5,
                                        in.lambdas.data(), 6, in.counts.data(), 8, 3, r);
}

void BM_MomentSweepCore(benchmark::State& state) {
  for (auto _ : state) {
    qmx::core::SweepResult r;
    if (moment_sweep(r) != QMX_STATUS_OK) state.SkipWithError("sweep failed");
    benchmark::DoNotOptimize(r.coefficients.data());
  }
}

void BM_MomentSweepRun(benchmark::State& state) {
  const Inputs& in = inputs();
  qmx::core::Context ctx;
  for (auto _ : state) {
    qmx_method_result_s* out = nullptr;
    if (qmx_model_selection_sweep_run(&ctx, &in.config, &in.X, &in.Y, kFolds, nullptr, 0, in.lambdas.data(), 6,
                                      in.counts.data(), 8, 3, &out) != QMX_STATUS_OK) {
      state.SkipWithError(ctx.error);
    }
    qmx_method_result_destroy(out);
  }
}

void BM_MomentSweepPacking(benchmark::State& state) {
  qmx::core::SweepResult done;
  if (moment_sweep(done) != QMX_STATUS_OK) state.SkipWithError("sweep failed");
  for (auto _ : state) {
    state.PauseTiming();
    // Packing moves the vectors out of its record, so each pass needs a fresh copy of done. The
    // copy is made while the timer is paused.
    qmx::core::SweepResult r = done;
    state.ResumeTiming();
    // Allocated with new because qmx_method_result_destroy disposes of it, as it does for results
    // from the exported runs. Both steps fall inside the timing.
    auto* out = new qmx_method_result_s;
    qmx::capi::pack_sweep_result(*out, r);
    qmx_method_result_destroy(out);
  }
}

void BM_ZadChainSweepCore(benchmark::State& state) {
  qmx::core::Context ctx;
  for (auto _ : state) {
    qmx::core::ZadSweepResult r;
    if (chain_sweep(ctx, r) != QMX_STATUS_OK) state.SkipWithError(ctx.error);
    benchmark::DoNotOptimize(r.input_coefficients.data());
  }
}

void BM_ZadChainSweepRun(benchmark::State& state) {
  const Inputs& in = inputs();
  qmx::core::Context ctx;
  for (auto _ : state) {
    qmx_method_result_s* out = nullptr;
    if (qmx_model_selection_zad_chain_sweep_run(&ctx, &in.config, &in.X, &in.Y, kFolds, nullptr, 0,
                                                in.chain_offsets.data(), 3, in.op_kinds.data(), 3,
                                                in.param_offsets.data(), 4, in.chain_params.data(), 5,
                                                in.lambdas.data(), 6, in.counts.data(), 8, 3, &out) != QMX_STATUS_OK) {
      state.SkipWithError(ctx.error);
    }
    qmx_method_result_destroy(out);
  }
}

void BM_ZadSweepPacking(benchmark::State& state) {
  qmx::core::Context ctx;
  qmx::core::ZadSweepResult done;
  // The search runs once, before the loop, and only supplies the record to copy.
  if (chain_sweep(ctx, done) != QMX_STATUS_OK) state.SkipWithError(ctx.error);
  for (auto _ : state) {
    state.PauseTiming();
    qmx::core::ZadSweepResult r = done;
    state.ResumeTiming();
    auto* out = new qmx_method_result_s;
    qmx::capi::pack_zad_sweep_result(*out, r);
    qmx_method_result_destroy(out);
  }
}

BENCHMARK(BM_MomentSweepCore)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MomentSweepRun)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MomentSweepPacking)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ZadChainSweepCore)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZadChainSweepRun)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZadSweepPacking)->Unit(benchmark::kMicrosecond);

}  // namespace
