// Imports arbitrary "QMXF" bytes (also with the checksum recomputed) under a fixed recipe;
// what imports is exported, imported again and must give the same outputs and bytes.
#include "multimodal_fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  multimodal_fuzz::run<multimodal_fuzz::PipelineOps>(data, size, true);
  return 0;
}
