// Shared by the multimodal fuzz targets and their seed writer: one fixed recipe (a spectrum,
// an image and a metadata table) and fixed source views to run what imports.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "../tests/pipelines/multimodal_support.hpp"
#include "core/byte_cursor.hpp"
#include "core/fnv1a.hpp"
#include "virazo.h"

namespace multimodal_fuzz {

using Bytes = std::vector<uint8_t>;

// The sources of every target: 12 rows, nir 6 wide, a 2 x 3 image (2 components), metadata.
struct Fixture {
  qmx::testing::Sources sources{12, 6, 2, 3, {"a", "b", "c"}};
  // Owned by the fixture and released only in its destructor, so it lasts as long as
  // classifier_recipe, which is built from it.
  qmx_params_s* params = nullptr;
  qmx_multimodal_recipe_v1_t recipe;
  qmx_multimodal_classifier_recipe_v1_t classifier_recipe;
  Fixture() {
    recipe = sources.recipe(0.5);
    qmx_context_s* ctx = nullptr;
    qmx_context_create(&ctx);
    params = qmx::testing::logistic_params(ctx, 2, 100);
    // The context serves only to build params, which stays in use after it is gone.
    qmx_context_destroy(ctx);
    classifier_recipe = qmx::testing::classifier_recipe(sources, params);
  }
  ~Fixture() { qmx_params_destroy(params); }
};

// Built on the first call and kept until the program ends, so all inputs of a run are imported
// under the same recipes and run on the same views.
inline Fixture& fixture() {
  static Fixture f;
  return f;
}

// Works on a copy whose last 8 bytes become the little-endian FNV-1a hash of all bytes before
// them: with 16 bytes, bytes 0 to 7 are hashed and the result fills 8 to 15. Shorter input comes
// back unchanged.
inline Bytes sealed(const uint8_t* data, size_t size) {
  Bytes b(data, data + size);
  if (size >= 16) qmx::core::store_le64(b.data() + size - 8, qmx::core::fnv1a64(b.data(), size - 8));
  return b;
}

// The caller owns the result and must destroy it.
inline qmx_context_s* context() {
  qmx_context_s* ctx = nullptr;
  if (qmx_context_create(&ctx) != QMX_STATUS_OK) std::abort();
  return ctx;
}

// Fused features, then predictions (pipeline) or probabilities (classifier), of the fixed views.
inline std::vector<double> outputs(qmx_context_s* ctx, const qmx_multimodal_pipeline_s* p) {
  auto& s = fixture().sources;
  int64_t width = 0;
  if (qmx_multimodal_pipeline_transform_cols(p, &width) != QMX_STATUS_OK) std::abort();
  // One buffer holds both results: rows * width features, then one prediction per row. With 12
  // rows and a width of 4 that is 60 doubles, predictions from index 48. It starts zeroed, so
  // entries that a call leaves unwritten still compare equal between two runs.
  std::vector<double> out(static_cast<size_t>(s.rows * (width + 1)));
  const qmx_matrix_view_t f{out.data(), s.rows, width, width, 1, QMX_DTYPE_F64, 0};
  const qmx_matrix_view_t y{out.data() + s.rows * width, s.rows, 1, 1, 1, QMX_DTYPE_F64, 0};
  qmx_multimodal_pipeline_transform(ctx, p, 3, s.views, &f);
  qmx_multimodal_pipeline_predict(ctx, p, 3, s.views, &y);
  return out;
}

inline std::vector<double> outputs(qmx_context_s* ctx, const qmx_multimodal_classifier_s* c) {
  auto& s = fixture().sources;
  int64_t width = 0;
  uint64_t k = 0;
  if (qmx_multimodal_classifier_transform_cols(c, &width) != QMX_STATUS_OK ||
      qmx_multimodal_classifier_n_outputs(c, &k) != QMX_STATUS_OK) {
    std::abort();
  }
  const auto kk = static_cast<int64_t>(k);
  // As for the pipeline, but with kk probability columns after the features: 12 rows, width 4 and
  // kk 3 give 84 doubles, probabilities from index 48.
  std::vector<double> out(static_cast<size_t>(s.rows * (width + kk)));
  const qmx_matrix_view_t f{out.data(), s.rows, width, width, 1, QMX_DTYPE_F64, 0};
  const qmx_matrix_view_t pr{out.data() + s.rows * width, s.rows, kk, kk, 1, QMX_DTYPE_F64, 0};
  qmx_multimodal_classifier_transform(ctx, c, 3, s.views, &f);
  qmx_multimodal_classifier_predict_proba(ctx, c, 3, s.views, &pr);
  return out;
}

// Gives the pipeline calls the names that decode and export_bytes expect, so one template body
// serves both object kinds. Import binds the fixture's recipe, which therefore never depends on
// the input.
struct PipelineOps {
  using Object = qmx_multimodal_pipeline_s;
  static qmx_status_t import(qmx_context_s* ctx, const Bytes& b, Object** out) {
    return qmx_multimodal_pipeline_import_from_buffer(ctx, &fixture().recipe, b.data(), b.size(), out);
  }
  static qmx_status_t size(qmx_context_s* ctx, const Object* o, uint64_t* n) {
    return qmx_multimodal_pipeline_export_size(ctx, o, n);
  }
  static qmx_status_t write(qmx_context_s* ctx, const Object* o, void* dst, uint64_t cap, uint64_t* n) {
    return qmx_multimodal_pipeline_export_to_buffer(ctx, o, dst, cap, n);
  }
  static void destroy(Object* o) { qmx_multimodal_pipeline_destroy(o); }
};

// The same four operations for the classifier; a member renamed here must be renamed in
// PipelineOps too.
struct ClassifierOps {
  using Object = qmx_multimodal_classifier_s;
  static qmx_status_t import(qmx_context_s* ctx, const Bytes& b, Object** out) {
    return qmx_multimodal_classifier_import_from_buffer(ctx, &fixture().classifier_recipe, b.data(), b.size(), out);
  }
  static qmx_status_t size(qmx_context_s* ctx, const Object* o, uint64_t* n) {
    return qmx_multimodal_classifier_export_size(ctx, o, n);
  }
  static qmx_status_t write(qmx_context_s* ctx, const Object* o, void* dst, uint64_t cap, uint64_t* n) {
    return qmx_multimodal_classifier_export_to_buffer(ctx, o, dst, cap, n);
  }
  static void destroy(Object* o) { qmx_multimodal_classifier_destroy(o); }
};

// Asks for the size, allocates exactly that and requires the write to fill it, so a size query
// that disagrees with the writer aborts.
template <class Ops>
Bytes export_bytes(qmx_context_s* ctx, const typename Ops::Object* o) {
  uint64_t n = 0;
  if (Ops::size(ctx, o, &n) != QMX_STATUS_OK) std::abort();
  Bytes b(n);
  uint64_t written = 0;
  if (Ops::write(ctx, o, b.data(), n, &written) != QMX_STATUS_OK || written != n) std::abort();
  return b;
}

// Imports the bytes; what imports must run on the fixed views, and with `round_trip` its
// export must import again to the same outputs and export to the very same bytes.
template <class Ops>
void decode(const Bytes& bytes, bool round_trip) {
  qmx_context_s* ctx = context();
  typename Ops::Object* first = nullptr;
  if (Ops::import(ctx, bytes, &first) != QMX_STATUS_OK) {
    if (first != nullptr) std::abort();  // a failed import hands out nothing
    qmx_context_destroy(ctx);
    return;
  }
  // Runs even without round_trip, where the values go unused and only the execution matters.
  const std::vector<double> expected = outputs(ctx, first);
  if (round_trip) {
    const Bytes again = export_bytes<Ops>(ctx, first);
    typename Ops::Object* second = nullptr;
    if (Ops::import(ctx, again, &second) != QMX_STATUS_OK) std::abort();
    const std::vector<double> got = outputs(ctx, second);
    // Compares bits, not values: a NaN matches an identical NaN, while 0.0 and -0.0 differ.
    if (std::memcmp(got.data(), expected.data(), got.size() * sizeof(double)) != 0 || got.size() != expected.size()) {
      std::abort();
    }
    // Checked against the first export, not the input, so an accepted input need not be in the
    // form the export writes.
    if (export_bytes<Ops>(ctx, second) != again) std::abort();
    Ops::destroy(second);
  }
  Ops::destroy(first);
  qmx_context_destroy(ctx);
}

// The raw pass exercises the import with the checksum as given, the sealed pass the fields behind
// it. The limit of 16 matches sealed, below which the second pass would only repeat the first.
template <class Ops>
void run(const uint8_t* data, size_t size, bool round_trip) {
  decode<Ops>(Bytes(data, data + size), round_trip);
  if (size >= 16) decode<Ops>(sealed(data, size), round_trip);
}

}  // namespace multimodal_fuzz
