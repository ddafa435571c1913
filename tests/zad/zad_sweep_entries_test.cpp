// The three ZAD sweep entries: the preset bank by profile, caller-described chains, and
// the fixed fit of one chain and one head; their argument checks and the record they leave,
// and the counts a fixed fit serves on rows whose chain output holds little.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "sweep/moment_sweep.hpp"
#include "virazo/pipeline.h"
#include "zad/line_rows_support.hpp"
#include "zad/zad_sweep_test_support.hpp"

namespace {

using namespace zad_sweep_test;

// Runs each ZAD sweep entry on small data sets and checks the status, ctx.error and the
// ZadSweepResult it fills. Refusal tests hand in a record from used_record() and expect fresh()
// afterwards, so an entry that returns early without resetting the record fails. Success tests
// compare the record with something obtained separately: the exported bank, the caller's own
// descriptor, or a final fit on spectra transformed beforehand. fixed_fit() turns a Descriptor
// into the pointer and length pairs the fixed fit takes, while Call does the same job for the bank
// and chain sweeps.
bool fresh(const ZadSweepResult& r) {
  // Counters are compared with a default-constructed record through the member pointers in
  // kZadSweepCounters, so a counter added to that table is covered without a change here.
  const ZadSweepResult f;
  for (const auto& c : qmx::core::kZadSweepCounters) {
    if (r.*c.field != f.*c.field) return false;
  }
  return r.n_samples == 0 && r.profile == 0 && r.cv == 0 && r.n_chains == 0 && r.selected_candidate_id == -1 &&
         r.selected_chain_id == -1 && r.selected_head_id == -1 && r.candidate_scores.empty() &&
         r.chain_offsets.empty() && r.fold_ids.empty();
}

// A record left over from an earlier call.
ZadSweepResult used_record() {
  ZadSweepResult r;
  // Each value set here differs from what fresh() wants (5 samples against 0, candidate 3 against
  // -1, two vectors that are not empty), so a record the entry never touched cannot pass.
  r.n_samples = 5;
  r.selected_candidate_id = 3;
  r.candidate_scores = {1.0};
  r.chain_offsets = {0, 1};
  return r;
}

// Both views are empty and would be refused themselves, so getting the profile message proves the
// profile is looked at first. The values 2 and -1 sit just outside the accepted 0 and 1.
TEST(ZadSweepEntries, ProfileIsCheckedBeforeTheData) {
  const qmx_matrix_view_t no_data{};
  for (const int32_t profile : {2, -1}) {
    Call call;
    // A new context for each profile keeps the message of one pass from satisfying the next.
    qmx_context_s ctx;
    ZadSweepResult r = used_record();
    EXPECT_EQ(call.bank(ctx, no_data, no_data, profile, r), QMX_STATUS_INVALID_ARGUMENT) << profile;
    EXPECT_STREQ(ctx.error, "ZAD sweep profile must be 0=compact or 1=wide") << profile;
    EXPECT_TRUE(fresh(r)) << profile;
  }
}

// One faulty pair of views and the refusal expected for it. The message is compared for the bank
// entry; the chain sweep and the fixed fit are held to the status alone.
struct XyCase {
  const char* name;
  qmx_matrix_view_t X, Y;
  qmx_status_t status;
  const char* message;
};

// Each case spoils one property of an otherwise valid 8 by 4 X and 8 by 1 Y, so the status can be
// traced to that property.
TEST(ZadSweepEntries, DataChecks) {
  const Data d(8, 4, 1, 601);
  // Real storage for all 8 * 4 floats leaves the dtype as the only thing wrong with the F32 view.
  // The view keeps just a pointer, so this vector has to outlive the cases.
  std::vector<float> xf(32, 0.5f);
  qmx_matrix_view_t f32 = d.x();
  f32.data = xf.data();
  f32.dtype = QMX_DTYPE_F32;
  qmx_matrix_view_t null_x = d.x();
  null_x.data = nullptr;
  qmx_matrix_view_t bad_stride = d.y();
  bad_stride.row_stride = -1;
  const XyCase cases[] = {
      {"null X data", null_x, d.y(), QMX_STATUS_NULL_POINTER, "ZAD sweep X matrix view is invalid"},
      {"bad Y stride", d.x(), bad_stride, QMX_STATUS_STRIDE_INVALID, "ZAD sweep Y matrix view is invalid"},
      {"F32 X", f32, d.y(), QMX_STATUS_DTYPE_MISMATCH, "ZAD sweep requires F64 X and Y matrices"},
      {"one row", moments_test::view(d.X, 1, 4), moments_test::view(d.Y, 1, 1), QMX_STATUS_INVALID_ARGUMENT,
       "ZAD sweep requires X (n>1,p>0) and Y with matching rows"},
      {"row mismatch", d.x(), moments_test::view(d.Y, 7, 1), QMX_STATUS_INVALID_ARGUMENT,
       "ZAD sweep requires X (n>1,p>0) and Y with matching rows"},
      {"no target", d.x(), moments_test::view(d.Y, 8, 0), QMX_STATUS_INVALID_ARGUMENT,
       "ZAD sweep requires X (n>1,p>0) and Y with matching rows"},
  };
  // A valid chain, so that the other two entries can only be refused for their data.
  const Descriptor identity = describe({{op(QMX_OPERATOR_IDENTITY)}});
  for (const XyCase& c : cases) {
    Call call;
    qmx_context_s ctx;
    ZadSweepResult r = used_record();
    EXPECT_EQ(call.bank(ctx, c.X, c.Y, 0, r), c.status) << c.name;
    EXPECT_STREQ(ctx.error, c.message) << c.name;
    EXPECT_TRUE(fresh(r)) << c.name;
    // The record is not refilled before the next two calls, so the reset is tested on the bank
    // entry only.
    EXPECT_EQ(call.chains(ctx, c.X, c.Y, identity, r), c.status) << c.name;
    // One chain of one operator takes two chain offsets, one operator kind and two parameter
    // offsets. Identity has no parameters, hence null with length 0.
    EXPECT_EQ(qmx::core::run_zad_chain_fixed_fit(&ctx, Config{}, c.X, c.Y, identity.chain_offsets.data(), 2,
                                                 identity.op_kinds.data(), 1, identity.param_offsets.data(), 2, nullptr,
                                                 0, 0, 1.0, r),
              c.status)
        << c.name;
  }
}

// With heads = 1 a single head is scored and gives two candidates per chain: 24 for the 12 chains
// of profile 0, 62 for the 31 of profile 1. Offsets have one entry more than there are chains, so
// 13 and 32.
TEST(ZadSweepEntries, BankProfiles) {
  const Data d(48, 32, 1, 602);
  for (const int32_t profile : {0, 1}) {
    Call call;
    call.config.zad_score_only = 1;
    call.heads = 1;
    qmx_context_s ctx;
    ZadSweepResult r;
    ASSERT_EQ(call.bank(ctx, d.x(), d.y(), profile, r), QMX_STATUS_OK) << profile << ": " << ctx.error;
    expect_complete(r, d, "profile " + std::to_string(profile));
    const int64_t chains = profile == 1 ? 31 : 12;
    EXPECT_EQ(r.profile, profile);
    EXPECT_EQ(r.n_chains, chains);
    EXPECT_EQ(r.chain_offsets.size(), static_cast<size_t>(chains + 1));
    EXPECT_EQ(r.n_candidates, 2 * chains);
    // Exporting a freshly built bank gives the expected operators and parameters, so the test
    // needs no list of the preset chains. Only the chain counts above are fixed by hand and must
    // follow a change to the bank.
    ZadSweepResult bank;
    qmx::core::zad::export_chain_descriptor(qmx::core::zad::build_bank(profile), bank);
    EXPECT_EQ(r.op_kinds, bank.op_kinds);
    EXPECT_EQ(r.chain_params, bank.chain_params);
  }
}

TEST(ZadSweepEntries, ChainSweepReportsTheCallersChains) {
  const Data d(48, 16, 1, 603);
  // The middle chain has two operators, so operator indices and chain ids part ways, and identity
  // has an empty parameter range. Mixing up the two kinds of offset would show in the comparisons
  // below.
  const Descriptor chains = describe({{op(QMX_OPERATOR_WHITTAKER, {100})},
                                      {op(QMX_OPERATOR_GAUSSIAN, {1}), op(QMX_OPERATOR_SAVGOL_DERIVATIVE, {7, 2, 1})},
                                      {op(QMX_OPERATOR_IDENTITY)}});
  Call call;
  qmx_context_s ctx;
  ZadSweepResult r;
  ASSERT_EQ(call.chains(ctx, d.x(), d.y(), chains, r), QMX_STATUS_OK) << ctx.error;
  expect_complete(r, d, "chain sweep");
  // -1 marks chains supplied by the caller, apart from the bank profiles 0 and 1.
  EXPECT_EQ(r.profile, -1);
  EXPECT_EQ(r.n_chains, 3);
  EXPECT_EQ(r.chain_offsets, chains.chain_offsets);
  EXPECT_EQ(r.op_kinds, chains.op_kinds);
  EXPECT_EQ(r.param_offsets, chains.param_offsets);
  EXPECT_EQ(r.chain_params, chains.params);
  // Column 1 of a score row is the chain id. Candidates stay grouped by chain in the caller's
  // order, four to each.
  const std::vector<double> chain_ids = column(r, 1);
  EXPECT_EQ(chain_ids, (std::vector<double>{0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2}));

  // A refused descriptor leaves its own message and a fresh record.
  Descriptor snv = describe({{op(QMX_OPERATOR_SNV)}});
  // SNV divides each row by its own standard deviation, so it is not a linear map of the spectra
  // and no single set of input coefficients could stand for it.
  ZadSweepResult refused = used_record();
  EXPECT_EQ(call.chains(ctx, d.x(), d.y(), snv, refused), QMX_STATUS_UNSUPPORTED);
  EXPECT_STREQ(ctx.error, "ZAD chain sweep operator 4 is not a supported strict-linear operator");
  EXPECT_TRUE(fresh(refused));
}

qmx_status_t fixed_fit(qmx_context_s& ctx, const Config& config, const Data& d, const Descriptor& desc, int32_t head,
                       double param, ZadSweepResult& r) {
  // An empty vector goes in as null with length 0, because data() on an empty vector may or may
  // not be null. A descriptor without operators therefore reaches the entry in the same form
  // everywhere.
  return qmx::core::run_zad_chain_fixed_fit(
      &ctx, config, d.x(), d.y(), desc.chain_offsets.empty() ? nullptr : desc.chain_offsets.data(),
      static_cast<int64_t>(desc.chain_offsets.size()), desc.op_kinds.empty() ? nullptr : desc.op_kinds.data(),
      static_cast<int64_t>(desc.op_kinds.size()), desc.param_offsets.empty() ? nullptr : desc.param_offsets.data(),
      static_cast<int64_t>(desc.param_offsets.size()), desc.params.empty() ? nullptr : desc.params.data(),
      static_cast<int64_t>(desc.params.size()), head, param, r);
}

// The same empty descriptor is refused for its head when that is 2 or -1 and for its missing
// operator when the head is 0, which pins the order of the two checks.
TEST(ZadSweepEntries, FixedFitRefusals) {
  const Data d(24, 8, 1, 604);
  // Both chains are valid by themselves, leaving their number as the only ground for refusal.
  const Descriptor two = describe({{op(QMX_OPERATOR_IDENTITY)}, {op(QMX_OPERATOR_DETREND, {1})}});
  const Descriptor unreadable;  // no operators: only read after the head check
  const struct {
    const char* name;
    const Descriptor& desc;
    int32_t head;
    const char* message;
  } cases[] = {
      {"head 2", unreadable, 2, "ZAD fixed fit head_id must be 0=Ridge or 1=PLS"},
      {"head -1", unreadable, -1, "ZAD fixed fit head_id must be 0=Ridge or 1=PLS"},
      {"two chains", two, 0, "ZAD fixed fit requires exactly one chain"},
      {"no operator", unreadable, 0, "ZAD chain sweep requires at least one operator"},
  };
  for (const auto& c : cases) {
    qmx_context_s ctx;
    ZadSweepResult r = used_record();
    EXPECT_EQ(fixed_fit(ctx, Config{}, d, c.desc, c.head, 1.0, r), QMX_STATUS_INVALID_ARGUMENT) << c.name;
    EXPECT_STREQ(ctx.error, c.message) << c.name;
    EXPECT_TRUE(fresh(r)) << c.name;
  }
}

// A fixed fit does no cross-validation, so the record shows cv 0, no folds, no out-of-fold
// predictions and a NaN RMSE, with the one candidate selected as number 0.
TEST(ZadSweepEntries, FixedFitOfOneChainAndHead) {
  const Data d(40, 10, 1, 605);
  const struct {
    const char* name;
    Descriptor desc;
    int32_t head;
    double param;
  } cases[] = {
      {"identity Ridge", describe({{op(QMX_OPERATOR_IDENTITY)}}), 0, 0.5},
      {"detrend PLS", describe({{op(QMX_OPERATOR_DETREND, {1})}}), 1, 3.0},
      {"smoothing then derivative Ridge",
       describe({{op(QMX_OPERATOR_SAVGOL_SMOOTH, {5, 2}), op(QMX_OPERATOR_FINITE_DIFFERENCE, {1})}}), 0, 2.0},
  };
  for (const auto& c : cases) {
    Config config;
    config.zad_pls_score_mode = 1;
    qmx_context_s ctx;
    ZadSweepResult r;
    ASSERT_EQ(fixed_fit(ctx, config, d, c.desc, c.head, c.param, r), QMX_STATUS_OK) << c.name << ": " << ctx.error;
    EXPECT_STREQ(ctx.error, "") << c.name;
    EXPECT_EQ(r.profile, -1) << c.name;
    EXPECT_EQ(r.cv, 0) << c.name;
    EXPECT_EQ(r.n_chains, 1) << c.name;
    EXPECT_EQ(r.n_candidates, 1) << c.name;
    EXPECT_EQ(r.selected_candidate_id, 0) << c.name;
    EXPECT_EQ(r.selected_chain_id, 0) << c.name;
    EXPECT_EQ(r.selected_sweep_candidate_id, 0) << c.name;
    EXPECT_EQ(r.selected_head_id, c.head) << c.name;
    EXPECT_EQ(r.selected_param, c.param) << c.name;
    EXPECT_TRUE(std::isnan(r.selected_cv_rmse)) << c.name;
    EXPECT_EQ(r.zad_pls_score_mode, 1) << c.name;
    EXPECT_EQ(r.candidate_routes, std::vector<int32_t>{0}) << c.name;
    // A single candidate makes a single row of five columns, so index 2 is its head and index 3
    // its parameter.
    ASSERT_EQ(r.candidate_scores.size(), 5u) << c.name;
    EXPECT_EQ(r.candidate_scores[2], c.head) << c.name;
    EXPECT_EQ(r.candidate_scores[3], c.param) << c.name;
    EXPECT_TRUE(r.fold_ids.empty() && r.oof_predictions.empty()) << c.name;
    EXPECT_EQ(r.chain_offsets, c.desc.chain_offsets) << c.name;
    // Only PLS counters are reported.
    EXPECT_EQ(r.n_ridge_moment_final_fits, 0) << c.name;
    // The head code doubles as the expected count: 1 for PLS, 0 for Ridge.
    EXPECT_EQ(r.n_pls_moment_final_fits, c.head) << c.name;
    // The fit reproduces itself from the raw spectra.
    ASSERT_EQ(r.input_coefficients.size(), 10u) << c.name;
    // The input coefficients already contain the chain: for a linear chain A, (xA)b equals x(Ab),
    // so raw rows need no transform. The same intercept serves raw and transformed rows.
    for (int64_t i = 0; i < d.n; ++i) {
      double s = r.intercept[0];
      for (int64_t k = 0; k < d.p; ++k) s += d.X[i * d.p + k] * r.input_coefficients[k];
      // The tolerance is relative above 1 and absolute below: a prediction of 50 may be off by
      // 5e-8, one of 0.2 by 1e-9.
      EXPECT_NEAR(s, r.predictions[i], 1e-9 * std::fmax(1.0, std::fabs(r.predictions[i]))) << c.name;
    }
    if (c.desc.op_kinds == std::vector<int32_t>{QMX_OPERATOR_IDENTITY}) {
      EXPECT_EQ(r.input_coefficients, r.coefficients) << c.name;
    }
    // The same as the final fit on the transformed spectra, to rounding: the fixed fit
    // transforms the spectra less their first row, which carries no offset.
    std::vector<qmx::core::zad::ChainSpec> chains;
    ASSERT_EQ(
        qmx::core::zad::build_chains_from_descriptor(
            &ctx, c.desc.chain_offsets.data(), 2, c.desc.op_kinds.data(), static_cast<int64_t>(c.desc.op_kinds.size()),
            c.desc.param_offsets.data(), static_cast<int64_t>(c.desc.param_offsets.size()), c.desc.params.data(),
            static_cast<int64_t>(c.desc.params.size()), chains),
        QMX_STATUS_OK);
    std::vector<double> Xt;
    ASSERT_EQ(qmx::core::zad::transform_chain(&ctx, chains[0], d.x(), Xt, qmx::core::zad::kSweepChainRule),
              QMX_STATUS_OK);
    qmx::core::SweepResult direct;
    // This fit sees only the transformed matrix and knows nothing of the chain, so its result is
    // comparable with coefficients, not with input_coefficients.
    ASSERT_EQ(
        qmx::core::run_moment_final_fit(&ctx, config, moments_test::view(Xt, d.n, d.p), d.y(), c.head, c.param, direct),
        QMX_STATUS_OK);
    ASSERT_EQ(r.coefficients.size(), direct.coefficients.size()) << c.name;
    for (size_t k = 0; k < r.coefficients.size(); ++k) {
      EXPECT_NEAR(r.coefficients[k], direct.coefficients[k], 1e-12 * std::fmax(1.0, std::fabs(direct.coefficients[k])))
          << c.name << " coefficient " << k;
    }
    EXPECT_NEAR(r.intercept[0], direct.intercept[0], 1e-12 * std::fmax(1.0, std::fabs(direct.intercept[0]))) << c.name;
  }
}

// Rows of straight lines through a chain that removes them (detrend 1, then a Savitzky-Golay
// derivative): alone they leave the chain's output its rounding, with a 1e-9 signal one
// direction. A fixed count is served where the output holds it and refused past that,
// naming the component where the output ran out, on the moment route and on the rows (a
// SIMPLS fit); two components were served from the chain's rounding, moving the predictions
// by 0.02 .. 0.04 of their size with the row order or a one-ulp nudge. The Ridge head on
// rounding alone is the intercept alone.
TEST(ZadSweepEntries, FixedFitServesTheCountsTheChainsOutputHolds) {
  const Descriptor chain = describe({{op(QMX_OPERATOR_DETREND, {1}), op(QMX_OPERATOR_SAVGOL_DERIVATIVE, {7, 2, 1})}});
  const struct {
    const char* name;
    double signal;
    qmx_solver_t solver;
    int32_t head;
    double param;
    const char* refusal;  // null where served
  } cases[] = {
      {"a 1e-9 signal, one component", 1e-9, QMX_SOLVER_NIPALS, 1, 1.0, nullptr},
      {"a 1e-9 signal, two components", 1e-9, QMX_SOLVER_NIPALS, 1, 2.0, "ZAD fixed fit PLS stops at component 1: "},
      {"a 1e-9 signal, three components on the rows", 1e-9, QMX_SOLVER_SIMPLS, 1, 3.0,
       "ZAD fixed fit PLS stops at component 1: "},
      {"lines alone, one component", 0.0, QMX_SOLVER_NIPALS, 1, 1.0, "ZAD fixed fit PLS stops at component 0: "},
      {"lines alone, Ridge", 0.0, QMX_SOLVER_NIPALS, 0, 0.1, nullptr},
  };
  for (const auto& c : cases) {
    // Cases with equal signal build their rows from the same arguments, so they differ only in
    // solver, head or parameter.
    const line_rows::Rows d = line_rows::lines(30, 14, c.signal, 174);
    Config config;
    config.solver = c.solver;
    const auto fit = [&](const line_rows::Rows& rows, ZadSweepResult& r) {
      qmx_context_s ctx;
      const qmx_status_t s = qmx::core::run_zad_chain_fixed_fit(
          &ctx, config, moments_test::view(rows.X, rows.n, rows.p), moments_test::view(rows.y, rows.n, 1),
          chain.chain_offsets.data(), 2, chain.op_kinds.data(), static_cast<int64_t>(chain.op_kinds.size()),
          chain.param_offsets.data(), static_cast<int64_t>(chain.param_offsets.size()), chain.params.data(),
          static_cast<int64_t>(chain.params.size()), c.head, c.param, r);
      // The message is copied into a string because ctx ends with the lambda.
      return std::make_pair(s, std::string(ctx.error));
    };
    ZadSweepResult given;
    const auto [status, message] = fit(d, given);
    // rfind with position 0 tests for a prefix, so the reason after the colon is left open. A
    // refused case has no fit to compare and skips the versions.
    if (c.refusal != nullptr) {
      EXPECT_EQ(status, QMX_STATUS_NUMERICAL_FAILURE) << c.name;
      EXPECT_EQ(message.rfind(c.refusal, 0), 0u) << c.name << ": '" << message << "'";
      continue;
    }
    ASSERT_EQ(status, QMX_STATUS_OK) << c.name << ": " << message;
    // Among the served cases only Ridge has no signal. Its coefficients must be exactly zero, not
    // merely small, which leaves the mean of y as the intercept.
    if (c.signal == 0.0) {
      double mean = 0.0;
      for (const double v : d.y) mean += v / static_cast<double>(d.n);
      for (const double b : given.input_coefficients) EXPECT_EQ(b, 0.0) << c.name;
      EXPECT_NEAR(given.intercept.at(0), mean, 1e-12) << c.name;
    }
    const std::vector<double> want = line_rows::predict(d, given.input_coefficients, given.intercept.at(0));
    const struct {
      const char* name;
      line_rows::Rows rows;
    } versions[] = {{"rows permuted within their folds", line_rows::permuted_within_folds(d)},
                    {"X nudged by one ulp", line_rows::nudged(d)}};
    for (const auto& v : versions) {
      ZadSweepResult r;
      const auto [s, m] = fit(v.rows, r);
      ASSERT_EQ(s, QMX_STATUS_OK) << c.name << ", " << v.name << ": " << m;
      // Predictions are made on the original rows d even when the fit came from permuted ones, so
      // that the two vectors line up row by row.
      const std::vector<double> got = line_rows::predict(d, r.input_coefficients, r.intercept.at(0));
      // For values near 1 an ulp is about 2e-16, already some 2e-7 of a 1e-9 signal, so those fits
      // get the looser bound. Without a signal the coefficients are zero and only the intercept
      // can move.
      EXPECT_LE(line_rows::relative_move(want, got), c.signal == 0.0 ? 1e-6 : 1e-4) << c.name << ", " << v.name;
    }
  }
}

// The PLS head's refusal of a pipeline comes from the final fit; the Ridge head ignores it.
TEST(ZadSweepEntries, FixedFitWithAPipeline) {
  const Data d(24, 8, 1, 606);
  qmx_pipeline_s* pipeline = nullptr;
  ASSERT_EQ(qmx_pipeline_create(&pipeline), QMX_STATUS_OK);
  ASSERT_EQ(qmx_pipeline_add_operator(pipeline, QMX_OPERATOR_SNV, nullptr, 0), QMX_STATUS_OK);
  Config config;
  // The config holds a bare pointer, so the pipeline must live until both fits are done and is
  // destroyed after them.
  config.pipeline = pipeline;
  const Descriptor identity = describe({{op(QMX_OPERATOR_IDENTITY)}});
  qmx_context_s ctx;
  ZadSweepResult r;
  EXPECT_EQ(fixed_fit(ctx, config, d, identity, 0, 1.0, r), QMX_STATUS_OK) << ctx.error;
  EXPECT_EQ(fixed_fit(ctx, config, d, identity, 1, 2.0, r), QMX_STATUS_UNSUPPORTED);
  EXPECT_STREQ(ctx.error, "sweep final PLS fit does not support a preprocessing pipeline");
  qmx_pipeline_destroy(pipeline);
}

}  // namespace
