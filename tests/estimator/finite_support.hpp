// Training data whose fitted states hold one known value, and the finite X that makes a
// state with that value changed overflow: shared by the tests of the finite-output guard of
// estimators and pipelines.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace finite_test {

constexpr int64_t kRows = 8, kCols = 4;

// Column 0 has mean 2.5 exactly (the value the tests change in a state); the others vary
// smoothly. Labels alternate between two classes, y grows with the row.
struct Training {
  std::vector<double> X = std::vector<double>(kRows * kCols);
  std::vector<double> y = std::vector<double>(kRows);
  std::vector<int64_t> labels = std::vector<int64_t>(kRows);
  Training() {
    for (int64_t i = 0; i < kRows; ++i) {
      X[i * kCols] = 2.5 + (i < 4 ? 1.0 : -1.0) * 0.25 * static_cast<double>(i % 4 + 1);
      for (int64_t j = 1; j < kCols; ++j) X[i * kCols + j] = std::sin(0.7 * i + 0.3 * j) + 0.1 * j * (i % 3);
      y[i] = 0.5 * static_cast<double>(i) + 0.2 * std::cos(1.3 * i);
      labels[i] = i % 2;
    }
  }
};

// The stored column-0 mean becomes -M (M just below the largest double). The probe's row 0
// starts with -M, so it stays finite (its centred value is 0); row 1 starts with +M, whose
// centred value 2M overflows: the first non-finite output lies in row 1, whatever the method
// does with it next.
constexpr double kStoredMean = 2.5;
constexpr double kHuge = 1.7e308;

inline std::vector<double> probe_x() {
  std::vector<double> X = Training().X;
  X[0] = -kHuge;
  X[kCols] = kHuge;
  return X;
}

}  // namespace finite_test
