// Writes one seed per method and parameter set of the transform-state table into the given
// directories: the method's index, the set's index, then the 'TST1' block of the method
// fitted on the kernel-state table's seed data (y as the response, the axis for the
// resampler, the paired target matrix as the target domain). Not part of the build; compile
// it by hand against the objects of a sanitizer build, e.g.
//   g++ -std=c++20 -fsanitize=address,undefined -Iinclude -Isrc -Ifuzz fuzz/make_transform_state_seeds.cpp
//       $(find build/test/CMakeFiles/virazo_objects.dir -name '*.o') -o /tmp/seeds
//   /tmp/seeds fuzz/corpus/transform_state_decode fuzz/corpus/transform_state_round_trip
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "estimator/estimator.hpp"
#include "kernel_state_table.hpp"
#include "transform_state_table.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s corpus_dir...\n", argv[0]);
    return 2;
  }
  const kernel_state::FitData data = kernel_state::make_fit_data(kernel_state::kSeedRows, kernel_state::kSeedWidth);
  const qmx_matrix_view_t X{const_cast<double*>(data.X.data()), data.rows, data.cols, data.cols, 1, QMX_DTYPE_F64, 0};
  const qmx_matrix_view_t y{const_cast<double*>(data.y.data()), data.rows, 1, 1, 1, QMX_DTYPE_F64, 0};
  const qmx_matrix_view_t T{const_cast<double*>(data.T.data()), data.rows, data.cols, data.cols, 1, QMX_DTYPE_F64, 0};
  int failures = 0;
  const auto& methods = transform_state::methods();
  for (size_t i = 0; i < methods.size(); ++i) {
    const transform_state::Method& m = methods[i];
    for (size_t s = 0; s < m.parameter_sets.size(); ++s) {
      const auto params = transform_state::make_params(m, m.parameter_sets[s]);
      qmx_context_s ctx;
      qmx_estimator_s* est = nullptr;
      qmx_status_t status = qmx_estimator_create(&ctx, m.id, params.get(), &est);
      qmx_fit_inputs_v1_t in{};
      in.struct_size = sizeof in;
      in.X = &X;
      in.y = &y;
      if (status == QMX_STATUS_OK && est->row().inputs[qmx::estimator::kInputAxis] != qmx::estimator::kInputNone) {
        in.axis = data.axis.data();
        in.n_axis = data.cols;
      }
      if (status == QMX_STATUS_OK &&
          est->row().inputs[qmx::estimator::kInputTargetDomain] != qmx::estimator::kInputNone) {
        in.target_domain = &T;
      }
      if (status == QMX_STATUS_OK) status = qmx_estimator_fit(&ctx, est, &in);
      std::vector<qmx::estimator::StateBlock> blocks;
      if (status == QMX_STATUS_OK) status = est->adapter->save_state(&ctx, blocks);
      if (status != QMX_STATUS_OK) {
        std::fprintf(stderr, "%s #%zu: %d %s\n", m.id, s, static_cast<int>(status), ctx.error);
        ++failures;
      } else {
        std::vector<uint8_t> bytes = {static_cast<uint8_t>(i), static_cast<uint8_t>(s)};
        bytes.insert(bytes.end(), blocks[0].bytes.begin(), blocks[0].bytes.end());
        const std::string name = std::string(m.id) + "." + std::to_string(s);
        for (int d = 1; d < argc; ++d) {
          std::ofstream out(std::string(argv[d]) + "/" + name, std::ios::binary);
          out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        }
        std::printf("%-52s %zu bytes\n", name.c_str(), bytes.size());
      }
      qmx_estimator_destroy(est);
    }
  }
  return failures == 0 ? 0 : 1;
}
