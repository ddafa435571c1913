// Role pipeline apply: the fitted states run over the rows in cache-sized blocks, so a call
// allocates block scratch only; the whole-matrix road remains for what blocks cannot take
// (an output sharing X's memory) and to answer a failure exactly as one whole call does.
#include <algorithm>
#include <utility>
#include <vector>

#include "core/context.hpp"
#include "core/view.hpp"
#include "pipelines/role_pipeline.hpp"

namespace qmx::pipeline {

namespace {

// Per block buffer: two of them, a block of X and of the output stay within a 2 MiB cache.
constexpr int64_t kBlockBytes = int64_t{256} << 10;

// Rows [first, first + rows) of a view of doubles, with its strides.
qmx_matrix_view_t rows_of(const qmx_matrix_view_t& v, int64_t first, int64_t rows) noexcept {
  qmx_matrix_view_t part = v;
  part.data = static_cast<double*>(v.data) + first * v.row_stride;
  part.rows = rows;
  return part;
}

}  // namespace

int64_t block_rows(int64_t widest) noexcept {
  const int64_t row_bytes = std::max<int64_t>(widest, 1) * static_cast<int64_t>(sizeof(double));
  return std::max<int64_t>(kBlockBytes / row_bytes, 1);
}

qmx_status_t run_blocks(qmx_context_s* ctx, const qmx_estimator_s* const* chain, size_t n,
                        const qmx_matrix_view_t& X, const qmx_matrix_view_t* out, const BlockSink& sink) {
  std::vector<int64_t> widths(n);
  int64_t widest = X.cols, scratch_width = 0;
  for (size_t k = 0; k < n; ++k) {
    widths[k] = chain[k]->adapter->transform_cols();
    widest = std::max(widest, widths[k]);
    if (k + 1 < n || out == nullptr) scratch_width = std::max(scratch_width, widths[k]);
  }
  const int64_t block = std::min(block_rows(widest), X.rows);
  std::vector<double> scratch[2];
  if (scratch_width > 0) {
    for (std::vector<double>& s : scratch) s.resize(static_cast<size_t>(block * scratch_width));
  }
  for (int64_t first = 0; first < X.rows; first += block) {
    const int64_t rows = std::min(block, X.rows - first);
    qmx_matrix_view_t view = rows_of(X, first, rows);
    for (size_t k = 0; k < n; ++k) {
      const qmx_matrix_view_t next = k + 1 == n && out != nullptr ? rows_of(*out, first, rows)
                                                                  : rowmajor(scratch[k % 2].data(), rows, widths[k]);
      clear_message(ctx);
      if (const qmx_status_t s = qmx_estimator_transform(ctx, chain[k], &view, &next); s != QMX_STATUS_OK) return s;
      view = next;
    }
    if (sink) {
      if (const qmx_status_t s = sink(view, first); s != QMX_STATUS_OK) return s;
    }
  }
  return QMX_STATUS_OK;
}

namespace {

qmx_status_t not_fitted(qmx_context_s* ctx) noexcept {
  core::set_error(ctx, "role pipeline is not fitted");
  return QMX_STATUS_NOT_FITTED;
}

qmx_status_t check_width(qmx_context_s* ctx, const Pipeline& p, const qmx_matrix_view_t& X) noexcept {
  if (X.cols != p.n_features_in) {
    core::set_errorf(ctx, "X has %lld columns; the pipeline was fitted on %lld", static_cast<long long>(X.cols),
                     static_cast<long long>(p.n_features_in));
    return QMX_STATUS_SHAPE_MISMATCH;
  }
  return QMX_STATUS_OK;
}

qmx_status_t check_output(qmx_context_s* ctx, const qmx_matrix_view_t* out, int64_t rows, int64_t cols) noexcept {
  if (const qmx_status_t s = estimator::check_input_view(ctx, out, "out"); s != QMX_STATUS_OK) return s;
  if (out->rows != rows || out->cols != cols) {
    core::set_errorf(ctx, "output is %lldx%lld; the operation writes %lldx%lld", static_cast<long long>(out->rows),
                     static_cast<long long>(out->cols), static_cast<long long>(rows),
                     static_cast<long long>(cols));
    return QMX_STATUS_SHAPE_MISMATCH;
  }
  return QMX_STATUS_OK;
}

// The transformer and selector states, which every apply runs before the final one.
std::vector<const qmx_estimator_s*> transformer_chain(const Pipeline& p) {
  std::vector<const qmx_estimator_s*> chain;
  for (size_t k = 0; k + 1 < p.states.size(); ++k) chain.push_back(p.states[k].get());
  return chain;
}

// Whether an apply of X may go through blocks: a fitted pipeline with a transformer or
// selector, an X with rows that passes every check, and (when given) an output of the
// expected shape that shares no memory with X. Anything else takes the whole road, which
// also reports every refusal in its order; nothing here touches the context.
bool blocks_apply(const Pipeline& p, const qmx_matrix_view_t* X, const qmx_matrix_view_t* out, int64_t out_cols) {
  if (p.fitted == 0 || p.states.size() < 2) return false;
  if (estimator::check_input_view(nullptr, X, "X") != QMX_STATUS_OK || X->cols != p.n_features_in || X->rows < 1) {
    return false;
  }
  if (out == nullptr) return true;
  return estimator::check_input_view(nullptr, out, "out") == QMX_STATUS_OK && out->rows == X->rows &&
         out->cols == out_cols && !core::views_overlap(*X, *out);
}

// The whole road: runs the first n states over X, alternating the two buffers of
// `scratch`; the n-th writes into final_out when given, else `view` describes the result (in
// `scratch`, or X itself when n is 0).
qmx_status_t run_transformers(qmx_context_s* ctx, const Pipeline& p, const qmx_matrix_view_t* X, size_t n,
                              StepBuffers& scratch, qmx_matrix_view_t& view, const qmx_matrix_view_t* final_out) {
  if (p.fitted == 0) return not_fitted(ctx);
  if (const qmx_status_t s = estimator::check_input_view(ctx, X, "X"); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s = check_width(ctx, p, *X); s != QMX_STATUS_OK) return s;
  const int64_t rows = X->rows;
  if (rows == 0) {
    const int64_t width = n > 0 ? p.states[n - 1]->adapter->transform_cols() : X->cols;
    view = qmx_matrix_view_t{nullptr, 0, width, width, 1, X->dtype, 0};
    return QMX_STATUS_OK;
  }
  view = *X;
  for (size_t k = 0; k < n; ++k) {
    const qmx_estimator_s& state = *p.states[k];
    qmx_matrix_view_t out;
    if (k + 1 == n && final_out != nullptr) {
      out = *final_out;
    } else {
      const int64_t width = state.adapter->transform_cols();
      out = rowmajor(scratch.get(static_cast<int>(k % 2), rows, width), rows, width);
    }
    clear_message(ctx);
    if (const qmx_status_t s = qmx_estimator_transform(ctx, &state, &view, &out); s != QMX_STATUS_OK) {
      return pipeline_error(ctx, s, state_label(p, static_cast<int64_t>(k)));
    }
    view = out;
  }
  return QMX_STATUS_OK;
}

// The matrix the final state sees, whole.
qmx_status_t pipeline_features(qmx_context_s* ctx, const Pipeline& p, const qmx_matrix_view_t* X,
                               StepBuffers& scratch, qmx_matrix_view_t& view) {
  const size_t n = p.fitted != 0 ? p.states.size() - 1 : 0;
  return run_transformers(ctx, p, X, n, scratch, view, nullptr);
}

}  // namespace

int64_t pipeline_transform_cols(const Pipeline& p) noexcept {
  if (p.states.size() >= 2) return p.states[p.states.size() - 2]->adapter->transform_cols();
  return p.n_features_in;
}

qmx_status_t pipeline_transform(qmx_context_s* ctx, const Pipeline& p, const qmx_matrix_view_t* X,
                                const qmx_matrix_view_t* out, Rows road) {
  if (p.fitted == 0) return not_fitted(ctx);
  if (road == Rows::kBlocks && blocks_apply(p, X, out, pipeline_transform_cols(p))) {
    const std::vector<const qmx_estimator_s*> chain = transformer_chain(p);
    if (run_blocks(ctx, chain.data(), chain.size(), *X, out) == QMX_STATUS_OK) return QMX_STATUS_OK;
  }
  if (const qmx_status_t s = estimator::check_input_view(ctx, X, "X"); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s = check_output(ctx, out, X->rows, pipeline_transform_cols(p)); s != QMX_STATUS_OK) {
    return s;
  }
  const size_t n = p.states.size() - 1;
  if (n > 0) {
    StepBuffers scratch;
    qmx_matrix_view_t view{};
    return run_transformers(ctx, p, X, n, scratch, view, out);
  }
  // Without a transformer the features are X itself.
  if (const qmx_status_t s = check_width(ctx, p, *X); s != QMX_STATUS_OK) return s;
  auto* dst = static_cast<double*>(out->data);
  for (int64_t i = 0; i < X->rows; ++i) {
    for (int64_t j = 0; j < X->cols; ++j) dst[i * out->row_stride + j * out->col_stride] = core::at(*X, i, j);
  }
  return QMX_STATUS_OK;
}

qmx_status_t terminal_op(qmx_context_s* ctx, const Pipeline& p, const qmx_matrix_view_t* X,
                         const qmx_matrix_view_t* out, TerminalOp op, Rows road) {
  if (road == Rows::kBlocks && p.fitted != 0 && blocks_apply(p, X, out, p.states.back()->adapter->n_outputs())) {
    const std::vector<const qmx_estimator_s*> chain = transformer_chain(p);
    const qmx_estimator_s* last = p.states.back().get();
    const auto predict = [&](const qmx_matrix_view_t& features, int64_t first) {
      const qmx_matrix_view_t rows = rows_of(*out, first, features.rows);
      clear_message(ctx);
      return op(ctx, last, &features, &rows);
    };
    if (run_blocks(ctx, chain.data(), chain.size(), *X, nullptr, predict) == QMX_STATUS_OK) return QMX_STATUS_OK;
  }
  StepBuffers scratch;
  qmx_matrix_view_t features{};
  if (const qmx_status_t s = pipeline_features(ctx, p, X, scratch, features); s != QMX_STATUS_OK) return s;
  const qmx_estimator_s& last = *p.states.back();
  if (const qmx_status_t s = check_output(ctx, out, features.rows, last.adapter->n_outputs()); s != QMX_STATUS_OK) {
    return s;
  }
  if (features.rows == 0) return QMX_STATUS_OK;
  clear_message(ctx);
  if (const qmx_status_t s = op(ctx, &last, &features, out); s != QMX_STATUS_OK) {
    return pipeline_error(ctx, s, step_label(p, p.steps.size() - 1));
  }
  return QMX_STATUS_OK;
}

qmx_status_t pipeline_predict_labels(qmx_context_s* ctx, const Pipeline& p, const qmx_matrix_view_t* X,
                                     int64_t* labels, uint64_t n, Rows road) {
  // The labels are written block by block, so they must not lie in X's memory.
  if (road == Rows::kBlocks && labels != nullptr && blocks_apply(p, X, nullptr, 0) &&
      n == static_cast<uint64_t>(X->rows) &&
      !core::views_overlap(*X, qmx_matrix_view_t{labels, X->rows, 1, 1, 1, QMX_DTYPE_I64, 0})) {
    const std::vector<const qmx_estimator_s*> chain = transformer_chain(p);
    const qmx_estimator_s* last = p.states.back().get();
    const auto label = [&](const qmx_matrix_view_t& features, int64_t first) {
      clear_message(ctx);
      return qmx_estimator_predict_labels(ctx, last, &features, labels + first, features.rows);
    };
    if (run_blocks(ctx, chain.data(), chain.size(), *X, nullptr, label) == QMX_STATUS_OK) return QMX_STATUS_OK;
  }
  StepBuffers scratch;
  qmx_matrix_view_t features{};
  if (const qmx_status_t s = pipeline_features(ctx, p, X, scratch, features); s != QMX_STATUS_OK) return s;
  if (features.rows == 0) {
    if (n == 0) return QMX_STATUS_OK;
    core::set_errorf(ctx, "output holds %lld labels; X has 0 rows", static_cast<long long>(n));
    return QMX_STATUS_SHAPE_MISMATCH;
  }
  clear_message(ctx);
  if (const qmx_status_t s = qmx_estimator_predict_labels(ctx, p.states.back().get(), &features, labels,
                                                          static_cast<int64_t>(n));
      s != QMX_STATUS_OK) {
    return pipeline_error(ctx, s, step_label(p, p.steps.size() - 1));
  }
  return QMX_STATUS_OK;
}

}  // namespace qmx::pipeline
