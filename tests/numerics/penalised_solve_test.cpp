// The penalised least-squares solve of the Whittaker-type baselines against exact
// solutions (tests/fixtures/gen_penalised.py: mpmath at 40 + log10(lam) digits).
#include "numerics/penalised_solve.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "fixtures/penalised_ref.hpp"
#include "numerics/banded.hpp"

namespace {

namespace fx = fixtures::penalised;
using qmx::numerics::PenalisedSolver;
using qmx::numerics::PenalisedSystem;

// One call's penalty and scratch, as the baselines hold them.
struct Problem {
  int64_t n;
  double lam, lam_1;
  std::vector<double> main, off1, off2, scratch;

  Problem(int64_t n_, double lam_, double lam_1_ = 0.0)
      : n(n_), lam(lam_), lam_1(lam_1_), main(n_), off1(n_), off2(n_), scratch(PenalisedSolver::kScratchPerValue * n_) {
    qmx_second_diff_penalty_pent5(n, main.data(), off1.data(), off2.data(), lam);
    for (int64_t i = 0; i < n; ++i) main[i] = main[i] + (i == 0 || i == n - 1 ? lam_1 : 2.0 * lam_1);
    for (int64_t i = 0; i + 1 < n; ++i) off1[i] = off1[i] - lam_1;
  }

  // w x + lam_1 D1^T D1 x.
  std::vector<double> rhs_of(const double* w, const double* x) const {
    std::vector<double> rhs(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) rhs[i] = w[i] * x[i];
    if (lam_1 > 0.0) {
      rhs[0] = rhs[0] + lam_1 * (x[0] - x[1]);
      for (int64_t i = 1; i + 1 < n; ++i) rhs[i] = rhs[i] + lam_1 * (2.0 * x[i] - x[i - 1] - x[i + 1]);
      rhs[n - 1] = rhs[n - 1] + lam_1 * (x[n - 1] - x[n - 2]);
    }
    return rhs;
  }

  // Solves for weights w and row x; *banded tells whether the LDL^T answer was kept.
  qmx_status_t solve(const double* w, const double* x, std::vector<double>& z, bool* banded = nullptr) {
    const std::vector<double> rhs = rhs_of(w, x);
    z.assign(static_cast<size_t>(n), -9.0);
    PenalisedSolver solver(PenalisedSystem{n, lam, lam_1, main.data(), off1.data(), off2.data()}, scratch.data());
    solver.set_row(x);
    const qmx_status_t s = solver.solve(w, rhs.data(), z.data());
    if (banded != nullptr) *banded = solver.kept_banded();
    return s;
  }
};

double max_abs(const double* v, int64_t n) {
  double m = 0.0;
  for (int64_t i = 0; i < n; ++i) m = std::fmax(m, std::fabs(v[i]));
  return m;
}

double max_error(const std::vector<double>& z, const double* exact) {
  double m = 0.0;
  for (size_t i = 0; i < z.size(); ++i) m = std::fmax(m, std::fabs(z[i] - exact[i]));
  return m;
}

// The Whittaker smoother of a 600-point row, lam from 1e2 to 1e300: the plain banded LDL^T
// drifts from 1e-8 of max|x| at lam 1e9 to a zero baseline at 1e30; every answer here is
// 0 and within 1e-6 max|x| of the exact solution.
TEST(PenalisedSolve, WhittakerMatchesExactForEveryLam) {
  const std::vector<double> ones(fx::kN, 1.0);
  const double scale = max_abs(fx::kX, fx::kN);
  for (int k = 0; k < fx::kLamCount; ++k) {
    SCOPED_TRACE(fx::kLams[k]);
    Problem p(fx::kN, fx::kLams[k]);
    std::vector<double> z;
    ASSERT_EQ(p.solve(ones.data(), fx::kX, z), QMX_STATUS_OK);
    EXPECT_LE(max_error(z, fx::kWhittaker + k * fx::kN), 1e-6 * scale);
  }
}

// Where the banded answer is accurate it is kept, bit for bit: the solve is the plain
// LDL^T factorisation and substitution.
TEST(PenalisedSolve, AccurateBandedAnswersKeepTheirBits) {
  const std::vector<double> ones(fx::kN, 1.0);
  for (double lam : {1e2, 1e4, 1e6, 1e8, 1e9, 1e10}) {
    SCOPED_TRACE(lam);
    Problem p(fx::kN, lam);
    std::vector<double> main(fx::kN), lower(2 * fx::kN), d(fx::kN), plain(fx::kN);
    for (int64_t i = 0; i < fx::kN; ++i) main[i] = 1.0 + p.main[i];
    ASSERT_EQ(qmx_banded5_factor_into(lower.data(), d.data(), main.data(), p.off1.data(), p.off2.data(), fx::kN),
              QMX_STATUS_OK);
    ASSERT_EQ(qmx_banded5_solve_into(lower.data(), d.data(), fx::kN, fx::kX, plain.data()), QMX_STATUS_OK);
    std::vector<double> z;
    bool banded = false;
    ASSERT_EQ(p.solve(ones.data(), fx::kX, z, &banded), QMX_STATUS_OK);
    EXPECT_TRUE(banded);
    for (int64_t i = 0; i < fx::kN; ++i) ASSERT_EQ(z[i], plain[i]) << i;
  }
}

// The weight patterns of the reweighting methods (zeros above the curve, weights down to
// 1e-300, few or clustered points), with and without a first-difference term: always 0
// within 1e-6 max|x|.
TEST(PenalisedSolve, WeightedSystemsMatchExact) {
  const double scale = max_abs(fx::kXw, fx::kNw);
  for (const fx::Pattern& pattern : fx::kPatterns) {
    for (const bool first : {false, true}) {
      for (int k = 0; k < fx::kWeightedLamCount; ++k) {
        SCOPED_TRACE(std::string(pattern.name) + (first ? ", lam_1 " : ", ") + std::to_string(fx::kWeightedLams[k]));
        Problem p(fx::kNw, fx::kWeightedLams[k], first ? fx::kFirstDifference : 0.0);
        std::vector<double> z;
        ASSERT_EQ(p.solve(pattern.w, fx::kXw, z), QMX_STATUS_OK);
        EXPECT_LE(max_error(z, (first ? pattern.z_first : pattern.z) + k * fx::kNw), 1e-6 * scale);
      }
    }
  }
}

// On 4000 points the banded solve also loses digits in the smooth components (4.8e-6 of
// max|x| here); the stable solve does not.
TEST(PenalisedSolve, LongRow) {
  const std::vector<double> ones(fx::kNLong, 1.0);
  Problem p(fx::kNLong, fx::kLamLong);
  std::vector<double> z;
  ASSERT_EQ(p.solve(ones.data(), fx::kXLong, z), QMX_STATUS_OK);
  EXPECT_LE(max_error(z, fx::kZLong), 1e-6 * max_abs(fx::kXLong, fx::kNLong));
}

// The straight line the penalty leaves free needs two points with weight (one with a
// first-difference term, which fixes the slope); with fewer, or with weights so graded that
// the line is lost to rounding, the system is singular to working precision.
TEST(PenalisedSolve, TooFewWeightsAreSingular) {
  constexpr int64_t n = 50;
  std::vector<double> x(n);
  for (int64_t i = 0; i < n; ++i) x[i] = std::sin(0.3 * static_cast<double>(i)) + 0.01 * static_cast<double>(i);
  struct Case {
    const char* name;
    std::vector<int64_t> points;
    double other;  // weight of every other point
    double lam_1;
    qmx_status_t expected;
  };
  const Case cases[] = {
      {"no weights", {}, 0.0, 0.0, QMX_STATUS_NUMERICAL_FAILURE},
      {"one point", {20}, 0.0, 0.0, QMX_STATUS_NUMERICAL_FAILURE},
      {"one point, the others 1e-300", {20}, 1e-300, 0.0, QMX_STATUS_NUMERICAL_FAILURE},
      {"one point, the others 1e-20", {20}, 1e-20, 0.0, QMX_STATUS_OK},
      {"two points", {20, 21}, 0.0, 0.0, QMX_STATUS_OK},
      {"no weights, first differences", {}, 0.0, 1e-2, QMX_STATUS_NUMERICAL_FAILURE},
      {"one point, first differences", {20}, 0.0, 1e-2, QMX_STATUS_OK},
  };
  for (const Case& c : cases) {
    for (double lam : {1.0, 1e8, 1e100}) {
      SCOPED_TRACE(std::string(c.name) + ", lam " + std::to_string(lam));
      std::vector<double> w(n, c.other);
      for (int64_t i : c.points) w[i] = 1.0;
      Problem p(n, lam, c.lam_1);
      std::vector<double> z;
      ASSERT_EQ(p.solve(w.data(), x.data(), z), c.expected);
      if (c.expected == QMX_STATUS_OK) {
        for (double v : z) ASSERT_TRUE(std::isfinite(v));
      }
    }
  }
}

// A row holding NaN is left to the banded solve, which passes the NaN on as before.
TEST(PenalisedSolve, NaNRowIsSolvedAsBefore) {
  constexpr int64_t n = 30;
  std::vector<double> x(n, 1.0), w(n, 1.0);
  x[7] = std::numeric_limits<double>::quiet_NaN();
  for (double lam : {1.0, 1e6}) {
    Problem p(n, lam);
    std::vector<double> z;
    bool banded = false;
    ASSERT_EQ(p.solve(w.data(), x.data(), z, &banded), QMX_STATUS_OK);
    EXPECT_TRUE(banded);
    EXPECT_TRUE(std::isnan(z[0]));
  }
}

// One factorisation for many rows answers each as a fresh solve would, bit for bit and with
// the same status and path, whether the solver substitutes (solve_factored) or the caller
// does with its factors (finish): the weight patterns with and without a first-difference
// term, rows kept banded, refined and redone stably, a NaN row, and singular weights.
TEST(PenalisedSolve, FactoredOnceAnswersAsFreshSolves) {
  constexpr int64_t n = fx::kNw;
  std::vector<std::vector<double>> rows;
  rows.emplace_back(fx::kXw, fx::kXw + n);
  rows.emplace_back(fx::kXw, fx::kXw + n);
  std::reverse(rows.back().begin(), rows.back().end());
  rows.emplace_back(n);
  for (int64_t i = 0; i < n; ++i) rows.back()[i] = 1e-3 * fx::kXw[i] + 5.0 - 0.01 * static_cast<double>(i);
  rows.emplace_back(n, 0.0);
  rows.emplace_back(fx::kXw, fx::kXw + n);
  rows.back()[n / 2] = std::numeric_limits<double>::quiet_NaN();
  std::vector<std::pair<std::string, std::vector<double>>> weights;
  for (const fx::Pattern& pattern : fx::kPatterns) weights.emplace_back(pattern.name, std::vector<double>(pattern.w, pattern.w + n));
  weights.emplace_back("one point", std::vector<double>(n, 0.0));
  weights.back().second[n / 3] = 1.0;
  const auto same_bits = [](const std::vector<double>& a, const std::vector<double>& b) {
    return std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
  };
  int kept = 0, redone = 0;
  // The rows side by side as the columns of one block: the ones measure_columns keeps are
  // the ones finish keeps, unrefined; some blocks hold both kinds.
  std::vector<qmx::simd::Isa> isas{qmx::simd::Isa::kBaseline};
  if (qmx::simd::isa_available(qmx::simd::Isa::kAvx2)) isas.push_back(qmx::simd::Isa::kAvx2);
  const int64_t c = static_cast<int64_t>(rows.size());
  int mixed_blocks = 0;
  for (const auto& [name, w] : weights) {
    for (const bool first : {false, true}) {
      for (const double lam : {1e6, 1e8, 1e10, 1e12, 1e16, 1e30, 1e100, 1e300}) {
        SCOPED_TRACE(name + (first ? ", lam_1, lam " : ", lam ") + std::to_string(lam));
        Problem p(n, lam, first ? fx::kFirstDifference : 0.0);
        std::vector<double> scratch(PenalisedSolver::kScratchPerValue * n);
        PenalisedSolver once(PenalisedSystem{n, lam, p.lam_1, p.main.data(), p.off1.data(), p.off2.data()},
                             scratch.data());
        const bool factored = once.factor(w.data()) == QMX_STATUS_OK;
        std::vector<double> X(n * c), R(n * c), Z(n * c), want(n * c);
        std::vector<qmx_status_t> statuses(c);
        std::vector<bool> banded(c);
        for (size_t k = 0; k < rows.size(); ++k) {
          const std::vector<double>& x = rows[k];
          std::vector<double> fresh;
          bool fresh_banded = false;
          const qmx_status_t status = p.solve(w.data(), x.data(), fresh, &fresh_banded);
          if (status == QMX_STATUS_OK) (fresh_banded ? kept : redone) += 1;
          const std::vector<double> rhs = p.rhs_of(w.data(), x.data());
          std::vector<double> substituted(n, -9.0);
          once.set_row(x.data());
          ASSERT_EQ(once.solve_factored(rhs.data(), substituted.data()), status) << "row " << k;
          EXPECT_EQ(once.kept_banded(), fresh_banded) << "row " << k;
          std::vector<double> finished(n, -9.0);
          if (factored) {
            qmx_banded5_solve_into(once.lower(), once.pivots(), n, rhs.data(), finished.data());
          }
          once.set_row(x.data());
          ASSERT_EQ(once.finish(rhs.data(), finished.data()), status) << "row " << k;
          for (int64_t i = 0; i < n; ++i) {
            X[i * c + k] = x[i];
            R[i * c + k] = rhs[i];
            want[i * c + k] = fresh.empty() ? 0.0 : fresh[i];
          }
          statuses[k] = status;
          banded[k] = fresh_banded;
          if (status != QMX_STATUS_OK) continue;
          EXPECT_TRUE(same_bits(substituted, fresh)) << "row " << k;
          EXPECT_TRUE(same_bits(finished, fresh)) << "row " << k;
        }
        if (!factored) continue;
        Z = R;
        ASSERT_EQ(qmx_banded5_solve_columns_in_place(once.lower(), once.pivots(), n, Z.data(), c), QMX_STATUS_OK);
        for (const qmx::simd::Isa isa : isas) {
          std::vector<double> work(once.measure_scratch(c), -9.0);
          bool measured[8] = {};
          ASSERT_LE(c, 8);
          once.measure_columns(X.data(), R.data(), Z.data(), c, work.data(), measured, isa);
          int stood = 0;
          for (int64_t k = 0; k < c; ++k) {
            if (!measured[k]) continue;
            ++stood;
            EXPECT_EQ(statuses[k], QMX_STATUS_OK) << "column " << k;
            EXPECT_TRUE(banded[k]) << "column " << k;
            for (int64_t i = 0; i < n; ++i) {
              EXPECT_EQ(std::memcmp(&Z[i * c + k], &want[i * c + k], sizeof(double)), 0) << "column " << k;
            }
          }
          if (stood > 0 && stood < c) ++mixed_blocks;
        }
      }
    }
  }
  // Both the banded answers and the stable solve were exercised.
  EXPECT_GT(kept, 0);
  EXPECT_GT(redone, 0);
  EXPECT_GT(mixed_blocks, 0);
}

// The smallest rows: three and four points.
TEST(PenalisedSolve, ShortRowsAtHugeLamAreTheWeightedLine) {
  for (int64_t n : {3, 4}) {
    std::vector<double> x(n), w(n);
    for (int64_t i = 0; i < n; ++i) {
      x[i] = 2.0 - 0.5 * static_cast<double>(i) + (i == 1 ? 0.3 : 0.0);
      w[i] = 1.0 + static_cast<double>(i);
    }
    // The weighted least-squares line through (i, x_i).
    double sw = 0, st = 0, sx = 0, stt = 0, stx = 0;
    for (int64_t i = 0; i < n; ++i) {
      const double t = static_cast<double>(i);
      sw += w[i];
      st += w[i] * t;
      sx += w[i] * x[i];
      stt += w[i] * t * t;
      stx += w[i] * t * x[i];
    }
    const double slope = (sw * stx - st * sx) / (sw * stt - st * st);
    const double intercept = (sx - slope * st) / sw;
    for (double lam : {1e20, 1e300}) {
      SCOPED_TRACE(std::to_string(n) + " points, lam " + std::to_string(lam));
      Problem p(n, lam);
      std::vector<double> z;
      ASSERT_EQ(p.solve(w.data(), x.data(), z), QMX_STATUS_OK);
      for (int64_t i = 0; i < n; ++i) EXPECT_NEAR(z[i], intercept + slope * static_cast<double>(i), 1e-13);
    }
  }
}

}  // namespace
