// The superblock design layer: dense copies, folds from fold ids, chains, and the learnt
// transformation in its three block modes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "rng/splitmix64.hpp"
#include "zad/strict_operator.hpp"
#include "zad/superblock_design.hpp"
#include "zad/superblock_kernels.hpp"
#include "zad/superblock_test_support.hpp"

namespace {

using namespace superblock_test;
namespace zad = qmx::core::zad;
using qmx::core::SuperblockOptions;

// Every row below is a 2 x 3 view with a single field spoilt, so a row that is wrongly accepted
// points at one missing check. All of them must give the same status and message, and the message
// must carry the name passed in, here "Y".
TEST(SuperblockDesign, DenseRefusesAnythingButANonEmptyF64View) {
  std::vector<double> data = {1, 2, 3, 4, 5, 6};
  float f32[6] = {};
  struct Case {
    const char* name;
    qmx_matrix_view_t view;
  };
  const Case bad[] = {
      {"F32", {f32, 2, 3, 3, 1, QMX_DTYPE_F32, 0}},
      {"row stride -1", {data.data(), 2, 3, -1, 1, QMX_DTYPE_F64, 0}},
      {"zero row stride", {data.data(), 2, 3, 0, 1, QMX_DTYPE_F64, 0}},
      {"null data", {nullptr, 2, 3, 3, 1, QMX_DTYPE_F64, 0}},
      {"no rows", {data.data(), 0, 3, 3, 1, QMX_DTYPE_F64, 0}},
      {"no columns", {data.data(), 2, 0, 0, 1, QMX_DTYPE_F64, 0}},
      {"unknown dtype", {data.data(), 2, 3, 3, 1, static_cast<qmx_dtype_t>(9), 0}},
  };
  for (const Case& c : bad) {
    // A fresh context per case, so an error text left by the previous row cannot satisfy the
    // message check.
    Context ctx;
    std::vector<double> out;
    EXPECT_EQ(zad::dense(ctx, c.view, "Y", out), QMX_STATUS_INVALID_ARGUMENT) << c.name;
    EXPECT_STREQ(ctx.error, "Y must be a non-empty float64 matrix") << c.name;
  }
  // Strides are honoured: every other column of a 2 x 6 buffer.
  Context ctx;
  // With row stride 6 and column stride 2, entry (i, j) sits at 6i + 2j. Row 1 therefore reads
  // positions 6, 8 and 10, giving 4, 5, 6. The 9s are padding, and one in the output would mean a
  // stride was ignored.
  std::vector<double> wide = {1, 9, 2, 9, 3, 9, 4, 9, 5, 9, 6, 9};
  std::vector<double> out;
  ASSERT_EQ(zad::dense(ctx, {wide.data(), 2, 3, 6, 2, QMX_DTYPE_F64, 0}, "X", out), QMX_STATUS_OK);
  EXPECT_EQ(out, data);
}

// Fold f validates on the rows whose id is f and trains on all the others. Ids must run from 0 to
// the largest without a gap, and each fold needs rows on both sides.
TEST(SuperblockDesign, FoldsFromIds) {
  struct Case {
    const char* name;
    std::vector<int32_t> ids;
    int64_t n;
    qmx_status_t status;
    std::vector<std::vector<uint64_t>> validation;  // per fold, on success
  };
  // In the gap case the largest id is 2 but no row has id 1, so fold 1 has nothing to validate on.
  // In the int32 case folds 0 and 1 are good and fold 2 is the first empty one; computing a fold
  // count as largest id + 1 in int32 would overflow there.
  const Case cases[] = {
      {"two folds", {0, 1, 0, 1}, 4, QMX_STATUS_OK, {{0, 2}, {1, 3}}},
      {"negative ids train everywhere", {-1, 0, 1, -5, 0, 1}, 6, QMX_STATUS_OK, {{1, 4}, {2, 5}}},
      {"all -1: no folds", {-1, -1, -1}, 3, QMX_STATUS_OK, {}},
      {"largest id below -1: no folds", {-7, -3}, 2, QMX_STATUS_OK, {}},
      {"a gap", {0, 2, 0, 2}, 4, QMX_STATUS_INVALID_ARGUMENT, {}},
      {"all 0: no training rows", {0, 0, 0}, 3, QMX_STATUS_INVALID_ARGUMENT, {}},
      {"the largest int32 id fails at fold 2", {0, 2147483647, 0, 1}, 4, QMX_STATUS_INVALID_ARGUMENT, {}},
      {"length", {0, 1, 0}, 4, QMX_STATUS_SHAPE_MISMATCH, {}},
  };
  for (const Case& c : cases) {
    Context ctx;
    // A marker fold is placed in the output beforehand. Failure must leave it untouched, while
    // success must replace it, even when the result is no folds at all.
    std::vector<zad::Fold> folds(1);
    folds[0].train = {42};
    ASSERT_EQ(zad::make_folds(ctx, c.ids, c.n, folds), c.status) << c.name;
    if (c.status != QMX_STATUS_OK) {
      EXPECT_STREQ(ctx.error, c.status == QMX_STATUS_SHAPE_MISMATCH ? "fold_ids length must match X rows"
                                                                     : "every fold must contain train and validation rows")
          << c.name;
      ASSERT_EQ(folds.size(), 1u) << c.name;
      EXPECT_EQ(folds[0].train, std::vector<uint64_t>{42}) << c.name;
      continue;
    }
    ASSERT_EQ(folds.size(), c.validation.size()) << c.name;
    for (size_t f = 0; f < folds.size(); ++f) {
      EXPECT_EQ(folds[f].validation, c.validation[f]) << c.name << " fold " << f;
      // The expected training rows are the complement of the validation rows in ascending order.
      // For ids {-1, 0, 1, -5, 0, 1}, fold 0 validates on {1, 4} and trains on {0, 2, 3, 5}, so
      // rows with negative ids appear in every training set.
      std::vector<uint64_t> train;
      for (uint64_t i = 0; i < static_cast<uint64_t>(c.n); ++i) {
        if (std::find(c.validation[f].begin(), c.validation[f].end(), i) == c.validation[f].end()) train.push_back(i);
      }
      EXPECT_EQ(folds[f].train, train) << c.name << " fold " << f;
    }
  }
}

TEST(SuperblockDesign, ChainsApplyLeftToRightAndStopAtAFailure) {
  const Small d;
  Context ctx;
  std::vector<double> out;
  // An empty chain is valid and returns X unchanged.
  ASSERT_EQ(zad::apply_chain(ctx, {}, d.X, d.n, d.p, out), QMX_STATUS_OK);
  EXPECT_EQ(out, d.X);

  // The expected result is built by hand, feeding the first operator's output into the second. The
  // comparison is exact, so the chain has to run the same arithmetic in the same order.
  std::vector<double> smoothed, differenced;
  ASSERT_EQ(qmx::core::transform_zad_strict_operator(&ctx, savgol(5, 2), d.x_view(), smoothed), QMX_STATUS_OK);
  ASSERT_EQ(qmx::core::transform_zad_strict_operator(&ctx, difference(1), view(smoothed.data(), d.n, d.p), differenced),
            QMX_STATUS_OK);
  ASSERT_EQ(zad::apply_chain(ctx, {savgol(5, 2), difference(1)}, d.X, d.n, d.p, out), QMX_STATUS_OK);
  EXPECT_EQ(out, differenced);

  // SNV is not strict-linear: the chain stops there, holding what came before it.
  EXPECT_EQ(zad::apply_chain(ctx, {savgol(5, 2), {QMX_OPERATOR_SNV, {}}, difference(1)}, d.X, d.n, d.p, out),
            QMX_STATUS_UNSUPPORTED);
  EXPECT_STREQ(ctx.error, "operator 4 is not a supported strict-linear ZAD operator");
  EXPECT_EQ(out, smoothed);

  // Unlike a chain, operator_outputs is all or nothing: the identity ahead of SNV would succeed,
  // yet the caller's blocks must keep their earlier content.
  std::vector<std::vector<double>> blocks = {{1.0}};
  EXPECT_EQ(zad::operator_outputs(ctx, {identity(), {QMX_OPERATOR_SNV, {}}}, {0, 1}, d.X, d.n, d.p, blocks),
            QMX_STATUS_UNSUPPORTED);
  EXPECT_EQ(blocks, (std::vector<std::vector<double>>{{1.0}}));
}

// Sets only the three fields the tests vary and leaves the rest at their defaults. In the tests
// below, mode 0 keeps all blocks, mode 1 weighs them and mode 2 selects some of them.
SuperblockOptions options(int32_t mode, bool scaling, bool center_x) {
  SuperblockOptions o;
  o.block_mode = mode;
  o.block_scaling = scaling;
  o.center_x = center_x;
  return o;
}

// Block j of S (n x B p) as an n x p matrix.
std::vector<double> block_of(const std::vector<double>& S, int64_t n, int64_t p, int64_t B, int64_t j) {
  // Each row of S holds its B blocks side by side, p values each. With B = 6 and p = 30, row 1 of
  // block 2 covers positions 240 to 269. B must be the number of blocks really in S, or the slices
  // drift across block borders.
  std::vector<double> out;
  for (int64_t i = 0; i < n; ++i) out.insert(out.end(), S.begin() + (i * B + j) * p, S.begin() + (i * B + j + 1) * p);
  return out;
}

// Rebuilds each block from the raw operator outputs and checks the stored means, the stored scales
// and the superblock against it, for the four combinations of centring and scaling.
TEST(SuperblockDesign, AllBlocksCentredAndScaled) {
  const Reference r(1);
  const std::vector<OperatorEntry> bank = reference_bank();
  const auto K = static_cast<int64_t>(bank.size());
  for (const bool center_x : {true, false}) {
    for (const bool scaling : {true, false}) {
      const std::string name = std::string("center_x ") + (center_x ? "on" : "off") + ", scaling " + (scaling ? "on" : "off");
      Context ctx;
      zad::Design design;
      std::vector<double> S;
      ASSERT_EQ(zad::train_design(ctx, bank, r.X, r.n, r.p, r.Y, 1, options(0, scaling, center_x), design, S),
                QMX_STATUS_OK);
      EXPECT_EQ(design.selected, (std::vector<uint64_t>{0, 1, 2, 3, 4, 5})) << name;
      EXPECT_TRUE(design.weights.empty() && design.scores.empty()) << name;
      ASSERT_EQ(S.size(), static_cast<size_t>(r.n * K * r.p)) << name;
      std::vector<std::vector<double>> blocks;
      std::vector<uint64_t> all = {0, 1, 2, 3, 4, 5};
      ASSERT_EQ(zad::operator_outputs(ctx, bank, all, r.X, r.n, r.p, blocks), QMX_STATUS_OK);
      for (int64_t j = 0; j < K; ++j) {
        // Without centring the stored mean is zero, and the spread below is then measured about
        // zero instead of about the column means.
        const std::vector<double> expected_mean =
            center_x ? zad::column_means(blocks[j], r.n, r.p) : std::vector<double>(static_cast<size_t>(r.p), 0.0);
        const std::vector<double> got = block_of(S, r.n, r.p, K, j);
        double ss = 0.0;
        for (int64_t e = 0; e < r.n * r.p; ++e) {
          const double c = blocks[j][e] - expected_mean[e % r.p];
          ss += c * c;
        }
        // One scale serves the whole block: the inverse root mean square over all n * p entries,
        // with no degrees-of-freedom correction. Entries -2, 2, -2, 2 give ss = 16, a mean square
        // of 4 and a scale of 0.5.
        const double scale = scaling ? 1.0 / std::sqrt(ss / static_cast<double>(r.n * r.p)) : 1.0;
        EXPECT_NEAR(design.block_scales[j], scale, 1e-12 * scale) << name << " block " << j;
        // Means are kept in the units of the operator output, before scaling, one run of p values
        // per block. Applying a design must therefore subtract first and multiply afterwards.
        for (int64_t c = 0; c < r.p; ++c) EXPECT_EQ(design.superblock_mean[j * r.p + c], expected_mean[c]) << name;
        for (int64_t e = 0; e < r.n * r.p; ++e) {
          EXPECT_NEAR(got[e], (blocks[j][e] - expected_mean[e % r.p]) * scale, 1e-12) << name << " block " << j;
        }
      }
    }
  }
  // A block without spread keeps scale 1: every row the same, so every centred entry is 0.
  std::vector<double> flat;
  // Five copies of one spectrum make ss zero, where the formula above would divide by zero.
  for (int i = 0; i < 5; ++i) flat.insert(flat.end(), r.X.begin(), r.X.begin() + r.p);
  const std::vector<double> y = {1, 2, 3, 4, 5};
  Context ctx;
  zad::Design design;
  std::vector<double> S;
  ASSERT_EQ(zad::train_design(ctx, {identity(), savgol(7, 2)}, flat, 5, r.p, y, 1, options(0, true, true), design, S),
            QMX_STATUS_OK);
  EXPECT_EQ(design.block_scales, (std::vector<double>{1.0, 1.0}));
}

// The design applied to its own training rows gives its training superblock bit for bit.
TEST(SuperblockDesign, ApplyingADesignRepeatsItsArithmetic) {
  const Reference r(2);
  for (const int32_t mode : {0, 1, 2}) {
    SuperblockOptions o = options(mode, true, true);
    o.mkl_top_k = 3;
    o.active_top_m = 4;
    Context ctx;
    zad::Design design;
    std::vector<double> S, again;
    ASSERT_EQ(zad::train_design(ctx, reference_bank(), r.X, r.n, r.p, r.Y, r.q, o, design, S), QMX_STATUS_OK);
    // Neither the target nor the options are passed here, so whatever training learnt has to come
    // from the design. The bank must be the same and in the same order, because the design refers
    // to operators by index.
    ASSERT_EQ(zad::apply_design(ctx, reference_bank(), design, r.X, r.n, r.p, again), QMX_STATUS_OK);
    EXPECT_EQ(again, S) << "mode " << mode;
  }
}

TEST(SuperblockDesign, MklTopOneWeighsTheBestAlignedBlockAlone) {
  const Reference r(1);
  SuperblockOptions o = options(1, true, true);
  o.mkl_top_k = 1;
  Context ctx;
  zad::Design design;
  std::vector<double> S;
  ASSERT_EQ(zad::train_design(ctx, reference_bank(), r.X, r.n, r.p, r.Y, 1, o, design, S), QMX_STATUS_OK);
  ASSERT_EQ(design.scores.size(), 6u);
  const uint64_t best = zad::order_desc(design.scores)[0];
  for (uint64_t k = 0; k < 6; ++k) {
    EXPECT_EQ(design.weights[k], k == best ? 1.0 : 0.0) << k;
    // Blocks with weight 0 stay in S as zeros, so its width is still six blocks and positions keep
    // matching the bank. The check runs both ways: the best block must not be all zero.
    const std::vector<double> b = block_of(S, r.n, r.p, 6, static_cast<int64_t>(k));
    const bool zero = std::all_of(b.begin(), b.end(), [](double v) { return v == 0.0; });
    EXPECT_EQ(zero, k != best) << k;
  }
}

// Rough spectra and a target, for the active selection cases.
struct Rough {
  int64_t n = 24, p = 30;
  std::vector<double> X, Y;
  explicit Rough(double offset_spread) {
    // The fixed seed makes the data repeatable. The draws are consumed in order, so adding or
    // moving one changes every later value and may upset the score comparisons below.
    qmx::rng::SplitMix64 rng(77);
    for (int64_t i = 0; i < n; ++i) {
      // A large random offset per row hides the signal from the identity block only.
      const double offset = offset_spread * (rng.next_double() - 0.5);
      double slope = 0.0;
      for (int64_t j = 0; j < p; ++j) {
        const double v = rng.next_double();
        // The signal is a tilt along the row proportional to i % 5, reaching at most 0.1 * 29 * 4
        // = 11.6. Differencing neighbouring columns cancels the row offset and keeps the tilt,
        // which is why derivative blocks can follow Y when the identity block cannot.
        X.push_back(offset + v + 0.1 * static_cast<double>(j) * static_cast<double>(i % 5));
        // Sums the row's noise draws, not its tilt; at weight 0.01 it only slightly perturbs the
        // steps of 1 in Y.
        slope += v;
      }
      Y.push_back(static_cast<double>(i % 5) + 0.01 * slope);
    }
  }
};

// Trains one design and returns the selected bank indices in selection order. Scores cover the
// whole bank, including rejected blocks, while S holds only the selected ones.
std::vector<uint64_t> active(const Rough& d, const std::vector<OperatorEntry>& bank, const SuperblockOptions& o,
                             std::vector<double>* scores = nullptr) {
  Context ctx;
  zad::Design design;
  std::vector<double> S;
  // EXPECT is needed here, since the ASSERT macros return without a value and do not compile in a
  // function that returns one.
  EXPECT_EQ(zad::train_design(ctx, bank, d.X, d.n, d.p, d.Y, 1, o, design, S), QMX_STATUS_OK) << ctx.error;
  EXPECT_EQ(design.scores.size(), bank.size());
  EXPECT_EQ(S.size(), static_cast<size_t>(d.n * d.p) * design.selected.size());
  if (scores != nullptr) *scores = design.scores;
  return design.selected;
}

TEST(SuperblockDesign, ActiveSelection) {
  const Rough d(40.0);
  // The cases below share and modify this one object, so each inherits the settings made before it
  // and their order matters.
  SuperblockOptions o = options(2, true, true);
  o.keep_identity = false;
  o.active_diversity_threshold = 0.98;

  // The same operator twice: its second copy repeats the first's direction.
  std::vector<double> scores;
  const std::vector<uint64_t> twice = active(d, {savgol(5, 2), difference(1), savgol(5, 2)}, o, &scores);
  // Equal scores leave a tie, and the lower index must win it: copy 0 is taken and copy 2 is then
  // refused as too similar.
  EXPECT_EQ(scores[0], scores[2]);
  EXPECT_TRUE(std::find(twice.begin(), twice.end(), 0u) != twice.end());
  EXPECT_TRUE(std::find(twice.begin(), twice.end(), 2u) == twice.end());

  // The identity is kept first whatever its score.
  o.keep_identity = true;
  o.active_diversity_threshold = 1.5;  // no direction is rejected
  // The identity is placed last, so it cannot come out first merely through bank order.
  const std::vector<OperatorEntry> derivatives = {savgol_derivative(5, 2, 1), difference(1), difference(2), identity()};
  const std::vector<uint64_t> kept = active(d, derivatives, o, &scores);
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(kept[0], 3u);
  // Guards the premise of the case: if the identity also had the best score, finding it first
  // would prove nothing about keep_identity.
  EXPECT_NE(zad::order_desc(scores)[0], 3u) << "the identity must not be the best block here";
  // The kept identity counts towards the limit, so with room for one block nothing else gets in.
  o.active_top_m = 1;
  EXPECT_EQ(active(d, derivatives, o), (std::vector<uint64_t>{3}));
  o.active_top_m = -1;  // no limit
  EXPECT_EQ(active(d, derivatives, o).size(), 4u);

  // One block per family: the better of two smoothers.
  o.keep_identity = false;
  o.active_max_per_family = 1;
  const std::vector<uint64_t> capped = active(d, {savgol(5, 2), difference(1), savgol(9, 3)}, o, &scores);
  // The two Savitzky-Golay smoothers share a family and the difference operator belongs to
  // another, so exactly one index other than 1 may remain. A tie goes to the lower index.
  const uint64_t better = scores[0] >= scores[2] ? 0 : 2;
  EXPECT_EQ(std::count_if(capped.begin(), capped.end(), [](uint64_t k) { return k != 1; }), 1);
  EXPECT_TRUE(std::find(capped.begin(), capped.end(), better) != capped.end());

  // Score methods: alignments in [-1, 1] for "kta", the sum of two unit intervals for "blend".
  o.active_max_per_family = 0;
  for (const int32_t method : {1, 2}) {
    o.active_score_method = method;
    // Only the scores matter here, so the returned selection is ignored.
    active(d, derivatives, o, &scores);
    for (const double s : scores) {
      EXPECT_GE(s, method == 1 ? -1.0 : 0.0);
      EXPECT_LE(s, method == 1 ? 1.0 : 2.0);
    }
  }
}

}  // namespace
