// Role pipeline fit and apply: every step runs through the public estimator functions, so a
// step behaves exactly as its method does on its own.
#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/alloc.hpp"
#include "core/context.hpp"
#include "core/view.hpp"
#include "estimator/adapter.hpp"
#include "estimator/container.hpp"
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

// The kept rows of a matrix as a contiguous row-major copy.
std::vector<double> take_rows(const qmx_matrix_view_t& v, const std::vector<int64_t>& kept) {
  std::vector<double> out(kept.size() * static_cast<size_t>(v.cols));
  double* dst = out.data();
  for (const int64_t r : kept) {
    for (int64_t j = 0; j < v.cols; ++j) *dst++ = core::at(v, r, j);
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
  // Points at a buffer of the fit's own.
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
  int step_buffer = -1;  // the fit buffer X lives in, or -1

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
// buffer that the current X is not in.
qmx_status_t run_transform(qmx_context_s* ctx, StepBuffers& buffers, const std::string& label,
                           const qmx_estimator_s& est, Current& cur) {
  int64_t width = 0;
  if (const qmx_status_t s = qmx_estimator_transform_cols(&est, &width); s != QMX_STATUS_OK) {
    return pipeline_error(ctx, s, label);
  }
  const int64_t rows = cur.rows();
  const int next = cur.step_buffer == 0 ? 1 : 0;
  double* out = buffers.get(next, rows, width);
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

// A transformer whose fit reads the width of X alone (the stateless adapters) is fitted on the
// first block of its input instead of the whole matrix, unless it takes a row-aligned input,
// which would have to match the block's rows.
bool fits_on_first_block(const MethodSpec& row, const estimator::Adapter& adapter) {
  for (const int input : {estimator::kInputLabels, estimator::kInputSampleWeight, estimator::kInputGroups,
                          estimator::kInputFoldIds}) {
    if (row.inputs[input] != estimator::kInputNone) return false;
  }
  if (row.inputs[estimator::kInputY] == estimator::kInputRequired) return false;
  return adapter.fit_reads_width_only();
}

// Which road a fit takes. Blocked: a transformer's output is not materialised after its fit;
// the outputs of the pending transformers are computed block by block and kept whole only
// as the matrix the next step that learns from the values is fitted on. Whole: every
// transformer's output is materialised after its fit.
struct FitRoad {
  bool whole = false;
  bool redo_whole = false;  // set when a blocked fit failed where the whole road could answer otherwise
};

// The fitted states from `pending` on, which have not yet run over the current X.
std::vector<const qmx_estimator_s*> pending_chain(const std::vector<EstimatorPtr>& states, size_t pending) {
  std::vector<const qmx_estimator_s*> chain;
  for (size_t k = pending; k < states.size(); ++k) chain.push_back(states[k].get());
  return chain;
}

// Runs the pending transformer states over the current X into one matrix of the fit's own,
// which becomes the current X.
qmx_status_t materialise(qmx_context_s* ctx, StepBuffers& buffers, const std::vector<EstimatorPtr>& states,
                         size_t pending, Current& cur) {
  const std::vector<const qmx_estimator_s*> chain = pending_chain(states, pending);
  const int64_t rows = cur.rows();
  const int64_t width = chain.back()->adapter->transform_cols();
  const int next = cur.step_buffer == 0 ? 1 : 0;
  double* out = buffers.get(next, rows, width);
  const qmx_matrix_view_t out_view = rowmajor(out, rows, width);
  if (const qmx_status_t s = run_blocks(ctx, chain.data(), chain.size(), cur.X.view, &out_view);
      s != QMX_STATUS_OK) {
    return s;
  }
  cur.X.point(out, rows, width);
  cur.step_buffer = next;
  return QMX_STATUS_OK;
}

// The first block of the pending transformers' output, for a fit that reads its width alone.
qmx_status_t first_block(qmx_context_s* ctx, const std::vector<EstimatorPtr>& states, size_t pending,
                         const Current& cur, std::vector<double>& block, qmx_matrix_view_t& view) {
  const std::vector<const qmx_estimator_s*> chain = pending_chain(states, pending);
  int64_t widest = cur.X.view.cols;
  for (const qmx_estimator_s* state : chain) widest = std::max(widest, state->adapter->transform_cols());
  const int64_t rows = std::min(block_rows(widest), cur.rows());
  const int64_t width = chain.back()->adapter->transform_cols();
  block.resize(static_cast<size_t>(rows * width));
  view = rowmajor(block.data(), rows, width);
  qmx_matrix_view_t first = cur.X.view;
  first.rows = rows;
  return run_blocks(ctx, chain.data(), chain.size(), first, &view);
}

// Whether the pending transformers run over every row of the current X (through block
// scratch only); when they do, the context's message is kept.
bool pending_rows_pass(qmx_context_s* ctx, const std::vector<EstimatorPtr>& states, size_t pending,
                       const Current& cur) {
  const std::string kept = ctx != nullptr ? ctx->error : "";
  const std::vector<const qmx_estimator_s*> chain = pending_chain(states, pending);
  if (run_blocks(ctx, chain.data(), chain.size(), cur.X.view, nullptr) != QMX_STATUS_OK) return false;
  core::set_error(ctx, kept.c_str());
  return true;
}

// The build pass over the steps; `states` receives the fitted states.
qmx_status_t fit_steps(qmx_context_s* ctx, const Pipeline& p, const qmx_fit_inputs_v1_t& in,
                       const std::array<bool, estimator::kInputCount>& given, FitRoad& road,
                       std::vector<EstimatorPtr>& states) {
  Current cur;
  cur.X.reset(in.X);
  cur.y.reset(in.y);
  cur.labels.data = in.labels;
  cur.sample_weight.data = in.sample_weight;
  cur.groups.data = in.groups;
  cur.fold_ids.data = in.fold_ids;
  StepBuffers buffers;
  std::vector<double> block;
  qmx_matrix_view_t block_view{};
  size_t pending = 0;  // states from here on have not run over the current X
  const size_t last = p.steps.size() - 1;
  for (size_t i = 0; i < p.steps.size(); ++i) {
    const Pipeline::Step& step = p.steps[i];
    const MethodSpec& row = p.row(i);
    const std::string label = step_label(p, i);
    EstimatorPtr est(new qmx_estimator_s(step.method_index, step.params, row.make(row)));
    // A failure from here to this step's fit may differ from the whole road's, which would
    // have run the pending transformers over every row first.
    bool on_block = false;
    if (pending < states.size()) {
      qmx_status_t s = QMX_STATUS_OK;
      if (step.role == estimator::kRoleTransformer && fits_on_first_block(row, *est->adapter)) {
        s = first_block(ctx, states, pending, cur, block, block_view);
        on_block = true;
      } else {
        s = materialise(ctx, buffers, states, pending, cur);
        pending = states.size();
      }
      if (s != QMX_STATUS_OK) {
        road.redo_whole = true;
        return s;
      }
    }
    qmx_fit_inputs_v1_t rec = step_record(row, i == last, in, given, cur);
    if (on_block) rec.X = &block_view;
    clear_message(ctx);
    if (const qmx_status_t s = qmx_estimator_fit(ctx, est.get(), &rec); s != QMX_STATUS_OK) {
      pipeline_error(ctx, s, label);
      // A fit on the first block reads the width alone, so its refusal is the whole road's
      // unless a pending transformer fails on some row first, as it would there.
      road.redo_whole = on_block && !pending_rows_pass(ctx, states, pending, cur);
      return s;
    }
    if (step.role == estimator::kRoleSampleFilter) {
      if (const qmx_status_t s = run_filter(ctx, label, *est, rec, cur); s != QMX_STATUS_OK) return s;
      continue;
    }
    if (i != last) {
      if (road.whole) {
        if (const qmx_status_t s = run_transform(ctx, buffers, label, *est, cur); s != QMX_STATUS_OK) return s;
      }
      cur.columns_unchanged = false;
    }
    states.push_back(std::move(est));
    if (road.whole) pending = states.size();
  }
  return QMX_STATUS_OK;
}

}  // namespace

qmx_status_t pipeline_fit(qmx_context_s* ctx, Pipeline& p, const qmx_fit_inputs_v1_t* inputs, Rows rows) {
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

  std::vector<EstimatorPtr> states;
  states.reserve(static_cast<size_t>(p.n_stateful()));
  FitRoad road{.whole = rows == Rows::kWhole};
  qmx_status_t status = fit_steps(ctx, p, in, given, road, states);
  if (status != QMX_STATUS_OK && road.redo_whole) {
    // Answer as the whole road does: its order of work decides which failure comes first,
    // and its messages count rows over the whole matrix.
    states.clear();
    road = FitRoad{.whole = true};
    status = fit_steps(ctx, p, in, given, road, states);
  }
  if (status != QMX_STATUS_OK) return status;
  // Each state passed its own container import in its fit; what is left of the pipeline's
  // import is the check of each state against its step.
  for (const Pipeline::Step& step : p.steps) {
    if (step.state_index < 0) continue;
    const qmx_estimator_s& state = *states[static_cast<size_t>(step.state_index)];
    if (const qmx_status_t s = check_state(ctx, step, state, state_label(p, step.state_index)); s != QMX_STATUS_OK) {
      return estimator::refuse_unimportable(ctx, s, ctx != nullptr ? ctx->error : "");
    }
  }
  p.states = std::move(states);
  p.n_features_in = in.X->cols;
  p.fitted = 1;
  return QMX_STATUS_OK;
}

}  // namespace qmx::pipeline
