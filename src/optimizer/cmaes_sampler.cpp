/*
 * Samples numeric parameters with separable CMA-ES: a normal distribution in unit coordinates with
 * a mean, a global step size and one variance per dimension. The constructor derives the
 * population size, weights and rates from the number of numeric dimensions. Each trial takes the
 * population row at its offset from generation_start_. A trial past the last row makes
 * ensure_generation rank the completed members, move the distribution and draw new rows, while at
 * a pending boundary sample returns false before any state changes. Other parameters get plain
 * uniform draws.
 */
#include "optimizer/cmaes_sampler.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "optimizer/population.hpp"

namespace qmx::core::opt {

namespace {

// sigma_ is a divisor in the update, so its lower bound must stay above zero; the same holds for
// the variances.
constexpr double kMinSigma = 1e-10;
constexpr double kMaxSigma = 10.0;
constexpr double kMinVariance = 1e-20;

}  // namespace

CmaEsSampler::CmaEsSampler(const SearchSpace& space, const qmx_optimizer_options_t& options)
    : Optimizer(space, options) {
  for (size_t i = 0; i < space_.params.size(); ++i) {
    if (is_numeric_kind(space_.params[i].kind)) numeric_dims_.push_back(static_cast<int64_t>(i));
  }
  n_ = static_cast<int64_t>(numeric_dims_.size());
  // With no numeric dimension N becomes 1, which keeps the logarithm and the divisions below
  // defined.
  const double N = n_ > 0 ? static_cast<double>(n_) : 1.0;
  if (n_ > 0) {
    // Five dimensions give 3 ln 5 = 4.83, so lambda_ is 4 + 4 = 8 and mu_ is 4. The normalized
    // weights are then about 0.53, 0.29, 0.14 and 0.04, and mueff_ about 2.6.
    lambda_ = 4 + static_cast<int32_t>(std::floor(3.0 * std::log(N)));
    mu_ = lambda_ / 2;
  }

  weights_.resize(static_cast<size_t>(mu_));
  double sum = 0.0;
  for (int32_t i = 0; i < mu_; ++i) {
    weights_[static_cast<size_t>(i)] = std::log(mu_ + 0.5) - std::log(i + 1.0);
    sum += weights_[static_cast<size_t>(i)];
  }
  double sum_sq = 0.0;
  for (double& w : weights_) {
    w /= sum;
    sum_sq += w * w;
  }
  mueff_ = 1.0 / sum_sq;

  c_sigma_ = (mueff_ + 2.0) / (N + mueff_ + 5.0);
  const double s = std::sqrt((mueff_ - 1.0) / (N + 1.0));
  d_sigma_ = c_sigma_ + (s - 1.0 > 0.0 ? 1.0 + 2.0 * (s - 1.0) : 1.0);
  c_c_ = (mueff_ / N + 4.0) / (2.0 * mueff_ / N + N + 4.0);
  // Separable CMA-ES: the rank-one and rank-mu rates of the full method, scaled by (N + 2) / 3.
  const double c1s = 2.0 / ((N + 1.3) * (N + 1.3) + mueff_);
  const double k = (N + 2.0) / 3.0;
  c_1_ = std::min(c1s * k, 1.0);
  // Limits c_mu_ to what c_1_ leaves of 1, so the decay factor of the old variances cannot turn
  // negative.
  const double cap = c1s * k < 1.0 ? 1.0 - c1s * k : 0.0;
  c_mu_ = std::min(std::min(2.0 * (mueff_ - 2.0 + 1.0 / mueff_) / ((N + 2.0) * (N + 2.0) + mueff_), 1.0 - c1s) * k, cap);
  chi_n_ = std::sqrt(N) * (1.0 - 1.0 / (4.0 * N) + 1.0 / (21.0 * (N * N)));

  const auto dims = static_cast<size_t>(n_);
  mean_.assign(dims, 0.5);
  diag_c_.assign(dims, 1.0);
  p_sigma_.assign(dims, 0.0);
  p_c_.assign(dims, 0.0);
}

CmaEsSampler::~CmaEsSampler() = default;

bool CmaEsSampler::at_generation_boundary(int64_t trial_id) const {
  return generation_pending(*this, generation_start_, lambda_, trial_id);
}

bool CmaEsSampler::sample(Trial& trial, const FixedValues* fixed) {
  if (at_generation_boundary(trial.id)) return false;
  ensure_generation(trial.id);
  std::vector<double> candidate(space_.params.size());
  for (double& u : candidate) u = next_uniform();
  const int64_t row = std::min<int64_t>(trial.id - generation_start_, lambda_ - 1);
  const std::vector<double>& member = population_[static_cast<size_t>(row)];
  for (size_t i = 0; i < numeric_dims_.size(); ++i) candidate[static_cast<size_t>(numeric_dims_[i])] = member[i];
  decode_candidate(candidate, trial, fixed);
  return true;
}

void CmaEsSampler::sample_population() {
  // Without numeric dimensions this still makes lambda_ empty rows, so sample can index the
  // population.
  std::vector<std::vector<double>> rows(static_cast<size_t>(lambda_), std::vector<double>(static_cast<size_t>(n_)));
  for (auto& row : rows) {
    for (size_t j = 0; j < row.size(); ++j) {
      const double z = next_normal();
      row[j] = clamp_unit(std::sqrt(diag_c_[j]) * sigma_ * z + mean_[j]);
    }
  }
  population_ = std::move(rows);
}

void CmaEsSampler::ensure_generation(int64_t t) {
  if (generation_start_ < 0) {
    sample_population();
    generation_start_ = t;
    return;
  }
  // With a start of 0 and lambda_ of 8, trials 0 to 7 return here and trial 8 triggers the update.
  if (t < generation_start_ + lambda_) return;

  std::vector<std::pair<double, size_t>> ranked;
  for (size_t k = 0; k < static_cast<size_t>(lambda_); ++k) {
    const Trial* member = find(generation_start_ + static_cast<int64_t>(k));
    if (member != nullptr && member->status == QMX_TRIAL_COMPLETED && member->has_value) {
      ranked.emplace_back(member->value, k);
    }
  }
  // With nothing to learn from, the mean, step size and paths stay as they are and only fresh rows
  // are drawn.
  if (n_ == 0 || ranked.empty()) {
    sample_population();
    ++generation_;
    generation_start_ = t;
    return;
  }
  // Best first by value alone; equal values keep member order.
  std::stable_sort(ranked.begin(), ranked.end(), [this](const auto& a, const auto& b) { return better(a.first, b.first); });
  // When fewer than mu_ members completed, the leading weights are rescaled to sum to 1: two
  // members get about 0.65 and 0.35.
  const size_t u = std::min(ranked.size(), static_cast<size_t>(mu_));
  double total = 0.0;
  for (size_t k = 0; k < u; ++k) total += weights_[k];
  std::vector<double> w(u);
  for (size_t k = 0; k < u; ++k) w[k] = weights_[k] / total;
  const auto x = [&](size_t k) -> const std::vector<double>& { return population_[ranked[k].second]; };

  const auto dims = static_cast<size_t>(n_);
  std::vector<double> new_mean(dims, 0.0);
  for (size_t k = 0; k < u; ++k) {
    for (size_t j = 0; j < dims; ++j) new_mean[j] += w[k] * x(k)[j];
  }
  std::vector<double> y(dims);
  for (size_t j = 0; j < dims; ++j) y[j] = (new_mean[j] - mean_[j]) / sigma_;

  // Step-size path and its length.
  const double sigma_gain = std::sqrt((2.0 - c_sigma_) * c_sigma_ * mueff_);
  double ns_sq = 0.0;
  for (size_t j = 0; j < dims; ++j) {
    p_sigma_[j] = y[j] / std::sqrt(diag_c_[j]) * sigma_gain + (1.0 - c_sigma_) * p_sigma_[j];
    ns_sq += p_sigma_[j] * p_sigma_[j];
  }
  const double ns = std::sqrt(ns_sq);
  // h_sigma stalls the covariance path while the step-size path is unusually long.
  const double path_norm = ns / std::sqrt(1.0 - std::pow(1.0 - c_sigma_, 2.0 * static_cast<double>(generation_ + 1)));
  const double h_sigma = path_norm < (2.0 / (static_cast<double>(n_) + 1.0) + 1.4) * chi_n_ ? 1.0 : 0.0;

  const double c_gain = std::sqrt((2.0 - c_c_) * c_c_ * mueff_);
  for (size_t j = 0; j < dims; ++j) p_c_[j] = (1.0 - c_c_) * p_c_[j] + h_sigma * c_gain * y[j];

  // Diagonal rank-one and rank-mu update, from the old mean and sigma.
  const double f = 1.0 - c_1_ - c_mu_ + (1.0 - h_sigma) * c_1_ * c_c_ * (2.0 - c_c_);
  for (size_t j = 0; j < dims; ++j) {
    double r = 0.0;
    for (size_t k = 0; k < u; ++k) {
      const double d = (x(k)[j] - mean_[j]) / sigma_;
      r += w[k] * (d * d);
    }
    diag_c_[j] = std::max(kMinVariance, c_mu_ * r + (diag_c_[j] * f + c_1_ * (p_c_[j] * p_c_[j])));
  }

  // A path of length chi_n_ gives exp(0) = 1 and leaves sigma_ alone; a longer one raises it and a
  // shorter one lowers it.
  sigma_ = std::clamp(sigma_ * std::exp((c_sigma_ / d_sigma_) * (ns / chi_n_ - 1.0)), kMinSigma, kMaxSigma);
  // The mean moves only after its last use as the old mean, and the new rows come last because
  // they need the updated distribution and replace the rows that x() refers to.
  mean_ = std::move(new_mean);
  ++generation_;
  sample_population();
  generation_start_ = t;
}

}  // namespace qmx::core::opt
