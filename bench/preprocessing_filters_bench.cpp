// Row filters on a NIR-sized matrix (10000 spectra x 1000 wavelengths): Savitzky-Golay
// derivative, Gaussian smoothing, first derivative, Norris-Williams and the kernel bank.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "preprocessing/derivatives.hpp"
#include "preprocessing/gaussian.hpp"
#include "preprocessing/savitzky_golay.hpp"

namespace {

constexpr int64_t kRows = 10000;
constexpr int64_t kCols = 1000;

const std::vector<double>& spectra() {
  static const std::vector<double> x = [] {
    std::vector<double> v(static_cast<size_t>(kRows * kCols));
    for (int64_t r = 0; r < kRows; ++r) {
      for (int64_t c = 0; c < kCols; ++c) {
        const double t = static_cast<double>(c) / static_cast<double>(kCols);
        v[static_cast<size_t>(r * kCols + c)] =
            std::exp(-40.0 * (t - 0.3) * (t - 0.3)) + 0.5 * std::exp(-90.0 * (t - 0.7) * (t - 0.7)) +
            0.01 * static_cast<double>(r % 17) * t;
      }
    }
    return v;
  }();
  return x;
}

// Times apply(x, out) over `rows` spectra (the NIR-sized matrix unless given).
template <class Apply>
void run_rows(benchmark::State& state, Apply apply, const std::vector<double>& x = spectra(), int64_t rows = kRows) {
  std::vector<double> out(x.size());
  for (auto _ : state) {
    if (apply(x.data(), out.data()) != QMX_STATUS_OK) state.SkipWithError("filter failed");
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * rows);
}

void BM_SavitzkyGolay_11_2_d1(benchmark::State& state) {
  const int32_t mode = static_cast<int32_t>(state.range(0));  // 4 interp (SciPy's default), 0 mirror
  qmx_pp_savgol_state_t* st = qmx_pp_savgol_state_new(11, 2, 1, 1.0, mode, 0.0);
  run_rows(state, [&](const double* x, double* y) { return qmx_pp_savgol_state_apply(st, x, kRows, kCols, y); });
  qmx_pp_savgol_state_free(st);
}
BENCHMARK(BM_SavitzkyGolay_11_2_d1)->Arg(4)->Arg(0)->Unit(benchmark::kMillisecond);

// The same filter on a block of rows that stays in cache, as a row-blocked pipeline feeds it:
// the interior correlation's arithmetic rather than memory traffic.
void BM_SavitzkyGolay_11_2_InCache(benchmark::State& state) {
  constexpr int64_t kBlock = 128;
  qmx_pp_savgol_state_t* st = qmx_pp_savgol_state_new(11, 2, 0, 1.0, 4, 0.0);
  const std::vector<double>& x = spectra();
  std::vector<double> out(static_cast<size_t>(kBlock * kCols));
  for (auto _ : state) {
    if (qmx_pp_savgol_state_apply(st, x.data(), kBlock, kCols, out.data()) != QMX_STATUS_OK) {
      state.SkipWithError("filter failed");
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kBlock);
  qmx_pp_savgol_state_free(st);
}
BENCHMARK(BM_SavitzkyGolay_11_2_InCache)->Unit(benchmark::kMicrosecond);

// One spectrum through a long window, as a fitted filter serves single rows: "interp" (mode
// 4) against "mirror" (mode 0) at window 501 with the degree given. The edge fits are chosen
// when the state is made, so a row in mode 4 costs its two edge solves, not the choice.
void BM_SavitzkyGolay_501_OneRow(benchmark::State& state) {
  const int32_t mode = static_cast<int32_t>(state.range(0));
  const int32_t degree = static_cast<int32_t>(state.range(1));
  qmx_pp_savgol_state_t* st = qmx_pp_savgol_state_new(501, degree, 0, 1.0, mode, 0.0);
  const std::vector<double>& x = spectra();
  std::vector<double> out(static_cast<size_t>(kCols));
  for (auto _ : state) {
    if (qmx_pp_savgol_state_apply(st, x.data(), 1, kCols, out.data()) != QMX_STATUS_OK) {
      state.SkipWithError("filter failed");
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  qmx_pp_savgol_state_free(st);
}
BENCHMARK(BM_SavitzkyGolay_501_OneRow)
    ->ArgsProduct({{4, 0}, {2, 4, 20}})
    ->ArgNames({"mode", "degree"})
    ->Unit(benchmark::kMicrosecond);

void BM_Gaussian_sigma2(benchmark::State& state) {
  qmx_pp_gaussian_state_t* st = qmx_pp_gaussian_state_new(2.0, 0, 0, 0.0, 4.0);
  run_rows(state, [&](const double* x, double* y) { return qmx_pp_gaussian_state_apply(st, x, kRows, kCols, y); });
  qmx_pp_gaussian_state_free(st);
}
BENCHMARK(BM_Gaussian_sigma2)->Unit(benchmark::kMillisecond);

// Short rows under wide kernels, where most or all samples are edge samples: 20000 rows of 50
// (sigma 5: radius 20; sigma 10: radius 40, every output an edge one) in the reflect and
// wrap modes, and the 1000-wavelength spectra at sigma 10.
void BM_Gaussian_EdgeRows(benchmark::State& state) {
  const int64_t rows = state.range(0) == 50 ? 20000 : kRows;
  const int64_t cols = state.range(0);
  std::vector<double> x(static_cast<size_t>(rows * cols));
  for (size_t i = 0; i < x.size(); ++i) x[i] = spectra()[i % spectra().size()];
  qmx_pp_gaussian_state_t* st =
      qmx_pp_gaussian_state_new(static_cast<double>(state.range(1)), 0, static_cast<int32_t>(state.range(2)), 0.0, 4.0);
  run_rows(
      state, [&](const double* in, double* y) { return qmx_pp_gaussian_state_apply(st, in, rows, cols, y); }, x,
      rows);
  qmx_pp_gaussian_state_free(st);
}
BENCHMARK(BM_Gaussian_EdgeRows)
    ->Args({50, 5, 0})
    ->Args({50, 10, 0})
    ->Args({50, 10, 4})
    ->Args({kCols, 10, 0})
    ->Unit(benchmark::kMillisecond);

void BM_FirstDerivative(benchmark::State& state) {
  qmx_pp_first_derivative_state_t* st = qmx_pp_first_derivative_state_new(1.0, 2);
  run_rows(state,
           [&](const double* x, double* y) { return qmx_pp_first_derivative_state_apply(st, x, kRows, kCols, y); });
  qmx_pp_first_derivative_state_free(st);
}
BENCHMARK(BM_FirstDerivative)->Unit(benchmark::kMillisecond);

void BM_NorrisWilliams_5_5(benchmark::State& state) {
  qmx_pp_norris_williams_state_t* st = qmx_pp_norris_williams_state_new(5, 5, 1, 1.0);
  run_rows(state,
           [&](const double* x, double* y) { return qmx_pp_norris_williams_state_apply(st, x, kRows, kCols, y); });
  qmx_pp_norris_williams_state_free(st);
}
BENCHMARK(BM_NorrisWilliams_5_5)->Unit(benchmark::kMillisecond);

void BM_FckStatic_4x11(benchmark::State& state) {
  const double alphas[] = {0.0, 0.5, 1.0, 1.5};
  const double sigmas[] = {1.0};
  qmx_pp_fck_static_state_t* st = qmx_pp_fck_static_state_new(11, alphas, 4, sigmas, 1);
  const std::vector<double>& x = spectra();
  std::vector<double> out(x.size() * 4);
  for (auto _ : state) {
    if (qmx_pp_fck_static_state_apply(st, x.data(), kRows, kCols, out.data()) != 0) state.SkipWithError("failed");
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  qmx_pp_fck_static_state_free(st);
}
BENCHMARK(BM_FckStatic_4x11)->Unit(benchmark::kMillisecond);

}  // namespace
