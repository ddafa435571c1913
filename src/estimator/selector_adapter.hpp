// The estimator form of every variable selection and column filter: the fit runs one
// selection and keeps the columns it chose; transform copies those columns; the selection
// travels as one 'SEL1' block and is checked against the parameters at import by the
// method's rule.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "estimator/adapter.hpp"
#include "estimator/registry.hpp"
#include "virazo/method_result.h"

namespace qmx::estimator {

// Runs one selection; on 0 *out holds a new container with the int64 entry
// "selected_indices". A container handed back with a failure is the adapter's to destroy.
using SelectionRun =
    std::function<qmx_status_t(qmx_context_s* ctx, const Params& params, const FitInputs& inputs,
                               qmx_method_result_s** out)>;

// True when a selection of these columns out of n_features is one the parameters could
// have produced.
using RuleCheck =
    std::function<bool(const Params& params, int64_t n_features, const std::vector<int64_t>& selected)>;

// The parameters a rule ties to the selection (for the contradiction message) and its
// check; a method without a rule has neither.
struct SelectionRule {
  const char* names = nullptr;
  RuleCheck check = {};
};

inline constexpr uint32_t kSelectionTag = state_tag("SEL1");

// The rule checks the factories choose from. k is the selection's size, p the column count.
namespace rules {
// The named parameter, read as n_components when it is 0.
int64_t components_if_zero(const Params& params, const char* name);
// Blocks of interval_width columns from column 0, the last one possibly shorter: the number
// of blocks all of whose columns are selected, or -1 when a block is selected only in
// part. Works on a sorted copy of the selection, so its cost follows k, not p.
int64_t whole_blocks(const Params& params, int64_t n_features, const std::vector<int64_t>& selected);

bool exactly_top_k(const Params& params, int64_t n_features, const std::vector<int64_t>& selected);
bool at_most_top_k(const Params& params, int64_t n_features, const std::vector<int64_t>& selected);
// k >= the named parameter, read as n_components when it is 0.
RuleCheck at_least(const char* name);
bool uve_minimum(const Params& params, int64_t n_features, const std::vector<int64_t>& selected);
bool ga_range(const Params& params, int64_t n_features, const std::vector<int64_t>& selected);
bool pso_minimum(const Params& params, int64_t n_features, const std::vector<int64_t>& selected);
bool bve_steps(const Params& params, int64_t n_features, const std::vector<int64_t>& selected);
bool rep_sizes(const Params& params, int64_t n_features, const std::vector<int64_t>& selected);
bool bipls_blocks(const Params& params, int64_t n_features, const std::vector<int64_t>& selected);
bool sipls_blocks(const Params& params, int64_t n_features, const std::vector<int64_t>& selected);
bool irf_windows(const Params& params, int64_t n_features, const std::vector<int64_t>& selected);
bool filter_top_k(const Params& params, int64_t n_features, const std::vector<int64_t>& selected);
}  // namespace rules

// Invariant once fitted or loaded: 1 <= k <= n_features_in, every index in
// [0, n_features_in), none repeated.
class SelectorAdapter final : public Adapter {
 public:
  SelectorAdapter(SelectionRun run, SelectionRule rule) noexcept;

  uint64_t capabilities() const override { return kCapTransform | kCapSelectedIndices | kCapSerializable; }
  qmx_status_t fit(qmx_context_s* ctx, const Params& params, const FitInputs& inputs) override;
  int64_t n_features_in() const override { return n_features_in_; }
  int64_t n_outputs() const override { return 0; }
  int64_t transform_cols() const override { return static_cast<int64_t>(selected_.size()); }
  // The selected columns in ascending column order, through both views' strides.
  qmx_status_t transform(qmx_context_s* ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t& out) const override;
  // In the order the selection listed them.
  const std::vector<int64_t>* selected_indices() const override { return &selected_; }
  const qmx_method_result_s* fit_result() const override { return fit_result_.get(); }
  qmx_status_t save_state(qmx_context_s* ctx, std::vector<StateBlock>& blocks) const override;
  qmx_status_t load_state(qmx_context_s* ctx, const Params& params, const std::vector<StateBlock>& blocks) override;
  qmx_status_t check_params(qmx_context_s* ctx, const Params& params) const override;

 private:
  struct ResultDeleter {
    void operator()(qmx_method_result_s* r) const noexcept { qmx_method_result_destroy(r); }
  };

  SelectionRun run_;
  SelectionRule rule_;
  std::vector<int64_t> selected_;
  // The selection in ascending order, the order transform writes.
  std::vector<int64_t> ascending_;
  int64_t n_features_in_ = 0;
  std::unique_ptr<qmx_method_result_s, ResultDeleter> fit_result_;
};

}  // namespace qmx::estimator
