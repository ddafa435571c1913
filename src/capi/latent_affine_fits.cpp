// Method-result fits of latent-variable regressions that end in one affine predictor on
// the raw columns: multiblock PLS over column blocks of one X, elastic component
// regression, and ROSA over a list of X blocks. The estimator layer turns their
// containers into linear models.
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "capi/method_result_frame.hpp"
#include "models/extended/ecr.hpp"
#include "models/multiblock/mb_pls.hpp"
#include "models/multiblock/rosa.hpp"
#include "virazo/estimators_fit.h"

using qmx::capi::fit_record;
using qmx::capi::MethodResult;
using qmx::capi::open_frame;
using qmx::capi::put_matrix;
using qmx::capi::put_scalar;

// Fits multiblock PLS where the blocks are runs of columns of a single X, described by a list of
// block sizes.
extern "C" QMX_API qmx_status_t qmx_estimators_mb_pls_fit(qmx_context_s* ctx, const qmx_config_s* config,
                                                          const qmx_matrix_view_t* X, const qmx_matrix_view_t* Y,
                                                          const int64_t* block_sizes, int64_t n_blocks,
                                                          qmx_method_result_s** out) {
  constexpr const char* kName = "qmx_estimators_mb_pls_fit";
  if (const qmx_status_t s = open_frame(ctx, kName, out, {config, X, Y, block_sizes}); s != QMX_STATUS_OK) return s;
  // Has to come before the copy below: a negative count would form an invalid pointer range, and
  // zero would leave no block to fit.
  if (n_blocks < 1) return qmx::capi::refuse_value(ctx, "n_blocks must be >= 1");
  using qmx::core::MbPlsResult;
  return fit_record<MbPlsResult>(
      ctx, kName, out,
      [&](MbPlsResult& record) {
        // The caller's sizes are copied, and the fit receives the copy's pointer and length.
        const std::vector<int64_t> sizes(block_sizes, block_sizes + n_blocks);
        return qmx::core::fit_predict_mb_pls(*ctx, *config, *X, *Y, sizes.data(), sizes.size(), record);
      },
      [&](MethodResult& r, MbPlsResult& record) {
        const auto n = static_cast<int64_t>(record.n_samples);
        const int64_t p = record.n_features, q = record.n_targets;
        // Taken while the record still holds its predictions, which are moved out two statements
        // later.
        const double rmse = qmx::capi::in_sample_rmse(record.predictions, *Y);
        put_scalar(r, "affine_predictor", 1.0);
        put_matrix(r, "predictions", std::move(record.predictions), n, q);
        put_matrix(r, "coefficients", std::move(record.coefficients), p, q);
        // The constant term for raw rows: intercept + x B, with no centres to subtract.
        put_matrix(r, "intercept", std::move(record.intercept), 1, q);
        // Centres and scales are stored alongside the intercept. A reader who applies the raw-row
        // rule above must not also subtract x_mean, or the centring would be counted twice.
        put_matrix(r, "x_mean", std::move(record.x_mean), 1, p);
        put_matrix(r, "x_scale", std::move(record.x_scale), 1, p);
        // One row with one entry per block, using the block count the fit recorded.
        put_matrix(r, "block_weights", std::move(record.block_weights), 1, record.n_blocks);
        put_scalar(r, "n_blocks", record.n_blocks);
        put_scalar(r, "n_components", record.n_components);
        put_scalar(r, "rmse", rmse);
      });
}

// Fits elastic component regression and stores the predictor together with its component matrices,
// so this container is larger than those of the other two fits here.
extern "C" QMX_API qmx_status_t qmx_estimators_ecr_fit(qmx_context_s* ctx, const qmx_config_s* config,
                                                       const qmx_matrix_view_t* X, const qmx_matrix_view_t* Y,
                                                       double alpha, qmx_method_result_s** out) {
  constexpr const char* kName = "qmx_estimators_ecr_fit";
  if (const qmx_status_t s = open_frame(ctx, kName, out, {config, X, Y}); s != QMX_STATUS_OK) return s;
  using qmx::core::EcrResult;
  return fit_record<EcrResult>(
      ctx, kName, out,
      [&](EcrResult& record) { return qmx::core::fit_ecr(*ctx, *config, *X, *Y, alpha, record); },
      [&](MethodResult& r, EcrResult& record) {
        // The component count is the record's, and every p x a, q x a and 1 x a shape below
        // depends on it; using the requested count instead could misstate those shapes.
        const int64_t n = record.n_samples, p = record.n_features, q = record.n_targets, a = record.n_components;
        put_scalar(r, "affine_predictor", 1.0);
        put_matrix(r, "coefficients", std::move(record.coefficients), p, q);
        // Can be moved at once, unlike in the other fits here, because the error is already stored
        // in the record and nothing below reads the predictions again.
        put_matrix(r, "predictions", std::move(record.predictions), n, q);
        put_matrix(r, "x_mean", std::move(record.x_mean), 1, p);
        put_matrix(r, "x_scale", std::move(record.x_scale), 1, p);
        put_matrix(r, "y_mean", std::move(record.y_mean), 1, q);
        put_matrix(r, "y_scale", std::move(record.y_scale), 1, q);
        // The component matrices have one column per component: with 200 columns in X, 2 targets
        // and 5 components, the weights are 200 x 5 and the Y loadings 2 x 5.
        put_matrix(r, "weights_w", std::move(record.weights_w), p, a);
        put_matrix(r, "loadings_p", std::move(record.loadings_p), p, a);
        put_matrix(r, "y_loadings", std::move(record.y_loadings), q, a);
        put_matrix(r, "wstar", std::move(record.wstar), p, a);
        // One value per component in each of these two rows.
        put_matrix(r, "r2x", std::move(record.r2x), 1, a);
        put_matrix(r, "r2y", std::move(record.r2y), 1, a);
        put_scalar(r, "n_samples", static_cast<double>(record.n_samples));
        put_scalar(r, "n_features", record.n_features);
        put_scalar(r, "n_targets", record.n_targets);
        put_scalar(r, "n_components", record.n_components);
        // Echoed from the record and not from the argument.
        put_scalar(r, "alpha", record.alpha);
        // The fit's own error, computed with its predictions.
        put_scalar(r, "rmse", record.rmse);
      });
}

// Fits ROSA over separate X matrices, one view per block, with the component count given as an
// argument next to the configuration.
extern "C" QMX_API qmx_status_t qmx_estimators_rosa_fit(qmx_context_s* ctx, const qmx_config_s* config,
                                                        const qmx_matrix_view_t* blocks, int32_t n_blocks,
                                                        const qmx_matrix_view_t* Y, int32_t n_components,
                                                        qmx_method_result_s** out) {
  constexpr const char* kName = "qmx_estimators_rosa_fit";
  // The frame is opened with the block list and Y, as there is no single X; the views inside the
  // list are not looked at here.
  if (const qmx_status_t s = open_frame(ctx, kName, out, {config, blocks, Y}); s != QMX_STATUS_OK) return s;
  using qmx::core::RosaResult;
  return fit_record<RosaResult>(
      ctx, kName, out,
      [&](RosaResult& record) {
        // A negative count is no list length: it fails as the copy of such a list would,
        // without reading the caller's array. An empty list goes on to the fit, which
        // refuses it.
        if (n_blocks < 0) throw std::length_error("negative block count");
        // Copies the view descriptors only; the cells stay in the caller's memory, which must
        // remain valid during the call. A count of 0 gives an empty vector.
        const std::vector<qmx_matrix_view_t> views(blocks, blocks + n_blocks);
        return qmx::core::fit_rosa(*ctx, *config, views, *Y, n_components, record);
      },
      [&](MethodResult& r, RosaResult& record) {
        // Must precede the move of the predictions on the next line.
        const double rmse = qmx::capi::in_sample_rmse(record.predictions, *Y);
        put_matrix(r, "predictions", std::move(record.predictions), Y->rows, Y->cols);
        // Coefficients and means are passed without a move, together with the caller's own block
        // array. The count cannot be negative here, since packing follows a successful fit and the
        // fit callable throws for a negative count.
        qmx::capi::set_multiblock_affine(r, blocks, n_blocks, record.coefficients, record.x_mean, record.y_mean,
                                         Y->cols);
        // Stored as integers, not as a matrix of doubles like the other arrays.
        r.int_vectors.insert_or_assign("selected_block_per_component", std::move(record.selected_block_per_component));
        put_scalar(r, "n_components", record.n_components);
        put_scalar(r, "rmse", rmse);
      });
}
