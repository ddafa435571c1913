// Helpers of the ZAD row tests: data with a caller fold-id record, containers compared entry
// by entry, and the configuration the rows build from their default flags.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/method_result.hpp"
#include "model_support.hpp"

namespace zad_test {

using model_test::Data;

// A fit-input record over `d` with optional caller fold ids.
struct FoldInputs : model_test::Inputs {
  std::vector<int64_t> ids;

  FoldInputs(const Data& d, std::vector<int64_t> fold_ids) : model_test::Inputs(d), ids(std::move(fold_ids)) {
    if (!ids.empty()) {
      record.fold_ids = ids.data();
      record.n_fold_ids = static_cast<int64_t>(ids.size());
    }
  }
};

// Fold ids 0, 1, 0, 1, ... over n rows.
inline std::vector<int64_t> alternating(int64_t n) {
  std::vector<int64_t> ids(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) ids[static_cast<size_t>(i)] = i % 2;
  return ids;
}

template <class Map, class Same>
::testing::AssertionResult same_map(const char* kind, const Map& a, const Map& b, Same same) {
  if (a.size() != b.size()) return ::testing::AssertionFailure() << kind << " counts differ";
  for (const auto& [name, value] : a) {
    const auto it = b.find(name);
    if (it == b.end()) return ::testing::AssertionFailure() << kind << " '" << name << "' missing";
    if (!same(value, it->second)) return ::testing::AssertionFailure() << kind << " '" << name << "' differs";
  }
  return ::testing::AssertionSuccess();
}

template <class T>
bool same_bytes(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

// Every entry of both containers, bit for bit.
inline ::testing::AssertionResult same_container(const qmx_method_result_s* a, const qmx_method_result_s* b) {
  if (a == nullptr || b == nullptr) return ::testing::AssertionFailure() << "missing container";
  const auto bits = [](const auto& x, const auto& y) { return same_bytes(x, y); };
  const auto equal = [](const auto& x, const auto& y) { return x == y; };
  const auto scalar = [](double x, double y) { return std::memcmp(&x, &y, sizeof x) == 0; };
  for (auto r : {same_map("matrix", a->double_matrices, b->double_matrices, bits),
                 same_map("shape", a->shapes, b->shapes, equal),
                 same_map("int32 vector", a->int_vectors, b->int_vectors, bits),
                 same_map("int64 vector", a->int64_vectors, b->int64_vectors, bits),
                 same_map("scalar", a->scalars, b->scalars, scalar)}) {
    if (!r) return r;
  }
  return ::testing::AssertionSuccess();
}

// The configuration of a row whose declared flags are all on (the defaults).
inline model_test::ConfigPtr flags_on(int32_t moment_policy = -1) {
  model_test::ConfigPtr config = model_test::make_config();
  EXPECT_EQ(qmx_config_set_center_x(config.get(), 1), QMX_STATUS_OK);
  EXPECT_EQ(qmx_config_set_scale_x(config.get(), 1), QMX_STATUS_OK);
  EXPECT_EQ(qmx_config_set_center_y(config.get(), 1), QMX_STATUS_OK);
  EXPECT_EQ(qmx_config_set_scale_y(config.get(), 1), QMX_STATUS_OK);
  if (moment_policy >= 0) {
    EXPECT_EQ(qmx_config_set_zad_moment_policy(config.get(), moment_policy), QMX_STATUS_OK);
  }
  return config;
}

inline const qmx_method_result_s* fit_result_of(const qmx_estimator_s* est) {
  const qmx_method_result_s* result = nullptr;
  EXPECT_EQ(qmx_estimator_fit_result(est, &result), QMX_STATUS_OK);
  return result;
}

}  // namespace zad_test
