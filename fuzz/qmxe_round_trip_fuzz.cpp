// Imports arbitrary bytes (with the trailers of the container and of its model blocks
// recomputed, so mutations reach the fields and the model read) as a "QMXE" estimator;
// whatever imports is exported again and must carry the same method, effective parameter
// values, header and blocks as the input (entries may come back in the row's order, the
// writer's ABI minor and patch may differ, in the container, in a model block and in the model
// a classifier head carries alike), and importing that export and exporting once more must
// give back the very same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "estimator/classifier_adapter.hpp"
#include "estimator/container.hpp"
#include "estimator/model_adapter.hpp"
#include "model_fuzz_support.hpp"
#include "qmxe_fuzz_support.hpp"
#include "virazo.h"

namespace {

using qmx::estimator::ContainerParts;

ContainerParts parts_of(qmx_context_s* ctx, const std::vector<uint8_t>& bytes) {
  ContainerParts parts;
  if (qmx::estimator::read_container(ctx, bytes.data(), bytes.size(), ~uint64_t{0}, parts) != QMX_STATUS_OK) {
    std::abort();
  }
  return parts;
}

// Parameters compare by their effective lists, doubles by their bits.
bool same_parts(const ContainerParts& a, const ContainerParts& b) {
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* raw, size_t size) {
  if (size < 28) return 0;
  std::vector<uint8_t> sealed(raw, raw + size);
  qmxe_fuzz::reseal(sealed, true);
  qmx_context_s* ctx = qmxe_fuzz::make_context();
  qmx_estimator_s* first = nullptr;
  if (qmx_estimator_import_from_buffer(ctx, sealed.data(), size, &first) != QMX_STATUS_OK) {
    qmx_context_destroy(ctx);
    return 0;
  }
  const std::vector<uint8_t> exported = qmxe_fuzz::export_all(ctx, first);
  // The same buffer size: the writer emits every field the reader consumed, nothing more.
  if (exported.size() != size || !same_parts(parts_of(ctx, sealed), parts_of(ctx, exported))) std::abort();
  qmx_estimator_s* second = nullptr;
  if (qmx_estimator_import_from_buffer(ctx, exported.data(), exported.size(), &second) != QMX_STATUS_OK) std::abort();
  if (qmxe_fuzz::export_all(ctx, second) != exported) std::abort();
  qmx_estimator_destroy(second);
  qmx_estimator_destroy(first);
  qmx_context_destroy(ctx);
  return 0;
}
