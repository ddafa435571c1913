// Gaussian filter and the static fractional-kernel bank: kernels and typed interface.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>
#include <vector>

#include "core/fnv1a.hpp"
#include "fixtures/gaussian_kept_taps.hpp"
#include "fixtures/gaussian_ref.hpp"
#include "fixtures/gaussian_taps.hpp"
#include "numerics/fractional_kernel.hpp"
#include "numerics/padding.hpp"
#include "preprocessing/gaussian.hpp"
#include "support/alloc_failure.hpp"

namespace {

namespace ref = fixtures::gaussian_ref;

const char* const kModeNames[] = {"reflect", "constant", "nearest", "mirror", "wrap"};
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

qmx_matrix_view_t view(const double* data, int64_t rows, int64_t cols) {
  return qmx_matrix_view_t{const_cast<double*>(data), rows, cols, cols, 1, QMX_DTYPE_F64, 0};
}

double max_abs(const double* v, size_t n) {
  double m = 1.0;
  for (size_t i = 0; i < n; ++i) m = std::fmax(m, std::fabs(v[i]));
  return m;
}

struct Gaussian {
  qmx_pp_gaussian_handle_t* h = nullptr;
  Gaussian(double sigma, int32_t order, int32_t mode, double cval, double truncate) {
    EXPECT_EQ(qmx_transform_gaussian_create(&h, sigma, order, mode, cval, truncate), QMX_STATUS_OK);
  }
  ~Gaussian() { qmx_transform_gaussian_destroy(h); }
  const qmx_pp_gaussian_state_t& state() const { return *h->state; }

  // Separate output and in place; the two must agree bit for bit.
  std::vector<double> run(const double* x, int64_t rows, int64_t cols) const {
    const size_t n = static_cast<size_t>(rows * cols);
    std::vector<double> out(n, -7.0);
    EXPECT_EQ(qmx_transform_gaussian_transform(h, view(x, rows, cols), view(out.data(), rows, cols)), QMX_STATUS_OK);
    std::vector<double> inplace(x, x + n);
    EXPECT_EQ(qmx_transform_gaussian_transform(h, view(inplace.data(), rows, cols), view(inplace.data(), rows, cols)),
              QMX_STATUS_OK);
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(inplace[i], out[i]) << "in place differs at " << i;
    return out;
  }
};

struct Bank {
  qmx_pp_fck_static_handle_t* h = nullptr;
  Bank(int32_t size, const double* alphas, int32_t na, const double* sigmas, int32_t ns) {
    EXPECT_EQ(qmx_transform_fck_static_create(&h, size, alphas, na, sigmas, ns), QMX_STATUS_OK);
  }
  ~Bank() { qmx_transform_fck_static_destroy(h); }
  int32_t n_kernels() const { return qmx_pp_fck_static_state_n_kernels(h->state); }
  std::vector<double> run(const double* x, int64_t rows, int64_t cols) const {
    const int64_t width = cols * n_kernels();
    std::vector<double> out(static_cast<size_t>(rows * width), -7.0);
    EXPECT_EQ(qmx_transform_fck_static_transform(h, view(x, rows, cols), view(out.data(), rows, width)),
              QMX_STATUS_OK);
    return out;
  }
};

// ---------------------------------------------------------------------------------------
// Gaussian filter

// References: SciPy's gaussian_filter1d (tests/fixtures/gen_gaussian.py) in every mode, for
// orders 0 to 3, on 19-sample rows, on 5-sample rows shorter than the kernel (radius 6:
// repeated reflection and wrapping) and on a single column. SciPy pairs symmetric taps and
// sums its kernel pairwise: agreement to rounding.
TEST(Gaussian, MatchesSciPyGaussianFilter1d) {
  for (const ref::FilterCase& c : ref::kFilterCases) {
    SCOPED_TRACE(testing::Message() << c.rows << "x" << c.cols << " sigma " << c.sigma << " order " << c.order
                                    << " mode " << kModeNames[c.mode] << " cval " << c.cval << " truncate "
                                    << c.truncate);
    const std::vector<double> got = Gaussian(c.sigma, c.order, c.mode, c.cval, c.truncate).run(c.X, c.rows, c.cols);
    const double tol = 1e-13 * max_abs(c.expected, got.size());
    for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], c.expected[i], tol) << "element " << i;
  }
}

// References: SciPy's _gaussian_kernel1d reversed, the weights gaussian_filter1d correlates with.
TEST(Gaussian, WeightsMatchSciPyKernel) {
  for (const ref::KernelCase& c : ref::kKernelCases) {
    SCOPED_TRACE(testing::Message() << "sigma " << c.sigma << " order " << c.order);
    Gaussian g(c.sigma, c.order, 0, 0.0, 4.0);
    ASSERT_EQ(g.state().radius, c.radius);
    const size_t n = static_cast<size_t>(2 * c.radius + 1);
    for (size_t k = 0; k < n; ++k) {
      EXPECT_NEAR(g.state().weights[k], c.weights[k], 1e-15 * max_abs(c.weights, n)) << "weight " << k;
    }
  }
}

TEST(Gaussian, RadiusAndNormalisation) {
  Gaussian unit(1.0, 0, 0, 0.0, 4.0);
  ASSERT_EQ(unit.state().radius, 4);
  double sum = 0.0;
  for (int k = 0; k < 9; ++k) sum += unit.state().weights[k];
  EXPECT_NEAR(sum, 1.0, 1e-15);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(unit.state().weights[k], unit.state().weights[8 - k]) << k;

  // Radius 0: one weight 1, the row is copied.
  Gaussian narrow(0.1, 0, 0, 0.0, 4.0);
  ASSERT_EQ(narrow.state().radius, 0);
  EXPECT_EQ(narrow.state().weights[0], 1.0);
  const double x[] = {3.0, -2.5, 7.0};
  const std::vector<double> y = narrow.run(x, 1, 3);
  for (size_t k = 0; k < 3; ++k) EXPECT_EQ(y[k], x[k]);
}

TEST(Gaussian, FirstOrderOfALineIsPositiveSlope) {
  std::vector<double> ramp(20);
  for (int i = 0; i < 20; ++i) ramp[static_cast<size_t>(i)] = i;
  const std::vector<double> d = Gaussian(1.0, 1, 0, 0.0, 4.0).run(ramp.data(), 1, 20);
  for (size_t i = 4; i < 16; ++i) EXPECT_NEAR(d[i], 1.0, 1e-3) << i;
}

TEST(Gaussian, ConstantModeRaisesOnlyTheEnds) {
  const std::vector<double> zeros(20, 0.0);
  Gaussian g(1.0, 0, 1, 5.0, 4.0);
  const std::vector<double> y = g.run(zeros.data(), 1, 20);
  for (size_t i = 0; i < 20; ++i) {
    if (i < 4 || i >= 16) {
      EXPECT_GT(y[i], 0.0) << i;
    } else {
      EXPECT_EQ(y[i], 0.0) << i;
    }
  }
}

// Every output is the dot product of the stored taps with the samples of its window, taken in
// tap order from 0.0, each out-of-row sample resolved by the padding index (or cval): the
// filter gives exactly these bits, inside the row and at its ends, for every mode, for
// kernels shorter and longer than the row (repeated reflection and wrapping), odd orders
// (antisymmetric taps) included.
TEST(Gaussian, EveryOutputIsItsWindowsDotProductInTapOrder) {
  struct Case {
    double sigma;
    int32_t order;
    int64_t cols;
  } cases[] = {{1.0, 0, 1}, {1.0, 0, 9}, {1.0, 1, 40}, {2.5, 2, 7}, {5.0, 0, 50}, {10.0, 1, 50}, {10.0, 0, 13},
               {3.0, 3, 200}};
  for (const Case& c : cases) {
    std::vector<double> x(static_cast<size_t>(2 * c.cols));
    for (size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.37 * static_cast<double>(i * i % 101)) + 0.01 * i;
    for (int32_t mode = 0; mode < 5; ++mode) {
      SCOPED_TRACE(testing::Message() << "sigma " << c.sigma << " order " << c.order << " cols " << c.cols << " mode "
                                      << kModeNames[mode]);
      const Gaussian g(c.sigma, c.order, mode, 0.75, 4.0);
      const std::vector<double> got = g.run(x.data(), 2, c.cols);  // also in place
      const qmx_pp_gaussian_state_t& st = g.state();
      const int64_t r = st.radius;
      for (int64_t row = 0; row < 2; ++row) {
        const double* xr = x.data() + row * c.cols;
        for (int64_t k = 0; k < c.cols; ++k) {
          double s = 0.0;
          for (int64_t m = -r; m <= r; ++m) {
            const int64_t i = k + m;
            const double v = i >= 0 && i < c.cols ? xr[i]
                             : mode == 1          ? st.cval
                                                  : xr[qmx_pad_resolve_index(i, c.cols, static_cast<uint32_t>(mode))];
            s += st.weights[m + r] * v;
          }
          const double y = got[static_cast<size_t>(row * c.cols + k)];
          ASSERT_EQ(std::memcmp(&s, &y, sizeof s), 0) << "row " << row << " output " << k << ": " << y << " vs " << s;
        }
      }
    }
  }
}

// What the augmenters rely on: a single row into a distinct buffer needs no allocation.
TEST(Gaussian, DirectSingleRowCall) {
  qmx_pp_gaussian_state_t* st = qmx_pp_gaussian_state_new(2.0, 0, 0, 0.0, 4.0);
  ASSERT_NE(st, nullptr);
  const double x[] = {1, 2, 3, 4, 5, 6, 7};
  double y[7];
  {
    qmx::testing::FailAllocation fail(0);
    EXPECT_EQ(qmx_pp_gaussian_state_apply(st, x, 1, 7, y), QMX_STATUS_OK);
  }
  EXPECT_NEAR(y[3], 4.0, 1e-12);
  qmx_pp_gaussian_state_free(st);
}

// The state is null exactly for these; the typed create answers 1 for the same parameters
// (and for a mode outside 0 .. 4). Non-finite sigmas and radii beyond 32 bits are refused
// before anything is allocated.
TEST(Gaussian, RefusedParameters) {
  struct Case {
    const char* what;
    double sigma;
    int32_t order;
    double truncate;
  };
  const Case cases[] = {
      {"sigma 0", 0.0, 0, 4.0},          {"negative sigma", -1.0, 0, 4.0},
      {"NaN sigma", kNaN, 0, 4.0},       {"infinite sigma", kInf, 0, 4.0},
      {"negative order", 1.0, -1, 4.0},  {"negative truncate", 1.0, 0, -0.5},
      {"NaN truncate", 1.0, 0, kNaN},    {"infinite truncate", 1.0, 0, kInf},
      {"radius 2^31", 1e9, 0, 4.0},      {"radius 2^31 exactly", 1.0, 0, 2147483647.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(qmx_pp_gaussian_state_new(c.sigma, c.order, 0, 0.0, c.truncate), nullptr);
    qmx_pp_gaussian_handle_t* h = reinterpret_cast<qmx_pp_gaussian_handle_t*>(&h);
    EXPECT_EQ(qmx_transform_gaussian_create(&h, c.sigma, c.order, 0, 0.0, c.truncate), QMX_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(h, nullptr);
  }
  for (int32_t mode : {-1, 5}) {
    qmx_pp_gaussian_handle_t* h = nullptr;
    EXPECT_EQ(qmx_transform_gaussian_create(&h, 1.0, 0, mode, 0.0, 4.0), QMX_STATUS_INVALID_ARGUMENT) << mode;
    qmx_pp_gaussian_state_t* st = qmx_pp_gaussian_state_new(1.0, 0, mode, 0.0, 4.0);  // stored untested
    ASSERT_NE(st, nullptr);
    double x[3] = {1, 2, 3}, y[3];
    EXPECT_EQ(qmx_pp_gaussian_state_apply(st, x, 1, 3, y), QMX_STATUS_INVALID_ARGUMENT);
    qmx_pp_gaussian_state_free(st);
  }
  qmx_pp_gaussian_state_t* tiny = qmx_pp_gaussian_state_new(1e-3, 0, 0, 0.0, 4.0);
  EXPECT_NE(tiny, nullptr) << "a tiny sigma is accepted";
  qmx_pp_gaussian_state_free(tiny);
  EXPECT_EQ(qmx_transform_gaussian_create(nullptr, 1.0, 0, 0, 0.0, 4.0), QMX_STATUS_NULL_POINTER);
}

// The derivative weights as first written: every coefficient of q through every round,
// every power of j. The state must agree with it bit for bit wherever these weights are
// finite, and refuse (1) wherever one is not.
std::vector<double> plain_derivative_weights(double sigma, int32_t order, int32_t radius) {
  const int64_t r = radius;
  std::vector<double> W(static_cast<size_t>(2 * r + 1));
  const double sigma2 = sigma * sigma;
  double sum = 0.0;
  for (int64_t j = -r; j <= r; ++j) {
    W[static_cast<size_t>(r - j)] = std::exp(-0.5 / sigma2 * static_cast<double>(j * j));
    sum += W[static_cast<size_t>(r - j)];
  }
  for (double& w : W) w = w / sum;
  const int64_t terms = static_cast<int64_t>(order) + 1;
  std::vector<double> q(static_cast<size_t>(terms), 0.0), next(static_cast<size_t>(terms), 0.0);
  q[0] = 1.0;
  const double shift = 1.0 / -sigma2;
  for (int64_t step = 0; step < order; ++step) {
    for (int64_t i = 0; i <= step + 1; ++i) {
      const double a = i >= 1 ? shift * q[static_cast<size_t>(i - 1)] : 0.0;
      const double b = i + 1 < terms ? static_cast<double>(i + 1) * q[static_cast<size_t>(i + 1)] : 0.0;
      next[static_cast<size_t>(i)] = a + b;
    }
    for (int64_t i = 0; i <= step + 1; ++i) q[static_cast<size_t>(i)] = next[static_cast<size_t>(i)];
  }
  for (int64_t j = -r; j <= r; ++j) {
    double power = 1.0, value = 0.0;
    for (int64_t a = 0; a < terms; ++a) {
      value += power * q[static_cast<size_t>(a)];
      power *= static_cast<double>(j);
    }
    W[static_cast<size_t>(r - j)] = value * W[static_cast<size_t>(r - j)];
  }
  return W;
}

// High orders overflow the weights (from about order 170 at sigma 1), underflow them to
// zero (large sigmas) or keep them finite for thousands of rounds (sigma near 21): up to the
// order limit the bounded recursion must give the plain one's bits wherever it serves the
// order, and refuse wherever those are not all finite (finite weights may be refused too, as
// not accurate); above it every order is refused.
TEST(Gaussian, DerivativeWeightsBitForBitOrRefused) {
  const double sigmas[] = {0.35, 1.0, 2.5, 21.38, 60.0, 1e3, 1e160};
  const double truncates[] = {0.0, 4.0};
  const int32_t orders[] = {1, 2, 3, 7, 30, 120, 169, 170, 400, 1023, 1100, 2500, 9000};
  int served_count = 0, refused = 0, inaccurate = 0;
  for (double sigma : sigmas) {
    for (double truncate : truncates) {
      for (int32_t order : orders) {
        int32_t radius = 0;
        // Wider kernels make the plain weights slow.
        if (!qmx::pp::gaussian_radius(sigma, truncate, &radius) || radius > 300) continue;
        SCOPED_TRACE(testing::Message() << "sigma " << sigma << " truncate " << truncate << " order " << order);
        const bool served = order <= qmx::pp::kGaussianMaxOrder;
        const std::vector<double> plain =
            served ? plain_derivative_weights(sigma, order, radius) : std::vector<double>{};
        bool all_finite = served;
        for (double w : plain) all_finite = all_finite && std::isfinite(w);
        qmx_pp_gaussian_handle_t* h = nullptr;
        const qmx_status_t s = qmx_transform_gaussian_create(&h, sigma, order, 0, 0.0, truncate);
        if (!all_finite || s != QMX_STATUS_OK) {
          ++(all_finite ? inaccurate : refused);
          EXPECT_EQ(s, QMX_STATUS_INVALID_ARGUMENT);
          EXPECT_EQ(h, nullptr);
          EXPECT_EQ(qmx_pp_gaussian_state_new(sigma, order, 0, 0.0, truncate), nullptr);
          continue;
        }
        ++served_count;
        for (size_t k = 0; k < plain.size(); ++k) {
          EXPECT_EQ(std::signbit(h->state->weights[k]), std::signbit(plain[k])) << "weight " << k;
          EXPECT_EQ(h->state->weights[k], plain[k]) << "weight " << k;
        }
        qmx_transform_gaussian_destroy(h);
      }
    }
  }
  EXPECT_GT(served_count, 20);
  EXPECT_GT(refused, 10);
  EXPECT_GT(inaccurate, 3);
}

// Order 400 at sigma 1 (the shortest call that gave NaN outputs with status 0) is refused
// because its weights overflow; orders beyond 1023 and radii beyond 65535 by the work
// limits, before anything is allocated, whatever the weights would be (order 2^31 - 1 on
// one tap took minutes); finite weights that cannot be shown accurate after they are made.
// At the limits the weights are the plain construction's bits.
TEST(Gaussian, WorkLimitsAndOverflow) {
  struct Case {
    const char* what;
    double sigma;
    int32_t order;
    double truncate;
    qmx_status_t status;
    bool before_allocation = true;  // refused before anything is allocated
  };
  const Case cases[] = {
      {"coefficients overflow", 1.0, 400, 4.0, QMX_STATUS_INVALID_ARGUMENT, false},
      {"4^order overflows", 1.0, 1023, 4.0, QMX_STATUS_INVALID_ARGUMENT},
      {"order 1023, three taps: not accurate", 10.0, 1023, 0.1, QMX_STATUS_INVALID_ARGUMENT, false},
      {"order 1024, three taps", 10.0, 1024, 0.1, QMX_STATUS_INVALID_ARGUMENT},
      {"order 1022, one tap: not accurate", 10.0, 1022, 0.0, QMX_STATUS_INVALID_ARGUMENT, false},
      {"order 504, one tap", 10.0, 504, 0.0, QMX_STATUS_OK},
      {"order 1023, one tap", 21.75, 1023, 5e-324, QMX_STATUS_OK},
      {"order 1024, one tap", 21.75, 1024, 5e-324, QMX_STATUS_INVALID_ARGUMENT},
      {"order 2^31 - 1, one tap", 21.75, 2147483647, 5e-324, QMX_STATUS_INVALID_ARGUMENT},
      {"order 1023, weights underflow", 1e200, 1023, 0.0, QMX_STATUS_OK},
      {"order 2^31 - 1, weights underflow", 1e200, 2147483647, 0.0, QMX_STATUS_INVALID_ARGUMENT},
      {"order 1023 at radius 1", 1e3, 1023, 1e-3, QMX_STATUS_OK},
      {"radius 65535", 16383.75, 0, 4.0, QMX_STATUS_OK},
      {"radius 65535, the highest order with finite powers: not accurate", 16383.75, 63, 4.0,
       QMX_STATUS_INVALID_ARGUMENT, false},
      {"radius 65535 at order 20", 16383.75, 20, 4.0, QMX_STATUS_OK},
      {"radius 65535 at order 37, the last accurate", 16383.75, 37, 4.0, QMX_STATUS_OK},
      {"radius 65535 at order 38: not accurate", 16383.75, 38, 4.0, QMX_STATUS_INVALID_ARGUMENT, false},
      {"radius 65535 from truncate", 1.0, 2, 65535.0, QMX_STATUS_OK},
      {"radius 65536", 16383.875, 0, 4.0, QMX_STATUS_INVALID_ARGUMENT},
      {"radius 65536 from truncate", 1.0, 0, 65535.5, QMX_STATUS_INVALID_ARGUMENT},
      {"radius 2^31 - 1", 1.0, 0, 2147483646.5, QMX_STATUS_INVALID_ARGUMENT},
  };
  const double x[] = {1.0, -2.0, 3.5, 0.25, 8.0};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qmx_pp_gaussian_handle_t* h = nullptr;
    if (c.status != QMX_STATUS_OK) {
      // Where the refusal comes first, a 9 would show an allocation before it.
      std::optional<qmx::testing::FailAllocation> fail;
      if (c.before_allocation) fail.emplace(0);
      EXPECT_EQ(qmx_transform_gaussian_create(&h, c.sigma, c.order, 0, 0.0, c.truncate), c.status);
      EXPECT_EQ(h, nullptr);
      EXPECT_EQ(qmx_pp_gaussian_state_new(c.sigma, c.order, 0, 0.0, c.truncate), nullptr);
      continue;
    }
    ASSERT_EQ(qmx_transform_gaussian_create(&h, c.sigma, c.order, 0, 0.0, c.truncate), QMX_STATUS_OK);
    const int32_t r = h->state->radius;
    const std::vector<double> plain = plain_derivative_weights(c.sigma, c.order, r);
    ASSERT_EQ(plain.size(), static_cast<size_t>(2 * int64_t{r} + 1));
    EXPECT_EQ(std::memcmp(plain.data(), h->state->weights, plain.size() * sizeof(double)), 0);
    double y[5];
    ASSERT_EQ(qmx_transform_gaussian_transform(h, view(x, 1, 5), view(y, 1, 5)), QMX_STATUS_OK);
    for (double v : y) EXPECT_TRUE(std::isfinite(v)) << v;
    qmx_transform_gaussian_destroy(h);
  }
}

// The derivative taps against their exact values (tests/fixtures/gen_gaussian_taps.py), at
// radius 0 (one tap, (-1)^(n/2) (n - 1)!! / sigma^n), radius 1 to 5 and truncate 4, orders 0
// to 1023. An order is served exactly when the taps the filter has always made (the plain
// construction) are within 1e-10 of the largest exact tap: every served tap is within that,
// and every refused order's plain taps are not, with a message naming it. The limit is the
// first order whose taps are not accurate; beyond it an order may be served again (odd orders
// at radius 0, whose one tap is exactly 0), and then accurately too. Before, sigma 21.75
// answered 0 with taps 5 times off at order 500 and 50 orders of magnitude off at 1000.
TEST(Gaussian, DerivativeTapsServedExactlyWhereAccurate) {
  namespace taps = fixtures::gaussian_taps;
  struct Limit {
    double sigma;
    double truncate;
    int32_t first_inaccurate;
  };
  const Limit limits[] = {
      {0.5, 5e-324, 234}, {1.0, 5e-324, 297}, {2.0, 5e-324, 392}, {5.0, 5e-324, 633},  {10.0, 5e-324, 510},
      {21.75, 5e-324, 328}, {50.0, 5e-324, 234}, {5.0, 0.1, 633},   {10.0, 0.1, 510},   {21.75, 0.1, 328},
      {50.0, 0.1, 234},    {0.5, 4.0, 41},     {1.0, 4.0, 39},     {2.0, 4.0, 39},     {5.0, 4.0, 47},
      {21.75, 4.0, 44},    {50.0, 4.0, 45},
      // Taps served up to 3e-10 off before underflowed coefficients were counted in the bound:
      // one tap at sigma 25 (order 308), 25.5 (306), 26 (302-306) and 28 (292-294), three taps
      // at sigma 26 (301-304) and 28 (291-293); with neighbours in sigma.
      {24.5, 5e-324, 312}, {25.0, 5e-324, 308}, {25.5, 5e-324, 306}, {26.0, 5e-324, 302}, {26.5, 5e-324, 302},
      {28.0, 5e-324, 292}, {28.5, 5e-324, 292}, {25.0, 0.04, 307},   {26.0, 0.04, 301},   {28.0, 0.04, 291},
  };
  int served = 0, refused = 0, refused_at_limit = 0;
  for (const taps::TapCase& c : taps::kTapCases) {
    SCOPED_TRACE(testing::Message() << "sigma " << c.sigma << " truncate " << c.truncate << " order " << c.order);
    const Limit* limit = nullptr;
    for (const Limit& l : limits) {
      if (l.sigma == c.sigma && l.truncate == c.truncate) limit = &l;
    }
    ASSERT_NE(limit, nullptr);
    const size_t n = 2 * static_cast<size_t>(c.radius) + 1;
    const double* exact = taps::kTaps + c.offset;
    double largest = 0.0;
    for (size_t k = 0; k < n; ++k) largest = std::fmax(largest, std::fabs(exact[k]));
    const double tol = 1e-10 * std::fmax(largest, std::numeric_limits<double>::min());
    const auto within = [&](const double* w) {
      for (size_t k = 0; k < n; ++k) {
        if (!(std::fabs(w[k] - exact[k]) <= tol)) return false;
      }
      return true;
    };
    qmx_pp_gaussian_handle_t* h = nullptr;
    const qmx_status_t s = qmx_transform_gaussian_create(&h, c.sigma, c.order, 0, 0.0, c.truncate);
    if (c.order < limit->first_inaccurate) {
      ASSERT_EQ(s, QMX_STATUS_OK);
    }
    if (s != QMX_STATUS_OK) {
      ++refused;
      EXPECT_EQ(s, QMX_STATUS_INVALID_ARGUMENT);
      EXPECT_EQ(h, nullptr);
      EXPECT_FALSE(within(plain_derivative_weights(c.sigma, c.order, c.radius).data())) << "accurate, refused";
      qmx_context_s ctx;
      EXPECT_EQ(qmx::pp::check_gaussian_work(&ctx, c.sigma, c.order, c.truncate), QMX_STATUS_INVALID_ARGUMENT);
      char message[160];
      std::snprintf(message, sizeof message,
                    "Gaussian order %d with sigma %g and truncate %g is too high for accurate weights", c.order,
                    c.sigma, c.truncate);
      EXPECT_STREQ(ctx.error, message);
      refused_at_limit += c.order == limit->first_inaccurate;
      continue;
    }
    ++served;
    ASSERT_EQ(h->state->radius, c.radius);
    EXPECT_EQ(qmx::pp::check_gaussian_work(nullptr, c.sigma, c.order, c.truncate), QMX_STATUS_OK);
    EXPECT_TRUE(within(h->state->weights)) << "served, not accurate";
    qmx_transform_gaussian_destroy(h);
  }
  EXPECT_EQ(refused_at_limit, static_cast<int>(std::size(limits)));
  EXPECT_GT(served, 400);
  EXPECT_GT(refused, 30);
}

// Every setting that the filter serves keeps the weights it has always had, bit for bit:
// FNV-1a 64 hashes of the weights made before derivative taps were tested for accuracy
// (tests/fixtures/gen_gaussian_kept_taps.cpp, linked against that code), on sigmas 0.5 to 50,
// truncates from one tap to 4, every order to 47 and some to 1000. Which settings are served
// is tested against exact taps above.
TEST(Gaussian, ServedWeightsKeepTheirBits) {
  int served = 0;
  for (const fixtures::gaussian_kept_taps::KeptCase& c : fixtures::gaussian_kept_taps::kKeptCases) {
    SCOPED_TRACE(testing::Message() << "sigma " << c.sigma << " truncate " << c.truncate << " order " << c.order);
    qmx_pp_gaussian_state_t* st = qmx_pp_gaussian_state_new(c.sigma, c.order, 0, 0.0, c.truncate);
    if (st == nullptr) continue;
    ++served;
    ASSERT_EQ(st->radius, c.radius);
    EXPECT_EQ(qmx::core::fnv1a64(st->weights, sizeof(double) * (2 * static_cast<size_t>(c.radius) + 1)), c.hash);
    qmx_pp_gaussian_state_free(st);
  }
  EXPECT_GT(served, 1000);
}

// A sigma whose square is below 2.8e-309 makes the exponent -0.5 / sigma^2 infinite; the
// centre weight is still exp(0) = 1 (it was NaN, with status 0), and the filter copies the
// row. Derivative orders there are refused (their weights overflow) or exactly 0.
TEST(Gaussian, SigmaWhoseSquareUnderflows) {
  for (double sigma : {1e-160, 1e-300, 5e-324}) {
    SCOPED_TRACE(testing::Message() << "sigma " << sigma);
    const Gaussian g(sigma, 0, 0, 0.0, 4.0);
    ASSERT_EQ(g.state().radius, 0);
    EXPECT_EQ(g.state().weights[0], 1.0);
    const double x[] = {3.0, -2.5, 7.0};
    const std::vector<double> y = g.run(x, 1, 3);
    for (size_t k = 0; k < 3; ++k) EXPECT_EQ(y[k], x[k]);
    qmx_pp_gaussian_handle_t* h = nullptr;
    EXPECT_EQ(qmx_transform_gaussian_create(&h, sigma, 2, 0, 0.0, 4.0), QMX_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(h, nullptr);
  }
}

TEST(Gaussian, AllocationFailures) {
  for (long after : {0L, 1L, 2L, 3L}) {  // state, weights, derivative polynomial, box
    qmx::testing::FailAllocation fail(after);
    qmx_pp_gaussian_handle_t* h = nullptr;
    EXPECT_EQ(qmx_transform_gaussian_create(&h, 1.0, 2, 0, 0.0, 4.0), QMX_STATUS_OUT_OF_MEMORY) << after;
    EXPECT_EQ(h, nullptr);
  }
  // Order 29 is the first that needs the double-double check, whose polynomial is the fourth
  // allocation (neither polynomial outgrows its first block).
  for (long after : {3L, 4L}) {  // the check's polynomial, box
    qmx::testing::FailAllocation fail(after);
    qmx_pp_gaussian_handle_t* h = nullptr;
    EXPECT_EQ(qmx_transform_gaussian_create(&h, 1.0, 29, 0, 0.0, 4.0), QMX_STATUS_OUT_OF_MEMORY) << after;
    EXPECT_EQ(h, nullptr);
  }
  {
    qmx::testing::FailAllocation fail(5);  // five allocations in all
    qmx_pp_gaussian_handle_t* h = nullptr;
    EXPECT_EQ(qmx_transform_gaussian_create(&h, 1.0, 29, 0, 0.0, 4.0), QMX_STATUS_OK);
    qmx_transform_gaussian_destroy(h);
  }
  Gaussian g(1.0, 0, 0, 0.0, 4.0);
  std::vector<double> x(6, 1.0);
  qmx::testing::FailAllocation fail(0);
  EXPECT_EQ(qmx_transform_gaussian_transform(g.h, view(x.data(), 1, 6), view(x.data(), 1, 6)),
            QMX_STATUS_OUT_OF_MEMORY);
}

TEST(Gaussian, KernelStatuses) {
  qmx_pp_gaussian_state_t* st = qmx_pp_gaussian_state_new(1.0, 0, 0, 0.0, 4.0);
  ASSERT_NE(st, nullptr);
  double x[4] = {1, 2, 3, 4}, y[4];
  EXPECT_EQ(qmx_pp_gaussian_state_apply(st, nullptr, 0, 4, y), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_pp_gaussian_state_apply(nullptr, x, 1, 4, y), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_pp_gaussian_state_apply(st, x, 1, -4, y), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(qmx_pp_gaussian_state_apply(st, x, 0, 4, y), QMX_STATUS_OK);
  qmx_pp_gaussian_state_free(st);
  qmx_pp_gaussian_state_free(nullptr);
  Gaussian g(1.0, 0, 0, 0.0, 4.0);
  EXPECT_EQ(qmx_transform_gaussian_transform(g.h, view(x, 1, 4), view(y, 1, 3)), QMX_STATUS_SHAPE_MISMATCH);
  EXPECT_EQ(qmx_transform_gaussian_transform(nullptr, view(x, 1, 4), view(y, 1, 4)), QMX_STATUS_NULL_POINTER);
}

// ---------------------------------------------------------------------------------------
// Static fractional-kernel bank

// References: the bank written with NumPy (tests/fixtures/gen_gaussian.py): each kernel from
// its formula, applied with np.correlate to the row padded by its end values, blocks laid
// side by side alpha-major.
TEST(FckStatic, MatchesNumPyFormulation) {
  for (const ref::BankCase& c : ref::kBankCases) {
    SCOPED_TRACE(testing::Message() << "kernel_size " << c.kernel_size << " on " << c.cols << " columns");
    const std::vector<double> got = Bank(c.kernel_size, c.alphas, c.n_alphas, c.sigmas, c.n_sigmas)
                                        .run(c.X, c.rows, c.cols);
    const double tol = 1e-14 * max_abs(c.expected, got.size());
    for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], c.expected[i], tol) << "element " << i;
  }
}

TEST(FckStatic, KernelOrderAndShapes) {
  const double alphas[] = {0.0, 1.0};
  const double sigmas[] = {1.0, 2.0};
  Bank bank(5, alphas, 2, sigmas, 2);
  ASSERT_EQ(bank.n_kernels(), 4);
  std::vector<double> x(30);
  for (size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.7 * static_cast<double>(i)) * static_cast<double>(i);
  const std::vector<double> all = bank.run(x.data(), 3, 10);
  // Block t of every row is the single-kernel bank of (alpha[t / 2], sigma[t % 2]).
  for (int t = 0; t < 4; ++t) {
    SCOPED_TRACE(testing::Message() << "kernel " << t);
    const std::vector<double> one = Bank(5, &alphas[t / 2], 1, &sigmas[t % 2], 1).run(x.data(), 3, 10);
    for (size_t r = 0; r < 3; ++r) {
      for (size_t l = 0; l < 10; ++l) EXPECT_EQ(all[r * 40 + static_cast<size_t>(t) * 10 + l], one[r * 10 + l]);
    }
  }
  std::vector<double> out(120, 0.0);
  EXPECT_EQ(qmx_transform_fck_static_transform(bank.h, view(x.data(), 3, 10), view(out.data(), 3, 30)),
            QMX_STATUS_SHAPE_MISMATCH);
  EXPECT_EQ(qmx_transform_fck_static_transform(bank.h, view(x.data(), 3, 10), view(out.data(), 2, 40)),
            QMX_STATUS_SHAPE_MISMATCH);
  EXPECT_EQ(qmx_transform_fck_static_transform(nullptr, view(x.data(), 3, 10), view(out.data(), 3, 40)),
            QMX_STATUS_NULL_POINTER);
  // Empty views with null data reach the kernel, whose -1 becomes 2.
  EXPECT_EQ(qmx_transform_fck_static_transform(bank.h, view(nullptr, 0, 10), view(nullptr, 0, 40)),
            QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_transform_fck_static_transform(bank.h, view(x.data(), 0, 10), view(out.data(), 0, 40)), QMX_STATUS_OK);
  EXPECT_EQ(qmx::estimator::kernel_output_cols(bank.h, 10), 40);
  EXPECT_EQ(qmx::estimator::kernel_output_cols(bank.h, 0), 0);
}

TEST(FckStatic, KernelReturnCodes) {
  const double alphas[] = {1.0};
  const double sigmas[] = {1.0};
  qmx_pp_fck_static_state_t* st = qmx_pp_fck_static_state_new(3, alphas, 1, sigmas, 1);
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(qmx_pp_fck_static_state_kernel_size(st), 3);
  double x[4] = {1, 2, 3, 4}, y[4];
  EXPECT_EQ(qmx_pp_fck_static_state_apply(st, nullptr, 1, 4, y), -1);
  EXPECT_EQ(qmx_pp_fck_static_state_apply(nullptr, x, 1, 4, y), -1);
  EXPECT_EQ(qmx_pp_fck_static_state_apply(st, x, -1, 4, y), -2);
  EXPECT_EQ(qmx_pp_fck_static_state_apply(st, x, 1, 0, y), 0);
  EXPECT_EQ(qmx_pp_fck_static_state_apply(st, x, 1, 4, y), 0);
  EXPECT_GT(y[1], 0.0) << "an odd kernel responds positively to a rising row";
  EXPECT_EQ(qmx_pp_fck_static_state_n_kernels(nullptr), 0);
  EXPECT_EQ(qmx_pp_fck_static_state_kernel_size(nullptr), 0);
  qmx_pp_fck_static_state_free(st);
}

TEST(FckStatic, CreateRefusals) {
  const double alphas[] = {0.0, 1.0};
  const double sigmas[] = {1.0, 2.0};
  const double zero_sigma[] = {1.0, 0.0};
  const double nan_sigma[] = {kNaN};
  // Banks far beyond the work limit: 65536 x 65536 kernels exceed 32 bits; 32768 x 32769
  // kernels of 2147483647 taps fit the count but not the byte size of their storage.
  const std::vector<double> many(65536, 1.0);
  struct Case {
    const char* what;
    int32_t size;
    const double* alphas;
    int32_t na;
    const double* sigmas;
    int32_t ns;
    qmx_status_t expected;
  };
  const Case cases[] = {
      {"ok", 5, alphas, 2, sigmas, 2, QMX_STATUS_OK},
      {"null alphas", 5, nullptr, 2, sigmas, 2, QMX_STATUS_NULL_POINTER},
      {"null sigmas", 5, alphas, 2, nullptr, 2, QMX_STATUS_NULL_POINTER},
      {"kernel_size 4", 4, alphas, 2, sigmas, 2, QMX_STATUS_INVALID_ARGUMENT},
      {"kernel_size 1", 1, alphas, 2, sigmas, 2, QMX_STATUS_INVALID_ARGUMENT},
      {"no alphas", 5, alphas, 0, sigmas, 2, QMX_STATUS_INVALID_ARGUMENT},
      {"negative sigma count", 5, alphas, 2, sigmas, -1, QMX_STATUS_INVALID_ARGUMENT},
      {"sigma 0", 5, alphas, 2, zero_sigma, 2, QMX_STATUS_INVALID_ARGUMENT},
      {"NaN sigma", 5, alphas, 2, nan_sigma, 1, QMX_STATUS_INVALID_ARGUMENT},
      {"kernel count over 32 bits", 5, many.data(), 65536, many.data(), 65536, QMX_STATUS_INVALID_ARGUMENT},
      {"kernel storage overflows", 2147483647, many.data(), 32768, many.data(), 32769, QMX_STATUS_INVALID_ARGUMENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qmx_pp_fck_static_handle_t* h = reinterpret_cast<qmx_pp_fck_static_handle_t*>(&h);
    EXPECT_EQ(qmx_transform_fck_static_create(&h, c.size, c.alphas, c.na, c.sigmas, c.ns), c.expected);
    EXPECT_EQ(h != nullptr, c.expected == QMX_STATUS_OK);
    qmx_transform_fck_static_destroy(h);
  }
  EXPECT_EQ(qmx_pp_fck_static_state_new(2147483647, many.data(), 32768, many.data(), 32769), nullptr);
  EXPECT_EQ(qmx_pp_fck_static_state_new(4, alphas, 2, sigmas, 2), nullptr);
  EXPECT_EQ(qmx_pp_fck_static_state_new(5, alphas, 2, zero_sigma, 2), nullptr);
  EXPECT_EQ(qmx_transform_fck_static_create(nullptr, 5, alphas, 2, sigmas, 2), QMX_STATUS_NULL_POINTER);
  for (long after : {0L, 1L, 2L}) {  // state, kernels, box
    qmx::testing::FailAllocation fail(after);
    qmx_pp_fck_static_handle_t* h = nullptr;
    EXPECT_EQ(qmx_transform_fck_static_create(&h, 5, alphas, 2, sigmas, 2), QMX_STATUS_OUT_OF_MEMORY) << after;
    EXPECT_EQ(h, nullptr);
  }
}

// Taps whose |x|^alpha or L1 norm overflows would filter to NaN, or normalise to all zeros:
// the create answers 1 (9 stays for memory) and the state is not made. With kernel_size 5
// and sigma 1 the outer taps are 2^alpha e^(-4/18): at alpha 1023.9 each is finite but their
// norm is not; at alpha 1000 the bank still filters to finite values.
TEST(FckStatic, TapsThatOverflowAreRefused) {
  const double sigmas[] = {1.0, 0.5};
  struct Case {
    const char* what;
    double alpha;
    qmx_status_t expected;
  };
  const Case cases[] = {
      {"alpha 1e300", 1e300, QMX_STATUS_INVALID_ARGUMENT},
      {"alpha 1030: the outer taps overflow", 1030.0, QMX_STATUS_INVALID_ARGUMENT},
      {"alpha 1023.9: finite taps, overflowing norm", 1023.9, QMX_STATUS_INVALID_ARGUMENT},
      {"alpha 1000", 1000.0, QMX_STATUS_OK},
  };
  const std::vector<double> x = {0.1, 0.4, 0.2, 0.9, 0.3, 0.5, 0.7, 0.6};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const double alphas[] = {0.5, c.alpha};
    qmx_pp_fck_static_handle_t* h = reinterpret_cast<qmx_pp_fck_static_handle_t*>(&h);
    ASSERT_EQ(qmx_transform_fck_static_create(&h, 5, alphas, 2, sigmas, 2), c.expected);
    qmx_pp_fck_static_state_t* st = qmx_pp_fck_static_state_new(5, alphas, 2, sigmas, 2);
    EXPECT_EQ(st != nullptr, c.expected == QMX_STATUS_OK);
    qmx_pp_fck_static_state_free(st);
    if (c.expected != QMX_STATUS_OK) {
      EXPECT_EQ(h, nullptr);
      EXPECT_EQ(qmx::pp::fck_first_nonfinite_kernel(5, alphas, 2, sigmas, 2), 2);  // (alpha 1, sigma 0)
      continue;
    }
    EXPECT_EQ(qmx::pp::fck_first_nonfinite_kernel(5, alphas, 2, sigmas, 2), -1);
    std::vector<double> out(4 * x.size(), -7.0);
    EXPECT_EQ(qmx_transform_fck_static_transform(h, view(x.data(), 1, 8), view(out.data(), 1, 32)), QMX_STATUS_OK);
    for (double v : out) EXPECT_TRUE(std::isfinite(v));
    qmx_transform_fck_static_destroy(h);
  }
}

// The bank at its work limit of 131071 taps in all (kernel_size x alphas x sigmas) and just
// past it, by kernel_size and by kernel count. At the limit: 0, each block the kernel the
// tap routine builds (reversed) convolved with the row extended by its end values, summed
// in tap order as ever. Past it: 1 before anything is allocated (a 9 would show one), from
// the typed create, the kernel state and the message check; kernel_size 2^31 - 1 used to
// ask for 16 GiB.
TEST(FckStatic, WorkLimit) {
  // sigma 1e-3 keeps the window exp(-x^2 / 18) nonzero across all 131071 taps, so every
  // tap weighs in.
  const std::vector<double> alphas(43691, 1.0);
  const std::vector<double> sigmas = {1e-3, 0.5};
  struct Case {
    const char* what;
    int32_t size;
    int32_t na;
    int32_t ns;
    const char* message;  // null: served
  } cases[] = {
      {"one kernel of 131071 taps", 131071, 1, 1, nullptr},
      {"one kernel of 131073 taps", 131073, 1, 1,
       "FCK kernel_size 131073 with 1 alphas and 1 sigmas exceeds the work limit of kernel_size x alphas x sigmas <= "
       "131071"},
      {"two kernels of 131071 taps", 131071, 1, 2,
       "FCK kernel_size 131071 with 1 alphas and 2 sigmas exceeds the work limit of kernel_size x alphas x sigmas <= "
       "131071"},
      {"kernel_size 2^31 - 1", 2147483647, 1, 1,
       "FCK kernel_size 2147483647 with 1 alphas and 1 sigmas exceeds the work limit of kernel_size x alphas x "
       "sigmas <= 131071"},
      {"43690 kernels of 3 taps", 3, 21845, 2, nullptr},
      {"43691 kernels of 3 taps", 3, 43691, 1,
       "FCK kernel_size 3 with 43691 alphas and 1 sigmas exceeds the work limit of kernel_size x alphas x sigmas <= "
       "131071"},
  };
  constexpr int64_t kRows = 2, kCols = 6;
  const std::vector<double> x = {0.3, -1.2, 2.5, 0.7, 4.1, -0.6, 1.9, 0.2, -3.3, 5.0, 0.8, 1.1};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.message != nullptr) {
      qmx_context_s ctx;
      qmx::testing::FailAllocation fail(0);
      qmx_pp_fck_static_handle_t* h = reinterpret_cast<qmx_pp_fck_static_handle_t*>(&h);
      EXPECT_EQ(qmx_transform_fck_static_create(&h, c.size, alphas.data(), c.na, sigmas.data(), c.ns),
                QMX_STATUS_INVALID_ARGUMENT);
      EXPECT_EQ(h, nullptr);
      EXPECT_EQ(qmx_pp_fck_static_state_new(c.size, alphas.data(), c.na, sigmas.data(), c.ns), nullptr);
      EXPECT_EQ(qmx::pp::fck_first_nonfinite_kernel(c.size, alphas.data(), c.na, sigmas.data(), c.ns), -1);
      EXPECT_EQ(qmx::pp::check_fck_work(&ctx, c.size, c.na, c.ns), QMX_STATUS_INVALID_ARGUMENT);
      EXPECT_STREQ(ctx.error, c.message);
      continue;
    }
    EXPECT_EQ(qmx::pp::check_fck_work(nullptr, c.size, c.na, c.ns), QMX_STATUS_OK);
    const Bank bank(c.size, alphas.data(), c.na, sigmas.data(), c.ns);
    ASSERT_NE(bank.h, nullptr);
    ASSERT_EQ(bank.n_kernels(), c.na * c.ns);
    const std::vector<double> got = bank.run(x.data(), kRows, kCols);
    const int64_t half = c.size / 2;
    std::vector<double> taps(static_cast<size_t>(c.size));
    bool same = true;
    for (int32_t t = 0; t < bank.n_kernels(); ++t) {
      ASSERT_EQ(qmx_fck_kernel_1d(c.size, taps.data(), alphas[t / c.ns], sigmas[t % c.ns], 3.0), 0);
      for (int64_t r = 0; r < kRows; ++r) {
        for (int64_t l = 0; l < kCols; ++l) {
          // Reversed taps: k_rev[s] = taps[size - 1 - s].
          double sum = 0.0;
          for (int64_t s = 0; s < c.size; ++s) {
            const int64_t j = std::clamp<int64_t>(l + half - s, 0, kCols - 1);
            sum += taps[static_cast<size_t>(c.size - 1 - s)] * x[static_cast<size_t>(r * kCols + j)];
          }
          const double v = got[static_cast<size_t>((r * bank.n_kernels() + t) * kCols + l)];
          same = same && std::memcmp(&v, &sum, sizeof(double)) == 0;
        }
      }
    }
    EXPECT_TRUE(same) << "the bank's output differs from its kernels applied plainly";
  }
}

TEST(FckStatic, OutputCols) {
  struct Case {
    int32_t n_features, n_kernels;
    qmx_status_t expected;
    int32_t cols;
  };
  const Case cases[] = {
      {10, 4, QMX_STATUS_OK, 40},
      {0, 4, QMX_STATUS_OK, 0},
      {100000, 30000, QMX_STATUS_INVALID_ARGUMENT, 0},
      {-1, 4, QMX_STATUS_INVALID_ARGUMENT, 0},
      {10, -4, QMX_STATUS_INVALID_ARGUMENT, 0},
      {2147483647, 1, QMX_STATUS_OK, 2147483647},
  };
  for (const Case& c : cases) {
    int32_t cols = 123;
    EXPECT_EQ(qmx_transform_fck_static_output_cols(c.n_features, c.n_kernels, &cols), c.expected)
        << c.n_features << " x " << c.n_kernels;
    EXPECT_EQ(cols, c.cols);
  }
  EXPECT_EQ(qmx_transform_fck_static_output_cols(10, 4, nullptr), QMX_STATUS_NULL_POINTER);
}

}  // namespace
