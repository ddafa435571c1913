#include "zad/pop_pls_selection.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <utility>

#include "core/alloc.hpp"
#include "core/view.hpp"
#include "models/fits.hpp"
#include "models/gram_pair.hpp"
#include "models/model.hpp"
#include "models/pls_kernels.hpp"
#include "numerics/centring.hpp"
#include "numerics/rounding_bounds.hpp"
#include "sweep/sweep_data.hpp"
#include "zad/strict_operator.hpp"
#include "zad/zad_selection_common.hpp"

namespace qmx::core {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// A unit direction of several targets whose norm falls below this skips its component.
constexpr double kVanished = 1e-14;
constexpr int kPowerRounds = 200;
constexpr double kPowerConverged = 1e-24;
constexpr const char* kNotConverged = "POP selection power iteration failed to converge at component %llu";

// The p x p row-major matrix M of one bank entry: row i is the operator applied to the
// i-th unit spectrum, so a spectrum x transforms to x M. Built once per call, with a bound
// on its 2-norm, sqrt(|M|_1 |M|_inf): the size it gives what it multiplies.
struct StrictOperatorMatrix {
  std::vector<double> values;
  double size = 0.0;
};

double operator_size(const std::vector<double>& M, int64_t p) {
  std::vector<double> column_sums(static_cast<size_t>(p), 0.0);
  double row_max = 0.0;
  for (int64_t i = 0; i < p; ++i) {
    double row_sum = 0.0;
    for (int64_t j = 0; j < p; ++j) {
      const double a = std::fabs(M[i * p + j]);
      row_sum += a;
      column_sums[j] += a;
    }
    row_max = std::max(row_max, row_sum);
  }
  double column_max = 0.0;
  for (const double c : column_sums) column_max = std::max(column_max, c);
  return std::sqrt(row_max) * std::sqrt(column_max);
}

// One operator sequence fitted on centred data, grown one component at a time. The
// component vectors are stored component-major (component c at [c * p], or [c * q] for
// Q), so growing appends; a skipped component keeps zero vectors.
struct PopFit {
  uint64_t n_components = 0;
  std::vector<double> x_weights;   // W: the input-space weight of each component
  std::vector<double> x_loadings;  // P
  std::vector<double> y_loadings;  // Q
  std::vector<double> scores;      // T: the unit score X w of each component (n each)
  // Each weight's size over the column sizes, weighted_size(w_c, x_columns): the rounding
  // its score carries; a skipped component's zero weight has `unweighted`.
  std::vector<double> weighted;
  double unweighted = 0.0;
  // Where the next component starts: the orthonormalised loadings V and the cross-product
  // S = Xc^T Yc deflated by them (p x q, row-major).
  std::vector<double> basis;
  std::vector<double> cross;
  // The sizes of the centred X and Y and of each X column (see CentredSize; the columns
  // are the caller's, p of them): what the vanishing tests judge the rounding of a
  // cross-product, score or loading by.
  double x_size = 0.0, y_size = 0.0;
  const double* x_columns = nullptr;
  // Each column's sum of squared basis entries, and the largest: a column the basis has
  // mostly taken no longer carries its rounding into what the basis leaves open.
  std::vector<double> inside;
  double most_inside = 0.0;
  // Where sums over the rows cannot carry the near rows' digits (a row far from the rest):
  // the basis is then made from the rows, X^T u for the scores u orthonormalised (n each),
  // rather than from the loadings X^T t, which a far row makes all but parallel.
  bool from_rows = false;
  std::vector<double> unit_scores;
};

// What centring the training rows found (see centre): the columns constant once centred
// (their spread within what centring rounds off them), and the sizes the fit's rounding is
// judged by: each column's centred norm with what centring rounded off it in quadrature (0
// for a constant column), and the Frobenius norm of those for X and for Y.
struct CentredSize {
  double x = 0.0, y = 0.0;
  std::vector<double> x_columns, y_columns;
  std::vector<char> x_constant, y_constant;
};

struct PopScratch {
  std::vector<double> s_g, r, u, a, w, t, v, p_c, q_c, vs, G, G_inv, R, coefficients, projections, columns, unit;
  std::vector<double> x_res, y_res;
  std::vector<double> U, T_R, levels, x, z, settle;
  pls::OpenColumns open;
};

double norm(const std::vector<double>& v) {
  return std::sqrt(pls::dot(v.data(), v.data(), static_cast<int64_t>(v.size())));
}

void divide(std::vector<double>& v, double d) {
  for (double& x : v) x /= d;
}

void begin_pop_fit(const double* Xc, const double* Yc, int64_t n, int64_t p, int64_t q, const CentredSize& size,
                   bool from_rows, PopFit& fit) {
  fit.n_components = 0;
  fit.from_rows = from_rows;
  fit.unit_scores.clear();
  fit.x_weights.clear();
  fit.x_loadings.clear();
  fit.y_loadings.clear();
  fit.scores.clear();
  fit.weighted.clear();
  fit.basis.clear();
  fit.x_size = size.x;
  fit.y_size = size.y;
  fit.x_columns = size.x_columns.data();
  fit.unweighted = 0.0;
  for (int64_t j = 0; j < p; ++j) fit.unweighted += 0.0 * size.x_columns[j];
  fit.inside.assign(static_cast<size_t>(p), 0.0);
  fit.most_inside = 0.0;
  fit.cross.resize(static_cast<size_t>(p * q));
  simpls_cross_covariance(Xc, n, p, Yc, q, fit.cross.data());
}

// The direction r of S_g (held transposed, q x p): S_g itself for one target, else the
// dominant eigenvector of S_g S_g^T by power iteration from e_0. C v is formed as
// S_g (S_g^T v), which never builds the p x p matrix C. `s_rounding` is the rounding level
// of S_g: C v, of degree 2 in S_g, has vanished within its square. What the passes leave (on
// the step test or their count) is judged by its residual against S_g: kept at the fixed
// point, else the pair of S_g's small Gram matrix, on the passes' side; false where S_g's two
// leading singular values are tied within s_rounding.
bool direction(const std::vector<double>& Sgt, int64_t p, int64_t q, double s_rounding, PopScratch& s) {
  if (q == 1) {
    s.r = Sgt;
    return true;
  }
  s.r.assign(static_cast<size_t>(p), 0.0);
  s.r[0] = 1.0;
  s.a.resize(static_cast<size_t>(q));
  s.u.resize(static_cast<size_t>(p));
  for (int round = 0; round < kPowerRounds; ++round) {
    for (int64_t t = 0; t < q; ++t) s.a[t] = pls::dot(Sgt.data() + t * p, s.r.data(), p);
    std::fill(s.u.begin(), s.u.end(), 0.0);
    for (int64_t t = 0; t < q; ++t) {
      const double* g = Sgt.data() + t * p;
      const double at = s.a[t];
      for (int64_t j = 0; j < p; ++j) s.u[j] += g[j] * at;
    }
    const double u_norm = norm(s.u);
    if (u_norm <= s_rounding * s_rounding) return true;
    double d = 0.0;
    for (int64_t j = 0; j < p; ++j) {
      s.u[j] /= u_norm;
      const double diff = s.u[j] - s.r[j];
      d += diff * diff;
    }
    std::swap(s.r, s.u);
    // The step test and the count of passes bound the work; what they leave is judged below.
    if (d < kPowerConverged) break;
  }
  // A small step is not the fixed point (near a tie the power step shrinks by (s2/s1)^2 a
  // pass). Within (1 + sqrt 2) of its rounding S_g holds no direction to judge: |S_g|^2 is then
  // within s (2 |S_g| + s), and any pair a tie. The passes ran on S_g itself.
  if (!(numerics::norm_in_unit(Sgt.data(), Sgt.size()) > (1.0 + std::sqrt(2.0)) * s_rounding)) return true;
  // The last pass took r = S_g a / |S_g a|, a = S_g^T r of the pass before: a is r's right
  // vector.
  s.settle.resize(static_cast<size_t>(settle_scratch_size(p, q)));
  return settle_dominant_pair(pls::Basis{Sgt.data(), q, p, 1}, p, s_rounding, s.a.data(), s.r.data(),
                              s.settle.data()) != PairVerdict::kTie;
}

// The rounding a weight w gives its score X w: each entry of X w is within gamma_p of
// sum_j |x_ij| |w_j|, so the score is within gamma_p of sum_j |w_j| times column j's size.
double weighted_size(const double* w, const double* columns, int64_t p) {
  double sum = 0.0;
  for (int64_t j = 0; j < p; ++j) sum += std::fabs(w[j]) * columns[j];
  return sum;
}

// vs = v^T S for S p x q (row-major).
void along_cross(const std::vector<double>& S, const double* v, int64_t p, int64_t q, std::vector<double>& vs) {
  vs.assign(static_cast<size_t>(q), 0.0);
  for (int64_t j = 0; j < p; ++j) {
    for (int64_t t = 0; t < q; ++t) vs[t] += v[j] * S[j * q + t];
  }
}

// S = S - v (v^T S) for a unit v.
void deflate_cross(std::vector<double>& S, const double* v, int64_t p, int64_t q, std::vector<double>& vs) {
  along_cross(S, v, p, q, vs);
  for (int64_t j = 0; j < p; ++j) {
    for (int64_t t = 0; t < q; ++t) S[j * q + t] -= v[j] * vs[t];
  }
}

// A = B - U (U^T B) for the c orthonormal rows u_b of U (n each) and B n x k (row-major):
// what B holds beyond the scores. `along` is scratch.
void residuals_on_scores(const double* U, int64_t c, const double* B, int64_t n, int64_t k, std::vector<double>& along,
                         std::vector<double>& A) {
  A.assign(B, B + n * k);
  along.resize(static_cast<size_t>(k));
  for (int64_t b = 0; b < c; ++b) {
    const double* u = U + b * n;
    pls::xt_times(B, n, k, u, along.data());
    for (int64_t i = 0; i < n; ++i) {
      for (int64_t j = 0; j < k; ++j) A[i * k + j] -= u[i] * along[j];
    }
  }
}

// One more component through operator M: the weight is found on the cross-product seen
// through M, then mapped back to the input space (w = M r), so the fit's coefficients
// apply to raw spectra. False where the direction is tied (see direction); the fit then
// holds the component, skipped.
bool extend_pop_fit(const StrictOperatorMatrix& M, const double* Xc, const double* Yc, int64_t n, int64_t p, int64_t q,
                    PopFit& fit, PopScratch& s) {
  const auto c = static_cast<int64_t>(fit.n_components);
  // The longest path: X'Y summed over the rows and centred, through M twice (S_g = M^T S,
  // w = M r) and X once more (t = X w), after c deflations.
  const int64_t roundings = n + 3 * p + q + 4 * c;
  fit.n_components += 1;
  fit.x_weights.resize(static_cast<size_t>((c + 1) * p), 0.0);
  fit.x_loadings.resize(static_cast<size_t>((c + 1) * p), 0.0);
  fit.basis.resize(static_cast<size_t>((c + 1) * p), 0.0);
  fit.y_loadings.resize(static_cast<size_t>((c + 1) * q), 0.0);
  fit.scores.resize(static_cast<size_t>((c + 1) * n), 0.0);
  if (fit.from_rows) fit.unit_scores.resize(static_cast<size_t>((c + 1) * n), 0.0);
  fit.weighted.resize(static_cast<size_t>(c + 1), fit.unweighted);
  std::vector<double>& S = fit.cross;

  // What X carries as rounding in the directions the basis left open: each column's size,
  // but a column far larger than the rest, which an earlier basis vector took, no longer
  // counts whole there.
  double x_open = fit.x_size;
  if (c > 0 && fit.most_inside > pls::kInsideBasis) {
    s.open.measure(fit.basis, static_cast<uint64_t>(c), static_cast<uint64_t>(p), fit.inside);
    s.columns.assign(fit.x_columns, fit.x_columns + p);
    x_open = s.open.size_of(s.columns, fit.x_size);
  }
  // S_g = M^T X^T Y rounds relative to |M| |X|_F |Y|_F.
  double s_size = M.size * fit.x_size * fit.y_size;
  if (c > 0 && fit.from_rows) {
    // From the rows, S is taken again from both residuals on the orthonormal scores U:
    // (I - V V^T) (X - U U^T X)^T (Y - U U^T Y) is S (V spans X^T U), and it rounds as each
    // residual's size times the other's whole, not as |X| |Y|: beside a far row S's first
    // product carries the far row's rounding, which buries the later components. Deflated
    // twice, it keeps no part along the basis that the far row would turn into a score.
    residuals_on_scores(fit.unit_scores.data(), c, Xc, n, p, s.coefficients, s.x_res);
    residuals_on_scores(fit.unit_scores.data(), c, Yc, n, q, s.coefficients, s.y_res);
    simpls_cross_covariance(s.x_res.data(), n, p, s.y_res.data(), q, S.data());
    for (int pass = 0; pass < 2; ++pass) {
      for (int64_t b = 0; b < c; ++b) deflate_cross(S, fit.basis.data() + b * p, p, q, s.vs);
    }
    s_size = M.size * (fit.x_size * norm(s.y_res) + norm(s.x_res) * fit.y_size);
  } else if (c > 0) {
    // S is orthogonal to the basis in exact arithmetic. What its deflations' rounding left
    // along the basis is of the size of what they took out (a column far larger than the
    // rest); the operator carries it into the weight, and X's large column into the score.
    // Beyond the rounding S carries in the open directions, S is deflated once more.
    double along = 0.0;
    if (q == 1) {
      // v_b^T S of every basis vector on one pass: the rows of the basis times the one column.
      s.projections.resize(static_cast<size_t>(c));
      pls::x_times(fit.basis.data(), c, p, S.data(), s.projections.data());
      for (int64_t b = 0; b < c; ++b) along += std::sqrt(s.projections[b] * s.projections[b]);
    } else {
      for (int64_t b = 0; b < c; ++b) {
        along_cross(S, fit.basis.data() + b * p, p, q, s.vs);
        along += norm(s.vs);
      }
    }
    if (!(along <= numerics::rounding_level(x_open * fit.y_size, roundings))) {
      for (int64_t b = 0; b < c; ++b) deflate_cross(S, fit.basis.data() + b * p, p, q, s.vs);
    }
  }

  // S_g = M^T S, held transposed (q x p); each entry summed over the rows of M in order.
  s.s_g.assign(static_cast<size_t>(q * p), 0.0);
  for (int64_t i = 0; i < p; ++i) {
    const double* m = M.values.data() + i * p;
    for (int64_t t = 0; t < q; ++t) {
      double* g = s.s_g.data() + t * p;
      const double sit = S[i * q + t];
      for (int64_t j = 0; j < p; ++j) g[j] += m[j] * sit;
    }
  }
  if (!direction(s.s_g, p, q, numerics::rounding_level(s_size, roundings), s)) return false;
  // One target takes S_g itself as the direction; more take a unit vector.
  const double r_norm = norm(s.r);
  if (q == 1 ? numerics::within_rounding(r_norm, s_size, roundings) : r_norm < kVanished) return true;
  divide(s.r, r_norm);

  s.w.resize(static_cast<size_t>(p));
  s.t.resize(static_cast<size_t>(n));
  pls::x_times(M.values.data(), p, p, s.r.data(), s.w.data());
  pls::x_times(Xc, n, p, s.w.data(), s.t.data());
  const double t_norm = norm(s.t);
  if (numerics::within_rounding(t_norm, fit.x_size * norm(s.w), roundings)) return true;
  divide(s.t, t_norm);
  divide(s.w, t_norm);

  s.p_c.resize(static_cast<size_t>(p));
  s.q_c.resize(static_cast<size_t>(q));
  pls::xt_times(Xc, n, p, s.t.data(), s.p_c.data());
  pls::xt_times(Yc, n, q, s.t.data(), s.q_c.data());

  // The basis vector from the rows: X^T u, u what the unit score holds beyond the earlier ones
  // (span{X^T u} is span{X^T t}). Beside a far row every loading is nearly the far row's
  // direction, and their differences, which the deflation needs, are lost in rounding; X^T u
  // is formed from the rows, of its own size. A score within its rounding of the earlier
  // ones has no such part: the component is skipped, as a score of its own would be refused.
  if (fit.from_rows) {
    s.unit = s.t;
    s.coefficients.resize(static_cast<size_t>(c));
    s.projections.resize(static_cast<size_t>(c));
    const pls::Basis U{fit.unit_scores.data(), c, n, 1};
    for (int pass = 0; pass < 2 && c > 0; ++pass) {
      pls::basis_coefficients(U, s.unit.data(), n, s.coefficients.data());
      pls::subtract_basis(U, s.coefficients.data(), s.unit.data(), n);
    }
    const double u_norm = norm(s.unit);
    if (!(u_norm > numerics::rounding_level(weighted_size(s.w.data(), fit.x_columns, p) + 1.0, n + p + 4 * (c + 1)))) {
      return true;
    }
    divide(s.unit, u_norm);
    s.v.resize(static_cast<size_t>(p));
    pls::xt_times(Xc, n, p, s.unit.data(), s.v.data());
  } else {
    s.v = s.p_c;
  }
  // Modified Gram-Schmidt against the earlier basis vectors, in order; where what is left
  // has lost semi-orthogonality to them (a loading mostly in their span, whose projections
  // round as the whole of it), it is orthogonalised again.
  for (int64_t j = 0; j < c; ++j) {
    const double* vj = fit.basis.data() + j * p;
    const double d = pls::dot(vj, s.v.data(), p);
    for (int64_t e = 0; e < p; ++e) s.v[e] -= d * vj[e];
  }
  s.coefficients.resize(static_cast<size_t>(c));
  s.projections.resize(static_cast<size_t>(c));
  pls::reorthogonalise(pls::Basis{fit.basis.data(), c, p, 1}, s.v.data(), p, s.coefficients.data(),
                       s.projections.data());
  // p_c = X^T t of a unit t, orthogonalised: what is left within the rounding X^T t carries
  // in the directions the basis left open is no loading of its own (entry j rounds by
  // column j).
  const double v_norm = norm(s.v);
  if (numerics::within_rounding(v_norm, x_open, roundings)) return true;
  divide(s.v, v_norm);
  for (int64_t j = 0; j < p; ++j) {
    fit.inside[j] += s.v[j] * s.v[j];
    fit.most_inside = std::max(fit.most_inside, fit.inside[j]);
  }

  std::copy(s.v.begin(), s.v.end(), fit.basis.begin() + c * p);
  std::copy(s.w.begin(), s.w.end(), fit.x_weights.begin() + c * p);
  std::copy(s.p_c.begin(), s.p_c.end(), fit.x_loadings.begin() + c * p);
  std::copy(s.q_c.begin(), s.q_c.end(), fit.y_loadings.begin() + c * q);
  std::copy(s.t.begin(), s.t.end(), fit.scores.begin() + c * n);
  if (fit.from_rows) std::copy(s.unit.begin(), s.unit.end(), fit.unit_scores.begin() + c * n);
  fit.weighted[c] = weighted_size(s.w.data(), fit.x_columns, p);

  deflate_cross(S, s.v.data(), p, q, s.vs);
  return true;
}

// 8, with the message, where a component's direction is tied (see direction).
qmx_status_t fit_pop_sequence(Context& ctx, const std::vector<StrictOperatorMatrix>& matrices,
                              const std::vector<int32_t>& sequence, const double* Xc, const double* Yc, int64_t n,
                              int64_t p, int64_t q, const CentredSize& size, bool from_rows, PopFit& fit,
                              PopScratch& s) {
  begin_pop_fit(Xc, Yc, n, p, q, size, from_rows, fit);
  for (const int32_t g : sequence) {
    if (!extend_pop_fit(matrices[g], Xc, Yc, n, p, q, fit, s)) {
      return component_failure(&ctx, QMX_STATUS_CONVERGENCE_FAILED, kNotConverged,
                               static_cast<int64_t>(fit.n_components) - 1);
    }
  }
  return QMX_STATUS_OK;
}

// Solving G c = Q^T through G's inverse loses up to ||G^-1|| ||dG|| of c's digits, dG the
// rounding G carries; the inverse is used while that is at most half of them.
constexpr double kHalfDigits = 0x1p-26;

// B = W_k c with c the least-squares coefficients of Yc on the unit scores T_k, from their
// QR factors (Gram-Schmidt, again where semi-orthogonality is lost): c = R^-1 U^T Yc. In
// exact arithmetic this is W_k (P_k^T W_k)^-1 Q_k^T, as P_k^T W_k = T_k^T T_k and
// Q_k^T = T_k^T Yc, but it loses only the scores' conditioning where the inverse of
// P_k^T W_k loses its square. 7 when a score lies within the scores' rounding of the span
// of those before it (a skipped component's score is zero).
qmx_status_t coefficients_from_scores(const PopFit& fit, const double* Yc, int64_t n, int64_t p, int64_t q, int64_t k,
                                      std::vector<double>& out, PopScratch& s) {
  const double* W = fit.x_weights.data();
  s.U.assign(fit.scores.begin(), fit.scores.begin() + k * n);
  s.T_R.assign(static_cast<size_t>(k * k), 0.0);
  s.levels.resize(static_cast<size_t>(k));
  s.x.resize(static_cast<size_t>(k));
  s.coefficients.resize(static_cast<size_t>(k));
  s.projections.resize(static_cast<size_t>(k));
  for (int64_t c = 0; c < k; ++c) {
    double* u = s.U.data() + c * n;
    double* r = s.T_R.data();
    for (int64_t b = 0; b < c; ++b) {
      const double* ub = s.U.data() + b * n;
      const double d = pls::dot(ub, u, n);
      r[b * k + c] = d;
      for (int64_t i = 0; i < n; ++i) u[i] -= d * ub[i];
    }
    if (pls::reorthogonalise(pls::Basis{s.U.data(), c, n, 1}, u, n, s.coefficients.data(), s.projections.data())) {
      for (int64_t b = 0; b < c; ++b) r[b * k + c] += s.coefficients[b];
    }
    // Score b is within levels[b] of X w_b (its sum over p, the normalisation, and the
    // projections here). Were t_c a combination sum_b x_b t_b of the earlier scores, what is
    // left of it would be within levels[c] + sum_b |x_b| levels[b], x from R's columns.
    s.levels[c] = numerics::rounding_level(fit.weighted[c] + 1.0, n + p + 4 * k);
    double level = s.levels[c];
    for (int64_t b = c - 1; b >= 0; --b) {
      double sum = r[b * k + c];
      for (int64_t e = b + 1; e < c; ++e) sum -= r[b * k + e] * s.x[e];
      s.x[b] = sum / r[b * k + b];
      level += std::fabs(s.x[b]) * s.levels[b];
    }
    const double left = std::sqrt(pls::dot(u, u, n));
    if (!(left > level)) {
      out.clear();
      return QMX_STATUS_NUMERICAL_FAILURE;
    }
    r[c * k + c] = left;
    for (int64_t i = 0; i < n; ++i) u[i] /= left;
  }
  // z = U^T Yc (k x q), then c = R^-1 z by back-substitution, in place.
  s.z.assign(static_cast<size_t>(k * q), 0.0);
  for (int64_t c = 0; c < k; ++c) {
    const double* u = s.U.data() + c * n;
    for (int64_t t = 0; t < q; ++t) {
      double sum = 0.0;
      for (int64_t i = 0; i < n; ++i) sum += u[i] * Yc[i * q + t];
      s.z[c * q + t] = sum;
    }
  }
  for (int64_t c = k - 1; c >= 0; --c) {
    for (int64_t t = 0; t < q; ++t) {
      double sum = s.z[c * q + t];
      for (int64_t e = c + 1; e < k; ++e) sum -= s.T_R[c * k + e] * s.z[e * q + t];
      s.z[c * q + t] = sum / s.T_R[c * k + c];
    }
  }
  for (int64_t i = 0; i < p; ++i) {
    for (int64_t t = 0; t < q; ++t) {
      double sum = 0.0;
      for (int64_t b = 0; b < k; ++b) sum += W[b * p + i] * s.z[b * q + t];
      out[i * q + t] = sum;
    }
  }
  return QMX_STATUS_OK;
}

// B = W_k (P_k^T W_k)^-1 Q_k^T of the first k components (p x q, row-major), Yc the n x q
// centred targets the fit was made on. Where the inverse of G = P_k^T W_k cannot carry
// half of c's digits (or G is singular), from the scores' QR factors instead; 7 when a
// component was skipped or its score is within rounding of the span of those before it.
qmx_status_t coefficients_for_prefix(const PopFit& fit, const double* Yc, int64_t n, int64_t p, int64_t q, int64_t k,
                                     std::vector<double>& out, PopScratch& s) {
  out.assign(static_cast<size_t>(p * q), 0.0);
  const double* W = fit.x_weights.data();
  const double* P = fit.x_loadings.data();
  const double* Q = fit.y_loadings.data();
  s.G.resize(static_cast<size_t>(k * k));
  for (int64_t a = 0; a < k; ++a) {
    for (int64_t b = 0; b < k; ++b) s.G[a * k + b] = pls::dot(P + a * p, W + b * p, p);
  }
  if (!gauss_jordan_inverse(s.G, k, kEpsilon, s.G_inv)) {
    return coefficients_from_scores(fit, Yc, n, p, q, k, out, s);
  }
  // G = P^T W stands for T^T T: entry (a, b) is within gamma of 3 sum_j |w_bj| |X_j| of it
  // (the roundings of p_a = X^T t_a, of t_b = X w_b and of the product, |p_aj| <= |X_j|).
  double widest = 0.0;
  for (int64_t b = 0; b < k; ++b) widest = std::max(widest, fit.weighted[b]);
  const double g_rounding = numerics::rounding_level(3.0 * widest, n + 2 * p + 2);
  double inverse_norm = 0.0;
  for (int64_t a = 0; a < k; ++a) {
    double row = 0.0;
    for (int64_t b = 0; b < k; ++b) row += std::fabs(s.G_inv[a * k + b]);
    inverse_norm = std::max(inverse_norm, row);
  }
  if (!(inverse_norm * static_cast<double>(k) * g_rounding <= kHalfDigits)) {
    return coefficients_from_scores(fit, Yc, n, p, q, k, out, s);
  }
  // R = W_k G^-1 (p x k), then out = R Q_k^T.
  s.R.resize(static_cast<size_t>(p * k));
  for (int64_t i = 0; i < p; ++i) {
    for (int64_t b = 0; b < k; ++b) {
      double sum = 0.0;
      for (int64_t a = 0; a < k; ++a) sum += W[a * p + i] * s.G_inv[a * k + b];
      s.R[i * k + b] = sum;
    }
    for (int64_t t = 0; t < q; ++t) {
      double sum = 0.0;
      for (int64_t b = 0; b < k; ++b) sum += s.R[i * k + b] * Q[b * q + t];
      out[i * q + t] = sum;
    }
  }
  return QMX_STATUS_OK;
}

// The column means of x (sums over the rows in order, divided by the row count).
void column_means(const std::vector<double>& x, int64_t n, int64_t p, std::vector<double>& mean) {
  mean.assign(static_cast<size_t>(p), 0.0);
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t j = 0; j < p; ++j) mean[j] += x[i * p + j];
  }
  for (int64_t j = 0; j < p; ++j) mean[j] /= static_cast<double>(n);
}

void subtract_means(std::vector<double>& x, int64_t n, int64_t p, const std::vector<double>& mean) {
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t j = 0; j < p; ++j) x[i * p + j] -= mean[j];
  }
}

// The rows x minus their column means, with every column constant once centred made
// exactly zero. The first centring of these rows (no columns recorded yet) finds those
// columns and the sizes; a later one zeroes the recorded columns.
void centre_columns(std::vector<double>& x, int64_t n, int64_t p, const std::vector<double>& mean,
                    std::vector<char>& constant, std::vector<double>& columns, double& size) {
  subtract_means(x, n, p, mean);
  if (constant.empty()) {
    constant.assign(static_cast<size_t>(p), 0);
    columns.assign(static_cast<size_t>(p), 0.0);
    pls::add_row_squares_of(columns.data(), x.data(), n, p);
    numerics::size_centred_columns(x.data(), n, p, mean.data(), columns.data(), columns.data(), constant.data());
    size = numerics::norm_in_unit(columns.data(), columns.size());
    return;
  }
  for (int64_t j = 0; j < p; ++j) {
    if (constant[j] == 0) continue;
    for (int64_t i = 0; i < n; ++i) x[i * p + j] = 0.0;
  }
}

// The training rows x and y centred on their means: the data a fit works on.
void centre(std::vector<double>& x, std::vector<double>& y, int64_t n, int64_t p, int64_t q,
            const std::vector<double>& x_mean, const std::vector<double>& y_mean, CentredSize& size) {
  centre_columns(x, n, p, x_mean, size.x_constant, size.x_columns, size.x);
  centre_columns(y, n, q, y_mean, size.y_constant, size.y_columns, size.y);
}

// The cross-validated scoring of sequences that share the chosen operators as their start.
// Each fold keeps its training means and the fit of the chosen operators; a candidate
// grows a copy of that fit by one component. Growing computes exactly what a fit of the
// whole sequence would, so a greedy step costs one component per candidate and fold.
class PopScoring {
 public:
  // `from_rows`: whether every fold fits from its rows (known for the whole plan), or null
  // for a fold to measure its own training rows.
  PopScoring(const std::vector<StrictOperatorMatrix>& matrices, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
             const ValidationPlan& plan, const bool* from_rows)
      : matrices_(matrices), X_(X), Y_(Y), plan_(plan), folds_(plan.folds.size()) {
    if (from_rows != nullptr) {
      for (Fold& fold : folds_) {
        fold.from_rows = *from_rows;
        fold.measured = true;
      }
    }
    // The fold copies are kept while they need no more memory than the operator matrices
    // already hold; past that (many folds of many rows) they are made again on each visit.
    int64_t rows = 0, elements = 0, p2 = 0, budget = 0;
    for (const ValidationFold& fold : plan.folds) {
      rows += static_cast<int64_t>(fold.train.size() + fold.test.size());
    }
    keep_copies_ = checked_mul(rows, X.cols + Y.cols, &elements) && checked_mul(X.cols, X.cols, &p2) &&
                   checked_mul(static_cast<int64_t>(matrices.size()), p2, &budget) && elements <= budget;
  }

  // The score of the first k chosen operators (extra < 0), or of all of them followed by
  // bank position `extra` (k = chosen + 1): the plain mean of the fold RMSEs. A failing
  // copy or a singular P_k^T W_k in any fold is returned.
  qmx_status_t score_pop_sequence_cv(Context& ctx, int32_t extra, int64_t k, double& score) {
    const int64_t p = X_.cols, q = Y_.cols;
    double sum = 0.0;
    for (size_t f = 0; f < folds_.size(); ++f) {
      FoldRows rows;
      if (const qmx_status_t s = load_fold(ctx, f, rows); s != QMX_STATUS_OK) return s;
      const PopFit* fit = &folds_[f].chosen;
      if (extra >= 0) {
        trial_ = folds_[f].chosen;
        if (!extend_pop_fit(matrices_[extra], rows.x_train, rows.y_train, rows.n_train, p, q, trial_, scratch_)) {
          return tie_failure(ctx, trial_);
        }
        fit = &trial_;
      }
      if (const qmx_status_t s = coefficients_for_prefix(*fit, rows.y_train, rows.n_train, p, q, k, B_, scratch_);
          s != QMX_STATUS_OK) {
        return s;
      }
      yhat_.resize(static_cast<size_t>(rows.n_test * q));
      zad::predict_centred(rows.x_test, rows.n_test, p, folds_[f].x_mean.data(), B_.data(), q, folds_[f].y_mean.data(),
                           yhat_.data());
      sum += zad::fold_rmse(rows.y_test, yhat_.data(), rows.n_test, q);
    }
    score = sum / static_cast<double>(folds_.size());
    return QMX_STATUS_OK;
  }

  // Appends bank position g to the chosen operators of every fold.
  qmx_status_t choose(Context& ctx, int32_t g) {
    for (size_t f = 0; f < folds_.size(); ++f) {
      FoldRows rows;
      if (const qmx_status_t s = load_fold(ctx, f, rows); s != QMX_STATUS_OK) return s;
      if (!extend_pop_fit(matrices_[g], rows.x_train, rows.y_train, rows.n_train, X_.cols, Y_.cols, folds_[f].chosen,
                          scratch_)) {
        return tie_failure(ctx, folds_[f].chosen);
      }
    }
    return QMX_STATUS_OK;
  }

 private:
  struct Fold {
    bool seen = false;
    std::vector<double> x_mean, y_mean;
    // What centring the training rows found on the first visit, and whether sums over them
    // carry every row.
    CentredSize size;
    bool from_rows = false;
    bool measured = false;
    PopFit chosen;
    // The centred training rows and the test rows, when the copies are kept.
    std::vector<double> x_train, y_train, x_test, y_test;
  };

  struct FoldRows {
    const double* x_train = nullptr;  // centred
    const double* y_train = nullptr;  // centred
    const double* x_test = nullptr;
    const double* y_test = nullptr;
    int64_t n_train = 0;
    int64_t n_test = 0;
  };

  // The fold's rows, the training rows centred on their means (taken on the first visit).
  qmx_status_t load_fold(Context& ctx, size_t f, FoldRows& rows) {
    const ValidationFold& fold = plan_.folds[f];
    Fold& state = folds_[f];
    std::vector<double>& x_train = keep_copies_ ? state.x_train : x_train_;
    std::vector<double>& y_train = keep_copies_ ? state.y_train : y_train_;
    std::vector<double>& x_test = keep_copies_ ? state.x_test : x_test_;
    std::vector<double>& y_test = keep_copies_ ? state.y_test : y_test_;
    rows = FoldRows{x_train.data(),
                    y_train.data(),
                    x_test.data(),
                    y_test.data(),
                    static_cast<int64_t>(fold.train.size()),
                    static_cast<int64_t>(fold.test.size())};
    if (keep_copies_ && state.seen) return QMX_STATUS_OK;

    if (const qmx_status_t s = zad::copy_rows(ctx, X_, fold.train, "X train", x_train); s != QMX_STATUS_OK) return s;
    if (const qmx_status_t s = zad::copy_rows(ctx, Y_, fold.train, "Y train", y_train); s != QMX_STATUS_OK) return s;
    if (const qmx_status_t s = zad::copy_rows(ctx, X_, fold.test, "X test", x_test); s != QMX_STATUS_OK) return s;
    if (const qmx_status_t s = zad::copy_rows(ctx, Y_, fold.test, "Y test", y_test); s != QMX_STATUS_OK) return s;
    if (!state.seen) {
      // A row far from this fold's training rows is far here, whatever the other folds hold.
      if (!state.measured) {
        state.from_rows = !sums_carry_every_row(rowmajor_f64_view(x_train.data(), rows.n_train, X_.cols),
                                                rowmajor_f64_view(y_train.data(), rows.n_train, Y_.cols));
      }
      column_means(x_train, rows.n_train, X_.cols, state.x_mean);
      column_means(y_train, rows.n_train, Y_.cols, state.y_mean);
    }
    centre(x_train, y_train, rows.n_train, X_.cols, Y_.cols, state.x_mean, state.y_mean, state.size);
    if (!state.seen) {
      begin_pop_fit(x_train.data(), y_train.data(), rows.n_train, X_.cols, Y_.cols, state.size, state.from_rows,
                    state.chosen);
      state.seen = true;
    }
    rows = FoldRows{x_train.data(), y_train.data(), x_test.data(), y_test.data(), rows.n_train, rows.n_test};
    return QMX_STATUS_OK;
  }

  // The data hold no direction for the fit's last component.
  static qmx_status_t tie_failure(Context& ctx, const PopFit& fit) {
    return component_failure(&ctx, QMX_STATUS_CONVERGENCE_FAILED, kNotConverged,
                             static_cast<int64_t>(fit.n_components) - 1);
  }

  const std::vector<StrictOperatorMatrix>& matrices_;
  const qmx_matrix_view_t& X_;
  const qmx_matrix_view_t& Y_;
  const ValidationPlan& plan_;
  std::vector<Fold> folds_;
  bool keep_copies_ = false;
  std::vector<double> x_train_, y_train_, x_test_, y_test_, B_, yhat_;
  PopFit trial_;
  PopScratch scratch_;
};

// The plan's folds as the far-row measure takes them, where its test lists part the n rows
// and each fold trains on all the others (the plans the estimator makes): one measure then
// judges the whole data and every fold's training rows together. False for any other plan.
bool folds_of_plan(const ValidationPlan& plan, int64_t n, SweepFolds& folds) {
  const auto count = static_cast<int64_t>(plan.folds.size());
  if (count < 1 || count > INT32_MAX) return false;
  folds.count = static_cast<int32_t>(count);
  folds.fold_of_row.assign(static_cast<size_t>(n), -1);
  folds.test_rows.assign(static_cast<size_t>(count), {});
  folds.n_train_min = n;
  int64_t tested = 0;
  for (int64_t f = 0; f < count; ++f) {
    const ValidationFold& fold = plan.folds[f];
    for (const int64_t row : fold.test) {
      int32_t& of = folds.fold_of_row[static_cast<size_t>(row)];
      if (of != -1) return false;
      of = static_cast<int32_t>(f);
    }
    tested += static_cast<int64_t>(fold.test.size());
    if (static_cast<int64_t>(fold.train.size()) + static_cast<int64_t>(fold.test.size()) != n) return false;
    folds.test_rows[f] = fold.test;
    std::sort(folds.test_rows[f].begin(), folds.test_rows[f].end());
    folds.n_train_min = std::min(folds.n_train_min, static_cast<int64_t>(fold.train.size()));
  }
  // Every row tested once, and each fold's training rows (as many as the rows it does not
  // test, none of them tested there) are all the others.
  return tested == n;
}

// The final fit of `sequence` on all rows, centred on their means.
qmx_status_t fit_pop_predictions(Context& ctx, const std::vector<StrictOperatorMatrix>& matrices,
                                 const std::vector<int32_t>& sequence, const qmx_matrix_view_t& X,
                                 const qmx_matrix_view_t& Y, bool from_rows, ZadPerComponentSelectionResult& result) {
  const int64_t n = X.rows, p = X.cols, q = Y.cols;
  std::vector<double> x, y;
  if (const qmx_status_t s = zad::copy_all_rows(ctx, X, "X", x); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s = zad::copy_all_rows(ctx, Y, "Y", y); s != QMX_STATUS_OK) return s;
  std::vector<double> x_mean, y_mean;
  column_means(x, n, p, x_mean);
  column_means(y, n, q, y_mean);
  std::vector<double> xc = x;
  CentredSize size;
  centre(xc, y, n, p, q, x_mean, y_mean, size);

  PopFit fit;
  PopScratch scratch;
  if (const qmx_status_t s =
          fit_pop_sequence(ctx, matrices, sequence, xc.data(), y.data(), n, p, q, size, from_rows, fit, scratch);
      s != QMX_STATUS_OK) {
    return s;
  }
  xc = {};
  if (const qmx_status_t s =
          coefficients_for_prefix(fit, y.data(), n, p, q, static_cast<int64_t>(sequence.size()), result.coefficients,
                                  scratch);
      s != QMX_STATUS_OK) {
    return s;
  }
  result.input_coefficients = result.coefficients;
  const double* b = result.coefficients.data();
  result.intercept.resize(static_cast<size_t>(q));
  zad::intercept_of(x_mean.data(), b, p, q, y_mean.data(), result.intercept.data());
  result.predictions.resize(static_cast<size_t>(n * q));
  zad::predict_centred(x.data(), n, p, x_mean.data(), b, q, y_mean.data(), result.predictions.data());
  return QMX_STATUS_OK;
}

qmx_status_t run(Context& ctx, const Config& config, const OperatorBank& bank, const qmx_matrix_view_t& X,
                 const qmx_matrix_view_t& Y, const ValidationPlan& plan, int32_t max_components,
                 ZadPerComponentSelectionResult& result) {
  if (const qmx_status_t s = zad::validate_request(ctx, config, bank, X, Y, plan, max_components); s != QMX_STATUS_OK) {
    return s;
  }
  const int64_t p = X.cols, K = max_components;
  const auto n_operators = static_cast<int64_t>(bank.entries.size());

  // Every operator matrix first, so that an entry that is not strict-linear fails the call
  // before any fold is scored.
  std::vector<StrictOperatorMatrix> matrices(static_cast<size_t>(n_operators));
  {
    std::vector<double> identity(static_cast<size_t>(p * p), 0.0);
    for (int64_t i = 0; i < p; ++i) identity[i * p + i] = 1.0;
    const qmx_matrix_view_t identity_view = rowmajor_f64_view(identity.data(), p, p);
    for (int64_t i = 0; i < n_operators; ++i) {
      if (const qmx_status_t s =
              transform_zad_strict_operator(&ctx, bank.entries[i], identity_view, matrices[i].values);
          s != QMX_STATUS_OK) {
        return s;
      }
      matrices[i].size = operator_size(matrices[i].values, p);
    }
  }

  result.n_operators = static_cast<int32_t>(n_operators);
  result.max_components = max_components;
  result.operator_kinds.reserve(static_cast<size_t>(n_operators));
  for (const OperatorEntry& op : bank.entries) result.operator_kinds.push_back(op.kind);
  result.component_scores.assign(static_cast<size_t>(K * n_operators), kInf);
  result.prefix_scores.assign(static_cast<size_t>(K), kInf);

  // Where sums over the rows cannot carry every row (a row far from the rest of the data or of
  // a fold's training rows), fits build their basis from the rows; a single component is the
  // same on either road. Validated plans have rows in range and no row twice in one list.
  SweepFolds folds;
  const bool partition = K < 2 || folds_of_plan(plan, X.rows, folds);
  const bool all_from_rows = K >= 2 && partition && !sums_carry_every_row(X, Y, &folds);

  // Greedy choice: one operator per component, the first strict minimum in bank order. A
  // step where no candidate scores is past what some training fold holds under every
  // operator: the search stops there and chooses among the counts before it, which every
  // fold holds. A first step without one leaves no count to choose.
  PopScoring scoring(matrices, X, Y, plan, partition ? &all_from_rows : nullptr);
  std::vector<int32_t> chosen;
  int64_t held = K;
  for (int64_t c = 0; c < K; ++c) {
    int32_t best_i = 0;
    double best = kInf;
    bool refused = false;
    for (int64_t i = 0; i < n_operators; ++i) {
      double score = kInf;
      if (const qmx_status_t s = scoring.score_pop_sequence_cv(ctx, static_cast<int32_t>(i), c + 1, score);
          s == QMX_STATUS_NUMERICAL_FAILURE) {
        // A degenerate component (the operator leaves no direction to extract) makes this
        // candidate unfittable, not the search: it scores +infinity.
        ctx.clear_error();
        score = kInf;
        refused = true;
      } else if (s != QMX_STATUS_OK) {
        return s;
      }
      result.component_scores[c * n_operators + i] = score;
      if (score < best) {
        best = score;
        best_i = static_cast<int32_t>(i);
      }
    }
    if (!std::isfinite(best)) {
      if (c > 0) {
        held = c;
        break;
      }
      ctx.set_error(refused ? "POP selection found no finite candidate score: under every operator some training "
                              "fold holds no component"
                            : "POP selection found no finite candidate score");
      return QMX_STATUS_NUMERICAL_FAILURE;
    }
    chosen.push_back(best_i);
    if (const qmx_status_t s = scoring.choose(ctx, best_i); s != QMX_STATUS_OK) return s;
  }

  // Every held prefix scored again; the shortest of the equal best is kept.
  int64_t kept = 1;
  double kept_score = kInf;
  for (int64_t k = 1; k <= held; ++k) {
    double score = kInf;
    if (const qmx_status_t s = scoring.score_pop_sequence_cv(ctx, -1, k, score); s != QMX_STATUS_OK) return s;
    result.prefix_scores[k - 1] = score;
    if (score < kept_score) {
      kept_score = score;
      kept = k;
    }
  }
  if (!std::isfinite(kept_score)) {
    ctx.set_error("POP selection found no finite prefix score");
    return QMX_STATUS_NUMERICAL_FAILURE;
  }
  chosen.resize(static_cast<size_t>(kept));
  result.selected_n_components = static_cast<int32_t>(kept);
  result.best_score = kept_score;
  result.selected_operator_indices.assign(chosen.begin(), chosen.end());
  return fit_pop_predictions(ctx, matrices, chosen, X, Y, partition ? all_from_rows : !sums_carry_every_row(X, Y),
                             result);
}

}  // namespace

qmx_status_t select_zad_per_component(Context& ctx, const Config& config, const OperatorBank& bank,
                                      const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                                      const ValidationPlan& plan, int32_t max_components,
                                      ZadPerComponentSelectionResult& result) {
  return zad::run_selection(ctx, "running POP selection", result,
                            [&] { return run(ctx, config, bank, X, Y, plan, max_components, result); });
}

}  // namespace qmx::core
