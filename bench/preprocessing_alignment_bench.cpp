// Spectral aligners on realistic NIR batches: cross-correlation shift on 1000 x 1000, COW
// with the default segments on 500 x 1000, and DTW (quadratic in the width) on 100 rows of
// 500 and 1000 points.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "virazo.h"

namespace {

// Two Gaussian bands on a sloping baseline, each spectrum shifted by up to +-4 points.
std::vector<double> make_spectra(int64_t rows, int64_t cols) {
  std::vector<double> x(static_cast<size_t>(rows * cols));
  // A fixed start value makes every run use the same noise. The state is not reset between rows,
  // so each row gets a different stretch of the sequence.
  uint64_t s = 0x9e3779b97f4a7c15ull;
  for (int64_t i = 0; i < rows; ++i) {
    // Cycles through -4 to 4 over nine rows: row 0 gets -4, row 4 gets 0, row 8 gets 4 and row 9
    // starts again at -4.
    const double shift = static_cast<double>(i % 9) - 4.0;
    for (int64_t j = 0; j < cols; ++j) {
      s = s * 6364136223846793005ull + 1442695040888963407ull;
      const double noise = (static_cast<double>(s >> 11) * 0x1.0p-53 - 0.5) * 0.01;
      // Subtracting the shift moves the bands to higher columns when it is positive: with 1000
      // columns the band at t = 0.4 peaks at column 399.6 for shift 0 and 403.6 for shift 4. The
      // baseline slope moves with them.
      const double t = (static_cast<double>(j) - shift) / static_cast<double>(cols - 1);
      x[static_cast<size_t>(i * cols + j)] = 0.2 + 0.1 * t + std::exp(-(t - 0.4) * (t - 0.4) / 0.002) +
                                             0.5 * std::exp(-(t - 0.75) * (t - 0.75) / 0.0008) + noise;
    }
  }
  return x;
}

qmx_matrix_view_t view(std::vector<double>& m, int64_t rows, int64_t cols) {
  return qmx_matrix_view_t{m.data(), rows, cols, cols, 1, QMX_DTYPE_F64, 0};
}

// The C functions are template arguments, so one body serves every aligner whose create, fit,
// transform and destroy have these signatures. Creation and fitting happen once before the loop,
// and only the transform is timed.
template <class H, qmx_status_t (*Create)(H**, const double*, int64_t, int32_t, int32_t),
          qmx_status_t (*Fit)(H*, qmx_matrix_view_t),
          qmx_status_t (*Transform)(H*, qmx_matrix_view_t, qmx_matrix_view_t), void (*Destroy)(H*)>
void run_aligner(benchmark::State& state, int32_t interval_size, int32_t max_shift) {
  const int64_t rows = state.range(0);
  const int64_t cols = state.range(1);
  std::vector<double> x = make_spectra(rows, cols);
  std::vector<double> out(x.size());
  H* h = nullptr;
  // Create receives a null array of length 0, so the batch given to Fit is the only spectral data
  // the aligner has before timing. The || skips Fit when Create fails.
  if (Create(&h, nullptr, 0, interval_size, max_shift) != QMX_STATUS_OK ||
      Fit(h, view(x, rows, cols)) != QMX_STATUS_OK) {
    state.SkipWithError("fit failed");
    Destroy(h);
    return;
  }
  for (auto _ : state) {
    if (Transform(h, view(x, rows, cols), view(out, rows, cols)) != QMX_STATUS_OK) {
      state.SkipWithError("transform failed");
      // Leaves by break rather than return so that Destroy after the loop still runs.
      break;
    }
    benchmark::DoNotOptimize(out.data());
    // Together with DoNotOptimize on the pointer, this makes the compiler treat the values in out
    // as read, so their writes cannot be dropped.
    benchmark::ClobberMemory();
  }
  // Items are whole spectra, so rates at different widths are not rates per point.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * rows);
  Destroy(h);
}

// The maximum shift of 5 covers the displacement of up to 4 points that make_spectra gives a row.
void BM_XcorrAlign(benchmark::State& state) {
  run_aligner<qmx_pp_xcorr_align_handle_t, qmx_transform_xcorr_align_create, qmx_transform_xcorr_align_fit,
              qmx_transform_xcorr_align_transform, qmx_transform_xcorr_align_destroy>(state, 0, 5);
}
BENCHMARK(BM_XcorrAlign)->Args({1000, 1000})->Unit(benchmark::kMillisecond);

void BM_CowAlign(benchmark::State& state) {
  run_aligner<qmx_pp_cow_align_handle_t, qmx_transform_cow_align_create, qmx_transform_cow_align_fit,
              qmx_transform_cow_align_transform, qmx_transform_cow_align_destroy>(state, 32, 5);
}
// The two shapes hold 500,000 and 400,000 values, so the longer rows are run on a batch of similar
// total size.
BENCHMARK(BM_CowAlign)->Args({500, 1000})->Args({200, 2000})->Unit(benchmark::kMillisecond);

void BM_DtwAlign(benchmark::State& state) {
  run_aligner<qmx_pp_dtw_align_handle_t, qmx_transform_dtw_align_create, qmx_transform_dtw_align_fit,
              qmx_transform_dtw_align_transform, qmx_transform_dtw_align_destroy>(state, 0, 0);
}
// The row count stays at 100 while the width doubles, so quadratic cost shows as roughly four
// times the time.
BENCHMARK(BM_DtwAlign)->Args({100, 500})->Args({100, 1000})->Unit(benchmark::kMillisecond);

}  // namespace
