// Shared pieces of the operator-moment tests: moment sets of test data, the comparison of
// transformed statistics with those of a materialized X', and the documented transforms
// written as plain loops (the sums in their documented order), for bit-for-bit checks.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "models/model.hpp"
#include "numerics/banded.hpp"
#include "sweep/moment_stats.hpp"
#include "sweep/moments_test_support.hpp"
#include "zad/banded_operator.hpp"
#include "zad/operator_kernels.hpp"

namespace zad_moments_test {

using qmx::core::MomentStats;

// The all-row statistics and those of each fold's held-out rows (fold(i) = i * K / n).
struct MomentSet {
  MomentStats all;
  std::vector<MomentStats> folds;
};

inline MomentSet moment_set(const double* X, const double* Y, int64_t n, int64_t p, int64_t q, int64_t K) {
  MomentSet set;
  qmx::core::Context ctx;
  const qmx_matrix_view_t x = moments_test::view(X, n, p);
  const qmx_matrix_view_t y = moments_test::view(Y, n, q);
  EXPECT_EQ(qmx::core::compute_moments(&ctx, x, y, set.all), QMX_STATUS_OK) << ctx.error;
  for (int64_t f = 0; f < K; ++f) {
    std::vector<int64_t> rows;
    for (int64_t i = 0; i < n; ++i) {
      if (i * K / n == f) rows.push_back(i);
    }
    set.folds.emplace_back();
    EXPECT_EQ(qmx::core::compute_moments_subset(&ctx, x, y, rows.data(), static_cast<int64_t>(rows.size()),
                                                set.folds.back()),
              QMX_STATUS_OK)
        << ctx.error;
  }
  return set;
}

// Test data whose columns have small non-zero means: the centred parts keep their digits
// and the column sums stay clear of zero.
struct Data {
  int64_t n, p, q;
  std::vector<double> X, Y;
};

inline Data data(int64_t n, int64_t p, int64_t q, uint64_t seed) {
  Data d{n, p, q, moments_test::uniform(static_cast<size_t>(n * p), seed),
         moments_test::uniform(static_cast<size_t>(n * q), seed + 1)};
  for (double& v : d.X) v += 0.1;
  for (double& v : d.Y) v += 0.1;
  return d;
}

inline double max_abs(const std::vector<double>& v) {
  double m = 0.0;
  for (double x : v) m = std::max(m, std::fabs(x));
  return m;
}

// The transformed record against the statistics of the materialized X' with the same Y:
// every X field within tol of the larger of its own largest magnitude and that of the
// untransformed field (a detrended x_sum vanishes in exact arithmetic, so an element-wise
// relative test would fail on rounding); the Y fields are copied, so they match exactly.
inline void expect_transformed(const MomentStats& got, const MomentStats& want, const MomentStats& raw, double tol,
                               const std::string& what) {
  ASSERT_EQ(got.n, want.n) << what;
  ASSERT_EQ(got.p, want.p) << what;
  ASSERT_EQ(got.q, want.q) << what;
  const auto field = [&](const std::vector<double>& g, const std::vector<double>& w, const std::vector<double>& r,
                         const char* name) {
    ASSERT_EQ(g.size(), w.size()) << what << " " << name;
    const double scale = std::max(max_abs(w), max_abs(r));
    size_t worst = 0;
    for (size_t i = 1; i < g.size(); ++i) {
      if (std::fabs(g[i] - w[i]) > std::fabs(g[worst] - w[worst])) worst = i;
    }
    if (g.empty()) return;
    EXPECT_LE(std::fabs(g[worst] - w[worst]), tol * scale)
        << what << " " << name << "[" << worst << "] " << g[worst] << " vs " << w[worst];
  };
  field(got.x_sum, want.x_sum, raw.x_sum, "x_sum");
  field(got.xtx, want.xtx, raw.xtx, "xtx");
  field(got.xty, want.xty, raw.xty, "xty");
  field(got.x_mean, want.x_mean, raw.x_mean, "x_mean");
  field(got.cxx, want.cxx, raw.cxx, "cxx");
  field(got.cxy, want.cxy, raw.cxy, "cxy");
  EXPECT_EQ(got.y_sum, want.y_sum) << what;
  EXPECT_EQ(got.yty, want.yty) << what;
  EXPECT_EQ(got.y_mean, want.y_mean) << what;
  EXPECT_EQ(got.cyy, want.cyy) << what;
}

inline void expect_transformed(const MomentSet& got, const MomentSet& want, const MomentSet& raw, double tol,
                               const std::string& what) {
  expect_transformed(got.all, want.all, raw.all, tol, what + " all rows");
  ASSERT_EQ(got.folds.size(), want.folds.size()) << what;
  for (size_t f = 0; f < got.folds.size(); ++f) {
    expect_transformed(got.folds[f], want.folds[f], raw.folds[f], tol, what + " fold " + std::to_string(f));
  }
}

// ------------------------------------------------------------------ plain-loop references

// A record with the input's counts and Y part; the X part, the X shift included, from zeros.
inline MomentStats y_part_of(const MomentStats& in) {
  MomentStats r;
  r.n = in.n;
  r.p = in.p;
  r.q = in.q;
  r.y_shift = in.y_shift;
  r.x_shift.assign(in.x_shift.size(), 0.0);
  r.y_sum = in.y_sum;
  r.yty = in.yty;
  r.x_sum.assign(in.x_sum.size(), 0.0);
  r.xty.assign(in.xty.size(), 0.0);
  r.xtx.assign(in.xtx.size(), 0.0);
  return r;
}

inline MomentStats centred(MomentStats r) {
  EXPECT_EQ(qmx::core::recompute_centered_moments(nullptr, r), QMX_STATUS_OK);
  return r;
}

// An operator applied by its two sides: left(B, c, out) to p x c matrices, right(B, rows,
// out) to rows x p ones; x_sum' = right(x_sum), xty' = left(xty), xtx' = right(left(xtx)),
// and the shift, a row, as x_sum.
template <class Left, class Right>
MomentStats by_sides(const MomentStats& in, Left left, Right right) {
  MomentStats r = y_part_of(in);
  std::vector<double> T(in.xtx.size());
  right(in.x_sum, 1, r.x_sum);
  if (!in.x_shift.empty()) right(in.x_shift, 1, r.x_shift);
  left(in.xty, in.q, r.xty);
  left(in.xtx, in.p, T);
  right(T, in.p, r.xtx);
  return centred(std::move(r));
}

// x -> A x: for each row r and entry (c, a) in stored order.
inline MomentStats banded_reference(const MomentStats& in, const qmx::core::BandedLinearOperator& A) {
  const int64_t p = in.p, q = in.q;
  MomentStats r = y_part_of(in);
  std::vector<double> T(static_cast<size_t>(p * p), 0.0);
  for (int64_t row = 0; row < p; ++row) {
    for (int32_t e = A.row_offsets[row]; e < A.row_offsets[row + 1]; ++e) {
      const int64_t c = A.columns[e];
      const double a = A.values[e];
      r.x_sum[row] += in.x_sum[c] * a;
      if (!in.x_shift.empty()) r.x_shift[row] += in.x_shift[c] * a;
      for (int64_t j = 0; j < q; ++j) r.xty[row * q + j] += in.xty[c * q + j] * a;
      for (int64_t m = 0; m < p; ++m) T[m * p + row] += in.xtx[m * p + c] * a;
    }
  }
  for (int64_t row = 0; row < p; ++row) {
    for (int32_t e = A.row_offsets[row]; e < A.row_offsets[row + 1]; ++e) {
      for (int64_t l = 0; l < p; ++l) r.xtx[row * p + l] += T[A.columns[e] * p + l] * A.values[e];
    }
  }
  return centred(std::move(r));
}

// X -> X M, every sum over k ascending.
inline MomentStats dense_reference(const MomentStats& in, const std::vector<double>& M) {
  const int64_t p = in.p, q = in.q;
  MomentStats r = y_part_of(in);
  std::vector<double> T(static_cast<size_t>(p * p), 0.0);
  for (int64_t i = 0; i < p; ++i) {
    for (int64_t k = 0; k < p; ++k) r.x_sum[i] += M[k * p + i] * in.x_sum[k];
    if (!in.x_shift.empty()) {
      for (int64_t k = 0; k < p; ++k) r.x_shift[i] += M[k * p + i] * in.x_shift[k];
    }
    for (int64_t j = 0; j < q; ++j)
      for (int64_t k = 0; k < p; ++k) r.xty[i * q + j] += M[k * p + i] * in.xty[k * q + j];
    for (int64_t j = 0; j < p; ++j)
      for (int64_t k = 0; k < p; ++k) T[i * p + j] += in.xtx[i * p + k] * M[k * p + j];
  }
  for (int64_t i = 0; i < p; ++i)
    for (int64_t j = 0; j < p; ++j)
      for (int64_t k = 0; k < p; ++k) r.xtx[i * p + j] += M[k * p + i] * T[k * p + j];
  return centred(std::move(r));
}

// W^-1 by single-vector solves: columns gathered for the left solves, rows for the right.
inline MomentStats whittaker_reference(const MomentStats& in, double lambda) {
  const int64_t p = in.p;
  std::vector<double> main(p), off1(p), off2(p), lower(2 * p), d(p), x(p), z(p);
  qmx_second_diff_penalty_pent5(p, main.data(), off1.data(), off2.data(), lambda);
  for (double& v : main) v += 1.0;
  EXPECT_EQ(qmx_banded5_factor_into(lower.data(), d.data(), main.data(), off1.data(), off2.data(), p), QMX_STATUS_OK);
  const auto left = [&](const std::vector<double>& B, int64_t c, std::vector<double>& out) {
    for (int64_t j = 0; j < c; ++j) {
      for (int64_t i = 0; i < p; ++i) x[i] = B[i * c + j];
      qmx_banded5_solve_into(lower.data(), d.data(), p, x.data(), z.data());
      for (int64_t i = 0; i < p; ++i) out[i * c + j] = z[i];
    }
  };
  const auto right = [&](const std::vector<double>& B, int64_t rows, std::vector<double>& out) {
    for (int64_t i = 0; i < rows; ++i) qmx_banded5_solve_into(lower.data(), d.data(), p, &B[i * p], &out[i * p]);
  };
  return by_sides(in, left, right);
}

// P = I - V G^-1 V^T by the documented projections.
inline MomentStats detrend_reference(const MomentStats& in, int32_t degree) {
  const int64_t p = in.p, k = degree + 1;
  const std::vector<double> V = qmx::core::zad::detrend_basis(p, degree);
  std::vector<double> G_inv;
  EXPECT_TRUE(qmx::core::gauss_jordan_inverse(qmx::core::zad::normal_matrix(V, p, k), k, qmx::core::kEpsilon, G_inv));
  const auto left = [&](const std::vector<double>& B, int64_t c, std::vector<double>& out) {
    std::vector<double> S(k * c, 0.0), U(k * c, 0.0);
    for (int64_t i = 0; i < k; ++i)
      for (int64_t j = 0; j < c; ++j)
        for (int64_t r = 0; r < p; ++r) S[i * c + j] += V[r * k + i] * B[r * c + j];
    for (int64_t t = 0; t < k; ++t)
      for (int64_t j = 0; j < c; ++j)
        for (int64_t i = 0; i < k; ++i) U[t * c + j] += G_inv[t * k + i] * S[i * c + j];
    for (int64_t i = 0; i < p; ++i)
      for (int64_t j = 0; j < c; ++j) {
        double fit = 0.0;
        for (int64_t t = 0; t < k; ++t) fit += V[i * k + t] * U[t * c + j];
        out[i * c + j] = B[i * c + j] - fit;
      }
  };
  const auto right = [&](const std::vector<double>& B, int64_t rows, std::vector<double>& out) {
    for (int64_t i = 0; i < rows; ++i) {
      const double* b = &B[i * p];
      std::vector<double> s(k, 0.0), u(k, 0.0);
      for (int64_t j = 0; j < k; ++j)
        for (int64_t l = 0; l < p; ++l) s[j] += V[l * k + j] * b[l];
      for (int64_t t = 0; t < k; ++t)
        for (int64_t j = 0; j < k; ++j) u[t] += G_inv[j * k + t] * s[j];
      for (int64_t l = 0; l < p; ++l) {
        double fit = 0.0;
        for (int64_t t = 0; t < k; ++t) fit += V[l * k + t] * u[t];
        out[i * p + l] = b[l] - fit;
      }
    }
  };
  return by_sides(in, left, right);
}

}  // namespace zad_moments_test
