// The three fixed orders of view tests shared by the typed transforms, and what every typed
// fit does with a NaN or infinite value of the data it learns from.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "core/state_io.hpp"
#include "core/view.hpp"
#include "preprocessing/scaling.hpp"
#include "preprocessing/typed_entries.hpp"
#include "preprocessing/typed_transform.hpp"
#include "virazo/advanced_alignment.h"
#include "virazo/advanced_transforms.h"
#include "virazo/transform_conversion.h"
#include "virazo/transform_derivative.h"
#include "virazo/transform_resampling.h"
#include "virazo/transform_scaling.h"
#include "virazo/transform_scatter.h"
#include "virazo/transform_wavelet.h"

namespace {

using qmx::pp::check_views_order_a;
using qmx::pp::check_views_order_b;
using qmx::pp::check_views_order_c;

// The tables below hand out views of up to 2^30 x 2^30 over these 16-element arrays, so they work
// only while the order checks judge the descriptor and leave the data unread. The arrays supply a
// non-null address and nothing more.
double g_x[16];
double g_out[16];

// Contiguous rows x cols views reach element rows * cols - 1: 2^30 x 2^30 is the largest f64
// square whose byte offsets fit in int64, and (2^20 + 1)(2^40 - 2^20 + 1) = 2^60 + 1 is one past.
constexpr int64_t kSide = int64_t{1} << 30;
// The pair comes from (a + 1)(a^2 - a + 1) = a^3 + 1 with a = 2^20. The last element then has
// index 2^60 and byte offset 2^63, one above the int64 maximum, while the square's last index 2^60
// - 1 gives 2^63 - 8, which still fits. Neither side is large enough to overflow by itself, so
// only a check of the product catches it.
constexpr int64_t kShort = (int64_t{1} << 20) + 1;
constexpr int64_t kLong = (int64_t{1} << 40) - (int64_t{1} << 20) + 1;

// A row stride of -100 stands for "contiguous" and is replaced by cols, so 0 and -3 reach the
// checks as given, while -100 itself cannot be tested. The dtype is a plain int so that the tables
// can pass codes such as 0; 1 is f64, the type the sound views need, and 3 is the I32 that
// discretizer outputs use.
qmx_matrix_view_t v(double* data, int64_t rows, int64_t cols, int dtype = 1, int64_t rs = -100, int64_t cs = 1) {
  return qmx_matrix_view_t{data, rows, cols, rs == -100 ? cols : rs, cs, static_cast<qmx_dtype_t>(dtype), 0};
}

// One pair of views and the status each of the three orders must give for it. The orders mostly
// agree; a row where a, b and c differ shows which fault each one reports first.
struct Case {
  const char* name;
  qmx_matrix_view_t x, out;
  qmx_status_t a, b, c;
};

// Rows with two faults are what fix the order. With -1 rows in X and a wrong out dtype, order b
// reports the rows, while a and c report the dtype. An empty out with column stride 2 gives the
// stride error although its row count differs too, and null data is reported ahead of a reach that
// is one too far. Reordering the tests inside a check shows up in these rows first.
TEST(TypedTransformViews, Orders) {
  // Null data is an error only for a view that has elements: "both empty with null data" passes
  // all three orders, "null X data" with 2 x 3 passes none. Contiguity is strict as well, since a
  // row stride of 4 over 3 columns is refused, not treated as padding.
  const Case cases[] = {
      {"sound", v(g_x, 2, 3), v(g_out, 2, 3), QMX_STATUS_OK, QMX_STATUS_OK, QMX_STATUS_OK},
      {"f32 input", v(g_x, 2, 3, 2), v(g_out, 2, 3), QMX_STATUS_DTYPE_MISMATCH, QMX_STATUS_DTYPE_MISMATCH,
       QMX_STATUS_DTYPE_MISMATCH},
      {"dtype 0 input", v(g_x, 2, 3, 0), v(g_out, 2, 3), QMX_STATUS_DTYPE_MISMATCH, QMX_STATUS_INVALID_ARGUMENT,
       QMX_STATUS_INVALID_ARGUMENT},
      {"negative X rows with bad out dtype", v(g_x, -1, 3), v(g_out, 2, 3, 2), QMX_STATUS_DTYPE_MISMATCH,
       QMX_STATUS_INVALID_ARGUMENT, QMX_STATUS_DTYPE_MISMATCH},
      {"out column stride 2", v(g_x, 2, 3), v(g_out, 2, 3, 1, 6, 2), QMX_STATUS_STRIDE_INVALID,
       QMX_STATUS_STRIDE_INVALID, QMX_STATUS_STRIDE_INVALID},
      {"empty out column stride 2 before shapes", v(g_x, 2, 3), v(nullptr, 0, 3, 1, 6, 2), QMX_STATUS_STRIDE_INVALID,
       QMX_STATUS_STRIDE_INVALID, QMX_STATUS_STRIDE_INVALID},
      {"padded X rows", v(g_x, 2, 3, 1, 4), v(g_out, 2, 3), QMX_STATUS_STRIDE_INVALID, QMX_STATUS_STRIDE_INVALID,
       QMX_STATUS_STRIDE_INVALID},
      {"null X data", v(nullptr, 2, 3), v(g_out, 2, 3), QMX_STATUS_NULL_POINTER, QMX_STATUS_NULL_POINTER,
       QMX_STATUS_NULL_POINTER},
      {"column count differs", v(g_x, 2, 3), v(g_out, 2, 4), QMX_STATUS_SHAPE_MISMATCH, QMX_STATUS_SHAPE_MISMATCH,
       QMX_STATUS_SHAPE_MISMATCH},
      {"row count differs", v(g_x, 2, 3), v(g_out, 3, 3), QMX_STATUS_SHAPE_MISMATCH, QMX_STATUS_SHAPE_MISMATCH,
       QMX_STATUS_SHAPE_MISMATCH},
      {"both empty with null data", v(nullptr, 0, 3), v(nullptr, 0, 3), QMX_STATUS_OK, QMX_STATUS_OK, QMX_STATUS_OK},
      {"zero row stride on two rows", v(g_x, 2, 3, 1, 0), v(g_out, 2, 3), QMX_STATUS_STRIDE_INVALID,
       QMX_STATUS_STRIDE_INVALID, QMX_STATUS_STRIDE_INVALID},
      {"negative out row stride", v(g_x, 1, 3), v(g_out, 1, 3, 1, -3), QMX_STATUS_STRIDE_INVALID,
       QMX_STATUS_STRIDE_INVALID, QMX_STATUS_STRIDE_INVALID},
      {"reach at the limit", v(g_x, kSide, kSide), v(g_out, kSide, kSide), QMX_STATUS_OK, QMX_STATUS_OK,
       QMX_STATUS_OK},
      {"reach one past", v(g_x, kShort, kLong), v(g_out, kShort, kLong), QMX_STATUS_STRIDE_INVALID,
       QMX_STATUS_STRIDE_INVALID, QMX_STATUS_STRIDE_INVALID},
      {"reach one past: null data first", v(nullptr, kShort, kLong), v(g_out, kShort, kLong),
       QMX_STATUS_NULL_POINTER, QMX_STATUS_NULL_POINTER, QMX_STATUS_NULL_POINTER},
  };
  // All three orders run on the same pair, and EXPECT keeps going after a mismatch, so one run
  // shows every order that changed. The trace adds the row's name to the failure message.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_views_order_a(c.x, c.out), c.a);
    EXPECT_EQ(check_views_order_b(c.x, c.out), c.b);
    // Order c has an extra result that the other two lack. Its value is not examined here, because
    // the table only compares statuses; OrderCStopsOnEqualEmptyShapes covers it.
    bool both_empty = false;
    EXPECT_EQ(check_views_order_c(c.x, c.out, &both_empty), c.c);
  }
}

// Covers the optional arguments of order b: the dtype expected of out, and whether the column
// counts may differ. X stays f64 in each call.
TEST(TypedTransformViews, OrderBVariants) {
  // Discretizers write I32; width-changing transforms compare rows only.
  EXPECT_EQ(check_views_order_b(v(g_x, 2, 3), v(g_out, 2, 3, 3), QMX_DTYPE_I32), QMX_STATUS_OK);
  // The same f64 out that passes by default is refused once I32 is asked for, so the argument
  // replaces the expected type and does not add a second accepted one.
  EXPECT_EQ(check_views_order_b(v(g_x, 2, 3), v(g_out, 2, 3, 1), QMX_DTYPE_I32), QMX_STATUS_DTYPE_MISMATCH);
  // With the last argument true, 3 input columns against 5 output columns is fine, as long as both
  // views have 2 rows.
  EXPECT_EQ(check_views_order_b(v(g_x, 2, 3), v(g_out, 2, 5), QMX_DTYPE_F64, true), QMX_STATUS_OK);
  // Rows are still compared in this mode: 2 against 1 is a shape mismatch, even though the column
  // counts are allowed to differ.
  EXPECT_EQ(check_views_order_b(v(g_x, 2, 3), v(g_out, 1, 5), QMX_DTYPE_F64, true), QMX_STATUS_SHAPE_MISMATCH);
  // A fit has no output, so its check takes X alone. Code 4 must come back as a dtype mismatch,
  // unlike code 0, which orders b and c call an invalid argument.
  EXPECT_EQ(qmx::pp::check_fit_view(v(g_x, 2, 3, 4)), QMX_STATUS_DTYPE_MISMATCH);
}

// OK alone does not tell a caller whether there is work to do. The flag separates two equal empty
// shapes, where the transform can stop, from views that have elements.
TEST(TypedTransformViews, OrderCStopsOnEqualEmptyShapes) {
  bool both_empty = false;
  EXPECT_EQ(check_views_order_c(v(nullptr, 0, 3), v(nullptr, 0, 3), &both_empty), QMX_STATUS_OK);
  EXPECT_TRUE(both_empty);
  // The flag is still true from the call above, on purpose: the check has to write false itself. A
  // version that only ever set it to true would pass the first half and fail here.
  EXPECT_EQ(check_views_order_c(v(g_x, 2, 3), v(g_out, 2, 3), &both_empty), QMX_STATUS_OK);
  EXPECT_FALSE(both_empty);
}

// ---- Non-finite training values ----------------------------------------------------------

using Matrix = std::vector<double>;

// Helpers below take these two sizes as given, and not from their arguments: on_y passes kRows as
// the length of y, and reported_width sizes its output with it. A matrix with another row count
// therefore cannot go through them.
constexpr int64_t kRows = 12;
constexpr int64_t kCols = 40;
constexpr int64_t kBadRow = 2;  // where X (and T) get the bad value; y gets it at kBadRow too
// The slope/bias entry uses this very column of X as its input vector. If the two were to part, a
// bad value placed in X would never reach that fit, and its expected refusal would turn into a
// success.
constexpr int64_t kBadCol = 5;

// Smooth spectra with a peak that moves from row to row, a response, and a target of X's
// shape on another instrument.
struct Data {
  // X and T are row-major, kRows x kCols, without padding; y holds one value per row. view()
  // relies on that layout to recover the row count.
  Matrix X, y, T;
};

// The data is a pure function of the indices, without random numbers, so separate calls give
// identical bits. The EPO entry and the static reference row call it again by themselves and
// depend on matching the test's own copy.
Data clean_data() {
  Data d;
  d.X.resize(kRows * kCols);
  for (int64_t i = 0; i < kRows; ++i) {
    for (int64_t j = 0; j < kCols; ++j) {
      // t runs from 0 to 1 over the columns, and the peak centre c from 0.30 in row 0 to 0.74 in
      // row 11, so the peak stays inside the axis. Rows that differ in shape, and not just in
      // scale, give the alignments and decompositions something to learn. The other terms keep
      // each value at 0.10 or above.
      const double t = static_cast<double>(j) / static_cast<double>(kCols - 1);
      const double c = 0.3 + 0.04 * static_cast<double>(i);
      d.X[i * kCols + j] = 0.15 + 0.2 * t + 0.05 * std::sin(7.0 * t + i) + 0.35 * std::exp(-(t - c) * (t - c) / 0.004);
    }
    // y joins a trend over the rows with X's value in column 20, so it is related to X without
    // being a copy of one column. Row i of X has to be filled before this line reads it.
    d.y.push_back(0.5 + 0.1 * static_cast<double>(i) + d.X[i * kCols + kCols / 2]);
  }
  // T is a gain and an offset on X: 0.50 becomes 0.525. The loop comes after the rows are complete
  // because it walks the whole of X in storage order, which also gives T the same layout.
  for (const double x : d.X) d.T.push_back(1.03 * x + 0.01);
  return d;
}

// Used for inputs and outputs alike, hence the const_cast: callers pass their own writable matrix
// when the view is an output. The row count is size / cols in integer division, so cols must be
// non-zero and divide the size exactly; a remainder would be dropped without notice.
qmx_matrix_view_t view(const Matrix& m, int64_t cols) {
  return qmx_matrix_view_t{const_cast<double*>(m.data()), static_cast<int64_t>(m.size()) / cols, cols, cols, 1,
                           QMX_DTYPE_F64, 0};
}

// A typed handle behind uniform calls: its fit on the data, its fitted flag and its
// transform of X (discretizer codes as doubles).
struct Subject {
  // Holds the handle with its type erased, while shared_ptr keeps the right destroy function. The
  // three calls below hold only the raw pointer, so they are valid no longer than the last copy of
  // owner.
  std::shared_ptr<void> owner;
  std::function<qmx_status_t(const Data&)> fit;
  std::function<int32_t()> fitted;
  std::function<Matrix(const Matrix& X)> transform;
};

// H is deduced from every parameter, including the std::function ones, and a bare lambda cannot
// take part in that. This is why the entries with their own lambdas wrap them in an explicit
// std::function, and why the derivative turns its flag lambda into a function pointer with a
// leading plus.
template <class H>
Subject subject(H* h, void (*destroy)(H*), std::function<qmx_status_t(H*, const Data&)> fit,
                qmx_status_t (*is_fitted)(const H*, int32_t*), std::function<Matrix(H*, const Matrix&)> transform) {
  EXPECT_NE(h, nullptr);
  Subject s;
  // The typed shared_ptr is built first and then converted, so the deleter is destroy(H*) although
  // owner itself is a pointer to void. From here on the Subject owns the handle, and the entry
  // that created it must not destroy it.
  s.owner = std::shared_ptr<H>(h, destroy);
  s.fit = [h, fit](const Data& d) { return fit(h, d); };
  s.fitted = [h, is_fitted] {
    // Starts at -1 so that a getter that answers OK without writing is noticed: the tests compare
    // the flag with 0 and 1, and -1 matches neither.
    int32_t flag = -1;
    EXPECT_EQ(is_fitted(h, &flag), QMX_STATUS_OK);
    return flag;
  };
  s.transform = [h, transform](const Matrix& X) { return transform(h, X); };
  return s;
}

// The fit shapes: X alone, X with a target T, y (or d) with X.
template <class H>
std::function<qmx_status_t(H*, const Data&)> on_x(qmx_status_t (*fit)(H*, qmx_matrix_view_t)) {
  return [fit](H* h, const Data& d) { return fit(h, view(d.X, kCols)); };
}
// X goes first and T second, both with kCols columns. The order matters because both views have
// the same shape, so a swap would pass the checks and fit the map in the wrong direction.
template <class H>
std::function<qmx_status_t(H*, const Data&)> on_pair(qmx_status_t (*fit)(H*, qmx_matrix_view_t, qmx_matrix_view_t)) {
  return [fit](H* h, const Data& d) { return fit(h, view(d.X, kCols), view(d.T, kCols)); };
}
// These fits take the per-row vector as pointer and length ahead of the X view. The length is
// kRows, so d.y must keep one entry per row.
template <class H>
std::function<qmx_status_t(H*, const Data&)> on_y(qmx_status_t (*fit)(H*, const double*, int64_t, qmx_matrix_view_t)) {
  return [fit](H* h, const Data& d) { return fit(h, d.y.data(), kRows, view(d.X, kCols)); };
}

// The transform shapes: an output of X's shape, or of the width `cols` reports.
template <class H>
std::function<Matrix(H*, const Matrix&)> same_shape(qmx_status_t (*transform)(H*, qmx_matrix_view_t,
                                                                              qmx_matrix_view_t)) {
  // The failed status of a transform is only recorded, and the matrix is returned all the same.
  // The caller's comparison then also fails, which leaves two messages for one cause.
  return [transform](H* h, const Matrix& X) {
    Matrix out(X.size());
    EXPECT_EQ(transform(h, view(X, kCols), view(out, kCols)), QMX_STATUS_OK);
    return out;
  };
}
template <class H>
std::function<Matrix(H*, const Matrix&)> reported_width(
    qmx_status_t (*transform)(H*, qmx_matrix_view_t, qmx_matrix_view_t), std::function<int64_t(const H*)> cols) {
  return [transform, cols](H* h, const Matrix& X) {
    // The width is asked for at transform time and not when the Subject is made, because for a
    // decomposition it may be known only after the fit. Calling transform before fit would make
    // this query on an unfitted handle.
    const int64_t width = cols(h);
    Matrix out(static_cast<size_t>(kRows * width));
    EXPECT_EQ(transform(h, view(X, kCols), view(out, width)), QMX_STATUS_OK);
    return out;
  };
}
// Turns a getter that writes through a pointer into the value-returning form that reported_width
// takes. The derivative does not use it, since its width comes from a free function that needs no
// handle.
template <class H>
std::function<int64_t(const H*)> width_of(qmx_status_t (*output_cols)(const H*, int64_t*)) {
  return [output_cols](const H* h) {
    int64_t n = 0;
    EXPECT_EQ(output_cols(h, &n), QMX_STATUS_OK);
    return n;
  };
}

// The values are separate bits so that takes and learns can combine them: kX | kT is 5, and
// testing it against kY gives 0. The test's trace prints the number, so "input 4" in a failure
// means T.
enum Input : uint32_t { kNone = 0, kX = 1, kY = 2, kT = 4 };

// learns has to be a subset of takes. The test skips an input missing from takes before it looks
// at learns, so a bit set only in learns would silently test nothing. make gives a new, unfitted
// handle on each call.
struct TypedFit {
  const char* name;
  uint32_t takes;   // the inputs the fit is given
  uint32_t learns;  // those whose values its state is learnt from
  std::function<Subject()> make;
};

const std::vector<TypedFit>& typed_fits() {
  // Row 0 of the clean X, used as the given reference by two entries below. It is static so that
  // its buffer outlives every handle created from its pointer, and so that the captureless lambdas
  // can name it.
  static const Matrix reference = [] {
    const Data d = clean_data();
    return Matrix(d.X.begin(), d.X.begin() + kCols);
  }();
  // Built once and returned by reference. Creating handles is left to the lambdas, so building the
  // table allocates none, and a failed create is reported under the name of the entry being
  // tested.
  static const std::vector<TypedFit> fits = {
      {"MSC", kX, kX,
       [] {
         qmx_pp_msc_handle_t* h = nullptr;
         EXPECT_EQ(qmx_transform_msc_create(&h), QMX_STATUS_OK);
         return subject(h, qmx_transform_msc_destroy, on_x(qmx_transform_msc_fit),
                        qmx_transform_msc_is_fitted, same_shape(qmx_transform_msc_transform));
       }},
      {"EMSC", kX, kX,
       [] {
         qmx_pp_emsc_handle_t* h = nullptr;
         EXPECT_EQ(qmx_transform_emsc_create(&h, 2), QMX_STATUS_OK);
         return subject(h, qmx_transform_emsc_destroy,
                        on_x(qmx_transform_emsc_fit), qmx_transform_emsc_is_fitted,
                        same_shape(qmx_transform_emsc_transform));
       }},
      {"baseline centring", kX, kX,
       [] {
         qmx_pp_baseline_handle_t* h = nullptr;
         EXPECT_EQ(qmx_transform_baseline_center_create(&h), QMX_STATUS_OK);
         return subject(h, qmx_transform_baseline_center_destroy,
                        on_x(qmx_transform_baseline_center_fit), qmx_transform_baseline_center_is_fitted,
                        same_shape(qmx_transform_baseline_center_transform));
       }},
      {"log with the automatic offset", kX, kX,
       [] {
         qmx_pp_log_handle_t* h = nullptr;
         // The flag after the offset is what separates this entry from the next. With 1, the
         // offset is worked out from the training values, so a NaN there must be refused; with 0,
         // the fit has nothing to learn from them.
         EXPECT_EQ(qmx_transform_log_transform_create(&h, 10.0, -0.5, 1, 1e-8), QMX_STATUS_OK);
         return subject(h, qmx_transform_log_transform_destroy, on_x(qmx_transform_log_transform_fit),
                        qmx_transform_log_transform_is_fitted, same_shape(qmx_transform_log_transform_transform));
       }},
      {"log with a fixed offset", kX, kNone,
       [] {
         qmx_pp_log_handle_t* h = nullptr;
         // Flag 0 keeps the 0.5 as given. The fit must therefore accept a NaN in X, and the
         // transform must match a fit on clean data bit for bit.
         EXPECT_EQ(qmx_transform_log_transform_create(&h, 10.0, 0.5, 0, 1e-8), QMX_STATUS_OK);
         return subject(h, qmx_transform_log_transform_destroy, on_x(qmx_transform_log_transform_fit),
                        qmx_transform_log_transform_is_fitted, same_shape(qmx_transform_log_transform_transform));
       }},
      {"k-bins", kX, kX,
       [] {
         qmx_pp_kbins_disc_handle_t* h = nullptr;
         EXPECT_EQ(qmx_transform_kbins_discretizer_create(&h, 4, 1), QMX_STATUS_OK);
         return subject(h, qmx_transform_kbins_discretizer_destroy, on_x(qmx_transform_kbins_discretizer_fit),
                        qmx_transform_kbins_discretizer_is_fitted,
                        std::function<Matrix(qmx_pp_kbins_disc_handle_t*, const Matrix&)>(
                            [](qmx_pp_kbins_disc_handle_t* handle, const Matrix& X) {
                              std::vector<int32_t> codes(X.size());
                              // Takes the rows, columns and strides from X's view and then swaps
                              // in the code buffer and its dtype. The strides count elements, not
                              // bytes, so they stay right for 4-byte integers.
                              qmx_matrix_view_t out = view(X, kCols);
                              out.data = codes.data();
                              out.dtype = QMX_DTYPE_I32;
                              EXPECT_EQ(qmx_transform_kbins_discretizer_transform(handle, view(X, kCols), out),
                                        QMX_STATUS_OK);
                              // An int32 converts to double exactly, so the byte comparison in the
                              // test is as strict for bin codes as it is for real outputs.
                              return Matrix(codes.begin(), codes.end());
                            }));
       }},
      {"derivative", kX, kNone,
       [] {
         qmx_pp_derivate_handle_t* h = nullptr;
         EXPECT_EQ(qmx_transform_derivative_create(&h, 1, 1.0), QMX_STATUS_OK);
         // The flag function is a stub that answers 1. The test asks for the flag only where the
         // fit learns from the input, and this entry learns from none, so the stub is never
         // consulted there; marking it as learning would make the check for 0 fail.
         return subject(h, qmx_transform_derivative_destroy,
                        on_x(qmx_transform_derivative_fit),
                        +[](const qmx_pp_derivate_handle_t*, int32_t* out) {
                          *out = 1;
                          return QMX_STATUS_OK;
                        },
                        reported_width(qmx_transform_derivative_transform,
                                       std::function<int64_t(const qmx_pp_derivate_handle_t*)>(
                                           [](const qmx_pp_derivate_handle_t*) {
                                             // The width depends on settings and input width, not
                                             // on fitted state. The leading 1 repeats the one
                                             // passed to create, and the two have to change
                                             // together or the output would have the wrong width.
                                             return qmx_transform_derivative_output_cols(1, kCols);
                                           })));
       }},
      {"wavelet PCA", kX, kX,
       [] {
         qmx_pp_wavelet_pca_handle_t* h = nullptr;
         EXPECT_EQ(qmx_transform_wavelet_pca_create(&h, 0, 0, 2, 4.0), QMX_STATUS_OK);
         return subject(h, qmx_transform_wavelet_pca_destroy,
                        on_x(qmx_transform_wavelet_pca_fit), qmx_transform_wavelet_pca_is_fitted,
                        reported_width(qmx_transform_wavelet_pca_transform,
                                       width_of(qmx_transform_wavelet_pca_output_cols)));
       }},
      {"wavelet SVD", kX, kX,
       [] {
         qmx_pp_wavelet_svd_handle_t* h = nullptr;
         EXPECT_EQ(qmx_transform_wavelet_svd_create(&h, 0, 0, 2, 4.0), QMX_STATUS_OK);
         return subject(h, qmx_transform_wavelet_svd_destroy,
                        on_x(qmx_transform_wavelet_svd_fit), qmx_transform_wavelet_svd_is_fitted,
                        reported_width(qmx_transform_wavelet_svd_transform,
                                       width_of(qmx_transform_wavelet_svd_output_cols)));
       }},
      {"flexible PCA", kX, kX,
       [] {
         qmx_pp_flex_pca_handle_t* h = nullptr;
         EXPECT_EQ(qmx_decomposition_flexible_pca_create(&h, 3.0), QMX_STATUS_OK);
         return subject(h, qmx_decomposition_flexible_pca_destroy, on_x(qmx_decomposition_flexible_pca_fit),
                        qmx_decomposition_flexible_pca_is_fitted,
                        reported_width(qmx_decomposition_flexible_pca_transform,
                                       width_of(qmx_decomposition_flexible_pca_output_cols)));
       }},
      {"flexible SVD", kX, kX,
       [] {
         qmx_pp_flex_svd_handle_t* h = nullptr;
         EXPECT_EQ(qmx_decomposition_flexible_svd_create(&h, 3.0), QMX_STATUS_OK);
         return subject(h, qmx_decomposition_flexible_svd_destroy, on_x(qmx_decomposition_flexible_svd_fit),
                        qmx_decomposition_flexible_svd_is_fitted,
                        reported_width(qmx_decomposition_flexible_svd_transform,
                                       width_of(qmx_decomposition_flexible_svd_output_cols)));
       }},
      {"OSC", kX | kY, kX | kY,
       [] {
         qmx_pp_osc_handle_t* h = nullptr;
         EXPECT_EQ(qmx_transform_osc_create(&h, 2, 1), QMX_STATUS_OK);
         return subject(h, qmx_transform_osc_destroy,
                        on_y(qmx_transform_osc_fit), qmx_transform_osc_is_fitted,
                        same_shape(qmx_transform_osc_transform));
       }},
      {"EPO", kX | kY, kX | kY,
       [] {
         qmx_pp_epo_handle_t* h = nullptr;
         // Without d the transform hands X back: the slopes show through the transform with d.
         EXPECT_EQ(qmx_domain_adaptation_epo_create(&h, 1), QMX_STATUS_OK);
         return subject(h, qmx_domain_adaptation_epo_destroy,
                        on_y(qmx_domain_adaptation_epo_fit), qmx_domain_adaptation_epo_is_fitted,
                        std::function<Matrix(qmx_pp_epo_handle_t*, const Matrix&)>(
                            [](qmx_pp_epo_handle_t* handle, const Matrix& X) {
                              Matrix out(X.size());
                              // Takes a new clean d, not the one the fit saw, which may hold the
                              // bad value. The expected and the tested transform thus get the same
                              // inputs, and a difference can come only from the fitted slopes.
                              const Data d = clean_data();
                              EXPECT_EQ(qmx_domain_adaptation_epo_transform_with_d(handle, d.y.data(), kRows,
                                                                                   view(X, kCols), view(out, kCols)),
                                        QMX_STATUS_OK);
                              return out;
                            }));
       }},
      {"COW alignment", kX, kX,
       [] {
         qmx_pp_cow_align_handle_t* h = nullptr;
         // The null pointer with length 0 means that no reference is given, so the fit has to
         // derive one from X. That is why X counts as learnt here and in the other alignments
         // created this way.
         EXPECT_EQ(qmx_transform_cow_align_create(&h, nullptr, 0, 10, 2), QMX_STATUS_OK);
         return subject(h, qmx_transform_cow_align_destroy, on_x(qmx_transform_cow_align_fit),
                        qmx_transform_cow_align_is_fitted, same_shape(qmx_transform_cow_align_transform));
       }},
      {"DTW alignment", kX, kX,
       [] {
         qmx_pp_dtw_align_handle_t* h = nullptr;
         EXPECT_EQ(qmx_transform_dtw_align_create(&h, nullptr, 0, 0, 0), QMX_STATUS_OK);
         return subject(h, qmx_transform_dtw_align_destroy, on_x(qmx_transform_dtw_align_fit),
                        qmx_transform_dtw_align_is_fitted, same_shape(qmx_transform_dtw_align_transform));
       }},
      {"icoshift alignment", kX, kX,
       [] {
         qmx_pp_icoshift_align_handle_t* h = nullptr;
         EXPECT_EQ(qmx_transform_icoshift_align_create(&h, nullptr, 0, 8, 3), QMX_STATUS_OK);
         return subject(h, qmx_transform_icoshift_align_destroy, on_x(qmx_transform_icoshift_align_fit),
                        qmx_transform_icoshift_align_is_fitted, same_shape(qmx_transform_icoshift_align_transform));
       }},
      {"xcorr alignment", kX, kX,
       [] {
         qmx_pp_xcorr_align_handle_t* h = nullptr;
         EXPECT_EQ(qmx_transform_xcorr_align_create(&h, nullptr, 0, 0, 4), QMX_STATUS_OK);
         return subject(h, qmx_transform_xcorr_align_destroy, on_x(qmx_transform_xcorr_align_fit),
                        qmx_transform_xcorr_align_is_fitted, same_shape(qmx_transform_xcorr_align_transform));
       }},
      {"xcorr alignment onto a given reference", kX, kNone,
       [] {
         qmx_pp_xcorr_align_handle_t* h = nullptr;
         // With the reference supplied at create, the fit no longer needs X's values, and learns
         // drops to kNone. A bad value in X must then leave both the fit's status and the later
         // transform untouched.
         EXPECT_EQ(qmx_transform_xcorr_align_create(&h, reference.data(), kCols, 0, 4), QMX_STATUS_OK);
         return subject(h, qmx_transform_xcorr_align_destroy, on_x(qmx_transform_xcorr_align_fit),
                        qmx_transform_xcorr_align_is_fitted, same_shape(qmx_transform_xcorr_align_transform));
       }},
      {"localized MSC", kX, kX,
       [] {
         qmx_pp_localized_msc_handle_t* h = nullptr;
         EXPECT_EQ(qmx_transform_localized_msc_create(&h, nullptr, 0, 9, 1e-10), QMX_STATUS_OK);
         return subject(h, qmx_transform_localized_msc_destroy, on_x(qmx_transform_localized_msc_fit),
                        qmx_transform_localized_msc_is_fitted, same_shape(qmx_transform_localized_msc_transform));
       }},
      {"piecewise MSC", kX, kX,
       [] {
         qmx_pp_piecewise_msc_handle_t* h = nullptr;
         EXPECT_EQ(qmx_transform_piecewise_msc_create(&h, nullptr, 0, 10, 1e-12), QMX_STATUS_OK);
         return subject(h, qmx_transform_piecewise_msc_destroy, on_x(qmx_transform_piecewise_msc_fit),
                        qmx_transform_piecewise_msc_is_fitted, same_shape(qmx_transform_piecewise_msc_transform));
       }},
      {"piecewise MSC against a given reference", kX, kNone,
       [] {
         qmx_pp_piecewise_msc_handle_t* h = nullptr;
         // The counterpart of the entry above: same handle, same window and tolerance arguments,
         // but a supplied reference. Together they show that it is the source of the reference,
         // not the type of transform, that decides whether bad training values are refused.
         EXPECT_EQ(qmx_transform_piecewise_msc_create(&h, reference.data(), kCols, 10, 1e-12), QMX_STATUS_OK);
         return subject(h, qmx_transform_piecewise_msc_destroy, on_x(qmx_transform_piecewise_msc_fit),
                        qmx_transform_piecewise_msc_is_fitted, same_shape(qmx_transform_piecewise_msc_transform));
       }},
      {"VSN", kX, kX,
       [] {
         qmx_pp_vsn_handle_t* h = nullptr;
         EXPECT_EQ(qmx_transform_vsn_create(&h, 1e-6), QMX_STATUS_OK);
         return subject(h, qmx_transform_vsn_destroy,
                        on_x(qmx_transform_vsn_fit), qmx_transform_vsn_is_fitted,
                        same_shape(qmx_transform_vsn_transform));
       }},
      {"weighted SNV", kX, kNone,
       [] {
         qmx_pp_weighted_snv_handle_t* h = nullptr;
         // The null and 0 here do not make this a learning fit, unlike in the alignments: learns
         // is kNone, so a fit on X with a NaN has to succeed.
         EXPECT_EQ(qmx_transform_weighted_snv_create(&h, nullptr, 0, 1, 1e-12), QMX_STATUS_OK);
         return subject(h, qmx_transform_weighted_snv_destroy, on_x(qmx_transform_weighted_snv_fit),
                        qmx_transform_weighted_snv_is_fitted, same_shape(qmx_transform_weighted_snv_transform));
       }},
      {"piecewise SNV", kX, kNone,
       [] {
         qmx_pp_piecewise_snv_handle_t* h = nullptr;
         EXPECT_EQ(qmx_transform_piecewise_snv_create(&h, 8, 1, 1e-12), QMX_STATUS_OK);
         return subject(h, qmx_transform_piecewise_snv_destroy, on_x(qmx_transform_piecewise_snv_fit),
                        qmx_transform_piecewise_snv_is_fitted, same_shape(qmx_transform_piecewise_snv_transform));
       }},
      {"interval generator", kX, kNone,
       [] {
         qmx_interval_generator_handle_t* h = nullptr;
         EXPECT_EQ(qmx_feature_selection_interval_generator_create(&h, 10, 6), QMX_STATUS_OK);
         return subject(h, qmx_feature_selection_interval_generator_destroy,
                        on_x(qmx_feature_selection_interval_generator_fit),
                        qmx_feature_selection_interval_generator_is_fitted,
                        reported_width(qmx_feature_selection_interval_generator_transform,
                                       width_of(qmx_feature_selection_interval_generator_output_cols)));
       }},
      {"local centering", kX | kT, kX | kT,
       [] {
         qmx_pp_local_centering_handle_t* h = nullptr;
         EXPECT_EQ(qmx_transform_local_centering_create(&h), QMX_STATUS_OK);
         return subject(h, qmx_transform_local_centering_destroy,
                        on_pair(qmx_transform_local_centering_fit), qmx_transform_local_centering_is_fitted,
                        same_shape(qmx_transform_local_centering_transform));
       }},
      {"SAPS", kX | kT, kX | kT,
       [] {
         qmx_pp_saps_handle_t* h = nullptr;
         EXPECT_EQ(qmx_transform_saps_create(&h, 2, 0.5, 1, 1e-3), QMX_STATUS_OK);
         return subject(h, qmx_transform_saps_destroy,
                        on_pair(qmx_transform_saps_fit), qmx_transform_saps_is_fitted,
                        same_shape(qmx_transform_saps_transform));
       }},
      {"direct standardization", kX | kT, kX | kT,
       [] {
         qmx_pp_direct_standardization_handle_t* h = nullptr;
         EXPECT_EQ(qmx_domain_adaptation_direct_standardization_create(&h, 1, 1e-3), QMX_STATUS_OK);
         return subject(h, qmx_domain_adaptation_direct_standardization_destroy,
                        on_pair(qmx_domain_adaptation_direct_standardization_fit),
                        qmx_domain_adaptation_direct_standardization_is_fitted,
                        same_shape(qmx_domain_adaptation_direct_standardization_transform));
       }},
      {"robust direct standardization", kX | kT, kX | kT,
       [] {
         qmx_pp_robust_direct_standardization_handle_t* h = nullptr;
         EXPECT_EQ(qmx_domain_adaptation_robust_direct_standardization_create(&h, 1, 1e-2, 0.8, 2), QMX_STATUS_OK);
         return subject(h, qmx_domain_adaptation_robust_direct_standardization_destroy,
                        on_pair(qmx_domain_adaptation_robust_direct_standardization_fit),
                        qmx_domain_adaptation_robust_direct_standardization_is_fitted,
                        same_shape(qmx_domain_adaptation_robust_direct_standardization_transform));
       }},
      {"piecewise direct standardization", kX | kT, kX | kT,
       [] {
         qmx_pp_piecewise_direct_standardization_handle_t* h = nullptr;
         EXPECT_EQ(qmx_domain_adaptation_piecewise_direct_standardization_create(&h, 4, 0, 0.0), QMX_STATUS_OK);
         return subject(h, qmx_domain_adaptation_piecewise_direct_standardization_destroy,
                        on_pair(qmx_domain_adaptation_piecewise_direct_standardization_fit),
                        qmx_domain_adaptation_piecewise_direct_standardization_is_fitted,
                        same_shape(qmx_domain_adaptation_piecewise_direct_standardization_transform));
       }},
      {"slope/bias on X's column", kX | kY, kX | kY,
       [] {
         qmx_pp_slope_bias_handle_t* h = nullptr;
         // Slope/bias works on plain vectors, so one column is cut out of X. For row 2 this reads
         // index 2 * 40 + 5 = 85, exactly where the test puts the bad value.
         const auto column = [](const Matrix& X) {
           Matrix x;
           for (int64_t i = 0; i < static_cast<int64_t>(X.size()) / kCols; ++i) x.push_back(X[i * kCols + kBadCol]);
           return x;
         };
         EXPECT_EQ(qmx_domain_adaptation_slope_bias_create(&h), QMX_STATUS_OK);
         return subject(h, qmx_domain_adaptation_slope_bias_destroy,
                        std::function<qmx_status_t(qmx_pp_slope_bias_handle_t*, const Data&)>(
                            [column](qmx_pp_slope_bias_handle_t* handle, const Data& d) {
                              // The temporary vector lives until the end of this statement, which
                              // covers the whole call. The pointer is of no use after the fit
                              // returns.
                              return qmx_domain_adaptation_slope_bias_fit(handle, column(d.X).data(), d.y.data(),
                                                                          kRows);
                            }),
                        qmx_domain_adaptation_slope_bias_is_fitted,
                        std::function<Matrix(qmx_pp_slope_bias_handle_t*, const Matrix&)>(
                            [column](qmx_pp_slope_bias_handle_t* handle, const Matrix& X) {
                              const Matrix x = column(X);
                              // One value per row, so 12 in place of 480. The test copes because
                              // it compares the sizes and bytes of two outputs from the same
                              // entry, and not with the shape of X.
                              Matrix out(x.size());
                              EXPECT_EQ(qmx_domain_adaptation_slope_bias_transform(handle, x.data(), kRows, out.data()),
                                        QMX_STATUS_OK);
                              return out;
                            }));
       }},
  };
  return fits;
}

// Every typed fit against NaN, +Inf and -Inf in each input it is given. One whose state is
// learnt from that input answers 1 and leaves the handle as it was: unfitted, or with the
// previous fit, whose transform is unchanged. One that only takes the input's shape fits as
// on clean data.
TEST(TypedFits, NonFiniteTrainingValues) {
  const Data clean = clean_data();
  for (const TypedFit& f : typed_fits()) {
    SCOPED_TRACE(f.name);
    // Fitted once on clean data, and its output becomes the yardstick for every bad value of this
    // entry. The ASSERT stops the test if that fails, since later comparisons would mean nothing.
    Subject reference_fit = f.make();
    ASSERT_EQ(reference_fit.fit(clean), QMX_STATUS_OK);
    const Matrix expected = reference_fit.transform(clean.X);
    for (const Input input : {kX, kY, kT}) {
      if ((f.takes & input) == 0) continue;
      for (const double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE(testing::Message() << "input " << input << ", value " << bad);
        // A new copy each round keeps the damage to a single value in a single input. An entry
        // that takes X and y goes through 2 x 3 = 6 rounds, each with its own handle.
        Data d = clean;
        if (input == kX) d.X[kBadRow * kCols + kBadCol] = bad;
        if (input == kY) d.y[kBadRow] = bad;
        if (input == kT) d.T[kBadRow * kCols + kBadCol] = bad;
        Subject s = f.make();
        // The fit takes this input but learns nothing from its values. It must accept the bad one,
        // and since the transform runs on the clean X, any trace of the bad value in the output
        // came through the fitted state.
        if ((f.learns & input) == 0) {
          ASSERT_EQ(s.fit(d), QMX_STATUS_OK);
          const Matrix got = s.transform(clean.X);
          // memcmp asks for identical bits, which is stricter than ==: it tells 0.0 from -0.0 and
          // needs no tolerance. It relies on fit and transform being deterministic.
          EXPECT_EQ(std::memcmp(got.data(), expected.data(), got.size() * sizeof(double)), 0);
          continue;
        }
        // First refusal, on a handle that has never been fitted. The flag must remain 0, so a fit
        // may not mark itself done before it has checked the values.
        EXPECT_EQ(s.fit(d), QMX_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(s.fitted(), 0);
        // The same handle must still accept good data after a refusal. This also sets up the
        // second refusal, which now has an earlier fit to preserve.
        ASSERT_EQ(s.fit(clean), QMX_STATUS_OK);
        EXPECT_EQ(s.fit(d), QMX_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(s.fitted(), 1);
        // A flag of 1 would also be seen if the refused fit had overwritten half of the state.
        // Only the transform shows that the earlier fit is whole, so a fit has to check its input,
        // or build its result aside, before it touches the handle.
        const Matrix got = s.transform(clean.X);
        // Compared first and with ASSERT, because memcmp below reads got.size() doubles from both
        // buffers and would run past the end of a shorter expected.
        ASSERT_EQ(got.size(), expected.size());
        EXPECT_EQ(std::memcmp(got.data(), expected.data(), got.size() * sizeof(double)), 0);
      }
    }
  }
}

// ---- Finite in, finite out --------------------------------------------------------------

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// One typed transform of a single row: create, transform X into out (the same array when
// `in_place`), destroy; the status of the transform.
using RowTransform = std::function<qmx_status_t(const qmx_matrix_view_t& X, const qmx_matrix_view_t& out)>;

// Create may be a plain function or a lambda that binds parameters. No fit is called, so this
// suits only transforms that can run straight after create; cases that need a state have their own
// lambdas. Each run makes and destroys its own handle, so no state passes between cases.
template <class H, class Create>
RowTransform typed_row(Create create, qmx_status_t (*transform)(H*, qmx_matrix_view_t, qmx_matrix_view_t),
                       void (*destroy)(H*)) {
  return [create, transform, destroy](const qmx_matrix_view_t& X, const qmx_matrix_view_t& out) {
    H* h = nullptr;
    EXPECT_EQ(create(&h), QMX_STATUS_OK);
    const qmx_status_t s = transform(h, X, out);
    destroy(h);
    return s;
  };
}

// x is a single row, and its length is the input width. in_place makes out the same array as x, so
// such a case must leave out_cols at 0; a wider output would run past the end of the row.
struct GuardCase {
  const char* name;
  RowTransform run;
  Matrix x;
  int64_t out_cols;  // 0: x's width
  qmx_status_t status;
  bool in_place = false;
};

// A baseline-centring handle whose means come from a stored state, as an import gives it.
RowTransform loaded_baseline(const Matrix& means) {
  // means is captured by value because the returned function is called long after the argument,
  // often a temporary, is gone.
  return [means](const qmx_matrix_view_t& X, const qmx_matrix_view_t& out) {
    qmx_pp_baseline_handle_t* h = nullptr;
    EXPECT_EQ(qmx_transform_baseline_center_create(&h), QMX_STATUS_OK);
    // Writes the means in the stored format and reads them back from the writer's own buffer, so w
    // has to stay alive until kernel_load has returned. This puts chosen means in the handle
    // without a fit, and the number of columns must equal the number of means.
    qmx_state_writer_s w;
    qmx_state_write_f64_array(&w, means.data(), static_cast<int64_t>(means.size()));
    qmx_state_reader_s r{w.bytes.data(), w.bytes.size(), 0};
    EXPECT_EQ(qmx::estimator::kernel_load(h, &r, static_cast<int64_t>(means.size())), QMX_STATUS_OK);
    const qmx_status_t s = qmx_transform_baseline_center_transform(h, X, out);
    qmx_transform_baseline_center_destroy(h);
    return s;
  };
}

std::vector<GuardCase> guard_cases() {
  const RowTransform from_absorbance = typed_row<qmx_pp_from_absorbance_handle_t>(
      [](qmx_pp_from_absorbance_handle_t** h) { return qmx_transform_from_absorbance_create(h, 0); },
      qmx_transform_from_absorbance_transform, qmx_transform_from_absorbance_destroy);
  // delta is captured by copy, as are savgol's three arguments below. The lambda is kept inside
  // the returned RowTransform and runs after this helper has returned, so a reference would
  // dangle.
  const auto first_derivative = [](double delta) {
    return typed_row<qmx_pp_first_derivative_handle_t>(
        [delta](qmx_pp_first_derivative_handle_t** h) { return qmx_transform_first_derivative_create(h, delta, 1); },
        qmx_transform_first_derivative_transform, qmx_transform_first_derivative_destroy);
  };
  const auto savgol = [](double delta, int32_t mode, double cval) {
    return typed_row<qmx_pp_savgol_handle_t>(
        [=](qmx_pp_savgol_handle_t** h) { return qmx_transform_savitzky_golay_create(h, 3, 1, 1, delta, mode, cval); },
        qmx_transform_savitzky_golay_transform, qmx_transform_savitzky_golay_destroy);
  };
  const double axis[] = {1, 2, 3};
  // Against the axis 1, 2, 3 the first target, 0.0, lies outside and takes the NaN fill value,
  // while 2.5 lies inside. The resampler case therefore writes 2 columns from 3. Both arrays are
  // captured by copy, since they end with this function.
  const double outside[] = {0.0, 2.5};
  // The largest double is about 1.8e308. Absorbance -400 means 10^400; 1e307 times 100 is 1e309;
  // the nearly cancelling row sums to 1e-9, and 1e305 / 1e-9 is 1e314; 1e10 over a delta of 1e-300
  // is 1e310; the gap between -1e308 and 1e308 is 2e308, as is 1e308 less a mean of -1e308. Each
  // input is finite, so each must answer the numerical failure.
  return {
      // Overflow from finite input: 7.
      {"from absorbance of -400", from_absorbance, {-400, 0}, 0, QMX_STATUS_NUMERICAL_FAILURE},
      {"from absorbance of -400 in place", from_absorbance, {-400, 0}, 0, QMX_STATUS_NUMERICAL_FAILURE, true},
      {"fraction to percent of 1e307 (order C)",
       typed_row<qmx_pp_frac_to_pct_handle_t>(qmx_transform_fraction_to_percent_create,
                                               qmx_transform_fraction_to_percent_transform,
                                               qmx_transform_fraction_to_percent_destroy),
       {1e307, 1}, 0, QMX_STATUS_NUMERICAL_FAILURE},
      {"area sum of a row that nearly cancels",
       typed_row<qmx_pp_area_handle_t>(
           [](qmx_pp_area_handle_t** h) { return qmx_transform_area_normalization_create(h, 0); },
           qmx_transform_area_normalization_transform, qmx_transform_area_normalization_destroy),
       {1e305, -1e305, 1e-9}, 0, QMX_STATUS_NUMERICAL_FAILURE},
      {"first derivative with delta 1e-300", first_derivative(1e-300), {0, 1e10, 0}, 0, QMX_STATUS_NUMERICAL_FAILURE},
      {"resample transformer across both signs' 1e308",
       typed_row<qmx_pp_resample_handle_t>(
           [](qmx_pp_resample_handle_t** h) { return qmx_transform_resample_transformer_create(h, 3); },
           qmx_transform_resample_transformer_transform, qmx_transform_resample_transformer_destroy),
       {-1e308, 1e308}, 3, QMX_STATUS_NUMERICAL_FAILURE},
      {"baseline fed a stored mean that overflows", loaded_baseline({-1e308}), {1e308}, 0,
       QMX_STATUS_NUMERICAL_FAILURE},
      {"local centering whose fitted offset carries 1e308 past the doubles",
       [](const qmx_matrix_view_t& X, const qmx_matrix_view_t& out) {
         // One row and one column: the offset from 0 to 1e308 is finite and the fit succeeds. Only
         // the transform overflows, as 1e308 + 1e308 = 2e308, so the failure has to come from the
         // guard on the output and not from the fit.
         const double zero[] = {0.0}, target[] = {1e308};
         qmx_pp_local_centering_handle_t* h = nullptr;
         EXPECT_EQ(qmx_transform_local_centering_create(&h), QMX_STATUS_OK);
         EXPECT_EQ(qmx_transform_local_centering_fit(h, qmx::core::rowmajor_f64_view(const_cast<double*>(zero), 1, 1),
                                                     qmx::core::rowmajor_f64_view(const_cast<double*>(target), 1, 1)),
                   QMX_STATUS_OK);
         const qmx_status_t s = qmx_transform_local_centering_transform(h, X, out);
         qmx_transform_local_centering_destroy(h);
         return s;
       },
       {1e308}, 0, QMX_STATUS_NUMERICAL_FAILURE},
      {"savgol: a NaN cval outside the constant mode does not reach the output", savgol(1e-300, 0, kNaN),
       {0, 1e10, 0}, 0, QMX_STATUS_NUMERICAL_FAILURE},
      // A non-finite input lets the output through.
      {"from absorbance of NaN and -400", from_absorbance, {kNaN, -400}, 0, QMX_STATUS_OK},
      {"baseline fed a stored mean that overflows, infinite input", loaded_baseline({-1e308}), {kInf}, 0,
       QMX_STATUS_OK},
      // A parameter create takes NaN or infinite, which reaches the output, is an input too:
      // the non-finite outputs these families define stay.
      {"robust SNV with k NaN",
       typed_row<qmx_pp_rnv_handle_t>([](qmx_pp_rnv_handle_t** h) { return qmx_transform_robust_snv_create(h, 1, 1, kNaN); },
                                      qmx_transform_robust_snv_transform, qmx_transform_robust_snv_destroy),
       {1, 2, 3, 4}, 0, QMX_STATUS_OK},
      {"local SNV padding with NaN",
       typed_row<qmx_pp_lsnv_handle_t>([](qmx_pp_lsnv_handle_t** h) { return qmx_transform_local_snv_create(h, 3, 2, kNaN); },
                                       qmx_transform_local_snv_transform, qmx_transform_local_snv_destroy),
       {1, 2, 3}, 0, QMX_STATUS_OK},
      {"log with offset NaN",
       typed_row<qmx_pp_log_handle_t>(
           [](qmx_pp_log_handle_t** h) { return qmx_transform_log_transform_create(h, 0.0, kNaN, 0, 1e-8); },
           qmx_transform_log_transform_transform, qmx_transform_log_transform_destroy),
       {1, 2}, 0, QMX_STATUS_OK},
      {"to absorbance with epsilon +Inf",
       typed_row<qmx_pp_to_absorbance_handle_t>(
           [](qmx_pp_to_absorbance_handle_t** h) { return qmx_transform_to_absorbance_create(h, 0, kInf, 1); },
           qmx_transform_to_absorbance_transform, qmx_transform_to_absorbance_destroy),
       {0.5, 1}, 0, QMX_STATUS_OK},
      {"first derivative with delta NaN", first_derivative(kNaN), {0, 1, 4}, 0, QMX_STATUS_OK},
      {"Norris-Williams with delta NaN",
       typed_row<qmx_pp_norris_williams_handle_t>(
           [](qmx_pp_norris_williams_handle_t** h) { return qmx_transform_norris_williams_create(h, 1, 1, 1, kNaN); },
           qmx_transform_norris_williams_transform, qmx_transform_norris_williams_destroy),
       {0, 1, 4, 9}, 0, QMX_STATUS_OK},
      {"savgol's constant mode padding with NaN", savgol(1.0, 1, kNaN), {0, 1, 4, 9}, 0, QMX_STATUS_OK},
      {"resampler filling with NaN",
       [axis, outside](const qmx_matrix_view_t& X, const qmx_matrix_view_t& out) {
         qmx_pp_resampler_handle_t* h = nullptr;
         EXPECT_EQ(qmx_transform_resampler_create(&h, outside, 2, 0, 0, 0, 0, kNaN, 0, 0), QMX_STATUS_OK);
         // This fit takes the axis of the input columns, not spectra, so its 3 points must match
         // the width of the row x.
         EXPECT_EQ(qmx_transform_resampler_fit(h, axis, 3), QMX_STATUS_OK);
         const qmx_status_t s = qmx_transform_resampler_transform(h, X, out);
         qmx_transform_resampler_destroy(h);
         return s;
       },
       {1, 2, 3}, 2, QMX_STATUS_OK},
  };
}

// A typed transform of finite values that writes a NaN or an infinity answers 7, with the
// output as the kernel wrote it (in place too: whether X was finite is known before the
// kernel overwrites it). A NaN or infinite value of X, or of a parameter that reaches the
// output, lets the output through with 0.
TEST(TypedOutputGuard, FiniteInFiniteOut) {
  for (const GuardCase& c : guard_cases()) {
    SCOPED_TRACE(c.name);
    const auto cols = static_cast<int64_t>(c.x.size());
    const int64_t out_cols = c.out_cols > 0 ? c.out_cols : cols;
    // A copy, because an in-place run overwrites it and the case itself is const.
    Matrix x = c.x;
    // The fill is finite on purpose. If a transform returned the expected status without writing,
    // the 7.0s would remain and the search for a non-finite value below would fail.
    Matrix out(static_cast<size_t>(out_cols), 7.0);
    // Names the array that the transform really writes, so the call and the check that follows
    // need no separate branch for in-place cases.
    Matrix& written = c.in_place ? x : out;
    EXPECT_EQ(c.run(view(x, cols), view(written, out_cols)), c.status);
    bool non_finite = false;
    for (const double v : written) non_finite = non_finite || !std::isfinite(v);
    // Required for failures and successes alike. For a failure it shows that the kernel ran and
    // left its result in place, rather than refusing early; for a success it shows that the bad
    // value really came through.
    EXPECT_TRUE(non_finite);
  }
}

// A typed transform's library entry answers its exported function's status, and with it what
// it knows of out: every value shown finite as it was written, the first non-finite value of
// a full write (7 from the guard), or a refusal of the kernel's own (out may hold values it
// never wrote). Values near the top of the range whose running tests overflow are not shown
// finite that way, and are never refused for it.
TEST(TypedEntries, SayWhatTheyKnowOfOut) {
  using qmx::core::KernelResult;
  using qmx::core::Written;
  using Entry = std::function<KernelResult(const qmx_matrix_view_t&, const qmx_matrix_view_t&)>;
  const Data d = clean_data();
  qmx_pp_snv_handle_t* snv = nullptr;
  qmx_pp_msc_handle_t* msc = nullptr;
  qmx_pp_savgol_handle_t* sg = nullptr;
  ASSERT_EQ(qmx_transform_snv_create(&snv, 1, 1, 0), QMX_STATUS_OK);
  ASSERT_EQ(qmx_transform_msc_create(&msc), QMX_STATUS_OK);
  // MSC is the one handle here that needs a fit. It is fitted on the ordinary rows, so the
  // reference stays sound when a case later replaces row 1.
  ASSERT_EQ(qmx_transform_msc_fit(msc, view(d.X, kCols)), QMX_STATUS_OK);
  ASSERT_EQ(qmx_transform_savitzky_golay_create(&sg, 11, 2, 0, 1.0, 0, 0.0), QMX_STATUS_OK);
  // The entries are named objects at function scope because the case table stores pointers to
  // them. They capture the handles by reference, so they must not be called after the destroy
  // calls at the end.
  const Entry snv_entry = [&](const qmx_matrix_view_t& x, const qmx_matrix_view_t& o) {
    return qmx_transform_snv_transform_result(snv, x, o);
  };
  const Entry msc_entry = [&](const qmx_matrix_view_t& x, const qmx_matrix_view_t& o) {
    return qmx_transform_msc_transform_result(msc, x, o);
  };
  const Entry sg_entry = [&](const qmx_matrix_view_t& x, const qmx_matrix_view_t& o) {
    return qmx_transform_savitzky_golay_transform_result(sg, x, o);
  };
  // Called with raw pointers and sizes, so no strides are passed. That is right only because
  // view() gives contiguous rows.
  const Entry normalize_entry = [](const qmx_matrix_view_t& x, const qmx_matrix_view_t& o) {
    return qmx::pp::normalize_params_tested(static_cast<const double*>(x.data), x.rows, x.cols,
                                            static_cast<double*>(o.data), 0.0, 1.0);
  };
  // Row 1 of the training rows replaced by `row1` repeated across the width.
  const auto with_row1 = [&](std::vector<double> row1) {
    Matrix x = d.X;
    // Four values repeat ten times over the 40 columns; a single value gives a constant row. Row 0
    // stays ordinary, so the reported cell {1, 0} shows that the search passed over a good row
    // first.
    for (int64_t j = 0; j < kCols; ++j) x[kCols + j] = row1[static_cast<size_t>(j) % row1.size()];
    return x;
  };
  // at is read only for kNonFinite cases, and the others leave it empty. The status alone is not
  // enough here: two cases share the same failure status and differ in written.
  struct EntryCase {
    const char* name;
    const Entry* entry;
    Matrix x;
    qmx_status_t status;
    Written written;  // kUnknown: anything but kNonFinite
    qmx::core::Cell at;
  };
  // In the overflowing row, 1e308 + 1.5e308 is already past the largest double, and the kernel
  // still writes everything, so a cell can be named. The constant row is refused by the kernel
  // itself, which gives kNotAll and no cell. At 1.5e307 each value is finite, but a sum of twelve
  // reaches 1.8e308 and overflows, so finiteness may go unproven while the status must stay OK.
  const EntryCase cases[] = {
      {"snv, ordinary rows", &snv_entry, d.X, QMX_STATUS_OK, Written::kAllFinite, {}},
      {"snv, a row whose sum overflows", &snv_entry, with_row1({1e308, 1.5e308, 1.7e308, 1e308}),
       QMX_STATUS_NUMERICAL_FAILURE, Written::kNonFinite, {1, 0}},
      {"msc, ordinary rows", &msc_entry, d.X, QMX_STATUS_OK, Written::kAllFinite, {}},
      {"msc, a constant row it cannot correct", &msc_entry, with_row1({2.0}), QMX_STATUS_NUMERICAL_FAILURE,
       Written::kNotAll, {}},
      {"savitzky-golay, ordinary rows", &sg_entry, d.X, QMX_STATUS_OK, Written::kAllFinite, {}},
      {"savitzky-golay, rows at the top of the range", &sg_entry, Matrix(d.X.size(), 1.5e307), QMX_STATUS_OK,
       Written::kUnknown, {}},
      {"normalize, ordinary rows", &normalize_entry, d.X, QMX_STATUS_OK, Written::kAllFinite, {}},
  };
  for (const EntryCase& c : cases) {
    SCOPED_TRACE(c.name);
    Matrix out(c.x.size(), 7.0);
    const KernelResult r = (*c.entry)(view(c.x, kCols), view(out, kCols));
    EXPECT_EQ(r.status, c.status);
    // Leaves the entry free to claim either that all values are finite or that it does not know,
    // so a sharper test in the kernel would not break this case. The output is then scanned
    // directly, since the entry's own word is not enough.
    if (c.written == Written::kUnknown) {
      EXPECT_NE(r.written, Written::kNonFinite);
      for (const double v : out) EXPECT_TRUE(std::isfinite(v));
    } else {
      EXPECT_EQ(r.written, c.written);
    }
    if (c.written == Written::kNonFinite) {
      EXPECT_EQ(r.at.row, c.at.row);
      EXPECT_EQ(r.at.col, c.at.col);
      // Cell {1, 0} is element 1 * 40 + 0 = 40. Reading it back ties the reported position to the
      // data, so a right-looking cell over a finite value would fail.
      EXPECT_FALSE(std::isfinite(out[static_cast<size_t>(c.at.row * kCols + c.at.col)]));
    }
  }
  // Reached even when a case fails, because the loop uses only EXPECT. An ASSERT added there would
  // return early and leave the three handles undestroyed.
  qmx_transform_snv_destroy(snv);
  qmx_transform_msc_destroy(msc);
  qmx_transform_savitzky_golay_destroy(sg);
}

}  // namespace
