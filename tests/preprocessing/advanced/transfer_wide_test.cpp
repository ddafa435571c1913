// Calibration transfer where the normal equations are singular and the fits take the shifted
// solve: on more columns than rows (standards measured twice among them), on tall pairs beside
// a set-point column, and on regular data, whose answers stay as they were.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "fixtures/transfer_design_lsq.hpp"
#include "fixtures/transfer_repeated.hpp"
#include "fixtures/transfer_tiny_ridge.hpp"
#include "preprocessing/advanced/advanced_test_util.hpp"
#include "virazo.h"

namespace {

using advanced_test::Matrix;
using advanced_test::view;

// SplitMix64 uniforms and Box-Muller normals: the same numbers on every machine.
struct Stream {
  uint64_t state;
  double uniform() {
    uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    return static_cast<double>(z >> 11) * 0x1p-53;
  }
  double normal() {
    const double u1 = 1.0 - uniform(), u2 = uniform();
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
  }
};

// Source spectra (four bands of random height on an offset, a random slope, white noise), the
// same samples on a second instrument (a gain, an offset and a wavy bias), and new source spectra.
struct TransferSet {
  int64_t rows, cols, new_rows;
  Matrix X, T, Xnew;
};

TransferSet transfer_set(int64_t rows, int64_t cols, int64_t new_rows, uint64_t seed) {
  Stream s{seed};
  auto draw = [&](int64_t n) {
    Matrix m(static_cast<size_t>(n * cols));
    for (int64_t i = 0; i < n; ++i) {
      double c[4];
      for (double& v : c) v = 0.1 + 0.9 * s.uniform();
      const double slope = 0.02 * s.normal();
      for (int64_t j = 0; j < cols; ++j) {
        const double t = static_cast<double>(j) / static_cast<double>(cols - 1);
        double v = 0.3 + slope * t + 0.005 * s.normal();
        for (int b = 0; b < 4; ++b) {
          const double z = (t - (0.15 + 0.7 * b / 3.0)) / 0.06;
          v += c[b] * std::exp(-0.5 * z * z);
        }
        m[static_cast<size_t>(i * cols + j)] = v;
      }
    }
    return m;
  };
  TransferSet d{rows, cols, new_rows, draw(rows), {}, draw(new_rows)};
  d.T.resize(d.X.size());
  for (int64_t i = 0; i < rows; ++i) {
    for (int64_t j = 0; j < cols; ++j) {
      const size_t e = static_cast<size_t>(i * cols + j);
      d.T[e] = 1.04 * d.X[e] + 0.01 + 0.002 * std::cos(static_cast<double>(j));
    }
  }
  return d;
}

Matrix times(const Matrix& m, double c) {
  Matrix s = m;
  for (double& v : s) v *= c;
  return s;
}

// Fits on (X, T) and maps Xnew into out.
using Route = std::function<qmx_status_t(const TransferSet& d, const Matrix& X, const Matrix& T, const Matrix& Xnew,
                                         Matrix& out)>;

template <class H, class Create, class Fit, class Transform, class Destroy>
Route route(Create create, Fit fit, Transform transform, Destroy destroy) {
  return [=](const TransferSet& d, const Matrix& X, const Matrix& T, const Matrix& Xnew, Matrix& out) {
    H* h = nullptr;
    qmx_status_t s = create(&h);
    if (s == QMX_STATUS_OK) s = fit(h, view(X, d.rows, d.cols), view(T, d.rows, d.cols));
    out.assign(static_cast<size_t>(d.new_rows * d.cols), -1.0);
    if (s == QMX_STATUS_OK) s = transform(h, view(Xnew, d.new_rows, d.cols), view(out, d.new_rows, d.cols));
    destroy(h);
    return s;
  };
}

Route ds(int intercept, double ridge) {
  return route<qmx_pp_direct_standardization_handle_t>(
      [=](auto** h) { return qmx_domain_adaptation_direct_standardization_create(h, intercept, ridge); },
      qmx_domain_adaptation_direct_standardization_fit, qmx_domain_adaptation_direct_standardization_transform,
      qmx_domain_adaptation_direct_standardization_destroy);
}

Route robust_ds(double quantile) {
  return route<qmx_pp_robust_direct_standardization_handle_t>(
      [=](auto** h) { return qmx_domain_adaptation_robust_direct_standardization_create(h, 1, 0.0, quantile, 3); },
      qmx_domain_adaptation_robust_direct_standardization_fit,
      qmx_domain_adaptation_robust_direct_standardization_transform,
      qmx_domain_adaptation_robust_direct_standardization_destroy);
}

Route pds(int window, double ridge = 0.0) {
  return route<qmx_pp_piecewise_direct_standardization_handle_t>(
      [=](auto** h) { return qmx_domain_adaptation_piecewise_direct_standardization_create(h, window, 1, ridge); },
      qmx_domain_adaptation_piecewise_direct_standardization_fit,
      qmx_domain_adaptation_piecewise_direct_standardization_transform,
      qmx_domain_adaptation_piecewise_direct_standardization_destroy);
}

Route saps(double ridge = 0.0) {
  return route<qmx_pp_saps_handle_t>([=](auto** h) { return qmx_transform_saps_create(h, 5, 1.0, 1, ridge); },
                                     qmx_transform_saps_fit, qmx_transform_saps_transform,
                                     qmx_transform_saps_destroy);
}

double largest(const Matrix& m) {
  double a = 0.0;
  for (double v : m) a = std::max(a, std::fabs(v));
  return a;
}

// The largest difference of out / c from base, relative to base's largest value.
double moved(const Matrix& out, double c, const Matrix& base) {
  double d = 0.0;
  for (size_t e = 0; e < base.size(); ++e) d = std::max(d, std::fabs(out[e] / c - base[e]));
  return d / largest(base);
}

// 30 spectra of 80 points: the normal equations have rank 30 of 80 or more. Their elimination
// used to take pivots left by rounding for real ones, so that the map followed the rounding:
// a one-ulp nudge of X moved the transferred rows by up to twice their size. The shifted
// solve is conditioned like the rows' Gram matrix, about 1e6 here.
TEST(WideTransfer, SameRowsUnderANudgeAndInOtherUnits) {
  const TransferSet d = transfer_set(30, 80, 6, 99);
  struct Method {
    const char* name;
    Route run;
  };
  const Method methods[] = {
      {"DS with intercept", ds(1, 0.0)},
      {"DS without intercept", ds(0, 0.0)},
      {"robust DS", robust_ds(0.9)},
      {"SAPS", saps()},
  };
  struct Variant {
    const char* name;
    double c;          // the answer's scale
    Matrix X, T, Xnew;
    bool exact;        // powers of two scale every step exactly
  };
  const Variant variants[] = {
      {"a one-ulp nudge of X", 1.0, times(d.X, 1.0 + 0x1p-52), d.T, d.Xnew, false},
      {"units x 3", 3.0, times(d.X, 3.0), times(d.T, 3.0), times(d.Xnew, 3.0), false},
      {"units x 1e4", 1e4, times(d.X, 1e4), times(d.T, 1e4), times(d.Xnew, 1e4), false},
      {"units x 1e-3", 1e-3, times(d.X, 1e-3), times(d.T, 1e-3), times(d.Xnew, 1e-3), false},
      {"units x 2^-30", 0x1p-30, times(d.X, 0x1p-30), times(d.T, 0x1p-30), times(d.Xnew, 0x1p-30), true},
      {"units x 2^9", 0x1p9, times(d.X, 0x1p9), times(d.T, 0x1p9), times(d.Xnew, 0x1p9), true},
  };
  for (const Method& m : methods) {
    Matrix base;
    ASSERT_EQ(m.run(d, d.X, d.T, d.Xnew, base), QMX_STATUS_OK) << m.name;
    for (const Variant& v : variants) {
      SCOPED_TRACE(std::string(m.name) + ", " + v.name);
      Matrix out;
      ASSERT_EQ(m.run(d, v.X, v.T, v.Xnew, out), QMX_STATUS_OK);
      if (v.exact) {
        EXPECT_EQ(out, times(base, v.c));
      } else {
        EXPECT_LE(moved(out, v.c, base), 1e-9);
      }
    }
  }
}

// Tall standards (more rows than unknowns, the normal matrix's route) whose target is given in
// a power of two far from 1: the test that chooses between the normal matrix and the design
// reads the target's sums of squares, which leave the doubles' range near 1e+-154; the map,
// and so the transferred rows, must be the target's scaled exactly all the same.
TEST(TallTransfer, ATargetInAnyPowerOfTwoGivesTheScaledRows) {
  const TransferSet d = transfer_set(60, 12, 6, 7);
  struct Method {
    const char* name;
    Route run;
  };
  const Method methods[] = {{"DS", ds(1, 0.0)}, {"robust DS", robust_ds(0.9)}, {"piecewise DS", pds(5)},
                            {"SAPS", saps()}};
  for (const Method& m : methods) {
    Matrix base;
    ASSERT_EQ(m.run(d, d.X, d.T, d.Xnew, base), QMX_STATUS_OK) << m.name;
    for (const double c : {0x1p-600, 0x1p-200, 0x1p200, 0x1p600}) {
      SCOPED_TRACE(std::string(m.name) + ", target x " + std::to_string(std::log2(c)));
      Matrix out;
      ASSERT_EQ(m.run(d, d.X, times(d.T, c), d.Xnew, out), QMX_STATUS_OK);
      EXPECT_EQ(out, times(base, c));
    }
  }
}

// The map of least norm that the shift picks, computed here another way: B = Z^T (Z Z^T +
// delta I)^-1 T on the design Z = [X, m 1] (m the largest |X|), delta 1e-12 times the mean
// diagonal of Z^T Z, in long double with a Cholesky factor of the rows' Gram matrix.
Matrix reference_shifted_map(const TransferSet& d, bool intercept) {
  const int64_t n = d.rows, q = d.cols, p = d.cols + (intercept ? 1 : 0);
  const long double m = largest(d.X);
  auto z = [&](int64_t i, int64_t j) -> long double { return j < d.cols ? d.X[static_cast<size_t>(i * d.cols + j)] : m; };
  long double trace = 0.0L;
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t j = 0; j < p; ++j) trace += z(i, j) * z(i, j);
  }
  const long double delta = 1e-12L * trace / static_cast<long double>(p);
  std::vector<long double> L(static_cast<size_t>(n * n), 0.0L);
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t k = 0; k <= i; ++k) {
      long double s = i == k ? delta : 0.0L;
      for (int64_t j = 0; j < p; ++j) s += z(i, j) * z(k, j);
      for (int64_t l = 0; l < k; ++l) s -= L[static_cast<size_t>(i * n + l)] * L[static_cast<size_t>(k * n + l)];
      L[static_cast<size_t>(i * n + k)] = i == k ? std::sqrt(s) : s / L[static_cast<size_t>(k * n + k)];
    }
  }
  std::vector<long double> A(static_cast<size_t>(n * q));
  for (int64_t t = 0; t < q; ++t) {
    for (int64_t i = 0; i < n; ++i) {  // L y = T
      long double s = d.T[static_cast<size_t>(i * q + t)];
      for (int64_t l = 0; l < i; ++l) s -= L[static_cast<size_t>(i * n + l)] * A[static_cast<size_t>(l * q + t)];
      A[static_cast<size_t>(i * q + t)] = s / L[static_cast<size_t>(i * n + i)];
    }
    for (int64_t i = n - 1; i >= 0; --i) {  // L^T a = y
      long double s = A[static_cast<size_t>(i * q + t)];
      for (int64_t l = i + 1; l < n; ++l) s -= L[static_cast<size_t>(l * n + i)] * A[static_cast<size_t>(l * q + t)];
      A[static_cast<size_t>(i * q + t)] = s / L[static_cast<size_t>(i * n + i)];
    }
  }
  std::vector<long double> B(static_cast<size_t>(p * q), 0.0L);  // Z^T A
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t j = 0; j < p; ++j) {
      for (int64_t t = 0; t < q; ++t) B[static_cast<size_t>(j * q + t)] += z(i, j) * A[static_cast<size_t>(i * q + t)];
    }
  }
  Matrix out(static_cast<size_t>(d.new_rows * q));
  for (int64_t r = 0; r < d.new_rows; ++r) {
    for (int64_t t = 0; t < q; ++t) {
      long double s = 0.0L;
      for (int64_t j = 0; j < p; ++j) {
        s += (j < d.cols ? static_cast<long double>(d.Xnew[static_cast<size_t>(r * d.cols + j)]) : m) *
             B[static_cast<size_t>(j * q + t)];
      }
      out[static_cast<size_t>(r * q + t)] = static_cast<double>(s);
    }
  }
  return out;
}

// A constant column v beside the data, after its columns or before them (in the new rows and
// the target too).
TransferSet with_constant(const TransferSet& d, double v, bool before = false) {
  TransferSet e{d.rows, d.cols + 1, d.new_rows, {}, {}, {}};
  auto widen = [&](const Matrix& m, int64_t rows) {
    Matrix w;
    for (int64_t i = 0; i < rows; ++i) {
      if (before) w.push_back(v);
      w.insert(w.end(), m.begin() + i * d.cols, m.begin() + (i + 1) * d.cols);
      if (!before) w.push_back(v);
    }
    return w;
  };
  e.X = widen(d.X, d.rows);
  e.T = widen(d.T, d.rows);
  e.Xnew = widen(d.Xnew, d.new_rows);
  return e;
}

// Within the shifted solve's own conditioning. Solved through the normal equations in doubles,
// whose directions beyond the rows are rounding that the shift of 1e-12 weighs as data, it
// was 1e-5 off on 30 x 80. A repeated row leaves the rows' Gram matrix singular too, and the
// shift lifts it: with 600 columns the shift lies below the worst case of the rows' long
// sums, which sent the fit to the normal equations (6e-5 off), but above what they rounded.
// A constant column beside the rest is collinear with the intercept's; the shifted solve
// answers it, within 1e-8 of the largest value, the constant's. (A spectral column to 0.5 %
// of its own spread: the rows' Gram matrix holds the constant's square to its last bit beside
// a shift of 1e-12 of it.)
TEST(WideTransfer, TransferredRowsAreThoseOfTheShiftedSolve) {
  struct Case {
    const char* name;
    int64_t cols;
    bool repeat_row;
    double constant;  // a constant column beside the rest, 0 for none
    double tolerance;
  };
  const Case cases[] = {
      {"30 x 80", 80, false, 0.0, 1e-9},
      {"30 x 80, a repeated row", 80, true, 0.0, 1e-9},
      {"30 x 600, a repeated row", 600, true, 0.0, 1e-9},
      {"30 x 80 beside a constant column of 1e5", 80, false, 1e5, 1e-8},
      {"30 x 80 beside a constant column of 1e6", 80, false, 1e6, 1e-8},
      {"30 x 300 beside a constant column of 1e6", 300, false, 1e6, 1e-8},
  };
  for (const Case& c : cases) {
    TransferSet d = transfer_set(30, c.cols, 6, 7);
    if (c.repeat_row) {
      std::copy(d.X.begin(), d.X.begin() + c.cols, d.X.begin() + c.cols);
      std::copy(d.T.begin(), d.T.begin() + c.cols, d.T.begin() + c.cols);
    }
    if (c.constant != 0.0) d = with_constant(d, c.constant);
    for (const int intercept : {1, 0}) {
      SCOPED_TRACE(std::string(c.name) + (intercept ? ", with intercept" : ", without intercept"));
      Matrix out;
      ASSERT_EQ(ds(intercept, 0.0)(d, d.X, d.T, d.Xnew, out), QMX_STATUS_OK);
      EXPECT_LE(moved(out, 1.0, reference_shifted_map(d, intercept != 0)), c.tolerance);
    }
  }
}

// The largest difference of out from base over the spread of base's values.
double moved_of_spread(const Matrix& out, const Matrix& base) {
  const auto [lo, hi] = std::minmax_element(base.begin(), base.end());
  double d = 0.0;
  for (size_t e = 0; e < base.size(); ++e) d = std::max(d, std::fabs(out[e] - base[e]));
  return d / (*hi - *lo);
}

// Every value one ulp up or down, at random.
Matrix nudged(const Matrix& m, uint64_t seed) {
  Stream s{seed};
  const double up = std::numeric_limits<double>::infinity();
  Matrix out = m;
  for (double& v : out) v = std::nextafter(v, s.uniform() < 0.5 ? -up : up);
  return out;
}

// 10 spectra of 200 points beside a constant column of 1e6 (a set-point), or with one column
// on such an offset (a pressure in Pa, a time stamp). A constant column is collinear with the
// intercept's, and the shifted solve answers it. The rows' Gram matrix then holds a part 1e12
// times the rest, which the first pivot takes out; judged by the worst case of the rows' long
// sums, the later pivots counted as rounding although the shift lifts them well above what
// the sums rounded, and every fit here refused with 7. With the offset the transferred rows
// hold still under a one-ulp nudge of X, against their whole spread. (Not to the last bits
// within each column: the Gram entries hold the large column's square to its last bit, beside
// a shift of 1e-12 of it, and a column's weak directions follow that rounding; here below 1 %
// of a column's own spread.)
TEST(WideTransfer, AConstantOrOffsetColumnBesideTheSpectraFits) {
  const TransferSet d = transfer_set(10, 200, 4, 31);
  struct Method {
    const char* name;
    Route run;
  };
  const Method methods[] = {{"DS", ds(1, 0.0)}, {"robust DS", robust_ds(0.9)}, {"SAPS", saps()}};
  struct Variant {
    const char* name;
    double constant;  // a constant column beside the spectra
    bool before;      // before them, else after
    double offset;    // an offset on column offset_at
    int64_t offset_at;
  };
  const Variant variants[] = {
      {"a constant column of 1e6 after the spectra", 1e6, false, 0.0, 0},
      {"a constant column of 1e6 before the spectra", 1e6, true, 0.0, 0},
      {"column 100 on an offset of 1e6", 0.0, false, 1e6, 100},
      {"column 0 on an offset of 1e6", 0.0, false, 1e6, 0},
  };
  for (const Variant& v : variants) {
    TransferSet e = v.constant != 0.0 ? with_constant(d, v.constant, v.before) : d;
    if (v.offset != 0.0) {
      for (Matrix* m : {&e.X, &e.T}) {
        for (int64_t i = 0; i < e.rows; ++i) (*m)[static_cast<size_t>(i * e.cols + v.offset_at)] += v.offset;
      }
      for (int64_t i = 0; i < e.new_rows; ++i) e.Xnew[static_cast<size_t>(i * e.cols + v.offset_at)] += v.offset;
    }
    for (const Method& m : methods) {
      SCOPED_TRACE(std::string(m.name) + ", " + v.name);
      Matrix out;
      const qmx_status_t status = m.run(e, e.X, e.T, e.Xnew, out);
      EXPECT_EQ(status, QMX_STATUS_OK);
      if (status != QMX_STATUS_OK) continue;
      for (const double x : out) ASSERT_TRUE(std::isfinite(x));
      if (v.offset != 0.0) {
        Matrix moved_rows;
        ASSERT_EQ(m.run(e, nudged(e.X, 5), e.T, e.Xnew, moved_rows), QMX_STATUS_OK);
        EXPECT_LE(moved_of_spread(moved_rows, out), 1e-6);
      }
    }
  }
}

// Regular normal equations (more rows than columns, or small windows) are eliminated as they
// were: the transferred rows keep every bit (values from the build before singular systems
// were judged at rounding level).
TEST(RegularTransfer, KeepTheirAnswers) {
  const TransferSet d = transfer_set(40, 30, 2, 5);
  struct Case {
    const char* name;
    Route run;
    std::vector<double> expected;  // the two new rows, columns 0, 14 and 29
  };
  const Case cases[] = {
      {"DS with intercept",
       ds(1, 0.0),
       {0x1.556d303819e66p-2, 0x1.17ce16c147d9p-1, 0x1.7627c895ac227p-2,
        0x1.6d69ccd26a7a1p-2, 0x1.0a7563ababb88p-1, 0x1.7bac469a639efp-2}},
      {"DS without intercept",
       ds(0, 0.0),
       {0x1.5568e8715a3edp-2, 0x1.17cc41b2067dcp-1, 0x1.7624c00e12c7p-2,
        0x1.6d8011b4e2a8fp-2, 0x1.0a7eebffddd76p-1, 0x1.7bbc0e9347b0cp-2}},
      {"DS with a ridge",
       ds(1, 0.05),
       {0x1.53d258cf193b5p-2, 0x1.1bbe4d3d22029p-1, 0x1.7178118b4cfe8p-2,
        0x1.733bd1b001e3cp-2, 0x1.09660dc4e3288p-1, 0x1.6fa695bc6369p-2}},
      {"robust DS",
       robust_ds(0.9),
       {0x1.556d303824df2p-2, 0x1.17ce16c14b79cp-1, 0x1.7627c895aea19p-2,
        0x1.6d69ccd26a466p-2, 0x1.0a7563aba9abbp-1, 0x1.7bac469a6445dp-2}},
      {"piecewise DS",
       pds(5),
       {0x1.556d30381cfbp-2, 0x1.17ce16c1470dap-1, 0x1.7627c895a9179p-2,
        0x1.6d69ccd267e05p-2, 0x1.0a7563abaef77p-1, 0x1.7bac469a64c5ap-2}},
  };
  for (const Case& c : cases) {
    Matrix out;
    ASSERT_EQ(c.run(d, d.X, d.T, d.Xnew, out), QMX_STATUS_OK) << c.name;
    std::vector<double> got;
    for (int64_t r = 0; r < 2; ++r) {
      for (const int64_t j : {0, 14, 29}) got.push_back(out[static_cast<size_t>(r * d.cols + j)]);
    }
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

// A shift too small to lift a singular system still fails with 7 and the same message: equal
// columns, on more rows than columns and on fewer, whose normal matrix is singular to the last bit.
TEST(WideTransfer, AShiftThatCannotLiftTheSystemFails) {
  struct Shape {
    int64_t rows, cols;
  };
  for (const Shape shape : {Shape{4, 2}, Shape{3, 6}}) {
    const Matrix X(static_cast<size_t>(shape.rows * shape.cols), 1.0);
    Matrix T(X.size());
    for (size_t e = 0; e < T.size(); ++e) T[e] = static_cast<double>(e);
    for (const char* method :
         {"preprocessing.transfer.direct_standardization", "preprocessing.transfer.robust_direct_standardization"}) {
      SCOPED_TRACE(std::string(method) + ", " + std::to_string(shape.rows) + " x " + std::to_string(shape.cols));
      qmx_context_s* ctx = nullptr;
      ASSERT_EQ(qmx_context_create(&ctx), QMX_STATUS_OK);
      int32_t index = -1;
      ASSERT_EQ(qmx_method_find(method, &index), QMX_STATUS_OK);
      qmx_params_s* params = nullptr;
      ASSERT_EQ(qmx_params_create(ctx, index, &params), QMX_STATUS_OK);
      ASSERT_EQ(qmx_params_set_double(params, "ridge", 1e-300), QMX_STATUS_OK);
      ASSERT_EQ(qmx_params_set_bool(params, "fit_intercept", 0), QMX_STATUS_OK);
      qmx_estimator_s* est = nullptr;
      ASSERT_EQ(qmx_estimator_create(ctx, method, params, &est), QMX_STATUS_OK);
      qmx_params_destroy(params);
      qmx_matrix_view_t vx = view(X, shape.rows, shape.cols), vt = view(T, shape.rows, shape.cols);
      qmx_fit_inputs_v1_t inputs{};
      inputs.struct_size = sizeof(inputs);
      inputs.X = &vx;
      inputs.target_domain = &vt;
      EXPECT_EQ(qmx_estimator_fit(ctx, est, &inputs), QMX_STATUS_NUMERICAL_FAILURE);
      EXPECT_EQ(std::string(qmx_context_last_error(ctx)),
                std::string("qmx_estimator_fit failed for method '") + method + "': numerical failure");
      qmx_estimator_destroy(est);
      qmx_context_destroy(ctx);
    }
  }
}


// Two standards 1e-6 apart: the second is the first measured again on a baseline 1e-6 higher,
// and the target instrument's readings of them differ by its own noise. The rows' Gram matrix
// holds their difference only to what forming it rounds: the transferred rows came out 1e-4
// (with intercept) and 2e-5 (without) of their spread off the map. Reference: the shifted map
// of least norm in mpmath at 160 bits on the same doubles (gen_transfer_repeated.py), which a
// one-ulp nudge of X moves by 3e-10 and 1.3e-9. With more columns than rows robust DS keeps
// every row, so it gives the same map.
TEST(WideTransfer, StandardsMeasuredTwiceGiveTheMapIn160Bits) {
  namespace fx = fixtures::transfer_repeated;
  const TransferSet d{fx::kRows, fx::kCols, fx::kNew, Matrix(std::begin(fx::kX), std::end(fx::kX)),
                      Matrix(std::begin(fx::kT), std::end(fx::kT)), Matrix(std::begin(fx::kXnew), std::end(fx::kXnew))};
  const Matrix with_intercept(std::begin(fx::kMapWithIntercept), std::end(fx::kMapWithIntercept));
  const Matrix without_intercept(std::begin(fx::kMapWithoutIntercept), std::end(fx::kMapWithoutIntercept));
  struct Case {
    const char* name;
    Route run;
    const Matrix& expected;
  };
  const Case cases[] = {
      {"DS with intercept", ds(1, 0.0), with_intercept},
      {"DS without intercept", ds(0, 0.0), without_intercept},
      {"robust DS", robust_ds(0.9), with_intercept},
  };
  for (const Case& c : cases) {
    Matrix out;
    ASSERT_EQ(c.run(d, d.X, d.T, d.Xnew, out), QMX_STATUS_OK) << c.name;
    EXPECT_LE(moved_of_spread(out, c.expected), 1e-8) << c.name;
  }
}

// A standard measured twice, in the ways a repeat differs: a baseline, a gain, noise of 1e-6, or
// not at all, each read by the target instrument with its own noise. The map is determined
// (the shift lifts what the two rows do not separate), and a one-ulp nudge of X must leave the
// transferred rows where they were; through the rows' Gram matrix it moved them by up to 2e-4
// of their spread, the rounding of that matrix against the rows' small difference.
TEST(WideTransfer, StandardsMeasuredTwiceHoldStillUnderANudge) {
  struct Repeat {
    const char* name;
    double offset, gain, noise;
  };
  const Repeat repeats[] = {
      {"a baseline 1e-6 higher", 1e-6, 1.0, 0.0},
      {"a gain of 1 + 1e-6", 0.0, 1.0 + 1e-6, 0.0},
      {"noise of 1e-6", 0.0, 1.0, 1e-6},
      {"an exact repeat", 0.0, 1.0, 0.0},
  };
  struct Method {
    const char* name;
    Route run;
  };
  const Method methods[] = {{"DS", ds(1, 0.0)}, {"DS without intercept", ds(0, 0.0)}, {"robust DS", robust_ds(0.9)},
                            {"SAPS", saps()}};
  for (const Repeat& r : repeats) {
    TransferSet d = transfer_set(30, 80, 6, 41);
    Stream s{43};
    for (int64_t j = 0; j < d.cols; ++j) {
      d.X[static_cast<size_t>(d.cols + j)] = d.X[static_cast<size_t>(j)] * r.gain + r.offset + r.noise * s.normal();
      d.T[static_cast<size_t>(d.cols + j)] = d.T[static_cast<size_t>(j)] + 1e-3 * s.normal();
    }
    for (const Method& m : methods) {
      SCOPED_TRACE(std::string(m.name) + ", " + r.name);
      Matrix out, moved_rows;
      ASSERT_EQ(m.run(d, d.X, d.T, d.Xnew, out), QMX_STATUS_OK);
      ASSERT_EQ(m.run(d, nudged(d.X, 9), d.T, d.Xnew, moved_rows), QMX_STATUS_OK);
      EXPECT_LE(moved_of_spread(moved_rows, out), 1e-8);
    }
  }
}

// A tall transfer pair: 60 spectra of 60 points, each measured 34 times with noise of 1e-4
// (2040 rows), the target instrument's view of them with noise of its own, and six new spectra.
TransferSet stacked_set() {
  const TransferSet base = transfer_set(60, 60, 6, 17);
  const int64_t copies = 34;
  TransferSet d{base.rows * copies, base.cols, base.new_rows, {}, {}, base.Xnew};
  Stream s{19};
  for (int64_t c = 0; c < copies; ++c) {
    for (const double v : base.X) d.X.push_back(v + 1e-4 * s.normal());
  }
  d.T.resize(d.X.size());
  for (size_t e = 0; e < d.X.size(); ++e) d.T[e] = 1.05 * d.X[e] + 0.02 + 2e-4 * s.normal();
  return d;
}

// count columns of value v inserted at column `at` of the rows x cols matrix m.
Matrix widened(const Matrix& m, int64_t rows, int64_t cols, int64_t at, int64_t count, double v) {
  Matrix w;
  for (int64_t i = 0; i < rows; ++i) {
    const auto row = m.begin() + i * cols;
    w.insert(w.end(), row, row + at);
    w.insert(w.end(), static_cast<size_t>(count), v);
    w.insert(w.end(), row + at, row + cols);
  }
  return w;
}

// Columns of value v inserted at column `at` of X, T and the new rows.
TransferSet with_columns(const TransferSet& d, int64_t at, int64_t count, double v) {
  return {d.rows,
          d.cols + count,
          d.new_rows,
          widened(d.X, d.rows, d.cols, at, count, v),
          widened(d.T, d.rows, d.cols, at, count, v),
          widened(d.Xnew, d.new_rows, d.cols, at, count, v)};
}

// A set-point column (273.15, or a block of five) beside tall spectra is collinear with the
// intercept's. An offset of 1e6 on one column leaves a spread the normal matrix cannot hold
// beside its square, though the design holds it. The normal matrix held those squares to their
// last bits against a shift of 1e-12 of them, and its last pivot fell within its rounding: all
// three fits answered 7. All of them fit the least-squares map: a set-point column adds nothing
// to it on rows that keep the set-point (its target column is the set-point itself), and the
// shift, 1e-12 of the offset column's square, swamped the spectra's small directions (the
// shifted map's rows lie 5e-8 of the whole spread but a third of a column's own spread off it).
// Neither moves under a one-ulp nudge of X, and both scale exactly with the data.
TEST(TallTransfer, ASetPointColumnBesideStackedSpectraFits) {
  const TransferSet stacked = stacked_set();
  struct Variant {
    const char* name;
    int64_t columns;  // set-point columns inserted at column 20
    double offset;    // added to column 3 of X, T and the new rows
  };
  const Variant variants[] = {
      {"a column of 273.15", 1, 0.0},
      {"a block of five columns of 273.15", 5, 0.0},
      {"1e6 added to column 3", 0, 1e6},
      {"a column of 273.15 and 1e6 added to column 3", 1, 1e6},
  };
  struct Method {
    const char* name;
    Route run;
  };
  const Method methods[] = {{"DS", ds(1, 0.0)}, {"robust DS", robust_ds(0.9)}, {"SAPS", saps()}};
  for (const Variant& v : variants) {
    TransferSet spectra = stacked;
    if (v.offset != 0.0) {
      for (Matrix* m : {&spectra.X, &spectra.T}) {
        for (int64_t i = 0; i < spectra.rows; ++i) (*m)[static_cast<size_t>(i * spectra.cols + 3)] += v.offset;
      }
      for (int64_t i = 0; i < spectra.new_rows; ++i) spectra.Xnew[static_cast<size_t>(i * spectra.cols + 3)] += v.offset;
    }
    const TransferSet d = with_columns(spectra, 20, v.columns, 273.15);
    const Matrix nudged_x = nudged(d.X, 23);
    for (const Method& m : methods) {
      SCOPED_TRACE(std::string(m.name) + ", " + v.name);
      Matrix out, moved_rows;
      ASSERT_EQ(m.run(d, d.X, d.T, d.Xnew, out), QMX_STATUS_OK);
      ASSERT_EQ(m.run(d, nudged_x, d.T, d.Xnew, moved_rows), QMX_STATUS_OK);
      EXPECT_LE(moved_of_spread(moved_rows, out), 1e-9);
      // SAPS's scores are combinations of X's columns and a constant: its map is DS's.
      if (std::string(m.name) != "robust DS") {
        const Matrix reference =
            widened(advanced_test::least_squares_map(spectra.X, spectra.T, spectra.rows, spectra.cols, spectra.Xnew,
                                                     spectra.new_rows),
                    spectra.new_rows, spectra.cols, 20, v.columns, 273.15);
        EXPECT_LE(moved_of_spread(out, reference), 1e-9);
      }
      if (std::string(m.name) == "DS") {
        for (const int k : {-300, 300}) {
          Matrix scaled_out;
          ASSERT_EQ(m.run(d, times(d.X, std::ldexp(1.0, k)), times(d.T, std::ldexp(1.0, k)),
                          times(d.Xnew, std::ldexp(1.0, k)), scaled_out),
                    QMX_STATUS_OK);
          EXPECT_EQ(scaled_out, times(out, std::ldexp(1.0, k))) << "2^" << k;
        }
      }
    }
  }
}

// The largest difference of out from base over the spread of base's column, the worst column.
double moved_of_column_spread(const Matrix& out, const Matrix& base, int64_t cols) {
  const int64_t rows = static_cast<int64_t>(base.size()) / cols;
  double worst = 0.0;
  for (int64_t j = 0; j < cols; ++j) {
    double lo = base[static_cast<size_t>(j)], hi = lo, d = 0.0;
    for (int64_t i = 0; i < rows; ++i) {
      const size_t e = static_cast<size_t>(i * cols + j);
      lo = std::min(lo, base[e]);
      hi = std::max(hi, base[e]);
      d = std::max(d, std::fabs(out[e] - base[e]));
    }
    worst = std::max(worst, d / (hi - lo));
  }
  return worst;
}

// Tall pairs the data determine, whose normal matrix squares what a near-copied channel or
// columns in mixed units leave of a direction. At ridge 0 the map is solved from [X, 1] itself,
// SAPS's too (its scores are combinations of X's columns and a constant, so its fitted rows are
// DS's): the shifted normal matrix had left SAPS 3e-4 of a column's spread off the least-squares
// map beside a copy 1e-10 apart and 0.67 off with columns in units 1e-6 .. 1e6, piecewise DS
// 8e-5 off beside a copy 1e-11 apart. A ridge of 1e-14 on such a pair is served, not refused.
// With the target 1e7 times its smallest spread from zero the normal matrix still kept half its
// digits at every pivot, but [X, 1]'T lost the spread under the offset: DS came out 1e-6,
// piecewise DS 9e-8 of a column's spread off the map.
// Reference: the map in mpmath at 200 bits on the same doubles (gen_transfer_design_lsq.py);
// the rows must lie within max(1e-9, 5 times what a one-ulp nudge of X moves it) of it, over
// each target column's spread. A target far from zero holds its spread only to what its values
// round: a backward-stable solve reads them to within gamma_(rows unknowns) of themselves, so
// the rows may also lie rows x unknowns times what a one-ulp nudge of T moves the map.
TEST(TallTransfer, NearCopiesAndMixedUnitsGiveTheLeastSquaresMap) {
  namespace fx = fixtures::transfer_design_lsq;
  struct Case {
    const char* name;
    const double *X, *T, *Xnew, *ds, *pds;
    double ridge, ds_moves, pds_moves, ds_moves_t, pds_moves_t;
  };
  const Case cases[] = {
      {"a copy 1e-10 apart", fx::kCopy10X, fx::kCopy10T, fx::kCopy10Xnew, fx::kCopy10Ds, fx::kCopy10Pds,
       fx::kCopy10Ridge, fx::kCopy10DsMoves, fx::kCopy10PdsMoves, fx::kCopy10DsMovesT, fx::kCopy10PdsMovesT},
      {"a copy 1e-11 apart", fx::kCopy11X, fx::kCopy11T, fx::kCopy11Xnew, fx::kCopy11Ds, fx::kCopy11Pds,
       fx::kCopy11Ridge, fx::kCopy11DsMoves, fx::kCopy11PdsMoves, fx::kCopy11DsMovesT, fx::kCopy11PdsMovesT},
      {"columns in units 1e-6 .. 1e6", fx::kUnitsX, fx::kUnitsT, fx::kUnitsXnew, fx::kUnitsDs, fx::kUnitsPds,
       fx::kUnitsRidge, fx::kUnitsDsMoves, fx::kUnitsPdsMoves, fx::kUnitsDsMovesT, fx::kUnitsPdsMovesT},
      {"a copy 1e-10 apart at ridge 1e-14", fx::kTinyRidgeX, fx::kTinyRidgeT, fx::kTinyRidgeXnew, fx::kTinyRidgeDs,
       fx::kTinyRidgePds, fx::kTinyRidgeRidge, fx::kTinyRidgeDsMoves, fx::kTinyRidgePdsMoves, fx::kTinyRidgeDsMovesT,
       fx::kTinyRidgePdsMovesT},
      {"columns in units 1e-6 .. 1e6, the target 1e7 spreads from zero", fx::kFarTargetX, fx::kFarTargetT,
       fx::kFarTargetXnew, fx::kFarTargetDs, fx::kFarTargetPds, fx::kFarTargetRidge, fx::kFarTargetDsMoves,
       fx::kFarTargetPdsMoves, fx::kFarTargetDsMovesT, fx::kFarTargetPdsMovesT},
  };
  const int64_t n = fx::kRows, p = fx::kCols, k = fx::kNew;
  for (const Case& c : cases) {
    const TransferSet d{n, p, k, Matrix(c.X, c.X + n * p), Matrix(c.T, c.T + n * p), Matrix(c.Xnew, c.Xnew + k * p)};
    struct Method {
      const char* name;
      Route run;
      const double* reference;
      double moves, moves_t;
      int64_t unknowns;
    };
    const Method methods[] = {{"DS", ds(1, c.ridge), c.ds, c.ds_moves, c.ds_moves_t, p + 1},
                              {"piecewise DS", pds(5, c.ridge), c.pds, c.pds_moves, c.pds_moves_t, 6},
                              {"SAPS", saps(c.ridge), c.ds, c.ds_moves, c.ds_moves_t, p + 1}};
    for (const Method& m : methods) {
      SCOPED_TRACE(std::string(m.name) + ", " + c.name);
      Matrix out;
      ASSERT_EQ(m.run(d, d.X, d.T, d.Xnew, out), QMX_STATUS_OK);
      for (int64_t j = 0; j < p; ++j) {
        double lo = d.T[static_cast<size_t>(j)], hi = lo, worst = 0.0;
        for (int64_t i = 0; i < n; ++i) {
          lo = std::min(lo, d.T[static_cast<size_t>(i * p + j)]);
          hi = std::max(hi, d.T[static_cast<size_t>(i * p + j)]);
        }
        for (int64_t i = 0; i < k; ++i) {
          const size_t e = static_cast<size_t>(i * p + j);
          worst = std::max(worst, std::fabs(out[e] - m.reference[e]));
        }
        const double read_t = static_cast<double>(n * m.unknowns) * m.moves_t;
        EXPECT_LE(worst / (hi - lo), std::max({1e-9, 5.0 * m.moves, read_t})) << "column " << j;
      }
    }
  }
}

// A ridge of 1e-12 on 12 standards of 40 points. The ridge lifts what the standards do not
// hold, and the normal matrix holds those pivots only to its rounding, about 1e-14 against the
// ridge: eliminated there, the transferred rows came out 3e-4 of a column's spread off the
// ridge's map, and a one-ulp nudge of X moved them as much; with columns in units 1e-8 .. 1e8
// the fit refused with 7, and a set-point column beside the spectra moved by 19 spreads under
// the nudge. Reference: the map in mpmath at 160 bits on the same doubles
// (gen_transfer_tiny_ridge.py), with the move a nudge gives it. Where that move is at most 1e-7
// the rows must lie within max(1e-6, 20 times it) of the reference; beyond it (one standard 1.3
// times another, without intercept) a nudge must move them less than 1e-6. With more columns
// than rows robust DS keeps every row and gives the same map. The tall variant (12 rows, eight
// columns, two of them equal) is solved from the design's own QR.
TEST(TinyRidgeTransfer, TheMapIsTheRidgeSystemIn160Bits) {
  namespace fx = fixtures::transfer_tiny_ridge;
  const int64_t n = fx::kRows, p = fx::kCols;
  const Matrix X0(std::begin(fx::kX), std::end(fx::kX));
  const Matrix Xnew0(std::begin(fx::kXnew), std::end(fx::kXnew));
  // The target instrument's readings of X (columns [0, cols) of the base).
  auto target = [&](const Matrix& X, int64_t cols) {
    Matrix T(X.size());
    for (int64_t i = 0; i < n; ++i) {
      for (int64_t j = 0; j < cols; ++j) {
        const size_t e = static_cast<size_t>(i * cols + j);
        T[e] = 1.04 * X[e] + 0.01 + 0.001 * fx::kNoise[i * p + j];
      }
    }
    return T;
  };
  auto row = [&](Matrix& X, int64_t i) { return X.begin() + i * p; };
  struct Case {
    const char* name;
    TransferSet d;
    const double* expected[2];  // with, without intercept
    double moves[2];
    bool robust;  // robust DS keeps every row
  };
  std::vector<Case> cases;
  auto wide = [&](const char* name, Matrix X, Matrix Xnew, const double* with, double with_moves,
                  const double* without, double without_moves) {
    Matrix T = target(X, p);
    cases.push_back({name, TransferSet{n, p, fx::kNew, std::move(X), std::move(T), std::move(Xnew)}, {with, without},
                     {with_moves, without_moves}, true});
  };
  wide("plain", X0, Xnew0, fx::kPlainWithIntercept, fx::kPlainWithInterceptMoves, fx::kPlainWithoutIntercept,
       fx::kPlainWithoutInterceptMoves);
  {
    Matrix X = X0;
    std::copy(row(X, 2), row(X, 3), row(X, 5));
    wide("a standard repeated", X, Xnew0, fx::kRepeatedWithIntercept, fx::kRepeatedWithInterceptMoves,
         fx::kRepeatedWithoutIntercept, fx::kRepeatedWithoutInterceptMoves);
  }
  {
    Matrix X = X0;
    for (int64_t j = 0; j < p; ++j) X[static_cast<size_t>(7 * p + j)] = 1.3 * X[static_cast<size_t>(3 * p + j)];
    wide("one standard 1.3 times another", X, Xnew0, fx::kCollinearWithIntercept, fx::kCollinearWithInterceptMoves,
         fx::kCollinearWithoutIntercept, fx::kCollinearWithoutInterceptMoves);
  }
  {
    Matrix X = X0;
    for (int64_t j = 0; j < p; ++j) {
      const double a = X[static_cast<size_t>(j)], b = X[static_cast<size_t>(p + j)];
      X[static_cast<size_t>(2 * p + j)] = a + 2.0 * (b - a);
    }
    wide("three standards on a line", X, Xnew0, fx::kLineWithIntercept, fx::kLineWithInterceptMoves,
         fx::kLineWithoutIntercept, fx::kLineWithoutInterceptMoves);
  }
  {
    Matrix X = X0, Xnew = Xnew0;
    for (Matrix* m : {&X, &Xnew}) {
      for (size_t i = 0; i < m->size() / static_cast<size_t>(p); ++i) {
        (*m)[i * static_cast<size_t>(p) + 10] = 273.15;
        (*m)[i * static_cast<size_t>(p) + 30] = 101.325;
      }
    }
    wide("two set-point columns", X, Xnew, fx::kSetpointWithIntercept, fx::kSetpointWithInterceptMoves,
         fx::kSetpointWithoutIntercept, fx::kSetpointWithoutInterceptMoves);
  }
  {
    Matrix X = X0, Xnew = Xnew0, T = target(X0, p);
    for (Matrix* m : {&X, &Xnew, &T}) {
      for (size_t e = 0; e < m->size(); ++e) (*m)[e] *= fx::kUnits[e % static_cast<size_t>(p)];
    }
    cases.push_back({"columns in units 1e-8 .. 1e8", TransferSet{n, p, fx::kNew, X, T, Xnew},
                     {fx::kUnitsWithIntercept, fx::kUnitsWithoutIntercept},
                     {fx::kUnitsWithInterceptMoves, fx::kUnitsWithoutInterceptMoves}, true});
  }
  {
    const int64_t c = fx::kTallCols;
    Matrix X, Xnew;
    for (int64_t i = 0; i < n; ++i) X.insert(X.end(), X0.begin() + i * p, X0.begin() + i * p + c);
    for (int64_t i = 0; i < fx::kNew; ++i) Xnew.insert(Xnew.end(), Xnew0.begin() + i * p, Xnew0.begin() + i * p + c);
    for (Matrix* m : {&X, &Xnew}) {
      for (size_t i = 0; i < m->size() / static_cast<size_t>(c); ++i) (*m)[i * c + 3] = (*m)[i * c + 2];
    }
    Matrix T = target(X, c);
    cases.push_back({"12 x 8, two columns equal", TransferSet{n, c, fx::kNew, X, T, Xnew},
                     {fx::kTallWithIntercept, fx::kTallWithoutIntercept},
                     {fx::kTallWithInterceptMoves, fx::kTallWithoutInterceptMoves}, false});
  }
  for (const Case& c : cases) {
    for (const int intercept : {1, 0}) {
      struct Method {
        const char* name;
        Route run;
      };
      const Route robust = route<qmx_pp_robust_direct_standardization_handle_t>(
          [&](auto** h) {
            return qmx_domain_adaptation_robust_direct_standardization_create(h, intercept, fx::kRidge, 0.9, 3);
          },
          qmx_domain_adaptation_robust_direct_standardization_fit,
          qmx_domain_adaptation_robust_direct_standardization_transform,
          qmx_domain_adaptation_robust_direct_standardization_destroy);
      std::vector<Method> methods{{"DS", ds(intercept, fx::kRidge)}};
      if (c.robust) methods.push_back({"robust DS", robust});
      const int k = intercept != 0 ? 0 : 1;
      const Matrix expected(c.expected[k], c.expected[k] + c.d.new_rows * c.d.cols);
      for (const Method& m : methods) {
        SCOPED_TRACE(std::string(m.name) + ", " + c.name + (intercept ? ", with intercept" : ", without intercept"));
        Matrix out, moved_rows;
        ASSERT_EQ(m.run(c.d, c.d.X, c.d.T, c.d.Xnew, out), QMX_STATUS_OK);
        ASSERT_EQ(m.run(c.d, nudged(c.d.X, 5), c.d.T, c.d.Xnew, moved_rows), QMX_STATUS_OK);
        if (c.moves[k] <= 1e-7) {
          EXPECT_LE(moved_of_column_spread(out, expected, c.d.cols), std::max(1e-6, 20.0 * c.moves[k]));
        } else {
          EXPECT_LE(moved_of_column_spread(moved_rows, out, c.d.cols), 1e-6);
        }
      }
    }
  }
}

}  // namespace
