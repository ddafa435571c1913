// Feeds arbitrary bytes to the 'CLS1', 'REG1', 'TST1' and 'OPL1' loads (byte 0 picks the
// case, the rest is the block). A block that loads is used on one or two probe rows through
// every operation its adapter offers, then saved: the saved block must load again and save
// to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "estimator_state_table.hpp"

namespace {

// Rows wider than this are decoded and checked but not applied.
constexpr int64_t kMaxApplyWidth = 4096;

void use(const qmx::estimator::Adapter& adapter, int64_t rows) {
  const int64_t width = adapter.n_features_in();
  if (width > kMaxApplyWidth) return;
  const uint64_t caps = adapter.capabilities();
  const std::vector<double> x = adapter_state::probe_rows(rows, width);
  const qmx_matrix_view_t xv{const_cast<double*>(x.data()), rows, width, width, 1, QMX_DTYPE_F64, 0};
  qmx_context_s ctx;
  const auto run = [&](int64_t cols, auto&& op) {
    std::vector<double> out(static_cast<size_t>(rows * cols));
    const qmx_matrix_view_t ov{out.data(), rows, cols, cols, 1, QMX_DTYPE_F64, 0};
    (void)op(ov);
  };
  if ((caps & qmx::estimator::kCapTransform) != 0) {
    run(adapter.transform_cols(), [&](const qmx_matrix_view_t& o) { return adapter.transform(&ctx, xv, o); });
  }
  if ((caps & qmx::estimator::kCapPredict) != 0) {
    run(adapter.n_outputs(), [&](const qmx_matrix_view_t& o) { return adapter.predict(&ctx, xv, o); });
  }
  if ((caps & qmx::estimator::kCapDecisionFunction) != 0) {
    run(adapter.n_outputs(), [&](const qmx_matrix_view_t& o) { return adapter.decision_function(&ctx, xv, o); });
  }
  if ((caps & qmx::estimator::kCapPredictProba) != 0) {
    run(adapter.n_outputs(), [&](const qmx_matrix_view_t& o) { return adapter.predict_proba(&ctx, xv, o); });
  }
  if ((caps & qmx::estimator::kCapPredictLabels) != 0) {
    std::vector<int64_t> labels(static_cast<size_t>(rows));
    if (adapter.predict_labels(&ctx, xv, labels.data(), "fuzz") == QMX_STATUS_OK) {
      const std::vector<int64_t>& classes = *adapter.classes();
      for (const int64_t label : labels) {
        bool known = false;
        for (const int64_t c : classes) known = known || c == label;
        if (!known) std::abort();
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::vector<adapter_state::Case>& cases = estimator_state::cases();
  const adapter_state::Case& c = cases[data[0] % cases.size()];
  const qmx::estimator::Params params = adapter_state::params_of(c);
  const auto adapter = adapter_state::load(c, params, data + 1, size - 1);
  if (adapter == nullptr) return 0;
  use(*adapter, 1 + static_cast<int64_t>(size % 2));
  const uint32_t tag = qmx::estimator::state_tag(c.tag);
  const std::vector<uint8_t> saved = adapter_state::save(*adapter, tag);
  const auto again = adapter_state::load(c, params, saved.data(), saved.size());
  if (again == nullptr || adapter_state::save(*again, tag) != saved) std::abort();
  return 0;
}
