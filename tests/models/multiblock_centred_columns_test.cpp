// The multiblock fits centre X: a constant column gives the answer of the column at 0, a
// column on a large offset the answer without it (within what centring rounds off it), and
// MB-PLS, which autoscales, the answer in a column's own units. A column whose spread is
// centring's rounding (a near-constant one) is constant. Each registry row through the public
// C interface, and MB-PLS's unscaled NIPALS route through its fit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/context.hpp"
#include "models/multiblock/mb_pls.hpp"
#include "support/centred_columns.hpp"
#include "support/units_rows.hpp"

namespace {

using centred_columns::Kind;
using centred_columns::Row;

const std::vector<Row>& rows() {
  using units_rows::list;
  static const std::vector<Row> table = {
      {{"models.multiblock.on_pls", {list("n_unique_per_block", {1, 1})}}},
      {{"models.multiblock.on_pls", {{"n_joint", 2}, list("n_unique_per_block", {2, 1})}}},
      {{"models.multiblock.so_pls", {list("n_components_per_block", {2, 2})}}},
      {{"models.multiblock.o2pls"}},
      {{"models.multiblock.o2pls", {{"n_predictive", 2}, {"n_x_orthogonal", 1}}}},
      {{"models.multiblock.rosa", {{"n_components", 3}}}},
      {{"models.multiblock.mb_pls", {{"n_components", 3}}}, true},
  };
  return table;
}

TEST(MultiblockCentredColumns, RegistryRowsAnswerAsTheCentredData) {
  centred_columns::expect_centred_answers(rows(), 5);
}

// intercept + x coefficients on the new rows.
std::vector<double> mb_pls_predictions(const units_rows::Data& d, bool scale_x, int* status) {
  qmx::core::Context ctx;
  qmx::core::Config config;
  config.scale_x = scale_x ? 1 : 0;
  config.n_components = 3;
  const std::vector<int64_t> widths = {d.p / 2, d.p - d.p / 2};
  const qmx_matrix_view_t X{const_cast<double*>(d.X.data()), d.n, d.p, d.p, 1, QMX_DTYPE_F64, 0};
  const qmx_matrix_view_t y{const_cast<double*>(d.y.data()), d.n, 1, 1, 1, QMX_DTYPE_F64, 0};
  qmx::core::MbPlsResult r;
  *status = qmx::core::fit_predict_mb_pls(ctx, config, X, y, widths.data(), widths.size(), r);
  std::vector<double> out;
  if (*status != QMX_STATUS_OK) return out;
  for (int64_t i = 0; i < d.n_new; ++i) {
    double v = r.intercept[0];
    for (int64_t j = 0; j < d.p; ++j) v += d.Xnew[static_cast<size_t>(i * d.p + j)] * r.coefficients[j];
    out.push_back(v);
  }
  return out;
}

TEST(MultiblockCentredColumns, MbPlsRoutesPredictAsTheCentredData) {
  const units_rows::Data& d = units_rows::small_set();
  const int64_t column = 5;
  for (const bool scale_x : {true, false}) {
    for (const centred_columns::Case& c : centred_columns::cases()) {
      if (c.kind == Kind::kUnits && !scale_x) continue;
      const centred_columns::Pair pair = centred_columns::pair_of(d, column, c);
      int got_status = 0, ref_status = 0;
      const std::vector<double> got = mb_pls_predictions(pair.data, scale_x, &got_status);
      const std::vector<double> ref = mb_pls_predictions(pair.reference, scale_x, &ref_status);
      const std::string where = std::string(scale_x ? "block-scaled" : "NIPALS") + ", " + centred_columns::label(c);
      ASSERT_EQ(ref_status, QMX_STATUS_OK) << where;
      ASSERT_EQ(got_status, QMX_STATUS_OK) << where;
      const double spread = centred_columns::spread(ref);
      for (size_t i = 0; i < ref.size(); ++i) {
        EXPECT_LE(std::fabs(got[i] - ref[i]), centred_columns::tolerance(d, column, c) * spread) << where << ", row " << i;
      }
    }
  }
}

}  // namespace
