// Filling a trial: the unit mappings and grids, fixed values, the random sampler, the
// decoding of unit-cube candidates, conditions and hard constraints.
#include <algorithm>
#include <cmath>
#include <limits>

#include "optimizer/optimizer.hpp"

namespace qmx::core::opt {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// Bounds the redraws in sample, so a space whose constraints can hardly be met ends in failure and
// not in an endless loop.
constexpr int kMaxAttempts = 200;

// The larger gap to the neighbouring doubles; infinite for a value that is not finite.
double ulp(double x) noexcept {
  if (!std::isfinite(x)) return kInf;
  // The two gaps differ at powers of two: next to 1.0 it is 2^-52 above and 2^-53 below.
  return std::max(std::fabs(x - std::nextafter(x, -kInf)), std::fabs(std::nextafter(x, kInf) - x));
}

// Appends choice i (0 <= i) of a categorical or ordinal parameter: its label and value where
// they exist, else an empty label and `missing_value`.
void append_choice(Trial& trial, const ParamSpec& spec, int64_t i, double missing_value) {
  TrialParam entry;
  entry.category_index = static_cast<int32_t>(i);
  const auto k = static_cast<size_t>(i);
  if (k < spec.labels.size()) entry.label = spec.labels[k];
  entry.value = k < spec.values.size() ? spec.values[k] : missing_value;
  trial.params.emplace_back(spec.name, std::move(entry));
}

void append_numeric(Trial& trial, std::string name, double value) {
  TrialParam entry;
  entry.value = value;
  trial.params.emplace_back(std::move(name), std::move(entry));
}

}  // namespace

double clamp_unit(double u) noexcept {
  // Negated so that NaN, which fails every comparison, ends at 0.
  if (!(u >= 0)) return 0.0;  // negatives and NaN
  return u >= 1.0 ? kBelowOne : u;
}

double grid_value_tolerance(const ParamSpec& spec, double a, double b) noexcept {
  // Sixteen times the coarsest spacing among the numbers involved absorbs rounding in low + step *
  // k. The cap of a quarter step keeps the tolerance from reaching a neighbouring grid point, also
  // when one of the gaps is infinite.
  const double m = std::max({ulp(a), ulp(b), ulp(spec.low), ulp(spec.high), ulp(spec.step)});
  return std::min(16.0 * m, 0.25 * std::fabs(spec.step));
}

double grid_max_index(const ParamSpec& spec) noexcept {
  // Rounding the quotient up first keeps an exact grid end such as 0.3 / 0.1 from losing a point.
  double d = std::floor(std::nextafter((spec.high - spec.low) / spec.step, kInf));
  // A quotient that overflowed, is NaN or is negative leaves a grid of the single point low.
  if (!std::isfinite(d) || d < 0) return 0.0;
  const double top = spec.low + spec.step * d;
  // Rounding the quotient up may have gone one point too far, which this takes back. For 0 to 0.3
  // by 0.1, d is 3 and top is 0.30000000000000004; the excess is within the tolerance, so 3 stays
  // and the grid has four points.
  if (top > spec.high + grid_value_tolerance(spec, spec.high, top) && d > 0) d -= 1.0;
  const double e = d + 1.0;
  const double c = spec.low + spec.step * e;
  // Also takes in the next point if it exceeds high by rounding alone.
  return (std::isfinite(c) && c <= spec.high + grid_value_tolerance(spec, spec.high, c)) ? e : d;
}

// Computes once what from_unit would otherwise derive on every draw. The conditions must stay the
// same as the branches there, since each branch reads the fields set under its own condition.
Optimizer::UnitScale Optimizer::unit_scale(const ParamSpec& spec) {
  UnitScale scale;
  if (spec.step > 0 && !spec.log) scale.grid_max = grid_max_index(spec);
  if (spec.log && spec.low > 0 && spec.high > 0) {
    scale.log_low = std::log(spec.low);
    scale.log_high = std::log(spec.high);
  }
  return scale;
}

double Optimizer::from_unit(const ParamSpec& spec, const UnitScale& scale, double u) {
  u = clamp_unit(u);
  if (spec.step > 0 && !spec.log) {
    const double n = scale.grid_max;
    // Gives all n + 1 grid points an equal share of the unit range: with n = 3, u = 0.6 yields
    // floor(2.4) = 2. The minimum guards against the product rounding up to n + 1.
    const double k = std::min(n, std::floor(u * (n + 1.0)));
    double v = spec.low + spec.step * k;
    // Brings a last point such as 0.30000000000000004 back to the stated bound 0.3.
    if (v > spec.high && v <= spec.high + grid_value_tolerance(spec, spec.high, v)) v = spec.high;
    return v;
  }
  if (spec.log && spec.low > 0 && spec.high > 0) {
    // Interpolates between the logarithms, so equal ratios get equal shares: from 1 to 100, u =
    // 0.5 gives 10 up to rounding.
    const double v = std::exp(scale.log_low + u * (scale.log_high - scale.log_low));
    return spec.integer ? std::round(v) : v;
  }
  // The added 1 gives high as wide a share as the other integers: from 1 to 3, u = 0.9 gives
  // floor(3.7) = 3.
  if (spec.integer) return std::min(spec.high, std::floor(spec.low + u * (spec.high - spec.low + 1.0)));
  return spec.low + u * (spec.high - spec.low);
}

double Optimizer::numeric_from_unit(const ParamSpec& spec, double u) { return from_unit(spec, unit_scale(spec), u); }

double Optimizer::unit_from_numeric(const ParamSpec& spec, double x) {
  // A range of one value would make the divisions below divide by zero.
  if (!(spec.high > spec.low)) return 0.0;
  double r;
  if (spec.log && spec.low > 0 && spec.high > 0 && x > 0) {
    const double lo = std::log(spec.low);
    r = (std::log(x) - lo) / (std::log(spec.high) - lo);
  } else {
    r = (x - spec.low) / (spec.high - spec.low);
  }
  // Also sends NaN to 0. The upper end differs from clamp_unit: a result of exactly 1 is allowed
  // here.
  if (!(r > 0)) return 0.0;
  return r > 1.0 ? 1.0 : r;
}

void Optimizer::set_trial_value(Trial& trial, const ParamSpec& spec, double x) {
  // For a choice, x is its index and not its value: 1.6 selects index 2, a negative index becomes
  // 0 and one past the end becomes the last.
  if (is_choice_kind(spec.kind)) {
    // The 32-bit narrowing wraps like the C conversion it mirrors.
    auto i = static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(std::llround(x))));
    if (i < 0) i = 0;
    const auto n = static_cast<int64_t>(std::max(spec.labels.size(), spec.values.size()));
    if (n >= 1 && i >= n) i = n - 1;
    append_choice(trial, spec, i, static_cast<double>(i));
    return;
  }
  append_numeric(trial, spec.name, x);
}

void Optimizer::append_sorted_tuple(Trial& trial, const ParamSpec& spec) {
  // The maximum keeps a negative length from turning into a huge size.
  std::vector<double> values(static_cast<size_t>(std::max(spec.tuple_length, 0)));
  for (double& v : values) {
    const double u = next_uniform();
    // The clamp guards the rounding of low + u * (high - low + 1) up to high + 1 near 2^52.
    v = spec.tuple_integer ? std::min(spec.high, std::floor(spec.low + u * (spec.high - spec.low + 1.0)))
                           : spec.low + u * (spec.high - spec.low);
  }
  // Sorting before naming is what puts the entries in order: draws of 7, 2, 5 become name#0 = 2,
  // name#1 = 5 and name#2 = 7.
  std::sort(values.begin(), values.end());
  for (size_t i = 0; i < values.size(); ++i) {
    append_numeric(trial, tuple_entry_name(spec.name, static_cast<int64_t>(i)), values[i]);
  }
}

// Returns either nothing or one slot per parameter, so callers test for empty before indexing. The
// pointers lead into the caller's list, which has to outlive the result.
std::vector<const double*> Optimizer::fixed_by_param(const FixedValues* fixed) const {
  std::vector<const double*> out;
  if (fixed == nullptr) return out;
  out.assign(space_.params.size(), nullptr);
  for (const auto& [name, value] : *fixed) {
    const int64_t index = param_index(name);
    // Names that are not in the space are ignored, and the first of several values for one name
    // wins.
    if (index >= 0 && out[static_cast<size_t>(index)] == nullptr) out[static_cast<size_t>(index)] = &value;
  }
  return out;
}

// Rejection sampling: every attempt redraws the whole trial, conditions included, until the
// constraints hold. After a false result the trial still contains the last rejected draw.
bool Optimizer::sample(Trial& trial, const FixedValues* fixed) {
  const std::vector<const double*> fixed_values = fixed_by_param(fixed);
  trial.params.reserve(expanded_entries_);
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    trial.params.clear();
    for (size_t j = 0; j < space_.params.size(); ++j) {
      const ParamSpec& spec = space_.params[j];
      if (spec.kind == QMX_PARAM_SORTED_TUPLE) {
        append_sorted_tuple(trial, spec);
      } else if (!fixed_values.empty() && fixed_values[j] != nullptr) {
        set_trial_value(trial, spec, *fixed_values[j]);
      } else if (is_choice_kind(spec.kind)) {
        const auto n = static_cast<int64_t>(spec.kind == QMX_PARAM_CATEGORICAL ? spec.labels.size()
                                                                                : spec.values.size());
        int chosen = 0;
        int64_t i = 0;
        if (override_categorical(spec, &chosen)) {
          i = chosen;
        } else if (n > 0) {
          i = static_cast<int64_t>(std::floor(static_cast<double>(n) * next_uniform()));
        }
        // The lower bound is applied last, so a parameter without choices gives index 0 and not
        // -1.
        i = std::max<int64_t>(std::min(i, n - 1), 0);
        // A categorical choice without a value stands for its index; an ordinal one for 0.
        append_choice(trial, spec, i, spec.kind == QMX_PARAM_CATEGORICAL ? static_cast<double>(i) : 0.0);
      } else {
        double v = 0.0;
        if (!override_numeric(spec, &v)) v = from_unit(spec, unit_scales_[j], next_uniform());
        append_numeric(trial, spec.name, v);
      }
    }
    // Conditions need the labels of all entries, and the constraints then treat switched-off
    // entries as absent; hence this order.
    apply_conditions(trial);
    if (constraints_ok(trial)) return true;
  }
  return false;
}

// Makes a single pass, with no redraw and no test of the hard constraints, unlike sample. Sorted
// tuples do not read the candidate and are drawn at random.
void Optimizer::decode_candidate(const std::vector<double>& candidate, Trial& trial, const FixedValues* fixed) {
  const std::vector<const double*> fixed_values = fixed_by_param(fixed);
  trial.params.clear();
  trial.params.reserve(expanded_entries_);
  for (size_t j = 0; j < space_.params.size(); ++j) {
    const ParamSpec& spec = space_.params[j];
    if (!fixed_values.empty() && fixed_values[j] != nullptr) {
      set_trial_value(trial, spec, *fixed_values[j]);
      continue;
    }
    if (spec.kind == QMX_PARAM_SORTED_TUPLE) {
      append_sorted_tuple(trial, spec);
      continue;
    }
    // A candidate shorter than the space leaves the remaining parameters at the middle of their
    // range.
    const double u = clamp_unit(j < candidate.size() ? candidate[j] : 0.5);
    if (is_choice_kind(spec.kind)) {
      const auto n = static_cast<int64_t>(std::max(spec.labels.size(), spec.values.size()));
      auto i = static_cast<int64_t>(std::floor(static_cast<double>(n) * u));
      if (i >= n || n < 1) i = n - 1;
      i = std::max<int64_t>(i, 0);
      append_choice(trial, spec, i, static_cast<double>(i));
    } else {
      append_numeric(trial, spec.name, from_unit(spec, unit_scales_[j], u));
    }
  }
  apply_conditions(trial);
}

void Optimizer::apply_conditions(Trial& trial) const {
  if (!has_conditions_) return;
  const size_t n_params = space_.params.size();
  const size_t n_entries = trial.params.size();

  // Which parameter each entry belongs to (its name, or the part before '#' for a tuple
  // element), and each parameter's first entry under its exact name.
  std::vector<int64_t> owner(n_entries, -1);
  std::vector<int64_t> first_entry(n_params, -1);
  for (size_t e = 0; e < n_entries; ++e) {
    const std::string_view name = trial.params[e].first;
    int64_t index = param_index(name);
    // The exact name goes first, so a parameter whose own name contains '#' is not mistaken for a
    // tuple element.
    if (index >= 0) {
      if (first_entry[static_cast<size_t>(index)] < 0) first_entry[static_cast<size_t>(index)] = static_cast<int64_t>(e);
    } else if (const size_t hash = name.find('#'); hash != std::string_view::npos) {
      index = param_index(name.substr(0, hash));
    }
    owner[e] = index;
  }

  const auto label_test = [&](size_t i) {
    const ParamSpec& spec = space_.params[i];
    const int64_t entry = first_entry[static_cast<size_t>(parent_index_[i])];
    // Reached when the parent is a sorted tuple, which has entries name#0 and so on but none under
    // its plain name.
    if (entry < 0) return false;
    const std::string& label = trial.params[static_cast<size_t>(entry)].second.label;
    return std::find(spec.parent_labels.begin(), spec.parent_labels.end(), label) != spec.parent_labels.end();
  };

  // Activity follows the parent links. The walk is iterative (a chain may be as long as the
  // space) and memoized; a parameter still being decided counts as inactive, so a cycle ends
  // inactive.
  enum : unsigned char { kUnknown, kDeciding, kActive, kInactive };
  std::vector<unsigned char> state(n_params, kUnknown);
  std::vector<size_t> path;
  for (size_t start = 0; start < n_params; ++start) {
    // A parent index of -1 marks a parameter without a condition, which needs no decision.
    if (parent_index_[start] == -1 || state[start] != kUnknown) continue;
    path.clear();
    size_t node = start;
    bool parent_active = false;
    for (;;) {
      if (state[node] == kActive || state[node] == kInactive) {
        parent_active = state[node] == kActive;
        break;
      }
      if (state[node] == kDeciding) {
        parent_active = false;
        break;
      }
      const int64_t parent = parent_index_[node];
      if (parent == -1) {
        state[node] = kActive;
        parent_active = true;
        break;
      }
      // This marker makes the parameter inactive whatever the labels say, and its descendants with
      // it.
      if (parent == -2) {
        state[node] = kInactive;
        parent_active = false;
        break;
      }
      state[node] = kDeciding;
      path.push_back(node);
      node = static_cast<size_t>(parent);
    }
    // Decides from the topmost undecided ancestor back down to the start, so each parent is
    // settled before its child. If b depends on a and c on b, a label of a that fails b's test
    // also switches c off, whatever b's label is.
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
      const ParamSpec& spec = space_.params[*it];
      // With active_when_in false the test is reversed, and the child is active when the label is
      // not listed. An inactive parent switches it off in both cases.
      const bool active = parent_active && label_test(*it) == spec.active_when_in;
      state[*it] = active ? kActive : kInactive;
      parent_active = active;
    }
  }

  for (size_t e = 0; e < n_entries; ++e) {
    const int64_t index = owner[e];
    if (index >= 0 && parent_index_[static_cast<size_t>(index)] != -1 && state[static_cast<size_t>(index)] == kInactive) {
      // Flags are only ever cleared here; entries start out active.
      trial.params[e].second.active = false;
    }
  }
}

bool Optimizer::ref_present(const Trial& trial, const std::string& name, const std::string& label) const {
  const TrialParam* p = trial.find(name);
  // An inactive entry counts as absent, and an empty label accepts whichever choice was made.
  return p != nullptr && p->active && (label.empty() || p->label == label);
}

bool Optimizer::constraints_ok(const Trial& trial) const {
  for (const Constraint& c : space_.constraints) {
    const size_t n = std::min(c.params.size(), c.labels.size());
    const auto present = [&](size_t r) { return ref_present(trial, c.params[r], c.labels[r]); };
    switch (c.kind) {
      case QMX_CONSTRAINT_REQUIRES:
        if (n >= 2 && present(0) && !present(1)) return false;
        break;
      case QMX_CONSTRAINT_EXCLUDES:
        if (n >= 2 && present(0) && present(1)) return false;
        break;
      case QMX_CONSTRAINT_MUTEX: {
        if (n == 0) break;
        // Refuses only a trial where all references are present: of three, any two may still occur
        // together.
        bool all = true;
        for (size_t r = 0; r < n && all; ++r) all = present(r);
        if (all) return false;
        break;
      }
      // These were already applied by apply_conditions and never reject a trial.
      default:  // conditions
        break;
    }
  }
  return true;
}

}  // namespace qmx::core::opt
