// The toolbox's dense routines: the strict copy, Gauss-Jordan inversion, the products
// and the dominant-direction power iteration.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <utility>

#include "models/multiblock/toolbox.hpp"
#include "core/simd.hpp"
#include "models/gram_pair.hpp"
#include "models/pls_kernels.hpp"
#include "numerics/centring.hpp"
#include "numerics/rounding_bounds.hpp"

namespace qmx::core::multiblock {

namespace {

using simd::V2;
constexpr auto load2 = simd::load<V2>;
constexpr auto store2 = simd::store<V2>;
constexpr auto splat2 = simd::splat<V2>;
using M2 = long long __attribute__((vector_size(16)));
constexpr M2 kMagnitude = {0x7fffffffffffffffLL, 0x7fffffffffffffffLL};

// c[j] += x * b[j] for j < n.
inline void add_scaled_row(double* __restrict c, const double* __restrict b, double x, uint64_t n) {
  for (uint64_t j = 0; j < n; ++j) c[j] += x * b[j];
}

}  // namespace

double add_then_max_abs(double* __restrict s, const double* __restrict x, uint64_t n) {
  V2 largest = splat2(0.0);
  uint64_t j = 0;
  for (; j + 2 <= n; j += 2) {
    const V2 v = load2(x + j);
    store2(s + j, load2(s + j) + v);
    const V2 a = reinterpret_cast<V2>(reinterpret_cast<M2>(v) & kMagnitude);
    largest = a > largest ? a : largest;
  }
  double m = largest[0] > largest[1] ? largest[0] : largest[1];
  for (; j < n; ++j) {
    s[j] += x[j];
    const double a = std::fabs(x[j]);
    if (a > m) m = a;
  }
  return m;
}

double subtract_measured(std::vector<double>& M, uint64_t rows, uint64_t cols, const std::vector<double>& mean,
                         DataUnit raw_unit, std::vector<double>& centred_squares) {
  centred_squares.assign(cols, 0.0);
  // 2^-e in two factors: 2^1074 alone (subnormal data) is beyond the doubles.
  const double down_a = std::ldexp(1.0, -raw_unit.exponent / 2);
  const double down_b = std::ldexp(1.0, -raw_unit.exponent + raw_unit.exponent / 2);
  const V2 da = splat2(down_a), db = splat2(down_b);
  double* __restrict sc = centred_squares.data();
  const double* __restrict m = mean.data();
  V2 largest = splat2(0.0);
  double tail_largest = 0.0;
  for (uint64_t i = 0; i < rows; ++i) {
    double* __restrict row = M.data() + i * cols;
    uint64_t j = 0;
    for (; j + 2 <= cols; j += 2) {
      const V2 c = load2(row + j) - load2(m + j);
      store2(row + j, c);
      const V2 cs = c * da * db;
      store2(sc + j, load2(sc + j) + cs * cs);
      const V2 a = reinterpret_cast<V2>(reinterpret_cast<M2>(c) & kMagnitude);
      largest = a > largest ? a : largest;
    }
    for (; j < cols; ++j) {
      const double c = row[j] - m[j];
      row[j] = c;
      const double cs = c * down_a * down_b;
      sc[j] += cs * cs;
      const double a = std::fabs(c);
      if (a > tail_largest) tail_largest = a;
    }
  }
  const double lanes = largest[0] > largest[1] ? largest[0] : largest[1];
  return lanes > tail_largest ? lanes : tail_largest;
}

double size_centred_columns(std::vector<double>& M, uint64_t rows, uint64_t cols, const std::vector<double>& mean,
                            DataUnit unit, std::vector<double>& squares, double largest) {
  if (rows == 0) return largest;
  // The sums of squares back in M's units: where that leaves the normal range, the column's
  // norm is summed again in its own unit (numerics::column_norm_from_squares).
  for (double& s : squares) s = unit.of(s, 2);
  // A zeroed column may have held the largest magnitude.
  if (numerics::size_centred_columns(M.data(), static_cast<int64_t>(rows), static_cast<int64_t>(cols), mean.data(),
                                     squares.data(), squares.data(), nullptr)) {
    largest = numerics::max_abs_of(M.data(), M.size());
  }
  return largest;
}

namespace {

// The squares of x[0, n) times 2^-e (`unit`, in two factors) in four running sums by
// position mod 4, as numerics::norm_in_unit keeps them (s0: 0 and 1, s1: 2 and 3), up to
// the last whole group of four; returns where the rest begins.
size_t square_lanes(const double* x, size_t n, DataUnit unit, double& down_a, double& down_b, V2& s0, V2& s1) {
  down_a = std::ldexp(1.0, -unit.exponent / 2);
  down_b = std::ldexp(1.0, -unit.exponent + unit.exponent / 2);
  const V2 da = splat2(down_a), db = splat2(down_b);
  s0 = splat2(0.0);
  s1 = splat2(0.0);
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const V2 a = load2(x + i) * da * db, b = load2(x + i + 2) * da * db;
    s0 = s0 + a * a;
    s1 = s1 + b * b;
  }
  return i;
}

}  // namespace

double norm_in(const double* x, size_t n, DataUnit unit) {
  double down_a = 1.0, down_b = 1.0;
  V2 s0, s1;
  size_t i = square_lanes(x, n, unit, down_a, down_b, s0, s1);
  double s = (s0[0] + s0[1]) + (s1[0] + s1[1]);
  for (; i < n; ++i) {
    const double v = x[i] * down_a * down_b;
    s += v * v;
  }
  return unit.of(std::sqrt(s));
}

double norm_in_unit_of(const double* x, size_t n, DataUnit unit) {
  double down_a = 1.0, down_b = 1.0;
  V2 s0, s1;
  size_t i = square_lanes(x, n, unit, down_a, down_b, s0, s1);
  double first = s0[0];
  for (; i < n; ++i) {
    const double v = x[i] * down_a * down_b;
    first += v * v;
  }
  return unit.of(std::sqrt((first + s0[1]) + (s1[0] + s1[1])));
}

Centred centre_measured(std::vector<double>& M, uint64_t rows, uint64_t cols, std::vector<double>& mean) {
  mean.assign(cols, 0.0);
  Centred out;
  if (rows == 0 || cols == 0) return out;
  double largest = 0.0;
  for (uint64_t i = 0; i < rows; ++i) {
    const double m = add_then_max_abs(mean.data(), M.data() + i * cols, cols);
    if (m > largest) largest = m;
  }
  const double inv_rows = 1.0 / static_cast<double>(rows);
  for (double& m : mean) m *= inv_rows;
  const DataUnit raw_unit = numerics::data_unit_of(largest);
  std::vector<double>& sizes = out.column_sizes;
  const double centred_largest = subtract_measured(M, rows, cols, mean, raw_unit, sizes);
  out.unit = numerics::data_unit_of(size_centred_columns(M, rows, cols, mean, raw_unit, sizes, centred_largest));
  out.size = numerics::norm_in_unit(sizes.data(), sizes.size());
  out.first_size = sizes[0];
  return out;
}

qmx_status_t copy_matrix(Context& ctx, const qmx_matrix_view_t& view, const char* name, std::vector<double>& out) {
  if (const qmx_status_t s = check_frame_view(ctx, view, name); s != QMX_STATUS_OK) return s;
  // After the view check the frame copy can only refuse a non-finite cell.
  if (::qmx::core::copy_matrix(ctx, view, name, out) != QMX_STATUS_OK) {
    ctx.set_errorf("%s contains NaN or Inf", name);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  return QMX_STATUS_OK;
}

bool invert_square_gj(std::vector<double>& A, uint64_t n, std::vector<double>& Inv, SmallColumn small_column,
                      DataUnit unit, int64_t roundings, double vanished) {
  // Reduced rows are divided by their pivot and lose A's unit while the others keep it: the
  // elimination runs on A in its own unit, where both kinds of factor are tested alike.
  if (unit.exponent != 0) {
    for (double& x : A) x = std::ldexp(x, -unit.exponent);
  }
  // A pivot is what elimination left of its column, which it can only carry to within the
  // rounding of that column's size: measured on A as given, so that a column in other units
  // beside the rest makes the same choice; and no pivot is usable at or below `vanished`,
  // taken into the unit A is reduced in.
  std::vector<double> pivot_level;
  if (roundings > 0) {
    pivot_level.resize(n);
    std::vector<double> column(n);
    const double floor = std::ldexp(vanished, -unit.exponent);
    for (uint64_t c = 0; c < n; ++c) {
      for (uint64_t r = 0; r < n; ++r) column[r] = A[r * n + c];
      pivot_level[c] = std::max(floor, numerics::rounding_level(numerics::norm_in_unit(column.data(), n),
                                                                roundings + 3 * static_cast<int64_t>(c)));
    }
  }
  Inv.assign(n * n, 0.0);
  for (uint64_t i = 0; i < n; ++i) Inv[i * n + i] = 1.0;
  double* a = A.data();
  double* inv = Inv.data();
  for (uint64_t c = 0; c < n; ++c) {
    uint64_t pivot_row = c;
    double best = std::fabs(a[c * n + c]);
    for (uint64_t r = c + 1; r < n; ++r) {
      const double mag = std::fabs(a[r * n + c]);
      if (mag > best) {
        best = mag;
        pivot_row = r;
      }
    }
    if (roundings > 0 ? best <= pivot_level[c] : best < kSmall) {
      if (small_column == SmallColumn::kPassOver) continue;
      return false;
    }
    if (pivot_row != c) {
      std::swap_ranges(a + pivot_row * n, a + pivot_row * n + n, a + c * n);
      std::swap_ranges(inv + pivot_row * n, inv + pivot_row * n + n, inv + c * n);
    }
    const double pivot = a[c * n + c];
    for (uint64_t j = 0; j < n; ++j) {
      a[c * n + j] /= pivot;
      inv[c * n + j] /= pivot;
    }
    for (uint64_t r = 0; r < n; ++r) {
      if (r == c) continue;
      const double f = a[r * n + c];
      // A NaN factor is not small: it is eliminated and shows in the result. Judged at
      // rounding level, a factor is no coupling only when it is zero: a small one may couple
      // a row to a column of its own small scale.
      if (roundings > 0 ? f == 0.0 : std::fabs(f) < kSmall) continue;
      for (uint64_t j = 0; j < n; ++j) {
        a[r * n + j] -= f * a[c * n + j];
        inv[r * n + j] -= f * inv[c * n + j];
      }
    }
  }
  if (unit.exponent != 0) {
    for (double& x : Inv) x = std::ldexp(x, -unit.exponent);
  }
  return true;
}

std::vector<double> transpose(const std::vector<double>& M, uint64_t rows, uint64_t cols) {
  std::vector<double> out(cols * rows);
  for (uint64_t i = 0; i < rows; ++i) {
    for (uint64_t j = 0; j < cols; ++j) out[j * rows + i] = M[i * cols + j];
  }
  return out;
}

void matmul(const std::vector<double>& A, const std::vector<double>& B, uint64_t m, uint64_t k, uint64_t n,
            std::vector<double>& C) {
  C.assign(m * n, 0.0);
  for (uint64_t i = 0; i < m; ++i) {
    double* ci = C.data() + i * n;
    for (uint64_t p = 0; p < k; ++p) {
      const double x = A[i * k + p];
      if (x == 0.0) continue;
      add_scaled_row(ci, B.data() + p * n, x, n);
    }
  }
}

void matmul_NT(const std::vector<double>& A, const std::vector<double>& B, uint64_t m, uint64_t k, uint64_t n,
               std::vector<double>& C) {
  // B^T laid out once, so every step runs over a contiguous row; the sums are unchanged.
  matmul(A, transpose(B, n, k), m, k, n, C);
}

void matmul_TN(const std::vector<double>& A, const std::vector<double>& B, uint64_t m, uint64_t k, uint64_t n,
               std::vector<double>& C) {
  if (n == 1 && std::all_of(B.begin(), B.begin() + static_cast<std::ptrdiff_t>(m),
                            [](double b) { return std::fabs(b) <= DBL_MAX; })) {
    // One column b: A^T b on the row-blocked kernel, each entry still summed in row order.
    // A zero entry of A adds 0 * b = +-0 there instead of being skipped, which leaves the
    // bits alone while b is finite: a sum that starts at +0 never becomes -0.
    C.resize(k);
    pls::xt_times(A.data(), static_cast<int64_t>(m), static_cast<int64_t>(k), B.data(), C.data());
    return;
  }
  C.assign(k * n, 0.0);
  for (uint64_t i = 0; i < m; ++i) {
    const double* bi = B.data() + i * n;
    for (uint64_t j = 0; j < k; ++j) {
      const double x = A[i * k + j];
      if (x == 0.0) continue;
      add_scaled_row(C.data() + j * n, bi, x, n);
    }
  }
}

void matmul_scaled_NT(const std::vector<double>& A, const std::vector<double>& d, const std::vector<double>& Q,
                      uint64_t m, uint64_t a, uint64_t q, std::vector<double>& C) {
  C.assign(m * q, 0.0);
  for (uint64_t i = 0; i < m; ++i) {
    const double* ai = A.data() + i * a;
    for (uint64_t l = 0; l < q; ++l) {
      const double* ql = Q.data() + l * a;
      double s = 0.0;
      for (uint64_t k = 0; k < a; ++k) s += ai[k] * d[k] * ql[k];
      C[i * q + l] = s;
    }
  }
}

void outer_row(const double* t, const std::vector<double>& Pt, uint64_t c, uint64_t cols, std::vector<double>& row) {
  std::fill(row.begin(), row.end(), 0.0);
  for (uint64_t k = 0; k < c; ++k) {
    const double x = t[k];
    if (x == 0.0) continue;
    add_scaled_row(row.data(), Pt.data() + k * cols, x, cols);
  }
}

void residual_cross_scores(const std::vector<double>& A, const std::vector<double>& V, const std::vector<double>& S,
                           uint64_t n, uint64_t cols, uint64_t a, std::vector<double>& M) {
  M.assign(cols * a, 0.0);
  const std::vector<double> Vt = transpose(V, cols, a);
  std::vector<double> row(cols);
  for (uint64_t i = 0; i < n; ++i) {
    const double* si = S.data() + i * a;
    outer_row(si, Vt, a, cols, row);
    for (uint64_t j = 0; j < cols; ++j) {
      const double r = A[i * cols + j] - row[j];
      if (r == 0.0) continue;
      add_scaled_row(M.data() + j * a, si, r, a);
    }
  }
}

uint64_t heaviest_column(const std::vector<double>& M, uint64_t rows, uint64_t cols, std::vector<double>& sums) {
  sums.assign(cols, 0.0);
  for (uint64_t i = 0; i < rows; ++i) {
    const double* mi = M.data() + i * cols;
    for (uint64_t j = 0; j < cols; ++j) sums[j] += mi[j] * mi[j];
  }
  uint64_t heaviest = 0;
  for (uint64_t j = 1; j < cols; ++j) {
    if (sums[j] > sums[heaviest]) heaviest = j;
  }
  return heaviest;
}

CrossDirection dominant_direction(const std::vector<double>& M, uint64_t rows, uint64_t cols, std::vector<double>& v,
                                  DataUnit unit, const std::vector<double>* levels, TieChoice tie_choice,
                                  double* tie_move) {
  v.assign(rows, 0.0);
  if (rows == 0 || cols == 0) return CrossDirection::kNone;
  std::vector<double> sums;
  const uint64_t start = heaviest_column(M, rows, cols, sums);
  // M M^T v (v of unit length) carries M's size squared, so does a column's sum of squares.
  double small = unit.of(kSmall, 2);
  const bool rounding_tests = levels != nullptr;
  // The rounding M carries from what it was computed from, as a norm, and M's norm.
  double m_rounding = 0.0, m_size = 0.0;
  if (rounding_tests) {
    bool vanished = true;
    double ss = 0.0;
    for (uint64_t j = 0; j < cols; ++j) {
      vanished = vanished && std::sqrt(sums[j]) <= (*levels)[j];
      ss += sums[j];
      m_rounding += (*levels)[j] * (*levels)[j];
    }
    if (vanished) return CrossDirection::kNone;
    m_rounding = std::sqrt(m_rounding);
    // M M^T v sums cols products, then rows.
    const double m_norm = std::sqrt(ss);
    m_size = m_norm;
    small = numerics::rounding_level(m_norm, static_cast<int64_t>(rows + cols)) * m_norm;
  } else if (sums[start] < small) {
    return CrossDirection::kNone;
  }
  const double norm = std::sqrt(sums[start]);
  for (uint64_t i = 0; i < rows; ++i) v[i] = M[i * cols + start] / norm;

  const int64_t r = static_cast<int64_t>(rows);
  const int64_t c = static_cast<int64_t>(cols);
  // z's right vector is the v it was taken from, kept where z is the side judged below.
  const bool judge_v = cols <= rows;
  std::vector<double> z(cols), next(rows), v_before(judge_v ? 0 : rows);
  // Whether the passes ended on the step test or on their count, rather than on a product
  // that vanished.
  bool by_passes = true;
  for (int pass = 0; pass < 64; ++pass) {
    pls::xt_times(M.data(), r, c, v.data(), z.data());
    if (!judge_v) std::copy(v.begin(), v.end(), v_before.begin());
    pls::x_times(M.data(), r, c, z.data(), next.data());
    const double f = std::sqrt(pls::dot(next.data(), next.data(), r));
    if (rounding_tests ? f <= small : f < small) {
      by_passes = false;
      break;
    }
    double d = 0.0;
    for (uint64_t i = 0; i < rows; ++i) {
      const double vi = next[i] / f;
      d += (vi - v[i]) * (vi - v[i]);
      v[i] = vi;
    }
    // The step test and the count of passes bound the work; what they leave is judged below.
    if (d < kSmall) break;
  }
  // Within (1 + sqrt 2) of what it carries as a whole, M holds no direction to judge: |M|^2 is
  // then within m (2 |M| + m), and any pair a tie.
  if (!by_passes || rows < 2 || cols < 2 || (rounding_tests && !(m_size > (1.0 + std::sqrt(2.0)) * m_rounding))) {
    return CrossDirection::kFound;
  }
  // A small step is not the fixed point (near a tie the power step shrinks by (s2/s1)^2 a
  // pass). The side with fewer entries is judged, so that the Gram matrix is the smaller one:
  // v against M (its cols x cols Gram matrix), or z = M^T v of the pass before, from which
  // the last pass took v, against M^T (rows x rows). A z that is an exact singular vector of
  // a matrix within the data's rounding of M gives, through M, the v of that matrix to within
  // the same rounding. Each is judged through the vector it was formed from: v = M z, and
  // z = M^T v of the pass before.
  std::vector<double>& judged = judge_v ? v : z;
  const double* right = judge_v ? z.data() : v_before.data();
  const pls::Basis S = judge_v ? pls::Basis{M.data(), c, 1, c} : pls::Basis{M.data(), r, c, 1};
  std::vector<double> scratch(static_cast<size_t>(judge_v ? settle_scratch_size(r, c) : settle_scratch_size(c, r)));
  switch (settle_dominant_pair(S, judge_v ? r : c, m_rounding, right, judged.data(), scratch.data(), tie_choice,
                               nullptr, tie_move)) {
    case PairVerdict::kConverged:
      return CrossDirection::kFound;
    // M no more than its rounding: no direction.
    case PairVerdict::kVanished:
      return CrossDirection::kNone;
    case PairVerdict::kTie:
      return CrossDirection::kTie;
    case PairVerdict::kGram:
    case PairVerdict::kChosen:
      break;
  }
  if (judge_v) return CrossDirection::kFound;
  // v = M z / |M z| of the Gram pair's z, on the passes' side.
  const std::vector<double> v_passes = v;
  pls::x_times(M.data(), r, c, z.data(), v.data());
  const double f = std::sqrt(pls::dot(v.data(), v.data(), r));
  const double side = pls::dot(v.data(), v_passes.data(), r) < 0.0 ? -f : f;
  for (double& x : v) x /= side;
  return CrossDirection::kFound;
}

}  // namespace qmx::core::multiblock
