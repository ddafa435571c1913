// The "QMXM" model buffer: writer, structural check, building pass and the three
// exported calls. Every read goes through the bounded cursor.
#include "models/model_buffer.hpp"

#include <climits>
#include <cmath>
#include <cstring>
#include <new>

#include "core/boundary.hpp"
#include "core/byte_cursor.hpp"
#include "core/finite.hpp"
#include "core/fitted_scale.hpp"
#include "core/fnv1a.hpp"
#include "core/status.hpp"
#include "virazo/model_io.h"

namespace qmx::core {

namespace {

constexpr unsigned char kMagic[4] = {'Q', 'M', 'X', 'M'};
constexpr uint32_t kFormatPlain = 1;
constexpr uint32_t kFormatRecipe = 2;
constexpr uint64_t kFixedHeaderBytes = 20;  // magic, version and writer ABI, outside the payload
constexpr uint64_t kSmallestFramed = kFixedHeaderBytes + kModelTrailerBytes;

constexpr uint32_t kRecipeOperators = 2;
constexpr uint32_t kRecipeSnvKind = 4;
constexpr uint32_t kRecipeSmoothKind = 8;
constexpr uint32_t kRecipeSmoothParams = 4;
constexpr uint32_t kRecipeEdgeInterp = 4;
constexpr int32_t kMinWindow = 3;
constexpr int32_t kMaxWindow = 501;

// One accepted combination: the solvers it takes (bit s for solver s), the deflation it
// requires and the capability bits of such a model.
struct AcceptedModel {
  uint32_t algorithm;
  uint32_t solver_bits;
  uint32_t deflation;
  uint64_t capabilities;
};

constexpr uint64_t kFittedCaps = kModelCapPredict | kModelCapTransform;
constexpr uint64_t kLinearCaps = kModelCapPredict | kModelCapLinearPredictor;
constexpr uint32_t kEverySolver = 0xFFu;  // solvers 0 to 7

constexpr AcceptedModel kAcceptedModels[] = {
    {QMX_ALGO_PLS_REGRESSION, kEverySolver, QMX_DEFLATION_REGRESSION, kFittedCaps},
    {QMX_ALGO_PLS_DA, kEverySolver, QMX_DEFLATION_REGRESSION, kFittedCaps},
    {QMX_ALGO_PLS_CANONICAL, (1u << QMX_SOLVER_NIPALS) | (1u << QMX_SOLVER_SVD), QMX_DEFLATION_CANONICAL, kFittedCaps},
    {QMX_ALGO_PLS_SVD, 1u << QMX_SOLVER_SVD, QMX_DEFLATION_CANONICAL, kFittedCaps},
    {QMX_ALGO_OPLS, 1u << QMX_SOLVER_NIPALS, QMX_DEFLATION_ORTHOGONAL, kFittedCaps},
    {QMX_ALGO_OPLS_DA, 1u << QMX_SOLVER_NIPALS, QMX_DEFLATION_ORTHOGONAL, kFittedCaps},
    {QMX_ALGO_PCR, 1u << QMX_SOLVER_SVD, QMX_DEFLATION_REGRESSION, kFittedCaps},
    {QMX_ALGO_LINEAR_PREDICTOR, 1u << QMX_SOLVER_NIPALS, QMX_DEFLATION_REGRESSION, kLinearCaps},
};

// The eleven vectors in buffer order.
constexpr int kVectorCount = 11;
std::vector<double> Model::* const kVectors[kVectorCount] = {
    &Model::x_mean,     &Model::x_scale,     &Model::y_mean,      &Model::y_scale,
    &Model::coefficients, &Model::x_weights, &Model::x_loadings,  &Model::y_loadings,
    &Model::x_rotations, &Model::x_scores,   &Model::y_scores,
};
constexpr const char* kVectorNames[kVectorCount] = {
    "x_mean",     "x_scale",    "y_mean",      "y_scale",     "coefficients", "x_weights",
    "x_loadings", "y_loadings", "x_rotations", "x_scores",    "y_scores",
};

constexpr int kXScale = 1;  // index of x_scale in the two tables above

// The one test of a stored model value: refused when it is a NaN or an infinity, or, for an
// x_scale entry (`scale`), nearer 0 than any fitted scale; the fault names `field`.
ModelValueFault value_fault(double v, bool scale, const char* field) noexcept {
  if (!is_finite(v)) return ModelValueFault{field, false};
  if (scale && !at_least_smallest_fitted_scale(std::fabs(v))) return ModelValueFault{field, true};
  return ModelValueFault{};
}

// The first refused value among `n` little-endian doubles of vector `v` stored at `p`.
ModelValueFault stored_vector_fault(const unsigned char* p, uint64_t n, int v) noexcept {
  for (uint64_t i = 0; i < n; ++i) {
    if (const ModelValueFault f = value_fault(bits_double(load_le64(p + 8 * i)), v == kXScale, kVectorNames[v])) {
      return f;
    }
  }
  return ModelValueFault{};
}

// The header fields from offset 20 on, as the buffer stores them.
struct Header {
  uint32_t algorithm = 0;
  uint32_t solver = 0;
  uint32_t deflation = 0;
  uint64_t n_samples = 0;
  int64_t n_features = 0;
  int64_t n_targets = 0;
  int64_t n_components = 0;
  uint32_t center_x = 0;
  uint32_t scale_x = 0;
  uint32_t center_y = 0;
  uint32_t scale_y = 0;
  uint32_t store_scores = 0;
  double tol = 0.0;
  uint32_t max_iter = 0;
};

Header header_of(const Model& m) {
  Header h;
  h.algorithm = static_cast<uint32_t>(m.algorithm);
  h.solver = static_cast<uint32_t>(m.solver);
  h.deflation = static_cast<uint32_t>(m.deflation);
  h.n_samples = m.n_samples;
  h.n_features = m.n_features;
  h.n_targets = m.n_targets;
  h.n_components = m.n_components;
  h.center_x = static_cast<uint32_t>(m.center_x);
  h.scale_x = static_cast<uint32_t>(m.scale_x);
  h.center_y = static_cast<uint32_t>(m.center_y);
  h.scale_y = static_cast<uint32_t>(m.scale_y);
  h.store_scores = static_cast<uint32_t>(m.store_scores);
  h.tol = m.tol;
  h.max_iter = static_cast<uint32_t>(m.max_iter);
  return h;
}

bool read_header(ByteCursor& c, Header& h) {
  return c.u32(&h.algorithm) && c.u32(&h.solver) && c.u32(&h.deflation) && c.u64(&h.n_samples) &&
         c.i64(&h.n_features) && c.i64(&h.n_targets) && c.i64(&h.n_components) && c.u32(&h.center_x) &&
         c.u32(&h.scale_x) && c.u32(&h.center_y) && c.u32(&h.scale_y) && c.u32(&h.store_scores) && c.f64(&h.tol) &&
         c.u32(&h.max_iter);
}

// The reader's rules on the header values (steps 7 to 10): 10 for an unaccepted
// combination, 14 for anything else out of range.
qmx_status_t check_header_values(const Header& h, uint64_t& capabilities) {
  if (validate_serialized_recipe(h.algorithm, h.solver, h.deflation, capabilities) != QMX_STATUS_OK) {
    return QMX_STATUS_UNSUPPORTED;
  }
  const auto in_int32 = [](int64_t v) { return v >= 1 && v <= INT32_MAX; };
  if (!in_int32(h.n_features) || !in_int32(h.n_targets)) return QMX_STATUS_CORRUPT_BUFFER;
  const auto n_signed = static_cast<int64_t>(h.n_samples);
  if (h.algorithm == QMX_ALGO_LINEAR_PREDICTOR) {
    if (h.n_components != 0 || n_signed < 0) return QMX_STATUS_CORRUPT_BUFFER;
  } else if (n_signed < 1 || !in_int32(h.n_components)) {
    return QMX_STATUS_CORRUPT_BUFFER;
  }
  for (const uint32_t flag : {h.center_x, h.scale_x, h.center_y, h.scale_y, h.store_scores}) {
    if (flag > 1) return QMX_STATUS_CORRUPT_BUFFER;
  }
  if (!(h.tol > 0.0) || h.max_iter == 0) return QMX_STATUS_CORRUPT_BUFFER;
  uint64_t scores = 0;
  if (__builtin_mul_overflow(h.n_samples, static_cast<uint64_t>(h.n_components), &scores)) {
    return QMX_STATUS_CORRUPT_BUFFER;
  }
  return QMX_STATUS_OK;
}

// Element counts of the eleven vectors from header values that passed the checks above
// (p, q, K below 2^31, n * K known not to overflow).
void expected_counts(const Header& h, uint64_t counts[kVectorCount]) {
  const auto p = static_cast<uint64_t>(h.n_features);
  const auto q = static_cast<uint64_t>(h.n_targets);
  const auto K = static_cast<uint64_t>(h.n_components);
  const uint64_t scores = h.store_scores == 1 ? h.n_samples * K : 0;
  const uint64_t c[kVectorCount] = {p, p, q, q, p * q, p * K, p * K, q * K, p * K, scores, scores};
  std::memcpy(counts, c, sizeof(c));
}

// A vector's count word must be the expected count and its elements must fit in what is
// left, tested as count <= remaining / 8 so no product can wrap.
bool vector_fits(ByteCursor& c, uint64_t expected) {
  uint64_t count = 0;
  return c.u64(&count) && count == expected && c.fits(count, 8);
}

// The elements of a vector whose count word has passed vector_fits.
bool read_vector(ByteCursor& c, uint64_t expected, std::vector<double>& out) {
  out.resize(static_cast<size_t>(expected));
  return c.words(out.data(), expected);
}

// A recipe number: finite, integral, sign bit clear (so -0.0 fails), within int32.
bool recipe_integer(double v, int32_t& out) {
  if (!std::isfinite(v) || std::nearbyint(v) != v || std::signbit(v) || v > INT32_MAX) return false;
  out = static_cast<int32_t>(v);
  return true;
}

bool read_pipeline_v2(ByteCursor& c, uint32_t algorithm, int64_t n_features, PipelineV2& out) {
  const unsigned char* start = c.here();
  uint32_t head[5];
  double window = 0, order = 0, deriv = 0, delta = 0, cval = 0;
  uint32_t fixed[6];
  for (uint32_t& w : head) {
    if (!c.u32(&w)) return false;
  }
  if (!c.f64(&window) || !c.f64(&order) || !c.f64(&deriv) || !c.f64(&delta)) return false;
  for (uint32_t& w : fixed) {
    if (!c.u32(&w)) return false;
  }
  if (!c.f64(&cval)) return false;

  if (head[0] != kRecipeOperators || head[1] != kRecipeSnvKind || head[2] != 0 || head[3] != kRecipeSmoothKind ||
      head[4] != kRecipeSmoothParams || algorithm != QMX_ALGO_PLS_REGRESSION) {
    return false;
  }
  int32_t w = 0, o = 0;
  if (!recipe_integer(window, w) || !recipe_integer(order, o)) return false;
  if (double_bits(deriv) != 0 || delta != 1.0 || double_bits(cval) != 0) return false;
  if (fixed[0] != 1 || fixed[1] != 1 || fixed[2] != 1 || fixed[3] != 1 || fixed[4] != 0 ||
      fixed[5] != kRecipeEdgeInterp) {
    return false;
  }
  if (w < kMinWindow || w > kMaxWindow || w % 2 == 0 || o < 0 || o >= w || n_features < w) return false;

  out.present = 1;
  out.fixed_one_a = 1;
  out.fixed_one_b = 1;
  out.with_mean = 1;
  out.with_std = 1;
  out.ddof = 0;
  out.window_length = w;
  out.polyorder = o;
  out.deriv = 0;
  out.delta = 1.0;
  out.mode = kRecipeEdgeInterp;
  out.cval = 0.0;
  out.recipe_hash = fnv1a64(start, kModelRecipeBytes);
  return true;
}

// Where the checksum step gets the FNV-1a 64 of the bytes before the trailer: computed
// here; known, from a caller that hashed these very bytes in a pass of its own; or already
// compared with the trailer by the structural check the building pass follows.
struct Seal {
  enum Kind { kCompute, kKnown, kVerified } kind = kCompute;
  uint64_t body_fnv = 0;
};

// Steps 2 to 13 of the structural check, then the values no fit leaves: 14 with the first
// such field in `fault` once the layout has passed (damage to the layout is reported
// first). With `model` the vectors and header fields are read into it (the building pass);
// without, the elements are only tested where they lie.
qmx_status_t parse_buffer(const void* buffer, uint64_t size, SerializedModelMetadata& meta, Model* model,
                          Seal seal, ModelValueFault& fault) {
  fault = ModelValueFault{};
  const auto* data = static_cast<const unsigned char*>(buffer);
  if (size < kFixedHeaderBytes || std::memcmp(data, kMagic, sizeof(kMagic)) != 0) return QMX_STATUS_CORRUPT_BUFFER;
  const uint32_t version = load_le32(data + 4);
  if (version != kFormatPlain && version != kFormatRecipe) return QMX_STATUS_VERSION_INCOMPATIBLE;
  if (size < kSmallestFramed) return QMX_STATUS_CORRUPT_BUFFER;
  const uint64_t body = size - kModelTrailerBytes;
  if (seal.kind != Seal::kVerified) {
    const uint64_t hash = seal.kind == Seal::kKnown ? seal.body_fnv : fnv1a64(data, static_cast<size_t>(body));
    if (hash != load_le64(data + body)) return QMX_STATUS_CORRUPT_BUFFER;
  }

  ByteCursor c(data + kFixedHeaderBytes, body - kFixedHeaderBytes);
  Header h;
  if (!read_header(c, h)) return QMX_STATUS_CORRUPT_BUFFER;
  uint64_t capabilities = 0;
  if (const qmx_status_t s = check_header_values(h, capabilities); s != QMX_STATUS_OK) return s;

  // The header's test leaves only an infinite tolerance to refuse here.
  ModelValueFault first = value_fault(h.tol, false, "tol");

  uint64_t counts[kVectorCount];
  expected_counts(h, counts);
  for (int v = 0; v < kVectorCount; ++v) {
    if (!vector_fits(c, counts[v])) return QMX_STATUS_CORRUPT_BUFFER;
    // A building pass after the structural check (a verified seal) has had them tested.
    if (!first && seal.kind != Seal::kVerified) first = stored_vector_fault(c.here(), counts[v], v);
    const bool ok = model != nullptr ? read_vector(c, counts[v], model->*kVectors[v]) : c.skip(counts[v] * 8);
    if (!ok) return QMX_STATUS_CORRUPT_BUFFER;
  }
  PipelineV2 recipe;
  if (version == kFormatRecipe && !read_pipeline_v2(c, h.algorithm, h.n_features, recipe)) {
    return QMX_STATUS_CORRUPT_BUFFER;
  }
  if (c.remaining() != 0) return QMX_STATUS_CORRUPT_BUFFER;
  if (first) {
    fault = first;
    return QMX_STATUS_CORRUPT_BUFFER;
  }
  if (recipe.present != 0) capabilities |= kModelCapPipeline;

  meta.format_version = version;
  meta.abi_major = load_le32(data + 8);
  meta.abi_minor = load_le32(data + 12);
  meta.abi_patch = load_le32(data + 16);
  meta.algorithm = h.algorithm;
  meta.solver = h.solver;
  meta.deflation = h.deflation;
  meta.n_samples = h.n_samples;
  meta.n_features = h.n_features;
  meta.n_targets = h.n_targets;
  meta.n_components = h.n_components;
  meta.capabilities = capabilities;
  meta.pipeline = recipe;

  if (model != nullptr) {
    model->algorithm = static_cast<qmx_algorithm_t>(h.algorithm);
    model->solver = static_cast<qmx_solver_t>(h.solver);
    model->deflation = static_cast<qmx_deflation_t>(h.deflation);
    model->n_samples = h.n_samples;
    model->n_features = static_cast<int32_t>(h.n_features);
    model->n_targets = static_cast<int32_t>(h.n_targets);
    model->n_components = static_cast<int32_t>(h.n_components);
    model->center_x = static_cast<int32_t>(h.center_x);
    model->scale_x = static_cast<int32_t>(h.scale_x);
    model->center_y = static_cast<int32_t>(h.center_y);
    model->scale_y = static_cast<int32_t>(h.scale_y);
    model->store_scores = static_cast<int32_t>(h.store_scores);
    model->tol = h.tol;
    model->max_iter = static_cast<int32_t>(h.max_iter);
  }
  return QMX_STATUS_OK;
}

// The structural check alone (no model is built), its seal checked as `seal` says.
qmx_status_t inspect_sealed(const void* buffer, uint64_t size, SerializedModelMetadata& meta, Seal seal,
                            ModelValueFault* fault) {
  meta = SerializedModelMetadata{};
  ModelValueFault found;
  const qmx_status_t s =
      buffer == nullptr ? QMX_STATUS_NULL_POINTER : parse_buffer(buffer, size, meta, nullptr, seal, found);
  if (fault != nullptr) *fault = found;
  return s;
}

// Bounded writer over the caller's memory: a write that does not fit clears `ok` and
// writes nothing, and every later write is skipped.
class Writer {
 public:
  Writer(unsigned char* data, uint64_t capacity) : data_(data), capacity_(capacity) {}
  bool ok() const { return ok_; }
  uint64_t position() const { return pos_; }
  unsigned char* data() const { return data_; }

  void u32(uint32_t v) {
    if (reserve(4)) store_le32(data_ + pos_ - 4, v);
  }
  void u64(uint64_t v) {
    if (reserve(8)) store_le64(data_ + pos_ - 8, v);
  }
  void f64(double v) { u64(double_bits(v)); }
  void bytes(const unsigned char* p, uint64_t n) {
    if (reserve(n)) std::memcpy(data_ + pos_ - n, p, n);
  }
  void f64_array(const double* v, uint64_t n) {
    uint64_t bytes = 0;
    if (__builtin_mul_overflow(n, uint64_t{8}, &bytes)) {
      ok_ = false;
      return;
    }
    if (reserve(bytes)) store_le64_array(data_ + pos_ - bytes, v, static_cast<size_t>(n));
  }

 private:
  bool reserve(uint64_t n) {
    if (!ok_ || capacity_ - pos_ < n) {
      ok_ = false;
      return false;
    }
    pos_ += n;
    return true;
  }
  unsigned char* data_;
  uint64_t capacity_;
  uint64_t pos_ = 0;
  bool ok_ = true;
};

void write_vector(Writer& w, const std::vector<double>& v) {
  w.u64(v.size());
  w.f64_array(v.data(), v.size());
}

void write_recipe(Writer& w, const Model& m) {
  w.u32(kRecipeOperators);
  w.u32(kRecipeSnvKind);
  w.u32(0);
  w.u32(kRecipeSmoothKind);
  w.u32(kRecipeSmoothParams);
  w.f64(static_cast<double>(m.window_length));
  w.f64(static_cast<double>(m.polyorder));
  w.f64(0.0);  // derivative order
  w.f64(1.0);  // sample spacing
  for (int i = 0; i < 4; ++i) w.u32(1);
  w.u32(0);
  w.u32(kRecipeEdgeInterp);
  w.f64(0.0);  // edge fill value
}

// The recipe a model claims must be one the reader rebuilds.
bool recipe_consistent(const Model& m) {
  if (!m.has_recipe) return true;
  return m.algorithm == QMX_ALGO_PLS_REGRESSION && m.pipeline.fitted && m.window_length >= kMinWindow &&
         m.window_length <= kMaxWindow && m.window_length % 2 == 1 && m.polyorder >= 0 &&
         m.polyorder < m.window_length && m.n_features >= m.window_length;
}

// Everything the export calls test before writing: the recipe, then whether the reader
// would take the buffer back (a buffer it refuses would lose the model), then the total
// size without 64-bit overflow. 0 with the size, or 1.
qmx_status_t export_plan(const Model& m, uint64_t& total) {
  total = 0;
  if (!recipe_consistent(m)) return QMX_STATUS_INVALID_ARGUMENT;
  const Header h = header_of(m);
  uint64_t capabilities = 0;
  if (check_header_values(h, capabilities) != QMX_STATUS_OK) return QMX_STATUS_INVALID_ARGUMENT;
  uint64_t counts[kVectorCount];
  expected_counts(h, counts);
  uint64_t size = kModelHeaderBytes + kVectorCount * 8 + kModelTrailerBytes;
  if (m.has_recipe) size += kModelRecipeBytes;
  for (int v = 0; v < kVectorCount; ++v) {
    const std::vector<double>& vec = m.*kVectors[v];
    uint64_t bytes = 0;
    if (vec.size() != counts[v] || __builtin_mul_overflow(static_cast<uint64_t>(vec.size()), uint64_t{8}, &bytes) ||
        __builtin_add_overflow(size, bytes, &size)) {
      return QMX_STATUS_INVALID_ARGUMENT;
    }
  }
  total = size;
  return QMX_STATUS_OK;
}

// Writes the buffer planned above but its trailer; false if the writes disagree with the
// plan.
bool write_unsealed(const Model& m, unsigned char* buffer, uint64_t total) {
  if (total < kModelTrailerBytes) return false;
  Writer w(buffer, total - kModelTrailerBytes);
  w.bytes(kMagic, sizeof(kMagic));
  w.u32(m.has_recipe ? kFormatRecipe : kFormatPlain);
  w.u32(static_cast<uint32_t>(kAbiMajor));
  w.u32(static_cast<uint32_t>(kAbiMinor));
  w.u32(static_cast<uint32_t>(kAbiPatch));
  const Header h = header_of(m);
  w.u32(h.algorithm);
  w.u32(h.solver);
  w.u32(h.deflation);
  w.u64(h.n_samples);
  w.u64(static_cast<uint64_t>(h.n_features));
  w.u64(static_cast<uint64_t>(h.n_targets));
  w.u64(static_cast<uint64_t>(h.n_components));
  for (const uint32_t flag : {h.center_x, h.scale_x, h.center_y, h.scale_y, h.store_scores}) w.u32(flag);
  w.f64(h.tol);
  w.u32(h.max_iter);
  for (const auto field : kVectors) write_vector(w, m.*field);
  if (m.has_recipe) write_recipe(w, m);
  return w.ok() && w.position() + kModelTrailerBytes == total;
}

// Writes the buffer planned above; 255 if the writes disagree with the plan.
qmx_status_t write_model(const Model& m, unsigned char* buffer, uint64_t total) {
  if (!write_unsealed(m, buffer, total)) return QMX_STATUS_INTERNAL_ERROR;
  const uint64_t body = total - kModelTrailerBytes;
  store_le64(buffer + body, fnv1a64(buffer, static_cast<size_t>(body)));
  return QMX_STATUS_OK;
}

// The building pass over a buffer, its seal checked as `seal` says: 0; 14 for a buffer the
// structural check refuses (a value no fit leaves in `fault`); else the status and message
// (in `ctx`) of a recipe whose pipeline cannot be rebuilt. The structural check has then
// passed, so such a refusal is of parameters this build does not take (1), not of damaged
// bytes.
qmx_status_t build_model(Context* ctx, const void* buffer, uint64_t size, Seal seal, ModelHolder& out,
                         ModelValueFault& fault) {
  out.reset();
  fault = ModelValueFault{};
  if (buffer == nullptr) return QMX_STATUS_CORRUPT_BUFFER;
  auto model = std::make_unique<Model>();
  SerializedModelMetadata meta;
  if (parse_buffer(buffer, size, meta, model.get(), seal, fault) != QMX_STATUS_OK) return QMX_STATUS_CORRUPT_BUFFER;
  if (meta.pipeline.present != 0) {
    if (const qmx_status_t s = model->pipeline.restore_model_snv_savgol(ctx, meta.n_features,
                                                                        meta.pipeline.window_length,
                                                                        meta.pipeline.polyorder);
        s != QMX_STATUS_OK) {
      return s;
    }
    // The smoothing kernel is made once here rather than on every prediction; only memory
    // can stop it, and running out of memory reaches the caller's boundary as elsewhere here.
    if (model->pipeline.build_kernels(ctx) != QMX_STATUS_OK) throw std::bad_alloc();
    model->has_recipe = true;
    model->window_length = meta.pipeline.window_length;
    model->polyorder = meta.pipeline.polyorder;
  }
  out = std::move(model);
  return QMX_STATUS_OK;
}

constexpr const char* kImportName = "qmx_model_import_from_buffer";

// Steps 6 and 7 of the import, after a structural check that passed with `meta`.
qmx_status_t finish_import(qmx_context_s* ctx, const void* buffer, uint64_t size, const SerializedModelMetadata& meta,
                           qmx_model_s** out_model) {
  ModelHolder model;
  ModelValueFault fault;
  const qmx_status_t built = build_model(ctx, buffer, size, Seal{Seal::kVerified, 0}, model, fault);
  // An intact buffer whose recipe this build refuses keeps the refusal and its message (the
  // Savitzky-Golay parameter checks); anything else is damage.
  if (built == QMX_STATUS_INVALID_ARGUMENT) return built;
  if (built != QMX_STATUS_OK) return refuse_model_payload(ctx, fault);
  const auto major = static_cast<uint32_t>(kAbiMajor);
  const auto minor = static_cast<uint32_t>(kAbiMinor);
  const auto patch = static_cast<uint32_t>(kAbiPatch);
  if (meta.abi_major != major || meta.abi_minor != minor || meta.abi_patch != patch) {
    ctx->set_errorf("model writer ABI was %u.%u.%u; current ABI is %u.%u.%u", meta.abi_major, meta.abi_minor,
                    meta.abi_patch, major, minor, patch);
  } else {
    ctx->clear_error();
  }
  *out_model = model.release();
  return QMX_STATUS_OK;
}

}  // namespace

qmx_status_t validate_serialized_recipe(uint32_t algorithm, uint32_t solver, uint32_t deflation,
                                        uint64_t& capabilities) noexcept {
  capabilities = 0;
  for (const AcceptedModel& a : kAcceptedModels) {
    if (a.algorithm == algorithm && solver < 32 && ((a.solver_bits >> solver) & 1u) != 0 &&
        a.deflation == deflation) {
      capabilities = a.capabilities;
      return QMX_STATUS_OK;
    }
  }
  return QMX_STATUS_UNSUPPORTED;
}

ModelValueFault model_value_fault(const Model& m) noexcept {
  if (const ModelValueFault f = value_fault(m.tol, false, "tol")) return f;
  for (int v = 0; v < kVectorCount; ++v) {
    for (const double x : m.*kVectors[v]) {
      if (const ModelValueFault f = value_fault(x, v == kXScale, kVectorNames[v])) return f;
    }
  }
  return ModelValueFault{};
}

qmx_status_t refuse_unloadable_fit(Context* ctx, const Model& m) noexcept {
  const ModelValueFault fault = model_value_fault(m);
  if (!fault) return QMX_STATUS_OK;
  set_errorf(ctx, "model fit %s: '%s' %s", fault.scale ? "underflowed" : "overflowed", fault.field, fault.what());
  return QMX_STATUS_NUMERICAL_FAILURE;
}

qmx_status_t refuse_model_payload(Context* ctx, const ModelValueFault& fault) noexcept {
  if (fault) {
    set_errorf(ctx, "corrupt model buffer payload: '%s' %s", fault.field, fault.what());
  } else {
    set_error(ctx, "corrupt model buffer payload");
  }
  return QMX_STATUS_CORRUPT_BUFFER;
}

qmx_status_t inspect_serialized_model_v1(const void* buffer, uint64_t size, SerializedModelMetadata& meta,
                                         ModelValueFault* fault) noexcept {
  return inspect_sealed(buffer, size, meta, Seal{}, fault);
}

qmx_status_t inspect_serialized_model_v1(const void* buffer, uint64_t size, SerializedModelMetadata& meta,
                                         uint64_t body_fnv, ModelValueFault* fault) noexcept {
  return inspect_sealed(buffer, size, meta, Seal{Seal::kKnown, body_fnv}, fault);
}

bool import_model_from_buffer(const void* buffer, uint64_t size, ModelHolder& out) {
  // A private context: this form reports no message.
  Context scratch;
  ModelValueFault fault;
  return build_model(&scratch, buffer, size, Seal{}, out, fault) == QMX_STATUS_OK;
}

bool write_model_unsealed(const Model& model, unsigned char* dst, uint64_t total) noexcept {
  return write_unsealed(model, dst, total);
}

qmx_status_t import_inspected_model(qmx_context_s* ctx, const void* buffer, uint64_t size,
                                    const SerializedModelMetadata& meta, qmx_model_s** out_model) {
  *out_model = nullptr;
  return guarded(ctx, kImportName, Policy::kNamed, [&] { return finish_import(ctx, buffer, size, meta, out_model); });
}

}  // namespace qmx::core

using qmx::core::Context;

extern "C" QMX_API qmx_status_t qmx_model_export_size(const qmx_model_s* model, uint64_t* out_size) {
  if (model == nullptr || out_size == nullptr) return QMX_STATUS_NULL_POINTER;
  return qmx::core::guarded("qmx_model_export_size", [&] {
    uint64_t total = 0;
    const qmx_status_t s = qmx::core::export_plan(*model, total);
    *out_size = total;
    return s;
  });
}

extern "C" QMX_API qmx_status_t qmx_model_export_to_buffer(const qmx_model_s* model, void* buffer, uint64_t capacity,
                                                           uint64_t* out_written) {
  if (out_written == nullptr) return QMX_STATUS_NULL_POINTER;
  *out_written = 0;
  if (model == nullptr || buffer == nullptr) return QMX_STATUS_NULL_POINTER;
  return qmx::core::guarded("qmx_model_export_to_buffer", [&] {
    uint64_t total = 0;
    if (const qmx_status_t s = qmx::core::export_plan(*model, total); s != QMX_STATUS_OK) return s;
    if (capacity < total) return QMX_STATUS_INVALID_ARGUMENT;
    if (const qmx_status_t s = qmx::core::write_model(*model, static_cast<unsigned char*>(buffer), total);
        s != QMX_STATUS_OK) {
      return s;
    }
    *out_written = total;
    return QMX_STATUS_OK;
  });
}

extern "C" QMX_API qmx_status_t qmx_model_import_from_buffer(qmx_context_s* ctx, const void* buffer, uint64_t size,
                                                             qmx_model_s** out_model) {
  constexpr const char* kName = qmx::core::kImportName;
  if (out_model == nullptr) {
    qmx::core::set_errorf(ctx, "null pointer in %s", kName);
    return QMX_STATUS_NULL_POINTER;
  }
  *out_model = nullptr;
  if (ctx == nullptr) return QMX_STATUS_NULL_POINTER;
  if (buffer == nullptr) {
    ctx->set_errorf("null pointer in %s", kName);
    return QMX_STATUS_NULL_POINTER;
  }
  return qmx::core::guarded(ctx, kName, qmx::core::Policy::kNamed, [&] {
    const auto* data = static_cast<const unsigned char*>(buffer);
    if (size < qmx::core::kFixedHeaderBytes || std::memcmp(data, qmx::core::kMagic, 4) != 0) {
      ctx->set_error("corrupt model buffer header");
      return QMX_STATUS_CORRUPT_BUFFER;
    }
    const uint32_t version = qmx::core::load_le32(data + 4);
    if (version != qmx::core::kFormatPlain && version != qmx::core::kFormatRecipe) {
      ctx->set_error("model serialization format version is not supported");
      return QMX_STATUS_VERSION_INCOMPATIBLE;
    }
    qmx::core::SerializedModelMetadata meta;
    qmx::core::ModelValueFault fault;
    if (const qmx_status_t s = qmx::core::inspect_serialized_model_v1(buffer, size, meta, &fault);
        s != QMX_STATUS_OK) {
      if (fault) return qmx::core::refuse_model_payload(ctx, fault);
      ctx->set_error("invalid model buffer payload");
      return s;
    }
    // The building pass needs no second checksum: the check above has just verified it.
    return qmx::core::finish_import(ctx, buffer, size, meta, out_model);
  });
}
