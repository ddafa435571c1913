// Fitting and applying the chain.
#include "preprocessing/pipeline/pipeline.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/alloc.hpp"
#include "core/finite.hpp"
#include "core/output_guard.hpp"
#include "core/simd.hpp"
#include "core/status.hpp"
#include "core/view.hpp"
#include "preprocessing/pipeline/params.hpp"
#include "preprocessing/pipeline/steps.hpp"

namespace qmx::core {

namespace {

using pipeline_ops::FitInput;
using pipeline_ops::operator_rule;
using pipeline_ops::OperatorRule;
using pipeline_ops::ResolvedParams;

// Validity, then an element type the pipeline reads (f64 or f32).
qmx_status_t check_view(Context* ctx, const qmx_matrix_view_t& v, const char* name) {
  const qmx_status_t s = validate_nonnull_view(v);
  if (s != QMX_STATUS_OK) {
    set_errorf(ctx, "%s matrix view is invalid: %s", name, status_to_string(s));
    return s;
  }
  if (v.dtype != QMX_DTYPE_F64 && v.dtype != QMX_DTYPE_F32) {
    set_errorf(ctx, "%s dtype must be f64 or f32", name);
    return QMX_STATUS_DTYPE_MISMATCH;
  }
  return QMX_STATUS_OK;
}

// A rows x cols working matrix. Left uninitialised: every step writes all of its output.
using Buffer = std::unique_ptr<double[]>;

// At least one element, so every step gets a real pointer even for zero rows (the
// kernels refuse a null one).
Buffer make_buffer(int64_t count) { return std::make_unique_for_overwrite<double[]>(count > 0 ? count : 1); }

// Copies rows [first, last) of a view (any strides, f64 or f32 widened) into consecutive
// rows of `dst`; the position in the view of the first value that is not finite, in
// row-major order (the rows after it are not copied).
Cell copy_rows(const qmx_matrix_view_t& v, int64_t first, int64_t last, double* dst) {
  for (int64_t i = first; i < last; ++i) {
    if (v.dtype == QMX_DTYPE_F64 && v.col_stride == 1) {
      const double* src = static_cast<const double*>(v.data) + i * v.row_stride;
      std::copy(src, src + v.cols, dst);
    } else {
      for (int64_t j = 0; j < v.cols; ++j) {
        const int64_t at = i * v.row_stride + j * v.col_stride;
        dst[j] = v.dtype == QMX_DTYPE_F64 ? static_cast<const double*>(v.data)[at]
                                          : static_cast<double>(static_cast<const float*>(v.data)[at]);
      }
    }
    if (const Cell at = first_non_finite(rowmajor_f64_view(dst, 1, v.cols)); at.found()) return Cell{i, at.col};
    dst += v.cols;
  }
  return Cell{};
}

// Copies a view into a row-major list, refusing the first NaN or infinite element.
qmx_status_t copy_matrix_checked(Context* ctx, const qmx_matrix_view_t& v, const char* name, Buffer& out,
                                 int64_t* out_count = nullptr) {
  int64_t count = 0;
  if (v.rows < 0 || v.cols < 0 || !checked_mul(v.rows, v.cols, &count)) {
    set_errorf(ctx, "%s shape is invalid or too large", name);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  out = make_buffer(count);
  if (out_count != nullptr) *out_count = count;
  if (const Cell at = copy_rows(v, 0, v.rows, out.get()); at.found()) {
    set_errorf(ctx, "%s contains NaN or Inf at row %llu col %llu", name, static_cast<unsigned long long>(at.row),
               static_cast<unsigned long long>(at.col));
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  return QMX_STATUS_OK;
}

// The first of the rows x cols values that is not finite as `v` would hold it: a double as
// it is, or rounded to float for an f32 view (a double beyond the float range becomes
// infinite there).
Cell first_non_finite_written(const double* src, int64_t rows, int64_t cols, const qmx_matrix_view_t& v) {
  if (v.dtype == QMX_DTYPE_F64) {
    return first_non_finite(qmx::core::rowmajor_f64_view(const_cast<double*>(src), rows, cols));
  }
  for (int64_t i = 0; i < rows; ++i) {
    for (int64_t j = 0; j < cols; ++j) {
      if (!std::isfinite(static_cast<float>(src[i * cols + j]))) return Cell{i, j};
    }
  }
  return Cell{};
}

// The first list of a fitted state holding a value that is not finite, by its buffer name;
// null when there is none.
const char* non_finite_list(const Pipeline::OperatorState& state) {
  const std::pair<const std::vector<double>*, const char*> lists[] = {
      {&state.array0, "array0"}, {&state.array1, "array1"}, {&state.array2, "array2"}};
  for (const auto& [list, name] : lists) {
    if (!qmx::core::all_finite(list->data(), list->size())) return name;
  }
  return nullptr;
}

void write_view(const double* src, const qmx_matrix_view_t& v) {
  for (int64_t i = 0; i < v.rows; ++i) {
    if (v.dtype == QMX_DTYPE_F64 && v.col_stride == 1) {
      std::copy(src, src + v.cols, static_cast<double*>(v.data) + i * v.row_stride);
      src += v.cols;
      continue;
    }
    for (int64_t j = 0; j < v.cols; ++j) {
      const int64_t at = i * v.row_stride + j * v.col_stride;
      if (v.dtype == QMX_DTYPE_F64) {
        static_cast<double*>(v.data)[at] = *src++;
      } else {
        static_cast<float*>(v.data)[at] = static_cast<float>(*src++);
      }
    }
  }
}

// Rows a transform carries through the chain together: a block of about this many bytes,
// in whole groups of eight rows (the SNV kernel sums eight rows side by side), so that a
// block's intermediates stay in cache from one step to the next.
constexpr int64_t kCarryBytes = int64_t{1} << 17;

int64_t carried_rows(int64_t cols) {
  const int64_t fit = kCarryBytes / (static_cast<int64_t>(sizeof(double)) * cols);
  return fit >= 8 ? fit / 8 * 8 : std::max<int64_t>(fit, 1);
}

// What a step would make again for every block of rows, made once per call (null for a step
// applied as it is).
using PreparedSteps = std::vector<std::unique_ptr<const pipeline_ops::PreparedStep>>;

PreparedSteps prepare_steps(std::span<const Pipeline::OperatorState> states, int64_t n) {
  PreparedSteps prepared(states.size());
  for (size_t k = 0; k < states.size(); ++k) {
    const pipeline_ops::OperatorRule* rule = pipeline_ops::operator_rule(states[k].kind);
    if (rule->prepare != nullptr) prepared[k] = rule->prepare(states[k], n);
  }
  return prepared;
}

// Whether each of `count` values is within `limit` in magnitude (a NaN is not): one pass, the
// test of every lane kept to the end.
template <class V>
QMX_ALWAYS_INLINE bool within_lanes(const double* x, int64_t count, double limit) noexcept {
  constexpr int64_t L = simd::kLanes<V>;
  const V top = simd::splat<V>(limit), bottom = simd::splat<V>(-limit);
  using Bits = decltype(V{} != V{});
  Bits inside[4] = {~Bits{}, ~Bits{}, ~Bits{}, ~Bits{}};
  int64_t i = 0;
  for (; i + 4 * L <= count; i += 4 * L) {
#pragma GCC unroll 4
    for (int b = 0; b < 4; ++b) {
      const V v = simd::load<V>(x + i + b * L);
      inside[b] &= (v <= top) & (v >= bottom);
    }
  }
  bool ok = true;
  for (int b = 0; b < 4; ++b) {
    for (int64_t l = 0; l < L; ++l) ok = ok && inside[b][l] != 0;
  }
  for (; i < count; ++i) ok = ok && std::fabs(x[i]) <= limit;
  return ok;
}

bool within_baseline(const double* x, int64_t count, double limit) noexcept {
  return within_lanes<simd::V2>(x, count, limit);
}

QMX_TARGET_AVX2 bool within_avx2(const double* x, int64_t count, double limit) noexcept {
  return within_lanes<simd::V4>(x, count, limit);
}

// Whether every step, made ready, bounds what it computes, and X (contiguous doubles) is within
// the magnitude that keeps every value of the chain finite: then no step and no check can
// refuse once rows are written.
bool chain_shown_finite(const PreparedSteps& prepared, const qmx_matrix_view_t& X) {
  if (prepared.empty()) return false;
  // `limit` on X's values keeps every step so far finite; `scale` bounds the current values per
  // unit of X's largest magnitude.
  double limit = std::numeric_limits<double>::max();
  double scale = 1.0;
  for (const auto& step : prepared) {
    double step_limit = 0.0, gain = 0.0;
    if (step == nullptr || !step->bounds(step_limit, gain)) return false;
    limit = std::min(limit, step_limit / scale);
    scale *= gain;
  }
  const int64_t count = X.rows * X.cols;  // checked by the caller
  return (simd::native_isa() == simd::Isa::kAvx2 ? within_avx2 : within_baseline)(static_cast<const double*>(X.data),
                                                                                  count, limit);
}

// Every fitted step maps each row on its own (the row and the state decide it), so the rows
// can go through the whole chain a block at a time: the first step reads X's rows (copied
// into a block unless they are contiguous doubles), each further step reads the previous
// step's block, and the last writes its rows straight into `result` (X's shape, row-major).
// Two blocks are all the intermediates this takes. `at` receives the first value of `result`
// that is not finite as `out` would hold it. False when X holds a value that is not finite or
// a step refused: the whole-matrix path then reports it, with its checks in their order (a
// block's step can refuse before a later block's copy would, and names rows by their place
// in the block). `shown_finite` (chain_shown_finite): nothing is checked again.
bool carry_rows(Context* ctx, std::span<const Pipeline::OperatorState> states, const PreparedSteps& prepared,
                const qmx_matrix_view_t& X, const qmx_matrix_view_t& out, double* result, bool shown_finite,
                Cell& at) {
  const int64_t n = X.cols;
  // Contiguous f64 rows are read where they are, once shown finite.
  const bool read_in_place = !states.empty() && X.dtype == QMX_DTYPE_F64 && X.col_stride == 1 && X.row_stride == n;
  // One step with nothing to check between blocks takes every row at once.
  const bool whole = shown_finite && read_in_place && states.size() == 1;
  const int64_t block = whole ? X.rows : std::min(carried_rows(n), X.rows);
  const Buffer a = make_buffer(whole ? 0 : block * n);
  const Buffer b = make_buffer(states.size() > 1 ? block * n : 0);
  at = Cell{};
  for (int64_t first = 0; first < X.rows; first += block) {
    const int64_t rows = std::min(block, X.rows - first);
    double* const rows_out = result + first * n;
    const double* current = nullptr;
    if (read_in_place) {
      current = static_cast<const double*>(X.data) + first * n;
      if (!shown_finite && first_non_finite(rowmajor_f64_view(const_cast<double*>(current), rows, n)).found()) {
        return false;
      }
    } else {
      double* const copy = states.empty() ? rows_out : a.get();
      if (copy_rows(X, first, first + rows, copy).found()) return false;
      current = copy;
    }
    for (size_t k = 0; k < states.size(); ++k) {
      double* const next = k + 1 == states.size() ? rows_out : current == a.get() ? b.get() : a.get();
      if (prepared[k] != nullptr) {
        prepared[k]->apply(current, rows, next);
      } else if (pipeline_ops::operator_rule(states[k].kind)->apply(ctx, states[k], current, rows, n, next) !=
                 QMX_STATUS_OK) {
        return false;
      }
      current = next;
    }
    // Later blocks still run: a step refusing there comes before a non-finite value here.
    if (!shown_finite && !at.found()) {
      if (const Cell c = first_non_finite_written(rows_out, rows, n, out); c.found()) at = Cell{first + c.row, c.col};
    }
  }
  return true;
}

// Y is looked at once, before any step, and only when a step needs it.
qmx_status_t copy_supervised_y(Context* ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t* Y,
                               Buffer& y) {
  if (Y == nullptr) {
    set_error(ctx, "supervised pipeline operator requires a non-null Y matrix at fit");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (const qmx_status_t s = check_view(ctx, *Y, "Y"); s != QMX_STATUS_OK) return s;
  if (Y->rows != X.rows) {
    set_errorf(ctx, "Y rows (%lld) must match X rows (%lld) for supervised preprocessing",
               static_cast<long long>(Y->rows), static_cast<long long>(X.rows));
    return QMX_STATUS_SHAPE_MISMATCH;
  }
  if (Y->cols < 1) {
    set_error(ctx, "supervised preprocessing requires at least one Y column");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  return copy_matrix_checked(ctx, *Y, "Y", y);
}

// The whole chain over the whole matrix, one step after the other: what a transform that
// refuses reports, in the order of its checks.
qmx_status_t transform_whole(Context* ctx, std::span<const Pipeline::OperatorState> states, const qmx_matrix_view_t& X,
                             const qmx_matrix_view_t& out) {
  Buffer current;
  int64_t count = 0;
  if (const qmx_status_t s = copy_matrix_checked(ctx, X, "X", current, &count); s != QMX_STATUS_OK) return s;
  Buffer next = make_buffer(count);
  for (const Pipeline::OperatorState& state : states) {
    const OperatorRule* rule = operator_rule(state.kind);
    if (rule == nullptr) {
      set_error(ctx, "fitted pipeline contains an unsupported operator");
      return QMX_STATUS_INTERNAL_ERROR;
    }
    if (const qmx_status_t s = rule->apply(ctx, state, current.get(), X.rows, X.cols, next.get());
        s != QMX_STATUS_OK) {
      return s;
    }
    current.swap(next);
  }
  // X is finite (the copy refuses anything else), so every value written must be too.
  if (const Cell at = first_non_finite_written(current.get(), X.rows, X.cols, out); at.found()) {
    return refuse_non_finite_output(ctx, "pipeline", at);
  }
  // Only now is the caller's output touched (it may be X itself).
  write_view(current.get(), out);
  set_error(ctx, nullptr);
  return QMX_STATUS_OK;
}

// `own_output`: the caller drops `out` on any failure, so when it is a contiguous row-major
// f64 array apart from X the rows are written there directly.
qmx_status_t transform_rows(Context* ctx, const Pipeline& p, const qmx_matrix_view_t& X, const qmx_matrix_view_t& out,
                            bool own_output) {
  if (!p.fitted) {
    set_error(ctx, "pipeline is not fitted");
    return QMX_STATUS_NOT_FITTED;
  }
  if (const qmx_status_t s = check_view(ctx, X, "X"); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s = check_view(ctx, out, "output"); s != QMX_STATUS_OK) return s;
  if (X.cols != p.n_features) {
    set_errorf(ctx, "X cols (%lld) must match fitted pipeline cols (%lld)", static_cast<long long>(X.cols),
               static_cast<long long>(p.n_features));
    return QMX_STATUS_SHAPE_MISMATCH;
  }
  if (X.rows != out.rows || X.cols != out.cols) {
    set_error(ctx, "pipeline output shape must match X shape");
    return QMX_STATUS_SHAPE_MISMATCH;
  }
  int64_t count = 0;
  if (!checked_mul(X.rows, X.cols, &count) ||
      !std::all_of(p.states.begin(), p.states.end(), pipeline_ops::applies_by_blocks)) {
    return transform_whole(ctx, p.states, X, out);
  }
  const PreparedSteps prepared = prepare_steps(p.states, X.cols);
  const bool out_apart = out.dtype == QMX_DTYPE_F64 && out.col_stride == 1 && out.row_stride == out.cols &&
                         out.data != nullptr && !views_overlap(X, out);
  // An output the caller keeps on failure is written directly only where nothing can fail
  // once it is: X finite and every value of the chain shown finite beforehand.
  const bool shown_finite = !own_output && out_apart && X.dtype == QMX_DTYPE_F64 && X.col_stride == 1 &&
                            X.row_stride == X.cols && chain_shown_finite(prepared, X);
  const bool direct = (own_output && out_apart) || shown_finite;
  // The one matrix besides the caller's, which holds the result until it is known good: kept
  // by the context from call to call, so that a call does not fault in a fresh matrix.
  std::optional<KeptDoubles> result;
  double* rows_out = static_cast<double*>(out.data);
  if (!direct) {
    result.emplace(ctx, count);
    rows_out = result->get();
  }
  Cell at;
  if (!carry_rows(ctx, p.states, prepared, X, out, rows_out, shown_finite, at)) {
    // The whole-matrix path makes its own matrices.
    if (result) result->discard();
    return transform_whole(ctx, p.states, X, out);
  }
  if (at.found()) return refuse_non_finite_output(ctx, "pipeline", at);
  // Only now is the caller's output touched (it may be X itself).
  if (!direct) write_view(rows_out, out);
  set_error(ctx, nullptr);
  return QMX_STATUS_OK;
}

}  // namespace

}  // namespace qmx::core

using qmx::core::Context;

qmx_status_t qmx_pipeline_s::fit(Context* ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t* Y) {
  using namespace qmx::core;
  fitted = false;
  states.clear();
  if (const qmx_status_t s = check_view(ctx, X, "X"); s != QMX_STATUS_OK) return s;
  if (X.rows < 1 || X.cols < 1) {
    set_error(ctx, "pipeline fit requires at least 1 row and 1 column");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  Buffer current;
  int64_t count = 0;
  if (const qmx_status_t s = copy_matrix_checked(ctx, X, "X", current, &count); s != QMX_STATUS_OK) return s;

  bool supervised = false;
  for (const OperatorEntry& e : entries) {
    const OperatorRule* rule = operator_rule(e.kind);
    supervised = supervised || (rule != nullptr && rule->supervised);
  }
  Buffer y;
  int64_t q = 0;
  if (supervised) {
    if (const qmx_status_t s = copy_supervised_y(ctx, X, Y, y); s != QMX_STATUS_OK) return s;
    q = Y->cols;
  }

  // Each step reads the previous step's output; the states join the pipeline only when
  // every step succeeded.
  Buffer next = make_buffer(count);
  std::vector<OperatorState> fitted_states;
  fitted_states.reserve(entries.size());
  // The kernels the steps keep are held to the limit an import of this pipeline applies.
  pipeline_ops::SavgolKernels savgol_kernels(pipeline_ops::state_size_limit(ctx), QMX_STATUS_INVALID_ARGUMENT);
  for (const OperatorEntry& entry : entries) {
    ResolvedParams params;
    if (const qmx_status_t s = pipeline_ops::resolve_params(ctx, entry, params); s != QMX_STATUS_OK) return s;
    const OperatorRule* rule = operator_rule(entry.kind);
    if (rule == nullptr) {
      set_errorf(ctx, "pipeline operator %d is not implemented in this release", entry.kind);
      return QMX_STATUS_NOT_IMPLEMENTED;
    }
    OperatorState state;
    state.kind = entry.kind;
    state.n_features = X.cols;
    const FitInput in{ctx, current.get(), X.rows, X.cols, y.get(), q, params, fitted_states, savgol_kernels};
    if (const qmx_status_t s = rule->fit(in, state, next.get()); s != QMX_STATUS_OK) return s;
    // Finite data can still overflow a column statistic; the buffer cannot hold such a state.
    if (const char* list = non_finite_list(state)) {
      set_errorf(ctx, "pipeline operator %zu fitted a non-finite value in '%s' from finite input",
                 fitted_states.size(), list);
      return QMX_STATUS_NUMERICAL_FAILURE;
    }
    fitted_states.push_back(std::move(state));
    current.swap(next);
  }
  states = std::move(fitted_states);
  n_features = X.cols;
  fitted = true;
  set_error(ctx, nullptr);
  return QMX_STATUS_OK;
}

qmx_status_t qmx_pipeline_s::transform(Context* ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t& out) const {
  return qmx::core::transform_rows(ctx, *this, X, out, false);
}

qmx_status_t qmx_pipeline_s::transform_into_own(Context* ctx, const qmx_matrix_view_t& X,
                                                const qmx_matrix_view_t& out) const {
  return qmx::core::transform_rows(ctx, *this, X, out, true);
}

qmx_status_t qmx_pipeline_s::build_kernels(Context* ctx, uint64_t byte_limit) {
  qmx::core::pipeline_ops::SavgolKernels kernels(byte_limit, QMX_STATUS_CORRUPT_BUFFER);
  return qmx::core::pipeline_ops::build_savgol_kernels(ctx, states, kernels);
}
