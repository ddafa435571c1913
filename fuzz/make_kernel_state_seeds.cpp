// Writes one seed per kernel kind into the given directories: the kind's index, the width,
// then the state saved after fitting it on small data. Not part of the build; compile it
// by hand against the objects of a sanitizer build, e.g.
//   g++ -std=c++20 -fsanitize=address,undefined -Iinclude -Isrc -Ifuzz fuzz/make_kernel_state_seeds.cpp
//       $(find build/<dir>/CMakeFiles/virazo_objects.dir -name '*.o') -o /tmp/seeds
//   /tmp/seeds fuzz/corpus/kernel_state_decode fuzz/corpus/kernel_state_round_trip
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "kernel_state_table.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s corpus_dir...\n", argv[0]);
    return 2;
  }
  const kernel_state::FitData data = kernel_state::make_fit_data(kernel_state::kSeedRows, kernel_state::kSeedWidth);
  const int64_t width_field = kernel_state::kSeedWidth - 1;
  int failures = 0;
  for (size_t i = 0; i < kernel_state::kKindCount; ++i) {
    const kernel_state::Kind& kind = kernel_state::kKinds[i];
    void* state = kind.make();
    qmx_state_writer_s writer;
    writer.bytes = {static_cast<unsigned char>(i), static_cast<unsigned char>(width_field & 0xff),
                    static_cast<unsigned char>(width_field >> 8)};
    const qmx_status_t fitted = state == nullptr ? QMX_STATUS_OUT_OF_MEMORY : kind.fit(state, data);
    const qmx_status_t saved = fitted == QMX_STATUS_OK ? kind.save(state, &writer) : fitted;
    if (state != nullptr) kind.release(state);
    if (saved != QMX_STATUS_OK) {
      std::fprintf(stderr, "%s: fit or save failed with %d\n", kind.name, static_cast<int>(saved));
      ++failures;
      continue;
    }
    for (int d = 1; d < argc; ++d) {
      std::ofstream out(std::string(argv[d]) + "/" + kind.name, std::ios::binary);
      out.write(reinterpret_cast<const char*>(writer.bytes.data()), static_cast<std::streamsize>(writer.bytes.size()));
    }
    std::printf("%-34s %zu bytes\n", kind.name, writer.bytes.size());
  }
  return failures == 0 ? 0 : 1;
}
