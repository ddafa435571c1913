/*
 * Drives the life of a trial: ask samples and stores it, the tell methods record its reports and
 * outcome, and best picks among the completed ones. Asks, reports and endings draw their numbers
 * from one counter, event_sequence_, which puts them in a single order. Values queued by enqueue
 * are checked up front and used by later asks, one list per ask. make_optimizer validates the
 * options and the space before it constructs a sampler, and the constructor relies on that.
 */
#include "optimizer/optimizer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "optimizer/lhs_sampler.hpp"
#include "optimizer/options.hpp"
#include "optimizer/sampler_table.hpp"

namespace qmx::core::opt {

namespace {

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();

int64_t steady_nanoseconds() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

bool is_terminal(uint32_t status) noexcept { return status != QMX_TRIAL_RUNNING; }

// Checks a fixed value against its parameter, snapping a floating grid value onto its grid
// point. False when the value cannot be fixed.
bool accept_fixed_value(const ParamSpec& spec, double& value) {
  switch (spec.kind) {
    case QMX_PARAM_INT:
    case QMX_PARAM_LOG_INT: {
      if (value < spec.low || value > spec.high || value != std::trunc(value)) return false;
      // Bounds and step are exact integers (|x| <= 2^53), so the grid test is exact in int64.
      const auto step = static_cast<int64_t>(spec.step);
      // Also keeps the remainder below from dividing by zero. With low = 1 and step = 3, the value
      // 7 passes (6 % 3 = 0) and 8 does not.
      if (step <= 0) return false;
      return (static_cast<int64_t>(value) - static_cast<int64_t>(spec.low)) % step == 0;
    }
    case QMX_PARAM_FLOAT:
    case QMX_PARAM_LOG_FLOAT: {
      if (value < spec.low || value > spec.high) return false;
      // Without a positive step the parameter is continuous, and a value in range is kept as
      // given.
      if (!(spec.step > 0)) return true;
      const double k = std::round((value - spec.low) / spec.step);
      double g = spec.low + spec.step * k;
      // Rounding can put the last grid point just above high: 0 + 0.1 * 3 gives
      // 0.30000000000000004 for a high of 0.3. Within the tolerance it is pulled back to high, so
      // the snapped value stays in range.
      if (g > spec.high && g <= spec.high + grid_value_tolerance(spec, spec.high, g)) g = spec.high;
      const double t = grid_value_tolerance(spec, value, g);
      if (!(k >= 0 && std::fabs(value - g) <= t && k <= grid_max_index(spec) && g <= spec.high + t)) return false;
      value = g;
      return true;
    }
    case QMX_PARAM_CATEGORICAL:
    case QMX_PARAM_ORDINAL: {
      // The fixed value is a choice's index, not its content, so three choices accept 0, 1 and 2.
      const double n = static_cast<double>(std::max(spec.labels.size(), spec.values.size()));
      return value == std::trunc(value) && value >= 0 && value < n;
    }
    default:  // sorted tuples cannot be fixed
      return false;
  }
}

}  // namespace

Optimizer::Optimizer(const SearchSpace& space, const qmx_optimizer_options_t& options)
    : space_(space), options_(options), direction_(resolve_direction(options)) {
  qmx_rng_seed(&rng_, qmx::rng::kRngSplitMix64, options.seed);
  created_at_ = Clock::now();
  pruner_ = make_pruner(options);

  const size_t n = space_.params.size();
  param_index_.reserve(n);
  // The index is filled completely before the next loop looks up parents, so a parent may follow
  // its child in the space. If a name repeats, emplace keeps the first position.
  for (size_t i = 0; i < n; ++i) param_index_.emplace(space_.params[i].name, static_cast<int64_t>(i));
  parent_index_.assign(n, -1);
  unit_scales_.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const ParamSpec& p = space_.params[i];
    unit_scales_.push_back(unit_scale(p));
    // A sorted tuple counts once per element, so one float and one tuple of length 3 add up to 4.
    expanded_entries_ += p.kind == QMX_PARAM_SORTED_TUPLE ? static_cast<size_t>(std::max(p.tuple_length, 0)) : 1;
    if (p.parent.empty()) continue;
    has_conditions_ = true;
    const int64_t parent = param_index(p.parent);
    // Here -1 means no parent was named, while -2 means one was named but is not in the space.
    parent_index_[i] = parent >= 0 ? parent : -2;
  }
}

Optimizer::~Optimizer() = default;

int64_t Optimizer::param_index(std::string_view name) const noexcept {
  const auto it = param_index_.find(name);
  return it == param_index_.end() ? -1 : it->second;
}

// Defaults for samplers that do not override these hooks. A false from the first two supplies no
// value, as when LhsSampler runs out of strata.
bool Optimizer::override_numeric(const ParamSpec&, double*) { return false; }
bool Optimizer::override_categorical(const ParamSpec&, int*) { return false; }
bool Optimizer::allow_enqueue() const { return true; }
bool Optimizer::at_generation_boundary(int64_t) const { return false; }
Clock::time_point Optimizer::now() const { return Clock::now(); }

qmx_status_t Optimizer::ask(Trial** out) {
  if (out == nullptr) return QMX_STATUS_NULL_POINTER;
  // Checked before anything changes, because both counters are incremented on success and signed
  // overflow is undefined.
  if (next_trial_id_ == kInt64Max || event_sequence_ == kInt64Max) return QMX_STATUS_INTERNAL_ERROR;
  // The limit runs from construction and applies only to new asks; trials already running can
  // still be told. Zero or a negative value turns it off.
  if (options_.timeout_seconds > 0) {
    const auto elapsed_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now() - created_at_).count();
    if (static_cast<double>(elapsed_ns) / 1e9 > options_.timeout_seconds) return QMX_STATUS_CANCELLED;
  }
  const FixedValues* fixed = enqueue_queue_.empty() ? nullptr : &enqueue_queue_.front();
  auto trial = std::make_unique<Trial>();
  trial->id = next_trial_id_;
  trial->status = QMX_TRIAL_RUNNING;
  trial->ask_sequence = -1;
  trial->terminal_sequence = -1;
  trial->started_at = steady_nanoseconds();
  // Room for the trial is made before sampling, so that no allocation can fail once the
  // sampler has drawn and recorded.
  if (trials_.size() == trials_.capacity()) trials_.reserve(std::max<size_t>(16, 2 * trials_.capacity()));
  // The new trial is not yet in trials_, so the size seen while sampling is its position;
  // LhsSampler uses it as the column of its table. On failure the trial is destroyed and its id
  // goes to the next ask.
  if (!sample(*trial, fixed)) {
    // A queued list serves exactly one ask, successful or not.
    if (fixed != nullptr) enqueue_queue_.pop_front();
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  trial->ask_sequence = event_sequence_;
  // The vector owns trials through pointers, so the address handed out below stays valid when the
  // vector grows.
  trials_.push_back(std::move(trial));
  if (fixed != nullptr) enqueue_queue_.pop_front();
  *out = trials_.back().get();
  ++next_trial_id_;
  ++event_sequence_;
  return QMX_STATUS_OK;
}

// Adds to *count without resetting it, so the caller must set it to zero. The first *count entries
// of out are then the new trials, even when an error is returned.
qmx_status_t Optimizer::ask_batch(int32_t n, Trial** out, int32_t* count) {
  for (int32_t i = 0; i < n; ++i) {
    const bool boundary = at_generation_boundary(next_trial_id_);
    Trial* trial = nullptr;
    const qmx_status_t status = ask(&trial);
    if (status == QMX_STATUS_OK) {
      out[i] = trial;
      ++*count;
      continue;
    }
    // A timeout, or a refusal at a generation boundary, ends the batch early instead of failing
    // it: if n = 5 and the fourth ask is refused at a boundary, the result is OK with *count = 3.
    // With no trial made, the status is passed on so that the caller learns why.
    if (status == QMX_STATUS_CANCELLED || (status == QMX_STATUS_INVALID_ARGUMENT && boundary)) {
      return *count > 0 ? QMX_STATUS_OK : status;
    }
    return status;
  }
  return QMX_STATUS_OK;
}

// Callers must have checked that event_sequence_ can still be incremented. The duration is valid
// because started_at was read from the same clock.
void Optimizer::finish(Trial& trial) {
  trial.terminal_sequence = event_sequence_++;
  trial.duration = static_cast<double>(steady_nanoseconds() - trial.started_at) / 1e9;
}

// Telling the same outcome twice is accepted and changes nothing, so a caller may retry; a
// different outcome for an ended trial is refused. The value matters only for a completed trial,
// and an error is required for failed and cancelled ones but forbidden for the others.
qmx_status_t Optimizer::tell_result(int64_t id, int32_t status, double value, const TrialError* error) {
  if (status < QMX_TRIAL_COMPLETED || status > QMX_TRIAL_CANCELLED) return QMX_STATUS_INVALID_ARGUMENT;
  Trial* trial = find(id);
  if (trial == nullptr) return QMX_STATUS_INVALID_ARGUMENT;
  const auto s = static_cast<uint32_t>(status);
  if (s == QMX_TRIAL_COMPLETED && !std::isfinite(value)) return QMX_STATUS_INVALID_ARGUMENT;
  const bool erroneous = s == QMX_TRIAL_FAILED || s == QMX_TRIAL_CANCELLED;
  if (error != nullptr && !erroneous) return QMX_STATUS_INVALID_ARGUMENT;

  if (erroneous) {
    if (error == nullptr || error->code.empty() || error->message.empty()) return QMX_STATUS_INVALID_ARGUMENT;
    if (is_terminal(trial->status)) {
      const bool repeat = trial->status == s && trial->error_code == error->code &&
                          trial->error_message == error->message && trial->error_retryable == error->retryable;
      return repeat ? QMX_STATUS_OK : QMX_STATUS_INVALID_ARGUMENT;
    }
    // Tested after the repeat check, so a repeat still succeeds once the counter is used up.
    if (event_sequence_ == kInt64Max) return QMX_STATUS_INTERNAL_ERROR;
    // Copied before the trial is touched: if an allocation throws here, the trial is still running
    // and unchanged.
    std::string code = error->code;
    std::string message = error->message;
    trial->status = s;
    trial->error_code = std::move(code);
    trial->error_message = std::move(message);
    trial->error_retryable = error->retryable;
    trial->has_error = true;
  } else {
    if (is_terminal(trial->status)) {
      if (trial->status != s) return QMX_STATUS_INVALID_ARGUMENT;
      // Also accepts a caller confirming a prune that tell_intermediate has already recorded.
      if (s == QMX_TRIAL_PRUNED) return QMX_STATUS_OK;
      // NaN never equals, so a stored value is repeated only by that same value.
      return (trial->has_value && trial->value == value) ? QMX_STATUS_OK : QMX_STATUS_INVALID_ARGUMENT;
    }
    if (event_sequence_ == kInt64Max) return QMX_STATUS_INTERNAL_ERROR;
    trial->status = s;
    if (s == QMX_TRIAL_COMPLETED) {
      trial->value = value;
      trial->has_value = true;
    }
  }
  finish(*trial);
  return QMX_STATUS_OK;
}

qmx_status_t Optimizer::tell_intermediate(int64_t id, int32_t step, double value, int32_t* prune) {
  if (prune != nullptr) *prune = 0;
  Trial* trial = find(id);
  if (step < 0 || trial == nullptr || !std::isfinite(value)) return QMX_STATUS_INVALID_ARGUMENT;
  if (trial->status == QMX_TRIAL_PRUNED) {
    // Only the repeat of the report that made the pruner stop the trial is answered 0.
    const bool repeat = trial->pruned_by_pruner && !trial->intermediate.empty() &&
                        trial->intermediate.back().step == step && trial->intermediate.back().value == value;
    if (!repeat) return QMX_STATUS_INVALID_ARGUMENT;
    if (prune != nullptr) *prune = 1;
    return QMX_STATUS_OK;
  }
  if (trial->status != QMX_TRIAL_RUNNING) return QMX_STATUS_INVALID_ARGUMENT;
  if (!trial->intermediate.empty()) {
    const IntermediateReport& last = trial->intermediate.back();
    if (step < last.step) return QMX_STATUS_INVALID_ARGUMENT;
    // Steps must increase, except that the last report may be repeated with the same value; the
    // repeat is not stored and the pruner is not asked again.
    if (step == last.step) return value == last.value ? QMX_STATUS_OK : QMX_STATUS_INVALID_ARGUMENT;
  }
  // One call can use two sequence numbers, one for the report and one for finish when the trial is
  // pruned.
  if (event_sequence_ > kInt64Max - 2) return QMX_STATUS_INTERNAL_ERROR;

  // Stored before the pruner runs, so that should_prune sees the trial with this report included.
  // If anything below throws, the report is taken back and can be sent again.
  trial->intermediate.push_back({step, value});
  bool prune_now = false;
  try {
    trial->intermediate_sequence.push_back(event_sequence_);
    if (pruner_) prune_now = pruner_->should_prune(*trial, step, value, trials_, direction_);
  } catch (...) {
    trial->intermediate.pop_back();
    // The sequence list is longer only if its own push_back succeeded, so this removes the entry
    // when the pruner threw and nothing when the push_back did. Both lists stay equally long.
    if (trial->intermediate_sequence.size() > trial->intermediate.size()) trial->intermediate_sequence.pop_back();
    throw;
  }
  ++event_sequence_;
  trial->rung = step;
  if (prune_now) {
    trial->status = QMX_TRIAL_PRUNED;
    trial->pruned_by_pruner = true;
    finish(*trial);
    if (prune != nullptr) *prune = 1;
  }
  return QMX_STATUS_OK;
}

// Pruned trials do not count, whatever they reported. Without a completed trial the result is null
// and *value is left untouched.
const Trial* Optimizer::best(double* value) const {
  const Trial* best = nullptr;
  for (const auto& t : trials_) {
    if (t->status != QMX_TRIAL_COMPLETED || !t->has_value) continue;
    if (best == nullptr || better(t->value, best->value)) best = t.get();
  }
  if (best != nullptr && value != nullptr) *value = best->value;
  return best;
}

// as_const selects the const overload; without it this function would call itself.
Trial* Optimizer::best(double* value) { return const_cast<Trial*>(std::as_const(*this).best(value)); }

// Takes the list by value because accept_fixed_value may snap entries onto the grid. It is queued
// only after every entry passes, so a refused list leaves the queue as it was.
qmx_status_t Optimizer::enqueue(FixedValues pairs) {
  if (!allow_enqueue()) return QMX_STATUS_UNSUPPORTED;
  std::unordered_set<std::string_view> seen;
  seen.reserve(pairs.size());
  for (auto& [name, value] : pairs) {
    // NaN has to be stopped here: it compares false with both bounds, so a float without a step
    // would accept it.
    if (!seen.insert(name).second || !std::isfinite(value)) return QMX_STATUS_INVALID_ARGUMENT;
    const int64_t index = param_index(name);
    if (index < 0) return QMX_STATUS_INVALID_ARGUMENT;
    if (!accept_fixed_value(space_.params[static_cast<size_t>(index)], value)) return QMX_STATUS_INVALID_ARGUMENT;
  }
  enqueue_queue_.push_back(std::move(pairs));
  return QMX_STATUS_OK;
}

Trial* Optimizer::find(int64_t id) noexcept {
  // Ids are handed out in ask order, so trial i normally carries id i.
  if (id >= 0 && static_cast<uint64_t>(id) < trials_.size() && trials_[static_cast<size_t>(id)]->id == id) {
    return trials_[static_cast<size_t>(id)].get();
  }
  for (const auto& t : trials_) {
    if (t->id == id) return t.get();
  }
  return nullptr;
}

const Trial* Optimizer::find(int64_t id) const noexcept { return const_cast<Optimizer*>(this)->find(id); }

int32_t Optimizer::resolved_in_range(int64_t first_id, int64_t count) const noexcept {
  int32_t resolved = 0;
  for (const auto& t : trials_) {
    // Covers ids first_id to first_id + count - 1, so 10 and 5 mean 10 to 14. Comparing the
    // difference avoids overflow in first_id + count.
    if (t->id >= first_id && t->id - first_id < count && t->status != QMX_TRIAL_RUNNING) ++resolved;
  }
  return resolved;
}

std::unique_ptr<Optimizer> make_optimizer(const SearchSpace& space, const qmx_optimizer_options_t& options,
                                          qmx_status_t* status, std::string* message) {
  qmx_status_t local = QMX_STATUS_OK;
  // Bound to the caller's status when given, so each early return below has already reported its
  // code.
  qmx_status_t& st = status != nullptr ? *status : local;
  if (message != nullptr) message->clear();
  st = validate_optimizer_options(options, message);
  if (st != QMX_STATUS_OK) return nullptr;
  st = space.validate(options.sampler, message);
  if (st != QMX_STATUS_OK) return nullptr;
  if (options.sampler == QMX_SAMPLER_LHS) {
    st = check_lhs_strata(space, options, message);
    if (st != QMX_STATUS_OK) return nullptr;
  }
  // Built only to learn whether the options give a valid pruner, then dropped; the Optimizer
  // constructor makes its own and has no way to return a status.
  make_pruner(options, &st);
  if (st != QMX_STATUS_OK) return nullptr;
  // The table is indexed without a range check, so this must stay after the validation above.
  return kSamplerFactories[options.sampler](space, options);
}

}  // namespace qmx::core::opt
