// The frame shared by the advanced transforms: window partition, create / is-fitted,
// exception conversion, view tests, saved-array reader, and the fitted-state rules as
// every family sees them.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "preprocessing/advanced/advanced_test_util.hpp"
#include "preprocessing/advanced/advanced_transform.hpp"
#include "preprocessing/advanced/column_filters.hpp"
#include "preprocessing/advanced/direct_standardization.hpp"
#include "preprocessing/advanced/interval_generator.hpp"
#include "preprocessing/advanced/saps.hpp"
#include "preprocessing/advanced/slope_bias.hpp"
#include "support/alloc_failure.hpp"

namespace {

using advanced_test::Matrix;
using advanced_test::raw_view;
using advanced_test::view;
using qmx::pp::advanced::Window;
using qmx::pp::advanced::WindowList;

// Checks the frame shared by the advanced transforms, first through its helper functions and then
// through the C calls of the transforms themselves. The fixture wraps seven families in closures
// of one shape, so a single loop can run the same create, is-fitted and transform checks on each.
// Other tests fit a handle, make a refit fail through bad input or a failing allocation, and
// require the handle to be as it was before.
TEST(AdvancedFrame, Intervals) {
  // The largest int64 as size and step: the window is cut at the end of the row and the next start
  // lies past it, so a row of 6 gives just {0, 6}.
  constexpr int64_t kBig = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* name;
    int64_t n, size, step;
    // Windows as half-open pairs of first column and end. Starts advance by step while they are
    // below n, and each end is cut at n: with n 10, size 4 and step 2 the starts are 0, 2, 4, 6, 8
    // and the last window is {8, 10}. A step above the size leaves columns out, as 3, 4, 8 and 9
    // in the gaps case.
    WindowList expected;
  };
  const Case cases[] = {
      {"tiling", 10, 4, 4, {{0, 4}, {4, 8}, {8, 10}}},
      {"overlapping", 10, 4, 2, {{0, 4}, {2, 6}, {4, 8}, {6, 10}, {8, 10}}},
      {"gaps", 10, 3, 5, {{0, 3}, {5, 8}}},
      {"size and step below 1 count as 1", 5, 0, 0, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}}},
      {"no columns", 0, 4, 4, {}},
      {"negative width", -3, 4, 4, {}},
      {"window wider than the row", 3, 10, 10, {{0, 3}}},
      {"huge size and step", 6, kBig, kBig, {{0, 6}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qmx::pp::advanced::intervals(c.n, c.size, c.step), c.expected) << c.name;
  }
}

TEST(AdvancedFrame, GuardConvertsWhatEscapes) {
  using qmx::pp::advanced::guard;
  // raise_status leaves by an exception that carries the status, and the guard returns that same
  // status. Lambdas that only throw must name their return type, or it would be deduced as void.
  EXPECT_EQ(guard([]() -> qmx_status_t { qmx::pp::advanced::raise_status(QMX_STATUS_NUMERICAL_FAILURE); }),
            QMX_STATUS_NUMERICAL_FAILURE);
  EXPECT_EQ(guard([]() -> qmx_status_t { throw std::bad_alloc(); }), QMX_STATUS_OUT_OF_MEMORY);
  // Apart from bad_alloc and raised statuses, a standard exception and a thrown int both end as an
  // internal error, so callers of the C functions see a status and not an exception.
  EXPECT_EQ(guard([]() -> qmx_status_t { throw std::length_error("too long"); }), QMX_STATUS_INTERNAL_ERROR);
  EXPECT_EQ(guard([]() -> qmx_status_t { throw 5; }), QMX_STATUS_INTERNAL_ERROR);
  // A status returned in the normal way passes through unchanged.
  EXPECT_EQ(guard([] { return QMX_STATUS_SHAPE_MISMATCH; }), QMX_STATUS_SHAPE_MISMATCH);
  // Half of the int64 maximum times 4 does not fit in int64. element_count has to throw instead of
  // returning a wrapped product that would size an array wrongly.
  EXPECT_EQ(guard([] {
              (void)qmx::pp::advanced::element_count(std::numeric_limits<int64_t>::max() / 2, 4);
              return QMX_STATUS_OK;
            }),
            QMX_STATUS_INTERNAL_ERROR);
}

TEST(AdvancedFrame, ArrayParameterIsGivenOnlyWithPointerAndCount) {
  const double values[] = {1.0, 2.0, 3.0};
  // Starts with a value of its own, to show that a given array replaces the old content and is not
  // appended to it.
  std::vector<double> dst{9.0};
  EXPECT_TRUE(qmx::pp::advanced::copy_array_param(values, 3, dst));
  EXPECT_EQ(dst, (std::vector<double>{1.0, 2.0, 3.0}));
  // A count of 0 means the parameter is not given: the result is false and the values copied
  // before are dropped.
  EXPECT_FALSE(qmx::pp::advanced::copy_array_param(values, 0, dst));
  EXPECT_TRUE(dst.empty());
  // A negative count and a null pointer with a positive count are also taken as not given, not as
  // errors to throw.
  EXPECT_FALSE(qmx::pp::advanced::copy_array_param(values, -2, dst));
  EXPECT_FALSE(qmx::pp::advanced::copy_array_param(nullptr, 3, dst));
}

TEST(AdvancedFrame, TransformViewTests) {
  double x[12] = {};
  double o[12] = {};
  struct Case {
    const char* name;
    // Tested before the views: an unfitted transform reports that first, even when both views are
    // invalid.
    bool fitted;
    // X is judged before out, so when both are wrong the status is the one for X. The raw views
    // list data, rows, columns, row stride, column stride and dtype; padded rows, for example, are
    // 4 columns at row stride 5.
    qmx_matrix_view_t X, out;
    // The column count the transform was fitted with. It applies to empty input as well: 0 x 4
    // passes against width 4 although its data is null, while 0 x 5 is a shape mismatch.
    int64_t width;
    qmx_status_t expected;
  };
  const Case cases[] = {
      {"sound", true, view(x, 3, 4), view(o, 3, 4), 4, QMX_STATUS_OK},
      {"unfitted before invalid views", false, raw_view(x, -1, 4, 4, 1, 9), raw_view(nullptr, 3, 4, 4, 1, 1), 4,
       QMX_STATUS_NOT_FITTED},
      {"X dtype outside 1..4", true, raw_view(x, 3, 4, 4, 1, 0), view(o, 3, 4), 4, QMX_STATUS_INVALID_ARGUMENT},
      {"X negative rows", true, raw_view(x, -3, 4, 4, 1, 1), view(o, 3, 4), 4, QMX_STATUS_INVALID_ARGUMENT},
      {"X null data", true, raw_view(nullptr, 3, 4, 4, 1, 1), view(o, 3, 4), 4, QMX_STATUS_NULL_POINTER},
      {"X f32", true, raw_view(x, 3, 4, 4, 1, 2), view(o, 3, 4), 4, QMX_STATUS_DTYPE_MISMATCH},
      {"X column stride 2", true, raw_view(x, 3, 2, 4, 2, 1), view(o, 3, 2), 2, QMX_STATUS_STRIDE_INVALID},
      {"X padded rows", true, raw_view(x, 2, 4, 5, 1, 1), view(o, 2, 4), 4, QMX_STATUS_STRIDE_INVALID},
      {"X before out", true, raw_view(x, 3, 4, 4, 1, 2), raw_view(o, 3, 4, 4, 1, 0), 4, QMX_STATUS_DTYPE_MISMATCH},
      {"out i32", true, view(x, 3, 4), raw_view(o, 3, 4, 4, 1, 3), 4, QMX_STATUS_DTYPE_MISMATCH},
      {"empty out column stride 2", true, view(x, 0, 4), raw_view(nullptr, 0, 4, 4, 2, 1), 4,
       QMX_STATUS_STRIDE_INVALID},
      {"out rows differ", true, view(x, 3, 4), view(o, 2, 4), 4, QMX_STATUS_SHAPE_MISMATCH},
      {"out cols differ", true, view(x, 3, 4), view(o, 3, 3), 4, QMX_STATUS_SHAPE_MISMATCH},
      {"width differs", true, view(x, 3, 4), view(o, 3, 4), 3, QMX_STATUS_SHAPE_MISMATCH},
      {"no rows, fitted width", true, view(nullptr, 0, 4), view(nullptr, 0, 4), 4, QMX_STATUS_OK},
      {"no rows, other width", true, view(nullptr, 0, 5), view(nullptr, 0, 5), 4, QMX_STATUS_SHAPE_MISMATCH},
  };
  for (const Case& c : cases) {
    // The case name is the only hint to which row of the table failed, so keep the names distinct.
    EXPECT_EQ(qmx::pp::advanced::check_transform(c.fitted, c.X, c.out, c.width), c.expected) << c.name;
  }
}

TEST(AdvancedFrame, SavedArrayReader) {
  using qmx::pp::advanced::read_f64s;
  struct Case {
    const char* name;
    // The arrays written to the state, of which the reader takes the first.
    std::vector<Matrix> saved;
    // The shape the reader must find: the saved count has to equal rows times width. Six values
    // pass as 2 x 3 and fail as 3 x 3. A width of 0 is refused even though 0 x 0 would match an
    // empty array.
    int64_t rows, width;
    bool ok;
  };
  const Case cases[] = {
      {"exact", {{1, 2, 3, 4, 5, 6}}, 2, 3, true},
      {"one row", {{1, 2, 3}}, 1, 3, true},
      {"wrong row count", {{1, 2, 3, 4, 5, 6}}, 3, 3, false},
      {"not a multiple of the width", {{1, 2, 3, 4, 5}}, 2, 3, false},
      {"width 0", {{}}, 0, 0, false},
      {"nothing saved", {}, 1, 3, false},
  };
  for (const Case& c : cases) {
    const qmx_state_writer_s w = advanced_test::saved_arrays(c.saved);
    qmx_state_reader_s r = advanced_test::reader_of(w);
    std::vector<double> dst;
    EXPECT_EQ(read_f64s(&r, c.rows, c.width, dst, "values"), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(dst, c.saved[0]) << c.name;
    }
  }
  // A count word that promises more values than the bytes hold is refused before any growth.
  qmx_state_writer_s w;
  // The count of 2^40 equals the requested 2^40 rows of width 1, so the shape test cannot refuse
  // it. Only a comparison with the bytes left, a single double, stops the reader from trying to
  // allocate 8 TiB.
  qmx_state_write_i64(&w, int64_t{1} << 40);
  qmx_state_write_f64(&w, 1.0);
  qmx_state_reader_s r = advanced_test::reader_of(w);
  std::vector<double> dst;
  EXPECT_FALSE(read_f64s(&r, int64_t{1} << 40, 1, dst, "values"));
  EXPECT_TRUE(dst.empty());
}


// Every family's handle through the same frame calls.
struct Family {
  std::string name;
  // Creates a handle (returning the status) and later calls go through these closures.
  std::function<qmx_status_t(bool null_out)> create;
  // Forwards to the family's transform with the handle that is current at the time of the call.
  std::function<qmx_status_t(qmx_matrix_view_t X, qmx_matrix_view_t out)> transform;
  std::function<qmx_status_t(int32_t*)> is_fitted;
  std::function<void()> destroy;
};

// Wraps the C functions of one family. The closures copy the pointer to the slot, not the handle,
// and read the slot when called, so they can be built while it is still null and see the handle
// that create stores later. The slot must therefore outlive the Family and stay at its address.
template <class H, class Create, class Transform, class IsFitted, class Destroy>
Family family(const char* name, H** slot, Create create, Transform transform, IsFitted is_fitted, Destroy destroy) {
  // With null_out set, create receives a null output pointer in place of the slot, to test that
  // refusal.
  return Family{name, [=](bool null_out) { return null_out ? create(nullptr) : create(slot); },
                [=](qmx_matrix_view_t X, qmx_matrix_view_t out) { return transform(*slot, X, out); },
                [=](int32_t* f) { return is_fitted(*slot, f); },
                [=] {
                  // The slot is cleared after the destroy, so destroying again passes null and
                  // does not free the handle twice.
                  destroy(*slot);
                  *slot = nullptr;
                }};
}

// Holds one handle slot for each family together with the closures that work on them.
class AdvancedFamilies : public ::testing::Test {
 protected:
  // Covers families whose create failed or never ran too: their slots are null, and destroying a
  // null handle does nothing.
  void TearDown() override {
    for (Family& f : families_) f.destroy();
  }
  std::vector<Family>& families() {
    // The list is built on the first call and reused, so a test and TearDown work on the same
    // closures.
    if (families_.empty()) {
      // Each create takes settings of its own, so a lambda fixes them and leaves only the output
      // pointer. The transform, is-fitted and destroy functions have the same form in each family
      // and are passed directly.
      families_.push_back(family(
          "direct standardization", &ds_,
          [](qmx_pp_direct_standardization_handle_t** o) {
            return qmx_domain_adaptation_direct_standardization_create(o, 1, 0.0);
          },
          qmx_domain_adaptation_direct_standardization_transform,
          qmx_domain_adaptation_direct_standardization_is_fitted,
          qmx_domain_adaptation_direct_standardization_destroy));
      families_.push_back(family(
          "robust direct standardization", &rds_,
          [](qmx_pp_robust_direct_standardization_handle_t** o) {
            return qmx_domain_adaptation_robust_direct_standardization_create(o, 1, 0.0, 0.9, 3);
          },
          qmx_domain_adaptation_robust_direct_standardization_transform,
          qmx_domain_adaptation_robust_direct_standardization_is_fitted,
          qmx_domain_adaptation_robust_direct_standardization_destroy));
      families_.push_back(family(
          "piecewise direct standardization", &pds_,
          [](qmx_pp_piecewise_direct_standardization_handle_t** o) {
            return qmx_domain_adaptation_piecewise_direct_standardization_create(o, 5, 1, 0.0);
          },
          qmx_domain_adaptation_piecewise_direct_standardization_transform,
          qmx_domain_adaptation_piecewise_direct_standardization_is_fitted,
          qmx_domain_adaptation_piecewise_direct_standardization_destroy));
      families_.push_back(family(
          "saps", &saps_, [](qmx_pp_saps_handle_t** o) { return qmx_transform_saps_create(o, 5, 1.0, 1, 0.0); },
          qmx_transform_saps_transform, qmx_transform_saps_is_fitted, qmx_transform_saps_destroy));
      families_.push_back(family(
          "variance filter", &var_,
          [](qmx_filter_variance_handle_t** o) { return qmx_feature_selection_variance_create(o, 0.0, -1); },
          qmx_feature_selection_variance_transform, qmx_feature_selection_variance_is_fitted,
          qmx_feature_selection_variance_destroy));
      families_.push_back(family(
          "correlation filter", &corr_,
          [](qmx_filter_correlation_handle_t** o) { return qmx_feature_selection_correlation_create(o, 0.0, -1); },
          qmx_feature_selection_correlation_transform, qmx_feature_selection_correlation_is_fitted,
          qmx_feature_selection_correlation_destroy));
      families_.push_back(family(
          "interval generator", &ig_,
          [](qmx_interval_generator_handle_t** o) { return qmx_feature_selection_interval_generator_create(o, 32, 0); },
          qmx_feature_selection_interval_generator_transform, qmx_feature_selection_interval_generator_is_fitted,
          qmx_feature_selection_interval_generator_destroy));
    }
    return families_;
  }

  // The slots start null, which the out-of-memory test relies on. The closures in families_ hold
  // their addresses.
  qmx_pp_direct_standardization_handle_t* ds_ = nullptr;
  qmx_pp_robust_direct_standardization_handle_t* rds_ = nullptr;
  qmx_pp_piecewise_direct_standardization_handle_t* pds_ = nullptr;
  qmx_pp_saps_handle_t* saps_ = nullptr;
  qmx_filter_variance_handle_t* var_ = nullptr;
  qmx_filter_correlation_handle_t* corr_ = nullptr;
  qmx_interval_generator_handle_t* ig_ = nullptr;
  std::vector<Family> families_;
};

TEST_F(AdvancedFamilies, CreateIsFittedAndUnfittedTransform) {
  // Wrong in several ways at once: null data, negative rows, a negative row stride, a zero column
  // stride and dtype 0. The transform must still answer that it is not fitted, so that test has to
  // come first.
  const qmx_matrix_view_t invalid = raw_view(nullptr, -1, 3, -2, 0, 0);
  for (Family& f : families()) {
    EXPECT_EQ(f.create(true), QMX_STATUS_NULL_POINTER) << f.name;
    // Stops the test on failure, since the calls below need a handle.
    ASSERT_EQ(f.create(false), QMX_STATUS_OK) << f.name;
    // Starts at -1 so that a 0 afterwards shows the call wrote it.
    int32_t flag = -1;
    EXPECT_EQ(f.is_fitted(&flag), QMX_STATUS_OK) << f.name;
    EXPECT_EQ(flag, 0) << f.name;
    EXPECT_EQ(f.is_fitted(nullptr), QMX_STATUS_NULL_POINTER) << f.name;
    EXPECT_EQ(f.transform(invalid, invalid), QMX_STATUS_NOT_FITTED) << f.name;
  }
}

TEST_F(AdvancedFamilies, CreateOutOfMemoryLeavesOutNull) {
  for (Family& f : families()) {
    // Makes the first allocation from here on fail. It is built anew for each family, and the list
    // of closures already exists by then, so the failure falls inside create.
    qmx::testing::FailAllocation fail(0);
    EXPECT_EQ(f.create(false), QMX_STATUS_OUT_OF_MEMORY) << f.name;
  }
  // A failed create must not leave a pointer to a half-built handle, as TearDown would pass it on
  // to destroy.
  EXPECT_EQ(ds_, nullptr);
  EXPECT_EQ(saps_, nullptr);
  EXPECT_EQ(ig_, nullptr);
}

// A refit that fails leaves a fitted handle transforming exactly as before, at its old width.
TEST(AdvancedFrame, FailedRefitKeepsFittedState) {
  const Matrix x3 = {1.0, 2.0, 0.5, 2.0, 1.0, 1.5, 0.0, 3.0, 2.5, 4.0, 0.5, 1.0, 3.0, 2.0, 0.0};  // 5 x 3
  const Matrix t3 = {1.5, 2.5, 1.0, 2.2, 1.4, 1.9, 0.3, 3.1, 2.9, 4.5, 0.9, 1.2, 3.3, 2.6, 0.4};
  // A refit with this matrix brings 4 columns to a handle fitted on 3, so state replaced too early
  // would show up as a changed width.
  const Matrix x4(20, 1.0);  // 5 x 4
  const Matrix equal(15, 1.0);  // 5 x 3 equal columns
  struct Case {
    const char* name;
    // Serves both the good first fit and the failing refit. The cols argument tells them apart: 3
    // for the good fit, bad_cols for the other.
    std::function<qmx_status_t(const Matrix& X, const Matrix& T, int64_t cols)> fit;
    std::function<qmx_status_t(const Matrix& X, Matrix& out)> transform;
    std::function<void()> destroy;
    // Input of the refit that has to fail, with the status expected for it. The pointers refer to
    // the matrices above, which live until the end of the test.
    const Matrix* bad_x;
    const Matrix* bad_t;
    int64_t bad_cols;
    qmx_status_t expected;
  };
  qmx_pp_direct_standardization_handle_t* ds = nullptr;
  qmx_pp_direct_standardization_handle_t* ds_plain = nullptr;
  qmx_pp_piecewise_direct_standardization_handle_t* pds = nullptr;
  qmx_pp_saps_handle_t* saps = nullptr;
  qmx_filter_correlation_handle_t* corr = nullptr;
  qmx_interval_generator_handle_t* ig = nullptr;
  ASSERT_EQ(qmx_domain_adaptation_direct_standardization_create(&ds, 1, 0.1), QMX_STATUS_OK);
  // A ridge too small to lift equal columns, so small that the fallback shift (1e-8 of it)
  // cannot either.
  ASSERT_EQ(qmx_domain_adaptation_direct_standardization_create(&ds_plain, 0, 1e-300), QMX_STATUS_OK);
  ASSERT_EQ(qmx_domain_adaptation_piecewise_direct_standardization_create(&pds, 3, 1, 0.1), QMX_STATUS_OK);
  ASSERT_EQ(qmx_transform_saps_create(&saps, 2, 1.0, 1, 0.1), QMX_STATUS_OK);
  ASSERT_EQ(qmx_feature_selection_correlation_create(&corr, 0.0, 2), QMX_STATUS_OK);
  ASSERT_EQ(qmx_feature_selection_interval_generator_create(&ig, 2, 0), QMX_STATUS_OK);
  const double y[5] = {1.0, 2.0, 0.0, 4.0, 3.0};
  // The filter was created to give 2 columns, so the output needs 15 / 3 * 2 = 10 cells for 5 x 2.
  auto corr_out = [&](const Matrix& X, Matrix& out) {
    out.assign(X.size() / 3 * 2, -1.0);
    return qmx_feature_selection_correlation_transform(corr, view(X, 5, 3), view(out, 5, 2));
  };
  auto ig_out = [&](const Matrix& X, Matrix& out) {
    out.assign(X.size(), -1.0);
    return qmx_feature_selection_interval_generator_transform(ig, view(X, 5, 3), view(out, 5, 3));
  };
  const Case cases[] = {
      {"DS shape mismatch",
       [&](const Matrix& X, const Matrix& T, int64_t c) {
         // The target view always has 3 columns. The first fit passes c = 3 and matches; the refit
         // passes 4, and 5 x 4 against 5 x 3 is refused.
         return qmx_domain_adaptation_direct_standardization_fit(ds, view(X, 5, c), view(T, 5, 3));
       },
       [&](const Matrix& X, Matrix& out) {
         out.assign(X.size(), -1.0);
         return qmx_domain_adaptation_direct_standardization_transform(ds, view(X, 5, 3), view(out, 5, 3));
       },
       [&] { qmx_domain_adaptation_direct_standardization_destroy(ds); }, &x4, &x3, 4, QMX_STATUS_SHAPE_MISMATCH},
      {"DS singular after the shift",
       [&](const Matrix& X, const Matrix& T, int64_t c) {
         // Both views follow c, so this refit passes the shape tests and fails only while solving,
         // because the equal columns make the system singular. The old coefficients must not be
         // touched before the solve has succeeded.
         return qmx_domain_adaptation_direct_standardization_fit(ds_plain, view(X, 5, c), view(T, 5, c));
       },
       [&](const Matrix& X, Matrix& out) {
         out.assign(X.size(), -1.0);
         return qmx_domain_adaptation_direct_standardization_transform(ds_plain, view(X, 5, 3), view(out, 5, 3));
       },
       [&] { qmx_domain_adaptation_direct_standardization_destroy(ds_plain); }, &equal, &t3, 3,
       QMX_STATUS_NUMERICAL_FAILURE},
      {"PDS shape mismatch",
       [&](const Matrix& X, const Matrix& T, int64_t c) {
         return qmx_domain_adaptation_piecewise_direct_standardization_fit(pds, view(X, 5, c), view(T, 5, 3));
       },
       [&](const Matrix& X, Matrix& out) {
         out.assign(X.size(), -1.0);
         return qmx_domain_adaptation_piecewise_direct_standardization_transform(pds, view(X, 5, 3), view(out, 5, 3));
       },
       [&] { qmx_domain_adaptation_piecewise_direct_standardization_destroy(pds); }, &x4, &x3, 4,
       QMX_STATUS_SHAPE_MISMATCH},
      {"SAPS shape mismatch",
       [&](const Matrix& X, const Matrix& T, int64_t c) {
         return qmx_transform_saps_fit(saps, view(X, 5, c), view(T, 5, 3));
       },
       [&](const Matrix& X, Matrix& out) {
         out.assign(X.size(), -1.0);
         return qmx_transform_saps_transform(saps, view(X, 5, 3), view(out, 5, 3));
       },
       [&] { qmx_transform_saps_destroy(saps); }, &x4, &x3, 4, QMX_STATUS_SHAPE_MISMATCH},
      {"correlation filter y of another length",
       [&](const Matrix& X, const Matrix&, int64_t c) {
         // The refit announces 4 values of y for 5 rows, which is the mismatch under test; the
         // first fit passes all 5.
         return qmx_feature_selection_correlation_fit(corr, view(X, 5, c), y, c == 3 ? 5 : 4);
       },
       corr_out, [&] { qmx_feature_selection_correlation_destroy(corr); }, &x4, &x4, 4, QMX_STATUS_SHAPE_MISMATCH},
      {"interval generator invalid view",
       [&](const Matrix& X, const Matrix&, int64_t c) {
         qmx_matrix_view_t v = view(X, 5, c);
         // Only the label of the view changes, the data stays double. The fit must refuse the
         // dtype before it reads any element.
         if (c != 3) v.dtype = QMX_DTYPE_F32;
         return qmx_feature_selection_interval_generator_fit(ig, v);
       },
       ig_out, [&] { qmx_feature_selection_interval_generator_destroy(ig); }, &x4, &x4, 4, QMX_STATUS_DTYPE_MISMATCH},
  };
  for (const Case& c : cases) {
    // A good fit comes first, since there must be a fitted state to lose.
    ASSERT_EQ(c.fit(x3, t3, 3), QMX_STATUS_OK) << c.name;
    Matrix before, after;
    ASSERT_EQ(c.transform(x3, before), QMX_STATUS_OK) << c.name;
    EXPECT_EQ(c.fit(*c.bad_x, *c.bad_t, c.bad_cols), c.expected) << c.name;
    // Transforms the same 5 x 3 input as before the refit. If the refit had taken over the new
    // width or dropped the fitted flag, this call would fail.
    ASSERT_EQ(c.transform(x3, after), QMX_STATUS_OK) << c.name;
    // Compared bit for bit in effect, without a tolerance: the same state and input must give the
    // same output.
    EXPECT_EQ(after, before) << c.name;
    c.destroy();
  }
}

TEST(AdvancedFrame, FailedRefitOutOfMemoryKeepsFittedState) {
  const Matrix x = {1.0, 2.0, 0.5, 2.0, 1.0, 1.5, 0.0, 3.0, 2.5, 4.0, 0.5, 1.0};  // 4 x 3
  const Matrix t = {1.5, 2.5, 1.0, 2.2, 1.4, 1.9, 0.3, 3.1, 2.9, 4.5, 0.9, 1.2};
  qmx_pp_direct_standardization_handle_t* h = nullptr;
  ASSERT_EQ(qmx_domain_adaptation_direct_standardization_create(&h, 1, 0.5), QMX_STATUS_OK);
  ASSERT_EQ(qmx_domain_adaptation_direct_standardization_fit(h, view(x, 4, 3), view(t, 4, 3)), QMX_STATUS_OK);
  // A copy, taken before the refits, since the handle's own vector is what they might change.
  const std::vector<double> before = h->coefficients;
  // Used as 4 x 2, so a refit that went through would change the width from 3 to 2.
  const Matrix x2(8, 2.0);
  // Lets the first, second, third and fourth allocation of the refit fail in turn, to reach
  // different depths of the fit. Each pass expects out of memory, so the fit must make at least
  // four allocations; if it comes to need fewer, the bound has to be lowered.
  for (long n = 0; n < 4; ++n) {
    qmx::testing::FailAllocation fail(n);
    EXPECT_EQ(qmx_domain_adaptation_direct_standardization_fit(h, view(x2, 4, 2), view(x2, 4, 2)),
              QMX_STATUS_OUT_OF_MEMORY)
        << "failing allocation " << n;
  }
  // Width and coefficients describe one fit and have to stay together: the old 3 with the old
  // values, after all four failures.
  EXPECT_EQ(h->width, 3);
  EXPECT_EQ(h->coefficients, before);
  qmx_domain_adaptation_direct_standardization_destroy(h);
}

TEST(AdvancedFrame, IsFittedOfNullHandleWritesZero) {
  // A value that is neither 0 nor 1, so the check can see that the call wrote the flag. A null
  // handle counts as not fitted and is no error, whereas a null flag pointer is refused.
  int32_t flag = 7;
  EXPECT_EQ(qmx_domain_adaptation_slope_bias_is_fitted(nullptr, &flag), QMX_STATUS_OK);
  EXPECT_EQ(flag, 0);
  flag = 7;
  EXPECT_EQ(qmx_feature_selection_interval_generator_is_fitted(nullptr, &flag), QMX_STATUS_OK);
  EXPECT_EQ(flag, 0);
  // Destroying null handles is a no-op.
  qmx_domain_adaptation_direct_standardization_destroy(nullptr);
  qmx_transform_saps_destroy(nullptr);
  qmx_feature_selection_variance_destroy(nullptr);
}

}  // namespace
