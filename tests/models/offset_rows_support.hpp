// The rows of tests/fixtures/offset_rows.hpp moved by one of its offsets, and the comparison
// of predictions with the references computed on those doubles.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "fixtures/offset_rows.hpp"

namespace offset_rows {

struct Shifted {
  std::vector<double> X, y, X_new;
  // What the offset's rounding allows, relative to the predictions' spread.
  double tolerance = 0.0;
};

// X, y and the new rows plus offset f (kFactors[f] times each column's spread), as doubles.
inline Shifted shifted(int f) {
  Shifted s{std::vector<double>(kX, kX + kN * kP), std::vector<double>(kY, kY + kN),
            std::vector<double>(kXNew, kXNew + kNew * kP), 1e-12 + 1e-14 * kFactors[f]};
  for (int i = 0; i < kN; ++i) {
    for (int j = 0; j < kP; ++j) s.X[i * kP + j] += kXOffsets[f * kP + j];
    s.y[i] += kYOffsets[f];
  }
  for (int i = 0; i < kNew; ++i) {
    for (int j = 0; j < kP; ++j) s.X_new[i * kP + j] += kXOffsets[f * kP + j];
  }
  return s;
}

// got (kNew predictions) against want within the tolerance of its spread.
inline void expect_predictions(const std::vector<double>& got, const double* want, double tolerance) {
  ASSERT_EQ(got.size(), static_cast<size_t>(kNew));
  const auto [lo, hi] = std::minmax_element(want, want + kNew);
  for (int i = 0; i < kNew; ++i) EXPECT_NEAR(got[i], want[i], tolerance * (*hi - *lo)) << "new row " << i;
}

}  // namespace offset_rows
