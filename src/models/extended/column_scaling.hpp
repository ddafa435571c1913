// Root mean squares of centred columns, the scale that the column-scaling forms of
// continuum regression and CPPLS raise to their power parameter.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace qmx::core {

// sqrt((sum over rows of M[i][j]^2) / rows) for each column of the row-major rows x cols M,
// the squares added in row order (0 / 0 when rows is 0).
inline std::vector<double> column_root_mean_squares(const std::vector<double>& M, uint64_t rows, uint64_t cols) {
  std::vector<double> s(cols, 0.0);
  for (uint64_t i = 0; i < rows; ++i) {
    const double* row = M.data() + i * cols;
    for (uint64_t j = 0; j < cols; ++j) s[j] += row[j] * row[j];
  }
  for (double& v : s) v = std::sqrt(v / static_cast<double>(rows));
  return s;
}

}  // namespace qmx::core
