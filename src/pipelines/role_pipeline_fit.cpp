// Role pipeline fit and apply: every step runs through the public estimator functions, so a
// step behaves exactly as its method does on its own.
#include <algorithm>
#include <array>
#include <cstring>
#include <utility>
#include <vector>

#include "core/alloc.hpp"
#include "core/context.hpp"
#include "pipelines/role_pipeline.hpp"

namespace qmx::pipeline {

double* StepBuffers::get(int which, int64_t rows, int64_t width) {
  const size_t count = static_cast<size_t>(rows) * static_cast<size_t>(width);
  if (capacity_[which] < count) {
    data_[which].reset();
    capacity_[which] = 0;
    data_[which] = std::make_unique_for_overwrite<double[]>(count);
    capacity_[which] = count;
    core::advise_huge_pages(data_[which].get(), count * sizeof(double));
  }
  return data_[which].get();
}

namespace {

using estimator::kInputNames;
using estimator::MethodSpec;

void clear_message(qmx_context_s* ctx) noexcept {
  if (ctx != nullptr) ctx->clear_error();
}

qmx_matrix_view_t rowmajor(double* data, int64_t rows, int64_t cols) noexcept {
  return qmx_matrix_view_t{data, rows, cols, cols, 1, QMX_DTYPE_F64, 0};
}

double at(const qmx_matrix_view_t& v, int64_t i, int64_t j) noexcept {
  return static_cast<const double*>(v.data)[i * v.row_stride + j * v.col_stride];
}

// The kept rows of a matrix as a contiguous row-major copy.
std::vector<double> take_rows(const qmx_matrix_view_t& v, const std::vector<int64_t>& kept) {
  std::vector<double> out(kept.size() * static_cast<size_t>(v.cols));
  double* dst = out.data();
  for (const int64_t r : kept) {
    for (int64_t j = 0; j < v.cols; ++j) *dst++ = at(v, r, j);
  }
  return out;
}

// One row-aligned array: the caller's entries until a filter drops rows, then an own copy.
template <class T>
struct RowArray {
  const T* data = nullptr;
  std::vector<T> own;

  void keep(const std::vector<int64_t>& kept) {
    if (data == nullptr) return;
    std::vector<T> next(kept.size());
    for (size_t k = 0; k < kept.size(); ++k) next[k] = data[kept[k]];
    own = std::move(next);
    data = own.data();
  }
};

// One matrix that follows the rows: the caller's view, then an own contiguous copy.
struct RowMatrix {
  qmx_matrix_view_t view{};
  const qmx_matrix_view_t* given = nullptr;
  std::vector<double> own;

  void reset(const qmx_matrix_view_t* v) noexcept {
    given = v;
    if (v != nullptr) view = *v;
  }
  void replace(std::vector<double> data, int64_t rows, int64_t cols) noexcept {
    own = std::move(data);
    view = rowmajor(own.data(), rows, cols);
  }
  // Points at a buffer the pipeline keeps.
  void point(double* data, int64_t rows, int64_t cols) noexcept { view = rowmajor(data, rows, cols); }
  const qmx_matrix_view_t* get() const noexcept { return given != nullptr ? &view : nullptr; }
};

// Which of the nine optional inputs the caller gave, by requirement-code position.
std::array<bool, estimator::kInputCount> given_inputs(const qmx_fit_inputs_v1_t& in) {
  return {in.y != nullptr,           in.labels != nullptr, in.sample_weight != nullptr,
          in.groups != nullptr,      in.feature_groups != nullptr, in.blocks != nullptr,
          in.axis != nullptr,        in.target_domain != nullptr, in.fold_ids != nullptr};
}

bool changes_columns(int32_t role) noexcept {
  return role == estimator::kRoleTransformer || role == estimator::kRoleSelector;
}

bool is_column_bound(int input) noexcept {
  return input == estimator::kInputFeatureGroups || input == estimator::kInputBlocks ||
         input == estimator::kInputAxis || input == estimator::kInputTargetDomain;
}

// A step with y required that is not the last learns from the labels when no y was given.
bool labels_as_y(const MethodSpec& row, bool last, const std::array<bool, estimator::kInputCount>& given) noexcept {
  return row.inputs[estimator::kInputY] == estimator::kInputRequired && !last && !given[estimator::kInputY] &&
         given[estimator::kInputLabels];
}

// Every given input must reach some step, and a column-bound one that a step requires must
// still describe the columns that step sees.
qmx_status_t usage_pass(qmx_context_s* ctx, const Pipeline& p, const std::array<bool, estimator::kInputCount>& given) {
  std::array<bool, estimator::kInputCount> used{};
  bool columns_unchanged = true;
  const size_t last = p.steps.size() - 1;
  for (size_t i = 0; i < p.steps.size(); ++i) {
    const MethodSpec& row = p.row(i);
    for (int input = 0; input < estimator::kInputCount; ++input) {
      const int32_t code = row.inputs[input];
      if (input == estimator::kInputY) {
        used[input] = used[input] || code == estimator::kInputRequired;
      } else if (is_column_bound(input) && !columns_unchanged) {
        if (given[input] && code == estimator::kInputRequired) {
          core::set_errorf(ctx,
                           "%s: fit input '%s' describes the pipeline input columns, which an earlier transformer or "
                           "selector changed",
                           step_label(p, i).c_str(), kInputNames[input]);
          return QMX_STATUS_INVALID_ARGUMENT;
        }
      } else {
        used[input] = used[input] || code != estimator::kInputNone;
      }
    }
    if (labels_as_y(row, i == last, given)) used[estimator::kInputLabels] = true;
    if (changes_columns(p.steps[i].role)) columns_unchanged = false;
  }
  for (int input = 0; input < estimator::kInputCount; ++input) {
    if (given[input] && !used[input]) {
      estimator::set_error_named(ctx, "fit input is not used by any step of the pipeline", kInputNames[input]);
      return QMX_STATUS_INVALID_ARGUMENT;
    }
  }
  return QMX_STATUS_OK;
}

// The inputs as they stand after the filters so far.
struct Current {
  RowMatrix X;
  RowMatrix y;
  RowArray<int64_t> labels;
  RowArray<double> sample_weight;
  RowArray<int64_t> groups;
  RowArray<int64_t> fold_ids;
  std::vector<double> labels_y;
  qmx_matrix_view_t labels_y_view{};
  bool columns_unchanged = true;
  int step_buffer = -1;  // the pipeline buffer X lives in, or -1

  int64_t rows() const noexcept { return X.view.rows; }

  void keep(const std::vector<int64_t>& kept) {
    const auto n = static_cast<int64_t>(kept.size());
    X.replace(take_rows(X.view, kept), n, X.view.cols);
    if (y.given != nullptr) y.replace(take_rows(y.view, kept), n, y.view.cols);
    labels.keep(kept);
    sample_weight.keep(kept);
    groups.keep(kept);
    fold_ids.keep(kept);
  }
};

// The record one step receives: the current entries for the inputs its codes accept.
qmx_fit_inputs_v1_t step_record(const MethodSpec& row, bool last, const qmx_fit_inputs_v1_t& caller,
                                const std::array<bool, estimator::kInputCount>& given, Current& cur) {
  const auto accepts = [&](int input) { return given[input] && row.inputs[input] != estimator::kInputNone; };
  const auto bound = [&](int input) { return accepts(input) && cur.columns_unchanged; };
  qmx_fit_inputs_v1_t rec{};
  rec.struct_size = sizeof rec;
  rec.X = &cur.X.view;
  if (row.inputs[estimator::kInputY] == estimator::kInputRequired && given[estimator::kInputY]) {
    rec.y = cur.y.get();
  } else if (labels_as_y(row, last, given)) {
    const int64_t rows = cur.rows();
    cur.labels_y.assign(cur.labels.data, cur.labels.data + rows);
    cur.labels_y_view = qmx_matrix_view_t{cur.labels_y.data(), rows, 1, 1, 1, QMX_DTYPE_F64, 0};
    rec.y = &cur.labels_y_view;
  }
  const int64_t rows = cur.rows();
  if (accepts(estimator::kInputLabels)) rec.labels = cur.labels.data, rec.n_labels = rows;
  if (accepts(estimator::kInputSampleWeight)) rec.sample_weight = cur.sample_weight.data, rec.n_sample_weight = rows;
  if (accepts(estimator::kInputGroups)) rec.groups = cur.groups.data, rec.n_groups = rows;
  if (accepts(estimator::kInputFoldIds)) rec.fold_ids = cur.fold_ids.data, rec.n_fold_ids = rows;
  if (bound(estimator::kInputFeatureGroups)) {
    rec.feature_groups = caller.feature_groups, rec.n_feature_groups = caller.n_feature_groups;
  }
  if (bound(estimator::kInputBlocks)) rec.blocks = caller.blocks, rec.n_blocks = caller.n_blocks;
  if (bound(estimator::kInputAxis)) rec.axis = caller.axis, rec.n_axis = caller.n_axis;
  if (bound(estimator::kInputTargetDomain)) rec.target_domain = caller.target_domain;
  return rec;
}

// Drops the rows the filter's mask refuses from every row-aligned input.
qmx_status_t run_filter(qmx_context_s* ctx, const std::string& label, const qmx_estimator_s& est,
                        const qmx_fit_inputs_v1_t& rec, Current& cur) {
  const int64_t rows = cur.rows();
  std::vector<uint8_t> mask(static_cast<size_t>(rows), 0);
  clear_message(ctx);
  if (const qmx_status_t s = qmx_estimator_apply_mask(ctx, &est, &cur.X.view, rec.y, mask.data(), rows);
      s != QMX_STATUS_OK) {
    return pipeline_error(ctx, s, label);
  }
  std::vector<int64_t> kept;
  for (int64_t r = 0; r < rows; ++r) {
    if (mask[static_cast<size_t>(r)] != 0) kept.push_back(r);
  }
  if (kept.empty()) {
    core::set_errorf(ctx, "%s: the filter removed every training row", label.c_str());
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (static_cast<int64_t>(kept.size()) < rows) cur.keep(kept);
  return QMX_STATUS_OK;
}

// The fitted step's output becomes the matrix the following steps see; it goes into the
// kept buffer that the current X is not in.
qmx_status_t run_transform(qmx_context_s* ctx, Pipeline& p, const std::string& label,
                           const qmx_estimator_s& est, Current& cur) {
  int64_t width = 0;
  if (const qmx_status_t s = qmx_estimator_transform_cols(&est, &width); s != QMX_STATUS_OK) {
    return pipeline_error(ctx, s, label);
  }
  const int64_t rows = cur.rows();
  const int next = cur.step_buffer == 0 ? 1 : 0;
  double* out = p.fit_buffers.get(next, rows, width);
  const qmx_matrix_view_t out_view = rowmajor(out, rows, width);
  clear_message(ctx);
  if (const qmx_status_t s = qmx_estimator_transform(ctx, &est, &cur.X.view, &out_view); s != QMX_STATUS_OK) {
    return pipeline_error(ctx, s, label);
  }
  cur.X.point(out, rows, width);
  cur.step_buffer = next;
  cur.columns_unchanged = false;
  return QMX_STATUS_OK;
}

qmx_status_t check_inputs(qmx_context_s* ctx, const Pipeline& p, const qmx_fit_inputs_v1_t& in) {
  if (const qmx_status_t s = estimator::check_input_view(ctx, in.X, "X"); s != QMX_STATUS_OK) return s;
  if (in.y != nullptr) {
    if (const qmx_status_t s = estimator::check_input_view(ctx, in.y, "y"); s != QMX_STATUS_OK) return s;
  }
  if (in.target_domain != nullptr) {
    if (const qmx_status_t s = estimator::check_input_view(ctx, in.target_domain, "target_domain");
        s != QMX_STATUS_OK) {
      return s;
    }
  }
  const int64_t rows = in.X->rows;
  if (rows < 1 || in.X->cols < 1) {
    core::set_error(ctx, "X must have at least one row and one column");
    return QMX_STATUS_SHAPE_MISMATCH;
  }
  // Row-aligned inputs, in the order y, labels, sample_weight, groups, fold_ids.
  const struct {
    const void* data;
    int64_t count;
    int input;
  } aligned[] = {
      {in.y, in.y != nullptr ? in.y->rows : 0, estimator::kInputY},
      {in.labels, in.n_labels, estimator::kInputLabels},
      {in.sample_weight, in.n_sample_weight, estimator::kInputSampleWeight},
      {in.groups, in.n_groups, estimator::kInputGroups},
      {in.fold_ids, in.n_fold_ids, estimator::kInputFoldIds},
  };
  for (const auto& a : aligned) {
    if (a.data != nullptr && a.count != rows) {
      estimator::set_error_named(ctx, "fit input has an incompatible length", kInputNames[a.input]);
      return QMX_STATUS_SHAPE_MISMATCH;
    }
  }
  const auto names = static_cast<int64_t>(p.feature_names.size());
  if (names != 0 && names != in.X->cols) {
    core::set_errorf(ctx, "%lld feature names for %lld input columns", static_cast<long long>(names),
                     static_cast<long long>(in.X->cols));
    return QMX_STATUS_SHAPE_MISMATCH;
  }
  return QMX_STATUS_OK;
}

}  // namespace

qmx_status_t pipeline_fit(qmx_context_s* ctx, Pipeline& p, const qmx_fit_inputs_v1_t* inputs) {
  p.unfit();
  if (inputs == nullptr) {
    core::set_error(ctx, "fit inputs are NULL");
    return QMX_STATUS_NULL_POINTER;
  }
  if (inputs->struct_size < 16) {
    core::set_error(ctx, "qmx_fit_inputs_v1_t.struct_size is too small");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  // Fields beyond the caller's size read as absent.
  qmx_fit_inputs_v1_t in{};
  std::memcpy(&in, inputs, std::min<size_t>(inputs->struct_size, sizeof in));
  if (const qmx_status_t s = check_inputs(ctx, p, in); s != QMX_STATUS_OK) return s;
  const auto given = given_inputs(in);
  if (const qmx_status_t s = usage_pass(ctx, p, given); s != QMX_STATUS_OK) return s;

  Current cur;
  cur.X.reset(in.X);
  cur.y.reset(in.y);
  cur.labels.data = in.labels;
  cur.sample_weight.data = in.sample_weight;
  cur.groups.data = in.groups;
  cur.fold_ids.data = in.fold_ids;
  std::vector<EstimatorPtr> states;
  states.reserve(static_cast<size_t>(p.n_stateful()));
  const size_t last = p.steps.size() - 1;
  for (size_t i = 0; i < p.steps.size(); ++i) {
    const Pipeline::Step& step = p.steps[i];
    const MethodSpec& row = p.row(i);
    const std::string label = step_label(p, i);
    const qmx_fit_inputs_v1_t rec = step_record(row, i == last, in, given, cur);
    EstimatorPtr est(new qmx_estimator_s(step.method_index, step.params, row.make(row)));
    clear_message(ctx);
    if (const qmx_status_t s = qmx_estimator_fit(ctx, est.get(), &rec); s != QMX_STATUS_OK) {
      return pipeline_error(ctx, s, label);
    }
    if (step.role == estimator::kRoleSampleFilter) {
      if (const qmx_status_t s = run_filter(ctx, label, *est, rec, cur); s != QMX_STATUS_OK) return s;
      continue;
    }
    if (i != last) {
      if (const qmx_status_t s = run_transform(ctx, p, label, *est, cur); s != QMX_STATUS_OK) return s;
    }
    states.push_back(std::move(est));
  }
  p.states = std::move(states);
  p.n_features_in = in.X->cols;
  p.fitted = 1;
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

// Runs the first n states over X, alternating the two buffers of `scratch`; the n-th writes
// into final_out when given, else `view` describes the result (in `scratch`, or X itself
// when n is 0).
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

// The matrix the final state sees.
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
                                const qmx_matrix_view_t* out) {
  if (p.fitted == 0) return not_fitted(ctx);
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
    for (int64_t j = 0; j < X->cols; ++j) dst[i * out->row_stride + j * out->col_stride] = at(*X, i, j);
  }
  return QMX_STATUS_OK;
}

qmx_status_t terminal_op(qmx_context_s* ctx, const Pipeline& p, const qmx_matrix_view_t* X,
                         const qmx_matrix_view_t* out, TerminalOp op) {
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
                                     int64_t* labels, uint64_t n) {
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
