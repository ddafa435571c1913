// Helpers shared by the splitter tests: result lists as vectors, the partition check, a
// result record that frees itself, and small seeded data sets.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "rng/splitmix64.hpp"
#include "sampling/split_common.hpp"
#include "virazo/splitters.h"

namespace split_test {

using Indices = std::vector<int64_t>;

inline Indices train_of(const qmx_split_result_t& r) { return Indices(r.train_indices, r.train_indices + r.n_train); }
inline Indices test_of(const qmx_split_result_t& r) { return Indices(r.test_indices, r.test_indices + r.n_test); }

// True when the two lists together hold every row 0 .. n - 1 exactly once.
inline bool is_partition(const qmx_split_result_t& r, int64_t n) {
  if (r.n_train + r.n_test != n) return false;
  Indices all = train_of(r);
  const Indices te = test_of(r);
  all.insert(all.end(), te.begin(), te.end());
  std::sort(all.begin(), all.end());
  for (int64_t i = 0; i < n; ++i) {
    if (all[static_cast<size_t>(i)] != i) return false;
  }
  return true;
}

inline bool is_zeroed(const qmx_split_result_t& r) {
  return r.train_indices == nullptr && r.test_indices == nullptr && r.storage == nullptr && r.n_train == 0 &&
         r.n_test == 0;
}

// A split result released at scope exit.
struct Result {
  qmx_split_result_t r{nullptr, 0, nullptr, 0, nullptr};
  Result() = default;
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;
  ~Result() { qmx_split_result_free(&r); }
  qmx_split_result_t* out() { return &r; }
  Indices train() const { return train_of(r); }
  Indices test() const { return test_of(r); }
};

// n rows of p smooth "spectra" plus noise, reproducible from the seed.
inline std::vector<double> spectra(int64_t n, int64_t p, uint64_t seed) {
  qmx::rng::SplitMix64 rng(seed);
  std::vector<double> x(static_cast<size_t>(n * p));
  for (int64_t i = 0; i < n; ++i) {
    const double a = rng.next_double(), b = rng.next_double();
    for (int64_t j = 0; j < p; ++j) {
      const double t = static_cast<double>(j) / static_cast<double>(p > 1 ? p - 1 : 1);
      x[static_cast<size_t>(i * p + j)] = a * (1.0 - t) + b * t * t + 0.05 * rng.next_double();
    }
  }
  return x;
}

inline std::vector<double> uniform_values(int64_t n, uint64_t seed, double scale = 1.0) {
  qmx::rng::SplitMix64 rng(seed);
  std::vector<double> y(static_cast<size_t>(n));
  for (double& v : y) v = scale * rng.next_double();
  return y;
}

inline qmx_matrix_view_t view(std::vector<double>& data, int64_t rows, int64_t cols) {
  return qmx_matrix_view_t{data.data(), rows, cols, cols > 0 ? cols : 1, 1, QMX_DTYPE_F64, 0};
}

}  // namespace split_test
