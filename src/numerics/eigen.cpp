#include "numerics/eigen.hpp"

#include <cmath>
#include <cstring>
#include <utility>

#include "core/c_scratch.hpp"
#include "core/simd.hpp"

using qmx::core::Scratch;

namespace qmx::numerics {
namespace {

constexpr double kMachineEps = 0x1.0p-52;

// Two doubles operated on lane by lane; each lane's arithmetic is the scalar arithmetic, so
// lanes keep a scalar loop's bits.
using simd::V2;
inline V2 load2(const double* p) noexcept { return simd::load<V2>(p); }
inline void store2(double* p, V2 v) noexcept { simd::store<V2>(p, v); }

// Lane sums of x y over n pairs of entries, two pairs a step; each lane adds its products one
// at a time, in order.
inline V2 lane_dot(const double* __restrict x, const double* __restrict y, int64_t n) noexcept {
  V2 g{0.0, 0.0};
  int64_t k = 0;
  for (; k + 2 <= n; k += 2) {
    g += load2(x + 2 * k) * load2(y + 2 * k);
    g += load2(x + 2 * k + 2) * load2(y + 2 * k + 2);
  }
  if (k < n) g += load2(x + 2 * k) * load2(y + 2 * k);
  return g;
}

// x, y <- c x - s y, s x + c y over n pairs of entries, two pairs a step, adding the new
// entries' squares to sx and sy lane by lane in order.
inline void lane_turn(double* __restrict x, double* __restrict y, int64_t n, V2 c, V2 s, V2& sx, V2& sy) noexcept {
  const auto step = [&](int64_t at) {
    const V2 a = load2(x + at);
    const V2 b = load2(y + at);
    const V2 na = c * a - s * b;
    const V2 nb = s * a + c * b;
    store2(x + at, na);
    store2(y + at, nb);
    sx += na * na;
    sy += nb * nb;
  };
  int64_t k = 0;
  for (; k + 2 <= n; k += 2) {
    step(2 * k);
    step(2 * k + 2);
  }
  if (k < n) step(2 * k);
}

// x, y <- c x - s y, s x + c y over n entries, two blocks of lanes a step.
template <class V = V2>
QMX_ALWAYS_INLINE void rotate_pair(double* __restrict x, double* __restrict y, int64_t n, double c,
                                   double s) noexcept {
  constexpr int64_t kLanes = simd::kLanes<V>;
  const V cv = simd::splat<V>(c);
  const V sv = simd::splat<V>(s);
  int64_t k = 0;
  for (; k + 2 * kLanes <= n; k += 2 * kLanes) {
    const V a0 = simd::load<V>(x + k), a1 = simd::load<V>(x + k + kLanes);
    const V b0 = simd::load<V>(y + k), b1 = simd::load<V>(y + k + kLanes);
    simd::store<V>(x + k, cv * a0 - sv * b0);
    simd::store<V>(x + k + kLanes, cv * a1 - sv * b1);
    simd::store<V>(y + k, sv * a0 + cv * b0);
    simd::store<V>(y + k + kLanes, sv * a1 + cv * b1);
  }
  for (; k < n; ++k) {
    const double a = x[k];
    const double b = y[k];
    x[k] = c * a - s * b;
    y[k] = s * a + c * b;
  }
}

constexpr int kMaxQlIterations = 64;

// Square in-place transpose.
void transpose_square(double* Z, int64_t n) noexcept {
  for (int64_t i = 0; i < n; ++i)
    for (int64_t j = i + 1; j < n; ++j) std::swap(Z[i * n + j], Z[j * n + i]);
}

// x[k] -= a y[k] + b w[k] over n entries, as many at a time as V has lanes.
template <class V>
QMX_ALWAYS_INLINE void subtract_two(double* __restrict x, double a, const double* __restrict y, double b,
                                    const double* __restrict w, int64_t n) noexcept {
  constexpr int64_t kLanes = simd::kLanes<V>;
  const V av = simd::splat<V>(a);
  const V bv = simd::splat<V>(b);
  int64_t k = 0;
  for (; k + kLanes <= n; k += kLanes) {
    simd::store<V>(x + k, simd::load<V>(x + k) - (av * simd::load<V>(y + k) + bv * simd::load<V>(w + k)));
  }
  for (; k < n; ++k) x[k] -= (a * y[k] + b * w[k]);
}

// Householder reduction to tridiagonal form with the transformations accumulated in Z
// (tred2): d gets the diagonal, e the sub-diagonal in e[1..n-1]. g is n doubles of scratch.
// The row updates run as many entries at a time as V has lanes, each entry's arithmetic
// that of the scalar loop.
template <class V>
QMX_ALWAYS_INLINE void tridiagonalize(int64_t n, double* Z, double* d, double* e, double* g_row) noexcept {
  auto z = [Z, n](int64_t i, int64_t j) -> double& { return Z[i * n + j]; };
  for (int64_t i = n - 1; i >= 1; --i) {
    const int64_t l = i - 1;
    double h = 0.0;
    double scale = 0.0;
    if (l > 0) {
      for (int64_t k = 0; k < i; ++k) scale += std::fabs(z(i, k));
    }
    if (l > 0 && scale > 0.0) {
      for (int64_t k = 0; k < i; ++k) {
        z(i, k) /= scale;
        h += z(i, k) * z(i, k);
      }
      double f = z(i, l);
      double g = f >= 0.0 ? -std::sqrt(h) : std::sqrt(h);
      e[i] = scale * g;
      h -= f * g;
      z(i, l) = f - g;
      f = 0.0;
      for (int64_t j = 0; j < i; ++j) {
        z(j, i) = z(i, j) / h;
        g = 0.0;
        for (int64_t k = 0; k <= j; ++k) g += z(j, k) * z(i, k);
        for (int64_t k = j + 1; k < i; ++k) g += z(k, j) * z(i, k);
        e[j] = g / h;
        f += e[j] * z(i, j);
      }
      const double hh = f / (h + h);
      for (int64_t j = 0; j < i; ++j) {
        f = z(i, j);
        e[j] = g = e[j] - hh * f;
        subtract_two<V>(Z + j * n, f, e, g, Z + i * n, j + 1);
      }
    } else {
      // Row 1, or nothing to annihilate (a zero or non-finite scale).
      e[i] = z(i, l);
    }
    d[i] = h;
  }
  d[0] = 0.0;
  e[0] = 0.0;

  // Accumulate the transformations. Every g_j reads row i and column j only, and the
  // updates touch rows above i, so all g_j are formed first, row by row (each still
  // summed over k in order), and the updates follow: same values, contiguous access.
  for (int64_t i = 0; i < n; ++i) {
    if (d[i] != 0.0) {
      for (int64_t j = 0; j < i; ++j) g_row[j] = 0.0;
      for (int64_t k = 0; k < i; ++k) simd::add_scaled<V>(g_row, Z + k * n, z(i, k), i);
      for (int64_t k = 0; k < i; ++k) simd::subtract_scaled<V>(Z + k * n, g_row, z(k, i), i);
    }
    d[i] = z(i, i);
    z(i, i) = 1.0;
    for (int64_t j = 0; j < i; ++j) z(j, i) = z(i, j) = 0.0;
  }
}

void tridiagonalize_baseline(int64_t n, double* Z, double* d, double* e, double* g_row) noexcept {
  tridiagonalize<simd::V2>(n, Z, d, e, g_row);
}

QMX_TARGET_AVX2 void tridiagonalize_avx2(int64_t n, double* Z, double* d, double* e, double* g_row) noexcept {
  tridiagonalize<simd::V4>(n, Z, d, e, g_row);
}

// QL on the tridiagonal of tridiagonalize (e[1..n-1]): the shared solver with the test of
// off-diagonals against their own pair of diagonal entries at the machine epsilon.
qmx_status_t ql_implicit(int64_t n, double* Zt, double* d, double* e) noexcept {
  for (int64_t i = 1; i < n; ++i) e[i - 1] = e[i];
  e[n - 1] = 0.0;
  return ql_implicit_shifts(n, Zt, d, e, kMachineEps, 0.0, kMaxQlIterations) ? QMX_STATUS_OK
                                                                             : QMX_STATUS_CONVERGENCE_FAILED;
}

}  // namespace

namespace {

// The QL iteration of ql_implicit_shifts, its eigenvector rotations taken a block of lanes at
// a time: every entry sees the scalar operations, so every build gives the same bits.
template <class V>
QMX_ALWAYS_INLINE bool ql_with(int64_t n, double* Zt, double* d, double* e, double relative, double absolute,
                               int max_sweeps) noexcept {
  for (int64_t l = 0; l < n; ++l) {
    int sweeps = 0;
    for (;;) {
      int64_t m = l;
      for (; m < n - 1; ++m) {
        const double dd = std::fabs(d[m]) + std::fabs(d[m + 1]);
        if (std::fabs(e[m]) <= relative * dd || std::fabs(e[m]) <= absolute) break;
      }
      if (m == l) break;
      if (sweeps == max_sweeps) return false;
      ++sweeps;
      double g = (d[l + 1] - d[l]) / (2.0 * e[l]);
      double r = std::hypot(g, 1.0);
      g = (d[m] - d[l]) + e[l] / (g + (g >= 0.0 ? r : -r));
      double s = 1.0;
      double c = 1.0;
      double p = 0.0;
      bool underflow = false;
      for (int64_t i = m - 1; i >= l; --i) {
        const double f = s * e[i];
        const double b = c * e[i];
        r = std::hypot(f, g);
        e[i + 1] = r;
        if (r == 0.0) {
          // The rotation underflowed: deflate and search for the split point again.
          d[i + 1] -= p;
          e[m] = 0.0;
          underflow = true;
          break;
        }
        s = f / r;
        c = g / r;
        g = d[i + 1] - p;
        r = (d[i] - g) * s + 2.0 * c * b;
        p = s * r;
        d[i + 1] = g + p;
        g = c * r - b;
        rotate_pair<V>(Zt + i * n, Zt + (i + 1) * n, n, c, s);
      }
      if (underflow) continue;
      d[l] -= p;
      e[l] = g;
      e[m] = 0.0;
    }
  }
  return true;
}

bool ql_baseline(int64_t n, double* Zt, double* d, double* e, double relative, double absolute,
                 int max_sweeps) noexcept {
  return ql_with<V2>(n, Zt, d, e, relative, absolute, max_sweeps);
}

QMX_TARGET_AVX2 bool ql_avx2(int64_t n, double* Zt, double* d, double* e, double relative, double absolute,
                             int max_sweeps) noexcept {
  return ql_with<simd::V4>(n, Zt, d, e, relative, absolute, max_sweeps);
}

}  // namespace

bool ql_implicit_shifts(int64_t n, double* Zt, double* d, double* e, double relative, double absolute,
                        int max_sweeps, simd::Isa isa) noexcept {
  return (isa == simd::Isa::kAvx2 ? ql_avx2 : ql_baseline)(n, Zt, d, e, relative, absolute, max_sweeps);
}

bool ql_implicit_shifts(int64_t n, double* Zt, double* d, double* e, double relative, double absolute,
                        int max_sweeps) noexcept {
  return ql_implicit_shifts(n, Zt, d, e, relative, absolute, max_sweeps, simd::native_isa());
}

qmx_status_t symmetric_eigh(const double* A, int64_t n, double* d, double* Z) noexcept {
  for (int64_t i = 0; i < n; ++i) std::memcpy(Z + i * n, A + i * n, static_cast<size_t>(n) * sizeof(double));
  // The off-diagonal e and, behind it, one row of scratch for the accumulation step.
  Scratch work(n, 2, false);
  if (!work) return QMX_STATUS_OUT_OF_MEMORY;
  double* e = work.get();
  (simd::native_isa() == simd::Isa::kAvx2 ? tridiagonalize_avx2 : tridiagonalize_baseline)(n, Z, d, e, e + n);
  transpose_square(Z, n);
  const qmx_status_t status = ql_implicit(n, Z, d, e);
  transpose_square(Z, n);
  return status;
}

qmx_status_t weighted_gram_eigh(const double* A, int64_t na, double a, const double* B, int64_t nb, double b,
                                int64_t p, double* d, double* VT, bool null_by_carried) noexcept {
  constexpr int kMaxJacobiSweeps = 60;
  const int64_t m = na + nb;
  // The stacked rows column by column (column j at j m), so that a rotation streams through
  // two columns. The first `both` rows of A and of B sit interleaved (A row k at 2k, B row k
  // at 2k + 1), the longer one's remaining rows after them: one two-lane vector then carries
  // a column's sum over A's rows and its sum over B's, each lane adding its rows in order.
  const int64_t both = na < nb ? na : nb;
  const int64_t tail = m - 2 * both;
  const bool tail_of_a = na > both;
  Scratch columns(p, m, false);
  Scratch squares(p, 2, false);
  if (!columns || !squares) return QMX_STATUS_OUT_OF_MEMORY;
  double* Z = columns.get();
  double* sa = squares.get();
  double* sb = sa + p;
  const double* T = tail_of_a ? A : B;
  for (int64_t j = 0; j < p; ++j) {
    double* z = Z + j * m;
    for (int64_t k = 0; k < both; ++k) {
      z[2 * k] = A[k * p + j];
      z[2 * k + 1] = B[k * p + j];
    }
    for (int64_t r = 0; r < tail; ++r) z[2 * both + r] = T[(both + r) * p + j];
    const V2 ss = lane_dot(z, z, both);
    double st = tail_of_a ? ss[0] : ss[1];
    for (int64_t r = 2 * both; r < m; ++r) st += z[r] * z[r];
    sa[j] = tail_of_a ? st : ss[0];
    sb[j] = tail_of_a ? ss[1] : st;
  }
  for (int64_t i = 0; i < p * p; ++i) VT[i] = 0.0;
  for (int64_t i = 0; i < p; ++i) VT[i * p + i] = 1.0;
  const double tol = 4.0 * 0x1p-53 * std::sqrt(static_cast<double>(m));
  const double ua = std::fabs(a);
  const double ub = std::fabs(b);
  // A column no larger than the rows' rounding can leave in it holds a null direction of S
  // (with more columns than rows, every column past the rows' rank ends so): it takes no
  // further turn, as no pair with it can be made orthogonal beyond that rounding.
  double total = 0.0;
  for (int64_t j = 0; j < p; ++j) total += ua * sa[j] + ub * sb[j];
  const double null_size = tol * tol * total;
  // What the rotations carried into each column, sum_a |v_a| |z_a| with |z_a| the columns'
  // starting norms; -1 marks a column turned since it was last measured. All the columns'
  // norms bound it, so only a column within null_size needs measuring.
  Scratch own;
  if (null_by_carried) {
    own = Scratch(p, 2, false);
    if (!own) return QMX_STATUS_OUT_OF_MEMORY;
  }
  double* start = own.get();
  double* carried = null_by_carried ? start + p : nullptr;
  for (int64_t j = 0; null_by_carried && j < p; ++j) {
    start[j] = std::sqrt(ua * sa[j] + ub * sb[j]);
    carried[j] = -1.0;
  }
  const auto is_null = [&](int64_t j, double plain) {
    if (plain > null_size) return false;
    if (!null_by_carried) return true;
    if (carried[j] < 0.0) {
      const double* v = VT + j * p;
      double c = 0.0;
      for (int64_t k = 0; k < p; ++k) c += std::fabs(v[k]) * start[k];
      carried[j] = c;
    }
    const double rounding = tol * carried[j];
    return plain <= rounding * rounding;
  };
  bool converged = false;
  for (int sweep = 0; sweep < kMaxJacobiSweeps && !converged; ++sweep) {
    bool rotated = false;
    for (int64_t i = 0; i + 1 < p; ++i) {
      double* zi = Z + i * m;
      for (int64_t j = i + 1; j < p; ++j) {
        double* zj = Z + j * m;
        const double plain_i = ua * sa[i] + ub * sb[i];
        const double plain_j = ua * sa[j] + ub * sb[j];
        if (is_null(i, plain_i) || is_null(j, plain_j)) continue;
        const V2 g = lane_dot(zi, zj, both);
        double gt = tail_of_a ? g[0] : g[1];
        for (int64_t r = 2 * both; r < m; ++r) gt += zi[r] * zj[r];
        const double ga = tail_of_a ? gt : g[0];
        const double gb = tail_of_a ? g[1] : gt;
        const double gamma = a * ga + b * gb;
        const double size = std::sqrt(plain_i) * std::sqrt(plain_j);
        if (std::fabs(gamma) <= tol * size) continue;  // NaN rotates, and ends as 8
        // The rotation that diagonalises [[alpha, gamma], [gamma, beta]] (Rutishauser's
        // smaller angle); hypot keeps zeta^2 inside the doubles.
        const double alpha = a * sa[i] + b * sb[i];
        const double beta = a * sa[j] + b * sb[j];
        const double zeta = (beta - alpha) / (2.0 * gamma);
        const double t = (zeta >= 0.0 ? 1.0 : -1.0) / (std::fabs(zeta) + std::hypot(1.0, zeta));
        const double c = 1.0 / std::sqrt(1.0 + t * t);
        const double s = c * t;
        // Both columns turned, with their new sums of squares.
        V2 si{0.0, 0.0};
        V2 sj{0.0, 0.0};
        lane_turn(zi, zj, both, V2{c, c}, V2{s, s}, si, sj);
        double ti = tail_of_a ? si[0] : si[1];
        double tj = tail_of_a ? sj[0] : sj[1];
        for (int64_t r = 2 * both; r < m; ++r) {
          const double x = zi[r];
          const double y = zj[r];
          zi[r] = c * x - s * y;
          zj[r] = s * x + c * y;
          ti += zi[r] * zi[r];
          tj += zj[r] * zj[r];
        }
        sa[i] = tail_of_a ? ti : si[0];
        sb[i] = tail_of_a ? si[1] : ti;
        sa[j] = tail_of_a ? tj : sj[0];
        sb[j] = tail_of_a ? sj[1] : tj;
        rotate_pair(VT + i * p, VT + j * p, p, c, s);
        if (null_by_carried) carried[i] = carried[j] = -1.0;
        rotated = true;
      }
    }
    converged = !rotated;
  }
  if (!converged) return QMX_STATUS_CONVERGENCE_FAILED;
  for (int64_t k = 0; k < p; ++k) d[k] = a * sa[k] + b * sb[k];
  return QMX_STATUS_OK;
}

void rotate_rows(double* x, double* y, int64_t n, double c, double s) noexcept { rotate_pair(x, y, n, c, s); }

void sort_eigpairs_desc(double* Z, double* d, int64_t n) noexcept {
  if (n < 2) return;
  for (int64_t i = 0; i + 1 < n; ++i) {
    int64_t best = i;
    for (int64_t j = i + 1; j < n; ++j)
      if (d[j] > d[best]) best = j;
    if (best == i) continue;
    std::swap(d[i], d[best]);
    for (int64_t r = 0; r < n; ++r) std::swap(Z[r * n + i], Z[r * n + best]);
  }
}

}  // namespace qmx::numerics

qmx_status_t qmx_symmetric_eigh(const double* A, int64_t n, double* eigenvalues, double* eigenvectors) noexcept {
  using namespace qmx::numerics;
  if (A == nullptr || eigenvalues == nullptr || eigenvectors == nullptr) return QMX_STATUS_NULL_POINTER;
  if (n < 1) return QMX_STATUS_INVALID_ARGUMENT;
  // n*n doubles must be addressable in bytes.
  constexpr int64_t kMaxElements = (int64_t{1} << 61) - 1;
  int64_t elements = 0;
  if (!qmx::core::checked_mul(n, n, &elements) || elements > kMaxElements) return QMX_STATUS_OUT_OF_MEMORY;
  // A private copy, so the caller may pass the same array as A and eigenvectors.
  Scratch copy(elements, false);
  if (!copy) return QMX_STATUS_OUT_OF_MEMORY;
  std::memcpy(copy.get(), A, static_cast<size_t>(elements) * sizeof(double));
  return symmetric_eigh(copy.get(), n, eigenvalues, eigenvectors);
}
