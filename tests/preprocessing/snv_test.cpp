// SNV, robust SNV and local SNV: kernels and typed interface.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <utility>
#include <vector>

#include "fixtures/offset_moments.hpp"
#include "fixtures/snv_reference.hpp"
#include "preprocessing/snv.hpp"
#include "support/alloc_failure.hpp"

namespace {

namespace ref = fixtures::snv_reference;

qmx_matrix_view_t view(const double* data, int64_t rows, int64_t cols, qmx_dtype_t dtype = QMX_DTYPE_F64) {
  return qmx_matrix_view_t{const_cast<double*>(data), rows, cols, cols, 1, dtype, 0};
}

// Bitwise equality (NaN equal to NaN), naming the first differing element.
void expect_same(const std::vector<double>& got, const double* expected, const char* what) {
  for (size_t i = 0; i < got.size(); ++i) {
    const bool same = got[i] == expected[i] || (std::isnan(got[i]) && std::isnan(expected[i]));
    ASSERT_TRUE(same) << what << ": element " << i << " is " << got[i] << ", expected " << expected[i];
  }
}

// Same bits, zero signs included; any NaN matches any NaN (which operand's NaN an add passes
// on is the compiler's choice, as it may swap the operands).
void expect_same_bits(const std::vector<double>& got, const std::vector<double>& expected) {
  for (size_t i = 0; i < got.size(); ++i) {
    const bool same = (std::isnan(got[i]) && std::isnan(expected[i])) ||
                      std::memcmp(&got[i], &expected[i], sizeof(double)) == 0;
    ASSERT_TRUE(same) << "element " << i << " is " << got[i] << ", expected " << expected[i];
  }
}

// Runs a transform into a separate output and in place; both must equal `expected`.
template <class Transform>
void check_both_ways(const Transform& transform, const double* x, int64_t rows, int64_t cols, const double* expected) {
  const size_t n = static_cast<size_t>(rows * cols);
  std::vector<double> out(n, -7.0);
  ASSERT_EQ(transform(view(x, rows, cols), view(out.data(), rows, cols)), QMX_STATUS_OK);
  expect_same(out, expected, "separate output");
  std::vector<double> inplace(x, x + n);
  ASSERT_EQ(transform(view(inplace.data(), rows, cols), view(inplace.data(), rows, cols)), QMX_STATUS_OK);
  expect_same(inplace, expected, "in place");
}

// As check_both_ways against the exact definition rather than the same steps: in place and
// apart give the same bits, and every output lies within `tol` of the largest expected
// magnitude.
template <class Transform>
void check_near_both_ways(const Transform& transform, const double* x, int64_t rows, int64_t cols,
                          const double* expected, double tol) {
  const size_t n = static_cast<size_t>(rows * cols);
  std::vector<double> out(n, -7.0);
  ASSERT_EQ(transform(view(x, rows, cols), view(out.data(), rows, cols)), QMX_STATUS_OK);
  std::vector<double> inplace(x, x + n);
  ASSERT_EQ(transform(view(inplace.data(), rows, cols), view(inplace.data(), rows, cols)), QMX_STATUS_OK);
  expect_same(inplace, out.data(), "in place against apart");
  double scale = 0.0;
  for (size_t i = 0; i < n; ++i) scale = std::max(scale, std::fabs(expected[i]));
  for (size_t i = 0; i < n; ++i) {
    ASSERT_LE(std::fabs(out[i] - expected[i]), tol * scale) << "element " << i << " is " << out[i] << ", expected "
                                                            << expected[i];
  }
}

struct SnvHandle {
  qmx_pp_snv_handle_t* h = nullptr;
  SnvHandle(int32_t m, int32_t s, int32_t d) { EXPECT_EQ(qmx_transform_snv_create(&h, m, s, d), QMX_STATUS_OK); }
  ~SnvHandle() { qmx_transform_snv_destroy(h); }
  qmx_status_t operator()(qmx_matrix_view_t x, qmx_matrix_view_t o) const { return qmx_transform_snv_transform(h, x, o); }
};

struct RobustHandle {
  qmx_pp_rnv_handle_t* h = nullptr;
  RobustHandle(int32_t c, int32_t s, double k) {
    EXPECT_EQ(qmx_transform_robust_snv_create(&h, c, s, k), QMX_STATUS_OK);
  }
  ~RobustHandle() { qmx_transform_robust_snv_destroy(h); }
  qmx_status_t operator()(qmx_matrix_view_t x, qmx_matrix_view_t o) const {
    return qmx_transform_robust_snv_transform(h, x, o);
  }
};

struct LocalHandle {
  qmx_pp_lsnv_handle_t* h = nullptr;
  LocalHandle(int32_t w, int32_t p, double c) { EXPECT_EQ(qmx_transform_local_snv_create(&h, w, p, c), QMX_STATUS_OK); }
  ~LocalHandle() { qmx_transform_local_snv_destroy(h); }
  qmx_status_t operator()(qmx_matrix_view_t x, qmx_matrix_view_t o) const {
    return qmx_transform_local_snv_transform(h, x, o);
  }
};

// Fixtures from NumPy (tests/fixtures/gen_snv.py): two-pass moments summed left to right
// on 240-column spectra (checked there against X.mean / X.std), and NumPy's own
// (X - X.mean(1)[:,None]) / X.std(1, ddof)[:,None] on 7-column rows.
TEST(Snv, MatchesNumPyBitForBit) {
  for (const ref::SnvCase& c : ref::kLongSnvCases) {
    SCOPED_TRACE(testing::Message() << "240 columns, flags " << c.with_mean << c.with_std << " ddof " << c.ddof);
    check_both_ways(SnvHandle(c.with_mean, c.with_std, c.ddof), ref::kLongX, ref::kLongRows, ref::kLongCols,
                    c.expected);
  }
  for (const ref::SnvCase& c : ref::kShortSnvCases) {
    SCOPED_TRACE(testing::Message() << "7 columns, flags " << c.with_mean << c.with_std << " ddof " << c.ddof);
    check_both_ways(SnvHandle(c.with_mean, c.with_std, c.ddof), ref::kShortX, ref::kShortRows, ref::kShortCols,
                    c.expected);
  }
}

// Rows processed several at a time must give the same values as one at a time.
TEST(Snv, RowCountDoesNotChangeRows) {
  const SnvHandle snv(1, 1, 0);
  for (int64_t rows = 1; rows <= ref::kLongRows; ++rows) {
    std::vector<double> out(static_cast<size_t>(rows * ref::kLongCols));
    ASSERT_EQ(snv(view(ref::kLongX, rows, ref::kLongCols), view(out.data(), rows, ref::kLongCols)), QMX_STATUS_OK);
    expect_same(out, ref::kLongSnv_110, "prefix of rows");
  }
  // Seventeen rows: two full blocks and a tail, each row a copy of a fixture row.
  std::vector<double> x, expected;
  for (int i = 0; i < 17; ++i) {
    const int64_t r = i % ref::kLongRows;
    x.insert(x.end(), ref::kLongX + r * ref::kLongCols, ref::kLongX + (r + 1) * ref::kLongCols);
    expected.insert(expected.end(), ref::kLongSnv_110 + r * ref::kLongCols,
                    ref::kLongSnv_110 + (r + 1) * ref::kLongCols);
  }
  check_both_ways(snv, x.data(), 17, ref::kLongCols, expected.data());
}

struct RowCase {
  const char* name;
  std::vector<double> x;
  int64_t rows;
  std::vector<double> expected;
};

TEST(Snv, EdgeCases) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    RowCase row;
    int32_t with_mean, with_std, ddof;
  };
  const Case cases[] = {
      {{"constant row, both flags: centred to zeros", {4, 4, 4}, 1, {0, 0, 0}}, 1, 1, 0},
      {{"constant row, with_std only: unchanged", {4, 4, 4}, 1, {4, 4, 4}}, 0, 1, 0},
      {{"ddof 1 on one column: centred only", {5, -2}, 2, {0, 0}}, 1, 1, 1},
      {{"with_std only divides raw values by the deviation around the mean", {2, 6}, 1, {1, 3}}, 0, 1, 0},
      {{"with_mean only", {1, 2, 6}, 1, {-2, -1, 3}}, 1, 0, 0},
      {{"neither flag copies", {1, 2, 6}, 1, {1, 2, 6}}, 0, 0, 0},
      {{"NaN propagates through its row only", {1, nan, 3, 1, 2, 3}, 2, {nan, nan, nan, -1.224744871391589, 0,
                                                                           1.224744871391589}},
       1, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row.name);
    const int64_t cols = static_cast<int64_t>(c.row.x.size()) / c.row.rows;
    std::vector<double> out(c.row.x.size());
    ASSERT_EQ(SnvHandle(c.with_mean, c.with_std, c.ddof)(view(c.row.x.data(), c.row.rows, cols),
                                                          view(out.data(), c.row.rows, cols)),
              QMX_STATUS_OK);
    for (size_t j = 0; j < out.size(); ++j) {
      if (std::isnan(c.row.expected[j])) {
        EXPECT_TRUE(std::isnan(out[j])) << j;
      } else {
        EXPECT_NEAR(out[j], c.row.expected[j], 1e-15) << j;
      }
    }
  }
}

// Each instruction-set build of SNV against the plain per-row loops it documents (mean
// summed left to right, then squared deviations left to right, then one division per
// value): the same bits, over row counts around the row blocks, odd and even widths, every
// flag combination, ddof at and past the row length, and rows holding signed zeros, NaN,
// infinities or one repeated value. In place too.
TEST(Snv, EveryBuildMatchesThePlainLoopsBitForBit) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const int64_t rows = 27;
  for (const int64_t cols : {1, 2, 3, 4, 7, 8, 13}) {
    std::vector<double> x(static_cast<size_t>(rows * cols));
    uint64_t seed = 777;
    for (double& v : x) {
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
      v = static_cast<double>(static_cast<int64_t>(seed >> 33) % 2001 - 1000) / 9.0;
    }
    for (int64_t j = 0; j < cols; ++j) {
      x[static_cast<size_t>(10 * cols + j)] = 4.25;                     // sd 0
      x[static_cast<size_t>(13 * cols + j)] = j % 2 == 0 ? -0.0 : 0.0;  // signed zeros
      x[static_cast<size_t>(14 * cols + j)] = -0.0;
    }
    // The first block of rows has no zero deviation, so it is divided while the next one is summed.
    x[static_cast<size_t>(3 * cols + cols / 2)] = nan;
    x[static_cast<size_t>(6 * cols)] = inf;
    x[static_cast<size_t>(20 * cols + cols - 1)] = -inf;
    for (const int32_t with_mean : {0, 1}) {
      for (const int32_t with_std : {0, 1}) {
        for (const int32_t ddof : {0, 1, static_cast<int32_t>(cols)}) {
          qmx_pp_snv_state_t* st = qmx_pp_snv_state_new(with_mean, with_std, ddof);
          ASSERT_NE(st, nullptr);
          for (const int64_t n_rows : {int64_t{1}, int64_t{8}, int64_t{9}, int64_t{16}, int64_t{24}, rows}) {
            std::vector<double> expected(x.begin(), x.begin() + n_rows * cols);
            for (int64_t i = 0; i < n_rows; ++i) {
              const double* row = x.data() + i * cols;
              double* e = expected.data() + i * cols;
              double sum = 0.0;
              for (int64_t j = 0; j < cols; ++j) sum += row[j];
              const double mean = with_mean != 0 || with_std != 0 ? sum / static_cast<double>(cols) : 0.0;
              double sd = 0.0;
              if (with_std != 0 && cols - ddof >= 1) {
                double ss = 0.0;
                for (int64_t j = 0; j < cols; ++j) ss += (row[j] - mean) * (row[j] - mean);
                sd = std::sqrt(ss / static_cast<double>(cols - ddof));
              }
              for (int64_t j = 0; j < cols; ++j) {
                const double v = with_mean != 0 ? row[j] - mean : row[j];
                e[j] = sd != 0.0 ? v / sd : v;
              }
            }
            for (const qmx::simd::Isa isa : {qmx::simd::Isa::kBaseline, qmx::simd::Isa::kAvx2}) {
              if (!qmx::simd::isa_available(isa)) continue;
              SCOPED_TRACE(testing::Message() << (isa == qmx::simd::Isa::kAvx2 ? "AVX2" : "baseline") << " cols "
                                              << cols << " rows " << n_rows << " flags " << with_mean << with_std
                                              << " ddof " << ddof);
              std::vector<double> out(expected.size(), -7.0);
              ASSERT_EQ(qmx::pp::snv_apply(st, x.data(), n_rows, cols, out.data(), isa), QMX_STATUS_OK);
              expect_same_bits(out, expected);
              std::vector<double> inplace(x.begin(), x.begin() + n_rows * cols);
              ASSERT_EQ(qmx::pp::snv_apply(st, inplace.data(), n_rows, cols, inplace.data(), isa), QMX_STATUS_OK);
              expect_same_bits(inplace, expected);
            }
          }
          qmx_pp_snv_state_free(st);
        }
      }
    }
  }
}

// What SNV says of its output is true, and exact: "every value found finite" exactly when
// every value written is finite, in rows at both ends of the doubles (a row neither centred
// nor divided is copied and left to the caller's scan). Rows whose own sum of squared
// deviations shows them finite are not tested value by value, so these rows probe that
// argument: deviations whose squares overflow (outputs 0 or NaN), spreads whose squares and
// variance are subnormal, a divisor of about 2^31, constant rows, non-finite input. Each kind
// of row fills a block that is divided beside the next block's sums and ends the matrix as a
// single row; the bits are those of the plain loops.
TEST(Snv, SaysExactlyWhetherEveryValueWrittenIsFinite) {
  constexpr int64_t kCols = 13;
  constexpr double kTop = std::numeric_limits<double>::max();
  struct Kind {
    const char* name;
    double (*value)(int64_t j);
  };
  const Kind kinds[] = {
      {"ordinary", [](int64_t j) { return 0.3 + 0.01 * static_cast<double>(j * j % 7); }},
      {"subnormal values", [](int64_t j) { return static_cast<double>(j % 4) * 1e-320; }},
      {"subnormal variance", [](int64_t j) { return static_cast<double>(j % 3) * 0x1p-515; }},
      {"one small spike", [](int64_t j) { return j == 5 ? 0x1p-530 : 0.0; }},
      {"squares overflow", [](int64_t j) { return 1e307 + static_cast<double>(j % 3) * 1e300; }},
      {"alternating halves of the top", [](int64_t j) { return (j % 2 == 0 ? 0.5 : -0.5) * kTop; }},
      {"one spike at the top", [](int64_t j) { return j == 5 ? kTop : 0.0; }},
      {"a deviation overflows", [](int64_t j) { return j == 0 ? kTop : j < 3 ? -kTop : 0.0; }},
      {"sum overflows", [](int64_t) { return 1.5e308; }},
      {"constant", [](int64_t) { return 4.25; }},
      {"tiny spread", [](int64_t j) { return 1.0 + static_cast<double>(j % 3) * 0x1p-52; }},
      {"a NaN", [](int64_t j) { return j == 7 ? std::numeric_limits<double>::quiet_NaN() : 1.0; }},
      {"an infinity", [](int64_t j) { return j == 12 ? std::numeric_limits<double>::infinity() : 1.0; }},
  };
  struct Flags {
    int32_t with_mean, with_std, ddof;
  };
  const Flags flags[] = {{1, 1, 0}, {1, 1, 1}, {1, 1, -2147483647}, {1, 0, 0}, {0, 1, 0}};
  for (const Kind& kind : kinds) {
    // Rows 0-7 and 16-23 ordinary, 8-15 and 24 of the kind.
    const int64_t rows = 25;
    std::vector<double> x(static_cast<size_t>(rows * kCols));
    for (int64_t i = 0; i < rows; ++i) {
      const bool of_kind = (i >= 8 && i < 16) || i == 24;
      for (int64_t j = 0; j < kCols; ++j) {
        x[static_cast<size_t>(i * kCols + j)] =
            of_kind ? kind.value(j) : kinds[0].value(j) + 0.1 * static_cast<double>(i);
      }
    }
    for (const Flags& f : flags) {
      qmx_pp_snv_state_t* st = qmx_pp_snv_state_new(f.with_mean, f.with_std, f.ddof);
      ASSERT_NE(st, nullptr);
      std::vector<double> expected(x.size());
      bool copied = false;
      for (int64_t i = 0; i < rows; ++i) {
        const double* row = x.data() + i * kCols;
        double sum = 0.0;
        for (int64_t j = 0; j < kCols; ++j) sum += row[j];
        const double mean = sum / static_cast<double>(kCols);
        double sd = 0.0;
        if (f.with_std != 0) {
          double ss = 0.0;
          for (int64_t j = 0; j < kCols; ++j) ss += (row[j] - mean) * (row[j] - mean);
          sd = std::sqrt(ss / static_cast<double>(kCols - static_cast<int64_t>(f.ddof)));
        }
        copied = copied || (f.with_mean == 0 && sd == 0.0);
        for (int64_t j = 0; j < kCols; ++j) {
          const double v = f.with_mean != 0 ? row[j] - mean : row[j];
          expected[static_cast<size_t>(i * kCols + j)] = sd != 0.0 ? v / sd : v;
        }
      }
      const bool all_finite = std::all_of(expected.begin(), expected.end(), [](double v) { return std::isfinite(v); });
      for (const qmx::simd::Isa isa : {qmx::simd::Isa::kBaseline, qmx::simd::Isa::kAvx2}) {
        if (!qmx::simd::isa_available(isa)) continue;
        SCOPED_TRACE(testing::Message() << kind.name << (isa == qmx::simd::Isa::kAvx2 ? ", AVX2" : ", baseline")
                                        << ", flags " << f.with_mean << f.with_std << " ddof " << f.ddof);
        std::vector<double> out(x.size(), -7.0);
        const qmx::core::KernelResult r = qmx::pp::snv_apply_tested(st, x.data(), rows, kCols, out.data(), isa);
        ASSERT_EQ(r.status, QMX_STATUS_OK);
        expect_same_bits(out, expected);
        EXPECT_EQ(r.written == qmx::core::Written::kAllFinite, all_finite && !copied);
      }
      qmx_pp_snv_state_free(st);
    }
  }
}

// Fixtures from NumPy (tests/fixtures/gen_snv.py): np.median of each row and of its
// absolute deviations, scaled by k; odd and even lengths, ties, a row with MAD 0.
TEST(RobustSnv, MatchesNumPyMedianBitForBit) {
  for (const ref::RobustCase& c : ref::kRobustCases) {
    SCOPED_TRACE(testing::Message() << c.rows << "x" << c.cols << " center " << c.with_center << " scale "
                                    << c.with_scale << " k " << c.k);
    check_both_ways(RobustHandle(c.with_center, c.with_scale, c.k), c.x, c.rows, c.cols, c.expected);
  }
}

TEST(RobustSnv, EdgeCases) {
  struct Case {
    RowCase row;
    int32_t with_center, with_scale;
    double k;
  };
  const Case cases[] = {
      // median 2.5, absolute deviations [1.5, 0.5, 0.5, 1.5], MAD 1, scale 1.4826
      {{"defaults on [1, 2, 3, 4]", {1, 2, 3, 4}, 1, {-1.5 / 1.4826, -0.5 / 1.4826, 0.5 / 1.4826, 1.5 / 1.4826}},
       1, 1, 1.4826},
      {{"k 0 divides by 1", {1, 2, 3, 4}, 1, {-1.5, -0.5, 0.5, 1.5}}, 1, 1, 0.0},
      {{"scale without centre uses the median of |x|", {-4, 1, 2}, 1, {-2, 0.5, 1}}, 0, 1, 1.0},
      {{"negative k is accepted", {1, 2, 3}, 1, {1, 0, -1}}, 1, 1, -1.0},
      {{"neither flag copies", {3, 1, 2}, 1, {3, 1, 2}}, 0, 0, 1.4826},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row.name);
    const int64_t cols = static_cast<int64_t>(c.row.x.size());
    check_both_ways(RobustHandle(c.with_center, c.with_scale, c.k), c.row.x.data(), 1, cols,
                    c.row.expected.data());
  }
}

// The median must agree with a sorted copy for every length and many orderings, ties included.
TEST(RobustSnv, MedianAgreesWithSorting) {
  EXPECT_EQ(qmx::pp::median_destructive(nullptr, 0), 0.0);
  uint64_t state = 12345;
  auto next = [&state] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<int>((state >> 33) % 7);  // few distinct values: many ties
  };
  for (int64_t m = 1; m <= 40; ++m) {
    for (int trial = 0; trial < 25; ++trial) {
      std::vector<double> a(static_cast<size_t>(m));
      for (double& v : a) v = next() - 3.0 + (trial % 2 == 0 ? 0.0 : 0.25 * next());
      std::vector<double> sorted = a;
      std::sort(sorted.begin(), sorted.end());
      const size_t h = static_cast<size_t>(m / 2);
      const double expected = m % 2 == 1 ? sorted[h] : (sorted[h] + sorted[h - 1]) * 0.5;
      ASSERT_EQ(qmx::pp::median_destructive(a.data(), m), expected) << "m " << m << " trial " << trial;
    }
  }
}

// Fixtures from tests/fixtures/gen_snv.py: np.pad in 'reflect', 'edge' and 'constant' mode,
// each window's population moments evaluated exactly.
TEST(LocalSnv, MatchesTheWindowedDefinition) {
  for (const ref::LocalCase& c : ref::kLocalCases) {
    SCOPED_TRACE(testing::Message() << c.rows << "x" << c.cols << " window " << c.window << " pad " << c.pad_mode);
    check_near_both_ways(LocalHandle(c.window, c.pad_mode, c.constant_value), c.x, c.rows, c.cols, c.expected, 1e-13);
  }
}

// Band spectra on a sloped baseline plus 0, 1e2, 1e4 and 1e6: local SNV does not see an offset,
// which must cost no more than its own rounding (tests/fixtures/gen_offset_moments.py, the
// definition evaluated exactly on the offset doubles). Windows' moments from raw prefix sums
// were 1e-5 off at 1e2 and wrong in every digit at 1e6.
TEST(LocalSnv, OffsetsCostOnlyTheirRounding) {
  namespace om = fixtures::offset_moments;
  for (const om::LocalCase& c : om::kLocalCases) {
    SCOPED_TRACE(testing::Message() << "offset " << c.offset << ", window " << c.window << ", pad " << c.pad_mode);
    std::vector<double> x(std::begin(om::kLocalX0), std::end(om::kLocalX0));
    for (double& v : x) v += c.offset;
    check_near_both_ways(LocalHandle(c.window, c.pad_mode, 0.0), x.data(), om::kLocalRows, om::kLocalCols, c.expected,
                         1e-12);
  }
}

TEST(LocalSnv, EdgeCases) {
  struct Case {
    RowCase row;
    int32_t window, pad_mode;
  };
  const double r = std::sqrt(0.5);  // a window of two values alike and one apart
  const Case cases[] = {
      {{"one value with reflect padding centres to 0", {7.5}, 1, {0}}, 3, 0},
      {{"flat windows are centred only", {2, 2, 2, 2}, 1, {0, 0, 0, 0}}, 3, 1},
      // Flat windows beside a step or a far value are exactly flat: centred to 0, not divided
      // by what the sums around them leave.
      {{"flat windows beside a step", {0.1, 0.1, 0.1, 0.1, 7.3, 7.3, 7.3, 7.3}, 1, {0, 0, 0, -r, r, 0, 0, 0}}, 3, 1},
      {{"flat windows beside a far value", {0.3, 0.3, 0.3, 0.3, 0.3, 1e12}, 1, {0, 0, 0, 0, -r, r}}, 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row.name);
    const int64_t cols = static_cast<int64_t>(c.row.x.size());
    check_near_both_ways(LocalHandle(c.window, c.pad_mode, 0.0), c.row.x.data(), 1, cols, c.row.expected.data(),
                         1e-15);
  }
}

// Local SNV as defined, in extended precision: the whole padded row, each window's mean and
// then its squared deviations. Windows far longer than the row sum long runs of padding; the
// kernel must give these values without materialising the row.
std::vector<double> exact_local_snv(const std::vector<double>& x, int64_t window, int32_t pad_mode, double cval) {
  const int64_t n = static_cast<int64_t>(x.size());
  const int64_t half = window / 2;
  const int64_t P = n + 2 * half;
  std::vector<long double> v(static_cast<size_t>(P));
  for (int64_t p = 0; p < P; ++p) {
    const int64_t i = p - half;
    double value = cval;
    if (i >= 0 && i < n) {
      value = x[static_cast<size_t>(i)];
    } else if (pad_mode == 0) {
      const int64_t T = 2 * n - 2;
      const int64_t t = n == 1 ? 0 : ((i % T) + T) % T;
      value = x[static_cast<size_t>(t < n ? t : T - t)];
    } else if (pad_mode == 1) {
      value = i < 0 ? x[0] : x[static_cast<size_t>(n - 1)];
    }
    v[static_cast<size_t>(p)] = value;
  }
  // Deviations from x_k, then from their mean: a flat window gives exactly 0.
  std::vector<double> out(static_cast<size_t>(n));
  for (int64_t k = 0; k < n; ++k) {
    const long double xk = x[static_cast<size_t>(k)];
    long double sum = 0.0L;
    for (int64_t p = k; p < k + window; ++p) sum += v[static_cast<size_t>(p)] - xk;
    const long double mean = sum / static_cast<long double>(window);
    long double ss = 0.0L;
    for (int64_t p = k; p < k + window; ++p) {
      const long double d = (v[static_cast<size_t>(p)] - xk) - mean;
      ss += d * d;
    }
    const long double sd = std::sqrt(ss / static_cast<long double>(window));
    out[static_cast<size_t>(k)] = static_cast<double>(sd != 0.0L ? -mean / sd : -mean);
  }
  return out;
}

// Rows with a far value (1e16), steep growth, one or two values, under every padding, with
// windows up to 200001: every output within the rounding of a sum of `window` terms.
TEST(LocalSnv, LongWindowsMatchTheDefinition) {
  const std::vector<std::vector<double>> rows = {
      {0.1},
      {2.5, -1.0},
      {0.3, 1.7, -2.2, 5.5},
      {1e16, 1.0, -3.0, 0.5, 7.25, 1e-3, 2.0},
      {0.11, 0.12, 0.13, 0.15, 0.2, 0.3, 0.5, 0.8, 1.3, 2.1, 3.4, 5.5, 8.9, 14.4, 23.3, 37.7},
  };
  const int64_t windows[] = {3, 5, 9, 33, 1001, 65537, 200001};
  for (const auto& x : rows) {
    const int64_t n = static_cast<int64_t>(x.size());
    for (int32_t pad_mode : {0, 1, 2}) {
      for (int64_t window : windows) {
        SCOPED_TRACE(testing::Message() << n << " columns, window " << window << ", pad " << pad_mode);
        const std::vector<double> want = exact_local_snv(x, window, pad_mode, -0.7);
        check_near_both_ways(LocalHandle(static_cast<int32_t>(window), pad_mode, -0.7), x.data(), 1, n, want.data(),
                             static_cast<double>(64 + 4 * window) * 0x1p-53);
      }
    }
  }
}

// The largest window on one column (which sized a 48 GB scratch) and on two: the window holds
// a few values, each many times, so its exact moments follow from counting.
TEST(LocalSnv, LargestWindowIsSizedByTheRow) {
  const int32_t window = 2147483647;
  const long double h = 1073741823.0L;  // half the window
  struct Case {
    const char* what;
    std::vector<double> x;
    int32_t pad_mode;
    double cval;
    // Per output: the values its window holds and how often.
    std::vector<std::vector<std::pair<double, long double>>> counts;
  };
  const Case cases[] = {
      {"reflect, one column", {1.0}, 0, 0.0, {{{1.0, 2 * h + 1}}}},
      {"constant, one column", {1.0}, 2, 3.0, {{{1.0, 1}, {3.0, 2 * h}}}},
      // Window 0 holds h + 1 ones and h threes; window 1 h ones and h + 1 threes.
      {"edge, two columns", {1.0, 3.0}, 1, 0.0, {{{1.0, h + 1}, {3.0, h}}, {{1.0, h}, {3.0, h + 1}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int64_t n = static_cast<int64_t>(c.x.size());
    std::vector<double> want(static_cast<size_t>(n));
    for (size_t k = 0; k < want.size(); ++k) {
      long double sum = 0.0L;
      for (const auto& [value, count] : c.counts[k]) sum += value * count;
      const long double mean = sum / window;
      long double ss = 0.0L;
      for (const auto& [value, count] : c.counts[k]) ss += (value - mean) * (value - mean) * count;
      const long double sd = std::sqrt(ss / window);
      want[k] = static_cast<double>(sd != 0.0L ? (c.x[k] - mean) / sd : c.x[k] - mean);
    }
    check_near_both_ways(LocalHandle(window, c.pad_mode, c.cval), c.x.data(), 1, n, want.data(), 1e-6);
  }
}

TEST(ScatterSnvCreate, ParameterTests) {
  struct Case {
    const char* name;
    qmx_status_t (*create)();
    qmx_status_t expected;
  };
  // Each create runs with *out preset to garbage, which must be null after a failure.
  static void* const kGarbage = reinterpret_cast<void*>(uintptr_t{0x10});
  const Case cases[] = {
      {"snv ddof -1", [] {
         auto* h = static_cast<qmx_pp_snv_handle_t*>(kGarbage);
         const qmx_status_t s = qmx_transform_snv_create(&h, 1, 1, -1);
         EXPECT_EQ(h, nullptr);
         return s;
       }, QMX_STATUS_INVALID_ARGUMENT},
      {"snv null out", [] { return qmx_transform_snv_create(nullptr, 1, 1, 0); }, QMX_STATUS_NULL_POINTER},
      {"robust NaN k is accepted", [] {
         qmx_pp_rnv_handle_t* h = nullptr;
         const qmx_status_t s = qmx_transform_robust_snv_create(&h, 1, 1, std::nan(""));
         EXPECT_NE(h, nullptr);
         qmx_transform_robust_snv_destroy(h);
         return s;
       }, QMX_STATUS_OK},
      {"robust null out", [] { return qmx_transform_robust_snv_create(nullptr, 1, 1, 1.0); },
       QMX_STATUS_NULL_POINTER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.create(), c.expected);
  }
  struct LocalCase {
    int32_t window, pad_mode;
    qmx_status_t expected;
  };
  const LocalCase local[] = {
      {3, 0, QMX_STATUS_OK},  {11, 2, QMX_STATUS_OK}, {4, 0, QMX_STATUS_INVALID_ARGUMENT},
      {2, 0, QMX_STATUS_INVALID_ARGUMENT}, {1, 0, QMX_STATUS_INVALID_ARGUMENT}, {-3, 0, QMX_STATUS_INVALID_ARGUMENT},
      {3, 3, QMX_STATUS_INVALID_ARGUMENT}, {3, -1, QMX_STATUS_INVALID_ARGUMENT},
  };
  for (const LocalCase& c : local) {
    SCOPED_TRACE(testing::Message() << "local window " << c.window << " pad " << c.pad_mode);
    auto* h = static_cast<qmx_pp_lsnv_handle_t*>(kGarbage);
    EXPECT_EQ(qmx_transform_local_snv_create(&h, c.window, c.pad_mode, 0.0), c.expected);
    EXPECT_EQ(h == nullptr, c.expected != QMX_STATUS_OK);
    qmx_pp_lsnv_state_t* st = qmx_pp_lsnv_state_new(c.window, c.pad_mode, 0.0);
    EXPECT_EQ(st == nullptr, c.expected != QMX_STATUS_OK);
    qmx_pp_lsnv_state_free(st);
    qmx_transform_local_snv_destroy(h == kGarbage ? nullptr : h);
  }
  // The kernel itself accepts a negative ddof (only the typed interface refuses it).
  qmx_pp_snv_state_t* st = qmx_pp_snv_state_new(1, 1, -2);
  ASSERT_NE(st, nullptr);
  qmx_pp_snv_state_free(st);
}

TEST(ScatterSnvCreate, AllocationFailureGives9AndNullHandle) {
  for (long n = 0; n < 2; ++n) {  // the kernel state, then the box
    SCOPED_TRACE(n);
    qmx_pp_snv_handle_t* snv = nullptr;
    qmx_pp_rnv_handle_t* rnv = nullptr;
    qmx_pp_lsnv_handle_t* lsnv = nullptr;
    {
      qmx::testing::FailAllocation fail(n);
      EXPECT_EQ(qmx_transform_snv_create(&snv, 1, 1, 0), QMX_STATUS_OUT_OF_MEMORY);
    }
    {
      qmx::testing::FailAllocation fail(n);
      EXPECT_EQ(qmx_transform_robust_snv_create(&rnv, 1, 1, 1.0), QMX_STATUS_OUT_OF_MEMORY);
    }
    {
      qmx::testing::FailAllocation fail(n);
      EXPECT_EQ(qmx_transform_local_snv_create(&lsnv, 5, 0, 0.0), QMX_STATUS_OUT_OF_MEMORY);
    }
    EXPECT_EQ(snv, nullptr);
    EXPECT_EQ(rnv, nullptr);
    EXPECT_EQ(lsnv, nullptr);
  }
}

// The three kernels' own tests: pointers, then sizes, then the empty shortcut.
TEST(ScatterSnvKernels, ArgumentTests) {
  qmx_pp_snv_state_t* snv = qmx_pp_snv_state_new(1, 1, 0);
  qmx_pp_rnv_state_t* rnv = qmx_pp_rnv_state_new(1, 1, 1.4826);
  qmx_pp_lsnv_state_t* lsnv = qmx_pp_lsnv_state_new(3, 0, 0.0);
  using Apply = qmx_status_t (*)(const void*, const double*, int64_t, int64_t, double*);
  const struct {
    const char* name;
    const void* state;
    Apply apply;
  } kernels[] = {
      {"snv", snv, [](const void* s, const double* x, int64_t r, int64_t c, double* o) {
         return qmx_pp_snv_apply(static_cast<const qmx_pp_snv_state_t*>(s), x, r, c, o);
       }},
      {"robust", rnv, [](const void* s, const double* x, int64_t r, int64_t c, double* o) {
         return qmx_pp_rnv_apply(static_cast<const qmx_pp_rnv_state_t*>(s), x, r, c, o);
       }},
      {"local", lsnv, [](const void* s, const double* x, int64_t r, int64_t c, double* o) {
         return qmx_pp_lsnv_apply(static_cast<const qmx_pp_lsnv_state_t*>(s), x, r, c, o);
       }},
  };
  const double x[4] = {1, 2, 3, 4};
  for (const auto& k : kernels) {
    SCOPED_TRACE(k.name);
    double out[4] = {9, 9, 9, 9};
    EXPECT_EQ(k.apply(nullptr, x, 1, 4, out), QMX_STATUS_NULL_POINTER);
    EXPECT_EQ(k.apply(k.state, nullptr, 0, 4, out), QMX_STATUS_NULL_POINTER);  // pointers before sizes
    EXPECT_EQ(k.apply(k.state, x, 1, 4, nullptr), QMX_STATUS_NULL_POINTER);
    EXPECT_EQ(k.apply(k.state, x, -1, 4, out), QMX_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(k.apply(k.state, x, 1, -4, out), QMX_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(k.apply(k.state, x, 0, 4, out), QMX_STATUS_OK);
    EXPECT_EQ(k.apply(k.state, x, 1, 0, out), QMX_STATUS_OK);
    EXPECT_EQ(out[0], 9.0) << "an empty matrix writes nothing";
  }
  {
    double out[4];
    qmx::testing::FailAllocation fail(0);
    EXPECT_EQ(qmx_pp_rnv_apply(rnv, x, 1, 4, out), QMX_STATUS_OUT_OF_MEMORY);
  }
  {
    double out[4];
    qmx::testing::FailAllocation fail(0);
    EXPECT_EQ(qmx_pp_lsnv_apply(lsnv, x, 1, 4, out), QMX_STATUS_OUT_OF_MEMORY);
  }
  qmx_pp_snv_state_free(snv);
  qmx_pp_rnv_state_free(rnv);
  qmx_pp_lsnv_state_free(lsnv);
}

// The local-SNV scratch grows with the row: a count that overflows is a bad argument found
// before anything is allocated or read.
TEST(ScatterSnvKernels, LocalScratchOverflowIsRefused) {
  qmx_pp_lsnv_state_t* lsnv = qmx_pp_lsnv_state_new(3, 0, 0.0);
  const double x[1] = {0};
  double out[1];
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  for (const int64_t cols : {kMax, kMax - 1, kMax / 2, kMax / 3, kMax / 8}) {
    SCOPED_TRACE(cols);
    EXPECT_EQ(qmx_pp_lsnv_apply(lsnv, x, 1, cols, out), QMX_STATUS_INVALID_ARGUMENT);
  }
  qmx_pp_lsnv_state_free(lsnv);
}

// SNV and local SNV test views in order A, robust SNV in order B.
TEST(ScatterSnvViews, OrdersAreWired) {
  const double x[4] = {1, 2, 3, 4};
  double out[4];
  const SnvHandle snv(1, 1, 0);
  const LocalHandle local(3, 0, 0.0);
  const RobustHandle robust(1, 1, 1.4826);
  const qmx_matrix_view_t x_dtype0 = view(x, 1, 4, QMX_DTYPE_UNKNOWN);
  EXPECT_EQ(snv(x_dtype0, view(out, 1, 4)), QMX_STATUS_DTYPE_MISMATCH);
  EXPECT_EQ(local(x_dtype0, view(out, 1, 4)), QMX_STATUS_DTYPE_MISMATCH);
  EXPECT_EQ(robust(x_dtype0, view(out, 1, 4)), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(snv(view(x, 1, 4), view(out, 2, 2)), QMX_STATUS_SHAPE_MISMATCH);
  EXPECT_EQ(robust(view(x, 1, 4), view(out, 1, 3)), QMX_STATUS_SHAPE_MISMATCH);
  // Empty views with null data pass the view tests; the kernel then refuses the pointers.
  EXPECT_EQ(snv(view(nullptr, 0, 4), view(nullptr, 0, 4)), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(robust(view(nullptr, 0, 4), view(nullptr, 0, 4)), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_transform_snv_transform(nullptr, view(x, 1, 4), view(out, 1, 4)), QMX_STATUS_NULL_POINTER);
  qmx_transform_snv_destroy(nullptr);
  qmx_transform_robust_snv_destroy(nullptr);
  qmx_transform_local_snv_destroy(nullptr);
}

}  // namespace
