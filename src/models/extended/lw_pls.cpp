#include "models/extended/lw_pls.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "core/alloc.hpp"
#include "core/boundary.hpp"
#include "core/ordering.hpp"
#include "core/view.hpp"
#include "models/extended/finite_copy.hpp"
#include "models/extended/frame.hpp"
#include "models/extended/rounding_level.hpp"
#include "models/fits.hpp"
#include "models/pls_kernels.hpp"
#include "models/predict.hpp"
#include "numerics/data_unit.hpp"
#include "numerics/rounding_bounds.hpp"

namespace qmx::core {

namespace {

// Queries whose distances to the training rows are formed in one pass.
constexpr int64_t kQueryBlock = 64;
// Kernel weights that sum to no more than this have underflowed (they are free of units).
constexpr double kVanishedWeights = 1e-10;
// The square of the spacing of the doubles at 1: what rounding leaves of a value, squared.
constexpr double kEpsilonSquared = 0x1p-104;

void clear_lw_pls(LwPlsResult& out) { out = LwPlsResult{}; }

bool is_knn(const Config& config) { return config.solver == QMX_SOLVER_SIMPLS; }

// Dense row-major doubles of a view its caller validated (F64, or F32 widened).
qmx_status_t copy_float_matrix(Context& ctx, const qmx_matrix_view_t& view, const char* name,
                               std::vector<double>& values) {
  int64_t count = 0;
  if (!checked_mul(view.rows, view.cols, &count)) {
    ctx.set_errorf("%s matrix size overflows size_t", name);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  return copy_finite_matrix(ctx, view, name, FiniteCopyTypes::kF64OrF32, values);
}

struct TrainingSet {
  const double* X;  // n x p
  const double* Y;  // n x q
  int64_t n, p, q;
};

// The first k of the training rows ordered by squared distance, then by index.
void nearest_rows(const double* sq, int64_t n, int64_t k, std::vector<int64_t>& order) {
  order.resize(static_cast<size_t>(n));
  std::iota(order.begin(), order.end(), int64_t{0});
  const auto closer = [sq](int64_t a, int64_t b) {
    const int c = compare_nan_last(sq[a], sq[b]);
    return c != 0 ? c < 0 : a < b;
  };
  std::partial_sort(order.begin(), order.begin() + k, order.end(), closer);
}

// Squared distances of a block of query rows to every training row: row b of D belongs to
// query b of the block.
struct DistanceBlock {
  std::vector<double> D, scratch;
  // For blocks of queries out of m, against n training rows of p features.
  DistanceBlock(int64_t m, int64_t n, int64_t p)
      : D(static_cast<size_t>(std::min(m, kQueryBlock) * n)), scratch(static_cast<size_t>(pls::gram_scratch_size(p))) {}
  void form(const double* queries, int64_t rows, const TrainingSet& t, const double* train) {
    pls::pair_rows(pls::RowPair::kSquaredDistance, queries, rows, train, t.n, t.p, scratch.data(), D.data());
  }
};

// The "weighted" mode: for each query, kernel weights of the Euclidean distances scaled by
// their spread, then a weighted PLS1 per target with n_components components. With
// `neighbours`, row i of it lists the query's k nearest training rows in raw space.
// Positive weights leave the rank of the centred rows as it is, so a component the weighted
// rows do not hold is one the data do not hold: 7 naming it, never a smaller fit. Only where
// the first component finds nothing (a target constant once centred, rows all alike) is the
// prediction the weighted target mean.
qmx_status_t predict_weighted(Context& ctx, const TrainingSet& t, const double* queries, int64_t m, int32_t k,
                              int32_t n_components, double* out, int64_t* neighbours) {
  const int64_t n = t.n, p = t.p, q = t.q;
  // A training column constant once centred stays so about any weighted mean: its centred
  // values are made exactly zero in every query's design (a component on its rounding
  // would divide by it).
  // Each training row's squared distance from the plain column means (constant columns at
  // zero): weighted by a query's kernel weights, their sum bounds the weighted rows' sum of
  // squares about the weighted means, which is the least about any centre.
  std::vector<char> constant;
  std::vector<int64_t> constant_columns;
  std::vector<double> row_squares(static_cast<size_t>(n));
  {
    std::vector<double> Xc0(t.X, t.X + n * p), mean0, unused;
    centre_sized_columns(Xc0, static_cast<uint64_t>(n), static_cast<uint64_t>(p), mean0, unused, nullptr, &constant);
    for (int64_t c = 0; c < p; ++c) {
      if (constant[c] != 0) constant_columns.push_back(c);
    }
    for (int64_t r = 0; r < n; ++r) {
      const double norm = numerics::norm_in_unit(Xc0.data() + r * p, static_cast<size_t>(p));
      row_squares[static_cast<size_t>(r)] = norm * norm;
    }
  }
  DistanceBlock block(m, n, p);
  std::vector<double> d(n), w(n), coef(n), u(n), yc(n), x_bar(p), xc(p), v(p), P(p), Xc(static_cast<size_t>(n * p));
  std::vector<int64_t> order;
  const double h = std::max(0.5 * static_cast<double>(k), 1.0);

  for (int64_t i0 = 0; i0 < m; i0 += kQueryBlock) {
    const int64_t mb = std::min(kQueryBlock, m - i0);
    block.form(queries + i0 * p, mb, t, t.X);
    for (int64_t b = 0; b < mb; ++b) {
      const int64_t i = i0 + b;
      const double* x = queries + i * p;
      const double* sq = block.D.data() + b * n;
      if (neighbours != nullptr) {
        nearest_rows(sq, n, k, order);
        std::copy(order.begin(), order.begin() + k, neighbours + i * k);
      }

      // Kernel weights on the distances in units of their standard deviation.
      double sum_d = 0.0;
      for (int64_t r = 0; r < n; ++r) {
        d[r] = std::sqrt(sq[r]);
        sum_d += d[r];
      }
      const double mean = sum_d / static_cast<double>(n);
      double ss = 0.0;
      for (int64_t r = 0; r < n; ++r) ss += (d[r] - mean) * (d[r] - mean);
      double s = std::sqrt(ss / static_cast<double>(n - 1));
      if (n == 1 || !(s > 0.0) || !std::isfinite(s)) s = 1.0;
      double W = 0.0;
      for (int64_t r = 0; r < n; ++r) {
        w[r] = std::exp((-d[r] / s) / h);
        W += w[r];
      }
      // A query far from every training row underflows every weight: fall back to equal ones.
      if (!(W > kVanishedWeights) || !std::isfinite(W)) {
        std::fill(w.begin(), w.end(), 1.0 / static_cast<double>(n));
        W = 1.0;
      }
      std::fill(x_bar.begin(), x_bar.end(), 0.0);
      for (int64_t r = 0; r < n; ++r) {
        const double* xr = t.X + r * p;
        for (int64_t c = 0; c < p; ++c) x_bar[c] += xr[c] * w[r];
      }
      for (double& xb : x_bar) xb /= W;
      // The size of the weighted centred rows: the bound above, with what weighted centring
      // rounds off (eps |x_bar[c]| in each value of column c, so W eps^2 x_bar[c]^2 in the
      // column's weighted sum of squares; none in a constant one).
      double x_share = 0.0;
      for (int64_t c = 0; c < p; ++c) x_share += constant[c] != 0 ? 0.0 : x_bar[c] * x_bar[c];
      double x_squares = x_share * (kEpsilonSquared * W);
      for (int64_t r = 0; r < n; ++r) x_squares += w[r] * row_squares[static_cast<size_t>(r)];
      const double x_size = std::sqrt(x_squares);

      for (int64_t target = 0; target < q; ++target) {
        double y_bar = 0.0;
        for (int64_t r = 0; r < n; ++r) y_bar += t.Y[r * q + target] * w[r];
        y_bar /= W;
        // The weighted centred target's size, likewise: v = X^T W y is judged against its
        // product with the rows', a score against the rows' alone.
        double y_squares = 0.0;
        for (int64_t r = 0; r < n; ++r) {
          yc[r] = t.Y[r * q + target] - y_bar;
          coef[r] = yc[r] * w[r];
          y_squares += coef[r] * yc[r];
          const double* xr = t.X + r * p;
          double* xcr = Xc.data() + r * p;
          for (int64_t c = 0; c < p; ++c) xcr[c] = xr[c] - x_bar[c];
          for (const int64_t c : constant_columns) xcr[c] = 0.0;
        }
        for (int64_t c = 0; c < p; ++c) xc[c] = x[c] - x_bar[c];
        for (const int64_t c : constant_columns) xc[c] = 0.0;
        const double v_size = std::sqrt(y_squares + kEpsilonSquared * W * (y_bar * y_bar)) * x_size;

        double prediction = y_bar;
        pls::xt_times(Xc.data(), n, p, coef.data(), v.data());
        for (int32_t a = 0; a < n_components; ++a) {
          // The weighted means and the products' sums, and 4 roundings per deflation.
          const int64_t roundings = 2 * n + p + 1 + 4 * static_cast<int64_t>(a);
          const double v_norm = std::sqrt(pls::dot(v.data(), v.data(), p));
          if (!(v_norm > rounding_level_capped(v_size, roundings)) || !std::isfinite(v_norm)) {
            if (a == 0) break;
            return component_failure(&ctx, QMX_STATUS_NUMERICAL_FAILURE, "LW-PLS weights vanished at component %llu",
                                     a);
          }
          for (double& vc : v) vc /= v_norm;
          pls::x_times(Xc.data(), n, p, v.data(), u.data());
          double tau = 0.0;
          for (int64_t r = 0; r < n; ++r) tau += (w[r] * u[r]) * u[r];
          if (!(std::sqrt(tau) > rounding_level_capped(x_size, roundings)) || !std::isfinite(tau)) {
            if (a == 0) break;
            return component_failure(&ctx, QMX_STATUS_NUMERICAL_FAILURE, "LW-PLS X score vanished at component %llu",
                                     a);
          }
          for (int64_t r = 0; r < n; ++r) coef[r] = u[r] * w[r];
          pls::xt_times(Xc.data(), n, p, coef.data(), P.data());
          for (double& pc : P) pc /= tau;
          double b_sum = 0.0;
          for (int64_t r = 0; r < n; ++r) b_sum += (w[r] * yc[r]) * u[r];
          const double b_a = b_sum / tau;
          const double z = pls::dot(v.data(), xc.data(), p);
          prediction += b_a * z;
          if (a + 1 == n_components) break;
          // Deflate, and form the next weight vector on the same pass over Xc.
          for (int64_t r = 0; r < n; ++r) {
            yc[r] -= u[r] * b_a;
            coef[r] = yc[r] * w[r];
          }
          for (int64_t c = 0; c < p; ++c) xc[c] -= z * P[c];
          pls::deflate_then_xt_times(Xc.data(), n, p, u.data(), P.data(), coef.data(), v.data());
        }
        out[i * q + target] = prediction;
      }
    }
  }
  return QMX_STATUS_OK;
}

// The "knn" mode: the query's k nearest training rows in autoscaled space, fitted by an
// autoscaling PLS regression that then predicts the raw query row.
qmx_status_t predict_knn(Context& ctx, const Config& config, const TrainingSet& t, const double* queries, int64_t m,
                         int32_t k, double* out, int64_t* neighbours) {
  const int64_t n = t.n, p = t.p, q = t.q;
  int64_t np = 0;
  if (!checked_mul(n, p, &np)) {
    ctx.set_error("LW-PLS distance matrix size overflows size_t");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  std::vector<double> mean(p, 0.0), sd(p, 0.0), Z(static_cast<size_t>(np));
  for (int64_t r = 0; r < n; ++r) {
    for (int64_t c = 0; c < p; ++c) mean[c] += t.X[r * p + c];
  }
  for (double& mc : mean) mc /= static_cast<double>(n);
  for (int64_t r = 0; r < n; ++r) {
    for (int64_t c = 0; c < p; ++c) sd[c] += (t.X[r * p + c] - mean[c]) * (t.X[r * p + c] - mean[c]);
  }
  // A column constant once centred keeps the scale 1: divided by its rounding it would
  // weigh in the distances as noise.
  for (int64_t c = 0; c < p; ++c) {
    double& s = sd[c];
    const bool constant = numerics::constant_once_centred(std::sqrt(s), mean[c], n);
    s = std::sqrt(s / static_cast<double>(n - 1));
    if (constant || s == 0.0 || !std::isfinite(s)) s = 1.0;
  }
  for (int64_t r = 0; r < n; ++r) {
    for (int64_t c = 0; c < p; ++c) Z[r * p + c] = (t.X[r * p + c] - mean[c]) / sd[c];
  }

  Config local = config;
  local.algorithm = QMX_ALGO_PLS_REGRESSION;
  local.deflation = QMX_DEFLATION_REGRESSION;
  local.center_x = local.scale_x = local.center_y = local.scale_y = 1;

  DistanceBlock block(m, n, p);
  std::vector<double> zq(static_cast<size_t>(std::min(m, kQueryBlock) * p)), Xk(static_cast<size_t>(k * p)),
      Yk(static_cast<size_t>(k * q));
  std::vector<int64_t> order;
  const qmx_matrix_view_t xk_view = rowmajor_f64_view(Xk.data(), k, p);
  const qmx_matrix_view_t yk_view = rowmajor_f64_view(Yk.data(), k, q);
  ModelHolder model;
  for (int64_t i0 = 0; i0 < m; i0 += kQueryBlock) {
    const int64_t mb = std::min(kQueryBlock, m - i0);
    for (int64_t b = 0; b < mb; ++b) {
      const double* x = queries + (i0 + b) * p;
      for (int64_t c = 0; c < p; ++c) zq[b * p + c] = (x[c] - mean[c]) / sd[c];
    }
    block.form(zq.data(), mb, t, Z.data());
    for (int64_t b = 0; b < mb; ++b) {
      const int64_t i = i0 + b;
      nearest_rows(block.D.data() + b * n, n, k, order);
      if (neighbours != nullptr) std::copy(order.begin(), order.begin() + k, neighbours + i * k);
      for (int64_t j = 0; j < k; ++j) {
        const int64_t r = order[j];
        std::copy(t.X + r * p, t.X + (r + 1) * p, Xk.data() + j * p);
        std::copy(t.Y + r * q, t.Y + (r + 1) * q, Yk.data() + j * q);
      }
      const qmx_matrix_view_t query = rowmajor_f64_view(const_cast<double*>(queries + i * p), 1, p);
      const qmx_matrix_view_t row_out = rowmajor_f64_view(out + i * q, 1, q);
      qmx_status_t s = fit_model(&ctx, local, xk_view, yk_view, model);
      if (s == QMX_STATUS_OK) s = predict_into(&ctx, *model, query, row_out);
      if (s != QMX_STATUS_OK) return s;
      model.reset();
    }
  }
  return QMX_STATUS_OK;
}

qmx_status_t fit_body(Context& ctx, const Config& config, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                      int32_t n_neighbors, LwPlsResult& out) {
  if (const qmx_status_t s = check_model_view(&ctx, X, "X"); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s = check_model_view(&ctx, Y, "Y"); s != QMX_STATUS_OK) return s;
  if (X.rows != Y.rows) {
    ctx.set_error("X and Y row counts must match");
    return QMX_STATUS_SHAPE_MISMATCH;
  }
  const int64_t n = X.rows, p = X.cols, q = Y.cols;
  if (n < 2 || p < 1 || q < 1) {
    ctx.set_error("LW-PLS requires at least 2 rows, 1 X column and 1 Y column");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (config.n_components < 1) {
    ctx.set_error("LW-PLS requires at least one PLS component");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (config.n_components >= n_neighbors || n_neighbors > n) {
    ctx.set_error("LW-PLS n_neighbors must be in [n_components + 1, n_samples]");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  constexpr int64_t kAbiLimit = int64_t{1} << 31;
  if (p >= kAbiLimit || q >= kAbiLimit) {
    ctx.set_error("LW-PLS dimensions exceed ABI limits");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  // Either mode's local fit holds min(p, rows - 1) components at most.
  uint64_t A = 0;
  if (const qmx_status_t s =
          frame_component_count(ctx, config.n_components, static_cast<uint64_t>(p), static_cast<uint64_t>(n), A);
      s != QMX_STATUS_OK) {
    return s;
  }
  int64_t nq = 0, nk = 0;
  if (!checked_mul(n, q, &nq) || !checked_mul(n, n_neighbors, &nk)) {
    ctx.set_error("LW-PLS output size overflows size_t");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  std::vector<double> Xd, Yd;
  if (const qmx_status_t s = copy_float_matrix(ctx, X, "X", Xd); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s = copy_float_matrix(ctx, Y, "Y", Yd); s != QMX_STATUS_OK) return s;

  out.neighbor_indices.assign(static_cast<size_t>(nk), 0);
  out.predictions.assign(static_cast<size_t>(nq), 0.0);
  const TrainingSet t{Xd.data(), Yd.data(), n, p, q};
  if (is_knn(config)) {
    if (const qmx_status_t s =
            predict_knn(ctx, config, t, Xd.data(), n, n_neighbors, out.predictions.data(), out.neighbor_indices.data());
        s != QMX_STATUS_OK) {
      clear_lw_pls(out);
      return s;
    }
  } else if (const qmx_status_t s = predict_weighted(ctx, t, Xd.data(), n, n_neighbors, config.n_components,
                                                     out.predictions.data(), out.neighbor_indices.data());
             s != QMX_STATUS_OK) {
    clear_lw_pls(out);
    return s;
  }
  out.n_samples = n;
  out.n_features = static_cast<int32_t>(p);
  out.n_targets = static_cast<int32_t>(q);
  out.n_components = config.n_components;
  out.n_neighbors = n_neighbors;
  ctx.clear_error();
  return QMX_STATUS_OK;
}

qmx_status_t predict_body(Context& ctx, const Config& config, const std::vector<double>& X_train,
                          const std::vector<double>& Y_train, int64_t n_train, int32_t n_neighbors,
                          const qmx_matrix_view_t& X, std::vector<double>& out) {
  if (const qmx_status_t s = check_model_view(&ctx, X, "X"); s != QMX_STATUS_OK) return s;
  const int64_t p = X.cols;
  int64_t size = 0;
  if (n_train <= 0 || !checked_mul(p, n_train, &size) || static_cast<uint64_t>(size) != X_train.size() ||
      Y_train.size() % static_cast<uint64_t>(n_train) != 0) {
    ctx.set_error("X width does not match the LW-PLS training set");
    return QMX_STATUS_SHAPE_MISMATCH;
  }
  // The fit's own bounds: the "knn" mode takes the first n_neighbors of n_train rows.
  if (config.n_components < 1) {
    ctx.set_error("LW-PLS requires at least one PLS component");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (n_neighbors <= config.n_components || n_neighbors > n_train) {
    ctx.set_error("LW-PLS n_neighbors must be in [n_components + 1, n_samples]");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  std::vector<double> Xq;
  if (const qmx_status_t s = copy_float_matrix(ctx, X, "X", Xq); s != QMX_STATUS_OK) return s;
  const int64_t q = static_cast<int64_t>(Y_train.size()) / n_train;
  out.assign(static_cast<size_t>(X.rows * q), 0.0);
  const TrainingSet t{X_train.data(), Y_train.data(), n_train, p, q};
  if (is_knn(config)) return predict_knn(ctx, config, t, Xq.data(), X.rows, n_neighbors, out.data(), nullptr);
  const qmx_status_t s = predict_weighted(ctx, t, Xq.data(), X.rows, n_neighbors, config.n_components, out.data(),
                                          nullptr);
  if (s != QMX_STATUS_OK) out.clear();
  return s;
}

}  // namespace

qmx_status_t fit_predict_lw_pls(Context& ctx, const Config& config, const qmx_matrix_view_t& X,
                                const qmx_matrix_view_t& Y, int32_t n_neighbors, LwPlsResult& out) {
  clear_lw_pls(out);
  return guarded_operation(
      &ctx, "fitting LW-PLS", [&] { clear_lw_pls(out); },
      [&] { return fit_body(ctx, config, X, Y, n_neighbors, out); });
}

qmx_status_t predict_lw_pls(Context& ctx, const Config& config, const std::vector<double>& X_train,
                            const std::vector<double>& Y_train, int64_t n_train, int32_t n_neighbors,
                            const qmx_matrix_view_t& X, std::vector<double>& out) {
  out.clear();
  return guarded_out_of_memory(&ctx, "predicting LW-PLS", [&] {
    return predict_body(ctx, config, X_train, Y_train, n_train, n_neighbors, X, out);
  });
}

}  // namespace qmx::core
