// Class labels of the discriminant fits: integer class ids counted from 0, their count,
// one-hot indicator matrices, the arg-max rule of predictions, and the request checks that
// PLS-LDA and PLS-logistic share.
#pragma once

#include <cstdint>
#include <vector>

#include "core/config.hpp"
#include "core/context.hpp"
#include "virazo/common.h"

namespace qmx::core {

// The class count K = max(0, largest label) + 1 of a label vector (1 when it is empty),
// formed in 64 bits: 1 "class labels must be non-negative" at the first negative label,
// 1 "class labels must be below 2147483647" when K would not fit the 32-bit class count.
qmx_status_t class_count_of(Context& ctx, const std::vector<int32_t>& labels, int64_t& K);

// Y (n x K, row-major) with Y[i][labels[i]] = 1 and zeros elsewhere, and the row count of
// every class. Labels must lie in [0, K).
template <class T>
void one_hot(const std::vector<int32_t>& labels, int64_t K, std::vector<T>& Y, std::vector<int64_t>& counts) {
  const size_t n = labels.size();
  const size_t k = static_cast<size_t>(K);
  Y.assign(n * k, T(0));
  counts.assign(k, 0);
  for (size_t i = 0; i < n; ++i) {
    const size_t c = static_cast<size_t>(labels[i]);
    Y[i * k + c] = T(1);
    ++counts[c];
  }
}

// The predicted class of one row of K scores: scanning upward from class 0, a class wins
// only with a strictly greater score, so ties keep the lowest id and NaN never wins.
int32_t predicted_class(const double* scores, int64_t K) noexcept;

// The request checks of the score-head fits, in their order: X a valid (its view
// status, "X matrix view is invalid: %s"), F64 or F32 (4) and non-empty (1) matrix;
// n_classes at least 2; the configuration's n_components at least 1 (else 1 with
// `component_message`); a valid labels view holding one entry per X row (3, or 1 when its
// extent overflows).
qmx_status_t check_score_head_request(Context& ctx, const Config& config, const qmx_matrix_view_t& X,
                                      const qmx_matrix_view_t& labels, int32_t n_classes,
                                      const char* component_message);

// The labels view read row by row (F64, F32, I32 or I64): 1 "labels must be integer class
// ids in [0, %d)" at the first entry that is not a finite integer in [0, n_classes).
qmx_status_t read_label_view(Context& ctx, const qmx_matrix_view_t& labels, int32_t n_classes,
                             std::vector<int32_t>& out);

}  // namespace qmx::core
