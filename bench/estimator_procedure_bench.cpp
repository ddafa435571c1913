// Procedures run by id against the direct service call: regression metrics on 10^5 rows,
// the ridge/PLS sweep on 500 x 1000 with 5 folds, and one dispatched augmenter (Gaussian
// noise) on 10^4 x 1000. On contiguous inputs the run by id adds no copy of the inputs;
// what remains is the parameter set, the input normalisation and the container.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench_spectra.hpp"
#include "virazo.h"

namespace {

// Compares typed calls with runs of the same work by method id, for metrics, a sweep and noise
// augmentation. Each group has one data set, built on first use and shared by its benchmarks, so
// their times differ by the call path and not by the values. The direct benchmarks call the typed
// function in their own timed loop; the others fill a fit-input record and leave the loop to
// by_id. This helper wraps contiguous row-major storage for both sides, with rows cols elements
// apart.
qmx_matrix_view_t rowmajor(const double* data, int64_t rows, int64_t cols) {
  return qmx_matrix_view_t{const_cast<double*>(data), rows, cols, cols, 1, QMX_DTYPE_F64, 0};
}

int32_t index_of(const char* id) {
  int32_t index = -1;
  qmx_method_find(id, &index);
  return index;
}

// Runs the procedure `id` once per iteration on `inputs` with its default parameters.
void by_id(benchmark::State& state, const char* id, const qmx_fit_inputs_v1_t& inputs) {
  // The id is resolved once before timing, so the string lookup is not part of the measured run.
  const int32_t index = index_of(id);
  qmx_context_s* ctx = nullptr;
  qmx_context_create(&ctx);
  for (auto _ : state) {
    // Each run hands back a new result, which is destroyed within the same pass; its allocation
    // and release are therefore part of the measured time.
    qmx_method_result_s* result = nullptr;
    if (qmx_procedure_run(ctx, index, nullptr, &inputs, &result) != QMX_STATUS_OK) state.SkipWithError("run failed");
    qmx_method_result_destroy(result);
  }
  qmx_context_destroy(ctx);
}

// ---- Regression metrics, 10^5 rows ----

constexpr int64_t kMetricRows = 100000;

// One feature column and one target column: the metrics compare the target Y with the single X
// column, which stands in for predictions.
const bench::Spectra& metric_data() {
  static const bench::Spectra d = bench::make_spectra(kMetricRows, 1, 1, 11);
  return d;
}

void BM_RegressionMetricsDirect(benchmark::State& state) {
  const bench::Spectra& d = metric_data();
  using Metric = qmx_status_t (*)(const double*, const double*, int64_t, double*);
  // The metrics share one signature, so a table of function pointers can drive them. The position
  // in the table is also the slot in values, and its length must match the 8 used for the array
  // and the loop bound.
  constexpr Metric kMetrics[] = {qmx_metrics_regression_metrics_rmse, qmx_metrics_regression_metrics_mae,
                                 qmx_metrics_regression_metrics_bias, qmx_metrics_regression_metrics_sep,
                                 qmx_metrics_regression_metrics_rpd,  qmx_metrics_regression_metrics_rpiq,
                                 qmx_metrics_regression_metrics_r2,   qmx_metrics_regression_metrics_nrmse};
  for (auto _ : state) {
    double values[8];
    for (int m = 0; m < 8; ++m) {
      // Y goes first and X second; by id the same columns travel as y and X. Each metric is a
      // separate call over all rows.
      if (kMetrics[m](d.Y.data(), d.X.data(), kMetricRows, &values[m]) != QMX_STATUS_OK) state.SkipWithError("metric");
    }
    benchmark::DoNotOptimize(values);
  }
}
BENCHMARK(BM_RegressionMetricsDirect)->Unit(benchmark::kMicrosecond);

void BM_RegressionMetricsById(benchmark::State& state) {
  const bench::Spectra& d = metric_data();
  const qmx_matrix_view_t X = rowmajor(d.X.data(), kMetricRows, 1);
  const qmx_matrix_view_t y = rowmajor(d.Y.data(), kMetricRows, 1);
  // The record holds pointers to the two views, so these must outlive by_id; as locals of this
  // function they do.
  qmx_fit_inputs_v1_t in{};
  in.struct_size = sizeof in;
  in.X = &X;
  in.y = &y;
  by_id(state, "diagnostics.regression_metrics", in);
}
BENCHMARK(BM_RegressionMetricsById)->Unit(benchmark::kMicrosecond);

// ---- Sweep, 500 x 1000, 5 folds, the row's default grids (ridge head) ----

const bench::Spectra& sweep_data() {
  static const bench::Spectra d = bench::make_spectra(500, 1000, 1, 12);
  return d;
}

void BM_SweepDirect(benchmark::State& state) {
  const bench::Spectra& d = sweep_data();
  const qmx_matrix_view_t X = rowmajor(d.X.data(), d.n, d.p);
  const qmx_matrix_view_t y = rowmajor(d.Y.data(), d.n, d.q);
  qmx_config_s* config = nullptr;
  qmx_config_create(&config);
  // The four setters have the same signature, so the loop can switch on centring and scaling of
  // both X and y.
  for (auto setter :
       {qmx_config_set_center_x, qmx_config_set_scale_x, qmx_config_set_center_y, qmx_config_set_scale_y}) {
    setter(config, 1);
  }
  // These grids repeat the defaults that the run by id relies on. If either side changes alone,
  // the two benchmarks no longer time the same sweep.
  const double lambdas[] = {0.01, 0.1, 1, 10};
  const int32_t components[] = {1, 2, 3, 4, 5};
  qmx_context_s* ctx = nullptr;
  qmx_context_create(&ctx);
  for (auto _ : state) {
    qmx_method_result_s* result = nullptr;
    // The first 5 is the fold count; the 4 and the later 5 are the lengths of lambdas and
    // components and must follow any change to those arrays.
    if (qmx_model_selection_sweep_run(ctx, config, &X, &y, 5, nullptr, 0, lambdas, 4, components, 5, 1, &result) !=
        QMX_STATUS_OK) {
      state.SkipWithError("sweep failed");
    }
    qmx_method_result_destroy(result);
  }
  qmx_context_destroy(ctx);
  qmx_config_destroy(config);
}
BENCHMARK(BM_SweepDirect)->Unit(benchmark::kMillisecond);

void BM_SweepById(benchmark::State& state) {
  const bench::Spectra& d = sweep_data();
  const qmx_matrix_view_t X = rowmajor(d.X.data(), d.n, d.p);
  const qmx_matrix_view_t y = rowmajor(d.Y.data(), d.n, d.q);
  qmx_fit_inputs_v1_t in{};
  in.struct_size = sizeof in;
  in.X = &X;
  in.y = &y;
  // No configuration or grid is passed here: by_id runs with the method's defaults, which
  // BM_SweepDirect spells out.
  by_id(state, "utilities.sweep", in);
}
BENCHMARK(BM_SweepById)->Unit(benchmark::kMillisecond);

// ---- Gaussian noise through the dispatcher, 10^4 x 1000 ----

const bench::Spectra& noise_data() {
  static const bench::Spectra d = bench::make_spectra(10000, 1000, 1, 13);
  return d;
}

void BM_GaussianNoiseDirect(benchmark::State& state) {
  const bench::Spectra& d = noise_data();
  // Allocated once and reused, so this variant leaves the cost of obtaining the 10000 x 1000
  // output (80 MB) out of the loop.
  std::vector<double> out(d.X.size());
  const double sigma = 0.01;
  for (auto _ : state) {
    // The augmenter's settings go in as an array with its length, here the one value sigma.
    if (qmx_augmentation_run(0, &sigma, 1, 0, rowmajor(d.X.data(), d.n, d.p), rowmajor(out.data(), d.n, d.p)) !=
        QMX_STATUS_OK) {
      state.SkipWithError("augmentation failed");
    }
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_GaussianNoiseDirect)->Unit(benchmark::kMillisecond);

// The same with a fresh zeroed output every call, as a run by id hands out a new container.
void BM_GaussianNoiseDirectFreshOutput(benchmark::State& state) {
  const bench::Spectra& d = noise_data();
  const double sigma = 0.01;
  for (auto _ : state) {
    // The constructor zeroes 10 million doubles on each pass, and the release at the end of the
    // pass is timed too. The gap to BM_GaussianNoiseDirect is the price of a fresh output.
    std::vector<double> out(d.X.size());
    if (qmx_augmentation_run(0, &sigma, 1, 0, rowmajor(d.X.data(), d.n, d.p), rowmajor(out.data(), d.n, d.p)) !=
        QMX_STATUS_OK) {
      state.SkipWithError("augmentation failed");
    }
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_GaussianNoiseDirectFreshOutput)->Unit(benchmark::kMillisecond);

void BM_GaussianNoiseById(benchmark::State& state) {
  const bench::Spectra& d = noise_data();
  const qmx_matrix_view_t X = rowmajor(d.X.data(), d.n, d.p);
  qmx_fit_inputs_v1_t in{};
  in.struct_size = sizeof in;
  in.X = &X;
  // Only X is set, as the noise needs no target, and no output view is passed: the values come
  // back in the result that by_id destroys.
  by_id(state, "augmentation.noise.gaussian_noise", in);
}
BENCHMARK(BM_GaussianNoiseById)->Unit(benchmark::kMillisecond);

}  // namespace
