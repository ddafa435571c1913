// Which registry rows hold a component count the caller asks for, and the rows whose count is
// a cap by their own definition. Shared by the tests that hold every row to counts past what
// its data hold, so that a row named here is named once. Public C interface only.
#pragma once

#include <cstdint>
#include <cstring>

#include "virazo.h"

namespace asked_counts {

struct Exception {
  const char* id;
  const char* why;
};

// Rows whose count is a cap by their own definition, never past the data: they take fewer
// components where the data hold fewer, and say how many (or add columns of their own).
inline constexpr Exception kClampsByDefinition[] = {
    {"models.heads.pls_glm", "an upper limit on the components extracted, reported"},
    {"models.heads.pls_cox", "an upper limit on the components extracted, reported"},
    {"models.multiblock.mir_pls", "the count is cut to the targets"},
    {"selection.uve", "adds noise columns: not bounded by X's rank"},
    {"selection.emcuve", "adds noise columns: not bounded by X's rank"},
    {"filters.high_leverage", "k = min(n_components, n - 1, p) by definition"},
    {"filters.x_outlier", "k = min(n_components, n / 3) by definition"},
    {"utilities.transfer_metrics", "k = min(positive eigenvalues, p, n_components, n) by definition"},
};

// The row's entry in kClampsByDefinition, or null.
inline const Exception* clamp_of(const char* id) {
  for (const Exception& e : kClampsByDefinition) {
    if (std::strcmp(e.id, id) == 0) return &e;
  }
  return nullptr;
}

// A row holds an asked count when it has an int parameter "n_components". Counts that are
// search ceilings ("max_components") or fractions (double "n_components") are not asked.
inline bool holds_count(int32_t method) {
  qmx_method_info_v1_t info{};
  info.struct_size = sizeof info;
  if (qmx_method_info_v1(method, &info) != QMX_STATUS_OK) return false;
  for (int32_t i = 0; i < info.n_params; ++i) {
    qmx_method_param_info_v1_t param{};
    param.struct_size = sizeof param;
    if (qmx_method_param_info_v1(method, i, &param) == QMX_STATUS_OK && std::strcmp(param.name, "n_components") == 0 &&
        param.type == QMX_METHOD_PARAM_INT) {
      return true;
    }
  }
  return false;
}

}  // namespace asked_counts
