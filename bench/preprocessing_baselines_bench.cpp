// Baseline corrections on synthetic NIR-like spectra: AsLS at 10000 x 1000 (lam 1e5,
// 10 reweightings), its cost per value across row lengths (the banded solves must stay
// linear in the row length), and the other baselines at 1000 x 1000.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "preprocessing/beads.hpp"
#include "preprocessing/morph_baselines.hpp"
#include "preprocessing/pls_baselines.hpp"
#include "preprocessing/poly_baselines.hpp"

namespace {

// Curved baseline, a few absorption bands and a little deterministic ripple per row.
std::vector<double> spectra(int64_t rows, int64_t cols) {
  std::vector<double> x(static_cast<size_t>(rows * cols));
  for (int64_t r = 0; r < rows; ++r) {
    for (int64_t k = 0; k < cols; ++k) {
      // Position is relative to the row length, so longer rows sample the same curve more finely
      // instead of adding bands.
      const double t = static_cast<double>(k) / static_cast<double>(cols);
      // The offset grows by 0.002 per row and repeats every 17 rows, running from 0.4 to 0.432.
      const double base = 0.4 + 0.002 * static_cast<double>(r % 17) + 0.3 * t + 0.2 * t * t;
      // The first band is fixed, while the second moves with r % 5 from t = 0.62 to 0.624, which
      // is column 620 to 624 at 1000 columns. With the 17-row cycle of the baseline, the pair
      // repeats every 85 rows.
      const double bands = 0.8 * std::exp(-std::pow((t - 0.3) / 0.02, 2)) +
                           0.5 * std::exp(-std::pow((t - 0.62 - 0.001 * (r % 5)) / 0.04, 2));
      // The ripple depends on k + r, so each row carries the previous row's ripple moved by one
      // column. There is no random draw, and every run sees the same data.
      x[static_cast<size_t>(r * cols + k)] = base + bands + 1e-3 * std::sin(0.37 * static_cast<double>(k + r));
    }
  }
  return x;
}

using Apply = std::function<qmx_status_t(const double*, int64_t, int64_t, double*)>;

// Generates the input and allocates the output before timing, then calls apply on the whole batch
// in each iteration. The input is const and the output separate, so a later iteration never starts
// from already corrected spectra.
void run(benchmark::State& state, int64_t rows, int64_t cols, const Apply& apply) {
  const std::vector<double> x = spectra(rows, cols);
  std::vector<double> out(x.size());
  for (auto _ : state) {
    if (apply(x.data(), rows, cols, out.data()) != QMX_STATUS_OK) state.SkipWithError("baseline failed");
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  // Items are single values, not rows, which lets rates be compared across row lengths.
  state.SetItemsProcessed(state.iterations() * rows * cols);
}

// Returns a closure that holds copies of the three settings, so it stays valid after this function
// returns. The state is created and freed in every call and therefore counts in the timing, once
// per batch and not once per row.
Apply asls(double lam, int32_t max_iter, double tol) {
  return [=](const double* X, int64_t rows, int64_t cols, double* out) {
    qmx_pp_asls_state_t* st = qmx_pp_asls_state_new(lam, 0.01, max_iter, tol);
    const qmx_status_t s = qmx_pp_asls_state_apply(st, X, rows, cols, out);
    qmx_pp_asls_state_free(st);
    return s;
  };
}

void BM_AslsLarge(benchmark::State& state) { run(state, 10000, 1000, asls(1e5, 10, 0.0)); }
BENCHMARK(BM_AslsLarge)->Unit(benchmark::kMillisecond);

// Same work per value at every row length: linear in n.
void BM_AslsRowLength(benchmark::State& state) {
  const int64_t cols = state.range(0);
  // The row count keeps the total at 2,000,000 values: 8000 rows of 250, 2000 of 1000 or 500 of
  // 4000. Linear cost then shows as equal times. A length that does not divide 2,000,000 would
  // round the row count down and break the equality.
  run(state, 2000000 / cols, cols, asls(1e5, 10, 0.0));
}
BENCHMARK(BM_AslsRowLength)->Arg(250)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond);

// Wraps a make, apply and free trio as an Apply, with the same per-call state as asls. Because
// make is a plain function pointer, the lambdas passed for it cannot capture anything and must
// write their settings as constants. Callers name S explicitly, since S cannot be deduced from a
// lambda and only an explicit S lets it convert to the pointer type.
template <class S>
Apply kernel(S* (*make)(), qmx_status_t (*apply)(const S*, const double*, int64_t, int64_t, double*),
             void (*free_state)(S*)) {
  return [=](const double* X, int64_t rows, int64_t cols, double* out) {
    S* st = make();
    const qmx_status_t s = apply(st, X, rows, cols, out);
    free_state(st);
    return s;
  };
}

void BM_Airpls(benchmark::State& state) {
  run(state, 1000, 1000,
      kernel<qmx_pp_airpls_state_t>([] { return qmx_pp_airpls_state_new(1e6, 50, 1e-3); }, qmx_pp_airpls_state_apply,
                                    qmx_pp_airpls_state_free));
}
BENCHMARK(BM_Airpls)->Unit(benchmark::kMillisecond);

// The first argument is 1e5 here and 1e6 for airPLS, so the difference between their times
// reflects the settings as well as the algorithms.
void BM_Arpls(benchmark::State& state) {
  run(state, 1000, 1000,
      kernel<qmx_pp_arpls_state_t>([] { return qmx_pp_arpls_state_new(1e5, 50, 1e-3); }, qmx_pp_arpls_state_apply,
                                   qmx_pp_arpls_state_free));
}
BENCHMARK(BM_Arpls)->Unit(benchmark::kMillisecond);

// Uses the _ex constructor with seven arguments. The last two, 50 and 1e-3, match those of the
// airPLS and arPLS benchmarks.
void BM_Iasls(benchmark::State& state) {
  run(state, 1000, 1000,
      kernel<qmx_pp_iasls_state_t>([] { return qmx_pp_iasls_state_new_ex(1e6, 0.01, 1e-4, 2, 2, 50, 1e-3); },
                                   qmx_pp_iasls_state_apply, qmx_pp_iasls_state_free));
}
BENCHMARK(BM_Iasls)->Unit(benchmark::kMillisecond);

void BM_Detrend(benchmark::State& state) {
  run(state, 1000, 1000,
      kernel<qmx_pp_detrend_state_t>([] { return qmx_pp_detrend_state_new(2); }, qmx_pp_detrend_state_apply,
                                     qmx_pp_detrend_state_free));
}
BENCHMARK(BM_Detrend)->Unit(benchmark::kMillisecond);

void BM_Modpoly(benchmark::State& state) {
  run(state, 1000, 1000,
      kernel<qmx_pp_modpoly_state_t>([] { return qmx_pp_modpoly_state_new(2, 250, 1e-3); }, qmx_pp_modpoly_state_apply,
                                     qmx_pp_modpoly_state_free));
}
BENCHMARK(BM_Modpoly)->Unit(benchmark::kMillisecond);

// Same arguments as BM_Modpoly on the same spectra, so the two times compare the algorithms
// directly.
void BM_Imodpoly(benchmark::State& state) {
  run(state, 1000, 1000,
      kernel<qmx_pp_imodpoly_state_t>([] { return qmx_pp_imodpoly_state_new(2, 250, 1e-3); },
                                      qmx_pp_imodpoly_state_apply, qmx_pp_imodpoly_state_free));
}
BENCHMARK(BM_Imodpoly)->Unit(benchmark::kMillisecond);

void BM_RollingBall(benchmark::State& state) {
  run(state, 1000, 1000,
      kernel<qmx_pp_rolling_ball_state_t>([] { return qmx_pp_rolling_ball_state_new(20, 0); },
                                          qmx_pp_rolling_ball_state_apply, qmx_pp_rolling_ball_state_free));
}
BENCHMARK(BM_RollingBall)->Unit(benchmark::kMillisecond);

void BM_Snip(benchmark::State& state) {
  run(state, 1000, 1000,
      kernel<qmx_pp_snip_state_t>([] { return qmx_pp_snip_state_new(20); }, qmx_pp_snip_state_apply,
                                  qmx_pp_snip_state_free));
}
BENCHMARK(BM_Snip)->Unit(benchmark::kMillisecond);

// Runs on the same 1000 x 1000 batch as the benchmarks above, so its items per second can be set
// beside theirs.
void BM_Beads(benchmark::State& state) {
  run(state, 1000, 1000,
      kernel<qmx_pp_beads_state_t>([] { return qmx_pp_beads_state_new(100.0, 0.5, 0.5, 50, 1e-3); },
                                   qmx_pp_beads_state_apply, qmx_pp_beads_state_free));
}
BENCHMARK(BM_Beads)->Unit(benchmark::kMillisecond);

}  // namespace
