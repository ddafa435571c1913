// Proof that a restored optimizer state is one the optimizer could have produced: trials
// that fit the space and their life cycle, every event number used once, PSO bests that the
// swarm update leaves behind.
#include <algorithm>
#include <cmath>
#include <limits>

#include "optimizer/checkpoint.hpp"

namespace qmx::core::opt {

namespace {

// True for infinities as well, so entry_fits rejects values that are not finite before it asks.
bool integral(double v) noexcept { return v == std::trunc(v); }

// `name` is `base` + "#" + the decimal index, without building the text.
bool is_tuple_entry(const std::string& name, const std::string& base, int64_t index) noexcept {
  // Digits are collected from the lowest up, and the do loop makes index 0 yield one digit. For
  // base "x" and index 12 the array holds '2', '1', and the name must have 1 + 1 + 2 = 4
  // characters: "x#12".
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + index % 10);
    index /= 10;
  } while (index > 0);
  // The length is compared first, which keeps the later reads of `name` within its bounds.
  if (name.size() != base.size() + 1 + static_cast<size_t>(n) || name.compare(0, base.size(), base) != 0 ||
      name[base.size()] != '#') {
    return false;
  }
  for (int i = 0; i < n; ++i) {
    if (name[base.size() + 1 + static_cast<size_t>(i)] != digits[n - 1 - i]) return false;
  }
  return true;
}

bool entry_fits(const ParamSpec& spec, const TrialParam& p) noexcept {
  if (!std::isfinite(p.value)) return false;
  if (is_choice_kind(spec.kind)) {
    // Index, value and label are three views of one choice and must agree exactly with the spec.
    // The index is tested against both lists before either is read.
    const int32_t i = p.category_index;
    return i >= 0 && static_cast<size_t>(i) < spec.values.size() && static_cast<size_t>(i) < spec.labels.size() &&
           p.value == spec.values[static_cast<size_t>(i)] && p.label == spec.labels[static_cast<size_t>(i)];
  }
  const bool whole = spec.kind == QMX_PARAM_SORTED_TUPLE ? spec.tuple_integer : spec.integer;
  // A numeric entry has no category, shown by index -1 and an empty label. Both ends of the range
  // are allowed.
  return p.category_index == -1 && p.label.empty() && spec.low <= p.value && p.value <= spec.high &&
         (!whole || integral(p.value));
}

// The error fields and sequence numbers that a trial's status allows.
bool status_consistent(const Trial& t) noexcept {
  // A value is present exactly when the trial completed. Statuses of 5 and above are refused here,
  // so the default case below need not deal with them.
  if (t.status >= 5 || t.has_value != (t.status == QMX_TRIAL_COMPLETED)) return false;
  switch (t.status) {
    case QMX_TRIAL_FAILED:
    case QMX_TRIAL_CANCELLED:
      // A trial that ended in an error needs a code, a message and a terminal event after its ask.
      // error_retryable may be either.
      return t.has_error && valid_error_code(t.error_code) && !t.error_message.empty() && t.value == 0.0 &&
             t.terminal_sequence >= 0 && t.terminal_sequence > t.ask_sequence && !t.pruned_by_pruner;
    case QMX_TRIAL_COMPLETED:
      if (!std::isfinite(t.value)) return false;
      break;
    default:  // running, pruned
      if (t.value != 0.0) return false;
      break;
  }
  // Only running, completed and pruned trials get here, and none of them may carry any trace of an
  // error.
  if (t.has_error || !t.error_code.empty() || !t.error_message.empty() || t.error_retryable) return false;
  if (t.status == QMX_TRIAL_RUNNING) return t.terminal_sequence < 0 && !t.pruned_by_pruner;
  // The pruner flag is accepted only on a pruned trial with at least one report.
  return t.terminal_sequence >= 0 && t.ask_sequence < t.terminal_sequence &&
         (!t.pruned_by_pruner || (t.status == QMX_TRIAL_PRUNED && !t.intermediate.empty()));
}

}  // namespace

bool valid_error_code(std::string_view code) noexcept {
  // The size test comes first so that code[0] exists. "OOM_1" passes; "E" is too short, and "oom"
  // and "1X" start with the wrong character.
  if (code.size() < 2 || code.size() > 64 || code[0] < 'A' || code[0] > 'Z') return false;
  return std::all_of(code.begin(), code.end(),
                     [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; });
}

bool pso_score_state_valid(const std::vector<std::vector<double>>& positions, const std::vector<double>& scores,
                           const std::vector<std::vector<double>>& personal_best,
                           const std::vector<double>& global_best, double global_best_score, bool has_global_best,
                           bool started, int64_t generation_start, int32_t direction) {
  if (direction != QMX_OPT_DIRECTION_MINIMIZE && direction != QMX_OPT_DIRECTION_MAXIMIZE) return false;
  const bool maximize = direction == QMX_OPT_DIRECTION_MAXIMIZE;
  // The score of a particle that has none yet: positive infinity when minimizing, negative when
  // maximizing, so that any finite score beats it. The infinity of the other sign is refused
  // below.
  const double worst = maximize ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (scores.empty()) return !has_global_best && global_best_score == 0.0;
  for (double s : scores) {
    if (std::isnan(s) || !(std::isfinite(s) || s == worst)) return false;
  }
  if (!has_global_best) {
    // Before the first update the swarm has no best: every score is the worst, the personal
    // bests are the starting positions and the global best the centre.
    if (global_best_score != 0.0 || std::any_of(scores.begin(), scores.end(), [&](double s) { return s != worst; })) {
      return false;
    }
    if (!started) return true;
    return generation_start == 0 && personal_best == positions &&
           std::all_of(global_best.begin(), global_best.end(), [](double g) { return g == 0.5; });
  }
  // The size test keeps personal_best[i] in range in the loop below.
  if (!started || generation_start < 1 || personal_best.size() != scores.size()) return false;
  if (!(std::isfinite(global_best_score) || global_best_score == worst)) return false;
  const double best =
      maximize ? *std::max_element(scores.begin(), scores.end()) : *std::min_element(scores.begin(), scores.end());
  if (global_best_score != best) return false;
  // The global best must be the position of a particle that holds the best score. Minimizing with
  // scores 3.0, 1.5 and infinity, the best is 1.5 and global_best must equal personal_best[1]. On
  // a tie, any of the tied particles will do.
  for (size_t i = 0; i < scores.size(); ++i) {
    if (scores[i] == best && personal_best[i] == global_best) return true;
  }
  return false;
}

bool OptimizerCheckpointAccess::trial_shape_valid(const Optimizer& optimizer, const Trial& t,
                                                  std::vector<int64_t>& sequences) {
  const SearchSpace& space = optimizer.space_;
  // The walk over the parameters below indexes t.params by `e` without a bound of its own and
  // relies on this count.
  if (t.params.size() != optimizer.expanded_entries_ || t.ask_sequence < 0) return false;
  if (!std::isfinite(t.duration) || t.duration < 0.0 || t.rung < 0 ||
      t.intermediate_sequence.size() != t.intermediate.size()) {
    return false;
  }

  // The stored activity is what the conditions imply for the stored labels.
  if (optimizer.has_conditions_) {
    // The conditions are applied to a copy with every entry active, so the stored flags cannot
    // influence the result they are compared with.
    Trial fresh;
    fresh.params = t.params;
    for (auto& entry : fresh.params) entry.second.active = true;
    optimizer.apply_conditions(fresh);
    for (size_t e = 0; e < t.params.size(); ++e) {
      if (fresh.params[e].second.active != t.params[e].second.active) return false;
    }
  } else if (std::any_of(t.params.begin(), t.params.end(), [](const auto& e) { return !e.second.active; })) {
    return false;
  }

  // `e` runs over entries, not parameters. A tuple "t" of length 3 uses up "t#0", "t#1" and "t#2",
  // and any other parameter uses one entry.
  size_t e = 0;
  for (const ParamSpec& spec : space.params) {
    if (spec.kind == QMX_PARAM_SORTED_TUPLE) {
      for (int64_t i = 0; i < spec.tuple_length; ++i, ++e) {
        if (!is_tuple_entry(t.params[e].first, spec.name, i) || !entry_fits(spec, t.params[e].second)) return false;
      }
    } else {
      if (t.params[e].first != spec.name || !entry_fits(spec, t.params[e].second)) return false;
      ++e;
    }
  }
  if (!optimizer.constraints_ok(t) || !status_consistent(t)) return false;

  // Event numbers: ask, then each report (steps rising), then the terminal event.
  sequences.push_back(t.ask_sequence);
  // Starting at -1 lets the first report be step 0. With ask 4, reports 5 and 9 and terminal 12,
  // the trial adds 4, 5, 9 and 12; the gaps must be filled by other trials' events. A running
  // trial has a negative terminal number, so its reports have no upper bound.
  int64_t previous_step = -1;
  int64_t previous_sequence = t.ask_sequence;
  for (size_t i = 0; i < t.intermediate.size(); ++i) {
    const int64_t sequence = t.intermediate_sequence[i];
    if (t.intermediate[i].step <= previous_step || !std::isfinite(t.intermediate[i].value) ||
        sequence <= previous_sequence || (t.terminal_sequence >= 0 && sequence >= t.terminal_sequence)) {
      return false;
    }
    sequences.push_back(sequence);
    previous_step = t.intermediate[i].step;
    previous_sequence = sequence;
  }
  if (t.status != QMX_TRIAL_RUNNING) sequences.push_back(t.terminal_sequence);
  return true;
}

bool OptimizerCheckpointAccess::validate_base_state(const Optimizer& optimizer) {
  const auto& trials = optimizer.trials_;
  // Ids are handed out without gaps, so the next id equals the number of trials, and without
  // trials there can be no events.
  if (optimizer.rng_.kind != 0 || optimizer.next_trial_id_ < 0 || optimizer.event_sequence_ < 0 ||
      static_cast<uint64_t>(optimizer.next_trial_id_) != trials.size() ||
      (trials.empty() && optimizer.event_sequence_ != 0)) {
    return false;
  }
  std::vector<int64_t> sequences;
  for (size_t i = 0; i < trials.size(); ++i) {
    // A trial's id must equal its position. The call also appends the trial's event numbers to
    // `sequences`, which is left incomplete if a check fails.
    if (trials[i]->id != static_cast<int64_t>(i) || !trial_shape_valid(optimizer, *trials[i], sequences)) return false;
  }
  // Every event number from 0 to event_sequence - 1 is used exactly once.
  if (sequences.size() != static_cast<uint64_t>(optimizer.event_sequence_)) return false;
  // The count already matches, so numbers that are in range and free of repeats must cover the
  // whole range. 0, 2, 1 passes; 0, 2, 2 fails at the second 2.
  std::vector<bool> used(sequences.size(), false);
  for (int64_t s : sequences) {
    if (s < 0 || static_cast<uint64_t>(s) >= used.size() || used[static_cast<size_t>(s)]) return false;
    used[static_cast<size_t>(s)] = true;
  }
  return true;
}

}  // namespace qmx::core::opt
