// Noise augmenters against NumPy expressions over Generator(PCG64(seed)) draws
// (tests/fixtures/gen_augmentation.py), their edge cases and draw counts, and the spike
// kernel's size checks.
#include "augmentation/noise.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "augmentation/aug_test_support.hpp"
#include "fixtures/augmentation_numpy.hpp"
#include "support/alloc_failure.hpp"

namespace {

namespace ref = fixtures::augmentation;
using aug_test::after_normals;
using aug_test::same_position;
using aug_test::seeded;

std::vector<double> spectra() { return std::vector<double>(std::begin(ref::kX), std::end(ref::kX)); }

// Runs one exported noise augmenter on X (rows x cols) from a generator seeded with `seed`.
template <class H, class... P>
qmx_status_t run(qmx_status_t (*create)(H**, qmx_rng_pcg64*, P...),
                 qmx_status_t (*apply)(H*, qmx_matrix_view_t, qmx_matrix_view_t), void (*destroy)(H*),
                 qmx_pcg64_engine* g, std::vector<double>& X, int64_t rows, int64_t cols, std::vector<double>& out,
                 std::type_identity_t<P>... params) {
  H* h = nullptr;
  // std::type_identity_t keeps params out of deduction, so P comes from the signatures of the
  // function arguments alone. Callers can then pass plain literals, and each converts to the type
  // create declares instead of clashing with it. A failed create returns at once: there is no
  // handle to apply or destroy.
  const qmx_status_t made = create(&h, g, params...);
  if (made != QMX_STATUS_OK) return made;
  // The status is held until after destroy, so the handle is released whether apply succeeds or
  // fails. The draws come from the caller's g, which is how tests can check its position once the
  // handle is gone.
  const qmx_status_t s = apply(h, aug_test::view(X, rows, cols), aug_test::view(out, rows, cols));
  destroy(h);
  return s;
}

TEST(NoiseAugmenters, MatchNumpyExpressions) {
  std::vector<double> X = spectra();
  std::vector<double> out(X.size());
  const size_t n = X.size();

  qmx_pcg64_engine g = seeded(ref::kSeed);
  ASSERT_EQ(run(qmx_augmentation_gaussian_noise_create, qmx_augmentation_gaussian_noise_apply,
                qmx_augmentation_gaussian_noise_destroy, &g, X, ref::kRows, ref::kCols, out, 0.3),
            QMX_STATUS_OK);
  aug_test::expect_close(out, ref::kGaussianNoise, n, 1e-12, "gaussian");
  // One normal per value: the engine must stand exactly where n normals from the same seed would
  // leave it.
  EXPECT_TRUE(same_position(g, after_normals(ref::kSeed, n)));
  // The tall matrix takes the kernel through several blocks of rows. The draws must run on from
  // block to block in NumPy's order, or the rows after the first block would differ from the
  // fixture.
  std::vector<double> tall(std::begin(ref::kXTall), std::end(ref::kXTall));
  std::vector<double> tall_out(tall.size());
  g = seeded(ref::kSeed);
  ASSERT_EQ(run(qmx_augmentation_gaussian_noise_create, qmx_augmentation_gaussian_noise_apply,
                qmx_augmentation_gaussian_noise_destroy, &g, tall, ref::kTallRows, ref::kCols, tall_out, 0.3),
            QMX_STATUS_OK);
  aug_test::expect_close(tall_out, ref::kGaussianNoiseTall, tall.size(), 1e-12, "gaussian, 21 rows");

  g = seeded(ref::kSeed);
  ASSERT_EQ(run(qmx_augmentation_hetero_noise_create, qmx_augmentation_hetero_noise_apply,
                qmx_augmentation_hetero_noise_destroy, &g, X, ref::kRows, ref::kCols, out, 0.05, 0.1),
            QMX_STATUS_OK);
  aug_test::expect_close(out, ref::kHeteroNoise, n, 1e-12, "hetero");

  g = seeded(ref::kSeed);
  ASSERT_EQ(run(qmx_augmentation_multiplicative_noise_create, qmx_augmentation_multiplicative_noise_apply,
                qmx_augmentation_multiplicative_noise_destroy, &g, X, ref::kRows, ref::kCols, out, 0.2),
            QMX_STATUS_OK);
  aug_test::expect_close(out, ref::kMultiplicativeNoise, n, 1e-12, "multiplicative");
  // This noise is one factor per row, so it spends kRows normals and not one per value.
  EXPECT_TRUE(same_position(g, after_normals(ref::kSeed, ref::kRows)));

  // Spikes: the counts' halves continue into the positions, then all amplitudes.
  g = seeded(ref::kSeed);
  ASSERT_EQ(run(qmx_augmentation_spike_noise_create, qmx_augmentation_spike_noise_apply,
                qmx_augmentation_spike_noise_destroy, &g, X, ref::kRows, ref::kCols, out, 1, 4, -2.0, 3.0),
            QMX_STATUS_OK);
  // Compared bit for bit, unlike the kernels above that use normals, so both the order of the
  // draws and the additions must match NumPy exactly.
  aug_test::expect_bits(out, ref::kSpikeNoise, n, "spike 1..4");

  // Equal counts draw none: three positions and three amplitudes per row; a repeated
  // position costs the row its last amplitude.
  g = seeded(ref::kSeed);
  ASSERT_EQ(run(qmx_augmentation_spike_noise_create, qmx_augmentation_spike_noise_apply,
                qmx_augmentation_spike_noise_destroy, &g, X, ref::kRows, ref::kCols, out, 3, 3, 0.5, 1.5),
            QMX_STATUS_OK);
  aug_test::expect_bits(out, ref::kSpikeNoiseFixed3, n, "spike 3..3");
}

// Noise that vanishes still spends its normals; the output is X exactly.
TEST(NoiseAugmenters, ZeroNoiseReturnsXAndStillDraws) {
  std::vector<double> X = spectra();
  std::vector<double> out(X.size());
  const uint64_t n = X.size();
  struct Case {
    const char* what;
    std::function<qmx_status_t(qmx_pcg64_engine*, std::vector<double>&, int64_t, int64_t, std::vector<double>&)> run;
    int64_t cols;
    // The cost expected is that of ordinary noise of the same shape: n for the kernels that draw
    // per value, n / kCols for the one that draws per row. A kernel that returned early on a zero
    // parameter would give the right output but leave the stream in the wrong place.
    uint64_t normals;
  };
  const Case cases[] = {
      {"gaussian sigma 0",
       [](auto* g, auto& x, int64_t r, int64_t c, auto& o) {
         return run(qmx_augmentation_gaussian_noise_create, qmx_augmentation_gaussian_noise_apply,
                    qmx_augmentation_gaussian_noise_destroy, g, x, r, c, o, 0.0);
       },
       ref::kCols, n},
      // A single column has standard deviation 0.
      {"gaussian one column",
       [](auto* g, auto& x, int64_t r, int64_t c, auto& o) {
         return run(qmx_augmentation_gaussian_noise_create, qmx_augmentation_gaussian_noise_apply,
                    qmx_augmentation_gaussian_noise_destroy, g, x, r, c, o, 5.0);
       },
       1, n},
      {"hetero zeros",
       [](auto* g, auto& x, int64_t r, int64_t c, auto& o) {
         return run(qmx_augmentation_hetero_noise_create, qmx_augmentation_hetero_noise_apply,
                    qmx_augmentation_hetero_noise_destroy, g, x, r, c, o, 0.0, 0.0);
       },
       ref::kCols, n},
      {"multiplicative 0",
       [](auto* g, auto& x, int64_t r, int64_t c, auto& o) {
         return run(qmx_augmentation_multiplicative_noise_create, qmx_augmentation_multiplicative_noise_apply,
                    qmx_augmentation_multiplicative_noise_destroy, g, x, r, c, o, 0.0);
       },
       ref::kCols, n / ref::kCols},
  };
  for (const Case& c : cases) {
    // The same n values are reshaped for each case. With one column they become n rows of one
    // value, so each row's deviation is 0 and a sigma of 5.0 has nothing to scale.
    const int64_t rows = static_cast<int64_t>(n) / c.cols;
    qmx_pcg64_engine g = seeded(11);
    ASSERT_EQ(c.run(&g, X, rows, c.cols, out), QMX_STATUS_OK) << c.what;
    aug_test::expect_bits(out, X.data(), n, c.what);
    EXPECT_TRUE(same_position(g, after_normals(11, c.normals))) << c.what;
  }
}

TEST(NoiseAugmenters, InPlaceEqualsSeparateOutput) {
  using Apply = std::function<qmx_status_t(qmx_pcg64_engine*, const double*, double*)>;
  const int64_t r = ref::kTallRows, c = ref::kCols;  // several blocks of rows
  const std::pair<const char*, Apply> kernels[] = {
      {"gaussian",
       [&](auto* g, const double* x, double* o) {
         // The state only points to the generator, so building one for every call loses no stream
         // position; the engine stays with the caller.
         qmx_aug_gaussian_noise_state s{g, 0.3};
         return qmx_aug_gaussian_noise_state_apply(&s, x, r, c, o);
       }},
      {"hetero",
       [&](auto* g, const double* x, double* o) {
         qmx_aug_hetero_noise_state s{g, 0.05, 0.1};
         return qmx_aug_hetero_noise_state_apply(&s, x, r, c, o);
       }},
      {"multiplicative",
       [&](auto* g, const double* x, double* o) {
         qmx_aug_multiplicative_noise_state s{g, 0.2};
         return qmx_aug_multiplicative_noise_state_apply(&s, x, r, c, o);
       }},
      {"spike",
       [&](auto* g, const double* x, double* o) {
         qmx_aug_spike_noise_state s{g, 0, 5, -1.0, 1.0};
         return qmx_aug_spike_noise_state_apply(&s, x, r, c, o);
       }},
  };
  for (const auto& [what, apply] : kernels) {
    std::vector<double> X(std::begin(ref::kXTall), std::end(ref::kXTall));
    std::vector<double> separate(X.size());
    // Two engines with the same seed give both calls the same draws. The separate call must run
    // first, since the in-place one overwrites X, which is also why X is rebuilt for each kernel.
    qmx_pcg64_engine g1 = seeded(3);
    qmx_pcg64_engine g2 = seeded(3);
    ASSERT_EQ(apply(&g1, X.data(), separate.data()), QMX_STATUS_OK) << what;
    ASSERT_EQ(apply(&g2, X.data(), X.data()), QMX_STATUS_OK) << what;
    aug_test::expect_bits(X, separate.data(), separate.size(), what);
  }
}

TEST(SpikeNoise, CountsDrawNothingWhenFixedAndSpikesStayWithinTheRow) {
  std::vector<double> X = spectra();
  std::vector<double> out(X.size());
  qmx_pcg64_engine g = seeded(2);
  const qmx_pcg64_engine start = g;
  // With both limits 0 there is no count to choose and no spike to place, so g must not move.
  qmx_aug_spike_noise_state none{&g, 0, 0, 1.0, 2.0};
  ASSERT_EQ(qmx_aug_spike_noise_state_apply(&none, X.data(), ref::kRows, ref::kCols, out.data()), QMX_STATUS_OK);
  aug_test::expect_bits(out, X.data(), X.size(), "no spikes");
  EXPECT_TRUE(same_position(g, start));

  // Five spikes on two columns: at most one amplitude per column, all positive here.
  std::vector<double> two = {1.0, 2.0, 3.0, 4.0, 5.0, 6.0};
  std::vector<double> o2(6);
  // Five spikes on two columns must repeat positions in every row. If repeats added up, a column
  // could gain 20 or more; the check below accepts only 0 or a single amplitude from 10 up to but
  // not including 11, so spikes that share a column must not stack.
  qmx_aug_spike_noise_state many{&g, 5, 5, 10.0, 11.0};
  ASSERT_EQ(qmx_aug_spike_noise_state_apply(&many, two.data(), 3, 2, o2.data()), QMX_STATUS_OK);
  for (int k = 0; k < 6; ++k) {
    const double added = o2[k] - two[k];
    EXPECT_TRUE(added == 0.0 || (added >= 10.0 && added < 11.0)) << k << ": " << added;
  }
}

TEST(SpikeNoise, KernelChecksAndSizes) {
  qmx_pcg64_engine g = seeded(1);
  const qmx_pcg64_engine start = g;
  double x[6] = {1, 2, 3, 4, 5, 6};
  double out[6] = {};
  struct Case {
    const char* what;
    qmx_aug_spike_noise_state state;
    int64_t rows, cols;
    qmx_status_t expected;
  };
  // For the int32 limits, a sum such as max + 1 does not fit in int32, so the count has to be
  // refused before one is formed in that type. In the last case 2^52 rows times 4096 spikes is
  // 2^64 positions, one more than the largest 64-bit size. A count of 4096 is within the per-row
  // limit, so that case is refused for its table alone.
  const Case cases[] = {
      {"negative min", {&g, -1, 2, 0.0, 1.0}, 2, 3, QMX_STATUS_INVALID_ARGUMENT},
      {"max below min", {&g, 3, 2, 0.0, 1.0}, 2, 3, QMX_STATUS_INVALID_ARGUMENT},
      {"amplitudes reversed", {&g, 0, 2, 2.0, 1.0}, 2, 3, QMX_STATUS_INVALID_ARGUMENT},
      {"negative rows", {&g, 0, 2, 0.0, 1.0}, -1, 3, QMX_STATUS_INVALID_ARGUMENT},
      {"null generator", {nullptr, 0, 2, 0.0, 1.0}, 2, 3, QMX_STATUS_NULL_POINTER},
      {"empty", {&g, 0, 2, 0.0, 1.0}, 0, 3, QMX_STATUS_OK},
      {"more spikes per row than 4096", {&g, 0, 4097, 0.0, 1.0}, 2, 3, QMX_STATUS_INVALID_ARGUMENT},
      {"int32 max spikes", {&g, 2147483646, 2147483647, 0.0, 1.0}, 2, 3, QMX_STATUS_INVALID_ARGUMENT},
      // rows x n_spikes_max positions cannot be sized: refused before X is read (x holds
      // six values, not 2^52).
      {"position table overflows", {&g, 0, 4096, 0.0, 1.0}, int64_t{1} << 52, 1, QMX_STATUS_INVALID_ARGUMENT},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qmx_aug_spike_noise_state_apply(&c.state, x, c.rows, c.cols, out), c.expected) << c.what;
    // The engine and out are shared by all cases, so each case must leave both untouched for the
    // checks of the next one to mean anything.
    EXPECT_TRUE(same_position(g, start)) << c.what;
    for (const double v : out) EXPECT_EQ(v, 0.0) << c.what;
  }
  const qmx_aug_spike_noise_state ok{&g, 0, 1, 0.0, 1.0};
  EXPECT_EQ(qmx_aug_spike_noise_state_apply(nullptr, x, 2, 3, out), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_aug_spike_noise_state_apply(&ok, nullptr, 2, 3, out), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_aug_spike_noise_state_apply(&ok, x, 2, 3, nullptr), QMX_STATUS_NULL_POINTER);

  // The same overflow through the exported apply, over a one-value buffer.
  qmx_rng_pcg64* rng = nullptr;
  ASSERT_EQ(qmx_rng_pcg64_create(1, &rng), QMX_STATUS_OK);
  qmx_augmentation_spike_noise_s* h = nullptr;
  // create accepts 4096, the largest count allowed per row. The refusal has to come from apply,
  // because only there is the number of rows known.
  ASSERT_EQ(qmx_augmentation_spike_noise_create(&h, rng, 0, 4096, 0.0, 1.0), QMX_STATUS_OK);
  // Two buffers: in place, X is read before the kernel (to judge its output), which a view
  // this much larger than its buffer does not allow.
  double one = 4.0, other = 5.0;
  // Each view claims 2^52 rows over a single double, so apply must refuse from the sizes alone,
  // before it reads or copies a row.
  const qmx_matrix_view_t v{&one, int64_t{1} << 52, 1, 1, 1, QMX_DTYPE_F64, 0};
  const qmx_matrix_view_t o{&other, int64_t{1} << 52, 1, 1, 1, QMX_DTYPE_F64, 0};
  EXPECT_EQ(qmx_augmentation_spike_noise_apply(h, v, o), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(one, 4.0);
  EXPECT_EQ(other, 5.0);
  // The handle was created on rng, so it is destroyed before the generator it draws from.
  qmx_augmentation_spike_noise_destroy(h);
  qmx_rng_pcg64_destroy(rng);
}

// The largest count: its table of positions failing to allocate leaves the copy of X.
TEST(SpikeNoise, LargestCountsAndAllocationFailures) {
  qmx_pcg64_engine g = seeded(1);
  std::vector<double> X = {1, 2, 3, 4, 5, 6};
  std::vector<double> out(6, 0.0);
  // Limits of 4095 and 4096 keep the count random, so the counts are needed first; the position
  // table then has room for 2 * 4096 = 8192 entries.
  qmx_aug_spike_noise_state s{&g, 4095, 4096, 0.0, 1.0};
  {
    qmx::testing::FailAllocation fail(1);  // counts succeed, positions fail
    EXPECT_EQ(qmx_aug_spike_noise_state_apply(&s, X.data(), 2, 3, out.data()), QMX_STATUS_OUT_OF_MEMORY);
  }
  EXPECT_EQ(out, X);  // the copy of X made before the counts

  // Each scratch buffer in turn: counts, positions, amplitudes, sort list.
  qmx_aug_spike_noise_state small{&g, 1, 3, 0.0, 1.0};
  for (long k = 0; k < 4; ++k) {
    qmx::testing::FailAllocation fail(k);
    EXPECT_EQ(qmx_aug_spike_noise_state_apply(&small, X.data(), 2, 3, out.data()), QMX_STATUS_OUT_OF_MEMORY) << k;
  }
}

TEST(NoiseKernels, CommonStartAndScratchFailure) {
  qmx_pcg64_engine g = seeded(1);
  const qmx_pcg64_engine start = g;
  double x[6] = {1, 2, 3, 4, 5, 6};
  double out[6] = {};
  // All three states share g, so comparing that one engine with start after each kernel is enough
  // to catch a stray draw.
  qmx_aug_gaussian_noise_state gs{&g, 0.1};
  qmx_aug_hetero_noise_state hs{&g, 0.1, 0.1};
  qmx_aug_multiplicative_noise_state ms{&g, 0.1};
  using Apply = std::function<qmx_status_t(const double*, int64_t, int64_t, double*)>;
  const std::pair<const char*, Apply> kernels[] = {
      {"gaussian",
       [&](auto* a, int64_t r, int64_t c, auto* o) { return qmx_aug_gaussian_noise_state_apply(&gs, a, r, c, o); }},
      {"hetero",
       [&](auto* a, int64_t r, int64_t c, auto* o) { return qmx_aug_hetero_noise_state_apply(&hs, a, r, c, o); }},
      {"multiplicative", [&](auto* a, int64_t r, int64_t c,
                             auto* o) { return qmx_aug_multiplicative_noise_state_apply(&ms, a, r, c, o); }},
  };
  for (const auto& [what, apply] : kernels) {
    EXPECT_EQ(apply(nullptr, 2, 3, out), QMX_STATUS_NULL_POINTER) << what;
    EXPECT_EQ(apply(x, 2, 3, nullptr), QMX_STATUS_NULL_POINTER) << what;
    EXPECT_EQ(apply(x, 2, -3, out), QMX_STATUS_INVALID_ARGUMENT) << what;
    EXPECT_EQ(apply(x, 0, 3, out), QMX_STATUS_OK) << what;
    {
      // The first scratch allocation must come before the first draw and the first write. The two
      // checks below pin that down together with the null, negative and zero-row calls above.
      qmx::testing::FailAllocation fail(0);
      EXPECT_EQ(apply(x, 2, 3, out), QMX_STATUS_OUT_OF_MEMORY) << what;
    }
    EXPECT_TRUE(same_position(g, start)) << what;
    for (const double v : out) EXPECT_EQ(v, 0.0) << what;
  }
  // A state that exists but has no generator is reported in the same way as no state at all.
  qmx_aug_gaussian_noise_state no_rng{nullptr, 0.1};
  EXPECT_EQ(qmx_aug_gaussian_noise_state_apply(&no_rng, x, 2, 3, out), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_aug_gaussian_noise_state_apply(nullptr, x, 2, 3, out), QMX_STATUS_NULL_POINTER);
}

}  // namespace
