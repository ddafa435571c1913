// Pentadiagonal Whittaker solve and spline fits at spectrum lengths.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "numerics/banded.hpp"
#include "numerics/bspline.hpp"
#include "numerics/smoothing_spline.hpp"

namespace {

// Deterministic curve on x in [0, 1): a 0.4 offset, bands centred at 0.3 and 0.7, and a ripple of
// at most 0.01. At x = 0.3 the first band adds its full 0.3 and the second almost nothing, so y is
// about 0.7.
std::vector<double> spectrum(int64_t n) {
  std::vector<double> y(n);
  for (int64_t i = 0; i < n; ++i) {
    const double x = static_cast<double>(i) / static_cast<double>(n);
    y[i] = 0.4 + 0.3 * std::exp(-80.0 * (x - 0.3) * (x - 0.3)) + 0.2 * std::exp(-200.0 * (x - 0.7) * (x - 0.7)) +
           0.01 * std::sin(97.0 * x);
  }
  return y;
}

// One reweighting iteration of a Whittaker-type baseline: penalty plus weights, factorise, solve.
void BM_WhittakerFactorSolve(benchmark::State& state) {
  const int64_t n = state.range(0);
  const std::vector<double> y = spectrum(n);
  std::vector<double> main(n), off1(n), off2(n), lower(2 * n), d(n), z(n);
  std::vector<double> penalty_main(n);
  // Built once, because the weights are diagonal and change only the main diagonal. Both
  // off-diagonals serve every pass unchanged.
  qmx_second_diff_penalty_pent5(n, penalty_main.data(), off1.data(), off2.data(), 1e5);
  for (auto _ : state) {
    // Adds unit weights to the saved penalty diagonal, never to the previous sum, so weights do
    // not pile up over passes. With every weight 1 the right-hand side is y itself.
    for (int64_t i = 0; i < n; ++i) main[i] = penalty_main[i] + 1.0;
    qmx_banded5_factor_into(lower.data(), d.data(), main.data(), off1.data(), off2.data(), n);
    qmx_banded5_solve_into(lower.data(), d.data(), n, y.data(), z.data());
    benchmark::DoNotOptimize(z.data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_WhittakerFactorSolve)->Arg(256)->Arg(2000)->Arg(4000);

void BM_NotAKnotBuild(benchmark::State& state) {
  const int32_t n = static_cast<int32_t>(state.range(0));
  const std::vector<double> y = spectrum(n);
  // A cubic through n points has n coefficients and n + 4 knots, so 256 points need 260 knots.
  std::vector<double> x(n), t(n + 4), c(n + 4);
  for (int32_t i = 0; i < n; ++i) x[i] = 1000.0 + 2.0 * i;
  for (auto _ : state) {
    benchmark::DoNotOptimize(qmx_bspline_build_not_a_knot_cubic(x.data(), y.data(), n, t.data(), c.data()));
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_NotAKnotBuild)->Arg(256)->Arg(2000)->Arg(4000);

// The spline-smoothing augmenter's call sequence on one spectrum row.
void BM_SmoothingSplineFit(benchmark::State& state) {
  const int32_t m = static_cast<int32_t>(state.range(0));
  const std::vector<double> y = spectrum(m);
  const int32_t k = 3;
  // m + k + 1 knots is the most a cubic smoothing spline can need, reached when it interpolates
  // every point.
  const int32_t nest_max = m + 4;
  std::vector<double> x(m), w(m, 1.0), t(nest_max), c(nest_max), fitted(m);
  // Sized for nest_max so that both calls below fit in it: for m = 256 this is 256 * 4 + 260 * 16
  // = 5184 doubles.
  std::vector<double> wrk(static_cast<size_t>(m) * (k + 1) + static_cast<size_t>(nest_max) * (3 * k + 7));
  std::vector<int32_t> iwrk(nest_max);
  for (int32_t i = 0; i < m; ++i) x[i] = i;
  const double s = 1.0 / m;
  // The first attempt gets a reduced knot limit, 128 for m = 256. The floor of 8 is the fewest
  // knots a cubic can have, 2 * (k + 1).
  const int32_t nest = (m < 16) ? 8 : m / 2;
  for (auto _ : state) {
    int32_t n = 0;
    double fp = 0.0;
    int ier = qmx_fitpack_curfit(0, m, x.data(), y.data(), w.data(), 0.0, m - 1.0, k, s, std::min(m + 4, nest), &n,
                                 t.data(), c.data(), &fp, wrk.data(), iwrk.data());
    // Code 1 means the knot limit was too small for the smoothing target s. The second call passes
    // 1 to continue from the knots already found, so n, t, c, fp and both work arrays must stay
    // untouched between the calls.
    if (ier == 1) {
      qmx_fitpack_curfit(1, m, x.data(), y.data(), w.data(), 0.0, m - 1.0, k, s, nest_max, &n, t.data(), c.data(),
                         &fp, wrk.data(), iwrk.data());
    }
    qmx_fitpack_splev(t.data(), n, c.data(), k, x.data(), fitted.data(), m);
    benchmark::DoNotOptimize(fitted.data());
  }
  // Counts points, so the rates at 256 and 2000 can be compared directly; a cost linear in m would
  // give equal rates.
  state.SetItemsProcessed(state.iterations() * m);
}
BENCHMARK(BM_SmoothingSplineFit)->Arg(256)->Arg(2000);

}  // namespace
