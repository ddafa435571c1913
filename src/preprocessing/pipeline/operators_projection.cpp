// The supervised operators of the pipeline: one-component orthogonal signal correction
// (OSC) and external parameter orthogonalisation (EPO), each fitted by power iteration.
#include <cmath>
#include <vector>

#include "models/gram_pair.hpp"
#include "numerics/data_unit.hpp"
#include "numerics/rounding_bounds.hpp"
#include "preprocessing/pipeline/operators.hpp"

namespace qmx::core::pipeline_ops {

namespace {

double dot(const double* a, const double* b, int64_t n) {
  double s = 0.0;
  for (int64_t i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

// y = A v for a row-major rows x n matrix A.
void mat_vec(const double* A, int64_t rows, int64_t n, const double* v, double* y) {
  for (int64_t r = 0; r < rows; ++r) y[r] = dot(A + r * n, v, n);
}

// y = A' t, each entry summed over the rows in order.
void mat_t_vec(const double* A, int64_t rows, int64_t n, const double* t, double* y) {
  for (int64_t j = 0; j < n; ++j) y[j] = 0.0;
  for (int64_t r = 0; r < rows; ++r) {
    const double* a = A + r * n;
    for (int64_t j = 0; j < n; ++j) y[j] += a[j] * t[r];
  }
}

// Index of the largest of `scores` (a later one replaces only when strictly larger, the
// first against -1) and that value.
int64_t argmax_strict(const std::vector<double>& scores, double* best_value) {
  int64_t best = 0;
  double value = -1.0;
  for (size_t i = 0; i < scores.size(); ++i) {
    if (scores[i] > value) {
      value = scores[i];
      best = static_cast<int64_t>(i);
    }
  }
  *best_value = value;
  return best;
}

// One power-iteration update: `next` (the product for the current unit vector v) is
// normalised, kept on v's side and becomes v; the squared change is compared with tol. The
// product's norm vanishes at `floor`, eps in the product's units.
enum class Power { kVanished, kContinue, kConverged };

Power normalise_and_compare(std::vector<double>& v, std::vector<double>& next, double tol, double floor) {
  const int64_t n = static_cast<int64_t>(v.size());
  const double norm = std::sqrt(dot(next.data(), next.data(), n));
  if (!(norm > floor)) return Power::kVanished;
  for (int64_t j = 0; j < n; ++j) next[j] = next[j] / norm;
  if (dot(next.data(), v.data(), n) < 0.0) {
    for (int64_t j = 0; j < n; ++j) next[j] = -next[j];
  }
  double delta = 0.0;
  for (int64_t j = 0; j < n; ++j) {
    const double e = next[j] - v[j];
    delta += e * e;
  }
  v.swap(next);
  return !(delta > tol) ? Power::kConverged : Power::kContinue;
}

}  // namespace

qmx_status_t fit_osc(Context* ctx, const double* X, const double* Y, int64_t rows, int64_t n, int64_t q,
                     const ProjectionParams& p, std::vector<double>& means, std::vector<double>& w,
                     std::vector<double>& loading, double* out) {
  const size_t un = static_cast<size_t>(n);
  means.assign(un, 0.0);
  std::vector<double> Xc(static_cast<size_t>(rows) * un);
  center_columns(X, rows, n, means.data(), Xc.data());
  std::vector<double> y_means(static_cast<size_t>(q));
  std::vector<double> Yc(static_cast<size_t>(rows * q));
  center_columns(Y, rows, q, y_means.data(), Yc.data());

  // The tests below take eps in the units of what they test: Yc'Yc in Y's unit squared; the
  // orthogonal part's sums of squares, the power products Xo'Xo w and the score energy in
  // X's unit squared.
  const qmx::numerics::DataUnit x_unit = qmx::numerics::data_unit(X, static_cast<size_t>(rows) * un);
  const qmx::numerics::DataUnit y_unit = qmx::numerics::data_unit(Y, static_cast<size_t>(rows * q));
  const double x_floor = x_unit.of(kEps, 2);

  // G = Yc'Yc.
  std::vector<double> G(static_cast<size_t>(q * q), 0.0);
  for (int64_t r = 0; r < rows; ++r) {
    const double* y = Yc.data() + r * q;
    for (int64_t a = 0; a < q; ++a) {
      for (int64_t b = 0; b < q; ++b) G[a * q + b] += y[a] * y[b];
    }
  }

  // Xo: each column of Xc minus its least-squares fit on Yc, the part orthogonal to Y.
  std::vector<double> Xo(Xc.size());
  std::vector<double> A(G.size());
  std::vector<double> beta(static_cast<size_t>(q));
  for (int64_t j = 0; j < n; ++j) {
    for (int64_t a = 0; a < q; ++a) beta[a] = 0.0;
    for (int64_t r = 0; r < rows; ++r) {
      const double xc = Xc[r * n + j];
      for (int64_t a = 0; a < q; ++a) beta[a] += Yc[r * q + a] * xc;
    }
    A = G;
    if (!solve_linear_system(A.data(), beta.data(), q, y_unit.of(kEps, 2))) {
      set_error(ctx, "OSC Y normal equations are singular");
      return QMX_STATUS_NUMERICAL_FAILURE;
    }
    for (int64_t r = 0; r < rows; ++r) Xo[r * n + j] = Xc[r * n + j] - dot(Yc.data() + r * q, beta.data(), q);
  }

  // Start from the unit vector on the column with the most orthogonal variation.
  std::vector<double> column_ss(un, 0.0);
  for (int64_t r = 0; r < rows; ++r) {
    const double* xo = Xo.data() + r * n;
    for (int64_t j = 0; j < n; ++j) column_ss[j] += xo[j] * xo[j];
  }
  double best_ss = 0.0;
  const int64_t k = argmax_strict(column_ss, &best_ss);
  if (!(best_ss > x_floor)) {
    set_error(ctx, "OSC found no X variation orthogonal to Y");
    return QMX_STATUS_NUMERICAL_FAILURE;
  }
  w.assign(un, 0.0);
  w[k] = 1.0;

  // Dominant right singular vector of Xo by power iteration on Xo'Xo.
  std::vector<double> t(static_cast<size_t>(rows));
  std::vector<double> next(un);
  for (int32_t it = 0; it < p.max_iter; ++it) {
    mat_vec(Xo.data(), rows, n, w.data(), t.data());
    mat_t_vec(Xo.data(), rows, n, t.data(), next.data());
    const Power step = normalise_and_compare(w, next, p.tol, x_floor);
    if (step == Power::kVanished) {
      set_error(ctx, "OSC dominant direction vanished");
      return QMX_STATUS_NUMERICAL_FAILURE;
    }
    if (step == Power::kConverged) break;
  }

  // Scores on the centred (not orthogonalised) X, and the loading that removes them.
  mat_vec(Xc.data(), rows, n, w.data(), t.data());
  const double tt = dot(t.data(), t.data(), rows);
  if (!(tt > x_floor)) {
    set_error(ctx, "OSC training score vanished");
    return QMX_STATUS_NUMERICAL_FAILURE;
  }
  mat_t_vec(Xc.data(), rows, n, t.data(), next.data());
  loading.assign(un, 0.0);
  for (int64_t j = 0; j < n; ++j) loading[j] = next[j] / tt;
  return apply_osc_filter(ctx, X, rows, n, means, w, loading, out);
}

qmx_status_t apply_osc_filter(Context* ctx, const double* X, int64_t rows, int64_t n, const std::vector<double>& means,
                              const std::vector<double>& w, const std::vector<double>& loading, double* out) {
  const size_t un = static_cast<size_t>(n);
  if (means.size() != un || w.size() != un || loading.size() != un) {
    set_error(ctx, "OSC fitted state has inconsistent dimensions");
    return QMX_STATUS_INTERNAL_ERROR;
  }
  for (int64_t r = 0; r < rows; ++r) {
    const double* x = X + r * n;
    double t = 0.0;
    for (int64_t j = 0; j < n; ++j) t += (x[j] - means[j]) * w[j];
    double* o = out + r * n;
    for (int64_t j = 0; j < n; ++j) o[j] = x[j] - loading[j] * t;
  }
  return QMX_STATUS_OK;
}

qmx_status_t fit_epo(Context* ctx, const double* X, const double* Y, int64_t rows, int64_t n, int64_t q,
                     const ProjectionParams& p, std::vector<double>& means, std::vector<double>& v, double* out) {
  const size_t un = static_cast<size_t>(n);
  means.assign(un, 0.0);
  std::vector<double> Xc(static_cast<size_t>(rows) * un);
  center_columns(X, rows, n, means.data(), Xc.data());
  std::vector<double> y_means(static_cast<size_t>(q));
  std::vector<double> Yc(static_cast<size_t>(rows * q));
  center_columns(Y, rows, q, y_means.data(), Yc.data());

  // C = Xc'Yc (n x q), each entry summed over the rows in order; with several columns of Y,
  // on the same pass, the sums of squares of Xc and Yc, which size C's rounding.
  std::vector<double> C(un * static_cast<size_t>(q), 0.0);
  double xx = 0.0, yy = 0.0;
  for (int64_t r = 0; r < rows; ++r) {
    const double* x = Xc.data() + r * n;
    const double* y = Yc.data() + r * q;
    if (q > 1) {
      for (int64_t c = 0; c < q; ++c) yy += y[c] * y[c];
      for (int64_t j = 0; j < n; ++j) {
        xx += x[j] * x[j];
        for (int64_t c = 0; c < q; ++c) C[j * q + c] += x[j] * y[c];
      }
      continue;
    }
    for (int64_t j = 0; j < n; ++j) {
      for (int64_t c = 0; c < q; ++c) C[j * q + c] += x[j] * y[c];
    }
  }

  // The external covariance's rows' sums of squares and the power products C C' v are in
  // (X's unit times Y's) squared: so is their floor.
  const qmx::numerics::DataUnit xy_unit = qmx::numerics::data_unit(X, static_cast<size_t>(rows) * un)
                                              .times(qmx::numerics::data_unit(Y, static_cast<size_t>(rows * q)));
  const double c_floor = xy_unit.of(kEps, 2);
  std::vector<double> row_ss(un);
  for (int64_t j = 0; j < n; ++j) row_ss[j] = dot(C.data() + j * q, C.data() + j * q, q);
  double best_ss = 0.0;
  const int64_t k = argmax_strict(row_ss, &best_ss);
  if (!(best_ss > c_floor)) {
    set_error(ctx, "EPO external covariance vanished");
    return QMX_STATUS_NUMERICAL_FAILURE;
  }
  v.assign(un, 0.0);
  v[k] = 1.0;

  // Dominant left singular vector of C by power iteration on CC'.
  std::vector<double> s(static_cast<size_t>(q));
  std::vector<double> next(un);
  for (int32_t it = 0; it < p.max_iter; ++it) {
    mat_t_vec(C.data(), n, q, v.data(), s.data());
    mat_vec(C.data(), n, q, s.data(), next.data());
    const Power step = normalise_and_compare(v, next, p.tol, c_floor);
    if (step == Power::kVanished) {
      set_error(ctx, "EPO dominant direction vanished");
      return QMX_STATUS_NUMERICAL_FAILURE;
    }
    // The step test and the count of passes bound the work; with several columns of Y what
    // they leave is judged below.
    if (step == Power::kConverged) break;
  }
  if (q > 1) {
    // A small step is not the fixed point (near a tie the power step shrinks by (s2/s1)^2 a
    // pass): v is kept where its residual shows the dominant pair of C, else it is the pair of
    // C's small Gram matrix, on the passes' side; a tie within what C carries answers 8. C
    // rounds as the centred X's size times the centred Y's, each with what centring rounded
    // off it (eps |mean| in each value); within (1 + sqrt 2) of that it holds no direction to
    // judge (|C|^2 within c (2 |C| + c), any pair a tie). The passes ran on C itself.
    // (Sums of squares that leave the doubles give no finite rounding: the passes' v stands.)
    const double sqrt_rows = std::sqrt(static_cast<double>(rows));
    const auto size_of = [&](double squares, const std::vector<double>& mean) {
      const double share = 0x1p-52 * sqrt_rows * qmx::numerics::norm_in_unit(mean.data(), mean.size());
      return qmx::numerics::norm_of_pair(std::sqrt(squares), share);
    };
    const double c_rounding = qmx::numerics::rounding_level(size_of(xx, means) * size_of(yy, y_means), rows + 4);
    if (qmx::numerics::norm_in_unit(C.data(), C.size()) > (1.0 + std::sqrt(2.0)) * c_rounding) {
      // v = C s / |C s| for the last pass's s = C' v.
      std::vector<double> scratch(static_cast<size_t>(settle_scratch_size(n, q)));
      // (Within what it carries C holds no direction to judge: the passes' v stands, as the
      // test above lets it.)
      if (settle_dominant_pair(pls::Basis{C.data(), q, 1, q}, n, c_rounding, s.data(), v.data(), scratch.data()) ==
          PairVerdict::kTie) {
        set_error(ctx, "EPO power iteration failed to converge");
        return QMX_STATUS_CONVERGENCE_FAILED;
      }
    }
  }
  return apply_epo_filter(ctx, X, rows, n, means, v, out);
}

qmx_status_t apply_epo_filter(Context* ctx, const double* X, int64_t rows, int64_t n, const std::vector<double>& means,
                              const std::vector<double>& v, double* out) {
  const size_t un = static_cast<size_t>(n);
  if (means.size() != un || v.size() != un) {
    set_error(ctx, "EPO fitted state has inconsistent dimensions");
    return QMX_STATUS_INTERNAL_ERROR;
  }
  for (int64_t r = 0; r < rows; ++r) {
    const double* x = X + r * n;
    double t = 0.0;
    for (int64_t j = 0; j < n; ++j) t += (x[j] - means[j]) * v[j];
    double* o = out + r * n;
    for (int64_t j = 0; j < n; ++j) o[j] = x[j] - v[j] * t;
  }
  return QMX_STATUS_OK;
}

}  // namespace qmx::core::pipeline_ops
