// The frame over the nonlinear, generalized, discriminant, transfer, kernel, multiblock,
// local and recursive fits, and their own size and value tests, which come after the
// pointer tests and before anything is copied or fitted.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "support/alloc_failure.hpp"
#include "wrapper_frame_cases.hpp"

namespace capi_frame {

// The configuration without scaling, which domain-invariant PLS refuses (null stays null).
const qmx_config_s* unscaled(const Args& a) {
  if (a.config == nullptr) return nullptr;
  static thread_local qmx::core::Config c;
  c = *a.config;
  c.scale_x = 0;
  c.scale_y = 0;
  return &c;
}

const Case kFurtherCases[] = {
    {"qmx_estimators_gpr_pls_fit", Affine::kNone, {kConfig, kX, kY},
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_estimators_gpr_pls_fit(a.ctx, a.config, a.X, a.Y, 1.0, 0.01, 5, out);
     },
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_estimators_gpr_pls_fit(a.ctx, a.config, a.X, a.Y, 0.0, 0.01, 5, out);
     },
     QMX_STATUS_INVALID_ARGUMENT, "length_scale must be strictly positive"},
    {"qmx_estimators_pls_glm_fit", Affine::kNone, {kConfig, kX, kY},
     [](const Args& a, qmx_method_result_s** out) { return qmx_estimators_pls_glm_fit(a.ctx, a.config, a.X, a.Y, 0, out); },
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_estimators_pls_glm_fit(a.ctx, with_components(a, 0), a.X, a.Y, 0, out);
     },
     QMX_STATUS_INVALID_ARGUMENT, "PLS-GLM needs 2+ rows, n_components >= 1, max_iter >= 1 and tol >= 0"},
    {"qmx_estimators_pls_qda_fit", Affine::kNone, {kConfig, kX, kLabels},
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_estimators_pls_qda_fit(a.ctx, a.config, a.X, a.labels, kN, out);
     },
     [](const Args& a, qmx_method_result_s** out) {
       const qmx_matrix_view_t f32 = {a.X->data, a.X->rows, a.X->cols, a.X->row_stride, 1, QMX_DTYPE_F32, 0};
       return qmx_estimators_pls_qda_fit(a.ctx, a.config, &f32, a.labels, kN, out);
     },
     QMX_STATUS_INVALID_ARGUMENT, "X must be a finite F64 row-major matrix"},
    {"qmx_estimators_pls_cox_fit", Affine::kNone, {kConfig, kTimes, kEvents, kX},
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_estimators_pls_cox_fit(a.ctx, a.config, a.X, a.times, kN, a.events, kN, out);
     },
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_estimators_pls_cox_fit(a.ctx, with_components(a, 0), a.X, a.times, kN, a.events, kN, out);
     },
     QMX_STATUS_INVALID_ARGUMENT, "PLS-Cox needs 2+ rows, n_components >= 1, max_iter >= 1 and tol >= 0"},
    {"qmx_estimators_sparse_pls_da_fit", Affine::kNone, {kConfig, kX, kLabels},
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_estimators_sparse_pls_da_fit(a.ctx, a.config, a.X, a.labels, kN, out);
     },
     [](const Args& a, qmx_method_result_s** out) {
       std::vector<int32_t> negative(a.labels, a.labels + kN);
       negative[4] = -1;
       return qmx_estimators_sparse_pls_da_fit(a.ctx, a.config, a.X, negative.data(), kN, out);
     },
     QMX_STATUS_INVALID_ARGUMENT, "class labels must be non-negative"},
    {"qmx_domain_adaptation_di_pls_fit", Affine::kFitted, {kConfig, kX, kY, kTarget},
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_domain_adaptation_di_pls_fit(a.ctx, unscaled(a), a.X, a.Y, a.target, 0.5, out);
     },
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_domain_adaptation_di_pls_fit(a.ctx, unscaled(a), a.X, a.Y, a.target, -1.0, out);
     },
     QMX_STATUS_INVALID_ARGUMENT, "di_lambda must be >= 0 and finite", "rmse_source"},
    {"qmx_domain_adaptation_ds_fit", Affine::kNone, {kX, kTarget},
     [](const Args& a, qmx_method_result_s** out) { return qmx_domain_adaptation_ds_fit(a.ctx, a.X, a.target, out); },
     [](const Args& a, qmx_method_result_s** out) {
       const qmx_matrix_view_t shorter = capi_test::rowmajor(static_cast<const double*>(a.target->data), kN - 1, kP);
       return qmx_domain_adaptation_ds_fit(a.ctx, a.X, &shorter, out);
     },
     QMX_STATUS_SHAPE_MISMATCH, "source and target rows must match"},
    {"qmx_domain_adaptation_pds_fit", Affine::kNone, {kX, kTarget},
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_domain_adaptation_pds_fit(a.ctx, a.X, a.target, 1, out);
     },
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_domain_adaptation_pds_fit(a.ctx, a.X, a.target, -1, out);
     },
     QMX_STATUS_INVALID_ARGUMENT, "window_half_width must be >= 0"},
    {"qmx_estimators_kernel_pls_fit", Affine::kNone, {kConfig, kX, kY},
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_estimators_kernel_pls_fit(a.ctx, a.config, 1, 0.1, 1.0, 3, a.X, a.Y, out);
     },
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_estimators_kernel_pls_fit(a.ctx, a.config, 0, 0.1, 1.0, 0, a.X, a.Y, out);
     },
     QMX_STATUS_INVALID_ARGUMENT, "polynomial degree must be >= 1"},
    {"qmx_estimators_mb_pls_fit", Affine::kFitted, {kConfig, kX, kY, kBlockSizes},
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_estimators_mb_pls_fit(a.ctx, a.config, a.X, a.Y, a.block_sizes, 3, out);
     },
     [](const Args& a, qmx_method_result_s** out) {
       const int64_t short_sizes[3] = {2, 2, 1};
       return qmx_estimators_mb_pls_fit(a.ctx, a.config, a.X, a.Y, short_sizes, 3, out);
     },
     QMX_STATUS_SHAPE_MISMATCH, "MB-PLS block sizes must sum to X columns"},
    {"qmx_estimators_ecr_fit", Affine::kFitted, {kConfig, kX, kY},
     [](const Args& a, qmx_method_result_s** out) { return qmx_estimators_ecr_fit(a.ctx, a.config, a.X, a.Y, 0.5, out); },
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_estimators_ecr_fit(a.ctx, a.config, a.X, a.Y, std::nan(""), out);
     },
     QMX_STATUS_INVALID_ARGUMENT, "alpha must be a finite real value"},
    {"qmx_estimators_rosa_fit", Affine::kFitted, {kConfig, kBlocks, kY},
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_estimators_rosa_fit(a.ctx, a.config, a.blocks, 3, a.Y, 2, out);
     },
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_estimators_rosa_fit(a.ctx, a.config, a.blocks, 0, a.Y, 2, out);
     },
     QMX_STATUS_INVALID_ARGUMENT, "ROSA requires at least one X block"},
    {"qmx_estimators_pls_lda_fit", Affine::kNone, {kConfig, kX, kLabels},
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_estimators_pls_lda_fit(a.ctx, a.config, a.X, a.labels, kN, 3, out);
     },
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_estimators_pls_lda_fit(a.ctx, a.config, a.X, a.labels, kN, 2, out);
     },
     QMX_STATUS_INVALID_ARGUMENT, "labels must be integer class ids in [0, 2)"},
    {"qmx_estimators_pls_logistic_fit", Affine::kNone, {kConfig, kX, kLabels},
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_estimators_pls_logistic_fit(a.ctx, a.config, a.X, a.labels, kN, 3, out);
     },
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_estimators_pls_logistic_fit(a.ctx, a.config, a.X, a.labels, kN, 1, out);
     },
     QMX_STATUS_INVALID_ARGUMENT, "n_classes must be >= 2; got 1"},
    {"qmx_estimators_lw_pls_fit", Affine::kNone, {kConfig, kX, kY},
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_estimators_lw_pls_fit(a.ctx, a.config, a.X, a.Y, 8, out);
     },
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_estimators_lw_pls_fit(a.ctx, a.config, a.X, a.Y, 2, out);
     },
     QMX_STATUS_INVALID_ARGUMENT, "LW-PLS n_neighbors must be in [n_components + 1, n_samples]"},
    {"qmx_estimators_recursive_pls_run", Affine::kNone, {kConfig, kX, kY},
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_estimators_recursive_pls_run(a.ctx, a.config, a.X, a.Y, 8, out);
     },
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_estimators_recursive_pls_run(a.ctx, a.config, a.X, a.Y, 30, out);
     },
     QMX_STATUS_INVALID_ARGUMENT, "window_size (30) must be <= X.rows (18)"},
};

INSTANTIATE_TEST_SUITE_P(FurtherFits, WrapperFrame, ::testing::ValuesIn(kFurtherCases), case_name);

// A wrapper's own test with the call that fails it.
struct OwnCheck {
  const char* what;
  Call call;
  qmx_status_t status;
  const char* message;
};

const OwnCheck kOwnChecks[] = {
    {"QDA labels one short",
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_estimators_pls_qda_fit(a.ctx, a.config, a.X, a.labels, kN - 1, out);
     },
     QMX_STATUS_SHAPE_MISMATCH, "y_labels_size must equal X.rows"},
    {"sparse PLS-DA labels one long",
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_estimators_sparse_pls_da_fit(a.ctx, a.config, a.X, a.labels, kN + 1, out);
     },
     QMX_STATUS_SHAPE_MISMATCH, "y_labels_size must equal X.rows"},
    {"LDA with 10 labels for 12 rows",
     [](const Args& a, qmx_method_result_s** out) {
       const qmx_matrix_view_t X12 = capi_test::rowmajor(static_cast<const double*>(a.X->data), 12, kP);
       return qmx_estimators_pls_lda_fit(a.ctx, a.config, &X12, a.labels, 10, 3, out);
     },
     QMX_STATUS_SHAPE_MISMATCH, "y_labels_size must equal X.rows"},
    {"logistic without labels",
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_estimators_pls_logistic_fit(a.ctx, a.config, a.X, a.labels, 0, 3, out);
     },
     QMX_STATUS_SHAPE_MISMATCH, "y_labels_size must equal X.rows"},
    {"Cox times one short",
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_estimators_pls_cox_fit(a.ctx, a.config, a.X, a.times, kN - 1, a.events, kN, out);
     },
     QMX_STATUS_SHAPE_MISMATCH, "survival/event sizes must equal X.rows"},
    {"Cox events one long",
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_estimators_pls_cox_fit(a.ctx, a.config, a.X, a.times, kN, a.events, kN + 1, out);
     },
     QMX_STATUS_SHAPE_MISMATCH, "survival/event sizes must equal X.rows"},
    {"kernel type 4",
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_estimators_kernel_pls_fit(a.ctx, a.config, 4, 0.1, 1.0, 3, a.X, a.Y, out);
     },
     QMX_STATUS_INVALID_ARGUMENT, "kernel_type must be in {0,1,2,3}"},
    {"kernel type -1",
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_estimators_kernel_pls_fit(a.ctx, a.config, -1, 0.1, 1.0, 3, a.X, a.Y, out);
     },
     QMX_STATUS_INVALID_ARGUMENT, "kernel_type must be in {0,1,2,3}"},
    {"MB-PLS without blocks, valid sizes",
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_estimators_mb_pls_fit(a.ctx, a.config, a.X, a.Y, a.block_sizes, 0, out);
     },
     QMX_STATUS_INVALID_ARGUMENT, "n_blocks must be >= 1"},
    {"MB-PLS with a negative block count",
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_estimators_mb_pls_fit(a.ctx, a.config, a.X, a.Y, a.block_sizes, -3, out);
     },
     QMX_STATUS_INVALID_ARGUMENT, "n_blocks must be >= 1"},
};

class OwnChecks : public WrapperFrame {};

// Every allocation fails during the call: a test that came after any copy or fit could
// not answer with its own message.
TEST_F(OwnChecks, ComeBeforeAnythingIsCopiedOrFitted) {
  for (const OwnCheck& c : kOwnChecks) {
    ctx.clear_error();
    qmx_method_result_s* out = reinterpret_cast<qmx_method_result_s*>(uintptr_t{0x1});
    qmx_status_t s;
    {
      qmx::testing::FailAllocation fail(0);
      s = c.call(args(), &out);
    }
    EXPECT_EQ(s, c.status) << c.what;
    EXPECT_STREQ(ctx.error, c.message) << c.what;
    EXPECT_EQ(out, nullptr) << c.what;
  }
}

// A null pointer is reported before a size test that would also fail.
TEST_F(OwnChecks, PointerTestsComeFirst) {
  Args a = args().without(kLabels);
  qmx_method_result_s* out = nullptr;
  EXPECT_EQ(qmx_estimators_pls_lda_fit(a.ctx, a.config, a.X, a.labels, 0, 3, &out), QMX_STATUS_NULL_POINTER);
  EXPECT_STREQ(ctx.error, "null pointer in qmx_estimators_pls_lda_fit");
  a = args().without(kBlockSizes);
  EXPECT_EQ(qmx_estimators_mb_pls_fit(a.ctx, a.config, a.X, a.Y, a.block_sizes, 0, &out), QMX_STATUS_NULL_POINTER);
  EXPECT_STREQ(ctx.error, "null pointer in qmx_estimators_mb_pls_fit");
  a = args().without(kEvents);
  EXPECT_EQ(qmx_estimators_pls_cox_fit(a.ctx, a.config, a.X, a.times, 1, a.events, 1, &out), QMX_STATUS_NULL_POINTER);
  EXPECT_STREQ(ctx.error, "null pointer in qmx_estimators_pls_cox_fit");
}

}  // namespace capi_frame
