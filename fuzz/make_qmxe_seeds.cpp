// Writes one "QMXE" seed per serializable method into the given directories: the export of
// the method fitted as in the round-trip test table (tests/estimator/qmxe_cases.hpp), named
// after its id. Not part of the build; compile it by hand against the objects of a
// sanitizer build, e.g.
//   g++ -std=c++20 -fsanitize=address,undefined -Iinclude -Isrc -Itests/estimator fuzz/make_qmxe_seeds.cpp
//       $(find build/test/CMakeFiles/virazo_objects.dir -name '*.o') -o /tmp/qmxe_seeds
//   /tmp/qmxe_seeds fuzz/corpus/qmxe_decode fuzz/corpus/qmxe_round_trip
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "qmxe_cases.hpp"
#include "virazo.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s corpus_dir...\n", argv[0]);
    return 2;
  }
  const qmxe_cases::FitData data = qmxe_cases::make_fit_data();
  int failures = 0;
  for (const qmxe_cases::Case& c : qmxe_cases::cases()) {
    qmx_context_s* ctx = nullptr;
    qmx_context_create(&ctx);
    qmx_estimator_s* est = nullptr;
    qmx_status_t status = qmxe_cases::fit_case(ctx, c, data, &est);
    uint64_t size = 0;
    if (status == QMX_STATUS_OK) status = qmx_estimator_export_size(ctx, est, QMX_EXPORT_ALLOW_TRAINING_ROWS, &size);
    std::vector<uint8_t> bytes(size);
    if (status == QMX_STATUS_OK) {
      status = qmx_estimator_export_to_buffer(ctx, est, QMX_EXPORT_ALLOW_TRAINING_ROWS, bytes.data(), size, &size);
    }
    if (status != QMX_STATUS_OK) {
      std::fprintf(stderr, "%s: %d %s\n", c.id, static_cast<int>(status), qmx_context_last_error(ctx));
      ++failures;
    } else {
      for (int d = 1; d < argc; ++d) {
        std::ofstream out(std::string(argv[d]) + "/" + c.id, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
      }
      std::printf("%-52s %zu bytes\n", c.id, bytes.size());
    }
    qmx_estimator_destroy(est);
    qmx_context_destroy(ctx);
  }
  return failures == 0 ? 0 : 1;
}
