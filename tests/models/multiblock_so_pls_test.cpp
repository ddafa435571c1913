// SO-PLS: the entry checks and the zero-extent refusals, the partial record of a failed
// block copy, one block against the NIPALS kernel and scikit-learn, the orthogonalisation
// of later blocks against a NumPy transcription, and the affine predictor.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "fixed_point_sets.hpp"
#include "fixtures/multiblock_ii_ref.hpp"
#include "fixtures/multiblock_rounding_ref.hpp"
#include "fixtures/sopls_mixed_units_ref.hpp"
#include "models/fits.hpp"
#include "models/multiblock/so_pls.hpp"
#include "models/multiblock/toolbox.hpp"
#include "multiblock_test_support.hpp"
#include "pls_test_support.hpp"
#include "support/alloc_failure.hpp"

namespace {

using ext_test::rowmajor;
using mb_test::Block;
using mb_test::expect_affine_reproduces;
using qmx::core::Config;
using qmx::core::Context;
using qmx::core::SoPlsResult;
namespace ref = multiblock_ii_ref;
namespace mb = qmx::core::multiblock;

constexpr int kN = ref::kOneN, kP = ref::kOneP;
constexpr int kSoN = ref::kSoN, kSoQ = ref::kSoQ;
const Block kSo0{ref::kSoBlock0, ref::kSoWidths[0]}, kSo1{ref::kSoBlock1, ref::kSoWidths[1]},
    kSo2{ref::kSoBlock2, ref::kSoWidths[2]};

qmx_status_t fit(Context& ctx, const std::vector<qmx_matrix_view_t>& blocks, const qmx_matrix_view_t& Y,
                 const std::vector<int32_t>& counts, SoPlsResult& out) {
  return qmx::core::fit_so_pls(ctx, Config{}, blocks, Y, counts, out);
}

void expect_empty(const SoPlsResult& r) {
  EXPECT_EQ(r.n_blocks, 0);
  EXPECT_TRUE(r.n_components_per_block.empty());
  EXPECT_TRUE(r.y_mean.empty());
  EXPECT_TRUE(r.x_mean.empty());
  EXPECT_TRUE(r.coefficients.empty());
  EXPECT_TRUE(r.predictions.empty());
}

TEST(SoPls, EntryRefusals) {
  double x[] = {1, 2, 3, 4, 5, 6, 7, 8};
  double y[] = {1, 2, std::numeric_limits<double>::quiet_NaN(), 4};
  const qmx_matrix_view_t X = rowmajor(x, 4, 2), Y = rowmajor(y, 4, 1), good_y = rowmajor(x, 4, 1);
  const qmx_matrix_view_t invalid{nullptr, 3, 2, 2, 1, QMX_DTYPE_UNKNOWN, 0};
  struct Case {
    const char* name;
    std::vector<qmx_matrix_view_t> blocks;
    qmx_matrix_view_t Y;
    std::vector<int32_t> counts;
    qmx_status_t status;
    const char* message;
  };
  const Case cases[] = {
      {"no blocks", {}, invalid, {}, QMX_STATUS_INVALID_ARGUMENT, "SO-PLS requires at least one X block"},
      {"count list too short", {X, X}, good_y, {1}, QMX_STATUS_INVALID_ARGUMENT,
       "n_components_per_block must have one entry per block"},
      {"negative count, before the rows", {X, invalid}, good_y, {1, -1}, QMX_STATUS_INVALID_ARGUMENT,
       "n_components_per_block entries must be >= 0"},
      {"rows differ, data invalid too", {X, invalid}, good_y, {1, 1}, QMX_STATUS_SHAPE_MISMATCH,
       "all X blocks must have the same row count as Y"},
      {"no rows", {rowmajor(x, 0, 2), rowmajor(x, 0, 2)}, rowmajor(y, 0, 1), {1, 1}, QMX_STATUS_INVALID_ARGUMENT,
       "SO-PLS requires at least one row"},
      {"no Y column with a component", {X, X}, rowmajor(y, 4, 0), {0, 1}, QMX_STATUS_INVALID_ARGUMENT,
       "SO-PLS requires at least one Y column"},
      {"NaN in Y", {X, X}, Y, {1, 1}, QMX_STATUS_INVALID_ARGUMENT, "Y contains NaN or Inf"},
      {"F32 Y", {X, X}, {x, 4, 1, 1, 1, QMX_DTYPE_F32, 0}, {1, 1}, QMX_STATUS_INVALID_ARGUMENT,
       "Y must be a finite F64 row-major matrix"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Context ctx;
    SoPlsResult r;
    ASSERT_EQ(fit(ctx, {X}, good_y, {1}, r), QMX_STATUS_OK) << ctx.error;
    EXPECT_EQ(fit(ctx, c.blocks, c.Y, c.counts, r), c.status);
    EXPECT_STREQ(ctx.error, c.message);
    expect_empty(r);
  }
}

// Without a component Y needs no column: the blocks only leave their means.
TEST(SoPls, NoYColumnWithoutComponents) {
  Context ctx;
  SoPlsResult r;
  ASSERT_EQ(fit(ctx, mb_test::views({kSo0, kSo1}, kSoN), rowmajor(ref::kSoY, kSoN, 0), {0, 0}, r), QMX_STATUS_OK)
      << ctx.error;
  EXPECT_TRUE(r.coefficients.empty());
  EXPECT_TRUE(r.predictions.empty());
  EXPECT_EQ(r.x_mean.size(), static_cast<size_t>(kSo0.cols + kSo1.cols));
}

// A block that fails its copy ends the call with what the blocks before it accumulated. The
// first of several blocks is fitted by the blocks' NIPALS kernel, one block alone by the core's
// NIPALS: the same PLS, up to rounding.
TEST(SoPls, FailedBlockCopyKeepsEarlierBlocks) {
  std::vector<double> bad(ref::kSoBlock1, ref::kSoBlock1 + kSoN * kSo1.cols);
  bad.back() = std::numeric_limits<double>::infinity();
  const qmx_matrix_view_t Y = rowmajor(ref::kSoY, kSoN, kSoQ);
  Context ctx;
  SoPlsResult alone, r;
  ASSERT_EQ(fit(ctx, mb_test::views({kSo0}, kSoN), Y, {2}, alone), QMX_STATUS_OK) << ctx.error;
  std::vector<qmx_matrix_view_t> blocks = mb_test::views({kSo0, kSo1, kSo2}, kSoN);
  blocks[1] = rowmajor(bad, kSoN, kSo1.cols);
  EXPECT_EQ(fit(ctx, blocks, Y, {2, 1, 1}, r), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(ctx.error, "X_block contains NaN or Inf");
  EXPECT_EQ(r.n_blocks, 3);
  EXPECT_EQ(r.n_components_per_block, (std::vector<int32_t>{2, 1, 1}));
  EXPECT_EQ(r.y_mean, alone.y_mean);
  ext_test::expect_near_rel(r.predictions, alone.predictions, 1e-12, "predictions");
  const size_t p0 = kSo0.cols, P = kSo0.cols + kSo1.cols + kSo2.cols;
  std::vector<double> x_mean = alone.x_mean, coefficients = alone.coefficients;
  x_mean.resize(P, 0.0);
  coefficients.resize(P * kSoQ, 0.0);
  EXPECT_EQ(r.x_mean, x_mean);
  ext_test::expect_near_rel(r.coefficients, coefficients, 1e-12, "coefficients");
  EXPECT_EQ(std::vector<double>(r.coefficients.begin() + p0 * kSoQ, r.coefficients.end()),
            std::vector<double>((P - p0) * kSoQ, 0.0));
  ASSERT_EQ(alone.x_mean.size(), p0);
}

// Reference: scikit-learn PLSRegression(n_components=3, scale=False, tol=1e-14) predictions
// (tests/fixtures/gen_multiblock_ii.py). One block is NIPALS PLS on it: the core's NIPALS fit
// (centred, not scaled), bit for bit, which the blocks' kernel matches up to rounding.
TEST(SoPls, OneBlockIsTheCoreNipals) {
  Context ctx;
  SoPlsResult r;
  ASSERT_EQ(fit(ctx, {rowmajor(ref::kOneX, kN, kP)}, rowmajor(ref::kOneY, kN, 1), {3}, r), QMX_STATUS_OK) << ctx.error;
  EXPECT_STREQ(ctx.error, "");
  const std::vector<double> X(ref::kOneX, ref::kOneX + kN * kP);
  std::vector<double> Xc = ext_test::centred(X, kN, kP), Yc = ext_test::centred({ref::kOneY, ref::kOneY + kN}, kN, 1);
  std::vector<double> W, T, P, Q, B, coef;
  mb::nipals_pls(Xc, Yc, kN, kP, 1, 3, W, T, P, Q, B);
  mb::coefficients_from_nipals(W, P, Q, B, kP, 1, 3, coef);
  ext_test::expect_near_rel(r.coefficients, coef, 1e-12, "coefficients");
  Config config;
  config.n_components = 3;
  config.scale_x = 0;
  config.scale_y = 0;
  qmx::core::ModelHolder model;
  ASSERT_EQ(qmx::core::fit_pls_regression_nipals(&ctx, config, rowmajor(ref::kOneX, kN, kP),
                                                 rowmajor(ref::kOneY, kN, 1), model),
            QMX_STATUS_OK);
  EXPECT_EQ(r.coefficients, model->coefficients);
  EXPECT_EQ(r.x_mean, model->x_mean);
  EXPECT_EQ(r.y_mean, model->y_mean);
  ext_test::expect_near_rel(r.predictions, ref::kOnePred3, kN, 1e-9, "predictions");
  expect_affine_reproduces(r, X, kN);
}

// A first block without components records no scores: the next block is fitted as if
// alone (by the blocks' kernel, as a later block is; alone, by the core's NIPALS: the same PLS
// up to rounding), and the first still gives its means.
TEST(SoPls, FirstBlockWithoutComponents) {
  const qmx_matrix_view_t Y = rowmajor(ref::kSoY, kSoN, kSoQ);
  Context ctx;
  SoPlsResult alone, r;
  ASSERT_EQ(fit(ctx, mb_test::views({kSo1}, kSoN), Y, {2}, alone), QMX_STATUS_OK) << ctx.error;
  ASSERT_EQ(fit(ctx, mb_test::views({kSo0, kSo1}, kSoN), Y, {0, 2}, r), QMX_STATUS_OK) << ctx.error;
  const size_t p0 = kSo0.cols;
  EXPECT_EQ(std::vector<double>(r.coefficients.begin(), r.coefficients.begin() + p0 * kSoQ),
            std::vector<double>(p0 * kSoQ, 0.0));
  ext_test::expect_near_rel(std::vector<double>(r.coefficients.begin() + p0 * kSoQ, r.coefficients.end()),
                            alone.coefficients, 1e-12, "coefficients");
  ext_test::expect_near_rel(r.predictions, alone.predictions, 1e-12, "predictions");
  std::vector<double> mean0;
  qmx::core::column_means({ref::kSoBlock0, ref::kSoBlock0 + kSoN * p0}, kSoN, p0, mean0);
  EXPECT_EQ(std::vector<double>(r.x_mean.begin(), r.x_mean.begin() + p0), mean0);
  EXPECT_EQ(std::vector<double>(r.x_mean.begin() + p0, r.x_mean.end()), alone.x_mean);
}

// A second block holding the first block's score is orthogonalised to rounding: a component
// of it is rounding, and the count asked for it is refused (it was served empty, with status
// 0). A block that the orthogonalisation takes to exactly zero (a copy of a one-column first
// block whose integers centre, project and deflate exactly) has nothing left, not even
// rounding: its components are empty and it adds nothing (the first block, fitted by the
// blocks' kernel, is the one-block fit up to rounding).
TEST(SoPls, BlockInTheSpanOfEarlierScores) {
  const std::vector<double> X(ref::kOneX, ref::kOneX + kN * kP);
  std::vector<double> Xc = ext_test::centred(X, kN, kP), Yc = ext_test::centred({ref::kOneY, ref::kOneY + kN}, kN, 1);
  std::vector<double> W, T, P, Q, B;
  mb::nipals_pls(Xc, Yc, kN, kP, 1, 2, W, T, P, Q, B);
  const std::vector<double> score = ext_test::first_columns(T.data(), kN, 2, 1);
  const qmx_matrix_view_t Y = rowmajor(ref::kOneY, kN, 1);
  Context ctx;
  SoPlsResult alone, r;
  EXPECT_EQ(fit(ctx, {rowmajor(X, kN, kP), rowmajor(score, kN, 1)}, Y, {2, 1}, r), QMX_STATUS_NUMERICAL_FAILURE);
  EXPECT_STREQ(ctx.error, "SO-PLS NIPALS score vanished at component 0 of block 1");

  std::vector<double> column(kN);
  for (int i = 0; i < kN; ++i) column[i] = 2 * i - (kN - 1);
  ASSERT_EQ(fit(ctx, {rowmajor(column, kN, 1)}, Y, {1}, alone), QMX_STATUS_OK) << ctx.error;
  ASSERT_EQ(fit(ctx, {rowmajor(column, kN, 1), rowmajor(column, kN, 1)}, Y, {1, 2}, r), QMX_STATUS_OK) << ctx.error;
  ASSERT_EQ(r.coefficients.size(), 2u);
  EXPECT_NEAR(r.coefficients[0], alone.coefficients[0], 1e-12 * std::fabs(alone.coefficients[0]));
  EXPECT_EQ(r.coefficients[1], 0.0);
  ext_test::expect_near_rel(r.predictions, alone.predictions, 1e-12, "predictions");
}

// One column of the block in units a billion times those of the rest: after the first
// component, which that column dominates, the others still carry real components, however
// small against it. Each of them fits more of y.
TEST(SoPls, ColumnInOtherUnitsKeepsTheComponentsOfTheRest) {
  pls_test::Data d = pls_test::make_data(20, 6, 1, 3);
  for (int64_t i = 0; i < d.n; ++i) d.X[i * d.p] *= 1e9;
  double previous = std::numeric_limits<double>::infinity();
  for (const int32_t a : {1, 2, 3}) {
    SCOPED_TRACE(a);
    Context ctx;
    SoPlsResult r;
    ASSERT_EQ(fit(ctx, {d.x_view()}, d.y_view(), {a}, r), QMX_STATUS_OK) << ctx.error;
    double ss = 0.0;
    for (int64_t i = 0; i < d.n; ++i) ss += (r.predictions[i] - d.Y[i]) * (r.predictions[i] - d.Y[i]);
    EXPECT_LT(ss, 0.9 * previous);
    previous = ss;
  }
}

// Reference: a NumPy transcription of the orthogonalisation, the block transforms and the
// NIPALS kernel (tests/fixtures/gen_multiblock_ii.py).
TEST(SoPls, ThreeBlocksMatchTranscription) {
  Context ctx;
  SoPlsResult r;
  ASSERT_EQ(fit(ctx, mb_test::views({kSo0, kSo1, kSo2}, kSoN), rowmajor(ref::kSoY, kSoN, kSoQ), {2, 1, 2}, r),
            QMX_STATUS_OK)
      << ctx.error;
  const size_t P = kSo0.cols + kSo1.cols + kSo2.cols;
  EXPECT_EQ(r.n_blocks, 3);
  ext_test::expect_near_rel(r.x_mean, ref::kSo_x_mean, P, 1e-14, "x_mean");
  ext_test::expect_near_rel(r.y_mean, ref::kSo_y_mean, kSoQ, 1e-14, "y_mean");
  ext_test::expect_near_rel(r.coefficients, ref::kSo_coefficients, P * kSoQ, 1e-9, "coefficients");
  ext_test::expect_near_rel(r.predictions, ref::kSo_predictions, kSoN * kSoQ, 1e-9, "predictions");
  // The last block's rows are its own PLS coefficients, without later corrections.
  const size_t last = (kSo0.cols + kSo1.cols) * kSoQ;
  ext_test::expect_near_rel(std::vector<double>(r.coefficients.begin() + last, r.coefficients.end()),
                            ref::kSo_last_own, kSo2.cols * kSoQ, 1e-9, "last block");
  expect_affine_reproduces(r, mb_test::side_by_side({kSo0, kSo1, kSo2}, kSoN), kSoN);
}

TEST(SoPls, CountsAndMeansOfEveryBlockAreKept) {
  Context ctx;
  SoPlsResult r;
  ASSERT_EQ(fit(ctx, mb_test::views({kSo0, kSo1, kSo2}, kSoN), rowmajor(ref::kSoY, kSoN, kSoQ), {1, 0, 2}, r),
            QMX_STATUS_OK)
      << ctx.error;
  EXPECT_EQ(r.n_components_per_block, (std::vector<int32_t>{1, 0, 2}));
  ext_test::expect_near_rel(r.x_mean, ref::kSo_x_mean, kSo0.cols + kSo1.cols + kSo2.cols, 1e-14, "x_mean");
  expect_affine_reproduces(r, mb_test::side_by_side({kSo0, kSo1, kSo2}, kSoN), kSoN);
}

// Nothing is caught: the caller's boundary turns the allocation failure into its status.
TEST(SoPls, OutOfMemoryPassesThrough) {
  Context ctx;
  SoPlsResult r;
  const std::vector<qmx_matrix_view_t> blocks = mb_test::views({kSo0, kSo1, kSo2}, kSoN);
  qmx::testing::FailAllocation fail(6);
  EXPECT_THROW(fit(ctx, blocks, rowmajor(ref::kSoY, kSoN, kSoQ), {2, 1, 2}, r), std::bad_alloc);
}

// One block is a NIPALS PLS whose weights, with several targets, are dominant left singular
// vectors: near a tie the passes stopped short (0.8 and 1e-3 of the spread off with X'Y's
// leading pair 1e-6 apart and with balanced classes). What they leave is now judged against
// X'Y (its Gram pair where it is short); a tie within its rounding answers 8. References:
// PLS2 in 200-bit mpmath on the same doubles (tests/fixtures/gen_iteration_fixed_points.py).
TEST(SoPls, OneBlockServesTheFixedPointNearATie) {
  namespace fp = fixed_points;
  fp::expect_exact_pls2([](const fp::Set& s, int32_t components, fp::AffineFit& out, std::string& message) {
    Context ctx;
    SoPlsResult r;
    const qmx_status_t status = fit(ctx, {s.x_view()}, s.y_view(), {components}, r);
    message = ctx.error;
    out = {r.x_mean, r.y_mean, r.coefficients};
    return status;
  });
  // A count within the tied pair has no answer; two components span it, whatever the choice.
  Context ctx;
  SoPlsResult r;
  EXPECT_EQ(fit(ctx, {fp::kTied.x_view()}, fp::kTied.y_view(), {1}, r), QMX_STATUS_CONVERGENCE_FAILED);
  EXPECT_STREQ(ctx.error, "SO-PLS NIPALS iteration failed to converge at component 0 of block 0");
  EXPECT_EQ(fit(ctx, {fp::kTied.x_view()}, fp::kTied.y_view(), {2}, r), QMX_STATUS_OK) << ctx.error;
}

// A block all but inside the span of the earlier scores leaves, once made orthogonal to them,
// its own small part and what the earlier scores' rounding left in it: a score is the data's
// up to its rounding, and the block loses that times its share of the score. References:
// SO-PLS in 200-bit mpmath on the same doubles (tests/fixtures/gen_multiblock_rounding.py).
// - kSpan: X2 = X1 M + 1e-10 N. What is left of X2 is its 1e-10 part, 1e4 times what the
//   orthogonalisation rounded off it: its components are served (the exact answer moves 2e-9 ..
//   3e-8 of its spread under a one-ulp nudge). X2 has three columns: a fourth component was
//   the three-component fit, 8e-5 off, with status 0; it is refused, naming it.
// - kSmall: X2 holds X1's smallest directions, scaled up. Once X1's sixth component is taken
//   out, what the rounding of X1's small scores leaves in X2 is as large as X2's own part: the
//   component was served 3.7e-5 off, and a one-ulp nudge moved it 6.9e-5 (the exact answer,
//   2e-4: the doubles do not determine it). It is refused, naming it; with X1's smallest
//   direction left in X2, the fit is served.
TEST(SoPls, BlockAllButInsideTheEarlierScoresSpan) {
  namespace rr = multiblock_rounding_ref;
  struct Set {
    const char* name;
    int n, n_new;
    Block blocks[3], new_blocks[3];
    const double* y;
  };
  const Set span{"kSpan",
                 rr::kSpanN,
                 rr::kSpanNew,
                 {{rr::kSpanBlock0, rr::kSpanWidths[0]}, {rr::kSpanBlock1, rr::kSpanWidths[1]},
                  {rr::kSpanBlock2, rr::kSpanWidths[2]}},
                 {{rr::kSpanNewBlock0, rr::kSpanWidths[0]}, {rr::kSpanNewBlock1, rr::kSpanWidths[1]},
                  {rr::kSpanNewBlock2, rr::kSpanWidths[2]}},
                 rr::kSpanY};
  const Set small{"kSmall",
                  rr::kSmallN,
                  rr::kSmallNew,
                  {{rr::kSmallBlock0, rr::kSmallWidths[0]}, {rr::kSmallBlock1, rr::kSmallWidths[1]},
                   {rr::kSmallBlock2, rr::kSmallWidths[2]}},
                  {{rr::kSmallNewBlock0, rr::kSmallWidths[0]}, {rr::kSmallNewBlock1, rr::kSmallWidths[1]},
                   {rr::kSmallNewBlock2, rr::kSmallWidths[2]}},
                  rr::kSmallY};
  struct Case {
    const Set& set;
    std::vector<int32_t> counts;
    const double* exact;  // null: refused with `refusal`
    const char* refusal;
  };
  const Case cases[] = {
      {span, {4, 1, 2}, rr::kSpanSoPls412, nullptr},
      {span, {4, 2, 2}, rr::kSpanSoPls422, nullptr},
      {span, {4, 3, 2}, rr::kSpanSoPls432, nullptr},
      {span, {3, 2, 1}, rr::kSpanSoPls321, nullptr},
      {span, {4, 4, 2}, nullptr, "SO-PLS NIPALS score vanished at component 3 of block 1"},
      {small, {6, 1, 1}, nullptr, "SO-PLS NIPALS score vanished at component 0 of block 1"},
      {small, {5, 1, 1}, rr::kSmallSoPls511, nullptr},
  };
  for (const Case& c : cases) {
    const Set& s = c.set;
    SCOPED_TRACE(testing::Message() << s.name << ", counts " << c.counts[0] << " " << c.counts[1] << " "
                                    << c.counts[2]);
    Context ctx;
    SoPlsResult r;
    const qmx_status_t status =
        fit(ctx, mb_test::views({s.blocks[0], s.blocks[1], s.blocks[2]}, s.n), rowmajor(s.y, s.n, 1), c.counts, r);
    if (c.exact == nullptr) {
      EXPECT_EQ(status, QMX_STATUS_NUMERICAL_FAILURE);
      EXPECT_STREQ(ctx.error, c.refusal);
      continue;
    }
    ASSERT_EQ(status, QMX_STATUS_OK) << ctx.error;
    const std::vector<double> predictions =
        ext_test::predict_affine(r.x_mean, r.y_mean, r.coefficients,
                                 mb_test::side_by_side({s.new_blocks[0], s.new_blocks[1], s.new_blocks[2]}, s.n_new),
                                 s.n_new);
    const double spread = *std::max_element(c.exact, c.exact + s.n_new) - *std::min_element(c.exact, c.exact + s.n_new);
    for (int i = 0; i < s.n_new; ++i) EXPECT_NEAR(predictions[i], c.exact[i], 1e-6 * spread) << i;
  }
}

// Two blocks whose columns lie in units 1e-8 .. 1e8: once the first block has its components,
// the second block's deep ones (3e3 .. 1e7 eps of |X| |Y|) live in its small columns, beside a
// column 1e7 times their size. Each column's rounding is its own: judged by the whole block's,
// these counts were refused ("score vanished") or served 1.7e-4 off. References: SO-PLS in
// 200-bit mpmath on the same doubles (tests/fixtures/gen_sopls_mixed_units.py).
TEST(SoPls, SecondBlockInMixedUnitsServesItsDeepComponents) {
  namespace mu = sopls_mixed_units_ref;
  constexpr int n = mu::kN, n_new = mu::kNew, q = mu::kTargets, p0 = mu::kWidth0, p1 = mu::kWidth1;
  const auto split = [](const double* X, int rows) {
    std::vector<double> b0, b1;
    for (int i = 0; i < rows; ++i) {
      b0.insert(b0.end(), X + i * (p0 + p1), X + i * (p0 + p1) + p0);
      b1.insert(b1.end(), X + i * (p0 + p1) + p0, X + (i + 1) * (p0 + p1));
    }
    return std::vector<std::vector<double>>{b0, b1};
  };
  const std::vector<std::vector<double>> blocks = split(mu::kX, n);
  struct Case {
    int32_t first, second;
    const double* exact;
  };
  const Case cases[] = {{5, 3, mu::kSoPls53}, {6, 2, mu::kSoPls62}, {4, 3, mu::kSoPls43}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "counts " << c.first << " " << c.second);
    Context ctx;
    SoPlsResult r;
    ASSERT_EQ(fit(ctx, mb_test::views({{blocks[0].data(), p0}, {blocks[1].data(), p1}}, n), rowmajor(mu::kY, n, q),
                  {c.first, c.second}, r),
              QMX_STATUS_OK)
        << ctx.error;
    const std::vector<double> x_new(mu::kNewX, mu::kNewX + n_new * (p0 + p1));
    const std::vector<double> predictions = ext_test::predict_affine(r.x_mean, r.y_mean, r.coefficients, x_new, n_new);
    for (int l = 0; l < q; ++l) {
      double lo = c.exact[l], hi = c.exact[l];
      for (int i = 0; i < n_new; ++i) {
        lo = std::min(lo, c.exact[i * q + l]);
        hi = std::max(hi, c.exact[i * q + l]);
      }
      for (int i = 0; i < n_new; ++i) {
        EXPECT_NEAR(predictions[i * q + l], c.exact[i * q + l], 1e-9 * (hi - lo)) << "row " << i << ", target " << l;
      }
    }
  }
}

}  // namespace
