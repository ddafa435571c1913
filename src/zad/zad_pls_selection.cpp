#include "zad/zad_pls_selection.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <string>

#include "core/alloc.hpp"
#include "core/view.hpp"
#include "models/component_coefficients.hpp"
#include "models/fits.hpp"
#include "models/predict.hpp"
#include "numerics/data_unit.hpp"
#include "zad/strict_operator.hpp"
#include "zad/zad_selection_common.hpp"

namespace qmx::core {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// The rows of X under one operator. Each row is transformed once, by the first fold that
// uses it: rows transform independently, so its values are those a transform of any fold
// copy would give, while an operator that solves a p x p system (Whittaker) or fits a
// polynomial (detrend) does so once per operator instead of twice per fold.
class TransformedRows {
 public:
  void start(const OperatorEntry& op, int64_t n, int64_t p) {
    op_ = &op;
    p_ = p;
    z_.resize(static_cast<size_t>(n * p));
    done_.assign(static_cast<size_t>(n), 0);
  }

  // z_train and z_test receive the transformed copies x_train and x_test of the fold's rows.
  qmx_status_t gather(Context& ctx, const ValidationFold& fold, const std::vector<double>& x_train,
                      const std::vector<double>& x_test, std::vector<double>& z_train, std::vector<double>& z_test) {
    pending_rows_.clear();
    pending_.clear();
    queue(fold.train, x_train);
    queue(fold.test, x_test);
    if (!pending_rows_.empty()) {
      const auto m = static_cast<int64_t>(pending_rows_.size());
      if (const qmx_status_t s =
              transform_zad_strict_operator(&ctx, *op_, rowmajor_f64_view(pending_.data(), m, p_), transformed_);
          s != QMX_STATUS_OK) {
        return s;
      }
      for (int64_t r = 0; r < m; ++r) {
        std::copy_n(transformed_.data() + r * p_, p_, z_.data() + pending_rows_[r] * p_);
        done_[pending_rows_[r]] = 1;
      }
    }
    take(fold.train, z_train);
    take(fold.test, z_test);
    return QMX_STATUS_OK;
  }

 private:
  void queue(const std::vector<int64_t>& rows, const std::vector<double>& copy) {
    for (size_t r = 0; r < rows.size(); ++r) {
      if (done_[rows[r]] != 0) continue;
      pending_rows_.push_back(rows[r]);
      pending_.insert(pending_.end(), copy.begin() + static_cast<int64_t>(r) * p_,
                      copy.begin() + static_cast<int64_t>(r + 1) * p_);
    }
  }

  void take(const std::vector<int64_t>& rows, std::vector<double>& out) const {
    out.resize(rows.size() * static_cast<size_t>(p_));
    for (size_t r = 0; r < rows.size(); ++r) {
      std::copy_n(z_.data() + rows[r] * p_, p_, out.data() + static_cast<int64_t>(r) * p_);
    }
  }

  const OperatorEntry* op_ = nullptr;
  int64_t p_ = 0;
  std::vector<double> z_;  // n x p; row i is valid once done_[i] is set
  std::vector<uint8_t> done_;
  std::vector<int64_t> pending_rows_;
  std::vector<double> pending_, transformed_;
};

// Working storage of the fold loop, reused by every (operator, fold).
struct FoldWork {
  std::vector<double> x_train, y_train, x_test, y_test, z_train, z_test, blocks, yhat;
};

// The fits run on an operator's output Z = X M, which carries the units of X: a fit judges
// what vanished in the unit of the centred rows of X it came from, so an operator that leaves
// only the rounding of its input (a detrend of straight rows) fits nothing, in any units.
// The unit of the listed rows (every row when `rows` is null) is read from the view in place:
// column sums in list order, then the largest centred magnitude. It depends on the rows
// alone, so each fold's is found once for every operator.
template <class T>
int32_t centred_unit_exponent_as(const qmx_matrix_view_t& X, const std::vector<int64_t>* rows,
                                 std::vector<double>& mean) {
  const T* data = static_cast<const T*>(X.data);
  const int64_t n = rows != nullptr ? static_cast<int64_t>(rows->size()) : X.rows, p = X.cols;
  const auto row = [&](int64_t r) { return data + (rows != nullptr ? (*rows)[r] : r) * X.row_stride; };
  mean.assign(static_cast<size_t>(p), 0.0);
  for (int64_t r = 0; r < n; ++r) {
    const T* x = row(r);
    for (int64_t j = 0; j < p; ++j) mean[j] += static_cast<double>(x[j * X.col_stride]);
  }
  for (double& m : mean) m /= static_cast<double>(n);
  double top = 0.0;
  for (int64_t r = 0; r < n; ++r) {
    const T* x = row(r);
    for (int64_t j = 0; j < p; ++j) top = std::max(top, std::fabs(static_cast<double>(x[j * X.col_stride]) - mean[j]));
  }
  return numerics::data_unit_of(top).exponent;
}

int32_t centred_unit_exponent(const qmx_matrix_view_t& X, const std::vector<int64_t>* rows,
                              std::vector<double>& mean) {
  return X.dtype == QMX_DTYPE_F64 ? centred_unit_exponent_as<double>(X, rows, mean)
                                  : centred_unit_exponent_as<float>(X, rows, mean);
}

// A failing fold fit only invalidates its operator's candidates, but exhausted memory is
// no property of the candidate: it ends the selection like any other allocation failure.
void rethrow_out_of_memory(qmx_status_t s) {
  if (s == QMX_STATUS_OUT_OF_MEMORY) throw std::bad_alloc();
}

// Where the search found no finite candidate: the first fold that fitted no component, in
// bank order, then plan order, and the fit's refusal (none seen where only the fold scores
// were not finite).
struct EmptyFold {
  bool seen = false;
  int64_t op = 0, fold = 0;
  std::string message;
};

// The fit of one fold with the components its training rows hold, at most `K`: a fold can
// hold fewer than the search asks (fewer rows, a column constant but for a row the fold
// lacks, a near copy, columns in mixed units). The fit refuses a component it cannot carry
// (7); the count is then lowered one at a time, and the counts above it are not scored in
// this fold. The count never starts above the fold's rows, which the fit refuses outright.
// Any other refusal, or a fold that holds none, is returned.
qmx_status_t fit_held(Context& ctx, Config& fold_config, int64_t K, const qmx_matrix_view_t& z,
                      const qmx_matrix_view_t& y, ModelHolder& model, std::vector<double>& blocks) {
  fold_config.n_components = static_cast<int32_t>(std::min<int64_t>(K, z.rows));
  for (;;) {
    qmx_status_t s = fit_model(&ctx, fold_config, z, y, model);
    rethrow_out_of_memory(s);
    if (s == QMX_STATUS_OK && model) {
      s = compute_regression_coefficients_by_component(ctx, *model, blocks);
      rethrow_out_of_memory(s);
    }
    if (s != QMX_STATUS_NUMERICAL_FAILURE || fold_config.n_components <= 1) return s;
    --fold_config.n_components;
  }
}

// The fold-averaged RMSE of operator `op` at every component count 1..K into `curve`.
// One fit per fold at the count it holds (K where it holds them all) serves every count
// through its per-component blocks; a count some fold does not hold is not scored.
qmx_status_t score_operator(Context& ctx, const Config& fit_config, const OperatorEntry& op, int64_t op_index,
                            const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y, const ValidationPlan& plan,
                            const std::vector<int32_t>& fold_units, int64_t K, TransformedRows& rows, FoldWork& w,
                            double* curve, EmptyFold& empty) {
  const int64_t p = X.cols, q = Y.cols;
  const auto n_folds = static_cast<int64_t>(plan.folds.size());
  std::vector<double> sum(static_cast<size_t>(K), 0.0);
  std::vector<int64_t> count(static_cast<size_t>(K), 0);
  std::vector<uint8_t> invalid(static_cast<size_t>(K), 0);
  rows.start(op, X.rows, p);
  for (int64_t f = 0; f < n_folds; ++f) {
    const ValidationFold& fold = plan.folds[f];
    if (const qmx_status_t s = zad::copy_rows(ctx, X, fold.train, "X train", w.x_train); s != QMX_STATUS_OK) return s;
    if (const qmx_status_t s = zad::copy_rows(ctx, Y, fold.train, "Y train", w.y_train); s != QMX_STATUS_OK) return s;
    if (const qmx_status_t s = zad::copy_rows(ctx, X, fold.test, "X test", w.x_test); s != QMX_STATUS_OK) return s;
    if (const qmx_status_t s = zad::copy_rows(ctx, Y, fold.test, "Y test", w.y_test); s != QMX_STATUS_OK) return s;
    if (const qmx_status_t s = rows.gather(ctx, fold, w.x_train, w.x_test, w.z_train, w.z_test); s != QMX_STATUS_OK) {
      return s;
    }
    const auto n_train = static_cast<int64_t>(fold.train.size());
    const auto n_test = static_cast<int64_t>(fold.test.size());

    ModelHolder model;
    Config fold_config = fit_config;
    fold_config.x_unit_before_operator = fold_units[f];
    const qmx_status_t s = fit_held(ctx, fold_config, K, rowmajor_f64_view(w.z_train.data(), n_train, p),
                                    rowmajor_f64_view(w.y_train.data(), n_train, q), model, w.blocks);
    if (s != QMX_STATUS_OK && !empty.seen) {
      empty = EmptyFold{true, op_index, f, ctx.error};
    }
    const bool fitted = s == QMX_STATUS_OK && model && model->x_mean.size() == static_cast<size_t>(p) &&
                        model->y_mean.size() == static_cast<size_t>(q);
    const int64_t a = fitted ? std::min<int64_t>(model->n_components, K) : 0;
    w.yhat.resize(static_cast<size_t>(n_test * q));
    for (int64_t k = 1; k <= a; ++k) {
      const double* B = w.blocks.data() + (k - 1) * p * q;
      zad::predict_centred(w.z_test.data(), n_test, p, model->x_mean.data(), B, q, model->y_mean.data(), w.yhat.data());
      const double score = zad::fold_rmse(w.y_test.data(), w.yhat.data(), n_test, q);
      if (std::isfinite(score)) {
        sum[k - 1] += score;
        ++count[k - 1];
      } else {
        invalid[k - 1] = 1;
      }
    }
    for (int64_t k = a + 1; k <= K; ++k) invalid[k - 1] = 1;
  }
  for (int64_t k = 0; k < K; ++k) {
    curve[k] = invalid[k] != 0 || count[k] != n_folds ? kInf : sum[k] / static_cast<double>(count[k]);
  }
  return QMX_STATUS_OK;
}

// Refits the chosen pair on all rows and folds its coefficients back through the
// operator matrix M (a spectrum x becomes x M, so coefficients b on Z are M b on X).
qmx_status_t fit_final(Context& ctx, const Config& fit_config, const OperatorEntry& op, const qmx_matrix_view_t& X,
                       const qmx_matrix_view_t& Y, ZadGlobalSelectionResult& result) {
  const int64_t n = X.rows, p = X.cols, q = Y.cols;
  std::vector<double> Z;
  if (const qmx_status_t s = transform_zad_strict_operator(&ctx, op, X, Z); s != QMX_STATUS_OK) return s;
  const qmx_matrix_view_t z_view = rowmajor_f64_view(Z.data(), n, p);

  Config final_config = fit_config;
  final_config.n_components = result.selected_n_components;
  {
    // The transform above has refused a NaN or an infinity in X.
    std::vector<double> mean;
    final_config.x_unit_before_operator = centred_unit_exponent(X, nullptr, mean);
  }
  ModelHolder model;
  if (const qmx_status_t s = fit_model(&ctx, final_config, z_view, Y, model); s != QMX_STATUS_OK) return s;
  if (!model) return QMX_STATUS_INTERNAL_ERROR;
  if (model->coefficients.size() != static_cast<size_t>(p * q) || model->x_mean.size() != static_cast<size_t>(p) ||
      model->y_mean.size() != static_cast<size_t>(q)) {
    ctx.set_error("ZAD selected model returned inconsistent coefficient shapes");
    return QMX_STATUS_INTERNAL_ERROR;
  }
  result.coefficients = model->coefficients;
  const double* b = result.coefficients.data();

  std::vector<double> M(static_cast<size_t>(p * p), 0.0);
  for (int64_t i = 0; i < p; ++i) M[i * p + i] = 1.0;
  if (const qmx_status_t s = transform_zad_strict_operator(&ctx, op, rowmajor_f64_view(M.data(), p, p), M);
      s != QMX_STATUS_OK) {
    return s;
  }
  if (M.size() != static_cast<size_t>(p * p)) {
    ctx.set_error("ZAD selected operator matrix has inconsistent shape");
    return QMX_STATUS_INTERNAL_ERROR;
  }
  // Row r of M b; the operators are banded or nearly so, and exact zeros add nothing.
  result.input_coefficients.assign(static_cast<size_t>(p * q), 0.0);
  for (int64_t r = 0; r < p; ++r) {
    double* out = result.input_coefficients.data() + r * q;
    for (int64_t j = 0; j < p; ++j) {
      const double m = M[r * p + j];
      if (m == 0.0) continue;
      for (int64_t t = 0; t < q; ++t) out[t] += m * b[j * q + t];
    }
  }
  result.intercept.resize(static_cast<size_t>(q));
  zad::intercept_of(model->x_mean.data(), b, p, q, model->y_mean.data(), result.intercept.data());

  int64_t nq = 0;
  if (!checked_mul(n, q, &nq)) {
    ctx.set_error("ZAD prediction matrix shape is too large");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  result.predictions.assign(static_cast<size_t>(nq), 0.0);
  return predict_into(&ctx, *model, z_view, rowmajor_f64_view(result.predictions.data(), n, q));
}

qmx_status_t run(Context& ctx, const Config& config, const OperatorBank& bank, const qmx_matrix_view_t& X,
                 const qmx_matrix_view_t& Y, const ValidationPlan& plan, int32_t max_components,
                 ZadGlobalSelectionResult& result) {
  if (const qmx_status_t s = zad::validate_request(ctx, config, bank, X, Y, plan, max_components); s != QMX_STATUS_OK) {
    return s;
  }
  // A pipeline would make the fits work on preprocessed Z while the fold scores and the
  // folded coefficients treat the model as linear in Z.
  if (config.pipeline != nullptr) {
    ctx.set_error("ZAD selection does not support a preprocessing pipeline");
    return QMX_STATUS_UNSUPPORTED;
  }
  const int64_t K = max_components;
  const auto n_operators = static_cast<int64_t>(bank.entries.size());
  Config fit_config = config;
  fit_config.n_components = max_components;
  fit_config.scale_x = 0;
  fit_config.scale_y = 0;

  result.n_operators = static_cast<int32_t>(n_operators);
  result.max_components = max_components;
  result.operator_kinds.reserve(static_cast<size_t>(n_operators));
  result.operator_scores.assign(static_cast<size_t>(n_operators), kInf);
  result.rmse_curves.assign(static_cast<size_t>(n_operators * K), kInf);
  // A fold holding a NaN or an infinity gets a unit all the same; its row copies refuse it.
  std::vector<int32_t> fold_units(plan.folds.size());
  {
    std::vector<double> mean;
    for (size_t f = 0; f < plan.folds.size(); ++f) fold_units[f] = centred_unit_exponent(X, &plan.folds[f].train, mean);
  }
  TransformedRows rows;
  FoldWork work;
  EmptyFold empty;
  for (int64_t i = 0; i < n_operators; ++i) {
    const OperatorEntry& op = bank.entries[i];
    result.operator_kinds.push_back(op.kind);
    double* curve = result.rmse_curves.data() + i * K;
    if (const qmx_status_t s =
            score_operator(ctx, fit_config, op, i, X, Y, plan, fold_units, K, rows, work, curve, empty);
        s != QMX_STATUS_OK) {
      return s;
    }
    for (int64_t k = 0; k < K; ++k) {
      if (curve[k] < result.operator_scores[i]) result.operator_scores[i] = curve[k];
    }
  }

  // Bank order, then increasing k; only a strictly lower score replaces the best.
  int64_t best_op = 0, best_k = 1;
  double best = kInf;
  for (int64_t i = 0; i < n_operators; ++i) {
    for (int64_t k = 1; k <= K; ++k) {
      const double score = result.rmse_curves[i * K + k - 1];
      if (score < best) {
        best = score;
        best_op = i;
        best_k = k;
      }
    }
  }
  if (!std::isfinite(best)) {
    // No count is held by every fold under any operator: the first fold that held none says why.
    if (empty.seen) {
      ctx.set_errorf("ZAD global selection found no finite candidate score: fold %lld fits no component under "
                     "operator %lld (%s)",
                     static_cast<long long>(empty.fold), static_cast<long long>(empty.op), empty.message.c_str());
    } else {
      ctx.set_error("ZAD global selection found no finite candidate score");
    }
    return QMX_STATUS_NUMERICAL_FAILURE;
  }
  result.selected_operator_index = static_cast<int32_t>(best_op);
  result.selected_n_components = static_cast<int32_t>(best_k);
  result.best_score = best;
  return fit_final(ctx, fit_config, bank.entries[best_op], X, Y, result);
}

}  // namespace

qmx_status_t select_zad_global(Context& ctx, const Config& config, const OperatorBank& bank, const qmx_matrix_view_t& X,
                               const qmx_matrix_view_t& Y, const ValidationPlan& plan, int32_t max_components,
                               ZadGlobalSelectionResult& result) {
  return zad::run_selection(ctx, "running ZAD global selection", result,
                            [&] { return run(ctx, config, bank, X, Y, plan, max_components, result); });
}

}  // namespace qmx::core
