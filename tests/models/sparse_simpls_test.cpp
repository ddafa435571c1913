// Sparse SIMPLS: the entry's checks, the Chun & Keles selection with its SIMPLS refits,
// the legacy thresholded SIMPLS, and what the linear-only default model answers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "models/fits.hpp"
#include "models/predict.hpp"
#include "pls_test_support.hpp"
#include "virazo/model.h"
#include "virazo/model_io.h"

namespace {

using pls_test::Config;
using pls_test::Context;
using pls_test::ModelHolder;
using qmx::core::Model;

Config sparse_config(double lambda, int32_t n_components, int32_t legacy = 0) {
  Config c = pls_test::make_config(QMX_SOLVER_SIMPLS, n_components);
  c.algorithm = QMX_ALGO_SPARSE_PLS;
  c.sparsity_lambda = lambda;
  c.sparse_simpls_legacy = legacy;
  return c;
}

qmx_status_t fit(Context* ctx, const Config& c, const pls_test::Data& d, ModelHolder& out) {
  return qmx::core::fit_pls_sparse_simpls(ctx, c, d.x_view(), d.y_view(), out);
}

void expect_same_model(const Model& a, const Model& b) {
  EXPECT_EQ(a.algorithm, b.algorithm);
  EXPECT_EQ(a.coefficients, b.coefficients);
  EXPECT_EQ(a.x_weights, b.x_weights);
  EXPECT_EQ(a.x_loadings, b.x_loadings);
  EXPECT_EQ(a.y_loadings, b.y_loadings);
  EXPECT_EQ(a.x_rotations, b.x_rotations);
  EXPECT_EQ(a.x_scores, b.x_scores);
  EXPECT_EQ(a.y_scores, b.y_scores);
}

// The prepared (centred and scaled) X and Y of the training data, exactly as the fit
// makes them.
std::vector<double> prepared(const std::vector<double>& raw, int64_t n, int64_t cols, const std::vector<double>& mean,
                             const std::vector<double>& scale) {
  std::vector<double> out(raw.size());
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t j = 0; j < cols; ++j) out[i * cols + j] = (raw[i * cols + j] - mean[j]) / scale[j];
  }
  return out;
}

// The checks of the entry come in a fixed order, and the solver, deflation and lambda
// checks come before any look at the data.
TEST(SparseSimpls, EntryChecksInOrder) {
  const pls_test::Data d = pls_test::make_data(20, 6, 1, 2);
  const qmx_matrix_view_t invalid_x{nullptr, 20, 6, 6, 1, QMX_DTYPE_F64, 0};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    int32_t solver;
    int32_t deflation;
    double lambda;
    int32_t legacy;
    bool valid_x;
    qmx_status_t status;
    const char* message;
  };
  const Case cases[] = {
      {"solver before lambda", QMX_SOLVER_NIPALS, 0, -1.0, 0, false, QMX_STATUS_UNSUPPORTED,
       "sparse PLS currently requires the SIMPLS solver"},
      {"deflation", QMX_SOLVER_SIMPLS, 1, -1.0, 0, false, QMX_STATUS_UNSUPPORTED,
       "sparse PLS requires regression deflation"},
      {"negative lambda before the data", QMX_SOLVER_SIMPLS, 0, -1.0, 0, false, QMX_STATUS_INVALID_ARGUMENT,
       "sparsity_lambda must be >= 0 and finite"},
      {"NaN lambda, legacy", QMX_SOLVER_SIMPLS, 0, nan, 1, true, QMX_STATUS_INVALID_ARGUMENT,
       "sparsity_lambda must be >= 0 and finite"},
      {"infinite lambda", QMX_SOLVER_SIMPLS, 0, inf, 0, true, QMX_STATUS_INVALID_ARGUMENT,
       "sparsity_lambda must be >= 0 and finite"},
      {"data before the lambda range", QMX_SOLVER_SIMPLS, 0, 1.0, 0, false, QMX_STATUS_NULL_POINTER,
       "X matrix view is invalid: null pointer"},
      {"lambda of 1 in the default fit", QMX_SOLVER_SIMPLS, 0, 1.0, 0, true, QMX_STATUS_INVALID_ARGUMENT,
       "sparse PLS (Chun & Keles): sparsity_lambda must be in [0, 1) (got 1). For the per-component "
       "absolute-threshold variant set cfg.sparse_simpls_legacy = 1."},
      {"lambda of 1 in the legacy fit", QMX_SOLVER_SIMPLS, 0, 1.0, 1, true, QMX_STATUS_OK, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = sparse_config(c.lambda, 1, c.legacy);
    config.solver = static_cast<qmx_solver_t>(c.solver);
    config.deflation = static_cast<qmx_deflation_t>(c.deflation);
    ModelHolder holder = std::make_unique<Model>();
    Context ctx;
    EXPECT_EQ(qmx::core::fit_pls_sparse_simpls(&ctx, config, c.valid_x ? d.x_view() : invalid_x, d.y_view(), holder),
              c.status);
    EXPECT_STREQ(ctx.error, c.message);
    EXPECT_EQ(holder != nullptr, c.status == QMX_STATUS_OK);
  }
}

TEST(SparseSimpls, ZeroLambdaIsPlainSimpls) {
  const pls_test::Data d = pls_test::make_data(30, 12, 2, 7);
  Config plain = pls_test::make_config(QMX_SOLVER_SIMPLS, 3);
  ModelHolder simpls;
  ASSERT_EQ(qmx::core::fit_pls_regression_simpls(nullptr, plain, d.x_view(), d.y_view(), simpls), QMX_STATUS_OK);
  for (int32_t legacy : {0, 1}) {
    SCOPED_TRACE(legacy);
    ModelHolder model;
    ASSERT_EQ(fit(nullptr, sparse_config(0.0, 3, legacy), d, model), QMX_STATUS_OK);
    EXPECT_EQ(model->algorithm, QMX_ALGO_PLS_REGRESSION);
    expect_same_model(*model, *simpls);
  }
}

// A constant Y leaves nothing to select: the default fit returns zero coefficients, the
// legacy fit has no covariance to take a direction from.
TEST(SparseSimpls, ConstantResponse) {
  pls_test::Data d = pls_test::make_data(20, 6, 1, 9);
  for (double& v : d.Y) v = 2.5;
  ModelHolder model;
  ASSERT_EQ(fit(nullptr, sparse_config(0.3, 2), d, model), QMX_STATUS_OK);
  EXPECT_EQ(model->coefficients, std::vector<double>(6, 0.0));
  EXPECT_EQ(model->y_mean, std::vector<double>{2.5});

  Context ctx;
  ModelHolder legacy = std::make_unique<Model>();
  EXPECT_EQ(fit(&ctx, sparse_config(0.3, 2, 1), d, legacy), QMX_STATUS_NUMERICAL_FAILURE);
  EXPECT_STREQ(ctx.error, "SIMPLS covariance vanished at component 0");
  EXPECT_EQ(legacy, nullptr);
}

// Rows all alike select nothing either, but hold no component while Y holds one to fit: the
// count is refused as SIMPLS on every column refuses it, never served as the means alone.
TEST(SparseSimpls, ConstantXIsRefused) {
  pls_test::Data d = pls_test::make_data(20, 6, 1, 9);
  for (int64_t e = 0; e < d.n * d.p; ++e) d.X[e] = e % 2 == 1 ? 298.15 : 0.1;
  Context ctx;
  ModelHolder model;
  EXPECT_EQ(fit(&ctx, sparse_config(0.3, 2), d, model), QMX_STATUS_NUMERICAL_FAILURE);
  EXPECT_STREQ(ctx.error, "SIMPLS covariance vanished at component 0");
  EXPECT_EQ(model, nullptr);
}

// With one target and lambda near 1 only the column of largest |X^T y| survives at k = 1,
// and its one-component refit is the least-squares slope on that column.
TEST(SparseSimpls, LambdaNearOneSelectsTheLargestCovariance) {
  const pls_test::Data d = pls_test::make_data(30, 10, 1, 12);
  ModelHolder model;
  ASSERT_EQ(fit(nullptr, sparse_config(0.99, 1), d, model), QMX_STATUS_OK);
  const std::vector<double> Xc = prepared(d.X, d.n, d.p, model->x_mean, model->x_scale);
  const std::vector<double> Yc = prepared(d.Y, d.n, 1, model->y_mean, model->y_scale);
  int64_t best = 0;
  std::vector<double> s(static_cast<size_t>(d.p), 0.0);
  for (int64_t j = 0; j < d.p; ++j) {
    for (int64_t i = 0; i < d.n; ++i) s[j] += Xc[i * d.p + j] * Yc[i];
    if (std::fabs(s[j]) > std::fabs(s[best])) best = j;
  }
  double xx = 0.0;
  for (int64_t i = 0; i < d.n; ++i) xx += Xc[i * d.p + best] * Xc[i * d.p + best];
  for (int64_t j = 0; j < d.p; ++j) {
    if (j == best) {
      const double slope = s[best] / xx;
      EXPECT_NEAR(model->coefficients[j], slope / model->x_scale[j] * model->y_scale[0], 1e-12);
    } else {
      EXPECT_EQ(model->coefficients[j], 0.0) << j;
    }
  }
}

// Only two columns can ever be selected when the third is constant (its prepared column is
// exactly zero): with K = 2 the last refit runs on them with two components; K = 3 is past
// what the data hold, refused as SIMPLS on every column refuses it, never served as the
// two-component fit.
TEST(SparseSimpls, RefitUsesAtMostTheSelectedColumnCount) {
  pls_test::Data d = pls_test::make_data(25, 3, 1, 14);
  for (int64_t i = 0; i < d.n; ++i) {
    d.X[i * 3 + 2] = 7.0;
    d.Y[i] = d.X[i * 3] - 2.0 * d.X[i * 3 + 1] + 0.01 * std::sin(static_cast<double>(i));
  }
  Context ctx;
  ModelHolder past;
  EXPECT_EQ(fit(&ctx, sparse_config(0.5, 3), d, past), QMX_STATUS_NUMERICAL_FAILURE);
  EXPECT_STREQ(ctx.error, "SIMPLS covariance vanished at component 2");
  EXPECT_EQ(past, nullptr);

  ModelHolder model;
  ASSERT_EQ(fit(&ctx, sparse_config(0.5, 2), d, model), QMX_STATUS_OK) << ctx.error;
  EXPECT_EQ(model->n_components, 2);
  EXPECT_NE(model->coefficients[0], 0.0);
  EXPECT_NE(model->coefficients[1], 0.0);
  EXPECT_EQ(model->coefficients[2], 0.0);

  // The same refit by hand: SIMPLS with two components, centring only, on the two
  // prepared columns against the prepared Y, scales folded back in.
  const std::vector<double> Xc = prepared(d.X, d.n, d.p, model->x_mean, model->x_scale);
  const std::vector<double> Yc = prepared(d.Y, d.n, 1, model->y_mean, model->y_scale);
  std::vector<double> XA(static_cast<size_t>(d.n * 2));
  for (int64_t i = 0; i < d.n; ++i) {
    XA[i * 2] = Xc[i * 3];
    XA[i * 2 + 1] = Xc[i * 3 + 1];
  }
  Config refit_config = pls_test::make_config(QMX_SOLVER_SIMPLS, 2, 0);
  refit_config.scale_x = 0;
  refit_config.scale_y = 0;
  ModelHolder refit;
  ASSERT_EQ(qmx::core::fit_pls_regression_simpls(nullptr, refit_config, pls_test::rowmajor(XA.data(), d.n, 2),
                                                 pls_test::rowmajor(Yc.data(), d.n, 1), refit),
            QMX_STATUS_OK);
  for (int64_t j = 0; j < 2; ++j) {
    EXPECT_NEAR(model->coefficients[j], refit->coefficients[j] * (1.0 / model->x_scale[j]) * model->y_scale[0],
                1e-12)
        << j;
  }
}

// Counts up to the rank of X are served; past it (columns constant, a column repeated) the
// count is refused with 7 naming the component where the data ran out, one target or two.
TEST(SparseSimpls, CountsPastTheRankAreRefused) {
  // Four columns of rank four between two constant ones, whose sums round (0.1, 298.15).
  pls_test::Data between = pls_test::make_data(40, 6, 1, 16);
  pls_test::Data between2 = pls_test::make_data(40, 6, 2, 16);
  for (pls_test::Data* d : {&between, &between2}) {
    for (int64_t i = 0; i < d->n; ++i) {
      d->X[i * 6] = 0.1;
      d->X[i * 6 + 5] = 298.15;
    }
  }
  // Five columns, the third a repeat of the first: rank four.
  pls_test::Data repeated = pls_test::make_data(40, 5, 2, 17);
  for (int64_t i = 0; i < repeated.n; ++i) repeated.X[i * 5 + 2] = repeated.X[i * 5];
  struct Case {
    const char* name;
    const pls_test::Data& d;
    int32_t n_components;
    qmx_status_t status;
  };
  const Case cases[] = {
      {"two constant columns, the rank", between, 4, QMX_STATUS_OK},
      {"two constant columns, one past the rank", between, 5, QMX_STATUS_NUMERICAL_FAILURE},
      {"two constant columns, two past the rank", between, 6, QMX_STATUS_NUMERICAL_FAILURE},
      {"two constant columns, two targets, past the rank", between2, 5, QMX_STATUS_NUMERICAL_FAILURE},
      {"a repeated column, the rank", repeated, 4, QMX_STATUS_OK},
      {"a repeated column, past the rank", repeated, 5, QMX_STATUS_NUMERICAL_FAILURE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Context ctx;
    ModelHolder model;
    ASSERT_EQ(fit(&ctx, sparse_config(0.05, c.n_components), c.d, model), c.status) << ctx.error;
    if (c.status == QMX_STATUS_OK) continue;
    EXPECT_NE(std::string(ctx.error).find("vanished at component 4"), std::string::npos) << ctx.error;
    EXPECT_EQ(model, nullptr);
  }
}

// The default fit keeps means, scales and coefficients only: prediction works, the latent
// transform and the component arrays are refused as for a model without components.
TEST(SparseSimpls, DefaultModelHasOnlyItsLinearPart) {
  const pls_test::Data d = pls_test::make_data(30, 10, 2, 15);
  const pls_test::Data test = pls_test::make_data(6, 10, 2, 16);
  ModelHolder model;
  ASSERT_EQ(fit(nullptr, sparse_config(0.4, 3), d, model), QMX_STATUS_OK);
  EXPECT_EQ(model->algorithm, QMX_ALGO_SPARSE_PLS);
  EXPECT_EQ(model->n_components, 3);
  EXPECT_TRUE(model->x_weights.empty());
  EXPECT_TRUE(model->x_loadings.empty());
  EXPECT_TRUE(model->y_loadings.empty());
  EXPECT_TRUE(model->x_rotations.empty());
  EXPECT_TRUE(model->x_scores.empty());  // store_scores was 1
  EXPECT_TRUE(model->y_scores.empty());

  std::vector<double> pred(12, 0.0);
  Context ctx;
  ASSERT_EQ(qmx::core::predict_into(&ctx, *model, test.x_view(), pls_test::rowmajor(pred.data(), 6, 2)),
            QMX_STATUS_OK);
  for (int64_t i = 0; i < 6; ++i) {
    for (int64_t m = 0; m < 2; ++m) {
      double want = model->y_mean[m];
      for (int64_t j = 0; j < 10; ++j) want += (test.X[i * 10 + j] - model->x_mean[j]) * model->coefficients[j * 2 + m];
      EXPECT_NEAR(pred[i * 2 + m], want, 1e-12);
    }
  }
  std::vector<double> scores(18, 0.0);
  EXPECT_EQ(qmx::core::transform_into(&ctx, *model, test.x_view(), pls_test::rowmajor(scores.data(), 6, 3)),
            QMX_STATUS_UNSUPPORTED);
  for (int32_t tag : {QMX_MODEL_ARRAY_X_WEIGHTS, QMX_MODEL_ARRAY_X_LOADINGS, QMX_MODEL_ARRAY_Y_LOADINGS,
                      QMX_MODEL_ARRAY_X_ROTATIONS, QMX_MODEL_ARRAY_X_SCORES, QMX_MODEL_ARRAY_Y_SCORES}) {
    qmx::core::ArrayHolder array;
    EXPECT_EQ(qmx::core::model_array(&ctx, *model, tag, array), QMX_STATUS_UNSUPPORTED) << tag;
    EXPECT_EQ(array, nullptr);
  }
  qmx::core::ArrayHolder coefficients;
  EXPECT_EQ(qmx::core::model_array(&ctx, *model, QMX_MODEL_ARRAY_COEFFICIENTS, coefficients), QMX_STATUS_OK);

  // No buffer the reader would refuse is written.
  uint64_t size = 99;
  EXPECT_EQ(qmx_model_export_size(model.get(), &size), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(size, 0u);
  std::vector<unsigned char> buffer(4096, 0xAB);
  uint64_t written = 99;
  EXPECT_EQ(qmx_model_export_to_buffer(model.get(), buffer.data(), buffer.size(), &written),
            QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(buffer[0], 0xAB);
}

// Several targets: a sparse direction by thresholded power iteration, where a
// non-positive tol means 1e-4; some columns stay unselected. The refits take the
// caller's max_iter as it is, so a non-positive one fails there.
TEST(SparseSimpls, SeveralTargetsIterationSettings) {
  pls_test::Data d = pls_test::make_data(40, 16, 2, 17);
  // Columns 8 .. 15 carry only noise unrelated to Y.
  qmx::rng::SplitMix64 rng(99);
  for (int64_t i = 0; i < d.n; ++i) {
    for (int64_t j = 8; j < 16; ++j) d.X[i * 16 + j] = rng.next_double();
  }
  const auto config = [](double tol, int32_t max_iter) {
    Config c = sparse_config(0.6, 3);
    c.tol = tol;
    c.max_iter = max_iter;
    return c;
  };
  ModelHolder reference, zero_tol;
  ASSERT_EQ(fit(nullptr, config(1e-4, 100), d, reference), QMX_STATUS_OK);
  int zero_rows = 0;
  for (int64_t j = 0; j < 16; ++j) {
    if (reference->coefficients[j * 2] == 0.0 && reference->coefficients[j * 2 + 1] == 0.0) ++zero_rows;
  }
  EXPECT_GT(zero_rows, 0);
  EXPECT_LT(zero_rows, 16);
  // The refits take tol = 0 as their own tightest setting, so only rounding differs.
  ASSERT_EQ(fit(nullptr, config(0.0, 100), d, zero_tol), QMX_STATUS_OK);
  for (size_t e = 0; e < reference->coefficients.size(); ++e) {
    EXPECT_EQ(zero_tol->coefficients[e] == 0.0, reference->coefficients[e] == 0.0) << e;
  }
  pls_test::expect_close_rel_max(zero_tol->coefficients, reference->coefficients, 1e-9, "coefficients");

  Context ctx;
  ModelHolder no_iterations;
  EXPECT_EQ(fit(&ctx, config(1e-4, 0), d, no_iterations), QMX_STATUS_CONVERGENCE_FAILED);
  EXPECT_STREQ(ctx.error, "SIMPLS singular-vector iteration failed to converge at component 0");
  EXPECT_EQ(no_iterations, nullptr);
}

TEST(SparseSimpls, LegacyThresholdsEveryWeight) {
  const pls_test::Data d = pls_test::make_data(30, 12, 1, 19);
  // For one target the direction is the raw X^T y of the prepared data (entries up to
  // about n - 1), so an absolute lambda of 1 zeroes its small entries.
  Context ctx;
  ModelHolder model;
  ASSERT_EQ(fit(&ctx, sparse_config(1.0, 2, 1), d, model), QMX_STATUS_OK) << ctx.error;
  EXPECT_EQ(model->algorithm, QMX_ALGO_SPARSE_PLS);
  ASSERT_EQ(model->x_weights.size(), 24u);
  ASSERT_EQ(model->x_scores.size(), 60u);
  int zeros = 0;
  for (int64_t j = 0; j < 12; ++j) zeros += model->x_weights[j * 2] == 0.0 ? 1 : 0;
  EXPECT_GT(zeros, 0);
  EXPECT_LT(zeros, 12);

  // A threshold far below every entry changes nothing but rounding.
  Config tiny = sparse_config(1e-300, 3, 1);
  ModelHolder near_simpls, simpls;
  ASSERT_EQ(fit(nullptr, tiny, d, near_simpls), QMX_STATUS_OK);
  ASSERT_EQ(qmx::core::fit_pls_regression_simpls(nullptr, pls_test::make_config(QMX_SOLVER_SIMPLS, 3), d.x_view(),
                                                 d.y_view(), simpls),
            QMX_STATUS_OK);
  pls_test::expect_close_rel_max(near_simpls->coefficients, simpls->coefficients, 1e-10, "coefficients");
  pls_test::expect_close_rel_max(near_simpls->x_weights, simpls->x_weights, 1e-10, "x_weights");

  // A threshold above every entry leaves no direction.
  ModelHolder collapsed = std::make_unique<Model>();
  EXPECT_EQ(fit(&ctx, sparse_config(1e6, 2, 1), d, collapsed), QMX_STATUS_NUMERICAL_FAILURE);
  EXPECT_STREQ(ctx.error,
               "sparse SIMPLS direction collapsed to zero at component 0 (lambda 1.000e+06 too large for this dataset)");
  EXPECT_EQ(collapsed, nullptr);
}

}  // namespace
