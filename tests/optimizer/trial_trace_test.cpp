// The trial trace: every entry for a small history with each kind of trial, the empty trace,
// the columns of tuples and categories, and the internal errors.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "optimizer/optimizer_handle.hpp"
#include "optimizer/trial_trace.hpp"
#include "probe_optimizer.hpp"
#include "space_builders.hpp"
#include "virazo.h"

namespace qmx::core::opt {
namespace {

using namespace test;

// Builds one history of five trials in a fixture and checks the trace packed from it against
// values worked out by hand. The fixture's setup drives asks, reports and terminal events in a
// fixed order, so ids, offsets and event sequence numbers in the tests depend on that order. Tests
// read the trace through the exported call, while the internal error test also calls the packer
// directly to see its exception text. The search space has three parameters but five trace
// columns, because the tuple takes one column per element.
SearchSpace trace_space() {
  SearchSpace s;
  s.params.push_back(float_param("x", 0, 1));
  s.params.push_back(categorical("m", {"alpha", "b"}));
  s.params.push_back(sorted_tuple("w", 3, 0, 9, true));
  return s;
}

// The text of entry i of a byte vector with offsets.
std::string text_at(const MethodResult& r, const char* bytes, const char* offsets, size_t i) {
  const std::vector<int32_t>& b = r.int_vectors.at(bytes);
  const std::vector<int64_t>& o = r.int64_vectors.at(offsets);
  std::string out;
  // The trace stores a text as one int32 per byte, so the cast brings 195 back to the byte 0xC3.
  // Entry i runs from offset i up to offset i + 1, and equal offsets give an empty string.
  for (int64_t k = o.at(i); k < o.at(i + 1); ++k) out.push_back(static_cast<char>(b.at(static_cast<size_t>(k))));
  return out;
}

std::pair<int64_t, int64_t> shape(const MethodResult& r, const char* name) { return r.shapes.at(name); }

class Trace : public ::testing::Test {
 protected:
  void SetUp() override {
    qmx_optimizer_options_t o = default_options(3);
    // Trial 0 must complete before trial 1 reports, so that its scores of 1.0 are there for the
    // pruner to compare with.
    o.pruner = QMX_PRUNER_MEDIAN;
    o.n_startup_trials = 1;
    handle_.optimizer = make_optimizer(trace_space(), o);
    ASSERT_NE(handle_.optimizer, nullptr);
    Optimizer& opt = *handle_.optimizer;
    // 0 completed after three reports; 1 pruned by the pruner at its third report; 2 failed
    // without a text; 3 cancelled with a structured text; 4 running with one report.
    for (int i = 0; i < 5; ++i) ask_ok(opt);
    int32_t prune = 0;
    for (int32_t step = 0; step < 3; ++step) ASSERT_EQ(opt.tell_intermediate(0, step, 1.0, &prune), QMX_STATUS_OK);
    ASSERT_EQ(opt.tell_result(0, QMX_TRIAL_COMPLETED, 0.75, nullptr), QMX_STATUS_OK);
    for (int32_t step = 0; step < 3; ++step) {
      // Trial 1 matches trial 0 for two steps and then reports 5.0 against 1.0, which sets the
      // prune flag. No result is told for it afterwards: the pruning report itself ends the trial.
      ASSERT_EQ(opt.tell_intermediate(1, step, step < 2 ? 1.0 : 5.0, &prune), QMX_STATUS_OK);
      ASSERT_EQ(prune, step < 2 ? 0 : 1);
    }
    ASSERT_EQ(qmx_optimizer_tell_result(&handle_, 2, QMX_TRIAL_FAILED, 0, nullptr), QMX_STATUS_OK);
    // The text's fields come back in the trace as code GPU_OOM, retryable 1 and message "no
    // memory".
    ASSERT_EQ(qmx_optimizer_tell_result(&handle_, 3, QMX_TRIAL_CANCELLED, 0, "qmx.error.v1|GPU_OOM|1|no memory"),
              QMX_STATUS_OK);
    // Starting at step 7 separates the step number from the count of reports: the trace must show
    // rung 7, not 1.
    ASSERT_EQ(opt.tell_intermediate(4, 7, 2.0, &prune), QMX_STATUS_OK);
  }

  // Uses EXPECT because a gtest ASSERT needs a function that returns void.
  MethodResult trace(int64_t since) {
    qmx_method_result_s* out = nullptr;
    EXPECT_EQ(qmx_optimizer_get_trials(&handle_, since, &out), QMX_STATUS_OK);
    // The contents are moved out before the handle is destroyed, so the tests hold a plain value
    // and have nothing to free.
    MethodResult r = std::move(*out);
    qmx_method_result_destroy(out);
    return r;
  }

  qmx_optimizer_s handle_;
};

TEST_F(Trace, PerTrialEntries) {
  const MethodResult r = trace(0);
  int32_t entries = 0;
  ASSERT_EQ(qmx_method_result_entry_count(&r, &entries), QMX_STATUS_OK);
  // A change to the set of packed entries has to change this count too.
  EXPECT_EQ(entries, 33);
  EXPECT_EQ(r.scalars.at("n_trials"), 5);
  EXPECT_EQ(r.scalars.at("trace_format_version"), 1);
  EXPECT_EQ(r.double_matrices.at("trial_ids"), (std::vector<double>{0, 1, 2, 3, 4}));
  EXPECT_EQ(shape(r, "trial_ids"), std::make_pair(int64_t{1}, int64_t{5}));
  EXPECT_EQ(r.int64_vectors.at("trial_ids_i64"), (std::vector<int64_t>{0, 1, 2, 3, 4}));
  const std::vector<double>& scores = r.double_matrices.at("trial_scores");
  EXPECT_EQ(scores[0], 0.75);
  // NaN marks a missing final score and compares unequal to itself, hence isnan. The pruned trial
  // has NaN as well, not its last report of 5.0.
  for (size_t i = 1; i < 5; ++i) EXPECT_TRUE(std::isnan(scores[i])) << i;
  EXPECT_EQ(r.double_matrices.at("trial_status"), (std::vector<double>{1, 2, 3, 4, 0}));
  // The rung is the last reported step: 2 after steps 0 to 2, and 7 for the running trial. Trials
  // without reports show 0.
  EXPECT_EQ(r.double_matrices.at("trial_rung"), (std::vector<double>{2, 2, 0, 0, 7}));
  EXPECT_EQ(r.double_matrices.at("trial_duration")[4], 0.0);
  // Asks 0-4, then reports and terminal events in the order they happened.
  EXPECT_EQ(r.int64_vectors.at("trial_ask_sequence"), (std::vector<int64_t>{0, 1, 2, 3, 4}));
  // Trial 0 reports at 5, 6 and 7 and ends at 8; trial 1 reports at 9 to 11 and ends at 12. The
  // running trial has no terminal event and gets -1.
  EXPECT_EQ(r.int64_vectors.at("trial_terminal_sequence"), (std::vector<int64_t>{8, 12, 13, 14, -1}));
  EXPECT_EQ(r.scalars.at("n_events"), 5 + 7 + 4);
}

TEST_F(Trace, IntermediatesAndErrors) {
  const MethodResult r = trace(0);
  // Trials 2 and 3 reported nothing, so their ranges are the empty 6 to 6; trial 4 owns the last
  // report, 6 to 7.
  EXPECT_EQ(r.int64_vectors.at("trial_intermediate_offsets"), (std::vector<int64_t>{0, 3, 6, 6, 6, 7}));
  EXPECT_EQ(r.int_vectors.at("trial_intermediate_steps"), (std::vector<int32_t>{0, 1, 2, 0, 1, 2, 7}));
  EXPECT_EQ(r.double_matrices.at("trial_intermediate_scores"), (std::vector<double>{1, 1, 1, 1, 1, 5, 2}));
  EXPECT_EQ(shape(r, "trial_intermediate_scores"), std::make_pair(int64_t{1}, int64_t{7}));
  EXPECT_EQ(r.int_vectors.at("trial_intermediate_should_prune"), (std::vector<int32_t>{0, 0, 0, 0, 0, 1, 0}));
  // The gaps are terminal events: 8 ends trial 0, and 12 to 14 end trials 1 to 3.
  EXPECT_EQ(r.int64_vectors.at("trial_intermediate_sequence"), (std::vector<int64_t>{5, 6, 7, 9, 10, 11, 15}));
  EXPECT_EQ(r.scalars.at("n_intermediates"), 7);
  // A failed trial without a text carries the default code and message.
  EXPECT_EQ(r.int64_vectors.at("trial_error_code_offsets").size(), 6u);
  // Completed, pruned and running trials keep empty texts, so a pruned trial does not count as an
  // error.
  const char* kCodes[] = {"", "", "OBJECTIVE_ERROR", "GPU_OOM", ""};
  const char* kMessages[] = {"", "", "trial failed", "no memory", ""};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(text_at(r, "trial_error_code_utf8", "trial_error_code_offsets", i), kCodes[i]) << i;
    EXPECT_EQ(text_at(r, "trial_error_message_utf8", "trial_error_message_offsets", i), kMessages[i]) << i;
  }
  EXPECT_EQ(r.int_vectors.at("trial_error_retryable"), (std::vector<int32_t>{0, 0, 0, 1, 0}));
}

TEST_F(Trace, ParameterColumns) {
  // The lower bound is inclusive: since 2 keeps trials 2, 3 and 4.
  const MethodResult r = trace(2);
  EXPECT_EQ(r.scalars.at("n_trials"), 3);
  EXPECT_EQ(r.scalars.at("n_params"), 5);
  const char* kNames[] = {"x", "m", "w#0", "w#1", "w#2"};
  for (size_t j = 0; j < 5; ++j) {
    EXPECT_EQ(text_at(r, "trial_param_name_utf8", "trial_param_name_offsets", j), kNames[j]);
  }
  EXPECT_EQ(r.int_vectors.at("trial_param_kind"), (std::vector<int32_t>{1, 4, 6, 6, 6}));
  EXPECT_EQ(r.int_vectors.at("trial_param_category_type"), (std::vector<int32_t>{-1, 0, -1, -1, -1}));
  EXPECT_EQ(r.int_vectors.at("trial_param_integer"), (std::vector<int32_t>{0, 0, 1, 1, 1}));
  EXPECT_EQ(shape(r, "trial_param_values"), std::make_pair(int64_t{3}, int64_t{5}));
  const std::vector<double>& values = r.double_matrices.at("trial_param_values");
  const std::vector<int32_t>& index = r.int_vectors.at("trial_param_category_index");
  // Three trials by five columns make 15 cells in row-major order; the label offsets need one more
  // for the end of the last label.
  ASSERT_EQ(values.size(), 15u);
  ASSERT_EQ(index.size(), 15u);
  ASSERT_EQ(r.int64_vectors.at("trial_param_label_offsets").size(), 16u);
  EXPECT_EQ(r.int_vectors.at("trial_param_active"), std::vector<int32_t>(15, 1));
  for (size_t row = 0; row < 3; ++row) {
    // Row 0 holds trial 2, so the id is the row plus the since value.
    const Trial& t = *handle_.optimizer->find(static_cast<int64_t>(row) + 2);
    for (size_t j = 0; j < 5; ++j) {
      EXPECT_EQ(values[row * 5 + j], t.params[j].second.value);
      EXPECT_EQ(index[row * 5 + j], t.params[j].second.category_index);
      EXPECT_EQ(text_at(r, "trial_param_label_utf8", "trial_param_label_offsets", row * 5 + j), t.params[j].second.label);
    }
  }
}

TEST_F(Trace, ByteValuesOfTextsAreUnsigned) {
  Trial& t = *handle_.optimizer->find(0);
  // Column 1 is the categorical "m". Both bytes are above 127, so packing them as signed char
  // would give -61 and -87.
  t.params[1].second.label = "\xC3\xA9";
  const MethodResult r = trace(0);
  const std::vector<int32_t>& bytes = r.int_vectors.at("trial_param_label_utf8");
  const int64_t at = r.int64_vectors.at("trial_param_label_offsets")[1];
  EXPECT_EQ(bytes[static_cast<size_t>(at)], 0xC3);
  EXPECT_EQ(bytes[static_cast<size_t>(at) + 1], 0xA9);
}

TEST_F(Trace, SinceBeyondEveryId) {
  const MethodResult r = trace(99);
  EXPECT_EQ(r.scalars.at("n_trials"), 0);
  EXPECT_EQ(r.scalars.at("n_params"), 5);
  EXPECT_EQ(r.scalars.at("n_events"), 0);
  // With no rows left the matrix keeps its five columns, since the columns are described by the
  // space and not by the trials.
  EXPECT_EQ(shape(r, "trial_param_values"), std::make_pair(int64_t{0}, int64_t{5}));
  EXPECT_EQ(shape(r, "trial_ids"), std::make_pair(int64_t{1}, int64_t{0}));
  EXPECT_EQ(shape(r, "trial_intermediate_scores"), std::make_pair(int64_t{1}, int64_t{0}));
  for (const char* offsets : {"trial_param_label_offsets", "trial_intermediate_offsets", "trial_error_code_offsets",
                              "trial_error_message_offsets"}) {
    // An empty list still has its single starting offset of 0.
    EXPECT_EQ(r.int64_vectors.at(offsets), std::vector<int64_t>{0}) << offsets;
  }
  EXPECT_EQ(r.int_vectors.at("trial_param_kind").size(), 5u);
  EXPECT_TRUE(r.int64_vectors.at("trial_ids_i64").empty());
}

TEST_F(Trace, Refusals) {
  // Any non-null address will do here: it shows that a refused call resets the output to null.
  qmx_method_result_s* out = reinterpret_cast<qmx_method_result_s*>(&handle_);
  EXPECT_EQ(qmx_optimizer_get_trials(nullptr, 0, &out), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(qmx_optimizer_get_trials(&handle_, 0, nullptr), QMX_STATUS_NULL_POINTER);
  out = reinterpret_cast<qmx_method_result_s*>(&handle_);
  EXPECT_EQ(qmx_optimizer_get_trials(&handle_, -1, &out), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(out, nullptr);
}

TEST_F(Trace, InternalErrorsOfForeignTrials) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*bend)(Trial&);
  };
  const Case cases[] = {
      {"optimizer trace parameter width changed", [](Trial& t) { t.params.pop_back(); }},
      {"optimizer trace parameter order changed", [](Trial& t) { std::swap(t.params[0], t.params[1]); }},
      {"optimizer trace intermediate sequence width changed", [](Trial& t) { t.intermediate_sequence.push_back(99); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Rebuilds the history, because the previous case left trial 3 damaged and a second fault
    // would hide which check fired.
    SetUp();
    // Trial 3 has no reports, so one extra sequence number makes 1 against 0. The swap keeps five
    // parameters and thus passes the width check to reach the order check.
    c.bend(*handle_.optimizer->find(3));
    MethodResult r;
    try {
      // Calling the packer directly exposes the exception text; the exported call below must turn
      // the same exception into a status and a null output.
      pack_trial_trace(handle_.optimizer->trials(), handle_.optimizer->space(), 0, r);
      ADD_FAILURE() << "no exception";
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), c.what);
    }
    qmx_method_result_s* out = reinterpret_cast<qmx_method_result_s*>(&handle_);
    EXPECT_EQ(qmx_optimizer_get_trials(&handle_, 0, &out), QMX_STATUS_INTERNAL_ERROR);
    EXPECT_EQ(out, nullptr);
  }
}

}  // namespace
}  // namespace qmx::core::opt
