// Shared pieces of the ZAD chain sweep tests: chain descriptors written by hand, one call's
// arguments with their defaults, and the checks every successful search must pass.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "sweep/moments_test_support.hpp"
#include "sweep/operator_bank.hpp"
#include "sweep/sweep_test_support.hpp"
#include "zad/zad_sweep.hpp"

namespace zad_sweep_test {

using qmx::core::Config;
using qmx::core::OperatorEntry;
using qmx::core::ZadSweepResult;
using qmx::core::zad::op;
using sweep_test::Data;

// A chain descriptor in its four arrays.
struct Descriptor {
  std::vector<int32_t> chain_offsets{0}, op_kinds, param_offsets{0};
  std::vector<double> params;
};

inline Descriptor describe(const std::vector<std::vector<OperatorEntry>>& chains) {
  Descriptor d;
  for (const auto& chain : chains) {
    for (const OperatorEntry& e : chain) {
      d.op_kinds.push_back(e.kind);
      d.params.insert(d.params.end(), e.params.begin(), e.params.end());
      d.param_offsets.push_back(static_cast<int32_t>(d.params.size()));
    }
    d.chain_offsets.push_back(static_cast<int32_t>(d.op_kinds.size()));
  }
  return d;
}

// Chains of one banded operator (Savitzky-Golay smoothing) and one structured one (detrend).
inline Descriptor smooth_and_detrend() {
  return describe({{op(QMX_OPERATOR_SAVGOL_SMOOTH, {5, 2})}, {op(QMX_OPERATOR_DETREND, {1})}});
}

// One call's arguments: by default 4 contiguous folds, two penalties, two counts, both heads.
struct Call {
  Config config;
  int32_t cv = 4;
  std::vector<int32_t> fold_ids;
  std::vector<double> lambdas{0.1, 2.0};
  std::vector<int32_t> components{1, 2};
  int32_t heads = 3;

  qmx_status_t chains(qmx_context_s& ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y, const Descriptor& d,
                      ZadSweepResult& r) const {
    return qmx::core::run_zad_chain_sweep(
        &ctx, config, X, Y, cv, fold_ids.empty() ? nullptr : fold_ids.data(), static_cast<int64_t>(fold_ids.size()),
        d.chain_offsets.data(), static_cast<int64_t>(d.chain_offsets.size()), d.op_kinds.data(),
        static_cast<int64_t>(d.op_kinds.size()), d.param_offsets.data(), static_cast<int64_t>(d.param_offsets.size()),
        d.params.empty() ? nullptr : d.params.data(), static_cast<int64_t>(d.params.size()),
        lambdas.empty() ? nullptr : lambdas.data(), static_cast<int64_t>(lambdas.size()),
        components.empty() ? nullptr : components.data(), static_cast<int64_t>(components.size()), heads, r);
  }

  qmx_status_t bank(qmx_context_s& ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y, int32_t profile,
                    ZadSweepResult& r) const {
    return qmx::core::run_zad_sweep(&ctx, config, X, Y, profile, cv, fold_ids.empty() ? nullptr : fold_ids.data(),
                                    static_cast<int64_t>(fold_ids.size()), lambdas.empty() ? nullptr : lambdas.data(),
                                    static_cast<int64_t>(lambdas.size()),
                                    components.empty() ? nullptr : components.data(),
                                    static_cast<int64_t>(components.size()), heads, r);
  }
};

// Column j of the candidate table (0 id, 1 chain, 2 head, 3 parameter, 4 cv_rmse).
inline std::vector<double> column(const ZadSweepResult& r, size_t j) {
  std::vector<double> out;
  for (size_t i = j; i < r.candidate_scores.size(); i += qmx::core::kZadCandidateColumns) {
    out.push_back(r.candidate_scores[i]);
  }
  return out;
}

// Route codes of the rows of one head.
inline std::vector<int32_t> routes_of_head(const ZadSweepResult& r, int head) {
  std::vector<int32_t> out;
  const std::vector<double> heads = column(r, 2);
  for (size_t i = 0; i < heads.size(); ++i) {
    if (heads[i] == head) out.push_back(r.candidate_routes[i]);
  }
  return out;
}

inline int64_t counter(const ZadSweepResult& r, const std::string& name) {
  for (const auto& c : qmx::core::kZadSweepCounters) {
    if (name == c.name) return r.*c.field;
  }
  ADD_FAILURE() << "no counter " << name;
  return -1;
}

// The invariants of a completed search: sizes, ids 0 .. n - 1, one route per row, the
// route counters adding up to the rows, the selection pointing at its row with the lowest
// finite score, and the final fit (when made) reproducing its predictions from the raw
// spectra: intercept + X input_coefficients.
inline void expect_complete(const ZadSweepResult& r, const Data& d, const std::string& what) {
  EXPECT_EQ(r.n_samples, d.n) << what;
  EXPECT_EQ(r.n_features, d.p) << what;
  EXPECT_EQ(r.n_targets, d.q) << what;
  const auto n_rows = static_cast<int64_t>(r.candidate_routes.size());
  ASSERT_EQ(r.n_candidates, n_rows) << what;
  ASSERT_EQ(r.candidate_scores.size(), static_cast<size_t>(n_rows) * qmx::core::kZadCandidateColumns) << what;
  const std::vector<double> ids = column(r, 0), scores = column(r, 4);
  double lowest = INFINITY;
  for (int64_t i = 0; i < n_rows; ++i) {
    EXPECT_EQ(ids[i], static_cast<double>(i)) << what;
    if (std::isfinite(scores[i]) && scores[i] < lowest) lowest = scores[i];
  }
  EXPECT_EQ(r.n_materialized_candidates + r.n_operator_moment_candidates, n_rows) << what;
  EXPECT_EQ(r.n_ridge_materialized_candidates + r.n_pls_materialized_candidates, r.n_materialized_candidates) << what;
  EXPECT_EQ(r.n_ridge_operator_moment_candidates + r.n_pls_operator_moment_candidates, r.n_operator_moment_candidates)
      << what;
  EXPECT_EQ(r.n_dense_operator_moment_candidates + r.n_banded_operator_moment_candidates +
                r.n_structured_operator_moment_candidates,
            r.n_operator_moment_candidates)
      << what;
  ASSERT_GE(r.selected_candidate_id, 0) << what;
  ASSERT_LT(r.selected_candidate_id, n_rows) << what;
  const double* row = r.candidate_scores.data() + r.selected_candidate_id * qmx::core::kZadCandidateColumns;
  EXPECT_EQ(row[1], static_cast<double>(r.selected_chain_id)) << what;
  EXPECT_EQ(row[2], static_cast<double>(r.selected_head_id)) << what;
  EXPECT_EQ(row[3], r.selected_param) << what;
  EXPECT_EQ(row[4], r.selected_cv_rmse) << what;
  EXPECT_EQ(r.selected_cv_rmse, lowest) << what;
  EXPECT_EQ(r.fold_ids.size(), static_cast<size_t>(d.n)) << what;
  if (r.score_only != 0) {
    EXPECT_TRUE(r.predictions.empty() && r.coefficients.empty() && r.input_coefficients.empty()) << what;
    return;
  }
  ASSERT_EQ(r.predictions.size(), static_cast<size_t>(d.n * d.q)) << what;
  ASSERT_EQ(r.oof_predictions.size(), static_cast<size_t>(d.n * d.q)) << what;
  ASSERT_EQ(r.input_coefficients.size(), static_cast<size_t>(d.p * d.q)) << what;
  ASSERT_EQ(r.intercept.size(), static_cast<size_t>(d.q)) << what;
  for (int64_t i = 0; i < d.n; ++i) {
    for (int64_t j = 0; j < d.q; ++j) {
      double s = r.intercept[j];
      for (int64_t k = 0; k < d.p; ++k) s += d.X[i * d.p + k] * r.input_coefficients[k * d.q + j];
      const double want = r.predictions[i * d.q + j];
      EXPECT_NEAR(s, want, 1e-9 * std::fmax(1.0, std::fabs(want))) << what << " row " << i;
    }
  }
}

}  // namespace zad_sweep_test
