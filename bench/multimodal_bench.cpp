// The three-source multimodal pipeline on 2000 rows (a 1000-point spectrum, a 64 x 64 image
// reduced to 10 components, a number and one of 50 categories) with a Ridge head: fit,
// prediction, and the "QMXF" export and import in bytes per second. The peer
// (bench/multimodal_peer.py) times scikit-learn's ColumnTransformer + Ridge on the same shapes.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "../tests/pipelines/multimodal_support.hpp"

namespace {

using qmx::testing::Sources;

// Builds the 50 distinct labels "site-0" to "site-49" for the categorical source.
std::vector<std::string> categories() {
  std::vector<std::string> out;
  for (int i = 0; i < 50; ++i) out.push_back("site-" + std::to_string(i));
  return out;
}

// The static is built on the first call and then shared, so the benchmarks all read the same rows.
// Each one calls this before its loop, which keeps generation out of the timings. The reference is
// mutable because Fitted adjusts the specs.
Sources& data() {
  static Sources s = [] {
    Sources d(2000, 1000, 64, 64, categories());
    return d;
  }();
  return s;
}

// Keeps the recipe beside the context and pipeline because importing a buffer needs the recipe
// again.
struct Fitted {
  qmx_context_s* ctx = nullptr;
  qmx_multimodal_pipeline_s* p = nullptr;
  qmx_multimodal_recipe_v1_t recipe;
  Fitted() {
    Sources& s = data();
    // The component count must be set before the recipe is made from these sources.
    s.specs[1].n_components = 10;
    s.reset_views();
    recipe = s.recipe(1.0);
    qmx_context_create(&ctx);
    qmx_multimodal_pipeline_create(ctx, &recipe, &p);
    const auto y = s.y_view();
    // A constructor has no benchmark state to report to, so a failed fit ends the process before
    // anything is timed.
    if (qmx_multimodal_pipeline_fit(ctx, p, 3, s.views, &y) != QMX_STATUS_OK) std::abort();
  }
};

// The first call runs a whole fit, so callers take the reference before their timed loop.
// Prediction and export therefore work even when a filter leaves out the fit benchmark.
Fitted& fitted() {
  static Fitted f;
  return f;
}

void BM_MultimodalFit(benchmark::State& state) {
  Fitted& f = fitted();
  Sources& s = data();
  const auto y = s.y_view();
  for (auto _ : state) {
    // Refits the shared pipeline in place on unchanged data.
    if (qmx_multimodal_pipeline_fit(f.ctx, f.p, 3, s.views, &y) != QMX_STATUS_OK) state.SkipWithError("fit");
  }
}
BENCHMARK(BM_MultimodalFit)->Unit(benchmark::kMillisecond);

void BM_MultimodalPredict(benchmark::State& state) {
  Fitted& f = fitted();
  Sources& s = data();
  std::vector<double> out(static_cast<size_t>(s.rows));
  const qmx_matrix_view_t o{out.data(), s.rows, 1, 1, 1, QMX_DTYPE_F64, 0};
  for (auto _ : state) {
    if (qmx_multimodal_pipeline_predict(f.ctx, f.p, 3, s.views, &o) != QMX_STATUS_OK) state.SkipWithError("predict");
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_MultimodalPredict)->Unit(benchmark::kMillisecond);

void BM_MultimodalExportImport(benchmark::State& state) {
  Fitted& f = fitted();
  uint64_t size = 0;
  // The size is asked once, so the buffer is allocated outside the loop and reused.
  qmx_multimodal_pipeline_export_size(f.ctx, f.p, &size);
  std::vector<unsigned char> buffer(size);
  for (auto _ : state) {
    uint64_t n = 0;
    qmx_multimodal_pipeline_export_to_buffer(f.ctx, f.p, buffer.data(), size, &n);
    qmx_multimodal_pipeline_s* q = nullptr;
    if (qmx_multimodal_pipeline_import_from_buffer(f.ctx, &f.recipe, buffer.data(), n, &q) != QMX_STATUS_OK) {
      state.SkipWithError("import");
    }
    qmx_multimodal_pipeline_destroy(q);
  }
  // Each round trip counts the buffer once, though it is both written and read: 100 passes over
  // 1,000,000 bytes in one second show as 100 MB/s.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
  state.counters["buffer_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_MultimodalExportImport)->Unit(benchmark::kMicrosecond);

}  // namespace
