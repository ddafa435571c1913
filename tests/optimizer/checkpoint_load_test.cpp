// Checkpoint loading against buffers from an independent Python writer of the format
// (tests/fixtures/gen_optimizer_checkpoint.py): the valid ones load and save back to the same
// bytes, and each damaged one is refused with its status and message.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "../../fuzz/optimizer_checkpoint_support.hpp"
#include "core/byte_cursor.hpp"
#include "core/fnv1a.hpp"
#include "fixtures/optimizer_checkpoint_ref.hpp"
#include "optimizer/checkpoint.hpp"
#include "probe_optimizer.hpp"

namespace qmx::core::opt {
namespace {

namespace ref = fixtures::optimizer_checkpoint;
using Bytes = std::vector<unsigned char>;
using test::ask_ok;

Bytes base_bytes(std::string_view name) {
  for (const ref::Base& b : ref::kBases) {
    if (name == b.name) return Bytes(b.bytes, b.bytes + b.size);
  }
  ADD_FAILURE() << "no base " << name;
  return {};
}

Bytes assemble(const ref::Case& c) {
  const ref::Base& base = ref::kBases[c.base];
  Bytes body(base.bytes + 32, base.bytes + base.size - 8);
  while (!body.empty() && body.back() == 0) body.pop_back();
  Bytes out(c.head, c.head + c.head_size);
  out.insert(out.end(), body.begin(), body.begin() + static_cast<std::ptrdiff_t>(c.prefix));
  out.insert(out.end(), c.middle, c.middle + c.middle_size);
  out.insert(out.end(), body.end() - static_cast<std::ptrdiff_t>(c.suffix), body.end());
  out.insert(out.end(), c.zeros, 0);
  out.insert(out.end(), c.tail, c.tail + c.tail_size);
  return out;
}

const ref::Case& find_case(std::string_view name) {
  for (const ref::Case& c : ref::kCases) {
    if (name == c.name) return c;
  }
  ADD_FAILURE() << "no case " << name;
  return ref::kCases[0];
}

std::unique_ptr<Optimizer> load_ok(const Bytes& bytes) {
  std::unique_ptr<Optimizer> out;
  std::string message;
  EXPECT_EQ(load_optimizer_checkpoint(bytes.data(), bytes.size(), out, &message), QMX_STATUS_OK) << message;
  return out;
}

TEST(Load, PythonWrittenCases) {
  for (const ref::Case& c : ref::kCases) {
    SCOPED_TRACE(c.name);
    const Bytes bytes = assemble(c);
    // A held optimizer is dropped first, whatever the outcome.
    std::unique_ptr<Optimizer> out = std::make_unique<Optimizer>(
        optimizer_checkpoint::scenario_space(QMX_SAMPLER_RANDOM), test::default_options());
    std::string message = "stale";
    EXPECT_EQ(load_optimizer_checkpoint(bytes.data(), bytes.size(), out, &message), c.status);
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(out != nullptr, c.status == QMX_STATUS_OK);
  }
}

TEST(Load, PythonWrittenStatesSaveBackUnchanged) {
  for (const ref::Base& b : ref::kBases) {
    SCOPED_TRACE(b.name);
    const Bytes bytes(b.bytes, b.bytes + b.size);
    std::unique_ptr<Optimizer> opt = load_ok(bytes);
    ASSERT_NE(opt, nullptr);
    Bytes again;
    ASSERT_EQ(save_optimizer_checkpoint(*opt, again), QMX_STATUS_OK);
    EXPECT_TRUE(optimizer_checkpoint::same_but_time(bytes, again));
  }
}

TEST(Load, NullBytes) {
  std::unique_ptr<Optimizer> out;
  std::string message = "stale";
  EXPECT_EQ(load_optimizer_checkpoint(nullptr, 64, out, &message), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(message, "");
}

TEST(Load, EveryFlippedPayloadByteFailsTheChecksum) {
  const Bytes bytes = base_bytes("random");
  for (size_t i = 32; i + 8 < bytes.size(); ++i) {
    Bytes flipped = bytes;
    flipped[i] ^= 0x20;
    std::unique_ptr<Optimizer> out;
    std::string message;
    ASSERT_EQ(load_optimizer_checkpoint(flipped.data(), flipped.size(), out, &message), QMX_STATUS_CORRUPT_BUFFER)
        << "byte " << i;
    ASSERT_EQ(message, "optimizer checkpoint checksum is invalid") << "byte " << i;
  }
}

TEST(Load, EveryFlippedSpaceByteFailsTheSectionHash) {
  const Bytes bytes = base_bytes("random");
  const uint64_t space_length = load_le64(bytes.data() + 40);
  for (size_t i = 48; i < 48 + space_length; ++i) {
    Bytes flipped = bytes;
    flipped[i] ^= 0x01;
    store_le64(flipped.data() + flipped.size() - 8, fnv1a64(flipped.data(), flipped.size() - 8));
    std::unique_ptr<Optimizer> out;
    std::string message;
    ASSERT_EQ(load_optimizer_checkpoint(flipped.data(), flipped.size(), out, &message), QMX_STATUS_CORRUPT_BUFFER)
        << "byte " << i;
    ASSERT_EQ(message, "") << "byte " << i;
  }
}

TEST(Load, TimesContinueFromTheSave) {
  // Saved 1000 s into a 10 s budget: the loaded optimizer is out of time at once.
  std::unique_ptr<Optimizer> late = load_ok(assemble(find_case("elapsed past the time budget")));
  ASSERT_NE(late, nullptr);
  Trial* t = nullptr;
  EXPECT_EQ(late->ask(&t), QMX_STATUS_CANCELLED);
  // Trial 4 was running for 3 s when saved; its duration counts them.
  std::unique_ptr<Optimizer> opt = load_ok(base_bytes("random"));
  ASSERT_NE(opt, nullptr);
  ASSERT_EQ(opt->tell_result(4, QMX_TRIAL_COMPLETED, 1.0, nullptr), QMX_STATUS_OK);
  EXPECT_GE(opt->find(4)->duration, 3.0);
  EXPECT_LT(opt->find(4)->duration, 600.0);
}

TEST(Load, RestoresTheQueueAndTheHardConstraint) {
  std::unique_ptr<Optimizer> opt = load_ok(base_bytes("random"));
  ASSERT_NE(opt, nullptr);
  EXPECT_EQ(opt->queued_lists(), 1u);
  // The queued list fixes m = "b", which the stored exclusion of m = "b" with x never lets
  // pass: the ask gives up and uses the list up.
  Trial* t = nullptr;
  EXPECT_EQ(opt->ask(&t), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(opt->queued_lists(), 0u);
  t = ask_ok(*opt);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->id, 6);
  EXPECT_NE(t->find("m")->label, "b");
}

TEST(Load, GaMidGenerationHandsOutTheRestOfItsPopulation) {
  std::unique_ptr<Optimizer> opt = load_ok(base_bytes("ga"));
  ASSERT_NE(opt, nullptr);
  // The stored population rows are ((7 r + 3 j + 3) mod 16) / 16: trial 18 is row 2.
  for (int64_t id = 18; id < 32; ++id) {
    Trial* t = ask_ok(*opt);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->id, id);
    EXPECT_EQ(t->find("x")->value, static_cast<double>((7 * (id - 16) + 3) % 16) / 16.0) << id;
  }
  // The next generation waits for the running members.
  Trial* t = nullptr;
  EXPECT_EQ(opt->ask(&t), QMX_STATUS_INVALID_ARGUMENT);
}

}  // namespace
}  // namespace qmx::core::opt
