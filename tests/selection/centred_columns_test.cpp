// Every selection row centres X: a constant column selects as the column at 0 does, a column
// on a large offset as without it, and the rows that scale the columns (WVC-PLS) select in a
// column's own units. The selected indices (the chosen intervals) must not move. VIP-SPA
// projects the raw columns, which an offset moves by definition.
#include <gtest/gtest.h>

#include <vector>

#include "support/centred_columns.hpp"
#include "support/units_rows.hpp"

namespace {

using centred_columns::Row;

// The settings each row needs on the small set (as the units sweep gives them).
const std::vector<Row>& rows() {
  using units_rows::list;
  static const std::vector<Row> table = {
      {{"selection.vip_spa", {{"top_k", 5}}}, false, true},
      {{"selection.variable_select", {{"top_k", 5}}}},
      {{"selection.wvc", {{"top_k", 5}}}, true},
      {{"selection.wvc_threshold"}, true},
      {{"selection.spa", {{"top_k", 4}}}},
      {{"selection.ipw", {{"top_k", 6}}}},
      {{"selection.irf", {{"top_k", 3}}}},
      {{"selection.random_frog", {{"top_k", 5}}}},
      {{"selection.stability", {{"top_k", 7}}}},
      {{"selection.st", {list("thresholds", {0.1, 0.3, 0.5})}}},
      {{"selection.t2", {list("alpha_thresholds", {0.05, 0.2})}}},
      {{"selection.bipls"}},
      {{"selection.bve"}},
      {{"selection.cars"}},
      {{"selection.ga"}},
      {{"selection.interval"}},
      {{"selection.iriv"}},
      {{"selection.pso"}},
      {{"selection.randomization"}},
      {{"selection.rep"}},
      {{"selection.scars"}},
      {{"selection.shaving"}},
      {{"selection.sipls"}},
      {{"selection.uve"}},
      {{"selection.vissa"}},
  };
  return table;
}

TEST(CentredColumns, SelectionRowsSelectAsTheCentredData) { centred_columns::expect_centred_answers(rows(), 5); }

}  // namespace
