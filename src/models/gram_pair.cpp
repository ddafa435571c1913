#include "models/gram_pair.hpp"

#include <cmath>
#include <new>

#include "numerics/eigen.hpp"
#include "numerics/rounding_bounds.hpp"
#include "virazo/common.h"

namespace qmx::core {

GramPair dominant_pair_from_gram(const pls::Basis& columns, int64_t rows, double s_rounding, double* left,
                                 std::vector<double>& right, std::vector<double>& scratch) {
  const int64_t q = columns.count;
  const int64_t along = columns.element_stride;
  if (q < 2 || rows < 1) return GramPair::kUndetermined;
  scratch.resize(static_cast<size_t>(2 * q * q + q));
  double* G = scratch.data();
  double* Z = G + q * q;
  double* d = Z + q * q;
  // Upper triangle, mirrored: both halves are the same sums of the same products.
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
  const qmx_status_t s = numerics::symmetric_eigh(G, q, d, Z);
  if (s == QMX_STATUS_OUT_OF_MEMORY) throw std::bad_alloc();
  if (s != QMX_STATUS_OK) return GramPair::kUndetermined;

  int64_t first = 0;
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
  const double carried = numerics::rounding_level(trace, rows + 8 * q * q) +
                         s_rounding * (2.0 * std::sqrt(lambda) + s_rounding);
  // A NaN gap is no gap either.
  if (!(d[first] - d[second] > carried)) return GramPair::kUndetermined;

  right.resize(static_cast<size_t>(q));
  for (int64_t m = 0; m < q; ++m) right[m] = Z[m * q + first];
  double ss = 0.0;
  for (int64_t j = 0; j < rows; ++j) {
    const double* sj = columns.data + j * along;
    double v = 0.0;
    for (int64_t m = 0; m < q; ++m) v += sj[m * columns.vector_stride] * right[m];
    left[j] = v;
    ss += v * v;
  }
  const double norm = std::sqrt(ss);
  if (!(norm > 0.0) || !std::isfinite(norm)) return GramPair::kUndetermined;
  for (int64_t j = 0; j < rows; ++j) left[j] /= norm;
  return GramPair::kFound;
}

}  // namespace qmx::core
