// Read-only services on a fitted model: predictions, latent scores and copies of its arrays.
#pragma once

#include <cstdint>
#include <memory>

#include "core/array.hpp"
#include "core/context.hpp"
#include "models/model.hpp"
#include "virazo/common.h"

namespace qmx::core {

using ArrayHolder = std::unique_ptr<Array>;

// out (rows x q, f64 or f32, any strides) = y_mean + (X - x_mean) B, after the model's
// preprocessing recipe when it has one. A NaN or infinity in row i stops the call with
// rows 0 .. i-1 written.
qmx_status_t predict_into(Context* ctx, const Model& model, const qmx_matrix_view_t& X, const qmx_matrix_view_t& out);

// out (rows x K) = ((X - x_mean) / x_scale) R, the latent scores of new rows.
qmx_status_t transform_into(Context* ctx, const Model& model, const qmx_matrix_view_t& X, const qmx_matrix_view_t& out);


// A copy of one model vector (a qmx_model_array_t tag) with its matrix shape; `holder` is
// emptied first and filled only on success.
qmx_status_t model_array(Context* ctx, const Model& model, int32_t tag, ArrayHolder& holder);

}  // namespace qmx::core
