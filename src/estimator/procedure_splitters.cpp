// The nine splitter rows: one run of qmx_splitter_run per fold (one fold for the single-split
// kinds), the folds laid out as index vectors with running offsets for the fold getters.
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include "capi/method_result_frame.hpp"
#include "core/method_result.hpp"
#include "estimator/procedure_runs.hpp"
#include "sampling/binned_strat_group_kfold.hpp"
#include "sampling/kbins_stratified.hpp"
#include "virazo/splitters.h"

namespace qmx::estimator {

namespace {

// What the rows lack where a fold is refused, for splitters that can tell (false: nothing to
// add to the plain failure).
using ExplainFold = bool (*)(const qmx_splitter_params_t& record, const qmx_matrix_view_t& y, const int64_t* groups,
                             int64_t n_groups, int32_t fold, char* why, size_t size);

bool explain_binned_strat_group_kfold(const qmx_splitter_params_t& record, const qmx_matrix_view_t& y,
                                      const int64_t* groups, int64_t n_groups, int32_t fold, char* why, size_t size) {
  // A y of another shape, or groups of another length, is the splitter's own refusal.
  if (y.data == nullptr || y.cols != 1 || n_groups != y.rows) return false;
  return qmx_split_bsgk_explain(record.n_splits, record.n_bins, record.strategy, record.shuffle, record.seed,
                                static_cast<const double*>(y.data), y.rows, groups, fold, why, size);
}

// A y bin of one row, or more bins than either set has rows, names itself: the message is
// that cause alone, as a non-finite cell's is.
bool explain_kbins_stratified(const qmx_splitter_params_t& record, const qmx_matrix_view_t& y, const int64_t*,
                              int64_t, int32_t, char* why, size_t size) {
  if (y.data == nullptr || y.cols != 1) return false;
  const qmx_split_kbins_state_t state{record.test_size, record.seed, record.n_bins, record.strategy};
  return qmx_split_kbins_explain(&state, static_cast<const double*>(y.data), y.rows, why, size);
}

// Where a splitter refuses a NaN or an infinity in y: never, always, or only where y enters a
// Euclidean distance (the Hamming metric counts a NaN as a difference).
enum class FiniteY : uint8_t { kNever, kAlways, kEuclideanMetric };

constexpr int32_t kEuclideanYMetric = 1;

struct SplitterRow {
  const char* method_id;
  int32_t kind;
  uint8_t uses_x;
  uint8_t per_fold;
  uint8_t finite_x;      // X's distances are measured: a NaN or an infinity is refused
  FiniteY finite_y;
  uint8_t one_y_column;  // y is binned or ordered as one column
  ExplainFold explain;
  uint8_t explains_alone;  // the explanation is the whole message, not added to the plain failure
};

constexpr SplitterRow kSplitters[] = {
    {"splitters.kennard_stone", QMX_SPLITTER_KENNARD_STONE, 1, 0, 1, FiniteY::kNever, 0, nullptr, 0},
    {"splitters.spxy", QMX_SPLITTER_SPXY, 1, 0, 1, FiniteY::kAlways, 0, nullptr, 0},
    {"splitters.spxy_fold", QMX_SPLITTER_SPXY_FOLD, 1, 1, 1, FiniteY::kEuclideanMetric, 0, nullptr, 0},
    {"splitters.spxy_g_fold", QMX_SPLITTER_SPXY_G_FOLD, 1, 1, 1, FiniteY::kEuclideanMetric, 0, nullptr, 0},
    {"splitters.kmeans", QMX_SPLITTER_KMEANS, 1, 0, 1, FiniteY::kNever, 0, nullptr, 0},
    {"splitters.kbins_stratified", QMX_SPLITTER_KBINS_STRATIFIED, 0, 0, 0, FiniteY::kAlways, 1,
     explain_kbins_stratified, 1},
    // Its own explanation names a y value without a bin.
    {"splitters.binned_strat_group_kfold", QMX_SPLITTER_BINNED_STRAT_GROUP_KFOLD, 0, 1, 0, FiniteY::kNever, 1,
     explain_binned_strat_group_kfold, 0},
    {"splitters.systematic_circular", QMX_SPLITTER_SYSTEMATIC_CIRCULAR, 0, 0, 0, FiniteY::kNever, 1, nullptr, 0},
    {"splitters.split_splitter", QMX_SPLITTER_DATA_TWINNING, 1, 0, 1, FiniteY::kNever, 0, nullptr, 0},
};

const SplitterRow& splitter_of(const Params& params) {
  const char* id = detail::method_of(params);
  for (const SplitterRow& row : kSplitters) {
    if (std::strcmp(row.method_id, id) == 0) return row;
  }
  throw std::logic_error(kNoRunnerEntry);
}

// A record field from a parameter the row declares; 0 for one it does not.
int32_t field(const Params& params, const char* name) {
  return param_index(*params.spec, name) >= 0 ? to_i32(params.get_int(name)) : 0;
}

qmx_status_t (*g_fold_fault)(int32_t fold) = nullptr;

struct SplitHolder {
  qmx_split_result_t split{};
  ~SplitHolder() { qmx_split_result_destroy(&split); }
};

void append(std::vector<int64_t>& to, const int64_t* from, int64_t n) {
  if (n > 0) to.insert(to.end(), from, from + n);
}

bool reads_finite_y(const SplitterRow& row, const qmx_splitter_params_t& record) {
  return row.finite_y == FiniteY::kAlways ||
         (row.finite_y == FiniteY::kEuclideanMetric && record.y_metric == kEuclideanYMetric);
}

// The message of a refused fold: its cause where the inputs show it (y of another width, a NaN
// or an infinity where the splitter measures or bins, the splitter's own explanation), else
// the plain failure. The splitter's status is kept.
qmx_status_t refused(qmx_context_s* ctx, const Params& params, const SplitterRow& row,
                     const qmx_splitter_params_t& record, const FitInputs& inputs, const qmx_matrix_view_t& y,
                     int32_t fold, qmx_status_t s) {
  if (s == QMX_STATUS_SHAPE_MISMATCH && row.one_y_column != 0 && inputs.y != nullptr && inputs.y->cols != 1) {
    core::set_errorf(ctx, "y must have exactly one column; got %lld", static_cast<long long>(inputs.y->cols));
    return s;
  }
  if (s == QMX_STATUS_INVALID_ARGUMENT) {
    if (row.finite_x != 0 && refuse_non_finite(ctx, *inputs.X, "X") != QMX_STATUS_OK) return s;
    if (inputs.y != nullptr && reads_finite_y(row, record) && refuse_non_finite(ctx, *inputs.y, "y") != QMX_STATUS_OK) {
      return s;
    }
    char why[256];
    if (row.explain != nullptr && row.explain(record, y, inputs.groups, inputs.n_groups, fold, why, sizeof why)) {
      if (row.explains_alone != 0) {
        core::set_error(ctx, why);
        return s;
      }
      return detail::procedure_failed(ctx, params, s, why);
    }
  }
  return detail::procedure_failed(ctx, params, s);
}

}  // namespace

qmx_status_t run_splitter(qmx_context_s* ctx, const Params& params, const FitInputs& inputs,
                          qmx_method_result_s** out) {
  const SplitterRow& row = splitter_of(params);
  qmx_splitter_params_t record{};
  record.kind = row.kind;
  record.n_splits = field(params, "n_splits");
  record.y_metric = field(params, "y_metric");
  record.aggregation = field(params, "aggregation");
  record.n_bins = field(params, "n_bins");
  record.strategy = field(params, "strategy");
  record.shuffle = field(params, "shuffle");
  record.max_iter = field(params, "max_iter");
  record.test_size = param_index(*params.spec, "test_size") >= 0 ? params.get_double("test_size") : 0.0;
  record.seed = param_index(*params.spec, "seed") >= 0 ? static_cast<uint64_t>(params.get_int("seed")) : 0;

  std::vector<double> xs, ys;
  qmx_matrix_view_t X{}, y{};
  if (row.uses_x != 0) X = contiguous_view(*inputs.X, xs);
  if (inputs.y != nullptr) y = contiguous_view(*inputs.y, ys);
  const int32_t n_folds = row.per_fold != 0 ? record.n_splits : 1;

  std::vector<int64_t> train, test, train_offsets{0}, test_offsets{0};
  for (int32_t f = 0; f < n_folds; ++f) {
    SplitHolder held;
    if (g_fold_fault != nullptr) {
      if (const qmx_status_t s = g_fold_fault(f); s != QMX_STATUS_OK) return detail::procedure_failed(ctx, params, s);
    }
    if (const qmx_status_t s = qmx_splitter_run(&record, row.uses_x != 0 ? &X : nullptr,
                                                inputs.y != nullptr ? &y : nullptr, inputs.groups, inputs.n_groups, f,
                                                &held.split);
        s != QMX_STATUS_OK) {
      return refused(ctx, params, row, record, inputs, y, f, s);
    }
    append(train, held.split.train_indices, held.split.n_train);
    append(test, held.split.test_indices, held.split.n_test);
    train_offsets.push_back(static_cast<int64_t>(train.size()));
    test_offsets.push_back(static_cast<int64_t>(test.size()));
  }
  auto result = capi::new_result();
  capi::put_int64(*result, "train_indices", std::move(train));
  capi::put_int64(*result, "test_indices", std::move(test));
  capi::put_int64(*result, "train_offsets", std::move(train_offsets));
  capi::put_int64(*result, "test_offsets", std::move(test_offsets));
  *out = result.release();
  return QMX_STATUS_OK;
}

}  // namespace qmx::estimator

namespace qmx::testing {

void set_splitter_fold_fault(qmx_status_t (*fault)(int32_t fold)) noexcept { estimator::g_fold_fault = fault; }

}  // namespace qmx::testing
