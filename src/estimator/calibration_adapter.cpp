// The ZAD calibration regressor: preset operator chains of up to three steps scored under
// the requested branches against a PLS or Ridge grid; the fitted calibration (branch,
// input-space coefficients and the state its predict reads) is one "CAL1" block.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/method_result.hpp"
#include "core/state_io.hpp"
#include "estimator/adapter_params.hpp"
#include "estimator/zad_params.hpp"
#include "estimator/zad_rows.hpp"
#include "virazo/zad_calibration.h"

namespace qmx::estimator {

namespace {

constexpr uint32_t kCalibrationTag = state_tag("CAL1");
constexpr const char* kOneTarget = "ZAD calibration requires one target";
constexpr const char* kBranchesMessage = "branches must be non-empty and unique";
constexpr const char* kPredictFailed = "ZAD calibration predict failed";
constexpr const char* kStateMismatch = "ZAD calibration state does not match the method";
constexpr int64_t kMaxCoefficients = int64_t{1} << 31;

struct Preset {
  const char* name;
  int32_t kind;
  double values[3];
  int32_t count;
};

constexpr Preset kStrict10[] = {
    {"identity", 0, {}, 0},
    {"sg_smooth_w11_p2", 8, {11, 2}, 2},
    {"sg_smooth_w21_p3", 8, {21, 3}, 2},
    {"sg_d1_w11_p2", 9, {11, 2, 1}, 3},
    {"sg_d1_w21_p3", 9, {21, 3, 1}, 3},
    {"sg_d2_w11_p2", 9, {11, 2, 2}, 3},
    {"detrend_d1", 7, {1}, 1},
    {"detrend_d2", 7, {2}, 1},
    {"gauss_d0_s1", 18, {1, 4, 2}, 3},
    {"gauss_d0_s2", 18, {2, 4, 2}, 3},
};

struct Role {
  int32_t members[4];
  int32_t count;
};

// Smoothers, derivatives, detrending: a chain takes at most one operator of each.
constexpr Role kRoles[] = {{{1, 2, 8, 9}, 4}, {{3, 4, 5}, 3}, {{6, 7}, 2}};
constexpr int kRoleCount = 3;

using Chain = std::vector<int32_t>;

// Appends `chain` followed by every extension by one member of a role it does not use yet,
// depth first, while the chain is shorter than `depth`.
void extend_chains(const Chain& chain, unsigned used_roles, int depth, std::vector<Chain>& out) {
  if (static_cast<int>(chain.size()) >= depth) return;
  for (int r = 0; r < kRoleCount; ++r) {
    if ((used_roles & (1u << r)) != 0) continue;
    for (int m = 0; m < kRoles[r].count; ++m) {
      Chain longer = chain;
      longer.push_back(kRoles[r].members[m]);
      out.push_back(longer);
      extend_chains(longer, used_roles | (1u << r), depth, out);
    }
  }
}

std::string label_of(const Chain& chain) {
  std::string label;
  for (size_t i = 0; i < chain.size(); ++i) {
    if (i > 0) label += '>';
    label += kStrict10[chain[i]].name;
  }
  return label;
}

// Identity alone, then every role-respecting chain of 1 .. depth presets; shorter chains
// first, equal lengths by the byte order of their labels.
std::vector<Chain> strict_chains(int depth) {
  std::vector<Chain> chains{{0}};
  extend_chains({}, 0, depth, chains);
  std::stable_sort(chains.begin(), chains.end(), [](const Chain& a, const Chain& b) {
    if (a.size() != b.size()) return a.size() < b.size();
    return label_of(a) < label_of(b);
  });
  return chains;
}

// 50 penalties evenly spaced in log10 from 1e-6 to 1e6; the last is exact.
std::vector<double> default_grid() {
  std::vector<double> grid;
  grid.reserve(50);
  for (int k = 0; k < 49; ++k) grid.push_back(std::pow(10.0, k * 0.24489795918367346 - 6.0));
  grid.push_back(1000000.0);
  return grid;
}

// The most PLS components any fold can fit, at least 1: the largest training set (every row
// but those of the smallest fold) less one. A fold in [0, cv) without rows, which the fit
// refuses anyway, counts as holding none.
int32_t largest_fold_fit(const std::vector<int32_t>& fold_ids, int32_t cv, int64_t n) {
  std::vector<int32_t> ids;
  ids.reserve(fold_ids.size());
  for (const int32_t id : fold_ids) {
    if (id >= 0 && id < cv) ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  int64_t folds = 0;
  int64_t smallest = n;
  for (size_t i = 0; i < ids.size();) {
    size_t end = i;
    while (end < ids.size() && ids[end] == ids[i]) ++end;
    smallest = std::min(smallest, static_cast<int64_t>(end - i));
    ++folds;
    i = end;
  }
  if (folds < cv) smallest = 0;
  return static_cast<int32_t>(std::clamp<int64_t>(n - smallest - 1, 1, std::numeric_limits<int32_t>::max()));
}

class CalibrationAdapter final : public Adapter {
 public:
  uint64_t capabilities() const override { return kCapPredict | kCapSerializable; }
  int64_t n_features_in() const override { return static_cast<int64_t>(coefficients_.size()); }
  int64_t n_outputs() const override { return coefficients_.empty() ? 0 : 1; }
  const qmx_method_result_s* fit_result() const override { return fit_result_.get(); }

  qmx_status_t fit(qmx_context_s* ctx, const Params& params, const FitInputs& inputs) override;
  qmx_status_t predict(qmx_context_s* ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t& out) const override;
  qmx_status_t save_state(qmx_context_s* ctx, std::vector<StateBlock>& blocks) const override;
  qmx_status_t load_state(qmx_context_s* ctx, const Params& params, const std::vector<StateBlock>& blocks) override;
  qmx_status_t check_params(qmx_context_s* ctx, const Params& params) const override;

 private:
  void reset() noexcept {
    branch_ = 0;
    coefficients_.clear();
    state_.clear();
    fit_result_.reset();
  }

  int32_t branch_ = 0;
  std::vector<double> coefficients_;
  std::vector<double> state_;  // 2p + 2: element 2p the intercept, 2p + 1 the penalty factor
  zad::ResultPtr fit_result_;
};

qmx_status_t CalibrationAdapter::fit(qmx_context_s* ctx, const Params& params, const FitInputs& inputs) {
  reset();
  if (inputs.y->cols != 1) {
    set_error(ctx, kOneTarget);
    return QMX_STATUS_SHAPE_MISMATCH;
  }
  const std::vector<int32_t> branches = zad::i32s(params.get_ints("branches"));
  std::vector<int32_t> sorted = branches;
  std::sort(sorted.begin(), sorted.end());
  if (sorted.empty() || std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
    set_error(ctx, kBranchesMessage);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  zad::Folds folds;
  if (const qmx_status_t s = zad::fold_ids(ctx, params, inputs, folds); s != QMX_STATUS_OK) return s;
  // The calibration refuses a NaN or an infinity under one text for every failure; the cell
  // is named here first.
  if (const qmx_status_t s = refuse_non_finite(ctx, *inputs.X, "X"); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s = refuse_non_finite(ctx, *inputs.y, "Y"); s != QMX_STATUS_OK) return s;

  const std::vector<Chain> chains = strict_chains(params::i32(params, "max_depth"));
  qmx_operator_bank_s* raw = nullptr;
  if (const qmx_status_t s = qmx_operator_bank_create(&raw); s != QMX_STATUS_OK) return s;
  const zad::BankPtr bank(raw);
  std::vector<int32_t> chain_offsets{0};
  chain_offsets.reserve(chains.size() + 1);
  for (const Chain& chain : chains) {
    for (const int32_t op : chain) {
      const Preset& preset = kStrict10[op];
      if (const qmx_status_t s = qmx_operator_bank_add(raw, static_cast<qmx_operator_kind_t>(preset.kind),
                                                       preset.count > 0 ? preset.values : nullptr, preset.count);
          s != QMX_STATUS_OK) {
        return s;
      }
    }
    chain_offsets.push_back(chain_offsets.back() + static_cast<int32_t>(chain.size()));
  }

  const bool ridge = params::choice(params, "head") == 1;
  std::vector<double> penalties;
  int32_t head_mode = 0;
  int32_t grid_size = 0;
  if (ridge) {
    penalties = params.get_doubles("alphas");
    head_mode = 1;
    if (penalties.empty()) {
      penalties = default_grid();
      head_mode = 2;
    }
    grid_size = to_i32(static_cast<int64_t>(penalties.size()));
  } else {
    // Every fold scores each count beyond what it can fit +infinity, so the grid ends at the
    // largest count any fold can fit: a larger "max_components" changes no selection.
    grid_size = std::min(params::i32(params, "max_components"),
                         largest_fold_fit(folds.ids, folds.cv, inputs.X->rows));
  }
  const bool fast = params.get_int("fast") != 0;
  const int32_t rank = params::i32(params, "rank");
  const int64_t p = inputs.X->cols;
  const auto n_chains = static_cast<int64_t>(chains.size());
  const auto n_branches = static_cast<int64_t>(branches.size());
  const int64_t n_scores = fast ? grid_size : int64_t{grid_size} * n_chains * n_branches;
  std::vector<double> coefficients(static_cast<size_t>(p), 0.0);
  std::vector<double> state(static_cast<size_t>(2 * p + 2), 0.0);
  std::vector<double> scores(static_cast<size_t>(n_scores), 0.0);
  int32_t selection[3] = {0, 0, 0};
  if (const qmx_status_t s = qmx_model_selection_zad_calibration_fit(
          ctx, inputs.X, inputs.y, bank.get(), chain_offsets.data(), static_cast<int32_t>(n_chains), branches.data(),
          static_cast<int32_t>(n_branches), folds.ids.data(), folds.cv, head_mode, fast ? 1 : 0, rank,
          ridge ? penalties.data() : nullptr, grid_size, coefficients.data(), p, state.data(), 2 * p + 2,
          scores.data(), n_scores, selection);
      s != QMX_STATUS_OK) {
    return s;
  }

  zad::ResultPtr result(new qmx_method_result_s);
  const int64_t score_rows = fast ? 1 : n_chains * n_branches;
  result->set_double_matrix("cv_scores", scores, score_rows, grid_size);
  result->set_double_matrix("coefficients", coefficients, p, 1);
  result->set_double_matrix("intercept", {state[static_cast<size_t>(2 * p)]}, 1, 1);
  const int32_t branch = branches[static_cast<size_t>(selection[0])];
  result->scalars["selected_branch"] = branch;
  result->scalars["selected_chain_index"] = selection[1];
  result->scalars["selected_parameter_index"] = selection[2];
  if (ridge) {
    result->scalars["selected_alpha"] =
        penalties[static_cast<size_t>(selection[2])] * state[static_cast<size_t>(2 * p + 1)];
  } else {
    result->scalars["selected_n_components"] = selection[2] + 1;
  }
  branch_ = branch;
  coefficients_ = std::move(coefficients);
  state_ = std::move(state);
  fit_result_ = std::move(result);
  return QMX_STATUS_OK;
}

qmx_status_t CalibrationAdapter::predict(qmx_context_s* ctx, const qmx_matrix_view_t& X,
                                         const qmx_matrix_view_t& out) const {
  const qmx_status_t s = qmx_model_selection_zad_calibration_predict(
      &X, branch_, coefficients_.data(), static_cast<int64_t>(coefficients_.size()), state_.data(),
      static_cast<int64_t>(state_.size()), &out);
  if (s != QMX_STATUS_OK) set_error(ctx, kPredictFailed);
  return s;
}

qmx_status_t CalibrationAdapter::save_state(qmx_context_s*, std::vector<StateBlock>& blocks) const {
  qmx_state_writer_s writer;
  qmx_state_write_i64(&writer, branch_);
  qmx_state_write_f64_array(&writer, coefficients_.data(), static_cast<int64_t>(coefficients_.size()));
  qmx_state_write_f64_array(&writer, state_.data(), static_cast<int64_t>(state_.size()));
  blocks.push_back(StateBlock{kCalibrationTag, std::move(writer.bytes)});
  return QMX_STATUS_OK;
}

qmx_status_t CalibrationAdapter::load_state(qmx_context_s* ctx, const Params&, const std::vector<StateBlock>& blocks) {
  reset();
  if (blocks.size() != 1 || blocks[0].tag != kCalibrationTag) {
    set_error(ctx, kStateMismatch);
    return QMX_STATUS_CORRUPT_BUFFER;
  }
  qmx_state_reader_s in = core::make_state_reader(blocks[0].bytes.data(), blocks[0].bytes.size());
  const auto mismatch = [&] {
    reset();
    return refuse_state(ctx, kStateMismatch, in);
  };
  int64_t branch = 0, p = 0;
  if (qmx_state_read_i64(&in, &branch) == 0 || branch < 0 || branch > 2) return mismatch();
  // The count is checked against the bytes left before anything is allocated.
  if (qmx_state_peek_array_length(&in, kMaxCoefficients, &p) == 0 || p < 1) return mismatch();
  std::vector<double> coefficients(static_cast<size_t>(p));
  // The fit leaves the coefficients and its state (means, reference, intercept and penalty
  // scale) finite.
  if (qmx_state_read_finite_f64_array(&in, coefficients.data(), p, "coefficients") == 0) return mismatch();
  int64_t n_state = 0;
  if (qmx_state_peek_array_length(&in, 2 * p + 2, &n_state) == 0 || n_state != 2 * p + 2) return mismatch();
  std::vector<double> state(static_cast<size_t>(n_state));
  if (qmx_state_read_finite_f64_array(&in, state.data(), n_state, "state") == 0 || in.position != in.size) {
    return mismatch();
  }
  branch_ = static_cast<int32_t>(branch);
  coefficients_ = std::move(coefficients);
  state_ = std::move(state);
  return QMX_STATUS_OK;
}

qmx_status_t CalibrationAdapter::check_params(qmx_context_s* ctx, const Params& params) const {
  const std::vector<int64_t> branches = params.get_ints("branches");
  if (std::find(branches.begin(), branches.end(), int64_t{branch_}) == branches.end()) {
    return contradicts(ctx, "branches");
  }
  // The default grid is the one head whose penalties the fit may rescale.
  if (params::choice(params, "head") == 1 && params.get_doubles("alphas").empty()) return QMX_STATUS_OK;
  if (state_.empty() || !(state_.back() == 1.0)) return contradicts(ctx, "head, alphas");
  return QMX_STATUS_OK;
}

}  // namespace

std::unique_ptr<Adapter> make_zad_calibration(const MethodSpec&) { return std::make_unique<CalibrationAdapter>(); }

}  // namespace qmx::estimator
