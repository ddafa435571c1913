// Predict-only models from an affine predictor Y = intercept + X B: from raw arrays, or
// from the named entries of a method result. With x_mean zero and y_mean the intercept,
// the ordinary prediction y_mean + (X - x_mean) B is exactly intercept + X B.
#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "core/boundary.hpp"
#include "core/finite.hpp"
#include "core/method_result.hpp"
#include "models/model.hpp"
#include "models/model_buffer.hpp"
#include "virazo/model_io.h"

using qmx::core::all_finite;
using qmx::core::Context;
using qmx::core::Model;

namespace {

// Pairs the message with QMX_STATUS_INVALID_ARGUMENT so that a check can fail in one return
// expression. It dereferences ctx, so it may be called only after the entry points' null test.
qmx_status_t refuse(Context* ctx, const char* message) {
  ctx->set_error(message);
  return QMX_STATUS_INVALID_ARGUMENT;
}

// A double matrix entry: its values and its shape, each possibly absent.
struct Entry {
  const std::vector<double>* data = nullptr;
  const std::pair<int64_t, int64_t>* shape = nullptr;
  bool complete() const { return data != nullptr && shape != nullptr; }
  bool absent() const { return data == nullptr && shape == nullptr; }
  // Holds only for a 1 x cols entry whose buffer really has cols values: the stored shape and the
  // data live in separate maps and could disagree.
  bool is_row(int64_t cols) const {
    return complete() && shape->first == 1 && shape->second == cols && data->size() == static_cast<uint64_t>(cols);
  }
};

// Looks the name up in both maps independently, so an entry can be half present; such an entry is
// neither complete() nor absent(). The pointers borrow from r and stay valid only while its maps
// keep those elements.
Entry entry(const qmx_method_result_s& r, const char* name) {
  Entry e;
  if (const auto it = r.double_matrices.find(name); it != r.double_matrices.end()) e.data = &it->second;
  if (const auto it = r.shapes.find(name); it != r.shapes.end()) e.shape = &it->second;
  return e;
}

// The intercept of a method result: its own entry, or y_mean - x_mean B summed in
// feature order.
qmx_status_t read_intercept(Context* ctx, const qmx_method_result_s& r, const double* B, int64_t p, int64_t q,
                            std::vector<double>& intercept) {
  // A stored intercept wins over the means. Only one missing from both maps falls through; a
  // half-present or misshapen one is refused rather than silently replaced by a derived value.
  const Entry given = entry(r, "intercept");
  if (!given.absent()) {
    if (!given.is_row(q)) return refuse(ctx, "MethodResult intercept has incompatible shape");
    intercept = *given.data;
    return QMX_STATUS_OK;
  }
  const Entry x_mean = entry(r, "x_mean");
  const Entry y_mean = entry(r, "y_mean");
  if (!x_mean.is_row(p) || !y_mean.is_row(q)) return refuse(ctx, "MethodResult lacks compatible affine means");
  if (!all_finite(x_mean.data->data(), static_cast<size_t>(p))) return refuse(ctx, "MethodResult x_mean must be finite");
  // The subtraction runs on a copy, so the result's y_mean stays as it was. Values are not tested
  // here: the caller checks the finished intercept, which also catches a bad y_mean or an overflow
  // in the sum.
  intercept.assign(y_mean.data->begin(), y_mean.data->end());
  for (int64_t m = 0; m < q; ++m) {
    // B is p x q in row-major order, so feature j of target m is at j * q + m. With y_mean 20,
    // x_mean (1, 2) and coefficients (3, 4), the intercept is 20 - 3 - 8 = 9.
    for (int64_t j = 0; j < p; ++j) intercept[m] -= (*x_mean.data)[j] * B[j * q + m];
  }
  return QMX_STATUS_OK;
}

// The training row count a method result implies: the rows of its "predictions".
qmx_status_t read_prediction_rows(Context* ctx, const qmx_method_result_s& r, int64_t q, int64_t& n_samples) {
  n_samples = 0;
  const Entry pred = entry(r, "predictions");
  // Predictions are optional: without them the count stays 0, which the import accepts as a sample
  // count.
  if (pred.absent()) return QMX_STATUS_OK;
  if (!pred.complete()) return refuse(ctx, "MethodResult predictions lack a matching shape");
  const int64_t rows = pred.shape->first;
  uint64_t count = 0;
  // The order matters: rows below 1 are refused before the cast to unsigned, where a negative
  // count would turn huge, and the product is compared only if it did not wrap. For 10 rows and q
  // = 3 the buffer must hold exactly 30 values.
  if (rows < 1 || pred.shape->second != q ||
      __builtin_mul_overflow(static_cast<uint64_t>(rows), static_cast<uint64_t>(q), &count) ||
      count != pred.data->size()) {
    return refuse(ctx, "MethodResult predictions have incompatible shape");
  }
  if (!all_finite(pred.data->data(), pred.data->size())) return refuse(ctx, "MethodResult predictions must be finite");
  n_samples = rows;
  return QMX_STATUS_OK;
}

}  // namespace

extern "C" QMX_API qmx_status_t qmx_model_import_linear_predictor(qmx_context_s* ctx,
                                                                  const qmx_linear_predictor_t* predictor,
                                                                  qmx_model_s** out_model) {
  constexpr const char* kName = "qmx_model_import_linear_predictor";
  // This test comes before the one on ctx, so ctx may still be null here; the message therefore
  // goes through the free function instead of a member call.
  if (out_model == nullptr) {
    qmx::core::set_errorf(ctx, "null pointer in %s", kName);
    return QMX_STATUS_NULL_POINTER;
  }
  *out_model = nullptr;
  if (ctx == nullptr) return QMX_STATUS_NULL_POINTER;
  if (predictor == nullptr) {
    ctx->set_errorf("null pointer in %s", kName);
    return QMX_STATUS_NULL_POINTER;
  }
  // The body allocates and so can throw, which is why it runs inside guarded and not directly in
  // the C entry point.
  return qmx::core::guarded(ctx, kName, qmx::core::Policy::kNamed, [&] {
    const qmx_linear_predictor_t& lp = *predictor;
    // Zero samples are allowed, for a predictor whose training size is unknown; features and
    // targets must be positive, which also makes the casts to size_t below value-preserving.
    if (lp.n_samples < 0 || lp.n_features <= 0 || lp.n_targets <= 0 || lp.coefficients == nullptr ||
        lp.intercept == nullptr) {
      return refuse(ctx, "invalid dimensions or buffers in qmx_model_import_linear_predictor");
    }
    const auto p = static_cast<size_t>(lp.n_features);
    const auto q = static_cast<size_t>(lp.n_targets);
    if (!all_finite(lp.coefficients, p * q)) return refuse(ctx, "linear predictor coefficients must be finite");
    if (!all_finite(lp.intercept, q)) return refuse(ctx, "linear predictor intercept must be finite");

    // The unique_ptr owns the model until release(), so an early return or an exception frees it
    // and leaves *out_model null.
    auto model = std::make_unique<Model>();
    model->algorithm = QMX_ALGO_LINEAR_PREDICTOR;
    model->solver = QMX_SOLVER_NIPALS;
    model->deflation = QMX_DEFLATION_REGRESSION;
    model->n_samples = static_cast<uint64_t>(lp.n_samples);
    model->n_features = lp.n_features;
    model->n_targets = lp.n_targets;
    // No components exist because nothing is fitted: weights, loadings and scores are not filled
    // in, and the coefficients with the intercept carry the whole prediction.
    model->n_components = 0;
    model->center_x = 0;
    model->scale_x = 0;
    model->center_y = 0;
    model->scale_y = 0;
    model->store_scores = 0;
    model->tol = 1e-6;
    model->max_iter = 1;
    model->x_mean.assign(p, 0.0);
    // Unit scales keep the coefficients in the caller's units. With intercept 5 and coefficients
    // (2, -1), the row (3, 4) predicts 5 + 6 - 4 = 7.
    model->x_scale.assign(p, 1.0);
    model->y_mean.assign(lp.intercept, lp.intercept + q);
    model->y_scale.assign(q, 1.0);
    // The arrays are copied, so the caller's buffers need to live only until this call returns.
    model->coefficients.assign(lp.coefficients, lp.coefficients + p * q);
    // The rule every route that hands out a model ends with (the checks above already keep it).
    if (const qmx_status_t s = qmx::core::refuse_unloadable_fit(ctx, *model); s != QMX_STATUS_OK) return s;
    ctx->clear_error();
    *out_model = model.release();
    return QMX_STATUS_OK;
  });
}

// Checks the named entries in dependency order: the coefficients fix p and q, against which the
// intercept, means and predictions are then checked. The model itself is built by
// qmx_model_import_linear_predictor, so both routes yield the same kind of model.
extern "C" QMX_API qmx_status_t qmx_model_from_method_result(qmx_context_s* ctx, const qmx_method_result_s* result,
                                                             qmx_model_s** out_model) {
  constexpr const char* kName = "qmx_model_from_method_result";
  if (out_model == nullptr) {
    qmx::core::set_errorf(ctx, "null pointer in %s", kName);
    return QMX_STATUS_NULL_POINTER;
  }
  *out_model = nullptr;
  if (ctx == nullptr) return QMX_STATUS_NULL_POINTER;
  if (result == nullptr) {
    ctx->set_errorf("null pointer in %s", kName);
    return QMX_STATUS_NULL_POINTER;
  }
  return qmx::core::guarded(ctx, kName, qmx::core::Policy::kNamed, [&] {
    const qmx_method_result_s& r = *result;
    const auto marker = r.scalars.find("affine_predictor");
    // Written as a negated equality so that NaN is refused along with every value other than
    // exactly 1.
    if (marker == r.scalars.end() || !(marker->second == 1.0)) {
      return refuse(ctx, "MethodResult is not marked as an affine predictor");
    }
    const Entry coefficients = entry(r, "coefficients");
    if (!coefficients.complete()) return refuse(ctx, "MethodResult lacks affine coefficients");
    const int64_t p = coefficients.shape->first;
    const int64_t q = coefficients.shape->second;
    // The range tests come first: with both extents at most INT32_MAX the product stays below 2^62
    // and cannot wrap, and the casts to int32_t further down lose nothing.
    if (p < 1 || p > INT32_MAX || q < 1 || q > INT32_MAX ||
        static_cast<uint64_t>(p) * static_cast<uint64_t>(q) != coefficients.data->size()) {
      return refuse(ctx, "MethodResult has incompatible affine matrix shapes");
    }
    const double* B = coefficients.data->data();
    if (!all_finite(B, coefficients.data->size())) return refuse(ctx, "MethodResult coefficients must be finite");

    std::vector<double> intercept;
    if (const qmx_status_t s = read_intercept(ctx, r, B, p, q, intercept); s != QMX_STATUS_OK) return s;
    // Covers both sources of the intercept, the stored entry and the one derived from the means.
    if (!all_finite(intercept.data(), intercept.size())) {
      return refuse(ctx, "MethodResult affine intercept must be finite");
    }
    int64_t n_samples = 0;
    if (const qmx_status_t s = read_prediction_rows(ctx, r, q, n_samples); s != QMX_STATUS_OK) return s;

    // lp only borrows B from the result and the local intercept vector; both outlive the call
    // below, which copies them.
    const qmx_linear_predictor_t lp{n_samples, static_cast<int32_t>(p), static_cast<int32_t>(q), B, intercept.data()};
    return qmx_model_import_linear_predictor(ctx, &lp, out_model);
  });
}
