// The data of tests/fixtures/iteration_fixed_points.hpp as views, for the tests of the
// multi-target iterations: X'Y's leading pair 1e-6 apart, the same pair tied, and four
// balanced classes at the corners of a regular tetrahedron (one-hot targets).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "fixtures/iteration_fixed_points.hpp"
#include "virazo/common.h"

namespace fixed_points {

namespace ref = iteration_fixed_points;

struct Set {
  const char* name;
  const double* X;
  const double* Y;
  const double* X_new;
  int64_t q;
  int64_t n = ref::kN;
  int64_t p = ref::kP;
  int64_t n_new = ref::kNew;

  qmx_matrix_view_t view(const double* data, int64_t rows, int64_t cols) const {
    return qmx_matrix_view_t{const_cast<double*>(data), rows, cols, cols, 1, QMX_DTYPE_F64, 0};
  }
  qmx_matrix_view_t x_view() const { return view(X, n, p); }
  qmx_matrix_view_t y_view() const { return view(Y, n, q); }
  qmx_matrix_view_t new_view() const { return view(X_new, n_new, p); }
};

inline const Set kNear{"leading pair 1e-6 apart", ref::kNearX, ref::kNearY, ref::kNearNew, ref::kQ};
inline const Set kTied{"leading pair tied", ref::kNearX, ref::kTiedY, ref::kNearNew, ref::kQ};
inline const Set kClasses{"tetrahedron classes", ref::kClassesX, ref::kClassesY, ref::kClassesNew, ref::kClassCount};

// y_mean + (x - x_mean) B for the new rows of `s` (B p x q row-major).
inline std::vector<double> affine_predictions(const Set& s, const std::vector<double>& x_mean,
                                              const std::vector<double>& y_mean, const std::vector<double>& B) {
  std::vector<double> out(static_cast<size_t>(s.n_new * s.q));
  for (int64_t i = 0; i < s.n_new; ++i) {
    for (int64_t m = 0; m < s.q; ++m) {
      double sum = 0.0;
      for (int64_t j = 0; j < s.p; ++j) sum += (s.X_new[i * s.p + j] - x_mean[j]) * B[j * s.q + m];
      out[i * s.q + m] = y_mean[m] + sum;
    }
  }
  return out;
}

// The largest |got - want| over the spread of `want`, column by column (`cols` columns).
inline double relative_error(const std::vector<double>& got, const double* want, int64_t rows, int64_t cols) {
  if (got.size() != static_cast<size_t>(rows * cols)) return INFINITY;
  double worst = 0.0;
  for (int64_t m = 0; m < cols; ++m) {
    double lo = want[m], hi = want[m], err = 0.0;
    for (int64_t i = 0; i < rows; ++i) {
      lo = std::min(lo, want[i * cols + m]);
      hi = std::max(hi, want[i * cols + m]);
      const double d = std::fabs(got[i * cols + m] - want[i * cols + m]);
      if (!(d <= err)) err = std::isnan(d) ? INFINITY : d;
    }
    worst = std::max(worst, err / std::max(hi - lo, 1e-300));
  }
  return worst;
}

// Exact answers move by about 1e-9 of their spread under a one-ulp nudge of X (kNear), by
// 3e-15 (kClasses): the answers served must be within this of them.
inline constexpr double kTolerance = 1e-7;

// An affine fit's means and coefficients (p x q row-major), as a fit under test gives them.
struct AffineFit {
  std::vector<double> x_mean, y_mean, coefficients;
};

// The near pair and the classes at 1 and 2 components: `fit(set, components, out)` fits the
// set (returning its status, its message in `message`) and fills `out`, whose predictions on
// the set's new rows must be the exact PLS2's (iteration_fixed_points.hpp).
template <class Fit>
void expect_exact_pls2(Fit&& fit) {
  struct Case {
    const Set& set;
    int32_t components;
    const double* want;
  };
  const Case cases[] = {{kNear, 1, ref::kNearPls21},
                        {kNear, 2, ref::kNearPls22},
                        {kClasses, 1, ref::kClassesPls21},
                        {kClasses, 2, ref::kClassesPls22}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.set.name) + ", " + std::to_string(c.components) + " components");
    AffineFit out;
    std::string message;
    ASSERT_EQ(fit(c.set, c.components, out, message), QMX_STATUS_OK) << message;
    EXPECT_LE(relative_error(affine_predictions(c.set, out.x_mean, out.y_mean, out.coefficients), c.want, c.set.n_new,
                             c.set.q),
              kTolerance);
  }
}

}  // namespace fixed_points
