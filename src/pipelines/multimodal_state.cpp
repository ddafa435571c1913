// The "QMXF" (pipeline) and "QMXC" (classifier) buffers: the recipe recorded for comparison,
// each source's nested encoder container and vocabulary, the class table, the nested head
// container, and a closing FNV-1a 64 checksum.
#include <algorithm>
#include <cstring>

#include "core/byte_cursor.hpp"
#include "core/fnv1a.hpp"
#include "core/status.hpp"
#include "estimator/container.hpp"
#include "pipelines/multimodal.hpp"

namespace qmx::multimodal {

namespace {

using Bytes = std::vector<unsigned char>;

// Compared for equality on import, so raising it makes states written earlier unreadable.
constexpr uint32_t kFormatVersion = 1;
// Four magic bytes and four 32-bit words: 4 + 4 * 4 = 20. It has to follow any change in
// put_header, because Reader starts at this offset.
constexpr uint64_t kHeaderSize = 20;
constexpr uint64_t kChecksumSize = 8;

// Fixed little-endian order, here and in put_u64, makes the buffer independent of the host's byte
// order.
void put_u32(Bytes& out, uint32_t v) {
  unsigned char b[4];
  core::store_le32(b, v);
  out.insert(out.end(), b, b + 4);
}
void put_u64(Bytes& out, uint64_t v) {
  unsigned char b[8];
  core::store_le64(b, v);
  out.insert(out.end(), b, b + 8);
}
void put_bytes(Bytes& out, const void* data, uint64_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  out.insert(out.end(), p, p + n);
}
// A 64-bit length and then the bytes, with no terminator: "nir" takes 8 + 3 = 11 bytes.
// Reader::block reads this same shape.
void put_text(Bytes& out, const std::string& text) {
  put_u64(out, text.size());
  put_bytes(out, text.data(), text.size());
}

// Takes exactly four characters of the magic, leaving out the literal's terminator. The words land
// at offsets 4, 8, 12 and 16; version_supported reads the first three, and the patch number is
// recorded without being compared.
void put_header(Bytes& out, const char* magic) {
  put_bytes(out, magic, 4);
  put_u32(out, kFormatVersion);
  put_u32(out, static_cast<uint32_t>(core::kAbiMajor));
  put_u32(out, static_cast<uint32_t>(core::kAbiMinor));
  put_u32(out, static_cast<uint32_t>(core::kAbiPatch));
}

// Saving and loading share this bound, so a state that save accepts is not too large for load
// under the same context limit.
uint64_t byte_limit(const Context* ctx) { return std::min<uint64_t>(ctx->max_state_bytes, kNestedLimit); }

// Nothing parses these bytes back: import rebuilds them from the caller's recipe and compares the
// whole block. Field order and widths are thus part of the format, and changing them makes
// existing states mismatch.
void source_recipe_bytes(const Pipeline& p, Bytes& out) {
  put_u32(out, static_cast<uint32_t>(p.sources.size()));
  for (const Source& s : p.sources) {
    put_text(out, s.name);
    put_text(out, s.layout);
    put_text(out, s.dtype);
    put_text(out, s.schema);
    put_u32(out, static_cast<uint32_t>(s.shape.size()));
    for (const int64_t extent : s.shape) put_u64(out, static_cast<uint64_t>(extent));
    put_u32(out, s.encoder_kind);
    // The weight goes in as its bit pattern, so the comparison is exact: 0.0 and -0.0 count as
    // different recipes although they compare equal as numbers.
    put_u64(out, core::double_bits(s.weight));
    put_u64(out, static_cast<uint64_t>(s.n_components));
    put_u64(out, s.pca_option);
    // An unused column index of -1 becomes a word with its 64 bits set, the same on both sides of
    // the comparison.
    put_u64(out, static_cast<uint64_t>(s.numeric_column));
    put_u64(out, static_cast<uint64_t>(s.categorical_column));
    put_u32(out, s.with_mean);
    put_u32(out, s.with_std);
    put_u32(out, s.reserved);
    put_u32(out, s.one_hot);
  }
}

Bytes pipeline_recipe_bytes(const Pipeline& p) {
  Bytes out;
  put_u64(out, core::double_bits(p.alpha));
  source_recipe_bytes(p, out);
  return out;
}

Bytes classifier_recipe_bytes(const Classifier& c) {
  Bytes out;
  // Naming the head method first makes the block differ if the method id ever changes.
  put_text(out, kPlsLogistic);
  put_u64(out, static_cast<uint64_t>(c.n_components));
  put_u64(out, static_cast<uint64_t>(c.max_iter));
  source_recipe_bytes(c, out);
  return out;
}

// A nested estimator's container, exported without training rows.
qmx_status_t state_bytes(Context* ctx, const qmx_estimator_s* est, Bytes& out) {
  // Two calls: the first gives the size to allocate, the second writes and reports the length
  // used, to which the buffer is trimmed. Earlier contents of `out` are overwritten, so
  // save_sources can reuse one buffer for its sources.
  uint64_t size = 0;
  if (const qmx_status_t st = qmx_estimator_export_size(ctx, est, 0, &size); st != QMX_STATUS_OK) return st;
  if (size > kNestedLimit) return fail(ctx, 1, "multimodal nested state is oversized");
  out.resize(static_cast<size_t>(size));
  uint64_t length = 0;
  if (const qmx_status_t st = qmx_estimator_export_to_buffer(ctx, est, 0, out.data(), size, &length);
      st != QMX_STATUS_OK) {
    return st;
  }
  out.resize(static_cast<size_t>(length));
  return QMX_STATUS_OK;
}

// Appends, per source, the encoder container, the vocabulary count and the entries, in the order
// load_sources reads them. The caller must ensure that out.size() + 8 is within `limit`, or the
// unsigned subtraction below wraps around.
qmx_status_t save_sources(Context* ctx, const Pipeline& p, Bytes& out, uint64_t limit) {
  constexpr const char* kExceeds = "multimodal state exceeds byte limit";
  Bytes encoder;
  for (const Source& s : p.sources) {
    if (const qmx_status_t st = state_bytes(ctx, s.encoder.get(), encoder); st != QMX_STATUS_OK) return st;
    // The 16 covers the encoder's length word and the vocabulary count, and each entry adds its
    // own 8-byte length. A 100-byte encoder with entries "a" and "bc" needs 100 + 16 + 9 + 10 =
    // 135 bytes.
    uint64_t needed = encoder.size() + 16;
    for (const std::string& entry : s.vocabulary) needed += entry.size() + 8;
    // The 8 bytes set aside are for the checksum that seal adds at the end. Testing before
    // appending keeps an oversized state from being built first.
    if (limit - out.size() - 8 < needed) return fail(ctx, 1, kExceeds);
    put_u64(out, encoder.size());
    put_bytes(out, encoder.data(), encoder.size());
    put_u64(out, s.vocabulary.size());
    for (const std::string& entry : s.vocabulary) put_text(out, entry);
    // Restores the condition that the next source's subtraction, and the one in the caller, depend
    // on.
    if (limit < out.size() + 8) return fail(ctx, 1, kExceeds);
  }
  return QMX_STATUS_OK;
}

// Hashes what has been written so far, header included, so it must be the last append.
void seal(Bytes& out) { put_u64(out, core::fnv1a64(out.data(), out.size())); }

// The import cursor: the payload between the header and the checksum.
class Reader {
 public:
  // The end is set before the checksum, so remaining() reaches 0 exactly when the payload is used
  // up. `size` must be at least 28 or the subtraction goes wrong; both loaders check their minimum
  // first.
  Reader(const unsigned char* data, uint64_t size) : cursor_(data, size - kChecksumSize, kHeaderSize) {}

  bool block(const unsigned char*& out, uint64_t& length, uint64_t bound) {
    uint64_t n = 0;
    // The length is held against the caller's bound and the bytes left before anything is skipped,
    // so a corrupt length cannot move the cursor past the payload.
    if (!cursor_.u64(&n) || n > bound || n > cursor_.remaining()) return false;
    // Points into the input buffer without copying, so the block is valid only as long as that
    // buffer is.
    out = cursor_.here();
    length = n;
    cursor_.skip(n);
    return true;
  }
  bool u64(uint64_t& v) { return cursor_.u64(&v); }
  bool i64(int64_t& v) { return cursor_.i64(&v); }
  uint64_t remaining() const { return cursor_.remaining(); }

 private:
  core::ByteCursor cursor_;
};

bool checksum_matches(const unsigned char* data, uint64_t size) {
  return core::fnv1a64(data, size - kChecksumSize) == core::load_le64(data + size - kChecksumSize);
}

// Format version, then the ABI: major always, minor too when `exact_minor`.
bool version_supported(const unsigned char* data, bool exact_minor) {
  // Pipelines pass false for `exact_minor` and classifiers true: a state written under minor 2 and
  // read under minor 3 can load as a pipeline but is refused as a classifier.
  return core::load_le32(data + 4) == kFormatVersion &&
         core::load_le32(data + 8) == static_cast<uint32_t>(core::kAbiMajor) &&
         (!exact_minor || core::load_le32(data + 12) == static_cast<uint32_t>(core::kAbiMinor));
}

qmx_status_t import_nested(Context* ctx, const unsigned char* data, uint64_t size, Pipeline::Estimator& slot) {
  qmx_estimator_s* est = nullptr;
  const qmx_status_t st = qmx_estimator_import_from_buffer(ctx, data, size, &est);
  // The slot takes over the handle before the status is returned, so the caller need not free
  // anything on failure.
  slot.reset(est);
  return st;
}

// One nested estimator against the recipe: its method, input width, parameters and output.
qmx_status_t validate_state(Context* ctx, const qmx_estimator_s* est, const Source* source, int64_t expected_width,
                            int64_t& out_width, double alpha) {
  // Must pick the same method as new_estimator, or a freshly fitted pipeline would be refused. A
  // null source again means the Ridge head; classifier heads go through validate_classifier_head
  // instead.
  const char* id = source == nullptr                                             ? kRidge
                   : source->encoder_kind == QMX_MULTIMODAL_ENCODER_TENSOR_PCA ? kFlexiblePca
                                                                                 : kStandardScale;
  int32_t row = -1;
  uint64_t capabilities = 0;
  int32_t expected_row = -1;
  int64_t n_in = 0;
  int32_t retains = 0;
  if (const qmx_status_t st = qmx_estimator_info(est, &row, &capabilities); st != QMX_STATUS_OK) return st;
  if (const qmx_status_t st = qmx_method_find(id, &expected_row); st != QMX_STATUS_OK) return st;
  if (const qmx_status_t st = qmx_estimator_n_features_in(est, &n_in); st != QMX_STATUS_OK) return st;
  if (const qmx_status_t st = qmx_estimator_contains_training_rows(est, &retains); st != QMX_STATUS_OK) return st;
  // Methods are compared by their index as looked up in this build. A state that retains training
  // rows is refused, in line with state_bytes, which exports without them.
  if (row != expected_row || n_in != expected_width || retains != 0) {
    return fail(ctx, 14, "multimodal nested method/width/state mismatch");
  }
  qmx_params_s* raw = nullptr;
  if (const qmx_status_t st = qmx_estimator_get_params(ctx, est, &raw); st != QMX_STATUS_OK) return st;
  const std::unique_ptr<qmx_params_s, void (*)(qmx_params_s*)> params(raw, qmx_params_destroy);
  constexpr const char* kMismatch = "multimodal nested parameters or output width mismatch";
  // Compares without tolerance. The expected value is the very double that the recipe holds, so
  // even a last-digit difference means another recipe.
  const auto double_param = [&](const char* name, double expected) {
    double value = 0;
    int64_t count = 0;
    return qmx_params_get_double(raw, name, &value, 1, &count) == QMX_STATUS_OK && count == 1 && value == expected;
  };
  int64_t width = 0;
  if (source == nullptr) {
    if (!double_param("alpha", alpha) || !integer_param(raw, "center_x", 1) || !integer_param(raw, "center_y", 1) ||
        !integer_param(raw, "scale_x", 0)) {
      return fail(ctx, 14, kMismatch);
    }
    if (const qmx_status_t st = qmx_estimator_n_outputs(est, &width); st != QMX_STATUS_OK) return st;
    // The Ridge head predicts a single target, so more than one output is a mismatch.
    if (width != 1) return fail(ctx, 14, kMismatch);
  } else if (source->encoder_kind == QMX_MULTIMODAL_ENCODER_TENSOR_PCA) {
    if (!double_param("n_components", static_cast<double>(source->n_components))) return fail(ctx, 14, kMismatch);
    if (const qmx_status_t st = qmx_estimator_transform_cols(est, &width); st != QMX_STATUS_OK) return st;
    // The width the encoder really produces is checked beside its parameter, because the fused
    // width is summed from it.
    if (width != source->n_components) return fail(ctx, 14, kMismatch);
  } else {
    if (!integer_param(raw, "with_mean", source->with_mean) || !integer_param(raw, "with_std", source->with_std)) {
      return fail(ctx, 14, kMismatch);
    }
    if (const qmx_status_t st = qmx_estimator_transform_cols(est, &width); st != QMX_STATUS_OK) return st;
    // Scaling keeps the column count, so output and input widths must agree.
    if (width != expected_width) return fail(ctx, 14, kMismatch);
  }
  // Written only when every check above has passed; on failure the caller's value stays.
  out_width = width;
  return QMX_STATUS_OK;
}

// The columns an encoder reads: one numeric column of a mixed-column source, else the whole
// flattened source.
int64_t encoder_input_width(const Source& s) {
  // A mixed-column source of shape {2} gives 1, not 2, since its categorical column does not pass
  // through the scaler. An image of shape {64, 64, 3} gives 64 * 64 * 3 = 12288.
  int64_t width = 1;
  if (s.encoder_kind != QMX_MULTIMODAL_ENCODER_MIXED_COLUMNS) {
    for (const int64_t extent : s.shape) width *= extent;  // bounded by the recipe checks
  }
  return width;
}

// Expects a pipeline fresh from create or classifier_create, since it appends to the vocabularies
// and adds to fused_width. Each encoder is imported and then checked against the caller's recipe
// before its vocabulary is read.
qmx_status_t load_sources(Context* ctx, Pipeline& p, Reader& reader) {
  constexpr const char* kBranch = "invalid multimodal branch state";
  constexpr const char* kVocabulary = "invalid or duplicate categorical state";
  for (Source& s : p.sources) {
    const bool mixed = s.encoder_kind == QMX_MULTIMODAL_ENCODER_MIXED_COLUMNS;
    const unsigned char* encoder = nullptr;
    uint64_t encoder_size = 0;
    uint64_t count = 0;
    // A mixed-column source needs at least one category, and other kinds must have none. Bounding
    // the count here also keeps the reserve below from acting on a corrupt number.
    if (!reader.block(encoder, encoder_size, kNestedLimit) || !reader.u64(count) || count > kVocabularyLimit ||
        (mixed ? count < 1 : count != 0)) {
      return fail(ctx, 14, kBranch);
    }
    if (const qmx_status_t st = import_nested(ctx, encoder, encoder_size, s.encoder); st != QMX_STATUS_OK) return st;
    int64_t width = 0;
    if (const qmx_status_t st = validate_state(ctx, s.encoder.get(), &s, encoder_input_width(s), width, p.alpha);
        st != QMX_STATUS_OK) {
      return st;
    }
    s.vocabulary.reserve(static_cast<size_t>(count));
    for (uint64_t i = 0; i < count; ++i) {
      const unsigned char* entry = nullptr;
      uint64_t length = 0;
      if (!reader.block(entry, length, kCellLimit) || !utf8(entry, length)) return fail(ctx, 14, kVocabulary);
      std::string text(reinterpret_cast<const char*>(entry), static_cast<size_t>(length));
      // Requiring each entry to be greater than the one before proves order and uniqueness in one
      // pass: "a", "b", "b" fails at the third entry. The comparison is by byte value, not by
      // locale.
      if (!s.vocabulary.empty() && !(s.vocabulary.back() < text)) return fail(ctx, 14, kVocabulary);
      s.vocabulary.push_back(std::move(text));
    }
    // Each category adds one column to the encoder's output: a mixed-column source with 5
    // categories contributes 1 + 5 = 6. Testing after each source keeps the running sum small.
    p.fused_width += width + static_cast<int64_t>(count);
    if (p.fused_width > kWidthLimit) return fail(ctx, 14, "multimodal state width is oversized");
  }
  return QMX_STATUS_OK;
}

bool block_equals(Reader& reader, const Bytes& expected) {
  const unsigned char* data = nullptr;
  uint64_t length = 0;
  // The length test spares memcmp an empty vector's data pointer, which may be null.
  return reader.block(data, length, kNestedLimit) && length == expected.size() &&
         (length == 0 || std::memcmp(data, expected.data(), length) == 0);
}

}  // namespace

qmx_status_t check_reimport(Context* ctx, const Pipeline& fitted, bool with_head) {
  // The nested containers import back already (each nested fit checks its own); what is
  // left are the checks import makes of each nested estimator against the recipe.
  for (const Source& s : fitted.sources) {
    int64_t width = 0;
    if (const qmx_status_t st = validate_state(ctx, s.encoder.get(), &s, encoder_input_width(s), width, fitted.alpha);
        st != QMX_STATUS_OK) {
      // The failed check has left its message in the context, and it is handed on as the reason. A
      // null context has no message, so the text is empty.
      return estimator::refuse_unimportable(ctx, st, ctx != nullptr ? ctx->error : "");
    }
  }
  // The head check below expects a Ridge with one output, so a caller with another head, or none
  // yet, passes false. It also needs fused_width to be set already.
  if (!with_head) return QMX_STATUS_OK;
  int64_t width = 0;
  if (const qmx_status_t st = validate_state(ctx, fitted.head.get(), nullptr, fitted.fused_width, width, fitted.alpha);
      st != QMX_STATUS_OK) {
    return estimator::refuse_unimportable(ctx, st, ctx != nullptr ? ctx->error : "");
  }
  return QMX_STATUS_OK;
}

// Writes header, recipe, sources, head and checksum, the order in which load consumes them. `out`
// is cleared and then filled step by step, so after an error it may hold a partial state and must
// not be used.
qmx_status_t save(Context* ctx, const Pipeline& pipeline, Bytes& out) {
  constexpr const char* kExceeds = "multimodal state exceeds byte limit";
  if (!pipeline.fitted) return fail(ctx, 6, "multimodal pipeline is not fitted");
  const uint64_t limit = byte_limit(ctx);
  out.clear();
  put_header(out, "QMXF");
  const Bytes recipe = pipeline_recipe_bytes(pipeline);
  put_u64(out, recipe.size());
  put_bytes(out, recipe.data(), recipe.size());
  // Also protects save_sources, whose first subtraction needs room for the checksum to be left.
  if (limit < out.size() + 8) return fail(ctx, 1, kExceeds);
  if (const qmx_status_t st = save_sources(ctx, pipeline, out, limit); st != QMX_STATUS_OK) return st;
  Bytes head;
  if (const qmx_status_t st = state_bytes(ctx, pipeline.head.get(), head); st != QMX_STATUS_OK) return st;
  // One 8 is kept for the checksum, the other is the head's own length word. The subtraction
  // cannot wrap because save_sources ends with that room assured.
  if (limit - out.size() - 8 < head.size() + 8) return fail(ctx, 1, kExceeds);
  put_u64(out, head.size());
  put_bytes(out, head.data(), head.size());
  if (limit < out.size() + 8) return fail(ctx, 1, kExceeds);
  seal(out);
  return QMX_STATUS_OK;
}

qmx_status_t classifier_save(Context* ctx, const Classifier& classifier, Bytes& out) {
  if (!classifier.fitted) return fail(ctx, 6, "multimodal classifier is not fitted");
  // Checked before anything is written, as classifier_load makes the same check and would refuse
  // the result.
  if (const qmx_status_t st = validate_classifier_head(ctx, classifier); st != QMX_STATUS_OK) return st;
  const uint64_t limit = byte_limit(ctx);
  out.clear();
  put_header(out, "QMXC");
  const Bytes recipe = classifier_recipe_bytes(classifier);
  put_u64(out, recipe.size());
  put_bytes(out, recipe.data(), recipe.size());
  if (limit < out.size() + 8) return fail(ctx, 1, "multimodal classifier state exceeds byte limit");
  if (const qmx_status_t st = save_sources(ctx, classifier, out, limit); st != QMX_STATUS_OK) return st;
  std::vector<int64_t> ids;
  if (const qmx_status_t st = classifier_ids(classifier, ids); st != QMX_STATUS_OK) return st;
  // Eight bytes per class and eight for the count, beside the checksum: three classes need 8 * 3 +
  // 8 = 32.
  if (limit - out.size() - 8 < 8 * ids.size() + 8) return fail(ctx, 1, "classifier classes exceed byte limit");
  put_u64(out, ids.size());
  for (const int64_t id : ids) put_u64(out, static_cast<uint64_t>(id));
  Bytes head;
  if (const qmx_status_t st = state_bytes(ctx, classifier.head.get(), head); st != QMX_STATUS_OK) return st;
  if (limit - 8 - out.size() < head.size() + 8) return fail(ctx, 1, "classifier head exceeds byte limit");
  put_u64(out, head.size());
  put_bytes(out, head.data(), head.size());
  seal(out);
  return QMX_STATUS_OK;
}

qmx_status_t load(Context* ctx, const qmx_multimodal_recipe_v1_t* recipe, const void* data, uint64_t size,
                  std::unique_ptr<Pipeline>& out) {
  if (ctx == nullptr || data == nullptr) return QMX_STATUS_NULL_POINTER;
  const auto* bytes = static_cast<const unsigned char*>(data);
  // The smallest size considered is the header, one length word and the checksum, 20 + 8 + 8 = 36
  // bytes. Passing this makes the fixed-offset reads below stay inside the buffer.
  if (size < kHeaderSize + 16 || size > byte_limit(ctx)) return fail(ctx, 14, "invalid multimodal state byte size");
  if (std::memcmp(bytes, "QMXF", 4) != 0 || !checksum_matches(bytes, size)) {
    return fail(ctx, 14, "multimodal state magic/checksum mismatch");
  }
  if (!version_supported(bytes, false)) return fail(ctx, 10, "unsupported multimodal state format/ABI");
  std::unique_ptr<Pipeline> p;
  // The expected recipe comes from the caller and is validated like a new one; the state's copy is
  // only compared with it. The encoders are then read by the shape and kinds of this pipeline.
  if (const qmx_status_t st = create(ctx, recipe, p); st != QMX_STATUS_OK) return st;
  Reader reader(bytes, size);
  if (!block_equals(reader, pipeline_recipe_bytes(*p))) {
    return fail(ctx, 14, "multimodal state contradicts expected recipe/source schema");
  }
  if (const qmx_status_t st = load_sources(ctx, *p, reader); st != QMX_STATUS_OK) return st;
  const unsigned char* head = nullptr;
  uint64_t head_size = 0;
  // Requiring nothing to remain after the head catches extra bytes that the checksum alone would
  // accept.
  if (!reader.block(head, head_size, kNestedLimit) || reader.remaining() != 0) {
    return fail(ctx, 14, "truncated/trailing multimodal state");
  }
  if (const qmx_status_t st = import_nested(ctx, head, head_size, p->head); st != QMX_STATUS_OK) return st;
  int64_t width = 0;
  // load_sources must have run, as the head's input width is compared with the fused width it
  // added up.
  if (const qmx_status_t st = validate_state(ctx, p->head.get(), nullptr, p->fused_width, width, p->alpha);
      st != QMX_STATUS_OK) {
    return st;
  }
  p->fitted = 1;
  // The caller's pointer changes only here, so a failed load leaves its former pipeline in place.
  out = std::move(p);
  return QMX_STATUS_OK;
}

qmx_status_t classifier_load(Context* ctx, const qmx_multimodal_classifier_recipe_v1_t* recipe, const void* data,
                             uint64_t size, std::unique_ptr<Classifier>& out) {
  if (ctx == nullptr || data == nullptr) return QMX_STATUS_NULL_POINTER;
  const auto* bytes = static_cast<const unsigned char*>(data);
  // One word more than for a pipeline, for the class count: 20 + 24 = 44 bytes.
  if (size < kHeaderSize + 24 || size > byte_limit(ctx)) return fail(ctx, 14, "invalid classifier state byte size");
  if (std::memcmp(bytes, "QMXC", 4) != 0 || !checksum_matches(bytes, size)) {
    return fail(ctx, 14, "classifier state magic/checksum mismatch");
  }
  if (!version_supported(bytes, true)) return fail(ctx, 10, "unsupported classifier state format/ABI");
  std::unique_ptr<Classifier> c;
  if (const qmx_status_t st = classifier_create(ctx, recipe, c); st != QMX_STATUS_OK) return st;
  Reader reader(bytes, size);
  if (!block_equals(reader, classifier_recipe_bytes(*c))) {
    return fail(ctx, 14, "classifier state contradicts expected recipe/source schema");
  }
  if (const qmx_status_t st = load_sources(ctx, *c, reader); st != QMX_STATUS_OK) return st;
  uint64_t count = 0;
  // Dividing the bytes left by 8 avoids an overflow in count * 8 and proves that the table fits.
  // That is why the reads in the loop below do not test their result.
  if (!reader.u64(count) || count < 2 || count > kVocabularyLimit || count > reader.remaining() / 8) {
    return fail(ctx, 14, "invalid classifier class table");
  }
  std::vector<int64_t> table(static_cast<size_t>(count));
  for (uint64_t i = 0; i < count; ++i) {
    reader.i64(table[i]);
    // Strictly rising IDs rule out duplicates as well: 3, 7, 7 fails at the third.
    if (i > 0 && table[i] <= table[i - 1]) return fail(ctx, 14, "classifier class IDs must be sorted and unique");
  }
  // What no fit leaves: more classes than the head's working set takes with the recipe's
  // component count, or more components than the fused columns.
  if (!head_working_set_fits(static_cast<int64_t>(count), c->n_components)) {
    return fail(ctx, 14, "invalid classifier class table: more classes than the working set of 'n_components' takes");
  }
  // Possible only after load_sources has set the fused width; with 6 fused columns, 7 components
  // are refused.
  if (c->n_components > c->fused_width) {
    return fail(ctx, 14, "classifier state contradicts 'n_components': it exceeds the fused width");
  }
  const unsigned char* head = nullptr;
  uint64_t head_size = 0;
  if (!reader.block(head, head_size, kNestedLimit) || reader.remaining() != 0) {
    return fail(ctx, 14, "truncated/trailing classifier state");
  }
  if (const qmx_status_t st = import_nested(ctx, head, head_size, c->head); st != QMX_STATUS_OK) return st;
  if (const qmx_status_t st = validate_classifier_head(ctx, *c); st != QMX_STATUS_OK) return st;
  std::vector<int64_t> ids;
  if (const qmx_status_t st = classifier_ids(*c, ids); st != QMX_STATUS_OK) return st;
  // The head is the authority on the classes. The stored table is only a cross-check and is not
  // kept in the classifier, so both must list the same IDs in the same order.
  if (ids != table) return fail(ctx, 14, "classifier class table contradicts head state");
  c->fitted = 1;
  out = std::move(c);
  return QMX_STATUS_OK;
}

}  // namespace qmx::multimodal
