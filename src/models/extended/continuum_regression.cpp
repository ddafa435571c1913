#include "models/extended/continuum_regression.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "core/alloc.hpp"
#include "core/simd.hpp"
#include "models/extended/column_scaling.hpp"
#include "models/fits.hpp"
#include "models/model.hpp"
#include "models/pls_kernels.hpp"
#include "numerics/data_unit.hpp"
#include "numerics/eigen.hpp"
#include "numerics/qr.hpp"
#include "numerics/rounding_bounds.hpp"

namespace qmx::core {

namespace {

using simd::V2;
using simd::V4;

constexpr int kJacobiCycles = 64;
// A pair of directions counts as separated when its entry is within 2^-50 (four machine
// epsilons) of the geometric mean of their values.
constexpr double kRelativeTolerance = 0x1.0p-50;
// How far what the loop in X's coordinates carries along one of S0's directions may exceed what
// X itself carries there before the components are taken in S0's own directions instead.
constexpr double kRouteMargin = 0x1p10;
// Columns this far apart in size (the square root of the doubles' precision) have S deflated
// twice in the component loop.
constexpr double kApartColumns = 0x1p26;

// Xc's columns divided by rms^tau, the kernel on them, and the coefficient rows divided by
// the same factors, which gives coefficients for the unscaled centred columns. A column
// constant once centred was made zero by the frame and is left as it is. The kernel's tests
// are taken against the sizes of the centred columns (x_sizes), each divided by its factor.
qmx_status_t fit_column_scaled(Context& ctx, const FrameData& d, const std::vector<double>& x_sizes, double y_size,
                               double tau, uint64_t A, std::vector<double>& B) {
  const uint64_t n = d.n, p = d.p;
  std::vector<double> s = n == 0 ? std::vector<double>(p, 0.0) : column_root_mean_squares(d.X, n, p);
  std::vector<char> scaled(p);
  std::vector<double> scaled_norms(x_sizes);
  std::vector<double> Xs = d.X;
  for (uint64_t j = 0; j < p; ++j) {
    scaled[j] = s[j] > 0.0;
    if (!scaled[j]) continue;
    const double factor = std::pow(s[j], tau);
    scaled_norms[j] /= factor;
    for (uint64_t i = 0; i < n; ++i) Xs[i * p + j] /= factor;
  }
  const KernelSizes sizes{numerics::norm_in_unit(scaled_norms.data(), p), y_size, 0};
  if (const qmx_status_t st = simple_simpls(ctx, Xs, d.Y, n, p, d.q, A, B, nullptr, &sizes); st != QMX_STATUS_OK) {
    return st;
  }
  for (uint64_t j = 0; j < p; ++j) {
    const double factor = scaled[j] ? std::pow(s[j], tau) : std::pow(1.0, tau);
    for (uint64_t k = 0; k < d.q; ++k) B[j * d.q + k] /= factor;
  }
  return QMX_STATUS_OK;
}

// x[k], y[k] <- c x[k] - s y[k], s x[k] + c y[k] for k < n, two lanes at a time (each
// element's arithmetic is that of the scalar form).
void rotate_pair(double* __restrict x, double* __restrict y, double c, double s, uint64_t n) {
  const V2 cv = simd::splat<V2>(c), sv = simd::splat<V2>(s);
  uint64_t k = 0;
  for (; k + 2 <= n; k += 2) {
    const V2 xv = simd::load<V2>(x + k), yv = simd::load<V2>(y + k);
    simd::store(x + k, cv * xv - sv * yv);
    simd::store(y + k, sv * xv + cv * yv);
  }
  for (; k < n; ++k) {
    const double xk = x[k], yk = y[k];
    x[k] = c * xk - s * yk;
    y[k] = s * xk + c * yk;
  }
}

// S0 with what it is made from: `source` the size of its operands, as the component loop judges
// S against it, and `held` the directions it holds (those of the form's kept values: S0 and
// every deflation of it lie in their span). Of S0's rounding only the product that forms it
// from its directions' parts, of operands of size `span_source`, leaves that span: once the
// deflations have taken out every held direction but one, what is left of S is that one
// direction whatever S0's rounding along the others moved it by, and is judged against this.
struct InitialMatrix {
  std::vector<double> S;
  double source = 0.0;
  double span_source = 0.0;
  uint64_t held = 0;
  // Whether the loop in X's coordinates would carry along one of these directions far more than
  // the data do (route_short).
  bool route_short = false;
  // S0's directions (in Xc's unit): rows (m x p) sigma_i v_i^T, and per direction its value,
  // what X carries along it, its factor f_i (0 where dropped), its share u_i^T Yc of Yc (m x q)
  // and its part F_i = f_i u_i^T Yc (S0 = sum_i rows_i^T F_i). Empty where the route keeps no
  // directions.
  std::vector<double> rows, sigma, carried, factor, part_of_y, F;
};

void keep_directions(InitialMatrix& start, std::vector<double>&& sigma, std::vector<double>&& carried,
                     std::vector<double>&& factor, std::vector<double>&& F) {
  start.sigma = std::move(sigma);
  start.carried = std::move(carried);
  start.factor = std::move(factor);
  start.F = std::move(F);
}

// Each direction's share u_i^T Yc from the rows of B (m x (q + 1): u_i^T [Yc 1]).
void keep_parts_of_y(InitialMatrix& start, const std::vector<double>& B, uint64_t m, uint64_t q) {
  start.part_of_y.resize(m * q);
  for (uint64_t i = 0; i < m; ++i) {
    std::copy(B.begin() + static_cast<ptrdiff_t>(i * (q + 1)), B.begin() + static_cast<ptrdiff_t>(i * (q + 1) + q),
              start.part_of_y.begin() + static_cast<ptrdiff_t>(i * q));
  }
}

// The rotation limit of pair (i, j) of an m x m symmetric H: `margin` times the geometric
// mean of the two diagonal entries (`roots` their square roots).
struct PairLimits {
  const double* roots = nullptr;
  double margin = 0.0;
  double of(uint64_t i, uint64_t j) const noexcept { return margin * (roots[i] * roots[j]); }
};

// One cyclic Jacobi sweep over the pairs (i, j) in row order, rotating those whose entry
// exceeds its limit; Et accumulates the rotations (row i the direction of H[i][i]).
void jacobi_sweep(std::vector<double>& H, uint64_t m, const PairLimits& limits, std::vector<double>& Et) {
  for (uint64_t i = 0; i + 1 < m; ++i) {
    for (uint64_t j = i + 1; j < m; ++j) {
      const double a = H[i * m + j];
      if (!(std::fabs(a) > limits.of(i, j))) continue;
      const double theta = (H[j * m + j] - H[i * m + i]) / (2.0 * a);
      const double sgn = theta >= 0.0 ? 1.0 : -1.0;
      const double t = sgn / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
      const double c = 1.0 / std::sqrt(t * t + 1.0);
      const double s = t * c;
      double* hi = H.data() + i * m;
      double* hj = H.data() + j * m;
      const double hii = hi[i] - t * a, hjj = hj[j] + t * a;
      // H stays exactly symmetric, so rows i and j hold columns i and j too: rotate the
      // rows (their entries i and j are rewritten below), then copy them into the columns.
      rotate_pair(hi, hj, c, s, m);
      hi[i] = hii;
      hj[j] = hjj;
      hi[j] = 0.0;
      hj[i] = 0.0;
      for (uint64_t k = 0; k < m; ++k) {
        H[k * m + i] = hi[k];
        H[k * m + j] = hj[k];
      }
      rotate_pair(Et.data() + i * m, Et.data() + j * m, c, s, m);
    }
  }
}

// Jacobi on the symmetric m x m H until every off-diagonal entry lies within 2^-50 of the
// geometric mean of its diagonal entries (re-measured every cycle): for an H whose entries are
// each held to their rows' sizes, every direction is then as the rows determine it, however
// small its value beside the largest. Et accumulates the rotations. Returns the sweeps made,
// or -1 after 64 cycles.
int diagonalise_by_rows(std::vector<double>& H, uint64_t m, std::vector<double>& Et) {
  Et.assign(m * m, 0.0);
  for (uint64_t i = 0; i < m; ++i) Et[i * m + i] = 1.0;
  std::vector<double> roots(m);
  for (int cycle = 0; cycle < kJacobiCycles; ++cycle) {
    for (uint64_t i = 0; i < m; ++i) roots[i] = std::sqrt(std::fmax(H[i * m + i], 0.0));
    const PairLimits limits{roots.data(), kRelativeTolerance};
    bool within = true;
    for (uint64_t i = 0; i < m && within; ++i) {
      for (uint64_t j = i + 1; j < m; ++j) {
        if (std::fabs(H[i * m + j]) > limits.of(i, j)) {
          within = false;
          break;
        }
      }
    }
    if (within) return cycle;
    jacobi_sweep(H, m, limits, Et);
  }
  return -1;
}

// Whether `sweeps` sweeps of rotations over m rows left every pair of the directions marked in
// `kept` orthogonal within the rounding of their Gram entry (`width` products), as found from
// their sizes: each rotation rounds an entry by u times its rows' sizes, at most their sizes
// before (`before`, squared) where no direction grew, so that the rounding of a pair stays
// within that of its Gram entry while no kept direction fell far from its size before.
bool rotations_held_rows(const std::vector<double>& before, const std::vector<double>& sigma,
                         const std::vector<char>& kept, uint64_t m, int sweeps, int64_t width) {
  double fell = 1.0;  // the most a kept direction's squared size fell, or 1
  for (uint64_t i = 0; i < m; ++i) {
    if (kept[i]) fell = std::max(fell, before[i] / (sigma[i] * sigma[i]));
  }
  const int64_t rotations = static_cast<int64_t>(m - 1) * sweeps;
  return numerics::rounding_level(fell, rotations) <= numerics::rounding_level(1.0, width);
}

// Whether every pair of the rows marked in `kept` whose Gram matrix is H (m x m, rows of
// `width` entries) is orthogonal within the rounding of its entry, a sum of `width` products,
// or within the rotations' own limit where that is the larger (short rows): a pair the
// rotations leave as separated must pass, or the rows would be rotated again without end.
bool rows_orthogonal(const std::vector<double>& H, uint64_t m, int64_t width, const std::vector<char>& kept) {
  const double relative = std::max(numerics::rounding_level(1.0, width), kRelativeTolerance);
  for (uint64_t i = 0; i < m; ++i) {
    if (!kept[i]) continue;
    const double hi = std::sqrt(std::fmax(H[i * m + i], 0.0));
    for (uint64_t j = i + 1; j < m; ++j) {
      if (!kept[j]) continue;
      const double hj = std::sqrt(std::fmax(H[j * m + j], 0.0));
      if (std::fabs(H[i * m + j]) > relative * (hi * hj)) return false;
    }
  }
  return true;
}

// out (rows x q) = A B for A (rows x m) and B (m x q), every sum in index order from zero (the
// sums pls::combine_rows forms).
void multiply(const std::vector<double>& A, uint64_t rows, uint64_t m, const std::vector<double>& B, uint64_t q,
              std::vector<double>& out) {
  out.resize(rows * q);
  pls::combine_rows(A.data(), static_cast<int64_t>(rows), static_cast<int64_t>(m), B.data(), static_cast<int64_t>(q),
                    out.data());
}

// What S0 is made from. Rounding of size e along the directions moves S0 by the derivative of
// its factors g(s) = s^(1 - 2 tau): along v_i by f_i e times u_i^T Yc, and by f_i e times
// Yc's part outside the kept directions, into which u_i turns by e / s_i; a pair (i, j) turns
// into each other by e / |s_i - s_j|, which moves S0 by e |u_j^T Yc| times the pair's divided
// difference, at most (g_i + g_j) / |s_i - s_j| and at most the larger factor. Yc's own
// rounding comes through the largest g. Each e is what X carries along the direction (`carried`),
// `factor` each direction's f (0 where dropped), `part` its part of Yc and F (m x q) its
// part of Yc times f.
// set_sources with what the rounding moves direction i by on its own (`own(i)`) and into
// direction j (`pair(i, j)`), for a rounding that is not the same along every pair.
template <class Own, class Pair>
void sources_through_factors(const std::vector<double>& sigma, const Own& own_e, const Pair& pair_e,
                             const std::vector<double>& factor, const std::vector<double>& part,
                             const std::vector<double>& F, double outside, uint64_t q, double y_size,
                             InitialMatrix& start, std::vector<double>* per_direction = nullptr) {
  const uint64_t m = sigma.size();
  if (per_direction != nullptr) per_direction->assign(m, 0.0);
  double& source = start.source;
  source = 0.0;
  start.span_source = 0.0;
  start.held = 0;
  double g_largest = 0.0;
  for (uint64_t i = 0; i < m; ++i) {
    if (factor[i] == 0.0) continue;
    ++start.held;
    // S0 = sum_i rows_i^T F_i, rows_i of size sigma_i: the product rounds by its terms' sizes.
    start.span_source += sigma[i] * numerics::norm_in_unit(F.data() + i * q, q);
    const double gi = factor[i] * sigma[i];
    g_largest = std::max(g_largest, gi);
    const double own = factor[i] * own_e(i);
    double moved = own * numerics::norm_of_pair(part[i], outside);
    for (uint64_t j = 0; j < m; ++j) {
      if (j == i || factor[j] == 0.0) continue;
      const double gap = std::fabs(sigma[i] - sigma[j]);
      const double larger = std::max(factor[i], factor[j]);
      const double difference = gap > 0.0 ? std::min(larger, (gi + factor[j] * sigma[j]) / gap) : larger;
      moved = numerics::norm_of_pair(moved, difference * pair_e(i, j) * part[j]);
    }
    source = numerics::norm_of_pair(source, moved);
    if (per_direction != nullptr) (*per_direction)[i] = moved;
  }
  source = numerics::norm_of_pair(source, g_largest * y_size);
}

void set_sources(const std::vector<double>& sigma, const std::vector<double>& carried,
                 const std::vector<double>& factor, const std::vector<double>& part, const std::vector<double>& F,
                 double outside, uint64_t q, double y_size, InitialMatrix& start,
                 std::vector<double>* per_direction = nullptr) {
  sources_through_factors(
      sigma, [&](uint64_t i) { return carried[i]; }, [&](uint64_t, uint64_t j) { return carried[j]; }, factor, part,
      F, outside, q, y_size, start, per_direction);
}

// The size of the columns together (in Xc's unit `down`), and of the smallest that varies.
struct ColumnSizes {
  double all = 0.0;
  double smallest = 0.0;
};

ColumnSizes column_sizes(const std::vector<double>& c, const numerics::PowerOfTwo& down) {
  ColumnSizes z;
  for (const double cj : c) {
    if (!(cj > 0.0)) continue;
    z.all = numerics::norm_of_pair(z.all, down(cj));
    z.smallest = z.smallest == 0.0 ? down(cj) : std::min(z.smallest, down(cj));
  }
  return z;
}

// What the route in X's coordinates is judged by: the columns' sizes (in Xc's unit), the roundings
// of a product over the rows and columns (n + p), tau, and whether the centred rows are fewer
// than the columns (so that they leave one direction of centring's rounding alone).
struct RouteCheck {
  ColumnSizes columns;
  int64_t roundings = 0;
  double tau = 0.0;
  bool wide = false;
};

// Whether the loop in X's coordinates (and the rows' Gram matrix) would carry along some direction
// far more than the data do: both hold every direction only to the rounding of the whole rows,
// the sizes of all the columns together, where X itself holds it to those of the columns along it.
// Along a direction the rows resolve, that moves S0 through its factors by more than
// kRouteMargin times what X's own rounding moves it (`data`, per direction) and what the loop
// rounds of S0 anyway. A direction they leave within kRouteMargin of their rounding (past the one
// centring leaves on wide rows) may be one X holds, where a column lies so far below the whole,
// which neither would carry: at tau from 1/2 on its factor grows without bound as its value falls,
// below that its share of S0 is at most that rounding to the power 1 - 2 tau times |Yc|. Every
// direction's X rounding is at least the smallest column's, so neither holds where the columns lie
// within kRouteMargin of each other.
bool route_short(const std::vector<double>& sigma, const std::vector<double>& factor,
                 const std::vector<double>& part, const std::vector<double>& F, double outside, uint64_t q,
                 double y_size, const std::vector<double>& data, const RouteCheck& check) {
  const uint64_t m = sigma.size();
  const double all = check.columns.all;
  const double resolved = kRouteMargin * numerics::rounding_level(all, check.roundings);
  double s0 = 0.0;  // |S0|, its directions orthogonal
  uint64_t unresolved = 0;
  for (uint64_t i = 0; i < m; ++i) {
    if (!(sigma[i] > resolved)) ++unresolved;
    if (factor[i] != 0.0) s0 = numerics::norm_of_pair(s0, sigma[i] * numerics::norm_in_unit(F.data() + i * q, q));
  }
  if (check.wide && unresolved > 0) --unresolved;
  if (unresolved > 0 && all > kRouteMargin * check.columns.smallest &&
      (check.tau >= 0.5 ||
       std::pow(resolved, 1.0 - 2.0 * check.tau) * y_size > numerics::rounding_level(s0, check.roundings))) {
    return true;
  }
  InitialMatrix route;
  std::vector<double> moved;
  set_sources(sigma, std::vector<double>(m, all), factor, part, F, outside, q, y_size, route, &moved);
  for (uint64_t i = 0; i < m; ++i) {
    if (factor[i] != 0.0 && moved[i] > kRouteMargin * std::max(data[i], s0)) return true;
  }
  return false;
}

// residual_dot's steps k = 0 .. len - 1 from the running sum and the rounding carried beside it,
// so that a long sum can be taken a span of k at a time.
void residual_steps(const double* a, uint64_t sa, const double* b, uint64_t sb, uint64_t len, double& sum,
                    double& carried) {
  for (uint64_t k = 0; k < len; ++k) {
    const numerics::DoubleDouble product = numerics::two_prod(a[k * sa], b[k * sb]);
    const numerics::DoubleDouble next = numerics::two_sum(sum, product.hi);
    sum = next.hi;
    carried += next.lo + product.lo;
  }
}

// sum_k a[k * sa] b[k * sb] less `minus`, the products exact and the sums' rounding carried
// beside them (Ogita, Rump and Oishi's Dot2): a residual of nearly equal terms, to its own size.
double residual_dot(const double* a, uint64_t sa, const double* b, uint64_t sb, uint64_t len, double minus) {
  double sum = numerics::two_sum(-minus, 0.0).hi, carried = 0.0;
  residual_steps(a, sa, b, sb, len, sum, carried);
  return sum + carried;
}

// a b - p with one rounding in each lane: std::fma, which the AVX2 builds below (that have the
// FMA instructions) compile to that instruction and the baseline build calls (the same value:
// a fused operation rounds once whatever computes it).
template <class V>
QMX_ALWAYS_INLINE V fused_error(V a, V b, V p) noexcept {
  V r;
  for (int l = 0; l < simd::kLanes<V>; ++l) r[l] = std::fma(a[l], b[l], -p[l]);
  return r;
}
// a + b and a - b rounded once, in the builds with FMA instructions as the FMA unit computes them
// (a times 1 or -1 is exact, so the value is the plain sum's): processors whose adders are the
// busier units then take some of a step's adds beside them. The baseline build adds.
template <class V>
QMX_ALWAYS_INLINE V fused_add(V a, V b) noexcept {
  if constexpr (simd::kLanes<V> == 2) {
    return a + b;
  } else {
    V r;
    for (int l = 0; l < simd::kLanes<V>; ++l) r[l] = std::fma(b[l], 1.0, a[l]);
    return r;
  }
}
template <class V>
QMX_ALWAYS_INLINE V fused_subtract(V a, V b) noexcept {
  if constexpr (simd::kLanes<V> == 2) {
    return a - b;
  } else {
    V r;
    for (int l = 0; l < simd::kLanes<V>; ++l) r[l] = std::fma(b[l], -1.0, a[l]);
    return r;
  }
}
#if QMX_SIMD_X86
#define QMX_TARGET_AVX2_FMA __attribute__((target("avx2,fma")))
using simd::V8;
#endif

// residual_steps of G kLanes<V> dots side by side, lane l of group g summing a[k sa] b[k sb +
// g kLanes<V> + l]: each lane's arithmetic is residual_steps', in its order. Each group's sum is a
// chain of adds, one step waiting on the last: chains of several groups side by side keep the
// adds busy.
template <class V, int G = 1>
QMX_ALWAYS_INLINE void residual_lane_steps(const double* a, uint64_t sa, const double* b, uint64_t sb, uint64_t len,
                                           V* sum, V* carried) {
  constexpr int kL = simd::kLanes<V>;
  for (uint64_t k = 0; k < len; ++k) {
    const V av = simd::broadcast<V>(a + k * sa);
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) {
      const V bv = simd::load<V>(b + k * sb + g * kL);
      const V product = av * bv;
      const V product_lo = fused_error<V>(av, bv, product);
      const V next = sum[g] + product;
      const V bb = next - sum[g];
      const V next_lo = fused_add<V>(sum[g] - (next - bb), fused_subtract<V>(product, bb));
      sum[g] = next;
      carried[g] = fused_add<V>(carried[g], next_lo + product_lo);
    }
  }
}

// The chains side by side that keep a build's adds busy without running out of registers.
template <class V>
inline constexpr int kChains = simd::kLanes<V> == 8 ? 2 : 4;

// residual_dot of kLanes<V> dots side by side, lane l summing a[k sa] b[k sb + l] less minus[l].
template <class V>
QMX_ALWAYS_INLINE V residual_lanes(const double* a, uint64_t sa, const double* b, uint64_t sb, uint64_t len,
                                   V minus) {
  V sum = -minus + simd::zero<V>();
  V carried = simd::zero<V>();
  residual_lane_steps<V>(a, sa, b, sb, len, &sum, &carried);
  return sum + carried;
}

// Entries k of a long sum taken a span at a time, so that the span's rows of a matrix read by
// many sums stay in cache while they all take it (about 256 KiB of rows of `width` doubles).
uint64_t cached_span(uint64_t width) { return std::max<uint64_t>(16, (uint64_t{1} << 15) / std::max<uint64_t>(width, 1)); }

// gram_residuals_with's sums of row i with G lane groups of rows from j, over entries k0 .. k1 - 1
// (`block` the entries from k0): their running sums and roundings from G and `carried`, or
// where the sums start (k0 = 0), each less its diagonal term.
template <class V, int G>
QMX_ALWAYS_INLINE void gram_lane_groups(const double* block, uint64_t m, uint64_t k0, uint64_t k1, uint64_t i,
                                        uint64_t j, const double* diagonal, double* G_, double* carried) {
  constexpr uint64_t kL = simd::kLanes<V>;
  V sum[G], car[G];
  for (int g = 0; g < G; ++g) {
    const uint64_t jg = j + static_cast<uint64_t>(g) * kL;
    if (k0 == 0) {
      double minus[kL];
      for (uint64_t l = 0; l < kL; ++l) minus[l] = i == jg + l ? diagonal[i] : 0.0;
      sum[g] = -simd::load<V>(minus) + simd::zero<V>();
      car[g] = simd::zero<V>();
    } else {
      sum[g] = simd::load<V>(G_ + i * m + jg);
      car[g] = simd::load<V>(carried + i * m + jg);
    }
  }
  residual_lane_steps<V, G>(block + i, m, block + j, m, k1 - k0, sum, car);
  for (int g = 0; g < G; ++g) {
    simd::store(G_ + i * m + j + static_cast<uint64_t>(g) * kL, sum[g]);
    simd::store(carried + i * m + j + static_cast<uint64_t>(g) * kL, car[g]);
  }
}

// G (m x m, symmetric) with G[i][j] = residual_dot(rows_i, rows_j) less `diagonal`[i] where
// i = j, for the m rows of `len` entries given as their transpose (len x m); only j >= i is
// read (the products, and so the sums, of (i, j) and (j, i) are the same). The sums run a
// span of entries at a time (cached_span), G's upper half holding each running sum and
// `carried` (m x m) the rounding beside it. With `rows` (m x len, row-major) in place of the
// transpose, each span's entries are transposed into `panel` (span x m) as they are reached,
// `span` entries at a time: a sum goes on from what the last span left, so that the span moves
// no bit.
template <class V>
QMX_ALWAYS_INLINE void gram_residuals_with(const double* rows_t, uint64_t m, uint64_t len, const double* diagonal,
                                           double* G_, double* carried, const double* rows = nullptr,
                                           double* panel = nullptr, uint64_t rows_span = 0) {
  constexpr uint64_t kL = simd::kLanes<V>;
  const uint64_t span = rows != nullptr ? rows_span : cached_span(m);
  for (uint64_t k0 = 0; k0 < len || k0 == 0; k0 += span) {
    const uint64_t k1 = std::min(len, k0 + span);
    const double* block = panel;
    if (rows != nullptr) {
      for (uint64_t i = 0; i < m; ++i) {
        for (uint64_t k = k0; k < k1; ++k) panel[(k - k0) * m + i] = rows[i * len + k];
      }
    } else {
      block = rows_t + k0 * m;
    }
    for (uint64_t i = 0; i < m; ++i) {
      // From the lane group holding i: the sums left of i are those of (j, i), made again and
      // not read, so that no sum of the row falls to the one-lane tail.
      uint64_t j = i - i % kL;
      for (; j + kChains<V> * kL <= m; j += kChains<V> * kL) {
        gram_lane_groups<V, kChains<V>>(block, m, k0, k1, i, j, diagonal, G_, carried);
      }
      for (; j + kL <= m; j += kL) gram_lane_groups<V, 1>(block, m, k0, k1, i, j, diagonal, G_, carried);
      // The row's last columns in the narrower builds' lanes (the same arithmetic per lane).
      if constexpr (kL > 4) {
        for (; j + 4 <= m; j += 4) gram_lane_groups<simd::V4, 1>(block, m, k0, k1, i, j, diagonal, G_, carried);
      }
      if constexpr (kL > 2) {
        for (; j + 2 <= m; j += 2) gram_lane_groups<simd::V2, 1>(block, m, k0, k1, i, j, diagonal, G_, carried);
      }
      for (; j < m; ++j) {
        double& sum = G_[i * m + j];
        double& car = carried[i * m + j];
        if (k0 == 0) {
          sum = numerics::two_sum(-(i == j ? diagonal[i] : 0.0), 0.0).hi;
          car = 0.0;
        }
        residual_steps(block + i, m, block + j, m, k1 - k0, sum, car);
      }
    }
    if (k1 == len) break;
  }
  for (uint64_t i = 0; i < m; ++i) {
    for (uint64_t j = i; j < m; ++j) G_[i * m + j] = G_[j * m + i] = G_[i * m + j] + carried[i * m + j];
  }
}

// E (m x p) = (Ut M - R) - O R / 2 + diag(sigma) O_V V / 2, entry by entry as in
// measured_route_error, its columns side by side in lanes, for M = X in its unit (`down`) and V
// = R's rows made unit. The columns go in blocks (outside the rows), each block of M, R and V
// packed into panels (`panels`, 4 m kRouteGroups lanes: V's twice, the second transposed) that
// stay in cache while every row of E reads them in order. The plain sums O R and O_V V run over
// the block's groups of lanes at once: each sum is one chain of adds, and a chain per group
// keeps the adds from waiting on each other. Each block of E, once made, goes on into `Ed` (m x
// m), the running sums of |E_i . V_j| (row_product_span; made absolute at the end), so that V
// is never held whole.
constexpr uint64_t kRouteGroups = 4;

// out[i][j] += A_i . B_j over `len` entries, for the m rows of A (row i at A + i lda) and of B
// (given as its transpose, len x m), each sum going on in pls::dot's order from what out holds:
// four rows of A at a time, the rows of B side by side in lanes.
template <class V>
QMX_ALWAYS_INLINE void row_product_span(const double* A, uint64_t lda, const double* Bt, uint64_t m, uint64_t len,
                                        double* out) {
  constexpr uint64_t kL = simd::kLanes<V>, kRows = 4;
  uint64_t i = 0;
  for (; i + kRows <= m; i += kRows) {
    uint64_t j = 0;
    for (; j + kL <= m; j += kL) {
      // Four sums of their own, held in registers.
      double* o0 = out + i * m + j;
      V s0 = simd::load<V>(o0), s1 = simd::load<V>(o0 + m), s2 = simd::load<V>(o0 + 2 * m),
        s3 = simd::load<V>(o0 + 3 * m);
      const double *r0 = A + i * lda, *r1 = r0 + lda, *r2 = r1 + lda, *r3 = r2 + lda;
      for (uint64_t a = 0; a < len; ++a) {
        const V b = simd::load<V>(Bt + a * m + j);
        s0 = s0 + simd::broadcast<V>(r0 + a) * b;
        s1 = s1 + simd::broadcast<V>(r1 + a) * b;
        s2 = s2 + simd::broadcast<V>(r2 + a) * b;
        s3 = s3 + simd::broadcast<V>(r3 + a) * b;
      }
      simd::store(o0, s0);
      simd::store(o0 + m, s1);
      simd::store(o0 + 2 * m, s2);
      simd::store(o0 + 3 * m, s3);
    }
    for (; j < m; ++j) {
      for (uint64_t r = 0; r < kRows; ++r) {
        double& sum = out[(i + r) * m + j];
        for (uint64_t a = 0; a < len; ++a) sum += A[(i + r) * lda + a] * Bt[a * m + j];
      }
    }
  }
  for (; i < m; ++i) {
    for (uint64_t j = 0; j < m; ++j) {
      double& sum = out[i * m + j];
      for (uint64_t a = 0; a < len; ++a) sum += A[i * lda + a] * Bt[a * m + j];
    }
  }
}

// One row of E in route_residual_with: Ut's row, O's and O_V's, R's and E's from the block's
// first column, and sigma_i / 2.
struct RouteRow {
  const double *u, *o, *ov, *r;
  double* e;
  double half_sigma;
};

// route_residual_with's entries of `row` at the block's columns c, c + 1, ... (of w, its panels
// packed w wide) in lanes of W while a whole group of them is left.
template <class W>
QMX_ALWAYS_INLINE void route_columns(const RouteRow& row, const double* Mp, const double* Rp, const double* Vp,
                                     uint64_t m, uint64_t w, uint64_t& c) {
  constexpr uint64_t kW = simd::kLanes<W>;
  const W half = simd::splat<W>(0.5), half_sigma = simd::splat<W>(row.half_sigma);
  for (; c + kW <= w; c += kW) {
    const W e = residual_lanes<W>(row.u, 1, Mp + c, w, m, simd::load<W>(row.r + c));
    W o = simd::zero<W>(), ov = simd::zero<W>();
    for (uint64_t k = 0; k < m; ++k) {
      o = o + simd::broadcast<W>(row.o + k) * simd::load<W>(Rp + k * w + c);
      ov = ov + simd::broadcast<W>(row.ov + k) * simd::load<W>(Vp + k * w + c);
    }
    simd::store(row.e + c, (e - half * o) + half_sigma * ov);
  }
}

template <class V>
QMX_ALWAYS_INLINE void route_residual_with(const double* Ut, const double* X, const numerics::PowerOfTwo& down,
                                           const double* R, const double* O, const double* OV, const double* sigma,
                                           uint64_t m, uint64_t p, double* E, double* Ed, double* panels) {
  constexpr uint64_t kL = simd::kLanes<V>, kBlock = kRouteGroups * kL;
  const V half = simd::splat<V>(0.5);
  double* const Mp = panels;
  double* const Rp = Mp + m * kBlock;
  double* const Vp = Rp + m * kBlock;
  double* const Vb = Vp + m * kBlock;
  std::fill(Ed, Ed + m * m, 0.0);
  for (uint64_t a0 = 0; a0 < p; a0 += kBlock) {
    const uint64_t w = std::min(kBlock, p - a0);
    for (uint64_t k = 0; k < m; ++k) {
      for (uint64_t c = 0; c < w; ++c) {
        const double r = R[k * p + a0 + c];
        const double v = sigma[k] > 0.0 ? r / sigma[k] : 0.0;
        Mp[k * w + c] = down(X[k * p + a0 + c]);
        Rp[k * w + c] = r;
        Vp[k * w + c] = v;
        Vb[c * m + k] = v;
      }
    }
    for (uint64_t i = 0; i < m; ++i) {
      const double* u = Ut + i * m;
      const double* o_row = O + i * m;
      const double* ov_row = OV + i * m;
      const double* r_row = R + i * p + a0;
      double* e_row = E + i * p + a0;
      const V half_sigma = simd::splat<V>(0.5 * sigma[i]);
      uint64_t c = 0;
      if (w == kBlock) {
        V e[kRouteGroups], o[kRouteGroups], ov[kRouteGroups];
        V car[kRouteGroups];
#pragma GCC unroll 4
        for (uint64_t g = 0; g < kRouteGroups; ++g) {
          e[g] = -simd::load<V>(r_row + g * kL) + simd::zero<V>();
          car[g] = simd::zero<V>();
          o[g] = simd::zero<V>();
          ov[g] = simd::zero<V>();
        }
        static_assert(kRouteGroups % kChains<V> == 0, "whole chains of groups");
        for (uint64_t g = 0; g < kRouteGroups; g += kChains<V>) {
          residual_lane_steps<V, kChains<V>>(u, 1, Mp + g * kL, kBlock, m, e + g, car + g);
        }
#pragma GCC unroll 4
        for (uint64_t g = 0; g < kRouteGroups; ++g) e[g] = e[g] + car[g];
        for (uint64_t k = 0; k < m; ++k) {
          const V ok = simd::broadcast<V>(o_row + k), ovk = simd::broadcast<V>(ov_row + k);
#pragma GCC unroll 4
          for (uint64_t g = 0; g < kRouteGroups; ++g) {
            o[g] = o[g] + ok * simd::load<V>(Rp + k * kBlock + g * kL);
            ov[g] = ov[g] + ovk * simd::load<V>(Vp + k * kBlock + g * kL);
          }
        }
#pragma GCC unroll 4
        for (uint64_t g = 0; g < kRouteGroups; ++g) {
          simd::store(e_row + g * kL, (e[g] - half * o[g]) + half_sigma * ov[g]);
        }
        c = kBlock;
      }
      // The block's last columns in lanes of this build, then of the narrower ones (the same
      // arithmetic per lane), then one by one.
      const RouteRow row{u, o_row, ov_row, r_row, e_row, 0.5 * sigma[i]};
      route_columns<V>(row, Mp, Rp, Vp, m, w, c);
      if constexpr (kL > 4) route_columns<simd::V4>(row, Mp, Rp, Vp, m, w, c);
      if constexpr (kL > 2) route_columns<simd::V2>(row, Mp, Rp, Vp, m, w, c);
      for (; c < w; ++c) {
        const double e = residual_dot(u, 1, Mp + c, w, m, r_row[c]);
        double o = 0.0, ov = 0.0;
        for (uint64_t k = 0; k < m; ++k) {
          o += o_row[k] * Rp[k * w + c];
          ov += ov_row[k] * Vp[k * w + c];
        }
        e_row[c] = e - 0.5 * o + 0.5 * sigma[i] * ov;
      }
    }
    row_product_span<V>(E + a0, p, Vb, m, w, Ed);
  }
  for (uint64_t e = 0; e < m * m; ++e) Ed[e] = std::fabs(Ed[e]);
}

void gram_residuals_baseline(const double* rows_t, uint64_t m, uint64_t len, const double* diagonal, double* G,
                             double* carried, const double* rows, double* panel, uint64_t span) {
  gram_residuals_with<V2>(rows_t, m, len, diagonal, G, carried, rows, panel, span);
}
void route_residual_baseline(const double* Ut, const double* X, const numerics::PowerOfTwo& down, const double* R,
                             const double* O, const double* OV, const double* sigma, uint64_t m, uint64_t p, double* E,
                             double* Ed, double* panels) {
  route_residual_with<V2>(Ut, X, down, R, O, OV, sigma, m, p, E, Ed, panels);
}
#if QMX_SIMD_X86
QMX_TARGET_AVX2_FMA void gram_residuals_avx2(const double* rows_t, uint64_t m, uint64_t len, const double* diagonal,
                                             double* G, double* carried, const double* rows, double* panel,
                                             uint64_t span) {
  gram_residuals_with<V4>(rows_t, m, len, diagonal, G, carried, rows, panel, span);
}
QMX_TARGET_AVX2_FMA void route_residual_avx2(const double* Ut, const double* X, const numerics::PowerOfTwo& down,
                                             const double* R, const double* O, const double* OV, const double* sigma,
                                             uint64_t m, uint64_t p, double* E, double* Ed, double* panels) {
  route_residual_with<V4>(Ut, X, down, R, O, OV, sigma, m, p, E, Ed, panels);
}
QMX_TARGET_AVX512 void gram_residuals_avx512(const double* rows_t, uint64_t m, uint64_t len, const double* diagonal,
                                             double* G, double* carried, const double* rows, double* panel,
                                             uint64_t span) {
  gram_residuals_with<V8>(rows_t, m, len, diagonal, G, carried, rows, panel, span);
}
QMX_TARGET_AVX512 void route_residual_avx512(const double* Ut, const double* X, const numerics::PowerOfTwo& down,
                                             const double* R, const double* O, const double* OV, const double* sigma,
                                             uint64_t m, uint64_t p, double* E, double* Ed, double* panels) {
  route_residual_with<V8>(Ut, X, down, R, O, OV, sigma, m, p, E, Ed, panels);
}
#endif

// The widest of the builds above that runs here (the AVX2 ones need the FMA instructions too).
bool fused_avx2() noexcept {
#if QMX_SIMD_X86
  return simd::native_isa() == simd::Isa::kAvx2 && __builtin_cpu_supports("fma");
#else
  return false;
#endif
}

// gram_residuals_with in the widest build this processor runs: of the rows' transpose `rows_t`,
// or, with `rows`, of the rows themselves a span at a time through `panel`.
void gram_residuals(const double* rows_t, uint64_t m, uint64_t len, const double* diagonal, double* G,
                    double* carried, const double* rows = nullptr, double* panel = nullptr, uint64_t span = 0) {
#if QMX_SIMD_X86
  if (simd::avx512_available()) return gram_residuals_avx512(rows_t, m, len, diagonal, G, carried, rows, panel, span);
  if (fused_avx2()) return gram_residuals_avx2(rows_t, m, len, diagonal, G, carried, rows, panel, span);
#endif
  gram_residuals_baseline(rows_t, m, len, diagonal, G, carried, rows, panel, span);
}

void route_residual(const double* Ut, const double* X, const numerics::PowerOfTwo& down, const double* R,
                    const double* O, const double* OV, const double* sigma, uint64_t m, uint64_t p, double* E,
                    double* Ed) {
  // Panels for the widest build's blocks (the baseline's are half as wide).
  std::vector<double> panels(4 * m * kRouteGroups * 8);
#if QMX_SIMD_X86
  if (simd::avx512_available()) return route_residual_avx512(Ut, X, down, R, O, OV, sigma, m, p, E, Ed, panels.data());
  if (fused_avx2()) return route_residual_avx2(Ut, X, down, R, O, OV, sigma, m, p, E, Ed, panels.data());
#endif
  route_residual_baseline(Ut, X, down, R, O, OV, sigma, m, p, E, Ed, panels.data());
}

// What the rows' own decomposition carries into S0, measured on the wide form (M = Xc in its
// unit, exact): with Ut the left rotations (R = Ut M as computed), O = Ut Ut^T - I and O_V = V V^T - I
// (V = R's rows made unit), M is exactly Uo^T (diag(sigma) Vo + E) for the orthonormal Uo, Vo
// nearest Ut, V, with E = (Ut M - R) - O R / 2 + diag(sigma) O_V V / 2 to first order. E moves S0
// as X's rounding does (set_sources, each direction's e that of E's row and column there), B's
// departure from Uo Yc as Yc's rounding does, and O_V meets S0's terms once more. Each residual
// is summed to its own size, so that what is left is what the route rounded, not a bound on it.
double measured_route_error(const FrameData& d, const numerics::PowerOfTwo& down, const std::vector<double>& Ut,
                            const double* R, double* E,
                            const std::vector<double>& B, const std::vector<double>& Yr, uint64_t m, uint64_t p,
                            uint64_t q, const std::vector<double>& sigma, const std::vector<double>& factor,
                            const std::vector<double>& part, const std::vector<double>& F, double outside) {
  const uint64_t qo = q + 1;
  std::vector<double> O(m * m), OV(m * m);
  // No array of X's size of its own (fresh pages cost more than passes over them): E may be R
  // itself, each block of R's columns written once it is read (route_residual), and R's rows
  // reach the Gram residuals a span at a time (at least four spans where the rows are short
  // enough, at most a cached span), transposed into a panel of their own.
  // The Gram residuals read the rows' entries k of neighbouring rows side by side: their transposes.
  std::vector<double> unit(m, 1.0), squares(m), Ut_t(m * m);
  for (uint64_t i = 0; i < m; ++i) {
    squares[i] = sigma[i] * sigma[i];
    for (uint64_t k = 0; k < m; ++k) Ut_t[k * m + i] = Ut[i * m + k];
  }
  std::vector<double> carried(m * m);
  gram_residuals(Ut_t.data(), m, m, unit.data(), O.data(), carried.data());
  const uint64_t span = std::max<uint64_t>(1, std::min(cached_span(m), std::max<uint64_t>(16, (p + 3) / 4)));
  std::vector<double> panel(std::max<uint64_t>(std::min(span, p), 1) * m);
  gram_residuals(nullptr, m, p, squares.data(), OV.data(), carried.data(), R, panel.data(), span);
  for (uint64_t i = 0; i < m; ++i) {
    for (uint64_t j = 0; j < m; ++j) {
      OV[i * m + j] = sigma[i] > 0.0 && sigma[j] > 0.0 ? OV[i * m + j] / (sigma[i] * sigma[j]) : 0.0;
    }
  }
  // E, and E in the directions (m x m, with V = R's rows made unit): a pair turns into each other
  // by its two entries there, a direction out of them all by its row.
  std::vector<double> Ed(m * m), rows_e(m);
  route_residual(Ut.data(), d.X.data(), down, R, O.data(), OV.data(), sigma.data(), m, p, E, Ed.data());
  for (uint64_t i = 0; i < m; ++i) rows_e[i] = numerics::norm_in_unit(E + i * p, p);
  // B's departure from Uo Yc: (B - Ut Yc) + O B / 2, over the kept directions.
  double b_error = 0.0, ov_term = 0.0;
  for (uint64_t i = 0; i < m; ++i) {
    if (factor[i] == 0.0) continue;
    for (uint64_t t = 0; t < q; ++t) {
      double o = 0.0, w = 0.0;
      for (uint64_t k = 0; k < m; ++k) {
        o += O[i * m + k] * B[k * qo + t];
        if (factor[k] != 0.0) w += OV[i * m + k] * sigma[k] * F[k * q + t];
      }
      const double db = residual_dot(Ut.data() + i * m, 1, Yr.data() + t, qo, m, B[i * qo + t]) - 0.5 * o;
      b_error = numerics::norm_of_pair(b_error, db);
      ov_term = numerics::norm_of_pair(ov_term, 0.5 * w);
    }
  }
  InitialMatrix moved;
  sources_through_factors(
      sigma, [&](uint64_t i) { return rows_e[i]; },
      [&](uint64_t i, uint64_t j) { return Ed[i * m + j] + Ed[j * m + i]; }, factor, part, F, outside, q, b_error,
      moved);
  return moved.source + ov_term;
}

// What the route on wide rows keeps for measuring its own rounding later (measured_rows_route),
// should a count it refuses be judged again: the factors of the left rotations in the order
// they were made (Z^T, then each Jacobi pass's rotations), the directions' shares of [Yc 1]
// (B, m x (q + 1)) and of Yc outside them, and the size of what S0 is made from.
struct RowsRoute {
  bool kept = false;
  std::vector<double> Zt;
  std::vector<std::vector<double>> rotations;
  std::vector<double> B, Yr, part;
  double outside = 0.0, source = 0.0;
};

// S0 = (Xc^T Xc)^-tau Xc^T Yc = sum_i v_i s_i^(1 - 2 tau) (u_i^T Yc) over the singular
// triplets of Xc, taken from X itself: X^T X squares X's rounding, so that directions of
// nearly collinear columns (singular values 1e-7 .. 1e-11 of the largest, which X's doubles
// determine) lie below what it carries. Every transformation acts on X from the left, each
// column on its own, so that every column keeps its own rounding and a column in units of
// its own beside the rest moves no other direction:
// - M (m x p, m = min(n, p)) is Xc where n < p, else R of Xc's Householder QR (with Q^T Yc);
// - the eigenvectors Z of M M^T (a few products of M's size) give W = Z^T M, whose rows are
//   its singular directions as far as M M^T resolves them;
// - H = W W^T then holds each entry to its rows' sizes, and Jacobi on it separates what M M^T
//   could not (the directions of small values) to those sizes: the rotations J give the
//   rows W' = J W = sigma_i v_i^T and the left vectors J Z^T.
// A direction is kept where its value stands above what X carries along it: the sizes c of
// the centred columns (their rounding, centring's included) weighed by |v_i|, after n + p
// roundings. `source` becomes the size of what S0 is made from: what X carries along each
// direction carried through S0's factors to Yc's parts, and Yc's own size (`y_size`) through
// them. All in Xc's unit `ux` (a power of two, which moves no bit); S0 then has degree
// 1 - 2 tau in it. With `with_route`, `route_short` from these directions; with `kept` on wide
// rows, what measuring the route's rounding needs. False where a factorisation fails.
bool spectral_initial_matrix(const FrameData& d, double tau, numerics::DataUnit ux, const std::vector<double>& c,
                             const std::vector<double>& mean, double y_size, InitialMatrix& start,
                             bool with_route, RowsRoute* kept_route = nullptr) {
  const uint64_t n = d.n, p = d.p, q = d.q;
  const numerics::PowerOfTwo down(-ux.exponent);
  const bool tall = n >= p;
  const uint64_t m = tall ? p : n;
  // Yc with a column of ones beside it, which gives each direction's sum over the rows.
  const uint64_t qo = q + 1;
  const size_t mp = static_cast<size_t>(m * p);
  // M and W (below) in vectors, one of which S0's rows take over at the end rather than copy.
  std::vector<double> M;
  room_with_huge_pages(M, mp);
  M.resize(mp);
  std::vector<double> Yr(m * qo);
  // The norm of Q^T Yc's rows past the columns: Yc's part outside X's columns.
  double tail = 0.0;
  if (!tall) {
    for (size_t e = 0; e < mp; ++e) M[e] = down(d.X[e]);
    for (uint64_t i = 0; i < n; ++i) {
      std::copy(d.Y.begin() + static_cast<ptrdiff_t>(i * q), d.Y.begin() + static_cast<ptrdiff_t>((i + 1) * q),
                Yr.begin() + static_cast<ptrdiff_t>(i * qo));
      Yr[i * qo + q] = 1.0;
    }
  } else {
    const auto A = std::make_unique_for_overwrite<double[]>(static_cast<size_t>(n * p));
    std::vector<double> reflections(p), column(n);
    for (size_t e = 0; e < static_cast<size_t>(n * p); ++e) A[e] = down(d.X[e]);
    const int64_t rows = static_cast<int64_t>(n), cols = static_cast<int64_t>(p);
    if (qmx_householder_qr(A.get(), rows, cols, reflections.data()) != QMX_STATUS_OK) return false;
    for (uint64_t i = 0; i < p; ++i) {
      for (uint64_t j = 0; j < p; ++j) M[i * p + j] = j < i ? 0.0 : A[i * p + j];
    }
    for (uint64_t k = 0; k < qo; ++k) {
      for (uint64_t i = 0; i < n; ++i) column[i] = k < q ? d.Y[i * q + k] : 1.0;
      if (qmx_apply_qt(A.get(), rows, cols, reflections.data(), column.data()) != QMX_STATUS_OK) return false;
      for (uint64_t i = 0; i < p; ++i) Yr[i * qo + k] = column[i];
      if (k < q) tail = numerics::norm_of_pair(tail, numerics::norm_in_unit(column.data() + p, n - p));
    }
  }
  const int64_t mi = static_cast<int64_t>(m), pi = static_cast<int64_t>(p);

  std::vector<double> scratch(static_cast<size_t>(pls::gram_scratch_size(pi))), G(m * m), values(m), Z(m * m);
  pls::gram_rows(M.data(), mi, pi, scratch.data(), G.data());
  const qmx_status_t eigen = numerics::symmetric_eigh(G.data(), mi, values.data(), Z.data());
  if (eigen == QMX_STATUS_OUT_OF_MEMORY) throw std::bad_alloc();
  if (eigen != QMX_STATUS_OK) return false;
  std::vector<double> Zt(m * m);
  for (uint64_t i = 0; i < m; ++i) {
    for (uint64_t k = 0; k < m; ++k) Zt[k * m + i] = Z[i * m + k];
  }
  std::vector<double> W;
  room_with_huge_pages(W, mp);
  W.resize(mp);
  pls::combine_rows(Zt.data(), mi, mi, M.data(), pi, W.data());
  std::vector<double>& H = G;
  pls::gram_rows(W.data(), mi, pi, scratch.data(), H.data());
  std::vector<double> J, before(m);
  for (uint64_t i = 0; i < m; ++i) before[i] = H[i * m + i];
  const int sweeps = diagonalise_by_rows(H, m, J);
  if (sweeps < 0) return false;
  double* rows = M.data();
  double* spare = W.data();
  pls::combine_rows(J.data(), mi, mi, W.data(), pi, rows);
  std::vector<double> projected, B;
  multiply(Zt, m, m, Yr, qo, projected);
  multiply(J, m, m, projected, qo, B);
  RowsRoute* const route = tall ? nullptr : kept_route;
  if (route != nullptr) {
    route->Zt = Zt;
    route->rotations.assign(1, J);
  }
  // Per direction: its value, what X carries along it and whether it stands above that.
  std::vector<double> sigma(m), carried(m);
  std::vector<char> kept(m);
  const auto measure = [&] {
    for (uint64_t i = 0; i < m; ++i) {
      const double* row = rows + i * p;
      sigma[i] = std::sqrt(pls::dot(row, row, pi));
      double along = 0.0, offsets = 0.0;
      for (uint64_t a = 0; a < p; ++a) {
        along += std::fabs(row[a]) * down(c[a]);
        offsets += std::fabs(row[a]) * std::fabs(down(mean[a]));
      }
      // What X carries along (u_i, v_i): each centred column's rounding, and the rounding of
      // its mean, which every row shares and which so meets u_i through its sum over the rows
      // (the whole of it along the rows' mean direction, where centred data hold nothing).
      carried[i] = sigma[i] > 0.0 ? along / sigma[i] : 0.0;
      const double shared = sigma[i] > 0.0 ? std::fabs(B[i * qo + q]) * (offsets / sigma[i]) : 0.0;
      const double level = numerics::rounding_level(carried[i], static_cast<int64_t>(n + p)) +
                           numerics::rounding_level(shared, static_cast<int64_t>(n));
      kept[i] = sigma[i] > level * numerics::kBoundSlack;
    }
  };
  // Rotating H rather than the rows holds each direction to the rows' sizes only where W's
  // rows are far from parallel once scaled; beside a column many units above the rest, the
  // rows of small values in W are mostly what M M^T left of the large ones, and the rotated
  // rows stay as far from orthogonal as H's rotations rounded them. Their own Gram matrix,
  // formed again, shows it: where two directions that stand above what X carries are not
  // orthogonal within that matrix's rounding, the rows are rotated again by Jacobi on it. Where
  // no kept direction fell far from its size in W, the rotations' rounding shows it already.
  for (int pass = 0;; ++pass) {
    measure();
    if (pass == 0 && rotations_held_rows(before, sigma, kept, m, sweeps, pi)) break;
    pls::gram_rows(rows, mi, pi, scratch.data(), H.data());
    if (rows_orthogonal(H, m, pi, kept)) break;
    if (pass == kJacobiCycles || diagonalise_by_rows(H, m, J) < 0) return false;
    pls::combine_rows(J.data(), mi, mi, rows, pi, spare);
    std::swap(rows, spare);
    multiply(J, m, m, B, qo, projected);
    B.swap(projected);
    if (route != nullptr) route->rotations.push_back(J);
  }

  // Each direction's factor (0 where dropped) and its part of Yc (B's row without the sums).
  std::vector<double> factor(m), part(m), F(m * q);
  double outside = tail;  // the norm of Yc's part outside the kept directions
  for (uint64_t i = 0; i < m; ++i) {
    factor[i] = kept[i] ? std::pow(sigma[i], -2.0 * tau) : 0.0;
    for (uint64_t k = 0; k < q; ++k) F[i * q + k] = B[i * qo + k] * factor[i];
    part[i] = numerics::norm_in_unit(B.data() + i * qo, q);
    if (!kept[i]) outside = numerics::norm_of_pair(outside, part[i]);
  }
  std::vector<double> data_moved;
  set_sources(sigma, carried, factor, part, F, outside, q, y_size, start, with_route ? &data_moved : nullptr);
  if (route != nullptr) {
    route->B = B;
    route->Yr = std::move(Yr);
    route->part = part;
    route->outside = outside;
    route->source = start.source;
    route->kept = true;
  }
  start.route_short =
      with_route && route_short(sigma, factor, part, F, outside, q, y_size, data_moved,
                                RouteCheck{column_sizes(c, down), static_cast<int64_t>(n + p), tau, n <= p});
  start.S.assign(p * q, 0.0);
  simpls_cross_covariance(rows, mi, pi, F.data(), static_cast<int64_t>(q), start.S.data());
  start.rows = std::move(rows == M.data() ? M : W);
  keep_directions(start, std::move(sigma), std::move(carried), std::move(factor), std::move(F));
  return true;
}

// What the rows' route carries into S0 as measured, from what spectral_initial_matrix kept of it
// (`start` the S0 it made): of X's own rounding only centring's is in the exact problem on these
// doubles, once along each direction what X carries there and once Yc's; the rest is the route's
// (measured_route_error), with the left rotations formed as one matrix in the order they were made.
// With `spend_rows` the measure spends S0's rows (start.rows, then left empty), where nothing
// reads them after it.
double measured_rows_route(const FrameData& d, numerics::DataUnit ux, const RowsRoute& route, InitialMatrix& start,
                           bool spend_rows) {
  const uint64_t m = start.sigma.size();
  std::vector<double> Ut, next;
  multiply(route.rotations.front(), m, m, route.Zt, m, Ut);
  for (size_t k = 1; k < route.rotations.size(); ++k) {
    multiply(route.rotations[k], m, m, Ut, m, next);
    Ut.swap(next);
  }
  const numerics::PowerOfTwo down(-ux.exponent);
  std::vector<double> own_e;
  if (!spend_rows) own_e.resize(start.rows.size());
  double* const E = spend_rows ? start.rows.data() : own_e.data();
  const double measured =
      numerics::rounding_level(route.source, 1) +
      measured_route_error(d, down, Ut, start.rows.data(), E, route.B, route.Yr, m, d.p, d.q,
                           start.sigma, start.factor, route.part, start.F, route.outside);
  if (spend_rows) start.rows = {};
  return measured;
}

// One-sided Jacobi on the r columns of G, held as the rows of Gt (r x m): pairs are rotated until
// each is orthogonal within 2^-50 of the product of its norms, every entry of the pair's Gram
// matrix formed afresh from the columns themselves, so that a column many units below the rest
// is turned by angles of its own size. Vt (r x r) accumulates the rotations, row i the right
// singular direction of column i. Returns the sweeps made, or -1 after 64.
int orthogonalise_columns(std::vector<double>& Gt, uint64_t r, uint64_t m, std::vector<double>& Vt) {
  Vt.assign(r * r, 0.0);
  for (uint64_t i = 0; i < r; ++i) Vt[i * r + i] = 1.0;
  const int64_t mi = static_cast<int64_t>(m);
  // Each column's sum of squares, taken again only once a rotation has moved the column (the
  // same sum of the same values as forming it at every pair).
  std::vector<double> squares(r);
  std::vector<char> moved(r, 1);
  const auto square_of = [&](uint64_t k) {
    if (moved[k]) {
      const double* g = Gt.data() + k * m;
      squares[k] = pls::dot(g, g, mi);
      moved[k] = 0;
    }
    return squares[k];
  };
  for (int sweep = 0; sweep < kJacobiCycles; ++sweep) {
    bool rotated = false;
    for (uint64_t i = 0; i + 1 < r; ++i) {
      for (uint64_t j = i + 1; j < r; ++j) {
        double* x = Gt.data() + i * m;
        double* y = Gt.data() + j * m;
        const double alpha = square_of(i), beta = square_of(j), gamma = pls::dot(x, y, mi);
        if (!(std::fabs(gamma) > kRelativeTolerance * (std::sqrt(alpha) * std::sqrt(beta)))) continue;
        rotated = true;
        const double zeta = (beta - alpha) / (2.0 * gamma);
        const double sgn = zeta >= 0.0 ? 1.0 : -1.0;
        const double t = sgn / (std::fabs(zeta) + std::sqrt(zeta * zeta + 1.0));
        const double cs = 1.0 / std::sqrt(t * t + 1.0);
        const double sn = t * cs;
        rotate_pair(x, y, cs, sn, m);
        moved[i] = moved[j] = 1;
        rotate_pair(Vt.data() + i * r, Vt.data() + j * r, cs, sn, r);
      }
    }
    if (!rotated) return sweep;
  }
  return -1;
}

// The columns of Xc that are not constant, each times the power of two that brings its size
// near 1 (which moves no bit), in the order they stand.
struct UnitColumns {
  std::vector<uint64_t> columns;
  std::vector<double> unit;
};

UnitColumns unit_columns(uint64_t p, const numerics::PowerOfTwo& down, const std::vector<double>& c) {
  UnitColumns u;
  for (uint64_t j = 0; j < p; ++j) {
    if (!(c[j] > 0.0)) continue;
    u.columns.push_back(j);
    u.unit.push_back(std::ldexp(1.0, -std::ilogb(down(c[j]))));
  }
  return u;
}

// Householder QR of those columns (rows n, in Xc's unit): A holds R~ and the reflections.
bool factor_unit_columns(const FrameData& d, const numerics::PowerOfTwo& down, const UnitColumns& u,
                         std::vector<double>& A, std::vector<double>& reflections) {
  const uint64_t n = d.n, p = d.p, r = u.columns.size();
  A.resize(n * r);
  reflections.resize(r);
  for (uint64_t i = 0; i < n; ++i) {
    for (uint64_t k = 0; k < r; ++k) A[i * r + k] = down(d.X[i * p + u.columns[k]]) * u.unit[k];
  }
  return qmx_householder_qr(A.data(), static_cast<int64_t>(n), static_cast<int64_t>(r), reflections.data()) ==
         QMX_STATUS_OK;
}

// |R~^-1|_F from solves of R~ (r x r, in A's upper triangle) against the unit vectors, with the
// norm of each row of R~^-1 where asked.
bool inverse_factor_norms(const std::vector<double>& A, uint64_t r, double& inverse_norm,
                          std::vector<double>* row_norm) {
  const int64_t ri = static_cast<int64_t>(r), rows = static_cast<int64_t>(A.size() / r);
  std::vector<double> e_k(r), x(r);
  inverse_norm = 0.0;
  if (row_norm) row_norm->assign(r, 0.0);
  for (uint64_t k = 0; k < r; ++k) {
    std::fill(e_k.begin(), e_k.end(), 0.0);
    e_k[k] = 1.0;
    if (qmx_back_solve_R(A.data(), rows, ri, e_k.data(), x.data()) != QMX_STATUS_OK) return false;
    if (row_norm) {
      for (uint64_t j = 0; j <= k; ++j) (*row_norm)[j] = numerics::norm_of_pair((*row_norm)[j], std::fabs(x[j]));
    }
    inverse_norm = numerics::norm_of_pair(inverse_norm, numerics::norm_in_unit(x.data(), k + 1));
  }
  return true;
}

// What X carries in each scaled column: its centred values' rounding and that of its mean, which
// every row shares (c_j and sqrt(n) |mean_j|, after n + p roundings); true where R~, whose
// smallest value is at least 1 / |R~^-1|, determines every column beyond it. A column left
// within that of the others (copies closer than a mean far from zero rounds them) is not.
bool determines_columns(const FrameData& d, const numerics::PowerOfTwo& down, const UnitColumns& u,
                        const std::vector<double>& c, const std::vector<double>& mean, double inverse_norm,
                        std::vector<double>& carried, double& carried_norm) {
  const uint64_t r = u.columns.size();
  const double rows_root = std::sqrt(static_cast<double>(d.n));
  carried.resize(r);
  carried_norm = 0.0;
  for (uint64_t k = 0; k < r; ++k) {
    const uint64_t j = u.columns[k];
    carried[k] = (down(c[j]) + rows_root * std::fabs(down(mean[j]))) * u.unit[k];
    carried_norm = numerics::norm_of_pair(carried_norm, carried[k]);
  }
  return inverse_norm * numerics::rounding_level(carried_norm, static_cast<int64_t>(d.n + d.p)) *
             numerics::kBoundSlack <
         1.0;
}

// The singular triplets of Xc in each column's own unit, on tall rows, and S0 from them.
// Householder QR acts on each column on its own, so Xc = Q R with R = R~ D^-1 (R~ the factor of
// the columns brought to unit size by powers of two D); one-sided Jacobi on R's columns gives
// R V = W, the columns of W sigma_i u_i, each singular value to R~'s condition times the
// rounding relative to itself (Demmel and Veselic), however far apart the columns' sizes lie,
// where the rows' Gram matrix holds every direction only to the largest column's rounding.
// False where R~ leaves a column within X's rounding or a step fails. Directions kept and sizes
// as in the spectral form, and `route_short` from these directions.
bool column_units_initial_matrix(const FrameData& d, double tau, numerics::DataUnit ux, const std::vector<double>& c,
                                 const std::vector<double>& mean, double y_size, InitialMatrix& start) {
  const uint64_t n = d.n, p = d.p, q = d.q;
  if (n <= p) return false;
  const numerics::PowerOfTwo down(-ux.exponent);
  const UnitColumns uc = unit_columns(p, down, c);
  const std::vector<uint64_t>& columns = uc.columns;
  const std::vector<double>& unit = uc.unit;
  const uint64_t r = columns.size();
  if (r == 0) return false;
  const int64_t ni = static_cast<int64_t>(n), ri = static_cast<int64_t>(r);
  const uint64_t qo = q + 1;
  std::vector<double> A, reflections, column(n);
  if (!factor_unit_columns(d, down, uc, A, reflections)) return false;
  double inverse_norm = 0.0;
  if (!inverse_factor_norms(A, r, inverse_norm, nullptr)) return false;
  // R~ must determine every column beyond what X carries in it (as the least-squares start asks).
  std::vector<double> column_carried;
  double carried_norm = 0.0;
  if (!determines_columns(d, down, uc, c, mean, inverse_norm, column_carried, carried_norm)) return false;
  // Q^T Yc's first r rows with Q^T 1 beside them (each direction's sum over the rows), and the
  // norm of Yc's part outside X's columns.
  std::vector<double> Yr(r * qo);
  double tail = 0.0;
  for (uint64_t k = 0; k < qo; ++k) {
    for (uint64_t i = 0; i < n; ++i) column[i] = k < q ? d.Y[i * q + k] : 1.0;
    if (qmx_apply_qt(A.data(), ni, ri, reflections.data(), column.data()) != QMX_STATUS_OK) return false;
    for (uint64_t i = 0; i < r; ++i) Yr[i * qo + k] = column[i];
    if (k < q) tail = numerics::norm_of_pair(tail, numerics::norm_in_unit(column.data() + r, n - r));
  }
  // G = R's columns (R~'s divided by their powers of two), as the rows of Gt.
  std::vector<double> Gt(r * r, 0.0), Vt;
  for (uint64_t i = 0; i < r; ++i) {
    for (uint64_t k = i; k < r; ++k) Gt[k * r + i] = A[i * r + k] / unit[k];
  }
  if (orthogonalise_columns(Gt, r, r, Vt) < 0) return false;
  // Per direction: sigma_i, u_i^T [Yc 1] = w_i^T Q^T [Yc 1] / sigma_i, the rows sigma_i v_i^T over
  // all p columns, and what X carries along it (as the spectral form measures it).
  std::vector<double> sigma(r), carried(r), factor(r), part(r), F(r * q), B(r * qo, 0.0);
  std::vector<double> rows(r * p, 0.0);
  double outside = tail;
  for (uint64_t i = 0; i < r; ++i) {
    const double* w = Gt.data() + i * r;
    sigma[i] = std::sqrt(pls::dot(w, w, ri));
    if (sigma[i] > 0.0) {
      for (uint64_t a = 0; a < r; ++a) {
        for (uint64_t k = 0; k < qo; ++k) B[i * qo + k] += w[a] * Yr[a * qo + k];
      }
      for (uint64_t k = 0; k < qo; ++k) B[i * qo + k] /= sigma[i];
    }
    double along = 0.0, offsets = 0.0;
    for (uint64_t k = 0; k < r; ++k) {
      const double v = Vt[i * r + k];
      rows[i * p + columns[k]] = sigma[i] * v;
      along += std::fabs(v) * down(c[columns[k]]);
      offsets += std::fabs(v) * std::fabs(down(mean[columns[k]]));
    }
    carried[i] = along;
    const double shared = std::fabs(B[i * qo + q]) * offsets;
    const double level = numerics::rounding_level(carried[i], static_cast<int64_t>(n + p)) +
                         numerics::rounding_level(shared, static_cast<int64_t>(n));
    const bool kept = sigma[i] > level * numerics::kBoundSlack;
    factor[i] = kept ? std::pow(sigma[i], -2.0 * tau) : 0.0;
    for (uint64_t k = 0; k < q; ++k) F[i * q + k] = B[i * qo + k] * factor[i];
    part[i] = numerics::norm_in_unit(B.data() + i * qo, q);
    if (!kept) outside = numerics::norm_of_pair(outside, part[i]);
  }
  std::vector<double> data_moved;
  set_sources(sigma, carried, factor, part, F, outside, q, y_size, start, &data_moved);
  start.route_short =
      route_short(sigma, factor, part, F, outside, q, y_size, data_moved,
                  RouteCheck{column_sizes(c, down), static_cast<int64_t>(n + p), tau, false});
  start.S.assign(p * q, 0.0);
  simpls_cross_covariance(rows.data(), ri, static_cast<int64_t>(p), F.data(), static_cast<int64_t>(q),
                          start.S.data());
  start.rows = std::move(rows);
  keep_parts_of_y(start, B, r, q);
  keep_directions(start, std::move(sigma), std::move(carried), std::move(factor), std::move(F));
  return true;
}

// S0 from the singular triplets of Xc in each column's own unit, on wide rows: Householder QR
// with column pivoting of Xc^T, its rows (the columns of X) sorted by decreasing size, acts on
// each column of X with a rounding of that column's own size (Cox and Higham's row-wise
// stability), so that Xc = P R^T Q^T keeps what the small columns hold beside large ones, which
// the rows' Gram matrix holds only to the large columns' rounding. R, graded by the pivoting,
// is D R~ with R~ of modest condition, and one-sided Jacobi on the columns of R^T = R~^T D
// gives each singular value to that condition times the rounding relative to itself
// (Demmel and Veselic): R^T V = W, the columns of W sigma_i u_i, the right directions Q v_i.
// False where the columns that vary are fewer than the rows or a step fails. Directions kept
// and sizes as in the spectral form, and `route_short` from these directions.
bool wide_units_initial_matrix(const FrameData& d, double tau, numerics::DataUnit ux, const std::vector<double>& c,
                               const std::vector<double>& mean, double y_size, InitialMatrix& start) {
  const uint64_t n = d.n, p = d.p, q = d.q;
  if (n >= p) return false;
  const numerics::PowerOfTwo down(-ux.exponent);
  std::vector<uint64_t> columns;
  for (uint64_t j = 0; j < p; ++j) {
    if (c[j] > 0.0) columns.push_back(j);
  }
  const uint64_t r = columns.size();
  if (r < n) return false;
  std::stable_sort(columns.begin(), columns.end(), [&](uint64_t a, uint64_t b) { return c[a] > c[b]; });
  // A = Xc^T over those columns (r x n), its rows in that order.
  std::vector<double> A(r * n), reflections(n), norms(n);
  for (uint64_t k = 0; k < r; ++k) {
    for (uint64_t i = 0; i < n; ++i) A[k * n + i] = down(d.X[i * p + columns[k]]);
  }
  std::vector<uint64_t> order(n);  // order[t]: the row of X now at column t of A
  for (uint64_t t = 0; t < n; ++t) order[t] = t;
  for (uint64_t k = 0; k < n; ++k) {
    // The column (a row of X) with the largest part left below the rows already factorised.
    uint64_t best = k;
    for (uint64_t t = k; t < n; ++t) {
      double sum = 0.0;
      for (uint64_t i = k; i < r; ++i) sum += A[i * n + t] * A[i * n + t];
      norms[t] = sum;
      if (norms[t] > norms[best]) best = t;
    }
    if (best != k) {
      for (uint64_t i = 0; i < r; ++i) std::swap(A[i * n + k], A[i * n + best]);
      std::swap(order[k], order[best]);
    }
    const double norm = std::sqrt(norms[best]);
    const double x0 = A[k * n + k];
    if (norm == 0.0) {
      reflections[k] = 0.0;
      continue;
    }
    const double alpha = x0 >= 0.0 ? -norm : norm;
    const double beta = x0 - alpha;
    A[k * n + k] = alpha;
    reflections[k] = -beta / alpha;
    for (uint64_t i = k + 1; i < r; ++i) A[i * n + k] /= beta;
    for (uint64_t t = k + 1; t < n; ++t) {
      double w = A[k * n + t];
      for (uint64_t i = k + 1; i < r; ++i) w += A[i * n + k] * A[i * n + t];
      w *= reflections[k];
      A[k * n + t] -= w;
      for (uint64_t i = k + 1; i < r; ++i) A[i * n + t] -= A[i * n + k] * w;
    }
  }
  // The columns of R^T are the rows of R: one-sided Jacobi on them.
  std::vector<double> Gt(n * n, 0.0), Vt;
  for (uint64_t i = 0; i < n; ++i) {
    for (uint64_t t = i; t < n; ++t) Gt[i * n + t] = A[i * n + t];
  }
  if (orthogonalise_columns(Gt, n, n, Vt) < 0) return false;
  const uint64_t qo = q + 1;
  std::vector<double> sigma(n), carried(n), factor(n), part(n), F(n * q), B(n * qo, 0.0), rows(n * p, 0.0), v(r);
  double outside = 0.0;
  for (uint64_t k = 0; k < n; ++k) {
    const double* w = Gt.data() + k * n;
    sigma[k] = std::sqrt(pls::dot(w, w, static_cast<int64_t>(n)));
    // u_k^T [Yc 1]: W's column k over sigma_k, its entry t belonging to row order[t] of X.
    if (sigma[k] > 0.0) {
      for (uint64_t t = 0; t < n; ++t) {
        const double* y = d.Y.data() + order[t] * q;
        for (uint64_t m = 0; m < q; ++m) B[k * qo + m] += w[t] * y[m];
        B[k * qo + q] += w[t];
      }
      for (uint64_t m = 0; m < qo; ++m) B[k * qo + m] /= sigma[k];
    }
    // The right direction Q v_k: the reflections applied to v_k in reverse order.
    std::fill(v.begin(), v.end(), 0.0);
    std::copy(Vt.begin() + static_cast<ptrdiff_t>(k * n), Vt.begin() + static_cast<ptrdiff_t>((k + 1) * n), v.begin());
    for (uint64_t h = n; h-- > 0;) {
      if (reflections[h] == 0.0) continue;
      double s = v[h];
      for (uint64_t i = h + 1; i < r; ++i) s += A[i * n + h] * v[i];
      s *= reflections[h];
      v[h] -= s;
      for (uint64_t i = h + 1; i < r; ++i) v[i] -= A[i * n + h] * s;
    }
    double along = 0.0, offsets = 0.0;
    for (uint64_t i = 0; i < r; ++i) {
      const uint64_t j = columns[i];
      rows[k * p + j] = sigma[k] * v[i];
      along += std::fabs(v[i]) * down(c[j]);
      offsets += std::fabs(v[i]) * std::fabs(down(mean[j]));
    }
    carried[k] = along;
    const double shared = std::fabs(B[k * qo + q]) * offsets;
    const double level = numerics::rounding_level(carried[k], static_cast<int64_t>(n + p)) +
                         numerics::rounding_level(shared, static_cast<int64_t>(n));
    const bool kept = sigma[k] > level * numerics::kBoundSlack;
    factor[k] = kept ? std::pow(sigma[k], -2.0 * tau) : 0.0;
    for (uint64_t m = 0; m < q; ++m) F[k * q + m] = B[k * qo + m] * factor[k];
    part[k] = numerics::norm_in_unit(B.data() + k * qo, q);
    if (!kept) outside = numerics::norm_of_pair(outside, part[k]);
  }
  std::vector<double> data_moved;
  set_sources(sigma, carried, factor, part, F, outside, q, y_size, start, &data_moved);
  start.route_short = route_short(sigma, factor, part, F, outside, q, y_size, data_moved,
                                  RouteCheck{column_sizes(c, down), static_cast<int64_t>(n + p), tau, true});
  start.S.assign(p * q, 0.0);
  simpls_cross_covariance(rows.data(), static_cast<int64_t>(n), static_cast<int64_t>(p), F.data(),
                          static_cast<int64_t>(q), start.S.data());
  start.rows = std::move(rows);
  keep_parts_of_y(start, B, n, q);
  keep_directions(start, std::move(sigma), std::move(carried), std::move(factor), std::move(F));
  return true;
}

// The residual of b (S0, p x q, in Xc's unit `down`) in the normal equations of the raw doubles
// centred exactly, g = Xc*^T (yc* - Xc* b) over the columns listed (those that vary: b holds
// nothing elsewhere), each sum in double-double: (Xc^T Xc)^+ g is b* - b to first order, b* the
// least-squares (least-norm) answer on those doubles, whatever the factors that gave b rounded.
// g is p x q, zero in the columns not listed.
std::vector<double> normal_residual(const FrameData& raw, const numerics::PowerOfTwo& down,
                                    const std::vector<uint64_t>& columns, const std::vector<double>& S0) {
  using numerics::DoubleDouble;
  const uint64_t n = raw.n, p = raw.p, q = raw.q, r = columns.size();
  const double rows = static_cast<double>(n);
  std::vector<DoubleDouble> x_mean(r), y_mean(q), centred(r), e(q), g(r * q);
  for (uint64_t i = 0; i < n; ++i) {
    for (uint64_t k = 0; k < r; ++k) x_mean[k] = x_mean[k] + DoubleDouble{down(raw.X[i * p + columns[k]]), 0.0};
    for (uint64_t m = 0; m < q; ++m) y_mean[m] = y_mean[m] + DoubleDouble{raw.Y[i * q + m], 0.0};
  }
  for (DoubleDouble& v : x_mean) v = numerics::divide(v, DoubleDouble{rows, 0.0});
  for (DoubleDouble& v : y_mean) v = numerics::divide(v, DoubleDouble{rows, 0.0});
  for (uint64_t i = 0; i < n; ++i) {
    for (uint64_t k = 0; k < r; ++k) centred[k] = DoubleDouble{down(raw.X[i * p + columns[k]]), 0.0} + -x_mean[k];
    for (uint64_t m = 0; m < q; ++m) {
      DoubleDouble fit{};
      for (uint64_t k = 0; k < r; ++k) fit = fit + centred[k] * S0[columns[k] * q + m];
      e[m] = DoubleDouble{raw.Y[i * q + m], 0.0} + -y_mean[m] + -fit;
    }
    for (uint64_t k = 0; k < r; ++k) {
      for (uint64_t m = 0; m < q; ++m) g[k * q + m] = g[k * q + m] + centred[k] * e[m];
    }
  }
  std::vector<double> out(p * q, 0.0);
  for (uint64_t k = 0; k < r; ++k) {
    for (uint64_t m = 0; m < q; ++m) out[columns[k] * q + m] = g[k * q + m].hi + g[k * q + m].lo;
  }
  return out;
}

// |(Xc^T Xc)^-1 g| for g (p x q) through R~ (in A's upper triangle, the unit columns uc):
// (Xc^T Xc)^-1 = D R~^-1 R~^-T D.
double through_unit_factor(const std::vector<double>& A, const UnitColumns& uc, const std::vector<double>& g,
                           uint64_t q) {
  const uint64_t r = uc.columns.size();
  double moved = 0.0;
  std::vector<double> h(r);
  for (uint64_t m = 0; m < q; ++m) {
    for (uint64_t k = 0; k < r; ++k) {
      double s = g[uc.columns[k] * q + m] * uc.unit[k];
      for (uint64_t l = 0; l < k; ++l) s -= A[l * r + k] * h[l];
      h[k] = s / A[k * r + k];
    }
    for (uint64_t k = r; k-- > 0;) {
      double s = h[k];
      for (uint64_t l = k + 1; l < r; ++l) s -= A[k * r + l] * h[l];
      h[k] = s / A[k * r + k];
    }
    for (uint64_t k = 0; k < r; ++k) moved = numerics::norm_of_pair(moved, std::fabs(h[k] * uc.unit[k]));
  }
  return moved;
}

// At tau 1, S0 = (Xc^T Xc)^-1 Xc^T Yc is the least-squares coefficient matrix, which the
// columns' units do not move: a column in units a million times the rest only divides its row
// of S0 by a million. The singular directions of the spectral form are those of the whole
// matrix, and beside columns many units apart they hold the small columns' parts to the large
// columns' rounding. Householder QR acts on each column on its own, so that on columns brought
// to unit size (powers of two, which move no bit) R solves for every column in its own unit:
// S0 = D R~^-1 Q^T Yc, where D holds those powers. False where R~ leaves a column within what
// it rounds (a column constant once centred is no column and gives 0), or where the rows do
// not outnumber the columns; the spectral form then decides what the data leave.
// `source` becomes the size of what S0 is made from: X's rounding (each column's size c_j)
// through R~^-1, along both b and the residual, and Yc's own (`y_size`); S0 holds every column
// that is not constant, and its rounding stays among them. S0 and its sizes are in Xc's unit
// `ux` (degree -1), as the spectral form leaves them.
// With `raw` (the data as received) and `measured`, the latter becomes how far S0 lies from the
// least-squares answer on the raw doubles centred exactly (normal_residual).
bool least_squares_initial_matrix(const FrameData& d, numerics::DataUnit ux, const std::vector<double>& c,
                                  const std::vector<double>& mean, double y_size, InitialMatrix& start,
                                  const FrameData* raw = nullptr, double* measured = nullptr) {
  const uint64_t n = d.n, p = d.p, q = d.q;
  if (n <= p) return false;
  const numerics::PowerOfTwo down(-ux.exponent);
  const UnitColumns uc = unit_columns(p, down, c);
  const std::vector<uint64_t>& columns = uc.columns;
  const std::vector<double>& unit = uc.unit;
  const uint64_t r = columns.size();
  if (r == 0) return false;
  const int64_t ni = static_cast<int64_t>(n), ri = static_cast<int64_t>(r);
  std::vector<double> A, reflections, column(n), x(r);
  if (!factor_unit_columns(d, down, uc, A, reflections)) return false;
  // b~ = R~^-1 Q^T Yc, target by target, and the residual's norm (Q^T Yc past the columns).
  std::vector<double> b(r * q);
  double residual = 0.0;
  for (uint64_t m = 0; m < q; ++m) {
    for (uint64_t i = 0; i < n; ++i) column[i] = d.Y[i * q + m];
    if (qmx_apply_qt(A.data(), ni, ri, reflections.data(), column.data()) != QMX_STATUS_OK) return false;
    if (qmx_back_solve_R(A.data(), ni, ri, column.data(), x.data()) != QMX_STATUS_OK) return false;
    for (uint64_t k = 0; k < r; ++k) b[k * q + m] = x[k];
    residual = numerics::norm_of_pair(residual, numerics::norm_in_unit(column.data() + r, n - r));
  }
  // The rows of R~^-1 (solves of R~ against the unit vectors) give how far rounding of size e
  // in the solve's inputs moves each b_j: at most e times its row's norm.
  std::vector<double> row_norm;
  double inverse_norm = 0.0;
  if (!inverse_factor_norms(A, r, inverse_norm, &row_norm)) return false;
  // A column R~ leaves within what X carries: the spectral form decides then.
  std::vector<double> carried;
  double carried_norm = 0.0;
  if (!determines_columns(d, down, uc, c, mean, inverse_norm, carried, carried_norm)) return false;
  // That rounding moves b~ by R~^-1 Q^T (dX b~) and by (R~^T R~)^-1 dX^T (Yc - Xc b~): sizes
  // sum_j carried_j |b~_j| and |R~^-1| |residual| before R~^-1.
  double along_b = 0.0;
  for (uint64_t k = 0; k < r; ++k) along_b += carried[k] * numerics::norm_in_unit(b.data() + k * q, q);
  const double inputs = along_b + inverse_norm * carried_norm * residual + y_size;
  std::vector<double>& S0 = start.S;
  S0.assign(p * q, 0.0);
  double moved = 0.0;
  for (uint64_t k = 0; k < r; ++k) {
    for (uint64_t m = 0; m < q; ++m) S0[columns[k] * q + m] = b[k * q + m] * unit[k];
    moved = numerics::norm_of_pair(moved, row_norm[k] * unit[k]);
  }
  start.source = moved * inputs;
  start.span_source = numerics::norm_in_unit(S0.data(), S0.size());
  start.held = r;
  if (raw != nullptr && measured != nullptr) {
    *measured = through_unit_factor(A, uc, normal_residual(*raw, down, uc.columns, S0), q);
  }
  return true;
}

// |(Xc^T Xc)^+ g| for g (p x q) through S0's kept directions (rows sigma_i v_i^T): sum_i v_i v_i^T g
// / sigma_i^2.
double through_directions(const InitialMatrix& start, uint64_t p, const std::vector<double>& g, uint64_t q) {
  std::vector<double> moved(p * q, 0.0), along(q);
  for (uint64_t i = 0; i < start.sigma.size(); ++i) {
    if (start.factor[i] == 0.0) continue;
    const double* row = start.rows.data() + i * p;
    const double s2 = start.sigma[i] * start.sigma[i];
    std::fill(along.begin(), along.end(), 0.0);
    for (uint64_t j = 0; j < p; ++j) {
      for (uint64_t m = 0; m < q; ++m) along[m] += row[j] * g[j * q + m];
    }
    for (uint64_t m = 0; m < q; ++m) along[m] /= s2 * s2;
    for (uint64_t j = 0; j < p; ++j) {
      for (uint64_t m = 0; m < q; ++m) moved[j * q + m] += row[j] * along[m];
    }
  }
  return numerics::norm_in_unit(moved.data(), moved.size());
}

// formation_error's sums of target t at the entries j, j + 1, ... of S0's rows (m rows of p,
// F m x q) side by side in lanes of V while a whole group is left: each lane's arithmetic is
// that of the double-double steps e = e + two_prod(rows_i[j], F_i[t]) from e = two_sum(-start, 0)
// (`start` S0's entries moved by 2^-shift), in their order; off[j q + t] gets e.hi + e.lo.
template <class V>
QMX_ALWAYS_INLINE void formation_lanes(const double* rows, const double* F, const double* start, uint64_t m,
                                       uint64_t p, uint64_t q, uint64_t t, int shift, double* off, uint64_t& j) {
  constexpr uint64_t kL = simd::kLanes<V>;
  for (; j + kL <= p; j += kL) {
    double hi0[kL], lo0[kL];
    for (uint64_t l = 0; l < kL; ++l) {
      const numerics::DoubleDouble e = numerics::two_sum(-std::ldexp(start[(j + l) * q + t], -shift), 0.0);
      hi0[l] = e.hi;
      lo0[l] = e.lo;
    }
    V hi = simd::load<V>(hi0), lo = simd::load<V>(lo0);
    for (uint64_t i = 0; i < m; ++i) {
      const V a = simd::load<V>(rows + i * p + j);
      const V b = simd::broadcast<V>(F + i * q + t);
      // two_prod
      const V ph = a * b;
      const V pl = fused_error<V>(a, b, ph);
      // two_sum(hi, ph), two_sum(lo, pl)
      const V s = hi + ph;
      const V sb = s - hi;
      const V s_lo = (hi - (s - sb)) + (ph - sb);
      const V u = lo + pl;
      const V ub = u - lo;
      const V u_lo = (lo - (u - ub)) + (pl - ub);
      // fast_two_sum(s, s_lo + u), then fast_two_sum(v, u_lo + v_lo)
      const V x = s_lo + u;
      const V v = s + x;
      const V v_lo = x - (v - s);
      const V y = u_lo + v_lo;
      hi = v + y;
      lo = y - (hi - v);
    }
    const V sum = hi + lo;
    for (uint64_t l = 0; l < kL; ++l) off[(j + l) * q + t] = sum[l];
  }
}

template <class V>
QMX_ALWAYS_INLINE void formation_off_with(const double* rows, const double* F, const double* start, uint64_t m,
                                          uint64_t p, uint64_t q, int shift, double* off) {
  constexpr uint64_t kL = simd::kLanes<V>;
  for (uint64_t t = 0; t < q; ++t) {
    uint64_t j = 0;
    formation_lanes<V>(rows, F, start, m, p, q, t, shift, off, j);
    if constexpr (kL > 4) formation_lanes<simd::V4>(rows, F, start, m, p, q, t, shift, off, j);
    if constexpr (kL > 2) formation_lanes<simd::V2>(rows, F, start, m, p, q, t, shift, off, j);
    for (; j < p; ++j) {
      numerics::DoubleDouble e = numerics::two_sum(-std::ldexp(start[j * q + t], -shift), 0.0);
      for (uint64_t i = 0; i < m; ++i) e = e + numerics::two_prod(rows[i * p + j], F[i * q + t]);
      off[j * q + t] = e.hi + e.lo;
    }
  }
}

void formation_off_baseline(const double* rows, const double* F, const double* start, uint64_t m, uint64_t p,
                            uint64_t q, int shift, double* off) {
  formation_off_with<V2>(rows, F, start, m, p, q, shift, off);
}
#if QMX_SIMD_X86
QMX_TARGET_AVX2_FMA void formation_off_avx2(const double* rows, const double* F, const double* start, uint64_t m,
                                            uint64_t p, uint64_t q, int shift, double* off) {
  formation_off_with<V4>(rows, F, start, m, p, q, shift, off);
}
QMX_TARGET_AVX512 void formation_off_avx512(const double* rows, const double* F, const double* start, uint64_t m,
                                            uint64_t p, uint64_t q, int shift, double* off) {
  formation_off_with<V8>(rows, F, start, m, p, q, shift, off);
}
#endif

// How far S0 as formed in doubles (start.S, moved by 2^shift) lies from sum_i rows_i^T F_i over its
// directions, that sum taken in double-double: the rounding of forming it, as measured. The
// entries of S0 side by side in lanes (each its own sum, in its order).
double formation_error(const InitialMatrix& start, uint64_t p, uint64_t q, int shift) {
  if (start.rows.empty()) return 0.0;
  const uint64_t m = start.sigma.size();
  std::vector<double> off(p * q);
  const double *rows = start.rows.data(), *F = start.F.data(), *S = start.S.data();
#if QMX_SIMD_X86
  if (simd::avx512_available()) {
    formation_off_avx512(rows, F, S, m, p, q, shift, off.data());
  } else if (fused_avx2()) {
    formation_off_avx2(rows, F, S, m, p, q, shift, off.data());
  } else {
    formation_off_baseline(rows, F, S, m, p, q, shift, off.data());
  }
#else
  formation_off_baseline(rows, F, S, m, p, q, shift, off.data());
#endif
  return std::ldexp(numerics::norm_in_unit(off.data(), off.size()), shift);
}

// The SIMPLS components from S0 and the coefficients of A of them. A count that takes every
// direction S0 holds ends on the one direction the deflations leave: the loop, judging S against
// all of S0's rounding, refuses it where that rounding along the other directions is as large
// as what is left, which moves its size but not its direction (the last direction the rows
// hold is k = n - 1 on wide rows). Where S0 holds every direction the centred data can hold
// (`rank`: n - 1, or the columns that are not constant), and so the deflations' loadings lie
// among its directions, that component is judged again against the rounding that leaves the
// span (the earlier ones stood above the whole of it and stand as they were). With `again`,
// `work` holds the loop as a call here on the same data, S0 and count left it, S0's size apart:
// the loop goes on from there where it may (simpls_components_from).
qmx_status_t components_from_initial(Context& ctx, const FrameData& d, InitialMatrix& start, uint64_t A,
                                     uint64_t rank, const KernelSizes& sizes, std::vector<double>& B,
                                     SimplsWorkspace& work, bool again = false) {
  SimplsFactors& f = work.f;
  // A refusal is read for its count alone: its factors are not made.
  work.factors_when_refused = false;
  qmx_status_t st =
      simpls_components_from(ctx, d.X, d.Y, start.S, d.n, d.p, d.q, A, f, &sizes, start.source, work, again);
  if (st == QMX_STATUS_NUMERICAL_FAILURE && A == start.held && A == rank && work.weighted + 1 == A) {
    st = simpls_components_from(ctx, d.X, d.Y, start.S, d.n, d.p, d.q, A, f, &sizes, start.span_source, work, true);
  }
  if (st != QMX_STATUS_OK) return st;
  simpls_coefficients(f, A, B);
  return QMX_STATUS_OK;
}

// Double-double numbers (about 106 bits) for the loop in S0's own directions.
using numerics::DoubleDouble;

DoubleDouble minus(DoubleDouble a, DoubleDouble b) { return a + -b; }
double rounded(DoubleDouble a) { return a.hi + a.lo; }

using numerics::dot_dd;

// v less its share of each of the `count` unit vectors in `basis` (rows of len), Gram-Schmidt
// twice; `shares` (count) gets what was taken out, where given.
void take_out_dd(const DoubleDouble* basis, uint64_t count, uint64_t len, DoubleDouble* v, DoubleDouble* shares) {
  if (shares != nullptr) std::fill(shares, shares + count, DoubleDouble{});
  for (int pass = 0; pass < 2; ++pass) {
    for (uint64_t b = 0; b < count; ++b) {
      const DoubleDouble* e = basis + b * len;
      const DoubleDouble c = dot_dd(e, v, len);
      for (uint64_t k = 0; k < len; ++k) v[k] = minus(v[k], c * e[k]);
      if (shares != nullptr) shares[b] = shares[b] + c;
    }
  }
}

// The eigenvector z (k values) of the largest eigenvalue of the symmetric k x k G (taken apart)
// by cyclic Jacobi rotations, with the two largest eigenvalues. False after 64 sweeps.
bool dominant_eigenvector_dd(std::vector<DoubleDouble>& G, uint64_t k, std::vector<DoubleDouble>& z,
                             DoubleDouble& first, DoubleDouble& second) {
  std::vector<DoubleDouble> E(k * k);
  for (uint64_t i = 0; i < k; ++i) E[i * k + i] = DoubleDouble{1.0, 0.0};
  bool within = false;
  for (int sweep = 0; sweep < kJacobiCycles && !within; ++sweep) {
    within = true;
    for (uint64_t i = 0; i + 1 < k; ++i) {
      for (uint64_t j = i + 1; j < k; ++j) {
        const DoubleDouble a = G[i * k + j];
        // Separated within 2^-100 of the geometric mean of the two values.
        const double mean = std::sqrt(std::fabs(G[i * k + i].hi) * std::fabs(G[j * k + j].hi));
        if (!(std::fabs(a.hi) > 0x1p-100 * mean)) continue;
        within = false;
        const DoubleDouble theta = numerics::divide(minus(G[j * k + j], G[i * k + i]), a * 2.0);
        const double sgn = theta.hi >= 0.0 ? 1.0 : -1.0;
        const DoubleDouble root = numerics::square_root(theta * theta + DoubleDouble{1.0, 0.0});
        const DoubleDouble t =
            numerics::divide(DoubleDouble{sgn, 0.0}, DoubleDouble{std::fabs(theta.hi), sgn * theta.lo} + root);
        const DoubleDouble c = numerics::divide(DoubleDouble{1.0, 0.0},
                                                numerics::square_root(t * t + DoubleDouble{1.0, 0.0}));
        const DoubleDouble sn = t * c;
        G[i * k + i] = minus(G[i * k + i], t * a);
        G[j * k + j] = G[j * k + j] + t * a;
        G[i * k + j] = G[j * k + i] = DoubleDouble{};
        for (uint64_t l = 0; l < k; ++l) {
          if (l != i && l != j) {
            const DoubleDouble x = G[l * k + i], y = G[l * k + j];
            G[l * k + i] = G[i * k + l] = minus(c * x, sn * y);
            G[l * k + j] = G[j * k + l] = sn * x + c * y;
          }
          const DoubleDouble x = E[l * k + i], y = E[l * k + j];
          E[l * k + i] = minus(c * x, sn * y);
          E[l * k + j] = sn * x + c * y;
        }
      }
    }
  }
  if (!within) return false;
  uint64_t top = 0;
  for (uint64_t i = 1; i < k; ++i) {
    if (G[i * k + i].hi > G[top * k + top].hi) top = i;
  }
  first = G[top * k + top];
  second = DoubleDouble{};
  for (uint64_t i = 0; i < k; ++i) {
    if (i != top && (second.hi == 0.0 || G[i * k + i].hi > second.hi)) second = G[i * k + i];
  }
  z.resize(k);
  for (uint64_t l = 0; l < k; ++l) z[l] = E[l * k + top];
  return true;
}

constexpr const char* kCovarianceVanished = "SIMPLS covariance vanished at component %llu";
constexpr const char* kScoreVanished = "SIMPLS kernel X score vanished at component %llu";
constexpr const char* kBasisVanished = "SIMPLS kernel loading basis vanished at component %llu";
constexpr const char* kTied = "SIMPLS singular-vector iteration failed to converge at component %llu";

// The SIMPLS components from S0 in its own directions. With V the orthonormal directions of S0's
// rows and X V = U diag(sigma), the loop on X and S0 is the loop on the m x m diag(sigma), with
// U^T Yc for Yc and V^T S0 = diag(sigma) F for S0: the same scores (in U's coordinates), weights
// V^T r and coefficients V^T B. There every score is each direction's share of the weight times
// its value and every loading that of the score, so the loop's arithmetic carries nothing of the
// columns' units; and it runs in double-double, so that a component many orders below |S0| (which
// columns many units apart leave, and which the deflations of S in doubles round away) keeps its
// digits wherever the data determine it. S is judged against `level`, what S0 carries from the
// data through its decomposition (in S0's units), with the loop's own rounding beside it; a count
// past the directions S0 holds ends where they are spent. B (p x q) is in S0's units over Xc's.
qmx_status_t components_in_own_directions(Context& ctx, const InitialMatrix& start, uint64_t p, uint64_t q,
                                          uint64_t A, double level, std::vector<double>& B) {
  std::vector<uint64_t> held;
  for (uint64_t i = 0; i < start.sigma.size(); ++i) {
    if (start.factor[i] != 0.0 && start.sigma[i] > 0.0) held.push_back(i);
  }
  const uint64_t m = held.size();
  std::vector<DoubleDouble> sigma(m), Yh(m * q), S(m * q);
  for (uint64_t k = 0; k < m; ++k) {
    const uint64_t i = held[k];
    sigma[k] = DoubleDouble{start.sigma[i], 0.0};
    for (uint64_t t = 0; t < q; ++t) {
      Yh[k * q + t] = DoubleDouble{start.part_of_y[i * q + t], 0.0};
      S[k * q + t] = numerics::two_prod(start.sigma[i], start.F[i * q + t]);
    }
  }
  const double s0_norm = rounded(numerics::square_root(dot_dd(S.data(), S.data(), m * q)));
  std::vector<DoubleDouble> R(A * m), T(A * m), basis(A * m), Qa(A * q), w(m), t(m), v(m), shares(A), g(q), G, z;
  uint64_t completed = 0;
  for (uint64_t a = 0; a < A; ++a) {
    // The loop's own rounding: a few double-double operations per entry and deflation.
    const double s_level =
        level + numerics::Rounding<DoubleDouble>::kRelative * static_cast<double>(8 * (m + q + a + 8)) * s0_norm;
    const DoubleDouble ss = dot_dd(S.data(), S.data(), m * q);
    // Nothing left at all (a Y of exact zeros): the components found are the answer.
    if (std::all_of(S.begin(), S.end(), [](DoubleDouble x) { return x.hi == 0.0; })) break;
    if (!(std::sqrt(ss.hi) > s_level)) {
      return component_failure(&ctx, QMX_STATUS_NUMERICAL_FAILURE, kCovarianceVanished, static_cast<int64_t>(a));
    }
    // The weight: S's dominant left singular direction, from the Gram matrix of its smaller side.
    if (q == 1) {
      const DoubleDouble norm = numerics::square_root(ss);
      for (uint64_t k = 0; k < m; ++k) w[k] = numerics::divide(S[k], norm);
    } else {
      const bool by_targets = q <= m;
      const uint64_t side = by_targets ? q : m;
      G.assign(side * side, DoubleDouble{});
      for (uint64_t i = 0; i < side; ++i) {
        for (uint64_t j = i; j < side; ++j) {
          const DoubleDouble e = by_targets ? dot_dd(S.data() + i, S.data() + j, m, q, q)
                                            : dot_dd(S.data() + i * q, S.data() + j * q, q);
          G[i * side + j] = G[j * side + i] = e;
        }
      }
      DoubleDouble first, second;
      if (!dominant_eigenvector_dd(G, side, z, first, second)) {
        return component_failure(&ctx, QMX_STATUS_CONVERGENCE_FAILED, kTied, static_cast<int64_t>(a));
      }
      // The two leading eigenvalues of S's Gram matrix within what it carries of each other, s (2 |S|
      // + s) for S's rounding s: no dominant direction; where the leading one itself is within it,
      // S is no more than its rounding.
      const double carried = s_level * (2.0 * std::sqrt(std::fmax(first.hi, 0.0)) + s_level);
      if (!(first.hi - second.hi > carried)) {
        const bool vanished = first.hi <= carried;
        return component_failure(&ctx, vanished ? QMX_STATUS_NUMERICAL_FAILURE : QMX_STATUS_CONVERGENCE_FAILED,
                                 vanished ? kCovarianceVanished : kTied, static_cast<int64_t>(a));
      }
      if (by_targets) {
        for (uint64_t k = 0; k < m; ++k) w[k] = dot_dd(S.data() + k * q, z.data(), q);
      } else {
        std::copy(z.begin(), z.end(), w.begin());
      }
      const DoubleDouble norm = numerics::square_root(dot_dd(w.data(), w.data(), m));
      for (uint64_t k = 0; k < m; ++k) w[k] = numerics::divide(w[k], norm);
    }
    // t = diag(sigma) w, less its share of the earlier scores (its weight following), unit.
    for (uint64_t k = 0; k < m; ++k) t[k] = sigma[k] * w[k];
    const double t_size = std::sqrt(dot_dd(t.data(), t.data(), m).hi);
    take_out_dd(T.data(), a, m, t.data(), shares.data());
    DoubleDouble* r = R.data() + a * m;
    for (uint64_t k = 0; k < m; ++k) r[k] = w[k];
    for (uint64_t b = 0; b < a; ++b) {
      for (uint64_t k = 0; k < m; ++k) r[k] = minus(r[k], shares[b] * R[b * m + k]);
    }
    const DoubleDouble t_norm = numerics::square_root(dot_dd(t.data(), t.data(), m));
    if (!(t_norm.hi > numerics::Rounding<DoubleDouble>::kRelative * static_cast<double>(8 * (m + a + 8)) * t_size)) {
      return component_failure(&ctx, QMX_STATUS_NUMERICAL_FAILURE, kScoreVanished, static_cast<int64_t>(a));
    }
    for (uint64_t k = 0; k < m; ++k) {
      t[k] = numerics::divide(t[k], t_norm);
      r[k] = numerics::divide(r[k], t_norm);
    }
    // The loading diag(sigma) t and its basis vector; the y loading U^T Yc's share of t.
    for (uint64_t k = 0; k < m; ++k) v[k] = sigma[k] * t[k];
    const double p_size = std::sqrt(dot_dd(v.data(), v.data(), m).hi);
    take_out_dd(basis.data(), a, m, v.data(), nullptr);
    const DoubleDouble v_norm = numerics::square_root(dot_dd(v.data(), v.data(), m));
    if (!(v_norm.hi > numerics::Rounding<DoubleDouble>::kRelative * static_cast<double>(8 * (m + a + 8)) * p_size)) {
      return component_failure(&ctx, QMX_STATUS_NUMERICAL_FAILURE, kBasisVanished, static_cast<int64_t>(a));
    }
    for (uint64_t k = 0; k < m; ++k) v[k] = numerics::divide(v[k], v_norm);
    for (uint64_t j = 0; j < q; ++j) Qa[a * q + j] = dot_dd(Yh.data() + j, t.data(), m, q, 1);
    // S less its part along the basis vector.
    for (uint64_t j = 0; j < q; ++j) g[j] = dot_dd(v.data(), S.data() + j, m, 1, q);
    for (uint64_t k = 0; k < m; ++k) {
      for (uint64_t j = 0; j < q; ++j) S[k * q + j] = minus(S[k * q + j], v[k] * g[j]);
    }
    std::copy(t.begin(), t.end(), T.begin() + static_cast<ptrdiff_t>(a * m));
    std::copy(v.begin(), v.end(), basis.begin() + static_cast<ptrdiff_t>(a * m));
    completed = a + 1;
  }
  // The scores are orthonormal, so P^T R = I and every inner coefficient is 1: B' = R Q^T, and
  // B = V B' with V's columns the directions v_i = rows_i / sigma_i.
  B.assign(p * q, 0.0);
  std::vector<DoubleDouble> Bd(p * q), b_row(q);
  for (uint64_t k = 0; k < m; ++k) {
    for (uint64_t j = 0; j < q; ++j) {
      DoubleDouble e{};
      for (uint64_t a = 0; a < completed; ++a) e = e + R[a * m + k] * Qa[a * q + j];
      b_row[j] = numerics::divide(e, sigma[k]);
    }
    const double* row = start.rows.data() + held[k] * p;
    for (uint64_t c = 0; c < p; ++c) {
      if (row[c] == 0.0) continue;
      for (uint64_t j = 0; j < q; ++j) Bd[c * q + j] = Bd[c * q + j] + b_row[j] * row[c];
    }
  }
  for (size_t e = 0; e < B.size(); ++e) B[e] = rounded(Bd[e]);
  return QMX_STATUS_OK;
}

}  // namespace

namespace continuum_helpers {

qmx_status_t simpls_from_initial_S(Context& ctx, const std::vector<double>& X, const std::vector<double>& Y,
                                   std::vector<double> S, uint64_t n, uint64_t p, uint64_t q, uint64_t n_components,
                                   std::vector<double>& coefficients, const KernelSizes* sizes, double s_size) {
  // Without the sizes of its sources, S is taken as large as it is.
  if (sizes == nullptr && s_size == 0.0) s_size = numerics::norm_in_unit(S.data(), S.size());
  SimplsFactors f;
  if (const qmx_status_t s = simpls_components_from(ctx, X, Y, std::move(S), n, p, q, n_components, f, sizes, s_size);
      s != QMX_STATUS_OK) {
    return s;
  }
  simpls_coefficients(f, n_components, coefficients);
  return QMX_STATUS_OK;
}

}  // namespace continuum_helpers

qmx_status_t fit_continuum_regression(Context& ctx, const Config& config, const qmx_matrix_view_t& X,
                                      const qmx_matrix_view_t& Y, double tau, WeightedPlsResult& out) {
  if (!(tau >= 0.0 && tau <= 1.0)) {
    ctx.set_error("tau must be in [0, 1]");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  clear_result(out);
  FrameData d;
  if (const qmx_status_t s = load_frame_data(ctx, X, Y, d); s != QMX_STATUS_OK) return s;
  std::vector<double> x_sizes;
  const KernelSizes sizes = centre_frame_data(d, out.x_mean, out.y_mean, &x_sizes).sizes;
  uint64_t A = 0;
  if (const qmx_status_t st = frame_component_count(ctx, config.n_components, d.p, d.n, A); st != QMX_STATUS_OK) {
    return st;
  }

  std::vector<double> B;
  if (config.solver == QMX_SOLVER_NIPALS) {
    if (const qmx_status_t s = fit_column_scaled(ctx, d, x_sizes, sizes.y, tau, A, B); s != QMX_STATUS_OK) return s;
  } else if (d.p == 0 || d.n == 0 || d.q == 0 || A == 0) {
    B.assign(d.p * d.q, 0.0);
  } else if (tau == 0.0) {
    // (X^T X)^0 X^T Y is X^T Y itself: the kernel on the centred data. Through the
    // eigen-decomposition, directions whose eigenvalue falls below the spectral cut (columns
    // 1e-7 apart have eigenvalues 1e-14 of the largest, which the data determine) would be
    // dropped from S0 and with them every later component.
    if (const qmx_status_t s = simple_simpls(ctx, d.X, d.Y, d.n, d.p, d.q, A, B, nullptr, &sizes); s != QMX_STATUS_OK) {
      return s;
    }
  } else {
    const numerics::DataUnit ux = numerics::data_unit(d.X.data(), d.X.size());
    const ColumnSizes columns_size = column_sizes(x_sizes, numerics::PowerOfTwo(-ux.exponent));
    // Columns whose sizes lie more than half the doubles' digits apart have the loop deflate S
    // twice by each basis vector (the loop's deflate_twice): one pass leaves in the large
    // columns a rounding above what the small ones hold once the large directions are taken.
    KernelSizes loop_sizes = sizes;
    loop_sizes.deflate_twice = columns_size.all > kApartColumns * columns_size.smallest;
    // The loop in X's coordinates, like the rows' Gram matrix, holds every direction only to the
    // rounding of the whole of X; where that, carried through S0's factors at this tau, is far
    // more than what X carries along S0's own directions, or where the rows leave directions X
    // may hold (route_short), the components are taken in S0's directions found in each column's
    // own unit (components_in_own_directions). Elsewhere the spectral form (or at tau 1 on tall
    // rows the least-squares S0, judged by those directions) keeps its bits. Only columns more
    // than kRouteMargin apart can leave the loop short, so it is not judged for others.
    const bool tall = d.n > d.p;
    const bool may_be_short = columns_size.all > kRouteMargin * columns_size.smallest;
    InitialMatrix start, own;
    // On wide rows, where a refused count is judged again by the rows' measure (below), what the
    // spectral form's directions leave for it, so that they are not found twice.
    RowsRoute rows_route;
    const bool keep_route = !tall && (d.q > 1 || tau < 1.0);
    bool own_found = false, in_own = false, least = false, spectral = false;
    // On tall rows those directions cost what the spectral form's do (both start from a QR of X):
    // they are found first and judge the route. On wide rows the spectral form's own directions
    // judge it, its rows' resolution showing the directions it leaves.
    if (may_be_short && tall) {
      own_found = column_units_initial_matrix(d, tau, ux, x_sizes, out.x_mean, sizes.y, own);
      in_own = own_found && own.route_short;
    }
    if (!in_own) {
      least = tau == 1.0 && least_squares_initial_matrix(d, ux, x_sizes, out.x_mean, sizes.y, start);
      if (!least) {
        spectral = spectral_initial_matrix(d, tau, ux, x_sizes, out.x_mean, sizes.y, start, may_be_short && !tall,
                                           keep_route ? &rows_route : nullptr);
        // Where the spectral form's rotations do not settle, the directions in the columns' own
        // units serve where they are found.
        if (!own_found && !tall && (!spectral || start.route_short)) {
          own_found = wide_units_initial_matrix(d, tau, ux, x_sizes, out.x_mean, sizes.y, own);
        }
        in_own = own_found && (!spectral || start.route_short);
        if (!spectral && !in_own) {
          ctx.set_error("continuum regression Jacobi diagonalization failed");
          return QMX_STATUS_CONVERGENCE_FAILED;
        }
      }
    }
    if (in_own) {
      // What S0 carries from X's rounding through its decomposition and factors.
      const double level =
          numerics::rounding_level(own.source, static_cast<int64_t>(d.n + d.p + d.q) + sizes.roundings);
      if (const qmx_status_t s = components_in_own_directions(ctx, own, d.p, d.q, A, level, B); s != QMX_STATUS_OK) {
        return s;
      }
      // B for X in its unit goes back to the data's.
      for (double& b : B) b = std::ldexp(b, -ux.exponent);
    } else {
      // S0 has degree 1 - 2 tau in X: it goes to the unit of X^T Y from its own (a power of
      // two, which leaves every direction the kernel draws from it exactly as it is), and so
      // does the size of what it was made from.
      const int shift = ux.times(numerics::data_unit(d.Y.data(), d.Y.size())).exponent -
                        numerics::data_unit(start.S.data(), start.S.size()).exponent;
      if (shift != 0) {
        for (double& s : start.S) s = std::ldexp(s, shift);
      }
      start.source = std::ldexp(start.source, shift);
      start.span_source = std::ldexp(start.span_source, shift);
      // The directions the centred data can hold: n - 1, or the columns that are not constant.
      const auto varying =
          static_cast<uint64_t>(std::count_if(x_sizes.begin(), x_sizes.end(), [](double c) { return c > 0.0; }));
      const uint64_t rank = std::min(d.n - 1, varying);
      // The loop's storage, kept for a judgement of the same count again (below).
      SimplsWorkspace work;
      qmx_status_t st = components_from_initial(ctx, d, start, A, rank, loop_sizes, B, work);
      // (A count past the directions S0 holds is refused whatever S0 carries: the measure is not
      // taken for it.)
      if (st == QMX_STATUS_NUMERICAL_FAILURE && A <= start.held && (least || (spectral && d.n < d.p))) {
        // S0's level is a bound on what X and the route may carry along its directions, each pair
        // of them through S0's factors, and it can stand far above what the route rounded. Refused
        // against it, S is judged again against what S0 carries as measured beside the loop's own
        // rounding of S0 (its size), and a refusal then names the component where that judgement
        // stopped. The measure: at tau 1 the least-squares residual on the exactly centred data
        // (normal_residual), which is the whole of S0's error there; else centring's rounding and
        // the rows' own decomposition residuals (measured_route_error), with S0's formation.
        const int64_t loop_roundings = static_cast<int64_t>(d.n + d.p + d.q) + sizes.roundings;
        const auto judge_again = [&](double size, double carried) {
          InitialMatrix judged;
          judged.S = start.S;
          judged.held = start.held;
          judged.span_source = start.span_source;
          judged.source = size + std::ldexp(carried, shift) * numerics::kBoundSlack /
                                     numerics::rounding_level(1.0, loop_roundings);
          if (judged.source < start.source) {
            st = components_from_initial(ctx, d, judged, A, rank, loop_sizes, B, work, true);
          }
        };
        // With several targets the level also settles each direction (a fixed point or the Gram
        // pair): the judgement wide rows were given before, S0's terms' size beside the rows'
        // residuals, comes first, so that what it serves keeps its bits.
        double rows_measured = 0.0;
        InitialMatrix again;
        const bool rows_measure = spectral && rows_route.kept;
        // S0's formation is measured on its rows, which the rows' measure then spends where nothing
        // else reads them (below tau 1).
        const bool spend_rows = rows_measure && tau < 1.0;
        const double formation = spend_rows ? formation_error(start, d.p, d.q, shift) : 0.0;
        if (rows_measure) rows_measured = measured_rows_route(d, ux, rows_route, start, spend_rows);
        if (rows_measure && d.q > 1) judge_again(start.span_source, rows_measured);
        if (st == QMX_STATUS_NUMERICAL_FAILURE) {
          double measured = rows_measured;
          bool have = tau < 1.0 ? rows_measure : false;
          if (tau == 1.0) {
            FrameData raw;
            if (load_frame_data(ctx, X, Y, raw) == QMX_STATUS_OK) {
              if (least) {
                have = least_squares_initial_matrix(d, ux, x_sizes, out.x_mean, sizes.y, again, &raw, &measured);
              } else {
                // The least-norm answer: its residual through S0's own directions.
                std::vector<uint64_t> columns;
                for (uint64_t j = 0; j < d.p; ++j) {
                  if (x_sizes[j] > 0.0) columns.push_back(j);
                }
                std::vector<double> b(start.S);
                for (double& v : b) v = std::ldexp(v, -shift);
                const numerics::PowerOfTwo down(-ux.exponent);
                measured = through_directions(start, d.p, normal_residual(raw, down, columns, b), d.q);
                have = true;
              }
            }
          }
          if (have) {
            judge_again(numerics::norm_in_unit(start.S.data(), start.S.size()),
                        measured + std::ldexp(spend_rows ? formation : formation_error(start, d.p, d.q, shift),
                                              -shift));
          }
        }
      }
      if (st != QMX_STATUS_OK) return st;
    }
  }
  out.coefficients = std::move(B);
  finish_result(ctx, out, d.p, d.q, A);
  return QMX_STATUS_OK;
}

}  // namespace qmx::core
