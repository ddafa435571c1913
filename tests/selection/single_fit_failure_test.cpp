// The failure wrapper of the single-fit selections: running out of memory inside the
// algorithm names the method and leaves the record empty; the thresholded WVC form
// passes its inner call's failure through and names itself for its own steps.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "selection/randomization_selection.hpp"
#include "selection/selection_test_support.hpp"
#include "selection/spa_selection.hpp"
#include "selection/st_selection.hpp"
#include "selection/t2_selection.hpp"
#include "selection/vip_spa_selection.hpp"
#include "selection/wvc_selection.hpp"
#include "support/alloc_failure.hpp"

namespace {

using namespace selection_test;
namespace core = qmx::core;

struct Inputs {
  pls_test::Data d = pls_test::make_data(16, 8, 1, 21);
  qmx_matrix_view_t X = d.x_view(), Y = d.y_view();
  ValidationPlan plan = kfold(16, 4);
  Config config = nipals(2);
  std::vector<double> levels = {0.05, 0.5};
};

TEST(SingleFitFailure, OutOfMemoryNamesTheMethod) {
  const Inputs s;
  // Each run reports whether the record, stale in one scalar (setting a list would itself
  // allocate), was left empty.
  struct Case {
    const char* message;
    std::function<qmx_status_t(Context&, bool&)> run;
  };
  const Case cases[] = {
      {"out of memory while running SPA selection",
       [&](Context& ctx, bool& empty) {
         core::SpaSelectionResult out;
         out.top_k = 3;
         const qmx_status_t st = core::select_by_spa(ctx, s.config, s.X, s.Y, 3, out);
         empty = out.top_k == 0 && out.selected_indices.empty();
         return st;
       }},
      {"out of memory while running VIP_SPA selection",
       [&](Context& ctx, bool& empty) {
         core::VipSpaSelectionResult out;
         out.n_candidates = 3;
         const qmx_status_t st = core::select_by_vip_spa(ctx, s.config, s.X, s.Y, 0.5, 3, out);
         empty = out.n_candidates == 0 && out.vip_mask.empty();
         return st;
       }},
      {"out of memory while running T2-PLS selection",
       [&](Context& ctx, bool& empty) {
         core::T2SelectionResult out;
         out.min_set_index = 0;
         const qmx_status_t st = core::select_by_t2(ctx, s.config, s.X, s.Y, s.plan, s.levels, 2, out);
         empty = out.min_set_index == -1 && out.t2_scores.empty();
         return st;
       }},
      {"out of memory while running ST-PLS selection",
       [&](Context& ctx, bool& empty) {
         core::StSelectionResult out;
         out.best_threshold_index = 0;
         const qmx_status_t st = core::select_by_st(ctx, s.config, s.X, s.Y, s.plan, s.levels, 2, out);
         empty = out.best_threshold_index == -1 && out.ranking_indices.empty();
         return st;
       }},
      {"out of memory while running WVC-PLS selection",
       [&](Context& ctx, bool& empty) {
         core::WvcSelectionResult out;
         out.top_k = 2;
         const qmx_status_t st = core::select_by_wvc(ctx, s.X, s.Y, 2, 2, false, out);
         empty = out.top_k == 0 && out.wvc_scores.empty();
         return st;
       }},
      {"out of memory while running randomization selection",
       [&](Context& ctx, bool& empty) {
         core::RandomizationSelectionResult out;
         out.n_permutations = 2;
         const qmx_status_t st = core::select_by_randomization_test(ctx, s.config, s.X, s.Y, 2, 1, 0.5, out);
         empty = out.n_permutations == 0 && out.p_values.empty();
         return st;
       }},
  };
  for (const Case& c : cases) {
    Context ctx;
    bool empty = false;
    qmx_status_t st;
    {
      qmx::testing::FailAllocation guard(0);
      st = c.run(ctx, empty);
    }
    EXPECT_EQ(st, QMX_STATUS_OUT_OF_MEMORY) << c.message;
    EXPECT_STREQ(ctx.error, c.message);
    EXPECT_TRUE(empty) << c.message;
  }
}

// Failing each allocation of a thresholded run in turn: every failure is 9 with an empty
// record, named by the inner selection while it runs and by the thresholded form after it.
TEST(SingleFitFailure, ThresholdedWvcNamesWhereItFailed) {
  const Inputs s;
  std::set<std::string> messages;
  for (long after = 0;; ++after) {
    Context ctx;
    core::WvcThresholdSelectionResult out;
    out.min_selected = 4;
    qmx_status_t st;
    {
      qmx::testing::FailAllocation guard(after);
      st = core::select_by_wvc_threshold(ctx, s.X, s.Y, 2, true, 0.0, 1.0, 3, out);
    }
    if (st == QMX_STATUS_OK) break;
    ASSERT_EQ(st, QMX_STATUS_OUT_OF_MEMORY) << "allocation " << after;
    EXPECT_EQ(out.min_selected, 0) << "allocation " << after;
    messages.insert(ctx.error);
  }
  EXPECT_EQ(messages, (std::set<std::string>{"out of memory while running WVC-PLS selection",
                                             "out of memory while running thresholded WVC-PLS selection"}));
}

}  // namespace
