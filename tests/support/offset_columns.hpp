// One column of X carried at an offset beside the rest: every route that centres X must give
// on the column plus c what it gives on the same doubles less c (exact, the column's values
// and the offset being within a factor two). Shared by the moment and ZAD offset tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace offset_columns {

struct OffsetCase {
  double offset;
  double spread;
};

inline std::string name_of(const OffsetCase& c) {
  char text[64];
  std::snprintf(text, sizeof text, "column + %g, spread %g", c.offset, c.spread);
  return text;
}

// X (n x p, row-major) with `column` at the case's spread and offset (A), and the same
// doubles less the offset (B).
struct OffsetPair {
  std::vector<double> A, B;
};
inline OffsetPair offset_pair(const std::vector<double>& X, int64_t n, int64_t p, int64_t column,
                              const OffsetCase& c) {
  OffsetPair out{X, X};
  for (int64_t i = 0; i < n; ++i) {
    const double v = c.spread * 0.5 * X[i * p + column] + c.offset;
    out.A[i * p + column] = v;
    out.B[i * p + column] = v - c.offset;
  }
  return out;
}

// max |got - want| <= tol max |want| over the finite entries of `want`: within tol of the
// output's size; non-finite entries must be the same.
inline void expect_same_size(const std::vector<double>& got, const std::vector<double>& want, double tol,
                             const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  double size = 0.0, worst = 0.0;
  for (size_t i = 0; i < want.size(); ++i) {
    if (!std::isfinite(want[i])) {
      EXPECT_TRUE(got[i] == want[i] || (std::isnan(got[i]) && std::isnan(want[i]))) << what << " [" << i << "]";
      continue;
    }
    size = std::max(size, std::fabs(want[i]));
    worst = std::max(worst, std::fabs(got[i] - want[i]));
  }
  EXPECT_LE(worst, tol * size) << what;
}

}  // namespace offset_columns
