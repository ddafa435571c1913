#include "models/extended/ensemble_pls.hpp"

#include <algorithm>
#include <numeric>
#include <utility>
#include <vector>

#include "models/extended/frame.hpp"
#include "numerics/rounding_bounds.hpp"

namespace qmx::core {

namespace ensemble_draws {

void bootstrap_rows(rng::Mt64State& engine, std::vector<uint64_t>& rows) {
  const uint64_t n = rows.size();
  for (uint64_t& r : rows) r = qmx_rng_mt64_bounded(&engine, n);
}

void shuffle(rng::Mt64State& engine, std::vector<uint64_t>& order) {
  for (uint64_t c = order.size(); c >= 2; --c) {
    const uint64_t j = qmx_rng_mt64_bounded(&engine, c);
    std::swap(order[c - 1], order[j]);
  }
}

}  // namespace ensemble_draws

namespace {

void clear_ensemble(EnsemblePlsResult& out) {
  out.n_estimators = 0;
  out.n_features = 0;
  out.n_targets = 0;
  out.n_components = 0;
  out.coefficients.clear();
  out.x_mean.clear();
  out.y_mean.clear();
}

// The frame's checks and copies, then the data centred by their column means (kept in out).
// Every member model decides against the sizes of the centred data (each column with what
// centring rounded off it), or of the rows it draws from them; with `x_sizes` and `y_sizes`
// each column's size is left there.
qmx_status_t load_centred(Context& ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y, FrameData& d,
                          EnsemblePlsResult& out, KernelSizes& sizes, std::vector<double>* x_sizes = nullptr,
                          std::vector<double>* y_sizes = nullptr) {
  if (const qmx_status_t s = load_frame_data(ctx, X, Y, d); s != QMX_STATUS_OK) return s;
  sizes = centre_frame_data(d, out.x_mean, out.y_mean, x_sizes, y_sizes).sizes;
  return QMX_STATUS_OK;
}

// What a bootstrap sample's size is made of: each centred row's norm, and what centring
// rounded off every column (numerics::centring_share; none off a constant one), which every
// sample of n rows carries alike. Its size is both together, in quadrature.
class DrawSizes {
 public:
  DrawSizes(const std::vector<double>& M, uint64_t n, uint64_t cols, const std::vector<double>& mean,
            const std::vector<double>& sizes)
      : row_norms_(n), drawn_(n) {
    for (uint64_t i = 0; i < n; ++i) row_norms_[i] = numerics::norm_in_unit(M.data() + i * cols, cols);
    std::vector<double> shares(cols, 0.0);
    for (uint64_t j = 0; j < cols; ++j) {
      if (sizes[j] > 0.0) shares[j] = numerics::centring_share(mean[j], static_cast<int64_t>(n));
    }
    share_ = numerics::norm_in_unit(shares.data(), cols);
  }
  double of(const std::vector<uint64_t>& rows) {
    for (size_t k = 0; k < rows.size(); ++k) drawn_[k] = row_norms_[rows[k]];
    return numerics::norm_of_pair(numerics::norm_in_unit(drawn_.data(), drawn_.size()), share_);
  }

 private:
  std::vector<double> row_norms_, drawn_;
  double share_ = 0.0;
};

void finish(Context& ctx, EnsemblePlsResult& out, int32_t n_estimators, const FrameData& d, uint64_t A) {
  out.n_estimators = n_estimators;
  out.n_features = static_cast<int32_t>(d.p);
  out.n_targets = static_cast<int32_t>(d.q);
  out.n_components = static_cast<int32_t>(A);
  ctx.clear_error();
}

void scale_by_reciprocal(std::vector<double>& v, int32_t count) {
  const double inv = 1.0 / static_cast<double>(count);
  for (double& x : v) x *= inv;
}

}  // namespace

qmx_status_t fit_bagging_pls(Context& ctx, const Config& config, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                             int32_t n_estimators, uint64_t seed, EnsemblePlsResult& out) {
  clear_ensemble(out);
  if (n_estimators < 1) {
    ctx.set_error("n_estimators must be >= 1");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  FrameData d;
  KernelSizes sizes;
  std::vector<double> x_sizes, y_sizes;
  if (const qmx_status_t s = load_centred(ctx, X, Y, d, out, sizes, &x_sizes, &y_sizes); s != QMX_STATUS_OK) return s;
  const uint64_t n = d.n, p = d.p, q = d.q;
  std::vector<double> coefficients(p * q, 0.0);
  const uint64_t A = frame_component_count(config.n_components, p, n);
  // A sample of the centred rows is as large as the rows it drew.
  DrawSizes x_draw(d.X, n, p, out.x_mean, x_sizes), y_draw(d.Y, n, q, out.y_mean, y_sizes);

  rng::Mt64State engine;
  qmx_rng_mt64_seed(&engine, seed);
  std::vector<double> Xb(n * p, 0.0), Yb(n * q, 0.0), B;
  std::vector<uint64_t> rows(n);
  for (int32_t m = 0; m < n_estimators; ++m) {
    ensemble_draws::bootstrap_rows(engine, rows);
    for (uint64_t k = 0; k < n; ++k) {
      std::copy_n(d.X.begin() + static_cast<int64_t>(rows[k] * p), p, Xb.begin() + static_cast<int64_t>(k * p));
      std::copy_n(d.Y.begin() + static_cast<int64_t>(rows[k] * q), q, Yb.begin() + static_cast<int64_t>(k * q));
    }
    sizes.x = x_draw.of(rows);
    sizes.y = y_draw.of(rows);
    if (const qmx_status_t s = simple_simpls(ctx, Xb, Yb, n, p, q, A, B, nullptr, &sizes); s != QMX_STATUS_OK) {
      return s;
    }
    for (uint64_t e = 0; e < p * q; ++e) coefficients[e] += B[e];
  }
  scale_by_reciprocal(coefficients, n_estimators);
  out.coefficients = std::move(coefficients);
  finish(ctx, out, n_estimators, d, A);
  return QMX_STATUS_OK;
}

qmx_status_t fit_boosting_pls(Context& ctx, const Config& config, const qmx_matrix_view_t& X,
                              const qmx_matrix_view_t& Y, int32_t n_estimators, double learning_rate,
                              EnsemblePlsResult& out) {
  clear_ensemble(out);
  if (!(n_estimators > 0 && learning_rate > 0.0 && learning_rate <= 1.0)) {
    ctx.set_error("n_estimators >= 1 and learning_rate in (0, 1] required");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  FrameData d;
  KernelSizes sizes;
  if (const qmx_status_t s = load_centred(ctx, X, Y, d, out, sizes); s != QMX_STATUS_OK) return s;
  const uint64_t n = d.n, p = d.p, q = d.q;
  std::vector<double> coefficients(p * q, 0.0);
  const uint64_t A = frame_component_count(config.n_components, p, n);

  // The residuals keep the size of the Y they were deflated from.
  std::vector<double> R = d.Y, B;
  for (int32_t m = 0; m < n_estimators; ++m) {
    if (const qmx_status_t s = simple_simpls(ctx, d.X, R, n, p, q, A, B, nullptr, &sizes); s != QMX_STATUS_OK) {
      return s;
    }
    for (uint64_t e = 0; e < p * q; ++e) coefficients[e] = learning_rate * B[e] + coefficients[e];
    for (uint64_t r = 0; r < n; ++r) {
      const double* x = d.X.data() + r * p;
      for (uint64_t j = 0; j < q; ++j) {
        double e = 0.0;
        for (uint64_t k = 0; k < p; ++k) e += x[k] * B[k * q + j];
        R[r * q + j] -= e * learning_rate;
      }
    }
  }
  out.coefficients = std::move(coefficients);
  finish(ctx, out, n_estimators, d, A);
  return QMX_STATUS_OK;
}

qmx_status_t fit_random_subspace_pls(Context& ctx, const Config& config, const qmx_matrix_view_t& X,
                                     const qmx_matrix_view_t& Y, int32_t n_estimators, int32_t features_per_subspace,
                                     uint64_t seed, EnsemblePlsResult& out) {
  clear_ensemble(out);
  if (n_estimators < 1 || features_per_subspace < 1) {
    ctx.set_error("n_estimators and features_per_subspace must be >= 1");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  FrameData d;
  if (const qmx_status_t s = load_frame_data(ctx, X, Y, d); s != QMX_STATUS_OK) return s;
  const uint64_t s = static_cast<uint64_t>(features_per_subspace);
  if (d.p < s) {
    ctx.set_error("features_per_subspace cannot exceed n_features");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  std::vector<double> column_norms;
  const KernelSizes sizes = centre_frame_data(d, out.x_mean, out.y_mean, &column_norms).sizes;
  const uint64_t n = d.n, p = d.p, q = d.q;
  std::vector<double> coefficients(p * q, 0.0);
  const uint64_t A = frame_component_count(config.n_components, s, n);

  rng::Mt64State engine;
  qmx_rng_mt64_seed(&engine, seed);
  std::vector<uint64_t> order(p);
  std::iota(order.begin(), order.end(), uint64_t{0});
  std::vector<double> Xs(n * s), B, subset_norms(s);
  for (int32_t m = 0; m < n_estimators; ++m) {
    // The permutation carries over from the model before.
    ensemble_draws::shuffle(engine, order);
    for (uint64_t r = 0; r < n; ++r) {
      const double* x = d.X.data() + r * p;
      double* xs = Xs.data() + r * s;
      for (uint64_t i = 0; i < s; ++i) xs[i] = x[order[i]];
    }
    // A subspace is as large as its own columns: one column in other units outside it
    // must not swamp its tests.
    for (uint64_t i = 0; i < s; ++i) subset_norms[i] = column_norms[order[i]];
    const KernelSizes subset{numerics::norm_in_unit(subset_norms.data(), s), sizes.y, 0};
    if (const qmx_status_t st = simple_simpls(ctx, Xs, d.Y, n, s, q, A, B, nullptr, &subset);
        st != QMX_STATUS_OK) {
      return st;
    }
    for (uint64_t i = 0; i < s; ++i) {
      double* c = coefficients.data() + order[i] * q;
      for (uint64_t j = 0; j < q; ++j) c[j] += B[i * q + j];
    }
  }
  scale_by_reciprocal(coefficients, n_estimators);
  out.coefficients = std::move(coefficients);
  finish(ctx, out, n_estimators, d, A);
  return QMX_STATUS_OK;
}

}  // namespace qmx::core
