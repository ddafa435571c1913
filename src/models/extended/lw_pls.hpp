// Locally weighted PLS: each query is predicted by a PLS model built around it, either a
// weighted PLS1 over every training row with kernel weights of the distance to the query
// ("weighted"), or an ordinary PLS fit on its nearest training rows in autoscaled space
// ("knn"). The mode rides in the configuration's solver: 1 is "knn", any other value
// "weighted".
#pragma once

#include <cstdint>
#include <vector>

#include "core/config.hpp"
#include "core/context.hpp"
#include "virazo/common.h"

namespace qmx::core {

struct LwPlsResult {
  int64_t n_samples = 0;
  int32_t n_features = 0;
  int32_t n_targets = 0;
  int32_t n_components = 0;  // the configuration's count
  int32_t n_neighbors = 0;
  std::vector<double> predictions;        // n x q, each training row predicted as a query
  std::vector<int64_t> neighbor_indices;  // n x k, nearest first (raw space when "weighted")
};

// Validates the training set, lists each training row's nearest rows and predicts every
// training row. X and Y are F64 or F32 with any valid strides. The "knn" mode fits each
// local model through fit_model with the caller's configuration made PLS regression with
// centring and scaling on (its solver, component count and borrowed pointers kept). The
// record is empty after any failure; exceptions become 9 "out of memory while fitting
// LW-PLS" and 255 "unexpected exception while fitting LW-PLS".
qmx_status_t fit_predict_lw_pls(Context& ctx, const Config& config, const qmx_matrix_view_t& X,
                                const qmx_matrix_view_t& Y, int32_t n_neighbors, LwPlsResult& out);

// Predictions (rows(X) x q, row-major) of new rows from a kept training set (n_train x p
// and n_train x q, row-major). Refuses the component and neighbour counts the fit would.
// Running out of memory becomes 9 "out of memory while predicting LW-PLS"; any other
// exception passes to the caller.
qmx_status_t predict_lw_pls(Context& ctx, const Config& config, const std::vector<double>& X_train,
                            const std::vector<double>& Y_train, int64_t n_train, int32_t n_neighbors,
                            const qmx_matrix_view_t& X, std::vector<double>& out);

}  // namespace qmx::core
