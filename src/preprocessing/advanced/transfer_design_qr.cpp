#include "preprocessing/advanced/transfer_design_qr.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/simd.hpp"
#include "numerics/qr.hpp"
#include "numerics/rounding_bounds.hpp"

namespace qmx::pp::advanced {

namespace {

namespace simd = qmx::simd;

// Whether the stacked system M = [design; diag(roots)] (rows x cols, squares the sum of its
// squared entries) is lifted by its roots beyond what Householder QR and the triangular solves
// round. M^T M is the design's Gram matrix plus diag(roots^2), so sigma_min(M) is at least the
// smallest root. Householder QR is columnwise backward stable: the computed R is the exact
// factor of M + dM, each step perturbing a column by at most gamma_(c rows) of it (Higham,
// Accuracy and Stability of Numerical Algorithms, Lemmas 19.2-19.3, Theorem 19.4); c = 16
// covers forming the reflector (its norm, scalar and vector) and applying it. Over cols steps,
// with the solves' own gamma_cols |R|, ||dM||_F is within gamma_(16 cols (rows + 1)) ||M||_F,
// which also covers the rounding of `squares` and of its root. While the smallest root exceeds
// that, M + dM keeps sigma_min above 0: the factored system is regular, and its solution is
// the exact solution for data within that backward error.
bool stacked_is_lifted(double smallest_root, double squares, int64_t rows, int64_t cols) noexcept {
  const double k = 16.0 * static_cast<double>(cols) * static_cast<double>(rows + 1);
  const double ku = k * numerics::kUnitRoundoff;
  if (!(ku < 0.5)) return false;
  const double gamma = ku / (1.0 - ku);
  return smallest_root > numerics::kBoundSlack * ((gamma * (1.0 + gamma)) * std::sqrt(squares));
}

// |D R^-1|_F for the factor R (upper triangle of the first cols rows of `R`, row stride ld) of
// a matrix whose columns have the sums of squares `squares` (D their norms): at least
// 1 / sigma_min(R D^-1), within sqrt(cols) of it. R^-1 by back substitution on each e_j, a
// column at a time into `inverse` (cols doubles of scratch).
double scaled_inverse_norm(const double* R, int64_t ld, int64_t cols, const double* squares, double* inverse) noexcept {
  double sum = 0.0;
  for (int64_t j = 0; j < cols; ++j) {
    for (int64_t i = j; i >= 0; --i) {
      double x = i == j ? 1.0 : 0.0;
      for (int64_t l = i + 1; l <= j; ++l) x -= R[i * ld + l] * inverse[l];
      inverse[i] = x / R[i * ld + i];
      const double d = std::sqrt(squares[i]) * inverse[i];
      sum += d * d;
    }
  }
  return std::sqrt(sum);
}

// Whether the factored system is lifted beyond its rounding by the data as well as by the
// roots, when the roots alone do not show it: the same backward error read column by column.
// Householder QR is columnwise backward stable, the computed R the exact factor of M + dM with
// each column of dM within gamma_(c rows) of M's (the lemmas above), so with D the columns'
// norms (`squares`, each column's sum of squares) |dM D^-1|_F is within gamma sqrt(cols). The
// R D^-1 of M + dM is the computed R's; sigma_min(R D^-1) is at least 1 / |D R^-1|_F
// (`inverse_norm`). Twice gamma sqrt(cols) below that, M itself keeps sigma_min(M D^-1) above
// its rounding. (A column in units of its own beside the rest, or rows that fix what the
// roots barely lift: the roots alone are a bound far below what the data hold.) The computed
// inverse is off by at most cols u cond(R D^-1) of itself, within 1/32 wherever the test can
// pass: twice the margin covers it.
bool factor_is_lifted(double inverse_norm, int64_t cols, int64_t rows) noexcept {
  const double k = 16.0 * static_cast<double>(cols) * static_cast<double>(rows + 1);
  const double ku = k * numerics::kUnitRoundoff;
  if (!(ku < 0.5)) return false;
  const double gamma = ku / (1.0 - ku);
  const double limit = 4.0 * numerics::kBoundSlack * (gamma * std::sqrt(static_cast<double>(cols)));
  return limit * inverse_norm < 1.0;
}

// The share of its own norm a column of a design must keep beyond the directions chosen before it
// to count as a direction of its own: twice u sqrt(rows cols). Householder QR's roundings, each
// within u of the values it touches and independent of one another, add in quadrature along any
// one direction, to about u sqrt(rows cols) of a column's size; the worst case, some 16 cols rows
// u, would take columns whose difference the values still hold to some hundreds of u (copies
// 1e-12 of their size apart, a block's tail 1e-10 below its head) for rounding. A column that
// repeats others in its values (a copy or a multiple, a constant beside the intercept's) keeps
// a few u of itself, and one that is a rounded combination of others about u.
double direction_level(int64_t rows, int64_t cols) noexcept {
  return 2.0 * numerics::kUnitRoundoff * std::sqrt(static_cast<double>(rows) * static_cast<double>(cols));
}

// Column c of the column-major `to` (stride ld), rows 0 .. n_rows - 1, takes value c of the rows
// from + row(k) stride (row(k) the k-th listed, all in order when `listed` is null), c < cols:
// a square block of lanes turned at a time.
template <class V>
QMX_ALWAYS_INLINE void columns_of_rows(const double* from, int64_t stride, const int64_t* listed, int64_t n_rows,
                                       int64_t cols, double* to, int64_t ld) noexcept {
  constexpr int64_t kL = simd::kLanes<V>;
  const auto row = [&](int64_t k) { return from + (listed != nullptr ? listed[k] : k) * stride; };
  int64_t k = 0;
  for (; k + kL <= n_rows; k += kL) {
    const double* r[kL];
#pragma GCC unroll 4
    for (int64_t l = 0; l < kL; ++l) r[l] = row(k + l);
    int64_t c = 0;
    for (; c + kL <= cols; c += kL) {
      V v[kL];
      simd::load_rows_transposed<V>(r, v);
#pragma GCC unroll 4
      for (int64_t l = 0; l < kL; ++l) {
        simd::store<V>(to + (c + l) * ld + k, v[l]);
        r[l] += kL;
      }
    }
    // r[l] is now at value c of its row.
    for (int64_t t = 0; c + t < cols; ++t) {
#pragma GCC unroll 4
      for (int64_t l = 0; l < kL; ++l) to[(c + t) * ld + k + l] = r[l][t];
    }
  }
  for (; k < n_rows; ++k) {
    const double* x = row(k);
    for (int64_t c = 0; c < cols; ++c) to[c * ld + k] = x[c];
  }
}

using ColumnsOfRows = void (*)(const double*, int64_t, const int64_t*, int64_t, int64_t, double*, int64_t) noexcept;

void columns_of_rows_baseline(const double* from, int64_t stride, const int64_t* listed, int64_t n_rows, int64_t cols,
                              double* to, int64_t ld) noexcept {
  columns_of_rows<simd::V2>(from, stride, listed, n_rows, cols, to, ld);
}

QMX_TARGET_AVX2 void columns_of_rows_avx2(const double* from, int64_t stride, const int64_t* listed, int64_t n_rows,
                                          int64_t cols, double* to, int64_t ld) noexcept {
  columns_of_rows<simd::V4>(from, stride, listed, n_rows, cols, to, ld);
}

// Reflector i of a Householder factorisation (qmx_householder_qr's layout: the vector below
// the diagonal of column i of the row-major `M` with row stride ld, an implicit leading 1,
// scalar t) applied to rows i .. height - 1 of the row-major block `rhs` of q columns, each
// column as qmx_apply_qt takes it. `w` holds q doubles of scratch.
template <class V>
QMX_ALWAYS_INLINE void reflect_lanes(const double* M, int64_t ld, int64_t height, int64_t i, double t, double* rhs,
                                     int64_t q, double* w) noexcept {
  if (t == 0.0) return;
  double* head = rhs + i * q;
  std::copy(head, head + q, w);
  for (int64_t r = i + 1; r < height; ++r) simd::add_scaled<V>(w, rhs + r * q, M[r * ld + i], q);
  for (int64_t c = 0; c < q; ++c) {
    w[c] *= t;
    head[c] -= w[c];
  }
  for (int64_t r = i + 1; r < height; ++r) simd::subtract_scaled<V>(rhs + r * q, w, M[r * ld + i], q);
}

using Reflect = void (*)(const double*, int64_t, int64_t, int64_t, double, double*, int64_t, double*) noexcept;

void reflect_baseline(const double* M, int64_t ld, int64_t height, int64_t i, double t, double* rhs, int64_t q,
                      double* w) noexcept {
  reflect_lanes<simd::V2>(M, ld, height, i, t, rhs, q, w);
}

QMX_TARGET_AVX2 void reflect_avx2(const double* M, int64_t ld, int64_t height, int64_t i, double t, double* rhs,
                                  int64_t q, double* w) noexcept {
  reflect_lanes<simd::V4>(M, ld, height, i, t, rhs, q, w);
}

Reflect reflect_for_this_processor() noexcept {
  return simd::native_isa() == simd::Isa::kAvx2 ? reflect_avx2 : reflect_baseline;
}

}  // namespace

// B = Z^T (Z Z^T + delta I)^-1 Y for the n rows z_i (p values each, row-major Z) and the n x q
// row-major Y, through the Householder QR of M = [Z^T; sqrt(delta) I]: M^T M is that matrix and
// Z^T is the first p rows of Q R, so B is the first p rows of Q R^-T Y. Forming Z Z^T holds
// each entry to u |z_i| |z_j|, and two rows a little apart differ there only in what that
// rounds away; R keeps their difference to u of the rows. Nor is B summed from the rows: with
// such rows (Z Z^T + delta I)^-1 Y is large along their difference, and Z^T of it cancels to
// what it rounds; Q R^-T Y takes only orthogonal steps on a vector of the map's own size.
// Raises 7 where neither the shift nor the factor shows the stacked rows lifted beyond what QR
// rounds.
void shifted_rows_by_qr(DesignQrWork& work, const double* Z, int64_t n, int64_t p, double delta, const double* Y,
                        int64_t q, std::vector<double>& B) {
  const double root = std::sqrt(delta);
  const int64_t height = p + n;
  // Z^T, p x n, for the ridge factorisation of [Z^T; root I].
  std::vector<double>& Zt = work.rhs;
  Zt.resize(element_count(p, n));
  std::vector<double>& column_squares = work.column_squares;
  column_squares.assign(static_cast<size_t>(n), 0.0);
  double squares = 0.0;
  for (int64_t i = 0; i < n; ++i) {
    const double* z = Z + i * p;
    double column = 0.0;
    for (int64_t a = 0; a < p; ++a) {
      Zt[static_cast<size_t>(a * n + i)] = z[a];
      squares += z[a] * z[a];
      column += z[a] * z[a];
    }
    squares += root * root;
    column_squares[static_cast<size_t>(i)] = column + root * root;
  }
  const bool lifted_by_root = stacked_is_lifted(root, squares, height, n);
  std::vector<double>& M = work.stacked;
  M.resize(element_count(height, n));
  work.tau.resize(static_cast<size_t>(n));
  std::vector<double> scratch(static_cast<size_t>(std::max<int64_t>(qmx_householder_qr_ridge_work(p, n), n)));
  if (qmx_householder_qr_ridge(Zt.data(), p, n, root, M.data(), work.tau.data(), scratch.data()) != QMX_STATUS_OK) {
    raise_status(QMX_STATUS_NUMERICAL_FAILURE);
  }
  if (!lifted_by_root &&
      !factor_is_lifted(scaled_inverse_norm(M.data(), n, n, column_squares.data(), scratch.data()), n, height)) {
    raise_status(QMX_STATUS_NUMERICAL_FAILURE);
  }
  // W = R^-T Y: forward substitution with R^T (R's upper triangle, row stride n), in [W; 0].
  std::vector<double>& rhs = work.rhs;
  rhs.assign(element_count(height, q), 0.0);
  std::copy(Y, Y + n * q, rhs.begin());
  for (int64_t i = 0; i < n; ++i) {
    double* wi = rhs.data() + i * q;
    for (int64_t k = 0; k < i; ++k) {
      const double r = M[static_cast<size_t>(k * n + i)];
      const double* wk = rhs.data() + k * q;
      for (int64_t t = 0; t < q; ++t) wi[t] -= r * wk[t];
    }
    const double d = M[static_cast<size_t>(i * n + i)];
    for (int64_t t = 0; t < q; ++t) wi[t] /= d;
  }
  // Q [W; 0]: the reflectors in reverse order. Reflector i is zero beyond row p + i, where
  // the penalty rows it has not reached lie.
  std::vector<double> w(static_cast<size_t>(q));
  const Reflect reflect = reflect_for_this_processor();
  for (int64_t i = n - 1; i >= 0; --i) {
    reflect(M.data(), n, p + i + 1, i, work.tau[static_cast<size_t>(i)], rhs.data(), q, w.data());
  }
  B.assign(rhs.begin(), rhs.begin() + p * q);
}

int64_t least_squares_from_design(DesignQrWork& work, const MatrixIn& X, const MatrixIn& Y,
                               const std::vector<int64_t>* rows, int64_t n_rows, int64_t first_col, int64_t m,
                               bool fit_intercept, double column, double root, double intercept_root,
                               const SpannedColumns& spanned, std::vector<double>& B) {
  const int64_t p = m + (fit_intercept ? 1 : 0);
  const int64_t q = Y.cols;
  // The spanned columns go last among the candidates, after the intercept's.
  const int64_t free_columns = m - spanned.count;
  const int64_t first_spanned = p - spanned.count;
  const bool stacked = root > 0.0;
  const int64_t height = n_rows + (stacked ? p : 0);
  const int64_t width = p + q;
  // The working columns, column-major: the window's own, the intercept's, the spanned ones,
  // then Y's; row_of[k] is the row of B that working column k solves for.
  std::vector<int64_t>& row_of = work.order;
  row_of.resize(static_cast<size_t>(p));
  for (int64_t k = 0; k < free_columns; ++k) row_of[static_cast<size_t>(k)] = k;
  if (fit_intercept) row_of[static_cast<size_t>(free_columns)] = m;
  for (int64_t t = 0; t < spanned.count; ++t) row_of[static_cast<size_t>(first_spanned + t)] = free_columns + t;
  // Every entry of W is written: the rows' values a block at a time, then the roots' rows.
  auto& W = work.design;
  W.resize(element_count(height, width));
  const int64_t* listed = rows != nullptr ? rows->data() : nullptr;
  const ColumnsOfRows columns =
      simd::native_isa() == simd::Isa::kAvx2 ? columns_of_rows_avx2 : columns_of_rows_baseline;
  const double* x0 = X.data + first_col;
  columns(x0, X.cols, listed, n_rows, free_columns, W.data(), height);
  if (fit_intercept) std::fill_n(W.data() + free_columns * height, n_rows, column);
  columns(x0 + free_columns, X.cols, listed, n_rows, spanned.count, W.data() + first_spanned * height, height);
  columns(Y.data, q, listed, n_rows, q, W.data() + p * height, height);
  if (stacked) {
    for (int64_t j = 0; j < width; ++j) std::fill_n(W.data() + j * height + n_rows, height - n_rows, 0.0);
    for (int64_t k = 0; k < p; ++k) {
      const bool intercept = row_of[static_cast<size_t>(k)] == m;
      W[static_cast<size_t>(k * height + n_rows + k)] = intercept ? intercept_root : root;
    }
  }
  work.perm.resize(static_cast<size_t>(p));
  const int64_t* perm = work.perm.data();
  work.tau.resize(static_cast<size_t>(p));
  std::vector<double>& scratch = work.column_squares;
  scratch.resize(static_cast<size_t>(qmx_householder_qr_pivoted_work(p)));
  const numerics::PivotLater later{spanned.count, spanned.picks, spanned.rounding};
  const int64_t rank = qmx_householder_qr_pivoted(W.data(), height, width, height, p, direction_level(height, p),
                                                  later, work.perm.data(), work.tau.data(), scratch.data());
  // R11^-1 [R12 C]: the columns left out in terms of those taken, and the basic solution, which
  // is 0 on the columns left out. x (p x q, column-major) in B's row order.
  qmx_back_substitute(W.data(), height, rank, rank, width);
  std::vector<double>& x = work.rhs;
  x.assign(element_count(p, q), 0.0);
  for (int64_t t = 0; t < q; ++t) {
    const double* c = W.data() + (p + t) * height;
    for (int64_t i = 0; i < rank; ++i) x[static_cast<size_t>(t * p + row_of[static_cast<size_t>(perm[i])])] = c[i];
  }
  const int64_t e = p - rank;
  if (e > 0) {
    // The null directions, one per column left out: that column less its combination of those
    // taken, as the factor measures it; for a spanned column whose combination the caller knows,
    // that combination itself (the factor holds it only to what the column's own values round,
    // which beside columns in units far below the spanned column's is no digit at all).
    std::vector<double>& N = work.null_directions;
    N.assign(element_count(p, e), 0.0);
    for (int64_t t = 0; t < e; ++t) {
      double* n = N.data() + t * p;
      const int64_t k = perm[static_cast<size_t>(rank + t)];
      n[row_of[static_cast<size_t>(k)]] = 1.0;
      if (k >= first_spanned && spanned.relation != nullptr) {
        const int64_t c = k - first_spanned;
        for (int64_t j = 0; j < free_columns; ++j) n[j] = -spanned.relation[j * spanned.count + c];
        if (fit_intercept) n[m] = -spanned.relation[free_columns * spanned.count + c] / column;
        continue;
      }
      const double* v = W.data() + (rank + t) * height;
      for (int64_t i = 0; i < rank; ++i) n[row_of[static_cast<size_t>(perm[i])]] = -v[i];
    }
    scratch.resize(static_cast<size_t>(qmx_least_norm_work(p, q, e)));
    work.null_order.resize(static_cast<size_t>(e));
    qmx_least_norm(x.data(), p, q, N.data(), e, scratch.data(), work.null_order.data());
  }
  B.resize(element_count(p, q));
  for (int64_t i = 0; i < p; ++i) {
    for (int64_t t = 0; t < q; ++t) B[static_cast<size_t>(i * q + t)] = x[static_cast<size_t>(t * p + i)];
  }
  return rank;
}

}  // namespace qmx::pp::advanced
