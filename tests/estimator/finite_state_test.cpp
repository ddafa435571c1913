// Finite in, finite out at the estimator boundary, and fits that keep only a state their own
// import takes. Non-finite outputs come from exported states with one value changed (and
// every seal recomputed), applied to finite X; refused fits from training data whose scale
// overflows what the fit keeps.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "estimator/estimator.hpp"
#include "estimator_support.hpp"
#include "finite_support.hpp"
#include "qmxe_image.hpp"

namespace {

using estimator_test::EstimatorPtr;
using estimator_test::make_estimator;
using estimator_test::rowmajor;
using estimator_test::Settings;
using qmxe_image::Bytes;
using namespace finite_test;

using MatrixCall = qmx_status_t (*)(qmx_context_s*, const qmx_estimator_s*, const qmx_matrix_view_t*,
                                    const qmx_matrix_view_t*);

qmx_status_t fit(qmx_context_s* ctx, qmx_estimator_s* est, const std::vector<double>& X, const Training& t) {
  const qmx_matrix_view_t x = rowmajor(X.data(), kRows, kCols);
  const qmx_matrix_view_t y = rowmajor(t.y.data(), kRows, 1);
  qmx_fit_inputs_v1_t in = estimator_test::inputs_for(&x);
  const qmx::estimator::MethodSpec& row = est->row();
  if (row.inputs[qmx::estimator::kInputY] == qmx::estimator::kInputRequired) in.y = &y;
  if (row.inputs[qmx::estimator::kInputLabels] == qmx::estimator::kInputRequired) {
    in.labels = t.labels.data();
    in.n_labels = kRows;
  }
  return qmx_estimator_fit(ctx, est, &in);
}

EstimatorPtr import(const Bytes& bytes) {
  qmx_context_s ctx;
  qmx_estimator_s* raw = nullptr;
  EXPECT_EQ(qmx_estimator_import_from_buffer(&ctx, bytes.data(), bytes.size(), &raw), QMX_STATUS_OK) << ctx.error;
  return EstimatorPtr(raw);
}

int64_t width_of(const qmx_estimator_s* est, MatrixCall call) {
  int64_t width = 0;
  if (call == qmx_estimator_transform) {
    EXPECT_EQ(qmx_estimator_transform_cols(est, &width), QMX_STATUS_OK);
  } else {
    EXPECT_EQ(qmx_estimator_n_outputs(est, &width), QMX_STATUS_OK);
  }
  return width;
}

TEST(FiniteOutput, StateThatOverflowsFromFiniteXAnswers7NamingMethodAndPosition) {
  struct Case {
    const char* id;
    MatrixCall call;
    const char* op;
    int64_t col;  // of the first non-finite value in row 1
  };
  const Case cases[] = {
      {"preprocessing.scaling.baseline", qmx_estimator_transform, "transform", 0},
      {"preprocessing.scaling.standard_scale", qmx_estimator_transform, "transform", 0},
      {"models.pls.pls_regression", qmx_estimator_predict, "predict", 0},
      {"models.pls.pls_regression", qmx_estimator_transform, "transform", 0},
      {"models.classification.pls_qda", qmx_estimator_decision_function, "decision_function", 0},
      // The first class's logit is the fixed reference 0.
      {"models.classification.pls_logistic", qmx_estimator_decision_function, "decision_function", 1},
      {"models.classification.pls_logistic", qmx_estimator_predict_proba, "predict_proba", 0},
  };
  const Training t;
  const std::vector<double> X = probe_x();
  const qmx_matrix_view_t x = rowmajor(X.data(), kRows, kCols);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " " + c.op);
    const EstimatorPtr fitted = make_estimator(c.id);
    ASSERT_EQ(fit(nullptr, fitted.get(), t.X, t), QMX_STATUS_OK);
    const EstimatorPtr est = import(qmxe_image::replace_double(estimator_test::export_bytes(fitted.get()), kStoredMean, -kHuge));
    ASSERT_TRUE(est);
    const int64_t width = width_of(est.get(), c.call);
    std::vector<double> out(static_cast<size_t>(kRows * width));
    const qmx_matrix_view_t o = rowmajor(out.data(), kRows, width);
    qmx_context_s ctx;
    EXPECT_EQ(c.call(&ctx, est.get(), &x, &o), QMX_STATUS_NUMERICAL_FAILURE);
    EXPECT_EQ(std::string(ctx.error), std::string(c.id) + " wrote a non-finite value at row 1, column " +
                                          std::to_string(c.col) + " from finite input");

    // The same state on an X whose column 0 all lies at the stored mean answers 0.
    std::vector<double> tame = X;
    for (int64_t i = 0; i < kRows; ++i) tame[i * kCols] = -kHuge;
    const qmx_matrix_view_t x_tame = rowmajor(tame.data(), kRows, kCols);
    EXPECT_EQ(c.call(&ctx, est.get(), &x_tame, &o), QMX_STATUS_OK) << ctx.error;

    // With an output over X's own memory the refusal leaves X as it was.
    if (c.call == qmx_estimator_transform && width == kCols) {
      std::vector<double> shared = X;
      const qmx_matrix_view_t s = rowmajor(shared.data(), kRows, kCols);
      EXPECT_EQ(c.call(&ctx, est.get(), &s, &s), QMX_STATUS_NUMERICAL_FAILURE);
      EXPECT_EQ(shared, X);
    }
  }
}

// A transform whose typed kernel found the output finite is not scanned again, and that
// finding never speaks for a later call into the same buffer: standard scaling, whose
// kernel has no guard of its own, still answers 7 after a guarded transform filled `out`.
TEST(FiniteOutput, AKernelsFindingServesOnlyItsOwnCall) {
  const Training t;
  const std::vector<double> X = probe_x();
  const qmx_matrix_view_t x = rowmajor(X.data(), kRows, kCols);
  const EstimatorPtr guarded = make_estimator("preprocessing.scatter.snv");
  ASSERT_EQ(fit(nullptr, guarded.get(), t.X, t), QMX_STATUS_OK);
  const EstimatorPtr fitted = make_estimator("preprocessing.scaling.standard_scale");
  ASSERT_EQ(fit(nullptr, fitted.get(), t.X, t), QMX_STATUS_OK);
  const EstimatorPtr overflowing =
      import(qmxe_image::replace_double(estimator_test::export_bytes(fitted.get()), kStoredMean, -kHuge));
  ASSERT_TRUE(overflowing);
  std::vector<double> out(X.size());
  const qmx_matrix_view_t o = rowmajor(out.data(), kRows, kCols);
  qmx_context_s ctx;
  ASSERT_EQ(qmx_estimator_transform(&ctx, guarded.get(), &x, &o), QMX_STATUS_OK) << ctx.error;
  EXPECT_EQ(qmx_estimator_transform(&ctx, overflowing.get(), &x, &o), QMX_STATUS_NUMERICAL_FAILURE);
  EXPECT_EQ(std::string(ctx.error),
            "preprocessing.scaling.standard_scale wrote a non-finite value at row 1, column 0 from finite input");
}

// A refusal names only what the method wrote, whatever the output's layout and whatever the
// caller left in it: a kernel's own guard refusing a full write names its first non-finite
// value, and `out` then holds what the kernel wrote; a kernel that refuses a row itself keeps
// its refusal, and the values it never wrote stay the caller's (none of a strided output).
TEST(FiniteOutput, RefusalNamesOnlyWhatTheMethodWrote) {
  enum Layout { kRowMajor, kStrided, kColumnMajor };
  struct Refusal {
    const char* id;
    std::vector<double> row1;  // row 1 of X; the other rows are the training rows
    const char* message;       // the exact message
    bool full_write;
  };
  const double big = 1.7e308;
  const Refusal refusals[] = {
      // The row's sum overflows: its mean, and every value written, is not finite.
      {"preprocessing.scatter.snv", {1e308, 1.5e308, big, 1e308},
       "preprocessing.scatter.snv wrote a non-finite value at row 1, column 0 from finite input", true},
      // A constant row has no slope against the reference.
      {"preprocessing.scatter.msc", {2.0, 2.0, 2.0, 2.0},
       "qmx_estimator_transform failed for method 'preprocessing.scatter.msc': numerical failure", false},
      // A step across the whole range: the correction overflows.
      {"preprocessing.baselines.asls", {-DBL_MAX, -DBL_MAX, DBL_MAX, DBL_MAX}, nullptr, false},
  };
  const Training t;
  for (const Refusal& r : refusals) {
    const EstimatorPtr est = make_estimator(r.id);
    qmx_context_s ctx;
    ASSERT_EQ(fit(&ctx, est.get(), t.X, t), QMX_STATUS_OK) << r.id << ": " << ctx.error;
    std::vector<double> X = t.X;
    for (int64_t j = 0; j < kCols; ++j) X[kCols + j] = r.row1[static_cast<size_t>(j)];
    const qmx_matrix_view_t x = rowmajor(X.data(), kRows, kCols);
    // What the method writes into a separate row-major output, refusal and all.
    std::vector<double> written(X.size(), 0.0);
    const qmx_matrix_view_t w = rowmajor(written.data(), kRows, kCols);
    ASSERT_EQ(qmx_estimator_transform(&ctx, est.get(), &x, &w), QMX_STATUS_NUMERICAL_FAILURE) << r.id;
    const std::string expected = r.message != nullptr ? r.message : ctx.error;
    EXPECT_EQ(expected.find("wrote a non-finite value") != std::string::npos, r.full_write) << expected;
    for (const Layout layout : {kRowMajor, kStrided, kColumnMajor}) {
      for (const double fill : {std::nan(""), 0.0}) {
        SCOPED_TRACE(std::string(r.id) + " layout " + std::to_string(layout) + " fill " + std::to_string(fill));
        const int64_t pad = layout == kStrided ? 3 : 0;
        std::vector<double> buffer(static_cast<size_t>(kRows * (kCols + pad)), fill);
        qmx_matrix_view_t o = rowmajor(buffer.data(), kRows, kCols);
        if (layout == kStrided) o.row_stride = kCols + pad;
        if (layout == kColumnMajor) {
          o.row_stride = 1;
          o.col_stride = kRows;
        }
        EXPECT_EQ(qmx_estimator_transform(&ctx, est.get(), &x, &o), QMX_STATUS_NUMERICAL_FAILURE);
        EXPECT_EQ(std::string(ctx.error), expected);
        // A full write reaches out in every layout; otherwise a strided output is untouched
        // and a row-major one holds the rows written before the refusal, the rest the caller's.
        for (int64_t i = 0; i < kRows; ++i) {
          for (int64_t j = 0; j < kCols; ++j) {
            const double got = buffer[static_cast<size_t>(i * o.row_stride + j * o.col_stride)];
            const bool method_wrote = r.full_write || (layout == kRowMajor && i == 0);
            const double want = method_wrote ? written[static_cast<size_t>(i * kCols + j)] : fill;
            if (std::isnan(want)) {
              EXPECT_TRUE(std::isnan(got)) << i << ", " << j;
            } else {
              EXPECT_EQ(got, want) << i << ", " << j;
            }
          }
        }
      }
    }
  }
}

// A label read off non-finite decision values is refused as the decision values are, naming
// the method and the decision value's position.
TEST(FiniteOutput, LabelsOfNonFiniteDecisionsAnswer7) {
  const char* const ids[] = {"models.classification.pls_logistic", "models.classification.pls_qda"};
  const Training t;
  const std::vector<double> X = probe_x();
  const qmx_matrix_view_t x = rowmajor(X.data(), kRows, kCols);
  for (const char* id : ids) {
    SCOPED_TRACE(id);
    const EstimatorPtr fitted = make_estimator(id);
    ASSERT_EQ(fit(nullptr, fitted.get(), t.X, t), QMX_STATUS_OK);
    const EstimatorPtr est = import(qmxe_image::replace_double(estimator_test::export_bytes(fitted.get()), kStoredMean, -kHuge));
    ASSERT_TRUE(est);
    std::vector<int64_t> labels(kRows, -1);
    qmx_context_s ctx;
    EXPECT_EQ(qmx_estimator_predict_labels(&ctx, est.get(), &x, labels.data(), kRows), QMX_STATUS_NUMERICAL_FAILURE);
    EXPECT_EQ(std::string(ctx.error).rfind(std::string(id) + " wrote a non-finite value at row 1, column ", 0), 0u)
        << ctx.error;
  }
}

// A non-finite X lets whatever the method writes through: the guard speaks only for finite
// input.
TEST(FiniteOutput, NonFiniteXPassesThrough) {
  const Training t;
  const EstimatorPtr est = make_estimator("preprocessing.scaling.baseline");
  ASSERT_EQ(fit(nullptr, est.get(), t.X, t), QMX_STATUS_OK);
  std::vector<double> X = t.X;
  X[kCols + 2] = NAN;
  std::vector<double> out(X.size());
  const qmx_matrix_view_t x = rowmajor(X.data(), kRows, kCols);
  const qmx_matrix_view_t o = rowmajor(out.data(), kRows, kCols);
  qmx_context_s ctx;
  EXPECT_EQ(qmx_estimator_transform(&ctx, est.get(), &x, &o), QMX_STATUS_OK) << ctx.error;
  EXPECT_TRUE(std::isnan(out[kCols + 2]));
}

// Windowed MSC at any eps above 0 keeps every divisor away from 0: fitted on ordinary rows,
// a finite row near the top of the doubles whose sums overflow is refused like any other
// transform's overflow. With eps 0 the same rows give the documented arithmetic's NaN.
TEST(FiniteOutput, WindowedMscIsGuardedAboveEpsZero) {
  const char* const ids[] = {"preprocessing.scatter.localized_msc", "preprocessing.scatter.piecewise_msc"};
  const Training t;
  for (const double top : {1.7e308, 1e308}) {
    std::vector<double> X = t.X;
    for (int64_t j = 0; j < kCols; ++j) X[kCols + j] = top;  // row 1: its window sums overflow
    const qmx_matrix_view_t x = rowmajor(X.data(), kRows, kCols);
    for (const char* id : ids) {
      SCOPED_TRACE(std::string(id) + " at " + std::to_string(top));
      for (const double eps : {1e-12, 0.5, 0.0}) {
        const EstimatorPtr est = make_estimator(id, {{"window_size", 4}, {"eps", eps}});
        qmx_context_s ctx;
        ASSERT_EQ(fit(&ctx, est.get(), t.X, t), QMX_STATUS_OK) << ctx.error;
        std::vector<double> out(X.size());
        const qmx_matrix_view_t o = rowmajor(out.data(), kRows, kCols);
        if (eps > 0.0) {
          EXPECT_EQ(qmx_estimator_transform(&ctx, est.get(), &x, &o), QMX_STATUS_NUMERICAL_FAILURE) << eps;
          EXPECT_EQ(std::string(ctx.error), std::string(id) + " wrote a non-finite value at row 1, column 0 from finite input");
        } else {
          EXPECT_EQ(qmx_estimator_transform(&ctx, est.get(), &x, &o), QMX_STATUS_OK) << ctx.error;
          EXPECT_TRUE(std::isnan(out[kCols]));
        }
        // The ordinary rows alone answer 0 at every eps.
        const qmx_matrix_view_t x_ordinary = rowmajor(t.X.data(), kRows, kCols);
        EXPECT_EQ(qmx_estimator_transform(&ctx, est.get(), &x_ordinary, &o), QMX_STATUS_OK) << ctx.error;
      }
    }
  }
}

// Windowed MSC over a window the reference cannot regress, with eps 0, writes NaN by its
// documented arithmetic; the guard lets it through.
TEST(FiniteOutput, DocumentedNonFiniteTransformsStay) {
  const char* const ids[] = {"preprocessing.scatter.localized_msc", "preprocessing.scatter.piecewise_msc"};
  const Training t;
  const qmx_matrix_view_t x = rowmajor(t.X.data(), kRows, kCols);
  for (const char* id : ids) {
    SCOPED_TRACE(id);
    const EstimatorPtr est = make_estimator(id, {{"window_size", 1}, {"eps", 0.0}});
    qmx_context_s ctx;
    ASSERT_EQ(fit(&ctx, est.get(), t.X, t), QMX_STATUS_OK) << ctx.error;
    std::vector<double> out(t.X.size());
    const qmx_matrix_view_t o = rowmajor(out.data(), kRows, kCols);
    EXPECT_EQ(qmx_estimator_transform(&ctx, est.get(), &x, &o), QMX_STATUS_OK) << ctx.error;
    for (const double v : out) EXPECT_TRUE(std::isnan(v));
  }
}

// A fit whose state its own import refuses answers 7 with the import's reason, and the
// estimator keeps what it had: the previous fit, or no fit at all. The model API refuses
// such a fit itself, with its own message, before the estimator sees a state.
TEST(FitImportRule, RefusedStateIsNeverKept) {
  struct Case {
    const char* id;
    double factor;  // X times this leaves a state the import refuses
    const char* message;
  };
  const Case cases[] = {
      // The reference spectrum, a mean, is summed beyond the largest double.
      {"preprocessing.alignment.xcorr_align", 1e307,
       "fitted state is refused by its own import: transformer state does not match the method: 'reference' is not "
       "finite"},
      {"models.pls.pls_fit_simple", 1e300, "model fit overflowed: 'coefficients' is not finite"},
  };
  const Training t;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    std::vector<double> huge = t.X;
    for (double& v : huge) v *= c.factor;
    const std::string expected = c.message;
    qmx_context_s ctx;
    const EstimatorPtr fresh = make_estimator(c.id);
    EXPECT_EQ(fit(&ctx, fresh.get(), huge, t), QMX_STATUS_NUMERICAL_FAILURE);
    EXPECT_EQ(std::string(ctx.error), expected);
    int32_t fitted = -1;
    ASSERT_EQ(qmx_estimator_is_fitted(fresh.get(), &fitted), QMX_STATUS_OK);
    EXPECT_EQ(fitted, 0);

    const EstimatorPtr est = make_estimator(c.id);
    ASSERT_EQ(fit(&ctx, est.get(), t.X, t), QMX_STATUS_OK) << ctx.error;
    const Bytes before = estimator_test::export_bytes(est.get());
    EXPECT_EQ(fit(&ctx, est.get(), huge, t), QMX_STATUS_NUMERICAL_FAILURE);
    EXPECT_EQ(std::string(ctx.error), expected);
    ASSERT_EQ(qmx_estimator_is_fitted(est.get(), &fitted), QMX_STATUS_OK);
    EXPECT_EQ(fitted, 1);
    EXPECT_EQ(estimator_test::export_bytes(est.get()), before);
  }
}

// The size limit of the caller's context bounds the buffers it imports, not what a fit may
// make: a context whose limit is below the state's container still fits.
TEST(FitImportRule, ContextSizeLimitDoesNotRefuseAFit) {
  const Training t;
  const EstimatorPtr est = make_estimator("models.pls.pls_regression");
  qmx_context_s ctx;
  ctx.max_state_bytes = 16;
  EXPECT_EQ(fit(&ctx, est.get(), t.X, t), QMX_STATUS_OK) << ctx.error;
}

}  // namespace
