// The sweep runs: the moment sweep's and the ZAD searches' containers against the records
// their cores fill, the entries that always exist, the cross-validation shortcut's own checks
// and its errors against scikit-learn, and the chain descriptors of the preset banks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "capi/sweep_packing.hpp"
#include "capi_test_support.hpp"
#include "core/config.hpp"
#include "core/context.hpp"
#include "fixtures/capi_model_selection_ref.hpp"
#include "sweep/moment_sweep.hpp"
#include "zad/zad_sweep.hpp"

namespace {

using capi_test::expect_matrix;
using capi_test::int_vector;
using capi_test::matrix;
using capi_test::ResultPtr;
using capi_test::scalar;
using qmx::core::Config;
using qmx::core::Context;
using qmx::core::SweepResult;
using qmx::core::ZadSweepResult;
namespace ref = capi_model_selection_ref;

// How many entries of each kind a container holds.
struct KindCounts {
  int matrices = 0, int32_vectors = 0, int64_vectors = 0, scalars = 0;
  // Lets one EXPECT_EQ compare the four counts together.
  bool operator==(const KindCounts&) const = default;
};

// Tallies the container's entries by kind. Lookups by name cannot notice a surplus entry, so the
// tests pair them with these totals.
KindCounts kind_counts(const qmx_method_result_s* r) {
  KindCounts k;
  for (const auto& [name, kind] : capi_test::entry_kinds(r)) {
    switch (kind) {
      case QMX_METHOD_RESULT_DOUBLE_MATRIX: ++k.matrices; break;
      case QMX_METHOD_RESULT_INT_VECTOR: ++k.int32_vectors; break;
      case QMX_METHOD_RESULT_INT64_VECTOR: ++k.int64_vectors; break;
      // Whatever is not one of the three array kinds counts as a scalar.
      default: ++k.scalars; break;
    }
  }
  return k;
}

// ---------------------------------------------------------------- the moment sweep

class SweepRun : public capi_test::FitTest {
 protected:
  SweepRun() : FitTest(30, 8, 5511, 2) {}
  // One id per sample, six samples in each of five folds. The second half runs the cycle backwards
  // (row 15 is in fold 4), so neither i % 5 nor contiguous blocks would reproduce the assignment.
  std::vector<int32_t> folds = std::vector<int32_t>{0, 1, 2, 3, 4, 0, 1, 2, 3, 4, 0, 1, 2, 3, 4,
                                                    4, 3, 2, 1, 0, 4, 3, 2, 1, 0, 4, 3, 2, 1, 0};
  // Each lambda is one ridge candidate and each component count below one PLS candidate: 3 + 3 = 6
  // rows in the score table.
  std::vector<double> lambdas{0.05, 1.0, 30.0};
  std::vector<int32_t> counts{1, 2, 3};

  // Runs the sweep through the C entry. The cv argument is 0 because the fold ids already
  // determine the folds.
  qmx_status_t run(const Config& c, qmx_method_result_s** out) {
    return qmx_model_selection_sweep_run(&ctx, &c, &X, &Y, 0, folds.data(), static_cast<int64_t>(folds.size()),
                                         lambdas.data(), 3, counts.data(), 3, 3, out);
  }
  // Runs the core sweep directly with the arguments of run(), giving the record that the container
  // must mirror. It uses its own Context, so the fixture's error text stays untouched. The check
  // is an EXPECT because a fatal assertion cannot be used in a function that returns a value.
  SweepResult record(const Config& c) {
    SweepResult s;
    Context core_ctx;
    EXPECT_EQ(qmx::core::run_moment_sweep(&core_ctx, c, X, Y, 0, folds.data(), static_cast<int64_t>(folds.size()),
                                          lambdas.data(), 3, counts.data(), 3, 3, s),
              QMX_STATUS_OK)
        << core_ctx.error;
    return s;
  }
};

TEST_F(SweepRun, ContainerHoldsTheWholeRecord) {
  ResultPtr r;
  ASSERT_EQ(run(config, r.out()), QMX_STATUS_OK) << ctx.error;
  const SweepResult s = record(config);
  const int64_t n = s.n_samples, p = s.n_features;
  // Eight matrices and the fold ids are checked by name below; the totals also catch an entry that
  // nobody asks for.
  EXPECT_EQ(kind_counts(r.get()), (KindCounts{8, 1, 0, 41}));
  expect_matrix(r.get(), "candidate_scores", s.candidate_scores, 6, 4);
  expect_matrix(r.get(), "oof_predictions", s.oof_predictions, n, 1);
  expect_matrix(r.get(), "predictions", s.predictions, n, 1);
  expect_matrix(r.get(), "coefficients", s.coefficients, p, 1);
  expect_matrix(r.get(), "intercept", s.intercept, 1, 1);
  expect_matrix(r.get(), "x_mean", s.x_mean, 1, p);
  expect_matrix(r.get(), "x_scale", s.x_scale, 1, p);
  expect_matrix(r.get(), "y_mean", s.y_mean, 1, 1);
  EXPECT_EQ(int_vector(r.get(), "fold_ids"), folds);
  // An int32 vector, not an int64 one.
  const int64_t* i64 = nullptr;
  int64_t len = 0;
  EXPECT_EQ(qmx_method_result_get_int64_vector(r.get(), "fold_ids", &i64, &len), QMX_STATUS_INVALID_ARGUMENT);

  // Scalars are read back as doubles, so integer fields are cast before comparing. The literals do
  // not depend on the record: 6 candidates, and cv 5 counted from the ids although 0 was passed.
  const std::pair<const char*, double> echoes[] = {
      {"selected_candidate_id", static_cast<double>(s.selected_candidate_id)},
      {"selected_head_id", s.selected_head_id},
      {"selected_param", s.selected_param},
      {"selected_cv_rmse", s.selected_cv_rmse},
      {"n_candidates", 6.0},
      {"score_only", 0.0},
      {"cv", 5.0},
      {"n_samples", static_cast<double>(n)},
      {"n_features", static_cast<double>(p)},
      {"n_targets", 1.0},
  };
  for (const auto& [name, value] : echoes) EXPECT_EQ(scalar(r.get(), name), value) << name;
  // The table pairs each counter's name with a pointer to its member, so a counter added to the
  // table is checked here without an edit.
  for (const auto& c : qmx::core::kSweepCounters) {
    EXPECT_EQ(scalar(r.get(), c.name), static_cast<double>(s.*c.field)) << c.name;
  }
  // Guards against the loop above passing merely because container and record both hold zeros: at
  // least one moment path must have run.
  EXPECT_GT(scalar(r.get(), "n_ridge_moment_cv_fits") + scalar(r.get(), "n_pls_moment_cv_fits"), 0.0);
}

TEST_F(SweepRun, ScoreOnlyLeavesTheModelEntriesEmpty) {
  // Works on a copy, so the fixture's configuration keeps its mode.
  Config score_only = config;
  score_only.zad_score_only = 1;
  ResultPtr r;
  ASSERT_EQ(run(score_only, r.out()), QMX_STATUS_OK) << ctx.error;
  EXPECT_EQ(scalar(r.get(), "score_only"), 1.0);
  EXPECT_EQ(matrix(r.get(), "candidate_scores").rows, 6);
  EXPECT_EQ(matrix(r.get(), "candidate_scores").cols, 4);
  for (const char* name : {"oof_predictions", "predictions", "coefficients", "intercept", "x_mean", "x_scale",
                           "y_mean"}) {
    // The names stay present with a 0 x 0 shape, so a reader can look them up without knowing
    // which mode produced the container.
    expect_matrix(r.get(), name, {}, 0, 0);
  }
  EXPECT_EQ(kind_counts(r.get()), (KindCounts{8, 1, 0, 41}));
}

// A record with nothing in it (no run makes one) still yields every entry: the candidate
// table (0, 4), every other matrix 0 x 0, the fresh selection and zero counters.
TEST(SweepPacking, EmptyRecordsKeepEveryEntry) {
  {
    SweepResult s;
    qmx_method_result_s r;
    qmx::capi::pack_sweep_result(r, s);
    EXPECT_EQ(kind_counts(&r), (KindCounts{8, 1, 0, 41}));
    // The column count survives without rows, so the table's width does not depend on how many
    // candidates there are.
    expect_matrix(&r, "candidate_scores", {}, 0, 4);
    for (const char* name : {"oof_predictions", "predictions", "coefficients", "intercept", "x_mean", "x_scale",
                             "y_mean"}) {
      expect_matrix(&r, name, {}, 0, 0);
    }
    EXPECT_EQ(scalar(&r, "selected_candidate_id"), -1.0);
    // -1 cannot be mistaken for a real head, since 0 is Ridge and 1 is PLS.
    EXPECT_EQ(scalar(&r, "selected_head_id"), -1.0);
  }
  {
    ZadSweepResult s;
    qmx_method_result_s r;
    qmx::capi::pack_zad_sweep_result(r, s);
    EXPECT_EQ(kind_counts(&r), (KindCounts{10, 5, 0, 54}));
    expect_matrix(&r, "candidate_scores", {}, 0, 5);
    // A row vector whose length is the number of parameters: with none it is 1 x 0, unlike the 0 x
    // 0 of the missing model entries.
    expect_matrix(&r, "chain_params", {}, 1, 0);
    for (const char* name : {"oof_predictions", "predictions", "coefficients", "input_coefficients", "intercept",
                             "x_mean", "x_scale", "y_mean"}) {
      expect_matrix(&r, name, {}, 0, 0);
    }
    EXPECT_EQ(scalar(&r, "selected_sweep_candidate_id"), -1.0);
  }
}

// A record whose vector disagrees with its sizes is a fault of the producer, not a container.
TEST(SweepPacking, InconsistentRecordIsRefused) {
  SweepResult s;
  s.n_samples = 3;
  s.n_targets = 1;
  // Three samples x one target call for three predictions, and the record carries two.
  s.predictions = {1.0, 2.0};
  qmx_method_result_s r;
  EXPECT_THROW(qmx::capi::pack_sweep_result(r, s), std::logic_error);
}

// ---------------------------------------------------------------- cross-validation

struct CvCase {
  const char* name;
  // Pointer and count are separate fields so that a case can make them contradict each other.
  const int32_t* fold_ids;
  int64_t n_fold_ids;
  const int32_t* grid;
  int64_t n_grid;
  const char* message;
};

TEST_F(SweepRun, CrossValidationChecksItsArrays) {
  const int32_t ids[3] = {0, 1, 0};
  const int32_t grid[2] = {1, 2};
  // Negative counts are refused first: ids with -3 report the negative count, not the
  // inconsistency, and a null grid with -1 reports it rather than an empty grid. The ids need
  // pointer and count to agree; the grid needs both a pointer and at least one entry.
  const CvCase cases[] = {
      {"ids with count 0", ids, 0, grid, 2, "inconsistent fold_ids length in qmx_pls_cross_validate"},
      {"no ids with count 3", nullptr, 3, grid, 2, "inconsistent fold_ids length in qmx_pls_cross_validate"},
      {"negative fold count", nullptr, -1, grid, 2, "negative length/count in qmx_pls_cross_validate"},
      {"negative grid count", nullptr, 0, nullptr, -1, "negative length/count in qmx_pls_cross_validate"},
      {"negative before inconsistent", ids, -3, grid, 2, "negative length/count in qmx_pls_cross_validate"},
      {"no grid", nullptr, 0, nullptr, 2, "empty component_grid in qmx_pls_cross_validate"},
      {"grid of none", nullptr, 0, grid, 0, "empty component_grid in qmx_pls_cross_validate"},
  };
  for (const CvCase& c : cases) {
    // Without this, the message of the previous case could satisfy the next one.
    ctx.clear_error();
    // A non-null marker that is never dereferenced; finding null afterwards proves that the call
    // itself cleared the output.
    qmx_method_result_s* out = reinterpret_cast<qmx_method_result_s*>(uintptr_t{0x1});
    EXPECT_EQ(qmx_pls_cross_validate(&ctx, &config, &X, &Y, c.fold_ids, c.n_fold_ids, 4, c.grid, c.n_grid, &out),
              QMX_STATUS_INVALID_ARGUMENT)
        << c.name;
    EXPECT_EQ(out, nullptr) << c.name;
    EXPECT_STREQ(ctx.error, c.message) << c.name;
  }
  // Fold ids of the wrong length reach the sweep, which names itself.
  qmx_method_result_s* out = nullptr;
  // Three ids with count 3 agree with each other and so pass the shortcut's checks, but the
  // fixture has 30 samples.
  EXPECT_EQ(qmx_pls_cross_validate(&ctx, &config, &X, &Y, ids, 3, 4, grid, 2, &out), QMX_STATUS_SHAPE_MISMATCH);
  EXPECT_STREQ(ctx.error, "sweep fold_ids length must equal n_samples");
  EXPECT_EQ(out, nullptr);
}

// Reference: scikit-learn cross_val_predict(PLSRegression(a, scale=s, tol=1e-14), X, y,
// cv=PredefinedSplit(folds)), RMSE over the held-out values
// (tests/fixtures/gen_capi_model_selection.py). The configuration's scale_x and scale_y
// stand for scale=s; both centre. With ids, cv 0 lets the sweep count the folds.
TEST(PlsCrossValidate, ErrorsPerCountMatchScikitLearn) {
  const std::vector<int32_t> folds(ref::kFolds, ref::kFolds + ref::kN);
  const int32_t grid[4] = {1, 2, 3, 4};
  const struct {
    const char* name;
    int32_t scale;
    // Selects both the id array and the cv argument: either ids with cv 0, or no ids with cv 4.
    bool ids;
    const double* want;
  } cases[] = {
      {"scaled, fold ids", 1, true, ref::kCvScaled},
      {"unscaled, fold ids", 0, true, ref::kCvUnscaled},
      {"scaled, cv 4 without ids", 1, false, ref::kCvContiguousScaled},
  };
  const qmx_matrix_view_t X = capi_test::rowmajor(ref::kX, ref::kN, ref::kP);
  const qmx_matrix_view_t Y = capi_test::rowmajor(ref::kY, ref::kN, 1);
  for (const auto& c : cases) {
    Config config;
    config.scale_x = config.scale_y = c.scale;
    Context ctx;
    ResultPtr r;
    ASSERT_EQ(qmx_pls_cross_validate(&ctx, &config, &X, &Y, c.ids ? folds.data() : nullptr, c.ids ? ref::kN : 0,
                                     c.ids ? 0 : 4, grid, 4, r.out()),
              QMX_STATUS_OK)
        << c.name << ": " << ctx.error;
    const capi_test::Matrix table = matrix(r.get(), "candidate_scores");
    ASSERT_EQ(table.rows, 4) << c.name;
    for (int64_t k = 0; k < 4; ++k) {
      // The table is row-major with four columns: 1 holds the head, 2 the component count and 3
      // the error. For the third count, k = 2, these are cells 9, 10 and 11.
      EXPECT_EQ(table.data[k * 4 + 1], 1.0) << c.name << ": the PLS head alone";
      EXPECT_EQ(table.data[k * 4 + 2], grid[k]) << c.name;
      // The head and the count are exact small integers, but the error comes from a different
      // implementation and needs a tolerance.
      EXPECT_NEAR(table.data[k * 4 + 3], c.want[k], 1e-8) << c.name << ", " << grid[k] << " components";
    }
    EXPECT_EQ(scalar(r.get(), "cv"), c.ids ? 5.0 : 4.0) << c.name;
    const std::vector<int32_t> used = int_vector(r.get(), "fold_ids");
    for (int64_t i = 0; i < ref::kN; ++i) {
      // Without ids the folds are contiguous blocks by integer division, whose sizes differ by at
      // most one. Ten rows, for example, would give 0 0 0 1 1 2 2 2 3 3.
      EXPECT_EQ(used[i], c.ids ? folds[i] : static_cast<int32_t>(i * 4 / ref::kN)) << c.name << " row " << i;
    }
  }
}

// ---------------------------------------------------------------- the ZAD searches

class ZadRun : public capi_test::FitTest {
 protected:
  ZadRun() : FitTest(24, 16, 7301, 2) {}
  std::vector<double> lambdas{0.1, 2.0};
  std::vector<int32_t> counts{1, 2};
  // Whittaker smoothing, and a Gaussian smoothing followed by a Savitzky-Golay derivative.
  std::vector<int32_t> chain_offsets{0, 1, 3}, op_kinds{QMX_OPERATOR_WHITTAKER, QMX_OPERATOR_GAUSSIAN,
                                                        QMX_OPERATOR_SAVGOL_DERIVATIVE};
  // Both offset arrays hold one entry more than the items they delimit. Chain 0 is operator 0 and
  // chain 1 is operators 1 and 2; operator 2 takes parameters 2 to 4, that is 7, 2, 1.
  std::vector<int32_t> param_offsets{0, 1, 2, 5};
  std::vector<double> chain_params{100, 1, 7, 2, 1};

  // The length of param_offsets is an argument so that a test can pass a wrong one; the fixture's
  // descriptor needs 4.
  qmx_status_t chain_sweep(qmx_method_result_s** out, int64_t n_param_offsets) {
    return qmx_model_selection_zad_chain_sweep_run(
        &ctx, &config, &X, &Y, 3, nullptr, 0, chain_offsets.data(), static_cast<int64_t>(chain_offsets.size()),
        op_kinds.data(), static_cast<int64_t>(op_kinds.size()), param_offsets.data(), n_param_offsets,
        chain_params.data(), static_cast<int64_t>(chain_params.size()), lambdas.data(), 2, counts.data(), 2, 3, out);
  }
};

TEST_F(ZadRun, ChainSweepContainerHoldsTheWholeRecord) {
  ResultPtr r;
  ASSERT_EQ(chain_sweep(r.out(), 4), QMX_STATUS_OK) << ctx.error;
  ZadSweepResult s;
  Context core_ctx;
  // The same search run directly on the core, with the lengths written out, to obtain the record
  // for comparison.
  ASSERT_EQ(qmx::core::run_zad_chain_sweep(&core_ctx, config, X, Y, 3, nullptr, 0, chain_offsets.data(), 3,
                                           op_kinds.data(), 3, param_offsets.data(), 4, chain_params.data(), 5,
                                           lambdas.data(), 2, counts.data(), 2, 3, s),
            QMX_STATUS_OK);
  const int64_t n = 24, p = 16;
  EXPECT_EQ(kind_counts(r.get()), (KindCounts{10, 5, 0, 54}));
  // Two chains, each scored with two lambdas and two component counts: 2 x (2 + 2) = 8 candidates.
  expect_matrix(r.get(), "candidate_scores", s.candidate_scores, 8, 5);
  // Compared with the caller's own array: the container must echo the descriptor it was given, as
  // it does for the offsets and operator kinds below.
  expect_matrix(r.get(), "chain_params", chain_params, 1, 5);
  expect_matrix(r.get(), "oof_predictions", s.oof_predictions, n, 1);
  expect_matrix(r.get(), "predictions", s.predictions, n, 1);
  expect_matrix(r.get(), "coefficients", s.coefficients, p, 1);
  expect_matrix(r.get(), "input_coefficients", s.input_coefficients, p, 1);
  expect_matrix(r.get(), "intercept", s.intercept, 1, 1);
  expect_matrix(r.get(), "x_mean", s.x_mean, 1, p);
  expect_matrix(r.get(), "x_scale", s.x_scale, 1, p);
  expect_matrix(r.get(), "y_mean", s.y_mean, 1, 1);
  // No ids were passed, so the expected folds are those the search built and kept in its record.
  EXPECT_EQ(int_vector(r.get(), "fold_ids"), s.fold_ids);
  EXPECT_EQ(int_vector(r.get(), "candidate_routes"), s.candidate_routes);
  EXPECT_EQ(int_vector(r.get(), "chain_offsets"), chain_offsets);
  EXPECT_EQ(int_vector(r.get(), "op_kinds"), op_kinds);
  EXPECT_EQ(int_vector(r.get(), "param_offsets"), param_offsets);
  // The profile is -1 because the chains came from the caller and not from a preset bank.
  const std::pair<const char*, double> echoes[] = {
      {"selected_candidate_id", static_cast<double>(s.selected_candidate_id)},
      {"selected_chain_id", static_cast<double>(s.selected_chain_id)},
      {"selected_sweep_candidate_id", static_cast<double>(s.selected_sweep_candidate_id)},
      {"selected_head_id", s.selected_head_id},
      {"selected_param", s.selected_param},
      {"selected_cv_rmse", s.selected_cv_rmse},
      {"n_candidates", 8.0},
      {"zad_pls_score_mode", 0.0},
      {"score_only", 0.0},
      {"n_chains", 2.0},
      {"profile", -1.0},
      {"cv", 3.0},
      {"n_samples", static_cast<double>(n)},
      {"n_features", static_cast<double>(p)},
      {"n_targets", 1.0},
  };
  for (const auto& [name, value] : echoes) EXPECT_EQ(scalar(r.get(), name), value) << name;
  for (const auto& c : qmx::core::kZadSweepCounters) {
    EXPECT_EQ(scalar(r.get(), c.name), static_cast<double>(s.*c.field)) << c.name;
  }
}

TEST_F(ZadRun, RefusalsAreTheSearchesOwn) {
  qmx_method_result_s* out = nullptr;
  // Three operators need four offsets. The array really holds four, so the understated length only
  // triggers the check and cannot cause a read past its end.
  EXPECT_EQ(chain_sweep(&out, 3), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(ctx.error, "ZAD chain sweep param_offsets length must be n_ops + 1");
  EXPECT_EQ(out, nullptr);
  // One value on each side of the valid range 0 to 1.
  for (const int32_t profile : {2, -1}) {
    EXPECT_EQ(qmx_model_selection_zad_sweep_run(&ctx, &config, &X, &Y, profile, 3, nullptr, 0, lambdas.data(), 2,
                                                counts.data(), 2, 3, &out),
              QMX_STATUS_INVALID_ARGUMENT)
        << profile;
    EXPECT_STREQ(ctx.error, "ZAD sweep profile must be 0=compact or 1=wide") << profile;
    EXPECT_EQ(out, nullptr);
  }
  // The chain arrays are all null here as well, yet the message is about the head id 2, so that
  // check comes before those on the descriptor.
  EXPECT_EQ(qmx_model_selection_zad_chain_fixed_fit_run(&ctx, &config, &X, &Y, nullptr, 0, nullptr, 0, nullptr, 0,
                                                        nullptr, 0, 2, 1.0, &out),
            QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(ctx.error, "ZAD fixed fit head_id must be 0=Ridge or 1=PLS");
  EXPECT_EQ(out, nullptr);
}

// The caller gives no descriptor; the container still describes the bank's chains.
TEST_F(ZadRun, PresetSweepDescribesTheBank) {
  Config score_only = config;
  score_only.zad_score_only = 1;
  // Pairs each profile with the size of its bank: 12 chains for compact, 31 for wide.
  for (const auto& [profile, chains] : {std::pair{0, 12}, std::pair{1, 31}}) {
    ResultPtr r;
    // One lambda and no component counts leave one candidate per chain, which is why n_candidates
    // equals the chain count below.
    ASSERT_EQ(qmx_model_selection_zad_sweep_run(&ctx, &score_only, &X, &Y, profile, 3, nullptr, 0, lambdas.data(), 1,
                                                nullptr, 0, 1, r.out()),
              QMX_STATUS_OK)
        << profile << ": " << ctx.error;
    const std::vector<int32_t> offsets = int_vector(r.get(), "chain_offsets");
    const std::vector<int32_t> kinds = int_vector(r.get(), "op_kinds");
    const std::vector<int32_t> params = int_vector(r.get(), "param_offsets");
    // Fatal on a mismatch, because front() and back() below need a vector that is not empty.
    ASSERT_EQ(offsets.size(), static_cast<size_t>(chains + 1)) << profile;
    EXPECT_EQ(offsets.front(), 0) << profile;
    // The last offset closes the last chain, so it must equal the number of operators; the
    // parameter offsets follow the same rule against the width of chain_params.
    EXPECT_EQ(static_cast<size_t>(offsets.back()), kinds.size()) << profile;
    ASSERT_EQ(params.size(), kinds.size() + 1) << profile;
    const capi_test::Matrix chain_params = matrix(r.get(), "chain_params");
    EXPECT_EQ(chain_params.rows, 1) << profile;
    EXPECT_EQ(chain_params.cols, params.back()) << profile;
    EXPECT_EQ(scalar(r.get(), "n_chains"), chains) << profile;
    EXPECT_EQ(scalar(r.get(), "profile"), profile) << profile;
    EXPECT_EQ(scalar(r.get(), "n_candidates"), chains) << profile;
    EXPECT_EQ(matrix(r.get(), "predictions").rows, 0) << profile;
  }
}

TEST_F(ZadRun, FixedFitIsOneCandidateWithoutFolds) {
  ResultPtr r;
  // The shortened lengths pass just the first chain: two chain offsets, one operator, two
  // parameter offsets and the single parameter 100. Head 0 is Ridge, with 0.5 as its parameter.
  ASSERT_EQ(qmx_model_selection_zad_chain_fixed_fit_run(&ctx, &config, &X, &Y, chain_offsets.data(), 2,
                                                        op_kinds.data(), 1, param_offsets.data(), 2,
                                                        chain_params.data(), 1, 0, 0.5, r.out()),
            QMX_STATUS_OK)
      << ctx.error;
  EXPECT_EQ(scalar(r.get(), "n_candidates"), 1.0);
  EXPECT_EQ(scalar(r.get(), "n_chains"), 1.0);
  EXPECT_EQ(scalar(r.get(), "profile"), -1.0);
  // Nothing is cross-validated, so cv is 0 and both the fold ids and the out-of-fold predictions
  // are empty.
  EXPECT_EQ(scalar(r.get(), "cv"), 0.0);
  EXPECT_EQ(scalar(r.get(), "selected_param"), 0.5);
  const capi_test::Matrix table = matrix(r.get(), "candidate_scores");
  EXPECT_EQ(table.rows, 1);
  EXPECT_EQ(table.cols, 5);
  expect_matrix(r.get(), "oof_predictions", {}, 0, 0);
  EXPECT_TRUE(int_vector(r.get(), "fold_ids").empty());
  // The model itself is still fitted, with one prediction for each of the 24 samples.
  EXPECT_EQ(matrix(r.get(), "predictions").rows, 24);
  // Only the parameter that was passed is echoed, not the fixture's whole array of five.
  expect_matrix(r.get(), "chain_params", {100}, 1, 1);
}

}  // namespace
