// IRIV: one SplitMix64 stream serves every round; inclusion matrices are bytes, one column
// per remaining feature, each column a random half of the rows.
#include "selection/iriv_selection.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "core/ordering.hpp"
#include "rng/splitmix64.hpp"
#include "selection/selection_frame.hpp"
#include "selection/subset_search.hpp"

namespace qmx::core {

namespace {

constexpr const char* kMethod = "IRIV";
constexpr uint64_t kSeedForZero = 0xc2b2ae3d27d4eb4full;
// Matrices drawn before the first two features are forced into every row.
constexpr int kMatrixAttempts = 8;

qmx_status_t check_parameters(Context& ctx, const Config& cfg, int64_t p, int max_rounds) {
  if (const qmx_status_t s = selection::check_n_components(ctx, cfg, p); s != QMX_STATUS_OK) return s;
  if (max_rounds < 1) {
    ctx.set_errorf("max_rounds must be >= 1; got %d", max_rounds);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  return selection::check_result_storage(ctx, {p}, kMethod);
}

// The subset's RMSE, +infinity for no column; the component count is lowered to the
// subset's width for this score only, and further where the subset holds fewer.
qmx_status_t subset_score(Context& ctx, const Config& cfg, selection::HeldSubsetScore& score,
                          const std::vector<int64_t>& subset, double& rmse) {
  if (subset.empty()) {
    rmse = std::numeric_limits<double>::infinity();
    return QMX_STATUS_OK;
  }
  return score(ctx, selection::components_within(cfg, static_cast<int64_t>(subset.size())), subset, rmse);
}

// K x m inclusion matrix, row-major: each column holds exactly K/2 ones. A row with fewer
// than two ones makes a fresh draw; after the last attempt the first two features join
// every row.
void draw_inclusion_matrix(int64_t K, int64_t m, selection::Stream& state, std::vector<uint8_t>& matrix,
                           std::vector<int32_t>& perm) {
  const int64_t H = K / 2;
  matrix.assign(static_cast<size_t>(K * m), 0);
  for (int attempt = 1;; ++attempt) {
    for (int64_t j = 0; j < m; ++j) {
      rng::shuffle_identity(K, state, perm);
      for (int64_t r = 0; r < K; ++r) matrix[static_cast<size_t>(r * m + j)] = perm[static_cast<size_t>(r)] >= H;
    }
    bool sparse_row = false;
    for (int64_t r = 0; r < K && !sparse_row; ++r) {
      const uint8_t* row = matrix.data() + r * m;
      int64_t ones = 0;
      for (int64_t j = 0; j < m && ones < 2; ++j) ones += row[j];
      sparse_row = ones < 2;
    }
    if (!sparse_row) return;
    if (attempt == kMatrixAttempts) {
      for (int64_t r = 0; r < K; ++r) matrix[static_cast<size_t>(r * m)] = matrix[static_cast<size_t>(r * m + 1)] = 1;
      return;
    }
  }
}

// One round over `remaining` (m >= 2): marks in `drop` the features to remove.
qmx_status_t run_round(Context& ctx, const Config& cfg, selection::HeldSubsetScore& subset_rmse,
                       const std::vector<int64_t>& remaining, selection::Stream& state, std::vector<uint8_t>& drop) {
  const auto m = static_cast<int64_t>(remaining.size());
  const int64_t K = iriv::matrix_rows(m);
  const auto k = static_cast<size_t>(K);
  std::vector<uint8_t> matrix;
  std::vector<int32_t> perm;
  draw_inclusion_matrix(K, m, state, matrix, perm);

  // Each row's sub-model as a column list, then each row scored as drawn.
  std::vector<std::vector<int64_t>> rows(k);
  std::vector<double> base(k);
  for (size_t r = 0; r < k; ++r) {
    const uint8_t* row = matrix.data() + r * static_cast<size_t>(m);
    for (int64_t j = 0; j < m; ++j) {
      if (row[j] != 0) rows[r].push_back(remaining[static_cast<size_t>(j)]);
    }
    if (const qmx_status_t s = subset_score(ctx, cfg, subset_rmse, rows[r], base[r]); s != QMX_STATUS_OK) return s;
  }

  // Every row again with one feature's flag flipped: K x m scores.
  std::vector<double> flip(k * static_cast<size_t>(m));
  std::vector<int64_t> flipped;
  for (int64_t j = 0; j < m; ++j) {
    const int64_t f = remaining[static_cast<size_t>(j)];
    for (size_t r = 0; r < k; ++r) {
      flipped = rows[r];
      if (matrix[r * static_cast<size_t>(m) + static_cast<size_t>(j)] != 0) {
        selection::erase_sorted(flipped, f);
      } else {
        selection::insert_sorted(flipped, f);
      }
      double& score = flip[r * static_cast<size_t>(m) + static_cast<size_t>(j)];
      if (const qmx_status_t s = subset_score(ctx, cfg, subset_rmse, flipped, score); s != QMX_STATUS_OK) return s;
    }
  }

  // A feature goes when the sub-models without it do better on average (D < 0), or when
  // the two score sets are indistinguishable (P = 1).
  std::vector<double> without(k), with(k);
  drop.assign(static_cast<size_t>(m), 0);
  for (int64_t j = 0; j < m; ++j) {
    double sum_without = 0.0, sum_with = 0.0;
    for (size_t r = 0; r < k; ++r) {
      const size_t at = r * static_cast<size_t>(m) + static_cast<size_t>(j);
      const bool in_row = matrix[at] != 0;
      without[r] = in_row ? flip[at] : base[r];
      with[r] = in_row ? base[r] : flip[at];
      sum_without += without[r];
      sum_with += with[r];
    }
    double P = iriv::mann_whitney_u_pvalue(without, with);
    const double D = sum_without / static_cast<double>(K) - sum_with / static_cast<double>(K);
    if (D < 0.0) P += 1.0;
    drop[static_cast<size_t>(j)] = P >= 1.0;
  }
  return QMX_STATUS_OK;
}

qmx_status_t run_iriv(Context& ctx, const Config& cfg, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                      const ValidationPlan& plan, int max_rounds, uint64_t seed, IrivSelectionResult& result) {
  const int64_t p = X.cols;
  std::vector<int64_t> remaining = selection::all_features(p);
  result.n_features = static_cast<int32_t>(p);
  result.n_targets = static_cast<int32_t>(Y.cols);
  result.n_components = cfg.n_components;
  result.seed = seed;
  result.binary_matrix_rows = iriv::matrix_rows(p);
  result.remaining_per_round.push_back(p);

  selection::Stream state(seed != 0 ? seed : kSeedForZero);
  std::vector<uint8_t> drop;
  selection::HeldSubsetScore subset_rmse(cfg, X, Y, plan, kMethod);
  for (int round = 1; remaining.size() > 1; ++round) {
    if (const qmx_status_t s = run_round(ctx, cfg, subset_rmse, remaining, state, drop); s != QMX_STATUS_OK) return s;
    std::vector<int64_t> kept;
    for (size_t j = 0; j < remaining.size(); ++j) {
      if (drop[j] == 0) kept.push_back(remaining[j]);
    }
    // A round that marks every remaining feature has found none that helps beside the others
    // (an exactly repeated column is marked beside its copy, and the copy beside it): it leaves
    // nothing to select, so it removes none and the run ends with the features it started from.
    if (kept.empty()) kept = remaining;
    const auto removed = static_cast<int64_t>(remaining.size() - kept.size());
    result.removed_per_round.push_back(removed);
    result.remaining_per_round.push_back(static_cast<int64_t>(kept.size()));
    result.n_rounds = round;
    if (removed == 0) break;
    remaining.swap(kept);
    if (round == max_rounds) break;
  }
  result.selected_indices = std::move(remaining);
  return QMX_STATUS_OK;
}

}  // namespace

int32_t iriv::matrix_rows(int64_t m) noexcept {
  if (m > 499) return 500;
  if (m > 299) return 300;
  if (m > 99) return 200;
  if (m > 49) return 100;
  if (m > 9) return 50;
  return 20;
}

double iriv::mann_whitney_u_pvalue(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.empty() || b.empty()) return 1.0;
  // Values tagged by sample (A first), ascending; NaN after every number.
  std::vector<std::pair<double, bool>> pooled;
  pooled.reserve(a.size() + b.size());
  for (const double v : a) pooled.emplace_back(v, true);
  for (const double v : b) pooled.emplace_back(v, false);
  std::stable_sort(pooled.begin(), pooled.end(), [](const auto& x, const auto& y) { return less_nan_last(x.first, y.first); });

  // Mid-ranks over runs of equal values; T sums t^3 - t over the runs.
  double rank_sum_a = 0.0, ties = 0.0;
  for (size_t s = 0; s < pooled.size();) {
    size_t e = s + 1;
    while (e < pooled.size() && compare_nan_last(pooled[e].first, pooled[s].first) == 0) ++e;
    const double rank = (static_cast<double>(s + 1) + static_cast<double>(e)) / 2.0;
    const auto t = static_cast<double>(e - s);
    if (t >= 2.0) ties += t * t * t - t;
    for (size_t i = s; i < e; ++i) {
      if (pooled[i].second) rank_sum_a += rank;
    }
    s = e;
  }

  const auto na = static_cast<double>(a.size()), nb = static_cast<double>(b.size());
  const double u1 = rank_sum_a - na * (na + 1.0) / 2.0;
  const double N = na + nb;
  if (N < 2.0) return 1.0;
  const double var = (na * nb / 12.0) * ((N + 1.0) - ties / (N * (N - 1.0)));
  if (var <= 0.0) return 1.0;
  // The continuity correction never crosses the centre: U at the centre gives P = 1.
  const double z = std::max(0.0, std::fabs(u1 - na * nb / 2.0) - 0.5) / std::sqrt(var);
  double P = std::erfc(z / 1.4142135623730951);
  if (!(P < 1.0)) P = 1.0;
  if (!(P > 0.0)) P = 0.0;
  return P;
}

void IrivSelectionResult::reset() noexcept {
  n_features = 0;
  n_targets = 0;
  n_components = 0;
  n_rounds = 0;
  binary_matrix_rows = 0;
  seed = 0;
  selection::release(remaining_per_round);
  selection::release(removed_per_round);
  selection::release(selected_indices);
}

qmx_status_t select_by_iriv(Context& ctx, const Config& cfg, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                            const ValidationPlan& plan, int max_rounds, uint64_t seed,
                            IrivSelectionResult& result) noexcept {
  result.reset();
  if (const qmx_status_t s = selection::check_request(ctx, X, Y, plan, kMethod); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s = check_parameters(ctx, cfg, X.cols, max_rounds); s != QMX_STATUS_OK) return s;
  return selection::run_selection(ctx, kMethod, [&result] { result.reset(); },
                                  [&] { return run_iriv(ctx, cfg, X, Y, plan, max_rounds, seed, result); });
}

}  // namespace qmx::core
