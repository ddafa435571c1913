// The classifier fits: sparse PLS-DA's one-hot predictions, tie rule and error, PLS-QDA's
// decision scores and their failure, and the int32 class predictions of PLS-LDA and
// PLS-logistic.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "capi_test_support.hpp"
#include "models/extended/pls_qda.hpp"

namespace {

using capi_test::has_entry;
using capi_test::matrix;
using capi_test::ResultPtr;
using capi_test::rowmajor;
using capi_test::scalar;

// Rows in three well-separated clusters, four rows each, class k around centre k.
struct Clusters {
  static constexpr int64_t kRows = 12, kCols = 4;
  std::vector<double> X = std::vector<double>(kRows * kCols);
  std::vector<int32_t> labels = std::vector<int32_t>(kRows);
  Clusters() {
    const double centres[3][kCols] = {{5, 0, 0, 1}, {0, 5, 0, 2}, {0, 0, 5, 3}};
    for (int64_t i = 0; i < kRows; ++i) {
      const int k = static_cast<int>(i % 3);
      labels[i] = k;
      for (int64_t j = 0; j < kCols; ++j) {
        X[i * kCols + j] = centres[k][j] + 0.1 * std::sin(static_cast<double>(7 * i + 3 * j));
      }
    }
  }
  qmx_matrix_view_t view() const { return rowmajor(X.data(), kRows, kCols); }
};

class DiscriminantFits : public ::testing::Test {
 protected:
  DiscriminantFits() { config.n_components = 2; }
  qmx::core::Context ctx;
  qmx::core::Config config;
  Clusters d;
  qmx_matrix_view_t X = d.view();
};

// The class of each row of a one-hot prediction matrix (-1 when the row is not one-hot).
std::vector<int32_t> one_hot_classes(const capi_test::Matrix& m) {
  std::vector<int32_t> out(static_cast<size_t>(m.rows), -1);
  for (int64_t i = 0; i < m.rows; ++i) {
    int ones = 0;
    for (int64_t k = 0; k < m.cols; ++k) {
      const double v = m.data[i * m.cols + k];
      EXPECT_TRUE(v == 0.0 || v == 1.0) << i << "," << k;
      if (v == 1.0) {
        ++ones;
        out[i] = static_cast<int32_t>(k);
      }
    }
    if (ones != 1) out[i] = -1;
  }
  return out;
}

TEST_F(DiscriminantFits, SparsePlsDaErrorCountsTwoCellsPerWrongRow) {
  struct Case {
    const char* what;
    int64_t relabelled;  // a row given the next class's label, or -1
  };
  for (const Case c : {Case{"every row correct", -1}, Case{"one row mislabelled", 4}}) {
    std::vector<int32_t> labels = d.labels;
    if (c.relabelled >= 0) labels[c.relabelled] = (labels[c.relabelled] + 1) % 3;
    ResultPtr r;
    ASSERT_EQ(qmx_estimators_sparse_pls_da_fit(&ctx, &config, &X, labels.data(), labels.size(), r.out()),
              QMX_STATUS_OK)
        << ctx.error;
    const capi_test::Matrix predictions = matrix(r.get(), "predictions");
    ASSERT_EQ(predictions.rows, Clusters::kRows);
    ASSERT_EQ(predictions.cols, 3);
    // The clusters decide: the mislabelled row is still predicted as its cluster.
    EXPECT_EQ(one_hot_classes(predictions), d.labels) << c.what;
    const double wrong = c.relabelled >= 0 ? 1.0 : 0.0;
    EXPECT_DOUBLE_EQ(scalar(r.get(), "rmse"), std::sqrt(2.0 * wrong / (Clusters::kRows * 3.0))) << c.what;
    EXPECT_EQ(matrix(r.get(), "coefficients").rows, Clusters::kCols);
    EXPECT_EQ(matrix(r.get(), "class_priors").cols, 3);
  }
}

TEST_F(DiscriminantFits, SparsePlsDaClassCountIsTheLargestLabelPlusOne) {
  // Labels 0 and 2 only: three classes, the middle one empty.
  std::vector<int32_t> labels = d.labels;
  std::vector<double> rows;
  std::vector<int32_t> kept;
  for (int64_t i = 0; i < Clusters::kRows; ++i) {
    if (labels[i] == 1) continue;
    rows.insert(rows.end(), d.X.begin() + i * Clusters::kCols, d.X.begin() + (i + 1) * Clusters::kCols);
    kept.push_back(labels[i]);
  }
  const qmx_matrix_view_t X02 = rowmajor(rows.data(), static_cast<int64_t>(kept.size()), Clusters::kCols);
  ResultPtr r;
  ASSERT_EQ(qmx_estimators_sparse_pls_da_fit(&ctx, &config, &X02, kept.data(), kept.size(), r.out()), QMX_STATUS_OK)
      << ctx.error;
  const capi_test::Matrix predictions = matrix(r.get(), "predictions");
  EXPECT_EQ(predictions.cols, 3);
  EXPECT_EQ(matrix(r.get(), "y_mean").cols, 3);
  EXPECT_EQ(one_hot_classes(predictions), kept);
  // Label 2 marks column 2 of the true indicator: every row agrees.
  EXPECT_EQ(scalar(r.get(), "rmse"), 0.0);
}

TEST_F(DiscriminantFits, SparsePlsDaTiesGoToTheLowerClass) {
  // Integer rows summing to zero in every column, one of them all zero, three per class:
  // the zero row sits exactly at the mean and scores y_mean, equal for every class.
  const double rows[9][3] = {{2, 1, 0}, {-1, -1, 1}, {0, 0, 0},   {1, 3, 2},   {0, 2, 4},
                             {3, 1, 1}, {-2, -3, -2}, {-1, -2, -4}, {-2, -1, -2}};
  const int32_t labels[9] = {0, 0, 0, 1, 1, 1, 2, 2, 2};
  const qmx_matrix_view_t Xt = rowmajor(&rows[0][0], 9, 3);
  ResultPtr r;
  ASSERT_EQ(qmx_estimators_sparse_pls_da_fit(&ctx, &config, &Xt, labels, 9, r.out()), QMX_STATUS_OK) << ctx.error;
  const capi_test::Matrix y_mean = matrix(r.get(), "y_mean");
  ASSERT_EQ(y_mean.values(), std::vector<double>(3, y_mean.data[0]));
  const capi_test::Matrix predictions = matrix(r.get(), "predictions");
  EXPECT_EQ(predictions.values()[2 * 3 + 0], 1.0);
  EXPECT_EQ(one_hot_classes(predictions)[2], 0);
}

TEST_F(DiscriminantFits, QdaPredictionsAreItsDecisionScores) {
  ResultPtr r;
  ASSERT_EQ(qmx_estimators_pls_qda_fit(&ctx, &config, &X, d.labels.data(), d.labels.size(), r.out()), QMX_STATUS_OK)
      << ctx.error;
  const int64_t a = 2, c = 3;
  // The decision scores of a record rebuilt from the container's entries.
  qmx::core::PlsQdaResult record;
  record.n_classes = static_cast<int32_t>(c);
  record.n_components = static_cast<int32_t>(a);
  record.class_means = matrix(r.get(), "class_means").values();
  record.class_covariances = matrix(r.get(), "class_covariances").values();
  record.log_class_priors = matrix(r.get(), "log_class_priors").values();
  record.rotations_r = matrix(r.get(), "rotations_r").values();
  record.x_mean = matrix(r.get(), "x_mean").values();
  EXPECT_EQ(matrix(r.get(), "class_covariances").cols, a * a);
  std::vector<double> scores;
  ASSERT_EQ(qmx::core::pls_qda_decision(ctx, record, X, scores), QMX_STATUS_OK);
  const capi_test::Matrix predictions = matrix(r.get(), "predictions");
  EXPECT_EQ(predictions.rows, Clusters::kRows);
  EXPECT_EQ(predictions.cols, c);
  EXPECT_EQ(predictions.values(), scores);
  EXPECT_EQ(scalar(r.get(), "n_components"), a);
}

TEST_F(DiscriminantFits, QdaScoringFailureLeavesNoContainer) {
  // A class of one row has no covariance to invert.
  std::vector<int32_t> labels(Clusters::kRows, 0);
  for (int64_t i = 0; i < Clusters::kRows; ++i) labels[i] = d.labels[i] == 2 ? 1 : 0;
  labels[2] = 2;
  qmx_method_result_s* out = reinterpret_cast<qmx_method_result_s*>(uintptr_t{0x1});
  EXPECT_EQ(qmx_estimators_pls_qda_fit(&ctx, &config, &X, labels.data(), labels.size(), &out),
            QMX_STATUS_NUMERICAL_FAILURE);
  EXPECT_STREQ(ctx.error, "a PLS-QDA class covariance is not positive definite");
  EXPECT_EQ(out, nullptr);
}

TEST_F(DiscriminantFits, ScoreHeadsPredictInt32Classes) {
  struct Case {
    const char* what;
    qmx_status_t (*fit)(qmx_context_s*, const qmx_config_s*, const qmx_matrix_view_t*, const int32_t*, size_t,
                        int32_t, qmx_method_result_s**);
    bool logistic;
  };
  for (const Case c : {Case{"LDA", qmx_estimators_pls_lda_fit, false},
                       Case{"logistic", qmx_estimators_pls_logistic_fit, true}}) {
    ResultPtr r;
    ASSERT_EQ(c.fit(&ctx, &config, &X, d.labels.data(), d.labels.size(), 3, r.out()), QMX_STATUS_OK)
        << c.what << ": " << ctx.error;
    const auto& predictions = r.get()->int_vectors.at("predictions");
    EXPECT_EQ(predictions, d.labels) << c.what;
    const capi_test::Matrix decision = matrix(r.get(), "decision_scores");
    EXPECT_EQ(decision.rows, Clusters::kRows) << c.what;
    EXPECT_EQ(decision.cols, 3) << c.what;
    EXPECT_EQ(scalar(r.get(), "n_classes"), 3.0) << c.what;
    EXPECT_EQ(scalar(r.get(), "n_components"), 2.0) << c.what;
    EXPECT_EQ(scalar(r.get(), "n_samples"), 12.0) << c.what;
    EXPECT_EQ(has_entry(r.get(), "probabilities"), c.logistic) << c.what;
    if (!c.logistic) continue;
    // Class 0 is the reference: one intercept and one coefficient row per other class.
    const capi_test::Matrix intercepts = matrix(r.get(), "intercepts"), B = matrix(r.get(), "coefficients");
    EXPECT_EQ(intercepts.rows, 1);
    EXPECT_EQ(intercepts.cols, 2);
    EXPECT_EQ(B.rows, 2);
    EXPECT_EQ(B.cols, 2);
    const capi_test::Matrix probabilities = matrix(r.get(), "probabilities");
    for (int64_t i = 0; i < probabilities.rows; ++i) {
      double sum = 0.0;
      for (int64_t k = 0; k < 3; ++k) sum += probabilities.data[i * 3 + k];
      EXPECT_NEAR(sum, 1.0, 1e-12) << i;
    }
  }
}

}  // namespace
