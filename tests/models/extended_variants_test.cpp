// What continuum regression, CPPLS, ECR, N-PLS and the ensembles share: the references
// their special cases reproduce (R's scaled SIMPLS, scikit-learn's PLS2) and the refusal of
// non-finite cells (one NaN would turn every kernel score into NaN).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "extended_test_support.hpp"
#include "fixtures/extended_variants_r.hpp"
#include "fixtures/extended_variants_sklearn.hpp"
#include "models/extended/continuum_regression.hpp"
#include "models/extended/cppls.hpp"
#include "models/extended/ecr.hpp"
#include "models/extended/ensemble_pls.hpp"
#include "models/extended/n_pls.hpp"
#include "pls_test_support.hpp"

namespace {

using ext_test::config_with;
using ext_test::Context;
using ext_test::rowmajor;

// The affine model a fit ends in.
struct Affine {
  qmx_status_t status = QMX_STATUS_OK;
  std::vector<double> coefficients, x_mean, y_mean;
};

// Works for result types that have coefficients, x_mean and y_mean. Callers pass the fit call and
// its output in one expression; that is sound because out is bound by reference and read in this
// body, after the fit has filled it. The vectors are copied, so the caller's local result may then
// go.
template <class Result>
Affine affine(qmx_status_t status, const Result& out) {
  return {status, out.coefficients, out.x_mean, out.y_mean};
}

using AffineFit = std::function<Affine(Context&, const qmx_matrix_view_t&, const qmx_matrix_view_t&, int32_t A)>;

// Binds the method's own parameters and leaves the component count A to the call, so one table
// entry serves different data. The captures are copies, since the returned function outlives this
// one.
AffineFit continuum(double tau, qmx_solver_t solver) {
  return [=](Context& ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y, int32_t A) {
    qmx::core::WeightedPlsResult out;
    return affine(qmx::core::fit_continuum_regression(ctx, config_with(A, solver), X, Y, tau, out), out);
  };
}

AffineFit cppls(double gamma, qmx_solver_t solver) {
  return [=](Context& ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y, int32_t A) {
    qmx::core::CpplsResult out;
    return affine(qmx::core::fit_cppls(ctx, config_with(A, solver), X, Y, gamma, out), out);
  };
}

AffineFit ecr(double alpha) {
  return [=](Context& ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y, int32_t A) {
    qmx::core::EcrResult out;
    return affine(qmx::core::fit_ecr(ctx, config_with(A), X, Y, alpha, out), out);
  };
}

// Unfolds each row of X as a 1 by X.cols slice. A mode of length one contributes just a scalar to
// the weight, so the rank-one constraint of N-PLS restricts nothing and ordinary PLS must come
// out.
AffineFit n_pls_one_row_mode() {
  return [](Context& ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y, int32_t A) {
    qmx::core::NPlsResult out;
    return affine(qmx::core::fit_n_pls(ctx, config_with(A), X, 1, static_cast<int32_t>(X.cols), Y, out), out);
  };
}

struct ReferenceCase {
  const char* name;
  AffineFit fit;
};

// One target agrees to rounding; with several, the stopping rules of the power iterations
// leave about 1e-7 in the directions.
struct Targets {
  // q is the number of leading columns of the fixture's Y to fit. want points into the fixture,
  // unowned, and must hold the reference for exactly that q: one value per row and target for
  // predictions, one per feature and target for coefficients.
  int q;
  const double* want;
  double tol;
};

// Reference: R pls 2.8.1 plsr(Y ~ X, 3, method = "simpls", scale = TRUE) fitted values
// (tests/fixtures/gen_extended_variants_r.R). R divides by the standard deviation, these
// fits by the root mean square: a factor common to every column.
TEST(ExtendedVariants, UnitRmsColumnScalingIsRScaledSimpls) {
  using namespace extended_variants_r;
  // Both entries must take the column form, which needs NIPALS for continuum regression and SIMPLS
  // for CPPLS. Swapping the solvers would test the other forms, which the scaled reference does
  // not describe.
  const ReferenceCase cases[] = {
      {"continuum, tau 1", continuum(1.0, QMX_SOLVER_NIPALS)},
      {"CPPLS column form, gamma 1", cppls(1.0, QMX_SOLVER_SIMPLS)},
  };
  const std::vector<double> X(kX, kX + kN * kP);
  for (const ReferenceCase& c : cases) {
    for (const Targets t : {Targets{1, kScaledPredictions_q1, 1e-9}, Targets{3, kScaledPredictions_q3, 1e-7}}) {
      SCOPED_TRACE(std::string(c.name) + ", q " + std::to_string(t.q));
      const std::vector<double> Y = ext_test::first_columns(kY, kN, kQ, t.q);
      Context ctx;
      const Affine out = c.fit(ctx, rowmajor(X, kN, kP), rowmajor(Y, kN, t.q), kA);
      // A fatal check, because the vectors read below have no use after a failed fit. It ends the
      // whole test, so later cases are not run.
      ASSERT_EQ(out.status, QMX_STATUS_OK) << ctx.error;
      // Predictions are compared rather than coefficients: they stay in Y's units, so the
      // different column divisors of the two sides cancel out.
      ext_test::expect_near_rel(ext_test::predict_affine(out.x_mean, out.y_mean, out.coefficients, X, kN), t.want,
                                static_cast<size_t>(kN * t.q), t.tol, "predictions");
    }
  }
}

// Reference: scikit-learn 1.2.1 PLSRegression(4, scale=False, tol=1e-12, max_iter=1000).coef_
// (tests/fixtures/gen_extended_variants_sklearn.py): PLS2 with X deflation, weights from the
// dominant singular vector of X^T Y.
TEST(ExtendedVariants, Pls2SpecialCasesAreScikitLearnPls) {
  using namespace extended_variants_sklearn;
  // Entries that differ in a parameter share one reference on purpose. Gamma 0.2 and 0.9 must give
  // the same coefficients in the weight form, and alpha 7 must land on the answer for alpha 1.
  const ReferenceCase cases[] = {
      {"CPPLS weight form, gamma 0.2", cppls(0.2, QMX_SOLVER_NIPALS)},
      {"CPPLS weight form, gamma 0.9", cppls(0.9, QMX_SOLVER_NIPALS)},
      {"ECR, alpha 1", ecr(1.0)},
      {"ECR, alpha 7 clamped to 1", ecr(7.0)},
      {"N-PLS, mode_j 1", n_pls_one_row_mode()},
  };
  const std::vector<double> X(kPlsX, kPlsX + kPlsN * kPlsP);
  for (const ReferenceCase& c : cases) {
    for (const Targets t : {Targets{1, kPlsCoef_q1, 1e-10}, Targets{3, kPlsCoef_q3, 1e-7}}) {
      SCOPED_TRACE(std::string(c.name) + ", q " + std::to_string(t.q));
      const std::vector<double> Y = ext_test::first_columns(kPlsY, kPlsN, kPlsQ, t.q);
      Context ctx;
      const Affine out = c.fit(ctx, rowmajor(X, kPlsN, kPlsP), rowmajor(Y, kPlsN, t.q), kPlsA);
      ASSERT_EQ(out.status, QMX_STATUS_OK) << ctx.error;
      // Coefficients can be compared directly here because the reference was fitted without
      // scaling, so both sides are in the units of X and Y.
      ext_test::expect_near_rel(out.coefficients, t.want, static_cast<size_t>(kPlsP * t.q), t.tol, "coefficients");
    }
  }
}

TEST(ExtendedVariants, NonFiniteCellsAreRefused) {
  using Fit = std::function<qmx_status_t(Context&, const qmx_matrix_view_t&, const qmx_matrix_view_t&)>;
  // Adapts an affine fit to the status-only signature with two components. The fit is captured by
  // copy: the table below passes temporaries, which are gone by the time the loop calls them.
  const auto status_of = [](const AffineFit& fit) -> Fit {
    return [fit](Context& ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y) {
      return fit(ctx, X, Y, 2).status;
    };
  };
  struct Case {
    const char* name;
    Fit fit;
  };
  // The ensembles are called directly because they have no affine wrapper above. The other entries
  // reuse the wrappers of the reference tests, with tau and gamma at 0.5, between the special
  // cases.
  const Case cases[] = {
      {"continuum, column form", status_of(continuum(0.5, QMX_SOLVER_NIPALS))},
      {"continuum, spectral form", status_of(continuum(0.5, QMX_SOLVER_SIMPLS))},
      {"CPPLS, column form", status_of(cppls(0.5, QMX_SOLVER_SIMPLS))},
      {"CPPLS, weight form", status_of(cppls(0.5, QMX_SOLVER_NIPALS))},
      {"bagging",
       [](Context& ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y) {
         qmx::core::EnsemblePlsResult out;
         return qmx::core::fit_bagging_pls(ctx, config_with(2), X, Y, 3, 1, out);
       }},
      {"boosting",
       [](Context& ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y) {
         qmx::core::EnsemblePlsResult out;
         return qmx::core::fit_boosting_pls(ctx, config_with(2), X, Y, 3, 0.5, out);
       }},
      {"random subspace",
       [](Context& ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y) {
         qmx::core::EnsemblePlsResult out;
         return qmx::core::fit_random_subspace_pls(ctx, config_with(2), X, Y, 3, 2, 1, out);
       }},
  };
  const pls_test::Data d = pls_test::make_data(8, 4, 1, 12);
  std::vector<double> X_nan = d.X, Y_inf = d.Y;
  X_nan[1 * 4 + 2] = std::numeric_limits<double>::quiet_NaN();
  // With one target, index 5 is row 5. Infinity in Y beside NaN in X covers both kinds of
  // non-finite value; a check for NaN alone would let this one through.
  Y_inf[5] = std::numeric_limits<double>::infinity();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh context for each case keeps a message left by the previous fit from satisfying the
    // comparisons below.
    Context ctx;
    // The finite run comes first, so that the refusals below can be put down to the altered cell
    // and not to the shape or the settings.
    EXPECT_EQ(c.fit(ctx, d.x_view(), d.y_view()), QMX_STATUS_OK) << ctx.error;
    EXPECT_EQ(c.fit(ctx, rowmajor(X_nan, 8, 4), d.y_view()), QMX_STATUS_INVALID_ARGUMENT);
    EXPECT_STREQ(ctx.error, "X must be a finite F64 row-major matrix");
    EXPECT_EQ(c.fit(ctx, d.x_view(), rowmajor(Y_inf, 8, 1)), QMX_STATUS_INVALID_ARGUMENT);
    EXPECT_STREQ(ctx.error, "Y must be a finite F64 row-major matrix");
  }
}

}  // namespace
