/*
 * Keeps one chosen set of columns in two forms, the order the selection listed and ascending
 * order, and moves it between a fit, a matrix copy and a byte block. fit and load_state are the
 * two ways in: each builds both vectors in locals, puts them through the same range and repeat
 * test, and fills the members once nothing can be refused any more. transform reads the ascending
 * form, while save_state and the rule checks read the listed one. check_params judges whatever
 * selection is held, so it belongs after a load or a fit.
 */
#include "estimator/selector_adapter.hpp"

#include <algorithm>
#include <utility>

#include "core/byte_cursor.hpp"

namespace qmx::estimator {

namespace {

constexpr const char* kNoSelection = "selector returned no selected_indices";
// Shared by fit and load_state, which return different statuses with it: an invalid argument for a
// fresh selection, a corrupt buffer for an imported one.
constexpr const char* kNotUniqueColumns = "selected indices must be unique input columns";
constexpr const char* kOneBlock = "selector state must be one SEL1 block";
constexpr const char* kInconsistentSizes = "selector state has inconsistent sizes";

// n_features_in and the count.
constexpr size_t kHeaderBytes = 16;
// The widest matrix a selection can have been made on: 2^31 columns.
constexpr int64_t kMaxFeatures = int64_t{1} << 31;

// The selection sorted ascending, when every index lies in [0, n) and none repeats: on a
// sorted copy a repeat is two equal neighbours, so the test costs k log k whatever n is.
bool ascending_columns(const std::vector<int64_t>& selected, int64_t n, std::vector<int64_t>& ascending) {
  ascending = selected;
  std::sort(ascending.begin(), ascending.end());
  // The empty test comes first because front and back are undefined on an empty vector. After the
  // sort the two ends bound every index between them. For n = 8, {7, 2, 7} sorts to {2, 7, 7},
  // passes here and is refused below for its equal neighbours.
  if (ascending.empty() || ascending.front() < 0 || ascending.back() >= n) return false;
  return std::adjacent_find(ascending.begin(), ascending.end()) == ascending.end();
}

int64_t k_of(const std::vector<int64_t>& selected) { return static_cast<int64_t>(selected.size()); }

// ceil(a / b) for a >= 0 and b >= 1, without the overflow of (a + b - 1) / b.
int64_t ceil_div(int64_t a, int64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

}  // namespace

// ---- Rule checks ----------------------------------------------------------------------

namespace rules {

int64_t components_if_zero(const Params& params, const char* name) {
  // Only 0 is replaced; a negative value is returned as it stands.
  const int64_t value = params.get_int(name);
  return value == 0 ? params.get_int("n_components") : value;
}

int64_t whole_blocks(const Params& params, int64_t n_features, const std::vector<int64_t>& selected) {
  // The width must be at least 1, since it divides below. With width 4 and 10 columns the blocks
  // are 0-3, 4-7 and 8-9: selecting 0-3 and 8-9 gives 2, while 0-3 and 8 alone gives -1.
  const int64_t w = params.get_int("interval_width");
  std::vector<int64_t> sorted = selected;
  std::sort(sorted.begin(), sorted.end());
  int64_t whole = 0;
  for (size_t i = 0; i < sorted.size();) {
    const int64_t block = sorted[i] / w;
    size_t end = i;
    while (end < sorted.size() && sorted[end] / w == block) ++end;
    // block * w <= sorted[i] < n_features, so neither the start nor the width overflows.
    const int64_t width = std::min(w, n_features - block * w);
    // The indices are distinct and all lie in this block, so a count equal to its width means that
    // no column is missing. A repeated index would break that reasoning.
    if (static_cast<int64_t>(end - i) != width) return -1;
    ++whole;
    i = end;
  }
  return whole;
}

bool exactly_top_k(const Params& params, int64_t, const std::vector<int64_t>& selected) {
  return k_of(selected) == params.get_int("top_k");
}

bool at_most_top_k(const Params& params, int64_t, const std::vector<int64_t>& selected) {
  return k_of(selected) <= params.get_int("top_k");
}

RuleCheck at_least(const char* name) {
  // The lambda captures the pointer and not the text, so the name must outlive the returned check;
  // a string literal does.
  return [name](const Params& params, int64_t, const std::vector<int64_t>& selected) {
    return k_of(selected) >= components_if_zero(params, name);
  };
}

bool uve_minimum(const Params& params, int64_t n_features, const std::vector<int64_t>& selected) {
  int64_t m = params.get_int("min_features");
  // Here a negative value stands for n_components and 0 stays 0, unlike components_if_zero.
  if (m < 0) m = params.get_int("n_components");
  // Capped at the column count: a minimum of 30 on 12 columns is met by selecting all 12.
  return k_of(selected) >= std::min(m, n_features);
}

bool ga_range(const Params& params, int64_t n_features, const std::vector<int64_t>& selected) {
  const int64_t lo = components_if_zero(params, "min_features");
  int64_t hi = params.get_int("max_features");
  // An upper limit of 0 means no limit beyond the matrix: with both limits 0, n_components 3 and
  // 50 columns, any size from 3 to 50 passes.
  if (hi == 0) hi = n_features;
  const int64_t k = k_of(selected);
  return lo <= k && k <= hi;
}

bool pso_minimum(const Params& params, int64_t, const std::vector<int64_t>& selected) {
  return k_of(selected) >= params.get_int("n_components");
}

bool bve_steps(const Params& params, int64_t n_features, const std::vector<int64_t>& selected) {
  // Allows one dropped column per step: 20 columns and 6 steps accept 14 or more selected.
  return n_features - k_of(selected) <= params.get_int("n_steps");
}

// Recursive elimination drops remove_count columns a step, never below the minimum: it ends
// at the minimum (the last step cut short) or after a whole number of steps above it.
bool rep_sizes(const Params& params, int64_t n_features, const std::vector<int64_t>& selected) {
  const int64_t m = components_if_zero(params, "min_features");
  const int64_t r = params.get_int("remove_count");
  const int64_t s = params.get_int("n_steps");
  const int64_t k = k_of(selected);
  const int64_t p = n_features;
  if (k < m) return false;
  // With p = 20, m = 5 and r = 4, reaching the minimum takes ceil(15 / 4) = 4 removals, the last
  // dropping 3 columns. The comparison is strict, so s must be at least 5.
  if (k == m) return p <= m || ceil_div(p - m, r) < s;
  // Above the minimum no removal was cut short, so the dropped count divides evenly: with the same
  // numbers k = 8 is 3 removals, while k = 6 would leave a remainder of 2.
  return (p - k) % r == 0 && (p - k) / r < s;
}

bool bipls_blocks(const Params& params, int64_t n_features, const std::vector<int64_t>& selected) {
  return whole_blocks(params, n_features, selected) >= params.get_int("min_intervals");
}

bool sipls_blocks(const Params& params, int64_t n_features, const std::vector<int64_t>& selected) {
  return whole_blocks(params, n_features, selected) == params.get_int("combination_size");
}

bool irf_windows(const Params& params, int64_t, const std::vector<int64_t>& selected) {
  const int64_t w = params.get_int("window_size");
  const int64_t t = params.get_int("top_k");
  const int64_t k = k_of(selected);
  // The size must lie between w + t - 1, what t windows cover when each starts one column after
  // the last, and w * t, when none overlap. For w = 5 and t = 3 that is 7 to 15. Subtracting and
  // dividing avoids forming the sum and the product, which could overflow.
  if (k - w < t - 1) return false;
  return ceil_div(k, w) <= t;
}

bool filter_top_k(const Params& params, int64_t n_features, const std::vector<int64_t>& selected) {
  const int64_t top_k = params.get_int("top_k");
  return top_k < 1 || k_of(selected) == std::min(top_k, n_features);
}

}  // namespace rules

// ---- Adapter ---------------------------------------------------------------------------

SelectorAdapter::SelectorAdapter(SelectionRun run, SelectionRule rule) noexcept
    : run_(std::move(run)), rule_(std::move(rule)) {}

qmx_status_t SelectorAdapter::fit(qmx_context_s* ctx, const Params& params, const FitInputs& inputs) {
  // Cleared before the run, so a refit that fails leaves an empty adapter and not the previous
  // selection.
  fit_result_.reset();
  selected_.clear();
  ascending_.clear();
  n_features_in_ = 0;

  // Whatever container the run hands back is ours, also when it fails or throws.
  qmx_method_result_s* raw = nullptr;
  qmx_status_t status = QMX_STATUS_OK;
  try {
    status = run_(ctx, params, inputs, &raw);
  } catch (...) {
    // No smart pointer owns raw yet, so this path must release it by hand before rethrowing.
    qmx_method_result_destroy(raw);
    throw;
  }
  std::unique_ptr<qmx_method_result_s, ResultDeleter> result(raw);
  if (status != QMX_STATUS_OK) return status;

  const int64_t* data = nullptr;
  int64_t count = 0;
  if (const qmx_status_t s = qmx_method_result_get_int64_vector(result.get(), "selected_indices", &data, &count);
      s != QMX_STATUS_OK) {
    set_error(ctx, kNoSelection);
    return s;
  }
  // The entry was read without error but is empty, so there is no status to pass on and the
  // failure gets one here.
  if (count == 0) {
    set_error(ctx, kNoSelection);
    return QMX_STATUS_NUMERICAL_FAILURE;
  }
  std::vector<int64_t> selected(data, data + count);
  std::vector<int64_t> ascending;
  if (!ascending_columns(selected, inputs.X->cols, ascending)) {
    set_error(ctx, kNotUniqueColumns);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  selected_ = std::move(selected);
  ascending_ = std::move(ascending);
  n_features_in_ = inputs.X->cols;
  fit_result_ = std::move(result);
  return QMX_STATUS_OK;
}

qmx_status_t SelectorAdapter::transform(qmx_context_s* ctx, const qmx_matrix_view_t& X,
                                        const qmx_matrix_view_t& out) const {
  const int64_t k = transform_cols();
  if (X.dtype != QMX_DTYPE_F64 || out.dtype != QMX_DTYPE_F64 || out.cols != k) {
    set_error(ctx, "selector transform expects F64 views of the selected width");
    return QMX_STATUS_SHAPE_MISMATCH;
  }
  const auto* x = static_cast<const double*>(X.data);
  auto* o = static_cast<double*>(out.data);
  // A selection listed as {7, 2, 5} fills output columns 0, 1, 2 from input columns 2, 5, 7.
  const int64_t* columns = ascending_.data();
  for (int64_t i = 0; i < X.rows; ++i) {
    const double* x_row = x + i * X.row_stride;
    double* o_row = o + i * out.row_stride;
    // Strides count doubles, not bytes, as they are added to double pointers. Unit column strides
    // on both sides drop the multiplications from the inner loop.
    if (X.col_stride == 1 && out.col_stride == 1) {
      for (int64_t j = 0; j < k; ++j) o_row[j] = x_row[columns[j]];
    } else {
      for (int64_t j = 0; j < k; ++j) o_row[j * out.col_stride] = x_row[columns[j] * X.col_stride];
    }
  }
  return QMX_STATUS_OK;
}

qmx_status_t SelectorAdapter::save_state(qmx_context_s*, std::vector<StateBlock>& blocks) const {
  StateBlock block;
  block.tag = kSelectionTag;
  // Column count, selection size, then one 64-bit little-endian word per index: three indices take
  // 16 + 24 = 40 bytes. The ascending form is not stored, since load_state rebuilds it.
  block.bytes.resize(kHeaderBytes + 8 * selected_.size());
  unsigned char* p = block.bytes.data();
  core::store_le64(p, static_cast<uint64_t>(n_features_in_));
  core::store_le64(p + 8, static_cast<uint64_t>(selected_.size()));
  for (size_t j = 0; j < selected_.size(); ++j) core::store_le64(p + kHeaderBytes + 8 * j, selected_[j]);
  blocks.push_back(std::move(block));
  return QMX_STATUS_OK;
}

qmx_status_t SelectorAdapter::load_state(qmx_context_s* ctx, const Params&, const std::vector<StateBlock>& blocks) {
  // The size test comes first, so blocks[0] is not touched when there is no block. The last test
  // guarantees the 16 header bytes read below.
  if (blocks.size() != 1 || blocks[0].tag != kSelectionTag || blocks[0].bytes.size() < kHeaderBytes) {
    set_error(ctx, kOneBlock);
    return QMX_STATUS_CORRUPT_BUFFER;
  }
  const std::vector<uint8_t>& bytes = blocks[0].bytes;
  core::ByteCursor in(bytes.data(), bytes.size());
  int64_t n = 0;
  uint64_t count = 0;
  in.i64(&n);
  in.u64(&count);
  // In this order, so that 8 x count is formed only once count <= n <= 2^31.
  if (n < 1 || n > kMaxFeatures || count < 1 || count > static_cast<uint64_t>(n) ||
      in.remaining() != 8 * count) {
    set_error(ctx, kInconsistentSizes);
    return QMX_STATUS_CORRUPT_BUFFER;
  }
  // The count has been matched to the bytes present, so this allocation cannot exceed the block's
  // own payload and the loop consumes it exactly.
  std::vector<int64_t> selected(static_cast<size_t>(count));
  for (int64_t& index : selected) in.i64(&index);
  std::vector<int64_t> ascending;
  if (!ascending_columns(selected, n, ascending)) {
    set_error(ctx, kNotUniqueColumns);
    return QMX_STATUS_CORRUPT_BUFFER;
  }
  // Every refusal has returned by now, so a bad block leaves the earlier selection in place.
  selected_ = std::move(selected);
  ascending_ = std::move(ascending);
  n_features_in_ = n;
  // An import has no result container, and one from an earlier fit would not describe the loaded
  // columns.
  fit_result_.reset();
  return QMX_STATUS_OK;
}

qmx_status_t SelectorAdapter::check_params(qmx_context_s* ctx, const Params& params) const {
  // An empty check means the method ties no parameter to the selection, so any selection passes.
  if (!rule_.check || rule_.check(params, n_features_in_, selected_)) return QMX_STATUS_OK;
  return contradicts(ctx, rule_.names);
}

}  // namespace qmx::estimator
