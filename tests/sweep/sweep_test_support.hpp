// Shared pieces of the sweep and scorer tests: a record marked so that "untouched" can be
// seen, the counter check by name, row-major data with a known structure, and the views
// over the reference fixtures.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sweep/moment_stats.hpp"
#include "sweep/moments_test_support.hpp"
#include "sweep/sweep_result.hpp"

namespace sweep_test {

using qmx::core::SweepResult;

// A record no call fills this way: sizes 99 and one odd candidate row.
inline SweepResult marked_record() {
  SweepResult r;
  r.n_samples = 99;
  r.candidate_scores = {7.0};
  return r;
}
inline bool untouched(const SweepResult& r) {
  return r.n_samples == 99 && r.candidate_scores == std::vector<double>{7.0};
}

// Every counter is 0 except the named ones, which have the given values.
inline void expect_counters(const SweepResult& r, const std::map<std::string, int64_t>& expected,
                            const std::string& what) {
  for (const auto& counter : qmx::core::kSweepCounters) {
    const auto it = expected.find(counter.name);
    EXPECT_EQ(r.*counter.field, it == expected.end() ? 0 : it->second) << what << ": " << counter.name;
  }
}

// Column j of the candidate table (0 index, 1 head, 2 parameter, 3 score).
inline std::vector<double> table_column(const SweepResult& r, int j) {
  std::vector<double> out;
  for (size_t i = j; i < r.candidate_scores.size(); i += 4) out.push_back(r.candidate_scores[i]);
  return out;
}

// |got - want| <= tol * max(1, |want|) element by element.
inline void expect_near_rel(const std::vector<double>& got, const double* want, size_t count, double tol,
                            const std::string& what) {
  ASSERT_EQ(got.size(), count) << what;
  for (size_t i = 0; i < count; ++i) {
    EXPECT_LE(std::fabs(got[i] - want[i]), tol * std::fmax(1.0, std::fabs(want[i])))
        << what << " [" << i << "] " << got[i] << " vs " << want[i];
  }
}

// Rows i of X (n x p) and Y (n x q): X from a seeded stream, centred, and Y = X b plus a
// little noise, b = (1, -1/2, 1/3, ...).
struct Data {
  int64_t n, p, q;
  std::vector<double> X, Y;
  Data(int64_t n_, int64_t p_, int64_t q_, uint64_t seed) : n(n_), p(p_), q(q_) {
    X = moments_test::centred(moments_test::uniform(static_cast<size_t>(n * p), seed), n, p);
    const std::vector<double> noise = moments_test::uniform(static_cast<size_t>(n * q), seed + 1);
    Y.assign(static_cast<size_t>(n * q), 0.0);
    for (int64_t i = 0; i < n; ++i)
      for (int64_t j = 0; j < q; ++j) {
        double s = 0.1 * noise[i * q + j];
        for (int64_t k = 0; k < p; ++k) s += X[i * p + k] * (j % 2 == 0 ? 1.0 : -1.0) / static_cast<double>(k + 1);
        Y[i * q + j] = s;
      }
  }
  qmx_matrix_view_t x() const { return moments_test::view(X, n, p); }
  qmx_matrix_view_t y() const { return moments_test::view(Y, n, q); }
};

// Rank-5 X in 10 columns with y in its column space: five components exhaust it.
inline Data rank_five() {
  Data d(30, 10, 1, 51);
  const std::vector<double> A = moments_test::uniform(30 * 5, 52), B = moments_test::uniform(5 * 10, 53);
  for (int64_t i = 0; i < 30; ++i) {
    d.Y[i] = 0.0;
    for (int64_t j = 0; j < 10; ++j) {
      double s = 0.0;
      for (int64_t l = 0; l < 5; ++l) s += A[i * 5 + l] * B[l * 10 + j];
      d.X[i * 10 + j] = s;
      d.Y[i] += s * static_cast<double>(j + 1);
    }
  }
  return d;
}

// The statistics of all rows and of each fold's held-out rows, their sums about `about`.
struct FoldMoments {
  qmx::core::MomentStats all;
  std::vector<qmx::core::MomentStats> held_out;
};
inline FoldMoments fold_moments(const std::vector<double>& X, const std::vector<double>& Y, int64_t n, int64_t p,
                                int64_t q, const std::vector<int32_t>& folds, qmx::core::SumsAbout about = {}) {
  FoldMoments out;
  {
    qmx_context_s ctx;
    EXPECT_EQ(qmx::core::compute_moments(&ctx, moments_test::view(X, n, p), moments_test::view(Y, n, q), out.all, about),
              QMX_STATUS_OK)
        << ctx.error;
  }
  int32_t K = 0;
  for (const int32_t f : folds) K = std::max(K, f + 1);
  for (int32_t f = 0; f < K; ++f) {
    std::vector<int64_t> rows;
    for (int64_t i = 0; i < n; ++i)
      if (folds[i] == f) rows.push_back(i);
    qmx::core::MomentStats h;
    qmx_context_s ctx;
    EXPECT_EQ(qmx::core::compute_moments_subset(&ctx, moments_test::view(X, n, p), moments_test::view(Y, n, q),
                                                rows.data(), static_cast<int64_t>(rows.size()), h, about),
              QMX_STATUS_OK)
        << ctx.error;
    out.held_out.push_back(std::move(h));
  }
  return out;
}

}  // namespace sweep_test
