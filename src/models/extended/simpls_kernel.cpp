// The extended fits' SIMPLS kernel (de Jong): every weight vector is the dominant left
// singular direction of the cross-covariance S = X^T Y, found by a power iteration on
// S S^T; S is deflated by an orthonormal basis of the X loadings, X and Y never are.
// Data with nothing left end the component loop, the components completed so far in force;
// a component whose S is real but whose score or loading the arithmetic cannot carry is
// refused, never dropped. A quantity has vanished when it is within the rounding error it
// carries: gamma_k times the sizes of the data it came from, column by column where it
// rounds so, since one column far larger than the rest (in other units) carries a rounding
// the others do not. The deflated S keeps a bound on the rounding of each of its rows for
// that, and is orthogonalised against the basis once more where the rounding a deflation
// left along the basis would reach the score through that column. Those bounds add a worst
// case at every deflation: where S is within them, the component's score, which carries only
// the rounding of X w, tells by its covariance with what the earlier scores leave of Y
// whether the data have anything left. Each score is re-orthogonalised against the earlier
// ones where it has lost semi-orthogonality: a score X w along a direction X shrinks by many
// orders carries the rounding of X w along the large earlier scores, which would otherwise
// pass into every later loading and coefficient.
#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "models/extended/frame.hpp"
#include "models/extended/rounding_level.hpp"
#include "models/fits.hpp"
#include "models/gram_pair.hpp"
#include "models/model.hpp"
#include "models/pls_kernels.hpp"
#include "numerics/centring.hpp"
#include "numerics/rounding_bounds.hpp"

namespace qmx::core {

namespace {

// A pivot of P^T R (free of units: the scores are unit vectors) below this is skipped.
constexpr double kVanishedPivot = 1e-12;
constexpr int kPowerIterations = 100;
constexpr double kPowerTolerance = 1e-14;
constexpr const char* kScoreVanished = "SIMPLS kernel X score vanished at component %llu";
constexpr const char* kBasisVanished = "SIMPLS kernel loading basis vanished at component %llu";
constexpr const char* kDirectionTied = "SIMPLS kernel singular-vector iteration failed to converge at component %llu";
double norm(const double* v, uint64_t n) { return std::sqrt(pls::dot(v, v, static_cast<int64_t>(n))); }

// The column of S (p x q) with the largest sum of squares, a later one winning only when
// strictly larger; -1 when no column's sum is above 0.
int64_t largest_column(const std::vector<double>& S, uint64_t p, uint64_t q, std::vector<double>& sums) {
  sums.assign(q, 0.0);
  if (q == 1) {
    // One target: the same sum, kept in a register.
    double s = 0.0;
    for (uint64_t i = 0; i < p; ++i) s += S[i] * S[i];
    sums[0] = s;
  } else {
    for (uint64_t i = 0; i < p; ++i) {
      for (uint64_t j = 0; j < q; ++j) sums[j] += S[i * q + j] * S[i * q + j];
    }
  }
  double best = -1.0;
  int64_t column = -1;
  for (uint64_t j = 0; j < q; ++j) {
    if (sums[j] > best) {
      best = sums[j];
      column = static_cast<int64_t>(j);
    }
  }
  return best > 0.0 ? column : -1;
}

// w (unit length on entry) goes towards the dominant left singular direction of S by at most
// 100 steps of w <- S S^T w / ||S S^T w||; S S^T w is of the order of S's squared size. False
// where S S^T w vanished (at or below `u_vanished`), w then as it was.
bool power_iterate(const std::vector<double>& S, uint64_t p, uint64_t q, std::vector<double>& w, std::vector<double>& z,
                   std::vector<double>& u, double u_vanished) {
  for (int it = 0; it < kPowerIterations; ++it) {
    if (q == 1) {
      // One target: the same sums without a loop over the columns (a dot product of one
      // term is 0 + its product).
      double z0 = 0.0;
      for (uint64_t i = 0; i < p; ++i) z0 += S[i] * w[i];
      z[0] = z0;
      for (uint64_t i = 0; i < p; ++i) u[i] = 0.0 + S[i] * z0;
    } else {
      for (uint64_t j = 0; j < q; ++j) z[j] = 0.0;
      for (uint64_t i = 0; i < p; ++i) {
        for (uint64_t j = 0; j < q; ++j) z[j] += S[i * q + j] * w[i];
      }
      for (uint64_t i = 0; i < p; ++i) u[i] = pls::dot(S.data() + i * q, z.data(), static_cast<int64_t>(q));
    }
    // S S^T w is of S's size squared, its squares of the fourth power: where the norm is far
    // from 1, so that those may have left the doubles (at either end) while S S^T w has not,
    // the same sum is taken again in the unit of S S^T w.
    double u_norm = norm(u.data(), p);
    if (!(u_norm >= 0x1p-500 && u_norm <= 0x1p500)) u_norm = numerics::ordered_norm_in_unit(u.data(), p);
    if (u_norm <= u_vanished) return false;
    double d = 0.0;
    for (uint64_t i = 0; i < p; ++i) {
      u[i] /= u_norm;
      const double diff = u[i] - w[i];
      d += diff * diff;
    }
    w.swap(u);
    if (d < kPowerTolerance) return true;
  }
  return true;
}

double row_norm(const std::vector<double>& S, uint64_t i, uint64_t q) {
  return q == 1 ? std::fabs(S[i]) : norm(S.data() + i * q, q);
}

// S -= v (v^T S) for a unit v, and its rounding carried through: what each row held,
// spread by the projection over the rows v touches (row i of (I - v v^T) F is F_i - v_i v^T F,
// and |v^T F| is within sum_k |v_k| |F_k| and within F's total), the total kept (a projection
// adds none), and the step's own: each entry one product and one difference, and v's share of
// the error of z = S^T v, a sum of p products.
// Returns the norm of the row bounds. kOne: q is 1, its loops over the columns gone (the same
// sums, z kept in a register).
template <bool kOne>
double deflate_columns(std::vector<double>& S, uint64_t p, uint64_t q_in, const double* v, double* z, double* rows,
                       CrossRounding& e) {
  const uint64_t q = kOne ? 1 : q_in;
  double* const row_bound = e.row.data();
  // z = S^T v, on the same pass the sums the bounds take of S before the step.
  double spread = 0.0, sv = 0.0, all = 0.0, z0 = 0.0;
  if (!kOne) {
    for (uint64_t j = 0; j < q; ++j) z[j] = 0.0;
  }
  for (uint64_t i = 0; i < p; ++i) {
    const double* Si = S.data() + i * q;
    if (kOne) {
      z0 += Si[0] * v[i];
      rows[i] = std::fabs(Si[0]);
    } else {
      for (uint64_t j = 0; j < q; ++j) z[j] += Si[j] * v[i];
      rows[i] = norm(Si, q);
    }
    spread += std::fabs(v[i]) * row_bound[i];
    sv += std::fabs(v[i]) * rows[i];
    all += rows[i] * rows[i];
  }
  if (kOne) z[0] = z0;
  spread = std::min(spread, e.total);
  const double z_error = rounding_level_capped(sv, static_cast<int64_t>(p) + 1);
  const double entry = numerics::gamma_rounding(3), largest = 1.7976931348623157e308;
  double bounds = 0.0;
  for (uint64_t i = 0; i < p; ++i) {
    if (kOne) {
      S[i] -= v[i] * z0;
    } else {
      for (uint64_t j = 0; j < q; ++j) S[i * q + j] -= v[i] * z[j];
    }
    const double vi = std::fabs(v[i]);
    row_bound[i] += vi * spread + entry * std::min(rows[i] + 2.0 * vi * sv, largest) + vi * z_error;
    bounds += row_bound[i] * row_bound[i];
  }
  e.total += rounding_level_capped(std::sqrt(all) + 2.0 * sv, 3) + z_error;
  return std::sqrt(bounds);
}

double deflate(std::vector<double>& S, uint64_t p, uint64_t q, const double* v, double* z, double* rows,
               CrossRounding& e) {
  return q == 1 ? deflate_columns<true>(S, p, q, v, z, rows, e) : deflate_columns<false>(S, p, q, v, z, rows, e);
}

// g[b] = sum over i of V[b][i] w[i] for b < a (of |V[b][i]| |w[i]| when `absolute`), each
// sum in index order, four rows of V at a time so that their sums run side by side.
template <bool absolute>
void basis_products(const double* V, uint64_t a, uint64_t p, const double* w, double* g) {
  const auto term = [](double v, double x) { return absolute ? std::fabs(v) * std::fabs(x) : v * x; };
  uint64_t b = 0;
  for (; b + 4 <= a; b += 4) {
    const double *v0 = V + b * p, *v1 = v0 + p, *v2 = v1 + p, *v3 = v2 + p;
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    for (uint64_t i = 0; i < p; ++i) {
      s0 += term(v0[i], w[i]);
      s1 += term(v1[i], w[i]);
      s2 += term(v2[i], w[i]);
      s3 += term(v3[i], w[i]);
    }
    g[b] = s0;
    g[b + 1] = s1;
    g[b + 2] = s2;
    g[b + 3] = s3;
  }
  for (; b < a; ++b) {
    const double* vb = V + b * p;
    double sb = 0.0;
    for (uint64_t i = 0; i < p; ++i) sb += term(vb[i], w[i]);
    g[b] = sb;
  }
}

}  // namespace

namespace {

// Whether no row of S is certainly non-zero beyond what the part without rows covers.
bool rows_within_rounding(const std::vector<double>& S, uint64_t p, uint64_t q, const CrossRounding& r) {
  double excess = 0.0;
  for (uint64_t i = 0; i < p; ++i) {
    const double d = row_norm(S, i, q) - r.row[i];
    if (d > 0.0) excess += d * d;
  }
  return !(std::sqrt(excess) > r.whole);
}

}  // namespace

bool cross_within_rounding(const std::vector<double>& S, uint64_t p, uint64_t q, const CrossRounding& r) {
  const double all = norm(S.data(), p * q);
  return !(all > r.total + r.whole) && rows_within_rounding(S, p, q, r);
}

CrossDirection dominant_cross_direction(const std::vector<double>& S, uint64_t p, uint64_t q, std::vector<double>& w,
                                        DirectionScratch& scratch, const CrossRounding& rounding, double u_floor) {
  const int64_t start = largest_column(S, p, q, scratch.sums);
  if (start < 0) return CrossDirection::kNone;
  double ss = 0.0;
  for (const double x : scratch.sums) ss += x;
  // S as a whole beyond its total rounding is no rounding; else row by row.
  if (!(std::sqrt(ss) > rounding.total + rounding.whole) && rows_within_rounding(S, p, q, rounding)) {
    return CrossDirection::kNone;
  }
  for (uint64_t i = 0; i < p; ++i) w[i] = S[i * q + static_cast<uint64_t>(start)];
  const double w_norm = norm(w.data(), p);
  for (double& x : w) x /= w_norm;
  scratch.z.resize(q);
  scratch.u.resize(p);
  // S S^T w sums p and then q products of S's entries: of S's own size squared.
  const double u_level = std::max(rounding_level_capped(ss, static_cast<int64_t>(p + q) + 2), u_floor);
  if (!power_iterate(S, p, q, w, scratch.z, scratch.u, u_level) || q == 1) return CrossDirection::kFound;
  // A small step is not the fixed point (near a tie the power step shrinks by (s2/s1)^2 a
  // pass): w is kept where its residual shows the dominant pair of S, else the pair of S's
  // small Gram matrix replaces it, unless the two leading singular values are tied within what
  // S carries (its rows' bounds, at most `total` together, and the part without rows).
  double by_rows = 0.0;
  for (const double r : rounding.row) by_rows += r * r;
  const double carried = std::min(std::sqrt(by_rows), rounding.total) + rounding.whole;
  // w is S z / |S z| of the last step's z.
  const int64_t rows = static_cast<int64_t>(p), cols = static_cast<int64_t>(q);
  if (scratch.settle.size() < static_cast<size_t>(settle_scratch_size(rows, cols))) {
    scratch.settle.resize(static_cast<size_t>(settle_scratch_size(rows, cols)));
  }
  const PairVerdict verdict = settle_dominant_pair(pls::Basis{S.data(), cols, 1, cols}, rows, carried,
                                                   scratch.z.data(), w.data(), scratch.settle.data());
  return verdict == PairVerdict::kTie ? CrossDirection::kTie : CrossDirection::kFound;
}

namespace {

// The component loop on S (deflated in place), its storage in `work` (every vector set
// before it is read, as a fresh one would be).
qmx_status_t run_components(Context& ctx, const std::vector<double>& X, const std::vector<double>& Y,
                            std::vector<double>& S, uint64_t n, uint64_t p, uint64_t q, uint64_t A, SimplsFactors& f,
                            const KernelSizes* sizes, double s_size, SimplsWorkspace& work) {
  f.p = p;
  f.q = q;
  f.A = A;
  f.R.assign(A * p, 0.0);
  f.P.assign(A * p, 0.0);
  f.Q.assign(A * q, 0.0);
  f.c.assign(A, 0.0);
  if (A == 0 || q == 0) return QMX_STATUS_OK;
  // Without the caller's sizes, those of X and Y as given: X's from its column norms.
  KernelSizes size = sizes != nullptr ? *sizes : kernel_sizes({}, Y);
  // Each quantity is judged against the rounding of what it was computed from, column by
  // column where its rounding is: row i of S = X^T Y against X's column i and Y, a score
  // X w against sum_j |X_j| |w_j|, a loading X^T t entry by entry. Every count includes the
  // sums that formed the data (n + p + q and the fit's own), 4 more per component.
  std::vector<double>& s = work.sizes;
  // The levels below are column by column; where the quantity exceeds the same level taken
  // with X as a whole (s_norm bounds X's norm and every sum_j |X_j| |u_j| of a unit u), they
  // decide the same and are not formed.
  const double s_norm = kernel_column_sizes(X, n, p, size, s);
  if (sizes == nullptr) size.x = s_norm;
  const int64_t base = static_cast<int64_t>(n + p + q) + size.roundings;
  CrossRounding& err = work.rounding;
  err.row.assign(p, 0.0);
  err.total = 0.0;
  err.whole = 0.0;
  if (s_size == 0.0) {
    for (uint64_t i = 0; i < p; ++i) err.row[i] = rounding_level_capped(s[i] * size.y, base);
    err.total = rounding_level_capped(size.x * size.y, base);
  } else {
    err.whole = rounding_level_capped(s_size, base);
  }

  // Scratch for the whole loop, the vectors without a vector's interface in one block, each
  // entry written before it is read (so not cleared); nothing is allocated per component but
  // the few columns of OpenColumns.
  std::vector<double>& V = work.basis;  // row b is the orthonormal basis vector v_b
  std::vector<double>& w = work.w;
  std::vector<double>& inside = work.inside;
  V.assign(A * p, 0.0);
  w.assign(p, 0.0);
  inside.assign(p, 0.0);
  work.block.resize(2 * p + n + q + A * (n + 6));
  double* const v = work.block.data();
  double* const rows = v + p;
  double* const t = rows + p;
  double* const z = t + n;
  double* const gain = z + q;
  double* const g = gain + A;
  double* const g_abs = g + A;
  // The re-orthogonalisation's coefficients, and the unit scores so far (row b is t_b).
  double* const t_total = g_abs + A;
  double* const t_c = t_total + A;
  double* const T = t_c + A;
  double* const p_norm = T + A * n;  // the norm of each loading kept, where p < n
  DirectionScratch& scratch = work.direction;
  pls::OpenColumns& open = work.open;
  open.index.clear();
  open.part.clear();

  // The weight direction w of S: kBeyond where S is beyond its rounding; kWithin where it is
  // within it but not zero, w then S's direction all the same, for the score to judge; kZero
  // where S has no column above 0. With one target S S^T w is parallel to S: the power step
  // only chooses between two roundings of the start column's direction, and takes the one the
  // kernel always took (its product judged against the size S came from).
  enum class Found { kBeyond, kWithin, kZero, kTie };
  CrossRounding& no_rounding = work.no_rounding;  // its rows made zeros when first needed
  no_rounding.row.clear();
  no_rounding.total = 0.0;
  no_rounding.whole = 0.0;
  const double s_product = s_size == 0.0 ? size.x * size.y : s_size;
  const auto direction = [&](int64_t roundings) {
    const double u_floor =
        q == 1 ? rounding_level_capped(s_product * s_product, roundings + static_cast<int64_t>(p + q)) : 0.0;
    switch (dominant_cross_direction(S, p, q, w, scratch, err, u_floor)) {
      case CrossDirection::kFound:
        return Found::kBeyond;
      case CrossDirection::kTie:
        return Found::kTie;
      case CrossDirection::kNone:
        break;
    }
    no_rounding.row.resize(p, 0.0);
    switch (dominant_cross_direction(S, p, q, w, scratch, no_rounding, u_floor)) {
      case CrossDirection::kFound:
        return Found::kWithin;
      case CrossDirection::kTie:
        return Found::kTie;
      case CrossDirection::kNone:
        break;
    }
    return Found::kZero;
  };
  const auto tie_failure = [&](uint64_t a) {
    return component_failure(&ctx, QMX_STATUS_CONVERGENCE_FAILED, kDirectionTied, static_cast<int64_t>(a));
  };

  const double product_slack = 1.0 + numerics::gamma_rounding(static_cast<int>(std::min<uint64_t>(n + p, 1u << 20)) + 4);
  // The norm of the row bounds, left by each deflation for the component after it.
  double rows_norm = 0.0;
  double most_inside = 0.0;
  const auto x_weighted = [&](const std::vector<double>& u) {
    double sum = 0.0;
    for (uint64_t j = 0; j < p; ++j) sum += s[j] * std::fabs(u[j]);
    return sum;
  };
  // Whether the score t = X w (of norm t_norm, X w rounding within xw's level) is certainly
  // within semi-orthogonality of the a unit scores before it, so that measuring it against them
  // (n a products) could not act: t_b . t is p_b . w, p_b = X^T t_b the loading kept, up to the
  // rounding of p_b, of X w and of that product (p a products, fewer where p < n).
  const auto semi_orthogonal_by_loadings = [&](uint64_t a, double xw, double t_norm) {
    basis_products<false>(f.P.data(), a, p, w.data(), g);
    const double w_norm = norm(w.data(), p);
    const double rounded = numerics::rounding_level(xw, static_cast<int64_t>(n + p) + 2);
    double largest = 0.0;
    for (uint64_t b = 0; b < a; ++b) {
      const double product = numerics::rounding_level(p_norm[b] * w_norm, static_cast<int64_t>(p) + 2);
      largest = std::max(largest, std::fabs(g[b]) + product);
    }
    const int64_t dot_roundings = static_cast<int64_t>(n) + 2;
    return largest + rounded + numerics::rounding_level(t_norm, dot_roundings) <=
           pls::kSemiOrthogonal * t_norm * (1.0 - numerics::gamma_rounding(static_cast<int>(dot_roundings)));
  };

  for (uint64_t a = 0; a < A; ++a) {
    const int64_t roundings = base + 4 * static_cast<int64_t>(a);
    Found found = direction(roundings);
    if (found == Found::kZero) return QMX_STATUS_OK;
    if (found == Found::kTie) return tie_failure(a);
    if (most_inside > pls::kInsideBasis) open.measure(V, a, p, inside);
    const double x_open = open.size_of(s, s_norm);

    // S is deflated against the loading basis once per component, which leaves a rounding
    // along the basis of the order of the S before. In exact arithmetic w is orthogonal to the
    // basis; what it holds along v_b enters the score through X v_b, at most gain_b. When
    // that certainly exceeds what the rounding S carries in the open directions makes of the
    // score, S is orthogonalised against the basis once more and w found again. What S holds
    // along the basis is rounding, within S's bound, and X carries it into the score by at most
    // s_norm: where that is within what the open directions carry, nothing is measured.
    if (a > 0 && n > 0) {
      const double open_error = std::min(open.size_of(err.row, rows_norm), err.total) + err.whole;
      const double residue = std::min(rows_norm, err.total) + err.whole;
      if (!(residue * s_norm <= open_error * x_open)) {
        for (uint64_t j = 0; j < q; ++j) z[j] = 0.0;
        for (uint64_t i = 0; i < p; ++i) {
          for (uint64_t j = 0; j < q; ++j) z[j] += S[i * q + j] * w[i];
        }
        const double sigma = norm(z, q);
        const double carried =
            open_error / sigma * x_open + numerics::rounding_level(x_weighted(w), static_cast<int64_t>(p));
        // g_b = v_b . w; with the gains, an upper bound of what w holds along the basis
        // carried into the score, and where that exceeds what is carried anyway, what is
        // certainly there: each |g_b| less the rounding of its sum.
        basis_products<false>(V.data(), a, p, w.data(), g);
        double upper = 0.0, along = 0.0;
        for (uint64_t b = 0; b < a; ++b) upper += std::fabs(g[b]) * gain[b];
        if (!(upper <= carried)) {
          basis_products<true>(V.data(), a, p, w.data(), g_abs);
          for (uint64_t b = 0; b < a; ++b) {
            const double certain = std::fabs(g[b]) - numerics::rounding_level(g_abs[b], static_cast<int64_t>(p));
            if (certain > 0.0) along += certain * gain[b];
          }
        }
        if (!(along <= carried)) {
          // What S carried, projected as S now is: no longer by rows, the columns inside the
          // basis taken by what the basis leaves of them; each pass adds its own by rows.
          err.whole = open_error;
          std::fill(err.row.begin(), err.row.end(), 0.0);
          err.total = 0.0;
          for (uint64_t b = 0; b < a; ++b) rows_norm = deflate(S, p, q, V.data() + b * p, z, rows, err);
          found = direction(roundings);
          if (found == Found::kZero) return QMX_STATUS_OK;
          if (found == Found::kTie) return tie_failure(a);
        }
      }
    }

    // Unit score t = X w / ||X w||, the weights divided by the same norm so that X w = t.
    // What t holds along the earlier unit scores t_b = X r_b goes, and with it r_b's share
    // of w, so that X w = t still holds.
    if (n == 0) return QMX_STATUS_OK;
    pls::x_times(X.data(), static_cast<int64_t>(n), static_cast<int64_t>(p), w.data(), t);
    // X w rounds by sum_j |X_j| |w_j| of the w it was formed from (taken when a test reads
    // it, before w changes); taking the earlier scores out (two passes of a terms, each at
    // most |X w|) adds 2a + 2 roundings of no more.
    double xw_sum = 0.0;
    bool xw_taken = false;
    const auto xw = [&]() {
      if (!xw_taken) {
        xw_sum = x_weighted(w);
        xw_taken = true;
      }
      return xw_sum;
    };
    int64_t t_roundings = roundings;
    double t_norm = norm(t, n);
    const pls::Basis scores{T, static_cast<int64_t>(a), static_cast<int64_t>(n), 1};
    if (a > 0 && (p >= n || !semi_orthogonal_by_loadings(a, xw(), t_norm)) &&
        pls::reorthogonalise(scores, t, static_cast<int64_t>(n), t_total, t_c)) {
      xw();
      const pls::Basis weights{f.R.data(), static_cast<int64_t>(a), static_cast<int64_t>(p), 1};
      pls::subtract_basis(weights, t_total, w.data(), static_cast<int64_t>(p));
      t_roundings += 2 * static_cast<int64_t>(a) + 2;
      t_norm = norm(t, n);
    }
    // S within the rounding its bounds allow for: those bounds add a worst case for every
    // deflation, while the score carries only the rounding of X w. Its covariance with what
    // the earlier scores leave of Y (taken out twice, so that they are gone to working
    // precision whatever the score still holds along them) beyond that rounding and the
    // product's is a covariance the exact S has left; without it the data have nothing left
    // to show.
    if (found == Found::kWithin) {
      std::vector<double> y_left(n);
      double covariance = 0.0;
      for (uint64_t j = 0; j < q; ++j) {
        for (uint64_t r = 0; r < n; ++r) y_left[r] = Y[r * q + j];
        for (int pass = 0; pass < 2; ++pass) {
          pls::basis_coefficients(scores, y_left.data(), static_cast<int64_t>(n), t_c);
          pls::subtract_basis(scores, t_c, y_left.data(), static_cast<int64_t>(n));
        }
        const double c = pls::dot(y_left.data(), t, static_cast<int64_t>(n));
        covariance += c * c;
      }
      const double level =
          rounding_level_capped((xw() + t_norm) * size.y, t_roundings + 2 * static_cast<int64_t>(a) + 2);
      if (!(std::sqrt(covariance) > level)) return QMX_STATUS_OK;
    }
    // S is beyond its rounding here, and in exact arithmetic a score of a direction of S
    // (which lies in the row space of X) is not zero: a score within its rounding is the
    // arithmetic's failure, not the data's end.
    if (!(t_norm > rounding_level_capped(s_norm, roundings) * product_slack) &&
        vanished_at_rounding(t_norm, xw(), t_roundings)) {
      return component_failure(&ctx, QMX_STATUS_NUMERICAL_FAILURE, kScoreVanished, static_cast<int64_t>(a));
    }
    for (uint64_t r = 0; r < n; ++r) t[r] /= t_norm;
    for (double& x : w) x /= t_norm;
    std::copy(t, t + n, T + a * n);

    double* p_a = f.P.data() + a * p;
    double* q_a = f.Q.data() + a * q;
    pls::xt_times(X.data(), static_cast<int64_t>(n), static_cast<int64_t>(p), t, p_a);
    if (q == 1) {
      double q0 = q_a[0];
      for (uint64_t r = 0; r < n; ++r) q0 += Y[r] * t[r];
      q_a[0] = q0;
    } else {
      for (uint64_t r = 0; r < n; ++r) {
        for (uint64_t j = 0; j < q; ++j) q_a[j] += Y[r * q + j] * t[r];
      }
    }

    // Modified Gram-Schmidt of the loading against the basis so far. Entry j of p_a rounds
    // by X's column j; the projections take that of the columns inside the basis away, and
    // add their own, within that of |p_a| <= s_norm.
    for (uint64_t i = 0; i < p; ++i) v[i] = p_a[i];
    for (uint64_t b = 0; b < a; ++b) {
      const double* vb = V.data() + b * p;
      const double coef = pls::dot(v, vb, static_cast<int64_t>(p));
      for (uint64_t i = 0; i < p; ++i) v[i] -= coef * vb[i];
    }
    const double v_norm = norm(v, p);
    const int64_t projections = 2 * static_cast<int64_t>(a) * static_cast<int64_t>(p + 3);
    const double open_level = rounding_level_capped(x_open, roundings);
    // In exact arithmetic r_a . p_a = t . t = 1 while r_a is orthogonal to the basis, so
    // the loading is never inside it: within its rounding the arithmetic has failed.
    if (!(v_norm > open_level + numerics::rounding_level(s_norm, projections) * product_slack) &&
        !(v_norm > open_level + numerics::rounding_level(norm(p_a, p), projections))) {
      return component_failure(&ctx, QMX_STATUS_NUMERICAL_FAILURE, kBasisVanished, static_cast<int64_t>(a));
    }
    std::copy(w.begin(), w.end(), f.R.begin() + static_cast<int64_t>(a * p));

    // c_a: the least-squares factor of the score in Y's projection on q_a.
    const double qq = pls::dot(q_a, q_a, static_cast<int64_t>(q));
    if (std::sqrt(qq) > rounding_level_capped(size.y, roundings)) {
      double c = 0.0;
      if (q == 1) {
        const double q0 = q_a[0];
        for (uint64_t r = 0; r < n; ++r) c += ((0.0 + Y[r] * q0) / qq) * t[r];
      } else {
        for (uint64_t r = 0; r < n; ++r) {
          c += (pls::dot(Y.data() + r * q, q_a, static_cast<int64_t>(q)) / qq) * t[r];
        }
      }
      f.c[a] = c;
    }
    // The basis, S and their bounds serve the components after this one only.
    if (a + 1 == A) break;

    double* v_a = V.data() + a * p;
    // The basis vector, with what it adds to each column's share inside the basis and X's
    // largest gain along it.
    double x_gain = 0.0;
    for (uint64_t i = 0; i < p; ++i) {
      v_a[i] = v[i] / v_norm;
      inside[i] += v_a[i] * v_a[i];
      most_inside = std::max(most_inside, inside[i]);
      x_gain += s[i] * std::fabs(v_a[i]);
    }
    gain[a] = x_gain;
    if (p < n) p_norm[a] = norm(p_a, p);
    rows_norm = deflate(S, p, q, v_a, z, rows, err);
  }
  return QMX_STATUS_OK;
}

}  // namespace

void kernel_column_norms_from_squares(const std::vector<double>& X, uint64_t n, uint64_t p,
                                      std::vector<double>& norms) {
  const int64_t rows = static_cast<int64_t>(n), cols = static_cast<int64_t>(p);
  for (int64_t j = 0; j < cols; ++j) norms[j] = numerics::column_norm_from_squares(X.data(), rows, cols, j, norms[j]);
}

void kernel_column_norms(const std::vector<double>& X, uint64_t n, uint64_t p, std::vector<double>& norms) {
  norms.assign(p, 0.0);
  pls::add_row_squares_of(norms.data(), X.data(), static_cast<int64_t>(n), static_cast<int64_t>(p));
  kernel_column_norms_from_squares(X, n, p, norms);
}

double kernel_column_sizes(const std::vector<double>& X, uint64_t n, uint64_t p, const KernelSizes& size,
                           std::vector<double>& s) {
  if (size.columns != nullptr) {
    s.assign(size.columns, size.columns + p);
    return numerics::norm_in_unit(s.data(), p);
  }
  if (size.norms != nullptr) {
    s.assign(size.norms, size.norms + p);
  } else {
    kernel_column_norms(X, n, p, s);
  }
  const double total = numerics::norm_in_unit(s.data(), p);
  if (total > 0.0 && size.x > total) {
    const double up = size.x / total;
    for (double& x : s) x *= up;
    return numerics::norm_in_unit(s.data(), p);
  }
  return total;
}

qmx_status_t simpls_components(Context& ctx, const std::vector<double>& X, const std::vector<double>& Y, uint64_t n,
                               uint64_t p, uint64_t q, uint64_t A, SimplsFactors& f, const KernelSizes* sizes) {
  SimplsWorkspace work;
  if (A > 0 && q > 0) {
    work.S.resize(p * q);
    simpls_cross_covariance(X.data(), static_cast<int64_t>(n), static_cast<int64_t>(p), Y.data(),
                            static_cast<int64_t>(q), work.S.data());
  }
  return run_components(ctx, X, Y, work.S, n, p, q, A, f, sizes, 0.0, work);
}

qmx_status_t simpls_components_from(Context& ctx, const std::vector<double>& X, const std::vector<double>& Y,
                                    std::vector<double> S, uint64_t n, uint64_t p, uint64_t q, uint64_t A,
                                    SimplsFactors& f, const KernelSizes* sizes, double s_size) {
  SimplsWorkspace work;
  return run_components(ctx, X, Y, S, n, p, q, A, f, sizes, s_size, work);
}

namespace {

// simpls_coefficients with its scratch D, G and M passed in.
void coefficients_with(const SimplsFactors& f, uint64_t a, std::vector<double>& B, std::vector<double>& D,
                       std::vector<double>& G, std::vector<double>& M) {
  const uint64_t p = f.p, q = f.q;
  B.assign(p * q, 0.0);
  if (a == 0) return;
  // D = P^T R over the first a components; G its inverse, columns of components never
  // completed skipped (they stay identity and meet zero weights).
  D.resize(a * a);
  for (uint64_t k = 0; k < a; ++k) {
    for (uint64_t l = 0; l < a; ++l) {
      D[k * a + l] = pls::dot(f.P.data() + k * p, f.R.data() + l * p, static_cast<int64_t>(p));
    }
  }
  gauss_jordan_inverse(D, static_cast<int64_t>(a), kVanishedPivot, G, SmallPivot::kSkip);
  // M = R G (p x a), then B[i][j] = sum over m of M[i][m] c[m] Q[j][m].
  M.resize(a);
  for (uint64_t i = 0; i < p; ++i) {
    for (uint64_t m = 0; m < a; ++m) {
      double s = 0.0;
      for (uint64_t l = 0; l < a; ++l) s += f.R[l * p + i] * G[l * a + m];
      M[m] = s;
    }
    double* Bi = B.data() + i * q;
    for (uint64_t j = 0; j < q; ++j) {
      double s = 0.0;
      for (uint64_t m = 0; m < a; ++m) s += M[m] * f.c[m] * f.Q[m * q + j];
      Bi[j] = s;
    }
  }
}

}  // namespace

void simpls_coefficients(const SimplsFactors& f, uint64_t a, std::vector<double>& B) {
  std::vector<double> D, G, M;
  coefficients_with(f, a, B, D, G, M);
}

qmx_status_t simple_simpls(Context& ctx, const std::vector<double>& X, const std::vector<double>& Y, uint64_t n,
                           uint64_t p, uint64_t q, uint64_t A, std::vector<double>& coefficients,
                           std::vector<double>* weights, const KernelSizes* sizes) {
  SimplsFactors f;
  if (const qmx_status_t s = simpls_components(ctx, X, Y, n, p, q, A, f, sizes); s != QMX_STATUS_OK) return s;
  simpls_coefficients(f, A, coefficients);
  if (weights != nullptr) {
    weights->assign(p * A, 0.0);
    for (uint64_t a = 0; a < A; ++a) {
      for (uint64_t i = 0; i < p; ++i) (*weights)[i * A + a] = f.R[a * p + i];
    }
  }
  return QMX_STATUS_OK;
}

qmx_status_t simple_simpls(Context& ctx, const std::vector<double>& X, const std::vector<double>& Y, uint64_t n,
                           uint64_t p, uint64_t q, uint64_t A, std::vector<double>& coefficients,
                           const KernelSizes* sizes, SimplsWorkspace& work, bool cross_formed) {
  if (!cross_formed && A > 0 && q > 0) {
    work.S.resize(p * q);
    simpls_cross_covariance(X.data(), static_cast<int64_t>(n), static_cast<int64_t>(p), Y.data(),
                            static_cast<int64_t>(q), work.S.data());
  }
  if (const qmx_status_t s = run_components(ctx, X, Y, work.S, n, p, q, A, work.f, sizes, 0.0, work);
      s != QMX_STATUS_OK) {
    return s;
  }
  coefficients_with(work.f, A, coefficients, work.D, work.G, work.M);
  return QMX_STATUS_OK;
}

}  // namespace qmx::core
