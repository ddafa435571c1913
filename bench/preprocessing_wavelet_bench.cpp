// Wavelet decomposition, denoising and the flexible PCA at NIR sizes.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "preprocessing/flexible_decomposition.hpp"
#include "preprocessing/wavelet/wavelet_engine.hpp"
#include "preprocessing/wavelet/wavelet_transforms.hpp"

namespace {

// Smooth bands plus a little deterministic noise, one spectrum per row.
std::vector<double> spectra(int64_t rows, int64_t cols) {
  std::vector<double> x(static_cast<size_t>(rows * cols));
  // The start value is fixed and local, so a given shape yields the same matrix in each benchmark
  // and run.
  uint64_t state = 0x9e3779b97f4a7c15ull;
  for (int64_t i = 0; i < rows; ++i) {
    // Shift takes 17 values from 0 to 1.6 and then repeats. It moves the phase of the sine and
    // slightly alters the band, so neighbouring rows differ.
    const double shift = 0.1 * static_cast<double>(i % 17);
    for (int64_t j = 0; j < cols; ++j) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      // The top 53 bits become a fraction in [0, 1), then are centred to [-0.5, 0.5). The 0.01
      // factor below reduces that to at most 0.005 either way.
      const double noise = static_cast<double>(state >> 11) * 0x1.0p-53 - 0.5;
      // Dividing by cols rather than cols - 1 keeps t below 1: with 1000 columns the last is
      // 0.999.
      const double t = static_cast<double>(j) / static_cast<double>(cols);
      x[static_cast<size_t>(i * cols + j)] =
          std::exp(-40.0 * (t - 0.3 - 0.01 * shift) * (t - 0.3)) + 0.5 * std::sin(9.0 * t + shift) + 0.01 * noise;
    }
  }
  return x;
}

// Multilevel decomposition of every row (db4, level 3) with one workspace, into a
// rows x total coefficient matrix. Arguments: rows, columns, mode.
void BM_WavedecRows(benchmark::State& state) {
  const int64_t rows = state.range(0);
  const int64_t cols = state.range(1);
  const int32_t family = QMX_WAVELET_DB4;
  const auto mode = static_cast<int32_t>(state.range(2));
  const int32_t level = 3;
  const std::vector<double> x = spectra(rows, cols);
  // A decomposition of level 3 has four blocks, the final approximation and one detail block per
  // level, hence level + 1 entries.
  std::vector<int64_t> lengths(level + 1), offsets(level + 1);
  int64_t total = 0;
  int64_t work_length = 0;
  // Both length queries must precede the allocations: total sets the width of a coefficient row
  // and work_length the size of the scratch buffer. Total depends on the extension mode and need
  // not equal cols.
  qmx_wavelet_wavedec_lengths(cols, family, mode, level, &total, lengths.data());
  qmx_wavelet_wavedec_workspace_length(cols, family, mode, level, &work_length);
  std::vector<double> coeffs(static_cast<size_t>(rows * total));
  // One scratch buffer serves all rows in turn, so the timed loop allocates nothing here. Running
  // rows in parallel would need a buffer per thread.
  std::vector<double> work(static_cast<size_t>(work_length));
  for (auto _ : state) {
    for (int64_t r = 0; r < rows; ++r) {
      // Input rows step by cols but output rows by total, so row 2 writes from 2 * total. The
      // lengths query takes no samples, so one layout fits every row and the two index arrays can
      // be shared.
      qmx_wavelet_wavedec_with_workspace(x.data() + r * cols, cols, family, mode, level, coeffs.data() + r * total,
                                         lengths.data(), offsets.data(), total, work.data(), work_length);
    }
    benchmark::DoNotOptimize(coeffs.data());
    benchmark::ClobberMemory();
  }
  // An item is one spectrum, so the reported rate is rows per second and can be compared between
  // matrix sizes with equal columns.
  state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_WavedecRows)
    ->ArgNames({"rows", "cols", "mode"})
    ->Args({10000, 1000, QMX_WAVELET_SYMMETRIC})
    ->Args({10000, 1000, QMX_WAVELET_PERIODIZATION})
    ->Args({1000, 2048, QMX_WAVELET_SYMMETRIC})
    ->Unit(benchmark::kMillisecond);

// One level (db4) of every row, written as [cA | cD] rows. Arguments: rows, columns, mode,
// instruction-set build (0 baseline, 1 AVX2).
void BM_DwtRows(benchmark::State& state) {
  const int64_t rows = state.range(0);
  const int64_t cols = state.range(1);
  const auto mode = static_cast<int32_t>(state.range(2));
  // The argument is cast straight to the enum, so the registered values 0 and 1 must stay in step
  // with its enumerators.
  const auto isa = static_cast<qmx::simd::Isa>(state.range(3));
  // Checked before any work, since executing AVX2 instructions on a processor without them would
  // end the process. Skipping reports this variant as an error and lets the remaining ones run.
  if (!qmx::simd::isa_available(isa)) {
    state.SkipWithError("instruction set not available");
    return;
  }
  const std::vector<double> x = spectra(rows, cols);
  // Half is the length of one band, so an output row holds 2 * half values. It is queried because
  // the extension mode affects it.
  const int64_t half = qmx_wavelet_dwt_output_length(cols, QMX_WAVELET_DB4, mode);
  std::vector<double> out(static_cast<size_t>(rows * 2 * half));
  for (auto _ : state) {
    for (int64_t r = 0; r < rows; ++r) {
      // The approximation goes to o and the detail to o + half. If half were 500, row 3 would
      // start at 3000 and its detail band at 3500.
      double* o = out.data() + r * 2 * half;
      qmx::wavelet::dwt(isa, x.data() + r * cols, cols, QMX_WAVELET_DB4, mode, o, o + half);
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_DwtRows)
    ->ArgNames({"rows", "cols", "mode", "isa"})
    ->ArgsProduct({{10000}, {1000}, {QMX_WAVELET_SYMMETRIC, QMX_WAVELET_PERIODIZATION}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

// Denoising: decomposition, thresholding and reconstruction of every row.
void BM_WaveletDenoise(benchmark::State& state) {
  const int64_t rows = state.range(0);
  const int64_t cols = state.range(1);
  const std::vector<double> x = spectra(rows, cols);
  std::vector<double> out(x.size());
  // The settings are fixed once outside the loop, and no fit is needed before apply. The 3 is the
  // decomposition level, as in BM_WavedecRows.
  qmx_pp_wavelet_denoise_state_t* s = qmx_pp_wavelet_denoise_state_new(QMX_WAVELET_DB4, QMX_WAVELET_PERIODIZATION, 3,
                                                                        qmx::pp::kThresholdSoft, qmx::pp::kNoiseMedian);
  for (auto _ : state) {
    qmx_pp_wavelet_denoise_state_apply(s, x.data(), rows, cols, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  qmx_pp_wavelet_denoise_state_free(s);
  state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_WaveletDenoise)->Args({1000, 1000})->Unit(benchmark::kMillisecond);

// Flexible PCA to 20 components: fit, then transform of the training rows.
void BM_FlexiblePcaFit(benchmark::State& state) {
  const int64_t rows = state.range(0);
  const int64_t cols = state.range(1);
  const std::vector<double> x = spectra(rows, cols);
  for (auto _ : state) {
    // A new state per iteration keeps each fit independent of the previous one, and puts creation
    // and release inside the measured time. The component count is passed as a double.
    qmx_pp_flex_pca_state_t* s = qmx_pp_flex_pca_state_new(20.0);
    qmx_pp_flex_pca_state_fit(s, x.data(), rows, cols);
    // The components must be handed over before the free below, because the state is gone
    // afterwards.
    benchmark::DoNotOptimize(s->components);
    qmx_pp_flex_pca_state_free(s);
  }
}
BENCHMARK(BM_FlexiblePcaFit)->Args({2000, 1000})->Unit(benchmark::kMillisecond);

void BM_FlexiblePcaTransform(benchmark::State& state) {
  const int64_t rows = state.range(0);
  const int64_t cols = state.range(1);
  const std::vector<double> x = spectra(rows, cols);
  qmx_pp_flex_pca_state_t* s = qmx_pp_flex_pca_state_new(20.0);
  // Fitted once and untimed; the loop then projects the same training rows.
  qmx_pp_flex_pca_state_fit(s, x.data(), rows, cols);
  // The output has 20 values per row, 40,000 for 2000 rows. This width, the 20.0 given to the
  // state and the 20 passed to apply must change together.
  std::vector<double> out(static_cast<size_t>(rows * 20));
  for (auto _ : state) {
    qmx_pp_flex_pca_state_apply(s, x.data(), rows, cols, 20, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  qmx_pp_flex_pca_state_free(s);
}
BENCHMARK(BM_FlexiblePcaTransform)->Args({2000, 1000})->Unit(benchmark::kMillisecond);

}  // namespace
