// Rows in blocks: every registry row's apply taken in blocks equals the whole call, the
// pipeline's fits and applies in blocks equal those with every step over whole matrices,
// what a failure leaves in the output, and a fitted pipeline serves several threads.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../estimator/qmxe_cases.hpp"
#include "../estimator/selector_support.hpp"
#include "estimator/adapter.hpp"
#include "pipelines/role_pipeline.hpp"
#include "role_pipeline_blocks_cases.hpp"
#include "role_pipeline_support.hpp"

namespace role_pipeline_test::blocks {
namespace {

namespace est = qmx::estimator;

// ---- Every registry row computes each output row alone --------------------------------

struct Applied {
  qmx_status_t status = QMX_STATUS_OK;
  std::vector<double> values;
};

// One operation of a fitted estimator over `rows` rows of Q, called on blocks of `block`
// rows.
Applied apply_in_blocks(const qmx_estimator_s* e, uint64_t capability, const std::vector<double>& Q, int64_t rows,
                        int64_t cols, int64_t block) {
  int64_t width = 1;
  if (capability == est::kCapTransform) {
    qmx_estimator_transform_cols(e, &width);
  } else if (capability != est::kCapPredictLabels) {
    qmx_estimator_n_outputs(e, &width);
  }
  Applied a;
  a.values.assign(static_cast<size_t>(rows * width), -7.0);
  std::vector<int64_t> labels(static_cast<size_t>(rows), -7);
  for (int64_t first = 0; first < rows && a.status == QMX_STATUS_OK; first += block) {
    const int64_t n = std::min(block, rows - first);
    qmx_context_s ctx;
    const qmx_matrix_view_t X = rowmajor(Q.data() + first * cols, n, cols);
    const qmx_matrix_view_t out = rowmajor(a.values.data() + first * width, n, width);
    switch (capability) {
      case est::kCapTransform: a.status = qmx_estimator_transform(&ctx, e, &X, &out); break;
      case est::kCapPredict: a.status = qmx_estimator_predict(&ctx, e, &X, &out); break;
      case est::kCapDecisionFunction: a.status = qmx_estimator_decision_function(&ctx, e, &X, &out); break;
      case est::kCapPredictProba: a.status = qmx_estimator_predict_proba(&ctx, e, &X, &out); break;
      default: a.status = qmx_estimator_predict_labels(&ctx, e, &X, labels.data() + first, n); break;
    }
  }
  if (capability == est::kCapPredictLabels) a.values.assign(labels.begin(), labels.end());
  return a;
}

// The pipeline passes blocks through every step, which holds only where a method computes
// each output row from that input row and its fitted state alone, with the same arithmetic
// at any row count. Every method that can be a pipeline step is fitted as the export tests
// fit it (their table holds every serializable method) and each of its applies is taken
// whole and in blocks of 1, 7, 46 and 64 rows of 150: bit for bit the same.
TEST(RolePipelineBlocks, EveryStepMethodAppliesRowByRow) {
  const qmxe_cases::FitData data = qmxe_cases::make_fit_data();
  const int64_t rows = 150, cols = data.cols;
  std::vector<double> Q = estimator_test::spectra(rows, cols);
  for (size_t k = 0; k < Q.size(); ++k) Q[k] = 0.9 * Q[k] + 0.05 + 0.001 * static_cast<double>(k % 13);
  constexpr uint32_t kStepRoles = est::kRoleTransformer | est::kRoleSelector | est::kRoleRegressor |
                                  est::kRoleClassifier;
  std::vector<std::string> covered;
  for (const qmxe_cases::Case& c : qmxe_cases::cases()) {
    if ((est::kMethods[est::method_index(c.id)].roles & kStepRoles) == 0) continue;
    SCOPED_TRACE(c.id);
    qmx_context_s ctx;
    qmx_estimator_s* raw = nullptr;
    ASSERT_EQ(qmxe_cases::fit_case(&ctx, c, data, &raw), QMX_STATUS_OK) << ctx.error;
    const EstimatorPtr e(raw);
    int32_t index = 0;
    uint64_t caps = 0;
    ASSERT_EQ(qmx_estimator_info(e.get(), &index, &caps), QMX_STATUS_OK);
    int applies = 0;
    for (const uint64_t op : {est::kCapTransform, est::kCapPredict, est::kCapDecisionFunction, est::kCapPredictProba,
                              est::kCapPredictLabels}) {
      if ((caps & op) == 0) continue;
      ++applies;
      const Applied whole = apply_in_blocks(e.get(), op, Q, rows, cols, rows);
      EXPECT_EQ(whole.status, QMX_STATUS_OK) << "capability " << op;
      for (const int64_t block : {1, 7, 46, 64}) {
        const Applied parts = apply_in_blocks(e.get(), op, Q, rows, cols, block);
        EXPECT_EQ(parts.status, whole.status) << "capability " << op << ", blocks of " << block;
        EXPECT_EQ(std::memcmp(parts.values.data(), whole.values.data(), whole.values.size() * sizeof(double)), 0)
            << "capability " << op << ", blocks of " << block;
      }
    }
    EXPECT_GT(applies, 0);
    covered.emplace_back(c.id);
  }
  // Every row that can be a pipeline step was walked.
  for (int32_t i = 0; i < est::method_count(); ++i) {
    const est::MethodSpec& row = est::kMethods[i];
    if (row.kind == est::kKindProcedure || (row.roles & kStepRoles) == 0) continue;
    EXPECT_NE(std::find(covered.begin(), covered.end(), row.method_id), covered.end()) << row.method_id;
  }
}

// ---- Which steps a fit runs on the first block -------------------------------------------

// A transformer whose adapter says its fit reads the width of X alone is fitted on the first
// block of its input. The adapters that say so are those of the thirty stateless transforms,
// no more and no fewer, and each of them makes the same state from other rows of that width.
TEST(RolePipelineBlocks, OnlyTheStatelessTransformsAreFittedOnTheFirstBlock) {
  const std::set<std::string> stateless = {
      "preprocessing.baselines.airpls",
      "preprocessing.baselines.arpls",
      "preprocessing.baselines.asls",
      "preprocessing.baselines.beads",
      "preprocessing.baselines.detrend",
      "preprocessing.baselines.iasls",
      "preprocessing.baselines.imodpoly",
      "preprocessing.baselines.modpoly",
      "preprocessing.baselines.rolling_ball",
      "preprocessing.baselines.snip",
      "preprocessing.derivatives.first_derivative",
      "preprocessing.derivatives.second_derivative",
      "preprocessing.derivatives.norris_williams",
      "preprocessing.derivatives.savitzky_golay",
      "preprocessing.smoothing.gaussian",
      "preprocessing.scatter.snv",
      "preprocessing.scatter.robust_snv",
      "preprocessing.scatter.local_snv",
      "preprocessing.scatter.area_normalization",
      "preprocessing.signal_conversion.to_absorbance",
      "preprocessing.signal_conversion.from_absorbance",
      "preprocessing.signal_conversion.kubelka_munk",
      "preprocessing.signal_conversion.percent_to_fraction",
      "preprocessing.signal_conversion.fraction_to_percent",
      "preprocessing.resampling.crop",
      "preprocessing.resampling.resample_transformer",
      "preprocessing.wavelets.haar",
      "preprocessing.wavelets.wavelet",
      "preprocessing.wavelets.wavelet_denoise",
      "preprocessing.wavelets.wavelet_features",
  };
  size_t answered = 0;
  for (int32_t i = 0; i < est::method_count(); ++i) {
    const est::MethodSpec& row = est::kMethods[i];
    if (row.kind == est::kKindProcedure) continue;
    const bool width_only = row.make(row)->fit_reads_width_only();
    EXPECT_EQ(width_only, stateless.count(row.method_id) == 1) << row.method_id;
    if (width_only) ++answered;
  }
  EXPECT_EQ(answered, stateless.size());

  // Five other rows of other values: the same exported state.
  const qmxe_cases::FitData data = qmxe_cases::make_fit_data();
  qmxe_cases::FitData other = qmxe_cases::make_fit_data(5, data.cols);
  for (double& v : other.X) v = 0.7 * v + 0.2;
  size_t compared = 0;
  for (const qmxe_cases::Case& c : qmxe_cases::cases()) {
    if (stateless.count(c.id) == 0) continue;
    SCOPED_TRACE(c.id);
    qmx_context_s ctx;
    qmx_estimator_s* raw = nullptr;
    ASSERT_EQ(qmxe_cases::fit_case(&ctx, c, data, &raw), QMX_STATUS_OK) << ctx.error;
    const EstimatorPtr all_rows(raw);
    ASSERT_EQ(qmxe_cases::fit_case(&ctx, c, other, &raw), QMX_STATUS_OK) << ctx.error;
    const EstimatorPtr few_rows(raw);
    EXPECT_EQ(selector_test::export_bytes(all_rows.get()), selector_test::export_bytes(few_rows.get()));
    ++compared;
  }
  EXPECT_EQ(compared, stateless.size());
}

// ---- The pipeline's outputs, in blocks and over whole matrices ---------------------------

TEST(RolePipelineBlocks, BlockSizeOfTheRecipes) {
  // The row counts of the recipes sit below, at and above one block.
  EXPECT_EQ(qmx::pipeline::block_rows(kCols), kBlock);
  EXPECT_EQ(qmx::pipeline::block_rows(int64_t{1} << 20), 1);
  EXPECT_EQ(qmx::pipeline::block_rows(0), qmx::pipeline::block_rows(1));
}

// Recipes with filters, selectors, fitted and stateless transforms and every model kind,
// fitted on more and fewer rows than a block, contiguous and strided, and every apply over
// row counts around the block size: the fitted states, statuses, output bits and messages
// with rows in blocks are those of the same calls with every step over whole matrices. A NaN
// past the first block fails with the whole call's row numbers.
TEST(RolePipelineBlocks, FitsAndAppliesEqualTheWholeMatrixRoad) {
  const std::vector<Outcome> blocks = outcomes(Rows::kBlocks);
  const std::vector<Outcome> whole = outcomes(Rows::kWhole);
  ASSERT_EQ(blocks.size(), whole.size());
  int failures = 0;
  for (size_t k = 0; k < whole.size(); ++k) {
    SCOPED_TRACE(whole[k].name);
    EXPECT_EQ(blocks[k].name, whole[k].name);
    EXPECT_EQ(blocks[k].status, whole[k].status);
    EXPECT_EQ(blocks[k].message, whole[k].message);
    // Bit for bit; a mismatch names its first differing byte rather than printing both.
    ASSERT_EQ(blocks[k].bytes.size(), whole[k].bytes.size());
    const auto differ = std::mismatch(blocks[k].bytes.begin(), blocks[k].bytes.end(), whole[k].bytes.begin());
    EXPECT_EQ(differ.first, blocks[k].bytes.end()) << "first difference at byte "
                                                   << differ.first - blocks[k].bytes.begin();
    if (whole[k].clean) {
      EXPECT_EQ(whole[k].status, QMX_STATUS_OK) << whole[k].message;
    }
    if (whole[k].status != QMX_STATUS_OK) ++failures;
  }
  // The bad rows make some fits and applies fail, so the failure road is compared too.
  EXPECT_GT(failures, 0);
}

// After a failure the output holds no result. A refusal of the arguments (unfitted, an X of
// another width, an output of other rows or a label count that differs) leaves it untouched;
// a step that fails on a row past the first block, be it a transformer or the final model,
// answers as the call over whole matrices does and writes nothing outside the output's
// elements.
TEST(RolePipelineBlocks, WhatAFailureLeavesInTheOutput) {
  const struct {
    size_t recipe;
    Op op;
  } cases[] = {
      {2, kTransform}, {2, kPredict},  // the standard scaling refuses the NaN
      {4, kDecision},  {4, kLabels},   // MSC fails on it
      {5, kProba},     {0, kPredict},  // the final model refuses it
  };
  const std::vector<double> train = spectra(kFitRows, 0);
  std::vector<double> bad = spectra(kFitRows, 500);
  bad[100 * kCols + 321] = std::nan("");
  const qmx_matrix_view_t bad_view = rowmajor(bad.data(), kFitRows, kCols);
  const qmx_matrix_view_t clean = rowmajor(train.data(), kFitRows, kCols);
  // The columns but the last: another width over the same rows.
  qmx_matrix_view_t narrow = clean;
  narrow.cols = kCols - 1;
  constexpr double kUnwritten = -12345.0, kGap = -1.0;
  constexpr int64_t kUnwrittenLabel = -12345;
  // Calls op into an output of `rows` x `cols` (strided, its gaps kGap) or `rows` labels (with
  // a guard on each side), every element kUnwritten before.
  struct Left {
    qmx_status_t status;
    std::string message;
    bool untouched;     // every element of the output still kUnwritten
    bool outside_kept;  // nothing written beside the output's elements
  };
  const auto call = [&](const qmx_role_pipeline_s* p, Op op, const qmx_matrix_view_t& X, int64_t rows,
                        int64_t cols) {
    qmx_context_s ctx;
    Left left{};
    if (op == kLabels) {
      std::vector<int64_t> labels(static_cast<size_t>(rows + 2), kUnwrittenLabel);
      left.status = qmx_role_pipeline_predict_labels(&ctx, p, &X, labels.data() + 1, static_cast<uint64_t>(rows));
      left.untouched =
          std::all_of(labels.begin() + 1, labels.end() - 1, [&](int64_t v) { return v == kUnwrittenLabel; });
      left.outside_kept = labels.front() == kUnwrittenLabel && labels.back() == kUnwrittenLabel;
      left.message = ctx.error;
      return left;
    }
    Laid out = lay(std::vector<double>(static_cast<size_t>(rows * cols), kUnwritten), rows, cols, true);
    left.status = view_call(op).exported(&ctx, p, &X, &out.view);
    left.message = ctx.error;
    std::vector<bool> inside(out.storage.size(), false);
    left.untouched = true;
    for (int64_t i = 0; i < rows; ++i) {
      for (int64_t j = 0; j < cols; ++j) {
        inside[static_cast<size_t>(i * out.view.row_stride + j * out.view.col_stride)] = true;
        left.untouched = left.untouched && core_at(out.view, i, j) == kUnwritten;
      }
    }
    left.outside_kept = true;
    for (size_t k = 0; k < inside.size(); ++k) {
      left.outside_kept = left.outside_kept && (inside[k] || out.storage[k] == kGap);
    }
    return left;
  };
  for (const auto& c : cases) {
    const Recipe& r = recipes()[c.recipe];
    SCOPED_TRACE(std::string(r.name) + ", " + kOpNames[c.op]);
    const PipelinePtr unfitted = make(r.steps);
    const PipelinePtr p = make(r.steps);
    qmx_context_s ctx;
    ASSERT_EQ(fit(ctx, p.get(), r, kFitRows, false, train), QMX_STATUS_OK) << ctx.error;
    uint64_t width = 0;
    if (c.op == kTransform) {
      ASSERT_EQ(qmx_role_pipeline_transform_cols(p.get(), &width), QMX_STATUS_OK);
    } else if (c.op != kLabels) {
      ASSERT_EQ(qmx_role_pipeline_n_outputs(p.get(), &width), QMX_STATUS_OK);
    }
    const auto cols = static_cast<int64_t>(width);

    const Outcome whole = apply(p.get(), c.op, bad_view, false, "", Rows::kWhole);
    ASSERT_NE(whole.status, QMX_STATUS_OK);
    const Left failed = call(p.get(), c.op, bad_view, kFitRows, cols);
    EXPECT_EQ(failed.status, whole.status);
    EXPECT_EQ(failed.message, whole.message);
    EXPECT_TRUE(failed.outside_kept);

    const struct {
      const char* name;
      const qmx_role_pipeline_s* pipeline;
      const qmx_matrix_view_t* X;
      int64_t rows;
      qmx_status_t status;
    } refusals[] = {
        {"unfitted", unfitted.get(), &clean, kFitRows, QMX_STATUS_NOT_FITTED},
        {"X of another width", p.get(), &narrow, kFitRows, QMX_STATUS_SHAPE_MISMATCH},
        {"output of one row less", p.get(), &clean, kFitRows - 1, QMX_STATUS_SHAPE_MISMATCH},
    };
    for (const auto& refusal : refusals) {
      const Left left = call(refusal.pipeline, c.op, *refusal.X, refusal.rows, cols);
      EXPECT_EQ(left.status, refusal.status) << refusal.name << ": " << left.message;
      EXPECT_TRUE(left.untouched) << refusal.name;
      EXPECT_TRUE(left.outside_kept) << refusal.name;
    }
    // The failures changed nothing: the same clean rows still succeed.
    EXPECT_EQ(call(p.get(), c.op, clean, kFitRows, cols).status, QMX_STATUS_OK);
  }
}

// The block runner hands its sink every row once, in blocks of the block size, and writes
// the last state's output straight into the caller's rows.
TEST(RolePipelineBlocks, RunnerVisitsEveryRowOnceInBlocks) {
  const PipelinePtr p = make(recipes()[0].steps);
  const std::vector<double> train = spectra(kFitRows, 0);
  qmx_context_s ctx;
  ASSERT_EQ(fit(ctx, p.get(), recipes()[0], kFitRows, false, train), QMX_STATUS_OK) << ctx.error;
  const std::vector<const qmx_estimator_s*> chain = {p->states[0].get(), p->states[1].get()};
  const Laid X = lay(train, kFitRows, kCols, true);
  std::vector<double> whole(static_cast<size_t>(kFitRows * kCols)), blocked(whole.size());
  const qmx_matrix_view_t whole_view = rowmajor(whole.data(), kFitRows, kCols);
  ASSERT_EQ(qmx_role_pipeline_transform(&ctx, p.get(), &X.view, &whole_view), QMX_STATUS_OK) << ctx.error;
  for (const bool into_out : {true, false}) {
    SCOPED_TRACE(into_out ? "into the output" : "through the sink");
    std::fill(blocked.begin(), blocked.end(), 0.0);
    const qmx_matrix_view_t out = rowmajor(blocked.data(), kFitRows, kCols);
    std::vector<std::pair<int64_t, int64_t>> seen;
    const auto sink = [&](const qmx_matrix_view_t& block, int64_t first) {
      seen.emplace_back(first, block.rows);
      if (!into_out) {
        for (int64_t i = 0; i < block.rows; ++i) {
          for (int64_t j = 0; j < kCols; ++j) blocked[(first + i) * kCols + j] = core_at(block, i, j);
        }
      }
      return QMX_STATUS_OK;
    };
    ASSERT_EQ(qmx::pipeline::run_blocks(&ctx, chain.data(), chain.size(), X.view, into_out ? &out : nullptr, sink),
              QMX_STATUS_OK);
    const std::vector<std::pair<int64_t, int64_t>> want = {{0, 46}, {46, 46}, {92, 46}, {138, 5}};
    EXPECT_EQ(seen, want);
    EXPECT_EQ(std::memcmp(blocked.data(), whole.data(), whole.size() * sizeof(double)), 0);
  }
}

// The fitted pipeline is only read: threads that share it, each with its own context,
// predict, transform and label rows spanning several blocks and get one thread's results.
TEST(RolePipelineBlocks, ThreadsShareAFittedPipeline) {
  const std::vector<double> train = spectra(kFitRows, 0);
  const std::vector<double> query = spectra(kFitRows, 500);
  const Laid X = lay(query, kFitRows, kCols, true);
  const Recipe& regression = recipes()[0];
  const Recipe& classification = recipes()[4];
  const PipelinePtr reg = make(regression.steps), cls = make(classification.steps);
  qmx_context_s ctx;
  ASSERT_EQ(fit(ctx, reg.get(), regression, kFitRows, false, train), QMX_STATUS_OK) << ctx.error;
  ASSERT_EQ(fit(ctx, cls.get(), classification, kFitRows, false, train), QMX_STATUS_OK) << ctx.error;
  const auto run_all = [&] {
    return std::vector<Outcome>{apply(reg.get(), kPredict, X.view, false, "predict", Rows::kBlocks),
                                apply(reg.get(), kTransform, X.view, true, "transform", Rows::kBlocks),
                                apply(cls.get(), kDecision, X.view, false, "decision", Rows::kBlocks),
                                apply(cls.get(), kLabels, X.view, false, "labels", Rows::kBlocks)};
  };
  const std::vector<Outcome> want = run_all();
  for (const Outcome& o : want) ASSERT_EQ(o.status, QMX_STATUS_OK) << o.name << ": " << o.message;
  constexpr int kThreads = 2, kRounds = 4;
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        const std::vector<Outcome> got = run_all();
        for (size_t k = 0; k < got.size(); ++k) {
          if (got[k].status != want[k].status || got[k].bytes != want[k].bytes) ++mismatches[static_cast<size_t>(t)];
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[static_cast<size_t>(t)], 0) << "thread " << t;
}

// An output that shares X's memory cannot take blocks (a block's output would overwrite rows
// not yet read): the whole road answers, as before.
TEST(RolePipelineBlocks, OutputInXsMemoryTakesTheWholeRoad) {
  const Recipe& r = recipes()[0];
  const PipelinePtr p = make(r.steps);
  const std::vector<double> train = spectra(kFitRows, 0);
  qmx_context_s ctx;
  ASSERT_EQ(fit(ctx, p.get(), r, kFitRows, false, train), QMX_STATUS_OK) << ctx.error;
  std::vector<double> want(train.size());
  const qmx_matrix_view_t X = rowmajor(train.data(), kFitRows, kCols);
  const qmx_matrix_view_t separate = rowmajor(want.data(), kFitRows, kCols);
  ASSERT_EQ(qmx_role_pipeline_transform(&ctx, p.get(), &X, &separate), QMX_STATUS_OK) << ctx.error;
  // In place, and one row further on, where each block's output would overwrite the first
  // row of the next block of X.
  for (const int64_t shift : {0, 1}) {
    std::vector<double> storage(train.size() + kCols);
    std::copy(train.begin(), train.end(), storage.begin());
    const qmx_matrix_view_t in = rowmajor(storage.data(), kFitRows, kCols);
    const qmx_matrix_view_t out = rowmajor(storage.data() + shift * kCols, kFitRows, kCols);
    ASSERT_EQ(qmx_role_pipeline_transform(&ctx, p.get(), &in, &out), QMX_STATUS_OK) << ctx.error;
    EXPECT_EQ(std::memcmp(out.data, want.data(), want.size() * sizeof(double)), 0) << "shift " << shift;
  }
}

// A step whose fit reads only the width is fitted on the first block of its input; when it
// refuses, the pipeline answers with the step's own refusal on its whole input, labelled, and
// is left unfitted. The refusing step (a crop that keeps no column) sits behind a learned
// transform and behind stateless ones, with training rows beyond one block and within it.
TEST(RolePipelineBlocks, RefusalOfAFitOnTheFirstBlockIsTheWholeFitsRefusal) {
  const StepSpec keeps_nothing{"preprocessing.resampling.crop", {{"start", 650}, {"end", 690}}};
  const StepSpec ridge{"models.regularized.ridge", {{"alpha", 0.3}}};
  const struct {
    std::vector<StepSpec> steps;
    int64_t width;  // the columns the refusing step sees
    const char* label;
  } cases[] = {
      {{{"preprocessing.scaling.standard_scale"},
        {"preprocessing.resampling.crop", {{"start", 50}, {"end", 630}}},
        keeps_nothing,
        ridge},
       580,
       "step 2 (preprocessing.resampling.crop): "},
      {{{"preprocessing.scatter.snv"},
        {"preprocessing.derivatives.savitzky_golay", {{"window_length", 11}, {"polyorder", 2}}},
        {"preprocessing.resampling.crop", {{"start", 100}, {"end", 700}}},
        keeps_nothing,
        ridge},
       600,
       "step 3 (preprocessing.resampling.crop): "},
  };
  const std::vector<double> train = spectra(kFitRows, 0);
  for (const auto& c : cases) {
    // The step's own refusal, fitted alone on a whole matrix of the width it would see.
    qmx_context_s alone_ctx;
    const ParamsPtr params = make_params(keeps_nothing.id, keeps_nothing.settings);
    qmx_estimator_s* alone = nullptr;
    ASSERT_EQ(qmx_estimator_create(&alone_ctx, keeps_nothing.id, params.get(), &alone), QMX_STATUS_OK);
    const std::vector<double> whole(static_cast<size_t>(kFitRows * c.width), 0.25);
    const qmx_matrix_view_t wv = rowmajor(whole.data(), kFitRows, c.width);
    const qmx_fit_inputs_v1_t alone_in = inputs_for(&wv);
    const qmx_status_t want = qmx_estimator_fit(&alone_ctx, alone, &alone_in);
    qmx_estimator_destroy(alone);
    ASSERT_NE(want, QMX_STATUS_OK);
    const std::string want_message = std::string(c.label) + alone_ctx.error;

    const PipelinePtr p = make(c.steps);
    const Recipe r{"refusing", c.steps, false, {}};
    for (const int64_t rows : {kFitRows, int64_t{30}}) {
      SCOPED_TRACE(std::string(c.label) + std::to_string(rows) + " rows");
      qmx_context_s ctx;
      std::string message;
      EXPECT_EQ(fit(ctx, p.get(), r, rows, false, train, &message), want);
      EXPECT_EQ(message, want_message);
      int32_t fitted = 1;
      EXPECT_EQ(qmx_role_pipeline_is_fitted(p.get(), &fitted), QMX_STATUS_OK);
      EXPECT_EQ(fitted, 0);
    }
  }
}

}  // namespace
}  // namespace role_pipeline_test::blocks
