// The "QMXE" container against one FNV-1a pass over the same bytes: export_size +
// export_to_buffer + import of a state of the size of a standard-scaling one (p = 4000, a
// 64 040-byte block) and of a direct-standardization one (p = 2000, (p + 1) x p doubles,
// 32 MB). The container's own cost is laying the parameters and blocks out, one checksum on
// export and one on import, and copying the blocks; the adapter here only copies its doubles
// out and in, so the numbers measure the container. Also: a fitted PLS regression of 100
// components on 2000 features (a 4.85 MB "QMXM" block inside the container) through the C
// interface alone, written and read in place, whose peer is a pickle round trip of
// scikit-learn's PLSRegression (bench/estimator_container_peer.py); a whole snv round trip;
// and the manifest render.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "bench_spectra.hpp"
#include "core/fnv1a.hpp"
#include "estimator/adapter.hpp"
#include "estimator/container.hpp"
#include "estimator/estimator.hpp"
#include "virazo.h"

namespace {

using qmx::estimator::StateBlock;

// One 'TST1' block of fitted doubles, saved and loaded by copying. The doubles live in
// storage the benchmark allocates once, so that the timings hold the container's work and
// one copy of the state each way, not the first touch of a new state's pages.
class DoublesAdapter final : public qmx::estimator::Adapter {
 public:
  DoublesAdapter(std::shared_ptr<std::vector<double>> values, int64_t width)
      : values_(std::move(values)), width_(width) {}
  uint64_t capabilities() const override { return qmx::estimator::kCapTransform | qmx::estimator::kCapSerializable; }
  qmx_status_t fit(qmx_context_s*, const qmx::estimator::Params&, const qmx::estimator::FitInputs&) override {
    return QMX_STATUS_OK;
  }
  int64_t n_features_in() const override { return width_; }
  int64_t n_outputs() const override { return 0; }
  qmx_status_t save_state(qmx_context_s*, std::vector<StateBlock>& blocks) const override {
    StateBlock b;
    b.tag = qmx::estimator::state_tag("TST1");
    b.bytes.resize(values_->size() * sizeof(double));
    std::memcpy(b.bytes.data(), values_->data(), b.bytes.size());
    blocks.push_back(std::move(b));
    return QMX_STATUS_OK;
  }
  qmx_status_t load_state(qmx_context_s*, const qmx::estimator::Params&,
                          const std::vector<StateBlock>& blocks) override {
    if (blocks.size() != 1 || blocks[0].bytes.size() != values_->size() * sizeof(double)) {
      return QMX_STATUS_CORRUPT_BUFFER;
    }
    std::memcpy(values_->data(), blocks[0].bytes.data(), blocks[0].bytes.size());
    return QMX_STATUS_OK;
  }
  qmx_status_t check_params(qmx_context_s*, const qmx::estimator::Params&) const override { return QMX_STATUS_OK; }

 private:
  std::shared_ptr<std::vector<double>> values_;
  int64_t width_;
};

struct State {
  const char* method_id;
  size_t n_values;  // doubles in the block
  int64_t width;
};
// Standard scaling: mean and scale per column plus a 40-byte head (5 doubles);
// direct standardization: (p + 1) x p transfer coefficients.
constexpr State kScaling{"preprocessing.scaling.standard_scale", 5 + 2 * 4000, 4000};
constexpr State kTransfer{"preprocessing.transfer.direct_standardization", 2001 * 2000, 2000};

std::unique_ptr<qmx_estimator_s> fitted(const State& s) {
  auto values = std::make_shared<std::vector<double>>(s.n_values);
  for (size_t i = 0; i < s.n_values; ++i) (*values)[i] = 1.0 / static_cast<double>(i + 1);
  const int32_t index = qmx::estimator::method_index(s.method_id);
  auto est = std::make_unique<qmx_estimator_s>(index, qmx::estimator::Params(qmx::estimator::kMethods[index]),
                                               std::make_unique<DoublesAdapter>(std::move(values), s.width));
  est->fitted = 1;
  return est;
}

// The steps of a round trip, timed together or one at a time.
enum Steps { kAll, kSizeOnly, kBufferOnly, kImportOnly };

void round_trip(benchmark::State& state, const State& s, Steps steps) {
  const auto est = fitted(s);
  qmx_context_s ctx;
  uint64_t size = 0;
  if (qmx_estimator_export_size(&ctx, est.get(), 0, &size) != QMX_STATUS_OK) return state.SkipWithError("size");
  std::vector<uint8_t> buffer(size);
  uint64_t written = 0;
  if (qmx_estimator_export_to_buffer(&ctx, est.get(), 0, buffer.data(), size, &written) != QMX_STATUS_OK) {
    return state.SkipWithError("export");
  }
  const auto loaded = std::make_shared<std::vector<double>>(s.n_values);
  for (auto _ : state) {
    if ((steps == kAll || steps == kSizeOnly) &&
        qmx_estimator_export_size(&ctx, est.get(), 0, &size) != QMX_STATUS_OK) {
      return state.SkipWithError("size");
    }
    if ((steps == kAll || steps == kBufferOnly) &&
        qmx_estimator_export_to_buffer(&ctx, est.get(), 0, buffer.data(), size, &written) != QMX_STATUS_OK) {
      return state.SkipWithError("export");
    }
    if (steps == kAll || steps == kImportOnly) {
      // The import's own steps, with the adapter above in place of the registry's.
      qmx::estimator::ContainerParts parts;
      std::unique_ptr<qmx_estimator_s> back;
      if (qmx::estimator::read_container(&ctx, buffer.data(), written, ~uint64_t{0}, parts) != QMX_STATUS_OK ||
          qmx::estimator::restore_estimator(&ctx, std::move(parts),
                                            std::make_unique<DoublesAdapter>(loaded, s.width),
                                            back) != QMX_STATUS_OK) {
        return state.SkipWithError("import");
      }
      benchmark::DoNotOptimize(back.get());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * written));
  state.counters["buffer_bytes"] = static_cast<double>(written);
}

void fnv_pass(benchmark::State& state, const State& s) {
  const auto est = fitted(s);
  std::vector<uint8_t> buffer;
  if (qmx::estimator::encode_state(nullptr, *est, buffer) != QMX_STATUS_OK) return state.SkipWithError("encode");
  for (auto _ : state) benchmark::DoNotOptimize(qmx::core::fnv1a64(buffer.data(), buffer.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buffer.size()));
}

void BM_Qmxe_StandardScale4000(benchmark::State& state) { round_trip(state, kScaling, Steps(state.range(0))); }
void BM_Fnv1a_StandardScale4000(benchmark::State& state) { fnv_pass(state, kScaling); }
void BM_Qmxe_DirectStandardization2000(benchmark::State& state) {
  round_trip(state, kTransfer, Steps(state.range(0)));
}
void BM_Fnv1a_DirectStandardization2000(benchmark::State& state) { fnv_pass(state, kTransfer); }
// Argument: 0 the whole round trip, 1 export_size, 2 export_to_buffer, 3 import.
BENCHMARK(BM_Qmxe_StandardScale4000)->DenseRange(0, 3);
BENCHMARK(BM_Fnv1a_StandardScale4000);
BENCHMARK(BM_Qmxe_DirectStandardization2000)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fnv1a_DirectStandardization2000)->Unit(benchmark::kMillisecond);

// A fitted "models.pls.pls_regression" (NIPALS, 100 components, 300 x 2000, one target):
// x_weights, x_loadings and x_rotations of 2000 x 100 make a model buffer of 4.85 MB. The
// argument picks the steps as above; bytes processed are the container's bytes per pass.
void BM_QmxeRoundTrip_PlsRegression100(benchmark::State& state) {
  static const bench::Spectra d = bench::make_spectra(300, 2000, 1, 61);
  const Steps steps = Steps(state.range(0));
  qmx_context_s ctx;
  const qmx_matrix_view_t X = bench::view(d.X, d.n, d.p);
  const qmx_matrix_view_t Y = bench::view(d.Y, d.n, d.q);
  qmx_fit_inputs_v1_t in{};
  in.struct_size = sizeof in;
  in.X = &X;
  in.y = &Y;
  int32_t index = -1;
  qmx_params_s* params = nullptr;
  qmx_estimator_s* est = nullptr;
  if (qmx_method_find("models.pls.pls_regression", &index) != QMX_STATUS_OK ||
      qmx_params_create(&ctx, index, &params) != QMX_STATUS_OK ||
      qmx_params_set_int(params, "n_components", 100) != QMX_STATUS_OK ||
      qmx_estimator_create(&ctx, "models.pls.pls_regression", params, &est) != QMX_STATUS_OK ||
      qmx_estimator_fit(&ctx, est, &in) != QMX_STATUS_OK) {
    qmx_params_destroy(params);
    qmx_estimator_destroy(est);
    return state.SkipWithError("fit");
  }
  qmx_params_destroy(params);
  uint64_t size = 0;
  uint64_t written = 0;
  qmx_estimator_export_size(&ctx, est, 0, &size);
  std::vector<uint8_t> buffer(size);
  if (qmx_estimator_export_to_buffer(&ctx, est, 0, buffer.data(), size, &written) != QMX_STATUS_OK) {
    qmx_estimator_destroy(est);
    return state.SkipWithError("export");
  }
  for (auto _ : state) {
    if ((steps == kAll || steps == kSizeOnly) && qmx_estimator_export_size(&ctx, est, 0, &size) != QMX_STATUS_OK) {
      return state.SkipWithError("size");
    }
    if ((steps == kAll || steps == kBufferOnly) &&
        qmx_estimator_export_to_buffer(&ctx, est, 0, buffer.data(), size, &written) != QMX_STATUS_OK) {
      return state.SkipWithError("export");
    }
    if (steps == kAll || steps == kImportOnly) {
      qmx_estimator_s* back = nullptr;
      if (qmx_estimator_import_from_buffer(&ctx, buffer.data(), written, &back) != QMX_STATUS_OK) {
        return state.SkipWithError("import");
      }
      qmx_estimator_destroy(back);
    }
  }
  qmx_estimator_destroy(est);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * written));
  state.counters["buffer_bytes"] = static_cast<double>(written);
}
BENCHMARK(BM_QmxeRoundTrip_PlsRegression100)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

// A registered method through the C interface alone: fitted snv, export, import.
void BM_QmxeRoundTrip_SnvCapi(benchmark::State& state) {
  qmx_context_s ctx;
  qmx_estimator_s* est = nullptr;
  std::vector<double> X(8 * 700, 0.5);
  const qmx_matrix_view_t x{X.data(), 8, 700, 700, 1, QMX_DTYPE_F64, 0};
  qmx_fit_inputs_v1_t in{};
  in.struct_size = sizeof in;
  in.X = &x;
  if (qmx_estimator_create(&ctx, "preprocessing.scatter.snv", nullptr, &est) != QMX_STATUS_OK ||
      qmx_estimator_fit(&ctx, est, &in) != QMX_STATUS_OK) {
    return state.SkipWithError("fit");
  }
  std::vector<uint8_t> buffer(4096);
  for (auto _ : state) {
    uint64_t size = 0;
    uint64_t written = 0;
    qmx_estimator_s* back = nullptr;
    if (qmx_estimator_export_size(&ctx, est, 0, &size) != QMX_STATUS_OK ||
        qmx_estimator_export_to_buffer(&ctx, est, 0, buffer.data(), buffer.size(), &written) != QMX_STATUS_OK ||
        qmx_estimator_import_from_buffer(&ctx, buffer.data(), written, &back) != QMX_STATUS_OK) {
      return state.SkipWithError("round trip");
    }
    qmx_estimator_destroy(back);
  }
  qmx_estimator_destroy(est);
}
BENCHMARK(BM_QmxeRoundTrip_SnvCapi);

void BM_ManifestRender(benchmark::State& state) {
  std::vector<char> doc(1 << 20);
  uint64_t length = 0;
  for (auto _ : state) {
    if (qmx_method_manifest_json(doc.data(), doc.size(), &length) != QMX_STATUS_OK) return state.SkipWithError("render");
  }
  state.counters["bytes"] = static_cast<double>(length);
}
BENCHMARK(BM_ManifestRender)->Unit(benchmark::kMicrosecond);

}  // namespace
