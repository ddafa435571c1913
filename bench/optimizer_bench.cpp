// The optimizer's hot paths: 10,000 asks and tells of the random sampler over 20 parameters,
// and the median and ASHA pruners judging 1,000 trials over 50 steps. bench/optimizer_peer.py
// times NumPy rewrites of the same sampler and rules on the same draws and reports, and prints
// the same checksums.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "optimizer/optimizer.hpp"
#include "optimizer_spaces.hpp"
#include "rng/splitmix64.hpp"

namespace {

using qmx::core::opt::make_optimizer;
using qmx::core::opt::Optimizer;
using qmx::core::opt::ParamSpec;
using qmx::core::opt::SearchSpace;
using qmx::core::opt::Trial;
using bench::numeric;

// 20 parameters: integer grids, log integers, continuous and gridded floats, log floats, one
// categorical and one ordinal parameter.
SearchSpace twenty_parameters() {
  SearchSpace s;
  for (int i = 0; i < 5; ++i) s.params.push_back(numeric("int" + std::to_string(i), QMX_PARAM_INT, 1, 100, 1));
  for (int i = 0; i < 3; ++i) s.params.push_back(numeric("grid" + std::to_string(i), QMX_PARAM_INT, 0, 500, 5));
  for (int i = 0; i < 3; ++i) s.params.push_back(numeric("logint" + std::to_string(i), QMX_PARAM_LOG_INT, 1, 1000, 1));
  for (int i = 0; i < 3; ++i) s.params.push_back(numeric("float" + std::to_string(i), QMX_PARAM_FLOAT, -1, 1, 0));
  for (int i = 0; i < 2; ++i) s.params.push_back(numeric("fgrid" + std::to_string(i), QMX_PARAM_FLOAT, 0, 1, 0.05));
  for (int i = 0; i < 2; ++i) s.params.push_back(numeric("logf" + std::to_string(i), QMX_PARAM_LOG_FLOAT, 1e-5, 1, 0));
  ParamSpec cat;
  cat.name = "method";
  cat.kind = QMX_PARAM_CATEGORICAL;
  cat.labels = {"nipals", "simpls", "kernel", "svd"};
  cat.values = {0, 1, 2, 3};
  s.params.push_back(cat);
  ParamSpec ord;
  ord.name = "window";
  ord.kind = QMX_PARAM_ORDINAL;
  ord.values = {5, 7, 11, 15, 21};
  ord.labels = {"5", "7", "11", "15", "21"};
  s.params.push_back(ord);
  return s;
}

qmx_optimizer_options_t options_with(uint32_t pruner, uint64_t seed) {
  qmx_optimizer_options_t o;
  qmx_optimizer_options_init(&o);
  o.pruner = pruner;
  o.seed = seed;
  return o;
}

void BM_RandomAskTell_10000x20(benchmark::State& state) {
  const SearchSpace space = twenty_parameters();
  double checksum = 0;
  for (auto _ : state) {
    std::unique_ptr<Optimizer> opt = make_optimizer(space, options_with(QMX_PRUNER_NONE, 42));
    checksum = 0;
    for (int i = 0; i < 10000; ++i) {
      Trial* t = nullptr;
      if (opt->ask(&t) != QMX_STATUS_OK) {
        state.SkipWithError("ask failed");
        return;
      }
      double value = 0;
      for (const auto& [name, p] : t->params) value += p.value;
      checksum += value;
      opt->tell_result(t->id, QMX_TRIAL_COMPLETED, value, nullptr);
    }
    benchmark::DoNotOptimize(checksum);
  }
  state.counters["checksum"] = checksum;
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_RandomAskTell_10000x20)->Unit(benchmark::kMillisecond);

// Each trial i has a level u_i (SplitMix64 seed 7, in trial order) and reports
// u_i * (1 + 1 / (s + 1)) at step s; per step the running trials report in id order.
void run_pruner(benchmark::State& state, uint32_t pruner) {
  constexpr int kTrials = 1000;
  constexpr int kSteps = 50;
  SearchSpace space;
  space.params.push_back(numeric("x", QMX_PARAM_FLOAT, 0, 1, 0));
  std::vector<double> level(kTrials);
  qmx::rng::SplitMix64 engine(7);
  for (double& u : level) u = engine.next_double();
  int64_t pruned = 0;
  for (auto _ : state) {
    state.PauseTiming();
    qmx_optimizer_options_t options = options_with(pruner, 1);
    options.n_startup_trials = 5;
    std::unique_ptr<Optimizer> opt = make_optimizer(space, options);
    std::vector<Trial*> trials(kTrials);
    for (Trial*& t : trials) opt->ask(&t);
    std::vector<char> running(kTrials, 1);
    state.ResumeTiming();
    pruned = 0;
    for (int s = 0; s < kSteps; ++s) {
      for (int i = 0; i < kTrials; ++i) {
        if (!running[i]) continue;
        int32_t prune = 0;
        opt->tell_intermediate(i, s, level[i] * (1.0 + 1.0 / (s + 1)), &prune);
        if (prune != 0) {
          running[i] = 0;
          ++pruned;
        }
      }
    }
    benchmark::DoNotOptimize(pruned);
  }
  state.counters["pruned"] = static_cast<double>(pruned);
}

void BM_MedianPruner_1000x50(benchmark::State& state) { run_pruner(state, QMX_PRUNER_MEDIAN); }
BENCHMARK(BM_MedianPruner_1000x50)->Unit(benchmark::kMillisecond);

void BM_AshaPruner_1000x50(benchmark::State& state) { run_pruner(state, QMX_PRUNER_ASHA); }
BENCHMARK(BM_AshaPruner_1000x50)->Unit(benchmark::kMillisecond);

}  // namespace
