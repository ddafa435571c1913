/*
 * Proposes each trial by drawing a random point, then overwriting its numeric coordinates with the
 * most promising of n_candidates_ random candidates when a model can be fitted. gather joins the
 * positions in observations_ with the values of completed trials to form the training data, and
 * expected_improvement ranks the candidates. After decoding, sample records the trial's own
 * position, which gather picks up once the trial completes with a value.
 */
#include "optimizer/gp_ei_sampler.hpp"

#include <cmath>
#include <numbers>
#include <utility>

#include "optimizer/gp_model.hpp"

namespace qmx::core::opt {

namespace {

constexpr double kExplorationMargin = 0.01;
constexpr double kMinStddev = 1e-12;

}  // namespace

GpEiSampler::GpEiSampler(const SearchSpace& space, const qmx_optimizer_options_t& options)
    : Optimizer(space, options), n_startup_trials_(options.n_startup_trials > 0 ? options.n_startup_trials : 10) {
  for (size_t i = 0; i < space_.params.size(); ++i) {
    if (is_numeric_kind(space_.params[i].kind)) dims_.push_back(static_cast<int64_t>(i));
  }
}

GpEiSampler::~GpEiSampler() = default;

bool GpEiSampler::gather(std::vector<double>& x, std::vector<double>& y) const {
  x.clear();
  y.clear();
  int64_t n = 0;
  for (const auto& t : trials_) {
    if (t->status == QMX_TRIAL_COMPLETED && t->has_value && observations_.count(t->id) != 0) ++n;
  }
  x.reserve(gp_array_size(n, static_cast<int64_t>(dims_.size())));
  y.reserve(static_cast<size_t>(n));
  for (const auto& t : trials_) {
    if (t->status != QMX_TRIAL_COMPLETED || !t->has_value) continue;
    const auto it = observations_.find(t->id);
    if (it == observations_.end()) continue;
    x.insert(x.end(), it->second.begin(), it->second.end());
    y.push_back(t->value);
  }
  return n >= n_startup_trials_ && n >= 2;
}

double GpEiSampler::expected_improvement(double mu, double s, double f) const noexcept {
  if (s <= kMinStddev) return 0.0;
  const double improvement = direction_ == QMX_OPT_DIRECTION_MAXIMIZE ? mu - f - kExplorationMargin
                                                                       : f - mu - kExplorationMargin;
  const double z = improvement / s;
  static const double kSqrt2 = std::sqrt(2.0);
  static const double kSqrt2Pi = std::sqrt(2.0 * std::numbers::pi);
  // Closed form improvement * Phi(z) + s * phi(z), with the normal distribution function Phi
  // written through erfc. Minimizing with f = 1.0, mu = 0.89 and s = 0.1 gives improvement 0.1 and
  // z = 1, hence about 0.084 + 0.024 = 0.108.
  return improvement * 0.5 * std::erfc(-z / kSqrt2) + s * std::exp(-(z * z) / 2.0) / kSqrt2Pi;
}

bool GpEiSampler::sample(Trial& trial, const FixedValues* fixed) {
  const auto d = static_cast<int64_t>(dims_.size());
  const int64_t q = n_candidates_;

  // Everything this ask allocates for its model and its record is taken before the first
  // draw, so that running out of memory leaves the optimizer as it was.
  std::vector<double> x;
  std::vector<double> y;
  const bool use_model = d > 0 && gather(x, y);
  const auto n = static_cast<int64_t>(y.size());
  GpModel model;
  std::vector<double> candidates;
  std::vector<double> mean;
  std::vector<double> stddev;
  if (use_model) {
    model.reserve(n, q);
    candidates.resize(gp_array_size(q, d));
    mean.resize(static_cast<size_t>(q));
    stddev.resize(static_cast<size_t>(q));
  }
  std::vector<double> point(space_.params.size());
  Observations staging;
  staging.emplace(trial.id, std::vector<double>(static_cast<size_t>(d)));
  // Extracting a node from a throwaway map does the allocation now; inserting that node after the
  // draws then needs no memory.
  Observations::node_type record = staging.extract(staging.begin());

  const uint64_t engine_state = rng_.splitmix_state;
  try {
    // The whole point is drawn even when a model follows, since the non-numeric coordinates are
    // still needed and the numeric ones serve if the fit fails.
    for (double& u : point) u = next_uniform();
    if (use_model && model.fit(x.data(), y.data(), n, d)) {
      double incumbent = y[0];
      for (const double v : y) {
        if (better(v, incumbent)) incumbent = v;
      }
      for (double& u : candidates) u = next_uniform();  // candidate by candidate, dims in order
      model.predict(candidates.data(), q, mean.data(), stddev.data());
      int64_t kept = 0;
      // Starts below zero so that candidate 0 is kept when each expected improvement is 0; the
      // strict test leaves ties with the earlier candidate.
      double best = -1.0;
      for (int64_t c = 0; c < q; ++c) {
        const double ei = expected_improvement(mean[static_cast<size_t>(c)], stddev[static_cast<size_t>(c)], incumbent);
        if (ei > best) {
          best = ei;
          kept = c;
        }
      }
      for (int64_t i = 0; i < d; ++i) {
        point[static_cast<size_t>(dims_[static_cast<size_t>(i)])] = clamp_unit(candidates[static_cast<size_t>(kept * d + i)]);
      }
    }
    decode_candidate(point, trial, fixed);
  } catch (...) {
    rng_.splitmix_state = engine_state;
    throw;
  }

  // The trial's own numeric values as unit positions; the entries follow the space order, so
  // one forward walk finds them.
  std::vector<double>& position = record.mapped();
  size_t entry = 0;
  for (int64_t i = 0; i < d; ++i) {
    const auto p = static_cast<size_t>(dims_[static_cast<size_t>(i)]);
    const ParamSpec& spec = space_.params[p];
    size_t e = entry;
    while (e < trial.params.size() && trial.params[e].first != spec.name) ++e;
    if (e < trial.params.size()) {
      // Taken from the trial's decoded value and not from point, so the model learns from the
      // position that is actually evaluated.
      position[static_cast<size_t>(i)] = clamp_unit(unit_from_numeric(spec, trial.params[e].second.value));
      entry = e + 1;
    } else {
      // A parameter without an entry leaves the walk where it was and is recorded at its drawn
      // position.
      position[static_cast<size_t>(i)] = point[p];
    }
  }
  auto inserted = observations_.insert(std::move(record));
  // insert hands the node back when the id is already recorded, and the swap then replaces the old
  // position.
  if (!inserted.inserted) inserted.position->second.swap(inserted.node.mapped());
  return true;
}

}  // namespace qmx::core::opt
