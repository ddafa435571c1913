// Shared by the role pipeline fuzz targets and their seed writer. A role pipeline keeps no
// buffer of its own: its fitted state is one "QMXE" container per stateful step, imported
// into a pipeline made from the same recipe. A fuzz input therefore carries the recipe, the
// feature names and the states, little-endian, and nothing after them:
//   u32 step count; per step a u32 id length, the id, and a u32 parameter source: the index
//     of the state whose recorded parameters the step is created with (the recipe the states
//     were fitted by), any other value the method's defaults;
//   u32 name count; per name a u32 length and the bytes;
//   u32 state count; per state a u64 length and the container.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/byte_cursor.hpp"
#include "estimator/container.hpp"
#include "pipelines/role_pipeline.hpp"
#include "qmxe_fuzz_support.hpp"
#include "virazo.h"

namespace role_pipeline_fuzz {

using Bytes = std::vector<uint8_t>;

inline constexpr uint32_t kDefaults = 0xffffffffu;

struct Step {
  std::string id;
  uint32_t params_from = kDefaults;
};

struct Bundle {
  std::vector<Step> steps;
  std::vector<std::string> names;
  std::vector<Bytes> states;
};

// False when the bytes hold no whole bundle or more after it.
inline bool parse(const uint8_t* data, size_t size, Bundle& out) {
  qmx::core::ByteCursor in(data, size);
  const auto text = [&in](std::string& s) {
    uint32_t length = 0;
    if (!in.u32(&length) || in.remaining() < length) return false;
    s.assign(reinterpret_cast<const char*>(in.here()), length);
    return in.skip(length);
  };
  uint32_t n = 0;
  if (!in.u32(&n) || !in.fits(n, 8)) return false;
  out.steps.resize(n);
  for (Step& s : out.steps) {
    if (!text(s.id) || !in.u32(&s.params_from)) return false;
  }
  if (!in.u32(&n) || !in.fits(n, 4)) return false;
  out.names.resize(n);
  for (std::string& name : out.names) {
    if (!text(name)) return false;
  }
  if (!in.u32(&n) || !in.fits(n, 8)) return false;
  out.states.resize(n);
  for (Bytes& state : out.states) {
    uint64_t length = 0;
    if (!in.u64(&length) || in.remaining() < length) return false;
    state.assign(in.here(), in.here() + length);
    in.skip(length);
  }
  return in.remaining() == 0;
}

inline Bytes encode(const Bundle& b) {
  Bytes out;
  const auto word = [&out](uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  const auto text = [&](const std::string& s) {
    word(s.size(), 4);
    out.insert(out.end(), s.begin(), s.end());
  };
  word(b.steps.size(), 4);
  for (const Step& s : b.steps) {
    text(s.id);
    word(s.params_from, 4);
  }
  word(b.names.size(), 4);
  for (const std::string& name : b.names) text(name);
  word(b.states.size(), 4);
  for (const Bytes& state : b.states) {
    word(state.size(), 8);
    out.insert(out.end(), state.begin(), state.end());
  }
  return out;
}

// The trailers of every state and of the model blocks inside recomputed, so that mutations
// reach the fields and the model reads. True when any byte changed.
inline bool reseal(Bundle& b) {
  bool changed = false;
  for (Bytes& state : b.states) {
    const Bytes before = state;
    qmxe_fuzz::reseal(state, true);
    changed = changed || state != before;
  }
  return changed;
}

struct PipelineDeleter {
  void operator()(qmx_role_pipeline_s* p) const noexcept { qmx_role_pipeline_destroy(p); }
};
using PipelinePtr = std::unique_ptr<qmx_role_pipeline_s, PipelineDeleter>;

// Creates the recipe, sets the names and imports the states; `out` holds the pipeline when
// the recipe was accepted, fitted only on success. A refused import must leave it unfitted.
inline qmx_status_t build(qmx_context_s* ctx, const Bundle& b, PipelinePtr& out) {
  out.reset();
  std::vector<const char*> ids;
  std::vector<std::optional<qmx::estimator::Params>> recorded(b.steps.size());
  std::vector<const qmx_params_s*> params;
  for (size_t i = 0; i < b.steps.size(); ++i) {
    const Step& s = b.steps[i];
    ids.push_back(s.id.c_str());
    qmx::estimator::ContainerParts parts;
    if (s.params_from < b.states.size()) {
      const Bytes& state = b.states[s.params_from];
      if (qmx::estimator::read_container(ctx, state.data(), state.size(), qmxe_fuzz::kStateLimit, parts) ==
          QMX_STATUS_OK) {
        recorded[i] = std::move(parts.params);
      }
    }
    params.push_back(recorded[i] ? &*recorded[i] : nullptr);
  }
  qmx_role_pipeline_s* raw = nullptr;
  qmx_status_t status =
      qmx_role_pipeline_create(ctx, static_cast<int32_t>(ids.size()), ids.data(), params.data(), &raw);
  if (status != QMX_STATUS_OK) {
    if (raw != nullptr) std::abort();  // a refused recipe hands out nothing
    return status;
  }
  out.reset(raw);
  std::vector<const char*> names;
  for (const std::string& name : b.names) names.push_back(name.c_str());
  status = qmx_role_pipeline_set_feature_names(ctx, raw, names.data(), static_cast<int64_t>(names.size()));
  if (status != QMX_STATUS_OK) return status;
  std::vector<const void*> buffers;
  std::vector<uint64_t> sizes;
  for (const Bytes& state : b.states) {
    buffers.push_back(state.data());
    sizes.push_back(state.size());
  }
  status = qmx_role_pipeline_import_states(ctx, raw, static_cast<int32_t>(b.states.size()), buffers.data(),
                                           sizes.data());
  int32_t fitted = -1;
  uint64_t width = 0;
  if (qmx_role_pipeline_is_fitted(raw, &fitted) != QMX_STATUS_OK || fitted != (status == QMX_STATUS_OK ? 1 : 0)) {
    std::abort();
  }
  if (status != QMX_STATUS_OK && (qmx_role_pipeline_n_features_in(raw, &width) != QMX_STATUS_NOT_FITTED ||
                                  !raw->states.empty())) {
    std::abort();  // a refused import leaves no state behind
  }
  return status;
}

// What an imported pipeline must show: one state per stateful step, its width, its names,
// and a column chain in which each step reads what the one before it writes.
inline void check_imported(const qmx_role_pipeline_s* p, const Bundle& b) {
  int32_t n_steps = 0;
  int32_t n_states = 0;
  uint64_t width = 0;
  uint64_t n_names = 0;
  uint64_t cols = 0;
  if (qmx_role_pipeline_n_steps(p, &n_steps) != QMX_STATUS_OK || n_steps != static_cast<int32_t>(b.steps.size()) ||
      qmx_role_pipeline_n_states(p, &n_states) != QMX_STATUS_OK || n_states != static_cast<int32_t>(b.states.size()) ||
      qmx_role_pipeline_n_features_in(p, &width) != QMX_STATUS_OK || width < 1 ||
      qmx_role_pipeline_n_feature_names(p, &n_names) != QMX_STATUS_OK || n_names != b.names.size() ||
      (n_names != 0 && n_names != width) || qmx_role_pipeline_transform_cols(p, &cols) != QMX_STATUS_OK) {
    std::abort();
  }
  int64_t reads = static_cast<int64_t>(width);
  for (int32_t i = 0; i < n_steps; ++i) {
    qmx_role_pipeline_step_info_v1_t info{};
    info.struct_size = sizeof info;
    if (qmx_role_pipeline_step_info_v1(p, i, &info) != QMX_STATUS_OK || info.n_features_in != reads) std::abort();
    if (i + 1 == n_steps) {
      const bool terminal = info.role == qmx::estimator::kRoleRegressor || info.role == qmx::estimator::kRoleClassifier;
      if (static_cast<uint64_t>(reads) != cols || !terminal) std::abort();
    } else if (info.state_index >= 0) {
      reads = info.n_outputs;
    }
  }
}

// Every state's export (training rows admitted), which must succeed with the size its query
// promised.
inline std::vector<Bytes> export_states(qmx_context_s* ctx, const qmx_role_pipeline_s* p) {
  int32_t n = 0;
  if (qmx_role_pipeline_n_states(p, &n) != QMX_STATUS_OK) std::abort();
  std::vector<Bytes> out;
  for (int32_t k = 0; k < n; ++k) {
    uint64_t size = 0;
    if (qmx_role_pipeline_export_state_size(ctx, p, k, QMX_EXPORT_ALLOW_TRAINING_ROWS, &size) != QMX_STATUS_OK) {
      std::abort();
    }
    Bytes state(size);
    uint64_t written = 0;
    if (qmx_role_pipeline_export_state_to_buffer(ctx, p, k, QMX_EXPORT_ALLOW_TRAINING_ROWS, state.data(), size,
                                                 &written) != QMX_STATUS_OK ||
        written != size) {
      std::abort();
    }
    out.push_back(std::move(state));
  }
  return out;
}

// One or two rows of the pipeline's width (values from `data`) through its transform and its
// final step (predict for a regressor, labels for a classifier): the statuses and the bytes
// written, one after the other. Empty when the states promise an expensive apply: those
// inputs are decoded and exported but not applied, so each stays a few milliseconds.
inline Bytes outputs(qmx_context_s* ctx, const qmx_role_pipeline_s* p, const uint8_t* data, size_t size) {
  uint64_t width = 0;
  uint64_t cols = 0;
  uint64_t n_out = 0;
  if (qmx_role_pipeline_n_features_in(p, &width) != QMX_STATUS_OK ||
      qmx_role_pipeline_transform_cols(p, &cols) != QMX_STATUS_OK ||
      qmx_role_pipeline_n_outputs(p, &n_out) != QMX_STATUS_OK) {
    std::abort();
  }
  const auto limit = static_cast<uint64_t>(qmxe_fuzz::kMaxTransformWidth);
  if (width > limit || cols > limit || n_out > limit) return {};
  double cost = 0;
  for (const auto& state : p->states) {
    const int64_t reads = state->adapter->n_features_in();
    const int64_t writes = state->adapter->transform_cols();
    if (reads > qmxe_fuzz::kMaxTransformWidth || writes > qmxe_fuzz::kMaxTransformWidth) return {};
    cost += qmxe_fuzz::transform_cost(*state, reads);
  }
  if (!(cost <= qmxe_fuzz::kTransformBudget)) return {};
  const auto w = static_cast<int64_t>(width);
  const auto c = static_cast<int64_t>(cols);
  const auto k = static_cast<int64_t>(n_out);
  const int64_t rows = 1 + static_cast<int64_t>(size % 2);
  std::vector<double> x(static_cast<size_t>(rows * w));
  for (size_t i = 0; i < x.size(); ++i) {
    // Positive, smooth-ish values: valid input for the conversions and baselines.
    const double byte = size == 0 ? 0.0 : static_cast<double>(data[i % size]);
    x[i] = 0.2 + byte / 512.0 + 0.1 * std::sin(static_cast<double>(i) * 0.1);
  }
  Bytes blob;
  const auto append = [&blob](qmx_status_t status, const void* bytes, size_t n) {
    blob.push_back(static_cast<uint8_t>(status));
    const auto* b = static_cast<const uint8_t*>(bytes);
    blob.insert(blob.end(), b, b + n);
  };
  const qmx_matrix_view_t xv{x.data(), rows, w, w, 1, QMX_DTYPE_F64, 0};
  std::vector<double> transformed(static_cast<size_t>(rows * c), -7.0);
  const qmx_matrix_view_t tv{transformed.data(), rows, c, c, 1, QMX_DTYPE_F64, 0};
  append(qmx_role_pipeline_transform(ctx, p, &xv, &tv), transformed.data(), transformed.size() * sizeof(double));
  if (p->steps.back().role == qmx::estimator::kRoleClassifier) {
    std::vector<int64_t> labels(static_cast<size_t>(rows), -7);
    append(qmx_role_pipeline_predict_labels(ctx, p, &xv, labels.data(), static_cast<uint64_t>(rows)), labels.data(),
           labels.size() * sizeof(int64_t));
  } else {
    std::vector<double> predicted(static_cast<size_t>(rows * k), -7.0);
    const qmx_matrix_view_t pv{predicted.data(), rows, k, k, 1, QMX_DTYPE_F64, 0};
    append(qmx_role_pipeline_predict(ctx, p, &xv, &pv), predicted.data(), predicted.size() * sizeof(double));
  }
  return blob;
}

// Builds the bundle; whatever imports must hold together, export every state and run. With
// `round_trip` each exported state must carry what its input did (qmxe_fuzz::same_parts, at
// the same size), and the exports, imported into the same recipe, must run to the same
// outputs and export to the very same bytes.
inline void decode(const Bundle& b, const uint8_t* data, size_t size, bool round_trip) {
  qmx_context_s* ctx = qmxe_fuzz::make_context();
  PipelinePtr first;
  if (build(ctx, b, first) != QMX_STATUS_OK) {
    qmx_context_destroy(ctx);
    return;
  }
  check_imported(first.get(), b);
  const std::vector<Bytes> exported = export_states(ctx, first.get());
  const Bytes expected = outputs(ctx, first.get(), data, size);
  if (round_trip) {
    for (size_t k = 0; k < exported.size(); ++k) {
      if (exported[k].size() != b.states[k].size() ||
          !qmxe_fuzz::same_parts(qmxe_fuzz::parts_of(ctx, b.states[k]), qmxe_fuzz::parts_of(ctx, exported[k]))) {
        std::abort();
      }
    }
    Bundle again = b;
    again.states = exported;
    PipelinePtr second;
    if (build(ctx, again, second) != QMX_STATUS_OK) std::abort();
    check_imported(second.get(), again);
    if (outputs(ctx, second.get(), data, size) != expected) std::abort();
    if (export_states(ctx, second.get()) != exported) std::abort();
  }
  first.reset();
  qmx_context_destroy(ctx);
}

}  // namespace role_pipeline_fuzz
