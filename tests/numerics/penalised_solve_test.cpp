// The penalised least-squares solve of the Whittaker-type baselines against exact
// solutions: tests/fixtures/gen_penalised.py (mpmath at 40 + log10(lam) digits), and the
// binary128 line-split elimination of support/exact_penalised.hpp, itself checked against
// those mpmath solutions, for the sweeps too wide to keep as fixtures.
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
#include "fixtures/penalised_zero_runs.hpp"
#include "numerics/banded.hpp"
#include "rng/splitmix64.hpp"
#include "support/exact_penalised.hpp"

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

// The row of gen_penalised.py's index_row: a line under a Gaussian band with a sawtooth.
std::vector<double> index_row(int64_t n) {
  std::vector<double> x(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / static_cast<double>(n - 1);
    const double u = (t - 0.5) / 0.05;
    x[i] = 0.3 + 0.5 * t + std::exp(-(u * u)) + 0.01 * (static_cast<double>(i * 7919 % 1000) / 1000.0 - 0.5);
  }
  return x;
}

// Solves with the library and with the binary128 reference: the status, and the error in
// units of max|x| (infinite when the reference finds the system singular).
struct Checked {
  qmx_status_t status;
  double error;
  bool banded;
};
Checked check_against_exact(const double* w, const std::vector<double>& x, double lam, double lam_1 = 0.0) {
  const int64_t n = static_cast<int64_t>(x.size());
  Problem p(n, lam, lam_1);
  std::vector<double> z, exact;
  Checked c{};
  c.status = p.solve(w, x.data(), z, &c.banded);
  c.error = test_support::exact_penalised(w, x.data(), n, lam, lam_1, exact)
                ? max_error(z, exact.data()) / max_abs(x.data(), n)
                : INFINITY;
  return c;
}

// lam at 0.05-decade steps from 1e2 to the largest the baselines accept (6 lam finite).
std::vector<double> lam_sweep(double decades_per_step) {
  std::vector<double> lams;
  for (int k = 0;; ++k) {
    const double lam = std::pow(10.0, 2.0 + decades_per_step * k);
    if (!(lam * 6.0 <= std::numeric_limits<double>::max())) break;
    lams.push_back(lam);
  }
  lams.push_back(std::numeric_limits<double>::max() / 6.0);
  return lams;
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

// The binary128 reference agrees with the mpmath solutions it stands in for.
TEST(PenalisedSolve, ReferenceMatchesMpmath) {
  const std::vector<double> ones(fx::kNLong, 1.0);
  std::vector<double> z;
  for (int k = 0; k < fx::kLamCount; ++k) {
    SCOPED_TRACE(fx::kLams[k]);
    ASSERT_TRUE(test_support::exact_penalised(ones.data(), fx::kX, fx::kN, fx::kLams[k], 0.0, z));
    EXPECT_LE(max_error(z, fx::kWhittaker + k * fx::kN), 1e-13 * max_abs(fx::kX, fx::kN));
  }
  for (const fx::Pattern& pattern : fx::kPatterns) {
    for (const bool first : {false, true}) {
      for (int k = 0; k < fx::kWeightedLamCount; ++k) {
        SCOPED_TRACE(std::string(pattern.name) + (first ? ", lam_1, lam " : ", lam ") +
                     std::to_string(fx::kWeightedLams[k]));
        ASSERT_TRUE(test_support::exact_penalised(pattern.w, fx::kXw, fx::kNw, fx::kWeightedLams[k],
                                                  first ? fx::kFirstDifference : 0.0, z));
        // Weights up to e^50 against lam 1 leave the line's 2 x 2 Schur complement a difference
        // of sums 1e22 times its size: 1e-12 of binary128's precision remains.
        EXPECT_LE(max_error(z, (first ? pattern.z_first : pattern.z) + k * fx::kNw), 1e-11 * max_abs(fx::kXw, fx::kNw));
      }
    }
  }
  ASSERT_TRUE(test_support::exact_penalised(ones.data(), fx::kXLong, fx::kNLong, fx::kLamLong, 0.0, z));
  EXPECT_LE(max_error(z, fx::kZLong), 1e-13 * max_abs(fx::kXLong, fx::kNLong));
  const struct {
    int64_t n;
    const double* z;
  } huge[] = {{20000, fx::kHuge20000}, {50000, fx::kHuge50000}};
  for (const auto& h : huge) {
    const std::vector<double> x = index_row(h.n);
    const std::vector<double> w(static_cast<size_t>(h.n), 1.0);
    const int64_t picks = (h.n + fx::kHugeStride - 1) / fx::kHugeStride + 2;
    for (int k = 0; k < fx::kHugeLamCount; ++k) {
      SCOPED_TRACE(std::to_string(h.n) + " points, lam " + std::to_string(fx::kHugeLams[k]));
      ASSERT_TRUE(test_support::exact_penalised(w.data(), x.data(), h.n, fx::kHugeLams[k], 0.0, z));
      for (int64_t j = 0; j < picks; ++j) {
        const int64_t i = j + 2 < picks ? j * fx::kHugeStride : h.n - (picks - j);
        ASSERT_NEAR(z[i], h.z[k * picks + j], 1e-12) << i;
      }
    }
  }
}

// Unit weights, rows of 3 to 50,000 points, lam from 1e2 to the largest accepted: always 0
// and within 1e-6 max|x| of the exact solution. 0.05-decade steps on short rows and where
// the banded answers give way to the stable solve; on rows from about 14,000 points the
// banded factors once lost the line at lam from 1e21 up while their own refinement
// measured no error, and quarter decades cover that band; the longest rows more sparsely
// (each reference solve there takes a fraction of a second).
TEST(PenalisedSolve, UnitWeightsAreExactForEveryLengthAndLam) {
  struct Sweep {
    int64_t n;
    double first, last, step;  // decades
  };
  const Sweep sweeps[] = {
      {3, 2, 308, 0.05},    {4, 2, 308, 0.05},    {5, 2, 308, 0.05},      {8, 2, 308, 0.05},
      {16, 2, 308, 0.05},   {60, 2, 308, 0.05},   {600, 6, 20, 0.05},     {600, 2, 308, 0.25},
      {4000, 8, 24, 0.25},  {4000, 2, 308, 2.0},  {14000, 20, 32, 0.25},  {14000, 2, 308, 18.0},
      {20000, 20, 32, 0.25}, {30000, 2, 308, 18.0}, {50000, 2, 308, 34.0},
  };
  const std::vector<double> all = lam_sweep(0.05);
  for (const Sweep& sweep : sweeps) {
    const std::vector<double> x = index_row(sweep.n);
    const std::vector<double> w(x.size(), 1.0);
    int checked = 0;
    for (double lam : all) {
      const double decade = std::log10(lam);
      if (decade < sweep.first - 1e-9 || decade > sweep.last + 1e-9) continue;
      const double k = (decade - sweep.first) / sweep.step;
      if (std::fabs(k - std::round(k)) > 1e-6 && lam != all.back()) continue;
      SCOPED_TRACE(std::to_string(sweep.n) + " points, lam " + std::to_string(lam));
      const Checked c = check_against_exact(w.data(), x, lam);
      ASSERT_EQ(c.status, QMX_STATUS_OK);
      ASSERT_LE(c.error, 1e-6);
      ++checked;
    }
    EXPECT_GT(checked, 0) << sweep.n;
  }
}

// Weights graded as the reweighting methods grade them: runs of small weights, heavy
// weight at one end or in one cluster, scattered small weights, airPLS's weights up to e^50
// with zeros between; n 100 to 600, lam 1e3 to 1e12, small weights 1e-2 to 1e-8.
TEST(PenalisedSolve, GradedWeightsAreExact) {
  uint64_t state = 0x9e3779b97f4a7c15ULL;
  const auto next = [&state]() {  // splitmix64
    uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  };
  const auto uniform = [&next]() { return static_cast<double>(next() >> 11) * 0x1p-53; };
  for (int k = 0; k < 500; ++k) {
    const int64_t n = 100 + static_cast<int64_t>(next() % 501);
    const std::vector<double> x = index_row(n);
    const double small = std::pow(10.0, -2.0 - 6.0 * uniform());
    const double lam = std::pow(10.0, 3.0 + 9.0 * uniform());
    std::vector<double> w(static_cast<size_t>(n), 1.0);
    const char* kind = "";
    switch (k % 5) {
      case 0: {
        kind = "a run of small weights";
        const int64_t from = static_cast<int64_t>(next() % n);
        const int64_t length = 1 + static_cast<int64_t>(next() % (n / 2));
        for (int64_t i = from; i < std::min(n, from + length); ++i) w[i] = small;
        break;
      }
      case 1:
        kind = "heavy first tenth";
        for (int64_t i = 0; i < n / 10; ++i) w[i] = 1.0 / small;
        break;
      case 2: {
        kind = "one heavy cluster";
        const int64_t at = static_cast<int64_t>(next() % n);
        for (int64_t i = 0; i < n; ++i) w[i] = std::llabs(i - at) < 5 ? 1.0 : small;
        break;
      }
      case 3:
        kind = "scattered small weights";
        for (int64_t i = 0; i < n; ++i) w[i] = next() % 3 == 0 ? small : 1.0;
        break;
      default:
        kind = "airPLS-like, up to e^50 and zeros";
        for (int64_t i = 0; i < n; ++i) w[i] = next() % 2 == 0 ? std::exp(50.0 * uniform() * uniform()) : 0.0;
        break;
    }
    SCOPED_TRACE(std::string(kind) + ", n " + std::to_string(n) + ", lam " + std::to_string(lam) + ", small " +
                 std::to_string(small));
    const Checked c = check_against_exact(w.data(), x, lam);
    ASSERT_EQ(c.status, QMX_STATUS_OK);
    ASSERT_LE(c.error, 1e-6);
  }
}

// The answer does not depend on the row's magnitude: a row scaled by 2^k answers 2^k times
// the answer, bit for bit, up to rows near the largest and smallest doubles (from 2^1023 up
// the row's scale is 2^1024, which is no double: its answers once came back infinite).
TEST(PenalisedSolve, ScaledRowsAnswerScaled) {
  const std::vector<double> x = index_row(300);
  const int64_t n = 300;
  std::vector<double> weighted(x.size());
  for (int64_t i = 0; i < n; ++i) weighted[i] = i % 7 == 0 ? 0.0 : (i % 3 == 0 ? 0.01 : 0.99);
  const std::vector<double> ones(x.size(), 1.0);
  for (const std::vector<double>* w : {&ones, static_cast<const std::vector<double>*>(&weighted)}) {
    for (double lam : {1.0, 1e6, 1e12, 1e30}) {
      Problem p(n, lam);
      std::vector<double> base;
      ASSERT_EQ(p.solve(w->data(), x.data(), base), QMX_STATUS_OK);
      for (int k : {-1000, -600, -100, 100, 600, 1022, 1023}) {
        SCOPED_TRACE("lam " + std::to_string(lam) + ", 2^" + std::to_string(k));
        std::vector<double> xs(x.size()), z;
        for (int64_t i = 0; i < n; ++i) xs[i] = std::ldexp(x[i], k);
        ASSERT_EQ(p.solve(w->data(), xs.data(), z), QMX_STATUS_OK);
        for (int64_t i = 0; i < n; ++i) ASSERT_EQ(z[i], std::ldexp(base[i], k)) << i;
      }
    }
  }
}

// A first-difference term far above the rest makes the answer the row itself: lam_1 1e30
// and 1e100 with AsLS-like weights squared, as IAsLS gives them.
TEST(PenalisedSolve, HugeFirstDifferenceTermAnswersTheRow) {
  const std::vector<double> x = index_row(200);
  std::vector<double> w(x.size());
  for (size_t i = 0; i < x.size(); ++i) w[i] = i % 4 == 0 ? 1e-4 : 0.9801;
  for (double lam_1 : {1e10, 1e30, 1e100}) {
    SCOPED_TRACE(lam_1);
    const Checked c = check_against_exact(w.data(), x, 1e4, lam_1);
    ASSERT_EQ(c.status, QMX_STATUS_OK);
    EXPECT_LE(c.error, 1e-6);
  }
}

// The bound of a check and the least eigenvalue it needs.
TEST(PenalisedSolve, AccuracyCheckBound) {
  using qmx::numerics::AccuracyCheck;
  const AccuracyCheck check{1e-7, 1e-9, 1e-8};
  EXPECT_DOUBLE_EQ(check.bound(1e-2), 1e-7 + 1e-7 + 1e-7);
  const double needed = check.lambda_needed(1e-6);
  EXPECT_LE(check.bound(needed), 1e-6);
  EXPECT_GT(check.bound(needed * 0.99), 1e-6);
  EXPECT_EQ(check.lambda_needed(1e-7), INFINITY);  // the correction alone fills it
  EXPECT_EQ((AccuracyCheck{-1.0, 0.0, 0.0}.bound(1.0)), INFINITY);
}

// The smallest eigenvalue of 2 I - (off-diagonal ones), 2 - 2 cos(pi / (n + 1)), is shown
// just below it and not just above.
TEST(PenalisedSolve, SmallestEigenvalueCertificate) {
  constexpr int64_t n = 50;
  std::vector<double> main(n, 2.0), off1(n, -1.0), off2(n, 0.0), work(3 * n);
  const double smallest = 2.0 - 2.0 * std::cos(M_PI / (n + 1));
  EXPECT_TRUE(qmx::numerics::certify_smallest_eigenvalue(main.data(), off1.data(), off2.data(), n, 0.0,
                                                          0.75 * smallest, work.data()));
  EXPECT_FALSE(qmx::numerics::certify_smallest_eigenvalue(main.data(), off1.data(), off2.data(), n, 0.0,
                                                           1.01 * smallest, work.data()));
}

// Factors that lost the line cannot vouch for their own answer: on 20,000 points at lam 1e30
// the banded answer is near zero, and the answer given is the line under the band.
TEST(PenalisedSolve, LostLineIsNotKept) {
  const std::vector<double> x = index_row(20000);
  const std::vector<double> w(x.size(), 1.0);
  const Checked c = check_against_exact(w.data(), x, 1e30);
  ASSERT_EQ(c.status, QMX_STATUS_OK);
  EXPECT_FALSE(c.banded);
  EXPECT_LE(c.error, 1e-6);
}

}  // namespace

namespace {

// Heavy weights at a huge lam once made the eigenvalue shown by the gaps overflow to +inf, so
// that any banded answer passed its check: n 5, weights 1e10 at both ends, lam 1e305 kept a
// baseline near 0 for the line {1, 1.5, 2, 2.5, 3}; n 50 with 1e10 at every seventh point and
// the last, 0.84 max|x| off at lam 1e305 and 1e307.
TEST(PenalisedSolve, HeavyWeightsAtHugeLamKeepTheLine) {
  struct Case {
    int64_t n;
    int64_t every;
    double lam;
  };
  const Case cases[] = {{5, 4, 1e305}, {50, 7, 1e305}, {50, 7, 1e307}};
  for (const Case& c : cases) {
    SCOPED_TRACE("n " + std::to_string(c.n) + ", lam " + std::to_string(c.lam));
    std::vector<double> x(static_cast<size_t>(c.n)), w(static_cast<size_t>(c.n), 0.0);
    for (int64_t i = 0; i < c.n; ++i) {
      x[i] = std::sin(0.9 * static_cast<double>(i)) + 0.05 * static_cast<double>(i);
      if (i % c.every == 0 || i == c.n - 1) w[i] = 1e10;
    }
    if (c.n == 5) x = {1.0, 5.0, -3.0, 2.0, 3.0};
    const Checked r = check_against_exact(w.data(), x, c.lam);
    ASSERT_EQ(r.status, QMX_STATUS_OK);
    EXPECT_LE(r.error, 1e-6);
  }
}

}  // namespace

namespace {

// A row of a spectrum: a curved background under a few bands, with noise.
std::vector<double> spectrum_row(int64_t n, qmx::rng::SplitMix64& rng) {
  std::vector<double> x(static_cast<size_t>(n));
  const double level = rng.next_double();
  const double curve = 3.0 * rng.next_double();
  for (int64_t i = 0; i < n; ++i) {
    const double t = n > 1 ? static_cast<double>(i) / static_cast<double>(n - 1) : 0.0;
    double v = level + curve * t * t + 0.02 * (rng.next_double() - 0.5);
    for (int band = 0; band < 4; ++band) {
      const double u = (t - (0.2 + 0.2 * band)) / (0.01 + 0.02 * band);
      v += (0.5 + 0.3 * band) * std::exp(-0.5 * u * u);
    }
    x[i] = v;
  }
  return x;
}

// IAsLS's systems: squared asymmetric weights p^2 and (1 - p)^2 (all positive, so always
// well posed) with a first-difference term, lam 1e2..1e300, lam_1 1e-6..1e300, p 1e-12..0.5,
// rows of 3 to 2,000 points; the weights of the first solve (from the least-squares line, as
// polyorder 1 starts) and of the second (from the first answer). Once 900 of 2,441 such
// systems answered 0 beyond 1e-6 max|x|, up to 30 max|x|; every one now answers 0 within it.
TEST(PenalisedSolve, IaslsSystemsAreExactOverTheWholeRange) {
  qmx::rng::SplitMix64 rng(0x1a515);
  const auto log_uniform = [&rng](double lo, double hi) { return std::pow(10.0, lo + (hi - lo) * rng.next_double()); };
  for (int k = 0; k < 120; ++k) {
    const int64_t n = static_cast<int64_t>(log_uniform(std::log10(3.0), std::log10(2000.0)));
    const double lam = log_uniform(2.0, 300.0);
    const double lam_1 = log_uniform(-6.0, 300.0);
    const double p = log_uniform(-12.0, std::log10(0.5));
    if (!(6.0 * lam + 2.0 * lam_1 <= std::numeric_limits<double>::max())) continue;
    const std::vector<double> x = spectrum_row(n, rng);
    // The least-squares line on the raw index, then the weights it gives.
    double sx = 0.0, sy = 0.0, sxx = 0.0, sxy = 0.0;
    for (int64_t i = 0; i < n; ++i) {
      const double t = static_cast<double>(i);
      sx += t;
      sy += x[i];
      sxx += t * t;
      sxy += t * x[i];
    }
    const double slope = (static_cast<double>(n) * sxy - sx * sy) / (static_cast<double>(n) * sxx - sx * sx);
    const double level = (sy - slope * sx) / static_cast<double>(n);
    std::vector<double> w(static_cast<size_t>(n));
    const auto reweight = [&](const auto& below) {
      for (int64_t i = 0; i < n; ++i) {
        const double wi = below(i) ? p : 1.0 - p;
        w[i] = wi * wi;
      }
    };
    reweight([&](int64_t i) { return x[i] > level + slope * static_cast<double>(i); });
    for (int solve = 0; solve < 2; ++solve) {
      SCOPED_TRACE("n " + std::to_string(n) + ", lam " + std::to_string(lam) + ", lam_1 " + std::to_string(lam_1) +
                   ", p " + std::to_string(p) + ", solve " + std::to_string(solve));
      Problem prob(n, lam, lam_1);
      std::vector<double> z, exact;
      ASSERT_EQ(prob.solve(w.data(), x.data(), z), QMX_STATUS_OK);
      ASSERT_TRUE(test_support::exact_penalised(w.data(), x.data(), n, lam, lam_1, exact));
      ASSERT_LE(max_error(z, exact.data()), 1e-6 * max_abs(x.data(), n));
      reweight([&](int64_t i) { return x[i] > z[i]; });
    }
  }
}

// Weights spread over 1e-12..1e12 with long runs of zeros, and weights decaying by up to 24
// decades along the row: the stable solve once returned answers up to 5.3e-3 max|x| off with
// 0. An answer now leaves with 0 only when shown within 1e-6 max|x| (a few of these extreme
// systems, which no check can show, answer 7). The case that showed it (the stable answer
// 2.3e-6 off, the banded one 7.2e-10) answers 0 within the tolerance.
TEST(PenalisedSolve, GradedAndZeroRunWeightsAnswerZeroOnlyWhenExact) {
  namespace zr = fixtures::penalised_zero_runs;
  const std::vector<double> x_case(zr::kX, zr::kX + zr::kN);
  Problem prob(zr::kN, zr::kLam);
  std::vector<double> z;
  ASSERT_EQ(prob.solve(zr::kW, x_case.data(), z), QMX_STATUS_OK);
  EXPECT_LE(max_error(z, zr::kZ), 1e-6 * max_abs(zr::kX, zr::kN));

  qmx::rng::SplitMix64 rng(0x2e505);
  int answered = 0;
  for (int k = 0; k < 120; ++k) {
    const int64_t n = 3 + static_cast<int64_t>(rng.next_double() * 1997.0);
    const double lam = std::pow(10.0, 14.0 * rng.next_double());
    const std::vector<double> x = spectrum_row(n, rng);
    std::vector<double> w(static_cast<size_t>(n));
    const bool decaying = k % 2 == 1;
    const double rate = 24.0 * rng.next_double() / static_cast<double>(n);
    for (int64_t i = 0; i < n; ++i) {
      w[i] = decaying ? std::pow(10.0, 12.0 - rate * static_cast<double>(i)) : std::pow(10.0, 24.0 * rng.next_double() - 12.0);
    }
    if (!decaying) {
      for (int64_t run = 0; run < 1 + n / 100; ++run) {
        const int64_t from = static_cast<int64_t>(rng.next_double() * static_cast<double>(n));
        const int64_t length = static_cast<int64_t>(rng.next_double() * static_cast<double>(n) / 4.0);
        for (int64_t i = from; i < std::min(n, from + length); ++i) w[i] = 0.0;
      }
    }
    SCOPED_TRACE(std::string(decaying ? "decaying" : "zero runs") + ", n " + std::to_string(n) + ", lam " +
                 std::to_string(lam));
    std::vector<double> exact;
    if (!test_support::exact_penalised(w.data(), x.data(), n, lam, 0.0, exact)) continue;
    Problem p(n, lam);
    const qmx_status_t s = p.solve(w.data(), x.data(), z);
    if (s != QMX_STATUS_OK) {
      ASSERT_EQ(s, QMX_STATUS_NUMERICAL_FAILURE);
      continue;
    }
    ++answered;
    ASSERT_LE(max_error(z, exact.data()), 1e-6 * max_abs(x.data(), n));
  }
  EXPECT_GE(answered, 100) << answered;  // the refusals are the exception
}

}  // namespace
