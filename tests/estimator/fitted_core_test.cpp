// The sixteen basic fitted transforms through the estimator interface: each equals its
// kernel run directly with the same parameters, bit for bit, for contiguous and strided
// views and after its 'TST1' block is loaded into a fresh adapter; each block has the
// documented length.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "estimator/standard_scale.hpp"
#include "fitted_support.hpp"
#include "preprocessing/discretizers.hpp"
#include "preprocessing/scaling.hpp"
#include "qmxe_image.hpp"
#include "virazo/context.h"
#include "virazo/transform_derivative.h"
#include "virazo/transform_resampling.h"
#include "virazo/transform_scaling.h"
#include "virazo/transform_wavelet.h"

namespace {

using estimator_test::make_estimator;
using estimator_test::make_params;
using estimator_test::rowmajor;
using estimator_test::Settings;
using estimator_test::spectra;

// X has fewer rows than columns, so its rank is at most 12, or 11 once its columns are centred.
// The component counts asked for in method_cases() (2, 3 and 4) stay within that; raise them and
// this has to be checked again.
constexpr int64_t kRows = 12;
constexpr int64_t kCols = 41;
// Differs from kRows on purpose of the check: an adapter that used the training row count in place
// of the view's would give output of another size or content.
constexpr int64_t kProbeRows = 7;

// One training set shared by the cases: X is kRows x kCols row-major, y has one value per row and
// axis one value per column. Which of y and axis reach the estimator is decided by the flags of
// MethodCase.
struct Data {
  std::vector<double> X, y, axis;
};

// Built once on first use and never changed after, so the references and raw pointers taken from
// it (train_view(), the y and axis pointers in the table) stay valid for the whole run, and both
// sides of a comparison see the same values.
const Data& train() {
  static const Data d = [] {
    Data t;
    t.X = spectra(kRows, kCols);
    // y is column 20 of X plus a ramp over the rows, so it varies with X and is not constant. The
    // first file's cases show why this matters: EPO and OSC refuse a constant y.
    for (int64_t i = 0; i < kRows; ++i) t.y.push_back(0.5 + 0.1 * static_cast<double>(i) + t.X[i * kCols + 20]);
    // Ascending and evenly spaced, from 1100 to 1100 + 4 * 40 = 1260. The resampler's target grid
    // in the table has to stay inside this range.
    for (int64_t j = 0; j < kCols; ++j) t.axis.push_back(1100.0 + 4.0 * static_cast<double>(j));
    return t;
  }();
  return d;
}

// Rows the estimators have not seen.
const std::vector<double>& probe() {
  static const std::vector<double> X = [] {
    std::vector<double> x = spectra(kProbeRows, kCols);
    // Shifts and shrinks the values, for example 0.5 becomes 0.47, so the output depends on the
    // fitted state being applied to new data and not on results kept from training.
    for (double& v : x) v = 0.9 * v + 0.02;
    return x;
  }();
  return X;
}

// The kernel run directly: fitted on train(), applied to probe(), row-major output.
using Direct = std::function<std::vector<double>()>;

// A typed handle: create, fit, output width for the input width, transform, destroy.
template <class H>
struct Typed {
  // The members are filled by position in the table, so their order is part of the interface. An
  // empty width means the transform keeps the input width; typed() then uses kCols.
  std::function<qmx_status_t(H**)> create;
  std::function<qmx_status_t(H*)> fit;
  std::function<int64_t(H*)> width;
  qmx_status_t (*apply)(H*, qmx_matrix_view_t, qmx_matrix_view_t);
  void (*destroy)(H*);
  // Last and defaulted, so that only the two discretizer entries have to set it.
  bool codes = false;  // the transform writes int32 codes
};

// The view owns nothing; it points into the static data of train().
qmx_matrix_view_t train_view() { return rowmajor(train().X.data(), kRows, kCols); }

template <class H>
Direct typed(Typed<H> t) {
  // The handle description is captured by value because the table's temporaries are gone by the
  // time the test calls the function. Nothing is created or fitted until that call. The checks
  // inside are EXPECT and not ASSERT, since ASSERT returns without a value and this function
  // returns a vector.
  return [t] {
    H* h = nullptr;
    EXPECT_EQ(t.create(&h), QMX_STATUS_OK);
    EXPECT_EQ(t.fit(h), QMX_STATUS_OK);
    // Asked after the fit, because for the PCA and SVD methods the number of output columns can
    // depend on the data, as with a fraction for n_components.
    const int64_t w = t.width ? t.width(h) : kCols;
    std::vector<double> out(static_cast<size_t>(kProbeRows * w));
    const qmx_matrix_view_t x = rowmajor(probe().data(), kProbeRows, kCols);
    if (t.codes) {
      // The typed transform writes int32, so it needs a buffer and a view of that type. The codes
      // are then widened to double, which holds every int32 exactly, so the comparison with the
      // estimator's output loses nothing.
      std::vector<int32_t> codes(out.size());
      const qmx_matrix_view_t c{codes.data(), kProbeRows, w, w, 1, QMX_DTYPE_I32, 0};
      EXPECT_EQ(t.apply(h, x, c), QMX_STATUS_OK);
      for (size_t k = 0; k < codes.size(); ++k) out[k] = codes[k];
    } else {
      EXPECT_EQ(t.apply(h, x, rowmajor(out.data(), kProbeRows, w)), QMX_STATUS_OK);
    }
    t.destroy(h);
    return out;
  };
}

template <class H>
std::function<qmx_status_t(H*)> fit_x(qmx_status_t (*fit)(H*, qmx_matrix_view_t)) {
  // Binds the training view when the fit runs, which turns a plain fit(handle, X) function into
  // the one-argument form Typed expects. Methods that also need y or an axis write their own
  // lambda instead.
  return [fit](H* h) { return fit(h, train_view()); };
}

template <class H>
std::function<int64_t(H*)> components(qmx_status_t (*output_cols)(const H*, int64_t*)) {
  // Turns an output_cols call that reports through a pointer into one that returns the count. If
  // the call fails, the check is recorded and the width is 0.
  return [output_cols](H* h) {
    int64_t k = 0;
    EXPECT_EQ(output_cols(h, &k), QMX_STATUS_OK);
    return k;
  };
}

// A plain state over raw arrays.
template <class S>
Direct owned(std::function<S*()> make, qmx_status_t (*fit)(S*, const double*, int64_t, int64_t),
             qmx_status_t (*apply)(const S*, const double*, int64_t, int64_t, double*), void (*release)(S*)) {
  // Works like typed(), but for states that take a bare pointer with its rows and columns, and
  // whose make function returns the state directly. The output is sized with kCols, so this suits
  // only transforms that keep the width.
  return [=] {
    S* s = make();
    EXPECT_EQ(fit(s, train().X.data(), kRows, kCols), QMX_STATUS_OK);
    std::vector<double> out(static_cast<size_t>(kProbeRows * kCols));
    EXPECT_EQ(apply(s, probe().data(), kProbeRows, kCols, out.data()), QMX_STATUS_OK);
    release(s);
    return out;
  };
}

// The settings and run describe the same parameters twice: once by name for the estimator, once as
// arguments of the direct call. A change to one must be made in the other, or the bit comparison
// fails.
struct MethodCase {
  const char* id;
  Settings settings;
  // When set, train().y is passed to the estimator as a single column; otherwise the fit gets no y
  // at all. with_axis does the same for the column axis.
  bool with_y;
  bool with_axis;
  Direct run;
  // The block length for p input columns and k output columns; null when it depends on the
  // fitted values.
  int64_t (*block_bytes)(int64_t p, int64_t k);
};

// These three arrays repeat the lists given as settings in the table and must match them value for
// value. Two alphas and two sigmas make four kernels, hence the fck_static output width of 4 * 41
// = 164 columns.
const double kAlphas[] = {0.5, 1.0};
const double kSigmas[] = {1.5, 3.0};
const double kEdges[] = {0.3, 0.5, 0.7};

// The block lengths follow from 8 bytes for each integer or double and 8 + 8n for an array of n
// values with its count. EPO holds a width, p means, the mean of d and p coefficients: 8 + (8 +
// 8p) + 8 + (8 + 8p) = 32 + 16p, or 688 bytes for 41 columns. OSC with k = 2 comes to 48 + 656 +
// 1312 = 2016 bytes. A method can appear more than once when its settings change the state it
// keeps, as normalize does.
const std::vector<MethodCase>& method_cases() {
  static const std::vector<MethodCase> cases = {
      {"preprocessing.scaling.standard_scale", {}, false, false,
       owned<qmx::estimator::StandardScaleState>(
           [] { return qmx::estimator::standard_scale_create(*make_params("preprocessing.scaling.standard_scale")); },
           qmx::estimator::standard_scale_fit, qmx::estimator::standard_scale_apply,
           qmx::estimator::standard_scale_destroy),
       [](int64_t p, int64_t) { return 40 + 16 * p; }},
      {"preprocessing.scaling.standard_scale", {{"with_mean", 0}}, false, false,
       owned<qmx::estimator::StandardScaleState>(
           [] {
             // Switching with_mean off must not change the block length: the formula is the same
             // as for the defaults, 40 + 16 * 41 = 696 bytes.
             return qmx::estimator::standard_scale_create(
                 *make_params("preprocessing.scaling.standard_scale", {{"with_mean", 0}}));
           },
           qmx::estimator::standard_scale_fit, qmx::estimator::standard_scale_apply,
           qmx::estimator::standard_scale_destroy),
       [](int64_t p, int64_t) { return 40 + 16 * p; }},
      {"preprocessing.scaling.simple_scale", {}, false, false,
       owned<qmx_pp_simple_scale_fit_state_t>(qmx_pp_simple_scale_fit_state_new, qmx_pp_simple_scale_fit_state_fit,
                                              qmx_pp_simple_scale_fit_state_apply,
                                              qmx_pp_simple_scale_fit_state_free),
       [](int64_t p, int64_t) { return 24 + 16 * p; }},
      {"preprocessing.scaling.normalize", {{"feature_min", 0.0}, {"feature_max", 2.0}}, false, false,
       owned<qmx_pp_normalize_state_t>([] { return qmx_pp_normalize_state_new(0.0, 2.0); },
                                       qmx_pp_normalize_state_fit, qmx_pp_normalize_apply,
                                       qmx_pp_normalize_state_free),
       [](int64_t p, int64_t) { return 24 + 16 * p; }},
      {"preprocessing.scaling.normalize", {}, false, false,
       owned<qmx_pp_normalize_state_t>([] { return qmx_pp_normalize_state_new(-1.0, 1.0); },
                                       qmx_pp_normalize_state_fit, qmx_pp_normalize_apply,
                                       qmx_pp_normalize_state_free),
       [](int64_t p, int64_t) { return 16 + 8 * p; }},
      {"preprocessing.scaling.baseline", {}, false, false,
       typed<qmx_pp_baseline_handle_t>({qmx_transform_baseline_center_create,
                                        fit_x(qmx_transform_baseline_center_fit),
                                        {},
                                        qmx_transform_baseline_center_transform,
                                        qmx_transform_baseline_center_destroy}),
       [](int64_t p, int64_t) { return 16 + 8 * p; }},
      {"preprocessing.scaling.log_transform", {{"base", 10.0}, {"offset", -0.2}}, false, false,
       typed<qmx_pp_log_handle_t>(
           {[](qmx_pp_log_handle_t** h) { return qmx_transform_log_transform_create(h, 10.0, -0.2, 1, 1e-8); },
            fit_x(qmx_transform_log_transform_fit),
            {},
            qmx_transform_log_transform_transform,
            qmx_transform_log_transform_destroy}),
       [](int64_t, int64_t) -> int64_t { return 16; }},
      {"preprocessing.derivatives.derivate", {{"order", 3}, {"delta", 0.5}}, false, false,
       typed<qmx_pp_derivate_handle_t>(
           {[](qmx_pp_derivate_handle_t** h) { return qmx_transform_derivative_create(h, 3, 0.5); },
            fit_x(qmx_transform_derivative_fit),
            [](qmx_pp_derivate_handle_t*) { return qmx_transform_derivative_output_cols(3, kCols); },
            qmx_transform_derivative_transform,
            qmx_transform_derivative_destroy}),
       [](int64_t, int64_t) -> int64_t { return 8; }},
      {"preprocessing.specialized.fck_static",
       {{"kernel_size", 7}, estimator_test::doubles("alphas", {0.5, 1.0}), estimator_test::doubles("sigmas", {1.5, 3.0})},
       false, false,
       typed<qmx_pp_fck_static_handle_t>(
           {[](qmx_pp_fck_static_handle_t** h) { return qmx_transform_fck_static_create(h, 7, kAlphas, 2, kSigmas, 2); },
            [](qmx_pp_fck_static_handle_t*) { return QMX_STATUS_OK; },
            [](qmx_pp_fck_static_handle_t*) { return 4 * kCols; },
            qmx_transform_fck_static_transform,
            qmx_transform_fck_static_destroy}),
       [](int64_t, int64_t) -> int64_t { return 8; }},
      {"preprocessing.resampling.range_discretizer", {estimator_test::doubles("edges", {0.3, 0.5, 0.7})}, false, false,
       typed<qmx_pp_range_disc_handle_t>(
           {[](qmx_pp_range_disc_handle_t** h) { return qmx_transform_range_discretizer_create(h, kEdges, 3); },
            [](qmx_pp_range_disc_handle_t*) { return QMX_STATUS_OK; },
            {},
            qmx_transform_range_discretizer_transform,
            qmx_transform_range_discretizer_destroy,
            true}),
       [](int64_t, int64_t) -> int64_t { return 8; }},
      {"preprocessing.resampling.kbins_discretizer", {{"n_bins", 4}, {"strategy", 0, "quantile"}}, false, false,
       typed<qmx_pp_kbins_disc_handle_t>(
           {[](qmx_pp_kbins_disc_handle_t** h) { return qmx_transform_kbins_discretizer_create(h, 4, 1); },
            fit_x(qmx_transform_kbins_discretizer_fit),
            {},
            qmx_transform_kbins_discretizer_transform,
            qmx_transform_kbins_discretizer_destroy,
            true}),
       nullptr},
      {"preprocessing.resampling.resampler",
       {{"method", 0, "cubic"}, {"tgt_min", 1102.0}, {"tgt_step", 5.0}, {"tgt_n", 30}}, false, true,
       typed<qmx_pp_resampler_handle_t>({[](qmx_pp_resampler_handle_t** h) {
                                           // The 30 targets are computed from the same start, step
                                           // and count as the tgt_* settings. They run from 1102
                                           // to 1102 + 29 * 5 = 1247, inside the training axis of
                                           // 1100 to 1260, so no target needs a value from outside
                                           // the axis.
                                           std::vector<double> target;
                                           for (int i = 0; i < 30; ++i) target.push_back(1102.0 + i * 5.0);
                                           return qmx_transform_resampler_create(h, target.data(), 30, 2, 0.0, 0.0,
                                                                                 0, 0.0, 0, 0);
                                         },
                                         [](qmx_pp_resampler_handle_t* h) {
                                           // The resampler learns from the column axis alone, not
                                           // from X, which is why its entry sets with_axis and
                                           // does not go through fit_x.
                                           return qmx_transform_resampler_fit(h, train().axis.data(), kCols);
                                         },
                                         [](qmx_pp_resampler_handle_t* h) {
                                           return qmx_transform_resampler_output_cols(h);
                                         },
                                         qmx_transform_resampler_transform, qmx_transform_resampler_destroy}),
       [](int64_t p, int64_t) { return 16 + 8 * p; }},
      {"preprocessing.orthogonalization.epo", {}, true, false,
       typed<qmx_pp_epo_handle_t>({[](qmx_pp_epo_handle_t** h) { return qmx_domain_adaptation_epo_create(h, 1); },
                                   [](qmx_pp_epo_handle_t* h) {
                                     // y goes in as a bare pointer with its own count, ahead of X,
                                     // so the count must equal the rows of the view. Both are
                                     // kRows here.
                                     return qmx_domain_adaptation_epo_fit(h, train().y.data(), kRows, train_view());
                                   },
                                   {},
                                   qmx_domain_adaptation_epo_transform,
                                   qmx_domain_adaptation_epo_destroy}),
       [](int64_t p, int64_t) { return 32 + 16 * p; }},
      {"preprocessing.orthogonalization.osc", {{"n_components", 2}}, true, false,
       typed<qmx_pp_osc_handle_t>({[](qmx_pp_osc_handle_t** h) { return qmx_transform_osc_create(h, 2, 1); },
                                   [](qmx_pp_osc_handle_t* h) {
                                     return qmx_transform_osc_fit(h, train().y.data(), kRows, train_view());
                                   },
                                   {},
                                   qmx_transform_osc_transform,
                                   qmx_transform_osc_destroy}),
       // Centres, scales, k, then weights and loadings of p x k with k = 2 on this data.
       [](int64_t p, int64_t) { return 48 + 16 * p + 16 * p * 2; }},
      {"preprocessing.feature_selection.flexible_pca", {{"n_components", 3.0}}, false, false,
       typed<qmx_pp_flex_pca_handle_t>(
           {[](qmx_pp_flex_pca_handle_t** h) { return qmx_decomposition_flexible_pca_create(h, 3.0); },
            fit_x(qmx_decomposition_flexible_pca_fit), components(qmx_decomposition_flexible_pca_output_cols),
            qmx_decomposition_flexible_pca_transform, qmx_decomposition_flexible_pca_destroy}),
       [](int64_t p, int64_t k) { return 32 + 8 * p + 8 * k * p; }},
      {"preprocessing.feature_selection.flexible_svd", {{"n_components", 0.99}}, false, false,
       typed<qmx_pp_flex_svd_handle_t>(
           {[](qmx_pp_flex_svd_handle_t** h) { return qmx_decomposition_flexible_svd_create(h, 0.99); },
            fit_x(qmx_decomposition_flexible_svd_fit), components(qmx_decomposition_flexible_svd_output_cols),
            qmx_decomposition_flexible_svd_transform, qmx_decomposition_flexible_svd_destroy}),
       [](int64_t p, int64_t k) { return 24 + 8 * k * p; }},
      {"preprocessing.wavelets.wavelet_pca",
       {{"family", 0, "db4"}, {"mode", 0, "symmetric"}, {"max_level", 2}, {"n_components", 4.0}}, false, false,
       typed<qmx_pp_wavelet_pca_handle_t>(
           {[](qmx_pp_wavelet_pca_handle_t** h) { return qmx_transform_wavelet_pca_create(h, 1, 1, 2, 4.0); },
            fit_x(qmx_transform_wavelet_pca_fit), components(qmx_transform_wavelet_pca_output_cols),
            qmx_transform_wavelet_pca_transform, qmx_transform_wavelet_pca_destroy}),
       nullptr},
      {"preprocessing.wavelets.wavelet_svd",
       {{"family", 0, "sym4"}, {"mode", 0, "zero"}, {"max_level", 3}, {"n_components", 0.95}}, false, false,
       typed<qmx_pp_wavelet_svd_handle_t>(
           {[](qmx_pp_wavelet_svd_handle_t** h) { return qmx_transform_wavelet_svd_create(h, 2, 2, 3, 0.95); },
            fit_x(qmx_transform_wavelet_svd_fit), components(qmx_transform_wavelet_svd_output_cols),
            qmx_transform_wavelet_svd_transform, qmx_transform_wavelet_svd_destroy}),
       nullptr},
  };
  return cases;
}

TEST(FittedAdapters, EqualTheirKernelBitForBit) {
  const Data& d = train();
  for (const MethodCase& c : method_cases()) {
    SCOPED_TRACE(c.id);
    // Several methods occur twice in the table, so the id alone does not identify a failing case.
    // The name of the first setting tells them apart: standard_scale shows as "defaults" and then
    // as "with_mean".
    SCOPED_TRACE(c.settings.empty() ? "defaults" : c.settings.front().name);
    const std::vector<double> expected = c.run();
    const auto est = make_estimator(c.id, c.settings);
    qmx_context_s ctx;
    const fitted_test::Train t{d.X, kRows, kCols, c.with_y ? &d.y : nullptr, 1, c.with_axis ? &d.axis : nullptr};
    // Has to succeed before going on, because the transforms and the saved block below need a
    // fitted estimator.
    ASSERT_EQ(fitted_test::fit(&ctx, est.get(), t), QMX_STATUS_OK) << ctx.error;
    std::vector<uint8_t> block;
    fitted_test::expect_same_transforms(est.get(), probe(), kProbeRows, kCols, expected, &block);
    // The block was filled by the call above. The output width is passed as k, which matters only
    // to the flexible PCA and SVD formulas; the others ignore it or, like OSC, fix their own
    // count.
    if (c.block_bytes != nullptr) {
      EXPECT_EQ(static_cast<int64_t>(block.size()), c.block_bytes(kCols, fitted_test::transform_cols(est.get())));
    }
  }
}

// ---- K-bins: a stored state of more bins than a fit takes ----------------------------------

// The edges the k-bins fit leaves in one column (uniform or at the quantiles, edges within
// 1e-8 of the last kept one merged), whatever n_bins: what a build without the fit's bound
// stored.
std::vector<double> kbins_edges(std::vector<double> column, int64_t n_bins, bool quantile) {
  // The column is taken by value because the quantile branch sorts it, and the caller's data must
  // keep its row order.
  const auto rows = static_cast<int64_t>(column.size());
  std::vector<double> e(static_cast<size_t>(n_bins + 1));
  if (quantile) {
    std::sort(column.begin(), column.end());
    for (int64_t k = 0; k <= n_bins; ++k) {
      // The fraction k / n_bins goes through a percentage and back, and the order of these
      // operations is kept because regrouping them can change the last bit of an edge. With 30
      // rows and 5000 bins, k = 2500 gives 50 percent, position 0.5 * 29 = 14.5, and so the
      // midpoint of sorted values 14 and 15.
      const double pos = ((static_cast<double>(k) * 100.0) / static_cast<double>(n_bins) / 100.0) *
                         static_cast<double>(rows - 1);
      const auto j = static_cast<int64_t>(std::floor(pos));
      // The last position is rows - 1, where column[j + 1] would be past the end, so the largest
      // value is taken as it is.
      e[k] = j < rows - 1 ? (column[j + 1] - column[j]) * (pos - static_cast<double>(j)) + column[j] : column[rows - 1];
    }
  } else {
    const auto [lo, hi] = std::minmax_element(column.begin(), column.end());
    const double width = (*hi - *lo) / static_cast<double>(n_bins);
    e[0] = *lo;
    for (int64_t k = 1; k < n_bins; ++k) e[k] = static_cast<double>(k) * width + *lo;
    // Set to the maximum itself and not computed from the width, so that rounding cannot leave the
    // last edge slightly off the data.
    e[n_bins] = *hi;
  }
  // Each edge is compared with the last one kept, not with its neighbour, so small steps add up:
  // of 0, 0.6e-8 and 1.2e-8 the first and third stay. The first edge is always kept, so a constant
  // column ends with a single edge.
  std::vector<double> kept = {e[0]};
  for (size_t k = 1; k < e.size(); ++k) {
    if (e[k] - kept.back() > 1e-8) kept.push_back(e[k]);
  }
  return kept;
}

// The fit's bound on its bins (4096) is on its work: a state an earlier build fitted with
// more bins on ordinary data imports, codes every value as the number of its column's inner
// edges at or below it, exports the same bytes, and is held to the state-size limit like any
// buffer. A fit of more bins is refused, naming the bound.
TEST(KbinsDiscretizerAdapter, StoredStatesOfMoreBinsThanAFitTakesImport) {
  constexpr int64_t kKbRows = 30, kKbCols = 12;
  const char* id = "preprocessing.resampling.kbins_discretizer";
  const std::vector<double> X = spectra(kKbRows, kKbCols);
  std::vector<double> probe = X;  // the training rows, then values beyond every edge
  for (int64_t j = 0; j < kKbCols; ++j) probe.push_back(-1.0);
  for (int64_t j = 0; j < kKbCols; ++j) probe.push_back(3.0);
  const int64_t probe_rows = kKbRows + 2;
  struct Case {
    int64_t n_bins;
    const char* strategy;
  };
  // 4097 is the first count past the bound. The larger counts cover both strategies and edges that
  // lie much closer together.
  for (const Case& c : {Case{4097, "uniform"}, Case{5000, "quantile"}, Case{65536, "uniform"}}) {
    SCOPED_TRACE(std::to_string(c.n_bins) + " " + c.strategy);
    const bool quantile = std::string(c.strategy) == "quantile";
    // An export at the bound with n_bins raised and the state the earlier fit left, written
    // as the fitted block (width, then each column's edges).
    estimator_test::EstimatorPtr at_bound = make_estimator(id, {{"n_bins", 4096}, {"strategy", 0, c.strategy}});
    qmx_context_s ctx;
    ASSERT_EQ(estimator_test::fit_on(&ctx, at_bound.get(), X, kKbRows, kKbCols), QMX_STATUS_OK) << ctx.error;
    // Starting from a real export keeps the rest of the buffer well formed. Only n_bins and the
    // fitted block are replaced, and they are replaced together so that they agree with each
    // other.
    qmxe_image::Image image = qmxe_image::read(estimator_test::export_bytes(at_bound.get()));
    image.param("n_bins").words = {static_cast<uint64_t>(c.n_bins)};
    std::vector<std::vector<double>> edges;
    qmx_state_writer_s writer;
    qmx_state_write_i64(&writer, kKbCols);
    for (int64_t j = 0; j < kKbCols; ++j) {
      std::vector<double> column;
      // X is row-major, so the values of column j lie kKbCols apart and are gathered first.
      for (int64_t i = 0; i < kKbRows; ++i) column.push_back(X[i * kKbCols + j]);
      edges.push_back(kbins_edges(column, c.n_bins, quantile));
      qmx_state_write_f64_array(&writer, edges.back().data(), static_cast<int64_t>(edges.back().size()));
    }
    // Makes sure there is exactly one block before the first is overwritten.
    ASSERT_EQ(image.blocks.size(), 1u);
    image.blocks[0].bytes = writer.bytes;
    const qmxe_image::Bytes stored = qmxe_image::write(image);

    estimator_test::EstimatorPtr loaded = estimator_test::import_expecting(stored, nullptr);
    ASSERT_TRUE(loaded);
    // No code is negative, so a cell the transform failed to write would show as -1.
    std::vector<double> codes(probe.size(), -1.0);
    const qmx_matrix_view_t pv = rowmajor(probe.data(), probe_rows, kKbCols);
    const qmx_matrix_view_t cv = rowmajor(codes.data(), probe_rows, kKbCols);
    ASSERT_EQ(qmx_estimator_transform(&ctx, loaded.get(), &pv, &cv), QMX_STATUS_OK) << ctx.error;
    for (int64_t i = 0; i < probe_rows; ++i) {
      for (int64_t j = 0; j < kKbCols; ++j) {
        const std::vector<double>& e = edges[static_cast<size_t>(j)];
        const double v = probe[i * kKbCols + j];
        // Only the edges between the first and the last count, so values beyond either end fall
        // into the outer bins. For edges 0.2, 0.4, 0.6 and 0.8, a value of 0.4 gets code 1, as
        // does 0.5, while 0.6 and 3.0 both get 2. The size test is needed for a column with one
        // edge, where begin + 1 would lie after end - 1.
        const auto inner =
            e.size() > 2 ? std::count_if(e.begin() + 1, e.end() - 1, [v](double x) { return x <= v; }) : 0;
        ASSERT_EQ(codes[i * kKbCols + j], static_cast<double>(inner)) << "row " << i << " column " << j;
      }
    }
    // Column 0 of the two added rows: -1 is below every edge and gets the lowest code, and 3 is
    // above every edge and gets the highest. With 4098 edges that is 4096, the last of 4097 bins
    // counted from 0.
    EXPECT_EQ(codes[kKbRows * kKbCols], 0.0);
    EXPECT_EQ(codes[(kKbRows + 1) * kKbCols], static_cast<double>(edges[0].size() - 2));
    // For n_bins 4097 there are at most 4098 edges, so this holds only if none of them was merged
    // in column 0.
    EXPECT_GT(edges[0].size(), 4097u);  // more bins than a fit takes were kept

    // Its export is the stored buffer, and imports again.
    const std::vector<uint8_t> again = estimator_test::export_bytes(loaded.get());
    EXPECT_EQ(again, stored);
    EXPECT_TRUE(estimator_test::import_expecting(again, nullptr));

    // The state-size limit bounds it as any buffer.
    qmx_context_s limited;
    // One byte under the buffer's size is refused and exactly its size is accepted, which pins the
    // limit as inclusive.
    ASSERT_EQ(qmx_context_set_max_state_bytes(&limited, stored.size() - 1), QMX_STATUS_OK);
    qmx_estimator_s* raw = nullptr;
    EXPECT_EQ(qmx_estimator_import_from_buffer(&limited, stored.data(), stored.size(), &raw),
              QMX_STATUS_INVALID_ARGUMENT);
    EXPECT_STREQ(limited.error, "QMXE payload exceeds the context state-size limit");
    // A refused import leaves the output pointer null, so there is nothing to destroy before the
    // same variable is used again.
    EXPECT_EQ(raw, nullptr);
    ASSERT_EQ(qmx_context_set_max_state_bytes(&limited, stored.size()), QMX_STATUS_OK);
    EXPECT_EQ(qmx_estimator_import_from_buffer(&limited, stored.data(), stored.size(), &raw), QMX_STATUS_OK);
    // This estimator came through the plain C interface into a raw pointer, not an EstimatorPtr,
    // so it has to be destroyed by hand.
    qmx_estimator_destroy(raw);

    // A fit keeps its bound, and leaves no state.
    estimator_test::EstimatorPtr over =
        make_estimator(id, {{"n_bins", static_cast<double>(c.n_bins)}, {"strategy", 0, c.strategy}});
    EXPECT_EQ(estimator_test::fit_on(&ctx, over.get(), X, kKbRows, kKbCols), QMX_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(estimator_test::error_of(ctx),
              "k-bins discretizer fits at most 4096 bins; got n_bins " + std::to_string(c.n_bins));
    // Starts at 1 so that the check below passes only if the call really writes 0.
    int32_t fitted = 1;
    EXPECT_EQ(qmx_estimator_is_fitted(over.get(), &fitted), QMX_STATUS_OK);
    EXPECT_EQ(fitted, 0);
  }

  // Beyond 32 bits no build fitted a state: the fit names the bound, an import refuses it.
  const double huge = 0x1p40;
  estimator_test::EstimatorPtr over = make_estimator(id, {{"n_bins", huge}});
  qmx_context_s ctx;
  EXPECT_EQ(estimator_test::fit_on(&ctx, over.get(), X, kKbRows, kKbCols), QMX_STATUS_INVALID_ARGUMENT);
  // The message must carry the full value 2^40. Cut to 32 bits it would read 0, so this also shows
  // that the bound is tested before any narrowing.
  EXPECT_EQ(estimator_test::error_of(ctx), "k-bins discretizer fits at most 4096 bins; got n_bins 1099511627776");
  estimator_test::EstimatorPtr at_bound = make_estimator(id);
  ASSERT_EQ(estimator_test::fit_on(&ctx, at_bound.get(), X, kKbRows, kKbCols), QMX_STATUS_OK) << ctx.error;
  qmxe_image::Image image = qmxe_image::read(estimator_test::export_bytes(at_bound.get()));
  // The block stays as the default fit left it, so the refusal below can come only from the raised
  // n_bins.
  image.param("n_bins").words = {static_cast<uint64_t>(huge)};
  const qmxe_image::Bytes stored = qmxe_image::write(image);
  qmx_estimator_s* raw = nullptr;
  EXPECT_EQ(qmx_estimator_import_from_buffer(&ctx, stored.data(), stored.size(), &raw), QMX_STATUS_CORRUPT_BUFFER);
  EXPECT_STREQ(ctx.error, "transformer state does not match the method");
  EXPECT_EQ(raw, nullptr);
}

}  // namespace
