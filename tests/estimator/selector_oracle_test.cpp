// The registered column filters and the VIP ranking selector against scikit-learn and NumPy
// (tests/fixtures/gen_selector_refs.py): VarianceThreshold, SelectKBest on the variances and
// on abs(r_regression), and VIP over PLSRegression(scale=False) with the SIMPLS weight
// vectors (its normalized x_rotations_), the weights of the selector's SIMPLS fit. Column 9
// repeats column 3, so one k of each filter cuts between equal scores, where both keep the
// higher index.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "fixtures/selector_refs.hpp"
#include "selector_support.hpp"

namespace {

namespace ref = selector_refs;
using estimator_test::make_estimator;
using estimator_test::Settings;
using selector_test::selected;

selector_test::Data fixture_data() {
  selector_test::Data d;
  d.rows = ref::kN;
  d.cols = ref::kP;
  d.X.assign(ref::kX, ref::kX + ref::kN * ref::kP);
  d.y.assign(ref::kY, ref::kY + ref::kN);
  return d;
}

std::vector<int64_t> ascending(std::vector<int64_t> v) {
  std::sort(v.begin(), v.end());
  return v;
}

struct FilterCase {
  const char* method_id;
  const char* mode;
  const ref::IndexSet* sets;
  size_t n_sets;
};

TEST(SelectorOracles, ColumnFiltersKeepTheReferenceColumns) {
  const selector_test::Data data = fixture_data();
  const FilterCase cases[] = {
      {"filters.variance", "top_k", ref::kVarianceTopK, std::size(ref::kVarianceTopK)},
      {"filters.variance", "threshold", ref::kVarianceAbove, std::size(ref::kVarianceAbove)},
      {"filters.correlation", "top_k", ref::kCorrelationTopK, std::size(ref::kCorrelationTopK)},
      {"filters.correlation", "threshold", ref::kCorrelationAbove, std::size(ref::kCorrelationAbove)},
  };
  for (const FilterCase& c : cases) {
    for (size_t i = 0; i < c.n_sets; ++i) {
      const ref::IndexSet& expected = c.sets[i];
      SCOPED_TRACE(testing::Message() << c.method_id << " " << c.mode << " " << expected.param);
      // Without top_k the filter keeps the columns scoring above the threshold.
      const Settings settings = std::string(c.mode) == "top_k"
                                    ? Settings{{"top_k", expected.param}}
                                    : Settings{{"top_k", -1}, {"threshold", expected.param}};
      const auto est = make_estimator(c.method_id, settings);
      qmx_context_s ctx;
      ASSERT_EQ(selector_test::fit(&ctx, est.get(), data), QMX_STATUS_OK) << ctx.error;
      EXPECT_EQ(ascending(selected(est.get())),
                std::vector<int64_t>(expected.columns, expected.columns + expected.count));
    }
  }
}

TEST(SelectorOracles, VipRankingMatchesNumPyOverPlsRegression) {
  const selector_test::Data data = fixture_data();
  const auto est = make_estimator("selection.variable_select",
                                  {{"top_k", ref::kVipTopK}, {"n_components", ref::kComponents}, {"rank_method", 0, "vip"}});
  qmx_context_s ctx;
  ASSERT_EQ(selector_test::fit(&ctx, est.get(), data), QMX_STATUS_OK) << ctx.error;
  // Best first; the reference's scores are far apart, so the order is exact.
  EXPECT_EQ(selected(est.get()), std::vector<int64_t>(ref::kVipTop, ref::kVipTop + ref::kVipTopK));

  const qmx_method_result_s* result = nullptr;
  ASSERT_EQ(qmx_estimator_fit_result(est.get(), &result), QMX_STATUS_OK);
  const double* scores = nullptr;
  int64_t rows = 0;
  int64_t cols = 0;
  ASSERT_EQ(qmx_method_result_get_double_matrix(result, "scores", &scores, &rows, &cols), QMX_STATUS_OK);
  ASSERT_EQ(rows * cols, ref::kP);
  for (int j = 0; j < ref::kP; ++j) EXPECT_NEAR(scores[j], ref::kVip[j], 1e-10) << "column " << j;
}

}  // namespace
