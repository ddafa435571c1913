// Writes one seed per adapter-state case into the given directories: the case's index,
// then the block its method saves after a fit on small data under the case's parameters
// (the X-outlier filter, which saves nothing, gets a bare width). Not part of the build;
// compile it by hand against the objects of a sanitizer build, e.g.
//   g++ -std=c++20 -fsanitize=address,undefined -Iinclude -Isrc -Ifuzz fuzz/make_adapter_state_seeds.cpp
//       $(find build/test/CMakeFiles/virazo_objects.dir -name '*.o') -o /tmp/adapter_seeds
//   /tmp/adapter_seeds fuzz/corpus/adapter_state_decode fuzz/corpus/adapter_state_round_trip
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "adapter_state_table.hpp"
#include "core/byte_cursor.hpp"
#include "estimator/adapter.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s corpus_dir...\n", argv[0]);
    return 2;
  }
  // 15 rows of 16 smooth columns, a response driven by a few of them, one wild row.
  constexpr int64_t kRows = 15;
  constexpr int64_t kCols = 16;
  std::vector<double> X, y;
  for (int64_t i = 0; i < kRows; ++i) {
    double response = 0.5;
    for (int64_t j = 0; j < kCols; ++j) {
      const double x = 1.0 + 0.4 * std::sin(0.61 * static_cast<double>(i * (j + 1)) + 0.3 * static_cast<double>(j));
      X.push_back(i == 9 ? 6.0 * x : x);
      if (j % 5 == 1) response += x * (1.0 + 0.2 * static_cast<double>(j));
    }
    y.push_back(response);
  }
  const qmx_matrix_view_t Xv{X.data(), kRows, kCols, kCols, 1, QMX_DTYPE_F64, 0};
  const qmx_matrix_view_t yv{y.data(), kRows, 1, 1, 1, QMX_DTYPE_F64, 0};
  qmx::estimator::FitInputs inputs;
  inputs.X = &Xv;
  inputs.y = &yv;

  const std::vector<adapter_state::Case>& cases = adapter_state::cases();
  int failures = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    const adapter_state::Case& c = cases[i];
    const qmx::estimator::Params params = adapter_state::params_of(c);
    const auto adapter = adapter_state::adapter_of(c);
    qmx_context_s ctx;
    std::vector<uint8_t> seed = {static_cast<uint8_t>(i)};
    std::vector<qmx::estimator::StateBlock> blocks;
    qmx_status_t status = adapter->fit(&ctx, params, inputs);
    if (status == QMX_STATUS_OK && (adapter->capabilities() & qmx::estimator::kCapSerializable) == 0) {
      seed.resize(9);
      qmx::core::store_le64(seed.data() + 1, kCols);
    } else {
      if (status == QMX_STATUS_OK) status = adapter->save_state(&ctx, blocks);
      if (status == QMX_STATUS_OK) seed.insert(seed.end(), blocks[0].bytes.begin(), blocks[0].bytes.end());
    }
    if (status != QMX_STATUS_OK) {
      std::fprintf(stderr, "%s: %d %s\n", c.name, static_cast<int>(status), ctx.error);
      ++failures;
      continue;
    }
    for (int d = 1; d < argc; ++d) {
      std::ofstream out(std::string(argv[d]) + "/" + c.name, std::ios::binary);
      out.write(reinterpret_cast<const char*>(seed.data()), static_cast<std::streamsize>(seed.size()));
    }
    std::printf("%-24s %zu bytes\n", c.name, seed.size());
  }
  return failures == 0 ? 0 : 1;
}
