// Multimodal recipes: the fixed four-source profile, its checks, and the nested estimators.
#include <cmath>
#include <cstring>
#include <string_view>

#include "core/utf8.hpp"
#include "pipelines/multimodal.hpp"

namespace qmx::multimodal {

// The specs array is read at this 128-byte stride, and struct_size is compared with these sizes at
// run time. Adding or resizing a field therefore stops the build here, before callers and library
// can disagree on the layout.
static_assert(sizeof(qmx_multimodal_recipe_v1_t) == 40);
static_assert(sizeof(qmx_multimodal_source_spec_v1_t) == 128);

namespace {

// Bytes, not characters, with the terminator not counted.
constexpr size_t kTextLimit = 256;

struct ProfileRow {
  const char* name;
  const char* layout;
  uint32_t kind;
};
// Rows are found by name, so a recipe may list its sources in whatever order it likes and may
// leave some out. Since names must also be distinct, a row serves at most one source.
constexpr ProfileRow kProfile[] = {
    {"nir", "signal_1d", QMX_MULTIMODAL_ENCODER_STANDARD_SCALER},
    {"image", "rgb_image", QMX_MULTIMODAL_ENCODER_TENSOR_PCA},
    {"series", "series_mv", QMX_MULTIMODAL_ENCODER_TENSOR_PCA},
    {"metadata", "tabular_mixed", QMX_MULTIMODAL_ENCODER_MIXED_COLUMNS},
};

// A NUL-terminated text of 1..256 bytes of UTF-8; never reads past byte 257.
bool bounded_text(const char* text, std::string& out) {
  if (text == nullptr) return false;
  // Looking one byte past the limit tells a full 256-byte text (n = 256, accepted) from one with
  // no terminator in range (n = 257, refused).
  const size_t n = strnlen(text, kTextLimit + 1);
  if (n < 1 || n > kTextLimit || !utf8(text, n)) return false;
  out.assign(text, n);
  return true;
}

// The name alone picks the row. Once it is found, layout and kind must both agree, and no later
// row is tried: "nir" with "rgb_image" fails at the first row.
bool profile_match(const Source& s) {
  for (const auto& row : kProfile) {
    if (s.name == row.name) return s.layout == row.layout && s.encoder_kind == row.kind;
  }
  return false;
}

bool numeric_dtype(const std::string& dtype) { return dtype == "float64" || dtype == "float32"; }

// The words each encoder kind requires; `product` is the shape's element count.
qmx_status_t check_kind(Context* ctx, const Source& s, int64_t product) {
  // Words that a kind does not use must hold their neutral value, 0 or -1 for the column indexes.
  // A setting that would have no effect is refused here, not dropped in silence.
  switch (s.encoder_kind) {
    case QMX_MULTIMODAL_ENCODER_STANDARD_SCALER:
      if (s.shape.size() != 1 || s.with_mean != 1 || s.with_std != 1 || s.reserved != 0 || s.n_components != 0 ||
          s.pca_option != 0 || s.one_hot != 0 || s.numeric_column != -1 || s.categorical_column != -1) {
        return fail(ctx, QMX_STATUS_INVALID_ARGUMENT, "unsupported StandardScaler recipe");
      }
      return QMX_STATUS_OK;
    case QMX_MULTIMODAL_ENCODER_TENSOR_PCA:
      // The component count may reach the flattened size but not pass it: a shape of 8 x 8 x 3 has
      // product 192, so 192 components are accepted and 193 are refused.
      if (s.n_components < 1 || s.n_components > product || s.pca_option > 4294967295u || s.reserved != 0 ||
          s.with_mean != 0 || s.with_std != 0 || s.one_hot != 0 || s.numeric_column != -1 ||
          s.categorical_column != -1) {
        return fail(ctx, QMX_STATUS_INVALID_ARGUMENT, "unsupported TensorPCA recipe");
      }
      return QMX_STATUS_OK;
    case QMX_MULTIMODAL_ENCODER_MIXED_COLUMNS:
      // A single arrangement is accepted: two columns, the numeric one at index 0 and the
      // categorical one at index 1.
      if (s.shape.size() != 1 || s.shape[0] != 2 || s.numeric_column != 0 || s.categorical_column != 1 ||
          s.with_mean != 1 || s.with_std != 1 || s.reserved != 0 || s.one_hot != 1 || s.n_components != 0 ||
          s.pca_option != 0) {
        return fail(ctx, QMX_STATUS_INVALID_ARGUMENT, "unsupported mixed-column recipe");
      }
      return QMX_STATUS_OK;
    default:
      return fail(ctx, QMX_STATUS_UNSUPPORTED, "unsupported multimodal encoder kind");
  }
}

}  // namespace

bool utf8(const void* bytes, uint64_t length) noexcept {
  // Returning early means the pointer is not touched for an empty text, so it may be null then.
  // Empty vocabulary entries read back from a state take this path.
  if (length == 0) return true;
  return core::valid_utf8(std::string_view(static_cast<const char*>(bytes), static_cast<size_t>(length)));
}

// Checks the recipe-wide words, then leaves the sources to create_encoders. `out` is replaced only
// on success, so on failure the caller keeps what it had. A struct_size above the known size is
// accepted.
qmx_status_t create(Context* ctx, const qmx_multimodal_recipe_v1_t* recipe, std::unique_ptr<Pipeline>& out) {
  if (ctx == nullptr || recipe == nullptr) return QMX_STATUS_NULL_POINTER;
  // The finite test on alpha is needed beside `alpha < 0`, because a NaN compares false and would
  // otherwise pass.
  if (recipe->struct_size < sizeof(qmx_multimodal_recipe_v1_t) || recipe->n_sources < 1 || recipe->n_sources > 4 ||
      recipe->sources == nullptr || !std::isfinite(recipe->alpha) || recipe->alpha < 0 || recipe->fusion != 1 ||
      recipe->ridge_center != 1 || recipe->ridge_scale != 0) {
    return fail(ctx, QMX_STATUS_INVALID_ARGUMENT, "multimodal profile requires early fusion and centered, unscaled Ridge");
  }
  auto built = std::make_unique<Pipeline>();
  const qmx_status_t status = create_encoders(ctx, recipe->n_sources, recipe->sources, *built);
  if (status != QMX_STATUS_OK) return status;
  // Set after create_encoders, which overwrites the whole pipeline and would reset an alpha stored
  // earlier.
  built->alpha = recipe->alpha;
  out = std::move(built);
  return QMX_STATUS_OK;
}

// Validates the specs one by one into a local list and assigns `out` at the very end, so a bad
// third source leaves `out` as it was. On success earlier contents of `out`, fitted state
// included, are replaced.
qmx_status_t create_encoders(Context* ctx, int32_t n_sources, const qmx_multimodal_source_spec_v1_t* specs,
                             Pipeline& out) {
  if (ctx == nullptr || specs == nullptr) return QMX_STATUS_NULL_POINTER;
  // Must precede the reserve below: a negative count cast to size_t would ask for an enormous
  // allocation.
  if (n_sources < 1 || n_sources > 4) return fail(ctx, QMX_STATUS_INVALID_ARGUMENT, "expected 1..4 multimodal sources");
  constexpr const char* kInvalid = "invalid multimodal source schema/recipe";
  std::vector<Source> sources;
  sources.reserve(static_cast<size_t>(n_sources));
  for (int32_t i = 0; i < n_sources; ++i) {
    // Fixed 128-byte stride, whatever each record's size word says.
    const auto& spec = specs[i];
    Source s;
    if (spec.struct_size < sizeof(qmx_multimodal_source_spec_v1_t)) return fail(ctx, 1, kInvalid);
    if (!bounded_text(spec.name, s.name) || !bounded_text(spec.layout, s.layout) ||
        !bounded_text(spec.dtype, s.dtype)) {
      return fail(ctx, 1, kInvalid);
    }
    // The schema carries its own length and needs no terminator, unlike the three texts above.
    if (spec.schema_len < 1 || spec.schema_len > kCellLimit || spec.schema == nullptr ||
        !utf8(spec.schema, spec.schema_len)) {
      return fail(ctx, 1, kInvalid);
    }
    for (const auto& earlier : sources) {
      if (earlier.name == s.name) return fail(ctx, 1, kInvalid);
    }
    if (spec.ndims < 1 || spec.ndims > 7 || spec.shape == nullptr || !std::isfinite(spec.weight) || spec.weight < 0) {
      return fail(ctx, 1, kInvalid);
    }
    // profile_match reads the kind along with name and layout, so it has to be stored before the
    // call.
    s.encoder_kind = spec.encoder;
    if (!profile_match(s)) return fail(ctx, 1, "multimodal profile source/encoder pattern mismatch");
    int64_t product = 1;
    for (uint32_t d = 0; d < spec.ndims; ++d) {
      const int64_t extent = spec.shape[d];
      // Dividing the limit keeps the product from overflowing. If the limit were 1000 and the
      // product 300, the quotient is 3: an extent of 3 gives 900 and passes, while 4 is refused
      // before multiplying. Rejecting extents of 0 or less keeps the divisor at 1 or more.
      if (extent <= 0 || extent > kWidthLimit / product) {
        return fail(ctx, 1, "invalid or oversized multimodal source shape");
      }
      product *= extent;
    }
    s.schema.assign(static_cast<const char*>(spec.schema), static_cast<size_t>(spec.schema_len));
    s.shape.assign(spec.shape, spec.shape + spec.ndims);
    s.weight = spec.weight;
    s.n_components = spec.n_components;
    s.pca_option = spec.pca_option;
    s.numeric_column = spec.numeric_column;
    s.categorical_column = spec.categorical_column;
    s.with_mean = spec.with_mean;
    s.with_std = spec.with_std;
    s.reserved = spec.reserved;
    s.one_hot = spec.one_hot;
    // Runs once the shape and the option words are copied, since it reads them from `s` and not
    // from the spec.
    if (const qmx_status_t st = check_kind(ctx, s, product); st != QMX_STATUS_OK) return st;
    // A mixed-column source holds text as well as numbers, so its dtype is not limited to the two
    // float names.
    if (s.encoder_kind != QMX_MULTIMODAL_ENCODER_MIXED_COLUMNS && !numeric_dtype(s.dtype)) {
      return fail(ctx, 1, "numeric multimodal source dtype must be float64 or float32");
    }
    sources.push_back(std::move(s));
  }
  Pipeline fresh;
  fresh.sources = std::move(sources);
  out = std::move(fresh);
  return QMX_STATUS_OK;
}

// A null source asks for the Ridge head, the one case that uses alpha. A mixed-column source gets
// a standard scaler, which serves its numeric column; the categories live in the vocabulary.
// validate_state makes the same choice of method, so change the two together.
qmx_status_t new_estimator(Context* ctx, const Source* source, Pipeline::Estimator& slot, double alpha) {
  const char* id = source == nullptr                                             ? kRidge
                   : source->encoder_kind == QMX_MULTIMODAL_ENCODER_TENSOR_PCA ? kFlexiblePca
                                                                                 : kStandardScale;
  int32_t index = -1;
  if (const qmx_status_t st = qmx_method_find(id, &index); st != QMX_STATUS_OK) {
    return fail(ctx, st, "required multimodal encoder is unavailable");
  }
  qmx_params_s* raw = nullptr;
  if (const qmx_status_t st = qmx_params_create(ctx, index, &raw); st != QMX_STATUS_OK) return st;
  // Owns the handle so that each return below frees it; `raw` stays usable until the function
  // ends.
  const std::unique_ptr<qmx_params_s, void (*)(qmx_params_s*)> params(raw, qmx_params_destroy);
  qmx_status_t st = QMX_STATUS_OK;
  if (source == nullptr) {
    // validate_state reads these same four settings back from a Ridge head. A value changed here
    // alone would make a saved pipeline fail its own import.
    st = qmx_params_set_double(raw, "alpha", alpha);
    if (st == QMX_STATUS_OK) st = qmx_params_set_bool(raw, "center_x", 1);
    if (st == QMX_STATUS_OK) st = qmx_params_set_bool(raw, "center_y", 1);
    if (st == QMX_STATUS_OK) st = qmx_params_set_bool(raw, "scale_x", 0);
  } else if (source->encoder_kind == QMX_MULTIMODAL_ENCODER_TENSOR_PCA) {
    st = qmx_params_set_double(raw, "n_components", static_cast<double>(source->n_components));
  } else {
    st = qmx_params_set_bool(raw, "with_mean", static_cast<int32_t>(source->with_mean));
    if (st == QMX_STATUS_OK) st = qmx_params_set_bool(raw, "with_std", static_cast<int32_t>(source->with_std));
  }
  if (st != QMX_STATUS_OK) return fail(ctx, st, "invalid multimodal encoder parameters");
  qmx_estimator_s* made = nullptr;
  st = qmx_estimator_create(ctx, id, raw, &made);
  // Done before the status is looked at, so whatever the call stored in `made` has an owner and
  // the slot's former estimator is released even on failure.
  slot.reset(made);
  return st;
}

// Also used for boolean parameters, which are read back as integers 0 or 1. Requiring a count of 1
// keeps an array from matching by its first element.
bool integer_param(const qmx_params_s* params, const char* name, int64_t expected) {
  int64_t value = 0;
  int64_t count = 0;
  return qmx_params_get_int(params, name, &value, 1, &count) == QMX_STATUS_OK && count == 1 && value == expected;
}

}  // namespace qmx::multimodal

// Copies the recipe words and leaves the encoder and vocabulary at their defaults, so the copy is
// unfitted. Fields are listed by hand: a new recipe field must be added here too, or copies lose
// it silently.
qmx_multimodal_pipeline_s::Source qmx_multimodal_pipeline_s::Source::recipe_copy() const {
  Source s;
  s.name = name;
  s.layout = layout;
  s.dtype = dtype;
  s.schema = schema;
  s.shape = shape;
  s.encoder_kind = encoder_kind;
  s.weight = weight;
  s.n_components = n_components;
  s.pca_option = pca_option;
  s.numeric_column = numeric_column;
  s.categorical_column = categorical_column;
  s.with_mean = with_mean;
  s.with_std = with_std;
  s.reserved = reserved;
  s.one_hot = one_hot;
  return s;
}
