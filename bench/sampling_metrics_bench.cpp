// Figures of merit at NIR sizes: Hotelling T2 and Q residuals (one compact SVD each), the
// transfer metrics (two Jacobi PCAs, trustworthiness ranks, sampled nearest neighbours) and
// RPIQ (a sorted copy).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "rng/splitmix64.hpp"
#include "virazo.h"

namespace {

// Smooth low-rank "spectra" plus noise, like absorbance rows over a wavelength axis.
std::vector<double> spectra(int64_t rows, int64_t cols, uint64_t seed) {
  qmx::rng::SplitMix64 rng(seed);
  std::vector<double> x(static_cast<size_t>(rows * cols));
  for (int64_t i = 0; i < rows; ++i) {
    // Each row draws a, b and c first, then one noise number per column, all from one generator,
    // so an extra draw anywhere changes every later value.
    const double a = rng.next_double(), b = rng.next_double(), c = rng.next_double();
    for (int64_t j = 0; j < cols; ++j) {
      // t runs from 0 up to but excluding 1: with 200 columns the last is 0.995. With one column t
      // stays 0, so a value is a - 0.125 c plus noise and b drops out.
      const double t = static_cast<double>(j) / static_cast<double>(cols);
      // The three curves alone give a matrix of rank at most 3, below the 10 passed to the
      // benchmarked calls; the noise term supplies the remaining directions.
      x[static_cast<size_t>(i * cols + j)] =
          a * (1.0 - t) + b * t * t + c * (t - 0.5) * (t - 0.5) * (t - 0.5) + 0.01 * (rng.next_double() - 0.5);
    }
  }
  return x;
}

// Borrows x without copying, so x must outlive the view and keep its size. Element (i, j) sits at
// i * cols + j, the order in which spectra writes.
qmx_matrix_view_t view_of(std::vector<double>& x, int64_t rows, int64_t cols) {
  return qmx_matrix_view_t{x.data(), rows, cols, cols, 1, QMX_DTYPE_F64, 0};
}

void BM_HotellingT2(benchmark::State& state) {
  const int64_t n = state.range(0), p = state.range(1);
  std::vector<double> x = spectra(n, p, 1);
  std::vector<double> values(static_cast<size_t>(n));
  double limit = 0.0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(qmx_outlier_detection_hotelling_t2(view_of(x, n, p), 10, 0.05, values.data(), n, &limit));
  }
}
BENCHMARK(BM_HotellingT2)->Args({500, 200})->Args({1000, 400})->Unit(benchmark::kMillisecond);

void BM_QResiduals(benchmark::State& state) {
  const int64_t n = state.range(0), p = state.range(1);
  std::vector<double> x = spectra(n, p, 2);
  std::vector<double> values(static_cast<size_t>(n));
  double limit = 0.0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(qmx_outlier_detection_q_residuals(view_of(x, n, p), 10, 0.05, values.data(), n, &limit));
  }
}
BENCHMARK(BM_QResiduals)->Args({500, 200})->Args({1000, 400})->Unit(benchmark::kMillisecond);

void BM_TransferMetrics(benchmark::State& state) {
  const int64_t n = state.range(0), p = state.range(1);
  std::vector<double> xs = spectra(n, p, 3);
  // The target set has three quarters of the source rows, 375 for n = 500, and the same p. The
  // view in the loop repeats n * 3 / 4, so both must change together.
  std::vector<double> xt = spectra(n * 3 / 4, p, 4);
  qmx_transfer_metrics_t out{};
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        qmx_domain_adaptation_transfer_metrics_compute(view_of(xs, n, p), view_of(xt, n * 3 / 4, p), 10, 10, 7, &out));
  }
}
BENCHMARK(BM_TransferMetrics)->Args({500, 200})->Args({2000, 200})->Args({1000, 500})->Unit(benchmark::kMillisecond);

void BM_Rpiq(benchmark::State& state) {
  const int64_t n = state.range(0);
  const std::vector<double> y = spectra(n, 1, 5);
  const std::vector<double> yhat = spectra(n, 1, 6);
  double out = 0.0;
  for (auto _ : state) benchmark::DoNotOptimize(qmx_metrics_regression_metrics_rpiq(y.data(), yhat.data(), n, &out));
}
BENCHMARK(BM_Rpiq)->Arg(2000)->Arg(100000);

}  // namespace
