// The robust hyper-parameter search over the preset chains: scores against scikit-learn
// cross_val_score with KFold on SciPy-transformed spectra (tests/fixtures/gen_zad_robust_hpo.py),
// the candidate grid, the contiguous folds, the argument checks and the failure paths.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "fixtures/zad_robust_hpo_ref.hpp"
#include "models/fits.hpp"
#include "sweep/moments_test_support.hpp"
#include "sweep/sweep_test_support.hpp"
#include "virazo.h"
#include "zad/chains.hpp"
#include "zad/zad_robust_hpo.hpp"

namespace {

using qmx::core::Config;
using qmx::core::ZadRobustHpoResult;
using moments_test::view;
using sweep_test::Data;
namespace ref = zad_robust_hpo_ref;

constexpr char kDataMessage[] = "ZAD robust-HPO requires finite F64 X (n x p) and single-output F64 Y (n x 1)";

// Column j of the candidate table (0 chain, 1 head, 2 param, 3 score).
std::vector<double> column(const ZadRobustHpoResult& r, size_t j) {
  std::vector<double> out;
  for (size_t i = j; i < r.candidate_scores.size(); i += 4) out.push_back(r.candidate_scores[i]);
  return out;
}

qmx_status_t search(qmx_context_s& ctx, const Config& config, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                    int32_t profile, int32_t cv, int32_t heads, ZadRobustHpoResult& r) {
  return qmx::core::fit_zad_robust_hpo(ctx, config, X, Y, profile, cv, heads, r);
}

// A record no call leaves this way.
ZadRobustHpoResult marked_record() {
  ZadRobustHpoResult r;
  r.n_samples = 99;
  r.cv = 7;
  r.selected_chain_id = 3;
  r.selected_head_id = 1;
  r.selected_cv_rmse = 0.5;
  r.predictions = {1.0};
  r.candidate_scores = {2.0};
  return r;
}

void expect_empty(const ZadRobustHpoResult& r, const std::string& what) {
  EXPECT_EQ(r.n_samples, 0) << what;
  EXPECT_EQ(r.n_features, 0) << what;
  EXPECT_EQ(r.cv, 0) << what;
  EXPECT_EQ(r.heads_mask, 0) << what;
  EXPECT_EQ(r.n_candidates, 0) << what;
  EXPECT_EQ(r.selected_chain_id, -1) << what;
  EXPECT_EQ(r.selected_head_id, -1) << what;
  EXPECT_EQ(r.selected_cv_rmse, 0.0) << what;
  EXPECT_TRUE(r.predictions.empty() && r.candidate_scores.empty() && r.input_coefficients.empty() &&
              r.coefficients_transformed.empty() && r.intercept.empty())
      << what;
}

// The refit reproduced from the raw spectra: intercept + X input_coefficients.
void expect_folds_back(const ZadRobustHpoResult& r, const double* X, int64_t n, int64_t p, const std::string& what) {
  ASSERT_EQ(r.input_coefficients.size(), static_cast<size_t>(p)) << what;
  ASSERT_EQ(r.predictions.size(), static_cast<size_t>(n)) << what;
  ASSERT_EQ(r.intercept.size(), 1u) << what;
  for (int64_t i = 0; i < n; ++i) {
    double s = r.intercept[0];
    for (int64_t j = 0; j < p; ++j) s += X[i * p + j] * r.input_coefficients[j];
    EXPECT_NEAR(s, r.predictions[i], 1e-9 * std::fmax(1.0, std::fabs(r.predictions[i]))) << what << " row " << i;
  }
}

struct ReferenceSet {
  const char* name;
  int n, p, profile, cv;
  const double *X, *y, *scores;
  size_t n_scores;
  int winner;
  const double *predictions, *input_coefficients;
  double intercept;
};

// One set of tests/fixtures/gen_zad_robust_hpo.py, by its namespace.
#define REFERENCE_SET(ns)                                                                                   \
  ReferenceSet {                                                                                            \
    #ns, ref::ns::kN, ref::ns::kP, ref::ns::kProfile, ref::ns::kCv, ref::ns::kX, ref::ns::kY, ref::ns::kScores, \
        std::size(ref::ns::kScores), ref::ns::kWinner, ref::ns::kPredictions, ref::ns::kInputCoefficients,  \
        ref::ns::kIntercept                                                                                 \
  }

// Each score is minus the mean of scikit-learn's cross_val_score(est, X', y, cv=KFold(K),
// scoring='neg_root_mean_squared_error'), est Ridge(alpha) or PLSRegression(k, scale=False);
// the tall set's Ridge folds take the primal form, the wide set's the dual one.
TEST(ZadRobustHpo, ScoresAndRefitMatchScikitLearn) {
  for (const ReferenceSet& s : {REFERENCE_SET(tall), REFERENCE_SET(wide)}) {
    qmx_context_s ctx;
    Config config;
    ZadRobustHpoResult r;
    ASSERT_EQ(search(ctx, config, view(s.X, s.n, s.p), view(s.y, s.n, 1), s.profile, s.cv, 3, r), QMX_STATUS_OK)
        << s.name << ": " << ctx.error;
    EXPECT_STREQ(ctx.error, "") << s.name;
    EXPECT_EQ(r.n_samples, s.n) << s.name;
    EXPECT_EQ(r.n_features, s.p) << s.name;
    EXPECT_EQ(r.n_features_transformed, s.p) << s.name;
    EXPECT_EQ(r.profile, s.profile) << s.name;
    EXPECT_EQ(r.cv, s.cv) << s.name;
    EXPECT_EQ(r.heads_mask, 3) << s.name;
    ASSERT_EQ(static_cast<size_t>(r.n_candidates), s.n_scores) << s.name;
    const std::vector<double> scores = column(r, 3);
    for (size_t i = 0; i < s.n_scores; ++i) {
      EXPECT_LE(std::fabs(scores[i] - s.scores[i]), 1e-8 * s.scores[i]) << s.name << " candidate " << i;
    }

    const double* row = r.candidate_scores.data() + 4 * s.winner;
    EXPECT_EQ(r.selected_chain_id, row[0]) << s.name;
    EXPECT_EQ(r.selected_head_id, row[1]) << s.name;
    EXPECT_EQ(r.selected_param, row[2]) << s.name;
    EXPECT_EQ(r.selected_cv_rmse, row[3]) << s.name;
    sweep_test::expect_near_rel(r.predictions, s.predictions, s.n, 1e-10, std::string(s.name) + " predictions");
    sweep_test::expect_near_rel(r.input_coefficients, s.input_coefficients, s.p, 1e-10,
                                std::string(s.name) + " input coefficients");
    EXPECT_NEAR(r.intercept.at(0), s.intercept, 1e-10) << s.name;
    EXPECT_EQ(r.coefficients_transformed.size(), static_cast<size_t>(s.p)) << s.name;
    expect_folds_back(r, s.X, s.n, s.p, s.name);
  }
}

// Chains in bank order; per chain the four penalties, then the profile's counts.
TEST(ZadRobustHpo, CandidateGridFollowsBankAndHeadOrder) {
  struct Case {
    int32_t profile, heads, chains, candidates;
  };
  const Case cases[] = {{0, 3, 12, 84}, {1, 3, 31, 248}, {0, 1, 12, 48}, {0, 2, 12, 36}, {1, 2, 31, 124}};
  const Data d(8, 24, 1, 3);
  for (const Case& c : cases) {
    const std::string what = "profile " + std::to_string(c.profile) + " heads " + std::to_string(c.heads);
    qmx_context_s ctx;
    ZadRobustHpoResult r;
    ASSERT_EQ(search(ctx, Config{}, d.x(), d.y(), c.profile, 2, c.heads, r), QMX_STATUS_OK) << what << ctx.error;
    EXPECT_EQ(r.n_chains, c.chains) << what;
    ASSERT_EQ(r.n_candidates, c.candidates) << what;
    std::vector<double> want;
    const std::vector<double> counts = c.profile == 1 ? std::vector<double>{2, 4, 8, 12} : std::vector<double>{2, 4, 8};
    for (int chain = 0; chain < c.chains; ++chain) {
      if ((c.heads & 1) != 0) {
        for (const double lambda : {1e-4, 1e-2, 1.0, 100.0}) want.insert(want.end(), {double(chain), 0.0, lambda});
      }
      if ((c.heads & 2) != 0) {
        for (const double k : counts) want.insert(want.end(), {double(chain), 1.0, k});
      }
    }
    for (int i = 0; i < c.candidates; ++i) {
      for (int j = 0; j < 3; ++j) EXPECT_EQ(r.candidate_scores[4 * i + j], want[3 * i + j]) << what << " row " << i;
      EXPECT_TRUE(std::isfinite(r.candidate_scores[4 * i + 3])) << what << " row " << i;
    }
  }
}

// scikit-learn's KFold blocks (the first n mod K one row longer), not the sweeps'
// floor(i K / n) rule, which gives 3, 2, 3, 2 rows for n = 10 and cv = 4.
TEST(ZadRobustHpo, FoldsAreContiguousKFoldBlocks) {
  struct Case {
    int64_t n;
    int32_t cv;
    std::vector<std::vector<int64_t>> tests;
  };
  const Case cases[] = {
      {10, 4, {{0, 1, 2}, {3, 4, 5}, {6, 7}, {8, 9}}},
      {3, 10, {{0}, {1}, {2}}},
      {7, 2, {{0, 1, 2, 3}, {4, 5, 6}}},
  };
  for (const Case& c : cases) {
    const std::string what = "n " + std::to_string(c.n) + " cv " + std::to_string(c.cv);
    const std::vector<qmx::core::ValidationFold> folds = qmx::core::make_robust_hpo_folds(c.n, c.cv);
    ASSERT_EQ(folds.size(), c.tests.size()) << what;
    for (size_t f = 0; f < folds.size(); ++f) {
      EXPECT_EQ(folds[f].test, c.tests[f]) << what << " fold " << f;
      std::vector<int64_t> train;
      for (int64_t i = 0; i < c.n; ++i) {
        if (i < c.tests[f].front() || i > c.tests[f].back()) train.push_back(i);
      }
      EXPECT_EQ(folds[f].train, train) << what << " fold " << f;
    }
  }
  // Three rows and cv 10: three folds, and the record reports the three it used.
  const Data d(3, 12, 1, 5);
  qmx_context_s ctx;
  ZadRobustHpoResult r;
  ASSERT_EQ(search(ctx, Config{}, d.x(), d.y(), 0, 10, 1, r), QMX_STATUS_OK) << ctx.error;
  EXPECT_EQ(r.cv, 3);
}

// The checks run in order, each with status 1 (a pipeline with the PLS head: 10), and
// leave the record empty.
TEST(ZadRobustHpo, ArgumentChecksInOrder) {
  const Data d(6, 12, 1, 7);
  const Data two(6, 12, 2, 7);
  const Data one_row(1, 12, 1, 7);
  const std::vector<float> xf(6 * 12, 0.5f);
  const qmx_matrix_view_t x_f32{const_cast<float*>(xf.data()), 6, 12, 12, 1, QMX_DTYPE_F32, 0};
  qmx_matrix_view_t y_reversed = d.y();
  y_reversed.data = const_cast<double*>(d.Y.data()) + 5;
  y_reversed.row_stride = -1;
  qmx_matrix_view_t x_null = d.x();
  x_null.data = nullptr;

  qmx_pipeline_s* pipeline = nullptr;
  ASSERT_EQ(qmx_pipeline_create(&pipeline), QMX_STATUS_OK);
  ASSERT_EQ(qmx_pipeline_add_operator(pipeline, QMX_OPERATOR_SNV, nullptr, 0), QMX_STATUS_OK);
  ASSERT_EQ(qmx_pipeline_add_operator(pipeline, QMX_OPERATOR_SAVGOL_SMOOTH, nullptr, 0), QMX_STATUS_OK);
  Config piped;
  piped.pipeline = pipeline;

  const char* kProfile = "ZAD robust-HPO profile must be 0=compact or 1=wide";
  const char* kCv = "ZAD robust-HPO cv must be >= 2";
  const char* kHeads = "ZAD robust-HPO heads_mask must include ridge=1 and/or pls=2";
  const char* kPipeline = "ZAD robust-HPO does not support a preprocessing pipeline";
  struct Case {
    const char* name;
    Config config;
    qmx_matrix_view_t X, Y;
    int32_t profile, cv, heads;
    qmx_status_t status;
    const char* message;
  };
  const Case cases[] = {
      {"profile 2 before cv 1", Config{}, d.x(), d.y(), 2, 1, 3, QMX_STATUS_INVALID_ARGUMENT, kProfile},
      {"profile -1", Config{}, d.x(), d.y(), -1, 3, 3, QMX_STATUS_INVALID_ARGUMENT, kProfile},
      {"cv 1", Config{}, d.x(), d.y(), 0, 1, 3, QMX_STATUS_INVALID_ARGUMENT, kCv},
      {"heads 0", Config{}, d.x(), d.y(), 0, 3, 0, QMX_STATUS_INVALID_ARGUMENT, kHeads},
      {"heads 4", Config{}, d.x(), d.y(), 0, 3, 4, QMX_STATUS_INVALID_ARGUMENT, kHeads},
      {"heads -1", Config{}, d.x(), d.y(), 0, 3, -1, QMX_STATUS_INVALID_ARGUMENT, kHeads},
      {"two Y columns", Config{}, d.x(), two.y(), 0, 3, 3, QMX_STATUS_INVALID_ARGUMENT, kDataMessage},
      {"F32 X", Config{}, x_f32, d.y(), 0, 3, 3, QMX_STATUS_INVALID_ARGUMENT, kDataMessage},
      {"one row", Config{}, one_row.x(), one_row.y(), 0, 3, 3, QMX_STATUS_INVALID_ARGUMENT, kDataMessage},
      {"null X data", Config{}, x_null, d.y(), 0, 3, 3, QMX_STATUS_INVALID_ARGUMENT, kDataMessage},
      {"Y row stride -1", Config{}, d.x(), y_reversed, 0, 3, 3, QMX_STATUS_INVALID_ARGUMENT, kDataMessage},
      {"pipeline with PLS", piped, d.x(), d.y(), 0, 3, 2, QMX_STATUS_UNSUPPORTED, kPipeline},
      {"pipeline with both heads", piped, d.x(), d.y(), 0, 3, 3, QMX_STATUS_UNSUPPORTED, kPipeline},
  };
  for (const Case& c : cases) {
    qmx_context_s ctx;
    ZadRobustHpoResult r = marked_record();
    EXPECT_EQ(search(ctx, c.config, c.X, c.Y, c.profile, c.cv, c.heads, r), c.status) << c.name;
    EXPECT_STREQ(ctx.error, c.message) << c.name;
    expect_empty(r, c.name);
  }

  // Ridge alone never reads the pipeline: the same search as without it.
  qmx_context_s ctx;
  ZadRobustHpoResult with, without;
  ASSERT_EQ(search(ctx, piped, d.x(), d.y(), 0, 3, 1, with), QMX_STATUS_OK) << ctx.error;
  ASSERT_EQ(search(ctx, Config{}, d.x(), d.y(), 0, 3, 1, without), QMX_STATUS_OK) << ctx.error;
  EXPECT_EQ(with.candidate_scores, without.candidate_scores);
  EXPECT_EQ(with.input_coefficients, without.input_coefficients);
  qmx_pipeline_destroy(pipeline);
}

// X's values and strides are the operators' to check: their status and message end the call.
TEST(ZadRobustHpo, OperatorsReportBadSpectra) {
  Data nan(6, 12, 1, 9);
  nan.X[17] = NAN;
  const Data d(6, 12, 1, 9);
  qmx_matrix_view_t negative = d.x();
  negative.col_stride = -1;
  negative.data = const_cast<double*>(d.X.data()) + 11;
  struct Case {
    const char* name;
    qmx_matrix_view_t X, Y;
    qmx_status_t status;
    const char* message;
  };
  const Case cases[] = {
      {"NaN", nan.x(), nan.y(), QMX_STATUS_INVALID_ARGUMENT, "ZAD operator input contains NaN or Inf"},
      {"column stride -1", negative, d.y(), QMX_STATUS_STRIDE_INVALID, "X matrix view is invalid: stride invalid"},
  };
  for (const Case& c : cases) {
    qmx_context_s ctx;
    ZadRobustHpoResult r;
    EXPECT_EQ(search(ctx, Config{}, c.X, c.Y, 0, 3, 3, r), c.status) << c.name;
    EXPECT_STREQ(ctx.error, c.message) << c.name;
  }
}

// Views of other strides are read as what they show.
TEST(ZadRobustHpo, StridedViewsGiveTheSameSearch) {
  const Data d(9, 16, 1, 11);
  std::vector<double> x_cols(d.X.size()), y_wide(2 * 9, -7.0);
  for (int64_t i = 0; i < 9; ++i) {
    for (int64_t j = 0; j < 16; ++j) x_cols[j * 9 + i] = d.X[i * 16 + j];
    y_wide[2 * i] = d.Y[i];
  }
  const qmx_matrix_view_t X{x_cols.data(), 9, 16, 1, 9, QMX_DTYPE_F64, 0};
  const qmx_matrix_view_t Y{y_wide.data(), 9, 1, 2, 1, QMX_DTYPE_F64, 0};
  qmx_context_s ctx;
  ZadRobustHpoResult dense, strided;
  ASSERT_EQ(search(ctx, Config{}, d.x(), d.y(), 0, 3, 3, dense), QMX_STATUS_OK) << ctx.error;
  ASSERT_EQ(search(ctx, Config{}, X, Y, 0, 3, 3, strided), QMX_STATUS_OK) << ctx.error;
  EXPECT_EQ(strided.candidate_scores, dense.candidate_scores);
  EXPECT_EQ(strided.predictions, dense.predictions);
  EXPECT_EQ(strided.input_coefficients, dense.input_coefficients);
}

// Five rows, cv 5: every fold trains on four rows, so counts 4, 8 and 12 all fit three
// components and tie; the first of them, 4, is the one selected, and its refit on all
// five rows fits four components.
TEST(ZadRobustHpo, ClampedCountsTieAndTheFirstIsRefitWithItsOwnCount) {
  // y is exactly linear in the spectra, so more components predict better.
  Data d(5, 8, 1, 13);
  for (int64_t i = 0; i < 5; ++i) {
    d.Y[i] = 0.0;
    for (int64_t j = 0; j < 8; ++j) d.Y[i] += d.X[i * 8 + j] * (j % 3 == 0 ? 1.0 : -0.5);
  }
  qmx_context_s ctx;
  ZadRobustHpoResult r;
  ASSERT_EQ(search(ctx, Config{}, d.x(), d.y(), 1, 5, 2, r), QMX_STATUS_OK) << ctx.error;
  const std::vector<double> scores = column(r, 3);
  ASSERT_EQ(scores.size(), 124u);
  for (size_t chain = 0; chain < 31; ++chain) {
    const double* s = scores.data() + 4 * chain;  // counts 2, 4, 8, 12
    EXPECT_EQ(s[1], s[2]) << "chain " << chain;
    EXPECT_EQ(s[1], s[3]) << "chain " << chain;
  }
  EXPECT_EQ(r.selected_head_id, 1);
  ASSERT_EQ(r.selected_param, 4.0);

  // The refit is the four-component SIMPLS model on the winning chain's spectra.
  const std::vector<qmx::core::zad::ChainSpec> bank = qmx::core::zad::build_bank(1);
  std::vector<double> Xt;
  ASSERT_EQ(qmx::core::zad::transform_chain(&ctx, bank.at(r.selected_chain_id), d.x(), Xt,
                                            qmx::core::zad::kSweepChainRule),
            QMX_STATUS_OK);
  Config config;
  config.solver = QMX_SOLVER_SIMPLS;
  config.scale_x = 0;
  config.scale_y = 0;
  config.n_components = 4;
  qmx::core::ModelHolder model;
  ASSERT_EQ(qmx::core::fit_model(&ctx, config, view(Xt, 5, 8), d.y(), model), QMX_STATUS_OK) << ctx.error;
  ASSERT_EQ(r.coefficients_transformed.size(), 8u);
  for (size_t j = 0; j < 8; ++j) EXPECT_EQ(r.coefficients_transformed[j], model->coefficients[j]) << j;
  expect_folds_back(r, d.X.data(), 5, 8, "clamped refit");
}

// A head that cannot be fitted scores +infinity; when every one fails the search ends with 7.
TEST(ZadRobustHpo, EveryHeadFailingIsStatusSeven) {
  const Data d(8, 12, 1, 15);
  qmx_operator_bank_s* bank = nullptr;
  ASSERT_EQ(qmx_operator_bank_create(&bank), QMX_STATUS_OK);
  ASSERT_EQ(qmx_operator_bank_add(bank, QMX_OPERATOR_IDENTITY, nullptr, 0), QMX_STATUS_OK);
  Config config;
  config.operator_bank = bank;  // the model fit refuses it, so every PLS head fails
  qmx_context_s ctx;
  ZadRobustHpoResult r;
  EXPECT_EQ(search(ctx, config, d.x(), d.y(), 0, 3, 2, r), QMX_STATUS_NUMERICAL_FAILURE);
  EXPECT_STREQ(ctx.error, "ZAD robust-HPO all candidates failed during CV");
  for (const double s : column(r, 3)) EXPECT_EQ(s, INFINITY);

  // With the Ridge head beside it, Ridge wins and the PLS rows stay disqualified.
  ASSERT_EQ(search(ctx, config, d.x(), d.y(), 0, 3, 3, r), QMX_STATUS_OK) << ctx.error;
  EXPECT_STREQ(ctx.error, "");
  EXPECT_EQ(r.selected_head_id, 0);
  const std::vector<double> heads = column(r, 1), scores = column(r, 3);
  for (size_t i = 0; i < heads.size(); ++i) EXPECT_EQ(std::isfinite(scores[i]), heads[i] == 0.0) << "row " << i;
  qmx_operator_bank_destroy(bank);
}

}  // namespace
