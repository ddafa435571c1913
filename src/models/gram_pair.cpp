#include "models/gram_pair.hpp"


#include <algorithm>
#include <cmath>
#include <new>
#include <utility>
#include <vector>

#include "core/simd.hpp"
#include "models/model.hpp"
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

// What the judgement weighs: the image S v / |S v| of a right vector v, through G = S^T S (the
// Gram matrix of S's columns), or, where S has fewer rows than columns, the left vector itself
// against G = S S^T (the Gram matrix of its rows).
enum class Judged { kImage, kItself };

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

// G = S S^T of S's `rows` rows (rows x rows), each entry summed over the q columns in order:
// rows lying side by side go to the panel kernel, rows across the vectors (each vector
// contiguous) are summed one vector at a time into the upper triangle, then mirrored.
void gram_of_rows(const pls::Basis& columns, int64_t rows, double* G) {
  const int64_t q = columns.count;
  if (columns.vector_stride == 1 && columns.element_stride == q) {
    std::vector<double> panel(static_cast<size_t>(pls::gram_scratch_size(q)));
    pls::gram_rows(columns.data, rows, q, panel.data(), G);
    return;
  }
  for (int64_t e = 0; e < rows * rows; ++e) G[e] = 0.0;
  for (int64_t m = 0; m < q; ++m) {
    const double* sm = columns.data + m * columns.vector_stride;
    for (int64_t i = 0; i < rows; ++i) {
      const double a = sm[i * columns.element_stride];
      double* gi = G + i * rows;
      for (int64_t k = i; k < rows; ++k) gi[k] += a * sm[k * columns.element_stride];
    }
  }
  for (int64_t i = 0; i < rows; ++i) {
    for (int64_t k = 0; k < i; ++k) G[i * rows + k] = G[k * rows + i];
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

// Four partial sums of a . b (a bound needs no order), within gamma_n of |a| |b|; the four
// run in two blocks of two lanes.
inline double dot_in_four(const double* a, const double* b, int64_t n) {
  simd::V2 low = simd::zero<simd::V2>(), high = simd::zero<simd::V2>();
  int64_t m = 0;
  for (; m + 4 <= n; m += 4) {
    low += simd::load<simd::V2>(a + m) * simd::load<simd::V2>(b + m);
    high += simd::load<simd::V2>(a + m + 2) * simd::load<simd::V2>(b + m + 2);
  }
  double first = low[0];
  for (; m < n; ++m) first += a[m] * b[m];
  return (first + low[1]) + (high[0] + high[1]);
}

// An upper bound on every eigenvalue of the symmetric G (q x q) but its leading one, from
// |G^4|_F^2 = sum of lambda^8 less the leading value's share, rho_below^8 (rho_below at most the
// leading value): A = G^2 (into A, q x q) and A A are each formed from dots of rows, each entry
// within gamma_q of the product of the rows' norms, so within gamma_q |G|_F^2 and gamma_q |A|_F^2
// in norm; G^4 = (A - E)^2 then lies within |A A| + gamma_q |A|_F^2 + 2 |A|_F |E| + |E|^2.
double second_by_fourth_power(const double* G, int64_t q, double frobenius, double rho_below, double* A) {
  for (int64_t i = 0; i < q; ++i) {
    for (int64_t j = i; j < q; ++j) {
      const double e = dot_in_four(G + i * q, G + j * q, q);
      A[i * q + j] = e;
      A[j * q + i] = e;
    }
  }
  double aa = 0.0, a4 = 0.0;
  for (int64_t e = 0; e < q * q; ++e) aa += A[e] * A[e];
  for (int64_t i = 0; i < q; ++i) {
    for (int64_t j = i; j < q; ++j) {
      const double e = dot_in_four(A + i * q, A + j * q, q);
      a4 += (i == j ? 1.0 : 2.0) * e * e;
    }
  }
  const int64_t sums = q * q + q + 8;
  const double a_norm = std::sqrt(aa) + numerics::rounding_level(std::sqrt(aa), sums);
  const double e_norm = numerics::rounding_level(frobenius, sums);
  const double top = std::sqrt(a4) + numerics::rounding_level(std::sqrt(a4) + a_norm * a_norm, sums) +
                     2.0 * a_norm * e_norm + e_norm * e_norm;
  const double top_sq = top * top;
  const double r2 = rho_below * rho_below, r4 = r2 * r2;
  // The difference's own rounding added before the roots.
  const double rest = top_sq - r4 * r4 + numerics::rounding_level(top_sq, 8);
  return std::sqrt(std::sqrt(std::sqrt(std::fmax(rest, 0.0)))) * numerics::kBoundSlack;
}

// What G carries for a largest eigenvalue lambda, in G's unit: its own sums (g_r), gamma_(8 q^2)
// of its trace for the eigen-solve's backward error and the products (trace_level), and what
// S's rounding s_r moves it by.
double carried_by(double g_r, double trace_level, double s_r, double lambda) {
  return (g_r + trace_level + s_r * (2.0 * std::sqrt(lambda) + s_r)) * numerics::kBoundSlack;
}

// What the first of two judgements on one S found, for the second (the same S at a smaller
// rounding): a vector it kept by its own Rayleigh pair, with what that decision weighed, so
// that the same vector is judged again by the same expressions without forming or solving
// anything (`held`); or the eigen-solve's leading vector it served (`eigen_served`), which the
// second's eigen-solve of the same G would serve again. What the second would only compute
// again from the same G is handed on too: the G^4 bound below the judged vector's quotient
// (`fourth`, where the second judges the same vector) and the eigen-solve's values and
// vectors (`eigen`, d then Z, where the first solved and kept its vector).
struct FirstJudgement {
  bool held = false;
  bool eigen_served = false;
  double g_r = 0.0, trace_level = 0.0, root_unit = 0.0, rho = 0.0, r_norm = 0.0, second_above = 0.0, margin = 0.0,
         l_residual = 0.0, l_quotient = 0.0;
  bool fourth = false;
  double second_fourth = 0.0;
  std::vector<double> eigen;

  // The judgement of the same vector with S's rounding `s_rounding` (in G's caller's unit):
  // kept, as judge would keep it at the start of its own route.
  bool keeps(double s_rounding) const {
    if (!held) return false;
    const double s_r = s_rounding * root_unit;
    const double carried = carried_by(g_r, trace_level, s_r, rho + r_norm);
    return rho - r_norm - second_above > carried + margin && l_residual <= carried &&
           l_residual * l_quotient <= carried * (l_quotient - second_above);
  }
};

// How far a choice within the tied space of d[first] (eigenvalues of a Gram matrix within
// `carried`, its rounding, of the leading one; d[second] among them) may move, relative to
// itself: G's rounding turns the tied space towards the next eigenvector by about carried /
// (lambda_1 - lambda_next) (Davis and Kahan; lambda_next = 0 without a value outside it). A
// count that spans the whole tied space moves by that alone, whichever directions the choices
// took within it; one that ends inside it the fit past the ties refuses (fit_past_ties).
double move_past_pair(const double* d, int64_t q, int64_t first, int64_t second, double carried) {
  double next = 0.0;
  for (int64_t m = 0; m < q; ++m) {
    if (m != first && m != second && d[first] - d[m] > carried) next = std::fmax(next, d[m]);
  }
  const double gap = d[first] - next;
  if (!(gap > carried)) return INFINITY;
  return carried / gap;
}

PairVerdict judge(const double* G_in, int64_t q, double g_rounding, double s_rounding, const double* v, Judged judged,
                  double* right, double* work, TieChoice tie_choice, FirstJudgement* kept = nullptr,
                  const FirstJudgement* earlier = nullptr, double* tie_move = nullptr) {
  // After a first judgement that served the eigen-solve's vector of this same G, every route
  // but the Rayleigh steps' ends on that vector again (or on a verdict the first's stands
  // over): the vector as it is, kConverged.
  const bool served_before = earlier != nullptr && earlier->eigen_served;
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
  // v in its own power-of-two unit (exact): only its direction is judged, and a vector as long
  // or as short as an iteration may hold it (NIPALS's y weights are of |Y| / |X|) would square
  // out of the doubles.
  if (v != nullptr) {
    const numerics::DataUnit v_unit = numerics::data_unit(v, static_cast<size_t>(q));
    if (v_unit.exponent != 0) {
      double* scaled = h + q;
      const numerics::PowerOfTwo v_down(-v_unit.exponent);
      for (int64_t m = 0; m < q; ++m) scaled[m] = v_down(v[m]);
      v = scaled;
    }
  }
  // s_rounding moves G by 2 |S| s + s^2: in G's unit S, and so s, is taken in the square root
  // of that unit (exact for an even exponent, else within a rounding the slack covers).
  const double s_r = s_rounding * std::sqrt(down(1.0));
  const double g_r = down(g_rounding);

  double trace = 0.0, frobenius = 0.0;
  for (int64_t m = 0; m < q; ++m) trace += G[m * q + m];
  for (int64_t e = 0; e < q * q; ++e) frobenius += G[e] * G[e];
  // What G carries for a largest eigenvalue lambda: its own, what S's rounding moves it by, and
  // gamma_(8 q^2) of its trace for the eigen-solve's backward error and the products below.
  const double trace_level = numerics::rounding_level(trace, 8 * q * q);
  const auto carried_at = [&](double lambda) { return carried_by(g_r, trace_level, s_r, lambda); };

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

  // The residual of the judged vector, |S S^T l - lambda l| for its Rayleigh quotient lambda:
  // of l itself on G = S S^T, or of the left vector l = S v / |S v| through G = S^T S alone:
  // with g = G v, a = v . g (|S v|^2) and h = g - (g . g / a) v, S S^T l - lambda l = S h /
  // sqrt(a), and |S h|^2 = h . G h. (Measured on v itself, a part of v that S sends to zero,
  // as centred one-hot targets have, would count against a right l.) (lambda and the
  // residual's norm are left in l_quotient and l_residual.)
  double l_quotient = 0.0, l_residual = 0.0;
  const auto at_fixed_point = [&](const double* x, double carried) {
    if (judged == Judged::kItself) {
      rayleigh(x, l_quotient, l_residual);
      // A NaN residual is no fixed point.
      return l_residual <= carried;
    }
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
    return a > 0.0 && l_residual <= carried;
  };
  // A residual within what G carries is not enough where the next value, at most `second`,
  // lies close: l is off the leading vector by up to its residual over the gap, which near a
  // tie is far more than one rounding of the data moves the exact pair. Where that bound is
  // within what G carries relative to its leading value, l is as close as the eigen-solve's
  // vector; else the eigen-solve measures how far l is (off_leading).
  const auto within_gap = [&](double carried, double second) {
    // A NaN bound proves nothing.
    return l_residual * l_quotient <= carried * (l_quotient - second);
  };
  // sin of the angle between the judged vector l of x and the unit eigenvector z (stride q) of
  // G's leading value, lambda_z: of x itself, or of l = S x / |S x| and S z / |S z|, whose part
  // across S z is S h / |S x| for h = x - (z . x) z, |S h|^2 = h . G h.
  const auto off_leading = [&](const double* x, const double* z) {
    double xx = 0.0, zx = 0.0;
    for (int64_t m = 0; m < q; ++m) {
      xx += x[m] * x[m];
      zx += z[m * q] * x[m];
    }
    for (int64_t m = 0; m < q; ++m) h[m] = x[m] - zx * z[m * q];
    double across = 0.0, along = xx;
    if (judged == Judged::kItself) {
      for (int64_t m = 0; m < q; ++m) across += h[m] * h[m];
    } else {
      along = 0.0;
      for (int64_t m = 0; m < q; ++m) {
        across += h[m] * pls::dot(G + m * q, h, q);
        along += x[m] * pls::dot(G + m * q, x, q);
      }
    }
    return std::sqrt(std::fmax(across, 0.0) / along);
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
      // At the fixed point but with the next value close, the eigen-solve measures how far v is.
      const bool fixed = at_fixed_point(v, carried);
      if (fixed && within_gap(carried, second_above)) {
        if (kept != nullptr) {
          *kept = FirstJudgement{true,   false,        g_r,    trace_level, std::sqrt(down(1.0)), rho,
                                 r_norm, second_above, margin, l_residual,  l_quotient, false, 0.0, {}};
        }
        return PairVerdict::kConverged;
      }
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
      for (int step = 0; !fixed && step < kRayleighSteps; ++step) {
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
        if (x_rho - x_r - second_above > x_carried + margin && at_fixed_point(x, x_carried) &&
            within_gap(x_carried, second_above)) {
          return PairVerdict::kGram;
        }
        shift = x_rho;
      }
    } else if (served_before) {
      return PairVerdict::kConverged;
    } else if (rho - margin > 0.0) {
      // Those bounds are loose where the next values are a good part of the leading one (many
      // targets or classes); the leading value's share of sum lambda^8 bounds the next one far
      // closer (its own eighth power, the rest's weighed down), at q^3 products, a fraction of
      // the eigen-solve's work. Only v's own fixed point is taken so: any other
      // vector is the eigen-solve's.
      const bool again = earlier != nullptr && earlier->fourth;
      const double second = again ? earlier->second_fourth : second_by_fourth_power(G, q, frobenius, rho - margin, Z);
      if (kept != nullptr) {
        kept->fourth = true;
        kept->second_fourth = second;
      }
      // NaN bounds prove nothing.
      if (rho - r_norm - second > carried + margin && at_fixed_point(v, carried_at(rho)) &&
          within_gap(carried_at(rho), second)) {
        return PairVerdict::kConverged;
      }
    }
  }

  if (served_before) return PairVerdict::kConverged;
  if (earlier != nullptr && earlier->eigen.size() == static_cast<size_t>(q + q * q)) {
    // The same G solved by the first judgement.
    std::copy(earlier->eigen.begin(), earlier->eigen.begin() + q, d);
    std::copy(earlier->eigen.begin() + q, earlier->eigen.end(), Z);
  } else {
    const qmx_status_t status = numerics::symmetric_eigh(G, q, d, Z);
    if (status == QMX_STATUS_OUT_OF_MEMORY) throw std::bad_alloc();
    if (status != QMX_STATUS_OK) return PairVerdict::kTie;
  }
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
  if (!(d[first] - d[second] > carried)) {
    // The leading value itself within what G carries: |S|^2 within s (2 |S| + s), S no more
    // than its rounding, and every pair of it a tie.
    if (d[first] <= carried) return PairVerdict::kVanished;
    if (tie_move != nullptr) {
      *tie_move = std::fmax(*tie_move, move_past_pair(d, q, first, second, carried));
    }
    if (tie_choice == TieChoice::kNone) return PairVerdict::kTie;
    const int64_t chosen = tie_choice == TieChoice::kFirst ? first : second;
    for (int64_t m = 0; m < q; ++m) right[m] = Z[m * q + chosen];
    return PairVerdict::kChosen;
  }
  // At a fixed point, and of the leading eigenvalue: l at another singular vector (a start with
  // nothing along the leading one stays there) has a residual of zero too. Off the eigen-solve's
  // vector by no more than what G carries relative to its leading value, it is kept as it is.
  if (v != nullptr && at_fixed_point(v, carried) && l_quotient - l_residual > d[second] + carried &&
      (within_gap(carried, d[second]) || off_leading(v, Z + first) * lambda <= carried)) {
    if (kept != nullptr) {
      kept->eigen.assign(d, d + q);
      kept->eigen.insert(kept->eigen.end(), Z, Z + q * q);
    }
    return PairVerdict::kConverged;
  }
  for (int64_t m = 0; m < q; ++m) right[m] = Z[m * q + first];
  if (kept != nullptr) kept->eigen_served = true;
  return PairVerdict::kGram;
}

// Without any Gram matrix, for S with fewer rows than columns: the left vector l is kept where
// its residual |S S^T l - rho l| (rho its Rayleigh quotient) is within what S carries and its
// quotient proves the gap against the trace of S S^T (every eigenvalue but the leading one is
// at most trace - rho + |r|, as in judge): two products with S and its sum of squares, where
// the rows' Gram matrix costs rows^2 q. `z` holds q entries, `y` rows.
bool fixed_point_by_products(const pls::Basis& S, int64_t rows, double s_r, const double* l, double* z, double* y) {
  const int64_t q = S.count;
  double ll = 0.0;
  for (int64_t i = 0; i < rows; ++i) ll += l[i] * l[i];
  // S row-major (its rows side by side, rows x q) or its transpose (its vectors side by side,
  // q x rows): z = S^T l and y = S z by the blocked products of either.
  if (S.vector_stride == 1 && S.element_stride == q) {
    pls::xt_times(S.data, rows, q, l, z);
    pls::x_times(S.data, rows, q, z, y);
  } else if (S.element_stride == 1 && S.vector_stride == rows) {
    pls::x_times(S.data, q, rows, l, z);
    pls::xt_times(S.data, q, rows, z, y);
  } else {
    for (int64_t m = 0; m < q; ++m) {
      const double* sm = S.data + m * S.vector_stride;
      double zm = 0.0;
      for (int64_t i = 0; i < rows; ++i) zm += sm[i * S.element_stride] * l[i];
      z[m] = zm;
    }
    for (int64_t i = 0; i < rows; ++i) y[i] = 0.0;
    for (int64_t m = 0; m < q; ++m) {
      const double* sm = S.data + m * S.vector_stride;
      for (int64_t i = 0; i < rows; ++i) y[i] += sm[i * S.element_stride] * z[m];
    }
  }
  double zz = 0.0;
  for (int64_t m = 0; m < q; ++m) zz += z[m] * z[m];
  // trace(S S^T) = |S|_F^2 in four running sums, each within gamma of its count of terms: a
  // bound needs no order.
  double sums[4] = {0.0, 0.0, 0.0, 0.0};
  const bool block = (S.vector_stride == 1 && S.element_stride == q) || (S.element_stride == 1 && S.vector_stride == rows);
  if (block) {
    const int64_t count = rows * q;
    int64_t e = 0;
    for (; e + 4 <= count; e += 4) {
      for (int k = 0; k < 4; ++k) sums[k] += S.data[e + k] * S.data[e + k];
    }
    for (; e < count; ++e) sums[0] += S.data[e] * S.data[e];
  } else {
    for (int64_t m = 0; m < q; ++m) {
      const double* sm = S.data + m * S.vector_stride;
      for (int64_t i = 0; i < rows; ++i) sums[0] += sm[i * S.element_stride] * sm[i * S.element_stride];
    }
  }
  const double summed = (sums[0] + sums[1]) + (sums[2] + sums[3]);
  const double trace = summed + numerics::rounding_level(summed, rows * q / 4 + 8);
  const double rho = zz / ll;
  double rr = 0.0;
  for (int64_t i = 0; i < rows; ++i) {
    const double r = y[i] - rho * l[i];
    rr += r * r;
  }
  const double r_norm = std::sqrt(rr / ll);
  // The products' own rounding, within gamma of the trace, and what S's rounding moves the
  // eigenvalues by.
  const double margin = numerics::rounding_level(trace, rows + q + 8);
  const double carried = (margin + s_r * (2.0 * std::sqrt(rho + r_norm) + s_r)) * numerics::kBoundSlack;
  const double second_above = std::fmax(trace - rho, 0.0) + r_norm;
  // NaN bounds prove nothing. l is off the leading vector by about its residual over the gap:
  // kept where that is within what S S^T carries relative to its leading value (as judge keeps a
  // vector).
  return r_norm <= carried && rho - r_norm - second_above > carried + margin &&
         r_norm * rho <= carried * (rho - second_above);
}

}  // namespace

TieChoice tie_choice_of(const Context* ctx) {
  if (ctx == nullptr) return TieChoice::kNone;
  return ctx->tie_choice == 0 ? TieChoice::kFirst : ctx->tie_choice == 1 ? TieChoice::kSecond : TieChoice::kNone;
}

qmx_status_t tie_failure(Context* ctx, const char* fmt, int64_t component) {
  if (ctx != nullptr) ctx->tie_component = component;
  return component_failure(ctx, QMX_STATUS_CONVERGENCE_FAILED, fmt, component);
}

void note_tie(Context* ctx, int64_t component) {
  if (ctx != nullptr && ctx->tie_component < component) ctx->tie_component = component;
}

double* tie_move_of(Context* ctx) { return ctx != nullptr ? &ctx->tie_move : nullptr; }

// G, Z, d, g, h, and v in its unit.
int64_t judge_scratch_size(int64_t q) { return 3 * q * q + 4 * q; }

int64_t settle_scratch_size(int64_t rows, int64_t q) {
  const int64_t side = rows < q ? rows : q;
  const int64_t products = rows < q ? q + rows : 0;
  return side * side + side + judge_scratch_size(side) + products;
}

PairVerdict judge_gram_pair(const double* G_in, int64_t q, double g_rounding, double s_rounding, const double* v,
                            double* right, double* work, TieChoice tie_choice, double* tie_move) {
  return judge(G_in, q, g_rounding, s_rounding, v, Judged::kImage, right, work, tie_choice, nullptr, nullptr,
               tie_move);
}

namespace {

PairVerdict settle_core(const pls::Basis& columns, int64_t rows, double s_rounding, const double* v, double* left,
                        double* work, TieChoice tie_choice, const double* gram, FirstJudgement* kept,
                        const FirstJudgement* earlier, double* tie_move) {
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
  // The pair lives on S's smaller side: the Gram matrix of its columns where it has no more
  // columns than rows, else of its rows.
  const bool by_rows = q > rows;
  const int64_t side = by_rows ? rows : q;
  double* G = work;
  double* right = G + side * side;
  double* judge_work = right + side;
  // Far from unit scale, G would leave the doubles: S is then taken in its own unit (a power
  // of two moves nothing else), and so is its rounding.
  const numerics::DataUnit unit = numerics::data_unit_of(largest);
  pls::Basis S = columns;
  double s_r = s_rounding;
  std::vector<double> copied;
  if (unit.exponent < -kUnscaledExponent || unit.exponent > kUnscaledExponent) {
    const numerics::PowerOfTwo down(-unit.exponent);
    copied.resize(static_cast<size_t>(rows * q));
    for (int64_t m = 0; m < q; ++m) {
      const double* sm = columns.data + m * columns.vector_stride;
      for (int64_t j = 0; j < rows; ++j) copied[m * rows + j] = down(sm[j * columns.element_stride]);
    }
    S = pls::Basis{copied.data(), q, rows, 1};
    s_r = down(s_rounding);
  }
  if (!by_rows) {
    // The caller's S^T S is of S as it is: taken in its own unit, S's Gram matrix is formed again.
    if (gram != nullptr && S.data == columns.data) {
      if (gram != G) std::copy(gram, gram + q * q, G);
    } else {
      gram_of_columns(S, rows, G);
    }
    double trace = 0.0;
    for (int64_t m = 0; m < q; ++m) trace += G[m * q + m];
    // G's own sums: gamma_rows of the products of the columns' norms, within its trace.
    const PairVerdict verdict =
        judge(G, q, numerics::rounding_level(trace, rows), s_r, v, Judged::kImage, right, judge_work, tie_choice,
              S.data == columns.data ? kept : nullptr, S.data == columns.data ? earlier : nullptr, tie_move);
    if (verdict != PairVerdict::kGram && verdict != PairVerdict::kChosen) return verdict;
    return left_of_right(S, rows, right, left) ? verdict : PairVerdict::kTie;
  }
  if (rows == 1) {
    // One row is its own direction, unless S is within its rounding (|S|^2 within s (2 |S| +
    // s) and the sum's own).
    double ss = 0.0;
    for (int64_t m = 0; m < q; ++m) {
      const double x = S.data[m * S.vector_stride];
      ss += x * x;
    }
    const double carried =
        (numerics::rounding_level(ss, q) + s_r * (2.0 * std::sqrt(ss) + s_r)) * numerics::kBoundSlack;
    return ss <= carried ? PairVerdict::kVanished : PairVerdict::kConverged;
  }
  // More columns than rows (many targets, or MIR-PLS's spectra as targets): the left vector
  // itself against S S^T, first by two products with S, then on its rows' Gram matrix.
  double* z = judge_work + judge_scratch_size(side);
  if (fixed_point_by_products(S, rows, s_r, left, z, z + q)) return PairVerdict::kConverged;
  gram_of_rows(S, rows, G);
  double trace = 0.0;
  for (int64_t i = 0; i < rows; ++i) trace += G[i * rows + i];
  // G's own sums: gamma_q of the products of the rows' norms, within its trace.
  const PairVerdict verdict =
      judge(G, rows, numerics::rounding_level(trace, q), s_r, left, Judged::kItself, right, judge_work, tie_choice,
            S.data == columns.data ? kept : nullptr, S.data == columns.data ? earlier : nullptr, tie_move);
  if (verdict != PairVerdict::kGram && verdict != PairVerdict::kChosen) return verdict;
  double along = 0.0;
  for (int64_t i = 0; i < rows; ++i) along += left[i] * right[i];
  for (int64_t i = 0; i < rows; ++i) left[i] = along < 0.0 ? -right[i] : right[i];
  return verdict;
}

}  // namespace

PairVerdict settle_dominant_pair(const pls::Basis& columns, int64_t rows, double s_rounding, const double* v,
                                 double* left, double* work, TieChoice tie_choice, const double* gram,
                                 double* tie_move) {
  return settle_core(columns, rows, s_rounding, v, left, work, tie_choice, gram, nullptr, nullptr, tie_move);
}

int64_t close_scratch_size(int64_t rows, int64_t cols) { return settle_scratch_size(rows, cols) + cols; }

PairVerdict settle_pair_closely(const pls::Basis& columns, int64_t rows, double s_rounding, double s_unit,
                                const double* v, double* left, double* work, TieChoice tie_choice, const double* gram,
                                double* tie_move) {
  FirstJudgement kept;
  const PairVerdict first =
      settle_core(columns, rows, s_rounding, v, left, work, tie_choice, gram, &kept, nullptr, tie_move);
  if (first != PairVerdict::kConverged && first != PairVerdict::kGram) return first;
  // A served vector is another vector: its bound is its own.
  if (first != PairVerdict::kConverged) kept.fourth = false;
  // Kept by its own Rayleigh pair, the same vector is judged at S's one rounding by the same
  // expressions (the route the second judgement would take first).
  if (first == PairVerdict::kConverged && kept.keeps(s_unit)) return first;
  const double* judged = v;
  if (first == PairVerdict::kGram || v == nullptr) {
    // The Gram pair's right vector, S^T left (its image is one power step from left, which
    // is at its fixed point as closely as left is).
    const int64_t q = columns.count;
    double* right = work + settle_scratch_size(rows, q);
    for (int64_t m = 0; m < q; ++m) {
      const double* sm = columns.data + m * columns.vector_stride;
      double s = 0.0;
      for (int64_t j = 0; j < rows; ++j) s += sm[j * columns.element_stride] * left[j];
      right[m] = s;
    }
    judged = right;
  }
  // With no more columns than rows the first judgement left S^T S at the start of work.
  const double* formed = columns.count <= rows ? work : nullptr;
  return settle_core(columns, rows, s_unit, judged, left, work, TieChoice::kNone, formed, nullptr, &kept, nullptr) ==
                 PairVerdict::kGram
             ? PairVerdict::kGram
             : first;
}

bool pair_in_sample_space(int64_t n, int64_t p, int64_t q) {
  // Kx and Ky take n^2 (p + q) / 2 products, S n p q.
  return q > 1 && q > p && n * (p + q) < 2 * p * q;
}

PairVerdict sample_space_pair(const double* X, int64_t n, int64_t p, const double* Y, int64_t q,
                              const double* Kx_given, double s_rounding, const double* u, double* w,
                              SampleSpaceScratch& s, TieChoice tie_choice, double* tie_move) {
  const size_t nn = static_cast<size_t>(n * n);
  s.Kx.resize(nn);
  s.Ky.resize(nn);
  s.panel.resize(static_cast<size_t>(pls::gram_scratch_size(p > q ? p : q)));
  if (Kx_given != nullptr) {
    std::copy(Kx_given, Kx_given + nn, s.Kx.begin());
  } else {
    pls::gram_rows(X, n, p, s.panel.data(), s.Kx.data());
  }
  pls::gram_rows(Y, n, q, s.panel.data(), s.Ky.data());
  // Each kernel in its own unit, so that their products stay inside the doubles; S S^T's
  // eigenvalues are then in the product of the two units, and S's rounding in its root.
  const numerics::DataUnit ux = numerics::data_unit(s.Kx.data(), nn), uy = numerics::data_unit(s.Ky.data(), nn);
  numerics::to_unit(s.Kx, ux);
  numerics::to_unit(s.Ky, uy);
  const double s_r = s_rounding * std::sqrt(numerics::PowerOfTwo(-ux.exponent - uy.exponent)(1.0));
  double trace_x = 0.0, trace_y = 0.0, trace = 0.0;
  for (int64_t i = 0; i < n; ++i) {
    trace_x += s.Kx[i * n + i];
    trace_y += s.Ky[i * n + i];
  }
  for (size_t e = 0; e < nn; ++e) trace += s.Kx[e] * s.Ky[e];
  // What the kernels' sums and the products below add to S S^T applied to a vector: entry
  // (i, l) of Kx within gamma_p of |x_i| |x_l| (Ky likewise), so within gamma of trace(Kx)
  // trace(Ky) in norm.
  const double margin = numerics::rounding_level(trace_x * trace_y, p + q + 4 * n + 8);

  double* a = nullptr;
  s.a.assign(u, u + n);
  s.b.resize(static_cast<size_t>(n));
  s.c.resize(static_cast<size_t>(n));
  s.e.resize(static_cast<size_t>(n));
  s.f.resize(static_cast<size_t>(n));
  a = s.a.data();
  double* b = s.b.data();
  double* c = s.c.data();
  double* e = s.e.data();
  double* f = s.f.data();
  // About the work of forming S, at three n x n products a step.
  const int64_t steps = std::max<int64_t>(8, std::min<int64_t>(p * q / (3 * n), 100000));
  // The leading eigenvalue proven: where the rest of the trace cannot hold another as large,
  // else (|S S^T|_F^2 = trace((Kx Ky)^2), n^3 products) where the rest of its Frobenius norm
  // cannot, as judge_gram_pair proves it.
  double frobenius = -1.0;
  // Above every eigenvalue but the leading one, once proven.
  double second_bound = 0.0;
  const auto proven = [&](double rho, double r_norm, double carried) {
    double complement = trace - rho;
    if (!(rho - r_norm - (std::fmax(complement, 0.0) + r_norm) > carried + margin)) {
      if (frobenius < 0.0) {
        s.M.resize(nn);
        for (int64_t i = 0; i < n; ++i) {
          for (int64_t l = 0; l < n; ++l) s.M[i * n + l] = pls::dot(s.Kx.data() + i * n, s.Ky.data() + l * n, n);
        }
        frobenius = 0.0;
        for (int64_t i = 0; i < n; ++i) {
          for (int64_t l = 0; l < n; ++l) frobenius += s.M[i * n + l] * s.M[l * n + i];
        }
      }
      complement = std::fmin(complement, std::sqrt(std::fmax(frobenius - rho * rho - 2.0 * r_norm * r_norm, 0.0)));
    }
    second_bound = std::fmax(complement, 0.0) + r_norm;
    // NaN bounds prove nothing.
    return rho - r_norm - second_bound > carried + margin;
  };
  bool found = false;
  // Whether the a kept is off the leading vector by no more than what S S^T carries relative to
  // its leading value (its residual over the gap, as judge keeps a vector); else S decides.
  bool kept_within = false;
  // Once at the fixed point, the steps go on while they still halve the residual (the bound
  // is of the kernels' worst rounding), or while the a held is farther off than the gap allows:
  // the a kept is the last one measured before they stop.
  double kept_residual = -1.0;
  s.kept.resize(static_cast<size_t>(n));
  for (int64_t step = 0; step < steps; ++step) {
    pls::x_times(s.Kx.data(), n, n, a, b);
    const double ab = pls::dot(a, b, n);
    pls::x_times(s.Ky.data(), n, n, b, c);
    if (!(ab > 0.0)) break;
    const double rho = pls::dot(b, c, n) / ab;
    for (int64_t i = 0; i < n; ++i) e[i] = c[i] - rho * a[i];
    pls::x_times(s.Kx.data(), n, n, e, f);
    const double r_norm = std::sqrt(std::fmax(pls::dot(e, f, n), 0.0) / ab);
    const double carried = (margin + s_r * (2.0 * std::sqrt(rho + r_norm) + s_r)) * numerics::kBoundSlack;
    if (found) {
      // Short of what the gap allows, the steps go on (each gains the ratio of the two leading
      // values), as far as the budget.
      if (kept_within && !(r_norm < 0.5 * kept_residual)) break;
    } else {
      if (!(r_norm <= carried)) {
        const double c_norm = std::sqrt(pls::dot(c, c, n));
        if (!(c_norm > 0.0) || !std::isfinite(c_norm)) break;
        for (int64_t i = 0; i < n; ++i) a[i] = c[i] / c_norm;
        continue;
      }
      // At the fixed point, its quotient proven the leading eigenvalue or S decides.
      if (!proven(rho, r_norm, carried)) break;
      found = true;
    }
    kept_residual = r_norm;
    kept_within = r_norm * rho <= carried * (rho - second_bound);
    std::copy(a, a + n, s.kept.begin());
    const double c_norm = std::sqrt(pls::dot(c, c, n));
    if (!(c_norm > 0.0) || !std::isfinite(c_norm)) break;
    for (int64_t i = 0; i < n; ++i) a[i] = c[i] / c_norm;
  }
  if (found) std::copy(s.kept.begin(), s.kept.end(), a);
  // w = X^T a / |X^T a|.
  pls::xt_times(X, n, p, a, w);
  const double w_norm = std::sqrt(pls::dot(w, w, p));
  if (!(w_norm > 0.0) || !std::isfinite(w_norm)) {
    pls::xt_times(X, n, p, u, w);
    const double u_norm = std::sqrt(pls::dot(w, w, p));
    for (int64_t j = 0; j < p; ++j) w[j] /= u_norm;
  } else {
    for (int64_t j = 0; j < p; ++j) w[j] /= w_norm;
  }
  if (found && kept_within) return PairVerdict::kGram;
  if (p < 2) {
    // One feature: S itself is one row, its own direction unless within its rounding.
    s.Yt.resize(static_cast<size_t>(q * n));
    s.M.resize(static_cast<size_t>(q * p));
    for (int64_t i = 0; i < n; ++i) {
      for (int64_t m = 0; m < q; ++m) s.Yt[m * n + i] = Y[i * q + m];
    }
    pls::xt_matrix(X, n, p, s.Yt.data(), q, s.M.data());
    s.settle.resize(static_cast<size_t>(settle_scratch_size(p, q)));
    const PairVerdict verdict =
        settle_dominant_pair(pls::Basis{s.M.data(), q, p, 1}, p, s_rounding, nullptr, w, s.settle.data(), tie_choice);
    return verdict == PairVerdict::kConverged ? PairVerdict::kGram : verdict;
  }
  // S S^T = X^T Ky X (p x p) from the kernel at hand, where S would cost n p q products and
  // its Gram matrix p^2 q: the vector judged on X's side as S S^T judges it (Ky in its unit,
  // so S's rounding in the root of that unit).
  const double s_ry = s_rounding * std::sqrt(numerics::PowerOfTwo(-uy.exponent)(1.0));
  s.M.assign(static_cast<size_t>(n * p), 0.0);
  for (int64_t i = 0; i < n; ++i) {
    double* mi = s.M.data() + i * p;
    for (int64_t l = 0; l < n; ++l) {
      const double k_il = s.Ky[i * n + l];
      const double* xl = X + l * p;
      for (int64_t j = 0; j < p; ++j) mi[j] += k_il * xl[j];
    }
  }
  const size_t pp = static_cast<size_t>(p * p);
  s.settle.assign(pp + static_cast<size_t>(p + judge_scratch_size(p)), 0.0);
  double* G = s.settle.data();
  double* right = G + pp;
  double* judge_work = right + p;
  double xx = 0.0;
  for (int64_t i = 0; i < n; ++i) {
    const double* xi = X + i * p;
    const double* mi = s.M.data() + i * p;
    for (int64_t j = 0; j < p; ++j) {
      xx += xi[j] * xi[j];
      double* gj = G + j * p;
      for (int64_t k = j; k < p; ++k) gj[k] += xi[j] * mi[k];
    }
  }
  for (int64_t j = 0; j < p; ++j) {
    for (int64_t k = 0; k < j; ++k) G[j * p + k] = G[k * p + j];
  }
  // Ky's entries within gamma_q of the products of the rows' norms, through X^T . X within
  // |X|_F^2 of that, and the two products' own sums.
  const double g_rounding = numerics::rounding_level(xx * trace_y, q + 2 * n + 8);
  const PairVerdict verdict =
      judge(G, p, g_rounding, s_ry, w, Judged::kItself, right, judge_work, tie_choice, nullptr, nullptr, tie_move);
  if (verdict == PairVerdict::kGram || verdict == PairVerdict::kChosen) {
    double along = 0.0;
    for (int64_t j = 0; j < p; ++j) along += w[j] * right[j];
    for (int64_t j = 0; j < p; ++j) w[j] = along < 0.0 ? -right[j] : right[j];
  }
  return verdict == PairVerdict::kConverged ? PairVerdict::kGram : verdict;
}

}  // namespace qmx::core
