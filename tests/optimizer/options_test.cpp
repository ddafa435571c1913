// The options record: its initializer, its checks in order, and the direction of a metric.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>

#include "optimizer/options.hpp"
#include "virazo.h"

namespace qmx::core::opt {
namespace {

// Fills the record with 0xAB before the initializer runs, so a byte the initializer leaves alone
// stays nonzero and is caught by the byte checks. The table-driven tests start from this record
// too, and change just the fields a case is about.
qmx_optimizer_options_t defaults() {
  qmx_optimizer_options_t o;
  std::memset(&o, 0xAB, sizeof o);
  qmx_optimizer_options_init(&o);
  return o;
}

TEST(OptimizerOptions, InitSetsTheDocumentedBytes) {
  qmx_optimizer_options_init(nullptr);  // ignored
  const qmx_optimizer_options_t o = defaults();
  EXPECT_EQ(o.struct_size, 120u);
  EXPECT_EQ(o.sampler, 0u);
  EXPECT_EQ(o.pruner, 0u);
  EXPECT_EQ(o.direction, 0u);
  EXPECT_EQ(o.eval_mode, 1u);
  EXPECT_EQ(o.metric, 0u);
  EXPECT_EQ(o.liar, 0u);
  EXPECT_EQ(o.n_startup_trials, 10);
  EXPECT_EQ(o.seed, 0u);
  EXPECT_EQ(o.timeout_seconds, 0.0);
  EXPECT_EQ(o.max_resource, 0);
  EXPECT_EQ(o.reduction_factor, 0);
  // Reading the record as unsigned char reaches bytes that the field checks above may not cover. A
  // byte the initializer skipped would still read 0xAB, which is 171.
  const auto* bytes = reinterpret_cast<const unsigned char*>(&o);
  for (size_t i = 36; i < 40; ++i) EXPECT_EQ(bytes[i], 0) << "byte " << i;
  // This range runs to the end of the 120-byte record, so a field added there must also start at
  // zero.
  for (size_t i = 64; i < 120; ++i) EXPECT_EQ(bytes[i], 0) << "byte " << i;
  // A nonempty start value shows that a successful validation clears the message instead of
  // leaving it untouched.
  std::string message = "stale";
  EXPECT_EQ(validate_optimizer_options(o, &message), QMX_STATUS_OK);
  EXPECT_EQ(message, "");
}

// One edit to a default record, with the status and the exact message that validation must answer.
// Accepted cases expect an empty message.
struct OptionCase {
  const char* name;
  // Takes the record by reference, because the edit has to show in the caller's copy.
  std::function<void(qmx_optimizer_options_t&)> change;
  qmx_status_t status;
  const char* message;
};

// Rows that set several fields do so for a reason: either to satisfy an earlier rule so that a
// later one is reached, or to show which rule answers first.
const OptionCase kOptionCases[] = {
    // struct_size is read before anything else, however broken the rest is.
    {"struct_size 119",
     [](qmx_optimizer_options_t& o) {
       // 119 is one byte short of the 120-byte layout. The sampler and reserved values set below
       // it are bad as well, so getting the struct_size message proves that the size is checked
       // first.
       o.struct_size = 119;
       o.sampler = 99;
       o.reserved[0] = 1;
     },
     QMX_STATUS_INVALID_ARGUMENT, "qmx_optimizer_options_t.struct_size is smaller than the ABI 2.1 layout"},
    {"struct_size 200", [](qmx_optimizer_options_t& o) { o.struct_size = 200; }, QMX_STATUS_OK, ""},
    {"sampler 9", [](qmx_optimizer_options_t& o) { o.sampler = 9; }, QMX_STATUS_NOT_IMPLEMENTED,
     "unknown or unimplemented sampler kind"},
    {"pruner 5", [](qmx_optimizer_options_t& o) { o.pruner = 5; }, QMX_STATUS_NOT_IMPLEMENTED,
     "unknown or unimplemented pruner kind"},
    {"direction 3", [](qmx_optimizer_options_t& o) { o.direction = 3; }, QMX_STATUS_INVALID_ARGUMENT,
     "optimizer option direction is invalid"},
    {"eval_mode 3", [](qmx_optimizer_options_t& o) { o.eval_mode = 3; }, QMX_STATUS_INVALID_ARGUMENT,
     "optimizer option eval_mode is invalid"},
    {"eval_mode 0", [](qmx_optimizer_options_t& o) { o.eval_mode = 0; }, QMX_STATUS_NOT_IMPLEMENTED,
     "optimizer option eval_mode is not implemented unless it is mean"},
    {"eval_mode 2", [](qmx_optimizer_options_t& o) { o.eval_mode = 2; }, QMX_STATUS_NOT_IMPLEMENTED,
     "optimizer option eval_mode is not implemented unless it is mean"},
    {"metric 4", [](qmx_optimizer_options_t& o) { o.metric = 4; }, QMX_STATUS_INVALID_ARGUMENT,
     "optimizer option metric is invalid"},
    {"metric 20", [](qmx_optimizer_options_t& o) { o.metric = 20; }, QMX_STATUS_INVALID_ARGUMENT,
     "optimizer option metric is invalid"},
    {"metric 19", [](qmx_optimizer_options_t& o) { o.metric = 19; }, QMX_STATUS_OK, ""},
    {"liar 4", [](qmx_optimizer_options_t& o) { o.liar = 4; }, QMX_STATUS_INVALID_ARGUMENT,
     "optimizer option liar is invalid"},
    {"liar 1", [](qmx_optimizer_options_t& o) { o.liar = 1; }, QMX_STATUS_NOT_IMPLEMENTED,
     "optimizer option liar is not implemented unless it is none"},
    {"n_startup_trials -1", [](qmx_optimizer_options_t& o) { o.n_startup_trials = -1; }, QMX_STATUS_INVALID_ARGUMENT,
     "n_startup_trials must be >= 0"},
    {"n_startup_trials 0 with tpe",
     [](qmx_optimizer_options_t& o) {
       // Zero is not negative, so it passes the general start-up rule and is refused because of
       // the sampler. The random row further down accepts the same zero.
       o.n_startup_trials = 0;
       o.sampler = QMX_SAMPLER_TPE;
     },
     QMX_STATUS_INVALID_ARGUMENT, "n_startup_trials must be > 0 for tpe, gp_ei, and median"},
    {"n_startup_trials 0 with gp_ei",
     [](qmx_optimizer_options_t& o) {
       o.n_startup_trials = 0;
       o.sampler = QMX_SAMPLER_GP_EI;
     },
     QMX_STATUS_INVALID_ARGUMENT, "n_startup_trials must be > 0 for tpe, gp_ei, and median"},
    {"n_startup_trials 0 with median",
     [](qmx_optimizer_options_t& o) {
       // The sampler keeps its default here, so the refusal comes from the pruner alone.
       o.n_startup_trials = 0;
       o.pruner = QMX_PRUNER_MEDIAN;
     },
     QMX_STATUS_INVALID_ARGUMENT, "n_startup_trials must be > 0 for tpe, gp_ei, and median"},
    {"n_startup_trials 0 with random", [](qmx_optimizer_options_t& o) { o.n_startup_trials = 0; }, QMX_STATUS_OK, ""},
    {"timeout NaN", [](qmx_optimizer_options_t& o) { o.timeout_seconds = std::nan(""); },
     QMX_STATUS_INVALID_ARGUMENT, "timeout_seconds must be finite and >= 0"},
    {"timeout -1", [](qmx_optimizer_options_t& o) { o.timeout_seconds = -1; }, QMX_STATUS_INVALID_ARGUMENT,
     "timeout_seconds must be finite and >= 0"},
    {"max_resource -1", [](qmx_optimizer_options_t& o) { o.max_resource = -1; }, QMX_STATUS_INVALID_ARGUMENT,
     "max_resource must be >= 0"},
    {"hyperband without max_resource", [](qmx_optimizer_options_t& o) { o.pruner = QMX_PRUNER_HYPERBAND; },
     QMX_STATUS_INVALID_ARGUMENT, "hyperband requires max_resource > 0"},
    {"hyperband factor 1",
     [](qmx_optimizer_options_t& o) {
       o.pruner = QMX_PRUNER_HYPERBAND;
       // A positive max_resource is needed to get past the hyperband requirement. Without it the
       // case would stop at that message and not reach the factor rule, where 1 falls in the gap
       // between 0 and 2.
       o.max_resource = 9;
       o.reduction_factor = 1;
     },
     QMX_STATUS_INVALID_ARGUMENT, "reduction_factor must be 0 or >= 2"},
    {"hyperband factor 3",
     [](qmx_optimizer_options_t& o) {
       o.pruner = QMX_PRUNER_HYPERBAND;
       o.max_resource = 9;
       o.reduction_factor = 3;
     },
     QMX_STATUS_OK, ""},
    {"max_resource without hyperband", [](qmx_optimizer_options_t& o) { o.max_resource = 9; },
     QMX_STATUS_INVALID_ARGUMENT, "max_resource must be 0 unless pruner is hyperband"},
    {"asha factor -2",
     [](qmx_optimizer_options_t& o) {
       // max_resource stays 0, since a nonzero value is refused for pruners other than hyperband.
       o.pruner = QMX_PRUNER_ASHA;
       o.reduction_factor = -2;
     },
     QMX_STATUS_INVALID_ARGUMENT, "reduction_factor must be 0 or >= 2"},
    {"asha factor 4",
     [](qmx_optimizer_options_t& o) {
       o.pruner = QMX_PRUNER_ASHA;
       o.reduction_factor = 4;
     },
     QMX_STATUS_OK, ""},
    {"median factor 2",
     [](qmx_optimizer_options_t& o) {
       // The factor 2 is large enough in itself, but median does not take one. n_startup_trials
       // keeps its default of 10, so the median start-up rule is met and the factor rule is what
       // answers.
       o.pruner = QMX_PRUNER_MEDIAN;
       o.reduction_factor = 2;
     },
     QMX_STATUS_INVALID_ARGUMENT, "reduction_factor must be 0 unless pruner is asha or hyperband"},
    {"reserved byte 55", [](qmx_optimizer_options_t& o) { o.reserved[55] = 1; }, QMX_STATUS_INVALID_ARGUMENT,
     "qmx_optimizer_options_t.reserved must be zero"},
    {"alignment bytes are not read", [](qmx_optimizer_options_t& o) { o.alignment = 0xFFFFFFFFu; }, QMX_STATUS_OK,
     ""},
};

TEST(OptimizerOptions, ChecksInOrder) {
  for (const OptionCase& c : kOptionCases) {
    SCOPED_TRACE(c.name);
    // A fresh record for each case keeps one edit from leaking into the next.
    qmx_optimizer_options_t o = defaults();
    c.change(o);
    std::string message = "stale";
    EXPECT_EQ(validate_optimizer_options(o, &message), c.status);
    // The left side is a std::string, so this compares the text and not the pointers. Rewording a
    // message in the validator means changing the table too.
    EXPECT_EQ(message, c.message);
  }
}

// Expected directions are plain numbers: 1 minimizes and 2 maximizes. Metric 3 and metrics 16 to
// 18 maximize, the other listed ones minimize.
TEST(OptimizerOptions, DirectionFromMetric) {
  const struct {
    uint32_t metric;
    int32_t direction;
  } cases[] = {{0, 1}, {1, 1}, {2, 1}, {3, 2}, {16, 2}, {17, 2}, {18, 2}, {19, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.metric);
    EXPECT_EQ(direction_for_metric(c.metric), c.direction);
    qmx_optimizer_options_t o = defaults();
    // The direction is still 0 from the defaults, which leaves the choice to the metric.
    o.metric = c.metric;
    EXPECT_EQ(resolve_direction(o), c.direction);
    o.direction = QMX_OPT_DIRECTION_MINIMIZE;  // an explicit direction wins over the metric
    // Metrics 3 and 16 to 18 are the telling cases: they give 2 by themselves and must now give 1.
    EXPECT_EQ(resolve_direction(o), 1);
  }
}

}  // namespace
}  // namespace qmx::core::opt
