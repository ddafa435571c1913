// PLS-logistic: multinomial logistic regression on latent scores, class 0 the reference.
// Newton steps on the negative log-likelihood plus 5e-5 times the squared weights (the
// intercepts are not penalised), each step halved until the objective does not grow.
// The penalty, pivot and step constants are taken in the unit of the scores, and the
// intercept column holds that unit in place of 1, so that scores in other units give the
// same probabilities.
#include "models/extended/pls_logistic.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "core/alloc.hpp"
#include "core/boundary.hpp"
#include "models/extended/class_labels.hpp"
#include "models/extended/pls_lda.hpp"
#include "models/extended/rounding_level.hpp"
#include "models/model.hpp"
#include "numerics/rounding_bounds.hpp"

namespace qmx::core {

namespace {

constexpr double kRidge = 1e-4;         // the Hessian and gradient of 5e-5 ||w||^2
constexpr double kHalfRidge = 5e-5;
constexpr double kStepTolerance = 1e-10;
constexpr int kLineSearchTries = 32;

void clear_result(PlsLogisticResult& r) {
  r.n_samples = 0;
  r.n_classes = 0;
  r.n_components = 0;
  r.predictions.clear();
  r.decision_scores.clear();
  r.probabilities.clear();
  r.intercepts.clear();
  r.coefficients.clear();
}

// Logits l (K values, l_0 = 0) of the design row z (width values) under theta, and the
// shift m = max(0, l_c) (NaN skipped) that keeps the exponentials finite.
double row_logits(const std::vector<double>& theta, const double* z, int64_t width, int64_t K, double* logits) {
  logits[0] = 0.0;
  double m = 0.0;
  for (int64_t c = 1; c < K; ++c) {
    const double* th = theta.data() + (c - 1) * width;
    double l = 0.0;
    for (int64_t j = 0; j < width; ++j) l += z[j] * th[j];
    logits[c] = l;
    if (l > m) m = l;
  }
  return m;
}

// Logits and softmax probabilities of one design row; nothing for K < 1.
void compute_row_probabilities(const std::vector<double>& theta, const double* z, int64_t width, int64_t K,
                               double* logits, double* probabilities) {
  if (K < 1) return;
  std::fill(logits, logits + K, 0.0);
  std::fill(probabilities, probabilities + K, 0.0);
  if (K < 2) {
    probabilities[0] = 1.0;
    return;
  }
  const double m = row_logits(theta, z, width, K, logits);
  const double e0 = std::exp(-m);
  double e = e0;
  for (int64_t c = 1; c < K; ++c) {
    probabilities[c] = std::exp(logits[c] - m);
    e = probabilities[c] + e;
  }
  probabilities[0] = e0 / e;
  for (int64_t c = 1; c < K; ++c) probabilities[c] /= e;
}

// What one fit works on: the design Z = (unit, scores), the labels and the penalty factor
// 5e-5 in the scores' squared unit.
struct Problem {
  const std::vector<double>& Z;
  const std::vector<int32_t>& labels;
  int64_t n, width, K, A;
  double half_ridge;
};

// The negative log-likelihood of theta plus 5e-5 times its squared weights.
double objective(const Problem& pb, const std::vector<double>& theta, std::vector<double>& logits) {
  double total = 0.0;
  for (int64_t i = 0; i < pb.n; ++i) {
    double s = 1.0;
    double m = 0.0;
    if (pb.K >= 2) {
      m = row_logits(theta, pb.Z.data() + i * pb.width, pb.width, pb.K, logits.data());
      s = std::exp(-m);
      for (int64_t c = 1; c < pb.K; ++c) s = std::exp(logits[c] - m) + s;
    } else {
      logits[0] = 0.0;
    }
    total += (std::log(s) + m) - logits[static_cast<size_t>(pb.labels[static_cast<size_t>(i)])];
  }
  for (int64_t q = 0; q + 1 < pb.K; ++q) {
    for (int64_t k = 1; k <= pb.A; ++k) {
      const double th = theta[q * pb.width + k];
      total += (th * pb.half_ridge) * th;
    }
  }
  return total;
}

// Solves H d = g (P x P) by Gaussian elimination with partial pivoting on the copies it is
// given; false when a pivot is within the rounding it carries. M (P x P, scratch) follows the
// size each entry is computed from: |H| to start, then every reduction adds |factor| times
// the pivot row's sizes; the sums that formed H count `roundings`, and each reduction 4 more.
bool solve_newton_system(std::vector<double>& H, std::vector<double>& g, int64_t P, int64_t roundings,
                         std::vector<double>& M, std::vector<double>& d) {
  M.resize(H.size());
  for (size_t e = 0; e < H.size(); ++e) M[e] = std::fabs(H[e]);
  const auto vanished = [&](double magnitude, int64_t row, int64_t c) {
    return vanished_at_rounding(magnitude, M[row * P + c], roundings + 4 * c);
  };
  for (int64_t c = 0; c < P; ++c) {
    int64_t pivot = c;
    double best = std::fabs(H[c * P + c]);
    for (int64_t r = c + 1; r < P; ++r) {
      const double mag = std::fabs(H[r * P + c]);
      if (mag > best) {
        best = mag;
        pivot = r;
      }
    }
    if (vanished(best, pivot, c)) return false;
    if (pivot != c) {
      std::swap_ranges(H.begin() + pivot * P, H.begin() + pivot * P + P, H.begin() + c * P);
      std::swap_ranges(M.begin() + pivot * P, M.begin() + pivot * P + P, M.begin() + c * P);
      std::swap(g[static_cast<size_t>(pivot)], g[static_cast<size_t>(c)]);
    }
    const double* Hc = H.data() + c * P;
    const double* Mc = M.data() + c * P;
    for (int64_t k = c + 1; k < P; ++k) {
      double* Hk = H.data() + k * P;
      const double factor = Hk[c] / Hc[c];
      if (factor == 0.0) continue;
      for (int64_t j = c + 1; j < P; ++j) Hk[j] -= factor * Hc[j];
      Hk[c] = 0.0;
      g[static_cast<size_t>(k)] -= factor * g[static_cast<size_t>(c)];
      double* Mk = M.data() + k * P;
      for (int64_t j = c + 1; j < P; ++j) Mk[j] += std::fabs(factor) * Mc[j];
    }
  }
  d.assign(static_cast<size_t>(P), 0.0);
  for (int64_t i = P - 1; i >= 0; --i) {
    const double* Hi = H.data() + i * P;
    double s = 0.0;
    for (int64_t j = i + 1; j < P; ++j) s += Hi[j] * d[static_cast<size_t>(j)];
    if (vanished(std::fabs(Hi[i]), i, i)) return false;
    d[static_cast<size_t>(i)] = (g[static_cast<size_t>(i)] - s) / Hi[i];
  }
  return true;
}

// The damped Newton fit on scores in `unit`; fills the result's vectors only on success.
qmx_status_t fit_baseline_logistic(Context& ctx, const std::vector<double>& scores, const std::vector<int32_t>& labels,
                                   int64_t n, int64_t A, int64_t K, int32_t max_iter, numerics::DataUnit unit,
                                   PlsLogisticResult& result) {
  const int64_t width = A + 1;
  const int64_t blocks = std::max<int64_t>(K - 1, 0);
  int64_t design = 0, P = 0, hessian = 0;
  if (!checked_mul(n, width, &design) || !checked_mul(width, blocks, &P) || !checked_mul(P, P, &hessian)) {
    ctx.set_error("PLS-logistic working size overflows size_t");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  const double ridge = unit.of(kRidge, 2);
  // A Newton step d is in the reciprocal unit of the scores, and so is its tolerance.
  const double step_tolerance = unit.of(kStepTolerance, -1);
  std::vector<double> Z(static_cast<size_t>(design));
  for (int64_t i = 0; i < n; ++i) {
    Z[i * width] = unit.value();
    for (int64_t a = 0; a < A; ++a) Z[i * width + 1 + a] = scores[i * A + a];
  }
  const Problem pb{Z, labels, n, width, K, A, unit.of(kHalfRidge, 2)};
  const int32_t limit = max_iter >= 1 ? max_iter : 1;

  // Scratch for the whole fit; nothing is allocated per iteration.
  std::vector<double> theta(static_cast<size_t>(P), 0.0), trial(static_cast<size_t>(P));
  std::vector<double> g(static_cast<size_t>(P)), H(static_cast<size_t>(hessian)), M, d;
  std::vector<double> logits(static_cast<size_t>(std::max<int64_t>(K, 1))), prob(logits.size());
  int32_t iterations = 0;
  for (;;) {
    std::fill(g.begin(), g.end(), 0.0);
    std::fill(H.begin(), H.end(), 0.0);
    for (int64_t i = 0; i < n; ++i) {
      const double* z = Z.data() + i * width;
      compute_row_probabilities(theta, z, width, K, logits.data(), prob.data());
      const int32_t label = labels[static_cast<size_t>(i)];
      for (int64_t q = 0; q < blocks; ++q) {
        const double r = prob[q + 1] - (label == q + 1 ? 1.0 : 0.0);
        double* gq = g.data() + q * width;
        for (int64_t k = 0; k < width; ++k) gq[k] += z[k] * r;
        for (int64_t b = 0; b < blocks; ++b) {
          const double w = ((b == q ? 1.0 : 0.0) - prob[b + 1]) * prob[q + 1];
          for (int64_t k = 0; k < width; ++k) {
            const double zw = z[k] * w;
            double* Hrow = H.data() + (q * width + k) * P + b * width;
            for (int64_t j = 0; j < width; ++j) Hrow[j] += zw * z[j];
          }
        }
      }
    }
    for (int64_t q = 0; q < blocks; ++q) {
      for (int64_t k = 1; k <= A; ++k) {
        const int64_t e = q * width + k;
        g[e] += theta[e] * ridge;
        H[e * P + e] += ridge;
      }
    }
    // H sums n rows of products of design entries.
    if (!solve_newton_system(H, g, P, n + P, M, d)) {
      ctx.set_error("failed to solve PLS-logistic Newton system");
      return QMX_STATUS_NUMERICAL_FAILURE;
    }
    double s = 0.0;
    for (const double x : d) {
      if (std::fabs(x) > s) s = std::fabs(x);
    }
    const double f0 = objective(pb, theta, logits);
    double t = 1.0;
    bool accepted = false;
    for (int tries = 0; tries < kLineSearchTries; ++tries) {
      for (int64_t e = 0; e < P; ++e) trial[e] = theta[e] - t * d[e];
      const double f = objective(pb, trial, logits);
      if (std::isfinite(f) && (f <= f0 || s * t <= step_tolerance)) {
        accepted = true;
        break;
      }
      t = 0.5 * t;
    }
    if (!accepted) {
      ctx.set_error("PLS-logistic Newton line search failed");
      return QMX_STATUS_CONVERGENCE_FAILED;
    }
    theta.swap(trial);
    if (s * t <= step_tolerance) break;
    if (++iterations >= limit) break;
  }

  result.intercepts.assign(static_cast<size_t>(blocks), 0.0);
  result.coefficients.assign(static_cast<size_t>(blocks * A), 0.0);
  for (int64_t q = 0; q < blocks; ++q) {
    // The intercept weight multiplied the unit: times the unit it acts on a column of 1s.
    result.intercepts[q] = theta[q * width] * unit.value();
    for (int64_t a = 0; a < A; ++a) result.coefficients[q * A + a] = theta[q * width + 1 + a];
  }
  result.decision_scores.assign(static_cast<size_t>(n * K), 0.0);
  result.probabilities.assign(static_cast<size_t>(n * K), 0.0);
  result.predictions.assign(static_cast<size_t>(n), 0);
  for (int64_t i = 0; i < n; ++i) {
    double* l = result.decision_scores.data() + i * K;
    compute_row_probabilities(theta, Z.data() + i * width, width, K, l, result.probabilities.data() + i * K);
    result.predictions[i] = predicted_class(l, K);
  }
  return QMX_STATUS_OK;
}

// The power of two nearest the largest column norm of the n x A scores.
numerics::DataUnit score_unit_of(const std::vector<double>& scores, int64_t n, int64_t A) {
  double largest = 0.0;
  for (int64_t a = 0; a < A; ++a) {
    double ss = 0.0;
    for (int64_t i = 0; i < n; ++i) ss += scores[i * A + a] * scores[i * A + a];
    largest = std::max(largest, std::sqrt(ss));
  }
  return numerics::data_unit_of(largest);
}

}  // namespace

qmx_status_t fit_pls_logistic_head(Context& ctx, const std::vector<double>& scores, const std::vector<int32_t>& labels,
                                   int64_t n_rows, int32_t n_components, int32_t n_classes, int32_t max_iter,
                                   PlsLogisticResult& result, numerics::DataUnit score_unit) {
  clear_result(result);
  result.n_samples = n_rows;
  result.n_classes = n_classes;
  result.n_components = n_components;
  return fit_baseline_logistic(ctx, scores, labels, n_rows, n_components, n_classes, max_iter, score_unit, result);
}

void pls_logistic_predict(const std::vector<double>& intercepts, const std::vector<double>& coefficients,
                          int32_t n_classes, int32_t n_components, const double* scores, int64_t n_rows,
                          double* decision, double* probabilities) {
  const int64_t K = n_classes;
  const int64_t A = n_components;
  const int64_t width = A + 1;
  if (n_rows <= 0 || K < 1) return;
  std::vector<double> theta(static_cast<size_t>(std::max<int64_t>(K - 1, 0) * width));
  for (int64_t c = 0; c + 1 < K; ++c) {
    theta[c * width] = intercepts[c];
    for (int64_t a = 0; a < A; ++a) theta[c * width + 1 + a] = coefficients[c * A + a];
  }
  std::vector<double> z(static_cast<size_t>(width));
  z[0] = 1.0;
  for (int64_t i = 0; i < n_rows; ++i) {
    for (int64_t a = 0; a < A; ++a) z[1 + a] = scores[i * A + a];
    compute_row_probabilities(theta, z.data(), width, K, decision + i * K, probabilities + i * K);
  }
}

qmx_status_t fit_predict_pls_logistic(Context& ctx, const Config& config, const qmx_matrix_view_t& X,
                                      const qmx_matrix_view_t& labels, int32_t n_classes, PlsLogisticResult& result) {
  clear_result(result);
  if (const qmx_status_t s = check_score_head_request(ctx, config, X, labels, n_classes,
                                                      "PLS-logistic requires at least one PLS component");
      s != QMX_STATUS_OK) {
    return s;
  }
  return guarded_operation(
      &ctx, "fitting PLS-logistic", [&] { clear_result(result); },
      [&]() -> qmx_status_t {
        std::vector<int32_t> y;
        if (const qmx_status_t s = read_label_view(ctx, labels, n_classes, y); s != QMX_STATUS_OK) return s;
        const int64_t n = X.rows;
        int64_t size = 0;
        if (!checked_mul(n, n_classes, &size) || !checked_mul(n, config.n_components, &size)) {
          ctx.set_error("PLS-logistic working size overflows size_t");
          return QMX_STATUS_INVALID_ARGUMENT;
        }
        Config pls = config;
        if (pls.algorithm != QMX_ALGO_PLS_DA) pls.algorithm = QMX_ALGO_PLS_REGRESSION;
        pls.deflation = QMX_DEFLATION_REGRESSION;
        std::vector<double> T;
        int32_t A = 0;
        if (const qmx_status_t s = fit_one_hot_scores(ctx, pls, X, y, n_classes, nullptr, T, A); s != QMX_STATUS_OK) {
          return s;
        }
        result.n_samples = n;
        result.n_classes = n_classes;
        result.n_components = A;
        if (const qmx_status_t s =
                fit_baseline_logistic(ctx, T, y, n, A, n_classes, config.max_iter, score_unit_of(T, n, A), result);
            s != QMX_STATUS_OK) {
          clear_result(result);
          return s;
        }
        result.n_samples = n;
        result.n_classes = n_classes;
        result.n_components = A;
        ctx.clear_error();
        return QMX_STATUS_OK;
      });
}

}  // namespace qmx::core
