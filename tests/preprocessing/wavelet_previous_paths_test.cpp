// The block-at-a-time wavelet analysis, in both instruction-set builds, gives exactly the
// coefficients and statuses of the one-output-at-a-time kernels it replaced
// (tests/preprocessing/previous_wavelet.hpp), single level and multilevel, for every
// family and mode, short and long signals, odd and even lengths, and non-finite samples.
#include "preprocessing/wavelet/wavelet_engine.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "preprocessing/previous_wavelet.hpp"
#include "rng/splitmix64.hpp"

namespace {

using qmx::simd::Isa;

// Every length from 1 to 27 is present, so signals shorter than a filter and the leftovers after
// whole blocks are met in both parities. The larger lengths sit around powers of two or form the
// even and odd pair 1000 and 1001.
constexpr int64_t kLengths[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20,
                                21, 22, 23, 24, 25, 26, 27, 31, 32, 33, 40, 63, 64, 100, 255, 1000, 1001};

std::vector<double> signal(int64_t n, uint64_t seed) {
  qmx::rng::SplitMix64 rng(seed);
  std::vector<double> x(static_cast<size_t>(n));
  for (double& v : x) v = 2.0 * rng.next_double() - 1.0;
  // The negative zero shows a lost sign under a bitwise comparison. It needs n >= 1, which the
  // smallest entry of kLengths keeps.
  x[0] = -0.0;
  return x;
}

// Comparing bytes instead of values matters in both directions: equal NaN patterns pass although
// NaN != NaN, and -0.0 against 0.0 fails although they compare equal. The size test comes first so
// that memcmp stays inside both buffers.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

TEST(WaveletPreviousPaths, SingleLevel) {
  for (const Isa isa : {Isa::kBaseline, Isa::kAvx2}) {
    // Running AVX2 code on a processor without it would stop the whole test program, so such a
    // build is skipped.
    if (!qmx::simd::isa_available(isa)) continue;
    for (int32_t family = 0; family < qmx::wavelet::kFamilyCount; ++family) {
      for (int32_t mode = 0; mode < qmx::wavelet::kModeCount; ++mode) {
        for (const int64_t n : kLengths) {
          // 0.0 stands for "no poison" and leaves the signal finite. NaN != 0.0 is true, so the
          // test before the write lets NaN through as well.
          for (const double poison : {0.0, std::numeric_limits<double>::quiet_NaN(),
                                      std::numeric_limits<double>::infinity()}) {
            SCOPED_TRACE(::testing::Message() << "isa " << static_cast<int>(isa) << ", family " << family
                                              << ", mode " << mode << ", n " << n << ", poison " << poison);
            // The seed leaves out the instruction set and the poison, so both builds are given the
            // same samples.
            std::vector<double> x = signal(n, static_cast<uint64_t>(n * 16 + family * 4 + mode));
            if (poison != 0.0) x[static_cast<size_t>(n / 2)] = poison;
            const int64_t N = qmx_wavelet_dwt_output_length(n, family, mode);
            // Both sides start from the same 7.0 filling. Elements that neither kernel writes
            // still compare equal, while an element written by just one of them normally shows up.
            std::vector<double> want_a(N, 7.0), want_d(N, 7.0), got_a(N, 7.0), got_d(N, 7.0);
            // The old status is the expected value, whatever it is, so a refused case has to be
            // refused in the same way by the new code.
            const qmx_status_t want = previous_wavelet::dwt(x.data(), n, family, mode, want_a.data(), want_d.data());
            ASSERT_EQ(qmx::wavelet::dwt(isa, x.data(), n, family, mode, got_a.data(), got_d.data()), want);
            EXPECT_TRUE(same_bits(got_a, want_a));
            EXPECT_TRUE(same_bits(got_d, want_d));
          }
        }
      }
    }
  }
}

// The dispatching entry point and the multilevel decomposition (every level up to the
// maximum, on the processor's own build) keep the previous coefficients and layout.
TEST(WaveletPreviousPaths, Multilevel) {
  for (int32_t family = 0; family < qmx::wavelet::kFamilyCount; ++family) {
    for (int32_t mode = 0; mode < qmx::wavelet::kModeCount; ++mode) {
      for (const int64_t n : kLengths) {
        const std::vector<double> x = signal(n, static_cast<uint64_t>(n + 97 * family + mode));
        for (int32_t level = 0; level <= qmx_wavelet_dwt_max_level(n, family); ++level) {
          SCOPED_TRACE(::testing::Message() << "family " << family << ", mode " << mode << ", n " << n
                                            << ", level " << level);
          int64_t total = 0, work_length = 0;
          std::vector<int64_t> lengths(level + 1), offsets(level + 1), want_lengths(level + 1),
              want_offsets(level + 1);
          ASSERT_EQ(qmx_wavelet_wavedec_lengths(n, family, mode, level, &total, lengths.data()), QMX_STATUS_OK);
          ASSERT_EQ(qmx_wavelet_wavedec_workspace_length(n, family, mode, level, &work_length), QMX_STATUS_OK);
          // The extra element gives data() real storage even when work_length is 0. The calls are
          // still told the exact work_length.
          std::vector<double> work(static_cast<size_t>(work_length) + 1), want(total, 7.0), got(total, 7.0);
          const qmx_status_t s = previous_wavelet::wavedec_with_workspace(
              x.data(), n, family, mode, level, want.data(), want_lengths.data(), want_offsets.data(), total,
              work.data(), work_length);
          ASSERT_EQ(qmx_wavelet_wavedec_with_workspace(x.data(), n, family, mode, level, got.data(), lengths.data(),
                                                       offsets.data(), total, work.data(), work_length),
                    s);
          EXPECT_TRUE(same_bits(got, want));
          EXPECT_EQ(lengths, want_lengths);
          EXPECT_EQ(offsets, want_offsets);
          // With one level the layout is [cA | cD], so the first lengths[0] values must equal the
          // approximation from the single-level entry point and the rest its detail.
          if (level == 1) {
            const int64_t N = lengths[0];
            std::vector<double> a(N), d(N);
            ASSERT_EQ(qmx_wavelet_dwt(x.data(), n, family, mode, a.data(), d.data()), QMX_STATUS_OK);
            EXPECT_TRUE(same_bits(a, std::vector<double>(want.begin(), want.begin() + N)));
            EXPECT_TRUE(same_bits(d, std::vector<double>(want.begin() + N, want.end())));
          }
        }
      }
    }
  }
}

}  // namespace
