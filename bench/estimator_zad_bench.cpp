// What the estimator interface adds to a ZAD search: qmx_estimator_fit of "zad_pop.zad_sweep"
// (profile "compact", cv 5, the row's default Ridge penalties, 500 x 512 and 60 x 64)
// beside the direct qmx_model_selection_zad_sweep_run with the configuration and arguments
// the row passes; and the "zad_pop.calibration" row at depth 2 (62 chains, PLS head with
// 1 .. 25 components, cv 3) on 300 x 256, once with one branch and once with all three. The
// peer (scikit-learn GridSearchCV over the same 62 chains and component grid) is
// bench/estimator_zad_peer.py.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

#include "bench_spectra.hpp"
#include "virazo.h"

namespace {

using bench::make_spectra;
using bench::view;

// Creates the row's estimator with the given integer settings and an int-array "branches".
qmx_estimator_s* make_estimator(qmx_context_s* ctx, const char* id,
                                std::initializer_list<std::pair<const char*, int64_t>> ints,
                                const std::vector<int64_t>& branches = {}) {
  int32_t index = -1;
  qmx_method_find(id, &index);
  qmx_params_s* params = nullptr;
  qmx_params_create(ctx, index, &params);
  for (const auto& [name, value] : ints) qmx_params_set_int(params, name, value);
  if (!branches.empty()) {
    qmx_params_set_int_array(params, "branches", branches.data(), static_cast<int64_t>(branches.size()));
  }
  qmx_estimator_s* est = nullptr;
  qmx_estimator_create(ctx, id, params, &est);
  qmx_params_destroy(params);
  return est;
}

// A context and the fit-input record of X and Y over `d`.
struct Fit {
  qmx_context_s* ctx = nullptr;
  qmx_matrix_view_t X, Y;
  qmx_fit_inputs_v1_t in{};

  explicit Fit(const bench::Spectra& d) : X(view(d.X, d.n, d.p)), Y(view(d.Y, d.n, d.q)) {
    qmx_context_create(&ctx);
    in.struct_size = sizeof in;
    in.X = &X;
    in.y = &Y;
  }
  ~Fit() { qmx_context_destroy(ctx); }
  Fit(const Fit&) = delete;
  Fit& operator=(const Fit&) = delete;
};

// The sweep's data: 500 x 512 (the figure asked for), or 60 x 64, where the sweep is short
// enough for the interface's own cost to show.
const bench::Spectra& sweep_data(int64_t size) {
  static const bench::Spectra large = make_spectra(500, 512, 1, 61);
  static const bench::Spectra small = make_spectra(60, 64, 1, 61);
  return size == 500 ? large : small;
}

void BM_ZadSweepDirect(benchmark::State& state) {
  const Fit f(sweep_data(state.range(0)));
  const double penalties[] = {0.01, 0.1, 1, 10};
  for (auto _ : state) {
    // The row's configuration: every flag on, moment policy "auto".
    qmx_config_s* config = nullptr;
    qmx_config_create(&config);
    qmx_config_set_center_x(config, 1);
    qmx_config_set_scale_x(config, 1);
    qmx_config_set_center_y(config, 1);
    qmx_config_set_scale_y(config, 1);
    qmx_config_set_zad_moment_policy(config, 0);
    qmx_method_result_s* result = nullptr;
    if (qmx_model_selection_zad_sweep_run(f.ctx, config, &f.X, &f.Y, 0, 5, nullptr, 0, penalties, 4, nullptr, 0, 1,
                                          &result) != QMX_STATUS_OK) {
      state.SkipWithError("sweep failed");
    }
    qmx_method_result_destroy(result);
    qmx_config_destroy(config);
  }
}

void BM_ZadSweepEstimator(benchmark::State& state) {
  const Fit f(sweep_data(state.range(0)));
  for (auto _ : state) {
    qmx_estimator_s* est = make_estimator(f.ctx, "zad_pop.zad_sweep", {});
    if (qmx_estimator_fit(f.ctx, est, &f.in) != QMX_STATUS_OK) state.SkipWithError("estimator fit failed");
    qmx_estimator_destroy(est);
  }
}

void BM_ZadCalibrationDepth2(benchmark::State& state) {
  static const bench::Spectra d = make_spectra(300, 256, 1, 62);
  const Fit f(d);
  const std::vector<int64_t> branches = state.range(0) == 1 ? std::vector<int64_t>{0} : std::vector<int64_t>{0, 1, 2};
  for (auto _ : state) {
    qmx_estimator_s* est = make_estimator(f.ctx, "zad_pop.calibration", {{"max_depth", 2}}, branches);
    if (qmx_estimator_fit(f.ctx, est, &f.in) != QMX_STATUS_OK) state.SkipWithError(qmx_context_last_error(f.ctx));
    qmx_estimator_destroy(est);
  }
}

BENCHMARK(BM_ZadSweepDirect)->Arg(500)->Arg(60)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZadSweepEstimator)->Arg(500)->Arg(60)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZadCalibrationDepth2)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond);

}  // namespace
