// Flexible PCA and flexible SVD: routes, values against scikit-learn and NumPy, the
// component-count rule, saved state and the typed interface.
#include "preprocessing/flexible_decomposition.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <limits>
#include <type_traits>
#include <vector>

#include "fixtures/decomposition_ref.hpp"
#include "fixtures/offset_moments.hpp"
#include "support/alloc_failure.hpp"
#include "virazo.h"

namespace {

namespace fx = fixtures::decomposition;
using qmx::pp::FlexRoute;

// Views are dense and row-major: the row stride equals cols and the column stride is 1. The view
// struct holds a mutable pointer, so the const_cast lets the same helper wrap inputs and outputs.
// The buffer must outlive the call that receives the view.
qmx_matrix_view_t view(const double* data, int64_t rows, int64_t cols) {
  return qmx_matrix_view_t{const_cast<double*>(data), rows, cols, cols, 1, QMX_DTYPE_F64, 0};
}

// The exported families behind one set of calls, so each test runs on both.
struct PcaApi {
  using Handle = qmx_pp_flex_pca_handle_t;
  static constexpr const char* kName = "flexible PCA";
  static qmx_status_t create(Handle** h, double n) { return qmx_decomposition_flexible_pca_create(h, n); }
  static void destroy(Handle* h) { qmx_decomposition_flexible_pca_destroy(h); }
  static qmx_status_t fit(Handle* h, qmx_matrix_view_t X) { return qmx_decomposition_flexible_pca_fit(h, X); }
  static qmx_status_t transform(Handle* h, qmx_matrix_view_t X, qmx_matrix_view_t out) {
    return qmx_decomposition_flexible_pca_transform(h, X, out);
  }
  static qmx_status_t output_cols(const Handle* h, int64_t* k) { return qmx_decomposition_flexible_pca_output_cols(h, k); }
  static qmx_status_t is_fitted(const Handle* h, int32_t* f) { return qmx_decomposition_flexible_pca_is_fitted(h, f); }
  // Reads the mean straight from the handle's state, so it needs a fitted handle, and the pointer
  // is borrowed from that handle.
  static const double* mean(const Handle* h) { return h->state->mean; }
};

// Repeats the member names and signatures of PcaApi exactly; the templates below pick a family
// through those names alone, so a call added to one struct is needed in the other.
struct SvdApi {
  using Handle = qmx_pp_flex_svd_handle_t;
  static constexpr const char* kName = "flexible SVD";
  static qmx_status_t create(Handle** h, double n) { return qmx_decomposition_flexible_svd_create(h, n); }
  static void destroy(Handle* h) { qmx_decomposition_flexible_svd_destroy(h); }
  static qmx_status_t fit(Handle* h, qmx_matrix_view_t X) { return qmx_decomposition_flexible_svd_fit(h, X); }
  static qmx_status_t transform(Handle* h, qmx_matrix_view_t X, qmx_matrix_view_t out) {
    return qmx_decomposition_flexible_svd_transform(h, X, out);
  }
  static qmx_status_t output_cols(const Handle* h, int64_t* k) { return qmx_decomposition_flexible_svd_output_cols(h, k); }
  static qmx_status_t is_fitted(const Handle* h, int32_t* f) { return qmx_decomposition_flexible_svd_is_fitted(h, f); }
  // Null tells check_against_reference to skip the mean comparison for this family.
  static const double* mean(const Handle*) { return nullptr; }
};

// Ties a handle to a scope, so an ASSERT that returns early from a test still destroys it.
template <class Api>
struct Owned {
  typename Api::Handle* h = nullptr;
  // EXPECT is used because GoogleTest's ASSERT macros return from the enclosing function and
  // cannot be used in a constructor. If create fails, the test goes on and meets the failure at
  // its next call.
  explicit Owned(double n_components) { EXPECT_EQ(Api::create(&h, n_components), QMX_STATUS_OK); }
  ~Owned() { Api::destroy(h); }
  // A copy would hold the same pointer, and both destructors would destroy it.
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
};

// Asks the handle for its output width before sizing the buffer, because a fraction or a loaded
// state can make k differ from the number given to create. For 30 rows and k = 4 the result holds
// 120 doubles, row by row. The handle must be fitted.
template <class Api>
std::vector<double> transform_all(typename Api::Handle* h, const std::vector<double>& X, int64_t rows, int64_t cols) {
  int64_t k = 0;
  EXPECT_EQ(Api::output_cols(h, &k), QMX_STATUS_OK);
  std::vector<double> out(static_cast<size_t>(rows * k));
  EXPECT_EQ(Api::transform(h, view(X.data(), rows, cols), view(out.data(), rows, k)), QMX_STATUS_OK);
  return out;
}

template <class H>
std::vector<unsigned char> saved(const H* h) {
  qmx_state_writer_s w;
  EXPECT_EQ(qmx::estimator::kernel_save(h, &w), QMX_STATUS_OK);
  return w.bytes;
}

// The feature count comes from the caller and not from the bytes, which lets the tests below
// present a width that disagrees with the saved state.
template <class H>
qmx_status_t load(H* h, const std::vector<unsigned char>& bytes, int64_t n_features) {
  qmx_state_reader_s r = qmx::core::make_state_reader(bytes.data(), bytes.size());
  return qmx::estimator::kernel_load(h, &r, n_features);
}

TEST(FlexibleDecomposition, RouteByShape) {
  struct Case {
    int64_t rows, cols, k;
    FlexRoute route;
  };
  // Neighbouring shapes pin the switches: with 100 rows and k = 5, 64 columns take the tall Gram
  // route and 65 the compact one. At 700 columns, 100 rows go dual and 300 rows randomized. The 30
  // x 20 case with k = 20 is compact although it is narrow, so width alone does not decide.
  const Case cases[] = {
      {100, 50, 5, FlexRoute::kTallGram},     {100, 700, 5, FlexRoute::kDualWide},
      {1000, 700, 5, FlexRoute::kRandomized}, {100, 200, 5, FlexRoute::kCompact},
      {30, 20, 20, FlexRoute::kCompact},      {100, 64, 5, FlexRoute::kTallGram},
      {100, 65, 5, FlexRoute::kCompact},      {300, 700, 5, FlexRoute::kRandomized},
      {10, 20, 10, FlexRoute::kCompact},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qmx::pp::flex_route(c.rows, c.cols, c.k), c.route) << c.rows << " x " << c.cols << " k " << c.k;
  }
}

TEST(FlexibleDecomposition, ComponentCountRule) {
  struct Count {
    double n;
    int64_t k_max, k;
  };
  // A count is truncated, not rounded (2.9 gives 2), and capped at k_max. Infinity and 1e300 have
  // to meet the cap before any conversion to an integer, since converting a double outside the
  // int64_t range is undefined behaviour.
  for (const Count c : {Count{2.9, 10, 2}, Count{2.7, 10, 2}, Count{1.0, 10, 1}, Count{1000.0, 20, 20},
                        Count{20.0, 20, 20}, Count{std::numeric_limits<double>::infinity(), 5, 5}, Count{1e300, 5, 5}}) {
    EXPECT_EQ(qmx::pp::component_count(c.n, c.k_max), c.k) << c.n;
  }
  // The running sums are 0.5, 0.8, 0.95 and 1.0, and the count is the first position whose sum
  // reaches the fraction. Reaching it exactly is enough: 0.8 stops at 2, while 0.81 needs the
  // third ratio.
  const double ratios[] = {0.5, 0.3, 0.15, 0.05};
  struct Fraction {
    double f;
    int64_t k;
  };
  for (const Fraction c : {Fraction{0.4, 1}, Fraction{0.5, 1}, Fraction{0.8, 2}, Fraction{0.81, 3}, Fraction{0.99, 4},
                           Fraction{0.9999999, 4}}) {
    EXPECT_EQ(qmx::pp::components_for_fraction(c.f, ratios, 4), c.k) << c.f;
  }
  // With ratios of zero the sum stays below 0.5, so the answer falls back to the full count of 3.
  const double none[] = {0.0, 0.0, 0.0};
  EXPECT_EQ(qmx::pp::components_for_fraction(0.5, none, 3), 3);
}

// Fits on spectra_entry data checked against scikit-learn's PCA and NumPy's SVD
// (tests/fixtures/gen_decomposition.py): the count, the mean, the leading features of
// each component and the transform of the leading rows.
template <class Api>
void check_against_reference(const fx::FlexCase* cases, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const fx::FlexCase& c = cases[i];
    SCOPED_TRACE(testing::Message() << Api::kName << ": " << c.name);
    const std::vector<double> X = fx::spectra(c.rows, c.cols, c.shift);
    Owned<Api> o(c.n_components);
    ASSERT_EQ(Api::fit(o.h, view(X.data(), c.rows, c.cols)), QMX_STATUS_OK);
    int64_t k = 0;
    ASSERT_EQ(Api::output_cols(o.h, &k), QMX_STATUS_OK);
    // Fatal on purpose: the loops below use k to index the reference arrays, which are sized for
    // c.k components.
    ASSERT_EQ(k, c.k);
    if (const double* mean = Api::mean(o.h); mean != nullptr) {
      for (int64_t j = 0; j < fx::kFeaturesKept; ++j) EXPECT_NEAR(mean[j], c.mean[j], 1e-13) << "mean " << j;
    }
    const double* components = o.h->state->components;
    for (int64_t r = 0; r < k; ++r) {
      for (int64_t j = 0; j < fx::kFeaturesKept; ++j) {
        // The two arrays have different row lengths: the state stores c.cols values per component,
        // the fixture just the leading kFeaturesKept. Component 1 therefore starts at c.cols in
        // one and at kFeaturesKept in the other. Signs are compared too, so a flipped component
        // fails even though it spans the same direction.
        EXPECT_NEAR(components[r * c.cols + j], c.components[r * fx::kFeaturesKept + j], 1e-9)
            << "component " << r << " feature " << j;
      }
    }
    // Transforms fewer rows than were fitted, so the scores have to come from the stored state.
    // Each case needs at least kRowsKept rows.
    const std::vector<double> head(X.begin(), X.begin() + fx::kRowsKept * c.cols);
    const std::vector<double> scores = transform_all<Api>(o.h, head, fx::kRowsKept, c.cols);
    for (size_t j = 0; j < scores.size(); ++j) {
      // The tolerance is close to absolute for small scores and relative for large ones: a score
      // of 100 may differ by about 1e-6, a score near 0 by 1e-8.
      EXPECT_NEAR(scores[j], c.scores[j], 1e-8 * (1 + std::fabs(c.scores[j]))) << "score " << j;
    }
  }
}

TEST(FlexiblePca, MatchesScikitLearn) {
  check_against_reference<PcaApi>(fx::kFlexPca, std::size(fx::kFlexPca));
}

TEST(FlexibleSvd, MatchesNumPyAndTruncatedSvdRatios) {
  check_against_reference<SvdApi>(fx::kFlexSvd, std::size(fx::kFlexSvd));
}

// The explained-variance fraction of spectra far from zero: the count at 0.99 is the one the
// centred variances give on the same doubles (tests/fixtures/gen_offset_moments.py), pinned
// where a one-ulp nudge of X keeps it. Variances as E[t^2] - E[t]^2 chose 6, 36 or 1 for 6
// from an offset of 1e6 on.
TEST(FlexibleSvd, FractionCountKeepsItsDigitsBesideAnOffset) {
  namespace om = fixtures::offset_moments;
  for (const om::FractionCase& c : om::kFractionCases) {
    SCOPED_TRACE(testing::Message() << "offset " << c.offset);
    // A fresh copy for each case, so that offsets do not add up from one case to the next.
    std::vector<double> X(std::begin(om::kFractionX0), std::end(om::kFractionX0));
    for (double& v : X) v += c.offset;
    // The constructor argument is a fraction below 1 here, so the fit has to choose the count
    // itself.
    Owned<SvdApi> o(om::kFraction);
    ASSERT_EQ(SvdApi::fit(o.h, view(X.data(), om::kFractionRows, om::kFractionCols)), QMX_STATUS_OK);
    int64_t k = 0;
    ASSERT_EQ(SvdApi::output_cols(o.h, &k), QMX_STATUS_OK);
    EXPECT_EQ(k, c.count);
  }
}

// Holds no state; it exists so that each typed test is instantiated once per family, with the
// family as TypeParam.
template <class Api>
class FlexibleTyped : public testing::Test {};
using Families = testing::Types<PcaApi, SvdApi>;
TYPED_TEST_SUITE(FlexibleTyped, Families);

TYPED_TEST(FlexibleTyped, FractionEdgeCases) {
  using Api = TypeParam;
  // One dominant direction (rank one around the mean, and without an offset).
  std::vector<double> X(40 * 6);
  for (int64_t i = 0; i < 40; ++i) {
    for (int64_t j = 0; j < 6; ++j) {
      // 19.5 is the mean of 0 to 39, so each column is centred apart from the tiny added term.
      // Centring then changes almost nothing, and both families should find the same direction,
      // proportional to (1, 2, ..., 6).
      X[static_cast<size_t>(i * 6 + j)] = (i - 19.5) * (j + 1) + 1e-6 * fx::hash_unit(i, j, 5);
    }
  }
  {
    Owned<Api> o(0.5);
    ASSERT_EQ(Api::fit(o.h, view(X.data(), 40, 6)), QMX_STATUS_OK);
    int64_t k = 0;
    ASSERT_EQ(Api::output_cols(o.h, &k), QMX_STATUS_OK);
    EXPECT_EQ(k, 1);
  }
  // All-constant data, centred: every ratio is 0 and no count reaches the fraction.
  if constexpr (std::is_same_v<Api, PcaApi>) {
    const std::vector<double> flat(20 * 5, 3.0);
    Owned<Api> o(0.5);
    ASSERT_EQ(Api::fit(o.h, view(flat.data(), 20, 5)), QMX_STATUS_OK);
    int64_t k = 0;
    ASSERT_EQ(Api::output_cols(o.h, &k), QMX_STATUS_OK);
    // The fallback gives min(20, 5) = 5 components, the same rule as the zero ratios in
    // ComponentCountRule, reached here through a real fit.
    EXPECT_EQ(k, 5);
  }
}

TYPED_TEST(FlexibleTyped, Statuses) {
  using Api = TypeParam;
  // Starts as a non-null pointer that is not a real handle, so the first refusal shows that create
  // itself writes null. It must not be dereferenced or destroyed.
  typename Api::Handle* h = reinterpret_cast<typename Api::Handle*>(&h);
  // NaN compares false with everything, so a plain test for n <= 0 would let it through; it needs
  // its own case.
  for (const double bad : {0.0, -1.0, std::nan("")}) {
    EXPECT_EQ(Api::create(&h, bad), QMX_STATUS_INVALID_ARGUMENT) << bad;
    EXPECT_EQ(h, nullptr);
  }
  EXPECT_EQ(Api::create(nullptr, 2.0), QMX_STATUS_NULL_POINTER);
  {
    // The block limits the forced failure to this one create; the set-up after it has to allocate
    // normally.
    qmx::testing::FailAllocation fail;
    EXPECT_EQ(Api::create(&h, 2.0), QMX_STATUS_OUT_OF_MEMORY);
    EXPECT_EQ(h, nullptr);
  }

  const std::vector<double> X = fx::spectra(20, 8);
  std::vector<double> out(20 * 8);
  Owned<Api> o(3.0);
  int64_t k = 0;
  // Starts at -1, which is neither answer, so the 0 below must have been written by the call.
  int32_t fitted = -1;
  EXPECT_EQ(Api::output_cols(o.h, &k), QMX_STATUS_NOT_FITTED);
  EXPECT_EQ(Api::output_cols(nullptr, &k), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(Api::output_cols(o.h, nullptr), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(Api::is_fitted(o.h, &fitted), QMX_STATUS_OK);
  EXPECT_EQ(fitted, 0);
  EXPECT_EQ(Api::transform(o.h, view(X.data(), 20, 8), view(out.data(), 20, 3)), QMX_STATUS_NOT_FITTED);
  EXPECT_EQ(Api::fit(o.h, view(X.data(), 1, 8)), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(Api::fit(nullptr, view(X.data(), 20, 8)), QMX_STATUS_NULL_POINTER);
  qmx_matrix_view_t strided = view(X.data(), 10, 8);
  // Ten rows at stride 16 end at element 9 * 16 + 8 = 152, inside the 160 doubles of X. The
  // refusal is therefore about the stride itself and not about the bounds.
  strided.row_stride = 16;
  EXPECT_EQ(Api::fit(o.h, strided), QMX_STATUS_STRIDE_INVALID);

  ASSERT_EQ(Api::fit(o.h, view(X.data(), 20, 8)), QMX_STATUS_OK);
  EXPECT_EQ(Api::is_fitted(o.h, &fitted), QMX_STATUS_OK);
  EXPECT_EQ(fitted, 1);
  struct Apply {
    const char* name;
    int64_t rows, cols, out_rows, out_cols;
    qmx_status_t status;
  };
  // The handle was fitted on 8 columns with k = 3. Each shape fits within the 160-element buffers,
  // so a mismatch is judged by its status and not by an overrun. An empty batch succeeds when its
  // widths agree.
  const Apply applies[] = {
      {"other width", 20, 7, 20, 3, QMX_STATUS_SHAPE_MISMATCH},
      {"output width other than k", 20, 8, 20, 4, QMX_STATUS_SHAPE_MISMATCH},
      {"rows differ", 20, 8, 19, 3, QMX_STATUS_SHAPE_MISMATCH},
      {"no rows", 0, 8, 0, 3, QMX_STATUS_OK},
      {"ok", 20, 8, 20, 3, QMX_STATUS_OK},
  };
  for (const Apply& c : applies) {
    EXPECT_EQ(Api::transform(o.h, view(X.data(), c.rows, c.cols), view(out.data(), c.out_rows, c.out_cols)),
              c.status)
        << c.name;
  }

  // A failed refit keeps the previous fit.
  const std::vector<double> before = transform_all<Api>(o.h, X, 20, 8);
  // Shifted data would give a different fit, so a partly overwritten state would show in the
  // comparison after the loop.
  const std::vector<double> other = fx::spectra(20, 8, 1.0);
  // Moves the failure point through the first four allocations of the fit, one per pass. The guard
  // ends with each pass, so the final transform runs without it.
  for (long after = 0; after < 4; ++after) {
    qmx::testing::FailAllocation fail(after);
    EXPECT_EQ(Api::fit(o.h, view(other.data(), 20, 8)), QMX_STATUS_OUT_OF_MEMORY) << after;
  }
  EXPECT_EQ(transform_all<Api>(o.h, X, 20, 8), before);
}

TYPED_TEST(FlexibleTyped, SaveLoadRoundTrip) {
  using Api = TypeParam;
  const std::vector<double> X = fx::spectra(30, 12);
  Owned<Api> fitted(4.0);
  ASSERT_EQ(Api::fit(fitted.h, view(X.data(), 30, 12)), QMX_STATUS_OK);
  const std::vector<unsigned char> bytes = saved(fitted.h);
  const std::vector<double> expected = transform_all<Api>(fitted.h, X, 30, 12);

  // Loads into a handle with the same count, a larger count or a fraction.
  for (const double n : {4.0, 9.0, 0.5}) {
    Owned<Api> o(n);
    ASSERT_EQ(load(o.h, bytes, 12), QMX_STATUS_OK) << n;
    EXPECT_EQ(transform_all<Api>(o.h, X, 30, 12), expected) << n;
    qmx_state_writer_s again;
    ASSERT_EQ(qmx::estimator::kernel_save(o.h, &again), QMX_STATUS_OK);
    EXPECT_EQ(again.bytes, bytes);
  }

  // Refusals: another width, a count below the saved k, a cut buffer; each leaves the
  // previous fit in place.
  struct Refusal {
    const char* name;
    double n_components;
    int64_t n_features;
    // Number of bytes dropped from the end of the buffer; 0 keeps it whole. Cutting bytes.size() -
    // 8 leaves a single 8-byte word.
    size_t cut;
  };
  const Refusal refusals[] = {
      {"narrower width", 4.0, 11, 0}, {"wider width", 4.0, 13, 0},  {"count below k", 3.0, 12, 0},
      {"no width", 4.0, 0, 0},        {"cut by a word", 4.0, 12, 8}, {"only the first field", 4.0, 12, bytes.size() - 8},
  };
  for (const Refusal& c : refusals) {
    SCOPED_TRACE(c.name);
    Owned<Api> o(c.n_components);
    // Fitted before the load so that there is a previous fit whose count can be compared
    // afterwards.
    ASSERT_EQ(Api::fit(o.h, view(X.data(), 30, 12)), QMX_STATUS_OK);
    int64_t k_before = 0;
    ASSERT_EQ(Api::output_cols(o.h, &k_before), QMX_STATUS_OK);
    const std::vector<unsigned char> cut(bytes.begin(), bytes.end() - static_cast<std::ptrdiff_t>(c.cut));
    EXPECT_EQ(load(o.h, cut, c.n_features), QMX_STATUS_CORRUPT_BUFFER);
    int64_t k_after = 0;
    ASSERT_EQ(Api::output_cols(o.h, &k_after), QMX_STATUS_OK);
    EXPECT_EQ(k_after, k_before);
  }
  Owned<Api> unfitted(4.0);
  qmx_state_writer_s w;
  EXPECT_EQ(qmx::estimator::kernel_save(unfitted.h, &w), QMX_STATUS_NOT_FITTED);
  // A refused save must leave the writer empty, so that no partial state can be mistaken for a
  // complete one.
  EXPECT_TRUE(w.bytes.empty());
  {
    qmx::testing::FailAllocation fail;
    EXPECT_EQ(load(unfitted.h, bytes, 12), QMX_STATUS_OUT_OF_MEMORY);
  }
}

TEST(FlexiblePca, SavedFieldsInOrder) {
  const std::vector<double> X = fx::spectra(10, 3);
  Owned<PcaApi> o(2.0);
  ASSERT_EQ(PcaApi::fit(o.h, view(X.data(), 10, 3)), QMX_STATUS_OK);
  // Each array is preceded by a word holding its count, which makes 12 words, or 96 bytes, for 3
  // features and 2 components.
  const std::vector<unsigned char> bytes = saved(o.h);
  // mean (count 3), k, components (count 2 x 3): 8-byte words.
  ASSERT_EQ(bytes.size(), 8u * (1 + 3 + 1 + 1 + 6));
  qmx_state_reader_s r = qmx::core::make_state_reader(bytes.data(), bytes.size());
  double mean[3], components[6];
  int64_t k = 0;
  // The reads follow the order of the saved fields, and each returns 1 on success. Changing the
  // order or the size of a field would break this test as well as states already saved.
  ASSERT_EQ(qmx_state_read_f64_array(&r, mean, 3), 1);
  ASSERT_EQ(qmx_state_read_i64(&r, &k), 1);
  ASSERT_EQ(qmx_state_read_f64_array(&r, components, 6), 1);
  EXPECT_EQ(k, 2);
  // Exact equality is right here: the doubles are stored and read back without any arithmetic.
  for (int j = 0; j < 3; ++j) EXPECT_EQ(mean[j], o.h->state->mean[j]);
  for (int j = 0; j < 6; ++j) EXPECT_EQ(components[j], o.h->state->components[j]);
}

}  // namespace
