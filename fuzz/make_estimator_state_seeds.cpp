// Writes one seed per estimator-state case into the given directories: the case's index,
// then the block its method saves after a fit on small data under the case's parameters.
// Not part of the build; compile it by hand against the objects of a sanitizer build, e.g.
//   g++ -std=c++20 -fsanitize=address,undefined -Iinclude -Isrc -Ifuzz fuzz/make_estimator_state_seeds.cpp
//       $(find build/test/CMakeFiles/virazo_objects.dir -name '*.o') -o /tmp/estimator_seeds
//   /tmp/estimator_seeds fuzz/corpus/estimator_state_decode
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "estimator/adapter.hpp"
#include "estimator_state_table.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s corpus_dir...\n", argv[0]);
    return 2;
  }
  // 15 rows of 16 smooth columns; a positive response, three classes, survival times with
  // events, a target instrument's copy and two column blocks.
  constexpr int64_t kRows = 15;
  constexpr int64_t kCols = 16;
  std::vector<double> X, target, y, survival;
  std::vector<int64_t> labels;
  for (int64_t i = 0; i < kRows; ++i) {
    double response = 0.5;
    for (int64_t j = 0; j < kCols; ++j) {
      const double x = 1.0 + 0.4 * std::sin(0.61 * static_cast<double>(i * (j + 1)) + 0.3 * static_cast<double>(j)) +
                       0.2 * static_cast<double>(i % 3) * std::cos(0.4 * static_cast<double>(j));
      X.push_back(x);
      target.push_back(1.04 * x + 0.01 * static_cast<double>(j));
      if (j % 5 == 1) response += x * (1.0 + 0.2 * static_cast<double>(j));
    }
    y.push_back(response);
    labels.push_back(10 * (i % 3) - 4);
    survival.push_back(1.0 + response);
    survival.push_back(i % 4 == 3 ? 0.0 : 1.0);
  }
  const std::vector<int64_t> blocks = {6, 10};
  const qmx_matrix_view_t Xv{X.data(), kRows, kCols, kCols, 1, QMX_DTYPE_F64, 0};
  const qmx_matrix_view_t Tv{target.data(), kRows, kCols, kCols, 1, QMX_DTYPE_F64, 0};
  const qmx_matrix_view_t yv{y.data(), kRows, 1, 1, 1, QMX_DTYPE_F64, 0};
  const qmx_matrix_view_t sv{survival.data(), kRows, 2, 2, 1, QMX_DTYPE_F64, 0};

  const std::vector<adapter_state::Case>& cases = estimator_state::cases();
  int failures = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    const adapter_state::Case& c = cases[i];
    const std::string tag = c.tag;
    qmx::estimator::FitInputs inputs;
    inputs.X = &Xv;
    if (tag == "CLS1") {
      inputs.labels = labels.data();
      inputs.n_labels = kRows;
    } else if (tag == "REG1") {
      inputs.y = std::string(c.name) == "pls_cox" ? &sv : &yv;
    } else if (tag == "TST1") {
      inputs.target_domain = &Tv;
    } else {
      inputs.blocks = blocks.data();
      inputs.n_blocks = static_cast<int64_t>(blocks.size());
    }
    const qmx::estimator::Params params = adapter_state::params_of(c);
    const auto adapter = adapter_state::adapter_of(c);
    qmx_context_s ctx;
    std::vector<qmx::estimator::StateBlock> saved;
    qmx_status_t status = adapter->fit(&ctx, params, inputs);
    if (status == QMX_STATUS_OK) status = adapter->save_state(&ctx, saved);
    if (status != QMX_STATUS_OK) {
      std::fprintf(stderr, "%s: %d %s\n", c.name, static_cast<int>(status), ctx.error);
      ++failures;
      continue;
    }
    std::vector<uint8_t> seed = {static_cast<uint8_t>(i)};
    seed.insert(seed.end(), saved[0].bytes.begin(), saved[0].bytes.end());
    for (int d = 1; d < argc; ++d) {
      std::ofstream out(std::string(argv[d]) + "/" + c.name, std::ios::binary);
      out.write(reinterpret_cast<const char*>(seed.data()), static_cast<std::streamsize>(seed.size()));
    }
    std::printf("%-24s %zu bytes\n", c.name, seed.size());
  }
  return failures == 0 ? 0 : 1;
}
