// Registry rows on data near the ends of the doubles, as a user reaches them: X, y or both
// times factors beyond the square roots of the smallest and largest doubles, where a square
// or a product of the data's sizes leaves them unless the fit works in the data's units.
// Each row must predict the same values in y's units (within rounding, bit for bit at powers
// of two) and select the same columns, or refuse with 7 and say what left the doubles; it
// used to refuse valid data with 1 ("collapsed", non-finite coefficients handed to the
// predictor) or answer 0 with another model.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/scaled_answers.hpp"
#include "support/units_rows.hpp"

namespace {

struct Row {
  units_rows::Run run;
  // The refusal where the coefficients would be 1e600 (X times 1e-300, y times 1e300); null
  // for a row that has none there.
  const char* beyond_the_doubles;
};

TEST(FarRangeUnits, RowsAnswerInTheDataUnits) {
  const Row rows[] = {
      {{"models.multiblock.o2pls"}, "O2PLS coefficients leave the range of normal doubles in the units of X and Y"},
      {{"models.multiblock.o2pls", {{"n_predictive", 2}, {"n_x_orthogonal", 2}, {"n_y_orthogonal", 1}}},
       "O2PLS coefficients leave the range of normal doubles in the units of X and Y"},
      {{"models.pls.cppls", {{"n_components", 3}}},
       "CPPLS coefficients leave the range of normal doubles in the units of X and Y"},
      // The selections do not depend on the scale of y, only their y loadings do.
      {{"selection.wvc", {{"top_k", 5}, {"n_components", 3}}}, nullptr},
      {{"selection.wvc_threshold", {{"n_components", 3}}}, nullptr},
  };
  const units_rows::Data& data = units_rows::small_set();
  qmx_context_s* ctx = nullptr;
  ASSERT_EQ(qmx_context_create(&ctx), QMX_STATUS_OK);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.run.method_id);
    const units_rows::Outcome base = units_rows::run(ctx, row.run, data, 1.0, 1.0);
    ASSERT_EQ(base.status, QMX_STATUS_OK) << base.message;
    for (const bool powers : {true, false}) {
      const std::vector<scaled_answers::Factor> factors =
          powers ? scaled_answers::far_powers_of_two() : scaled_answers::far_factors();
      for (const scaled_answers::Factor& f : factors) {
        const units_rows::Outcome got = units_rows::run(ctx, row.run, data, f.x, f.y);
        ASSERT_EQ(got.status, QMX_STATUS_OK) << f.label << ": " << got.message;
        scaled_answers::expect_scaled(base, got, f, {{"predict", 0, 1}}, powers ? 0.0 : 1e-12);
      }
    }
    if (row.beyond_the_doubles != nullptr) {
      const units_rows::Outcome got = units_rows::run(ctx, row.run, data, 1e-300, 1e300);
      EXPECT_EQ(got.status, QMX_STATUS_NUMERICAL_FAILURE);
      EXPECT_EQ(got.message, row.beyond_the_doubles);
    }
  }
  qmx_context_destroy(ctx);
}

}  // namespace
