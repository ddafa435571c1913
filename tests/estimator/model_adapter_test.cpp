// The model adapters: how parameters reach the configuration, what the four fitting
// classes do with their fits, the shapes and capabilities every row reports, the "QMXM"
// block's save and load rules, the check of a restored parameter set against the model, and
// what allocation failures leave behind.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/fnv1a.hpp"
#include "core/method_result.hpp"
#include "estimator/estimator.hpp"
#include "estimator/model_adapter.hpp"
#include "model_support.hpp"
#include "models/model.hpp"
#include "numerics/savgol_weights.hpp"
#include "qmxe_cases.hpp"
#include "qmxe_image.hpp"
#include "support/alloc_failure.hpp"

namespace {

using estimator_test::make_params;
using estimator_test::Settings;
using model_test::Bytes;
using model_test::Data;
using model_test::EstimatorPtr;
using model_test::Inputs;
using qmx::estimator::Adapter;
using qmx::estimator::StateBlock;

// ---- apply_config_params -------------------------------------------------------------------

struct ConfigCase {
  // The configuration is created anew for each case, so what a case doesn't set shows the default
  // that apply_config_params leaves in place: 2 components and all four flags at 1.
  const char* id;
  Settings settings;
  qmx_status_t status;
  // The count expected in the configuration after the call, for a refused call too. The o2pls case
  // sets "n_predictive" to 5 and still expects 2, because that name does not feed the component
  // count.
  int32_t n_components;
  int32_t flags[4];  // center_x, scale_x, center_y, scale_y
};

// The cases fix two rules: a parameter the row does not declare leaves the configuration field
// alone, and the count is checked before any flag is written. In the last case 2147483648 is one
// past the int32 maximum, so the call is refused and center_x stays 1 although the settings ask
// for 0. The case with 2147483647 shows that the maximum itself still passes.
TEST(ApplyConfigParams, CopiesOnlyDeclaredParameters) {
  const ConfigCase cases[] = {
      {"models.pls.pls_regression", {{"n_components", 4}, {"center_x", 0}, {"scale_y", 0}}, QMX_STATUS_OK, 4,
       {0, 1, 1, 0}},
      // The row's own default turns Y scaling off.
      {"models.pls.pcr", {}, QMX_STATUS_OK, 2, {1, 1, 1, 0}},
      // No "n_components" and no "scale_y": both keep the configuration's defaults.
      {"models.regularized.ridge", {{"center_y", 0}, {"scale_x", 0}}, QMX_STATUS_OK, 2, {1, 0, 0, 1}},
      {"models.multiblock.o2pls", {{"n_predictive", 5}}, QMX_STATUS_OK, 2, {1, 1, 1, 1}},
      {"models.pls.pls_fit_simple", {{"n_components", 2147483647}}, QMX_STATUS_OK, 2147483647, {1, 1, 1, 1}},
      // Too large for the configuration: refused before any flag is copied.
      {"models.pls.pls_regression", {{"n_components", 2147483648.0}, {"center_x", 0}}, QMX_STATUS_INVALID_ARGUMENT, 2,
       {1, 1, 1, 1}},
  };
  for (const ConfigCase& c : cases) {
    SCOPED_TRACE(c.id);
    const auto params = make_params(c.id, c.settings);
    const model_test::ConfigPtr config = model_test::make_config();
    ASSERT_EQ(qmx::estimator::apply_config_params(*params, config.get()), c.status);
    EXPECT_EQ(config->n_components, c.n_components);
    EXPECT_EQ(config->center_x, c.flags[0]);
    EXPECT_EQ(config->scale_x, c.flags[1]);
    EXPECT_EQ(config->center_y, c.flags[2]);
    EXPECT_EQ(config->scale_y, c.flags[3]);
  }
}

// The configuration refuses the count without a text of its own: the boundary's generic one.
TEST(ApplyConfigParams, TooManyComponentsFailsTheFit) {
  // Both fitting styles are tried, a model-fit row and an affine row, because each calls
  // apply_config_params on its own way to the fit. The oversized count is accepted when the
  // parameters are made and is refused when the estimator is fitted.
  const Data d = model_test::make_data(12, 6);
  const Inputs in(d);
  for (const char* id : {"models.pls.pls_regression", "models.regularized.ridge_pls"}) {
    SCOPED_TRACE(id);
    const EstimatorPtr est = estimator_test::make_estimator(id, {{"n_components", 2147483648.0}});
    qmx_context_s ctx;
    EXPECT_EQ(qmx_estimator_fit(&ctx, est.get(), &in.record), QMX_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(std::string(ctx.error), "qmx_estimator_fit failed for method '" + std::string(id) + "': invalid argument");
  }
}

// ---- Shapes, capabilities and fit results of every row ------------------------------------

bool is_model_fit_row(const std::string& id) {
  // A linear search over the shared list of rows. The test below uses it with is_affine_row to
  // sort the cases; a case found in neither list belongs to another kind of adapter and is
  // skipped.
  for (const char* r : model_test::kModelFitRows) {
    if (id == r) return true;
  }
  return false;
}
bool is_affine_row(const std::string& id) {
  for (const char* r : model_test::kAffineRows) {
    if (id == r) return true;
  }
  return false;
}

// Fits each case that belongs to the model adapters and checks what the estimator reports about
// itself against the adapter behind it. The model-fit rows must offer a transform and no fit
// result; the affine rows must offer a fit result and no transform.
TEST(ModelRows, CapabilitiesShapesAndFitResults) {
  const qmxe_cases::FitData data = qmxe_cases::make_fit_data();
  int seen = 0;
  for (const qmxe_cases::Case& c : qmxe_cases::cases()) {
    const bool model_fit = is_model_fit_row(c.id);
    // Cases of other adapters are skipped without a failure. The count checked after the loop
    // makes up for that: a row dropped from a list or from the cases would otherwise go unnoticed.
    if (!model_fit && !is_affine_row(c.id)) continue;
    ++seen;
    SCOPED_TRACE(c.id);
    qmx_context_s ctx;
    qmx_estimator_s* raw = nullptr;
    ASSERT_EQ(qmxe_cases::fit_case(&ctx, c, data, &raw), QMX_STATUS_OK) << ctx.error;
    // Takes ownership before the checks that follow, so an ASSERT that leaves the test early still
    // releases the estimator.
    const EstimatorPtr est(raw);

    int32_t index = 0;
    uint64_t capabilities = 0;
    ASSERT_EQ(qmx_estimator_info(est.get(), &index, &capabilities), QMX_STATUS_OK);
    // The two values differ in the lowest bit alone: 387 is 386 + 1. The rows without that bit are
    // the ones whose transform is refused further down, so the mask and the behaviour have to
    // change together.
    EXPECT_EQ(capabilities, model_fit ? 387u : 386u);
    // Starts at 1 so that the expected 0 can only come from the call having written it.
    int32_t rows_kept = 1;
    EXPECT_EQ(qmx_estimator_contains_training_rows(est.get(), &rows_kept), QMX_STATUS_OK);
    EXPECT_EQ(rows_kept, 0);
    int64_t n = 0;
    EXPECT_EQ(qmx_estimator_n_features_in(est.get(), &n), QMX_STATUS_OK);
    EXPECT_EQ(n, data.cols);
    EXPECT_EQ(qmx_estimator_n_outputs(est.get(), &n), QMX_STATUS_OK);
    EXPECT_EQ(n, 1);

    const Adapter& adapter = *est->adapter;
    const qmx_model_s* model = model_test::as_model(adapter).model();
    ASSERT_NE(model, nullptr);
    const qmx_method_result_s* result = nullptr;
    if (model_fit) {
      // The width of the scores is the model's own component count, not the parameter's, so it is
      // right for rows that do not declare "n_components" as well.
      EXPECT_EQ(adapter.transform_cols(), model->n_components);
      EXPECT_EQ(qmx_estimator_fit_result(est.get(), &result), QMX_STATUS_UNSUPPORTED);
    } else {
      // The adapter itself refuses transform, without a message.
      EXPECT_EQ(adapter.transform_cols(), 0);
      // The views have plausible shapes, data.rows by data.cols in and one column out, so that the
      // refusal comes from the adapter's kind and not from a mismatch of sizes.
      std::vector<double> out(static_cast<size_t>(data.rows), 0.0);
      const qmx_matrix_view_t x = estimator_test::rowmajor(data.X.data(), data.rows, data.cols);
      const qmx_matrix_view_t o = estimator_test::rowmajor(out.data(), data.rows, 1);
      // A fresh context, because the empty error text is part of the check: a text left by an
      // earlier call would hide whether the adapter wrote one.
      qmx_context_s quiet;
      EXPECT_EQ(adapter.transform(&quiet, x, o), QMX_STATUS_UNSUPPORTED);
      EXPECT_STREQ(quiet.error, "");
      // The same fact looks different at the two levels: the adapter answers 0 columns, while the
      // exported function turns the missing transform into a status.
      EXPECT_EQ(qmx_estimator_transform_cols(est.get(), &n), QMX_STATUS_UNSUPPORTED);
      ASSERT_EQ(qmx_estimator_fit_result(est.get(), &result), QMX_STATUS_OK);
      double marker = 0;
      EXPECT_EQ(qmx_method_result_get_scalar(result, "affine_predictor", &marker), QMX_STATUS_OK);
      EXPECT_EQ(marker, 1.0);
      // The exported getter hands out the adapter's own pointer, not a copy. It is borrowed:
      // nothing here releases it.
      EXPECT_EQ(result, adapter.fit_result());
    }
  }
  // Rows of both lists together. Adding or removing a model-backed row means changing this number
  // along with the list and the cases.
  EXPECT_EQ(seen, 24);
}

// Runs the same input through the estimator and directly through the model it holds, and asks for
// equal bits rather than a tolerance. An adapter that scaled, copied with rounding or recomputed
// anything on the way would fail here.
TEST(ModelFitAdapter, TransformAndPredictGoThroughTheModel) {
  // 10 x 5 with two targets and three components.
  const Data d = model_test::make_data(10, 5, 2);
  const Inputs in(d);
  const EstimatorPtr est = model_test::fitted("models.pls.pls_regression", {{"n_components", 3}}, in);
  ASSERT_NE(est, nullptr);
  int64_t k = 0, q = 0;
  ASSERT_EQ(qmx_estimator_transform_cols(est.get(), &k), QMX_STATUS_OK);
  ASSERT_EQ(qmx_estimator_n_outputs(est.get(), &q), QMX_STATUS_OK);
  EXPECT_EQ(k, 3);
  EXPECT_EQ(q, 2);
  const qmx_model_s* model = model_test::as_model(*est->adapter).model();
  // Sized by hand for the row-major views below: 10 rows times 3 components is 30 scores, and 10
  // rows times 2 targets is 20 predictions.
  std::vector<double> scores(30), predictions(20);
  const qmx_matrix_view_t x = d.x_view();
  const qmx_matrix_view_t t = estimator_test::rowmajor(scores.data(), 10, 3);
  const qmx_matrix_view_t p = estimator_test::rowmajor(predictions.data(), 10, 2);
  qmx_context_s ctx;
  ASSERT_EQ(qmx_model_transform(&ctx, model, &x, &t), QMX_STATUS_OK);
  ASSERT_EQ(qmx_model_predict(&ctx, model, &x, &p), QMX_STATUS_OK);
  EXPECT_TRUE(model_test::same_bits(model_test::transform(est.get(), d), scores));
  EXPECT_TRUE(model_test::same_bits(model_test::predict(est.get(), d), predictions));
}

// The model-fit rows end as qmx_model_fit does: a fit whose model its own import would refuse
// (spectra times 1e150, unscaled SIMPLS: the cross products overflow) answers 7 and keeps
// nothing.
TEST(ModelFitAdapter, AnOverflowingFitKeepsNoModel) {
  // An entry near 1 becomes 1e150, a product of two such entries about 1e300, and one more factor
  // passes the largest double, about 1.8e308. Both scale flags are switched off below because
  // dividing by the column scales would take the factor out again and the fit would succeed.
  Data d = model_test::make_data(40, 24);
  for (double& v : d.X) v *= 1e150;
  for (double& v : d.Y) v *= 1e150;
  const Inputs in(d);
  const char* id = "models.pls.pls_regression";
  // The adapter is used directly, without an estimator around it, so that its own message can be
  // read and model() can be inspected after the failed fit.
  const auto adapter = model_test::make_adapter(id);
  const auto params = make_params(id, {{"n_components", 2}, {"solver", 0, "simpls"}, {"scale_x", 0}, {"scale_y", 0}});
  qmx_context_s ctx;
  EXPECT_EQ(adapter->fit(&ctx, *params, model_test::fit_inputs(in)), QMX_STATUS_NUMERICAL_FAILURE);
  EXPECT_STREQ(ctx.error, "model fit overflowed: 'coefficients' is not finite");
  EXPECT_EQ(model_test::as_model(*adapter).model(), nullptr);
}

// ---- The affine classes with scripted fits --------------------------------------------------

// A container holding a 3 x q affine predictor ("coefficients" and "intercept").
qmx_method_result_s* affine_result(bool marked, int64_t q = 1) {
  // Allocated with new and handed over through the fit function's `out`. The tests do not delete
  // it, so the adapter that receives it has to, also when the fit function reports a failure
  // together with a container.
  auto* r = new qmx_method_result_s();
  // The marker is a scalar entry of the container. AffineResultAdapter refuses a container without
  // it even when both matrices are present, which is the "container not marked" case below.
  if (marked) r->scalars["affine_predictor"] = 1.0;
  // One row per feature and one column per target. The 3 rows match the three-column data the
  // scripted tests fit on.
  r->set_double_matrix("coefficients", std::vector<double>(static_cast<size_t>(3 * q), 0.5), 3, q);
  r->set_double_matrix("intercept", std::vector<double>(static_cast<size_t>(q), 2.0), 1, q);
  return r;
}

// ---- Bytes of a fit on a matrix past the huge-page hint ---------------------------------------

// Deterministic spectra-like data of 640 x 900 (about 4.4 MB, large enough for the working
// copy to be advised onto huge pages).
constexpr int64_t kPinRows = 640, kPinCols = 900;
// Two bumps centred at 0.3 and 0.7 of the columns, with heights that repeat every 37 and 11 rows:
// row 40 has heights 3/37 and 7/11. The bumps alone span two directions, so the small ripple,
// between 0 and 0.016, is what gives the third and fourth components something to fit. Any change
// to this formula changes the pinned hashes.
double pin_x(int64_t i, int64_t j) {
  const double a = static_cast<double>(i % 37) / 37.0, b = static_cast<double>(i % 11) / 11.0;
  const double t = static_cast<double>(j) / static_cast<double>(kPinCols);
  return a * std::exp(-40.0 * (t - 0.3) * (t - 0.3)) + b * std::exp(-60.0 * (t - 0.7) * (t - 0.7)) +
         1e-3 * static_cast<double>((i * 7 + j * 13) % 17);
}
// Twice the first bump's height minus the second's, so the target depends linearly on the two
// factors that build pin_x.
double pin_y(int64_t i) { return 2.0 * static_cast<double>(i % 37) / 37.0 - static_cast<double>(i % 11) / 11.0; }

// FNV-1a over the training-row predictions, then the scores, of a 4-component fit with
// `solver`; X is read in place with a row stride of cols + pad.
uint64_t fit_bytes_hash(const char* solver, int64_t pad) {
  // The whole buffer starts at -1 and the loop overwrites the real columns, so padding keeps -1.
  // If the fit or the prediction read a padding cell, the hash would differ from the unpadded one.
  std::vector<double> X(static_cast<size_t>(kPinRows * (kPinCols + pad)), -1.0), y(kPinRows);
  for (int64_t i = 0; i < kPinRows; ++i) {
    for (int64_t j = 0; j < kPinCols; ++j) X[i * (kPinCols + pad) + j] = pin_x(i, j);
    y[i] = pin_y(i);
  }
  // The row stride is the fourth field: 900 without padding, 903 with three spare columns. The
  // same view serves fit, predict and transform, so each of them has to follow the stride.
  const qmx_matrix_view_t xv{X.data(), kPinRows, kPinCols, kPinCols + pad, 1, QMX_DTYPE_F64, 0};
  const qmx_matrix_view_t yv{y.data(), kPinRows, 1, 1, 1, QMX_DTYPE_F64, 0};
  // Value-initialised, so every optional input is null or zero; the size field then tells the
  // library which layout of the structure the caller was built with.
  qmx_fit_inputs_v1_t in{};
  in.struct_size = sizeof in;
  in.X = &xv;
  in.y = &yv;
  const auto params = make_params("models.pls.pls_regression", {{"n_components", 4}});
  // EXPECT rather than ASSERT throughout this function: GoogleTest's ASSERT returns without a
  // value and cannot be used where a hash has to be returned.
  EXPECT_EQ(qmx_params_set_enum(params.get(), "solver", solver), QMX_STATUS_OK);
  qmx_context_s ctx;
  qmx_estimator_s* raw = nullptr;
  EXPECT_EQ(qmx_estimator_create(&ctx, "models.pls.pls_regression", params.get(), &raw), QMX_STATUS_OK);
  const EstimatorPtr est(raw);
  std::vector<double> pred(kPinRows), scores(kPinRows * 4);
  const qmx_matrix_view_t pv{pred.data(), kPinRows, 1, 1, 1, QMX_DTYPE_F64, 0};
  const qmx_matrix_view_t sv{scores.data(), kPinRows, 4, 4, 1, QMX_DTYPE_F64, 0};
  EXPECT_EQ(qmx_estimator_fit(&ctx, est.get(), &in), QMX_STATUS_OK) << ctx.error;
  EXPECT_EQ(qmx_estimator_predict(&ctx, est.get(), &xv, &pv), QMX_STATUS_OK) << ctx.error;
  EXPECT_EQ(qmx_estimator_transform(&ctx, est.get(), &xv, &sv), QMX_STATUS_OK) << ctx.error;
  const uint64_t h = qmx::core::fnv1a64(pred.data(), pred.size() * sizeof(double));
  // The first hash is passed on as the start value of the second, so one number covers both arrays
  // and depends on their order. The bytes of the doubles are hashed, so a difference in the last
  // bit of one score is enough to change it.
  return qmx::core::fnv1a64(scores.data(), scores.size() * sizeof(double), h);
}

// The fit's working copy is written straight from the caller's rows, without a zero fill
// first, and advised onto huge pages; the hashes were taken from the build that zero-filled
// a plain copy, so the predictions and scores keep every bit.
TEST(ModelFitAdapter, WorkingCopyKeepsEveryBitOfTheFit) {
  struct Case {
    const char* solver;
    uint64_t hash;
  } const cases[] = {
      {"nipals", 0xf24f4c330b99e8f6ull},
      {"simpls", 0x149456775ebab9adull},
      {"kernel_algorithm", 0xe5f49a492f8b4e64ull},
  };
  // Both paddings are compared with the same constant. That pins the values for each solver and
  // also shows that the caller's row stride has no influence on the result.
  for (const Case& c : cases) {
    for (const int64_t pad : {int64_t{0}, int64_t{3}}) {
      SCOPED_TRACE(std::string(c.solver) + " row padding " + std::to_string(pad));
      EXPECT_EQ(fit_bytes_hash(c.solver, pad), c.hash);
    }
  }
}

// Fixes the order inside the adapter's fit: the declared parameters are copied into the
// configuration, then the configuration step may change it, then the fit function gets the result.
// A step that ran first would have its changes overwritten by the parameters.
TEST(AffineResultAdapter, StepRunsAfterTheParametersAndReachesTheFit) {
  const Data d = model_test::make_data(8, 3);
  const Inputs in(d);
  const auto params = make_params("models.regularized.ridge_pls", {{"n_components", 3}, {"scale_y", 0}});
  // Starts at -1, a value no flag takes, so a fit function that did not run could not pass the
  // check for 0.
  int32_t seen_by_step = 0, scale_x_at_fit = -1;
  qmx::estimator::AffineResultAdapter adapter(
      [&](qmx_context_s*, const qmx_config_s* c, const qmx::estimator::Params&, const qmx::estimator::FitInputs&,
          qmx_method_result_s** out) {
        scale_x_at_fit = c->scale_x;
        *out = affine_result(true);
        return QMX_STATUS_OK;
      },
      [&](const qmx::estimator::Params&, qmx_config_s* c) {
        // Packs two observations into one number: 3 components and scale_y 0 give 3 * 10 + 0 = 30.
        // With scale_y still at 1 it would be 31, and with the default count of 2 it would be in
        // the twenties.
        seen_by_step = c->n_components * 10 + c->scale_y;
        // The step's return value is the status of this setter; anything but OK would end the fit
        // before the fit function runs, as the failure cases below show.
        return qmx_config_set_scale_x(c, 0);
      });
  qmx_context_s ctx;
  ASSERT_EQ(adapter.fit(&ctx, *params, model_test::fit_inputs(in)), QMX_STATUS_OK) << ctx.error;
  EXPECT_EQ(seen_by_step, 30);
  EXPECT_EQ(scale_x_at_fit, 0);
  ASSERT_NE(adapter.model(), nullptr);
  ASSERT_NE(adapter.fit_result(), nullptr);
  // No "predictions" entry: nothing to count.
  EXPECT_EQ(adapter.model()->n_samples, 0u);
}

// One scripted failure of AffineResultAdapter: what the step and the fit function answer, and what
// the caller must then see.
struct AffineFailure {
  const char* name;
  qmx_status_t step_status;  // of the configuration step
  qmx_status_t fit_status;   // of the fit function, which hands back a container either way
  bool marked;               // the container says "affine_predictor"
  qmx_status_t status;
  const char* message;
};

// Whichever stage fails, the status of that stage is handed on unchanged and the adapter holds
// neither a model nor a fit result. The empty messages show that the adapter adds no text to a
// status that came from a callback; it writes one for the missing marker, which it finds itself.
TEST(AffineResultAdapter, FailuresLeaveNothingBehind) {
  const Data d = model_test::make_data(8, 3);
  const Inputs in(d);
  const auto params = make_params("models.pls.cppls");
  const AffineFailure cases[] = {
      {"step fails", QMX_STATUS_INVALID_ARGUMENT, QMX_STATUS_OK, true, QMX_STATUS_INVALID_ARGUMENT, ""},
      {"fit fails with a container", QMX_STATUS_OK, QMX_STATUS_CONVERGENCE_FAILED, true,
       QMX_STATUS_CONVERGENCE_FAILED, ""},
      {"container not marked", QMX_STATUS_OK, QMX_STATUS_OK, false, QMX_STATUS_INVALID_ARGUMENT,
       "MethodResult is not marked as an affine predictor"},
  };
  for (const AffineFailure& c : cases) {
    SCOPED_TRACE(c.name);
    bool fit_ran = false;
    qmx::estimator::AffineResultAdapter adapter(
        [&](qmx_context_s*, const qmx_config_s*, const qmx::estimator::Params&, const qmx::estimator::FitInputs&,
            qmx_method_result_s** out) {
          fit_ran = true;
          *out = affine_result(c.marked);
          return c.fit_status;
        },
        [&](const qmx::estimator::Params&, qmx_config_s*) { return c.step_status; });
    qmx_context_s ctx;
    EXPECT_EQ(adapter.fit(&ctx, *params, model_test::fit_inputs(in)), c.status);
    EXPECT_STREQ(ctx.error, c.message);
    // The fit function must run exactly when the step succeeded. In the first case the step
    // refuses, so no container is ever made; in the other two the container exists and must be
    // dropped.
    EXPECT_EQ(fit_ran, c.step_status == QMX_STATUS_OK);
    EXPECT_EQ(adapter.model(), nullptr);
    EXPECT_EQ(adapter.fit_result(), nullptr);
  }
}

// The adapter does not catch the exception: it passes through fit with its type intact, and no
// model is left behind. The configuration made for the fit is not visible from here, so its
// release would show in a leak checker rather than in these assertions. The empty second argument
// also shows that a configuration step is optional.
TEST(AffineResultAdapter, AThrowingFitReleasesTheConfiguration) {
  const Data d = model_test::make_data(8, 3);
  const Inputs in(d);
  const auto params = make_params("models.pls.cppls");
  qmx::estimator::AffineResultAdapter adapter(
      [](qmx_context_s*, const qmx_config_s*, const qmx::estimator::Params&, const qmx::estimator::FitInputs&,
         qmx_method_result_s**) -> qmx_status_t { throw std::out_of_range("integer parameter exceeds int32"); },
      {});
  EXPECT_THROW(adapter.fit(nullptr, *params, model_test::fit_inputs(in)), std::out_of_range);
  EXPECT_EQ(adapter.model(), nullptr);
}

// What the scripted input-space fit puts into its container.
struct InputAffineScript {
  // The defaults describe a good result for 3 features and 2 targets, so each case below names
  // just the field it spoils.
  qmx_status_t status = QMX_STATUS_OK;
  bool coefficients = true;
  int64_t p = 3, q = 2;
  const char* intercept_name = "input_intercept";
  // Rows and columns are separate so that a case can store the two intercepts as 1 x 2 or as 2 x
  // 1. The adapter goes by the number of values and accepts both.
  int64_t intercept_rows = 1, intercept_cols = 2;
  int64_t prediction_rows = -1;  // -1: no "predictions"
  double first_coefficient = 0.25;
  // Written by the scripted fit, not read by it: the component count found in the configuration,
  // kept for the test to check afterwards.
  int32_t n_components_seen = 0;
};
// scripted_input_fit is a plain function that captures nothing, so its script goes in and its
// observation comes out through this variable. The test has to assign it before each fit; the
// assignment also sets n_components_seen back to 0.
InputAffineScript g_script;

qmx_status_t scripted_input_fit(qmx_context_s*, qmx_config_s* config, const qmx::estimator::Params&,
                                const qmx::estimator::FitInputs&, qmx_method_result_s** out) {
  // Recorded before anything can go wrong, so the failing cases can check as well that the
  // parameters had reached the configuration.
  g_script.n_components_seen = config->n_components;
  auto* r = new qmx_method_result_s();
  const InputAffineScript& s = g_script;
  if (s.coefficients) {
    std::vector<double> b(static_cast<size_t>(s.p * s.q));
    // Row-major over features and targets, 0.1 * e - 0.2: for 3 x 2 this gives -0.2, -0.1, 0, 0.1,
    // 0.2, 0.3. The first value is then replaced by first_coefficient, 0.25 by default, which
    // yields the matrix B that the test writes out by hand.
    for (size_t e = 0; e < b.size(); ++e) b[e] = 0.1 * static_cast<double>(e) - 0.2;
    // With p or q at 0 the vector is empty and has no first element to replace.
    if (!b.empty()) b[0] = s.first_coefficient;
    r->set_double_matrix("input_coefficients", std::move(b), s.p, s.q);
  }
  // Written even when the coefficients are left out, so that the "no coefficients" case lacks
  // exactly one entry.
  r->set_double_matrix(s.intercept_name,
                       std::vector<double>(static_cast<size_t>(s.intercept_rows * s.intercept_cols), 1.5),
                       s.intercept_rows, s.intercept_cols);
  if (s.prediction_rows >= 0) {
    r->set_double_matrix("predictions", std::vector<double>(static_cast<size_t>(s.prediction_rows * s.q), 0.0),
                         s.prediction_rows, s.q);
  }
  *out = r;
  // The container is handed over before the status is returned, so the "fit fails" case leaves the
  // adapter with a container to get rid of.
  return s.status;
}

struct InputAffineCase {
  const char* name;
  InputAffineScript script;
  qmx_status_t status;
  const char* message;
  // Expected n_samples of the model, taken from the row count of "predictions"; 0 when the
  // container has no such entry.
  uint64_t n_samples;
};

// Checks which containers input_affine accepts. Missing, misnamed, empty or mismatched entries
// give an internal error with one shared text, while a NaN coefficient passes the shape checks and
// is refused as an invalid argument. In the "no target" case the intercept is 1 x 0 and so agrees
// with q = 0; the refusal is for the empty matrix, not for a mismatch.
TEST(InputAffineAdapter, BuildsALinearPredictorFromTheNamedEntries) {
  const Data d = model_test::make_data(7, 3);
  const Inputs in(d);
  const auto params = make_params("models.pls.pls_regression", {{"n_components", 4}});
  const char* lacks = qmx::estimator::kNoInputAffineMessage;
  const InputAffineCase cases[] = {
      {"with predictions", {.prediction_rows = 7}, QMX_STATUS_OK, "", 7},
      {"without predictions", {}, QMX_STATUS_OK, "", 0},
      {"intercept as a column", {.intercept_rows = 2, .intercept_cols = 1}, QMX_STATUS_OK, "", 0},
      {"no coefficients", {.coefficients = false}, QMX_STATUS_INTERNAL_ERROR, lacks, 0},
      {"intercept under another name", {.intercept_name = "intercept"}, QMX_STATUS_INTERNAL_ERROR, lacks, 0},
      {"intercept of the wrong length", {.intercept_cols = 3}, QMX_STATUS_INTERNAL_ERROR, lacks, 0},
      {"no feature", {.p = 0}, QMX_STATUS_INTERNAL_ERROR, lacks, 0},
      {"no target", {.q = 0, .intercept_cols = 0}, QMX_STATUS_INTERNAL_ERROR, lacks, 0},
      {"non-finite coefficient", {.first_coefficient = std::nan("")}, QMX_STATUS_INVALID_ARGUMENT,
       "linear predictor coefficients must be finite", 0},
      {"fit fails", {.status = QMX_STATUS_NUMERICAL_FAILURE}, QMX_STATUS_NUMERICAL_FAILURE, "", 0},
  };
  for (const InputAffineCase& c : cases) {
    SCOPED_TRACE(c.name);
    g_script = c.script;
    // The name given here is the one the adapter looks up in the container, which is why storing
    // the values as "intercept" counts as having none.
    const auto adapter = qmx::estimator::input_affine(scripted_input_fit, "input_intercept");
    EXPECT_EQ(adapter->capabilities(), 386u);
    qmx_context_s ctx;
    ASSERT_EQ(adapter->fit(&ctx, *params, model_test::fit_inputs(in)), c.status);
    EXPECT_STREQ(ctx.error, c.message);
    // Holds for the failing cases too, because each failure lies in or after the fit function; by
    // then the count of 4 has been copied from the parameters.
    EXPECT_EQ(g_script.n_components_seen, 4);
    const qmx_model_s* model = model_test::as_model(*adapter).model();
    if (c.status != QMX_STATUS_OK) {
      EXPECT_EQ(model, nullptr);
      EXPECT_EQ(adapter->fit_result(), nullptr);
      continue;
    }
    ASSERT_NE(model, nullptr);
    EXPECT_NE(adapter->fit_result(), nullptr);
    EXPECT_EQ(model->n_samples, c.n_samples);
    EXPECT_EQ(adapter->transform_cols(), 0);
    // intercept + X B on the raw columns.
    std::vector<double> got(14);
    const qmx_matrix_view_t x = d.x_view(), o = estimator_test::rowmajor(got.data(), 7, 2);
    ASSERT_EQ(adapter->predict(&ctx, x, o), QMX_STATUS_OK);
    // Features by rows, targets by columns. For a row (x0, x1, x2) the first prediction is 1.5 +
    // 0.25 x0 + 0.0 x1 + 0.2 x2 and the second is 1.5 - 0.1 x0 + 0.1 x1 + 0.3 x2.
    const double B[] = {0.25, -0.1, 0.0, 0.1, 0.2, 0.3};
    for (int64_t i = 0; i < 7; ++i) {
      for (int64_t m = 0; m < 2; ++m) {
        double want = 1.5;
        for (int64_t j = 0; j < 3; ++j) want += d.X[i * 3 + j] * B[j * 2 + m];
        // A tolerance instead of equal bits: the script computes its coefficients, for example 0.1
        // * 3 - 0.2, which need not round to the literal 0.1, and the order of the sums may
        // differ.
        EXPECT_NEAR(got[i * 2 + m], want, 1e-14);
      }
    }
  }
}

// ---- Recursive PLS ----------------------------------------------------------------------

struct WindowCase {
  int64_t rows, window, n_components;
  qmx_status_t status;
};

// The rule is n_components < window <= rows. With 30 rows, a window of 30 takes 29 components but
// not 30, and a window of 31 has no data to fill it. The 40 columns keep the number of features
// from becoming the limit first.
TEST(RecursivePlsAdapter, WindowMustHoldTheComponentsAndFitTheRows) {
  const WindowCase cases[] = {
      {30, 30, 29, QMX_STATUS_OK},
      {30, 30, 30, QMX_STATUS_INVALID_ARGUMENT},
      {30, 31, 2, QMX_STATUS_INVALID_ARGUMENT},
      {30, 2, 1, QMX_STATUS_OK},
      {30, 2, 2, QMX_STATUS_INVALID_ARGUMENT},
  };
  for (const WindowCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "window " << c.window << ", " << c.n_components << " components");
    const Data d = model_test::make_data(c.rows, 40);
    const Inputs in(d);
    const EstimatorPtr est = estimator_test::make_estimator(
        "models.specialized.recursive",
        {{"window_size", static_cast<double>(c.window)}, {"n_components", static_cast<double>(c.n_components)}});
    qmx_context_s ctx;
    ASSERT_EQ(qmx_estimator_fit(&ctx, est.get(), &in.record), c.status) << ctx.error;
    if (c.status == QMX_STATUS_OK) {
      // The model counts the rows it was fitted on, not the rows it was given: the case with a
      // window of 2 on 30 rows expects 2. The parameter check for this method relies on that
      // number.
      EXPECT_EQ(model_test::as_model(*est->adapter).model()->n_samples, static_cast<uint64_t>(c.window));
    } else {
      EXPECT_STREQ(ctx.error, qmx::estimator::kRecursiveWindowMessage);
    }
  }
}

// The recursive row is defined by comparison: its fit must equal, bit for bit, a plain SIMPLS fit
// on the last window_size rows alone. Means and scales must therefore come from the window too;
// taken over all 100 rows they would give other predictions.
TEST(RecursivePlsAdapter, EqualsSimplsOnTheLastRows) {
  const Data d = model_test::make_data(100, 24);
  const Inputs in(d);
  const EstimatorPtr recursive =
      model_test::fitted("models.specialized.recursive", {{"window_size", 30}, {"n_components", 3}}, in);
  ASSERT_NE(recursive, nullptr);

  // Rows 70 to 99 alone, fitted by the plain SIMPLS row.
  Data tail = d;
  tail.rows = 30;
  // The window starts at row 100 - 30 = 70, which is element 70 * 24 = 1680 of the row-major X. Y
  // has a single target, so its offset is the row number itself.
  tail.X.assign(d.X.begin() + 70 * d.cols, d.X.end());
  tail.Y.assign(d.Y.begin() + 70, d.Y.end());
  const Inputs tail_in(tail);
  const EstimatorPtr simple = model_test::fitted("models.pls.pls_fit_simple", {{"n_components", 3}}, tail_in);
  ASSERT_NE(simple, nullptr);

  EXPECT_EQ(model_test::as_model(*recursive->adapter).model()->n_samples, 30u);
  EXPECT_EQ(model_test::as_model(*recursive->adapter).model()->solver, QMX_SOLVER_SIMPLS);
  // Compared on all 100 rows, so rows outside the window are predicted as well as those the model
  // has seen.
  EXPECT_TRUE(model_test::same_bits(model_test::predict(recursive.get(), d), model_test::predict(simple.get(), d)));
  EXPECT_TRUE(
      model_test::same_bits(model_test::transform(recursive.get(), d), model_test::transform(simple.get(), d)));
}

// The window's start has to be computed with each view's own stride. For 50 rows and a window of
// 20 it is row 30: element 30 * 15 = 450 in the padded X, but 30 * 2 = 60 in the interleaved y.
// Using one stride for both, or the column count, would land on other values or on the -7 filler.
TEST(RecursivePlsAdapter, WindowsFollowEachViewsOwnRowStride) {
  const Data d = model_test::make_data(50, 12);
  const Inputs in(d);
  const EstimatorPtr plain =
      model_test::fitted("models.specialized.recursive", {{"window_size", 20}, {"n_components", 2}}, in);
  ASSERT_NE(plain, nullptr);

  // X with three spare columns per row; y as the second of two interleaved columns.
  std::vector<double> wide(static_cast<size_t>(50 * 15), -7.0), pairs(100, -7.0);
  for (int64_t i = 0; i < 50; ++i) {
    for (int64_t j = 0; j < 12; ++j) wide[i * 15 + j] = d.X[i * 12 + j];
    pairs[i * 2 + 1] = d.Y[i];
  }
  Inputs strided(d);
  // Starts from the ordinary inputs and swaps in views of the same numbers laid out differently.
  // `wide` and `pairs` own the memory and have to outlive the fit.
  strided.X = qmx_matrix_view_t{wide.data(), 50, 12, 15, 1, QMX_DTYPE_F64, 0};
  strided.y = qmx_matrix_view_t{pairs.data() + 1, 50, 1, 2, 1, QMX_DTYPE_F64, 0};
  const EstimatorPtr other =
      model_test::fitted("models.specialized.recursive", {{"window_size", 20}, {"n_components", 2}}, strided);
  ASSERT_NE(other, nullptr);
  EXPECT_TRUE(model_test::same_bits(model_test::predict(other.get(), d), model_test::predict(plain.get(), d)));
}

// A missing value in the last rows is named in the caller's rows, not by its place in the
// window; rows before the window are not read.
TEST(RecursivePlsAdapter, MissingValuesNamedInTheCallersRows) {
  // With 50 rows and a window of 20 the window covers rows 30 to 49. Row 33 is fourth in the
  // window but must be reported as 33, row 49 is the last one, and row 29 lies just before the
  // window, so its NaN does no harm.
  struct Case {
    const char* name;
    bool in_y;
    int64_t row, col;
    qmx_status_t status;
    const char* message;
  };
  const Case cases[] = {
      {"X in the window", false, 33, 7, QMX_STATUS_INVALID_ARGUMENT, "X contains NaN or Inf at row 33 col 7"},
      {"y in the window", true, 49, 0, QMX_STATUS_INVALID_ARGUMENT, "Y contains NaN or Inf at row 49 col 0"},
      {"X before the window", false, 29, 7, QMX_STATUS_OK, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Data d = model_test::make_data(50, 12);
    (c.in_y ? d.Y : d.X)[static_cast<size_t>(c.row * (c.in_y ? 1 : d.cols) + c.col)] = std::nan("");
    const Inputs in(d);
    // Made but not fitted here, since two of the three fits are meant to fail and the test needs
    // their status and message.
    const EstimatorPtr est =
        estimator_test::make_estimator("models.specialized.recursive", {{"window_size", 20}, {"n_components", 2}});
    qmx_context_s ctx;
    EXPECT_EQ(qmx_estimator_fit(&ctx, est.get(), &in.record), c.status);
    EXPECT_STREQ(ctx.error, c.message);
  }
}

// ---- The QMXM block ------------------------------------------------------------------------

// A fitted adapter of `id` (factory, then fit on `in` with `settings`) and its saved blocks.
struct Saved {
  std::unique_ptr<Adapter> adapter;
  std::vector<StateBlock> blocks;
};

// The checks are EXPECT because the function returns a value. The caller gets the fitted adapter
// as well as the blocks, so a test can compare the blocks with the model they came from or go on
// to load into the same adapter.
Saved save(const char* id, const Settings& settings, const Inputs& in) {
  Saved s{model_test::make_adapter(id), {}};
  const auto params = make_params(id, settings);
  qmx_context_s ctx;
  EXPECT_EQ(s.adapter->fit(&ctx, *params, model_test::fit_inputs(in)), QMX_STATUS_OK) << ctx.error;
  EXPECT_EQ(s.adapter->save_state(&ctx, s.blocks), QMX_STATUS_OK);
  return s;
}

// The block is the model library's own export without anything added around it, so the exported
// model functions can read it directly. The tests below depend on this when they edit the block at
// model-buffer offsets.
TEST(ModelBlock, SaveWritesTheModelBufferItself) {
  const Data d = model_test::make_data(12, 6);
  const Inputs in(d);
  const Saved pls = save("models.pls.pls_regression", {}, in);
  ASSERT_EQ(pls.blocks.size(), 1u);
  EXPECT_EQ(pls.blocks[0].tag, qmx::estimator::state_tag("QMXM"));
  const qmx_model_s* model = model_test::as_model(*pls.adapter).model();
  uint64_t size = 0, written = 0;
  ASSERT_EQ(qmx_model_export_size(model, &size), QMX_STATUS_OK);
  Bytes direct(size);
  ASSERT_EQ(qmx_model_export_to_buffer(model, direct.data(), size, &written), QMX_STATUS_OK);
  EXPECT_EQ(pls.blocks[0].bytes, direct);
}

struct LoadCase {
  const char* name;
  bool into_affine;  // load into a fitted ridge adapter, else a fitted PLS one
  std::vector<StateBlock> blocks;
  qmx_status_t status;
  const char* message;  // nullptr: not checked
};

// Each bad block is loaded into an adapter that already holds a fit, because a refused load must
// leave that fit as it was. The blocks fail at different depths: the number and tag of the blocks,
// the model buffer itself, and last the capabilities of a model that reads well but belongs to the
// other kind of adapter.
TEST(ModelBlock, LoadRefusesOtherBlocksAndKeepsWhatItHad) {
  const Data d = model_test::make_data(12, 6);
  const Inputs in(d);
  const Saved pls = save("models.pls.pls_regression", {{"n_components", 3}}, in);
  const Saved ridge = save("models.regularized.ridge", {}, in);
  const StateBlock& p = pls.blocks[0];
  const StateBlock& r = ridge.blocks[0];
  // The bytes are those of a good model and just the tag differs, so the refusal can have no other
  // cause than the tag.
  StateBlock retagged = p;
  retagged.tag = qmx::estimator::state_tag("QMXE");
  StateBlock empty{p.tag, {}};
  StateBlock truncated{p.tag, Bytes(p.bytes.begin(), p.bytes.end() - 9)};
  StateBlock future = p;
  future.bytes[4] = 9;  // the format version follows the magic
  // The first x_scale entry (after the header and the six x_mean values) set to 0.
  StateBlock zero_scale = p;
  // The offset is 96 + 8 + 48 + 8 = 160: the header, eight bytes ahead of each of the two arrays,
  // and six doubles of x_mean in between. It holds for six features; other data would move it.
  qmx::core::store_le64(zero_scale.bytes.data() + 96 + 8 + 8 * 6 + 8, 0);
  // Without a new trailer the edit would be caught as a checksum error, and the check of the scale
  // values would not be reached.
  zero_scale.bytes = qmxe_image::reseal(zero_scale.bytes);

  const char* one_block = qmx::estimator::kModelBlockMessage;
  const char* capabilities = qmx::estimator::kModelCapabilityMessage;
  const LoadCase cases[] = {
      {"no block", false, {}, QMX_STATUS_CORRUPT_BUFFER, one_block},
      {"two blocks", false, {p, p}, QMX_STATUS_CORRUPT_BUFFER, one_block},
      {"another tag", false, {retagged}, QMX_STATUS_CORRUPT_BUFFER, one_block},
      {"a linear predictor into PLS", false, {r}, QMX_STATUS_CORRUPT_BUFFER, capabilities},
      {"a PLS model into ridge", true, {p}, QMX_STATUS_CORRUPT_BUFFER, capabilities},
      {"an empty block", false, {empty}, QMX_STATUS_CORRUPT_BUFFER, nullptr},
      {"a truncated block", false, {truncated}, QMX_STATUS_CORRUPT_BUFFER, nullptr},
      {"an unknown version", false, {future}, QMX_STATUS_VERSION_INCOMPATIBLE, nullptr},
      {"a zero x_scale", false, {zero_scale}, QMX_STATUS_CORRUPT_BUFFER,
       "corrupt model buffer payload: 'x_scale' is nearer 0 than the smallest scale a fit leaves (2^-537)"},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    Saved target = save(c.into_affine ? "models.regularized.ridge" : "models.pls.pls_regression", {}, in);
    // The addresses are kept, not the contents: an unchanged pointer shows that the adapter did
    // not swap in another model, not even an equal one.
    const qmx_model_s* before = model_test::as_model(*target.adapter).model();
    const qmx_method_result_s* result_before = target.adapter->fit_result();
    const auto params = make_params(c.into_affine ? "models.regularized.ridge" : "models.pls.pls_regression");
    qmx_context_s ctx;
    EXPECT_EQ(target.adapter->load_state(&ctx, *params, c.blocks), c.status);
    if (c.message != nullptr) {
      EXPECT_STREQ(ctx.error, c.message);
    }
    EXPECT_EQ(model_test::as_model(*target.adapter).model(), before);
    EXPECT_EQ(target.adapter->fit_result(), result_before);
  }
}

// A block carries the model but not the result container of the fit. After a load the old
// container would describe a model that is gone, so the adapter drops it; for ridge, which had
// one, fit_result() turns null. Saving again must give the source's bytes.
TEST(ModelBlock, LoadReplacesTheModelAndDropsTheFitResult) {
  const Data d = model_test::make_data(12, 6);
  const Inputs in(d);
  for (const char* id : {"models.pls.pls_regression", "models.regularized.ridge"}) {
    SCOPED_TRACE(id);
    const Saved source = save(id, {}, in);
    Saved target = save(id, {}, in);
    const auto params = make_params(id);
    qmx_context_s ctx;
    ASSERT_EQ(target.adapter->load_state(&ctx, *params, source.blocks), QMX_STATUS_OK) << ctx.error;
    EXPECT_EQ(target.adapter->fit_result(), nullptr);
    std::vector<StateBlock> again;
    ASSERT_EQ(target.adapter->save_state(&ctx, again), QMX_STATUS_OK);
    EXPECT_EQ(again[0].bytes, source.blocks[0].bytes);
  }
}

// The same rule seen through the exported functions: ridge has a fit result after fitting, and the
// imported estimator answers that it has none.
TEST(ModelBlock, AfterImportThereIsNoFitResult) {
  const Data d = model_test::make_data(12, 6);
  const Inputs in(d);
  const EstimatorPtr est = model_test::fitted("models.regularized.ridge", {}, in);
  ASSERT_NE(est, nullptr);
  const EstimatorPtr back = model_test::import_bytes(model_test::export_bytes(est.get()));
  ASSERT_NE(back, nullptr);
  const qmx_method_result_s* result = nullptr;
  EXPECT_EQ(qmx_estimator_fit_result(back.get(), &result), QMX_STATUS_UNSUPPORTED);
}

// ---- check_params -----------------------------------------------------------------------

struct CheckCase {
  const char* id;
  Settings fitted_with;
  Settings checked_with;
  // The name that the error message must give for the first mismatch found.
  const char* contradiction;  // nullptr: passes
};

// Each case fits with one set of parameters and checks the model against another. Directly
// declared values are compared with the model's fields; "window_size" is compared with its sample
// count, and mode_j x mode_k with its feature count. On 10 columns 5 x 2 and 2 x 5 pass, while 4 x
// 2 = 8 and 5 x 3 = 15 do not. An absent setting stands for the row's default.
TEST(ModelCheckParams, ComparesTheDeclaredParametersWithTheModel) {
  const Data d = model_test::make_data(40, 10);
  const Inputs in(d);
  const CheckCase cases[] = {
      {"models.pls.pls_regression", {{"n_components", 3}}, {{"n_components", 3}}, nullptr},
      {"models.pls.pls_regression", {{"n_components", 3}}, {{"n_components", 2}}, "n_components"},
      {"models.pls.pls_regression", {{"solver", 0, "simpls"}}, {}, "solver"},
      {"models.pls.pls_regression", {{"solver", 0, "svd"}}, {{"solver", 0, "svd"}}, nullptr},
      // The first difference in the order of the checks is the one named.
      {"models.pls.pls_regression", {{"center_x", 0}, {"scale_y", 0}}, {}, "center_x"},
      {"models.pls.pls_regression", {{"scale_y", 0}}, {}, "scale_y"},
      {"models.pls.pls_regression", {{"n_components", 3}, {"solver", 0, "power"}}, {{"solver", 0, "power"}},
       "n_components"},
      // No "solver" declared: the SVD solver of the model is not compared.
      {"models.pls.pcr", {}, {}, nullptr},
      {"models.pls.pcr", {}, {{"scale_y", 1}}, "scale_y"},
      {"models.pls.pls_fit_simple", {{"n_components", 4}}, {{"n_components", 4}}, nullptr},
      {"models.specialized.recursive", {{"window_size", 30}}, {{"window_size", 30}}, nullptr},
      {"models.specialized.recursive", {{"window_size", 30}}, {{"window_size", 29}}, "window_size"},
      {"models.specialized.tensor_pls", {{"mode_j", 5}, {"mode_k", 2}}, {{"mode_j", 5}, {"mode_k", 2}}, nullptr},
      {"models.specialized.tensor_pls", {{"mode_j", 5}, {"mode_k", 2}}, {{"mode_j", 4}, {"mode_k", 2}},
       "mode_j x mode_k"},
      {"models.specialized.tensor_pls", {{"mode_j", 5}, {"mode_k", 2}}, {{"mode_j", 5}, {"mode_k", 3}},
       "mode_j x mode_k"},
      // Only the product matters.
      {"models.specialized.tensor_pls", {{"mode_j", 5}, {"mode_k", 2}}, {{"mode_j", 2}, {"mode_k", 5}}, nullptr},
      // Affine rows compare nothing else.
      {"models.regularized.ridge_pls", {{"n_components", 3}}, {{"n_components", 1}, {"scale_x", 0}}, nullptr},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.id << " " << (c.contradiction ? c.contradiction : "passes"));
    const Saved s = save(c.id, c.fitted_with, in);
    const auto params = make_params(c.id, c.checked_with);
    qmx_context_s ctx;
    const qmx_status_t status = s.adapter->check_params(&ctx, *params);
    if (c.contradiction == nullptr) {
      EXPECT_EQ(status, QMX_STATUS_OK) << ctx.error;
    } else {
      // A mismatch is reported as a corrupt buffer and not as an invalid argument, because the
      // check is meant for parameters and model restored from the same container.
      EXPECT_EQ(status, QMX_STATUS_CORRUPT_BUFFER);
      EXPECT_EQ(std::string(ctx.error),
                std::string("QMXE parameter contradicts the fitted state '") + c.contradiction + "'");
    }
  }
}

struct EditCase {
  const char* id;
  Settings settings;
  const char* edited;  // the parameter whose first word is changed in the container
  int64_t value;
  const char* named;
};

// Takes the check through a real import. The edited values are legal in themselves, such as 2
// components or a window of 31, so nothing but the comparison with the stored model can refuse
// them.
TEST(ModelCheckParams, ImportRefusesAContainerWhoseParametersContradictItsModel) {
  const Data d = model_test::make_data(40, 10);
  const Inputs in(d);
  const EditCase cases[] = {
      {"models.pls.pls_regression", {{"n_components", 3}}, "n_components", 2, "n_components"},
      {"models.pls.pls_regression", {{"solver", 0, "svd"}}, "solver", 1, "solver"},
      {"models.specialized.recursive", {{"window_size", 30}}, "window_size", 31, "window_size"},
      {"models.specialized.tensor_pls", {{"mode_j", 5}, {"mode_k", 2}}, "mode_j", 4, "mode_j x mode_k"},
  };
  for (const EditCase& c : cases) {
    SCOPED_TRACE(c.id);
    const EstimatorPtr est = model_test::fitted(c.id, c.settings, in);
    ASSERT_NE(est, nullptr);
    qmxe_image::Image image = qmxe_image::read(model_test::export_bytes(est.get()));
    // Changes the stored parameter and leaves the model block as it was. For "mode_j" the product
    // becomes 4 * 2 = 8 against the model's 10 features.
    image.param(c.edited).words[0] = static_cast<uint64_t>(c.value);
    qmx_status_t status = QMX_STATUS_OK;
    std::string message;
    EXPECT_EQ(model_test::import_bytes(qmxe_image::write(image), &status, &message), nullptr);
    EXPECT_EQ(status, QMX_STATUS_CORRUPT_BUFFER);
    EXPECT_EQ(message, std::string("QMXE parameter contradicts the fitted state '") + c.named + "'");
  }
}

// ---- The QMXM block inside the container ---------------------------------------------------

// Exports of fixed fits, pinned by their size and FNV-1a (values taken before the container
// learnt to write and read the model block in place; the two-target NIPALS fit's retaken once
// its iteration went on to its fixed point (and again once that pair came from Rayleigh
// quotient steps on the Gram matrix, a rounding away), where its predictions meet scikit-learn's
// PLSRegression run to that point within 1e-12): an import gives back an estimator that
// exports the very same bytes and predicts the same bits.
struct PinCase {
  const char* id;
  Settings settings;
  uint64_t size;
  uint64_t fnv;
};

// Pins the export in two steps: size and hash show that a fresh fit still writes the same
// container, and the round trip shows that an import loses nothing. A changed hash with an
// unchanged size points to the fitted numbers, while a changed size points to the layout.
TEST(ModelBlockInContainer, ExportsKeepTheirBytes) {
  const Data d = model_test::make_data(40, 10, 2);
  const Inputs in(d);
  const PinCase cases[] = {
      {"models.pls.pls_regression", {{"n_components", 3}}, 1605, 0x72288c19795e4e57ull},
      {"models.pls.pls_regression", {{"n_components", 4}, {"solver", 0, "simpls"}, {"scale_x", 0}}, 1861,
       0x41f1bcd1d23be9f3ull},
      {"models.pls.pcr", {{"n_components", 2}}, 1308, 0x4cbcfe0f82c4aed3ull},
  };
  for (const PinCase& c : cases) {
    SCOPED_TRACE(c.id);
    const EstimatorPtr est = model_test::fitted(c.id, c.settings, in);
    ASSERT_NE(est, nullptr);
    const Bytes bytes = model_test::export_bytes(est.get());
    EXPECT_EQ(bytes.size(), c.size);
    EXPECT_EQ(qmxe_image::fnv1a(bytes.data(), bytes.size()), c.fnv);
    const EstimatorPtr back = model_test::import_bytes(bytes);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(model_test::export_bytes(back.get()), bytes);
    EXPECT_TRUE(model_test::same_bits(model_test::predict(back.get(), d), model_test::predict(est.get(), d)));
  }
}

// The container lays the model block out itself and seals it in its own checksum pass; the
// block must hold exactly the bytes save_state gives, and what the import reads in place
// must be what load_state makes of a copy.
TEST(ModelBlockInContainer, InPlaceBlocksEqualSavedBlocks) {
  // The two paths are crossed for each id: the block found in an export against the one from
  // save_state, then the model read in place by an import against the one load_state builds. Both
  // restored adapters are saved again, since equal bytes are the strictest comparison of two
  // models available here.
  const Data d = model_test::make_data(40, 10);
  const Inputs in(d);
  for (const char* id : {"models.pls.pls_regression", "models.pls.pcr", "models.specialized.recursive",
                         "models.regularized.ridge", "models.pls.cppls"}) {
    SCOPED_TRACE(id);
    // Only the recursive row needs a setting of its own; a window of 30 lies inside the 40 rows.
    // The same settings are used again for load_state's parameters.
    const Settings settings = std::string(id) == "models.specialized.recursive"
                                  ? Settings{{"window_size", 30}}
                                  : Settings{};
    const EstimatorPtr est = model_test::fitted(id, settings, in);
    ASSERT_NE(est, nullptr);
    std::vector<StateBlock> saved;
    ASSERT_EQ(est->adapter->save_state(nullptr, saved), QMX_STATUS_OK);
    const Bytes bytes = model_test::export_bytes(est.get());
    const qmxe_image::Image image = qmxe_image::read(bytes);
    ASSERT_EQ(image.blocks.size(), 1u);
    EXPECT_EQ(image.blocks[0].bytes, saved[0].bytes);

    const EstimatorPtr back = model_test::import_bytes(bytes);
    ASSERT_NE(back, nullptr);
    std::unique_ptr<Adapter> copy = model_test::make_adapter(id);
    const auto params = make_params(id, settings);
    qmx_context_s ctx;
    ASSERT_EQ(copy->load_state(&ctx, *params, saved), QMX_STATUS_OK) << ctx.error;
    std::vector<StateBlock> from_import, from_copy;
    ASSERT_EQ(back->adapter->save_state(nullptr, from_import), QMX_STATUS_OK);
    ASSERT_EQ(copy->save_state(nullptr, from_copy), QMX_STATUS_OK);
    EXPECT_EQ(from_import[0].bytes, saved[0].bytes);
    EXPECT_EQ(from_copy[0].bytes, saved[0].bytes);
  }
}

// A damaged model block inside a container whose own checksum is right: the import refuses
// it (or takes it) with the statuses it always gave.
struct DamageCase {
  const char* name;
  // A plain function pointer, so the lambdas in the table must not capture anything; each one
  // works on the block it is given.
  void (*edit)(Bytes& block);
  qmx_status_t status;
  const char* message;
};

// Toggling the lowest bit changes the byte whatever it was, which a fixed value could not promise.
// `at` must lie inside the block.
void flip_byte(Bytes& b, size_t at) { b[at] ^= 0x01; }
// Recomputes the model buffer's own trailer after an edit.
void reseal_model(Bytes& b) { b = qmxe_image::reseal(b); }

// The edits without a reseal break the model buffer's own checksum or length, and those with one
// get past the checksum to the checks behind it. The container around the block is written anew
// after each edit, so its checksum does not hide which layer refused.
TEST(ModelBlockInContainer, DamagedBlocksAreRefusedAsBefore) {
  const Data d = model_test::make_data(40, 10);
  const Inputs in(d);
  const EstimatorPtr est = model_test::fitted("models.pls.pls_regression", {{"n_components", 3}}, in);
  ASSERT_NE(est, nullptr);
  const Bytes bytes = model_test::export_bytes(est.get());
  // The model's load says nothing of the damage; the boundary names the call and the method.
  constexpr const char* kCorrupt = "qmx_estimator_import_from_buffer failed for method 'models.pls.pls_regression': "
                                   "corrupt buffer";
  const DamageCase cases[] = {
      {"its trailer", [](Bytes& b) { flip_byte(b, b.size() - 1); }, QMX_STATUS_CORRUPT_BUFFER, kCorrupt},
      {"a coefficient", [](Bytes& b) { flip_byte(b, 200); }, QMX_STATUS_CORRUPT_BUFFER, kCorrupt},
      {"its magic", [](Bytes& b) { flip_byte(b, 0); }, QMX_STATUS_CORRUPT_BUFFER, kCorrupt},
      {"version 3", [](Bytes& b) { b[4] = 3; }, QMX_STATUS_VERSION_INCOMPATIBLE,
       "qmx_estimator_import_from_buffer failed for method 'models.pls.pls_regression': version incompatible"},
      {"one component fewer, resealed",
       [](Bytes& b) {
         // Lowers the component count in the header while the arrays keep the size for three. The
         // generic message shows that the model's load already refuses this, before the parameters
         // are compared with the model.
         b[56] = 2;
         reseal_model(b);
       },
       QMX_STATUS_CORRUPT_BUFFER, kCorrupt},
      {"writer ABI 2.16.3, resealed",
       [](Bytes& b) {
         // These bytes hold the minor and patch numbers of the writer's version, as the expected
         // message shows. An older writer is accepted: the status is OK, and the text in the
         // context is a notice, not an error.
         b[12] = 16;
         b[16] = 3;
         reseal_model(b);
       },
       QMX_STATUS_OK, "model writer ABI was 2.16.3; current ABI is 2.17.0"},
      {"a subnormal x_scale, resealed",
       [](Bytes& b) {
         // The integer 1 stored as the bits of a double is the smallest positive subnormal, about
         // 4.9e-324. It is not 0, so a plain test against zero would let it through, yet it lies
         // far below the 2^-537 limit. The offset is 96 + 8 + 80 + 8 = 192 for ten features.
         qmx::core::store_le64(b.data() + 96 + 8 + 8 * 10 + 8, 1);  // after the ten x_mean values
         reseal_model(b);
       },
       QMX_STATUS_CORRUPT_BUFFER,
       "corrupt model buffer payload: 'x_scale' is nearer 0 than the smallest scale a fit leaves (2^-537)"},
      {"nine bytes short", [](Bytes& b) { b.erase(b.end() - 9, b.end()); }, QMX_STATUS_CORRUPT_BUFFER, kCorrupt},
      {"one extra byte", [](Bytes& b) { b.push_back(0); }, QMX_STATUS_CORRUPT_BUFFER, kCorrupt},
      {"28 bytes", [](Bytes& b) { b.erase(b.begin() + 28, b.end()); }, QMX_STATUS_CORRUPT_BUFFER, kCorrupt},
      {"7 bytes", [](Bytes& b) { b.erase(b.begin() + 7, b.end()); }, QMX_STATUS_CORRUPT_BUFFER, kCorrupt},
      {"empty", [](Bytes& b) { b.clear(); }, QMX_STATUS_CORRUPT_BUFFER, kCorrupt},
  };
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.name);
    qmxe_image::Image image = qmxe_image::read(bytes);
    c.edit(image.blocks[0].bytes);
    // Starts at a status that no case expects, so an import that failed to report one could not
    // pass by accident.
    qmx_status_t status = QMX_STATUS_INTERNAL_ERROR;
    std::string message;
    const EstimatorPtr back = model_test::import_bytes(qmxe_image::write(image), &status, &message);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(message, c.message);
    // An estimator comes back exactly when the status is OK; a refused import must not hand out a
    // half-restored one.
    EXPECT_EQ(back != nullptr, c.status == QMX_STATUS_OK);
  }
}

// An intact model block whose recipe holds a Savitzky-Golay degree this build refuses: the
// container import answers 1 with the refusal's message, as the model import does, not 14.
// The degree just inside the reach imports.
TEST(ModelBlockInContainer, RecipeParametersTheBuildRefusesAreNotDamage) {
  const Data d = model_test::make_data(40, 30);
  const Inputs in(d);
  const EstimatorPtr est = model_test::fitted("models.pls.pls_regression", {{"n_components", 3}}, in);
  ASSERT_NE(est, nullptr);
  // Read once and copied for each degree, so the second case starts from the untouched export and
  // not from the first case's edit.
  const qmxe_image::Image fitted = qmxe_image::read(model_test::export_bytes(est.get()));
  struct Case {
    int32_t degree;
    qmx_status_t status;
  };
  for (const Case c : {Case{25, QMX_STATUS_OK}, Case{26, QMX_STATUS_INVALID_ARGUMENT}}) {
    SCOPED_TRACE(c.degree);
    qmxe_image::Image image = fitted;
    // Gives the stored model a recipe with a window of 27 points. Degree 26 is below the window
    // length, so what refuses it is the build's own limit, which lies between 25 and 26 here.
    image.blocks[0].bytes = model_test::with_recipe(image.blocks[0].bytes, 27, c.degree);
    qmx_serialized_model_info_v1_t info;
    // Confirms that the edited block is still well formed. Otherwise a refusal below might come
    // from damage done by the edit.
    ASSERT_EQ(qmx_serialization_inspect_model_v1(image.blocks[0].bytes.data(), image.blocks[0].bytes.size(), &info),
              QMX_STATUS_OK);
    qmx_status_t status = QMX_STATUS_INTERNAL_ERROR;
    std::string message;
    const EstimatorPtr back = model_test::import_bytes(qmxe_image::write(image), &status, &message);
    EXPECT_EQ(status, c.status) << message;
    EXPECT_EQ(back != nullptr, c.status == QMX_STATUS_OK);
    if (c.status != QMX_STATUS_OK) {
      qmx_context_s refusal;
      // The expected text is taken from the numeric check itself, called with the same window and
      // degree, so the test follows its wording and requires that the import passes it on
      // unchanged.
      ASSERT_EQ(qmx::numerics::check_savgol_degree(&refusal, "", 27, c.degree), c.status);
      EXPECT_EQ(message, refusal.error);
    }
  }
}

// ---- Allocation failures ------------------------------------------------------------------

TEST(ModelAllocationFailure, SaveStateAppendsNoBlock) {
  // Lets a later allocation fail in each round until the save gets through. A save that throws
  // must leave the caller's vector empty, so the block may be appended only once its bytes are
  // complete. The bound of 100 ends the loop should the save keep failing.
  const Data d = model_test::make_data(12, 6);
  const Inputs in(d);
  const Saved pls = save("models.pls.pls_regression", {}, in);
  bool failed = false;
  for (long n = 0; n < 100; ++n) {
    std::vector<StateBlock> blocks;
    qmx_status_t status = QMX_STATUS_OK;
    try {
      // Lives inside the try block, so it is gone before the handler runs; the expectations
      // themselves may allocate.
      qmx::testing::FailAllocation fail(n);
      status = pls.adapter->save_state(nullptr, blocks);
    } catch (const std::bad_alloc&) {
      failed = true;
      EXPECT_TRUE(blocks.empty()) << "allocation " << n;
      continue;
    }
    ASSERT_EQ(status, QMX_STATUS_OK);
    ASSERT_EQ(blocks.size(), 1u);
    break;
  }
  // Without this the test would pass even if the injected failures had reached no allocation at
  // all.
  EXPECT_TRUE(failed);
  const EstimatorPtr est = model_test::fitted("models.pls.pls_regression", {}, in);
  uint64_t size = 0;
  qmx_context_s ctx;
  {
    qmx::testing::FailAllocation fail(0);
    // At the exported boundary the exception must have become a status, since it may not cross
    // into C callers.
    EXPECT_EQ(qmx_estimator_export_size(&ctx, est.get(), 0, &size), QMX_STATUS_OUT_OF_MEMORY);
  }
}

TEST(ModelAllocationFailure, AFailedRefitKeepsThePreviousFit) {
  const Data first = model_test::make_data(20, 8);
  Data second = model_test::make_data(20, 8);
  // The second target is a mirror image of the first, so a successful refit must change the
  // predictions. That makes it possible to tell the old fit from the new one.
  for (double& v : second.Y) v = 3.0 - v;
  const Inputs first_in(first), second_in(second);
  for (const char* id : {"models.pls.pls_regression", "models.pls.cppls"}) {
    SCOPED_TRACE(id);
    const EstimatorPtr est = model_test::fitted(id, {}, first_in);
    ASSERT_NE(est, nullptr);
    const std::vector<double> before = model_test::predict(est.get(), first);
    long n = 0;
    // Moves the failure one allocation further each round and ends with the first refit that
    // succeeds. In every round before that the estimator must still predict the first fit's bits,
    // so the new state has to be built completely before it replaces the old. One id covers a
    // model-fit row and one an affine row.
    for (;; ++n) {
      qmx_context_s ctx;
      qmx_status_t status;
      {
        // The inner scope ends the injection before the prediction below, which needs memory of
        // its own.
        qmx::testing::FailAllocation fail(n);
        status = qmx_estimator_fit(&ctx, est.get(), &second_in.record);
      }
      if (status == QMX_STATUS_OK) break;
      ASSERT_EQ(status, QMX_STATUS_OUT_OF_MEMORY) << "allocation " << n << ": " << ctx.error;
      ASSERT_TRUE(model_test::same_bits(model_test::predict(est.get(), first), before)) << "allocation " << n;
    }
    EXPECT_GT(n, 0);
    // The last round really refitted: the predictions now differ from those of the first fit.
    EXPECT_FALSE(model_test::same_bits(model_test::predict(est.get(), first), before));
  }
}

TEST(ModelAllocationFailure, AFailedLoadKeepsTheModel) {
  const Data d = model_test::make_data(12, 6);
  const Inputs in(d);
  const Saved source = save("models.pls.pls_regression", {{"n_components", 3}}, in);
  Saved target = save("models.pls.pls_regression", {}, in);
  // These are the defaults, while the source was fitted with 3 components. load_state does not
  // mind the difference; comparing parameters with the model is left to check_params.
  const auto params = make_params("models.pls.pls_regression");
  const qmx_model_s* before = model_test::as_model(*target.adapter).model();
  long n = 0;
  for (;; ++n) {
    qmx_status_t status;
    qmx_context_s ctx;
    try {
      qmx::testing::FailAllocation fail(n);
      status = target.adapter->load_state(&ctx, *params, source.blocks);
    } catch (const std::bad_alloc&) {
      // Called directly, the adapter may let the exception out. Mapping it to the status the
      // exported functions use lets one loop handle both forms of failure.
      status = QMX_STATUS_OUT_OF_MEMORY;
    }
    if (status == QMX_STATUS_OK) break;
    ASSERT_EQ(status, QMX_STATUS_OUT_OF_MEMORY) << "allocation " << n;
    // The old model must still be in place, by address, after each failed load.
    ASSERT_EQ(model_test::as_model(*target.adapter).model(), before);
  }
  EXPECT_GT(n, 0);
  // The new model is built while the old one is still alive, so a successful load shows as a
  // different address.
  EXPECT_NE(model_test::as_model(*target.adapter).model(), before);
}

}  // namespace
