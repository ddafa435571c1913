/*
 * Builds, at construction, one row of stratified values in the unit interval for each numeric
 * parameter, and later gives each early trial its column of that table, mapped to the parameter's
 * range. The column is the number of trials already stored, so a trial must be sampled before it
 * is appended. The constructor does not limit the table's size; make_optimizer calls
 * check_lhs_strata first for that.
 */
#include "optimizer/lhs_sampler.hpp"

#include <algorithm>
#include <numeric>
#include <utility>

#include "rng/splitmix64.hpp"

namespace qmx::core::opt {

namespace {

// Seeds the strata engine apart from the optimizer's own stream ("LHS" in the high bytes).
constexpr uint64_t kLhsSeedSalt = 0x4C48530000000001ull;

int64_t numeric_count(const SearchSpace& space) {
  return std::count_if(space.params.begin(), space.params.end(), [](const ParamSpec& p) { return is_numeric_kind(p.kind); });
}

}  // namespace

qmx_status_t check_lhs_strata(const SearchSpace& space, const qmx_optimizer_options_t& options, std::string* message) {
  if (message != nullptr) message->clear();
  // Both factors are below 2^31 and 2^63 / 2^31, so the product cannot overflow.
  const int64_t points = std::max<int64_t>(options.n_startup_trials, 0);
  // The limit itself passes: 16 numeric parameters with 1048576 points give exactly 16777216
  // values.
  if (points * numeric_count(space) <= kMaxLhsValues) return QMX_STATUS_OK;
  if (message != nullptr) message->assign("lhs strata exceed 16777216 values");
  return QMX_STATUS_INVALID_ARGUMENT;
}

LhsSampler::LhsSampler(const SearchSpace& space, const qmx_optimizer_options_t& options)
    : Optimizer(space, options), n_points_(std::max(options.n_startup_trials, 0)) {
  row_of_param_.assign(space_.params.size(), -1);
  for (size_t i = 0; i < space_.params.size(); ++i) {
    if (!is_numeric_kind(space_.params[i].kind)) continue;
    row_of_param_[i] = static_cast<int64_t>(lhs_names_.size());
    lhs_names_.push_back(space_.params[i].name);
  }
  // Leaving lhs_points_ empty turns override_numeric off, and returning here keeps n - 1 below
  // from wrapping at n = 0.
  if (n_points_ == 0 || lhs_names_.empty()) return;

  // One engine fills the rows in turn, so changing the order of parameters or draws changes the
  // points.
  qmx::rng::SplitMix64 engine(options.seed ^ kLhsSeedSalt);
  const auto n = static_cast<size_t>(n_points_);
  std::vector<int32_t> perm(n);
  lhs_points_.assign(lhs_names_.size(), std::vector<double>(n));
  for (std::vector<double>& row : lhs_points_) {
    // Fisher-Yates from the back, then one uniform offset inside each stratum.
    std::iota(perm.begin(), perm.end(), 0);
    for (size_t i = n - 1; i >= 1; --i) {
      // The min keeps j inside the unshuffled part should the product round up to i + 1.
      const auto j = std::min(static_cast<size_t>(static_cast<double>(i + 1) * engine.next_double()), i);
      std::swap(perm[i], perm[j]);
    }
    // With n = 4, perm[k] = 2 and a draw of 0.5, the value is 2.5 / 4 = 0.625, inside stratum
    // [0.5, 0.75).
    for (size_t k = 0; k < n; ++k) row[k] = (static_cast<double>(perm[k]) + engine.next_double()) / static_cast<double>(n);
  }
}

LhsSampler::~LhsSampler() = default;

bool LhsSampler::override_numeric(const ParamSpec& spec, double* out) {
  const auto t = static_cast<int64_t>(trials_.size());
  if (lhs_points_.empty() || t >= n_points_) return false;
  const int64_t i = param_index(spec.name);
  const int64_t row = i >= 0 ? row_of_param_[static_cast<size_t>(i)] : -1;
  if (row < 0) return false;
  *out = numeric_from_unit(spec, lhs_points_[static_cast<size_t>(row)][static_cast<size_t>(t)]);
  return true;
}

}  // namespace qmx::core::opt
