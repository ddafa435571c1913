// SNV, MSC and EMSC transforms on a realistic NIR batch: 10000 spectra of 1000 points.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "preprocessing/msc.hpp"
#include "preprocessing/snv.hpp"

namespace {

constexpr int64_t kRows = 10000;
constexpr int64_t kCols = 1000;

std::vector<double> make_spectra(int64_t rows, int64_t cols) {
  std::vector<double> x(static_cast<size_t>(rows * cols));
  // The start value is fixed and the stream runs row by row, so for equal column counts a 128-row
  // matrix equals the first 128 rows of the 10000-row one.
  uint64_t s = 0x9e3779b97f4a7c15ull;
  for (int64_t i = 0; i < rows; ++i) {
    // Offset cycles through 0 to 1.2 every 13 rows and scale through 0.7 to 1.2 every 11, so a
    // pair repeats only after 143 rows. Row 25 gets offset 1.2 (25 % 13 = 12) and scale 0.85 (25 %
    // 11 = 3). Such additive and multiplicative differences are what scatter correction removes.
    const double offset = 0.1 * static_cast<double>(i % 13);
    const double scale = 0.7 + 0.05 * static_cast<double>(i % 11);
    for (int64_t j = 0; j < cols; ++j) {
      // Relies on unsigned arithmetic wrapping modulo 2^64, which C++ defines; a signed type would
      // not give that guarantee.
      s = s * 6364136223846793005ull + 1442695040888963407ull;
      // The shift keeps the top 53 bits, as many as a double holds exactly, and 2^-53 scales them
      // into [0, 1). Centred and scaled, the noise lies in [-0.005, 0.005).
      const double noise = (static_cast<double>(s >> 11) * 0x1.0p-53 - 0.5) * 0.01;
      // Dividing by cols - 1 puts the last column at exactly t = 1, and requires at least two
      // columns.
      const double t = static_cast<double>(j) / static_cast<double>(cols - 1);
      x[static_cast<size_t>(i * cols + j)] =
          offset + scale * (std::exp(-(t - 0.4) * (t - 0.4) / 0.02) + 0.5 * std::exp(-(t - 0.75) * (t - 0.75) / 0.005)) +
          noise;
    }
  }
  return x;
}

// The view borrows the vector's storage, so the vector must outlive it and must not be resized
// while it is in use. Rows are packed, hence a row step of cols and a column step of 1.
qmx_matrix_view_t view(std::vector<double>& m, int64_t rows, int64_t cols) {
  return qmx_matrix_view_t{m.data(), rows, cols, cols, 1, QMX_DTYPE_F64, 0};
}

void set_bytes(benchmark::State& state, int64_t rows, int64_t cols) {
  // The factor 2 counts the input and the output matrix: 10000 rows give 160,000,000 bytes per
  // iteration, 128 rows give 2,048,000.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * rows * cols * 2 *
                          static_cast<int64_t>(sizeof(double)));
}

// The whole batch, and a block of 128 rows that stays in cache as a row-blocked pipeline
// feeds it (the moments and divisions rather than memory traffic).
void BM_SnvTransform(benchmark::State& state) {
  const int64_t rows = state.range(0);
  // Buffers follow the argument: at 128 rows each matrix takes 1,024,000 bytes, small enough for
  // the cached case.
  std::vector<double> x = make_spectra(rows, kCols);
  std::vector<double> out(x.size());
  qmx_pp_snv_handle_t* h = nullptr;
  qmx_transform_snv_create(&h, 1, 1, 0);
  for (auto _ : state) {
    benchmark::DoNotOptimize(qmx_transform_snv_transform(h, view(x, rows, kCols), view(out, rows, kCols)));
    benchmark::ClobberMemory();
  }
  qmx_transform_snv_destroy(h);
  set_bytes(state, rows, kCols);
}
BENCHMARK(BM_SnvTransform)->Arg(kRows)->Arg(128)->Unit(benchmark::kMicrosecond);

void BM_MscTransform(benchmark::State& state) {
  std::vector<double> x = make_spectra(kRows, kCols);
  std::vector<double> out(x.size());
  qmx_pp_msc_handle_t* h = nullptr;
  qmx_transform_msc_create(&h);
  // The transform depends on what this fit stores. It runs once before the loop, so only the
  // correction is timed; SNV above has no such step because it scales each row by its own
  // statistics.
  qmx_transform_msc_fit(h, view(x, kRows, kCols));
  for (auto _ : state) {
    benchmark::DoNotOptimize(qmx_transform_msc_transform(h, view(x, kRows, kCols), view(out, kRows, kCols)));
    benchmark::ClobberMemory();
  }
  qmx_transform_msc_destroy(h);
  set_bytes(state, kRows, kCols);
}
BENCHMARK(BM_MscTransform)->Unit(benchmark::kMillisecond);

void BM_EmscTransform(benchmark::State& state) {
  std::vector<double> x = make_spectra(kRows, kCols);
  std::vector<double> out(x.size());
  qmx_pp_emsc_handle_t* h = nullptr;
  // The registered argument, 2, is passed to create unchanged. As with MSC, the fit stays outside
  // the loop.
  qmx_transform_emsc_create(&h, static_cast<int32_t>(state.range(0)));
  qmx_transform_emsc_fit(h, view(x, kRows, kCols));
  for (auto _ : state) {
    benchmark::DoNotOptimize(qmx_transform_emsc_transform(h, view(x, kRows, kCols), view(out, kRows, kCols)));
    benchmark::ClobberMemory();
  }
  qmx_transform_emsc_destroy(h);
  set_bytes(state, kRows, kCols);
}
BENCHMARK(BM_EmscTransform)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace
