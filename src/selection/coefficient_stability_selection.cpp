// Coefficient stability over the folds of a Monte-Carlo plan: one fit per fold on that
// fold's training rows, then per coefficient the mean and sample deviation over the folds.
#include "selection/coefficient_stability_selection.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/alloc.hpp"
#include "core/output_guard.hpp"
#include "core/view.hpp"
#include "models/fits.hpp"
#include "models/metrics.hpp"
#include "numerics/data_unit.hpp"
#include "selection/selection_frame.hpp"

namespace qmx::core {

namespace {

using ll = long long;

constexpr const char* kMethod = "coefficient stability";
// A deviation below this, in the unit of the coefficient's own mean, counts as this, so a
// coefficient constant over the folds scores |mean| / (2^-52 of that unit), about 2^52,
// rather than infinity; each coefficient carries the units of its own column.
constexpr double kMinDeviation = 2.220446049250313e-16;

qmx_status_t invalid_rows(Context& ctx, const char* format, const char* name) {
  ctx.set_errorf(format, name);
  return QMX_STATUS_INVALID_ARGUMENT;
}

// The listed rows of `view` (F64 or F32, any strides) in list order, row-major doubles.
// Values are not tested: the fit that reads the copy does that.
qmx_status_t copy_rows(Context& ctx, const qmx_matrix_view_t& view, const std::vector<int64_t>& rows,
                       const char* name, std::vector<double>& out) {
  if (rows.empty()) return invalid_rows(ctx, "%s row selection must not be empty", name);
  const int64_t cols = view.cols;
  int64_t size = 0;
  if (!checked_mul(static_cast<int64_t>(rows.size()), cols, &size)) {
    return invalid_rows(ctx, "%s row selection shape is too large", name);
  }
  out.resize(static_cast<size_t>(size));
  double* o = out.data();
  for (const int64_t r : rows) {
    if (r < 0 || r >= view.rows) {
      ctx.set_errorf("%s row index out of range: %lld", name, static_cast<ll>(r));
      return QMX_STATUS_INVALID_ARGUMENT;
    }
    for (int64_t c = 0; c < cols; ++c) *o++ = element_as_double(view, r, c);
  }
  return QMX_STATUS_OK;
}

qmx_status_t check_parameters(Context& ctx, const Config& config, const ValidationPlan& plan, int64_t p, int top_k) {
  if (plan.folds.size() < 2) {
    ctx.set_error("coefficient stability requires at least two Monte-Carlo folds");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (top_k < 1 || top_k > p) {
    ctx.set_errorf("top_k must be in [1, %lld]; got %d", static_cast<ll>(p), top_k);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  return selection::check_n_components(ctx, config, p);
}

// Row t of `table` (folds x p*q) receives the coefficients fitted on fold t's training rows,
// at the count they hold where the whole data hold the asked one (a fold lacking the one row
// that gives a direction holds fewer); a fold holding none keeps its row of zeros.
qmx_status_t fit_folds(Context& ctx, const Config& config, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                       const ValidationPlan& plan, std::vector<double>& table) {
  const int64_t p = X.cols, q = Y.cols;
  const auto pq = static_cast<size_t>(p * q);
  selection::HeldSubsetScore held(config, X, Y, plan, kMethod);
  std::vector<double> x_train, y_train;
  for (size_t t = 0; t < plan.folds.size(); ++t) {
    const std::vector<int64_t>& rows = plan.folds[t].train;
    if (const qmx_status_t s = copy_rows(ctx, X, rows, "X train", x_train); s != QMX_STATUS_OK) return s;
    if (const qmx_status_t s = copy_rows(ctx, Y, rows, "Y train", y_train); s != QMX_STATUS_OK) return s;
    const auto m = static_cast<int64_t>(rows.size());
    ModelHolder model;
    const qmx_matrix_view_t x_view = rowmajor_f64_view(x_train.data(), m, p);
    const qmx_matrix_view_t y_view = rowmajor_f64_view(y_train.data(), m, q);
    bool none = false;
    if (const qmx_status_t s = held.fit(ctx, config, x_view, y_view, model, none); s != QMX_STATUS_OK) {
      // The fit names a missing value by its row in the fold's copy; the caller's is rows[i].
      const auto caller_row = [&rows](int64_t i) { return rows[static_cast<size_t>(i)]; };
      place_refused_cell(&ctx, x_view, "X", caller_row);
      place_refused_cell(&ctx, y_view, "Y", caller_row);
      return s;
    }
    if (none) continue;
    if (!model || model->coefficients.size() != pq) {
      ctx.set_error("Monte-Carlo fold fit returned inconsistent coefficients");
      return QMX_STATUS_INTERNAL_ERROR;
    }
    std::copy(model->coefficients.begin(), model->coefficients.end(), table.begin() + static_cast<ptrdiff_t>(t * pq));
  }
  return QMX_STATUS_OK;
}

qmx_status_t run_stability(Context& ctx, const Config& config, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                           const ValidationPlan& plan, int top_k, StabilitySelectionResult& result) {
  const int64_t p = X.cols, q = Y.cols;
  const auto folds = static_cast<int64_t>(plan.folds.size());
  int64_t pq = 0, cells = 0;
  if (!checked_mul(p, q, &pq) || !checked_mul(folds, pq, &cells)) {
    throw std::length_error("coefficient table is too large");
  }
  std::vector<double> table(static_cast<size_t>(cells), 0.0);
  if (const qmx_status_t s = fit_folds(ctx, config, X, Y, plan, table); s != QMX_STATUS_OK) return s;

  // Both moments are sums in fold order times a reciprocal computed once. The loops run
  // fold-major for the table's layout; each coefficient still sums in fold order.
  const double inv_m = 1.0 / static_cast<double>(folds);
  const double inv_m1 = 1.0 / static_cast<double>(folds - 1);
  std::vector<double> mean(static_cast<size_t>(pq), 0.0), sd(static_cast<size_t>(pq), 0.0);
  for (int64_t t = 0; t < folds; ++t) {
    const double* C = table.data() + t * pq;
    for (int64_t e = 0; e < pq; ++e) mean[e] += C[e];
  }
  for (double& v : mean) v *= inv_m;
  for (int64_t t = 0; t < folds; ++t) {
    const double* C = table.data() + t * pq;
    for (int64_t e = 0; e < pq; ++e) {
      const double d = C[e] - mean[e];
      sd[e] += d * d;
    }
  }
  for (double& v : sd) v = std::sqrt(v * inv_m1);

  std::vector<double> scores(static_cast<size_t>(p), 0.0);
  for (int64_t j = 0; j < p; ++j) {
    double best = 0.0;
    for (int64_t k = 0; k < q; ++k) {
      const int64_t e = j * q + k;
      // A NaN deviation stays NaN (and the ratio with it), unlike fmax.
      const double min_deviation = numerics::data_unit_of(std::fabs(mean[e])).of(kMinDeviation);
      const double deviation = sd[e] < min_deviation ? min_deviation : sd[e];
      const double ratio = std::fabs(mean[e]) / deviation;
      if (ratio > best) best = ratio;  // false for NaN
    }
    scores[j] = best;
  }
  std::vector<int64_t> order = selection::rank_descending(scores);
  order.resize(static_cast<size_t>(top_k));

  result.n_features = static_cast<int32_t>(p);
  result.n_targets = static_cast<int32_t>(q);
  result.n_repeats = static_cast<int32_t>(folds);
  result.top_k = top_k;
  result.mean_coefficients = std::move(mean);
  result.std_coefficients = std::move(sd);
  result.stability_scores = std::move(scores);
  result.selected_indices = std::move(order);
  return QMX_STATUS_OK;
}

}  // namespace

void StabilitySelectionResult::reset() noexcept {
  n_features = 0;
  n_targets = 0;
  n_repeats = 0;
  top_k = 0;
  selection::release(mean_coefficients);
  selection::release(std_coefficients);
  selection::release(stability_scores);
  selection::release(selected_indices);
}

qmx_status_t select_by_coefficient_stability(Context& ctx, const Config& config, const qmx_matrix_view_t& X,
                                             const qmx_matrix_view_t& Y, const ValidationPlan& plan, int top_k,
                                             StabilitySelectionResult& result) noexcept {
  result.reset();
  if (const qmx_status_t s = selection::check_request(ctx, X, Y, "stability-selection"); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s = selection::check_plan_rows(ctx, plan, X.rows); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s = check_parameters(ctx, config, plan, X.cols, top_k); s != QMX_STATUS_OK) return s;
  return selection::run_selection(
      ctx, kMethod, [&result] { result.reset(); },
      [&] { return run_stability(ctx, config, X, Y, plan, top_k, result); });
}

}  // namespace qmx::core
