// The optimizer and trial functions of the C interface: argument checks, messages of create
// and load, the error texts of failed trials, the checkpoint array and the trial getters.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/byte_cursor.hpp"
#include "optimizer/optimizer_handle.hpp"
#include "support/alloc_failure.hpp"
#include "virazo.h"

namespace {

// Drives the C functions for optimizers and trials the way a caller would, checking status codes,
// out-pointers and the message kept in the context. SetUp builds one small search space and
// default options, make turns them into an optimizer and ask draws a trial from it. The tests
// share that state, so one that edits options_ affects the make calls after it. Out-parameters
// often start as a non-null dummy or as 7, which shows that a failing call really cleared them. An
// optimizer stored in opt_ is destroyed in TearDown, and the others are destroyed by the test that
// made them.
class Capi : public ::testing::Test {
 protected:
  // ASSERT stops the setup at the first failure. TearDown still runs then, which is why the
  // handles start out null.
  void SetUp() override {
    ASSERT_EQ(qmx_context_create(&ctx_), QMX_STATUS_OK);
    ASSERT_EQ(qmx_search_space_create(&space_), QMX_STATUS_OK);
    const char* labels[] = {"a", "b", "c"};
    ASSERT_EQ(qmx_search_space_add_float(space_, "x", 0, 1, 0, 0), QMX_STATUS_OK);
    ASSERT_EQ(qmx_search_space_add_int(space_, "k", 1, 20, 1, 0), QMX_STATUS_OK);
    ASSERT_EQ(qmx_search_space_add_categorical(space_, "m", QMX_CATEGORY_STRING, labels, 3), QMX_STATUS_OK);
    ASSERT_EQ(qmx_search_space_add_sorted_tuple(space_, "w", 2, 0, 1, 0), QMX_STATUS_OK);
    ASSERT_EQ(qmx_search_space_add_float(space_, "c", 0, 1, 0, 0), QMX_STATUS_OK);
    // The two arrays run in parallel: c is the parameter being switched and m = "a" is the
    // condition, so c is active only while m holds its first label.
    const char* refs[] = {"c", "m"};
    const char* when[] = {"", "a"};
    ASSERT_EQ(qmx_search_space_add_constraint(space_, QMX_CONDITION_ACTIVE_IF_IN, refs, when, 2), QMX_STATUS_OK);
    qmx_optimizer_options_init(&options_);
    options_.seed = 5;
  }
  // The order is optimizer, space, context. Handles a test never filled, or set back to null,
  // reach the destroy functions as null pointers.
  void TearDown() override {
    qmx_optimizer_destroy(opt_);
    qmx_search_space_destroy(space_);
    qmx_context_destroy(ctx_);
  }

  // Writes the sampler into options_ before creating, so every call sets it anew and falls back to
  // random sampling. The result is not stored in opt_: the caller either assigns it there or
  // destroys it. A failed create prints the context's message.
  qmx_optimizer_s* make(uint32_t sampler = QMX_SAMPLER_RANDOM) {
    options_.sampler = sampler;
    qmx_optimizer_s* opt = nullptr;
    EXPECT_EQ(qmx_optimizer_create(ctx_, space_, &options_, &opt), QMX_STATUS_OK) << qmx_context_last_error(ctx_);
    return opt;
  }
  // The returned trial is never freed by the tests. Earlier pointers stay usable after later asks,
  // which several tests rely on.
  qmx_trial_s* ask(qmx_optimizer_s* opt) {
    qmx_trial_s* t = nullptr;
    EXPECT_EQ(qmx_optimizer_ask(opt, &t), QMX_STATUS_OK);
    return t;
  }
  std::string error() const { return qmx_context_last_error(ctx_); }

  qmx_context_s* ctx_ = nullptr;
  qmx_search_space_s* space_ = nullptr;
  qmx_optimizer_options_t options_{};
  qmx_optimizer_s* opt_ = nullptr;
};

TEST_F(Capi, CreateChecksItsArguments) {
  // A dummy non-null address, never used as an optimizer. It lets the test see that create sets
  // the out-pointer to null even when the context itself is null.
  qmx_optimizer_s* opt = reinterpret_cast<qmx_optimizer_s*>(&options_);
  EXPECT_EQ(qmx_optimizer_create(ctx_, space_, &options_, nullptr), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_optimizer_create(nullptr, space_, &options_, &opt), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(opt, nullptr);
  // One refused create: the space, size and sampler to pass, then the status and the exact context
  // message expected.
  struct Case {
    const char* what;
    const qmx_search_space_s* space;
    uint64_t struct_size;
    uint32_t sampler;
    qmx_status_t status;
    const char* message;
  };
  qmx_search_space_s* empty = nullptr;
  ASSERT_EQ(qmx_search_space_create(&empty), QMX_STATUS_OK);
  // Each row spoils one thing and keeps the rest valid, so the message can have one cause only.
  // 120 bytes is the smallest accepted struct_size, and 119 is refused.
  const Case cases[] = {
      {"null space", nullptr, 120, 0, QMX_STATUS_NULL_POINTER, "null pointer in qmx_optimizer_create"},
      {"struct_size 119", space_, 119, 0, QMX_STATUS_INVALID_ARGUMENT,
       "qmx_optimizer_options_t.struct_size is smaller than the ABI 2.1 layout"},
      {"sampler 9", space_, 120, 9, QMX_STATUS_NOT_IMPLEMENTED, "unknown or unimplemented sampler kind"},
      {"empty space", empty, 120, 0, QMX_STATUS_INVALID_ARGUMENT, "search space requires at least one parameter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy for each case, so that a bad size or sampler does not leak into the next one.
    qmx_optimizer_options_t o = options_;
    o.struct_size = c.struct_size;
    o.sampler = c.sampler;
    // Made non-null again because the previous round left it null; otherwise the check below would
    // prove nothing.
    opt = reinterpret_cast<qmx_optimizer_s*>(&o);
    EXPECT_EQ(qmx_optimizer_create(ctx_, c.space, &o, &opt), c.status);
    EXPECT_EQ(opt, nullptr);
    EXPECT_EQ(error(), c.message);
  }
  EXPECT_EQ(qmx_optimizer_create(ctx_, space_, nullptr, &opt), QMX_STATUS_NULL_POINTER);
  qmx_search_space_destroy(empty);
}

// A caller built with a larger options struct must still work. The bytes behind the known options
// are 0xAB, so reading them as settings would bring in garbage.
TEST_F(Capi, CreateReadsTheFirst120BytesOfALongerRecord) {
  unsigned char record[200];
  std::memset(record, 0xAB, sizeof record);
  std::memcpy(record, &options_, sizeof options_);
  const uint64_t size = 200;
  // struct_size is the first field, and it has to be overwritten after the options are copied in,
  // since that copy brings its own size along.
  std::memcpy(record, &size, 8);
  qmx_optimizer_s* opt = nullptr;
  ASSERT_EQ(qmx_optimizer_create(ctx_, space_, reinterpret_cast<const qmx_optimizer_options_t*>(record), &opt),
            QMX_STATUS_OK);
  // The optimizer keeps the size of the layout it understood, not the 200 the caller passed.
  EXPECT_EQ(opt->optimizer->options().struct_size, 120u);
  EXPECT_EQ(opt->optimizer->options().seed, 5u);
  // The space was copied: destroying the caller's leaves the optimizer working.
  qmx_search_space_destroy(space_);
  // Keeps TearDown from destroying the same space a second time.
  space_ = nullptr;
  EXPECT_NE(ask(opt), nullptr);
  qmx_optimizer_destroy(opt);
  qmx_optimizer_destroy(nullptr);
}

// An allocation failure inside create must come back as a status, with a null optimizer and a
// readable message in the context, and must not escape as an exception.
TEST_F(Capi, CreateOutOfMemory) {
  bool failed = false;
  for (long after = 0; after < 64 && !failed; ++after) {
    qmx_optimizer_s* opt = nullptr;
    qmx_status_t status;
    {
      // The failure is limited to this block, so that the strings and test messages built
      // afterwards can allocate normally.
      qmx::testing::FailAllocation fail(after);
      status = qmx_optimizer_create(ctx_, space_, &options_, &opt);
    }
    if (status == QMX_STATUS_OK) {
      qmx_optimizer_destroy(opt);
      break;
    }
    failed = true;
    EXPECT_EQ(status, QMX_STATUS_OUT_OF_MEMORY);
    EXPECT_EQ(opt, nullptr);
    EXPECT_EQ(error(), "out of memory in qmx_optimizer_create");
  }
  EXPECT_TRUE(failed);
}

// Covers single and batched asks. The count is written on every batch call that supplies a place
// for it, and it becomes 0 when the call is refused.
TEST_F(Capi, AskAndBatch) {
  opt_ = make();
  qmx_trial_s* t = reinterpret_cast<qmx_trial_s*>(&options_);
  EXPECT_EQ(qmx_optimizer_ask(nullptr, &t), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_optimizer_ask(opt_, nullptr), QMX_STATUS_NULL_POINTER);
  int32_t got = 7;
  // Asking for zero trials needs no output array.
  EXPECT_EQ(qmx_optimizer_ask_batch(opt_, 0, nullptr, &got), QMX_STATUS_OK);
  EXPECT_EQ(got, 0);
  EXPECT_EQ(qmx_optimizer_ask_batch(opt_, 3, nullptr, nullptr), QMX_STATUS_NULL_POINTER);
  got = 7;
  EXPECT_EQ(qmx_optimizer_ask_batch(nullptr, 3, nullptr, &got), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(got, 0);
  // The array is null here too, yet the answer is INVALID_ARGUMENT: a negative count is judged
  // before the array pointer.
  EXPECT_EQ(qmx_optimizer_ask_batch(opt_, -1, nullptr, &got), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(qmx_optimizer_ask_batch(opt_, 3, nullptr, &got), QMX_STATUS_NULL_POINTER);
  qmx_trial_s* trials[3] = {};
  ASSERT_EQ(qmx_optimizer_ask_batch(opt_, 3, trials, &got), QMX_STATUS_OK);
  EXPECT_EQ(got, 3);
  int64_t id = -1;
  ASSERT_EQ(qmx_trial_get_id(trials[2], &id), QMX_STATUS_OK);
  // Ids start at 0, so the third trial having id 2 also shows that none of the refused calls above
  // used up an id.
  EXPECT_EQ(id, 2);

  // A GA hands out one generation of 16 and then waits: a batch stops there, an ask fails
  // with its out-pointer cleared.
  qmx_optimizer_s* ga = make(QMX_SAMPLER_GA);
  // All 20 slots start non-null, so the null found in slot 16 was written by the batch call.
  std::vector<qmx_trial_s*> batch(20, reinterpret_cast<qmx_trial_s*>(&options_));
  ASSERT_EQ(qmx_optimizer_ask_batch(ga, 20, batch.data(), &got), QMX_STATUS_OK);
  EXPECT_EQ(got, 16);
  EXPECT_EQ(batch[16], nullptr);
  t = reinterpret_cast<qmx_trial_s*>(&options_);
  EXPECT_EQ(qmx_optimizer_ask(ga, &t), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(t, nullptr);
  qmx_optimizer_destroy(ga);
}

// Values travel as doubles, and for a categorical parameter the value is the index of its label: m
// = 2 means the third label, "c".
TEST_F(Capi, Enqueue) {
  opt_ = make();
  const char* names[] = {"k", "m"};
  const double values[] = {4, 2};
  EXPECT_EQ(qmx_optimizer_enqueue(nullptr, names, values, 2), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_optimizer_enqueue(opt_, nullptr, values, 2), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_optimizer_enqueue(opt_, names, nullptr, 2), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_optimizer_enqueue(opt_, names, values, -1), QMX_STATUS_INVALID_ARGUMENT);
  // An empty list is the core's to judge: it queues a trial with nothing fixed.
  EXPECT_EQ(qmx_optimizer_enqueue(opt_, names, values, 0), QMX_STATUS_OK);
  EXPECT_EQ(opt_->optimizer->queued_lists(), 1u);
  // 0xC3 opens a two-byte UTF-8 sequence that never continues, so the name is not valid UTF-8.
  const char* bad[] = {"k", "m\xC3"};
  EXPECT_EQ(qmx_optimizer_enqueue(opt_, bad, values, 2), QMX_STATUS_INVALID_ARGUMENT);
  // A null entry inside the name array is an invalid argument, whereas a null array is reported as
  // a null pointer.
  const char* unnamed[] = {"k", nullptr};
  EXPECT_EQ(qmx_optimizer_enqueue(opt_, unnamed, values, 2), QMX_STATUS_INVALID_ARGUMENT);
  // Still the one empty list from above: a refused list is dropped whole, including its valid
  // first pair.
  EXPECT_EQ(opt_->optimizer->queued_lists(), 1u);
  ASSERT_EQ(qmx_optimizer_enqueue(opt_, names, values, 2), QMX_STATUS_OK);
  // Lists are used in the order they were queued. This ask takes the empty one, so the fixed k and
  // m arrive with the next trial.
  ask(opt_);
  qmx_trial_s* t = ask(opt_);
  int64_t k = 0;
  const char* label = nullptr;
  ASSERT_EQ(qmx_trial_get_int(t, "k", &k), QMX_STATUS_OK);
  ASSERT_EQ(qmx_trial_get_category(t, "m", nullptr, &label), QMX_STATUS_OK);
  EXPECT_EQ(k, 4);
  EXPECT_STREQ(label, "c");
  qmx_optimizer_s* ga = make(QMX_SAMPLER_GA);
  EXPECT_EQ(qmx_optimizer_enqueue(ga, names, values, 2), QMX_STATUS_UNSUPPORTED);
  qmx_optimizer_destroy(ga);
}

// A structured text reads qmx.error.v1|CODE|0 or 1|message. The code has 2 to 64 capitals, digits
// or underscores and starts with a letter, the flag is exactly one digit, and the message is not
// empty. Null and empty texts get a default chosen by status. Anything that does not begin with
// qmx.error.v in lower case is taken whole as a plain message.
TEST_F(Capi, TellResultErrorTexts) {
  struct Case {
    const char* text;
    int32_t status;
    qmx_status_t expected;
    const char* code;
    const char* message;
    bool retryable;
  };
  // Only the first three bars separate fields, so "a|b" survives as a message. "qmx.error." is
  // still plain text, but with the "v" added it counts as a structured text and must parse. The
  // long code has 66 valid characters and fails on length alone. \xC0\x80 is an overlong encoding,
  // which UTF-8 forbids. Completed and pruned trials accept no text.
  const Case cases[] = {
      {nullptr, QMX_TRIAL_FAILED, QMX_STATUS_OK, "OBJECTIVE_ERROR", "trial failed", false},
      {"", QMX_TRIAL_CANCELLED, QMX_STATUS_OK, "BUDGET_CANCELLED", "trial cancelled", false},
      {"qmx.error.v1|GPU_OOM|1|device out of memory", QMX_TRIAL_CANCELLED, QMX_STATUS_OK, "GPU_OOM",
       "device out of memory", true},
      {"qmx.error.v1|TIMEOUT_2|0|a|b", QMX_TRIAL_FAILED, QMX_STATUS_OK, "TIMEOUT_2", "a|b", false},
      {"diverged", QMX_TRIAL_FAILED, QMX_STATUS_OK, "OBJECTIVE_ERROR", "diverged", false},
      {"qmx.error.", QMX_TRIAL_FAILED, QMX_STATUS_OK, "OBJECTIVE_ERROR", "qmx.error.", false},
      {"QMX.ERROR.V1|AB|0|m", QMX_TRIAL_FAILED, QMX_STATUS_OK, "OBJECTIVE_ERROR", "QMX.ERROR.V1|AB|0|m", false},
      {"qmx.error.v", QMX_TRIAL_FAILED, QMX_STATUS_INVALID_ARGUMENT, "", "", false},
      {"qmx.error.v1", QMX_TRIAL_FAILED, QMX_STATUS_INVALID_ARGUMENT, "", "", false},
      {"qmx.error.v1|", QMX_TRIAL_FAILED, QMX_STATUS_INVALID_ARGUMENT, "", "", false},
      {"qmx.error.v2|AB|0|m", QMX_TRIAL_FAILED, QMX_STATUS_INVALID_ARGUMENT, "", "", false},
      {"qmx.error.v1|A|0|m", QMX_TRIAL_FAILED, QMX_STATUS_INVALID_ARGUMENT, "", "", false},
      {"qmx.error.v1|2AB|0|m", QMX_TRIAL_FAILED, QMX_STATUS_INVALID_ARGUMENT, "", "", false},
      {"qmx.error.v1|ABc|0|m", QMX_TRIAL_FAILED, QMX_STATUS_INVALID_ARGUMENT, "", "", false},
      {"qmx.error.v1|AB|2|m", QMX_TRIAL_FAILED, QMX_STATUS_INVALID_ARGUMENT, "", "", false},
      {"qmx.error.v1|AB|01|m", QMX_TRIAL_FAILED, QMX_STATUS_INVALID_ARGUMENT, "", "", false},
      {"qmx.error.v1|AB|0|", QMX_TRIAL_FAILED, QMX_STATUS_INVALID_ARGUMENT, "", "", false},
      {"qmx.error.v1|AB|", QMX_TRIAL_FAILED, QMX_STATUS_INVALID_ARGUMENT, "", "", false},
      {"qmx.error.v1|AB", QMX_TRIAL_FAILED, QMX_STATUS_INVALID_ARGUMENT, "", "", false},
      {"qmx.error.v1|AB_CDEFGHIJKLMNOPQRSTUVWXYZ0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ012|0|m", QMX_TRIAL_FAILED,
       QMX_STATUS_INVALID_ARGUMENT, "", "", false},
      {"bad \xC0\x80", QMX_TRIAL_FAILED, QMX_STATUS_INVALID_ARGUMENT, "", "", false},
      {"x", QMX_TRIAL_COMPLETED, QMX_STATUS_INVALID_ARGUMENT, "", "", false},
      {"x", QMX_TRIAL_PRUNED, QMX_STATUS_INVALID_ARGUMENT, "", "", false},
  };
  opt_ = make();
  EXPECT_EQ(qmx_optimizer_tell_result(nullptr, 0, QMX_TRIAL_FAILED, 0, nullptr), QMX_STATUS_NULL_POINTER);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text != nullptr ? c.text : "(null)");
    // Each case needs its own trial, because an accepted result ends the trial for good.
    qmx_trial_s* t = ask(opt_);
    int64_t id = 0;
    ASSERT_EQ(qmx_trial_get_id(t, &id), QMX_STATUS_OK);
    // The value 0.5 is finite, so the row with a completed status can only be refused because of
    // its text.
    EXPECT_EQ(qmx_optimizer_tell_result(opt_, id, c.status, 0.5, c.text), c.expected);
    int32_t status = -1;
    ASSERT_EQ(qmx_trial_get_status(t, &status), QMX_STATUS_OK);
    // A refused text must not end the trial. It stays running and could still be told a proper
    // result.
    if (c.expected != QMX_STATUS_OK) {
      EXPECT_EQ(status, QMX_TRIAL_RUNNING);
      continue;
    }
    EXPECT_EQ(status, c.status);
    // The error fields are read straight from the handle struct.
    EXPECT_EQ(t->error_code, c.code);
    EXPECT_EQ(t->error_message, c.message);
    EXPECT_EQ(t->error_retryable, c.retryable);
  }
  // The 64-character code is the longest accepted.
  qmx_trial_s* t = ask(opt_);
  const std::string code64 = "A" + std::string(63, '9');
  EXPECT_EQ(qmx_optimizer_tell_result(opt_, t->id, QMX_TRIAL_FAILED, 0, ("qmx.error.v1|" + code64 + "|1|m").c_str()),
            QMX_STATUS_OK);
  EXPECT_EQ(t->error_code, code64);
}

// Trial a gets id 0 and b gets id 1, and the calls below use those numbers directly.
TEST_F(Capi, TellIntermediateAndBest) {
  opt_ = make();
  qmx_trial_s* best = reinterpret_cast<qmx_trial_s*>(&options_);
  double value = -1;
  EXPECT_EQ(qmx_optimizer_best(nullptr, &best, &value), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_optimizer_best(opt_, nullptr, &value), QMX_STATUS_NULL_POINTER);
  // Without a completed trial there is no best one: the call reports NOT_FITTED and clears the
  // trial pointer.
  EXPECT_EQ(qmx_optimizer_best(opt_, &best, &value), QMX_STATUS_NOT_FITTED);
  EXPECT_EQ(best, nullptr);
  qmx_trial_s* a = ask(opt_);
  qmx_trial_s* b = ask(opt_);
  EXPECT_EQ(qmx_optimizer_tell(nullptr, 0, 1.0), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_optimizer_tell_intermediate(nullptr, 0, 0, 1.0, nullptr), QMX_STATUS_NULL_POINTER);
  int32_t prune = 7;
  EXPECT_EQ(qmx_optimizer_tell_intermediate(opt_, 0, 2, 3.0, &prune), QMX_STATUS_OK);
  EXPECT_EQ(prune, 0);
  int32_t rung = 0;
  ASSERT_EQ(qmx_trial_get_rung(a, &rung), QMX_STATUS_OK);
  // The rung is the step of the latest intermediate report.
  EXPECT_EQ(rung, 2);
  // Steps may not go backwards: 1 after 2 is refused. The null prune pointer is fine, as the
  // accepted reports elsewhere show.
  EXPECT_EQ(qmx_optimizer_tell_intermediate(opt_, 0, 1, 3.0, nullptr), QMX_STATUS_INVALID_ARGUMENT);
  // An intermediate value does not make a trial eligible as best; it has to be completed.
  EXPECT_EQ(qmx_optimizer_best(opt_, &best, &value), QMX_STATUS_NOT_FITTED);
  EXPECT_EQ(qmx_optimizer_tell(opt_, 0, 2.0), QMX_STATUS_OK);
  EXPECT_EQ(qmx_optimizer_tell(opt_, 1, 1.0), QMX_STATUS_OK);
  // A finished trial keeps its first value, so b remains at 1.0 and wins against the 2.0 of a,
  // smaller being better here.
  EXPECT_EQ(qmx_optimizer_tell(opt_, 1, 1.5), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(qmx_optimizer_tell(opt_, 1, std::nan("")), QMX_STATUS_INVALID_ARGUMENT);
  // The value output is optional, the trial output is not.
  EXPECT_EQ(qmx_optimizer_best(opt_, &best, nullptr), QMX_STATUS_OK);
  EXPECT_EQ(best, b);
  EXPECT_EQ(qmx_optimizer_best(opt_, &best, &value), QMX_STATUS_OK);
  EXPECT_EQ(value, 1.0);
  double duration = -1;
  ASSERT_EQ(qmx_trial_get_duration(a, &duration), QMX_STATUS_OK);
  EXPECT_GE(duration, 0.0);
}

TEST_F(Capi, TrialGetters) {
  opt_ = make();
  const char* names[] = {"x", "k", "m"};
  // 2.5 / 20 is 0.125, which a double holds exactly, so it can be compared with EXPECT_EQ below.
  const double values[] = {2.5 / 20.0, 3, 1};
  ASSERT_EQ(qmx_optimizer_enqueue(opt_, names, values, 3), QMX_STATUS_OK);
  qmx_trial_s* t = ask(opt_);
  int64_t i = 0;
  double x = 0;
  int32_t index = 7;
  const char* label = nullptr;
  int32_t active = 7;
  EXPECT_EQ(qmx_trial_get_int(t, "k", &i), QMX_STATUS_OK);
  EXPECT_EQ(i, 3);
  EXPECT_EQ(qmx_trial_get_float(t, "x", &x), QMX_STATUS_OK);
  EXPECT_EQ(x, 0.125);
  EXPECT_EQ(qmx_trial_get_category(t, "m", &index, &label), QMX_STATUS_OK);
  EXPECT_EQ(index, 1);
  EXPECT_STREQ(label, "b");
  // Asking a float parameter for its category is no error: the index is -1 and the label an empty
  // string. Callers have to test the index.
  EXPECT_EQ(qmx_trial_get_category(t, "x", &index, &label), QMX_STATUS_OK);
  EXPECT_EQ(index, -1);
  EXPECT_STREQ(label, "");
  EXPECT_EQ(qmx_trial_get_category(t, "x", nullptr, nullptr), QMX_STATUS_OK);
  // c is switched off by m = "b" but still holds its value.
  EXPECT_EQ(qmx_trial_is_active(t, "c", &active), QMX_STATUS_OK);
  EXPECT_EQ(active, 0);
  EXPECT_EQ(qmx_trial_get_float(t, "c", &x), QMX_STATUS_OK);
  EXPECT_EQ(qmx_trial_is_active(t, "m", &active), QMX_STATUS_OK);
  EXPECT_EQ(active, 1);
  double w0 = 0, w1 = 0;
  // A sorted tuple appears in the trial as separate elements named w#0 and w#1 in ascending order.
  // The bare name "w" is therefore unknown below.
  EXPECT_EQ(qmx_trial_get_float(t, "w#0", &w0), QMX_STATUS_OK);
  EXPECT_EQ(qmx_trial_get_float(t, "w#1", &w1), QMX_STATUS_OK);
  EXPECT_LE(w0, w1);
  EXPECT_EQ(qmx_trial_get_float(t, "w", &x), QMX_STATUS_INVALID_ARGUMENT);
  // Names are matched by case, so "K" does not find "k".
  EXPECT_EQ(qmx_trial_get_int(t, "K", &i), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(qmx_trial_is_active(t, "z", &active), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(qmx_trial_get_category(t, "z", &index, &label), QMX_STATUS_INVALID_ARGUMENT);
  // Null pointers.
  EXPECT_EQ(qmx_trial_get_id(nullptr, &i), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_trial_get_id(t, nullptr), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_trial_get_int(t, nullptr, &i), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_trial_get_int(t, "k", nullptr), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_trial_get_float(nullptr, "x", &x), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_trial_get_category(t, nullptr, &index, &label), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_trial_is_active(t, "c", nullptr), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_trial_get_rung(nullptr, &index), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_trial_get_status(t, nullptr), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_trial_get_duration(t, nullptr), QMX_STATUS_NULL_POINTER);
}

// Fills a trial handle by hand, without an optimizer, to feed values the sampler would not give.
// 2.4999999999999996 is the nearest double below 2.5 and must go down to 2. Values beyond the
// int64 range are clamped to its ends.
TEST_F(Capi, GetIntRoundsHalvesAwayFromZero) {
  qmx_trial_s t;
  for (const auto& [value, rounded] : std::vector<std::pair<double, int64_t>>{
           {2.5, 3}, {-2.5, -3}, {2.4999999999999996, 2}, {-0.5, -1}, {1e300, INT64_MAX}, {-1e300, INT64_MIN}}) {
    t.params = {{"v", qmx::core::opt::TrialParam{value, -1, "", true}}};
    int64_t out = 0;
    ASSERT_EQ(qmx_trial_get_int(&t, "v", &out), QMX_STATUS_OK);
    EXPECT_EQ(out, rounded) << value;
  }
}

// Takes a checkpoint through save and load, then compares configurations. Every refused load must
// leave the out-pointer null.
TEST_F(Capi, SaveLoadAndConfigurationMatches) {
  opt_ = make();
  qmx_array_s* array = reinterpret_cast<qmx_array_s*>(&options_);
  EXPECT_EQ(qmx_optimizer_save(opt_, nullptr), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_optimizer_save(nullptr, &array), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(array, nullptr);
  ASSERT_EQ(qmx_optimizer_save(opt_, &array), QMX_STATUS_OK);
  int32_t dtype = 0;
  int64_t rows = 0, cols = 0;
  qmx_matrix_view_t view;
  ASSERT_EQ(qmx_array_dtype(array, &dtype), QMX_STATUS_OK);
  ASSERT_EQ(qmx_array_shape(array, &rows, &cols), QMX_STATUS_OK);
  ASSERT_EQ(qmx_array_view(array, &view), QMX_STATUS_OK);
  EXPECT_EQ(dtype, QMX_DTYPE_I64);
  EXPECT_EQ(rows, 1);
  const auto* bytes = static_cast<const uint8_t*>(view.data);
  // The checkpoint is delivered as one row of 64-bit integers, so its byte length is the column
  // count times 8.
  const size_t length = static_cast<size_t>(cols) * 8;
  EXPECT_EQ(std::memcmp(bytes, "QMXOPT\r\n", 8), 0);
  // The header repeats the total length as a little-endian 64-bit number at byte 16, right where a
  // loader can compare it with the size it was given.
  EXPECT_EQ(qmx::core::load_le64(bytes + 16), length);

  qmx_optimizer_s* loaded = reinterpret_cast<qmx_optimizer_s*>(&options_);
  EXPECT_EQ(qmx_optimizer_load(ctx_, bytes, length, nullptr), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_optimizer_load(nullptr, bytes, length, &loaded), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(loaded, nullptr);
  EXPECT_EQ(qmx_optimizer_load(ctx_, nullptr, length, &loaded), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(error(), "null pointer in qmx_optimizer_load");
  EXPECT_EQ(qmx_optimizer_load(ctx_, bytes, 39, &loaded), QMX_STATUS_CORRUPT_BUFFER);
  EXPECT_EQ(error(), "optimizer checkpoint size is invalid");
  // Works on a copy, since the array's own memory cannot be extended. One extra byte passes the
  // minimum size but no longer fits the checkpoint, which gives a different message from the
  // 39-byte case.
  std::vector<uint8_t> longer(bytes, bytes + length);
  longer.push_back(0);
  EXPECT_EQ(qmx_optimizer_load(ctx_, longer.data(), longer.size(), &loaded), QMX_STATUS_CORRUPT_BUFFER);
  EXPECT_EQ(error(), "invalid optimizer checkpoint");
  EXPECT_EQ(loaded, nullptr);
  // Removes the message of the refused loads, so the empty string below shows that a successful
  // load adds none.
  qmx_context_clear_error(ctx_);
  ASSERT_EQ(qmx_optimizer_load(ctx_, bytes, length, &loaded), QMX_STATUS_OK);
  EXPECT_EQ(error(), "");
  // The loaded optimizer is still used after this, so it must not depend on the checkpoint bytes.
  qmx_array_free(array);

  int32_t match = 7;
  EXPECT_EQ(qmx_optimizer_configuration_matches(opt_, loaded, nullptr), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_optimizer_configuration_matches(nullptr, loaded, &match), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(match, 0);
  ASSERT_EQ(qmx_optimizer_configuration_matches(opt_, loaded, &match), QMX_STATUS_OK);
  EXPECT_EQ(match, 1);
  // Only optimizers made from now on get seed 6. A different seed alone is enough for the
  // configurations not to match.
  options_.seed = 6;
  qmx_optimizer_s* other = make();
  ASSERT_EQ(qmx_optimizer_configuration_matches(loaded, other, &match), QMX_STATUS_OK);
  EXPECT_EQ(match, 0);
  qmx_optimizer_destroy(other);
  qmx_optimizer_destroy(loaded);
}

}  // namespace
