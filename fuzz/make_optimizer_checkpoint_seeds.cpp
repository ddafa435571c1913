// Writes one optimizer checkpoint seed per sampler into the given directories: the scenario
// optimizer of optimizer_checkpoint_support.hpp (every trial status, reports, prunes and,
// where allowed, a queue), named after its sampler. Not part of the build; compile it by
// hand against the objects of a sanitizer build, e.g.
//   g++ -std=c++20 -fsanitize=address,undefined -Iinclude -Isrc fuzz/make_optimizer_checkpoint_seeds.cpp
//       $(find build/test/CMakeFiles/virazo_objects.dir -name '*.o') -o /tmp/optimizer_seeds
//   /tmp/optimizer_seeds fuzz/corpus/optimizer_checkpoint_decode fuzz/corpus/optimizer_checkpoint_round_trip
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "optimizer/checkpoint.hpp"
#include "optimizer_checkpoint_support.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s corpus_dir...\n", argv[0]);
    return 2;
  }
  static const char* const kNames[] = {"random", "sobol", "lhs", "ternary", "ga", "pso", "cmaes", "tpe", "gp_ei"};
  for (uint32_t sampler = 0; sampler < 9; ++sampler) {
    auto opt = optimizer_checkpoint::scenario(sampler);
    std::vector<unsigned char> bytes;
    if (!opt || qmx::core::opt::save_optimizer_checkpoint(*opt, bytes) != QMX_STATUS_OK) {
      std::fprintf(stderr, "no checkpoint for %s\n", kNames[sampler]);
      return 1;
    }
    for (int d = 1; d < argc; ++d) {
      std::ofstream out(std::string(argv[d]) + "/" + kNames[sampler], std::ios::binary);
      out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
  }
  return 0;
}
