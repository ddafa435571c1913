// Fine-tuning the component count of PLS regression: 1 to 20 components, each scored by
// 10-fold cross-validation on 500 x 2000 spectra. The LHS sampler with 20 strata visits every
// count exactly once, the work of a grid search. bench/optimizer_finetune_peer.py times
// scikit-learn's GridSearchCV(PLSRegression) over the same grid, folds and data shape.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench_spectra.hpp"
#include "virazo.h"

namespace {

void BM_FinetunePls_20Components_10Folds_500x2000(benchmark::State& state) {
  constexpr int64_t kN = 500, kP = 2000;
  constexpr int kFolds = 10;
  const bench::Spectra d = bench::make_spectra(kN, kP, 1, 11);
  const qmx_matrix_view_t X = bench::view(d.X, kN, kP);
  const qmx_matrix_view_t Y = bench::view(d.Y, kN, 1);
  qmx_validation_plan_s* plan = nullptr;
  qmx_validation_plan_create(&plan);
  qmx_validation_plan_set_n_samples(plan, kN);
  for (int f = 0; f < kFolds; ++f) {  // contiguous blocks, as KFold without shuffling
    std::vector<int64_t> train, test;
    for (int64_t i = 0; i < kN; ++i) (i * kFolds / kN == f ? test : train).push_back(i);
    qmx_validation_plan_add_fold(plan, train.data(), static_cast<int64_t>(train.size()), test.data(),
                                 static_cast<int64_t>(test.size()));
  }
  qmx_search_space_s* space = nullptr;
  qmx_search_space_create(&space);
  qmx_search_space_add_int(space, "n_components", 1, 20, 1, 0);
  qmx_optimizer_options_t options;
  qmx_optimizer_options_init(&options);
  options.sampler = QMX_SAMPLER_LHS;
  options.n_startup_trials = 20;
  qmx_context_s* ctx = nullptr;
  qmx_context_create(&ctx);
  double best = 0, score = 0;
  for (auto _ : state) {
    qmx_method_result_s* result = nullptr;
    if (qmx_finetune_estimator(ctx, QMX_ALGO_PLS_REGRESSION, &X, &Y, plan, space, &options, 20, &result) !=
        QMX_STATUS_OK) {
      state.SkipWithError(qmx_context_last_error(ctx));
      break;
    }
    qmx_method_result_get_scalar(result, "best.n_components", &best);
    qmx_method_result_get_scalar(result, "best_score", &score);
    qmx_method_result_destroy(result);
  }
  state.counters["best_components"] = best;
  state.counters["best_rmse"] = score;
  qmx_context_destroy(ctx);
  qmx_search_space_destroy(space);
  qmx_validation_plan_destroy(plan);
}
BENCHMARK(BM_FinetunePls_20Components_10Folds_500x2000)->Unit(benchmark::kMillisecond);

}  // namespace
