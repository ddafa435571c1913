// Column scaling at a realistic NIR size: 10000 spectra x 1000 wavelengths.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "preprocessing/scaling.hpp"
#include "rng/splitmix64.hpp"

namespace {

// Both sizes are compile-time constants, so a matrix is 10000 * 1000 doubles, or 80,000,000 bytes.
// That is far beyond typical caches, and the figures include main-memory traffic as well as
// arithmetic.
constexpr int64_t kRows = 10000;
constexpr int64_t kCols = 1000;

std::vector<double> spectra() {
  // The generator is local and its seed fixed, so each call returns the same matrix and the
  // benchmarks here start from identical data.
  qmx::rng::SplitMix64 rng(7);
  std::vector<double> x(static_cast<size_t>(kRows * kCols));
  // A draw u in [0, 1) becomes 0.2 + 0.6 * u, for example 0.5 gives 0.5, which keeps values in 0.2
  // to 0.8 and away from zero.
  for (double& v : x) v = 0.2 + 0.6 * rng.next_double();
  return x;
}

void set_bytes(benchmark::State& state) {
  // Counts one matrix per iteration, 80,000,000 bytes, whatever the benchmark reads or writes.
  // Rates therefore compare time per matrix, not total memory traffic.
  state.SetBytesProcessed(state.iterations() * kRows * kCols * static_cast<int64_t>(sizeof(double)));
}

void BM_NormalizeRangeStateless(benchmark::State& state) {
  const std::vector<double> x = spectra();
  std::vector<double> out(x.size());
  for (auto _ : state) {
    // The data and the call match BM_NormalizeNormsStateless; only the last two arguments differ,
    // 0.0 and 2.0 here against -1.0 and 1.0 there.
    benchmark::DoNotOptimize(qmx_pp_normalize_apply_params(x.data(), kRows, kCols, out.data(), 0.0, 2.0));
    // DoNotOptimize above holds only the returned value. The clobber makes the compiler treat the
    // writes to the output matrix as observed, so they cannot be dropped.
    benchmark::ClobberMemory();
  }
  set_bytes(state);
}
BENCHMARK(BM_NormalizeRangeStateless)->Unit(benchmark::kMillisecond);

void BM_NormalizeNormsStateless(benchmark::State& state) {
  const std::vector<double> x = spectra();
  std::vector<double> out(x.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(qmx_pp_normalize_apply_params(x.data(), kRows, kCols, out.data(), -1.0, 1.0));
    benchmark::ClobberMemory();
  }
  set_bytes(state);
}
BENCHMARK(BM_NormalizeNormsStateless)->Unit(benchmark::kMillisecond);

void BM_SimpleScaleTyped(benchmark::State& state) {
  std::vector<double> x = spectra();
  std::vector<double> out(x.size());
  qmx_pp_simple_scale_handle_t* h = nullptr;
  qmx_transform_simple_scale_create(&h);
  const qmx_matrix_view_t vx{x.data(), kRows, kCols, kCols, 1, QMX_DTYPE_F64, 0};
  const qmx_matrix_view_t vo{out.data(), kRows, kCols, kCols, 1, QMX_DTYPE_F64, 0};
  for (auto _ : state) {
    benchmark::DoNotOptimize(qmx_transform_simple_scale_transform(h, vx, vo));
    benchmark::ClobberMemory();
  }
  set_bytes(state);
}
BENCHMARK(BM_SimpleScaleTyped)->Unit(benchmark::kMillisecond);

void BM_NormalizeFit(benchmark::State& state) {
  const std::vector<double> x = spectra();
  qmx_pp_normalize_state_t* st = qmx_pp_normalize_state_new(0.0, 1.0);
  // One state is refitted on the same data each iteration, so its creation and release stay
  // outside the timing.
  for (auto _ : state) benchmark::DoNotOptimize(qmx_pp_normalize_state_fit(st, x.data(), kRows, kCols));
  qmx_pp_normalize_state_free(st);
  set_bytes(state);
}
BENCHMARK(BM_NormalizeFit)->Unit(benchmark::kMillisecond);

void BM_NormalizeFittedApplyInPlace(benchmark::State& state) {
  std::vector<double> x = spectra();
  qmx_pp_normalize_state_t* st = qmx_pp_normalize_state_new(0.0, 1.0);
  // Fitting before the loop leaves only the apply step in the measured time.
  qmx_pp_normalize_state_fit(st, x.data(), kRows, kCols);
  for (auto _ : state) {
    // The same buffer is source and destination, so a pass touches 80 MB rather than the 160 MB of
    // a benchmark with a separate output.
    benchmark::DoNotOptimize(qmx_pp_normalize_apply(st, x.data(), kRows, kCols, x.data()));
    benchmark::ClobberMemory();
  }
  qmx_pp_normalize_state_free(st);
  set_bytes(state);
}
BENCHMARK(BM_NormalizeFittedApplyInPlace)->Unit(benchmark::kMillisecond);

void BM_BaselineCenterFitApply(benchmark::State& state) {
  const std::vector<double> x = spectra();
  std::vector<double> out(x.size());
  qmx_pp_baseline_state_t* st = qmx_pp_baseline_state_new();
  for (auto _ : state) {
    // Fit must come first because apply works from the state it fills. Both are timed, and x is
    // handed over twice per iteration although set_bytes counts it once.
    qmx_pp_baseline_state_fit(st, x.data(), kRows, kCols);
    benchmark::DoNotOptimize(qmx_pp_baseline_state_apply(st, x.data(), kRows, kCols, out.data()));
    benchmark::ClobberMemory();
  }
  qmx_pp_baseline_state_free(st);
  set_bytes(state);
}
BENCHMARK(BM_BaselineCenterFitApply)->Unit(benchmark::kMillisecond);

void BM_AreaNormalization(benchmark::State& state) {
  const std::vector<double> x = spectra();
  std::vector<double> out(x.size());
  // The registered argument goes straight in as the method code, so 0, 1 and 2 are reported as
  // three separate benchmarks.
  const auto method = static_cast<int32_t>(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(qmx_pp_area_apply_method(method, x.data(), kRows, kCols, out.data()));
    benchmark::ClobberMemory();
  }
  set_bytes(state);
}
BENCHMARK(BM_AreaNormalization)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace
