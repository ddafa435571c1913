// Running augmenters by id: the checks in their order, and every id against its typed create
// and apply on a generator made from the same seed.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "augmentation/aug_test_support.hpp"
#include "fixtures/augmenters_ref.hpp"
#include "support/alloc_failure.hpp"

namespace {

namespace F = fixtures::augmenters;
using aug_test::vec;
using View = qmx_matrix_view_t;

// The shape of the fixture spectra used for the comparison by id; ChecksInOrder works on its own 3
// x 4 buffers instead.
constexpr int64_t R = F::kRows;
constexpr int64_t C = F::kCols;
constexpr size_t N = static_cast<size_t>(R * C);
// Serves as a filler for outputs not yet written and as a parameter value that has to be refused.
const double kNaN = std::nan("");

// The typed calls of one id, on the given generator.
using Typed = std::function<qmx_status_t(qmx_rng_pcg64*, View X, View out)>;

// H is deduced from the apply and destroy pointers. Create has a type of its own because the
// lambdas take auto** and have no single signature to deduce from.
template <class H, class Create>
Typed typed(Create create, qmx_status_t (*apply)(H*, View, View), void (*destroy)(H*)) {
  return [=](qmx_rng_pcg64* g, View X, View out) {
    H* h = nullptr;
    qmx_status_t s = create(&h, g);
    if (s == QMX_STATUS_OK) s = apply(h, X, out);
    // Runs after a failed create or apply as well, so the handle is released on every path and the
    // first error is what the caller sees.
    destroy(h);
    return s;
  };
}

// Params and run state the same settings twice, once as a list of doubles and once as typed
// arguments. The two must be edited together, or the comparison fails for a reason that has
// nothing to do with the dispatcher.
struct IdCase {
  uint32_t id;
  std::vector<double> params;
  Typed run;
};

std::vector<IdCase> id_cases() {
  // Whole-number settings such as counts, widths and modes travel as doubles in the lists and as
  // integers in the typed calls. The batch effect's create has two further arguments, nullptr and
  // 0 here, with no place in its list, so by id it matches the call without them.
  return {
      {0,
       {0.05},
       typed([](auto** h, auto* g) { return qmx_augmentation_gaussian_noise_create(h, g, 0.05); },
             qmx_augmentation_gaussian_noise_apply, qmx_augmentation_gaussian_noise_destroy)},
      {1,
       {0.1},
       typed([](auto** h, auto* g) { return qmx_augmentation_multiplicative_noise_create(h, g, 0.1); },
             qmx_augmentation_multiplicative_noise_apply, qmx_augmentation_multiplicative_noise_destroy)},
      {2,
       {1, 4, -0.5, 0.5},
       typed([](auto** h, auto* g) { return qmx_augmentation_spike_noise_create(h, g, 1, 4, -0.5, 0.5); },
             qmx_augmentation_spike_noise_apply, qmx_augmentation_spike_noise_destroy)},
      {3,
       {0.01, 0.05},
       typed([](auto** h, auto* g) { return qmx_augmentation_hetero_noise_create(h, g, 0.01, 0.05); },
             qmx_augmentation_hetero_noise_apply, qmx_augmentation_hetero_noise_destroy)},
      {4,
       {-0.1, 0.1, -0.01, 0.01},
       typed([](auto** h, auto* g) { return qmx_augmentation_linear_drift_create(h, g, -0.1, 0.1, -0.01, 0.01); },
             qmx_augmentation_linear_drift_apply, qmx_augmentation_linear_drift_destroy)},
      {5,
       {0.1, 0.8},
       typed([](auto** h, auto* g) { return qmx_augmentation_path_length_create(h, g, 0.1, 0.8); },
             qmx_augmentation_path_length_apply, qmx_augmentation_path_length_destroy)},
      {6,
       {2, 3, 9, 0.7, 1.4, -0.2, 0.3},
       typed([](auto** h, auto* g) { return qmx_augmentation_band_perturb_create(h, g, 2, 3, 9, 0.7, 1.4, -0.2, 0.3); },
             qmx_augmentation_band_perturb_apply, qmx_augmentation_band_perturb_destroy)},
      {7,
       {1, 3, 2, 7, 1},
       typed([](auto** h, auto* g) { return qmx_augmentation_band_mask_create(h, g, 1, 3, 2, 7, 1); },
             qmx_augmentation_band_mask_apply, qmx_augmentation_band_mask_destroy)},
      {8,
       {0.2, 1},
       typed([](auto** h, auto* g) { return qmx_augmentation_channel_dropout_create(h, g, 0.2, 1); },
             qmx_augmentation_channel_dropout_apply, qmx_augmentation_channel_dropout_destroy)},
      {9,
       {0.5, 2.0, 7},
       typed([](auto** h, auto* g) { return qmx_augmentation_gauss_jitter_create(h, g, 0.5, 2.0, 7); },
             qmx_augmentation_gauss_jitter_apply, qmx_augmentation_gauss_jitter_destroy)},
      {10,
       {0.2, 1.0, 1.5, 7},
       typed([](auto** h, auto* g) { return qmx_augmentation_unsharp_mask_create(h, g, 0.2, 1.0, 1.5, 7); },
             qmx_augmentation_unsharp_mask_apply, qmx_augmentation_unsharp_mask_destroy)},
      {11,
       {3, 4, 12},
       typed([](auto** h, auto* g) { return qmx_augmentation_local_clip_create(h, g, 3, 4, 12); },
             qmx_augmentation_local_clip_apply, qmx_augmentation_local_clip_destroy)},
      {12,
       {1.0, 3.0},
       typed([](auto** h, auto* g) { return qmx_augmentation_rotate_translate_create(h, g, 1.0, 3.0); },
             qmx_augmentation_rotate_translate_apply, qmx_augmentation_rotate_translate_destroy)},
      {13,
       {1, -0.1, 0.1},
       typed([](auto** h, auto* g) { return qmx_augmentation_random_x_op_create(h, g, 1, -0.1, 0.1); },
             qmx_augmentation_random_x_op_apply, qmx_augmentation_random_x_op_destroy)},
      {14,
       {-0.1, 0.1, 0.9, 1.1},
       typed([](auto** h, auto* g) { return qmx_augmentation_scatter_sim_msc_create(h, g, -0.1, 0.1, 0.9, 1.1); },
             qmx_augmentation_scatter_sim_msc_apply, qmx_augmentation_scatter_sim_msc_destroy)},
      {15,
       {2, 3, 6, 0.1, 0.7, 0},
       typed([](auto** h, auto* g) { return qmx_augmentation_dead_band_create(h, g, 2, 3, 6, 0.1, 0.7, 0); },
             qmx_augmentation_dead_band_apply, qmx_augmentation_dead_band_destroy)},
      {16,
       {0.05, 0.1, 0.2, 1},
       typed(
           [](auto** h, auto* g) { return qmx_augmentation_batch_effect_create(h, g, 0.05, 0.1, 0.2, 1, nullptr, 0); },
           qmx_augmentation_batch_effect_apply, qmx_augmentation_batch_effect_destroy)},
      {17,
       {},
       typed([](auto** h, auto* g) { return qmx_augmentation_spline_smoothing_create(h, g); },
             qmx_augmentation_spline_smoothing_apply, qmx_augmentation_spline_smoothing_destroy)},
      {18,
       {3, 0.25, -0.5, 0.5},
       typed([](auto** h, auto* g) { return qmx_augmentation_spline_x_perturbations_create(h, g, 3, 0.25, -0.5, 0.5); },
             qmx_augmentation_spline_x_perturbations_apply, qmx_augmentation_spline_x_perturbations_destroy)},
      {19,
       {7, 0.05},
       typed([](auto** h, auto* g) { return qmx_augmentation_spline_y_perturbations_create(h, g, 7, 0.05); },
             qmx_augmentation_spline_y_perturbations_apply, qmx_augmentation_spline_y_perturbations_destroy)},
      {20,
       {6, 0},
       typed([](auto** h, auto* g) { return qmx_augmentation_spline_x_simplification_create(h, g, 6, 0); },
             qmx_augmentation_spline_x_simplification_apply, qmx_augmentation_spline_x_simplification_destroy)},
      {21,
       {9, 1},
       typed([](auto** h, auto* g) { return qmx_augmentation_spline_curve_simplification_create(h, g, 9, 1); },
             qmx_augmentation_spline_curve_simplification_apply, qmx_augmentation_spline_curve_simplification_destroy)},
  };
}

qmx_status_t run(uint32_t id, const std::vector<double>& params, uint64_t seed, std::vector<double>& X,
                 std::vector<double>* out) {
  // Filled with NaN first, so an element the augmenter failed to write shows up: NaN equals
  // nothing, not even the NaN of another run.
  out->assign(X.size(), kNaN);
  // An empty list is passed as a null pointer with count 0, which the dispatcher must accept for
  // an id without parameters, such as 17.
  return qmx_augmentation_run(id, params.empty() ? nullptr : params.data(), static_cast<int32_t>(params.size()), seed,
                              aug_test::view(X, R, C), aug_test::view(*out, R, C));
}

TEST(AugmentationRun, EveryIdEqualsItsTypedCalls) {
  std::vector<double> X = vec(F::kX, N);
  const std::vector<IdCase> cases = id_cases();
  // Ids 0 to 21. A newly added augmenter needs a row in id_cases and a new count here.
  ASSERT_EQ(cases.size(), 22u);
  for (const IdCase& c : cases) {
    SCOPED_TRACE("id " + std::to_string(c.id));
    std::vector<double> by_id, again, other_seed, expected(N);
    ASSERT_EQ(run(c.id, c.params, 77, X, &by_id), QMX_STATUS_OK);
    // A generator made from the same seed, 77, that run passed by number. Matching bits then mean
    // that the dispatcher seeds its own generator the same way and draws nothing from it before
    // the augmenter does.
    qmx_rng_pcg64* g = nullptr;
    ASSERT_EQ(qmx_rng_pcg64_create(77, &g), QMX_STATUS_OK);
    ASSERT_EQ(c.run(g, aug_test::view(X, R, C), aug_test::view(expected, R, C)), QMX_STATUS_OK);
    qmx_rng_pcg64_destroy(g);
    aug_test::expect_bits(by_id, expected.data(), N, "typed");
    // The output depends only on the arguments; the seed changes it, except for the two that
    // draw nothing (smoothing, uniform simplification).
    ASSERT_EQ(run(c.id, c.params, 77, X, &again), QMX_STATUS_OK);
    // Two calls with equal arguments must agree exactly, so no generator state may survive from
    // one call to the next.
    EXPECT_EQ(again, by_id);
    ASSERT_EQ(run(c.id, c.params, 78, X, &other_seed), QMX_STATUS_OK);
    // Checks both directions: ids 17 and 21 must give equal output for seeds 77 and 78, and the
    // other twenty must not. Id 20 also simplifies, but with its second parameter 0 it draws,
    // unlike id 21 with 1.
    EXPECT_EQ(other_seed == by_id, c.id == 17 || c.id == 21);
    // The input buffer is reused for all ids, so a call that modified it would also spoil the
    // cases that follow.
    EXPECT_EQ(X, vec(F::kX, N));
  }
}

TEST(AugmentationRun, ChecksInOrder) {
  // The -1 in out marks elements not written. The second pair holds three values for the
  // one-column call at the end.
  std::vector<double> x(12, 1.0), out(12, -1.0), x1(3, 1.0), out1(3, -1.0);
  const View xv = aug_test::view(x, 3, 4);
  const View ov = aug_test::view(out, 3, 4);
  const double spike[] = {3.0, 5.0, 0.0, 1.0};
  // Spoil receives copies of the good views and breaks one or two of their fields. Null_params
  // passes a null pointer while the count still comes from params, so the count and the pointer
  // can be wrong independently.
  struct Case {
    const char* what;
    uint32_t method;
    std::vector<double> params;
    bool null_params;
    std::function<void(View& X, View& out)> spoil;
    qmx_status_t expected;
  };
  const auto none = [](View&, View&) {};
  const std::vector<double> sp(spike, spike + 4);
  // Cases with two faults fix the order of the checks, as the status tells which came first: count
  // before null params, null data before type, type before shape, shape before layout, layout
  // before aliasing. The last rows test parameter values: a whole-number setting may be neither
  // fractional, like 1.5, nor outside int32, like 2147483648, which is one above its maximum.
  const Case cases[] = {
      {"method 22", 22, sp, false, none, QMX_STATUS_INVALID_ARGUMENT},
      {"method 4294967295", 0xFFFFFFFFu, {0.1}, false, none, QMX_STATUS_INVALID_ARGUMENT},
      {"count 3 for spike noise", 2, {3.0, 5.0, 0.0}, false, none, QMX_STATUS_INVALID_ARGUMENT},
      {"count before a null params", 2, {3.0, 5.0, 0.0}, true, none, QMX_STATUS_INVALID_ARGUMENT},
      {"null params with a count", 2, sp, true, none, QMX_STATUS_NULL_POINTER},
      {"no parameters and null params", 17, {}, true, none, QMX_STATUS_OK},
      {"null X data", 2, sp, false, [](View& X, View&) { X.data = nullptr; }, QMX_STATUS_NULL_POINTER},
      {"null out data of an empty view", 2, sp, false,
       [](View&, View& o) {
         // A null pointer is refused even with zero rows, so an empty view does not excuse missing
         // data.
         o.data = nullptr;
         o.rows = 0;
       },
       QMX_STATUS_NULL_POINTER},
      {"null data before the type", 2, sp, false,
       [](View& X, View& o) {
         // Two faults in different views: the type of X is wrong and out has no data. The null
         // pointer is reported, so both data pointers are tested before either type.
         X.dtype = QMX_DTYPE_F32;
         o.data = nullptr;
       },
       QMX_STATUS_NULL_POINTER},
      {"X F32", 2, sp, false, [](View& X, View&) { X.dtype = QMX_DTYPE_F32; }, QMX_STATUS_DTYPE_MISMATCH},
      {"out of type 0", 2, sp, false, [](View&, View& o) { o.dtype = QMX_DTYPE_UNKNOWN; }, QMX_STATUS_DTYPE_MISMATCH},
      {"type before shape", 2, sp, false,
       [](View& X, View& o) {
         X.rows = 0;
         o.dtype = QMX_DTYPE_F32;
       },
       QMX_STATUS_DTYPE_MISMATCH},
      {"X without rows, data present", 2, sp, false,
       [](View& X, View& o) {
         // Both views lose their rows, so they still agree with each other and emptiness is the
         // fault. The dispatcher refuses it, whereas the kernels in bands_test.cpp accept an empty
         // matrix and return OK.
         X.rows = 0;
         o.rows = 0;
       },
       QMX_STATUS_SHAPE_MISMATCH},
      {"X without columns", 2, sp, false,
       [](View& X, View& o) {
         X.cols = 0;
         o.cols = 0;
       },
       QMX_STATUS_SHAPE_MISMATCH},
      {"out rows differ", 2, sp, false, [](View&, View& o) { o.rows = 2; }, QMX_STATUS_SHAPE_MISMATCH},
      {"out columns differ", 2, sp, false,
       [](View&, View& o) {
         // The row stride is lowered along with the columns, so out remains a contiguous 3 x 3
         // view and the difference in shape is its one fault.
         o.cols = 3;
         o.row_stride = 3;
       },
       QMX_STATUS_SHAPE_MISMATCH},
      {"shape before layout", 2, sp, false,
       [](View& X, View& o) {
         // X has a bad column stride and out a wrong row count. The shape error wins, so the
         // strides are looked at after the shapes agree.
         X.col_stride = 2;
         o.rows = 2;
       },
       QMX_STATUS_SHAPE_MISMATCH},
      {"X column stride 2", 2, sp, false, [](View& X, View&) { X.col_stride = 2; }, QMX_STATUS_STRIDE_INVALID},
      {"out row stride 5", 2, sp, false, [](View&, View& o) { o.row_stride = 5; }, QMX_STATUS_STRIDE_INVALID},
      {"two columns, row stride 3", 2, sp, false,
       [](View& X, View& o) {
         // Both views get two columns to keep the shapes equal. Out has the matching row stride 2,
         // while X steps 3 values per row and leaves a gap of one, so X alone breaks the rule that
         // rows lie directly one after another.
         X.cols = 2;
         o.cols = 2;
         X.row_stride = 3;
         o.row_stride = 2;
       },
       QMX_STATUS_STRIDE_INVALID},
      {"layout before aliasing", 2, sp, false,
       [](View& X, View& o) {
         // Out shares the data of X and also has row stride 5 for 4 columns. The stride error is
         // expected, where sharing alone, as in the later case, gives an invalid argument.
         o.data = X.data;
         o.row_stride = 5;
       },
       QMX_STATUS_STRIDE_INVALID},
      {"out is X", 2, sp, false, [](View& X, View& o) { o.data = X.data; }, QMX_STATUS_INVALID_ARGUMENT},
      {"NaN at a real position", 2, {3.0, 5.0, kNaN, 1.0}, false, none, QMX_STATUS_INVALID_ARGUMENT},
      {"infinity", 0, {INFINITY}, false, none, QMX_STATUS_INVALID_ARGUMENT},
      {"spike (1.5, 5, 0, 1)", 2, {1.5, 5.0, 0.0, 1.0}, false, none, QMX_STATUS_INVALID_ARGUMENT},
      {"spike (2^31, 2^31, 0, 1)", 2, {2147483648.0, 2147483648.0, 0.0, 1.0}, false, none, QMX_STATUS_INVALID_ARGUMENT},
      {"spike below int32", 2, {-2147483649.0, 5.0, 0.0, 1.0}, false, none, QMX_STATUS_INVALID_ARGUMENT},
      {"spike (3, 5, 0, 1)", 2, sp, false, none, QMX_STATUS_OK},
      {"the create's own test: negative sigma", 0, {-1.0}, false, none, QMX_STATUS_INVALID_ARGUMENT},
      {"the apply's own refusal: more points than columns", 20, {5.0, 0.0}, false, none, QMX_STATUS_INVALID_ARGUMENT},
  };
  for (const Case& c : cases) {
    // New copies for each case, so the changes made by one spoil function do not reach the next.
    View X = xv, o = ov;
    c.spoil(X, o);
    // Needed before each call, since the cases that succeed write to out and would leave their
    // results behind for the check below.
    std::fill(out.begin(), out.end(), -1.0);
    const qmx_status_t s = qmx_augmentation_run(c.method, c.null_params ? nullptr : c.params.data(),
                                                static_cast<int32_t>(c.params.size()), 5, X, o);
    EXPECT_EQ(s, c.expected) << c.what;
    // The two cases with "own" in their label are refused inside the typed create or apply, and
    // nothing is asserted about out for them. The test depends on the label text: a new label that
    // contains those letters loses the check.
    if (c.expected != QMX_STATUS_OK && std::string(c.what).find("own") == std::string::npos) {
      EXPECT_EQ(out, std::vector<double>(12, -1.0)) << c.what << ": out untouched";
    }
  }
  // One column with row stride 1 is contiguous.
  const double sigma = 0.1;
  // With one column the row stride equals the number of columns, 1, so the layout rule holds. A
  // single parameter is passed by address with count 1.
  EXPECT_EQ(qmx_augmentation_run(0, &sigma, 1, 5, aug_test::view(x1, 3, 1), aug_test::view(out1, 3, 1)), QMX_STATUS_OK);
}

TEST(AugmentationRun, GeneratorFailureIsReported) {
  // Both buffers are built before the forced failure below starts, or their own allocations would
  // meet it.
  std::vector<double> x(12, 1.0), out(12, -1.0);
  const double sigma = 0.1;
  // Stays in force until the end of the test. The arguments of the call are valid, so the one way
  // left to fail is memory, and it has to come back as a status and not as an exception.
  qmx::testing::FailAllocation fail(0);
  EXPECT_EQ(qmx_augmentation_run(0, &sigma, 1, 5, aug_test::view(x, 3, 4), aug_test::view(out, 3, 4)),
            QMX_STATUS_OUT_OF_MEMORY);
}

}  // namespace
