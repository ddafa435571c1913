// Saving an optimizer as a checkpoint, and the configuration comparison that reuses the
// checkpoint's encoding of the space and the options.
#include <chrono>
#include <cmath>
#include <utility>

#include "core/fnv1a.hpp"
#include "optimizer/checkpoint.hpp"
#include "optimizer/checkpoint_codec.hpp"
#include "optimizer/cmaes_sampler.hpp"
#include "optimizer/ga_sampler.hpp"
#include "optimizer/gp_ei_sampler.hpp"
#include "optimizer/pso_sampler.hpp"
#include "optimizer/sobol_sampler.hpp"

namespace qmx::core::opt {

namespace {

// The count starts at the clock's own epoch, so it only has meaning as a difference against
// another reading of the same clock. That is why seconds of age and elapsed time are stored, never
// these counts.
int64_t nanoseconds(Clock::time_point t) noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Condition links are not stored: the loader rebuilds them from the constraints.
void encode_space(const SearchSpace& space, Writer& w) {
  // Both counts are tested before the first write, so an oversized space leaves a failed writer
  // and no loop runs over it. The function returns nothing; callers must look at ok() afterwards.
  if (space.params.size() > kCheckpointMaxCount || space.constraints.size() > kCheckpointMaxCount) {
    w.fail();
    return;
  }
  w.count(space.params.size());
  for (const ParamSpec& p : space.params) {
    // The order of these writes is the format itself. The section checksum and
    // configuration_matches both work on the resulting bytes, so moving or adding a field changes
    // both.
    w.string(p.name);
    w.u32(p.kind);
    w.f64(p.low);
    w.f64(p.high);
    w.f64(p.step);
    w.flag(p.integer);
    w.flag(p.log);
    w.u32(p.category_type);
    w.count(p.labels.size());
    for (const std::string& label : p.labels) w.string(label);
    write_double_vector(w, p.values);
    w.u32(static_cast<uint32_t>(p.tuple_length));
    w.flag(p.tuple_integer);
  }
  w.count(space.constraints.size());
  for (const Constraint& c : space.constraints) {
    // Params and labels go out as pairs under a single count. With lists of unequal length the
    // loop below could read past the end of labels, so the writer is failed instead.
    if (c.params.size() != c.labels.size()) {
      w.fail();
      return;
    }
    w.i32(static_cast<int32_t>(c.kind));
    w.count(c.params.size());
    for (size_t i = 0; i < c.params.size(); ++i) {
      w.string(c.params[i]);
      w.string(c.labels[i]);
    }
  }
}

// The stored option fields, without struct_size, alignment and reserved bytes.
void encode_options(const qmx_optimizer_options_t& o, Writer& w) {
  // The seed and the timeout are part of the encoding, so two optimizers that differ only in their
  // seed do not match in configuration_matches.
  w.u32(o.sampler);
  w.u32(o.pruner);
  w.u32(o.direction);
  w.u32(o.eval_mode);
  w.u32(o.metric);
  w.u32(o.liar);
  w.i32(o.n_startup_trials);
  w.u64(o.seed);
  w.f64(o.timeout_seconds);
  w.i32(o.max_resource);
  w.i32(o.reduction_factor);
}

// The checksum covers the section's bytes alone, not the length that follows it. A section of 40
// bytes takes 8 + 8 + 40 = 56 bytes in the payload.
void write_section(Writer& w, const std::vector<unsigned char>& bytes) {
  w.u64(fnv1a64(bytes.data(), bytes.size()));
  w.u64(bytes.size());
  w.bytes(bytes.data(), bytes.size());
}

// Trouble is reported only through the writer's ok state, which encode tests before each trial and
// again after the sampler state.
void write_trial(Writer& w, const Trial& t, int64_t now_ns) {
  w.u64(static_cast<uint64_t>(t.id));
  w.count(t.params.size());
  for (const auto& [name, p] : t.params) {
    w.string(name);
    w.f64(p.value);
    w.i32(p.category_index);
    w.string(p.label);
    w.flag(p.active);
  }
  w.i32(static_cast<int32_t>(t.status));
  w.f64(t.value);
  w.flag(t.has_value);
  w.f64(t.duration);
  w.i32(t.rung);
  w.flag(t.has_error);
  w.flag(t.pruned_by_pruner);
  w.i64(t.ask_sequence);
  w.i64(t.terminal_sequence);
  // If the subtraction overflows, age keeps its starting value of 0. Otherwise it is in seconds: a
  // start at 2,000,000,000 and a now of 5,000,000,000 give 3.0.
  int64_t age_ns = 0;
  double age = 0.0;
  if (!__builtin_sub_overflow(now_ns, t.started_at, &age_ns)) age = static_cast<double>(age_ns) / 1e9;
  // An age the loader would refuse is written as 0, like one that is not finite or negative,
  // so that a saved checkpoint always loads.
  w.f64(std::isfinite(age) && age >= 0.0 && age <= kCheckpointMaxSeconds ? age : 0.0);
  // The loop below indexes both lists with the same i. Failing the writer here makes its w.ok()
  // condition false at once, so a shorter sequence list is not read past its end.
  if (t.intermediate_sequence.size() != t.intermediate.size()) w.fail();
  w.count(t.intermediate.size());
  for (size_t i = 0; i < t.intermediate.size() && w.ok(); ++i) {
    w.i32(t.intermediate[i].step);
    w.f64(t.intermediate[i].value);
    w.i64(t.intermediate_sequence[i]);
  }
  w.string(t.error_code);
  w.string(t.error_message);
  w.flag(t.error_retryable);
}

// The sampler of kind `kind`, or null when the optimizer is not of that class.
template <class Sampler>
const Sampler* as(const Optimizer& optimizer) noexcept {
  // The pointer form of dynamic_cast gives null on a mismatch instead of throwing, so each caller
  // must test the result before it reads a sampler's fields.
  return dynamic_cast<const Sampler*>(&optimizer);
}

}  // namespace

// Space and options go into a single writer with no checksum or length between them. `out` is
// replaced only on success and keeps its old content on failure.
bool encode_configuration(const Optimizer& optimizer, std::vector<unsigned char>& out) {
  Writer w;
  encode_space(optimizer.space(), w);
  encode_options(optimizer.options(), w);
  if (!w.ok()) return false;
  out = std::move(w.buffer());
  return true;
}

// Equality is decided on the encoded bytes, so it covers exactly the fields that a checkpoint
// stores. `match` is also false when either side cannot be encoded; the status tells that case
// apart from a real difference.
qmx_status_t Optimizer::configuration_matches(const Optimizer& other, bool& match) const {
  match = false;
  std::vector<unsigned char> mine;
  std::vector<unsigned char> theirs;
  if (!encode_configuration(*this, mine) || !encode_configuration(other, theirs)) return QMX_STATUS_UNSUPPORTED;
  match = mine == theirs;
  return QMX_STATUS_OK;
}

// `status` has meaning only when the result is false, since the successful branches leave it at
// the internal error set on entry. The options choose the layout, and the cast then confirms that
// the object really has that class.
bool OptimizerCheckpointAccess::write_sampler_state(const Optimizer& optimizer, Writer& w, qmx_status_t& status) {
  status = QMX_STATUS_INTERNAL_ERROR;  // an optimizer that is not of its options' sampler class
  switch (optimizer.options_.sampler) {
    case QMX_SAMPLER_RANDOM:
    case QMX_SAMPLER_LHS:
    case QMX_SAMPLER_TERNARY:
    case QMX_SAMPLER_TPE:
      // Rebuilt from the options, or worked out from the trials alone.
      return true;
    case QMX_SAMPLER_SOBOL: {
      const auto* s = as<SobolSampler>(optimizer);
      if (s == nullptr) return false;
      w.i32(s->n_dims_);
      w.count(s->sobol_state_.size());
      for (uint32_t word : s->sobol_state_) w.u32(word);
      write_double_vector(w, s->sobol_point_);
      w.i64(s->point_trial_count_);
      w.i64(s->sobol_index_);
      w.flag(s->exhausted_);
      return true;
    }
    case QMX_SAMPLER_GA: {
      const auto* s = as<GaSampler>(optimizer);
      if (s == nullptr) return false;
      write_matrix(w, s->population_);
      w.i64(s->generation_start_);
      return true;
    }
    case QMX_SAMPLER_PSO: {
      const auto* s = as<PsoSampler>(optimizer);
      if (s == nullptr) return false;
      write_matrix(w, s->positions_);
      write_matrix(w, s->velocities_);
      write_matrix(w, s->personal_best_);
      write_double_vector(w, s->personal_best_score_);
      write_double_vector(w, s->global_best_);
      w.f64(s->global_best_score_);
      w.flag(s->has_global_best_);
      w.i64(s->generation_start_);
      return true;
    }
    case QMX_SAMPLER_CMAES: {
      const auto* s = as<CmaEsSampler>(optimizer);
      if (s == nullptr) return false;
      // These vectors, sigma_ and generation_ are what ensure_generation carries from one update
      // to the next. The weights and learning rates are left out because the constructor derives
      // them from the space. The population is random draws that the next update reads again, so
      // it must be stored with generation_start_.
      write_double_vector(w, s->mean_);
      w.f64(s->sigma_);
      write_double_vector(w, s->diag_c_);
      write_double_vector(w, s->p_sigma_);
      write_double_vector(w, s->p_c_);
      w.i64(s->generation_);
      write_matrix(w, s->population_);
      w.i64(s->generation_start_);
      return true;
    }
    case QMX_SAMPLER_GP_EI: {
      const auto* s = as<GpEiSampler>(optimizer);
      if (s == nullptr) return false;
      // Tested before the narrowing to 32 bits below. The status changes because the state is too
      // large, not of the wrong class.
      if (s->observations_.size() > kCheckpointMaxCount) {
        status = QMX_STATUS_UNSUPPORTED;
        return false;
      }
      w.u32(static_cast<uint32_t>(s->observations_.size()));
      for (const auto& [id, coords] : s->observations_) {  // ascending ids
        w.i64(id);
        write_double_vector(w, coords);
      }
      return true;
    }
    default:
      status = QMX_STATUS_NOT_IMPLEMENTED;
      return false;
  }
}

qmx_status_t OptimizerCheckpointAccess::encode(const Optimizer& optimizer, std::vector<unsigned char>& out,
                                               std::string* message) {
  // Cleared first and filled only by the move at the end, so every failure leaves the caller with
  // an empty buffer.
  out.clear();
  const auto fail = [&](qmx_status_t status, const char* text) {
    if (message != nullptr && text != nullptr) message->assign(text);
    return status;
  };

  // Each part gets a writer of its own because write_section puts the checksum and length in front
  // of the bytes, and so needs them finished.
  Writer space_bytes;
  Writer option_bytes;
  encode_space(optimizer.space_, space_bytes);
  encode_options(optimizer.options_, option_bytes);
  if (!space_bytes.ok() || !option_bytes.ok()) {
    return fail(QMX_STATUS_UNSUPPORTED, "optimizer space/options exceed checkpoint limits");
  }

  // The first kCheckpointHeaderSize bytes are held for the frame header, which is filled in at the
  // end when the lengths are known.
  Writer w(kCheckpointHeaderSize);
  w.reserve(space_bytes.size() + 256 + 128 * optimizer.trials_.size());
  write_section(w, space_bytes.buffer());
  write_section(w, option_bytes.buffer());

  // One instant for the elapsed time and every trial's age.
  const int64_t now_ns = nanoseconds(Clock::now());
  w.i32(static_cast<int32_t>(optimizer.rng_.kind));
  w.u64(optimizer.rng_.splitmix_state);
  int64_t elapsed_ns = 0;
  // The overflow flag is needed as well as the range test, because a wrapped difference could look
  // like a valid time. Unlike a trial's age, a bad elapsed time refuses the whole save.
  const bool overflow = __builtin_sub_overflow(now_ns, nanoseconds(optimizer.created_at_), &elapsed_ns);
  const double elapsed = static_cast<double>(elapsed_ns) / 1e9;
  if (overflow || !std::isfinite(elapsed) || elapsed < 0.0 || elapsed > kCheckpointMaxSeconds) {
    return fail(QMX_STATUS_UNSUPPORTED, "optimizer elapsed time is not checkpointable");
  }
  w.f64(elapsed);
  w.u64(static_cast<uint64_t>(optimizer.next_trial_id_));
  w.u64(static_cast<uint64_t>(optimizer.event_sequence_));

  if (optimizer.trials_.size() > kCheckpointMaxCount || optimizer.enqueue_queue_.size() > kCheckpointMaxCount) {
    return fail(QMX_STATUS_UNSUPPORTED, "optimizer history exceeds checkpoint limits");
  }
  w.u32(static_cast<uint32_t>(optimizer.trials_.size()));
  for (const auto& t : optimizer.trials_) {
    // Stopping early leaves fewer trials than the count just written, which does no harm because a
    // failed writer's buffer is dropped below.
    if (!w.ok()) break;
    write_trial(w, *t, now_ns);
  }
  w.u32(static_cast<uint32_t>(optimizer.enqueue_queue_.size()));
  for (const FixedValues& pairs : optimizer.enqueue_queue_) {
    w.count(pairs.size());
    for (const auto& [name, value] : pairs) {
      w.string(name);
      w.f64(value);
    }
  }

  w.u32(optimizer.options_.sampler);
  qmx_status_t status = QMX_STATUS_OK;
  if (!write_sampler_state(optimizer, w, status)) {
    return fail(status, status == QMX_STATUS_NOT_IMPLEMENTED ? "optimizer sampler has no checkpoint codec" : nullptr);
  }
  // Failures inside the trials, the queue and the sampler state all surface here, before any
  // framing is done.
  if (!w.ok()) return fail(QMX_STATUS_UNSUPPORTED, "optimizer state exceeds checkpoint limits");

  // Frame: header, payload, zero padding to a multiple of 8, checksum of all before it.
  const uint64_t payload = w.size();
  // The outer modulo turns a padding of 8 into 0. A payload of 45 gives 8 - 5 = 3 and ends at 48;
  // a payload of 48 gets none.
  const uint64_t padding = (8 - payload % 8) % 8;
  const uint64_t total = payload + padding + kCheckpointFrameBytes;
  if (total > kCheckpointMaxBytes) {
    return fail(QMX_STATUS_UNSUPPORTED, "optimizer checkpoint exceeds the 64 MiB format limit");
  }
  std::vector<unsigned char>& buf = w.buffer();
  // The header must be in place before the checksum is taken, since the checksum covers it.
  // `payload` counts the header bytes too, because the writer started with them.
  std::memcpy(buf.data(), kMagic, sizeof kMagic);
  store_le32(buf.data() + 8, kCheckpointVersion);
  store_le32(buf.data() + 12, kCheckpointHeaderSize);
  store_le64(buf.data() + 16, total);
  store_le64(buf.data() + 24, payload);
  buf.insert(buf.end(), padding, 0);
  unsigned char checksum[8];
  store_le64(checksum, fnv1a64(buf.data(), buf.size()));
  buf.insert(buf.end(), checksum, checksum + 8);
  // Holds only while kCheckpointFrameBytes equals the eight checksum bytes appended above, so a
  // change to the frame must change both.
  if (buf.size() != total) return fail(QMX_STATUS_INTERNAL_ERROR, nullptr);
  out = std::move(buf);
  return QMX_STATUS_OK;
}

qmx_status_t save_optimizer_checkpoint(const Optimizer& optimizer, std::vector<unsigned char>& out,
                                       std::string* message) {
  // Some failures carry no text, so without this a message from an earlier call would remain.
  if (message != nullptr) message->clear();
  return OptimizerCheckpointAccess::encode(optimizer, out, message);
}

}  // namespace qmx::core::opt
