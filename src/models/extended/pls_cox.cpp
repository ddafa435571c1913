/*
 * Fits a proportional-hazards regression to many, possibly collinear, columns by first compressing
 * them into a few latent scores. Rows are sorted once into groups of equal time, and that grouping
 * serves the null-model residuals, the Newton iteration and the baseline hazard. The fit
 * standardises a copy of X, extracts components from it and the residuals by deflation, and runs
 * Newton on the scores. The result is mapped back to one coefficient per column. The prediction
 * routine then supplies the linear predictors for the hazard, so the coefficients and means must
 * be stored before it is called.
 */
#include "models/extended/pls_cox.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "models/extended/frame.hpp"
#include "models/extended/rounding_level.hpp"
#include "models/extended/score_back_transform.hpp"
#include "models/pls_kernels.hpp"
#include "numerics/rounding_bounds.hpp"

namespace qmx::core {

namespace {

constexpr double kLargestFinite = 1.7976931348623157e308;

// False for NaN as well, because a comparison with NaN fails.
bool finite(double v) { return std::fabs(v) <= kLargestFinite; }

// The fit calls this before its checks, so a rejected call does not leave an earlier model behind.
// With n_features at 0, prediction returns zeros.
void clear_cox(PlsCoxResult& out) {
  out.n_features = 0;
  out.n_components = 0;
  out.coefficients.clear();
  out.x_mean.clear();
  out.event_times.clear();
  out.baseline_hazard.clear();
}

// The rows in ascending time (input order among equal times), cut into groups of equal
// times: group g holds the sorted positions [start[g], start[g + 1]).
struct TieGroups {
  std::vector<int64_t> order;
  std::vector<int64_t> start;
  std::vector<int64_t> events;  // per group

  // Times {5, 3, 5} with events {1, 0, 1} give order {1, 0, 2}, start {0, 1, 3} and events {0, 2}.
  // Times must not be NaN: a NaN does not equal itself, so the inner scan would not advance and
  // the outer loop would not end. The fit checks this first.
  TieGroups(const std::vector<double>& times, const std::vector<int32_t>& events_in) : order(times.size()) {
    std::iota(order.begin(), order.end(), int64_t{0});
    std::stable_sort(order.begin(), order.end(), [&](int64_t a, int64_t b) { return times[a] < times[b]; });
    const int64_t n = static_cast<int64_t>(order.size());
    for (int64_t s = 0; s < n;) {
      int64_t e = s;
      int64_t d = 0;
      while (e < n && times[order[e]] == times[order[s]]) d += events_in[order[e++]] != 0 ? 1 : 0;
      start.push_back(s);
      events.push_back(d);
      s = e;
    }
    // The closing entry gives the last group an end, so start[g + 1] is valid for every group.
    start.push_back(n);
  }
  int64_t count() const { return static_cast<int64_t>(events.size()); }
};

// Deviance residuals of the null model (Nelson-Aalen cumulative hazard), centred.
std::vector<double> null_deviance_residuals(const TieGroups& groups, const std::vector<int32_t>& event) {
  const int64_t n = static_cast<int64_t>(groups.order.size());
  std::vector<double> r(static_cast<size_t>(n), 0.0);
  double H = 0.0;
  for (int64_t g = 0; g < groups.count(); ++g) {
    const int64_t s = groups.start[g];
    // The n - s rows from the group's start onwards are still at risk. H is raised before the
    // group's rows are visited, so tied rows share the full increment. With three rows and one
    // event at the first time, H becomes 1/3.
    H += static_cast<double>(groups.events[g]) / static_cast<double>(n - s);
    for (int64_t u = s; u < groups.start[g + 1]; ++u) {
      const int64_t i = groups.order[u];
      const bool is_event = event[i] != 0;
      const double m = (is_event ? 1.0 : 0.0) - H;
      // For an event 1 - m equals H, which is positive because the row's own group has just added
      // to it, so the logarithm is finite. With H = 1/3, m is 2/3, R is about 0.864 and the
      // residual about 0.93. A censored row has m = -H, hence R = 2H and a residual of zero or
      // below.
      const double R = is_event ? -2.0 * (m + std::log(1.0 - m)) : -2.0 * m;
      // R is non-negative in exact arithmetic; rounding near m = 0 can push it just below, and the
      // square root would then be NaN.
      if (R < 0.0) {
        r[i] = std::copysign(0.0, m);
      } else {
        const double sign = m > 0.0 ? 1.0 : (m < 0.0 ? -1.0 : 0.0);
        r[i] = sign * std::sqrt(R);
      }
    }
  }
  double sum = 0.0;
  for (const double v : r) sum += v;
  const double mean = sum / static_cast<double>(n);
  for (double& v : r) v -= mean;
  return r;
}

// Newton-Raphson on the Breslow partial likelihood of the n x a scores T. Every exit keeps
// the beta reached: a non-finite risk, gradient or step, an unsolvable system, convergence
// or the iteration limit.
std::vector<double> newton_breslow(const std::vector<double>& T, int64_t n, int64_t a, const TieGroups& groups,
                                   const std::vector<int32_t>& event, int32_t max_iter, double tol) {
  // Starting from zero gives every row the same risk, exp(0) = 1, in the first pass.
  std::vector<double> beta(static_cast<size_t>(a), 0.0), e(static_cast<size_t>(n)), S1(a), S2(a * a), g(a), I(a * a),
      mbar(a), info, grad, delta;
  const auto all_finite = [](const std::vector<double>& v) { return std::all_of(v.begin(), v.end(), finite); };
  for (int32_t counter = 0;;) {
    for (int64_t i = 0; i < n; ++i) e[i] = std::exp(pls::dot(T.data() + i * a, beta.data(), a));
    if (!all_finite(e)) break;
    double S0 = 0.0;
    std::fill(S1.begin(), S1.end(), 0.0);
    std::fill(S2.begin(), S2.end(), 0.0);
    std::fill(g.begin(), g.end(), 0.0);
    std::fill(I.begin(), I.end(), 0.0);
    // From the latest time back, so that the sums cover every row still at risk.
    for (int64_t grp = groups.count(); grp-- > 0;) {
      const int64_t s = groups.start[grp], end = groups.start[grp + 1];
      for (int64_t u = s; u < end; ++u) {
        const int64_t i = groups.order[u];
        const double* ti = T.data() + i * a;
        // The whole tie group enters the sums before any of its events is scored, so tied rows all
        // count as at risk for each other.
        S0 += e[i];
        for (int64_t r = 0; r < a; ++r) {
          S1[r] += e[i] * ti[r];
          for (int64_t c = 0; c < a; ++c) S2[r * a + c] += e[i] * ti[r] * ti[c];
        }
      }
      // This skip must follow the accumulation: censored rows add nothing to the gradient
      // themselves but belong to the risk sets of all earlier events.
      if (groups.events[grp] == 0) continue;
      for (int64_t r = 0; r < a; ++r) mbar[r] = S1[r] / S0;
      for (int64_t u = s; u < end; ++u) {
        const int64_t i = groups.order[u];
        if (event[i] == 0) continue;
        const double* ti = T.data() + i * a;
        for (int64_t r = 0; r < a; ++r) {
          g[r] += ti[r] - mbar[r];
          // Each event adds the risk-weighted covariance of the scores over its risk set, so two
          // tied events add the same matrix twice.
          for (int64_t c = 0; c < a; ++c) I[r * a + c] += S2[r * a + c] / S0 - mbar[r] * mbar[c];
        }
      }
    }
    if (!all_finite(g) || !all_finite(I)) break;
    info = I;
    grad = g;
    if (!least_squares(info, static_cast<uint64_t>(a), static_cast<uint64_t>(a), grad, delta)) break;
    double largest = 0.0;
    bool step_finite = true;
    for (int64_t r = 0; r < a; ++r) {
      // The updated values are tested before beta is touched, so a step that overflows leaves the
      // previous finite beta in place.
      step_finite = step_finite && finite(beta[r] + delta[r]);
      largest = std::max(largest, std::fabs(delta[r]));
    }
    if (!step_finite) break;
    for (int64_t r = 0; r < a; ++r) beta[r] += delta[r];
    // The comparison is strict, so tol = 0 cannot stop the loop here and it runs on to max_iter
    // unless another exit comes first. The step just taken is kept.
    if (largest < tol) break;
    if (++counter == max_iter) break;
  }
  return beta;
}

}  // namespace

qmx_status_t fit_pls_cox(Context& ctx, int32_t n_components, int32_t max_iter, double tol, const qmx_matrix_view_t& X,
                         const std::vector<double>& survival_times, const std::vector<int32_t>& event_indicators,
                         PlsCoxResult& out) {
  clear_cox(out);
  if (static_cast<int64_t>(survival_times.size()) != X.rows ||
      static_cast<int64_t>(event_indicators.size()) != X.rows) {
    ctx.set_error("survival_times and event_indicators must match X.rows");
    return QMX_STATUS_SHAPE_MISMATCH;
  }
  // Written as !(tol >= 0.0) so that a NaN tolerance is refused too.
  if (X.rows < 2 || X.cols < 1 || n_components < 1 || max_iter < 1 || !(tol >= 0.0)) {
    ctx.set_error("PLS-Cox needs 2+ rows, n_components >= 1, max_iter >= 1 and tol >= 0");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (!std::all_of(survival_times.begin(), survival_times.end(), finite)) {
    ctx.set_error("survival times must be finite");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (std::all_of(event_indicators.begin(), event_indicators.end(), [](int32_t e) { return e == 0; })) {
    ctx.set_error("PLS-Cox needs at least one observed event");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  std::vector<double> Xs;
  if (const qmx_status_t s = check_frame_view(ctx, X, "X"); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s = copy_matrix(ctx, X, "X", Xs, NonFinite::kAllow); s != QMX_STATUS_OK) return s;
  if (!std::all_of(Xs.begin(), Xs.end(), finite)) {
    ctx.set_error("X must be finite");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  const uint64_t n = static_cast<uint64_t>(X.rows), p = static_cast<uint64_t>(X.cols);
  const int64_t ni = X.rows, pi = X.cols;

  // Autoscale by the population standard deviation; a column constant once centred is
  // exactly zero and keeps scale 1.
  std::vector<double> x_mean, x_sizes, sd;
  centre_sized_columns(Xs, n, p, x_mean, x_sizes, &sd);
  for (uint64_t k = 0; k < p; ++k) {
    double& s = sd[k];
    s = std::sqrt(s / static_cast<double>(n));
    // Scale 1 avoids dividing by zero for a constant column. It must be set before the next
    // statement, which divides the column's size by the same scale.
    if (!(s > 0.0)) s = 1.0;
    // The autoscaled columns' sizes: each centred column's over its scale.
    x_sizes[k] /= s;
  }
  for (uint64_t i = 0; i < n; ++i) {
    for (uint64_t k = 0; k < p; ++k) Xs[i * p + k] /= sd[k];
  }

  const TieGroups groups(survival_times, event_indicators);
  std::vector<double> r = null_deviance_residuals(groups, event_indicators);

  // PLS1 of the residuals on the autoscaled spectra. A weight vector or a score vanishes
  // within the rounding level of the autoscaled data and the residuals it came from (a
  // deflated matrix keeps its size).
  const double x_size = numerics::norm_in_unit(x_sizes.data(), p);
  const double r_size = numerics::norm_in_unit(r.data(), n);
  const uint64_t A = frame_component_cap(n_components, p, n);
  std::vector<std::vector<double>> W, P, Tc;
  std::vector<double> w(p), t(n), loading(p);
  for (uint64_t k = 0; k < A; ++k) {
    const int64_t roundings = static_cast<int64_t>(n + p + 1 + 4 * k);
    pls::xt_times(Xs.data(), ni, pi, r.data(), w.data());
    const double w_norm = std::sqrt(pls::dot(w.data(), w.data(), pi));
    // Stopping here or at the score test below comes before anything is stored, so W, P and Tc
    // stay equal in length and hold complete components.
    if (vanished_at_rounding(w_norm, x_size * r_size, roundings)) break;
    for (double& x : w) x /= w_norm;
    pls::x_times(Xs.data(), ni, pi, w.data(), t.data());
    const double tt = pls::dot(t.data(), t.data(), ni);
    if (vanished_at_rounding(std::sqrt(tt), x_size, roundings)) break;
    pls::xt_times(Xs.data(), ni, pi, t.data(), loading.data());
    for (double& x : loading) x /= tt;
    // This slope serves only to deflate the residuals. The coefficients of the scores in the final
    // model come from the Newton iteration instead.
    const double c = pls::dot(r.data(), t.data(), ni) / tt;
    pls::deflate(Xs.data(), ni, pi, t.data(), loading.data());
    for (uint64_t i = 0; i < n; ++i) r[i] -= c * t[i];
    W.push_back(w);
    P.push_back(loading);
    Tc.push_back(t);
  }

  const uint64_t a = W.size();
  out.coefficients.assign(p, 0.0);
  // Without any component the coefficients stay zero, every linear predictor is 0, and each hazard
  // increment below reduces to events divided by rows at risk.
  if (a > 0) {
    std::vector<double> T(n * a);
    for (uint64_t i = 0; i < n; ++i) {
      for (uint64_t c = 0; c < a; ++c) T[i * a + c] = Tc[c][i];
    }
    std::vector<double> coef;
    if (!scores_to_inputs(
            W, P, p, newton_breslow(T, ni, static_cast<int64_t>(a), groups, event_indicators, max_iter, tol), coef)) {
      ctx.set_error("PLS-Cox loadings are singular");
      return QMX_STATUS_NUMERICAL_FAILURE;
    }
    // Back to the centred, unscaled features.
    for (uint64_t k = 0; k < p; ++k) out.coefficients[k] = coef[k] / sd[k];
  }
  out.x_mean = x_mean;
  out.n_features = static_cast<int32_t>(p);
  out.n_components = static_cast<int32_t>(a);

  // Breslow baseline hazard at the linear predictors of the training rows.
  std::vector<double> eta;
  // Needs n_features, x_mean and coefficients already set. It reads the caller's X because Xs has
  // been scaled and deflated by now.
  predict_pls_cox(out, X, eta);
  std::vector<double> S(n + 1, 0.0);
  // S[u] is the total risk of sorted positions u to n - 1, so S at a group's start covers its ties
  // and everything later.
  for (uint64_t u = n; u-- > 0;) S[u] = S[u + 1] + std::exp(eta[groups.order[u]]);
  for (int64_t grp = 0; grp < groups.count(); ++grp) {
    if (groups.events[grp] == 0) continue;
    const int64_t s = groups.start[grp];
    out.event_times.push_back(survival_times[groups.order[s]]);
    out.baseline_hazard.push_back(static_cast<double>(groups.events[grp]) / S[s]);
  }
  ctx.clear_error();
  return QMX_STATUS_OK;
}

// Strides count elements, not bytes. The fit relies on this same formula, so the centring here has
// to stay consistent with the baseline hazard.
void predict_pls_cox(const PlsCoxResult& model, const qmx_matrix_view_t& X, std::vector<double>& out) {
  out.assign(static_cast<size_t>(X.rows), 0.0);
  const double* data = static_cast<const double*>(X.data);
  for (int64_t i = 0; i < X.rows; ++i) {
    double s = 0.0;
    for (int64_t k = 0; k < model.n_features; ++k) {
      s += (data[i * X.row_stride + k * X.col_stride] - model.x_mean[k]) * model.coefficients[k];
    }
    out[i] = s;
  }
}

}  // namespace qmx::core
