#include "models/extended/cppls.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <utility>
#include <vector>

#include "models/extended/frame.hpp"
#include "models/extended/latent_regression.hpp"
#include "models/extended/rounding_level.hpp"
#include "models/gram_pair.hpp"
#include "models/model.hpp"
#include "models/past_ties.hpp"
#include "models/pls_kernels.hpp"
#include "numerics/data_unit.hpp"
#include "numerics/rounding_bounds.hpp"

namespace qmx::core {

namespace {

constexpr double kVanished = 1e-12;

void clear_cppls(CpplsResult& out) {
  out.n_features = 0;
  out.n_targets = 0;
  out.n_components = 0;
  out.gamma = 0.5;
  out.coefficients.clear();
  out.x_mean.clear();
  out.y_mean.clear();
}

// column_root_mean_squares with each column's squares summed in the column's own unit, so
// that none leaves the normal range: the same values wherever the plain squares stay in it,
// and a column times 2^k gives exactly 2^k times its value.
std::vector<double> root_mean_squares_in_unit(const std::vector<double>& M, uint64_t rows, uint64_t cols) {
  std::vector<double> top(cols, 0.0), s(cols, 0.0), down_a(cols), down_b(cols);
  for (uint64_t i = 0; i < rows; ++i) {
    const double* row = M.data() + i * cols;
    for (uint64_t j = 0; j < cols; ++j) top[j] = std::max(top[j], std::fabs(row[j]));
  }
  std::vector<numerics::DataUnit> unit(cols);
  for (uint64_t j = 0; j < cols; ++j) {
    unit[j] = numerics::data_unit_of(top[j]);
    down_a[j] = std::ldexp(1.0, -unit[j].exponent / 2);
    down_b[j] = std::ldexp(1.0, -unit[j].exponent + unit[j].exponent / 2);
  }
  for (uint64_t i = 0; i < rows; ++i) {
    const double* row = M.data() + i * cols;
    for (uint64_t j = 0; j < cols; ++j) {
      const double v = row[j] * down_a[j] * down_b[j];
      s[j] += v * v;
    }
  }
  for (uint64_t j = 0; j < cols; ++j) s[j] = unit[j].of(std::sqrt(s[j] / static_cast<double>(rows)));
  return s;
}

// A column is scaled, and its coefficient row scaled back, only when it is not zero (a column
// constant once centred was made zero by the frame) and its factor differs from 1 by at
// least 1e-12. The kernel's tests are taken against the sizes of the centred columns
// (x_sizes), each divided by its factor.
//
// d.X and x_sizes come divided by X's unit x_in, while the factors are those of the data's
// own root mean squares. The kernel runs on the scaled columns in their unit, and the
// coefficients are left for the units the fit works in (those of d.X and d.Y), each factor
// taken off as its mantissa and its power of two, so that no step on the way leaves the
// normal range where the result does not. 7 where a column to be scaled has a root mean
// square outside the normal range in the data's units (its factor keeps too few digits), and
// the kernel's refusals.
qmx_status_t fit_column_scaled(Context& ctx, const FrameData& d, const std::vector<double>& x_sizes, double y_size,
                               double gamma, numerics::DataUnit x_in, uint64_t A, std::vector<double>& B) {
  const uint64_t n = d.n, p = d.p, q = d.q;
  const std::vector<double> s = root_mean_squares_in_unit(d.X, n, p);
  std::vector<double> f(p, 1.0), scaled_norms(x_sizes);
  std::vector<bool> scaled(p, false);
  for (uint64_t j = 0; j < p; ++j) {
    const double s_j = x_in.of(s[j]);
    f[j] = std::pow(s_j, gamma);
    scaled[j] = s[j] > 0.0 && std::fabs(f[j] - 1.0) >= kVanished;
    if (scaled[j] && !(s_j >= DBL_MIN && s_j <= DBL_MAX)) {
      ctx.set_error("CPPLS column root mean squares leave the range of normal doubles in the units of X");
      return QMX_STATUS_NUMERICAL_FAILURE;
    }
    if (scaled[j]) scaled_norms[j] /= f[j];
  }
  std::vector<double> Xs = d.X;
  for (uint64_t i = 0; i < n; ++i) {
    for (uint64_t j = 0; j < p; ++j) {
      if (scaled[j]) Xs[i * p + j] /= f[j];
    }
  }
  const numerics::DataUnit xs_in = numerics::data_unit(Xs.data(), Xs.size());
  numerics::to_unit(Xs, xs_in);
  numerics::to_unit(scaled_norms, xs_in);
  const KernelSizes sizes{numerics::norm_in_unit(scaled_norms.data(), p), y_size, 0, scaled_norms.data()};
  if (const qmx_status_t st = simple_simpls(ctx, Xs, d.Y, n, p, q, A, B, nullptr, &sizes); st != QMX_STATUS_OK) {
    return st;
  }
  for (uint64_t j = 0; j < p; ++j) {
    int f_exponent = 0;
    const double f_mantissa = scaled[j] ? std::frexp(f[j], &f_exponent) : 1.0;
    for (uint64_t k = 0; k < q; ++k) {
      double& b = B[j * q + k];
      if (scaled[j]) b /= f_mantissa;
      b = std::ldexp(b, -xs_in.exponent - f_exponent);
    }
  }
  return QMX_STATUS_OK;
}

double norm(const std::vector<double>& v) {
  return std::sqrt(pls::dot(v.data(), v.data(), static_cast<int64_t>(v.size())));
}

// PLS2 with X deflation (Yc is never deflated: the scores are orthogonal, so Xd^T Yc equals
// Xd^T of the deflated Y). Components not extracted (C of exact zeros) keep zero columns in W,
// P and Q. Whether
// a weight vector or a score vanished is judged column by column against the sizes of the
// centred columns (x_sizes) and Y: deflation leaves no column of Xd larger than it was, so
// row j of C = Xd^T Yc rounds by column j's size and Y's, and Xd w by sum_j |X_j| |w_j|.
//
// The scores keep their orthogonality only to the rounding of each score: once the data
// are spent, scores of rounding size lean on the earlier ones by as much as they are small.
// Xd then keeps a part along the earlier scores, t_b . Xd_j = -sum over later c of
// p_cj (t_c . t_b), and C = Xd^T Yc picks that up through the large parts of Yc along them:
// C carries -sum_c p_c (t_c^T (Yc - Yd_c)) beyond its rounding, Yd_c the targets deflated by
// the scores before c. Its columns' bound, `leaning`, is summed as the components are formed
// from Yd, deflated on the side. Where C is within its rounding and that bound together, it
// cannot tell the data's end from what the scores carried: C is taken again from Xd^T Yd,
// which carries neither (exactly equal in exact arithmetic), judged by its rounding alone (the
// product of two residuals, as NIPALS's), and used from then on; so it is too where the
// leaning reaches beyond semi-orthogonality beside C, which would otherwise cost its direction
// digits. A count the data cannot carry, and a score within its rounding while C is beyond its
// own, are the arithmetic's failure: 7 naming the component.
qmx_status_t fit_weight_vectors(Context& ctx, FrameData& d, const std::vector<double>& x_sizes,
                                const KernelSizes& sizes, uint64_t A, std::vector<double>& B) {
  const uint64_t n = d.n, p = d.p, q = d.q;
  B.assign(p * q, 0.0);
  if (A == 0 || n == 0 || p == 0 || q == 0) return QMX_STATUS_OK;
  std::vector<double>& Xd = d.X;
  const int64_t ni = static_cast<int64_t>(n), pi = static_cast<int64_t>(p), qi = static_cast<int64_t>(q);
  // Yc^T, so that X^T Yc streams the rows of X once for every target; Yd^T beside it.
  std::vector<double> Yt(q * n);
  for (uint64_t r = 0; r < n; ++r) {
    for (uint64_t k = 0; k < q; ++k) Yt[k * n + r] = d.Y[r * q + k];
  }
  std::vector<double> Ydt = Yt, leaning(p, 0.0), yd_t(q);
  double leaning_norm = 0.0;
  bool from_deflated = false;
  std::vector<double> W(p * A, 0.0), P(p * A, 0.0), Q(q * A, 0.0);
  std::vector<double> Ct(q * p), C(q > 1 ? p * q : 0), w(p), t(n), xtt(p), p_a(p);
  CrossRounding c_rounding;
  c_rounding.row.resize(p);
  DirectionScratch scratch;
  // Several targets: C goes to the direction search divided by the product of X's and Y's
  // units (a power of two, which leaves the direction exactly as it is), and so do the
  // roundings it is judged against.
  const numerics::DataUnit ux = numerics::data_unit(Xd.data(), Xd.size());
  const numerics::DataUnit uxy = ux.times(numerics::data_unit(d.Y.data(), d.Y.size()));
  const double per_c_unit = q > 1 ? numerics::DataUnit{-uxy.exponent}.value() : 1.0;
  // The weight direction of Ct into w (not yet of unit length for one target): kNone when C
  // is within c_rounding, kTie where its two leading singular values are tied within it (or
  // the choice within them that a run past a tie takes).
  uint64_t component = 0;
  const auto direction = [&]() {
    if (q == 1) {
      w.assign(Ct.begin(), Ct.end());
      return cross_within_rounding(w, p, 1, c_rounding) ? CrossDirection::kNone : CrossDirection::kFound;
    }
    for (uint64_t j = 0; j < p; ++j) {
      for (uint64_t k = 0; k < q; ++k) C[j * q + k] = Ct[k * p + j] * per_c_unit;
    }
    return dominant_cross_direction(C, p, q, w, scratch, c_rounding, 0.0, &ctx, static_cast<int64_t>(component));
  };
  // c_rounding for component a's C. From Yc: X's columns' sizes times Y's, with what the scores'
  // leaning carries. From the deflated targets: the product of two residuals, which rounds as
  // each one's size times the other's norm (as NIPALS's cross-covariance does): column j of Xd
  // carries the rounding of X's column j, Yd that of Y.
  std::vector<double> xd_columns(p);
  const auto set_rounding = [&](int64_t roundings, bool with_leaning) {
    if (with_leaning) {
      for (uint64_t j = 0; j < p; ++j) {
        c_rounding.row[j] = (rounding_level_capped(x_sizes[j] * sizes.y, roundings) + leaning[j]) * per_c_unit;
      }
      c_rounding.total = (rounding_level_capped(sizes.x * sizes.y, roundings) + leaning_norm) * per_c_unit;
      return;
    }
    std::fill(xd_columns.begin(), xd_columns.end(), 0.0);
    pls::add_row_squares_of(xd_columns.data(), Xd.data(), ni, pi);
    double xd = 0.0;
    for (uint64_t j = 0; j < p; ++j) {
      xd += xd_columns[j];
      xd_columns[j] = std::sqrt(xd_columns[j]);
    }
    xd = std::sqrt(xd);
    const double yd = std::sqrt(pls::dot(Ydt.data(), Ydt.data(), static_cast<int64_t>(n * q)));
    for (uint64_t j = 0; j < p; ++j) {
      c_rounding.row[j] =
          rounding_level_capped(std::min(x_sizes[j] * yd + xd_columns[j] * sizes.y, x_sizes[j] * sizes.y), roundings) *
          per_c_unit;
    }
    c_rounding.total = rounding_level_capped(std::min(sizes.x * yd + xd * sizes.y, sizes.x * sizes.y), roundings) *
                       per_c_unit;
  };
  // Where a component ends short of the count asked for: C of exact zeros (the targets have
  // nothing left at all, as Y = 0 gives) ends the fit with the components found; anything else
  // is a component the arithmetic cannot carry, refused naming it.
  const auto spent = [&]() { return std::all_of(Ct.begin(), Ct.end(), [](double v) { return v == 0.0; }); };
  const auto weights_vanished = [&](uint64_t a) {
    set_errorf(&ctx, "CPPLS X weights vanished at component %llu", static_cast<unsigned long long>(a));
    return QMX_STATUS_NUMERICAL_FAILURE;
  };

  for (uint64_t a = 0; a < A; ++a) {
    component = a;
    // X^T Y and X w of the deflated X: the sums that formed them and 4 roundings per
    // deflation before them.
    const int64_t roundings = static_cast<int64_t>(n + p + q + 4 * a);
    set_rounding(roundings, !from_deflated);
    // Deflation by the previous component fused with C^T = (Xd^T Yc)^T of the deflated rows.
    pls::deflate_then_xt_matrix(Xd.data(), ni, pi, a > 0 ? t.data() : nullptr, a > 0 ? p_a.data() : nullptr,
                                from_deflated ? Ydt.data() : Yt.data(), qi, Ct.data());
    if (from_deflated) set_rounding(roundings, false);
    // What C from Yc carries (the rounding of X's sizes times Y's, and the leaning) takes digits
    // from its direction as well as from its test: beyond semi-orthogonality beside C itself, C
    // is taken from the deflated targets from here on, and carries what the two residuals do.
    if (!from_deflated && c_rounding.total > pls::kSemiOrthogonal * norm(Ct) * per_c_unit) {
      from_deflated = true;
      pls::deflate_then_xt_matrix(Xd.data(), ni, pi, nullptr, nullptr, Ydt.data(), qi, Ct.data());
      set_rounding(roundings, false);
    }
    CrossDirection found = direction();
    if (found == CrossDirection::kNone) {
      if (spent()) break;
      if (from_deflated) return weights_vanished(a);
      from_deflated = true;
      pls::deflate_then_xt_matrix(Xd.data(), ni, pi, nullptr, nullptr, Ydt.data(), qi, Ct.data());
      set_rounding(roundings, false);
      found = direction();
      if (found == CrossDirection::kNone) {
        if (spent()) break;
        return weights_vanished(a);
      }
    }
    if (found == CrossDirection::kTie) {
      return tie_failure(&ctx, "CPPLS singular-vector iteration failed to converge at component %llu",
                         static_cast<int64_t>(a));
    }
    const double w_norm = norm(w);
    // The power iteration leaves a unit vector, whose norm is tested on its own scale.
    if (q == 1 ? w_norm == 0.0 : w_norm < kVanished) return weights_vanished(a);
    for (double& x : w) x /= w_norm;

    pls::x_times_then_xt(Xd.data(), ni, pi, w.data(), t.data(), xtt.data());
    const double tt = pls::dot(t.data(), t.data(), ni);
    double xw = 0.0;
    for (uint64_t j = 0; j < p; ++j) xw += x_sizes[j] * std::fabs(w[j]);
    if (vanished_at_rounding(std::sqrt(tt), xw, roundings)) {
      set_errorf(&ctx, "CPPLS X score vanished at component %llu", static_cast<unsigned long long>(a));
      return QMX_STATUS_NUMERICAL_FAILURE;
    }
    for (uint64_t j = 0; j < p; ++j) {
      p_a[j] = xtt[j] / tt;
      W[j * A + a] = w[j];
      P[j * A + a] = p_a[j];
    }
    // With the targets deflated by this score, what its lean on the earlier ones adds to C:
    // p_a times t^T (Yc - Yd).
    double lean = 0.0;
    for (uint64_t k = 0; k < q; ++k) {
      const double yc_t = pls::dot(Yt.data() + k * n, t.data(), ni);
      yd_t[k] = pls::dot(Ydt.data() + k * n, t.data(), ni);
      // Once C comes from the deflated targets, so do the loadings: Yc^T t carries the score's
      // lean on the earlier ones through Yc's large parts along them, as C did.
      Q[k * A + a] = (from_deflated ? yd_t[k] : yc_t) / tt;
      const double off = yc_t - yd_t[k];
      lean += off * off;
    }
    lean = std::sqrt(lean);
    if (lean > 0.0) {
      double squares = 0.0;
      for (uint64_t j = 0; j < p; ++j) {
        leaning[j] += std::fabs(p_a[j]) * lean;
        squares += leaning[j] * leaning[j];
      }
      leaning_norm = std::sqrt(squares);
    }
    for (uint64_t k = 0; k < q; ++k) {
      double* yd = Ydt.data() + k * n;
      const double c = yd_t[k] / tt;
      for (uint64_t r = 0; r < n; ++r) yd[r] -= t[r] * c;
    }
  }

  // B = W (P^T W)^-1 Q^T over the full A x A size; columns of components never extracted
  // are skipped by the inverse and meet zero weights.
  std::vector<double> M, H;
  loading_weight_products(P, W, p, A, M);
  gauss_jordan_inverse(M, static_cast<int64_t>(A), kVanished, H, SmallPivot::kSkip);
  latent_coefficients(W, H, Q, nullptr, p, q, A, B);
  return QMX_STATUS_OK;
}

// fit_cppls in one run, taking the context's choice within a tied pair.
qmx_status_t cppls_run(Context& ctx, const Config& config, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                       double gamma, CpplsResult& out) {
  clear_cppls(out);
  if (!(gamma >= 0.0 && gamma <= 1.0)) {
    ctx.set_error("CPPLS gamma must be in [0, 1]");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  FrameData d;
  if (const qmx_status_t s = load_frame_data(ctx, X, Y, d); s != QMX_STATUS_OK) return s;
  // The fit works in the units of X and of Y: each divided by the power of two nearest its
  // largest magnitude, which is exact, so that no square or product of the fit leaves the
  // normal range at either end of the doubles and data times 2^k take the very same steps.
  const numerics::DataUnit x_in = numerics::data_unit(d.X.data(), d.X.size());
  const numerics::DataUnit y_in = numerics::data_unit(d.Y.data(), d.Y.size());
  numerics::to_unit(d.X, x_in);
  numerics::to_unit(d.Y, y_in);
  std::vector<double> x_sizes;
  const KernelSizes sizes = centre_frame_data(d, out.x_mean, out.y_mean, &x_sizes).sizes;
  uint64_t A = 0;
  if (const qmx_status_t st = frame_component_count(ctx, config.n_components, d.p, d.n, A); st != QMX_STATUS_OK) {
    return st;
  }
  // Every X column constant once centred (and so made zero) while Y holds something: the data
  // hold no component on either form, and the first asked for is refused as the model core
  // refuses it. (Y constant as well leaves nothing to explain: no component, the means.)
  if (A > 0 && sizes.x == 0.0 && sizes.y > 0.0) {
    clear_cppls(out);
    set_errorf(&ctx, "CPPLS X weights vanished at component %llu", 0ULL);
    return QMX_STATUS_NUMERICAL_FAILURE;
  }

  std::vector<double> B;
  if (config.solver == QMX_SOLVER_SIMPLS) {
    if (const qmx_status_t s = fit_column_scaled(ctx, d, x_sizes, sizes.y, gamma, x_in, A, B); s != QMX_STATUS_OK) {
      clear_cppls(out);
      return s;
    }
  } else {
    if (const qmx_status_t s = fit_weight_vectors(ctx, d, x_sizes, sizes, A, B); s != QMX_STATUS_OK) {
      clear_cppls(out);
      return s;
    }
  }
  // Back to the data's units: the means in theirs, the coefficients in Y's per X's. Beyond
  // the largest double, or with the largest below the normal range (where it keeps too few
  // digits for predictions in X's units), they have no answer.
  for (double& m : out.x_mean) m = x_in.of(m);
  for (double& m : out.y_mean) m = y_in.of(m);
  const numerics::DataUnit per_x{y_in.exponent - x_in.exponent};
  double largest = 0.0;
  for (const double b : B) largest = std::fabs(b) <= DBL_MAX ? std::max(largest, std::fabs(b)) : INFINITY;
  if (!(per_x.of(largest) <= DBL_MAX) || (largest > 0.0 && per_x.of(largest) < DBL_MIN)) {
    clear_cppls(out);
    ctx.set_error("CPPLS coefficients leave the range of normal doubles in the units of X and Y");
    return QMX_STATUS_NUMERICAL_FAILURE;
  }
  for (double& b : B) b = per_x.of(b);
  out.n_features = static_cast<int32_t>(d.p);
  out.n_targets = static_cast<int32_t>(d.q);
  out.n_components = static_cast<int32_t>(A);
  out.gamma = gamma;
  out.coefficients = std::move(B);
  ctx.clear_error();
  return QMX_STATUS_OK;
}

}  // namespace

qmx_status_t fit_cppls(Context& ctx, const Config& config, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                       double gamma, CpplsResult& out) {
  // Past a tied pair the fit is served where both choices within it give one answer.
  return fit_past_ties_by_coefficients(ctx, config.n_components, X.rows, X.cols, Y.cols, out,
                                       [&](CpplsResult& into) { return cppls_run(ctx, config, X, Y, gamma, into); });
}

}  // namespace qmx::core
