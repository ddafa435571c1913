// PLS regression by de Jong's SIMPLS, and the component loop it shares with the legacy
// sparse SIMPLS and legacy DI-PLS fits: X and Y are prepared once, every weight vector is
// the dominant left singular direction of the cross-covariance S = X^T Y, and S is
// deflated by an orthonormal basis of the X loadings found so far. S is never deflated
// explicitly again: what its rounding leaves along the basis is taken out of each new score
// against the earlier ones (the loop re-orthogonalises where it would carry forward), and each
// component is judged against the rounding of the data it was computed from.
#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "core/alloc.hpp"
#include "core/simd.hpp"
#include "models/fits.hpp"
#include "models/gram_pair.hpp"
#include "models/pls_kernels.hpp"
#include "numerics/rounding_bounds.hpp"

namespace qmx::core {

namespace {

// The direction tolerance is clamped into [1e-14, 1e-12]: loose settings still give a
// direction accurate to near machine precision.
double direction_tolerance(double tol) {
  if (tol < 1e-14) return 1e-14;
  return tol < 1e-12 ? tol : 1e-12;
}

// Makes the largest-magnitude entry (the first on ties) positive.
void apply_sign_rule(double* v, int64_t n) {
  if (n == 0 || v[pls::argmax_abs(v, n)] >= 0.0) return;
  for (int64_t i = 0; i < n; ++i) v[i] = -v[i];
}

// v -= (v_i . v) v_i for the basis vectors v_0 .. v_{count-1} (rows of `basis`) in order;
// the update is the deflation of one row, v[j] - c v_i[j] for each j.
void orthogonalize_against(double* __restrict v, const double* __restrict basis, int64_t count, int64_t p) {
  for (int64_t i = 0; i < count; ++i) {
    const double* vi = basis + i * p;
    const double c = pls::dot(vi, v, p);
    pls::deflate(v, 1, p, &c, vi);
  }
}

// S -= v (S^T v)^T for S p x q: the cross-covariance loses its part along the unit v. The
// kernels take the plain loops' sums: s_v[m] over the rows of S in order, then each entry
// less v[j] s_v[m].
void deflate_cross(double* S, int64_t p, int64_t q, const double* v, double* s_v) {
  if (q == 1) {
    // One row of p entries less s_v v^T (x * y == y * x).
    s_v[0] = pls::dot(S, v, p);
    pls::deflate(S, 1, p, s_v, v);
    return;
  }
  pls::xt_times(S, p, q, v, s_v);
  pls::deflate(S, p, q, v, s_v);
}

// The power iteration's passes over S (rows x cols, row-major), each sum over the rows in
// order (and w's entries over the columns in order from 0), as the plain loops take them;
// two columns (two targets) go two rows at a time through blocks of two lanes, each lane
// computed as the scalar loop computes it.

// The passes below on scalars, with the column count fixed where `C` > 0 (a few targets: the
// loops over the columns unrolled), else `cols`.
template <int C>
void plain_first_pass(const double* __restrict S, int64_t rows, int64_t cols, const double* __restrict u,
                      double* __restrict v) {
  const int64_t k = C > 0 ? C : cols;
  for (int64_t m = 0; m < k; ++m) v[m] = 0.0;
  for (int64_t i = 0; i < rows; ++i) {
    for (int64_t m = 0; m < k; ++m) v[m] += S[i * k + m] * u[i];
  }
}

template <int C>
double plain_image(const double* __restrict S, int64_t rows, int64_t cols, const double* __restrict v,
                   double* __restrict w) {
  const int64_t k = C > 0 ? C : cols;
  double ww = 0.0;
  for (int64_t i = 0; i < rows; ++i) {
    w[i] = pls::dot(S + i * k, v, k);
    ww += w[i] * w[i];
  }
  return ww;
}

template <int C>
double plain_normalise(const double* __restrict S, int64_t rows, int64_t cols, double w_norm,
                       const double* __restrict u, double* __restrict w, double& along, double* __restrict v_next) {
  const int64_t k = C > 0 ? C : cols;
  double uw = 0.0, delta = 0.0;
  for (int64_t m = 0; m < k; ++m) v_next[m] = 0.0;
  for (int64_t i = 0; i < rows; ++i) {
    w[i] /= w_norm;
    uw += u[i] * w[i];
    const double diff = w[i] - u[i];
    delta += diff * diff;
    for (int64_t m = 0; m < k; ++m) v_next[m] += S[i * k + m] * w[i];
  }
  along = uw;
  return delta;
}

// Two rows of power_normalise: w /= by (returned), then u . w and |w - u|^2 summed on, row
// by row.
inline simd::V2 normalise_two_rows(const double* u, double* w, simd::V2 by, double& uw, double& delta) {
  const simd::V2 wi = simd::load<simd::V2>(w) / by;
  simd::store(w, wi);
  const simd::V2 ui = simd::load<simd::V2>(u);
  const simd::V2 products = ui * wi;
  const simd::V2 diff = wi - ui;
  const simd::V2 squares = diff * diff;
  uw += products[0];
  uw += products[1];
  delta += squares[0];
  delta += squares[1];
  return wi;
}

// Three columns (three classes' one-hot targets): w's entries two rows at a time, each
// ((0 + s0 v0) + s1 v1) + s2 v2 as the scalar dot takes it; returns w . w.
double three_image(const double* __restrict S, int64_t rows, const double* __restrict v, double* __restrict w) {
  const simd::V2 v0 = simd::splat<simd::V2>(v[0]), v1 = simd::splat<simd::V2>(v[1]), v2 = simd::splat<simd::V2>(v[2]);
  double ww = 0.0;
  int64_t i = 0;
  for (; i + 2 <= rows; i += 2) {
    const double* s = S + 3 * i;
    const simd::V2 a = simd::load<simd::V2>(s), b = simd::load<simd::V2>(s + 2), c = simd::load<simd::V2>(s + 4);
    const simd::V2 first = simd::shuffle<0, 3>(a, b);
    const simd::V2 second = simd::shuffle<1, 2>(a, c);
    const simd::V2 third = simd::shuffle<0, 3>(b, c);
    const simd::V2 wi = ((simd::zero<simd::V2>() + first * v0) + second * v1) + third * v2;
    simd::store(w + i, wi);
    const simd::V2 sq = wi * wi;
    ww += sq[0];
    ww += sq[1];
  }
  for (; i < rows; ++i) {
    w[i] = pls::dot(S + 3 * i, v, 3);
    ww += w[i] * w[i];
  }
  return ww;
}

// power_normalise for three columns: the elementwise steps two rows at a time, v_next's first
// two entries in one block of two lanes beside its third.
double three_normalise(const double* __restrict S, int64_t rows, double w_norm, const double* __restrict u,
                       double* __restrict w, double& along, double* __restrict v_next) {
  const simd::V2 by = simd::splat<simd::V2>(w_norm);
  simd::V2 acc = simd::zero<simd::V2>();
  double acc2 = 0.0, uw = 0.0, delta = 0.0;
  int64_t i = 0;
  for (; i + 2 <= rows; i += 2) {
    const simd::V2 wi = normalise_two_rows(u + i, w + i, by, uw, delta);
    const double* s = S + 3 * i;
    acc += simd::load<simd::V2>(s) * simd::splat<simd::V2>(wi[0]);
    acc2 += s[2] * wi[0];
    acc += simd::load<simd::V2>(s + 3) * simd::splat<simd::V2>(wi[1]);
    acc2 += s[5] * wi[1];
  }
  for (; i < rows; ++i) {
    w[i] /= w_norm;
    uw += u[i] * w[i];
    const double diff = w[i] - u[i];
    delta += diff * diff;
    acc += simd::load<simd::V2>(S + 3 * i) * simd::splat<simd::V2>(w[i]);
    acc2 += S[3 * i + 2] * w[i];
  }
  simd::store(v_next, acc);
  v_next[2] = acc2;
  along = uw;
  return delta;
}

// v = S^T u.
void power_first_pass(const double* __restrict S, int64_t rows, int64_t cols, const double* __restrict u,
                      double* __restrict v) {
  if (cols == 2) {
    simd::V2 acc = simd::zero<simd::V2>();
    for (int64_t i = 0; i < rows; ++i) acc += simd::load<simd::V2>(S + 2 * i) * simd::splat<simd::V2>(u[i]);
    simd::store(v, acc);
    return;
  }
  if (cols == 3) return plain_first_pass<3>(S, rows, cols, u, v);
  if (cols == 4) return plain_first_pass<4>(S, rows, cols, u, v);
  // Many columns: u^T S by blocks of columns held across the rows, each from 0 in row order.
  pls::combine_rows(u, 1, rows, S, cols, v);
}

// w = S v; returns w . w.
double power_image(const double* __restrict S, int64_t rows, int64_t cols, const double* __restrict v,
                   double* __restrict w) {
  double ww = 0.0;
  if (cols == 2) {
    const simd::V2 v0 = simd::splat<simd::V2>(v[0]), v1 = simd::splat<simd::V2>(v[1]);
    int64_t i = 0;
    for (; i + 2 <= rows; i += 2) {
      const simd::V2 a = simd::load<simd::V2>(S + 2 * i), b = simd::load<simd::V2>(S + 2 * i + 2);
      const simd::V2 first = simd::shuffle<0, 2>(a, b);
      const simd::V2 second = simd::shuffle<1, 3>(a, b);
      const simd::V2 wi = (simd::zero<simd::V2>() + first * v0) + second * v1;
      simd::store(w + i, wi);
      const simd::V2 sq = wi * wi;
      ww += sq[0];
      ww += sq[1];
    }
    for (; i < rows; ++i) {
      w[i] = pls::dot(S + 2 * i, v, 2);
      ww += w[i] * w[i];
    }
    return ww;
  }
  if (cols == 3) return three_image(S, rows, v, w);
  if (cols == 4) return plain_image<4>(S, rows, cols, v, w);
  // Many columns: each row's dot from 0 in column order, rows side by side in the lanes.
  pls::x_times(S, rows, cols, v, w);
  for (int64_t i = 0; i < rows; ++i) ww += w[i] * w[i];
  return ww;
}

// w /= w_norm, the next u; `along` = u . w, the returned step |w - u|^2, and v_next = S^T w.
double power_normalise(const double* __restrict S, int64_t rows, int64_t cols, double w_norm,
                       const double* __restrict u, double* __restrict w, double& along, double* __restrict v_next) {
  double uw = 0.0, delta = 0.0;
  if (cols == 2) {
    const simd::V2 by = simd::splat<simd::V2>(w_norm);
    simd::V2 acc = simd::zero<simd::V2>();
    int64_t i = 0;
    for (; i + 2 <= rows; i += 2) {
      const simd::V2 wi = normalise_two_rows(u + i, w + i, by, uw, delta);
      acc += simd::load<simd::V2>(S + 2 * i) * simd::splat<simd::V2>(wi[0]);
      acc += simd::load<simd::V2>(S + 2 * i + 2) * simd::splat<simd::V2>(wi[1]);
    }
    for (; i < rows; ++i) {
      w[i] /= w_norm;
      uw += u[i] * w[i];
      const double diff = w[i] - u[i];
      delta += diff * diff;
      acc += simd::load<simd::V2>(S + 2 * i) * simd::splat<simd::V2>(w[i]);
    }
    simd::store(v_next, acc);
    along = uw;
    return delta;
  }
  if (cols == 3) return three_normalise(S, rows, w_norm, u, w, along, v_next);
  if (cols == 4) return plain_normalise<4>(S, rows, cols, w_norm, u, w, along, v_next);
  return plain_normalise<0>(S, rows, cols, w_norm, u, w, along, v_next);
}

// Where S^T w is a pass of its own (more than four columns): w /= w_norm, `along` = u . w,
// and the returned step |w - u|^2, each over the rows in order as power_normalise takes them.
double normalise_only(int64_t rows, double w_norm, const double* __restrict u, double* __restrict w, double& along) {
  double uw = 0.0, delta = 0.0;
  for (int64_t i = 0; i < rows; ++i) {
    w[i] /= w_norm;
    uw += u[i] * w[i];
    const double diff = w[i] - u[i];
    delta += diff * diff;
  }
  along = uw;
  return delta;
}

// t /= t_norm and q = Y^T t (Y n x k), each of q's sums over the rows in order.
void unit_score_and_y_loading(const double* __restrict Y, int64_t n, int64_t k, double t_norm, double* __restrict t,
                              double* __restrict q) {
  if (k == 1) {
    double sum = 0.0;
    for (int64_t i = 0; i < n; ++i) {
      t[i] /= t_norm;
      sum += Y[i] * t[i];
    }
    q[0] = sum;
    return;
  }
  if (k == 2) {
    simd::V2 acc = simd::zero<simd::V2>();
    for (int64_t i = 0; i < n; ++i) {
      t[i] /= t_norm;
      acc += simd::load<simd::V2>(Y + 2 * i) * simd::splat<simd::V2>(t[i]);
    }
    simd::store(q, acc);
    return;
  }
  // More targets: t divided first, then q = t^T Y with the targets side by side in lanes,
  // each q[m] still 0 + Y[0][m] t[0] + Y[1][m] t[1] + ... over the rows in order.
  for (int64_t i = 0; i < n; ++i) t[i] /= t_norm;
  pls::combine_rows(t, 1, n, Y, k, q);
}

// S += X^T Y over the rows in order for a fixed target count `C`, the loop over the targets
// unrolled.
template <int C>
void plain_cross_covariance(const double* __restrict X, int64_t n, int64_t p, const double* __restrict Y,
                            double* __restrict S) {
  constexpr int64_t k = C;
  for (int64_t i = 0; i < n; ++i) {
    const double* xi = X + i * p;
    const double* yi = Y + i * k;
    for (int64_t j = 0; j < p; ++j) {
      const double x = xi[j];
      double* sj = S + j * k;
      for (int64_t m = 0; m < k; ++m) sj[m] += x * yi[m];
    }
  }
}

constexpr const char* kCovarianceVanished = "SIMPLS covariance vanished at component %llu";
constexpr const char* kNotConverged = "SIMPLS singular-vector iteration failed to converge at component %llu";

}  // namespace

void simpls_cross_covariance(const double* X, int64_t n, int64_t p, const double* Y, int64_t q, double* S) {
  if (q == 1) {
    pls::xt_times(X, n, p, Y, S);
    return;
  }
  if (q > 4) {
    // Many targets: row j of S is X's column j times Y, blocks of targets held in registers
    // while Y's rows stream past, each entry from 0 in row order as the plain loop adds it.
    pls::cross_rows(X, n, p, Y, q, S);
    return;
  }
  for (int64_t e = 0; e < p * q; ++e) S[e] = 0.0;
  if (q == 2) {
    // Two targets: both entries of a row of S in one block of two lanes, the same sums.
    for (int64_t i = 0; i < n; ++i) {
      const double* xi = X + i * p;
      const simd::V2 yi = simd::load<simd::V2>(Y + 2 * i);
      for (int64_t j = 0; j < p; ++j) {
        simd::store(S + 2 * j, simd::load<simd::V2>(S + 2 * j) + simd::splat<simd::V2>(xi[j]) * yi);
      }
    }
    return;
  }
  if (q == 3) return plain_cross_covariance<3>(X, n, p, Y, S);
  plain_cross_covariance<4>(X, n, p, Y, S);
}

qmx_status_t dominant_left_singular_direction(Context* ctx, const std::vector<double>& S, int64_t rows, int64_t cols,
                                              int32_t max_iter, double tol, int64_t component,
                                              std::vector<double>& out, std::vector<double>& scratch,
                                              Vanishing vanishing) {
  const double eps = vanishing.norm;
  const double eps2 = vanishing.squared;
  if (cols == 1) {
    // One target: S itself, unnormalised; no iteration.
    out.assign(S.begin(), S.begin() + rows);
    if (rows == 0 || pls::dot(out.data(), out.data(), rows) <= eps2)
      return component_failure(ctx, QMX_STATUS_NUMERICAL_FAILURE, kCovarianceVanished, component);
    apply_sign_rule(out.data(), rows);
    return QMX_STATUS_OK;
  }
  resize_fill(out, static_cast<size_t>(rows));
  if (cols <= 0) return component_failure(ctx, QMX_STATUS_NUMERICAL_FAILURE, kCovarianceVanished, component);

  // Start from the column of largest squared norm, the first one on ties.
  // v, the next pass's v and w, then the judgement's storage; grown only, so that no call
  // clears it again.
  const size_t need = static_cast<size_t>(rows + 2 * cols + settle_scratch_size(rows, cols));
  if (scratch.size() < need) scratch.resize(need);
  double* v = scratch.data();
  double* v_next = v + cols;
  double* w = v_next + cols;
  double* const settle_work = w + rows;
  for (int64_t m = 0; m < cols; ++m) v[m] = 0.0;
  pls::add_row_squares_of(v, S.data(), rows, cols);
  int64_t start = 0;
  double best = 0.0;
  for (int64_t m = 0; m < cols; ++m) {
    if (v[m] > best) {
      best = v[m];
      start = m;
    }
  }
  if (best <= eps2) return component_failure(ctx, QMX_STATUS_NUMERICAL_FAILURE, kCovarianceVanished, component);
  double* const out_u = out.data();
  double* u = out_u;
  const double start_norm = std::sqrt(best);
  for (int64_t i = 0; i < rows; ++i) u[i] = S[i * cols + start] / start_norm;
  // The iteration's vector ends in `out` (the passes swap it with w's storage).
  const auto settle_out = [&] {
    if (u != out_u) std::copy(u, u + rows, out_u);
    u = out_u;
  };

  const double tau = direction_tolerance(tol);
  if (max_iter <= 0) return component_failure(ctx, QMX_STATUS_CONVERGENCE_FAILED, kNotConverged, component);
  // Power iteration on S S^T: v = S^T u, w = S v, both normalised (S times a unit vector is
  // in S's unit). Each pass over S's rows normalises w into the next u and sums that u's S^T u
  // beside it, every sum over the rows in order as one pass at a time takes it.
  power_first_pass(S.data(), rows, cols, u, v);
  for (int32_t it = 0; it < max_iter; ++it) {
    if (it > 0) std::swap(v, v_next);
    const double v_norm = std::sqrt(pls::dot(v, v, cols));
    if (v_norm <= eps) {
      settle_out();
      return component_failure(ctx, QMX_STATUS_NUMERICAL_FAILURE,
                               "SIMPLS right singular direction vanished at component %llu", component);
    }
    for (int64_t m = 0; m < cols; ++m) v[m] /= v_norm;
    const double w_norm = std::sqrt(power_image(S.data(), rows, cols, v, w));
    if (w_norm <= eps) {
      settle_out();
      return component_failure(ctx, QMX_STATUS_NUMERICAL_FAILURE,
                               "SIMPLS left singular direction vanished at component %llu", component);
    }
    double along = 0.0;
    // Past four columns the next v is a pass of its own, taken only where the loop goes on.
    const bool wide = cols > 4;
    double delta = wide ? normalise_only(rows, w_norm, u, w, along)
                        : power_normalise(S.data(), rows, cols, w_norm, u, w, along, v_next);
    if (along < 0.0) {
      // w turned against u (rare: S S^T is positive semi-definite): the step and the next
      // v are taken again from -w.
      for (int64_t i = 0; i < rows; ++i) w[i] = -w[i];
      delta = 0.0;
      for (int64_t i = 0; i < rows; ++i) {
        const double diff = w[i] - u[i];
        delta += diff * diff;
      }
      if (!wide) power_first_pass(S.data(), rows, cols, w, v_next);
    }
    std::swap(u, w);
    if (delta < tau * tau) break;
    if (wide) power_first_pass(S.data(), rows, cols, u, v_next);
  }
  settle_out();
  // A small step is not the fixed point: two leading singular values close together slow the
  // iteration down long before the direction is right. The direction is kept where its
  // residual shows the fixed point, else the Gram matrix of S's smaller side gives it, unless
  // the two are tied within what S and its Gram matrix carry (or S is within it). u is S v /
  // |S v| of the last pass's v.
  switch (settle_dominant_pair(pls::Basis{S.data(), cols, 1, cols}, rows, eps, v, u, settle_work, tie_choice_of(ctx),
                               nullptr, tie_move_of(ctx))) {
    case PairVerdict::kVanished:
      return component_failure(ctx, QMX_STATUS_NUMERICAL_FAILURE, kCovarianceVanished, component);
    case PairVerdict::kTie:
      return tie_failure(ctx, kNotConverged, component);
    case PairVerdict::kChosen:
      note_tie(ctx, component);
      break;
    case PairVerdict::kConverged:
    case PairVerdict::kGram:
      break;
  }
  apply_sign_rule(u, rows);
  return QMX_STATUS_OK;
}

qmx_status_t simpls_loop(Context* ctx, SimplsLoop& loop, const SimplsVariant& variant) {
  const int64_t n = loop.n, p = loop.p, q = loop.q, K = loop.K;
  const double* X = loop.X;
  const double* Y = loop.Y;
  double* const weights = loop.weights;
  double* const y_loadings = loop.y_loadings;
  double* const T = loop.T;
  loop.completed = 0;

  // Scratch for the whole fit (the caller's, where it fits many models); nothing is allocated
  // per component. Every vector is set before it is read.
  std::optional<SimplsScratch> own;
  SimplsScratch& scratch = loop.scratch != nullptr ? *loop.scratch : own.emplace();
  std::vector<double>& S = scratch.S;
  std::vector<double>& basis = scratch.basis;  // row a is v_a
  std::vector<double>& r = scratch.r;
  std::vector<double>& r_given = scratch.r_given;
  std::vector<double>& direction_scratch = scratch.direction;
  std::vector<double>&t = scratch.t, &u = scratch.u, &xtt = scratch.xtt, &v = scratch.v;
  std::vector<double>&q_a = scratch.q_a, &s_v = scratch.s_v, &total = scratch.total,
                     &coefficients = scratch.coefficients;
  S.resize(static_cast<size_t>(p * q));
  t.resize(static_cast<size_t>(n));
  u.resize(static_cast<size_t>(n));
  xtt.resize(static_cast<size_t>(p));
  v.resize(static_cast<size_t>(p));
  q_a.resize(static_cast<size_t>(q));
  s_v.resize(static_cast<size_t>(q));
  total.resize(static_cast<size_t>(K));
  coefficients.resize(static_cast<size_t>(K));
  // What the basis leaves open of each column, measured only where the whole of X's rounding
  // would refuse a basis vector.
  static const std::vector<double> kNoColumns;
  const std::vector<double>& x_columns = loop.x_column_sizes != nullptr ? *loop.x_column_sizes : kNoColumns;
  const bool by_column = x_columns.size() == static_cast<size_t>(p);
  std::vector<double>& inside = scratch.inside;
  pls::OpenColumns& open = scratch.open;
  // The Y residual, formed only where S is taken again from the residuals.
  std::vector<double>& y_residual = scratch.y_residual;
  const bool given = loop.initial_S != nullptr;
  // A start other than X^T Y is no cross-covariance of the residuals: it is never taken again.
  const bool fixed_start = given && !loop.initial_is_cross;
  // Where S's level only judges (a fixed start, one target, the direction as found), what that
  // judgement had, and where a run goes on from an earlier one's state.
  const bool level_only_judges = fixed_start && q == 1 && !variant.adjust;
  double* const s_squares = level_only_judges ? loop.s_squares : nullptr;
  int64_t first = level_only_judges ? std::clamp<int64_t>(loop.resume_from, 0, K) : 0;
  // Room for K basis vectors, a row added as each component completes (a run going on keeps the
  // earlier one's rows), so that the pages of rows no component reaches are never taken.
  if (first > 0 && (basis.capacity() < static_cast<size_t>(K * p) || basis.size() < static_cast<size_t>(first * p))) {
    first = 0;
  }
  basis.resize(static_cast<size_t>(first * p));
  room_with_huge_pages(basis, static_cast<size_t>(K * p));
  loop.completed = first;
  if (first > 0) {
    // S as the earlier run left it, deflated by the components before `first`.
  } else if (given) {
    std::copy(loop.initial_S, loop.initial_S + p * q, S.begin());
  } else {
    simpls_cross_covariance(X, n, p, Y, q, S.data());
  }
  // S = X^T Y is of size |X| |Y| (a given S of its operands' size), and its deflations keep
  // that size, until S is taken from both residuals (below).
  double s_source = given ? loop.s_size : loop.x_norm * loop.y_norm;
  bool from_residuals = false;
  std::vector<double>& ty = scratch.ty;
  // S taken again from the residuals of the components so far: Y - T Q^T, and S = (I - V V^T)
  // X^T (Y - T Q^T), the basis taken out twice. With `both`, X^T (Y - T Q^T) less P T^T (Y -
  // T Q^T): that is (X - T P^T)^T (Y - T Q^T), the product of both residuals (T orthonormal),
  // so that what Y's residual carries of its data's rounding meets X's residual rather than
  // X. Returns |Y - T Q^T| and, with `both`, a bound of |X - T P^T| (|X|^2 less the loadings'
  // squares, with the rounding of that difference).
  const auto cross_of_residuals = [&](int64_t a, bool both) {
    y_residual.assign(Y, Y + n * q);
    for (int64_t i = 0; i < n; ++i) {
      for (int64_t m = 0; m < q; ++m) {
        double y = y_residual[i * q + m];
        for (int64_t b = 0; b < a; ++b) y -= T[i * K + b] * y_loadings[m * K + b];
        y_residual[i * q + m] = y;
      }
    }
    simpls_cross_covariance(X, n, p, y_residual.data(), q, S.data());
    double x_res = 0.0;
    if (both) {
      ty.assign(static_cast<size_t>(a * q), 0.0);
      for (int64_t i = 0; i < n; ++i) {
        for (int64_t b = 0; b < a; ++b) {
          for (int64_t m = 0; m < q; ++m) ty[b * q + m] += T[i * K + b] * y_residual[i * q + m];
        }
      }
      double loadings = 0.0;
      for (int64_t j = 0; j < p; ++j) {
        double* sj = S.data() + j * q;
        for (int64_t b = 0; b < a; ++b) {
          const double pjb = loop.x_loadings[j * K + b];
          loadings += pjb * pjb;
          for (int64_t m = 0; m < q; ++m) sj[m] -= pjb * ty[b * q + m];
        }
      }
      const double xx = loop.x_norm * loop.x_norm;
      x_res = std::sqrt(std::max(xx - loadings, 0.0) + numerics::rounding_level(xx, p * a + 4));
    }
    for (int pass = 0; pass < 2; ++pass) {
      for (int64_t b = 0; b < a; ++b) deflate_cross(S.data(), p, q, basis.data() + b * p, s_v.data());
    }
    return std::pair{numerics::norm_in_unit(y_residual.data(), y_residual.size()), x_res};
  };
  // The Y scores' stabiliser: q_a = Y^T t of a unit t is Y-sized.
  const double qq_eps = unit_threshold(kEpsilon, numerics::DataUnit{2 * loop.y_unit.exponent});

  for (int64_t a = first; a < K; ++a) {
    double s_level = loop.level(s_source, a);
    const double unit_level = loop.level(1.0, a);
    // Whether r is still S's direction, which is orthogonal to the loadings found so far, so
    // that its score is orthogonal to the earlier ones.
    bool as_found = true;
    // r from S, and the variant's adjustment of it.
    const auto direction_of_s = [&]() -> qmx_status_t {
      // One target: the direction's test is S's squared norm (its copy's, the same sum) against the level.
      if (s_squares != nullptr) s_squares[a] = pls::dot(S.data(), S.data(), p);
      if (const qmx_status_t s = dominant_left_singular_direction(ctx, S, p, q, loop.max_iter, loop.tol, a, r,
                                                                  direction_scratch, Vanishing::at_level(s_level));
          s != QMX_STATUS_OK || !variant.adjust) {
        return s;
      }
      // What the deflations' rounding left of S along the basis is taken out of r before the
      // adjustment reshapes it.
      if (a > 0) pls::reorthogonalise(pls::Basis{basis.data(), a, p, 1}, r.data(), p, total.data(), coefficients.data());
      r_given = r;
      // One target leaves r the column of S itself; several give a unit vector.
      double r_level = q == 1 ? s_level : unit_level;
      if (const qmx_status_t s = variant.adjust(ctx, r, a, r_level, unit_level); s != QMX_STATUS_OK) return s;
      as_found = r == r_given;
      return QMX_STATUS_OK;
    };
    const int64_t tie_noted = ctx != nullptr ? ctx->tie_component : -1;
    if (const qmx_status_t s = direction_of_s(); s != QMX_STATUS_OK) {
      // Where the caller keeps the data's own end, an S of exact zeros (nothing left at all,
      // not even rounding) ends the loop with the components found.
      if (loop.stop_when_spent && std::all_of(S.begin(), S.end(), [](double x) { return x == 0.0; })) {
        // An X of exact zeros is no such end while Y holds something: it never held a component.
        if (a == 0 && pls::x_holds_nothing_for(X, n * p, Y, n * q)) {
          return component_failure(ctx, QMX_STATUS_NUMERICAL_FAILURE, variant.score_vanished, a);
        }
        return QMX_STATUS_OK;
      }
      const bool vanished_or_tied = s == QMX_STATUS_NUMERICAL_FAILURE || s == QMX_STATUS_CONVERGENCE_FAILED;
      if (!vanished_or_tied || fixed_start || a == 0 || from_residuals) return s;
      // S within its rounding level, or its leading pair tied within it, but that level is the
      // worst case the whole data's product |X| |Y| carries through the deflations. Taken from
      // both residuals, (I - V V^T) (X - T P^T)^T (Y - T Q^T) (the same S, as V spans P), S
      // rounds as each residual's size times the other's norm, as NIPALS's cross-covariance
      // does, and it is judged against that from here on: SIMPLS then carries what NIPALS
      // carries. (x_norm bounds |X|: the sizes a fit passes are at least the norms of its data.)
      const auto [y_res, x_res] = cross_of_residuals(a, true);
      s_source = loop.x_norm * y_res + x_res * loop.y_norm;
      s_level = loop.level(s_source, a);
      from_residuals = true;
      if (const qmx_status_t again = direction_of_s(); again != QMX_STATUS_OK) return again;
      // A tie the worst case judged is none at the level S carries.
      if (ctx != nullptr) ctx->tie_component = tie_noted;
    }

    // t = X r, made unit length together with r so that X r = t, against |X| |r|. X^T t
    // rides along on the same pass over X and is divided by the same norm: p_a = X^T t.
    double r_norm = 0.0, t_norm = 0.0;
    const auto score_of_direction = [&] {
      pls::x_times_then_xt(X, n, p, r.data(), t.data(), xtt.data());
      r_norm = std::sqrt(pls::dot(r.data(), r.data(), p));
      t_norm = std::sqrt(pls::dot(t.data(), t.data(), n));
    };
    // The rounding of S's deflations leaves r a part along the earlier loadings, which X
    // returns as a part of t along the earlier scores: it grows as what X returns of r
    // shrinks beside |X| |r|, and would carry into every later component. Beyond
    // semi-orthogonality t is re-orthogonalised against the earlier scores, and r follows
    // through their weights (X r_b = t_b), so that X r = t still holds; what is left of t is
    // then the component, judged against the rounding of X r. The earlier unit scores lie side
    // by side in the rows of T (column b is t_b).
    const auto reorthogonalised = [&] {
      return as_found && a > 0 &&
             pls::reorthogonalise(pls::Basis{T, a, 1, K}, t.data(), n, total.data(), coefficients.data());
    };
    score_of_direction();
    bool reorthogonalised_now = reorthogonalised();
    if (reorthogonalised_now && !fixed_start &&
        s_level > pls::kSemiOrthogonal * numerics::norm_in_unit(S.data(), S.size())) {
      // S's rounding, that of |X| |Y| from its first product on, has then carried into the
      // score, and beside what is left of S it is beyond semi-orthogonality: what of it lies
      // across the basis, which no re-orthogonalisation removes, costs r digits the data
      // have. S is taken again from the residuals, (I - V V^T) X^T (Y - T Q^T), whose product
      // rounds as the residuals do (as NIPALS's cross-covariance does), and the component
      // starts again from it; the later ones deflate it as before.
      // (Once S comes from both residuals, so does this one, with the level it carries.)
      const auto [y_res, x_res] = cross_of_residuals(a, from_residuals);
      if (from_residuals) {
        s_source = loop.x_norm * y_res + x_res * loop.y_norm;
        s_level = loop.level(s_source, a);
      }
      if (const qmx_status_t s = direction_of_s(); s != QMX_STATUS_OK) return s;
      score_of_direction();
      reorthogonalised_now = reorthogonalised();
    }
    if (reorthogonalised_now) {
      pls::subtract_basis(pls::Basis{weights, a, 1, K}, total.data(), r.data(), p);
      t_norm = std::sqrt(pls::dot(t.data(), t.data(), n));
      pls::xt_times(X, n, p, t.data(), xtt.data());
    }
    // X r rounds as each column's size weighted by r's entry there, within |X| |r|: beside a
    // column many units above the rest, a direction among the small ones is judged in theirs.
    double r_size = loop.x_norm * r_norm;
    if (by_column) {
      double weighted = 0.0;
      for (int64_t j = 0; j < p; ++j) weighted += std::fabs(r[j]) * x_columns[j];
      r_size = std::min(r_size, weighted);
    }
    // Centred rows hold one component fewer than their count: the last is centring's rounding.
    if ((loop.x_centred && a + 1 >= n) || t_norm <= loop.level(r_size, a))
      return component_failure(ctx, QMX_STATUS_NUMERICAL_FAILURE, variant.score_vanished, a);
    // q_a = Y^T t on the same pass as t's division, each sum over the rows in order.
    unit_score_and_y_loading(Y, n, q, t_norm, t.data(), q_a.data());
    for (int64_t j = 0; j < p; ++j) {
      r[j] /= t_norm;
      xtt[j] /= t_norm;
    }
    const double* p_a = xtt.data();

    // Modified Gram-Schmidt of the loading against the earlier basis vectors.
    for (int64_t j = 0; j < p; ++j) v[j] = p_a[j];
    double first_pass_norm = 0.0;
    for (int pass = 0; pass < variant.gram_schmidt_passes && a > 0; ++pass) {
      orthogonalize_against(v.data(), basis.data(), a, p);
      if (pass == 0 && loop.columns_are_directions) first_pass_norm = std::sqrt(pls::dot(v.data(), v.data(), p));
    }
    // Entry j of the loading p_a = X^T t of a unit t rounds by X's column j, and the
    // projections add their own, within that of |p_a|. Where the whole of X's rounding would
    // refuse the vector, what Gram-Schmidt leaves is judged against the columns in the
    // directions the basis left open (one column far larger than the rest, taken by the
    // first basis vector, no longer counts).
    const double v_norm = std::sqrt(pls::dot(v.data(), v.data(), p));
    const int64_t projections = 2 * variant.gram_schmidt_passes * a * (p + 3);
    const double p_norm = std::sqrt(pls::dot(p_a, p_a, p));
    const double projection_level = numerics::rounding_level(std::min(p_norm, loop.x_norm), projections);
    if (v_norm <= loop.level(loop.x_norm, a) + projection_level) {
      double x_open = loop.x_norm;
      if (by_column && a > 0) {
        inside.assign(static_cast<size_t>(p), 0.0);
        for (int64_t b = 0; b < a; ++b) {
          for (int64_t j = 0; j < p; ++j) inside[j] += basis[b * p + j] * basis[b * p + j];
        }
        open.measure(basis, static_cast<uint64_t>(a), static_cast<uint64_t>(p), inside);
        x_open = std::min(x_open, open.size_of(x_columns, loop.x_norm));
      }
      double open_projection_level = projection_level;
      if (loop.columns_are_directions && by_column && a > 0 && variant.gram_schmidt_passes > 1) {
        // The first pass rounds entry j by |p_j| and by what it subtracts there, each
        // projection's coefficient times its basis vector's entry j; the second pass takes out
        // that rounding's part along the basis to its own rounding of what the first left. What
        // stays is the first pass's rounding in the directions the basis leaves open.
        // (Made only here: the fits that set columns_are_directions come to it after a refusal.)
        std::vector<double> entry(p_a, p_a + p);
        for (double& e : entry) e = std::fabs(e);
        for (int64_t b = 0; b < a; ++b) {
          const double* vb = basis.data() + b * p;
          const double c = std::fabs(pls::dot(vb, p_a, p));
          for (int64_t j = 0; j < p; ++j) entry[j] += c * std::fabs(vb[j]);
        }
        const double open_entries = open.size_of(entry, numerics::norm_in_unit(entry.data(), entry.size()));
        open_projection_level = std::min(projection_level, numerics::rounding_level(open_entries, projections) +
                                                               numerics::rounding_level(first_pass_norm, projections));
      }
      if (v_norm <= loop.level(x_open, a) + open_projection_level)
        return component_failure(ctx, QMX_STATUS_NUMERICAL_FAILURE, variant.basis_vanished, a);
    }
    for (int64_t j = 0; j < p; ++j) v[j] /= v_norm;

    // Y scores, not orthogonalised against earlier ones (where the caller keeps them).
    if (loop.U != nullptr) {
      const double qq = pls::dot(q_a.data(), q_a.data(), q);
      for (int64_t i = 0; i < n; ++i) u[i] = qq > qq_eps ? pls::dot(Y + i * q, q_a.data(), q) / qq : 0.0;
    }

    basis.resize(static_cast<size_t>((a + 1) * p));
    for (int64_t j = 0; j < p; ++j) {
      weights[j * K + a] = r[j];
      loop.x_loadings[j * K + a] = p_a[j];
      basis[a * p + j] = v[j];
    }
    for (int64_t m = 0; m < q; ++m) y_loadings[m * K + a] = q_a[m];
    for (int64_t i = 0; i < n; ++i) T[i * K + a] = t[i];
    if (loop.U != nullptr) {
      for (int64_t i = 0; i < n; ++i) loop.U[i * K + a] = u[i];
    }
    loop.completed = a + 1;

    // The cross-covariance loses its part along the new basis vector.
    deflate_cross(S.data(), p, q, v.data(), s_v.data());
    if (loop.deflate_twice) deflate_cross(S.data(), p, q, v.data(), s_v.data());
  }
  return QMX_STATUS_OK;
}

qmx_status_t run_simpls_components(Context* ctx, const Config& config, FitWork& work, const SimplsVariant& variant) {
  Model& model = *work.model;
  SimplsLoop loop;
  loop.X = work.X.data();
  loop.Y = work.Y.data();
  loop.n = work.n;
  loop.p = work.p;
  loop.q = work.q;
  loop.K = work.K;
  loop.x_norm = work.x_norm;
  loop.y_norm = work.y_norm;
  loop.x_column_sizes = &work.x_column_sizes;
  loop.x_centred = work.x_centred;
  loop.y_unit = work.y_unit;
  loop.max_iter = config.max_iter;
  loop.tol = config.tol;
  loop.weights = model.x_weights.data();
  loop.x_loadings = model.x_loadings.data();
  loop.y_loadings = model.y_loadings.data();
  loop.T = work.T.data();
  loop.U = work.U.data();
  return simpls_loop(ctx, loop, variant);
}

qmx_status_t fit_pls_regression_simpls(Context* ctx, const Config& config, const qmx_matrix_view_t& X,
                                       const qmx_matrix_view_t& Y, ModelHolder& out) {
  const SimplsVariant simpls{2, "SIMPLS X score vanished at component %llu",
                             "SIMPLS deflation basis vanished at component %llu", {}};
  FitWork work;
  if (const qmx_status_t s = begin_fit(ctx, config, X, Y, out, work); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s = run_simpls_components(ctx, config, work, simpls); s != QMX_STATUS_OK) return s;
  return finish_fit(ctx, config, work, out);
}

}  // namespace qmx::core
