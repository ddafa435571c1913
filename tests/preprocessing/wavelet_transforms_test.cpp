// Haar, single-level wavelet, wavelet denoising and wavelet features: values against
// PyWavelets and NumPy, widths, edge cases and the typed interface.
#include "preprocessing/wavelet/wavelet_transforms.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "fixtures/wavelets_ref.hpp"
#include "preprocessing/wavelet/wavelet_engine.hpp"
#include "support/alloc_failure.hpp"
#include "virazo.h"

namespace {

namespace fx = fixtures::wavelets;

// This is 1/sqrt(2) as a double, the weight of both Haar filters.
constexpr double kC = 0.7071067811865476;

// Describes densely packed doubles, one row after the other, so a step of one row is cols elements
// and a step of one column is one. The view has a single non-const pointer for inputs and outputs
// alike, hence the cast on data that may be const.
qmx_matrix_view_t view(const double* data, int64_t rows, int64_t cols) {
  return qmx_matrix_view_t{const_cast<double*>(data), rows, cols, cols, 1, QMX_DTYPE_F64, 0};
}

// A cosine on a slow slope: repeatable without a generator, and neither constant nor periodic over
// the row.
std::vector<double> ramp(int64_t n) {
  std::vector<double> x(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) x[static_cast<size_t>(i)] = std::cos(0.3 * static_cast<double>(i)) + 0.1 * i;
  return x;
}

TEST(HaarTransform, OddWidthAndOutputCols) {
  qmx_pp_haar_handle_t* h = nullptr;
  ASSERT_EQ(qmx_transform_haar_create(&h), QMX_STATUS_OK);
  const double x[] = {1, 2, 3, 4, 5, -1, 0.5, 0.25, 8, 3};
  double out[12];
  // Five columns become six: three scaled sums followed by three scaled differences. For the first
  // row, 1 2 3 4 5, the sums are 3, 7 and 10 and the differences -1, -1 and 0, each times kC.
  ASSERT_EQ(qmx_transform_haar_transform(h, view(x, 2, 5), view(out, 2, 6)), QMX_STATUS_OK);
  for (int r = 0; r < 2; ++r) {
    const double* xr = x + 5 * r;
    const double* o = out + 6 * r;
    // These comparisons are exact, so the expected value must add first and multiply once, in that
    // order. Writing it as a*kC + b*kC could round differently and fail.
    EXPECT_EQ(o[0], (xr[0] + xr[1]) * kC);
    EXPECT_EQ(o[1], (xr[2] + xr[3]) * kC);
    // The last sample of an odd row is paired with itself, which doubles it here and makes its
    // difference exactly 0 in the last column.
    EXPECT_EQ(o[2], (2 * xr[4]) * kC);
    EXPECT_EQ(o[3], (xr[0] - xr[1]) * kC);
    EXPECT_EQ(o[4], (xr[2] - xr[3]) * kC);
    EXPECT_EQ(o[5], 0.0);
  }
  int64_t cols = 0;
  struct Width {
    int64_t n;
    qmx_status_t status;
    int64_t cols;
  };
  // The width is n rounded up to an even number: 5 gives 6 and 1 gives 2. The returned width is
  // compared just for the accepted lengths.
  for (const Width c : {Width{5, QMX_STATUS_OK, 6}, Width{6, QMX_STATUS_OK, 6}, Width{1, QMX_STATUS_OK, 2},
                        Width{0, QMX_STATUS_INVALID_ARGUMENT, 0}}) {
    EXPECT_EQ(qmx_transform_haar_output_cols(c.n, &cols), c.status) << c.n;
    if (c.status == QMX_STATUS_OK) {
      EXPECT_EQ(cols, c.cols) << c.n;
    }
  }
  EXPECT_EQ(qmx_transform_haar_output_cols(5, nullptr), QMX_STATUS_NULL_POINTER);
  // An output of five columns is one short of the padded width, and the next call has the right
  // width but one row too few.
  EXPECT_EQ(qmx_transform_haar_transform(h, view(x, 2, 5), view(out, 2, 5)), QMX_STATUS_SHAPE_MISMATCH);
  EXPECT_EQ(qmx_transform_haar_transform(h, view(x, 2, 5), view(out, 1, 6)), QMX_STATUS_SHAPE_MISMATCH);
  // No rows: nothing is tested after the row count, not even the output width.
  EXPECT_EQ(qmx_pp_haar_state_apply(h->state, x, 0, 5, 3, out), QMX_STATUS_OK);
  qmx_transform_haar_destroy(h);
}

// One level of every family and mode against pywt.dwt, as [cA | cD].
TEST(WaveletTransform, MatchesPyWaveletsDwt) {
  for (const fx::TransformCase& c : fx::kTransforms) {
    SCOPED_TRACE(testing::Message() << "family " << c.family << " mode " << c.mode << " n " << c.n);
    qmx_pp_wavelet_handle_t* h = nullptr;
    ASSERT_EQ(qmx_transform_wavelet_create(&h, c.family, c.mode), QMX_STATUS_OK);
    int64_t width = 0;
    ASSERT_EQ(qmx_transform_wavelet_output_cols(h, c.n, &width), QMX_STATUS_OK);
    // Approximation and detail have the same length, so the row splits in the middle and cD starts
    // at dwt_length.
    ASSERT_EQ(width, 2 * c.dwt_length);
    std::vector<double> out(static_cast<size_t>(width));
    ASSERT_EQ(qmx_transform_wavelet_transform(h, view(c.x, 1, c.n), view(out.data(), 1, width)), QMX_STATUS_OK);
    for (int64_t i = 0; i < c.dwt_length; ++i) {
      // The bound is relative for large coefficients and never falls below 1e-13, so references
      // near zero do not demand an impossible precision.
      EXPECT_NEAR(out[static_cast<size_t>(i)], c.cA[i], 1e-13 * (1 + std::fabs(c.cA[i])));
      EXPECT_NEAR(out[static_cast<size_t>(c.dwt_length + i)], c.cD[i], 1e-13 * (1 + std::fabs(c.cD[i])));
    }
    qmx_transform_wavelet_destroy(h);
  }
}

TEST(WaveletTransform, OutputColsAndCreateStatuses) {
  struct Width {
    int32_t family, mode;
    int64_t n, cols;
  };
  // Mode 0 gives ceil(n / 2) values per band, so n = 7 gives 4 and a width of 8 for both families.
  // The other modes give floor((n + L - 1) / 2) for a filter of L taps: db4 with L = 8 and n = 7
  // gives 7, coif1 with L = 6 and n = 10 also gives 7, and both widths are 14.
  for (const Width c : {Width{1, 1, 7, 14}, Width{1, 0, 7, 8}, Width{0, 0, 7, 8}, Width{3, 2, 10, 14}}) {
    qmx_pp_wavelet_handle_t* h = nullptr;
    ASSERT_EQ(qmx_transform_wavelet_create(&h, c.family, c.mode), QMX_STATUS_OK);
    int64_t cols = 0;
    EXPECT_EQ(qmx_transform_wavelet_output_cols(h, c.n, &cols), QMX_STATUS_OK);
    EXPECT_EQ(cols, c.cols) << c.family << " " << c.mode;
    EXPECT_EQ(qmx_transform_wavelet_output_cols(h, 0, &cols), QMX_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(qmx_transform_wavelet_output_cols(h, 7, nullptr), QMX_STATUS_NULL_POINTER);
    qmx_transform_wavelet_destroy(h);
  }
  int64_t cols = 0;
  EXPECT_EQ(qmx_transform_wavelet_output_cols(nullptr, 7, &cols), QMX_STATUS_NULL_POINTER);

  struct Create {
    const char* name;
    int32_t family, mode, level, a, b;  // a, b: threshold/noise codes or max_level/entropy
  };
  // Each row has exactly one bad value, so a refusal can be traced to that argument.
  const Create bad[] = {{"family -1", -1, 0, 1, 0, 0}, {"family 4", 4, 0, 1, 0, 0}, {"mode 3", 0, 3, 1, 0, 0},
                        {"mode -1", 0, -1, 1, 0, 0},   {"level -1", 0, 0, -1, 0, 0}, {"code 2", 0, 0, 1, 2, 0},
                        {"code -1", 0, 0, 1, 0, -1}};
  for (const Create& c : bad) {
    SCOPED_TRACE(c.name);
    // This constructor takes a family and a mode alone. Rows whose bad value is the level or a
    // code would be valid for it and are left out.
    if (c.level >= 0 && c.a == 0 && c.b == 0) {
      // The handle starts as a non-null address that is not dereferenced, so finding nullptr
      // afterwards proves that the failed call cleared it. The two other handles below are
      // prepared in the same way.
      qmx_pp_wavelet_handle_t* w = reinterpret_cast<qmx_pp_wavelet_handle_t*>(&cols);
      EXPECT_EQ(qmx_transform_wavelet_create(&w, c.family, c.mode), QMX_STATUS_INVALID_ARGUMENT);
      EXPECT_EQ(w, nullptr);
    }
    qmx_pp_wavelet_denoise_handle_t* d = reinterpret_cast<qmx_pp_wavelet_denoise_handle_t*>(&cols);
    EXPECT_EQ(qmx_transform_wavelet_denoise_create(&d, c.family, c.mode, c.level, c.a, c.b),
              QMX_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(d, nullptr);
    // Features: level as max_level, b as the entropy code (a is not a parameter there).
    if (c.a == 0) {
      qmx_pp_wavelet_features_handle_t* f = reinterpret_cast<qmx_pp_wavelet_features_handle_t*>(&cols);
      EXPECT_EQ(qmx_transform_wavelet_features_create_ex(&f, c.family, c.mode, c.level, c.b),
                QMX_STATUS_INVALID_ARGUMENT);
      EXPECT_EQ(f, nullptr);
    }
  }
  EXPECT_EQ(qmx_transform_haar_create(nullptr), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_transform_wavelet_create(nullptr, 0, 0), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_transform_wavelet_denoise_create(nullptr, 0, 0, 1, 0, 0), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_transform_wavelet_features_create(nullptr, 0, 0, 1), QMX_STATUS_NULL_POINTER);
  {
    // The braces limit the forced allocation failure to this one creation. The arguments are
    // valid, so the status can come from the allocation alone.
    qmx::testing::FailAllocation fail;
    qmx_pp_wavelet_denoise_handle_t* d = nullptr;
    EXPECT_EQ(qmx_transform_wavelet_denoise_create(&d, 1, 1, 3, 0, 0), QMX_STATUS_OUT_OF_MEMORY);
    EXPECT_EQ(d, nullptr);
  }
  // The kernel records keep their codes; the engine refuses an unknown mode at apply.
  qmx_pp_wavelet_state_t* s = qmx_pp_wavelet_state_new(1, 7);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(qmx_pp_wavelet_state_family(s), 1);
  EXPECT_EQ(qmx_pp_wavelet_state_mode(s), 7);
  const std::vector<double> x = ramp(8);
  // For db4 and 8 samples the non-periodic width is 2 * floor(15 / 2) = 14. The width is therefore
  // plausible and the refusal is about the mode.
  std::vector<double> out(14);
  EXPECT_EQ(qmx_pp_wavelet_state_apply(s, x.data(), 1, 8, 14, out.data()), QMX_STATUS_INVALID_ARGUMENT);
  qmx_pp_wavelet_state_free(s);
  // Unlike the plain wavelet state, these constructors check their codes themselves and answer a
  // negative level or an unknown entropy code with a null state.
  EXPECT_EQ(qmx_pp_wavelet_denoise_state_new(0, 0, -1, 0, 0), nullptr);
  EXPECT_EQ(qmx_pp_wavelet_features_state_new_ex(0, 0, 1, 2), nullptr);
  EXPECT_EQ(qmx_pp_wavelet_features_state_new(0, 0, -1), nullptr);
}

// Universal-threshold denoising against PyWavelets (wavedec, threshold, waverec).
TEST(WaveletDenoise, MatchesPyWavelets) {
  const int64_t n = fx::kDenoiseLength;
  for (const fx::DenoiseCase& c : fx::kDenoise) {
    SCOPED_TRACE(testing::Message() << "family " << c.family << " mode " << c.mode << " level " << c.level
                                    << " threshold " << c.threshold_mode << " noise " << c.noise_estimator);
    qmx_pp_wavelet_denoise_handle_t* h = nullptr;
    ASSERT_EQ(
        qmx_transform_wavelet_denoise_create(&h, c.family, c.mode, c.level, c.threshold_mode, c.noise_estimator),
        QMX_STATUS_OK);
    // Denoising keeps the row length, since the coefficients are transformed back after
    // thresholding.
    std::vector<double> out(static_cast<size_t>(n));
    ASSERT_EQ(qmx_transform_wavelet_denoise_transform(h, view(fx::kDenoiseSignal, 1, n), view(out.data(), 1, n)),
              QMX_STATUS_OK);
    for (int64_t i = 0; i < n; ++i) {
      ASSERT_NEAR(out[static_cast<size_t>(i)], c.expected[i], 1e-12 * (1 + std::fabs(c.expected[i]))) << i;
    }
    // In place gives the same values.
    std::vector<double> in_place(fx::kDenoiseSignal, fx::kDenoiseSignal + n);
    ASSERT_EQ(qmx_transform_wavelet_denoise_transform(h, view(in_place.data(), 1, n), view(in_place.data(), 1, n)),
              QMX_STATUS_OK);
    // Equality is exact here: the transform must have taken all it needs from the row before it
    // writes over it.
    EXPECT_EQ(in_place, out);
    qmx_transform_wavelet_denoise_destroy(h);
  }
}

TEST(WaveletDenoise, EdgeCases) {
  // Level 0, or a row too short for one level of the family, is copied exactly.
  struct Copy {
    const char* name;
    int32_t family, level;
    int64_t cols;
  };
  // One level needs (L - 1) * 2 samples: 14 for db4 with 8 taps and 10 for coif1 with 6. The
  // lengths 13 and 9 are each one short, so the requested levels drop to none.
  for (const Copy c : {Copy{"level 0", 1, 0, 40}, Copy{"db4 needs 14 samples", 1, 3, 13},
                       Copy{"coif1 needs 10 samples", 3, 2, 9}}) {
    SCOPED_TRACE(c.name);
    qmx_pp_wavelet_denoise_state_t* s = qmx_pp_wavelet_denoise_state_new(c.family, 1, c.level, 0, 0);
    // Three rows lie back to back, so a copy that handled just the first row or used a wrong row
    // step would be noticed.
    const std::vector<double> x = ramp(3 * c.cols);
    std::vector<double> out(x.size());
    ASSERT_EQ(qmx_pp_wavelet_denoise_state_apply(s, x.data(), 3, c.cols, out.data()), QMX_STATUS_OK);
    EXPECT_EQ(out, x);
    qmx_pp_wavelet_denoise_state_free(s);
  }

  // A finest detail band of zeros gives t = 0 with the median estimator: only zero
  // coefficients become zero, so the output is the plain round trip of the row.
  std::vector<double> x(32);
  // Integer division makes neighbours equal: x[0] = x[1] = 0, x[2] = x[3] = sin(0.4), and so on.
  // Every finest Haar difference is then exactly 0, while the coarser bands keep nonzero details
  // that a wrong threshold would alter.
  for (size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.4 * static_cast<double>(i / 2));
  for (const int32_t threshold_mode : {0, 1}) {
    qmx_pp_wavelet_denoise_state_t* s = qmx_pp_wavelet_denoise_state_new(0, 0, 3, threshold_mode, 0);
    std::vector<double> out(32);
    ASSERT_EQ(qmx_pp_wavelet_denoise_state_apply(s, x.data(), 1, 32, out.data()), QMX_STATUS_OK);
    // Three levels give four bands, one approximation and three details. Their lengths 4 + 4 + 8 +
    // 16 fill the 32 coefficients exactly.
    int64_t lengths[4], offsets[4];
    std::vector<double> coeffs(32), round_trip(32);
    ASSERT_EQ(qmx_wavelet_wavedec(x.data(), 32, 0, 0, 3, coeffs.data(), lengths, offsets, 32), QMX_STATUS_OK);
    ASSERT_EQ(qmx_wavelet_waverec(coeffs.data(), lengths, offsets, 3, 0, 0, 32, round_trip.data()), QMX_STATUS_OK);
    // Vector equality treats -0.0 and 0.0 as equal, so a sign that thresholding changes on a zero
    // result does not matter.
    EXPECT_EQ(out, round_trip) << "threshold mode " << threshold_mode;
    qmx_pp_wavelet_denoise_state_free(s);
  }

  // Statuses of the kernel and the typed transform.
  qmx_pp_wavelet_denoise_handle_t* h = nullptr;
  ASSERT_EQ(qmx_transform_wavelet_denoise_create(&h, 1, 0, 3, 0, 0), QMX_STATUS_OK);
  const std::vector<double> y = ramp(64);
  std::vector<double> out(64);
  EXPECT_EQ(qmx_transform_wavelet_denoise_transform(h, view(y.data(), 1, 64), view(out.data(), 1, 63)),
            QMX_STATUS_SHAPE_MISMATCH);
  EXPECT_EQ(qmx_transform_wavelet_denoise_transform(nullptr, view(y.data(), 1, 64), view(out.data(), 1, 64)),
            QMX_STATUS_NULL_POINTER);
  qmx_matrix_view_t f32 = view(y.data(), 1, 64);
  // Just the type tag changes, the buffer still holds doubles. The call must refuse on the tag.
  f32.dtype = QMX_DTYPE_F32;
  EXPECT_EQ(qmx_transform_wavelet_denoise_transform(h, f32, view(out.data(), 1, 64)), QMX_STATUS_DTYPE_MISMATCH);
  // Null data is refused by the typed transform even when there are no rows. The kernel call
  // below, with real pointers and no rows, succeeds.
  EXPECT_EQ(qmx_transform_wavelet_denoise_transform(h, view(nullptr, 0, 64), view(nullptr, 0, 64)),
            QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_pp_wavelet_denoise_state_apply(h->state, y.data(), 0, 64, out.data()), QMX_STATUS_OK);
  // A row without columns is an invalid argument, whereas zero rows are simply nothing to do.
  EXPECT_EQ(qmx_pp_wavelet_denoise_state_apply(h->state, y.data(), 1, 0, out.data()), QMX_STATUS_INVALID_ARGUMENT);
  {
    // The handle was created before this scope, so the failure hits the working memory that the
    // transform itself asks for, and it must come back as a status.
    qmx::testing::FailAllocation fail;
    EXPECT_EQ(qmx_transform_wavelet_denoise_transform(h, view(y.data(), 1, 64), view(out.data(), 1, 64)),
              QMX_STATUS_OUT_OF_MEMORY);
  }
  qmx_transform_wavelet_denoise_destroy(h);
}

// Band statistics against NumPy on PyWavelets' bands.
TEST(WaveletFeatures, MatchesNumPy) {
  for (const fx::FeatureCase& c : fx::kFeatures) {
    SCOPED_TRACE(testing::Message() << "family " << c.family << " mode " << c.mode << " max_level " << c.max_level
                                    << " entropy " << c.entropy);
    qmx_pp_wavelet_features_handle_t* h = nullptr;
    ASSERT_EQ(qmx_transform_wavelet_features_create_ex(&h, c.family, c.mode, c.max_level, c.entropy), QMX_STATUS_OK);
    int64_t cols = 0;
    ASSERT_EQ(qmx_transform_wavelet_features_output_cols(h, fx::kFeatureLength, &cols), QMX_STATUS_OK);
    ASSERT_EQ(cols, c.cols);
    // Each input row yields one output row of cols values, and the reference table is stored in
    // the same row order.
    std::vector<double> out(static_cast<size_t>(fx::kFeatureRows * cols));
    ASSERT_EQ(qmx_transform_wavelet_features_transform(h, view(fx::kFeatureSignals, fx::kFeatureRows, fx::kFeatureLength),
                                                       view(out.data(), fx::kFeatureRows, cols)),
              QMX_STATUS_OK);
    for (size_t i = 0; i < out.size(); ++i) {
      EXPECT_NEAR(out[i], c.expected[i], 1e-12 * (1 + std::fabs(c.expected[i]))) << "value " << i;
    }
    qmx_transform_wavelet_features_destroy(h);
  }
}

TEST(WaveletFeatures, EdgeCases) {
  // max_level 0: the whole row as one band; ten values spread one per histogram bin.
  const double x[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  double f[4];
  // The last argument, 1, selects the histogram entropy. With no decomposition there is one band
  // and thus four values: mean, standard deviation, energy and entropy.
  qmx_pp_wavelet_features_state_t* s = qmx_pp_wavelet_features_state_new_ex(0, 0, 0, 1);
  ASSERT_EQ(qmx_pp_wavelet_features_output_size(s, 10), 4);
  ASSERT_EQ(qmx_pp_wavelet_features_state_apply(s, x, 1, 10, 4, f), QMX_STATUS_OK);
  // The mean is 45 / 10. The mean square is 28.5, and 28.5 - 4.5 * 4.5 = 8.25 is the variance
  // divided by n, not n - 1. The energy is the plain sum of squares, 285. Ten bins holding one
  // value each have p = 0.1, which gives ln(10).
  EXPECT_DOUBLE_EQ(f[0], 4.5);
  EXPECT_DOUBLE_EQ(f[1], std::sqrt(8.25));
  EXPECT_DOUBLE_EQ(f[2], 285.0);
  EXPECT_NEAR(f[3], std::log(10.0), 1e-15);
  // A constant band has no histogram entropy; its energy entropy is ln(h).
  const double flat[] = {2, 2, 2, 2};
  ASSERT_EQ(qmx_pp_wavelet_features_state_apply(s, flat, 1, 4, 4, f), QMX_STATUS_OK);
  // All values share one bin, so the entropy is exactly 0 and needs no tolerance. A zero range
  // must not be used as a divisor on the way.
  EXPECT_EQ(f[3], 0.0);
  EXPECT_EQ(f[1], 0.0);
  // A range so narrow that 10 / (max - min) overflows still bins every value.
  const double tiny[] = {0.0, 4.9e-324, 0.0, 4.9e-324};
  ASSERT_EQ(qmx_pp_wavelet_features_state_apply(s, tiny, 1, 4, 4, f), QMX_STATUS_OK);
  // The second value is the smallest positive double. Two samples land in one bin and two in
  // another, so p = 1/2 twice and the entropy is ln(2).
  EXPECT_NEAR(f[3], std::log(2.0), 1e-15);
  qmx_pp_wavelet_features_state_free(s);
  // The constructor without an entropy code uses the energy entropy. In the flat row each value
  // holds 4 of the total energy 16, so p = 1/4 four times and the result is ln(4).
  s = qmx_pp_wavelet_features_state_new(0, 0, 0);
  ASSERT_EQ(qmx_pp_wavelet_features_state_apply(s, flat, 1, 4, 4, f), QMX_STATUS_OK);
  EXPECT_NEAR(f[3], std::log(4.0), 1e-15);
  const double zeros[] = {0, 0, 0};
  ASSERT_EQ(qmx_pp_wavelet_features_state_apply(s, zeros, 1, 3, 4, f), QMX_STATUS_OK);
  // With no energy at all the shares would be 0 / 0, so the entropy is defined as 0 instead of
  // becoming NaN.
  EXPECT_EQ(f[3], 0.0);
  qmx_pp_wavelet_features_state_free(s);

  // Widths: J = min(max_level, maximum level); a wrong width is refused even without rows.
  s = qmx_pp_wavelet_features_state_new(1, 1, 5);
  // For db4 the level J must satisfy 7 * 2^J <= n. With n = 100, 7 * 8 = 56 fits and 7 * 16 = 112
  // does not, so the requested 5 becomes 3.
  EXPECT_EQ(qmx_pp_wavelet_features_actual_level(s, 100), 3);
  // Three details and one approximation make four bands of four statistics each. A length of 0 and
  // a null state both fall back to the width of a single band.
  EXPECT_EQ(qmx_pp_wavelet_features_output_size(s, 100), 16);
  EXPECT_EQ(qmx_pp_wavelet_features_output_size(s, 0), 4);
  EXPECT_EQ(qmx_pp_wavelet_features_output_size(nullptr, 100), 4);
  // A width of 12 would fit three bands, not four. These calls pass zero or negative row counts,
  // so the short arrays x and f are neither read nor written although 100 columns are announced.
  EXPECT_EQ(qmx_pp_wavelet_features_state_apply(s, x, 0, 100, 12, f), QMX_STATUS_SHAPE_MISMATCH);
  EXPECT_EQ(qmx_pp_wavelet_features_state_apply(s, x, 0, 100, 16, f), QMX_STATUS_OK);
  EXPECT_EQ(qmx_pp_wavelet_features_state_apply(s, x, -1, 100, 16, f), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(qmx_pp_wavelet_features_state_apply(s, nullptr, 0, 100, 16, f), QMX_STATUS_NULL_POINTER);
  // The next call asks for a real row, so unlike the ones above it needs 100 samples and 16 output
  // values.
  const std::vector<double> row = ramp(100);
  std::vector<double> out(16);
  {
    qmx::testing::FailAllocation fail;
    EXPECT_EQ(qmx_pp_wavelet_features_state_apply(s, row.data(), 1, 100, 16, out.data()), QMX_STATUS_OUT_OF_MEMORY);
  }
  qmx_pp_wavelet_features_state_free(s);

  qmx_pp_wavelet_features_handle_t* h = nullptr;
  ASSERT_EQ(qmx_transform_wavelet_features_create(&h, 0, 0, 3), QMX_STATUS_OK);
  int64_t cols = 0;
  // The typed query refuses a length of 0, while the kernel's size function above answers it with
  // one band.
  EXPECT_EQ(qmx_transform_wavelet_features_output_cols(h, 0, &cols), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(qmx_transform_wavelet_features_output_cols(nullptr, 8, &cols), QMX_STATUS_NULL_POINTER);
  // Haar allows three levels on 100 samples, so 16 columns are right and the row count is the sole
  // mismatch.
  EXPECT_EQ(qmx_transform_wavelet_features_transform(h, view(row.data(), 1, 100), view(out.data(), 2, 16)),
            QMX_STATUS_SHAPE_MISMATCH);
  qmx_transform_wavelet_features_destroy(h);
}

TEST(SelectKth, AgreesWithSortingAndStaysInBounds) {
  std::vector<double> base;
  // 17 and 13 have no common factor, so the values run through all of 0 to 12 in mixed order: 0,
  // 4, 8, 12, 3 and so on. Over 41 entries each value occurs at least three times, which puts ties
  // into the partitioning.
  for (int i = 0; i < 41; ++i) base.push_back(static_cast<double>((i * 17) % 13));
  std::vector<double> sorted = base;
  std::sort(sorted.begin(), sorted.end());
  for (int64_t k = 0; k < static_cast<int64_t>(base.size()); ++k) {
    // The selection reorders its array, so every k starts from a new copy.
    std::vector<double> v = base;
    EXPECT_EQ(qmx::pp::select_kth(v.data(), static_cast<int64_t>(v.size()), k), sorted[static_cast<size_t>(k)]);
    // Besides returning the value, the call must leave it at position k with nothing larger before
    // it.
    for (int64_t i = 0; i < k; ++i) EXPECT_LE(v[static_cast<size_t>(i)], v[static_cast<size_t>(k)]);
  }
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (int64_t k = 0; k < 5; ++k) {
    // Every ordered comparison with NaN is false, so a scan that relies on comparisons to stop
    // could run past the end. No order is defined for such data, hence the result is not checked.
    std::vector<double> v = {3.0, nan, 1.0, nan, 2.0};
    (void)qmx::pp::select_kth(v.data(), 5, k);  // terminates without leaving the array
  }
}

}  // namespace
