#include "models/extended/ecr.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <utility>
#include <vector>

#include "models/extended/finite_copy.hpp"
#include "models/extended/frame.hpp"
#include "models/extended/latent_regression.hpp"
#include "models/extended/rounding_level.hpp"
#include "models/gram_pair.hpp"
#include "models/past_ties.hpp"
#include "models/pls_kernels.hpp"
#include "numerics/data_unit.hpp"
#include "numerics/rounding_bounds.hpp"

namespace qmx::core {

namespace {

constexpr double kVanished = 1e-12;
constexpr int kPowerPasses = 500;
constexpr double kPowerTolerance = 1e-10;
constexpr double kSingular = 1e-12;
constexpr const char* kNotConverged = "ECR power iteration failed to converge at component %llu";
constexpr const char* kWeightsVanished = "ECR weights vanished at component %llu";
constexpr const char* kScoreVanished = "ECR X score vanished at component %llu";

void clear_ecr(EcrResult& out) { out = EcrResult{}; }

// The transpose (cols x rows) of a row-major rows x cols matrix.
std::vector<double> transposed(const std::vector<double>& M, uint64_t rows, uint64_t cols) {
  std::vector<double> T(rows * cols);
  for (uint64_t i = 0; i < rows; ++i) {
    for (uint64_t j = 0; j < cols; ++j) T[j * rows + i] = M[i * cols + j];
  }
  return T;
}

// Rounding-level decisions of one component: the sizes of the data its quantities were
// computed from (the centred X and Y, and each column of X, as centre_frame_data sizes them)
// and the roundings on their longest path, with what the deflated matrices measure.
struct Vanishing {
  double alpha, x_size, y_size;
  const std::vector<double>* column_size;
  int64_t roundings;
  // The deflated X and Y's norms, X'Y's and X'X's diagonal, and X'Y's rows (Cxy p x q).
  double xd = 0.0, yd = 0.0, s = 0.0;
  const double* cxx = nullptr;
  const double* cxy = nullptr;
  uint64_t p = 0, q = 0;

  // M = alpha S S' + (1 - alpha) X'X of the deflated data. A product of two factors rounds as
  // each one's size times the other's rounding, and X'Y and X'X of the deflated matrices round
  // as each one's size times the other's norm: column j of M as alpha (|S| (|x_j| |Y| + |X_j|
  // |y|) + |S_j| (|x| |Y| + |X| |y|) + |S| |S_j|) + (1 - alpha) (|x_j| |X| + |X_j| |x|), x and
  // y the data, X and Y the deflated matrices, S_j row j of S. The whole data's sizes bound the
  // same rounding (alpha weighs a term of degree 2 in Y against one of degree 0, each with its
  // own); the smaller of the two is what M carries. Past the first components, where the
  // residuals have shrunk, only the measured one sees a component of M that is still well
  // above its rounding.
  double m_column(uint64_t j) const {
    const double xj = (*column_size)[j];
    const double whole = alpha * ((x_size * y_size) * (xj * y_size)) + (1.0 - alpha) * (x_size * xj);
    const double xdj = std::sqrt(std::max(cxx[j * p + j], 0.0));
    const double sj = numerics::norm_in_unit(cxy + j * q, q);
    const double measured = alpha * (s * (xj * yd + xdj * y_size) + sj * s_source() + s * sj) +
                            (1.0 - alpha) * (xj * xd + xdj * x_size);
    return std::min(whole, measured);
  }
  double m() const {
    const double whole = alpha * ((x_size * y_size) * (x_size * y_size)) + (1.0 - alpha) * (x_size * x_size);
    const double measured = alpha * (s * (2.0 * s_source() + s)) + (1.0 - alpha) * (2.0 * x_size * xd);
    return std::min(whole, measured);
  }
  double s_source() const { return x_size * yd + xd * y_size; }
  bool vanished(double norm, double source) const { return numerics::within_rounding(norm, source, roundings); }
};

// Of p columns, the one of largest norm among those that have not vanished, each against its
// own source; `fallback` when every one has.
template <typename Norm, typename Source>
uint64_t largest_column(uint64_t p, Norm norm, Source source, const Vanishing& v, uint64_t fallback) {
  uint64_t best = fallback;
  double largest = 0.0;
  for (uint64_t j = 0; j < p; ++j) {
    const double nj = norm(j);
    if (nj > largest && !v.vanished(nj, source(j))) {
      largest = nj;
      best = j;
    }
  }
  return best;
}

// The start of the power iteration: M's first column. Where that column has vanished (a
// feature without spread, or one uncorrelated with Y at alpha 1) it lies in M's null space
// and the iteration would stay there, so the largest column of M that has not vanished is
// taken instead. Where all of M has vanished it holds no direction: false.
bool start_vector(const std::vector<double>& M, uint64_t p, const Vanishing& v, std::vector<double>& w) {
  // M is symmetric: its column j is its row j.
  auto m_norm = [&](uint64_t j) { return numerics::norm_in_unit(M.data() + j * p, p); };
  auto m_source = [&](uint64_t j) { return v.m_column(j); };
  uint64_t start = 0;
  if (v.vanished(m_norm(0), m_source(0))) {
    start = largest_column(p, m_norm, m_source, v, p);
    if (start == p) return false;
  }
  double ww = 0.0;
  for (uint64_t r = 0; r < p; ++r) {
    w[r] = M[r * p + start];
    ww += w[r] * w[r];
  }
  const double inv = 1.0 / std::sqrt(ww);
  for (double& x : w) x *= inv;
  return true;
}

// w goes towards the dominant eigenvector of the symmetric p x p matrix M by at most 500
// passes of u = M w / ||M w|| from the start in w, signs aligned with the previous w. A
// vanishing M w keeps w, and answers false.
bool dominant_eigenvector(const std::vector<double>& M, uint64_t p, const Vanishing& v, std::vector<double>& w,
                          std::vector<double>& u) {
  const int64_t pi = static_cast<int64_t>(p);
  for (int pass = 0; pass < kPowerPasses; ++pass) {
    pls::x_times(M.data(), pi, pi, w.data(), u.data());
    const double uu = pls::dot(u.data(), u.data(), pi);
    // The product sums p more terms than M did.
    const double w_norm = std::sqrt(pls::dot(w.data(), w.data(), pi));
    if (numerics::within_rounding(numerics::norm_in_unit(u.data(), p), v.m() * w_norm, v.roundings + pi)) return false;
    const double inv = 1.0 / std::sqrt(uu);
    for (double& x : u) x *= inv;
    if (pls::dot(w.data(), u.data(), pi) < 0.0) {
      for (double& x : u) x = -x;
    }
    double change = 0.0;
    for (uint64_t r = 0; r < p; ++r) change += (u[r] - w[r]) * (u[r] - w[r]);
    const bool converged =
        std::sqrt(change) <= kPowerTolerance * std::sqrt(pls::dot(w.data(), w.data(), pi) + kVanished);
    w.swap(u);
    if (converged && pass > 0) return true;
  }
  return true;
}

// The inverse (A x A) of M column by column, each column by its own elimination with
// partial pivoting over a row permutation and back substitution. False when a pivot or a
// divisor has magnitude below 1e-12.
bool invert_by_elimination(const std::vector<double>& M, uint64_t A, std::vector<double>& inverse) {
  inverse.assign(A * A, 0.0);
  std::vector<double> E(A * A), rhs(A), x(A);
  std::vector<uint64_t> perm(A);
  for (uint64_t c = 0; c < A; ++c) {
    E = M;
    std::fill(rhs.begin(), rhs.end(), 0.0);
    rhs[c] = 1.0;
    std::iota(perm.begin(), perm.end(), uint64_t{0});
    for (uint64_t k = 0; k < A; ++k) {
      uint64_t best = k;
      double best_mag = std::fabs(E[perm[k] * A + k]);
      for (uint64_t pos = k + 1; pos < A; ++pos) {
        const double mag = std::fabs(E[perm[pos] * A + k]);
        if (mag > best_mag) {
          best_mag = mag;
          best = pos;
        }
      }
      if (!(best_mag >= kSingular)) return false;
      std::swap(perm[k], perm[best]);
      const double* pivot_row = E.data() + perm[k] * A;
      for (uint64_t pos = k + 1; pos < A; ++pos) {
        double* row = E.data() + perm[pos] * A;
        const double f = row[k] / pivot_row[k];
        for (uint64_t col = k; col < A; ++col) row[col] -= f * pivot_row[col];
        rhs[perm[pos]] -= f * rhs[perm[k]];
      }
    }
    for (uint64_t k = A; k-- > 0;) {
      const double* row = E.data() + perm[k] * A;
      double s = 0.0;
      for (uint64_t j = k + 1; j < A; ++j) s += row[j] * x[j];
      if (!(std::fabs(row[k]) >= kSingular)) return false;
      x[k] = (rhs[perm[k]] - s) / row[k];
    }
    for (uint64_t k = 0; k < A; ++k) inverse[k * A + c] = x[k];
  }
  return true;
}

// fit_ecr in one run, taking the context's choice within a tied pair.
qmx_status_t ecr_run(Context& ctx, const Config& config, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                     double alpha, EcrResult& out) {
  clear_ecr(out);
  if (!std::isfinite(alpha)) {
    ctx.set_error("alpha must be a finite real value");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  alpha = std::clamp(alpha, 0.0, 1.0);
  out.alpha = alpha;

  std::vector<double> X0, Yc;
  if (const qmx_status_t s = copy_finite_matrix(ctx, X, "X", FiniteCopyTypes::kF64OrF32, X0); s != QMX_STATUS_OK)
    return s;
  if (const qmx_status_t s = copy_finite_matrix(ctx, Y, "Y", FiniteCopyTypes::kF64OrF32, Yc); s != QMX_STATUS_OK)
    return s;
  if (X.rows == 0 || X.cols == 0 || Y.cols == 0) {
    ctx.set_error("ECR matrices must be non-empty");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (Y.rows != X.rows) {
    ctx.set_errorf("X rows (%lld) must match Y rows (%lld)", static_cast<long long>(X.rows),
                   static_cast<long long>(Y.rows));
    return QMX_STATUS_SHAPE_MISMATCH;
  }
  if (config.n_components < 1) {
    ctx.set_error("cfg.n_components must be >= 1");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  const uint64_t n = static_cast<uint64_t>(X.rows), p = static_cast<uint64_t>(X.cols),
                 q = static_cast<uint64_t>(Y.cols);
  const int64_t ni = X.rows, pi = X.cols, qi = Y.cols;

  out.x_scale.assign(p, 1.0);
  out.y_scale.assign(q, 1.0);
  // The frame's centring: a column constant once centred becomes exactly zero, and the
  // vanishing decisions measure against the sizes of the centred data the fit works on (of
  // X, of each of its columns and of Y), each column with what centring rounded off it.
  std::vector<double> column_size;
  double x_size = 0.0, y_size = 0.0;
  {
    FrameData d;
    d.X = std::move(X0);
    d.Y = std::move(Yc);
    d.n = n;
    d.p = p;
    d.q = q;
    const KernelSizes sizes = centre_frame_data(d, out.x_mean, out.y_mean, &column_size).sizes;
    x_size = sizes.x;
    y_size = sizes.y;
    X0 = std::move(d.X);
    Yc = std::move(d.Y);
  }
  // The sums of squares are floored in the units of the centred data.
  const numerics::DataUnit ux = numerics::data_unit(X0.data(), X0.size());
  const numerics::DataUnit uy = numerics::data_unit(Yc.data(), Yc.size());
  double ssx = 0.0, ssy = 0.0;
  for (const double v : X0) ssx += v * v;
  for (const double v : Yc) ssy += v * v;
  ssx = std::max(ssx, ux.of(kVanished, 2));
  ssy = std::max(ssy, uy.of(kVanished, 2));

  out.n_samples = ni;
  out.n_features = static_cast<int32_t>(p);
  out.n_targets = static_cast<int32_t>(q);
  // The centred X has rank at most n - 1 and p: at p components (least squares) every column
  // is fitted, and a count past that is refused.
  uint64_t A = 0;
  if (const qmx_status_t st = frame_component_count(ctx, config.n_components, p, n, A); st != QMX_STATUS_OK) {
    clear_ecr(out);
    return st;
  }
  out.n_components = static_cast<int32_t>(A);
  out.weights_w.assign(p * A, 0.0);
  out.loadings_p.assign(p * A, 0.0);
  out.y_loadings.assign(q * A, 0.0);
  out.r2x.assign(A, 0.0);
  out.r2y.assign(A, 0.0);

  // The deflated matrices are kept transposed (feature by feature), so that X^T X is the
  // Gram matrix of their rows; every sum still runs over the samples in order.
  std::vector<double> Xt = transposed(X0, n, p), Yt = transposed(Yc, n, q);
  std::vector<double> Cxx(p * p), Cxy(p * q), M(p * p), w(p), u(p), t(n), p_a(p), q_a(q);
  std::vector<double> gram_scratch(static_cast<size_t>(pls::gram_scratch_size(ni))), pair_scratch, right;
  for (uint64_t a = 0; a < A; ++a) {
    Vanishing vanishing{alpha, x_size, y_size, &column_size, ni + pi + qi + 4 * static_cast<int64_t>(a)};
    pls::gram_rows(Xt.data(), pi, ni, gram_scratch.data(), Cxx.data());
    for (uint64_t j = 0; j < p; ++j) {
      for (uint64_t k = 0; k < q; ++k) Cxy[j * q + k] = pls::dot(Xt.data() + j * n, Yt.data() + k * n, ni);
    }
    {
      double x_trace = 0.0;
      for (uint64_t j = 0; j < p; ++j) x_trace += Cxx[j * p + j];
      vanishing.xd = std::sqrt(std::max(x_trace, 0.0));
      vanishing.yd = numerics::norm_in_unit(Yt.data(), Yt.size());
      vanishing.s = numerics::norm_in_unit(Cxy.data(), Cxy.size());
      vanishing.cxx = Cxx.data();
      vanishing.cxy = Cxy.data();
      vanishing.p = p;
      vanishing.q = q;
    }
    for (uint64_t r = 0; r < p; ++r) {
      for (uint64_t c = r; c < p; ++c) {
        const double m = alpha * pls::dot(Cxy.data() + r * q, Cxy.data() + c * q, qi) + (1.0 - alpha) * Cxx[r * p + c];
        M[r * p + c] = m;
        M[c * p + r] = m;
      }
    }
    // A blend of rounding holds no direction: the component is not there.
    if (!start_vector(M, p, vanishing, w)) {
      ctx.set_errorf(kWeightsVanished, static_cast<unsigned long long>(a));
      return QMX_STATUS_NUMERICAL_FAILURE;
    }
    const bool moved = dominant_eigenvector(M, p, vanishing, w, u);
    if (alpha == 1.0 && q > 1 && moved) {
      // At alpha 1, M = S S^T with S = Cxy: w is the dominant left singular vector of the
      // deflated X'Y, and a small step is not that fixed point (near a tie the power step
      // shrinks by (s2/s1)^2 a pass). w is kept where its residual shows the fixed point, else
      // it is the pair of S's small Gram matrix, on the passes' side; a tie within what S
      // carries answers 8. S rounds as each deflated matrix's size times the other's norm (X's
      // from Cxx's trace); within (1 + sqrt 2) of that it holds no direction to judge (|S|^2
      // within s (2 |S| + s), any pair a tie). The passes multiplied by M as formed, within
      // gamma_q |S|^2 of S S^T.
      double yy = 0.0;
      for (const double v : Yt) yy += v * v;
      double trace = 0.0;
      for (uint64_t j = 0; j < p; ++j) trace += Cxx[j * p + j];
      const double s_rounding =
          rounding_level_capped(x_size * std::sqrt(yy) + std::sqrt(trace) * y_size, vanishing.roundings);
      const double s_norm = numerics::norm_in_unit(Cxy.data(), Cxy.size());
      if (s_norm > (1.0 + std::sqrt(2.0)) * s_rounding) {
        // The last pass took w = S (S^T w_before), w_before left in u: S^T w_before is w's right
        // vector.
        right.assign(q, 0.0);
        for (uint64_t j = 0; j < p; ++j) {
          for (uint64_t m = 0; m < q; ++m) right[m] += Cxy[j * q + m] * u[j];
        }
        pair_scratch.resize(static_cast<size_t>(settle_scratch_size(pi, qi)));
        // (Within what it carries S holds no direction to judge: the passes' w stands, as the
        // test above lets it.)
        const PairVerdict verdict =
            settle_dominant_pair(pls::Basis{Cxy.data(), qi, 1, qi}, pi, s_rounding, right.data(), w.data(),
                                 pair_scratch.data(), tie_choice_of(&ctx), nullptr, tie_move_of(&ctx));
        if (verdict == PairVerdict::kTie) return tie_failure(&ctx, kNotConverged, static_cast<int64_t>(a));
        if (verdict == PairVerdict::kChosen) note_tie(&ctx, static_cast<int64_t>(a));
      }
    }

    // t = Xd w, each score summed over the features in order.
    std::fill(t.begin(), t.end(), 0.0);
    for (uint64_t j = 0; j < p; ++j) {
      const double* xj = Xt.data() + j * n;
      for (uint64_t i = 0; i < n; ++i) t[i] += xj[i] * w[j];
    }
    const double tt = pls::dot(t.data(), t.data(), ni);
    // A score of rounding is no component.
    if (vanishing.vanished(numerics::norm_in_unit(t.data(), n), x_size * std::sqrt(pls::dot(w.data(), w.data(), pi)))) {
      ctx.set_errorf(kScoreVanished, static_cast<unsigned long long>(a));
      return QMX_STATUS_NUMERICAL_FAILURE;
    }
    for (uint64_t j = 0; j < p; ++j) p_a[j] = pls::dot(Xt.data() + j * n, t.data(), ni) / tt;
    for (uint64_t k = 0; k < q; ++k) q_a[k] = pls::dot(Yt.data() + k * n, t.data(), ni) / tt;
    for (uint64_t j = 0; j < p; ++j) {
      out.weights_w[j * A + a] = w[j];
      out.loadings_p[j * A + a] = p_a[j];
    }
    for (uint64_t k = 0; k < q; ++k) out.y_loadings[k * A + a] = q_a[k];
    out.r2x[a] = ((pls::dot(p_a.data(), p_a.data(), pi) * tt) / ssx) * 100.0;
    out.r2y[a] = ((pls::dot(q_a.data(), q_a.data(), qi) * tt) / ssy) * 100.0;
    for (uint64_t j = 0; j < p; ++j) {
      double* xj = Xt.data() + j * n;
      for (uint64_t i = 0; i < n; ++i) xj[i] -= t[i] * p_a[j];
    }
    for (uint64_t k = 0; k < q; ++k) {
      double* yk = Yt.data() + k * n;
      for (uint64_t i = 0; i < n; ++i) yk[i] -= t[i] * q_a[k];
    }
  }

  std::vector<double> B(p * q, 0.0);
  if (A > 0) {
    out.wstar.assign(p * A, 0.0);
    const std::vector<double>& W = out.weights_w;
    const std::vector<double>& P = out.loadings_p;
    std::vector<double> Mpw, inverse;
    loading_weight_products(P, W, p, A, Mpw);
    if (!invert_by_elimination(Mpw, A, inverse)) {
      ctx.set_error("ECR: P' W is singular; cannot compute Wstar / B");
      return QMX_STATUS_INTERNAL_ERROR;
    }
    std::vector<double> wstar;
    latent_coefficients(W, inverse, out.y_loadings, nullptr, p, q, A, B, &wstar);
    out.wstar = std::move(wstar);
  }

  // In-sample predictions, residuals against Y as the caller's view holds it.
  std::vector<double> predictions(n * q);
  double sse = 0.0;
  for (uint64_t i = 0; i < n; ++i) {
    const double* x0 = X0.data() + i * p;
    for (uint64_t k = 0; k < q; ++k) {
      double s = 0.0;
      for (uint64_t j = 0; j < p; ++j) s += B[j * q + k] * x0[j];
      const double yhat = s + out.y_mean[k];
      predictions[i * q + k] = yhat;
      const double e = widened_value(Y, static_cast<int64_t>(i), static_cast<int64_t>(k)) - yhat;
      sse += e * e;
    }
  }
  out.coefficients = std::move(B);
  out.predictions = std::move(predictions);
  out.rmse = std::sqrt(sse / static_cast<double>(n * q));
  ctx.clear_error();
  return QMX_STATUS_OK;
}

}  // namespace

qmx_status_t fit_ecr(Context& ctx, const Config& config, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                     double alpha, EcrResult& out) {
  // Past a tied pair the fit is served where both choices within it give one answer.
  return fit_past_ties_by_coefficients(ctx, config.n_components, X.rows, X.cols, Y.cols, out,
                                       [&](EcrResult& into) { return ecr_run(ctx, config, X, Y, alpha, into); });
}

}  // namespace qmx::core
