// The linear PLS-family regressions and ridge regression as method-result fits: sparse
// SIMPLS and PCR through the model object, the affine-record fits of the extended PLS
// family, and ridge regression, whose record carries its own predictions and error.
#include <utility>
#include <vector>

#include "capi/linear_fits.hpp"
#include "capi/method_result_frame.hpp"
#include "core/config.hpp"
#include "core/view.hpp"
#include "models/extended/continuum_regression.hpp"
#include "models/extended/cppls.hpp"
#include "models/extended/extended_pls.hpp"
#include "models/extended/ridge.hpp"
#include "models/fits.hpp"
#include "models/pcr.hpp"
#include "models/predict.hpp"
#include "virazo/estimators_fit.h"

using qmx::capi::fit_record;
using qmx::capi::MethodResult;
using qmx::capi::ResultHolder;
using qmx::capi::new_result;
using qmx::capi::open_frame;
using qmx::capi::put_matrix;
using qmx::capi::put_scalar;
using qmx::capi::run_frame;
using qmx::core::Config;
using qmx::core::Context;
using qmx::core::Model;
using qmx::core::ModelHolder;
using qmx::core::WeightedPlsResult;

namespace {

// The entries a model-object fit packs besides the common ones.
enum class ModelEntries {
  // Chosen by the sparse SIMPLS fit.
  kSparseSimpls,  // the affine mark and the weights
  // Chosen by the PCR fit; code that looks for the affine mark will not find it in such a
  // container.
  kPcr,           // scales, weights, loadings, rotations and the component count; no mark
};

// A p x a component matrix of the model, only when the model kept it.
void put_components(MethodResult& r, const char* name, const std::vector<double>& values, const Model& m) {
  // An empty vector could not fill a p x a shape, so the entry is left out altogether. Readers of
  // the container must therefore allow for the key being absent.
  if (!values.empty()) put_matrix(r, name, values, m.n_features, m.n_components);
}

// Packs a fitted model: predictions of the training rows through the model itself, and
// its arrays with their shapes. A prediction failure is reported as it stands.
qmx_status_t pack_model(Context* ctx, ResultHolder& result, const Model& m, const qmx_matrix_view_t& X,
                        const qmx_matrix_view_t& Y, ModelEntries entries) {
  // The container exists before the prediction runs but has no entries yet, so a failed prediction
  // returns its status without leaving a half-packed set of results behind it.
  result = new_result();
  MethodResult& r = *result;
  const int64_t p = m.n_features, q = m.n_targets;
  // One zeroed cell per training row and target: 30 rows and 2 targets give 60 doubles.
  std::vector<double> predictions(static_cast<size_t>(X.rows * q), 0.0);
  // The view points into the vector's storage, so the vector must not be resized or moved until
  // the prediction has been written.
  const qmx_matrix_view_t out = qmx::core::rowmajor_f64_view(predictions.data(), X.rows, q);
  if (const qmx_status_t s = qmx::core::predict_into(ctx, m, X, out); s != QMX_STATUS_OK) return s;
  // Read before the predictions are moved into the container further down.
  const double rmse = qmx::capi::in_sample_rmse(predictions, Y);

  // This one flag drives all the differences between the two kinds of container.
  const bool pcr = entries == ModelEntries::kPcr;
  if (!pcr) put_scalar(r, "affine_predictor", 1.0);
  // The model is const here, so its arrays are copied into the container, and the container does
  // not depend on the model's lifetime.
  put_matrix(r, "coefficients", m.coefficients, p, q);
  put_matrix(r, "x_mean", m.x_mean, 1, p);
  // Scales are stored for PCR only; a sparse SIMPLS container has the means but no "x_scale" or
  // "y_scale".
  if (pcr) put_matrix(r, "x_scale", m.x_scale, 1, p);
  put_matrix(r, "y_mean", m.y_mean, 1, q);
  if (pcr) put_matrix(r, "y_scale", m.y_scale, 1, q);
  // Weights are offered for both kinds, while loadings and rotations are kept to PCR.
  put_components(r, "weights_w", m.x_weights, m);
  if (pcr) {
    put_components(r, "loadings_p", m.x_loadings, m);
    put_components(r, "rotations_r", m.x_rotations, m);
  }
  // The only array that can be moved, since it is local to this function.
  put_matrix(r, "predictions", std::move(predictions), X.rows, q);
  put_scalar(r, "rmse", rmse);
  if (pcr) put_scalar(r, "n_components", m.n_components);
  return QMX_STATUS_OK;
}

using ModelFit = qmx_status_t (*)(Context*, const Config&, const qmx_matrix_view_t&, const qmx_matrix_view_t&,
                                  ModelHolder&);

// A model-object fit under a private copy of the configuration whose routing `route` fixes;
// the caller's record is never written.
template <class Route>
qmx_status_t model_fit(const char* name, ModelFit fit, ModelEntries entries, qmx_context_s* ctx,
                       const qmx_config_s* config, const qmx_matrix_view_t* X, const qmx_matrix_view_t* Y,
                       qmx_method_result_s** out, Route&& route) {
  // Comes first because the configuration is dereferenced just below.
  if (const qmx_status_t s = open_frame(ctx, name, out, {config, X, Y}); s != QMX_STATUS_OK) return s;
  return run_frame(ctx, name, out, [&](ResultHolder& result) {
    // A copy by value: the route changes these fields and not the caller's, so one configuration
    // can serve several different fits.
    Config routed = *config;
    // Must run before the fit, which reads its algorithm, solver and deflation from this copy.
    // Fields the route does not set, such as the component count, keep the caller's values.
    route(routed);
    // Lives only as long as this callable, which is long enough because packing copies what it
    // needs.
    ModelHolder model;
    if (const qmx_status_t s = fit(ctx, routed, *X, *Y, model); s != QMX_STATUS_OK) return s;
    // The training X is passed again, so the stored predictions and error are in-sample values.
    return pack_model(ctx, result, *model, *X, *Y, entries);
  });
}

// The entries of the fits that return a WeightedPlsResult.
void pack_weighted_result(MethodResult& r, WeightedPlsResult& record, const qmx_matrix_view_t& X,
                          const qmx_matrix_view_t& Y) {
  // The three arrays are moved out, so after this call only the record's plain sizes may still be
  // relied on.
  qmx::capi::pack_affine_fit(r, std::move(record.coefficients), std::move(record.x_mean), std::move(record.y_mean),
                             record.n_features, record.n_targets, X, Y);
}

// A fit returning a WeightedPlsResult under the caller's configuration; `echo` names the
// scalar argument stored before the mark (null: none).
template <class Fit>
qmx_status_t weighted_fit(const char* name, qmx_context_s* ctx, const qmx_matrix_view_t* X,
                          const qmx_matrix_view_t* Y, qmx_method_result_s** out, const char* echo, double value,
                          Fit&& fit) {
  // This helper does not open the frame itself: each caller must do so first, as the weighted,
  // robust, ridge PLS and continuum fits do. The fit callable receives only the record, so data
  // and settings reach it through its captures.
  return fit_record<WeightedPlsResult>(ctx, name, out, fit, [&](MethodResult& r, WeightedPlsResult& record) {
    pack_weighted_result(r, record, *X, *Y);
    // With a null name the value is ignored, which is why the sample-weighted fit can pass 0.0.
    if (echo != nullptr) put_scalar(r, echo, value);
    put_scalar(r, "affine_predictor", 1.0);
  });
}

}  // namespace

// Fits sparse SIMPLS through the model object, with the sparsity penalty taken from the argument.
extern "C" QMX_API qmx_status_t qmx_estimators_sparse_simpls_fit(qmx_context_s* ctx, const qmx_config_s* config,
                                                                 const qmx_matrix_view_t* X,
                                                                 const qmx_matrix_view_t* Y, double sparsity_lambda,
                                                                 qmx_method_result_s** out) {
  // Frame, configuration copy, fit and packing all happen in the shared helper; only the fit
  // function, the set of entries and the route are specific to this call.
  return model_fit(
      "qmx_estimators_sparse_simpls_fit", qmx::core::fit_pls_sparse_simpls, ModelEntries::kSparseSimpls, ctx, config,
      X, Y, out, [sparsity_lambda](Config& c) {
        // The routing fields are overwritten whatever the caller's configuration says, so a
        // configuration prepared for another algorithm can be used here.
        c.algorithm = QMX_ALGO_SPARSE_PLS;
        c.solver = QMX_SOLVER_SIMPLS;
        c.deflation = QMX_DEFLATION_REGRESSION;
        // The argument replaces any penalty already in the configuration: if the configuration
        // holds 0.5 and the argument is 0.1, the fit sees 0.1.
        c.sparsity_lambda = sparsity_lambda;
      });
}

// Fits principal component regression through the same model path as sparse SIMPLS, but with the
// larger set of entries and without the affine mark.
extern "C" QMX_API qmx_status_t qmx_estimators_pcr_fit(qmx_context_s* ctx, const qmx_config_s* config,
                                                       const qmx_matrix_view_t* X, const qmx_matrix_view_t* Y,
                                                       qmx_method_result_s** out) {
  return model_fit(
      "qmx_estimators_pcr_fit", qmx::core::fit_pcr_svd, ModelEntries::kPcr, ctx, config, X, Y, out,
      [](Config& c) {
        // Nothing but the routing is fixed here; there is no tuning argument, so all other
        // settings are the caller's own.
        c.algorithm = QMX_ALGO_PCR;
        c.solver = QMX_SOLVER_SVD;
        c.deflation = QMX_DEFLATION_REGRESSION;
      });
}

// Fits CPPLS. Its record is a type of its own that carries gamma, so it calls the record helper
// directly instead of the one for WeightedPlsResult.
extern "C" QMX_API qmx_status_t qmx_estimators_cppls_fit(qmx_context_s* ctx, const qmx_config_s* config,
                                                         const qmx_matrix_view_t* X, const qmx_matrix_view_t* Y,
                                                         double gamma, qmx_method_result_s** out) {
  constexpr const char* kName = "qmx_estimators_cppls_fit";
  if (const qmx_status_t s = open_frame(ctx, kName, out, {config, X, Y}); s != QMX_STATUS_OK) return s;
  return fit_record<qmx::core::CpplsResult>(
      ctx, kName, out,
      [&](qmx::core::CpplsResult& record) { return qmx::core::fit_cppls(*ctx, *config, *X, *Y, gamma, record); },
      [&](MethodResult& r, qmx::core::CpplsResult& record) {
        // Moves the arrays out of the record; gamma, read after it, is a plain value and is not
        // affected.
        qmx::capi::pack_affine_fit(r, std::move(record.coefficients), std::move(record.x_mean),
                                   std::move(record.y_mean), record.n_features, record.n_targets, *X, *Y);
        // The value comes from the record, whereas the fits that share the weighted helper echo
        // the caller's argument.
        put_scalar(r, "gamma", record.gamma);
        put_scalar(r, "affine_predictor", 1.0);
      });
}

// Fits PLS with one weight per training row.
extern "C" QMX_API qmx_status_t qmx_estimators_weighted_pls_fit(qmx_context_s* ctx, const qmx_config_s* config,
                                                                const qmx_matrix_view_t* X,
                                                                const qmx_matrix_view_t* Y,
                                                                const double* sample_weights,
                                                                size_t sample_weights_size,
                                                                qmx_method_result_s** out) {
  constexpr const char* kName = "qmx_estimators_weighted_pls_fit";
  // The weights are listed with the other required pointers because, unlike the penalties of the
  // other fits, they are read as an array.
  if (const qmx_status_t s = open_frame(ctx, kName, out, {config, X, Y, sample_weights}); s != QMX_STATUS_OK) {
    return s;
  }
  // The row count is tested for a negative value before the cast, which would otherwise turn -1
  // into the largest unsigned number. For 30 rows exactly 30 weights are accepted. X is read here,
  // so this has to stay behind the frame.
  if (X->rows < 0 || sample_weights_size != static_cast<uint64_t>(X->rows)) {
    return qmx::capi::refuse_shape(ctx, "sample_weights_size must equal X.rows");
  }
  // No scalar argument exists to echo, hence the null name; the weights themselves are not stored
  // in the container.
  return weighted_fit(kName, ctx, X, Y, out, nullptr, 0.0, [&](WeightedPlsResult& record) {
    // The length was matched to the row count above, so the fit receives one weight per row in an
    // owned vector.
    const std::vector<double> weights(sample_weights, sample_weights + sample_weights_size);
    return qmx::core::fit_weighted_pls(*ctx, *config, *X, *Y, weights, record);
  });
}

// Fits robust PLS and returns the same entries as the other weighted fits plus the Huber constant.
extern "C" QMX_API qmx_status_t qmx_estimators_robust_pls_fit(qmx_context_s* ctx, const qmx_config_s* config,
                                                              const qmx_matrix_view_t* X, const qmx_matrix_view_t* Y,
                                                              double huber_k, int32_t max_iter,
                                                              qmx_method_result_s** out) {
  constexpr const char* kName = "qmx_estimators_robust_pls_fit";
  if (const qmx_status_t s = open_frame(ctx, kName, out, {config, X, Y}); s != QMX_STATUS_OK) return s;
  // Only huber_k is echoed; the iteration cap goes to the fit but leaves no trace in the
  // container.
  return weighted_fit(kName, ctx, X, Y, out, "huber_k", huber_k, [&](WeightedPlsResult& record) {
    return qmx::core::fit_robust_pls(*ctx, *config, *X, *Y, huber_k, max_iter, record);
  });
}

// The shared body of ridge PLS, with a switch for the column-unit variant. It is noexcept, so an
// exception that got out would end the process through std::terminate; steps that can throw belong
// inside the callables handed to the frame.
qmx_status_t qmx::capi::ridge_pls_fit(qmx_context_s* ctx, const qmx_config_s* config, const qmx_matrix_view_t* X,
                                      const qmx_matrix_view_t* Y, double ridge_lambda, bool column_units,
                                      qmx_method_result_s** out) noexcept {
  // The public function's name is used for both variants, so a column-unit call reports under it
  // too.
  constexpr const char* kName = "qmx_estimators_ridge_pls_fit";
  if (const qmx_status_t s = open_frame(ctx, kName, out, {config, X, Y}); s != QMX_STATUS_OK) return s;
  return weighted_fit(kName, ctx, X, Y, out, "ridge_lambda", ridge_lambda, [&](WeightedPlsResult& record) {
    // Both variants take the same penalty and fill the same record type, so the packing is common.
    // The container does not say which one ran: it stores "ridge_lambda" but not the switch.
    return column_units ? qmx::core::fit_ridge_pls_in_column_units(*ctx, *config, *X, *Y, ridge_lambda, record)
                        : qmx::core::fit_ridge_pls(*ctx, *config, *X, *Y, ridge_lambda, record);
  });
}

extern "C" QMX_API qmx_status_t qmx_estimators_ridge_pls_fit(qmx_context_s* ctx, const qmx_config_s* config,
                                                             const qmx_matrix_view_t* X, const qmx_matrix_view_t* Y,
                                                             double ridge_lambda, qmx_method_result_s** out) {
  // Passes false for the column-unit switch. The frame is opened inside the shared body, so
  // nothing is checked here.
  return qmx::capi::ridge_pls_fit(ctx, config, X, Y, ridge_lambda, false, out);
}

// Fits continuum regression, with tau as its only setting beyond the configuration.
extern "C" QMX_API qmx_status_t qmx_estimators_continuum_regression_fit(qmx_context_s* ctx,
                                                                        const qmx_config_s* config,
                                                                        const qmx_matrix_view_t* X,
                                                                        const qmx_matrix_view_t* Y, double tau,
                                                                        qmx_method_result_s** out) {
  constexpr const char* kName = "qmx_estimators_continuum_regression_fit";
  if (const qmx_status_t s = open_frame(ctx, kName, out, {config, X, Y}); s != QMX_STATUS_OK) return s;
  // Tau is passed twice on purpose: once for the container's echo and once, through the capture,
  // for the fit.
  return weighted_fit(kName, ctx, X, Y, out, "tau", tau, [&](WeightedPlsResult& record) {
    return qmx::core::fit_continuum_regression(*ctx, *config, *X, *Y, tau, record);
  });
}

// Fits ridge regression with one penalty, taken either from the configuration or from a list of
// length one. Predictions and error come with the record, so no prediction pass is needed here.
extern "C" QMX_API qmx_status_t qmx_estimators_ridge_fit(qmx_context_s* ctx, const qmx_config_s* config,
                                                         const qmx_matrix_view_t* X, const qmx_matrix_view_t* Y,
                                                         const double* lambdas, size_t n_lambdas,
                                                         qmx_method_result_s** out) {
  constexpr const char* kName = "qmx_estimators_ridge_fit";
  if (const qmx_status_t s = open_frame(ctx, kName, out, {config, X, Y}); s != QMX_STATUS_OK) return s;
  // The default, which stays in force when the count is 0, even if the list pointer is not null.
  double lambda = config->ridge_lambda;
  // The pointer is tested before its first element is read. A count of 1 with a null pointer does
  // not match, and so falls to the refusal below.
  if (n_lambdas == 1 && lambdas != nullptr) {
    lambda = lambdas[0];
  } else if (n_lambdas != 0) {
    // Reached for a null list with a count of 1 and for every count above 1: passing 3 penalties
    // is refused and does not silently use the first.
    return qmx::capi::refuse_value(ctx,
                                   "qmx_estimators_ridge_fit: invalid (lambdas, n_lambdas) \u2014 v1 accepts NULL+0 "
                                   "(use cfg.ridge_lambda) or a single lambda; the multi-lambda path is "
                                   "reserved/not yet implemented");
  }
  // Any non-zero setting asks for centring.
  const bool centre = config->ridge_fit_intercept != 0;
  return fit_record<qmx::core::RidgeResult>(
      ctx, kName, out,
      [&](qmx::core::RidgeResult& record) {
        // The penalty chosen above is passed on its own, so the configuration is left unchanged
        // even when the list overrides it.
        return qmx::core::fit_ridge(*ctx, *config, *X, *Y, lambda, qmx::core::RidgeSolver::Auto, centre, record);
      },
      [&](MethodResult& r, qmx::core::RidgeResult& record) {
        const int64_t p = record.n_features, q = record.n_targets;
        put_matrix(r, "coefficients", std::move(record.coefficients), p, q);
        // The container holds the intercept as well as the X and Y means, so a reader must use one
        // form or the other and not add both.
        put_matrix(r, "intercept", std::move(record.intercept), 1, q);
        put_matrix(r, "x_mean", std::move(record.x_mean), 1, p);
        put_matrix(r, "x_scale", std::move(record.x_scale), 1, p);
        put_matrix(r, "y_mean", std::move(record.y_mean), 1, q);
        // The record's predictions are moved straight in; the error below is a stored value and
        // does not need them any more.
        put_matrix(r, "predictions", std::move(record.predictions), record.n_samples, q);
        put_scalar(r, "rmse", record.rmse);
        // The value the record carries, which lets a reader see the penalty without knowing
        // whether it came from the list or the configuration.
        put_scalar(r, "lambda", record.lambda);
        put_scalar(r, "affine_predictor", 1.0);
      });
}

// Fits MIR-PLS, which has no setting apart from the configuration.
extern "C" QMX_API qmx_status_t qmx_estimators_mir_pls_fit(qmx_context_s* ctx, const qmx_config_s* config,
                                                           const qmx_matrix_view_t* X, const qmx_matrix_view_t* Y,
                                                           qmx_method_result_s** out) {
  constexpr const char* kName = "qmx_estimators_mir_pls_fit";
  if (const qmx_status_t s = open_frame(ctx, kName, out, {config, X, Y}); s != QMX_STATUS_OK) return s;
  return fit_record<qmx::core::MirPlsResult>(
      ctx, kName, out,
      [&](qmx::core::MirPlsResult& record) { return qmx::core::fit_mir_pls(*ctx, *config, *X, *Y, record); },
      [&](MethodResult& r, qmx::core::MirPlsResult& record) {
        // The mark is a plain constant and does not depend on the record, so it can be stored
        // before the arrays are packed.
        put_scalar(r, "affine_predictor", 1.0);
        // The record carries no sizes: the data's give them.
        qmx::capi::pack_affine_fit(r, std::move(record.coefficients), std::move(record.x_mean),
                                   std::move(record.y_mean), X->cols, Y->cols, *X, *Y);
      });
}

// Fits NIPALS for data with missing cells. The record is a WeightedPlsResult, yet the shared
// weighted helper is not used, because the training rows have to be predicted by a routine that
// knows about missing cells.
extern "C" QMX_API qmx_status_t qmx_estimators_missing_aware_nipals_fit(qmx_context_s* ctx,
                                                                        const qmx_config_s* config,
                                                                        const qmx_matrix_view_t* X,
                                                                        const qmx_matrix_view_t* Y,
                                                                        qmx_method_result_s** out) {
  constexpr const char* kName = "qmx_estimators_missing_aware_nipals_fit";
  if (const qmx_status_t s = open_frame(ctx, kName, out, {config, X, Y}); s != QMX_STATUS_OK) return s;
  return fit_record<WeightedPlsResult>(
      ctx, kName, out,
      [&](WeightedPlsResult& record) { return qmx::core::fit_missing_aware_nipals(*ctx, *config, *X, *Y, record); },
      [&](MethodResult& r, WeightedPlsResult& record) {
        // The model's own prediction, which lets missing cells of X add nothing.
        std::vector<double> predictions;
        // Runs while the record still owns its coefficients and means, which are moved into the
        // container just after.
        qmx::core::predict_missing_aware_nipals(record, *X, predictions);
        // Comes before the predictions themselves are moved.
        const double rmse = qmx::capi::in_sample_rmse(predictions, *Y);
        const int64_t p = record.n_features, q = record.n_targets;
        put_matrix(r, "coefficients", std::move(record.coefficients), p, q);
        put_matrix(r, "x_mean", std::move(record.x_mean), 1, p);
        put_matrix(r, "y_mean", std::move(record.y_mean), 1, q);
        // The row count is that of X, which is the matrix the predictions were made for.
        put_matrix(r, "predictions", std::move(predictions), X->rows, q);
        // The entries end here without "affine_predictor", unlike those of the other fits that
        // return this record type.
        put_scalar(r, "rmse", rmse);
      });
}
