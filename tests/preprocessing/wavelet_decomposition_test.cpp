// Wavelet PCA and wavelet SVD: values against scikit-learn and NumPy on PyWavelets
// coefficients, the component count, saved state and the typed interface.
#include "preprocessing/wavelet/wavelet_decomposition.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <type_traits>
#include <vector>

#include "fixtures/decomposition_ref.hpp"
#include "support/alloc_failure.hpp"
#include "virazo.h"

namespace {

namespace fx = fixtures::decomposition;

// The two steps after the dimensions, cols and 1, describe packed row-major rows, so element (r,
// j) is data[r * cols + j]. The const_cast lets one helper wrap both inputs and outputs; callers
// that pass a view to be written must own mutable storage, as transform_all does with its local
// vector.
qmx_matrix_view_t view(const double* data, int64_t rows, int64_t cols) {
  return qmx_matrix_view_t{const_cast<double*>(data), rows, cols, cols, 1, QMX_DTYPE_F64, 0};
}

// Adapter that gives the PCA entry points the static names the typed tests call. SvdApi has to
// offer the same set, because each test body is compiled once per adapter. mean() reads the
// handle's state directly, so it is meant for a fitted handle.
struct PcaApi {
  using Handle = qmx_pp_wavelet_pca_handle_t;
  static constexpr const char* kName = "wavelet PCA";
  static qmx_status_t create(Handle** h, int32_t family, int32_t mode, int32_t max_level, double n) {
    return qmx_transform_wavelet_pca_create(h, family, mode, max_level, n);
  }
  static void destroy(Handle* h) { qmx_transform_wavelet_pca_destroy(h); }
  static qmx_status_t fit(Handle* h, qmx_matrix_view_t X) { return qmx_transform_wavelet_pca_fit(h, X); }
  static qmx_status_t transform(Handle* h, qmx_matrix_view_t X, qmx_matrix_view_t out) {
    return qmx_transform_wavelet_pca_transform(h, X, out);
  }
  static qmx_status_t output_cols(const Handle* h, int64_t* k) { return qmx_transform_wavelet_pca_output_cols(h, k); }
  static qmx_status_t is_fitted(const Handle* h, int32_t* f) { return qmx_transform_wavelet_pca_is_fitted(h, f); }
  static const double* mean(const Handle* h) { return h->state->mean; }
};

struct SvdApi {
  using Handle = qmx_pp_wavelet_svd_handle_t;
  static constexpr const char* kName = "wavelet SVD";
  static qmx_status_t create(Handle** h, int32_t family, int32_t mode, int32_t max_level, double n) {
    return qmx_transform_wavelet_svd_create(h, family, mode, max_level, n);
  }
  static void destroy(Handle* h) { qmx_transform_wavelet_svd_destroy(h); }
  static qmx_status_t fit(Handle* h, qmx_matrix_view_t X) { return qmx_transform_wavelet_svd_fit(h, X); }
  static qmx_status_t transform(Handle* h, qmx_matrix_view_t X, qmx_matrix_view_t out) {
    return qmx_transform_wavelet_svd_transform(h, X, out);
  }
  static qmx_status_t output_cols(const Handle* h, int64_t* k) { return qmx_transform_wavelet_svd_output_cols(h, k); }
  static qmx_status_t is_fitted(const Handle* h, int32_t* f) { return qmx_transform_wavelet_svd_is_fitted(h, f); }
  // Null stands for "no mean to compare", and MatchesReferences skips its mean loop on it.
  static const double* mean(const Handle*) { return nullptr; }
};

// Ties a handle to a scope so that it is destroyed even when an ASSERT leaves the test early. The
// constructor uses EXPECT because ASSERT returns from the function, which a constructor does not
// permit. Copying is deleted since two owners would destroy the same handle.
template <class Api>
struct Owned {
  typename Api::Handle* h = nullptr;
  Owned(int32_t family, int32_t mode, int32_t max_level, double n) {
    EXPECT_EQ(Api::create(&h, family, mode, max_level, n), QMX_STATUS_OK);
  }
  ~Owned() { Api::destroy(h); }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
};

// Needs a fitted handle: the output width is asked of the handle first, then sizes the rows * k
// result. EXPECT is used because ASSERT cannot be used in a function that returns a value.
template <class Api>
std::vector<double> transform_all(typename Api::Handle* h, const std::vector<double>& X, int64_t rows, int64_t cols) {
  int64_t k = 0;
  EXPECT_EQ(Api::output_cols(h, &k), QMX_STATUS_OK);
  std::vector<double> out(static_cast<size_t>(rows * k));
  EXPECT_EQ(Api::transform(h, view(X.data(), rows, cols), view(out.data(), rows, k)), QMX_STATUS_OK);
  return out;
}

// The feature count is passed beside the bytes, not taken from them, which is what lets SaveLoad
// try the same bytes with several widths. The bytes must outlive the call.
template <class H>
qmx_status_t load(H* h, const std::vector<unsigned char>& bytes, int64_t n_features) {
  qmx_state_reader_s r = qmx::core::make_state_reader(bytes.data(), bytes.size());
  return qmx::estimator::kernel_load(h, &r, n_features);
}

template <class H>
std::vector<unsigned char> saved(const H* h) {
  qmx_state_writer_s w;
  EXPECT_EQ(qmx::estimator::kernel_save(h, &w), QMX_STATUS_OK);
  return w.bytes;
}

template <class Api>
class WaveletDecomposition : public testing::Test {};
using Families = testing::Types<PcaApi, SvdApi>;
// Instantiates each TYPED_TEST below for both adapters; what holds for one only is selected inside
// the test by comparing Api with PcaApi.
TYPED_TEST_SUITE(WaveletDecomposition, Families);

// scikit-learn's PCA (wavelet PCA) and NumPy's SVD (wavelet SVD) of the rows of
// pywt.wavedec coefficients (tests/fixtures/gen_decomposition.py).
TYPED_TEST(WaveletDecomposition, MatchesReferences) {
  using Api = TypeParam;
  // The pointer drops the array length, so the loop takes its bound from the PCA table for both
  // adapters. The two fixture tables therefore have to stay the same length.
  const fx::WaveletCase* cases = std::is_same_v<Api, PcaApi> ? fx::kWaveletPca : fx::kWaveletSvd;
  for (size_t i = 0; i < std::size(fx::kWaveletPca); ++i) {
    const fx::WaveletCase& c = cases[i];
    SCOPED_TRACE(testing::Message() << Api::kName << ": " << c.name);
    const std::vector<double> X = fx::spectra(c.rows, c.cols);
    Owned<Api> o(c.family, c.mode, c.max_level, c.n_components);
    ASSERT_EQ(Api::fit(o.h, view(X.data(), c.rows, c.cols)), QMX_STATUS_OK);
    ASSERT_EQ(o.h->state->n_coeffs, c.m);
    int64_t k = 0;
    ASSERT_EQ(Api::output_cols(o.h, &k), QMX_STATUS_OK);
    ASSERT_EQ(k, c.k);
    if (const double* mean = Api::mean(o.h); mean != nullptr) {
      // The fixture stores just the first kFeaturesKept coefficients of the mean and of each
      // component. Each case must have at least that many coefficients, or the loop would run past
      // the fitted arrays.
      for (int64_t j = 0; j < fx::kFeaturesKept; ++j) EXPECT_NEAR(mean[j], c.mean[j], 1e-12) << "mean " << j;
    }
    for (int64_t r = 0; r < k; ++r) {
      for (int64_t j = 0; j < fx::kFeaturesKept; ++j) {
        // The two sides have different row strides: the fitted matrix is c.m wide, the fixture
        // kFeaturesKept wide. Values are compared with their sign, so a component that comes out
        // negated fails even though it spans the same direction.
        EXPECT_NEAR(o.h->state->components[r * c.m + j], c.components[r * fx::kFeaturesKept + j], 1e-10)
            << "component " << r << " coefficient " << j;
      }
    }
    // The model is fitted on all rows, but reference scores exist for the first kRowsKept rows
    // only, so just those are transformed.
    const std::vector<double> head(X.begin(), X.begin() + fx::kRowsKept * c.cols);
    const std::vector<double> scores = transform_all<Api>(o.h, head, fx::kRowsKept, c.cols);
    for (size_t j = 0; j < scores.size(); ++j) {
      // Scores can be far from 1, so the tolerance grows with them: 1e-10 near zero, 1.01e-8 for a
      // score of 100.
      EXPECT_NEAR(scores[j], c.scores[j], 1e-10 * (1 + std::fabs(c.scores[j]))) << "score " << j;
    }
  }
}

TYPED_TEST(WaveletDecomposition, ComponentCounts) {
  using Api = TypeParam;
  // Two rows of width 8, haar, periodization, level 2: m = 2 + 2 + 4 = 8, k_max = 2.
  const std::vector<double> two = fx::spectra(2, 8);
  struct Case {
    double n;
    int64_t k;
  };
  // 5.0 is cut to the limit of 2. 1.0 means one component, not the whole variance as a fraction.
  // 1.5 drops its fraction and gives 1.
  for (const Case c : {Case{5.0, 2}, Case{1.0, 1}, Case{1.5, 1}}) {
    Owned<Api> o(0, 0, 2, c.n);
    ASSERT_EQ(Api::fit(o.h, view(two.data(), 2, 8)), QMX_STATUS_OK);
    EXPECT_EQ(o.h->state->level, 2);
    EXPECT_EQ(o.h->state->n_coeffs, 8);
    EXPECT_EQ(o.h->state->n_components_fitted, c.k) << c.n;
  }
  const std::vector<double> X = fx::spectra(10, 32);
  // With ten rows and 16 + 16 coefficients the limit is 10, so the result of 2 can only come from
  // truncating 2.9; rounding would give 3.
  Owned<Api> trunc(1, 0, 1, 2.9);
  ASSERT_EQ(Api::fit(trunc.h, view(X.data(), 10, 32)), QMX_STATUS_OK);
  EXPECT_EQ(trunc.h->state->n_components_fitted, 2);
  // Identical rows: the centred coefficients are all zero, every ratio 0, k = k_max.
  if constexpr (std::is_same_v<Api, PcaApi>) {
    // i % 16 repeats one 16-sample row four times. The requested 0.95 is a variance fraction that
    // ratios of zero can never reach, so the count falls back to the limit, here the 4 rows.
    std::vector<double> same(4 * 16);
    for (size_t i = 0; i < same.size(); ++i) same[i] = std::sin(0.3 * static_cast<double>(i % 16));
    Owned<Api> o(1, 1, 0, 0.95);
    ASSERT_EQ(Api::fit(o.h, view(same.data(), 4, 16)), QMX_STATUS_OK);
    EXPECT_EQ(o.h->state->n_components_fitted, 4);
  }
}

TYPED_TEST(WaveletDecomposition, Statuses) {
  using Api = TypeParam;
  // Starts as a non-null value that is never dereferenced, so the first null check shows that a
  // refused create writes the output handle itself.
  typename Api::Handle* h = reinterpret_cast<typename Api::Handle*>(&h);
  struct Create {
    const char* name;
    int32_t family, mode, max_level;
    double n;
  };
  const Create bad[] = {{"family 4", 4, 0, 2, 3.0},  {"family -1", -1, 0, 2, 3.0},    {"mode 3", 0, 3, 2, 3.0},
                        {"mode -2", 0, -2, 2, 3.0},  {"max_level -1", 0, 0, -1, 3.0}, {"n 0", 0, 0, 2, 0.0},
                        {"n NaN", 0, 0, 2, std::nan("")}};
  for (const Create& c : bad) {
    EXPECT_EQ(Api::create(&h, c.family, c.mode, c.max_level, c.n), QMX_STATUS_INVALID_ARGUMENT) << c.name;
    EXPECT_EQ(h, nullptr) << c.name;
  }
  EXPECT_EQ(Api::create(nullptr, 0, 0, 2, 3.0), QMX_STATUS_NULL_POINTER);

  const std::vector<double> X = fx::spectra(10, 32);
  std::vector<double> out(10 * 32);
  Owned<Api> o(2, 1, 2, 3.0);
  int64_t k = 0;
  EXPECT_EQ(Api::output_cols(o.h, &k), QMX_STATUS_NOT_FITTED);
  EXPECT_EQ(Api::output_cols(nullptr, &k), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(Api::transform(o.h, view(X.data(), 10, 32), view(out.data(), 10, 3)), QMX_STATUS_NOT_FITTED);
  // One row is refused, while ComponentCounts fits two, which makes two the smallest accepted row
  // count.
  EXPECT_EQ(Api::fit(o.h, view(X.data(), 1, 32)), QMX_STATUS_INVALID_ARGUMENT);
  // Only the type tag changes; the storage still holds doubles, so the mismatch has to be found
  // from the tag.
  qmx_matrix_view_t i32 = view(X.data(), 10, 32);
  i32.dtype = QMX_DTYPE_I32;
  EXPECT_EQ(Api::fit(o.h, i32), QMX_STATUS_DTYPE_MISMATCH);
  ASSERT_EQ(Api::fit(o.h, view(X.data(), 10, 32)), QMX_STATUS_OK);
  int32_t fitted = 0;
  EXPECT_EQ(Api::is_fitted(o.h, &fitted), QMX_STATUS_OK);
  EXPECT_EQ(fitted, 1);
  // Each of the three mismatches changes one dimension from the accepted 10 x 32 input and 10 x 3
  // output: input width, output width, output rows. Zero rows on both sides is a valid call.
  EXPECT_EQ(Api::transform(o.h, view(X.data(), 10, 31), view(out.data(), 10, 3)), QMX_STATUS_SHAPE_MISMATCH);
  EXPECT_EQ(Api::transform(o.h, view(X.data(), 10, 32), view(out.data(), 10, 2)), QMX_STATUS_SHAPE_MISMATCH);
  EXPECT_EQ(Api::transform(o.h, view(X.data(), 10, 32), view(out.data(), 9, 3)), QMX_STATUS_SHAPE_MISMATCH);
  EXPECT_EQ(Api::transform(o.h, view(X.data(), 0, 32), view(out.data(), 0, 3)), QMX_STATUS_OK);
  const std::vector<double> before = transform_all<Api>(o.h, X, 10, 32);
  // On rows that differ (rows all the same are refused as soon as their coefficients are
  // known).
  const std::vector<double> other = fx::spectra(10, 32, 7);
  // Each refit must fail, and the exact comparison after the loop requires the first fit to
  // survive all of them. The data differs from X, so a half-replaced state would show in the
  // scores. The guard is scoped to the loop body, which leaves transform_all free to allocate its
  // result.
  for (long after = 0; after < 6; ++after) {
    qmx::testing::FailAllocation fail(after);
    EXPECT_EQ(Api::fit(o.h, view(other.data(), 10, 32)), QMX_STATUS_OUT_OF_MEMORY) << after;
  }
  EXPECT_EQ(transform_all<Api>(o.h, X, 10, 32), before);
}

TYPED_TEST(WaveletDecomposition, SaveLoad) {
  using Api = TypeParam;
  const std::vector<double> X = fx::spectra(12, 16);
  Owned<Api> fitted(0, 0, 1, 3.0);  // haar periodization, one level: m = 8 + 8
  ASSERT_EQ(Api::fit(fitted.h, view(X.data(), 12, 16)), QMX_STATUS_OK);
  const std::vector<unsigned char> bytes = saved(fitted.h);
  const std::vector<double> expected = transform_all<Api>(fitted.h, X, 12, 16);

  // The fitted count of 3 comes from the bytes. The handle's own setting may equal it, exceed it
  // or be a fraction, and both the scores and a second save must still match exactly.
  for (const double n : {3.0, 4.0, 0.9}) {
    Owned<Api> o(0, 0, 1, n);
    ASSERT_EQ(load(o.h, bytes, 16), QMX_STATUS_OK) << n;
    EXPECT_EQ(transform_all<Api>(o.h, X, 12, 16), expected) << n;
    EXPECT_EQ(saved(o.h), bytes);
  }
  // A width with the same coefficient total (15 samples also give 8 + 8) loads and
  // transforms rows of that width.
  {
    Owned<Api> o(0, 0, 1, 3.0);
    ASSERT_EQ(load(o.h, bytes, 15), QMX_STATUS_OK);
    const std::vector<double> X15 = fx::spectra(4, 15);
    std::vector<double> out(4 * 3);
    EXPECT_EQ(Api::transform(o.h, view(X15.data(), 4, 15), view(out.data(), 4, 3)), QMX_STATUS_OK);
  }
  // cut is the number of bytes dropped from the end of the saved state; 0 passes it whole.
  struct Refusal {
    const char* name;
    int32_t max_level;
    double n;
    int64_t n_features;
    size_t cut;
  };
  // Each row spoils one thing. 18 samples give 9 + 9 coefficients instead of 16, a setting of 2 is
  // less than the stored 3, a width of 0 is no width, and the last row lacks the final 8 bytes.
  const Refusal refusals[] = {
      {"other coefficient total", 1, 3.0, 18, 0},
      {"count below k", 1, 2.0, 16, 0},
      {"no width", 1, 3.0, 0, 0},
      {"cut", 1, 3.0, 16, 8},
  };
  for (const Refusal& c : refusals) {
    SCOPED_TRACE(c.name);
    Owned<Api> o(0, 0, c.max_level, c.n);
    const std::vector<unsigned char> cut(bytes.begin(), bytes.end() - static_cast<std::ptrdiff_t>(c.cut));
    EXPECT_EQ(load(o.h, cut, c.n_features), QMX_STATUS_CORRUPT_BUFFER);
    // Starts at 1 so that the 0 below has to be written by the call: a refused load leaves the
    // handle unfitted.
    int32_t is_fitted = 1;
    EXPECT_EQ(Api::is_fitted(o.h, &is_fitted), QMX_STATUS_OK);
    EXPECT_EQ(is_fitted, 0);
  }
  Owned<Api> unfitted(0, 0, 1, 3.0);
  qmx_state_writer_s w;
  EXPECT_EQ(qmx::estimator::kernel_save(unfitted.h, &w), QMX_STATUS_NOT_FITTED);
  {
    // These bytes loaded with the same settings above, so the failed allocation is the only reason
    // left for the error.
    qmx::testing::FailAllocation fail;
    EXPECT_EQ(load(unfitted.h, bytes, 16), QMX_STATUS_OUT_OF_MEMORY);
  }
}

}  // namespace
