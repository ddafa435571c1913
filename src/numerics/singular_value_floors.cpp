#include "numerics/singular_value_floors.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include "core/simd.hpp"
#include "numerics/data_unit.hpp"
#include "numerics/rounding_bounds.hpp"
#include "numerics/svd.hpp"

namespace qmx::numerics {

namespace {

double dot(const double* a, const double* b, int64_t n, int64_t stride_a = 1, int64_t stride_b = 1) {
  double s = 0.0;
  for (int64_t i = 0; i < n; ++i) s += a[i * stride_a] * b[i * stride_b];
  return s;
}

double gamma_of(int64_t k) { return gamma_rounding(static_cast<int>(std::min<int64_t>(k, int64_t{1} << 30))); }

// The square root of a sum of k squares as computed, widened to bound the exact one.
double norm_bound(double sum_of_squares, int64_t k) { return std::sqrt(sum_of_squares) * (1.0 + gamma_of(k + 2)); }

// The pivoted Gram-Schmidt of singular_values_above: R (rows x cols) A's rows taken down to
// its unit, `sums` 3 cols of scratch, the k (or fewer) columns chosen into `chosen`. R keeps
// A's rows, so that every column's sums (its squares, its product with the pivot, the squares
// of what is left) run down the rows side by side in blocks of lanes, each over the rows in
// order as a column on its own would take it. With k <= 2 no column is ever updated in place,
// so R is not needed (may be null): A's rows are taken down to the unit as they are read, the
// same exact products.
template <class V, bool copy>
QMX_ALWAYS_INLINE void pivot_columns_with(const double* A, int64_t rows, int64_t cols, int64_t k,
                                          const PowerOfTwo& down, double* R, double* sums,
                                          std::vector<int64_t>& chosen) {
  constexpr int64_t kL = simd::kLanes<V>;
  const int64_t blocks = cols / kL * kL;
  double* const norms = sums;
  double* const products = sums + cols;
  double* const ss = products + cols;
  const V down_a = simd::splat<V>(down.a), down_b = simd::splat<V>(down.b);
  for (int64_t j = 0; j < cols; ++j) norms[j] = 0.0;
  for (int64_t i = 0; i < rows; ++i) {
    const double* a_i = A + i * cols;
    double* r_i = copy ? R + i * cols : nullptr;
    for (int64_t j = 0; j < blocks; j += kL) {
      const V v = simd::load<V>(a_i + j) * down_a * down_b;
      if (copy) simd::store(r_i + j, v);
      simd::store(norms + j, simd::load<V>(norms + j) + v * v);
    }
    for (int64_t j = blocks; j < cols; ++j) {
      const double v = down(a_i[j]);
      if (copy) r_i[j] = v;
      norms[j] += v * v;
    }
  }
  for (int64_t step = 0; step < k; ++step) {
    const int64_t c = std::max_element(norms, norms + cols) - norms;
    if (!(norms[c] > 0.0)) break;
    chosen.push_back(c);
    // The last column chosen leaves nothing to pick from the rest.
    if (step + 1 == k) break;
    const double qq = norms[c];
    norms[c] = -1.0;
    // f_j = q . x_j / qq for every column (those chosen before are passed over below).
    // Without a copy, A's rows come down to the unit as they are read: the copy's values.
    for (int64_t j = 0; j < cols; ++j) products[j] = 0.0;
    for (int64_t i = 0; i < rows; ++i) {
      const double* r_i = copy ? R + i * cols : A + i * cols;
      const double q_i = copy ? r_i[c] : down(r_i[c]);
      const V q = simd::splat<V>(q_i);
      for (int64_t j = 0; j < blocks; j += kL) {
        const V x = copy ? simd::load<V>(r_i + j) : simd::load<V>(r_i + j) * down_a * down_b;
        simd::store(products + j, simd::load<V>(products + j) + q * x);
      }
      for (int64_t j = blocks; j < cols; ++j) products[j] += q_i * (copy ? r_i[j] : down(r_i[j]));
    }
    for (int64_t j = 0; j < cols; ++j) products[j] /= qq;
    // x_j -= f_j q, and the squares of what is left; the last step's remainders are read only
    // through their norms. (The pivot's column is q throughout: it is kept as it was.)
    const bool keep = step + 2 < k;
    for (int64_t j = 0; j < cols; ++j) ss[j] = 0.0;
    for (int64_t i = 0; i < rows; ++i) {
      // keep implies the copy (k > 2).
      double* r_i = keep ? R + i * cols : nullptr;
      const double* v_i = copy ? R + i * cols : A + i * cols;
      const double q_i = copy ? v_i[c] : down(v_i[c]);
      const V q = simd::splat<V>(q_i);
      for (int64_t j = 0; j < blocks; j += kL) {
        const V v = copy ? simd::load<V>(v_i + j) : simd::load<V>(v_i + j) * down_a * down_b;
        const V x = v - simd::load<V>(products + j) * q;
        if (keep) simd::store(r_i + j, x);
        simd::store(ss + j, simd::load<V>(ss + j) + x * x);
      }
      for (int64_t j = blocks; j < cols; ++j) {
        const double x = (copy ? v_i[j] : down(v_i[j])) - products[j] * q_i;
        if (keep) r_i[j] = x;
        ss[j] += x * x;
      }
      if (keep) r_i[c] = q_i;
    }
    for (int64_t j = 0; j < cols; ++j) {
      if (!(norms[j] < 0.0)) norms[j] = ss[j];
    }
  }
}

template <class V>
QMX_ALWAYS_INLINE void pivot_columns_as(const double* A, int64_t rows, int64_t cols, int64_t k, const PowerOfTwo& down,
                                        double* R, double* sums, std::vector<int64_t>& chosen) {
  if (k > 2) {
    pivot_columns_with<V, true>(A, rows, cols, k, down, R, sums, chosen);
  } else {
    pivot_columns_with<V, false>(A, rows, cols, k, down, R, sums, chosen);
  }
}

QMX_TARGET_AVX2 void pivot_columns_avx2(const double* A, int64_t rows, int64_t cols, int64_t k, const PowerOfTwo& down,
                                        double* R, double* sums, std::vector<int64_t>& chosen) {
  pivot_columns_as<simd::V4>(A, rows, cols, k, down, R, sums, chosen);
}

void pivot_columns_baseline(const double* A, int64_t rows, int64_t cols, int64_t k, const PowerOfTwo& down,
                            double* R, double* sums, std::vector<int64_t>& chosen) {
  pivot_columns_as<simd::V2>(A, rows, cols, k, down, R, sums, chosen);
}

}  // namespace

std::vector<double> singular_value_floors(const double* A, int64_t rows, int64_t cols, int64_t count) {
  std::vector<double> floors(static_cast<size_t>(std::max<int64_t>(count, 0)), 0.0);
  const int64_t m = std::max(rows, cols), r = std::min(rows, cols);
  const int64_t L = std::min(count, r);
  if (L <= 0) return floors;
  // The tall orientation (m x r), in the unit of A's entries so that no square leaves the
  // doubles; the bounds scale back exactly.
  const DataUnit unit = data_unit(A, static_cast<size_t>(rows * cols));
  const PowerOfTwo down(-unit.exponent);
  std::vector<double> T(static_cast<size_t>(m * r));
  for (int64_t i = 0; i < rows; ++i) {
    for (int64_t j = 0; j < cols; ++j) T[rows >= cols ? i * cols + j : j * rows + i] = down(A[i * cols + j]);
  }
  std::vector<double> work(T), U(static_cast<size_t>(m * r)), S(static_cast<size_t>(r)), Vt(static_cast<size_t>(r * r));
  const qmx_status_t status = qmx_svd_compact(work.data(), m, r, U.data(), S.data(), Vt.data());
  if (status == QMX_STATUS_OUT_OF_MEMORY) throw std::bad_alloc();
  if (status != QMX_STATUS_OK) {
    std::fill(floors.begin(), floors.end(), 1.7976931348623157e308);
    return floors;
  }

  // |T|_F, and what the scaling may have rounded into the subnormals.
  double t_ss = 0.0;
  for (const double x : T) t_ss += x * x;
  const double t_norm = norm_bound(t_ss, m * r);
  const double scaling = std::sqrt(static_cast<double>(m * r)) * kSmallestSubnormal;
  const double gamma_m = gamma_of(m + 2), gamma_r = gamma_of(r + 2);
  // Running over the l leading columns: |T V - W|_F^2 with each column's rounding, the
  // squared Frobenius norms of U^T U - I and V^T V - I, and the sums of the column norms
  // that bound the rounding of those products.
  double residual_ss = 0.0, u_defect_ss = 0.0, v_defect_ss = 0.0, u_sum = 0.0, v_sum = 0.0;
  for (int64_t l = 0; l < L; ++l) {
    const double* v = Vt.data() + l * r;  // column l of V
    double ss = 0.0;
    for (int64_t i = 0; i < m; ++i) {
      const double e = dot(T.data() + i * r, v, r) - U[i * r + l] * S[l];
      ss += e * e;
    }
    const double u_norm = norm_bound(dot(U.data() + l, U.data() + l, m, r, r), m);
    const double v_norm = norm_bound(dot(v, v, r), r);
    // Each residual entry sums r products and subtracts a rounded product.
    const double column = norm_bound(ss, m) + gamma_r * (t_norm * v_norm + u_norm * S[l]);
    residual_ss += column * column;
    for (int64_t k = 0; k <= l; ++k) {
      const double fu = dot(U.data() + k, U.data() + l, m, r, r) - (k == l ? 1.0 : 0.0);
      const double fv = dot(Vt.data() + k * r, v, r) - (k == l ? 1.0 : 0.0);
      const double weight = k == l ? 1.0 : 2.0;
      u_defect_ss += weight * fu * fu;
      v_defect_ss += weight * fv * fv;
    }
    u_sum += u_norm;
    v_sum += v_norm;
    if (!(S[l] > 0.0)) break;
    const int64_t squares = (l + 1) * (l + 1);
    const double residual = norm_bound(residual_ss, l + 1) * kBoundSlack + scaling;
    const double u_defect = (norm_bound(u_defect_ss, squares) + gamma_m * u_sum * u_sum) * kBoundSlack;
    const double v_defect = (norm_bound(v_defect_ss, squares) + gamma_r * v_sum * v_sum) * kBoundSlack;
    if (!(u_defect < 1.0)) break;
    // A few roundings on each side of the difference, whose own rounding is relative to it.
    const double kept = S[l] * std::sqrt(1.0 - u_defect) / kBoundSlack;
    const double lower = (kept - residual) / kBoundSlack / (std::sqrt(1.0 + v_defect) * kBoundSlack);
    if (!(lower > 0.0)) break;
    floors[static_cast<size_t>(l)] = unit.of(lower);
  }
  return floors;
}

namespace {

// Whether k of the c columns `pick` of A (rows x cols; the first c where null), taken by a
// Cholesky factor pivoted on the largest remaining diagonal, are proven to have every singular
// value above `level` (a column subset's singular values are at most A's), from their Gram
// matrix H alone where a thin SVD would cost far more. H is within gamma_rows of its trace of the exact
// Gram matrix (in norm); a factor of H - mu I that runs k steps to completion has R^T R = H -
// mu I + E on the chosen columns with |E|_F <= gamma_(k+1) / (1 - gamma_(k+1)) of the trace
// (Demmel), and the shift's own rounding on the diagonal is within u of it, so their least
// eigenvalue is above mu less those. Squares settle only values above about sqrt(u) of A's
// size: below that the floors decide.
bool gram_proves_above(const double* A, int64_t rows, int64_t cols, const int64_t* pick, int64_t c, int64_t k,
                       double level, const DataUnit& unit) {
  const auto column = [pick](int64_t l) { return pick != nullptr ? pick[l] : l; };
  // Far from unit scale the squares would leave the doubles: A is then taken in its own unit
  // (that of its entries, `unit`).
  const bool scaled = unit.exponent < -200 || unit.exponent > 200;
  const PowerOfTwo down(scaled ? -unit.exponent : 0);
  // H (c x c, upper triangle), then the factor's rows over the candidates (k x c), then what is
  // left of each diagonal (-inf once taken), then one row of the candidates.
  std::vector<double> work(static_cast<size_t>(c * c + k * c + 2 * c), 0.0);
  double* H = work.data();
  double* R = H + c * c;
  double* left = R + k * c;
  double* x = left + c;
  if (!scaled && pick == nullptr) {
    // Each entry a dot product down two columns, the rows in order.
    for (int64_t l = 0; l < c; ++l) {
      for (int64_t m = l; m < c; ++m) {
        double h = 0.0;
        for (int64_t i = 0; i < rows; ++i) h += A[i * cols + l] * A[i * cols + m];
        H[l * c + m] = h;
      }
    }
  } else {
    for (int64_t i = 0; i < rows; ++i) {
      const double* a_i = A + i * cols;
      for (int64_t l = 0; l < c; ++l) x[l] = scaled ? down(a_i[column(l)]) : a_i[column(l)];
      for (int64_t l = 0; l < c; ++l) {
        const double a = x[l];
        double* h_l = H + l * c;
        for (int64_t m = l; m < c; ++m) h_l[m] += a * x[m];
      }
    }
  }
  double trace = 0.0;
  for (int64_t l = 0; l < c; ++l) trace += H[l * c + l];
  if (!(trace > 0.0) || !std::isfinite(trace)) return false;
  // The level in the unit taken, widened by what the scaling may have rounded into the
  // subnormals; products that underflow are within the smallest subnormal each.
  const double floor = (scaled ? std::ldexp(level, -unit.exponent) : level) +
                       std::sqrt(static_cast<double>(rows * c)) * kSmallestSubnormal;
  const double sums = gamma_of(rows + c + 4) * trace + static_cast<double>(rows * c) * kSmallestSubnormal;
  const double factor = gamma_of(c + 4) * trace + 2.0 * kUnitRoundoff * trace;
  const double mu = (floor * floor + sums + factor) * kBoundSlack;
  if (!(mu < trace)) return false;
  constexpr double kTaken = -std::numeric_limits<double>::infinity();
  for (int64_t l = 0; l < c; ++l) left[l] = H[l * c + l] - mu;
  for (int64_t j = 0; j < k; ++j) {
    const int64_t best = std::max_element(left, left + c) - left;
    const double d = left[best];
    if (!(d > 0.0)) return false;
    left[best] = kTaken;
    const double r = std::sqrt(d);
    double* r_j = R + j * c;
    for (int64_t l = 0; l < c; ++l) {
      if (left[l] == kTaken) continue;
      double e = best < l ? H[best * c + l] : H[l * c + best];
      for (int64_t m = 0; m < j; ++m) e -= R[m * c + best] * R[m * c + l];
      r_j[l] = e / r;
      left[l] -= r_j[l] * r_j[l];
    }
    r_j[best] = r;
  }
  return true;
}

}  // namespace

int64_t singular_values_above(const double* A, int64_t rows, int64_t cols, int64_t count, double level) {
  const int64_t k = std::min({count, rows, cols});
  if (k <= 0) return 0;
  const auto proven = [level](const std::vector<double>& floors) {
    return static_cast<int64_t>(std::find_if(floors.begin(), floors.end(), [level](double f) { return !(f > level); }) -
                                floors.begin());
  };
  // With few columns beside the k wanted, all their Gram matrix costs no more than choosing k
  // of them by Gram-Schmidt.
  const bool gram_of_all = cols <= 4 * k;
  const double largest = max_abs_of(A, static_cast<size_t>(rows * cols));
  // A column is at least as long as any of its entries, and no longer than the largest
  // singular value: an entry above the level proves the first one, with nothing rounded.
  if (k == 1 && largest > level) return 1;
  const DataUnit unit = data_unit_of(largest);
  if (gram_of_all && gram_proves_above(A, rows, cols, nullptr, cols, k, level, unit)) return k;
  if (k < cols) {
    // k columns by pivoted Gram-Schmidt in the unit of A's entries, on a copy where more than
    // one column is taken out of the rest before the last choice.
    std::vector<double> R(static_cast<size_t>(k > 2 ? rows * cols : 0)), sums(static_cast<size_t>(3 * cols));
    std::vector<int64_t> chosen;
    chosen.reserve(static_cast<size_t>(k));
    const auto pivot = simd::native_isa() == simd::Isa::kAvx2 ? pivot_columns_avx2 : pivot_columns_baseline;
    pivot(A, rows, cols, k, PowerOfTwo(-unit.exponent), R.data(), sums.data(), chosen);
    if (static_cast<int64_t>(chosen.size()) == k) {
      if (!gram_of_all && gram_proves_above(A, rows, cols, chosen.data(), k, k, level, unit)) return k;
      std::vector<double> S(static_cast<size_t>(rows * k));
      for (int64_t i = 0; i < rows; ++i) {
        for (int64_t j = 0; j < k; ++j) S[static_cast<size_t>(i * k + j)] = A[i * cols + chosen[static_cast<size_t>(j)]];
      }
      if (proven(singular_value_floors(S.data(), rows, k, k)) == k) return k;
    }
  }
  return proven(singular_value_floors(A, rows, cols, k));
}

}  // namespace qmx::numerics
