// Wavelet engine: filter banks, length rules, one-level and multilevel transforms against
// PyWavelets, perfect reconstruction, and the argument checks.
#include "preprocessing/wavelet/wavelet_engine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "fixtures/wavelets_ref.hpp"
#include "support/alloc_failure.hpp"

namespace {

namespace fx = fixtures::wavelets;

// Indexed by the family codes 0 to 3 and, below, the mode codes 0 to 2. They only label failures;
// a check that uses an out-of-range code such as family 4 must print the number instead.
const char* const kFamilyNames[] = {"haar", "db4", "sym4", "coif1"};
const char* const kModeNames[] = {"periodization", "symmetric", "zero"};

// A sine plus a cosine whose phase grows with i * i, so the signal does not simply repeat and a
// shifted or swapped sample changes the values. It is deterministic, and the same n gives the same
// samples in each test.
std::vector<double> test_signal(int64_t n) {
  std::vector<double> x(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) x[static_cast<size_t>(i)] = std::sin(0.37 * static_cast<double>(i)) + 0.5 * std::cos(0.011 * static_cast<double>(i * i));
  return x;
}

// Decomposition to `level` with the allocating form; the coefficient array and layout.
struct Decomposition {
  // Laid out coarsest first: the approximation band, then the details from the deepest level to
  // the first. lengths and offsets have level + 1 entries, one per band.
  std::vector<double> coeffs;
  std::vector<int64_t> lengths;
  std::vector<int64_t> offsets;
  int64_t total = 0;
};

// The length query has to run first, since its total sizes the coefficient array and is then
// passed as the capacity. Both index arrays start at -1, which no real length or offset equals, so
// an entry left unwritten shows up in a comparison. The level must not exceed the maximum for this
// length and family, or the calls are refused.
Decomposition decompose(const double* x, int64_t n, int32_t family, int32_t mode, int32_t level) {
  Decomposition d;
  d.lengths.assign(static_cast<size_t>(level) + 1, -1);
  d.offsets.assign(static_cast<size_t>(level) + 1, -1);
  EXPECT_EQ(qmx_wavelet_wavedec_lengths(n, family, mode, level, &d.total, d.lengths.data()), QMX_STATUS_OK);
  d.coeffs.assign(static_cast<size_t>(d.total), 0.0);
  EXPECT_EQ(qmx_wavelet_wavedec(x, n, family, mode, level, d.coeffs.data(), d.lengths.data(), d.offsets.data(),
                                d.total),
            QMX_STATUS_OK);
  return d;
}

// The tolerance is absolute near zero and relative for large values: with tol 1e-13 a wanted value
// of 9 allows 1e-12. ASSERT leaves only this helper, so the first mismatch ends the comparison but
// the calling test goes on.
void expect_close(const double* got, const double* want, int64_t n, double tol, const char* what) {
  for (int64_t i = 0; i < n; ++i) {
    ASSERT_NEAR(got[i], want[i], tol * (1.0 + std::fabs(want[i]))) << what << " at " << i;
  }
}

TEST(WaveletEngine, FilterBanks) {
  // Taps named in the tables: 1/sqrt(2), db4 and sym4 as tabulated, coif1's closed form.
  struct Case {
    int32_t family;
    int32_t length;
    double first, last;
  };
  const Case cases[] = {{0, 2, 0.7071067811865476, 0.7071067811865476},
                        {1, 8, -0.010597401785069032, 0.2303778133088965},
                        {2, 8, -0.07576571478927333, 0.0322231006040427},
                        {3, 6, -0.015655728135791993, -0.07273261951252645}};
  for (const Case& c : cases) {
    SCOPED_TRACE(kFamilyNames[c.family]);
    ASSERT_EQ(qmx_wavelet_filter_length(c.family), c.length);
    // Eight is the longest filter in the table (db4 and sym4); shorter families fill just the
    // first c.length entries.
    double dec_lo[8], dec_hi[8], rec_lo[8], rec_hi[8];
    qmx_wavelet_dec_filters(c.family, dec_lo, dec_hi);
    qmx_wavelet_rec_filters(c.family, rec_lo, rec_hi);
    EXPECT_EQ(dec_lo[0], c.first);
    EXPECT_EQ(dec_lo[c.length - 1], c.last);
    double sum = 0.0;
    for (int k = 0; k < c.length; ++k) {
      // All four filters follow from dec_lo: rec_lo is its reverse, rec_hi negates its odd taps,
      // and dec_hi is rec_hi reversed. For haar with c = 1/sqrt(2), dec_lo = (c, c) gives rec_hi =
      // (c, -c) and dec_hi = (-c, c). Reversal and sign changes do not round, so the comparisons
      // are exact.
      EXPECT_EQ(rec_lo[k], dec_lo[c.length - 1 - k]);
      EXPECT_EQ(rec_hi[k], k % 2 == 0 ? dec_lo[k] : -dec_lo[k]);
      EXPECT_EQ(dec_hi[k], rec_hi[c.length - 1 - k]);
      sum += dec_lo[k];
    }
    // A constant signal is scaled by sqrt(2) at each level, which the one-sample case in
    // ClosedFormsAndShortSignals relies on. The sum is rounded, hence a tolerance here.
    EXPECT_NEAR(sum, std::sqrt(2.0), 1e-15);
  }
  // The table of the data file: db4's dec_hi and sym4's rec_hi in full.
  const double db4_dec_hi[] = {-0.2303778133088965,   0.7148465705529157,   -0.6308807679298589,
                               -0.027983769416859854, 0.18703481171909309,  0.030841381835560764,
                               -0.0328830116668852,   -0.010597401785069032};
  const double sym4_rec_hi[] = {-0.07576571478927333,  0.02963552764599851,  0.49761866763201545,
                                -0.8037387518059161,   0.29785779560527736,  0.09921954357684722,
                                -0.012603967262037833, -0.0322231006040427};
  double hi[8];
  // Either output may be null when only the other filter is wanted.
  qmx_wavelet_dec_filters(1, nullptr, hi);
  for (int k = 0; k < 8; ++k) EXPECT_EQ(hi[k], db4_dec_hi[k]);
  qmx_wavelet_rec_filters(2, nullptr, hi);
  for (int k = 0; k < 8; ++k) EXPECT_EQ(hi[k], sym4_rec_hi[k]);

  EXPECT_EQ(qmx_wavelet_filter_length(4), 0);
  EXPECT_EQ(qmx_wavelet_filter_length(-1), 0);
  // An unknown family has length 0 and must write nothing, so the 7.0 has to survive.
  double untouched[2] = {7.0, 7.0};
  qmx_wavelet_dec_filters(4, untouched, untouched);
  EXPECT_EQ(untouched[0], 7.0);
}

// Each name goes through both parsers, so a family name must be refused as a mode and the reverse.
// Matching is exact and case-sensitive, and "db1" is accepted as a second name for haar.
TEST(WaveletEngine, NameParsers) {
  struct Case {
    const char* name;
    int32_t family_status, family, mode_status, mode;
  };
  const Case cases[] = {
      {"haar", 0, 0, -1, 0},  {"db1", 0, 0, -1, 0},         {"db4", 0, 1, -1, 0},       {"sym4", 0, 2, -1, 0},
      {"coif1", 0, 3, -1, 0}, {"Haar", -1, 0, -1, 0},       {"db2", -1, 0, -1, 0},      {"", -1, 0, -1, 0},
      {"zero", -1, 0, 0, 2},  {"periodization", -1, 0, 0, 0}, {"symmetric", -1, 0, 0, 1}, {"Zero", -1, 0, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // -9 is no valid code, so a matching value afterwards, 0 included, must have been written by
    // the parser. The output is checked only on success.
    int32_t out = -9;
    EXPECT_EQ(qmx_wavelet_family_from_name(c.name, &out), c.family_status);
    if (c.family_status == 0) {
      EXPECT_EQ(out, c.family);
    }
    out = -9;
    EXPECT_EQ(qmx_wavelet_mode_from_name(c.name, &out), c.mode_status);
    if (c.mode_status == 0) {
      EXPECT_EQ(out, c.mode);
    }
  }
  int32_t out = 0;
  EXPECT_EQ(qmx_wavelet_family_from_name(nullptr, &out), -1);
  EXPECT_EQ(qmx_wavelet_family_from_name("haar", nullptr), -1);
  EXPECT_EQ(qmx_wavelet_mode_from_name(nullptr, &out), -1);
}

// pywt.dwt_max_level and pywt.dwt_coeff_len (tests/fixtures/gen_wavelets.py), and the
// examples worked out by hand.
TEST(WaveletEngine, LengthRulesMatchPyWavelets) {
  for (const fx::MaxLevelCase& c : fx::kMaxLevel) {
    EXPECT_EQ(qmx_wavelet_dwt_max_level(c.n, c.family), c.level) << "n " << c.n << " " << kFamilyNames[c.family];
  }
  for (const fx::CoeffLenCase& c : fx::kCoeffLen) {
    EXPECT_EQ(qmx_wavelet_dwt_output_length(c.n, c.family, c.mode), c.length)
        << "n " << c.n << " " << kFamilyNames[c.family] << " " << kModeNames[c.mode];
  }
  struct Level {
    int64_t n;
    int32_t family, level;
  };
  // The expected level is floor(log2(n / (L - 1))) for filter length L. db4 divides by 7: 100 / 7
  // is about 14.3, giving 3; 14 / 7 = 2 gives 1; 13 / 7 is below 2 and gives 0. coif1 divides by
  // 5, so 10 and 9 sit on either side of its first level. Zero, negative and unknown-family inputs
  // give 0, not an error.
  for (const Level c : {Level{8, 0, 3}, Level{7, 0, 2}, Level{100, 1, 3}, Level{14, 1, 1}, Level{13, 1, 0},
                        Level{10, 3, 1}, Level{9, 3, 0}, Level{0, 0, 0}, Level{-5, 0, 0}, Level{100, 4, 0}}) {
    EXPECT_EQ(qmx_wavelet_dwt_max_level(c.n, c.family), c.level) << "n " << c.n << " family " << c.family;
  }
  struct Length {
    int64_t n;
    int32_t family, mode;
    int64_t length;
  };
  // Periodization gives ceil(n / 2), so 7 becomes 4. The other modes give floor((n + L - 1) / 2),
  // so 7 with db4 becomes 7, and unknown mode 9 follows that rule as well. In the last case n + 7
  // would overflow int64_t, so the length has to be computed without forming that sum: INT64_MAX =
  // 2q + 1 gives q + 4.
  for (const Length c : {Length{7, 1, 0, 4}, Length{7, 1, 1, 7}, Length{1, 0, 0, 1}, Length{0, 0, 0, 0},
                         Length{7, 4, 1, 0}, Length{7, 1, 9, 7}, Length{INT64_MAX, 1, 1, INT64_MAX / 2 + 4}}) {
    EXPECT_EQ(qmx_wavelet_dwt_output_length(c.n, c.family, c.mode), c.length) << "n " << c.n;
  }
}

TEST(WaveletEngine, MultilevelLayoutOfHundredSamplesDb4) {
  struct Case {
    int32_t mode;
    std::vector<int64_t> lengths, offsets;
    int64_t total;
  };
  // Symmetric mode with db4 goes 100 -> 53 -> 30 -> 18 by floor((n + 7) / 2). Periodization goes
  // 100 -> 50 -> 25 -> 13 by ceil(n / 2). The coarsest length appears twice, for the approximation
  // and the detail of level 3, and the offsets are running sums of the lengths.
  const Case cases[] = {{1, {18, 18, 30, 53}, {0, 18, 36, 66}, 119}, {0, {13, 13, 25, 50}, {0, 13, 26, 51}, 101}};
  const std::vector<double> x = test_signal(100);
  for (const Case& c : cases) {
    SCOPED_TRACE(kModeNames[c.mode]);
    const Decomposition d = decompose(x.data(), 100, 1, c.mode, 3);
    EXPECT_EQ(d.lengths, c.lengths);
    EXPECT_EQ(d.offsets, c.offsets);
    EXPECT_EQ(d.total, c.total);
  }
}

// pywt.dwt, pywt.wavedec and pywt.waverec for every family and mode, odd and even length.
TEST(WaveletEngine, TransformsMatchPyWavelets) {
  for (const fx::TransformCase& c : fx::kTransforms) {
    SCOPED_TRACE(testing::Message() << kFamilyNames[c.family] << " " << kModeNames[c.mode] << " n " << c.n);
    ASSERT_EQ(qmx_wavelet_dwt_output_length(c.n, c.family, c.mode), c.dwt_length);
    std::vector<double> cA(static_cast<size_t>(c.dwt_length)), cD(cA.size());
    ASSERT_EQ(qmx_wavelet_dwt(c.x, c.n, c.family, c.mode, cA.data(), cD.data()), QMX_STATUS_OK);
    expect_close(cA.data(), c.cA, c.dwt_length, 1e-13, "cA");
    expect_close(cD.data(), c.cD, c.dwt_length, 1e-13, "cD");

    // The reference decomposition goes to the maximum level, so this must agree before the
    // coefficient totals can be compared.
    ASSERT_EQ(qmx_wavelet_dwt_max_level(c.n, c.family), c.level);
    Decomposition d = decompose(c.x, c.n, c.family, c.mode, c.level);
    ASSERT_EQ(d.total, c.total);
    expect_close(d.coeffs.data(), c.coeffs, c.total, 1e-13, "wavedec");

    // Halving every detail band while keeping the approximation makes the expected result differ
    // from the input, so the inverse is tested on coefficients that are not a plain round trip.
    // offsets[1] is where the details start, which needs a case of at least one level.
    for (int64_t i = d.offsets[1]; i < d.total; ++i) d.coeffs[static_cast<size_t>(i)] *= 0.5;
    std::vector<double> rec(static_cast<size_t>(c.n), -1.0);
    ASSERT_EQ(qmx_wavelet_waverec(d.coeffs.data(), d.lengths.data(), d.offsets.data(), c.level, c.family, c.mode, c.n,
                                  rec.data()),
              QMX_STATUS_OK);
    expect_close(rec.data(), c.halved_rec, c.n, 1e-13, "waverec");
  }
}

// Decomposition followed by reconstruction returns the signal for every family, mode,
// length (odd and even, down to one sample) and level up to the maximum. The tabulated
// sym4 filter is orthonormal only to about 5e-13 (sum of squared taps - 1), so each of its
// levels may add that much error (PyWavelets' own round trip of this signal at level 2 is
// off by 1.35e-12); the other families are exact to rounding.
TEST(WaveletEngine, PerfectReconstruction) {
  for (int32_t family = 0; family < 4; ++family) {
    for (int32_t mode = 0; mode < 3; ++mode) {
      // The short lengths matter for the longer filters: db4 and sym4 first reach level 1 at 14
      // samples and coif1 at 10, so below that only the level 0 copy runs. haar reaches level 8 at
      // 257 samples.
      for (const int64_t n : {1, 2, 3, 5, 7, 8, 13, 14, 29, 64, 99, 100, 257}) {
        const std::vector<double> x = test_signal(n);
        const int32_t max_level = qmx_wavelet_dwt_max_level(n, family);
        for (int32_t level = 0; level <= max_level; ++level) {
          SCOPED_TRACE(testing::Message() << kFamilyNames[family] << " " << kModeNames[mode] << " n " << n
                                          << " level " << level);
          const Decomposition d = decompose(x.data(), n, family, mode, level);
          // Only sym4 scales with depth, for instance 2e-12 at level 2. The max keeps its
          // tolerance above zero at level 0.
          const double tolerance = family == 2 ? 1e-12 * std::max(level, 1) : 1e-12;
          // The fill is far from any signal value, so a sample the inverse fails to write cannot
          // pass.
          std::vector<double> rec(static_cast<size_t>(n), 1e300);
          ASSERT_EQ(qmx_wavelet_waverec(d.coeffs.data(), d.lengths.data(), d.offsets.data(), level, family, mode, n,
                                        rec.data()),
                    QMX_STATUS_OK);
          for (int64_t i = 0; i < n; ++i) {
            ASSERT_NEAR(rec[static_cast<size_t>(i)], x[static_cast<size_t>(i)], tolerance) << "sample " << i;
          }
        }
      }
    }
  }
}

TEST(WaveletEngine, ClosedFormsAndShortSignals) {
  const double c = 0.7071067811865476;
  const double x3[] = {1, 2, 3};
  double cA[2], cD[2];
  // Periodization extends an odd length by repeating the last sample, so 1, 2, 3 is handled as the
  // pairs (1, 2) and (3, 3). Each pair gives its sum times c and its first minus second times c:
  // 3c and 6c, then -c and 0.
  ASSERT_EQ(qmx_wavelet_dwt(x3, 3, 0, 0, cA, cD), QMX_STATUS_OK);
  EXPECT_EQ(cA[0], 3 * c);
  EXPECT_EQ(cA[1], 6 * c);
  EXPECT_EQ(cD[0], -c);
  EXPECT_EQ(cD[1], 0.0);

  // One sample wrapped over the whole db4 window: cA = x * sum(dec_lo) = sqrt(2) x.
  const double x1 = 2.5;
  ASSERT_EQ(qmx_wavelet_dwt(&x1, 1, 1, 0, cA, cD), QMX_STATUS_OK);
  // The detail is zero because the dec_hi taps sum to zero, up to rounding.
  EXPECT_NEAR(cA[0], std::sqrt(2.0) * 2.5, 1e-14);
  EXPECT_NEAR(cD[0], 0.0, 1e-14);

  // A null detail band reconstructs as zeros.
  const double a[] = {1.0, 2.0};
  const double zeros[] = {0.0, 0.0};
  for (int32_t mode = 0; mode < 3; ++mode) {
    std::vector<double> with_null(4), with_zeros(4);
    ASSERT_EQ(qmx_wavelet_idwt(a, nullptr, 2, 4, 0, mode, with_null.data()), QMX_STATUS_OK);
    ASSERT_EQ(qmx_wavelet_idwt(a, zeros, 2, 4, 0, mode, with_zeros.data()), QMX_STATUS_OK);
    EXPECT_EQ(with_null, with_zeros) << kModeNames[mode];
  }
  // Periodization output longer than 2N repeats the period.
  std::vector<double> periodic(7);
  // With N = 2 the period is 4 samples, so samples 4, 5 and 6 must equal samples 0, 1 and 2
  // exactly.
  ASSERT_EQ(qmx_wavelet_idwt(a, zeros, 2, 7, 1, 0, periodic.data()), QMX_STATUS_OK);
  for (int i = 4; i < 7; ++i) EXPECT_EQ(periodic[static_cast<size_t>(i)], periodic[static_cast<size_t>(i - 4)]);
}

TEST(WaveletEngine, SingleLevelStatuses) {
  const double x[4] = {1, 2, 3, 4};
  // Eight entries hold the longest output here: 4 samples with db4 in zero mode give (4 + 7) / 2 =
  // 5 coefficients per band.
  double cA[8], cD[8], out[8];
  struct Dwt {
    const char* name;
    const double* x;
    int64_t n;
    int32_t family, mode;
    double *a, *d;
    qmx_status_t status;
  };
  // Apart from the last, each row breaks one argument. "null x before n" breaks two to fix the
  // order of the checks: a null pointer is reported ahead of the bad length.
  const Dwt dwt_cases[] = {
      {"null cA", x, 4, 0, 0, nullptr, cD, QMX_STATUS_NULL_POINTER},
      {"null cD", x, 4, 0, 0, cA, nullptr, QMX_STATUS_NULL_POINTER},
      {"null x before n", nullptr, 0, 0, 0, cA, cD, QMX_STATUS_NULL_POINTER},
      {"n 0", x, 0, 0, 0, cA, cD, QMX_STATUS_INVALID_ARGUMENT},
      {"family 4", x, 4, 4, 0, cA, cD, QMX_STATUS_INVALID_ARGUMENT},
      {"family -1", x, 4, -1, 0, cA, cD, QMX_STATUS_INVALID_ARGUMENT},
      {"mode 3", x, 4, 0, 3, cA, cD, QMX_STATUS_INVALID_ARGUMENT},
      {"ok", x, 4, 1, 2, cA, cD, QMX_STATUS_OK},
  };
  for (const Dwt& c : dwt_cases) {
    EXPECT_EQ(qmx_wavelet_dwt(c.x, c.n, c.family, c.mode, c.a, c.d), c.status) << c.name;
  }
  struct Idwt {
    const char* name;
    const double* a;
    int64_t N, n_out;
    int32_t family, mode;
    double* out;
    qmx_status_t status;
  };
  const Idwt idwt_cases[] = {
      {"null cA", nullptr, 2, 4, 0, 0, out, QMX_STATUS_NULL_POINTER},
      {"null out", x, 2, 4, 0, 0, nullptr, QMX_STATUS_NULL_POINTER},
      {"N 0", x, 0, 4, 0, 0, out, QMX_STATUS_INVALID_ARGUMENT},
      {"n_out 0", x, 2, 0, 0, 0, out, QMX_STATUS_INVALID_ARGUMENT},
      {"family 4", x, 2, 4, 4, 0, out, QMX_STATUS_INVALID_ARGUMENT},
      {"mode 3", x, 2, 4, 0, 3, out, QMX_STATUS_INVALID_ARGUMENT},
      {"ok", x, 2, 4, 3, 1, out, QMX_STATUS_OK},
  };
  for (const Idwt& c : idwt_cases) {
    // The detail band is null in each call, including the accepted one, since a missing detail
    // band is valid input and not a null-pointer error.
    EXPECT_EQ(qmx_wavelet_idwt(c.a, nullptr, c.N, c.n_out, c.family, c.mode, c.out), c.status) << c.name;
  }
}

TEST(WaveletEngine, MultilevelStatuses) {
  const std::vector<double> x = test_signal(100);
  std::vector<double> coeffs(200), work(200), out(100);
  int64_t lengths[8], offsets[8], total = 0, value = 0;

  // Length and workspace queries; db4 allows 3 levels of 100 samples.
  struct Query {
    const char* name;
    int64_t n;
    int32_t family, mode, level;
    qmx_status_t lengths_status, dec_work_status;
    int64_t dec_work;
  };
  // The decomposition workspace is twice the first-level band length: 2 * 53 = 106 for symmetric
  // mode and 2 * 50 = 100 for 99 samples with periodization. The two queries part ways on an
  // unknown family: the length query succeeds without applying a maximum level, while the
  // workspace query refuses it.
  const Query queries[] = {
      {"level 0", 100, 1, 1, 0, QMX_STATUS_OK, QMX_STATUS_OK, 0},
      {"maximum level", 100, 1, 1, 3, QMX_STATUS_OK, QMX_STATUS_OK, 106},
      {"periodization", 99, 1, 0, 3, QMX_STATUS_OK, QMX_STATUS_OK, 100},
      {"above the maximum", 100, 1, 1, 4, QMX_STATUS_INVALID_ARGUMENT, QMX_STATUS_INVALID_ARGUMENT, 0},
      {"negative level", 100, 1, 1, -1, QMX_STATUS_INVALID_ARGUMENT, QMX_STATUS_INVALID_ARGUMENT, 0},
      {"n 0", 0, 1, 1, 1, QMX_STATUS_INVALID_ARGUMENT, QMX_STATUS_INVALID_ARGUMENT, 0},
      {"unknown family", 100, 4, 1, 2, QMX_STATUS_OK, QMX_STATUS_INVALID_ARGUMENT, 0},
  };
  for (const Query& q : queries) {
    SCOPED_TRACE(q.name);
    EXPECT_EQ(qmx_wavelet_wavedec_lengths(q.n, q.family, q.mode, q.level, &total, lengths), q.lengths_status);
    // -1 is no valid length, so an accepted query has to write its result, even when that is 0.
    value = -1;
    EXPECT_EQ(qmx_wavelet_wavedec_workspace_length(q.n, q.family, q.mode, q.level, &value), q.dec_work_status);
    if (q.dec_work_status == QMX_STATUS_OK) {
      EXPECT_EQ(value, q.dec_work);
    }
  }
  // An unknown family gives zero lengths.
  ASSERT_EQ(qmx_wavelet_wavedec_lengths(100, 9, 1, 2, &total, lengths), QMX_STATUS_OK);
  EXPECT_EQ(total, 0);
  EXPECT_EQ(lengths[0] + lengths[1] + lengths[2], 0);
  EXPECT_EQ(qmx_wavelet_wavedec_lengths(100, 1, 1, 1, nullptr, lengths), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_wavelet_wavedec_workspace_length(100, 1, 1, 1, nullptr), QMX_STATUS_NULL_POINTER);
  struct RecWork {
    int64_t n;
    int32_t level;
    qmx_status_t status;
    int64_t value;
  };
  // This query takes no family, so its limit is that of the shortest filter: 2^6 = 64 fits in 100
  // samples and 2^7 = 128 does not. The result is 2 * n, and 0 at level 0, where nothing but a
  // copy is needed.
  for (const RecWork c : {RecWork{100, 0, QMX_STATUS_OK, 0}, RecWork{100, 6, QMX_STATUS_OK, 200},
                          RecWork{100, 7, QMX_STATUS_INVALID_ARGUMENT, 0}, RecWork{0, 1, QMX_STATUS_INVALID_ARGUMENT, 0},
                          RecWork{10, -1, QMX_STATUS_INVALID_ARGUMENT, 0}}) {
    value = -1;
    EXPECT_EQ(qmx_wavelet_waverec_workspace_length(c.n, c.level, &value), c.status) << c.n << " " << c.level;
    if (c.status == QMX_STATUS_OK) {
      EXPECT_EQ(value, c.value);
    }
  }

  // The decomposition with a workspace: pointers, sizes, capacity, family, workspace.
  struct Dec {
    const char* name;
    const double* x;
    int32_t family, mode, level;
    int64_t capacity;
    double* work;
    int64_t work_length;
    qmx_status_t status;
  };
  // The limits are tested on both sides: capacity 118 fails and 119 passes, workspace 105 fails
  // and 106 passes. A capacity that is too small is a shape mismatch, whereas a missing or short
  // workspace reports out of memory, as a failed allocation would. Level 0 still needs room for
  // its 100 samples but accepts a null workspace.
  const Dec decs[] = {
      {"null x", nullptr, 1, 1, 3, 200, work.data(), 200, QMX_STATUS_NULL_POINTER},
      {"negative level", x.data(), 1, 1, -1, 200, work.data(), 200, QMX_STATUS_INVALID_ARGUMENT},
      {"above the maximum", x.data(), 1, 1, 4, 200, work.data(), 200, QMX_STATUS_INVALID_ARGUMENT},
      {"level 0 short capacity", x.data(), 1, 1, 0, 99, nullptr, 0, QMX_STATUS_SHAPE_MISMATCH},
      {"level 0 needs no workspace", x.data(), 1, 1, 0, 100, nullptr, 0, QMX_STATUS_OK},
      {"capacity below the total", x.data(), 1, 1, 3, 118, work.data(), 200, QMX_STATUS_SHAPE_MISMATCH},
      {"unknown family", x.data(), 4, 1, 1, 200, work.data(), 200, QMX_STATUS_INVALID_ARGUMENT},
      {"no workspace", x.data(), 1, 1, 3, 200, nullptr, 200, QMX_STATUS_OUT_OF_MEMORY},
      {"short workspace", x.data(), 1, 1, 3, 200, work.data(), 105, QMX_STATUS_OUT_OF_MEMORY},
      {"unknown mode", x.data(), 1, 3, 3, 200, work.data(), 200, QMX_STATUS_INVALID_ARGUMENT},
      {"ok", x.data(), 1, 1, 3, 119, work.data(), 106, QMX_STATUS_OK},
  };
  for (const Dec& c : decs) {
    EXPECT_EQ(qmx_wavelet_wavedec_with_workspace(c.x, 100, c.family, c.mode, c.level, coeffs.data(), lengths, offsets,
                                                 c.capacity, c.work, c.work_length),
              c.status)
        << c.name;
  }

  // The reconstruction: a band that does not follow the forward rule writes nothing.
  ASSERT_EQ(qmx_wavelet_wavedec_with_workspace(x.data(), 100, 1, 1, 3, coeffs.data(), lengths, offsets, 200,
                                               work.data(), 200),
            QMX_STATUS_OK);
  struct Rec {
    const char* name;
    int32_t level;
    int64_t lengths0, lengths2;
    double* work;
    int64_t work_length;
    qmx_status_t status;
  };
  // The valid lengths are 18 and 30, so 19 and 31 are each off by one. The workspace rule is 2 *
  // 100 samples, which makes 199 one short.
  const Rec recs[] = {
      {"coarsest length", 3, 19, 30, work.data(), 200, QMX_STATUS_SHAPE_MISMATCH},
      {"inner length", 3, 18, 31, work.data(), 200, QMX_STATUS_SHAPE_MISMATCH},
      {"level 64", 64, 18, 30, work.data(), 200, QMX_STATUS_INVALID_ARGUMENT},
      {"above the maximum", 4, 18, 30, work.data(), 200, QMX_STATUS_INVALID_ARGUMENT},
      {"no workspace", 3, 18, 30, nullptr, 200, QMX_STATUS_OUT_OF_MEMORY},
      {"short workspace", 3, 18, 30, work.data(), 199, QMX_STATUS_OUT_OF_MEMORY},
  };
  for (const Rec& c : recs) {
    // Only four lengths exist, so levels 4 and 64 have to be refused from the arguments, before a
    // fifth length would be read.
    int64_t bad_lengths[4] = {c.lengths0, lengths[1], c.lengths2, lengths[3]};
    std::vector<double> untouched(100, 42.0);
    EXPECT_EQ(qmx_wavelet_waverec_with_workspace(coeffs.data(), bad_lengths, offsets, c.level, 1, 1, 100,
                                                 untouched.data(), c.work, c.work_length),
              c.status)
        << c.name;
    // Band lengths must be checked before output starts, so the fill of 42.0 has to be intact
    // after a mismatch. The other statuses are not held to this here.
    if (c.status == QMX_STATUS_SHAPE_MISMATCH) {
      EXPECT_EQ(untouched, std::vector<double>(100, 42.0)) << c.name;
    }
  }
  EXPECT_EQ(qmx_wavelet_waverec_with_workspace(coeffs.data(), lengths, nullptr, 3, 1, 1, 100, out.data(), work.data(),
                                               200),
            QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_wavelet_waverec(coeffs.data(), lengths, offsets, 3, 1, 1, 0, out.data()), QMX_STATUS_INVALID_ARGUMENT);
  // Level 0 copies the single band.
  const int64_t one_length = 100, zero_offset = 0;
  // With one band of length 100 at offset 0 no filter is applied, so the output equals the input
  // bit for bit.
  ASSERT_EQ(qmx_wavelet_waverec(x.data(), &one_length, &zero_offset, 0, 1, 1, 100, out.data()), QMX_STATUS_OK);
  EXPECT_EQ(out, x);
}

TEST(WaveletEngine, AllocationFailures) {
  const std::vector<double> x = test_signal(64);
  // All vectors are made before the guards, so the only allocations that can fail are those inside
  // the library calls. Each guard has its own block to end its effect before the next call.
  const Decomposition d = decompose(x.data(), 64, 2, 1, 2);
  std::vector<double> coeffs(d.coeffs.size()), out(64);
  std::vector<int64_t> lengths(3), offsets(3);
  {
    qmx::testing::FailAllocation fail;
    // This form takes no workspace from the caller, so it has to obtain its own and report the
    // failure as a status. The sizes and level are valid, which leaves the allocation as the only
    // cause.
    EXPECT_EQ(qmx_wavelet_wavedec(x.data(), 64, 2, 1, 2, coeffs.data(), lengths.data(), offsets.data(), d.total),
              QMX_STATUS_OUT_OF_MEMORY);
  }
  {
    qmx::testing::FailAllocation fail;
    EXPECT_EQ(qmx_wavelet_waverec(d.coeffs.data(), d.lengths.data(), d.offsets.data(), 2, 2, 1, 64, out.data()),
              QMX_STATUS_OUT_OF_MEMORY);
  }
}

}  // namespace
