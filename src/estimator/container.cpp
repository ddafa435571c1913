#include "estimator/container.hpp"

#include <cstring>
#include <string>
#include <utility>

#include "core/byte_cursor.hpp"
#include "core/fnv1a.hpp"
#include "core/status.hpp"

namespace qmx::estimator {

namespace {

constexpr unsigned char kMagic[4] = {'Q', 'M', 'X', 'E'};
constexpr uint32_t kFormatVersion = 1;
constexpr uint64_t kChecksumBytes = 8;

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

// A length-prefixed text of at most kContainerMaxText bytes.
bool read_text(Reader& in, std::string& text) {
  uint32_t length = 0;
  if (!in.u32(&length) || length > kContainerMaxText || in.remaining() < length) return false;
  text.assign(reinterpret_cast<const char*>(in.here()), length);
  return in.skip(length);
}

// Texts from a buffer may hold a zero byte, which no registry name does: such a text must
// not match the name it starts with.
bool has_zero_byte(const std::string& text) noexcept { return text.find('\0') != std::string::npos; }

// One parameter entry: name, type, count and values, restored through the setters, so that
// a value from a buffer meets exactly the tests a caller's value meets.
qmx_status_t read_param(qmx_context_s* ctx, Reader& in, const MethodSpec& row, Params& params) {
  std::string name;
  uint32_t type = 0;
  uint64_t count = 0;
  // The count is tested against what is left, never multiplied: 8 * count wraps for a
  // count from 2^61 on.
  if (!read_text(in, name) || !in.u32(&type) || !in.u64(&count) || !in.fits(count, 8)) {
    return corrupt(ctx, "truncated QMXE parameter");
  }
  const int32_t i = has_zero_byte(name) ? -1 : param_index(row, name.c_str());
  if (i < 0 || static_cast<uint32_t>(row.params[i].type) != type || params.values[i].is_set != 0) {
    return corrupt_named(ctx, "QMXE parameter does not match the method", name);
  }
  const auto param_type = static_cast<qmx_method_param_type_t>(type);
  const auto n = static_cast<int64_t>(count);
  qmx_status_t status = QMX_STATUS_OK;
  if (is_integer_family(param_type)) {
    std::vector<int64_t> values(count);
    for (int64_t& v : values) in.i64(&v);
    status = params.set_ints(name.c_str(), param_type, values.data(), n);
  } else {
    std::vector<double> values(count);
    for (double& v : values) in.f64(&v);
    status = params.set_doubles(name.c_str(), param_type, values.data(), n);
  }
  if (status != QMX_STATUS_OK) return corrupt_named(ctx, kInvalidParamValue, name);
  return QMX_STATUS_OK;
}

}  // namespace

// ---- Export ---------------------------------------------------------------------------

qmx_status_t ContainerImage::prepare(qmx_context_s* ctx, const qmx_estimator_s& est) {
  const Adapter& adapter = *est.adapter;
  blocks_.clear();
  if (const qmx_status_t s = adapter.save_state(ctx, blocks_); s != QMX_STATUS_OK) return s;
  if (blocks_.size() > kContainerMaxBlocks) {
    return refuse(ctx, QMX_STATUS_INVALID_ARGUMENT, "estimator state has more than 64 blocks");
  }
  row_ = &est.row();
  values_.assign(static_cast<size_t>(row_->n_params), Value{});
  // Magic, format, ABI, the id and the parameter count.
  uint64_t size = 4 + 4 + 12 + 4 + std::strlen(row_->method_id) + 4;
  for (int32_t i = 0; i < row_->n_params; ++i) {
    const MethodParamSpec& spec = row_->params[i];
    Value& v = values_[i];
    if (!est.params.resolved(i, v.ints, v.doubles)) {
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
  for (const StateBlock& b : blocks_) size += 4 + 8 + b.bytes.size();
  size_ = size + kChecksumBytes;
  return QMX_STATUS_OK;
}

void ContainerImage::write(uint8_t* dst) const noexcept {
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
      for (int64_t x : v.ints) out.u64(static_cast<uint64_t>(x));
    } else {
      out.u64(v.doubles.size());
      for (double x : v.doubles) out.u64(qmx::core::double_bits(x));
    }
  }
  out.u64(capabilities_);
  out.u64(n_features_in_);
  out.u64(n_outputs_);
  out.u32(static_cast<uint32_t>(blocks_.size()));
  for (const StateBlock& b : blocks_) {
    out.u32(b.tag);
    out.u64(b.bytes.size());
    out.bytes(b.bytes.data(), b.bytes.size());
  }
  out.u64(qmx::core::fnv1a64(dst, size_ - kChecksumBytes));
}

qmx_status_t encode_state(qmx_context_s* ctx, const qmx_estimator_s& est, std::vector<uint8_t>& bytes) {
  ContainerImage image;
  if (const qmx_status_t s = image.prepare(ctx, est); s != QMX_STATUS_OK) return s;
  bytes.resize(image.size());
  image.write(bytes.data());
  return QMX_STATUS_OK;
}

// ---- Import ---------------------------------------------------------------------------

qmx_status_t read_container(qmx_context_s* ctx, const uint8_t* data, uint64_t size, uint64_t limit,
                            ContainerParts& parts) {
  if (size > limit) {
    return refuse(ctx, QMX_STATUS_INVALID_ARGUMENT, "QMXE payload exceeds the context state-size limit");
  }
  if (size < kContainerMinBytes || std::memcmp(data, kMagic, sizeof kMagic) != 0) {
    return corrupt(ctx, "not an QMXE payload");
  }
  // The whole buffer is verified before any field is trusted.
  const uint64_t body = size - kChecksumBytes;
  if (qmx::core::load_le64(data + body) != qmx::core::fnv1a64(data, body)) {
    return corrupt(ctx, "QMXE checksum mismatch");
  }
  Reader in(data, body, sizeof kMagic);
  uint32_t format = 0;
  uint32_t abi_major = 0;
  // Present in any buffer of the minimum size; the writer's minor and patch are not read.
  in.u32(&format);
  in.u32(&abi_major);
  in.skip(8);
  if (format != kFormatVersion || abi_major != static_cast<uint32_t>(qmx::core::kAbiMajor)) {
    return refuse(ctx, QMX_STATUS_VERSION_INCOMPATIBLE, "unsupported QMXE format or writer ABI major version");
  }

  std::string id;
  if (!read_text(in, id)) return corrupt(ctx, "truncated QMXE method id");
  const int32_t index = has_zero_byte(id) ? -1 : method_index(id.c_str());
  if (index < 0 || kMethods[index].kind != kKindEstimator) {
    set_error_named(ctx, "QMXE payload names no estimator", id.c_str());
    return QMX_STATUS_UNSUPPORTED;
  }
  const MethodSpec& row = kMethods[index];
  Params params(row);

  uint32_t n_params = 0;
  if (!in.u32(&n_params) || n_params != static_cast<uint32_t>(row.n_params)) {
    return corrupt(ctx, "QMXE parameter count does not match the method");
  }
  // n_params distinct entries, none repeated: every parameter of the row exactly once.
  for (uint32_t k = 0; k < n_params; ++k) {
    if (const qmx_status_t s = read_param(ctx, in, row, params); s != QMX_STATUS_OK) return s;
  }

  uint64_t capabilities = 0;
  uint64_t n_features_in = 0;
  uint64_t n_outputs = 0;
  uint32_t n_blocks = 0;
  if (!in.u64(&capabilities) || !in.u64(&n_features_in) || !in.u64(&n_outputs) || !in.u32(&n_blocks) ||
      n_blocks > kContainerMaxBlocks) {
    return corrupt(ctx, "truncated QMXE state header");
  }
  std::vector<StateBlock> blocks(n_blocks);
  for (StateBlock& b : blocks) {
    uint64_t length = 0;
    if (!in.u32(&b.tag) || !in.u64(&length) || in.remaining() < length) {
      return corrupt(ctx, "truncated QMXE state block");
    }
    b.bytes.assign(in.here(), in.here() + length);
    in.skip(length);
  }
  if (in.remaining() != 0) return corrupt(ctx, "trailing bytes in QMXE payload");

  parts.method_index = index;
  parts.params.emplace(std::move(params));
  parts.capabilities = capabilities;
  parts.n_features_in = n_features_in;
  parts.n_outputs = n_outputs;
  parts.blocks = std::move(blocks);
  return QMX_STATUS_OK;
}

qmx_status_t restore_estimator(qmx_context_s* ctx, ContainerParts&& parts, std::unique_ptr<Adapter> adapter,
                               std::unique_ptr<qmx_estimator_s>& out) {
  auto est = std::make_unique<qmx_estimator_s>(parts.method_index, std::move(*parts.params), std::move(adapter));
  Adapter& a = *est->adapter;
  if (const qmx_status_t s = a.load_state(ctx, est->params, parts.blocks); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s = a.check_params(ctx, est->params); s != QMX_STATUS_OK) return s;
  if (a.capabilities() != parts.capabilities || static_cast<uint64_t>(a.n_features_in()) != parts.n_features_in ||
      static_cast<uint64_t>(a.n_outputs()) != parts.n_outputs) {
    return corrupt(ctx, "QMXE header does not match the decoded state");
  }
  est->fitted = 1;
  out = std::move(est);
  return QMX_STATUS_OK;
}

qmx_status_t decode_state(qmx_context_s* ctx, const uint8_t* data, uint64_t size, uint64_t limit,
                          std::unique_ptr<qmx_estimator_s>& out) {
  ContainerParts parts;
  if (const qmx_status_t s = read_container(ctx, data, size, limit, parts); s != QMX_STATUS_OK) return s;
  const MethodSpec& row = kMethods[parts.method_index];
  return restore_estimator(ctx, std::move(parts), row.make(row), out);
}

}  // namespace qmx::estimator
