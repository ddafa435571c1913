// The chains applied in double-double arithmetic against the same chains applied at 60
// digits to the same stored rows (mpmath, gen_chain_signal.py): Whittaker steps from lambda
// 1e6 to 1e14, a second difference and detrends. The values agree far inside the doubles'
// own rounding of the rows, where the doubles' route keeps at most a few digits of the
// smallest of them; and the moment form M^T S M agrees with the rows' own sums of squares.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "fixtures/chain_signal.hpp"
#include "zad/compensated_chain.hpp"

namespace {

namespace fx = fixtures::chain_signal;
using qmx::core::OperatorEntry;
using qmx::core::zad::CompensatedChain;

OperatorEntry whittaker(double lambda) { return {QMX_OPERATOR_WHITTAKER, {lambda}}; }
OperatorEntry detrend(double degree) { return {QMX_OPERATOR_DETREND, {degree}}; }
OperatorEntry second_difference() { return {QMX_OPERATOR_FINITE_DIFFERENCE, {2.0}}; }

struct Case {
  const char *name;
  std::vector<OperatorEntry> ops;
  const double *exact;
};

const std::vector<Case> &cases() {
  static const std::vector<Case> all = {
      {"Whittaker 1e8, second difference", {whittaker(1e8), second_difference()}, fx::kExact0},
      {"Whittaker 1e10, detrend 1", {whittaker(1e10), detrend(1)}, fx::kExact1},
      {"Whittaker 1e6 twice, second difference", {whittaker(1e6), whittaker(1e6), second_difference()}, fx::kExact2},
      {"Whittaker 1e14, detrend 2", {whittaker(1e14), detrend(2)}, fx::kExact3},
  };
  return all;
}

double top_of_rows() {
  double top = 0.0;
  for (int64_t i = 0; i < fx::kRows * fx::kCols; ++i) top = std::max(top, std::fabs(fx::kX[i]));
  return top;
}

TEST(CompensatedChain, RowsMatchTheExactChain) {
  const int64_t p = fx::kCols;
  const double top = top_of_rows();
  for (const Case &c : cases()) {
    CompensatedChain chain(c.ops, p);
    ASSERT_TRUE(chain.ok()) << c.name;
    std::vector<CompensatedChain::Real> out(static_cast<size_t>(p));
    for (int64_t i = 0; i < fx::kRows; ++i) {
      chain.apply(fx::kX + i * p, out.data());
      for (int64_t t = 0; t < fx::kColumnCount; ++t) {
        const double exact = c.exact[i * fx::kColumnCount + t];
        const CompensatedChain::Real &v = out[fx::kColumns[t]];
        // The fixture holds the exact value rounded once.
        EXPECT_NEAR(v.hi + v.lo, exact, 0x1p-52 * std::fabs(exact) + 1e-24 * top)
            << c.name << ", row " << i << ", column " << fx::kColumns[t];
      }
    }
  }
}

// diag(M^T S M) of S = the rows' sum of products about the first row is each output column's
// sum of squares about its first value.
TEST(CompensatedChain, QuadraticDiagonalIsTheColumnsSumOfSquares) {
  const int64_t n = fx::kRows, p = fx::kCols;
  std::vector<double> S(static_cast<size_t>(p * p), 0.0);
  for (int64_t i = 1; i < n; ++i) {
    for (int64_t a = 0; a < p; ++a) {
      for (int64_t b = 0; b < p; ++b) {
        S[a * p + b] += (fx::kX[i * p + a] - fx::kX[a]) * (fx::kX[i * p + b] - fx::kX[b]);
      }
    }
  }
  for (const Case &c : cases()) {
    CompensatedChain chain(c.ops, p);
    ASSERT_TRUE(chain.ok()) << c.name;
    const std::vector<double> diagonal = chain.quadratic_diagonal(S);
    for (int64_t t = 0; t < fx::kColumnCount; ++t) {
      double exact = 0.0;
      for (int64_t i = 1; i < n; ++i) {
        const double d = c.exact[i * fx::kColumnCount + t] - c.exact[t];
        exact += d * d;
      }
      // S is formed in doubles here: its rounding moves the smallest sums (1e-23) by some
      // 1e-9 of themselves.
      EXPECT_NEAR(diagonal[fx::kColumns[t]], exact, 1e-7 * exact)
          << c.name << ", column " << fx::kColumns[t];
    }
  }
}

}  // namespace
