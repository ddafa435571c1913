// Loading an optimizer checkpoint: the frame, the two hashed sections, the optimizer rebuilt
// through make_optimizer, then its stored state read over it and proven reachable.
#include <chrono>
#include <cmath>
#include <cstring>
#include <utility>

#include "core/fnv1a.hpp"
#include "optimizer/checkpoint.hpp"
#include "optimizer/checkpoint_codec.hpp"
#include "optimizer/cmaes_sampler.hpp"
#include "optimizer/ga_sampler.hpp"
#include "optimizer/gp_ei_sampler.hpp"
#include "optimizer/options.hpp"
#include "optimizer/pso_sampler.hpp"
#include "optimizer/sobol_sampler.hpp"

namespace qmx::core::opt {

namespace {

// Least encoded size of the elements whose counts are checked against the bytes left.
constexpr uint64_t kMinParamBytes = 40;
// A 4-byte kind and a 4-byte reference count, with no references. These minimums may understate an
// element's true size but must not exceed it, or a valid checkpoint would be refused at its count.
constexpr uint64_t kMinConstraintBytes = 8;
constexpr uint64_t kMinReferenceBytes = 8;
// A loose bound: read_trial consumes 76 bytes even for a trial without entries, reports or texts.
constexpr uint64_t kMinTrialBytes = 64;
// With both texts empty: name length 4, value 8, category index 4, label length 4 and active flag
// 1.
constexpr uint64_t kMinEntryBytes = 21;
constexpr uint64_t kMinReportBytes = 20;
constexpr uint64_t kMinQueuedListBytes = 4;
constexpr uint64_t kMinQueuedPairBytes = 12;
constexpr uint64_t kMinObservationBytes = 12;

// An empty vector passes, so callers test the length separately.
bool finite_vector(const std::vector<double>& v) noexcept {
  for (double x : v) {
    if (!std::isfinite(x)) return false;
  }
  return true;
}

// Shape and range in one test: exactly rows x cols, with each coordinate in the half-open unit
// interval, so 1.0 is refused.
bool finite_unit_matrix(const std::vector<std::vector<double>>& m, int64_t rows, int64_t cols) noexcept {
  if (static_cast<int64_t>(m.size()) != rows) return false;
  for (const auto& row : m) {
    if (static_cast<int64_t>(row.size()) != cols) return false;
    for (double x : row) {
      if (!(x >= 0.0 && x < 1.0)) return false;  // NaN fails too
    }
  }
  return true;
}

// A point seconds before `t_ns`: t - trunc(seconds * 1e9), refused when it leaves int64.
bool instant_before(int64_t t_ns, double seconds, int64_t& out) noexcept {
  // NaN and infinity are refused first, which lets the two range tests assume an ordinary number.
  if (!std::isfinite(seconds) || seconds < 0.0 || seconds > kCheckpointMaxSeconds) return false;
  const double ns = std::trunc(seconds * 1e9);
  // The bound is 2^63: converting a double that large to int64 would be undefined behaviour. The
  // seconds limit already keeps the product near 1e18 at most.
  if (!(ns < 9223372036854775808.0)) return false;
  // The builtin returns true on overflow, hence the negation. With t_ns = 5000000000 and 1.5
  // seconds, out becomes 3500000000.
  return !__builtin_sub_overflow(t_ns, static_cast<int64_t>(ns), &out);
}

// Reads the fields in stored order and checks only their encoding; whether kind, bounds and labels
// make sense is left to space.validate in decode.
bool parse_param(Reader& r, ParamSpec& p) {
  uint32_t labels = 0;
  uint32_t tuple_length = 0;
  if (!r.string(p.name) || !r.u32(p.kind) || !r.f64(p.low) || !r.f64(p.high) || !r.f64(p.step) || !r.flag(p.integer) ||
      !r.flag(p.log) || !r.u32(p.category_type) || !r.count(labels, 4)) {
    return false;
  }
  // The count was held against 4 bytes per label, the length prefix of an empty text, so this
  // resize is bounded by the bytes really present.
  p.labels.resize(labels);
  for (std::string& label : p.labels) {
    if (!r.string(label)) return false;
  }
  if (!read_double_vector(r, p.values) || !r.u32(tuple_length) || !r.flag(p.tuple_integer)) return false;
  p.tuple_length = static_cast<int32_t>(tuple_length);
  return true;
}

// Each reference is stored as a parameter name followed by a label, so params and labels stay
// parallel: index i in both belongs to one reference.
bool parse_constraint(Reader& r, Constraint& c) {
  int32_t kind = 0;
  uint32_t refs = 0;
  if (!r.i32(kind) || !r.count(refs, kMinReferenceBytes)) return false;
  // Stored as signed but held as unsigned; the cast keeps the bit pattern.
  c.kind = static_cast<uint32_t>(kind);
  c.params.resize(refs);
  c.labels.resize(refs);
  for (uint32_t i = 0; i < refs; ++i) {
    if (!r.string(c.params[i]) || !r.string(c.labels[i])) return false;
  }
  return true;
}

// The space bytes, with each child's condition links rebuilt from the conditions the way the
// builder records them: the first parent and kind of a child win.
bool parse_space(const unsigned char* bytes, uint64_t size, SearchSpace& space) {
  // A reader over this section alone keeps a wrong count from running into the options, and the
  // closing at_end refuses leftover bytes.
  Reader r(bytes, size);
  uint32_t n = 0;
  if (!r.count(n, kMinParamBytes) || n < 1) return false;
  space.params.resize(n);
  for (ParamSpec& p : space.params) {
    if (!parse_param(r, p)) return false;
  }
  if (!r.count(n, kMinConstraintBytes)) return false;
  space.constraints.resize(n);
  for (Constraint& c : space.constraints) {
    if (!parse_constraint(r, c)) return false;
  }
  // This runs after the parameters are all parsed because find needs their names. In a condition,
  // reference 0 names the child and reference 1 the parent with one of its labels.
  for (const Constraint& c : space.constraints) {
    if (!is_condition(c.kind) || c.params.size() != 2) continue;
    ParamSpec* child = space.find(c.params[0]);
    // A condition on an unknown child makes the whole space invalid, not just the link.
    if (child == nullptr) return false;
    const bool when_in = c.kind == QMX_CONDITION_ACTIVE_IF_IN;
    // Later conditions with the same parent and kind only add labels. If a child is tied to p by
    // labels a and b and then to q, it keeps parent p with labels a, b; the condition on q stays
    // in the constraints but sets no link.
    if (!child->parent.empty() && (child->parent != c.params[1] || child->active_when_in != when_in)) continue;
    child->parent = c.params[1];
    child->active_when_in = when_in;
    if (!c.labels[1].empty()) child->parent_labels.push_back(c.labels[1]);
  }
  return r.at_end();
}

// Reads 52 bytes whatever the section's length, so the caller must compare the length first, as
// decode does. Nine 32-bit fields and two 64-bit ones make 36 + 16 = 52.
bool parse_options(const unsigned char* bytes, qmx_optimizer_options_t& o) {
  qmx_optimizer_options_init(&o);
  Reader r(bytes, kOptionsBytes);
  return r.u32(o.sampler) && r.u32(o.pruner) && r.u32(o.direction) && r.u32(o.eval_mode) && r.u32(o.metric) &&
         r.u32(o.liar) && r.i32(o.n_startup_trials) && r.u64(o.seed) && r.f64(o.timeout_seconds) &&
         r.i32(o.max_resource) && r.i32(o.reduction_factor) && r.at_end();
}

// A hashed section: u64 FNV-1a of the bytes, u64 length, the bytes (pointed at by `bytes`).
bool read_section(Reader& r, const unsigned char*& bytes, uint64_t& length) {
  uint64_t hash = 0;
  // take returns null when length exceeds what is left, so the hash below cannot run past the
  // section. The pointer refers into the caller's buffer; nothing is copied.
  if (!r.u64(hash) || !r.u64(length) || (bytes = r.take(length)) == nullptr) return false;
  return fnv1a64(bytes, length) == hash;
}

// Trial entries of a full configuration: a sorted tuple counts its length.
int64_t expanded_entries(const SearchSpace& space) noexcept {
  // Two plain parameters and a sorted tuple of length 3 give 5. Inactive parameters count too,
  // since read_trial demands this exact number in each trial.
  int64_t n = 0;
  for (const ParamSpec& p : space.params) n += p.kind == QMX_PARAM_SORTED_TUPLE ? p.tuple_length : 1;
  return n;
}

int64_t steady_nanoseconds() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Null when the rebuilt optimizer is not of this sampler class; each reader tests for that before
// touching any state.
template <class Sampler>
Sampler* as(Optimizer& optimizer) noexcept {
  return dynamic_cast<Sampler*>(&optimizer);
}

// A started generation [start, start + size) that the restored trial count can have reached.
bool generation_reachable(int64_t start, int64_t size, int64_t next_trial_id) noexcept {
  // With size 10 and start 20, next ids 21 to 30 pass. At 20 the generation has no trial yet, and
  // at 31 the next one would have started. size > 0 comes first because it also guards the
  // modulus.
  return size > 0 && start >= 0 && start < next_trial_id && start % size == 0 && next_trial_id - start <= size;
}

}  // namespace

// Decodes one record without judging most of its values; decode runs validate_base_state once the
// trials and the sampler state are in place.
bool OptimizerCheckpointAccess::read_trial(Reader& r, Trial& t, int64_t load_ns, int64_t entries) {
  uint64_t id = 0;
  uint32_t n = 0;
  // The entry count must equal the expanded space exactly, so a record made for another space is
  // refused before params is sized.
  if (!r.u64(id) || !r.count(n, kMinEntryBytes) || n != entries) return false;
  t.id = static_cast<int64_t>(id);
  t.params.resize(n);
  for (auto& [name, p] : t.params) {
    if (!r.string(name) || !r.f64(p.value) || !r.i32(p.category_index) || !r.string(p.label) || !r.flag(p.active)) {
      return false;
    }
  }
  int32_t status = 0;
  double age = 0.0;
  // A trial's start is stored as an age and turned back into an instant on the current clock: an
  // age of 2.5 puts started_at 2500000000 ns before load_ns.
  if (!r.i32(status) || !r.f64(t.value) || !r.flag(t.has_value) || !r.f64(t.duration) || !r.i32(t.rung) ||
      !r.flag(t.has_error) || !r.flag(t.pruned_by_pruner) || !r.i64(t.ask_sequence) || !r.i64(t.terminal_sequence) ||
      !r.f64(age) || !instant_before(load_ns, age, t.started_at)) {
    return false;
  }
  t.status = static_cast<uint32_t>(status);
  if (!r.count(n, kMinReportBytes)) return false;
  // Values and event numbers are kept in parallel vectors, so both must have the same length.
  t.intermediate.resize(n);
  t.intermediate_sequence.resize(n);
  for (uint32_t i = 0; i < n; ++i) {
    if (!r.i32(t.intermediate[i].step) || !r.f64(t.intermediate[i].value) || !r.i64(t.intermediate_sequence[i])) {
      return false;
    }
  }
  return r.string(t.error_code) && r.string(t.error_message) && r.flag(t.error_retryable);
}

// Decodes into locals and writes to the sampler only after the last check. The other samplers are
// filled in place, which works because decode discards the optimizer on any refusal.
bool OptimizerCheckpointAccess::read_sobol(Optimizer& optimizer, Reader& r) {
  auto* s = as<SobolSampler>(optimizer);
  int32_t n_dims = 0;
  uint32_t words = 0;
  if (s == nullptr || !r.i32(n_dims) || !r.count(words, 4)) return false;
  std::vector<uint32_t> state(words);
  for (uint32_t& w : state) {
    if (!r.u32(w)) return false;
  }
  std::vector<double> point;
  int64_t point_trial_count = 0;
  int64_t index = 0;
  bool exhausted = false;
  if (!read_double_vector(r, point) || !r.i64(point_trial_count) || !r.i64(index) || !r.flag(exhausted)) return false;
  // The dimension count comes from the rebuilt sampler; the stored one must agree, and both
  // vectors must match it.
  if (n_dims < 0 || n_dims != s->n_dims_ || state.size() != static_cast<size_t>(n_dims) ||
      point.size() != state.size()) {
    return false;
  }
  // The index cannot be ahead of the trials handed out, and the point cannot belong to a trial
  // count beyond the index; -1 is the lowest count accepted.
  if (index < 0 || index > s->next_trial_id_ || point_trial_count < -1 || point_trial_count > index) return false;
  // Scaling an integer below 2^30 by 2^-30 loses nothing in a double, so plain equality is the
  // right test: state 536870912 requires exactly 0.5.
  for (size_t d = 0; d < state.size(); ++d) {
    // The point is the state's 30-bit integers scaled, exactly.
    if (state[d] > (1u << kSobolBits) - 1 || !(point[d] >= 0.0 && point[d] < 1.0) ||
        static_cast<double>(state[d]) * 0x1p-30 != point[d]) {
      return false;
    }
  }
  s->sobol_state_ = std::move(state);
  s->sobol_point_ = std::move(point);
  s->point_trial_count_ = point_trial_count;
  s->sobol_index_ = index;
  s->exhausted_ = exhausted;
  return true;
}

// The generation check reads next_trial_id_, so decode must have restored the counters before this
// runs.
bool OptimizerCheckpointAccess::read_ga(Optimizer& optimizer, Reader& r) {
  auto* s = as<GaSampler>(optimizer);
  if (s == nullptr || !read_matrix(r, s->population_) || !r.i64(s->generation_start_)) return false;
  const auto n_params = static_cast<int64_t>(s->space_.params.size());
  // A start of -1 means no generation has begun, which is consistent only with an empty population
  // and no trials.
  if (s->generation_start_ == -1) return s->population_.empty() && s->next_trial_id_ == 0;
  return generation_reachable(s->generation_start_, s->population_size_, s->next_trial_id_) &&
         finite_unit_matrix(s->population_, s->population_size_, n_params);
}

// Reads the whole swarm first, then checks it in three steps: sizes and ranges by whether a
// generation has started, finite velocities, and finally how the scores and bests fit together.
bool OptimizerCheckpointAccess::read_pso(Optimizer& optimizer, Reader& r) {
  auto* s = as<PsoSampler>(optimizer);
  if (s == nullptr || !read_matrix(r, s->positions_) || !read_matrix(r, s->velocities_) ||
      !read_matrix(r, s->personal_best_) || !read_double_vector(r, s->personal_best_score_) ||
      !read_double_vector(r, s->global_best_) || !r.f64(s->global_best_score_) || !r.flag(s->has_global_best_) ||
      !r.i64(s->generation_start_)) {
    return false;
  }
  const auto n_params = static_cast<int64_t>(s->space_.params.size());
  const int64_t size = s->population_size_;
  const bool started = s->generation_start_ != -1;
  if (!started) {
    // Before the first generation each swarm array must be empty; a leftover best or velocity
    // would be a state that does not match zero trials.
    if (!s->positions_.empty() || !s->velocities_.empty() || !s->personal_best_.empty() ||
        !s->personal_best_score_.empty() || !s->global_best_.empty() || s->has_global_best_ || s->next_trial_id_ != 0) {
      return false;
    }
  } else if (!generation_reachable(s->generation_start_, size, s->next_trial_id_) ||
             !finite_unit_matrix(s->positions_, size, n_params) ||
             !finite_unit_matrix(s->personal_best_, size, n_params) ||
             static_cast<int64_t>(s->velocities_.size()) != size ||
             static_cast<int64_t>(s->personal_best_score_.size()) != size ||
             static_cast<int64_t>(s->global_best_.size()) != n_params || !finite_vector(s->global_best_)) {
    return false;
  }
  // Velocities need only be finite, as they may be negative or exceed 1. An unstarted swarm has
  // none, so the loop does nothing.
  for (const auto& v : s->velocities_) {
    if (static_cast<int64_t>(v.size()) != n_params || !finite_vector(v)) return false;
  }
  return pso_score_state_valid(s->positions_, s->personal_best_score_, s->personal_best_, s->global_best_,
                               s->global_best_score_, s->has_global_best_, started, s->generation_start_,
                               s->direction_);
}

bool OptimizerCheckpointAccess::read_cmaes(Optimizer& optimizer, Reader& r) {
  auto* s = as<CmaEsSampler>(optimizer);
  if (s == nullptr || !read_double_vector(r, s->mean_) || !r.f64(s->sigma_) || !read_double_vector(r, s->diag_c_) ||
      !read_double_vector(r, s->p_sigma_) || !read_double_vector(r, s->p_c_) || !r.i64(s->generation_) ||
      !read_matrix(r, s->population_) || !r.i64(s->generation_start_)) {
    return false;
  }
  // The dimension comes from the sampler rebuilt out of the space, never from the checkpoint, and
  // the four vectors must all match it.
  const auto n = static_cast<size_t>(s->n_);
  for (const std::vector<double>* v : {&s->mean_, &s->diag_c_, &s->p_sigma_, &s->p_c_}) {
    if (v->size() != n || !finite_vector(*v)) return false;
  }
  if (!std::isfinite(s->sigma_) || !(s->sigma_ > 0.0) || s->generation_ < 0) return false;
  // Unlike the swarm, an unstarted sampler still carries a full mean, sigma and paths, checked
  // above; only the population, generation and trial count must be empty or zero. Once started,
  // the generation must equal start / lambda_, so start 24 with lambda_ 8 requires 3.
  if (s->generation_start_ == -1) {
    if (!s->population_.empty() || s->generation_ != 0 || s->next_trial_id_ != 0) return false;
  } else if (!generation_reachable(s->generation_start_, s->lambda_, s->next_trial_id_) ||
             s->generation_ != s->generation_start_ / s->lambda_ ||
             !finite_unit_matrix(s->population_, s->lambda_, s->n_)) {
    return false;
  }
  // Finiteness was checked above, so this leaves strictly positive finite entries.
  for (double c : s->diag_c_) {
    if (!(c > 0.0)) return false;
  }
  return true;
}

bool OptimizerCheckpointAccess::read_gp_ei(Optimizer& optimizer, Reader& r) {
  auto* s = as<GpEiSampler>(optimizer);
  uint32_t n = 0;
  // One observation per trial is required. Decode has already made the trial count equal
  // next_trial_id_, so distinct ids in [0, next_trial_id_) must cover each trial exactly once:
  // three trials need ids 0, 1 and 2, in any order.
  if (s == nullptr || !r.count(n, kMinObservationBytes) || n != s->trials_.size()) return false;
  s->observations_.clear();
  for (uint32_t i = 0; i < n; ++i) {
    int64_t id = 0;
    std::vector<double> coords;
    if (!r.i64(id) || id < 0 || id >= s->next_trial_id_ || s->observations_.count(id) != 0 ||
        !read_double_vector(r, coords) || coords.size() != s->dims_.size()) {
      return false;
    }
    for (double u : coords) {
      // The upper end is closed here, so 1.0 is accepted, unlike in the populations of the other
      // samplers; NaN still fails.
      if (!(u >= 0.0 && u <= 1.0)) return false;
    }
    s->observations_.emplace(id, std::move(coords));
  }
  return true;
}

// A sampler that stores nothing consumes no bytes, so the at_end test in decode then requires the
// section to stop right after the sampler tag.
bool OptimizerCheckpointAccess::read_sampler_state(Optimizer& optimizer, Reader& r) {
  switch (optimizer.options_.sampler) {
    case QMX_SAMPLER_SOBOL:
      return read_sobol(optimizer, r);
    case QMX_SAMPLER_GA:
      return read_ga(optimizer, r);
    case QMX_SAMPLER_PSO:
      return read_pso(optimizer, r);
    case QMX_SAMPLER_CMAES:
      return read_cmaes(optimizer, r);
    case QMX_SAMPLER_GP_EI:
      return read_gp_ei(optimizer, r);
    default:  // random, LHS, ternary and TPE store nothing
      return true;
  }
}

// Cheap frame checks come before any allocation, then the optimizer is built in a local and filled
// in dependency order. Only the final move hands it to the caller, so a refusal leaves out empty.
qmx_status_t OptimizerCheckpointAccess::decode(const void* data, size_t n, std::unique_ptr<Optimizer>& out,
                                               std::string* message) {
  out.reset();
  if (data == nullptr) return QMX_STATUS_NULL_POINTER;
  const auto fail = [&](qmx_status_t status, const char* text = nullptr) {
    if (message != nullptr && text != nullptr) message->assign(text);
    return status;
  };
  const auto* b = static_cast<const unsigned char*>(data);

  // Frame.
  if (n < kCheckpointFrameBytes || n > kCheckpointMaxBytes) {
    return fail(QMX_STATUS_CORRUPT_BUFFER, "optimizer checkpoint size is invalid");
  }
  if (std::memcmp(b, kMagic, sizeof kMagic) != 0) {
    return fail(QMX_STATUS_CORRUPT_BUFFER, "optimizer checkpoint magic is invalid");
  }
  // Tested before the checksum and the other header fields, so another format version is reported
  // as such and not as corruption.
  if (load_le32(b + 8) != kCheckpointVersion) {
    return fail(QMX_STATUS_VERSION_INCOMPATIBLE, "optimizer checkpoint format version is unsupported");
  }
  const uint64_t total = load_le64(b + 16);
  const uint64_t L = load_le64(b + 24);
  // n is at least 40 here, so the subtraction cannot wrap, and bounding L now keeps the later
  // offset sums within the buffer.
  if (total != n || L > n - kCheckpointFrameBytes || load_le32(b + 12) != kCheckpointHeaderSize) {
    return fail(QMX_STATUS_CORRUPT_BUFFER);
  }
  if (fnv1a64(b, n - 8) != load_le64(b + n - 8)) {
    return fail(QMX_STATUS_CORRUPT_BUFFER, "optimizer checkpoint checksum is invalid");
  }
  // Padding brings the payload to a multiple of 8. L = 100 needs (8 - 4) % 8 = 4 bytes, for a
  // total of 32 + 100 + 4 + 8 = 144; for L = 96 the outer modulus turns 8 into 0.
  const uint64_t padding = n - 8 - (kCheckpointHeaderSize + L);
  if (padding != (8 - L % 8) % 8) {
    return fail(QMX_STATUS_CORRUPT_BUFFER, "optimizer checkpoint padding is non-canonical");
  }
  if (!ByteCursor(b, n - 8, kCheckpointHeaderSize + L).skip_padding(padding)) return fail(QMX_STATUS_CORRUPT_BUFFER);

  // The two hashed sections.
  Reader s(b + kCheckpointHeaderSize, L);
  const unsigned char* space_bytes = nullptr;
  uint64_t space_length = 0;
  if (!read_section(s, space_bytes, space_length) || space_length == 0) return fail(QMX_STATUS_CORRUPT_BUFFER);
  SearchSpace space;
  if (!parse_space(space_bytes, space_length, space)) return fail(QMX_STATUS_CORRUPT_BUFFER);
  const unsigned char* option_bytes = nullptr;
  uint64_t option_length = 0;
  qmx_optimizer_options_t options;
  if (!read_section(s, option_bytes, option_length) || option_length != kOptionsBytes ||
      !parse_options(option_bytes, options)) {
    return fail(QMX_STATUS_CORRUPT_BUFFER);
  }
  // The space is validated against the chosen sampler, and before make_optimizer sizes anything
  // from it.
  if (validate_optimizer_options(options) != QMX_STATUS_OK || space.validate(options.sampler) != QMX_STATUS_OK) {
    return fail(QMX_STATUS_CORRUPT_BUFFER, "optimizer checkpoint option/search-space contract mismatch");
  }
  qmx_status_t made = QMX_STATUS_OK;
  std::unique_ptr<Optimizer> opt = make_optimizer(space, options, &made);
  if (!opt) {
    return fail(made == QMX_STATUS_NOT_IMPLEMENTED ? QMX_STATUS_NOT_IMPLEMENTED : QMX_STATUS_CORRUPT_BUFFER,
                "optimizer checkpoint sampler/pruner is unavailable");
  }

  // The state over the new optimizer; from here every refusal is 14 without a message.
  int32_t engine = 0;
  double elapsed = 0.0;
  int64_t created_ns = 0;
  // Taken once, so the creation time and the trial starts are all placed relative to the same
  // instant.
  const int64_t load_ns = steady_nanoseconds();
  if (!s.i32(engine) || engine != 0 || !s.u64(opt->rng_.splitmix_state) || !s.f64(elapsed) ||
      !instant_before(load_ns, elapsed, created_ns) || !s.i64(opt->next_trial_id_) || !s.i64(opt->event_sequence_)) {
    return fail(QMX_STATUS_CORRUPT_BUFFER);
  }
  opt->created_at_ =
      Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(created_ns)));

  uint32_t count = 0;
  // Ids are handed out one per trial, so the number of records must equal the next id.
  if (!s.count(count, kMinTrialBytes) || opt->next_trial_id_ < 0 || count != opt->next_trial_id_) {
    return fail(QMX_STATUS_CORRUPT_BUFFER);
  }
  const int64_t entries = expanded_entries(opt->space_);
  if (entries > kCheckpointMaxCount) return fail(QMX_STATUS_CORRUPT_BUFFER);
  opt->trials_.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    auto trial = std::make_unique<Trial>();
    if (!read_trial(s, *trial, load_ns, entries)) return fail(QMX_STATUS_CORRUPT_BUFFER);
    opt->trials_.push_back(std::move(trial));
  }

  // Queued lists are replayed through enqueue once the rest holds, so that they meet the
  // sampler's and the space's rules like any caller's list.
  if (!s.count(count, kMinQueuedListBytes)) return fail(QMX_STATUS_CORRUPT_BUFFER);
  std::vector<FixedValues> queue(count);
  for (FixedValues& pairs : queue) {
    uint32_t m = 0;
    if (!s.count(m, kMinQueuedPairBytes)) return fail(QMX_STATUS_CORRUPT_BUFFER);
    pairs.resize(m);
    for (auto& [name, value] : pairs) {
      if (!s.string(name) || !s.f64(value)) return fail(QMX_STATUS_CORRUPT_BUFFER);
    }
  }

  uint32_t sampler = 0;
  // Order matters: the tag must match the options before sampler bytes are interpreted, the
  // sampler readers rely on the restored trials and counters, and the base state is judged only
  // once the section is fully used up.
  if (!s.u32(sampler) || sampler != options.sampler || !read_sampler_state(*opt, s) || !s.at_end() ||
      !validate_base_state(*opt)) {
    return fail(QMX_STATUS_CORRUPT_BUFFER);
  }
  // The lists are replayed in stored order, and a single rejected one refuses the whole
  // checkpoint.
  for (FixedValues& pairs : queue) {
    if (opt->enqueue(std::move(pairs)) != QMX_STATUS_OK) return fail(QMX_STATUS_CORRUPT_BUFFER);
  }
  out = std::move(opt);
  return QMX_STATUS_OK;
}

qmx_status_t load_optimizer_checkpoint(const void* bytes, size_t length, std::unique_ptr<Optimizer>& out,
                                       std::string* message) {
  // Clearing first means a refusal without a text leaves an empty message, not one from an earlier
  // call.
  if (message != nullptr) message->clear();
  return OptimizerCheckpointAccess::decode(bytes, length, out, message);
}

}  // namespace qmx::core::opt
