#include "models/extended/kernel_pls.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <utility>
#include <vector>

#include "models/extended/finite_copy.hpp"
#include "models/extended/frame.hpp"
#include "models/extended/rounding_level.hpp"
#include "models/fits.hpp"
#include "models/pls_kernels.hpp"
#include "numerics/centring.hpp"
#include "numerics/data_unit.hpp"
#include "numerics/rounding_bounds.hpp"

namespace qmx::core {

namespace {

constexpr int kPowerIterations = 500;
constexpr const char* kNotConverged = "kernel PLS power iteration failed to converge at component %llu";
constexpr const char* kScoreVanished = "kernel PLS score vanished at component %llu";

void clear_kernel_pls(KernelPlsResult& out) { out = KernelPlsResult{}; }

struct Kernel {
  KernelType type;
  double gamma;
  double coef0;
  int32_t degree;
};

// out (rA x rB) = k(A_i, B_j); with `same` A and B are one matrix and the symmetric form is
// used. Dot products and squared distances are summed over the columns in order.
void compute_gram(const Kernel& kernel, const double* A, int64_t rA, const double* B, int64_t rB, int64_t cols,
                  bool same, std::vector<double>& out) {
  out.assign(static_cast<size_t>(rA * rB), 0.0);
  std::vector<double> scratch(static_cast<size_t>(pls::gram_scratch_size(cols)));
  const bool rbf = kernel.type == KernelType::Rbf;
  const pls::RowPair pair = rbf ? pls::RowPair::kSquaredDistance : pls::RowPair::kDot;
  if (same) {
    if (rbf) {
      pls::distance_rows(A, rA, cols, scratch.data(), out.data());
    } else {
      pls::gram_rows(A, rA, cols, scratch.data(), out.data());
    }
  } else {
    pls::pair_rows(pair, A, rA, B, rB, cols, scratch.data(), out.data());
  }
  const double g = kernel.gamma, c0 = kernel.coef0, degree = static_cast<double>(kernel.degree);
  switch (kernel.type) {
    case KernelType::Linear:
      break;
    case KernelType::Rbf:
      for (double& s : out) s = std::exp(-g * s);
      break;
    case KernelType::Polynomial:
      for (double& d : out) d = std::pow(g * d + c0, degree);
      break;
    default:
      for (double& d : out) d = std::tanh(g * d + c0);
      break;
  }
}

// K[i][j] = ((K[i][j] - row_means[i]) - column_means[j]) + grand_mean over the m x n K: a
// Gram matrix centred in feature space by its means.
void centre_in_feature_space(std::vector<double>& K, int64_t m, int64_t n, const double* row_means,
                             const std::vector<double>& column_means, double grand_mean) {
  for (int64_t i = 0; i < m; ++i) {
    double* ki = K.data() + i * n;
    for (int64_t j = 0; j < n; ++j) ki[j] = ((ki[j] - row_means[i]) - column_means[j]) + grand_mean;
  }
}

// The linear kernel's products are taken of the training rows less their column means.
// Products of the raw rows carry |x|^2, the offset's square, and centring them in feature
// space subtracts numbers eps |x|^2 off from each other: rows 1e4 times their spread from
// zero would lose eight digits. The rows so moved are centred but for the rounding of the
// means (`residue`, their own column means), which the products' means take out: row i's is
// its product with `residue`, and the grand mean residue . residue.
struct CentredRows {
  std::vector<double> mean;     // p: column means of the training rows
  core::Scratch rows;           // n x p: the training rows less `mean`
  std::vector<double> residue;  // p: column means of `rows`
};

CentredRows centred_rows(const std::vector<double>& X, int64_t n, int64_t p) {
  CentredRows c;
  c.mean.resize(static_cast<size_t>(p));
  c.rows = numerics::centred_copy(X.data(), n, p, nullptr, c.mean.data());
  if (!c.rows) throw std::bad_alloc();
  c.residue.assign(static_cast<size_t>(p), 0.0);
  pls::add_rows_into(c.residue.data(), c.rows.get(), n, p);
  for (double& r : c.residue) r /= static_cast<double>(n);
  return c;
}

// Each of the m rows of the row-major M (p columns) times `v`.
std::vector<double> row_products(const double* M, int64_t m, int64_t p, const std::vector<double>& v) {
  std::vector<double> out(static_cast<size_t>(m));
  pls::x_times(M, m, p, v.data(), out.data());
  return out;
}

// A component the centred Gram matrix does not hold: 7 naming it, the record emptied.
qmx_status_t refuse_component(Context& ctx, KernelPlsResult& out, const char* message, int32_t h) {
  clear_kernel_pls(out);
  return component_failure(&ctx, QMX_STATUS_NUMERICAL_FAILURE, message, h);
}

double norm(const double* v, int64_t n) { return std::sqrt(pls::dot(v, v, n)); }

void scale(std::vector<double>& v, double by) {
  for (double& x : v) x /= by;
}

// The start vector u of a component from KY (n x q): its only column normalised, or for
// several targets its dominant left singular vector by at most 500 power steps from its
// largest column, to a squared change below 1e-26, then judged by its residual against KY
// (dominant_left_singular_direction): kept at the fixed point, else the pair of KY's small
// Gram matrix. KY has vanished when its norm is within the rounding level of `ky_size` (that
// of the Gram matrix and the Y the loop carries) after `roundings`: 7, which ends the
// component loop. 8 where KY's two leading singular values are tied within the rounding KY
// carries: the level of `tie_size` (the Gram matrix and Y as received), or `ky_rounding`
// (its products' and deflations') where larger. The singular direction is sought on KY in
// its own unit (a power of two, which leaves the direction as it is), `in_unit` holding the
// copy.
qmx_status_t start_vector(Context& ctx, const std::vector<double>& KY, int64_t n, int64_t q, int32_t component,
                          double ky_size, double tie_size, double ky_rounding, int64_t roundings,
                          std::vector<double>& u, std::vector<double>& in_unit, std::vector<double>& scratch) {
  if (q == 1) {
    u = KY;
    const double ss = pls::dot(u.data(), u.data(), n);
    if (vanished_at_rounding(std::sqrt(ss), ky_size, roundings)) return QMX_STATUS_NUMERICAL_FAILURE;
    scale(u, std::sqrt(ss));
    return QMX_STATUS_OK;
  }
  if (vanished_at_rounding(numerics::norm_in_unit(KY.data(), KY.size()), ky_size, roundings)) {
    return QMX_STATUS_NUMERICAL_FAILURE;
  }
  const numerics::DataUnit unit = numerics::data_unit(KY.data(), KY.size());
  const std::vector<double>* S = &KY;
  if (unit.exponent != 0) {
    const double per_unit = numerics::DataUnit{-unit.exponent}.value();
    in_unit.resize(KY.size());
    for (size_t e = 0; e < KY.size(); ++e) in_unit[e] = KY[e] * per_unit;
    S = &in_unit;
  }
  // The sign it settles on is immaterial: alpha takes u times c, and both flip together. In
  // KY's unit its largest column's norm is at least 1/2 and so are the norms of KY times the
  // unit vectors the steps take: its vanishing tests decide at any level below 1/8 as at eps,
  // and the rounding KY carries judges the pair (held at 1/8, where KY is so near its
  // rounding that its vanishing test all but holds: any pair is then all but a tie).
  const double rounding =
      numerics::DataUnit{-unit.exponent}.of(std::max(ky_rounding, rounding_level_capped(tie_size, roundings)));
  return dominant_left_singular_direction(&ctx, *S, n, q, kPowerIterations, 1e-13, component, u, scratch,
                                          Vanishing::at_level(std::clamp(rounding, kEpsilon, 0.125)));
}

// Every column of the n x q matrix M less its parts along the orthonormal basis V, taken out
// twice (classical Gram-Schmidt twice is enough). `column` and `c` are scratch.
void remove_span(const pls::Basis& V, std::vector<double>& M, int64_t n, int64_t q, std::vector<double>& column,
                 std::vector<double>& c) {
  c.resize(static_cast<size_t>(V.count));
  column.resize(static_cast<size_t>(n));
  for (int64_t l = 0; l < q; ++l) {
    for (int64_t i = 0; i < n; ++i) column[i] = M[i * q + l];
    for (int pass = 0; pass < 2; ++pass) {
      pls::basis_coefficients(V, column.data(), n, c.data());
      pls::subtract_basis(V, c.data(), column.data(), n);
    }
    for (int64_t i = 0; i < n; ++i) M[i * q + l] = column[i];
  }
}

// out (m x q) = y_mean + Kc alpha for m rows of centred kernel values against the training
// rows, each sum started from y_mean and run over the training rows in order.
void apply_alpha(const KernelPlsResult& model, const double* Kc, int64_t m, std::vector<double>& out) {
  const int64_t n = model.n_samples, q = model.n_targets;
  out.assign(static_cast<size_t>(m * q), 0.0);
  for (int64_t i = 0; i < m; ++i) {
    const double* ki = Kc + i * n;
    for (int64_t l = 0; l < q; ++l) {
      double acc = model.y_mean[l];
      for (int64_t j = 0; j < n; ++j) acc += ki[j] * model.alpha[j * q + l];
      out[i * q + l] = acc;
    }
  }
}

// The fit; with `fitted` also the in-sample predictions. A training row's kernel values
// against the training rows are the fit's Gram row (every pair sum taken in feature order,
// and x . y == y . x, (x - y)^2 == (y - x)^2), and its row mean is the fit's column mean, so
// the fit's centred Gram matrix is what prediction would rebuild for the training X.
qmx_status_t run_fit(Context& ctx, const Config& config, KernelType kernel_type, double gamma, double coef0,
                     int32_t degree, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y, KernelPlsResult& out,
                     std::vector<double>* fitted) {
  clear_kernel_pls(out);
  if (X.rows != Y.rows) {
    ctx.set_error("X and Y must share row count");
    return QMX_STATUS_SHAPE_MISMATCH;
  }
  if (config.n_components < 1) {
    ctx.set_error("n_components must be >= 1");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (degree < 1) {
    ctx.set_error("polynomial degree must be >= 1");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  std::vector<double> Xd, Yd;
  if (const qmx_status_t s = copy_finite_matrix(ctx, X, "X", FiniteCopyTypes::kF64, Xd); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s = copy_finite_matrix(ctx, Y, "Y", FiniteCopyTypes::kF64, Yd); s != QMX_STATUS_OK) return s;
  const int64_t n = X.rows, p = X.cols, q = Y.cols;
  if (n < 2 || p == 0 || q == 0) {
    ctx.set_error("kernel PLS requires at least 2 rows and 1 feature");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  // The Gram matrix centred in feature space has rank n - 1 at most, whatever the kernel.
  if (uint64_t A = 0; const qmx_status_t s = frame_component_count(ctx, config.n_components, static_cast<uint64_t>(n),
                                                                   static_cast<uint64_t>(n), A)) {
    return s;
  }
  if (gamma <= 0.0) gamma = 1.0 / static_cast<double>(p);
  // A NaN or infinite scale or offset turns every kernel value, and so alpha, into NaN.
  const bool reads_gamma = kernel_type != KernelType::Linear;
  const bool reads_coef0 = reads_gamma && kernel_type != KernelType::Rbf;
  if ((reads_gamma && !std::isfinite(gamma)) || (reads_coef0 && !std::isfinite(coef0))) {
    ctx.set_error("kernel gamma and coef0 must be finite");
    return QMX_STATUS_INVALID_ARGUMENT;
  }

  out.n_samples = n;
  out.n_features = static_cast<int32_t>(p);
  out.n_targets = static_cast<int32_t>(q);
  out.n_components = config.n_components;
  out.kernel_type = kernel_type;
  out.gamma = gamma;
  out.coef0 = coef0;
  out.degree = degree;
  out.x_train = std::move(Xd);
  const std::vector<double>& X_train = out.x_train;
  // Y as received, for the tie test of several targets' start vectors: a level at or above
  // the centred Y's, so that it may call a pair tied a little wider, never narrower.
  const double y_size = numerics::norm_in_unit(Yd.data(), Yd.size());
  out.y_mean.assign(static_cast<size_t>(q), 0.0);
  if (config.center_y != 0) {
    for (int64_t i = 0; i < n; ++i) {
      for (int64_t l = 0; l < q; ++l) out.y_mean[l] += Yd[i * q + l];
    }
    for (double& m : out.y_mean) m /= static_cast<double>(n);
    for (int64_t i = 0; i < n; ++i) {
      for (int64_t l = 0; l < q; ++l) Yd[i * q + l] -= out.y_mean[l];
    }
  }
  // Y as the loop carries it: KY is a product with the centred Y, so KY's rounding is that of
  // the centred columns and of what centring rounded off each (about eps |mean| a value), not
  // that of the raw Y, whose mean may be many times its spread. The mean's own rounding
  // shifts a column by a constant, which the centred Gram matrix takes out.
  double y_carried = numerics::norm_in_unit(Yd.data(), Yd.size());
  for (const double m : out.y_mean) y_carried = numerics::norm_of_pair(y_carried, numerics::centring_share(m, n));

  // The Gram matrix, centred in feature space. The Gram matrix before its centring is the
  // size of everything drawn from it.
  std::vector<double> K;
  const Kernel kernel{kernel_type, gamma, coef0, degree};
  double k_size = 0.0;
  if (kernel_type == KernelType::Linear) {
    const CentredRows c = centred_rows(X_train, n, p);
    compute_gram(kernel, c.rows.get(), n, c.rows.get(), n, p, true, K);
    k_size = numerics::norm_in_unit(K.data(), K.size());
    const std::vector<double> km = row_products(c.rows.get(), n, p, c.residue);
    centre_in_feature_space(K, n, n, km.data(), km, pls::dot(c.residue.data(), c.residue.data(), p));
    // The record keeps the raw products' means, x_i . mean and mean . mean.
    out.k_column_means = row_products(X_train.data(), n, p, c.mean);
    out.k_grand_mean = pls::dot(c.mean.data(), c.mean.data(), p);
  } else {
    compute_gram(kernel, X_train.data(), n, X_train.data(), n, p, true, K);
    k_size = numerics::norm_in_unit(K.data(), K.size());
    out.k_column_means.assign(static_cast<size_t>(n), 0.0);
    double total = 0.0;
    for (int64_t i = 0; i < n; ++i) {
      double s = 0.0;
      for (int64_t j = 0; j < n; ++j) {
        s += K[i * n + j];
        total += K[i * n + j];
      }
      out.k_column_means[i] = s / static_cast<double>(n);
    }
    out.k_grand_mean = total / (static_cast<double>(n) * static_cast<double>(n));
    const std::vector<double>& km = out.k_column_means;
    centre_in_feature_space(K, n, n, km.data(), km, out.k_grand_mean);
  }
  const std::vector<double>& Kc = K;

  // KY = Kc Y, each entry summed over the training rows in order.
  std::vector<double> KY(static_cast<size_t>(n * q), 0.0);
  for (int64_t i = 0; i < n; ++i) {
    double* kyi = KY.data() + i * q;
    for (int64_t j = 0; j < n; ++j) {
      const double kij = Kc[i * n + j];
      for (int64_t l = 0; l < q; ++l) kyi[l] += kij * Yd[j * q + l];
    }
  }
  out.alpha.assign(static_cast<size_t>(n * q), 0.0);

  // Direct kernel PLS: the centred Gram matrix stands in for the data, Y is never deflated
  // and KY loses its part along each new orthonormal direction z. KY is judged against the
  // sizes of the Gram matrix and the centred Y, Kc times a unit vector against the Gram
  // matrix's; the roundings count the Gram sums, the centring and product sums and 4 per
  // deflation.
  //
  // A component's coefficients c = Y^T t see the cross-product twice. With t = Kc u / |Kc u|
  // and Kc symmetric, Y^T Kc u = KY_0^T u, and u lies along KY_h, which is KY_0 less its
  // parts along the earlier orthonormal z, so KY_0^T u = KY_h^T u: c = KY_h^T u / |Kc u|,
  // for one target |KY_h| / |Kc u|. What rounding leaves in KY_h beyond such a deflation of
  // KY_0 (L: the product's sums, |Kc| |Y| entry by entry, and each deflation's, about
  // gamma |KY_h-1|) turns u by up to 2 L / |KY_h|, and through KY_0^T that moves Y^T t by up
  // to 2 |KY_0| L / |KY_h| / |Kc u|. So Y^T t is determined only where |KY_h|^2 is above
  // 2 |KY_0| L; below, it is the rounding of KY's direction against the whole of Y, and c is
  // taken as KY_h^T u / |Kc u|, the same coefficients in exact arithmetic, which that turn
  // moves only by L / |Kc u|.
  std::vector<double> u(n), t(n), z(n), c(q), g(q), ky_in_unit, scratch;
  std::vector<std::vector<double>> U, C;
  // The deflation directions z, one row of n each, and scratch for re-orthogonalising
  // against them.
  std::vector<double> Z, ky_column, basis_total, basis_coefficients;
  double ky_rounding = 0.0;
  {
    // gamma_{n+2} sum_j |Kc_ij| |Y_j| (|Y_j| the row's norm bounds every column's sum), by rows.
    std::vector<double> row_bound(static_cast<size_t>(n), 0.0), y_rows(static_cast<size_t>(n), 0.0);
    for (int64_t j = 0; j < n; ++j) y_rows[j] = numerics::norm_in_unit(Yd.data() + j * q, static_cast<size_t>(q));
    const double y_unit = numerics::data_unit(y_rows.data(), y_rows.size()).value();
    for (int64_t i = 0; i < n; ++i) {
      double s = 0.0;
      for (int64_t j = 0; j < n; ++j) s += std::fabs(Kc[i * n + j]) * (y_rows[j] / y_unit);
      row_bound[i] = s;
    }
    ky_rounding = rounding_level_capped(numerics::norm_in_unit(row_bound.data(), row_bound.size()) * y_unit, n + 2) *
                  numerics::kBoundSlack;
  }
  const double ky_initial = numerics::norm_in_unit(KY.data(), KY.size());
  // |Kc|_F bounds |Kc v| for a unit v, and so does |K|_F (centring projects K from both
  // sides); the first is taken only where the second does not settle a test.
  double kc_norm = -1.0;
  // No start vector past the first component: KY vanished (7), or its two leading singular
  // values are tied within what it carries and the data hold no direction for it (8).
  const auto start_failure = [&](qmx_status_t s, int32_t h) {
    if (s != QMX_STATUS_CONVERGENCE_FAILED) {
      return refuse_component(ctx, out, "kernel PLS cross-product vanished at component %llu", h);
    }
    clear_kernel_pls(out);
    ctx.set_errorf(kNotConverged, static_cast<unsigned long long>(h));
    return s;
  };
  // The loop may end at its first component for want of Y or of the Gram matrix. Where Y
  // holds something (a column not constant once centred) and the centred Gram matrix is
  // within the rounding its scores are judged against, so that no score Kc u stands above it
  // (a constant X, a kernel whose values all round to one number), the data hold no
  // component: the count asked for is refused. Otherwise Y holds nothing the kernel
  // explains: no component, every prediction the mean.
  const auto data_hold_no_component = [&](int64_t roundings) {
    if (!vanished_at_rounding(numerics::norm_in_unit(Kc.data(), Kc.size()), k_size, roundings)) return false;
    std::vector<double> column(static_cast<size_t>(n));
    for (int64_t l = 0; l < q; ++l) {
      for (int64_t i = 0; i < n; ++i) column[i] = Yd[i * q + l];
      if (!numerics::constant_once_centred(numerics::norm_in_unit(column.data(), column.size()), out.y_mean[l], n)) {
        return true;
      }
    }
    return false;
  };
  for (int32_t h = 0; h < config.n_components; ++h) {
    const int64_t roundings = p + 2 * n + q + 4 * static_cast<int64_t>(h);
    double ky_norm = numerics::norm_in_unit(KY.data(), KY.size());
    if (const qmx_status_t s = start_vector(ctx, KY, n, q, h, k_size * y_carried, k_size * y_size, ky_rounding,
                                            roundings, u, ky_in_unit, scratch);
        s != QMX_STATUS_OK) {
      if (s != QMX_STATUS_CONVERGENCE_FAILED && h == 0) {
        if (data_hold_no_component(roundings)) return refuse_component(ctx, out, kScoreVanished, 0);
        break;
      }
      return start_failure(s, h);
    }
    pls::x_times(Kc.data(), n, n, u.data(), t.data());
    double t_norm = norm(t.data(), n);
    // KY_h is KY_0 less its parts along every earlier z; one deflation a component leaves each
    // earlier one's rounding behind, eps |KY_b| along z_b, which grows against KY_h as KY
    // shrinks. Kc magnifies what u holds along the z (its leading directions) against
    // |Kc u|, the deeper the more: where that part may move t by more than semi-orthogonality
    // allows, KY is taken out of the z's span twice and the component started afresh.
    if (h > 0) {
      const pls::Basis earlier{Z.data(), h, n, 1};
      basis_coefficients.resize(static_cast<size_t>(h));
      pls::basis_coefficients(earlier, u.data(), n, basis_coefficients.data());
      double stray = 0.0;
      for (const double cb : basis_coefficients) stray += std::fabs(cb);
      const double allowed = pls::kSemiOrthogonal * t_norm;
      const bool may_move_t = stray * k_size > allowed;
      if (may_move_t && kc_norm < 0.0) kc_norm = numerics::norm_in_unit(Kc.data(), Kc.size());
      if (may_move_t && stray * kc_norm > allowed) {
        remove_span(earlier, KY, n, q, ky_column, basis_coefficients);
        if (const qmx_status_t s = start_vector(ctx, KY, n, q, h, k_size * y_carried, k_size * y_size,
                                                ky_rounding, roundings, u, ky_in_unit, scratch);
            s != QMX_STATUS_OK) {
          return start_failure(s, h);
        }
        pls::x_times(Kc.data(), n, n, u.data(), t.data());
        t_norm = norm(t.data(), n);
        ky_norm = numerics::norm_in_unit(KY.data(), KY.size());
      }
    }
    // |KY_h| above the root of 2 |KY_0| L, each factor's root taken alone so that no
    // product leaves the doubles.
    const bool y_determines_c = ky_norm > std::sqrt(2.0 * ky_initial) * std::sqrt(ky_rounding);
    if (vanished_at_rounding(t_norm, k_size, roundings)) {
      if (h == 0) {
        if (data_hold_no_component(roundings)) return refuse_component(ctx, out, kScoreVanished, 0);
        break;
      }
      return refuse_component(ctx, out, kScoreVanished, h);
    }
    scale(t, t_norm);
    scale(u, t_norm);
    if (y_determines_c) {
      pls::xt_times(Yd.data(), n, q, t.data(), c.data());
    } else {
      pls::xt_times(KY.data(), n, q, u.data(), c.data());
    }
    pls::x_times(Kc.data(), n, n, t.data(), z.data());
    const pls::Basis earlier{Z.data(), h, n, 1};
    for (int64_t b = 0; b < h; ++b) {
      const double* zb = Z.data() + b * n;
      const double proj = pls::dot(zb, z.data(), n);
      for (int64_t i = 0; i < n; ++i) z[i] -= proj * zb[i];
    }
    // Kc t lies mostly in the span of the earlier z once Kc's spectrum has been used up: one
    // sweep then leaves z off orthogonal, and KY's deflations by the z compose to a
    // projection only while they are orthogonal.
    basis_total.resize(static_cast<size_t>(h) + 1);
    basis_coefficients.resize(static_cast<size_t>(h) + 1);
    pls::reorthogonalise(earlier, z.data(), n, basis_total.data(), basis_coefficients.data());
    const double z_norm = norm(z.data(), n);
    if (vanished_at_rounding(z_norm, k_size, roundings)) {
      if (h == 0) {
        if (data_hold_no_component(roundings)) return refuse_component(ctx, out, kScoreVanished, 0);
        break;
      }
      return refuse_component(ctx, out, "kernel PLS deflation direction vanished at component %llu", h);
    }
    scale(z, z_norm);
    U.push_back(u);
    Z.insert(Z.end(), z.begin(), z.end());
    C.push_back(c);
    pls::xt_times(KY.data(), n, q, z.data(), g.data());
    pls::deflate(KY.data(), n, q, z.data(), g.data());
    // g = KY^T z and KY - z g^T round within gamma_{n+2} of |KY| each.
    ky_rounding += rounding_level_capped(2.0 * ky_norm, n + 4);
  }
  // alpha = U C^T over the components found.
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t l = 0; l < q; ++l) {
      double s = 0.0;
      for (size_t m = 0; m < U.size(); ++m) s += U[m][i] * C[m][l];
      out.alpha[i * q + l] = s;
    }
  }
  if (fitted != nullptr) apply_alpha(out, Kc.data(), n, *fitted);
  ctx.clear_error();
  return QMX_STATUS_OK;
}

}  // namespace

qmx_status_t fit_kernel_pls(Context& ctx, const Config& config, KernelType kernel_type, double gamma, double coef0,
                            int32_t degree, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                            KernelPlsResult& out) {
  return run_fit(ctx, config, kernel_type, gamma, coef0, degree, X, Y, out, nullptr);
}

qmx_status_t fit_predict_kernel_pls(Context& ctx, const Config& config, KernelType kernel_type, double gamma,
                                    double coef0, int32_t degree, const qmx_matrix_view_t& X,
                                    const qmx_matrix_view_t& Y, KernelPlsResult& out, std::vector<double>& fitted) {
  fitted.clear();
  return run_fit(ctx, config, kernel_type, gamma, coef0, degree, X, Y, out, &fitted);
}

qmx_status_t predict_kernel_pls(Context& ctx, const KernelPlsResult& model, const qmx_matrix_view_t& X,
                                std::vector<double>& out) {
  out.clear();
  if (model.x_train.empty()) {
    ctx.set_error("kernel PLS model is not fitted");
    return QMX_STATUS_NOT_FITTED;
  }
  if (X.cols != model.n_features) {
    ctx.set_error("X cols must match training n_features");
    return QMX_STATUS_SHAPE_MISMATCH;
  }
  std::vector<double> Xd;
  if (const qmx_status_t s = copy_finite_matrix(ctx, X, "X", FiniteCopyTypes::kF64, Xd); s != QMX_STATUS_OK) return s;
  const int64_t m = X.rows, n = model.n_samples, p = model.n_features;
  const Kernel kernel{model.kernel_type, model.gamma, model.coef0, model.degree};
  std::vector<double> Kx;
  if (model.kernel_type == KernelType::Linear) {
    // The fit's products of centred rows, formed again from the kept training rows: the
    // record's means are those of the raw products.
    const CentredRows c = centred_rows(model.x_train, n, p);
    pls::subtract_from_rows(Xd.data(), m, p, c.mean.data(), false);
    compute_gram(kernel, Xd.data(), m, c.rows.get(), n, p, false, Kx);
    const std::vector<double> r = row_products(Xd.data(), m, p, c.residue);
    centre_in_feature_space(Kx, m, n, r.data(), row_products(c.rows.get(), n, p, c.residue),
                            pls::dot(c.residue.data(), c.residue.data(), p));
  } else {
    compute_gram(kernel, Xd.data(), m, model.x_train.data(), n, p, false, Kx);
    std::vector<double> r(static_cast<size_t>(m));
    for (int64_t i = 0; i < m; ++i) {
      const double* ki = Kx.data() + i * n;
      double s = 0.0;
      for (int64_t j = 0; j < n; ++j) s += ki[j];
      r[i] = s / static_cast<double>(n);
    }
    centre_in_feature_space(Kx, m, n, r.data(), model.k_column_means, model.k_grand_mean);
  }
  apply_alpha(model, Kx.data(), m, out);
  ctx.clear_error();
  return QMX_STATUS_OK;
}

}  // namespace qmx::core
