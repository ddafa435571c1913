// The classifier, core-regressor, calibration-transfer and OnPLS state blocks that the
// estimator-state fuzz target decodes: a registered method, the parameters its block is
// loaded under and the block's tag, one row per case. Input layout as for the adapter-state
// targets: byte 0 picks the case (modulo the table size), the rest is the block's body.
#pragma once

#include <vector>

#include "adapter_state_table.hpp"

namespace estimator_state {

using adapter_state::Case;

inline const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"pls_lda", "models.classification.pls_lda", {{"n_components", 2}}, "CLS1"},
      {"pls_logistic", "models.classification.pls_logistic", {{"n_components", 2}, {"max_iter", 30}}, "CLS1"},
      {"pls_qda", "models.classification.pls_qda", {{"n_components", 2}}, "CLS1"},
      {"sparse_pls_da", "models.sparse.sparse_pls_da", {{"n_components", 2}}, "CLS1"},
      {"kernel_pls", "models.pls.kernel", {{"n_components", 2}, {"gamma", 0.05}}, "REG1"},
      {"gpr_pls", "models.specialized.gpr_pls", {{"n_components", 2}}, "REG1"},
      {"lw_pls", "models.local.lw_pls", {{"n_components", 2}, {"n_neighbors", 4}, {"mode", 0, "knn"}}, "REG1"},
      {"missing_aware_nipals", "models.specialized.missing_aware_nipals", {{"n_components", 2}}, "REG1"},
      {"pls_glm", "models.heads.pls_glm", {{"n_components", 2}, {"family", 0, "poisson"}}, "REG1"},
      {"pls_cox", "models.heads.pls_cox", {{"n_components", 2}}, "REG1"},
      {"ds", "models.transfer.ds", {}, "TST1"},
      {"pds", "models.transfer.pds", {{"window_half_width", 2}}, "TST1"},
      {"on_pls", "models.multiblock.on_pls", {{"n_joint", 2}, estimator_test::ints("n_unique_per_block", {1, 1})},
       "OPL1"},
  };
  return table;
}

}  // namespace estimator_state
