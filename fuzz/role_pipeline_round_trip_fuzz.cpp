// Imports a role pipeline bundle (recipe, feature names and "QMXE" states, with the states'
// trailers recomputed so mutations reach their fields); whatever imports exports every state
// again, each carrying what its input did, and those exports imported into the same recipe
// must give the same outputs and export to the very same bytes.
#include "role_pipeline_fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  role_pipeline_fuzz::Bundle bundle;
  if (!role_pipeline_fuzz::parse(data, size, bundle)) return 0;
  role_pipeline_fuzz::reseal(bundle);
  role_pipeline_fuzz::decode(bundle, data, size, true);
  return 0;
}
