// One column carried at an offset beside the rest, through the ZAD routes: the operator
// transforms of the moment records, the chain sweeps on every route (operator moments,
// hybrid, materialized), the fixed fit and the Ridge blender. Every head centres X, so each
// must give on X with column j + c what it gives on the same doubles less c. Sums about the
// origin lost the column's variance (predictions 1e-6 .. 4e-2 of their spread off), and a
// materialized chain transform of X left its rounding of the offset (eps c per value) in
// every column the chain mixes the column into (coefficients 5e-6 off at c = 1e9).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "support/offset_columns.hpp"
#include "sweep/moments_test_support.hpp"
#include "zad/moment_transforms.hpp"
#include "zad/zad_ridge_blender.hpp"
#include "zad/zad_sweep_test_support.hpp"

namespace {

using offset_columns::expect_same_size;
using offset_columns::name_of;
using offset_columns::OffsetCase;
using offset_columns::OffsetPair;

using qmx::core::MomentStats;
using qmx::core::ZadRidgeBlenderResult;
using qmx::core::ZadSweepResult;
using qmx::core::zad::op;
using zad_sweep_test::Call;
using zad_sweep_test::Data;
using zad_sweep_test::describe;
using zad_sweep_test::Descriptor;

constexpr int64_t kColumn = 3;

const OffsetCase kOffsets[] = {{1e3, 1e-3}, {1e5, 0.17}, {1e6, 1e-3}, {1e7, 0.17}, {1e8, 1.0}, {1e9, 0.17}};

// X with column kColumn at the case's offset (A), and the same doubles less it (B).
OffsetPair offset_pair(const Data& d, const OffsetCase& c) {
  return offset_columns::offset_pair(d.X, d.n, d.p, kColumn, c);
}

// A chain applied to the records of A and of B: the centred parts agree entry by entry
// within 1e-8 of their diagonals.
TEST(OffsetColumns, OperatorTransformsOfTheRecords) {
  const Data d(30, 16, 1, 8120);
  const std::vector<qmx::core::zad::ChainSpec> chains = qmx::core::zad::build_bank(1);
  for (const OffsetCase& c : kOffsets) {
    const OffsetPair x = offset_pair(d, c);
    const MomentStats a = moments_test::moments_of(x.A, d.Y, d.n, d.p, 1);
    const MomentStats b = moments_test::moments_of(x.B, d.Y, d.n, d.p, 1);
    for (const size_t id : {2, 5, 9, 10, 11, 22}) {
      for (const bool structured : {true, false}) {
        const std::string what = name_of(c) + ", chain " + std::to_string(id) + (structured ? "" : ", dense");
        qmx_context_s ctx;
        MomentStats ta, tb;
        std::vector<MomentStats> fa, fb;
        qmx::core::zad::OperatorMomentRoute route;
        ASSERT_EQ(qmx::core::zad::transform_moment_set_by_chain(&ctx, a, {}, chains[id], true, structured, ta, fa,
                                                                route),
                  QMX_STATUS_OK)
            << what << ": " << ctx.error;
        ASSERT_EQ(qmx::core::zad::transform_moment_set_by_chain(&ctx, b, {}, chains[id], true, structured, tb, fb,
                                                                route),
                  QMX_STATUS_OK)
            << what;
        for (int64_t k = 0; k < d.p; ++k)
          for (int64_t l = 0; l < d.p; ++l) {
            const double scale = std::sqrt(std::fabs(tb.cxx[k * d.p + k] * tb.cxx[l * d.p + l]));
            EXPECT_LE(std::fabs(ta.cxx[k * d.p + l] - tb.cxx[k * d.p + l]), 1e-8 * scale)
                << what << " cxx (" << k << ", " << l << ")";
          }
        expect_same_size(ta.cxy, tb.cxy, 1e-8, what + " cxy");
      }
    }
  }
}

// What a search serves beside its selection.
void expect_same_search(const ZadSweepResult& a, const ZadSweepResult& b, const std::string& what) {
  EXPECT_EQ(a.selected_candidate_id, b.selected_candidate_id) << what;
  EXPECT_EQ(a.candidate_routes, b.candidate_routes) << what;
  expect_same_size(a.candidate_scores, b.candidate_scores, 1e-8, what + " scores");
  expect_same_size(a.coefficients, b.coefficients, 1e-8, what + " coefficients");
  expect_same_size(a.input_coefficients, b.input_coefficients, 1e-8, what + " input coefficients");
  expect_same_size(a.x_scale, b.x_scale, 1e-8, what + " x_scale");
  expect_same_size(a.predictions, b.predictions, 1e-8, what + " predictions");
  expect_same_size(a.oof_predictions, b.oof_predictions, 1e-8, what + " out-of-fold predictions");
}

// The chain sweep on tall data (hybrid and operator-moment sweeps) and wide data
// (materialized), under every moment policy, heads alone and together.
TEST(OffsetColumns, ChainSweepsOnEveryRoute) {
  const Descriptor chains = describe({{op(QMX_OPERATOR_IDENTITY)},
                                      {op(QMX_OPERATOR_SAVGOL_DERIVATIVE, {7, 2, 1})},
                                      {op(QMX_OPERATOR_DETREND, {1}), op(QMX_OPERATOR_SAVGOL_SMOOTH, {5, 2})},
                                      {op(QMX_OPERATOR_WHITTAKER, {100})}});
  struct Case {
    const char* name;
    int64_t n, p;
    int32_t heads, policy;
    bool score_only;
  } cases[] = {{"tall, both heads", 80, 12, 3, 0, false},  {"tall, Ridge", 80, 12, 1, 0, false},
               {"tall, PLS, scores", 80, 12, 2, 0, true},  {"tall, forced moments", 80, 12, 3, 2, false},
               {"tall, materialized", 80, 12, 3, 1, false}, {"wide, both heads", 16, 24, 3, 0, false}};
  for (const Case& sc : cases) {
    const Data d(sc.n, sc.p, 1, 8121);
    Call call;
    call.heads = sc.heads;
    call.config.zad_moment_policy = sc.policy;
    call.config.zad_score_only = sc.score_only ? 1 : 0;
    for (const OffsetCase& c : kOffsets) {
      const std::string what = std::string(sc.name) + ", " + name_of(c);
      const OffsetPair x = offset_pair(d, c);
      qmx_context_s ctx;
      ZadSweepResult a, b;
      ASSERT_EQ(call.chains(ctx, moments_test::view(x.A, d.n, d.p), d.y(), chains, a), QMX_STATUS_OK)
          << what << ": " << ctx.error;
      ASSERT_EQ(call.chains(ctx, moments_test::view(x.B, d.n, d.p), d.y(), chains, b), QMX_STATUS_OK) << what;
      expect_same_search(a, b, what);
    }
  }
}

TEST(OffsetColumns, FixedFitOfAChain) {
  const Data d(40, 12, 1, 8122);
  const Descriptor chain = describe({{op(QMX_OPERATOR_DETREND, {1}), op(QMX_OPERATOR_SAVGOL_DERIVATIVE, {7, 2, 1})}});
  for (const OffsetCase& c : kOffsets) {
    const OffsetPair x = offset_pair(d, c);
    for (const int32_t head : {0, 1}) {
      const std::string what = name_of(c) + (head == 0 ? ", Ridge" : ", PLS");
      const double param = head == 0 ? 0.1 : 4.0;
      ZadSweepResult r[2];
      for (int k = 0; k < 2; ++k) {
        qmx_context_s ctx;
        const qmx_matrix_view_t X = moments_test::view(k == 0 ? x.A : x.B, d.n, d.p);
        ASSERT_EQ(qmx::core::run_zad_chain_fixed_fit(&ctx, qmx::core::Config{}, X, d.y(), chain.chain_offsets.data(), 2,
                                                     chain.op_kinds.data(), 2, chain.param_offsets.data(), 3,
                                                     chain.params.data(), static_cast<int64_t>(chain.params.size()),
                                                     head, param, r[k]),
                  QMX_STATUS_OK)
            << what << ": " << ctx.error;
      }
      expect_same_search(r[0], r[1], what);
      // The model in X's own units still reproduces its predictions from the rows, within
      // the rounding of intercept + x . coefficients.
      for (int64_t i = 0; i < d.n; ++i) {
        double s = r[0].intercept[0], size = std::fabs(s);
        for (int64_t k = 0; k < d.p; ++k) {
          s += x.A[i * d.p + k] * r[0].input_coefficients[k];
          size += std::fabs(x.A[i * d.p + k] * r[0].input_coefficients[k]);
        }
        EXPECT_NEAR(s, r[0].predictions[i], 1e-13 * size + 1e-12) << what;
      }
    }
  }
}

TEST(OffsetColumns, RidgeBlender) {
  const Data d(30, 16, 1, 8123);
  const std::vector<double> lambdas = {0.01, 1.0};
  for (const OffsetCase& c : kOffsets) {
    const std::string what = name_of(c);
    const OffsetPair x = offset_pair(d, c);
    ZadRidgeBlenderResult r[2];
    for (int k = 0; k < 2; ++k) {
      qmx::core::Context ctx;
      ASSERT_EQ(qmx::core::fit_zad_ridge_blender(ctx, qmx::core::Config{}, moments_test::view(k == 0 ? x.A : x.B, d.n, d.p),
                                                 d.y(), 0, 3, nullptr, 0, lambdas.data(), 2, 0.01, r[k]),
                QMX_STATUS_OK)
          << what << ": " << ctx.error;
    }
    expect_same_size(r[0].weights, r[1].weights, 1e-8, what + " weights");
    expect_same_size(r[0].candidate_scores, r[1].candidate_scores, 1e-8, what + " scores");
    expect_same_size(r[0].input_coefficients, r[1].input_coefficients, 1e-8, what + " input coefficients");
    expect_same_size(r[0].oof_predictions, r[1].oof_predictions, 1e-8, what + " out-of-fold predictions");
    expect_same_size(r[0].predictions, r[1].predictions, 1e-8, what + " predictions");
  }
}

}  // namespace
