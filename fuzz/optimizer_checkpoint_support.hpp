// What the optimizer checkpoint fuzz targets, their seed maker and the checkpoint tests share:
// resealing mutated bytes (section hashes and checksum), the offsets of the time fields that
// differ between two saves of one state, and one populated optimizer per sampler.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/byte_cursor.hpp"
#include "core/fnv1a.hpp"
#include "../tests/optimizer/space_builders.hpp"
#include "optimizer/optimizer.hpp"

namespace optimizer_checkpoint {

using qmx::core::load_le32;
using qmx::core::load_le64;
using qmx::core::store_le64;

// Walks the fields of a checkpoint without judging them; every step stays inside the bytes.
class Walk {
 public:
  Walk(const uint8_t* data, size_t size, size_t pos) : data_(data), size_(size), pos_(pos) {}
  bool ok() const { return ok_; }
  size_t pos() const { return pos_; }
  bool skip(uint64_t n) {
    if (!ok_ || n > size_ - pos_) return ok_ = false;
    pos_ += n;
    return true;
  }
  uint64_t u64() { return skip(8) ? load_le64(data_ + pos_ - 8) : 0; }
  uint32_t u32() { return skip(4) ? load_le32(data_ + pos_ - 4) : 0; }
  void text() { skip(u32()); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_;
  bool ok_ = true;
};

// Offsets of the elapsed time and of every trial's age (8 bytes each); what it found before
// the bytes stop making sense.
inline std::vector<size_t> time_fields(const uint8_t* data, size_t size) {
  std::vector<size_t> out;
  if (size < 40) return out;
  Walk w(data, size - 8, 32);
  w.skip(8);
  w.skip(w.u64());  // space section
  w.skip(8);
  w.skip(w.u64());  // options section
  w.skip(12);       // engine kind and state
  if (!w.ok() || w.pos() + 8 > size - 8) return out;
  out.push_back(w.pos());
  w.skip(24);
  const uint32_t trials = w.u32();
  for (uint32_t t = 0; t < trials && w.ok(); ++t) {
    w.skip(8);
    const uint32_t params = w.u32();
    for (uint32_t p = 0; p < params && w.ok(); ++p) {
      w.text();
      w.skip(12);
      w.text();
      w.skip(1);
    }
    w.skip(4 + 8 + 1 + 8 + 4 + 1 + 1 + 8 + 8);
    if (!w.ok() || w.pos() + 8 > size - 8) break;
    out.push_back(w.pos());
    w.skip(8);
    w.skip(static_cast<uint64_t>(w.u32()) * 20);
    w.text();
    w.text();
    w.skip(1);
  }
  return out;
}

// Two saves of one optimizer state: the same bytes but for the time fields and the checksum.
inline bool same_but_time(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size() || a.size() < 40) return false;
  std::vector<uint8_t> x(a.begin(), a.end() - 8);
  std::vector<uint8_t> y(b.begin(), b.end() - 8);
  const std::vector<size_t> fa = time_fields(a.data(), a.size());
  if (fa != time_fields(b.data(), b.size())) return false;
  for (size_t off : fa) {
    std::memset(x.data() + off, 0, 8);
    std::memset(y.data() + off, 0, 8);
  }
  return x == y;
}

// Recomputes the two section hashes where the frame locates them, then the checksum, so
// that mutated bytes reach the parser behind them.
inline void reseal(std::vector<uint8_t>& b) {
  if (b.size() < 40) return;
  const size_t end = b.size() - 8;
  size_t pos = 32;
  for (int section = 0; section < 2; ++section) {
    if (pos + 16 > end) break;
    const uint64_t length = load_le64(b.data() + pos + 8);
    if (length > end - pos - 16) break;
    store_le64(b.data() + pos, qmx::core::fnv1a64(b.data() + pos + 16, length));
    pos += 16 + length;
  }
  store_le64(b.data() + end, qmx::core::fnv1a64(b.data(), end));
}

// The space of the scenarios: every parameter kind, a condition and, for the samplers that
// honour them, a hard constraint.
inline qmx::core::opt::SearchSpace scenario_space(uint32_t sampler) {
  using namespace qmx::core::opt;
  using namespace qmx::core::opt::test;
  SearchSpace s;
  s.params.push_back(float_param("x", 0, 1));
  s.params.push_back(int_param("k", 1, 20));
  s.params.push_back(categorical("m", {"a", "b", "c"}));
  s.params.push_back(log_float_param("lr", 1e-4, 1));
  s.params.push_back(ordinal("o", {5, 7, 11}, {"5", "7", "11"}));
  s.params.push_back(sorted_tuple("w", 2, 0, 1));
  s.params.push_back(float_param("c", 0, 1, 0.25));
  add_condition(s, 6, "m", "a");
  const bool hard_ok = sampler == QMX_SAMPLER_RANDOM || sampler == QMX_SAMPLER_LHS ||
                       sampler == QMX_SAMPLER_TERNARY || sampler == QMX_SAMPLER_TPE;
  if (hard_ok) s.constraints.push_back(constraint(QMX_CONSTRAINT_MUTEX, {"m", "o"}, {"c", "11"}));
  return s;
}

inline qmx_optimizer_options_t scenario_options(uint32_t sampler, uint64_t seed) {
  qmx_optimizer_options_t o;
  qmx_optimizer_options_init(&o);
  o.sampler = sampler;
  o.pruner = QMX_PRUNER_MEDIAN;
  o.n_startup_trials = 3;
  o.seed = seed;
  return o;
}

inline double scenario_objective(const qmx::core::opt::Trial& t) {
  double f = 0.0;
  for (const auto& [name, p] : t.params) f += p.value * static_cast<double>(name.size() + 1) * 0.01;
  return f;
}

// Tells trial i the way the scenarios do: failures with and without codes, cancellations,
// reports, prunes by the pruner or by the caller, completions; trials from `running_from` on
// stay running (the last with one report).
inline void scenario_tell(qmx::core::opt::Optimizer& opt, qmx::core::opt::Trial& t, int64_t running_from,
                          int64_t last) {
  using namespace qmx::core::opt;
  const int64_t i = t.id;
  const double f = scenario_objective(t);
  int32_t prune = 0;
  if (i >= running_from) {
    if (i == last) opt.tell_intermediate(i, 0, f, &prune);
    return;
  }
  switch (i % 7) {
    case 0: {
      const TrialError e{"DIVERGED_2", "no fit at k", (i % 2) == 0};
      opt.tell_result(i, QMX_TRIAL_FAILED, 0.0, &e);
      break;
    }
    case 1: {
      const TrialError e{"BUDGET_CANCELLED", "trial cancelled", false};
      opt.tell_result(i, QMX_TRIAL_CANCELLED, 0.0, &e);
      break;
    }
    case 2:
      for (int32_t step = 0; step < 3; ++step) opt.tell_intermediate(i, step, f / (step + 1), &prune);
      if (prune == 0) opt.tell_result(i, QMX_TRIAL_COMPLETED, f, nullptr);
      break;
    case 3:
      opt.tell_intermediate(i, 0, 1e6, &prune);
      if (prune == 0) opt.tell_result(i, QMX_TRIAL_PRUNED, 0.0, nullptr);
      break;
    default:
      opt.tell_result(i, QMX_TRIAL_COMPLETED, f, nullptr);
      break;
  }
}

// A populated optimizer of the given sampler: `n_trials` asked and told (the last two left
// running), and, where the sampler takes them, two queued lists.
inline std::unique_ptr<qmx::core::opt::Optimizer> scenario(uint32_t sampler, int64_t n_trials = 21,
                                                           uint64_t seed = 7) {
  using namespace qmx::core::opt;
  std::unique_ptr<Optimizer> opt = make_optimizer(scenario_space(sampler), scenario_options(sampler, seed));
  if (!opt) return nullptr;
  for (int64_t i = 0; i < n_trials; ++i) {
    Trial* t = nullptr;
    if (opt->ask(&t) != QMX_STATUS_OK) return nullptr;
    scenario_tell(*opt, *t, n_trials - 2, n_trials - 1);
  }
  if (opt->enqueue({{"k", 4.0}, {"m", 2.0}}) == QMX_STATUS_OK) opt->enqueue({{"x", 0.5}});
  return opt;
}

}  // namespace optimizer_checkpoint
