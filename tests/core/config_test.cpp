// Fitting configuration: defaults, setter ranges, null handling and cloning.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "support/alloc_failure.hpp"
#include "virazo.h"

namespace {

// Checks a configuration object through its C interface, with a newly created one for each test.
// Integer and enum fields are driven from one table, whose rows carry setter, getter, default and
// sample values, and a single loop applies the same checks to each row. Separate tests cover the
// floating-point tolerance, the stored pointers together with cloning, and creation or cloning
// when allocation fails. A failed creation in SetUp skips the test body, while TearDown still runs
// and destroys whatever c holds.
struct Config : ::testing::Test {
  qmx_config_s* c = nullptr;
  void SetUp() override { ASSERT_EQ(qmx_config_create(&c), QMX_STATUS_OK); }
  void TearDown() override { qmx_config_destroy(c); }
};

// One row per integer-valued field: its setter and getter (through int32), default, and
// the values the setter must accept and refuse.
struct IntField {
  const char* name;
  qmx_status_t (*set)(qmx_config_s*, int32_t);
  qmx_status_t (*get)(const qmx_config_s*, int32_t*);
  int32_t default_value;
  // Tried in order, and the last one stays in the field while the refused values are tested. The
  // lists for on/off fields start with the value that is not the default, so the first set has to
  // change something.
  std::vector<int32_t> accepted;
  // Must not be empty, because the null-configuration check takes its front element.
  std::vector<int32_t> refused;
};

// Expands to the first three members of an IntField: name, setter and getter. The lambdas convert
// between int32_t and the enum type, and since they capture nothing they turn into plain function
// pointers. The getter passes a null out on as null, so the library's own null check is still
// exercised and the wrapper does not write through it.
#define ENUM_FIELD(field, type)                                                                   \
  #field, [](qmx_config_s* c, int32_t v) { return qmx_config_set_##field(c, static_cast<type>(v)); }, \
      [](const qmx_config_s* c, int32_t* out) {                                                   \
        type t{};                                                                                 \
        qmx_status_t s = qmx_config_get_##field(c, out ? &t : nullptr);                           \
        if (out) *out = static_cast<int32_t>(t);                                                  \
        return s;                                                                                 \
      }
// For fields whose functions already use int32_t, so their addresses go into the row without a
// wrapper. A setter or getter with another signature would fail to compile here.
#define INT_FIELD(field) #field, qmx_config_set_##field, qmx_config_get_##field

// Shared by the fields that accept just 0 and 1: the two nearest neighbours of that range, and the
// most negative int32_t.
const std::vector<int32_t> kSwitchRefused = {-1, 2, std::numeric_limits<int32_t>::min()};

// To cover a new integer field, add a row here. Accepted and refused values usually meet at the
// edge of the range: solver accepts 7 and refuses 8, and n_components accepts 1 and refuses 0. The
// rows run against one configuration, so each field is tested with the last accepted values of the
// rows above still in place.
std::vector<IntField> int_fields() {
  return {
      {ENUM_FIELD(algorithm, qmx_algorithm_t), 0, {0, 6, 7, 8, 9, 10}, {11, -1}},
      {ENUM_FIELD(solver, qmx_solver_t), 0, {0, 7}, {8, -1}},
      {ENUM_FIELD(deflation, qmx_deflation_t), 0, {0, 2, 3, 4}, {5, -1}},
      {INT_FIELD(rng_kind), 0, {0, 3}, {4, -1}},
      {INT_FIELD(n_components), 2, {1, 1000}, {0, -1}},
      {INT_FIELD(center_x), 1, {0, 1}, kSwitchRefused},
      {INT_FIELD(scale_x), 1, {0, 1}, kSwitchRefused},
      {INT_FIELD(center_y), 1, {0, 1}, kSwitchRefused},
      {INT_FIELD(scale_y), 1, {0, 1}, kSwitchRefused},
      {INT_FIELD(max_iter), 500, {1}, {0, -5}},
      {INT_FIELD(store_scores), 0, {1, 0}, kSwitchRefused},
      {INT_FIELD(store_diagnostics), 0, {1, 0}, kSwitchRefused},
      {INT_FIELD(sparse_simpls_legacy), 0, {1, 0}, kSwitchRefused},
      {INT_FIELD(robust_pls_legacy), 0, {1, 0}, kSwitchRefused},
      {INT_FIELD(approximate_press_legacy), 0, {1, 0}, kSwitchRefused},
      {INT_FIELD(zad_moment_policy), 0, {2, 0}, {3, -1}},
      {INT_FIELD(zad_pls_score_mode), 0, {1, 0}, kSwitchRefused},
      {INT_FIELD(zad_score_only), 0, {1, 0}, kSwitchRefused},
      {INT_FIELD(cuda_pls_parallel_folds), 0, {1, 0}, kSwitchRefused},
      {INT_FIELD(cuda_pls_min_device_features), 1024, {1, 4096}, {0, -1}},
      {INT_FIELD(cuda_pls_many_batched), 0, {1, 0}, kSwitchRefused},
      {ENUM_FIELD(dtype, qmx_dtype_t), 1, {4, 1}, {0, 5, -1}},
  };
}

TEST_F(Config, IntegerFieldsDefaultsAndRanges) {
  for (const IntField& f : int_fields()) {
    SCOPED_TRACE(f.name);
    // No row has -99 as its default, so a getter used directly that returned QMX_STATUS_OK without
    // writing would fail the comparison below.
    int32_t v = -99;
    ASSERT_EQ(f.get(c, &v), QMX_STATUS_OK);
    EXPECT_EQ(v, f.default_value);
    for (int32_t ok : f.accepted) {
      EXPECT_EQ(f.set(c, ok), QMX_STATUS_OK) << ok;
      ASSERT_EQ(f.get(c, &v), QMX_STATUS_OK);
      EXPECT_EQ(v, ok);
    }
    // This is the last accepted value, not the default. For max_iter the default is 500, but 1 was
    // just stored, so 1 must survive the attempts with 0 and -5.
    const int32_t kept = v;
    for (int32_t bad : f.refused) {
      EXPECT_EQ(f.set(c, bad), QMX_STATUS_INVALID_ARGUMENT) << bad;
      ASSERT_EQ(f.get(c, &v), QMX_STATUS_OK);
      EXPECT_EQ(v, kept) << "a refused value leaves the field unchanged";
    }
    // Null configuration comes first, even with an out-of-range value.
    EXPECT_EQ(f.set(nullptr, f.refused.front()), QMX_STATUS_NULL_POINTER);
    EXPECT_EQ(f.get(nullptr, &v), QMX_STATUS_NULL_POINTER);
    EXPECT_EQ(f.get(c, nullptr), QMX_STATUS_NULL_POINTER);
  }
}

TEST_F(Config, Tolerance) {
  double tol = 0;
  ASSERT_EQ(qmx_config_get_tol(c, &tol), QMX_STATUS_OK);
  EXPECT_EQ(tol, 1e-6);
  // NaN needs its own check in a setter, because every ordered comparison with it is false and a
  // test such as tol <= 0 would let it through. Negative zero compares equal to zero and is
  // refused with it.
  const double refused[] = {0.0, -0.0, -1e-3, std::nan(""), std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity()};
  for (double bad : refused) EXPECT_EQ(qmx_config_set_tol(c, bad), QMX_STATUS_INVALID_ARGUMENT) << bad;
  ASSERT_EQ(qmx_config_get_tol(c, &tol), QMX_STATUS_OK);
  EXPECT_EQ(tol, 1e-6);
  // A tiny positive value is accepted, so the lower bound is zero itself and not some practical
  // minimum. It is read back with exact equality because storing a double involves no rounding.
  EXPECT_EQ(qmx_config_set_tol(c, 1e-300), QMX_STATUS_OK);
  ASSERT_EQ(qmx_config_get_tol(c, &tol), QMX_STATUS_OK);
  EXPECT_EQ(tol, 1e-300);
  // The value is invalid as well, so this fixes the order of the checks: the null configuration is
  // reported before the range.
  EXPECT_EQ(qmx_config_set_tol(nullptr, std::nan("")), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_config_get_tol(nullptr, &tol), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_config_get_tol(c, nullptr), QMX_STATUS_NULL_POINTER);
}

TEST_F(Config, BorrowedPointersAreSharedByClones) {
  // Any pointer is stored as given; the configuration never dereferences or frees it.
  auto* pipeline = reinterpret_cast<qmx_pipeline_s*>(0x1000);
  // The three made-up addresses differ, so a clone that mixed up two of the pointer fields would
  // be caught.
  auto* bank = reinterpret_cast<qmx_operator_bank_s*>(0x2000);
  auto* gating = reinterpret_cast<qmx_gating_strategy_s*>(0x3000);
  void* got = nullptr;
  ASSERT_EQ(qmx_config_get_pipeline(c, &got), QMX_STATUS_OK);
  EXPECT_EQ(got, nullptr);
  ASSERT_EQ(qmx_config_set_pipeline(c, pipeline), QMX_STATUS_OK);
  ASSERT_EQ(qmx_config_set_operator_bank(c, bank), QMX_STATUS_OK);
  ASSERT_EQ(qmx_config_set_gating_strategy(c, gating), QMX_STATUS_OK);
  // 7 differs from the default of 2, which shows that the clone takes over current values and does
  // not start again from defaults.
  ASSERT_EQ(qmx_config_set_n_components(c, 7), QMX_STATUS_OK);

  qmx_config_s* clone = nullptr;
  ASSERT_EQ(qmx_config_clone(c, &clone), QMX_STATUS_OK);
  ASSERT_EQ(qmx_config_get_pipeline(clone, &got), QMX_STATUS_OK);
  EXPECT_EQ(got, pipeline);
  ASSERT_EQ(qmx_config_get_operator_bank(clone, &got), QMX_STATUS_OK);
  EXPECT_EQ(got, bank);
  ASSERT_EQ(qmx_config_get_gating_strategy(clone, &got), QMX_STATUS_OK);
  EXPECT_EQ(got, gating);
  int32_t n = 0;
  ASSERT_EQ(qmx_config_get_n_components(clone, &n), QMX_STATUS_OK);
  EXPECT_EQ(n, 7);
  // The original is used again below, so destroying a clone must leave the configuration it came
  // from intact.
  qmx_config_destroy(clone);

  // Null is a valid value here and clears the pointer; only a null configuration or a null out
  // argument is an error.
  ASSERT_EQ(qmx_config_set_pipeline(c, nullptr), QMX_STATUS_OK);
  ASSERT_EQ(qmx_config_get_pipeline(c, &got), QMX_STATUS_OK);
  EXPECT_EQ(got, nullptr);
  EXPECT_EQ(qmx_config_set_pipeline(nullptr, pipeline), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_config_get_gating_strategy(c, nullptr), QMX_STATUS_NULL_POINTER);
}

TEST_F(Config, CreateAndCloneFailures) {
  qmx_config_s* out = nullptr;
  EXPECT_EQ(qmx_config_create(nullptr), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_config_clone(nullptr, &out), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_config_clone(c, nullptr), QMX_STATUS_NULL_POINTER);
  // Starts out non-null, so the later null check proves that a failed clone overwrites it. It is
  // only an alias of c, which the fixture still owns and destroys.
  out = c;
  {
    // The braces limit this object's lifetime to the one call that is meant to run out of memory.
    qmx::testing::FailAllocation fail;
    EXPECT_EQ(qmx_config_clone(c, &out), QMX_STATUS_OUT_OF_MEMORY);
  }
  EXPECT_EQ(out, nullptr);
  {
    qmx::testing::FailAllocation fail;
    EXPECT_EQ(qmx_config_create(&out), QMX_STATUS_OUT_OF_MEMORY);
  }
  EXPECT_EQ(out, nullptr);
  // Destroying null must be harmless, so cleanup code can call it without a check.
  qmx_config_destroy(nullptr);
}

}  // namespace
