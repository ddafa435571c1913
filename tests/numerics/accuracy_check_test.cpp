// The two smallest-eigenvalue bounds behind every kept penalised answer, against true
// smallest eigenvalues. The truth is the binary128 inertia bracket of
// support/smallest_eigenvalue.hpp: each bracket is proven from the backward error of its own
// LDL^T, and each case asserts the bracket is narrow (relative width below 1e-4, far inside
// the 1.001x step above the truth that the certificate must refuse), so a case the binary128
// arithmetic could not resolve fails instead of passing on a loose reference; a bound is
// compared with the bracket's lower end, so one inside the bracket fails too. (Equal
// weights w have the exact value w; at scales binary128 cannot resolve, the bracket at a
// smaller lam, which lambda_min only exceeds.)
// The bracket itself is checked first against closed forms and against the dense
// eigen-solver where that one's absolute error (about 1e-15 of the largest eigenvalue) is
// far below the smallest.
//
// The second check (second_difference_bound, integrated_bound, fit_line_moments and the
// relaxation) against mpmath: tests/fixtures/gen_accuracy_check.py gives the true 2 -> inf
// norms of A^-1 lam D2^T, rounded up, and exact solutions as double-doubles, each computed at
// two precisions that must agree to 1e-34.
#include "numerics/accuracy_check.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "fixtures/accuracy_check_ref.hpp"
#include "numerics/banded.hpp"
#include "numerics/eigen.hpp"
#include "rng/splitmix64.hpp"
#include "support/smallest_eigenvalue.hpp"

namespace {

using qmx::numerics::certify_smallest_eigenvalue;
using qmx::numerics::smallest_eigenvalue_from_gaps;
using test_support::EigenBracket;
using test_support::QuadBands;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

constexpr double kBracketWidth = 1e-4;

bool narrow(const EigenBracket& b) { return b.lower > 0.0 && b.upper <= b.lower * (1.0 + kBracketWidth); }

std::string g(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", v);
  return text;
}

std::string describe(const EigenBracket& b) {
  char text[96];
  std::snprintf(text, sizeof text, "true smallest eigenvalue in [%.17g, %.17g]", b.lower, b.upper);
  return text;
}

// ---- Weight patterns (n >= 3) ----

using Weights = std::vector<double>;

Weights equal_weights(int64_t n) { return Weights(n, 1.0); }
Weights equal_tiny_weights(int64_t n) { return Weights(n, 1e-12); }
Weights ends_only(int64_t n) {
  Weights w(n, 0.0);
  w[0] = w[n - 1] = 1.0;
  return w;
}
Weights adjacent_in_middle(int64_t n) {
  Weights w(n, 0.0);
  w[n / 2 - 1] = w[n / 2] = 1.0;
  return w;
}
Weights apart_in_middle(int64_t n) {
  Weights w(n, 0.0);
  w[n / 4] = w[(3 * n) / 4] = 1.0;
  return w;
}
Weights two_at_one_end(int64_t n) {
  Weights w(n, 0.0);
  w[0] = w[1] = 1.0;
  return w;
}
Weights tiny_pair_at_the_ends(int64_t n) {
  Weights w(n, 0.0);
  w[0] = 1e-12;
  w[n - 1] = 2e-12;
  return w;
}
Weights run_at_one_end(int64_t n) {
  Weights w(n, 0.0);
  for (int64_t i = 0; i < n / 10 + 2; ++i) w[i] = 1.0;
  return w;
}
Weights run_at_other_end(int64_t n) {
  Weights w(n, 0.0);
  for (int64_t i = n - 1 - n / 20; i < n; ++i) w[i] = 3.0;
  w[n - 2 - n / 20 - n / 5] = 0.5;  // a lone lighter point further in
  return w;
}
Weights every_37th(int64_t n) {
  Weights w(n, 0.0);
  for (int64_t i = 2; i < n; i += 37) w[i] = 1.0;
  return w;
}
Weights spread_1e12(int64_t n) {
  qmx::rng::SplitMix64 rng(11);
  Weights w(n);
  for (double& v : w) v = std::pow(10.0, 24.0 * rng.next_double() - 12.0);
  return w;
}
Weights spread_with_zeros(int64_t n) {
  qmx::rng::SplitMix64 rng(12);
  Weights w(n);
  for (double& v : w) v = rng.next_double() < 0.5 ? 0.0 : std::pow(10.0, 24.0 * rng.next_double() - 12.0);
  return w;
}
Weights decaying(int64_t n) {
  Weights w(n);
  const double last = static_cast<double>(n - 1);
  for (int64_t i = 0; i < n; ++i) w[i] = std::pow(10.0, 12.0 - 24.0 * static_cast<double>(i) / last);
  return w;
}
Weights half_mask(int64_t n) {
  qmx::rng::SplitMix64 rng(13);
  Weights w(n);
  for (double& v : w) v = rng.next_double() < 0.5 ? 1.0 : 0.0;
  return w;
}
Weights sparse_mask(int64_t n) {
  qmx::rng::SplitMix64 rng(14);
  Weights w(n);
  for (double& v : w) v = rng.next_double() < 0.05 ? 1.0 : 0.0;
  return w;
}
Weights huge_among_ones(int64_t n) {
  Weights w(n, 1.0);
  w[n / 3] = 1e12;
  return w;
}
// Asymmetric-least-squares weights: p above the baseline, 1 - p below.
Weights asymmetric(int64_t n) {
  qmx::rng::SplitMix64 rng(15);
  Weights w(n);
  for (double& v : w) v = rng.next_double() < 0.4 ? 1e-3 : 0.999;
  return w;
}

struct Pattern {
  const char* name;
  Weights (*make)(int64_t n);
};

const Pattern kPatterns[] = {
    {"equal weights", equal_weights},
    {"equal weights 1e-12", equal_tiny_weights},
    {"two points at the ends", ends_only},
    {"two adjacent points in the middle", adjacent_in_middle},
    {"two points apart in the middle", apart_in_middle},
    {"two points at one end", two_at_one_end},
    {"1e-12 and 2e-12 at the ends", tiny_pair_at_the_ends},
    {"a run at one end", run_at_one_end},
    {"a run at the other end and a lone point", run_at_other_end},
    {"every 37th point", every_37th},
    {"weights over 1e-12..1e12", spread_1e12},
    {"weights over 1e-12..1e12 with zeros", spread_with_zeros},
    {"weights decaying from 1e12 to 1e-12", decaying},
    {"random 0/1 mask", half_mask},
    {"sparse random 0/1 mask", sparse_mask},
    {"one 1e12 among ones", huge_among_ones},
    {"asymmetric 1e-3 / 0.999", asymmetric},
};

const int64_t kSizes[] = {3, 4, 7, 40, 300};
const double kLams[] = {1e-3, 1.0, 1e4, 1e12};

const Pattern& pattern(Weights (*make)(int64_t)) {
  return *std::find_if(std::begin(kPatterns), std::end(kPatterns), [&](const Pattern& p) { return p.make == make; });
}

int64_t count_at_least(const Weights& w, double omega) {
  return std::count_if(w.begin(), w.end(), [&](double v) { return v >= omega; });
}

// ---- The reference itself ----

std::vector<double> dense_of(const std::vector<double>& main, const std::vector<double>& off1,
                             const std::vector<double>& off2) {
  const size_t n = main.size();
  std::vector<double> a(n * n, 0.0);
  for (size_t i = 0; i < n; ++i) {
    a[i * n + i] = main[i];
    if (i + 1 < n) a[i * n + i + 1] = a[(i + 1) * n + i] = off1[i];
    if (i + 2 < n) a[i * n + i + 2] = a[(i + 2) * n + i] = off2[i];
  }
  return a;
}

TEST(SmallestEigenvalueReference, ClosedForms) {
  // Equal weights w: D2 leaves the lines free, so lambda_min = w whatever lam.
  for (const double w : {1.0, 1e-12, 3e5}) {
    for (const double lam : {1e-3, 1.0, 1e12}) {
      const Weights weights(200, w);
      const EigenBracket b =
          test_support::smallest_eigenvalue_bracket(test_support::penalised_quad_bands(weights.data(), 200, lam, 0.0));
      EXPECT_TRUE(narrow(b) && b.lower <= w && w <= b.upper) << w << " " << lam << ": " << describe(b);
    }
  }
  // 2 on the diagonal, -1 beside it: 4 sin^2(pi / (2 (n + 1))).
  for (const int64_t n : {1, 2, 3, 50, 300}) {
    const std::vector<double> main(n, 2.0), off1(n, -1.0), off2(n, 0.0);
    const EigenBracket b = test_support::smallest_eigenvalue_bracket(
        test_support::quad_bands_of(main.data(), off1.data(), off2.data(), n));
    const double s = std::sin(M_PI / (2.0 * static_cast<double>(n + 1)));
    const double exact = 4.0 * s * s;  // within a few ulps
    EXPECT_TRUE(narrow(b)) << n << ": " << describe(b);
    EXPECT_LE(b.lower, exact * (1.0 + 1e-14)) << n;
    EXPECT_GE(b.upper, exact * (1.0 - 1e-14)) << n;
  }
}

// Against the dense QL eigen-solver on penalised matrices whose smallest eigenvalue is far
// above its absolute error.
TEST(SmallestEigenvalueReference, AgreesWithDenseSolver) {
  for (const Pattern& p : kPatterns) {
    for (const int64_t n : {7, 40}) {
      for (const double lam : {1e-3, 1.0, 10.0}) {
        const Weights w = p.make(n);
        if (count_at_least(w, 1e-300) < 2) continue;
        std::vector<double> main(n), off1(n), off2(n);
        qmx_second_diff_penalty_pent5(n, main.data(), off1.data(), off2.data(), lam);
        for (int64_t i = 0; i < n; ++i) main[i] = main[i] + w[i];
        const std::vector<double> a = dense_of(main, off1, off2);
        std::vector<double> values(n), vectors(n * n);
        ASSERT_EQ(qmx::numerics::symmetric_eigh(a.data(), n, values.data(), vectors.data()), QMX_STATUS_OK);
        const double smallest = *std::min_element(values.begin(), values.end());
        const double largest = *std::max_element(values.begin(), values.end());
        const double slack = 1e-13 * largest;
        if (smallest < 1e3 * slack) continue;  // not resolved by the dense solver
        const EigenBracket b = test_support::smallest_eigenvalue_bracket(
            test_support::quad_bands_of(main.data(), off1.data(), off2.data(), n));
        EXPECT_TRUE(narrow(b) && b.lower - slack <= smallest && smallest <= b.upper + slack)
            << p.name << " n " << n << " lam " << lam << ": dense " << smallest << ", " << describe(b);
      }
    }
  }
}

// ---- smallest_eigenvalue_from_gaps ----

// The truth for diag(w) + lam D2^T D2: w itself when every weight is w (A >= w I, and the
// constant vector, which D2 annihilates, attains it), else the binary128 bracket.
EigenBracket penalised_truth(const Weights& w, double lam) {
  if (std::all_of(w.begin(), w.end(), [&](double v) { return v == w[0]; })) return EigenBracket{w[0], w[0]};
  const int64_t n = static_cast<int64_t>(w.size());
  return test_support::smallest_eigenvalue_bracket(test_support::penalised_quad_bands(w.data(), n, lam, 0.0));
}

// Never above the true smallest eigenvalue of diag(w) + lam D2^T D2, for omega at the
// largest weight, half of it and the smallest positive weight; 0 exactly when fewer than two
// points weigh omega or more; and omega itself (bar the last rounding) when every point
// does, since diag(w) >= omega I then.
TEST(SmallestEigenvalueFromGaps, NeverAboveTheTrueSmallestEigenvalue) {
  for (const Pattern& p : kPatterns) {
    for (const int64_t n : kSizes) {
      const Weights w = p.make(n);
      double largest = 0.0, smallest_positive = kInf;
      for (const double v : w) {
        largest = std::fmax(largest, v);
        if (v > 0.0) smallest_positive = std::fmin(smallest_positive, v);
      }
      for (const double lam : kLams) {
        EigenBracket truth;
        bool have_truth = false;
        for (const double omega : {largest, 0.5 * largest, smallest_positive}) {
          SCOPED_TRACE(std::string(p.name) + ", n " + std::to_string(n) + ", lam " + g(lam) + ", omega " + g(omega));
          const double bound = smallest_eigenvalue_from_gaps(w.data(), n, lam, omega);
          const int64_t points = count_at_least(w, omega);
          if (points < 2) {
            EXPECT_EQ(bound, 0.0);
            continue;
          }
          if (!have_truth) {
            truth = penalised_truth(w, lam);
            have_truth = true;
          }
          if (!narrow(truth)) {
            ADD_FAILURE() << "reference not resolved: " << describe(truth);
            continue;
          }
          EXPECT_GT(bound, 0.0);
          EXPECT_LE(bound, truth.lower) << describe(truth);
          if (points == n) {
            EXPECT_GE(bound, omega * (1.0 - 1e-12));
          }
        }
      }
    }
  }
}

// Its claim covers any added positive semidefinite term: here a first-difference penalty.
TEST(SmallestEigenvalueFromGaps, WithFirstDifferencePenalty) {
  for (const Pattern& p : {pattern(adjacent_in_middle), pattern(two_at_one_end), pattern(half_mask)}) {
    const int64_t n = 120;
    const Weights w = p.make(n);
    for (const double lam_1 : {1e-2, 1e3}) {
      const EigenBracket truth =
          test_support::smallest_eigenvalue_bracket(test_support::penalised_quad_bands(w.data(), n, 1.0, lam_1));
      if (!narrow(truth)) {
        ADD_FAILURE() << p.name << ": reference not resolved: " << describe(truth);
        continue;
      }
      EXPECT_LE(smallest_eigenvalue_from_gaps(w.data(), n, 1.0, 1.0), truth.lower) << p.name << ": " << describe(truth);
    }
  }
}

// Where omega / M times lam / K leaves the range of normal doubles: huge weights under a
// huge lam (airPLS weights reach e^50), and tiny ones under a small lam. lambda_min only
// grows with lam, so the bracket at lam' = min(lam, 1e15 max w), which binary128
// resolves, is a lower bound on the truth; the constant vector, which D2 annihilates, has
// Rayleigh quotient mean(w), an upper bound, shown for the failures.
TEST(SmallestEigenvalueFromGaps, ExtremeScales) {
  struct Case {
    const char* name;
    int64_t n;
    double weight;
    int64_t every;  // weight at every such point from the first, and at the last
    double lam;
  };
  const Case cases[] = {
      {"1e10 at both ends of 5, lam 1e300", 5, 1e10, 4, 1e300},
      {"1e10 at every 7th of 50, lam 1e305", 50, 1e10, 7, 1e305},
      {"e^50 at every 5th of 300, lam 1e290", 300, std::exp(50.0), 5, 1e290},
      {"1 at both ends of 3, lam 1e308", 3, 1.0, 2, 1e308},
      {"1e-300 at both ends of 3, lam 1e-24", 3, 1e-300, 2, 1e-24},
      {"1e-300 at both ends of 3, lam 5e-13", 3, 1e-300, 2, 5e-13},
      {"1e-300 at both ends of 3, lam 1", 3, 1e-300, 2, 1.0},
      {"1e-300 at every 7th of 50, lam 1e-20", 50, 1e-300, 7, 1e-20},
  };
  for (const Case& c : cases) {
    Weights w(c.n, 0.0);
    for (int64_t i = 0; i < c.n; i += c.every) w[i] = c.weight;
    w[c.n - 1] = c.weight;
    const double mean = std::accumulate(w.begin(), w.end(), 0.0) / static_cast<double>(c.n);
    const double lam_resolved = std::fmin(c.lam, 1e15 * c.weight);
    const EigenBracket truth =
        test_support::smallest_eigenvalue_bracket(test_support::penalised_quad_bands(w.data(), c.n, lam_resolved, 0.0));
    if (!narrow(truth)) {
      ADD_FAILURE() << c.name << ": reference not resolved: " << describe(truth);
      continue;
    }
    const double bound = smallest_eigenvalue_from_gaps(w.data(), c.n, c.lam, c.weight);
    char text[160];
    std::snprintf(text, sizeof text, "bound %.17g; the truth is at least %.17g and at most %.17g (rounded)", bound,
                  truth.lower, mean);
    EXPECT_LE(bound, truth.lower) << c.name << ": " << text;
  }
}

TEST(SmallestEigenvalueFromGaps, FewerThanTwoPointsOrNoPenalty) {
  const Weights one_point = {0.0, 0.0, 5.0, 0.0, 0.0};
  EXPECT_EQ(smallest_eigenvalue_from_gaps(one_point.data(), 5, 1.0, 5.0), 0.0);
  EXPECT_EQ(smallest_eigenvalue_from_gaps(one_point.data(), 5, 1.0, 1e-300), 0.0);
  const Weights ones(6, 1.0);
  EXPECT_EQ(smallest_eigenvalue_from_gaps(ones.data(), 6, 1.0, 2.0), 0.0);  // no point that heavy
  EXPECT_EQ(smallest_eigenvalue_from_gaps(ones.data(), 1, 1.0, 1.0), 0.0);
  EXPECT_EQ(smallest_eigenvalue_from_gaps(nullptr, 0, 1.0, 1.0), 0.0);
  for (const double bad : {0.0, -1.0, kNaN}) {
    EXPECT_EQ(smallest_eigenvalue_from_gaps(ones.data(), 6, 1.0, bad), 0.0) << bad;
    EXPECT_EQ(smallest_eigenvalue_from_gaps(ones.data(), 6, bad, 1.0), 0.0) << bad;
  }
  // n = 2 has no second differences: A = diag(w), smallest eigenvalue 3.
  const Weights two = {3.0, 4.0};
  const double bound = smallest_eigenvalue_from_gaps(two.data(), 2, 1.0, 3.0);
  EXPECT_GT(bound, 0.0);
  EXPECT_LE(bound, 3.0);
}

// ---- certify_smallest_eigenvalue ----

struct Matrix {
  std::string name;
  std::vector<double> main, off1, off2;  // n values each; the unused tails NaN
  QuadBands bands;                       // the same, exactly
  QuadBands meant;                       // the matrix they were formed for (penalised cases)
  double formed = 0.0;                   // the bands' distance from it, measured
};

Matrix from_bands(std::string name, std::vector<double> main, std::vector<double> off1, std::vector<double> off2) {
  const int64_t n = static_cast<int64_t>(main.size());
  off1.resize(n, kNaN);
  off2.resize(n, kNaN);
  for (int64_t i = std::max<int64_t>(n - 1, 0); i < n; ++i) off1[i] = kNaN;
  for (int64_t i = std::max<int64_t>(n - 2, 0); i < n; ++i) off2[i] = kNaN;
  QuadBands bands = test_support::quad_bands_of(main.data(), off1.data(), off2.data(), n);
  QuadBands meant = bands;
  return Matrix{
      std::move(name), std::move(main), std::move(off1), std::move(off2), std::move(bands), std::move(meant), 0.0};
}

// The penalised bands as the solver forms them in doubles, the exact matrix in binary128,
// and formed the measured row-sum distance between them, rounded up.
Matrix penalised(Weights (*make)(int64_t), int64_t n, double lam) {
  const Pattern& p = pattern(make);
  const Weights w = p.make(n);
  std::vector<double> main(n), off1(n), off2(n);
  qmx_second_diff_penalty_pent5(n, main.data(), off1.data(), off2.data(), lam);
  for (int64_t i = 0; i < n; ++i) main[i] = main[i] + w[i];
  Matrix m = from_bands(std::string(p.name) + ", n " + std::to_string(n) + ", lam " + g(lam), std::move(main),
                        std::move(off1), std::move(off2));
  m.meant = test_support::penalised_quad_bands(w.data(), n, lam, 0.0);
  test_support::Quad worst = 0;
  for (int64_t i = 0; i < n; ++i) {
    test_support::Quad row = test_support::quad_abs(m.bands.main[i] - m.meant.main[i]);
    for (int64_t k = 1; k <= 2; ++k) {
      const auto& f = k == 1 ? m.bands.off1 : m.bands.off2;
      const auto& e = k == 1 ? m.meant.off1 : m.meant.off2;
      if (i + k < n) row += test_support::quad_abs(f[i] - e[i]);
      if (i - k >= 0) row += test_support::quad_abs(f[i - k] - e[i - k]);
    }
    worst = row > worst ? row : worst;
  }
  m.formed = test_support::round_up(worst + m.meant.formed);
  return m;
}

std::vector<Matrix> certify_cases() {
  std::vector<Matrix> cases;
  cases.push_back(from_bands("n = 1", {2.5}, {}, {}));
  cases.push_back(from_bands("n = 2", {2.0, 3.0}, {-1.0}, {}));
  cases.push_back(from_bands("n = 3", {4.0, 5.0, 4.0}, {-2.0, 1.0}, {1.5}));
  {
    std::vector<double> main(50, 2.0), off1(49, -1.0);
    cases.push_back(from_bands("2 beside -1, n = 50", main, off1, {}));
  }
  {
    qmx::rng::SplitMix64 rng(21);
    std::vector<double> main(200), off1(199), off2(198);
    for (double& v : off1) v = 2.0 * rng.next_double() - 1.0;
    for (double& v : off2) v = 2.0 * rng.next_double() - 1.0;
    for (double& v : main) v = 4.5 + rng.next_double();
    cases.push_back(from_bands("random pentadiagonal, n = 200", main, off1, off2));
  }
  // Within rounding of singular (lambda_min about 8e-16): the LDL^T of A - mu I in doubles
  // has positive pivots for mu a quarter above lambda_min, so only the backward-error term
  // keeps 1.001x from being certified. Found by a search over random bands shifted that close.
  cases.push_back(from_bands("near singular, n = 4",
                             {0x1.afd2efc8d91c4p+0, 0x1.4f5aa84b2483cp+0, 0x1.5ed0c21717d7ap+0, 0x1.9336047144366p+0},
                             {0x1.bc1e742ba4f4ep-1, 0x1.9837ae61e4aecp-1, 0x1.2aae6eeedd80ep-1},
                             {-0x1.db2d789508f8p-2, 0x1.043d3603d7bf6p-1}));
  // Not positive definite: certifies nothing positive.
  cases.push_back(
      from_bands("indefinite", std::vector<double>(10, 1.0), std::vector<double>(9, 1.0), std::vector<double>(8, 1.0)));
  {
    std::vector<double> main(30), off1(30), off2(30);
    qmx_second_diff_penalty_pent5(30, main.data(), off1.data(), off2.data(), 1.0);
    cases.push_back(from_bands("D2^T D2, singular", main, off1, off2));
  }
  cases.push_back(penalised(equal_weights, 100, 1.0));
  cases.push_back(penalised(ends_only, 40, 1e-3));
  // lambda_min far below the rounding of the lam-sized entries: the pivots of A - mu I in
  // doubles are mostly rounding, and only the backward-error term stands between them and a
  // false certificate.
  for (Weights (*make)(int64_t) :
       {adjacent_in_middle, tiny_pair_at_the_ends, two_at_one_end, every_37th, sparse_mask, asymmetric}) {
    for (const int64_t n : {40, 300}) cases.push_back(penalised(make, n, 1e12));
  }
  cases.push_back(penalised(every_37th, 300, 10.0));
  cases.push_back(penalised(spread_1e12, 200, 1e4));
  cases.push_back(penalised(half_mask, 300, 10.0));
  cases.push_back(penalised(asymmetric, 300, 1e2));
  cases.push_back(penalised(decaying, 40, 1e-3));
  return cases;
}

bool certifies(const Matrix& m, double formed, double lambda) {
  const int64_t n = static_cast<int64_t>(m.main.size());
  std::vector<double> work(3 * static_cast<size_t>(n));  // exactly 3n: ASan sees any overrun
  return certify_smallest_eigenvalue(m.main.data(), m.off1.data(), m.off2.data(), n, formed, lambda, work.data());
}

// Never certifies above the true smallest eigenvalue (1.001x to 1e6x): of the bands with
// formed 0, of the matrix they were formed for with the measured formed. Certifies 0.5x
// and 0.1x whenever that is at least 1e-11 of the largest diagonal entry: with A - mu I
// positive definite, |L||D||L^T| has row sums at most 5 max a_ii (each entry at most
// sqrt(a_ii a_jj)), so the backward error is about 4e-15 max a_ii, far inside the quarter of
// lambda the shift leaves.
TEST(CertifySmallestEigenvalue, AgainstTrueSmallestEigenvalues) {
  for (const Matrix& m : certify_cases()) {
    SCOPED_TRACE(m.name);
    const double diag_max = *std::max_element(m.main.begin(), m.main.end());
    for (const auto& [formed, matrix] : {std::pair{0.0, &m.bands}, std::pair{m.formed, &m.meant}}) {
      if (matrix == &m.meant && m.formed == 0.0) continue;  // the bands are the matrix meant
      const EigenBracket truth = test_support::smallest_eigenvalue_bracket(*matrix);
      if (truth.lower > 0.0 && !narrow(truth)) {
        ADD_FAILURE() << "reference not resolved: " << describe(truth);
        continue;
      }
      for (const double f : {1.001, 1.5, 10.0, 1e3, 1e6}) {
        const double lambda = f * truth.upper;
        if (lambda > 0.0) {
          EXPECT_FALSE(certifies(m, formed, lambda)) << f << "x, formed " << formed << ", " << describe(truth);
        }
      }
      if (truth.lower >= 1e-11 * diag_max) {
        for (const double f : {0.5, 0.1}) {
          EXPECT_TRUE(certifies(m, formed, f * truth.lower)) << f << "x, formed " << formed << ", " << describe(truth);
        }
      }
      if (!(truth.lower > 0.0)) {
        for (const double lambda : {1e-300, 1e-12, 1.0}) {
          EXPECT_FALSE(certifies(m, formed, lambda)) << lambda;
        }
      }
    }
  }
}

// formed says the matrix meant may be anywhere within it of the bands, bands - formed I
// among them, so nothing above lambda_min(bands) - formed may be certified; and a nonzero
// formed never certifies what none would not.
TEST(CertifySmallestEigenvalue, FormedOnlyMakesItMoreCareful) {
  for (const Matrix& m : certify_cases()) {
    SCOPED_TRACE(m.name);
    const EigenBracket truth = test_support::smallest_eigenvalue_bracket(m.bands);
    if (!(truth.lower > 0.0)) continue;
    const double diag_max = *std::max_element(m.main.begin(), m.main.end());
    for (const double share : {0.25, 0.9, 1.0, 4.0}) {
      const double formed = share * (share < 1.0 ? truth.lower : truth.upper);
      const double left = truth.upper - formed;  // at least lambda_min(bands - formed I)
      if (left > 0.0) {
        EXPECT_FALSE(certifies(m, formed, 1.001 * left)) << share;
      }
      if (share >= 1.0) {
        EXPECT_FALSE(certifies(m, formed, truth.lower * 1e-6)) << share;
      }
      if (share < 1.0 && truth.lower - formed >= 1e-11 * diag_max) {
        EXPECT_TRUE(certifies(m, formed, 0.5 * (truth.lower - formed))) << share;
      }
      for (const double f : {0.01, 0.1, 0.3, 0.5, 0.7}) {
        if (certifies(m, formed, f * truth.lower)) {
          EXPECT_TRUE(certifies(m, 0.0, f * truth.lower)) << share << " " << f;
        }
      }
    }
  }
}

TEST(CertifySmallestEigenvalue, RejectsNonPositiveOrNonFiniteLambda) {
  const Matrix m =
      from_bands("2 I", std::vector<double>(5, 2.0), std::vector<double>(4, 0.0), std::vector<double>(3, 0.0));
  EXPECT_TRUE(certifies(m, 0.0, 1.0));
  for (const double lambda : {0.0, -0.0, -1.0, -DBL_MIN, kNaN, -kNaN, kInf, -kInf, DBL_MAX}) {
    EXPECT_FALSE(certifies(m, 0.0, lambda)) << lambda;
  }
  // No rows, and a band that is not finite.
  EXPECT_FALSE(certify_smallest_eigenvalue(nullptr, nullptr, nullptr, 0, 0.0, 1.0, nullptr));
  for (const double bad : {kNaN, kInf}) {
    Matrix broken = m;
    broken.off1[2] = bad;
    EXPECT_FALSE(certifies(broken, 0.0, 1.0)) << bad;
    broken = m;
    broken.main[3] = bad;
    EXPECT_FALSE(certifies(broken, 0.0, 1.0)) << bad;
  }
}

// ---- The second check: second_difference_bound, integrated_bound, fit_line_moments ----

namespace fa = fixtures::accuracy_check;
using qmx::numerics::fit_line_moments;
using qmx::numerics::integrated_bound;
using qmx::numerics::integrated_residual;
using qmx::numerics::IntegratedResidual;
using qmx::numerics::kTolerance;
using qmx::numerics::relax_weighted_points;
using qmx::numerics::second_difference_bound;
using test_support::Quad;

constexpr double kU = qmx::numerics::kUnitRoundoff;

std::string d17(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.17g", v);
  return text;
}

std::string system_name(const fa::Weights& w, double lam, double lam_1) {
  return std::string(w.name) + ", n " + std::to_string(w.n) + ", lam " + g(lam) + ", lam_1 " + g(lam_1);
}

double largest_abs(const double* v, int64_t n) {
  double m = 0.0;
  for (int64_t i = 0; i < n; ++i) m = std::fmax(m, std::fabs(v[i]));
  return m;
}

// The true norm of a fixture system (rounded up), NaN when the system is not in the table.
double true_norm(const fa::Weights& w, double lam, double lam_1) {
  const double* k = std::find(std::begin(fa::kLams), std::end(fa::kLams), lam);
  const double* j = std::find(std::begin(fa::kLam1s), std::end(fa::kLam1s), lam_1);
  if (k == std::end(fa::kLams) || j == std::end(fa::kLam1s)) return kNaN;
  return w.norm[(k - std::begin(fa::kLams)) * fa::kLam1Count + (j - std::begin(fa::kLam1s))];
}

// How loose a bound is: ratios to the truth gathered by group, printed as their smallest,
// median, 90th percentile and largest (reported, not asserted).
class Looseness {
 public:
  void add(const std::string& group, double ratio) {
    auto it = std::find_if(groups_.begin(), groups_.end(), [&](const auto& e) { return e.first == group; });
    if (it == groups_.end()) it = groups_.insert(groups_.end(), {group, {}});
    it->second.push_back(ratio);
  }
  void print(const char* title) {
    std::printf("%s\n", title);
    for (auto& [group, ratios] : groups_) {
      std::sort(ratios.begin(), ratios.end());
      const auto at = [&](double q) { return ratios[static_cast<size_t>(q * static_cast<double>(ratios.size() - 1))]; };
      std::printf("  %-44s %5zu cases: smallest %9.3g, median %9.3g, 90%% %9.3g, largest %9.3g\n", group.c_str(),
                  ratios.size(), ratios.front(), at(0.5), at(0.9), ratios.back());
    }
  }

 private:
  std::vector<std::pair<std::string, std::vector<double>>> groups_;
};

// Never below the true norm, for lambda = 0 and lambda = the smallest weight where that is
// positive (a lower bound on A's smallest eigenvalue, since A >= diag(w)); +inf where A is
// singular (one weighted point, lam_1 = 0), whose truth is +inf.
TEST(SecondDifferenceBound, NeverBelowTheTrueNorm) {
  Looseness stiff, first_stiffer;
  for (const fa::Weights& weights : fa::kWeights) {
    const double smallest = *std::min_element(weights.w, weights.w + weights.n);
    std::vector<double> lambdas = {0.0};
    if (smallest > 0.0) lambdas.push_back(smallest);
    for (int k = 0; k < fa::kLamCount; ++k) {
      for (int j = 0; j < fa::kLam1Count; ++j) {
        const double lam = fa::kLams[k];
        const double lam_1 = fa::kLam1s[j];
        const double truth = weights.norm[k * fa::kLam1Count + j];
        for (const double lambda : lambdas) {
          const double bound = second_difference_bound(weights.w, weights.n, lam, lam_1, lambda);
          EXPECT_GE(bound, truth) << system_name(weights, lam, lam_1) << ", lambda " << g(lambda) << ": bound "
                                  << d17(bound) << ", true norm (rounded up) " << d17(truth);
          if (truth < kInf) (lam_1 <= lam ? stiff : first_stiffer).add(weights.name, bound / truth);
        }
      }
    }
  }
  stiff.print("second_difference_bound / true norm, lam_1 <= lam:");
  first_stiffer.print("second_difference_bound / true norm, lam_1 > lam:");
}

TEST(SecondDifferenceBound, InfiniteWhenNothingShowsOne) {
  const Weights zeros(6, 0.0);
  for (const double lam_1 : {0.0, 1.0}) {
    EXPECT_EQ(second_difference_bound(zeros.data(), 6, 1.0, lam_1, 0.0), kInf) << lam_1;
  }
  const Weights ones(6, 1.0);
  for (const int64_t n : {0, 1, 2}) EXPECT_EQ(second_difference_bound(ones.data(), n, 1.0, 1.0, 1.0), kInf) << n;
  for (const double bad : {kNaN, kInf}) {
    Weights w = ones;
    w[2] = bad;
    EXPECT_EQ(second_difference_bound(w.data(), 6, 1.0, 1.0, 1.0), kInf) << bad;
  }
}

// The candidates of the integrated check for one fixture system: the exact solution rounded
// to double, alone and with the rest lo as e (z + e the exact solution as a double-double);
// and that plus a perturbation p of each shape and size, alone, with e carrying what z lacks
// (e = z* - z rounded) and with e = -p / 2.
struct Candidate {
  std::string name;
  std::vector<double> z, e;
  bool with_e = false;
};

std::vector<Candidate> candidates(const fa::Solved& s, const fa::Weights& weights) {
  const int64_t n = weights.n;
  const double top = largest_abs(s.x, n);
  const int64_t heaviest = std::max_element(weights.w, weights.w + n) - weights.w;
  qmx::rng::SplitMix64 rng(static_cast<uint64_t>(n) * 7919u + static_cast<uint64_t>(s.weights));
  std::vector<Candidate> out;
  out.push_back({"exact rounded", {s.z_hi, s.z_hi + n}, {}, false});
  out.push_back({"exact rounded, e its rest", {s.z_hi, s.z_hi + n}, {s.z_lo, s.z_lo + n}, true});
  const char* shapes[] = {"noise", "constant", "tilt", "bump at the heaviest point"};
  for (const double size : {1e-15, 1e-12, 1e-9, 1e-6, 1e-2}) {
    for (int shape = 0; shape < 4; ++shape) {
      std::vector<double> p(n), z(n), rest(n), half(n);
      for (int64_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(2 * i - (n - 1)) / static_cast<double>(n - 1);
        const double gap = static_cast<double>(i - heaviest);
        const double unit = shape == 0   ? 2.0 * rng.next_double() - 1.0
                            : shape == 1 ? 1.0
                            : shape == 2 ? t
                                         : std::exp(-gap * gap / 8.0);
        p[i] = size * top * unit;
        z[i] = s.z_hi[i] + p[i];
        rest[i] = (s.z_hi[i] - z[i]) + s.z_lo[i];
        half[i] = -0.5 * p[i];
      }
      const std::string name = std::string(shapes[shape]) + " of " + g(size) + " max|x|";
      out.push_back({name, z, {}, false});
      out.push_back({name + ", e the rest", z, rest, true});
      out.push_back({name + ", e -p/2", z, half, true});
    }
  }
  return out;
}

// The true |z* - (z + e)|_inf (rounded to nearest) and a lower bound on it: z* = hi + lo is
// within 2^-106 |hi| and 1e-34 max|x| of the mpmath solution, and each binary128 operation
// below within 2^-113 of the largest magnitude.
struct TrueError {
  double value = 0.0;
  double at_least = 0.0;
};

TrueError true_error(const fa::Solved& s, int64_t n, const double* z, const double* e) {
  Quad worst = 0;
  double scale = largest_abs(s.x, n);
  for (int64_t i = 0; i < n; ++i) {
    Quad d = (Quad(s.z_hi[i]) - Quad(z[i])) + Quad(s.z_lo[i]);
    if (e != nullptr) d -= Quad(e[i]);
    worst = std::max(worst, test_support::quad_abs(d));
    scale = std::fmax(scale, std::fmax(std::fabs(s.z_hi[i]), std::fabs(z[i])));
    if (e != nullptr) scale = std::fmax(scale, std::fabs(e[i]));
  }
  return {static_cast<double>(worst), test_support::round_down(worst - Quad(0x1p-104) * Quad(scale))};
}

// Never below the true error, for every candidate of every fixture system, with the true
// norm as second_bound (the check on its own) and with second_difference_bound's (as the
// solves use it, lambda the smallest weight).
TEST(IntegratedBound, NeverBelowTheTrueError) {
  Looseness looseness;
  for (const fa::Solved& s : fa::kSolved) {
    const fa::Weights& weights = fa::kWeights[s.weights];
    const int64_t n = weights.n;
    const std::string name = system_name(weights, s.lam, s.lam_1);
    const double norm = true_norm(weights, s.lam, s.lam_1);
    ASSERT_FALSE(std::isnan(norm)) << name;
    const double smallest = *std::min_element(weights.w, weights.w + n);
    const double library = second_difference_bound(weights.w, n, s.lam, s.lam_1, smallest);
    const double top = largest_abs(s.x, n);
    std::vector<double> work(6 * static_cast<size_t>(n));  // exactly 6n: ASan sees any overrun
    int below = 0, tried = 0;
    std::string example;
    double worst = kInf;
    for (const Candidate& c : candidates(s, weights)) {
      const double* e = c.with_e ? c.e.data() : nullptr;
      const TrueError error = true_error(s, n, c.z.data(), e);
      for (const double second : {norm, library}) {
        const double bound = integrated_bound(weights.w, s.x, c.z.data(), e, n, s.lam, s.lam_1, second, work.data());
        ++tried;
        if (!(bound >= error.at_least)) {
          ++below;
          if (bound / error.value < worst) {
            worst = bound / error.value;
            example = c.name + (second == norm ? ", true norm" : ", second_difference_bound") + ": bound " +
                      d17(bound) + ", true error " + d17(error.value);
          }
        }
        if (second == norm && error.value > 1e-20 * top) {
          looseness.add(c.name.substr(0, c.name.find(" of ")) + (c.with_e ? " (with e)" : ""), bound / error.value);
        }
      }
    }
    EXPECT_EQ(below, 0) << name << ": " << below << " of " << tried << " bounds below the true error, as low as "
                        << example;
  }
  looseness.print("integrated_bound / true error (second_bound the true norm):");
}

// A zero row has the exact solution 0 for any weights and penalties, so that the true error
// of a candidate is its own size, at scales the fixtures do not reach: weights up to 1e300,
// lam and lam_1 up to 1e300.
TEST(IntegratedBound, NeverBelowTheErrorOfAZeroRow) {
  const double weights[] = {1.0, 1e8, 1e12, std::exp(50.0), 1e300};
  const double lams[] = {1e-3, 1.0, 1e300};
  const double lam_1s[] = {0.0, 1e-4, 1.0, 1e200, 1e300};
  for (const int64_t n : {3, 7, 60}) {
    const std::vector<double> x(n, 0.0);
    std::vector<double> work(6 * static_cast<size_t>(n));
    for (const double weight : weights) {
      for (const bool alternate : {false, true}) {  // every point weighted, or every other one
        Weights w(n, weight);
        if (alternate) {
          for (int64_t i = 1; i < n; i += 2) w[i] = 0.0;
        }
        for (const double lam : lams) {
          for (const double lam_1 : lam_1s) {
            const double second = second_difference_bound(w.data(), n, lam, lam_1, alternate ? 0.0 : weight);
            for (int shape = 0; shape < 3; ++shape) {
              std::vector<double> z(n);
              for (int64_t i = 0; i < n; ++i) {
                const double t = static_cast<double>(2 * i - (n - 1)) / static_cast<double>(n - 1);
                z[i] = 1e-3 * (shape == 0 ? 1.0 : shape == 1 ? t : (i == n / 2 ? 1.0 : 0.0));
              }
              const double error = largest_abs(z.data(), n);
              const double bound =
                  integrated_bound(w.data(), x.data(), z.data(), nullptr, n, lam, lam_1, second, work.data());
              EXPECT_GE(bound, error) << (alternate ? "every other point " : "every point ") << g(weight) << ", n " << n
                                      << ", lam " << g(lam) << ", lam_1 " << g(lam_1) << ", z* = 0, z "
                                      << (shape == 0   ? "constant"
                                          : shape == 1 ? "tilt"
                                                       : "a spike")
                                      << " of 1e-3";
            }
          }
        }
      }
    }
  }
}

// Finite and within kTolerance max|x| for the exact solution: always with e its rest (z + e
// exact to 2^-106), and as rounded to double alone where every weight is at most 1 (the unit
// weights and zeros, 1e-20 and 1e-24 beside 1): there the residual that z's rounding leaves
// is at most a few u (w + 16 lam + 4 lam_1) |z| a point, which is what the check takes apart.
// Heavier weights leave w u |z|, which is what the correction e is for.
TEST(IntegratedBound, SmallForTheExactSolution) {
  for (const fa::Solved& s : fa::kSolved) {
    const fa::Weights& weights = fa::kWeights[s.weights];
    const int64_t n = weights.n;
    const double norm = true_norm(weights, s.lam, s.lam_1);
    const double smallest = *std::min_element(weights.w, weights.w + n);
    const double library = second_difference_bound(weights.w, n, s.lam, s.lam_1, smallest);
    const double tolerance = kTolerance * largest_abs(s.x, n);
    std::vector<double> work(6 * static_cast<size_t>(n));
    const bool light = *std::max_element(weights.w, weights.w + n) <= 1.0;
    for (const double second : {norm, library}) {
      SCOPED_TRACE(system_name(weights, s.lam, s.lam_1) + (second == norm ? ", true norm" : ", library bound"));
      EXPECT_LE(integrated_bound(weights.w, s.x, s.z_hi, s.z_lo, n, s.lam, s.lam_1, second, work.data()), tolerance);
      if (light) {
        EXPECT_LE(integrated_bound(weights.w, s.x, s.z_hi, nullptr, n, s.lam, s.lam_1, second, work.data()), tolerance);
      }
    }
  }
}

// +inf, and no residual made, for fewer than three points, for weights that do not
// determine the line (one weighted point and lam_1 = 0, or none), and for anything not
// finite.
TEST(IntegratedBound, InfiniteWhenNotMadeOrNotFinite) {
  const auto bound_of = [](const Weights& w, const std::vector<double>& x, const std::vector<double>& z,
                           const std::vector<double>* e, int64_t n, double lam, double lam_1) {
    std::vector<double> work(6 * static_cast<size_t>(std::max<int64_t>(n, 1)));
    const IntegratedResidual r =
        integrated_residual(w.data(), x.data(), z.data(), e ? e->data() : nullptr, n, lam, lam_1, work.data());
    const double bound =
        integrated_bound(w.data(), x.data(), z.data(), e ? e->data() : nullptr, n, lam, lam_1, 1.0, work.data());
    return r.v == nullptr || bound == kInf ? bound : -1.0;  // -1: a residual made, a finite bound
  };
  {
    const Weights w = {1.0, 2.0, 3.0};
    const std::vector<double> x = {0.5, 0.7, 0.2}, z = {0.5, 0.6, 0.3};
    for (const int64_t n : {0, 1, 2}) EXPECT_EQ(bound_of(w, x, z, nullptr, n, 1.0, 1.0), kInf) << n;
  }
  for (const int64_t n : {3, 7, 20}) {
    std::vector<double> x(n), z(n);
    for (int64_t i = 0; i < n; ++i) {
      x[i] = 0.3 + 0.01 * static_cast<double>(i);
      z[i] = 0.31 + 0.009 * static_cast<double>(i);
    }
    EXPECT_EQ(bound_of(Weights(n, 0.0), x, z, nullptr, n, 1.0, 0.0), kInf) << "no weights, n " << n;
    EXPECT_EQ(bound_of(Weights(n, 0.0), x, z, nullptr, n, 1.0, 1.0), kInf) << "no weights, lam_1 1, n " << n;
    // z = x, a line here, solves the system, as does z plus any line through 0 at the point.
    for (const double weight : {0.1, 0.3, 1.0, 3.0, 7.0, 5.2e21}) {
      int finite = 0;
      std::string example;
      for (int64_t at = 0; at < n; ++at) {
        Weights w(n, 0.0);
        w[at] = weight;
        for (const double lam : {1e-3, 1.0, 1e12, 1e300}) {
          for (const auto* candidate : {&x, &z}) {
            std::vector<double> work(6 * static_cast<size_t>(n));
            const double bound =
                integrated_bound(w.data(), x.data(), candidate->data(), nullptr, n, lam, 0.0, 1.0, work.data());
            if (bound_of(w, x, *candidate, nullptr, n, lam, 0.0) != kInf && finite++ == 0) {
              example = "at " + std::to_string(at) + ", lam " + g(lam) + (candidate == &x ? ", z = x" : "") +
                        ": bound " + g(bound);
            }
          }
        }
      }
      EXPECT_EQ(finite, 0) << "one point of weight " << g(weight) << " among " << n << ", lam_1 0: " << finite << " of "
                           << 8 * n << " residuals made, the first " << example;
    }
  }
  // A fixture system with a finite bound, then each input made NaN or infinite in turn.
  const auto& s = *std::find_if(std::begin(fa::kSolved), std::end(fa::kSolved), [](const fa::Solved& c) {
    return fa::kWeights[c.weights].n == 7 && std::string(fa::kWeights[c.weights].name) == "equal weights" &&
           c.lam == 1e4 && c.lam_1 == 1.0;
  });
  const int64_t n = 7;
  const Weights w0(fa::kWeights[s.weights].w, fa::kWeights[s.weights].w + n);
  const std::vector<double> x0(s.x, s.x + n), z0(s.z_hi, s.z_hi + n), e0(s.z_lo, s.z_lo + n);
  ASSERT_EQ(bound_of(w0, x0, z0, &e0, n, s.lam, s.lam_1), -1.0);
  for (const double bad : {kNaN, kInf, -kInf}) {
    for (const int64_t at : {0, 3, 6}) {
      for (int which = 0; which < 4; ++which) {
        Weights w = w0;
        std::vector<double> x = x0, z = z0, e = e0;
        (which == 0 ? w : which == 1 ? x : which == 2 ? z : e)[at] = bad;
        EXPECT_EQ(bound_of(w, x, z, &e, n, s.lam, s.lam_1), kInf) << "wxze"[which] << "[" << at << "] = " << bad;
      }
    }
    for (const double lam_1 : {s.lam_1, 0.0}) {
      EXPECT_EQ(bound_of(w0, x0, z0, &e0, n, bad, lam_1), kInf) << "lam " << bad << ", lam_1 " << lam_1;
    }
    EXPECT_EQ(bound_of(w0, x0, z0, &e0, n, s.lam, bad), kInf) << "lam_1 " << bad;
  }
}

// The infinity norm of the exact line fit that fit_line_moments makes of a displacement d,
// the line whose moments against the weights (and, for its slope, lam_1) are d's: with s = t -
// c for the weighted mean c of t, S = sum w s^2 + 2 lam_1 step and step = 2 / (n - 1),
//   P_ij = w_j / sum w + s_i (w_j s_j + lam_1 step ([j = n - 1] - [j = 0])) / S.
// It is how far a rounding of the data carries into the line. Binary128, and centred so
// that a heavy point does not cancel.
double line_fit_norm(const double* w, int64_t n, double lam_1) {
  const Quad span = static_cast<Quad>(n - 1);
  const Quad step = Quad(2) / span;
  const auto t = [&](int64_t i) { return static_cast<Quad>(2 * i - (n - 1)) / span; };
  Quad sum = 0, moment = 0;
  for (int64_t i = 0; i < n; ++i) {
    sum += w[i];
    moment += Quad(w[i]) * t(i);
  }
  const Quad c = moment / sum;
  Quad spread = 2 * Quad(lam_1) * step;
  for (int64_t i = 0; i < n; ++i) spread += Quad(w[i]) * (t(i) - c) * (t(i) - c);
  Quad worst = 0;
  for (int64_t i = 0; i < n; ++i) {
    Quad row = 0;
    for (int64_t j = 0; j < n; ++j) {
      Quad p = Quad(w[j]) / sum + (t(i) - c) * (t(j) - c) * Quad(w[j]) / spread;
      if (j == 0) p -= (t(i) - c) * Quad(lam_1) * step / spread;
      if (j == n - 1) p += (t(i) - c) * Quad(lam_1) * step / spread;
      row += test_support::quad_abs(p);
    }
    worst = std::max(worst, row);
  }
  return static_cast<double>(worst);
}

// What fit_line_moments can be held to: the line it adds is exact for data perturbed by
// (n + 10) u in each term of its sums (a displacement of that size in x - z and in the line,
// taken through the fit, P), and its sum with z rounds once; the added line's own rounding
// moves the moments by P of it.
double line_rounding(double fit_norm, int64_t n, double displacement, double added, double after) {
  return fit_norm * (static_cast<double>(n + 10) * kU * (displacement + added) + kU * after) + kU * after;
}

// The line z = z* + 0.7 s - 1.3 s t (s from 0 to 1e-2 max|x|) is taken off to rounding:
// afterwards the exact answer is within rounding, integrated_residual finds line moments at
// rounding level, and an exact answer (s = 0) moves by no more than rounding. Every fixture
// system determines the line, so each fit must be made.
TEST(FitLineMoments, TakesOffTheLineToRounding) {
  for (const fa::Solved& s : fa::kSolved) {
    const fa::Weights& weights = fa::kWeights[s.weights];
    const int64_t n = weights.n;
    const double top = largest_abs(s.x, n);
    const double fit_norm = line_fit_norm(weights.w, n, s.lam_1);
    std::vector<double> work(6 * static_cast<size_t>(n));
    for (const double size : {0.0, 1e-9, 1e-2}) {
      const std::string name = system_name(weights, s.lam, s.lam_1) + ", a line of " + g(size) + " max|x|";
      std::vector<double> z(n), before(n);
      double displacement = 0.0;
      for (int64_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(2 * i - (n - 1)) / static_cast<double>(n - 1);
        z[i] = s.z_hi[i] + size * top * (0.7 - 1.3 * t);
        displacement = std::fmax(displacement, std::fabs(s.x[i] - z[i]));
      }
      before = z;
      if (!fit_line_moments(weights.w, s.x, z.data(), n, s.lam, s.lam_1, work.data())) {
        EXPECT_EQ(z, before) << name << ": z changed although no fit was made";
        ADD_FAILURE() << name << ": no fit, although the line is determined";
        continue;
      }
      double added = 0.0, after = 0.0;
      for (int64_t i = 0; i < n; ++i) {
        added = std::fmax(added, std::fabs(z[i] - before[i]));
        after = std::fmax(after, std::fabs(z[i]));
      }
      const double level = line_rounding(fit_norm, n, displacement, added, after);
      // z before the fit was z* + the line + its rounding; the exact fit leaves (I - P) of
      // that rounding.
      const double error_level = level + (1.0 + fit_norm) * kU * std::fmax(after, largest_abs(s.z_hi, n));
      const TrueError error = true_error(s, n, z.data(), nullptr);
      const IntegratedResidual r =
          integrated_residual(weights.w, s.x, z.data(), nullptr, n, s.lam, s.lam_1, work.data());
      ASSERT_NE(r.v, nullptr) << name;
      const double line = std::fabs(r.alpha) + static_cast<double>(n - 1) * std::fabs(r.beta);
      const double line_error = r.alpha_error + static_cast<double>(n - 1) * r.beta_error;
      const bool moved_exact = size == 0.0 && added > level;
      EXPECT_TRUE(error.at_least <= error_level && line <= level + line_error && !moved_exact)
          << name << ": error after the fit " << g(error.value) << " (rounding level " << g(error_level)
          << "), line moments |alpha| + (n - 1) |beta| " << g(line) << " (rounding level " << g(level)
          << "), line added " << g(added) << ", fit norm " << g(fit_norm);
    }
  }
}

// One weighted point and lam_1 = 0 leave the line's slope free: no fit, z untouched, at
// every position and for weights whose products with t round in different ways; and none
// for no weights or fewer than two points.
TEST(FitLineMoments, NoFitWhenTheLineIsNotDetermined) {
  const auto untouched = [](const Weights& w, int64_t n, double lam_1, std::string* what) {
    std::vector<double> x(std::max<int64_t>(n, 1)), z(std::max<int64_t>(n, 1));
    for (int64_t i = 0; i < n; ++i) {
      x[i] = 0.3 + 0.01 * static_cast<double>(i);
      z[i] = 0.31 + 0.009 * static_cast<double>(i);
    }
    const std::vector<double> before = z;
    std::vector<double> work(6 * static_cast<size_t>(std::max<int64_t>(n, 1)));
    const bool fitted = fit_line_moments(w.data(), x.data(), z.data(), n, 1.0, lam_1, work.data());
    double moved = 0.0;
    for (int64_t i = 0; i < n; ++i) moved = std::fmax(moved, std::fabs(z[i] - before[i]));
    *what = std::string(fitted ? "fitted" : "no fit") + ", z moved by up to " + g(moved);
    return !fitted && z == before;
  };
  std::string what;
  for (const int64_t n : {2, 3, 4, 7, 8, 20, 78}) {
    for (const double weight : {0.1, 0.3, 1.0, 3.0, 7.0, 1e-7, 5.2e21}) {
      int wrong = 0;
      std::string examples;
      for (int64_t at = 0; at < n; ++at) {
        Weights w(n, 0.0);
        w[at] = weight;
        if (!untouched(w, n, 0.0, &what) && wrong++ < 3) examples += "; at " + std::to_string(at) + ": " + what;
      }
      EXPECT_EQ(wrong, 0) << "one point of weight " << g(weight) << " among " << n << ": " << wrong
                          << " positions fitted or moved z" << examples;
    }
    for (const double lam_1 : {0.0, 1.0}) {
      EXPECT_TRUE(untouched(Weights(n, 0.0), n, lam_1, &what))
          << "no weights, n " << n << ", lam_1 " << lam_1 << ": " << what;
    }
  }
  const Weights one = {1.0};
  EXPECT_TRUE(untouched(one, 1, 1.0, &what)) << what;
  EXPECT_TRUE(untouched(one, 0, 1.0, &what)) << what;
}

// The Jacobi sweep keeps an exact answer exact: from z the exact solution rounded, with e = 0
// and with e its rest, z + e afterwards is as close as before, up to the sweep's contraction
// (at most the largest row sum of |off-diagonal| / diagonal over the rows it moves; more than
// 1 only at the ends) and the rounding of e's update; and e stays finite.
TEST(RelaxWeightedPoints, KeepsAnExactAnswer) {
  for (const fa::Solved& s : fa::kSolved) {
    const fa::Weights& weights = fa::kWeights[s.weights];
    const int64_t n = weights.n;
    std::vector<double> main(n), off1(n), off2(n);
    qmx_second_diff_penalty_pent5(n, main.data(), off1.data(), off2.data(), s.lam);
    for (int64_t i = 0; i < n; ++i) main[i] = main[i] + (i == 0 || i == n - 1 ? s.lam_1 : 2.0 * s.lam_1);
    for (int64_t i = 0; i + 1 < n; ++i) off1[i] = off1[i] - s.lam_1;
    double contraction = 1.0;
    for (int64_t i = 0; i < n; ++i) {
      if (!(weights.w[i] > main[i])) continue;
      double off = 0.0;
      if (i >= 1) off += std::fabs(off1[i - 1]);
      if (i + 1 < n) off += std::fabs(off1[i]);
      if (i >= 2) off += std::fabs(off2[i - 2]);
      if (i + 2 < n) off += std::fabs(off2[i]);
      contraction = std::fmax(contraction, off / (weights.w[i] + main[i]));
    }
    const double top = std::fmax(largest_abs(s.x, n), largest_abs(s.z_hi, n));
    std::vector<double> work(n);
    for (const bool rest : {false, true}) {
      SCOPED_TRACE(system_name(weights, s.lam, s.lam_1) + (rest ? ", e the rest" : ", e = 0"));
      std::vector<double> e = rest ? std::vector<double>(s.z_lo, s.z_lo + n) : std::vector<double>(n, 0.0);
      const TrueError before = true_error(s, n, s.z_hi, e.data());
      relax_weighted_points(weights.w, s.x, s.z_hi, e.data(), n, s.lam, s.lam_1, main.data(), work.data());
      ASSERT_TRUE(std::all_of(e.begin(), e.end(), [](double v) { return std::isfinite(v); })) << "e not finite";
      const TrueError after = true_error(s, n, s.z_hi, e.data());
      EXPECT_LE(after.at_least, contraction * before.value + 2.0 * kU * largest_abs(e.data(), n) + 0x1p-100 * top)
          << "before " << d17(before.value) << ", after " << d17(after.value) << ", contraction " << contraction;
    }
  }
}

}  // namespace
