// OnPLS: the entry checks and their order, J = 0, two blocks against scikit-learn's PLSSVD
// with the reconstruction formula, the unique stage's early ends, three blocks against a
// NumPy transcription, and scoring new blocks with its shape refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "fixtures/multiblock_ii_ref.hpp"
#include "fixtures/on_pls_far_pair_ref.hpp"
#include "models/multiblock/on_pls.hpp"
#include "multiblock_test_support.hpp"
#include "rng/splitmix64.hpp"
#include "support/alloc_failure.hpp"

namespace {

using ext_test::rowmajor;
using mb_test::Block;
using qmx::core::Config;
using qmx::core::Context;
using qmx::core::OnPlsResult;
namespace ref = multiblock_ii_ref;

constexpr int kOnN = ref::kOnN, kOnJ = ref::kOnJ;
const Block kOn[] = {{ref::kOnBlock0, ref::kOnWidths[0]}, {ref::kOnBlock1, ref::kOnWidths[1]},
                     {ref::kOnBlock2, ref::kOnWidths[2]}};
const std::vector<int32_t> kOnUnique(std::begin(ref::kOnUnique), std::end(ref::kOnUnique));

std::vector<qmx_matrix_view_t> on_views() { return mb_test::views({kOn[0], kOn[1], kOn[2]}, kOnN); }

qmx_status_t fit(Context& ctx, const std::vector<qmx_matrix_view_t>& blocks, int32_t J,
                 const std::vector<int32_t>& unique, OnPlsResult& out) {
  return qmx::core::fit_on_pls(ctx, Config{}, blocks, J, unique, out);
}

void expect_empty(const OnPlsResult& r) {
  EXPECT_EQ(r.n_blocks, 0);
  EXPECT_EQ(r.n_joint, 0);
  EXPECT_TRUE(r.n_unique_per_block.empty());
  for (const auto* list : {&r.joint_loadings, &r.unique_loadings, &r.joint_scores, &r.block_reconstruction,
                           &r.x_mean, &r.unique_weights, &r.joint_weights}) {
    EXPECT_TRUE(list->empty());
  }
}

double dot(const std::vector<double>& a, const std::vector<double>& b) {
  double s = 0.0;
  for (size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
  return s;
}

TEST(OnPls, EntryRefusals) {
  double x[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  double bad[] = {1, 2, 3, std::numeric_limits<double>::quiet_NaN()};
  // X's and X2's centred columns are equal (rank 1); X3's and X4's are of rank 3.
  double x3[] = {1, 5, 2, 7, 3, 8, 2, 9, 4, 6, 1, 3}, x4[] = {1, 5, 2, 7, 3, 8, 2, 9, 4, 6, 1, 3, 2, 2, 7, 1};
  const qmx_matrix_view_t X = rowmajor(x, 4, 3), X2 = rowmajor(x, 4, 2), X3 = rowmajor(x3, 4, 3),
                          X4 = rowmajor(x4, 4, 4);
  struct Case {
    const char* name;
    std::vector<qmx_matrix_view_t> blocks;
    int32_t J;
    std::vector<int32_t> unique;
    qmx_status_t status;
    const char* message;
  };
  const Case cases[] = {
      {"one block, count list wrong too", {X}, 1, {0, 0, 0}, QMX_STATUS_INVALID_ARGUMENT,
       "OnPLS requires at least 2 X blocks"},
      {"count list wrong", {X, X2}, 1, {0}, QMX_STATUS_INVALID_ARGUMENT,
       "n_unique_per_block must have one entry per block"},
      {"rows differ before J", {X, rowmajor(x, 3, 2)}, -1, {0, 0}, QMX_STATUS_SHAPE_MISMATCH,
       "all blocks must share row count"},
      {"negative J", {X, X2}, -1, {0, 0}, QMX_STATUS_INVALID_ARGUMENT, "n_joint must be >= 0"},
      // n_joint x (blocks - 1) joint directions per block, at most 1024.
      {"J past the work limit, two blocks", {X, X2}, 1025, {0, 0}, QMX_STATUS_INVALID_ARGUMENT,
       "OnPLS n_joint 1025 with 2 blocks exceeds the work limit of n_joint x (blocks - 1) <= 1024"},
      {"J past the work limit, three blocks", {X, X2, X}, 513, {0, 0, 0}, QMX_STATUS_INVALID_ARGUMENT,
       "OnPLS n_joint 513 with 3 blocks exceeds the work limit of n_joint x (blocks - 1) <= 1024"},
      {"J past the work limit, four blocks (3 x 342 = 1026)", {X, X2, X, X2}, 342, {0, 0, 0, 0},
       QMX_STATUS_INVALID_ARGUMENT,
       "OnPLS n_joint 342 with 4 blocks exceeds the work limit of n_joint x (blocks - 1) <= 1024"},
      {"largest J, work limit before the unique counts", {X, X2}, std::numeric_limits<int32_t>::max(), {0, -1},
       QMX_STATUS_INVALID_ARGUMENT,
       "OnPLS n_joint 2147483647 with 2 blocks exceeds the work limit of n_joint x (blocks - 1) <= 1024"},
      {"negative unique count", {X, X2}, 1, {0, -1}, QMX_STATUS_INVALID_ARGUMENT,
       "n_unique_per_block entries must be >= 0"},
      {"block without columns", {X, rowmajor(x, 4, 0)}, 1, {0, 0}, QMX_STATUS_INVALID_ARGUMENT,
       "OnPLS blocks must have at least one column"},
      {"NaN in a block", {X2, rowmajor(bad, 4, 1)}, 1, {0, 0}, QMX_STATUS_INVALID_ARGUMENT,
       "X_block contains NaN or Inf"},
      // A block of c columns holds at most c components, joint and unique together.
      {"J at the work limit, past the columns", {X, X2, X}, 512, {0, 0, 0}, QMX_STATUS_INVALID_ARGUMENT,
       "OnPLS block 0 has 3 columns, fewer than n_joint + n_unique_per_block (512)"},
      {"joint and unique past a block's columns", {X3, X2}, 1, {2, 2}, QMX_STATUS_INVALID_ARGUMENT,
       "OnPLS block 1 has 2 columns, fewer than n_joint + n_unique_per_block (3)"},
      {"a unique component of a one-column block", {X3, rowmajor(x, 4, 1)}, 1, {0, 1}, QMX_STATUS_INVALID_ARGUMENT,
       "OnPLS block 1 has 1 columns, fewer than n_joint + n_unique_per_block (2)"},
      {"columns before the copy", {X3, rowmajor(bad, 4, 1)}, 2, {0, 0}, QMX_STATUS_INVALID_ARGUMENT,
       "OnPLS block 1 has 1 columns, fewer than n_joint + n_unique_per_block (2)"},
      // Nor more than its rank.
      {"past a block's rank", {X3, X2}, 2, {1, 0}, QMX_STATUS_NUMERICAL_FAILURE,
       "OnPLS block 1 has rank 1, less than n_joint + n_unique_per_block (2)"},
      {"past the rows' rank", {X4, X4}, 3, {1, 0}, QMX_STATUS_NUMERICAL_FAILURE,
       "OnPLS block 0 has rank 3, less than n_joint + n_unique_per_block (4)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Context ctx;
    OnPlsResult r;
    ASSERT_EQ(fit(ctx, {X, X2}, 1, {0, 0}, r), QMX_STATUS_OK) << ctx.error;
    EXPECT_EQ(fit(ctx, c.blocks, c.J, c.unique, r), c.status);
    EXPECT_STREQ(ctx.error, c.message);
    expect_empty(r);
  }
}

// Without joint components there is no joint subspace, hence no unique component either.
TEST(OnPls, NoJointComponents) {
  Context ctx;
  OnPlsResult r;
  ASSERT_EQ(fit(ctx, on_views(), 0, {2, 1, 3}, r), QMX_STATUS_OK) << ctx.error;
  EXPECT_EQ(r.n_blocks, 3);
  EXPECT_EQ(r.n_joint, 0);
  EXPECT_EQ(r.n_unique_per_block, (std::vector<int32_t>{2, 1, 3}));
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const size_t p = kOn[i].cols;
    EXPECT_EQ(r.unique_loadings[i], std::vector<double>(p * r.n_unique_per_block[i], 0.0));
    EXPECT_TRUE(r.unique_weights[i].empty());
    EXPECT_TRUE(r.joint_weights[i].empty());
    EXPECT_TRUE(r.joint_loadings[i].empty());
    EXPECT_TRUE(r.joint_scores[i].empty());
    EXPECT_EQ(r.block_reconstruction[i], std::vector<double>(kOnN * p, 0.0));
    EXPECT_EQ(r.x_mean[i].size(), p);
  }
}

// Reference: scikit-learn PLSSVD(n_components=1, scale=False) x_weights_ and y_weights_
// (tests/fixtures/gen_multiblock_ii.py), on unit-scale blocks whose cross-product has
// sigma2 / sigma1 <= 0.01, so that the sweep's absolute stop on f finds the direction.
TEST(OnPls, TwoBlocksMatchPlsSvd) {
  constexpr int n = ref::kTwoN, p0 = ref::kTwoP0, p1 = ref::kTwoP1;
  Context ctx;
  OnPlsResult r;
  ASSERT_EQ(fit(ctx, {rowmajor(ref::kTwoX0, n, p0), rowmajor(ref::kTwoX1, n, p1)}, 1, {0, 0}, r), QMX_STATUS_OK)
      << ctx.error;
  EXPECT_STREQ(ctx.error, "");
  const double* want[] = {ref::kTwoW0, ref::kTwoW1};
  const int widths[] = {p0, p1};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    std::vector<double> w = r.joint_weights[i];
    if (dot(w, {want[i], want[i] + widths[i]}) < 0) {
      for (double& x : w) x = -x;
    }
    ext_test::expect_near_rel(w, want[i], widths[i], 1e-6, "joint weights");
  }
  // Block 0 predicted from block 1's score: (t1^T t0 / t1^T t1) t1 p0^T.
  const std::vector<double>&t0 = r.joint_scores[0], &t1 = r.joint_scores[1], &p = r.joint_loadings[0];
  const double beta = dot(t1, t0) / dot(t1, t1);
  std::vector<double> want_reconstruction;
  for (int row = 0; row < n; ++row) {
    for (int k = 0; k < p0; ++k) want_reconstruction.push_back(beta * t1[row] * p[k]);
  }
  ext_test::expect_near_rel(r.block_reconstruction[0], want_reconstruction, 1e-10, "reconstruction");
}

// A block of one column holds its joint component and nothing more (a unique count is
// refused among the entry checks).
TEST(OnPls, OneColumnBlockHoldsOneComponent) {
  const std::vector<double> one = ext_test::first_columns(ref::kOnBlock0, kOnN, kOn[0].cols, 1);
  Context ctx;
  OnPlsResult r;
  ASSERT_EQ(fit(ctx, {rowmajor(one, kOnN, 1), rowmajor(kOn[1].data, kOnN, kOn[1].cols)}, 1, {0, 2}, r),
            QMX_STATUS_OK)
      << ctx.error;
  EXPECT_TRUE(r.unique_weights[0].empty());
  ASSERT_EQ(r.joint_weights[0].size(), 1u);
  EXPECT_EQ(std::fabs(r.joint_weights[0][0]), 1.0);
}

// Block 0 holds s, s + e1 and e2, block 1 s - e1 (s, e1, e2 centred and orthogonal, all
// sums exact): block 1 covaries with block 0's first column alone, its joint direction. The
// rest of the second column covaries with the joint scores and is one unique component;
// nothing left covaries with them after it: one weight of two asked for though the block
// has room, and scoring removes that one alone.
TEST(OnPls, UniqueExtractionEndsEarly) {
  constexpr int64_t n = 8;
  const double s[n] = {1, 1, 1, 1, -1, -1, -1, -1}, e1[n] = {1, 1, -1, -1, 1, 1, -1, -1},
               e2[n] = {1, -1, 1, -1, 1, -1, 1, -1};
  std::vector<double> block0, block1;
  for (int64_t i = 0; i < n; ++i) {
    block0.insert(block0.end(), {s[i] + 3.0, s[i] + e1[i] - 1.0, 0.5 * e2[i] + 0.25});
    block1.push_back(s[i] - e1[i] + 2.0);
  }
  const std::vector<qmx_matrix_view_t> blocks = {rowmajor(block0, n, 3), rowmajor(block1, n, 1)};
  Context ctx;
  OnPlsResult r;
  ASSERT_EQ(fit(ctx, blocks, 1, {2, 0}, r), QMX_STATUS_OK) << ctx.error;
  ASSERT_EQ(r.unique_weights[0].size(), 3u);
  ASSERT_EQ(r.unique_loadings[0].size(), 6u);
  for (int j = 0; j < 3; ++j) EXPECT_EQ(r.unique_loadings[0][j * 2 + 1], 0.0) << j;
  EXPECT_EQ(r.unique_weights[0], (std::vector<double>{0.0, 1.0, 0.0}));
  // The unused loading column is never read.
  OnPlsResult altered = r;
  for (int j = 0; j < 3; ++j) altered.unique_loadings[0][j * 2 + 1] = 1e6;
  std::vector<std::vector<double>> scores, altered_scores;
  ASSERT_EQ(qmx::core::on_pls_joint_scores(ctx, r, blocks, scores), QMX_STATUS_OK);
  ASSERT_EQ(qmx::core::on_pls_joint_scores(ctx, altered, blocks, altered_scores), QMX_STATUS_OK);
  EXPECT_EQ(scores, altered_scores);
  ext_test::expect_near_rel(scores[0], r.joint_scores[0], 1e-10, "rescored");
}

// Reference: a NumPy transcription of the whole fit and of the scoring of three new rows
// (tests/fixtures/gen_multiblock_ii.py).
TEST(OnPls, ThreeBlocksMatchTranscription) {
  Context ctx;
  OnPlsResult r;
  ASSERT_EQ(fit(ctx, on_views(), kOnJ, kOnUnique, r), QMX_STATUS_OK) << ctx.error;
  EXPECT_EQ(r.n_blocks, 3);
  EXPECT_EQ(r.n_joint, kOnJ);
  EXPECT_EQ(r.n_unique_per_block, kOnUnique);
  const double* joint_weights[] = {ref::kOnJointWeights0, ref::kOnJointWeights1, ref::kOnJointWeights2};
  const double* joint_loadings[] = {ref::kOnJointLoadings0, ref::kOnJointLoadings1, ref::kOnJointLoadings2};
  const double* joint_scores[] = {ref::kOnJointScores0, ref::kOnJointScores1, ref::kOnJointScores2};
  const double* reconstruction[] = {ref::kOnReconstruction0, ref::kOnReconstruction1, ref::kOnReconstruction2};
  const double* unique_loadings[] = {ref::kOnUniqueLoadings0, nullptr, ref::kOnUniqueLoadings2};
  const double* new_rows[] = {ref::kOnNew0, ref::kOnNew1, ref::kOnNew2};
  const double* new_scores[] = {ref::kOnNewScores0, ref::kOnNewScores1, ref::kOnNewScores2};
  size_t weights_at = 0;
  std::vector<qmx_matrix_view_t> new_views;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const size_t p = kOn[i].cols, found = ref::kOnFound[i];
    ext_test::expect_near_rel(r.joint_weights[i], joint_weights[i], p * kOnJ, 1e-8, "joint weights");
    ext_test::expect_near_rel(r.joint_loadings[i], joint_loadings[i], p * kOnJ, 1e-8, "joint loadings");
    ext_test::expect_near_rel(r.joint_scores[i], joint_scores[i], kOnN * kOnJ, 1e-8, "joint scores");
    ext_test::expect_near_rel(r.block_reconstruction[i], reconstruction[i], kOnN * p, 1e-8, "reconstruction");
    ext_test::expect_near_rel(r.unique_weights[i], ref::kOnUniqueWeights + weights_at, found * p, 1e-8,
                              "unique weights");
    weights_at += found * p;
    if (unique_loadings[i] != nullptr) {
      ext_test::expect_near_rel(r.unique_loadings[i], unique_loadings[i], p * kOnUnique[i], 1e-8, "unique loadings");
    } else {
      EXPECT_TRUE(r.unique_loadings[i].empty());
    }
    new_views.push_back(rowmajor(new_rows[i], 3, p));
  }
  std::vector<std::vector<double>> scores, training;
  ASSERT_EQ(qmx::core::on_pls_joint_scores(ctx, r, new_views, scores), QMX_STATUS_OK);
  ASSERT_EQ(qmx::core::on_pls_joint_scores(ctx, r, on_views(), training), QMX_STATUS_OK);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ext_test::expect_near_rel(scores[i], new_scores[i], 3 * kOnJ, 1e-8, "new scores");
    ext_test::expect_near_rel(training[i], r.joint_scores[i], 1e-10, "training scores");
  }
}

// Two blocks of 60 columns cut from 28 smooth spectra of four broad bands on an offset,
// with a little noise: a few joint directions well above the noise, and many more at the
// noise's small size, down to none beyond the rows' rank.
struct YarnLike {
  static constexpr int64_t kRows = 28, kWidth = 60;
  std::vector<double> block[2];
  explicit YarnLike(double scale) {
    qmx::rng::SplitMix64 rng(2024);
    for (int64_t i = 0; i < kRows; ++i) {
      double conc[4];
      for (double& c : conc) c = 0.1 + 0.9 * rng.next_double();
      for (int64_t j = 0; j < 2 * kWidth; ++j) {
        const double wl = static_cast<double>(j) / static_cast<double>(2 * kWidth - 1);
        double v = 0.4 + 3.5e-3 * (rng.next_double() - 0.5);
        for (int k = 0; k < 4; ++k) {
          const double d = (wl - (0.1 + 0.8 * k / 3.0)) / 0.08;
          v += conc[k] * std::exp(-0.5 * d * d);
        }
        block[j / kWidth].push_back(v * scale);
      }
    }
  }
  std::vector<qmx_matrix_view_t> views() const {
    return {rowmajor(block[0], kRows, kWidth), rowmajor(block[1], kRows, kWidth)};
  }
};

// Every output of a fit with its degree in the blocks' scale.
std::vector<std::pair<std::vector<double>, int>> outputs(const OnPlsResult& r) {
  std::vector<std::pair<std::vector<double>, int>> out;
  for (size_t i = 0; i < r.x_mean.size(); ++i) {
    for (const auto& [values, degree] : {std::pair{&r.joint_loadings, 0}, {&r.unique_loadings, 0},
                                         {&r.joint_scores, 1}, {&r.block_reconstruction, 1}, {&r.x_mean, 1},
                                         {&r.unique_weights, 0}, {&r.joint_weights, 0}}) {
      out.emplace_back((*values)[i], degree);
    }
  }
  return out;
}

OnPlsResult fit_yarn_like(double scale, int32_t J, const std::vector<int32_t>& unique) {
  const YarnLike d(scale);
  Context ctx;
  OnPlsResult r;
  EXPECT_EQ(fit(ctx, d.views(), J, unique, r), QMX_STATUS_OK) << ctx.error;
  return r;
}

// Past the directions the blocks share above their noise, the cross-products run down to
// rounding. A direction found there was a vector of the product's size, which the rank
// counted once X was large (from X 2^7 on): the fit was another one in other binary units.
// Now it is zero, and X 2^k gives exactly the scaled outputs.
TEST(OnPls, YarnLikeBlocksInBinaryUnits) {
  struct Case {
    int32_t J;
    std::vector<int32_t> unique;
    std::vector<int> exponents;
  };
  const Case cases[] = {{20, {2, 2}, {-33, 7, 40}}, {25, {1, 1}, {-20, 20}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "J " << c.J << ", unique " << c.unique[0]);
    const auto base = outputs(fit_yarn_like(1.0, c.J, c.unique));
    for (const int k : c.exponents) {
      const auto scaled = outputs(fit_yarn_like(std::ldexp(1.0, k), c.J, c.unique));
      ASSERT_EQ(scaled.size(), base.size());
      for (size_t o = 0; o < base.size(); ++o) {
        std::vector<double> want = base[o].first;
        for (double& v : want) v = std::ldexp(v, k * base[o].second);
        EXPECT_EQ(scaled[o].first, want) << "X 2^" << k << ", output " << o;
      }
    }
  }
  // J 30 passes the rows' rank (27) at any scale.
  for (const int k : {0, -300, 300}) {
    SCOPED_TRACE(k);
    const YarnLike d(std::ldexp(1.0, k));
    Context ctx;
    OnPlsResult r;
    EXPECT_EQ(fit(ctx, d.views(), 30, {0, 0}, r), QMX_STATUS_NUMERICAL_FAILURE);
    EXPECT_STREQ(ctx.error, "OnPLS block 0 has rank 27, less than n_joint + n_unique_per_block (30)");
  }
}

// In decimal units the directions above the noise come out the same: the leading joint
// components and the first unique component. (Those at the noise's size have near-equal
// singular values and are fixed only as far as their power iterations converge.)
TEST(OnPls, YarnLikeBlocksInDecimalUnits) {
  const int32_t J = 20;
  const std::vector<int32_t> unique = {2, 2};
  const OnPlsResult base = fit_yarn_like(1.0, J, unique);
  const int64_t n = YarnLike::kRows, p = YarnLike::kWidth;
  // Columns c < count of the rows x cols matrix M.
  const auto leading = [](const std::vector<double>& M, int64_t rows, int64_t cols, int64_t count, double by) {
    std::vector<double> out;
    for (int64_t r = 0; r < rows; ++r) {
      for (int64_t c = 0; c < count; ++c) out.push_back(M[r * cols + c] / by);
    }
    return out;
  };
  for (const double c : {1e3, 1e6}) {
    SCOPED_TRACE(c);
    const OnPlsResult r = fit_yarn_like(c, J, unique);
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(i);
      ext_test::expect_near_rel(leading(r.joint_scores[i], n, J, 3, c), leading(base.joint_scores[i], n, J, 3, 1.0),
                                1e-5, "joint scores");
      ext_test::expect_near_rel(leading(r.joint_loadings[i], p, J, 3, 1.0),
                                leading(base.joint_loadings[i], p, J, 3, 1.0), 1e-5, "joint loadings");
      ext_test::expect_near_rel(leading(r.unique_loadings[i], p, 2, 1, 1.0),
                                leading(base.unique_loadings[i], p, 2, 1, 1.0), 1e-5, "unique loadings");
    }
  }
}

// `rows` rows of independent uniform columns in blocks of the given widths, each value moved
// one ulp up or down (at random) when `nudged`.
std::vector<std::vector<double>> uniform_blocks(const std::vector<int64_t>& widths, int64_t rows, bool nudged) {
  qmx::rng::SplitMix64 values(77), sides(91);
  std::vector<std::vector<double>> blocks;
  for (const int64_t p : widths) {
    std::vector<double> b;
    for (int64_t k = 0; k < rows * p; ++k) {
      const double v = values.next_double() - 0.5;
      const bool up = (sides.next() & 1) != 0;
      b.push_back(nudged ? std::nextafter(v, up ? 1.0 : -1.0) : v);
    }
    blocks.push_back(std::move(b));
  }
  return blocks;
}

// Each joint or unique component takes one dimension off its block. Asked for more than a
// block's columns or rank, the fit answered 0 with components drawn from rounding: a unique
// component from what the joint basis's loss of orthonormality left, which moved every joint
// score with it (0.3 .. 0.8 of their size under a one-ulp nudge of X), or joint components
// of zeros. Such a request is refused naming the block; one the blocks hold is served, and
// does not move under the nudge. With two blocks the joint directions of a block are
// orthonormal, and their count (a rank) no longer comes and goes with the nudge.
TEST(OnPls, ComponentsPastABlockAreRefused) {
  struct Case {
    std::vector<int64_t> widths;
    int64_t rows;
    int32_t J;
    std::vector<int32_t> unique;
    qmx_status_t status;
    const char* message;
  };
  const Case cases[] = {
      {{16, 8}, 40, 10, {1, 1}, QMX_STATUS_INVALID_ARGUMENT,
       "OnPLS block 1 has 8 columns, fewer than n_joint + n_unique_per_block (11)"},
      {{20, 4}, 40, 10, {1, 0}, QMX_STATUS_INVALID_ARGUMENT,
       "OnPLS block 1 has 4 columns, fewer than n_joint + n_unique_per_block (10)"},
      {{8, 8, 8}, 40, 6, {3, 1, 1}, QMX_STATUS_INVALID_ARGUMENT,
       "OnPLS block 0 has 8 columns, fewer than n_joint + n_unique_per_block (9)"},
      {{12, 12}, 6, 5, {1, 0}, QMX_STATUS_NUMERICAL_FAILURE,
       "OnPLS block 0 has rank 5, less than n_joint + n_unique_per_block (6)"},
      {{16, 8}, 40, 7, {1, 1}, QMX_STATUS_OK, ""},
      {{8, 8, 8}, 40, 7, {1, 1, 1}, QMX_STATUS_OK, ""},
      {{12, 8, 4}, 40, 3, {1, 1, 1}, QMX_STATUS_OK, ""},
      {{12, 12}, 6, 4, {1, 1}, QMX_STATUS_OK, ""},
      {{10, 10}, 30, 2, {1, 1}, QMX_STATUS_OK, ""},
      {{10, 10}, 30, 3, {2, 7}, QMX_STATUS_OK, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.widths.size() << " blocks, the first " << c.widths[0] << " wide, "
                                    << c.rows << " rows, J " << c.J);
    OnPlsResult fits[2];
    for (const bool nudged : {false, true}) {
      const std::vector<std::vector<double>> blocks = uniform_blocks(c.widths, c.rows, nudged);
      std::vector<qmx_matrix_view_t> views;
      for (size_t i = 0; i < blocks.size(); ++i) views.push_back(rowmajor(blocks[i], c.rows, c.widths[i]));
      Context ctx;
      ASSERT_EQ(fit(ctx, views, c.J, c.unique, fits[nudged]), c.status);
      EXPECT_STREQ(ctx.error, c.message);
    }
    if (c.status != QMX_STATUS_OK) {
      expect_empty(fits[0]);
      continue;
    }
    for (size_t i = 0; i < c.widths.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "block " << i);
      EXPECT_EQ(fits[1].unique_weights[i].size(), fits[0].unique_weights[i].size());
      for (int64_t k = 0; k < c.J; ++k) {
        double largest = 0.0, moved = 0.0;
        for (int64_t row = 0; row < c.rows; ++row) {
          const double v = fits[0].joint_scores[i][row * c.J + k];
          largest = std::max(largest, std::fabs(v));
          moved = std::max(moved, std::fabs(fits[1].joint_scores[i][row * c.J + k] - v));
        }
        EXPECT_GT(largest, 0.0) << "component " << k;
        EXPECT_LE(moved, 1e-6 * largest) << "component " << k;
      }
    }
  }
}

// Two rows at the same far place (a sample measured twice, 1e6 and 1e8 times each column's
// spread away), the rows fitted in order and exchanged (the far ones among them), every fit
// scoring the rows in order. Beside them a block's joint direction is the far rows' own within
// 1 / offset^2, and what rounding left of a unique weight along it turned, times the far rows,
// into a unique score of their size: the rows' order moved the scores by their whole size. The
// unique weight is taken off the joint basis, where it lies. The fits' cross-products carry eps
// times the far rows' square: at +1e6 with one joint component that leaves the unique
// components (served within 16 eps offset^2 of the other rows' spread); at +1e8, and with a
// second joint direction (found beside the far one, it carries that rounding over its own
// singular value), they are refused and the rest is the exact fit without them. The second
// joint component itself was zero at +1e8: its weight was judged against the whole centred
// block rather than what the deflations left of it. References: the exact fit on the same
// doubles with the unique components and without (256-bit mpmath,
// tests/fixtures/gen_on_pls_far_pair.py).
TEST(OnPls, FarReplicatePairInAnyRowOrder) {
  namespace far = on_pls_far_pair_ref;
  constexpr int64_t n = far::kN, p = far::kP, w = p / 2;
  std::vector<int64_t> order(n);
  for (int64_t i = 0; i < n; ++i) order[i] = i;
  for (const auto& [a, b] : {std::pair<int64_t, int64_t>{0, 5}, {1, 17}, {3, 9}, {12, 20}}) std::swap(order[a], order[b]);
  // [offset][J - 1][unique components served]
  const double* references[2][2][2] = {
      {{far::kScores0_1_0, far::kScores0_1_1}, {far::kScores0_2_0, far::kScores0_2_1}},
      {{far::kScores1_1_0, far::kScores1_1_1}, {far::kScores1_2_0, far::kScores1_2_1}}};
  const struct {
    int offset;  // into kOffset
    int32_t J;
    bool served;  // whether the unique components are served
  } cases[] = {{0, 1, true}, {0, 2, false}, {1, 1, false}, {1, 2, false}};
  for (const auto& c : cases) {
    const double offset = far::kOffset[c.offset];
    // In the other rows' spread of each score column.
    const double spreads = c.served ? 16.0 * 0x1p-52 * offset * offset : 1e-6;
    std::vector<double> blocks[2][2];  // [exchanged][block]
    for (int64_t i = 0; i < n; ++i) {
      for (const bool exchanged : {false, true}) {
        const int64_t row = exchanged ? order[i] : i;
        for (int64_t j = 0; j < p; ++j) {
          const double x = row < 2 ? far::kX[j] + offset * far::kShape[j] : far::kX[row * p + j];
          blocks[exchanged][j / w].push_back(x);
        }
      }
    }
    const std::vector<qmx_matrix_view_t> in_order = {rowmajor(blocks[0][0], n, w), rowmajor(blocks[0][1], n, w)};
    const int32_t J = c.J;
    const double* exact = references[c.offset][J - 1][c.served ? 1 : 0];
    for (const bool exchanged : {false, true}) {
      SCOPED_TRACE(testing::Message() << "+" << offset << ", J " << J << (exchanged ? ", exchanged" : ", in order"));
      Context ctx;
      OnPlsResult r;
      ASSERT_EQ(fit(ctx, {rowmajor(blocks[exchanged][0], n, w), rowmajor(blocks[exchanged][1], n, w)}, J, {1, 1}, r),
                QMX_STATUS_OK)
          << ctx.error;
      std::vector<std::vector<double>> scores;
      ASSERT_EQ(qmx::core::on_pls_joint_scores(ctx, r, in_order, scores), QMX_STATUS_OK);
      for (int64_t b = 0; b < 2; ++b) {
        EXPECT_EQ(r.unique_weights[b].size(), c.served ? static_cast<size_t>(w) : 0u) << "block " << b;
        for (int64_t k = 0; k < J; ++k) {
          const auto at = [&](int64_t i) { return exact[i * 2 * J + b * J + k]; };
          double lo = at(2), hi = at(2);
          for (int64_t i = 3; i < n; ++i) lo = std::min(lo, at(i)), hi = std::max(hi, at(i));
          for (int64_t i = 0; i < n; ++i) {
            EXPECT_NEAR(scores[b][i * J + k], at(i), spreads * (hi - lo))
                << "block " << b << ", component " << k << ", row " << i;
          }
        }
      }
    }
  }
}

TEST(OnPlsJointScores, ShapeRefusals) {
  Context ctx;
  OnPlsResult r;
  ASSERT_EQ(fit(ctx, on_views(), kOnJ, kOnUnique, r), QMX_STATUS_OK) << ctx.error;
  const std::vector<std::vector<double>> untouched = {{42.0}};
  std::vector<std::vector<double>> scores = untouched;
  EXPECT_EQ(qmx::core::on_pls_joint_scores(ctx, r, mb_test::views({kOn[0], kOn[1]}, kOnN), scores),
            QMX_STATUS_SHAPE_MISMATCH);
  EXPECT_STREQ(ctx.error, "OnPLS scores need one view per fitted block");
  EXPECT_EQ(scores, untouched);

  struct Case {
    const char* name;
    size_t at;
    qmx_matrix_view_t view;
  };
  const Case cases[] = {
      {"wrong width", 1, rowmajor(kOn[1].data, kOnN, kOn[1].cols - 1)},
      {"rows differ from the first view", 2, rowmajor(kOn[2].data, kOnN - 1, kOn[2].cols)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<qmx_matrix_view_t> views = on_views();
    views[c.at] = c.view;
    EXPECT_EQ(qmx::core::on_pls_joint_scores(ctx, r, views, scores), QMX_STATUS_SHAPE_MISMATCH);
    EXPECT_STREQ(ctx.error, "OnPLS block shapes do not match the fitted model");
    // The blocks before the failure keep their scores.
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(scores[i].empty(), i >= c.at) << i;
  }
  // Success leaves the error text alone.
  ctx.set_error("earlier");
  EXPECT_EQ(qmx::core::on_pls_joint_scores(ctx, r, on_views(), scores), QMX_STATUS_OK);
  EXPECT_STREQ(ctx.error, "earlier");
}

// A record holding a block without columns scores it as zeros, without dividing by its width.
TEST(OnPlsJointScores, ZeroWidthBlock) {
  OnPlsResult r;
  r.n_blocks = 2;
  r.n_joint = 1;
  r.n_unique_per_block = {1, 0};
  r.x_mean = {{}, {1.0}};
  r.unique_weights = {{}, {}};
  r.unique_loadings = {{}, {}};
  r.joint_weights = {{}, {2.0}};
  r.joint_loadings = {{}, {0.5}};
  double x[] = {1.0, 3.0, 4.0};
  Context ctx;
  std::vector<std::vector<double>> scores;
  ASSERT_EQ(qmx::core::on_pls_joint_scores(ctx, r, {rowmajor(x, 3, 0), rowmajor(x, 3, 1)}, scores), QMX_STATUS_OK)
      << ctx.error;
  EXPECT_EQ(scores[0], std::vector<double>(3, 0.0));
  EXPECT_EQ(scores[1], (std::vector<double>{0.0, 4.0, 6.0}));
}

TEST(OnPls, OutOfMemoryPassesThrough) {
  Context ctx;
  OnPlsResult r;
  const std::vector<qmx_matrix_view_t> blocks = on_views();
  qmx::testing::FailAllocation fail(20);
  EXPECT_THROW(fit(ctx, blocks, kOnJ, kOnUnique, r), std::bad_alloc);
}

}  // namespace
