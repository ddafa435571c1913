// Crop, the resample transformer and the wavelength resampler.
#include "preprocessing/resampling.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "fixtures/resampling_refs.hpp"
#include "support/alloc_failure.hpp"
#include "virazo.h"

namespace {

namespace fx = fixtures::resampling;

// Builds a tightly packed view over row-major doubles. The view type takes a mutable pointer for
// inputs and outputs alike, hence the const_cast. The step between rows is kept at 1 or more even
// for a matrix with no columns, which the empty crop output needs.
qmx_matrix_view_t view(const double* data, int64_t rows, int64_t cols) {
  return qmx_matrix_view_t{const_cast<double*>(data), rows, cols, cols > 0 ? cols : 1, 1, QMX_DTYPE_F64, 0};
}

// The tolerance is absolute near zero and relative for large values: with tol 1e-14, a wanted 99
// may be off by 1e-12. A tol of 0 demands equality. The size check ends this helper before got
// could be read past its end, but the calling test carries on.
void expect_close(const std::vector<double>& got, const double* want, size_t n, double tol, const char* what) {
  ASSERT_EQ(got.size(), n) << what;
  for (size_t i = 0; i < n; ++i)
    EXPECT_NEAR(got[i], want[i], tol * (1.0 + std::fabs(want[i]))) << what << " [" << i << "]";
}

// ---- crop --------------------------------------------------------------------------------

TEST(Crop, WidthsAndCopies) {
  // Each value is ten times its row plus its column, so a copy from the wrong row or a window off
  // by one column shows up as a different number.
  const double x[10] = {0, 1, 2, 3, 4, 10, 11, 12, 13, 14};  // 2 x 5
  struct Case {
    const char* name;
    int64_t start, end;
    int64_t width;  // for 5 input columns
    qmx_status_t status;
    std::vector<double> out;
  };
  // An end of -1 stands for the input width, so start 2 on five columns keeps 5 - 2 = 3 of them,
  // and an end of 10 is cut back to 5. A start equal to the width is still a valid, empty crop; a
  // start of 6 is refused.
  const Case cases[] = {
      {"start 2, end -1", 2, -1, 3, QMX_STATUS_OK, {2, 3, 4, 12, 13, 14}},
      {"end beyond the input is clamped", 2, 10, 3, QMX_STATUS_OK, {2, 3, 4, 12, 13, 14}},
      {"inner window", 1, 3, 2, QMX_STATUS_OK, {1, 2, 11, 12}},
      {"start at the width: empty output", 5, -1, 0, QMX_STATUS_OK, {}},
      {"start beyond the width", 6, -1, 0, QMX_STATUS_INVALID_ARGUMENT, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qmx_pp_crop_handle_t* h = nullptr;
    // Creation succeeds even for the case that is later refused: start 6 can only be judged
    // against an input width, and that is not known until the transform.
    ASSERT_EQ(qmx_transform_crop_create(&h, c.start, c.end), QMX_STATUS_OK);
    EXPECT_EQ(qmx_transform_crop_output_cols(h, 5), c.width);
    std::vector<double> out(2 * static_cast<size_t>(c.width) + 1, -1.0);  // never a null pointer
    EXPECT_EQ(qmx_transform_crop_transform(h, view(x, 2, 5), view(out.data(), 2, c.width)), c.status);
    // Drops the padding element again so that the size is exactly rows times width and the vector
    // can be compared whole with the expected values.
    out.pop_back();
    if (c.status == QMX_STATUS_OK) {
      EXPECT_EQ(out, c.out);
    }
    qmx_transform_crop_destroy(h);
  }
}

TEST(Crop, Statuses) {
  // The handle starts as a non-null value that is never dereferenced. Only then does finding it
  // null after a refused create prove that the call itself cleared it.
  qmx_pp_crop_handle_t* h = reinterpret_cast<qmx_pp_crop_handle_t*>(&h);
  struct Create {
    int64_t start, end;
  };
  // These are an empty window, a reversed one, a negative start, and a negative end other than -1,
  // which is the one negative end with a meaning.
  for (const Create c : {Create{3, 3}, Create{4, 2}, Create{-1, -1}, Create{0, -2}}) {
    SCOPED_TRACE(testing::Message() << c.start << ", " << c.end);
    EXPECT_EQ(qmx_transform_crop_create(&h, c.start, c.end), QMX_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(h, nullptr);
  }
  EXPECT_EQ(qmx_transform_crop_create(nullptr, 0, -1), QMX_STATUS_NULL_POINTER);
  {
    // The argument is the zero-based index of the allocation that fails, and the failure lasts as
    // long as the object does, so each one sits in its own block. The two allocations of a create
    // answer with different statuses: the first reads as an invalid argument, the second as out of
    // memory.
    qmx::testing::FailAllocation fail(0);  // the state: the kernel refuses
    EXPECT_EQ(qmx_transform_crop_create(&h, 0, -1), QMX_STATUS_INVALID_ARGUMENT);
  }
  {
    qmx::testing::FailAllocation fail(1);  // the box
    EXPECT_EQ(qmx_transform_crop_create(&h, 0, -1), QMX_STATUS_OUT_OF_MEMORY);
  }
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(qmx_transform_crop_output_cols(nullptr, 5), 0);

  ASSERT_EQ(qmx_transform_crop_create(&h, 1, 3), QMX_STATUS_OK);
  EXPECT_EQ(qmx_transform_crop_output_cols(h, 0), 0);
  EXPECT_EQ(qmx_transform_crop_output_cols(h, -4), 0);
  double x[6] = {};
  double out[6] = {};
  EXPECT_EQ(qmx_transform_crop_transform(h, view(x, 2, 3), view(out, 2, 3)), QMX_STATUS_SHAPE_MISMATCH);
  // The 3 x 2 output holds the same six elements as the 2 x 3 input, so a check on element counts
  // alone would let it through; rows and columns have to match separately.
  EXPECT_EQ(qmx_transform_crop_transform(h, view(x, 2, 3), view(out, 3, 2)), QMX_STATUS_SHAPE_MISMATCH);
  EXPECT_EQ(qmx_transform_crop_transform(nullptr, view(x, 2, 3), view(out, 2, 2)), QMX_STATUS_NULL_POINTER);
  // Null data is refused even when there are no rows to read, so a caller with an empty matrix
  // still has to pass a real pointer.
  EXPECT_EQ(qmx_transform_crop_transform(h, view(nullptr, 0, 3), view(nullptr, 0, 2)), QMX_STATUS_NULL_POINTER);
  // Calls the kernel on the state inside the handle, without going through the matrix views, so
  // the kernel's own argument check has to answer for the -1.
  EXPECT_EQ(qmx_pp_crop_apply(h->state, x, 2, 3, -1, out), QMX_STATUS_INVALID_ARGUMENT);
  qmx_transform_crop_destroy(h);
  qmx_transform_crop_destroy(nullptr);
}

// ---- resample transformer ----------------------------------------------------------------

TEST(ResampleTransformer, Regrid) {
  struct Case {
    const char* name;
    int64_t num_samples;
    std::vector<double> x;  // one row
    std::vector<double> out;
  };
  // Both grids span the same range with evenly spaced points. Three outputs over {0, 10} sit at
  // the start, the middle and the end, giving 0, 5, 10; two outputs over five inputs keep just the
  // end values 3 and 5.
  const Case cases[] = {
      {"midpoint", 3, {0, 10}, {0, 5, 10}},
      {"-1 copies", -1, {3, 1, 4}, {3, 1, 4}},
      {"same width copies", 3, {3, 1, 4}, {3, 1, 4}},
      {"down to the ends", 2, {3, 1, 4, 1, 5}, {3, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qmx_pp_resample_handle_t* h = nullptr;
    ASSERT_EQ(qmx_transform_resample_transformer_create(&h, c.num_samples), QMX_STATUS_OK);
    const auto cols = static_cast<int64_t>(c.x.size());
    const int64_t m = qmx_transform_resample_transformer_output_cols(h, cols);
    ASSERT_EQ(m, static_cast<int64_t>(c.out.size()));
    std::vector<double> out(static_cast<size_t>(m));
    EXPECT_EQ(qmx_transform_resample_transformer_transform(h, view(c.x.data(), 1, cols), view(out.data(), 1, m)),
              QMX_STATUS_OK);
    // Exact comparison is fine here because each expected value is either an input sample or the
    // midpoint 5, which doubles hold exactly.
    EXPECT_EQ(out, c.out);
    if (m == cols) {  // the copy may run in place
      std::vector<double> y = c.x;
      EXPECT_EQ(qmx_transform_resample_transformer_transform(h, view(y.data(), 1, cols), view(y.data(), 1, cols)),
                QMX_STATUS_OK);
      EXPECT_EQ(y, c.out);
    }
    qmx_transform_resample_transformer_destroy(h);
  }
}

// np.interp between np.linspace grids, from tests/fixtures/gen_resampling.py.
TEST(ResampleTransformer, MatchesNumpyInterp) {
  for (const fx::RegridCase& c : fx::kRegrid) {
    SCOPED_TRACE(testing::Message() << c.cols << " -> " << c.m);
    qmx_pp_resample_handle_t* h = nullptr;
    ASSERT_EQ(qmx_transform_resample_transformer_create(&h, c.m), QMX_STATUS_OK);
    std::vector<double> out(static_cast<size_t>(fx::kRows * c.m));
    ASSERT_EQ(
        qmx_transform_resample_transformer_transform(h, view(c.x, fx::kRows, c.cols), view(out.data(), fx::kRows, c.m)),
        QMX_STATUS_OK);
    expect_close(out, c.out, out.size(), 1e-14, "regrid");
    qmx_transform_resample_transformer_destroy(h);
  }
}

TEST(ResampleTransformer, Statuses) {
  qmx_pp_resample_handle_t* h = reinterpret_cast<qmx_pp_resample_handle_t*>(&h);
  // The value -1 is left out of this list because it is the accepted request for a plain copy. A
  // single output sample is refused along with zero and the other negative count.
  for (const int64_t n : {1, 0, -2}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(qmx_transform_resample_transformer_create(&h, n), QMX_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(h, nullptr);
  }
  EXPECT_EQ(qmx_transform_resample_transformer_output_cols(nullptr, 4), 0);
  ASSERT_EQ(qmx_transform_resample_transformer_create(&h, 3), QMX_STATUS_OK);
  // With a fixed sample count the output width does not depend on the input width: 40 columns
  // still give 3.
  EXPECT_EQ(qmx_transform_resample_transformer_output_cols(h, 40), 3);
  double x[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  double out[8] = {};
  EXPECT_EQ(qmx_transform_resample_transformer_transform(h, view(x, 2, 4), view(out, 2, 4)), QMX_STATUS_SHAPE_MISMATCH);
  EXPECT_EQ(qmx_transform_resample_transformer_transform(h, view(x, 8, 1), view(out, 8, 3)),
            QMX_STATUS_INVALID_ARGUMENT);  // one column cannot be interpolated
  EXPECT_EQ(qmx_transform_resample_transformer_transform(h, view(x, 0, 4), view(out, 0, 3)), QMX_STATUS_OK);
  // The grids are built during the transform rather than at creation, so it is the transform that
  // can run out of memory. Going from four columns to three forces the interpolating path; each
  // pass makes a different one of its three allocations fail.
  for (long n = 0; n < 3; ++n) {  // the two grids and the index scratch
    SCOPED_TRACE(n);
    qmx::testing::FailAllocation fail(n);
    EXPECT_EQ(qmx_transform_resample_transformer_transform(h, view(x, 2, 4), view(out, 2, 3)),
              QMX_STATUS_OUT_OF_MEMORY);
  }
  qmx_transform_resample_transformer_destroy(h);
}

// ---- wavelength resampler ----------------------------------------------------------------

struct Resampler {
  // Owned by this wrapper: created in the constructor and released in the destructor. It stays
  // public because the tests pass it straight to the fit, state and save calls.
  qmx_pp_resampler_handle_t* h = nullptr;
  // Mind the argument order: here use_crop comes before the two window bounds, while the create
  // call takes it after them. Methods are 0 for linear, 1 for nearest and 2 for cubic. A null
  // target with a count of -1 makes the fitted source axis the target.
  explicit Resampler(const double* target, int64_t count, int32_t method, int32_t use_crop = 0, double crop_min = 0,
                     double crop_max = 0, double fill = 0, int32_t bounds_error = 0, int32_t extrapolate = 0) {
    // A non-fatal check, because the fatal ASSERT macros return from the enclosing function and
    // cannot be used in a constructor.
    EXPECT_EQ(qmx_transform_resampler_create(&h, target, count, method, crop_min, crop_max, use_crop, fill,
                                             bounds_error, extrapolate),
              QMX_STATUS_OK);
  }
  ~Resampler() { qmx_transform_resampler_destroy(h); }
  // A copy would hold the same handle and destroy it a second time.
  Resampler(const Resampler&) = delete;
  Resampler& operator=(const Resampler&) = delete;

  // Call this after a fit: the output width is asked of the handle, and an unfitted resampler
  // reports 0 columns. The buffer is returned whatever the status, prefilled with 99, so a caller
  // can check that a refused transform wrote nothing.
  std::vector<double> run(const double* x, int64_t rows, int64_t cols, qmx_status_t want = QMX_STATUS_OK) const {
    const int64_t m = qmx_transform_resampler_output_cols(h);
    std::vector<double> out(static_cast<size_t>(rows * m), 99.0);
    EXPECT_EQ(qmx_transform_resampler_transform(h, view(x, rows, cols), view(out.data(), rows, m)), want);
    return out;
  }
};

TEST(Resampler, SmallAxisCases) {
  const double axis4[] = {1, 2, 3, 4};
  const double y4[] = {10, 20, 40, 80};
  const double t3[] = {0.5, 2.5, 5};
  const double axis2[] = {1, 2};
  const double y2[] = {-3, 7};
  const double mid[] = {1.49, 1.5, 1.51};
  struct Case {
    const char* name;
    const double *axis, *y;
    int64_t n;
    const double* target;
    int64_t m;
    int32_t method, extrapolate;
    std::vector<double> out;
  };
  // Target 2.5 lies halfway between 20 and 40, so linear gives 30, while 0.5 and 5 are outside the
  // axis and take the fill of -1. When extrapolating, the first segment has slope 10 and gives 10
  // - 5 = 5, and the last has slope 40 and gives 80 + 40 = 120. For nearest, 2.5 is a tie and
  // takes the lower point's 20.
  const Case cases[] = {
      {"linear, fill outside", axis4, y4, 4, t3, 3, 0, 0, {-1, 30, -1}},
      {"linear, end lines continued", axis4, y4, 4, t3, 3, 0, 1, {5, 30, 120}},
      {"nearest: a midpoint takes the lower index", axis2, y2, 2, mid, 3, 1, 0, {-3, -3, 7}},
      {"nearest, ends continued", axis4, y4, 4, t3, 3, 1, 1, {10, 20, 80}},
      {"nearest, fill outside", axis4, y4, 4, t3, 3, 1, 0, {-1, 20, -1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Resampler r(c.target, c.m, c.method, 0, 0, 0, -1.0, 0, c.extrapolate);
    ASSERT_EQ(qmx_transform_resampler_fit(r.h, c.axis, c.n), QMX_STATUS_OK);
    EXPECT_EQ(r.run(c.y, 1, c.n), c.out);
  }

  // Under bounds_error a point outside the axis refuses the transform before any write.
  Resampler strict(t3, 3, 0, 0, 0, 0, 0, 1);
  ASSERT_EQ(qmx_transform_resampler_fit(strict.h, axis4, 4), QMX_STATUS_OK);
  // Target 2.5 is inside the axis and could have been computed, yet its slot still holds the
  // prefilled 99. The bounds are therefore checked for the whole target before the first value is
  // stored.
  EXPECT_EQ(strict.run(y4, 1, 4, QMX_STATUS_NUMERICAL_FAILURE), (std::vector<double>{99, 99, 99}));
}

// The not-a-knot spline through samples of a cubic is that cubic, inside and outside.
TEST(Resampler, CubicReproducesACubic) {
  // The spacing is uneven so that the spline's span-dependent terms matter. Targets -1 and 5 lie
  // outside the axis, 0 and 2.2 fall exactly on knots, and the others lie between knots.
  const double axis[] = {0, 0.7, 1.5, 2.2, 3.1, 4.0, 4.3};
  const double target[] = {-1, 0, 0.3, 1.0, 2.2, 2.9, 4.1, 5};
  auto p = [](double x) { return 2 - x + 0.5 * x * x - 0.3 * x * x * x; };
  double y[7];
  for (int i = 0; i < 7; ++i) y[i] = p(axis[i]);
  Resampler r(target, 8, 2, 0, 0, 0, 0, 0, 1);
  ASSERT_EQ(qmx_transform_resampler_fit(r.h, axis, 7), QMX_STATUS_OK);
  const std::vector<double> out = r.run(y, 1, 7);
  for (int k = 0; k < 8; ++k) EXPECT_NEAR(out[k], p(target[k]), 1e-12) << target[k];

  // Four points: the spline is the one cubic through them.
  Resampler r4(target, 8, 2, 0, 0, 0, 0, 0, 1);
  // Only the first four knots are used, so the axis ends at 2.2 and the targets 2.9, 4.1 and 5 are
  // all extrapolated. They still match because four points determine a cubic.
  ASSERT_EQ(qmx_transform_resampler_fit(r4.h, axis, 4), QMX_STATUS_OK);
  const std::vector<double> out4 = r4.run(y, 1, 4);
  for (int k = 0; k < 8; ++k) EXPECT_NEAR(out4[k], p(target[k]), 1e-12) << target[k];
}

// np.interp, scipy.interpolate.interp1d and CubicSpline on an irregular axis, from
// tests/fixtures/gen_resampling.py.
TEST(Resampler, MatchesNumpyAndScipy) {
  struct Case {
    const char* name;
    int32_t method, extrapolate;
    const double* want;
    double tol;
  };
  // Nearest only picks input samples, so its tolerance is zero. Linear allows a few roundings, and
  // the cubic more, since its values come out of a solved system of equations.
  const Case cases[] = {
      {"np.interp with fill", 0, 0, fx::kLinearFill, 1e-14},
      {"interp1d linear, extrapolated", 0, 1, fx::kLinearExtrapolate, 1e-14},
      {"interp1d nearest with fill", 1, 0, fx::kNearestFill, 0.0},
      {"interp1d nearest, extrapolated", 1, 1, fx::kNearestExtrapolate, 0.0},
      {"CubicSpline not-a-knot", 2, 1, fx::kCubicExtrapolate, 1e-11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Resampler r(fx::kTarget, fx::kTargetCount, c.method, 0, 0, 0, fx::kFill, 0, c.extrapolate);
    ASSERT_EQ(qmx_transform_resampler_fit(r.h, fx::kAxis, fx::kAxisCount), QMX_STATUS_OK);
    ASSERT_EQ(qmx_transform_resampler_output_cols(r.h), fx::kTargetCount);
    expect_close(r.run(fx::kX, fx::kRows, fx::kAxisCount), c.want, fx::kRows * fx::kTargetCount, c.tol, c.name);
  }

  // Cropped source axis: the spline runs through the kept columns only.
  const auto nc = static_cast<int64_t>(std::size(fx::kCropTarget));
  Resampler crop(fx::kCropTarget, nc, 2, 1, fx::kCropMin, fx::kCropMax, 0, 0, 1);
  ASSERT_EQ(qmx_transform_resampler_fit(crop.h, fx::kAxis, fx::kAxisCount), QMX_STATUS_OK);
  // The input still has the full axis width. After a cropped fit the caller does not cut the
  // matrix down; the transform gathers the kept columns itself.
  expect_close(crop.run(fx::kX, fx::kRows, fx::kAxisCount), fx::kCropCubic, fx::kRows * nc, 1e-11, "cropped cubic");
}

TEST(Resampler, SourceAxisAsTarget) {
  const double axis[] = {1, 2, 3, 4, 5};
  const double x[] = {10, 20, 30, 40, 50, 11, 21, 31, 41, 51};
  Resampler copy(nullptr, -1, 2);
  ASSERT_EQ(qmx_transform_resampler_fit(copy.h, axis, 5), QMX_STATUS_OK);
  // The target is the source axis itself, so even the cubic method has to return the samples bit
  // for bit as a copy, not as re-evaluated spline values.
  EXPECT_EQ(copy.run(x, 2, 5), std::vector<double>(x, x + 10));
  Resampler crop(nullptr, -1, 0, 1, 1.5, 4.0);
  ASSERT_EQ(qmx_transform_resampler_fit(crop.h, axis, 5), QMX_STATUS_OK);
  // The window from 1.5 to 4.0 keeps the points 2, 3 and 4. The upper bound is inclusive,
  // otherwise the width would be 2.
  EXPECT_EQ(qmx_transform_resampler_output_cols(crop.h), 3);
  EXPECT_EQ(crop.run(x, 2, 5), (std::vector<double>{20, 30, 40, 21, 31, 41}));
  // A single kept point is enough when nothing is interpolated.
  Resampler one(nullptr, -1, 1, 1, 2.5, 3.5);
  ASSERT_EQ(qmx_transform_resampler_fit(one.h, axis, 5), QMX_STATUS_OK);
  EXPECT_EQ(one.run(x, 2, 5), (std::vector<double>{30, 31}));
}

TEST(Resampler, CreateStatuses) {
  const double t[] = {1, 2, 3};
  const double flat[] = {1, 1, 3};
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  const double open_end[] = {1, 2, inf};
  const double open_start[] = {-inf, 2, 3};
  struct Case {
    const char* name;
    const double* target;
    int64_t count;
    int32_t method, use_crop;
    double crop_min, crop_max;
  };
  // Each case breaks one rule and leaves the other arguments valid. The NaN window needs its own
  // row because every ordering comparison with NaN is false, so a plain test for min greater than
  // max would not catch it.
  const Case cases[] = {
      {"method 3", t, 3, 3, 0, 0, 0},
      {"method -1", t, 3, -1, 0, 0, 0},
      {"count 0", t, 0, 0, 0, 0, 0},
      {"count -2", t, -2, 0, 0, 0, 0},
      {"null target with a count", nullptr, 3, 0, 0, 0, 0},
      {"target not strictly increasing", flat, 3, 0, 0, 0, 0},
      {"target ending at +Inf", open_end, 3, 0, 0, 0, 0},
      {"target starting at -Inf", open_start, 3, 0, 0, 0, 0},
      {"crop window reversed", t, 3, 0, 1, 2, 1},
      {"crop window NaN", t, 3, 0, 1, nan, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qmx_pp_resampler_handle_t* h = reinterpret_cast<qmx_pp_resampler_handle_t*>(&h);
    EXPECT_EQ(
        qmx_transform_resampler_create(&h, c.target, c.count, c.method, c.crop_min, c.crop_max, c.use_crop, 0, 0, 0),
        QMX_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(h, nullptr);
  }
  qmx_pp_resampler_handle_t* h = nullptr;
  EXPECT_EQ(qmx_transform_resampler_create(nullptr, t, 3, 0, 0, 0, 0, 0, 0, 0), QMX_STATUS_NULL_POINTER);
  // A create makes three allocations here. Failures of the first two surface as an invalid
  // argument, and only the third is reported as out of memory.
  for (long n = 0; n < 2; ++n) {  // the state, the target copy: the kernel refuses
    qmx::testing::FailAllocation fail(n);
    EXPECT_EQ(qmx_transform_resampler_create(&h, t, 3, 0, 0, 0, 0, 0, 0, 0), QMX_STATUS_INVALID_ARGUMENT);
  }
  {
    qmx::testing::FailAllocation fail(2);  // the box
    EXPECT_EQ(qmx_transform_resampler_create(&h, t, 3, 0, 0, 0, 0, 0, 0, 0), QMX_STATUS_OUT_OF_MEMORY);
  }
  EXPECT_EQ(h, nullptr);
}

TEST(Resampler, FitAndTransformStatuses) {
  const double t[] = {1.5, 2.5};
  const double axis[] = {1, 2, 3};
  struct Fit {
    const char* name;
    int32_t method, use_crop;
    double crop_min, crop_max;
    std::vector<double> axis;
    qmx_status_t status;
  };
  // Linear needs two points and cubic four, counted after cropping: the window 1.5 to 2.5 leaves
  // just the point 2, which is too few for an explicit target. The 1e308 end passes because a fit
  // asks only for finite, strictly increasing points; whether the spans can be handled is settled
  // by the transform.
  const Fit fits[] = {
      {"sound", 0, 0, 0, 0, {1, 2, 3}, QMX_STATUS_OK},
      {"one point", 0, 0, 0, 0, {1}, QMX_STATUS_INVALID_ARGUMENT},
      {"repeated point", 0, 0, 0, 0, {1, 1, 2}, QMX_STATUS_INVALID_ARGUMENT},
      {"NaN point", 0, 0, 0, 0, {1, std::nan(""), 2}, QMX_STATUS_INVALID_ARGUMENT},
      {"+Inf end", 0, 0, 0, 0, {1, 2, std::numeric_limits<double>::infinity()}, QMX_STATUS_INVALID_ARGUMENT},
      {"-Inf start", 2, 0, 0, 0, {-std::numeric_limits<double>::infinity(), 1, 2, 3, 4}, QMX_STATUS_INVALID_ARGUMENT},
      {"1e308 end", 2, 0, 0, 0, {1, 2, 3, 1e308}, QMX_STATUS_OK},
      {"cubic on three points", 2, 0, 0, 0, {1, 2, 3}, QMX_STATUS_INVALID_ARGUMENT},
      {"no point inside the crop window", 0, 1, 5, 6, {1, 2, 3}, QMX_STATUS_INVALID_ARGUMENT},
      {"one point inside the crop window", 0, 1, 1.5, 2.5, {1, 2, 3}, QMX_STATUS_INVALID_ARGUMENT},
  };
  for (const Fit& c : fits) {
    SCOPED_TRACE(c.name);
    Resampler r(t, 2, c.method, c.use_crop, c.crop_min, c.crop_max);
    EXPECT_EQ(qmx_transform_resampler_fit(r.h, c.axis.data(), static_cast<int64_t>(c.axis.size())), c.status);
    // Starts at -1, a value the query does not report, so a 0 afterwards shows that the call wrote
    // the flag.
    int32_t fitted = -1;
    EXPECT_EQ(qmx_transform_resampler_is_fitted(r.h, &fitted), QMX_STATUS_OK);
    EXPECT_EQ(fitted, c.status == QMX_STATUS_OK ? 1 : 0);
  }

  Resampler r(t, 2, 0);
  EXPECT_EQ(qmx_transform_resampler_fit(nullptr, axis, 3), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_transform_resampler_fit(r.h, nullptr, 3), QMX_STATUS_NULL_POINTER);
  // The target has two points, but the width stays 0 until a fit succeeds.
  EXPECT_EQ(qmx_transform_resampler_output_cols(r.h), 0);
  EXPECT_EQ(qmx_transform_resampler_output_cols(nullptr), 0);
  int32_t fitted = 0;
  EXPECT_EQ(qmx_transform_resampler_is_fitted(nullptr, &fitted), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_transform_resampler_is_fitted(r.h, nullptr), QMX_STATUS_NULL_POINTER);
  double x[6] = {1, 2, 3, 4, 5, 6};
  double out[6] = {};
  EXPECT_EQ(qmx_transform_resampler_transform(r.h, view(x, 2, 3), view(out, 2, 2)), QMX_STATUS_NOT_FITTED);
  qmx_matrix_view_t f32 = view(x, 2, 3);
  f32.dtype = QMX_DTYPE_F32;
  // The resampler is still unfitted at this point, so the answer shows that the element type is
  // checked before the fitted state. Moving this below the fit would lose that.
  EXPECT_EQ(qmx_transform_resampler_transform(r.h, f32, view(out, 2, 2)), QMX_STATUS_DTYPE_MISMATCH);
  ASSERT_EQ(qmx_transform_resampler_fit(r.h, axis, 3), QMX_STATUS_OK);
  // The three shape errors are tested one at a time: an input of 2 columns against a fit on 3,
  // then an output with 3 columns for 2 targets, then an output with one row for two.
  EXPECT_EQ(qmx_transform_resampler_transform(r.h, view(x, 3, 2), view(out, 3, 2)), QMX_STATUS_SHAPE_MISMATCH);
  EXPECT_EQ(qmx_transform_resampler_transform(r.h, view(x, 2, 3), view(out, 2, 3)), QMX_STATUS_SHAPE_MISMATCH);
  EXPECT_EQ(qmx_transform_resampler_transform(r.h, view(x, 2, 3), view(out, 1, 2)), QMX_STATUS_SHAPE_MISMATCH);
  EXPECT_EQ(qmx_transform_resampler_transform(r.h, view(x, 0, 3), view(out, 0, 2)), QMX_STATUS_OK);
  EXPECT_EQ(qmx_transform_resampler_transform(nullptr, view(x, 2, 3), view(out, 2, 2)), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_transform_resampler_transform(r.h, view(x, 2, 3), view(out, 2, 2)), QMX_STATUS_OK);
  EXPECT_EQ(qmx_pp_resampler_state_input_cols(r.h->state), 3);

  // A refused axis leaves the fit alone; a refit that fails once under way discards it.
  const double bad[] = {3, 2, 1};
  EXPECT_EQ(qmx_transform_resampler_fit(r.h, bad, 3), QMX_STATUS_INVALID_ARGUMENT);
  // Still 2 columns: the decreasing axis was refused before the earlier fit was touched. The
  // failed allocation below hits a valid axis after the old fit has been given up, so the width
  // there drops to 0.
  EXPECT_EQ(qmx_transform_resampler_output_cols(r.h), 2);
  {
    qmx::testing::FailAllocation fail(0);
    EXPECT_EQ(qmx_transform_resampler_fit(r.h, axis, 3), QMX_STATUS_OUT_OF_MEMORY);
  }
  EXPECT_EQ(qmx_transform_resampler_output_cols(r.h), 0);
}

TEST(Resampler, AllocationFailures) {
  const double t[] = {1.5, 2.5};
  const double axis[] = {1, 2, 3, 4};
  const double x[] = {1, 2, 3, 4};
  struct Case {
    const char* name;
    int32_t method, use_crop;
    // These counts follow the allocations a fit and a transform really make. Each listed index
    // must produce an out-of-memory status, so a count set too high fails the test, while an
    // allocation added to the code goes untested until its count is raised.
    long fit_allocations, transform_allocations;
  };
  const Case cases[] = {
      // fit: axis, then segment, below, above (then spans for cubic); kept first with use_crop.
      // transform: one block for the cubic's system and the gathered row of use_crop.
      {"linear", 0, 0, 4, 0},
      {"cubic", 2, 0, 5, 1},
      {"cropped linear", 0, 1, 5, 1},
      {"cropped cubic", 2, 1, 6, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The window 0 to 10 keeps all four axis points, so the cropped cases differ from the plain
    // ones only by the extra bookkeeping, and the cubic still has the four points it needs.
    Resampler r(t, 2, c.method, c.use_crop, 0, 10);
    for (long n = 0; n < c.fit_allocations; ++n) {
      SCOPED_TRACE(n);
      qmx::testing::FailAllocation fail(n);
      EXPECT_EQ(qmx_transform_resampler_fit(r.h, axis, 4), QMX_STATUS_OUT_OF_MEMORY);
      EXPECT_EQ(qmx_pp_resampler_state_is_fitted(r.h->state), 0);
    }
    // The same object fits normally after its failed attempts, so a failure must not leave
    // anything behind that blocks the next fit.
    ASSERT_EQ(qmx_transform_resampler_fit(r.h, axis, 4), QMX_STATUS_OK);
    for (long n = 0; n < c.transform_allocations; ++n) {
      SCOPED_TRACE(n);
      double out[2];
      qmx::testing::FailAllocation fail(n);
      EXPECT_EQ(qmx_transform_resampler_transform(r.h, view(x, 1, 4), view(out, 1, 2)), QMX_STATUS_OUT_OF_MEMORY);
    }
  }
}

// Scaling the axis and the target by a power of two scales every step of the interpolation
// exactly, so the values are those of the unscaled axis: also where the spline's products of
// spans leave the doubles (2^700 and 2^1000: their squares overflow; 2^-600 and 2^-1000:
// they underflow), and where spans of both signs' largest values overflow (linear, 2^1020).
TEST(Resampler, PowerOfTwoScaledAxesGiveTheSameValues) {
  constexpr int kN = 12;
  double y[2 * kN];
  for (int j = 0; j < 2 * kN; ++j) y[j] = std::sin(0.3 * j) + (j >= kN ? 2.0 : 0.0);
  const double t[] = {-4.0, 0.5, 2.25, 5.0, 7.75, 9.9};  // the first and last extrapolated
  for (const int32_t method : {0, 1, 2}) {
    std::vector<double> reference;
    // The exponent 0 has to stay first, because its output becomes the reference that the later
    // scales are compared with.
    for (const int e : {0, 500, 700, 1000, -600, -1000, 1020}) {
      if (e == 1020 && method == 2) continue;  // the spline's span ratio is the axis's own: 1
      SCOPED_TRACE(testing::Message() << "method " << method << ", 2^" << e);
      double axis[kN];
      double target[6];
      // Scaling by ldexp changes only the exponent, so no rounding enters. The axis runs from -3
      // to 8 before scaling; at 2^1020 it runs from -6 to 5 and the target moves down by the same
      // 3, which keeps every target at the same place relative to the points.
      for (int j = 0; j < kN; ++j) axis[j] = std::ldexp(j - (e == 1020 ? 6.0 : 3.0), e);
      for (int k = 0; k < 6; ++k) target[k] = std::ldexp(t[k] - (e == 1020 ? 3.0 : 0.0), e);
      Resampler r(target, 6, method, 0, 0, 0, 0, 0, 1);
      ASSERT_EQ(qmx_transform_resampler_fit(r.h, axis, kN), QMX_STATUS_OK);
      const std::vector<double> out = r.run(y, 2, kN);
      if (e == 0) reference = out;
      if (e == 1020) continue;  // another axis: only finite values are asked of it
      // Compares bytes rather than values, which is stricter than ==: it would also tell -0.0 from
      // 0.0.
      EXPECT_EQ(std::memcmp(out.data(), reference.data(), out.size() * sizeof(double)), 0);
    }
  }
}

// An axis whose last span is 1e308 times the others: the linear and nearest pieces are
// plain arithmetic; the not-a-knot spline's end row would need the square of that ratio,
// which no double holds, so the cubic transform answers 7 instead of writing NaN.
TEST(Resampler, SpanRatiosBeyondTheDoubles) {
  const double axis[] = {0, 1, 2, 3, 4, 1e308};
  const double y[] = {0, 1, 2, 3, 4, 5};
  const double target[] = {0.5, 3.25, 1e300};
  // The last value is written as slope times distance plus the left sample, since the comparison
  // is exact and another order of operations could round differently. The point 1e300 is about
  // 1e-8 of the way through the last span, so the result is just above 4.
  const std::vector<double> linear = {0.5, 3.25, (5.0 - 4.0) / (1e308 - 4.0) * (1e300 - 4.0) + 4.0};
  Resampler lin(target, 3, 0);
  ASSERT_EQ(qmx_transform_resampler_fit(lin.h, axis, 6), QMX_STATUS_OK);
  EXPECT_EQ(lin.run(y, 1, 6), linear);
  Resampler nearest(target, 3, 1);
  ASSERT_EQ(qmx_transform_resampler_fit(nearest.h, axis, 6), QMX_STATUS_OK);
  // 0.5 is a tie and takes the lower point, 3.25 is closest to 3, and 1e300, though huge, is still
  // far closer to 4 than to 1e308.
  EXPECT_EQ(nearest.run(y, 1, 6), (std::vector<double>{0, 3, 4}));
  Resampler cubic(target, 3, 2);
  // The fit accepts this axis, as its points are finite and increasing; the refusal comes from the
  // transform.
  ASSERT_EQ(qmx_transform_resampler_fit(cubic.h, axis, 6), QMX_STATUS_OK);
  cubic.run(y, 1, 6, QMX_STATUS_NUMERICAL_FAILURE);
}

// ---- resampler saved state ---------------------------------------------------------------

TEST(Resampler, SavedStateRoundTrip) {
  struct Case {
    const char* name;
    int32_t method, use_crop, extrapolate;
    bool explicit_target;
  };
  const Case cases[] = {
      {"linear", 0, 0, 1, true},
      {"nearest", 1, 0, 0, true},
      {"cubic", 2, 0, 1, true},
      {"cropped linear", 0, 1, 1, true},
      {"cropped cubic", 2, 1, 0, true},
      {"source axis", 0, 0, 0, false},
      {"cropped source axis", 1, 1, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double* target = c.explicit_target ? fx::kTarget : nullptr;
    const int64_t count = c.explicit_target ? fx::kTargetCount : -1;
    Resampler a(target, count, c.method, c.use_crop, fx::kCropMin, fx::kCropMax, fx::kFill, 0, c.extrapolate);
    // The second resampler needs the same settings as the first, because the saved state carries
    // the fitted axis and kept columns but not the method, target, window or fill.
    Resampler b(target, count, c.method, c.use_crop, fx::kCropMin, fx::kCropMax, fx::kFill, 0, c.extrapolate);
    qmx_state_writer_s w;
    // The same writer is used again for the real save. Anything written by this refused attempt
    // would come first in the bytes and upset the load below.
    EXPECT_EQ(qmx::estimator::kernel_save(a.h, &w), QMX_STATUS_NOT_FITTED);
    ASSERT_EQ(qmx_transform_resampler_fit(a.h, fx::kAxis, fx::kAxisCount), QMX_STATUS_OK);
    ASSERT_EQ(qmx::estimator::kernel_save(a.h, &w), QMX_STATUS_OK);
    qmx_state_reader_s r = qmx::core::make_state_reader(w.bytes.data(), w.bytes.size());
    ASSERT_EQ(qmx::estimator::kernel_load(b.h, &r, fx::kAxisCount), QMX_STATUS_OK);
    // The load must consume exactly what the save wrote; leftover bytes would mean that the two
    // disagree on the layout.
    EXPECT_EQ(r.position, r.size);
    EXPECT_EQ(qmx_transform_resampler_output_cols(b.h), qmx_transform_resampler_output_cols(a.h));
    EXPECT_EQ(b.run(fx::kX, fx::kRows, fx::kAxisCount), a.run(fx::kX, fx::kRows, fx::kAxisCount));
  }
}

// Writes a resampler state by hand, in the order the load reads it: the axis values, then the kept
// column indices when cropping is on. Leaving out kept gives the layout of an uncropped state, or
// a cropped state with a part missing.
std::vector<unsigned char> saved_axis(const std::vector<double>& axis, const std::vector<int64_t>* kept = nullptr) {
  qmx_state_writer_s w;
  qmx_state_write_f64_array(&w, axis.data(), static_cast<int64_t>(axis.size()));
  if (kept != nullptr) qmx_state_write_i64_array(&w, kept->data(), static_cast<int64_t>(kept->size()));
  return w.bytes;
}

TEST(Resampler, LoadRefusals) {
  const std::vector<int64_t> kept_ok = {1, 2, 4};
  const std::vector<int64_t> kept_flat = {1, 1, 4};
  const std::vector<int64_t> kept_negative = {-1, 2, 4};
  const std::vector<int64_t> kept_wide = {1, 2, 5};
  std::vector<unsigned char> truncated = saved_axis({1, 2, 3, 4, 5});
  // Eight bytes are one double, so the axis array ends before its fifth value.
  truncated.resize(truncated.size() - 8);
  struct Case {
    const char* name;
    int32_t method, use_crop;
    std::vector<unsigned char> bytes;
    qmx_status_t status;
    const char* non_finite = nullptr;  // the field the reader names
  };
  // Without cropping the axis must have exactly the input width of 5. With cropping it holds only
  // the kept points, which must lie within 1.5 to 5.0, and the kept indices must rise strictly
  // within 0 to 4. That is why {1, 3, 4} and {2, 3, 6} fail on the window, and index 5 on the
  // width.
  const Case cases[] = {
      {"sound", 0, 0, saved_axis({1, 2, 3, 4, 5}), QMX_STATUS_OK},
      {"axis length differs from the width", 0, 0, saved_axis({1, 2, 3, 4}), QMX_STATUS_CORRUPT_BUFFER},
      {"axis longer than the width", 0, 1, saved_axis({1, 2, 3, 4, 5, 6}, &kept_ok), QMX_STATUS_CORRUPT_BUFFER},
      {"empty axis", 0, 0, saved_axis({}), QMX_STATUS_CORRUPT_BUFFER},
      {"truncated axis", 0, 0, truncated, QMX_STATUS_CORRUPT_BUFFER},
      {"axis not increasing", 0, 0, saved_axis({1, 2, 2, 4, 5}), QMX_STATUS_CORRUPT_BUFFER},
      {"axis ending at +Inf", 0, 0, saved_axis({1, 2, 3, 4, std::numeric_limits<double>::infinity()}),
       QMX_STATUS_CORRUPT_BUFFER, "axis"},
      {"axis with NaN", 0, 0, saved_axis({1, 2, std::nan(""), 4, 5}), QMX_STATUS_CORRUPT_BUFFER, "axis"},
      {"axis ending at 1e308", 0, 0, saved_axis({1, 2, 3, 4, 1e308}), QMX_STATUS_OK},
      {"too short for the method", 2, 1, saved_axis({2, 3, 4}, &kept_ok), QMX_STATUS_CORRUPT_BUFFER},
      {"cropped: sound", 0, 1, saved_axis({2, 3, 4}, &kept_ok), QMX_STATUS_OK},
      {"cropped: first point below the window", 0, 1, saved_axis({1, 3, 4}, &kept_ok), QMX_STATUS_CORRUPT_BUFFER},
      {"cropped: last point above the window", 0, 1, saved_axis({2, 3, 6}, &kept_ok), QMX_STATUS_CORRUPT_BUFFER},
      {"cropped: kept columns missing", 0, 1, saved_axis({2, 3, 4}), QMX_STATUS_CORRUPT_BUFFER},
      {"cropped: kept columns repeat", 0, 1, saved_axis({2, 3, 4}, &kept_flat), QMX_STATUS_CORRUPT_BUFFER},
      {"cropped: negative kept column", 0, 1, saved_axis({2, 3, 4}, &kept_negative), QMX_STATUS_CORRUPT_BUFFER},
      {"cropped: kept column beyond the width", 0, 1, saved_axis({2, 3, 4}, &kept_wide), QMX_STATUS_CORRUPT_BUFFER},
  };
  const double target[] = {2.5, 3.5};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // On the axis 1 to 5 this window keeps 2, 3, 4 and 5, enough for the cubic case to pass its
    // first fit before the shorter saved axis is refused.
    Resampler res(target, 2, c.method, c.use_crop, 1.5, 5.0);
    // A refused load also discards the previous fit.
    const double axis[] = {1, 2, 3, 4, 5};
    ASSERT_EQ(qmx_transform_resampler_fit(res.h, axis, 5), QMX_STATUS_OK);
    qmx_state_reader_s r = qmx::core::make_state_reader(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(qmx::estimator::kernel_load(res.h, &r, 5), c.status);
    // Two null pointers count as equal here, so the cases without a field name also check that the
    // reader reported no non-finite value.
    EXPECT_STREQ(r.non_finite, c.non_finite);
    EXPECT_EQ(qmx_pp_resampler_state_is_fitted(res.h->state), c.status == QMX_STATUS_OK ? 1 : 0);
    EXPECT_EQ(qmx_pp_resampler_state_input_cols(res.h->state), c.status == QMX_STATUS_OK ? 5 : 0);
  }

  // Allocation failures keep 9: axis, kept, then the per-target arrays.
  const std::vector<unsigned char> bytes = saved_axis({2, 3, 4}, &kept_ok);
  for (long n = 0; n < 5; ++n) {
    SCOPED_TRACE(n);
    Resampler res(target, 2, 0, 1, 1.5, 5.0);
    qmx_state_reader_s r = qmx::core::make_state_reader(bytes.data(), bytes.size());
    // Declared after the resampler and the reader so that their own allocations are not counted;
    // index 0 is then the first allocation of the load. A linear, cropped load makes five in all:
    // axis, kept and three per-target arrays.
    qmx::testing::FailAllocation fail(n);
    EXPECT_EQ(qmx::estimator::kernel_load(res.h, &r, 5), QMX_STATUS_OUT_OF_MEMORY);
  }
}

}  // namespace
