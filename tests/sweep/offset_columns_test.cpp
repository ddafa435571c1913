// One column carried at an offset beside the rest. Centring removes an offset exactly, so every
// route built on the moment records must give on X with column j + c what it gives on the same
// doubles less c (x + c and c are within a factor two, so the difference is exact). Sums taken
// about the origin lost eps c^2 / spread^2 of each centred moment: at c = 1e5 with a spread of
// 0.17 four digits of the column's variance, at 1e7 all of them (a training fold's cxx came out
// 1 to 70 times its own size off), and the sweeps served coefficients 2e-2 .. 0.6 off or
// infinite scores with status 0. A column constant over the data still centres to exact zeros
// with scale 1.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "core/method_result.hpp"
#include "support/offset_columns.hpp"
#include "sweep/moment_stats.hpp"
#include "sweep/moment_sweep.hpp"
#include "sweep/pls_prefixes.hpp"
#include "sweep/ridge_moments.hpp"
#include "sweep/sweep_test_support.hpp"
#include "virazo/lowlevel_moments.h"

namespace {

using offset_columns::expect_same_size;
using offset_columns::name_of;
using offset_columns::OffsetCase;
using offset_columns::OffsetPair;

using qmx::core::Config;
using qmx::core::MomentStats;
using qmx::core::RidgeMomentFit;
using qmx::core::SweepResult;
using sweep_test::Data;

constexpr int64_t kColumn = 5;

// The offsets, each with a column spread from 1e-3 to 1: the offset is up to 1e12 times the
// spread the centred moments must keep.
const OffsetCase kOffsets[] = {{1e3, 1e-3}, {1e4, 0.17}, {1e5, 0.17}, {1e6, 1.0},  {1e6, 1e-3},
                               {1e7, 0.17}, {1e8, 0.17}, {1e8, 1e-3}, {1e9, 1.0}, {1e9, 0.17}};

// X with column kColumn at the case's offset (A), and the same doubles less it (B).
OffsetPair offset_pair(const Data& d, const OffsetCase& c) {
  return offset_columns::offset_pair(d.X, d.n, d.p, kColumn, c);
}

// Centred cross-products (p x p) within tol per entry of their diagonal:
// |a(k, l) - b(k, l)| <= tol sqrt(b(k, k) b(l, l)).
void expect_centred(const std::vector<double>& got, const std::vector<double>& want, int64_t p, double tol,
                    const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (int64_t k = 0; k < p; ++k)
    for (int64_t l = 0; l < p; ++l) {
      const double scale = std::sqrt(std::fabs(want[k * p + k]) * std::fabs(want[l * p + l]));
      EXPECT_LE(std::fabs(got[k * p + l] - want[k * p + l]), tol * scale) << what << " (" << k << ", " << l << ")";
    }
}

void expect_same_centred_part(const MomentStats& a, const MomentStats& b, const std::string& what) {
  expect_centred(a.cxx, b.cxx, b.p, 1e-8, what + " cxx");
  expect_same_size(a.cxy, b.cxy, 1e-8, what + " cxy");
  expect_same_size(a.cyy, b.cyy, 1e-8, what + " cyy");
  expect_same_size(a.y_mean, b.y_mean, 1e-8, what + " y_mean");
}

TEST(OffsetColumns, RecordsOfAllRowsAndOfADowndatedFold) {
  const Data d(40, 12, 1, 8101);
  const std::vector<int64_t> held = {0, 6, 12, 18, 24, 30, 36};
  for (const OffsetCase& c : kOffsets) {
    const std::string what = name_of(c);
    const OffsetPair x = offset_pair(d, c);
    const MomentStats a = moments_test::moments_of(x.A, d.Y, d.n, d.p, 1);
    const MomentStats b = moments_test::moments_of(x.B, d.Y, d.n, d.p, 1);
    expect_same_centred_part(a, b, what + ", all rows");
    qmx_context_s ctx;
    MomentStats ha, hb, ta, tb;
    ASSERT_EQ(qmx::core::compute_moments_subset(&ctx, moments_test::view(x.A, d.n, d.p), d.y(), held.data(), 7, ha),
              QMX_STATUS_OK);
    ASSERT_EQ(qmx::core::compute_moments_subset(&ctx, moments_test::view(x.B, d.n, d.p), d.y(), held.data(), 7, hb),
              QMX_STATUS_OK);
    ASSERT_EQ(qmx::core::subtract_moments(&ctx, a, ha, ta), QMX_STATUS_OK);
    ASSERT_EQ(qmx::core::subtract_moments(&ctx, b, hb, tb), QMX_STATUS_OK);
    expect_same_centred_part(ta, tb, what + ", training fold");
    // The raw sums a record stands for are those of the rows themselves.
    const MomentStats raw = moments_test::raw_sums(a);
    double sum = 0.0, magnitude = 0.0;
    for (int64_t i = 0; i < d.n; ++i) {
      sum += x.A[i * d.p + kColumn];
      magnitude += std::fabs(x.A[i * d.p + kColumn]);
    }
    EXPECT_NEAR(raw.x_sum[kColumn], sum, 1e-14 * magnitude) << what;
  }
}

// The low-level interface: raw entries that are raw sums, centred entries exact, and a
// training fold downdated by the caller exact too.
TEST(OffsetColumns, LowLevelMomentsForAllRowsAndAFold) {
  const Data d(40, 12, 1, 8102);
  const std::vector<int64_t> held = {1, 7, 13, 19, 25, 31, 37};
  qmx_context_s ctx;
  const auto matrix = [](const qmx_method_result_s* r, const char* name) {
    const double* data = nullptr;
    int64_t rows = 0, cols = 0;
    EXPECT_EQ(qmx_method_result_get_double_matrix(r, name, &data, &rows, &cols), QMX_STATUS_OK) << name;
    return std::vector<double>(data, data + rows * cols);
  };
  for (const OffsetCase& c : kOffsets) {
    const std::string what = name_of(c);
    const OffsetPair x = offset_pair(d, c);
    qmx_method_result_s* rec[6] = {};
    const qmx_matrix_view_t xa = moments_test::view(x.A, d.n, d.p), xb = moments_test::view(x.B, d.n, d.p);
    const qmx_matrix_view_t y = d.y();
    ASSERT_EQ(qmx_lowlevel_moments_compute(&ctx, &xa, &y, &rec[0]), QMX_STATUS_OK);
    ASSERT_EQ(qmx_lowlevel_moments_compute(&ctx, &xb, &y, &rec[1]), QMX_STATUS_OK);
    ASSERT_EQ(qmx_lowlevel_moments_subset_compute(&ctx, &xa, &y, held.data(), 7, &rec[2]), QMX_STATUS_OK);
    ASSERT_EQ(qmx_lowlevel_moments_subset_compute(&ctx, &xb, &y, held.data(), 7, &rec[3]), QMX_STATUS_OK);
    ASSERT_EQ(qmx_lowlevel_moments_subtract(&ctx, rec[0], rec[2], &rec[4]), QMX_STATUS_OK) << ctx.error;
    ASSERT_EQ(qmx_lowlevel_moments_subtract(&ctx, rec[1], rec[3], &rec[5]), QMX_STATUS_OK) << ctx.error;
    for (int k = 0; k < 6; k += 2) {
      const std::string part = what + (k == 0 ? ", all rows" : k == 2 ? ", held-out rows" : ", training fold");
      expect_centred(matrix(rec[k], "cxx"), matrix(rec[k + 1], "cxx"), d.p, 1e-8, part + " cxx");
      expect_same_size(matrix(rec[k], "cxy"), matrix(rec[k + 1], "cxy"), 1e-8, part + " cxy");
      expect_same_size(matrix(rec[k], "yty"), matrix(rec[k + 1], "yty"), 1e-8, part + " yty");
    }
    // The raw X'X diagonal of the column is the sum of its squares.
    const std::vector<double> xtx = matrix(rec[0], "xtx");
    double squares = 0.0;
    for (int64_t i = 0; i < d.n; ++i) squares += x.A[i * d.p + kColumn] * x.A[i * d.p + kColumn];
    EXPECT_NEAR(xtx[kColumn * d.p + kColumn], squares, 1e-14 * squares) << what;
    for (qmx_method_result_s* r : rec) qmx_method_result_destroy(r);
  }
}

// Records about different rows (a held-out set read from the rows in another order, or
// moment results that carry only their raw entries) subtract to the same training fold,
// as exactly as the distance between the rows allows.
TEST(OffsetColumns, SubtractionAcrossReferenceRows) {
  const Data d(30, 8, 2, 8103);
  const std::vector<int64_t> held = {2, 9, 17, 25};
  qmx_context_s ctx;
  const MomentStats all = moments_test::moments_of(d.X, d.Y, d.n, d.p, d.q);
  MomentStats held_same, train_same;
  ASSERT_EQ(qmx::core::compute_moments_subset(&ctx, d.x(), d.y(), held.data(), 4, held_same), QMX_STATUS_OK);
  ASSERT_EQ(qmx::core::subtract_moments(&ctx, all, held_same, train_same), QMX_STATUS_OK);
  // The rows in reverse order: the held-out record's reference row is another one.
  std::vector<int64_t> reversed(d.n);
  for (int64_t i = 0; i < d.n; ++i) reversed[i] = d.n - 1 - i;
  const std::vector<double> Xr = moments_test::take_rows(d.X, d.p, reversed);
  const std::vector<double> Yr = moments_test::take_rows(d.Y, d.q, reversed);
  std::vector<int64_t> held_r;
  for (const int64_t r : held) held_r.push_back(d.n - 1 - r);
  MomentStats held_other, train_other;
  ASSERT_EQ(qmx::core::compute_moments_subset(&ctx, moments_test::view(Xr, d.n, d.p), moments_test::view(Yr, d.n, d.q),
                                              held_r.data(), 4, held_other),
            QMX_STATUS_OK);
  ASSERT_NE(held_other.x_shift, all.x_shift);
  ASSERT_EQ(qmx::core::subtract_moments(&ctx, all, held_other, train_other), QMX_STATUS_OK);
  EXPECT_EQ(train_other.x_shift, all.x_shift);
  expect_centred(train_other.cxx, train_same.cxx, d.p, 1e-12, "cxx");
  expect_same_size(train_other.cxy, train_same.cxy, 1e-12, "cxy");
  expect_same_size(train_other.cyy, train_same.cyy, 1e-12, "cyy");
  expect_same_size(train_other.x_mean, train_same.x_mean, 1e-14, "x_mean");

  // Through the interface: a moment result holding only its entries (as one written by
  // hand would) is read as raw sums and subtracts to the same fold.
  qmx_method_result_s *full = nullptr, *part = nullptr, *train = nullptr, *train_raw = nullptr;
  const qmx_matrix_view_t x = d.x(), y = d.y();
  ASSERT_EQ(qmx_lowlevel_moments_compute(&ctx, &x, &y, &full), QMX_STATUS_OK);
  ASSERT_EQ(qmx_lowlevel_moments_subset_compute(&ctx, &x, &y, held.data(), 4, &part), QMX_STATUS_OK);
  ASSERT_EQ(qmx_lowlevel_moments_subtract(&ctx, full, part, &train), QMX_STATUS_OK);
  auto entries_only = std::make_unique<qmx_method_result_s>();
  entries_only->double_matrices = part->double_matrices;
  entries_only->shapes = part->shapes;
  entries_only->scalars = part->scalars;
  ASSERT_EQ(qmx_lowlevel_moments_subtract(&ctx, full, entries_only.get(), &train_raw), QMX_STATUS_OK);
  for (const char* name : {"cxx", "cxy", "cyy", "x_mean", "xtx", "x_sum"}) {
    expect_same_size(train_raw->double_matrices.at(name), train->double_matrices.at(name), 1e-12, name);
  }
  for (qmx_method_result_s* r : {full, part, train, train_raw}) qmx_method_result_destroy(r);
}

// One sweep route, run on A and on B.
struct RouteCase {
  const char* name;
  int64_t n, p, q;
  int32_t heads;
  qmx_solver_t solver;
  bool score_only;
};

SweepResult run_sweep(const Data& d, const std::vector<double>& X, const RouteCase& c) {
  Config config;
  config.solver = c.solver;
  config.zad_score_only = c.score_only ? 1 : 0;
  const std::vector<double> lambdas = {1e-3, 0.1, 10.0};
  const std::vector<int32_t> components = {1, 2, 3, 5};
  qmx_context_s ctx;
  SweepResult r;
  EXPECT_EQ(qmx::core::run_moment_sweep(&ctx, config, moments_test::view(X, d.n, d.p), d.y(), 4, nullptr, 0,
                                        lambdas.data(), 3, components.data(), 4, c.heads, r),
            QMX_STATUS_OK)
      << c.name << ": " << ctx.error;
  return r;
}

// Every route of the sweep: Ridge and PLS1 from moments, dual Ridge folds (fewer training
// rows than columns), PLS on rows (two targets, or SIMPLS), scores only.
TEST(OffsetColumns, EverySweepRoute) {
  const RouteCase routes[] = {
      {"Ridge and PLS1 from moments", 40, 12, 1, 3, QMX_SOLVER_NIPALS, false},
      {"scores only", 40, 12, 1, 3, QMX_SOLVER_NIPALS, true},
      {"dual Ridge folds", 16, 24, 1, 1, QMX_SOLVER_NIPALS, false},
      {"PLS on rows, two targets", 40, 12, 2, 2, QMX_SOLVER_NIPALS, false},
      {"PLS on rows, SIMPLS", 40, 12, 1, 2, QMX_SOLVER_SIMPLS, false},
  };
  for (const RouteCase& route : routes) {
    const Data d(route.n, route.p, route.q, 8110);
    for (const OffsetCase& c : kOffsets) {
      const std::string what = std::string(route.name) + ", " + name_of(c);
      const OffsetPair x = offset_pair(d, c);
      const SweepResult a = run_sweep(d, x.A, route), b = run_sweep(d, x.B, route);
      EXPECT_EQ(a.selected_candidate_id, b.selected_candidate_id) << what;
      expect_same_size(a.candidate_scores, b.candidate_scores, 1e-8, what + " scores");
      expect_same_size(a.coefficients, b.coefficients, 1e-8, what + " coefficients");
      expect_same_size(a.x_scale, b.x_scale, 1e-8, what + " x_scale");
      expect_same_size(a.predictions, b.predictions, 1e-8, what + " predictions");
      expect_same_size(a.oof_predictions, b.oof_predictions, 1e-8, what + " out-of-fold predictions");
    }
  }
}

// The one-candidate fit takes the same routes.
TEST(OffsetColumns, FinalFitRoutes) {
  struct Case {
    const char* name;
    int64_t n, p, q;
    int32_t head;
    double param;
  } cases[] = {{"Ridge from moments", 40, 12, 1, 0, 0.1},
               {"dual Ridge", 16, 24, 1, 0, 0.1},
               {"PLS1 from moments", 40, 12, 1, 1, 4},
               {"PLS on rows", 40, 12, 2, 1, 4}};
  for (const Case& fc : cases) {
    const Data d(fc.n, fc.p, fc.q, 8111);
    for (const OffsetCase& c : kOffsets) {
      const std::string what = std::string(fc.name) + ", " + name_of(c);
      const OffsetPair x = offset_pair(d, c);
      SweepResult a, b;
      qmx_context_s ctx;
      const Config config;
      ASSERT_EQ(qmx::core::run_moment_final_fit(&ctx, config, moments_test::view(x.A, d.n, d.p), d.y(), fc.head,
                                                fc.param, a),
                QMX_STATUS_OK)
          << what << ": " << ctx.error;
      ASSERT_EQ(qmx::core::run_moment_final_fit(&ctx, config, moments_test::view(x.B, d.n, d.p), d.y(), fc.head,
                                                fc.param, b),
                QMX_STATUS_OK)
          << what;
      expect_same_size(a.coefficients, b.coefficients, 1e-8, what + " coefficients");
      expect_same_size(a.x_scale, b.x_scale, 1e-8, what + " x_scale");
      expect_same_size(a.predictions, b.predictions, 1e-8, what + " predictions");
    }
  }
}

// A column constant over the data equals the reference row in every row: its sums are exact
// zeros, so is its centred row and column, and every head gives it scale 1 and coefficient
// 0, beside the offset column and in a downdated fold alike.
TEST(OffsetColumns, ConstantColumnStaysExactlyZero) {
  const Data d(40, 12, 1, 8112);
  const std::vector<int64_t> held = {3, 11, 19, 27, 35};
  for (const double level : {0.1, 298.15, 101.325, 7.5e-3, 1e9}) {
    const OffsetPair x = offset_pair(d, {1e7, 0.17});
    std::vector<double> X = x.A;
    for (int64_t i = 0; i < d.n; ++i) X[i * d.p + 2] = level;
    const std::string what = "constant " + std::to_string(level);
    qmx_context_s ctx;
    const MomentStats all = moments_test::moments_of(X, d.Y, d.n, d.p, 1);
    MomentStats part, train;
    ASSERT_EQ(qmx::core::compute_moments_subset(&ctx, moments_test::view(X, d.n, d.p), d.y(), held.data(), 5, part),
              QMX_STATUS_OK);
    ASSERT_EQ(qmx::core::subtract_moments(&ctx, all, part, train), QMX_STATUS_OK);
    for (const MomentStats* s : {&all, static_cast<const MomentStats*>(&train)}) {
      EXPECT_EQ(s->x_sum[2], 0.0) << what;
      for (int64_t k = 0; k < d.p; ++k) {
        EXPECT_EQ(s->cxx[2 * d.p + k], 0.0) << what;
        EXPECT_EQ(s->cxx[k * d.p + 2], 0.0) << what;
      }
      EXPECT_EQ(s->cxy[2], 0.0) << what;
      Config config;
      config.scale_x = 1;
      RidgeMomentFit ridge;
      ASSERT_EQ(qmx::core::fit_ridge_from_moments(&ctx, config, *s, 0.1, ridge), QMX_STATUS_OK) << what;
      EXPECT_EQ(ridge.x_scale[2], 1.0) << what;
      EXPECT_EQ(ridge.coefficients[2], 0.0) << what;
      std::vector<RidgeMomentFit> pls;
      ASSERT_EQ(qmx::core::fit_pls1_moment_prefixes(&ctx, config, *s, 3, pls), QMX_STATUS_OK) << what;
      EXPECT_EQ(pls.back().x_scale[2], 1.0) << what;
      EXPECT_EQ(pls.back().coefficients[2], 0.0) << what;
    }
  }
}

}  // namespace
