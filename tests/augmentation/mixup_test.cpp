// Mixup and local mixup against NumPy (tests/fixtures/gen_augmentation.py): mixup is
// w * X + (1 - w) * X[permutation(r)] with w = beta(a, a, size=r); local mixup draws per row
// integers(0, k) and then beta(a, a). Targets ride along with the same partners and weights.
#include "augmentation/mixup.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "augmentation/aug_test_support.hpp"
#include "fixtures/augmentation_numpy.hpp"
#include "support/alloc_failure.hpp"

namespace {

namespace ref = fixtures::augmentation;
using aug_test::same_position;
using aug_test::seeded;

std::vector<double> spectra() { return std::vector<double>(std::begin(ref::kX), std::end(ref::kX)); }
std::vector<double> targets() { return std::vector<double>(std::begin(ref::kTargets), std::end(ref::kTargets)); }
constexpr int64_t kYCols = 2;

TEST(Mixup, MatchesNumpyThroughTheExportedApply) {
  std::vector<double> X = spectra();
  std::vector<double> out(X.size());
  qmx_pcg64_engine g = seeded(ref::kSeed);
  qmx_augmentation_mixup_s* h = nullptr;
  ASSERT_EQ(qmx_augmentation_mixup_create(&h, &g, 0.4), QMX_STATUS_OK);
  ASSERT_EQ(qmx_augmentation_mixup_apply(h, aug_test::view(X, ref::kRows, ref::kCols),
                                         aug_test::view(out, ref::kRows, ref::kCols)),
            QMX_STATUS_OK);
  aug_test::expect_bits(out, ref::kMixup, out.size(), "mixup");
  qmx_augmentation_mixup_destroy(h);

  qmx_augmentation_local_mixup_s* lh = nullptr;
  // Both fixtures assume the start of the kSeed stream, so the engine goes back there before the
  // second handle is created; draws spent on plain mixup must not carry over.
  g = seeded(ref::kSeed);
  ASSERT_EQ(qmx_augmentation_local_mixup_create(&lh, &g, 0.3, 2), QMX_STATUS_OK);
  ASSERT_EQ(qmx_augmentation_local_mixup_apply(lh, aug_test::view(X, ref::kRows, ref::kCols),
                                               aug_test::view(out, ref::kRows, ref::kCols)),
            QMX_STATUS_OK);
  aug_test::expect_bits(out, ref::kLocalMixup, out.size(), "local mixup");
  qmx_augmentation_local_mixup_destroy(lh);
}

TEST(Mixup, TargetsUseTheSameDrawsAndInPlaceEqualsSeparate) {
  const qmx_aug_mixup_state mix{0.4};
  const qmx_aug_local_mixup_state local{0.3, 2};
  for (const bool in_place : {false, true}) {
    std::vector<double> X = spectra(), Y = targets();
    std::vector<double> outX(X.size()), outY(Y.size());
    // In place, the outputs alias X and Y. Both rounds are held to the same fixture arrays, which
    // is how in place is shown to equal separate without comparing the rounds directly. The
    // spectra must also match kMixup, which the exported apply met without targets, so passing Y
    // may not change the draws.
    double* ox = in_place ? X.data() : outX.data();
    double* oy = in_place ? Y.data() : outY.data();
    qmx_pcg64_engine g = seeded(ref::kSeed);
    ASSERT_EQ(qmx_aug_mixup_apply_impl(&mix, &g, X.data(), ref::kRows, ref::kCols, Y.data(), kYCols, ox, oy),
              QMX_STATUS_OK);
    aug_test::expect_bits(std::vector<double>(ox, ox + X.size()), ref::kMixup, X.size(), "mixup X");
    aug_test::expect_bits(std::vector<double>(oy, oy + Y.size()), ref::kMixupTargets, Y.size(), "mixup Y");

    X = spectra();
    Y = targets();
    // Move assignment gives X and Y new buffers, so the pointers taken for the mixup part no
    // longer lead into them in the in-place round. They are taken again after the reload.
    ox = in_place ? X.data() : outX.data();
    oy = in_place ? Y.data() : outY.data();
    g = seeded(ref::kSeed);
    ASSERT_EQ(qmx_aug_local_mixup_apply_impl(&local, &g, X.data(), ref::kRows, ref::kCols, Y.data(), kYCols, ox, oy),
              QMX_STATUS_OK);
    aug_test::expect_bits(std::vector<double>(ox, ox + X.size()), ref::kLocalMixup, X.size(), "local mixup X");
  }
}

TEST(Mixup, OneRowKeepsItselfAndSpendsOneBeta) {
  const double alphas[] = {0.4, 2.0};  // Johnk's and Cheng's branches
  for (const double alpha : alphas) {
    std::vector<double> x = {1.5, -2.25, 3.0};
    std::vector<double> out(3);
    qmx_pcg64_engine g = seeded(6);
    qmx_pcg64_engine expected = g;
    // The expected end position is a copy of g moved on by one beta draw. The permutation of a
    // single row must therefore draw nothing, whichever branch alpha selects.
    qmx_aug_rng_beta(&expected, alpha, alpha);
    const qmx_aug_mixup_state s{alpha};
    ASSERT_EQ(qmx_aug_mixup_apply_impl(&s, &g, x.data(), 1, 3, nullptr, 0, out.data(), nullptr), QMX_STATUS_OK);
    // The row is its own partner, so each value becomes w * x + (1 - w) * x, which equals x only
    // up to rounding. The bound scales with the value: for x = 3.0 it allows 1.2e-15.
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(out[j], x[j], 4e-16 * std::abs(x[j])) << alpha << " " << j;
    EXPECT_TRUE(same_position(g, expected)) << alpha;
  }
}

// Identical rows are all at distance 0: position 0 of every neighbour list is row 0, so
// partners come from rows 1 .. k and row 0 is never one. One-hot targets show the partners.
TEST(LocalMixup, IdenticalRowsNeverTakeRowZero) {
  constexpr int64_t r = 8, c = 3, k = 3;
  std::vector<double> X(r * c, 2.5);
  std::vector<double> Y(r * r, 0.0);
  // Y is the identity matrix, so output row i holds w in column i, 1 - w in its partner's column
  // and zero elsewhere. If row 5 takes row 2, outY[5 * 8 + 5] is w and outY[5 * 8 + 2] is 1 - w.
  for (int64_t i = 0; i < r; ++i) Y[i * r + i] = 1.0;
  std::vector<double> outX(X.size()), outY(Y.size());
  const qmx_aug_local_mixup_state s{0.5, static_cast<int32_t>(k)};
  for (uint64_t seed = 0; seed < 20; ++seed) {
    qmx_pcg64_engine g = seeded(seed);
    ASSERT_EQ(qmx_aug_local_mixup_apply_impl(&s, &g, X.data(), r, c, Y.data(), r, outX.data(), outY.data()),
              QMX_STATUS_OK);
    for (const double v : outX) EXPECT_NEAR(v, 2.5, 1e-15);
    for (int64_t i = 0; i < r; ++i) {
      for (int64_t j = 0; j < r; ++j) {
        // Only a row's own column and columns 1 to k may be non-zero. For row 5 with k = 3 that
        // leaves columns 0, 4, 6 and 7, which must be exactly zero; for row 0 it leaves 4 to 7.
        if (j == i || (j >= 1 && j <= k)) continue;
        EXPECT_EQ(outY[i * r + j], 0.0) << "seed " << seed << " row " << i << " took row " << j;
      }
    }
  }
}

TEST(LocalMixup, NeighbourCountMustBeBelowTheRows) {
  std::vector<double> X = spectra();
  std::vector<double> out(X.size());
  qmx_pcg64_engine g = seeded(1);
  const qmx_pcg64_engine start = g;
  const qmx_aug_local_mixup_state all{0.4, static_cast<int32_t>(ref::kRows)};
  EXPECT_EQ(qmx_aug_local_mixup_apply_impl(&all, &g, X.data(), ref::kRows, ref::kCols, nullptr, 0, out.data(), nullptr),
            QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_TRUE(same_position(g, start));
  // Position 0 of a neighbour list is passed over, so k partners need positions 1 to k and
  // therefore k + 1 rows. kRows - 1 is the largest count that fits.
  const qmx_aug_local_mixup_state rest{0.4, static_cast<int32_t>(ref::kRows - 1)};
  EXPECT_EQ(
      qmx_aug_local_mixup_apply_impl(&rest, &g, X.data(), ref::kRows, ref::kCols, nullptr, 0, out.data(), nullptr),
      QMX_STATUS_OK);
}

TEST(MixupKernels, ArgumentChecksAndTargets) {
  const qmx_aug_mixup_state mix{0.4};
  const qmx_aug_local_mixup_state local{0.4, 1};
  using Kernel = qmx_status_t (*)(const void*, qmx_pcg64_engine*, const double*, int64_t, int64_t, const double*,
                                  int64_t, double*, double*);
  // Captureless lambdas convert to one plain function pointer type, so both kernels can share the
  // checks below although their state types differ. Each lambda casts the const void* back without
  // a check, so the state passed in must be the one for that kernel.
  const std::pair<const char*, Kernel> kernels[] = {
      {"mixup",
       [](const void* s, qmx_pcg64_engine* g, const double* X, int64_t r, int64_t c, const double* Y, int64_t yc,
          double* oX, double* oY) {
         return qmx_aug_mixup_apply_impl(static_cast<const qmx_aug_mixup_state*>(s), g, X, r, c, Y, yc, oX, oY);
       }},
      {"local mixup",
       [](const void* s, qmx_pcg64_engine* g, const double* X, int64_t r, int64_t c, const double* Y, int64_t yc,
          double* oX, double* oY) {
         return qmx_aug_local_mixup_apply_impl(static_cast<const qmx_aug_local_mixup_state*>(s), g, X, r, c, Y, yc, oX,
                                               oY);
       }},
  };
  for (const auto& [what, kernel] : kernels) {
    SCOPED_TRACE(what);
    const void* state = std::string(what) == "mixup" ? static_cast<const void*>(&mix) : &local;
    qmx_pcg64_engine g = seeded(1);
    std::vector<double> X = spectra(), Y = targets();
    std::vector<double> outX(X.size(), -7.0), outY(Y.size(), -7.0);
    const int64_t r = ref::kRows, c = ref::kCols;
    EXPECT_EQ(kernel(nullptr, &g, X.data(), r, c, nullptr, 0, outX.data(), nullptr), QMX_STATUS_NULL_POINTER);
    EXPECT_EQ(kernel(state, nullptr, X.data(), r, c, nullptr, 0, outX.data(), nullptr), QMX_STATUS_NULL_POINTER);
    EXPECT_EQ(kernel(state, &g, nullptr, r, c, nullptr, 0, outX.data(), nullptr), QMX_STATUS_NULL_POINTER);
    EXPECT_EQ(kernel(state, &g, X.data(), r, c, nullptr, 0, nullptr, nullptr), QMX_STATUS_NULL_POINTER);
    EXPECT_EQ(kernel(state, &g, X.data(), r, c, Y.data(), kYCols, outX.data(), nullptr), QMX_STATUS_NULL_POINTER);
    EXPECT_EQ(kernel(state, &g, X.data(), r, c, Y.data(), -1, outX.data(), outY.data()), QMX_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(kernel(state, &g, X.data(), -1, c, nullptr, 0, outX.data(), nullptr), QMX_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(kernel(state, &g, X.data(), 0, c, nullptr, 0, outX.data(), nullptr), QMX_STATUS_OK);
    EXPECT_EQ(outX, std::vector<double>(X.size(), -7.0));
    // y_cols 0 with targets given: accepted, outY not written.
    EXPECT_EQ(kernel(state, &g, X.data(), r, c, Y.data(), 0, outX.data(), outY.data()), QMX_STATUS_OK);
    EXPECT_EQ(outY, std::vector<double>(Y.size(), -7.0));
    // A failing scratch for the targets (only needed in place) leaves the spectra written.
    std::fill(outX.begin(), outX.end(), -7.0);
    {
      // The argument is the number of allocations that succeed before one fails: mixup fails on
      // its third, local mixup on its fifth. X goes to a separate outX and only Y is written over
      // itself, so the failure falls on the targets, after the spectra are finished.
      qmx::testing::FailAllocation fail(std::string(what) == "mixup" ? 2 : 4);
      EXPECT_EQ(kernel(state, &g, X.data(), r, c, Y.data(), kYCols, outX.data(), Y.data()), QMX_STATUS_OUT_OF_MEMORY);
    }
    EXPECT_NE(outX, std::vector<double>(X.size(), -7.0));
    EXPECT_EQ(Y, targets());
    // The per-row arrays come first: nothing drawn or written.
    const qmx_pcg64_engine before = g;
    std::fill(outX.begin(), outX.end(), -7.0);
    {
      qmx::testing::FailAllocation fail(0);
      EXPECT_EQ(kernel(state, &g, X.data(), r, c, nullptr, 0, outX.data(), nullptr), QMX_STATUS_OUT_OF_MEMORY);
    }
    EXPECT_TRUE(same_position(g, before));
    EXPECT_EQ(outX, std::vector<double>(X.size(), -7.0));
  }
}

TEST(MixRows, InPlaceNeedsItsScratch) {
  std::vector<double> src = {1, 2, 3, 4};
  // Each row is the other's partner, so in place no row order would keep both originals readable.
  // The weight applies to the row itself: row 0 becomes 0.25 * {1, 2} + 0.75 * {3, 4} = {2.5,
  // 3.5}, and row 1 with weight 1.0 stays {3, 4}.
  const int64_t partner[] = {1, 0};
  const double weight[] = {0.25, 1.0};
  std::vector<double> dst(4);
  ASSERT_EQ(qmx_aug_mix_rows(src.data(), 2, 2, partner, weight, dst.data()), QMX_STATUS_OK);
  EXPECT_EQ(dst, (std::vector<double>{2.5, 3.5, 3.0, 4.0}));
  {
    qmx::testing::FailAllocation fail(0);
    // Source and destination are the same buffer, which makes the call allocate. The failure must
    // come before the first write, because src is mixed for real afterwards.
    EXPECT_EQ(qmx_aug_mix_rows(src.data(), 2, 2, partner, weight, src.data()), QMX_STATUS_OUT_OF_MEMORY);
  }
  EXPECT_EQ(src, (std::vector<double>{1, 2, 3, 4}));
  ASSERT_EQ(qmx_aug_mix_rows(src.data(), 2, 2, partner, weight, src.data()), QMX_STATUS_OK);
  EXPECT_EQ(src, dst);
}

}  // namespace
