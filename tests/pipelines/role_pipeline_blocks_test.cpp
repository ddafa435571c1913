// Rows in blocks: every registry row's apply taken in blocks equals the whole call, the
// pipeline's outputs equal those it gave when it applied whole matrices, and a fitted
// pipeline serves several threads.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../estimator/qmxe_cases.hpp"
#include "estimator/adapter.hpp"
#include "pipelines/role_pipeline.hpp"
#include "role_pipeline_blocks_cases.hpp"
#include "role_pipeline_blocks_golden.hpp"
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

// ---- The pipeline's outputs, as before ---------------------------------------------------

TEST(RolePipelineBlocks, BlockSizeOfTheRecipes) {
  // The row counts of the recipes sit below, at and above one block.
  EXPECT_EQ(qmx::pipeline::block_rows(kCols), kBlock);
  EXPECT_EQ(qmx::pipeline::block_rows(int64_t{1} << 20), 1);
  EXPECT_EQ(qmx::pipeline::block_rows(0), qmx::pipeline::block_rows(1));
}

// Recipes with filters, selectors, fitted and stateless transforms and every model kind,
// fitted on more and fewer rows than a block, contiguous and strided, and every apply over
// row counts around the block size: status, output bits and message as the whole-matrix
// pipeline gave them. A NaN past the first block fails with the whole call's row numbers.
TEST(RolePipelineBlocks, OutputsEqualTheWholeMatrixPipeline) {
  const std::vector<Outcome> got = outcomes();
  ASSERT_EQ(got.size(), std::size(kGolden));
  for (size_t k = 0; k < got.size(); ++k) {
    const Golden& want = kGolden[k];
    SCOPED_TRACE(want.name);
    EXPECT_EQ(got[k].name, want.name);
    EXPECT_EQ(static_cast<int>(got[k].status), want.status);
    EXPECT_EQ(got[k].hash, want.hash);
    EXPECT_EQ(got[k].message, want.message);
  }
}

// Regenerates the fixture from a build (run with --gtest_also_run_disabled_tests).
TEST(RolePipelineBlocks, DISABLED_PrintOutcomes) {
  for (const Outcome& o : outcomes()) {
    std::printf("    {\"%s\", %d, 0x%016llxull, \"%s\"},\n", o.name.c_str(), static_cast<int>(o.status),
                static_cast<unsigned long long>(o.hash), o.message.c_str());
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
    return std::vector<Outcome>{apply(reg.get(), kPredict, X.view, false, "predict"),
                                apply(reg.get(), kTransform, X.view, true, "transform"),
                                apply(cls.get(), kDecision, X.view, false, "decision"),
                                apply(cls.get(), kLabels, X.view, false, "labels")};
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
          if (got[k].status != want[k].status || got[k].hash != want[k].hash) ++mismatches[static_cast<size_t>(t)];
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
