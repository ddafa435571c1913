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

}  // namespace
