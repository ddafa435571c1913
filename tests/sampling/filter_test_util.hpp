// Helpers shared by the sample-filter tests: views over vectors, seeded data, masks.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "rng/splitmix64.hpp"
#include "virazo/common.h"

namespace filter_test {

using Mask = std::vector<uint8_t>;

inline qmx_matrix_view_t view_of(const std::vector<double>& data, int64_t rows, int64_t cols) {
  return qmx_matrix_view_t{const_cast<double*>(data.data()), rows, cols, cols > 0 ? cols : 1, 1, QMX_DTYPE_F64, 0};
}

// n x p standard normal draws (Box-Muller over SplitMix64), reproducible from the seed.
inline std::vector<double> normal_matrix(int64_t n, int64_t p, uint64_t seed, double scale = 1.0) {
  qmx::rng::SplitMix64 rng(seed);
  std::vector<double> x(static_cast<size_t>(n * p));
  for (double& v : x) {
    const double u = 1.0 - rng.next_double();
    const double w = rng.next_double();
    v = scale * std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * w);
  }
  return x;
}

inline int64_t kept(const Mask& m) {
  int64_t k = 0;
  for (uint8_t b : m) k += b;
  return k;
}

}  // namespace filter_test
