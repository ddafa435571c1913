// One column of X in units of its own beside the rest (a temperature, a count, a
// concentration in ppm). With the columns scaled, that column times 2^30 or 2^-30 selects
// the same features with the same unit-free scores, bit for bit; at 1e9 and 2^30 every
// selector fits and selects; data that truly vanish keep their refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "selection/ipw_selection.hpp"
#include "selection/scars_selection.hpp"
#include "selection/selection_test_support.hpp"
#include "selection/st_selection.hpp"
#include "support/units_rows.hpp"

namespace {

using Result = qmx_method_result_s*;

struct Inputs {
  qmx_context_s* ctx;
  const qmx_config_s* config;
  const qmx_matrix_view_t* X;
  const qmx_matrix_view_t* Y;
  const qmx_validation_plan_s* plan;
};

struct Method {
  const char* name;
  std::function<qmx_status_t(const Inputs&, Result*)> run;
  std::vector<std::string> unit_free;  // entries beside "selected_indices" that carry no unit
};

qmx_status_t rank(const Inputs& in, int32_t method, Result* out) {
  qmx_config_s* config = nullptr;
  qmx_config_clone(in.config, &config);
  qmx_config_set_store_scores(config, 1);
  qmx_model_s* model = nullptr;
  qmx_status_t s = qmx_model_fit(in.ctx, config, in.X, in.Y, &model);
  if (s == QMX_STATUS_OK) s = qmx_feature_selection_variable_select_rank(in.ctx, model, in.X, method, 5, out);
  qmx_model_destroy(model);
  qmx_config_destroy(config);
  return s;
}

const double kThresholds[] = {0.1, 0.3, 0.5}, kAlphas[] = {0.05, 0.2};

// Selectors whose answer, with the columns scaled, owes nothing to a column's units.
const std::vector<Method>& scaled_methods() {
  static const std::vector<Method> table = {
      {"rank by VIP", [](const Inputs& in, Result* o) { return rank(in, 0, o); }, {"scores"}},
      {"rank by selectivity ratio", [](const Inputs& in, Result* o) { return rank(in, 2, o); }, {"scores"}},
      {"T2-PLS",
       [](const Inputs& in, Result* o) {
         return qmx_feature_selection_t2_select(in.ctx, in.config, in.X, in.Y, in.plan, kAlphas, 2, 2, o);
       },
       {"t2_scores", "selected_mask"}},
      {"coefficient stability",
       [](const Inputs& in, Result* o) {
         return qmx_feature_selection_stability_select(in.ctx, in.config, in.X, in.Y, in.plan, 5, o);
       },
       {"stability_scores"}},
      {"UVE",
       [](const Inputs& in, Result* o) {
         return qmx_feature_selection_uve_select(in.ctx, in.config, in.X, in.Y, in.plan, 8, 3, o);
       },
       {"real_stability_scores", "noise_stability_scores"}},
      {"WVC-PLS",
       [](const Inputs& in, Result* o) { return qmx_feature_selection_wvc_select(in.ctx, in.X, in.Y, 3, 5, 1, o); },
       {"wvc_scores", "final_scores", "weights_w", "loadings_p", "y_loadings_q"}},
      {"thresholded WVC-PLS",
       [](const Inputs& in, Result* o) {
         return qmx_feature_selection_wvc_threshold_select(in.ctx, in.X, in.Y, 3, 0, 0.5, 1.0, 2, o);
       },
       {"final_scores", "mean_score", "effective_threshold"}},
  };
  return table;
}

// Every selector whose own tests of vanishing, collapse or spread read the data.
const std::vector<Method>& all_methods() {
  static const std::vector<Method> table = [] {
    std::vector<Method> t = scaled_methods();
    const std::vector<Method> more = {
        {"VIP-SPA",
         [](const Inputs& in, Result* o) {
           return qmx_feature_selection_vip_spa_select(in.ctx, in.config, in.X, in.Y, 1.0, 5, o);
         },
         {}},
        {"SPA",
         [](const Inputs& in, Result* o) {
           return qmx_feature_selection_spa_select(in.ctx, in.config, in.X, in.Y, 5, o);
         },
         {}},
        {"ST-PLS",
         [](const Inputs& in, Result* o) {
           return qmx_feature_selection_st_select(in.ctx, in.config, in.X, in.Y, in.plan, kThresholds, 3, 2, o);
         },
         {}},
        {"IPW",
         [](const Inputs& in, Result* o) {
           return qmx_feature_selection_ipw_select(in.ctx, in.config, in.X, in.Y, in.plan, 5, 6, 0.5, 0.01, o);
         },
         {}},
        {"SCARS",
         [](const Inputs& in, Result* o) {
           return qmx_feature_selection_scars_select(in.ctx, in.config, in.X, in.Y, in.plan, 8, 2, 0.8, 7, o);
         },
         {}},
        {"CARS",
         [](const Inputs& in, Result* o) {
           return qmx_feature_selection_cars_select(in.ctx, in.config, in.X, in.Y, in.plan, 8, 2, o);
         },
         {}},
    };
    t.insert(t.end(), more.begin(), more.end());
    return t;
  }();
  return table;
}

// The named entry's values (a matrix, a scalar or an index vector).
std::vector<double> entry(Result r, const std::string& name) {
  units_rows::Outcome out;
  units_rows::detail::read_result(r, out);
  for (const units_rows::Part& part : out.parts) {
    if (part.name == name) return part.values;
  }
  ADD_FAILURE() << "no entry " << name;
  return {};
}

// The small spectra, five folds, and NIPALS on autoscaled columns with two components.
class ColumnUnits : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(qmx_context_create(&ctx_), QMX_STATUS_OK);
    qmx_validation_plan_create(&plan_);
    qmx_validation_plan_set_n_samples(plan_, data().n);
    for (int f = 0; f < 5; ++f) {
      std::vector<int64_t> train, test;
      for (int64_t i = 0; i < data().n; ++i) (i % 5 == f ? test : train).push_back(i);
      qmx_validation_plan_add_fold(plan_, train.data(), static_cast<int64_t>(train.size()), test.data(),
                                   static_cast<int64_t>(test.size()));
    }
    qmx_config_create(&scaled_);
    qmx_config_set_solver(scaled_, QMX_SOLVER_NIPALS);
    qmx_config_set_n_components(scaled_, 2);
  }
  void TearDown() override {
    qmx_config_destroy(scaled_);
    qmx_validation_plan_destroy(plan_);
    qmx_context_destroy(ctx_);
  }

  static const units_rows::Data& data() { return units_rows::small_set(); }

  // Runs `m` on X with column `column` times `factor` (none for column -1).
  qmx_status_t run(const Method& m, const qmx_config_s* config, int64_t column, double factor, Result* out) {
    return run_with(m, config, column, [factor](int64_t, double x) { return x * factor; }, out);
  }

  // Runs `m` on X with the values of column `column` replaced by f(row, value).
  qmx_status_t run_with(const Method& m, const qmx_config_s* config, int64_t column,
                        const std::function<double(int64_t, double)>& f, Result* out) {
    const int64_t n = data().n, p = data().p;
    std::vector<double> X(data().X.begin(), data().X.begin() + n * p), y(data().y.begin(), data().y.begin() + n);
    if (column >= 0) {
      for (int64_t i = 0; i < n; ++i) X[i * p + column] = f(i, X[i * p + column]);
    }
    const qmx_matrix_view_t vX{X.data(), n, p, p, 1, QMX_DTYPE_F64, 0}, vY{y.data(), n, 1, 1, 1, QMX_DTYPE_F64, 0};
    return m.run(Inputs{ctx_, config, &vX, &vY, plan_}, out);
  }

  qmx_context_s* ctx_ = nullptr;
  qmx_validation_plan_s* plan_ = nullptr;
  qmx_config_s* scaled_ = nullptr;
};

TEST_F(ColumnUnits, ScaledColumnsSelectTheSameBitForBit) {
  struct Factor {
    int64_t column;
    double factor;
  };
  const Factor factors[] = {{2, 0x1p30}, {2, 0x1p-30}, {9, 0x1p30}, {9, 0x1p-30}};
  for (const Method& m : scaled_methods()) {
    Result base = nullptr;
    ASSERT_EQ(run(m, scaled_, -1, 1.0, &base), QMX_STATUS_OK) << m.name << ": " << qmx_context_last_error(ctx_);
    for (const Factor& f : factors) {
      const std::string where = std::string(m.name) + ", column " + std::to_string(f.column) + " times 2^" +
                                std::to_string(std::ilogb(f.factor));
      Result got = nullptr;
      if (run(m, scaled_, f.column, f.factor, &got) != QMX_STATUS_OK) {
        ADD_FAILURE() << where << ": " << qmx_context_last_error(ctx_);
        continue;
      }
      EXPECT_EQ(entry(got, "selected_indices"), entry(base, "selected_indices")) << where;
      for (const std::string& name : m.unit_free) EXPECT_EQ(entry(got, name), entry(base, name)) << where << ": " << name;
      qmx_method_result_destroy(got);
    }
    qmx_method_result_destroy(base);
  }
}

// SPA starts from the largest coefficient in data units, which a column's units move by
// definition; the projections that follow work on autoscaled columns. The start column made
// smaller in its units (a larger coefficient) or another made larger (a smaller one) keeps
// the start, and then every later choice and norm is the same, bit for bit.
TEST_F(ColumnUnits, SpaProjectionsOweNothingToAColumnsUnits) {
  const Method every{"SPA", [](const Inputs& in, Result* o) {
                       return qmx_feature_selection_spa_select(in.ctx, in.config, in.X, in.Y,
                                                               static_cast<int32_t>(in.X->cols), o);
                     },
                     {}};
  Result base = nullptr;
  ASSERT_EQ(run(every, scaled_, -1, 1.0, &base), QMX_STATUS_OK) << qmx_context_last_error(ctx_);
  const std::vector<double> selected = entry(base, "selected_indices");
  const std::vector<double> scores = entry(base, "selection_scores");
  const auto start = static_cast<int64_t>(selected[0]);
  const struct {
    int64_t column;
    double factor;
  } cases[] = {{start, 0x1p-30}, {(start + 1) % data().p, 0x1p30}, {(start + 5) % data().p, 0x1p20}};
  for (const auto& c : cases) {
    Result got = nullptr;
    ASSERT_EQ(run(every, scaled_, c.column, c.factor, &got), QMX_STATUS_OK) << qmx_context_last_error(ctx_);
    const std::string where = "column " + std::to_string(c.column) + " times 2^" + std::to_string(std::ilogb(c.factor));
    EXPECT_EQ(entry(got, "selected_indices"), selected) << where;
    const std::vector<double> got_scores = entry(got, "selection_scores");
    EXPECT_EQ(std::vector<double>(got_scores.begin() + 1, got_scores.end()),
              std::vector<double>(scores.begin() + 1, scores.end()))
        << where;
    qmx_method_result_destroy(got);
  }
  qmx_method_result_destroy(base);
}

// On unscaled columns the fit weighs a column by its units, so its weights may be far
// shorter or longer in one component than in another. VIP still counts every component:
// its squares sum to p, with column 2 in units of its own.
TEST_F(ColumnUnits, VipCountsEveryComponentOfAnUnscaledFit) {
  qmx_config_s* unscaled = nullptr;
  qmx_config_create(&unscaled);
  qmx_config_set_solver(unscaled, QMX_SOLVER_SIMPLS);
  qmx_config_set_scale_x(unscaled, 0);
  qmx_config_set_scale_y(unscaled, 0);
  qmx_config_set_n_components(unscaled, 3);
  const Method vip{"rank by VIP", [](const Inputs& in, Result* o) { return rank(in, 0, o); }, {}};
  const auto p = static_cast<double>(data().p);
  for (const double factor : {1.0, 0x1p30, 0x1p-30, 1e9}) {
    Result got = nullptr;
    ASSERT_EQ(run(vip, unscaled, 2, factor, &got), QMX_STATUS_OK) << factor << ": " << qmx_context_last_error(ctx_);
    double squares = 0.0;
    for (const double v : entry(got, "scores")) squares += v * v;
    EXPECT_NEAR(squares, p, 1e-9 * p) << "column 2 times " << factor;
    qmx_method_result_destroy(got);
  }
  qmx_config_destroy(unscaled);
}

// A column a billion times the rest, or 2^30 times: every selector fits and selects.
TEST_F(ColumnUnits, EverySelectorFitsBesideALargeColumn) {
  for (const Method& m : all_methods()) {
    for (const double factor : {1e9, 0x1p30, 1e-9}) {
      Result got = nullptr;
      const std::string where = std::string(m.name) + ", column 2 times " + std::to_string(factor);
      ASSERT_EQ(run(m, scaled_, 2, factor, &got), QMX_STATUS_OK) << where << ": " << qmx_context_last_error(ctx_);
      EXPECT_FALSE(entry(got, "selected_indices").empty()) << where;
      qmx_method_result_destroy(got);
    }
  }
}

// The fit centres X: a column constant at any value (or within centring's rounding of a
// constant) selects as the column at 0, and a column on a large offset as without it (but
// in VIP-SPA, whose projections work on the raw columns by definition). With the columns
// scaled, every selector's tests of collapse and vanishing see those columns as the
// centred data hold them.
TEST_F(ColumnUnits, CentredColumnsSelectAsTheCentredData) {
  struct Case {
    const char* name;
    std::function<double(int64_t, double)> f, reference;
  };
  const auto constant = [](double v) { return [v](int64_t, double) { return v; }; };
  const auto offset = [](double v) { return [v](int64_t, double x) { return x + v; }; };
  // The same doubles less the offset (exact: both are near v).
  const auto back = [](double v) { return [v](int64_t, double x) { return (x + v) - v; }; };
  const Case cases[] = {
      {"constant 0.1", constant(0.1), constant(0.0)},
      {"constant 298.15", constant(298.15), constant(0.0)},
      {"constant 1e9", constant(1e9), constant(0.0)},
      {"near-constant 298.15", [](int64_t i, double) { return 298.15 * (1.0 + 0x1p-52 * static_cast<double>(i % 5 - 2)); },
       constant(0.0)},
      {"plus 1e5", offset(1e5), back(1e5)},
      {"plus 1e9", offset(1e9), back(1e9)},
  };
  for (const Method& m : all_methods()) {
    for (const Case& c : cases) {
      const std::string where = std::string(m.name) + ", column 4 " + c.name;
      if (std::string(m.name) == "VIP-SPA" && std::string(c.name).rfind("plus", 0) == 0) continue;
      Result got = nullptr, ref = nullptr;
      ASSERT_EQ(run_with(m, scaled_, 4, c.reference, &ref), QMX_STATUS_OK) << where << ": " << qmx_context_last_error(ctx_);
      ASSERT_EQ(run_with(m, scaled_, 4, c.f, &got), QMX_STATUS_OK) << where << ": " << qmx_context_last_error(ctx_);
      EXPECT_EQ(entry(got, "selected_indices"), entry(ref, "selected_indices")) << where;
      qmx_method_result_destroy(got);
      qmx_method_result_destroy(ref);
    }
  }
}

// Principal-component regression of a Y of zeros fits coefficients of exactly zero: IPW
// and ST-PLS refuse with their collapse texts, and each SCARS iteration, its scores all
// within rounding of zero, adds nothing to the stability scores (no 0 / 0).
TEST(ColumnUnitsDegenerate, ZeroCoefficientsKeepTheirRefusals) {
  using namespace selection_test;
  const Reference ref;
  const std::vector<double> zeros(selection_refs::kN, 0.0);
  const qmx_matrix_view_t Y0 = rowmajor(zeros.data(), selection_refs::kN, 1);
  Config pcr = nipals(2);
  pcr.algorithm = QMX_ALGO_PCR;
  pcr.solver = QMX_SOLVER_SVD;
  struct Case {
    const char* name;
    std::function<qmx_status_t(Context&)> run;
    qmx_status_t status;
    const char* message;
  };
  const Case cases[] = {
      {"IPW",
       [&](Context& ctx) {
         qmx::core::IpwSelectionResult out;
         return qmx::core::select_by_ipw(ctx, pcr, ref.X, Y0, ref.plan, 3, 4, 0.5, 0.1, out);
       },
       QMX_STATUS_INVALID_ARGUMENT, "IPW coefficient scores collapsed"},
      {"ST-PLS",
       [&](Context& ctx) {
         qmx::core::StSelectionResult out;
         return qmx::core::select_by_st(ctx, pcr, ref.X, Y0, ref.plan, {0.5}, 2, out);
       },
       QMX_STATUS_INVALID_ARGUMENT, "ST-PLS coefficient scores collapsed"},
      {"SCARS",
       [&](Context& ctx) {
         qmx::core::ScarsSelectionResult out;
         const qmx_status_t s = qmx::core::select_by_scars(ctx, pcr, ref.X, Y0, ref.plan, 4, 2, 0.8, 5, out);
         EXPECT_EQ(out.stability_scores, std::vector<double>(selection_refs::kP, 0.0));
         return s;
       },
       QMX_STATUS_OK, ""},
  };
  for (const Case& c : cases) {
    Context ctx;
    EXPECT_EQ(c.run(ctx), c.status) << c.name;
    EXPECT_STREQ(ctx.error, c.message) << c.name;
  }
}

}  // namespace
