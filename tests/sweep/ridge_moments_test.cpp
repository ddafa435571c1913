// Ridge from moments: the direct solve, the eigen path, the held-out squared error and
// the square QR solver.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "fixtures/moments_ref.hpp"
#include "sweep/moments_test_support.hpp"
#include "sweep/ridge_moments.hpp"

namespace {

using moments_test::expect_field_near;
using moments_test::predict;
using qmx::core::Config;
using qmx::core::MomentStats;
using qmx::core::RidgeMomentEigenPath;
using qmx::core::RidgeMomentFit;
namespace ref = moments_ref;

// Checks ridge regression fitted from summed moments instead of rows, along two routes that must
// agree. One solves the penalised system directly; the other decomposes once with
// prepare_ridge_moment_eigen_path and then fits a penalty at a time from that path. Stored
// reference predictions anchor both routes, and each is also compared with the other. Further
// tests hand over damaged or empty records and expect a set status, a set message and an output
// left as it was. The last two tests cover scoring held-out rows from moments alone and the small
// QR solver.
constexpr int64_t kN = ref::kRidgeN;
constexpr int64_t kP = ref::kRidgeP;
constexpr int64_t kQ = ref::kRidgeQ;
constexpr int64_t kT = ref::kRidgeTest;

// Returns a fresh record on each call, so a test can shorten one of its vectors without affecting
// another test. X and Y are passed as row-major copies of kN x kP and kN x kQ values.
MomentStats ridge_moments() {
  return moments_test::moments_of({ref::kRidgeX, ref::kRidgeX + kN * kP}, {ref::kRidgeY, ref::kRidgeY + kN * kQ}, kN,
                                  kP, kQ);
}

// The five features come with an empty coefficient vector, a mix that a finished fit would not
// leave. Any write by a refused call therefore shows up in expect_same_fit.
RidgeMomentFit sentinel_fit() {
  RidgeMomentFit f;
  f.n_features = 5;
  f.intercept = {42.0};
  return f;
}

// Compares exactly, with no tolerance, because it is meant for records that should not have been
// written at all. A NaN in either record would count as a difference.
void expect_same_fit(const RidgeMomentFit& a, const RidgeMomentFit& b, const std::string& what) {
  EXPECT_EQ(a.n_features, b.n_features) << what;
  EXPECT_EQ(a.n_targets, b.n_targets) << what;
  EXPECT_EQ(a.coefficients, b.coefficients) << what;
  EXPECT_EQ(a.intercept, b.intercept) << what;
  EXPECT_EQ(a.x_mean, b.x_mean) << what;
  EXPECT_EQ(a.x_scale, b.x_scale) << what;
  EXPECT_EQ(a.y_mean, b.y_mean) << what;
}

TEST(RidgeMoments, DirectAndEigenPathMatchScikitLearn) {
  // Reference: make_pipeline(StandardScaler(), Ridge(alpha)) and, with the intercept off,
  // Ridge(alpha, fit_intercept=False) on X over its column root mean square (gen_moments.py).
  const MomentStats stats = ridge_moments();
  for (const bool intercept : {true, false}) {
    Config config;
    config.ridge_fit_intercept = intercept ? 1 : 0;  // centring switches stay on either way
    // The reference holds one block of kT x kQ predictions per penalty, in the order of
    // kRidgeLambdas, so penalty l starts at l * kT * kQ.
    const double* want = intercept ? ref::kRidgeScaledPred : ref::kRidgeNoInterceptPred;
    qmx_context_s ctx;
    RidgeMomentEigenPath path;
    // The penalty is not an argument here: one decomposition serves the whole loop over lambdas
    // below.
    ASSERT_EQ(qmx::core::prepare_ridge_moment_eigen_path(&ctx, config, stats, path), QMX_STATUS_OK) << ctx.error;
    for (size_t l = 0; l < std::size(ref::kRidgeLambdas); ++l) {
      const double lambda = ref::kRidgeLambdas[l];
      const std::string name =
          std::string(intercept ? "centred" : "no intercept") + ", lambda " + std::to_string(lambda);
      RidgeMomentFit direct, eigen;
      ASSERT_EQ(qmx::core::fit_ridge_from_moments(&ctx, config, stats, lambda, direct), QMX_STATUS_OK) << name;
      ASSERT_EQ(qmx::core::fit_ridge_from_eigen_path(&ctx, path, lambda, eigen), QMX_STATUS_OK) << name;
      for (const RidgeMomentFit* fit : {&direct, &eigen}) {
        expect_field_near(predict(*fit, ref::kRidgeXTest, kT), want + l * kT * kQ, kT * kQ, 1e-10, name);
      }
      expect_field_near(eigen.coefficients, direct.coefficients, 1e-10, name + " eigen vs direct");
      // The zero column: scale 1 and no weight.
      EXPECT_EQ(direct.x_scale[ref::kRidgeZeroColumn], 1.0) << name;
      // Coefficients are stored by feature, then target, so feature f and target j sit at f * kQ +
      // j. Exact zero is expected because an all-zero column has a zero right-hand side and no
      // coupling to the other features, which leaves lambda * b = 0.
      for (int64_t j = 0; j < kQ; ++j) EXPECT_EQ(direct.coefficients[ref::kRidgeZeroColumn * kQ + j], 0.0) << name;
      if (!intercept) {
        for (int64_t j = 0; j < kQ; ++j) EXPECT_EQ(direct.intercept[j], 0.0) << name;
        // Means must be exactly zero here although the centring switches are on: turning the
        // intercept off overrides them.
        for (double m : direct.x_mean) EXPECT_EQ(m, 0.0) << name;
        for (double m : eigen.y_mean) EXPECT_EQ(m, 0.0) << name;
      }
    }
  }
}

TEST(RidgeMoments, EigenPathEqualsDirectSolveForEveryDesign) {
  const MomentStats stats = ridge_moments();
  // Only the centring and scaling switches vary; the intercept setting keeps its default. The
  // reference predictions do not cover these designs, so the direct solve acts as the yardstick.
  struct Case {
    const char* name;
    int center_x, center_y, scale_x;
  } cases[] = {{"X centred only", 1, 0, 1},
               {"Y centred only", 0, 1, 1},
               {"raw, unscaled", 0, 0, 0},
               {"centred, unscaled", 1, 1, 0}};
  for (const Case& c : cases) {
    Config config;
    config.center_x = c.center_x, config.center_y = c.center_y, config.scale_x = c.scale_x;
    qmx_context_s ctx;
    RidgeMomentEigenPath path;
    ASSERT_EQ(qmx::core::prepare_ridge_moment_eigen_path(&ctx, config, stats, path), QMX_STATUS_OK) << c.name;
    RidgeMomentFit direct, eigen;
    ASSERT_EQ(qmx::core::fit_ridge_from_moments(&ctx, config, stats, 0.5, direct), QMX_STATUS_OK) << c.name;
    ASSERT_EQ(qmx::core::fit_ridge_from_eigen_path(&ctx, path, 0.5, eigen), QMX_STATUS_OK) << c.name;
    expect_field_near(predict(eigen, ref::kRidgeXTest, kT), predict(direct, ref::kRidgeXTest, kT), 1e-10, c.name);
    expect_field_near(eigen.intercept, direct.intercept, 1e-10, c.name);
  }
}

TEST(RidgeMoments, SingularAndRefusedFits) {
  // lambda 0 with the all-zero column: an exact zero row and column of G.
  const MomentStats stats = ridge_moments();
  Config config;
  qmx_context_s ctx;
  RidgeMomentEigenPath path;
  // Preparation succeeds although G is singular, since singularity can only be judged once the
  // penalty is known. The lambda 0 case below meets the refusal at fit time.
  ASSERT_EQ(qmx::core::prepare_ridge_moment_eigen_path(&ctx, config, stats, path), QMX_STATUS_OK);
  MomentStats torn = stats;
  // One value short of p * q, while the recorded sizes still claim the full matrix.
  torn.xty.pop_back();
  RidgeMomentEigenPath torn_path = path;
  torn_path.projected_xy.pop_back();
  // Zero sizes agree with empty vectors, so the direct fit fails only in its solve, with the null
  // pointer status. The eigen path fit instead refuses its default record as inconsistent.
  const MomentStats empty_stats;
  const RidgeMomentEigenPath empty_path;
  // The returned callable keeps a reference to the moments and a copy of lambda, so the records
  // passed in must outlive the case table. A temporary would dangle.
  const auto direct = [&](const MomentStats& s, double lambda) {
    return [&s, lambda, &config](qmx_context_s* c, RidgeMomentFit& f) {
      return qmx::core::fit_ridge_from_moments(c, config, s, lambda, f);
    };
  };
  const auto eigen = [](const RidgeMomentEigenPath& p, double lambda) {
    return [&p, lambda](qmx_context_s* c, RidgeMomentFit& f) {
      return qmx::core::fit_ridge_from_eigen_path(c, p, lambda, f);
    };
  };
  struct Case {
    const char* name;
    std::function<qmx_status_t(qmx_context_s*, RidgeMomentFit&)> call;
    qmx_status_t status;
    const char* message;
  } cases[] = {
      {"direct, lambda 0", direct(stats, 0.0), QMX_STATUS_NUMERICAL_FAILURE, "sweep ridge solve failed"},
      {"path, lambda 0", eigen(path, 0.0), QMX_STATUS_NUMERICAL_FAILURE, "ridge moment eigen path solve is singular"},
      {"direct, negative lambda", direct(stats, -1.0), QMX_STATUS_INVALID_ARGUMENT,
       "sweep ridge lambda must be finite and >= 0"},
      {"path, NaN lambda", eigen(path, std::nan("")), QMX_STATUS_INVALID_ARGUMENT,
       "sweep ridge lambda must be finite and >= 0"},
      {"direct, infinite lambda", direct(stats, std::numeric_limits<double>::infinity()), QMX_STATUS_INVALID_ARGUMENT,
       "sweep ridge lambda must be finite and >= 0"},
      {"direct, short xty", direct(torn, 1.0), QMX_STATUS_INVALID_ARGUMENT,
       "sweep ridge received inconsistent moments"},
      {"direct, no features", direct(empty_stats, 1.0), QMX_STATUS_NULL_POINTER, "sweep ridge solve failed"},
      {"path, short projection", eigen(torn_path, 1.0), QMX_STATUS_INVALID_ARGUMENT,
       "ridge moment eigen path is inconsistent"},
      {"path, default record", eigen(empty_path, 1.0), QMX_STATUS_INVALID_ARGUMENT,
       "ridge moment eigen path is inconsistent"},
  };
  for (const Case& c : cases) {
    // Rebuilt for each case, so a stray write in one cannot carry over to the next.
    RidgeMomentFit fit = sentinel_fit();
    EXPECT_EQ(c.call(&ctx, fit), c.status) << c.name;
    EXPECT_STREQ(ctx.error, c.message) << c.name;
    expect_same_fit(fit, sentinel_fit(), c.name);
  }
}

TEST(RidgeMoments, EigenvalueTolerance) {
  // A two-feature path with chosen eigenvalues; t = (lambda + max|e|) 2^-46 here.
  RidgeMomentEigenPath path;
  path.n_features = 2, path.n_targets = 1;
  // With identity eigenvectors, zero means and unit scales nothing is rotated or shifted back, and
  // coefficient i is simply projected_xy[i] / (eigenvalue i + lambda).
  path.eigenvectors = {1, 0, 0, 1};
  path.projected_xy = {2, 3};
  path.x_mean = {0, 0}, path.y_mean = {0}, path.x_scale = {1, 1};
  struct Case {
    const char* name;
    double e1;
    double lambda;
    qmx_status_t status;
    const char* message;
  } cases[] = {
      {"tiny negative counts as zero", -1e-15, 0.5, QMX_STATUS_OK, ""},
      {"negative beyond t", -1e-10, 0.5, QMX_STATUS_NUMERICAL_FAILURE,
       "ridge moment eigen path is not positive semidefinite"},
      {"NaN eigenvalue", std::nan(""), 0.5, QMX_STATUS_NUMERICAL_FAILURE,
       "ridge moment eigen path has non-finite eigenvalues"},
      {"zero plus zero penalty", 0.0, 0.0, QMX_STATUS_NUMERICAL_FAILURE, "ridge moment eigen path solve is singular"},
      {"within t of zero", 1e-14, 0.0, QMX_STATUS_NUMERICAL_FAILURE, "ridge moment eigen path solve is singular"},
  };
  for (const Case& c : cases) {
    // The 2.0 fixes max|e|. With lambda 0.5, t is 2.5 * 2^-46, about 3.6e-14: -1e-15 lies inside
    // it and -1e-10 outside. With lambda 0, t is about 2.8e-14, so a sum of 1e-14 still counts as
    // singular.
    path.eigenvalues = {2.0, c.e1};
    // A new context per case keeps the error text empty for the case that succeeds.
    qmx_context_s ctx;
    RidgeMomentFit fit;
    EXPECT_EQ(qmx::core::fit_ridge_from_eigen_path(&ctx, path, c.lambda, fit), c.status) << c.name;
    EXPECT_STREQ(ctx.error, c.message) << c.name;
    if (c.status == QMX_STATUS_OK) {
      // Exact equality shows that the tiny negative eigenvalue is replaced by zero, not merely
      // tolerated: 3 / (0.5 - 1e-15) would differ from 6 in the last digits.
      EXPECT_EQ(fit.coefficients, (std::vector<double>{2.0 / 2.5, 3.0 / 0.5})) << c.name;
    }
  }
}

TEST(RidgeMoments, PreparationRefusals) {
  Config config;
  MomentStats torn = ridge_moments();
  torn.x_sum.pop_back();
  struct Case {
    const char* name;
    MomentStats stats;
    qmx_status_t status;
    const char* message;
  } cases[] = {
      {"no features", MomentStats{}, QMX_STATUS_INVALID_ARGUMENT, "ridge moment eigen path requires p>0 and q>0"},
      {"short x_sum", torn, QMX_STATUS_INVALID_ARGUMENT, "ridge moment eigen path received inconsistent moments"},
  };
  for (const Case& c : cases) {
    qmx_context_s ctx;
    RidgeMomentEigenPath path;
    // A marker that a refused preparation must leave in place.
    path.n_features = 7;
    EXPECT_EQ(qmx::core::prepare_ridge_moment_eigen_path(&ctx, config, c.stats, path), c.status) << c.name;
    EXPECT_STREQ(ctx.error, c.message) << c.name;
    EXPECT_EQ(path.n_features, 7) << c.name;
  }
}

TEST(RidgeMoments, HeldOutSquaredErrorFromMoments) {
  const MomentStats all = ridge_moments();
  Config config;
  qmx_context_s ctx;
  RidgeMomentFit fit;
  ASSERT_EQ(qmx::core::fit_ridge_from_moments(&ctx, config, all, 1.0, fit), QMX_STATUS_OK);
  // Held-out rows 20..29 scored from their moments and from their predictions.
  const int64_t first = 20, m = kN - first;
  // The fit above used these rows too, which does no harm: the two ways of computing the error
  // must agree for any coefficients.
  const std::vector<double> X(ref::kRidgeX + first * kP, ref::kRidgeX + kN * kP);
  const std::vector<double> Y(ref::kRidgeY + first * kQ, ref::kRidgeY + kN * kQ);
  const std::vector<double> pred = predict(fit, X.data(), m);
  double sse = 0.0;
  for (size_t i = 0; i < pred.size(); ++i) sse += (Y[i] - pred[i]) * (Y[i] - pred[i]);
  const double from_moments = qmx::core::ridge_heldout_sse_from_moments(moments_test::moments_of(X, Y, m, kP, kQ), fit);
  // The tolerance scales with the error itself, as the moment form reaches it by cancelling larger
  // sums.
  EXPECT_NEAR(from_moments, sse, 1e-10 * sse);

  // With a zero fit the error is yty itself: rounding just below zero is cleared, a real
  // negative total stays.
  RidgeMomentFit zero;
  zero.n_features = 1, zero.n_targets = 1, zero.coefficients = {0.0}, zero.intercept = {0.0};
  MomentStats held;
  held.n = 1, held.p = 1, held.q = 1;
  held.x_sum = {0.0}, held.y_sum = {0.0}, held.xtx = {0.0}, held.xty = {0.0};
  // The cutoff is exclusive: -5e-10 becomes 0, while -1e-9 exactly is already returned as it is.
  struct Case {
    double yty, sse;
  } cases[] = {{-5e-10, 0.0}, {-1e-6, -1e-6}, {-1e-9, -1e-9}, {0.25, 0.25}};
  for (const Case& c : cases) {
    held.yty = {c.yty};
    EXPECT_EQ(qmx::core::ridge_heldout_sse_from_moments(held, zero), c.sse) << c.yty;
  }
  // The moments now claim two features against the fit's one, and the mismatch is reported as NaN
  // because the function returns a bare number with no status.
  held.p = 2;
  EXPECT_TRUE(std::isnan(qmx::core::ridge_heldout_sse_from_moments(held, zero)));
  // No targets means no error to sum. This wins over the feature mismatch, which is still in
  // place.
  zero.n_targets = 0;
  EXPECT_EQ(qmx::core::ridge_heldout_sse_from_moments(held, zero), 0.0);
}

TEST(RidgeMoments, SquareQrSolve) {
  const std::vector<double> A = {4, 1, 0, 1, 3, 1, 0, 1, 2};
  const std::vector<double> B = {1, 0, 2, 1, 3, -1};  // 3 x 2
  std::vector<double> X;
  ASSERT_EQ(qmx::core::solve_square_qr(A, 3, B, 2, X), QMX_STATUS_OK);
  for (int i = 0; i < 3; ++i) {
    for (int k = 0; k < 2; ++k) {
      // Starts from -B and adds A * X, so r is the residual of one equation; the solution itself
      // needs no stored reference.
      double r = -B[i * 2 + k];
      for (int j = 0; j < 3; ++j) r += A[i * 3 + j] * X[j * 2 + k];
      EXPECT_NEAR(r, 0.0, 1e-14) << i << "," << k;
    }
  }
  // No right-hand sides is a valid request, and it must clear the six values left in X by the
  // solve above.
  EXPECT_EQ(qmx::core::solve_square_qr(A, 3, {}, 0, X), QMX_STATUS_OK);
  EXPECT_TRUE(X.empty());
  EXPECT_EQ(qmx::core::solve_square_qr({}, 0, {}, 1, X), QMX_STATUS_NULL_POINTER);
  // The second row is twice the first, so the determinant is 1 * 4 - 2 * 2 = 0.
  const std::vector<double> singular = {1, 2, 2, 4};
  EXPECT_EQ(qmx::core::solve_square_qr(singular, 2, {1, 1}, 1, X), QMX_STATUS_NUMERICAL_FAILURE);
  // Unlike the ridge fits, a failed solve does write its output: X is sized for the answer and
  // filled with zeros, so callers must check the status.
  EXPECT_EQ(X, (std::vector<double>{0.0, 0.0}));
  // Three equations with one right-hand side need three values, and B has two.
  EXPECT_EQ(qmx::core::solve_square_qr(A, 3, {1, 2}, 1, X), QMX_STATUS_INVALID_ARGUMENT);
}

}  // namespace
