// The PLS ensembles: their parameter checks, reproducibility from the seed, the draws they
// make (against the C++ standard library's std::mt19937_64) and their single-model cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "extended_test_support.hpp"
#include "core/simd.hpp"
#include "models/extended/ensemble_pls.hpp"
#include "models/fits.hpp"
#include "models/pls_kernels.hpp"
#include "pls_test_support.hpp"

namespace {

using ext_test::config_with;
using ext_test::Context;
using ext_test::rowmajor;
using qmx::core::EnsemblePlsResult;
using qmx::core::fit_bagging_pls;
using qmx::core::fit_boosting_pls;
using qmx::core::fit_random_subspace_pls;

// The bounded draw on the standard engine's outputs.
uint64_t bounded(std::mt19937_64& engine, uint64_t m) {
  const uint64_t threshold = (0 - m) % m;
  uint64_t x = engine();
  while (x < threshold) x = engine();
  return x % m;
}

TEST(EnsemblePls, ParameterChecksComeBeforeTheData) {
  const pls_test::Data d = pls_test::make_data(10, 4, 1, 2);
  qmx_matrix_view_t f32 = d.x_view();
  f32.dtype = QMX_DTYPE_F32;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  using Fit = std::function<qmx_status_t(Context&, EnsemblePlsResult&)>;
  struct Case {
    const char* name;
    Fit fit;
    qmx_status_t status;
    const char* message;
  };
  const char* kBoosting = "n_estimators >= 1 and learning_rate in (0, 1] required";
  const char* kSubspace = "n_estimators and features_per_subspace must be >= 1";
  const auto cfg = config_with(2);
  const Case cases[] = {
      {"bagging, no estimator",
       [&](Context& c, EnsemblePlsResult& o) { return fit_bagging_pls(c, cfg, f32, d.y_view(), 0, 1, o); },
       QMX_STATUS_INVALID_ARGUMENT, "n_estimators must be >= 1"},
      {"bagging, F32 X",
       [&](Context& c, EnsemblePlsResult& o) { return fit_bagging_pls(c, cfg, f32, d.y_view(), 3, 1, o); },
       QMX_STATUS_INVALID_ARGUMENT, "X must be a finite F64 row-major matrix"},
      {"boosting, rate 0",
       [&](Context& c, EnsemblePlsResult& o) { return fit_boosting_pls(c, cfg, f32, d.y_view(), 2, 0.0, o); },
       QMX_STATUS_INVALID_ARGUMENT, kBoosting},
      {"boosting, rate 1.5",
       [&](Context& c, EnsemblePlsResult& o) { return fit_boosting_pls(c, cfg, f32, d.y_view(), 2, 1.5, o); },
       QMX_STATUS_INVALID_ARGUMENT, kBoosting},
      {"boosting, rate NaN",
       [&](Context& c, EnsemblePlsResult& o) { return fit_boosting_pls(c, cfg, f32, d.y_view(), 2, nan, o); },
       QMX_STATUS_INVALID_ARGUMENT, kBoosting},
      {"boosting, no estimator",
       [&](Context& c, EnsemblePlsResult& o) { return fit_boosting_pls(c, cfg, f32, d.y_view(), 0, 0.5, o); },
       QMX_STATUS_INVALID_ARGUMENT, kBoosting},
      {"subspace, no estimator",
       [&](Context& c, EnsemblePlsResult& o) { return fit_random_subspace_pls(c, cfg, f32, d.y_view(), 0, 2, 1, o); },
       QMX_STATUS_INVALID_ARGUMENT, kSubspace},
      {"subspace, empty subspace",
       [&](Context& c, EnsemblePlsResult& o) { return fit_random_subspace_pls(c, cfg, f32, d.y_view(), 2, 0, 1, o); },
       QMX_STATUS_INVALID_ARGUMENT, kSubspace},
      {"subspace, wider than X",
       [&](Context& c, EnsemblePlsResult& o) {
         return fit_random_subspace_pls(c, cfg, d.x_view(), d.y_view(), 2, 5, 1, o);
       },
       QMX_STATUS_INVALID_ARGUMENT, "features_per_subspace cannot exceed n_features"},
      {"subspace, rows differ",
       [&](Context& c, EnsemblePlsResult& o) {
         return fit_random_subspace_pls(c, cfg, d.x_view(), rowmajor(d.Y, 9, 1), 2, 2, 1, o);
       },
       QMX_STATUS_SHAPE_MISMATCH, "X and Y must have the same number of rows"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Context ctx;
    EnsemblePlsResult out;
    ASSERT_EQ(fit_boosting_pls(ctx, cfg, d.x_view(), d.y_view(), 2, 0.5, out), QMX_STATUS_OK);
    EXPECT_EQ(c.fit(ctx, out), c.status);
    EXPECT_STREQ(ctx.error, c.message);
    EXPECT_EQ(out.n_estimators, 0);
    EXPECT_EQ(out.n_components, 0);
    EXPECT_TRUE(out.coefficients.empty());
  }
}

TEST(EnsemblePls, SeedReproducesBitForBit) {
  const pls_test::Data d = pls_test::make_data(20, 8, 2, 4);
  const auto cfg = config_with(3);
  using Fit = std::function<qmx_status_t(Context&, uint64_t, EnsemblePlsResult&)>;
  const Fit fits[] = {
      [&](Context& c, uint64_t seed, EnsemblePlsResult& o) {
        return fit_bagging_pls(c, cfg, d.x_view(), d.y_view(), 5, seed, o);
      },
      [&](Context& c, uint64_t seed, EnsemblePlsResult& o) {
        return fit_random_subspace_pls(c, cfg, d.x_view(), d.y_view(), 5, 4, seed, o);
      },
  };
  for (const Fit& fit : fits) {
    Context ctx;
    EnsemblePlsResult a, b, other;
    ASSERT_EQ(fit(ctx, 77, a), QMX_STATUS_OK);
    ASSERT_EQ(fit(ctx, 77, b), QMX_STATUS_OK);
    ASSERT_EQ(fit(ctx, 78, other), QMX_STATUS_OK);
    EXPECT_EQ(a.coefficients, b.coefficients);
    EXPECT_NE(a.coefficients, other.coefficients);
    EXPECT_EQ(a.n_estimators, 5);
    EXPECT_EQ(a.n_features, 8);
    EXPECT_EQ(a.n_targets, 2);
    EXPECT_EQ(a.n_components, 3);
    EXPECT_STREQ(ctx.error, "");
  }
}

// The bits of each value, so that -0 and +0 differ.
std::vector<uint64_t> bits_of(const double* v, size_t count) {
  std::vector<uint64_t> out(count);
  std::memcpy(out.data(), v, count * sizeof(double));
  return out;
}

TEST(EnsemblePls, BaggingFitsTheKernelOnBootstrapRowsOfTheFullSampleCentring) {
  // One target takes the sample's X^T y from the pass that forms it; two the kernel's own.
  struct Case {
    int64_t n, p, q;
    int32_t models;
  };
  for (const Case c : {Case{13, 6, 2, 1}, Case{10, 7, 1, 1}, Case{9, 5, 1, 3}}) {
    SCOPED_TRACE(c.q);
    const int64_t n = c.n, p = c.p, q = c.q;
    const pls_test::Data d = pls_test::make_data(n, p, q, 6);
    const uint64_t seed = (uint64_t{1} << 63) + 5;
    Context ctx;
    EnsemblePlsResult out;
    ASSERT_EQ(fit_bagging_pls(ctx, config_with(3), d.x_view(), d.y_view(), c.models, seed, out), QMX_STATUS_OK);

    const std::vector<double> Xc = ext_test::centred(d.X, n, p), Yc = ext_test::centred(d.Y, n, q);
    std::mt19937_64 engine(seed);
    std::vector<double> Xb(n * p), Yb(n * q), want(p * q, 0.0), B;
    for (int32_t m = 0; m < c.models; ++m) {
      for (int64_t k = 0; k < n; ++k) {
        const uint64_t r = bounded(engine, n);
        std::copy_n(Xc.begin() + static_cast<int64_t>(r) * p, p, Xb.begin() + k * p);
        std::copy_n(Yc.begin() + static_cast<int64_t>(r) * q, q, Yb.begin() + k * q);
      }
      ext_test::run_kernel(Xb, Yb, n, p, q, 3, B);
      for (size_t e = 0; e < want.size(); ++e) want[e] += B[e];
    }
    if (c.models > 1) {
      for (double& v : want) v *= 1.0 / c.models;
    }
    EXPECT_EQ(out.coefficients, want);
  }
}

TEST(EnsemblePls, SamplePassSumsAsTheKernelsOwnPasses) {
  // The sample's column sums of squares and X^T y decide the member's fit; they must be the
  // bits the kernel's own passes take of the sample, in every build, for every width (rows in
  // groups of four and alone, columns in blocks and alone). Zeros in X against a negative y
  // give -0 products, which a sum started at +0 leaves +0.
  struct Case {
    uint64_t n, p, q;
  };
  std::vector<qmx::simd::Isa> builds = {qmx::simd::Isa::kBaseline};
  if (qmx::simd::isa_available(qmx::simd::Isa::kAvx2)) builds.push_back(qmx::simd::Isa::kAvx2);
  for (const Case c : {Case{1, 1, 1}, Case{4, 2, 1}, Case{9, 5, 1}, Case{7, 11, 1}, Case{6, 3, 2}, Case{5, 9, 3}}) {
    SCOPED_TRACE(std::to_string(c.n) + " x " + std::to_string(c.p) + ", q " + std::to_string(c.q));
    const pls_test::Data d = pls_test::make_data(static_cast<int64_t>(c.n) + 2, static_cast<int64_t>(c.p),
                                                 static_cast<int64_t>(c.q), 4);
    std::vector<double> X = d.X, Y = d.Y;
    for (uint64_t i = 0; i < c.n + 2; ++i) X[i * c.p] = 0.0;
    for (uint64_t i = 0; i < c.n + 2; ++i) Y[i * c.q] = -std::fabs(Y[i * c.q]) - 0.25;
    std::vector<uint64_t> rows(c.n);
    for (uint64_t k = 0; k < c.n; ++k) rows[k] = (5 * k + 3) % (c.n + 2);

    std::vector<double> Xb(c.n * c.p), Yb(c.n * c.q), squares(c.p, 0.0), cross(c.p * c.q, 0.0);
    for (uint64_t k = 0; k < c.n; ++k) {
      std::copy_n(X.begin() + static_cast<int64_t>(rows[k] * c.p), c.p, Xb.begin() + static_cast<int64_t>(k * c.p));
      std::copy_n(Y.begin() + static_cast<int64_t>(rows[k] * c.q), c.q, Yb.begin() + static_cast<int64_t>(k * c.q));
    }
    const int64_t n = static_cast<int64_t>(c.n), p = static_cast<int64_t>(c.p), q = static_cast<int64_t>(c.q);
    qmx::core::pls::add_row_squares_of(squares.data(), Xb.data(), n, p);
    qmx::core::simpls_cross_covariance(Xb.data(), n, p, Yb.data(), q, cross.data());

    for (const qmx::simd::Isa isa : builds) {
      SCOPED_TRACE(static_cast<int>(isa));
      std::vector<double> xb(Xb.size(), 9.0), yb(Yb.size(), 9.0), sq(c.p, 9.0), xy(c.p, 9.0);
      qmx::core::ensemble_draws::draw_sample(isa, X.data(), Y.data(), rows, c.p, c.q, xb.data(), yb.data(), sq.data(),
                                             c.q == 1 ? xy.data() : nullptr);
      EXPECT_EQ(bits_of(xb.data(), xb.size()), bits_of(Xb.data(), Xb.size()));
      EXPECT_EQ(bits_of(yb.data(), yb.size()), bits_of(Yb.data(), Yb.size()));
      EXPECT_EQ(bits_of(sq.data(), sq.size()), bits_of(squares.data(), squares.size()));
      if (c.q == 1) {
        EXPECT_EQ(bits_of(xy.data(), xy.size()), bits_of(cross.data(), cross.size()));
      }
    }
  }
}

TEST(EnsemblePls, BootstrapAndShuffleDraws) {
  // One row: one output is consumed for it, and the single model has no component.
  qmx::rng::Mt64State engine;
  qmx_rng_mt64_seed(&engine, 9);
  std::vector<uint64_t> rows(1, 7);
  qmx::core::ensemble_draws::bootstrap_rows(engine, rows);
  EXPECT_EQ(rows[0], 0u);
  std::mt19937_64 reference(9);
  reference.discard(1);
  EXPECT_EQ(qmx_rng_mt64_next_uint64(&engine), reference());

  // One column: nothing is drawn.
  qmx_rng_mt64_seed(&engine, 9);
  std::vector<uint64_t> order = {0};
  qmx::core::ensemble_draws::shuffle(engine, order);
  EXPECT_EQ(qmx_rng_mt64_next_uint64(&engine), std::mt19937_64(9)());

  const pls_test::Data d = pls_test::make_data(5, 3, 1, 2);
  Context ctx;
  EnsemblePlsResult out;
  // One row holds no component: the count is refused before anything is drawn.
  EXPECT_EQ(fit_bagging_pls(ctx, config_with(2), rowmajor(d.X, 1, 3), rowmajor(d.Y, 1, 1), 1, 9, out),
            QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(ctx.error, "n_components upper bound is 0; got 2");
  EXPECT_EQ(out.n_components, 0);
}

TEST(EnsemblePls, RandomSubspaceShufflesOnePermutationAcrossModels) {
  // Each model's subspace, its norms and cross-products gathered from those of X, fits as the
  // kernel fits the gathered columns.
  for (const int64_t q : {2, 1}) {
    SCOPED_TRACE(q);
    const int64_t n = 12, p = 7, s = 3;
    const int32_t models = 4;
    const pls_test::Data d = pls_test::make_data(n, p, q, 8);
    Context ctx;
    EnsemblePlsResult out;
    ASSERT_EQ(fit_random_subspace_pls(ctx, config_with(2), d.x_view(), d.y_view(), models, s, 31, out),
              QMX_STATUS_OK);

    // The same draws made on the standard engine: p - 1 per model, the order carried over.
    const std::vector<double> Xc = ext_test::centred(d.X, n, p), Yc = ext_test::centred(d.Y, n, q);
    std::mt19937_64 engine(31);
    std::vector<uint64_t> order(p);
    std::iota(order.begin(), order.end(), uint64_t{0});
    std::vector<double> want(p * q, 0.0), Xs(n * s), B;
    for (int32_t m = 0; m < models; ++m) {
      for (uint64_t c = p; c >= 2; --c) std::swap(order[c - 1], order[bounded(engine, c)]);
      for (int64_t r = 0; r < n; ++r) {
        for (int64_t i = 0; i < s; ++i) Xs[r * s + i] = Xc[r * p + static_cast<int64_t>(order[i])];
      }
      ext_test::run_kernel(Xs, Yc, n, s, q, 2, B);
      for (int64_t i = 0; i < s; ++i) {
        for (int64_t j = 0; j < q; ++j) want[order[i] * q + j] += B[i * q + j];
      }
    }
    for (double& v : want) v *= 1.0 / models;
    EXPECT_EQ(out.coefficients, want);
  }
}

TEST(EnsemblePls, RandomSubspaceOfEveryColumnIsTheKernel) {
  struct Case {
    int64_t p;
    int32_t models;
  };
  for (const Case c : {Case{6, 3}, Case{1, 4}}) {
    SCOPED_TRACE(c.p);
    const pls_test::Data d = pls_test::make_data(15, c.p, 2, 12);
    Context ctx;
    EnsemblePlsResult out;
    const uint64_t A = std::min<uint64_t>(3, static_cast<uint64_t>(c.p));
    ASSERT_EQ(fit_random_subspace_pls(ctx, config_with(static_cast<int32_t>(A)), d.x_view(), d.y_view(), c.models,
                                      static_cast<int32_t>(c.p), 5, out),
              QMX_STATUS_OK);
    EXPECT_EQ(out.n_components, static_cast<int32_t>(A));
    // Every model sees the columns in another order, so only rounding differs.
    ext_test::expect_near_rel(out.coefficients, ext_test::kernel_on_centred(d.X, d.Y, 15, c.p, 2, A), 1e-12,
                              "coefficients");
  }
}

TEST(EnsemblePls, BoostingFitsResiduals) {
  for (const int64_t q : {2, 1}) {
    SCOPED_TRACE(q);
    const int64_t n = 14, p = 5;
    const pls_test::Data d = pls_test::make_data(n, p, q, 10);
    const std::vector<double> kernel = ext_test::kernel_on_centred(d.X, d.Y, n, p, q, 2);
    Context ctx;
    EnsemblePlsResult out;
    ASSERT_EQ(fit_boosting_pls(ctx, config_with(2), d.x_view(), d.y_view(), 1, 1.0, out), QMX_STATUS_OK);
    EXPECT_EQ(out.coefficients, kernel);
    EXPECT_EQ(out.n_estimators, 1);

    // Two models at rate 0.5: the second is the kernel on what the first left of Y.
    ASSERT_EQ(fit_boosting_pls(ctx, config_with(2), d.x_view(), d.y_view(), 2, 0.5, out), QMX_STATUS_OK);
    const std::vector<double> Xc = ext_test::centred(d.X, n, p);
    std::vector<double> residual = ext_test::centred(d.Y, n, q);
    const std::vector<double> fitted = pls_test::matmul(Xc, kernel, n, p, q);
    for (size_t e = 0; e < residual.size(); ++e) residual[e] -= 0.5 * fitted[e];
    std::vector<double> second;
    ext_test::run_kernel(Xc, residual, n, p, q, 2, second);
    std::vector<double> want(p * q);
    for (size_t e = 0; e < want.size(); ++e) want[e] = 0.5 * kernel[e] + 0.5 * second[e];
    ext_test::expect_near_rel(out.coefficients, want, 1e-12, "coefficients");
  }
}

// Each member fits the components its own draw holds, as many as its distinct rows (rows of
// equal values count once), where the count asks more of it: a bootstrap draw of 12 rows holds
// about 8 of them, and one member's draw used to refuse the whole call (7) at counts the data
// hold. The members are the kernel at their own counts, bit for bit.
TEST(EnsemblePls, BaggingMembersFitWhatTheirDrawHolds) {
  struct Case {
    const char* name;
    int64_t q;
    int32_t count;
    bool repeated;  // the last three rows copies of the first three
  };
  const Case cases[] = {{"one target, every component", 1, 11, false},
                        {"two targets", 2, 9, false},
                        {"repeated rows", 1, 8, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t n = 12, p = 20, q = c.q;
    pls_test::Data d = pls_test::make_data(n, p, q, 31);
    if (c.repeated) {
      for (int64_t i = 0; i < 3; ++i) std::copy_n(d.X.begin() + i * p, p, d.X.begin() + (n - 3 + i) * p);
    }
    const uint64_t seed = 77;
    Context ctx;
    EnsemblePlsResult out;
    ASSERT_EQ(fit_bagging_pls(ctx, config_with(c.count), d.x_view(), d.y_view(), 4, seed, out), QMX_STATUS_OK)
        << ctx.error;
    EXPECT_EQ(out.n_components, c.count);

    const std::vector<double> Xc = ext_test::centred(d.X, n, p), Yc = ext_test::centred(d.Y, n, q);
    std::mt19937_64 engine(seed);
    std::vector<double> Xb(n * p), Yb(n * q), want(p * q, 0.0), B;
    bool short_member = false;
    for (int m = 0; m < 4; ++m) {
      std::vector<std::vector<double>> distinct;
      for (int64_t k = 0; k < n; ++k) {
        const int64_t r = static_cast<int64_t>(bounded(engine, n));
        std::copy_n(Xc.begin() + r * p, p, Xb.begin() + k * p);
        std::copy_n(Yc.begin() + r * q, q, Yb.begin() + k * q);
        std::vector<double> row(Xc.begin() + r * p, Xc.begin() + (r + 1) * p);
        if (std::find(distinct.begin(), distinct.end(), row) == distinct.end()) distinct.push_back(row);
      }
      const uint64_t held = std::min<uint64_t>(static_cast<uint64_t>(c.count), distinct.size());
      short_member = short_member || held < static_cast<uint64_t>(c.count);
      ext_test::run_kernel(Xb, Yb, n, p, q, held, B);
      for (size_t e = 0; e < want.size(); ++e) want[e] += B[e];
    }
    EXPECT_TRUE(short_member);
    for (double& v : want) v *= 1.0 / 4;
    EXPECT_EQ(out.coefficients, want);
  }
}

// A member whose data are spent before the count stops at what they carry: boosting at rate 1
// with every component leaves residuals of the first member's rounding, in which the later
// members used to refuse (7) a component past what they carry; now each fits what they carry,
// and the ensemble is its first member up to that rounding. A count the whole data do not
// hold (X of rank 3, column offsets aside) is refused by every ensemble naming the component,
// as the kernel on the whole data refuses it.
TEST(EnsemblePls, MembersStopWhereTheirDataAreSpent) {
  const int64_t n = 12, p = 20;
  const pls_test::Data d = pls_test::make_data(n, p, 1, 32);
  {
    Context ctx;
    EnsemblePlsResult out;
    ASSERT_EQ(fit_boosting_pls(ctx, config_with(11), d.x_view(), d.y_view(), 3, 1.0, out), QMX_STATUS_OK)
        << ctx.error;
    ext_test::expect_near_rel(out.coefficients, ext_test::kernel_on_centred(d.X, d.Y, n, p, 1, 11), 1e-10,
                              "coefficients");
  }

  std::vector<double> X(n * p);
  qmx::rng::SplitMix64 rng(33);
  std::vector<double> u(n * 3), v(3 * p);
  for (double& x : u) x = rng.next_double() - 0.5;
  for (double& x : v) x = rng.next_double() - 0.5;
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t j = 0; j < p; ++j) {
      double s = 0.3 + 0.01 * static_cast<double>(j);
      for (int64_t f = 0; f < 3; ++f) s += u[i * 3 + f] * v[f * p + j];
      X[i * p + j] = s;
    }
  }
  const qmx_matrix_view_t xv = rowmajor(X.data(), n, p);
  const std::vector<std::function<qmx_status_t(Context&, EnsemblePlsResult&)>> fits = {
      [&](Context& ctx, EnsemblePlsResult& out) {
        return fit_bagging_pls(ctx, config_with(5), xv, d.y_view(), 6, 5, out);
      },
      [&](Context& ctx, EnsemblePlsResult& out) {
        return fit_boosting_pls(ctx, config_with(5), xv, d.y_view(), 3, 0.5, out);
      },
      [&](Context& ctx, EnsemblePlsResult& out) {
        return fit_random_subspace_pls(ctx, config_with(5), xv, d.y_view(), 3, 8, 5, out);
      },
  };
  for (size_t f = 0; f < fits.size(); ++f) {
    SCOPED_TRACE(f);
    Context ctx;
    EnsemblePlsResult out;
    EXPECT_EQ(fits[f](ctx, out), QMX_STATUS_NUMERICAL_FAILURE);
    EXPECT_NE(std::string(ctx.error).find("at component 3"), std::string::npos) << ctx.error;
    EXPECT_EQ(out.n_estimators, 0);
  }
}

// A subspace of constant columns holds no component, as a constant X does not: that member
// adds nothing while the call is served, since the whole data hold the count. Two of four
// columns constant (0.1, 298.15), one column per member.
TEST(EnsemblePls, SubspaceOfConstantColumnsAddsNothing) {
  const int64_t n = 12, p = 4;
  const int32_t models = 6;
  pls_test::Data d = pls_test::make_data(n, p, 1, 34);
  for (int64_t i = 0; i < n; ++i) {
    d.X[i * p] = 0.1;
    d.X[i * p + 1] = 298.15;
  }
  Context ctx;
  EnsemblePlsResult out;
  ASSERT_EQ(fit_random_subspace_pls(ctx, config_with(1), d.x_view(), d.y_view(), models, 1, 13, out), QMX_STATUS_OK)
      << ctx.error;

  const std::vector<double> Xc = ext_test::centred(d.X, n, p), Yc = ext_test::centred(d.Y, n, 1);
  std::mt19937_64 engine(13);
  std::vector<uint64_t> order(p);
  std::iota(order.begin(), order.end(), uint64_t{0});
  std::vector<double> want(p, 0.0), Xs(n), B;
  int constant_members = 0;
  for (int32_t m = 0; m < models; ++m) {
    for (uint64_t c = p; c >= 2; --c) std::swap(order[c - 1], order[bounded(engine, c)]);
    if (order[0] < 2) {
      ++constant_members;
      continue;
    }
    for (int64_t r = 0; r < n; ++r) Xs[r] = Xc[r * p + static_cast<int64_t>(order[0])];
    ext_test::run_kernel(Xs, Yc, n, 1, 1, 1, B);
    want[order[0]] += B[0];
  }
  ASSERT_GT(constant_members, 0);
  for (double& v : want) v *= 1.0 / models;
  EXPECT_EQ(out.coefficients, want);
}

}  // namespace

// A member keeps what its kernel call completed before a component it refused with 7: those
// components are bit for bit the call for their count (the loop never looks at the count
// ahead), so one call per member serves. X of rank 3 refuses component 3 of 5; with one and
// two targets, and in units far from 1 (the loop then works in the data's own units).
TEST(EnsemblePls, RefusedCallKeepsTheComponentsBeforeIt) {
  struct Case {
    const char* name;
    int64_t q;
    double unit;
  };
  const Case cases[] = {{"one target", 1, 1.0}, {"two targets", 2, 1.0}, {"X in units of 2^-300", 1, 0x1p-300}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t n = 12, p = 20, q = c.q;
    qmx::rng::SplitMix64 rng(41);
    std::vector<double> u(n * 3), v(3 * p), X(n * p);
    for (double& x : u) x = rng.next_double() - 0.5;
    for (double& x : v) x = rng.next_double() - 0.5;
    for (int64_t i = 0; i < n; ++i) {
      for (int64_t j = 0; j < p; ++j) {
        double s = 0.0;
        for (int64_t f = 0; f < 3; ++f) s += u[i * 3 + f] * v[f * p + j];
        X[i * p + j] = s * c.unit;
      }
    }
    const std::vector<double> Xc = ext_test::centred(X, n, p);
    const std::vector<double> Yc = ext_test::centred(pls_test::make_data(n, p, q, 42).Y, n, q);
    Context ctx;
    qmx::core::SimplsWorkspace work;
    std::vector<double> B, kept;
    ASSERT_EQ(qmx::core::simple_simpls(ctx, Xc, Yc, n, p, q, 5, B, nullptr, work), QMX_STATUS_NUMERICAL_FAILURE);
    EXPECT_NE(std::string(ctx.error).find("at component 3"), std::string::npos) << ctx.error;
    ASSERT_EQ(work.completed, 3u);
    qmx::core::completed_coefficients(work, kept);
    std::vector<double> want;
    ext_test::run_kernel(Xc, Yc, n, p, q, 3, want);
    EXPECT_EQ(kept, want);
  }
}

// X^T Y that a member forms on a pass of its own is the loop's start as the loop would form it,
// so the loop takes S again from the residuals where its rounding calls for it, as it does from
// its own: the fit is the kernel's bit for bit. On columns and copies 1e-11 apart (y on the
// differences) the deep components need that retake; a member once refused them (7), stopped
// there and served the smaller fit, 7e-3 of the spread off the kernel on the same columns.
TEST(EnsemblePls, MemberCrossProductRetakesAsTheKernelDoes) {
  constexpr int64_t n = 60, half = 10, p = 2 * half;
  qmx::rng::SplitMix64 rng(73151);
  const auto uniform = [&] { return 2.0 * rng.next_double() - 1.0; };
  std::vector<double> X(n * p), y(n, 0.0), b(half);
  for (double& v : b) v = uniform();
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t j = 0; j < half; ++j) {
      const double z = 1.0 + uniform(), difference = uniform();
      X[i * p + j] = z;
      X[i * p + half + j] = z + 1e-11 * difference;
      y[i] += b[j] * difference;
    }
    y[i] += X[i * p];
  }
  const std::vector<double> Xc = ext_test::centred(X, n, p), yc = ext_test::centred(y, n, 1);
  for (uint64_t A = 10; A <= static_cast<uint64_t>(p); ++A) {
    SCOPED_TRACE(A);
    Context own_ctx, formed_ctx;
    qmx::core::SimplsWorkspace own, formed;
    std::vector<double> B_own, B_formed;
    const qmx_status_t s_own = qmx::core::simple_simpls(own_ctx, Xc, yc, n, p, 1, A, B_own, nullptr, own, false);
    formed.S.resize(p);
    qmx::core::simpls_cross_covariance(Xc.data(), n, p, yc.data(), 1, formed.S.data());
    const qmx_status_t s_formed =
        qmx::core::simple_simpls(formed_ctx, Xc, yc, n, p, 1, A, B_formed, nullptr, formed, true);
    ASSERT_EQ(s_formed, s_own) << formed_ctx.error << " / " << own_ctx.error;
    EXPECT_EQ(bits_of(B_formed.data(), B_formed.size()), bits_of(B_own.data(), B_own.size()));
  }
}
