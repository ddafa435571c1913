// The selector, sample-filter, ZAD calibration and ZAD preprocessing state blocks that the
// adapter-state fuzz targets decode,
// one row per case: a registered method, the parameters its block is loaded under (one
// case for each selection rule, one for each filter form) and the block's tag. A block
// reaches load_state from a caller's "QMXE" container, so each load is a decoder of caller
// bytes.
//
// Input layout shared by the targets and the seed generator: byte 0 picks the case (modulo
// the table size), the rest is the block's body.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "../tests/estimator/method_settings.hpp"
#include "estimator/adapter.hpp"
#include "estimator/registry.hpp"

namespace adapter_state {

using estimator_test::Settings;
using qmx::estimator::Adapter;
using qmx::estimator::StateBlock;

struct Case {
  const char* name;
  const char* method_id;
  Settings settings;
  const char (&tag)[5];
};

inline const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"exactly_top_k", "selection.spa", {{"top_k", 3}}, "SEL1"},
      {"at_most_top_k", "selection.vip_spa", {{"top_k", 4}, {"vip_threshold", 0.1}}, "SEL1"},
      {"at_least_min_features", "selection.cars", {{"n_iterations", 8}}, "SEL1"},
      {"at_least_min_selected", "selection.wvc_threshold", {{"min_selected", 3}}, "SEL1"},
      {"uve_minimum", "selection.uve", {{"min_features", 3}, {"noise_features", 8}}, "SEL1"},
      {"ga_range", "selection.ga", {{"max_features", 6}, {"n_generations", 3}, {"population_size", 6}}, "SEL1"},
      {"pso_minimum", "selection.pso", {{"n_swarm", 6}, {"n_iterations", 3}}, "SEL1"},
      {"bve_steps", "selection.bve", {{"n_steps", 4}}, "SEL1"},
      {"rep_sizes", "selection.rep", {{"min_features", 3}, {"remove_count", 2}, {"n_steps", 4}}, "SEL1"},
      {"bipls_blocks", "selection.bipls", {{"interval_width", 3}, {"min_intervals", 2}}, "SEL1"},
      {"sipls_blocks", "selection.sipls", {{"interval_width", 4}, {"combination_size", 2}}, "SEL1"},
      {"irf_windows", "selection.irf", {{"top_k", 2}, {"window_size", 3}, {"n_iterations", 10}}, "SEL1"},
      {"filter_top_k", "filters.variance", {{"top_k", 4}}, "SEL1"},
      {"no_rule", "selection.vissa", {{"n_iterations", 3}, {"n_submodels", 10}}, "SEL1"},
      {"y_outlier", "filters.y_outlier", {{"method", 0, "mad"}}, "SFL1"},
      {"leverage_hat", "filters.high_leverage", {}, "SFL1"},
      {"leverage_pca", "filters.high_leverage", {{"method", 0, "pca"}, {"n_components", 3}}, "SFL1"},
      {"spectral_quality", "filters.spectral_quality", {{"max_value", 5.0}}, "SFL1"},
      {"x_outlier", "filters.x_outlier", {}, "SFL1"},
      {"calibration_pls", "zad_pop.calibration", {{"max_components", 3}}, "CAL1"},
      {"calibration_ridge_grid", "zad_pop.calibration", {{"head", 0, "ridge"}}, "CAL1"},
      {"zad_preprocessing", "zad_pop.zad_preprocessing", {}, "AOP1"},
  };
  return table;
}

// The case's parameter set; aborts on a setting the row refuses (a broken table).
inline qmx::estimator::Params params_of(const Case& c) {
  const qmx::estimator::MethodSpec& row = qmx::estimator::kMethods[qmx::estimator::method_index(c.method_id)];
  qmx::estimator::Params params(row);
  for (const estimator_test::Setting& s : c.settings) {
    if (estimator_test::set_one(&params, s) != QMX_STATUS_OK) std::abort();
  }
  return params;
}

inline std::unique_ptr<Adapter> adapter_of(const Case& c) {
  const qmx::estimator::MethodSpec& row = qmx::estimator::kMethods[qmx::estimator::method_index(c.method_id)];
  return row.make(row);
}

// Loads `body` as the case's only block into a fresh adapter and re-checks it against the
// parameters, as an import does. Null when either refuses; a refused load must leave the
// fresh adapter without a fitted width.
inline std::unique_ptr<Adapter> load(const Case& c, const qmx::estimator::Params& params, const uint8_t* body,
                                     size_t size) {
  std::unique_ptr<Adapter> adapter = adapter_of(c);
  qmx_context_s ctx;
  const std::vector<StateBlock> blocks = {{qmx::estimator::state_tag(c.tag), std::vector<uint8_t>(body, body + size)}};
  const qmx_status_t loaded = adapter->load_state(&ctx, params, blocks);
  if (loaded != QMX_STATUS_OK) {
    if (adapter->n_features_in() != 0) std::abort();
    return nullptr;
  }
  if (adapter->n_features_in() < 1) std::abort();
  if (adapter->check_params(&ctx, params) != QMX_STATUS_OK) return nullptr;
  return adapter;
}

// The body of the one block a loaded adapter saves.
inline std::vector<uint8_t> save(const Adapter& adapter, uint32_t tag) {
  qmx_context_s ctx;
  std::vector<StateBlock> blocks;
  if (adapter.save_state(&ctx, blocks) != QMX_STATUS_OK || blocks.size() != 1 || blocks[0].tag != tag) std::abort();
  return blocks[0].bytes;
}

// Rows the targets push through a loaded adapter: smooth, finite, deterministic.
inline std::vector<double> probe_rows(int64_t rows, int64_t width) {
  std::vector<double> x(static_cast<size_t>(rows * width));
  for (size_t i = 0; i < x.size(); ++i) x[i] = 1.0 + 0.5 * std::sin(0.37 * static_cast<double>(i));
  return x;
}

}  // namespace adapter_state
