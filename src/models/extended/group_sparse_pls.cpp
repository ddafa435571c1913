// Group and fused sparse PLS: the SIMPLS coefficients shrunk after the fact, a group of
// coefficient rows at a time by group soft-thresholding, and for the fused form smoothed
// along the feature axis.
#include <algorithm>
#include <cmath>
#include <vector>

#include "models/extended/extended_pls.hpp"

namespace qmx::core {

namespace {

void clear_result(GroupSparsePlsResult& out) {
  out.n_features = 0;
  out.n_components = 0;
  out.n_targets = 0;
  out.n_groups = 0;
  out.coefficients.clear();
  out.x_mean.clear();
  out.y_mean.clear();
}

// The group fit; a null assignment puts every feature in group 0 (the fused form), so no
// assignment has to be built from a column count that may be invalid.
qmx_status_t fit_groups(Context& ctx, const Config& config, const qmx_matrix_view_t& Xv, const qmx_matrix_view_t& Yv,
                        const std::vector<int32_t>* groups, double group_lambda, GroupSparsePlsResult& out) {
  clear_result(out);
  if (groups != nullptr && static_cast<int64_t>(groups->size()) != Xv.cols) {
    ctx.set_error("group_assignment must have one entry per feature");
    return QMX_STATUS_SHAPE_MISMATCH;
  }
  if (!(group_lambda >= 0.0) || !std::isfinite(group_lambda)) {
    ctx.set_error("group_lambda must be finite and non-negative");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (groups != nullptr && std::any_of(groups->begin(), groups->end(), [](int32_t g) { return g < 0; })) {
    ctx.set_error("group_assignment must contain non-negative group ids");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  FrameData d;
  if (const qmx_status_t s = load_frame_data(ctx, Xv, Yv, d); s != QMX_STATUS_OK) return s;
  const uint64_t n = d.n, p = d.p, q = d.q;
  std::vector<double> x_sizes;
  KernelSizes sizes = centre_frame_data(d, out.x_mean, out.y_mean, &x_sizes).sizes;
  sizes.columns = x_sizes.data();
  uint64_t A = 0;
  if (const qmx_status_t st = frame_component_count(ctx, config.n_components, p, n, A); st != QMX_STATUS_OK) {
    return st;
  }
  std::vector<double>& B = out.coefficients;
  if (const qmx_status_t s = simple_simpls(ctx, d.X, d.Y, n, p, q, A, B, nullptr, &sizes); s != QMX_STATUS_OK) {
    return s;
  }

  // Groups in ascending id order; a feature's group is the position of its id.
  std::vector<int32_t> ids;
  if (groups != nullptr) {
    ids = *groups;
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  } else if (p > 0) {
    ids.assign(1, 0);
  }
  const auto group_of = [&](uint64_t j) -> size_t {
    if (groups == nullptr) return 0;
    return static_cast<size_t>(std::lower_bound(ids.begin(), ids.end(), (*groups)[j]) - ids.begin());
  };

  if (group_lambda > 0.0) {
    std::vector<double> factor(ids.size(), 0.0);
    for (uint64_t j = 0; j < p; ++j) {
      double& acc = factor[group_of(j)];
      for (uint64_t k = 0; k < q; ++k) acc += B[j * q + k] * B[j * q + k];
    }
    for (double& f : factor) {
      const double norm = std::sqrt(f);
      f = norm > group_lambda ? 1.0 - group_lambda / norm : 0.0;
    }
    for (uint64_t j = 0; j < p; ++j) {
      const double f = factor[group_of(j)];
      for (uint64_t k = 0; k < q; ++k) B[j * q + k] *= f;
    }
  }
  out.n_features = static_cast<int32_t>(p);
  out.n_components = static_cast<int32_t>(A);
  out.n_targets = static_cast<int32_t>(q);
  out.n_groups = static_cast<int32_t>(ids.size());
  ctx.clear_error();
  return QMX_STATUS_OK;
}

}  // namespace

qmx_status_t fit_group_sparse_pls(Context& ctx, const Config& config, const qmx_matrix_view_t& X,
                                  const qmx_matrix_view_t& Y, const std::vector<int32_t>& group_assignment,
                                  double group_lambda, GroupSparsePlsResult& out) {
  return fit_groups(ctx, config, X, Y, &group_assignment, group_lambda, out);
}

qmx_status_t fit_fused_sparse_pls(Context& ctx, const Config& config, const qmx_matrix_view_t& X,
                                  const qmx_matrix_view_t& Y, double l1_lambda, double fusion_lambda,
                                  GroupSparsePlsResult& out) {
  if (const qmx_status_t s = fit_groups(ctx, config, X, Y, nullptr, l1_lambda, out); s != QMX_STATUS_OK) return s;
  const uint64_t p = static_cast<uint64_t>(out.n_features);
  const uint64_t q = static_cast<uint64_t>(out.n_targets);
  if (!(fusion_lambda > 0.0) || p < 3 || q < 1) return QMX_STATUS_OK;
  // An infinite penalty takes the limit of lambda / (lambda + 1).
  const double c = std::isinf(fusion_lambda) ? 1.0 : fusion_lambda / (fusion_lambda + 1.0);
  std::vector<double>& B = out.coefficients;
  for (uint64_t k = 0; k < q; ++k) {
    // Four Gauss-Seidel sweeps: B[j - 1] is already this sweep's value.
    for (int pass = 0; pass < 4; ++pass) {
      for (uint64_t j = 1; j + 1 < p; ++j) {
        B[j * q + k] = (B[(j + 1) * q + k] + B[(j - 1) * q + k]) * 0.5 * c + B[j * q + k] * (1.0 - c);
      }
    }
  }
  return QMX_STATUS_OK;
}

}  // namespace qmx::core
