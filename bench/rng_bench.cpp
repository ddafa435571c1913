// Throughput of the PCG64 engine: raw words and ziggurat normals, ~1e6 values per call
// (the size of a noise matrix for a thousand spectra of a thousand wavelengths).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "rng/engine.hpp"
#include "virazo.h"

namespace {

void BM_Pcg64Uint64Fill(benchmark::State& state) {
  const auto n = static_cast<uint64_t>(state.range(0));
  std::vector<uint64_t> out(n);
  qmx_rng_pcg64* rng = nullptr;
  qmx_rng_pcg64_create(42, &rng);
  for (auto _ : state) {
    qmx_rng_pcg64_uint64_fill(rng, out.data(), n);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  qmx_rng_pcg64_destroy(rng);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
}
BENCHMARK(BM_Pcg64Uint64Fill)->Arg(1 << 20);

void BM_Pcg64StandardNormalFill(benchmark::State& state) {
  const auto n = static_cast<uint64_t>(state.range(0));
  std::vector<double> out(n);
  qmx_rng_pcg64* rng = nullptr;
  qmx_rng_pcg64_create(42, &rng);
  for (auto _ : state) {
    qmx_rng_pcg64_standard_normal_fill(rng, out.data(), n);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  qmx_rng_pcg64_destroy(rng);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
}
BENCHMARK(BM_Pcg64StandardNormalFill)->Arg(1 << 20);

// Normals of each tagged kind, for consumers that must follow R or NumPy's legacy stream.
void BM_TaggedEngineNormal(benchmark::State& state) {
  const auto kind = static_cast<uint32_t>(state.range(0));
  constexpr int kCount = 1 << 20;
  std::vector<double> out(kCount);
  auto engine = std::make_unique<qmx_rng_engine>();
  qmx_rng_seed(engine.get(), kind, 42);
  for (auto _ : state) {
    for (int i = 0; i < kCount; ++i) out[i] = qmx_rng_next_normal(engine.get());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}
BENCHMARK(BM_TaggedEngineNormal)->DenseRange(0, 3);

}  // namespace
