// The ZAD calibration at a NIR calibration size (n = 150, p = 700, five interleaved folds,
// three scatter branches, ten operator chains, 50 relative Ridge penalties), with and
// without the fast screen, and the spectral encodings alone. bench/zad_calibration_peer.py
// times the same fold loop with SciPy operators and one scikit-learn Ridge fit per penalty,
// and the encodings with scikit-learn PCA per window and NMF.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "bench_spectra.hpp"
#include "core/context.hpp"
#include "sweep/operator_bank.hpp"
#include "zad/spectral_encoding.hpp"
#include "zad/zad_calibration.hpp"

namespace {

using qmx::core::OperatorEntry;

// The chains the peer script rebuilds from SciPy (same order and parameters).
std::vector<std::vector<OperatorEntry>> chains() {
  const OperatorEntry identity{QMX_OPERATOR_IDENTITY, {}};
  const OperatorEntry detrend{QMX_OPERATOR_DETREND, {}};
  auto sg = [](double w, double m) { return OperatorEntry{QMX_OPERATOR_SAVGOL_SMOOTH, {w, m}}; };
  auto sgd = [](double w, double m, double d) { return OperatorEntry{QMX_OPERATOR_SAVGOL_DERIVATIVE, {w, m, d}}; };
  auto fd = [](double order) { return OperatorEntry{QMX_OPERATOR_FINITE_DIFFERENCE, {order}}; };
  return {{identity},          {detrend},           {sg(11, 2)},         {sgd(11, 2, 1)},
          {sgd(15, 3, 2)},     {fd(1)},             {fd(2)},             {sg(7, 2), detrend},
          {sgd(11, 2, 1), detrend}, {sg(21, 3), sgd(7, 2, 1)}};
}

struct Problem {
  int64_t n = 150, p = 700;
  bench::Spectra data = bench::make_spectra(150, 700, 1, 23);
  qmx::core::OperatorBank bank;
  std::vector<int32_t> offsets{0};
  std::vector<int32_t> branches{0, 1, 2};
  std::vector<int32_t> folds;
  std::vector<double> alphas;

  Problem() {
    for (const auto& chain : chains()) {
      bank.entries.insert(bank.entries.end(), chain.begin(), chain.end());
      offsets.push_back(static_cast<int32_t>(bank.entries.size()));
    }
    for (int64_t i = 0; i < n; ++i) folds.push_back(static_cast<int32_t>(i % 5));
    for (int i = 0; i < 50; ++i) alphas.push_back(std::pow(10.0, -6.0 + 6.0 * i / 49.0));
  }
};

// Argument: fast.
void BM_ZadCalibrationRelativeRidge(benchmark::State& state) {
  const Problem pr;
  qmx::core::Context ctx;
  qmx::core::ZadCalibrationResult result;
  for (auto _ : state) {
    const qmx_status_t s = qmx::core::fit_zad_calibration(
        ctx, bench::view(pr.data.X, pr.n, pr.p), bench::view(pr.data.Y, pr.n, 1), pr.bank, pr.offsets.data(),
        static_cast<int32_t>(pr.offsets.size()) - 1, pr.branches.data(), 3, pr.folds.data(), 5, 2, state.range(0) != 0,
        5, pr.alphas.data(), 50, result);
    if (s != QMX_STATUS_OK) state.SkipWithError("ZAD calibration failed");
    benchmark::DoNotOptimize(result.coefficients.data());
  }
  state.counters["branch"] = result.selected_branch_index;
  state.counters["chain"] = result.selected_chain_index;
  state.counters["penalty"] = result.selected_parameter_index;
}
BENCHMARK(BM_ZadCalibrationRelativeRidge)->ArgName("fast")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Arguments: method (0 windowed PCA: window 64, 8 directions, overlap 0.5; 1 NMF with 8
// factors, at most 200 sweeps, tol 1e-4). Fit, then the codes of the training rows.
void BM_SpectralEncoding(benchmark::State& state) {
  const int64_t n = 150, p = 700;
  const bench::Spectra d = bench::make_spectra(n, p, 1, 29);
  qmx::core::SpectralEncoding config;
  config.method = static_cast<int32_t>(state.range(0));
  config.window_size = 64;
  config.n_components = 8;
  config.max_iter = 200;
  config.overlap = config.method == 0 ? 0.5 : 0.0;
  config.tol = 1e-4;
  config.scale = true;
  std::vector<double> codes;
  for (auto _ : state) {
    qmx::core::SpectralEncoding e = config;
    if (e.fit(d.X, n, p) != QMX_STATUS_OK || e.transform(d.X, n, codes) != QMX_STATUS_OK) {
      state.SkipWithError("encoding failed");
    }
    benchmark::DoNotOptimize(codes.data());
  }
}
BENCHMARK(BM_SpectralEncoding)->ArgName("method")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
