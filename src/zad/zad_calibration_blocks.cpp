#include "zad/zad_calibration_blocks.hpp"

#include <algorithm>
#include <cmath>

#include "core/config.hpp"
#include "core/view.hpp"
#include "models/component_coefficients.hpp"
#include "models/extended/ridge.hpp"
#include "models/fits.hpp"
#include "numerics/data_unit.hpp"
#include "numerics/eigen.hpp"
#include "numerics/rounding_bounds.hpp"
#include "zad/chain_rounding.hpp"
#include "zad/moment_kernels.hpp"
#include "zad/strict_operator.hpp"

namespace qmx::core::calibration {

namespace {

// Below this a row deviation, a reference spread (both in the unit of the row's or the
// reference's own magnitude) or an MSC slope counts as vanished.
constexpr double kTiny = 1e-12;

// Column means of X (rows x p), each value divided by rows before it is added.
std::vector<double> column_means(const std::vector<double>& X, int64_t rows, int64_t p) {
  std::vector<double> m(static_cast<size_t>(p), 0.0);
  const double n = static_cast<double>(rows);
  for (int64_t i = 0; i < rows; ++i) {
    const double* x = X.data() + i * p;
    for (int64_t j = 0; j < p; ++j) m[j] += x[j] / n;
  }
  return m;
}

double largest_magnitude(const std::vector<double>& M) { return numerics::max_abs_of(M.data(), M.size()); }

// The mean of x[0 .. p) less x[0], one of the values. Far from zero a mean taken as a double
// keeps eps of the offset, not of the values' spread, and every value less it keeps that
// rounding; (x[j] - x[0]) - mean_from_first keeps the spread's own digits.
double mean_from_first(const double* x, int64_t p) {
  double s = 0.0;
  for (int64_t j = 0; j < p; ++j) s += x[j] - x[0];
  return s / static_cast<double>(p);
}

void subtract_rows(std::vector<double>& X, int64_t rows, int64_t p, const std::vector<double>& m) {
  for (int64_t i = 0; i < rows; ++i) {
    double* x = X.data() + i * p;
    for (int64_t j = 0; j < p; ++j) x[j] -= m[j];
  }
}

// A row-major view for routines that only read through it.
qmx_matrix_view_t read_view(const std::vector<double>& M, int64_t rows, int64_t cols) {
  return rowmajor_f64_view(const_cast<double*>(M.data()), rows, cols);
}

void transpose_into(const std::vector<double>& A, int64_t rows, int64_t cols, std::vector<double>& T) {
  T.resize(static_cast<size_t>(rows * cols));
  for (int64_t i = 0; i < rows; ++i) {
    for (int64_t j = 0; j < cols; ++j) T[j * rows + i] = A[i * cols + j];
  }
}

bool is_encoding(const OperatorEntry& e) { return e.kind == QMX_OPERATOR_NONE; }

// The encoding configuration of a node (window, components, overlap, scale flag).
SpectralEncoding node_encoding(const OperatorEntry& node) {
  SpectralEncoding e;
  e.method = 0;
  e.window_size = static_cast<int32_t>(node.params[0]);
  e.n_components = static_cast<int32_t>(node.params[1]);
  e.max_iter = 60;
  e.overlap = node.params[2];
  e.tol = 1e-3;
  e.scale = node.params[3] != 0.0;
  e.row_standardize = false;
  return e;
}

// Keeps the first m directions of every window block of an encoding fitted with more
// components per window, as if it had been fitted with m.
void keep_components(SpectralEncoding& e, int32_t m, int64_t n, int64_t p) {
  const int64_t q = std::min({n, static_cast<int64_t>(e.window_size), p}) - 1;
  const auto rows = static_cast<int64_t>(e.fitted_components);
  std::vector<double> kept;
  kept.reserve(static_cast<size_t>(rows * p));
  int64_t r = 0;
  while (r < rows) {
    const int64_t block = std::min({q, static_cast<int64_t>(e.n_components), rows - r});
    const int64_t keep = std::min<int64_t>(block, m);
    kept.insert(kept.end(), e.components.begin() + r * p, e.components.begin() + (r + keep) * p);
    r += block;
  }
  e.components = std::move(kept);
  e.n_components = m;
  e.fitted_components = e.components.size() / static_cast<size_t>(p);
}

}  // namespace

void require(qmx_status_t status) {
  if (status != QMX_STATUS_OK) throw Failure{status};
}

bool ends_with_encoding(const OperatorBank& bank, const int32_t* chain_offsets, int32_t chain) {
  return is_encoding(bank.entries[static_cast<size_t>(chain_offsets[chain + 1] - 1)]);
}

std::vector<double> branch_apply(const std::vector<double>& X, int64_t rows, int64_t p, int32_t type,
                                 const double* reference, std::vector<double>* shares,
                                 std::vector<double>* deviations) {
  std::vector<double> out(X);
  if (shares != nullptr) shares->assign(static_cast<size_t>(rows), 0.0);
  if (type == kBranchNone) return out;
  if (type == kBranchMsc && deviations != nullptr) deviations->resize(out.size());
  const double dp = static_cast<double>(p);
  double r_mean = 0.0;
  double r_from = 0.0;
  const auto r_dev = [&](int64_t j) { return (reference[j] - reference[0]) - r_from; };
  double R = 0.0;
  double R_vanished = 0.0;
  if (type == kBranchMsc) {
    r_from = mean_from_first(reference, p);
    r_mean = reference[0] + r_from;
    for (int64_t j = 0; j < p; ++j) R += r_dev(j) * r_dev(j);
    // kTiny of the reference's magnitude, squared as R is.
    R_vanished = numerics::data_unit(reference, static_cast<size_t>(p)).of(kTiny * kTiny, 2);
  }
  for (int64_t i = 0; i < rows; ++i) {
    double* x = out.data() + i * p;
    const double raw_top = shares != nullptr ? numerics::max_abs_of(x, static_cast<size_t>(p)) : 0.0;
    const double x0 = x[0];
    const double from = mean_from_first(x, p);
    const double m = x0 + from;
    const auto dev = [&](int64_t j) { return (x[j] - x0) - from; };
    if (type == kBranchSnv) {
      double ss = 0.0;
      for (int64_t j = 0; j < p; ++j) ss += dev(j) * dev(j);
      double s = std::sqrt(ss / dp);
      if (s < numerics::data_unit(x, static_cast<size_t>(p)).of(kTiny)) s = 1.0;
      for (int64_t j = 0; j < p; ++j) x[j] = dev(j) / s;
      // The row's values and its mean taken over s, and the rounding of s itself.
      if (shares != nullptr) {
        (*shares)[i] = 2.0 * (raw_top / s + numerics::max_abs_of(x, static_cast<size_t>(p)));
      }
      continue;
    }
    // MSC: regress the row on the reference; a flat reference only centres it.
    double b = 0.0;
    double sxy = 0.0;
    if (R > R_vanished) {
      for (int64_t j = 0; j < p; ++j) sxy += dev(j) * r_dev(j);
      b = sxy / R;
    }
    const double a = m - b * r_mean;
    const double divisor = std::fabs(b) < kTiny ? 1.0 : b;
    // x' - r_mean = (x - m) / d + (b / d - 1) r_mean, formed without r_mean where d = b.
    if (deviations != nullptr) {
      double* e = deviations->data() + i * p;
      const double level = divisor == b ? 0.0 : (b / divisor - 1.0) * r_mean;
      for (int64_t j = 0; j < p; ++j) e[j] = dev(j) / divisor + level;
    }
    for (int64_t j = 0; j < p; ++j) x[j] = (x[j] - a) / divisor;
    if (shares != nullptr) {
      // x' = (x - a) / d with a = m - b r_mean: the row, its mean and a over d; and b's own
      // relative rounding (its sum's terms over the sum) times what b moves, r_mean b / d
      // through a and x' itself through d.
      const double top = numerics::max_abs_of(x, static_cast<size_t>(p));
      const double d = std::fabs(divisor);
      double share = (2.0 * raw_top + std::fabs(a) + std::fabs(b * r_mean)) / d + top;
      if (b != 0.0) {
        double terms = 0.0;
        for (int64_t j = 0; j < p; ++j) terms += std::fabs(((X[i * p + j] - x0) - from) * r_dev(j));
        share += (1.0 + terms / std::fabs(sxy)) * (std::fabs(b * r_mean) / d + top);
      }
      (*shares)[i] = share;
    }
  }
  return out;
}

Branch prepare(const std::vector<double>& train, const std::vector<double>& test, int64_t n_train, int64_t n_test,
               int64_t p, int32_t type) {
  Branch br;
  br.type = type;
  br.reference = column_means(train, n_train, p);
  // MSC rows sit at the reference's level, which centring takes off again: their deviations
  // from it are centred instead, so that the level's rounding stays out of the centred rows.
  std::vector<double> train_level, test_level;
  const bool msc = type == kBranchMsc;
  br.train = branch_apply(train, n_train, p, type, br.reference.data(), &br.train_share, msc ? &train_level : nullptr);
  br.test = branch_apply(test, n_test, p, type, br.reference.data(), &br.test_share, msc ? &test_level : nullptr);
  br.mean = column_means(br.train, n_train, p);
  // Each column's largest corrected value: what centring rounds its values by, and (without
  // a correction) the raw values' own size.
  br.column_share.assign(static_cast<size_t>(p), 0.0);
  for (int64_t i = 0; i < n_train; ++i) {
    const double* x = br.train.data() + i * p;
    for (int64_t j = 0; j < p; ++j) br.column_share[j] = std::max(br.column_share[j], std::fabs(x[j]));
  }
  // The mean's sum, the centring, and a correction's sums over the row.
  br.extra = n_train + 4 + (type == kBranchNone ? 0 : 2 * p + 10);
  if (msc) {
    const std::vector<double> level_mean = column_means(train_level, n_train, p);
    subtract_rows(train_level, n_train, p, level_mean);
    subtract_rows(test_level, n_test, p, level_mean);
    br.train = std::move(train_level);
    br.test = std::move(test_level);
  } else {
    subtract_rows(br.train, n_train, p, br.mean);
    subtract_rows(br.test, n_test, p, br.mean);
  }
  const double column_top = largest_magnitude(br.column_share);
  br.train_top = largest_magnitude(br.train) + column_top + largest_magnitude(br.train_share);
  br.test_top = largest_magnitude(br.test) + column_top + largest_magnitude(br.test_share);
  br.train_norm = numerics::ordered_norm_in_unit(br.train.data(), br.train.size());
  return br;
}

CarriedRounding train_rounding(const Branch& br) {
  return CarriedRounding{br.train_share.data(), br.column_share.data(), br.train_top, br.extra};
}

CarriedRounding test_rounding(const Branch& br) {
  return CarriedRounding{br.test_share.data(), br.column_share.data(), br.test_top, br.extra};
}

namespace {

std::span<const OperatorEntry> chain_ops(const OperatorBank& bank, const int32_t* chain_offsets, int32_t chain) {
  return {bank.entries.data() + chain_offsets[chain],
          static_cast<size_t>(chain_offsets[chain + 1] - chain_offsets[chain])};
}

// The size of the rounding M's value (i, j) carries.
auto carried_size(const std::vector<double>& M, int64_t p, const CarriedRounding& carried) {
  return [&M, p, carried](int64_t i, int64_t j) {
    double s = std::fabs(M[i * p + j]);
    if (carried.rows != nullptr) s += carried.rows[i];
    if (carried.columns != nullptr) s += carried.columns[j];
    return s;
  };
}

}  // namespace

void transform_into(Context& ctx, const std::vector<double>& M, int64_t rows, int64_t p, const OperatorBank& bank,
                    const int32_t* chain_offsets, int32_t chain, std::vector<double>& out, std::vector<double>& spare,
                    const CarriedRounding& carried) {
  // Ping-pong between the two buffers, whose storage survives from call to call.
  const std::vector<double>* src = &M;
  std::vector<double>* dst = &out;
  std::vector<double>* other = &spare;
  for (int32_t e = chain_offsets[chain]; e < chain_offsets[chain + 1]; ++e) {
    const OperatorEntry& entry = bank.entries[static_cast<size_t>(e)];
    if (is_encoding(entry)) continue;
    require(transform_zad_strict_operator(&ctx, entry, read_view(*src, rows, p), *dst));
    src = dst;
    std::swap(dst, other);
  }
  if (src == &M) {
    out.assign(M.begin(), M.end());
  } else if (src != &out) {
    out.swap(spare);
  }
  // Columns whose exact value is zero keep only the chain's rounding: the exact zero instead.
  const auto value = [&M, p](int64_t i, int64_t j) { return M[i * p + j]; };
  const double top = carried.top < 0.0 ? largest_magnitude(M) : carried.top;
  zad::clear_rounding_columns(chain_ops(bank, chain_offsets, chain), rows, p, top, carried.extra, value,
                              carried_size(M, p, carried), out.data());
}

bool holds_only_rounding(const std::vector<double>& M, const std::vector<double>& Z, int64_t rows, int64_t p,
                         const OperatorBank& bank, const int32_t* chain_offsets, int32_t chain,
                         const CarriedRounding& carried) {
  const double top = carried.top < 0.0 ? largest_magnitude(M) : carried.top;
  return zad::varies_within_rounding(chain_ops(bank, chain_offsets, chain), rows, p, top, carried.extra,
                                     carried_size(M, p, carried), Z.data());
}

std::vector<double> transform(Context& ctx, std::vector<double> M, int64_t rows, int64_t p, const OperatorBank& bank,
                              const int32_t* chain_offsets, int32_t chain) {
  std::vector<double> out, spare;
  transform_into(ctx, M, rows, p, bank, chain_offsets, chain, out, spare);
  return out;
}

std::vector<double> product(const std::vector<double>& A, const std::vector<double>& x, int64_t a, int64_t b) {
  std::vector<double> out(static_cast<size_t>(a), 0.0);
  for (int64_t i = 0; i < a; ++i) {
    const double* row = A.data() + i * b;
    double s = 0.0;
    for (int64_t j = 0; j < b; ++j) s += row[j] * x[j];
    out[i] = s;
  }
  return out;
}

qmx_status_t ridge_path_by_fits(const std::vector<double>& X, const std::vector<double>& y, int64_t n, int64_t width,
                                const double* alphas, int32_t n_alphas, Path& path) {
  // A private context keeps the fits' messages from the caller. Column scaling stays off:
  // the path is the Ridge of the data as given, whatever route computes it.
  Context quiet;
  Config config;
  config.scale_x = 0;
  const qmx_matrix_view_t Xv = read_view(X, n, width);
  const qmx_matrix_view_t yv = read_view(y, n, 1);
  std::vector<double> points;
  points.reserve(static_cast<size_t>(n_alphas * width));
  RidgeResult fit;
  for (int32_t a = 0; a < n_alphas; ++a) {
    if (const qmx_status_t s = fit_ridge(quiet, config, Xv, yv, alphas[a], RidgeSolver::Auto, false, fit);
        s != QMX_STATUS_OK) {
      return s;
    }
    points.insert(points.end(), fit.coefficients.begin(), fit.coefficients.end());
  }
  path.coefficients = std::move(points);
  path.count = n_alphas;
  return QMX_STATUS_OK;
}

qmx_status_t ridge_path(const std::vector<double>& X, const std::vector<double>& y, int64_t n, int64_t width,
                        const double* alphas, int32_t n_alphas, Path& path) {
  RidgeWorkspace ws;
  return ridge_path(X, y, n, width, alphas, n_alphas, path, ws);
}

qmx_status_t ridge_path(const std::vector<double>& X, const std::vector<double>& y, int64_t n, int64_t width,
                        const double* alphas, int32_t n_alphas, Path& path, RidgeWorkspace& ws) {
  // Primal Gram X^T X when the spectra are narrower than the sample count, else X X^T.
  const simd::Isa isa = simd::native_isa();
  const bool primal = width < n;
  const int64_t k = primal ? width : n;
  transpose_into(X, n, width, ws.Xt);
  ws.G.resize(static_cast<size_t>(k * k));
  ws.c.resize(static_cast<size_t>(k));
  if (primal) {
    zad::dense_times(ws.Xt.data(), width, n, X.data(), width, ws.G.data(), isa);
    zad::dense_times(y.data(), 1, n, X.data(), width, ws.c.data(), isa);
  } else {
    zad::dense_times(X.data(), n, width, ws.Xt.data(), n, ws.G.data(), isa);
    std::copy_n(y.data(), n, ws.c.data());
  }
  ws.lambda.resize(static_cast<size_t>(k));
  ws.V.resize(static_cast<size_t>(k * k));
  const qmx_status_t s = qmx_symmetric_eigh(ws.G.data(), k, ws.lambda.data(), ws.V.data());
  if (s == QMX_STATUS_NUMERICAL_FAILURE || s == QMX_STATUS_CONVERGENCE_FAILED) {
    return ridge_path_by_fits(X, y, n, width, alphas, n_alphas, path);
  }
  if (s != QMX_STATUS_OK) return s;

  // Every point is W d with d_i = z_i / (max(lambda_i, 0) + alpha), z = V^T c and W = V
  // (primal) or X^T V (dual). All points at once: U = D V^T holds V d per penalty, and a
  // dual point is U's row times X.
  ws.z.resize(static_cast<size_t>(k));
  zad::dense_times(ws.c.data(), 1, k, ws.V.data(), k, ws.z.data(), isa);
  ws.D.resize(static_cast<size_t>(n_alphas * k));
  for (int32_t a = 0; a < n_alphas; ++a) {
    for (int64_t i = 0; i < k; ++i) ws.D[a * k + i] = ws.z[i] / (std::max(ws.lambda[i], 0.0) + alphas[a]);
  }
  transpose_into(ws.V, k, k, ws.Vt);
  std::vector<double>& U = primal ? path.coefficients : ws.U;
  U.resize(static_cast<size_t>(n_alphas * k));
  zad::dense_times(ws.D.data(), n_alphas, k, ws.Vt.data(), k, U.data(), isa);
  if (!primal) {
    path.coefficients.resize(static_cast<size_t>(n_alphas * width));
    zad::dense_times(U.data(), n_alphas, n, X.data(), width, path.coefficients.data(), isa);
  }
  path.count = n_alphas;
  return QMX_STATUS_OK;
}

void path_predictions(const std::vector<double>& A, int64_t rows, int64_t width, const Path& path,
                      std::vector<double>& out, std::vector<double>& scratch) {
  transpose_into(path.coefficients, path.count, width, scratch);
  out.resize(static_cast<size_t>(rows * path.count));
  zad::dense_times(A.data(), rows, width, scratch.data(), path.count, out.data(), simd::native_isa());
}

namespace {

// The leading components of a fit that each take more of X than `carried`: |t_a| |p_a| is
// the size of the part of X along the score t_a. Past the rank of X's exact value a
// component spans the rounding X carries (the chain's and the earlier scores' share of it,
// hence the factor 2).
int32_t components_above(const Model& model, int64_t n, int64_t p, double carried) {
  const int32_t K = model.n_components;
  if (model.x_scores.size() != static_cast<size_t>(n * K) || model.x_loadings.size() != static_cast<size_t>(p * K)) {
    return K;
  }
  std::vector<double> tt(static_cast<size_t>(K), 0.0), pp(static_cast<size_t>(K), 0.0);
  for (int64_t i = 0; i < n; ++i) {
    const double* t = model.x_scores.data() + i * K;
    for (int32_t a = 0; a < K; ++a) tt[a] += t[a] * t[a];
  }
  for (int64_t j = 0; j < p; ++j) {
    const double* l = model.x_loadings.data() + j * K;
    for (int32_t a = 0; a < K; ++a) pp[a] += l[a] * l[a];
  }
  for (int32_t a = 0; a < K; ++a) {
    if (!(std::sqrt(tt[a]) * std::sqrt(pp[a]) > 2.0 * carried)) return a;
  }
  return K;
}

}  // namespace

double chain_carried_rounding(double norm, int64_t p, const OperatorBank& bank, const int32_t* chain_offsets,
                              int32_t chain) {
  const zad::ChainRounding r = zad::chain_rounding(chain_ops(bank, chain_offsets, chain), p);
  if (r.exact) return 0.0;
  return numerics::rounding_level(r.gross * norm, r.roundings) * numerics::kBoundSlack;
}

qmx_status_t pls_path(Context& ctx, const std::vector<double>& X, const std::vector<double>& y, int64_t n,
                      int64_t width, int32_t max_components, Path& path, double carried) {
  Config config;
  config.algorithm = QMX_ALGO_PLS_REGRESSION;
  config.solver = QMX_SOLVER_SIMPLS;
  config.center_x = config.scale_x = config.center_y = config.scale_y = 0;
  config.tol = 1e-12;
  config.store_scores = carried > 0.0 ? 1 : 0;
  const int64_t limit = std::min<int64_t>({max_components, width, n - 1});
  if (limit < 1) return QMX_STATUS_NUMERICAL_FAILURE;
  const qmx_matrix_view_t Xv = read_view(X, n, width);
  const qmx_matrix_view_t yv = read_view(y, n, 1);
  std::vector<double> blocks;
  for (auto c = static_cast<int32_t>(limit); c >= 1; --c) {
    config.n_components = c;
    ModelHolder model;
    qmx_status_t s = fit_model(&ctx, config, Xv, yv, model);
    if (s == QMX_STATUS_OK && !model) return QMX_STATUS_INTERNAL_ERROR;
    if (s == QMX_STATUS_OK) s = compute_regression_coefficients_by_component(ctx, *model, blocks);
    if (s == QMX_STATUS_NUMERICAL_FAILURE) continue;
    if (s != QMX_STATUS_OK) return s;
    const int32_t held = carried > 0.0 ? components_above(*model, n, width, carried) : model->n_components;
    if (held < 1) return QMX_STATUS_NUMERICAL_FAILURE;
    path.coefficients = std::move(blocks);
    path.count = held;
    return QMX_STATUS_OK;
  }
  return QMX_STATUS_NUMERICAL_FAILURE;
}

qmx_status_t fit_lvse(const OperatorBank& bank, const int32_t* chain_offsets, int32_t chain,
                      const std::vector<double>& Z, int64_t n, int64_t p, SpectralEncoding& encoder,
                      LVSECache* cache) {
  const int32_t node_index = chain_offsets[chain + 1] - 1;
  const OperatorEntry& node = bank.entries[static_cast<size_t>(node_index)];
  SpectralEncoding fitted = node_encoding(node);
  if (cache == nullptr) {
    const qmx_status_t s = fitted.fit(Z, n, p);
    if (s == QMX_STATUS_OK) encoder = std::move(fitted);
    return s;
  }

  // The operators before the node: an encoding fitted after other operators cannot serve.
  std::vector<double> prefix;
  for (int32_t e = chain_offsets[chain]; e < node_index; ++e) {
    const OperatorEntry& entry = bank.entries[static_cast<size_t>(e)];
    prefix.push_back(static_cast<double>(entry.kind));
    prefix.push_back(static_cast<double>(entry.params.size()));
    prefix.insert(prefix.end(), entry.params.begin(), entry.params.end());
  }
  if (!std::equal(prefix.begin(), prefix.end(), cache->prefix.begin(), cache->prefix.end())) {
    cache->fits.clear();
    cache->prefix = std::move(prefix);
  }

  const double w = node.params[0];
  const double m = node.params[1];
  const double o = node.params[2];
  const double flag = node.params[3];
  const std::array<double, 3> key{w, o, flag};
  const SpectralEncoding* chosen = nullptr;
  SpectralEncoding unstored;
  if (const auto it = cache->fits.find(key); it != cache->fits.end()) {
    chosen = &it->second;
  } else {
    // Fit once with the most components any node under this key asks for; smaller nodes
    // take the leading directions of every window.
    double most = m;
    for (const OperatorEntry& entry : bank.entries) {
      if (is_encoding(entry) && entry.params.size() == 4 && entry.params[0] == w && entry.params[2] == o &&
          entry.params[3] == flag) {
        most = std::max(most, entry.params[1]);
      }
    }
    fitted.n_components = static_cast<int32_t>(most);
    const qmx_status_t s = fitted.fit(Z, n, p);
    if (s == QMX_STATUS_OK) {
      chosen = &cache->fits.emplace(key, std::move(fitted)).first->second;
    } else if ((s == QMX_STATUS_NUMERICAL_FAILURE || s == QMX_STATUS_CONVERGENCE_FAILED) && most > m) {
      unstored = node_encoding(node);
      if (const qmx_status_t s2 = unstored.fit(Z, n, p); s2 != QMX_STATUS_OK) return s2;
      chosen = &unstored;
    } else {
      return s;
    }
  }
  encoder = *chosen;
  const auto own = static_cast<int32_t>(m);
  if (encoder.n_components > own) keep_components(encoder, own, n, p);
  return QMX_STATUS_OK;
}

std::pair<int32_t, int32_t> screen(Context& ctx, const std::vector<Branch>& branches, const std::vector<double>& y,
                                   int64_t n, int64_t p, const OperatorBank& bank, const int32_t* chain_offsets,
                                   int32_t n_chains, int32_t rank) {
  double yy = 0.0;
  for (const double v : y) yy += v * v;
  const numerics::DataUnit uy = numerics::data_unit(y.data(), y.size());
  const int64_t k = std::min<int64_t>({rank, n, p});
  double best = -1.0;
  std::pair<int32_t, int32_t> answer{0, 0};
  std::vector<double> U, S, Vt;
  SpectralEncoding encoder;
  for (size_t b = 0; b < branches.size(); ++b) {
    const std::vector<double>& X = branches[b].train;
    require(truncated_svd_or_jacobi(X, n, p, k, !(p < n), U, S, Vt));
    // The guard against a vanishing denominator, in the units of g'g: (X'y)^2.
    const double guard = uy.times(numerics::data_unit(X.data(), X.size())).of(1e-12, 2);
    // L = diag(S) Vt summarises X; g = X^T y.
    std::vector<double> L(Vt);
    for (int64_t c = 0; c < k; ++c) {
      for (int64_t j = 0; j < p; ++j) L[c * p + j] *= S[c];
    }
    std::vector<double> g(static_cast<size_t>(p), 0.0);
    for (int64_t i = 0; i < n; ++i) {
      const double* x = X.data() + i * p;
      for (int64_t j = 0; j < p; ++j) g[j] += x[j] * y[i];
    }
    LVSECache cache;
    for (int32_t c = 0; c < n_chains; ++c) {
      std::vector<double> gc = transform(ctx, g, 1, p, bank, chain_offsets, c);
      std::vector<double> Lc = transform(ctx, L, k, p, bank, chain_offsets, c);
      if (ends_with_encoding(bank, chain_offsets, c)) {
        const std::vector<double> Z = transform(ctx, X, n, p, bank, chain_offsets, c);
        const qmx_status_t s = fit_lvse(bank, chain_offsets, c, Z, n, p, encoder, &cache);
        if (s == QMX_STATUS_NUMERICAL_FAILURE || s == QMX_STATUS_CONVERGENCE_FAILED) continue;
        require(s);
        const auto q = static_cast<int64_t>(encoder.fitted_components);
        gc = project_on_components(gc, 1, encoder.components, q, p);
        Lc = project_on_components(Lc, k, encoder.components, q, p);
      }
      double gg = 0.0;
      for (const double v : gc) gg += v * v;
      double ll = 0.0;
      for (const double v : Lc) ll += v * v;
      const double score = gg / (ll * yy + guard);
      if (score > best) {
        best = score;
        answer = {static_cast<int32_t>(b), c};
      }
    }
  }
  return answer;
}

}  // namespace qmx::core::calibration
