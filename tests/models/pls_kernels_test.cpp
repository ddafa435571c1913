// The blocked matrix-vector passes of the component loops give exactly the results of
// the plain loops (same sums in the same order), for sizes on and off the block widths.
#include "models/pls_kernels.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "rng/splitmix64.hpp"

namespace {

using namespace qmx::core::pls;

std::vector<double> random_vector(int64_t n, uint64_t seed) {
  qmx::rng::SplitMix64 rng(seed);
  std::vector<double> v(static_cast<size_t>(n));
  for (double& x : v) x = 2.0 * rng.next_double() - 1.0;
  return v;
}

struct Size {
  int64_t n, p;
};
const Size kSizes[] = {{1, 1}, {2, 9},  {3, 5},   {4, 4},  {6, 4},  {7, 3}, {8, 9},
                       {9, 2}, {12, 3}, {13, 17}, {16, 1}, {21, 6}, {25, 7}, {11, 75}};

// The centring pass: the same differences as the plain loop, and the largest of their
// magnitudes wherever it lies (either lane, the odd tail, a negative value); a NaN is
// passed over.
TEST(PlsKernels, SubtractThenMaxAbsMeasuresWhatItWrites) {
  for (const int64_t p : {0, 1, 2, 3, 4, 7, 8}) {
    for (int64_t at = 0; at < p; ++at) {
      SCOPED_TRACE(::testing::Message() << "p " << p << ", largest at " << at);
      std::vector<double> x = random_vector(p, 11), v = random_vector(p, 12);
      x[at] = -5.0;
      std::vector<double> want = x;
      for (int64_t j = 0; j < p; ++j) want[j] -= v[j];
      double want_max = 0.0;
      for (const double d : want) want_max = std::max(want_max, std::fabs(d));
      EXPECT_EQ(subtract_then_max_abs(x.data(), v.data(), p), want_max);
      EXPECT_EQ(x, want);
    }
  }
  std::vector<double> x = {1.0, std::numeric_limits<double>::quiet_NaN(), -3.0}, v = {0.0, 0.0, 0.0};
  EXPECT_EQ(subtract_then_max_abs(x.data(), v.data(), 3), 3.0);
  EXPECT_EQ(subtract_then_max_abs(nullptr, nullptr, 0), 0.0);
}

TEST(PlsKernels, MatchThePlainLoops) {
  for (const Size& s : kSizes) {
    SCOPED_TRACE(::testing::Message() << s.n << " x " << s.p);
    const int64_t n = s.n, p = s.p;
    const std::vector<double> X = random_vector(n * p, 1), u = random_vector(n, 2), w = random_vector(p, 3),
                              t = random_vector(n, 4), l = random_vector(p, 5);

    // Each column's sum of squares and largest magnitude, added to what the sums held.
    std::vector<double> want_ss(p, 0.5), want_top(p, 0.25), got_ss(p, 0.5), got_top(p, 0.25);
    for (int64_t i = 0; i < n; ++i) {
      for (int64_t j = 0; j < p; ++j) {
        want_ss[j] += X[i * p + j] * X[i * p + j];
        want_top[j] = std::max(want_top[j], std::fabs(X[i * p + j]));
      }
    }
    add_row_squares_and_largest(got_ss.data(), got_top.data(), X.data(), n, p);
    EXPECT_EQ(got_ss, want_ss);
    EXPECT_EQ(got_top, want_top);

    // X^T u, rows in order.
    std::vector<double> want_xtu(p, 0.0), got(p, 7.0);
    for (int64_t i = 0; i < n; ++i) {
      for (int64_t j = 0; j < p; ++j) want_xtu[j] += X[i * p + j] * u[i];
    }
    xt_times(X.data(), n, p, u.data(), got.data());
    EXPECT_EQ(got, want_xtu);

    // X w, features in order, in every build.
    std::vector<double> want_xw(n, 0.0), got_t(n, 7.0);
    for (int64_t i = 0; i < n; ++i) {
      for (int64_t j = 0; j < p; ++j) want_xw[i] += X[i * p + j] * w[j];
    }
    for (const qmx::simd::Isa isa : {qmx::simd::Isa::kBaseline, qmx::simd::Isa::kAvx2}) {
      if (!qmx::simd::isa_available(isa)) continue;
      SCOPED_TRACE(::testing::Message() << "isa " << static_cast<int>(isa));
      std::fill(got_t.begin(), got_t.end(), 7.0);
      x_times(X.data(), n, p, w.data(), got_t.data(), isa);
      EXPECT_EQ(got_t, want_xw);
    }

    // X w and X^T (X w) on one pass.
    std::vector<double> want_xtt(p, 0.0), got_xtt(p, 7.0);
    for (int64_t i = 0; i < n; ++i) {
      for (int64_t j = 0; j < p; ++j) want_xtt[j] += X[i * p + j] * want_xw[i];
    }
    x_times_then_xt(X.data(), n, p, w.data(), got_t.data(), got_xtt.data());
    EXPECT_EQ(got_t, want_xw);
    EXPECT_EQ(got_xtt, want_xtt);

    // X - t l^T, then X^T u of the deflated rows.
    std::vector<double> want_defl = X, got_defl = X, only_defl = X;
    for (int64_t i = 0; i < n; ++i) {
      for (int64_t j = 0; j < p; ++j) want_defl[i * p + j] -= t[i] * l[j];
    }
    std::vector<double> want_w(p, 0.0);
    for (int64_t i = 0; i < n; ++i) {
      for (int64_t j = 0; j < p; ++j) want_w[j] += want_defl[i * p + j] * u[i];
    }
    deflate_then_xt_times(got_defl.data(), n, p, t.data(), l.data(), u.data(), got.data());
    EXPECT_EQ(got_defl, want_defl);
    EXPECT_EQ(got, want_w);
    deflate(only_defl.data(), n, p, t.data(), l.data());
    EXPECT_EQ(only_defl, want_defl);

    // The same deflation with the cross products of up to three Y columns.
    for (const int64_t q : {1, 3}) {
      for (const bool deflating : {false, true}) {
        const std::vector<double> Yt = random_vector(q * n, 6);
        const std::vector<double>& rows = deflating ? want_defl : X;
        std::vector<double> want_m(q * p, 0.0), got_m(q * p, 7.0), x = X;
        for (int64_t m = 0; m < q; ++m) {
          for (int64_t i = 0; i < n; ++i) {
            for (int64_t j = 0; j < p; ++j) want_m[m * p + j] += rows[i * p + j] * Yt[m * n + i];
          }
        }
        deflate_then_xt_matrix(x.data(), n, p, deflating ? t.data() : nullptr, l.data(), Yt.data(), q, got_m.data());
        EXPECT_EQ(x, rows);
        EXPECT_EQ(got_m, want_m);
      }
    }

    // C X for a C of five rows, each entry summed over X's rows in order, in every build.
    {
      const int64_t k = 5;
      const std::vector<double> C = random_vector(k * n, 8);
      std::vector<double> want_cx(k * p, 0.0), got_cx(k * p);
      for (int64_t r = 0; r < k; ++r) {
        for (int64_t i = 0; i < n; ++i) {
          for (int64_t j = 0; j < p; ++j) want_cx[r * p + j] += X[i * p + j] * C[r * n + i];
        }
      }
      // (The AVX2 choice runs the AVX-512 build where there is one: both are checked.)
      for (const bool avx512 : {true, false}) {
        qmx::testing::avx512_builds_enabled() = avx512;
        for (const qmx::simd::Isa isa : {qmx::simd::Isa::kBaseline, qmx::simd::Isa::kAvx2}) {
          if (!qmx::simd::isa_available(isa)) continue;
          SCOPED_TRACE(::testing::Message() << "isa " << static_cast<int>(isa) << ", AVX-512 " << avx512);
          std::fill(got_cx.begin(), got_cx.end(), 7.0);
          combine_rows(C.data(), k, n, X.data(), p, got_cx.data(), isa);
          EXPECT_EQ(got_cx, want_cx);
        }
      }
      qmx::testing::avx512_builds_enabled() = true;
    }

    // G = X X^T, each entry summed over features in order.
    std::vector<double> want_g(n * n), got_g(n * n, 7.0);
    for (int64_t i = 0; i < n; ++i) {
      for (int64_t k = i; k < n; ++k) {
        double g = 0.0;
        for (int64_t j = 0; j < p; ++j) g += X[i * p + j] * X[k * p + j];
        want_g[i * n + k] = g;
        want_g[k * n + i] = g;
      }
    }
    for (const qmx::simd::Isa isa : {qmx::simd::Isa::kBaseline, qmx::simd::Isa::kAvx2}) {
      if (!qmx::simd::isa_available(isa)) continue;
      SCOPED_TRACE(::testing::Message() << "isa " << static_cast<int>(isa));
      std::vector<double> scratch(static_cast<size_t>(gram_scratch_size(p)), 7.0);
      std::fill(got_g.begin(), got_g.end(), 7.0);
      gram_rows(X.data(), n, p, scratch.data(), got_g.data(), isa);
      EXPECT_EQ(got_g, want_g);
    }

    // Products and squared distances of other rows (m = 5) with the rows of X, and the
    // squared distances of X with itself.
    const int64_t m = 5;
    const std::vector<double> A = random_vector(m * p, 7);
    for (const RowPair pair : {RowPair::kDot, RowPair::kSquaredDistance}) {
      const auto term = [&](double a, double b) { return pair == RowPair::kDot ? a * b : (a - b) * (a - b); };
      std::vector<double> want_pairs(m * n, 0.0), want_self(n * n, 0.0);
      for (int64_t i = 0; i < m; ++i) {
        for (int64_t k = 0; k < n; ++k) {
          for (int64_t j = 0; j < p; ++j) want_pairs[i * n + k] += term(A[i * p + j], X[k * p + j]);
        }
      }
      for (int64_t i = 0; i < n; ++i) {
        for (int64_t k = 0; k < n; ++k) {
          for (int64_t j = 0; j < p; ++j) want_self[i * n + k] += term(X[i * p + j], X[k * p + j]);
        }
      }
      for (const qmx::simd::Isa isa : {qmx::simd::Isa::kBaseline, qmx::simd::Isa::kAvx2}) {
        if (!qmx::simd::isa_available(isa)) continue;
        SCOPED_TRACE(::testing::Message() << "pair " << static_cast<int>(pair) << " isa " << static_cast<int>(isa));
        std::vector<double> scratch(static_cast<size_t>(gram_scratch_size(p)), 7.0), got_pairs(m * n, 7.0);
        pair_rows(pair, A.data(), m, X.data(), n, p, scratch.data(), got_pairs.data(), isa);
        EXPECT_EQ(got_pairs, want_pairs);
      }
      if (pair == RowPair::kSquaredDistance) {
        std::vector<double> scratch(static_cast<size_t>(gram_scratch_size(p))), got_self(n * n, 7.0);
        distance_rows(X.data(), n, p, scratch.data(), got_self.data());
        EXPECT_EQ(got_self, want_self);
      }
    }
  }
}

// A basis held side by side in the rows of a wider matrix (the unit scores in the columns of
// T) is read a row at a time in blocks: every coefficient is still the plain dot product, and
// every element loses its terms in order of b, for counts on and off the blocks (one to two
// whole groups and a few over), in every build; the same vectors stored one after another give
// the same. Columns past the basis hold NaN, so that a lane read beyond it would show; a row
// exactly the basis wide ends the buffer.
TEST(PlsKernels, BasisSideBySideMatchesThePlainLoops) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const int64_t len : {0, 1, 3, 8}) {
    for (int64_t count = 1; count <= 35; ++count) {
      for (const int64_t spare : {0, 3}) {
        SCOPED_TRACE(::testing::Message() << len << " elements, " << count << " vectors, " << spare << " spare");
        const int64_t width = count + spare;
        std::vector<double> rows = random_vector(len * width, 90 + static_cast<uint64_t>(count));
        for (int64_t i = 0; i < len; ++i) {
          for (int64_t b = count; b < width; ++b) rows[static_cast<size_t>(i * width + b)] = nan;
        }
        const std::vector<double> x = random_vector(len, 91), c = random_vector(count, 92);
        std::vector<double> want_c(static_cast<size_t>(count)), want_x = x;
        for (int64_t b = 0; b < count; ++b) {
          double s = 0.0;
          for (int64_t i = 0; i < len; ++i) s += rows[static_cast<size_t>(i * width + b)] * x[static_cast<size_t>(i)];
          want_c[static_cast<size_t>(b)] = s;
        }
        for (int64_t i = 0; i < len; ++i) {
          for (int64_t b = 0; b < count; ++b)
            want_x[static_cast<size_t>(i)] -= c[static_cast<size_t>(b)] * rows[static_cast<size_t>(i * width + b)];
        }
        const Basis V{rows.data(), count, 1, width};
        // The same vectors one after another, as the rows of a matrix.
        std::vector<double> after(static_cast<size_t>(count * len));
        for (int64_t b = 0; b < count; ++b) {
          for (int64_t i = 0; i < len; ++i)
            after[static_cast<size_t>(b * len + i)] = rows[static_cast<size_t>(i * width + b)];
        }
        const Basis R{after.data(), count, len, 1};
        for (const qmx::simd::Isa isa : {qmx::simd::Isa::kBaseline, qmx::simd::Isa::kAvx2}) {
          if (!qmx::simd::isa_available(isa)) continue;
          SCOPED_TRACE(::testing::Message() << "isa " << static_cast<int>(isa));
          std::vector<double> got_c(static_cast<size_t>(count), 7.0), got_x = x;
          basis_coefficients(V, x.data(), len, got_c.data(), isa);
          EXPECT_EQ(got_c, want_c);
          subtract_basis(V, c.data(), got_x.data(), len, isa);
          EXPECT_EQ(got_x, want_x);
          std::fill(got_c.begin(), got_c.end(), 7.0);
          got_x = x;
          basis_coefficients(R, x.data(), len, got_c.data(), isa);
          EXPECT_EQ(got_c, want_c);
          subtract_basis(R, c.data(), got_x.data(), len, isa);
          EXPECT_EQ(got_x, want_x);
        }
      }
    }
  }
}

// The re-orthogonalisation's test is strict and against |x| as dot() sums it, on both
// storages: a coefficient exactly kSemiOrthogonal |x| leaves x alone, one an ulp above acts.
TEST(PlsKernels, ReorthogonaliseDecidesAtTheExactBoundary) {
  const int64_t len = 23, count = 5, width = 7;
  // Unit vectors e_0 .. e_4: the coefficients are x's first entries exactly.
  std::vector<double> rows(static_cast<size_t>(count * len), 0.0), columns(static_cast<size_t>(len * width), 0.0);
  for (int64_t b = 0; b < count; ++b) {
    rows[static_cast<size_t>(b * len + b)] = 1.0;
    columns[static_cast<size_t>(b * width + b)] = 1.0;
  }
  std::vector<double> x = random_vector(len, 55);
  for (int64_t b = 0; b < count; ++b) x[static_cast<size_t>(b)] = 0.0;
  // x_2 = 2^-26 |x| including itself: a fixed point of the rounded sums.
  for (int k = 0; k < 8; ++k) x[2] = kSemiOrthogonal * std::sqrt(dot(x.data(), x.data(), len));
  ASSERT_EQ(x[2], kSemiOrthogonal * std::sqrt(dot(x.data(), x.data(), len)));
  std::vector<double> above = x;
  above[2] = std::nextafter(x[2], 1.0);
  for (const Basis& V : {Basis{rows.data(), count, len, 1}, Basis{columns.data(), count, 1, width}}) {
    std::vector<double> at = x, over = above, total(count), c(count);
    EXPECT_FALSE(reorthogonalise(V, at.data(), len, total.data(), c.data()));
    EXPECT_EQ(at, x);
    EXPECT_EQ(std::sqrt(dot(over.data(), over.data(), len)), std::sqrt(dot(x.data(), x.data(), len)));
    EXPECT_TRUE(reorthogonalise(V, over.data(), len, total.data(), c.data()));
  }
}

// A NaN leaves its column's sum of squares NaN and is passed over by its largest
// magnitude; an infinity makes both infinite. Either shows, in whichever row of a block of
// four or of the rows after the blocks it lies.
TEST(PlsKernels, SquaresAndLargestShowNonFiniteCells) {
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  for (const int64_t n : {1, 4, 6}) {
    for (int64_t at = 0; at < n; ++at) {
      SCOPED_TRACE(::testing::Message() << n << " rows, bad cell in row " << at);
      std::vector<double> X = random_vector(n * 3, 21);
      X[at * 3 + 1] = nan;
      X[at * 3 + 2] = -inf;
      std::vector<double> ss(3, 0.0), top(3, 0.0);
      add_row_squares_and_largest(ss.data(), top.data(), X.data(), n, 3);
      EXPECT_TRUE(std::isfinite(ss[0]) && std::isfinite(top[0]));
      EXPECT_TRUE(std::isnan(ss[1]));
      EXPECT_LE(top[1], 1.0);
      EXPECT_EQ(ss[2], inf);
      EXPECT_EQ(top[2], inf);
    }
  }
}

}  // namespace

// Selective re-orthogonalisation: a vector within semi-orthogonality of the basis is left
// bit for bit; one beyond it comes out orthogonal to working precision, with the
// coefficients taken out summed so that a tied vector can follow. Both storages of the basis
// (rows, and columns of a wider row-major matrix) give the same bits.
TEST(PlsKernels, ReorthogonaliseActsOnlyBeyondSemiOrthogonality) {
  const int64_t len = 11, count = 3, width = 5;
  // An orthonormal basis by Gram-Schmidt of random vectors, held as rows and as columns.
  std::vector<double> rows(static_cast<size_t>(count * len));
  for (int64_t b = 0; b < count; ++b) {
    std::vector<double> v = random_vector(len, 40 + static_cast<uint64_t>(b));
    for (int64_t e = 0; e < b; ++e) {
      const double c = dot(rows.data() + e * len, v.data(), len);
      for (int64_t i = 0; i < len; ++i) v[static_cast<size_t>(i)] -= c * rows[static_cast<size_t>(e * len + i)];
    }
    const double nv = std::sqrt(dot(v.data(), v.data(), len));
    for (int64_t i = 0; i < len; ++i) rows[static_cast<size_t>(b * len + i)] = v[static_cast<size_t>(i)] / nv;
  }
  std::vector<double> columns(static_cast<size_t>(len * width), 7.0);
  for (int64_t b = 0; b < count; ++b) {
    for (int64_t i = 0; i < len; ++i) columns[static_cast<size_t>(i * width + b)] = rows[static_cast<size_t>(b * len + i)];
  }
  const Basis as_rows{rows.data(), count, len, 1};
  const Basis as_columns{columns.data(), count, 1, width};

  // x orthogonal to the basis but for `leak` along basis vector 1.
  const auto leaking = [&](double leak) {
    std::vector<double> x = random_vector(len, 77);
    std::vector<double> c(count), t(count);
    basis_coefficients(as_rows, x.data(), len, c.data());
    subtract_basis(as_rows, c.data(), x.data(), len);
    for (int64_t i = 0; i < len; ++i) x[static_cast<size_t>(i)] += leak * rows[static_cast<size_t>(len + i)];
    return x;
  };
  struct Case {
    double leak;
    bool acts;
  };
  for (const Case& k : {Case{1e-12, false}, Case{1e-9, false}, Case{1e-6, true}, Case{0.5, true}}) {
    SCOPED_TRACE(k.leak);
    for (const Basis* V : {&as_rows, &as_columns}) {
      std::vector<double> x = leaking(k.leak);
      const std::vector<double> before = x;
      std::vector<double> total(count, -1.0), c(count);
      EXPECT_EQ(reorthogonalise(*V, x.data(), len, total.data(), c.data()), k.acts);
      if (!k.acts) {
        EXPECT_EQ(x, before);
        EXPECT_EQ(total, std::vector<double>(count, -1.0));
        continue;
      }
      basis_coefficients(*V, x.data(), len, c.data());
      for (int64_t b = 0; b < count; ++b) EXPECT_LE(std::fabs(c[static_cast<size_t>(b)]), 1e-15);
      EXPECT_NEAR(total[1], k.leak, 1e-15);
      // The coefficients taken out rebuild the vector before.
      std::vector<double> back = x;
      for (int64_t i = 0; i < len; ++i) {
        for (int64_t b = 0; b < count; ++b)
          back[static_cast<size_t>(i)] += total[static_cast<size_t>(b)] * rows[static_cast<size_t>(b * len + i)];
        EXPECT_NEAR(back[static_cast<size_t>(i)], before[static_cast<size_t>(i)], 1e-15);
      }
    }
  }
  // Both storages give the same bits.
  std::vector<double> x1 = leaking(1e-3), x2 = x1, t1(count), t2(count), c(count);
  reorthogonalise(as_rows, x1.data(), len, t1.data(), c.data());
  reorthogonalise(as_columns, x2.data(), len, t2.data(), c.data());
  EXPECT_EQ(x1, x2);
  EXPECT_EQ(t1, t2);
}
