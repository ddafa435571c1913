// Feeds arbitrary bytes to the "QMXF" import under a fixed recipe, as they are and again with
// the checksum recomputed (so mutations reach the fields); what imports runs on fixed views.
#include "multimodal_fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  multimodal_fuzz::run<multimodal_fuzz::PipelineOps>(data, size, false);
  return 0;
}
