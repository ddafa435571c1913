// The "QMXP" buffer of a fitted pipeline: a 32-byte header, one record per operator
// (kind, parameters as given, the three state lists) and an FNV-1a 64 trailer.
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "core/alloc.hpp"
#include "core/byte_cursor.hpp"
#include "core/fnv1a.hpp"
#include "core/status.hpp"
#include "preprocessing/pipeline/pipeline.hpp"
#include "preprocessing/pipeline/steps.hpp"

namespace {

using qmx::core::ByteCursor;
using qmx::core::Context;
using qmx::core::OperatorEntry;
using OperatorState = qmx_pipeline_s::OperatorState;

constexpr unsigned char kMagic[4] = {'Q', 'M', 'X', 'P'};
constexpr uint32_t kFormatVersion = 1;
constexpr uint64_t kHeaderBytes = 32;
constexpr uint64_t kTrailerBytes = 8;
// The 20 bytes are five 32-bit fields: the kind, then one count each for the parameters, array0,
// array1 and array2. The counts are written even for empty lists, so an operator with no values
// still takes 20 bytes.
constexpr uint64_t kRecordFixedBytes = 20;  // kind + four counts
constexpr uint64_t kMaxBufferBytes = 67108864;  // 64 MiB, trailer included
// The width, operator and byte limits are tested by serialized_size as well as by the import, so a
// pipeline too large to be read back is refused at export.
constexpr int64_t kMaxWidth = 1000000;
constexpr size_t kMaxOperators = 256;
constexpr uint32_t kMaxParams = 4;
constexpr const char* kContract = "QMXP operator state or parameter contract is invalid";

// Bytes of one record, or false when the sum cannot be formed.
bool record_bytes(const OperatorEntry& e, const OperatorState& s, uint64_t* out) {
  // A centring step without parameters on 100 columns holds 100 means and 100 ones: 200 values,
  // 1600 bytes, and 1620 with the fixed fields. As the only step it makes a buffer of 1660 bytes.
  const uint64_t values = static_cast<uint64_t>(e.params.size()) + s.array0.size() + s.array1.size() + s.array2.size();
  uint64_t payload = 0;
  if (__builtin_mul_overflow(values, uint64_t{8}, &payload)) return false;
  return !__builtin_add_overflow(payload, kRecordFixedBytes, out);
}

// Returns the position after the field, so writes can be chained. Neither put function checks for
// room; export_to_buffer compares the capacity with the full size before the first write.
unsigned char* put_u32(unsigned char* p, uint32_t v) {
  qmx::core::store_le32(p, v);
  return p + 4;
}
// The narrowing of the count loses nothing, because serialized_size has already held every list to
// the checked width or to a handful of parameters. Values go out as their bit patterns, which lets
// the import compare recorded parameters exactly.
unsigned char* put_list(unsigned char* p, const std::vector<double>& values) {
  p = put_u32(p, static_cast<uint32_t>(values.size()));
  for (double v : values) {
    qmx::core::store_le64(p, qmx::core::double_bits(v));
    p += 8;
  }
  return p;
}

// A non-finite value is kept apart from a malformed list so that the import can name the list and
// the operator in its message.
enum class ListRead { kOk, kMalformed, kNonFinite };

// Reads a count field bounded by `limit` and that many doubles, stopping at the first that
// is not finite.
ListRead read_list(ByteCursor& cur, uint64_t limit, std::vector<double>& out) {
  uint32_t count = 0;
  // Both tests on the count come before the resize, so a damaged count cannot ask for more memory
  // than the limit of its list allows.
  if (!cur.u32(&count) || count > limit || !cur.fits(count, 8)) return ListRead::kMalformed;
  out.resize(count);
  for (double& v : out) {
    if (!cur.f64(&v)) return ListRead::kMalformed;
    if (!std::isfinite(v)) return ListRead::kNonFinite;
  }
  return ListRead::kOk;
}

qmx_status_t corrupt(Context* ctx, const char* msg) {
  qmx::core::set_error(ctx, msg);
  return QMX_STATUS_CORRUPT_BUFFER;
}

// A value no fit leaves, in the named list of operator `index`.
qmx_status_t corrupt_value(Context* ctx, uint32_t index, const char* list, const char* why) {
  qmx::core::set_errorf(ctx, "%s: '%s' of operator %u %s", kContract, list, index, why);
  return QMX_STATUS_CORRUPT_BUFFER;
}

}  // namespace

// Runs the same step check as the import, without a context because the export calls carry no
// message. A step the import would answer with a refusal therefore makes the whole pipeline
// unexportable.
bool qmx_pipeline_s::serialized_size(uint64_t* out_size) const {
  *out_size = 0;
  if (!fitted || n_features < 1 || n_features > kMaxWidth) return false;
  if (entries.empty() || entries.size() > kMaxOperators || states.size() != entries.size()) return false;
  uint64_t total = kHeaderBytes + kTrailerBytes;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (qmx::core::pipeline_ops::check_fitted_step(nullptr, entries[i], states[i], n_features) != QMX_STATUS_OK) {
      return false;
    }
    uint64_t bytes = 0;
    if (!record_bytes(entries[i], states[i], &bytes) || __builtin_add_overflow(total, bytes, &total)) return false;
  }
  if (total > kMaxBufferBytes) return false;
  *out_size = total;
  return true;
}

// The size is worked out afresh here, not taken from the caller. A capacity above it is accepted,
// and the bytes past `size` are left untouched.
bool qmx_pipeline_s::export_to_buffer(uint8_t* destination, uint64_t capacity, uint64_t* out_written) const {
  *out_written = 0;
  uint64_t size = 0;
  if (destination == nullptr || !serialized_size(&size) || capacity < size) return false;
  unsigned char* p = destination;
  std::memcpy(p, kMagic, 4);
  // The import reads the header by fixed offsets: version at 4, ABI major, minor and patch at 8,
  // 12 and 16, width at 20, operator count at 28, first record at 32. Moving a field here means
  // moving its load there.
  p = put_u32(p + 4, kFormatVersion);
  p = put_u32(p, static_cast<uint32_t>(qmx::core::kAbiMajor));
  p = put_u32(p, static_cast<uint32_t>(qmx::core::kAbiMinor));
  p = put_u32(p, static_cast<uint32_t>(qmx::core::kAbiPatch));
  qmx::core::store_le64(p, static_cast<uint64_t>(n_features));
  p = put_u32(p + 8, static_cast<uint32_t>(entries.size()));
  for (size_t i = 0; i < entries.size(); ++i) {
    p = put_u32(p, static_cast<uint32_t>(entries[i].kind));
    p = put_list(p, entries[i].params);
    p = put_list(p, states[i].array0);
    p = put_list(p, states[i].array1);
    p = put_list(p, states[i].array2);
  }
  // After the last record `p` stands 8 bytes before the end. The hash covers every byte before it,
  // so it has to be the last write.
  qmx::core::store_le64(p, qmx::core::fnv1a64(destination, size - kTrailerBytes));
  *out_written = size;
  return true;
}

qmx_status_t qmx_pipeline_s::import_from_buffer(Context* ctx, const uint8_t* data, uint64_t length,
                                                qmx_pipeline_s& target) {
  if (data == nullptr) return QMX_STATUS_NULL_POINTER;
  // The lower bound of 40 bytes keeps the subtraction of the trailer from wrapping and puts all
  // the fixed header offsets inside the buffer.
  if (length < kHeaderBytes + kTrailerBytes || length > kMaxBufferBytes) {
    return corrupt(ctx, "QMXP payload length is invalid or exceeds limit");
  }
  if (std::memcmp(data, kMagic, 4) != 0) return corrupt(ctx, "QMXP magic is invalid");
  const uint64_t payload = length - kTrailerBytes;
  // Tested before the version, so a damaged version field is reported as corruption and not as an
  // incompatible writer.
  if (qmx::core::load_le64(data + payload) != qmx::core::fnv1a64(data, payload)) {
    return corrupt(ctx, "QMXP checksum is invalid");
  }
  const uint32_t version = qmx::core::load_le32(data + 4);
  const uint32_t abi_major = qmx::core::load_le32(data + 8);
  const uint32_t abi_minor = qmx::core::load_le32(data + 12);
  // The major number must be equal and the writer's minor number may be older but not newer. The
  // patch number is written but takes no part in the decision.
  if (version != kFormatVersion || abi_major != static_cast<uint32_t>(qmx::core::kAbiMajor) ||
      abi_minor > static_cast<uint32_t>(qmx::core::kAbiMinor)) {
    qmx::core::set_error(ctx, "QMXP format or writer ABI is incompatible");
    return QMX_STATUS_VERSION_INCOMPATIBLE;
  }
  const auto width = static_cast<int64_t>(qmx::core::load_le64(data + 20));
  const uint32_t count = qmx::core::load_le32(data + 28);
  // A stored width of 2^63 or more has become negative in the cast and is caught by the lower
  // bound.
  if (width < 1 || width > kMaxWidth || count < 1 || count > kMaxOperators) {
    return corrupt(ctx, "QMXP dimensions or operator count are invalid");
  }

  // Built aside, so a failure leaves the target as it was.
  qmx_pipeline_s built;
  built.entries.reserve(count);
  built.states.reserve(count);
  const uint64_t list_limit = static_cast<uint64_t>(width);
  // array1 may hold recorded parameters instead of one value per column, and there can be more of
  // them than columns: a Norris-Williams step records 3 even at width 2.
  const uint64_t recorded_limit = width > 4 ? list_limit : 4;
  ByteCursor cur(data, payload, kHeaderBytes);
  // A well-formed step this build refuses (a Savitzky-Golay degree beyond its weight
  // routine) answers 1 with the first such message, but only once the whole buffer has
  // been read: damage anywhere still answers 14.
  bool refused = false;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t kind = 0;
    if (!cur.u32(&kind) || kind > static_cast<uint32_t>(qmx::core::pipeline_ops::kMaxFittedKind)) {
      return corrupt(ctx, "QMXP operator kind is unsupported");
    }
    OperatorEntry entry;
    entry.kind = static_cast<int32_t>(kind);
    OperatorState state;
    state.kind = entry.kind;
    state.n_features = width;
    const struct {
      std::vector<double>* values;
      uint64_t limit;
      const char* name;
    } lists[] = {{&entry.params, kMaxParams, "params"},
                 {&state.array0, list_limit, "array0"},
                 {&state.array1, recorded_limit, "array1"},
                 {&state.array2, list_limit, "array2"}};
    // The lists are read in the order the export writes them; the buffer has no names or tags that
    // would reveal a swap.
    for (const auto& list : lists) {
      const ListRead read = read_list(cur, list.limit, *list.values);
      if (read == ListRead::kMalformed) return corrupt(ctx, kContract);
      if (read == ListRead::kNonFinite) return corrupt_value(ctx, i, list.name, "is not finite");
    }
    // Asked before the general check, which would also reject such a scale but could only give the
    // contract message.
    if (const char* list = qmx::core::pipeline_ops::list_with_unfitted_scale(state)) {
      return corrupt_value(ctx, i, list, "holds a scale below the smallest a fit leaves (2^-537)");
    }
    const qmx_status_t step =
        qmx::core::pipeline_ops::check_fitted_step(refused ? nullptr : ctx, entry, state, width);
    if (step == QMX_STATUS_INVALID_ARGUMENT) {
      refused = true;
    } else if (step != QMX_STATUS_OK) {
      return corrupt(ctx, kContract);
    }
    built.entries.push_back(std::move(entry));
    built.states.push_back(std::move(state));
  }
  if (cur.remaining() != 0) return corrupt(ctx, "QMXP payload has trailing or truncated operator data");
  if (refused) return QMX_STATUS_INVALID_ARGUMENT;
  // The kernels are made here, once, from the recorded parameters, not on every transform,
  // within the context's state-size limit.
  const uint64_t limit = qmx::core::pipeline_ops::state_size_limit(ctx);
  if (const qmx_status_t s = built.build_kernels(ctx, limit); s != QMX_STATUS_OK) return s;

  // Everything that can fail is behind this point, and moving the vectors does not allocate, so
  // the target is either fully replaced or untouched.
  target.entries = std::move(built.entries);
  target.states = std::move(built.states);
  target.n_features = width;
  target.fitted = true;
  qmx::core::set_error(ctx, nullptr);
  return QMX_STATUS_OK;
}
