// Robust PLS, two methods. Partial robust M-regression (Serneels et al.): median-centred
// data, rows weighted by Fair weights of their distance from the robust centre in score
// space and of their response residual, a one-response SIMPLS refitted on the weighted
// data until the response loadings settle (where that SIMPLS cannot carry a component of rows
// of small weight, the same fit by NIPALS deflating the weighted rows in extended precision).
// Or, as the legacy method, sample-weighted PLS refitted a fixed number of times with Huber
// weights of the residual sizes.
#include "models/extended/robust_pls.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <vector>

#include "core/ordering.hpp"
#include "models/extended/extended_pls.hpp"
#include "models/extended/rounding_level.hpp"
#include "models/model.hpp"
#include "models/pls_kernels.hpp"
#include "numerics/centring.hpp"
#include "numerics/data_unit.hpp"
#include "numerics/rounding_bounds.hpp"

namespace qmx::core {

namespace {

// The median of v, reordered in place: the middle value, or the mean of the two middle
// values for an even count; 0 when empty.
double median_in_place(std::vector<double>& v) {
  const size_t n = v.size();
  if (n == 0) return 0.0;
  const auto upper = v.begin() + static_cast<int64_t>(n / 2);
  std::nth_element(v.begin(), upper, v.end(), less_nan_last);
  if (n % 2 == 1) return *upper;
  const double lower = *std::max_element(v.begin(), upper, less_nan_last);
  return (lower + *upper) / 2.0;
}

}  // namespace

namespace robust {

double r_median(std::vector<double> v) { return median_in_place(v); }

HuberScale huber_scale(std::vector<double> sizes, numerics::DataUnit unit) {
  HuberScale h;
  h.s = unit.of(1.4826);
  if (sizes.empty()) return h;
  // The upper middle value for an even count, without averaging.
  const auto at = sizes.begin() + static_cast<int64_t>(sizes.size() / 2);
  std::nth_element(sizes.begin(), at, sizes.end(), less_nan_last);
  h.m = *at;
  h.s = h.m >= unit.of(1e-12) ? 1.4826 * h.m : unit.of(1.4826);
  return h;
}

void score_distances(const std::vector<double>& Tu, uint64_t n, uint64_t A, const std::vector<double>& tau,
                     std::vector<double>& e) {
  e.assign(n, 0.0);
  for (uint64_t i = 0; i < n; ++i) {
    double ss = 0.0;
    for (uint64_t k = 0; k < A; ++k) {
      const double d = Tu[i * A + k] - tau[(i + k * n) % A];
      ss += d * d;
    }
    e[i] = std::sqrt(ss);
  }
}

}  // namespace robust

namespace {

using robust::r_median;

double fair(double u, double c) {
  const double z = 1.0 + std::fabs(u / c);
  return 1.0 / (z * z);
}

// The sizes of the weighted data as rounding sees them: those of the centred rows the fit
// works on, each scaled by its g_i, with what centring rounded off each column. Subtracting a
// column's median m_j leaves about eps |m_j| in every value (g_i eps |m_j| once weighted), so
// a column's share is eps |m_j| ||g||, and X's is eps ||m_x|| ||g|| over all columns; y's
// likewise with its median.
struct WeightedSizes {
  double x = 0.0;
  double y = 0.0;
};

// Each deflation of s takes out the newest loading direction only and leaves rounding along
// the earlier ones. Small as those cosines are (far below sqrt(eps) on ordinary data), X
// amplifies them in the next score by the ratio of its singular values, which for columns in
// mixed units carries them to whole digits of the answer; a test on s's own cosines cannot see
// that. So s is taken out of every earlier direction at every component, classical
// Gram-Schmidt twice (orthogonal to working precision: Giraud, Langou and Rozloznik 2005), as
// exact arithmetic leaves it: O(p a) beside the O(n p) passes over X.
constexpr int kReorthogonalisePasses = 2;

// SIMPLS for one response on centred, weighted data: scores by modified Gram-Schmidt
// against the earlier scores, the loading basis by classical Gram-Schmidt, s kept
// orthogonal to that basis, and the
// coefficients b = R (R^T s0) recomputed after every component. T is n x A. The loop
// stops at a weight vector s, score t or loading direction v within the rounding level
// of the data `sizes` it came from (the component would be rounding noise): it returns the
// message of what vanished, null where every component was completed or s is exactly zero.
const char* unisimpls_univariate(const std::vector<double>& X, const std::vector<double>& y, uint64_t n, uint64_t p,
                                 uint64_t A, WeightedSizes sizes, std::vector<double>& b, std::vector<double>& T,
                                 uint64_t& completed) {
  b.assign(p, 0.0);
  T.assign(n * A, 0.0);
  completed = 0;
  if (A == 0 || n == 0 || p == 0) return nullptr;
  const int64_t ni = static_cast<int64_t>(n), pi = static_cast<int64_t>(p);
  std::vector<double> s0(p), s(p), r(p), pl(p), v(p), t(n), q(A);
  std::vector<double> R(A * p, 0.0), V(A * p, 0.0), Tc(A * n, 0.0);  // row a: component a
  std::vector<double> coef(A);
  pls::xt_times(X.data(), ni, pi, y.data(), s0.data());
  s = s0;
  // s, X^T y deflated, carries errors of the size of X^T y; t = X s those times X's size,
  // compared per unit of X so that no product of three sizes leaves the doubles.
  const double s_size = sizes.x * sizes.y;
  for (uint64_t a = 0; a < A; ++a) {
    const int64_t roundings = static_cast<int64_t>(n + p + 1 + 4 * a);
    const double s_level = numerics::rounding_level(s_size, roundings);
    const pls::Basis earlier{V.data(), static_cast<int64_t>(a), pi, 1};
    for (int pass = 0; a > 0 && pass < kReorthogonalisePasses; ++pass) {
      pls::basis_coefficients(earlier, s.data(), pi, coef.data());
      pls::subtract_basis(earlier, coef.data(), s.data(), pi);
    }
    const double s_norm = std::sqrt(pls::dot(s.data(), s.data(), pi));
    // An s of exact zeros (y constant: nothing left, not even rounding) ends the loop with what
    // it has; one of rounding is a component the data do not hold.
    if (s_norm == 0.0) return nullptr;
    if (s_norm <= s_level) return "PRM covariance vanished at component %llu";
    r = s;
    pls::x_times(X.data(), ni, pi, r.data(), t.data());
    for (uint64_t k = 0; k < a; ++k) {
      const double* tk = Tc.data() + k * n;
      const double coef = pls::dot(tk, t.data(), ni);
      for (uint64_t i = 0; i < n; ++i) t[i] -= coef * tk[i];
    }
    const double t_norm = std::sqrt(pls::dot(t.data(), t.data(), ni));
    if (!(t_norm > 0.0) || numerics::within_rounding(t_norm / sizes.x, s_size, roundings)) {
      return "PRM X score vanished at component %llu";
    }
    for (double& x : t) x /= t_norm;
    for (double& x : r) x /= t_norm;
    pls::xt_times(X.data(), ni, pi, t.data(), pl.data());
    v = pl;
    for (uint64_t k = 0; k < a; ++k) {
      const double* vk = V.data() + k * p;
      const double coef = pls::dot(vk, pl.data(), pi);
      for (uint64_t j = 0; j < p; ++j) v[j] -= coef * vk[j];
    }
    // X^T t with t of unit length carries errors of X's size.
    const double v_norm = std::sqrt(pls::dot(v.data(), v.data(), pi));
    if (!(v_norm > 0.0) || numerics::within_rounding(v_norm, sizes.x, roundings)) {
      return "PRM loading basis vanished at component %llu";
    }
    for (double& x : v) x /= v_norm;
    const double vs = pls::dot(v.data(), s.data(), pi);
    for (uint64_t j = 0; j < p; ++j) s[j] -= vs * v[j];

    std::copy(t.begin(), t.end(), Tc.begin() + static_cast<int64_t>(a * n));
    std::copy(r.begin(), r.end(), R.begin() + static_cast<int64_t>(a * p));
    std::copy(v.begin(), v.end(), V.begin() + static_cast<int64_t>(a * p));
    for (uint64_t i = 0; i < n; ++i) T[i * A + a] = t[i];
    for (uint64_t k = 0; k <= a; ++k) q[k] = pls::dot(R.data() + k * p, s0.data(), pi);
    for (uint64_t j = 0; j < p; ++j) {
      double bj = 0.0;
      for (uint64_t k = 0; k <= a; ++k) bj += R[k * p + j] * q[k];
      b[j] = bj;
    }
    completed = a + 1;
  }
  return nullptr;
}

// Which form of the residuals weighs the next pass: y less the fit of the scores (the
// definition's), or y less X b, equal to it in exact arithmetic.
enum class PrmResiduals { kScores, kCoefficients };

// The deflating step's extended precision: deep in the rows the residuals that weigh the next
// pass are many orders below the fit they are left by, and the doubles keep too few of their
// digits for the Fair weights.
using Extended = long double;

// The deflating step's working storage, kept across the passes of a fit.
struct ExtendedScratch {
  std::vector<Extended> E, f, y, w, t, W, P, Tl, R, c, coef, b, fitted;
  std::vector<double> loading;
};

Extended extended_dot(const Extended* a, const Extended* b, uint64_t len) {
  Extended s = 0;
  for (uint64_t i = 0; i < len; ++i) s += a[i] * b[i];
  return s;
}

// The same step by NIPALS deflating the weighted rows and y (one response: the same b in
// exact arithmetic), in extended precision. SIMPLS's s is X^T y deflated and keeps X^T y's
// rounding, while a component carried by rows of small weight enters it with the square of
// their weight; the deflated residuals keep each component's rounding to what is left of the
// rows. Each quantity is judged as the weighted NIPALS loop judges it, against the rounding
// of the doubles it came from: E^T f against |X| |f| + |E| |y|, the score against |X|, and a y
// residual within y's rounding is a component the data do not hold (only a y of exact zeros
// has nothing left). The rows are Xc and yc scaled by g. Gives b, T (n x A) the unit scores,
// orthogonalised again and each turned so that t^T y >= 0 as SIMPLS's are, gamma = T^T y, and
// the residuals of the unweighted rows in the form asked. Returns the message of what vanished
// (7) with `failed` the component, or null.
const char* extended_deflation_step(const std::vector<double>& Xc, const std::vector<double>& yc,
                                const std::vector<double>& g, uint64_t n, uint64_t p, uint64_t A,
                                WeightedSizes sizes, PrmResiduals form, ExtendedScratch& ws, std::vector<double>& b,
                                std::vector<double>& T, std::vector<double>& gamma, std::vector<double>& resid,
                                uint64_t& failed) {
  ws.E.resize(n * p);
  ws.f.resize(n);
  ws.y.resize(n);
  for (uint64_t i = 0; i < n; ++i) {
    const Extended gi = g[i];
    for (uint64_t j = 0; j < p; ++j) ws.E[i * p + j] = gi * static_cast<Extended>(Xc[i * p + j]);
    ws.y[i] = ws.f[i] = gi * static_cast<Extended>(yc[i]);
  }
  ws.w.resize(p);
  ws.t.resize(n);
  ws.W.assign(A * p, 0);
  ws.P.assign(A * p, 0);
  ws.Tl.assign(A * n, 0);
  ws.R.assign(A * p, 0);
  ws.c.assign(A, 0);
  ws.coef.resize(A);
  ws.loading.resize(p);
  double e_norm = sizes.x;
  uint64_t reached = 0;
  for (uint64_t a = 0; a < A; ++a) {
    // The sums that formed E and f, 4 roundings per deflation before this one, and the median
    // centring and weighting of the data.
    const int64_t roundings = static_cast<int64_t>(n + p + 1 + 4 * a) + 2;
    const double f_norm = static_cast<double>(std::sqrt(extended_dot(ws.f.data(), ws.f.data(), n)));
    if (f_norm == 0.0) break;
    if (vanished_at_rounding(f_norm, sizes.y, roundings)) {
      failed = a;
      return "PRM covariance vanished at component %llu";
    }
    std::fill(ws.w.begin(), ws.w.end(), Extended{0});
    for (uint64_t i = 0; i < n; ++i) {
      const Extended fi = ws.f[i];
      const Extended* e = ws.E.data() + i * p;
      for (uint64_t j = 0; j < p; ++j) ws.w[j] += e[j] * fi;
    }
    const Extended cross = std::sqrt(extended_dot(ws.w.data(), ws.w.data(), p));
    if (!(static_cast<double>(cross) > rounding_level_capped(sizes.x * f_norm + e_norm * sizes.y, roundings))) {
      failed = a;
      return "PRM covariance vanished at component %llu";
    }
    for (Extended& x : ws.w) x /= cross;
    for (uint64_t i = 0; i < n; ++i) ws.t[i] = extended_dot(ws.E.data() + i * p, ws.w.data(), p);
    const Extended tt = extended_dot(ws.t.data(), ws.t.data(), n);
    const Extended t_norm = std::sqrt(tt);
    if (!(static_cast<double>(t_norm) > rounding_level_capped(sizes.x, roundings))) {
      failed = a;
      return "PRM X score vanished at component %llu";
    }
    Extended* p_a = ws.P.data() + a * p;
    for (uint64_t i = 0; i < n; ++i) {
      const Extended ti = ws.t[i];
      const Extended* e = ws.E.data() + i * p;
      for (uint64_t j = 0; j < p; ++j) p_a[j] += e[j] * ti;
    }
    for (uint64_t j = 0; j < p; ++j) p_a[j] /= tt;
    const Extended c_a = extended_dot(ws.f.data(), ws.t.data(), n) / tt;
    for (uint64_t i = 0; i < n; ++i) {
      const Extended ti = ws.t[i];
      Extended* e = ws.E.data() + i * p;
      for (uint64_t j = 0; j < p; ++j) e[j] -= ti * p_a[j];
      ws.f[i] -= c_a * ti;
    }
    for (uint64_t j = 0; j < p; ++j) ws.loading[j] = static_cast<double>(p_a[j]);
    e_norm = deflated_norm(e_norm, sizes.x, static_cast<double>(t_norm), ws.loading.data(), static_cast<int64_t>(p),
                           roundings + 4);
    std::copy(ws.w.begin(), ws.w.end(), ws.W.begin() + static_cast<int64_t>(a * p));
    std::copy(ws.t.begin(), ws.t.end(), ws.Tl.begin() + static_cast<int64_t>(a * n));
    ws.c[a] = c_a;
    reached = a + 1;
  }
  // R = W (P^T W)^-1: P^T W is unit upper triangular in exact arithmetic, so r_a is w_a less
  // the earlier r_k times p_k . w_a; b = R c.
  std::vector<Extended>& bw = ws.b;
  bw.assign(p, 0);
  for (uint64_t a = 0; a < reached; ++a) {
    Extended* r = ws.R.data() + a * p;
    const Extended* w = ws.W.data() + a * p;
    std::copy(w, w + p, r);
    for (uint64_t k = 0; k < a; ++k) {
      const Extended pw = extended_dot(ws.P.data() + k * p, w, p);
      const Extended* rk = ws.R.data() + k * p;
      for (uint64_t j = 0; j < p; ++j) r[j] -= rk[j] * pw;
    }
    for (uint64_t j = 0; j < p; ++j) bw[j] += r[j] * ws.c[a];
  }
  b.resize(p);
  for (uint64_t j = 0; j < p; ++j) b[j] = static_cast<double>(bw[j]);
  // The scores are orthogonal in exact arithmetic; the PRM weights read them as an
  // orthonormal basis (T^T y its coefficients), so what the deflations left between them is
  // taken out, classical Gram-Schmidt twice, before each is scaled to unit length.
  T.assign(n * A, 0.0);
  gamma.assign(A, 0.0);
  std::vector<Extended>& fitted = ws.fitted;
  fitted.assign(n, 0);
  for (uint64_t a = 0; a < reached; ++a) {
    Extended* t = ws.Tl.data() + a * n;
    for (int pass = 0; pass < kReorthogonalisePasses; ++pass) {
      for (uint64_t k = 0; k < a; ++k) ws.coef[k] = extended_dot(ws.Tl.data() + k * n, t, n);
      for (uint64_t k = 0; k < a; ++k) {
        const Extended* tk = ws.Tl.data() + k * n;
        for (uint64_t i = 0; i < n; ++i) t[i] -= ws.coef[k] * tk[i];
      }
    }
    const Extended norm = std::sqrt(extended_dot(t, t, n));
    const Extended unit = !(norm > 0) ? 0 : extended_dot(t, ws.y.data(), n) < 0 ? -1 / norm : 1 / norm;
    for (uint64_t i = 0; i < n; ++i) t[i] *= unit;
    const Extended gamma_a = extended_dot(t, ws.y.data(), n);
    gamma[a] = static_cast<double>(gamma_a);
    for (uint64_t i = 0; i < n; ++i) {
      T[i * A + a] = static_cast<double>(t[i]);
      fitted[i] += t[i] * gamma_a;
    }
  }
  resid.resize(n);
  for (uint64_t i = 0; i < n; ++i) {
    Extended fit = 0;
    if (form == PrmResiduals::kCoefficients) {
      for (uint64_t j = 0; j < p; ++j) fit += static_cast<Extended>(Xc[i * p + j]) * bw[j];
    } else if (g[i] > 0.0) {
      fit = fitted[i] / static_cast<Extended>(g[i]);
    }
    resid[i] = static_cast<double>(static_cast<Extended>(yc[i]) - fit);
  }
  return nullptr;
}

// Rows of Xw and yw: the centred rows scaled by g_i = sqrt(w_i). Returns the sizes of the
// weighted data (WeightedSizes) from the centred rows' norms `x_rows` (row i of Xw has norm
// g_i x_rows_i: no pass over the rows), `centre_norm` being the norm of the medians of X's
// columns that are not constant and `y_centre` y's median.
WeightedSizes weigh_rows(const std::vector<double>& Xc, const std::vector<double>& yc, const std::vector<double>& g,
                         uint64_t p, const std::vector<double>& x_rows, double centre_norm, double y_centre,
                         std::vector<double>& Xw, std::vector<double>& yw, std::vector<double>& scratch) {
  const uint64_t n = g.size();
  for (uint64_t i = 0; i < n; ++i) {
    for (uint64_t j = 0; j < p; ++j) Xw[i * p + j] = g[i] * Xc[i * p + j];
    yw[i] = g[i] * yc[i];
  }
  const double g_norm = numerics::norm_in_unit(g.data(), n);
  WeightedSizes sizes;
  for (uint64_t i = 0; i < n; ++i) scratch[i] = g[i] * x_rows[i];
  sizes.x = numerics::norm_of_pair(numerics::norm_in_unit(scratch.data(), n), 0x1p-52 * (g_norm * centre_norm));
  sizes.y = numerics::norm_of_pair(numerics::norm_in_unit(yw.data(), n), 0x1p-52 * (g_norm * std::fabs(y_centre)));
  return sizes;
}

// The scale of a list of distances for the Fair weights: their median, or the distances'
// unit when that is not above 0.
double fair_scale(std::vector<double>& scratch, const std::vector<double>& values, numerics::DataUnit unit) {
  scratch = values;
  const double s = median_in_place(scratch);
  return s > 0.0 ? s : unit.value();
}

// Which step the PRM iterations take: the SIMPLS loop, or NIPALS deflating the residuals.
enum class PrmStep { kSimpls, kDeflation };
// The PRM passes with the step and the form of the residuals given; `step_refused` says
// whether the step found a component it cannot carry (or, for SIMPLS, residuals it cannot
// weigh by).
qmx_status_t prm_passes(Context& ctx, const Config& config, const qmx_matrix_view_t& Xv, const qmx_matrix_view_t& Yv,
                        double c, int32_t max_iter, PrmStep step, PrmResiduals residuals, WeightedPlsResult& out,
                        bool& step_refused) {
  step_refused = false;
  clear_result(out);
  if (!(c > 0.0) || !std::isfinite(c)) {
    ctx.set_error("fairct must be > 0");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  FrameData d;
  if (const qmx_status_t s = load_frame_data(ctx, Xv, Yv, d); s != QMX_STATUS_OK) return s;
  if (d.q != 1) {
    ctx.set_error("partial robust M-regression requires a single y column");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  const uint64_t n = d.n, p = d.p;
  if (n < 1 || p < 1) {
    ctx.set_error("X must be non-empty");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (config.n_components < 1 || n < 2) {
    ctx.set_error("n_components must yield at least one latent direction");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  uint64_t A = 0;
  if (const qmx_status_t st = frame_component_count(ctx, config.n_components, p, n, A); st != QMX_STATUS_OK) {
    return st;
  }
  // The fit works in the units of X and of y: each divided by the power of two nearest its
  // largest magnitude, which is exact, so that no product of the passes leaves the normal range
  // at either end of the doubles and data times 2^k run the very same steps. The passes form
  // products of up to six factors of the data, which stay within the doubles for units within
  // 2^+-64 of 1: there the division changes no bit, and is left out.
  constexpr int kUnitBand = 64;
  const numerics::DataUnit x_in = numerics::data_unit(d.X.data(), d.X.size());
  const numerics::DataUnit y_in = numerics::data_unit(d.Y.data(), d.Y.size());
  if (std::abs(x_in.exponent) > kUnitBand) {
    const numerics::PowerOfTwo x_down(-x_in.exponent);
    for (double& v : d.X) v = x_down(v);
  }
  if (std::abs(y_in.exponent) > kUnitBand) {
    const numerics::PowerOfTwo y_down(-y_in.exponent);
    for (double& v : d.Y) v = y_down(v);
  }
  const std::vector<double>& X = d.X;
  const std::vector<double>& y = d.Y;

  // Robust centring by medians. A column constant once centred (its values within the
  // rounding of its centre) is made exactly zero, and its centre rounds off nothing the fit
  // uses: it takes no part in the sizes of the data.
  std::vector<double> scratch(n);
  std::vector<double> Xc(X), yc(y), m_x(p), squares(p, 0.0);
  for (uint64_t j = 0; j < p; ++j) {
    for (uint64_t i = 0; i < n; ++i) scratch[i] = X[i * p + j];
    m_x[j] = median_in_place(scratch);
    for (uint64_t i = 0; i < n; ++i) {
      Xc[i * p + j] -= m_x[j];
      squares[j] += Xc[i * p + j] * Xc[i * p + j];
    }
  }
  std::vector<char> constant(p, 0);
  numerics::zero_constant_columns(Xc.data(), static_cast<int64_t>(n), static_cast<int64_t>(p), m_x.data(),
                                  squares.data(), constant.data());
  std::vector<double> varying_centres(m_x);
  for (uint64_t j = 0; j < p; ++j) {
    if (constant[j]) varying_centres[j] = 0.0;
  }
  const double centre_norm = numerics::norm_in_unit(varying_centres.data(), p);
  const double m_y = r_median(y);
  for (double& v : yc) v -= m_y;
  // The units of the centred data: what a distance or loading size falls back to or
  // starts from. The scores T of the kernel have unit length and need none.
  const numerics::DataUnit ux = numerics::data_unit(Xc.data(), Xc.size());
  const numerics::DataUnit uy = numerics::data_unit(yc.data(), yc.size());

  // Starting weights: distance of each row from the centre, size of each response.
  std::vector<double> dist(n), wx(n), wy(n), wt(n), g(n);
  for (uint64_t i = 0; i < n; ++i) {
    dist[i] = std::sqrt(pls::dot(Xc.data() + i * p, Xc.data() + i * p, static_cast<int64_t>(p)));
  }
  const std::vector<double> x_rows(dist);
  const double s_d = fair_scale(scratch, dist, ux);
  for (uint64_t i = 0; i < n; ++i) wx[i] = fair(dist[i] / s_d, c);
  for (uint64_t i = 0; i < n; ++i) dist[i] = std::fabs(yc[i]);
  const double s_a = fair_scale(scratch, dist, uy);
  for (uint64_t i = 0; i < n; ++i) wy[i] = fair(dist[i] / s_a, c);
  for (uint64_t i = 0; i < n; ++i) g[i] = std::sqrt(wx[i] * wy[i]);
  std::vector<double> Xw(n * p), yw(n);
  WeightedSizes sizes = weigh_rows(Xc, yc, g, p, x_rows, centre_norm, m_y, Xw, yw, scratch);

  const int32_t cap = max_iter >= 1 ? max_iter : 30;
  int32_t L = 1;
  double G_old = uy.of(100000.0);
  std::vector<double> b(p, 0.0), T, Tu(n * A), gamma(A), tau(A), resid(n);
  ExtendedScratch extended;
  bool another = L < cap;
  while (another) {
    // Positive row weights leave X's rank as it is: a component the weighted data do not hold
    // is one the data do not hold, refused rather than answered by fewer.
    uint64_t completed = 0;
    const char* vanished =
        step == PrmStep::kSimpls
            ? unisimpls_univariate(Xw, yw, n, p, A, sizes, b, T, completed)
            : extended_deflation_step(Xc, yc, g, n, p, A, sizes, residuals, extended, b, T, gamma, resid, completed);
    if (vanished != nullptr) {
      clear_result(out);
      ctx.set_errorf(vanished, static_cast<unsigned long long>(completed));
      step_refused = true;
      return QMX_STATUS_NUMERICAL_FAILURE;
    }
    if (step == PrmStep::kSimpls) {
      for (uint64_t k = 0; k < A; ++k) {
        double s = 0.0;
        for (uint64_t i = 0; i < n; ++i) s += T[i * A + k] * yw[i];
        gamma[k] = s;
      }
    }
    // Scores and residuals of the unweighted rows (the deflating step gave its residuals).
    for (uint64_t i = 0; i < n; ++i) {
      const double inv_g = g[i] > 0.0 ? 1.0 / g[i] : 0.0;
      double fitted = 0.0;
      for (uint64_t k = 0; k < A; ++k) {
        Tu[i * A + k] = g[i] > 0.0 ? T[i * A + k] * inv_g : 0.0;
        fitted += Tu[i * A + k] * gamma[k];
      }
      if (step == PrmStep::kSimpls) resid[i] = yc[i] - fitted;
    }
    scratch = resid;
    const double mu = median_in_place(scratch);
    for (uint64_t i = 0; i < n; ++i) scratch[i] = std::fabs(resid[i] - mu);
    const double sigma = median_in_place(scratch);
    for (uint64_t i = 0; i < n; ++i) wy[i] = sigma == 0.0 ? 1.0 : fair((resid[i] - mu) / sigma, c);

    for (uint64_t k = 0; k < A; ++k) {
      for (uint64_t i = 0; i < n; ++i) scratch[i] = Tu[i * A + k];
      tau[k] = median_in_place(scratch);
    }
    robust::score_distances(Tu, n, A, tau, dist);
    const double s_e = fair_scale(scratch, dist, numerics::DataUnit{});
    for (uint64_t i = 0; i < n; ++i) wt[i] = fair(dist[i] / s_e, c);

    const double G = std::sqrt(pls::dot(gamma.data(), gamma.data(), static_cast<int64_t>(A)));
    ++L;
    if (!(G > 0.0)) break;
    const double D = std::fabs(G - G_old) / G;
    G_old = G;
    another = D > 0.01 && L < cap;
    if (another && sigma > 0.0 && step == PrmStep::kSimpls) {
      // The weighted fit's value for row i carries about eps |yw| in its sums, and 1 / g_i
      // times that once unweighted. Where the residuals' scale is within that rounding while a
      // residual stands above its own, the Fair weights of the next pass would rest on the
      // rounding of the scale: the deflating step, whose residuals keep more digits, takes
      // over. Residuals all within their rounding are a fit of every row, which any positive
      // weights keep.
      const int64_t roundings = static_cast<int64_t>(n + p + 4 * A);
      const double y_size = numerics::norm_in_unit(yw.data(), n);
      // A row of weight 0 carries no value of the fit: any residual is its own.
      const auto carried = [&](uint64_t i) {
        return g[i] > 0.0 ? y_size / g[i] : std::numeric_limits<double>::infinity();
      };
      // The typical row's rounding is at most the largest: ordinary residuals stand above that
      // and take no median.
      double largest = 0.0;
      for (uint64_t i = 0; i < n; ++i) largest = std::max(largest, carried(i));
      bool vanished = numerics::within_rounding(sigma, largest, roundings);
      if (vanished) {
        for (uint64_t i = 0; i < n; ++i) scratch[i] = carried(i);
        vanished = numerics::within_rounding(sigma, median_in_place(scratch), roundings);
      }
      bool standing = false;
      for (uint64_t i = 0; i < n && vanished && !standing; ++i) {
        standing = !numerics::within_rounding(std::fabs(resid[i] - mu), carried(i), roundings);
      }
      if (vanished && standing) {
        clear_result(out);
        ctx.set_errorf("PRM residual scale vanished at iteration %d", L - 1);
        step_refused = true;
        return QMX_STATUS_NUMERICAL_FAILURE;
      }
    }
    if (another) {
      for (uint64_t i = 0; i < n; ++i) {
        const double w = wy[i] * wt[i];
        g[i] = std::sqrt(w == 0.0 ? 1e-6 : w);
      }
      sizes = weigh_rows(Xc, yc, g, p, x_rows, centre_norm, m_y, Xw, yw, scratch);
    }
  }

  // Intercept: the median of the raw residuals.
  for (uint64_t i = 0; i < n; ++i) resid[i] = y[i] - pls::dot(X.data() + i * p, b.data(), static_cast<int64_t>(p));
  const double b0 = median_in_place(resid);
  // Coefficients are in y's units per X's. Beyond the largest double, or below the normal
  // range (where a coefficient keeps too few digits for predictions in X's units), they have
  // no answer.
  const numerics::DataUnit x_out{std::abs(x_in.exponent) > kUnitBand ? x_in.exponent : 0};
  const numerics::DataUnit y_out{std::abs(y_in.exponent) > kUnitBand ? y_in.exponent : 0};
  const numerics::DataUnit coefficient_unit{y_out.exponent - x_out.exponent};
  for (double& v : b) {
    const double in_units = coefficient_unit.of(v);
    if (!(std::fabs(in_units) <= DBL_MAX) || (v != 0.0 && std::fabs(in_units) < DBL_MIN)) {
      clear_result(out);
      ctx.set_error("robust PLS coefficients leave the range of normal doubles in the units of X and y");
      return QMX_STATUS_NUMERICAL_FAILURE;
    }
    v = in_units;
  }
  out.coefficients = std::move(b);
  out.x_mean.assign(p, 0.0);
  out.y_mean.assign(1, y_out.of(b0));
  finish_result(ctx, out, p, 1, A);
  return QMX_STATUS_OK;
}

// PRM with the deflating step. Deep in the rows the residuals that weigh the next pass are
// small against the fit they are left by, and where their rounding moves the weights the
// answer rests on it. Two runs take the two forms of the residuals (equal in exact arithmetic)
// and the first is served where their fits on the training rows agree within 1e-6 of y's
// spread; otherwise the count is refused.
qmx_status_t prm_deflating(Context& ctx, const Config& config, const qmx_matrix_view_t& Xv,
                           const qmx_matrix_view_t& Yv, double c, int32_t max_iter, WeightedPlsResult& out) {
  bool refused = false;
  if (const qmx_status_t s =
          prm_passes(ctx, config, Xv, Yv, c, max_iter, PrmStep::kDeflation, PrmResiduals::kScores, out, refused);
      s != QMX_STATUS_OK) {
    return s;
  }
  WeightedPlsResult other;
  if (const qmx_status_t s = prm_passes(ctx, config, Xv, Yv, c, max_iter, PrmStep::kDeflation,
                                        PrmResiduals::kCoefficients, other, refused);
      s != QMX_STATUS_OK) {
    clear_result(out);
    return s;
  }
  FrameData d;
  if (const qmx_status_t s = load_frame_data(ctx, Xv, Yv, d); s != QMX_STATUS_OK) {
    clear_result(out);
    return s;
  }
  const auto [low, high] = std::minmax_element(d.Y.begin(), d.Y.end());
  const double spread = *high - *low;
  double apart = 0.0;
  for (uint64_t i = 0; i < d.n; ++i) {
    const double* x = d.X.data() + i * d.p;
    double gap = out.y_mean[0] - other.y_mean[0];
    for (uint64_t j = 0; j < d.p; ++j) gap += x[j] * (out.coefficients[j] - other.coefficients[j]);
    apart = std::max(apart, std::fabs(gap));
  }
  if (!(apart <= 1e-6 * spread)) {
    clear_result(out);
    ctx.set_errorf("PRM weights rest on the residuals' rounding: their two exact forms give fits %.2g of y's "
                   "spread apart",
                   spread > 0.0 ? apart / spread : apart);
    return QMX_STATUS_NUMERICAL_FAILURE;
  }
  ctx.clear_error();
  return QMX_STATUS_OK;
}

// PRM. The SIMPLS step's s keeps X^T y's rounding, below which a component carried by rows of
// small weight can fall while the weighted rows hold it: where that step refuses, the fit is
// made again with the residuals deflated, and its refusal is the answer.
qmx_status_t fit_partial_robust_m(Context& ctx, const Config& config, const qmx_matrix_view_t& Xv,
                                  const qmx_matrix_view_t& Yv, double c, int32_t max_iter, WeightedPlsResult& out) {
  bool refused = false;
  const qmx_status_t s =
      prm_passes(ctx, config, Xv, Yv, c, max_iter, PrmStep::kSimpls, PrmResiduals::kScores, out, refused);
  if (!refused) return s;
  return prm_deflating(ctx, config, Xv, Yv, c, max_iter, out);
}

qmx_status_t fit_huber_reweighted(Context& ctx, const Config& config, const qmx_matrix_view_t& Xv,
                                  const qmx_matrix_view_t& Yv, double huber_k, int32_t max_iter,
                                  WeightedPlsResult& out) {
  if (!(huber_k > 0.0) || !std::isfinite(huber_k)) {
    ctx.set_error("huber_k must be > 0");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (Xv.rows < 0) {
    // No weight vector has a negative length: the weighted fit would refuse this X anyway.
    clear_result(out);
    return check_frame_view(ctx, Xv, "X");
  }
  const int32_t fits = max_iter >= 1 ? max_iter : 5;
  const uint64_t n = static_cast<uint64_t>(Xv.rows);
  std::vector<double> w(n, 1.0), r(n);
  FrameData d;
  bool loaded = false;
  // The unit of the centred responses, in which the residual scale is floored.
  numerics::DataUnit uy;
  for (int32_t f = 0; f < fits; ++f) {
    if (const qmx_status_t s = fit_weighted_pls(ctx, config, Xv, Yv, w, out); s != QMX_STATUS_OK) return s;
    // The weights after the last fit would not be used.
    if (f + 1 == fits || n == 0) break;
    if (!loaded) {
      if (const qmx_status_t s = load_frame_data(ctx, Xv, Yv, d); s != QMX_STATUS_OK) return s;
      loaded = true;
      std::vector<double> Yc = d.Y, y_mean;
      uy = centre_columns(Yc, d.n, d.q, y_mean);
    }
    const uint64_t p = d.p, q = d.q;
    for (uint64_t i = 0; i < n; ++i) {
      double ss = 0.0;
      for (uint64_t j = 0; j < q; ++j) {
        double s = 0.0;
        for (uint64_t k = 0; k < p; ++k) s += (d.X[i * p + k] - out.x_mean[k]) * out.coefficients[k * q + j];
        const double e = d.Y[i * q + j] - (out.y_mean[j] + s);
        ss += e * e;
      }
      r[i] = std::sqrt(ss);
    }
    const double scale = robust::huber_scale(r, uy).s;
    for (uint64_t i = 0; i < n; ++i) {
      const double u = r[i] / (scale * huber_k);
      w[i] = u <= 1.0 ? 1.0 : 1.0 / u;
    }
  }
  return QMX_STATUS_OK;
}

}  // namespace

qmx_status_t fit_robust_pls(Context& ctx, const Config& config, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                            double huber_k, int32_t max_iter, WeightedPlsResult& out) {
  if (config.robust_pls_legacy == 0) return fit_partial_robust_m(ctx, config, X, Y, huber_k, max_iter, out);
  return fit_huber_reweighted(ctx, config, X, Y, huber_k, max_iter, out);
}

}  // namespace qmx::core
