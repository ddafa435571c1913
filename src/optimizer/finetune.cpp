// Fine-tuning of PLS-family regressions: an optimizer proposes component counts (and sparsity
// penalties), each candidate is scored by cross-validation over the caller's plan, and the
// best configuration comes back with the trial trace.
#include <array>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/boundary.hpp"
#include "core/config.hpp"
#include "core/method_result.hpp"
#include "models/cross_validation.hpp"
#include "models/model.hpp"
#include "optimizer/optimizer_handle.hpp"
#include "optimizer/options.hpp"
#include "optimizer/trial_trace.hpp"
#include "virazo/optimizer_run.h"

namespace qmx::core::opt {

namespace {

// How an estimator treats one axis. check_axes refuses a kNotTuned axis that appears and a
// kRequired one that is absent. kOptional may be absent, and the configuration field then keeps
// its default.
enum Axis : int32_t { kNotTuned = 0, kOptional = 1, kRequired = 2 };

struct FinetuneRow {
  int32_t estimator;  // qmx_algorithm_t
  const char* name;
  int32_t n_components;
  int32_t sparsity_lambda;
  // Covers what the two per-axis levels can't express: both axes may be optional on their own
  // while a space with neither is still refused.
  bool at_least_one;
};

constexpr std::array<FinetuneRow, 6> kFinetuneRegistry = {{
    {QMX_ALGO_PLS_REGRESSION, "PLS_REGRESSION", kRequired, kNotTuned, false},
    {QMX_ALGO_PLS_CANONICAL, "PLS_CANONICAL", kRequired, kNotTuned, false},
    {QMX_ALGO_PLS_SVD, "PLS_SVD", kRequired, kNotTuned, false},
    {QMX_ALGO_OPLS, "OPLS", kRequired, kNotTuned, false},
    {QMX_ALGO_PCR, "PCR", kRequired, kNotTuned, false},
    {QMX_ALGO_SPARSE_PLS, "SPARSE_PLS", kOptional, kOptional, true},
}};

constexpr const char* kComponents = "n_components";
constexpr const char* kSparsity = "sparsity_lambda";
// Exactly representable as a double, so range checks can be made before a value is converted to
// int32_t.
constexpr double kInt32Max = 2147483647.0;

const FinetuneRow* find_row(int32_t estimator) noexcept {
  for (const FinetuneRow& row : kFinetuneRegistry) {
    if (row.estimator == estimator) return &row;
  }
  return nullptr;
}

// The finiteness test is needed because an infinity equals its own truncation and would otherwise
// pass as whole.
bool whole(double v) noexcept { return std::isfinite(v) && v == std::trunc(v); }

// Whole bounds and a whole step keep each grid point low + k * step a whole number, and the limits
// keep those up to high inside int32_t. A range of 1 to 10 with step 2.5 is refused, since its
// second point would be 3.5 components.
bool components_axis_ok(const ParamSpec& p) noexcept {
  return p.kind == QMX_PARAM_INT && p.integer && !p.log && whole(p.low) && whole(p.high) && whole(p.step) &&
         p.low >= 1 && p.low <= p.high && p.high <= kInt32Max && p.step >= 1;
}

bool sparsity_axis_ok(const ParamSpec& p) noexcept {
  const bool linear = p.kind == QMX_PARAM_FLOAT;
  if ((!linear && p.kind != QMX_PARAM_LOG_FLOAT) || !std::isfinite(p.low) || !std::isfinite(p.high) ||
      !std::isfinite(p.step) || p.integer || p.log == linear || !(0 <= p.low && p.low <= p.high && p.high < 1)) {
    return false;
  }
  // A log scale has no position for zero, so low must be strictly positive here although the
  // linear form accepts 0.
  if (!linear) return p.step == 0 && p.low > 0;
  if (p.step < 0) return false;
  // Two ways a grid can fail in floating point. With low 0, high 0.9 and step 1e-310 the point
  // count overflows to infinity; with low 0.5 and step 1e-17 the first step rounds back to 0.5 and
  // the grid would never advance. When low equals high there is a single point, so the second test
  // is skipped.
  if (p.step > 0 && (!std::isfinite((p.high - p.low) / p.step) || (p.low < p.high && p.low + p.step == p.low))) {
    return false;
  }
  return true;
}

// The axis checks: only the row's axes, each once and of its form, the required ones present.
qmx_status_t check_axes(Context& ctx, const FinetuneRow& row, const SearchSpace& space) {
  const auto refuse = [&ctx](const char* text) {
    ctx.set_error(text);
    return QMX_STATUS_UNSUPPORTED;
  };
  bool has_components = false;
  bool has_sparsity = false;
  for (const ParamSpec& p : space.params) {
    if (p.name == kComponents) {
      if (row.n_components == kNotTuned) return refuse("finetune estimator does not tune 'n_components'");
      if (has_components) return refuse("finetune search space repeats axis 'n_components'");
      if (!components_axis_ok(p)) {
        return refuse(
            "finetune axis 'n_components' must be a non-log INT axis with low >= 1, high <= INT32_MAX and step >= 1");
      }
      has_components = true;
    } else if (p.name == kSparsity) {
      if (row.sparsity_lambda == kNotTuned) return refuse("finetune estimator does not tune 'sparsity_lambda'");
      if (has_sparsity) return refuse("finetune search space repeats axis 'sparsity_lambda'");
      if (!sparsity_axis_ok(p)) {
        return refuse(
            "finetune axis 'sparsity_lambda' must be a FLOAT axis with 0 <= low <= high < 1; FLOAT requires step >= 0 "
            "and a representable grid, LOG_FLOAT requires low > 0 and step = 0");
      }
      has_sparsity = true;
    } else {
      // An unrecognised axis has to be refused: evaluate reads just the two known names, so the
      // optimizer would spend trials on a value with no effect on the score.
      return refuse("finetune search space declares an unknown axis");
    }
  }
  if (row.n_components == kRequired && !has_components) {
    return refuse("finetune estimator requires an 'n_components' axis");
  }
  if (row.sparsity_lambda == kRequired && !has_sparsity) {
    return refuse("finetune estimator requires a 'sparsity_lambda' axis");
  }
  if (row.at_least_one && !has_components && !has_sparsity) {
    return refuse("finetune estimator requires at least one of 'n_components' or 'sparsity_lambda'");
  }
  return QMX_STATUS_OK;
}

// The checks that come before any data is looked at; the caller's options are read into
// `options`.
qmx_status_t preflight(Context& ctx, int32_t estimator, const qmx_optimizer_options_t& caller, const SearchSpace& space,
                       qmx_optimizer_options_t& options, const FinetuneRow*& row) {
  std::string message;
  qmx_status_t status = read_caller_options(caller, options, &message);
  if (status == QMX_STATUS_OK) status = validate_optimizer_options(options, &message);
  if (status != QMX_STATUS_OK) {
    ctx.set_error(message.c_str());
    return status;
  }
  // Set before the remaining checks, so row is non-null whenever this function returns OK, and the
  // caller dereferences it on that basis.
  row = find_row(estimator);
  if (row == nullptr) {
    ctx.set_error(
        "qmx_finetune_estimator supports only the generic native regression estimators PLS_REGRESSION, "
        "PLS_CANONICAL, PLS_SVD, OPLS, SPARSE_PLS and PCR");
    return QMX_STATUS_UNSUPPORTED;
  }
  if (options.pruner != QMX_PRUNER_NONE) {
    ctx.set_error("qmx_finetune_estimator does not yet support pruners because it reports no intermediate scores");
    return QMX_STATUS_UNSUPPORTED;
  }
  // The test is by code number, so the metrics that objective can score must be numbered no higher
  // than QMX_METRIC_R2. A code let through without a case there would be scored as RMSE.
  if (options.metric > QMX_METRIC_R2) {
    ctx.set_error("metric is not implemented by the regression-only qmx_finetune_estimator");
    return QMX_STATUS_NOT_IMPLEMENTED;
  }
  for (const Constraint& c : space.constraints) {
    if (is_condition(c.kind)) {
      ctx.set_error(
          "conditional axes are unsupported by qmx_finetune_estimator; its registered axes are numeric and cannot be "
          "condition parents");
      return QMX_STATUS_UNSUPPORTED;
    }
  }
  return check_axes(ctx, *row, space);
}

// The score is handed over in the metric's own sense, with R2 not negated, so whether larger or
// smaller wins is left to the optimizer. MSE is rebuilt from the root: an rmse of 0.5 gives 0.25.
double objective(const RegressionMetrics& m, uint32_t metric) noexcept {
  switch (metric) {
    case QMX_METRIC_MSE:
      return m.rmse * m.rmse;
    case QMX_METRIC_MAE:
      return m.mae;
    case QMX_METRIC_R2:
      return m.r2;
    default:
      return m.rmse;
  }
}

const char* error_code_for(qmx_status_t status) noexcept {
  switch (status) {
    case QMX_STATUS_INVALID_ARGUMENT:
      return "INVALID_CANDIDATE";
    case QMX_STATUS_NUMERICAL_FAILURE:
      return "NUMERICAL_FAILURE";
    case QMX_STATUS_CONVERGENCE_FAILED:
      return "CONVERGENCE_FAILED";
    default:
      return "CV_ERROR";
  }
}

// One fine-tuning run over an optimizer it owns.
class Search {
 public:
  // Stores references and owns nothing, the optimizer included, so the arguments must outlive the
  // run.
  Search(Context& ctx, const FinetuneRow& row, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
         const ValidationPlan& plan, Optimizer& optimizer)
      : ctx_(ctx), row_(row), X_(X), Y_(Y), plan_(plan), opt_(optimizer) {}

  // Each asked trial is told before the next ask, so at most one trial is running at a time.
  // GaSampler depends on this to move on, because it refuses to start a generation while a trial
  // of the current one is still running.
  qmx_status_t run(int32_t n_trials, MethodResult*& out) {
    bool timed_out = false;
    for (int32_t k = 0; k < n_trials; ++k) {
      Trial* trial = nullptr;
      const qmx_status_t asked = opt_.ask(&trial);
      if (asked == QMX_STATUS_CANCELLED) {
        if (opt_.best() == nullptr) {
          ctx_.set_error("finetune timeout elapsed before any trial completed");
          return QMX_STATUS_CANCELLED;
        }
        timed_out = true;
        break;
      }
      if (asked != QMX_STATUS_OK) return asked;
      if (const qmx_status_t s = evaluate(*trial); s != QMX_STATUS_OK) return s;
    }
    return finish(n_trials, timed_out, out);
  }

 private:
  // Scores one trial and tells the optimizer; non-zero only for an outcome that ends the call.
  qmx_status_t evaluate(const Trial& trial) {
    // Built anew for each trial, so an optional axis that is missing falls back to the default and
    // not to the previous candidate's value.
    Config config;
    config.algorithm = static_cast<qmx_algorithm_t>(row_.estimator);
    canonical_regression_routing(row_.estimator, config.solver, config.deflation);
    const auto set_components = [&](double v) {
      // The range is checked before the cast because converting an out-of-range double to int32_t
      // is undefined, and 3.7 is refused instead of being cut to 3.
      if (!whole(v) || v < 1 || v > kInt32Max) return false;
      config.n_components = static_cast<int32_t>(v);
      return true;
    };
    const auto set_sparsity = [&](double v) {
      if (!std::isfinite(v) || v < 0 || v >= 1) return false;
      config.sparsity_lambda = v;
      return true;
    };
    if (!apply_axis(trial, kComponents, row_.n_components, set_components) ||
        !apply_axis(trial, kSparsity, row_.sparsity_lambda, set_sparsity)) {
      // The text must be set before fail_trial, which copies the context's current error into the
      // trial.
      ctx_.set_error("native sampler produced an invalid tuned candidate");
      return fail_trial(trial, QMX_STATUS_INVALID_ARGUMENT);
    }

    CrossValidationResult cv;
    const qmx_status_t s = cross_validate_regression(ctx_, config, X_, Y_, plan_, cv);
    if (s != QMX_STATUS_OK) {
      // The trial is told as failed before deciding whether to go on, so a failure that ends the
      // run is still recorded.
      const qmx_status_t told = fail_trial(trial, s);
      if (told != QMX_STATUS_OK) return told;
      // These three are taken as the candidate's own failure and the search goes on; another
      // status is returned as the result of the whole call.
      const bool recoverable =
          s == QMX_STATUS_INVALID_ARGUMENT || s == QMX_STATUS_NUMERICAL_FAILURE || s == QMX_STATUS_CONVERGENCE_FAILED;
      return recoverable ? QMX_STATUS_OK : s;
    }
    const double score = objective(cv.metrics, opt_.options().metric);
    // A NaN compares false with everything and an infinity could win outright, so such a trial is
    // recorded as failed and not as completed.
    if (!std::isfinite(score)) {
      ctx_.set_error("cross-validation produced a non-finite objective score");
      return fail_trial(trial, QMX_STATUS_NUMERICAL_FAILURE);
    }
    const qmx_status_t told = opt_.tell_result(trial.id, QMX_TRIAL_COMPLETED, score, nullptr);
    if (told != QMX_STATUS_OK) ctx_.set_error("optimizer rejected COMPLETED terminal status");
    return told;
  }

  // Sets the configuration field of a tuned axis from the trial's active entry; false when a
  // required axis is missing or the value does not fit.
  template <class Set>
  static bool apply_axis(const Trial& trial, const char* name, int32_t requirement, Set&& set) {
    if (requirement == kNotTuned) return true;
    const TrialParam* p = trial.find(name);
    if (p == nullptr || !p->active) return requirement != kRequired;
    return set(p->value);
  }

  // Records the trial as failed with the context's current text; 0 unless the optimizer
  // refused the report.
  qmx_status_t fail_trial(const Trial& trial, qmx_status_t status) {
    const std::string text = ctx_.error;
    const TrialError error{error_code_for(status), text.empty() ? "native cross-validation failed" : text, false};
    const qmx_status_t told = opt_.tell_result(trial.id, QMX_TRIAL_FAILED, 0.0, &error);
    if (told != QMX_STATUS_OK) {
      ctx_.set_error("optimizer rejected FAILED terminal status");
      return told;
    }
    // Keeps the earliest failure only. The raw text is stored, without the fallback used for the
    // trial, and finish supplies its own wording when it is empty.
    if (!first_failure_) first_failure_.emplace(status, text);
    return QMX_STATUS_OK;
  }

  qmx_status_t finish(int32_t n_trials, bool timed_out, MethodResult*& out) {
    double best_score = 0.0;
    const Trial* best = opt_.best(&best_score);
    if (best == nullptr) {
      // With no completed trial, the call reports the first failure: a NUMERICAL_FAILURE in trial
      // 0 followed by a CONVERGENCE_FAILED in trial 1 returns the former.
      if (first_failure_) {
        const std::string& text = first_failure_->second;
        ctx_.set_error(text.empty() ? "all finetuning trials failed" : text.c_str());
        return first_failure_->first;
      }
      ctx_.set_error("no trial completed successfully in qmx_finetune_estimator");
      return QMX_STATUS_NOT_FITTED;
    }
    auto result = std::make_unique<MethodResult>();
    for (const auto& [name, p] : best->params) {
      if (p.active) result->scalars["best." + name] = p.value;
    }
    result->scalars["best_score"] = best_score;
    pack_trial_trace(opt_.trials(), opt_.space(), 0, *result);
    result->scalars["metric"] = static_cast<double>(opt_.options().metric);
    result->scalars["estimator"] = static_cast<double>(row_.estimator);
    result->scalars["timed_out"] = timed_out ? 1.0 : 0.0;
    // The number asked for, not the number run: a search of 50 that timed out after 12 stores 50
    // here with timed_out 1.
    result->scalars["requested_trials"] = static_cast<double>(n_trials);
    // Ownership passes to the caller here, once the result is complete; an exception earlier frees
    // it through the unique_ptr and leaves the output null.
    out = result.release();
    // Messages of failed trials must not linger after a successful search.
    ctx_.clear_error();
    return QMX_STATUS_OK;
  }

  Context& ctx_;
  const FinetuneRow& row_;
  const qmx_matrix_view_t& X_;
  const qmx_matrix_view_t& Y_;
  const ValidationPlan& plan_;
  Optimizer& opt_;
  std::optional<std::pair<qmx_status_t, std::string>> first_failure_;
};

}  // namespace

}  // namespace qmx::core::opt

extern "C" QMX_API qmx_status_t qmx_finetune_estimator(qmx_context_s* ctx, int32_t estimator,
                                                       const qmx_matrix_view_t* X, const qmx_matrix_view_t* Y,
                                                       const qmx_validation_plan_s* plan,
                                                       const qmx_search_space_s* space,
                                                       const qmx_optimizer_options_t* options, int32_t n_trials,
                                                       qmx_method_result_s** out) {
  using namespace qmx::core::opt;
  // The output is checked and cleared ahead of the other arguments, so each later failure leaves
  // the caller with a null result.
  if (out == nullptr) return QMX_STATUS_NULL_POINTER;
  *out = nullptr;
  if (ctx == nullptr) return QMX_STATUS_NULL_POINTER;
  if (X == nullptr || Y == nullptr || plan == nullptr || space == nullptr || options == nullptr) {
    ctx->set_error("null pointer in qmx_finetune_estimator");
    return QMX_STATUS_NULL_POINTER;
  }
  if (n_trials <= 0) return QMX_STATUS_INVALID_ARGUMENT;
  return qmx::core::guarded(ctx, "qmx_finetune_estimator", qmx::core::Policy::kNamed, [&] {
    qmx_optimizer_options_t record;
    const FinetuneRow* row = nullptr;
    qmx_status_t status = preflight(*ctx, estimator, *options, *space, record, row);
    if (status != QMX_STATUS_OK) return status;
    status = qmx::core::validate_regression_cv_inputs(*ctx, *X, *Y, *plan);
    if (status != QMX_STATUS_OK) return status;
    std::string message;
    std::unique_ptr<Optimizer> optimizer = make_optimizer(*space, record, &status, &message);
    if (!optimizer) {
      ctx->set_error(message.empty() ? "unsupported sampler/pruner or invalid search space in qmx_finetune_estimator"
                                     : message.c_str());
      return status;
    }
    return Search(*ctx, *row, *X, *Y, *plan, *optimizer).run(n_trials, *out);
  });
}
