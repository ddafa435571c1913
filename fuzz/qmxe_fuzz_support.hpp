// What the "QMXE" fuzz targets (and the role pipeline ones, whose states are such containers)
// share: the context they import under, the resealing of mutated bytes, the export of
// whatever imported, which must succeed with the size its query promised, the rough cost of
// a transform and the comparison of a container with its re-export.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/byte_cursor.hpp"
#include "core/fnv1a.hpp"
#include "estimator/classifier_adapter.hpp"
#include "estimator/container.hpp"
#include "estimator/estimator.hpp"
#include "estimator/model_adapter.hpp"
#include "model_fuzz_support.hpp"
#include "virazo.h"

namespace qmxe_fuzz {

// Small, so that the tables restored parameters ask a kernel to build stay small too: their
// construction time grows faster than their size (the Savitzky-Golay weights solve a
// window x (polyorder + 1) least-squares system).
inline constexpr uint64_t kStateLimit = 64 * 1024;

inline qmx_context_s* make_context() {
  qmx_context_s* ctx = nullptr;
  if (qmx_context_create(&ctx) != QMX_STATUS_OK || qmx_context_set_max_state_bytes(ctx, kStateLimit) != 0) {
    std::abort();
  }
  return ctx;
}

// Magic, format and the writer's ABI before the fields; the checksum after them.
inline constexpr uint64_t kPrologueBytes = 20;
inline constexpr uint64_t kTrailerBytes = 8;

// One state block of a container: its tag and where its bytes lie.
struct BlockSpan {
  uint32_t tag = 0;
  size_t offset = 0;
  size_t size = 0;
};

// The blocks of a container, found by walking its fields as the reader does (lengths
// checked against what is left); a walk cut short finds the blocks before the cut.
inline std::vector<BlockSpan> find_blocks(const std::vector<uint8_t>& b) {
  std::vector<BlockSpan> blocks;
  if (b.size() < qmx::estimator::kContainerMinBytes) return blocks;
  qmx::core::ByteCursor in(b.data(), b.size() - kTrailerBytes, kPrologueBytes);
  const auto text = [&in] {
    uint32_t length = 0;
    return in.u32(&length) && length <= qmx::estimator::kContainerMaxText && in.skip(length);
  };
  uint32_t n_params = 0;
  if (!text() || !in.u32(&n_params)) return blocks;
  for (uint32_t k = 0; k < n_params; ++k) {
    uint32_t type = 0;
    uint64_t count = 0;
    if (!text() || !in.u32(&type) || !in.u64(&count) || !in.fits(count, 8) || !in.skip(count * 8)) return blocks;
  }
  uint64_t header[3];
  uint32_t n_blocks = 0;
  if (!in.u64(&header[0]) || !in.u64(&header[1]) || !in.u64(&header[2]) || !in.u32(&n_blocks) ||
      n_blocks > qmx::estimator::kContainerMaxBlocks) {
    return blocks;
  }
  for (uint32_t k = 0; k < n_blocks; ++k) {
    BlockSpan span;
    uint64_t length = 0;
    if (!in.u32(&span.tag) || !in.u64(&length) || in.remaining() < length) return blocks;
    span.offset = static_cast<size_t>(in.position());
    span.size = static_cast<size_t>(length);
    blocks.push_back(span);
    in.skip(length);
  }
  return blocks;
}

// Recomputes the trailer of `size` bytes at `p`: the FNV-1a 64 of every byte before it.
inline void seal(uint8_t* p, size_t size) {
  if (size >= kTrailerBytes) {
    qmx::core::store_le64(p + size - kTrailerBytes, qmx::core::fnv1a64(p, size - kTrailerBytes));
  }
}

// Reseals the container and, with `models`, every "QMXM" block first, so that mutations
// reach the model read behind its own checksum as well. True when a model block's trailer
// changed.
inline bool reseal(std::vector<uint8_t>& b, bool models) {
  bool changed = false;
  if (models) {
    for (const BlockSpan& block : find_blocks(b)) {
      if (block.tag != qmx::estimator::kModelTag || block.size < kTrailerBytes) continue;
      uint8_t* trailer = b.data() + block.offset + block.size - kTrailerBytes;
      const uint64_t before = qmx::core::load_le64(trailer);
      seal(b.data() + block.offset, block.size);
      changed = changed || qmx::core::load_le64(trailer) != before;
    }
  }
  seal(b.data(), b.size());
  return changed;
}

inline std::vector<uint8_t> export_all(qmx_context_s* ctx, const qmx_estimator_s* est) {
  uint64_t size = 0;
  if (qmx_estimator_export_size(ctx, est, QMX_EXPORT_ALLOW_TRAINING_ROWS, &size) != QMX_STATUS_OK) std::abort();
  std::vector<uint8_t> out(size);
  uint64_t written = 0;
  if (qmx_estimator_export_to_buffer(ctx, est, QMX_EXPORT_ALLOW_TRAINING_ROWS, out.data(), size, &written) !=
          QMX_STATUS_OK ||
      written != size) {
    std::abort();
  }
  return out;
}

inline constexpr int64_t kMaxTransformWidth = 4096;
// Iterative baselines (BEADS above all) spend a few hundred steps per value and iteration.
inline constexpr double kTransformBudget = 2e5;

// Rough work of one transform row: the width times every integer parameter (iterations,
// windows, orders, levels) and the Gaussian reach; inputs far above the budget are decoded
// and exported but not applied, so each input stays a few milliseconds.
inline double transform_cost(const qmx_estimator_s& est, int64_t width) {
  double cost = static_cast<double>(width);
  const qmx::estimator::MethodSpec& row = est.row();
  std::vector<int64_t> ints;
  std::vector<double> doubles;
  for (int32_t i = 0; i < row.n_params; ++i) {
    ints.clear();
    doubles.clear();
    if (!est.params.resolved(i, ints, doubles)) return INFINITY;
    for (int64_t v : ints) cost *= std::fmax(1.0, std::fabs(static_cast<double>(v)));
    const char* name = row.params[i].name;
    if (std::strcmp(name, "sigma") == 0 || std::strcmp(name, "truncate") == 0) {
      for (double v : doubles) cost *= std::fmax(1.0, std::fabs(v));
    }
  }
  return cost;
}

// The parts of a container that imported (so they read).
inline qmx::estimator::ContainerParts parts_of(qmx_context_s* ctx, const std::vector<uint8_t>& bytes) {
  qmx::estimator::ContainerParts parts;
  if (qmx::estimator::read_container(ctx, bytes.data(), bytes.size(), ~uint64_t{0}, parts) != QMX_STATUS_OK) {
    std::abort();
  }
  return parts;
}

// A container and its re-export carry the same method, effective parameter values, header
// and blocks: entries may come back in the row's order and the writer's ABI minor and patch
// may differ, in the container, in a model block and in the model a classifier head carries
// alike. Parameters compare by their effective lists, doubles by their bits.
inline bool same_parts(const qmx::estimator::ContainerParts& a, const qmx::estimator::ContainerParts& b) {
  if (a.method_index != b.method_index || a.capabilities != b.capabilities || a.n_features_in != b.n_features_in ||
      a.n_outputs != b.n_outputs || a.blocks.size() != b.blocks.size()) {
    return false;
  }
  for (size_t k = 0; k < a.blocks.size(); ++k) {
    const std::vector<uint8_t>& x = a.blocks[k].bytes;
    const std::vector<uint8_t>& y = b.blocks[k].bytes;
    if (a.blocks[k].tag != b.blocks[k].tag || x.size() != y.size()) return false;
    const uint32_t tag = a.blocks[k].tag;
    const bool same = tag == qmx::estimator::kModelTag ? model_fuzz::same_but_writer_abi(x.data(), y.data(), x.size())
                      : tag == qmx::estimator::kClassifierTag
                          ? model_fuzz::same_but_embedded_writer_abi(x.data(), y.data(), x.size())
                          : x == y;
    if (!same) return false;
  }
  const qmx::estimator::MethodSpec& row = qmx::estimator::kMethods[a.method_index];
  for (int32_t i = 0; i < row.n_params; ++i) {
    std::vector<int64_t> ai, bi;
    std::vector<double> ad, bd;
    if (!a.params->resolved(i, ai, ad) || !b.params->resolved(i, bi, bd) || ai != bi || ad.size() != bd.size()) {
      return false;
    }
    if (!ad.empty() && std::memcmp(ad.data(), bd.data(), ad.size() * sizeof(double)) != 0) return false;
  }
  return true;
}

}  // namespace qmxe_fuzz
