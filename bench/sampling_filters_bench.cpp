// Sample filters at NIR sizes: isolation forest (100 trees, 256 rows each) and LOF (k 20)
// fitted and scored on 5000 x 100, the leverage filter fitted and applied on 2000 x 1000.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "sampling/high_leverage.hpp"
#include "sampling/isolation_forest.hpp"
#include "sampling/lof.hpp"

namespace {

// Smooth spectra (two bands with per-row intensity and offset) plus noise.
std::vector<double> make_spectra(int64_t rows, int64_t cols) {
  std::vector<double> x(static_cast<size_t>(rows * cols));
  uint64_t s = 0x9e3779b97f4a7c15ull;
  // Capturing s by reference lets each call advance one shared stream, so the order of calls
  // decides which value lands where.
  auto uniform = [&s] {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    // Keeps the top 53 bits and scales them by 2^-53, giving a double in [0, 1).
    return static_cast<double>(s >> 11) * 0x1.0p-53;
  };
  for (int64_t i = 0; i < rows; ++i) {
    // Each row takes three draws before its columns take one each, 103 for 100 columns. Separate
    // statements fix the draw order. Offset lies in [0, 0.2) and both band intensities in [0.5,
    // 1.5).
    const double offset = 0.2 * uniform();
    const double a = 0.5 + uniform();
    const double b = 0.5 + uniform();
    for (int64_t j = 0; j < cols; ++j) {
      // The last column reaches exactly t = 1, so at least two columns are needed.
      const double t = static_cast<double>(j) / static_cast<double>(cols - 1);
      // Bands centred at 0.3 and 0.7 are scaled independently, so rows differ in shape as well as
      // level. The noise is at most 0.005 either way.
      x[static_cast<size_t>(i * cols + j)] = offset + a * std::exp(-(t - 0.3) * (t - 0.3) / 0.01) +
                                             b * std::exp(-(t - 0.7) * (t - 0.7) / 0.02) + 0.01 * (uniform() - 0.5);
    }
  }
  return x;
}

void BM_IsolationForestFitScore(benchmark::State& state) {
  const int64_t n = 5000, p = 100;
  const auto X = make_spectra(n, p);
  std::vector<double> scores(static_cast<size_t>(n));
  // One object is refitted every iteration, so its creation is not timed.
  qmx_iforest_t* forest = qmx_iforest_new();
  for (auto _ : state) {
    // The || stops at a failed fit, so scoring runs only on a fitted forest. The rows scored are
    // the training rows.
    if (qmx_iforest_fit(forest, X.data(), n, p, 100, 256, 42) != QMX_STATUS_OK ||
        qmx_iforest_score(forest, X.data(), n, p, scores.data()) != QMX_STATUS_OK) {
      state.SkipWithError("isolation forest failed");
      // SkipWithError does not leave the loop by itself. Breaking out, rather than returning,
      // still reaches the free below.
      break;
    }
    benchmark::DoNotOptimize(scores.data());
  }
  qmx_iforest_free(forest);
}
BENCHMARK(BM_IsolationForestFitScore)->Unit(benchmark::kMillisecond);

void BM_LofFitScore(benchmark::State& state) {
  const int64_t n = 5000, p = 100;
  const auto X = make_spectra(n, p);
  std::vector<double> scores(static_cast<size_t>(n));
  qmx_lof_t* model = qmx_lof_new();
  for (auto _ : state) {
    // Fit and score are timed together with 20 neighbours, again scoring the rows the model was
    // fitted on.
    if (qmx_lof_fit(model, X.data(), n, p, 20) != QMX_STATUS_OK ||
        qmx_lof_score(model, X.data(), n, p, scores.data()) != QMX_STATUS_OK) {
      state.SkipWithError("LOF failed");
      break;
    }
    benchmark::DoNotOptimize(scores.data());
  }
  qmx_lof_free(model);
}
BENCHMARK(BM_LofFitScore)->Unit(benchmark::kMillisecond);

void BM_LeverageFitApply(benchmark::State& state) {
  const int64_t n = 2000, p = 1000;
  const auto X = make_spectra(n, p);
  // One byte per row, so 2000 entries whatever the column count.
  std::vector<uint8_t> mask(static_cast<size_t>(n));
  qmx_filter_leverage_state_t* st = qmx_filter_leverage_state_new(0, 2.0, 0, 0.0, 0, 1);
  for (auto _ : state) {
    // Apply follows fit in the same condition and is skipped if fit fails. Of its output pointers
    // only the mask is supplied.
    if (qmx_filter_leverage_state_fit(st, X.data(), n, p) != QMX_STATUS_OK ||
        qmx_filter_leverage_state_apply(st, X.data(), n, p, mask.data(), nullptr, nullptr, nullptr) !=
            QMX_STATUS_OK) {
      state.SkipWithError("leverage filter failed");
      break;
    }
    benchmark::DoNotOptimize(mask.data());
  }
  qmx_filter_leverage_state_free(st);
}
BENCHMARK(BM_LeverageFitApply)->Unit(benchmark::kMillisecond);

}  // namespace
