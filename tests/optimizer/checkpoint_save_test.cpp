// Checkpoint saving and the round trip through loading, for every sampler: the same bytes
// apart from the time fields, the same next trials, the same configuration.
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "../../fuzz/optimizer_checkpoint_support.hpp"
#include "core/byte_cursor.hpp"
#include "optimizer/checkpoint.hpp"
#include "optimizer/gp_ei_sampler.hpp"
#include "probe_optimizer.hpp"
#include "space_builders.hpp"

namespace qmx::core::opt {
namespace {

using namespace test;
using optimizer_checkpoint::same_but_time;
using optimizer_checkpoint::scenario;
using optimizer_checkpoint::scenario_objective;
using Bytes = std::vector<unsigned char>;

// The tests save optimizers, load the bytes back and compare both sides, then build states the
// format cannot hold and expect a refusal. save() and load() turn a bad status into a recorded
// test failure and still return, so callers check the loaded pointer before using it. Two saves of
// one state can differ in their time fields, which is why whole buffers go through same_but_time.
// BentOptimizer and BentGpEi reach into inherited state to make histories that would be slow or
// impossible to reach through ordinary calls.
Bytes save(const Optimizer& opt) {
  Bytes out;
  std::string message;
  EXPECT_EQ(save_optimizer_checkpoint(opt, out, &message), QMX_STATUS_OK) << message;
  EXPECT_EQ(message, "");
  return out;
}

std::unique_ptr<Optimizer> load(const Bytes& bytes) {
  std::unique_ptr<Optimizer> out;
  std::string message;
  EXPECT_EQ(load_optimizer_checkpoint(bytes.data(), bytes.size(), out, &message), QMX_STATUS_OK) << message;
  return out;
}

// Everything a trial holds but its start instant.
void expect_same_trial(const Trial& a, const Trial& b) {
  // The sizes are asserted first because the loop indexes both lists. A fatal assertion leaves
  // only this helper, so the calling test goes on after a mismatch.
  ASSERT_EQ(a.params.size(), b.params.size());
  for (size_t e = 0; e < a.params.size(); ++e) {
    const auto& [na, pa] = a.params[e];
    const auto& [nb, pb] = b.params[e];
    EXPECT_EQ(na, nb);
    // Comparing bit patterns lets a NaN match itself, which == would not, and tells 0.0 from -0.0.
    EXPECT_EQ(std::bit_cast<uint64_t>(pa.value), std::bit_cast<uint64_t>(pb.value)) << "trial " << a.id << " " << na;
    EXPECT_EQ(pa.category_index, pb.category_index);
    EXPECT_EQ(pa.label, pb.label);
    EXPECT_EQ(pa.active, pb.active);
  }
  EXPECT_EQ(a.id, b.id);
  EXPECT_EQ(a.status, b.status);
  EXPECT_EQ(std::bit_cast<uint64_t>(a.value), std::bit_cast<uint64_t>(b.value));
  EXPECT_EQ(a.has_value, b.has_value);
  EXPECT_EQ(a.duration, b.duration);
  EXPECT_EQ(a.rung, b.rung);
  ASSERT_EQ(a.intermediate.size(), b.intermediate.size());
  for (size_t i = 0; i < a.intermediate.size(); ++i) {
    EXPECT_EQ(a.intermediate[i].step, b.intermediate[i].step);
    EXPECT_EQ(a.intermediate[i].value, b.intermediate[i].value);
  }
  EXPECT_EQ(a.intermediate_sequence, b.intermediate_sequence);
  EXPECT_EQ(a.error_code, b.error_code);
  EXPECT_EQ(a.error_message, b.error_message);
  EXPECT_EQ(a.error_retryable, b.error_retryable);
  EXPECT_EQ(a.has_error, b.has_error);
  EXPECT_EQ(a.pruned_by_pruner, b.pruned_by_pruner);
  EXPECT_EQ(a.ask_sequence, b.ask_sequence);
  EXPECT_EQ(a.terminal_sequence, b.terminal_sequence);
}

// The parameter is the sampler kind as a number, so one test body covers the saved state of each
// sampler.
class RoundTrip : public ::testing::TestWithParam<uint32_t> {};

TEST_P(RoundTrip, SavesLoadsAndContinuesAlike) {
  const uint32_t sampler = GetParam();
  std::unique_ptr<Optimizer> original = scenario(sampler);
  ASSERT_NE(original, nullptr);
  // The scenario holds every status, prunes by the pruner and, where allowed, a queue.
  std::set<uint32_t> statuses;
  bool pruner_pruned = false;
  for (const auto& t : original->trials()) {
    statuses.insert(t->status);
    pruner_pruned = pruner_pruned || t->pruned_by_pruner;
  }
  EXPECT_EQ(statuses.size(), 5u);
  EXPECT_TRUE(pruner_pruned);
  // For the four samplers named here the scenario leaves no queued lists; for the others two must
  // be waiting, so that the load has a queue to restore.
  const bool queues = sampler != QMX_SAMPLER_GA && sampler != QMX_SAMPLER_PSO && sampler != QMX_SAMPLER_CMAES &&
                      sampler != QMX_SAMPLER_GP_EI;
  EXPECT_EQ(original->queued_lists(), queues ? 2u : 0u);
  const Bytes first = save(*original);
  ASSERT_EQ(first.size() % 8, 0u);
  // A save that changed the optimizer, or wrote its state in an unstable order, would show up in
  // this second save.
  EXPECT_TRUE(same_but_time(first, save(*original))) << "two saves of one state";

  std::unique_ptr<Optimizer> restored = load(first);
  ASSERT_NE(restored, nullptr);
  // This catches state that is saved but lost on load. State that is never written would escape
  // it, hence the comparison of trials, queue and later asks below.
  EXPECT_TRUE(same_but_time(first, save(*restored))) << "save -> load -> save";
  bool match = false;
  ASSERT_EQ(restored->configuration_matches(*original, match), QMX_STATUS_OK);
  EXPECT_TRUE(match);
  // The same scenario built from other arguments must not match, which shows that the true above
  // is no constant answer.
  std::unique_ptr<Optimizer> reseeded = scenario(sampler, 21, 8);
  ASSERT_EQ(reseeded->configuration_matches(*original, match), QMX_STATUS_OK);
  EXPECT_FALSE(match);

  ASSERT_EQ(restored->trials().size(), original->trials().size());
  for (size_t i = 0; i < original->trials().size(); ++i) expect_same_trial(*original->trials()[i], *restored->trials()[i]);
  EXPECT_EQ(restored->queued_lists(), original->queued_lists());
  EXPECT_EQ(restored->event_sequence(), original->event_sequence());

  // Both finish the running trials and ask on: the same trials, queue first.
  for (const auto* opt : {original.get(), restored.get()}) {
    for (const auto& t : opt->trials()) {
      if (t->status == QMX_TRIAL_RUNNING) {
        // Only the loop variable adds the const; both optimizers were created non-const, so
        // casting it away is well defined.
        ASSERT_EQ(const_cast<Optimizer*>(opt)->tell_result(t->id, QMX_TRIAL_COMPLETED, scenario_objective(*t), nullptr),
                  QMX_STATUS_OK);
      }
    }
  }
  // From here on each ask depends on restored sampler state as well as on the trials, so a
  // position or population that was not brought back shows up as a differing trial.
  for (int i = 0; i < 24; ++i) {
    Trial* a = ask_ok(*original);
    Trial* b = ask_ok(*restored);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    expect_same_trial(*a, *b);
    // The objective is computed once, from the original's trial, and told to both, so the two
    // histories stay equal and a later difference cannot come from the feedback.
    const double f = scenario_objective(*a);
    ASSERT_EQ(original->tell_result(a->id, QMX_TRIAL_COMPLETED, f, nullptr), QMX_STATUS_OK);
    ASSERT_EQ(restored->tell_result(b->id, QMX_TRIAL_COMPLETED, f, nullptr), QMX_STATUS_OK);
  }
}

std::string sampler_name(const ::testing::TestParamInfo<uint32_t>& info) {
  static const char* const kNames[] = {"random", "sobol", "lhs", "ternary", "ga", "pso", "cmaes", "tpe", "gp_ei"};
  // Indexed without a bounds check: a wider range in the instantiation below needs a name added
  // here, in the order of the kinds.
  return kNames[info.param];
}

// Range leaves out its end, so this runs kinds 0 to 8, one for each of the nine names.
INSTANTIATE_TEST_SUITE_P(EverySampler, RoundTrip, ::testing::Range<uint32_t>(0, 9), sampler_name);

TEST(Save, FreshOptimizerEndsWithEmptyHistory) {
  Optimizer opt(optimizer_checkpoint::scenario_space(QMX_SAMPLER_RANDOM), default_options(3));
  const Bytes b = save(opt);
  ASSERT_EQ(b.size() % 8, 0u);
  ASSERT_EQ(std::memcmp(b.data(), "QMXOPT\r\n", 8), 0);
  EXPECT_EQ(load_le32(b.data() + 8), 1u);
  EXPECT_EQ(load_le32(b.data() + 12), 32u);
  EXPECT_EQ(load_le64(b.data() + 16), b.size());
  const uint64_t payload = load_le64(b.data() + 24);
  // The frame is a 32-byte header, the payload, padding to a multiple of 8 and an 8-byte checksum.
  // A payload of 61 bytes gets 3 of padding, 40 + 61 + 3 = 104; one of 64 gets none, also 104. The
  // outer % 8 keeps an aligned payload from gaining 8 bytes.
  EXPECT_EQ(b.size(), 40 + payload + (8 - payload % 8) % 8);
  // Trial count, queue count and sampler kind close the payload (u32 each).
  const unsigned char* tail = b.data() + 32 + payload - 12;
  EXPECT_EQ(load_le32(tail), 0u);
  EXPECT_EQ(load_le32(tail + 4), 0u);
  EXPECT_EQ(load_le32(tail + 8), 0u);
  // The checksum covers everything in front of it, header and padding included.
  EXPECT_EQ(load_le64(b.data() + b.size() - 8), fnv1a64(b.data(), b.size() - 8));
}

// An optimizer whose history the tests can bend past what the optimizer itself produces.
class BentOptimizer : public ProbeOptimizer {
 public:
  using ProbeOptimizer::ProbeOptimizer;
  // Moves the creation instant back, which makes the optimizer older without waiting.
  void age(std::chrono::nanoseconds by) { created_at_ -= by; }
  void add_empty_trials(size_t n) {
    for (size_t i = 0; i < n; ++i) trials_.push_back(std::make_unique<Trial>());
  }
  Trial& trial(size_t i) { return *trials_[i]; }
};

class BentGpEi : public GpEiSampler {
 public:
  using GpEiSampler::GpEiSampler;
  // The keys count up from 0, so none collides and an empty sampler ends with n entries.
  void observe(size_t n) {
    for (size_t i = 0; i < n; ++i) observations_.emplace(static_cast<int64_t>(i), std::vector<double>{});
  }
};

TEST(Save, RefusesStatesBeyondTheFormat) {
  struct Case {
    const char* what;
    // A factory and not a finished optimizer, so each state is built only when its turn comes and
    // a failure inside make is reported under its own trace.
    std::function<std::unique_ptr<Optimizer>()> make;
    qmx_status_t status;
    const char* message;
  };
  const auto space = [] { return optimizer_checkpoint::scenario_space(QMX_SAMPLER_RANDOM); };
  const Case cases[] = {
      {"a name that is not UTF-8",
       [&] {
         SearchSpace s = space();
         // The byte 0xC0 cannot occur in valid UTF-8.
         s.params[0].name = "x\xC0";
         return std::make_unique<Optimizer>(s, default_options());
       },
       QMX_STATUS_UNSUPPORTED, "optimizer space/options exceed checkpoint limits"},
      {"a constraint with more labels than references",
       [&] {
         SearchSpace s = space();
         // back() relies on the scenario space holding at least one constraint.
         s.constraints.back().labels.push_back("");
         return std::make_unique<Optimizer>(s, default_options());
       },
       QMX_STATUS_UNSUPPORTED, "optimizer space/options exceed checkpoint limits"},
      {"an age of the optimizer above 1e9 seconds",
       [&] {
         auto opt = std::make_unique<BentOptimizer>(space(), default_options());
         // One second past the limit; the time that really passes before the save only adds to it.
         // In nanoseconds this is about 1e18, which still fits in 64 bits.
         opt->age(std::chrono::seconds(1000000001));
         return opt;
       },
       QMX_STATUS_UNSUPPORTED, "optimizer elapsed time is not checkpointable"},
      {"more than 100000 trials",
       [&] {
         auto opt = std::make_unique<BentOptimizer>(space(), default_options());
         opt->add_empty_trials(100001);
         return opt;
       },
       QMX_STATUS_UNSUPPORTED, "optimizer history exceeds checkpoint limits"},
      {"an error message holding a zero byte",
       [&] {
         auto opt = std::make_unique<Optimizer>(space(), default_options());
         Trial* t = ask_ok(*opt);
         // The explicit length 3 keeps the zero byte; built from the literal alone, the string
         // would end after "a".
         const TrialError e{"BROKEN", std::string("a\0b", 3), false};
         EXPECT_EQ(opt->tell_result(t->id, QMX_TRIAL_FAILED, 0, &e), QMX_STATUS_OK);
         return opt;
       },
       QMX_STATUS_UNSUPPORTED, "optimizer state exceeds checkpoint limits"},
      {"an error code that is not UTF-8",
       [&] {
         auto opt = std::make_unique<Optimizer>(space(), default_options());
         Trial* t = ask_ok(*opt);
         // These three bytes would encode U+D800, a surrogate, which UTF-8 excludes although the
         // byte pattern looks well formed.
         const TrialError e{"\xED\xA0\x80", "surrogate", false};
         EXPECT_EQ(opt->tell_result(t->id, QMX_TRIAL_FAILED, 0, &e), QMX_STATUS_OK);
         return opt;
       },
       QMX_STATUS_UNSUPPORTED, "optimizer state exceeds checkpoint limits"},
      {"reports without their sequence numbers",
       [&] {
         auto opt = std::make_unique<BentOptimizer>(space(), default_options());
         Trial* t = ask_ok(*opt);
         EXPECT_EQ(opt->tell_intermediate(t->id, 0, 1.0, nullptr), QMX_STATUS_OK);
         // One report is left with no sequence number beside it. The two lists must have equal
         // lengths to be saved.
         opt->trial(0).intermediate_sequence.clear();
         return opt;
       },
       QMX_STATUS_UNSUPPORTED, "optimizer state exceeds checkpoint limits"},
      {"a sampler kind above 8",
       [&] {
         qmx_optimizer_options_t o = default_options();
         // 9 is one past the last kind. The constructor has to accept it, so that the refusal
         // comes from the save.
         o.sampler = 9;
         return std::make_unique<Optimizer>(space(), o);
       },
       QMX_STATUS_NOT_IMPLEMENTED, "optimizer sampler has no checkpoint codec"},
      {"more than 100000 GP-EI observations",
       [&] {
         auto opt = std::make_unique<BentGpEi>(optimizer_checkpoint::scenario_space(QMX_SAMPLER_GP_EI),
                                               sampler_options(QMX_SAMPLER_GP_EI));
         opt->observe(100001);
         return opt;
       },
       QMX_STATUS_UNSUPPORTED, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<Optimizer> opt = c.make();
    // Both outputs start dirty: a refused save must empty the buffer and replace the message, even
    // where the expected message is empty, as in the GP-EI case.
    Bytes out{1, 2, 3};
    std::string message = "stale";
    EXPECT_EQ(save_optimizer_checkpoint(*opt, out, &message), c.status);
    EXPECT_EQ(message, c.message);
    EXPECT_TRUE(out.empty());
  }
}

// A payload within 64 MiB whose frame is not: the two limits are told apart.
TEST(Save, FrameLimitIsSeparateFromThePayloadLimit) {
  Optimizer opt(optimizer_checkpoint::scenario_space(QMX_SAMPLER_RANDOM), default_options());
  const std::string mib(kCheckpointMaxString, 'e');
  for (int i = 0; i < 63; ++i) {
    Trial* t = ask_ok(opt);
    const TrialError e{"LARGE", mib, false};
    ASSERT_EQ(opt.tell_result(t->id, QMX_TRIAL_FAILED, 0, &e), QMX_STATUS_OK);
  }
  // One more trial, failed with a message that brings the payload to 64 MiB - 16.
  Trial* t = ask_ok(opt);
  const uint64_t payload = load_le64(save(opt).data() + 24);
  const std::string code = "LARGE";
  // The new text brings the payload to 64 MiB - 16, a multiple of 8, so no padding follows and the
  // frame is 40 bytes longer: 64 MiB + 24, over the limit. The sum adds only the text of code and
  // message, so it relies on a running trial otherwise taking as many bytes as a failed one.
  const uint64_t length = kCheckpointMaxBytes - 16 - payload - code.size();
  // The rest must fit in a single string, or the refusal would come from the string limit and not
  // from the frame.
  ASSERT_LE(length, kCheckpointMaxString);
  const TrialError e{code, std::string(length, 'e'), false};
  ASSERT_EQ(opt.tell_result(t->id, QMX_TRIAL_FAILED, 0, &e), QMX_STATUS_OK);
  Bytes out;
  std::string message;
  EXPECT_EQ(save_optimizer_checkpoint(opt, out, &message), QMX_STATUS_UNSUPPORTED);
  EXPECT_EQ(message, "optimizer checkpoint exceeds the 64 MiB format limit");
}

TEST(Save, AgesTheLoaderWouldRefuseAreWrittenAsZero) {
  BentOptimizer opt(optimizer_checkpoint::scenario_space(QMX_SAMPLER_RANDOM), default_options());
  ask_ok(opt);
  ask_ok(opt);
  ask_ok(opt);
  opt.trial(0).started_at -= 2000000000LL * 1000000000LL;  // asked 2e9 s ago
  // Subtracting this from a current time of zero or more does not fit in a signed 64-bit integer,
  // so a plain difference would overflow.
  opt.trial(1).started_at = std::numeric_limits<int64_t>::min();
  opt.trial(2).started_at += 3600LL * 1000000000LL;  // asked in an hour
  const Bytes b = save(opt);
  const std::vector<size_t> times = optimizer_checkpoint::time_fields(b.data(), b.size());
  ASSERT_EQ(times.size(), 4u);
  // Four time fields are found for three trials; the loop starts at 1 because the ages of the
  // trials take the last three places.
  for (size_t i = 1; i < 4; ++i) EXPECT_EQ(load_le64(b.data() + times[i]), 0u) << i;
  EXPECT_NE(load(b), nullptr);
}

// Both condition kinds link their child again on load, the first parent and kind winning.
TEST(Save, ConditionsOfBothKindsSurviveTheRoundTrip) {
  SearchSpace s;
  s.params.push_back(categorical("m", {"a", "b", "c"}));
  s.params.push_back(float_param("x", 0, 1));
  s.params.push_back(float_param("y", 0, 1));
  // The two conditions on x add up: it is active when m is neither "a" nor "b".
  add_condition(s, 1, "m", "a", QMX_CONDITION_ACTIVE_IF_NOT_IN);
  add_condition(s, 1, "m", "b", QMX_CONDITION_ACTIVE_IF_NOT_IN);
  add_condition(s, 2, "m", "c");
  Optimizer opt(s, default_options(4));
  for (int i = 0; i < 12; ++i) ask_ok(opt);
  const std::unique_ptr<Optimizer> loaded = load(save(opt));
  ASSERT_NE(loaded, nullptr);
  const ParamSpec& x = loaded->space().params[1];
  EXPECT_EQ(x.parent, "m");
  EXPECT_FALSE(x.active_when_in);
  EXPECT_EQ(x.parent_labels, (std::vector<std::string>{"a", "b"}));
  const ParamSpec& y = loaded->space().params[2];
  EXPECT_TRUE(y.active_when_in);
  EXPECT_EQ(y.parent_labels, std::vector<std::string>{"c"});
  for (int i = 0; i < 12; ++i) {
    const Trial& t = *loaded->trials()[static_cast<size_t>(i)];
    // With three labels, "not in {a, b}" and "in {c}" mean the same, so x and y must be active in
    // exactly the same trials.
    EXPECT_EQ(t.find("x")->active, t.find("m")->label == "c");
    EXPECT_EQ(t.find("y")->active, t.find("m")->label == "c");
  }
}

TEST(ConfigurationMatches, ComparesSpaceAndStoredOptions) {
  const SearchSpace space = optimizer_checkpoint::scenario_space(QMX_SAMPLER_RANDOM);
  Optimizer a(space, default_options(5));
  Optimizer b(space, default_options(5));
  bool match = false;
  ASSERT_EQ(a.configuration_matches(b, match), QMX_STATUS_OK);
  EXPECT_TRUE(match);
  ask_ok(a);  // trials are not compared
  ASSERT_EQ(a.configuration_matches(b, match), QMX_STATUS_OK);
  EXPECT_TRUE(match);
  qmx_optimizer_options_t reserved = default_options(5);
  reserved.reserved[0] = 1;  // not stored, so not compared
  ASSERT_EQ(Optimizer(space, reserved).configuration_matches(a, match), QMX_STATUS_OK);
  EXPECT_TRUE(match);
  qmx_optimizer_options_t timeout = default_options(5);
  timeout.timeout_seconds = 1;
  ASSERT_EQ(Optimizer(space, timeout).configuration_matches(a, match), QMX_STATUS_OK);
  EXPECT_FALSE(match);
  SearchSpace renamed = space;
  renamed.params[0].name = "y";
  // Only one parameter name differs here, with equal options, so the mismatch has to come from the
  // space.
  ASSERT_EQ(Optimizer(renamed, default_options(5)).configuration_matches(a, match), QMX_STATUS_OK);
  EXPECT_FALSE(match);
  renamed.params[0].name = "\xFF";
  // Set to true first, so the check below shows that a failing comparison writes false and does
  // not leave the old answer.
  match = true;
  // 0xFF never occurs in UTF-8. Such a space cannot be saved either, and the comparison reports it
  // as unsupported and not as a plain mismatch.
  EXPECT_EQ(Optimizer(renamed, default_options(5)).configuration_matches(a, match), QMX_STATUS_UNSUPPORTED);
  EXPECT_FALSE(match);
}

}  // namespace
}  // namespace qmx::core::opt
