// A column constant once centred beside the data, on every route of the moment sweep: the
// record marks it from the rounding its raw sums carry (the full and held-out sums for a
// downdated fold), and each head gives it coefficient 0 and the other columns the answer
// they have without it. The centred moment of a column whose mean rounds (0.3, 298.15) is
// rounding of raw - (sum x)^2 / n; unmarked, its scale would be that rounding and its
// coefficient and the intercept would follow it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "sweep/centred_moments.hpp"
#include "sweep/moment_sweep.hpp"
#include "sweep/pls_prefixes.hpp"
#include "sweep/ridge_moments.hpp"
#include "sweep/sweep_test_support.hpp"

namespace {

using qmx::core::ConstantColumns;
using qmx::core::MomentStats;
using qmx::core::RidgeMomentFit;
using qmx::core::SweepResult;
using sweep_test::Data;

// Levels whose mean rounds, and levels of few bits that centre to exact zeros.
const std::vector<double> kRoundingLevels = {0.3, 298.15, 101.325, 2.2e-3, 7.5e-3};
const std::vector<double> kExactLevels = {0.5, 42.0, 1e4};

std::vector<double> all_levels() {
  std::vector<double> out = kRoundingLevels;
  out.insert(out.end(), kExactLevels.begin(), kExactLevels.end());
  return out;
}

// X (n x p) with a column inserted before column `at`, holding value(i) in row i.
template <class F>
std::vector<double> with_column(const std::vector<double>& X, int64_t n, int64_t p, int64_t at, F value) {
  std::vector<double> out;
  out.reserve(static_cast<size_t>(n * (p + 1)));
  for (int64_t i = 0; i < n; ++i) {
    out.insert(out.end(), X.begin() + i * p, X.begin() + i * p + at);
    out.push_back(value(i));
    out.insert(out.end(), X.begin() + i * p + at, X.begin() + (i + 1) * p);
  }
  return out;
}

std::vector<double> without(const std::vector<double>& v, int64_t at) {
  std::vector<double> out = v;
  out.erase(out.begin() + at);
  return out;
}

double largest(const std::vector<double>& v) {
  double m = 0.0;
  for (const double x : v) m = std::max(m, std::fabs(x));
  return m;
}

// got within tol of want, relative to want's largest magnitude (1 at least).
void expect_close(const std::vector<double>& got, const std::vector<double>& want, double tol,
                  const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  const double scale = std::max(1.0, largest(want));
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_LE(std::fabs(got[i] - want[i]), tol * scale) << what << " [" << i << "] " << got[i] << " vs " << want[i];
  }
}

ConstantColumns only(int64_t p, int64_t k) {
  ConstantColumns c(static_cast<size_t>(p), 0);
  c[k] = 1;
  return c;
}

TEST(ConstantColumns, MarkedAtEveryLevelAndNowhereElse) {
  const Data d(40, 6, 1, 71);
  EXPECT_TRUE(qmx::core::constant_centred_columns(moments_test::moments_of(d.X, d.Y, d.n, d.p, 1)).empty());
  // Rows 0 .. 9 held out, the rest train.
  std::vector<int64_t> rows(10);
  for (int64_t i = 0; i < 10; ++i) rows[i] = i;
  for (const double v : all_levels()) {
    const std::string what = "level " + std::to_string(v);
    const std::vector<double> X = with_column(d.X, d.n, d.p, 2, [v](int64_t) { return v; });
    const MomentStats all = moments_test::moments_of(X, d.Y, d.n, d.p + 1, 1);
    EXPECT_EQ(qmx::core::constant_centred_columns(all), only(d.p + 1, 2)) << what;
    qmx_context_s ctx;
    MomentStats held_out, train;
    ASSERT_EQ(qmx::core::compute_moments_subset(&ctx, moments_test::view(X, d.n, d.p + 1), d.y(), rows.data(), 10,
                                                held_out),
              QMX_STATUS_OK);
    ASSERT_EQ(qmx::core::subtract_moments(&ctx, all, held_out, train), QMX_STATUS_OK);
    EXPECT_EQ(qmx::core::constant_centred_columns(train, all, held_out), only(d.p + 1, 2)) << what;
  }
}

// The bound holds wherever a column is constant: levels from 2^-27 to 2^38 of every kind of
// mantissa (their squares and sums round at every step), at row counts from 2 to 500, in a fresh
// record and in a fold downdated from it. A column with a real spread a thousandth of
// its level is kept at every row count.
TEST(ConstantColumns, EveryConstantLevelLiesWithinTheBound) {
  const std::vector<double> u = moments_test::uniform(64, 79);
  for (const int64_t n : {2, 3, 7, 40, 500}) {
    const Data d(n, 2, 1, 80);
    for (size_t l = 0; l < u.size(); ++l) {
      const double v = std::ldexp(1.0 + u[l] * 0.499, static_cast<int>(l) - 26);  // 2^-27 .. 2^38, all mantissas
      const std::string what = "n " + std::to_string(n) + ", level " + std::to_string(v);
      const std::vector<double> X = with_column(d.X, n, 2, 1, [v](int64_t) { return v; });
      const MomentStats all = moments_test::moments_of(X, d.Y, n, 3, 1);
      EXPECT_EQ(qmx::core::constant_centred_columns(all), only(3, 1)) << what;
      if (n < 7) continue;  // a fold of one or two training rows has no spread to keep
      std::vector<int64_t> rows = {0, n / 2};
      qmx_context_s ctx;
      MomentStats held_out, train;
      ASSERT_EQ(qmx::core::compute_moments_subset(&ctx, moments_test::view(X, n, 3), d.y(), rows.data(), 2, held_out),
                QMX_STATUS_OK);
      ASSERT_EQ(qmx::core::subtract_moments(&ctx, all, held_out, train), QMX_STATUS_OK);
      EXPECT_EQ(qmx::core::constant_centred_columns(train, all, held_out), only(3, 1)) << what;
      const std::vector<double> spread =
          with_column(d.X, n, 2, 1, [v, &d](int64_t i) { return v * (1.0 + 1e-3 * d.X[i * 2]); });
      EXPECT_TRUE(qmx::core::constant_centred_columns(moments_test::moments_of(spread, d.Y, n, 3, 1)).empty()) << what;
    }
  }
}

// A fold whose training rows hold 0.1 in a column its held-out rows fill with values near
// 1e6: the training sums of that column are differences of sums of 1e6-sized terms, so
// their rounding is that of the full and held-out sums, far beyond anything the training
// record's own sums show. Counted so, the column is constant in the fold, and the fold's fit
// is the fit of its rows without the column.
TEST(ConstantColumns, DowndatedFoldCountsTheSumsItCameFrom) {
  const Data d(48, 5, 1, 72);
  const std::vector<double> noise = moments_test::uniform(12, 73);
  const auto value = [&](int64_t i) { return i < 12 ? 1e6 * (1.5 + noise[i]) : 0.1; };
  const int64_t p = d.p + 1;
  const std::vector<double> X = with_column(d.X, d.n, d.p, 1, value);
  std::vector<int64_t> rows(12), train_rows;
  for (int64_t i = 0; i < 12; ++i) rows[i] = i;
  for (int64_t i = 12; i < d.n; ++i) train_rows.push_back(i);
  qmx_context_s ctx;
  const MomentStats all = moments_test::moments_of(X, d.Y, d.n, p, 1);
  MomentStats held_out, train;
  ASSERT_EQ(qmx::core::compute_moments_subset(&ctx, moments_test::view(X, d.n, p), d.y(), rows.data(), 12, held_out),
            QMX_STATUS_OK);
  ASSERT_EQ(qmx::core::subtract_moments(&ctx, all, held_out, train), QMX_STATUS_OK);
  const ConstantColumns constant = qmx::core::constant_centred_columns(train, all, held_out);
  EXPECT_EQ(constant, only(p, 1));
  EXPECT_TRUE(qmx::core::constant_centred_columns(all).empty());

  // The training rows without the column, fitted from their own moments.
  const std::vector<double> x_train = moments_test::take_rows(d.X, d.p, train_rows);
  const std::vector<double> y_train = moments_test::take_rows(d.Y, 1, train_rows);
  const MomentStats reference = moments_test::moments_of(x_train, y_train, d.n - 12, d.p, 1);
  qmx::core::Config config;
  for (const double lambda : {0.01, 0.3}) {
    RidgeMomentFit fit, want;
    ASSERT_EQ(qmx::core::fit_ridge_from_moments(&ctx, config, train, lambda, fit, &constant), QMX_STATUS_OK);
    ASSERT_EQ(qmx::core::fit_ridge_from_moments(&ctx, config, reference, lambda, want), QMX_STATUS_OK);
    EXPECT_EQ(fit.coefficients[1], 0.0);
    EXPECT_EQ(fit.x_scale[1], 1.0);
    expect_close(without(fit.coefficients, 1), want.coefficients, 1e-9, "Ridge coefficients");
    expect_close(fit.intercept, want.intercept, 1e-9, "Ridge intercept");
  }
  std::vector<RidgeMomentFit> fits, wants;
  ASSERT_EQ(qmx::core::fit_pls1_moment_prefixes(&ctx, config, train, 3, fits, &constant), QMX_STATUS_OK);
  ASSERT_EQ(qmx::core::fit_pls1_moment_prefixes(&ctx, config, reference, 3, wants), QMX_STATUS_OK);
  for (size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(fits[k].coefficients[1], 0.0) << k + 1 << " components";
    expect_close(without(fits[k].coefficients, 1), wants[k].coefficients, 1e-9, "PLS coefficients");
    expect_close(fits[k].intercept, wants[k].intercept, 1e-9, "PLS intercept");
  }
}

// One sweep route.
struct RouteCase {
  const char* name;
  int64_t n, p;
  int32_t heads;
  std::vector<double> lambdas;
  std::vector<int32_t> components;
  bool score_only;
};

SweepResult sweep(const qmx::core::Config& config, const std::vector<double>& X, const std::vector<double>& Y,
                  int64_t n, int64_t p, const RouteCase& c, const std::vector<int32_t>& fold_ids,
                  qmx_status_t& status) {
  qmx_context_s ctx;
  SweepResult r;
  status = qmx::core::run_moment_sweep(&ctx, config, moments_test::view(X, n, p), moments_test::view(Y, n, 1), 4,
                                       fold_ids.empty() ? nullptr : fold_ids.data(),
                                       static_cast<int64_t>(fold_ids.size()), c.lambdas.data(),
                                       static_cast<int64_t>(c.lambdas.size()), c.components.data(),
                                       static_cast<int64_t>(c.components.size()), c.heads, r);
  return r;
}

const std::vector<RouteCase>& route_cases() {
  static const std::vector<RouteCase> cases = {
      {"Ridge direct solve", 60, 8, 1, {0.5}, {}, false},
      {"Ridge eigen path", 60, 8, 1, {0.01, 0.1, 1.0, 10.0}, {}, false},
      {"Ridge scores only", 60, 8, 1, {0.01, 1.0}, {}, true},
      {"Ridge dual", 20, 30, 1, {0.1, 1.0}, {}, false},
      {"PLS from moments alone", 60, 8, 2, {}, {1, 2, 3}, false},
      {"Ridge and PLS from moments", 60, 8, 3, {0.1, 1.0}, {1, 2, 3}, false},
      {"Ridge dual and PLS", 20, 30, 3, {0.1, 1.0}, {1, 2, 3}, false},
  };
  return cases;
}

// The sweep with the column beside the data against the sweep without it: the column's
// coefficient exactly 0, the rest within 1e-9, the same scores and the same choice.
TEST(ConstantColumns, EverySweepRouteAnswersAsWithoutTheColumn) {
  constexpr int64_t kAt = 3;
  for (const RouteCase& c : route_cases()) {
    const Data d(c.n, c.p, 1, 74);
    qmx::core::Config config;
    config.zad_score_only = c.score_only ? 1 : 0;
    qmx_status_t s0 = QMX_STATUS_OK;
    const SweepResult want = sweep(config, d.X, d.Y, d.n, d.p, c, {}, s0);
    ASSERT_EQ(s0, QMX_STATUS_OK) << c.name;
    for (const double v : all_levels()) {
      const std::string what = std::string(c.name) + ", level " + std::to_string(v);
      const std::vector<double> X = with_column(d.X, d.n, d.p, kAt, [v](int64_t) { return v; });
      qmx_status_t s = QMX_STATUS_OK;
      const SweepResult got = sweep(config, X, d.Y, d.n, d.p + 1, c, {}, s);
      ASSERT_EQ(s, QMX_STATUS_OK) << what;
      EXPECT_EQ(got.selected_candidate_id, want.selected_candidate_id) << what;
      expect_close(sweep_test::table_column(got, 3), sweep_test::table_column(want, 3), 1e-9, what + ": scores");
      if (c.score_only) continue;
      ASSERT_EQ(got.coefficients.size(), static_cast<size_t>(d.p + 1)) << what;
      EXPECT_EQ(got.coefficients[kAt], 0.0) << what;
      EXPECT_EQ(got.x_scale[kAt], 1.0) << what;
      const double b_scale = largest(want.coefficients);
      for (int64_t k = 0; k < d.p; ++k) {
        EXPECT_LE(std::fabs(without(got.coefficients, kAt)[k] - want.coefficients[k]), 1e-9 * b_scale) << what;
      }
      expect_close(got.intercept, want.intercept, 1e-9, what + ": intercept");
      expect_close(got.predictions, want.predictions, 1e-9, what + ": predictions");
      expect_close(got.oof_predictions, want.oof_predictions, 1e-9, what + ": out-of-fold predictions");
    }
  }
}

// Fold 0 holds values near 1e6 in the column, every other row 0.1: only fold 0's training
// rows are constant in it, and only a bound that counts the full and held-out sums sees it.
// Fold 0's out-of-fold predictions are then those of the sweep without the column (its huge
// held-out values meet a coefficient of exactly 0). One candidate wins in each case (equal
// penalties tie to the first; a penalty of 1e12 leaves Ridge the mean of y), so the record
// keeps its predictions.
TEST(ConstantColumns, DowndatedFoldPredictsAsWithoutTheColumn) {
  const std::vector<RouteCase> cases = {
      {"Ridge direct solve", 64, 6, 1, {0.5}, {}, false},
      {"Ridge eigen path", 64, 6, 1, {0.5, 0.5}, {}, false},
      {"PLS from moments alone", 64, 6, 2, {}, {2}, false},
      {"Ridge and PLS from moments", 64, 6, 3, {1e12, 1e12}, {2}, false},
  };
  const Data d(64, 6, 1, 75);
  const std::vector<double> noise = moments_test::uniform(16, 82);
  const std::vector<double> X =
      with_column(d.X, d.n, d.p, 2, [&](int64_t i) { return i < 16 ? 1e6 * (1.5 + noise[i]) : 0.1; });
  std::vector<int32_t> folds(static_cast<size_t>(d.n));
  for (int64_t i = 0; i < d.n; ++i) folds[i] = static_cast<int32_t>(i / 16);
  for (const RouteCase& c : cases) {
    qmx::core::Config config;
    qmx_status_t s0 = QMX_STATUS_OK, s = QMX_STATUS_OK;
    const SweepResult want = sweep(config, d.X, d.Y, d.n, d.p, c, folds, s0);
    const SweepResult got = sweep(config, X, d.Y, d.n, d.p + 1, c, folds, s);
    ASSERT_EQ(s0, QMX_STATUS_OK) << c.name;
    ASSERT_EQ(s, QMX_STATUS_OK) << c.name;
    ASSERT_EQ(got.selected_candidate_id, want.selected_candidate_id) << c.name;
    const std::vector<double> fold0_got(got.oof_predictions.begin(), got.oof_predictions.begin() + 16);
    const std::vector<double> fold0_want(want.oof_predictions.begin(), want.oof_predictions.begin() + 16);
    expect_close(fold0_got, fold0_want, 1e-9, std::string(c.name) + ": fold 0 out-of-fold predictions");
  }
}

// At penalty 0 the column's zero row leaves the Ridge system singular, whatever its level
// (as a column of exact zeros does): that penalty scores +infinity on the moment route, and
// the others are scored as without the column.
TEST(ConstantColumns, PenaltyZeroLeavesTheSystemSingular) {
  const RouteCase c{"Ridge penalty 0", 60, 8, 1, {0.0, 1.0}, {}, false};
  const Data d(c.n, c.p, 1, 78);
  qmx::core::Config config;
  qmx_status_t s = QMX_STATUS_OK;
  const SweepResult want = sweep(config, d.X, d.Y, d.n, d.p, c, {}, s);
  ASSERT_EQ(s, QMX_STATUS_OK);
  for (const double v : all_levels()) {
    const SweepResult got = sweep(config, with_column(d.X, d.n, d.p, 1, [v](int64_t) { return v; }), d.Y, d.n,
                                  d.p + 1, c, {}, s);
    ASSERT_EQ(s, QMX_STATUS_OK) << v;
    const std::vector<double> scores = sweep_test::table_column(got, 3);
    EXPECT_FALSE(std::isfinite(scores[0])) << v;
    EXPECT_LE(std::fabs(scores[1] - sweep_test::table_column(want, 3)[1]), 1e-9 * scores[1]) << v;
    EXPECT_EQ(got.selected_candidate_id, 1) << v;
    EXPECT_EQ(got.coefficients[1], 0.0) << v;
  }
}

// On the dual route a column of few bits centres to exact zeros as it always did: its answer
// is that without the column bit for bit.
TEST(ConstantColumns, ExactMeanColumnKeepsItsBits) {
  const RouteCase c{"Ridge dual", 20, 30, 1, {0.1, 1.0}, {}, false};
  const Data d(c.n, c.p, 1, 77);
  qmx::core::Config config;
  qmx_status_t s = QMX_STATUS_OK;
  const SweepResult want = sweep(config, d.X, d.Y, d.n, d.p, c, {}, s);
  ASSERT_EQ(s, QMX_STATUS_OK);
  for (const double v : kExactLevels) {
    const SweepResult got = sweep(config, with_column(d.X, d.n, d.p, 5, [v](int64_t) { return v; }), d.Y, d.n,
                                  d.p + 1, c, {}, s);
    ASSERT_EQ(s, QMX_STATUS_OK);
    EXPECT_EQ(got.coefficients[5], 0.0) << v;
    EXPECT_EQ(without(got.coefficients, 5), want.coefficients) << v;
    EXPECT_EQ(got.intercept, want.intercept) << v;
    EXPECT_EQ(got.candidate_scores, want.candidate_scores) << v;
    EXPECT_EQ(got.oof_predictions, want.oof_predictions) << v;
  }
}

}  // namespace
