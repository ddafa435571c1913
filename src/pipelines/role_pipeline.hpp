// The role pipeline: an immutable recipe of registered estimator steps, the caller's input
// column names and one fitted estimator per stateful step. Nothing sized by the training
// data outlives a fit: its intermediate matrices and every apply's block scratch belong to
// the call, so a fitted pipeline is only read and several threads may share it. The exported functions of
// role_pipeline_c_api.cpp are thin shells over the routines declared here.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "estimator/estimator.hpp"
#include "estimator/registry.hpp"
#include "virazo/role_pipeline.h"

namespace qmx::pipeline {

// Two step-output buffers that consecutive steps alternate between, held for one call only.
// Every step writes its whole output before the next step reads it, so growth leaves the
// entries uninitialised.
class StepBuffers {
 public:
  // rows x width doubles of buffer `which` (0 or 1).
  double* get(int which, int64_t rows, int64_t width);

 private:
  std::unique_ptr<double[]> data_[2];
  size_t capacity_[2] = {0, 0};
};

struct EstimatorDeleter {
  void operator()(qmx_estimator_s* est) const noexcept { delete est; }
};
using EstimatorPtr = std::unique_ptr<qmx_estimator_s, EstimatorDeleter>;

}  // namespace qmx::pipeline

struct qmx_role_pipeline_s {
  struct Step {
    int32_t method_index;
    qmx::estimator::Params params;
    int32_t role;
    int32_t state_index;  // -1 for a sample filter
  };

  std::vector<Step> steps;
  std::vector<std::string> feature_names;
  std::vector<qmx::pipeline::EstimatorPtr> states;
  int64_t n_features_in = 0;
  uint8_t fitted = 0;
  int32_t n_stateful() const noexcept { return steps.empty() ? 0 : steps.back().state_index + 1; }
  const qmx::estimator::MethodSpec& row(size_t i) const noexcept {
    return qmx::estimator::kMethods[steps[i].method_index];
  }
  // Drops the states: the start of every fit and import, so that any failure, an exception
  // included, leaves the pipeline unfitted.
  void unfit() noexcept {
    states.clear();
    n_features_in = 0;
    fitted = 0;
  }
};

namespace qmx::pipeline {

using Pipeline = ::qmx_role_pipeline_s;
using PipelinePtr = std::unique_ptr<Pipeline>;

// Recipe checks; *out receives the pipeline only on success. Throws std::bad_alloc.
qmx_status_t pipeline_create(qmx_context_s* ctx, int32_t n_steps, const char* const* method_ids,
                             const qmx_params_s* const* params, PipelinePtr& out);

// "step 2 (models.pls.pls_regression)" and "state 1 (step 2 (models.pls.pls_regression))".
std::string step_label(const Pipeline& pipeline, size_t i);
std::string state_label(const Pipeline& pipeline, int64_t k);
// The resolved value of parameter i as display text.
std::string format_param(const estimator::Params& params, int32_t i);
const char* role_name(int32_t role) noexcept;
// "<label>: <current message>", or the status name when the message is empty; returns status.
qmx_status_t pipeline_error(qmx_context_s* ctx, qmx_status_t status, const std::string& label) noexcept;

// How the rows of a fit or an apply pass through the steps: in cache-sized blocks (see
// run_blocks), or each step over the whole matrix at once. Every call takes blocks where it
// can and answers a failure on whole matrices; a whole-matrix call is what the blocks must
// reproduce bit for bit, which the tests hold them to.
enum class Rows { kBlocks, kWhole };

qmx_status_t pipeline_fit(qmx_context_s* ctx, Pipeline& pipeline, const qmx_fit_inputs_v1_t* inputs,
                          Rows rows = Rows::kBlocks);
int64_t pipeline_transform_cols(const Pipeline& pipeline) noexcept;
qmx_status_t pipeline_transform(qmx_context_s* ctx, const Pipeline& pipeline, const qmx_matrix_view_t* X,
                                const qmx_matrix_view_t* out, Rows road = Rows::kBlocks);
using TerminalOp = qmx_status_t (*)(qmx_context_s*, const qmx_estimator_s*, const qmx_matrix_view_t*,
                                    const qmx_matrix_view_t*);
qmx_status_t terminal_op(qmx_context_s* ctx, const Pipeline& pipeline, const qmx_matrix_view_t* X,
                         const qmx_matrix_view_t* out, TerminalOp op, Rows road = Rows::kBlocks);
qmx_status_t pipeline_predict_labels(qmx_context_s* ctx, const Pipeline& pipeline, const qmx_matrix_view_t* X,
                                     int64_t* labels, uint64_t n, Rows road = Rows::kBlocks);

qmx_status_t pipeline_set_feature_names(qmx_context_s* ctx, Pipeline& pipeline, const char* const* names, int64_t n);
qmx_status_t pipeline_check_features(qmx_context_s* ctx, const Pipeline& pipeline, int64_t n,
                                     const char* const* names);
qmx_status_t pipeline_import(qmx_context_s* ctx, Pipeline& pipeline, int32_t n, const void* const* buffers,
                             const uint64_t* sizes);
// Import's check of one state against the step that owns it (method, parameters, the
// capability of the step's role); `label` is the state's. Fit runs it too, so that it never
// keeps states their own import would refuse.
qmx_status_t check_state(qmx_context_s* ctx, const Pipeline::Step& step, const qmx_estimator_s& est,
                         const std::string& label);

inline void clear_message(qmx_context_s* ctx) noexcept {
  if (ctx != nullptr) ctx->clear_error();
}

// A contiguous row-major F64 view of rows x cols doubles at data.
inline qmx_matrix_view_t rowmajor(double* data, int64_t rows, int64_t cols) noexcept {
  return qmx_matrix_view_t{data, rows, cols, cols, 1, QMX_DTYPE_F64, 0};
}

// Rows pass through the steps in blocks small enough to stay in cache. Every registered
// method computes each output row of its apply from that input row and its fitted state
// alone, with the same arithmetic whatever the row count (the pipeline tests hold every
// registry row to this), so a block's rows come out bit for bit as in one whole call.

// Rows per block when the widest matrix of the chain has `widest` columns: at least 1.
int64_t block_rows(int64_t widest) noexcept;

// What a block's last output is handed to: its view and the position of its first row.
using BlockSink = std::function<qmx_status_t(const qmx_matrix_view_t& block, int64_t first_row)>;

// Runs the n states of `chain` over X (at least one row) block by block. The last state
// writes straight into the matching rows of `out` when given (else into block scratch), and
// `sink`, when set, receives every block's last output. The scratch is the call's own. A failure
// answers its status as soon as a block fails, with the earlier blocks already in `out` or
// handed to `sink`: the caller redoes the work whole, so that statuses and messages (which
// may count rows from the block's first) stay those of one whole call.
qmx_status_t run_blocks(qmx_context_s* ctx, const qmx_estimator_s* const* chain, size_t n,
                        const qmx_matrix_view_t& X, const qmx_matrix_view_t* out, const BlockSink& sink = {});

}  // namespace qmx::pipeline
