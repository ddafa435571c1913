// Method-result fits of regressions without one global affine predictor: kernel PLS in a
// kernel's feature space, locally weighted PLS around every training row, and the
// moving-window run that predicts each row from the rows just before it.
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "capi/method_result_frame.hpp"
#include "models/extended/kernel_pls.hpp"
#include "models/extended/lw_pls.hpp"
#include "models/extended/recursive_pls.hpp"
#include "models/metrics.hpp"
#include "virazo/estimators_fit.h"

using qmx::capi::fit_record;
using qmx::capi::MethodResult;
using qmx::capi::new_result;
using qmx::capi::open_frame;
using qmx::capi::put_matrix;
using qmx::capi::put_scalar;
using qmx::capi::ResultHolder;
using qmx::capi::run_frame;

namespace {

// The root-mean-square error over the flagged rows only (every target of each), Y read
// through its strides; 0 when no row is flagged.
double flagged_rmse(const std::vector<double>& predictions, const std::vector<int32_t>& flags,
                    const qmx_matrix_view_t& Y) {
  // Rows are taken from the flags and targets from Y, and the two must agree with the predictions
  // before any cell is read.
  const int64_t q = Y.cols;
  // This guards the index i * q + j below: 50 flags and 2 targets need exactly 100 predictions and
  // 50 rows in Y. A mismatch means the fit's outputs disagree with the data, so it is thrown as a
  // logic error and not averaged over.
  if (Y.rows != static_cast<int64_t>(flags.size()) || predictions.size() != flags.size() * static_cast<uint64_t>(q)) {
    throw std::logic_error("recursive predictions do not have Y's shape");
  }
  double sum = 0.0;
  int64_t flagged = 0;
  for (int64_t i = 0; i < static_cast<int64_t>(flags.size()); ++i) {
    // Only the value 1 counts as flagged; a row with any other value adds neither to the sum nor
    // to the divisor.
    if (flags[static_cast<size_t>(i)] != 1) continue;
    ++flagged;
    for (int64_t j = 0; j < q; ++j) {
      // Predictions are a dense row-major array: with q = 2, row 3 and target 1 sit at index 7.
      const double d = qmx::core::element_as_double(Y, i, j) - predictions[static_cast<size_t>(i * q + j)];
      sum += d * d;
    }
  }
  // Three flagged rows with two targets give 6 cells; a squared sum of 1.5 then yields sqrt(0.25)
  // = 0.5. The test for zero cells avoids 0/0, which would store NaN.
  const int64_t cells = flagged * q;
  return cells > 0 ? std::sqrt(sum / static_cast<double>(cells)) : 0.0;
}

}  // namespace

// Fits kernel PLS and predicts the training rows in one call. That call fills two outputs, the
// record and the predictions, so the body works on the result holder directly instead of using the
// single-record helper.
extern "C" QMX_API qmx_status_t qmx_estimators_kernel_pls_fit(qmx_context_s* ctx, const qmx_config_s* config,
                                                              int32_t kernel_type, double gamma, double coef0,
                                                              int32_t degree, const qmx_matrix_view_t* X,
                                                              const qmx_matrix_view_t* Y, qmx_method_result_s** out) {
  constexpr const char* kName = "qmx_estimators_kernel_pls_fit";
  if (const qmx_status_t s = open_frame(ctx, kName, out, {config, X, Y}); s != QMX_STATUS_OK) return s;
  // Unsigned, so that a negative kind is refused too.
  if (static_cast<uint32_t>(kernel_type) > 3) return qmx::capi::refuse_value(ctx, "kernel_type must be in {0,1,2,3}");
  return run_frame(ctx, kName, out, [&](ResultHolder& result) {
    qmx::core::KernelPlsResult record;
    std::vector<double> predictions;
    // The cast to the enum relies on the range check above, which has limited the value to 0
    // through 3.
    if (const qmx_status_t s =
            qmx::core::fit_predict_kernel_pls(*ctx, *config, static_cast<qmx::core::KernelType>(kernel_type), gamma,
                                              coef0, degree, *X, *Y, record, predictions);
        s != QMX_STATUS_OK) {
      return s;
    }
    // Read before the predictions are moved into the container.
    const double rmse = qmx::capi::in_sample_rmse(predictions, *Y);
    const int64_t n = record.n_samples, q = record.n_targets;
    // The container is made only once the fit and the error have succeeded, so the early return
    // above leaves the holder untouched.
    result = new_result();
    MethodResult& r = *result;
    put_matrix(r, "alpha", std::move(record.alpha), n, q);
    put_matrix(r, "y_mean", std::move(record.y_mean), 1, q);
    put_matrix(r, "predictions", std::move(predictions), X->rows, q);
    put_scalar(r, "rmse", rmse);
    // The kernel settings are echoed from the arguments as the caller gave them, not from the
    // record.
    put_scalar(r, "kernel_type", kernel_type);
    put_scalar(r, "gamma", gamma);
    put_scalar(r, "coef0", coef0);
    put_scalar(r, "degree", degree);
    return QMX_STATUS_OK;
  });
}

// Fits locally weighted PLS and stores, next to the predictions, which neighbours each row used.
extern "C" QMX_API qmx_status_t qmx_estimators_lw_pls_fit(qmx_context_s* ctx, const qmx_config_s* config,
                                                          const qmx_matrix_view_t* X, const qmx_matrix_view_t* Y,
                                                          int32_t n_neighbors, qmx_method_result_s** out) {
  constexpr const char* kName = "qmx_estimators_lw_pls_fit";
  if (const qmx_status_t s = open_frame(ctx, kName, out, {config, X, Y}); s != QMX_STATUS_OK) return s;
  using qmx::core::LwPlsResult;
  return fit_record<LwPlsResult>(
      ctx, kName, out,
      [&](LwPlsResult& record) { return qmx::core::fit_predict_lw_pls(*ctx, *config, *X, *Y, n_neighbors, record); },
      [&](MethodResult& r, LwPlsResult& record) {
        // The neighbour count is the record's, not the argument, so that the n x k shape agrees
        // with the index list the fit returned.
        const int64_t n = record.n_samples, q = record.n_targets, k = record.n_neighbors;
        const double rmse = qmx::capi::in_sample_rmse(record.predictions, *Y);
        put_matrix(r, "predictions", std::move(record.predictions), n, q);
        // The indices are stored twice, as a matrix of doubles and as 64-bit integers. This
        // converted copy must be made first, because the next statement moves the integer list
        // away. With 5 rows and 3 neighbours both hold 15 entries.
        put_matrix(r, "neighbor_indices", qmx::capi::i64_to_double_vector(record.neighbor_indices), n, k);
        r.int64_vectors.insert_or_assign("neighbor_indices_i64", std::move(record.neighbor_indices));
        put_scalar(r, "n_neighbors", record.n_neighbors);
        put_scalar(r, "n_components", record.n_components);
        put_scalar(r, "rmse", rmse);
      });
}

// Runs the moving-window fit, in which not every row need have a prediction that counts; the flags
// in "in_window" say which rows enter the error.
extern "C" QMX_API qmx_status_t qmx_estimators_recursive_pls_run(qmx_context_s* ctx, const qmx_config_s* config,
                                                                 const qmx_matrix_view_t* X,
                                                                 const qmx_matrix_view_t* Y, int32_t window_size,
                                                                 qmx_method_result_s** out) {
  constexpr const char* kName = "qmx_estimators_recursive_pls_run";
  if (const qmx_status_t s = open_frame(ctx, kName, out, {config, X, Y}); s != QMX_STATUS_OK) return s;
  using qmx::core::RecursivePlsResult;
  return fit_record<RecursivePlsResult>(
      ctx, kName, out,
      [&](RecursivePlsResult& record) {
        return qmx::core::fit_predict_recursive_pls(*ctx, *config, *X, *Y, window_size, record);
      },
      [&](MethodResult& r, RecursivePlsResult& record) {
        const int64_t n = record.n_samples, q = record.n_targets;
        // Uses both the predictions and the flags, so it has to precede the two moves that follow.
        const double rmse = flagged_rmse(record.predictions, record.in_window, *Y);
        put_matrix(r, "predictions", std::move(record.predictions), n, q);
        r.int_vectors.insert_or_assign("in_window", std::move(record.in_window));
        // The key differs from the usual "rmse" because only flagged rows are measured; a value of
        // 0 can also mean that no row was flagged.
        put_scalar(r, "rmse_predictable", rmse);
      });
}
