// Signal-type detector: scores, decision, reason line, water bands and argument checks.
#include "preprocessing/signal_type_detector.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "support/alloc_failure.hpp"
#include "virazo.h"

namespace {

// Builds a contiguous row-major view. The const_cast is needed because the view's data pointer is
// not const, and a width of 0 gets row stride 1 instead of 0.
qmx_matrix_view_t view(const double* data, int64_t rows, int64_t cols) {
  return qmx_matrix_view_t{const_cast<double*>(data), rows, cols, cols > 0 ? cols : 1, 1, QMX_DTYPE_F64, 0};
}

struct Result {
  qmx_status_t status;
  int32_t code;
  double confidence;
  std::string reason;
};

// Presets the outputs to values that the tests never expect, so a result the detector failed to
// write stands out. The buffer is filled with 'x' and holds no terminator of its own.
Result detect(const qmx_matrix_view_t& X, double threshold, const double* wavelengths = nullptr, int64_t n_wl = 0) {
  Result r{};
  char reason[256];
  std::fill(reason, reason + sizeof reason, 'x');
  r.code = -1;
  r.confidence = -1.0;
  r.status = qmx_transform_signal_type_detector(wavelengths, n_wl, &r.code, &r.confidence, reason, threshold, X);
  // The copy stops at the terminator written by the detector, so this helper relies on the
  // detector ending the string on whatever path it takes.
  r.reason = reason;
  return r;
}

// A result counts when its confidence reaches the threshold, equality included: 0.625 passes at
// 0.625, and 0.0 passes at 0.0 but not at 1e-300. Below the threshold the code becomes UNKNOWN,
// while confidence and reason still describe the best candidate.
TEST(SignalTypeDetector, Decisions) {
  const double nan = std::nan("");
  struct Case {
    const char* name;
    std::vector<double> x;
    int64_t rows;
    double threshold;
    int32_t code;
    // Not tied to a known signal type: the standardised case reports 0.9 together with UNKNOWN.
    double confidence;
    const char* reason;
  };
  const Case cases[] = {
      {"fractions around 0.45: reflectance at a low threshold",
       {0.2, 0.45, 0.7, 0.45},
       2,
       0.4,
       QMX_SIGNAL_REFLECTANCE,
       0.4,
       "Range: [0.200, 0.700] | Mean: 0.450 | Detected: reflectance | Confidence: 40.0%"},
      {"the same below the default threshold: unknown, reason kept",
       {0.2, 0.45, 0.7, 0.45},
       2,
       0.7,
       QMX_SIGNAL_UNKNOWN,
       0.4,
       "Range: [0.200, 0.700] | Mean: 0.450 | Detected: reflectance | Confidence: 40.0%"},
      {"percent values around 40",
       {20, 40, 60, 40},
       1,
       0.625,
       QMX_SIGNAL_REFLECTANCE_PERCENT,
       0.625,
       "Range: [20.000, 60.000] | Mean: 40.000 | Detected: reflectance% | Confidence: 62.5%"},
      {"0.3 to 1.8 around 0.9: absorbance",
       {0.3, 0.9, 1.8, 0.6},
       2,
       0.4,
       QMX_SIGNAL_ABSORBANCE,
       0.4761904761904761,
       "Range: [0.300, 1.800] | Mean: 0.900 | Detected: absorbance | Confidence: 47.6%"},
      {"maximum between 1.2 and 1.5 leaves absorbance alone",
       {0.1, 1.4},
       1,
       0.7,
       QMX_SIGNAL_ABSORBANCE,
       1.0,
       "Range: [0.100, 1.400] | Mean: 0.750 | Detected: absorbance | Confidence: 100.0%"},
      {"standardised data",
       {-1, 1, -1, 1, 1, -1},
       3,
       0.0,
       QMX_SIGNAL_UNKNOWN,
       0.9,
       "Data appears preprocessed (centered/normalized)"},
      {"no score at all, threshold 0: reflectance",
       {-1, 1.3},
       1,
       0.0,
       QMX_SIGNAL_REFLECTANCE,
       0.0,
       "Range: [-1.000, 1.300] | Mean: 0.150 | Detected: reflectance | Confidence: 0.0%"},
      {"no score at all, positive threshold",
       {-1, 1.3},
       1,
       1e-300,
       QMX_SIGNAL_UNKNOWN,
       0.0,
       "Range: [-1.000, 1.300] | Mean: 0.150 | Detected: reflectance | Confidence: 0.0%"},
      {"all NaN", {nan, nan, nan, nan}, 2, 0.0, QMX_SIGNAL_UNKNOWN, 0.0, "All-NaN data"},
      {"NaN skipped",
       {nan, 20, 40, 60, nan, 40},
       2,
       0.6,
       QMX_SIGNAL_REFLECTANCE_PERCENT,
       0.625,
       "Range: [20.000, 60.000] | Mean: 40.000 | Detected: reflectance% | Confidence: 62.5%"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The width follows from the data, so the number of values must be a multiple of rows; six
    // values in 2 rows give 3 columns.
    const auto cols = static_cast<int64_t>(c.x.size()) / c.rows;
    const Result r = detect(view(c.x.data(), c.rows, cols), c.threshold);
    EXPECT_EQ(r.status, QMX_STATUS_OK);
    EXPECT_EQ(r.code, c.code);
    // The comparison is exact, so even reordering the floating-point sums behind a score can make
    // a case fail.
    EXPECT_EQ(r.confidence, c.confidence);
    EXPECT_EQ(r.reason, c.reason);
  }
}

// Emptiness is decided before type and sign are looked at. F32 data or a negative row count is
// refused in ArgumentChecks, but with no rows or no columns the same defects lead to a successful
// "Empty data".
TEST(SignalTypeDetector, EmptyData) {
  const double x[1] = {0.5};
  qmx_matrix_view_t bad_type = view(nullptr, 0, 5);
  bad_type.dtype = QMX_DTYPE_F32;
  qmx_matrix_view_t negative = view(nullptr, -2, 0);
  struct Case {
    const char* name;
    qmx_matrix_view_t X;
  };
  const Case cases[] = {
      {"0 x 5", view(nullptr, 0, 5)},
      {"3 x 0", view(x, 3, 0)},
      {"0 rows of the wrong type", bad_type},
      {"negative rows with 0 columns", negative},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = detect(c.X, 0.0);
    EXPECT_EQ(r.status, QMX_STATUS_OK);
    EXPECT_EQ(r.code, QMX_SIGNAL_UNKNOWN);
    EXPECT_EQ(r.confidence, 0.0);
    EXPECT_EQ(r.reason, "Empty data");
  }
}

TEST(SignalTypeDetector, ArgumentChecks) {
  double x[4] = {0.2, 0.4, 0.6, 0.8};
  int32_t code = 7;
  double confidence = 7;
  // The reason buffer is null here too, but it is optional, so the refusal comes from the missing
  // code pointer.
  EXPECT_EQ(qmx_transform_signal_type_detector(nullptr, 0, nullptr, &confidence, nullptr, 0.5, view(x, 2, 2)),
            QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_transform_signal_type_detector(nullptr, 0, &code, nullptr, nullptr, 0.5, view(x, 2, 2)),
            QMX_STATUS_NULL_POINTER);

  qmx_matrix_view_t f32 = view(x, 2, 2);
  f32.dtype = QMX_DTYPE_F32;
  qmx_matrix_view_t strided = view(x, 2, 2);
  strided.col_stride = 2;
  // Even a single row must have a row stride equal to its width, although no second row would ever
  // be reached with it.
  qmx_matrix_view_t padded = view(x, 1, 2);
  padded.row_stride = 3;
  // Unlike the negative case in EmptyData this one has 2 columns, so it does not count as empty
  // and the sign is refused.
  qmx_matrix_view_t negative = view(x, -1, 2);
  const double wl[2] = {1000, 1100};
  struct Case {
    const char* name;
    qmx_matrix_view_t X;
    const double* wavelengths;
    int64_t n_wavelengths;
    qmx_status_t status;
  };
  const Case cases[] = {
      {"negative wavelength count", view(x, 2, 2), wl, -1, QMX_STATUS_INVALID_ARGUMENT},
      {"negative count without wavelengths is ignored", view(x, 2, 2), nullptr, -1, QMX_STATUS_OK},
      {"F32 data", f32, nullptr, 0, QMX_STATUS_DTYPE_MISMATCH},
      {"column stride 2", strided, nullptr, 0, QMX_STATUS_STRIDE_INVALID},
      {"padded rows", padded, nullptr, 0, QMX_STATUS_STRIDE_INVALID},
      {"negative rows", negative, nullptr, 0, QMX_STATUS_INVALID_ARGUMENT},
      {"null data", view(nullptr, 2, 2), nullptr, 0, QMX_STATUS_NULL_POINTER},
      {"wavelength count unlike the width: no water-band check", view(x, 1, 4), wl, 2, QMX_STATUS_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char reason[256] = "stale";
    // The outputs are reset to non-zero values for every case; otherwise zeros left by an earlier
    // refusal would hide a path that does not clear them.
    code = 7;
    confidence = 7;
    EXPECT_EQ(qmx_transform_signal_type_detector(c.wavelengths, c.n_wavelengths, &code, &confidence, reason, 0.0, c.X),
              c.status);
    // A refusal must clear code, confidence and reason, so callers do not see stale results. The
    // successful cases check just the status.
    if (c.status != QMX_STATUS_OK) {
      EXPECT_EQ(code, 0);
      EXPECT_EQ(confidence, 0.0);
      EXPECT_EQ(reason[0], '\0');
    }
  }
  // The reason buffer is optional.
  EXPECT_EQ(qmx_transform_signal_type_detector(nullptr, 0, &code, &confidence, nullptr, 0.0, view(x, 2, 2)),
            QMX_STATUS_OK);
  EXPECT_EQ(code, QMX_SIGNAL_REFLECTANCE);

  // Calls the inner function directly with a raw pointer and sizes, showing that it makes these
  // checks itself and does not depend on the view checks of the public entry. Its threshold sits
  // between code and confidence.
  EXPECT_EQ(qmx_signal_detect_impl(x, -1, 2, nullptr, 0, &code, 0.0, &confidence, nullptr),
            QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(qmx_signal_detect_impl(x, 2, 2, nullptr, 0, nullptr, 0.0, &confidence, nullptr), QMX_STATUS_NULL_POINTER);
}

// Water bands: 1450 and 1940 nm on a 1400-2000 nm axis (2500 lies outside and is not
// looked at). Peaks favour absorbance, dips reflectance and transmittance.
TEST(SignalTypeDetector, WaterBands) {
  std::vector<double> wl(61);
  // A 10 nm grid, so the column of a band is (wavelength - 1400) / 10: 1450 falls on 5 and 1940 on
  // 54. The constants in spectra depend on this spacing.
  for (size_t j = 0; j < wl.size(); ++j) wl[j] = 1400.0 + 10.0 * static_cast<double>(j);
  // Two identical flat rows that differ from base at the two band columns alone. A value above
  // base makes a peak and one below it a dip.
  auto spectra = [](double base, double at_bands, double other_band) {
    std::vector<double> x(2 * 61, base);
    for (int r = 0; r < 2; ++r) {
      x[r * 61 + 5] = at_bands;     // 1450 nm
      x[r * 61 + 54] = other_band;  // 1940 nm
    }
    return x;
  };
  struct Case {
    const char* name;
    std::vector<double> x;
    int32_t plain_code;  // without wavelengths
    int32_t code;
    // A negative value means that the confidence must equal that of the run without wavelengths.
    double confidence;
  };
  // Confidence is the winning score divided by the sum of the scores. For two peaks that is 1.06 /
  // (0.98 + 0.38 + 1.06) = 0.438, and for two dips 1.04 / (1.04 + 0.64 + 0.88) = 0.40625.
  const Case cases[] = {
      // reflectance 1.0 - 0.02, transmittance 0.4 - 0.02, absorbance 1.0 + 0.06 (less one ulp)
      {"two peaks", spectra(0.5, 1.0, 1.0), QMX_SIGNAL_REFLECTANCE, QMX_SIGNAL_ABSORBANCE, 0.43801652892561976},
      // reflectance 1.0 + 0.04, transmittance 0.6 + 0.04, absorbance 0.9 - 0.02
      {"two dips", spectra(0.5, 0.2, 0.2), QMX_SIGNAL_REFLECTANCE, QMX_SIGNAL_REFLECTANCE, 0.40625},
      {"a peak and a dip cancel", spectra(0.5, 1.0, 0.2), QMX_SIGNAL_REFLECTANCE, QMX_SIGNAL_REFLECTANCE, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same data is judged with and without wavelengths, so a difference can come from the
    // water bands alone. Threshold 0 keeps a low confidence from turning the code into UNKNOWN.
    const Result plain = detect(view(c.x.data(), 2, 61), 0.0);
    const Result banded = detect(view(c.x.data(), 2, 61), 0.0, wl.data(), 61);
    EXPECT_EQ(plain.code, c.plain_code);
    EXPECT_EQ(banded.code, c.code);
    if (c.confidence < 0) {
      EXPECT_EQ(banded.confidence, plain.confidence);
    } else {
      EXPECT_EQ(banded.confidence, c.confidence);
    }
  }

  // Without scratch memory the check is skipped silently.
  const std::vector<double> x = spectra(0.5, 1.0, 1.0);
  // Fails the first and then the second allocation. The two-peak data makes a skip visible: with
  // the band check the answer is absorbance, without it reflectance.
  for (long n = 0; n < 2; ++n) {
    SCOPED_TRACE(n);
    // Declared outside the inner scope so that the expectations run after the allocation failure
    // has been lifted.
    Result r{};
    {
      qmx::testing::FailAllocation fail(n);
      r = detect(view(x.data(), 2, 61), 0.0, wl.data(), 61);
    }
    EXPECT_EQ(r.status, QMX_STATUS_OK);
    EXPECT_EQ(r.code, QMX_SIGNAL_REFLECTANCE);
  }
}

}  // namespace
