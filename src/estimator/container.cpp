#include "estimator/container.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/byte_cursor.hpp"
#include "core/fnv1a.hpp"
#include "core/status.hpp"

namespace qmx::estimator {

namespace {

constexpr unsigned char kMagic[4] = {'Q', 'M', 'X', 'E'};
constexpr uint32_t kFormatVersion = 1;
constexpr uint64_t kChecksumBytes = 8;
constexpr uint64_t kPrologueBytes = 20;  // magic, format and the writer's ABI
constexpr uint64_t kSealBytes = 8;       // the FNV-1a trailer of a sealed block

// Reads the bytes between the magic and the checksum; every read tests what is left first.
using Reader = qmx::core::ByteCursor;

// Appends little-endian fields at a position the caller sized beforehand.
struct Writer {
  unsigned char* p;
  void u32(uint32_t v) noexcept {
    qmx::core::store_le32(p, v);
    p += 4;
  }
  void u64(uint64_t v) noexcept {
    qmx::core::store_le64(p, v);
    p += 8;
  }
  void bytes(const void* src, size_t n) noexcept {
    if (n != 0) std::memcpy(p, src, n);
    p += n;
  }
  template <class T>
  void words(const std::vector<T>& values) noexcept {
    qmx::core::store_le64_array(p, values.data(), values.size());
    p += 8 * values.size();
  }
};

qmx_status_t refuse(qmx_context_s* ctx, qmx_status_t status, const char* message) noexcept {
  set_error(ctx, message);
  return status;
}
qmx_status_t corrupt(qmx_context_s* ctx, const char* message) noexcept {
  return refuse(ctx, QMX_STATUS_CORRUPT_BUFFER, message);
}
qmx_status_t corrupt_named(qmx_context_s* ctx, const char* message, const std::string& name) noexcept {
  set_error_named(ctx, message, name.c_str());
  return QMX_STATUS_CORRUPT_BUFFER;
}

// A length-prefixed text of at most kContainerMaxText bytes, borrowed from the buffer.
bool read_text(Reader& in, std::string_view& text) noexcept {
  uint32_t length = 0;
  if (!in.u32(&length) || length > kContainerMaxText || in.remaining() < length) return false;
  text = std::string_view(reinterpret_cast<const char*>(in.here()), length);
  return in.skip(length);
}

// Texts from a buffer may hold a zero byte, which no registry name does: such a text must
// not match the name it starts with.
bool has_zero_byte(const std::string& text) noexcept { return text.find('\0') != std::string::npos; }

// The fields a walk can find cut short (or, for the last, followed by more bytes), with
// the refusal each one gets.
enum Truncated { kTruncatedId, kTruncatedParamCount, kTruncatedParam, kTruncatedHeader, kTruncatedBlock, kTrailing };
constexpr const char* kTruncatedMessages[] = {
    "truncated QMXE method id",    "QMXE parameter count does not match the method", "truncated QMXE parameter",
    "truncated QMXE state header", "truncated QMXE state block",                      "trailing bytes in QMXE payload",
};

// The fields after the writer's ABI, in buffer order, each tested against what is left
// before it is handed to `visit`, which decides what it means and may end the walk with a
// status. The import walks twice: once quietly, only to find where the blocks lie so that
// the checksum pass can hash each block on its own as well, then to check every field.
template <class Visit>
qmx_status_t walk(Reader& in, Visit& visit) {
  std::string_view id;
  if (!read_text(in, id)) return visit.truncated(kTruncatedId);
  if (const qmx_status_t s = visit.id(id); s != QMX_STATUS_OK) return s;
  uint32_t n_params = 0;
  if (!in.u32(&n_params)) return visit.truncated(kTruncatedParamCount);
  if (const qmx_status_t s = visit.param_count(n_params); s != QMX_STATUS_OK) return s;
  for (uint32_t k = 0; k < n_params; ++k) {
    std::string_view name;
    uint32_t type = 0;
    uint64_t count = 0;
    // The count is tested against what is left, never multiplied: 8 * count wraps for a
    // count from 2^61 on.
    if (!read_text(in, name) || !in.u32(&type) || !in.u64(&count) || !in.fits(count, 8)) {
      return visit.truncated(kTruncatedParam);
    }
    const unsigned char* values = in.here();
    in.skip(count * 8);
    if (const qmx_status_t s = visit.param(name, type, count, values); s != QMX_STATUS_OK) return s;
  }
  uint64_t capabilities = 0;
  uint64_t n_features_in = 0;
  uint64_t n_outputs = 0;
  uint32_t n_blocks = 0;
  if (!in.u64(&capabilities) || !in.u64(&n_features_in) || !in.u64(&n_outputs) || !in.u32(&n_blocks) ||
      n_blocks > kContainerMaxBlocks) {
    return visit.truncated(kTruncatedHeader);
  }
  visit.state_header(capabilities, n_features_in, n_outputs, n_blocks);
  for (uint32_t k = 0; k < n_blocks; ++k) {
    uint32_t tag = 0;
    uint64_t length = 0;
    if (!in.u32(&tag) || !in.u64(&length) || in.remaining() < length) return visit.truncated(kTruncatedBlock);
    visit.block(tag, in.here(), length);
    in.skip(length);
  }
  if (in.remaining() != 0) return visit.truncated(kTrailing);
  return QMX_STATUS_OK;
}

// The quiet walk: where the blocks lie, nothing else.
struct BlockFinder {
  struct Span {
    const uint8_t* data;
    uint64_t size;
  };
  std::array<Span, kContainerMaxBlocks> blocks{};
  uint32_t n_blocks = 0;

  qmx_status_t truncated(Truncated) const noexcept { return QMX_STATUS_CORRUPT_BUFFER; }
  qmx_status_t id(std::string_view) const noexcept { return QMX_STATUS_OK; }
  qmx_status_t param_count(uint32_t) const noexcept { return QMX_STATUS_OK; }
  qmx_status_t param(std::string_view, uint32_t, uint64_t, const unsigned char*) const noexcept {
    return QMX_STATUS_OK;
  }
  void state_header(uint64_t, uint64_t, uint64_t, uint32_t) const noexcept {}
  void block(uint32_t, const uint8_t* data, uint64_t size) noexcept { blocks[n_blocks++] = Span{data, size}; }
};

using BorrowedParts = BasicContainerParts<ImportBlock>;

// The checking walk: the id names an estimator row, every parameter of the row comes exactly
// once and passes the setters a caller's value meets, and the blocks are kept in order.
struct PartsReader {
  qmx_context_s* ctx;
  BorrowedParts& parts;
  const MethodSpec* row = nullptr;

  qmx_status_t truncated(Truncated field) const noexcept { return corrupt(ctx, kTruncatedMessages[field]); }

  qmx_status_t id(std::string_view text) {
    const std::string id(text);
    const int32_t index = has_zero_byte(id) ? -1 : method_index(id.c_str());
    if (index < 0 || kMethods[index].kind != kKindEstimator) {
      set_error_named(ctx, "QMXE payload names no estimator", id.c_str());
      return QMX_STATUS_UNSUPPORTED;
    }
    row = &kMethods[index];
    parts.method_index = index;
    parts.params.emplace(*row);
    return QMX_STATUS_OK;
  }

  qmx_status_t param_count(uint32_t n_params) const noexcept {
    // n_params distinct entries, none repeated: every parameter of the row exactly once.
    if (n_params != static_cast<uint32_t>(row->n_params)) return truncated(kTruncatedParamCount);
    return QMX_STATUS_OK;
  }

  // One entry, restored through the setters, so that a value from a buffer meets exactly the
  // tests a caller's value meets.
  qmx_status_t param(std::string_view text, uint32_t type, uint64_t count, const unsigned char* words) {
    const std::string name(text);
    Params& params = *parts.params;
    const int32_t i = has_zero_byte(name) ? -1 : param_index(*row, name.c_str());
    if (i < 0 || static_cast<uint32_t>(row->params[i].type) != type || params.values[i].is_set != 0) {
      return corrupt_named(ctx, "QMXE parameter does not match the method", name);
    }
    const auto param_type = static_cast<qmx_method_param_type_t>(type);
    const auto n = static_cast<int64_t>(count);
    qmx_status_t status = QMX_STATUS_OK;
    if (is_integer_family(param_type)) {
      std::vector<int64_t> values(count);
      qmx::core::load_le64_array(values.data(), words, values.size());
      status = params.set_ints(name.c_str(), param_type, values.data(), n);
    } else {
      std::vector<double> values(count);
      qmx::core::load_le64_array(values.data(), words, values.size());
      status = params.set_doubles(name.c_str(), param_type, values.data(), n);
    }
    if (status != QMX_STATUS_OK) return corrupt_named(ctx, kInvalidParamValue, name);
    return QMX_STATUS_OK;
  }

  void state_header(uint64_t capabilities, uint64_t n_features_in, uint64_t n_outputs, uint32_t n_blocks) {
    parts.capabilities = capabilities;
    parts.n_features_in = n_features_in;
    parts.n_outputs = n_outputs;
    parts.blocks.reserve(n_blocks);
  }

  void block(uint32_t tag, const uint8_t* data, uint64_t size) {
    ImportBlock b;
    b.tag = tag;
    b.data = data;
    b.size = size;
    parts.blocks.push_back(b);
  }
};

// Size limit, magic, checksum, versions, then every field in order. The checksum pass also
// hashes each block but its last eight bytes, so that a block sealed by its own FNV-1a
// trailer needs no second pass over its bytes.
qmx_status_t read_borrowed(qmx_context_s* ctx, const uint8_t* data, uint64_t size, uint64_t limit,
                           BorrowedParts& out) {
  if (size > limit) {
    return refuse(ctx, QMX_STATUS_INVALID_ARGUMENT, "QMXE payload exceeds the context state-size limit");
  }
  if (size < kContainerMinBytes || std::memcmp(data, kMagic, sizeof kMagic) != 0) {
    return corrupt(ctx, "not an QMXE payload");
  }
  // The whole buffer is verified before any field is trusted; the quiet walk only learns
  // where the blocks lie, and a buffer it cannot walk is hashed in one piece.
  const uint64_t body = size - kChecksumBytes;
  BlockFinder finder;
  Reader quiet(data, body, kPrologueBytes);
  const bool found = walk(quiet, finder) == QMX_STATUS_OK;
  std::array<uint64_t, kContainerMaxBlocks> block_fnv{};
  uint64_t hash = qmx::core::kFnv1aOffset;
  const uint8_t* at = data;
  for (uint32_t k = 0; found && k < finder.n_blocks; ++k) {
    const BlockFinder::Span& b = finder.blocks[k];
    if (b.size < kSealBytes) continue;
    hash = qmx::core::fnv1a64(at, static_cast<size_t>(b.data - at), hash);
    block_fnv[k] = qmx::core::kFnv1aOffset;
    qmx::core::fnv1a64_pair(b.data, static_cast<size_t>(b.size - kSealBytes), hash, block_fnv[k]);
    at = b.data + (b.size - kSealBytes);
  }
  hash = qmx::core::fnv1a64(at, static_cast<size_t>(data + body - at), hash);
  if (qmx::core::load_le64(data + body) != hash) return corrupt(ctx, "QMXE checksum mismatch");

  // Present in any buffer of the minimum size; the writer's minor and patch are not read.
  const uint32_t format = qmx::core::load_le32(data + 4);
  const uint32_t abi_major = qmx::core::load_le32(data + 8);
  if (format != kFormatVersion || abi_major != static_cast<uint32_t>(qmx::core::kAbiMajor)) {
    return refuse(ctx, QMX_STATUS_VERSION_INCOMPATIBLE, "unsupported QMXE format or writer ABI major version");
  }

  BorrowedParts parts;
  PartsReader reader{ctx, parts};
  Reader in(data, body, kPrologueBytes);
  if (const qmx_status_t s = walk(in, reader); s != QMX_STATUS_OK) return s;
  // The checking walk takes a subset of what the quiet one takes, so it found the same blocks.
  for (size_t k = 0; found && k < parts.blocks.size(); ++k) {
    ImportBlock& b = parts.blocks[k];
    b.hashed = b.data == finder.blocks[k].data && b.size >= kSealBytes;
    b.body_fnv = b.hashed ? block_fnv[k] : 0;
  }
  out = std::move(parts);
  return QMX_STATUS_OK;
}

// The adapter loads the blocks (through `load`), checks the restored parameters against its
// state, and its capabilities and shapes are compared with the recorded header.
template <class Block, class Load>
qmx_status_t restore(qmx_context_s* ctx, BasicContainerParts<Block>& parts, std::unique_ptr<Adapter> adapter,
                     Load&& load, std::unique_ptr<qmx_estimator_s>& out) {
  auto est = std::make_unique<qmx_estimator_s>(parts.method_index, std::move(*parts.params), std::move(adapter));
  Adapter& a = *est->adapter;
  if (const qmx_status_t s = load(a, est->params, parts.blocks); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s = a.check_params(ctx, est->params); s != QMX_STATUS_OK) return s;
  if (a.capabilities() != parts.capabilities || static_cast<uint64_t>(a.n_features_in()) != parts.n_features_in ||
      static_cast<uint64_t>(a.n_outputs()) != parts.n_outputs) {
    return corrupt(ctx, "QMXE header does not match the decoded state");
  }
  est->fitted = 1;
  out = std::move(est);
  return QMX_STATUS_OK;
}

}  // namespace

// ---- Export ---------------------------------------------------------------------------

qmx_status_t ContainerImage::prepare(qmx_context_s* ctx, const qmx_estimator_s& est) {
  return prepare(ctx, est.row(), est.params, *est.adapter);
}

qmx_status_t ContainerImage::prepare(qmx_context_s* ctx, const MethodSpec& row, const Params& params,
                                     const Adapter& adapter) {
  blocks_.clear();
  if (const qmx_status_t s = adapter.export_state(ctx, blocks_); s != QMX_STATUS_OK) return s;
  if (blocks_.size() > kContainerMaxBlocks) {
    return refuse(ctx, QMX_STATUS_INVALID_ARGUMENT, "estimator state has more than 64 blocks");
  }
  row_ = &row;
  values_.assign(static_cast<size_t>(row_->n_params), Value{});
  // Magic, format, ABI, the id and the parameter count.
  uint64_t size = 4 + 4 + 12 + 4 + std::strlen(row_->method_id) + 4;
  for (int32_t i = 0; i < row_->n_params; ++i) {
    const MethodParamSpec& spec = row_->params[i];
    Value& v = values_[i];
    if (!params.resolved(i, v.ints, v.doubles)) {
      set_error_named(ctx, "estimator has no value for required parameter", spec.name);
      return QMX_STATUS_INVALID_ARGUMENT;
    }
    v.type = static_cast<uint32_t>(spec.type);
    const size_t count = is_integer_family(spec.type) ? v.ints.size() : v.doubles.size();
    size += 4 + std::strlen(spec.name) + 4 + 8 + 8 * static_cast<uint64_t>(count);
  }
  capabilities_ = adapter.capabilities();
  n_features_in_ = static_cast<uint64_t>(adapter.n_features_in());
  n_outputs_ = static_cast<uint64_t>(adapter.n_outputs());
  size += 3 * 8 + 4;
  for (const ExportBlock& b : blocks_) size += 4 + 8 + b.size;
  size_ = size + kChecksumBytes;
  return QMX_STATUS_OK;
}

qmx_status_t ContainerImage::write(qmx_context_s* ctx, uint8_t* dst) const noexcept {
  Writer out{dst};
  out.bytes(kMagic, sizeof kMagic);
  out.u32(kFormatVersion);
  out.u32(static_cast<uint32_t>(qmx::core::kAbiMajor));
  out.u32(static_cast<uint32_t>(qmx::core::kAbiMinor));
  out.u32(static_cast<uint32_t>(qmx::core::kAbiPatch));
  const size_t id_length = std::strlen(row_->method_id);
  out.u32(static_cast<uint32_t>(id_length));
  out.bytes(row_->method_id, id_length);
  out.u32(static_cast<uint32_t>(row_->n_params));
  for (int32_t i = 0; i < row_->n_params; ++i) {
    const char* name = row_->params[i].name;
    const size_t name_length = std::strlen(name);
    const Value& v = values_[i];
    out.u32(static_cast<uint32_t>(name_length));
    out.bytes(name, name_length);
    out.u32(v.type);
    if (is_integer_family(static_cast<qmx_method_param_type_t>(v.type))) {
      out.u64(v.ints.size());
      out.words(v.ints);
    } else {
      out.u64(v.doubles.size());
      out.words(v.doubles);
    }
  }
  out.u64(capabilities_);
  out.u64(n_features_in_);
  out.u64(n_outputs_);
  out.u32(static_cast<uint32_t>(blocks_.size()));
  // Where each sealed block lies, for the checksum pass below.
  std::array<uint8_t*, kContainerMaxBlocks> sealed{};
  std::array<uint64_t, kContainerMaxBlocks> sealed_size{};
  size_t n_sealed = 0;
  for (const ExportBlock& b : blocks_) {
    out.u32(b.tag);
    out.u64(b.size);
    if (b.write == nullptr) {
      out.bytes(b.bytes.data(), b.bytes.size());
      continue;
    }
    if (!b.write(b.source, out.p, b.size)) {
      // Whatever was written must not pass for a container.
      std::memset(dst, 0, sizeof kMagic);
      return refuse(ctx, QMX_STATUS_INTERNAL_ERROR, kStateWriteMessage);
    }
    if (b.sealed && b.size >= kSealBytes) {
      sealed[n_sealed] = out.p;
      sealed_size[n_sealed++] = b.size;
    }
    out.p += b.size;
  }
  // One pass computes the container's checksum and, alongside it, each sealed block's own.
  uint64_t hash = qmx::core::kFnv1aOffset;
  const uint8_t* at = dst;
  for (size_t k = 0; k < n_sealed; ++k) {
    hash = qmx::core::fnv1a64(at, static_cast<size_t>(sealed[k] - at), hash);
    const uint64_t body = sealed_size[k] - kSealBytes;
    uint64_t seal = qmx::core::kFnv1aOffset;
    qmx::core::fnv1a64_pair(sealed[k], static_cast<size_t>(body), hash, seal);
    qmx::core::store_le64(sealed[k] + body, seal);
    at = sealed[k] + body;
  }
  out.u64(qmx::core::fnv1a64(at, static_cast<size_t>(out.p - at), hash));
  return QMX_STATUS_OK;
}

qmx_status_t encode_state(qmx_context_s* ctx, const qmx_estimator_s& est, std::vector<uint8_t>& bytes) {
  ContainerImage image;
  if (const qmx_status_t s = image.prepare(ctx, est); s != QMX_STATUS_OK) return s;
  bytes.resize(image.size());
  if (const qmx_status_t s = image.write(ctx, bytes.data()); s != QMX_STATUS_OK) {
    bytes.clear();
    return s;
  }
  return QMX_STATUS_OK;
}

// ---- Import ---------------------------------------------------------------------------

qmx_status_t read_container(qmx_context_s* ctx, const uint8_t* data, uint64_t size, uint64_t limit,
                            ContainerParts& parts) {
  BorrowedParts borrowed;
  if (const qmx_status_t s = read_borrowed(ctx, data, size, limit, borrowed); s != QMX_STATUS_OK) return s;
  parts = ContainerParts{borrowed.method_index, std::move(borrowed.params), borrowed.capabilities,
                         borrowed.n_features_in, borrowed.n_outputs, copy_blocks(borrowed.blocks)};
  return QMX_STATUS_OK;
}

qmx_status_t restore_estimator(qmx_context_s* ctx, ContainerParts&& parts, std::unique_ptr<Adapter> adapter,
                               std::unique_ptr<qmx_estimator_s>& out) {
  const auto load = [&](Adapter& a, const Params& params, const std::vector<StateBlock>& blocks) {
    return a.load_state(ctx, params, blocks);
  };
  return restore(ctx, parts, std::move(adapter), load, out);
}

qmx_status_t decode_state(qmx_context_s* ctx, const uint8_t* data, uint64_t size, uint64_t limit,
                          std::unique_ptr<qmx_estimator_s>& out) {
  // The blocks stay in the caller's buffer: the adapter reads them where they lie.
  BorrowedParts parts;
  if (const qmx_status_t s = read_borrowed(ctx, data, size, limit, parts); s != QMX_STATUS_OK) return s;
  const MethodSpec& row = kMethods[parts.method_index];
  const auto load = [&](Adapter& a, const Params& params, const std::vector<ImportBlock>& blocks) {
    return a.import_state(ctx, params, blocks);
  };
  return restore(ctx, parts, row.make(row), load, out);
}

// ---- The fit's own import ------------------------------------------------------------

namespace {

// Whether the reader takes the id and parameter names that write() puts down for the row at
// `index` back as that very row and its parameters in order (texts within the reader's
// length limit, naming this row and no earlier one; ids and names are C texts, so they hold
// no zero byte), and whether every default passes its own setter, as every set value has.
// A fact of the registry, found for a row when it is first asked for (the same answer on
// every thread, so a race only finds it twice).
bool row_reads_back(int32_t index) {
  static std::array<std::atomic<int8_t>, kMethodCount> known{};  // 0 not yet found, 1 no, 2 yes
  std::atomic<int8_t>& slot = known[static_cast<size_t>(index)];
  if (const int8_t v = slot.load(std::memory_order_relaxed); v != 0) return v == 2;
  const MethodSpec& row = kMethods[index];
  bool fits = row.kind == kKindEstimator && std::strlen(row.method_id) <= kContainerMaxText &&
              method_index(row.method_id) == index;
  const Params defaults(row);
  Params restored(row);
  for (int32_t i = 0; fits && i < row.n_params; ++i) {
    const MethodParamSpec& p = row.params[i];
    fits = std::strlen(p.name) <= kContainerMaxText && param_index(row, p.name) == i;
    std::vector<int64_t> ints;
    std::vector<double> doubles;
    if (!fits || !defaults.resolved(i, ints, doubles)) continue;
    fits = (is_integer_family(p.type)
                ? restored.set_ints(p.name, p.type, ints.data(), static_cast<int64_t>(ints.size()))
                : restored.set_doubles(p.name, p.type, doubles.data(), static_cast<int64_t>(doubles.size()))) ==
           QMX_STATUS_OK;
  }
  slot.store(fits ? 2 : 1, std::memory_order_relaxed);
  return fits;
}

// What stands in for a sealed block's FNV-1a trailer, both in the block and as its hash.
constexpr uint64_t kStandInSeal = 0x5345414C5345414Cull;

}  // namespace

bool ContainerImage::imports_in_place(qmx_context_s* import_ctx) const {
  const auto index = static_cast<int32_t>(row_ - kMethods);
  if (!row_reads_back(index)) return false;
  // The parameters as the reader restores them: through the setters a caller's value meets,
  // from the words write() puts down, which hold these values bit for bit.
  Params restored(*row_);
  for (int32_t i = 0; i < row_->n_params; ++i) {
    const Value& v = values_[static_cast<size_t>(i)];
    const char* name = row_->params[i].name;
    const auto type = static_cast<qmx_method_param_type_t>(v.type);
    const qmx_status_t s = is_integer_family(type)
                               ? restored.set_ints(name, type, v.ints.data(), static_cast<int64_t>(v.ints.size()))
                               : restored.set_doubles(name, type, v.doubles.data(), static_cast<int64_t>(v.doubles.size()));
    if (s != QMX_STATUS_OK) return false;
  }
  // The blocks as they lie in the container: saved bytes where they are, written ones in a
  // scratch of their own. A sealed block gets one stand-in value as its trailer and as the
  // hash the checksum pass would hand over: a load reads the trailer only to compare the two,
  // which agree here as the real ones agree in the container.
  uint64_t written = 0;
  for (const ExportBlock& b : blocks_) {
    if (b.write != nullptr && __builtin_add_overflow(written, b.size, &written)) return false;
  }
  std::unique_ptr<uint8_t[]> scratch(written != 0 ? new uint8_t[written] : nullptr);
  std::vector<ImportBlock> blocks(blocks_.size());
  uint8_t* at = scratch.get();
  for (size_t k = 0; k < blocks_.size(); ++k) {
    const ExportBlock& b = blocks_[k];
    ImportBlock& in = blocks[k];
    in.tag = b.tag;
    in.size = b.size;
    if (b.write == nullptr) {
      if (b.bytes.size() != b.size) return false;
      in.data = b.bytes.data();
      continue;
    }
    if (!b.write(b.source, at, b.size)) return false;
    if (b.sealed && b.size >= kSealBytes) {
      qmx::core::store_le64(at + (b.size - kSealBytes), kStandInSeal);
      in.hashed = true;
      in.body_fnv = kStandInSeal;
    }
    in.data = at;
    at += b.size;
  }
  BorrowedParts parts{index, std::move(restored), capabilities_, n_features_in_, n_outputs_, std::move(blocks)};
  const auto load = [&](Adapter& a, const Params& p, const std::vector<ImportBlock>& b) {
    return a.import_state(import_ctx, p, b);
  };
  std::unique_ptr<qmx_estimator_s> imported;
  return restore(import_ctx, parts, row_->make(*row_), load, imported) == QMX_STATUS_OK;
}

qmx_status_t check_reimport(qmx_context_s* ctx, int32_t method_index, const Params& params, const Adapter& fitted) {
  if ((fitted.capabilities() & kCapSerializable) == 0) return QMX_STATUS_OK;
  // Every parameter has a value (else the export fails) that the reader restores: an adapter
  // that knows its import to repeat its fit answers without an image.
  if (row_reads_back(method_index) && params.missing_required() == nullptr && fitted.import_repeats_fit(params)) {
    return QMX_STATUS_OK;
  }
  ContainerImage image;
  if (const qmx_status_t s = image.prepare(ctx, kMethods[method_index], params, fitted); s != QMX_STATUS_OK) return s;
  // A context of the import's own, without the caller's size limit; only its message is kept.
  qmx::core::Context import_ctx;
  import_ctx.max_state_bytes = UINT64_MAX;
  if (image.imports_in_place(&import_ctx)) return QMX_STATUS_OK;
  // No verdict in place: the container itself, written and decoded, decides and names the
  // reason.
  std::vector<uint8_t> bytes(image.size());
  if (const qmx_status_t s = image.write(ctx, bytes.data()); s != QMX_STATUS_OK) return s;
  const auto decode = [&] {
    std::unique_ptr<qmx_estimator_s> imported;
    import_ctx.clear_error();
    return decode_state(&import_ctx, bytes.data(), bytes.size(), UINT64_MAX, imported);
  };
  qmx_status_t s = decode();
  // Some loads answer an allocation failure as a block that does not fit; such a refusal
  // does not repeat, one of the state does.
  if (s != QMX_STATUS_OK && s != QMX_STATUS_OUT_OF_MEMORY) s = decode();
  if (s == QMX_STATUS_OK) return QMX_STATUS_OK;
  return refuse_unimportable(ctx, s, import_ctx.error);
}

qmx_status_t refuse_unimportable(qmx_context_s* ctx, qmx_status_t import_status, const char* import_message) noexcept {
  if (import_status == QMX_STATUS_OUT_OF_MEMORY) {
    set_error(ctx, "out of memory");
    return import_status;
  }
  // A copy first: the message may be the context's own text.
  char message[sizeof(qmx::core::Context::error)];
  std::snprintf(message, sizeof message, "%s", import_message != nullptr ? import_message : "");
  qmx::core::set_errorf(ctx, "fitted state is refused by its own import: %s", message);
  return QMX_STATUS_NUMERICAL_FAILURE;
}

const char* container_method_id(const uint8_t* data, uint64_t size) noexcept {
  if (data == nullptr || size < kContainerMinBytes || std::memcmp(data, kMagic, sizeof kMagic) != 0) return nullptr;
  Reader in(data, size - kChecksumBytes, kPrologueBytes);
  std::string_view id;
  if (!read_text(in, id)) return nullptr;
  for (const MethodSpec& row : kMethods) {
    if (id == row.method_id) return row.method_id;
  }
  return nullptr;
}

}  // namespace qmx::estimator
