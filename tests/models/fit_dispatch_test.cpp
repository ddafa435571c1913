// The dispatcher: routing by algorithm and solver, the iteration limit of every built fit,
// and the SNV + Savitzky-Golay pipeline road.
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "models/fits.hpp"
#include "models/predict.hpp"
#include "pls_test_support.hpp"

namespace {

using pls_test::Config;
using pls_test::Context;
using pls_test::ModelHolder;
using qmx::core::FitFunction;
using qmx::core::Model;
using qmx::core::Pipeline;

// Runs fit_model on small generated data sets and checks which fit it reaches, what it stores in
// the model and what it leaves alone on failure. Unpiped routes are compared with a direct call of
// the expected fit. The pipeline tests share a fixture whose config() points at its own pipeline
// member, so a test puts its recipe there before fitting, and preprocessed() then repeats that
// recipe outside the model for comparison. Failures come in two kinds: a refusal ahead of the
// inner fit leaves the caller's holder as it was, while a failure inside that fit empties it.
TEST(FitModel, RoutesByAlgorithmAndSolver) {
  const pls_test::Data d = pls_test::make_data(16, 8, 2, 31);
  struct Case {
    const char* name;
    int32_t algorithm;
    int32_t solver;
    FitFunction direct;  // the fit the route must reach, or null for a refusal
    qmx_status_t status;
  };
  // The last two rows have no direct fit and take the refusal branch, one for an algorithm number
  // and one for a solver number. Solver 4 is expected to share the fit function of the kernel
  // solver.
  const Case cases[] = {
      {"nipals", 0, 0, qmx::core::fit_pls_regression_nipals, QMX_STATUS_OK},
      {"pls-da nipals", 3, 0, qmx::core::fit_pls_regression_nipals, QMX_STATUS_OK},
      {"orthogonal scores", 0, 2, qmx::core::fit_pls_regression_orthogonal_scores, QMX_STATUS_OK},
      {"pls-da wide kernel", 3, 4, qmx::core::fit_pls_regression_kernel, QMX_STATUS_OK},
      {"algorithm 8 lands in nipals", 8, 0, nullptr, QMX_STATUS_UNSUPPORTED},
      {"solver 8 lands in nipals", 0, 8, nullptr, QMX_STATUS_UNSUPPORTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = pls_test::make_config(c.solver, 2);
    config.algorithm = static_cast<qmx_algorithm_t>(c.algorithm);
    Context ctx;
    ModelHolder routed;
    ASSERT_EQ(qmx::core::fit_model(&ctx, config, d.x_view(), d.y_view(), routed), c.status);
    if (c.direct == nullptr) {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test
      // and the rest of the message stays free.
      EXPECT_EQ(std::string(ctx.error).rfind("this release supports QMX_ALGO_PLS_REGRESSION", 0), 0u) << ctx.error;
      continue;
    }
    ModelHolder direct;
    ASSERT_EQ(c.direct(nullptr, config, d.x_view(), d.y_view(), direct), QMX_STATUS_OK);
    // The model must record the requested number, not that of the shared fit: the second row
    // reaches the NIPALS regression fit yet has to report algorithm 3.
    EXPECT_EQ(routed->algorithm, c.algorithm);
    EXPECT_EQ(routed->solver, c.solver);
    // Compared without a tolerance, because both calls get the same configuration and data and
    // should run the same arithmetic. A route into a different fit would normally differ at least
    // in the last bits.
    EXPECT_EQ(routed->coefficients, direct->coefficients);
    EXPECT_EQ(routed->x_weights, direct->x_weights);
  }
}

// The setters refuse max_iter 0, so the limit is tried on an internal configuration.
TEST(FitModel, NoIterationsAllowed) {
  const pls_test::Data d = pls_test::make_data(10, 5, 1, 32);
  struct Case {
    int32_t solver;
    const char* message;
  };
  // Each solver words its failure differently, so the text also shows which fit was reached.
  // Components count from 0, so the first one fails here.
  const Case cases[] = {
      {QMX_SOLVER_NIPALS, "NIPALS power iteration failed to converge at component 0"},
      {QMX_SOLVER_ORTHOGONAL_SCORES, "orthogonal-scores iteration failed to converge at component 0"},
      {QMX_SOLVER_KERNEL_ALGORITHM, "kernel PLS iteration failed to converge at component 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.solver);
    Config config = pls_test::make_config(c.solver, 1);
    config.max_iter = 0;
    Context ctx;
    ModelHolder model;
    EXPECT_EQ(qmx::core::fit_model(&ctx, config, d.x_view(), d.y_view(), model), QMX_STATUS_CONVERGENCE_FAILED);
    EXPECT_STREQ(ctx.error, c.message);
  }
}

// The pipeline road: p = 24 columns, enough for the default smoothing window of 11.
struct PipelineRoad : ::testing::Test {
  pls_test::Data train = pls_test::make_data(20, 24, 1, 33);
  pls_test::Data test = pls_test::make_data(6, 24, 1, 34);
  Pipeline pipeline;
  // Only its address matters: one refusal case sets it in the configuration to make the bank and
  // the pipeline meet.
  qmx::core::OperatorBank bank;

  static Pipeline recipe(std::vector<qmx::core::OperatorEntry> entries) {
    Pipeline p;
    p.entries = std::move(entries);
    return p;
  }
  static qmx::core::OperatorEntry snv() { return {QMX_OPERATOR_SNV, {}}; }
  // Parameters are the window length, then the polynomial order. An empty list selects the
  // defaults, which the first pipeline test expects to be 11 and 3.
  static qmx::core::OperatorEntry savgol(std::vector<double> params = {}) {
    return {QMX_OPERATOR_SAVGOL_SMOOTH, std::move(params)};
  }
  // The configuration borrows the fixture's pipeline by pointer, so a recipe assigned after this
  // call is still the one fitted, and the result must not outlive the fixture.
  Config config(int32_t solver = QMX_SOLVER_NIPALS) {
    Config c = pls_test::make_config(solver, 3);
    c.pipeline = &pipeline;
    return c;
  }
  // The preprocessed rows, by a pipeline fitted independently of the model.
  std::vector<double> preprocessed(const pls_test::Data& d) {
    // A copy is fitted so that the shared pipeline stays as the test left it. Fitting uses the
    // training rows even when d is the test set, as prediction must not learn from new rows.
    Pipeline own = pipeline;
    // EXPECT rather than ASSERT, since a fatal assertion returns without a value and cannot be
    // used in a function that returns a vector.
    EXPECT_EQ(own.fit(nullptr, train.x_view(), nullptr), QMX_STATUS_OK);
    std::vector<double> out(d.X.size());
    EXPECT_EQ(own.transform(nullptr, d.x_view(), pls_test::rowmajor(out.data(), d.n, d.p)), QMX_STATUS_OK);
    return out;
  }
};

TEST_F(PipelineRoad, SnvThenSmoothingPredictsLikePreprocessingThenLinear) {
  pipeline = recipe({snv(), savgol()});
  Context ctx;
  ModelHolder model;
  ASSERT_EQ(qmx::core::fit_model(&ctx, config(), train.x_view(), train.y_view(), model), QMX_STATUS_OK) << ctx.error;
  EXPECT_TRUE(model->has_recipe);
  EXPECT_EQ(model->window_length, 11);
  EXPECT_EQ(model->polyorder, 3);
  EXPECT_TRUE(model->pipeline.fitted);
  EXPECT_EQ(model->pipeline.n_features, 24);

  // The model is the plain fit of the preprocessed X.
  const std::vector<double> x_pre = preprocessed(train);
  ModelHolder plain;
  // This configuration has no pipeline, so the preprocessed rows go straight to the linear fit.
  // Equal means and coefficients then show that preprocessing is all the pipeline adds to the fit.
  ASSERT_EQ(qmx::core::fit_model(nullptr, pls_test::make_config(QMX_SOLVER_NIPALS, 3),
                                 pls_test::rowmajor(x_pre.data(), train.n, train.p), train.y_view(), plain),
            QMX_STATUS_OK);
  EXPECT_EQ(model->x_mean, plain->x_mean);
  EXPECT_EQ(model->coefficients, plain->coefficients);

  const std::vector<double> test_pre = preprocessed(test);
  std::vector<double> got(test.n), want(test.n);
  ASSERT_EQ(qmx::core::predict_into(&ctx, *model, test.x_view(), pls_test::rowmajor(got.data(), test.n, 1)),
            QMX_STATUS_OK);
  ASSERT_EQ(qmx::core::predict_into(&ctx, *plain, pls_test::rowmajor(test_pre.data(), test.n, test.p),
                                    pls_test::rowmajor(want.data(), test.n, 1)),
            QMX_STATUS_OK);
  EXPECT_EQ(got, want);

  // One row is preprocessed on its own.
  double one = 0.0;
  // The view covers just the first 24 values, row 0 of the test set. SNV and smoothing both work
  // within a row, so the answer must equal the one from the batch of six.
  ASSERT_EQ(
      qmx::core::predict_into(&ctx, *model, pls_test::rowmajor(test.X.data(), 1, 24), pls_test::rowmajor(&one, 1, 1)),
      QMX_STATUS_OK);
  EXPECT_EQ(one, want[0]);

  // With a recipe the pipeline refuses a NaN first, so nothing is written.
  std::vector<double> bad = test.X;
  bad[3 * 24 + 5] = std::numeric_limits<double>::quiet_NaN();
  // The -1 filler reveals partial writes: the NaN sits in row 3, so a row-by-row predictor could
  // already have filled rows 0 to 2 before meeting it.
  std::vector<double> out(test.n, -1.0);
  EXPECT_EQ(qmx::core::predict_into(&ctx, *model, pls_test::rowmajor(bad.data(), test.n, 24),
                                    pls_test::rowmajor(out.data(), test.n, 1)),
            QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(out, std::vector<double>(test.n, -1.0));
}

TEST_F(PipelineRoad, ExplicitWindowAndOtherSolver) {
  pipeline = recipe({snv(), savgol({7.0, 2.0})});
  ModelHolder model;
  ASSERT_EQ(qmx::core::fit_model(nullptr, config(QMX_SOLVER_ORTHOGONAL_SCORES), train.x_view(), train.y_view(), model),
            QMX_STATUS_OK);
  EXPECT_EQ(model->algorithm, QMX_ALGO_PLS_REGRESSION);
  EXPECT_EQ(model->solver, QMX_SOLVER_ORTHOGONAL_SCORES);
  EXPECT_EQ(model->window_length, 7);
  EXPECT_EQ(model->polyorder, 2);
}

TEST_F(PipelineRoad, CallerPipelineIsNeverChanged) {
  // Fitted beforehand on other data of another width: it must still say so afterwards.
  pipeline = recipe({snv(), savgol()});
  // Fifteen columns still hold the default window of 11, yet differ from the 24 of the training
  // data, so a refit of the caller's pipeline would show in n_features.
  const pls_test::Data other = pls_test::make_data(5, 15, 1, 35);
  ASSERT_EQ(pipeline.fit(nullptr, other.x_view(), nullptr), QMX_STATUS_OK);
  const Pipeline before = pipeline;
  ModelHolder model;
  ASSERT_EQ(qmx::core::fit_model(nullptr, config(), train.x_view(), train.y_view(), model), QMX_STATUS_OK);
  EXPECT_TRUE(pipeline.fitted);
  EXPECT_EQ(pipeline.n_features, 15);
  ASSERT_EQ(pipeline.states.size(), before.states.size());
  EXPECT_EQ(pipeline.states[1].array1, before.states[1].array1);
  // The model owns a separately fitted pipeline of width 24, while the caller's stays at 15.
  EXPECT_EQ(model->pipeline.n_features, 24);

  Pipeline unfitted = recipe({snv(), savgol()});
  Config c = config();
  c.pipeline = &unfitted;
  // The holder still has the model of the previous fit, so this also covers a successful fit into
  // an occupied holder.
  ASSERT_EQ(qmx::core::fit_model(nullptr, c, train.x_view(), train.y_view(), model), QMX_STATUS_OK);
  EXPECT_FALSE(unfitted.fitted);
  EXPECT_TRUE(unfitted.states.empty());
}

TEST_F(PipelineRoad, RefusalsBeforeTheInnerFitKeepTheHolder) {
  std::vector<double> y_nan = train.Y;
  y_nan[4] = std::numeric_limits<double>::quiet_NaN();
  // A null pointer with -1 rows fails any view check. Cases that pass it and still expect an
  // unsupported status prove that the combination is refused before the data is looked at.
  const qmx_matrix_view_t invalid{nullptr, -1, 3, 3, 1, QMX_DTYPE_F64, 0};
  struct Case {
    const char* name;
    std::vector<qmx::core::OperatorEntry> entries;
    int32_t algorithm;
    bool with_bank;
    qmx_matrix_view_t X, Y;
    qmx_status_t status;
    const char* message;
  };
  // The views point into train and y_nan, which must outlive the table. With one target, element 4
  // of y_nan is row 4, column 0, as the last message says.
  const Case cases[] = {
      {"bank with pipeline, before any data check",
       {snv(), savgol()},
       0,
       true,
       invalid,
       invalid,
       QMX_STATUS_UNSUPPORTED,
       "model_fit pipeline cannot be combined with an operator bank or gating strategy"},
      {"pls-da",
       {snv(), savgol()},
       3,
       false,
       invalid,
       invalid,
       QMX_STATUS_UNSUPPORTED,
       "model_fit supports the SNV/Savitzky-Golay pipeline only with PLS regression"},
      {"request checked without the pipeline",
       {snv(), savgol()},
       0,
       false,
       invalid,
       train.y_view(),
       QMX_STATUS_INVALID_ARGUMENT,
       "X matrix view is invalid: invalid argument"},
      {"smoothing then SNV",
       {savgol(), snv()},
       0,
       false,
       train.x_view(),
       train.y_view(),
       QMX_STATUS_UNSUPPORTED,
       "model_fit supports only SNV followed by Savitzky-Golay smooth"},
      {"SNV alone",
       {snv()},
       0,
       false,
       train.x_view(),
       train.y_view(),
       QMX_STATUS_UNSUPPORTED,
       "model_fit supports only SNV followed by Savitzky-Golay smooth"},
      {"SNV with a parameter",
       {{QMX_OPERATOR_SNV, {1.0}}, savgol()},
       0,
       false,
       train.x_view(),
       train.y_view(),
       QMX_STATUS_INVALID_ARGUMENT,
       "SNV does not accept parameters in this release"},
      {"NaN in Y",
       {snv(), savgol()},
       0,
       false,
       train.x_view(),
       pls_test::rowmajor(y_nan.data(), train.n, 1),
       QMX_STATUS_INVALID_ARGUMENT,
       "Y contains NaN or Inf at row 4 col 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pipeline = recipe(c.entries);
    Config cfg = config();
    cfg.algorithm = static_cast<qmx_algorithm_t>(c.algorithm);
    if (c.with_bank) cfg.operator_bank = &bank;
    // The holder starts with a model because an empty one could not show whether a refusal had
    // reset it. The raw pointer taken next detects a replacement as well.
    ModelHolder holder = std::make_unique<Model>();
    const Model* kept = holder.get();
    Context ctx;
    EXPECT_EQ(qmx::core::fit_model(&ctx, cfg, c.X, c.Y, holder), c.status);
    EXPECT_STREQ(ctx.error, c.message);
    EXPECT_EQ(holder.get(), kept);
  }
}

TEST_F(PipelineRoad, InnerFitFailureEmptiesTheHolder) {
  pipeline = recipe({snv(), savgol()});
  Config cfg = config();
  // A limit of 0 passes the early checks and fails only once the iteration starts, which places
  // the error inside the inner fit.
  cfg.max_iter = 0;
  ModelHolder holder = std::make_unique<Model>();
  Context ctx;
  EXPECT_EQ(qmx::core::fit_model(&ctx, cfg, train.x_view(), train.y_view(), holder), QMX_STATUS_CONVERGENCE_FAILED);
  EXPECT_STREQ(ctx.error, "NIPALS power iteration failed to converge at component 0");
  // Unlike after an early refusal, the earlier model is gone, so a caller who needs it must fit
  // into a different holder.
  EXPECT_EQ(holder, nullptr);
}

}  // namespace
