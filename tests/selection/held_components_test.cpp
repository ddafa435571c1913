// Searches that score subsets of their own drawing (CARS, SCARS, GA-PLS, REP, shaving, ST-PLS,
// T2-PLS, IRIV, PSO-PLS, VISSA-PLS, Random Frog, IPW, BVE, IRF) score and fit each with the
// components it holds: a subset with a constant column, one constant but for a row some training
// fold lacks, an exactly repeated column, or columns in units far apart holds fewer than asked,
// and so does a training fold of fewer rows than the count; the selection is served. A count the
// whole data do not hold is still refused. Coefficient stability fits each Monte-Carlo fold at
// the count it holds alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "selection/bve_selection.hpp"
#include "selection/cars_selection.hpp"
#include "selection/coefficient_stability_selection.hpp"
#include "selection/ga_selection.hpp"
#include "selection/ipw_selection.hpp"
#include "selection/irf_selection.hpp"
#include "selection/iriv_selection.hpp"
#include "selection/pso_selection.hpp"
#include "selection/random_frog_selection.hpp"
#include "selection/rep_selection.hpp"
#include "selection/scars_selection.hpp"
#include "selection/selection_frame.hpp"
#include "selection/selection_test_support.hpp"
#include "selection/shaving_selection.hpp"
#include "selection/st_selection.hpp"
#include "selection/t2_selection.hpp"
#include "selection/vissa_selection.hpp"

namespace {

using namespace selection_test;
namespace core = qmx::core;
namespace sel = qmx::core::selection;

constexpr int64_t kRows = 40;
constexpr int64_t kCols = 8;

// PLS regression by SIMPLS on centred, unscaled columns, as the selection rows configure it.
Config simpls(int32_t n_components) {
  Config c = pls_test::make_config(QMX_SOLVER_SIMPLS, n_components, 0);
  c.scale_x = 0;
  c.scale_y = 0;
  return c;
}

std::vector<int64_t> fold_ids(int64_t n, int64_t folds) {
  std::vector<int64_t> ids(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) ids[static_cast<size_t>(i)] = i % folds;
  return ids;
}

// 40 x 8 spectra-like rows (rank 4 and a little noise) reshaped so that some subsets hold
// fewer than two components.
struct Variant {
  const char* name;
  std::function<void(std::vector<double>& X, const std::vector<double>& Y)> reshape;
};

const Variant kVariants[] = {
    // Columns 2, 3 and 4 constant: a subset drawn among them and one other holds one component,
    // one drawn among them alone none.
    {"three constant columns",
     [](std::vector<double>& X, const std::vector<double>&) {
       const double values[] = {298.15, 7.5e-3, 0.0};
       for (int64_t i = 0; i < kRows; ++i) {
         for (int64_t j = 0; j < 3; ++j) X[static_cast<size_t>(i * kCols + 2 + j)] = values[j];
       }
     }},
    // Column 3 zero but for row 7: constant on the training rows of the fold that tests row 7.
    {"column constant but for one row",
     [](std::vector<double>& X, const std::vector<double>&) {
       for (int64_t i = 0; i < kRows; ++i) X[static_cast<size_t>(i * kCols + 3)] = i == 7 ? 1e6 : 0.0;
     }},
    // Columns 1 and 5 one column twice, the one nearest Y: the searches keep them to the last,
    // where the pair alone holds one component.
    {"an exactly repeated column",
     [](std::vector<double>& X, const std::vector<double>& Y) {
       for (int64_t i = 0; i < kRows; ++i) {
         const auto at = static_cast<size_t>(i * kCols);
         X[at + 1] = X[at + 5] = Y[static_cast<size_t>(i)] + 0.1 * X[at];
       }
     }},
    // Column j in units 10^(-10 + 20 j / 7), unscaled: a small column beside a large one
    // leaves the second direction within rounding.
    {"columns in units 1e-10 .. 1e10",
     [](std::vector<double>& X, const std::vector<double>&) {
       for (int64_t i = 0; i < kRows; ++i) {
         for (int64_t j = 0; j < kCols; ++j) {
           X[static_cast<size_t>(i * kCols + j)] *= std::pow(10.0, -10.0 + 20.0 * static_cast<double>(j) / 7.0);
         }
       }
     }},
};

struct Set {
  pls_test::Data data;
  std::vector<int64_t> folds;
  ValidationPlan plan;
  explicit Set(const Variant* v = nullptr, int64_t rows = kRows, int64_t cols = kCols, int n_folds = 5)
      : data(pls_test::make_data(rows, cols, 1, 7)),
        folds(fold_ids(rows, n_folds)),
        plan(plan_from_fold_ids(folds.data(), rows, n_folds)) {
    if (v != nullptr) v->reshape(data.X, data.Y);
  }
  qmx_matrix_view_t X() const { return data.x_view(); }
  qmx_matrix_view_t Y() const { return data.y_view(); }
};

// ---------------------------------------------------------------- the frame's score

// A subset that serves the count it is given scores bit for bit as the plain subset score; one
// that holds fewer scores as the plain score at the count it holds; one that holds none is left
// out.
TEST(HeldSubsetScore, ScoresEachSubsetWithTheComponentsItHolds) {
  const Set set(&kVariants[0]);
  const Config two = simpls(2);
  struct Case {
    const char* name;
    std::vector<int64_t> subset;
    int32_t held;  // 0: none
  };
  const Case cases[] = {
      {"ordinary columns", {0, 1, 5}, 2},
      {"a constant column beside one other", {2, 6}, 1},
      {"constant columns beside one other", {0, 3, 4}, 1},
      {"constant columns alone", {2, 3, 4}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sel::HeldSubsetScore score(two, set.X(), set.Y(), set.plan, "IRIV");
    Context ctx;
    double held = 0.0;
    ASSERT_EQ(score(ctx, c.subset, held), QMX_STATUS_OK) << ctx.error;
    // The coefficient scores of the same subset, from one copy of its columns.
    std::vector<double> columns, held_scores, plain_scores;
    ASSERT_EQ(sel::copy_columns(ctx, set.X(), c.subset, "IRIV", columns), QMX_STATUS_OK);
    const qmx_matrix_view_t copied = rowmajor(columns.data(), kRows, static_cast<int64_t>(c.subset.size()));
    ASSERT_EQ(score.coefficient_scores(ctx, two, copied, set.Y(), held_scores), QMX_STATUS_OK) << ctx.error;
    double plain = 0.0;
    const qmx_status_t asked = sel::subset_rmse(ctx, two, set.X(), set.Y(), set.plan, c.subset, "IRIV", plain);
    const qmx_status_t asked_fit = sel::compute_subset_scores(ctx, two, copied, set.Y(), "IRIV", plain_scores);
    if (c.held == 2) {
      ASSERT_EQ(asked, QMX_STATUS_OK) << ctx.error;
      ASSERT_EQ(asked_fit, QMX_STATUS_OK) << ctx.error;
      EXPECT_EQ(held, plain);
      EXPECT_EQ(held_scores, plain_scores);
      continue;
    }
    // The plain score refuses the asked count: this is the subset the selection sank on.
    EXPECT_EQ(asked, QMX_STATUS_NUMERICAL_FAILURE);
    EXPECT_EQ(asked_fit, QMX_STATUS_NUMERICAL_FAILURE);
    if (c.held == 0) {
      EXPECT_EQ(held, std::numeric_limits<double>::infinity());
      EXPECT_EQ(held_scores, std::vector<double>(c.subset.size(), 0.0));
      continue;
    }
    ASSERT_EQ(sel::subset_rmse(ctx, simpls(c.held), set.X(), set.Y(), set.plan, c.subset, "IRIV", plain),
              QMX_STATUS_OK)
        << ctx.error;
    EXPECT_EQ(held, plain);
    ASSERT_EQ(sel::compute_subset_scores(ctx, simpls(c.held), copied, set.Y(), "IRIV", plain_scores), QMX_STATUS_OK)
        << ctx.error;
    EXPECT_EQ(held_scores, plain_scores);
  }
}

// Beside three constant columns the five others hold five components: a count past them is
// the whole data's refusal, not a lowered score.
TEST(HeldSubsetScore, ACountPastTheWholeDataIsRefused) {
  const Set set(&kVariants[0]);
  const Config six = simpls(6);
  sel::HeldSubsetScore score(six, set.X(), set.Y(), set.plan, "IRIV");
  Context ctx;
  double rmse = -1.0;
  const std::vector<int64_t> all{0, 1, 2, 3, 4, 5, 6, 7};
  EXPECT_EQ(score(ctx, all, rmse), QMX_STATUS_NUMERICAL_FAILURE);
  EXPECT_STREQ(ctx.error, "SIMPLS covariance vanished at component 5");
  EXPECT_EQ(rmse, -1.0);
}

// ---------------------------------------------------------------- the selections

struct Selection {
  const char* name;
  // `series` receives every RMSE the selection reports per iteration or generation.
  std::function<qmx_status_t(Context&, const Config&, const Set&, std::vector<double>& series)> run;
};

std::vector<Selection> selections() {
  return {
      {"CARS",
       [](Context& ctx, const Config& cfg, const Set& s, std::vector<double>&) {
         core::CarsSelectionResult r;
         return core::select_by_cars(ctx, cfg, s.X(), s.Y(), s.plan, 6, cfg.n_components, r);
       }},
      {"SCARS",
       [](Context& ctx, const Config& cfg, const Set& s, std::vector<double>&) {
         core::ScarsSelectionResult r;
         return core::select_by_scars(ctx, cfg, s.X(), s.Y(), s.plan, 6, cfg.n_components, 0.8, 5, r);
       }},
      {"GA-PLS",
       [](Context& ctx, const Config& cfg, const Set& s, std::vector<double>&) {
         core::GaSelectionResult r;
         const int max_features = std::max(4, cfg.n_components);
         return core::select_by_ga(ctx, cfg, s.X(), s.Y(), s.plan, 4, 10, cfg.n_components, max_features, 0.3, 5, r);
       }},
      {"REP",
       [](Context& ctx, const Config& cfg, const Set& s, std::vector<double>&) {
         core::RepSelectionResult r;
         return core::select_by_rep(ctx, cfg, s.X(), s.Y(), s.plan, 8, cfg.n_components, 1, r);
       }},
      {"shaving",
       [](Context& ctx, const Config& cfg, const Set& s, std::vector<double>&) {
         core::ShavingSelectionResult r;
         return core::select_by_shaving(ctx, cfg, s.X(), s.Y(), s.plan, 8, cfg.n_components, 0.2, r);
       }},
      {"ST-PLS",
       [](Context& ctx, const Config& cfg, const Set& s, std::vector<double>&) {
         core::StSelectionResult r;
         return core::select_by_st(ctx, cfg, s.X(), s.Y(), s.plan, {0.0, 0.3, 0.6, 1.0}, cfg.n_components, r);
       }},
      {"T2-PLS",
       [](Context& ctx, const Config& cfg, const Set& s, std::vector<double>&) {
         core::T2SelectionResult r;
         return core::select_by_t2(ctx, cfg, s.X(), s.Y(), s.plan, {0.05, 0.1}, cfg.n_components, r);
       }},
      {"IRIV",
       [](Context& ctx, const Config& cfg, const Set& s, std::vector<double>&) {
         core::IrivSelectionResult r;
         return core::select_by_iriv(ctx, cfg, s.X(), s.Y(), s.plan, 2, 5, r);
       }},
      {"PSO-PLS",
       [](Context& ctx, const Config& cfg, const Set& s, std::vector<double>& series) {
         core::PsoSelectionResult r;
         const qmx_status_t st = core::select_by_pso(ctx, cfg, s.X(), s.Y(), s.plan, 6, 4, 0.729, 1.494, 1.494, 4.0, 5, r);
         series = r.best_rmse_by_iteration;
         series.insert(series.end(), r.mean_rmse_by_iteration.begin(), r.mean_rmse_by_iteration.end());
         return st;
       }},
      {"VISSA-PLS",
       [](Context& ctx, const Config& cfg, const Set& s, std::vector<double>& series) {
         core::VissaSelectionResult r;
         const qmx_status_t st = core::select_by_vissa(ctx, cfg, s.X(), s.Y(), s.plan, 4, 30, 0.2, 0.5, 0.05, 5, r);
         series = r.best_rmse_by_iteration;
         series.insert(series.end(), r.mean_rmse_by_iteration.begin(), r.mean_rmse_by_iteration.end());
         return st;
       }},
      {"Random Frog",
       [](Context& ctx, const Config& cfg, const Set& s, std::vector<double>& series) {
         core::RandomFrogSelectionResult r;
         const int n = cfg.n_components, p = static_cast<int>(s.data.p);
         const qmx_status_t st = core::select_by_random_frog(ctx, cfg, s.X(), s.Y(), s.plan, 8, std::min(n + 1, p), n,
                                                             std::min(n + 3, p), 3, 5, r);
         series = r.rmse_by_iteration;
         return st;
       }},
      {"IPW",
       [](Context& ctx, const Config& cfg, const Set& s, std::vector<double>& series) {
         core::IpwSelectionResult r;
         const qmx_status_t st = core::select_by_ipw(ctx, cfg, s.X(), s.Y(), s.plan, 6, cfg.n_components, 0.5, 0.05, r);
         series = r.rmse_by_iteration;
         return st;
       }},
      {"BVE",
       [](Context& ctx, const Config& cfg, const Set& s, std::vector<double>& series) {
         core::BveSelectionResult r;
         const int n = cfg.n_components, p = static_cast<int>(s.data.p);
         const qmx_status_t st = core::select_by_bve(ctx, cfg, s.X(), s.Y(), s.plan, std::min(6, p - n), n, r);
         series = r.rmse_by_step;
         return st;
       }},
      {"IRF",
       [](Context& ctx, const Config& cfg, const Set& s, std::vector<double>& series) {
         core::IrfSelectionResult r;
         const int initial = std::min(cfg.n_components + 1, static_cast<int>(s.data.p));
         const qmx_status_t st = core::select_by_irf(ctx, cfg, s.X(), s.Y(), s.plan, 8, 1, initial, 2, 5, r);
         series = r.rmse_by_iteration;
         return st;
       }},
  };
}

TEST(SubsetsShortOfTheCount, EverySelectionServes) {
  for (const Variant& v : kVariants) {
    const Set set(&v);
    for (const Selection& s : selections()) {
      Context ctx;
      std::vector<double> series;
      EXPECT_EQ(s.run(ctx, simpls(2), set, series), QMX_STATUS_OK) << s.name << " on " << v.name << ": " << ctx.error;
      // A subset left out must not reach the reported figures as an infinite RMSE.
      for (const double r : series) EXPECT_TRUE(std::isfinite(r)) << s.name << " on " << v.name;
    }
  }
}

// Beside three constant columns the five others hold five components: six is the whole
// data's refusal, named at its component, on every search alike.
TEST(SubsetsShortOfTheCount, ACountPastTheDataIsRefused) {
  const Set set(&kVariants[0]);
  for (const Selection& s : selections()) {
    Context ctx;
    std::vector<double> series;
    EXPECT_EQ(s.run(ctx, simpls(6), set, series), QMX_STATUS_NUMERICAL_FAILURE) << s.name;
    EXPECT_STREQ(ctx.error, "SIMPLS covariance vanished at component 5") << s.name;
  }
}

// 12 wide rows in three folds: every training fold has 8 rows, the whole data hold 11 components.
// Nine is the caller's count within what the data hold; each fold's score takes the count its
// rows allow, where the fit refused it outright ("upper bound is 8; got 9") and sank the
// selection. Twelve is past the rows: the whole data's refusal, named at its component.
TEST(SubsetsShortOfTheCount, ATrainingFoldOfFewerRowsThanTheCountIsScoredWithWhatItHolds) {
  const Set wide(nullptr, 12, 30, 3);
  Context whole_ctx;
  ModelHolder whole;
  ASSERT_EQ(qmx::core::fit_model(&whole_ctx, simpls(12), wide.X(), wide.Y(), whole), QMX_STATUS_NUMERICAL_FAILURE);
  for (const Selection& s : selections()) {
    SCOPED_TRACE(s.name);
    Context ctx;
    std::vector<double> series;
    EXPECT_EQ(s.run(ctx, simpls(9), wide, series), QMX_STATUS_OK) << ctx.error;
    for (const double r : series) EXPECT_TRUE(std::isfinite(r));
    EXPECT_EQ(s.run(ctx, simpls(12), wide, series), QMX_STATUS_NUMERICAL_FAILURE);
    EXPECT_STREQ(ctx.error, whole_ctx.error);
  }
}

// Coefficient stability over five Monte-Carlo folds, at the count the whole data hold where the
// fold lacking a column's one non-zero row holds one fewer: that fold is fitted at the count it
// holds (the others at the asked one), where the fold's refusal sank the selection.
TEST(SubsetsShortOfTheCount, CoefficientStabilityFitsEachFoldAtTheCountItHolds) {
  const Set set(&kVariants[1]);
  const Config all = simpls(static_cast<int32_t>(kCols));
  Context ctx;
  core::StabilitySelectionResult r;
  ASSERT_EQ(core::select_by_coefficient_stability(ctx, all, set.X(), set.Y(), set.plan, 3, r), QMX_STATUS_OK)
      << ctx.error;
  // The mean coefficient of every column over the folds, each fold fitted on its training rows
  // at the count it holds: one fewer where row 7 is left out.
  std::vector<double> mean(static_cast<size_t>(kCols), 0.0);
  for (const ValidationFold& fold : set.plan.folds) {
    std::vector<double> x, y;
    for (const int64_t i : fold.train) {
      x.insert(x.end(), set.data.X.begin() + i * kCols, set.data.X.begin() + (i + 1) * kCols);
      y.push_back(set.data.Y[static_cast<size_t>(i)]);
    }
    const bool lacks = std::find(fold.train.begin(), fold.train.end(), 7) == fold.train.end();
    const auto rows = static_cast<int64_t>(fold.train.size());
    ModelHolder model;
    ASSERT_EQ(qmx::core::fit_model(&ctx, simpls(lacks ? kCols - 1 : kCols), rowmajor(x.data(), rows, kCols),
                                   rowmajor(y.data(), rows, 1), model),
              QMX_STATUS_OK)
        << ctx.error;
    for (int64_t j = 0; j < kCols; ++j) mean[static_cast<size_t>(j)] += model->coefficients[static_cast<size_t>(j)];
  }
  for (int64_t j = 0; j < kCols; ++j) {
    const double want = mean[static_cast<size_t>(j)] / static_cast<double>(set.plan.folds.size());
    EXPECT_NEAR(r.mean_coefficients[static_cast<size_t>(j)], want, 1e-12 * std::fabs(want)) << "column " << j;
  }
}

}  // namespace
