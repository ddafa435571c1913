// The thirty stateless transforms through the estimator interface: each equals its typed
// transform with the same parameters bit for bit, for contiguous and strided views and
// after a trip through its saved state; their widths, parameter refusals and shared
// handles; and the SciPy and PyWavelets references reached by method id.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "estimator/estimator.hpp"
#include "estimator_support.hpp"
#include "fixtures/gaussian_ref.hpp"
#include "fixtures/savgol_ref.hpp"
#include "fixtures/wavelets_ref.hpp"
#include "qmxe_image.hpp"
#include "virazo/transform_baseline.h"
#include "virazo/transform_conversion.h"
#include "virazo/transform_derivative.h"
#include "virazo/transform_resampling.h"
#include "virazo/transform_scaling.h"
#include "virazo/transform_scatter.h"
#include "virazo/transform_wavelet.h"

namespace {

using estimator_test::EstimatorPtr;
using estimator_test::fit_on;
using estimator_test::make_estimator;
using estimator_test::rowmajor;
using estimator_test::Settings;
using estimator_test::spectra;

// The typed transform run once: create, transform on row-major views, destroy.
using Direct = std::function<qmx_status_t(const qmx_matrix_view_t& X, const qmx_matrix_view_t& out)>;

// H is deduced from apply and destroy, which must agree on the handle type. The create argument is
// a generic lambda over auto**, so the cases below need not name that type.
template <class H, class Create>
Direct direct(Create create, qmx_status_t (*apply)(H*, qmx_matrix_view_t, qmx_matrix_view_t), void (*destroy)(H*)) {
  // Captures by value because the returned closure is stored in a static table and runs long after
  // the parameters of direct have gone out of scope. References here would dangle.
  return [=](const qmx_matrix_view_t& X, const qmx_matrix_view_t& out) {
    H* handle = nullptr;
    qmx_status_t status = create(&handle);
    // A refused create returns its own status at once, so neither apply nor destroy sees a handle
    // that was never made.
    if (status != QMX_STATUS_OK) return status;
    status = apply(handle, X, out);
    // The handle is released whether or not apply succeeded, and the status returned is the one
    // from apply.
    destroy(handle);
    return status;
  };
}

// The row count matters only for buffer sizes and strides. It differs from kCols, so a swapped row
// and column stride cannot go unnoticed.
constexpr int64_t kRows = 6;
// The literal widths in the table (25, 16, 42, 48, 12) are worked out for this value and must be
// revised with it. It must also stay below 256, because the saved-state check writes it as a
// single uint8_t in a braced list, where a larger constant does not compile.
constexpr int64_t kCols = 41;  // odd, so that the Haar and wavelet widths round

// One transform described through both interfaces. A setting left out of settings takes the
// estimator's default, so run has to spell that default out: arPLS has empty settings here and
// passes 1e5, 50 and 1e-3 to its typed create. A changed default therefore shows up as a mismatch
// in the bits.
struct MethodCase {
  const char* id;
  Settings settings;
  // Sizes every output buffer of the comparison, so it is checked against the estimator's own
  // answer before the estimator writes anything.
  int64_t width;  // transform_cols for kCols input columns
  Direct run;
};

// The same parameters twice: as estimator settings and as typed create arguments.
const std::vector<MethodCase>& method_cases() {
  // Built on the first call and shared by reference afterwards. Choices are given as text in the
  // settings but as an integer in the typed call, and the integer depends on the method's own
  // list: "nearest" is 2 for Savitzky-Golay, "mirror" is 3 for the Gaussian. Widths that differ
  // from kCols follow from the parameters, as in crop, where 30 - 5 = 25.
  static const std::vector<MethodCase> cases = {
      {"preprocessing.baselines.airpls", {{"lam", 1e4}, {"max_iter", 20}}, kCols,
       direct([](auto** h) { return qmx_transform_airpls_create(h, 1e4, 20, 1e-3); }, qmx_transform_airpls_transform,
              qmx_transform_airpls_destroy)},
      {"preprocessing.baselines.arpls", {}, kCols,
       direct([](auto** h) { return qmx_transform_arpls_create(h, 1e5, 50, 1e-3); }, qmx_transform_arpls_transform,
              qmx_transform_arpls_destroy)},
      {"preprocessing.baselines.asls", {{"lam", 1e5}, {"p", 0.05}, {"max_iter", 10}}, kCols,
       direct([](auto** h) { return qmx_transform_asls_create(h, 1e5, 0.05, 10, 1e-3); }, qmx_transform_asls_transform,
              qmx_transform_asls_destroy)},
      {"preprocessing.baselines.beads", {{"lam_0", 50}, {"max_iter", 20}}, kCols,
       direct([](auto** h) { return qmx_transform_beads_create(h, 50, 0.5, 0.5, 20, 1e-3); },
              qmx_transform_beads_transform, qmx_transform_beads_destroy)},
      {"preprocessing.baselines.detrend", {{"polyorder", 2}}, kCols,
       direct([](auto** h) { return qmx_transform_detrend_create(h, 2); }, qmx_transform_detrend_transform,
              qmx_transform_detrend_destroy)},
      {"preprocessing.baselines.iasls", {{"lam_1", 1e-3}}, kCols,
       direct([](auto** h) { return qmx_transform_iasls_create_ex(h, 1e6, 0.01, 1e-3, 2, 2, 50, 1e-3); },
              qmx_transform_iasls_transform, qmx_transform_iasls_destroy)},
      {"preprocessing.baselines.imodpoly", {{"polyorder", 3}, {"max_iter", 100}}, kCols,
       direct([](auto** h) { return qmx_transform_imodpoly_create(h, 3, 100, 1e-3); },
              qmx_transform_imodpoly_transform, qmx_transform_imodpoly_destroy)},
      {"preprocessing.baselines.modpoly", {{"tol", 1e-4}}, kCols,
       direct([](auto** h) { return qmx_transform_modpoly_create(h, 2, 250, 1e-4); }, qmx_transform_modpoly_transform,
              qmx_transform_modpoly_destroy)},
      {"preprocessing.baselines.rolling_ball", {{"half_window", 5}, {"smooth_half_window", 2}}, kCols,
       direct([](auto** h) { return qmx_transform_rolling_ball_create(h, 5, 2); },
              qmx_transform_rolling_ball_transform, qmx_transform_rolling_ball_destroy)},
      {"preprocessing.baselines.snip", {{"max_half_window", 6}}, kCols,
       direct([](auto** h) { return qmx_transform_snip_create(h, 6); }, qmx_transform_snip_transform,
              qmx_transform_snip_destroy)},
      {"preprocessing.derivatives.first_derivative", {{"delta", 0.5}, {"edge_order", 1}}, kCols,
       direct([](auto** h) { return qmx_transform_first_derivative_create(h, 0.5, 1); },
              qmx_transform_first_derivative_transform, qmx_transform_first_derivative_destroy)},
      {"preprocessing.derivatives.second_derivative", {}, kCols,
       direct([](auto** h) { return qmx_transform_second_derivative_create(h, 1.0, 2); },
              qmx_transform_second_derivative_transform, qmx_transform_second_derivative_destroy)},
      {"preprocessing.derivatives.norris_williams", {{"segment", 3}, {"gap", 2}, {"derivative_order", 2}}, kCols,
       direct([](auto** h) { return qmx_transform_norris_williams_create(h, 3, 2, 2, 1.0); },
              qmx_transform_norris_williams_transform, qmx_transform_norris_williams_destroy)},
      {"preprocessing.derivatives.savitzky_golay",
       {{"window_length", 9}, {"polyorder", 3}, {"deriv", 1}, {"delta", 0.5}, {"mode", 0, "nearest"}},
       kCols,
       direct([](auto** h) { return qmx_transform_savitzky_golay_create(h, 9, 3, 1, 0.5, 2, 0.0); },
              qmx_transform_savitzky_golay_transform, qmx_transform_savitzky_golay_destroy)},
      {"preprocessing.smoothing.gaussian", {{"sigma", 1.5}, {"order", 1}, {"mode", 0, "mirror"}, {"cval", 0.5}},
       kCols,
       direct([](auto** h) { return qmx_transform_gaussian_create(h, 1.5, 1, 3, 0.5, 4.0); },
              qmx_transform_gaussian_transform, qmx_transform_gaussian_destroy)},
      {"preprocessing.scatter.snv", {{"ddof", 1}}, kCols,
       direct([](auto** h) { return qmx_transform_snv_create(h, 1, 1, 1); }, qmx_transform_snv_transform,
              qmx_transform_snv_destroy)},
      {"preprocessing.scatter.robust_snv", {{"with_scale", 0}}, kCols,
       direct([](auto** h) { return qmx_transform_robust_snv_create(h, 1, 0, 1.4826); },
              qmx_transform_robust_snv_transform, qmx_transform_robust_snv_destroy)},
      {"preprocessing.scatter.local_snv", {{"window", 7}, {"pad_mode", 0, "constant"}, {"constant_value", 0.2}}, kCols,
       direct([](auto** h) { return qmx_transform_local_snv_create(h, 7, 2, 0.2); },
              qmx_transform_local_snv_transform, qmx_transform_local_snv_destroy)},
      {"preprocessing.scatter.area_normalization", {{"method", 0, "trapz"}}, kCols,
       direct([](auto** h) { return qmx_transform_area_normalization_create(h, 2); },
              qmx_transform_area_normalization_transform, qmx_transform_area_normalization_destroy)},
      {"preprocessing.signal_conversion.to_absorbance", {}, kCols,
       direct([](auto** h) { return qmx_transform_to_absorbance_create(h, 0, 1e-10, 1); },
              qmx_transform_to_absorbance_transform, qmx_transform_to_absorbance_destroy)},
      {"preprocessing.signal_conversion.from_absorbance", {{"is_percent", 1}}, kCols,
       direct([](auto** h) { return qmx_transform_from_absorbance_create(h, 1); },
              qmx_transform_from_absorbance_transform, qmx_transform_from_absorbance_destroy)},
      {"preprocessing.signal_conversion.kubelka_munk", {{"epsilon", 0.2}}, kCols,
       direct([](auto** h) { return qmx_transform_kubelka_munk_create(h, 0, 0.2); },
              qmx_transform_kubelka_munk_transform, qmx_transform_kubelka_munk_destroy)},
      {"preprocessing.signal_conversion.percent_to_fraction", {}, kCols,
       direct([](auto** h) { return qmx_transform_percent_to_fraction_create(h); },
              qmx_transform_percent_to_fraction_transform, qmx_transform_percent_to_fraction_destroy)},
      {"preprocessing.signal_conversion.fraction_to_percent", {}, kCols,
       direct([](auto** h) { return qmx_transform_fraction_to_percent_create(h); },
              qmx_transform_fraction_to_percent_transform, qmx_transform_fraction_to_percent_destroy)},
      {"preprocessing.resampling.crop", {{"start", 5}, {"end", 30}}, 25,
       direct([](auto** h) { return qmx_transform_crop_create(h, 5, 30); }, qmx_transform_crop_transform,
              qmx_transform_crop_destroy)},
      {"preprocessing.resampling.resample_transformer", {{"num_samples", 16}}, 16,
       direct([](auto** h) { return qmx_transform_resample_transformer_create(h, 16); },
              qmx_transform_resample_transformer_transform, qmx_transform_resample_transformer_destroy)},
      {"preprocessing.wavelets.haar", {}, 42,
       direct([](auto** h) { return qmx_transform_haar_create(h); }, qmx_transform_haar_transform,
              qmx_transform_haar_destroy)},
      // db4 in symmetric mode: 2 floor((41 + 7) / 2).
      {"preprocessing.wavelets.wavelet", {{"family", 0, "db4"}, {"mode", 0, "symmetric"}}, 48,
       direct([](auto** h) { return qmx_transform_wavelet_create(h, 1, 1); }, qmx_transform_wavelet_transform,
              qmx_transform_wavelet_destroy)},
      {"preprocessing.wavelets.wavelet_denoise",
       {{"family", 0, "sym4"},
        {"mode", 0, "zero"},
        {"level", 2},
        {"threshold_mode", 0, "hard"},
        {"noise_estimator", 0, "std"}},
       kCols,
       direct([](auto** h) { return qmx_transform_wavelet_denoise_create(h, 2, 2, 2, 1, 1); },
              qmx_transform_wavelet_denoise_transform, qmx_transform_wavelet_denoise_destroy)},
      // db4 decomposes 41 columns at most twice: 4 (2 + 1) features.
      {"preprocessing.wavelets.wavelet_features", {{"family", 0, "db4"}, {"max_level", 3}, {"entropy", 0, "histogram"}},
       12,
       direct([](auto** h) { return qmx_transform_wavelet_features_create_ex(h, 1, 0, 3, 1); },
              qmx_transform_wavelet_features_transform, qmx_transform_wavelet_features_destroy)},
  };
  return cases;
}

// Compares representations, not values: 0.0 and -0.0 differ here though == calls them equal, and
// two NaNs with the same bits match though == rejects them. The size test comes first so that
// memcmp cannot read past the shorter vector.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// The typed transform's output on contiguous rows is the single reference. Three results are held
// against it: the estimator on the same view, the estimator on column-major input with padded
// output, and a fresh adapter rebuilt from the saved state.
TEST(StatelessAdapters, EqualTheTypedTransformBitForBit) {
  // Without this count, a case dropped from the table would shorten the loop and the test would
  // still pass.
  ASSERT_EQ(method_cases().size(), 30u);
  const std::vector<double> X = spectra(kRows, kCols);
  // The same matrix column-major.
  std::vector<double> X_cm(X.size());
  for (int64_t i = 0; i < kRows; ++i) {
    // With 6 rows and 41 columns, element (1, 2) moves from index 1 * 41 + 2 = 43 to index 2 * 6 +
    // 1 = 13.
    for (int64_t j = 0; j < kCols; ++j) X_cm[j * kRows + i] = X[i * kCols + j];
  }
  const qmx_matrix_view_t x = rowmajor(X.data(), kRows, kCols);
  // The two numbers after the shape are the row stride and the column stride, counted in elements.
  // Column-major means a step of 1 down a column and of kRows along a row.
  const qmx_matrix_view_t x_cm{X_cm.data(), kRows, kCols, 1, kRows, QMX_DTYPE_F64, 0};

  for (const MethodCase& c : method_cases()) {
    SCOPED_TRACE(c.id);
    const int64_t w = c.width;
    std::vector<double> expected(kRows * w);
    // An assertion rather than an expectation, since every later comparison in this pass depends
    // on these values.
    ASSERT_EQ(c.run(x, rowmajor(expected.data(), kRows, w)), QMX_STATUS_OK);

    const EstimatorPtr est = make_estimator(c.id, c.settings);
    // A new context for each method, so a message printed on failure belongs to this method and
    // not to an earlier one.
    qmx_context_s ctx;
    ASSERT_EQ(fit_on(&ctx, est.get(), X, kRows, kCols), QMX_STATUS_OK) << ctx.error;
    int64_t value = 0;
    ASSERT_EQ(qmx_estimator_n_features_in(est.get(), &value), QMX_STATUS_OK);
    EXPECT_EQ(value, kCols);
    ASSERT_EQ(qmx_estimator_transform_cols(est.get(), &value), QMX_STATUS_OK);
    // Must stop the test on a mismatch: the buffers below hold exactly w columns, and a transform
    // that produces more would write past their end.
    ASSERT_EQ(value, w);

    std::vector<double> got(kRows * w);
    const qmx_matrix_view_t out = rowmajor(got.data(), kRows, w);
    ASSERT_EQ(qmx_estimator_transform(&ctx, est.get(), &x, &out), QMX_STATUS_OK) << ctx.error;
    EXPECT_TRUE(same_bits(got, expected)) << "contiguous";

    // Column-major X into rows padded by 3.
    const int64_t stride = w + 3;
    // Each row is w values followed by 3 spare ones, all preset to -7.0 as a marker. For w = 41
    // the stride is 44, so row 1 starts at index 44 and the spare cells of row 0 are 41 to 43.
    std::vector<double> padded(kRows * stride, -7.0);
    const qmx_matrix_view_t out_padded{padded.data(), kRows, w, stride, 1, QMX_DTYPE_F64, 0};
    // Input and output layouts both change here while the values stay the same, so the result has
    // to match the contiguous run bit for bit. A kernel that assumed unit column stride would fail
    // at this point.
    ASSERT_EQ(qmx_estimator_transform(&ctx, est.get(), &x_cm, &out_padded), QMX_STATUS_OK) << ctx.error;
    std::vector<double> unpadded(kRows * w);
    for (int64_t i = 0; i < kRows; ++i) {
      // Packs the rows back together, because same_bits compares whole vectors and would otherwise
      // include the padding.
      for (int64_t j = 0; j < w; ++j) unpadded[i * w + j] = padded[i * stride + j];
      // The marker must survive in the spare cells, which shows that the transform wrote only its
      // w columns of each row. Exact comparison is right because -7.0 is stored and never computed
      // with.
      for (int64_t j = w; j < stride; ++j) EXPECT_EQ(padded[i * stride + j], -7.0);
    }
    EXPECT_TRUE(same_bits(unpadded, expected)) << "strided";

    // The width block alone rebuilds the same transform.
    std::vector<qmx::estimator::StateBlock> blocks;
    // Goes to the adapter directly, beneath the estimator interface, to look at the raw blocks it
    // would save.
    ASSERT_EQ(est->adapter->save_state(nullptr, blocks), QMX_STATUS_OK);
    ASSERT_EQ(blocks.size(), 1u);
    // The one block is the input width as a 64-bit little-endian integer: 41 in the first byte and
    // seven zero bytes. The parameters are not part of it.
    EXPECT_EQ(blocks[0].bytes, (std::vector<uint8_t>{kCols, 0, 0, 0, 0, 0, 0, 0}));
    // A new adapter from the same registry row has seen no fit. What it knows comes from
    // load_state: the parameters passed alongside and the width held in the block.
    const auto loaded = est->row().make(est->row());
    ASSERT_EQ(loaded->load_state(nullptr, est->params, blocks), QMX_STATUS_OK);
    // The output width is not in the block, so the adapter has to work it out again from the input
    // width and the parameters. For the crop case, 41 columns with start 5 and end 30 must give 25
    // once more.
    EXPECT_EQ(loaded->transform_cols(), w);
    std::vector<double> reloaded(kRows * w);
    ASSERT_EQ(loaded->transform(nullptr, x, rowmajor(reloaded.data(), kRows, w)), QMX_STATUS_OK);
    EXPECT_TRUE(same_bits(reloaded, expected)) << "reloaded";
  }
}

// Process-wide handles outlive every estimator that held them.
TEST(StatelessAdapters, SharedHandlesSurviveEachOthersDestroy) {
  struct Case {
    const char* id;
    Settings settings;
  } cases[] = {
      {"preprocessing.signal_conversion.to_absorbance", {}},
      {"preprocessing.signal_conversion.from_absorbance", {}},
      {"preprocessing.signal_conversion.kubelka_munk", {}},
      {"preprocessing.signal_conversion.percent_to_fraction", {}},
      {"preprocessing.signal_conversion.fraction_to_percent", {}},
      {"preprocessing.scatter.area_normalization", {{"method", 0, "abs_sum"}}},
  };
  const std::vector<double> X = spectra(3, 12);
  const qmx_matrix_view_t x = rowmajor(X.data(), 3, 12);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // Not const, unlike second, because it is released in the middle of the test.
    EstimatorPtr first = make_estimator(c.id, c.settings);
    const EstimatorPtr second = make_estimator(c.id, c.settings);
    ASSERT_EQ(fit_on(nullptr, first.get(), X, 3, 12), QMX_STATUS_OK);
    ASSERT_EQ(fit_on(nullptr, second.get(), X, 3, 12), QMX_STATUS_OK);
    // Both buffers hold 3 * 12 = 36 values, which works because all the methods listed here keep
    // the input width.
    std::vector<double> before(36), after(36);
    const qmx_matrix_view_t o_before = rowmajor(before.data(), 3, 12);
    const qmx_matrix_view_t o_after = rowmajor(after.data(), 3, 12);
    ASSERT_EQ(qmx_estimator_transform(nullptr, second.get(), &x, &o_before), QMX_STATUS_OK);
    // Destroys one holder while the other is still in use. If this released the shared handle, the
    // next transform through second would work on freed memory.
    first.reset();
    ASSERT_EQ(qmx_estimator_transform(nullptr, second.get(), &x, &o_after), QMX_STATUS_OK);
    EXPECT_TRUE(same_bits(before, after));
  }
}

// Default to-absorbance estimators hold the one process-wide handle, which is still the
// same, live handle after every estimator that held it is gone.
TEST(StatelessAdapters, DefaultToAbsorbanceHandleOutlivesItsEstimators) {
  // Taken through the typed interface before this test makes any estimator, so the address can be
  // compared with the one returned after they are all gone.
  qmx_pp_to_absorbance_handle_t* shared = nullptr;
  ASSERT_EQ(qmx_transform_to_absorbance_create(&shared, 0, 1e-10, 1), QMX_STATUS_OK);
  const std::vector<double> X = spectra(2, 9);
  const qmx_matrix_view_t x = rowmajor(X.data(), 2, 9);
  std::vector<double> via_estimator(18), direct_out(18);
  {
    // Both estimators live only inside this block. Their destructors run at its closing brace,
    // before the handle is requested again.
    const EstimatorPtr a = make_estimator("preprocessing.signal_conversion.to_absorbance");
    const EstimatorPtr b = make_estimator("preprocessing.signal_conversion.to_absorbance");
    ASSERT_EQ(fit_on(nullptr, a.get(), X, 2, 9), QMX_STATUS_OK);
    ASSERT_EQ(fit_on(nullptr, b.get(), X, 2, 9), QMX_STATUS_OK);
    const qmx_matrix_view_t o = rowmajor(via_estimator.data(), 2, 9);
    ASSERT_EQ(qmx_estimator_transform(nullptr, b.get(), &x, &o), QMX_STATUS_OK);
  }
  qmx_pp_to_absorbance_handle_t* again = nullptr;
  ASSERT_EQ(qmx_transform_to_absorbance_create(&again, 0, 1e-10, 1), QMX_STATUS_OK);
  // Equal addresses alone do not prove that the handle stayed alive, since freed memory can be
  // handed out again at the same place. The transform that follows makes use of it and compares
  // the bits.
  EXPECT_EQ(again, shared);
  ASSERT_EQ(qmx_transform_to_absorbance_transform(again, x, rowmajor(direct_out.data(), 2, 9)), QMX_STATUS_OK);
  EXPECT_TRUE(same_bits(via_estimator, direct_out));
}

// Values the registry admits but the kernels refuse, and integers beyond 32 bits.
TEST(StatelessAdapters, ParameterRefusalsAtFit) {
  // Messages are compared in full. This one covers parameters that a kernel rejects, and it comes
  // with the invalid-argument status.
  constexpr const char* kInvalid = "invalid transformer parameters";
  // Used where an integer setting does not fit the typed interface's 32 bits. These cases expect
  // the internal-error status instead. The level 2147483648 is the smallest positive value that
  // fails, one above the int32 maximum.
  constexpr const char* kInt32 = "integer parameter exceeds int32";
  // The largest double is about 1.797e308. With lam = 3e307 the product 6 * lam is 1.8e308 and
  // overflows, while 2.9e307 gives 1.74e308 and is accepted. The pair of cases brackets the limit
  // closely.
  constexpr const char* kPenalty = "penalty matrix is not finite for parameter 'lam'";
  struct Case {
    const char* id;
    Settings settings;
    qmx_status_t status;
    // Empty for cases that succeed, so those also check that a good fit leaves no text in the
    // context.
    const char* message;
  } cases[] = {
      {"preprocessing.derivatives.savitzky_golay", {{"window_length", 4}}, QMX_STATUS_INVALID_ARGUMENT, kInvalid},
      {"preprocessing.derivatives.savitzky_golay", {{"polyorder", 5}}, QMX_STATUS_INVALID_ARGUMENT, kInvalid},
      {"preprocessing.derivatives.savitzky_golay", {{"deriv", 5000000000.0}}, QMX_STATUS_INTERNAL_ERROR, kInt32},
      {"preprocessing.derivatives.savitzky_golay", {}, QMX_STATUS_OK, ""},
      {"preprocessing.baselines.modpoly", {{"max_iter", 3000000000.0}}, QMX_STATUS_INTERNAL_ERROR, kInt32},
      {"preprocessing.wavelets.wavelet_denoise", {{"level", 2147483648.0}}, QMX_STATUS_INTERNAL_ERROR, kInt32},
      {"preprocessing.baselines.asls", {{"p", 1}}, QMX_STATUS_INVALID_ARGUMENT, kInvalid},
      {"preprocessing.baselines.asls", {{"p", 0.5}}, QMX_STATUS_OK, ""},
      {"preprocessing.baselines.airpls", {{"lam", 0}}, QMX_STATUS_INVALID_ARGUMENT, kInvalid},
      {"preprocessing.baselines.iasls", {{"diff_order", 1}}, QMX_STATUS_INVALID_ARGUMENT, kInvalid},
      {"preprocessing.baselines.iasls", {{"diff_order", 3}}, QMX_STATUS_INVALID_ARGUMENT, kInvalid},
      // A penalty lam * 6 (+ 2 lam_1) that overflows is named.
      {"preprocessing.baselines.asls", {{"lam", 1e308}}, QMX_STATUS_INVALID_ARGUMENT, kPenalty},
      {"preprocessing.baselines.airpls", {{"lam", 3e307}}, QMX_STATUS_INVALID_ARGUMENT, kPenalty},
      {"preprocessing.baselines.arpls", {{"lam", 1.7e308}}, QMX_STATUS_INVALID_ARGUMENT, kPenalty},
      {"preprocessing.baselines.arpls", {{"lam", 2.9e307}}, QMX_STATUS_OK, ""},
      {"preprocessing.baselines.iasls", {{"lam", 1e308}}, QMX_STATUS_INVALID_ARGUMENT, kPenalty},
      {"preprocessing.baselines.iasls", {{"lam_1", 1e308}}, QMX_STATUS_INVALID_ARGUMENT,
       "penalty matrix is not finite for parameter 'lam_1'"},
      // BEADS's majoriser weights reach 1e6, so its system can overflow from about 6.6e299
      // (lam_2), 2.6e300 (lam_1) or 3e300 (lam_0); the refusal names the parameter.
      {"preprocessing.baselines.beads", {{"lam_0", 1e308}}, QMX_STATUS_INVALID_ARGUMENT,
       "penalty matrix is not finite for parameter 'lam_0'"},
      {"preprocessing.baselines.beads", {{"lam_1", 1e308}}, QMX_STATUS_INVALID_ARGUMENT,
       "penalty matrix is not finite for parameter 'lam_1'"},
      {"preprocessing.baselines.beads", {{"lam_2", 3e307}}, QMX_STATUS_INVALID_ARGUMENT,
       "penalty matrix is not finite for parameter 'lam_2'"},
      {"preprocessing.baselines.beads", {{"lam_2", 7e299}}, QMX_STATUS_INVALID_ARGUMENT,
       "penalty matrix is not finite for parameter 'lam_2'"},
      {"preprocessing.baselines.beads", {{"lam_2", 6e299}}, QMX_STATUS_OK, ""},
      {"preprocessing.baselines.beads", {{"lam_0", 2e300}, {"lam_1", 2e300}}, QMX_STATUS_INVALID_ARGUMENT,
       "penalty matrix is not finite for parameter 'lam_1'"},
      {"preprocessing.baselines.beads", {{"lam_0", 2e300}}, QMX_STATUS_OK, ""},
      {"preprocessing.derivatives.norris_williams", {{"derivative_order", 0}}, QMX_STATUS_INVALID_ARGUMENT, kInvalid},
      {"preprocessing.derivatives.norris_williams", {{"segment", 4}}, QMX_STATUS_INVALID_ARGUMENT, kInvalid},
      {"preprocessing.derivatives.first_derivative", {{"delta", 0}}, QMX_STATUS_INVALID_ARGUMENT, kInvalid},
      {"preprocessing.derivatives.first_derivative", {{"delta", -1}}, QMX_STATUS_OK, ""},
      {"preprocessing.smoothing.gaussian", {{"sigma", 0}}, QMX_STATUS_INVALID_ARGUMENT, kInvalid},
      {"preprocessing.scatter.local_snv", {{"window", 4}}, QMX_STATUS_INVALID_ARGUMENT, kInvalid},
      {"preprocessing.scatter.local_snv", {{"window", 3}}, QMX_STATUS_OK, ""},
      {"preprocessing.signal_conversion.kubelka_munk", {{"epsilon", 0.5}}, QMX_STATUS_INVALID_ARGUMENT, kInvalid},
      {"preprocessing.signal_conversion.kubelka_munk", {{"epsilon", 0.25}}, QMX_STATUS_OK, ""},
      {"preprocessing.signal_conversion.to_absorbance", {{"epsilon", 0}}, QMX_STATUS_INVALID_ARGUMENT, kInvalid},
      {"preprocessing.resampling.crop", {{"start", 0}, {"end", 0}}, QMX_STATUS_INVALID_ARGUMENT, kInvalid},
      {"preprocessing.resampling.crop", {{"start", 20}, {"end", 20}}, QMX_STATUS_INVALID_ARGUMENT, kInvalid},
      {"preprocessing.resampling.resample_transformer", {{"num_samples", 1}}, QMX_STATUS_INVALID_ARGUMENT, kInvalid},
      {"preprocessing.resampling.resample_transformer", {{"num_samples", 0}}, QMX_STATUS_INVALID_ARGUMENT, kInvalid},
  };
  // A hundred columns leave room for the windows and ranges listed, so a refusal comes from the
  // parameters and not from a row that is too short. Cropping from 20 to 20, for example, lies
  // well within the row and is refused because it is empty.
  const std::vector<double> X = spectra(2, 100);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // Many cases share a method id, so the first setting's name is added to tell them apart. The
    // size test is needed because empty settings have no first element to read.
    SCOPED_TRACE(c.settings.size() > 0 ? c.settings.begin()->name : "defaults");
    const EstimatorPtr est = make_estimator(c.id, c.settings);
    // Made anew for each case. A message left from the previous case could otherwise satisfy or
    // spoil the comparison below.
    qmx_context_s ctx;
    EXPECT_EQ(fit_on(&ctx, est.get(), X, 2, 100), c.status);
    EXPECT_STREQ(ctx.error, c.message);
    // Starts at a value that is neither answer, so the check below also shows that the call wrote
    // its result.
    int32_t fitted = -1;
    ASSERT_EQ(qmx_estimator_is_fitted(est.get(), &fitted), QMX_STATUS_OK);
    // A refused fit must leave the estimator unfitted, not half prepared.
    EXPECT_EQ(fitted, c.status == QMX_STATUS_OK ? 1 : 0);
  }
}

// A penalised baseline whose system is singular to working precision answers 7 with a
// message: AsLS with p = 1e-300 on rows of zeros with one dip leaves the straight line to one
// point after its first solve.
TEST(StatelessAdapters, SingularPenalisedSystemIsExplained) {
  // Two rows of 60 zeros, each with a dip at column 30; index 60 + 30 is that column in the second
  // row. Once the first baseline is pulled below zero by the dip, the zeros lie above it and get
  // weight p = 1e-300. Only the dip keeps real weight, and a second-difference penalty leaves a
  // straight line free, which one point cannot pin down.
  std::vector<double> X(2 * 60, 0.0);
  X[30] = -1.0;
  X[60 + 30] = -1.0;
  const EstimatorPtr est =
      make_estimator("preprocessing.baselines.asls", {{"lam", 1e10}, {"p", 1e-300}, {"max_iter", 1}, {"tol", 0}});
  qmx_context_s ctx;
  // The fit succeeds because each parameter is admissible by itself. The failure depends on the
  // values in the rows, so it can only appear when they are transformed.
  ASSERT_EQ(fit_on(&ctx, est.get(), X, 2, 60), QMX_STATUS_OK);
  const qmx_matrix_view_t x = rowmajor(X.data(), 2, 60);
  std::vector<double> out(X.size());
  const qmx_matrix_view_t o = rowmajor(out.data(), 2, 60);
  EXPECT_EQ(qmx_estimator_transform(&ctx, est.get(), &x, &o), QMX_STATUS_NUMERICAL_FAILURE);
  // This text starts with the method's name and mentions overflow, whereas the BEADS message below
  // has neither. The two are checked separately for that reason.
  EXPECT_STREQ(ctx.error,
               "AsLS baseline failed: penalised system is singular to working precision (weights too graded or lam "
               "too large), or the baseline or corrected values overflow");
  // BEADS with lam_1 and lam_2 so large that its system's residual is all rounding.
  const EstimatorPtr beads = make_estimator("preprocessing.baselines.beads", {{"lam_1", 1e30}, {"lam_2", 1e30}});
  std::vector<double> S = spectra(2, 60);
  const qmx_matrix_view_t s_view = rowmajor(S.data(), 2, 60);
  // The context is reused from the AsLS part, so the BEADS message checked below must have
  // replaced the earlier one.
  ASSERT_EQ(fit_on(&ctx, beads.get(), S, 2, 60), QMX_STATUS_OK);
  EXPECT_EQ(qmx_estimator_transform(&ctx, beads.get(), &s_view, &o), QMX_STATUS_NUMERICAL_FAILURE);
  EXPECT_STREQ(ctx.error, "penalised system is singular to working precision (weights too graded or lam too large)");
  // The typed transform has no context: the status alone.
  qmx_pp_asls_handle_t* h = nullptr;
  // The same parameters as the estimator above, passed by position: lam, p, max_iter, tol.
  ASSERT_EQ(qmx_transform_asls_create(&h, 1e10, 1e-300, 1, 0.0), QMX_STATUS_OK);
  EXPECT_EQ(qmx_transform_asls_transform(h, x, o), QMX_STATUS_NUMERICAL_FAILURE);
  // Reached even if the status check fails, because that check is an expectation and does not
  // leave the test early.
  qmx_transform_asls_destroy(h);
}

// Widths are settled at fit, with no transform run. For crop, an end of -1 means the end of the
// row and an end past the row is cut to it, so 10 to 500 on 100 columns leaves 90. A resampling
// count of -1 keeps the input width.
TEST(StatelessAdapters, OutputWidths) {
  struct Case {
    const char* id;
    Settings settings;
    int64_t width;
    // For the wavelet features the value is 4 * (levels + 1), with levels capped by the row
    // length. Forty columns allow five Haar levels, so max_level 8 gives 4 * 6 = 24 while
    // max_level 3 gives 4 * 4 = 16.
    int64_t cols;  // 0: the fit fails with the no-output-column message
  } cases[] = {
      {"preprocessing.resampling.crop", {{"start", 10}, {"end", -1}}, 100, 90},
      {"preprocessing.resampling.crop", {{"start", 10}, {"end", 50}}, 100, 40},
      {"preprocessing.resampling.crop", {{"start", 10}, {"end", 500}}, 100, 90},
      {"preprocessing.resampling.crop", {{"start", 100}, {"end", -1}}, 100, 0},
      {"preprocessing.resampling.resample_transformer", {{"num_samples", -1}}, 100, 100},
      {"preprocessing.resampling.resample_transformer", {{"num_samples", 256}}, 700, 256},
      {"preprocessing.wavelets.haar", {}, 101, 102},
      {"preprocessing.wavelets.haar", {}, 100, 100},
      {"preprocessing.wavelets.wavelet", {{"family", 0, "db4"}, {"mode", 0, "symmetric"}}, 100, 106},
      {"preprocessing.wavelets.wavelet", {{"family", 0, "db4"}, {"mode", 0, "periodization"}}, 100, 100},
      // Haar decomposes 40 columns at most five times.
      {"preprocessing.wavelets.wavelet_features", {{"max_level", 3}}, 40, 16},
      {"preprocessing.wavelets.wavelet_features", {{"max_level", 8}}, 40, 24},
      {"preprocessing.wavelets.wavelet_denoise", {{"level", 9}}, 40, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    SCOPED_TRACE(c.width);
    const EstimatorPtr est = make_estimator(c.id, c.settings);
    qmx_context_s ctx;
    const qmx_status_t status = fit_on(&ctx, est.get(), spectra(2, c.width), 2, c.width);
    // A refused fit has no output width to ask for, so this branch checks the message and moves on
    // to the next case.
    if (c.cols == 0) {
      EXPECT_EQ(status, QMX_STATUS_INVALID_ARGUMENT);
      EXPECT_STREQ(ctx.error, "transformer produces no output column for this input width");
      continue;
    }
    ASSERT_EQ(status, QMX_STATUS_OK) << ctx.error;
    int64_t cols = 0;
    ASSERT_EQ(qmx_estimator_transform_cols(est.get(), &cols), QMX_STATUS_OK);
    EXPECT_EQ(cols, c.cols);
  }
}

// The stateless rows answer as their typed transforms do: finite values from finite input,
// or 7 where the arithmetic overflows (a row across both signs' 1e308 re-gridded, a
// fraction of 1e307 in percent); cropping copies whatever it is given.
TEST(StatelessAdapters, FiniteInFiniteOut) {
  // The limits in numbers: from -1e308 to 1e308 the difference is 2e308, beyond the largest
  // double, while from -1e307 to 1e307 it is only 2e307. A fraction of 1e307 becomes 1e309 in
  // percent and overflows too. Cropping does no arithmetic, so 1e308 passes through.
  struct Case {
    const char* id;
    Settings settings;
    std::vector<double> x;  // one row
    int64_t cols;           // the output width
    qmx_status_t status;
  } cases[] = {
      {"preprocessing.resampling.resample_transformer", {{"num_samples", 3}}, {-1e308, 1e308}, 3,
       QMX_STATUS_NUMERICAL_FAILURE},
      {"preprocessing.resampling.resample_transformer", {{"num_samples", 3}}, {-1e307, 1e307}, 3, QMX_STATUS_OK},
      {"preprocessing.signal_conversion.fraction_to_percent", {}, {1e307, 0.5}, 2, QMX_STATUS_NUMERICAL_FAILURE},
      {"preprocessing.resampling.crop", {{"start", 0}, {"end", 1}}, {1e308, 1e308}, 1, QMX_STATUS_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const auto cols = static_cast<int64_t>(c.x.size());
    const EstimatorPtr est = make_estimator(c.id, c.settings);
    // Each case fits, including those that fail later: the overflow is a matter of the values and
    // is reported by the transform.
    ASSERT_EQ(fit_on(nullptr, est.get(), c.x, 1, cols), QMX_STATUS_OK);
    std::vector<double> out(static_cast<size_t>(c.cols));
    const qmx_matrix_view_t x = rowmajor(c.x.data(), 1, cols);
    const qmx_matrix_view_t o = rowmajor(out.data(), 1, c.cols);
    EXPECT_EQ(qmx_estimator_transform(nullptr, est.get(), &x, &o), c.status);
    // The output is examined only on success; after a failure the test makes no demand on what the
    // buffer holds.
    if (c.status == QMX_STATUS_OK) {
      for (const double v : out) EXPECT_TRUE(std::isfinite(v));
    }
  }
}

// Indexed by the integers stored in the reference cases, so the order is fixed. It agrees with the
// typed calls in the table above, where db4 is 1 and sym4 is 2.
const char* const kFamilies[] = {"haar", "db4", "sym4", "coif1"};
// Also indexed by the reference cases: symmetric is 1 and zero is 2, as in the typed wavelet calls
// above.
const char* const kWaveletModes[] = {"periodization", "symmetric", "zero"};

// PyWavelets: one dwt level gives two bands of pywt.dwt_coeff_len values each; the feature
// count follows pywt.dwt_max_level.
TEST(StatelessAdapters, WaveletWidthsMatchPyWavelets) {
  namespace wv = fixtures::wavelets;
  for (const wv::CoeffLenCase& c : wv::kCoeffLen) {
    SCOPED_TRACE(testing::Message() << "n " << c.n << " " << kFamilies[c.family] << " " << kWaveletModes[c.mode]);
    const EstimatorPtr est =
        make_estimator("preprocessing.wavelets.wavelet",
                       {{"family", 0, kFamilies[c.family]}, {"mode", 0, kWaveletModes[c.mode]}});
    // One row is enough, since the width depends on the number of columns and the parameters.
    ASSERT_EQ(fit_on(nullptr, est.get(), spectra(1, c.n), 1, c.n), QMX_STATUS_OK);
    int64_t cols = 0;
    ASSERT_EQ(qmx_estimator_transform_cols(est.get(), &cols), QMX_STATUS_OK);
    // The approximation and detail bands have equal length. For db4 in symmetric mode on 41
    // columns each holds floor(48 / 2) = 24 values, hence 48 columns.
    EXPECT_EQ(cols, 2 * c.length);
  }
  for (const wv::MaxLevelCase& c : wv::kMaxLevel) {
    // The three requests are meant to fall on both sides of the deepest level the row length
    // allows, so that both arguments of the minimum below come into play.
    for (const int64_t max_level : {1, 3, 8}) {
      SCOPED_TRACE(testing::Message() << "n " << c.n << " " << kFamilies[c.family] << " max_level " << max_level);
      const EstimatorPtr est = make_estimator("preprocessing.wavelets.wavelet_features",
                                              {{"family", 0, kFamilies[c.family]}, {"max_level", double(max_level)}});
      ASSERT_EQ(fit_on(nullptr, est.get(), spectra(1, c.n), 1, c.n), QMX_STATUS_OK);
      int64_t cols = 0;
      ASSERT_EQ(qmx_estimator_transform_cols(est.get(), &cols), QMX_STATUS_OK);
      // Four features for each detail band and four for the final approximation. Where PyWavelets
      // allows five levels, a request for 8 counts as 5 and gives 24 columns.
      EXPECT_EQ(cols, 4 * (std::min<int64_t>(max_level, c.level) + 1));
    }
  }
}

// Compares against a bare pointer, so the caller must supply at least got.size() reference values.
// The allowed error is relative to the largest reference magnitude: with a maximum of 250 and a
// tolerance of 1e-10, each element may be off by 2.5e-8.
void expect_close(const std::vector<double>& got, const double* expected, double tolerance) {
  // Starting at 1.0 keeps the tolerance absolute for small references. Without this floor, a
  // reference close to zero would demand an error close to zero as well.
  double scale = 1.0;
  for (size_t i = 0; i < got.size(); ++i) scale = std::fmax(scale, std::fabs(expected[i]));
  // The assertion ends this function at the first bad element, which avoids a flood of messages,
  // but the calling test carries on with its next case.
  for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], expected[i], tolerance * scale) << "element " << i;
}

// Suits only transforms that keep the width, because the output is given the shape of the input.
// It returns a value, so it cannot use the fatal assertions, which need a void function; after a
// failure it still returns the buffer and the comparison then fails too.
std::vector<double> fit_transform(qmx_estimator_s* est, const double* data, int64_t rows, int64_t cols) {
  const std::vector<double> X(data, data + rows * cols);
  qmx_context_s ctx;
  EXPECT_EQ(fit_on(&ctx, est, X, rows, cols), QMX_STATUS_OK) << ctx.error;
  std::vector<double> out(static_cast<size_t>(rows * cols));
  const qmx_matrix_view_t x = rowmajor(X.data(), rows, cols);
  const qmx_matrix_view_t o = rowmajor(out.data(), rows, cols);
  EXPECT_EQ(qmx_estimator_transform(&ctx, est, &x, &o), QMX_STATUS_OK) << ctx.error;
  return out;
}

// SciPy's savgol_filter(X, w, p, deriv, delta, axis=1, mode=..., cval) with the mode chosen
// by its text, in the filter's own vocabulary.
TEST(StatelessAdapters, SavitzkyGolayMatchesSciPy) {
  namespace ref = fixtures::savgol_ref;
  // The position is the mode number stored in the reference cases. The Gaussian test further down
  // has its own list in another order, and the two must not be merged: "mirror" is 0 here and 3
  // there.
  const char* const modes[] = {"mirror", "constant", "nearest", "wrap", "interp"};
  for (const ref::FilterCase& c : ref::kFilterCases) {
    SCOPED_TRACE(testing::Message() << "window " << c.window_length << " polyorder " << c.polyorder << " deriv "
                                    << c.deriv << " mode " << modes[c.mode]);
    // Sets each parameter that the reference was computed with, so the comparison does not lean on
    // the estimator's defaults.
    const EstimatorPtr est = make_estimator("preprocessing.derivatives.savitzky_golay",
                                            {{"window_length", double(c.window_length)},
                                             {"polyorder", double(c.polyorder)},
                                             {"deriv", double(c.deriv)},
                                             {"delta", c.delta},
                                             {"mode", 0, modes[c.mode]},
                                             {"cval", c.cval}});
    expect_close(fit_transform(est.get(), ref::kX, ref::kRows, ref::kCols), c.expected, 1e-10);
  }
}

// The Gaussian row at the work limits of its order and radius and just past them, and at the
// last order whose derivative weights are shown accurate and the next, by fit and by import
// from a buffer, each at once: 0 with the typed transform's bits, or 1 naming the parameters.
// A refused value reaches the import as an edit of an export made at a limit.
TEST(StatelessAdapters, GaussianWorkLimits) {
  constexpr const char* kId = "preprocessing.smoothing.gaussian";
  struct Case {
    const char* what;
    // Chosen around the radius limit. For truncate 4, sigma 16383.75 gives floor(65535 + 0.5) =
    // 65535 and is served, while 16383.875 gives floor(65535.5 + 0.5) = 65536 and is refused.
    double sigma;
    int32_t order;
    // The value 5e-324 is the smallest positive double. It makes the radius floor(0.5) = 0, a
    // single tap, so order 1023 can be tried with hardly any other work. A truncate of 0.1 with
    // sigma 10 gives floor(1.5) = 1, hence three taps.
    double truncate;
    const char* message;  // null: served
  } cases[] = {
      {"order 1023", 21.75, 1023, 5e-324, nullptr},
      {"order 1024", 10.0, 1024, 0.1, "Gaussian order 1024 exceeds the work limit of order <= 1023"},
      {"order 1023 on three taps, not accurate", 10.0, 1023, 0.1,
       "Gaussian order 1023 with sigma 10 and truncate 0.1 is too high for accurate weights"},
      {"order 38 at truncate 4", 1.0, 38, 4.0, nullptr},
      {"order 39 at truncate 4, not accurate", 1.0, 39, 4.0,
       "Gaussian order 39 with sigma 1 and truncate 4 is too high for accurate weights"},
      {"order 400, weights overflow", 1.0, 400, 4.0,
       "Gaussian order 400 with sigma 1 and truncate 4 is too high for accurate weights"},
      {"order 2^31 - 1 on one tap", 21.75, 2147483647, 5e-324,
       "Gaussian order 2147483647 exceeds the work limit of order <= 1023"},
      {"radius 65535", 16383.75, 0, 4.0, nullptr},
      {"radius 65536", 16383.875, 0, 4.0,
       "Gaussian sigma 16383.9 with truncate 4 exceeds the work limit of radius floor(truncate x sigma + 0.5) <= "
       "65535"},
      {"radius 65536 from truncate", 1.0, 0, 65535.5,
       "Gaussian sigma 1 with truncate 65535.5 exceeds the work limit of radius floor(truncate x sigma + 0.5) <= "
       "65535"},
      {"radius beyond 32 bits", 1e9, 0, 4.0,
       "Gaussian sigma 1e+09 with truncate 4 exceeds the work limit of radius floor(truncate x sigma + 0.5) <= 65535"},
  };
  // Much narrower than the widest kernel, whose radius is 65535, so that case also relies on the
  // border extension wrapping over the row many times.
  constexpr int64_t kWidth = 9;
  const std::vector<double> X = spectra(2, kWidth);
  const qmx_matrix_view_t x = rowmajor(X.data(), 2, kWidth);
  // Holds the export of the latest served case, for the refused cases to edit. The first case in
  // the list must therefore be a served one, or there would be nothing to read.
  qmxe_image::Bytes at_limit;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const EstimatorPtr est =
        make_estimator(kId, {{"sigma", c.sigma}, {"order", double(c.order)}, {"truncate", c.truncate}});
    qmx_context_s ctx;
    const qmx_status_t fitted = fit_on(&ctx, est.get(), X, 2, kWidth);
    if (c.message != nullptr) {
      EXPECT_EQ(fitted, QMX_STATUS_INVALID_ARGUMENT);
      EXPECT_STREQ(ctx.error, c.message);
      // Values past a limit cannot be exported, since no fit accepts them. They are written into a
      // valid image instead, which leaves its remaining content as exported.
      qmxe_image::Image image = qmxe_image::read(at_limit);
      // Parameters are stored as 64-bit words: sigma and truncate as the bit patterns of doubles,
      // order as a plain integer.
      image.param("sigma").words = {qmx::core::double_bits(c.sigma)};
      image.param("order").words = {static_cast<uint64_t>(c.order)};
      image.param("truncate").words = {qmx::core::double_bits(c.truncate)};
      // The import has to refuse with exactly the message that the fit gave, so the limits hold on
      // both ways in.
      estimator_test::import_expecting(qmxe_image::write(image), c.message);
      continue;
    }
    ASSERT_EQ(fitted, QMX_STATUS_OK) << ctx.error;
    std::vector<double> expected(X.size());
    // The lambda refers to c, which is fine because the temporary callable is run within this same
    // expression. The arguments 0 and 0.0 are mode "reflect" and cval, matching the settings that
    // the estimator was left to default.
    ASSERT_EQ(direct([&](auto** h) { return qmx_transform_gaussian_create(h, c.sigma, c.order, 0, 0.0, c.truncate); },
                     qmx_transform_gaussian_transform, qmx_transform_gaussian_destroy)(
                  x, rowmajor(expected.data(), 2, kWidth)),
              QMX_STATUS_OK);
    std::vector<double> got(X.size());
    const qmx_matrix_view_t out = rowmajor(got.data(), 2, kWidth);
    ASSERT_EQ(qmx_estimator_transform(&ctx, est.get(), &x, &out), QMX_STATUS_OK);
    EXPECT_TRUE(same_bits(got, expected)) << "fitted";
    // Replaces the previous export, so each refused case edits the image of the closest served
    // case before it.
    at_limit = estimator_test::export_bytes(est.get());
    const EstimatorPtr imported = estimator_test::import_expecting(at_limit, nullptr);
    ASSERT_NE(imported, nullptr);
    // Clears the fitted result so that an import whose transform wrote nothing could not pass on
    // old values. The view stays valid because filling does not reallocate the vector.
    std::fill(got.begin(), got.end(), 0.0);
    ASSERT_EQ(qmx_estimator_transform(&ctx, imported.get(), &x, &out), QMX_STATUS_OK);
    EXPECT_TRUE(same_bits(got, expected)) << "imported";
  }
}

// SciPy's gaussian_filter1d(X, sigma, axis=1, order, mode=..., cval, truncate), in the
// Gaussian filter's vocabulary, where "mirror" is the fourth choice.
TEST(StatelessAdapters, GaussianMatchesSciPy) {
  namespace ref = fixtures::gaussian_ref;
  // The position is the mode number in the reference cases and also the integer the typed create
  // takes, as in the table above where 3 selects "mirror".
  const char* const modes[] = {"reflect", "constant", "nearest", "mirror", "wrap"};
  for (const ref::FilterCase& c : ref::kFilterCases) {
    SCOPED_TRACE(testing::Message() << "sigma " << c.sigma << " order " << c.order << " mode " << modes[c.mode]
                                    << " cols " << c.cols);
    const EstimatorPtr est = make_estimator("preprocessing.smoothing.gaussian", {{"sigma", c.sigma},
                                                                                 {"order", double(c.order)},
                                                                                 {"mode", 0, modes[c.mode]},
                                                                                 {"cval", c.cval},
                                                                                 {"truncate", c.truncate}});
    // The shape comes from each case, as the references vary in width. The tolerance is a hundred
    // times tighter than for Savitzky-Golay, scaled by the largest reference value in the same
    // way.
    expect_close(fit_transform(est.get(), c.X, c.rows, c.cols), c.expected, 1e-12);
  }
}

}  // namespace
