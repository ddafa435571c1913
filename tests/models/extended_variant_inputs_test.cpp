// Continuum regression, CPPLS and the ensembles refuse a non-finite cell with the frame's
// message, as the other frame fits do: one NaN would turn every kernel score into NaN.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "extended_test_support.hpp"
#include "models/extended/continuum_regression.hpp"
#include "models/extended/cppls.hpp"
#include "models/extended/ensemble_pls.hpp"
#include "pls_test_support.hpp"

namespace {

using ext_test::config_with;
using ext_test::Context;
using ext_test::rowmajor;

// Each fit must first succeed on finite data, then refuse one bad cell in X, then one in Y. The
// successful run shows that the configuration itself is accepted, so a later refusal comes from
// the cell.
TEST(ExtendedVariants, NonFiniteCellsAreRefused) {
  using Fit = std::function<qmx_status_t(Context&, const qmx_matrix_view_t&, const qmx_matrix_view_t&)>;
  struct Case {
    const char* name;
    Fit fit;
  };
  // The solver is captured by value because the returned closure outlives this call. The fitted
  // result is dropped; the test needs the status and the context's message.
  const auto continuum = [](qmx_solver_t solver) {
    return [solver](Context& ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y) {
      qmx::core::WeightedPlsResult out;
      return qmx::core::fit_continuum_regression(ctx, config_with(2, solver), X, Y, 0.5, out);
    };
  };
  const auto cppls = [](qmx_solver_t solver) {
    return [solver](Context& ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y) {
      qmx::core::CpplsResult out;
      return qmx::core::fit_cppls(ctx, config_with(2, solver), X, Y, 0.5, out);
    };
  };
  // The solver picks the form, and in opposite directions: NIPALS gives the column form for
  // continuum regression but the weight form for CPPLS. Both solvers are listed so that each code
  // path meets the bad cells.
  const Case cases[] = {
      {"continuum, column form", continuum(QMX_SOLVER_NIPALS)},
      {"continuum, spectral form", continuum(QMX_SOLVER_SIMPLS)},
      {"CPPLS, column form", cppls(QMX_SOLVER_SIMPLS)},
      {"CPPLS, weight form", cppls(QMX_SOLVER_NIPALS)},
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
  // Row-major index 1 * 4 + 2 = 6 is row 1, column 2, away from the first and last cells.
  X_nan[1 * 4 + 2] = std::numeric_limits<double>::quiet_NaN();
  Y_inf[5] = std::numeric_limits<double>::infinity();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Context ctx;
    EXPECT_EQ(c.fit(ctx, d.x_view(), d.y_view()), QMX_STATUS_OK) << ctx.error;
    EXPECT_EQ(c.fit(ctx, rowmajor(X_nan, 8, 4), d.y_view()), QMX_STATUS_INVALID_ARGUMENT);
    EXPECT_STREQ(ctx.error, "X must be a finite F64 row-major matrix");
    // X is finite here and the context still holds the message about X, so the next check passes
    // if the refusal has replaced it with one naming Y.
    EXPECT_EQ(c.fit(ctx, d.x_view(), rowmajor(Y_inf, 8, 1)), QMX_STATUS_INVALID_ARGUMENT);
    EXPECT_STREQ(ctx.error, "Y must be a finite F64 row-major matrix");
  }
}

}  // namespace
