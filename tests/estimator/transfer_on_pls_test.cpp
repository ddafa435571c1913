// The calibration-transfer transformers and the OnPLS transformer: outputs equal to the
// direct core fits, their TST1 and OPL1 payloads and the rules their loads apply.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "estimator/fitted_transform.hpp"
#include "estimator/model_rows.hpp"
#include "estimator/on_pls_transformer.hpp"
#include "model_support.hpp"
#include "models/extended/calibration_transfer.hpp"
#include "models/multiblock/on_pls.hpp"
#include "state_block_support.hpp"
#include "state_seeds.hpp"

namespace {

using model_test::Data;
using qmx::estimator::kFittedTag;
using qmx::estimator::kOnPlsStateMessage;
using qmx::estimator::kOnPlsTag;
using state_test::Fields;

// A source/target pair of the same samples: the target a smoothed, scaled, shifted copy.
struct Pair {
  // Row i of both describes the same sample, which is the pairing the transfer fit learns from.
  Data source, target;
};

Pair make_pair(int64_t rows, int64_t cols) {
  Pair p{model_test::make_data(rows, cols, 1, 21), {}};
  // Copying first gives the target the source's shape and its other members; the loop then
  // replaces every X value.
  p.target = p.source;
  for (int64_t i = 0; i < rows; ++i) {
    for (int64_t j = 0; j < cols; ++j) {
      // Read from the source, not from the target being written, so the smoothing does not pile up
      // along a row. Column 0 has no left neighbour and uses itself, which reduces its value to
      // 1.05 times the source.
      const double left = p.source.X[i * cols + (j > 0 ? j - 1 : j)];
      p.target.X[i * cols + j] = 1.05 * (0.7 * p.source.X[i * cols + j] + 0.3 * left) + 0.01 * static_cast<double>(j % 7);
    }
  }
  return p;
}

// Fits a transfer row on X = source and target_domain = target.
estimator_test::EstimatorPtr fit_transfer(const char* id, const estimator_test::Settings& settings, const Pair& p) {
  estimator_test::EstimatorPtr est = estimator_test::make_estimator(id, settings);
  // The fit inputs hold pointers to these two views, so they must stay alive until the fit
  // returns.
  const qmx_matrix_view_t X = p.source.x_view(), T = p.target.x_view();
  qmx_fit_inputs_v1_t in = estimator_test::inputs_for(&X);
  in.target_domain = &T;
  qmx_context_s ctx;
  EXPECT_EQ(qmx_estimator_fit(&ctx, est.get(), &in), QMX_STATUS_OK) << ctx.error;
  return est;
}

TEST(TransferAdapters, OutputsEqualTheCoreApplyAndPayloadsHaveTheirCounts) {
  const Pair p = make_pair(20, 100);
  // Another seed and row count than the pair, so the comparison runs on rows the fit has not seen.
  const Data fresh = model_test::make_data(6, 100, 1, 22);
  qmx_context_s ctx;
  qmx::core::DsResult ds;
  ASSERT_EQ(qmx::core::fit_ds(ctx, p.source.x_view(), p.target.x_view(), ds), QMX_STATUS_OK);
  // The estimator below is made with empty settings, so the 2 passed here has to agree with its
  // default for the two outputs to match bit for bit.
  qmx::core::PdsResult pds;
  ASSERT_EQ(qmx::core::fit_pds(ctx, p.source.x_view(), p.target.x_view(), 2, pds), QMX_STATUS_OK);
  std::vector<double> ds_out, pds_out;
  ASSERT_EQ(qmx::core::apply_ds(ds, fresh.x_view(), ds_out), QMX_STATUS_OK);
  ASSERT_EQ(qmx::core::apply_pds(pds, fresh.x_view(), pds_out), QMX_STATUS_OK);

  const struct {
    // The expected outputs are held by reference, so ds_out and pds_out must outlive the loop over
    // the cases.
    const char* id;
    const std::vector<double>& expected;
    bool bias;
  } cases[] = {{"models.transfer.ds", ds_out, true}, {"models.transfer.pds", pds_out, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const estimator_test::EstimatorPtr est = fit_transfer(c.id, {}, p);
    EXPECT_TRUE(model_test::same_bits(model_test::transform(est.get(), fresh), c.expected));
    const auto blocks = state_test::saved(est.get());
    ASSERT_EQ(blocks.size(), 1u);
    const state_test::Bytes& b = blocks[0].bytes;
    // The payload opens with the width, followed by the element count of the map, 100 x 100 =
    // 10000.
    EXPECT_EQ(state_test::word_at(b, 0), 100);
    EXPECT_EQ(state_test::word_at(b, 8), 10000);
    // The width word and the count word take 16 bytes and the map 80000, so this is offset 80016.
    // A PDS payload ends there; a DS payload goes on with a count of 100 and 800 bytes of bias,
    // 80824 bytes in all.
    const size_t after = 16 + 8 * 10000;
    if (c.bias) {
      EXPECT_EQ(state_test::word_at(b, after), 100);
      EXPECT_EQ(b.size(), after + 8 + 800);
    } else {
      EXPECT_EQ(b.size(), after);
    }
    int32_t index = 0;
    uint64_t caps = 0;
    ASSERT_EQ(qmx_estimator_info(est.get(), &index, &caps), QMX_STATUS_OK);
    EXPECT_EQ(caps, 129u);
  }
}

TEST(TransferAdapters, OutputOfAnotherWidthIsRefusedUntouched) {
  const Pair p = make_pair(10, 8);
  const estimator_test::EstimatorPtr est = fit_transfer("models.transfer.ds", {}, p);
  // The buffer really holds 10 x 7 values, so the view is valid by itself and only disagrees with
  // the fitted width of 8.
  std::vector<double> out(10 * 7, -3.0);
  const qmx_matrix_view_t X = p.source.x_view(), o = estimator_test::rowmajor(out.data(), 10, 7);
  qmx_context_s ctx;
  EXPECT_EQ(qmx_estimator_transform(&ctx, est.get(), &X, &o), QMX_STATUS_SHAPE_MISMATCH);
  for (const double v : out) EXPECT_EQ(v, -3.0);
}

// A 4 x 4 PDS map whose band reaches distance `reach` from the diagonal.
std::vector<double> banded(int reach, double far = 0.25) {
  // Entries matched by neither condition below stay exactly zero, which is what the band rule
  // looks at.
  std::vector<double> T(16, 0.0);
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      const int d = std::abs(r - c);
      // Gives 1 on the diagonal and 0.5 beside it, a band that a half-width of 1 already covers.
      if (d <= 1) T[r * 4 + c] = 1.0 / (1 + d);
      // With reach 2 this sets the four entries (0,2), (1,3), (2,0) and (3,1); with reach 3 only
      // the corners (0,3) and (3,0).
      if (d == reach) T[r * 4 + c] = far;
    }
  }
  return T;
}

TEST(TransferAdapters, Tst1PayloadRules) {
  // Placed outside the band in its case, where the expected message names the non-finite value and
  // not the band, so finiteness is reported ahead of the band rule.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> eye = {1, 0, 0, 1};
  // A valid payload is the width p, p x p map values and, for DS only, p bias values, with nothing
  // after them. Settings belong to each case because the PDS band rule compares the map with
  // window_half_width: the same bytes fail under 1 and pass under 2 and 3. The rule looks at
  // values, so zeros at distance 2 pass under 1.
  const struct {
    const char* name;
    const char* id;
    estimator_test::Settings settings;
    state_test::Bytes bytes;
    qmx_status_t status;
    const char* message;
  } cases[] = {
      {"DS", "models.transfer.ds", {}, Fields().i64(2).f64s(eye).f64s({0.1, 0.2}).bytes(), QMX_STATUS_OK, ""},
      {"DS without bias", "models.transfer.ds", {}, Fields().i64(2).f64s(eye).bytes(), QMX_STATUS_CORRUPT_BUFFER,
       qmx::estimator::kStateMismatch},
      {"DS bias of another count", "models.transfer.ds", {}, Fields().i64(2).f64s(eye).f64s({0.1}).bytes(),
       QMX_STATUS_CORRUPT_BUFFER, qmx::estimator::kStateMismatch},
      {"DS trailing byte", "models.transfer.ds", {},
       [&] {
         // All declared arrays are complete here, so only a check that the payload is used up to
         // its last byte can refuse it.
         auto b = Fields().i64(2).f64s(eye).f64s({0.1, 0.2}).bytes();
         b.push_back(0);
         return b;
       }(),
       QMX_STATUS_CORRUPT_BUFFER, qmx::estimator::kStateMismatch},
      {"PDS with a bias", "models.transfer.pds", {}, Fields().i64(2).f64s(eye).f64s({0.1, 0.2}).bytes(),
       QMX_STATUS_CORRUPT_BUFFER, qmx::estimator::kStateMismatch},
      {"PDS band 2 under half-width 1", "models.transfer.pds", {{"window_half_width", 1}},
       Fields().i64(4).f64s(banded(2)).bytes(), QMX_STATUS_CORRUPT_BUFFER, qmx::estimator::kStateMismatch},
      {"PDS band 2 under half-width 2", "models.transfer.pds", {{"window_half_width", 2}},
       Fields().i64(4).f64s(banded(2)).bytes(), QMX_STATUS_OK, ""},
      {"PDS band 2 under half-width 3", "models.transfer.pds", {{"window_half_width", 3}},
       Fields().i64(4).f64s(banded(2)).bytes(), QMX_STATUS_OK, ""},
      {"PDS band 2 of zeros under half-width 1", "models.transfer.pds", {{"window_half_width", 1}},
       Fields().i64(4).f64s(banded(2, 0.0)).bytes(), QMX_STATUS_OK, ""},
      {"PDS NaN outside the band", "models.transfer.pds", {{"window_half_width", 1}},
       Fields().i64(4).f64s(banded(3, nan)).bytes(), QMX_STATUS_CORRUPT_BUFFER,
       "transformer state does not match the method: 'transform' is not finite"},
      {"width 0", "models.transfer.ds", {}, Fields().i64(0).f64s({}).f64s({}).bytes(), QMX_STATUS_CORRUPT_BUFFER, ""},
      {"width 2^31 + 1", "models.transfer.pds", {}, Fields().i64((int64_t{1} << 31) + 1).bytes(),
       QMX_STATUS_CORRUPT_BUFFER, ""},
      // p x p = 2^62 declared over a one-element array: refused without sizing anything.
      {"width 2^31, one value", "models.transfer.pds", {}, Fields().i64(int64_t{1} << 31).f64s({1.0}).bytes(),
       QMX_STATUS_CORRUPT_BUFFER, qmx::estimator::kStateMismatch},
      {"width 2^31, a count of 2^62 alone", "models.transfer.ds", {},
       Fields().i64(int64_t{1} << 31).count(int64_t{1} << 62).bytes(), QMX_STATUS_CORRUPT_BUFFER,
       qmx::estimator::kStateMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const state_test::Loaded got = state_test::load(c.id, c.settings, kFittedTag, c.bytes);
    EXPECT_EQ(got.status, c.status);
    // The refused widths, 0 and 2^31 + 1, leave the message empty, while a payload that
    // contradicts its width or its settings gets a text.
    EXPECT_EQ(got.message, c.message);
  }
  // The first block is a complete DS payload of width 1, so it is the presence of a second block
  // that is refused, with a message of its own.
  const state_test::Loaded two = state_test::load(
      "models.transfer.ds", {},
      {{kFittedTag, Fields().i64(1).f64s({1}).f64s({0}).bytes()}, {kFittedTag, Fields().i64(1).bytes()}});
  EXPECT_EQ(two.status, QMX_STATUS_CORRUPT_BUFFER);
  EXPECT_EQ(two.message, qmx::estimator::kFittedBlockMessage);
}

// ---- OnPLS -----------------------------------------------------------------------------

// Three blocks over the same rows: a shared latent part plus each block's own.
Data three_blocks(int64_t rows, const std::vector<int64_t>& widths, uint64_t seed) {
  int64_t cols = 0;
  // The sum is the full row width, as the blocks lie side by side in one matrix.
  for (const int64_t w : widths) cols += w;
  Data d = model_test::make_data(rows, cols, 1, seed);
  // A separate stream for the blocks' own parts, so drawing them does not depend on how many
  // numbers make_data used.
  qmx::rng::SplitMix64 rng(seed + 1);
  int64_t start = 0;
  for (const int64_t w : widths) {
    for (int64_t i = 0; i < rows; ++i) {
      // One number per row and block, spread over the block's columns by a sine: a rank-one part
      // the other blocks do not share.
      const double own = rng.next_double() - 0.5;
      for (int64_t j = 0; j < w; ++j) d.X[i * cols + start + j] += own * std::sin(0.3 * static_cast<double>(j + 1));
    }
    // Widths 100, 50 and 30 make the blocks start at columns 0, 100 and 150.
    start += w;
  }
  return d;
}

// Taking widths by value gives the fit inputs a buffer to point at; that pointer is good only
// until this function returns.
estimator_test::EstimatorPtr fit_on_pls(const Data& d, std::vector<int64_t> widths, const estimator_test::Settings& s) {
  estimator_test::EstimatorPtr est = estimator_test::make_estimator("models.multiblock.on_pls", s);
  const qmx_matrix_view_t X = d.x_view(), y = d.y_view();
  qmx_fit_inputs_v1_t in = estimator_test::inputs_for(&X);
  in.y = &y;  // accepted and never read
  in.blocks = widths.data();
  in.n_blocks = static_cast<int64_t>(widths.size());
  qmx_context_s ctx;
  EXPECT_EQ(qmx_estimator_fit(&ctx, est.get(), &in), QMX_STATUS_OK) << ctx.error;
  return est;
}

TEST(OnPlsTransformer, BlockOrderedJointScoresOfTheCoreFit) {
  const std::vector<int64_t> widths = {100, 50, 30};
  const Data d = three_blocks(25, widths, 31);
  const Data fresh = three_blocks(7, widths, 41);
  const estimator_test::EstimatorPtr est =
      fit_on_pls(d, widths, {{"n_joint", 2}, estimator_test::ints("n_unique_per_block", {1, 0, 2})});
  int64_t width = 0, n_in = 0;
  ASSERT_EQ(qmx_estimator_transform_cols(est.get(), &width), QMX_STATUS_OK);
  ASSERT_EQ(qmx_estimator_n_features_in(est.get(), &n_in), QMX_STATUS_OK);
  // Three blocks times 2 joint components. The unique counts {1, 0, 2} add no output columns; they
  // vary so that a block without a unique part is covered too.
  EXPECT_EQ(width, 6);
  // The estimator counts the columns of all blocks together: 100 + 50 + 30.
  EXPECT_EQ(n_in, 180);

  qmx_context_s ctx;
  qmx::core::OnPlsResult direct;
  // The reference fit must get the same block split, joint count and unique counts as the
  // estimator, because the scores are compared without a tolerance.
  ASSERT_EQ(qmx::core::fit_on_pls(ctx, qmx::core::Config{},
                                  qmx::estimator::block_views(d.x_view(), widths), 2, {1, 0, 2}, direct),
            QMX_STATUS_OK);
  std::vector<std::vector<double>> scores;
  ASSERT_EQ(qmx::core::on_pls_joint_scores(ctx, direct, qmx::estimator::block_views(fresh.x_view(), widths), scores),
            QMX_STATUS_OK);
  const std::vector<double> got = model_test::transform(est.get(), fresh);
  ASSERT_EQ(got.size(), 7u * 6u);
  for (int64_t r = 0; r < 7; ++r) {
    for (int64_t b = 0; b < 3; ++b) {
      // Each output row lists the blocks in order, with the joint components inside each block.
      // Row 1, block 2, component 1 is got[6 + 4 + 1] = got[11], compared with scores[2][3].
      for (int64_t j = 0; j < 2; ++j) EXPECT_EQ(got[r * 6 + b * 2 + j], scores[b][r * 2 + j]) << r << " " << b << " " << j;
    }
  }
}

// An OPL1 payload of two blocks of widths 3 and 2 under n_joint 1 and n_unique {1, 1}:
// `k0` unique weight components in block 0, block 1's unique loadings `u1_loadings` long.
state_test::Bytes opl1(std::vector<int64_t> widths, int64_t k0, size_t u1_loadings) {
  // Writes the widths, then five counted arrays per block. For widths {3, 2} with k0 = 1 and
  // u1_loadings = 2 that is 24 bytes of widths, 5 x 32 for block 0 and 5 x 24 for block 1, 304
  // bytes in all.
  Fields f;
  f.i64s(widths);
  for (size_t b = 0; b < widths.size(); ++b) {
    const auto p = static_cast<size_t>(widths[b]);
    f.f64s(std::vector<double>(p, 0.1));
    // k0 = 0 still writes a count word, followed by no elements, so the arrays after it keep their
    // places.
    f.f64s(std::vector<double>(b == 0 ? p * static_cast<size_t>(k0) : p, 0.2));
    // Only block 1 can be given a wrong length; the other blocks get one loading per column, right
    // for a unique count of 1.
    f.f64s(std::vector<double>(b == 1 ? u1_loadings : p, 0.3));
    f.f64s(std::vector<double>(p, 0.4));
    f.f64s(std::vector<double>(p, 0.5));
  }
  return f.bytes();
}

TEST(OnPlsTransformer, Opl1PayloadRules) {
  const estimator_test::Settings two = {{"n_joint", 1}, estimator_test::ints("n_unique_per_block", {1, 1})};
  const estimator_test::Settings three = {{"n_joint", 1}, estimator_test::ints("n_unique_per_block", {1, 1, 1})};
  const estimator_test::Settings one = {{"n_joint", 1}, estimator_test::ints("n_unique_per_block", {1})};
  // The unique weights may hold fewer components than asked but not more, while the unique
  // loadings must fill width x asked count: block 1 needs 2 and is refused with 3. The number of
  // widths has to equal the number of unique counts, and a single block is refused even when the
  // two agree.
  const struct {
    const char* name;
    estimator_test::Settings settings;
    state_test::Bytes bytes;
    qmx_status_t status;
  } cases[] = {
      {"two blocks", two, opl1({3, 2}, 1, 2), QMX_STATUS_OK},
      {"fewer unique weight components than asked", two, opl1({3, 2}, 0, 2), QMX_STATUS_OK},
      {"more unique weight components than asked", two, opl1({3, 2}, 2, 2), QMX_STATUS_CORRUPT_BUFFER},
      {"unique loadings of another size", two, opl1({3, 2}, 1, 3), QMX_STATUS_CORRUPT_BUFFER},
      {"three widths under two unique counts", two, opl1({3, 2, 2}, 1, 2), QMX_STATUS_CORRUPT_BUFFER},
      {"two widths under three unique counts", three, opl1({3, 2}, 1, 2), QMX_STATUS_CORRUPT_BUFFER},
      {"one block", one, opl1({3}, 1, 2), QMX_STATUS_CORRUPT_BUFFER},
      {"width 0", two, opl1({0, 2}, 1, 2), QMX_STATUS_CORRUPT_BUFFER},
      {"trailing byte", two,
       [] {
         // Starts from the accepted payload of the first case, so the extra byte is the only
         // difference.
         auto b = opl1({3, 2}, 1, 2);
         b.push_back(1);
         return b;
       }(),
       QMX_STATUS_CORRUPT_BUFFER},
      {"unique count beyond int32", {{"n_joint", 1}, estimator_test::ints("n_unique_per_block", {1, 4294967296.0})},
       opl1({3, 2}, 1, 2), QMX_STATUS_CORRUPT_BUFFER},
      // p_b x u_b of 2^31 x 2^31 from a few bytes: refused without sizing anything.
      {"width 2^31 over short arrays", {{"n_joint", 1}, estimator_test::ints("n_unique_per_block", {1 << 30, 1})},
       Fields().i64s({int64_t{1} << 31, 2}).count(int64_t{1} << 31).bytes(), QMX_STATUS_CORRUPT_BUFFER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const state_test::Loaded got = state_test::load("models.multiblock.on_pls", c.settings, kOnPlsTag, c.bytes);
    EXPECT_EQ(got.status, c.status);
    // Unlike the TST1 loads, the refusals here share a single message, whichever rule was broken.
    EXPECT_EQ(got.message, c.status == QMX_STATUS_OK ? "" : kOnPlsStateMessage);
    // On success 3 + 2 = 5 input columns and 2 blocks x 1 joint component = 2 outputs. A refused
    // load must leave both at 0, with no half-loaded widths behind.
    EXPECT_EQ(got.adapter->n_features_in(), c.status == QMX_STATUS_OK ? 5 : 0);
    EXPECT_EQ(got.adapter->transform_cols(), c.status == QMX_STATUS_OK ? 2 : 0);
  }
  // The bytes are those of the accepted case, so the tag alone causes the refusal.
  const state_test::Loaded tag = state_test::load("models.multiblock.on_pls", two, kFittedTag, opl1({3, 2}, 1, 2));
  EXPECT_EQ(tag.status, QMX_STATUS_CORRUPT_BUFFER);
  EXPECT_EQ(tag.message, kOnPlsStateMessage);
}

// The stored DS, PDS and OnPLS seeds load; none of their fits leaves a NaN or an infinity,
// so one in a field (one per seed below) is refused naming it.
TEST(TransferAdapters, StoredStatesAndNonFiniteFields) {
  // The rows checked next look seeds up by name, and a name missing from this list throws and
  // fails the test.
  const std::vector<state_seeds::CaseSeed> transfer =
      state_seeds::case_seeds("estimator_state_decode", estimator_state::cases(), "TST1");
  // The paths follow the payload order: "w[" passes the width word into the map, and "wa[" passes
  // the width and the whole map to reach the bias.
  state_seeds::check_seeds(transfer, {{"ds", "wa[", "bias"}, {"pds", "w[", "transform"}},
                           qmx::estimator::kTransformerStateMismatch);
  // The block widths, then per block x_mean, the unique weights and loadings, the joint ones.
  state_seeds::check_seeds(state_seeds::case_seeds("estimator_state_decode", estimator_state::cases(), "OPL1"),
                           {{"on_pls", "aaaa[", "joint_weights"}}, kOnPlsStateMessage);
}

}  // namespace
