// The estimator C interface: creation, fitting with the previous adapter kept on failure,
// the guards in front of every operation (driven past the role test by a probe adapter),
// the queries, the parameter copy and the procedure run; every row with a null context, and
// fitted estimators shared by several threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/method_result.hpp"
#include "estimator/estimator.hpp"
#include "estimator_support.hpp"
#include "qmxe_cases.hpp"
#include "serve_support.hpp"
#include "support/alloc_failure.hpp"
#include "virazo/estimator.h"
#include "virazo/method_result.h"

namespace {

using estimator_test::EstimatorPtr;
using estimator_test::fit_on;
using estimator_test::index_of;
using estimator_test::make_estimator;
using estimator_test::make_params;
using estimator_test::rowmajor;
using estimator_test::serve;
using estimator_test::spectra;
using qmx::estimator::Adapter;
using qmx::estimator::FitInputs;
using qmx::estimator::Params;
using qmx::estimator::StateBlock;

constexpr const char* kSnv = "preprocessing.scatter.snv";
constexpr const char* kSavgol = "preprocessing.derivatives.savitzky_golay";
constexpr const char* kCrop = "preprocessing.resampling.crop";
// Expected both when the method lacks the operation's role and when it has the role but its
// adapter does not announce the capability, so the text alone does not tell the two refusals
// apart.
constexpr const char* kRoleMessage = "operation is not part of this method's role interfaces";
// Covers a wrong column count of X and a wrong row count of the output. A wrong width, dtype or
// stride of the output matrix has the separate text below.
constexpr const char* kShapeMessage = "X or output shape does not match the fitted estimator";
constexpr const char* kOutputMessage = "output view does not match the operation's output shape";

// A non-null address that is only ever compared, never dereferenced. An out-pointer preset to it
// proves that the call itself wrote null, which a variable starting at null could not show.
auto* const kSentinel = reinterpret_cast<qmx_estimator_s*>(uintptr_t{0x1234});

// ---- Creation ------------------------------------------------------------------------

TEST(EstimatorCreate, Refusals) {
  // Two parameter sets for the table: one belongs to a different method than the id it is passed
  // with, the other sets 'start' but leaves 'end' unset. They must outlive the table, which keeps
  // raw pointers to them.
  const auto other = make_params("preprocessing.scatter.robust_snv");
  const auto crop_unset = make_params(kCrop, {{"start", 3}});
  struct Case {
    const char* what;
    const char* id;
    const qmx_params_s* params;
    // False passes a null out-pointer, in which case there is nothing to check for clearing.
    bool out;
    qmx_status_t status;
    const char* message;
  } cases[] = {
      {"params for another method", kSnv, other.get(), true, QMX_STATUS_INVALID_ARGUMENT,
       "params were created for another method"},
      {"unknown id", "nope", nullptr, true, QMX_STATUS_INVALID_ARGUMENT, "unknown method 'nope'"},
      {"prefix of an id", "preprocessing.scatter.sn", nullptr, true, QMX_STATUS_INVALID_ARGUMENT,
       "unknown method 'preprocessing.scatter.sn'"},
      {"procedure", "splitters.kennard_stone", nullptr, true, QMX_STATUS_INVALID_ARGUMENT,
       "method is a procedure, not an estimator 'splitters.kennard_stone'"},
      {"required parameter unset (defaults)", kCrop, nullptr, true, QMX_STATUS_INVALID_ARGUMENT,
       "missing required parameter 'start'"},
      {"required parameter unset (caller's set)", kCrop, crop_unset.get(), true, QMX_STATUS_INVALID_ARGUMENT,
       "missing required parameter 'end'"},
      // A valid out-pointer is cleared even when the id is missing.
      {"null id", nullptr, nullptr, true, QMX_STATUS_NULL_POINTER, "null pointer in qmx_estimator_create"},
      {"null out", kSnv, nullptr, false, QMX_STATUS_NULL_POINTER, "null pointer in qmx_estimator_create"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new context for each row, so the message compared below cannot be one left behind by an
    // earlier row.
    qmx_context_s ctx;
    qmx_estimator_s* est = kSentinel;
    EXPECT_EQ(qmx_estimator_create(&ctx, c.id, c.params, c.out ? &est : nullptr), c.status);
    EXPECT_STREQ(ctx.error, c.message);
    if (c.out) {
      EXPECT_EQ(est, nullptr);
    }
  }
}

// Creation takes its own copy of the parameters: 7 is set before the call and 9 after it, and the
// estimator must still read 7. A new estimator also has no adapter to ask, so its capabilities
// read as 0.
TEST(EstimatorCreate, UnfittedWithItsOwnParameters) {
  auto params = make_params(kSavgol, {{"window_length", 7}});
  qmx_estimator_s* raw = nullptr;
  ASSERT_EQ(qmx_estimator_create(nullptr, kSavgol, params.get(), &raw), QMX_STATUS_OK);
  const EstimatorPtr est(raw);
  // Later changes to the caller's set do not reach the estimator.
  ASSERT_EQ(qmx_params_set_int(params.get(), "window_length", 9), QMX_STATUS_OK);
  // Starts at a value the call does not return here, so reading 0 afterwards proves that the call
  // wrote it. The index and the capabilities below are preset for the same reason.
  int32_t fitted = -1;
  ASSERT_EQ(qmx_estimator_is_fitted(est.get(), &fitted), QMX_STATUS_OK);
  EXPECT_EQ(fitted, 0);
  EXPECT_EQ(est->params.get_int("window_length"), 7);
  int32_t index = -1;
  uint64_t caps = 99;
  ASSERT_EQ(qmx_estimator_info(est.get(), &index, &caps), QMX_STATUS_OK);
  EXPECT_EQ(index, index_of(kSavgol));
  EXPECT_EQ(caps, 0u);
}

// The allocation failure lives in an inner block, so it has ended before the expectations run;
// those may allocate themselves. For the same reason the status is stored in a variable declared
// outside the block.
TEST(EstimatorCreate, OutOfMemoryLeavesOutNull) {
  qmx_context_s ctx;
  qmx_estimator_s* est = kSentinel;
  qmx_status_t status;
  {
    qmx::testing::FailAllocation fail;
    status = qmx_estimator_create(&ctx, kSnv, nullptr, &est);
  }
  EXPECT_EQ(status, QMX_STATUS_OUT_OF_MEMORY);
  EXPECT_STREQ(ctx.error, "out of memory");
  EXPECT_EQ(est, nullptr);
}

TEST(EstimatorDestroy, AcceptsNull) { qmx_estimator_destroy(nullptr); }

// ---- Fitting -------------------------------------------------------------------------

std::vector<double> transform_all(const qmx_estimator_s* est, const std::vector<double>& X, int64_t rows,
                                  int64_t cols) {
  // Serves as the before and after picture in the refit test. The output width comes from the
  // fitted estimator, because a transform may return fewer columns than it takes: a crop fitted on
  // 100 columns does. The buffer is then sized rows * out_cols.
  int64_t out_cols = 0;
  EXPECT_EQ(qmx_estimator_transform_cols(est, &out_cols), QMX_STATUS_OK);
  std::vector<double> out(static_cast<size_t>(rows * out_cols));
  const qmx_matrix_view_t x = rowmajor(X.data(), rows, cols);
  const qmx_matrix_view_t o = rowmajor(out.data(), rows, out_cols);
  EXPECT_EQ(qmx_estimator_transform(nullptr, est, &x, &o), QMX_STATUS_OK);
  return out;
}

// Both pointers are null in the first call, and the message names the estimator, so the estimator
// is tested before the input record.
TEST(EstimatorFit, NullEstimatorAndRecord) {
  qmx_context_s ctx;
  EXPECT_EQ(qmx_estimator_fit(&ctx, nullptr, nullptr), QMX_STATUS_NULL_POINTER);
  EXPECT_STREQ(ctx.error, "estimator is NULL");
  const EstimatorPtr est = make_estimator(kSnv);
  EXPECT_EQ(qmx_estimator_fit(&ctx, est.get(), nullptr), QMX_STATUS_NULL_POINTER);
  EXPECT_STREQ(ctx.error, "fit inputs are NULL");
}

// Each refit fails in another place; the estimator keeps its previous adapter and answers
// exactly as before.
TEST(EstimatorFit, FailedRefitKeepsThePreviousAdapter) {
  const std::vector<double> X100 = spectra(4, 100);
  // Five columns are too few for the crop row below, which starts at column 10, so its refit has
  // no column left to output.
  const std::vector<double> X5 = spectra(4, 5);
  const int64_t labels[4] = {0, 1, 0, 1};
  struct Case {
    const char* what;
    const char* id;
    estimator_test::Settings settings;
    qmx_status_t status;
    const char* message;
  } cases[] = {
      {"labels given to a method that does not use them", kSavgol, {}, QMX_STATUS_INVALID_ARGUMENT,
       "fit input is not used by this method 'labels'"},
      {"crop refit on too few columns", kCrop, {{"start", 10}, {"end", -1}}, QMX_STATUS_INVALID_ARGUMENT,
       "transformer produces no output column for this input width"},
      {"out of memory", kSnv, {}, QMX_STATUS_OUT_OF_MEMORY, "out of memory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const EstimatorPtr est = make_estimator(c.id, c.settings);
    qmx_context_s ctx;
    // The first fit has to succeed, because the test is about what survives the second one. The
    // output and the adapter's address are recorded here and compared after the failure.
    ASSERT_EQ(fit_on(&ctx, est.get(), X100, 4, 100), QMX_STATUS_OK);
    const std::vector<double> before = transform_all(est.get(), X100, 4, 100);
    const Adapter* adapter = est->adapter.get();

    qmx_status_t status;
    // The row decides how the refit is made to fail. The out-of-memory row repeats the data that
    // fitted a moment ago, so only the allocation can be at fault. The Savitzky-Golay row passes
    // valid X plus labels, and the crop row passes the narrow matrix.
    if (c.status == QMX_STATUS_OUT_OF_MEMORY) {
      qmx::testing::FailAllocation fail;
      status = fit_on(&ctx, est.get(), X100, 4, 100);
    } else if (std::strcmp(c.id, kSavgol) == 0) {
      const qmx_matrix_view_t x = rowmajor(X100.data(), 4, 100);
      qmx_fit_inputs_v1_t in = estimator_test::inputs_for(&x);
      in.labels = labels;
      in.n_labels = 4;
      status = qmx_estimator_fit(&ctx, est.get(), &in);
    } else {
      status = fit_on(&ctx, est.get(), X5, 4, 5);
    }
    EXPECT_EQ(status, c.status);
    EXPECT_STREQ(ctx.error, c.message);

    // The failed refit must leave no trace: the flag stays 1, the adapter is the same object, and
    // the input width is still 100, not the 5 columns of the crop row's second attempt.
    int32_t fitted = 0;
    ASSERT_EQ(qmx_estimator_is_fitted(est.get(), &fitted), QMX_STATUS_OK);
    EXPECT_EQ(fitted, 1);
    EXPECT_EQ(est->adapter.get(), adapter);
    int64_t n_in = 0;
    ASSERT_EQ(qmx_estimator_n_features_in(est.get(), &n_in), QMX_STATUS_OK);
    EXPECT_EQ(n_in, 100);
    const std::vector<double> after = transform_all(est.get(), X100, 4, 100);
    ASSERT_EQ(after.size(), before.size());
    // Compares bytes, not values, so the outputs must agree to the last bit. Unlike ==, this also
    // tells 0.0 from -0.0 and accepts identical NaNs.
    EXPECT_EQ(std::memcmp(after.data(), before.data(), after.size() * sizeof(double)), 0);
  }
}

// The two fits differ in width, 20 and then 30 columns, so an answer of 30 can only come from the
// second one.
TEST(EstimatorFit, SuccessfulRefitReplacesTheAdapter) {
  const EstimatorPtr est = make_estimator(kSnv);
  ASSERT_EQ(fit_on(nullptr, est.get(), spectra(3, 20), 3, 20), QMX_STATUS_OK);
  ASSERT_EQ(fit_on(nullptr, est.get(), spectra(3, 30), 3, 30), QMX_STATUS_OK);
  int64_t n_in = 0;
  ASSERT_EQ(qmx_estimator_n_features_in(est.get(), &n_in), QMX_STATUS_OK);
  EXPECT_EQ(n_in, 30);
}

// ---- Operations on a real transform --------------------------------------------------

TEST(EstimatorOperations, OnAPreprocessingMethod) {
  const std::vector<double> X = spectra(3, 20);
  std::vector<double> out(60);
  std::vector<float> out32(60);
  const qmx_matrix_view_t x = rowmajor(X.data(), 3, 20);
  const qmx_matrix_view_t o = rowmajor(out.data(), 3, 20);
  // Same shape and contiguous layout as the output above, with only the element type changed, so
  // the refusal below can have no other cause than the dtype.
  const qmx_matrix_view_t o32{out32.data(), 3, 20, 20, 1, QMX_DTYPE_F32, 0};
  const EstimatorPtr est = make_estimator(kSnv);
  qmx_context_s ctx;

  EXPECT_EQ(qmx_estimator_transform(&ctx, est.get(), &x, &o), QMX_STATUS_NOT_FITTED);
  EXPECT_STREQ(ctx.error, "estimator is not fitted");
  ASSERT_EQ(fit_on(&ctx, est.get(), X, 3, 20), QMX_STATUS_OK);

  // The role test comes before X is looked at, but after the output pointer.
  EXPECT_EQ(qmx_estimator_predict(&ctx, est.get(), nullptr, &o), QMX_STATUS_UNSUPPORTED);
  EXPECT_STREQ(ctx.error, kRoleMessage);
  EXPECT_EQ(qmx_estimator_predict(&ctx, est.get(), &x, nullptr), QMX_STATUS_NULL_POINTER);
  EXPECT_STREQ(ctx.error, "output view is NULL");
  EXPECT_EQ(qmx_estimator_transform(&ctx, est.get(), &x, &o32), QMX_STATUS_SHAPE_MISMATCH);
  EXPECT_STREQ(ctx.error, kOutputMessage);

  int64_t value = 0;
  // A method that only transforms answers this query with 0 outputs and status OK, not with a
  // refusal.
  EXPECT_EQ(qmx_estimator_n_outputs(est.get(), &value), QMX_STATUS_OK);
  EXPECT_EQ(value, 0);
  EXPECT_EQ(qmx_estimator_transform_cols(est.get(), &value), QMX_STATUS_OK);
  EXPECT_EQ(value, 20);
  int32_t index = 0;
  uint64_t caps = 0;
  ASSERT_EQ(qmx_estimator_info(est.get(), &index, &caps), QMX_STATUS_OK);
  // 129 is 128 + 1, where 1 is the bit the transform rows of kOps require.
  EXPECT_EQ(caps, 129u);
  int32_t rows_kept = -1;
  EXPECT_EQ(qmx_estimator_contains_training_rows(est.get(), &rows_kept), QMX_STATUS_OK);
  EXPECT_EQ(rows_kept, 0);
  // Preset to a junk address to show that the refused query still clears the pointer. The two list
  // queries below behave differently: they are refused before count is written, so it stays -1.
  const qmx_method_result_s* result = reinterpret_cast<const qmx_method_result_s*>(uintptr_t{1});
  EXPECT_EQ(qmx_estimator_fit_result(est.get(), &result), QMX_STATUS_UNSUPPORTED);
  EXPECT_EQ(result, nullptr);
  int64_t count = -1;
  EXPECT_EQ(qmx_estimator_classes(est.get(), nullptr, 0, &count), QMX_STATUS_UNSUPPORTED);
  EXPECT_EQ(qmx_estimator_selected_indices(est.get(), nullptr, 0, &count), QMX_STATUS_UNSUPPORTED);
  EXPECT_EQ(count, -1);
  EXPECT_EQ(qmx_estimator_transform(&ctx, est.get(), &x, &o), QMX_STATUS_OK);
}

// ---- The guards, driven by a probe adapter -------------------------------------------

// Announces what a test asks for and records what reaches it. Its operations write 1.0 or
// flags of 1 and answer `status` with a message.
class Probe final : public Adapter {
 public:
  // The knobs a test turns before calling the C interface. The result pointer is borrowed, so
  // whoever sets it keeps the object alive.
  uint64_t caps = 0;
  qmx_status_t status = QMX_STATUS_OK;
  // Returned for both the classes and the selected indices, so one pair of expected values, 4 and
  // 7, serves both queries. Setting the flag below to false makes both return null instead.
  std::vector<int64_t> class_list{4, 7};
  bool lists = true;
  qmx_method_result_s* result = nullptr;
  // Mutable because the operations that count themselves are const. A count of 0 after a refused
  // call proves that the guards stopped it before the adapter.
  mutable int calls = 0;

  uint64_t capabilities() const override { return caps; }
  qmx_status_t fit(qmx_context_s*, const Params&, const FitInputs&) override { return QMX_STATUS_OK; }
  // The fixed shape of the probe is 3 input columns, 2 outputs and 4 transform columns. The widths
  // in kOps and the matrices in the guard tests are built to match, so changing a number here
  // means changing them too.
  int64_t n_features_in() const override { return 3; }
  int64_t n_outputs() const override { return 2; }
  int64_t transform_cols() const override { return 4; }
  qmx_status_t transform(qmx_context_s* ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t& out) const override {
    return write(ctx, X, out);
  }
  qmx_status_t predict(qmx_context_s* ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t& out) const override {
    return write(ctx, X, out);
  }
  qmx_status_t decision_function(qmx_context_s* ctx, const qmx_matrix_view_t& X,
                                 const qmx_matrix_view_t& out) const override {
    return write(ctx, X, out);
  }
  qmx_status_t predict_proba(qmx_context_s* ctx, const qmx_matrix_view_t& X,
                             const qmx_matrix_view_t& out) const override {
    return write(ctx, X, out);
  }
  qmx_status_t predict_labels(qmx_context_s* ctx, const qmx_matrix_view_t& X, int64_t* labels,
                              const char*) const override {
    // Writes one entry per row of X and does not know the length of the buffer, so it relies on
    // the guard that compares that length with X.rows.
    for (int64_t i = 0; i < X.rows; ++i) labels[i] = 1;
    return answer(ctx);
  }
  qmx_status_t apply_mask(qmx_context_s* ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t*,
                          uint8_t* mask) const override {
    for (int64_t i = 0; i < X.rows; ++i) mask[i] = 1;
    return answer(ctx);
  }
  const std::vector<int64_t>* classes() const override { return lists ? &class_list : nullptr; }
  const std::vector<int64_t>* selected_indices() const override { return lists ? &class_list : nullptr; }
  const qmx_method_result_s* fit_result() const override { return result; }
  qmx_status_t save_state(qmx_context_s*, std::vector<StateBlock>&) const override { return QMX_STATUS_OK; }
  qmx_status_t load_state(qmx_context_s*, const Params&, const std::vector<StateBlock>&) override {
    return QMX_STATUS_OK;
  }
  qmx_status_t check_params(qmx_context_s*, const Params&) const override { return QMX_STATUS_OK; }

 private:
  // The common end of every probe operation. It counts the call, and sets a message only for a
  // failing status, so a successful call leaves the context's error as it was.
  qmx_status_t answer(qmx_context_s* ctx) const {
    ++calls;
    if (status != QMX_STATUS_OK) qmx::estimator::set_error(ctx, "probe refused");
    return status;
  }
  qmx_status_t write(qmx_context_s* ctx, const qmx_matrix_view_t&, const qmx_matrix_view_t& out) const {
    // Treats the output as doubles without looking at its dtype, so it depends on the guards
    // having refused F32 buffers. Element (i, j) lies at i * row_stride + j * col_stride: with
    // strides 4 and 1, element (1, 2) is d[6].
    auto* d = static_cast<double*>(out.data);
    for (int64_t i = 0; i < out.rows; ++i) {
      for (int64_t j = 0; j < out.cols; ++j) d[i * out.row_stride + j * out.col_stride] = 1.0;
    }
    return answer(ctx);
  }
};

// A fitted estimator of the row `method_id` whose adapter is a probe.
struct Probed {
  // A second pointer to the adapter that est owns, kept so tests can change the probe and read its
  // counter. It is declared before est because members are initialised in declaration order and
  // est's constructor takes it. It is valid as long as est is.
  Probe* probe;
  qmx_estimator_s est;

  // Builds the estimator directly, without the C interface, so any method row can be paired with a
  // probe and no real fit runs. The default mask sets the 16 lowest capability bits, so that only
  // the role decides unless a test passes fewer.
  explicit Probed(const char* method_id, uint64_t caps = 0xFFFF)
      : probe(new Probe),
        est(index_of(method_id), Params(qmx::estimator::kMethods[index_of(method_id)]),
            std::unique_ptr<Adapter>(probe)) {
    probe->caps = caps;
    // No fit has been run, so the flag is set by hand. Tests that need an unfitted estimator put
    // it back to 0 while the probe stays attached.
    est.fitted = 1;
  }
};

enum class Op { kTransform, kPredict, kDecision, kProba, kLabels, kMask };

struct OpInfo {
  Op op;
  const char* name;
  const char* row;        // a method playing the operation's role
  const char* other_row;  // one that does not
  // The single bit the adapter must announce for this operation. The guard test clears just this
  // bit to get a method with the right role but without the capability.
  uint64_t capability;
  int64_t width;  // output columns the probe promises; 0 for the per-row outputs
};

// Transform is listed twice because both a transformer and a selector may perform it. The widths
// repeat what the probe reports: 4 from transform_cols for the transforms, 2 from n_outputs for
// the matrix outputs of the models.
constexpr OpInfo kOps[] = {
    {Op::kTransform, "transform", kSnv, "models.ensembles.bagging_pls", 1, 4},
    {Op::kTransform, "transform (selector)", "filters.variance", "models.classification.pls_lda", 1, 4},
    {Op::kPredict, "predict", "models.ensembles.bagging_pls", kSnv, 2, 2},
    {Op::kDecision, "decision_function", "models.classification.pls_lda", "models.ensembles.bagging_pls", 8, 2},
    {Op::kProba, "predict_proba", "models.classification.pls_lda", kSnv, 4, 2},
    {Op::kLabels, "predict_labels", "models.classification.pls_qda", "filters.variance", 16, 0},
    {Op::kMask, "apply_mask", "filters.x_outlier", "models.classification.pls_lda", 64, 0},
};

// The operation with an output matrix `out`; the per-row operations write into buffers of
// their own with out->rows entries (null when `out` is).
qmx_status_t call(Op op, qmx_context_s* ctx, const qmx_estimator_s* est, const qmx_matrix_view_t* X,
                  const qmx_matrix_view_t* out) {
  // Eight entries cover the views used here, which have at most 3 rows. The contents are
  // discarded, as callers look only at the status, the message and the probe's counter.
  int64_t labels[8] = {};
  uint8_t mask[8] = {};
  // The row count of the view stands in for the length argument, so a view with 3 rows tests a
  // wrong length for labels and masks just as it tests wrong rows for a matrix.
  const int64_t n = out != nullptr ? out->rows : 0;
  switch (op) {
    case Op::kTransform:
      return qmx_estimator_transform(ctx, est, X, out);
    case Op::kPredict:
      return qmx_estimator_predict(ctx, est, X, out);
    case Op::kDecision:
      return qmx_estimator_decision_function(ctx, est, X, out);
    case Op::kProba:
      return qmx_estimator_predict_proba(ctx, est, X, out);
    case Op::kLabels:
      return qmx_estimator_predict_labels(ctx, est, X, out != nullptr ? labels : nullptr, n);
    case Op::kMask:
    // Sharing the last case with default gives every path through the switch a return value.
    default:
      return qmx_estimator_apply_mask(ctx, est, X, nullptr, out != nullptr ? mask : nullptr, n);
  }
}

TEST(EstimatorGuards, EveryOperationInItsOrder) {
  // One set of buffers backs all the views below. The 24 doubles of od hold the largest of them: 3
  // rows of 4, 2 rows of 5, and 2 rows that start 8 elements apart.
  double xd[2 * 3] = {1, 2, 3, 4, 5, 6};
  float xf[2 * 3] = {};
  double od[3 * 8] = {};
  float of[2 * 4] = {};
  const qmx_matrix_view_t X = rowmajor(xd, 2, 3);
  const qmx_matrix_view_t X_f32{xf, 2, 3, 3, 1, QMX_DTYPE_F32, 0};
  // The same six values as a single row, so X is a valid matrix whose only fault is having 6
  // columns where the probe expects 3.
  const qmx_matrix_view_t X_wide = rowmajor(xd, 1, 6);
  // The negative row stride makes the view itself invalid. For X this is reported as a stride
  // error, before its width is compared with the estimator.
  const qmx_matrix_view_t X_bad{xd, 2, 3, -3, 1, QMX_DTYPE_F64, 0};

  for (const OpInfo& info : kOps) {
    SCOPED_TRACE(info.name);
    const bool per_row = info.width == 0;
    const int64_t width = per_row ? 1 : info.width;
    // The per-row outputs only use the data pointer and the row count.
    const qmx_matrix_view_t out = rowmajor(od, 2, width);
    const qmx_matrix_view_t out_rows = rowmajor(od, 3, width);
    // One column more than the operation promises, for instance 5 instead of 4 for transform, so
    // only the width is wrong.
    const qmx_matrix_view_t out_narrow = rowmajor(od, 2, width + 1);
    const qmx_matrix_view_t out_f32{of, 2, width, width, 1, QMX_DTYPE_F32, 0};
    // With a column stride of 0 all columns of a row would fall on the same element. An output
    // view like this is reported as a shape mismatch, whereas an invalid X keeps its own stride
    // status.
    const qmx_matrix_view_t out_strided{od, 2, width, 8, 0, QMX_DTYPE_F64, 0};

    // Four estimators that each differ from the working one in one respect: the fitted flag, the
    // role, or one capability bit. For transform that bit is 1, so the last mask is 0xFFFE; for
    // apply_mask it is 64, giving 0xFFBF.
    Probed fitted(info.row);
    Probed unfitted(info.row);
    unfitted.est.fitted = 0;
    Probed wrong_role(info.other_row);
    Probed no_capability(info.row, 0xFFFF & ~info.capability);
    // The per-row operations name no null output of their own: the boundary's generic text.
    const std::string null_rows =
        "qmx_estimator_" + std::string(info.name) + " failed for method '" + info.other_row + "': null pointer";

    // The rows follow the order of the checks. Some carry two faults at once, such as a missing
    // role together with a null X, and the expected status then shows which check comes first.
    struct Case {
      const char* what;
      const qmx_estimator_s* est;
      const qmx_matrix_view_t* X;
      const qmx_matrix_view_t* out;
      qmx_status_t status;
      const char* message;
      bool matrix_only;     // a check only the operations with an output matrix make
    } cases[] = {
        {"null estimator", nullptr, &X, &out, QMX_STATUS_NULL_POINTER, "estimator is NULL", false},
        {"not fitted", &unfitted.est, &X, &out, QMX_STATUS_NOT_FITTED, "estimator is not fitted", false},
        {"null output before the role test", &wrong_role.est, &X, nullptr, QMX_STATUS_NULL_POINTER,
         per_row ? null_rows.c_str() : "output view is NULL", false},
        {"role, even with a null X", &wrong_role.est, nullptr, &out, QMX_STATUS_UNSUPPORTED, kRoleMessage, false},
        {"capability", &no_capability.est, nullptr, &out, QMX_STATUS_UNSUPPORTED, kRoleMessage, false},
        {"null X", &fitted.est, nullptr, &out, QMX_STATUS_NULL_POINTER, "matrix 'X' is NULL", false},
        {"invalid X", &fitted.est, &X_bad, &out, QMX_STATUS_STRIDE_INVALID, "matrix 'X' is not a valid view", false},
        {"F32 X", &fitted.est, &X_f32, &out, QMX_STATUS_DTYPE_MISMATCH, "matrix 'X' must hold float64 values",
         false},
        {"X width", &fitted.est, &X_wide, &out, QMX_STATUS_SHAPE_MISMATCH, kShapeMessage, false},
        {"output rows", &fitted.est, &X, &out_rows, QMX_STATUS_SHAPE_MISMATCH, kShapeMessage, false},
        {"output width", &fitted.est, &X, &out_narrow, QMX_STATUS_SHAPE_MISMATCH, kOutputMessage, true},
        {"F32 output", &fitted.est, &X, &out_f32, QMX_STATUS_SHAPE_MISMATCH, kOutputMessage, true},
        {"invalid output", &fitted.est, &X, &out_strided, QMX_STATUS_SHAPE_MISMATCH, kOutputMessage, true},
    };
    for (const Case& c : cases) {
      // Labels and masks have no width, dtype or strides, so there is nothing for these rows to
      // get wrong.
      if (c.matrix_only && per_row) continue;
      SCOPED_TRACE(c.what);
      qmx_context_s ctx;
      EXPECT_EQ(call(info.op, &ctx, c.est, c.X, c.out), c.status);
      EXPECT_STREQ(ctx.error, c.message);
    }
    // All the refused calls on the fitted estimator share this one probe, so a single count of 0
    // covers every one of them.
    EXPECT_EQ(fitted.probe->calls, 0);

    // Past every guard the adapter runs; its status and message pass through untouched.
    qmx_context_s ctx;
    // The same arguments are used for both calls. The first returns OK with one adapter call; only
    // the probe's status changes before the second, so the failure and its message must come from
    // the adapter.
    EXPECT_EQ(call(info.op, &ctx, &fitted.est, &X, &out), QMX_STATUS_OK);
    EXPECT_EQ(fitted.probe->calls, 1);
    fitted.probe->status = QMX_STATUS_NUMERICAL_FAILURE;
    EXPECT_EQ(call(info.op, &ctx, &fitted.est, &X, &out), QMX_STATUS_NUMERICAL_FAILURE);
    EXPECT_STREQ(ctx.error, "probe refused");
  }
}

// The target is optional for apply_mask, but a given one must be a valid view with as many rows as
// X and at least one column. Two columns pass, as the valid row shows.
TEST(EstimatorGuards, ApplyMaskChecksTheTarget) {
  double xd[6] = {1, 2, 3, 4, 5, 6};
  double yd[6] = {};
  uint8_t mask[2] = {};
  const qmx_matrix_view_t X = rowmajor(xd, 2, 3);
  const qmx_matrix_view_t y_short = rowmajor(yd, 1, 1);
  const qmx_matrix_view_t y_empty{yd, 2, 0, 1, 1, QMX_DTYPE_F64, 0};
  // The shape is right, with 2 rows and 1 column, but the data pointer is null, so the view check
  // reports it and not the length check.
  const qmx_matrix_view_t y_null_data = rowmajor(nullptr, 2, 1);
  const qmx_matrix_view_t y_ok = rowmajor(yd, 2, 2);
  struct Case {
    const char* what;
    const qmx_matrix_view_t* y;
    qmx_status_t status;
    const char* message;
  } cases[] = {
      {"one row fewer than X", &y_short, QMX_STATUS_SHAPE_MISMATCH, "input has an incompatible length 'y'"},
      {"no column", &y_empty, QMX_STATUS_SHAPE_MISMATCH, "input has an incompatible length 'y'"},
      {"invalid view", &y_null_data, QMX_STATUS_NULL_POINTER, "matrix 'y' is not a valid view"},
      {"valid", &y_ok, QMX_STATUS_OK, ""},
      {"absent", nullptr, QMX_STATUS_OK, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new probe for each row keeps its counter at 0 or 1: it runs once for an accepted target
    // and not at all for a refused one.
    Probed filter("filters.x_outlier");
    qmx_context_s ctx;
    EXPECT_EQ(qmx_estimator_apply_mask(&ctx, &filter.est, &X, c.y, mask, 2), c.status);
    EXPECT_STREQ(ctx.error, c.message);
    EXPECT_EQ(filter.probe->calls, c.status == QMX_STATUS_OK ? 1 : 0);
  }
}

TEST(EstimatorGuards, ExceptionsBecomeStatuses) {
  // An adapter whose transform only throws. Its capability of 1 and its 3 columns in and out match
  // the call below, so every guard passes and the exception really starts inside the adapter, from
  // where it must not cross the C boundary.
  class Throwing final : public qmx::estimator::Adapter {
   public:
    uint64_t capabilities() const override { return 1; }
    qmx_status_t fit(qmx_context_s*, const Params&, const FitInputs&) override { return QMX_STATUS_OK; }
    int64_t n_features_in() const override { return 3; }
    int64_t n_outputs() const override { return 0; }
    int64_t transform_cols() const override { return 3; }
    qmx_status_t transform(qmx_context_s*, const qmx_matrix_view_t&, const qmx_matrix_view_t&) const override {
      // One throw for each way the boundary translates: bad_alloc becomes out of memory, another
      // std::exception keeps its own text, and a plain int, which has no text, gets the generic
      // message.
      if (kind == 0) throw std::bad_alloc();
      if (kind == 1) throw std::runtime_error("kernel says no");
      throw 42;
    }
    qmx_status_t save_state(qmx_context_s*, std::vector<StateBlock>&) const override { return QMX_STATUS_OK; }
    qmx_status_t load_state(qmx_context_s*, const Params&, const std::vector<StateBlock>&) override {
      return QMX_STATUS_OK;
    }
    qmx_status_t check_params(qmx_context_s*, const Params&) const override { return QMX_STATUS_OK; }
    int kind = 0;
  };
  double xd[3] = {1, 2, 3};
  double od[3] = {};
  const qmx_matrix_view_t X = rowmajor(xd, 1, 3);
  const qmx_matrix_view_t out = rowmajor(od, 1, 3);
  struct Case {
    int kind;
    qmx_status_t status;
    const char* message;
  } cases[] = {{0, QMX_STATUS_OUT_OF_MEMORY, "out of memory"},
               {1, QMX_STATUS_INTERNAL_ERROR, "kernel says no"},
               {2, QMX_STATUS_INTERNAL_ERROR, "internal error"}};
  for (const Case& c : cases) {
    // The raw pointer is needed to set the kind, which the Adapter type does not have. Ownership
    // then passes to the estimator, which lives for one pass of the loop.
    auto* adapter = new Throwing;
    adapter->kind = c.kind;
    qmx_estimator_s est(index_of(kSnv), Params(qmx::estimator::kMethods[index_of(kSnv)]),
                        std::unique_ptr<Adapter>(adapter));
    est.fitted = 1;
    qmx_context_s ctx;
    EXPECT_EQ(qmx_estimator_transform(&ctx, &est, &X, &out), c.status);
    EXPECT_STREQ(ctx.error, c.message);
  }
}

// ---- Queries -------------------------------------------------------------------------

TEST(EstimatorQueries, ClassesAndSelectedIndices) {
  // Both list queries have the same signature and follow the same rules, so one table of cases
  // runs against each through a function pointer.
  struct Query {
    const char* name;
    const char* row;
    const char* other_row;
    qmx_status_t (*fn)(const qmx_estimator_s*, int64_t*, int64_t, int64_t*);
  } queries[] = {
      {"classes", "models.classification.pls_lda", "filters.variance", qmx_estimator_classes},
      {"selected_indices", "filters.variance", "models.classification.pls_lda", qmx_estimator_selected_indices},
  };
  for (const Query& q : queries) {
    SCOPED_TRACE(q.name);
    Probed fitted(q.row, 0);  // no capability is needed
    Probed unfitted(q.row);
    unfitted.est.fitted = 0;
    Probed wrong_role(q.other_row);
    Probed no_list(q.row);
    no_list.probe->lists = false;
    // Shared by all the cases. The copy row, the last one, fills it, and the two checks after the
    // loop read the result.
    int64_t dst[2] = {-1, -1};
    struct Case {
      const char* what;
      const qmx_estimator_s* est;
      int64_t* dst;
      int64_t capacity;
      bool count;
      qmx_status_t status;
      // The count is written even when the copy is refused for lack of room: a capacity of 1 for
      // two values fails, yet reports 2. A caller can therefore ask with a null destination and
      // capacity 0, allocate, and ask again.
      int64_t written;  // count after the call; -1 when untouched
    } cases[] = {
        {"null estimator", nullptr, dst, 2, true, QMX_STATUS_NULL_POINTER, -1},
        {"not fitted", &unfitted.est, dst, 2, true, QMX_STATUS_NOT_FITTED, -1},
        {"role", &wrong_role.est, dst, 2, true, QMX_STATUS_UNSUPPORTED, -1},
        {"no list", &no_list.est, dst, 2, true, QMX_STATUS_UNSUPPORTED, -1},
        {"null count", &fitted.est, dst, 2, false, QMX_STATUS_NULL_POINTER, -1},
        {"size query", &fitted.est, nullptr, 0, true, QMX_STATUS_OK, 2},
        {"null destination with a capacity", &fitted.est, nullptr, 2, true, QMX_STATUS_NULL_POINTER, 2},
        {"short capacity", &fitted.est, dst, 1, true, QMX_STATUS_INVALID_ARGUMENT, 2},
        {"copy", &fitted.est, dst, 2, true, QMX_STATUS_OK, 2},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      int64_t count = -1;
      EXPECT_EQ(q.fn(c.est, c.dst, c.capacity, c.count ? &count : nullptr), c.status);
      EXPECT_EQ(count, c.written);
    }
    EXPECT_EQ(dst[0], 4);
    EXPECT_EQ(dst[1], 7);
  }
}

TEST(EstimatorQueries, ShapesAndCapabilities) {
  // Announces 2 | 512, that is 514, of which 2 is the bit predict needs. The transform bit is
  // absent, and the method does not have the transformer or selector role either.
  Probed fitted("models.ensembles.bagging_pls", 2 | 512);
  Probed unfitted("models.ensembles.bagging_pls");
  unfitted.est.fitted = 0;
  int64_t value = -1;
  int32_t flag = -1;
  int32_t index = -1;
  uint64_t caps = 1;

  EXPECT_EQ(qmx_estimator_n_features_in(nullptr, &value), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_estimator_n_features_in(&fitted.est, nullptr), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_estimator_n_features_in(&unfitted.est, &value), QMX_STATUS_NOT_FITTED);
  EXPECT_EQ(qmx_estimator_n_outputs(&unfitted.est, &value), QMX_STATUS_NOT_FITTED);
  EXPECT_EQ(qmx_estimator_n_outputs(nullptr, &value), QMX_STATUS_NULL_POINTER);
  // No role test for the two widths.
  EXPECT_EQ(qmx_estimator_n_features_in(&fitted.est, &value), QMX_STATUS_OK);
  EXPECT_EQ(value, 3);
  EXPECT_EQ(qmx_estimator_n_outputs(&fitted.est, &value), QMX_STATUS_OK);
  EXPECT_EQ(value, 2);

  // transform_cols needs the transformer or selector role and the transform capability.
  Probed transformer(kSnv, 1);
  // 128 does not contain the transform bit 1, so this estimator has the role but not the
  // capability. The bagging estimator above fails the role, and both get the same refusal.
  Probed incapable(kSnv, 128);
  EXPECT_EQ(qmx_estimator_transform_cols(nullptr, &value), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_estimator_transform_cols(&unfitted.est, &value), QMX_STATUS_NOT_FITTED);
  EXPECT_EQ(qmx_estimator_transform_cols(&fitted.est, &value), QMX_STATUS_UNSUPPORTED);
  EXPECT_EQ(qmx_estimator_transform_cols(&incapable.est, &value), QMX_STATUS_UNSUPPORTED);
  EXPECT_EQ(qmx_estimator_transform_cols(&transformer.est, &value), QMX_STATUS_OK);
  EXPECT_EQ(value, 4);

  EXPECT_EQ(qmx_estimator_info(nullptr, &index, &caps), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_estimator_info(&fitted.est, nullptr, &caps), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_estimator_info(&fitted.est, &index, nullptr), QMX_STATUS_NULL_POINTER);
  // An unfitted estimator still answers, with its index and 0 capabilities, although the attached
  // probe would announce 0xFFFF: the fitted flag decides whether the adapter counts.
  EXPECT_EQ(qmx_estimator_info(&unfitted.est, &index, &caps), QMX_STATUS_OK);
  EXPECT_EQ(index, index_of("models.ensembles.bagging_pls"));
  EXPECT_EQ(caps, 0u);
  EXPECT_EQ(qmx_estimator_info(&fitted.est, &index, &caps), QMX_STATUS_OK);
  EXPECT_EQ(caps, 2u | 512u);

  EXPECT_EQ(qmx_estimator_is_fitted(nullptr, &flag), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_estimator_is_fitted(&fitted.est, nullptr), QMX_STATUS_NULL_POINTER);

  // contains_training_rows writes 0 before any other answer.
  EXPECT_EQ(qmx_estimator_contains_training_rows(nullptr, &flag), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(flag, 0);
  // Reset so that the next refused call has to write the 0 itself and cannot pass on the value
  // left by the previous one.
  flag = -1;
  EXPECT_EQ(qmx_estimator_contains_training_rows(&unfitted.est, &flag), QMX_STATUS_NOT_FITTED);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(qmx_estimator_contains_training_rows(&fitted.est, nullptr), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_estimator_contains_training_rows(&fitted.est, &flag), QMX_STATUS_OK);
  EXPECT_EQ(flag, 1);
}

TEST(EstimatorQueries, FitResultIsBorrowed) {
  // Declared before the estimator that points to it, so it is destroyed after it. Neither the
  // probe nor the query takes ownership.
  const std::unique_ptr<qmx_method_result_s> owned(new qmx_method_result_s);
  Probed with_result("models.ensembles.bagging_pls");
  with_result.probe->result = owned.get();
  Probed without("models.ensembles.bagging_pls");
  Probed unfitted("models.ensembles.bagging_pls");
  unfitted.est.fitted = 0;
  // Only compared, never followed. The refused queries must replace it with null, so a caller
  // cannot go on with an old pointer.
  const auto* const stale = reinterpret_cast<const qmx_method_result_s*>(uintptr_t{8});
  struct Case {
    const char* what;
    const qmx_estimator_s* est;
    qmx_status_t status;
    const qmx_method_result_s* expected;
  } cases[] = {
      {"null estimator", nullptr, QMX_STATUS_NULL_POINTER, nullptr},
      {"not fitted", &unfitted.est, QMX_STATUS_NOT_FITTED, nullptr},
      {"no result", &without.est, QMX_STATUS_UNSUPPORTED, nullptr},
      {"borrowed", &with_result.est, QMX_STATUS_OK, owned.get()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const qmx_method_result_s* got = stale;
    EXPECT_EQ(qmx_estimator_fit_result(c.est, &got), c.status);
    // Compares addresses: a successful query hands out the adapter's own object and not a copy, so
    // the caller must not free it.
    EXPECT_EQ(got, c.expected);
  }
  EXPECT_EQ(qmx_estimator_fit_result(&with_result.est, nullptr), QMX_STATUS_NULL_POINTER);
}

// ---- Parameters ----------------------------------------------------------------------

TEST(EstimatorGetParams, CopiesEverySlot) {
  // Sets an integer, a named choice and a double, so that several kinds of slot take part in the
  // copy.
  auto caller = make_params(kSavgol, {{"window_length", 9}, {"mode", 0, "wrap"}, {"delta", 0.25}});
  qmx_estimator_s* raw = nullptr;
  ASSERT_EQ(qmx_estimator_create(nullptr, kSavgol, caller.get(), &raw), QMX_STATUS_OK);
  const EstimatorPtr est(raw);
  // Changes the caller's set after creation. The copy must still show polyorder 2, not 4, because
  // it is taken from the estimator's own parameters.
  ASSERT_EQ(qmx_params_set_int(caller.get(), "polyorder", 4), QMX_STATUS_OK);

  qmx_params_s* copy = nullptr;
  ASSERT_EQ(qmx_estimator_get_params(nullptr, est.get(), &copy), QMX_STATUS_OK);
  const estimator_test::ParamsPtr owned(copy);
  // Both sets must refer to the same specification and have equally many slots before the loop may
  // index them together, hence assertions that stop the test.
  ASSERT_EQ(copy->spec, est->params.spec);
  ASSERT_EQ(copy->values.size(), est->params.values.size());
  for (size_t i = 0; i < copy->values.size(); ++i) {
    SCOPED_TRACE(copy->spec->params[i].name);
    // Whether a slot was set is compared along with its values, so the copy keeps the difference
    // between a parameter the caller chose and one left at its default.
    EXPECT_EQ(copy->values[i].is_set, est->params.values[i].is_set);
    EXPECT_EQ(copy->values[i].ints, est->params.values[i].ints);
    EXPECT_EQ(copy->values[i].doubles, est->params.values[i].doubles);
  }
  EXPECT_EQ(copy->get_int("polyorder"), 2);
  // The choice "wrap" is held as an integer, so the text given above reads back as 3.
  EXPECT_EQ(copy->get_int("mode"), 3);
  // The copy is the caller's: changing it leaves the estimator alone.
  ASSERT_EQ(qmx_params_set_int(copy, "window_length", 11), QMX_STATUS_OK);
  EXPECT_EQ(est->params.get_int("window_length"), 9);
}

TEST(EstimatorGetParams, Refusals) {
  const EstimatorPtr est = make_estimator(kSnv);
  auto* const stale = reinterpret_cast<qmx_params_s*>(uintptr_t{8});
  qmx_context_s ctx;
  qmx_params_s* out = stale;
  // Null arguments are reported by status alone, and the context's error stays empty, unlike in
  // qmx_estimator_create, which names the function. The out-pointer is cleared even though the
  // estimator is null.
  EXPECT_EQ(qmx_estimator_get_params(&ctx, nullptr, &out), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(out, nullptr);
  EXPECT_STREQ(ctx.error, "");
  EXPECT_EQ(qmx_estimator_get_params(&ctx, est.get(), nullptr), QMX_STATUS_NULL_POINTER);
  EXPECT_STREQ(ctx.error, "");
  // Set back to the junk address, because the first call has cleared it and the out-of-memory path
  // must be seen to clear it again.
  out = stale;
  qmx_status_t status;
  {
    qmx::testing::FailAllocation fail;
    status = qmx_estimator_get_params(&ctx, est.get(), &out);
  }
  EXPECT_EQ(status, QMX_STATUS_OUT_OF_MEMORY);
  EXPECT_STREQ(ctx.error, "out of memory");
  EXPECT_EQ(out, nullptr);
}

// ---- Procedures ----------------------------------------------------------------------

TEST(ProcedureRun, Refusals) {
  const int32_t kennard = index_of("splitters.kennard_stone");
  const int32_t compress = index_of("zad_pop.linear_stack_compress");
  const auto other = make_params(kSnv);
  // Nothing is set here, so the required 'base_intercepts' is missing. Passing no parameters at
  // all must end in the same refusal.
  const auto incomplete = make_params("zad_pop.linear_stack_compress");
  const std::vector<double> X = spectra(4, 6);
  const qmx_matrix_view_t x = rowmajor(X.data(), 4, 6);
  const qmx_fit_inputs_v1_t in = estimator_test::inputs_for(&x);
  // A copy of the valid record in which only X is removed, so nothing else can cause the refusal.
  qmx_fit_inputs_v1_t no_x = in;
  no_x.X = nullptr;
  struct Case {
    const char* what;
    int32_t index;
    const qmx_params_s* params;
    const qmx_fit_inputs_v1_t* inputs;
    bool out;
    qmx_status_t status;
    const char* message;
  } cases[] = {
      {"null out", kennard, nullptr, &in, false, QMX_STATUS_NULL_POINTER, "null pointer in qmx_procedure_run"},
      {"index out of range", 209, nullptr, &in, true, QMX_STATUS_INVALID_ARGUMENT, "unknown method index"},
      {"negative index", -1, nullptr, &in, true, QMX_STATUS_INVALID_ARGUMENT, "unknown method index"},
      {"estimator row", index_of(kSnv), nullptr, &in, true, QMX_STATUS_INVALID_ARGUMENT,
       "method is an estimator, not a procedure 'preprocessing.scatter.snv'"},
      {"params for another method", kennard, other.get(), &in, true, QMX_STATUS_INVALID_ARGUMENT,
       "params were created for another method"},
      {"required parameter unset", compress, incomplete.get(), &in, true, QMX_STATUS_INVALID_ARGUMENT,
       "missing required parameter 'base_intercepts'"},
      {"required parameter unset (defaults)", compress, nullptr, &in, true, QMX_STATUS_INVALID_ARGUMENT,
       "missing required parameter 'base_intercepts'"},
      {"null inputs", kennard, nullptr, nullptr, true, QMX_STATUS_NULL_POINTER, "fit inputs are NULL"},
      {"no X", kennard, nullptr, &no_x, true, QMX_STATUS_NULL_POINTER, "fit input 'X' is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qmx_context_s ctx;
    // Junk again, so that finding null proves the call cleared it. Every refusal with a valid
    // out-pointer must do so, even one for an unknown index.
    qmx_method_result_s* out = reinterpret_cast<qmx_method_result_s*>(uintptr_t{8});
    EXPECT_EQ(qmx_procedure_run(&ctx, c.index, c.params, c.inputs, c.out ? &out : nullptr), c.status);
    EXPECT_STREQ(ctx.error, c.message);
    if (c.out) {
      EXPECT_EQ(out, nullptr);
    }
  }
}

// ---- A null context, and fitted estimators shared between threads -----------------------

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  // Equality of bytes, so 0.0 and -0.0 differ while identical NaNs match. The test for empty comes
  // before memcmp because the data pointer of an empty vector may be null, which memcmp does not
  // allow even for a length of 0.
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// Rows the estimators have not seen, with a target for the sample filters.
struct FreshRows {
  static constexpr int64_t kRows = 7;
  std::vector<double> X = spectra(kRows, qmxe_cases::kCols);
  // One target per row, so the list has to stay as long as kRows, which is 7.
  std::vector<double> y = {0.4, 0.9, 1.3, 2.0, 0.7, 5.0, 1.1};
  FreshRows() {
    // Scales and shifts the generated values, so that 1.0 becomes 0.92, for example. This keeps
    // the rows different from plain spectra output.
    for (double& v : X) v = 0.9 * v + 0.02;
  }
};

// Every estimator row: those of the export table and the one whose state is not serializable.
std::vector<qmxe_cases::Case> every_estimator_row() {
  std::vector<qmxe_cases::Case> rows = qmxe_cases::cases();
  rows.push_back({"filters.x_outlier", {}});
  return rows;
}

// Exports in two calls, first the size and then the bytes into a buffer of exactly that size. Both
// calls pass the same flag, so that they describe the same export; the flag also lets estimators
// that contain training rows through.
std::vector<uint8_t> export_with(qmx_context_s* ctx, const qmx_estimator_s* est) {
  uint64_t size = 0;
  EXPECT_EQ(qmx_estimator_export_size(ctx, est, QMX_EXPORT_ALLOW_TRAINING_ROWS, &size), QMX_STATUS_OK);
  std::vector<uint8_t> bytes(size);
  uint64_t written = 0;
  EXPECT_EQ(qmx_estimator_export_to_buffer(ctx, est, QMX_EXPORT_ALLOW_TRAINING_ROWS, bytes.data(), size, &written),
            QMX_STATUS_OK);
  EXPECT_EQ(written, size);
  return bytes;
}

// Every row (transforms, selectors, filters, models, classifiers, regressors, transfer, ZAD)
// fits, serves, exports and imports without a context exactly as with one (an import
// without one holds the buffer to the default state-size limit).
TEST(EstimatorNullContext, EveryRowFitsServesExportsAndImports) {
  const qmxe_cases::FitData data = qmxe_cases::make_fit_data();
  const FreshRows fresh;
  for (const qmxe_cases::Case& c : every_estimator_row()) {
    SCOPED_TRACE(c.id);
    qmx_context_s ctx;
    qmx_estimator_s* raw = nullptr;
    // One estimator is fitted with a context and one without, from the same data. The one with a
    // context provides the expected values for everything that follows.
    ASSERT_EQ(qmxe_cases::fit_case(&ctx, c, data, &raw), QMX_STATUS_OK) << ctx.error;
    const EstimatorPtr with(raw);
    const qmx_status_t fitted = qmxe_cases::fit_case(nullptr, c, data, &raw);
    const EstimatorPtr without(raw);
    EXPECT_EQ(fitted, QMX_STATUS_OK);
    // Goes on with the next method instead of ending the test, so one method that fails without a
    // context does not hide the others.
    if (fitted != QMX_STATUS_OK) continue;

    const std::vector<double> expected = serve(&ctx, with.get(), fresh.X, fresh.y, FreshRows::kRows, qmxe_cases::kCols);
    EXPECT_TRUE(same_bits(serve(nullptr, without.get(), fresh.X, fresh.y, FreshRows::kRows, qmxe_cases::kCols),
                          expected));
    int32_t index = 0;
    uint64_t capabilities = 0;
    ASSERT_EQ(qmx_estimator_info(without.get(), &index, &capabilities), QMX_STATUS_OK);
    // Methods that do not announce serialization have been compared by now and skip the export
    // part.
    if ((capabilities & qmx::estimator::kCapSerializable) == 0) continue;
    const std::vector<uint8_t> bytes = export_with(nullptr, without.get());
    // The two exports come from separately fitted estimators, so this also requires that fitting
    // and exporting give the same bytes each time.
    EXPECT_EQ(bytes, export_with(&ctx, with.get()));
    qmx_estimator_s* imported = nullptr;
    ASSERT_EQ(qmx_estimator_import_from_buffer(nullptr, bytes.data(), bytes.size(), &imported), QMX_STATUS_OK);
    const EstimatorPtr back(imported);
    // The imported estimator is compared with the output of the original one, so the whole way
    // through export and import must not change a single bit.
    EXPECT_TRUE(
        same_bits(serve(nullptr, back.get(), fresh.X, fresh.y, FreshRows::kRows, qmxe_cases::kCols), expected));
  }
}

// Every estimator row, fitted once and then only read: several threads, each with its own
// context or none, serve all of them at the same time and get what one thread alone gets,
// bit for bit.
TEST(EstimatorThreads, SharedFittedEstimatorsServeAsOneThreadDoes) {
  const std::vector<qmxe_cases::Case> rows = every_estimator_row();
  const qmxe_cases::FitData data = qmxe_cases::make_fit_data();
  const FreshRows fresh;
  // These two vectors run parallel to rows: index i means the same method in all three. The
  // threads only read them, so they are complete before the first thread starts.
  std::vector<EstimatorPtr> fitted;
  std::vector<std::vector<double>> expected;
  for (const qmxe_cases::Case& c : rows) {
    qmx_context_s ctx;
    qmx_estimator_s* raw = nullptr;
    ASSERT_EQ(qmxe_cases::fit_case(&ctx, c, data, &raw), QMX_STATUS_OK) << c.id << ": " << ctx.error;
    fitted.emplace_back(raw);
    // The reference output, computed while there is only one thread. The raw pointer is still
    // valid here, as the vector has just taken ownership of the estimator.
    expected.push_back(serve(&ctx, raw, fresh.X, fresh.y, FreshRows::kRows, qmxe_cases::kCols));
  }

  constexpr int kThreads = 4;
  constexpr int kRounds = 2;
  std::atomic<int> ready{0};
  // Each thread appends only to its own list, so no lock is needed. The outer vector gets its full
  // size here and is not resized while the threads run.
  std::vector<std::vector<size_t>> mismatches(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Everything is captured by reference except t, which the loop changes while earlier threads
    // are still running.
    threads.emplace_back([&, t] {
      qmx_context_s own;
      // Threads 0 and 2 use a context of their own and threads 1 and 3 none, so both kinds of call
      // run side by side. A context is not shared between threads.
      qmx_context_s* const ctx = t % 2 == 0 ? &own : nullptr;
      // Start together, each at its own row, so that different threads serve one estimator
      // at the same moment.
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int round = 0; round < kRounds; ++round) {
        for (size_t k = 0; k < fitted.size(); ++k) {
          // Spreads the starting points evenly and wraps around at the end. With 40 estimators,
          // thread 1 starts at 10 and thread 3 at 30, and thread 3 reaches 0 when k is 10. Each
          // thread still visits every estimator once per round.
          const size_t i = (k + static_cast<size_t>(t) * fitted.size() / kThreads) % fitted.size();
          const std::vector<double> got =
              serve(ctx, fitted[i].get(), fresh.X, fresh.y, FreshRows::kRows, qmxe_cases::kCols);
          // Only the index is noted here; the failures are reported after the threads have ended.
          if (!same_bits(got, expected[i])) mismatches[static_cast<size_t>(t)].push_back(i);
        }
      }
    });
  }
  // Joining comes before the lists are read, since it guarantees that everything the threads wrote
  // is visible here. A method that differed in both rounds is reported twice for that thread.
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    for (const size_t i : mismatches[static_cast<size_t>(t)]) ADD_FAILURE() << "thread " << t << ": " << rows[i].id;
  }
}

}  // namespace
