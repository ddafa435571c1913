// Writes one "QMXE" seed per serializable method into the given directories: the export of
// the method fitted as in the round-trip test table (tests/estimator/qmxe_cases.hpp), named
// after its id; then the Savitzky-Golay filter in "interp" mode, whose edge fit is built at
// import: at degree 0 (the fit on the raw positions, uncompared), at low and full degree
// (raw and Legendre fits agree; the raw one is kept), at window 31, degree 8 (they do not; the
// Legendre fit is kept), and with the derivative past the degree (no edge fit). Not part of
// the build; compile it by hand against the objects of a sanitizer build, e.g.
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

namespace {

using qmxe_cases::Case;

struct Extra {
  const char* name;
  Case c;
};

const std::vector<Extra>& interp_cases() {
  static const char* const kSavgol = "preprocessing.derivatives.savitzky_golay";
  static const std::vector<Extra> table = {
      {"preprocessing.derivatives.savitzky_golay.interp_degree_0",
       {kSavgol, {{"window_length", 5}, {"polyorder", 0}, {"mode", 0, "interp"}}}},
      {"preprocessing.derivatives.savitzky_golay.interp_smooth",
       {kSavgol, {{"window_length", 9}, {"polyorder", 3}, {"mode", 0, "interp"}}}},
      {"preprocessing.derivatives.savitzky_golay.interp_deriv_2",
       {kSavgol, {{"window_length", 11}, {"polyorder", 4}, {"deriv", 2}, {"delta", 0.5}, {"mode", 0, "interp"}}}},
      {"preprocessing.derivatives.savitzky_golay.interp_full_degree",
       {kSavgol, {{"window_length", 7}, {"polyorder", 6}, {"deriv", 1}, {"mode", 0, "interp"}}}},
      {"preprocessing.derivatives.savitzky_golay.interp_deriv_past_degree",
       {kSavgol, {{"window_length", 7}, {"polyorder", 1}, {"deriv", 3}, {"mode", 0, "interp"}}}},
      {"preprocessing.derivatives.savitzky_golay.interp_legendre_edges",
       {kSavgol, {{"window_length", 31}, {"polyorder", 8}, {"deriv", 1}, {"mode", 0, "interp"}}}},
  };
  return table;
}

// Fits the case, exports it and writes the bytes as `name` into every directory; false after
// a failure (reported).
bool write_seed(const char* name, const Case& c, const qmxe_cases::FitData& data, char** dirs, int n_dirs) {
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
    std::fprintf(stderr, "%s: %d %s\n", name, static_cast<int>(status), qmx_context_last_error(ctx));
  } else {
    for (int d = 0; d < n_dirs; ++d) {
      std::ofstream out(std::string(dirs[d]) + "/" + name, std::ios::binary);
      out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    std::printf("%-52s %zu bytes\n", name, bytes.size());
  }
  qmx_estimator_destroy(est);
  qmx_context_destroy(ctx);
  return status == QMX_STATUS_OK;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s corpus_dir...\n", argv[0]);
    return 2;
  }
  const qmxe_cases::FitData data = qmxe_cases::make_fit_data();
  int failures = 0;
  for (const Case& c : qmxe_cases::cases()) failures += write_seed(c.id, c, data, argv + 1, argc - 1) ? 0 : 1;
  for (const Extra& e : interp_cases()) failures += write_seed(e.name, e.c, data, argv + 1, argc - 1) ? 0 : 1;
  return failures == 0 ? 0 : 1;
}
