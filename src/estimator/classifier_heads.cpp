// The four classifier heads: PLS-LDA and PLS-logistic on the scores of a PLS model of the
// one-hot classes, PLS-QDA with its own projection, sparse PLS-DA as a linear predictor.
#include <cmath>
#include <memory>
#include <utility>
#include <vector>

#include "core/config.hpp"
#include "estimator/adapter_params.hpp"
#include "estimator/classifier_adapter.hpp"
#include "estimator/state_arrays.hpp"
#include "models/extended/pls_lda.hpp"
#include "models/extended/pls_logistic.hpp"
#include "models/extended/pls_qda.hpp"
#include "models/predict.hpp"
#include "virazo/estimators_fit.h"
#include "virazo/method_result.h"
#include "virazo/model.h"
#include "virazo/model_io.h"

namespace qmx::estimator {

namespace {

// Lets unique_ptr own the C handle; unique_ptr calls the deleter only for a non-null pointer.
struct ModelDeleter {
  void operator()(qmx_model_s* model) const noexcept { qmx_model_destroy(model); }
};
using ModelHolder = std::unique_ptr<qmx_model_s, ModelDeleter>;

// Frees a fit result on each early return of the sparse PLS-DA fit.
struct ResultDeleter {
  void operator()(qmx_method_result_s* result) const noexcept { qmx_method_result_destroy(result); }
};

// Gives 0 both for a missing model and for a failed query, so callers need no status of their own.
int32_t model_components(const qmx_model_s* model) noexcept {
  int32_t c = 0;
  return model != nullptr && qmx_model_get_n_components(model, &c) == QMX_STATUS_OK ? c : 0;
}

// A row-major view over caller memory.
qmx_matrix_view_t matrix_view(double* data, int64_t rows, int64_t cols) noexcept {
  // The row stride is cols and the column stride 1, counted in elements. The view owns nothing, so
  // the vector behind it must outlive each call that uses it.
  return qmx_matrix_view_t{data, rows, cols, cols, 1, QMX_DTYPE_F64, 0};
}

// Normalized exponentials of each row, after subtracting the row's largest value.
void softmax_rows(const std::vector<double>& decision, int64_t k, std::vector<double>& probabilities) {
  probabilities.assign(decision.size(), 0.0);
  for (size_t start = 0; start < decision.size(); start += static_cast<size_t>(k)) {
    double m = decision[start];
    for (int64_t j = 1; j < k; ++j) m = std::max(m, decision[start + static_cast<size_t>(j)]);
    double sum = 0.0;
    for (int64_t j = 0; j < k; ++j) {
      // The shift makes the largest exponent 0, so each term is at most 1 and the sum at least 1
      // for finite input. A row {1000, 1000} gives 1 and 1, then 0.5 each, where exp(1000) itself
      // would overflow to infinity.
      const double e = std::exp(decision[start + static_cast<size_t>(j)] - m);
      probabilities[start + static_cast<size_t>(j)] = e;
      sum += e;
    }
    for (int64_t j = 0; j < k; ++j) probabilities[start + static_cast<size_t>(j)] /= sum;
  }
}

// The two heads that sit on the scores of a PLS model of the one-hot class indicators and
// carry the model in their state.
class PlsHeadClassifier : public ClassifierAdapter {
 public:
  // The algorithm is the one setting of the PLS step that differs between the two derived heads;
  // fit_encoded fixes the rest.
  PlsHeadClassifier(bool probabilities, qmx_algorithm_t algorithm) noexcept
      : ClassifierAdapter(probabilities), algorithm_(algorithm) {}

  qmx_status_t check_params(qmx_context_s* ctx, const Params& params) const override {
    // The count comes from the model itself, so the state needs no separate copy of it that could
    // disagree.
    return check_int(ctx, params, "n_components", model_components(model_.get()));
  }

 protected:
  // Called after model_ is replaced, so components() already describes the new model. T holds its
  // scores for the training rows, row-major, rows x components.
  virtual qmx_status_t fit_head(qmx_context_s* ctx, const Params& params, const std::vector<double>& T,
                                const std::vector<int32_t>& positions, int64_t rows, int32_t components) = 0;
  // Both outputs have room for rows x classes values and arrive filled with zeros; a head without
  // probabilities leaves the second alone.
  virtual void head_scores(const double* T, int64_t rows, double* decision, double* probabilities) const = 0;
  // Fields carry no tags in the state, so load_head_params has to read them in exactly the order
  // written here.
  virtual qmx_status_t save_head_params(qmx_state_writer_s* writer) const = 0;
  virtual qmx_status_t load_head_params(const Params& params, qmx_state_reader_s* reader) = 0;

  int32_t components() const noexcept { return model_components(model_.get()); }

 private:
  qmx_status_t fit_encoded(qmx_context_s* ctx, const Params& params, const FitInputs& inputs,
                           const std::vector<int32_t>& positions) override {
    const int64_t n = inputs.X->rows;
    const int64_t k = n_classes();
    std::vector<double> Y(static_cast<size_t>(n * k), 0.0);
    // One-hot targets: with 3 classes, row 1 at position 2 sets Y[1 * 3 + 2] = Y[5].
    for (int64_t i = 0; i < n; ++i) Y[static_cast<size_t>(i * k + positions[static_cast<size_t>(i)])] = 1.0;
    const int32_t c = params::i32(params, "n_components");
    core::Config config;
    // The braced list runs all the setters in order before the loop looks at a status, so the
    // first failure in the list is the one returned.
    for (const qmx_status_t s :
         {qmx_config_set_algorithm(&config, algorithm_), qmx_config_set_solver(&config, QMX_SOLVER_SIMPLS),
          qmx_config_set_deflation(&config, QMX_DEFLATION_REGRESSION), qmx_config_set_n_components(&config, c),
          qmx_config_set_scale_x(&config, 0), qmx_config_set_scale_y(&config, 0)}) {
      if (s != QMX_STATUS_OK) return s;
    }
    const qmx_matrix_view_t y_view = matrix_view(Y.data(), n, k);
    qmx_model_s* fitted = nullptr;
    if (const qmx_status_t s = qmx_model_fit(ctx, &config, inputs.X, &y_view, &fitted); s != QMX_STATUS_OK) return s;
    // Replaced only after a successful fit, and before components() is read, which looks at
    // model_.
    model_.reset(fitted);
    // T is sized by the count the model reports rather than by the requested c, so the view
    // matches what the transform writes.
    const int32_t a = components();
    std::vector<double> T(static_cast<size_t>(n * a));
    const qmx_matrix_view_t t_view = matrix_view(T.data(), n, a);
    // The head is trained on scores from the model's own transform, the same kind of input it gets
    // at prediction.
    if (const qmx_status_t s = qmx_model_transform(ctx, model_.get(), inputs.X, &t_view); s != QMX_STATUS_OK) return s;
    return fit_head(ctx, params, T, positions, n, a);
  }

  qmx_status_t scores(qmx_context_s* ctx, const qmx_matrix_view_t& X, std::vector<double>& decision,
                      std::vector<double>& probabilities) const override {
    const int32_t a = components();
    std::vector<double> T(static_cast<size_t>(X.rows * a));
    const qmx_matrix_view_t t_view = matrix_view(T.data(), X.rows, a);
    // The scores are this call's own intermediate: a non-finite one reaches the decision
    // values, where the estimator's guard names the method and the output position.
    if (const qmx_status_t s = qmx::core::transform_into(ctx, *model_, X, t_view); s != QMX_STATUS_OK) return s;
    // Both vectors get their full size before raw pointers into them are handed out. For PLS-LDA
    // the probabilities simply stay zero.
    decision.assign(static_cast<size_t>(X.rows * n_classes()), 0.0);
    probabilities.assign(decision.size(), 0.0);
    head_scores(T.data(), X.rows, decision.data(), probabilities.data());
    return QMX_STATUS_OK;
  }

  qmx_status_t save_head(qmx_state_writer_s* writer) const override {
    // The model goes to a writer of its own first, so a failed export adds nothing to the caller's
    // bytes.
    qmx_state_writer_s model_words;
    if (const qmx_status_t s = save_model_words(model_.get(), &model_words); s != QMX_STATUS_OK) return s;
    writer->bytes.insert(writer->bytes.end(), model_words.bytes.begin(), model_words.bytes.end());
    return save_head_params(writer);
  }

  qmx_status_t load_head(qmx_context_s* ctx, const Params& params, qmx_state_reader_s* reader) override {
    // load_model_words destroys the old model itself on success, so the holder must give it up
    // first or it would be freed twice. On failure raw is still the old pointer, and the reset
    // takes it back.
    qmx_model_s* raw = model_.release();
    const qmx_status_t s = load_model_words(ctx, reader, n_features_in(), n_classes(), &raw);
    model_.reset(raw);
    if (s != QMX_STATUS_OK) return s;
    // Comes after the model because the head's arrays are sized by components(), which must
    // describe the loaded model.
    return load_head_params(params, reader);
  }

  qmx_algorithm_t algorithm_;
  ModelHolder model_;
};

// Linear discriminant head that yields decision values only, hence the false passed for
// probabilities.
class PlsLdaClassifier final : public PlsHeadClassifier {
 public:
  PlsLdaClassifier() noexcept : PlsHeadClassifier(false, QMX_ALGO_PLS_DA) {}

 private:
  qmx_status_t fit_head(qmx_context_s* ctx, const Params&, const std::vector<double>& T,
                        const std::vector<int32_t>& positions, int64_t rows, int32_t c) override {
    // Checked here, once the PLS model is fitted: 3 classes need at least 4 rows. The refusal
    // makes the base class drop the classes again.
    if (n_classes() >= rows) {
      set_error(ctx, kPlsLdaRowsMessage);
      return QMX_STATUS_INVALID_ARGUMENT;
    }
    return core::fit_pls_lda_head(*ctx, T, positions, rows, c, static_cast<int32_t>(n_classes()), head_);
  }

  void head_scores(const double* T, int64_t rows, double* decision, double*) const override {
    core::pls_lda_decision(head_, T, rows, decision);
  }

  qmx_status_t save_head_params(qmx_state_writer_s* w) const override {
    // Coefficients come before intercepts here, the reverse of the logistic head, and the load
    // below follows the same order.
    state::write(w, head_.coefficients);
    state::write(w, head_.intercepts);
    return QMX_STATUS_OK;
  }

  qmx_status_t load_head_params(const Params&, qmx_state_reader_s* r) override {
    const int64_t k = n_classes();
    // The two counts are not stored with the head: they are rebuilt from the class list and the
    // model, both loaded by now.
    head_ = core::PlsLdaHead{};
    head_.n_classes = static_cast<int32_t>(k);
    head_.n_components = components();
    // The chain stops at the first failure, so each array is known to have its exact size and
    // finite values before the next is read.
    const bool ok = state::read_exact(r, k, head_.n_components, head_.coefficients) &&
                    state::finite(r, head_.coefficients, "coefficients") && state::read_exact(r, k, head_.intercepts) &&
                    state::finite(r, head_.intercepts, "intercepts");
    return ok ? QMX_STATUS_OK : QMX_STATUS_CORRUPT_BUFFER;
  }

  core::PlsLdaHead head_;
};

// Logistic head on a PLS regression model; one predict call fills both the decision values and the
// probabilities.
class PlsLogisticClassifier final : public PlsHeadClassifier {
 public:
  PlsLogisticClassifier() noexcept : PlsHeadClassifier(true, QMX_ALGO_PLS_REGRESSION) {}

 private:
  qmx_status_t fit_head(qmx_context_s* ctx, const Params& params, const std::vector<double>& T,
                        const std::vector<int32_t>& positions, int64_t rows, int32_t c) override {
    // Goes to the head's own fit; the PLS step before it takes only n_components from the
    // parameters.
    const int32_t max_iter = params::i32(params, "max_iter");
    return core::fit_pls_logistic_head(*ctx, T, positions, rows, c, static_cast<int32_t>(n_classes()), max_iter,
                                       result_);
  }

  void head_scores(const double* T, int64_t rows, double* decision, double* probabilities) const override {
    // The class and component counts come from the adapter and the model, not from result_,
    // because a load restores only the two arrays there.
    core::pls_logistic_predict(result_.intercepts, result_.coefficients, static_cast<int32_t>(n_classes()),
                               components(), T, rows, decision, probabilities);
  }

  qmx_status_t save_head_params(qmx_state_writer_s* w) const override {
    state::write(w, result_.intercepts);
    state::write(w, result_.coefficients);
    return QMX_STATUS_OK;
  }

  qmx_status_t load_head_params(const Params&, qmx_state_reader_s* r) override {
    const int64_t k = n_classes();
    result_ = core::PlsLogisticResult{};
    // The head keeps one row fewer than there are classes: 3 classes on 2 components mean 2
    // intercepts and 2 x 2 coefficients. At least two classes are guaranteed by fit and load, so k
    // - 1 is never zero.
    const bool ok =
        state::read_exact(r, k - 1, result_.intercepts) && state::finite(r, result_.intercepts, "intercepts") &&
        state::read_exact(r, k - 1, components(), result_.coefficients) &&
        state::finite(r, result_.coefficients, "coefficients");
    return ok ? QMX_STATUS_OK : QMX_STATUS_CORRUPT_BUFFER;
  }

  core::PlsLogisticResult result_;
};

// Derives from ClassifierAdapter directly: its result carries its own centering and projection, so
// there is no PLS model to hold or save.
class PlsQdaClassifier final : public ClassifierAdapter {
 public:
  PlsQdaClassifier() noexcept : ClassifierAdapter(true) {}

  qmx_status_t check_params(qmx_context_s* ctx, const Params& params) const override {
    // Only a request below the stored count is a contradiction: with 3 components in the state, 5
    // is accepted and 2 refused.
    return params.get_int("n_components") < result_.n_components ? contradicts(ctx, "n_components") : QMX_STATUS_OK;
  }

 private:
  // Bounds the count read from a state before it sizes arrays, and keeps the later cast to int32_t
  // exact.
  static constexpr int64_t kMaxComponents = int64_t{1} << 16;

  qmx_status_t fit_encoded(qmx_context_s* ctx, const Params& params, const FitInputs& inputs,
                           const std::vector<int32_t>& positions) override {
    core::Config config;
    config.n_components = params::i32(params, "n_components");
    return core::fit_pls_qda(*ctx, config, *inputs.X, positions, result_);
  }

  qmx_status_t scores(qmx_context_s* ctx, const qmx_matrix_view_t& X, std::vector<double>& decision,
                      std::vector<double>& probabilities) const override {
    if (const qmx_status_t s = core::pls_qda_decision(*ctx, result_, X, decision); s != QMX_STATUS_OK) return s;
    // Softmax preserves order within a row, so the largest probability belongs to the class with
    // the largest decision value.
    softmax_rows(decision, n_classes(), probabilities);
    return QMX_STATUS_OK;
  }

  qmx_status_t save_head(qmx_state_writer_s* w) const override {
    // Written first because the load needs it to size the projection, the means and the
    // covariances.
    qmx_state_write_i64(w, result_.n_components);
    state::write(w, result_.x_mean);
    state::write(w, result_.rotations_r);
    state::write(w, result_.class_means);
    state::write(w, result_.class_covariances);
    state::write(w, result_.log_class_priors);
    return QMX_STATUS_OK;
  }

  qmx_status_t load_head(qmx_context_s*, const Params&, qmx_state_reader_s* r) override {
    // The old result is dropped at once and the new one built in m, so a refused state leaves an
    // empty result, never a half-filled one.
    result_ = core::PlsQdaResult{};
    const int64_t p = n_features_in();
    const int64_t k = n_classes();
    int64_t c = 0;
    int64_t kc = 0;
    core::PlsQdaResult m;
    // The covariances are read as k * c rows of c values, one c x c block per class: 3 classes and
    // 2 components give 6 x 2 = 12 values. The product is formed with a check before any array is
    // read.
    if (qmx_state_read_i64(r, &c) == 0 || c < 1 || c > kMaxComponents || !core::checked_mul(k, c, &kc) ||
        !state::read_exact(r, p, m.x_mean) || !state::finite(r, m.x_mean, "x_mean") ||
        !state::read_exact(r, p, c, m.rotations_r) || !state::finite(r, m.rotations_r, "rotations_r") ||
        !state::read_exact(r, c, k, m.class_means) || !state::finite(r, m.class_means, "class_means") ||
        !state::read_exact(r, kc, c, m.class_covariances) ||
        !state::finite(r, m.class_covariances, "class_covariances") || !state::read_exact(r, k, m.log_class_priors) ||
        !state::finite(r, m.log_class_priors, "log_class_priors")) {
      return QMX_STATUS_CORRUPT_BUFFER;
    }
    // Set from the class list and the checked count, since the arrays alone do not fill these two
    // fields.
    m.n_classes = static_cast<int32_t>(k);
    m.n_components = static_cast<int32_t>(c);
    result_ = std::move(m);
    return QMX_STATUS_OK;
  }

  core::PlsQdaResult result_;
};

// Reduces the sparse fit to one linear model whose predictions are the decision values, so that
// model is all the state it has.
class SparsePlsDaClassifier final : public ClassifierAdapter {
 public:
  SparsePlsDaClassifier() noexcept : ClassifierAdapter(false) {}

  // The kept model is a plain linear predictor, with no component count or sparsity to hold the
  // parameters against.
  qmx_status_t check_params(qmx_context_s*, const Params&) const override { return QMX_STATUS_OK; }

 private:
  qmx_status_t fit_encoded(qmx_context_s* ctx, const Params& params, const FitInputs& inputs,
                           const std::vector<int32_t>& positions) override {
    core::Config config;
    for (const qmx_status_t s :
         {qmx_config_set_n_components(&config, params::i32(params, "n_components")),
          qmx_config_set_solver(&config, QMX_SOLVER_SIMPLS), qmx_config_set_scale_x(&config, 0),
          qmx_config_set_scale_y(&config, 0)}) {
      if (s != QMX_STATUS_OK) return s;
    }
    config.sparsity_lambda = params::real(params, "sparsity_lambda");
    qmx_method_result_s* raw = nullptr;
    // Takes the class positions directly, unlike the PLS heads, which build one-hot targets first.
    if (const qmx_status_t s =
            qmx_estimators_sparse_pls_da_fit(ctx, &config, inputs.X, positions.data(), positions.size(), &raw);
        s != QMX_STATUS_OK) {
      return s;
    }
    // Has to stay alive until the import below, because the three arrays fetched from it are read
    // up to then.
    const std::unique_ptr<qmx_method_result_s, ResultDeleter> result(raw);
    const double* coefficients = nullptr;
    const double* x_mean = nullptr;
    const double* y_mean = nullptr;
    int64_t p = 0, k = 0, rows = 0, cols = 0;
    if (const qmx_status_t s = qmx_method_result_get_double_matrix(result.get(), "coefficients", &coefficients, &p, &k);
        s != QMX_STATUS_OK) {
      return s;
    }
    if (const qmx_status_t s = qmx_method_result_get_double_matrix(result.get(), "x_mean", &x_mean, &rows, &cols);
        s != QMX_STATUS_OK) {
      return s;
    }
    if (const qmx_status_t s = qmx_method_result_get_double_matrix(result.get(), "y_mean", &y_mean, &rows, &cols);
        s != QMX_STATUS_OK) {
      return s;
    }
    std::vector<double> intercepts(static_cast<size_t>(k));
    // Folds the centering into the intercept: y_mean + (x - x_mean) * B equals x * B + (y_mean -
    // x_mean * B). With coefficients 0.5 and 0.25, feature means 2 and 4 and a target mean of 0.4,
    // acc is 2 and the intercept -1.6.
    for (int64_t j = 0; j < k; ++j) {
      double acc = 0.0;
      // Coefficients are row-major, features x classes, so r * k + j is feature r for class j.
      for (int64_t r = 0; r < p; ++r) acc += coefficients[r * k + j] * x_mean[r];
      intercepts[static_cast<size_t>(j)] = y_mean[j] - acc;
    }
    // Points into the fit result and the local intercepts, so both must last until the import
    // returns.
    const qmx_linear_predictor_t record{inputs.X->rows, to_i32(p), to_i32(k), coefficients, intercepts.data()};
    qmx_model_s* model = nullptr;
    if (const qmx_status_t s = qmx_model_import_linear_predictor(ctx, &record, &model); s != QMX_STATUS_OK) return s;
    // The previous model is freed here, only after both the fit and the import have succeeded.
    model_.reset(model);
    return QMX_STATUS_OK;
  }

  qmx_status_t scores(qmx_context_s* ctx, const qmx_matrix_view_t& X, std::vector<double>& decision,
                      std::vector<double>&) const override {
    // Sized before the view is made, since the prediction writes through it. The probabilities
    // stay empty, which copy_scores turns into a shape mismatch.
    decision.assign(static_cast<size_t>(X.rows * n_classes()), 0.0);
    const qmx_matrix_view_t out = matrix_view(decision.data(), X.rows, n_classes());
    return qmx_model_predict(ctx, model_.get(), &X, &out);
  }

  // Nothing follows the model words, and load_state requires the reader to end exactly there.
  qmx_status_t save_head(qmx_state_writer_s* w) const override { return save_model_words(model_.get(), w); }

  qmx_status_t load_head(qmx_context_s* ctx, const Params&, qmx_state_reader_s* r) override {
    // Ownership passes through raw as in the PLS heads, so the holder ends up with the new model
    // or, on failure, the old one.
    qmx_model_s* raw = model_.release();
    const qmx_status_t s = load_model_words(ctx, r, n_features_in(), n_classes(), &raw);
    model_.reset(raw);
    return s;
  }

  ModelHolder model_;
};

}  // namespace

// The factories ignore the row they are given: each class fixes its own algorithm and probability
// support, and the adapter returned is not yet fitted.
std::unique_ptr<Adapter> make_cls_pls_lda(const MethodSpec&) { return std::make_unique<PlsLdaClassifier>(); }
std::unique_ptr<Adapter> make_cls_pls_logistic(const MethodSpec&) { return std::make_unique<PlsLogisticClassifier>(); }
std::unique_ptr<Adapter> make_cls_pls_qda(const MethodSpec&) { return std::make_unique<PlsQdaClassifier>(); }
std::unique_ptr<Adapter> make_cls_sparse_pls_da(const MethodSpec&) { return std::make_unique<SparsePlsDaClassifier>(); }

}  // namespace qmx::estimator
