// The ask-and-tell optimizer. The base class samples at random; each sampler is a subclass
// that changes how a trial is filled through the virtual hooks below. The optimizer takes no
// context: it reports by status, and by a message string where one is asked for.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "optimizer/pruner.hpp"
#include "optimizer/search_space.hpp"
#include "optimizer/trial.hpp"
#include "rng/engine.hpp"
#include "virazo/optimizer.h"

namespace qmx::core::opt {

using Clock = std::chrono::steady_clock;

// Caller-fixed values of one trial: (parameter name, value) pairs; a categorical or ordinal
// value is a choice index.
using FixedValues = std::vector<std::pair<std::string, double>>;

// The largest double below 1: where unit positions at or above 1 are clamped.
inline constexpr double kBelowOne = 0x1.fffffffffffffp-1;

// u clamped into [0, 1): NaN and negatives become 0, 1 and above kBelowOne.
double clamp_unit(double u) noexcept;

// How far a computed grid point may stray from an exact one: 16 ulps of the largest of the
// operands and the domain's low, high and step, at most a quarter step.
double grid_value_tolerance(const ParamSpec& spec, double a, double b) noexcept;

// The last index k of the grid low + step * k that does not pass high (within tolerance);
// for step > 0.
double grid_max_index(const ParamSpec& spec) noexcept;

// Reads and restores the private state for the checkpoint format.
class OptimizerCheckpointAccess;

class Optimizer {
 public:
  // Copies the space (which must have passed SearchSpace::validate) and the options.
  Optimizer(const SearchSpace& space, const qmx_optimizer_options_t& options);
  virtual ~Optimizer();
  Optimizer(const Optimizer&) = delete;
  Optimizer& operator=(const Optimizer&) = delete;

  // 0 with a new running trial; 1 when the sampler cannot fill one, 2 for a null output, 17
  // once the time budget is used up, 255 when a counter is at its limit.
  qmx_status_t ask(Trial** out);
  // Up to n asks into out[0..n); `*count` (zeroed by the caller) counts the trials handed out.
  // Stops without error at the time budget or a generation boundary once a trial was asked.
  qmx_status_t ask_batch(int32_t n, Trial** out, int32_t* count);
  // The terminal outcome of a trial: completed (with a finite value) or pruned, or failed or
  // cancelled with an error. Repeating the same terminal report answers 0; any other report
  // on a finished trial 1. A refused report changes nothing.
  qmx_status_t tell_result(int64_t id, int32_t status, double value, const TrialError* error);
  // An intermediate score at `step` (ascending per trial); `*prune` (when given) tells whether
  // the pruner stopped the trial.
  qmx_status_t tell_intermediate(int64_t id, int32_t step, double value, int32_t* prune);
  // The first completed trial with the best value, or null.
  const Trial* best(double* value = nullptr) const;
  Trial* best(double* value = nullptr);
  // a is strictly better than b under the optimizer's direction.
  bool better(double a, double b) const noexcept {
    return direction_ == QMX_OPT_DIRECTION_MAXIMIZE ? a > b : a < b;
  }
  // Queues caller-fixed values for a later ask, after checking (and snapping floating grid
  // values) against the space; 10 when the sampler takes no fixed trials.
  qmx_status_t enqueue(FixedValues pairs);
  const Trial* find(int64_t id) const noexcept;
  Trial* find(int64_t id) noexcept;
  // Trials with ids in [first_id, first_id + count) that are no longer running.
  int32_t resolved_in_range(int64_t first_id, int64_t count) const noexcept;
  // Whether `other` has the same space and stored options (the seed included), compared in
  // their checkpoint encoding; 10 when either cannot be encoded.
  qmx_status_t configuration_matches(const Optimizer& other, bool& match) const;

  // Trial filling.
  static double numeric_from_unit(const ParamSpec& spec, double u);
  // The inverse of numeric_from_unit, clamped to [0, 1].
  static double unit_from_numeric(const ParamSpec& spec, double x);
  double sample_numeric(const ParamSpec& spec) { return numeric_from_unit(spec, next_uniform()); }
  // Appends the parameter with the fixed value x (a choice index for kinds 4 and 5).
  static void set_trial_value(Trial& trial, const ParamSpec& spec, double x);
  // The random sampler: fills the trial (fixed values win), applies the conditions and retries
  // up to 200 times until the hard constraints hold. False when every attempt failed.
  virtual bool sample(Trial& trial, const FixedValues* fixed);
  // Fills the trial from a unit-cube point (one coordinate per parameter, space order); hard
  // constraints are not tested.
  void decode_candidate(const std::vector<double>& candidate, Trial& trial, const FixedValues* fixed);
  // Clears `active` of the entries of parameters that their conditions switch off.
  void apply_conditions(Trial& trial) const;
  // The trial meets every hard constraint.
  bool constraints_ok(const Trial& trial) const;
  // The trial's first entry called `name` is active and, for a non-empty label, has it.
  bool ref_present(const Trial& trial, const std::string& name, const std::string& label) const;

  const SearchSpace& space() const noexcept { return space_; }
  const qmx_optimizer_options_t& options() const noexcept { return options_; }
  int32_t direction() const noexcept { return direction_; }
  const TrialList& trials() const noexcept { return trials_; }
  int64_t next_trial_id() const noexcept { return next_trial_id_; }
  int64_t event_sequence() const noexcept { return event_sequence_; }
  const Pruner* pruner() const noexcept { return pruner_.get(); }
  size_t queued_lists() const noexcept { return enqueue_queue_.size(); }

 protected:
  // Sampler hooks. The base sampler asks them per parameter and draws at random when they
  // decline (return false).
  virtual bool override_numeric(const ParamSpec& spec, double* out);
  virtual bool override_categorical(const ParamSpec& spec, int* out);
  virtual bool allow_enqueue() const;
  // True when asking for `trial_id` would start a generation the sampler cannot start yet.
  virtual bool at_generation_boundary(int64_t trial_id) const;
  // The clock of the time budget.
  virtual Clock::time_point now() const;

  double next_uniform() noexcept { return qmx_rng_next_double(&rng_); }
  double next_normal() noexcept { return qmx_rng_next_normal(&rng_); }
  // Index of the parameter named `name` in the space, or -1.
  int64_t param_index(std::string_view name) const noexcept;

  // The saved state, in checkpoint order. space_ never changes after construction: the
  // lookups below are derived from it.
  SearchSpace space_;
  qmx_optimizer_options_t options_;
  int32_t direction_ = QMX_OPT_DIRECTION_MINIMIZE;
  qmx_rng_engine rng_{};
  Clock::time_point created_at_;
  std::unique_ptr<Pruner> pruner_;
  TrialList trials_;
  std::deque<FixedValues> enqueue_queue_;
  int64_t next_trial_id_ = 0;
  int64_t event_sequence_ = 0;

 private:
  friend class OptimizerCheckpointAccess;

  // Terminal bookkeeping shared by tell_result and the pruner.
  void finish(Trial& trial);
  // The first fixed value of each parameter (null where none), by space index.
  std::vector<const double*> fixed_by_param(const FixedValues* fixed) const;
  void append_sorted_tuple(Trial& trial, const ParamSpec& spec);

  // What numeric_from_unit needs of a parameter beyond u, computed once per parameter.
  struct UnitScale {
    double grid_max = 0.0;  // grid_max_index for grids
    double log_low = 0.0;   // log(low) and log(high) for log scales
    double log_high = 0.0;
  };
  static UnitScale unit_scale(const ParamSpec& spec);
  static double from_unit(const ParamSpec& spec, const UnitScale& scale, double u);

  // Derived from the space at construction; names point into space_, which never changes.
  std::unordered_map<std::string_view, int64_t> param_index_;
  std::vector<UnitScale> unit_scales_;
  size_t expanded_entries_ = 0;  // trial entries of a full configuration
  std::vector<int64_t> parent_index_;  // -1 unconditional, -2 parent absent from the space
  bool has_conditions_ = false;
};

// The optimizer the options ask for over `space`, or null with the failing step's status
// (and message, when asked): the option checks, the space's validation for the sampler, the
// LHS strata limit, the pruner, then the sampler.
std::unique_ptr<Optimizer> make_optimizer(const SearchSpace& space, const qmx_optimizer_options_t& options,
                                          qmx_status_t* status = nullptr, std::string* message = nullptr);

}  // namespace qmx::core::opt
