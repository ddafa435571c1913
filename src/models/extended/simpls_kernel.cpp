// The extended fits' SIMPLS kernel (de Jong): every weight vector is the dominant left
// singular direction of the cross-covariance S = X^T Y, found by a power iteration on
// S S^T; S is deflated by an orthonormal basis of the X loadings, X and Y never are.
// Unlike the model core's SIMPLS it never fails: degenerate data end the component loop
// and the components completed so far stay in force. A quantity has vanished when it is
// within the rounding error it carries: gamma_k times the sizes of the data it came from,
// column by column where it rounds so, since one column far larger than the rest (in other
// units) carries a rounding the others do not. The deflated S keeps a bound on the rounding
// of each of its rows for that, and is orthogonalised against the basis once more where the
// rounding a deflation left along the basis would reach the score through that column.
#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "models/extended/frame.hpp"
#include "models/extended/rounding_level.hpp"
#include "models/fits.hpp"
#include "models/model.hpp"
#include "models/pls_kernels.hpp"
#include "numerics/rounding_bounds.hpp"

namespace qmx::core {

namespace {

// A pivot of P^T R (free of units: the scores are unit vectors) below this is skipped.
constexpr double kVanishedPivot = 1e-12;
constexpr int kPowerIterations = 100;
constexpr double kPowerTolerance = 1e-14;
// A column more than this share of whose unit vector lies in the span of the loading basis
// has what the basis leaves of it measured; any other counts whole.
constexpr double kInsideBasis = 0.75;

double norm(const double* v, uint64_t n) { return std::sqrt(pls::dot(v, v, static_cast<int64_t>(n))); }

// The column of S (p x q) with the largest sum of squares, a later one winning only when
// strictly larger; -1 when no column's sum is above 0.
int64_t largest_column(const std::vector<double>& S, uint64_t p, uint64_t q, std::vector<double>& sums) {
  sums.assign(q, 0.0);
  for (uint64_t i = 0; i < p; ++i) {
    for (uint64_t j = 0; j < q; ++j) sums[j] += S[i * q + j] * S[i * q + j];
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

// w (unit length on entry) becomes the dominant left singular direction of S by at most
// 100 steps of w <- S S^T w / ||S S^T w||; S S^T w is of the order of S's squared size.
void power_iterate(const std::vector<double>& S, uint64_t p, uint64_t q, std::vector<double>& w, std::vector<double>& z,
                   std::vector<double>& u, double u_vanished) {
  for (int it = 0; it < kPowerIterations; ++it) {
    for (uint64_t j = 0; j < q; ++j) z[j] = 0.0;
    for (uint64_t i = 0; i < p; ++i) {
      for (uint64_t j = 0; j < q; ++j) z[j] += S[i * q + j] * w[i];
    }
    for (uint64_t i = 0; i < p; ++i) u[i] = pls::dot(S.data() + i * q, z.data(), static_cast<int64_t>(q));
    const double u_norm = norm(u.data(), p);
    if (u_norm <= u_vanished) return;
    double d = 0.0;
    for (uint64_t i = 0; i < p; ++i) {
      u[i] /= u_norm;
      const double diff = u[i] - w[i];
      d += diff * diff;
    }
    w.swap(u);
    if (d < kPowerTolerance) return;
  }
}

double row_norm(const std::vector<double>& S, uint64_t i, uint64_t q) {
  return q == 1 ? std::fabs(S[i]) : norm(S.data() + i * q, q);
}

// Each X column's size for the kernel's rounding levels: the caller's, or else the column
// norms of X scaled up, where the caller's size of X is larger, to that size.
void column_sizes(const std::vector<double>& X, uint64_t n, uint64_t p, const KernelSizes& size,
                  std::vector<double>& s) {
  if (size.columns != nullptr) {
    s.assign(size.columns, size.columns + p);
    return;
  }
  column_norms(X.data(), n, p, s);
  const double total = numerics::norm_in_unit(s.data(), p);
  if (total > 0.0 && size.x > total) {
    const double up = size.x / total;
    for (double& x : s) x *= up;
  }
}

// The rounding S carries: a bound for each row (the rows of S follow the columns of X, and
// X^T Y rounds each row by its own column's size) and one for S as a whole, without rows (an
// S the caller formed).
struct CrossErrors {
  std::vector<double> row;
  double whole = 0.0;
};

// S -= v (v^T S) for a unit v, and the bounds carried through it: the rounding each row held,
// spread by the projection over the rows v touches (row i of (I - v v^T) F is within
// |F_i| + |v_i| sum_k |v_k| |F_k|), and the step's own: z = S^T v sums p products, each entry
// one product and one difference.
void deflate(std::vector<double>& S, uint64_t p, uint64_t q, const double* v, std::vector<double>& z,
             std::vector<double>& rows, CrossErrors& e) {
  double spread = 0.0, sv = 0.0;
  for (uint64_t i = 0; i < p; ++i) {
    rows[i] = row_norm(S, i, q);
    spread += std::fabs(v[i]) * e.row[i];
    sv += std::fabs(v[i]) * rows[i];
  }
  for (uint64_t j = 0; j < q; ++j) z[j] = 0.0;
  for (uint64_t i = 0; i < p; ++i) {
    for (uint64_t j = 0; j < q; ++j) z[j] += S[i * q + j] * v[i];
  }
  for (uint64_t i = 0; i < p; ++i) {
    for (uint64_t j = 0; j < q; ++j) S[i * q + j] -= v[i] * z[j];
  }
  const int64_t step = static_cast<int64_t>(p) + 4;
  for (uint64_t i = 0; i < p; ++i) {
    const double vi = std::fabs(v[i]);
    e.row[i] += vi * spread + rounding_level_capped(rows[i] + 3.0 * vi * sv, step);
  }
}

// What the basis rows V[0..a) leave open of each column. A column whose unit vector lies
// mostly in their span (its sum of squared basis entries, `inside`, above kInsideBasis) gets
// |Pi e_i|, Pi the basis projections in the order the kernel applies them, measured with the
// rounding of the measure added; the others count whole. At most a / kInsideBasis columns are
// measured, none where the loadings spread over many columns.
struct OpenColumns {
  std::vector<uint64_t> index;
  std::vector<double> part;
  std::vector<double> r, masked;

  void measure(const std::vector<double>& V, uint64_t a, uint64_t p, const std::vector<double>& inside) {
    index.clear();
    part.clear();
    if (a == 0) return;
    const int64_t pi = static_cast<int64_t>(p);
    for (uint64_t i = 0; i < p; ++i) {
      if (!(inside[i] > kInsideBasis)) continue;
      r.assign(p, 0.0);
      r[i] = 1.0;
      for (uint64_t b = 0; b < a; ++b) {
        const double* vb = V.data() + b * p;
        const double coef = pls::dot(r.data(), vb, pi);
        for (uint64_t k = 0; k < p; ++k) r[k] -= coef * vb[k];
      }
      index.push_back(i);
      part.push_back(norm(r.data(), p) + numerics::rounding_level(2.0 * static_cast<double>(a), pi + 3));
    }
  }

  // The size of x (one non-negative value per column) in the open directions: the norm over
  // the columns counted whole plus each measured column's value times its open part.
  double size_of(const std::vector<double>& x) {
    masked = x;
    double measured = 0.0;
    for (size_t k = 0; k < index.size(); ++k) {
      masked[index[k]] = 0.0;
      measured += x[index[k]] * part[k];
    }
    return numerics::norm_in_unit(masked.data(), masked.size()) + measured;
  }
};

}  // namespace

bool cross_within_rounding(const std::vector<double>& S, uint64_t p, uint64_t q, const std::vector<double>& row_error,
                           double whole) {
  double excess = 0.0;
  for (uint64_t i = 0; i < p; ++i) {
    const double d = row_norm(S, i, q) - row_error[i];
    if (d > 0.0) excess += d * d;
  }
  return !(std::sqrt(excess) > whole);
}

bool dominant_cross_direction(const std::vector<double>& S, uint64_t p, uint64_t q, std::vector<double>& w,
                              DirectionScratch& scratch, const std::vector<double>& row_error, double whole,
                              double u_floor) {
  if (cross_within_rounding(S, p, q, row_error, whole)) return false;
  const int64_t start = largest_column(S, p, q, scratch.sums);
  if (start < 0) return false;
  double ss = 0.0;
  for (const double x : scratch.sums) ss += x;
  for (uint64_t i = 0; i < p; ++i) w[i] = S[i * q + static_cast<uint64_t>(start)];
  const double w_norm = norm(w.data(), p);
  for (double& x : w) x /= w_norm;
  scratch.z.resize(q);
  scratch.u.resize(p);
  // S S^T w sums p and then q products of S's entries: of S's own size squared.
  const double u_level = std::max(rounding_level_capped(ss, static_cast<int64_t>(p + q) + 2), u_floor);
  power_iterate(S, p, q, w, scratch.z, scratch.u, u_level);
  return true;
}

void simpls_components(const std::vector<double>& X, const std::vector<double>& Y, uint64_t n, uint64_t p, uint64_t q,
                       uint64_t A, SimplsFactors& f, const KernelSizes* sizes) {
  std::vector<double> S;
  if (A > 0 && q > 0) {
    S.resize(p * q);
    simpls_cross_covariance(X.data(), static_cast<int64_t>(n), static_cast<int64_t>(p), Y.data(),
                            static_cast<int64_t>(q), S.data());
  }
  simpls_components_from(X, Y, std::move(S), n, p, q, A, f, sizes);
}

void simpls_components_from(const std::vector<double>& X, const std::vector<double>& Y, std::vector<double> S,
                            uint64_t n, uint64_t p, uint64_t q, uint64_t A, SimplsFactors& f,
                            const KernelSizes* sizes, double s_size) {
  f.p = p;
  f.q = q;
  f.A = A;
  f.R.assign(A * p, 0.0);
  f.P.assign(A * p, 0.0);
  f.Q.assign(A * q, 0.0);
  f.c.assign(A, 0.0);
  if (A == 0 || q == 0) return;
  const KernelSizes size = sizes != nullptr ? *sizes : kernel_sizes(X, Y);
  // Each quantity is judged against the rounding of what it was computed from, column by
  // column where its rounding is: row i of S = X^T Y against X's column i and Y, a score
  // X w against sum_j |X_j| |w_j|, a loading X^T t entry by entry. Every count includes the
  // sums that formed the data (n + p + q and the fit's own), 4 more per component.
  std::vector<double> s;
  column_sizes(X, n, p, size, s);
  const int64_t base = static_cast<int64_t>(n + p + q) + size.roundings;
  CrossErrors err;
  err.row.assign(p, 0.0);
  if (s_size == 0.0) {
    for (uint64_t i = 0; i < p; ++i) err.row[i] = rounding_level_capped(s[i] * size.y, base);
  } else {
    err.whole = rounding_level_capped(s_size, base);
  }

  // Scratch for the whole loop; nothing is allocated per component but the few columns of
  // OpenColumns.
  std::vector<double> V(A * p, 0.0);  // row b is the orthonormal basis vector v_b
  std::vector<double> w(p), v(p), t(n), rows(p), inside(p, 0.0), gain(A, 0.0);
  DirectionScratch scratch;
  std::vector<double> z(q);
  OpenColumns open;

  // The weight direction of S, false when S is within its rounding. With one target S S^T w
  // is parallel to S: the power step only chooses between two roundings of the start
  // column's direction, and takes the one the kernel always took (its product judged against
  // the size S came from).
  const double s_product = s_size == 0.0 ? size.x * size.y : s_size;
  const auto direction = [&](int64_t roundings) {
    const double u_floor =
        q == 1 ? rounding_level_capped(s_product * s_product, roundings + static_cast<int64_t>(p + q)) : 0.0;
    return dominant_cross_direction(S, p, q, w, scratch, err.row, err.whole, u_floor);
  };

  for (uint64_t a = 0; a < A; ++a) {
    const int64_t roundings = base + 4 * static_cast<int64_t>(a);
    if (!direction(roundings)) return;
    open.measure(V, a, p, inside);
    const double x_open = open.size_of(s);

    // S is deflated against the loading basis once per component, which leaves a rounding
    // along the basis of the order of the S before. In exact arithmetic w is orthogonal to the
    // basis; what it holds along v_b enters the score through X v_b, at most gain_b. When
    // that certainly exceeds what the rounding S carries in the open directions makes of the
    // score, S is orthogonalised against the basis once more and w found again.
    if (a > 0 && n > 0) {
      double along = 0.0;
      for (uint64_t b = 0; b < a; ++b) {
        const double* vb = V.data() + b * p;
        double g = 0.0, g_abs = 0.0;
        for (uint64_t i = 0; i < p; ++i) {
          g += vb[i] * w[i];
          g_abs += std::fabs(vb[i]) * std::fabs(w[i]);
        }
        const double certain = std::fabs(g) - numerics::rounding_level(g_abs, static_cast<int64_t>(p));
        if (certain > 0.0) along += certain * gain[b];
      }
      if (along > 0.0) {
        for (uint64_t j = 0; j < q; ++j) z[j] = 0.0;
        for (uint64_t i = 0; i < p; ++i) {
          for (uint64_t j = 0; j < q; ++j) z[j] += S[i * q + j] * w[i];
        }
        const double sigma = norm(z.data(), q);
        double xw = 0.0;
        for (uint64_t j = 0; j < p; ++j) xw += s[j] * std::fabs(w[j]);
        const double carried = (open.size_of(err.row) + err.whole) / sigma * x_open +
                               numerics::rounding_level(xw, static_cast<int64_t>(p));
        if (!(along <= carried)) {
          // What S carried, projected as S now is: no longer by rows, the columns inside the
          // basis taken by what the basis leaves of them; each pass adds its own by rows.
          err.whole += open.size_of(err.row);
          std::fill(err.row.begin(), err.row.end(), 0.0);
          for (uint64_t b = 0; b < a; ++b) deflate(S, p, q, V.data() + b * p, z, rows, err);
          if (!direction(roundings)) return;
        }
      }
    }

    // Unit score t = X w / ||X w||, the weights divided by the same norm so that X w = t.
    if (n == 0) return;
    pls::x_times(X.data(), static_cast<int64_t>(n), static_cast<int64_t>(p), w.data(), t.data());
    const double t_norm = norm(t.data(), n);
    double xw = 0.0;
    for (uint64_t j = 0; j < p; ++j) xw += s[j] * std::fabs(w[j]);
    if (vanished_at_rounding(t_norm, xw, roundings)) return;
    for (double& x : t) x /= t_norm;
    for (double& x : w) x /= t_norm;

    double* p_a = f.P.data() + a * p;
    double* q_a = f.Q.data() + a * q;
    pls::xt_times(X.data(), static_cast<int64_t>(n), static_cast<int64_t>(p), t.data(), p_a);
    for (uint64_t r = 0; r < n; ++r) {
      for (uint64_t j = 0; j < q; ++j) q_a[j] += Y[r * q + j] * t[r];
    }

    // Modified Gram-Schmidt of the loading against the basis so far. Entry j of p_a rounds
    // by X's column j; the projections take that of the columns inside the basis away, and
    // add their own.
    for (uint64_t i = 0; i < p; ++i) v[i] = p_a[i];
    for (uint64_t b = 0; b < a; ++b) {
      const double* vb = V.data() + b * p;
      const double coef = pls::dot(v.data(), vb, static_cast<int64_t>(p));
      for (uint64_t i = 0; i < p; ++i) v[i] -= coef * vb[i];
    }
    const double v_norm = norm(v.data(), p);
    const double v_level = rounding_level_capped(x_open, roundings) +
                           numerics::rounding_level(norm(p_a, p), 2 * static_cast<int64_t>(a) * static_cast<int64_t>(p + 3));
    if (!(v_norm > v_level)) {
      // The component is not completed: its loadings are not kept.
      for (uint64_t i = 0; i < p; ++i) p_a[i] = 0.0;
      for (uint64_t j = 0; j < q; ++j) q_a[j] = 0.0;
      return;
    }
    double* v_a = V.data() + a * p;
    for (uint64_t i = 0; i < p; ++i) v_a[i] = v[i] / v_norm;
    for (uint64_t i = 0; i < p; ++i) f.R[a * p + i] = w[i];

    // c_a: the least-squares factor of the score in Y's projection on q_a.
    const double qq = pls::dot(q_a, q_a, static_cast<int64_t>(q));
    if (std::sqrt(qq) > rounding_level_capped(size.y, roundings)) {
      double c = 0.0;
      for (uint64_t r = 0; r < n; ++r) c += (pls::dot(Y.data() + r * q, q_a, static_cast<int64_t>(q)) / qq) * t[r];
      f.c[a] = c;
    }

    deflate(S, p, q, v_a, z, rows, err);
    double g = 0.0;
    for (uint64_t i = 0; i < p; ++i) {
      inside[i] += v_a[i] * v_a[i];
      g += s[i] * std::fabs(v_a[i]);
    }
    gain[a] = g;
  }
}

void simpls_coefficients(const SimplsFactors& f, uint64_t a, std::vector<double>& B) {
  const uint64_t p = f.p, q = f.q;
  B.assign(p * q, 0.0);
  if (a == 0) return;
  // D = P^T R over the first a components; G its inverse, columns of components never
  // completed skipped (they stay identity and meet zero weights).
  std::vector<double> D(a * a);
  for (uint64_t k = 0; k < a; ++k) {
    for (uint64_t l = 0; l < a; ++l) {
      D[k * a + l] = pls::dot(f.P.data() + k * p, f.R.data() + l * p, static_cast<int64_t>(p));
    }
  }
  std::vector<double> G;
  gauss_jordan_inverse(D, static_cast<int64_t>(a), kVanishedPivot, G, SmallPivot::kSkip);
  // M = R G (p x a), then B[i][j] = sum over m of M[i][m] c[m] Q[j][m].
  std::vector<double> M(a);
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

void simple_simpls(const std::vector<double>& X, const std::vector<double>& Y, uint64_t n, uint64_t p, uint64_t q,
                   uint64_t A, std::vector<double>& coefficients, std::vector<double>* weights,
                   const KernelSizes* sizes) {
  SimplsFactors f;
  simpls_components(X, Y, n, p, q, A, f, sizes);
  simpls_coefficients(f, A, coefficients);
  if (weights != nullptr) {
    weights->assign(p * A, 0.0);
    for (uint64_t a = 0; a < A; ++a) {
      for (uint64_t i = 0; i < p; ++i) (*weights)[i * A + a] = f.R[a * p + i];
    }
  }
}

}  // namespace qmx::core
