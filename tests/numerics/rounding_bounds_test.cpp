// The rounding-error arithmetic against exact references: every claimed error bound of the
// double-double operations and of the extended-range error numbers, on cases chosen where
// bounds fail first (cancellation, the subnormal boundary, near overflow, exponents far
// beyond the double range) and on seeded random ones.
//
// The reference is binary128 (__float128, 113 bits): a double-double of span at most 113
// bits, the product of two doubles and the sum of two doubles at most 60 binades apart are
// exact in it. The exact product of two double-doubles (up to 212 bits), the sum of two far
// apart, and a result whose parts lie far apart are not: each is rounded once, so the
// checks of the double-double operations allow 2^-112 of the exact value beside the claimed
// bound, 1/128 of the smallest bound tested; a faulty algorithm misses by about u = 2^-53.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "numerics/rounding_bounds.hpp"
#include "rng/splitmix64.hpp"

namespace {

using qmx::numerics::DoubleDouble;
using qmx::numerics::Rounding;
using qmx::numerics::Wide;

__extension__ typedef __float128 Quad;

constexpr double kU = qmx::numerics::kUnitRoundoff;
constexpr double kInf = std::numeric_limits<double>::infinity();

Quad quad(double x) { return static_cast<Quad>(x); }
Quad quad(DoubleDouble x) { return quad(x.hi) + quad(x.lo); }
Quad quad_abs(Quad x) { return x < 0 ? -x : x; }
// x 2^k, exactly (binary128 reaches 2^-16494).
Quad scaled(Quad x, int k) {
  for (; k > 0; --k) x *= 2;
  for (; k < 0; ++k) x /= 2;
  return x;
}

// a <= b, shown as doubles on failure (binary128 does not print).
testing::AssertionResult at_most(Quad a, Quad b) {
  if (a <= b) return testing::AssertionSuccess();
  return testing::AssertionFailure() << std::hexfloat << static_cast<double>(a) << " exceeds " << static_cast<double>(b)
                                     << " by " << static_cast<double>(a - b);
}

// A double-double of span at most 113 bits: hi and its low part hi t 2^-54 (|t| in [2^-6, 1],
// or 0) rounded to a double, at most half an ulp of hi.
DoubleDouble dd(double hi, double t) { return qmx::numerics::two_sum(hi, hi * t * 0x1p-54); }

// hi is the sum rounded.
bool normalized(DoubleDouble x) { return x.hi + x.lo == x.hi; }

// ---------------------------------------------------------------------------------------
// Error-free transformations

TEST(RoundingBounds, ErrorFreeTransformationsAreExact) {
  struct Case {
    const char* what;
    double a, b;
  };
  const Case cases[] = {
      {"plain", 1.0, 0x1.8p-30},
      {"tie to even", 1.0, 0x1p-53},
      {"tie to odd neighbour", 1.0 + 0x1p-52, 0x1p-53},
      {"cancellation", 1.0 + 0x1p-52, -1.0},
      {"complete cancellation", 0x1.23456789abcdep+7, -0x1.23456789abcdep+7},
      {"60 binades apart", 0x1.fffffffffffffp+0, -0x1.fffffffffffffp-60},
      {"smaller first", 0x1.3p-40, 0x1.7ffffffffffffp+3},
      {"smaller first, its low bits lost", 0x1.132d8f91b7584p-61, 0x1.414c3423c5fd7p+0},
      {"subnormal sum", 0x1.8p-1070, -0x1.0000000000001p-1022},
      {"subnormals", 0x0.0000000000003p-1022, 0x0.fffffffffffffp-1022},
      {"near overflow", DBL_MAX, -0x1.fffffffffffffp+970},
      {"near overflow, rounds", 0x1.fffffffffffffp+1022, 0x1.fffffffffffffp+969},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const DoubleDouble s = qmx::numerics::two_sum(c.a, c.b);
    EXPECT_TRUE(quad(s) == quad(c.a) + quad(c.b)) << std::hexfloat << s.hi << " " << s.lo;
    EXPECT_EQ(s.hi, c.a + c.b);
    if (std::fabs(c.a) >= std::fabs(c.b)) {
      const DoubleDouble f = qmx::numerics::fast_two_sum(c.a, c.b);
      EXPECT_TRUE(quad(f) == quad(c.a) + quad(c.b)) << std::hexfloat << f.hi << " " << f.lo;
    }
  }
  // Beyond 113 bits apart the sum is not exact in binary128, but its parts are known: the
  // smaller is the whole rounding error.
  const DoubleDouble apart = qmx::numerics::two_sum(1.0, 0x1.5p-200);
  EXPECT_EQ(apart.hi, 1.0);
  EXPECT_EQ(apart.lo, 0x1.5p-200);

  struct Product {
    const char* what;
    double a, b;
    bool exact;  // |a b| >= 2^-969 or a b = 0
  };
  const Product products[] = {
      {"plain", 0x1.fffffffffffffp+0, 0x1.fffffffffffffp+0, true},
      {"negative", -0x1.5555555555555p-2, 0x1.8000000000001p+1, true},
      {"at 2^-969", 0x1.fffffffffffffp-485, 0x1.0000000000001p-484, true},
      {"below 2^-969", 0x1.fffffffffffffp-500, 0x1.0000000000001p-500, false},
      {"subnormal product", 0x1.fffffffffffffp-530, 0x1.0000000000001p-530, false},
      {"near overflow", 0x1.fffffffffffffp+511, 0x1.ffffffffffffep+511, true},
      {"zero", 0.0, 0x1.8p+1000, true},
  };
  for (const Product& c : products) {
    SCOPED_TRACE(c.what);
    const DoubleDouble p = qmx::numerics::two_prod(c.a, c.b);
    const Quad exact = quad(c.a) * quad(c.b);
    if (c.exact) {
      EXPECT_TRUE(quad(p) == exact) << std::hexfloat << p.hi << " " << p.lo;
    } else {
      EXPECT_TRUE(at_most(quad_abs(quad(p) - exact), quad(0x1p-1074) / 2));
    }
  }
}

// ---------------------------------------------------------------------------------------
// Double-double operations

enum class Op { kSum, kProduct, kProductByDouble };

struct DdCase {
  const char* what;
  Op op;
  DoubleDouble x;
  DoubleDouble y;  // y.hi alone for the product by a double
};

// The operation's result and the exact result in binary128 (rounded once at most).
DoubleDouble apply(const DdCase& c, Quad* exact) {
  switch (c.op) {
    case Op::kSum:
      *exact = quad(c.x) + quad(c.y);
      return c.x + c.y;
    case Op::kProduct:
      *exact = quad(c.x) * quad(c.y);
      return c.x * c.y;
    case Op::kProductByDouble:
      *exact = quad(c.x) * quad(c.y.hi);
      return c.x * c.y.hi;
  }
  return {};
}

// The proven relative bound of each operation without underflow.
double proven(Op op) {
  switch (op) {
    case Op::kSum:
      return 3.0 * kU * kU + 13.0 * kU * kU * kU;
    case Op::kProduct:
      return 5.0 * kU * kU;
    case Op::kProductByDouble:
      return 2.0 * kU * kU;
  }
  return 0.0;
}

// Without underflow the proven bound holds; everywhere the carried one, 8u^2 of the result
// and 2^-1072, does.
void check(const DdCase& c) {
  Quad exact = 0;
  const DoubleDouble z = apply(c, &exact);
  ASSERT_TRUE(std::isfinite(z.hi) && std::isfinite(z.lo));
  EXPECT_TRUE(normalized(z)) << std::hexfloat << z.hi << " " << z.lo;
  const Quad err = quad_abs(quad(z) - exact);
  const Quad slack = quad_abs(exact) * quad(0x1p-112);  // the reference's rounding and the result's
  // binary128 does not print: the operands, and the error against the bounds, as doubles.
  const auto operands = [&]() {
    return testing::Message() << std::hexfloat << c.x.hi << " " << c.x.lo << ", " << c.y.hi << " " << c.y.lo
                              << ": error " << static_cast<double>(err) << " of " << static_cast<double>(exact);
  };
  if (quad_abs(exact) >= quad(0x1p-900) || exact == 0) {
    EXPECT_TRUE(err <= quad(proven(c.op)) * quad_abs(exact) + slack) << operands();
  }
  using R = Rounding<DoubleDouble>;
  EXPECT_TRUE(err <= quad(R::kRelative) * quad_abs(exact) + quad(R::kUnderflow) + slack) << operands();
}

TEST(RoundingBounds, DoubleDoubleHardCases) {
  const double third = 0x1.5555555555555p-2;
  const DdCase cases[] = {
      {"sum: plain", Op::kSum, dd(1.0, 0.7), dd(third, -0.3)},
      {"sum: high parts cancel", Op::kSum, dd(1.0, 0.9), dd(-1.0, 0.4)},
      {"sum: everything cancels but an ulp", Op::kSum, dd(third, 0.5),
       {-third, std::nextafter(-dd(third, 0.5).lo, 1.0)}},
      {"sum: exact zero", Op::kSum, dd(third, 0.5), {-third, -dd(third, 0.5).lo}},
      {"sum: low parts carry into the high", Op::kSum, dd(0x1.fffffffffffffp+0, 1.0), dd(0x1p-53, 1.0)},
      {"sum: far apart", Op::kSum, dd(0x1.8p+300, -0.6), dd(0x1.3p-300, 0.2)},
      {"sum: high part at a binade boundary, low negative", Op::kSum, dd(1.0, -1.0), dd(0x1p-60, -1.0)},
      {"sum: subnormal low parts", Op::kSum, dd(0x1.8p-1000, 0.7), dd(0x1.3p-1002, -0.9)},
      {"sum: subnormal result", Op::kSum, dd(0x1.8p-1030, 0.7), dd(-0x1.3p-1031, -0.9)},
      {"sum: near overflow", Op::kSum, dd(0x1.ffp+1022, 0.9), dd(-0x1.8p+1020, 0.9)},
      {"product: plain", Op::kProduct, dd(third, 0.8), dd(0x1.8p+1, -0.6)},
      {"product: all ones", Op::kProduct, dd(0x1.fffffffffffffp+0, 1.0), dd(0x1.fffffffffffffp+0, 1.0)},
      {"product: low parts negative", Op::kProduct, dd(1.0, -1.0), dd(1.0, -1.0)},
      {"product: small integers, low parts far below", Op::kProduct, {3.0, 0x1p-60}, {5.0, 0x1p-70}},
      {"product: from 2^-969 down", Op::kProduct, dd(0x1.6a09e667f3bcdp-485, 0.9), dd(0x1.6a09e667f3bccp-485, -0.8)},
      {"product: lo below the normal range", Op::kProduct, dd(0x1.3p-500, 0.9), dd(0x1.7p-480, 0.9)},
      {"product: subnormal result", Op::kProduct, dd(0x1.3p-530, 0.9), dd(0x1.7p-520, -0.9)},
      {"product: near overflow", Op::kProduct, dd(0x1.fffp+511, 0.9), dd(0x1.fffp+511, 0.9)},
      {"by a double: plain", Op::kProductByDouble, dd(third, 0.6), {3.0, 0.0}},
      {"by a double: negative", Op::kProductByDouble, dd(0x1.fffffffffffffp+0, 1.0), {-0x1.fffffffffffffp+0, 0.0}},
      {"by a double: lo below the normal range", Op::kProductByDouble, dd(0x1.3p-900, 0.9), {0x1.7p-100, 0.0}},
      {"by a double: subnormal result", Op::kProductByDouble, dd(0x1.3p-1000, -0.9), {0x1.7p-40, 0.0}},
      {"by a double: near overflow", Op::kProductByDouble, dd(0x1.fffp+1000, 0.9), {0x1.fffp+22, 0.0}},
  };
  for (const DdCase& c : cases) {
    SCOPED_TRACE(c.what);
    check(c);
  }
}

// Seeded random operands over every relation of exponents, both signs and low parts of
// every size, from the subnormal boundary to far above 1.
TEST(RoundingBounds, DoubleDoubleRandom) {
  qmx::rng::SplitMix64 rng(0x5eed);
  const auto low = [&]() {  // a low part of either sign, or none
    const uint64_t pick = rng.next() % 8;
    return pick == 0 ? 0.0 : (pick < 4 ? -1.0 : 1.0) * (0x1p-6 + rng.next_double() * (1.0 - 0x1p-6));
  };
  const auto number = [&](int emin, int emax) {
    const double m = 1.0 + rng.next_double();
    const int e = emin + static_cast<int>(rng.next() % static_cast<uint64_t>(emax - emin + 1));
    const double sign = (rng.next() & 1) != 0 ? -1.0 : 1.0;
    return dd(sign * std::ldexp(m, e), low());
  };
  for (int k = 0; k < 20000; ++k) {
    const int band = static_cast<int>(rng.next() % 3);
    // Near 1, far apart, near the bottom of the range (products: operands near 2^-500).
    const int lo = band == 0 ? -3 : band == 1 ? -200 : -540;
    const int hi = band == 0 ? 3 : band == 1 ? 200 : -470;
    const DoubleDouble x = number(lo, hi);
    DoubleDouble y = number(lo, hi);
    const Op op = static_cast<Op>(k % 3);
    if (op == Op::kSum && band == 0 && (rng.next() & 1) != 0) y = dd(-x.hi, low());  // cancellation
    if (op == Op::kSum && band == 2) {
      y = number(-1040, -1000);
      const DoubleDouble x2 = number(-1040, -1000);
      check({"random sum near the subnormals", op, x2, y});
      continue;
    }
    check({"random", op, x, y});
  }
}

// ---------------------------------------------------------------------------------------
// Wide numbers

// a as m 2^e in binary128, relative to 2^base.
Quad wide_relative(Wide a, double base) { return scaled(quad(a.m), static_cast<int>(a.e - base)); }

TEST(RoundingBounds, WideOperationsRoundUpward) {
  const double ones = 0x1.fffffffffffffp-1;  // the largest mantissa
  struct Case {
    const char* what;
    Wide a, b;
  };
  const Case cases[] = {
      {"plain", {0.75, 3.0}, {0.625, -2.0}},
      {"largest mantissas", {ones, 10.0}, {ones, 20.0}},
      {"smallest mantissas", {0.5, -3000.0}, {0.5, 5000.0}},
      {"far below the doubles", {0x1.3456789abcdefp-1, -1e6}, {0x1.fedcba9876543p-1, -2e6}},
      {"far above the doubles", {0x1.3456789abcdefp-1, 4e6}, {0x1.fedcba9876543p-1, 3e6}},
      {"exponents cancel", {ones, 1e9}, {ones, -1e9}},
      {"59 binades apart", {0.5, 100.0}, {ones, 41.0}},
      {"60 binades apart", {0.5, 100.0}, {ones, 40.0}},
      {"61 binades apart", {0.5, 100.0}, {ones, 39.0}},
      {"1000 binades apart", {0.5, 100.0}, {ones, -900.0}},
      {"equal", {0x1.5p-1, -7e4}, {0x1.5p-1, -7e4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (int swap = 0; swap < 2; ++swap) {
      const Wide a = swap != 0 ? c.b : c.a;
      const Wide b = swap != 0 ? c.a : c.b;
      // The product, relative to 2^(a.e + b.e): exact, within 2^-48 above.
      const Wide p = qmx::numerics::wide_mul(a, b);
      ASSERT_GE(p.m, 0.5);
      ASSERT_LT(p.m, 1.0);
      const Quad product = quad(a.m) * quad(b.m);
      const Quad got = wide_relative(p, a.e + b.e);
      EXPECT_TRUE(at_most(product, got));
      EXPECT_TRUE(at_most(got, product * (1 + quad(0x1p-48))));
      // The sum, relative to 2^e of the larger: exact within 60 binades, and beyond them its
      // excess over the larger must still cover the smaller.
      const Wide s = qmx::numerics::wide_add(a, b);
      ASSERT_GE(s.m, 0.5);
      ASSERT_LT(s.m, 1.0);
      const Wide big = a.e >= b.e ? a : b;
      const Wide small = a.e >= b.e ? b : a;
      const double gap = big.e - small.e;
      const Quad sum_got = wide_relative(s, big.e);
      const Quad small_part = gap <= 16000 ? scaled(quad(small.m), -static_cast<int>(gap)) : Quad{0};
      EXPECT_TRUE(at_most(small_part, sum_got - quad(big.m)));
      EXPECT_TRUE(at_most(sum_got, (quad(big.m) + small_part) * (1 + quad(0x1p-48))));
    }
  }
  // Zero is exact and neutral; an infinite exponent stays infinite.
  const Wide zero{};
  const Wide x{0.75, -5000.0};
  EXPECT_EQ(qmx::numerics::wide_mul(zero, x).m, 0.0);
  EXPECT_EQ(qmx::numerics::wide_add(zero, x).e, -5000.0);
  EXPECT_EQ(qmx::numerics::wide_add(zero, x).m, 0.75);
  const Wide inf = qmx::numerics::wide(kInf);
  EXPECT_EQ(qmx::numerics::wide_add(inf, x).e, kInf);
  EXPECT_EQ(qmx::numerics::wide_mul(inf, x).e, kInf);
  EXPECT_EQ(qmx::numerics::wide_up(qmx::numerics::wide_add(x, inf)), kInf);
}

// A chain of products and sums from 1 down to 2^-15000, far below any double: every step
// rounds upward, so the chain stays above the exact value (binary128, 2^-113 per step).
TEST(RoundingBounds, WideChainFarBelowTheDoubles) {
  const Wide step{0x1.0000000000001p-1, -1000.0};  // exactly 0x1.0000000000001p-1001
  Wide w = qmx::numerics::wide(0x1.5555555555555p-1);
  Quad exact = quad(0x1.5555555555555p-1);
  for (int k = 1; k <= 15; ++k) {
    const Wide term{0x1.3p-1, -1000.0 * k - 30.0};
    w = qmx::numerics::wide_add(qmx::numerics::wide_mul(w, step), term);
    exact = exact * scaled(quad(step.m), -1000) + scaled(quad(term.m), static_cast<int>(term.e));
    const Quad got = scaled(quad(w.m), static_cast<int>(w.e));
    EXPECT_TRUE(at_most(exact * (1 - quad(0x1p-100)), got)) << k;
    EXPECT_TRUE(at_most(got, exact * (1 + quad(0x1p-44)))) << k;
  }
}

TEST(RoundingBounds, WideToDoubleRoundsUpward) {
  struct Case {
    const char* what;
    Wide a;
  };
  const Case cases[] = {
      {"plain", {0x1.3456789abcdefp-1, 10.0}},
      {"largest double", {0x1.fffffffffffffp-1, 1024.0}},
      {"smallest normal", {0.5, -1021.0}},
      {"subnormal, rounds", {0x1.3456789abcdefp-1, -1040.0}},
      {"subnormal, a few bits", {0x1.3456789abcdefp-1, -1070.0}},
      {"below the smallest subnormal", {0.75, -1074.0}},
      {"far below", {0.75, -1101.0}},
      {"very far below", {0.75, -1e7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const double d = qmx::numerics::wide_up(c.a);
    const Quad exact = scaled(quad(c.a.m), static_cast<int>(std::fmax(c.a.e, -16000.0)));
    EXPECT_TRUE(at_most(exact, quad(d)));
    EXPECT_TRUE(at_most(quad(d), exact * (1 + quad(0x1p-52)) + quad(0x1p-1073)));
  }
  EXPECT_EQ(qmx::numerics::wide_up({0.5, 1025.0}), kInf);
  EXPECT_EQ(qmx::numerics::wide_up({0.0, 0.0}), 0.0);
  // Doubles convert exactly, subnormals included.
  for (double x : {0x1p-1074, 0x1.8p-1060, 0x1p-1022, 1.0, DBL_MAX}) {
    const Wide w = qmx::numerics::wide(x);
    EXPECT_EQ(scaled(quad(w.m), static_cast<int>(w.e)), quad(x)) << x;
  }
}

// ---------------------------------------------------------------------------------------
// The slack of a bound and gamma_k

TEST(RoundingBounds, SlackCoversEightThousandRoundings) {
  // (1 - u)^8001 by squaring in binary128 (13 roundings of 2^-113), against 1 / (1 + 2^-40).
  Quad power = 1;
  Quad base = 1 - quad(kU);
  for (int n = 8001; n > 0; n >>= 1) {
    if ((n & 1) != 0) power *= base;
    base *= base;
  }
  EXPECT_TRUE(at_most(1 + quad(0x1p-90), power * quad(qmx::numerics::kBoundSlack)));
}

TEST(RoundingBounds, GammaWithinOneRounding) {
  for (int k : {1, 2, 3, 4, 10, 1000, 1 << 20, 1 << 30}) {
    const Quad exact = quad(k) * quad(kU) / (1 - quad(k) * quad(kU));
    const Quad got = quad(qmx::numerics::gamma_rounding(k));
    EXPECT_TRUE(at_most(quad_abs(got - exact), exact * (quad(kU) + quad(0x1p-110)))) << k;
  }
}

}  // namespace
