// Three targets whose X^T Y has its two leading singular values tied by construction (X with
// orthonormal centred columns): one component lies within the tied pair and is refused with 8;
// two and three span it, and their answer does not depend on the choice within it. Every route
// that reduces to PLS there (the extended rows on the SIMPLS loop, the weighted NIPALS, the
// subspace ensemble of one member over every column, ROSA, O2PLS and SO-PLS with X as their one
// block, CPPLS, ECR at alpha 1 and N-PLS with a third mode of 1, the last five through loops of
// their own) serves those counts as the core NIPALS does, and as it does on X nudged by one ulp;
// a fourth component is rounding, refused with 7 naming it.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <utility>
#include <string>
#include <vector>

#include "extended_test_support.hpp"
#include "models/extended/continuum_regression.hpp"
#include "models/extended/cppls.hpp"
#include "models/extended/ecr.hpp"
#include "models/extended/ensemble_pls.hpp"
#include "models/extended/extended_pls.hpp"
#include "models/extended/n_pls.hpp"
#include "models/fits.hpp"
#include "models/multiblock/o2pls.hpp"
#include "models/multiblock/rosa.hpp"
#include "models/multiblock/so_pls.hpp"
#include "models/past_ties.hpp"
#include "models/predict.hpp"
#include "pls_test_support.hpp"
#include "rng/splitmix64.hpp"

namespace {

using ext_test::config_with;
using ext_test::rowmajor;
using qmx::core::Context;

constexpr int kN = 70, kP = 18, kQ = 3;

// Gram-Schmidt, twice, on the columns of the row-major rows x cols M (centred first where asked).
void orthonormalise(std::vector<double>& M, int rows, int cols, bool centre) {
  for (int j = 0; j < cols; ++j) {
    if (centre) {
      double mean = 0.0;
      for (int i = 0; i < rows; ++i) mean += M[i * cols + j];
      for (int i = 0; i < rows; ++i) M[i * cols + j] -= mean / rows;
    }
    for (int pass = 0; pass < 2; ++pass) {
      for (int b = 0; b < j; ++b) {
        double d = 0.0;
        for (int i = 0; i < rows; ++i) d += M[i * cols + b] * M[i * cols + j];
        for (int i = 0; i < rows; ++i) M[i * cols + j] -= d * M[i * cols + b];
      }
    }
    double nn = 0.0;
    for (int i = 0; i < rows; ++i) nn += M[i * cols + j] * M[i * cols + j];
    for (int i = 0; i < rows; ++i) M[i * cols + j] /= std::sqrt(nn);
  }
}

std::vector<double> draws(qmx::rng::SplitMix64& rng, int count) {
  std::vector<double> v(static_cast<size_t>(count));
  for (double& x : v) x = rng.next_double() - 0.5;
  return v;
}

// X = 5 + Q, Y = 3 + Q U diag(1, 1, 0.6) V^T (Q 70 x 18 orthonormal centred columns, U 18 x 3
// orthonormal, V 3 x 3 orthogonal): X^T Y's singular values are 1, 1 and 0.6.
struct TiedData {
  std::vector<double> X, Y;
  explicit TiedData(uint64_t seed) : X(static_cast<size_t>(kN * kP)), Y(static_cast<size_t>(kN * kQ)) {
    qmx::rng::SplitMix64 rng(seed);
    std::vector<double> Q = draws(rng, kN * kP), U = draws(rng, kP * kQ), V = draws(rng, kQ * kQ);
    orthonormalise(Q, kN, kP, true);
    orthonormalise(U, kP, kQ, false);
    orthonormalise(V, kQ, kQ, false);
    const double s[kQ] = {1.0, 1.0, 0.6};
    std::vector<double> A(static_cast<size_t>(kP * kQ), 0.0);  // U diag(s) V^T
    for (int j = 0; j < kP; ++j) {
      for (int m = 0; m < kQ; ++m) {
        for (int l = 0; l < kQ; ++l) A[j * kQ + m] += U[j * kQ + l] * s[l] * V[m * kQ + l];
      }
    }
    for (int i = 0; i < kN; ++i) {
      for (int j = 0; j < kP; ++j) X[i * kP + j] = 5.0 + Q[i * kP + j];
      for (int m = 0; m < kQ; ++m) {
        double y = 0.0;
        for (int j = 0; j < kP; ++j) y += Q[i * kP + j] * A[j * kQ + m];
        Y[i * kQ + m] = 3.0 + y;
      }
    }
  }
};

// X with every entry moved one ulp up or down.
std::vector<double> nudged(const std::vector<double>& X, uint64_t seed) {
  qmx::rng::SplitMix64 rng(seed);
  std::vector<double> out(X);
  for (double& x : out) x = std::nextafter(x, rng.next_double() < 0.5 ? 10.0 : 0.0);
  return out;
}

struct Fitted {
  qmx_status_t status = QMX_STATUS_OK;
  std::string message;
  std::vector<double> predictions;  // of X's own rows
};

template <class Result>
Fitted affine(const Context& ctx, qmx_status_t status, const Result& r, const std::vector<double>& X) {
  if (status != QMX_STATUS_OK) return {status, ctx.error, {}};
  return {status, "", ext_test::predict_affine(r.x_mean, r.y_mean, r.coefficients, X, kN)};
}

using Fit = std::function<Fitted(const std::vector<double>& X, const std::vector<double>& Y, int32_t A)>;

Fitted core_fit(qmx_solver_t solver, const std::vector<double>& X, const std::vector<double>& Y, int32_t A) {
  Context ctx;
  qmx::core::Config config = pls_test::make_config(solver, A, 0);
  config.scale_x = 0;
  config.scale_y = 0;
  qmx::core::ModelHolder model;
  const qmx_status_t s = qmx::core::fit_model(&ctx, config, rowmajor(X, kN, kP), rowmajor(Y, kN, kQ), model);
  if (s != QMX_STATUS_OK) return {s, ctx.error, {}};
  std::vector<double> out(static_cast<size_t>(kN * kQ));
  EXPECT_EQ(qmx::core::predict_into(&ctx, *model, rowmajor(X, kN, kP), rowmajor(out, kN, kQ)), QMX_STATUS_OK);
  return {s, "", out};
}

template <class Result, class Call>
Fit extended(Call call) {
  return [call](const std::vector<double>& X, const std::vector<double>& Y, int32_t A) {
    Context ctx;
    Result r;
    const qmx_status_t s = call(ctx, rowmajor(X, kN, kP), rowmajor(Y, kN, kQ), A, r);
    return affine(ctx, s, r, X);
  };
}

struct Route {
  const char* name;
  Fit fit;
  // Ends its loop where the targets' residual is spent, serving the components before.
  bool stops_when_spent = false;
};

double relative_gap(const std::vector<double>& a, const std::vector<double>& b) {
  double diff = 0.0, size = 0.0;
  for (size_t e = 0; e < a.size(); ++e) {
    diff += (a[e] - b[e]) * (a[e] - b[e]);
    size += b[e] * b[e];
  }
  return std::sqrt(diff / size);
}

TEST(PastATie, EveryRouteServesTheCountsThatSpanTheTiedPair) {
  using namespace qmx::core;
  const std::vector<int32_t> groups = [] {
    std::vector<int32_t> g(kP);
    for (int j = 0; j < kP; ++j) g[j] = j / 3;
    return g;
  }();
  const Route routes[] = {
      {"kernel", [](auto& X, auto& Y, int32_t A) { return core_fit(QMX_SOLVER_KERNEL_ALGORITHM, X, Y, A); }},
      {"wide kernel", [](auto& X, auto& Y, int32_t A) { return core_fit(QMX_SOLVER_WIDE_KERNEL, X, Y, A); }},
      {"power", [](auto& X, auto& Y, int32_t A) { return core_fit(QMX_SOLVER_POWER, X, Y, A); }},
      {"randomized SVD", [](auto& X, auto& Y, int32_t A) { return core_fit(QMX_SOLVER_RANDOMIZED_SVD, X, Y, A); }},
      {"ridge PLS at 0", extended<WeightedPlsResult>([](Context& ctx, auto X, auto Y, int32_t A, auto& r) {
         return fit_ridge_pls(ctx, config_with(A, QMX_SOLVER_SIMPLS), X, Y, 0.0, r);
       })},
      {"missing-aware NIPALS", extended<WeightedPlsResult>([](Context& ctx, auto X, auto Y, int32_t A, auto& r) {
         return fit_missing_aware_nipals(ctx, config_with(A), X, Y, r);
       })},
      {"group sparse PLS at 0", extended<GroupSparsePlsResult>([&](Context& ctx, auto X, auto Y, int32_t A, auto& r) {
         return fit_group_sparse_pls(ctx, config_with(A), X, Y, groups, 0.0, r);
       })},
      {"fused sparse PLS at 0", extended<GroupSparsePlsResult>([](Context& ctx, auto X, auto Y, int32_t A, auto& r) {
         return fit_fused_sparse_pls(ctx, config_with(A), X, Y, 0.0, 0.0, r);
       })},
      {"continuum regression at tau 0", extended<WeightedPlsResult>([](Context& ctx, auto X, auto Y, int32_t A, auto& r) {
         return fit_continuum_regression(ctx, config_with(A), X, Y, 0.0, r);
       })},
      {"weighted PLS, SIMPLS form", extended<WeightedPlsResult>([](Context& ctx, auto X, auto Y, int32_t A, auto& r) {
         return fit_weighted_pls(ctx, config_with(A, QMX_SOLVER_SIMPLS), X, Y, std::vector<double>(kN, 1.0), r);
       })},
      {"weighted NIPALS", extended<WeightedPlsResult>([](Context& ctx, auto X, auto Y, int32_t A, auto& r) {
         return fit_weighted_pls(ctx, config_with(A), X, Y, std::vector<double>(kN, 1.0), r);
       }),
       true},
      {"random subspace, one member over every column",
       extended<EnsemblePlsResult>([](Context& ctx, auto X, auto Y, int32_t A, auto& r) {
         return fit_random_subspace_pls(ctx, config_with(A), X, Y, 1, kP, 3, r);
       })},
      {"ROSA, one block", extended<RosaResult>([](Context& ctx, auto X, auto Y, int32_t A, auto& r) {
         return fit_rosa(ctx, config_with(A), {X}, Y, A, r);
       })},
      {"CPPLS, weight form", extended<CpplsResult>([](Context& ctx, auto X, auto Y, int32_t A, auto& r) {
         return fit_cppls(ctx, config_with(A), X, Y, 0.5, r);
       })},
      {"ECR at alpha 1", extended<EcrResult>([](Context& ctx, auto X, auto Y, int32_t A, auto& r) {
         return fit_ecr(ctx, config_with(A), X, Y, 1.0, r);
       })},
      {"O2PLS, no orthogonal part", extended<O2PlsResult>([](Context& ctx, auto X, auto Y, int32_t A, auto& r) {
         return fit_o2pls(ctx, Config{}, X, Y, A, 0, 0, r);
       })},
      {"SO-PLS, one block", extended<SoPlsResult>([](Context& ctx, auto X, auto Y, int32_t A, auto& r) {
         return fit_so_pls(ctx, Config{}, {X}, Y, {A}, r);
       })},
      {"N-PLS, a third mode of 1", extended<NPlsResult>([](Context& ctx, auto X, auto Y, int32_t A, auto& r) {
         Config config = config_with(A);
         return fit_n_pls(ctx, config, X, kP, 1, Y, r);
       })},
  };
  const struct {
    int32_t components;
    qmx_status_t status;
    const char* message;
  } counts[] = {{1, QMX_STATUS_CONVERGENCE_FAILED, "at component 0"},
                {2, QMX_STATUS_OK, ""},
                {3, QMX_STATUS_OK, ""},
                {4, QMX_STATUS_NUMERICAL_FAILURE, "at component 3"}};
  for (const uint64_t seed : {71u, 72u}) {
    const TiedData d(seed);
    const std::vector<double> X_nudged = nudged(d.X, seed + 100);
    for (const auto& c : counts) {
      const Fitted reference = core_fit(QMX_SOLVER_NIPALS, d.X, d.Y, c.components);
      ASSERT_EQ(reference.status, c.status) << reference.message;
      for (const Route& route : routes) {
        SCOPED_TRACE(std::string(route.name) + ", seed " + std::to_string(seed) + ", " +
                     std::to_string(c.components) + " components");
        const Fitted got = route.fit(d.X, d.Y, c.components);
        if (route.stops_when_spent && c.status == QMX_STATUS_NUMERICAL_FAILURE) {
          EXPECT_EQ(got.status, QMX_STATUS_OK) << got.message;
          continue;
        }
        if (c.status != QMX_STATUS_OK) {
          ASSERT_EQ(got.status, c.status) << got.message;
          EXPECT_NE(got.message.find(c.message), std::string::npos) << got.message;
          continue;
        }
        ASSERT_EQ(got.status, QMX_STATUS_OK) << got.message;
        // The exact answer moves about 1e-16 under a one-ulp nudge; the routes' own rounding
        // is a few hundred eps of it.
        EXPECT_LE(relative_gap(got.predictions, reference.predictions), 1e-12);
        const Fitted moved = route.fit(X_nudged, d.Y, c.components);
        ASSERT_EQ(moved.status, QMX_STATUS_OK) << moved.message;
        EXPECT_LE(relative_gap(moved.predictions, got.predictions), 1e-12);
      }
    }
  }
}


// X (n x p) = c_x + U diag(d) V^T and Y = c_y + U_s diag(s / d_s) R^T, U (n x r, r the count of
// d) orthonormal and centred, V (p x r) and R (q x s's count, at most r) orthonormal: X^T Y =
// V_s diag(s) R^T about the means (with r = p and d all 1, X^T X = I). With s's `spanned`
// leading values equal, that many components span them whatever the choice within them: their
// scores U_k diag(d_k) regress Y on U_k diag(s_k / d_k) R_k^T, the answer on X's own rows.
struct PairData {
  int n, p, q;
  std::vector<double> X, Y, answer;
  PairData(int rows, int cols, int targets, std::vector<double> d, std::vector<double> s, uint64_t seed,
           int spanned = 2)
      : n(rows), p(cols), q(targets) {
    const int r = static_cast<int>(d.size()), rs = static_cast<int>(s.size());
    qmx::rng::SplitMix64 rng(seed);
    std::vector<double> U = draws(rng, n * r), V = draws(rng, p * r), R = draws(rng, q * rs);
    orthonormalise(U, n, r, true);
    orthonormalise(V, p, r, false);
    orthonormalise(R, q, rs, false);
    X.assign(static_cast<size_t>(n * p), 0.0);
    Y.assign(static_cast<size_t>(n * q), 0.0);
    answer.assign(static_cast<size_t>(n * q), 0.0);
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < p; ++j) {
        double x = 0.0;
        for (int l = 0; l < r; ++l) x += U[i * r + l] * d[l] * V[j * r + l];
        X[i * p + j] = 4.0 + x;
      }
      for (int m = 0; m < q; ++m) {
        double y = 0.0, a = 0.0;
        for (int l = 0; l < rs; ++l) {
          y += U[i * r + l] * (s[l] / d[l]) * R[m * rs + l];
          if (l < spanned) a += U[i * r + l] * (s[l] / d[l]) * R[m * rs + l];
        }
        Y[i * q + m] = 2.0 + y;
        answer[i * q + m] = 2.0 + a;
      }
    }
  }
};

Fitted core_fit_of(const PairData& data, qmx_solver_t solver, int32_t A) {
  Context ctx;
  qmx::core::Config config = pls_test::make_config(solver, A, 0);
  config.scale_x = 0;
  config.scale_y = 0;
  qmx::core::ModelHolder model;
  const qmx_status_t s =
      qmx::core::fit_model(&ctx, config, rowmajor(data.X, data.n, data.p), rowmajor(data.Y, data.n, data.q), model);
  if (s != QMX_STATUS_OK) return {s, ctx.error, {}};
  std::vector<double> out(static_cast<size_t>(data.n * data.q));
  EXPECT_EQ(qmx::core::predict_into(&ctx, *model, rowmajor(data.X, data.n, data.p), rowmajor(out, data.n, data.q)),
            QMX_STATUS_OK);
  return {s, "", out};
}

Fitted cppls_fit_of(const PairData& data, int32_t A) {
  Context ctx;
  qmx::core::CpplsResult r;
  const qmx_status_t s = qmx::core::fit_cppls(ctx, config_with(A), rowmajor(data.X, data.n, data.p),
                                              rowmajor(data.Y, data.n, data.q), 0.5, r);
  if (s != QMX_STATUS_OK) return {s, ctx.error, {}};
  return {s, "", ext_test::predict_affine(r.x_mean, r.y_mean, r.coefficients, data.X, data.n)};
}

// Counts past a tie span the tied values; what each choice within them carries of the next
// direction (its rounding over the gap to the next value outside them) is all the choices
// differ by, and it is what the answer itself moves by under a nudge. Judged by rounding alone,
// a third value 1e-5 below the pair (3 targets) and 150 targets on 12 rows made every core
// solver answer 8; they serve the answer the data determine. Three or four values tied leave a
// count that ends among them undetermined (8), the choices taken again at each component
// inside; a count that spans them all is determined, and served, by CPPLS too (X^T X = I, where
// it is PLS). Where the tied values are all Y holds (two targets tied), the Gram matrix of the
// tie is a multiple of the identity and a choice within it may lie on a target column: the next
// component then starts from another column, not from that one's rounding (NIPALS and kernel
// PLS answered 8 at component 0 for two components on about half of such draws).
TEST(PastATie, ChoicesDifferByWhatTheGapToTheNextValueAllows) {
  const qmx_solver_t solvers[] = {QMX_SOLVER_NIPALS,          QMX_SOLVER_SIMPLS, QMX_SOLVER_ORTHOGONAL_SCORES,
                                  QMX_SOLVER_KERNEL_ALGORITHM, QMX_SOLVER_SVD,    QMX_SOLVER_POWER,
                                  QMX_SOLVER_RANDOMIZED_SVD};
  std::vector<double> graded(11), many(11, 0.0);
  for (int l = 0; l < 11; ++l) graded[l] = 1.0 - 0.07 * l;
  many[0] = many[1] = 1.0;
  for (int l = 2; l < 11; ++l) many[l] = 0.5 - 0.05 * (l - 2);
  const std::vector<double> unit(10, 1.0), nine(9, 1.0);
  const struct {
    const char* name;
    PairData data;
    int32_t components;
    bool determined;
    bool cppls;  // X^T X = I
  } cases[] = {
      {"third value 1e-4 below", PairData(40, 10, 3, {1, 1, 1}, {1, 1, 1 - 1e-4}, 81), 2, true, false},
      {"third value 1e-5 below", PairData(40, 10, 3, {1, 1, 1}, {1, 1, 1 - 1e-5}, 82), 2, true, false},
      {"150 targets on 12 rows", PairData(12, 20, 150, graded, many, 83), 2, true, false},
      {"third value tied too", PairData(40, 10, 3, {1, 1, 1}, {1, 1, 1}, 84), 2, false, false},
      {"three tied, three components", PairData(48, 10, 4, unit, {1, 1, 1, 0.45}, 85, 3), 3, true, true},
      {"three tied, two components", PairData(48, 10, 4, unit, {1, 1, 1, 0.45}, 85), 2, false, true},
      {"three within 1e-15, three components", PairData(48, 10, 3, unit, {1, 1 - 1e-15, 1 - 2e-15}, 86, 3), 3, true,
       true},
      {"a pair and a third 1e-14 below, three components",
       PairData(48, 10, 5, unit, {1, 1, 1 - 1e-14, 0.6, 0.2}, 87, 3), 3, true, true},
      {"four tied, four components", PairData(48, 10, 5, unit, {1, 1, 1, 1, 0.5}, 88, 4), 4, true, true},
      {"four tied, three components", PairData(48, 10, 5, unit, {1, 1, 1, 1, 0.5}, 88, 3), 3, false, true},
      {"two targets tied, draw 1", PairData(44, 9, 2, nine, {1, 1}, 101), 2, true, true},
      {"two targets tied, draw 2", PairData(44, 9, 2, nine, {1, 1}, 102), 2, true, true},
      {"two targets tied, draw 3", PairData(44, 9, 2, nine, {1, 1}, 111), 2, true, true},
      {"two targets tied, draw 4", PairData(44, 9, 2, nine, {1, 1}, 120), 2, true, true},
      {"two targets tied at 3, draw 5", PairData(44, 9, 2, nine, {3, 3}, 105), 2, true, true},
      {"two targets tied at 3, draw 6", PairData(44, 9, 2, nine, {3, 3}, 122), 2, true, true},
      {"two targets tied, one component", PairData(44, 9, 2, nine, {1, 1}, 101), 1, false, true},
      {"three targets tied, draw 7", PairData(44, 9, 3, nine, {1, 1, 1}, 107, 3), 3, true, true},
      {"three targets tied, draw 8", PairData(44, 9, 3, nine, {1, 1, 1}, 108, 3), 3, true, true},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::function<Fitted()>>> routes;
    for (const qmx_solver_t solver : solvers) {
      routes.emplace_back("solver " + std::to_string(solver), [&c, solver] {
        return core_fit_of(c.data, solver, c.components);
      });
    }
    if (c.cppls) routes.emplace_back("CPPLS", [&c] { return cppls_fit_of(c.data, c.components); });
    for (const auto& [route, fit] : routes) {
      SCOPED_TRACE(std::string(c.name) + ", " + route);
      const Fitted got = fit();
      if (!c.determined) {
        EXPECT_EQ(got.status, QMX_STATUS_CONVERGENCE_FAILED) << got.message;
        continue;
      }
      EXPECT_EQ(got.status, QMX_STATUS_OK) << got.message;
      if (got.status == QMX_STATUS_OK) {
        EXPECT_LE(relative_gap(got.predictions, c.data.answer), 1e-8);
      }
    }
  }
}

// The same ties met by the routes with loops of their own: each runs both choices through the one
// past-tie wrapper, and its judgement of a tied pair raises how far a close third value lets a
// choice move, so that the two choices agree where the answer is determined. Weighted NIPALS
// (unit weights, and robust PLS's legacy form, whose Huber weights are all 1 here) and ROSA with
// one block answered 8 on such pairs, judging the two choices by rounding alone.
template <class Result, class Call>
std::function<Fitted(const PairData&, int32_t)> on_pairs(Call call) {
  return [call](const PairData& d, int32_t A) {
    Context ctx;
    Result r;
    const qmx_status_t s = call(ctx, rowmajor(d.X, d.n, d.p), rowmajor(d.Y, d.n, d.q), d.n, A, r);
    if (s != QMX_STATUS_OK) return Fitted{s, ctx.error, {}};
    return Fitted{s, "", ext_test::predict_affine(r.x_mean, r.y_mean, r.coefficients, d.X, d.n)};
  };
}

TEST(PastATie, RoutesWithLoopsOfTheirOwnAllowTheGapToTheNextValue) {
  using namespace qmx::core;
  const struct {
    const char* name;
    std::function<Fitted(const PairData&, int32_t)> fit;
  } routes[] = {
      {"weighted NIPALS", on_pairs<WeightedPlsResult>([](Context& ctx, auto X, auto Y, int n, int32_t A, auto& r) {
         return fit_weighted_pls(ctx, config_with(A), X, Y, std::vector<double>(static_cast<size_t>(n), 1.0), r);
       })},
      {"robust PLS, legacy form", on_pairs<WeightedPlsResult>([](Context& ctx, auto X, auto Y, int, int32_t A, auto& r) {
         Config config = config_with(A);
         config.robust_pls_legacy = 1;
         return fit_robust_pls(ctx, config, X, Y, 1e6, 3, r);
       })},
      {"ROSA, one block", on_pairs<RosaResult>([](Context& ctx, auto X, auto Y, int, int32_t A, auto& r) {
         return fit_rosa(ctx, config_with(A), {X}, Y, A, r);
       })},
      {"SO-PLS, one block", on_pairs<SoPlsResult>([](Context& ctx, auto X, auto Y, int, int32_t A, auto& r) {
         return fit_so_pls(ctx, Config{}, {X}, Y, {A}, r);
       })},
      {"O2PLS, no orthogonal part", on_pairs<O2PlsResult>([](Context& ctx, auto X, auto Y, int, int32_t A, auto& r) {
         return fit_o2pls(ctx, Config{}, X, Y, A, 0, 0, r);
       })},
      {"CPPLS, weight form", on_pairs<CpplsResult>([](Context& ctx, auto X, auto Y, int, int32_t A, auto& r) {
         return fit_cppls(ctx, config_with(A), X, Y, 0.5, r);
       })},
  };
  const struct {
    const char* name;
    PairData data;
    bool determined;
  } cases[] = {
      {"graded columns, third value 1e-3 below", PairData(64, 14, 3, {1, 0.3, 0.05}, {1, 1, 1 - 1e-3}, 91), true},
      {"graded columns, four targets, third value 1e-5 below",
       PairData(64, 14, 4, {1, 0.3, 0.05, 0.02}, {1, 1, 1 - 1e-5, 0.5}, 92), true},
      {"third value tied too", PairData(40, 10, 3, {1, 1, 1}, {1, 1, 1}, 84), false},
      {"two targets tied, draw 2", PairData(44, 9, 2, std::vector<double>(9, 1.0), {1, 1}, 102), true},
      {"two targets tied at 3, draw 5", PairData(44, 9, 2, std::vector<double>(9, 1.0), {3, 3}, 105), true},
  };
  for (const auto& c : cases) {
    for (const auto& route : routes) {
      SCOPED_TRACE(std::string(c.name) + ", " + route.name);
      const Fitted got = route.fit(c.data, 2);
      EXPECT_EQ(got.status, c.determined ? QMX_STATUS_OK : QMX_STATUS_CONVERGENCE_FAILED) << got.message;
      if (got.status == QMX_STATUS_OK && c.determined) {
        EXPECT_LE(relative_gap(got.predictions, c.data.answer), 1e-8);
      }
    }
  }
}

// The two choices' coefficients agree within the rounding of forming them, judged on their own
// size: the same pairs times 2^-1000 or 2^1000 (squares beyond the doubles) give the same
// verdict, and a difference of 1e-9 of their size is no agreement at any scale.
TEST(PastATie, SameCoefficientsIsJudgedInTheCoefficientsUnit) {
  struct Case {
    const char* name;
    std::vector<double> a, b;
    bool same;
  };
  const Case cases[] = {
      {"identical", {1.5, -0.25, 3.0}, {1.5, -0.25, 3.0}, true},
      {"one rounding apart", {1.5, -0.25, 3.0}, {1.5, -0.25, std::nextafter(3.0, 4.0)}, true},
      {"1e-9 apart", {1.5, -0.25, 3.0}, {1.5, -0.25, 3.0 + 3e-9}, false},
      {"one entry NaN", {1.5, -0.25, 3.0}, {1.5, std::nan(""), 3.0}, false},
  };
  for (const Case& c : cases) {
    for (const int power : {0, -1000, 1000}) {
      SCOPED_TRACE(std::string(c.name) + ", times 2^" + std::to_string(power));
      std::vector<double> a(c.a), b(c.b);
      for (double& x : a) x = std::ldexp(x, power);
      for (double& x : b) x = std::ldexp(x, power);
      EXPECT_EQ(qmx::core::same_coefficients(a.data(), b.data(), a.size(), 100), c.same);
    }
  }
}

}  // namespace
