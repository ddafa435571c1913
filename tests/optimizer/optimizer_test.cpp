// The ask/tell core: trial states, counters, the time budget, the queue of fixed values, the
// best trial and the construction of optimizers.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "optimizer/optimizer.hpp"
#include "probe_optimizer.hpp"
#include "space_builders.hpp"
#include "support/alloc_failure.hpp"

namespace qmx::core::opt {
namespace {

using namespace test;

// Exercises the ask/tell core directly, below the C interface. A trial is asked, may receive
// intermediate reports with ascending steps, and ends once as completed, failed, cancelled or
// pruned; each accepted change takes the next number from a shared event sequence. Many tests
// therefore check event_sequence() to prove that a refused or repeated call changed nothing.
// ProbeOptimizer replaces the clock, the counters or the sampling where a test needs a state that
// is hard to reach otherwise. The later tests cover the best trial, queued fixed values and
// make_optimizer.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// The four parameters become five entries in a trial, because the tuple w contributes two
// elements. x lies on a grid with step 0.1, which the enqueue tests depend on.
SearchSpace small_space() {
  SearchSpace s;
  s.params.push_back(int_param("k", 1, 10));
  s.params.push_back(float_param("x", 0, 1, 0.1));
  s.params.push_back(categorical("m", {"a", "b", "c"}));
  s.params.push_back(sorted_tuple("w", 2, 0, 1));
  return s;
}

// Uses EXPECT because a function returning a value cannot use ASSERT; after a failed ask the
// pointer may still be null.
Trial* ask(Optimizer& opt) {
  Trial* t = nullptr;
  EXPECT_EQ(opt.ask(&t), QMX_STATUS_OK);
  return t;
}

TrialError error(std::string code, std::string message, bool retryable = false) {
  return TrialError{std::move(code), std::move(message), retryable};
}

// Trial ids and event numbers both start at 0, and the two counters hold the next number to give
// out. After two asks both stand at 2.
TEST(Ask, NumbersTrialsAndEvents) {
  Optimizer opt(small_space(), default_options(1));
  EXPECT_EQ(opt.ask(nullptr), QMX_STATUS_NULL_POINTER);
  Trial* a = ask(opt);
  Trial* b = ask(opt);
  EXPECT_EQ(a->id, 0);
  EXPECT_EQ(b->id, 1);
  EXPECT_EQ(a->status, static_cast<uint32_t>(QMX_TRIAL_RUNNING));
  EXPECT_EQ(a->ask_sequence, 0);
  EXPECT_EQ(b->ask_sequence, 1);
  // -1 marks a trial that has not finished.
  EXPECT_EQ(a->terminal_sequence, -1);
  EXPECT_EQ(opt.next_trial_id(), 2);
  EXPECT_EQ(opt.event_sequence(), 2);
  EXPECT_EQ(opt.find(1), b);
  EXPECT_EQ(opt.find(2), nullptr);
  EXPECT_EQ(opt.trials().size(), 2u);
}

// set_counters takes the next trial id first and the next event number second. Either one at the
// largest int64 makes ask refuse before adding a trial, since the counter could not be advanced
// without overflow.
TEST(Ask, CountersAtTheirLimit) {
  ProbeOptimizer opt(small_space(), default_options());
  Trial* t = nullptr;
  opt.set_counters(kMax, 0);
  EXPECT_EQ(opt.ask(&t), QMX_STATUS_INTERNAL_ERROR);
  opt.set_counters(0, kMax);
  EXPECT_EQ(opt.ask(&t), QMX_STATUS_INTERNAL_ERROR);
  EXPECT_TRUE(opt.trials().empty());
}

TEST(Ask, TimeBudget) {
  qmx_optimizer_options_t options = default_options();
  ProbeOptimizer unlimited(small_space(), options);
  // Moving the fake clock replaces waiting. It is set relative to the creation time, from which
  // the budget runs.
  unlimited.fake_now = unlimited.created_at() + std::chrono::hours(1000);
  Trial* t = nullptr;
  EXPECT_EQ(unlimited.ask(&t), QMX_STATUS_OK);  // timeout 0: no budget

  options.timeout_seconds = 1.5;
  ProbeOptimizer opt(small_space(), options);
  ASSERT_EQ(opt.enqueue({{"k", 3}}), QMX_STATUS_OK);
  // Exactly 1.5 s after creation is still within a budget of 1.5 s; one millisecond more is not.
  opt.fake_now = opt.created_at() + std::chrono::milliseconds(1500);
  Trial* first = nullptr;
  EXPECT_EQ(opt.ask(&first), QMX_STATUS_OK);  // not strictly past the budget
  EXPECT_EQ(opt.queued_lists(), 0u);
  ASSERT_EQ(opt.enqueue({{"k", 4}}), QMX_STATUS_OK);
  opt.fake_now = opt.created_at() + std::chrono::milliseconds(1501);
  t = nullptr;
  EXPECT_EQ(opt.ask(&t), QMX_STATUS_CANCELLED);
  EXPECT_EQ(t, nullptr);
  EXPECT_EQ(opt.queued_lists(), 1u);  // the queue is not touched
  // Only the first ask used an id; the cancelled one spent none.
  EXPECT_EQ(opt.next_trial_id(), 1);
  Trial* batch[3] = {};
  int32_t got = 0;
  // With nothing asked, the batch passes on the reason as its status.
  EXPECT_EQ(opt.ask_batch(3, batch, &got), QMX_STATUS_CANCELLED);
  EXPECT_EQ(got, 0);
}

// A batch may end early without an error, but only if it already has a trial and the sampler is at
// a generation boundary. In the other cases the refusal is returned to the caller.
TEST(AskBatch, StopsAtBudgetOrGenerationBoundary) {
  {
    ProbeOptimizer opt(small_space(), default_options());
    Trial* out[4] = {};
    int32_t got = 0;
    EXPECT_EQ(opt.ask_batch(0, nullptr, &got), QMX_STATUS_OK);
    EXPECT_EQ(opt.ask_batch(4, out, &got), QMX_STATUS_OK);
    EXPECT_EQ(got, 4);
    EXPECT_EQ(out[3]->id, 3);
  }
  // A sampler that cannot start the generation beginning at id 2 until results come in.
  const auto generational = [](ProbeOptimizer& opt) {
    // Both hooks live inside the optimizer they refer to, so the captured reference stays valid.
    // Ids 0 and 1 are sampled and every later id is refused.
    opt.boundary_hook = [](int64_t id) { return id >= 2; };
    opt.sample_hook = [&opt](Trial& t, const FixedValues* fixed) {
      // The qualified name calls the base sampling directly, without virtual dispatch back to the
      // probe's override, where the hook is used.
      return t.id < 2 && opt.Optimizer::sample(t, fixed);
    };
  };
  {
    ProbeOptimizer opt(small_space(), default_options());
    generational(opt);
    Trial* out[5] = {};
    int32_t got = 0;
    EXPECT_EQ(opt.ask_batch(5, out, &got), QMX_STATUS_OK);
    // Trials 0 and 1 were asked, and the boundary at id 2 turned the refusal into a normal end.
    EXPECT_EQ(got, 2);
    EXPECT_EQ(out[2], nullptr);
    got = 0;
    EXPECT_EQ(opt.ask_batch(5, out, &got), QMX_STATUS_INVALID_ARGUMENT);  // none asked
    EXPECT_EQ(got, 0);
  }
  {
    // Without the boundary, a refused sample is an error even after trials were asked.
    ProbeOptimizer opt(small_space(), default_options());
    generational(opt);
    // Now the sampler still refuses id 2 but nothing declares a boundary there.
    opt.boundary_hook = nullptr;
    Trial* out[5] = {};
    int32_t got = 0;
    EXPECT_EQ(opt.ask_batch(5, out, &got), QMX_STATUS_INVALID_ARGUMENT);
    // The count is valid even though the call failed: two trials exist and are running, and the
    // caller must still finish them.
    EXPECT_EQ(got, 2);
  }
}

// Telling the same result twice is accepted, so a caller may safely repeat a report after losing
// the answer. A different value or status is refused, and the first result stands.
TEST(TellResult, TerminalStatesAndRepeats) {
  Optimizer opt(small_space(), default_options());
  Trial* t = ask(opt);
  const TrialError failed = error("OBJECTIVE_ERROR", "trial failed");
  EXPECT_EQ(opt.tell_result(t->id, QMX_TRIAL_COMPLETED, 0.5, nullptr), QMX_STATUS_OK);
  // The ask took event 0 and the result event 1, so the next number is 2.
  EXPECT_EQ(opt.event_sequence(), 2);
  EXPECT_EQ(t->terminal_sequence, 1);
  EXPECT_GE(t->duration, 0.0);
  EXPECT_EQ(opt.tell_result(t->id, QMX_TRIAL_COMPLETED, 0.5, nullptr), QMX_STATUS_OK);  // repeat
  EXPECT_EQ(opt.event_sequence(), 2);
  EXPECT_EQ(opt.tell_result(t->id, QMX_TRIAL_COMPLETED, 0.6, nullptr), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(opt.tell_result(t->id, QMX_TRIAL_FAILED, 0, &failed), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(opt.tell_result(t->id, QMX_TRIAL_PRUNED, 0, nullptr), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(t->status, static_cast<uint32_t>(QMX_TRIAL_COMPLETED));
  EXPECT_EQ(t->value, 0.5);
  EXPECT_EQ(opt.event_sequence(), 2);
}

// Each report is wrong in one way and the trial with id 0 stays running throughout. Completed
// needs a finite value and no error, pruned takes no error, and failed must have one.
TEST(TellResult, RefusedReportsChangeNothing) {
  Optimizer opt(small_space(), default_options());
  Trial* t = ask(opt);
  const TrialError e = error("X1", "boom");
  const struct {
    const char* name;
    int64_t id;
    int32_t status;
    double value;
    const TrialError* error;
  } refused[] = {
      {"status 0", 0, QMX_TRIAL_RUNNING, 1, nullptr},
      {"status 5", 0, 5, 1, nullptr},
      {"unknown id", 7, QMX_TRIAL_COMPLETED, 1, nullptr},
      {"completed NaN", 0, QMX_TRIAL_COMPLETED, std::nan(""), nullptr},
      {"completed infinite", 0, QMX_TRIAL_COMPLETED, HUGE_VAL, nullptr},
      {"completed with an error", 0, QMX_TRIAL_COMPLETED, 1, &e},
      {"pruned with an error", 0, QMX_TRIAL_PRUNED, 1, &e},
      {"failed without an error", 0, QMX_TRIAL_FAILED, 0, nullptr},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(opt.tell_result(r.id, r.status, r.value, r.error), QMX_STATUS_INVALID_ARGUMENT);
  }
  // An error needs both a code and a message. The C interface supplies defaults for an absent
  // text, but the core insists on complete ones.
  const TrialError no_code = error("", "boom");
  const TrialError no_message = error("X1", "");
  EXPECT_EQ(opt.tell_result(0, QMX_TRIAL_CANCELLED, 0, &no_code), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(opt.tell_result(0, QMX_TRIAL_CANCELLED, 0, &no_message), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(t->status, static_cast<uint32_t>(QMX_TRIAL_RUNNING));
  EXPECT_FALSE(t->has_error);
  // Only the ask was counted.
  EXPECT_EQ(opt.event_sequence(), 1);
}

// A repeat has to match in everything the trial stored. For a failed trial that includes the
// retryable flag; for a pruned one the value plays no part.
TEST(TellResult, FailedAndCancelledCarryTheirError) {
  Optimizer opt(small_space(), default_options());
  Trial* failed = ask(opt);
  Trial* pruned = ask(opt);
  const TrialError e = error("GPU_OOM", "device out of memory", true);
  EXPECT_EQ(opt.tell_result(failed->id, QMX_TRIAL_FAILED, 0, &e), QMX_STATUS_OK);
  EXPECT_TRUE(failed->has_error);
  EXPECT_EQ(failed->error_code, "GPU_OOM");
  EXPECT_EQ(failed->error_message, "device out of memory");
  EXPECT_TRUE(failed->error_retryable);
  EXPECT_FALSE(failed->has_value);
  EXPECT_EQ(opt.tell_result(failed->id, QMX_TRIAL_FAILED, 0, &e), QMX_STATUS_OK);  // repeat
  const TrialError not_retryable = error("GPU_OOM", "device out of memory", false);
  EXPECT_EQ(opt.tell_result(failed->id, QMX_TRIAL_FAILED, 0, &not_retryable), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(opt.tell_result(failed->id, QMX_TRIAL_CANCELLED, 0, &e), QMX_STATUS_INVALID_ARGUMENT);

  EXPECT_EQ(opt.tell_result(pruned->id, QMX_TRIAL_PRUNED, 0, nullptr), QMX_STATUS_OK);
  // Told with 1 instead of 0 and still a repeat, because the value of a pruned trial is not
  // compared.
  EXPECT_EQ(opt.tell_result(pruned->id, QMX_TRIAL_PRUNED, 1, nullptr), QMX_STATUS_OK);  // repeat
  EXPECT_EQ(opt.tell_result(pruned->id, QMX_TRIAL_COMPLETED, 1, nullptr), QMX_STATUS_INVALID_ARGUMENT);
  // Two asks and two results; the repeats and refusals added no events.
  EXPECT_EQ(opt.event_sequence(), 4);
}

TEST(TellResult, EventSequenceAtItsLimit) {
  ProbeOptimizer opt(small_space(), default_options());
  Trial* t = ask(opt);
  // The next id stays at 1 to match the one trial asked. Only the event number is exhausted.
  opt.set_counters(1, kMax);
  EXPECT_EQ(opt.tell_result(t->id, QMX_TRIAL_COMPLETED, 1, nullptr), QMX_STATUS_INTERNAL_ERROR);
  const TrialError e = error("E2", "x");
  EXPECT_EQ(opt.tell_result(t->id, QMX_TRIAL_FAILED, 0, &e), QMX_STATUS_INTERNAL_ERROR);
  EXPECT_EQ(t->status, static_cast<uint32_t>(QMX_TRIAL_RUNNING));
  // The limit is checked before the trial is written to, so not even the error fields are set.
  EXPECT_FALSE(t->has_error);
}

// Reports must come with rising, non-negative steps and finite values. Sending the last report
// again is accepted without a new event, while the same step with another value is refused.
TEST(TellIntermediate, StepsAscendAndRepeatsAreHarmless) {
  Optimizer opt(small_space(), default_options());
  Trial* t = ask(opt);
  int32_t prune = 7;
  EXPECT_EQ(opt.tell_intermediate(t->id, 1, 0.9, &prune), QMX_STATUS_OK);
  EXPECT_EQ(prune, 0);
  EXPECT_EQ(opt.tell_intermediate(t->id, 3, 0.8, &prune), QMX_STATUS_OK);
  const int64_t events = opt.event_sequence();
  EXPECT_EQ(opt.tell_intermediate(t->id, 3, 0.8, &prune), QMX_STATUS_OK);  // the same report again
  EXPECT_EQ(opt.event_sequence(), events);
  EXPECT_EQ(opt.tell_intermediate(t->id, 2, 0.7, &prune), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(opt.tell_intermediate(t->id, 3, 0.7, &prune), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(opt.tell_intermediate(t->id, -1, 0.7, &prune), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(opt.tell_intermediate(t->id, 4, std::nan(""), &prune), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(opt.tell_intermediate(9, 4, 0.1, &prune), QMX_STATUS_INVALID_ARGUMENT);
  ASSERT_EQ(t->intermediate.size(), 2u);
  EXPECT_EQ(t->intermediate[1].step, 3);
  // The ask was event 0, so the two stored reports hold 1 and 2, and the repeat left no entry.
  EXPECT_EQ(t->intermediate_sequence, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(t->rung, 3);
  EXPECT_EQ(opt.tell_intermediate(t->id, 4, 0.5, nullptr), QMX_STATUS_OK);
  EXPECT_EQ(opt.tell_result(t->id, QMX_TRIAL_COMPLETED, 0.5, nullptr), QMX_STATUS_OK);
  EXPECT_EQ(opt.tell_intermediate(t->id, 5, 0.5, &prune), QMX_STATUS_INVALID_ARGUMENT);  // finished

  ProbeOptimizer limited(small_space(), default_options());
  Trial* u = ask(limited);
  limited.set_counters(1, kMax - 1);  // a report and a prune must both still fit
  EXPECT_EQ(limited.tell_intermediate(u->id, 0, 1, nullptr), QMX_STATUS_INTERNAL_ERROR);
  EXPECT_TRUE(u->intermediate.empty());
  // Two numbers are left: the report takes kMax - 2, and a prune could still take kMax - 1.
  limited.set_counters(1, kMax - 2);
  EXPECT_EQ(limited.tell_intermediate(u->id, 0, 1, nullptr), QMX_STATUS_OK);
}

// The pruner ends the trial inside tell_intermediate. Repeating the very report that pruned it
// answers 1 again, so a worker that missed the answer still learns to stop. A changed report is
// refused.
TEST(TellIntermediate, PrunerStopsTheTrialAndItsRepeatAnswersZero) {
  qmx_optimizer_options_t options = default_options();
  options.pruner = QMX_PRUNER_MEDIAN;
  // With one startup trial, the report of a alone is enough to judge b.
  options.n_startup_trials = 1;
  Optimizer opt(small_space(), options);
  Trial* a = ask(opt);
  Trial* b = ask(opt);
  int32_t prune = -1;
  EXPECT_EQ(opt.tell_intermediate(a->id, 3, 0.5, &prune), QMX_STATUS_OK);
  EXPECT_EQ(prune, 0);
  EXPECT_EQ(opt.tell_intermediate(b->id, 3, 0.6, &prune), QMX_STATUS_OK);  // worse than the median 0.5
  EXPECT_EQ(prune, 1);
  EXPECT_EQ(b->status, static_cast<uint32_t>(QMX_TRIAL_PRUNED));
  EXPECT_TRUE(b->pruned_by_pruner);
  EXPECT_EQ(b->intermediate_sequence, (std::vector<int64_t>{3}));
  // Events 0 and 1 are the asks, 2 is the report of a, 3 the report of b and 4 its pruning. The
  // report and the prune are separate events.
  EXPECT_EQ(b->terminal_sequence, 4);
  EXPECT_EQ(opt.event_sequence(), 5);

  // Reset so that the 1 below must have been written by the repeated call.
  prune = -1;
  EXPECT_EQ(opt.tell_intermediate(b->id, 3, 0.6, &prune), QMX_STATUS_OK);
  EXPECT_EQ(prune, 1);
  EXPECT_EQ(opt.tell_intermediate(b->id, 3, 0.7, &prune), QMX_STATUS_INVALID_ARGUMENT);
  // A refused report also writes the flag, setting it to 0. The status has to be read first, since
  // b is in fact pruned.
  EXPECT_EQ(prune, 0);
  EXPECT_EQ(opt.tell_intermediate(b->id, 4, 0.6, &prune), QMX_STATUS_INVALID_ARGUMENT);
  // Confirming the prune through tell_result counts as a repeat and adds no event.
  EXPECT_EQ(opt.tell_result(b->id, QMX_TRIAL_PRUNED, 0, nullptr), QMX_STATUS_OK);
  EXPECT_EQ(opt.event_sequence(), 5);

  // A trial pruned by the caller has no pruning report to repeat.
  Trial* c = ask(opt);
  ASSERT_EQ(opt.tell_intermediate(c->id, 1, 0.1, nullptr), QMX_STATUS_OK);
  ASSERT_EQ(opt.tell_result(c->id, QMX_TRIAL_PRUNED, 0, nullptr), QMX_STATUS_OK);
  EXPECT_EQ(opt.tell_intermediate(c->id, 1, 0.1, &prune), QMX_STATUS_INVALID_ARGUMENT);
}

// tell_intermediate stores the report before asking the pruner, so an exception in between has to
// undo it. Each round makes a different allocation fail and then expects the trial and the counter
// exactly as they were.
TEST(TellIntermediate, AFailingPrunerLeavesNoReport) {
  qmx_optimizer_options_t options = default_options();
  options.pruner = QMX_PRUNER_MEDIAN;
  options.n_startup_trials = 1;
  Optimizer opt(small_space(), options);
  // Three earlier reports at step 0 give the pruner peers to collect, which leads to the third
  // allocation.
  for (int i = 0; i < 3; ++i) {
    Trial* t = ask(opt);
    ASSERT_EQ(opt.tell_intermediate(t->id, 0, i, nullptr), QMX_STATUS_OK);
  }
  Trial* t = ask(opt);
  const int64_t events = opt.event_sequence();
  // Allocation 0 holds the report, 1 its event number, 2 the pruner's list of peers.
  for (long after = 0; after < 3; ++after) {
    SCOPED_TRACE(after);
    {
      // Ends before the checks, so that they can allocate again.
      qmx::testing::FailAllocation fail(after);
      EXPECT_THROW(opt.tell_intermediate(t->id, 0, 5, nullptr), std::bad_alloc);
    }
    EXPECT_TRUE(t->intermediate.empty());
    EXPECT_TRUE(t->intermediate_sequence.empty());
    EXPECT_EQ(opt.event_sequence(), events);
  }
  // The same report goes through once memory is available, as nothing of the failed attempts is
  // left.
  EXPECT_EQ(opt.tell_intermediate(t->id, 0, 5, nullptr), QMX_STATUS_OK);
}

// Values are told as 2, 5, 2, 5, and the fifth trial fails. Each extreme occurs twice, so the tie
// must go to the earlier trial: id 0 when minimizing, id 1 when maximizing.
TEST(Best, EarliestOfTheBestCompletedValues) {
  for (const uint32_t direction : {QMX_OPT_DIRECTION_MINIMIZE, QMX_OPT_DIRECTION_MAXIMIZE}) {
    SCOPED_TRACE(direction);
    qmx_optimizer_options_t options = default_options();
    options.direction = direction;
    Optimizer opt(small_space(), options);
    double value = -1;
    EXPECT_EQ(opt.best(&value), nullptr);
    // Without a completed trial the value output is left untouched.
    EXPECT_EQ(value, -1);
    std::vector<Trial*> t;
    for (int i = 0; i < 5; ++i) t.push_back(ask(opt));
    const TrialError e = error("E1", "failed");
    ASSERT_EQ(opt.tell_result(0, QMX_TRIAL_COMPLETED, 2.0, nullptr), QMX_STATUS_OK);
    ASSERT_EQ(opt.tell_result(1, QMX_TRIAL_COMPLETED, 5.0, nullptr), QMX_STATUS_OK);
    ASSERT_EQ(opt.tell_result(2, QMX_TRIAL_COMPLETED, 2.0, nullptr), QMX_STATUS_OK);
    ASSERT_EQ(opt.tell_result(3, QMX_TRIAL_COMPLETED, 5.0, nullptr), QMX_STATUS_OK);
    ASSERT_EQ(opt.tell_result(4, QMX_TRIAL_FAILED, 0, &e), QMX_STATUS_OK);
    const Trial* best = opt.best(&value);
    EXPECT_EQ(best, direction == QMX_OPT_DIRECTION_MAXIMIZE ? t[1] : t[0]);
    EXPECT_EQ(value, direction == QMX_OPT_DIRECTION_MAXIMIZE ? 5.0 : 2.0);
  }
}

// Fixed values are checked when queued, not when asked. Numbers must lie in range and on the grid,
// categorical and ordinal values are whole indices, a name may occur once, and sorted tuples
// cannot be fixed, neither as a whole nor by element.
TEST(Enqueue, ChecksAndSnapsFixedValues) {
  SearchSpace space = small_space();
  space.params.push_back(log_int_param("n", 1, 1000));
  space.params.push_back(ordinal("o", {0.5, 1.5}, {"0.5", "1.5"}));
  const struct {
    const char* name;
    FixedValues pairs;
    qmx_status_t status;
  } cases[] = {
      {"empty list", {}, QMX_STATUS_OK},
      {"int on the grid", {{"k", 10}}, QMX_STATUS_OK},
      {"int below low", {{"k", 0}}, QMX_STATUS_INVALID_ARGUMENT},
      {"int fraction", {{"k", 2.5}}, QMX_STATUS_INVALID_ARGUMENT},
      {"log int", {{"n", 999}}, QMX_STATUS_OK},
      {"float off the grid", {{"x", 0.35}}, QMX_STATUS_INVALID_ARGUMENT},
      {"float above high", {{"x", 1.01}}, QMX_STATUS_INVALID_ARGUMENT},
      {"categorical last index", {{"m", 2}}, QMX_STATUS_OK},
      {"categorical index past the end", {{"m", 3}}, QMX_STATUS_INVALID_ARGUMENT},
      {"categorical fractional index", {{"m", 0.5}}, QMX_STATUS_INVALID_ARGUMENT},
      {"ordinal index", {{"o", 1}}, QMX_STATUS_OK},
      {"sorted tuple", {{"w", 0.5}}, QMX_STATUS_INVALID_ARGUMENT},
      {"tuple element", {{"w#0", 0.5}}, QMX_STATUS_INVALID_ARGUMENT},
      {"unknown name", {{"zz", 1}}, QMX_STATUS_INVALID_ARGUMENT},
      {"name twice", {{"k", 1}, {"k", 2}}, QMX_STATUS_INVALID_ARGUMENT},
      {"NaN", {{"k", std::nan("")}}, QMX_STATUS_INVALID_ARGUMENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new optimizer for each case, so the queue length shows the effect of this one call.
    Optimizer opt(space, default_options());
    EXPECT_EQ(opt.enqueue(c.pairs), c.status);
    EXPECT_EQ(opt.queued_lists(), c.status == QMX_STATUS_OK ? 1u : 0u);
  }

  Optimizer opt(space, default_options());
  ASSERT_EQ(opt.enqueue({{"x", 0.3}, {"m", 1}}), QMX_STATUS_OK);
  ASSERT_EQ(opt.enqueue({{"k", 4}}), QMX_STATUS_OK);
  Trial* first = ask(opt);
  // 0.3 is accepted as close enough to a grid point and is then replaced by that point. 0.1 * 3 is
  // slightly more than the literal 0.3, so an exact comparison tells the two apart. 0.35 lies
  // between points and is refused above.
  EXPECT_EQ(first->find("x")->value, 0.1 * 3);  // the grid point, 0.30000000000000004
  EXPECT_EQ(first->find("x")->value, 0.30000000000000004);
  EXPECT_EQ(first->find("m")->label, "b");
  Trial* second = ask(opt);
  EXPECT_EQ(second->find("k")->value, 4);
  EXPECT_EQ(opt.queued_lists(), 0u);

  ProbeOptimizer refusing(space, default_options());
  // Stands for a sampler that cannot honour fixed values: even a valid list is turned away.
  refusing.enqueue_allowed = false;
  EXPECT_EQ(refusing.enqueue({{"k", 4}}), QMX_STATUS_UNSUPPORTED);
}

// The list passes the checks of enqueue, which look at the values one by one; the conflict with
// the constraint only shows during the ask. The list is then gone, so the next ask is not stuck on
// it.
TEST(Enqueue, AFailedAskConsumesTheListButNotTheCounters) {
  SearchSpace space;
  space.params = {int_param("k", 1, 5), categorical("m", {"a", "b"}), float_param("c", 0, 1)};
  add_condition(space, 2, "m", "a");
  // k needs c to be active, and k has no condition of its own. So m must be "a" in every valid
  // trial.
  space.constraints.push_back(constraint(QMX_CONSTRAINT_REQUIRES, {"k", "c"}, {"", ""}));
  Optimizer opt(space, default_options());
  ASSERT_EQ(opt.enqueue({{"m", 1}}), QMX_STATUS_OK);  // m = "b" switches c off: never satisfiable
  Trial* t = nullptr;
  EXPECT_EQ(opt.ask(&t), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(opt.queued_lists(), 0u);
  // The failed ask used neither an id nor an event number, so the next trial is still id 0.
  EXPECT_EQ(opt.next_trial_id(), 0);
  EXPECT_EQ(opt.event_sequence(), 0);
  Trial* next = nullptr;
  ASSERT_EQ(opt.ask(&next), QMX_STATUS_OK);  // random again, so it can meet the constraint
  EXPECT_EQ(next->id, 0);
  EXPECT_EQ(next->find("m")->label, "a");
}

// Completed and pruned trials both count as resolved, running ones do not.
TEST(ResolvedInRange, CountsFinishedTrials) {
  Optimizer opt(small_space(), default_options());
  for (int i = 0; i < 4; ++i) ask(opt);
  ASSERT_EQ(opt.tell_result(1, QMX_TRIAL_COMPLETED, 1, nullptr), QMX_STATUS_OK);
  ASSERT_EQ(opt.tell_result(2, QMX_TRIAL_PRUNED, 0, nullptr), QMX_STATUS_OK);
  EXPECT_EQ(opt.resolved_in_range(0, 4), 2);
  // The second argument is not an exclusive end, as the range would be empty then; trial 2 is
  // counted.
  EXPECT_EQ(opt.resolved_in_range(2, 2), 1);
  // The range may reach past the last trial asked.
  EXPECT_EQ(opt.resolved_in_range(3, 10), 0);
}

// The order of checks decides which message a caller sees when several things are wrong: options,
// then the space itself, then whether the sampler can handle that space.
TEST(MakeOptimizer, StepsInOrder) {
  SearchSpace space = small_space();
  // A hard constraint that random and TPE sampling accept but GP-EI refuses.
  space.constraints.push_back(constraint(QMX_CONSTRAINT_MUTEX, {"k", "m"}, {"", "a"}));
  const struct {
    const char* name;
    uint32_t sampler;
    uint32_t pruner;
    bool empty_space;
    qmx_status_t status;
    const char* message;
  } cases[] = {
      {"random", QMX_SAMPLER_RANDOM, QMX_PRUNER_NONE, false, QMX_STATUS_OK, ""},
      {"options first", 12, QMX_PRUNER_NONE, true, QMX_STATUS_NOT_IMPLEMENTED, "unknown or unimplemented sampler kind"},
      {"then the space", QMX_SAMPLER_RANDOM, QMX_PRUNER_NONE, true, QMX_STATUS_INVALID_ARGUMENT,
       "search space requires at least one parameter"},
      {"space for the sampler", QMX_SAMPLER_GP_EI, QMX_PRUNER_NONE, false, QMX_STATUS_UNSUPPORTED,
       "hard constraints are unsupported by sampler gp_ei"},
      {"a sampler that takes hard constraints", QMX_SAMPLER_TPE, QMX_PRUNER_NONE, false, QMX_STATUS_OK, ""},
      {"with a pruner", QMX_SAMPLER_RANDOM, QMX_PRUNER_RACING, false, QMX_STATUS_OK, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qmx_optimizer_options_t options = default_options();
    options.sampler = c.sampler;
    options.pruner = c.pruner;
    qmx_status_t status = QMX_STATUS_INTERNAL_ERROR;
    // Both outputs start with wrong contents, so success has to set the status and empty the
    // message.
    std::string message = "stale";
    const std::unique_ptr<Optimizer> opt =
        make_optimizer(c.empty_space ? SearchSpace{} : space, options, &status, &message);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(opt != nullptr, c.status == QMX_STATUS_OK);
    if (opt != nullptr) {
      EXPECT_EQ(opt->pruner() != nullptr, c.pruner != QMX_PRUNER_NONE);
    }
  }
  // The status and message pointers may be left out; a null result is then the only sign of
  // failure.
  EXPECT_EQ(make_optimizer(SearchSpace{}, default_options()), nullptr);  // no outputs wanted
}

// The optimizer copies the space, so the caller may change its own afterwards. The direction here
// follows from the metric: 3 leads to maximizing and 19 to minimizing.
TEST(MakeOptimizer, KeepsItsOwnSpaceAndResolvesTheDirection) {
  SearchSpace space = small_space();
  qmx_optimizer_options_t options = default_options();
  options.metric = 3;
  std::unique_ptr<Optimizer> opt = make_optimizer(space, options);
  ASSERT_NE(opt, nullptr);
  EXPECT_EQ(opt->direction(), QMX_OPT_DIRECTION_MAXIMIZE);
  space.params.clear();
  Trial* t = nullptr;
  ASSERT_EQ(opt->ask(&t), QMX_STATUS_OK);
  // k, x, m and the two elements of w, although the caller's list is empty by now.
  EXPECT_EQ(t->params.size(), 5u);
  options.metric = 19;
  EXPECT_EQ(make_optimizer(small_space(), options)->direction(), QMX_OPT_DIRECTION_MINIMIZE);
}

// The deepest chain a checkpoint can hold: each parameter is active only while every earlier
// one chose "a". Asking walks the chain without recursion.
TEST(Ask, HundredThousandDeepConditionChain) {
  constexpr size_t kDepth = 100000;
  SearchSpace space;
  space.params.reserve(kDepth);
  for (size_t i = 0; i < kDepth; ++i) space.params.push_back(categorical("p" + std::to_string(i), {"a", "b"}));
  // Each parameter names only its direct predecessor. An inactive predecessor makes it inactive
  // too, and that is how the whole chain depends on every earlier choice.
  for (size_t i = 1; i < kDepth; ++i) add_condition(space, i, "p" + std::to_string(i - 1), "a");
  qmx_status_t status = QMX_STATUS_INTERNAL_ERROR;
  std::unique_ptr<Optimizer> opt = make_optimizer(space, default_options(17), &status);
  ASSERT_EQ(status, QMX_STATUS_OK);
  for (int rep = 0; rep < 2; ++rep) {
    Trial* t = nullptr;
    ASSERT_EQ(opt->ask(&t), QMX_STATUS_OK);
    ASSERT_EQ(t->params.size(), kDepth);
    bool chain = true;
    // chain holds what the next parameter should be. With labels a, a, b the first three are
    // active, and from the fourth on all are inactive, even where the label is "a" again.
    for (size_t i = 0; i < kDepth; ++i) {
      // ASSERT stops at the first mismatch; otherwise one early mistake could print up to 100000
      // failures.
      ASSERT_EQ(t->params[i].second.active, chain) << "p" << i;
      chain = chain && t->params[i].second.label == "a";
    }
  }
}

}  // namespace
}  // namespace qmx::core::opt
