#include "sweep/ridge_moments.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "core/alloc.hpp"
#include "numerics/eigen.hpp"
#include "numerics/qr.hpp"
#include "numerics/rounding_bounds.hpp"
#include "sweep/centred_moments.hpp"

namespace qmx::core {
namespace {

bool valid_lambda(double lambda) { return std::isfinite(lambda) && lambda >= 0.0; }

// A bound from above of the smallest singular value of the upper triangle R of the row-major
// n x n factor (the R of a QR factorisation; the system's own singular values): |x| / |R^-T x|
// for the vector x that the condition estimator of LINPACK starts from (R^T y = e with each
// e_j = +-1 chosen to let y grow), refined by two power steps of (R^T R)^-1 = R^-1 R^-T.
// 0 when a pivot is 0 or the solves overflow.
double smallest_singular_value_bound(const double* R, int64_t n) {
  std::vector<double> x(static_cast<size_t>(n)), y(static_cast<size_t>(n));
  // R^T y = rhs, forward; rhs null picks the growing signs.
  const auto solve_transposed = [&](const double* rhs) {
    for (int64_t j = 0; j < n; ++j) {
      double s = 0.0;
      for (int64_t i = 0; i < j; ++i) s += R[i * n + j] * y[i];
      const double e = rhs != nullptr ? rhs[j] : (s > 0.0 ? -1.0 : 1.0);
      y[j] = (e - s) / R[j * n + j];
    }
  };
  // R x = y, backward.
  const auto solve = [&] {
    for (int64_t i = n - 1; i >= 0; --i) {
      double s = y[i];
      for (int64_t j = i + 1; j < n; ++j) s -= R[i * n + j] * x[j];
      x[i] = s / R[i * n + i];
    }
  };
  const auto norm = [](const std::vector<double>& v) {
    double big = 0.0;
    for (const double e : v) big = std::max(big, std::fabs(e));
    if (!(big > 0.0) || !std::isfinite(big)) return big;
    double s = 0.0;
    for (const double e : v) s += (e / big) * (e / big);
    return big * std::sqrt(s);
  };
  for (int64_t j = 0; j < n; ++j) {
    if (R[j * n + j] == 0.0) return 0.0;
  }
  solve_transposed(nullptr);
  double bound = std::numeric_limits<double>::infinity();
  for (int step = 0; step < 3; ++step) {
    solve();
    const double size = norm(x);
    if (!std::isfinite(size) || !(size > 0.0)) return 0.0;
    for (double& e : x) e /= size;
    solve_transposed(x.data());
    const double grown = norm(y);
    if (!std::isfinite(grown)) return 0.0;
    bound = std::min(bound, 1.0 / grown);
  }
  return bound;
}

// The design holds p x p, p x q, p and q values.
bool design_consistent(int64_t p, int64_t q, const std::vector<double>& G, const std::vector<double>& H,
                       const std::vector<double>& xs, const std::vector<double>& ys) {
  return G.size() == element_count(p, p) && H.size() == element_count(p, q) && xs.size() == element_count(p, 1) &&
         ys.size() == element_count(q, 1);
}

// The columns the design treats as constant once centred: those of `given`, or of the record
// itself, when the design is centred (cxx); none when it is not (raw X'X centres nothing).
ConstantColumns design_constant_columns(const Config& config, const MomentStats& stats,
                                        const ConstantColumns* given) {
  if (config.ridge_fit_intercept == 0 || config.center_x == 0) return {};
  return given != nullptr ? *given : constant_centred_columns(stats);
}

// Feature scales s (sqrt(diag(G) / n), 1 where that is not positive) with scale_x, ones
// otherwise; G becomes G(i, j) / (s[j] s[i]) and H(i, j) becomes H(i, j) / s[i]. This is
// the population standard deviation of centred features, the root mean square otherwise.
// A column constant once centred has its row and column of G and its row of H made exactly
// zero first, so its scale is 1.
std::vector<double> scale_design(const Config& config, double n, int64_t p, int64_t q, std::vector<double>& G,
                                 std::vector<double>& H, const ConstantColumns& constant) {
  if (!constant.empty()) {
    for (int64_t k = 0; k < p; ++k) {
      if (constant[k] == 0) continue;
      for (int64_t j = 0; j < p; ++j) G[k * p + j] = G[j * p + k] = 0.0;
      for (int64_t j = 0; j < q; ++j) H[k * q + j] = 0.0;
    }
  }
  std::vector<double> s(static_cast<size_t>(p), 1.0);
  if (config.scale_x == 0) return s;
  const double inv_n = 1.0 / n;
  for (int64_t i = 0; i < p; ++i) {
    const double v = G[i * p + i] * inv_n;
    if (v > 0.0) {
      const double root = std::sqrt(v);
      s[i] = root > 0.0 ? root : 1.0;
    }
  }
  for (int64_t i = 0; i < p; ++i) {
    double* g = G.data() + i * p;
    for (int64_t j = 0; j < p; ++j) g[j] = g[j] / (s[j] * s[i]);
    double* h = H.data() + i * q;
    for (int64_t j = 0; j < q; ++j) h[j] = h[j] / s[i];
  }
  return s;
}

// The rounding the scaled design G carries, in the 2-norm: each entry (i, j) rounds as the
// sizes of columns i and j of the rows it sums (about the record's reference rows where the
// design is centred, else about the origin, over the scales) times gamma of the n rows, the
// centring and scaling and the p steps of the solve; the whole matrix within that times the
// sum of the squared sizes. By Weyl's bound an eigenvalue of G + lambda I within it is not
// told from 0: such a system is singular within its rounding, on a fold as on all rows.
// Columns constant once centred are exact zeros and count nothing.
double design_rounding_level(const Config& config, const MomentStats& stats, const std::vector<double>& G,
                             const std::vector<double>& s, const ConstantColumns& constant) {
  const int64_t p = stats.p;
  const bool centred = config.ridge_fit_intercept != 0 && config.center_x != 0;
  double sizes = 0.0;
  for (int64_t j = 0; j < p; ++j) {
    if (!constant.empty() && constant[j] != 0) continue;
    // G is scaled already; its raw diagonal is G(j, j) s_j^2.
    const double square = centred ? stats.xtx[j * p + j] / (s[j] * s[j]) : G[j * p + j];
    if (square > 0.0) sizes += square;
  }
  return numerics::rounding_level(sizes, stats.n + p + 4);
}

// The least G(j, j) of the columns that take part in the scaled design (constant once centred
// or exactly zero, a column has nothing to keep), +inf when none does.
double smallest_column_square(const std::vector<double>& G, int64_t p, const ConstantColumns& constant) {
  double smallest = std::numeric_limits<double>::infinity();
  for (int64_t j = 0; j < p; ++j) {
    if (!constant.empty() && constant[j] != 0) continue;
    const double g = G[j * p + j];
    if (g > 0.0) smallest = std::min(smallest, g);
  }
  return smallest;
}

// The rows and columns `kept` of the p x p G and the rows of the p x q H: the design of the
// columns that are not constant once centred, entry for entry the design without the others.
void keep_design(const std::vector<int64_t>& kept, int64_t p, int64_t q, std::vector<double>& G,
                 std::vector<double>& H) {
  const auto m = static_cast<int64_t>(kept.size());
  std::vector<double> Gk(static_cast<size_t>(m * m));
  std::vector<double> Hk(static_cast<size_t>(m * q));
  for (int64_t a = 0; a < m; ++a) {
    for (int64_t b = 0; b < m; ++b) Gk[a * m + b] = G[kept[a] * p + kept[b]];
    for (int64_t j = 0; j < q; ++j) Hk[a * q + j] = H[kept[a] * q + j];
  }
  G = std::move(Gk);
  H = std::move(Hk);
}

// beta (p x q) of the scaled system (G + lambda I) beta = H. With lambda > 0 a column constant
// once centred takes no part in the solve: its coefficient is 0 and the others solve the
// system without it. At lambda 0 its zero row leaves the system singular, as any zero column
// does, and the solve says so.
qmx_status_t solve_design(std::vector<double> G, std::vector<double> H, int64_t p, int64_t q, double lambda,
                          const ConstantColumns& constant, double singular_level, std::vector<double>& beta) {
  for (int64_t i = 0; i < p; ++i) G[i * p + i] += lambda;
  if (constant.empty() || !(lambda > 0.0)) {
    return solve_square_qr(G, static_cast<uint64_t>(p), H, static_cast<uint64_t>(q), beta, singular_level);
  }
  const std::vector<int64_t> kept = kept_columns(constant, p);
  const auto m = static_cast<int64_t>(kept.size());
  std::vector<double> solved;
  if (m > 0) {
    keep_design(kept, p, q, G, H);
    if (const qmx_status_t s =
            solve_square_qr(G, static_cast<uint64_t>(m), H, static_cast<uint64_t>(q), solved, singular_level);
        s != QMX_STATUS_OK) {
      return s;
    }
  }
  beta.assign(element_count(p, q), 0.0);
  for (int64_t a = 0; a < m; ++a)
    for (int64_t j = 0; j < q; ++j) beta[kept[a] * q + j] = solved[a * q + j];
  return QMX_STATUS_OK;
}

}  // namespace

double carried_penalty_floor(double level, double smallest) noexcept {
  return level * kCarriedMargin - smallest;
}

double carried_system_level(double level, double lambda) noexcept {
  return lambda > 0.0 ? level * kCarriedMargin : level;
}

size_t element_count(int64_t a, int64_t b) noexcept {
  int64_t out = 0;
  return checked_mul(a, b, &out) ? static_cast<size_t>(out) : std::numeric_limits<size_t>::max();
}

bool train_matrices_match(const std::vector<double>& X, const std::vector<double>& Y, uint64_t n, uint64_t p,
                          uint64_t q) noexcept {
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (n > kMax || p > kMax || q > kMax) return false;
  const auto rows = static_cast<int64_t>(n);
  return X.size() == element_count(rows, static_cast<int64_t>(p)) &&
         Y.size() == element_count(rows, static_cast<int64_t>(q));
}

RidgeMomentFit affine_fit_from_scaled(const std::vector<double>& beta, int64_t p, int64_t q, std::vector<double> x_mean,
                                      std::vector<double> x_scale, std::vector<double> y_mean) {
  RidgeMomentFit fit;
  fit.n_features = p;
  fit.n_targets = q;
  fit.coefficients.resize(beta.size());
  for (int64_t i = 0; i < p; ++i)
    for (int64_t j = 0; j < q; ++j) fit.coefficients[i * q + j] = beta[i * q + j] / x_scale[i];
  fit.x_mean = std::move(x_mean);
  fit.x_scale = std::move(x_scale);
  fit.y_mean = std::move(y_mean);
  set_affine_intercept(fit);
  return fit;
}

void set_affine_intercept(RidgeMomentFit& fit) {
  const int64_t p = fit.n_features;
  const int64_t q = fit.n_targets;
  fit.intercept.assign(static_cast<size_t>(q), 0.0);
  for (int64_t j = 0; j < q; ++j) {
    double shift = 0.0;
    for (int64_t i = 0; i < p; ++i) shift += fit.x_mean[i] * fit.coefficients[i * q + j];
    fit.intercept[j] = fit.y_mean[j] - shift;
  }
}

MomentFrame moment_frame(const MomentStats& stats, bool center_x, bool center_y) {
  const int64_t p = stats.p > 0 ? stats.p : 0;
  const int64_t q = stats.q > 0 ? stats.q : 0;
  const double inv_n = 1.0 / static_cast<double>(stats.n);
  MomentFrame f;
  f.reference = std::make_shared<const ReferenceRows>(ReferenceRows{stats.x_shift, stats.y_shift});
  f.x_centre = shift_towards(stats.x_shift, {}, p);
  if (center_x) {
    for (int64_t k = 0; k < p; ++k) f.x_centre[k] = stats.x_sum[k] * inv_n;
  }
  f.y_centre = shift_towards(stats.y_shift, {}, q);
  if (center_y) {
    for (int64_t j = 0; j < q; ++j) f.y_centre[j] = stats.y_sum[j] * inv_n;
  }
  return f;
}

void set_shifted_intercept(RidgeMomentFit& fit, const MomentFrame& frame) {
  const int64_t p = fit.n_features;
  const int64_t q = fit.n_targets;
  fit.reference = frame.reference;
  fit.shifted_intercept.assign(static_cast<size_t>(q), 0.0);
  for (int64_t j = 0; j < q; ++j) {
    double shift = 0.0;
    for (int64_t i = 0; i < p; ++i) shift += frame.x_centre[i] * fit.coefficients[i * q + j];
    fit.shifted_intercept[j] = frame.y_centre[j] - shift;
  }
}

void design_cross_moments(const Config& config, const MomentStats& stats, std::vector<double>& G,
                          std::vector<double>& H, std::vector<double>& xs, std::vector<double>& ys,
                          MomentFrame& frame) {
  const int64_t p = stats.p > 0 ? stats.p : 0;
  const int64_t q = stats.q > 0 ? stats.q : 0;
  xs.assign(static_cast<size_t>(p), 0.0);
  ys.assign(static_cast<size_t>(q), 0.0);
  G.clear();
  H.clear();
  frame = MomentFrame{};
  const bool intercept = config.ridge_fit_intercept != 0;
  const bool center_x = intercept && config.center_x != 0;
  const bool center_y = intercept && config.center_y != 0;
  // An inconsistent moment set leaves the design empty for the callers' checks.
  if (stats.x_sum.size() != static_cast<size_t>(p) || stats.y_sum.size() != static_cast<size_t>(q) ||
      stats.xty.size() != element_count(p, q) || stats.xtx.size() != element_count(p, p) ||
      !shift_size_fits(stats.x_shift, p) || !shift_size_fits(stats.y_shift, q) ||
      (center_x && (stats.x_mean.size() != static_cast<size_t>(p) || stats.cxx.size() != element_count(p, p))) ||
      (center_y && stats.y_mean.size() != static_cast<size_t>(q))) {
    return;
  }
  frame = moment_frame(stats, center_x, center_y);
  const double n = static_cast<double>(stats.n);
  if (center_x) {
    xs = stats.x_mean;
    G = stats.cxx;
  } else if (stats.x_shift.empty()) {
    G = stats.xtx;
  } else {
    // The raw cross-products, formed from the sums and the reference row.
    G.resize(stats.xtx.size());
    cross_products_about(stats.xtx.data(), stats.x_sum.data(), stats.x_sum.data(), p, p, n, frame.x_centre.data(),
                         frame.x_centre.data(), true, G.data());
  }
  if (center_y) ys = stats.y_mean;
  // H(i, j) = sum of (x_i - xs_i)(y_j - ys_j): c_i n d_j + ((xty(i, j) - Sx[i] d_j) - Sy[j] c_i) with
  // c and d the centres relative to the reference rows.
  H.resize(stats.xty.size());
  cross_products_about(stats.xty.data(), stats.x_sum.data(), stats.y_sum.data(), p, q, n, frame.x_centre.data(),
                       frame.y_centre.data(), false, H.data());
}

qmx_status_t fit_ridge_from_moments(Context* ctx, const Config& config, const MomentStats& stats, double lambda,
                                    RidgeMomentFit& fit, const ConstantColumns* constant_columns) {
  if (!valid_lambda(lambda)) {
    set_error(ctx, "sweep ridge lambda must be finite and >= 0");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  const int64_t p = stats.p > 0 ? stats.p : 0;
  const int64_t q = stats.q > 0 ? stats.q : 0;
  std::vector<double> G, H, xs, ys;
  MomentFrame frame;
  design_cross_moments(config, stats, G, H, xs, ys, frame);
  if (!design_consistent(p, q, G, H, xs, ys)) {
    set_error(ctx, "sweep ridge received inconsistent moments");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  std::vector<double> s(static_cast<size_t>(p), 1.0);
  ConstantColumns constant;
  double singular_level = 0.0;
  if (p > 0) {
    constant = design_constant_columns(config, stats, constant_columns);
    s = scale_design(config, static_cast<double>(stats.n), p, q, G, H, constant);
    singular_level = design_rounding_level(config, stats, G, s, constant);
    if (lambda < carried_penalty_floor(singular_level, smallest_column_square(G, p, constant))) {
      set_error(ctx, "sweep ridge penalty is not carried by the moment solve");
      return kPenaltyNotCarried;
    }
  }
  std::vector<double> beta;
  if (const qmx_status_t st = solve_design(std::move(G), std::move(H), p, q, lambda, constant,
                                           carried_system_level(singular_level, lambda), beta);
      st != QMX_STATUS_OK) {
    // With a penalty the exact system is regular: what the moments leave singular, or keep
    // within the margin of their rounding, the rows may still determine.
    if (st == QMX_STATUS_NUMERICAL_FAILURE && lambda > 0.0) {
      set_error(ctx, "sweep ridge penalty is not carried by the moment solve");
      return kPenaltyNotCarried;
    }
    set_error(ctx, "sweep ridge solve failed");
    return st;
  }
  RidgeMomentFit next = affine_fit_from_scaled(beta, p, q, std::move(xs), std::move(s), std::move(ys));
  set_shifted_intercept(next, frame);
  fit = std::move(next);
  return QMX_STATUS_OK;
}

qmx_status_t prepare_ridge_moment_eigen_path(Context* ctx, const Config& config, const MomentStats& stats,
                                             RidgeMomentEigenPath& path, const ConstantColumns* constant_columns,
                                             double largest_penalty) {
  const int64_t p = stats.p;
  const int64_t q = stats.q;
  if (p <= 0 || q <= 0) {
    set_error(ctx, "ridge moment eigen path requires p>0 and q>0");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (element_count(p, p) == std::numeric_limits<size_t>::max() ||
      element_count(p, q) == std::numeric_limits<size_t>::max()) {
    set_error(ctx, "ridge moment eigen path dimensions are too large");
    return QMX_STATUS_OUT_OF_MEMORY;
  }
  std::vector<double> G, H, xs, ys;
  MomentFrame frame;
  design_cross_moments(config, stats, G, H, xs, ys, frame);
  if (!design_consistent(p, q, G, H, xs, ys)) {
    set_error(ctx, "ridge moment eigen path received inconsistent moments");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  const ConstantColumns constant = design_constant_columns(config, stats, constant_columns);
  std::vector<double> s = scale_design(config, static_cast<double>(stats.n), p, q, G, H, constant);
  const double singular_level = design_rounding_level(config, stats, G, s, constant);
  const double carried_floor = carried_penalty_floor(singular_level, smallest_column_square(G, p, constant));
  if (largest_penalty < carried_floor) {
    set_error(ctx, "ridge moment eigen path does not carry the penalty");
    return kPenaltyNotCarried;
  }
  // The columns constant once centred stay out of the decomposition: the others' design is
  // decomposed as it would be without them.
  const std::vector<int64_t> kept = kept_columns(constant, p);
  const auto m = static_cast<int64_t>(kept.size());
  if (!constant.empty()) keep_design(kept, p, q, G, H);
  // The decomposition expects exact symmetry; the centred and scaled forms can break it
  // by rounding.
  for (int64_t i = 0; i < m; ++i) {
    for (int64_t j = i + 1; j < m; ++j) {
      const double mean = (G[i * m + j] + G[j * m + i]) * 0.5;
      G[i * m + j] = mean;
      G[j * m + i] = mean;
    }
  }
  RidgeMomentEigenPath next;
  next.n_features = p;
  next.n_targets = q;
  double g_max = 0.0;
  for (int64_t i = 0; i < m; ++i) g_max = std::max(g_max, G[i * m + i] / static_cast<double>(stats.n));
  next.x_unit = numerics::data_unit_of(std::sqrt(g_max));
  next.eigenvalues.assign(static_cast<size_t>(m), 0.0);
  next.eigenvectors.assign(element_count(m, m), 0.0);
  if (m > 0) {
    if (const qmx_status_t st = qmx_symmetric_eigh(G.data(), m, next.eigenvalues.data(), next.eigenvectors.data());
        st != QMX_STATUS_OK) {
      set_error(ctx, "ridge moment eigen path decomposition failed");
      return st;
    }
  }
  // V^T H, each entry summed over i ascending; rows of V and H stream in order.
  next.projected_xy.assign(element_count(m, q), 0.0);
  const double* V = next.eigenvectors.data();
  for (int64_t i = 0; i < m; ++i) {
    const double* vi = V + i * m;
    const double* hi = H.data() + i * q;
    for (int64_t k = 0; k < m; ++k) {
      double* out = next.projected_xy.data() + k * q;
      for (int64_t j = 0; j < q; ++j) out[j] += vi[k] * hi[j];
    }
  }
  if (!constant.empty()) {
    // Back to p columns: the kept columns' eigenpairs, then for each constant column its unit
    // vector, eigenvalue 0 and nothing of H: coefficient 0 at any penalty above 0, a singular
    // system at 0.
    std::vector<double> vectors(element_count(p, p), 0.0);
    for (int64_t a = 0; a < m; ++a)
      for (int64_t k = 0; k < m; ++k) vectors[kept[a] * p + k] = V[a * m + k];
    int64_t pair = m;
    for (int64_t c = 0; c < p; ++c) {
      if (constant[c] != 0) vectors[c * p + pair++] = 1.0;
    }
    next.eigenvectors = std::move(vectors);
    next.eigenvalues.resize(static_cast<size_t>(p), 0.0);
    next.projected_xy.resize(element_count(p, q), 0.0);
  }
  next.x_mean = std::move(xs);
  next.y_mean = std::move(ys);
  next.x_scale = std::move(s);
  next.singular_level = singular_level;
  next.carried_floor = carried_floor;
  next.frame = std::move(frame);
  path = std::move(next);
  return QMX_STATUS_OK;
}

qmx_status_t fit_ridge_from_eigen_path(Context* ctx, const RidgeMomentEigenPath& path, double lambda,
                                       RidgeMomentFit& fit) {
  if (!valid_lambda(lambda)) {
    set_error(ctx, "sweep ridge lambda must be finite and >= 0");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  const int64_t p = path.n_features;
  const int64_t q = path.n_targets;
  if (p <= 0 || q <= 0 || path.eigenvalues.size() != element_count(p, 1) ||
      path.eigenvectors.size() != element_count(p, p) || path.projected_xy.size() != element_count(p, q) ||
      path.x_mean.size() != element_count(p, 1) || path.y_mean.size() != element_count(q, 1) ||
      path.x_scale.size() != element_count(p, 1)) {
    set_error(ctx, "ridge moment eigen path is inconsistent");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (lambda < path.carried_floor) {
    set_error(ctx, "ridge moment eigen path does not carry the penalty");
    return kPenaltyNotCarried;
  }
  double m = 0.0;
  for (const double e : path.eigenvalues) {
    if (!std::isfinite(e)) {
      set_error(ctx, "ridge moment eigen path has non-finite eigenvalues");
      return QMX_STATUS_NUMERICAL_FAILURE;
    }
    m = std::max(m, std::fabs(e));
  }
  // The floor keeps the tolerance of a vanishing design in the design's own units.
  constexpr double kRelTol = 0x1.0p-46;
  const double scale = std::fabs(lambda) + m;
  const double floor = path.x_unit.of(1.0, 2);
  const double t = scale > floor ? scale * kRelTol : floor * kRelTol;
  // c(k, j) = projected_xy(k, j) / (e_k + lambda), eigenvalue by eigenvalue in order.
  std::vector<double> c(path.projected_xy.size());
  for (int64_t k = 0; k < p; ++k) {
    double e = path.eigenvalues[k];
    if (e < 0.0) {
      if (std::fabs(e) > t) {
        set_error(ctx, "ridge moment eigen path is not positive semidefinite");
        return QMX_STATUS_NUMERICAL_FAILURE;
      }
      e = 0.0;
    }
    const double d = e + lambda;
    // A direction that holds nothing of X^T Y (a constant column's pair) has coefficient 0 at
    // any positive penalty: there is nothing for the moments to lose along it.
    const double* xy = path.projected_xy.data() + k * q;
    const bool holds_xy = std::any_of(xy, xy + q, [](double v) { return v != 0.0; });
    if (holds_xy && std::isfinite(d) && lambda > 0.0 && d <= carried_system_level(path.singular_level, lambda)) {
      set_error(ctx, "ridge moment eigen path does not carry the penalty");
      return kPenaltyNotCarried;
    }
    if (!std::isfinite(d) || std::fabs(d) <= t || std::fabs(d) <= path.singular_level) {
      set_error(ctx, "ridge moment eigen path solve is singular");
      return QMX_STATUS_NUMERICAL_FAILURE;
    }
    for (int64_t j = 0; j < q; ++j) c[k * q + j] = path.projected_xy[k * q + j] / d;
  }
  // beta = V c: each entry sums its terms over k ascending, as the eigenvalue loop adds them.
  std::vector<double> beta(element_count(p, q), 0.0);
  const double* V = path.eigenvectors.data();
  for (int64_t i = 0; i < p; ++i) {
    const double* vi = V + i * p;
    double* bi = beta.data() + i * q;
    for (int64_t k = 0; k < p; ++k) {
      const double* ck = c.data() + k * q;
      for (int64_t j = 0; j < q; ++j) bi[j] += ck[j] * vi[k];
    }
  }
  RidgeMomentFit next = affine_fit_from_scaled(beta, p, q, path.x_mean, path.x_scale, path.y_mean);
  if (path.frame.x_centre.size() == static_cast<size_t>(p) && path.frame.y_centre.size() == static_cast<size_t>(q)) {
    set_shifted_intercept(next, path.frame);
  }
  fit = std::move(next);
  return QMX_STATUS_OK;
}

double ridge_heldout_sse_from_moments(const MomentStats& held_out, const RidgeMomentFit& fit) {
  const int64_t p = fit.n_features;
  if (fit.n_targets != 0 && held_out.xtx.size() != element_count(p, p)) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  return ridge_heldout_sse_from_moments(held_out, held_out.xtx.data(), fit);
}

double ridge_heldout_sse_from_moments(const MomentStats& held_out, const double* xtx, const RidgeMomentFit& fit) {
  const int64_t p = fit.n_features;
  const int64_t q = fit.n_targets;
  if (q == 0) return 0.0;
  const MomentStats& h = held_out;
  if (p < 0 || q < 0 || h.p != p || h.q != q || h.x_sum.size() != element_count(p, 1) ||
      h.y_sum.size() != element_count(q, 1) || h.xty.size() != element_count(p, q) ||
      h.yty.size() != element_count(q, q) || fit.coefficients.size() != element_count(p, q) ||
      fit.intercept.size() != element_count(q, 1)) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  const double m = static_cast<double>(h.n);
  const double* b = fit.coefficients.data();
  // The intercept of the held-out rows about their reference rows: the fit's own where it was
  // made about the same rows, else its intercept with the rows' products added and the target
  // row taken off.
  const bool same_rows = fit.reference != nullptr && fit.shifted_intercept.size() == element_count(q, 1) &&
                         same_shift(fit.reference->x, h.x_shift) && same_shift(fit.reference->y, h.y_shift);
  const bool moved = !same_rows && (!h.x_shift.empty() || !h.y_shift.empty());
  if ((!shift_size_fits(h.x_shift, p) || !shift_size_fits(h.y_shift, q)) && !same_rows) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  double total = 0.0;
  double yy_max = 0.0;
  for (int64_t j = 0; j < q; ++j) yy_max = std::max(yy_max, h.yty[j * q + j] / m);
  for (int64_t j = 0; j < q; ++j) {
    double c = same_rows ? fit.shifted_intercept[j] : fit.intercept[j];
    if (moved) {
      double row = 0.0;
      for (int64_t i = 0; i < p; ++i) row += shift_at(h.x_shift, i) * b[i * q + j];
      c = (c + row) - shift_at(h.y_shift, j);
    }
    double xy = 0.0;  // sum_i B'(i, j) b(i, j)
    double sx = 0.0;  // sum_i Sx'[i] b(i, j)
    double xx = 0.0;  // sum_i sum_k A'(i, k) b(i, j) b(k, j)
    for (int64_t i = 0; i < p; ++i) {
      xy += h.xty[i * q + j] * b[i * q + j];
      sx += h.x_sum[i] * b[i * q + j];
    }
    for (int64_t i = 0; i < p; ++i) {
      const double* a = xtx + i * p;
      const double bi = b[i * q + j];
      for (int64_t k = 0; k < p; ++k) xx += a[k] * bi * b[k * q + j];
    }
    total += m * (c * c) + h.yty[j * q + j] - 2.0 * c * h.y_sum[j] - 2.0 * xy + 2.0 * c * sx + xx;
  }
  // Rounding of the expanded sum is relative to the held-out y'y.
  if (total > -numerics::data_unit_of(std::sqrt(yy_max)).of(1e-9, 2) && total < 0.0) return 0.0;
  return total;
}

qmx_status_t solve_square_qr(const std::vector<double>& A, uint64_t n, const std::vector<double>& B, uint64_t m,
                             std::vector<double>& X, double singular_level) {
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  const auto order = static_cast<int64_t>(n);
  const auto columns = static_cast<int64_t>(m);
  if (n > kMax || m > kMax || A.size() != element_count(order, order) || B.size() != element_count(order, columns)) {
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  SquareQr qr;
  if (const qmx_status_t s = factor_square_qr(A, n, qr, singular_level); s != QMX_STATUS_OK) return s;
  return solve_factored(qr, B, m, X);
}

qmx_status_t factor_square_qr(const std::vector<double>& A, uint64_t n, SquareQr& qr, double singular_level) {
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  const auto order = static_cast<int64_t>(n);
  if (n > kMax || A.size() != element_count(order, order)) return QMX_STATUS_INVALID_ARGUMENT;
  qr.n = order;
  qr.factor = A;
  qr.tau.assign(n, 0.0);
  // An empty system has no storage: the factorisation answers 2 for it.
  if (const qmx_status_t s = qmx_householder_qr(n == 0 ? nullptr : qr.factor.data(), order, order, qr.tau.data());
      s != QMX_STATUS_OK) {
    return s;
  }
  if (singular_level > 0.0 && n > 0 && smallest_singular_value_bound(qr.factor.data(), order) <= singular_level) {
    return QMX_STATUS_NUMERICAL_FAILURE;
  }
  return QMX_STATUS_OK;
}

qmx_status_t solve_factored(const SquareQr& qr, const std::vector<double>& B, uint64_t m, std::vector<double>& X) {
  const int64_t order = qr.n;
  const auto n = static_cast<uint64_t>(order);
  const auto columns = static_cast<int64_t>(m);
  if (B.size() != element_count(order, columns)) return QMX_STATUS_INVALID_ARGUMENT;
  X.assign(element_count(order, columns), 0.0);
  std::vector<double> column(n);
  for (uint64_t k = 0; k < m; ++k) {
    for (uint64_t i = 0; i < n; ++i) column[i] = B[i * m + k];
    if (const qmx_status_t s = qmx_apply_qt(qr.factor.data(), order, order, qr.tau.data(), column.data());
        s != QMX_STATUS_OK) {
      return s;
    }
    if (const qmx_status_t s = qmx_back_solve_R(qr.factor.data(), order, order, column.data(), column.data());
        s != QMX_STATUS_OK) {
      return s;
    }
    for (uint64_t i = 0; i < n; ++i) X[i * m + k] = column[i];
  }
  return QMX_STATUS_OK;
}

}  // namespace qmx::core
