/*
 * Provides the sums, kernel matrices, scores and rankings used to weigh blocks and compare
 * candidates. Alignment, RMSE and the weight total go through one pairwise sum, so a change in its
 * order of addition can alter the last bits of all three and flip a close choice. Block weighting
 * ranks the scores first, then shares the weight among the leaders. No function keeps state
 * between calls.
 */
#include "zad/superblock_kernels.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "core/ordering.hpp"
#include "models/pls_kernels.hpp"

namespace qmx::core::zad {

namespace {

// NumPy's pairwise kernel: up to 128 values by eight accumulators, longer runs split in two.
double pairwise_block(const double* a, int64_t n) {
  if (n < 8) {
    double res = 0.0;
    for (int64_t i = 0; i < n; ++i) res += a[i];
    return res;
  }
  if (n <= 128) {
    double r[8];
    for (int j = 0; j < 8; ++j) r[j] = a[j];
    // For n = 20, full is 16: the loop adds a[8..15] to the accumulators, and a[16..19] are added
    // singly after the eight are combined.
    const int64_t full = n - n % 8;
    int64_t i = 8;
    for (; i < full; i += 8) {
      for (int j = 0; j < 8; ++j) r[j] += a[i + j];
    }
    // The brackets fix the rounding; regrouping them would lose bitwise agreement with NumPy.
    double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) res += a[i];
    return res;
  }
  int64_t half = n / 2;
  // For n = 300 the half 150 drops to 144, leaving 156 on the right; both exceed 128 and are split
  // again.
  half -= half % 8;
  return pairwise_block(a, half) + pairwise_block(a + half, n - half);
}

// NumPy reduces through buffers of this many values and adds their pairwise sums in order.
constexpr int64_t kReduceBuffer = 8192;

}  // namespace

double pairwise_sum(const double* a, int64_t n) {
  double res = 0.0;
  // 10000 values are taken as 8192 and then 1808; an empty array gives 0.
  for (int64_t start = 0; start < n; start += kReduceBuffer) {
    res += pairwise_block(a + start, std::min(kReduceBuffer, n - start));
  }
  return res;
}

std::vector<double> gram(const std::vector<double>& M, int64_t n, int64_t c) {
  std::vector<double> G(static_cast<size_t>(n * n), 0.0);
  if (n == 0 || c == 0) return G;
  std::vector<double> scratch(static_cast<size_t>(pls::gram_scratch_size(c)));
  pls::gram_rows(M.data(), n, c, scratch.data(), G.data());
  return G;
}

double frobenius_norm(const std::vector<double>& M) {
  double s = 0.0;
  for (const double v : M) s += v * v;
  return std::sqrt(s);
}

double alignment(const std::vector<double>& A, double norm_a, const std::vector<double>& B, double norm_b,
                 numerics::DataUnit unit_a, numerics::DataUnit unit_b) {
  // A NaN norm fails both comparisons, so it reaches the quotient and the result is NaN, not 0.
  if (norm_a <= unit_a.of(1e-30, 2) || norm_b <= unit_b.of(1e-30, 2)) return 0.0;
  std::vector<double> products(A.size());
  for (size_t m = 0; m < A.size(); ++m) products[m] = A[m] * B[m];
  return pairwise_sum(products.data(), static_cast<int64_t>(products.size())) / (norm_a * norm_b);
}

std::vector<double> unit_interval(const std::vector<double>& values) {
  std::vector<double> out(values.size(), 0.0);
  if (values.empty()) return out;
  double min = values[0], max = values[0];
  for (const double v : values) {
    if (v < min) min = v;
    if (v > max) max = v;
  }
  // The negated test also catches a NaN in first place, which stays as both min and max. A NaN
  // further on is skipped by the scan and stays NaN in its own slot. {2, 4, 6} becomes {0, 0.5,
  // 1}.
  if (!(max > min)) return out;
  for (size_t i = 0; i < values.size(); ++i) out[i] = (values[i] - min) / (max - min);
  return out;
}

std::vector<double> weight_roots(const std::vector<double>& weights) {
  std::vector<double> roots(weights.size());
  for (size_t j = 0; j < weights.size(); ++j) roots[j] = weights[j] < 0.0 ? 0.0 : std::sqrt(weights[j]);
  return roots;
}

std::vector<uint64_t> order_desc(const std::vector<double>& values) {
  std::vector<uint64_t> order(values.size());
  std::iota(order.begin(), order.end(), uint64_t{0});
  // Simply reversing the comparison would bring NaN to the front, so pairs with a NaN keep the
  // ascending rule. {1, NaN, 3, 3} gives the order 2, 3, 0, 1.
  std::stable_sort(order.begin(), order.end(), [&](uint64_t i, uint64_t j) {
    const double a = values[i], b = values[j];
    const int c = compare_nan_last(a, b);
    // Descending among numbers, NaN still after every number.
    return std::isnan(a) || std::isnan(b) ? c < 0 : c > 0;
  });
  return order;
}

double rmse(const std::vector<double>& observed, const std::vector<double>& predicted) {
  std::vector<double> squares(observed.size());
  for (size_t m = 0; m < observed.size(); ++m) {
    const double d = observed[m] - predicted[m];
    squares[m] = d * d;
  }
  const auto count = static_cast<int64_t>(squares.size());
  // Empty input divides 0 by 0 and returns NaN.
  return std::sqrt(pairwise_sum(squares.data(), count) / static_cast<double>(count));
}

std::vector<double> mkl_weights(const std::vector<double>& scores, int32_t top_k) {
  const size_t K = scores.size();
  const std::vector<uint64_t> order = order_desc(scores);
  const size_t top = static_cast<size_t>(std::min<uint64_t>(K, static_cast<uint64_t>(static_cast<int64_t>(top_k))));
  std::vector<double> raw(K, 0.0);
  for (size_t r = 0; r < top; ++r) {
    const uint64_t i = order[r];
    // Scores {0.6, -0.2, 0.2} with top_k 2 rank as 0, 2, 1, leave raw = {0.6, 0, 0.2} and end as
    // weights {0.75, 0, 0.25}. A NaN among the leaders passes this clamp and makes the total NaN,
    // which selects the equal split.
    raw[i] = scores[i] < 0.0 ? 0.0 : scores[i];
  }
  const double total = pairwise_sum(raw.data(), static_cast<int64_t>(K));
  std::vector<double> weights(K, 0.0);
  if (total > 0.0) {
    for (size_t i = 0; i < K; ++i) weights[i] = raw[i] / total;
  } else {
    // With top_k 0 the loop does not run, so nothing is divided by zero and all weights stay 0.
    for (size_t r = 0; r < top; ++r) weights[order[r]] = 1.0 / static_cast<double>(top);
  }
  return weights;
}

int64_t argmin_ignoring_nan(const std::vector<double>& scores) {
  int64_t best = -1;
  for (size_t i = 0; i < scores.size(); ++i) {
    if (std::isnan(scores[i])) continue;
    // The strict comparison keeps the earlier of equal scores; best < 0 lets the first number in
    // even when it is infinite.
    if (best < 0 || scores[i] < scores[static_cast<size_t>(best)]) best = static_cast<int64_t>(i);
  }
  return best;
}

}  // namespace qmx::core::zad
