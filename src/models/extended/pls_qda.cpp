// PLS-QDA: the SIMPLS weights of the one-hot labels serve as the projection; each class
// gets the mean and (n_k - 1)-normalised covariance of its scores, without regularisation,
// and a row scores -0.5 (||L^-1 (t - mean)||^2 + log det C) + log prior per class.
#include "models/extended/pls_qda.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/alloc.hpp"
#include "models/extended/class_labels.hpp"
#include "models/extended/frame.hpp"
#include "numerics/rounding_bounds.hpp"

namespace qmx::core {

namespace {

void clear_result(PlsQdaResult& out) {
  out.n_classes = 0;
  out.n_components = 0;
  out.class_means.clear();
  out.class_covariances.clear();
  out.log_class_priors.clear();
  out.rotations_r.clear();
  out.x_mean.clear();
}

// Whether the record's arrays have the sizes its counts promise (a restored record may not).
bool arrays_match_counts(const PlsQdaResult& m) {
  int64_t KA = 0, KAA = 0;
  if (!checked_mul(m.n_classes, m.n_components, &KA) || !checked_mul(KA, m.n_components, &KAA)) return false;
  return m.class_means.size() == static_cast<uint64_t>(KA) && m.class_covariances.size() == static_cast<uint64_t>(KAA) &&
         m.log_class_priors.size() == static_cast<uint64_t>(m.n_classes);
}

// The accuracy the decisions promise: where a class covariance's rounding may move them by
// more, relative to their size, they are refused.
constexpr double kDecisionAccuracy = 1e-6;

// What factoring the class covariances found.
enum class Factoring { kCarried, kNotPositiveDefinite, kIllConditioned };

// What a fit knows of how its class covariances were formed, beyond the covariances: each
// class's row count, the sums of |d_a| |d_b| over its centred score rows divided as the
// covariance is (K x A x A), and the mean magnitude of its scores (K x A).
struct FormedCovariances {
  const std::vector<int64_t>* counts = nullptr;
  const std::vector<double>* magnitudes = nullptr;
  const std::vector<double>* mean_magnitudes = nullptr;
};

// The lower Cholesky factors (K x A x A) of the class covariances and their log
// determinants. kNotPositiveDefinite at the first pivot that is not above its rounding level
// (NaN included): a covariance of c rows has rank at most c - 1, so one of at most A rows is
// singular and its pivot is nothing but rounding: that of the covariance's own sums and that
// of the elimination. To first order, entries within eta sqrt(C_aa C_bb) of the exact ones
// move pivot r by at most eta (sqrt(C_rr) + sum_a |x_a| sqrt(C_aa))^2, x = L11^-T l_r the
// elimination's multipliers (eta = gamma_{A+4}: c <= A rows, the product and the centring);
// the class mean's own rounding, gamma_A |m| in each entry, adds its square; and the
// elimination adds gamma_{A+1} (sum_m L_rm^2 + |e|) (Higham, Thm 10.3).
//
// kIllConditioned where a covariance is positive definite but its rounding reaches the
// decisions. A decision in effect uses the covariance C + E, with the entries of E bounded
// from the factor and the rows actually at hand: the factorisation and the two triangular
// solves of a decision, |E| <= gamma_{3A+1} |L| |L|^T (Higham, Thms 10.3 and 8.5); at fit
// (`formed` given) the covariance's sums, gamma_{c+2} sum |d_a| |d_b| / (c - 1), and the
// class mean's rounding, gamma_c times its rows' mean magnitude in each score, which shifts
// every row alike (c / (c - 1) of its outer product in the covariance). Then F = L^-1 E L^-T,
// bounded entry by entry by |L^-1| |E| |L^-1|^T, moves every Mahalanobis distance q by at
// most |F| of itself and the log determinant by its trace (first order; 1 / (1 - |F|) covers
// the rest); the mean's shift s moves q = |z|^2 by at most 2 |z| w + w^2 <= (2 w + w^2)
// max(q, 1), w = | |L^-1| s |. Each must stay within kDecisionAccuracy. |F| is bounded by the
// largest column sum of its bound.
Factoring factor_covariances(uint64_t K, uint64_t A, const std::vector<double>& class_means,
                             const std::vector<double>& class_covariances, const FormedCovariances& formed,
                             std::vector<double>& L, std::vector<double>& logdet) {
  L.assign(K * A * A, 0.0);
  logdet.assign(K, 0.0);
  const int rows = static_cast<int>(std::min<uint64_t>(A, 1u << 20));
  const double eta = numerics::gamma_rounding(rows + 4);
  const double elimination = numerics::gamma_rounding(rows + 1);
  const double mean_rounding = numerics::gamma_rounding(rows);
  const double factor_rounding = numerics::gamma_rounding(3 * rows + 1);
  std::vector<double> x(A), inverse(A * A), E(A * A), half(A * A), mean_shift(A);
  for (uint64_t k = 0; k < K; ++k) {
    const double* C = class_covariances.data() + k * A * A;
    const double* mean = class_means.data() + k * A;
    double* Lk = L.data() + k * A * A;
    for (uint64_t r = 0; r < A; ++r) {
      for (uint64_t j = 0; j <= r; ++j) {
        double s = 0.0;
        for (uint64_t i = 0; i < j; ++i) s += Lk[r * A + i] * Lk[j * A + i];
        const double e = C[r * A + j] - s;
        if (j < r) {
          Lk[r * A + j] = e / Lk[j * A + j];
          continue;
        }
        // x solves L11^T x = l_r by back substitution.
        for (uint64_t a = r; a-- > 0;) {
          double v = Lk[r * A + a];
          for (uint64_t b = a + 1; b < r; ++b) v -= Lk[b * A + a] * x[b];
          x[a] = v / Lk[a * A + a];
        }
        double spread = std::sqrt(std::fabs(C[r * A + r]));
        double level_mean = std::fabs(mean[r]);
        for (uint64_t a = 0; a < r; ++a) {
          spread += std::fabs(x[a]) * std::sqrt(std::fabs(C[a * A + a]));
          level_mean += std::fabs(x[a]) * std::fabs(mean[a]);
        }
        const double by_mean = mean_rounding * level_mean;
        const double level =
            (eta * spread * spread + 2.0 * by_mean * by_mean + elimination * (s + std::fabs(e))) * numerics::kBoundSlack;
        if (!(e > level)) return Factoring::kNotPositiveDefinite;
        const double d = std::sqrt(e);
        Lk[r * A + r] = d;
        logdet[k] += std::log(d) + std::log(d);
      }
    }

    // |L^-1|, column b by forward substitution, as magnitudes.
    for (uint64_t b = 0; b < A; ++b) {
      for (uint64_t a = 0; a < A; ++a) {
        if (a < b) {
          inverse[a * A + b] = 0.0;
          continue;
        }
        double v = a == b ? 1.0 : 0.0;
        for (uint64_t m = b; m < a; ++m) v -= Lk[a * A + m] * inverse[m * A + b];
        inverse[a * A + b] = v / Lk[a * A + a];
      }
    }
    for (double& v : inverse) v = std::fabs(v);
    // |E|: the factorisation's and the solves', then what forming the covariance rounded.
    for (uint64_t a = 0; a < A; ++a) {
      for (uint64_t b = 0; b <= a; ++b) {
        double g = 0.0;
        for (uint64_t m = 0; m <= b; ++m) g += std::fabs(Lk[a * A + m]) * std::fabs(Lk[b * A + m]);
        E[a * A + b] = E[b * A + a] = factor_rounding * g;
      }
    }
    const int64_t count = formed.counts != nullptr ? (*formed.counts)[k] : 0;
    double shift = 0.0;
    if (count > 1) {
      const int sums = static_cast<int>(std::min<int64_t>(count, 1 << 20));
      const double sum_rounding = numerics::gamma_rounding(sums + 2);
      const double* magnitude = formed.magnitudes->data() + k * A * A;
      const double* mean_magnitude = formed.mean_magnitudes->data() + k * A;
      const double shared = static_cast<double>(count) / static_cast<double>(count - 1);
      for (uint64_t a = 0; a < A; ++a) mean_shift[a] = numerics::gamma_rounding(sums) * mean_magnitude[a];
      for (uint64_t a = 0; a < A; ++a) {
        double v = 0.0;
        for (uint64_t m = 0; m <= a; ++m) v += inverse[a * A + m] * mean_shift[m];
        shift += v * v;
      }
      shift = std::sqrt(shift);
      for (uint64_t a = 0; a < A; ++a) {
        for (uint64_t b = 0; b < A; ++b) {
          E[a * A + b] += sum_rounding * magnitude[a * A + b] + shared * mean_shift[a] * mean_shift[b];
        }
      }
    }
    // |L^-1| |E| |L^-1|^T: its largest column sum bounds |F|, its trace F's.
    for (uint64_t a = 0; a < A; ++a) {
      for (uint64_t b = 0; b < A; ++b) {
        double v = 0.0;
        for (uint64_t m = 0; m <= a; ++m) v += inverse[a * A + m] * E[m * A + b];
        half[a * A + b] = v;
      }
    }
    double largest = 0.0, trace = 0.0;
    for (uint64_t b = 0; b < A; ++b) {
      double column = 0.0;
      for (uint64_t a = 0; a < A; ++a) {
        double v = 0.0;
        for (uint64_t m = 0; m <= b; ++m) v += half[a * A + m] * inverse[b * A + m];
        column += v;
        if (a == b) trace += v;
      }
      largest = std::max(largest, column);
    }
    const double rho = largest * numerics::kBoundSlack;
    const double moved = (2.0 * shift + shift * shift) * numerics::kBoundSlack;
    if (!(rho < 1.0) || !((rho + moved) / (1.0 - rho) <= kDecisionAccuracy) ||
        !(trace * numerics::kBoundSlack / (1.0 - rho) <= kDecisionAccuracy)) {
      return Factoring::kIllConditioned;
    }
  }
  return Factoring::kCarried;
}

// The status and message of a factoring that does not carry the decisions.
qmx_status_t refuse_factoring(Context& ctx, Factoring f) {
  ctx.set_error(f == Factoring::kNotPositiveDefinite ? "a PLS-QDA class covariance is not positive definite"
                                                     : "a PLS-QDA class covariance is too ill-conditioned to decide by");
  return QMX_STATUS_NUMERICAL_FAILURE;
}

}  // namespace

qmx_status_t fit_pls_qda(Context& ctx, const Config& config, const qmx_matrix_view_t& X,
                         const std::vector<int32_t>& y_labels, PlsQdaResult& out) {
  clear_result(out);
  if (static_cast<int64_t>(y_labels.size()) != X.rows) {
    ctx.set_error("y_labels length must equal X.rows");
    return QMX_STATUS_SHAPE_MISMATCH;
  }
  if (const qmx_status_t s = check_frame_view(ctx, X, "X"); s != QMX_STATUS_OK) return s;
  FrameData frame;
  if (const qmx_status_t s = copy_matrix(ctx, X, "X", frame.X); s != QMX_STATUS_OK) return s;
  // Class ids index the per-class tables: a negative or the largest 32-bit id stops here.
  int64_t classes = 0;
  if (const qmx_status_t s = class_count_of(ctx, y_labels, classes); s != QMX_STATUS_OK) return s;
  const uint64_t n = y_labels.size();
  const uint64_t p = static_cast<uint64_t>(X.cols);
  const uint64_t K = static_cast<uint64_t>(classes);

  // X centred by the frame (a column constant once centred made exactly zero); the kernel's
  // tests take the size of the centred X with what centring rounded off each column. The
  // one-hot Y is not centred: one 1 in each row.
  frame.n = n;
  frame.p = p;
  std::vector<double> no_y_mean;
  const KernelSizes sizes{centre_frame_data(frame, out.x_mean, no_y_mean).sizes.x, std::sqrt(static_cast<double>(n)),
                          0};
  const std::vector<double>& Xc = frame.X;
  std::vector<double> Y;
  std::vector<int64_t> counts;
  one_hot(y_labels, classes, Y, counts);
  uint64_t A = 0;
  if (const qmx_status_t st = frame_component_count(ctx, config.n_components, p, n, A); st != QMX_STATUS_OK) {
    return st;
  }
  std::vector<double> coefficients, R;
  if (const qmx_status_t s = simple_simpls(ctx, Xc, Y, n, p, K, A, coefficients, &R, &sizes); s != QMX_STATUS_OK) {
    return s;
  }

  // T = Xc R, each entry summed over the variables in order.
  std::vector<double> T(n * A, 0.0);
  for (uint64_t i = 0; i < n; ++i) {
    double* ti = T.data() + i * A;
    for (uint64_t j = 0; j < p; ++j) {
      const double x = Xc[i * p + j];
      const double* Rj = R.data() + j * A;
      for (uint64_t a = 0; a < A; ++a) ti[a] += x * Rj[a];
    }
  }

  // Beside each mean and covariance, the magnitudes their rounding is made of: the mean
  // magnitude of the scores, and the sums of |d_a| |d_b|.
  std::vector<double> means(K * A, 0.0), covariances(K * A * A, 0.0), log_priors(K, 0.0);
  std::vector<double> mean_magnitudes(K * A, 0.0), magnitudes(K * A * A, 0.0);
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t k = static_cast<uint64_t>(y_labels[i]);
    double* mean = means.data() + k * A;
    double* size = mean_magnitudes.data() + k * A;
    for (uint64_t a = 0; a < A; ++a) {
      mean[a] += T[i * A + a];
      size[a] += std::fabs(T[i * A + a]);
    }
  }
  for (uint64_t k = 0; k < K; ++k) {
    if (counts[k] == 0) continue;
    const double count = static_cast<double>(counts[k]);
    for (uint64_t a = 0; a < A; ++a) {
      means[k * A + a] /= count;
      mean_magnitudes[k * A + a] /= count;
    }
    log_priors[k] = std::log(count / static_cast<double>(n));
  }
  std::vector<double> d(A);
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t k = static_cast<uint64_t>(y_labels[i]);
    for (uint64_t a = 0; a < A; ++a) d[a] = T[i * A + a] - means[k * A + a];
    double* C = covariances.data() + k * A * A;
    double* M = magnitudes.data() + k * A * A;
    for (uint64_t a = 0; a < A; ++a) {
      for (uint64_t b = 0; b < A; ++b) {
        C[a * A + b] += d[a] * d[b];
        M[a * A + b] += std::fabs(d[a] * d[b]);
      }
    }
  }
  for (uint64_t k = 0; k < K; ++k) {
    if (counts[k] < 2) continue;
    const double dof = static_cast<double>(counts[k] - 1);
    for (uint64_t e = 0; e < A * A; ++e) {
      covariances[k * A * A + e] /= dof;
      magnitudes[k * A * A + e] /= dof;
    }
  }

  // Every decision factors these covariances: one a decision could not use, or whose
  // rounding reaches the decisions, is refused here rather than at the first prediction.
  {
    std::vector<double> L, logdet;
    if (const Factoring f = factor_covariances(K, A, means, covariances, {&counts, &magnitudes, &mean_magnitudes}, L, logdet);
        f != Factoring::kCarried) {
      return refuse_factoring(ctx, f);
    }
  }
  out.n_classes = static_cast<int32_t>(K);
  out.n_components = static_cast<int32_t>(A);
  out.class_means = std::move(means);
  out.class_covariances = std::move(covariances);
  out.log_class_priors = std::move(log_priors);
  out.rotations_r = std::move(R);
  ctx.clear_error();
  return QMX_STATUS_OK;
}

qmx_status_t pls_qda_decision(Context& ctx, const PlsQdaResult& model, const qmx_matrix_view_t& X,
                              std::vector<double>& scores) {
  if (!arrays_match_counts(model)) {
    ctx.set_error("PLS-QDA model arrays do not match its class and component counts");
    return QMX_STATUS_SHAPE_MISMATCH;
  }
  int64_t rotation_count = 0;
  if (X.cols != static_cast<int64_t>(model.x_mean.size()) ||
      !checked_mul(model.n_components, X.cols, &rotation_count) ||
      rotation_count != static_cast<int64_t>(model.rotations_r.size())) {
    ctx.set_error("X width does not match the PLS-QDA model");
    return QMX_STATUS_SHAPE_MISMATCH;
  }
  std::vector<double> L, logdet;
  if (const Factoring f = factor_covariances(static_cast<uint64_t>(model.n_classes),
                                             static_cast<uint64_t>(model.n_components), model.class_means,
                                             model.class_covariances, {}, L, logdet);
      f != Factoring::kCarried) {
    return refuse_factoring(ctx, f);
  }
  if (const qmx_status_t s = check_frame_view(ctx, X, "X"); s != QMX_STATUS_OK) return s;
  std::vector<double> Xd;
  if (const qmx_status_t s = copy_matrix(ctx, X, "X", Xd); s != QMX_STATUS_OK) return s;

  const uint64_t n = static_cast<uint64_t>(X.rows);
  const uint64_t p = static_cast<uint64_t>(X.cols);
  const uint64_t K = static_cast<uint64_t>(model.n_classes);
  const uint64_t A = static_cast<uint64_t>(model.n_components);
  const double* R = model.rotations_r.data();
  scores.assign(n * K, 0.0);
  std::vector<double> t(A), z(A);
  for (uint64_t i = 0; i < n; ++i) {
    std::fill(t.begin(), t.end(), 0.0);
    for (uint64_t j = 0; j < p; ++j) {
      const double x = Xd[i * p + j] - model.x_mean[j];
      for (uint64_t a = 0; a < A; ++a) t[a] += x * R[j * A + a];
    }
    for (uint64_t k = 0; k < K; ++k) {
      const double* mean = model.class_means.data() + k * A;
      const double* Lk = L.data() + k * A * A;
      double q = 0.0;
      for (uint64_t a = 0; a < A; ++a) {
        double s = 0.0;
        for (uint64_t m = 0; m < a; ++m) s += Lk[a * A + m] * z[m];
        z[a] = ((t[a] - mean[a]) - s) / Lk[a * A + a];
        q += z[a] * z[a];
      }
      scores[i * K + k] = (q + logdet[k]) * (-0.5) + model.log_class_priors[k];
    }
  }
  ctx.clear_error();
  return QMX_STATUS_OK;
}

}  // namespace qmx::core
