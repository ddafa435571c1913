// Ridge regression with n >= p, where the fit is the QR of [X; sqrt(lambda) I]: the estimator
// "models.regularized.ridge" fit (alpha 1, centred and scaled) and that factorisation alone,
// plain and by column blocks. The peer, scikit-learn Ridge, is timed beside the library in one
// run by bench/models_ridge_peer.py.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "bench_spectra.hpp"
#include "core/simd.hpp"
#include "numerics/qr.hpp"
#include "virazo.h"

namespace {

// Arguments: n, p.
void BM_RidgeEstimatorFit(benchmark::State& state) {
  const bench::Spectra d = bench::make_spectra(state.range(0), state.range(1), 1, 23);
  const qmx_matrix_view_t X = bench::view(d.X, d.n, d.p), Y = bench::view(d.Y, d.n, 1);
  qmx_fit_inputs_v1_t in{};
  in.struct_size = sizeof in;
  in.X = &X;
  in.y = &Y;
  qmx_context_s* ctx = nullptr;
  qmx_context_create(&ctx);
  for (auto _ : state) {
    qmx_estimator_s* est = nullptr;
    if (qmx_estimator_create(ctx, "models.regularized.ridge", nullptr, &est) != QMX_STATUS_OK ||
        qmx_estimator_fit(ctx, est, &in) != QMX_STATUS_OK) {
      state.SkipWithError("ridge fit failed");
    }
    qmx_estimator_destroy(est);
  }
  qmx_context_destroy(ctx);
}

// Arguments: n, p, form (0 plain, 1 blocks with the baseline instructions, 2 blocks with AVX2).
void BM_RidgeSystemQr(benchmark::State& state) {
  const bench::Spectra d = bench::make_spectra(state.range(0), state.range(1), 1, 23);
  const int64_t n = d.n, p = d.p, form = state.range(2);
  const qmx::simd::Isa isa = form == 2 ? qmx::simd::Isa::kAvx2 : qmx::simd::Isa::kBaseline;
  if (!qmx::simd::isa_available(isa)) {
    state.SkipWithError("this processor lacks AVX2");
    return;
  }
  std::vector<double> A(static_cast<size_t>((n + p) * p)), tau(static_cast<size_t>(p));
  std::vector<double> work(static_cast<size_t>(qmx_householder_qr_ridge_work(n, p)));
  for (auto _ : state) {
    if (form == 0) {
      std::copy(d.X.begin(), d.X.end(), A.begin());
      std::fill(A.begin() + n * p, A.end(), 0.0);
      for (int64_t j = 0; j < p; ++j) A[static_cast<size_t>((n + j) * p + j)] = 1.0;
      qmx_householder_qr(A.data(), n + p, p, tau.data());
    } else {
      qmx_householder_qr_ridge(d.X.data(), n, p, 1.0, A.data(), tau.data(), work.data(), isa);
    }
    benchmark::DoNotOptimize(A.data());
  }
}

}  // namespace

BENCHMARK(BM_RidgeEstimatorFit)->Args({2000, 1000})->Args({500, 300})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RidgeSystemQr)
    ->Args({2000, 1000, 0})
    ->Args({2000, 1000, 1})
    ->Args({2000, 1000, 2})
    ->Unit(benchmark::kMillisecond);
