// Band and channel augmenters against NumPy/SciPy expressions over the same PCG64 draws
// (scipy.ndimage.correlate1d for the blurs; tests/fixtures/gen_augmenters.py), their edge
// cases, the sizes they refuse and their failures.
#include "augmentation/bands.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "augmentation/aug_test_support.hpp"
#include "augmentation/draws.hpp"
#include "fixtures/augmenters_ref.hpp"
#include "support/alloc_failure.hpp"

namespace {

namespace F = fixtures::augmenters;
using aug_test::run_typed;
using aug_test::vec;

// Every matrix taken from the fixtures is R x C, stored flat with N values. The product is formed
// in int64_t and cast once, so vec and the comparisons get a size_t length.
constexpr int64_t R = F::kRows;
constexpr int64_t C = F::kCols;
constexpr size_t N = static_cast<size_t>(R * C);

// Every case seeds its generator with F::kSeed and passes its parameters as literals. The expected
// arrays hold results for exactly those draws, so changing a seed or a parameter here calls for
// new reference values too.
TEST(Bands, MatchNumPy) {
  const std::vector<double> X = vec(F::kX, N);
  const std::vector<double> Xnan = vec(F::kXWithNaN, N);
  struct Case {
    const char* what;
    std::function<qmx_status_t(std::vector<double>*)> run;
    const double* expected;
    double tolerance;  // 0: bit for bit
  };
  // Builds one case from a scope and a probability. Both are captured by value, because the
  // closure runs later from the table, after this call has returned. X is captured by reference
  // and outlives the table.
  const auto dead_band = [&](int scope, double probability) {
    return [&X, scope, probability](std::vector<double>* out) {
      return run_typed(
          F::kSeed,
          [=](auto** h, qmx_rng_pcg64* g) {
            return qmx_augmentation_dead_band_create(h, g, 2, 3, 6, 0.1, probability, scope);
          },
          qmx_augmentation_dead_band_apply, qmx_augmentation_dead_band_destroy, X, R, C, out);
    };
  };
  // Mode 0 zeroes the band and mode 1 interpolates across it, as the two table entries pair them
  // with their expected arrays. The remaining parameters are the same for both, so the two cases
  // differ in the fill and not in the settings.
  const auto band_mask = [&](int mode) {
    return [&X, mode](std::vector<double>* out) {
      return run_typed(
          F::kSeed,
          [=](auto** h, qmx_rng_pcg64* g) { return qmx_augmentation_band_mask_create(h, g, 1, 3, 2, 7, mode); },
          qmx_augmentation_band_mask_apply, qmx_augmentation_band_mask_destroy, X, R, C, out);
    };
  };
  // The mode has the same meaning as for the band mask: 0 writes zeros and 1 interpolates. Both
  // cases use the dropout probability 0.3.
  const auto dropout = [&](int mode) {
    return [&X, mode](std::vector<double>* out) {
      return run_typed(
          F::kSeed,
          [=](auto** h, qmx_rng_pcg64* g) { return qmx_augmentation_channel_dropout_create(h, g, 0.3, mode); },
          qmx_augmentation_channel_dropout_apply, qmx_augmentation_channel_dropout_destroy, X, R, C, out);
    };
  };
  // A tolerance of 0.0 asks for identical bits. Interpolated dropout is allowed 1e-15 and the two
  // blurs 1e-14; the other entries must match exactly, so even a harmless-looking reordering of
  // their arithmetic can fail here.
  const Case cases[] = {
      {"dead band per row", dead_band(0, 0.7), F::kDeadBandPerRow, 0.0},
      {"dead band per call", dead_band(1, 0.9), F::kDeadBandPerCall, 0.0},
      {"band mask, zero", band_mask(0), F::kBandMaskZero, 0.0},
      {"band mask, interp", band_mask(1), F::kBandMaskInterp, 0.0},
      {"band perturb",
       [&](auto* out) {
         return run_typed(
             F::kSeed,
             [](auto** h, qmx_rng_pcg64* g) {
               return qmx_augmentation_band_perturb_create(h, g, 2, 3, 9, 0.7, 1.4, -0.2, 0.3);
             },
             qmx_augmentation_band_perturb_apply, qmx_augmentation_band_perturb_destroy, X, R, C, out);
       },
       F::kBandPerturb, 0.0},
      {"dropout, zero", dropout(0), F::kDropoutZero, 0.0},
      {"dropout, interp", dropout(1), F::kDropoutInterp, 1e-15},
      {"gauss jitter, even width 8",
       [&](auto* out) {
         // The last argument is an even kernel width, 8. BlurWidthsAndInPlace checks the related
         // rule that an even width gives the same output as the next odd one.
         return run_typed(
             F::kSeed,
             [](auto** h, qmx_rng_pcg64* g) { return qmx_augmentation_gauss_jitter_create(h, g, 0.8, 2.5, 8); },
             qmx_augmentation_gauss_jitter_apply, qmx_augmentation_gauss_jitter_destroy, X, R, C, out);
       },
       F::kGaussJitter, 1e-14},
      {"unsharp mask",
       [&](auto* out) {
         return run_typed(
             F::kSeed,
             [](auto** h, qmx_rng_pcg64* g) { return qmx_augmentation_unsharp_mask_create(h, g, 0.2, 1.5, 1.5, 7); },
             qmx_augmentation_unsharp_mask_apply, qmx_augmentation_unsharp_mask_destroy, X, R, C, out);
       },
       F::kUnsharpMask, 1e-14},
      {"local clip, a NaN in row 1",
       [&](auto* out) {
         // This case reads Xnan in place of X, so the percentile and the clipping have to deal
         // with a NaN inside a row and still match the reference bit for bit.
         return run_typed(
             F::kSeed, [](auto** h, qmx_rng_pcg64* g) { return qmx_augmentation_local_clip_create(h, g, 3, 4, 12); },
             qmx_augmentation_local_clip_apply, qmx_augmentation_local_clip_destroy, Xnan, R, C, out);
       },
       F::kLocalClip, 0.0},
  };
  for (const Case& c : cases) {
    std::vector<double> out;
    ASSERT_EQ(c.run(&out), QMX_STATUS_OK) << c.what;
    // The table stores the literal 0.0, so this exact comparison is reliable as a switch between
    // the two kinds of check.
    if (c.tolerance == 0.0) {
      aug_test::expect_bits(out, c.expected, N, c.what);
    } else {
      aug_test::expect_close(out, c.expected, N, c.tolerance, c.what);
    }
  }
}

// Parameters that leave X as it was, and what each still draws.
TEST(Bands, IdentityParametersStillDraw) {
  const std::vector<double> X = vec(F::kX, N);
  // Run also hands back the engine as it stands after the apply, and drew judges that position.
  // Output equal to X is not enough: skipping a draw would shift the results of whatever uses the
  // generator next.
  struct Case {
    const char* what;
    std::function<qmx_status_t(std::vector<double>*, qmx_pcg64_engine*)> run;
    std::function<bool(const qmx_pcg64_engine&)> drew;
  };
  // The expected position is that of an engine seeded with 11 after n doubles, each taking one
  // 64-bit output. The seed is fixed here, so the runs in the table must use 11 as well.
  const auto words = [](int64_t n) {  // n 64-bit outputs
    return [n](const qmx_pcg64_engine& g) { return aug_test::same_position(g, aug_test::after_doubles(11, n)); };
  };
  const Case cases[] = {
      {"dead band probability 0, per row: one uniform per row",
       [&](auto* out, auto* after) {
         // With scope 0 each row makes its own decision. A uniform is drawn even though
         // probability 0 can never accept it, and no band draws follow, which leaves R words in
         // total.
         return run_typed(
             11,
             [](auto** h, qmx_rng_pcg64* g) { return qmx_augmentation_dead_band_create(h, g, 3, 2, 4, 1.0, 0.0, 0); },
             qmx_augmentation_dead_band_apply, qmx_augmentation_dead_band_destroy, X, R, C, out, after);
       },
       words(R)},
      {"dead band probability 0, per call: one uniform",
       [&](auto* out, auto* after) {
         // With scope 1 a single decision covers the whole matrix, so one word is used whatever
         // the number of rows.
         return run_typed(
             11,
             [](auto** h, qmx_rng_pcg64* g) { return qmx_augmentation_dead_band_create(h, g, 3, 2, 4, 1.0, 0.0, 1); },
             qmx_augmentation_dead_band_apply, qmx_augmentation_dead_band_destroy, X, R, C, out, after);
       },
       words(1)},
      {"band mask of half-width 0: every count, centre and width still drawn",
       [&](auto* out, auto* after) {
         // The width range is half-open, so 1 to 2 yields width 1, and its integer half is 0: the
         // band from centre - 0 to centre + 0 is empty. For 5 rows the draws would take 3 words
         // for the counts, 5 for the centres and 5 for the widths, 13 in all.
         return run_typed(
             11, [](auto** h, qmx_rng_pcg64* g) { return qmx_augmentation_band_mask_create(h, g, 2, 2, 1, 2, 0); },
             qmx_augmentation_band_mask_apply, qmx_augmentation_band_mask_destroy, X, R, C, out, after);
       },
       // R counts, then 2R centres, then 2R widths, each array from fresh words (halves).
       words((R + 1) / 2 + R + R)},
      {"dropout 0: one uniform per element",
       [&](auto* out, auto* after) {
         // The interpolating mode is chosen on purpose with probability 0: nothing is dropped, so
         // there is nothing to bridge, yet R * C uniforms are still used.
         return run_typed(
             11, [](auto** h, qmx_rng_pcg64* g) { return qmx_augmentation_channel_dropout_create(h, g, 0.0, 1); },
             qmx_augmentation_channel_dropout_apply, qmx_augmentation_channel_dropout_destroy, X, R, C, out, after);
       },
       words(R * C)},
      {"dropout 1, interp: no support left",
       [&](auto* out, auto* after) {
         // With probability 1 each uniform, being below 1, drops its element. No kept column
         // remains to interpolate from, and the expected result is then the row as it was, not
         // zeros.
         return run_typed(
             11, [](auto** h, qmx_rng_pcg64* g) { return qmx_augmentation_channel_dropout_create(h, g, 1.0, 1); },
             qmx_augmentation_channel_dropout_apply, qmx_augmentation_channel_dropout_destroy, X, R, C, out, after);
       },
       words(R * C)},
      {"unsharp amounts 0: one uniform per row",
       [&](auto* out, auto* after) {
         // Both bounds of the amount are 0, so the drawn amount is 0 for each row and the
         // sharpening term vanishes, but the draw itself still happens.
         return run_typed(
             11,
             [](auto** h, qmx_rng_pcg64* g) { return qmx_augmentation_unsharp_mask_create(h, g, 0.0, 0.0, 2.0, 5); },
             qmx_augmentation_unsharp_mask_apply, qmx_augmentation_unsharp_mask_destroy, X, R, C, out, after);
       },
       words(R)},
      {"band perturb gain 1, offset 0",
       [&](auto* out, auto* after) {
         // The band count is fixed at 2, so no counts are drawn. The 2R centres and 2R widths take
         // half a word each, R words per array, while the 2R gains and 2R offsets take a full word
         // each. For 5 rows that is 5 + 5 + 10 + 10 = 30 words.
         return run_typed(
             11,
             [](auto** h, qmx_rng_pcg64* g) {
               return qmx_augmentation_band_perturb_create(h, g, 2, 2, 5, 1.0, 1.0, 0.0, 0.0);
             },
             qmx_augmentation_band_perturb_apply, qmx_augmentation_band_perturb_destroy, X, R, C, out, after);
       },
       words(R + R + 2 * R + 2 * R)},
  };
  for (const Case& c : cases) {
    std::vector<double> out;
    // A fresh engine for each case, so a position left by the previous one cannot satisfy the
    // check.
    qmx_pcg64_engine after{};
    ASSERT_EQ(c.run(&out, &after), QMX_STATUS_OK) << c.what;
    // Compared by bits, so an implementation that computes its way back to X with a rounding error
    // does not pass as an identity.
    aug_test::expect_bits(out, X.data(), N, c.what);
    EXPECT_TRUE(c.drew(after)) << c.what;
  }
}

TEST(Bands, DeadBandPlacement) {
  // A band narrower than the row never reaches the last column.
  const int64_t rows = 400, cols = 12;
  std::vector<double> x(rows * cols, 5.0), out(rows * cols);
  // The state constructor takes the scope as its fourth argument, while the typed create takes it
  // last. The largest width is 11 in a row of 12 columns: such a band has to start at column 0 to
  // leave column 11 alone.
  auto* narrow = qmx_aug_dead_band_state_new(3, 1, 11, 0, 1.0, 1.0);
  qmx_pcg64_engine g = aug_test::seeded(3);
  ASSERT_EQ(qmx_aug_dead_band_apply_impl(narrow, &g, x.data(), rows, cols, out.data()), QMX_STATUS_OK);
  // Counts the rows whose first column changed. Without it the check on the last column would also
  // pass if no band were placed at all.
  int64_t touched = 0;
  for (int64_t i = 0; i < rows; ++i) {
    EXPECT_EQ(out[i * cols + cols - 1], 5.0) << "row " << i;
    touched += out[i * cols] != 5.0;
  }
  EXPECT_GT(touched, 0);
  // Per call, a band wider than the row (up to the largest int32 width) fills every value.
  for (const int32_t width : {20, INT32_MAX}) {
    // Scope 1 with equal width bounds fixes the width. At INT32_MAX, start + width no longer fits
    // in 32 bits for any start above 0, so the band's end has to be computed in a wider type or
    // clipped first.
    auto* wide = qmx_aug_dead_band_state_new(1, width, width, 1, 1.0, 1.0);
    std::vector<double> small(3 * 4, 5.0), res(12);
    qmx_pcg64_engine h = aug_test::seeded(4);
    ASSERT_EQ(qmx_aug_dead_band_apply_impl(wide, &h, small.data(), 3, 4, res.data()), QMX_STATUS_OK);
    // An exact inequality is enough, as the seed is fixed and the values are therefore the same on
    // each run.
    for (double v : res) EXPECT_NE(v, 5.0) << width;
    qmx_aug_dead_band_state_free(wide);
  }
  qmx_aug_dead_band_state_free(narrow);
}

TEST(Bands, MaskBridgeFromTheRowStart) {
  EXPECT_EQ(qmx_aug_band_mask_state_new(nullptr, 1, 1, 4, 5, 1), nullptr);  // a null engine
  // One band of width 4 per row: count randint(1, 2), then centre randint(0, 8) after a
  // reset. A centre below 3 starts the band at column 0, whose left value is out[0] itself.
  for (uint64_t seed = 1;; ++seed) {
    // A second engine replays the draws to learn the centre in advance. The order must follow the
    // kernel: reset, count, reset, centre. Bounded draws use half words, so without the second
    // reset the centre would come from the unused half of the count's word.
    qmx_pcg64_engine h = aug_test::seeded(seed);
    qmx_aug_randint_state s{};
    qmx_aug_randint_state_reset(&s, &h);
    qmx_aug_randint(&s, 1, 2);
    qmx_aug_randint_state_reset(&s, &h);
    const auto c = static_cast<int64_t>(qmx_aug_randint(&s, 0, 8));
    // The width is 4, so the band begins at centre - 2. Centres 0, 1 and 2 give a start at or
    // before column 0, while centre 3 would start at column 1 and have a true left neighbour.
    if (c >= 3) continue;
    // The same seed again, so the mask makes the draws just replayed. The apply call takes no
    // engine: the state draws from the one it was built with, and g must therefore outlive it.
    qmx_pcg64_engine g = aug_test::seeded(seed);
    auto* mask = qmx_aug_band_mask_state_new(&g, 1, 1, 4, 5, 1);
    std::vector<double> x = {10, 20, 30, 40, 50, 60, 70, 80}, out(8);
    ASSERT_EQ(qmx_aug_band_mask_state_apply(mask, x.data(), 1, 8, out.data()), QMX_STATUS_OK);
    qmx_aug_band_mask_state_free(mask);
    // End is the first column after the band and gives the right support. For centre 1 the band is
    // columns 0 to 2, end is 3 and the step is (40 - 10) / 4 = 7.5, so the outputs are 17.5, 25
    // and 32.5, followed by the original 40.
    const int64_t end = c + 2;
    const double step = (x[end] - x[0]) / static_cast<double>(end + 1);
    for (int64_t j = 0; j < 8; ++j) {
      // Column 0 is both the left support and part of the band, so its original value has to be
      // read before it is overwritten. The comparison is exact, and the expression keeps the order
      // multiply, then add.
      EXPECT_EQ(out[j], j < end ? static_cast<double>(j + 1) * step + x[0] : x[j])
          << "centre " << c << ", column " << j;
    }
    break;
  }
}

TEST(Bands, LocalClipPercentile) {
  // One region covering two values: their 90th percentile by linear interpolation is
  // 0.9 (larger - smaller) + smaller, as numpy.percentile gives. Regions are drawn as centre
  // randint(0, 2) then width randint(2, 3) = 2, so the band is [c - 1, c + 1) clipped to the
  // row; find a seed whose centre is 1.
  for (uint64_t seed = 1;; ++seed) {
    qmx_pcg64_engine g = aug_test::seeded(seed);
    // One region, with width 2 as the one value in the half-open range 2 to 3.
    auto* clip = qmx_aug_local_clip_state_new(&g, 1, 2, 3);
    std::vector<double> x = {3.0, 8.0}, out(2);
    ASSERT_EQ(qmx_aug_local_clip_state_apply(clip, x.data(), 1, 2, out.data()), QMX_STATUS_OK);
    qmx_aug_local_clip_state_free(clip);
    // A changed second value shows that the centre was 1 and the band covered both columns. With
    // centre 0 the band is clipped to column 0, whose percentile is its own value, so nothing
    // changes and the next seed is tried.
    if (out[1] != 8.0) {
      EXPECT_EQ(out[0], 3.0);
      // 0.9 * (8 - 3) + 3 = 7.5. As 0.9 has no exact binary form, the check allows a few units in
      // the last place; the smaller value lies below the limit and must stay exactly 3.
      EXPECT_DOUBLE_EQ(out[1], 7.5);
      break;
    }
    // Reached when a seed did not give centre 1. It ends the search with a failure at seed 50, so
    // a kernel that stops clipping cannot keep the loop running.
    ASSERT_LT(seed, 50u);
  }
  // A row of NaN only: every comparison is false, nothing changes, and the sort stays defined.
  qmx_pcg64_engine g = aug_test::seeded(2);
  auto* clip = qmx_aug_local_clip_state_new(&g, 4, 3, 9);
  std::vector<double> nan_row(16, std::nan("")), out(16);
  ASSERT_EQ(qmx_aug_local_clip_state_apply(clip, nan_row.data(), 1, 16, out.data()), QMX_STATUS_OK);
  // Tested with isnan because NaN compares unequal to itself, so an equality check against the
  // input would fail.
  for (double v : out) EXPECT_TRUE(std::isnan(v));
  qmx_aug_local_clip_state_free(clip);
}

TEST(Bands, BlurWidthsAndInPlace) {
  const std::vector<double> X = vec(F::kX, N);
  std::vector<double> even, odd;
  // Both runs use seed 6 and the same deviation bounds and differ in the width alone, 10 against
  // 11. Equal output means that the even width is raised to the next odd one, which gives the
  // kernel a centre.
  ASSERT_EQ(run_typed(
                6, [](auto** h, qmx_rng_pcg64* g) { return qmx_augmentation_gauss_jitter_create(h, g, 1.0, 3.0, 10); },
                qmx_augmentation_gauss_jitter_apply, qmx_augmentation_gauss_jitter_destroy, X, R, C, &even),
            QMX_STATUS_OK);
  ASSERT_EQ(run_typed(
                6, [](auto** h, qmx_rng_pcg64* g) { return qmx_augmentation_gauss_jitter_create(h, g, 1.0, 3.0, 11); },
                qmx_augmentation_gauss_jitter_apply, qmx_augmentation_gauss_jitter_destroy, X, R, C, &odd),
            QMX_STATUS_OK);
  EXPECT_EQ(even, odd);
  // Out = X gives the same as a separate output, for both blurs.
  std::vector<double> io = X, separate;
  // One create serves the in-place and the separate run, so parameters and seed agree and the
  // buffers are the one difference. A blur reads neighbours on both sides: if it wrote straight
  // into the row it reads, later columns would use values already blurred.
  auto jitter = [](auto** h, qmx_rng_pcg64* g) { return qmx_augmentation_gauss_jitter_create(h, g, 1.0, 3.0, 5); };
  ASSERT_EQ(aug_test::run_typed_in_place(6, jitter, qmx_augmentation_gauss_jitter_apply,
                                         qmx_augmentation_gauss_jitter_destroy, R, C, &io),
            QMX_STATUS_OK);
  ASSERT_EQ(run_typed(6, jitter, qmx_augmentation_gauss_jitter_apply, qmx_augmentation_gauss_jitter_destroy, X, R, C,
                      &separate),
            QMX_STATUS_OK);
  EXPECT_EQ(io, separate);
  // At this point io holds the blurred spectra. It must be X again, or the in-place run would
  // sharpen a different input from the separate one.
  io = X;
  auto sharpen = [](auto** h, qmx_rng_pcg64* g) {
    return qmx_augmentation_unsharp_mask_create(h, g, 0.5, 1.0, 1.0, 5);
  };
  ASSERT_EQ(aug_test::run_typed_in_place(6, sharpen, qmx_augmentation_unsharp_mask_apply,
                                         qmx_augmentation_unsharp_mask_destroy, R, C, &io),
            QMX_STATUS_OK);
  ASSERT_EQ(run_typed(6, sharpen, qmx_augmentation_unsharp_mask_apply, qmx_augmentation_unsharp_mask_destroy, X, R, C,
                      &separate),
            QMX_STATUS_OK);
  EXPECT_EQ(io, separate);
}

// rows x bands tables too large to size are refused before X is read or anything drawn:
// 2^52 rows of one column over a one-value buffer, with the most bands a row may ask for.
TEST(Bands, DrawTablesTooLargeAreRefused) {
  // 2^52 * 4096 is 2^64, which wraps to 0 in 64 bits: an unchecked product would look like an
  // empty table. The matrix of 2^52 rows and one column has a count that fits, so the refusal has
  // to come from the table size.
  const int64_t rows = int64_t{1} << 52;
  // The buffers hold one value each although the calls claim 2^52 rows. Reading or writing past
  // the first row would leave them, so the size check has to come before any pass over the data.
  double one = 1.0, out = 0.0;
  qmx_pcg64_engine g = aug_test::seeded(1);
  auto* mask = qmx_aug_band_mask_state_new(&g, 0, 4096, 0, 2, 0);
  auto* perturb = qmx_aug_band_perturb_state_new(&g, 4096, 0, 2, 1.0, 1.0, 0.0, 0.0);
  auto* clip = qmx_aug_local_clip_state_new(&g, 4096, 0, 2);
  EXPECT_EQ(qmx_aug_band_mask_state_apply(mask, &one, rows, 1, &out), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(qmx_aug_band_perturb_state_apply(perturb, &one, rows, 1, &out), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(qmx_aug_local_clip_state_apply(clip, &one, rows, 1, &out), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(out, 0.0);
  // The three states share g, so this one comparison with a new engine of the same seed shows that
  // none of them drew before refusing.
  EXPECT_TRUE(aug_test::same_position(g, aug_test::seeded(1)));
  // The same through the typed interface.
  qmx_augmentation_band_mask_s* h = nullptr;
  // Create succeeds with 4096 bands, because the number of rows is known only at apply.
  ASSERT_EQ(qmx_augmentation_band_mask_create(&h, &g, 0, 4096, 0, 2, 0), QMX_STATUS_OK);
  // Both strides are 1, which is contiguous for a single column, so the view's layout gives no
  // other reason for a refusal.
  const qmx_matrix_view_t xv{&one, rows, 1, 1, 1, QMX_DTYPE_F64, 0};
  const qmx_matrix_view_t ov{&out, rows, 1, 1, 1, QMX_DTYPE_F64, 0};
  EXPECT_EQ(qmx_augmentation_band_mask_apply(h, xv, ov), QMX_STATUS_INVALID_ARGUMENT);
  qmx_augmentation_band_mask_destroy(h);
  qmx_aug_band_mask_state_free(mask);
  qmx_aug_band_perturb_state_free(perturb);
  qmx_aug_local_clip_state_free(clip);
}

TEST(Bands, KernelChecksAndAllocationFailures) {
  qmx_pcg64_engine g = aug_test::seeded(1);
  // The dead band state is built without an engine and receives one on each apply. The other six
  // are given g here and draw from it, so the position of g can be checked for all seven.
  auto* dead = qmx_aug_dead_band_state_new(2, 2, 3, 0, 0.1, 1.0);
  auto* mask = qmx_aug_band_mask_state_new(&g, 1, 2, 1, 3, 1);
  auto* perturb = qmx_aug_band_perturb_state_new(&g, 2, 1, 3, 0.5, 1.5, 0.0, 1.0);
  auto* dropout = qmx_aug_channel_dropout_state_new(&g, 1, 0.5);
  auto* jitter = qmx_aug_gauss_jitter_state_new(&g, 5, 1.0, 2.0);
  auto* clip = qmx_aug_local_clip_state_new(&g, 2, 1, 3);
  auto* unsharp = qmx_aug_unsharp_mask_state_new(&g, 5, 0.5, 1.0, 1.0);
  ASSERT_TRUE(dead && mask && perturb && dropout && jitter && clip && unsharp);
  using Kernel = std::function<qmx_status_t(bool, const double*, int64_t, int64_t, double*)>;
  // Puts the kernels behind one signature. The bool replaces the state by null, so the same
  // sequence of calls can test each null argument in turn.
  struct Entry {
    const char* what;
    bool copies;  // starts from a copy of X, also for an empty matrix
    Kernel kernel;
  };
  const Entry kernels[] = {
      {"dead band", true,
       [&](bool ns, auto* x, int64_t r, int64_t c, auto* o) {
         return qmx_aug_dead_band_apply_impl(ns ? nullptr : dead, &g, x, r, c, o);
       }},
      {"band mask", true,
       [&](bool ns, auto* x, int64_t r, int64_t c, auto* o) {
         return qmx_aug_band_mask_state_apply(ns ? nullptr : mask, x, r, c, o);
       }},
      {"band perturb", true,
       [&](bool ns, auto* x, int64_t r, int64_t c, auto* o) {
         return qmx_aug_band_perturb_state_apply(ns ? nullptr : perturb, x, r, c, o);
       }},
      {"dropout", true,
       [&](bool ns, auto* x, int64_t r, int64_t c, auto* o) {
         return qmx_aug_channel_dropout_state_apply(ns ? nullptr : dropout, x, r, c, o);
       }},
      {"gauss jitter", false,
       [&](bool ns, auto* x, int64_t r, int64_t c, auto* o) {
         return qmx_aug_gauss_jitter_state_apply(ns ? nullptr : jitter, x, r, c, o);
       }},
      {"local clip", true,
       [&](bool ns, auto* x, int64_t r, int64_t c, auto* o) {
         return qmx_aug_local_clip_state_apply(ns ? nullptr : clip, x, r, c, o);
       }},
      {"unsharp mask", false,
       [&](bool ns, auto* x, int64_t r, int64_t c, auto* o) {
         return qmx_aug_unsharp_mask_state_apply(ns ? nullptr : unsharp, x, r, c, o);
       }},
  };
  const std::vector<double> x = {1, 2, 3, 4, 5, 6, 7, 8};
  for (const auto& [what, copies, kernel] : kernels) {
    SCOPED_TRACE(what);
    // A copy by value, which keeps the position as it was before this kernel's calls.
    const qmx_pcg64_engine start = g;
    std::vector<double> out(8, -1.0);
    EXPECT_EQ(kernel(true, x.data(), 2, 4, out.data()), QMX_STATUS_NULL_POINTER);
    EXPECT_EQ(kernel(false, nullptr, 2, 4, out.data()), QMX_STATUS_NULL_POINTER);
    EXPECT_EQ(kernel(false, x.data(), 2, 4, nullptr), QMX_STATUS_NULL_POINTER);
    // A negative row count is an invalid argument, whereas zero columns in the next call count as
    // an empty matrix and succeed.
    EXPECT_EQ(kernel(false, x.data(), -2, 4, out.data()), QMX_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(kernel(false, x.data(), 2, 0, out.data()), QMX_STATUS_OK);
    // Covers the five calls above together: neither the refusals nor the empty matrix may write to
    // out.
    EXPECT_EQ(out, std::vector<double>(8, -1.0));
    EXPECT_TRUE(aug_test::same_position(g, start));
    // With no allocation to fail, the call below would succeed for this kernel and the expected
    // status would be wrong.
    if (std::string(what) == "dead band") continue;  // draws straight into the bands: no scratch
    {
      // The braces end the forced failure before the checks below, which build vectors and need
      // working allocation.
      qmx::testing::FailAllocation fail(0);
      EXPECT_EQ(kernel(false, x.data(), 2, 4, out.data()), QMX_STATUS_OUT_OF_MEMORY);
    }
    // Scratch memory has to be obtained before the first draw, so a call that ran out of memory
    // leaves the generator where it was.
    EXPECT_TRUE(aug_test::same_position(g, start));
    // Shows how far a kernel got. Those marked as copying have already put X into out when the
    // allocation fails, while the two blurs have written nothing and leave -1.
    EXPECT_EQ(out, copies ? x : std::vector<double>(8, -1.0));
  }
  qmx_aug_dead_band_state_free(dead);
  qmx_aug_band_mask_state_free(mask);
  qmx_aug_band_perturb_state_free(perturb);
  qmx_aug_channel_dropout_state_free(dropout);
  qmx_aug_gauss_jitter_state_free(jitter);
  qmx_aug_local_clip_state_free(clip);
  qmx_aug_unsharp_mask_state_free(unsharp);
}

}  // namespace
