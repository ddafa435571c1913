// PLS regression whose weights are the dominant singular pair of the deflated cross-product
// X_k^T Y_k at every component, found three ways: exactly (Jacobi on the small Gram
// matrix), by alternating power iteration from the largest column, or by the same
// iteration from a seeded random start. The regression deflation is the one NIPALS uses.
#include <algorithm>
#include <cmath>
#include <vector>

#include "models/fits.hpp"
#include "models/gram_pair.hpp"
#include "models/pls_kernels.hpp"
#include "models/singular_pairs.hpp"
#include "rng/splitmix64.hpp"

namespace qmx::core {

namespace {

using Vec = std::vector<double>;

// Per-fit scratch of the iterative pair finders.
struct PairScratch {
  Vec c_next;
  Vec settle;
};

// The scale of M = X_k^T Y_k for the pair finders: a norm of M, or of M times a unit vector,
// vanishes at or below `level`, its rounding level; `unit` is what one rounding of its sources
// moves M by, to which an iteration's pair is held.
struct PairScale {
  double level;
  double unit;
};

// How one solver finds the dominant pair (w: p entries, c: q entries) of the p x q
// row-major M, plus its texts for the score checks of the shared component loop.
struct PairSolver {
  qmx_status_t (*find)(Context* ctx, const Config& config, const Vec& M, int64_t p, int64_t q, PairScale scale,
                       int64_t k, PairScratch& scratch, Vec& w, Vec& c);
  const char* x_score_vanished;
  const char* y_weights_vanished;
};

// Messages of the alternating power iteration, per solver.
struct PowerTexts {
  const char* covariance;
  const char* left;
  const char* right;
  const char* no_convergence;
  const char* final_left;
  const char* final_right;
};

constexpr PowerTexts kPowerTexts = {
    "power covariance vanished at component %llu",
    "power left singular vector vanished at component %llu",
    "power right singular vector vanished at component %llu",
    "power singular-vector iteration failed to converge at component %llu",
    "power final left singular vector vanished at component %llu",
    "power final right singular vector vanished at component %llu",
};

constexpr PowerTexts kRandomizedTexts = {
    "randomized SVD covariance vanished at component %llu",
    "randomized SVD left singular vector vanished at component %llu",
    "randomized SVD right singular vector vanished at component %llu",
    "randomized SVD iteration failed to converge at component %llu",
    "randomized SVD final left singular vector vanished at component %llu",
    "randomized SVD final right singular vector vanished at component %llu",
};

double norm(const Vec& v) { return std::sqrt(pls::dot(v.data(), v.data(), static_cast<int64_t>(v.size()))); }

// w = M c.
void m_times(const Vec& M, int64_t p, int64_t q, const Vec& c, Vec& w) {
  for (int64_t j = 0; j < p; ++j) w[j] = pls::dot(M.data() + j * q, c.data(), q);
}

// c = M^T w, each entry summed over the rows of M in order.
void mt_times(const Vec& M, int64_t p, int64_t q, const Vec& w, Vec& c) {
  std::fill(c.begin(), c.end(), 0.0);
  for (int64_t j = 0; j < p; ++j) {
    const double* mj = M.data() + j * q;
    for (int64_t m = 0; m < q; ++m) c[m] += mj[m] * w[j];
  }
}

// Alternating power iteration on M from the unit start vector in c, stopping when the
// right vector moves (up to sign) by a squared distance below tol or the passes run out;
// then one final pair from c, judged against M's Gram pair, and the sign rule. M c and M^T w of unit vectors are of M's size.
qmx_status_t alternating_power(Context* ctx, const Config& config, const Vec& M, int64_t p, int64_t q,
                               PairScale scale, int64_t k, const PowerTexts& texts, PairScratch& scratch, Vec& w,
                               Vec& c) {
  if (config.max_iter < 1) return component_failure(ctx, QMX_STATUS_CONVERGENCE_FAILED, texts.no_convergence, k);
  const double eps = scale.level;
  w.assign(static_cast<size_t>(p), 0.0);
  Vec& next = scratch.c_next;
  next.assign(static_cast<size_t>(q), 0.0);
  for (int32_t pass = 1;; ++pass) {
    m_times(M, p, q, c, w);
    const double nw = norm(w);
    if (nw <= eps) return component_failure(ctx, QMX_STATUS_NUMERICAL_FAILURE, texts.left, k);
    for (double& x : w) x /= nw;
    mt_times(M, p, q, w, next);
    const double nc = norm(next);
    if (nc <= eps) return component_failure(ctx, QMX_STATUS_NUMERICAL_FAILURE, texts.right, k);
    for (double& x : next) x /= nc;
    double d_minus = 0.0;
    double d_plus = 0.0;
    for (int64_t m = 0; m < q; ++m) {
      const double a = next[m] - c[m];
      const double b = next[m] + c[m];
      d_minus += a * a;
      d_plus += b * b;
    }
    c.swap(next);
    // The step test and the count of passes bound the work; what they leave is judged below.
    if (config.tol > std::min(d_minus, d_plus) || pass >= config.max_iter) break;
  }
  m_times(M, p, q, c, w);
  const double nw = norm(w);
  if (nw <= eps) return component_failure(ctx, QMX_STATUS_NUMERICAL_FAILURE, texts.final_left, k);
  for (double& x : w) x /= nw;
  // A small step is not the fixed point (near a tie the power step shrinks by (s2/s1)^2 a
  // pass): w = M c / |M c| is kept where c's residual shows the dominant pair of M, else the
  // pair of M's small Gram matrix replaces it, unless the two leading singular values are
  // tied within what M carries.
  if (scratch.settle.size() < static_cast<size_t>(close_scratch_size(p, q))) {
    scratch.settle.resize(static_cast<size_t>(close_scratch_size(p, q)));
  }
  switch (settle_pair_closely(pls::Basis{M.data(), q, 1, q}, p, eps, scale.unit, c.data(), w.data(),
                              scratch.settle.data(), tie_choice_of(ctx), nullptr, tie_move_of(ctx))) {
    case PairVerdict::kVanished:
      return component_failure(ctx, QMX_STATUS_NUMERICAL_FAILURE, texts.covariance, k);
    case PairVerdict::kTie:
      return tie_failure(ctx, texts.no_convergence, k);
    case PairVerdict::kChosen:
      note_tie(ctx, k);
      break;
    case PairVerdict::kConverged:
    case PairVerdict::kGram:
      break;
  }
  mt_times(M, p, q, w, c);
  const double nc = norm(c);
  if (nc <= eps) return component_failure(ctx, QMX_STATUS_NUMERICAL_FAILURE, texts.final_right, k);
  for (double& x : c) x /= nc;
  canonicalize_svd_pair_sign(w, c);
  return QMX_STATUS_OK;
}

qmx_status_t svd_pair(Context* ctx, const Config& config, const Vec& M, int64_t p, int64_t q, PairScale scale,
                      int64_t k, PairScratch& /*scratch*/, Vec& w, Vec& c) {
  return dominant_svd_pair(ctx, M, static_cast<uint64_t>(p), static_cast<uint64_t>(q), config.max_iter, config.tol,
                           static_cast<uint64_t>(k), w, c, Vanishing::at_level(scale.level), scale.unit);
}

qmx_status_t power_pair(Context* ctx, const Config& config, const Vec& M, int64_t p, int64_t q, PairScale scale,
                        int64_t k, PairScratch& scratch, Vec& w, Vec& c) {
  if (q == 1) {
    if (!single_column_pair(M.data(), p, w, c, Vanishing::at_level(scale.level)))
      return component_failure(ctx, QMX_STATUS_NUMERICAL_FAILURE, kPowerTexts.covariance, k);
    return QMX_STATUS_OK;
  }
  // Start from the column of M with the largest squared norm (the first one on ties).
  Vec& col_ss = scratch.c_next;
  col_ss.assign(static_cast<size_t>(q), 0.0);
  for (int64_t j = 0; j < p; ++j) {
    const double* mj = M.data() + j * q;
    for (int64_t m = 0; m < q; ++m) col_ss[m] += mj[m] * mj[m];
  }
  int64_t best = 0;
  for (int64_t m = 1; m < q; ++m) {
    if (col_ss[m] > col_ss[best]) best = m;
  }
  if (std::sqrt(col_ss[best]) <= scale.level)
    return component_failure(ctx, QMX_STATUS_NUMERICAL_FAILURE, kPowerTexts.covariance, k);
  c.assign(static_cast<size_t>(q), 0.0);
  c[best] = 1.0;
  return alternating_power(ctx, config, M, p, q, scale, k, kPowerTexts, scratch, w, c);
}

qmx_status_t randomized_pair(Context* ctx, const Config& config, const Vec& M, int64_t p, int64_t q,
                             PairScale scale, int64_t k, PairScratch& scratch, Vec& w, Vec& c) {
  if (q == 1) {
    if (!single_column_pair(M.data(), p, w, c, Vanishing::at_level(scale.level)))
      return component_failure(ctx, QMX_STATUS_NUMERICAL_FAILURE, kRandomizedTexts.covariance, k);
    return QMX_STATUS_OK;
  }
  // Each component has its own SplitMix64 stream starting at seed + (k + 1) gamma, so a
  // component's start never depends on how many draws earlier components made.
  const uint64_t seed = ctx != nullptr ? ctx->seed : 0u;
  rng::SplitMix64 stream(seed + (static_cast<uint64_t>(k) + 1u) * rng::kSplitMix64Gamma);
  c.resize(static_cast<size_t>(q));
  for (double& x : c) x = 2.0 * stream.next_double() - 1.0;
  const double nc = norm(c);
  if (nc <= kEpsilon) {
    std::fill(c.begin(), c.end(), 0.0);
    c[0] = 1.0;
  } else {
    for (double& x : c) x /= nc;
  }
  return alternating_power(ctx, config, M, p, q, scale, k, kRandomizedTexts, scratch, w, c);
}

constexpr PairSolver kSvdSolver = {svd_pair, "SVD X score vanished at component %llu",
                                   "SVD Y weights vanished at component %llu"};
constexpr PairSolver kPowerSolver = {power_pair, "power PLS X score vanished at component %llu",
                                     "power PLS Y weights vanished at component %llu"};
constexpr PairSolver kRandomizedSolver = {randomized_pair, "randomized SVD PLS X score vanished at component %llu",
                                          "randomized SVD PLS Y weights vanished at component %llu"};

// The component loop shared by the three solvers: weights from the dominant pair of
// X_k^T Y_k, then regression deflation of X and Y by the x score.
qmx_status_t fit_by_singular_pairs(Context* ctx, const Config& config, const qmx_matrix_view_t& Xv,
                                   const qmx_matrix_view_t& Yv, ModelHolder& out, const PairSolver& solver) {
  FitWork f;
  if (const qmx_status_t s = begin_fit(ctx, config, Xv, Yv, out, f); s != QMX_STATUS_OK) return s;
  const int64_t n = f.n, p = f.p, q = f.q, K = f.K;
  double* X = f.X.data();
  double* Y = f.Y.data();
  Model& model = *f.model;

  // Scratch for the whole fit; nothing is allocated per component but the pair finder's
  // small Gram matrices.
  Vec Yt(static_cast<size_t>(q * n)), Mt(static_cast<size_t>(q * p)), M(static_cast<size_t>(p * q));
  Vec w(static_cast<size_t>(p)), c(static_cast<size_t>(q)), t(static_cast<size_t>(n)), u(static_cast<size_t>(n));
  Vec x_load(static_cast<size_t>(p)), y_load(static_cast<size_t>(q));
  PairScratch scratch;
  // X is deflated lazily: the deflation by component k-1 runs on the same pass as the
  // cross-product of component k.
  bool x_deflation_pending = false;

  for (int64_t k = 0; k < K; ++k) {
    // C1: M = X_k^T Y_k, each entry summed over the rows in order.
    for (int64_t i = 0; i < n; ++i) {
      for (int64_t m = 0; m < q; ++m) Yt[m * n + i] = Y[i * q + m];
    }
    pls::deflate_then_xt_matrix(X, n, p, x_deflation_pending ? t.data() : nullptr, x_load.data(), Yt.data(), q,
                                Mt.data());
    x_deflation_pending = false;
    for (int64_t m = 0; m < q; ++m) {
      for (int64_t j = 0; j < p; ++j) M[j * q + m] = Mt[m * p + j];
    }

    // C2: unit, sign-canonicalised weights w (X side) and c (Y side). M of the two
    // residuals rounds as each one's size times the other's norm.
    const double m_source = f.x_norm * f.y_residual.norm + f.x_residual.norm * f.y_norm;
    const PairScale scale{f.level(m_source, k), numerics::rounding_level(m_source, 1)};
    if (const qmx_status_t s = solver.find(ctx, config, M, p, q, scale, k, scratch, w, c); s != QMX_STATUS_OK) {
      return s;
    }

    // C3: t = X_k w, with X_k^T t taken on the same pass for the loading; t of a unit w
    // against |X|.
    pls::x_times_then_xt(X, n, p, w.data(), t.data(), x_load.data());
    const double tt = pls::dot(t.data(), t.data(), n);
    if (f.score_vanished(std::sqrt(tt), f.x_norm, k))
      return component_failure(ctx, QMX_STATUS_NUMERICAL_FAILURE, solver.x_score_vanished, k);
    // C4: c is a unit vector.
    const double cc = pls::dot(c.data(), c.data(), static_cast<int64_t>(c.size()));
    if (c.empty() || f.vanished(std::sqrt(cc), 1.0, k))
      return component_failure(ctx, QMX_STATUS_NUMERICAL_FAILURE, solver.y_weights_vanished, k);
    // C5: y score from the Y not yet deflated.
    const double c_div = cc + kEpsilon;
    for (int64_t i = 0; i < n; ++i) u[i] = pls::dot(Y + i * q, c.data(), q) / c_div;

    // C6: regression deflation of both blocks, each with its own loading.
    for (double& x : x_load) x /= tt;
    x_deflation_pending = true;
    std::fill(y_load.begin(), y_load.end(), 0.0);
    for (int64_t i = 0; i < n; ++i) {
      for (int64_t m = 0; m < q; ++m) y_load[m] += Y[i * q + m] * t[i];
    }
    for (double& x : y_load) x /= tt;
    for (int64_t i = 0; i < n; ++i) {
      for (int64_t m = 0; m < q; ++m) Y[i * q + m] -= t[i] * y_load[m];
    }
    f.deflate_residual(f.x_residual, std::sqrt(tt), x_load.data(), p, k + 1);
    f.deflate_residual(f.y_residual, std::sqrt(tt), y_load.data(), q, k + 1);

    // C7
    for (int64_t j = 0; j < p; ++j) {
      model.x_weights[j * K + k] = w[j];
      model.x_loadings[j * K + k] = x_load[j];
    }
    for (int64_t m = 0; m < q; ++m) model.y_loadings[m * K + k] = y_load[m];
    for (int64_t i = 0; i < n; ++i) {
      f.T[i * K + k] = t[i];
      f.U[i * K + k] = u[i];
    }
  }
  return finish_fit(ctx, config, f, out);
}

}  // namespace

qmx_status_t fit_pls_regression_svd(Context* ctx, const Config& config, const qmx_matrix_view_t& X,
                                    const qmx_matrix_view_t& Y, ModelHolder& out) {
  return fit_by_singular_pairs(ctx, config, X, Y, out, kSvdSolver);
}

qmx_status_t fit_pls_regression_power(Context* ctx, const Config& config, const qmx_matrix_view_t& X,
                                      const qmx_matrix_view_t& Y, ModelHolder& out) {
  return fit_by_singular_pairs(ctx, config, X, Y, out, kPowerSolver);
}

qmx_status_t fit_pls_regression_randomized_svd(Context* ctx, const Config& config, const qmx_matrix_view_t& X,
                                               const qmx_matrix_view_t& Y, ModelHolder& out) {
  return fit_by_singular_pairs(ctx, config, X, Y, out, kRandomizedSolver);
}

}  // namespace qmx::core
