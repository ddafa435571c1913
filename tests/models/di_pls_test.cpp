// Domain-invariant PLS: the dispatcher's checks, the regularised PLS1 against a NumPy
// reference, and the legacy SIMPLS-based fit's domain adjustment.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/di_pls_affine_ref.hpp"
#include "fixtures/di_pls_far_pair_ref.hpp"
#include "fixtures/di_pls_ref.hpp"
#include "fixtures/simpls_r.hpp"
#include "models/di_pls.hpp"
#include "models/fits.hpp"
#include "models/predict.hpp"
#include "pls_test_support.hpp"

namespace {

using pls_test::Config;
using pls_test::Context;
using pls_test::ModelHolder;
using qmx::core::Model;

Config di_config(double lambda, int32_t n_components, int32_t legacy = 0) {
  Config c = pls_test::make_config(QMX_SOLVER_SIMPLS, n_components);
  c.di_lambda = lambda;
  c.di_pls_legacy = legacy;
  if (legacy == 0) {
    c.scale_x = 0;
    c.scale_y = 0;
  }
  return c;
}

// Source and target matrices with their views.
struct Domains {
  pls_test::Data source;
  std::vector<double> target;
  int64_t nt = 0;
  qmx_matrix_view_t target_view() const { return pls_test::rowmajor(target.data(), nt, source.p); }
};

Domains make_domains(int64_t n, int64_t p, int64_t nt, uint64_t seed) {
  Domains d;
  d.source = pls_test::make_data(n, p, 1, seed);
  const pls_test::Data other = pls_test::make_data(nt, p, 1, seed + 1000);
  d.nt = nt;
  d.target = other.X;
  // The target domain: a sloped baseline the source does not have.
  for (int64_t i = 0; i < nt; ++i) {
    for (int64_t j = 0; j < p; ++j) d.target[i * p + j] += 0.3 + 0.05 * static_cast<double>(j);
  }
  return d;
}

qmx_status_t fit(Context* ctx, const Config& c, const Domains& d, ModelHolder& out) {
  return qmx::core::fit_di_pls(ctx, c, d.source.x_view(), d.source.y_view(), d.target_view(), out);
}

std::vector<double> column_means(const std::vector<double>& X, int64_t rows, int64_t cols) {
  std::vector<double> mean(static_cast<size_t>(cols), 0.0);
  for (int64_t i = 0; i < rows; ++i) {
    for (int64_t j = 0; j < cols; ++j) mean[j] += X[i * cols + j];
  }
  for (double& v : mean) v *= 1.0 / static_cast<double>(rows);
  return mean;
}

std::vector<double> unit_column(const std::vector<double>& M, int64_t rows, int64_t cols, int64_t c) {
  std::vector<double> v(static_cast<size_t>(rows));
  double s = 0.0;
  for (int64_t i = 0; i < rows; ++i) {
    v[i] = M[i * cols + c];
    s += v[i] * v[i];
  }
  for (double& e : v) e /= std::sqrt(s);
  return v;
}

// solver, deflation, lambda and the column counts are checked before either matrix is
// looked at; the holder is emptied first.
TEST(DiPls, DispatcherChecksInOrder) {
  const Domains d = make_domains(20, 6, 8, 1);
  const qmx_matrix_view_t invalid_source{nullptr, 20, 6, 6, 1, QMX_DTYPE_F64, 0};
  const qmx_matrix_view_t narrow_target = pls_test::rowmajor(d.target.data(), 8, 5);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    int32_t solver;
    int32_t deflation;
    double lambda;
    int32_t legacy;
    bool narrow;
    qmx_status_t status;
    const char* message;
  };
  const Case cases[] = {
      {"solver before lambda", QMX_SOLVER_NIPALS, 0, -1.0, 0, true, QMX_STATUS_UNSUPPORTED,
       "DI-PLS currently requires the SIMPLS solver"},
      {"deflation", QMX_SOLVER_SIMPLS, 1, -1.0, 0, true, QMX_STATUS_UNSUPPORTED, "DI-PLS requires regression deflation"},
      {"negative lambda, legacy", QMX_SOLVER_SIMPLS, 0, -1.0, 1, true, QMX_STATUS_INVALID_ARGUMENT,
       "di_lambda must be >= 0 and finite"},
      {"NaN lambda", QMX_SOLVER_SIMPLS, 0, nan, 0, true, QMX_STATUS_INVALID_ARGUMENT,
       "di_lambda must be >= 0 and finite"},
      {"column counts before the views", QMX_SOLVER_SIMPLS, 0, 1.0, 0, true, QMX_STATUS_SHAPE_MISMATCH,
       "X_source and X_target must have the same number of columns"},
      {"then the source views", QMX_SOLVER_SIMPLS, 0, 1.0, 1, false, QMX_STATUS_NULL_POINTER,
       "X matrix view is invalid: null pointer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = di_config(c.lambda, 2, c.legacy);
    config.solver = static_cast<qmx_solver_t>(c.solver);
    config.deflation = static_cast<qmx_deflation_t>(c.deflation);
    ModelHolder holder = std::make_unique<Model>();
    Context ctx;
    EXPECT_EQ(qmx::core::fit_di_pls(&ctx, config, invalid_source, d.source.y_view(),
                                    c.narrow ? narrow_target : d.target_view(), holder),
              c.status);
    EXPECT_STREQ(ctx.error, c.message);
    EXPECT_EQ(holder, nullptr);
  }
}

// The refusals of both fits; X_target's view is checked after the source pair was
// accepted and just before it is copied.
TEST(DiPls, RefusalsOfTheFits) {
  const Domains good = make_domains(20, 6, 8, 2);
  Domains two_targets = good;
  two_targets.source = pls_test::make_data(20, 6, 2, 2);
  Domains nan_target = good;
  nan_target.target[2 * 6 + 3] = std::nan("");
  Domains nan_both = nan_target;
  nan_both.source.X[4 * 6 + 1] = std::numeric_limits<double>::infinity();
  Domains constant_y = good;
  for (double& v : constant_y.source.Y) v = 3.0;
  Domains identical_rows = good;
  for (int64_t i = 1; i < 20; ++i) {
    for (int64_t j = 0; j < 6; ++j) identical_rows.source.X[i * 6 + j] = identical_rows.source.X[j];
  }
  const std::vector<int32_t> ints(48, 1);

  enum class Target { kGood, kEmpty, kNull, kNegativeStride, kInt32 };
  struct Case {
    const char* name;
    const Domains* d;
    Target target;
    int32_t legacy;
    int32_t scale_x;
    int32_t scale_y;
    qmx_status_t status;
    const char* message;
  };
  const Case cases[] = {
      {"two responses", &two_targets, Target::kGood, 0, 0, 0, QMX_STATUS_UNSUPPORTED,
       "DI-PLS (diPLSlib algorithm) currently supports a single response variable (q=1)"},
      {"no target rows", &good, Target::kEmpty, 0, 0, 0, QMX_STATUS_INVALID_ARGUMENT,
       "DI-PLS X_target must have at least one row"},
      {"scale_x", &good, Target::kGood, 0, 1, 0, QMX_STATUS_UNSUPPORTED,
       "DI-PLS (diPLSlib algorithm) does not support scaling; set cfg.scale_x = 0 and cfg.scale_y = 0, or use "
       "cfg.di_pls_legacy = 1 for the legacy SIMPLS path"},
      {"scale_y", &good, Target::kGood, 0, 0, 1, QMX_STATUS_UNSUPPORTED,
       "DI-PLS (diPLSlib algorithm) does not support scaling; set cfg.scale_x = 0 and cfg.scale_y = 0, or use "
       "cfg.di_pls_legacy = 1 for the legacy SIMPLS path"},
      {"NaN in X_target", &nan_target, Target::kGood, 0, 0, 0, QMX_STATUS_INVALID_ARGUMENT,
       "X_target contains NaN or Inf at row 2 col 3"},
      {"NaN in X_target, legacy", &nan_target, Target::kGood, 1, 1, 1, QMX_STATUS_INVALID_ARGUMENT,
       "X_target contains NaN or Inf at row 2 col 3"},
      {"source copied first", &nan_both, Target::kGood, 1, 1, 1, QMX_STATUS_INVALID_ARGUMENT,
       "X_source contains NaN or Inf at row 4 col 1"},
      {"null X_target", &good, Target::kNull, 0, 0, 0, QMX_STATUS_NULL_POINTER,
       "X_target matrix view is invalid: null pointer"},
      {"negative stride, legacy", &good, Target::kNegativeStride, 1, 1, 1, QMX_STATUS_STRIDE_INVALID,
       "X_target matrix view is invalid: stride invalid"},
      {"integer X_target", &good, Target::kInt32, 0, 0, 0, QMX_STATUS_DTYPE_MISMATCH,
       "X_target dtype must be f64 or f32"},
      {"integer X_target, legacy", &good, Target::kInt32, 1, 1, 1, QMX_STATUS_DTYPE_MISMATCH,
       "X_target dtype must be f64 or f32"},
      {"constant response", &constant_y, Target::kGood, 0, 0, 0, QMX_STATUS_NUMERICAL_FAILURE,
       "DI-PLS y residual vanished at component 0"},
      {"identical source rows", &identical_rows, Target::kGood, 0, 0, 0, QMX_STATUS_NUMERICAL_FAILURE,
       "DI-PLS direction vanished at component 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qmx_matrix_view_t target = c.d->target_view();
    switch (c.target) {
      case Target::kEmpty:
        target.rows = 0;
        break;
      case Target::kNull:
        target.data = nullptr;
        break;
      case Target::kNegativeStride:
        target.row_stride = -6;
        break;
      case Target::kInt32:
        target.data = const_cast<int32_t*>(ints.data());
        target.dtype = QMX_DTYPE_I32;
        break;
      case Target::kGood:
        break;
    }
    Config config = di_config(1.0, 2, c.legacy);
    config.scale_x = c.scale_x;
    config.scale_y = c.scale_y;
    ModelHolder holder = std::make_unique<Model>();
    Context ctx;
    EXPECT_EQ(qmx::core::fit_di_pls(&ctx, config, c.d->source.x_view(), c.d->source.y_view(), target, holder),
              c.status);
    EXPECT_STREQ(ctx.error, c.message);
    EXPECT_EQ(holder, nullptr);
  }
}

// Reference: a NumPy transcription of the diPLSlib update using LAPACK's eigh
// (tests/fixtures/gen_di_pls.py); it shares no code with the library's Householder + QL
// eigen-solver. Includes a single target row and an uncentred fit.
TEST(DiPls, MatchesNumpyReference) {
  using namespace di_pls_ref;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Config config = di_config(c.lambda, c.components);
    config.center_x = c.center_x;
    config.center_y = c.center_y;
    Context ctx;
    ModelHolder model;
    ASSERT_EQ(qmx::core::fit_di_pls(&ctx, config, pls_test::rowmajor(kXSource, kN, kP),
                                    pls_test::rowmajor(kYSource, kN, 1),
                                    pls_test::rowmajor(kXTarget, c.target_rows, kP), model),
              QMX_STATUS_OK)
        << ctx.error;
    EXPECT_STREQ(ctx.error, "");
    pls_test::expect_close(model->coefficients, c.coef, kP, 1e-9, "coefficients");
    pls_test::expect_close(model->x_mean, c.x_mean, kP, 1e-12, "x_mean");
    pls_test::expect_close(model->x_weights, c.x_weights, static_cast<size_t>(kP * c.components), 1e-9, "x_weights");
    EXPECT_NEAR(model->y_mean[0], c.y_mean, 1e-12);
    EXPECT_EQ(model->x_scale, std::vector<double>(kP, 1.0));
    EXPECT_EQ(model->y_scale, std::vector<double>{1.0});
    EXPECT_EQ(model->n_targets, 1);
    EXPECT_EQ(model->solver, QMX_SOLVER_SIMPLS);
    EXPECT_EQ(model->x_rotations.size(), static_cast<size_t>(kP * c.components));
    EXPECT_EQ(model->x_scores.size(), static_cast<size_t>(kN * c.components));  // store_scores was 1
    EXPECT_TRUE(model->y_scores.empty());
    std::vector<double> pred(kNTest, 0.0);
    ASSERT_EQ(qmx::core::predict_into(&ctx, *model, pls_test::rowmajor(kXTest, kNTest, kP),
                                      pls_test::rowmajor(pred.data(), kNTest, 1)),
              QMX_STATUS_OK);
    pls_test::expect_close(pred, c.pred, kNTest, 1e-9, "predictions");
  }
}

// A target domain that is an exact affine image of the source (X 1.05 + 0.02) leaves a
// covariance difference of rank below p: most of its eigenvalues, and the off-diagonal
// entries beside them, are rounding of the matrix, and the eigen-solver must judge them
// against the matrix itself to finish. Reference: tests/fixtures/gen_di_pls_affine.py
// (NumPy, LAPACK's eigh), at the defaults of the estimator row.
TEST(DiPls, AffineTargetConverges) {
  using namespace di_pls_affine_ref;
  std::vector<double> target(kX, kX + kN * kP);
  for (double& v : target) v = v * 1.05 + 0.02;
  Config config = di_config(1.0, 2);
  Context ctx;
  ModelHolder model;
  ASSERT_EQ(qmx::core::fit_di_pls(&ctx, config, pls_test::rowmajor(kX, kN, kP), pls_test::rowmajor(kY, kN, 1),
                                  pls_test::rowmajor(target.data(), kN, kP), model),
            QMX_STATUS_OK)
      << ctx.error;
  pls_test::expect_close(model->coefficients, kCoef, kP, 1e-9, "coefficients");
  std::vector<double> pred(kNNew, 0.0);
  ASSERT_EQ(qmx::core::predict_into(&ctx, *model, pls_test::rowmajor(kXNew, kNNew, kP),
                                    pls_test::rowmajor(pred.data(), kNNew, 1)),
            QMX_STATUS_OK);
  pls_test::expect_close(pred, kPred, kNNew, 1e-9, "predictions");
}

// Two source rows at the same far place (a sample measured twice, 1e8 column deviations out;
// wide: in both domains, 48 rows beside 60 columns; tall: with a lone far target row; source
// pair: 1e6 out in the source only, shrunk hard over 4 components), or at two far places in
// two directions (1e8 and 1e6 column deviations): the relaxation's sums hold them, and summed
// in doubles they leave the other rows' covariances only their rounding. The predictions of
// new rows are the exact fit's (mpmath, 256 bits on the same doubles:
// tests/fixtures/gen_di_pls_far_pair.py) whichever order the rows of both domains come in:
// within 1e-12 of their spread where the far rows are in the source only (the fit in doubles
// left them 3e-9 off on places, 2.5e-10 on source pair; D's eigenpairs from the summed matrix
// 4e-4 and 8e-2). With far target rows (wide, tall) the model's target mean is of the far
// rows' size, and its rounding, with that of the coefficients, leaves the predictions up to
// about 5e-10 of their spread uncertain: within 2e-9 there (the fit in doubles 4e-9, 5e-9).
TEST(DiPls, FarReplicatePairFollowsTheData) {
  namespace ref = di_pls_far_pair_ref;
  struct Case {
    const char* name;
    int64_t n, p, nt, n_new, components;
    double lambda;
    const double *X, *y, *target, *X_new, *exact;
    double within;  // of the exact predictions' spread
  };
  const Case cases[] = {
      {"wide", ref::wide::kN, ref::wide::kP, ref::wide::kNT, ref::wide::kNNew, ref::wide::kComponents,
       ref::wide::kLambda, ref::wide::kX, ref::wide::kY, ref::wide::kXTarget, ref::wide::kXNew, ref::wide::kPred,
       2e-9},
      {"tall", ref::tall::kN, ref::tall::kP, ref::tall::kNT, ref::tall::kNNew, ref::tall::kComponents,
       ref::tall::kLambda, ref::tall::kX, ref::tall::kY, ref::tall::kXTarget, ref::tall::kXNew, ref::tall::kPred,
       2e-9},
      {"two places", ref::places::kN, ref::places::kP, ref::places::kNT, ref::places::kNNew,
       ref::places::kComponents, ref::places::kLambda, ref::places::kX, ref::places::kY, ref::places::kXTarget,
       ref::places::kXNew, ref::places::kPred, 1e-12},
      {"source pair", ref::source_pair::kN, ref::source_pair::kP, ref::source_pair::kNT, ref::source_pair::kNNew,
       ref::source_pair::kComponents, ref::source_pair::kLambda, ref::source_pair::kX, ref::source_pair::kY,
       ref::source_pair::kXTarget, ref::source_pair::kXNew, ref::source_pair::kPred, 1e-12},
  };
  // The rows of a row-major matrix as given or last to first.
  const auto in_order = [](const double* M, int64_t rows, int64_t cols, bool reversed) {
    std::vector<double> out(static_cast<size_t>(rows * cols));
    for (int64_t i = 0; i < rows; ++i) {
      const int64_t from = reversed ? rows - 1 - i : i;
      for (int64_t j = 0; j < cols; ++j) out[i * cols + j] = M[from * cols + j];
    }
    return out;
  };
  for (const Case& c : cases) {
    for (const bool reversed : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (reversed ? ", rows reversed" : ", rows in order"));
      const std::vector<double> X = in_order(c.X, c.n, c.p, reversed), y = in_order(c.y, c.n, 1, reversed),
                                target = in_order(c.target, c.nt, c.p, reversed);
      Context ctx;
      ModelHolder model;
      ASSERT_EQ(qmx::core::fit_di_pls(&ctx, di_config(c.lambda, static_cast<int32_t>(c.components)),
                                      pls_test::rowmajor(X.data(), c.n, c.p), pls_test::rowmajor(y.data(), c.n, 1),
                                      pls_test::rowmajor(target.data(), c.nt, c.p), model),
                QMX_STATUS_OK)
          << ctx.error;
      std::vector<double> pred(static_cast<size_t>(c.n_new), 0.0);
      ASSERT_EQ(qmx::core::predict_into(&ctx, *model, pls_test::rowmajor(c.X_new, c.n_new, c.p),
                                        pls_test::rowmajor(pred.data(), c.n_new, 1)),
                QMX_STATUS_OK);
      const auto [lowest, highest] = std::minmax_element(c.exact, c.exact + c.n_new);
      for (int64_t k = 0; k < c.n_new; ++k)
        EXPECT_LE(std::fabs(pred[k] - c.exact[k]), c.within * (*highest - *lowest)) << "prediction " << k;
    }
  }
}

// lambda = 0 is unscaled PLS1 on the source (reference: R pls simpls.fit, one target,
// tests/fixtures/gen_simpls_r.R), centred by the target mean for prediction.
TEST(DiPls, ZeroLambdaIsPls1OnTheSource) {
  using namespace simpls_r;
  std::vector<double> y(kN);
  for (int i = 0; i < kN; ++i) y[i] = kY[i * kQ];
  const simpls_r::Case& pls1 = kCases[0];
  ASSERT_EQ(pls1.q, 1);
  Context ctx;
  ModelHolder model;
  ASSERT_EQ(qmx::core::fit_di_pls(&ctx, di_config(0.0, pls1.k), pls_test::rowmajor(kX, kN, kP),
                                  pls_test::rowmajor(y.data(), kN, 1), pls_test::rowmajor(kXTest, kNTest, kP), model),
            QMX_STATUS_OK)
      << ctx.error;
  pls_test::expect_close(model->coefficients, pls1.coef, kP, 1e-9, "coefficients");
  const std::vector<double> target_mean = column_means(std::vector<double>(kXTest, kXTest + kNTest * kP), kNTest, kP);
  pls_test::expect_close(model->x_mean, target_mean.data(), kP, 1e-15, "x_mean");

  // A row equal to the target mean predicts the response mean exactly.
  double out = 0.0;
  ASSERT_EQ(qmx::core::predict_into(&ctx, *model, pls_test::rowmajor(model->x_mean.data(), 1, kP),
                                    pls_test::rowmajor(&out, 1, 1)),
            QMX_STATUS_OK);
  EXPECT_EQ(out, model->y_mean[0]);
}

// The target is read through its own type: an f32 target with an f64 source.
TEST(DiPls, TargetMayBeSinglePrecision) {
  Domains d = make_domains(24, 7, 9, 3);
  std::vector<float> target32(d.target.size());
  for (size_t e = 0; e < d.target.size(); ++e) {
    target32[e] = static_cast<float>(d.target[e]);
    d.target[e] = static_cast<double>(target32[e]);
  }
  const qmx_matrix_view_t view32{target32.data(), 9, 7, 7, 1, QMX_DTYPE_F32, 0};
  for (int32_t legacy : {0, 1}) {
    SCOPED_TRACE(legacy);
    ModelHolder from64, from32;
    ASSERT_EQ(fit(nullptr, di_config(3.0, 2, legacy), d, from64), QMX_STATUS_OK);
    ASSERT_EQ(qmx::core::fit_di_pls(nullptr, di_config(3.0, 2, legacy), d.source.x_view(), d.source.y_view(), view32,
                                    from32),
              QMX_STATUS_OK);
    EXPECT_EQ(from32->coefficients, from64->coefficients);
    EXPECT_EQ(from32->x_mean, from64->x_mean);
  }
}

TEST(DiPls, ScoresOnlyOnRequest) {
  const Domains d = make_domains(24, 7, 9, 4);
  Config config = di_config(2.0, 3);
  config.store_scores = 0;
  ModelHolder model;
  ASSERT_EQ(fit(nullptr, config, d, model), QMX_STATUS_OK);
  EXPECT_TRUE(model->x_scores.empty());
  EXPECT_TRUE(model->y_scores.empty());
  EXPECT_EQ(model->x_weights.size(), 21u);
}

// Legacy, lambda = 0 (or a target with the source's mean): SIMPLS of the source, with
// one Gram-Schmidt pass instead of two; the header echoes the caller's algorithm even
// though the request is checked as plain PLS regression.
TEST(DiPls, LegacyWithoutAdjustmentIsSimpls) {
  const Domains d = make_domains(30, 10, 12, 5);
  Domains same_mean = d;
  same_mean.target = d.source.X;
  same_mean.nt = d.source.n;
  for (int32_t K : {1, 3}) {
    SCOPED_TRACE(K);
    ModelHolder simpls;
    ASSERT_EQ(qmx::core::fit_pls_regression_simpls(nullptr, pls_test::make_config(QMX_SOLVER_SIMPLS, K),
                                                   d.source.x_view(), d.source.y_view(), simpls),
              QMX_STATUS_OK);
    struct Variant {
      const char* name;
      const Domains* d;
      double lambda;
    };
    for (const Variant& v : {Variant{"lambda 0", &d, 0.0}, Variant{"target mean = source mean", &same_mean, 5.0}}) {
      SCOPED_TRACE(v.name);
      Config config = di_config(v.lambda, K, 1);
      config.algorithm = static_cast<qmx_algorithm_t>(7);
      ModelHolder model;
      ASSERT_EQ(fit(nullptr, config, *v.d, model), QMX_STATUS_OK);
      EXPECT_EQ(model->algorithm, 7);
      if (K == 1) {
        EXPECT_EQ(model->x_weights, simpls->x_weights);
        EXPECT_EQ(model->coefficients, simpls->coefficients);
      } else {
        pls_test::expect_close_rel_max(model->x_weights, simpls->x_weights, 1e-10, "x_weights");
        pls_test::expect_close_rel_max(model->coefficients, simpls->coefficients, 1e-10, "coefficients");
      }
    }
  }
}

// Legacy: each direction loses lambda / (1 + lambda) of its projection on d = source mean
// - target mean (d = the source mean when there are no target rows). When d is parallel
// to the SIMPLS direction the direction is unchanged.
TEST(DiPls, LegacyAdjustsTheDirectionAlongTheMeanDifference) {
  const Domains d = make_domains(30, 10, 12, 6);
  Config plain = pls_test::make_config(QMX_SOLVER_SIMPLS, 2);
  ModelHolder simpls;
  ASSERT_EQ(qmx::core::fit_pls_regression_simpls(nullptr, plain, d.source.x_view(), d.source.y_view(), simpls),
            QMX_STATUS_OK);
  const std::vector<double> r0 = unit_column(simpls->x_weights, 10, 2, 0);
  const std::vector<double> source_mean = simpls->x_mean;

  // A target shifted from the source by a multiple of the first direction.
  Domains parallel = d;
  parallel.target = d.source.X;
  parallel.nt = d.source.n;
  for (int64_t i = 0; i < parallel.nt; ++i) {
    for (int64_t j = 0; j < 10; ++j) parallel.target[i * 10 + j] -= 0.7 * r0[j];
  }
  Domains no_rows = d;
  no_rows.target.assign(10, 0.0);  // a valid pointer, zero rows
  no_rows.nt = 0;

  struct Case {
    const char* name;
    const Domains* d;
    double lambda;
  };
  for (const Case& c : {Case{"shifted target", &d, 4.0}, Case{"parallel shift", &parallel, 9.0},
                        Case{"no target rows", &no_rows, 1.0}}) {
    SCOPED_TRACE(c.name);
    std::vector<double> diff = source_mean;
    if (c.d->nt > 0) {
      const std::vector<double> mt = column_means(c.d->target, c.d->nt, 10);
      for (int64_t j = 0; j < 10; ++j) diff[j] -= mt[j];
    }
    double rd = 0.0, dd = 0.0;
    for (int64_t j = 0; j < 10; ++j) {
      rd += r0[j] * diff[j];
      dd += diff[j] * diff[j];
    }
    const double h = rd / dd * (c.lambda / (1.0 + c.lambda));
    std::vector<double> want(10);
    double norm = 0.0;
    for (int64_t j = 0; j < 10; ++j) {
      want[j] = r0[j] - h * diff[j];
      norm += want[j] * want[j];
    }
    for (double& e : want) e /= std::sqrt(norm);

    Context ctx;
    ModelHolder model;
    ASSERT_EQ(fit(&ctx, di_config(c.lambda, 2, 1), *c.d, model), QMX_STATUS_OK) << ctx.error;
    const std::vector<double> got = unit_column(model->x_weights, 10, 2, 0);
    pls_test::expect_close(got, want.data(), 10, 1e-12, "first direction");
    if (c.d == &parallel) pls_test::expect_close(got, r0.data(), 10, 1e-12, "unchanged direction");
  }
}

}  // namespace
