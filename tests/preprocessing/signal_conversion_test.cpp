// Signal-type conversions: values, shared and default handles, view orders.
#include "preprocessing/signal_conversion.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "core/view.hpp"
#include "support/alloc_failure.hpp"

namespace {

using Matrix = std::vector<double>;
// NaN compares unequal to everything, itself included, so a table entry that expects it needs
// std::isnan rather than EXPECT_EQ.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The view borrows the vector's storage, so the vector must outlive it and must not be resized
// meanwhile. The caller keeps rows * cols within m.size(); nothing here checks it.
qmx_matrix_view_t view(Matrix& m, int64_t rows, int64_t cols) {
  return qmx::core::rowmajor_f64_view(m.data(), rows, cols);
}
// Lays the whole vector out as one row, so {41, 57, -100, NaN} becomes a 1 x 4 matrix and element
// j of a case is column j.
qmx_matrix_view_t row(Matrix& m) { return view(m, 1, static_cast<int64_t>(m.size())); }

// ---- One transform per family behind a common face ----------------------------------

using Transform = qmx_status_t (*)(qmx_matrix_view_t X, qmx_matrix_view_t out);

// There is no destroy call because create hands out the static g_pct_to_frac_handle, as the
// load-time initializer test below confirms. A failed create becomes INTERNAL_ERROR, a status that
// no test here expects, so it cannot pass for a refusal by the transform.
qmx_status_t pct_to_frac(qmx_matrix_view_t X, qmx_matrix_view_t out) {
  qmx_pp_pct_to_frac_handle_t* h = nullptr;
  if (qmx_transform_percent_to_fraction_create(&h) != QMX_STATUS_OK) return QMX_STATUS_INTERNAL_ERROR;
  return qmx_transform_percent_to_fraction_transform(h, X, out);
}
// Also leaves its handle alone, since create returns the address of the static
// g_frac_to_pct_handle.
qmx_status_t frac_to_pct(qmx_matrix_view_t X, qmx_matrix_view_t out) {
  qmx_pp_frac_to_pct_handle_t* h = nullptr;
  if (qmx_transform_fraction_to_percent_create(&h) != QMX_STATUS_OK) return QMX_STATUS_INTERNAL_ERROR;
  return qmx_transform_fraction_to_percent_transform(h, X, out);
}
// The arguments are template parameters because Transform is a plain function pointer and cannot
// carry captured values. Mind the order: it is percent, clip, epsilon here, but create takes
// percent, epsilon, clip. With <0, 1, 1e-10> create returns the shared default handle, while other
// combinations get a handle of their own; destroy is called for both kinds.
template <int32_t kPercent, int32_t kClip, double kEpsilon>
qmx_status_t to_abs(qmx_matrix_view_t X, qmx_matrix_view_t out) {
  qmx_pp_to_absorbance_handle_t* h = nullptr;
  if (qmx_transform_to_absorbance_create(&h, kPercent, kEpsilon, kClip) != QMX_STATUS_OK) {
    return QMX_STATUS_INTERNAL_ERROR;
  }
  // The status is kept in a local so that the handle is destroyed on refusals too, which
  // ViewOrders provokes repeatedly.
  const qmx_status_t s = qmx_transform_to_absorbance_transform(h, X, out);
  qmx_transform_to_absorbance_destroy(h);
  return s;
}
// kPercent 0 takes the shared default handle and 1 a private one, so the two instantiations cover
// both creation paths.
template <int32_t kPercent>
qmx_status_t from_abs(qmx_matrix_view_t X, qmx_matrix_view_t out) {
  qmx_pp_from_absorbance_handle_t* h = nullptr;
  if (qmx_transform_from_absorbance_create(&h, kPercent) != QMX_STATUS_OK) return QMX_STATUS_INTERNAL_ERROR;
  const qmx_status_t s = qmx_transform_from_absorbance_transform(h, X, out);
  qmx_transform_from_absorbance_destroy(h);
  return s;
}
// <0, 1e-10> selects the shared handle, which has no kernel state and converts inline; other
// arguments go through a private handle with a state.
template <int32_t kPercent, double kEpsilon>
qmx_status_t km(qmx_matrix_view_t X, qmx_matrix_view_t out) {
  qmx_pp_kubelka_munk_handle_t* h = nullptr;
  if (qmx_transform_kubelka_munk_create(&h, kPercent, kEpsilon) != QMX_STATUS_OK) {
    return QMX_STATUS_INTERNAL_ERROR;
  }
  const qmx_status_t s = qmx_transform_kubelka_munk_transform(h, X, out);
  qmx_transform_kubelka_munk_destroy(h);
  return s;
}

// One row of the value table. x and want must have the same length, because the loop indexes want
// by the positions of x.
struct ValueCase {
  const char* name;
  Transform run;
  Matrix x;
  Matrix want;
  double tolerance;  // 0: exact
};

TEST(SignalConversion, Values) {
  // The expected numbers can be worked by hand. Absorbance is -log10 of the value raised to at
  // least epsilon, so 0 with 1e-10 gives 10 and 1e-4 with 1e-3 gives 3. Kubelka-Munk is (1-R)^2 /
  // (2R) with R held in [epsilon, 1-epsilon]: 0.25 gives 0.5625 / 0.5 = 1.125, and with epsilon
  // 0.1 an input of 0 becomes 0.1 and gives 0.81 / 0.2 = 4.05.
  const ValueCase cases[] = {
      // A division, not a multiplication by 0.01 (which gives 0.41000000000000003).
      {"percent to fraction", pct_to_frac, {41, 57, -100, kNaN}, {0.41, 0.57, -1, kNaN}, 0},
      {"fraction to percent", frac_to_pct, {0.5, -0.25}, {50, -25}, 0},
      {"to absorbance, shared default", to_abs<0, 1, 1e-10>, {1, 0.1, 0, -5, kNaN}, {0, 1, 10, 10, kNaN}, 1e-15},
      {"to absorbance clips without clip_negative", to_abs<0, 0, 1e-10>, {1, 0, -5}, {0, 10, 10}, 1e-15},
      {"to absorbance of percent", to_abs<1, 1, 1e-10>, {10, 100}, {1, 0}, 1e-15},
      {"to absorbance with epsilon 1e-3", to_abs<0, 1, 1e-3>, {-1, 1e-4}, {3, 3}, 1e-15},
      {"from absorbance", from_abs<0>, {0, 1, 2}, {1, 0.1, 0.01}, 1e-15},
      {"from absorbance to percent", from_abs<1>, {0, 2}, {100, 1}, 1e-14},
      {"Kubelka-Munk, shared default",
       km<0, 1e-10>,
       {0.5, 0, 0, -3, 0.25},
       {0.25, 4999999999.0, 4999999999.0, 4999999999.0, 1.125},
       0},
      {"Kubelka-Munk of percent", km<1, 1e-10>, {50, 25}, {0.25, 1.125}, 0},
      {"Kubelka-Munk with epsilon 0.1", km<0, 0.1>, {0, 0.95, 0.5}, {4.05, (0.1 * 0.1) / (2 * 0.9), 0.25}, 1e-14},
  };
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases are const but view() needs a mutable vector, hence the copy.
    Matrix x = c.x;
    // The fill value -7 appears in no expected result, so an element that the transform leaves
    // unwritten fails the comparison.
    Matrix out(x.size(), -7.0);
    ASSERT_EQ(c.run(row(x), row(out)), QMX_STATUS_OK);
    for (size_t j = 0; j < x.size(); ++j) {
      // This test has to come first, because both comparisons below fail for NaN even when the
      // output is right.
      if (std::isnan(c.want[j])) {
        EXPECT_TRUE(std::isnan(out[j])) << j;
      } else if (c.tolerance == 0) {
        EXPECT_EQ(out[j], c.want[j]) << j;
      } else {
        // The tolerance is relative above 1 and absolute below it: 1e-15 allows 1e-14 around 10,
        // but stays 1e-15 around 0.1.
        EXPECT_NEAR(out[j], c.want[j], c.tolerance * std::fmax(1.0, std::fabs(c.want[j]))) << j;
      }
    }
  }
}

TEST(SignalConversion, KubelkaMunkClampsReflectanceOfOne) {
  Matrix x = {1.0, 2.0};
  Matrix out(2);
  // The extra parentheses keep the comma in the template argument list from splitting the macro's
  // arguments.
  ASSERT_EQ((km<0, 1e-10>(row(x), row(out))), QMX_STATUS_OK);
  // The ideal value is (1e-10)^2 / 2 = 5e-21. The surplus in the later digits comes from rounding
  // 1 - 1e-10 to a double, after which 1 - R is about 1.00000008e-10. Computing 1 - R in another
  // way would change this number.
  EXPECT_EQ(out[0], 5.000000827903744e-21);  // R clamped to 0.9999999999
  EXPECT_LT(out[0], 1e-20);
  // An input of 2 is held at the same upper limit as 1, so the two results are identical.
  EXPECT_EQ(out[1], out[0]);
  // The default handle's inline conversion equals the kernel with the same arguments.
  qmx_pp_kubelka_munk_state_t* st = qmx_pp_kubelka_munk_state_new(0, 1e-10);
  // The inputs fall below the lower limit (0 and 1e-12), inside the range (0.3 and 0.7) and above
  // the upper limit (1 and 5), so both code paths are compared on either side of each clamp.
  Matrix x2 = {0.0, 1e-12, 0.3, 0.7, 1.0, 5.0}, a(6), b(6);
  ASSERT_EQ(qmx_pp_kubelka_munk_apply(st, x2.data(), 2, 3, a.data()), QMX_STATUS_OK);
  ASSERT_EQ((km<0, 1e-10>(view(x2, 2, 3), view(b, 2, 3))), QMX_STATUS_OK);
  // Vector equality is exact, so the inline conversion has to do its arithmetic in the same way as
  // the kernel. None of the inputs yields NaN, which would break the comparison.
  EXPECT_EQ(a, b);
  qmx_pp_kubelka_munk_state_free(st);
}

// Pairs the transforms with the order of their view checks; ViewOrders reads the order and
// InPlaceEqualsSeparateOutput ignores it. Families that have both shared and private handles
// appear once with each, since the two may run different code.
constexpr struct {
  const char* name;
  Transform run;
  char order;  // 'B' or 'C'
} kTransforms[] = {
    {"percent to fraction", pct_to_frac, 'C'},
    {"fraction to percent", frac_to_pct, 'C'},
    {"to absorbance (shared)", to_abs<0, 1, 1e-10>, 'B'},
    {"to absorbance (own)", to_abs<1, 0, 1e-6>, 'B'},
    {"from absorbance (shared)", from_abs<0>, 'B'},
    {"from absorbance (own)", from_abs<1>, 'B'},
    {"Kubelka-Munk (static)", km<0, 1e-10>, 'B'},
    {"Kubelka-Munk (own)", km<1, 1e-3>, 'B'},
};

TEST(SignalConversion, InPlaceEqualsSeparateOutput) {
  // Mixes values below the epsilons, such as -3, 0 and 1e-12, with values above 1, so that the
  // clamped branches run in place as well.
  const Matrix data = {0.5, 12.0, -3.0, 0.0, 1.0, 99.5, 1e-12, 0.999, 250.0};
  for (const auto& t : kTransforms) {
    SCOPED_TRACE(t.name);
    Matrix x = data, out(data.size());
    // The separate output has to be computed first, because the next call overwrites x with its
    // own result.
    ASSERT_EQ(t.run(view(x, 3, 3), view(out, 3, 3)), QMX_STATUS_OK);
    ASSERT_EQ(t.run(view(x, 3, 3), view(x, 3, 3)), QMX_STATUS_OK);
    // Comparing bytes is stricter than comparing doubles: it tells -0.0 from 0.0 and would accept
    // identical NaNs.
    EXPECT_EQ(std::memcmp(x.data(), out.data(), x.size() * sizeof(double)), 0);
  }
}

TEST(SignalConversion, ViewOrders) {
  Matrix x(6, 0.5), out(6);
  // A 0 x 3 view with valid strides and type but no data, so emptiness and the null pointer are
  // the only things a check can react to.
  const qmx_matrix_view_t empty{nullptr, 0, 3, 3, 1, QMX_DTYPE_F64, 0};
  for (const auto& t : kTransforms) {
    SCOPED_TRACE(t.name);
    const bool c_order = t.order == 'C';
    // Order C stops at equal empty shapes; order B passes them and the kernel (or the
    // default Kubelka-Munk conversion) refuses the null pointers.
    EXPECT_EQ(t.run(empty, empty), c_order ? QMX_STATUS_OK : QMX_STATUS_NULL_POINTER);
    // The views from here on carry one defect apiece and are paired with a good partner, so the
    // status can be traced to a single check.
    qmx_matrix_view_t bad = view(x, 2, 3);
    bad.dtype = QMX_DTYPE_F32;
    EXPECT_EQ(t.run(bad, view(out, 2, 3)), QMX_STATUS_DTYPE_MISMATCH);
    bad.dtype = QMX_DTYPE_UNKNOWN;
    // F32 is a real type that does not match, whereas UNKNOWN is not a usable type at all; the two
    // have separate statuses.
    EXPECT_EQ(t.run(bad, view(out, 2, 3)), QMX_STATUS_INVALID_ARGUMENT);
    // Both shapes hold six elements, so a check that compared just the element count would miss
    // this.
    EXPECT_EQ(t.run(view(x, 2, 3), view(out, 3, 2)), QMX_STATUS_SHAPE_MISMATCH);
    qmx_matrix_view_t strided = view(out, 2, 3);
    strided.col_stride = 2;
    EXPECT_EQ(t.run(view(x, 2, 3), strided), QMX_STATUS_STRIDE_INVALID);
    qmx_matrix_view_t null_data = view(x, 2, 3);
    null_data.data = nullptr;
    EXPECT_EQ(t.run(null_data, view(out, 2, 3)), QMX_STATUS_NULL_POINTER);
  }
  // The same empty views gave OK with a real handle for the two order C transforms, so
  // NULL_POINTER here shows that the handle is checked before the shapes.
  EXPECT_EQ(qmx_transform_percent_to_fraction_transform(nullptr, empty, empty), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_transform_fraction_to_percent_transform(nullptr, empty, empty), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_transform_to_absorbance_transform(nullptr, empty, empty), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_transform_from_absorbance_transform(nullptr, empty, empty), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_transform_kubelka_munk_transform(nullptr, empty, empty), QMX_STATUS_NULL_POINTER);
}

// ---- Kernels ------------------------------------------------------------------------------

TEST(SignalConversion, KernelStatusesAndParameters) {
  // The kernel constructor takes percent, clip, epsilon, while the handle's create function takes
  // percent, epsilon, clip.
  qmx_pp_to_absorbance_state_t* ta = qmx_pp_to_absorbance_state_new(0, 1, 1e-10);
  qmx_pp_from_absorbance_state_t* fa = qmx_pp_from_absorbance_state_new(0);
  qmx_pp_kubelka_munk_state_t* kmst = qmx_pp_kubelka_munk_state_new(0, 0.25);
  ASSERT_NE(ta, nullptr);
  ASSERT_NE(fa, nullptr);
  ASSERT_NE(kmst, nullptr);
  using Apply = qmx_status_t (*)(const void*, const double*, int64_t, int64_t, double*);
  // The state is stored as const void* so that kernels with different state types fit in one
  // table. Each lambda casts it back, and the compiler cannot check that cast: a state must stay
  // in the row of its own kernel.
  const struct {
    const char* name;
    const void* state;
    Apply apply;
  } kernels[] = {
      {"pct_to_frac", qmx_pp_pct_to_frac_state_new(),
       [](const void* s, const double* x, int64_t r, int64_t c, double* o) {
         return qmx_pp_pct_to_frac_apply(static_cast<const qmx_pp_pct_to_frac_state_t*>(s), x, r, c, o);
       }},
      {"frac_to_pct", qmx_pp_frac_to_pct_state_new(),
       [](const void* s, const double* x, int64_t r, int64_t c, double* o) {
         return qmx_pp_frac_to_pct_apply(static_cast<const qmx_pp_frac_to_pct_state_t*>(s), x, r, c, o);
       }},
      {"to_absorbance", ta,
       [](const void* s, const double* x, int64_t r, int64_t c, double* o) {
         return qmx_pp_to_absorbance_apply(static_cast<const qmx_pp_to_absorbance_state_t*>(s), x, r, c, o);
       }},
      {"from_absorbance", fa,
       [](const void* s, const double* x, int64_t r, int64_t c, double* o) {
         return qmx_pp_from_absorbance_apply(static_cast<const qmx_pp_from_absorbance_state_t*>(s), x, r, c, o);
       }},
      {"kubelka_munk", kmst,
       [](const void* s, const double* x, int64_t r, int64_t c, double* o) {
         return qmx_pp_kubelka_munk_apply(static_cast<const qmx_pp_kubelka_munk_state_t*>(s), x, r, c, o);
       }},
  };
  double x[2] = {0.5, 0.5}, out[2];
  for (const auto& k : kernels) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(k.apply(nullptr, x, 1, 2, out), QMX_STATUS_NULL_POINTER);
    // Pointers are checked even when there are no rows to read. This is why order B transforms
    // answer NULL_POINTER for empty views, while zero rows with real pointers succeed below.
    EXPECT_EQ(k.apply(k.state, nullptr, 0, 2, out), QMX_STATUS_NULL_POINTER);
    EXPECT_EQ(k.apply(k.state, x, 0, 2, nullptr), QMX_STATUS_NULL_POINTER);
    EXPECT_EQ(k.apply(k.state, x, -1, 2, out), QMX_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(k.apply(k.state, x, 1, -2, out), QMX_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(k.apply(k.state, x, 0, 2, out), QMX_STATUS_OK);
    EXPECT_EQ(k.apply(k.state, x, 1, 2, out), QMX_STATUS_OK);
  }
  // These three states were made for this test and are released here; the two percent states in
  // the table are static objects.
  qmx_pp_to_absorbance_state_free(ta);
  qmx_pp_from_absorbance_state_free(fa);
  qmx_pp_kubelka_munk_state_free(kmst);

  // Epsilon must be strictly positive, and NaN has to be refused as well, although a plain test
  // for epsilon <= 0 would let it through.
  for (const double eps : {0.0, -1e-10, kNaN}) EXPECT_EQ(qmx_pp_to_absorbance_state_new(0, 1, eps), nullptr) << eps;
  // Kubelka-Munk also needs epsilon below 0.5, because R is held in [epsilon, 1-epsilon]: 0.5
  // leaves a single point and 0.75 would give the reversed range [0.75, 0.25].
  for (const double eps : {0.0, 0.5, 0.75, -0.1, kNaN})
    EXPECT_EQ(qmx_pp_kubelka_munk_state_new(0, eps), nullptr) << eps;
  // The parameterless kernels hand out one static object and never free it.
  EXPECT_EQ(qmx_pp_pct_to_frac_state_new(), qmx_pp_pct_to_frac_state_new());
  qmx_pp_pct_to_frac_state_free(qmx_pp_pct_to_frac_state_new());
  EXPECT_EQ(qmx_pp_frac_to_pct_state_new(), qmx_pp_frac_to_pct_state_new());
}

// ---- Create and destroy --------------------------------------------------------------------

TEST(SignalConversion, CreateRefusals) {
  // kubelka_munk selects which create function receives the epsilon.
  const struct {
    const char* name;
    double epsilon;
    bool kubelka_munk;
  } cases[] = {
      {"to absorbance epsilon 0", 0.0, false},    {"to absorbance epsilon < 0", -1e-10, false},
      {"to absorbance epsilon NaN", kNaN, false}, {"Kubelka-Munk epsilon 0", 0.0, true},
      {"Kubelka-Munk epsilon 0.5", 0.5, true},    {"Kubelka-Munk epsilon NaN", kNaN, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both percent settings are tried because the default lookup depends on is_percent; a bad
    // epsilon must be refused either way and leave the handle null.
    for (const int32_t is_percent : {0, 1}) {
      if (c.kubelka_munk) {
        qmx_pp_kubelka_munk_handle_t* h = nullptr;
        EXPECT_EQ(qmx_transform_kubelka_munk_create(&h, is_percent, c.epsilon), QMX_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(h, nullptr);
      } else {
        qmx_pp_to_absorbance_handle_t* h = nullptr;
        EXPECT_EQ(qmx_transform_to_absorbance_create(&h, is_percent, c.epsilon, 1), QMX_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(h, nullptr);
      }
    }
  }
  EXPECT_EQ(qmx_transform_percent_to_fraction_create(nullptr), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_transform_fraction_to_percent_create(nullptr), QMX_STATUS_NULL_POINTER);
  // With these arguments 0 leads to the shared default and 1 to a private handle, so the null
  // check is exercised on both paths.
  for (const int32_t is_percent : {0, 1}) {
    EXPECT_EQ(qmx_transform_to_absorbance_create(nullptr, is_percent, 1e-10, 1), QMX_STATUS_NULL_POINTER);
    EXPECT_EQ(qmx_transform_from_absorbance_create(nullptr, is_percent), QMX_STATUS_NULL_POINTER);
    EXPECT_EQ(qmx_transform_kubelka_munk_create(nullptr, is_percent, 1e-10), QMX_STATUS_NULL_POINTER);
  }
}

TEST(SignalConversion, PercentHandlesComeFromTheLoadTimeInitializer) {
  // Filled before any create call.
  EXPECT_EQ(g_pct_to_frac_handle.state, qmx_pp_pct_to_frac_state_new());
  EXPECT_EQ(g_frac_to_pct_handle.state, qmx_pp_frac_to_pct_state_new());
  qmx_pp_pct_to_frac_handle_t *p1 = nullptr, *p2 = nullptr;
  qmx_pp_frac_to_pct_handle_t *f1 = nullptr, *f2 = nullptr;
  ASSERT_EQ(qmx_transform_percent_to_fraction_create(&p1), QMX_STATUS_OK);
  // Destroying between the two creates shows that destroy leaves the static handle usable: the
  // second create returns the same address, and the state is compared again at the end.
  qmx_transform_percent_to_fraction_destroy(p1);
  ASSERT_EQ(qmx_transform_percent_to_fraction_create(&p2), QMX_STATUS_OK);
  EXPECT_EQ(p1, &g_pct_to_frac_handle);
  EXPECT_EQ(p2, p1);
  ASSERT_EQ(qmx_transform_fraction_to_percent_create(&f1), QMX_STATUS_OK);
  qmx_transform_fraction_to_percent_destroy(f1);
  ASSERT_EQ(qmx_transform_fraction_to_percent_create(&f2), QMX_STATUS_OK);
  EXPECT_EQ(f1, &g_frac_to_pct_handle);
  EXPECT_EQ(f2, f1);
  EXPECT_EQ(g_pct_to_frac_handle.state, qmx_pp_pct_to_frac_state_new());
}

TEST(SignalConversion, DefaultHandlesAreSharedAndSurviveDestroy) {
  Matrix x = {0.0, 0.3, 1.0, -2.0}, a(4), b(4);

  qmx_pp_to_absorbance_handle_t *t1 = nullptr, *t2 = nullptr, *own = nullptr;
  ASSERT_EQ(qmx_transform_to_absorbance_create(&t1, 0, 1e-10, 1), QMX_STATUS_OK);
  ASSERT_EQ(qmx_transform_to_absorbance_create(&t2, 0, 1e-10, 7), QMX_STATUS_OK);  // any non-zero clip
  EXPECT_EQ(t1, t2);
  // t1 and t2 are the same object, so the transform through t2 below runs on a handle that has
  // already been passed to destroy.
  qmx_transform_to_absorbance_destroy(t1);
  ASSERT_EQ(qmx_transform_to_absorbance_transform(t2, row(x), row(a)), QMX_STATUS_OK);
  // clip_negative 0 makes a handle of its own with the same output.
  ASSERT_EQ(qmx_transform_to_absorbance_create(&own, 0, 1e-10, 0), QMX_STATUS_OK);
  EXPECT_NE(own, t2);
  ASSERT_EQ(qmx_transform_to_absorbance_transform(own, row(x), row(b)), QMX_STATUS_OK);
  // Sharing is decided by the arguments and not by the results: 0 and -2 are raised to epsilon
  // with either clip setting, yet the handles differ.
  EXPECT_EQ(a, b);
  qmx_transform_to_absorbance_destroy(own);
  // Departs from the defaults in one argument at a time, first percent and then epsilon, to show
  // that either is enough to get a private handle.
  for (const auto& p : {std::pair<int32_t, double>{1, 1e-10}, {0, 2e-10}}) {
    ASSERT_EQ(qmx_transform_to_absorbance_create(&own, p.first, p.second, 1), QMX_STATUS_OK);
    EXPECT_NE(own, t2);
    qmx_transform_to_absorbance_destroy(own);
  }

  qmx_pp_from_absorbance_handle_t *f1 = nullptr, *f2 = nullptr, *fown = nullptr;
  ASSERT_EQ(qmx_transform_from_absorbance_create(&f1, 0), QMX_STATUS_OK);
  qmx_transform_from_absorbance_destroy(f1);
  ASSERT_EQ(qmx_transform_from_absorbance_create(&f2, 0), QMX_STATUS_OK);
  EXPECT_EQ(f1, f2);
  EXPECT_EQ(qmx_transform_from_absorbance_transform(f2, row(x), row(a)), QMX_STATUS_OK);
  ASSERT_EQ(qmx_transform_from_absorbance_create(&fown, 1), QMX_STATUS_OK);
  EXPECT_NE(fown, f2);
  qmx_transform_from_absorbance_destroy(fown);

  qmx_pp_kubelka_munk_handle_t *k1 = nullptr, *k2 = nullptr, *kown = nullptr;
  ASSERT_EQ(qmx_transform_kubelka_munk_create(&k1, 0, 1e-10), QMX_STATUS_OK);
  qmx_transform_kubelka_munk_destroy(k1);
  ASSERT_EQ(qmx_transform_kubelka_munk_create(&k2, 0, 1e-10), QMX_STATUS_OK);
  EXPECT_EQ(k1, k2);
  EXPECT_EQ(k2->state, nullptr);  // converts inline with the default arguments
  ASSERT_EQ(qmx_transform_kubelka_munk_transform(k2, row(x), row(a)), QMX_STATUS_OK);
  // An epsilon close to the default still gets its own handle, so 2e-10 is not treated as 1e-10.
  ASSERT_EQ(qmx_transform_kubelka_munk_create(&kown, 0, 2e-10), QMX_STATUS_OK);
  EXPECT_NE(kown, k2);
  qmx_transform_kubelka_munk_destroy(kown);
}

// The creates pass is_percent 1 to avoid the shared defaults, which would not perform these two
// allocations on every call. When after is 1 the kernel state already exists by the time the box
// fails.
TEST(SignalConversion, PrivateHandleAllocationFailures) {
  for (long after = 0; after < 2; ++after) {  // the kernel state, then the box
    SCOPED_TRACE(after);
    qmx_pp_to_absorbance_handle_t* t = nullptr;
    qmx_pp_from_absorbance_handle_t* f = nullptr;
    qmx_pp_kubelka_munk_handle_t* k = nullptr;
    qmx_status_t s[3];
    {
      // The failure is armed just for this scope, and the statuses are stored and checked later,
      // so that GoogleTest's own allocations are not hit. A new object per create restarts the
      // count.
      qmx::testing::FailAllocation fail(after);
      s[0] = qmx_transform_to_absorbance_create(&t, 1, 1e-10, 1);
    }
    {
      qmx::testing::FailAllocation fail(after);
      s[1] = qmx_transform_from_absorbance_create(&f, 1);
    }
    {
      qmx::testing::FailAllocation fail(after);
      s[2] = qmx_transform_kubelka_munk_create(&k, 1, 1e-10);
    }
    for (const qmx_status_t status : s) EXPECT_EQ(status, QMX_STATUS_OUT_OF_MEMORY);
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(k, nullptr);
  }
}

// The default states are made once per process, so their failure is observed in a fresh
// process: the first create answers 9 and the creation is not retried.
TEST(SignalConversionDeathTest, FailedDefaultStateIsNotRetried) {
  // The threadsafe style runs the test binary again for the child instead of continuing from a
  // plain fork, so default states already made by other tests in this process are not inherited.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Failed expectations in the child would not reach the parent, so the outcome is folded into the
  // exit code. The last two creates run with allocation working again and must still report
  // OUT_OF_MEMORY. Kubelka-Munk is absent because its default handle has no state to allocate.
  EXPECT_EXIT(
      {
        qmx_pp_to_absorbance_handle_t* t = nullptr;
        qmx_pp_from_absorbance_handle_t* f = nullptr;
        qmx_status_t s[4];
        {
          qmx::testing::FailAllocation fail(0);
          s[0] = qmx_transform_to_absorbance_create(&t, 0, 1e-10, 1);
        }
        {
          qmx::testing::FailAllocation fail(0);
          s[1] = qmx_transform_from_absorbance_create(&f, 0);
        }
        s[2] = qmx_transform_to_absorbance_create(&t, 0, 1e-10, 1);
        s[3] = qmx_transform_from_absorbance_create(&f, 0);
        bool ok = t == nullptr && f == nullptr;
        for (const qmx_status_t status : s) ok = ok && status == QMX_STATUS_OUT_OF_MEMORY;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
