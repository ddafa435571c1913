// The utility and diagnostic procedures run by id: their own containers against the direct
// service calls (and scikit-learn for the regression figures), the forwarding ones bit for
// bit against the function they wrap, and the failures with their statuses and texts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fixtures/procedure_metrics_sklearn.hpp"
#include "procedure_support.hpp"

namespace {

using estimator_test::doubles;
using estimator_test::ints;
using estimator_test::rowmajor;
using estimator_test::Settings;
using procedure_test::Data;
using procedure_test::expect_same_container;
using procedure_test::Result;
using procedure_test::run;

struct ConfigFree {
  void operator()(qmx_config_s* c) const noexcept { qmx_config_destroy(c); }
};
struct ModelFree {
  void operator()(qmx_model_s* m) const noexcept { qmx_model_destroy(m); }
};
using Config = std::unique_ptr<qmx_config_s, ConfigFree>;
using Model = std::unique_ptr<qmx_model_s, ModelFree>;

// A configuration as the four model-parameter procedures build it from their defaults.
Config config_with(int32_t n_components, bool store_scores) {
  // The checks are EXPECT and not ASSERT because ASSERT returns without a value, which a function
  // with a result cannot do.
  qmx_config_s* raw = nullptr;
  EXPECT_EQ(qmx_config_create(&raw), QMX_STATUS_OK);
  // Owned before the setters run, so the configuration is freed however they turn out.
  Config c(raw);
  // Zero leaves the library's own component count in place, which is what the sweep test asks for.
  if (n_components > 0) {
    EXPECT_EQ(qmx_config_set_n_components(raw, n_components), QMX_STATUS_OK);
  }
  EXPECT_EQ(qmx_config_set_center_x(raw, 1), QMX_STATUS_OK);
  EXPECT_EQ(qmx_config_set_scale_x(raw, 1), QMX_STATUS_OK);
  EXPECT_EQ(qmx_config_set_center_y(raw, 1), QMX_STATUS_OK);
  EXPECT_EQ(qmx_config_set_scale_y(raw, 1), QMX_STATUS_OK);
  if (store_scores) {
    EXPECT_EQ(qmx_config_set_store_scores(raw, 1), QMX_STATUS_OK);
  }
  return c;
}

// Fits the two-component model that the PLS diagnostics and monitoring tests hand to the direct
// calls. It stands for the model those procedures fit from their defaults, so the component count
// and the centring and scaling flags must agree with the rows' defaults, or the bitwise
// comparisons fail.
Model fitted_model(const Data& d) {
  const Config c = config_with(2, true);
  qmx_context_s ctx;
  qmx_model_s* raw = nullptr;
  // A failed fit is reported here, with the context's text, but does not stop the caller. On
  // return the configuration and the context are gone and the model lives on.
  EXPECT_EQ(qmx_model_fit(&ctx, c.get(), &d.Xv, &d.Yv, &raw), QMX_STATUS_OK) << ctx.error;
  return Model(raw);
}

double scalar(const qmx_method_result_s* r, const char* name) {
  // Starts as NaN, which equals nothing, so a missing entry also fails the caller's comparison
  // instead of passing on a leftover value.
  double v = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(qmx_method_result_get_scalar(r, name, &v), QMX_STATUS_OK) << name;
  return v;
}

// Returns a copy. at() throws on a name the container lacks, and the test fails there.
std::vector<double> matrix(const qmx_method_result_s* r, const char* name) { return r->double_matrices.at(name); }

TEST(ProcedureUtilities, RegressionMetricsMatchTheMetricsAndScikitLearn) {
  namespace ref = procedure_metrics_sklearn;
  const int64_t n = static_cast<int64_t>(std::size(ref::kYTrue));
  const Data shape(n, 1, 1);
  const qmx_matrix_view_t pred = rowmajor(ref::kYPred, n, 1);
  const qmx_matrix_view_t truth = rowmajor(ref::kYTrue, n, 1);
  // The predictions go in as X and the true values as y, while the metric functions take the true
  // values first.
  qmx_fit_inputs_v1_t in = estimator_test::inputs_for(&pred);
  in.y = &truth;
  const auto o = run("diagnostics.regression_metrics", {}, in);
  ASSERT_EQ(o.status, QMX_STATUS_OK) << o.error;
  using Metric = qmx_status_t (*)(const double*, const double*, int64_t, double*);
  // The eight functions share one signature, so a single loop can compare them. The names are the
  // scalar names in the procedure's container.
  const std::pair<const char*, Metric> metrics[] = {
      {"rmse", qmx_metrics_regression_metrics_rmse}, {"mae", qmx_metrics_regression_metrics_mae},
      {"bias", qmx_metrics_regression_metrics_bias}, {"sep", qmx_metrics_regression_metrics_sep},
      {"rpd", qmx_metrics_regression_metrics_rpd},   {"rpiq", qmx_metrics_regression_metrics_rpiq},
      {"r2", qmx_metrics_regression_metrics_r2},     {"nrmse", qmx_metrics_regression_metrics_nrmse},
  };
  for (const auto& [name, metric] : metrics) {
    double direct = 0.0;
    ASSERT_EQ(metric(ref::kYTrue, ref::kYPred, n, &direct), QMX_STATUS_OK) << name;
    // Exact equality, since the procedure should hand on the very double that the function returns
    // for the same data.
    EXPECT_EQ(scalar(o.result.get(), name), direct) << name;
  }
  // The reference figures come from another implementation, which may add up in another order, so
  // these three get a small tolerance instead of equality.
  EXPECT_NEAR(scalar(o.result.get(), "rmse"), ref::kRmse, 1e-14);
  EXPECT_NEAR(scalar(o.result.get(), "mae"), ref::kMae, 1e-14);
  EXPECT_NEAR(scalar(o.result.get(), "r2"), ref::kR2, 1e-14);

  // Predictions one above the targets: y_true is y and y_pred is X, so the bias is +1.
  std::vector<double> above(ref::kYTrue, ref::kYTrue + n);
  for (double& v : above) v += 1.0;
  const qmx_matrix_view_t high = rowmajor(above.data(), n, 1);
  // The record still points to the same truth, so just the prediction side changes.
  in.X = &high;
  const auto shifted = run("diagnostics.regression_metrics", {}, in);
  ASSERT_EQ(shifted.status, QMX_STATUS_OK) << shifted.error;
  // The sign shows which side is which: with X and y swapped the bias would be -1. The tolerance
  // covers the rounding of adding 1 to each value and taking the difference again.
  EXPECT_NEAR(scalar(shifted.result.get(), "bias"), 1.0, 1e-12);
}

TEST(ProcedureUtilities, OwnContainersEqualTheDirectCalls) {
  const Data d(12, 8, 1);
  const Data target(9, 8, 1);
  struct Statistic {
    const char* id;
    // Both statistics share this signature: the view, the component count, alpha, a buffer for one
    // value per row with its length, and the limit. That lets one loop body test them both.
    qmx_status_t (*compute)(qmx_matrix_view_t, int32_t, double, double*, int64_t, double*);
    const char* name;
  };
  for (const auto& [id, statistic, name] : {Statistic{"utilities.q_residuals", qmx_outlier_detection_q_residuals, "q"},
                                            Statistic{"utilities.hotelling_t2", qmx_outlier_detection_hotelling_t2,
                                                      "t2"}}) {
    SCOPED_TRACE(id);
    // Both settings are given openly, so the direct call below can repeat them as 3 and 0.1
    // without relying on the row's defaults.
    const auto o = run(id, {{"n_components", 3}, {"alpha", 0.1}}, d.bare());
    ASSERT_EQ(o.status, QMX_STATUS_OK) << o.error;
    std::vector<double> values(static_cast<size_t>(d.n));
    double limit = 0.0;
    ASSERT_EQ(statistic(d.Xv, 3, 0.1, values.data(), d.n, &limit), QMX_STATUS_OK);
    EXPECT_EQ(matrix(o.result.get(), name), values);
    // One value per sample, stored as a matrix of one row and twelve columns.
    EXPECT_EQ(o.result->shapes.at(name), std::make_pair(int64_t{1}, d.n));
    EXPECT_EQ(scalar(o.result.get(), "ucl"), limit);
  }
  {
    // The axis is attached by hand because bare() passes X alone. It needs one value per column of
    // X, hence d.p.
    qmx_fit_inputs_v1_t in = d.bare();
    in.axis = d.axis.data();
    in.n_axis = d.p;
    const auto o = run("utilities.signal_type_detector", {{"confidence_threshold", 0.2}}, in);
    ASSERT_EQ(o.status, QMX_STATUS_OK) << o.error;
    int32_t type = -1;
    double confidence = -1.0;
    ASSERT_EQ(qmx_transform_signal_type_detector(d.axis.data(), d.p, &type, &confidence, nullptr, 0.2, d.Xv),
              QMX_STATUS_OK);
    // The container keeps the type as a double scalar, so the integer from the direct call is
    // converted before the comparison.
    EXPECT_EQ(scalar(o.result.get(), "signal_type"), static_cast<double>(type));
    EXPECT_EQ(scalar(o.result.get(), "confidence"), confidence);
  }
  {
    qmx_fit_inputs_v1_t in = d.bare();
    in.target_domain = &target.Xv;
    const auto o = run("utilities.transfer_metrics", {{"n_components", 3}, {"k_neighbors", 4}, {"seed", 77}}, in);
    ASSERT_EQ(o.status, QMX_STATUS_OK) << o.error;
    qmx_transfer_metrics_t m{};
    // 3, 4 and 77 repeat n_components, k_neighbors and seed from the run above. Both calls need
    // the same seed for the figures to be comparable bit for bit.
    ASSERT_EQ(qmx_domain_adaptation_transfer_metrics_compute(d.Xv, target.Xv, 3, 4, 77, &m), QMX_STATUS_OK);
    const std::pair<const char*, double> want[] = {
        {"centroid_distance", m.centroid_distance}, {"cka_similarity", m.cka_similarity},
        {"grassmann_distance", m.grassmann_distance}, {"rv_coefficient", m.rv_coefficient},
        {"procrustes_disparity", m.procrustes_disparity}, {"trustworthiness", m.trustworthiness},
        {"spread_distance", m.spread_distance}, {"evr_source", m.evr_source}, {"evr_target", m.evr_target}};
    for (const auto& [name, value] : want) {
      // Compared as bytes, so a figure that is NaN on both sides still counts as equal.
      EXPECT_EQ(std::memcmp(&o.result->scalars.at(name), &value, sizeof value), 0) << name;
    }
  }
}

TEST(ProcedureUtilities, LinearStackComposesTheTwoLevels) {
  // X = I (3 x 3), meta_intercept zero: coefficients are the meta weights and the intercept
  // is base_intercepts x meta_weights.
  const std::vector<double> eye = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  const std::vector<double> base = {0.5, -1.0, 2.0};
  // Read by rows as 3 x 2: row i holds the weights of base column i for the two outputs, so output
  // 0 uses 1, 3, 5 and output 1 uses 2, 4, 6.
  const std::vector<double> weights = {1, 2, 3, 4, 5, 6};
  const qmx_matrix_view_t X = rowmajor(eye.data(), 3, 3);
  const Settings settings = {doubles("base_intercepts", base), doubles("meta_weights", weights),
                             doubles("meta_intercept", {0.0, 0.0})};
  const auto o = run("zad_pop.linear_stack_compress", settings, estimator_test::inputs_for(&X));
  ASSERT_EQ(o.status, QMX_STATUS_OK) << o.error;
  // The identity times the weights is the weights, with no rounding, so exact equality holds.
  EXPECT_EQ(matrix(o.result.get(), "coefficients"), weights);
  EXPECT_EQ(o.result->shapes.at("coefficients"), std::make_pair(int64_t{3}, int64_t{2}));
  // Works out to 0.5 - 3 + 10 = 7.5 and 1 - 4 + 12 = 9. These small values are exact in binary, so
  // the order of the sums does not matter.
  const std::vector<double> intercept = {0.5 * 1 - 1.0 * 3 + 2.0 * 5, 0.5 * 2 - 1.0 * 4 + 2.0 * 6};
  EXPECT_EQ(matrix(o.result.get(), "intercept"), intercept);
  EXPECT_EQ(o.result->shapes.at("intercept"), std::make_pair(int64_t{1}, int64_t{2}));

  // A strided X and a non-zero meta intercept against the direct call.
  const Data d(12, 8, 1);
  // Shows the first three of eight columns: the next row starts eight values on, not three. Code
  // that ignored the stride would mix in columns 3 to 7.
  const qmx_matrix_view_t cols{const_cast<double*>(d.X.data()), d.n, 3, d.p, 1, QMX_DTYPE_F64, 0};
  const Settings shifted = {doubles("base_intercepts", base), doubles("meta_weights", weights),
                            doubles("meta_intercept", {0.25, -0.75})};
  const auto s = run("zad_pop.linear_stack_compress", shifted, estimator_test::inputs_for(&cols));
  ASSERT_EQ(s.status, QMX_STATUS_OK) << s.error;
  // The direct call writes into coefficients and icpt through the views cv and iv, so both get
  // their full size before the views are made.
  std::vector<double> meta = {0.25, -0.75}, coefficients(static_cast<size_t>(d.n * 2)), icpt(2);
  const qmx_matrix_view_t bv = rowmajor(base.data(), 1, 3), wv = rowmajor(weights.data(), 3, 2),
                          mv = rowmajor(meta.data(), 1, 2), cv = rowmajor(coefficients.data(), d.n, 2),
                          iv = rowmajor(icpt.data(), 1, 2);
  ASSERT_EQ(qmx_ensemble_linear_stack_compress(&cols, &bv, &wv, &mv, &cv, &iv), QMX_STATUS_OK);
  EXPECT_EQ(matrix(s.result.get(), "coefficients"), coefficients);
  EXPECT_EQ(matrix(s.result.get(), "intercept"), icpt);
}

// The forwarding procedures hand back the wrapped function's container unchanged.
TEST(ProcedureUtilities, ForwardingContainersEqualTheWrappedCalls) {
  const Data d(12, 8, 1);
  const Data target(9, 8, 1);
  // raw is shared by the blocks below: a wrapped call fills it and direct() empties it again.
  qmx_context_s ctx;
  qmx_method_result_s* raw = nullptr;
  // The wrapped call has run (and set raw) before its status reaches here.
  auto direct = [&](qmx_status_t status) {
    EXPECT_EQ(status, QMX_STATUS_OK) << ctx.error;
    // Moves the container into an owner and sets raw back to null, so the next block starts clean
    // and no container gets two owners.
    return Result(std::exchange(raw, nullptr));
  };
  {
    const auto o = run("diagnostics.approximate_press", {{"max_components", 3}}, d.for_row("diagnostics.approximate_press"));
    ASSERT_EQ(o.status, QMX_STATUS_OK) << o.error;
    // The row declares no model parameter: the configuration keeps its defaults.
    qmx_config_s* c = nullptr;
    ASSERT_EQ(qmx_config_create(&c), QMX_STATUS_OK);
    const Config config(c);
    const Result want = direct(qmx_metrics_approximate_press_compute(&ctx, c, &d.Xv, &d.Yv, 3, &raw));
    expect_same_container(o.result.get(), want.get());
  }
  {
    const auto o = run("diagnostics.model_selection", {}, d.bare());
    ASSERT_EQ(o.status, QMX_STATUS_OK) << o.error;
    // The 12 x 8 X is read as a table of errors, with a row per component count and a column per
    // fold. Its values are not real errors, which does not matter for comparing two containers.
    const Result want = direct(qmx_metrics_one_se_rule_compute(&ctx, d.X.data(), 12, 8, &raw));
    expect_same_container(o.result.get(), want.get());
  }
  {
    const auto o = run("diagnostics.pls_diagnostics", {}, d.for_row("diagnostics.pls_diagnostics"));
    ASSERT_EQ(o.status, QMX_STATUS_OK) << o.error;
    const Model model = fitted_model(d);
    // X serves both as the data the model was fitted on and as the data to be diagnosed.
    const Result want = direct(qmx_metrics_pls_diagnostics_compute(&ctx, model.get(), &d.Xv, &d.Xv, &raw));
    expect_same_container(o.result.get(), want.get());
  }
  {
    const auto o = run("diagnostics.pls_monitoring", {{"alpha", 0.2}},
                       d.for_row("diagnostics.pls_monitoring", &target.Xv));
    ASSERT_EQ(o.status, QMX_STATUS_OK) << o.error;
    const Model model = fitted_model(d);
    // The model is fitted on the twelve rows of X, and the nine target rows are the ones watched.
    // The different row counts would reveal a swap of the two matrices.
    const Result want =
        direct(qmx_metrics_pls_monitoring_run(&ctx, model.get(), &d.Xv, &target.Xv, 0.2, &raw));
    expect_same_container(o.result.get(), want.get());
  }
  {
    const auto o = run("utilities.moments", {}, d.for_row("utilities.moments"));
    ASSERT_EQ(o.status, QMX_STATUS_OK) << o.error;
    // Neither side is given a configuration or settings: the moments follow from X and y alone.
    const Result want = direct(qmx_lowlevel_moments_compute(&ctx, &d.Xv, &d.Yv, &raw));
    expect_same_container(o.result.get(), want.get());
  }
}

// The sweep: fold ids replace cv (0 passed), cv passes otherwise, heads + 1 is the mask and
// an empty grid passes as a null list.
TEST(ProcedureUtilities, SweepPassesFoldsGridsAndHeads) {
  const Data d(12, 8, 1);
  // Shared by the four direct calls. It leaves the component count unset and does not ask for
  // stored scores.
  const Config config = config_with(0, false);
  // The input record carries 64-bit fold ids while the direct call takes 32-bit ones. The ids are
  // 0, 1 and 2, so the narrowing loses nothing.
  const std::vector<int32_t> folds(d.folds.begin(), d.folds.end());
  // These two lists stand for the row's default grids. The cases do not set them, except to empty
  // one, so a changed default would show up here as a difference.
  const std::vector<double> lambdas = {0.01, 0.1, 1, 10};
  const std::vector<int32_t> components = {1, 2, 3, 4, 5};
  struct Case {
    const char* what;
    Settings settings;
    bool with_folds;
    // The value the direct call gets: 0 when fold ids are given, 4 when the case sets it, and 5
    // where the row's default applies.
    int32_t cv;
    // False means that the case empties that grid, and the direct call then gets a null list with
    // length 0.
    bool lambdas, components;
    // Bit 1 stands for ridge and bit 2 for pls, so ridge_pls is 1 + 2 = 3.
    int32_t mask;
  } cases[] = {
      {"fold ids, ridge", {}, true, 0, true, true, 1},
      {"cv 4, ridge_pls", {{"cv", 4}, {"heads", 0, "ridge_pls"}}, false, 4, true, true, 3},
      {"pls, no lambdas", {{"heads", 0, "pls"}, doubles("ridge_lambdas", {})}, false, 5, false, true, 2},
      {"ridge, no components", {ints("pls_components", {})}, true, 0, true, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qmx_fit_inputs_v1_t in = d.for_row("utilities.sweep");
    // for_row attaches fold ids whenever the row declares them, so a case that is to use cv must
    // take them out again, pointer and count together.
    if (!c.with_folds) {
      in.fold_ids = nullptr;
      in.n_fold_ids = 0;
    }
    const auto o = run("utilities.sweep", c.settings, in);
    ASSERT_EQ(o.status, QMX_STATUS_OK) << o.error;
    qmx_context_s ctx;
    qmx_method_result_s* raw = nullptr;
    ASSERT_EQ(qmx_model_selection_sweep_run(&ctx, config.get(), &d.Xv, &d.Yv, c.cv,
                                            c.with_folds ? folds.data() : nullptr, c.with_folds ? d.n : 0,
                                            c.lambdas ? lambdas.data() : nullptr, c.lambdas ? 4 : 0,
                                            c.components ? components.data() : nullptr, c.components ? 5 : 0, c.mask,
                                            &raw),
              QMX_STATUS_OK)
        << ctx.error;
    const Result want(raw);
    expect_same_container(o.result.get(), want.get());
  }
}

TEST(ProcedureUtilities, FailuresKeepOrReplaceTheServiceText) {
  const Data d(12, 8, 1);
  // Fewer rows than columns, for the statistics that refuse such data.
  const Data wide(5, 8, 1);
  const Data target(9, 8, 1);
  std::vector<double> with_nan = d.X;
  with_nan[5] = std::nan("");
  // The copied values are read here as packed rows of three, so element 5 is row 5 / 3 = 1 and
  // column 5 % 3 = 2, the cell named in the expected text.
  const qmx_matrix_view_t nan_x = rowmajor(with_nan.data(), d.n, 3);
  const qmx_matrix_view_t one_column = rowmajor(d.X.data(), d.n, 1);
  // Three columns and one meta output need three meta weights, not four.
  const Settings stack = {doubles("base_intercepts", {1, 2, 3}), doubles("meta_weights", {1, 2, 3, 4}),
                          doubles("meta_intercept", {0.0})};
  const char* kStackShape =
      "base_intercepts needs one value per X column and meta_weights X.cols x len(meta_intercept) values";
  struct Case {
    const char* id;
    Settings settings;
    const qmx_matrix_view_t* X;  // null: the row's own data
    int status;
    std::string message;
    // Null means the 12 x 8 data. Cases that leave this field out get the null.
    const Data* data = nullptr;
  };
  const qmx_matrix_view_t three_cols{const_cast<double*>(d.X.data()), d.n, 3, d.p, 1, QMX_DTYPE_F64, 0};
  // Three columns of centred rank 2: the third is the sum of the first two.
  std::vector<double> summed;
  for (int64_t i = 0; i < d.n; ++i) {
    const double a = d.X[static_cast<size_t>(i * d.p)], b = d.X[static_cast<size_t>(i * d.p + 1)];
    // Centring keeps the third column equal to the sum of the other two, up to rounding. Two
    // components therefore use up the data, and the third, counted from 0 as component 2, has
    // nothing left.
    summed.insert(summed.end(), {a, b, a + b});
  }
  const qmx_matrix_view_t rank_two = rowmajor(summed.data(), d.n, 3);
  // Every row the first one, whose mean rounds: centring leaves the same rounding in each row.
  std::vector<double> same;
  for (int64_t i = 0; i < d.n; ++i) same.insert(same.end(), {0.1, 298.15, 1.0 / 3.0});
  const qmx_matrix_view_t constant = rowmajor(same.data(), d.n, 3);
  // A single cell: one row and one column, so it passes the rule of at least as many rows as
  // columns and is stopped by the two-row minimum.
  const qmx_matrix_view_t one_row = rowmajor(d.X.data(), 1, 1);
  // The expected texts come in two forms. Some start with "procedure failed" and the method id,
  // with or without a reason after it; others are the full text of the service or the boundary,
  // with no such start. A change to either form shows up here, because the whole string is
  // compared.
  const std::vector<Case> cases = {
      {"utilities.transfer_metrics", {{"k_neighbors", 1}}, nullptr, 1, "procedure failed 'utilities.transfer_metrics'"},
      // The statistics' own refusals keep the procedure's text and add what the data lack.
      {"utilities.q_residuals", {{"alpha", 0.0}}, nullptr, 1,
       "procedure failed 'utilities.q_residuals': alpha must be in (0, 1); got 0"},
      {"utilities.hotelling_t2", {{"alpha", 1.0}}, nullptr, 1,
       "procedure failed 'utilities.hotelling_t2': alpha must be in (0, 1); got 1"},
      {"utilities.q_residuals", {{"n_components", 2}}, nullptr, 1,
       "procedure failed 'utilities.q_residuals': X needs at least as many rows as columns; got 5 rows and 8 columns",
       &wide},
      {"utilities.hotelling_t2", {{"n_components", 2}}, nullptr, 1,
       "procedure failed 'utilities.hotelling_t2': X needs at least as many rows as columns; got 5 rows and 8 "
       "columns",
       &wide},
      {"utilities.hotelling_t2", {{"n_components", 1}}, &one_row, 1,
       "procedure failed 'utilities.hotelling_t2': X needs at least 2 rows; got 1"},
      // Rows all the same hold no component: refused before the decomposition, which would
      // not settle on columns of rounding.
      {"utilities.hotelling_t2", {{"n_components", 1}}, &constant, 7,
       "Hotelling T2 principal component vanished at component 0"},
      {"utilities.q_residuals", {{"n_components", 2}}, &constant, 7,
       "Q residuals principal component vanished at component 0"},
      {"utilities.hotelling_t2", {{"n_components", 3e9}}, nullptr, 255, "integer parameter exceeds int32"},
      // A count past what the data hold is named as the model core names it.
      {"utilities.hotelling_t2", {{"n_components", 9}}, nullptr, 1, "n_components upper bound is 8; got 9"},
      {"utilities.q_residuals", {{"n_components", 12}}, nullptr, 1, "n_components upper bound is 8; got 12"},
      {"utilities.hotelling_t2", {{"n_components", 3}}, &rank_two, 7,
       "Hotelling T2 principal component vanished at component 2"},
      {"utilities.q_residuals", {{"n_components", 3}}, &rank_two, 7,
       "Q residuals principal component vanished at component 2"},
      {"utilities.transfer_metrics", {{"k_neighbors", 3e9}}, nullptr, 255, "integer parameter exceeds int32"},
      {"diagnostics.approximate_press", {{"max_components", 3e9}}, nullptr, 255, "integer parameter exceeds int32"},
      // The configuration step refuses the count with 1 and leaves no text of its own: the
      // boundary's generic one.
      {"diagnostics.pls_diagnostics", {{"n_components", 3e9}}, nullptr, 1,
       "qmx_procedure_run failed for method 'diagnostics.pls_diagnostics': invalid argument"},
      {"diagnostics.pls_monitoring", {{"n_components", 3e9}}, nullptr, 1,
       "qmx_procedure_run failed for method 'diagnostics.pls_monitoring': invalid argument"},
      {"diagnostics.pls_monitoring", {{"alpha", 0.0}}, nullptr, 1, "alpha must be in (0, 1); got 0"},
      {"diagnostics.model_selection", {}, &one_column, 1, "one-SE rule needs max_components>=1 and n_folds>=2"},
      {"diagnostics.regression_metrics", {}, &three_cols, 3,
       "regression metrics take one prediction column (X) and one target (y)"},
      {"zad_pop.linear_stack_compress", stack, &three_cols, 3, kStackShape},
      {"zad_pop.linear_stack_compress",
       {doubles("base_intercepts", {1, 2, 3}), doubles("meta_weights", {}), doubles("meta_intercept", {})},
       &three_cols, 3, kStackShape},
      {"zad_pop.linear_stack_compress",
       {doubles("base_intercepts", {1, 2, 3}), doubles("meta_weights", {1, 2, 3}), doubles("meta_intercept", {0.5})},
       &nan_x, 1, "procedure failed 'zad_pop.linear_stack_compress': X contains NaN or Inf at row 1 col 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " -> " + c.message);
    const Data& data = c.data != nullptr ? *c.data : d;
    // The target is offered to every case, but for_row attaches it just where the row declares a
    // target domain.
    qmx_fit_inputs_v1_t in = data.for_row(c.id, &target.Xv);
    if (c.X != nullptr) in.X = c.X;
    if (c.X != nullptr && in.y != nullptr) in.y = &d.Yv;
    const auto o = run(c.id, c.settings, in);
    // Cast to a number because the cases state plain status values: 1 for an invalid argument, 3
    // for a shape mismatch, 7 for a numerical failure and 255 for an internal error.
    EXPECT_EQ(static_cast<int>(o.status), c.status);
    EXPECT_EQ(o.error, c.message);
    EXPECT_EQ(o.result, nullptr);
  }
}


// A domain of equal rows holds no component, and the kernel computes only the explained-variance
// shares then: the procedure, whose figures have no "not computed", refuses naming the domain.
TEST(ProcedureUtilities, TransferMetricsRefuseADomainOfEqualRows) {
  const Data source(12, 8, 1);
  const Data target(9, 8, 1);
  // Every row the same, with means that round (centring leaves the same rounding in each row).
  std::vector<double> equal_source, equal_target;
  for (int64_t i = 0; i < source.n; ++i) {
    // The value depends on the column alone, so the rows are identical: 0.1 in column 0, about
    // 99.48 in column 1, and so on.
    for (int64_t j = 0; j < source.p; ++j) equal_source.push_back(0.1 + 298.15 * static_cast<double>(j) / 3.0);
  }
  for (int64_t i = 0; i < target.n; ++i) {
    for (int64_t j = 0; j < target.p; ++j) equal_target.push_back(1.0 / 3.0 + static_cast<double>(j));
  }
  const qmx_matrix_view_t flat_source = rowmajor(equal_source.data(), source.n, source.p);
  const qmx_matrix_view_t flat_target = rowmajor(equal_target.data(), target.n, target.p);
  struct Case {
    const qmx_matrix_view_t* X;
    const qmx_matrix_view_t* target;
    const char* message;
  };
  // The cases cover the first domain flat, the second flat and both flat. The last one passes a
  // single view as both domains, which must be reported like two separate flat ones.
  const Case cases[] = {
      {&flat_source, &target.Xv, "X holds no component: its rows are all the same"},
      {&source.Xv, &flat_target, "target_domain holds no component: its rows are all the same"},
      {&flat_source, &flat_target, "X and target_domain hold no component: the rows of each are all the same"},
      {&flat_source, &flat_source, "X and target_domain hold no component: the rows of each are all the same"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Starts from X alone and then sets both domains from the case, so a case can flatten either
    // side and leave the other varied.
    qmx_fit_inputs_v1_t in = source.bare();
    in.X = c.X;
    in.target_domain = c.target;
    // Three components and four neighbours suit domains of 12 and 9 rows with 8 columns, so the
    // equal rows are what the refusal is about.
    const auto o = run("utilities.transfer_metrics", {{"n_components", 3}, {"k_neighbors", 4}, {"seed", 5}}, in);
    EXPECT_EQ(static_cast<int>(o.status), QMX_STATUS_NUMERICAL_FAILURE);
    EXPECT_EQ(o.error, c.message);
    EXPECT_EQ(o.result, nullptr);
  }
}


// The decompositions would fail on a NaN or an infinity without saying where (8 from the SVD,
// 7 from the Jacobi sweeps): the cell is named first, in the view's own rows and columns.
TEST(ProcedureUtilities, NonFiniteCellsAreNamed) {
  const Data d(12, 8, 1);
  const Data target(9, 8, 1);
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* id;
    // Picks the matrix that gets the value, and with it the name the message must start with.
    bool in_target;  // else in X
    int64_t row, col;
    double value;
    bool strided;  // X read through a three-column view of eight-column rows
    const char* message;
  };
  const Case cases[] = {
      {"utilities.hotelling_t2", false, 7, 5, std::nan(""), false, "X contains NaN or Inf at row 7 col 5"},
      {"utilities.hotelling_t2", false, 0, 0, -kInf, false, "X contains NaN or Inf at row 0 col 0"},
      {"utilities.hotelling_t2", false, 10, 2, kInf, true, "X contains NaN or Inf at row 10 col 2"},
      {"utilities.q_residuals", false, 11, 7, std::nan(""), false, "X contains NaN or Inf at row 11 col 7"},
      {"utilities.q_residuals", false, 4, 1, kInf, true, "X contains NaN or Inf at row 4 col 1"},
      {"utilities.transfer_metrics", false, 3, 6, std::nan(""), false, "X contains NaN or Inf at row 3 col 6"},
      {"utilities.transfer_metrics", false, 2, 0, -kInf, false, "X contains NaN or Inf at row 2 col 0"},
      {"utilities.transfer_metrics", true, 8, 4, std::nan(""), false,
       "target_domain contains NaN or Inf at row 8 col 4"},
      {"utilities.transfer_metrics", true, 1, 1, kInf, false, "target_domain contains NaN or Inf at row 1 col 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " -> " + c.message);
    std::vector<double> x = d.X, t = target.X;
    // A reference, so the write below lands in the chosen copy while the other one stays finite.
    std::vector<double>& bad = c.in_target ? t : x;
    // d.p serves for the target too, since both matrices have eight columns: row 8, col 4 is
    // element 68.
    bad[static_cast<size_t>(c.row * d.p + c.col)] = c.value;
    // The strided cases spoil a column below 3, so the cell lies inside the view. Row 10, col 2 is
    // element 82; counted as packed rows of three it would be row 27, col 1, which is not what the
    // message must say.
    const qmx_matrix_view_t xv = c.strided ? qmx_matrix_view_t{x.data(), d.n, 3, d.p, 1, QMX_DTYPE_F64, 0}
                                           : rowmajor(x.data(), d.n, d.p);
    const qmx_matrix_view_t tv = rowmajor(t.data(), target.n, target.p);
    qmx_fit_inputs_v1_t in = d.for_row(c.id, &tv);
    in.X = &xv;
    // The strided view has three columns, so it gets two components and the full one gets three.
    // Both counts are within what the data allow, which leaves the spoiled cell as the cause of
    // the refusal.
    const Settings settings = c.strided ? Settings{{"n_components", 2}} : Settings{{"n_components", 3}};
    const auto o = run(c.id, settings, in);
    // The plain argument status, and not the 7 or 8 of a failed decomposition, shows that the
    // check came first.
    EXPECT_EQ(o.status, QMX_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(o.error, c.message);
    EXPECT_EQ(o.result, nullptr);
  }
}

}  // namespace
