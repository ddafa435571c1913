// The failure wrapper of the interval and elimination selections: running out of memory
// inside the algorithm names the method and leaves the record empty.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "selection/bipls_selection.hpp"
#include "selection/bve_selection.hpp"
#include "selection/elimination_test_support.hpp"
#include "selection/interval_selection.hpp"
#include "selection/ipw_selection.hpp"
#include "selection/rep_selection.hpp"
#include "selection/shaving_selection.hpp"
#include "selection/sipls_selection.hpp"
#include "support/alloc_failure.hpp"

namespace {

using namespace selection_test;
namespace core = qmx::core;

// Runs one table of cases through a single loop. The data, plan, config and table are built before
// any hook is armed, so an allocation that fails can only be one made inside a case's run. The
// seven methods share the inputs and differ in the text they must report and in the field that
// shows a reset.
TEST(EliminationFailure, OutOfMemoryNamesTheMethod) {
  const pls_test::Data d = pls_test::make_data(16, 10, 1, 19);
  const qmx_matrix_view_t X = d.x_view(), Y = d.y_view();
  const ValidationPlan plan = kfold(16, 4);
  const Config config = nipals(2);
  // Each run calls its method with the allocation hook armed and reports whether the
  // record, stale in one scalar (setting a list would itself allocate), was left empty.
  struct Case {
    // Compared whole with the context's error text, and printed as the label when another check of
    // the case fails.
    const char* message;
    // The record lives inside the lambda, so its state comes back through the flag. Working the
    // flag out needs only empty() and scalar comparisons, which allocate nothing while the hook is
    // still armed.
    std::function<qmx_status_t(Context&, bool&)> run;
  };
  const Case cases[] = {
      {"out of memory while running interval selection",
       [&](Context& ctx, bool& empty) {
         core::IntervalSelectionResult out;
         // The reset value of an index is -1, not 0, because 0 names a real interval. A stale 2
         // must therefore become -1.
         out.best_interval_index = 2;
         const qmx_status_t s = core::cross_validate_intervals(ctx, config, X, Y, plan, 4, 2, out);
         empty = out.rmse.empty() && out.best_interval_index == -1;
         return s;
       }},
      {"out of memory while running biPLS selection",
       [&](Context& ctx, bool& empty) {
         core::BiplsSelectionResult out;
         // The stale 3 differs both from the 4 passed to the call and from the 0 expected
         // afterwards.
         out.n_intervals = 3;
         const qmx_status_t s = core::select_by_bipls(ctx, config, X, Y, plan, 4, 1, out);
         empty = out.rmse_path.empty() && out.n_intervals == 0;
         return s;
       }},
      {"out of memory while running siPLS selection",
       [&](Context& ctx, bool& empty) {
         core::SiplsSelectionResult out;
         out.best_combination_index = 3;
         const qmx_status_t s = core::select_by_sipls(ctx, config, X, Y, plan, 4, 2, out);
         empty = out.rmse_by_combination.empty() && out.best_combination_index == -1;
         return s;
       }},
      {"out of memory while running BVE selection",
       [&](Context& ctx, bool& empty) {
         core::BveSelectionResult out;
         out.best_step = 1;
         const qmx_status_t s = core::select_by_bve(ctx, config, X, Y, plan, 2, 4, out);
         empty = out.candidate_rmse.empty() && out.best_step == -1;
         return s;
       }},
      {"out of memory while running REP selection",
       [&](Context& ctx, bool& empty) {
         core::RepSelectionResult out;
         out.best_step = 1;
         const qmx_status_t s = core::select_by_rep(ctx, config, X, Y, plan, 2, 4, 2, out);
         empty = out.removed_indices.empty() && out.best_step == -1;
         return s;
       }},
      {"out of memory while running shaving selection",
       [&](Context& ctx, bool& empty) {
         core::ShavingSelectionResult out;
         // Equal to the 0.5 passed to the call, so the check for 0.0 fails if the old value
         // survives and also if the argument has already been stored.
         out.shave_fraction = 0.5;
         const qmx_status_t s = core::select_by_shaving(ctx, config, X, Y, plan, 2, 4, 0.5, out);
         empty = out.retained_counts.empty() && out.shave_fraction == 0.0;
         return s;
       }},
      {"out of memory while running IPW selection",
       [&](Context& ctx, bool& empty) {
         core::IpwSelectionResult out;
         out.damping = 0.5;
         const qmx_status_t s = core::select_by_ipw(ctx, config, X, Y, plan, 2, 4, 0.5, 0.1, out);
         empty = out.weight_path.empty() && out.damping == 0.0;
         return s;
       }},
  };
  for (const Case& c : cases) {
    Context ctx;
    // Starts false, so only the lambda's own check can turn it true.
    bool empty = false;
    qmx_status_t s;
    {
      // The block limits the guard to the call. The expectations come after it, since building
      // their failure messages would itself allocate.
      qmx::testing::FailAllocation guard(0);
      s = c.run(ctx, empty);
    }
    EXPECT_EQ(s, QMX_STATUS_OUT_OF_MEMORY) << c.message;
    EXPECT_STREQ(ctx.error, c.message);
    EXPECT_TRUE(empty) << c.message;
  }
}

}  // namespace
