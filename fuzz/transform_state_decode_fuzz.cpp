// Feeds arbitrary bytes as the one 'TST1' block of a fitted transform method (byte 0 picks
// the method, byte 1 its parameter set). A refused block leaves the adapter unfitted; a
// block that loads has sane widths, saves again and, when small, transforms rows of its
// width (the kernel-state table's probe rows).
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "kernel_state_table.hpp"
#include "transform_state_table.hpp"

namespace {

// Transforms of loaded states stay below this many output values.
constexpr int64_t kMaxValues = 1 << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  transform_state::Input in;
  if (!transform_state::parse_input(data, size, &in)) return 0;
  const auto params = transform_state::make_params(*in.method, *in.settings);
  const auto adapter = transform_state::make_adapter(*in.method);
  qmx_context_s ctx;
  const qmx_status_t status = adapter->load_state(&ctx, *params, {in.block});
  const int64_t width = adapter->n_features_in();
  const int64_t cols = adapter->transform_cols();
  const int64_t rows = 1 + static_cast<int64_t>(size % 2);
  if (status != QMX_STATUS_OK) {
    // Nothing of a refused block stays behind.
    if (status != QMX_STATUS_CORRUPT_BUFFER || width != 0 || cols != 0) std::abort();
    std::vector<qmx::estimator::StateBlock> blocks;
    const qmx_matrix_view_t v{nullptr, rows, 1, 1, 1, QMX_DTYPE_F64, 0};
    if (adapter->save_state(&ctx, blocks) != QMX_STATUS_NOT_FITTED || !blocks.empty() ||
        adapter->transform(&ctx, v, v) != QMX_STATUS_NOT_FITTED) {
      std::abort();
    }
    return 0;
  }
  if (width < 1 || width > (int64_t{1} << 31) || cols < 1) std::abort();
  std::vector<qmx::estimator::StateBlock> blocks;
  if (adapter->save_state(&ctx, blocks) != QMX_STATUS_OK || blocks.size() != 1) std::abort();
  if (width * rows <= kMaxValues && cols * rows <= kMaxValues) {
    const std::vector<double> x = kernel_state::probe_rows(rows, width);
    std::vector<double> out(static_cast<size_t>(rows * cols));
    const qmx_matrix_view_t xv{const_cast<double*>(x.data()), rows, width, width, 1, QMX_DTYPE_F64, 0};
    const qmx_matrix_view_t ov{out.data(), rows, cols, cols, 1, QMX_DTYPE_F64, 0};
    adapter->transform(&ctx, xv, ov);
  }
  return 0;
}
