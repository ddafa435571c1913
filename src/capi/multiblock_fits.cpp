// Method-result fits whose input is more than one plain X: N-PLS on unfolded three-way
// arrays, O2PLS, and the block-list fits SO-PLS and OnPLS.
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "capi/method_result_frame.hpp"
#include "models/extended/n_pls.hpp"
#include "models/multiblock/o2pls.hpp"
#include "models/multiblock/on_pls.hpp"
#include "models/multiblock/so_pls.hpp"
#include "virazo/estimators_fit.h"

using qmx::capi::fit_record;
using qmx::capi::MethodResult;
using qmx::capi::put_indexed_matrix;
using qmx::capi::ResultHolder;
using qmx::capi::new_result;
using qmx::capi::open_frame;
using qmx::capi::put_matrix;
using qmx::capi::put_scalar;
using qmx::capi::run_frame;

namespace {

// A component matrix of a route that may not compute it: left out when the route left it
// empty although its shape asks for values.
void put_if_computed(MethodResult& r, const char* name, std::vector<double>& values, int64_t rows, int64_t cols) {
  // Emptiness alone does not drop the entry. When a dimension is 0 an empty vector is the correct
  // content, so it is still stored: O2PLS with 5 features and no X-orthogonal component yields a 5
  // x 0 "w_x_orthogonal", while an empty vector for a 5 x 2 shape is left out.
  if (values.empty() && rows > 0 && cols > 0) return;
  put_matrix(r, name, std::move(values), rows, cols);
}

// Owned copies of the caller's block views (not of the data they borrow).
std::vector<qmx_matrix_view_t> copy_blocks(const qmx_matrix_view_t* blocks, int32_t n_blocks) {
  // A negative count becomes 0, giving an empty list instead of an end pointer that lies before
  // the start.
  return std::vector<qmx_matrix_view_t>(blocks, blocks + (n_blocks > 0 ? n_blocks : 0));
}

}  // namespace

// Fits N-PLS, then predicts the training X again with the fitted record to report "predictions"
// and "rmse". The prediction has a status of its own, so the body runs directly in run_frame,
// where either call can end it early.
extern "C" QMX_API qmx_status_t qmx_estimators_n_pls_fit(qmx_context_s* ctx, const qmx_config_s* config,
                                                         const qmx_matrix_view_t* X, int32_t mode_j, int32_t mode_k,
                                                         const qmx_matrix_view_t* Y, qmx_method_result_s** out) {
  constexpr const char* kName = "qmx_estimators_n_pls_fit";
  // This must come before the body, which dereferences config, X and Y without testing them again.
  if (const qmx_status_t s = open_frame(ctx, kName, out, {config, X, Y}); s != QMX_STATUS_OK) return s;
  return run_frame(ctx, kName, out, [&](ResultHolder& result) {
    qmx::core::NPlsResult record;
    if (const qmx_status_t s = qmx::core::fit_n_pls(*ctx, *config, *X, mode_j, mode_k, *Y, record);
        s != QMX_STATUS_OK) {
      return s;
    }
    // The container is created only after the fit has succeeded, so a refused fit returns with
    // none made.
    result = new_result();
    MethodResult& r = *result;
    std::vector<double> predictions;
    // The prediction reads the record, so it has to run before the packing below moves the
    // record's vectors out.
    if (const qmx_status_t s = qmx::core::predict_n_pls(*ctx, record, *X, predictions); s != QMX_STATUS_OK) return s;
    // Computed here because "predictions" is moved into the container further down.
    const double rmse = qmx::capi::in_sample_rmse(predictions, *Y);
    // Widening mode_j first keeps the product in 64 bits: modes of 50,000 and 50,000 give
    // 2,500,000,000, which a 32-bit int cannot hold.
    const int64_t jk = int64_t{record.mode_j} * record.mode_k, q = record.n_targets, a = record.n_components;
    const auto n = static_cast<int64_t>(record.n_samples);
    put_scalar(r, "affine_predictor", 1.0);
    // One row per cell of the unfolded array and one column per target: modes 4 and 3 with 2
    // targets give 12 x 2, and "x_mean" is then 1 x 12.
    put_matrix(r, "coefficients", std::move(record.coefficients), jk, q);
    put_matrix(r, "w_j", std::move(record.w_j), record.mode_j, a);
    put_matrix(r, "w_k", std::move(record.w_k), record.mode_k, a);
    put_matrix(r, "scores_t", std::move(record.scores_t), n, a);
    put_matrix(r, "x_mean", std::move(record.x_mean), 1, jk);
    put_matrix(r, "y_mean", std::move(record.y_mean), 1, q);
    put_matrix(r, "predictions", std::move(predictions), n, q);
    put_scalar(r, "rmse", rmse);
    return QMX_STATUS_OK;
  });
}

// Fits O2PLS through fit_record, which takes one callback to fill the record and another to pack
// it. The three component counts are handed to the algorithm unchecked.
extern "C" QMX_API qmx_status_t qmx_estimators_o2pls_fit(qmx_context_s* ctx, const qmx_config_s* config,
                                                         const qmx_matrix_view_t* X, const qmx_matrix_view_t* Y,
                                                         int32_t n_predictive, int32_t n_x_orthogonal,
                                                         int32_t n_y_orthogonal, qmx_method_result_s** out) {
  constexpr const char* kName = "qmx_estimators_o2pls_fit";
  if (const qmx_status_t s = open_frame(ctx, kName, out, {config, X, Y}); s != QMX_STATUS_OK) return s;
  using qmx::core::O2PlsResult;
  return fit_record<O2PlsResult>(
      ctx, kName, out,
      [&](O2PlsResult& record) {
        return qmx::core::fit_o2pls(*ctx, *config, *X, *Y, n_predictive, n_x_orthogonal, n_y_orthogonal, record);
      },
      [&](MethodResult& r, O2PlsResult& record) {
        // Shapes follow the counts the record reports, not the arguments, so they describe what
        // the fit produced.
        const int64_t p = record.n_features, q = record.n_targets;
        const int64_t kp = record.n_predictive, kx = record.n_x_orthogonal, ky = record.n_y_orthogonal;
        // The SVD route returns only the coefficients and zero means.
        put_if_computed(r, "w_predictive", record.w_predictive, p, kp);
        put_if_computed(r, "c_predictive", record.c_predictive, q, kp);
        put_if_computed(r, "w_x_orthogonal", record.w_x_orthogonal, p, kx);
        put_if_computed(r, "c_y_orthogonal", record.c_y_orthogonal, q, ky);
        // One value per predictive component, stored as a single row.
        put_if_computed(r, "b_predictive", record.b_predictive, 1, kp);
        // This consumes the coefficients and both means, so nothing after it may read them from
        // the record.
        qmx::capi::pack_affine_fit(r, std::move(record.coefficients), std::move(record.x_mean),
                                   std::move(record.y_mean), p, q, *X, *Y);
        put_scalar(r, "affine_predictor", 1.0);
      });
}

// Fits SO-PLS on a list of X blocks with one component count per block. The list lengths are
// tested here because raw pointers carry no size and the copies below trust n_blocks.
extern "C" QMX_API qmx_status_t qmx_estimators_so_pls_fit(qmx_context_s* ctx, const qmx_config_s* config,
                                                          const qmx_matrix_view_t* blocks, int32_t n_blocks,
                                                          const qmx_matrix_view_t* Y,
                                                          const int32_t* n_components_per_block,
                                                          size_t n_components_per_block_size,
                                                          qmx_method_result_s** out) {
  constexpr const char* kName = "qmx_estimators_so_pls_fit";
  if (const qmx_status_t s = open_frame(ctx, kName, out, {config, Y, n_components_per_block, blocks});
      s != QMX_STATUS_OK) {
    return s;
  }
  // Tested before the cast below, where -1 would turn into the largest size_t value.
  if (n_blocks < 1) return qmx::capi::refuse_value(ctx, "n_blocks must be >= 1");
  if (n_components_per_block_size != static_cast<size_t>(n_blocks)) {
    return qmx::capi::refuse_shape(ctx, "n_components_per_block_size must equal n_blocks");
  }
  using qmx::core::SoPlsResult;
  return fit_record<SoPlsResult>(
      ctx, kName, out,
      [&](SoPlsResult& record) {
        // The copies allocate, so they are made inside the callback, where the frame can turn an
        // exception into a status.
        const std::vector<qmx_matrix_view_t> views = copy_blocks(blocks, n_blocks);
        // Reads exactly n_blocks integers, which the size comparison above has matched to the
        // caller's stated length.
        const std::vector<int32_t> counts(n_components_per_block, n_components_per_block + n_blocks);
        return qmx::core::fit_so_pls(*ctx, *config, views, *Y, counts, record);
      },
      [&](MethodResult& r, SoPlsResult& record) {
        // The error has to be taken before the next statement moves the predictions away.
        const double rmse = qmx::capi::in_sample_rmse(record.predictions, *Y);
        put_matrix(r, "predictions", std::move(record.predictions), Y->rows, Y->cols);
        qmx::capi::set_multiblock_affine(r, blocks, n_blocks, record.coefficients, record.x_mean, record.y_mean,
                                         Y->cols);
        put_scalar(r, "n_blocks", record.n_blocks);
        put_scalar(r, "rmse", rmse);
      });
}

// Fits OnPLS, which has no Y: the blocks are modelled against each other, with n_joint shared
// components and a separate unique count for each block.
extern "C" QMX_API qmx_status_t qmx_estimators_on_pls_fit(qmx_context_s* ctx, const qmx_config_s* config,
                                                          const qmx_matrix_view_t* blocks, int32_t n_blocks,
                                                          int32_t n_joint, const int32_t* n_unique_per_block,
                                                          size_t n_unique_per_block_size, qmx_method_result_s** out) {
  constexpr const char* kName = "qmx_estimators_on_pls_fit";
  if (const qmx_status_t s = open_frame(ctx, kName, out, {config, blocks, n_unique_per_block}); s != QMX_STATUS_OK) {
    return s;
  }
  // A negative count never equals a size; the algorithm refuses unusable block lists.
  if (n_blocks < 0 || n_unique_per_block_size != static_cast<size_t>(n_blocks)) {
    // Three blocks with two counts are refused here, while zero blocks with zero counts pass on to
    // the algorithm.
    return qmx::capi::refuse_shape(ctx, "n_unique_per_block_size must equal n_blocks");
  }
  using qmx::core::OnPlsResult;
  return fit_record<OnPlsResult>(
      ctx, kName, out,
      [&](OnPlsResult& record) {
        const std::vector<qmx_matrix_view_t> views = copy_blocks(blocks, n_blocks);
        const std::vector<int32_t> counts(n_unique_per_block, n_unique_per_block + n_blocks);
        return qmx::core::fit_on_pls(*ctx, *config, views, n_joint, counts, record);
      },
      [&](MethodResult& r, OnPlsResult& record) {
        // The loop indexes the caller's raw block array by the record's count, and nothing else
        // bounds that access. The at() calls protect only the record's own vectors.
        if (record.n_blocks > n_blocks) throw std::logic_error("OnPLS reported more blocks than it was given");
        // The first block's row count serves for the scores and reconstructions of all blocks. It
        // is read only when at least one block exists.
        const int64_t n = record.n_blocks > 0 ? blocks[0].rows : 0, j = record.n_joint;
        for (int32_t i = 0; i < record.n_blocks; ++i) {
          const auto b = static_cast<size_t>(i);
          // The width comes from the caller's view and the unique count from the record. A 20 x 6
          // block with 2 joint and 1 unique components gives loadings of 6 x 2 and 6 x 1, scores
          // of 20 x 2 and a reconstruction of 20 x 6.
          const int64_t p_i = blocks[i].cols, u_i = record.n_unique_per_block.at(b);
          put_indexed_matrix(r, "joint_loadings_", i, std::move(record.joint_loadings.at(b)), p_i, j);
          put_indexed_matrix(r, "unique_loadings_", i, std::move(record.unique_loadings.at(b)), p_i, u_i);
          put_indexed_matrix(r, "joint_scores_", i, std::move(record.joint_scores.at(b)), n, j);
          put_indexed_matrix(r, "block_reconstruction_", i, std::move(record.block_reconstruction.at(b)), n, p_i);
        }
        put_scalar(r, "n_blocks", record.n_blocks);
        put_scalar(r, "n_joint", record.n_joint);
      });
}
