// ROSA: the entry checks, the record left by a failed block copy, one block against
// scikit-learn, the choice of the winning block (ties, empty blocks, early stop) and three
// blocks against a NumPy transcription, with the affine predictor.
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
#include "models/multiblock/rosa.hpp"
#include "multiblock_test_support.hpp"
#include "pls_test_support.hpp"
#include "rng/splitmix64.hpp"
#include "support/alloc_failure.hpp"

namespace {

using ext_test::rowmajor;
using mb_test::Block;
using mb_test::expect_affine_reproduces;
using qmx::core::Config;
using qmx::core::Context;
using qmx::core::RosaResult;
namespace ref = multiblock_ii_ref;

constexpr int kN = ref::kOneN, kP = ref::kOneP;
constexpr int kRoN = ref::kRoN, kRoQ = ref::kRoQ;
const Block kOne{ref::kOneX, kP};
const Block kRo0{ref::kRoBlock0, ref::kRoWidths[0]}, kRo1{ref::kRoBlock1, ref::kRoWidths[1]},
    kRo2{ref::kRoBlock2, ref::kRoWidths[2]};

qmx_status_t fit(Context& ctx, const std::vector<qmx_matrix_view_t>& blocks, const qmx_matrix_view_t& Y,
                 int32_t n_components, RosaResult& out) {
  return qmx::core::fit_rosa(ctx, Config{}, blocks, Y, n_components, out);
}

void expect_empty_but_x_mean(const RosaResult& r) {
  EXPECT_EQ(r.n_components, 0);
  EXPECT_TRUE(r.selected_block_per_component.empty());
  EXPECT_TRUE(r.y_mean.empty());
  EXPECT_TRUE(r.coefficients.empty());
  EXPECT_TRUE(r.predictions.empty());
}

TEST(Rosa, EntryRefusals) {
  double x[] = {1, 2, 3, 4, 5, 6, 7, 8};
  double y[] = {1, 2, std::numeric_limits<double>::quiet_NaN(), 4};
  const qmx_matrix_view_t X = rowmajor(x, 4, 2), Y = rowmajor(y, 4, 1), good_y = rowmajor(x, 4, 1);
  const qmx_matrix_view_t invalid{nullptr, 3, 2, 2, 1, QMX_DTYPE_UNKNOWN, 0};
  struct Case {
    const char* name;
    std::vector<qmx_matrix_view_t> blocks;
    qmx_matrix_view_t Y;
    int32_t n_components;
    qmx_status_t status;
    const char* message;
  };
  const Case cases[] = {
      {"no blocks and no components", {}, good_y, 0, QMX_STATUS_INVALID_ARGUMENT,
       "ROSA requires at least one X block"},
      {"no components, valid data", {X}, good_y, 0, QMX_STATUS_INVALID_ARGUMENT, "ROSA n_components must be >= 1"},
      {"negative count", {X}, good_y, -2, QMX_STATUS_INVALID_ARGUMENT, "ROSA n_components must be >= 1"},
      {"rows differ, data invalid too", {X, invalid}, good_y, 1, QMX_STATUS_SHAPE_MISMATCH,
       "all X blocks must match Y row count"},
      {"NaN in Y", {X}, Y, 1, QMX_STATUS_INVALID_ARGUMENT, "Y contains NaN or Inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Context ctx;
    RosaResult r;
    ASSERT_EQ(fit(ctx, {X}, good_y, 1, r), QMX_STATUS_OK) << ctx.error;
    EXPECT_EQ(fit(ctx, c.blocks, c.Y, c.n_components, r), c.status);
    EXPECT_STREQ(ctx.error, c.message);
    expect_empty_but_x_mean(r);
    EXPECT_TRUE(r.x_mean.empty());
  }
}

// A block that fails its copy leaves only the means of the blocks before it.
TEST(Rosa, FailedBlockCopyLeavesOnlyEarlierMeans) {
  const float f32[] = {1, 2, 3};
  std::vector<qmx_matrix_view_t> blocks = mb_test::views({kRo0, kRo1, kRo2}, kRoN);
  blocks[1] = {const_cast<float*>(f32), kRoN, kRo1.cols, kRo1.cols, 1, QMX_DTYPE_F32, 0};
  Context ctx;
  RosaResult r;
  EXPECT_EQ(fit(ctx, blocks, rowmajor(ref::kRoY, kRoN, kRoQ), 2, r), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(ctx.error, "X_block must be a finite F64 row-major matrix");
  expect_empty_but_x_mean(r);
  std::vector<double> want(ref::kRo_x_mean, ref::kRo_x_mean + kRo0.cols);
  want.resize(kRo0.cols + kRo1.cols + kRo2.cols, 0.0);
  ext_test::expect_near_rel(r.x_mean, want, 1e-14, "x_mean");
}

// Reference: scikit-learn PLSRegression(n_components=3, scale=False, tol=1e-14) predictions
// (tests/fixtures/gen_multiblock_ii.py): one block and one target make ROSA PLS1.
TEST(Rosa, OneBlockIsPls) {
  Context ctx;
  RosaResult r;
  ASSERT_EQ(fit(ctx, {rowmajor(ref::kOneX, kN, kP)}, rowmajor(ref::kOneY, kN, 1), 3, r), QMX_STATUS_OK) << ctx.error;
  EXPECT_STREQ(ctx.error, "");
  EXPECT_EQ(r.n_components, 3);
  EXPECT_EQ(r.selected_block_per_component, std::vector<int32_t>(3, 0));
  ext_test::expect_near_rel(r.predictions, ref::kOnePred3, kN, 1e-8, "predictions");
  expect_affine_reproduces(r, {ref::kOneX, ref::kOneX + kN * kP}, kN);
}

// Equal criteria keep the lower block.
TEST(Rosa, DuplicatedBlockGoesToTheFirst) {
  Context ctx;
  RosaResult r;
  ASSERT_EQ(fit(ctx, mb_test::views({kOne, kOne}, kN), rowmajor(ref::kOneY, kN, 1), 1, r), QMX_STATUS_OK)
      << ctx.error;
  EXPECT_EQ(r.selected_block_per_component, std::vector<int32_t>{0});
}

// A centred Y of zeros offers no direction: the fit stops at once with status 0, with one
// block too (where the core's NIPALS, which one block otherwise is, refuses a constant Y).
TEST(Rosa, ConstantYStopsAtOnce) {
  const std::vector<double> y(kN, 2.5);
  for (const size_t n_blocks : {1u, 2u}) {
    SCOPED_TRACE(testing::Message() << n_blocks << " blocks");
    Context ctx;
    RosaResult r;
    ctx.set_error("earlier");
    const std::vector<qmx_matrix_view_t> blocks =
        n_blocks == 1 ? mb_test::views({kOne}, kN) : mb_test::views({kOne, kOne}, kN);
    ASSERT_EQ(fit(ctx, blocks, rowmajor(y, kN, 1), 3, r), QMX_STATUS_OK);
    EXPECT_STREQ(ctx.error, "");
    EXPECT_EQ(r.n_components, 3);
    EXPECT_EQ(r.selected_block_per_component, std::vector<int32_t>(3, 0));
    EXPECT_EQ(r.predictions, y);
    EXPECT_EQ(r.coefficients, std::vector<double>(n_blocks * kP, 0.0));
  }
}

// Blocks whose rows are all alike (columns whose sums round) hold no component while Y holds
// one to fit: the first is refused, one block or two, never served as the mean alone.
TEST(Rosa, ConstantBlocksAreRefusedAtTheFirstComponent) {
  std::vector<double> alike(static_cast<size_t>(kN * kP));
  for (size_t e = 0; e < alike.size(); ++e) alike[e] = e % kP == 1 ? 298.15 : 0.1;
  const Block constant{alike.data(), kP};
  for (const size_t n_blocks : {1u, 2u}) {
    SCOPED_TRACE(testing::Message() << n_blocks << " blocks");
    Context ctx;
    RosaResult r;
    const std::vector<qmx_matrix_view_t> blocks =
        n_blocks == 1 ? mb_test::views({constant}, kN) : mb_test::views({constant, constant}, kN);
    EXPECT_EQ(fit(ctx, blocks, rowmajor(ref::kOneY, kN, 1), 2, r), QMX_STATUS_NUMERICAL_FAILURE);
    EXPECT_STREQ(ctx.error, "ROSA covariance vanished at component 0");
  }
}

// A block without columns never offers a candidate: the two-column block wins both
// components the data hold. Past them, what is left is rounding, no component: a count of
// five, or far beyond, is refused naming the first component past (it was the model of the
// two found, with status 0), as soon as it is reached.
TEST(Rosa, EmptyBlockNeverWinsAndCountsPastTheDataAreRefused) {
  const std::vector<double> two = ext_test::first_columns(ref::kOneX, kN, kP, 2);
  Context ctx;
  RosaResult r;
  ASSERT_EQ(fit(ctx, {rowmajor(ref::kOneX, kN, 0), rowmajor(two, kN, 2)}, rowmajor(ref::kOneY, kN, 1), 2, r),
            QMX_STATUS_OK)
      << ctx.error;
  EXPECT_EQ(r.selected_block_per_component, (std::vector<int32_t>{1, 1}));
  EXPECT_EQ(r.x_mean.size(), 2u);
  EXPECT_EQ(r.coefficients.size(), 2u);
  expect_affine_reproduces(r, two, kN);
  // The two columns as two one-column blocks, too.
  qmx_matrix_view_t b0 = rowmajor(two, kN, 2), b1 = rowmajor(two.data() + 1, kN, 2);
  b0.cols = 1;
  b1.cols = 1;
  const std::vector<qmx_matrix_view_t> layouts[] = {{rowmajor(ref::kOneX, kN, 0), rowmajor(two, kN, 2)}, {b0, b1}};
  for (const std::vector<qmx_matrix_view_t>& blocks : layouts) {
    for (const int32_t count : {5, 1000000}) {
      SCOPED_TRACE(testing::Message() << blocks.size() << " blocks, widths " << blocks[0].cols << " and "
                                      << blocks[1].cols << ", " << count << " components");
      EXPECT_EQ(fit(ctx, blocks, rowmajor(ref::kOneY, kN, 1), count, r), QMX_STATUS_NUMERICAL_FAILURE);
      EXPECT_STREQ(ctx.error, "ROSA covariance vanished at component 2");
    }
  }
}

// Centred rows hold one component fewer than there are rows. On 12 wide rows with one column
// 1e5 off the rest (its rounded mean left alike in every row) the 11th component is served and
// the 12th refused, naming it, as NIPALS refuses it (one block is the core's NIPALS); it was
// served with status 0, what centring rounded off that column taken for a component.
TEST(Rosa, CentredRowsHoldOneComponentFewerThanRows) {
  constexpr int n = 12, p = 60;
  qmx::rng::SplitMix64 rng(7);
  std::vector<double> X(n * p), y(n);
  for (double& x : X) x = rng.next_double() - 0.5;
  for (double& v : y) v = rng.next_double() - 0.5;
  for (int i = 0; i < n; ++i) X[i * p + 7] += 1e5;
  Context ctx;
  RosaResult r;
  ASSERT_EQ(fit(ctx, {rowmajor(X, n, p)}, rowmajor(y, n, 1), n - 1, r), QMX_STATUS_OK) << ctx.error;
  EXPECT_EQ(fit(ctx, {rowmajor(X, n, p)}, rowmajor(y, n, 1), n, r), QMX_STATUS_NUMERICAL_FAILURE);
  EXPECT_STREQ(ctx.error, "ROSA X weights vanished at component 11");
}

// y = X_0 b_0 + X_1 b_1 with block 1 in units a billion times those of block 0: once block
// 1's part is fitted, what is left of y is small against y but real, and block 0 fits it.
// Six components reproduce y to rounding.
TEST(Rosa, BlockInOtherUnitsLeavesTheOtherItsComponents) {
  const pls_test::Data d = pls_test::make_data(20, 6, 1, 3);
  std::vector<double> X0(20 * 3), X1(20 * 3), y(20);
  const double b0[] = {1.0, -2.0, 0.5}, b1[] = {0.3, 0.2, -0.1};
  for (int i = 0; i < 20; ++i) {
    y[i] = 0.0;
    for (int j = 0; j < 3; ++j) {
      X0[i * 3 + j] = d.X[i * 6 + j];
      X1[i * 3 + j] = 1e9 * d.X[i * 6 + 3 + j];
      y[i] += X0[i * 3 + j] * b0[j] + X1[i * 3 + j] * b1[j];
    }
  }
  Context ctx;
  RosaResult r;
  ASSERT_EQ(fit(ctx, {rowmajor(X0, 20, 3), rowmajor(X1, 20, 3)}, rowmajor(y, 20, 1), 6, r), QMX_STATUS_OK)
      << ctx.error;
  double largest = 0.0;
  for (const double v : y) largest = std::max(largest, std::fabs(v));
  for (int i = 0; i < 20; ++i) EXPECT_NEAR(r.predictions[i], y[i], 1e-12 * largest) << i;
  EXPECT_TRUE(std::find(r.selected_block_per_component.begin(), r.selected_block_per_component.end(), 1) !=
              r.selected_block_per_component.end());
}

// Reference: a NumPy transcription of the candidate scores, the strictly-greater choice and
// the winner-only deflation (tests/fixtures/gen_multiblock_ii.py).
TEST(Rosa, ThreeBlocksMatchTranscription) {
  Context ctx;
  RosaResult r;
  ASSERT_EQ(fit(ctx, mb_test::views({kRo0, kRo1, kRo2}, kRoN), rowmajor(ref::kRoY, kRoN, kRoQ), ref::kRoA, r),
            QMX_STATUS_OK)
      << ctx.error;
  const size_t P = kRo0.cols + kRo1.cols + kRo2.cols;
  EXPECT_EQ(r.selected_block_per_component, std::vector<int32_t>(std::begin(ref::kRo_selected), std::end(ref::kRo_selected)));
  ext_test::expect_near_rel(r.x_mean, ref::kRo_x_mean, P, 1e-14, "x_mean");
  ext_test::expect_near_rel(r.y_mean, ref::kRo_y_mean, kRoQ, 1e-14, "y_mean");
  ext_test::expect_near_rel(r.coefficients, ref::kRo_coefficients, P * kRoQ, 1e-9, "coefficients");
  ext_test::expect_near_rel(r.predictions, ref::kRo_predictions, kRoN * kRoQ, 1e-9, "predictions");
  expect_affine_reproduces(r, mb_test::side_by_side({kRo0, kRo1, kRo2}, kRoN), kRoN);
}

TEST(Rosa, OutOfMemoryPassesThrough) {
  Context ctx;
  RosaResult r;
  const std::vector<qmx_matrix_view_t> blocks = mb_test::views({kRo0, kRo1, kRo2}, kRoN);
  qmx::testing::FailAllocation fail(8);
  EXPECT_THROW(fit(ctx, blocks, rowmajor(ref::kRoY, kRoN, kRoQ), 2, r), std::bad_alloc);
}

// One block proposes the dominant direction of its X'R by 64 power passes, which near a tie
// stopped short (0.8 and 1e-2 of the spread off with X'Y's leading pair 1e-6 apart and with
// balanced classes). What they leave is now judged against X'R (its Gram pair where it is
// short); a tie within its rounding answers 8. References: PLS2 in 200-bit mpmath on the
// same doubles (tests/fixtures/gen_iteration_fixed_points.py).
TEST(Rosa, OneBlockServesTheFixedPointNearATie) {
  namespace fp = fixed_points;
  fp::expect_exact_pls2([](const fp::Set& s, int32_t components, fp::AffineFit& out, std::string& message) {
    Context ctx;
    RosaResult r;
    const qmx_status_t status = fit(ctx, {s.x_view()}, s.y_view(), components, r);
    message = ctx.error;
    out = {r.x_mean, r.y_mean, r.coefficients};
    return status;
  });
  Context ctx;
  RosaResult r;
  // The tied component itself (past it, the fit is served where both choices within the pair
  // agree), judged as the core's NIPALS judges it.
  EXPECT_EQ(fit(ctx, {fp::kTied.x_view()}, fp::kTied.y_view(), 1, r), QMX_STATUS_CONVERGENCE_FAILED);
  EXPECT_STREQ(ctx.error, "ROSA iteration failed to converge at component 0");
}

}  // namespace
