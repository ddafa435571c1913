/*
 * Judges whether a reporting trial should stop, using nothing but the trial list and the pruner's
 * parameters. The median and halving rules gather other trials' reports at the same step through
 * report_at, while racing compares mean reports over whole trials. ASHA and Hyperband share
 * halving_prunes and differ in the steps they judge and in which trials count as peers.
 * make_pruner turns the options into one of these rules.
 */
#include "optimizer/pruner.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace qmx::core::opt {

namespace {

// Strict both ways, so a tie is not better: equal reports do not count against a trial in
// halving_prunes.
bool better(double a, double b, int32_t direction) noexcept {
  return direction == QMX_OPT_DIRECTION_MAXIMIZE ? a > b : a < b;
}

// The value of the trial's first report at `step`, if any. Reports are kept in strictly
// ascending step order, so a binary search finds it; a trial that reported every step from 0
// holds it at index `step`.
const IntermediateReport* report_at(const Trial& t, int32_t step) noexcept {
  const size_t n = t.intermediate.size();
  // The step test covers gaps: with reports at steps 0, 5 and 10, step 1 finds step 5 at its index
  // and step 5 lies past the end, so both go on to the search.
  if (step >= 0 && static_cast<size_t>(step) < n && t.intermediate[static_cast<size_t>(step)].step == step) {
    return &t.intermediate[static_cast<size_t>(step)];
  }
  const auto it = std::lower_bound(t.intermediate.begin(), t.intermediate.end(), step,
                                   [](const IntermediateReport& r, int32_t s) { return r.step < s; });
  return (it != t.intermediate.end() && it->step == step) ? &*it : nullptr;
}

// The first reports at `step` of every other trial.
void peer_values(const Trial& self, int32_t step, const TrialList& trials, std::vector<double>& out) {
  out.clear();
  for (const auto& t : trials) {
    if (t.get() == &self) continue;
    if (const IntermediateReport* r = report_at(*t, step)) out.push_back(r->value);
  }
}

// Successive halving at one step: prune unless the value is among the best n / eta of the
// n = peers + 1 reports at `step` (peers: the other trials whose position passes `keep`).
template <class Keep>
bool halving_prunes(const Trial& self, int32_t step, double value, const TrialList& trials, Keep keep, int32_t eta,
                    int32_t direction) {
  if (eta < 2) return false;  // make_pruner gives every factor >= 2
  int64_t n = 1;
  int64_t ahead = 0;
  for (size_t i = 0; i < trials.size(); ++i) {
    const Trial& t = *trials[i];
    if (&t == &self || !keep(i)) continue;
    if (const IntermediateReport* r = report_at(t, step)) {
      ++n;
      ahead += better(r->value, value, direction) ? 1 : 0;
    }
  }
  // Fewer than eta reports give no verdict. With eta 3 and n 7, 7 / 3 leaves 2 places, so the
  // trial is pruned once 2 peers are strictly better.
  return n >= eta && ahead >= std::max<int64_t>(n / eta, 1);
}

// Position of `trial` in `trials`; ids equal positions, so the id is tried first.
int64_t position_of(const Trial& trial, const TrialList& trials) noexcept {
  if (trial.id >= 0 && static_cast<uint64_t>(trial.id) < trials.size() &&
      trials[static_cast<size_t>(trial.id)].get() == &trial) {
    return trial.id;
  }
  for (size_t i = 0; i < trials.size(); ++i) {
    if (trials[i].get() == &trial) return static_cast<int64_t>(i);
  }
  return -1;
}

double mean_report(const Trial& t) noexcept {
  double sum = 0.0;
  for (const IntermediateReport& r : t.intermediate) sum += r.value;
  return sum / static_cast<double>(t.intermediate.size());
}

}  // namespace

double median_of(std::vector<double>& values) {
  // Selecting the middle element(s) gives the values a full sort would put there.
  const size_t n = values.size();
  const auto mid = values.begin() + static_cast<std::ptrdiff_t>(n / 2);
  std::nth_element(values.begin(), mid, values.end());
  const double upper = *mid;
  if (n % 2 == 1) return upper;
  // After nth_element nothing before mid exceeds *mid, so the largest element there is the lower
  // middle: {4, 1, 3, 2} gives upper 3, lower 2 and median 2.5.
  const double lower = *std::max_element(values.begin(), mid);
  return 0.5 * lower + 0.5 * upper;
}

bool MedianPruner::should_prune(const Trial& trial, int32_t step, double value, const TrialList& trials,
                                int32_t direction) const {
  if (step < n_warmup_steps) return false;
  std::vector<double> peers;
  peer_values(trial, step, trials, peers);
  // n_startup_trials counts peers that reported at this very step, not finished trials. The empty
  // test keeps median_of from running without values when n_startup_trials is 0 or less.
  if (peers.empty() || static_cast<int64_t>(peers.size()) < n_startup_trials) return false;
  const double median = median_of(peers);
  return direction == QMX_OPT_DIRECTION_MAXIMIZE ? value < median : value > median;
}

bool AshaPruner::should_prune(const Trial& trial, int32_t step, double value, const TrialList& trials,
                              int32_t direction) const {
  return halving_prunes(trial, step, value, trials, [](size_t) { return true; }, reduction_factor, direction);
}

bool HyperbandPruner::should_prune(const Trial& trial, int32_t step, double value, const TrialList& trials,
                                   int32_t direction) const {
  const int64_t eta = reduction_factor;
  // A factor of 1 would keep the division loops below running forever, and 0 would divide by zero.
  if (step < 0 || eta < 2) return false;
  // Rung r of the step: step + 1 == eta^r.
  int64_t rung = 0;
  if (step > 0) {
    int64_t q = static_cast<int64_t>(step) + 1;
    while (q % eta == 0) {
      q /= eta;
      ++rung;
    }
    // A remainder other than 1 means the step lies between rungs: with eta 3, step 8 gives 9, 3, 1
    // and so rung 2, while step 5 gives 6, 2 and no verdict.
    if (q != 1 || max_resource < eta) return false;
  }
  int64_t s_max = 0;
  // With max_resource 9 and eta 3 this counts 9 and 3, so s_max is 2 and there are 3 brackets.
  for (int64_t q = max_resource; q >= eta; q /= eta) ++s_max;
  if (rung > s_max) return false;
  const int64_t brackets = s_max + 1;
  const int64_t position = position_of(trial, trials);
  if (position < 0) return false;
  const int64_t bracket = position % brackets;
  // With 3 brackets, the trial at position 4 is in bracket 1: step 0 (rung 0) passes it by, while
  // steps 2 and 8 judge it against positions 1, 7, 10 and so on.
  if (rung < bracket) return false;
  return halving_prunes(
      trial, step, value, trials, [&](size_t i) { return static_cast<int64_t>(i) % brackets == bracket; },
      reduction_factor, direction);
}

bool RacingPruner::should_prune(const Trial& trial, int32_t, double, const TrialList& trials,
                                int32_t direction) const {
  if (trial.intermediate.size() < 2) return false;
  const double m = mean_report(trial);
  const double c0 = static_cast<double>(trial.intermediate.size());

  double lo = 0.0, hi = 0.0;
  bool any = false;
  const Trial* leader = nullptr;
  double d = 0.0;
  for (const auto& owned : trials) {
    const Trial& t = *owned;
    for (const IntermediateReport& r : t.intermediate) {
      lo = any ? std::min(lo, r.value) : r.value;
      hi = any ? std::max(hi, r.value) : r.value;
      any = true;
    }
    if (&t == &trial || t.intermediate.size() < 2) continue;
    const double mean = mean_report(t);
    if (leader == nullptr || better(mean, d, direction)) {
      leader = &t;
      d = mean;
    }
  }
  if (leader == nullptr) return false;
  // The interval widths scale with the spread of the reports of all trials, this one included;
  // without a spread, 1.0 takes its place.
  const double range = hi <= lo ? 1.0 : hi - lo;
  const double c = static_cast<double>(leader->intermediate.size());
  // Hoeffding half-widths at confidence 1 - alpha.
  const double h0 = std::sqrt(std::log(2.0 / alpha) / (2.0 * c0));
  // With alpha 0.05, log(40) is about 3.69, so 8 reports give sqrt(3.69 / 16) = 0.48. Two trials
  // with 8 reports each separate once their means differ by more than about 0.96 of the range.
  const double h = std::sqrt(std::log(2.0 / alpha) / (2.0 * c));
  if (direction == QMX_OPT_DIRECTION_MAXIMIZE) return m + h0 * range < d - h * range;
  return d + h * range < m - h0 * range;
}

std::unique_ptr<Pruner> make_pruner(const qmx_optimizer_options_t& options, qmx_status_t* status) {
  if (status != nullptr) *status = QMX_STATUS_OK;
  const int32_t factor = options.reduction_factor < 2 ? 3 : options.reduction_factor;
  switch (options.pruner) {
    // Null with an OK status means no pruning; callers tell it from a failure by `status`.
    case QMX_PRUNER_NONE:
      return nullptr;
    case QMX_PRUNER_MEDIAN:
      return std::make_unique<MedianPruner>(std::max(options.n_startup_trials, 1), 0);
    case QMX_PRUNER_ASHA:
      return std::make_unique<AshaPruner>(factor);
    case QMX_PRUNER_HYPERBAND:
      if (options.max_resource < 1) {
        if (status != nullptr) *status = QMX_STATUS_INVALID_ARGUMENT;
        return nullptr;
      }
      return std::make_unique<HyperbandPruner>(factor, options.max_resource);
    case QMX_PRUNER_RACING:
      return std::make_unique<RacingPruner>(0.05);
    default:
      if (status != nullptr) *status = QMX_STATUS_NOT_IMPLEMENTED;
      return nullptr;
  }
}

}  // namespace qmx::core::opt
