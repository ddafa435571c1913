/*
 * Proposes values by comparing where good and bad past results lie. Both overrides call
 * ranked_history, which orders a parameter's completed trials best first, and good_count cuts that
 * list in two by position. The numeric path draws candidates around good points and keeps the one
 * with the highest good-to-bad density ratio; the categorical path draws a choice weighted by a
 * similar ratio of counts. An empty ranking makes an override return false, and the value is then
 * drawn at random.
 */
#include "optimizer/tpe_sampler.hpp"

#include <algorithm>
#include <cmath>

namespace qmx::core::opt {

namespace {

// Takes over beyond 400 pairs, where 1 / sqrt(n) drops below it.
constexpr double kMinBandwidth = 0.05;
// Keeps the divisor positive: far from the bad points all kernels can underflow to zero.
constexpr double kDensityFloor = 1e-12;

// Parzen density at x of the points' x coordinates: Gaussian kernels of width bw.
double parzen(const std::pair<double, double>* points, int64_t count, double x, double bw) {
  double sum = 0.0;
  for (int64_t i = 0; i < count; ++i) {
    const double t = (x - points[i].first) / bw;
    sum += std::exp(-0.5 * (t * t));
  }
  // The Gaussian's constant factor is left out, as it is common to both densities of the ratio.
  return sum / (static_cast<double>(count) * bw) + kDensityFloor;
}

}  // namespace

TpeSampler::TpeSampler(const SearchSpace& space, const qmx_optimizer_options_t& options)
    : Optimizer(space, options), n_startup_trials_(options.n_startup_trials < 1 ? 10 : options.n_startup_trials) {}

TpeSampler::~TpeSampler() = default;

std::vector<std::pair<double, double>> TpeSampler::history(const ParamSpec& spec) const {
  const bool numeric = is_numeric_kind(spec.kind);
  std::vector<std::pair<double, double>> pairs;
  for (const auto& t : trials_) {
    if (t->status != QMX_TRIAL_COMPLETED || !t->has_value) continue;
    const TrialParam* p = t->find(spec.name);
    if (p == nullptr || !p->active) continue;
    if (numeric) {
      pairs.emplace_back(unit_from_numeric(spec, p->value), t->value);
    } else if (p->category_index >= 0) {
      pairs.emplace_back(static_cast<double>(p->category_index), t->value);
    }
  }
  return pairs;
}

int64_t TpeSampler::good_count(int64_t n) const noexcept {
  const auto good = static_cast<int64_t>(std::ceil(gamma_ * static_cast<double>(n)));
  // Ten pairs give ceil(2.5) = 3 good ones. The cap at n - 1 leaves a bad point, without which
  // parzen would divide by a count of zero; this needs n to be at least 2.
  return std::min(std::max<int64_t>(good, 1), n - 1);
}

double TpeSampler::bandwidth(int64_t n) noexcept {
  return std::max(1.0 / std::sqrt(static_cast<double>(n)), kMinBandwidth);
}

std::vector<std::pair<double, double>> TpeSampler::ranked_history(const ParamSpec& spec) const {
  std::vector<std::pair<double, double>> pairs = history(spec);
  const auto n = static_cast<int64_t>(pairs.size());
  // The second test matters when the startup count is 1, since one pair cannot be split.
  if (n < n_startup_trials_ || n < 2) return {};
  // Not a stable sort: equal objectives may land on either side of the good/bad split.
  std::sort(pairs.begin(), pairs.end(), [this](const auto& a, const auto& b) { return better(a.second, b.second); });
  return pairs;
}

bool TpeSampler::override_numeric(const ParamSpec& spec, double* out) {
  if (trials_.empty()) return false;
  const std::vector<std::pair<double, double>> ranked = ranked_history(spec);
  if (ranked.empty()) return false;
  const auto n = static_cast<int64_t>(ranked.size());
  const int64_t n_good = good_count(n);
  const double bw = bandwidth(n);
  const std::pair<double, double>* good = ranked.data();
  const std::pair<double, double>* bad = ranked.data() + n_good;

  double best = 0.5;
  // Lies below every possible ratio, so the first candidate replaces the default of 0.5.
  double best_ratio = -1.0;
  for (int32_t c = 0; c < n_candidates_; ++c) {
    // Picks a good point uniformly; the minimum keeps the index inside the good set if the product
    // rounds up.
    const auto i = std::min(static_cast<int64_t>(std::floor(static_cast<double>(n_good) * next_uniform())), n_good - 1);
    const double centre = good[i].first;
    // Draws outside the unit range land on its edge.
    const double x = std::clamp(centre + next_normal() * bw, 0.0, kBelowOne);
    const double ratio = parzen(good, n_good, x, bw) / parzen(bad, n - n_good, x, bw);
    if (ratio > best_ratio) {
      best_ratio = ratio;
      best = x;
    }
  }
  *out = numeric_from_unit(spec, best);
  return true;
}

bool TpeSampler::override_categorical(const ParamSpec& spec, int* out) {
  const auto m = static_cast<int64_t>(std::max(spec.labels.size(), spec.values.size()));
  if (m < 1 || trials_.empty()) return false;
  const std::vector<std::pair<double, double>> ranked = ranked_history(spec);
  if (ranked.empty()) return false;
  const auto n = static_cast<int64_t>(ranked.size());
  const int64_t n_good = good_count(n);

  // Choice counts with a prior of one, so every choice keeps a positive weight.
  std::vector<double> good(static_cast<size_t>(m), 1.0);
  std::vector<double> bad(static_cast<size_t>(m), 1.0);
  for (int64_t i = 0; i < n; ++i) {
    const double x = ranked[static_cast<size_t>(i)].first;
    // An index outside the choices would write past the two count vectors.
    if (!(x >= 0 && x < static_cast<double>(m))) continue;
    (i < n_good ? good : bad)[static_cast<size_t>(x)] += 1.0;
  }
  std::vector<double> w(static_cast<size_t>(m));
  double total = 0.0;
  for (size_t k = 0; k < w.size(); ++k) {
    // With 2 choices, 3 good and 7 bad pairs, a choice seen in 3 good and 2 bad ones weighs (4 /
    // 5) / (3 / 9) = 2.4, the other (1 / 5) / (6 / 9) = 0.3.
    w[k] = (good[k] / static_cast<double>(n_good + m)) / (bad[k] / static_cast<double>(n - n_good + m));
    total += w[k];
  }
  const double target = next_uniform() * total;
  // The last choice stands if rounding keeps the running sum below the target.
  int64_t chosen = m - 1;
  double running = 0.0;
  for (int64_t k = 0; k < m; ++k) {
    running += w[static_cast<size_t>(k)];
    if (running >= target) {
      chosen = k;
      break;
    }
  }
  *out = static_cast<int>(chosen);
  return true;
}

}  // namespace qmx::core::opt
