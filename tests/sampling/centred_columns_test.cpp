// The leverage filter centres X: a constant column keeps the mask of the column at 0, and a
// column on a large offset the mask and cut of the same data without it. On 20 rows of the
// small set (p >= n) it takes the principal-axes form, whose eigen-solve once stopped at
// once on a floor taken in the unit of the raw rows, which the offset swells.
#include <gtest/gtest.h>

#include <vector>

#include "support/centred_columns.hpp"
#include "support/units_rows.hpp"

namespace {

using centred_columns::Row;

TEST(CentredColumns, LeverageFilterMasksAsTheCentredData) {
  const std::vector<Row> rows = {
      {{"filters.high_leverage"}},
      {{"filters.high_leverage", {{"method", 0, "pca"}}}},
      {{"filters.high_leverage", {}, 20}},
  };
  centred_columns::expect_centred_answers(rows, 12);
}

}  // namespace
