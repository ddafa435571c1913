// PLS-LDA: class means and the pooled (n - K)-normalised covariance of the latent scores,
// inverted by Gauss-Jordan elimination; no shrinkage.
#include "models/extended/pls_lda.hpp"

#include <cmath>
#include <stdexcept>
#include <vector>

#include "core/alloc.hpp"
#include "core/boundary.hpp"
#include "core/view.hpp"
#include "models/extended/class_labels.hpp"
#include "models/extended/rounding_level.hpp"
#include "models/fits.hpp"
#include "models/model.hpp"
#include "models/predict.hpp"
#include "numerics/rounding_bounds.hpp"

namespace qmx::core {

namespace {

// Serves both as the reset on entry to fit_predict_pls_lda and as the cleanup callback it hands to
// guarded_operation, so it has to empty every field of the result.
void clear_result(PlsLdaResult& r) {
  r.n_samples = 0;
  r.n_classes = 0;
  r.n_components = 0;
  r.predictions.clear();
  r.decision_scores.clear();
}

// The one-hot Y of type T over caller storage, as a dense view.
template <class T>
qmx_matrix_view_t one_hot_view(const std::vector<int32_t>& labels, int64_t K, qmx_dtype_t dtype, std::vector<T>& Y,
                               std::vector<int64_t>& counts) {
  // The returned view borrows Y's storage, so Y must outlive it and must not be resized while it
  // is in use. Rows are samples, K values apart; counts receives the labels per class.
  one_hot(labels, K, Y, counts);
  return qmx_matrix_view_t{Y.data(), static_cast<int64_t>(labels.size()), K, K, 1, dtype, 0};
}

// Whether the pooled covariance S (A x A, symmetric) of scores whose columns have the norms
// `score_norms` is singular: a Cholesky pivot (the spread of a score column beyond the
// earlier ones) within the rounding that the class centring, the sums over n rows and the
// factoring left in it, relative to the column's own squared scores over dof.
bool singular_at_rounding(const std::vector<double>& S, uint64_t A, const std::vector<double>& score_norms,
                          uint64_t n, double dof) {
  // Only the lower triangle of L is filled, row by row, so each entry needs just the rows above it
  // and the entries to its left. For S = [[4, 2], [2, 1]], L starts 2, then 2 / 2 = 1, and the
  // second pivot is 1 - 1 * 1 = 0: the second column adds no spread of its own and S is singular.
  std::vector<double> L(A * A, 0.0);
  for (uint64_t r = 0; r < A; ++r) {
    for (uint64_t j = 0; j <= r; ++j) {
      double s = 0.0;
      for (uint64_t m = 0; m < j; ++m) s += L[r * A + m] * L[j * A + m];
      const double e = S[r * A + j] - s;
      if (j < r) {
        // L[j][j] is the root of a pivot that already passed the test below, which keeps this
        // divisor away from zero.
        L[r * A + j] = e / L[j * A + j];
        continue;
      }
      // A NaN pivot is left to the inversion, which does not refuse it.
      if (vanished_at_rounding(e, score_norms[r] * score_norms[r] / dof, static_cast<int64_t>(n + A) + 2)) {
        return true;
      }
      L[r * A + r] = std::sqrt(e);
    }
  }
  return false;
}

}  // namespace

qmx_status_t fit_pls_lda_head(Context& ctx, const std::vector<double>& scores, const std::vector<int32_t>& labels,
                              int64_t n_rows, int32_t n_components, int32_t n_classes, PlsLdaHead& head) {
  // A negative size would turn into a huge unsigned one in the casts that follow.
  if (n_classes < 0 || n_components < 0) throw std::length_error("PLS-LDA head sizes must not be negative");
  const uint64_t K = static_cast<uint64_t>(n_classes);
  const uint64_t A = static_cast<uint64_t>(n_components);
  const uint64_t n = static_cast<uint64_t>(n_rows);

  std::vector<int64_t> counts(K, 0);
  // Labels index counts and mu unchecked, so each must lie in [0, K) and there must be at least
  // n_rows of them.
  for (uint64_t i = 0; i < n; ++i) ++counts[static_cast<uint64_t>(labels[i])];
  std::vector<double> mu(K * A, 0.0);
  for (uint64_t i = 0; i < n; ++i) {
    double* m = mu.data() + static_cast<uint64_t>(labels[i]) * A;
    for (uint64_t a = 0; a < A; ++a) m[a] += scores[i * A + a];
  }
  for (uint64_t k = 0; k < K; ++k) {
    // Every class needs a row here, since an empty one would give 0 / 0 means; fit_one_hot_scores
    // refuses such labels beforehand.
    const double count = static_cast<double>(counts[k]);
    for (uint64_t a = 0; a < A; ++a) mu[k * A + a] /= count;
  }

  // S sums the outer products of each row's deviation from its own class mean, filling both
  // triangles. With one component, scores 1 and 3 in class 0 and 6 and 8 in class 1 have means 2
  // and 7, and S = 1 + 1 + 1 + 1 = 4.
  std::vector<double> S(A * A, 0.0), d(A);
  for (uint64_t i = 0; i < n; ++i) {
    const double* m = mu.data() + static_cast<uint64_t>(labels[i]) * A;
    for (uint64_t a = 0; a < A; ++a) d[a] = scores[i * A + a] - m[a];
    for (uint64_t a = 0; a < A; ++a) {
      for (uint64_t b = 0; b < A; ++b) S[a * A + b] += d[b] * d[a];
    }
  }
  // n_rows must exceed n_classes: dof is a divisor, and the unsigned n - K further down would wrap
  // below zero. In the example dof = 4 - 2 = 2 and S becomes 2.
  const double dof = static_cast<double>(n_rows - n_classes);
  for (double& s : S) s /= dof;

  // The norms are taken before centring, because subtracting a class mean leaves rounding in
  // proportion to the scores' original size, not to the small deviations that remain.
  std::vector<double> score_norms(A), column(n);
  for (uint64_t a = 0; a < A; ++a) {
    for (uint64_t i = 0; i < n; ++i) column[i] = scores[i * A + a];
    score_norms[a] = numerics::norm_in_unit(column.data(), n);
  }
  // Deviations from K class means over n rows span at most n - K directions: with more
  // components S is singular whatever its rounding shows, and an inverse would be noise.
  const bool beyond_rank = A > n - K;
  std::vector<double> S_inv;
  if (beyond_rank || singular_at_rounding(S, A, score_norms, n, dof) ||
      !gauss_jordan_inverse(S, static_cast<int64_t>(A), 0.0, S_inv)) {
    ctx.set_error("failed to invert PLS-LDA pooled covariance");
    return QMX_STATUS_NUMERICAL_FAILURE;
  }

  // Linear discriminants with a shared covariance: the coefficients are S^-1 m_k and the intercept
  // is log(n_k / n) - m_k' S^-1 m_k / 2. In the example the coefficients are 1 and 3.5 and the
  // intercepts about -1.693 and -12.943, so a score of 4.5, midway between the means, gives both
  // classes about 2.807.
  std::vector<double> coefficients(K * A, 0.0), intercepts(K, 0.0);
  for (uint64_t k = 0; k < K; ++k) {
    const double* m = mu.data() + k * A;
    double* c = coefficients.data() + k * A;
    for (uint64_t a = 0; a < A; ++a) {
      double s = 0.0;
      for (uint64_t b = 0; b < A; ++b) s += m[b] * S_inv[a * A + b];
      c[a] = s;
    }
    double quadratic = 0.0;
    for (uint64_t a = 0; a < A; ++a) quadratic += c[a] * m[a];
    intercepts[k] = std::log(static_cast<double>(counts[k]) / static_cast<double>(n_rows)) + (-0.5 * quadratic);
  }
  // The head is written only once everything has succeeded; a numerical failure leaves its
  // previous contents in place.
  head.n_classes = n_classes;
  head.n_components = n_components;
  head.coefficients = std::move(coefficients);
  head.intercepts = std::move(intercepts);
  return QMX_STATUS_OK;
}

// Scores are row-major with head.n_components columns, and out must hold n_rows * n_classes
// values. The term quadratic in the row's own scores is the same for every class and is left out,
// so values compare between classes within a row and are not probabilities.
void pls_lda_decision(const PlsLdaHead& head, const double* scores, int64_t n_rows, double* out) {
  const int64_t K = head.n_classes;
  const int64_t A = head.n_components;
  if (n_rows <= 0 || K <= 0) return;
  for (int64_t i = 0; i < n_rows; ++i) {
    const double* t = scores + i * A;
    for (int64_t k = 0; k < K; ++k) {
      const double* c = head.coefficients.data() + k * A;
      double s = head.intercepts[static_cast<size_t>(k)];
      for (int64_t a = 0; a < A; ++a) s += c[a] * t[a];
      out[i * K + k] = s;
    }
  }
}

// Fits the model on one-hot labels and returns the training rows' scores in T, n x A row-major. A
// null too_few_rows skips the test for more rows than classes.
qmx_status_t fit_one_hot_scores(Context& ctx, const Config& config, const qmx_matrix_view_t& X,
                                const std::vector<int32_t>& labels, int32_t n_classes, const char* too_few_rows,
                                std::vector<double>& T, int32_t& A) {
  const int64_t n = static_cast<int64_t>(labels.size());
  // Y takes X's floating type (0 and 1 are exact in both): the model fit wants them equal.
  std::vector<double> y64;
  std::vector<float> y32;
  std::vector<int64_t> counts;
  const qmx_matrix_view_t Y = X.dtype == QMX_DTYPE_F32 ? one_hot_view(labels, n_classes, QMX_DTYPE_F32, y32, counts)
                                                       : one_hot_view(labels, n_classes, QMX_DTYPE_F64, y64, counts);
  for (int32_t k = 0; k < n_classes; ++k) {
    if (counts[static_cast<size_t>(k)] == 0) {
      ctx.set_errorf("class %llu has no labels", static_cast<unsigned long long>(k));
      return QMX_STATUS_INVALID_ARGUMENT;
    }
  }
  if (too_few_rows != nullptr && n <= n_classes) {
    ctx.set_error(too_few_rows);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  ModelHolder model;
  if (const qmx_status_t s = fit_model(&ctx, config, X, Y, model); s != QMX_STATUS_OK) return s;
  // The width comes from the fitted model, not from the configuration, and callers must use this A
  // to read T.
  A = model->n_components;
  T.assign(static_cast<size_t>(n * A), 0.0);
  // The view lets transform_into write straight into T; the row stride stays at least 1 even
  // without components.
  const qmx_matrix_view_t scores{T.data(), n, A, A > 0 ? A : 1, 1, QMX_DTYPE_F64, 0};
  return transform_into(&ctx, *model, X, scores);
}

qmx_status_t fit_predict_pls_lda(Context& ctx, const Config& config, const qmx_matrix_view_t& X,
                                 const qmx_matrix_view_t& labels, int32_t n_classes, PlsLdaResult& result) {
  clear_result(result);
  if (const qmx_status_t s =
          check_score_head_request(ctx, config, X, labels, n_classes, "PLS-LDA requires at least one PLS component");
      s != QMX_STATUS_OK) {
    return s;
  }
  return guarded_operation(
      &ctx, "fitting PLS-LDA", [&] { clear_result(result); },
      [&]() -> qmx_status_t {
        std::vector<int32_t> y;
        if (const qmx_status_t s = read_label_view(ctx, labels, n_classes, y); s != QMX_STATUS_OK) return s;
        const int64_t n = X.rows;
        const int64_t A0 = config.n_components;
        // Only the overflow results matter; each product overwrites the last and is never read.
        int64_t size = 0;
        if (!checked_mul(n, n_classes, &size) || !checked_mul(n, A0, &size) || !checked_mul(A0, n_classes, &size) ||
            !checked_mul(A0, A0, &size)) {
          ctx.set_error("PLS-LDA working size overflows size_t");
          return QMX_STATUS_INVALID_ARGUMENT;
        }
        // The caller's algorithm and deflation are overridden on a copy; the other settings carry
        // over.
        Config lda = config;
        lda.algorithm = QMX_ALGO_PLS_DA;
        lda.deflation = QMX_DEFLATION_REGRESSION;
        std::vector<double> T;
        int32_t A = 0;
        if (const qmx_status_t s =
                fit_one_hot_scores(ctx, lda, X, y, n_classes, "PLS-LDA requires more samples than classes", T, A);
            s != QMX_STATUS_OK) {
          return s;
        }
        PlsLdaHead head;
        if (const qmx_status_t s = fit_pls_lda_head(ctx, T, y, n, A, n_classes, head); s != QMX_STATUS_OK) return s;

        // These are in-sample results: the rows classified are the ones the model and the head
        // were fitted on.
        result.n_samples = n;
        result.n_classes = n_classes;
        result.n_components = A;
        result.predictions.assign(static_cast<size_t>(n), 0);
        result.decision_scores.assign(static_cast<size_t>(n * n_classes), 0.0);
        pls_lda_decision(head, T.data(), n, result.decision_scores.data());
        for (int64_t i = 0; i < n; ++i) {
          result.predictions[static_cast<size_t>(i)] =
              predicted_class(result.decision_scores.data() + i * n_classes, n_classes);
        }
        ctx.clear_error();
        return QMX_STATUS_OK;
      });
}

}  // namespace qmx::core
