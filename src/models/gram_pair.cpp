#include "models/gram_pair.hpp"

#include <cmath>
#include <new>
#include <utility>

#include "numerics/data_unit.hpp"
#include "numerics/eigen.hpp"
#include "numerics/rounding_bounds.hpp"
#include "virazo/common.h"

namespace qmx::core {

namespace {

// S is taken as it is while its unit is within 2^+-this: its Gram matrix then stays inside the
// doubles, and is taken in its own unit for the rest.
constexpr int kUnscaledExponent = 200;

// Rayleigh quotient steps tried on a proven gap before the eigen-solve (each cubes the error).
constexpr int kRayleighSteps = 4;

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

// left = S right / |S right| (rows entries), on the side of what `left` held (the iteration's
// vector): the Gram pair's sign is the eigen-solve's, the passes' is the caller's. False where
// it vanished or is not finite.
bool left_of_right(const pls::Basis& columns, int64_t rows, const double* right, double* left) {
  const int64_t q = columns.count;
  double ss = 0.0, along = 0.0;
  for (int64_t j = 0; j < rows; ++j) {
    const double* sj = columns.data + j * columns.element_stride;
    double v = 0.0;
    for (int64_t m = 0; m < q; ++m) v += sj[m * columns.vector_stride] * right[m];
    along += left[j] * v;
    left[j] = v;
    ss += v * v;
  }
  const double norm = std::sqrt(ss);
  if (!(norm > 0.0) || !std::isfinite(norm)) return false;
  const double by = along < 0.0 ? -norm : norm;
  for (int64_t j = 0; j < rows; ++j) left[j] /= by;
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
  // (lambda_l and the residual's norm are left in l_quotient and l_residual.)
  double l_quotient = 0.0, l_residual = 0.0;
  const auto at_fixed_point = [&](const double* x, double carried) {
    double a = 0.0, gg = 0.0;
    for (int64_t m = 0; m < q; ++m) {
      g[m] = pls::dot(G + m * q, x, q);
      a += x[m] * g[m];
      gg += g[m] * g[m];
    }
    const double lambda_l = gg / a;
    for (int64_t m = 0; m < q; ++m) h[m] = g[m] - lambda_l * x[m];
    double hgh = 0.0;
    for (int64_t m = 0; m < q; ++m) hgh += h[m] * pls::dot(G + m * q, h, q);
    l_quotient = lambda_l;
    l_residual = std::sqrt(std::fmax(hgh, 0.0) / a);
    // A NaN residual is no fixed point.
    return a > 0.0 && l_residual <= carried;
  };

  // The Rayleigh quotient rho of the unit x / |x| on G and the norm of its residual
  // G x / |x| - rho x / |x| (g as scratch).
  const auto rayleigh = [&](const double* x, double& rho, double& r_norm) {
    double xx = 0.0;
    for (int64_t m = 0; m < q; ++m) xx += x[m] * x[m];
    const double x_norm = std::sqrt(xx);
    rho = 0.0;
    for (int64_t m = 0; m < q; ++m) {
      g[m] = pls::dot(G + m * q, x, q) / x_norm;
      rho += g[m] * x[m];
    }
    rho /= x_norm;
    double rr = 0.0;
    for (int64_t m = 0; m < q; ++m) {
      const double r = g[m] - rho * (x[m] / x_norm);
      rr += r * r;
    }
    r_norm = std::sqrt(rr);
  };

  if (v != nullptr) {
    // Without the eigen-solve where v's own Rayleigh pair proves the gap: for the unit u = v / |v|
    // with rho = u . G u and r = G u - rho u, G has an eigenvalue within |r| of rho, and every
    // eigenvalue but one is at most the largest of G restricted to u's complement, C, plus |r|
    // (Weyl: G is rho u u^T + C coupled by r). C's largest is at most its trace, trace(G) - rho,
    // and its norm, (|G|_F^2 - rho^2 - 2 |r|^2)^(1/2). So where rho - |r| - that > what G carries
    // (with the rounding of these sums, gamma_(8 q^2) of the trace and of |G|_F once more), the
    // leading eigenvalue is the one near rho, within [rho, rho + |r|], and the gap is proven.
    double rho = 0.0, r_norm = 0.0;
    rayleigh(v, rho, r_norm);
    const double complement =
        std::fmin(trace - rho, std::sqrt(std::fmax(frobenius - rho * rho - 2.0 * r_norm * r_norm, 0.0)));
    const double second_above = std::fmax(complement, 0.0) + r_norm;  // bounds every eigenvalue but the leading
    const double margin = numerics::rounding_level(trace + std::sqrt(frobenius), 8 * q * q);
    const double carried = carried_at(rho + r_norm);
    // NaN bounds prove nothing.
    if (rho - r_norm - second_above > carried + margin) {
      if (at_fixed_point(v, carried)) return PairVerdict::kConverged;
      // The gap proven, the leading eigenvector by Rayleigh quotient iteration from v: rho is
      // nearer the leading eigenvalue than any other, and so is every later quotient, which
      // converges cubically. A vector is taken once its own quotient still lies above every
      // other eigenvalue and its residual is at the fixed point as the iteration's would be;
      // else the eigen-solve decides.
      double* x = right;
      double* A = Z;
      double* y = d;
      for (int64_t m = 0; m < q; ++m) x[m] = v[m];
      double shift = rho;
      for (int step = 0; step < kRayleighSteps; ++step) {
        // (G - shift I) y = x by elimination with partial pivoting; an exactly zero pivot
        // (x already an eigenvector of the shift) is taken at G's rounding.
        for (int64_t e = 0; e < q * q; ++e) A[e] = G[e];
        for (int64_t m = 0; m < q; ++m) {
          A[m * q + m] -= shift;
          y[m] = x[m];
        }
        for (int64_t col = 0; col < q; ++col) {
          int64_t pivot = col;
          for (int64_t row = col + 1; row < q; ++row) {
            if (std::fabs(A[row * q + col]) > std::fabs(A[pivot * q + col])) pivot = row;
          }
          if (pivot != col) {
            for (int64_t c2 = 0; c2 < q; ++c2) std::swap(A[col * q + c2], A[pivot * q + c2]);
            std::swap(y[col], y[pivot]);
          }
          if (A[col * q + col] == 0.0) A[col * q + col] = margin;
          for (int64_t row = col + 1; row < q; ++row) {
            const double f = A[row * q + col] / A[col * q + col];
            for (int64_t c2 = col; c2 < q; ++c2) A[row * q + c2] -= f * A[col * q + c2];
            y[row] -= f * y[col];
          }
        }
        for (int64_t row = q - 1; row >= 0; --row) {
          double sum = y[row];
          for (int64_t c2 = row + 1; c2 < q; ++c2) sum -= A[row * q + c2] * y[c2];
          y[row] = sum / A[row * q + row];
        }
        double yy = 0.0;
        for (int64_t m = 0; m < q; ++m) yy += y[m] * y[m];
        const double y_norm = std::sqrt(yy);
        if (!(y_norm > 0.0) || !std::isfinite(y_norm)) break;
        for (int64_t m = 0; m < q; ++m) x[m] = y[m] / y_norm;
        double x_rho = 0.0, x_r = 0.0;
        rayleigh(x, x_rho, x_r);
        const double x_carried = carried_at(x_rho + x_r);
        if (x_rho - x_r - second_above > x_carried + margin && at_fixed_point(x, x_carried)) {
          return PairVerdict::kGram;
        }
        shift = x_rho;
      }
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
  // At a fixed point, and of the leading eigenvalue: l at another singular vector (a start with
  // nothing along the leading one stays there) has a residual of zero too.
  if (v != nullptr && at_fixed_point(v, carried) && l_quotient - l_residual > d[second] + carried) {
    return PairVerdict::kConverged;
  }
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
