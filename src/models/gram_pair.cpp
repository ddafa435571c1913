#include "models/gram_pair.hpp"

#include <cmath>
#include <new>

#include "numerics/data_unit.hpp"
#include "numerics/eigen.hpp"
#include "numerics/rounding_bounds.hpp"
#include "virazo/common.h"

namespace qmx::core {

namespace {

// S is taken as it is while its unit is within 2^+-this: its Gram matrix then stays inside the
// doubles, and is taken in its own unit for the rest.
constexpr int kUnscaledExponent = 200;

// G = S^T S of the q vectors of `columns` (rows entries each) into G (q x q), upper triangle
// mirrored: both halves are the same sums of the same products, each over the rows in order.
void gram_of_columns(const pls::Basis& columns, int64_t rows, double* G) {
  const int64_t q = columns.count;
  const int64_t along = columns.element_stride;
  for (int64_t m = 0; m < q; ++m) {
    for (int64_t l = m; l < q; ++l) {
      const double* sm = columns.data + m * columns.vector_stride;
      const double* sl = columns.data + l * columns.vector_stride;
      double g = 0.0;
      for (int64_t j = 0; j < rows; ++j) g += sm[j * along] * sl[j * along];
      G[m * q + l] = g;
      G[l * q + m] = g;
    }
  }
}

// left = S right / |S right| (rows entries); false where that vanished or is not finite.
bool left_of_right(const pls::Basis& columns, int64_t rows, const double* right, double* left) {
  const int64_t q = columns.count;
  double ss = 0.0;
  for (int64_t j = 0; j < rows; ++j) {
    const double* sj = columns.data + j * columns.element_stride;
    double v = 0.0;
    for (int64_t m = 0; m < q; ++m) v += sj[m * columns.vector_stride] * right[m];
    left[j] = v;
    ss += v * v;
  }
  const double norm = std::sqrt(ss);
  if (!(norm > 0.0) || !std::isfinite(norm)) return false;
  for (int64_t j = 0; j < rows; ++j) left[j] /= norm;
  return true;
}

}  // namespace

int64_t judge_scratch_size(int64_t q) { return 3 * q * q + 3 * q; }

int64_t settle_scratch_size(int64_t rows, int64_t q) { return q * q + q + judge_scratch_size(q) + rows * q; }

PairVerdict judge_gram_pair(const double* G_in, int64_t q, double g_rounding, double s_rounding, const double* v,
                            double* right, double* work) {
  if (q < 2) return PairVerdict::kTie;
  // G in its own unit: the products below are of its size squared.
  const numerics::DataUnit unit = numerics::data_unit(G_in, static_cast<size_t>(q * q));
  const numerics::PowerOfTwo down(-unit.exponent);
  double* G = work;
  double* Z = G + q * q;
  double* d = Z + q * q;
  double* g = d + q;
  double* h = g + q;
  for (int64_t e = 0; e < q * q; ++e) G[e] = down(G_in[e]);
  // s_rounding moves G by 2 |S| s + s^2: in G's unit S, and so s, is taken in the square root
  // of that unit (exact for an even exponent, else within a rounding the slack covers).
  const double s_r = s_rounding * std::sqrt(down(1.0));
  const double g_r = down(g_rounding);

  double trace = 0.0, frobenius = 0.0;
  for (int64_t m = 0; m < q; ++m) trace += G[m * q + m];
  for (int64_t e = 0; e < q * q; ++e) frobenius += G[e] * G[e];
  // What G carries for a largest eigenvalue lambda: its own, what S's rounding moves it by, and
  // gamma_(8 q^2) of its trace for the eigen-solve's backward error and the products below.
  const auto carried_at = [&](double lambda) {
    return (g_r + numerics::rounding_level(trace, 8 * q * q) + s_r * (2.0 * std::sqrt(lambda) + s_r)) *
           numerics::kBoundSlack;
  };
  // The residual of the left vector l = S v / |S v| through G alone: with g = G v, a = v . g
  // (|S v|^2) and h = g - (g . g / a) v, S S^T l - lambda l = S h / sqrt(a) for lambda the
  // Rayleigh quotient of l, and |S h|^2 = h . G h. (Measured on v itself, a part of v that S
  // sends to zero, as centred one-hot targets have, would count against a right l.)
  const auto at_fixed_point = [&](double carried) {
    double a = 0.0, gg = 0.0;
    for (int64_t m = 0; m < q; ++m) {
      g[m] = pls::dot(G + m * q, v, q);
      a += v[m] * g[m];
      gg += g[m] * g[m];
    }
    const double lambda_l = gg / a;
    for (int64_t m = 0; m < q; ++m) h[m] = g[m] - lambda_l * v[m];
    double hgh = 0.0;
    for (int64_t m = 0; m < q; ++m) hgh += h[m] * pls::dot(G + m * q, h, q);
    // A NaN residual is no fixed point.
    return a > 0.0 && std::sqrt(std::fmax(hgh, 0.0) / a) <= carried;
  };

  if (v != nullptr) {
    // Without the eigen-solve where v's own Rayleigh pair proves the gap: for the unit u = v / |v|
    // with rho = u . G u and r = G u - rho u, G has an eigenvalue within |r| of rho, and every
    // eigenvalue but one is at most the largest of G restricted to u's complement, C, plus |r|
    // (Weyl: G is rho u u^T + C coupled by r). C's largest is at most its trace, trace(G) - rho,
    // and its norm, (|G|_F^2 - rho^2 - 2 |r|^2)^(1/2). So where rho - |r| - that > what G carries
    // (with the rounding of these sums, gamma_(8 q^2) of the trace and of |G|_F once more), the
    // leading eigenvalue is the one near rho, within [rho, rho + |r|], and the gap is proven.
    double vv = 0.0;
    for (int64_t m = 0; m < q; ++m) vv += v[m] * v[m];
    const double v_norm = std::sqrt(vv);
    double rho = 0.0;
    for (int64_t m = 0; m < q; ++m) {
      g[m] = pls::dot(G + m * q, v, q) / v_norm;
      rho += g[m] * v[m];
    }
    rho /= v_norm;
    double rr = 0.0;
    for (int64_t m = 0; m < q; ++m) {
      const double r = g[m] - rho * (v[m] / v_norm);
      rr += r * r;
    }
    const double r_norm = std::sqrt(rr);
    const double complement = std::fmin(trace - rho, std::sqrt(std::fmax(frobenius - rho * rho - 2.0 * rr, 0.0)));
    const double margin = numerics::rounding_level(trace + std::sqrt(frobenius), 8 * q * q);
    const double carried = carried_at(rho + r_norm);
    // NaN bounds prove nothing.
    if (rho - r_norm - std::fmax(complement, 0.0) - r_norm > carried + margin && at_fixed_point(carried)) {
      return PairVerdict::kConverged;
    }
  }

  const qmx_status_t status = numerics::symmetric_eigh(G, q, d, Z);
  if (status == QMX_STATUS_OUT_OF_MEMORY) throw std::bad_alloc();
  if (status != QMX_STATUS_OK) return PairVerdict::kTie;
  int64_t first = 0;
  for (int64_t m = 1; m < q; ++m) {
    if (d[m] > d[first]) first = m;
  }
  int64_t second = first == 0 ? 1 : 0;
  for (int64_t m = 0; m < q; ++m) {
    if (m != first && d[m] > d[second]) second = m;
  }
  const double lambda = d[first] > 0.0 ? d[first] : 0.0;
  const double carried = carried_at(lambda);
  // A NaN gap is no gap either.
  if (!(d[first] - d[second] > carried)) return PairVerdict::kTie;
  if (v != nullptr && at_fixed_point(carried)) return PairVerdict::kConverged;
  for (int64_t m = 0; m < q; ++m) right[m] = Z[m * q + first];
  return PairVerdict::kGram;
}

PairVerdict settle_dominant_pair(const pls::Basis& columns, int64_t rows, double s_rounding, const double* v,
                                 double* left, double* work) {
  const int64_t q = columns.count;
  if (q < 2 || rows < 1) return PairVerdict::kTie;
  // S's entries usually lie side by side in one block.
  double largest = 0.0;
  if ((columns.vector_stride == 1 && columns.element_stride == q) ||
      (columns.element_stride == 1 && columns.vector_stride == rows)) {
    largest = numerics::max_abs_of(columns.data, static_cast<size_t>(rows * q));
  } else {
    for (int64_t m = 0; m < q; ++m) {
      const double* sm = columns.data + m * columns.vector_stride;
      for (int64_t j = 0; j < rows; ++j) largest = std::fmax(largest, std::fabs(sm[j * columns.element_stride]));
    }
  }
  double* G = work;
  double* right = G + q * q;
  double* judge_work = right + q;
  double* copied = judge_work + judge_scratch_size(q);
  // Far from unit scale, G = S^T S would leave the doubles: S is then taken in its own unit (a
  // power of two moves nothing else), and so is its rounding.
  const numerics::DataUnit unit = numerics::data_unit_of(largest);
  pls::Basis S = columns;
  double s_r = s_rounding;
  if (unit.exponent < -kUnscaledExponent || unit.exponent > kUnscaledExponent) {
    const numerics::PowerOfTwo down(-unit.exponent);
    for (int64_t m = 0; m < q; ++m) {
      const double* sm = columns.data + m * columns.vector_stride;
      for (int64_t j = 0; j < rows; ++j) copied[m * rows + j] = down(sm[j * columns.element_stride]);
    }
    S = pls::Basis{copied, q, rows, 1};
    s_r = down(s_rounding);
  }
  gram_of_columns(S, rows, G);
  double trace = 0.0;
  for (int64_t m = 0; m < q; ++m) trace += G[m * q + m];
  // G's own sums: gamma_rows of the products of the columns' norms, within its trace.
  const PairVerdict verdict = judge_gram_pair(G, q, numerics::rounding_level(trace, rows), s_r, v, right, judge_work);
  if (verdict != PairVerdict::kGram) return verdict;
  return left_of_right(S, rows, right, left) ? PairVerdict::kGram : PairVerdict::kTie;
}

}  // namespace qmx::core
