// Every refusal of the estimator and procedure interface leaves a message of its own: every
// registry row fitted, applied or run on narrow data, the specific messages of the refusals
// whose reason an adapter knows, and the generic one the boundary gives when nothing below
// said why.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "estimator/adapter.hpp"
#include "estimator/registry.hpp"
#include "estimator_support.hpp"
#include "procedure_support.hpp"
#include "qmxe_cases.hpp"
#include "virazo.h"

namespace {

namespace est = qmx::estimator;
using estimator_test::EstimatorPtr;
using estimator_test::make_estimator;
using estimator_test::rowmajor;
using estimator_test::Settings;

// Left in the context before every call: a failure must not pass it off as its own reason.
constexpr const char* kStale = "message of an earlier call";

struct Call {
  qmx_context_s ctx;
  Call() { ctx.set_error(kStale); }
};

// A failure's message is its own and not empty.
void expect_explained(const qmx_context_s& ctx, qmx_status_t status, const std::string& what) {
  if (status == QMX_STATUS_OK) return;
  EXPECT_STRNE(ctx.error, "") << what << " answered " << status << " without a message";
  EXPECT_STRNE(ctx.error, kStale) << what << " answered " << status << " with an earlier call's message";
}

// ---- Refusals whose reason the adapter knows ------------------------------------------

struct Reason {
  const char* name;
  const char* id;
  Settings settings;
  int64_t cols;
  std::vector<double> axis;  // the fit input "axis" when not empty
  bool at_transform;         // the fit passes and the transform refuses
  qmx_status_t status;
  const char* message;
};

// The axis 1100, 1104, ... of `cols` points with `edits` applied.
std::vector<double> axis(int64_t cols, std::vector<std::pair<int64_t, double>> edits = {}) {
  std::vector<double> a(static_cast<size_t>(cols));
  for (int64_t j = 0; j < cols; ++j) a[static_cast<size_t>(j)] = 1100.0 + 4.0 * static_cast<double>(j);
  for (const auto& [j, v] : edits) a[static_cast<size_t>(j)] = v;
  return a;
}

TEST(RefusalMessages, AdaptersSayWhyTheyRefuse) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  const Reason reasons[] = {
      {"window wider than the rows", "preprocessing.derivatives.savitzky_golay", {{"window_length", 11}}, 7, {}, true,
       QMX_STATUS_INVALID_ARGUMENT, "Savitzky-Golay window_length (11) must be <= X cols (7)"},
      {"window as wide as the rows", "preprocessing.derivatives.savitzky_golay", {{"window_length", 7}}, 7, {}, true,
       QMX_STATUS_OK, kStale},
      {"EMSC with too few columns", "preprocessing.scatter.emsc", {}, 3, {}, false, QMX_STATUS_INVALID_ARGUMENT,
       "EMSC degree (2) needs X cols >= degree + 2 (4); got 3"},
      {"EMSC of degree 5", "preprocessing.scatter.emsc", {{"degree", 5}}, 6, {}, false, QMX_STATUS_INVALID_ARGUMENT,
       "EMSC degree (5) needs X cols >= degree + 2 (7); got 6"},
      {"cropped axis holding a NaN", "preprocessing.resampling.resampler",
       {{"use_crop", 1}, {"crop_min", 1100}, {"crop_max", 1120}}, 6, axis(6, {{2, kNaN}}), false,
       QMX_STATUS_INVALID_ARGUMENT, "resampler axis contains NaN at 2"},
      {"NaN first", "preprocessing.resampling.resampler", {}, 6, axis(6, {{0, kNaN}}), false,
       QMX_STATUS_INVALID_ARGUMENT, "resampler axis contains NaN at 0"},
      {"axis out of order", "preprocessing.resampling.resampler", {}, 6, axis(6, {{3, 1104}}), false,
       QMX_STATUS_INVALID_ARGUMENT, "resampler axis must be strictly increasing; axis[3] = 1104 follows 1108"},
      {"one axis point", "preprocessing.resampling.resampler", {}, 1, axis(1), false, QMX_STATUS_INVALID_ARGUMENT,
       "resampler axis needs at least 2 points; got 1"},
      {"crop window beside the axis", "preprocessing.resampling.resampler",
       {{"use_crop", 1}, {"crop_min", 900}, {"crop_max", 1000}}, 6, axis(6), false, QMX_STATUS_INVALID_ARGUMENT,
       "no resampler axis point lies in [crop_min, crop_max] = [900, 1000]"},
      {"cubic on three points", "preprocessing.resampling.resampler", {{"method", 0, "cubic"}}, 3, axis(3), false,
       QMX_STATUS_INVALID_ARGUMENT, "cubic resampling needs at least 4 axis points; got 3"},
      {"one point left by the crop", "preprocessing.resampling.resampler",
       {{"use_crop", 1}, {"crop_min", 1103}, {"crop_max", 1105}, {"tgt_n", 3}}, 6, axis(6), false,
       QMX_STATUS_INVALID_ARGUMENT, "linear resampling needs at least 2 axis points; got 1 after cropping"},
  };
  for (const Reason& r : reasons) {
    SCOPED_TRACE(r.name);
    const EstimatorPtr e = make_estimator(r.id, r.settings);
    const std::vector<double> X = estimator_test::spectra(4, r.cols);
    const qmx_matrix_view_t view = rowmajor(X.data(), 4, r.cols);
    qmx_fit_inputs_v1_t in = estimator_test::inputs_for(&view);
    if (!r.axis.empty()) {
      in.axis = r.axis.data();
      in.n_axis = r.cols;
    }
    Call fit;
    const qmx_status_t fitted = qmx_estimator_fit(&fit.ctx, e.get(), &in);
    if (!r.at_transform) {
      EXPECT_EQ(fitted, r.status);
      EXPECT_STREQ(fit.ctx.error, r.message);
      continue;
    }
    ASSERT_EQ(fitted, QMX_STATUS_OK) << fit.ctx.error;
    std::vector<double> out(X.size());
    const qmx_matrix_view_t o = rowmajor(out.data(), 4, r.cols);
    Call transform;
    EXPECT_EQ(qmx_estimator_transform(&transform.ctx, e.get(), &view, &o), r.status);
    EXPECT_STREQ(transform.ctx.error, r.message);
  }
}

// ---- An earlier call's message ----------------------------------------------------------

// The context keeps its last message across calls. A failure that left none is not
// passed off with the earlier one, a success gives the earlier one back, and a message the
// call left itself stands.
TEST(RefusalMessages, AnEarlierMessageIsNeitherTakenForThisCallsNorLost) {
  const EstimatorPtr savgol = make_estimator("preprocessing.derivatives.savitzky_golay");
  const std::vector<double> X = estimator_test::spectra(3, 9);
  qmx_context_s ctx;
  ctx.set_error(kStale);
  ASSERT_EQ(estimator_test::fit_on(&ctx, savgol.get(), X, 3, 9), QMX_STATUS_OK);
  EXPECT_STREQ(ctx.error, kStale);
  // MSC's kernel refuses one column without a reason.
  const EstimatorPtr msc = make_estimator("preprocessing.scatter.msc");
  EXPECT_EQ(estimator_test::fit_on(&ctx, msc.get(), X, 27, 1), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(ctx.error, "qmx_estimator_fit failed for method 'preprocessing.scatter.msc': invalid argument");
  const qmx_matrix_view_t view = rowmajor(X.data(), 3, 9);
  std::vector<double> out(X.size());
  const qmx_matrix_view_t f32{out.data(), 3, 9, 9, 1, QMX_DTYPE_F32, 0};
  EXPECT_EQ(qmx_estimator_transform(&ctx, savgol.get(), &view, &f32), QMX_STATUS_SHAPE_MISMATCH);
  EXPECT_STREQ(ctx.error, "output view does not match the operation's output shape");
  const qmx_matrix_view_t o = rowmajor(out.data(), 3, 9);
  EXPECT_EQ(qmx_estimator_transform(&ctx, savgol.get(), &view, &o), QMX_STATUS_OK);
  EXPECT_STREQ(ctx.error, "output view does not match the operation's output shape");

  // Without a context nothing is recorded, and the call answers alike.
  EXPECT_EQ(qmx_estimator_transform(nullptr, savgol.get(), &view, &f32), QMX_STATUS_SHAPE_MISMATCH);
  EXPECT_EQ(qmx_estimator_transform(nullptr, savgol.get(), &view, &o), QMX_STATUS_OK);
}

// ---- Every estimator row, fitted and applied on narrow data ---------------------------

// The settings and fit inputs a row is tried with: those of its round-trip case (short
// searches) without the per-column arrays, which only a matrix of the case's width could
// match; a row without a case runs on its defaults with the inputs it requires.
qmxe_cases::Case case_of(const est::MethodSpec& row) {
  for (const qmxe_cases::Case& known : qmxe_cases::cases()) {
    if (std::string(known.id) != row.method_id) continue;
    qmxe_cases::Case c{row.method_id, {}, known.inputs};
    for (const estimator_test::Setting& s : known.settings) {
      if (s.values.size() != static_cast<size_t>(qmxe_cases::kCols)) c.settings.push_back(s);
    }
    return c;
  }
  qmxe_cases::Case c{row.method_id, {}, 0};
  for (int32_t k = 0; k < est::kInputCount; ++k) {
    if (row.inputs[k] == est::kInputRequired) c.inputs |= 1u << k;
  }
  return c;
}

// Creates, fits on `cols` columns and applies every operation the fitted estimator offers to
// its training X; each failure must be explained. True when everything passed.
bool try_width(const qmxe_cases::Case& c, int64_t cols) {
  const std::string where = std::string(c.id) + " on " + std::to_string(cols) + " columns";
  const qmxe_cases::FitData d = qmxe_cases::make_fit_data(qmxe_cases::kRows, cols);
  qmx_estimator_s* raw = nullptr;
  {
    Call call;
    const qmx_status_t created = qmxe_cases::create_case(&call.ctx, c, &raw);
    expect_explained(call.ctx, created, where + ", create");
    if (created != QMX_STATUS_OK) return false;
  }
  const EstimatorPtr e(raw);
  Call fit;
  const qmx_status_t fitted = qmxe_cases::fit_with(&fit.ctx, e.get(), c, d);
  expect_explained(fit.ctx, fitted, where + ", fit");
  if (fitted != QMX_STATUS_OK) return false;

  int32_t index = 0;
  uint64_t caps = 0;
  EXPECT_EQ(qmx_estimator_info(e.get(), &index, &caps), QMX_STATUS_OK);
  int64_t transform_cols = 0, n_outputs = 0;
  if ((caps & est::kCapTransform) != 0) {
    EXPECT_EQ(qmx_estimator_transform_cols(e.get(), &transform_cols), QMX_STATUS_OK);
  }
  EXPECT_EQ(qmx_estimator_n_outputs(e.get(), &n_outputs), QMX_STATUS_OK);
  const int64_t rows = d.rows;
  const qmx_matrix_view_t X = rowmajor(d.X.data(), rows, cols);
  bool passed = true;
  const auto check = [&](uint64_t capability, const char* name, auto&& run) {
    if ((caps & capability) == 0) return;
    Call call;
    const qmx_status_t s = run(&call.ctx);
    expect_explained(call.ctx, s, where + ", " + name);
    passed = passed && s == QMX_STATUS_OK;
  };
  std::vector<double> out(static_cast<size_t>(rows * std::max<int64_t>({transform_cols, n_outputs, 1})));
  const qmx_matrix_view_t transformed = rowmajor(out.data(), rows, transform_cols);
  const qmx_matrix_view_t outputs = rowmajor(out.data(), rows, n_outputs);
  check(est::kCapTransform, "transform",
        [&](qmx_context_s* ctx) { return qmx_estimator_transform(ctx, e.get(), &X, &transformed); });
  check(est::kCapPredict, "predict",
        [&](qmx_context_s* ctx) { return qmx_estimator_predict(ctx, e.get(), &X, &outputs); });
  check(est::kCapDecisionFunction, "decision_function",
        [&](qmx_context_s* ctx) { return qmx_estimator_decision_function(ctx, e.get(), &X, &outputs); });
  check(est::kCapPredictProba, "predict_proba",
        [&](qmx_context_s* ctx) { return qmx_estimator_predict_proba(ctx, e.get(), &X, &outputs); });
  std::vector<int64_t> labels(static_cast<size_t>(rows));
  check(est::kCapPredictLabels, "predict_labels",
        [&](qmx_context_s* ctx) { return qmx_estimator_predict_labels(ctx, e.get(), &X, labels.data(), rows); });
  std::vector<uint8_t> mask(static_cast<size_t>(rows));
  const qmx_matrix_view_t y = rowmajor(d.y.data(), rows, 1);
  const qmx_matrix_view_t* y_or_null = (c.inputs & qmxe_cases::kWithY) != 0 ? &y : nullptr;
  check(est::kCapApplyMask, "apply_mask",
        [&](qmx_context_s* ctx) { return qmx_estimator_apply_mask(ctx, e.get(), &X, y_or_null, mask.data(), rows); });
  return passed;
}

// Every width from one column up to the narrowest the row fits and applies on (so one
// column narrower than it needs too), and 3 and 5 columns.
TEST(RefusalMessages, EveryEstimatorRowOnNarrowData) {
  int32_t rows = 0;
  for (int32_t i = 0; i < est::method_count(); ++i) {
    const est::MethodSpec& row = est::kMethods[i];
    if (row.kind == est::kKindProcedure) continue;
    ++rows;
    const qmxe_cases::Case c = case_of(row);
    int64_t narrowest = 0;
    for (int64_t cols = 1; cols <= qmxe_cases::kCols && narrowest == 0; ++cols) {
      if (try_width(c, cols)) narrowest = cols;
    }
    EXPECT_NE(narrowest, 0) << row.method_id << " fitted and applied on no width";
    for (const int64_t cols : {3, 5}) {
      if (narrowest != 0 && cols > narrowest) try_width(c, cols);
    }
  }
  EXPECT_EQ(rows, 149);
}

// Every procedure row on its defaults (the compression on the values it requires), with
// every input it declares, from one column up to the narrowest it runs on, and on 3 and 5
// columns. Rows enough for five folds of every splitter.
TEST(RefusalMessages, EveryProcedureRowOnNarrowData) {
  int32_t rows = 0;
  for (int32_t i = 0; i < est::method_count(); ++i) {
    const est::MethodSpec& row = est::kMethods[i];
    if (row.kind != est::kKindProcedure) continue;
    ++rows;
    const std::string id = row.method_id;
    Settings settings;
    if (id == "zad_pop.linear_stack_compress") {
      // Three base models and two outputs: X holds one prediction per base model.
      settings = {estimator_test::doubles("base_intercepts", {0.1, 0.2, 0.3}),
                  estimator_test::doubles("meta_weights", {1, 2, 3, 4, 5, 6}),
                  estimator_test::doubles("meta_intercept", {0.5, -0.5})};
    } else if (id == "splitters.binned_strat_group_kfold") {
      settings = {{"n_bins", 2}};
    }
    const estimator_test::ParamsPtr params = estimator_test::make_params(row.method_id, settings);
    const auto run = [&](int64_t cols) {
      const procedure_test::Data d(24, cols, 1);
      const procedure_test::Data target(9, cols, 1);
      Call call;
      qmx_method_result_s* raw = nullptr;
      const qmx_fit_inputs_v1_t in = d.for_row(row.method_id, &target.Xv);
      const qmx_status_t s = qmx_procedure_run(&call.ctx, i, params.get(), &in, &raw);
      procedure_test::Result owned(raw);
      expect_explained(call.ctx, s, id + " on " + std::to_string(cols) + " columns");
      return s == QMX_STATUS_OK;
    };
    int64_t narrowest = 0;
    for (int64_t cols = 1; cols <= qmxe_cases::kCols && narrowest == 0; ++cols) {
      if (run(cols)) narrowest = cols;
    }
    EXPECT_NE(narrowest, 0) << id << " ran on no width";
    for (const int64_t cols : {3, 5}) {
      if (narrowest != 0 && cols > narrowest) run(cols);
    }
  }
  EXPECT_EQ(rows, 60);
}

}  // namespace
