// The reference, SNV-family, target-domain, alignment, interval and calibration-transfer
// transforms through the estimator interface: each equals its kernel run directly with the
// same parameters, bit for bit, for contiguous and strided views and after its 'TST1' block
// is loaded into a fresh adapter; each block has its documented length.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

#include "estimator/fitted_spectral.hpp"
#include "fitted_support.hpp"
#include "support/alloc_failure.hpp"
#include "virazo/advanced_alignment.h"
#include "virazo/advanced_transforms.h"
#include "virazo/transform_scatter.h"

namespace {

using estimator_test::doubles;
using estimator_test::make_estimator;
using estimator_test::rowmajor;
using estimator_test::Settings;
using estimator_test::spectra;

constexpr int64_t kRows = 12;
constexpr int64_t kCols = 41;
// Differs from kRows, so a transform that took its row count from the training data would not fit
// the probe's output.
constexpr int64_t kProbeRows = 7;

struct Data {
  std::vector<double> X, target, y, reference, weights;
};

// Built once and never changed, so the views, references and pointers taken from it stay valid for
// the whole run. The kernels and the estimators therefore read the very same doubles, which a
// bit-for-bit comparison needs.
const Data& train() {
  static const Data d = [] {
    Data t;
    t.X = spectra(kRows, kCols);
    // A gain, an offset and a small ripple, so the target is not an exact linear map of X. Since
    // 41 % 7 = 6, the ripple shifts from row to row: column 0 gets 0 in row 0 and 0.012 in row 1.
    for (size_t k = 0; k < t.X.size(); ++k) t.target.push_back(1.03 * t.X[k] + 0.01 + 0.002 * static_cast<double>(k % 7));
    // A rising line plus the middle column of each row: row 3 gives 0.5 + 0.3 + X[3 * 41 + 20].
    for (int64_t i = 0; i < kRows; ++i) t.y.push_back(0.5 + 0.1 * static_cast<double>(i) + t.X[i * kCols + 20]);
    t.reference = spectra(1, kCols);
    // Weights run 1 to 5 and repeat, so they are all positive and not uniform; equal weights could
    // hide an adapter that dropped them.
    for (int64_t j = 0; j < kCols; ++j) t.weights.push_back(1.0 + static_cast<double>(j % 5));
    return t;
  }();
  return d;
}

// Rows the estimators have not seen.
const std::vector<double>& probe() {
  static const std::vector<double> X = [] {
    std::vector<double> x = spectra(kProbeRows, kCols);
    // The added step cycles through 0, 0.01 and 0.02. As 41 % 3 = 2, it falls on different columns
    // in successive rows.
    for (size_t k = 0; k < x.size(); ++k) x[k] = 0.9 * x[k] + 0.02 + 0.01 * static_cast<double>(k % 3);
    return x;
  }();
  return X;
}

// Both views borrow the static data, so they may be made afresh for each fit and need no owner.
qmx_matrix_view_t train_view() { return rowmajor(train().X.data(), kRows, kCols); }
qmx_matrix_view_t target_view() { return rowmajor(train().target.data(), kRows, kCols); }

// The kernel run directly: fitted on train(), applied to probe(), row-major output.
using Direct = std::function<std::vector<double>()>;

// A typed handle: create, fit, transform into `width` columns, destroy.
template <class H>
Direct typed(std::function<qmx_status_t(H**)> create, std::function<qmx_status_t(H*)> fit,
             qmx_status_t (*apply)(H*, qmx_matrix_view_t, qmx_matrix_view_t), void (*destroy)(H*),
             int64_t width = kCols) {
  // Captures by value, because the arguments of typed() are gone by the time the case runs. Each
  // call makes its own handle, so repeated runs share no fitted state.
  return [=] {
    H* h = nullptr;
    EXPECT_EQ(create(&h), QMX_STATUS_OK);
    EXPECT_EQ(fit(h), QMX_STATUS_OK);
    std::vector<double> out(static_cast<size_t>(kProbeRows * width));
    // EXPECT lets execution go on after a failure, so destroy below is reached on that path too.
    EXPECT_EQ(apply(h, rowmajor(probe().data(), kProbeRows, kCols), rowmajor(out.data(), kProbeRows, width)),
              QMX_STATUS_OK);
    destroy(h);
    return out;
  };
}

template <class H>
std::function<qmx_status_t(H*)> on_x(qmx_status_t (*fit)(H*, qmx_matrix_view_t)) {
  // The fit pointer is captured, but the view is only made when the case runs. H is deduced from
  // the pointer here, while typed() is given it explicitly, since a lambda does not match
  // std::function during template deduction.
  return [fit](H* h) { return fit(h, train_view()); };
}
template <class H>
std::function<qmx_status_t(H*)> on_x_and_target(qmx_status_t (*fit)(H*, qmx_matrix_view_t, qmx_matrix_view_t)) {
  return [fit](H* h) { return fit(h, train_view(), target_view()); };
}

// One slope/bias handle per column, fitted on y and applied to the probe column.
std::vector<double> slope_bias_direct() {
  std::vector<double> out(static_cast<size_t>(kProbeRows * kCols));
  std::vector<double> column(kRows), probe_column(kProbeRows), line(kProbeRows);
  // The slope/bias kernel takes one vector at a time, whereas the estimator takes a whole matrix.
  // Each column is gathered into contiguous storage, fitted against the same y, and its result is
  // scattered back into column j of the row-major output.
  for (int64_t j = 0; j < kCols; ++j) {
    qmx_pp_slope_bias_handle_t* h = nullptr;
    EXPECT_EQ(qmx_domain_adaptation_slope_bias_create(&h), QMX_STATUS_OK);
    for (int64_t i = 0; i < kRows; ++i) column[i] = train().X[i * kCols + j];
    EXPECT_EQ(qmx_domain_adaptation_slope_bias_fit(h, column.data(), train().y.data(), kRows), QMX_STATUS_OK);
    for (int64_t i = 0; i < kProbeRows; ++i) probe_column[i] = probe()[i * kCols + j];
    EXPECT_EQ(qmx_domain_adaptation_slope_bias_transform(h, probe_column.data(), kProbeRows, line.data()),
              QMX_STATUS_OK);
    for (int64_t i = 0; i < kProbeRows; ++i) out[i * kCols + j] = line[i];
    qmx_domain_adaptation_slope_bias_destroy(h);
  }
  return out;
}

// PDS block: the width, then per column its window weights (h = window / 2) and intercept.
int64_t pds_block_bytes(int64_t p, int64_t window, int64_t c) {
  int64_t bytes = 8;
  // Windows are cut at the edges. With p = 41, window 4 and c = 0, columns 0 and 40 have 3
  // weights, 1 and 39 have 4, and the other 37 have 5: 199 weights and 41 widths, or 1920 bytes,
  // plus the leading 8 gives 1928. max needs its type spelled out because 0 is an int and j is
  // not.
  for (int64_t j = 0; j < p; ++j) bytes += 8 * (1 + std::min(p, j + window / 2 + 1) - std::max<int64_t>(0, j - window / 2) + c);
  return bytes;
}

// Picks the optional fit input that inputs_of() passes along with X.
enum Inputs { kXOnly, kWithY, kWithTarget };

// One method, described twice: by the settings the estimator is built from and by a direct kernel
// run. The two must describe the same parameters, or the bits differ; a change to one side needs
// the same change to the other.
struct MethodCase {
  const char* id;
  Settings settings;
  Inputs inputs;
  Direct run;
  // Equals kCols except for the interval selection, whose windows overlap and are laid side by
  // side: six of 10 columns and one of 5 make 65.
  int64_t width;        // of the output
  // Written out by hand rather than taken from the adapter, so a change in the block's layout
  // fails the test. For direct standardization with an intercept it is 16 + 8 * 42 * 41 = 13792
  // bytes.
  int64_t block_bytes;  // of the 'TST1' block for kCols input columns
};

const std::vector<MethodCase>& method_cases() {
  const Data& d = train();
  constexpr int64_t p = kCols;
  // Built on the first call and kept, so the tests share one table. Arguments that a direct run
  // passes but the settings leave out stand for the adapter's defaults, and the comparison checks
  // those too.
  static const std::vector<MethodCase> cases = {
      {"preprocessing.scatter.msc", {}, kXOnly,
       typed<qmx_pp_msc_handle_t>(qmx_transform_msc_create, on_x(qmx_transform_msc_fit), qmx_transform_msc_transform,
                                  qmx_transform_msc_destroy),
       p, 16 + 8 * p},
      {"preprocessing.scatter.emsc", {{"degree", 3}}, kXOnly,
       typed<qmx_pp_emsc_handle_t>([](qmx_pp_emsc_handle_t** h) { return qmx_transform_emsc_create(h, 3); },
                                   on_x(qmx_transform_emsc_fit), qmx_transform_emsc_transform,
                                   qmx_transform_emsc_destroy),
       p, 16 + 8 * p},
      {"preprocessing.scatter.localized_msc", {{"window_size", 9}, {"eps", 1e-10}}, kXOnly,
       typed<qmx_pp_localized_msc_handle_t>(
           [](qmx_pp_localized_msc_handle_t** h) { return qmx_transform_localized_msc_create(h, nullptr, 0, 9, 1e-10); },
           on_x(qmx_transform_localized_msc_fit), qmx_transform_localized_msc_transform,
           qmx_transform_localized_msc_destroy),
       p, 16 + 8 * p},
      {"preprocessing.scatter.piecewise_msc", {{"window_size", 10}, doubles("reference", d.reference)}, kXOnly,
       typed<qmx_pp_piecewise_msc_handle_t>(
           [](qmx_pp_piecewise_msc_handle_t** h) {
             // The window of 10 is in the settings, but 1e-12 is not: the case passes only if the
             // adapter's default acts the same.
             return qmx_transform_piecewise_msc_create(h, train().reference.data(), kCols, 10, 1e-12);
           },
           on_x(qmx_transform_piecewise_msc_fit), qmx_transform_piecewise_msc_transform,
           qmx_transform_piecewise_msc_destroy),
       p, 16 + 8 * p},
      {"preprocessing.scatter.piecewise_snv", {{"window_size", 8}, {"ddof", 1}, {"eps", 1e-9}}, kXOnly,
       typed<qmx_pp_piecewise_snv_handle_t>(
           [](qmx_pp_piecewise_snv_handle_t** h) { return qmx_transform_piecewise_snv_create(h, 8, 1, 1e-9); },
           on_x(qmx_transform_piecewise_snv_fit), qmx_transform_piecewise_snv_transform,
           qmx_transform_piecewise_snv_destroy),
       p, 8},
      {"preprocessing.scatter.weighted_snv", {doubles("weights", d.weights), {"ddof", 2}}, kXOnly,
       typed<qmx_pp_weighted_snv_handle_t>(
           [](qmx_pp_weighted_snv_handle_t** h) {
             // ddof 2 comes from the settings; 1e-12 again relies on the default.
             return qmx_transform_weighted_snv_create(h, train().weights.data(), kCols, 2, 1e-12);
           },
           on_x(qmx_transform_weighted_snv_fit), qmx_transform_weighted_snv_transform,
           qmx_transform_weighted_snv_destroy),
       p, 8},
      {"preprocessing.scatter.vsn", {{"eps", 1e-6}}, kXOnly,
       typed<qmx_pp_vsn_handle_t>([](qmx_pp_vsn_handle_t** h) { return qmx_transform_vsn_create(h, 1e-6); },
                                  on_x(qmx_transform_vsn_fit), qmx_transform_vsn_transform, qmx_transform_vsn_destroy),
       p, 16 + 8 * p},
      {"preprocessing.scatter.local_centering", {}, kWithTarget,
       typed<qmx_pp_local_centering_handle_t>(qmx_transform_local_centering_create,
                                              on_x_and_target(qmx_transform_local_centering_fit),
                                              qmx_transform_local_centering_transform,
                                              qmx_transform_local_centering_destroy),
       p, 16 + 8 * p},
      // k = 2 directions, with an intercept.
      {"preprocessing.baselines.saps", {{"n_components", 2}, {"score_weight", 0.5}, {"ridge", 1e-3}}, kWithTarget,
       typed<qmx_pp_saps_handle_t>(
           [](qmx_pp_saps_handle_t** h) { return qmx_transform_saps_create(h, 2, 0.5, 1, 1e-3); },
           on_x_and_target(qmx_transform_saps_fit), qmx_transform_saps_transform, qmx_transform_saps_destroy),
       p, 32 + 8 * (p + 2 * p + (p + 2 + 1) * p)},
      // Windows of 10 every 6 columns: six full ones and [36, 41).
      {"selection.interval", {{"interval_size", 10}, {"step", 6}}, kXOnly,
       typed<qmx_interval_generator_handle_t>(
           [](qmx_interval_generator_handle_t** h) { return qmx_feature_selection_interval_generator_create(h, 10, 6); },
           on_x(qmx_feature_selection_interval_generator_fit), qmx_feature_selection_interval_generator_transform,
           qmx_feature_selection_interval_generator_destroy, 65),
       65, 8},
      {"preprocessing.alignment.cow_align", {{"interval_size", 10}, {"max_shift", 2}}, kXOnly,
       typed<qmx_pp_cow_align_handle_t>(
           [](qmx_pp_cow_align_handle_t** h) { return qmx_transform_cow_align_create(h, nullptr, 0, 10, 2); },
           on_x(qmx_transform_cow_align_fit), qmx_transform_cow_align_transform, qmx_transform_cow_align_destroy),
       p, 16 + 8 * p},
      {"preprocessing.alignment.dtw_align", {doubles("reference", d.reference)}, kXOnly,
       typed<qmx_pp_dtw_align_handle_t>(
           [](qmx_pp_dtw_align_handle_t** h) {
             // Neither trailing 0 has a setting in this case, so both are checked against the
             // adapter's defaults.
             return qmx_transform_dtw_align_create(h, train().reference.data(), kCols, 0, 0);
           },
           on_x(qmx_transform_dtw_align_fit), qmx_transform_dtw_align_transform, qmx_transform_dtw_align_destroy),
       p, 16 + 8 * p},
      {"preprocessing.alignment.icoshift_align", {{"interval_size", 8}, {"max_shift", 3}}, kXOnly,
       typed<qmx_pp_icoshift_align_handle_t>(
           [](qmx_pp_icoshift_align_handle_t** h) { return qmx_transform_icoshift_align_create(h, nullptr, 0, 8, 3); },
           on_x(qmx_transform_icoshift_align_fit), qmx_transform_icoshift_align_transform,
           qmx_transform_icoshift_align_destroy),
       p, 16 + 8 * p},
      {"preprocessing.alignment.xcorr_align", {{"max_shift", 4}}, kXOnly,
       typed<qmx_pp_xcorr_align_handle_t>(
           [](qmx_pp_xcorr_align_handle_t** h) { return qmx_transform_xcorr_align_create(h, nullptr, 0, 0, 4); },
           on_x(qmx_transform_xcorr_align_fit), qmx_transform_xcorr_align_transform,
           qmx_transform_xcorr_align_destroy),
       p, 16 + 8 * p},
      {"preprocessing.transfer.direct_standardization", {{"ridge", 1e-3}}, kWithTarget,
       typed<qmx_pp_direct_standardization_handle_t>(
           [](qmx_pp_direct_standardization_handle_t** h) {
             // The ridge is set and the intercept flag 1 is left to the default. That intercept
             // accounts for the p + 1 in the block size, against p in the robust case below, which
             // turns it off.
             return qmx_domain_adaptation_direct_standardization_create(h, 1, 1e-3);
           },
           on_x_and_target(qmx_domain_adaptation_direct_standardization_fit),
           qmx_domain_adaptation_direct_standardization_transform, qmx_domain_adaptation_direct_standardization_destroy),
       p, 16 + 8 * (p + 1) * p},
      {"preprocessing.transfer.piecewise_direct_standardization", {{"window_size", 4}, {"fit_intercept", 0}},
       kWithTarget,
       typed<qmx_pp_piecewise_direct_standardization_handle_t>(
           [](qmx_pp_piecewise_direct_standardization_handle_t** h) {
             // Without an intercept, c is 0 in pds_block_bytes(). The ridge of 0.0 is the default
             // under test.
             return qmx_domain_adaptation_piecewise_direct_standardization_create(h, 4, 0, 0.0);
           },
           on_x_and_target(qmx_domain_adaptation_piecewise_direct_standardization_fit),
           qmx_domain_adaptation_piecewise_direct_standardization_transform,
           qmx_domain_adaptation_piecewise_direct_standardization_destroy),
       p, pds_block_bytes(p, 4, 0)},
      {"preprocessing.transfer.robust_direct_standardization",
       {{"ridge", 1e-2}, {"trim_quantile", 0.8}, {"max_iter", 2}, {"fit_intercept", 0}}, kWithTarget,
       typed<qmx_pp_robust_direct_standardization_handle_t>(
           [](qmx_pp_robust_direct_standardization_handle_t** h) {
             // The kernel takes its arguments in another order than the settings list them:
             // intercept flag, ridge, trim quantile, then iterations.
             return qmx_domain_adaptation_robust_direct_standardization_create(h, 0, 1e-2, 0.8, 2);
           },
           on_x_and_target(qmx_domain_adaptation_robust_direct_standardization_fit),
           qmx_domain_adaptation_robust_direct_standardization_transform,
           qmx_domain_adaptation_robust_direct_standardization_destroy),
       p, 16 + 8 * p * p},
      {"preprocessing.transfer.slope_bias", {}, kWithY, slope_bias_direct, p, 8 + 16 * p},
  };
  return cases;
}

// The training inputs the case takes.
fitted_test::Train inputs_of(const MethodCase& c) {
  const Data& d = train();
  // Positional, in the order of Train's fields: y has one column, no axis is given, and
  // target_rows keeps its -1, so the target has kRows rows. Train holds a reference and pointers,
  // which stay valid after the return because they lead into the static data.
  return {d.X, kRows, kCols, c.inputs == kWithY ? &d.y : nullptr, 1, nullptr,
          c.inputs == kWithTarget ? &d.target : nullptr};
}

// Returns a new estimator for each call, so a test may refit or damage it without touching the
// other cases.
estimator_test::EstimatorPtr fitted_case(const MethodCase& c) {
  auto est = make_estimator(c.id, c.settings);
  qmx_context_s ctx;
  EXPECT_EQ(fitted_test::fit(&ctx, est.get(), inputs_of(c)), QMX_STATUS_OK) << ctx.error;
  return est;
}

TEST(FittedSpectral, EqualTheirKernelBitForBit) {
  for (const MethodCase& c : method_cases()) {
    SCOPED_TRACE(c.id);
    const std::vector<double> expected = c.run();
    const auto est = fitted_case(c);
    // Fatal, because the expected output and the views below are sized by c.width.
    ASSERT_EQ(fitted_test::transform_cols(est.get()), c.width);
    std::vector<uint8_t> block;
    // A fatal check inside the helper ends only the helper. The block may then still be empty, and
    // the size check below fails as well.
    fitted_test::expect_same_transforms(est.get(), probe(), kProbeRows, kCols, expected, &block);
    EXPECT_EQ(static_cast<int64_t>(block.size()), c.block_bytes);

    // No rows: nothing to read or write, whatever the method (slope/bias would hand its
    // kernel empty columns, which it refuses).
    double untouched = -5.0;
    const qmx_matrix_view_t none_in = rowmajor(probe().data(), 0, kCols);
    // The view claims c.width columns over a single double, which is valid only because it has no
    // rows. A write to its first element would replace the -5.0.
    const qmx_matrix_view_t none_out = rowmajor(&untouched, 0, c.width);
    qmx_context_s ctx;
    EXPECT_EQ(qmx_estimator_transform(&ctx, est.get(), &none_in, &none_out), QMX_STATUS_OK) << ctx.error;
    EXPECT_EQ(untouched, -5.0);
  }
}

// Every allocation of a refit may fail in turn: each failure is 9 and leaves the previous
// fit in place (and, under the sanitizers, nothing leaks).
TEST(FittedSpectral, RefitsSurviveEachAllocationFailure) {
  for (const MethodCase& c : method_cases()) {
    SCOPED_TRACE(c.id);
    const auto est = fitted_case(c);
    // The reference state, taken before any allocation is made to fail.
    const std::vector<uint8_t> block = fitted_test::saved_block(est.get());
    qmx_status_t status = QMX_STATUS_OUT_OF_MEMORY;
    long n = 0;
    // Each round fails a later allocation, until n lies past the last one and the fit succeeds.
    // Starting from a status other than OK gets the loop going, and the cap of 5000 stops it if no
    // round ever succeeds.
    for (; status != QMX_STATUS_OK && n < 5000; ++n) {
      {
        // The inner scope confines the failure to the fit. The checks and saved_block() below
        // allocate memory themselves and must run after it has ended.
        qmx::testing::FailAllocation fail(n);
        status = fitted_test::fit(nullptr, est.get(), inputs_of(c));
      }
      ASSERT_TRUE(status == QMX_STATUS_OK || status == QMX_STATUS_OUT_OF_MEMORY) << "allocation " << n << ": " << status;
      // Holds for the successful round too: a refit on the same data has to give the same bytes as
      // the first fit.
      EXPECT_EQ(fitted_test::saved_block(est.get()), block) << "allocation " << n;
    }
    // Fails if the loop stopped at its cap rather than at a successful fit.
    EXPECT_EQ(status, QMX_STATUS_OK);
    // n also counts the final, successful round. A value of 1 would mean that the first round
    // already succeeded, so no failure was ever tried.
    EXPECT_GT(n, 1);
  }
}

// The same for an import of the exported estimator: each failure is 9, or 14 where a kernel's
// load answers its own 9 (every refusal of a load reads as a block that does not fit), and
// leaves no estimator behind.
TEST(FittedSpectral, ImportsSurviveEachAllocationFailure) {
  for (const MethodCase& c : method_cases()) {
    SCOPED_TRACE(c.id);
    const auto est = fitted_case(c);
    uint64_t size = 0;
    // The size is asked for first, so that the buffer can be allocated to fit; the export then
    // receives it as the capacity and writes it again.
    ASSERT_EQ(qmx_estimator_export_size(nullptr, est.get(), 0, &size), QMX_STATUS_OK);
    std::vector<uint8_t> bytes(size);
    ASSERT_EQ(qmx_estimator_export_to_buffer(nullptr, est.get(), 0, bytes.data(), size, &size), QMX_STATUS_OK);
    qmx_status_t status = QMX_STATUS_OUT_OF_MEMORY;
    long n = 0;
    for (; status != QMX_STATUS_OK && n < 5000; ++n) {
      // Reset to null in every round, so the check below sees only what this import left behind.
      qmx_estimator_s* back = nullptr;
      qmx_context_s ctx;
      {
        // As for the refits, the failure ends with this scope, before the checks and their
        // messages allocate.
        qmx::testing::FailAllocation fail(n);
        status = qmx_estimator_import_from_buffer(&ctx, bytes.data(), size, &back);
      }
      ASSERT_TRUE(status == QMX_STATUS_OK || status == QMX_STATUS_OUT_OF_MEMORY || status == QMX_STATUS_CORRUPT_BUFFER)
          << "allocation " << n << ": " << status;
      // Checked in both directions: success must return an estimator, and failure must leave the
      // pointer null.
      EXPECT_EQ(back != nullptr, status == QMX_STATUS_OK) << "allocation " << n;
      // Runs in the failed rounds too, so the loop relies on destroy accepting null.
      qmx_estimator_destroy(back);
    }
    // The loop also ends at its cap, so success has to be confirmed here.
    EXPECT_EQ(status, QMX_STATUS_OK);
  }
}

}  // namespace
