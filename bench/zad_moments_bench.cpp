// Operators applied to moment statistics at NIR sizes: one banded transform of a record
// (an 11-tap Savitzky-Golay smoother), the Whittaker and detrend transforms, the dense route
// of a chain, and a moment set through every preset chain of the wide bank with and without
// the chain-prefix cache. bench/zad_moments_peer.py times NumPy forming the same record from
// n = 1000 transformed rows.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdint>
#include <vector>

#include "bench_spectra.hpp"
#include "sweep/moment_stats.hpp"
#include "zad/chains.hpp"
#include "zad/moment_prefix_cache.hpp"
#include "zad/moment_transforms.hpp"

namespace {

using qmx::core::Context;
using qmx::core::MomentStats;
using qmx::core::OperatorEntry;
using qmx::core::zad::ChainSpec;
using qmx::core::zad::OperatorMomentRoute;

MomentStats record(int64_t n, int64_t p, const std::vector<int64_t>* rows = nullptr) {
  const bench::Spectra d = bench::make_spectra(n, p, 1, 20241003);
  MomentStats stats;
  if (rows == nullptr) {
    qmx::core::compute_moments(nullptr, bench::view(d.X, n, p), bench::view(d.Y, n, 1), stats);
  } else {
    qmx::core::compute_moments_subset(nullptr, bench::view(d.X, n, p), bench::view(d.Y, n, 1), rows->data(),
                                      static_cast<int64_t>(rows->size()), stats);
  }
  return stats;
}

// The all-row record and the held-out records of K contiguous folds of n rows.
struct MomentSet {
  MomentStats all;
  std::vector<MomentStats> folds;
};

MomentSet moment_set(int64_t n, int64_t p, int64_t K) {
  MomentSet set{record(n, p), {}};
  for (int64_t f = 0; f < K; ++f) {
    std::vector<int64_t> rows;
    for (int64_t i = 0; i < n; ++i) {
      if (i * K / n == f) rows.push_back(i);
    }
    set.folds.push_back(record(n, p, &rows));
  }
  return set;
}

// Argument: p.
void BM_ZadMomentsBanded11(benchmark::State& state) {
  const int64_t p = state.range(0);
  const MomentStats in = record(1000, p);
  Context ctx;
  qmx::core::BandedLinearOperator A;
  qmx::core::build_zad_banded_operator(&ctx, OperatorEntry{QMX_OPERATOR_SAVGOL_SMOOTH, {11, 2}}, p, A);
  MomentStats out;
  for (auto _ : state) {
    if (qmx::core::zad::transform_moments_by_banded_operator(&ctx, in, A, out) != QMX_STATUS_OK) {
      state.SkipWithError(ctx.error);
      break;
    }
    benchmark::DoNotOptimize(out.xtx.data());
  }
}
BENCHMARK(BM_ZadMomentsBanded11)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond);

// 2p + q + 1 pentadiagonal solves of one record with smoothing `lambda`.
void run_whittaker(benchmark::State& state, int64_t p, double lambda) {
  const MomentStats in = record(1000, p);
  Context ctx;
  const OperatorEntry op{QMX_OPERATOR_WHITTAKER, {lambda}};
  MomentStats out;
  for (auto _ : state) {
    if (qmx::core::zad::transform_moments_by_whittaker_operator(&ctx, in, op, out) != QMX_STATUS_OK) {
      state.SkipWithError(ctx.error);
      break;
    }
    benchmark::DoNotOptimize(out.xtx.data());
  }
}

// Argument: p.
void BM_ZadMomentsWhittaker(benchmark::State& state) { run_whittaker(state, state.range(0), 1000.0); }
BENCHMARK(BM_ZadMomentsWhittaker)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond);

// Argument: p. A lambda past where the banded factors alone suffice: each solve's answer
// is checked, and refined or redone where it must be.
void BM_ZadMomentsWhittakerLam1e8(benchmark::State& state) { run_whittaker(state, state.range(0), 1e8); }
BENCHMARK(BM_ZadMomentsWhittakerLam1e8)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond);

// Argument: p. Degree 2: a rank-3 projection on both sides.
void BM_ZadMomentsDetrend2(benchmark::State& state) {
  const int64_t p = state.range(0);
  const MomentStats in = record(1000, p);
  Context ctx;
  const OperatorEntry op{QMX_OPERATOR_DETREND, {2.0}};
  MomentStats out;
  for (auto _ : state) {
    if (qmx::core::zad::transform_moments_by_detrend_operator(&ctx, in, op, out) != QMX_STATUS_OK) {
      state.SkipWithError(ctx.error);
      break;
    }
    benchmark::DoNotOptimize(out.xtx.data());
  }
}
BENCHMARK(BM_ZadMomentsDetrend2)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond);

// Argument: p. The dense route of the Whittaker-then-derivative chain on one record: the
// chain's operator matrix, then M^T xtx M.
void BM_ZadMomentsDenseRoute(benchmark::State& state) {
  const int64_t p = state.range(0);
  const MomentStats in = record(1000, p);
  const ChainSpec chain = qmx::core::zad::build_bank(1)[30];
  Context ctx;
  MomentStats out;
  std::vector<MomentStats> folds;
  OperatorMomentRoute route;
  for (auto _ : state) {
    if (qmx::core::zad::transform_moment_set_by_chain(&ctx, in, {}, chain, true, false, out, folds, route) !=
        QMX_STATUS_OK) {
      state.SkipWithError(ctx.error);
      break;
    }
    benchmark::DoNotOptimize(out.xtx.data());
  }
}
BENCHMARK(BM_ZadMomentsDenseRoute)->Arg(48)->Arg(256)->Unit(benchmark::kMillisecond);

// Arguments: p, folds K, cached (0 or 1). Every wide-bank chain through the structured route,
// a fresh cache per pass as a sweep makes one. Counters: the cache's bytes at the end of a
// pass and the process's peak resident set.
void BM_ZadMomentsWideBank(benchmark::State& state) {
  const int64_t p = state.range(0);
  const int64_t K = state.range(1);
  const bool cached = state.range(2) != 0;
  const MomentSet set = moment_set(1000, p, K);
  const std::vector<ChainSpec> bank = qmx::core::zad::build_bank(1);
  Context ctx;
  MomentStats out;
  std::vector<MomentStats> folds;
  OperatorMomentRoute route;
  double cache_bytes = 0.0;
  for (auto _ : state) {
    qmx::core::zad::MomentPrefixCache cache;
    for (const ChainSpec& chain : bank) {
      const qmx_status_t s =
          cached ? qmx::core::zad::transform_moment_set_by_chain_cached(&ctx, set.all, set.folds, chain, false, true,
                                                                        cache, out, folds, route)
                 : qmx::core::zad::transform_moment_set_by_chain(&ctx, set.all, set.folds, chain, false, true, out,
                                                                 folds, route);
      if (s != QMX_STATUS_OK) state.SkipWithError(ctx.error);
      benchmark::DoNotOptimize(out.xtx.data());
    }
    double bytes = 0.0;
    for (const auto& [key, entry] : cache.entries) {
      for (size_t r = 0; r <= entry.folds.size(); ++r) {
        const MomentStats& m = r == 0 ? entry.all : entry.folds[r - 1];
        bytes += 8.0 * static_cast<double>(m.x_sum.size() + m.y_sum.size() + m.xtx.size() + m.xty.size() +
                                           m.yty.size() + m.x_mean.size() + m.y_mean.size() + m.cxx.size() +
                                           m.cxy.size() + m.cyy.size());
      }
    }
    cache_bytes = bytes;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["cache_MB"] = cache_bytes / 1e6;
  state.counters["peak_rss_MB"] = static_cast<double>(usage.ru_maxrss) / 1e3;
}
BENCHMARK(BM_ZadMomentsWideBank)
    ->Args({256, 5, 0})
    ->Args({256, 5, 1})
    ->Args({256, 10, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace
