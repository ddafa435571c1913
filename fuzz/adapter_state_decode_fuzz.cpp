// Feeds arbitrary bytes to the 'SEL1', 'SFL1', 'CAL1' and 'AOP1' loads of the selector,
// sample-filter, ZAD calibration and ZAD preprocessing adapters (byte 0 picks the case, the
// rest is the block). A block that loads and passes its rule is used: a selection of at most
// its width in unique columns is applied to one or two rows, a filter writes a 0/1 flag per
// row, a calibration predicts and the preprocessing transforms them.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "adapter_state_table.hpp"

namespace {

// Rows wider than this are decoded and checked but not applied.
constexpr int64_t kMaxApplyWidth = 4096;

void use(const qmx::estimator::Adapter& adapter, int64_t rows) {
  const int64_t width = adapter.n_features_in();
  qmx_context_s ctx;
  if (const std::vector<int64_t>* selected = adapter.selected_indices(); selected != nullptr) {
    const auto k = static_cast<int64_t>(selected->size());
    if (k < 1 || k > width || adapter.transform_cols() != k) std::abort();
    std::vector<int64_t> sorted = *selected;
    std::sort(sorted.begin(), sorted.end());
    if (sorted.front() < 0 || sorted.back() >= width || std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
      std::abort();
    }
    if (width > kMaxApplyWidth) return;
    const std::vector<double> x = adapter_state::probe_rows(rows, width);
    std::vector<double> out(static_cast<size_t>(rows * k));
    const qmx_matrix_view_t xv{const_cast<double*>(x.data()), rows, width, width, 1, QMX_DTYPE_F64, 0};
    const qmx_matrix_view_t ov{out.data(), rows, k, k, 1, QMX_DTYPE_F64, 0};
    if (adapter.transform(&ctx, xv, ov) != QMX_STATUS_OK) std::abort();
    for (int64_t i = 0; i < rows; ++i) {
      for (int64_t j = 0; j < k; ++j) {
        if (out[static_cast<size_t>(i * k + j)] != x[static_cast<size_t>(i * width + sorted[static_cast<size_t>(j)])]) {
          std::abort();
        }
      }
    }
    return;
  }
  if (width > kMaxApplyWidth) return;
  const std::vector<double> x = adapter_state::probe_rows(rows, width);
  const qmx_matrix_view_t xv{const_cast<double*>(x.data()), rows, width, width, 1, QMX_DTYPE_F64, 0};
  // A calibration predicts one column; the preprocessing transform keeps the width.
  if ((adapter.capabilities() & qmx::estimator::kCapPredict) != 0) {
    std::vector<double> out(static_cast<size_t>(rows));
    const qmx_matrix_view_t ov{out.data(), rows, 1, 1, 1, QMX_DTYPE_F64, 0};
    adapter.predict(&ctx, xv, ov);
    return;
  }
  if ((adapter.capabilities() & qmx::estimator::kCapTransform) != 0) {
    std::vector<double> out(static_cast<size_t>(rows * width));
    const qmx_matrix_view_t ov{out.data(), rows, width, width, 1, QMX_DTYPE_F64, 0};
    adapter.transform(&ctx, xv, ov);
    return;
  }
  const std::vector<double> y = adapter_state::probe_rows(rows, 1);
  std::vector<uint8_t> mask(static_cast<size_t>(rows), 2);
  const qmx_matrix_view_t yv{const_cast<double*>(y.data()), rows, 1, 1, 1, QMX_DTYPE_F64, 0};
  if (adapter.apply_mask(&ctx, xv, &yv, mask.data()) == QMX_STATUS_OK) {
    for (uint8_t flag : mask) {
      if (flag > 1) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::vector<adapter_state::Case>& cases = adapter_state::cases();
  const adapter_state::Case& c = cases[data[0] % cases.size()];
  const qmx::estimator::Params params = adapter_state::params_of(c);
  const auto adapter = adapter_state::load(c, params, data + 1, size - 1);
  if (adapter != nullptr) use(*adapter, 1 + static_cast<int64_t>(size % 2));
  return 0;
}
