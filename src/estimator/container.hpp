// The "QMXE" container of a fitted estimator: the method id, the effective value of every
// parameter, the adapter's capabilities and shapes, its tagged state blocks and an FNV-1a
// trailer. Export writes it from a fitted estimator; import re-validates every parameter
// through the ordinary setters, lets a fresh adapter load the blocks and compares what it
// loaded with the recorded header.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "estimator/adapter.hpp"
#include "estimator/estimator.hpp"
#include "estimator/registry.hpp"
#include "virazo/common.h"

namespace qmx::estimator {

// Magic, format version and the writer's ABI version.
inline constexpr uint64_t kContainerMinBytes = 28;
// Limits of the id and parameter-name texts and of the block count.
inline constexpr uint32_t kContainerMaxText = 256;
inline constexpr uint32_t kContainerMaxBlocks = 64;
inline constexpr const char* kStateWriteMessage = "estimator state block does not match the size laid out for it";

// One fitted estimator laid out for the container: the adapter's export_state has run, every
// parameter has its effective value and the size is known, so the bytes can go straight to
// their place.
class ContainerImage {
 public:
  // Lays out the adapter's state and resolves the parameters. Returns the adapter's status
  // with its message; 1 "estimator state has more than 64 blocks" (import could never read it
  // back); 1 naming a parameter without any value. Throws std::bad_alloc.
  qmx_status_t prepare(qmx_context_s* ctx, const qmx_estimator_s& est);
  // The same for an adapter not (yet) held by an estimator: its row and parameters given.
  qmx_status_t prepare(qmx_context_s* ctx, const MethodSpec& row, const Params& params, const Adapter& adapter);
  uint64_t size() const noexcept { return size_; }
  // Writes exactly size() bytes, the checksum last; sealed blocks get their own seal in the
  // same pass. The estimator must not change between prepare and write. 255 with
  // kStateWriteMessage when a block's writer cannot fill the size laid out for it: `dst` then
  // holds no container (its magic is cleared, its checksum never written).
  qmx_status_t write(qmx_context_s* ctx, uint8_t* dst) const noexcept;
  // The import of what write() would put down, run where the laid-out state lies: the
  // parameters restored through the setters, the blocks handed as the container holds them
  // to a fresh adapter's import_state, its check_params and the header comparison. Every
  // other test of decode_state reads back only what write() puts down by construction
  // (magic, versions, checksum, lengths) or texts of the registry row, tested once per row.
  // True only when decode_state would accept those bytes; false is no verdict (an anomaly, a
  // refusal, or memory) and leaves the decision to decode_state. Throws std::bad_alloc.
  bool imports_in_place(qmx_context_s* import_ctx) const;

 private:
  struct Value {
    uint32_t type = 0;
    std::vector<int64_t> ints;
    std::vector<double> doubles;
  };
  const MethodSpec* row_ = nullptr;
  std::vector<Value> values_;
  uint64_t capabilities_ = 0;
  uint64_t n_features_in_ = 0;
  uint64_t n_outputs_ = 0;
  std::vector<ExportBlock> blocks_;
  uint64_t size_ = 0;
};

// Replaces `bytes` with the container of a fitted estimator; the statuses of prepare and
// write (after a failure `bytes` holds no container).
qmx_status_t encode_state(qmx_context_s* ctx, const qmx_estimator_s& est, std::vector<uint8_t>& bytes);

// A container whose bytes have passed every test short of the adapter's own load: the row,
// the restored parameters, the recorded header and the blocks in buffer order, copied out
// (StateBlock) or borrowed from the buffer (ImportBlock).
template <class Block>
struct BasicContainerParts {
  int32_t method_index = -1;
  std::optional<Params> params;
  uint64_t capabilities = 0;
  uint64_t n_features_in = 0;
  uint64_t n_outputs = 0;
  std::vector<Block> blocks;
};
using ContainerParts = BasicContainerParts<StateBlock>;

// Size limit, magic, checksum, versions, id, parameters, header and blocks, in that order;
// every refusal leaves its message (1 above `limit`, 15 another format or ABI major, 10 an id
// that names no estimator, else 14). Throws std::bad_alloc.
qmx_status_t read_container(qmx_context_s* ctx, const uint8_t* data, uint64_t size, uint64_t limit,
                            ContainerParts& parts);

// Loads the parts into `adapter`, lets it check the restored parameters and compares its
// capabilities and shapes with the header; on success `out` holds a fitted estimator.
qmx_status_t restore_estimator(qmx_context_s* ctx, ContainerParts&& parts, std::unique_ptr<Adapter> adapter,
                               std::unique_ptr<qmx_estimator_s>& out);

// read_container, then restore_estimator with a fresh adapter of the row, except that the
// blocks are not copied: the adapter's import_state reads them in the caller's buffer.
// Nothing of a refused buffer survives: `out` is set only on success.
qmx_status_t decode_state(qmx_context_s* ctx, const uint8_t* data, uint64_t size, uint64_t limit,
                          std::unique_ptr<qmx_estimator_s>& out);

// What import refuses, fit never makes: a freshly fitted adapter whose state is serializable
// (capability 128) passes when the adapter knows its import to repeat its fit
// (Adapter::import_repeats_fit) or the import of its container accepts it in place
// (ContainerImage::imports_in_place); otherwise the container is written and decoded by
// decode_state, which runs every test an import runs and decides. `params` are those the
// adapter was fitted with. The context's state-size limit bounds what a caller hands in, not
// what a fit may make, so the import runs without it. 0 when the state imports back (or is
// not serializable); an import refusal becomes 7 through refuse_unimportable; an export
// failure keeps its status and message. Throws std::bad_alloc.
qmx_status_t check_reimport(qmx_context_s* ctx, int32_t method_index, const Params& params, const Adapter& fitted);

// A fit whose state its import refused: 7 with "fitted state is refused by its own import:
// <the import's message>" in ctx (which may hold that message already); `import_status` 9
// stays 9 with "out of memory" (memory, not the state).
qmx_status_t refuse_unimportable(qmx_context_s* ctx, qmx_status_t import_status, const char* import_message) noexcept;

// The registry id that a buffer's id field names, for the message of a refused import; null
// when the bytes hold no such field or it names no row. Nothing else of the buffer is tested.
const char* container_method_id(const uint8_t* data, uint64_t size) noexcept;

}  // namespace qmx::estimator
