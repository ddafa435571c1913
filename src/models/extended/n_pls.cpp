#include "models/extended/n_pls.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "models/extended/finite_copy.hpp"
#include "models/extended/frame.hpp"
#include "models/extended/latent_regression.hpp"
#include "models/extended/rounding_level.hpp"
#include "models/fits.hpp"
#include "models/gram_pair.hpp"
#include "models/model.hpp"
#include "models/past_ties.hpp"
#include "models/pls_kernels.hpp"
#include "numerics/data_unit.hpp"
#include "numerics/rounding_bounds.hpp"

namespace qmx::core {

namespace {

// P^T Wf has no unit: a formed component's pivot is 1 up to rounding.
constexpr double kPivotSmall = 1e-12;
constexpr int kRankOneIterations = 128;
constexpr double kRankOneTolerance = 1e-14;
constexpr const char* kNotConverged = "N-PLS rank-one decomposition failed to converge at component %llu";

double norm(const std::vector<double>& v) {
  return std::sqrt(pls::dot(v.data(), v.data(), static_cast<int64_t>(v.size())));
}

bool all_zero(const std::vector<double>& v) {
  return std::all_of(v.begin(), v.end(), [](double x) { return x == 0.0; });
}

// The dominant singular pair (u, v) of the row-major rows x cols matrix M by power
// iteration from its column with the largest sum of squares (the first of equals); both
// stay zero when M vanishes, v stays zero when no iteration completes. No sign convention.
// M's column and the iterates (M times a unit vector) vanish within the rounding level of
// `size`, that of what M was computed from, after `roundings` roundings: v then stays zero
// (u is zero, or M's column as it stood). With two rows and two columns or more, what the
// passes leave is judged by its residual against M, which carries `m_rounding` from its data
// (settle_dominant_pair): kept at the fixed point, else the pair of M's small Gram matrix, on
// the passes' side; false where M's two leading singular values are tied within that.
bool rank_one_decomposition(const std::vector<double>& M, uint64_t rows, uint64_t cols, double size,
                            int64_t roundings, double m_rounding, std::vector<double>& u, std::vector<double>& v,
                            std::vector<double>& scratch, Context& ctx, uint64_t component) {
  const double vanished = rounding_level_capped(size, roundings + static_cast<int64_t>(rows + cols));
  u.assign(rows, 0.0);
  v.assign(cols, 0.0);
  if (cols == 0) return true;
  std::vector<double> s(cols, 0.0);
  for (uint64_t r = 0; r < rows; ++r) {
    for (uint64_t c = 0; c < cols; ++c) s[c] += M[r * cols + c] * M[r * cols + c];
  }
  uint64_t start = 0;
  for (uint64_t c = 1; c < cols; ++c) {
    if (s[c] > s[start]) start = c;
  }
  if (!(s[start] > 0.0)) return true;
  for (uint64_t r = 0; r < rows; ++r) u[r] = M[r * cols + start];
  const double u_norm = norm(u);
  if (u_norm <= vanished) return true;
  for (double& x : u) x /= u_norm;

  std::vector<double> next(rows);
  for (int it = 0; it < kRankOneIterations; ++it) {
    std::fill(v.begin(), v.end(), 0.0);
    for (uint64_t r = 0; r < rows; ++r) {
      for (uint64_t c = 0; c < cols; ++c) v[c] += M[r * cols + c] * u[r];
    }
    const double v_norm = norm(v);
    if (v_norm <= vanished) return true;
    for (double& x : v) x /= v_norm;
    for (uint64_t r = 0; r < rows; ++r) next[r] = pls::dot(M.data() + r * cols, v.data(), static_cast<int64_t>(cols));
    const double next_norm = norm(next);
    if (next_norm <= vanished) return true;
    double change = 0.0;
    for (uint64_t r = 0; r < rows; ++r) {
      next[r] /= next_norm;
      change += (next[r] - u[r]) * (next[r] - u[r]);
    }
    u.swap(next);
    // The step test and the count of passes bound the work; what they leave is judged below.
    if (change < kRankOneTolerance) break;
  }
  // One row or one column: the pair is M's only row or column, which the passes give. Within
  // (1 + sqrt 2) of its rounding M holds no direction to judge: |M|^2 is then within
  // m (2 |M| + m), and any pair a tie.
  if (rows < 2 || cols < 2 || !(numerics::norm_in_unit(M.data(), M.size()) > (1.0 + std::sqrt(2.0)) * m_rounding)) {
    return true;
  }
  // A small step is not the fixed point (near a tie the power step shrinks by (s2/s1)^2 a
  // pass). The side with fewer entries is judged, so that the Gram matrix is the smaller one:
  // u against M (its cols x cols Gram matrix), or v, from which the last pass took u, against
  // M^T (rows x rows). A v that is an exact singular vector of a matrix within the data's
  // rounding of M gives, through M, the u of that matrix to within the same rounding. Each is
  // judged through the vector it was formed from: u = M v, and v = M^T u of the pass before
  // (which the last swap left in `next`).
  const int64_t ri = static_cast<int64_t>(rows), ci = static_cast<int64_t>(cols);
  const bool judge_u = cols <= rows;
  std::vector<double>& judged = judge_u ? u : v;
  const double* right = judge_u ? v.data() : next.data();
  const pls::Basis S = judge_u ? pls::Basis{M.data(), ci, 1, ci} : pls::Basis{M.data(), ri, ci, 1};
  scratch.resize(static_cast<size_t>(judge_u ? settle_scratch_size(ri, ci) : settle_scratch_size(ci, ri)));
  // A run past a tie (fit_past_ties) takes the context's choice within the tied pair.
  const PairVerdict verdict = settle_dominant_pair(S, judge_u ? ri : ci, m_rounding, right, judged.data(),
                                                   scratch.data(), tie_choice_of(&ctx), nullptr, tie_move_of(&ctx));
  if (verdict == PairVerdict::kChosen) note_tie(&ctx, static_cast<int64_t>(component));
  switch (verdict) {
    case PairVerdict::kConverged:
    // M within its rounding holds no direction to judge: the passes' pair stands, as above.
    case PairVerdict::kVanished:
      return true;
    case PairVerdict::kTie:
      ctx.tie_component = static_cast<int64_t>(component);
      return false;
    case PairVerdict::kGram:
    case PairVerdict::kChosen:
      break;
  }
  // The other vector of the Gram pair, as the passes take it: v = M^T u / |M^T u|, or
  // u = M v / |M v|.
  if (judge_u) {
    std::fill(v.begin(), v.end(), 0.0);
    for (uint64_t r = 0; r < rows; ++r) {
      for (uint64_t c = 0; c < cols; ++c) v[c] += M[r * cols + c] * u[r];
    }
    const double v_norm = norm(v);
    for (double& x : v) x /= v_norm;
  } else {
    for (uint64_t r = 0; r < rows; ++r) u[r] = pls::dot(M.data() + r * cols, v.data(), ci);
    const double u_norm2 = norm(u);
    for (double& x : u) x /= u_norm2;
  }
  return true;
}

// t = X (w_j kron w_k) for the n rows of X (J K columns, row i's column j K + k beside
// w_j[j] w_k[k]), each score summed over j, then k; returns t't. Kept out of the fit's
// frame, where the compiler runs short of registers and reloads w_k's address every term.
[[gnu::noinline]] double fold_scores(const double* X, uint64_t n, uint64_t J, uint64_t K, const double* wj,
                                     const double* wk, double* t) {
  double tt = 0.0;
  for (uint64_t i = 0; i < n; ++i) {
    const double* x = X + i * J * K;
    double s = 0.0;
    for (uint64_t j = 0; j < J; ++j) {
      const double* xj = x + j * K;
      const double wjj = wj[j];
      for (uint64_t k = 0; k < K; ++k) s += (xj[k] * wjj) * wk[k];
    }
    t[i] = s;
    tt += s * s;
  }
  return tt;
}

// Column means by division, as N-PLS defines them (the frame multiplies by 1/n instead);
// a column constant once centred is made exactly zero (size_centred_columns). Returns the
// Frobenius size of the centred M for rounding levels.
double centre_by_division(std::vector<double>& M, uint64_t rows, uint64_t cols, std::vector<double>& mean) {
  // The column passes of the frame's centring (each column's rows in order, two columns at a
  // time): the sums, then each value less its mean with the square of what was written.
  const int64_t r = static_cast<int64_t>(rows), c = static_cast<int64_t>(cols);
  std::fill(mean.begin(), mean.end(), 0.0);
  pls::add_rows_into(mean.data(), M.data(), r, c);
  for (double& m : mean) m /= static_cast<double>(rows);
  std::vector<double> squares(cols, 0.0), sizes;
  pls::subtract_from_rows(M.data(), r, c, mean.data(), false, squares.data());
  size_centred_columns(M, rows, cols, mean, squares, sizes);
  return numerics::norm_in_unit(sizes.data(), sizes.size());
}

}  // namespace

namespace {

// fit_n_pls in one run, taking the context's choice within a tied pair.
qmx_status_t n_pls_run(Context& ctx, const Config& config, const qmx_matrix_view_t& X, int32_t mode_j, int32_t mode_k,
                       const qmx_matrix_view_t& Y, NPlsResult& out) {
  out = NPlsResult{};
  if (mode_j < 1 || mode_k < 1) {
    ctx.set_error("mode_j and mode_k must be >= 1");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  const int64_t unfolded = static_cast<int64_t>(mode_j) * mode_k;
  if (X.cols != unfolded) {
    ctx.set_errorf("X cols (%lld) must equal mode_j * mode_k (%lld)", static_cast<long long>(X.cols),
                   static_cast<long long>(unfolded));
    return QMX_STATUS_SHAPE_MISMATCH;
  }
  if (Y.rows != X.rows) {
    ctx.set_error("X.rows must equal Y.rows");
    return QMX_STATUS_SHAPE_MISMATCH;
  }
  if (config.n_components < 1) {
    ctx.set_error("n_components must be >= 1");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  // Without rows there are no means to centre by, nor a model to fit.
  if (X.rows == 0) {
    ctx.set_error("N-PLS requires at least one row");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  std::vector<double> Xa, Ya;
  if (const qmx_status_t s = copy_finite_matrix(ctx, X, "X", FiniteCopyTypes::kF64, Xa); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s = copy_finite_matrix(ctx, Y, "Y", FiniteCopyTypes::kF64, Ya); s != QMX_STATUS_OK) return s;

  const uint64_t n = static_cast<uint64_t>(X.rows), J = static_cast<uint64_t>(mode_j),
                 K = static_cast<uint64_t>(mode_k), p = J * K, q = static_cast<uint64_t>(Y.cols),
                 A = static_cast<uint64_t>(config.n_components);
  const int64_t ni = X.rows, pi = X.cols, qi = Y.cols;
  NPlsResult r;
  r.n_samples = ni;
  r.mode_j = mode_j;
  r.mode_k = mode_k;
  r.n_components = config.n_components;
  r.n_targets = static_cast<int32_t>(q);
  r.w_j.assign(J * A, 0.0);
  r.w_k.assign(K * A, 0.0);
  r.scores_t.assign(n * A, 0.0);
  r.y_loadings.assign(q * A, 0.0);
  r.inner_coefficients.assign(A, 0.0);
  r.coefficients.assign(p * q, 0.0);
  r.x_mean.assign(p, 0.0);
  r.y_mean.assign(q, 0.0);
  // Whether Z = X^T Y, a score or a Y loading vanished is judged against the sizes of the
  // data the fit works on: centred (each column with what centring rounded off it) or as
  // received (a deflated matrix keeps its size).
  const double x_size = config.center_x != 0 ? centre_by_division(Xa, n, p, r.x_mean)
                                             : numerics::norm_in_unit(Xa.data(), Xa.size());
  const double y_size = config.center_y != 0 ? centre_by_division(Ya, n, q, r.y_mean)
                                             : numerics::norm_in_unit(Ya.data(), Ya.size());

  std::vector<double> loadings;  // X loadings of the extracted components, one after another
  std::vector<double> Z(p * q), w, z_right, wj, wk, t(n), ql(q), u(n), p_a(p), pair_scratch;
  // The norm of the deflated X, followed through its deflations: Z = Xa^T Ya rounds as each
  // one's size times the other's norm.
  double x_residual = x_size;
  uint64_t extracted = 0;
  // A component within the rounding its data carry is no component: the count asked for is
  // refused, naming it.
  const auto vanished = [&ctx](const char* what, uint64_t a) {
    ctx.set_errorf("N-PLS %s vanished at component %llu", what, static_cast<unsigned long long>(a));
    return QMX_STATUS_NUMERICAL_FAILURE;
  };
  for (uint64_t a = 0; a < A; ++a) {
    // The sums that formed the quantities of this component, and 4 roundings per deflation.
    const int64_t roundings = static_cast<int64_t>(n + p + q + 4 * a);
    // The weight direction of the unfolded data, then its best rank-one fold (w is a unit
    // vector, or zero); a tie of either pair within what its matrix carries answers 8.
    simpls_cross_covariance(Xa.data(), ni, pi, Ya.data(), qi, Z.data());
    const double z_rounding =
        q > 1 ? rounding_level_capped(x_size * numerics::norm_in_unit(Ya.data(), Ya.size()) + x_residual * y_size,
                                      roundings)
              : 0.0;
    // Z vanishes against the data's sizes, or against each residual's size times the other's
    // norm (as NIPALS measures its weights), whichever is smaller: the residuals keep the
    // rounding of the data they came from while their norms shrink, so a small Z of small
    // residuals is still a component.
    const double z_source =
        std::min(x_size * y_size, x_size * numerics::norm_in_unit(Ya.data(), Ya.size()) + x_residual * y_size);
    if (!rank_one_decomposition(Z, p, q, z_source, roundings, z_rounding, w, z_right, pair_scratch, ctx, a)) {
      ctx.set_errorf(kNotConverged, static_cast<unsigned long long>(a));
      return QMX_STATUS_CONVERGENCE_FAILED;
    }
    // The second vector stays zero where Z vanished (w is then no direction).
    if (all_zero(z_right)) {
      // Data with nothing left, not even rounding (a target of zeros), end the extraction
      // with the components found; an X of zeros (every row alike) never held one.
      if (all_zero(Z)) {
        if (a == 0 && pls::x_holds_nothing_for(Xa.data(), ni * pi, Ya.data(), ni * qi)) return vanished("X score", a);
        break;
      }
      return vanished("covariance", a);
    }
    // The fold of a unit w carries the rounding of w's own sums.
    if (!rank_one_decomposition(w, J, K, 1.0, 0, rounding_level_capped(1.0, roundings + static_cast<int64_t>(J + K)),
                                wj, wk, pair_scratch, ctx, a)) {
      ctx.set_errorf(kNotConverged, static_cast<unsigned long long>(a));
      return QMX_STATUS_CONVERGENCE_FAILED;
    }
    if (all_zero(wj) || all_zero(wk)) return vanished("mode weights", a);

    const double tt = fold_scores(Xa.data(), n, J, K, wj.data(), wk.data(), t.data());
    // t = X (w_j kron w_k) of a unit weight.
    if (vanished_at_rounding(std::sqrt(tt), x_size, roundings)) return vanished("X score", a);

    for (uint64_t c = 0; c < q; ++c) {
      double s = 0.0;
      for (uint64_t i = 0; i < n; ++i) s += Ya[i * q + c] * t[i];
      ql[c] = s / tt;
    }
    const double qq = pls::dot(ql.data(), ql.data(), qi);
    double b = 0.0;
    // Y^T t over t^T t: Y's size over the score's norm.
    if (std::sqrt(qq) > rounding_level_capped(y_size / std::sqrt(tt), roundings)) {
      for (uint64_t i = 0; i < n; ++i) u[i] = pls::dot(ql.data(), Ya.data() + i * q, qi) / qq;
      b = pls::dot(t.data(), u.data(), ni) / tt;
    }
    pls::xt_times(Xa.data(), ni, pi, t.data(), p_a.data());
    for (double& v : p_a) v /= tt;
    loadings.insert(loadings.end(), p_a.begin(), p_a.end());

    for (uint64_t j = 0; j < J; ++j) r.w_j[j * A + a] = wj[j];
    for (uint64_t k = 0; k < K; ++k) r.w_k[k * A + a] = wk[k];
    for (uint64_t i = 0; i < n; ++i) r.scores_t[i * A + a] = t[i];
    for (uint64_t c = 0; c < q; ++c) r.y_loadings[c * A + a] = ql[c];
    r.inner_coefficients[a] = b;

    pls::deflate(Xa.data(), ni, pi, t.data(), p_a.data());
    x_residual = deflated_norm(x_residual, x_size, std::sqrt(tt), p_a.data(), pi, roundings + 4);
    for (uint64_t i = 0; i < n; ++i) {
      const double tb = t[i] * b;
      for (uint64_t c = 0; c < q; ++c) Ya[i * q + c] -= tb * ql[c];
    }
    ++extracted;
  }

  // W* = Wf (P^T Wf)^-1 with the unfolded weights Wf[j K + k][a] = w_k[k][a] w_j[j][a],
  // formed over the extracted components only. The columns after them are zero: over all A
  // they would add exact zeros to every sum and be passed over by the inversion, so the
  // coefficients are the same, while the A x A matrix would grow with the requested count.
  const uint64_t E = extracted;
  std::vector<double> P(p * E), Wf(p * E), Q(q * E);
  for (uint64_t j = 0; j < J; ++j) {
    for (uint64_t k = 0; k < K; ++k) {
      for (uint64_t a = 0; a < E; ++a) Wf[(j * K + k) * E + a] = r.w_k[k * A + a] * r.w_j[j * A + a];
    }
  }
  for (uint64_t f = 0; f < p; ++f) {
    for (uint64_t a = 0; a < E; ++a) P[f * E + a] = loadings[a * p + f];
  }
  for (uint64_t c = 0; c < q; ++c) {
    for (uint64_t a = 0; a < E; ++a) Q[c * E + a] = r.y_loadings[c * A + a];
  }
  const std::vector<double> b(r.inner_coefficients.begin(), r.inner_coefficients.begin() + static_cast<int64_t>(E));
  std::vector<double> M, Minv;
  loading_weight_products(P, Wf, p, E, M);
  gauss_jordan_inverse(M, static_cast<int64_t>(E), kPivotSmall, Minv, SmallPivot::kSkip);
  latent_coefficients(Wf, Minv, Q, &b, p, q, E, r.coefficients);
  out = std::move(r);
  ctx.clear_error();
  return QMX_STATUS_OK;
}

}  // namespace

qmx_status_t fit_n_pls(Context& ctx, const Config& config, const qmx_matrix_view_t& X, int32_t mode_j, int32_t mode_k,
                       const qmx_matrix_view_t& Y, NPlsResult& out) {
  // Past a tied pair the fit is served where both choices within it give one answer.
  return fit_past_ties_by_coefficients(ctx, config.n_components, X.rows, X.cols, Y.cols, out,
                                       [&](NPlsResult& into) { return n_pls_run(ctx, config, X, mode_j, mode_k, Y, into); });
}

qmx_status_t predict_n_pls(Context& ctx, const NPlsResult& model, const qmx_matrix_view_t& X,
                           std::vector<double>& out) {
  out.clear();
  if (model.coefficients.empty()) {
    ctx.set_error("N-PLS model is not fitted");
    return QMX_STATUS_NOT_FITTED;
  }
  if (X.cols != static_cast<int64_t>(model.mode_j) * model.mode_k) {
    ctx.set_error("X cols must equal mode_j * mode_k");
    return QMX_STATUS_SHAPE_MISMATCH;
  }
  std::vector<double> Xc;
  if (const qmx_status_t s = copy_finite_matrix(ctx, X, "X", FiniteCopyTypes::kF64, Xc); s != QMX_STATUS_OK) return s;
  const uint64_t n = static_cast<uint64_t>(X.rows), p = static_cast<uint64_t>(X.cols),
                 q = static_cast<uint64_t>(model.n_targets);
  out.assign(n * q, 0.0);
  for (uint64_t i = 0; i < n; ++i) {
    const double* x = Xc.data() + i * p;
    for (uint64_t c = 0; c < q; ++c) {
      double s = 0.0;
      for (uint64_t f = 0; f < p; ++f) s += (x[f] - model.x_mean[f]) * model.coefficients[f * q + c];
      out[i * q + c] = model.y_mean[c] + s;
    }
  }
  ctx.clear_error();
  return QMX_STATUS_OK;
}

}  // namespace qmx::core
