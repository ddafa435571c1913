// A first row far from the rest (an outlier, a standard, a row in other units). A subset
// computed through the low-level interface stands alone and takes its sums about its own
// first listed row, so rows without the far one keep the digits of their own spread; about
// the data's first row, rows 1, 3, .. of 30 lost up to all of them (cxx 2.0 of itself off
// at + 1e8 in every column).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/method_result.hpp"
#include "sweep/moments_test_support.hpp"
#include "virazo/lowlevel_moments.h"

namespace {

constexpr int64_t kN = 30, kP = 8, kColumn = 2;

struct OutlierCase {
  double offset;
  bool every_column;  // else column kColumn alone
};

const OutlierCase kCases[] = {{1e3, true},  {1e4, false}, {1e4, true}, {1e5, false},
                              {1e6, true},  {1e6, false}, {1e8, true}, {1e8, false}};

std::string name_of(const OutlierCase& c) {
  return "row 0 + " + std::to_string(c.offset) + (c.every_column ? " in every column" : " in one column");
}

// X = 1 +- 0.1, y linear in it plus a little noise, row 0 moved by the case's offset.
struct Set {
  std::vector<double> X, y;
};
Set outlier_set(const OutlierCase& c) {
  Set s;
  s.X = moments_test::uniform(kN * kP, 11501);
  for (double& v : s.X) v = 1.0 + 0.1 * v;
  const std::vector<double> noise = moments_test::uniform(kN, 11502);
  s.y.resize(kN);
  for (int64_t i = 0; i < kN; ++i) {
    double v = 2.0 + 0.01 * noise[i];
    for (int64_t k = 0; k < kP; ++k) v += (s.X[i * kP + k] - 1.0) * (k % 2 == 0 ? 1.0 : -0.5) / (k + 1.0);
    s.y[i] = v;
  }
  for (int64_t k = 0; k < kP; ++k) {
    if (c.every_column || k == kColumn) s.X[k] += c.offset;
  }
  return s;
}

// Centred cross-products of the listed rows of A (a columns wide) with those of B, two passes.
std::vector<double> centred_products(const std::vector<double>& A, int64_t a, const std::vector<double>& B, int64_t b,
                                     const std::vector<int64_t>& rows) {
  const auto mean_of = [&](const std::vector<double>& M, int64_t cols) {
    std::vector<double> m(cols, 0.0);
    for (const int64_t r : rows)
      for (int64_t k = 0; k < cols; ++k) m[k] += M[r * cols + k];
    for (double& v : m) v /= static_cast<double>(rows.size());
    return m;
  };
  const std::vector<double> ma = mean_of(A, a), mb = mean_of(B, b);
  std::vector<double> out(a * b, 0.0);
  for (const int64_t r : rows)
    for (int64_t k = 0; k < a; ++k)
      for (int64_t l = 0; l < b; ++l) out[k * b + l] += (A[r * a + k] - ma[k]) * (B[r * b + l] - mb[l]);
  return out;
}

std::vector<double> diagonal(const std::vector<double>& m, int64_t p) {
  std::vector<double> d(p);
  for (int64_t k = 0; k < p; ++k) d[k] = m[k * p + k];
  return d;
}

// |got(k, l) - want(k, l)| <= tol sqrt(ra(k) rb(l)) with ra, rb the sizes of the rows and columns.
void expect_scaled(const qmx_method_result_s* r, const char* name, const std::vector<double>& want,
                   const std::vector<double>& ra, const std::vector<double>& rb, const std::string& what) {
  const double* got = nullptr;
  int64_t rows = 0, cols = 0;
  ASSERT_EQ(qmx_method_result_get_double_matrix(r, name, &got, &rows, &cols), QMX_STATUS_OK) << name;
  ASSERT_EQ(static_cast<size_t>(rows * cols), ra.size() * rb.size()) << what << " " << name;
  for (size_t k = 0; k < ra.size(); ++k)
    for (size_t l = 0; l < rb.size(); ++l) {
      const size_t at = k * rb.size() + l;
      EXPECT_LE(std::fabs(got[at] - want[at]), 1e-12 * std::sqrt(ra[k] * rb[l]))
          << what << " " << name << " (" << k << ", " << l << ") " << got[at] << " vs " << want[at];
    }
}

TEST(OutlyingRow, SubsetWithoutItKeepsItsOwnDigits) {
  std::vector<int64_t> odd, reversed;
  for (int64_t i = 1; i < kN; i += 2) odd.push_back(i);
  reversed.assign(odd.rbegin(), odd.rend());
  for (const OutlierCase& c : kCases) {
    const Set s = outlier_set(c);
    const qmx_matrix_view_t x = moments_test::view(s.X, kN, kP), y = moments_test::view(s.y, kN, 1);
    const std::vector<double> cxx = centred_products(s.X, kP, s.X, kP, odd);
    const std::vector<double> cxy = centred_products(s.X, kP, s.y, 1, odd);
    const std::vector<double> cyy = centred_products(s.y, 1, s.y, 1, odd);
    // The same rows listed in either order.
    for (const std::vector<int64_t>* rows : {&odd, &reversed}) {
      const std::string what = name_of(c) + (rows == &odd ? ", rows 1, 3, .. 29" : ", rows 29, 27, .. 1");
      qmx_context_s ctx;
      qmx_method_result_s* r = nullptr;
      ASSERT_EQ(qmx_lowlevel_moments_subset_compute(&ctx, &x, &y, rows->data(), rows->size(), &r), QMX_STATUS_OK)
          << what;
      expect_scaled(r, "cxx", cxx, diagonal(cxx, kP), diagonal(cxx, kP), what);
      expect_scaled(r, "cxy", cxy, diagonal(cxx, kP), cyy, what);
      expect_scaled(r, "cyy", cyy, cyy, cyy, what);
      qmx_method_result_destroy(r);
    }
  }
  // A first listed row outside X is refused as any listed row is.
  const Set s = outlier_set(kCases[0]);
  const qmx_matrix_view_t x = moments_test::view(s.X, kN, kP), y = moments_test::view(s.y, kN, 1);
  const int64_t outside[] = {kN, 1};
  qmx_context_s ctx;
  qmx_method_result_s* r = nullptr;
  EXPECT_EQ(qmx_lowlevel_moments_subset_compute(&ctx, &x, &y, outside, 2, &r), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(r, nullptr);
  EXPECT_STREQ(ctx.error, "row_indices[0]=30 out of range [0, 30)");
}

// The full record less a held-out fold that holds the far row: the rows left keep what the
// full record's centred part carries of them, eps of it, where sums about the far row lost
// n_t times as much (1.3e-5 of cxx at + 1e4 in every column).
TEST(OutlyingRow, FullLessTheFoldHoldingItKeepsTheCentredDigits) {
  std::vector<int64_t> all, fold, left;
  for (int64_t i = 0; i < kN; ++i) {
    all.push_back(i);
    (i % 5 == 0 ? fold : left).push_back(i);
  }
  for (const OutlierCase& c : kCases) {
    const Set s = outlier_set(c);
    const qmx_matrix_view_t x = moments_test::view(s.X, kN, kP), y = moments_test::view(s.y, kN, 1);
    const std::vector<double> cxx = centred_products(s.X, kP, s.X, kP, left);
    const std::vector<double> cxy = centred_products(s.X, kP, s.y, 1, left);
    const std::vector<double> cyy = centred_products(s.y, 1, s.y, 1, left);
    const std::vector<double> full_x = diagonal(centred_products(s.X, kP, s.X, kP, all), kP);
    const std::vector<double> full_y = centred_products(s.y, 1, s.y, 1, all);
    qmx_context_s ctx;
    qmx_method_result_s* full = nullptr;
    qmx_method_result_s* held = nullptr;
    qmx_method_result_s* train = nullptr;
    ASSERT_EQ(qmx_lowlevel_moments_compute(&ctx, &x, &y, &full), QMX_STATUS_OK);
    ASSERT_EQ(qmx_lowlevel_moments_subset_compute(&ctx, &x, &y, fold.data(), fold.size(), &held), QMX_STATUS_OK);
    ASSERT_EQ(qmx_lowlevel_moments_subtract(&ctx, full, held, &train), QMX_STATUS_OK) << ctx.error;
    const auto check = [&](const char* name, const std::vector<double>& want, const std::vector<double>& ra,
                           const std::vector<double>& rb, const std::vector<double>& fa,
                           const std::vector<double>& fb) {
      const double* got = nullptr;
      int64_t rows = 0, cols = 0;
      ASSERT_EQ(qmx_method_result_get_double_matrix(train, name, &got, &rows, &cols), QMX_STATUS_OK) << name;
      ASSERT_EQ(static_cast<size_t>(rows * cols), want.size()) << name;
      for (size_t k = 0; k < ra.size(); ++k)
        for (size_t l = 0; l < rb.size(); ++l) {
          const size_t at = k * rb.size() + l;
          const double bound = 1e-12 * std::sqrt(ra[k] * rb[l]) + 8 * 0x1p-52 * std::sqrt(fa[k] * fb[l]);
          EXPECT_LE(std::fabs(got[at] - want[at]), bound)
              << name_of(c) << " " << name << " (" << k << ", " << l << ") " << got[at] << " vs " << want[at];
        }
    };
    check("cxx", cxx, diagonal(cxx, kP), diagonal(cxx, kP), full_x, full_x);
    check("cxy", cxy, diagonal(cxx, kP), cyy, full_x, full_y);
    check("cyy", cyy, cyy, cyy, full_y, full_y);
    qmx_method_result_destroy(train);
    qmx_method_result_destroy(held);
    qmx_method_result_destroy(full);
  }
}

}  // namespace
