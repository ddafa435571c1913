// Data sets shared by the tests of the interval and elimination selections: a set with
// duplicated columns (whose candidates tie bit for bit), the published sanity set, and a
// copy with one bad value.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "rng/engine.hpp"
#include "selection/selection_test_support.hpp"

namespace elimination_test {

using selection_test::rowmajor;

struct Matrix {
  int64_t n = 0, p = 0;
  std::vector<double> values;
  double& at(int64_t i, int64_t j) { return values[static_cast<size_t>(i * p + j)]; }
  qmx_matrix_view_t view() const { return rowmajor(values.data(), n, p); }
};

inline Matrix zeros(int64_t n, int64_t p) { return Matrix{n, p, std::vector<double>(static_cast<size_t>(n * p))}; }

// Standard normal draws from one seeded stream.
class Normals {
 public:
  explicit Normals(uint64_t seed) : engine_(std::make_unique<qmx_rng_engine>()) {
    qmx_rng_seed(engine_.get(), 0, seed);
  }
  double operator()() { return qmx_rng_next_normal(engine_.get()); }

 private:
  std::unique_ptr<qmx_rng_engine> engine_;
};

// 20 rows, 6 columns: columns 0 to 3 all hold one noise column a; columns 4 and 5 hold the
// signals c and d. `y` = c + d + small noise leaves the copies of a the weakest columns;
// `y_on_a` = a + small noise makes them the strongest. Leaving out any one copy of a gives
// the same matrix, so such candidates score bit-equal.
struct Duplicates {
  Matrix X = zeros(20, 6);
  Matrix y = zeros(20, 1), y_on_a = zeros(20, 1);
  qmx::core::ValidationPlan plan = selection_test::kfold(20, 4);

  Duplicates() {
    Normals z(41);
    for (int64_t i = 0; i < X.n; ++i) {
      const double a = z(), c = z(), d = z();
      for (int64_t j = 0; j < 4; ++j) X.at(i, j) = a;
      X.at(i, 4) = c;
      X.at(i, 5) = d;
      y.at(i, 0) = c + d + 0.05 * z();
      y_on_a.at(i, 0) = a + 0.05 * z();
    }
  }
};

// The published sanity check: X 60 x 30 standard normal, y = the sum of columns 10 to 14
// plus 0.05 noise, five folds.
struct Sanity {
  Matrix X = zeros(60, 30);
  Matrix y = zeros(60, 1);
  qmx::core::ValidationPlan plan = selection_test::kfold(60, 5);

  Sanity() {
    Normals z(2024);
    for (double& v : X.values) v = z();
    for (int64_t i = 0; i < X.n; ++i) {
      double s = 0.0;
      for (int64_t j = 10; j < 15; ++j) s += X.at(i, j);
      y.at(i, 0) = s + 0.05 * z();
    }
  }
};

inline std::vector<int64_t> range(int64_t first, int64_t last) {
  std::vector<int64_t> r;
  for (int64_t c = first; c <= last; ++c) r.push_back(c);
  return r;
}

// `longer` is `shorter` followed by copies of its last row (`width` values) until it holds
// `rows` rows: the path of a run whose later steps repeat the last step of a shorter run.
template <class T>
::testing::AssertionResult extends_by_last_row(const std::vector<T>& shorter, const std::vector<T>& longer,
                                               size_t width, size_t rows) {
  if (shorter.empty() || shorter.size() % width != 0) return ::testing::AssertionFailure() << "bad shorter path";
  if (longer.size() != rows * width) return ::testing::AssertionFailure() << "size " << longer.size();
  if (!std::equal(shorter.begin(), shorter.end(), longer.begin())) return ::testing::AssertionFailure() << "prefix";
  const auto last = shorter.end() - static_cast<std::ptrdiff_t>(width);
  for (size_t r = shorter.size() / width; r < rows; ++r) {
    if (!std::equal(last, shorter.end(), longer.begin() + static_cast<std::ptrdiff_t>(r * width))) {
      return ::testing::AssertionFailure() << "row " << r;
    }
  }
  return ::testing::AssertionSuccess();
}

// The fields REP and shaving share: a run of `steps` steps is the shorter run followed by
// copies of its last step, and it selects what the shorter run selects.
template <class Result>
void expect_repeats_last_step(const Result& shorter, const Result& longer, size_t features, size_t steps) {
  EXPECT_EQ(static_cast<size_t>(longer.n_steps), steps);
  EXPECT_TRUE(extends_by_last_row(shorter.coefficient_scores, longer.coefficient_scores, features, steps));
  EXPECT_TRUE(extends_by_last_row(shorter.rmse_by_step, longer.rmse_by_step, 1, steps));
  EXPECT_TRUE(extends_by_last_row(shorter.retained_counts, longer.retained_counts, 1, steps));
  EXPECT_EQ(longer.best_step, shorter.best_step);
  EXPECT_EQ(longer.best_rmse, shorter.best_rmse);
  EXPECT_EQ(longer.selected_indices, shorter.selected_indices);
}

}  // namespace elimination_test
