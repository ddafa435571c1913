// The six regressors that keep an extended PLS record: predictions equal to the direct core
// fits, the REG1 block read back under its rules, the parameter re-check of kernel PLS, the
// PLS-Cox input rules and the capabilities that gate export.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "estimator/core_regressors.hpp"
#include "model_support.hpp"
#include "models/extended/extended_pls.hpp"
#include "models/extended/gpr_pls.hpp"
#include "models/extended/kernel_pls.hpp"
#include "models/extended/lw_pls.hpp"
#include "models/extended/pls_cox.hpp"
#include "models/extended/pls_glm.hpp"
#include "state_block_support.hpp"
#include "state_seeds.hpp"

namespace {

using model_test::Data;
using model_test::Inputs;
using qmx::estimator::kRegressorStateMessage;
using qmx::estimator::kRegressorTag;
using state_test::Fields;

// Predictions of the estimator on `d`'s rows.
std::vector<double> predicted(const qmx_estimator_s* est, const Data& d, int64_t width) {
  return model_test::run(est, d, width, qmx_estimator_predict);
}

// Fields other than n_components stay at the core's defaults. A direct fit below therefore matches
// the estimator only while both sides agree on those defaults.
qmx::core::Config with_components(int32_t k) {
  qmx::core::Config c;
  c.n_components = k;
  return c;
}

// Survival data: y column 0 the times, column 1 the event flags.
Data survival(const Data& d) {
  // The copy keeps X and the row count, so only the response is rebuilt. The times are read from
  // d.Y[i], which is row i's value only when d has a single y column, so d must be made with one.
  Data s = d;
  s.q = 2;
  s.Y.assign(static_cast<size_t>(2 * d.rows), 0.0);
  for (int64_t i = 0; i < d.rows; ++i) {
    // One plus a square is at least 1, so the time is positive whatever the sign of y.
    s.Y[2 * i] = 1.0 + d.Y[i] * d.Y[i];
    // Rows 2, 5, 8 and so on are censored. Of 30 rows, 10 carry flag 0 and 20 carry flag 1, so a
    // fit sees both kinds.
    s.Y[2 * i + 1] = i % 3 == 2 ? 0.0 : 1.0;
  }
  return s;
}

// Pairs an estimator configuration with the core calls it must reproduce. Nothing ties the
// settings to the constants inside `direct`, so a change to one has to be made by hand in the
// other.
struct DirectCase {
  const char* id;
  estimator_test::Settings settings;
  // True swaps the one-column response for the time and event columns before both fits, so the
  // estimator and `direct` train on the same converted data.
  bool survival;
  // The core fit and prediction of the same data and parameters.
  std::function<std::vector<double>(const Data& train, const Data& fresh)> direct;
};

// Each case is computed twice, once through the estimator and once by calling the core, and
// compared bit for bit, so even a reordered floating-point sum fails. The exported and re-imported
// estimator must then repeat the same bits.
TEST(CoreRegressors, PredictionsEqualTheDirectCoreFits) {
  // Training and fresh rows come from different seeds but share 24 columns, since a model fitted
  // on 24 features is asked to predict the fresh rows.
  const Data train = model_test::make_data(30, 24, 1, 11);
  const Data fresh = model_test::make_data(9, 24, 1, 12);
  // The lambdas in the table capture this context by reference, so it has to be declared before
  // them and outlive the loop that calls them.
  qmx_context_s ctx;
  const DirectCase cases[] = {
      {"models.pls.kernel",
       {{"n_components", 3}, {"kernel", 0, "linear"}},
       false,
       [&](const Data& t, const Data& f) {
         qmx::core::KernelPlsResult r;
         EXPECT_EQ(qmx::core::fit_kernel_pls(ctx, with_components(3), qmx::core::KernelType::Linear, 0.0, 1.0, 3,
                                             t.x_view(), t.y_view(), r),
                   QMX_STATUS_OK);
         std::vector<double> out;
         EXPECT_EQ(qmx::core::predict_kernel_pls(ctx, r, f.x_view(), out), QMX_STATUS_OK);
         return out;
       }},
      {"models.pls.kernel",
       {{"n_components", 2}, {"gamma", 0.01}},
       false,
       [&](const Data& t, const Data& f) {
         // The settings of this case name no kernel, so passing Rbf here also pins the estimator's
         // default kernel. The 0.01 repeats the gamma setting.
         qmx::core::KernelPlsResult r;
         EXPECT_EQ(qmx::core::fit_kernel_pls(ctx, with_components(2), qmx::core::KernelType::Rbf, 0.01, 1.0, 3,
                                             t.x_view(), t.y_view(), r),
                   QMX_STATUS_OK);
         std::vector<double> out;
         EXPECT_EQ(qmx::core::predict_kernel_pls(ctx, r, f.x_view(), out), QMX_STATUS_OK);
         return out;
       }},
      {"models.specialized.gpr_pls",
       {{"n_components", 3}, {"length_scale", 1.5}, {"noise_level", 0.01}},
       false,
       [&](const Data& t, const Data& f) {
         qmx::core::GprPlsResult r;
         // 1.5 and 0.01 repeat length_scale and noise_level from the settings, in that order.
         EXPECT_EQ(qmx::core::fit_gpr_pls(ctx, with_components(3), t.x_view(), t.y_view(), 1.5, 0.01, 0, r),
                   QMX_STATUS_OK);
         std::vector<double> out;
         EXPECT_EQ(qmx::core::predict_gpr_pls(ctx, r, f.x_view(), out), QMX_STATUS_OK);
         return out;
       }},
      {"models.local.lw_pls",
       {{"n_components", 2}, {"n_neighbors", 8}, {"mode", 0, "knn"}},
       false,
       [&](const Data& t, const Data& f) {
         qmx::core::Config c = with_components(2);
         // The knn mode travels in the config's solver field, not in an argument of its own. The
         // next case sets neither mode nor solver, and so checks that the two defaults agree.
         c.solver = static_cast<qmx_solver_t>(1);
         std::vector<double> out;
         // There is no separate fit: prediction takes the training rows themselves, here with 8
         // neighbours out of 30 rows. This is why the estimator's record has to hold X and y.
         EXPECT_EQ(qmx::core::predict_lw_pls(ctx, c, t.X, t.Y, t.rows, 8, f.x_view(), out), QMX_STATUS_OK);
         return out;
       }},
      {"models.local.lw_pls",
       {{"n_components", 2}, {"n_neighbors", 10}},
       false,
       [&](const Data& t, const Data& f) {
         std::vector<double> out;
         EXPECT_EQ(qmx::core::predict_lw_pls(ctx, with_components(2), t.X, t.Y, t.rows, 10, f.x_view(), out),
                   QMX_STATUS_OK);
         return out;
       }},
      {"models.specialized.missing_aware_nipals",
       {{"n_components", 3}},
       false,
       [&](const Data& t, const Data& f) {
         qmx::core::WeightedPlsResult r;
         EXPECT_EQ(qmx::core::fit_missing_aware_nipals(ctx, with_components(3), t.x_view(), t.y_view(), r),
                   QMX_STATUS_OK);
         std::vector<double> out;
         qmx::core::predict_missing_aware_nipals(r, f.x_view(), out);
         return out;
       }},
      {"models.heads.pls_glm",
       {{"n_components", 2}, {"max_iter", 40}, {"tol", 1e-8}},
       false,
       [&](const Data& t, const Data& f) {
         qmx::core::PlsGlmResult r;
         // The family is not among the settings, so Gaussian here pins the estimator's default. 40
         // and 1e-8 repeat max_iter and tol.
         EXPECT_EQ(qmx::core::fit_pls_glm(ctx, 2, qmx::core::GlmFamily::Gaussian, 40, 1e-8, t.x_view(), t.y_view(), r),
                   QMX_STATUS_OK);
         std::vector<double> out;
         qmx::core::predict_pls_glm(r, f.x_view(), out);
         return out;
       }},
      {"models.heads.pls_cox",
       {{"n_components", 2}},
       true,
       [&](const Data& t, const Data& f) {
         std::vector<double> times;
         std::vector<int32_t> events;
         // The core takes times and events as separate vectors, so the row-interleaved response is
         // split: row i gives Y[2i] and Y[2i + 1]. The exact comparison with 1.0 is enough because
         // survival() writes only 0.0 and 1.0.
         for (int64_t i = 0; i < t.rows; ++i) {
           times.push_back(t.Y[2 * i]);
           events.push_back(t.Y[2 * i + 1] == 1.0 ? 1 : 0);
         }
         qmx::core::PlsCoxResult r;
         // 50 and 1e-10 have no counterpart in the settings. They must equal what the estimator
         // uses when only n_components is set, or the bits may differ.
         EXPECT_EQ(qmx::core::fit_pls_cox(ctx, 2, 50, 1e-10, t.x_view(), times, events, r), QMX_STATUS_OK);
         std::vector<double> out;
         qmx::core::predict_pls_cox(r, f.x_view(), out);
         return out;
       }},
  };
  for (const DirectCase& c : cases) {
    SCOPED_TRACE(c.id);
    const Data t = c.survival ? survival(train) : train;
    const Inputs in(t);
    const estimator_test::EstimatorPtr est = model_test::fitted(c.id, c.settings, in);
    // A failed assertion returns from the whole test, so the cases after this one would not run.
    ASSERT_NE(est, nullptr);
    int64_t q = 0;
    ASSERT_EQ(qmx_estimator_n_outputs(est.get(), &q), QMX_STATUS_OK);
    // This holds for PLS-Cox too: it trains on two response columns but predicts one value per
    // row, so the prediction width must come from the estimator and not from the data's q.
    EXPECT_EQ(q, 1);
    const std::vector<double> got = predicted(est.get(), fresh, q);
    EXPECT_TRUE(model_test::same_bits(got, c.direct(t, fresh)));
    // And after a round trip through the container.
    const estimator_test::EstimatorPtr back = model_test::import_bytes(state_test::export_all(est.get()));
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(model_test::same_bits(predicted(back.get(), fresh, q), got));
  }
}

// 642 and 130 differ by 512, a single bit. The three methods that carry it store training rows or
// their scores, and a plain export of them is refused; the two without it export freely.
TEST(CoreRegressors, CapabilitiesGateExportOfTrainingRows) {
  // One response column suits every row in the table. PLS-Cox is not listed, as it needs two.
  const Data d = model_test::make_data(20, 10, 1, 3);
  const Inputs in(d);
  const struct {
    const char* id;
    estimator_test::Settings settings;
    uint64_t capabilities;
  } cases[] = {
      {"models.pls.kernel", {}, 642},
      {"models.specialized.gpr_pls", {}, 642},
      {"models.local.lw_pls", {{"n_neighbors", 5}}, 642},
      {"models.specialized.missing_aware_nipals", {}, 130},
      {"models.heads.pls_glm", {}, 130},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const estimator_test::EstimatorPtr est = model_test::fitted(c.id, c.settings, in);
    ASSERT_NE(est, nullptr);
    int32_t index = 0;
    uint64_t caps = 0;
    ASSERT_EQ(qmx_estimator_info(est.get(), &index, &caps), QMX_STATUS_OK);
    EXPECT_EQ(caps, c.capabilities);
    qmx_context_s ctx;
    uint64_t size = 0;
    // The refusal already comes when the size is asked for with flags 0, before a buffer would be
    // allocated.
    EXPECT_EQ(qmx_estimator_export_size(&ctx, est.get(), 0, &size),
              c.capabilities == 642 ? QMX_STATUS_INVALID_ARGUMENT : QMX_STATUS_OK);
  }
}

TEST(CoreRegressors, PlsCoxInputRules) {
  const Data d = survival(model_test::make_data(20, 8, 1, 5));
  {
    // The unedited data must fit first. That way each refusal further down can only come from the
    // edit made to it.
    const Inputs in(d);
    const estimator_test::EstimatorPtr est = model_test::fitted("models.heads.pls_cox", {}, in);
    ASSERT_NE(est, nullptr);
    int64_t q = 0;
    ASSERT_EQ(qmx_estimator_n_outputs(est.get(), &q), QMX_STATUS_OK);
    EXPECT_EQ(q, 1);
  }
  // With two interleaved columns, Y[3] is the event flag of row 1 and Y[5] that of row 2, so those
  // edits leave the times alone. The last case breaks both rules at once, three columns and flags
  // of 2.0, and its status and message show which check runs first.
  const struct {
    const char* name;
    std::function<void(Data&)> edit;
    qmx_status_t status;
    const char* message;
  } cases[] = {
      {"event 2", [](Data& x) { x.Y[3] = 2.0; }, QMX_STATUS_INVALID_ARGUMENT, qmx::estimator::kCoxEventMessage},
      {"event 0.5", [](Data& x) { x.Y[5] = 0.5; }, QMX_STATUS_INVALID_ARGUMENT, qmx::estimator::kCoxEventMessage},
      {"one column", [](Data& x) { x.q = 1; x.Y.resize(static_cast<size_t>(x.rows)); }, QMX_STATUS_SHAPE_MISMATCH,
       qmx::estimator::kCoxShapeMessage},
      // The shape is refused before any event is looked at.
      {"three columns, event 2", [](Data& x) { x.q = 3; x.Y.assign(static_cast<size_t>(3 * x.rows), 2.0); },
       QMX_STATUS_SHAPE_MISMATCH, qmx::estimator::kCoxShapeMessage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case edits its own copy, so edits do not pile up from one case to the next.
    Data bad = d;
    c.edit(bad);
    // The inputs are built after the edit so that the record passed to fit describes the changed
    // shape.
    const Inputs in(bad);
    const estimator_test::EstimatorPtr est = estimator_test::make_estimator("models.heads.pls_cox");
    qmx_context_s ctx;
    EXPECT_EQ(qmx_estimator_fit(&ctx, est.get(), &in.record), c.status);
    EXPECT_STREQ(ctx.error, c.message);
  }
}

// A gamma of 0 asks the fit to choose, and it takes one over the number of features. The record
// keeps the resolved value, and an import resolves the parameter again and compares the two.
TEST(CoreRegressors, KernelPlsStoresTheGammaItUsedAndRechecksIt) {
  const Data d = model_test::make_data(15, 50, 1, 7);
  const Inputs in(d);
  const estimator_test::EstimatorPtr est = model_test::fitted("models.pls.kernel", {{"gamma", 0.0}}, in);
  ASSERT_NE(est, nullptr);
  const auto blocks = state_test::saved(est.get());
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].tag, kRegressorTag);
  // Offset 16 lies just after the two 8-byte counts that open the record. With 50 features the
  // stored value is 1/50 = 0.02.
  EXPECT_EQ(state_test::double_at(blocks[0].bytes, 16), 1.0 / 50.0);

  // Zero resolves to 1/50 again on import and agrees with the record.
  const auto same = state_test::import_with(est.get(), "gamma", state_test::double_word(0.0));
  EXPECT_EQ(same.first, QMX_STATUS_OK) << same.second;
  // Spelling the value out is accepted as well: the literal 0.02 and 1.0 / 50.0 round to the same
  // double.
  const auto explicit_value = state_test::import_with(est.get(), "gamma", state_test::double_word(0.02));
  EXPECT_EQ(explicit_value.first, QMX_STATUS_OK) << explicit_value.second;
  // 0.05 is a valid gamma but not the one the fit used. The error names the parameter instead of
  // giving the general record message, as the block itself is well formed.
  const auto other = state_test::import_with(est.get(), "gamma", state_test::double_word(0.05));
  EXPECT_EQ(other.first, QMX_STATUS_CORRUPT_BUFFER);
  EXPECT_EQ(other.second, "QMXE parameter contradicts the fitted state 'gamma'");
}

// The settings belong to the case because several rules weigh the payload against the parameters:
// the same bytes can load under one setting and be refused under another.
struct LoadCase {
  const char* name;
  const char* id;
  estimator_test::Settings settings;
  state_test::Bytes bytes;
  qmx_status_t status;
};

// REG1 payloads written field by field: the rules each load applies to its counts.
TEST(CoreRegressors, Reg1PayloadRules) {
  // The sample count is not written to the record but follows from the array's length: six values
  // are three samples at p = 2, one at p = 6, and no whole number at p = 4.
  const std::vector<double> x6(6, 0.5);  // three samples of two features
  // n sizes the per-sample arrays independently of x, so the two can be made to disagree. At p =
  // 4, n is 1, which is what a truncating 6 / 4 would give, so only a check of the remainder
  // refuses that payload.
  const auto kernel = [](int64_t p, const std::vector<double>& x, int64_t n) {
    return Fields()
        .i64(p)
        .i64(1)
        .f64(0.5)
        .f64s(x)
        .f64s(std::vector<double>(static_cast<size_t>(n), 0.1))
        .f64s({0.0})
        .f64s(std::vector<double>(static_cast<size_t>(n), 0.2))
        .f64(0.3);
  };
  // k shapes the arrays but is not written, so the reader must take it from n_components. With p =
  // 3 and k = 4 the 12 and 16 values are consistent with each other, which leaves k > p as the
  // reason to refuse.
  const auto gpr = [](int64_t p, int64_t q, int64_t k, int64_t n) {
    return Fields()
        .i64(p)
        .i64(q)
        .f64s(std::vector<double>(static_cast<size_t>(p), 0.0))
        .f64s(std::vector<double>(static_cast<size_t>(p * k), 0.1))
        .f64s(std::vector<double>(static_cast<size_t>(n * k), 0.2))
        .f64s(std::vector<double>(static_cast<size_t>(n), 0.3))
        .f64(1.0);
  };
  // Five samples load with n_neighbors 5 and are refused with 6, which puts the limit at exactly
  // as many samples as neighbours.
  const auto lw = [](int64_t n) {
    return Fields()
        .i64(2)
        .i64(1)
        .f64s(std::vector<double>(static_cast<size_t>(2 * n), 0.5))
        .f64s(std::vector<double>(static_cast<size_t>(n), 1.0));
  };
  // The family is stored as a number and must agree with the parameter: the payload for 1 loads
  // under poisson and is refused under the default family.
  const auto glm = [](int64_t family) {
    return Fields().i64(2).i64(1).i64(family).f64s({0.1, 0.2}).f64s({0.3});
  };
  // Only the declared output count changes; the arrays stay those of a one-output record over two
  // features.
  const auto cox = [](int64_t q) { return Fields().i64(2).i64(q).f64s({0.1, 0.2}).f64s({0.0, 1.0}); };
  const estimator_test::Settings gpr2 = {{"n_components", 2}};
  // Most refused payloads break one rule and keep the rest consistent. In the last one the array's
  // count equals the declared 2^31 features, so comparing those two finds nothing wrong; the count
  // has to be held against the bytes that remain before memory is reserved.
  const LoadCase cases[] = {
      {"kernel PLS: three samples", "models.pls.kernel", {}, kernel(2, x6, 3).bytes(), QMX_STATUS_OK},
      {"kernel PLS: X not a multiple of p", "models.pls.kernel", {}, kernel(4, x6, 1).bytes(),
       QMX_STATUS_CORRUPT_BUFFER},
      {"kernel PLS: one sample", "models.pls.kernel", {}, kernel(6, x6, 1).bytes(), QMX_STATUS_CORRUPT_BUFFER},
      {"kernel PLS: dual coefficients of another count", "models.pls.kernel", {}, kernel(2, x6, 2).bytes(),
       QMX_STATUS_CORRUPT_BUFFER},
      {"GPR-PLS", "models.specialized.gpr_pls", gpr2, gpr(3, 1, 2, 4).bytes(), QMX_STATUS_OK},
      {"GPR-PLS: two outputs", "models.specialized.gpr_pls", gpr2, gpr(3, 2, 2, 4).bytes(), QMX_STATUS_CORRUPT_BUFFER},
      {"GPR-PLS: more components than features", "models.specialized.gpr_pls", {{"n_components", 4}},
       gpr(3, 1, 4, 4).bytes(), QMX_STATUS_CORRUPT_BUFFER},
      {"GPR-PLS: no training score", "models.specialized.gpr_pls", gpr2, gpr(3, 1, 2, 0).bytes(),
       QMX_STATUS_CORRUPT_BUFFER},
      {"LW-PLS: as many samples as neighbours", "models.local.lw_pls", {{"n_neighbors", 5}}, lw(5).bytes(),
       QMX_STATUS_OK},
      {"LW-PLS: fewer samples than neighbours", "models.local.lw_pls", {{"n_neighbors", 6}}, lw(5).bytes(),
       QMX_STATUS_CORRUPT_BUFFER},
      {"PLS-GLM poisson", "models.heads.pls_glm", {{"family", 0, "poisson"}}, glm(1).bytes(), QMX_STATUS_OK},
      {"PLS-GLM poisson under gaussian", "models.heads.pls_glm", {}, glm(1).bytes(), QMX_STATUS_CORRUPT_BUFFER},
      {"PLS-Cox", "models.heads.pls_cox", {}, cox(1).bytes(), QMX_STATUS_OK},
      {"PLS-Cox: two outputs", "models.heads.pls_cox", {}, cox(2).bytes(), QMX_STATUS_CORRUPT_BUFFER},
      {"NIPALS", "models.specialized.missing_aware_nipals", {},
       Fields().i64(2).i64(2).f64s({1, 2, 3, 4}).f64s({0, 0}).f64s({1, 1}).bytes(), QMX_STATUS_OK},
      {"NIPALS: coefficients p x q of another shape", "models.specialized.missing_aware_nipals", {},
       Fields().i64(2).i64(2).f64s({1, 2}).f64s({0, 0}).f64s({1, 1}).bytes(), QMX_STATUS_CORRUPT_BUFFER},
      {"no output", "models.heads.pls_cox", {}, cox(0).bytes(), QMX_STATUS_CORRUPT_BUFFER},
      {"2^20 + 1 outputs", "models.heads.pls_glm", {}, Fields().i64(1).i64((1 << 20) + 1).bytes(),
       QMX_STATUS_CORRUPT_BUFFER},
      {"no feature", "models.heads.pls_cox", {}, Fields().i64(0).i64(1).f64s({}).f64s({}).bytes(),
       QMX_STATUS_CORRUPT_BUFFER},
      {"empty block", "models.heads.pls_cox", {}, {}, QMX_STATUS_CORRUPT_BUFFER},
      // 2^31 features declared over a one-element array: refused before anything is sized.
      {"2^31 features, one value", "models.specialized.missing_aware_nipals", {},
       Fields().i64(int64_t{1} << 31).i64(1).f64s({1.0}).bytes(), QMX_STATUS_CORRUPT_BUFFER},
      {"2^31 features, a count of 2^31 with nothing after it", "models.heads.pls_cox", {},
       Fields().i64(int64_t{1} << 31).i64(1).count(int64_t{1} << 31).bytes(), QMX_STATUS_CORRUPT_BUFFER},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    const state_test::Loaded got = state_test::load(c.id, c.settings, kRegressorTag, c.bytes);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.message, c.status == QMX_STATUS_OK ? "" : kRegressorStateMessage);
    if (c.status == QMX_STATUS_OK) {
      EXPECT_GE(got.adapter->n_features_in(), 1);
    } else {
      // A refused load must leave the adapter looking unfitted, with no counts kept from a record
      // that was read halfway.
      EXPECT_EQ(got.adapter->n_features_in(), 0);
      EXPECT_EQ(got.adapter->n_outputs(), 0);
    }
  }
}

// Separates two kinds of refusal with the same status: a lone REG1 block with bad contents gives
// the record message, while a wrong list of blocks gives an empty one.
TEST(CoreRegressors, BlockListAndTrailingBytes) {
  const Data d = model_test::make_data(20, 6, 1, 9);
  const Inputs in(d);
  const estimator_test::EstimatorPtr est = model_test::fitted("models.heads.pls_glm", {}, in);
  ASSERT_NE(est, nullptr);
  auto blocks = state_test::saved(est.get());
  // The untouched list has to load, so the refusals below come from the changes made to it.
  EXPECT_EQ(state_test::load("models.heads.pls_glm", {}, blocks).status, QMX_STATUS_OK);

  auto trailing = blocks;
  // A single zero byte after a complete record is enough: the reader must end exactly at the
  // block's end.
  trailing[0].bytes.push_back(0);
  const state_test::Loaded t = state_test::load("models.heads.pls_glm", {}, trailing);
  EXPECT_EQ(t.status, QMX_STATUS_CORRUPT_BUFFER);
  EXPECT_EQ(t.message, kRegressorStateMessage);

  // Not one REG1 block: 14 without a message.
  auto two = blocks;
  // Both blocks are valid by themselves; it is the repetition that is refused.
  two.push_back(blocks[0]);
  auto other_tag = blocks;
  // The bytes remain a good record and only the tag differs, so the refusal cannot come from the
  // contents.
  other_tag[0].tag = qmx::estimator::state_tag("TST1");
  for (const auto& list : {two, other_tag, std::vector<qmx::estimator::StateBlock>{}}) {
    const state_test::Loaded got = state_test::load("models.heads.pls_glm", {}, list);
    EXPECT_EQ(got.status, QMX_STATUS_CORRUPT_BUFFER);
    EXPECT_EQ(got.message, "");
  }
}

// The stored REG1 seeds load; no fit leaves a NaN or an infinity in a record, so one in any
// field (one per seed below) is refused naming it.
TEST(CoreRegressors, StoredStatesAndNonFiniteFields) {
  // Each pattern follows the record's fields in the order of the payloads above: w is an 8-byte
  // word, a is an array passed over, and the last mark is the field named beside it, * for a
  // single value and [ for an array. For pls_glm, "wwwa[" passes p, q, the family and the
  // coefficients and stops at the intercept. A field added to a record means changing its pattern
  // here.
  state_seeds::check_seeds(state_seeds::case_seeds("estimator_state_decode", estimator_state::cases(), "REG1"),
                           {
                               {"kernel_pls", "ww*", "gamma"},
                               {"gpr_pls", "wwaaaa*", "y_mean"},
                               {"lw_pls", "wwa[", "y_train"},
                               {"missing_aware_nipals", "ww[", "coefficients"},
                               {"pls_glm", "wwwa[", "intercept"},
                               {"pls_cox", "wwa[", "x_mean"},
                           },
                           kRegressorStateMessage);
}

}  // namespace
