// Component counts asked of the extended fits: a count the data hold is served, one past what
// the centred rows hold (n - 1 on wide data) is refused with 1 before anything is fitted, and
// one past the rank of tall data is refused with 7 naming the component where the data ran
// out. None answers such a count with a smaller fit and status 0, as they once did.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "extended_test_support.hpp"
#include "models/extended/continuum_regression.hpp"
#include "models/extended/cppls.hpp"
#include "models/extended/ecr.hpp"
#include "models/extended/ensemble_pls.hpp"
#include "models/extended/kernel_pls.hpp"
#include "models/extended/lw_pls.hpp"
#include "models/extended/sparse_pls_da.hpp"
#include "pls_test_support.hpp"

namespace {

using ext_test::config_with;
using ext_test::Context;
using qmx::core::Config;
using qmx::core::WeightedPlsResult;

using Fit = std::function<qmx_status_t(Context&, int32_t, const pls_test::Data&)>;

// One row of the table both count tests walk. The name goes into SCOPED_TRACE, so a failed
// expectation says which route it came from.
struct Route {
  const char* name;
  // Each closure keeps its result object local and drops it, so a route can be judged only by the
  // returned status and by the text left in the Context's error.
  Fit fit;
  // LW-PLS takes every row as a neighbour: a count of n or more meets its neighbour check first.
  bool neighbours_first = false;
};

// The flag picks between two robust fits: 1 is used for the Huber cases and 0 for the partial
// robust M case, which expects a different error text.
Config with_legacy(int32_t n_components, int32_t legacy) {
  Config c = config_with(n_components);
  c.robust_pls_legacy = legacy;
  return c;
}

// Builds the table afresh on each call. The small factories below return closures that capture
// solver, tau, lambda or kernel type by value, because those parameters are gone by the time a
// test runs the fit.
std::vector<Route> routes() {
  // The weights are 1 for every row, so no row is weighted out and the counts expected of the
  // plain data hold here too.
  const auto weighted = [](qmx_solver_t solver) {
    return [solver](Context& ctx, int32_t k, const pls_test::Data& d) {
      WeightedPlsResult out;
      return qmx::core::fit_weighted_pls(ctx, config_with(k, solver), d.x_view(), d.y_view(),
                                         std::vector<double>(static_cast<size_t>(d.n), 1.0), out);
    };
  };
  const auto ridge = [](double lambda, qmx_solver_t solver) {
    return [lambda, solver](Context& ctx, int32_t k, const pls_test::Data& d) {
      WeightedPlsResult out;
      return qmx::core::fit_ridge_pls(ctx, config_with(k, solver), d.x_view(), d.y_view(), lambda, out);
    };
  };
  const auto cppls = [](qmx_solver_t solver) {
    return [solver](Context& ctx, int32_t k, const pls_test::Data& d) {
      qmx::core::CpplsResult out;
      return qmx::core::fit_cppls(ctx, config_with(k, solver), d.x_view(), d.y_view(), 0.5, out);
    };
  };
  const auto continuum = [](double tau, qmx_solver_t solver) {
    return [tau, solver](Context& ctx, int32_t k, const pls_test::Data& d) {
      WeightedPlsResult out;
      return qmx::core::fit_continuum_regression(ctx, config_with(k, solver), d.x_view(), d.y_view(), tau, out);
    };
  };
  // Every row a neighbour, so that a count the rows hold is never refused for want of them.
  const auto lw_pls = [](qmx_solver_t mode) {
    // With n neighbours the accepted range is [k + 1, n]. On 30 rows, k = 9 or 11 needs at least
    // 10 or 12 neighbours and passes, so the rank is what refuses it; on 12 rows, k = 12 needs 13
    // and the neighbour check answers first.
    return [mode](Context& ctx, int32_t k, const pls_test::Data& d) {
      qmx::core::LwPlsResult out;
      return qmx::core::fit_predict_lw_pls(ctx, config_with(k, mode), d.x_view(), d.y_view(),
                                           static_cast<int32_t>(d.n), out);
    };
  };
  const auto kernel_pls = [](qmx::core::KernelType type) {
    return [type](Context& ctx, int32_t k, const pls_test::Data& d) {
      qmx::core::KernelPlsResult out;
      return qmx::core::fit_kernel_pls(ctx, config_with(k), type, 0.0, 1.0, 2, d.x_view(), d.y_view(), out);
    };
  };
  return {
      {"LW-PLS, weighted mode", lw_pls(QMX_SOLVER_NIPALS), true},
      {"LW-PLS, nearest-neighbour mode", lw_pls(QMX_SOLVER_SIMPLS), true},
      {"kernel PLS, linear kernel", kernel_pls(qmx::core::KernelType::Linear)},
      {"sparse PLS-DA",
       [](Context& ctx, int32_t k, const pls_test::Data& d) {
         // Three classes by the target's thirds.
         std::vector<int32_t> labels(static_cast<size_t>(d.n));
         // Labels come from each target's rank, found by counting the strictly smaller ones. Ties
         // therefore share a class, and the classes need no sorted copy. Y is indexed by row
         // alone, which is right only for a single target, as both count tests use.
         for (int64_t i = 0; i < d.n; ++i) {
           int64_t below = 0;
           for (int64_t j = 0; j < d.n; ++j) below += d.Y[j] < d.Y[i] ? 1 : 0;
           // The product is taken before the integer division: of 12 rows, below = 5 gives 15 / 12
           // = 1, where dividing first would give 0. Since below is at most n - 1, the label stays
           // within 0 to 2; ranks 0-3, 4-7 and 8-11 form the classes.
           labels[static_cast<size_t>(i)] = static_cast<int32_t>(3 * below / d.n);
         }
         qmx::core::SparsePlsDaResult out;
         return qmx::core::fit_sparse_pls_da(ctx, config_with(k), d.x_view(), labels, out);
       }},
      {"weighted PLS, SIMPLS form", weighted(QMX_SOLVER_SIMPLS)},
      {"weighted PLS, NIPALS form", weighted(QMX_SOLVER_NIPALS)},
      {"ridge PLS at 0", ridge(0.0, QMX_SOLVER_SIMPLS)},
      {"ridge PLS at 0.5, SIMPLS", ridge(0.5, QMX_SOLVER_SIMPLS)},
      {"missing-aware NIPALS",
       [](Context& ctx, int32_t k, const pls_test::Data& d) {
         WeightedPlsResult out;
         return qmx::core::fit_missing_aware_nipals(ctx, config_with(k), d.x_view(), d.y_view(), out);
       }},
      {"group sparse PLS at 0",
       [](Context& ctx, int32_t k, const pls_test::Data& d) {
         qmx::core::GroupSparsePlsResult out;
         std::vector<int32_t> groups(static_cast<size_t>(d.p));
         // Groups are runs of five neighbouring columns. 30 columns make six full groups; 12
         // columns make groups 0 and 1 and a short group 2 of two columns.
         for (int64_t j = 0; j < d.p; ++j) groups[static_cast<size_t>(j)] = static_cast<int32_t>(j / 5);
         return qmx::core::fit_group_sparse_pls(ctx, config_with(k), d.x_view(), d.y_view(), groups, 0.0, out);
       }},
      {"fused sparse PLS at 0",
       [](Context& ctx, int32_t k, const pls_test::Data& d) {
         qmx::core::GroupSparsePlsResult out;
         return qmx::core::fit_fused_sparse_pls(ctx, config_with(k), d.x_view(), d.y_view(), 0.0, 0.0, out);
       }},
      {"CPPLS, weight form", cppls(QMX_SOLVER_NIPALS)},
      {"CPPLS, column form", cppls(QMX_SOLVER_SIMPLS)},
      {"continuum regression at tau 0", continuum(0.0, QMX_SOLVER_SIMPLS)},
      {"continuum regression at tau 0.5, spectral form", continuum(0.5, QMX_SOLVER_SIMPLS)},
      {"continuum regression at tau 0.5, column form", continuum(0.5, QMX_SOLVER_NIPALS)},
      {"ECR at alpha 1",
       [](Context& ctx, int32_t k, const pls_test::Data& d) {
         qmx::core::EcrResult out;
         return qmx::core::fit_ecr(ctx, config_with(k), d.x_view(), d.y_view(), 1.0, out);
       }},
      {"robust PLS, Huber",
       [](Context& ctx, int32_t k, const pls_test::Data& d) {
         WeightedPlsResult out;
         return qmx::core::fit_robust_pls(ctx, with_legacy(k, 1), d.x_view(), d.y_view(), 1.345, 3, out);
       }},
      {"bagging PLS",
       [](Context& ctx, int32_t k, const pls_test::Data& d) {
         qmx::core::EnsemblePlsResult out;
         // Resampled rows can repeat, so a member may hold fewer components than the whole data.
         // The tests still expect 8 to be served, and the refusals to follow what the whole data
         // hold.
         return qmx::core::fit_bagging_pls(ctx, config_with(k), d.x_view(), d.y_view(), 5, 11, out);
       }},
      {"boosting PLS",
       [](Context& ctx, int32_t k, const pls_test::Data& d) {
         qmx::core::EnsemblePlsResult out;
         return qmx::core::fit_boosting_pls(ctx, config_with(k), d.x_view(), d.y_view(), 5, 0.5, out);
       }},
      {"random subspace PLS of every column",
       [](Context& ctx, int32_t k, const pls_test::Data& d) {
         qmx::core::EnsemblePlsResult out;
         return qmx::core::fit_random_subspace_pls(ctx, config_with(k), d.x_view(), d.y_view(), 3,
                                                   static_cast<int32_t>(d.p), 11, out);
       }},
      {"random subspace PLS of half the columns",
       [](Context& ctx, int32_t k, const pls_test::Data& d) {
         qmx::core::EnsemblePlsResult out;
         // Half of the tall data's 12 columns is 6, fewer than the 8 components the test expects
         // to be served. A count past a member's own columns is thus no reason to refuse; 9 is
         // refused because the whole data hold only 8.
         return qmx::core::fit_random_subspace_pls(ctx, config_with(k), d.x_view(), d.y_view(), 3,
                                                   static_cast<int32_t>(d.p / 2), 11, out);
       }},
  };
}

TEST(ExtendedCounts, PastTheRowsOfWideDataIsRefused) {
  // 12 rows of 30 columns: the centred rows hold 11 components.
  const pls_test::Data d = pls_test::make_data(12, 30, 1, 23);
  for (const Route& route : routes()) {
    SCOPED_TRACE(route.name);
    // A new Context for each route keeps one route's error text from being read as another's.
    Context ctx;
    // A count within the bound is fitted first, which shows that the refusals below come from the
    // count and not from the route or its data.
    EXPECT_EQ(route.fit(ctx, 8, d), QMX_STATUS_OK) << ctx.error;
    // 12 equals the row count, so a bound of n in place of n - 1 would let it through; 15 lies
    // beyond both.
    for (const int32_t k : {12, 15}) {
      EXPECT_EQ(route.fit(ctx, k, d), QMX_STATUS_INVALID_ARGUMENT) << k;
      char message[64];
      // The whole text is compared, so it must carry the requested count. At two digits it takes
      // 38 characters and fits the buffer with its terminator.
      std::snprintf(message, sizeof message, "n_components upper bound is 11; got %d", k);
      EXPECT_STREQ(ctx.error,
                   route.neighbours_first ? "LW-PLS n_neighbors must be in [n_components + 1, n_samples]" : message);
    }
  }
}

TEST(ExtendedCounts, PastTheRankOfTallDataIsRefusedNamingTheComponent) {
  // 30 rows of 12 columns, the last four repeating the first four: rank 8.
  pls_test::Data d = pls_test::make_data(30, 12, 1, 29);
  const pls_test::Data base = pls_test::make_data(30, 8, 1, 29);
  // X is stored by rows, with a stride of 12 in d and 8 in base. Columns 8 to 11 take base columns
  // 0 to 3: for i = 2, j = 9, d.X[33] receives base.X[17]. Exact copies add columns without adding
  // rank.
  for (int64_t i = 0; i < d.n; ++i) {
    for (int64_t j = 0; j < 12; ++j) d.X[i * 12 + j] = base.X[i * 8 + (j < 8 ? j : j - 8)];
  }
  // The target generated along with the eight base columns replaces the one made for twelve; both
  // have 30 values, so the shape of d stays valid.
  d.Y = base.Y;
  for (const Route& route : routes()) {
    SCOPED_TRACE(route.name);
    Context ctx;
    EXPECT_EQ(route.fit(ctx, 8, d), QMX_STATUS_OK) << ctx.error;
    // Both counts are within the 12 columns and the 29 components that 30 centred rows could hold,
    // so only the rank of 8 stands in their way.
    for (const int32_t k : {9, 11}) {
      EXPECT_EQ(route.fit(ctx, k, d), QMX_STATUS_NUMERICAL_FAILURE) << k;
      // Components are numbered from 0, so "component 8" is the ninth, the first the data cannot
      // supply, whether 9 or 11 were asked. Only this part is searched for because the wording
      // around it may differ between routes.
      EXPECT_NE(std::string(ctx.error).find("component 8"), std::string::npos) << ctx.error;
    }
  }
}

// MIR-PLS models X from Y: Y's columns bound its count (a count past them is fitted at q), and
// the rows must hold what it fits.
TEST(ExtendedCounts, MirPlsPastTheRowsOfManyTargetsIsRefused) {
  // 10 rows hold 9 components and 20 targets do not lower that. The count of 9 exceeds the 6
  // columns of X and is still served, so X's width is no bound here.
  const pls_test::Data d = pls_test::make_data(10, 6, 20, 31);
  Context ctx;
  qmx::core::MirPlsResult out;
  EXPECT_EQ(qmx::core::fit_mir_pls(ctx, config_with(9), d.x_view(), d.y_view(), out), QMX_STATUS_OK) << ctx.error;
  EXPECT_EQ(qmx::core::fit_mir_pls(ctx, config_with(12), d.x_view(), d.y_view(), out), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(ctx.error, "n_components upper bound is 9; got 12");
  // With one target the same count of 12 is cut to 1, which the rows hold, so it succeeds where 20
  // targets had it refused.
  const pls_test::Data one = pls_test::make_data(10, 6, 1, 31);
  EXPECT_EQ(qmx::core::fit_mir_pls(ctx, config_with(12), one.x_view(), one.y_view(), out), QMX_STATUS_OK) << ctx.error;
}

// Every row of X alike (columns 0.1 and 298.15, whose sums round): the centred X holds no
// component, so a count asked of it is refused naming component 0 wherever Y holds something,
// by the ensembles too (their whole data hold none). These routes served the means alone with
// status 0. Beside a Y of zeros there is nothing to fit: zero coefficients with status 0.
TEST(ExtendedCounts, ConstantXHoldsNoComponent) {
  pls_test::Data d = pls_test::make_data(12, 6, 1, 37);
  for (int64_t i = 0; i < d.n; ++i) {
    // Neither value is exact in binary, so a computed column mean can miss it slightly and
    // centring can leave a tiny residue instead of zeros. The fits must not take that residue for
    // a component.
    for (int64_t j = 0; j < d.p; ++j) d.X[i * d.p + j] = j % 2 == 1 ? 298.15 : 0.1;
  }
  pls_test::Data two = d;
  // q and Y change together, so that the count of targets matches the values stored.
  two.q = 2;
  two.Y = pls_test::make_data(12, 6, 2, 38).Y;
  pls_test::Data zero_y = two;
  zero_y.Y.assign(zero_y.Y.size(), 0.0);
  const auto weighted = [](qmx_solver_t solver) {
    return [solver](Context& ctx, const pls_test::Data& x, WeightedPlsResult& out) {
      return qmx::core::fit_weighted_pls(ctx, config_with(2, solver), x.x_view(), x.y_view(),
                                         std::vector<double>(static_cast<size_t>(x.n), 1.0), out);
    };
  };
  const auto continuum = [](double tau, qmx_solver_t solver) {
    return [tau, solver](Context& ctx, const pls_test::Data& x, WeightedPlsResult& out) {
      return qmx::core::fit_continuum_regression(ctx, config_with(2, solver), x.x_view(), x.y_view(), tau, out);
    };
  };
  // Adapts an ensemble fit to the result type the cases share. Only the coefficients are carried
  // over, and they are copied whatever the status, so a caller must check the status before
  // reading them.
  const auto ensemble = [](auto fit) {
    return [fit](Context& ctx, const pls_test::Data& x, WeightedPlsResult& out) {
      qmx::core::EnsemblePlsResult e;
      const qmx_status_t s = fit(ctx, x, e);
      out.coefficients = e.coefficients;
      return s;
    };
  };
  using Fit = std::function<qmx_status_t(Context&, const pls_test::Data&, WeightedPlsResult&)>;
  // The count is fixed at 2 inside each closure, so this Fit, which hides the one at namespace
  // scope, takes none and hands the result back for the zero-Y check.
  struct Case {
    const char* name;
    Fit fit;
    const char* message;
    bool one_target = false;  // the route takes a single y
  };
  const Fit huber = [](Context& ctx, const pls_test::Data& x, WeightedPlsResult& out) {
    return qmx::core::fit_robust_pls(ctx, with_legacy(2, 1), x.x_view(), x.y_view(), 1.345, 3, out);
  };
  const Fit prm = [](Context& ctx, const pls_test::Data& x, WeightedPlsResult& out) {
    return qmx::core::fit_robust_pls(ctx, with_legacy(2, 0), x.x_view(), x.y_view(), 4.0, 30, out);
  };
  const Fit missing_aware = [](Context& ctx, const pls_test::Data& x, WeightedPlsResult& out) {
    return qmx::core::fit_missing_aware_nipals(ctx, config_with(2), x.x_view(), x.y_view(), out);
  };
  // The penalties are above zero here, unlike in the route table, and the refusal must be the same
  // kernel one.
  const Fit fused = [](Context& ctx, const pls_test::Data& x, WeightedPlsResult& out) {
    qmx::core::GroupSparsePlsResult g;
    const qmx_status_t s = qmx::core::fit_fused_sparse_pls(ctx, config_with(2), x.x_view(), x.y_view(), 0.1, 0.5, g);
    out.coefficients = g.coefficients;
    return s;
  };
  using Members = qmx::core::EnsemblePlsResult;
  const Fit bagging = ensemble([](Context& ctx, const pls_test::Data& x, Members& e) {
    return qmx::core::fit_bagging_pls(ctx, config_with(2), x.x_view(), x.y_view(), 4, 3, e);
  });
  const Fit boosting = ensemble([](Context& ctx, const pls_test::Data& x, Members& e) {
    return qmx::core::fit_boosting_pls(ctx, config_with(2), x.x_view(), x.y_view(), 4, 0.5, e);
  });
  // Each member draws 3 of the 6 columns; whichever they are, they are constant.
  const Fit subspace = ensemble([](Context& ctx, const pls_test::Data& x, Members& e) {
    return qmx::core::fit_random_subspace_pls(ctx, config_with(2), x.x_view(), x.y_view(), 4, 3, 3, e);
  });
  // Compared in full, these texts also pin which inner fit gave up: the Huber route must report
  // the weighted NIPALS one, the ensembles the SIMPLS kernel one.
  const char* kKernel = "SIMPLS kernel X score vanished at component 0";
  const char* kWeighted = "weighted NIPALS X weights vanished at component 0";
  const Case cases[] = {
      {"weighted PLS, SIMPLS form", weighted(QMX_SOLVER_SIMPLS), kKernel},
      {"weighted PLS, NIPALS form", weighted(QMX_SOLVER_NIPALS), kWeighted},
      {"robust PLS, Huber", huber, kWeighted},
      {"robust PLS, partial robust M", prm, "PRM covariance vanished at component 0", true},
      {"missing-aware NIPALS", missing_aware, kKernel},
      {"fused sparse PLS", fused, kKernel},
      {"continuum regression at tau 0", continuum(0.0, QMX_SOLVER_SIMPLS), kKernel},
      {"continuum regression at tau 0.5, spectral form", continuum(0.5, QMX_SOLVER_SIMPLS), kKernel},
      {"continuum regression at tau 1, spectral form", continuum(1.0, QMX_SOLVER_SIMPLS), kKernel},
      {"continuum regression at tau 0.5, column form", continuum(0.5, QMX_SOLVER_NIPALS), kKernel},
      {"bagging PLS", bagging, kKernel},
      {"boosting PLS", boosting, kKernel},
      {"random subspace PLS", subspace, kKernel},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const pls_test::Data* data : {&d, &two}) {
      if (c.one_target && data->q != 1) continue;
      Context ctx;
      WeightedPlsResult out;
      EXPECT_EQ(c.fit(ctx, *data, out), QMX_STATUS_NUMERICAL_FAILURE) << data->q << " targets";
      EXPECT_STREQ(ctx.error, c.message);
    }
    // The zero Y has two targets, which a single-target route cannot take.
    if (c.one_target) continue;
    Context ctx;
    WeightedPlsResult out;
    // An assertion, since the coefficients mean something only after success; a failure here ends
    // the whole test, later cases included.
    ASSERT_EQ(c.fit(ctx, zero_y, out), QMX_STATUS_OK) << "zero Y: " << ctx.error;
    // 6 columns by 2 targets make 12 coefficients. The comparison is exact and covers the size, so
    // an empty result fails as well as a rounding residue.
    EXPECT_EQ(out.coefficients, std::vector<double>(12, 0.0)) << "zero Y";
  }
}

}  // namespace
