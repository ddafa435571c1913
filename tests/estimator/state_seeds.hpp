// The stored fuzz seeds of the estimators' state blocks, for the tests of each decoder: the
// seeds of one tag, their loads, and a value of a seed set to NaN and +Inf.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../fuzz/adapter_state_table.hpp"
#include "../../fuzz/estimator_state_table.hpp"
#include "state_block_support.hpp"
#include "support/fuzz_seeds.hpp"

namespace state_seeds {

using Bytes = fuzz_seeds::Bytes;

// A value no fit leaves NaN or infinite: its seed, where it lies in the block (a
// fuzz_seeds::offset path from the block's start) and the field the refusal names.
struct Field {
  const char* seed;
  const char* path;
  const char* field;
};

// A seed of the adapter- or estimator-state corpus: byte 0 picks the case of the corpus's
// table, the rest is the block.
struct CaseSeed {
  std::string name;
  const adapter_state::Case* c;
  Bytes block;
};

inline std::vector<CaseSeed> case_seeds(const char* corpus, const std::vector<adapter_state::Case>& table,
                                        const char* tag) {
  std::vector<CaseSeed> out;
  for (fuzz_seeds::Seed& s : fuzz_seeds::all(corpus)) {
    const adapter_state::Case& c = table[s.bytes.at(0) % table.size()];
    if (std::string(c.tag) == tag) out.push_back({s.name, &c, Bytes(s.bytes.begin() + 1, s.bytes.end())});
  }
  return out;
}

inline const CaseSeed& find(const std::vector<CaseSeed>& seeds, const std::string& name) {
  for (const CaseSeed& s : seeds) {
    if (s.name == name) return s;
  }
  throw std::out_of_range(name);
}

// load_state then check_params of a fresh adapter of the seed's case, as an import runs them.
inline state_test::Loaded load(const CaseSeed& s, const Bytes& block) {
  return state_test::load(s.c->method_id, s.c->settings, qmx::estimator::state_tag(s.c->tag), block);
}

// The value at `at` set to NaN, then to +Inf: `load` answers 14 with `message` naming `field`.
template <class Load>
void expect_refused(const Bytes& block, size_t at, const std::string& message, const Field& row, Load load) {
  for (const double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    const state_test::Loaded l = load(fuzz_seeds::with_value(block, at, bad));
    EXPECT_EQ(l.status, QMX_STATUS_CORRUPT_BUFFER) << row.seed << " " << row.field << " " << bad;
    EXPECT_EQ(l.message, message + ": '" + row.field + "' is not finite") << row.seed << " " << bad;
  }
}

// Every seed loads, and each row's value set to NaN or +Inf is refused naming its field.
inline void check_seeds(const std::vector<CaseSeed>& seeds, const std::vector<Field>& rows,
                        const std::string& message) {
  for (const CaseSeed& s : seeds) {
    const state_test::Loaded l = load(s, s.block);
    EXPECT_EQ(l.status, QMX_STATUS_OK) << s.name << ": " << l.message;
  }
  for (const Field& row : rows) {
    const CaseSeed& s = find(seeds, row.seed);
    expect_refused(s.block, fuzz_seeds::offset(s.block, 0, row.path), message, row,
                   [&](const Bytes& block) { return load(s, block); });
  }
}

}  // namespace state_seeds
