// A first row far from the rest (an outlier, a standard, a row in other units). A subset
// computed through the low-level interface stands alone and takes its sums about its own
// first listed row, so rows without the far one keep the digits of their own spread; about
// the data's first row, rows 1, 3, .. of 30 lost up to all of them (cxx 2.0 of itself off
// at + 1e8 in every column).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/config.hpp"
#include "core/method_result.hpp"
#include "fixtures/far_rows_cv_ref.hpp"
#include "sweep/moment_cv.hpp"
#include "sweep/moment_merge.hpp"
#include "sweep/moment_stats.hpp"
#include "sweep/moment_sweep.hpp"
#include "sweep/sweep_data.hpp"
#include "sweep/moments_test_support.hpp"
#include "sweep/sweep_test_support.hpp"
#include "virazo/lowlevel_moments.h"
#include "virazo/model_selection.h"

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

// A record's centred parts against the two-pass ones of `rows`, within 1e-12 of their sizes.
void expect_record(const qmx::core::MomentStats& got, const Set& s, const std::vector<int64_t>& rows,
                   const std::string& what) {
  const std::vector<double> cxx = centred_products(s.X, kP, s.X, kP, rows);
  const std::vector<double> cxy = centred_products(s.X, kP, s.y, 1, rows);
  const std::vector<double> cyy = centred_products(s.y, 1, s.y, 1, rows);
  ASSERT_EQ(got.n, static_cast<int64_t>(rows.size())) << what;
  const std::vector<double> dx = diagonal(cxx, kP);
  const auto check = [&](const std::vector<double>& g, const std::vector<double>& want, const std::vector<double>& ra,
                         const std::vector<double>& rb, const char* name) {
    ASSERT_EQ(g.size(), want.size()) << what << " " << name;
    for (size_t k = 0; k < ra.size(); ++k)
      for (size_t l = 0; l < rb.size(); ++l) {
        const size_t at = k * rb.size() + l;
        EXPECT_LE(std::fabs(g[at] - want[at]), 1e-12 * std::sqrt(ra[k] * rb[l]))
            << what << " " << name << " (" << k << ", " << l << ") " << g[at] << " vs " << want[at];
      }
  };
  check(got.cxx, cxx, dx, dx, "cxx");
  check(got.cxy, cxy, dx, cyy, "cxy");
  check(got.cyy, cyy, cyy, cyy, "cyy");
}

std::vector<int32_t> folds_of_five() {
  std::vector<int32_t> folds(kN);
  for (int64_t i = 0; i < kN; ++i) folds[i] = static_cast<int32_t>(i % 5);
  return folds;
}

// Training folds of i % 5 (fold 0 holds the far row). Each is the other folds' records merged
// once the whole less its fold would lose its digits (with every record about the data's first
// row, the folds without it lost up to all of theirs), whichever fold holds the far row; on
// rows without one, the whole less the fold, bit for bit as before.
TEST(OutlyingRow, TrainingFoldsKeepTheirOwnDigits) {
  const std::vector<int32_t> folds = folds_of_five();
  for (const OutlierCase& c : kCases) {
    const Set s = outlier_set(c);
    const sweep_test::FoldMoments m =
        sweep_test::fold_moments(s.X, s.y, kN, kP, 1, folds, qmx::core::own_rows(qmx::core::SumsAbout{}));
    qmx_context_s ctx;
    std::vector<qmx::core::MomentStats> train;
    ASSERT_EQ(qmx::core::subtract_folds(&ctx, m.all, m.held_out, train), QMX_STATUS_OK) << ctx.error;
    for (int32_t f = 0; f < 5; ++f) {
      std::vector<int64_t> rows;
      for (int64_t i = 0; i < kN; ++i)
        if (folds[i] != f) rows.push_back(i);
      expect_record(train[f], s, rows, name_of(c) + ", training fold " + std::to_string(f));
    }
  }
  Set plain = outlier_set({0.0, true});
  const sweep_test::FoldMoments m = sweep_test::fold_moments(plain.X, plain.y, kN, kP, 1, folds);
  ASSERT_TRUE(qmx::core::fold_subtractions_keep_digits(m.all, m.held_out));
  qmx_context_s ctx;
  std::vector<qmx::core::MomentStats> train;
  ASSERT_EQ(qmx::core::subtract_folds(&ctx, m.all, m.held_out, train), QMX_STATUS_OK);
  for (int32_t f = 0; f < 5; ++f) {
    qmx::core::MomentStats left;
    ASSERT_EQ(qmx::core::subtract_moments(&ctx, m.all, m.held_out[f], left), QMX_STATUS_OK);
    EXPECT_EQ(train[f].xtx, left.xtx) << "fold " << f;
    EXPECT_EQ(train[f].cxx, left.cxx) << "fold " << f;
    EXPECT_EQ(train[f].cxy, left.cxy) << "fold " << f;
  }
}

// The CV (the PLS head alone, and with Ridge beside it) against the same PLS CV fitted on the
// folds' rows, and, where the far row lies in one column, with rows 0 and 5 (both in fold 0)
// exchanged, the outputs permuted back. With sums about the first row the CV scored counts
// +inf or 100 % off with status 0, and the exchange moved it by up to 2e5 of its size. No
// moment record carries the other rows' spread beside the far row's square, so every fold is
// fitted on its rows. A row far in every column dominates every column, so the fits of the
// folds that hold it are determined to about 1e-8 of themselves only (an exchange moves them
// within that); past + 1e6 the fit on the rows is no reference.
TEST(OutlyingRow, ComponentCountCvAndRowOrder) {
  const std::vector<int32_t> folds = folds_of_five();
  std::vector<int32_t> counts = {1, 2, 3, 4};
  const std::vector<double> lambdas = {1e-3, 1e-1};
  std::vector<int64_t> order(kN);
  for (int64_t i = 0; i < kN; ++i) order[i] = i;
  std::swap(order[0], order[5]);
  const auto run = [&](const qmx::core::Config& config, const std::vector<double>& X, const std::vector<double>& y,
                       int32_t heads, qmx::core::SweepResult& r) {
    qmx_context_s ctx;
    const bool ridge = (heads & qmx::core::kSweepRidgeHead) != 0;
    EXPECT_EQ(qmx::core::run_moment_sweep(&ctx, config, moments_test::view(X, kN, kP), moments_test::view(y, kN, 1), 0,
                                          folds.data(), kN, ridge ? lambdas.data() : nullptr, ridge ? 2 : 0,
                                          counts.data(), 4, heads, r),
              QMX_STATUS_OK)
        << ctx.error;
  };
  for (const OutlierCase& c : kCases) {
    if (c.offset > 1e6) continue;
    const Set s = outlier_set(c);
    qmx::core::Config moments, rows;
    rows.solver = QMX_SOLVER_SIMPLS;
    qmx::core::SweepResult on_rows;
    run(rows, s.X, s.y, qmx::core::kSweepPlsHead, on_rows);
    const std::vector<double> want = sweep_test::table_column(on_rows, 3);
    const std::vector<double> Xe = moments_test::take_rows(s.X, kP, order), ye = moments_test::take_rows(s.y, 1, order);
    for (const int32_t heads : {qmx::core::kSweepPlsHead, qmx::core::kSweepPlsHead | qmx::core::kSweepRidgeHead}) {
      const std::string what = name_of(c) + (heads == qmx::core::kSweepPlsHead ? ", PLS head" : ", both heads");
      qmx::core::SweepResult a, e;
      run(moments, s.X, s.y, heads, a);
      EXPECT_GT(a.n_pls_materialized_cv_fits, 0) << what;
      EXPECT_EQ(a.n_pls_moment_cv_fits, 0) << what;
      const std::vector<double> got = sweep_test::table_column(a, 3);
      ASSERT_EQ(got.size(), want.size() + (heads == qmx::core::kSweepPlsHead ? 0 : 2)) << what;
      const size_t first = got.size() - want.size();
      for (size_t k = 0; k < want.size(); ++k) {
        EXPECT_NEAR(got[first + k], want[k], 1e-8 * want[k]) << what << ", count " << k + 1;
      }
      if (c.every_column) continue;
      run(moments, Xe, ye, heads, e);
      const std::vector<double> exchanged = sweep_test::table_column(e, 3);
      ASSERT_EQ(exchanged.size(), got.size()) << what;
      for (size_t k = 0; k < got.size(); ++k) {
        EXPECT_NEAR(exchanged[k], got[k], 1e-10 * got[k]) << what << ", rows exchanged, candidate " << k;
      }
      ASSERT_EQ(e.oof_predictions.size(), a.oof_predictions.size()) << what;
      for (size_t i = 0; i < a.oof_predictions.size(); ++i) {
        const double v = a.oof_predictions[order[i]];
        EXPECT_NEAR(e.oof_predictions[i], v, 1e-10 * std::fabs(v)) << what << ", rows exchanged, row " << order[i];
      }
    }
  }
}

// The data of tests/fixtures/gen_far_rows_cv.py: every step one IEEE operation, as there.
std::vector<double> far_rows_x(int64_t n, int64_t p) {
  std::vector<double> X(static_cast<size_t>(n * p));
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t j = 0; j < p; ++j) {
      X[i * p + j] = 1.0 + static_cast<double>((i * 7 + j * 13 + i * j) % 19 - 9) / 90.0 +
                     static_cast<double>((i * i + 3 * j) % 11) / 1000.0;
    }
  }
  return X;
}

std::vector<double> far_rows_y(const std::vector<double>& X, int64_t n, int64_t p) {
  std::vector<double> y(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    double s = 2.0;
    for (int64_t j = 0; j < p; ++j) s += (X[i * p + j] - 1.0) * (static_cast<double>(j + 1) / 4.0);
    y[i] = s + static_cast<double>((i * 5) % 7 - 3) / 700.0;
  }
  return y;
}

// Rows far from the rest bury the others' spread in every moment record that holds them, a
// far X row and a far y row together burying X'y and y'y too: the CV fits every fold on its
// rows. Against the exact fits of the folds' rows (tests/fixtures/gen_far_rows_cv.py, mpmath):
// the PLS1 counts where both far rows share four training folds (the moment CV was 1e-4 ..
// 7e-4 off), Ridge with X unscaled and scaled (with a far X row the moment CV scored the small
// penalties +inf), Ridge beside a column zero in every row but one, 1e8 there (its one value
// was measured against nothing, and the moment CV scored every penalty +inf), and each
// unmoved when rows of fold 0 change places.
TEST(OutlyingRow, FarRowsFitOnTheRowsOfEveryFold) {
  struct Case {
    const char* name;
    int64_t n, p;
    int32_t heads;
    int32_t scale_x;
    bool lone;  // column 3 zero but row 9 (1e8) instead of a far row 0
    const double* want;
  };
  const Case cases[] = {
      {"PLS1, X row 0 + 1e6, y row 4 + 1e8", 30, 8, qmx::core::kSweepPlsHead, 0, false, far_rows_cv_ref::kPlsRmse},
      {"Ridge, X row 0 + 1e7, unscaled", 40, 12, qmx::core::kSweepRidgeHead, 0, false,
       far_rows_cv_ref::kRidgeRmseUnscaled},
      {"Ridge, X row 0 + 1e7, scaled", 40, 12, qmx::core::kSweepRidgeHead, 1, false,
       far_rows_cv_ref::kRidgeRmseScaled},
      {"Ridge, column 3 zero but row 9 (1e8), unscaled", 40, 12, qmx::core::kSweepRidgeHead, 0, true,
       far_rows_cv_ref::kRidgeRmseLoneValue},
  };
  const std::vector<int32_t> counts = {1, 2, 3, 4};
  const std::vector<double> lambdas = {0.01, 0.1, 1.0, 10.0};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool pls = c.heads == qmx::core::kSweepPlsHead;
    std::vector<double> X = far_rows_x(c.n, c.p);
    std::vector<double> y = far_rows_y(X, c.n, c.p);
    for (int64_t j = 0; j < c.p && !c.lone; ++j) X[j] += pls ? 1e6 : 1e7;
    for (int64_t i = 0; i < c.n && c.lone; ++i) X[i * c.p + 3] = i == 9 ? 1e8 : 0.0;
    if (pls) y[4] += 1e8;
    std::vector<int32_t> folds(static_cast<size_t>(c.n));
    for (int64_t i = 0; i < c.n; ++i) folds[i] = static_cast<int32_t>(pls ? i / 6 : 5 * i / c.n);
    qmx::core::Config config;
    config.scale_x = c.scale_x;
    const auto scores = [&](const std::vector<double>& Xr, const std::vector<double>& yr) {
      qmx_context_s ctx;
      qmx::core::SweepResult r;
      EXPECT_EQ(qmx::core::run_moment_sweep(&ctx, config, moments_test::view(Xr, c.n, c.p),
                                            moments_test::view(yr, c.n, 1), 0, folds.data(), c.n,
                                            pls ? nullptr : lambdas.data(), pls ? 0 : 4, pls ? counts.data() : nullptr,
                                            pls ? 4 : 0, c.heads, r),
                QMX_STATUS_OK)
          << ctx.error;
      return sweep_test::table_column(r, 3);
    };
    const std::vector<double> got = scores(X, y);
    ASSERT_EQ(got.size(), 4u);
    for (size_t k = 0; k < got.size(); ++k) EXPECT_NEAR(got[k], c.want[k], 1e-9 * c.want[k]) << "candidate " << k;
    std::vector<int64_t> order(static_cast<size_t>(c.n));
    for (int64_t i = 0; i < c.n; ++i) order[i] = i;
    std::swap(order[1], order[2]);
    std::swap(order[0], order[3]);
    const std::vector<double> exchanged =
        scores(moments_test::take_rows(X, c.p, order), moments_test::take_rows(y, 1, order));
    for (size_t k = 0; k < got.size(); ++k) {
      EXPECT_NEAR(exchanged[k], got[k], 1e-10 * got[k]) << "rows exchanged, candidate " << k;
    }
  }
}

// The route each column takes: an indicator with a fair share of ones (a fifth of the rows)
// keeps the moment route for both heads; a column zero but for one
// row (1e8, or 1) sends every fold to its rows.
TEST(OutlyingRow, AnIndicatorKeepsTheMomentRouteAndALoneValueTakesTheRows) {
  struct Case {
    const char* name;
    bool lone;
    double value;
  };
  const Case cases[] = {{"ones in a fifth of the rows", false, 1.0},
                        {"zero but row 9 at 1e8", true, 1e8},
                        {"zero but row 9 at 1", true, 1.0}};
  constexpr int64_t n = 40, p = 12;
  const std::vector<int32_t> counts = {1, 2, 3};
  const std::vector<double> lambdas = {0.01, 0.1, 1.0, 10.0};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> X = far_rows_x(n, p);
    const std::vector<double> y = far_rows_y(X, n, p);
    for (int64_t i = 0; i < n; ++i) X[i * p + 3] = (c.lone ? i == 9 : i % 5 == 0) ? c.value : 0.0;
    qmx::core::Config config;
    config.scale_x = 0;
    qmx_context_s ctx;
    qmx::core::SweepResult r;
    ASSERT_EQ(qmx::core::run_moment_sweep(&ctx, config, moments_test::view(X, n, p), moments_test::view(y, n, 1), 5,
                                          nullptr, 0, lambdas.data(), 4, counts.data(), 3,
                                          qmx::core::kSweepRidgeHead | qmx::core::kSweepPlsHead, r),
              QMX_STATUS_OK)
        << ctx.error;
    EXPECT_EQ(r.n_ridge_moment_candidates, c.lone ? 0 : 4);
    EXPECT_EQ(r.n_ridge_dual_materialized_candidates, c.lone ? 4 : 0);
    EXPECT_EQ(r.n_pls_moment_candidates, c.lone ? 0 : 3);
    for (int64_t k = 0; k < r.n_candidates; ++k) EXPECT_TRUE(std::isfinite(r.candidate_scores[k * 4 + 3])) << k;
  }
}

// Which data a sum of rows carries: ordinary spread, a column of two values or mostly zeros,
// a constant column and a column on an offset are carried (their sums lose no more than ten
// bits of the rows' spread); one row, or two together, far from the rest in any column of X or
// of Y are not, nor is one value away from rows that are all equal (it is measured against no
// spread, however near it lies). Data times 2^k answer alike.
TEST(OutlyingRow, SumsCarryTheRowsUnlessOneLiesFarFromThem) {
  struct Case {
    const char* name;
    std::vector<double> column;  // one column of X beside an ordinary one
    bool in_y;                   // the column is y instead (X ordinary)
    bool carried;
  };
  std::vector<double> ordinary = moments_test::uniform(kN, 11601);
  const auto with = [&](std::vector<std::pair<int64_t, double>> at, double base) {
    std::vector<double> c(ordinary);
    for (double& v : c) v = base + 0.1 * v;
    for (const auto& [i, v] : at) c[static_cast<size_t>(i)] = v;
    return c;
  };
  std::vector<double> two_values(kN, 0.0), sparse(kN, 0.0), constant(kN, 298.15), lone(kN, 0.0), lone_on_3(kN, 3.0),
      lone_near(kN, 0.0);
  for (int64_t i = 0; i < kN; i += 3) two_values[i] = 2.0;
  sparse[4] = 0.5, sparse[11] = 0.7, sparse[20] = 0.6;
  lone[9] = 1e6, lone_on_3[9] = 3.0 - 1e8, lone_near[9] = 1e-3;
  const Case cases[] = {
      {"ordinary", with({}, 1.0), false, true},
      {"on an offset of 1e7", with({}, 1e7), false, true},
      {"two values", two_values, false, true},
      {"mostly zeros", sparse, false, true},
      {"constant", constant, false, true},
      {"one row + 1e5", with({{0, 1e5}}, 1.0), false, false},
      {"two rows + 1e4", with({{3, 1e4}, {17, 1e4}}, 1.0), false, false},
      {"y row + 1e8", with({{4, 1e8}}, 2.0), true, false},
      {"zero but one row 1e6", lone, false, false},
      {"3 but one row 3 - 1e8", lone_on_3, false, false},
      {"zero but one row 1e-3", lone_near, false, false},
      {"y zero but one row 1e6", lone, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const int k : {0, -40, 40}) {
      std::vector<double> X(static_cast<size_t>(kN * 2)), y(static_cast<size_t>(kN));
      for (int64_t i = 0; i < kN; ++i) {
        X[i * 2] = std::ldexp(1.0 + 0.1 * ordinary[(i * 7) % kN], k);
        X[i * 2 + 1] = std::ldexp(c.in_y ? 1.0 + 0.1 * ordinary[i] : c.column[i], k);
        y[i] = std::ldexp(c.in_y ? c.column[i] : 2.0 + ordinary[(i * 11) % kN], k);
      }
      EXPECT_EQ(qmx::core::sums_carry_every_row(moments_test::view(X, kN, 2), moments_test::view(y, kN, 1)), c.carried)
          << "2^" << k;
      // Rows of five columns, the case's column in each place: four neighbouring columns are
      // measured side by side on some processors, the fifth alone, and the verdict is the same.
      constexpr int64_t kSteps[5] = {7, 11, 13, 17, 19};  // prime to kN: each column a permutation
      for (const int64_t at : {0, 3, 4}) {
        std::vector<double> W(static_cast<size_t>(kN * 5));
        for (int64_t i = 0; i < kN; ++i) {
          for (int64_t j = 0; j < 5; ++j) {
            W[i * 5 + j] = j == at ? X[i * 2 + 1] : std::ldexp(1.0 + 0.1 * ordinary[(i * kSteps[j]) % kN], k);
          }
        }
        EXPECT_EQ(qmx::core::sums_carry_every_row(moments_test::view(W, kN, 5), moments_test::view(y, kN, 1)),
                  c.carried)
            << "2^" << k << ", column " << at << " of five";
      }
    }
  }
}

// The rows from the bulk outwards: bulk_row's row first, the farther of two far rows last, and
// rows at the same distance (a replicate) in row order; in any units.
TEST(OutlyingRow, RowsFromTheBulkEndWithTheFarthest) {
  for (const int k : {0, -40, 40}) {
    SCOPED_TRACE("2^" + std::to_string(k));
    std::vector<double> X = moments_test::uniform(kN * 2, 11651);
    X[3 * 2 + 1] += 1e6;
    X[9 * 2] += 1e4;
    X[12 * 2] = X[5 * 2], X[12 * 2 + 1] = X[5 * 2 + 1];
    for (double& v : X) v = std::ldexp(v, k);
    const qmx_matrix_view_t x = moments_test::view(X, kN, 2);
    const std::vector<int64_t> order = qmx::core::rows_from_bulk(x);
    ASSERT_EQ(order.size(), static_cast<size_t>(kN));
    std::vector<int64_t> sorted = order;
    std::sort(sorted.begin(), sorted.end());
    for (int64_t i = 0; i < kN; ++i) EXPECT_EQ(sorted[static_cast<size_t>(i)], i);
    EXPECT_EQ(order[kN - 1], 3);
    EXPECT_EQ(order[kN - 2], 9);
    const std::vector<double> bulk = qmx::core::bulk_row(x);
    EXPECT_EQ(bulk[0], X[static_cast<size_t>(order[0] * 2)]);
    EXPECT_EQ(bulk[1], X[static_cast<size_t>(order[0] * 2 + 1)]);
    const auto at = [&](int64_t row) { return std::find(order.begin(), order.end(), row) - order.begin(); };
    EXPECT_EQ(at(12), at(5) + 1);
  }
}

// Replicate scans make tight clusters. 20 rows spread 1, 15 rows within 2e-5 of each other and
// one row 6 away in every column: the whole data carry their rows, but a training fold made
// of the cluster and that row does not (its sums bury the cluster's spread). Ordinary data
// keep every training fold, and so do data with one row 30 away (within half the bound: the
// selections decide where the histogram of a column cannot).
struct ClusterData {
  static constexpr int64_t n = 36, p = 7;
  std::vector<double> X, y;
  explicit ClusterData(double far, double tight = 2e-5) : X(n * p), y(n) {
    const std::vector<double> u = moments_test::uniform(static_cast<size_t>(n * p + n + p), 11701);
    for (int64_t i = 0; i < n; ++i) {
      const double size = i < 20 ? 1.0 : i < n - 1 ? tight : 0.0;
      for (int64_t j = 0; j < p; ++j) X[i * p + j] = 3.0 + size * u[i * p + j] + (i == n - 1 ? far : 0.0);
      y[i] = 1e-7 * u[n * p + i];
      for (int64_t j = 0; j < p; ++j) y[i] += (X[i * p + j] - 3.0) * u[n * p + n + j];
    }
  }
};

std::vector<int32_t> folds_of_sizes(const std::vector<int64_t>& sizes) {
  std::vector<int32_t> folds;
  for (size_t f = 0; f < sizes.size(); ++f) {
    folds.insert(folds.end(), static_cast<size_t>(sizes[f]), static_cast<int32_t>(f));
  }
  return folds;
}

TEST(OutlyingRow, EveryTrainingFoldIsJudgedOnItsOwnRows) {
  struct Case {
    const char* name;
    double far, tight;
    std::vector<int64_t> fold_sizes;
    bool whole, folds;  // carried by the whole data, by every training fold
  };
  const Case cases[] = {
      {"cluster and a row 6 away, folds 20 | 16", 6.0, 2e-5, {20, 16}, true, false},
      {"cluster and a row 6 away, folds 10 | 10 | 16", 6.0, 2e-5, {10, 10, 16}, true, false},
      {"no cluster, folds 20 | 16", 0.0, 1.0, {20, 16}, true, true},
      {"no cluster, six folds", 0.0, 1.0, {6, 6, 6, 6, 6, 6}, true, true},
      {"no cluster, one row 30 out, six folds", 30.0, 1.0, {6, 6, 6, 6, 6, 6}, true, true},
      {"no cluster, one row 1e4 out", 1e4, 1.0, {20, 16}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ClusterData d(c.far, c.tight);
    const std::vector<int32_t> ids = folds_of_sizes(c.fold_sizes);
    qmx_context_s ctx;
    qmx::core::SweepFolds folds;
    ASSERT_EQ(qmx::core::assign_sweep_folds(&ctx, "sweep", d.n, 0, ids.data(), d.n, folds), QMX_STATUS_OK);
    for (const int k : {0, -40, 40}) {
      std::vector<double> X(d.X), y(d.y);
      for (double& v : X) v = std::ldexp(v, k);
      for (double& v : y) v = std::ldexp(v, k);
      const qmx_matrix_view_t xv = moments_test::view(X, d.n, d.p), yv = moments_test::view(y, d.n, 1);
      EXPECT_EQ(qmx::core::sums_carry_every_row(xv, yv), c.whole) << "2^" << k;
      EXPECT_EQ(qmx::core::sums_carry_every_row(xv, yv, &folds), c.folds) << "2^" << k;
    }
  }
}

// One value away from rows that are all equal, in a training fold: two rows of an otherwise
// zero column in different folds leave each fold that holds one of them a lone value (far
// there), while the whole column is carried; a mostly zero column whose every training fold
// keeps two of its values, and an indicator with a fair share of ones (one row in five, folds
// i % 4), are carried by every fold, and so is one whose ones all sit in one fold (its
// training fold is constant). Scale-free, and as F32 alike.
TEST(OutlyingRow, AValueAloneInATrainingFoldIsFarThere) {
  struct Case {
    const char* name;
    std::vector<std::pair<int64_t, double>> set;  // the column's values off zero
    int32_t folds;                                // i % folds
    bool whole, every_fold;
  };
  std::vector<std::pair<int64_t, double>> fifth, fifth_in_fold_0;
  for (int64_t i = 0; i < kN; i += 5) fifth.emplace_back(i, 1.0);
  for (int64_t i = 0; i < kN; i += 4) fifth_in_fold_0.emplace_back(i, 1.0);
  const Case cases[] = {
      {"rows 2 and 8 at 1e6, folds i % 5", {{2, 1e6}, {8, 1e6}}, 5, true, false},
      {"rows 2 and 8 at 1 and 1.5, folds i % 5", {{2, 1.0}, {8, 1.5}}, 5, true, false},
      {"rows 2 and 12 at 1e6, both in fold 2 of i % 5", {{2, 1e6}, {12, 1e6}}, 5, true, true},
      {"mostly zeros: rows 4, 11 and 20 at 0.5 .. 0.7, folds i % 5", {{4, 0.5}, {11, 0.7}, {20, 0.6}}, 5, true, true},
      {"ones in a fifth of the rows, folds i % 4", fifth, 4, true, true},
      {"ones in every fourth row, all in fold 0 of i % 4", fifth_in_fold_0, 4, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int32_t> ids(static_cast<size_t>(kN));
    for (int64_t i = 0; i < kN; ++i) ids[i] = static_cast<int32_t>(i % c.folds);
    qmx_context_s ctx;
    qmx::core::SweepFolds folds;
    ASSERT_EQ(qmx::core::assign_sweep_folds(&ctx, "sweep", kN, 0, ids.data(), kN, folds), QMX_STATUS_OK);
    const std::vector<double> u = moments_test::uniform(kN * 2, 11801);
    for (const int k : {0, -40, 40}) {
      std::vector<double> X(static_cast<size_t>(kN * 2)), y(static_cast<size_t>(kN));
      for (int64_t i = 0; i < kN; ++i) {
        X[i * 2] = std::ldexp(1.0 + 0.1 * u[i], k);
        X[i * 2 + 1] = 0.0;
        y[i] = std::ldexp(2.0 + u[kN + i], k);
      }
      for (const auto& [i, v] : c.set) X[i * 2 + 1] = std::ldexp(v, k);
      const qmx_matrix_view_t xv = moments_test::view(X, kN, 2), yv = moments_test::view(y, kN, 1);
      EXPECT_EQ(qmx::core::sums_carry_every_row(xv, yv), c.whole) << "2^" << k;
      EXPECT_EQ(qmx::core::sums_carry_every_row(xv, yv, &folds), c.every_fold) << "2^" << k;
      std::vector<float> Xf(X.begin(), X.end()), yf(y.begin(), y.end());
      qmx_matrix_view_t xf = xv, yfv = yv;
      xf.data = Xf.data(), xf.dtype = QMX_DTYPE_F32;
      yfv.data = yf.data(), yfv.dtype = QMX_DTYPE_F32;
      EXPECT_EQ(qmx::core::sums_carry_every_row(xf, yfv, &folds), c.every_fold) << "F32, 2^" << k;
    }
  }
}

// The test by its definition on one set of values: its median m, the median s of the distances
// from m that are not zero, and whether the squared distances add up to at most 1024 N s^2 (one
// value away from rows all equal never does). `margin` is that sum over 1024 N s^2, so that a
// set within rounding of the bound can be told apart.
bool carried_by_definition(std::vector<double> v, long double& margin) {
  margin = 0.0L;
  const size_t n = v.size();
  if (n < 2) return true;
  std::sort(v.begin(), v.end());
  const double m = v[n / 2];
  std::vector<double> d;
  for (const double x : v) {
    if (x != m) d.push_back(std::fabs(x - m));
  }
  if (d.empty()) return true;
  if (d.size() == 1) return n < 3;
  std::sort(d.begin(), d.end());
  const long double s = d[d.size() / 2];
  long double total = 0.0L;
  for (const double x : v) total += (static_cast<long double>(x) - m) * (static_cast<long double>(x) - m);
  margin = total / (1024.0L * static_cast<long double>(n) * s * s);
  return margin <= 1.0L;
}

// The measure read from certificates, one selection or one sort of each column (the folds'
// tests from the whole column's order) against the test by its definition on the whole column
// and on every training fold's rows, for columns of every kind the measure meets (ordinary,
// skewed, heavy-tailed, indicators, tight clusters beside rows at every distance, ties, lone
// values) over few and many rows and contiguous, interleaved and uneven folds, at the ends of
// the doubles (times 2^-1000 and 2^1000), where the squares are subnormal (times 2^-530), on an
// offset (+ 1e7) and as a column-major view.
// Sets within a millionth of the bound are left out: there rounding decides either way.
TEST(OutlyingRow, TheMeasureAgreesWithItsDefinitionOnEveryFold) {
  const int64_t sizes[] = {7, 33, 120, 200, 300, 700};
  int64_t compared = 0, far_sets = 0;
  for (const int64_t n : sizes) {
    for (int kind = 0; kind < 9; ++kind) {
      for (int draw = 0; draw < 3; ++draw) {
        const uint64_t seed = static_cast<uint64_t>(1000 * n + 10 * kind + draw);
        // The form of the column this draw takes: as made, at either end of the doubles, on an
        // offset.
        const int form = static_cast<int>((n + kind + draw) % 5);
        const std::vector<double> u = moments_test::uniform(static_cast<size_t>(2 * n), seed);
        // One column of the kind; a second, ordinary one and an ordinary y beside it.
        std::vector<double> col(static_cast<size_t>(n));
        const double far = std::pow(10.0, draw);  // the distance of a far row, in spreads
        for (int64_t i = 0; i < n; ++i) {
          const double a = u[i], b = 0.5 * (u[n + i] + 1.0);  // a in [-1, 1), b in [0, 1)
          switch (kind) {
            case 0: col[i] = 5.0 + a; break;                                         // ordinary
            case 1: col[i] = std::exp(2.0 * a * (1.0 + draw)); break;                // skewed
            case 2: col[i] = std::tan(1.5 * a); break;                               // heavy tails
            case 3: col[i] = b < 0.05 * (draw + 1) ? 1.0 : 0.0; break;               // indicator
            case 4: col[i] = i < n / 2 ? 1e-5 * a : a; break;                        // tight cluster
            case 5: col[i] = i % 3 == 0 ? (i == 3 ? 30.0 * far : a) : 1e-4 * a; break;  // cluster, one row out
            case 6: col[i] = std::floor(4.0 * b); break;                             // ties
            case 7: col[i] = i == n / 3 ? far * (draw == 1 ? -1.0 : 1.0) : 2.5; break;  // lone value
            default: col[i] = a + (i == 1 ? 40.0 * far : 0.0); break;                // a far row
          }
          col[i] = form == 1 ? std::ldexp(col[i], -1000) : form == 2 ? std::ldexp(col[i], 1000)
                 : form == 3 ? col[i] + 1e7 : form == 4 ? std::ldexp(col[i], -530) : col[i];
        }
        std::vector<double> X(static_cast<size_t>(2 * n)), y(static_cast<size_t>(n));
        for (int64_t i = 0; i < n; ++i) {
          X[i * 2] = col[i];
          X[i * 2 + 1] = 1.0 + 0.1 * u[(i * 7) % n];
          y[i] = 2.0 + u[n + (i * 11) % n];
        }
        const qmx_matrix_view_t xv = moments_test::view(X, n, 2), yv = moments_test::view(y, n, 1);
        std::vector<double> Xt(X.size());
        for (int64_t i = 0; i < n; ++i) Xt[i] = X[i * 2], Xt[n + i] = X[i * 2 + 1];
        qmx_matrix_view_t xt = xv;
        xt.data = Xt.data(), xt.row_stride = 1, xt.col_stride = n;
        // Folds: contiguous blocks of five, i % 3, and uneven sizes (half the rows in one).
        for (int layout = 0; layout < 3; ++layout) {
          std::vector<int32_t> ids(static_cast<size_t>(n));
          const int32_t K = layout == 1 ? 3 : 5;
          for (int64_t i = 0; i < n; ++i) {
            ids[i] = static_cast<int32_t>(layout == 0   ? 5 * i / n
                                          : layout == 1 ? i % 3
                                                        : (i < n / 2 ? 0 : 1 + i % 4));
          }
          SCOPED_TRACE("n " + std::to_string(n) + ", kind " + std::to_string(kind) + ", draw " +
                       std::to_string(draw) + ", layout " + std::to_string(layout));
          qmx_context_s ctx;
          qmx::core::SweepFolds folds;
          ASSERT_EQ(qmx::core::assign_sweep_folds(&ctx, "sweep", n, K, ids.data(), n, folds), QMX_STATUS_OK);
          long double margin = 0.0L;
          bool near_bound = false, want_whole = true, want_folds = true;
          for (int32_t f = -1; f < K; ++f) {
            std::vector<double> set;
            for (int64_t i = 0; i < n; ++i) {
              if (ids[i] != f) set.push_back(col[i]);
            }
            const bool carried = carried_by_definition(set, margin);
            near_bound = near_bound || std::fabs(static_cast<double>(margin) - 1.0) < 1e-6;
            if (f < 0) want_whole = carried;
            want_folds = want_folds && carried;
          }
          if (near_bound) continue;
          ++compared;
          far_sets += want_folds ? 0 : 1;
          EXPECT_EQ(qmx::core::sums_carry_every_row(xv, yv), want_whole);
          EXPECT_EQ(qmx::core::sums_carry_every_row(xv, yv, &folds), want_folds);
          EXPECT_EQ(qmx::core::sums_carry_every_row(xt, yv, &folds), want_folds) << "column-major";
        }
      }
    }
  }
  // Both verdicts were met often.
  EXPECT_GT(far_sets, compared / 5);
  EXPECT_LT(far_sets, compared * 4 / 5);
}

// Columns of log-normal values, their tail growing from mild to one that buries the bulk's
// spread, over few and many rows: a tail widens every cell the certificates count in, so that
// the verdict must come out as the definition's whichever certificate or exact test gives it,
// on the whole column and on every training fold, as doubles and as floats.
TEST(OutlyingRow, ALongTailKeepsTheVerdictOfTheDefinition) {
  const int64_t sizes[] = {150, 240, 400, 1100};
  const double tails[] = {0.5, 1.0, 1.5, 2.0, 2.5, 3.0, 4.0};
  int64_t compared = 0, far_sets = 0;
  for (const int64_t n : sizes) {
    for (const double tail : tails) {
      for (int draw = 0; draw < 2; ++draw) {
        const uint64_t seed = static_cast<uint64_t>(7000 * n + 100 * tail + draw);
        const std::vector<double> u = moments_test::uniform(static_cast<size_t>(2 * n), seed);
        std::vector<double> col(static_cast<size_t>(n));
        for (int64_t i = 0; i < n; ++i) {
          // A normal deviate from two uniforms (Box-Muller), each row its own pair.
          const double a = 0.5 * (u[i] + 1.0), b = 0.5 * (u[n + i] + 1.0);
          const double z = std::sqrt(-2.0 * std::log1p(-a)) * std::cos(6.283185307179586 * b);
          col[i] = std::exp(tail * z);
        }
        std::vector<double> X(static_cast<size_t>(2 * n)), y(static_cast<size_t>(n));
        std::vector<float> Xf(X.size()), yf(y.size());
        for (int64_t i = 0; i < n; ++i) {
          X[i * 2] = col[i];
          X[i * 2 + 1] = 1.0 + 0.1 * u[(i * 7) % n];
          y[i] = 2.0 + u[n + (i * 11) % n];
        }
        for (size_t i = 0; i < X.size(); ++i) Xf[i] = static_cast<float>(X[i]);
        for (size_t i = 0; i < y.size(); ++i) yf[i] = static_cast<float>(y[i]);
        const qmx_matrix_view_t xv = moments_test::view(X, n, 2), yv = moments_test::view(y, n, 1);
        qmx_matrix_view_t xfv = xv, yfv = yv;
        xfv.data = Xf.data(), xfv.dtype = QMX_DTYPE_F32;
        yfv.data = yf.data(), yfv.dtype = QMX_DTYPE_F32;
        for (int layout = 0; layout < 2; ++layout) {
          std::vector<int32_t> ids(static_cast<size_t>(n));
          const int32_t K = layout == 0 ? 5 : 3;
          for (int64_t i = 0; i < n; ++i) ids[i] = static_cast<int32_t>(layout == 0 ? 5 * i / n : i % 3);
          SCOPED_TRACE("n " + std::to_string(n) + ", tail " + std::to_string(tail) + ", draw " +
                       std::to_string(draw) + ", layout " + std::to_string(layout));
          qmx_context_s ctx;
          qmx::core::SweepFolds folds;
          ASSERT_EQ(qmx::core::assign_sweep_folds(&ctx, "sweep", n, K, ids.data(), n, folds), QMX_STATUS_OK);
          // The definition on the values as each view holds them.
          const auto judge = [&](const std::vector<double>& values, bool& whole, bool& every) {
            long double margin = 0.0L;
            bool near_bound = false;
            whole = every = true;
            for (int32_t f = -1; f < K; ++f) {
              std::vector<double> set;
              for (int64_t i = 0; i < n; ++i) {
                if (ids[i] != f) set.push_back(values[i]);
              }
              const bool carried = carried_by_definition(set, margin);
              near_bound = near_bound || std::fabs(static_cast<double>(margin) - 1.0) < 1e-6;
              if (f < 0) whole = carried;
              every = every && carried;
            }
            return !near_bound;
          };
          bool whole = true, every = true;
          if (judge(col, whole, every)) {
            ++compared;
            far_sets += every ? 0 : 1;
            EXPECT_EQ(qmx::core::sums_carry_every_row(xv, yv), whole);
            EXPECT_EQ(qmx::core::sums_carry_every_row(xv, yv, &folds), every);
          }
          std::vector<double> as_float(static_cast<size_t>(n));
          for (int64_t i = 0; i < n; ++i) as_float[i] = static_cast<double>(Xf[i * 2]);
          if (judge(as_float, whole, every)) {
            EXPECT_EQ(qmx::core::sums_carry_every_row(xfv, yfv), whole) << "F32";
            EXPECT_EQ(qmx::core::sums_carry_every_row(xfv, yfv, &folds), every) << "F32";
          }
        }
      }
    }
  }
  // Both verdicts were met.
  EXPECT_GT(far_sets, compared / 5);
  EXPECT_LT(far_sets, compared * 4 / 5);
}

// The same cluster beside a row 6 away, as one training fold: its records lost the cluster's
// digits, so that exchanging two rows of the cluster moved the CV scores 1e-4 and Ridge's up
// to 1.2 of themselves. Each fold is now fitted on its rows, and the exchange moves nothing.
TEST(OutlyingRow, ATrainingFoldFarFromItsOwnRowsIsFittedOnThem) {
  const ClusterData d(6.0);
  const std::vector<int32_t> counts = {1, 2, 3, 4};
  const std::vector<double> lambdas = {1e-8, 1e-4, 0.01, 1.0};
  std::vector<int64_t> order(static_cast<size_t>(d.n));
  for (int64_t i = 0; i < d.n; ++i) order[i] = i;
  std::swap(order[24], order[25]);
  const std::vector<double> Xe = moments_test::take_rows(d.X, d.p, order), ye = moments_test::take_rows(d.y, 1, order);
  for (const std::vector<int64_t>& sizes : {std::vector<int64_t>{20, 16}, std::vector<int64_t>{10, 10, 16}}) {
    const std::vector<int32_t> folds = folds_of_sizes(sizes);
    for (const int32_t heads : {qmx::core::kSweepPlsHead, qmx::core::kSweepRidgeHead}) {
      const bool pls = heads == qmx::core::kSweepPlsHead;
      SCOPED_TRACE(std::string(pls ? "CV" : "Ridge") + ", " + std::to_string(sizes.size()) + " folds");
      qmx::core::Config config;
      config.scale_x = 0;
      const auto scores = [&](const std::vector<double>& X, const std::vector<double>& y) {
        qmx_context_s ctx;
        qmx::core::SweepResult r;
        EXPECT_EQ(qmx::core::run_moment_sweep(&ctx, config, moments_test::view(X, d.n, d.p),
                                              moments_test::view(y, d.n, 1), 0, folds.data(), d.n,
                                              pls ? nullptr : lambdas.data(), pls ? 0 : 4,
                                              pls ? counts.data() : nullptr, pls ? 4 : 0, heads, r),
                  QMX_STATUS_OK)
            << ctx.error;
        return sweep_test::table_column(r, 3);
      };
      const std::vector<double> got = scores(d.X, d.y), exchanged = scores(Xe, ye);
      ASSERT_EQ(got.size(), 4u);
      ASSERT_EQ(exchanged.size(), 4u);
      for (size_t k = 0; k < got.size(); ++k) {
        EXPECT_TRUE(std::isfinite(got[k])) << "candidate " << k;
        EXPECT_NEAR(exchanged[k], got[k], 1e-9 * got[k]) << "candidate " << k;
      }
    }
  }
}

// A column 0 but for a subnormal on one row (or two), and one of ordinary spread in units of
// 2^-1060: their ranges are so small that cells of a thirty-second of them are wider than the
// doubles reach (32 / range overflows), and the cells the certificate counts came from 0 x inf.
// The verdict stays the definition's, whole and per training fold, and the component-count CV
// scores the counts as on the column made exactly 0: the subnormal carries nothing to fit.
TEST(OutlyingRow, AColumnOfSubnormalRangeKeepsTheVerdictAndTheScores) {
  constexpr int64_t n = 36, p = 7, column = 3;
  const std::vector<double> u = moments_test::uniform(static_cast<size_t>(n * p + n + p), 16303);
  std::vector<double> X0(static_cast<size_t>(n * p)), y(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    double v = 3.0 + 0.01 * u[n * p + i];
    for (int64_t j = 0; j < p; ++j) {
      X0[i * p + j] = j == column ? 0.0 : 1.0 + 0.1 * u[i * p + j];
      v += (X0[i * p + j] - 1.0) * u[n * p + n + j];
    }
    y[i] = v;
  }
  std::vector<int32_t> ids(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) ids[i] = static_cast<int32_t>(i % 6);
  const int32_t grid[5] = {1, 2, 3, 4, 5};
  const auto cv_rmse = [&](const std::vector<double>& X) {
    qmx::core::Config config;
    config.scale_x = 0;
    qmx_context_s ctx;
    qmx_method_result_s* r = nullptr;
    const qmx_matrix_view_t xv = moments_test::view(X, n, p), yv = moments_test::view(y, n, 1);
    EXPECT_EQ(qmx_pls_cross_validate(&ctx, &config, &xv, &yv, ids.data(), n, 0, grid, 5, &r), QMX_STATUS_OK)
        << ctx.error;
    std::vector<double> rmse;
    const double* table = nullptr;
    int64_t rows = 0, cols = 0;
    if (r != nullptr) {
      EXPECT_EQ(qmx_method_result_get_double_matrix(r, "candidate_scores", &table, &rows, &cols), QMX_STATUS_OK);
      for (int64_t k = 0; k < rows; ++k) rmse.push_back(table[k * cols + cols - 1]);
    }
    qmx_method_result_destroy(r);
    return rmse;
  };
  const std::vector<double> want = cv_rmse(X0);
  ASSERT_EQ(want.size(), 5u);
  struct Case {
    const char* name;
    std::vector<std::pair<int64_t, double>> values;  // (row, value) in a column of zeros
    bool spread;                                      // else the ordinary column x 2^-1060
  };
  const Case cases[] = {{"0 but 5e-324 on row 11", {{11, 5e-324}}, false},
                        {"0 but 3e-315 on row 11", {{11, 3e-315}}, false},
                        {"0 but 2.2e-308 on row 11 and -4e-311 on row 23", {{11, 2.2e-308}, {23, -4e-311}}, false},
                        {"an ordinary column x 2^-1060", {}, true}};
  qmx_context_s fold_ctx;
  qmx::core::SweepFolds folds;
  ASSERT_EQ(qmx::core::assign_sweep_folds(&fold_ctx, "sweep", n, 6, ids.data(), n, folds), QMX_STATUS_OK);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> X = X0;
    for (const auto& [row, value] : c.values) X[row * p + column] = value;
    for (int64_t i = 0; i < n && c.spread; ++i) X[i * p + column] = std::ldexp(1.0 + 0.1 * u[i * p + 1], -1060);
    std::vector<double> col(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) col[i] = X[i * p + column];
    long double margin = 0.0L;
    bool want_folds = true;
    for (int32_t f = 0; f < 6; ++f) {
      std::vector<double> set;
      for (int64_t i = 0; i < n; ++i) {
        if (ids[i] != f) set.push_back(col[i]);
      }
      want_folds = want_folds && carried_by_definition(set, margin);
    }
    const qmx_matrix_view_t xv = moments_test::view(X, n, p), yv = moments_test::view(y, n, 1);
    EXPECT_EQ(qmx::core::sums_carry_every_row(xv, yv), carried_by_definition(col, margin));
    EXPECT_EQ(qmx::core::sums_carry_every_row(xv, yv, &folds), want_folds);
    if (c.spread) continue;
    const std::vector<double> got = cv_rmse(X);
    ASSERT_EQ(got.size(), want.size());
    for (size_t k = 0; k < got.size(); ++k) EXPECT_NEAR(got[k], want[k], 1e-12 * want[k]) << "count " << k + 1;
  }
}

}  // namespace
