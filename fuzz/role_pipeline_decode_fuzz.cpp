// Feeds a role pipeline's recipe, feature names and "QMXE" states (the bundle of
// role_pipeline_fuzz_support.hpp) to its create and import, with the states as they are and
// again with their trailers recomputed (so mutations reach the fields behind the checksums).
// A refused import must leave the pipeline unfitted; whatever imports must hold together,
// export every state again and run one or two rows when the states promise a cheap apply.
#include "role_pipeline_fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  role_pipeline_fuzz::Bundle bundle;
  if (!role_pipeline_fuzz::parse(data, size, bundle)) return 0;
  role_pipeline_fuzz::decode(bundle, data, size, false);
  if (role_pipeline_fuzz::reseal(bundle)) role_pipeline_fuzz::decode(bundle, data, size, false);
  return 0;
}
