// One ask of each sampler after 200 completed trials over 10 parameters, the LHS strata of
// 256 trials, and GP-EI asks at 500 to 5,000 observations. bench/optimizer_samplers_peer.py
// times SciPy's Sobol and Latin hypercube generators, NumPy rewrites of the TPE proposal and
// the CMA-ES generation, and scikit-learn's Gaussian process on the same sizes (the GP-EI
// data are the same: 8 unit floats drawn by SplitMix64 in trial order).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "optimizer/optimizer.hpp"
#include "optimizer_spaces.hpp"

namespace {

using qmx::core::opt::make_optimizer;
using qmx::core::opt::Optimizer;
using qmx::core::opt::ParamSpec;
using qmx::core::opt::SearchSpace;
using qmx::core::opt::Trial;
using bench::choices;
using bench::numeric;

// 8 numeric parameters (integer, gridded, log and continuous), a categorical and an ordinal.
SearchSpace ten_parameters() {
  SearchSpace s;
  s.params.push_back(numeric("n_components", QMX_PARAM_INT, 1, 30, 1));
  s.params.push_back(numeric("alpha", QMX_PARAM_FLOAT, 0, 1, 0));
  s.params.push_back(numeric("lr", QMX_PARAM_LOG_FLOAT, 1e-5, 1, 0));
  s.params.push_back(numeric("window", QMX_PARAM_INT, 5, 51, 2));
  s.params.push_back(numeric("shift", QMX_PARAM_FLOAT, -1, 1, 0));
  s.params.push_back(numeric("iterations", QMX_PARAM_LOG_INT, 10, 1000, 1));
  s.params.push_back(numeric("fraction", QMX_PARAM_FLOAT, 0, 1, 0.05));
  s.params.push_back(numeric("scale", QMX_PARAM_FLOAT, 0, 10, 0));
  s.params.push_back(choices("method", QMX_PARAM_CATEGORICAL, {0, 1, 2, 3}));
  s.params.push_back(choices("deriv", QMX_PARAM_ORDINAL, {0, 1, 2}));
  return s;
}

SearchSpace unit_floats(int count) {
  SearchSpace s;
  for (int i = 0; i < count; ++i) s.params.push_back(numeric("x" + std::to_string(i), QMX_PARAM_FLOAT, 0, 1, 0));
  return s;
}

// A smooth objective of the unit positions: sum of (u_j - 0.3 - 0.05 j)^2 over the entries.
double objective(const Optimizer& opt, const Trial& t) {
  double f = 0;
  for (size_t j = 0; j < opt.space().params.size(); ++j) {
    const ParamSpec& spec = opt.space().params[j];
    const double u = qmx::core::opt::is_numeric_kind(spec.kind) ? Optimizer::unit_from_numeric(spec, t.params[j].second.value)
                                                                : 0.1 * t.params[j].second.category_index;
    const double d = u - 0.3 - 0.05 * static_cast<double>(j);
    f += d * d;
  }
  return f;
}

// An optimizer of `sampler` that has asked and completed `trials` trials. The startup count
// keeps TPE and GP-EI random until then, so the timed ask is the first model-based one.
std::unique_ptr<Optimizer> prepared(const SearchSpace& space, uint32_t sampler, int trials, int32_t startup) {
  qmx_optimizer_options_t o;
  qmx_optimizer_options_init(&o);
  o.sampler = sampler;
  o.seed = 42;
  o.n_startup_trials = startup;
  std::unique_ptr<Optimizer> opt = make_optimizer(space, o);
  for (int i = 0; i < trials; ++i) {
    Trial* t = nullptr;
    opt->ask(&t);
    opt->tell_result(t->id, QMX_TRIAL_COMPLETED, objective(*opt, *t), nullptr);
  }
  return opt;
}

void ask_after(benchmark::State& state, uint32_t sampler, int32_t startup) {
  const SearchSpace space = ten_parameters();
  double checksum = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<Optimizer> opt = prepared(space, sampler, 200, startup);
    state.ResumeTiming();
    Trial* t = nullptr;
    opt->ask(&t);
    benchmark::DoNotOptimize(t);
    state.PauseTiming();
    checksum = objective(*opt, *t);
    opt.reset();
    state.ResumeTiming();
  }
  state.counters["objective"] = checksum;
}

void BM_AskAfter200_Random(benchmark::State& s) { ask_after(s, QMX_SAMPLER_RANDOM, 10); }
void BM_AskAfter200_Sobol(benchmark::State& s) { ask_after(s, QMX_SAMPLER_SOBOL, 10); }
void BM_AskAfter200_Lhs(benchmark::State& s) { ask_after(s, QMX_SAMPLER_LHS, 256); }
void BM_AskAfter200_Ternary(benchmark::State& s) { ask_after(s, QMX_SAMPLER_TERNARY, 10); }
void BM_AskAfter200_Ga(benchmark::State& s) { ask_after(s, QMX_SAMPLER_GA, 10); }
void BM_AskAfter200_Pso(benchmark::State& s) { ask_after(s, QMX_SAMPLER_PSO, 10); }
void BM_AskAfter200_CmaEs(benchmark::State& s) { ask_after(s, QMX_SAMPLER_CMAES, 10); }
void BM_AskAfter200_Tpe(benchmark::State& s) { ask_after(s, QMX_SAMPLER_TPE, 200); }
void BM_AskAfter200_GpEi(benchmark::State& s) { ask_after(s, QMX_SAMPLER_GP_EI, 200); }
BENCHMARK(BM_AskAfter200_Random)->Unit(benchmark::kMicrosecond)->Iterations(200);
BENCHMARK(BM_AskAfter200_Sobol)->Unit(benchmark::kMicrosecond)->Iterations(200);
BENCHMARK(BM_AskAfter200_Lhs)->Unit(benchmark::kMicrosecond)->Iterations(200);
BENCHMARK(BM_AskAfter200_Ternary)->Unit(benchmark::kMicrosecond)->Iterations(200);
BENCHMARK(BM_AskAfter200_Ga)->Unit(benchmark::kMicrosecond)->Iterations(200);
BENCHMARK(BM_AskAfter200_Pso)->Unit(benchmark::kMicrosecond)->Iterations(200);
BENCHMARK(BM_AskAfter200_CmaEs)->Unit(benchmark::kMicrosecond)->Iterations(200);
BENCHMARK(BM_AskAfter200_Tpe)->Unit(benchmark::kMicrosecond)->Iterations(200);
BENCHMARK(BM_AskAfter200_GpEi)->Unit(benchmark::kMicrosecond)->Iterations(50);

// The LHS strata of 256 trials over the 8 numeric parameters are drawn at construction.
void BM_LhsStrata256(benchmark::State& state) {
  const SearchSpace space = ten_parameters();
  qmx_optimizer_options_t o;
  qmx_optimizer_options_init(&o);
  o.sampler = QMX_SAMPLER_LHS;
  o.n_startup_trials = 256;
  for (auto _ : state) {
    std::unique_ptr<Optimizer> opt = make_optimizer(space, o);
    benchmark::DoNotOptimize(opt.get());
  }
}
BENCHMARK(BM_LhsStrata256)->Unit(benchmark::kMicrosecond);

// GP-EI over 8 unit floats: the random startup phase gives observation t the SplitMix64
// draws 8t .. 8t + 7; the timed ask fits all of them and scores 64 candidates.
void BM_GpEiAsk(benchmark::State& state) {
  const auto n = static_cast<int>(state.range(0));
  const SearchSpace space = unit_floats(8);
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<Optimizer> opt = prepared(space, QMX_SAMPLER_GP_EI, n, n);
    state.ResumeTiming();
    Trial* t = nullptr;
    opt->ask(&t);
    benchmark::DoNotOptimize(t);
    state.PauseTiming();
    opt.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_GpEiAsk)->Arg(500)->Arg(1000)->Arg(2000)->Arg(5000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
