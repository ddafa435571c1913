// Saving and loading an optimizer checkpoint of 10,000 finished trials over 20 parameters
// (integer grids, floats, log scales, a categorical and an ordinal parameter, a sorted tuple),
// in bytes per second of checkpoint.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "optimizer/checkpoint.hpp"
#include "optimizer_spaces.hpp"

namespace {

using qmx::core::opt::Optimizer;
using qmx::core::opt::SearchSpace;
using qmx::core::opt::Trial;

// Builds a fixed 20-parameter search space, replays 10,000 completed trials against it, and times
// saving and loading the resulting optimizer as a byte buffer. The parameter count is 6 + 3 + 3 +
// 3 + 2 = 17 numeric ones from the table, plus solver, order and band. Both benchmarks build the
// trial history before their timed loop, so only the checkpoint calls are measured. The benchmark
// names state 10000x20, so a change to the row counts or to the trial loop must be carried into
// them.
SearchSpace checkpoint_space() {
  struct Row {
    const char* name;
    uint32_t kind;
    double low, high, step;
    int count;
  };
  const Row rows[] = {{"components", QMX_PARAM_INT, 1, 30, 1, 6},   {"window", QMX_PARAM_INT, 5, 51, 2, 3},
                      {"penalty", QMX_PARAM_LOG_FLOAT, 1e-6, 1, 0, 3}, {"weight", QMX_PARAM_FLOAT, 0, 1, 0, 3},
                      {"iterations", QMX_PARAM_LOG_INT, 1, 1000, 1, 2}};
  SearchSpace s;
  for (const Row& r : rows) {
    // The index keeps names distinct within a row of the table: components0 to components5,
    // window0 to window2.
    for (int i = 0; i < r.count; ++i) s.params.push_back(bench::numeric(r.name + std::to_string(i), r.kind, r.low, r.high, r.step));
  }
  s.params.push_back(bench::choices("solver", QMX_PARAM_CATEGORICAL, {0, 1, 2, 3}));
  s.params.push_back(bench::choices("order", QMX_PARAM_ORDINAL, {1, 2, 3}));
  // Filled by hand because neither bench::numeric nor bench::choices sets tuple_length.
  qmx::core::opt::ParamSpec band;
  band.name = "band";
  band.kind = QMX_PARAM_SORTED_TUPLE;
  band.low = 900;
  band.high = 1700;
  band.tuple_length = 1;
  s.params.push_back(band);
  return s;
}

std::unique_ptr<Optimizer> ten_thousand_trials() {
  qmx_optimizer_options_t options;
  qmx_optimizer_options_init(&options);
  options.seed = 42;
  std::unique_ptr<Optimizer> opt = qmx::core::opt::make_optimizer(checkpoint_space(), options);
  for (int i = 0; i < 10000; ++i) {
    Trial* t = nullptr;
    opt->ask(&t);
    // Scores rise with the trial number, from 0 for the first trial to 9.999 for the last, so no
    // two trials tie.
    opt->tell_result(t->id, QMX_TRIAL_COMPLETED, 0.001 * i, nullptr);
  }
  return opt;
}

void BM_CheckpointSave_10000x20(benchmark::State& state) {
  const std::unique_ptr<Optimizer> opt = ten_thousand_trials();
  std::vector<unsigned char> bytes;
  for (auto _ : state) {
    if (qmx::core::opt::save_optimizer_checkpoint(*opt, bytes) != QMX_STATUS_OK) state.SkipWithError("save failed");
    benchmark::DoNotOptimize(bytes.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes.size());
  // The final buffer size stands for every iteration, which holds as long as each save replaces
  // the buffer's content with the same number of bytes.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_CheckpointSave_10000x20)->Unit(benchmark::kMillisecond);

void BM_CheckpointLoad_10000x20(benchmark::State& state) {
  std::vector<unsigned char> bytes;
  qmx::core::opt::save_optimizer_checkpoint(*ten_thousand_trials(), bytes);
  for (auto _ : state) {
    // Declared inside the loop, so each load starts from an empty pointer and destroying the
    // loaded optimizer is part of the timed work.
    std::unique_ptr<Optimizer> opt;
    if (qmx::core::opt::load_optimizer_checkpoint(bytes.data(), bytes.size(), opt) != QMX_STATUS_OK) {
      state.SkipWithError("load failed");
    }
    benchmark::DoNotOptimize(opt.get());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_CheckpointLoad_10000x20)->Unit(benchmark::kMillisecond);

}  // namespace
