// Operator bank and gating strategy handles.
#include <gtest/gtest.h>

#include <cmath>

#include "support/alloc_failure.hpp"
#include "sweep/operator_bank.hpp"
#include "virazo.h"

namespace {

// Exercises the C handle calls for operator banks and gating strategies: returned statuses,
// argument checks and what is left behind when an allocation fails. The fixture gives each of its
// tests a fresh bank and destroys it afterwards, and those tests also read `entries` directly to
// see what an add stored. Its size() starts from -1, so a count that was not written cannot pass
// for an empty bank. The creation tests use no fixture because they manage their own handles.
struct Bank : ::testing::Test {
  qmx_operator_bank_s* bank = nullptr;
  void SetUp() override { ASSERT_EQ(qmx_operator_bank_create(&bank), QMX_STATUS_OK); }
  void TearDown() override { qmx_operator_bank_destroy(bank); }
  int32_t size() {
    int32_t n = -1;
    EXPECT_EQ(qmx_operator_bank_size(bank, &n), QMX_STATUS_OK);
    return n;
  }
};

TEST_F(Bank, AddChecksInOrder) {
  const double p[] = {11, 2, std::nan("")};
  struct Case {
    const char* name;
    int kind;
    const double* params;
    int32_t n;
    qmx_status_t status;
  } cases[] = {
      {"kind 19 is accepted", 19, nullptr, 0, QMX_STATUS_OK},
      {"negative kind", -1, nullptr, 0, QMX_STATUS_INVALID_ARGUMENT},
      {"kind 20", 20, nullptr, 0, QMX_STATUS_INVALID_ARGUMENT},
      {"null params with a count", 8, nullptr, 2, QMX_STATUS_NULL_POINTER},
      {"negative count before the null test", 8, nullptr, -1, QMX_STATUS_INVALID_ARGUMENT},
      {"count 0 ignores params", 8, p, 0, QMX_STATUS_OK},
      {"NaN accepted until the operator is built", 9, p, 3, QMX_STATUS_OK},
  };
  // The cases share one bank, so their order matters: the count is 1 after kind 19, stays 1
  // through the four refusals, then reaches 2 and 3.
  int32_t expected = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(qmx_operator_bank_add(bank, static_cast<qmx_operator_kind_t>(c.kind), c.params, c.n), c.status)
        << c.name;
    if (c.status == QMX_STATUS_OK) ++expected;
    EXPECT_EQ(size(), expected) << c.name;
  }
  ASSERT_EQ(bank->entries.size(), 3u);
  EXPECT_EQ(bank->entries[0].kind, 19);
  // This entry came from the case with a non-null `p` and count 0, so no parameter may have been
  // stored.
  EXPECT_TRUE(bank->entries[1].params.empty());
  ASSERT_EQ(bank->entries[2].params.size(), 3u);
  EXPECT_EQ(bank->entries[2].params[0], 11.0);
  // NaN is unequal to itself, so an equality check would fail here even on a correct copy.
  EXPECT_TRUE(std::isnan(bank->entries[2].params[2]));
  EXPECT_EQ(qmx_operator_bank_add(nullptr, QMX_OPERATOR_SNV, nullptr, 0), QMX_STATUS_NULL_POINTER);
  int32_t n;
  EXPECT_EQ(qmx_operator_bank_size(nullptr, &n), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_operator_bank_size(bank, nullptr), QMX_STATUS_NULL_POINTER);
}

TEST_F(Bank, FailedAddLeavesTheBankUnchanged) {
  const double p[] = {1, 2};
  ASSERT_EQ(qmx_operator_bank_add(bank, QMX_OPERATOR_SAVGOL_SMOOTH, p, 2), QMX_STATUS_OK);
  {
    // The block limits `fail` to this one add; the checks after it run once it is destroyed.
    qmx::testing::FailAllocation fail;
    EXPECT_EQ(qmx_operator_bank_add(bank, QMX_OPERATOR_GAUSSIAN, p, 2), QMX_STATUS_OUT_OF_MEMORY);
  }
  EXPECT_EQ(size(), 1);
  EXPECT_EQ(bank->entries[0].kind, QMX_OPERATOR_SAVGOL_SMOOTH);
}

TEST(OperatorBankCreate, Failures) {
  EXPECT_EQ(qmx_operator_bank_create(nullptr), QMX_STATUS_NULL_POINTER);
  // A non-null marker, not a real object: only a create that clears its output on failure can make
  // the null check below pass.
  qmx_operator_bank_s* bank = reinterpret_cast<qmx_operator_bank_s*>(0x8);
  {
    qmx::testing::FailAllocation fail;
    EXPECT_EQ(qmx_operator_bank_create(&bank), QMX_STATUS_OUT_OF_MEMORY);
  }
  EXPECT_EQ(bank, nullptr);
  qmx_operator_bank_destroy(nullptr);
}

TEST(GatingStrategy, CreateRange) {
  for (uint32_t kind = 0; kind <= 6; ++kind) {
    qmx_gating_strategy_s* g = reinterpret_cast<qmx_gating_strategy_s*>(0x8);
    const qmx_status_t s = qmx_gating_strategy_create(&g, kind);
    if (kind <= 5) {
      ASSERT_EQ(s, QMX_STATUS_OK) << kind;
      EXPECT_EQ(g->kind, kind);
    } else {
      EXPECT_EQ(s, QMX_STATUS_INVALID_ARGUMENT);
      EXPECT_EQ(g, nullptr);
    }
    // For kind 6 the handle is null by now, so this also covers destroying after a refused create.
    qmx_gating_strategy_destroy(g);
  }
  EXPECT_EQ(qmx_gating_strategy_create(nullptr, 0), QMX_STATUS_NULL_POINTER);
  qmx_gating_strategy_s* g = reinterpret_cast<qmx_gating_strategy_s*>(0x8);
  {
    qmx::testing::FailAllocation fail;
    EXPECT_EQ(qmx_gating_strategy_create(&g, 1), QMX_STATUS_OUT_OF_MEMORY);
  }
  EXPECT_EQ(g, nullptr);
  qmx_gating_strategy_destroy(nullptr);
}

}  // namespace
