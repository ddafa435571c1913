#include "sampling/transfer_metrics.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <utility>
#include <vector>

#include "core/c_scratch.hpp"
#include "core/view.hpp"
#include "numerics/centring.hpp"
#include "numerics/eigen.hpp"
#include "numerics/qr.hpp"
#include "numerics/rounding_bounds.hpp"
#include "numerics/svd.hpp"
#include "rng/splitmix64.hpp"
#include "sweep/sweep_data.hpp"

namespace {

using qmx::core::CArray;
using qmx::core::Scratch;
using Indices = CArray<int64_t>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr int kJacobiMaxSweeps = 100;
constexpr int64_t kSpreadSampleRows = 100;
constexpr uint64_t kTargetSeedMask = 0xA5A5A5A5A5A5A5A5ull;

// One domain reduced by its own PCA.
struct DomainPca {
  int64_t n = 0, p = 0, k = 0;
  double evr = 0.0;
  Scratch scores;      // n x k
  Scratch components;  // p x k, column l = component l
};

// Cyclic Jacobi on a symmetric n x n A: the eigenvalues are left on the diagonal and the
// eigenvectors in the rows of Vt (V transposed, so each rotation updates two contiguous rows).
// 0, or 7 when 100 sweeps do not bring the off-diagonal norm under 1e-13 of the initial norm.
qmx_status_t jacobi_eig_sym(double* A, int64_t n, double* Vt) noexcept {
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t j = 0; j < n; ++j) Vt[i * n + j] = i == j ? 1.0 : 0.0;
  }
  if (n == 1) return QMX_STATUS_OK;
  double norm2 = 0.0;
  for (int64_t i = 0; i < n * n; ++i) norm2 += A[i] * A[i];
  const double norm = std::sqrt(norm2);
  const double tol = norm == 0.0 ? 1e-13 : norm * 1e-13;
  // A NaN entry makes the tolerance NaN, which no sweep can meet: skip the 100 futile sweeps.
  if (std::isnan(tol)) return QMX_STATUS_NUMERICAL_FAILURE;

  for (int sweep = 0; sweep < kJacobiMaxSweeps; ++sweep) {
    double off2 = 0.0;
    for (int64_t i = 0; i < n; ++i) {
      for (int64_t j = i + 1; j < n; ++j) off2 += A[i * n + j] * A[i * n + j];
    }
    if (std::sqrt(off2) <= tol) return QMX_STATUS_OK;

    for (int64_t l = 0; l + 1 < n; ++l) {
      for (int64_t w = l + 1; w < n; ++w) {
        double* row_l = A + l * n;
        double* row_w = A + w * n;
        const double a_lw = row_l[w];
        if (a_lw == 0.0) continue;
        // Rotation angle that annihilates A_lw (the smaller root of t^2 + 2 theta t - 1).
        const double theta = (row_w[w] - row_l[l]) / (2.0 * a_lw);
        double t;
        if (std::fabs(theta) > 1e150) {
          t = 1.0 / (2.0 * theta);
        } else {
          const double sgn = theta < 0.0 ? -1.0 : 1.0;
          t = sgn / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
        }
        const double cs = 1.0 / std::sqrt(t * t + 1.0);
        const double s = t * cs;
        const double tau = s / (1.0 + cs);
        row_l[l] -= t * a_lw;
        row_w[w] += t * a_lw;
        row_l[w] = 0.0;
        row_w[l] = 0.0;
        for (int64_t r = 0; r < n; ++r) {
          if (r == l || r == w) continue;
          // A is kept exactly symmetric, so A_rl and A_rw are read from rows l and w.
          const double g = row_l[r];
          const double h = row_w[r];
          const double new_l = g - s * (h + g * tau);
          const double new_w = h + s * (g - h * tau);
          row_l[r] = new_l;
          A[r * n + l] = new_l;
          row_w[r] = new_w;
          A[r * n + w] = new_w;
        }
        double* v_l = Vt + l * n;
        double* v_w = Vt + w * n;
        for (int64_t r = 0; r < n; ++r) {
          const double g = v_l[r];
          const double h = v_w[r];
          v_l[r] = g - s * (h + g * tau);
          v_w[r] = h + s * (g - h * tau);
        }
      }
    }
  }
  return QMX_STATUS_NUMERICAL_FAILURE;
}

// Column-centred copy with means taken as column sums times 1 / rows; null when it cannot be
// allocated.
Scratch centre_domain(const double* X, int64_t n, int64_t p) noexcept {
  Scratch Z(n, p, false);
  Scratch mean(p, true);
  if (!Z || !mean) return Scratch();
  double* m = mean.get();
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t c = 0; c < p; ++c) m[c] += X[i * p + c];
  }
  const double inv_n = 1.0 / static_cast<double>(n);
  for (int64_t c = 0; c < p; ++c) m[c] *= inv_n;
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t c = 0; c < p; ++c) Z.get()[i * p + c] = X[i * p + c] - m[c];
  }
  return Z;
}

// Eigenpairs of Z^T Z for wide centred rows (n <= p): d (p values, unsorted) and the
// eigenvectors in the rows of v (p x p), rows n .. p - 1 zero. Rotating Z's columns would have
// to turn p - n + 1 of them into null columns, each left holding the rounding of the largest
// ones, which the next rotations mix into the small directions (u times the largest singular
// value over the small one). From the rows' side instead: Z^T, its rows (Z's columns) sorted
// by decreasing norm so that Householder QR keeps each row to its own size, = Q R; the
// one-sided Jacobi rotations of the n columns of R^T (R's rows, as graded as Z's columns) give
// the eigenvectors w of R R^T, and Z^T Z's are Q w.
qmx_status_t wide_scatter_eigh(const double* Z, int64_t n, int64_t p, double* d, double* v) noexcept {
  Scratch A(p, n, false);
  Scratch small(2 * n + 1, n, false);
  Scratch work(2, p, false);
  Indices order(p, false);
  if (!A || !small || !work || !order) return QMX_STATUS_OUT_OF_MEMORY;
  double* sq = work.get();
  double* x = sq + p;
  int64_t* o = order.get();
  for (int64_t a = 0; a < p; ++a) sq[a] = 0.0;
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t a = 0; a < p; ++a) sq[a] += Z[i * p + a] * Z[i * p + a];
  }
  // A NaN has no place in the order (and would end the rotations as a failure anyway).
  for (int64_t a = 0; a < p; ++a) {
    if (std::isnan(sq[a])) return QMX_STATUS_NUMERICAL_FAILURE;
    o[a] = a;
  }
  std::stable_sort(o, o + p, [sq](int64_t a, int64_t b) { return sq[a] > sq[b]; });
  double* At = A.get();
  for (int64_t r = 0; r < p; ++r) {
    for (int64_t i = 0; i < n; ++i) At[r * n + i] = Z[i * p + o[r]];
  }
  double* tau = small.get();
  double* Rt = tau + n;
  double* W = Rt + n * n;
  qmx_householder_qr(At, p, n, tau);
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t j = 0; j < n; ++j) Rt[i * n + j] = j <= i ? At[j * n + i] : 0.0;
  }
  if (const qmx_status_t s = qmx::numerics::weighted_gram_eigh(Rt, n, 1.0, nullptr, 0, 0.0, n, d, W);
      s != QMX_STATUS_OK) {
    return s;
  }
  for (int64_t l = n; l < p; ++l) d[l] = 0.0;
  for (int64_t i = 0; i < p * p; ++i) v[i] = 0.0;
  for (int64_t l = 0; l < n; ++l) {
    // x = Q [w; 0], the reflectors applied last to first.
    for (int64_t r = 0; r < p; ++r) x[r] = r < n ? W[l * n + r] : 0.0;
    for (int64_t i = n - 1; i >= 0; --i) {
      if (tau[i] == 0.0) continue;
      double dot = x[i];
      for (int64_t r = i + 1; r < p; ++r) dot += At[r * n + i] * x[r];
      const double step = tau[i] * dot;
      x[i] -= step;
      for (int64_t r = i + 1; r < p; ++r) x[r] -= At[r * n + i] * step;
    }
    for (int64_t r = 0; r < p; ++r) v[l * p + o[r]] = x[r];
  }
  return QMX_STATUS_OK;
}

// PCA of n x p data from the singular value decomposition of its centred rows: one-sided
// Jacobi rotations of the columns of `rows` (w_rows x p), whose Z^T Z is the centred scatter,
// never formed. Each rotation turns a pair of columns in their own units, so a column in units
// far below the others keeps its own digits (the scatter formed would keep of them only the
// large columns' rounding, and an eigen-solver on it would stop long before reaching them).
// Without `mean`, Z are the centred rows and `rows` Z itself, the R of its QR, or null for the
// wide rows' route (wide_scatter_eigh). With it: Z the rows less a row among them, `mean` their
// column means, `rows` taken from the rows themselves, each turned on its own; the scores then
// Z v - mean v. Neither of the latter forms the centred rows, whose near rows would keep only
// the rounding of far rows' pull on the mean.
qmx_status_t pca_fit(const double* Z, const double* mean, const double* rows, int64_t w_rows, int64_t n, int64_t p,
                     int32_t n_components, DomainPca& out) noexcept {
  Scratch Vt(p, p, false);
  Scratch lambda(p, false);
  if (!Vt || !lambda) return QMX_STATUS_OUT_OF_MEMORY;
  double* d = lambda.get();
  double* v = Vt.get();
  // With as many rows as columns, a column ends null only where the data's columns depend on
  // each other, and what it then holds is the rounding the rotations carried into it: judged
  // against that, not against all the columns, so that columns in units far below the others
  // are not taken for null before they are turned. With fewer rows, every column past them
  // ends null by a cancellation of all of them, judged against all of them as before.
  const qmx_status_t s =
      rows != nullptr ? qmx::numerics::weighted_gram_eigh(rows, w_rows, 1.0, nullptr, 0, 0.0, p, d, v, w_rows >= p)
                      : wide_scatter_eigh(Z, n, p, d, v);
  if (s != QMX_STATUS_OK) return s == QMX_STATUS_OUT_OF_MEMORY ? s : QMX_STATUS_NUMERICAL_FAILURE;

  // Eigenvalues into decreasing order by selection (the first largest wins), vectors alongside.
  for (int64_t i = 0; i < p; ++i) {
    int64_t best = i;
    for (int64_t j = i + 1; j < p; ++j) {
      if (d[j] > d[best]) best = j;
    }
    if (best != i) {
      std::swap(d[i], d[best]);
      for (int64_t c = 0; c < p; ++c) std::swap(v[i * p + c], v[best * p + c]);
    }
  }

  // A direction v counts where its length |Z v| = sqrt(lambda) stands above the rounding of the
  // columns it combines, 4 u sqrt(rows) sum_a |v_a| |z_a| (the rotations' own measure of a
  // product), each column at its own size: a direction of small columns is kept however far
  // below the others they are, and one that cancels large columns (the n-th of centred rows,
  // one past the rank) is not served as a component of pure rounding.
  const double* src = rows != nullptr ? rows : Z;
  const int64_t m = rows != nullptr ? w_rows : n;
  Scratch col_norm(p, true);
  if (!col_norm) return QMX_STATUS_OUT_OF_MEMORY;
  double* cn = col_norm.get();
  for (int64_t r = 0; r < m; ++r) {
    for (int64_t a = 0; a < p; ++a) cn[a] += src[r * p + a] * src[r * p + a];
  }
  // Each column's norm in its own unit where its squares left the doubles' range.
  for (int64_t a = 0; a < p; ++a) cn[a] = qmx::numerics::column_norm_from_squares(src, m, p, a, cn[a]);
  // The rounding of sums over the data's n rows, whichever factor of them the rotations turn.
  const double tol = 4.0 * qmx::numerics::kUnitRoundoff * std::sqrt(static_cast<double>(n));
  const auto above_rounding = [&](int64_t l) {
    double carried = 0.0;
    for (int64_t a = 0; a < p; ++a) carried += std::fabs(v[l * p + a]) * cn[a];
    return d[l] > 0.0 && std::sqrt(d[l]) > tol * carried;
  };
  int64_t k = 0;
  if (d[0] > 0.0) {
    int64_t c = 0;
    while (c < p && c < n && above_rounding(c)) ++c;
    k = std::min<int64_t>(std::min(c, p), std::min<int64_t>(n_components, n));
  }
  double kept = 0.0;
  for (int64_t i = 0; i < k; ++i) kept += d[i];
  double positive = 0.0;
  for (int64_t i = 0; i < p; ++i) {
    if (d[i] > 0.0) positive += d[i];
  }

  Scratch scores(n, k, false);
  Scratch components(p, k, false);
  if (!scores || !components) return QMX_STATUS_OUT_OF_MEMORY;
  for (int64_t l = 0; l < k; ++l) {
    // Deterministic sign: the first largest-magnitude entry of each component is positive.
    double* vl = v + l * p;
    if (vl[qmx::numerics::first_abs_max_index(vl, p, 1)] < 0.0) {
      for (int64_t c = 0; c < p; ++c) vl[c] = -vl[c];
    }
    for (int64_t c = 0; c < p; ++c) components.get()[c * k + l] = vl[c];
  }
  // The mean's share of each score (none for centred rows), alike in every row.
  Scratch mean_share;
  if (mean != nullptr) {
    mean_share = Scratch(k, false);
    if (!mean_share) return QMX_STATUS_OUT_OF_MEMORY;
    for (int64_t l = 0; l < k; ++l) {
      const double* vl = v + l * p;
      double acc = 0.0;
      for (int64_t c = 0; c < p; ++c) acc += mean[c] * vl[c];
      mean_share.get()[l] = acc;
    }
  }
  for (int64_t i = 0; i < n; ++i) {
    const double* z = Z + i * p;
    for (int64_t l = 0; l < k; ++l) {
      const double* vl = v + l * p;
      double acc = 0.0;
      for (int64_t c = 0; c < p; ++c) acc += z[c] * vl[c];
      scores.get()[i * k + l] = mean != nullptr ? acc - mean_share.get()[l] : acc;
    }
  }
  out.n = n;
  out.p = p;
  out.k = k;
  out.evr = positive > 0.0 ? kept / positive : 0.0;
  out.scores = std::move(scores);
  out.components = std::move(components);
  return QMX_STATUS_OK;
}

// R (p x p, zeros below the diagonal) of a Householder QR of the tall n x p Z: R^T R = Z^T Z,
// so the rotations turn columns of p entries instead of n. Householder QR is backward stable
// column by column, so each column keeps the digits of its own size. Null when it cannot be
// allocated.
Scratch triangular_factor(const double* Z, int64_t n, int64_t p) noexcept {
  Scratch A(n, p, false);
  Scratch tau(p, false);
  Scratch R(p, p, true);
  if (!A || !tau || !R) return Scratch();
  std::copy(Z, Z + n * p, A.get());
  qmx_householder_qr(A.get(), n, p, tau.get());
  for (int64_t i = 0; i < p; ++i) std::copy(A.get() + i * p + i, A.get() + (i + 1) * p, R.get() + i * p + i);
  return R;
}

// One domain's PCA (n x p X): of its centred rows where sums over them carry every row's
// digits (the far-row measure of the fits). Else from its rows less its bulk row, taken from
// the bulk outwards (rows_from_bulk) by Welford's update, each run of equal rows at once: w
// rows equal to a, after K rows of mean mu, add sqrt(K w / (K + w)) (a - mu) to the rows whose
// scatter is the centred one, and move the mean by (a - mu) w / (K + w). The far rows come
// last, so that no near row is taken less a mean they have pulled away, and replicates of a
// far row add one row rather than several that differ by its rounding: each row keeps its
// own digits.
qmx_status_t domain_pca(const double* X, int64_t n, int64_t p, int32_t n_components, DomainPca& out) noexcept {
  // Rows all the same centre to exactly zero: no eigenvalue, no component. Their mean's
  // rounding would otherwise leave a scatter of rounding to take components from.
  if (qmx::numerics::rows_all_equal(X, n, p)) {
    Scratch Z(n, p, true);
    if (!Z) return QMX_STATUS_OUT_OF_MEMORY;
    return pca_fit(Z.get(), nullptr, Z.get(), n, n, p, n_components, out);
  }
  const qmx_matrix_view_t x = qmx::core::rowmajor_f64_view(const_cast<double*>(X), n, p);
  qmx_matrix_view_t none = x;
  none.cols = 0;
  std::vector<int64_t> order;
  try {
    if (!qmx::core::sums_carry_every_row(x, none)) order = qmx::core::rows_from_bulk(x);
  } catch (const std::bad_alloc&) {
    return QMX_STATUS_OUT_OF_MEMORY;
  }
  if (order.empty()) {
    Scratch Z = centre_domain(X, n, p);
    if (!Z) return QMX_STATUS_OUT_OF_MEMORY;
    if (n <= p) return pca_fit(Z.get(), nullptr, nullptr, 0, n, p, n_components, out);
    Scratch R = triangular_factor(Z.get(), n, p);
    if (!R) return QMX_STATUS_OUT_OF_MEMORY;
    return pca_fit(Z.get(), nullptr, R.get(), p, n, p, n_components, out);
  }
  Scratch A(n, p, false);
  Scratch W(n - 1, p, false);
  Scratch mean(p, true);
  if (!A || !W || !mean) return QMX_STATUS_OUT_OF_MEMORY;
  const double* bulk = X + order[0] * p;
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t c = 0; c < p; ++c) A.get()[i * p + c] = X[i * p + c] - bulk[c];
  }
  const auto row_of = [&](int64_t k) { return A.get() + order[static_cast<size_t>(k)] * p; };
  double* m = mean.get();  // the mean of the rows taken: the bulk row's own, zeros, to start
  int64_t taken = 0, w_rows = 0;
  for (int64_t k = 0; k < n;) {
    const double* a = row_of(k);
    int64_t run = 1;
    while (k + run < n && std::equal(a, a + p, row_of(k + run))) ++run;
    if (taken > 0) {
      const double K = static_cast<double>(taken), w = static_cast<double>(run);
      const double share = std::sqrt(K * w / (K + w));
      const double step = w / (K + w);
      double* row = W.get() + w_rows * p;
      for (int64_t c = 0; c < p; ++c) {
        const double off = a[c] - m[c];
        row[c] = share * off;
        m[c] += off * step;
      }
      ++w_rows;
    }
    taken += run;
    k += run;
  }
  return pca_fit(A.get(), m, W.get(), w_rows, n, p, n_components, out);
}

// Sample covariance (divisor rows - 1) of the t columns of U into C (t x t); 0, or -1 when the
// work buffer cannot be allocated. Fewer than 2 rows give the zero matrix.
int cov_zz(const double* U, int64_t rows, int64_t t, double* C) noexcept {
  if (t <= 0) return 0;
  Scratch work(rows + 1, t, false);
  if (!work) return -1;
  for (int64_t i = 0; i < t * t; ++i) C[i] = 0.0;
  if (rows < 2) return 0;
  double* m = work.get();
  double* W = work.get() + t;
  for (int64_t j = 0; j < t; ++j) m[j] = 0.0;
  for (int64_t r = 0; r < rows; ++r) {
    for (int64_t j = 0; j < t; ++j) m[j] += U[r * t + j];
  }
  for (int64_t j = 0; j < t; ++j) m[j] /= static_cast<double>(rows);
  for (int64_t r = 0; r < rows; ++r) {
    for (int64_t j = 0; j < t; ++j) W[r * t + j] = U[r * t + j] - m[j];
  }
  for (int64_t r = 0; r < rows; ++r) {
    const double* w = W + r * t;
    for (int64_t j = 0; j < t; ++j) {
      for (int64_t l = j; l < t; ++l) C[j * t + l] += w[j] * w[l];
    }
  }
  const double inv = 1.0 / static_cast<double>(rows - 1);
  for (int64_t j = 0; j < t; ++j) {
    for (int64_t l = j; l < t; ++l) {
      C[j * t + l] *= inv;
      C[l * t + j] = C[j * t + l];
    }
  }
  return 0;
}

// `take` distinct indices out of 0 .. count - 1 by a partial Fisher-Yates shuffle driven by
// SplitMix64 outputs 2, 3, ... of the state `seed`; the identity prefix when the work array
// cannot be allocated.
void deterministic_choice(uint64_t seed, int64_t count, int64_t take, int64_t* out) noexcept {
  Indices idx(count, false);
  if (!idx) {
    for (int64_t i = 0; i < take; ++i) out[i] = i;
    return;
  }
  int64_t* id = idx.get();
  for (int64_t i = 0; i < count; ++i) id[i] = i;
  for (int64_t i = 0; i < take; ++i) {
    const uint64_t z = qmx::rng::splitmix64_mix(seed + static_cast<uint64_t>(i + 2) * qmx::rng::kSplitMix64Gamma);
    const int64_t j = i + static_cast<int64_t>(z % static_cast<uint64_t>(count - i));
    std::swap(id[i], id[j]);
    out[i] = id[i];
  }
}

// C = A * B for t x t row-major matrices.
void matmul_square(const double* A, const double* B, int64_t t, double* C) noexcept {
  for (int64_t j = 0; j < t; ++j) {
    for (int64_t l = 0; l < t; ++l) {
      double acc = 0.0;
      for (int64_t m = 0; m < t; ++m) acc += A[j * t + m] * B[m * t + l];
      C[j * t + l] = acc;
    }
  }
}

// C = A^T B for A (rows x a) and B (rows x b); C is a x b.
void crossprod(const double* A, int64_t a, const double* B, int64_t b, int64_t rows, double* C) noexcept {
  for (int64_t i = 0; i < a; ++i) {
    for (int64_t j = 0; j < b; ++j) {
      double acc = 0.0;
      for (int64_t r = 0; r < rows; ++r) acc += A[r * a + i] * B[r * b + j];
      C[i * b + j] = acc;
    }
  }
}

double sum_squares(const double* x, int64_t count) noexcept {
  double acc = 0.0;
  for (int64_t i = 0; i < count; ++i) acc += x[i] * x[i];
  return acc;
}

double trace(const double* A, int64_t t) noexcept {
  double acc = 0.0;
  for (int64_t j = 0; j < t; ++j) acc += A[j * t + j];
  return acc;
}

// The first `cols` columns of a rows x stride matrix as a dense rows x cols copy.
Scratch leading_columns(const double* src, int64_t rows, int64_t stride, int64_t cols) noexcept {
  Scratch out(rows, cols, false);
  if (!out) return out;
  for (int64_t i = 0; i < rows; ++i) {
    for (int64_t j = 0; j < cols; ++j) out.get()[i * cols + j] = src[i * stride + j];
  }
  return out;
}

double squared_distance(const double* x, const double* y, int64_t t) noexcept {
  double acc = 0.0;
  for (int64_t c = 0; c < t; ++c) {
    const double d = x[c] - y[c];
    acc += d * d;
  }
  return acc;
}

// CKA similarity and RV coefficient of the two score covariances.
void covariance_alignment(const double* Cs, const double* Ct, int64_t t, qmx_transfer_metrics_t& out) noexcept {
  Scratch products(3 * t, t, false);
  if (!products) return;
  double* st = products.get();
  double* ss = st + t * t;
  double* tt = ss + t * t;
  matmul_square(Cs, Ct, t, st);
  matmul_square(Cs, Cs, t, ss);
  matmul_square(Ct, Ct, t, tt);
  const double denom = std::sqrt(sum_squares(ss, t * t)) * std::sqrt(sum_squares(tt, t * t));
  if (!(denom <= 0.0)) out.cka_similarity = sum_squares(st, t * t) / denom;
  const double root = std::sqrt(trace(ss, t) * trace(tt, t));
  if (!(root <= 0.0)) out.rv_coefficient = trace(st, t) / root;
}

// sqrt of the summed squared principal angles between the column spaces of Ps and Pt (p x t,
// orthonormal columns). The cosines are the roots of the eigenvalues of B = M^T M, M = Ps^T Pt.
// An angle u below pi / 4 is taken from its sine instead: its cosine 1 - u^2 / 2 keeps u only
// to about the root of the rounding (a cosine one ulp below 1 is an angle of 1e-8). The sine
// is the length of W v, v the angle's eigenvector of B and W = Pt - Ps M the part of Pt off
// Ps's span (W^T W = I - B). Where cosines tie, their eigenvectors mix, and so do their sines;
// the sum of their squares, which the distance takes, does not move.
void grassmann(const double* Ps, const double* Pt, int64_t p, int64_t t, qmx_transfer_metrics_t& out) noexcept {
  Scratch work(3 * t, t, false);
  Scratch off(p, t + 1, false);
  if (!work || !off) return;
  double* M = work.get();
  double* B = M + t * t;
  double* V = B + t * t;
  double* W = off.get();
  double* Wv = W + p * t;
  crossprod(Ps, t, Pt, t, p, M);
  crossprod(M, t, M, t, t, B);
  if (jacobi_eig_sym(B, t, V) != QMX_STATUS_OK) return;
  // W = Pt - Ps M, each entry's products summed in order.
  for (int64_t r = 0; r < p; ++r) {
    for (int64_t j = 0; j < t; ++j) {
      double along = 0.0;
      for (int64_t l = 0; l < t; ++l) along += Ps[r * t + l] * M[l * t + j];
      W[r * t + j] = Pt[r * t + j] - along;
    }
  }
  double acc = 0.0;
  for (int64_t j = 0; j < t; ++j) {
    const double lambda = B[j * t + j];
    double angle;
    if (lambda >= 0.5) {
      const double* v = V + j * t;
      for (int64_t r = 0; r < p; ++r) {
        double sum = 0.0;
        for (int64_t l = 0; l < t; ++l) sum += W[r * t + l] * v[l];
        Wv[r] = sum;
      }
      angle = std::asin(std::min(qmx::numerics::norm_in_unit(Wv, static_cast<size_t>(p)), 1.0));
    } else {
      double u;
      if (lambda < 0.0) {
        u = 0.0;
      } else {
        u = std::sqrt(lambda);
        if (u > 1.0) u = 1.0;
      }
      angle = std::acos(u);
    }
    acc += angle * angle;
  }
  out.grassmann_distance = std::sqrt(acc);
}

// Centres the m x q X on its column means and scales it to unit Frobenius norm; false for a
// zero norm.
bool standardize(double* X, int64_t m, int64_t q) noexcept {
  for (int64_t j = 0; j < q; ++j) {
    double sum = 0.0;
    for (int64_t i = 0; i < m; ++i) sum += X[i * q + j];
    const double mean = sum / static_cast<double>(m);
    for (int64_t i = 0; i < m; ++i) X[i * q + j] -= mean;
  }
  const double norm = std::sqrt(sum_squares(X, m * q));
  if (norm == 0.0) return false;
  const double inv = 1.0 / norm;
  for (int64_t i = 0; i < m * q; ++i) X[i] *= inv;
  return true;
}

// Procrustes disparity of the first m rows and min(t, 2) columns of the two score matrices.
void procrustes(const double* Us, const double* Ut, int64_t m, int64_t t, qmx_transfer_metrics_t& out) noexcept {
  const int64_t q = std::min<int64_t>(t, 2);
  Scratch A(m, q, false);
  Scratch B(m, q, false);
  Scratch small(3 * q, q, false);
  if (!A || !B || !small) return;
  for (int64_t i = 0; i < m; ++i) {
    for (int64_t j = 0; j < q; ++j) {
      A.get()[i * q + j] = Us[i * t + j];
      B.get()[i * q + j] = Ut[i * t + j];
    }
  }
  if (!standardize(A.get(), m, q) || !standardize(B.get(), m, q)) return;
  double* N = small.get();
  double* E = N + q * q;
  double* V = E + q * q;
  crossprod(A.get(), q, B.get(), q, m, N);
  crossprod(N, q, N, q, q, E);
  if (jacobi_eig_sym(E, q, V) != QMX_STATUS_OK) return;
  // The singular values of A^T B are the roots of the eigenvalues of N^T N.
  double S = 0.0;
  for (int64_t j = 0; j < q; ++j) {
    const double lambda = E[j * q + j];
    if (lambda > 0.0) S += std::sqrt(lambda);
  }
  const double disparity = 1.0 - S * S;
  out.procrustes_disparity = disparity < 0.0 ? 0.0 : disparity;
}

// Stable ascending order of idx[0 .. count) by key. Without NaN keys the stable order is
// unique, so a merge sort gives exactly the insertion sort's result in O(count log count);
// with NaN keys the insertion sort itself decides.
void stable_order(int64_t* idx, int64_t count, const double* key, int64_t* tmp) noexcept {
  bool has_nan = false;
  for (int64_t i = 0; i < count; ++i) has_nan = has_nan || std::isnan(key[idx[i]]);
  if (has_nan) {
    for (int64_t i = 1; i < count; ++i) {
      const int64_t x = idx[i];
      int64_t j = i;
      while (j > 0 && key[idx[j - 1]] > key[x]) {
        idx[j] = idx[j - 1];
        --j;
      }
      idx[j] = x;
    }
    return;
  }
  for (int64_t width = 1; width < count; width *= 2) {
    for (int64_t lo = 0; lo < count; lo += 2 * width) {
      const int64_t mid = std::min(lo + width, count);
      const int64_t hi = std::min(lo + 2 * width, count);
      int64_t a = lo, b = mid, o = lo;
      while (a < mid && b < hi) tmp[o++] = key[idx[b]] < key[idx[a]] ? idx[b++] : idx[a++];
      while (a < mid) tmp[o++] = idx[a++];
      while (b < hi) tmp[o++] = idx[b++];
    }
    for (int64_t i = 0; i < count; ++i) idx[i] = tmp[i];
  }
}

// Rows 0 .. m - 1 other than i, in ascending order of their squared distance to row i of U.
void neighbour_order(const double* U, int64_t m, int64_t t, int64_t i, double* dist, int64_t* order,
                     int64_t* tmp) noexcept {
  int64_t o = 0;
  for (int64_t j = 0; j < m; ++j) {
    dist[j] = squared_distance(U + i * t, U + j * t, t);
    if (j != i) order[o++] = j;
  }
  stable_order(order, m - 1, dist, tmp);
}

// Trustworthiness of the target neighbourhoods against the source ranks over the first m rows.
void trustworthiness(const double* Us, const double* Ut, int64_t m, int64_t t, int32_t k_neighbors,
                     qmx_transfer_metrics_t& out) noexcept {
  int64_t kk = std::min<int64_t>(k_neighbors, m - 2);
  if (kk < 2) kk = 2;
  const double md = static_cast<double>(m);
  const double kd = static_cast<double>(kk);
  const double denom = md * kd * (2.0 * md - 3.0 * kd - 1.0);
  if (denom <= 0.0) return;
  Scratch dist(m, false);
  Indices work(4, m, false);
  if (!dist || !work) return;
  int64_t* order = work.get();
  int64_t* tmp = order + m;
  int64_t* rank = tmp + m;
  int64_t* order_t = rank + m;
  int64_t penalty = 0;
  for (int64_t i = 0; i < m; ++i) {
    neighbour_order(Us, m, t, i, dist.get(), order, tmp);
    for (int64_t pos = 0; pos < m - 1; ++pos) rank[order[pos]] = pos;
    neighbour_order(Ut, m, t, i, dist.get(), order_t, tmp);
    for (int64_t pos = 0; pos < kk; ++pos) {
      const int64_t r = rank[order_t[pos]];
      if (r >= kk) penalty += r - (kk - 1);
    }
  }
  out.trustworthiness = 1.0 - 2.0 * static_cast<double>(penalty) / denom;
}

// Covariance difference plus the mean nearest-neighbour distance between row samples of the
// two score spaces (at most 100 rows each).
void spread(const double* Us, int64_t ns, const double* Ut, int64_t nt, int64_t t, uint64_t seed,
            qmx_transfer_metrics_t& out) noexcept {
  Scratch C(2 * t, t, false);
  if (!C) return;
  double* Cs = C.get();
  double* Ct = Cs + t * t;
  if (cov_zz(Us, ns, t, Cs) != 0 || cov_zz(Ut, nt, t, Ct) != 0) return;
  double acc = 0.0;
  for (int64_t i = 0; i < t * t; ++i) {
    const double diff = Cs[i] - Ct[i];
    acc += diff * diff;
  }
  const double d = std::sqrt(acc);
  out.spread_distance = d;

  const int64_t ms = std::min(ns, kSpreadSampleRows);
  const int64_t mt = std::min(nt, kSpreadSampleRows);
  Indices Is(ms, false);
  Indices It(mt, false);
  Scratch col_min(mt, false);
  if (!Is || !It || !col_min) return;
  deterministic_choice(seed, ns, ms, Is.get());
  deterministic_choice(seed ^ kTargetSeedMask, nt, mt, It.get());
  double row_min_sum = 0.0;
  for (int64_t a = 0; a < ms; ++a) {
    const double* xs = Us + Is.get()[a] * t;
    double row_min = 0.0;
    for (int64_t b = 0; b < mt; ++b) {
      const double D = std::sqrt(squared_distance(xs, Ut + It.get()[b] * t, t));
      if (b == 0 || D < row_min) row_min = D;
      if (a == 0 || D < col_min.get()[b]) col_min.get()[b] = D;
    }
    row_min_sum += row_min;
  }
  double col_min_sum = 0.0;
  for (int64_t b = 0; b < mt; ++b) col_min_sum += col_min.get()[b];
  const double a_mean = row_min_sum / static_cast<double>(ms);
  const double b_mean = col_min_sum / static_cast<double>(mt);
  out.spread_distance = d + 0.5 * (a_mean + b_mean);
}

}  // namespace

qmx_status_t qmx_transfer_metrics_compute_impl(const double* Xs, int64_t ns, int64_t ps, const double* Xt, int64_t nt,
                                               int64_t pt, int32_t n_components, int32_t k_neighbors, uint64_t seed,
                                               qmx_transfer_metrics_t* out) noexcept {
  if (Xt == nullptr || out == nullptr || Xs == nullptr) return QMX_STATUS_NULL_POINTER;
  if (ns <= 1 || nt <= 1 || ps < 1 || pt < 1 || n_components <= 0 || k_neighbors <= 1) {
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  *out = qmx_transfer_metrics_t{kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN};

  DomainPca src, tgt;
  if (const qmx_status_t s = domain_pca(Xs, ns, ps, n_components, src); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s = domain_pca(Xt, nt, pt, n_components, tgt); s != QMX_STATUS_OK) return s;
  out->evr_source = src.evr;
  out->evr_target = tgt.evr;

  const int64_t t = std::min(src.k, tgt.k);
  if (t < 1) return QMX_STATUS_OK;
  Scratch Us = leading_columns(src.scores.get(), ns, src.k, t);
  Scratch Ut = leading_columns(tgt.scores.get(), nt, tgt.k, t);
  Scratch Ps = leading_columns(src.components.get(), ps, src.k, t);
  Scratch Pt = leading_columns(tgt.components.get(), pt, tgt.k, t);
  if (!Us || !Ut || !Ps || !Pt) return QMX_STATUS_OUT_OF_MEMORY;

  double centroid2 = 0.0;
  for (int64_t j = 0; j < t; ++j) {
    double sum_s = 0.0, sum_t = 0.0;
    for (int64_t i = 0; i < ns; ++i) sum_s += Us.get()[i * t + j];
    for (int64_t i = 0; i < nt; ++i) sum_t += Ut.get()[i * t + j];
    const double diff = sum_s / static_cast<double>(ns) - sum_t / static_cast<double>(nt);
    centroid2 += diff * diff;
  }
  out->centroid_distance = std::sqrt(centroid2);

  {
    Scratch C(2 * t, t, false);
    if (C && cov_zz(Us.get(), ns, t, C.get()) == 0 && cov_zz(Ut.get(), nt, t, C.get() + t * t) == 0) {
      covariance_alignment(C.get(), C.get() + t * t, t, *out);
    }
  }

  if (ps == pt) grassmann(Ps.get(), Pt.get(), ps, t, *out);

  const int64_t m = std::min(ns, nt);
  if (m > 1) {
    procrustes(Us.get(), Ut.get(), m, t, *out);
    if (m > 3) trustworthiness(Us.get(), Ut.get(), m, t, k_neighbors, *out);
  }

  spread(Us.get(), ns, Ut.get(), nt, t, seed, *out);
  return QMX_STATUS_OK;
}
