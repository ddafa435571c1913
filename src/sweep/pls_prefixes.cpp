#include "sweep/pls_prefixes.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/boundary.hpp"
#include "core/view.hpp"
#include "models/fits.hpp"
#include "numerics/data_unit.hpp"
#include "numerics/rounding_bounds.hpp"

namespace qmx::core {
namespace {

constexpr double kEps = 2.220446049250313e-16;  // 2^-52

// Rounding can leave a residual sum of squares a hair below zero. Whatever the size of the
// value, a residual at or below zero ends the extraction and gives y scale 1, so the
// constant decides nothing and stays as it is.
inline double clamp_tiny_negative(double r) { return (r > -1e-9 && r < 0.0) ? 0.0 : r; }

// A sample-standard-deviation scale: sqrt(v) when that is positive and finite, else 1.
inline double std_scale(double v) {
  if (v > 0.0) {
    const double root = std::sqrt(v);
    if (root > 0.0 && std::isfinite(root)) return root;
  }
  return 1.0;
}

// M = P^T W over the first `width` components of row-major W and P (p x A), each entry
// summed over features ascending. The leading Z x Z block is the Z-component M exactly.
std::vector<double> loadings_times_weights(const double* W, const double* P, int64_t p, int64_t A, int64_t width) {
  std::vector<double> M(static_cast<size_t>(width * width), 0.0);
  for (int64_t i = 0; i < p; ++i) {
    const double* Pi = P + i * A;
    const double* Wi = W + i * A;
    for (int64_t a = 0; a < width; ++a)
      for (int64_t b = 0; b < width; ++b) M[a * width + b] += Pi[a] * Wi[b];
  }
  return M;
}

// B (p x q) = W_Z (P_Z^T W_Z)^-1 Q_Z^T for row-major W (p x A) and Q (q x A), with M the
// leading block source of loadings_times_weights. The inverse comes from the QR solve
// against the identity; its status is returned on failure.
qmx_status_t prefix_coefficients(const double* W, const double* Q, const std::vector<double>& M, int64_t width,
                                 int64_t p, int64_t A, int64_t q, int64_t Z, std::vector<double>& B) {
  std::vector<double> Mz(static_cast<size_t>(Z * Z));
  std::vector<double> identity(static_cast<size_t>(Z * Z), 0.0);
  for (int64_t a = 0; a < Z; ++a) {
    for (int64_t b = 0; b < Z; ++b) Mz[a * Z + b] = M[a * width + b];
    identity[a * Z + a] = 1.0;
  }
  std::vector<double> Minv;
  if (const qmx_status_t s = solve_square_qr(Mz, static_cast<uint64_t>(Z), identity, static_cast<uint64_t>(Z), Minv);
      s != QMX_STATUS_OK) {
    return s;
  }
  std::vector<double> R(static_cast<size_t>(Z));
  B.assign(element_count(p, q), 0.0);
  for (int64_t i = 0; i < p; ++i) {
    const double* Wi = W + i * A;
    for (int64_t b = 0; b < Z; ++b) {
      double s = 0.0;
      for (int64_t a = 0; a < Z; ++a) s += Wi[a] * Minv[a * Z + b];
      R[b] = s;
    }
    for (int64_t j = 0; j < q; ++j) {
      double s = 0.0;
      for (int64_t b = 0; b < Z; ++b) s += R[b] * Q[j * A + b];
      B[i * q + j] = s;
    }
  }
  return QMX_STATUS_OK;
}

// The request checks of every extraction, in their documented order.
qmx_status_t check_pls1_request(Context* ctx, const MomentStats& stats, int K) {
  if (K < 1) {
    set_error(ctx, "PLS1 moment fit requires at least one component");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (stats.n <= 1 || stats.p <= 0 || stats.q != 1) {
    set_error(ctx, "PLS1 moment fit requires n>1, p>0 and q=1");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  return QMX_STATUS_OK;
}

// The extraction on a working matrix: S (p x p) holds the cross-products of the shifted X
// (cxx when X is centred, else the raw cross-products) and is overwritten;
// xtx_diagonal[k * stride] is the diagonal of the record's X'X (about its reference row);
// the other moments come from `stats`, whose p x p fields are not read. On a
// failure `components` holds the `extracted` components found before it (W, P and Q keep K
// columns): the loop runs the same arithmetic whatever K, so each is the component a run at
// a smaller count finds.
qmx_status_t extract_in_place(Context* ctx, const Config& config, const MomentStats& stats, double* S,
                              const double* xtx_diagonal, int64_t stride, int K, Pls1MomentComponents& components,
                              int& extracted, const ConstantColumns* constant_columns) {
  extracted = 0;
  if (const qmx_status_t s = check_pls1_request(ctx, stats, K); s != QMX_STATUS_OK) return s;
  const int64_t p = stats.p;
  const size_t p1 = static_cast<size_t>(p);
  const double n = static_cast<double>(stats.n);
  const double d = n - 1.0;
  const bool center_x = config.center_x != 0;
  const bool center_y = config.center_y != 0;

  // Shifts, the cross-products of the shifted data (S = X'X, s = X'y, r = y'y), then scales.
  // s and r come from the sums about the reference rows and the centres relative to them
  // (the frame), so that an offset costs them nothing.
  std::vector<double> xs = center_x ? stats.x_mean : std::vector<double>(p1, 0.0);
  const double ys = center_y ? stats.y_mean[0] : 0.0;
  MomentFrame frame = moment_frame(stats, center_x, center_y);
  std::vector<double> s(p1);
  const double sy = stats.y_sum[0];
  const double yc = frame.y_centre[0];
  cross_products_about(stats.xty.data(), stats.x_sum.data(), stats.y_sum.data(), p, 1, n, frame.x_centre.data(),
                       &yc, false, s.data());
  double r = stats.yty[0] - yc * 2.0 * sy + n * yc * yc;
  // The sizes the vanishing tests below weigh rounding against: of the sums S and r were
  // formed from (about the reference rows when centred, the raw ones when not).
  const double y_size_sq = center_y ? stats.yty[0] : r;
  std::vector<double> x_size_diag(p1);
  for (int64_t k = 0; k < p; ++k) x_size_diag[k] = center_x ? xtx_diagonal[k * stride] : S[k * p + k];
  r = clamp_tiny_negative(r);

  // A column constant once centred has an exactly zero centred row and column and cross-product
  // with y (so scale 1, weight 0 and loading 0 in every component); raw cross-products centre
  // nothing.
  ConstantColumns constant;
  if (center_x && constant_columns != nullptr) {
    constant = *constant_columns;
  } else if (center_x) {
    const MomentDiagonal raw{xtx_diagonal, stride, stats.n};
    constant = constant_centred_columns(stats.n, p, stats.x_sum.data(), raw, MomentDiagonal{S, p + 1, stats.n});
  }
  const auto is_constant = [&](int64_t k) { return !constant.empty() && constant[k] != 0; };
  if (!constant.empty()) {
    for (int64_t k = 0; k < p; ++k) {
      if (!is_constant(k)) continue;
      for (int64_t j = 0; j < p; ++j) S[k * p + j] = S[j * p + k] = 0.0;
      s[k] = 0.0;
    }
  }

  std::vector<double> xsc(p1, 1.0);
  if (config.scale_x != 0) {
    for (int64_t k = 0; k < p; ++k) xsc[k] = std_scale(S[k * p + k] / d);
  }
  const double ysc = config.scale_y != 0 ? std_scale(r / d) : 1.0;
  for (int64_t i = 0; i < p; ++i) {
    double* Si = S + i * p;
    for (int64_t j = 0; j < p; ++j) Si[j] = Si[j] / (xsc[j] * xsc[i]);
    s[i] = s[i] / (xsc[i] * ysc);
  }
  r = clamp_tiny_negative(r / (ysc * ysc));

  // The weight divisor's constant, in the units of the working X and y (the powers of two
  // nearest the largest column deviation and y's deviation): it enters the weights.
  double s_max = 0.0;
  for (int64_t k = 0; k < p; ++k) s_max = std::max(s_max, S[k * p + k] / d);
  const numerics::DataUnit ux = numerics::data_unit_of(std::sqrt(s_max));
  const numerics::DataUnit uy = numerics::data_unit_of(std::sqrt(std::max(r, 0.0) / d));
  const double nu_stabiliser = ux.of(uy.of(kEps, -1), 1);  // X'y / y'y

  // The vanishing tests decide as a fit on the rows would: a quantity vanished when its norm
  // is within the rounding of its operands' norms, a squared norm when it is within the
  // square of that. The sizes are those of the raw (uncentred) rows in working units, which
  // centring rounds relative to, and which a deflated quantity keeps: |X|_F^2 is the trace
  // of the raw X'X over the squared scales, |y|^2 the raw y'y over ysc^2. A column constant
  // once centred enters nothing: its exact zeros carry no rounding.
  // Rows made by an operator chain carry its rounding, relative to the rows the chain read
  // (stats.source_columns) rather than to their own size: each column's size takes that
  // column of them in quadrature, as it takes what centring rounded off it. A count past what
  // the chain's output holds then vanishes here as a count past the rank of the rows does.
  const bool sourced = stats.source_columns.size() == p1;
  const auto column_size_of = [&](int64_t k) {
    const double own = std::sqrt(std::max(x_size_diag[k], 0.0)) / xsc[k];
    return sourced ? numerics::norm_of_pair(own, stats.source_columns[k] / xsc[k]) : own;
  };
  double x_size_sq = 0.0;
  for (int64_t k = 0; k < p; ++k) {
    if (is_constant(k)) continue;
    if (sourced) {
      const double size = column_size_of(k);
      x_size_sq += size * size;
    } else {
      x_size_sq += x_size_diag[k] / (xsc[k] * xsc[k]);
    }
  }
  const double x_size = std::sqrt(x_size_sq);
  const double y_size = std::sqrt(std::max(y_size_sq, 0.0)) / ysc;
  const int64_t roundings = stats.n + p + 1;

  // NIPALS PLS1 with regression deflation, carried out on the cross-products in the form of
  // Dayal and MacGregor: S stays X'X and each weight w becomes the direction r with X r = the
  // deflated X w, r = w less its parts along the earlier directions (r -= (p_b' r) r_b); the
  // loadings are S r / tau. Deflating S itself loses a column that a component spends: the
  // rank-one update leaves that column's residual at eps of its square (a column 1e9 times the
  // rest keeps a residual of 1e-8 of its own size, larger than every other column), where r
  // carries the column only by what the earlier directions leave of it. The projections are
  // taken twice, which keeps the scores X r orthogonal to working precision as an explicit
  // deflation of X keeps them.
  const int64_t A = K;
  std::vector<double> W(element_count(p, A), 0.0);
  std::vector<double> P(element_count(p, A), 0.0);
  std::vector<double> R(element_count(p, A), 0.0);
  std::vector<double> Q(static_cast<size_t>(A), 0.0);
  std::vector<double> w(p1);
  std::vector<double> rw(p1);
  std::vector<double> v(p1);
  // Each column's size in working units (0 for a column constant once centred, whose exact
  // zeros carry no rounding): a score X r rounds as the sum over columns of |r_j| times them.
  std::vector<double> column_size(p1, 0.0);
  for (int64_t k = 0; k < p; ++k) {
    if (!is_constant(k)) column_size[k] = column_size_of(k);
  }
  // The components found so far, with the shifts and scales, into `components`.
  const auto keep = [&](int64_t found) {
    Pls1MomentComponents next;
    next.n_features = p;
    next.n_components = A;
    next.weights = std::move(W);
    next.loadings = std::move(P);
    next.y_loadings = std::move(Q);
    next.x_shift = std::move(xs);
    next.y_shift = ys;
    next.x_scale = std::move(xsc);
    next.y_scale = ysc;
    next.frame = std::move(frame);
    components = std::move(next);
    extracted = static_cast<int>(found);
  };
  const auto vanished = [&](int64_t found, const char* message) {
    set_error(ctx, message);
    keep(found);
    return QMX_STATUS_NUMERICAL_FAILURE;
  };
  for (int64_t c = 0; c < A; ++c) {
    const int64_t k_c = roundings + 4 * c;
    const double y_rounding = numerics::rounding_level(y_size, k_c);
    if (r <= y_rounding * y_rounding) return vanished(c, "PLS1 moment Y residual vanished");
    double norm_sq = 0.0;
    for (int64_t i = 0; i < p; ++i) {
      w[i] = s[i] / r;
      norm_sq += w[i] * w[i];
    }
    const double nu = std::sqrt(norm_sq);
    // |w| r is the norm of the deflated X'y.
    if (numerics::within_rounding(nu * r, x_size * y_size, k_c) || !std::isfinite(nu)) {
      return vanished(c, "PLS1 moment X weights vanished");
    }
    int64_t largest = 0;
    for (int64_t i = 0; i < p; ++i) {
      w[i] = w[i] / (nu + nu_stabiliser);
      if (std::fabs(w[i]) > std::fabs(w[largest])) largest = i;
    }
    // Sign convention: the first largest-magnitude weight is positive.
    if (w[largest] < 0.0) {
      for (double& wi : w) wi = -wi;
    }
    // r = w less its parts along the earlier directions, twice.
    std::copy(w.begin(), w.end(), rw.begin());
    for (int pass = 0; pass < 2 && c > 0; ++pass) {
      for (int64_t b = 0; b < c; ++b) {
        double pr = 0.0;
        for (int64_t i = 0; i < p; ++i) pr += P[i * A + b] * rw[i];
        for (int64_t i = 0; i < p; ++i) rw[i] -= pr * R[i * A + b];
      }
    }
    double tau = 0.0;
    for (int64_t i = 0; i < p; ++i) {
      const double* Si = S + i * p;
      double acc = 0.0;
      for (int64_t j = 0; j < p; ++j) acc += Si[j] * rw[j];
      v[i] = acc;
    }
    for (int64_t i = 0; i < p; ++i) tau += rw[i] * v[i];
    // tau = |X r|^2, against the square of the rounding of X r, column by column.
    double score_size = 0.0;
    for (int64_t i = 0; i < p; ++i) score_size += column_size[i] * std::fabs(rw[i]);
    const double t_rounding = numerics::rounding_level(score_size, k_c);
    if (tau <= t_rounding * t_rounding || !std::isfinite(tau)) return vanished(c, "PLS1 moment X score vanished");
    // Cross-products an operator transform formed from other sums carry its rounding relative
    // to the squares of what it read: tau within that is their rounding, whatever the rows
    // held (the earlier components' deflation leaves it there past the chain's rank).
    if (sourced && stats.source_in_sums) {
      double source_score = 0.0;
      for (int64_t i = 0; i < p; ++i) source_score += stats.source_columns[i] / xsc[i] * std::fabs(rw[i]);
      if (tau <= numerics::rounding_level(source_score * source_score, k_c)) {
        return vanished(c, "PLS1 moment X score vanished");
      }
    }
    double sw = 0.0;
    for (int64_t i = 0; i < p; ++i) sw += s[i] * w[i];
    const double qc = sw / tau;
    for (int64_t i = 0; i < p; ++i) {
      W[i * A + c] = w[i];
      R[i * A + c] = rw[i];
      P[i * A + c] = v[i] / tau;
    }
    Q[c] = qc;
    // Deflation of X'y and y'y: s -= tau qc pl, r -= tau qc^2.
    for (int64_t i = 0; i < p; ++i) s[i] -= tau * qc * P[i * A + c];
    r = clamp_tiny_negative(r - tau * qc * qc);
  }
  keep(A);
  return QMX_STATUS_OK;
}

// fits[Z - 1] for Z = 1 .. count (at most c.n_components), from the leading `count`
// components; on a failed inverse `fits` holds `count` entries, the first `made` formed.
qmx_status_t prefix_fits(Context* ctx, const Pls1MomentComponents& c, int64_t count, std::vector<RidgeMomentFit>& fits,
                         int64_t& made) {
  const int64_t p = c.n_features;
  const int64_t A = c.n_components;
  const std::vector<double> M = loadings_times_weights(c.weights.data(), c.loadings.data(), p, A, count);
  fits.assign(static_cast<size_t>(count), RidgeMomentFit{});
  made = 0;
  std::vector<double> b;
  for (int64_t Z = 1; Z <= count; ++Z) {
    if (const qmx_status_t s = prefix_coefficients(c.weights.data(), c.y_loadings.data(), M, count, p, A, 1, Z, b);
        s != QMX_STATUS_OK) {
      set_error(ctx, "PLS1 moment prefix failed to invert P.T @ W");
      return s;
    }
    // Into data units: b ysc / xsc.
    for (double& bi : b) bi = bi * c.y_scale;
    fits[Z - 1] = affine_fit_from_scaled(b, p, 1, c.x_shift, c.x_scale, std::vector<double>{c.y_shift});
    set_shifted_intercept(fits[Z - 1], c.frame);
    made = Z;
  }
  return QMX_STATUS_OK;
}

}  // namespace

qmx_status_t extract_pls1_moment_components(Context* ctx, const Config& config, const MomentStats& stats, int K,
                                            Pls1MomentComponents& components, const ConstantColumns* constant) {
  if (const qmx_status_t s = check_pls1_request(ctx, stats, K); s != QMX_STATUS_OK) return s;
  const int64_t p = stats.p;
  const size_t pp = element_count(p, p);
  const size_t p1 = static_cast<size_t>(p);
  if (stats.x_sum.size() != p1 || stats.y_sum.size() != 1 || stats.xtx.size() != pp || stats.xty.size() != p1 ||
      stats.yty.size() != 1 || stats.cxx.size() != pp || stats.cxy.size() != p1 || stats.cyy.size() != 1 ||
      stats.x_mean.size() != p1 || stats.y_mean.size() != 1 || !shift_size_fits(stats.x_shift, p) ||
      !shift_size_fits(stats.y_shift, 1)) {
    set_error(ctx, "PLS1 moment fit received inconsistent moment buffers");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  std::vector<double> S;
  if (config.center_x != 0) {
    S = stats.cxx;
  } else if (stats.x_shift.empty()) {
    S = stats.xtx;
  } else {
    // The raw cross-products, formed from the sums and the reference row.
    S.resize(pp);
    const std::vector<double> origin = shift_towards(stats.x_shift, {}, p);
    cross_products_about(stats.xtx.data(), stats.x_sum.data(), stats.x_sum.data(), p, p, static_cast<double>(stats.n),
                         origin.data(), origin.data(), true, S.data());
  }
  Pls1MomentComponents next;
  int extracted = 0;
  if (const qmx_status_t s =
          extract_in_place(ctx, config, stats, S.data(), stats.xtx.data(), p + 1, K, next, extracted, constant);
      s != QMX_STATUS_OK) {
    return s;
  }
  components = std::move(next);
  return QMX_STATUS_OK;
}

qmx_status_t fit_pls1_moment_prefixes(Context* ctx, const Config& config, const MomentStats& stats, int K,
                                      std::vector<RidgeMomentFit>& fits, const ConstantColumns* constant) {
  Pls1MomentComponents c;
  if (const qmx_status_t s = extract_pls1_moment_components(ctx, config, stats, K, c, constant); s != QMX_STATUS_OK) {
    return s;
  }
  int64_t made = 0;
  return prefix_fits(ctx, c, c.n_components, fits, made);
}

qmx_status_t fit_pls1_moment_prefixes_in_place(Context* ctx, const Config& config, const MomentStats& stats,
                                               double* S, const double* xtx_diagonal, int K,
                                               std::vector<RidgeMomentFit>& fits, const ConstantColumns* constant) {
  Pls1MomentComponents c;
  int extracted = 0;
  if (const qmx_status_t s = extract_in_place(ctx, config, stats, S, xtx_diagonal, 1, K, c, extracted, constant);
      s != QMX_STATUS_OK) {
    return s;
  }
  int64_t made = 0;
  return prefix_fits(ctx, c, c.n_components, fits, made);
}

void fit_reachable_pls1_prefixes(const Config& config, const MomentStats& stats, double* S,
                                 const double* xtx_diagonal, int K, std::vector<RidgeMomentFit>& fits,
                                 const ConstantColumns* constant, std::string* stop) {
  Context local;
  Pls1MomentComponents c;
  int extracted = 0;
  fits.clear();
  extract_in_place(&local, config, stats, S, xtx_diagonal, 1, K, c, extracted, constant);
  if (extracted > 0) {
    int64_t made = 0;
    prefix_fits(&local, c, extracted, fits, made);
    fits.resize(static_cast<size_t>(made));
  }
  if (stop != nullptr) *stop = fits.size() < static_cast<size_t>(K) ? local.error : "";
}

qmx_status_t fit_pls1_moment_prefixes_for_folds(Context* ctx, const Config& config,
                                                const std::vector<MomentStats>& fold_stats, int K,
                                                std::vector<std::vector<RidgeMomentFit>>& fold_fits,
                                                const std::vector<ConstantColumns>* constant) {
  if (fold_stats.empty()) {
    set_error(ctx, "PLS1 moment fold fit requires at least one fold");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (K <= 0) {
    set_error(ctx, "PLS1 moment fold fit requires at least one component");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  fold_fits.assign(fold_stats.size(), {});
  qmx_status_t first_status = QMX_STATUS_OK;
  Context first_failure;
  for (size_t f = 0; f < fold_stats.size(); ++f) {
    Context local;
    const qmx_status_t s = guarded(&local, "fitting PLS1 moment fold prefixes", Policy::kOperationWithText, [&] {
      return fit_pls1_moment_prefixes(&local, config, fold_stats[f], K, fold_fits[f],
                                      constant != nullptr ? &(*constant)[f] : nullptr);
    });
    if (s != QMX_STATUS_OK && first_status == QMX_STATUS_OK) {
      first_status = s;
      first_failure.set_error(local.error[0] != '\0' ? local.error : "PLS1 moment fold fit failed");
    }
  }
  if (first_status != QMX_STATUS_OK) set_error(ctx, first_failure.error);
  return first_status;
}

qmx_status_t recover_pls1_moment_prefixes_for_folds(Context* ctx, const Config& config,
                                                    const std::vector<MomentStats>& fold_stats,
                                                    const std::vector<int>& counts, int failed_K,
                                                    std::vector<std::vector<RidgeMomentFit>>& fold_fits, int& used_K,
                                                    const std::vector<ConstantColumns>* constant) {
  fold_fits.clear();
  used_K = 0;
  for (const int a : counts) {
    if (a >= failed_K) continue;
    const qmx_status_t s = fit_pls1_moment_prefixes_for_folds(ctx, config, fold_stats, a, fold_fits, constant);
    bool complete = s == QMX_STATUS_OK && fold_fits.size() == fold_stats.size();
    for (const auto& fits : fold_fits) complete = complete && fits.size() >= static_cast<size_t>(a);
    if (complete) {
      used_K = a;
      return QMX_STATUS_OK;
    }
    set_error(ctx, nullptr);
    fold_fits.clear();
  }
  return QMX_STATUS_OK;
}

int64_t components_above(const Model& model, const std::vector<double>& levels) {
  const int64_t A = model.n_components, p = model.n_features;
  if (A < 1 || model.x_scores.empty() || model.x_scores.size() % static_cast<size_t>(A) != 0 ||
      model.x_loadings.size() != element_count(p, A) || model.x_scale.size() != static_cast<size_t>(p) ||
      levels.size() != static_cast<size_t>(p)) {
    return A;
  }
  const auto n = static_cast<int64_t>(model.x_scores.size()) / A;
  for (int64_t a = 0; a < A; ++a) {
    double tt = 0.0;
    for (int64_t i = 0; i < n; ++i) tt += model.x_scores[i * A + a] * model.x_scores[i * A + a];
    const double t = std::sqrt(tt);
    bool above = false;
    for (int64_t j = 0; j < p && !above; ++j) {
      above = t * std::fabs(model.x_loadings[j * A + a] * model.x_scale[j]) > levels[j];
    }
    if (!above) return a;
  }
  return A;
}

qmx_status_t fit_pls_materialized(Context* ctx, const Config& config, const std::vector<double>& X,
                                  const std::vector<double>& Y, uint64_t n, uint64_t p, uint64_t q, int k,
                                  RidgeMomentFit& fit, const std::vector<double>* source_levels) {
  if (!train_matrices_match(X, Y, n, p, q)) {
    set_error(ctx, "sweep PLS fit received inconsistent train matrices");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  const auto rows = static_cast<int64_t>(n);
  const auto cols = static_cast<int64_t>(p);
  const auto targets = static_cast<int64_t>(q);
  Config c = config;
  c.algorithm = QMX_ALGO_PLS_REGRESSION;
  c.deflation = QMX_DEFLATION_REGRESSION;
  c.n_components = k;
  if (source_levels != nullptr) c.store_scores = 1;
  // fit_model reads its views only; the casts never lead to a write.
  const qmx_matrix_view_t Xv = rowmajor_f64_view(X.empty() ? nullptr : const_cast<double*>(X.data()), rows, cols);
  const qmx_matrix_view_t Yv = rowmajor_f64_view(Y.empty() ? nullptr : const_cast<double*>(Y.data()), rows, targets);
  ModelHolder model;
  if (const qmx_status_t s = fit_model(ctx, c, Xv, Yv, model); s != QMX_STATUS_OK) return s;
  const Model& m = *model;
  if (m.coefficients.size() != element_count(cols, targets) || m.x_mean.size() != p || m.x_scale.size() != p ||
      (!m.y_mean.empty() && m.y_mean.size() != q)) {
    set_error(ctx, "sweep PLS fit returned inconsistent coefficients");
    return QMX_STATUS_INTERNAL_ERROR;
  }
  if (source_levels != nullptr) {
    if (const int64_t held = components_above(m, *source_levels); held < k) {
      set_errorf(ctx, "sweep PLS component %lld takes no more of X than its chain's rounding",
                 static_cast<long long>(held));
      return QMX_STATUS_NUMERICAL_FAILURE;
    }
  }
  RidgeMomentFit next;
  next.n_features = m.n_features;
  next.n_targets = m.n_targets;
  next.coefficients = m.coefficients;
  next.x_mean = m.x_mean;
  next.x_scale = m.x_scale;
  // A model without target means predicts around zero.
  next.y_mean = m.y_mean.empty() ? std::vector<double>(q, 0.0) : m.y_mean;
  set_affine_intercept(next);
  fit = std::move(next);
  return QMX_STATUS_OK;
}

qmx_status_t copy_model_prefix_as_linear_fit(Context* ctx, const Model& model, int k, RidgeMomentFit& fit) {
  const int64_t A = model.n_components;
  const int64_t p = model.n_features;
  const int64_t q = model.n_targets;
  if (k < 1 || k > A) {
    set_error(ctx, "sweep PLS prefix component count is invalid");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  const size_t pa = element_count(p, A);
  if (model.x_weights.size() != pa || model.x_loadings.size() != pa || model.y_loadings.size() != element_count(q, A) ||
      model.x_mean.size() != element_count(p, 1) || model.x_scale.size() != element_count(p, 1) ||
      model.y_mean.size() != element_count(q, 1) || model.y_scale.size() != element_count(q, 1)) {
    set_error(ctx, "sweep PLS model is missing prefix arrays");
    return QMX_STATUS_INTERNAL_ERROR;
  }
  const std::vector<double> M = loadings_times_weights(model.x_weights.data(), model.x_loadings.data(), p, A, k);
  std::vector<double> B;
  if (const qmx_status_t s = prefix_coefficients(model.x_weights.data(), model.y_loadings.data(), M, k, p, A, q, k, B);
      s != QMX_STATUS_OK) {
    set_error(ctx, "sweep PLS prefix failed to invert P.T @ W");
    return s;
  }
  // Into data units as the model forms its own coefficients: (B y_scale) / x_scale.
  for (int64_t i = 0; i < p; ++i)
    for (int64_t j = 0; j < q; ++j) B[i * q + j] = B[i * q + j] * model.y_scale[j];
  fit = affine_fit_from_scaled(B, p, q, model.x_mean, model.x_scale, model.y_mean);
  return QMX_STATUS_OK;
}

}  // namespace qmx::core
