#include "models/gram_pair.hpp"

#include <cmath>
#include <new>

#include "numerics/data_unit.hpp"
#include "numerics/eigen.hpp"
#include "numerics/rounding_bounds.hpp"
#include "virazo/common.h"

namespace qmx::core {

namespace {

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

// The eigenpairs of G (q x q) into d and Z, and whether its largest eigenvalue (index `first`)
// stands apart from the next beyond what G carries: gamma_k of its trace (k the rows plus 8 q^2,
// for its sums and the eigen-solve's backward error) and what S's own rounding `s_rounding`
// moves its eigenvalues by (Weyl: 2 sqrt(lambda_1) s_rounding + s_rounding^2).
bool separated_top_eigenpair(const double* G, int64_t q, int64_t rows, double s_rounding, double* d, double* Z,
                             int64_t& first) {
  const qmx_status_t s = numerics::symmetric_eigh(G, q, d, Z);
  if (s == QMX_STATUS_OUT_OF_MEMORY) throw std::bad_alloc();
  if (s != QMX_STATUS_OK) return false;
  first = 0;
  for (int64_t m = 1; m < q; ++m) {
    if (d[m] > d[first]) first = m;
  }
  int64_t second = first == 0 ? 1 : 0;
  for (int64_t m = 0; m < q; ++m) {
    if (m != first && d[m] > d[second]) second = m;
  }
  double trace = 0.0;
  for (int64_t m = 0; m < q; ++m) trace += G[m * q + m];
  const double lambda = d[first] > 0.0 ? d[first] : 0.0;
  const double carried =
      numerics::rounding_level(trace, rows + 8 * q * q) + s_rounding * (2.0 * std::sqrt(lambda) + s_rounding);
  // A NaN gap is no gap either.
  return d[first] - d[second] > carried;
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

GramPair dominant_pair_from_gram(const pls::Basis& columns, int64_t rows, double s_rounding, double* left,
                                 std::vector<double>& right, std::vector<double>& scratch) {
  const int64_t q = columns.count;
  if (q < 2 || rows < 1) return GramPair::kUndetermined;
  scratch.resize(static_cast<size_t>(2 * q * q + q));
  double* G = scratch.data();
  double* Z = G + q * q;
  double* d = Z + q * q;
  gram_of_columns(columns, rows, G);
  int64_t first = 0;
  if (!separated_top_eigenpair(G, q, rows, s_rounding, d, Z, first)) return GramPair::kUndetermined;
  right.resize(static_cast<size_t>(q));
  for (int64_t m = 0; m < q; ++m) right[m] = Z[m * q + first];
  return left_of_right(columns, rows, right.data(), left) ? GramPair::kFound : GramPair::kUndetermined;
}

PairVerdict settle_dominant_pair(const pls::Basis& columns, int64_t rows, double s_rounding, double iterated_rounding,
                                 double* left, std::vector<double>& scratch) {
  const int64_t q = columns.count;
  if (q < 2 || rows < 1) return PairVerdict::kTie;
  // S in its own unit, row-major (rows x q): the squares of G and of S S^T l are of S's size to
  // the fourth power, which leaves the doubles for data far from unit scale; a power of two
  // moves nothing else.
  double largest = 0.0;
  for (int64_t m = 0; m < q; ++m) {
    const double* sm = columns.data + m * columns.vector_stride;
    for (int64_t j = 0; j < rows; ++j) largest = std::fmax(largest, std::fabs(sm[j * columns.element_stride]));
  }
  const numerics::DataUnit unit = numerics::data_unit_of(largest);
  const numerics::PowerOfTwo down(-unit.exponent);
  scratch.resize(static_cast<size_t>(rows * q + 3 * q * q + 3 * q + rows));
  double* S = scratch.data();
  double* G = S + rows * q;
  double* Z = G + q * q;
  double* d = Z + q * q;
  double* c = d + q;
  double* right = c + q;
  double* z = right + q;
  for (int64_t j = 0; j < rows; ++j) {
    for (int64_t m = 0; m < q; ++m) S[j * q + m] = down(columns.data[m * columns.vector_stride + j * columns.element_stride]);
  }
  const pls::Basis scaled{S, q, 1, q};
  const double s_r = down(s_rounding);
  const double it_r = down(iterated_rounding);

  gram_of_columns(scaled, rows, G);
  int64_t first = 0;
  if (!separated_top_eigenpair(G, q, rows, s_r, d, Z, first)) return PairVerdict::kTie;

  // The residual of the unit l: c = S^T l, z = S c, r = z - (l . z) l.
  double ll = 0.0;
  for (int64_t j = 0; j < rows; ++j) ll += left[j] * left[j];
  const double l_norm = std::sqrt(ll);
  if (l_norm > 0.0 && std::isfinite(l_norm)) {
    for (int64_t m = 0; m < q; ++m) c[m] = 0.0;
    for (int64_t j = 0; j < rows; ++j) {
      const double lj = left[j] / l_norm;
      for (int64_t m = 0; m < q; ++m) c[m] += S[j * q + m] * lj;
    }
    double lz = 0.0;
    for (int64_t j = 0; j < rows; ++j) {
      double v = 0.0;
      for (int64_t m = 0; m < q; ++m) v += S[j * q + m] * c[m];
      z[j] = v;
      lz += (left[j] / l_norm) * v;
    }
    double rr = 0.0;
    for (int64_t j = 0; j < rows; ++j) {
      const double r = z[j] - lz * (left[j] / l_norm);
      rr += r * r;
    }
    double cc = 0.0;
    for (int64_t m = 0; m < q; ++m) cc += c[m] * c[m];
    double ss = 0.0;
    for (int64_t m = 0; m < q; ++m) ss += G[m * q + m];
    const double s_norm = std::sqrt(ss);
    // What the residual's own products carry: c within gamma_rows |S|, z within gamma_q |S| |c|
    // plus |S| times c's error, l . z and the subtraction within a few roundings of |S| |c|;
    // all together within gamma_k |S| (|S| + |c|), twice over for the computed residual against
    // the exact one of the same l. And the rounding of the data: S is within s_rounding of the
    // exact cross-covariance, the products the iteration took within iterated_rounding of S,
    // and a matrix within e of S moves S S^T l by at most e (2 |S| + e) across l. A vector
    // whose residual is within that is the exact pair of a matrix the data cannot tell from S.
    const double own = 2.0 * numerics::gamma_rounding(static_cast<int>(rows + q + 4)) * s_norm *
                       (s_norm + std::sqrt(cc));
    const double e = s_r + it_r;
    const double limit = (own + e * (2.0 * s_norm + e)) * numerics::kBoundSlack;
    // A NaN residual is no fixed point.
    if (std::sqrt(rr) <= limit) return PairVerdict::kConverged;
  }
  for (int64_t m = 0; m < q; ++m) right[m] = Z[m * q + first];
  return left_of_right(scaled, rows, right, left) ? PairVerdict::kGram : PairVerdict::kTie;
}

}  // namespace qmx::core
