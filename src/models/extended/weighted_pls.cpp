// Sample-weighted PLS: weighted means, every centred row scaled by the square root of its
// weight, then the SIMPLS kernel or a NIPALS loop of its own on the scaled data.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <utility>
#include <vector>

#include "models/extended/extended_pls.hpp"
#include "models/extended/rounding_level.hpp"
#include "models/gram_pair.hpp"
#include "models/model.hpp"
#include "models/past_ties.hpp"
#include "models/pls_kernels.hpp"
#include "numerics/centring.hpp"
#include "numerics/rounding_bounds.hpp"

namespace qmx::core {

namespace {

constexpr double kEps = 2.220446049250313e-16;
constexpr int kMaxInner = 500;
constexpr double kInnerTolerance = 1e-6;
constexpr const char* kNotConverged = "weighted NIPALS iteration failed to converge at component %llu";
constexpr const char* kWeightsVanished = "weighted NIPALS X weights vanished at component %llu";
constexpr const char* kScoreVanished = "weighted NIPALS X score vanished at component %llu";

// The sizes the weighted fit's decisions are taken against: those of the centred, scaled
// data the solver works on, each column with what both centrings rounded off it.
struct WeightedSizes {
  KernelSizes kernel;               // X and Y as a whole
  std::vector<double> y_columns;    // each column of Y
};

// The first column of F (n x q) to start a component from, or -1: columns within the
// rounding level of their own size (a constant column of Y centres to rounding alone)
// become exactly zero and never start one.
int64_t start_column(std::vector<double>& F, uint64_t n, uint64_t q, const std::vector<double>& sizes,
                     int64_t roundings) {
  int64_t start = -1;
  for (uint64_t j = 0; j < q; ++j) {
    double ss = 0.0;
    for (uint64_t i = 0; i < n; ++i) ss += F[i * q + j] * F[i * q + j];
    if (vanished_at_rounding(std::sqrt(ss), sizes[j], roundings)) {
      for (uint64_t i = 0; i < n; ++i) F[i * q + j] = 0.0;
    } else if (start < 0 && ss > 0.0) {
      start = static_cast<int64_t>(j);
    }
  }
  return start;
}

// NIPALS with regression deflation of E (n x p) and F (n x q), both consumed. Its
// stabilising constants are taken in the units of E and F: u starts as an F column and is
// E-sized (F c / c'c) after the first pass, w = E^T u / u'u is E over F on the first pass
// and free of units after it, t = E w is E-sized and c = F^T t / t't is F over E. Whether
// a column of F or a score vanished is judged against the sizes of the data it works on.
// With several targets the weights the passes leave are judged against E^T F: 8 where its
// two leading singular values are tied within what it carries, or, in a run past a tie
// (`tie_choice`), that choice, with how far the tied pair's rounding may move it raised in
// `tie_move` (a close third value moves it by about u over the gap, which the runs' comparison
// must allow). A component whose E^T F, or
// whose score, is within the rounding the data carry would be made of that rounding: 7. The
// component that failed is in `failed`, its message in `message`. An F that is exactly zero
// has nothing left to fit and ends the loop; an E of exact zeros beside it is 7 at component 0.
qmx_status_t weighted_nipals(std::vector<double>& E, std::vector<double>& F, uint64_t n, uint64_t p, uint64_t q,
                             uint64_t A, numerics::DataUnit x_unit, numerics::DataUnit y_unit,
                             const WeightedSizes& sizes, std::vector<double>& B, uint64_t& failed,
                             const char*& message, TieChoice tie_choice, double* tie_move) {
  B.assign(p * q, 0.0);
  if (A == 0 || n == 0 || p == 0 || q == 0) return QMX_STATUS_OK;
  const int64_t ni = static_cast<int64_t>(n), pi = static_cast<int64_t>(p), qi = static_cast<int64_t>(q);
  // Component vectors by rows: row a of W, P and C belongs to component a.
  std::vector<double> W(A * p, 0.0), P(A * p, 0.0), C(A * q, 0.0);
  std::vector<double> u(n), t(n), w(p), w_old(p), c(q);
  const double first_w_eps = unit_threshold(kEps, numerics::DataUnit{x_unit.exponent - y_unit.exponent});
  const double cc_eps = unit_threshold(kEps, numerics::DataUnit{y_unit.exponent - x_unit.exponent}, 2);
  // With several targets the first pass of each component forms M = (E^T F)^T (q x p; its
  // row for the start column is that pass's E^T u, the same sums), against which the weights
  // the passes leave are judged (settle_dominant_pair). E's norm is followed through its
  // deflations, F's taken where read.
  const bool several = q > 1;
  // `right` is the combination of F's columns that formed the pass's u, so that w is E^T F right
  // up to the rounding of the products.
  std::vector<double> M(several ? q * p : 0), Ft(several ? q * n : 0), right(q);
  std::vector<double> pair_scratch(several ? static_cast<size_t>(close_scratch_size(pi, qi)) : 0);
  double e_norm = sizes.kernel.x;

  for (uint64_t a = 0; a < A; ++a) {
    // The sums that formed E and F, and 4 roundings per deflation of both before this one.
    const int64_t roundings = static_cast<int64_t>(n + p + q + 4 * a) + sizes.kernel.roundings;
    const int64_t start = start_column(F, n, q, sizes.y_columns, roundings);
    if (start < 0) break;
    for (uint64_t i = 0; i < n; ++i) u[i] = F[i * q + static_cast<uint64_t>(start)];
    std::fill(w_old.begin(), w_old.end(), 100.0);

    // |E^T F|, from the first pass's product (E^T u for the one target).
    double cross_norm = 0.0;
    for (int it = 0; it < kMaxInner; ++it) {
      const double uu = pls::dot(u.data(), u.data(), ni);
      if (several) {
        if (it == 0) {
          std::fill(right.begin(), right.end(), 0.0);
          right[static_cast<uint64_t>(start)] = 1.0;
        } else {
          std::copy(c.begin(), c.end(), right.begin());
        }
      }
      if (several && it == 0) {
        for (uint64_t i = 0; i < n; ++i) {
          for (uint64_t m = 0; m < q; ++m) Ft[m * n + i] = F[i * q + m];
        }
        pls::deflate_then_xt_matrix(E.data(), ni, pi, nullptr, nullptr, Ft.data(), qi, M.data());
        std::copy(M.begin() + start * pi, M.begin() + (start + 1) * pi, w.begin());
      } else {
        pls::xt_times(E.data(), ni, pi, u.data(), w.data());
      }
      if (it == 0) {
        cross_norm = several ? numerics::norm_in_unit(M.data(), M.size()) : numerics::norm_in_unit(w.data(), p);
      }
      for (double& x : w) x /= uu;
      const double w_div = std::sqrt(pls::dot(w.data(), w.data(), pi)) + (it == 0 ? first_w_eps : kEps);
      for (double& x : w) x /= w_div;
      pls::x_times(E.data(), ni, pi, w.data(), t.data());
      const double tt = pls::dot(t.data(), t.data(), ni);
      for (uint64_t j = 0; j < q; ++j) c[j] = 0.0;
      for (uint64_t i = 0; i < n; ++i) {
        for (uint64_t j = 0; j < q; ++j) c[j] += F[i * q + j] * t[i];
      }
      for (double& x : c) x /= tt;
      const double cc_div = pls::dot(c.data(), c.data(), qi) + cc_eps;
      for (uint64_t i = 0; i < n; ++i) u[i] = pls::dot(F.data() + i * q, c.data(), qi) / cc_div;
      double d = 0.0;
      for (uint64_t j = 0; j < p; ++j) {
        const double diff = w[j] - w_old[j];
        d += diff * diff;
      }
      // The step test and the count of passes bound the work; with several targets what the
      // passes hold is judged below.
      if (d < kInnerTolerance || q == 1) break;
      w_old = w;
    }

    // w is the dominant left singular vector of E^T F: a small step between passes is not that
    // fixed point (near a tie the power step shrinks by (s2/s1)^2 a pass). It is kept where its
    // residual shows the fixed point, else it is the Gram pair's; a tie within what E^T F
    // carries answers 8. E^T F rounds as each residual's size times the other's norm, the
    // passes' products as it; within (1 + sqrt 2) of that it holds no direction to judge (its
    // largest eigenvalue is within what a tie allows), and the score's test below decides.
    // The weights served are held to what one rounding of those sizes moves E^T F by. Only w
    // leaves the passes: the score and the loadings are taken from it.
    const double f_norm = numerics::norm_in_unit(F.data(), n * q);
    const double m_source = sizes.kernel.x * f_norm + e_norm * sizes.kernel.y;
    const double m_rounding = rounding_level_capped(m_source, roundings);
    // An E^T F of exact zeros holds nothing more to fit (X or Y spent exactly): the loop ends,
    // as it does on a spent F. An E of zeros from the start (every row alike) never held a
    // component, while F holds one to fit.
    if (cross_norm == 0.0) {
      if (a == 0 && pls::x_holds_nothing_for(E.data(), ni * pi, F.data(), static_cast<int64_t>(n * q))) {
        failed = a;
        message = kWeightsVanished;
        return QMX_STATUS_NUMERICAL_FAILURE;
      }
      break;
    }
    if (!(cross_norm > m_rounding)) {
      // E^T F is within what the data's rounding makes of it: a weight from it is rounding.
      failed = a;
      message = kWeightsVanished;
      return QMX_STATUS_NUMERICAL_FAILURE;
    }
    if (several && cross_norm > (1.0 + std::sqrt(2.0)) * m_rounding) {
      switch (settle_pair_closely(pls::Basis{M.data(), qi, pi, 1}, pi, m_rounding, rounding_level_capped(m_source, 1),
                                  right.data(), w.data(), pair_scratch.data(), tie_choice, nullptr, tie_move)) {
        case PairVerdict::kConverged:
          break;
        case PairVerdict::kGram:
        case PairVerdict::kChosen:
          // The unit weights a hair shorter, as the passes leave them; the sign rule follows.
          for (double& x : w) x /= 1.0 + kEps;
          break;
        case PairVerdict::kVanished:
          // E^T F within what it carries: a weight from it is rounding.
          failed = a;
          message = kWeightsVanished;
          return QMX_STATUS_NUMERICAL_FAILURE;
        case PairVerdict::kTie:
          failed = a;
          message = kNotConverged;
          return QMX_STATUS_CONVERGENCE_FAILED;
      }
    }

    if (w[pls::argmax_abs(w.data(), pi)] < 0.0) {
      for (double& x : w) x = -x;
    }
    pls::x_times(E.data(), ni, pi, w.data(), t.data());
    const double tt = pls::dot(t.data(), t.data(), ni);
    // t = E w of a unit w. A NaN score (an all-zero E with several targets drives the inner
    // loop to 0/0) has vanished as surely as a tiny one.
    if (!(std::sqrt(tt) > rounding_level_capped(sizes.kernel.x, roundings))) {
      failed = a;
      message = kScoreVanished;
      return QMX_STATUS_NUMERICAL_FAILURE;
    }

    double* p_a = P.data() + a * p;
    double* c_a = C.data() + a * q;
    pls::xt_times(E.data(), ni, pi, t.data(), p_a);
    for (uint64_t j = 0; j < p; ++j) p_a[j] /= tt;
    pls::deflate(E.data(), ni, pi, t.data(), p_a);
    e_norm = deflated_norm(e_norm, sizes.kernel.x, std::sqrt(tt), p_a, pi, roundings + 4);
    for (uint64_t i = 0; i < n; ++i) {
      for (uint64_t j = 0; j < q; ++j) c_a[j] += F[i * q + j] * t[i];
    }
    for (uint64_t j = 0; j < q; ++j) c_a[j] /= tt;
    for (uint64_t i = 0; i < n; ++i) {
      for (uint64_t j = 0; j < q; ++j) F[i * q + j] -= t[i] * c_a[j];
    }
    std::copy(w.begin(), w.end(), W.begin() + static_cast<int64_t>(a * p));
  }

  // B = W (P^T W)^-1 C^T: the kernel's closing step with every score factor 1 (exact).
  SimplsFactors f{p, q, A, std::move(W), std::move(P), std::move(C), std::vector<double>(A, 1.0)};
  simpls_coefficients(f, A, B);
  return QMX_STATUS_OK;
}

// Makes exactly zero every column of M (rows x cols, centred on the weighted means `mean`
// with weights summing to `total`, each row scaled by the root of its weight; `squares` its
// columns' sums of squares) that is constant once centred. A column of equal values v has a
// weighted mean within gamma_{2 rows + 2} |v| of v (the rows' products and sum, the weights'
// sum and the division), so each centred value within that of 0 and, scaled by the root of
// its weight, a column norm within gamma_{2 rows + 8} sqrt(total) |mean|. Returns the flags.
std::vector<char> zero_weighted_constants(std::vector<double>& M, uint64_t rows, uint64_t cols,
                                          const std::vector<double>& mean, const std::vector<double>& squares,
                                          double total) {
  std::vector<char> constant(cols, 0);
  const double root_total = std::sqrt(total);
  for (uint64_t j = 0; j < cols; ++j) {
    const int64_t r = static_cast<int64_t>(rows), c = static_cast<int64_t>(cols), k = static_cast<int64_t>(j);
    const double level = numerics::rounding_level(root_total * std::fabs(mean[j]), 2 * r + 8);
    const double norm = numerics::column_norm_from_squares(M.data(), r, c, k, squares[j]);
    if (!(norm <= level)) continue;  // a NaN norm is no constant
    for (uint64_t i = 0; i < rows; ++i) M[i * cols + j] = 0.0;
    constant[j] = 1;
  }
  return constant;
}

// fit_weighted_pls in one run, taking the context's choice within a tied pair.
qmx_status_t weighted_pls_run(Context& ctx, const Config& config, const qmx_matrix_view_t& Xv,
                              const qmx_matrix_view_t& Yv, const std::vector<double>& sample_weights,
                              WeightedPlsResult& out) {
  clear_result(out);
  if (static_cast<int64_t>(sample_weights.size()) != Xv.rows) {
    ctx.set_error("sample_weights length must equal X.rows");
    return QMX_STATUS_SHAPE_MISMATCH;
  }
  for (const double w : sample_weights) {
    if (!(w > 0.0) || !std::isfinite(w)) {
      ctx.set_error("sample weights must be positive and finite");
      return QMX_STATUS_INVALID_ARGUMENT;
    }
  }
  FrameData d;
  if (const qmx_status_t s = load_frame_data(ctx, Xv, Yv, d); s != QMX_STATUS_OK) return s;
  const uint64_t n = d.n, p = d.p, q = d.q;
  std::vector<double>& X = d.X;
  std::vector<double>& Y = d.Y;
  // The fit works in the units of X and of Y: each divided by the power of two nearest its
  // largest magnitude, which is exact, so that no square or product of the solve leaves the
  // normal range at either end of the doubles and data times 2^k run the very same steps.
  // The means and coefficients go back to the data's units at the end.
  const numerics::DataUnit x_in = numerics::data_unit(X.data(), X.size());
  const numerics::DataUnit y_in = numerics::data_unit(Y.data(), Y.size());

  // Weighted means, accumulated straight into the record, on the pass that takes each value
  // to its unit.
  double total = 0.0;
  for (const double w : sample_weights) total += w;
  out.x_mean.assign(p, 0.0);
  out.y_mean.assign(q, 0.0);
  const numerics::PowerOfTwo x_down(-x_in.exponent), y_down(-y_in.exponent);
  for (uint64_t i = 0; i < n; ++i) {
    const double w = sample_weights[i];
    double* x = X.data() + i * p;
    double* y = Y.data() + i * q;
    for (uint64_t j = 0; j < p; ++j) {
      x[j] = x_down(x[j]);
      out.x_mean[j] += x[j] * w;
    }
    for (uint64_t j = 0; j < q; ++j) {
      y[j] = y_down(y[j]);
      out.y_mean[j] += w * y[j];
    }
  }
  for (double& m : out.x_mean) m /= total;
  for (double& m : out.y_mean) m /= total;

  std::vector<double> x_squares(p, 0.0), y_squares(q, 0.0);
  for (uint64_t i = 0; i < n; ++i) {
    const double s = std::sqrt(sample_weights[i]);
    for (uint64_t j = 0; j < p; ++j) {
      const double v = (X[i * p + j] - out.x_mean[j]) * s;
      X[i * p + j] = v;
      x_squares[j] += v * v;
    }
    for (uint64_t j = 0; j < q; ++j) {
      const double v = (Y[i * q + j] - out.y_mean[j]) * s;
      Y[i * q + j] = v;
      y_squares[j] += v * v;
    }
  }
  std::vector<char> x_constant = zero_weighted_constants(X, n, p, out.x_mean, x_squares, total);
  std::vector<char> y_constant = zero_weighted_constants(Y, n, q, out.y_mean, y_squares, total);
  // The scaled rows are centred once more by their plain means; the record keeps the
  // weighted ones.
  std::vector<double> m_x, m_y, x_sizes;
  WeightedSizes sizes;
  const CentredFrame centred = centre_frame_data(d, m_x, m_y, &x_sizes, &sizes.y_columns);
  // Each column's size after both centrings: the second's, with what the weighted one
  // rounded off it (eps |mean| in each value, scaled by the root of its row's weight).
  const double root_total = std::sqrt(total);
  const auto add_share = [&](std::vector<double>& sizes_of, const std::vector<char>& constant,
                               const std::vector<double>& mean) {
    for (size_t j = 0; j < sizes_of.size(); ++j) {
      if (constant[j] == 0) sizes_of[j] = numerics::norm_of_pair(sizes_of[j], kEps * root_total * std::fabs(mean[j]));
    }
  };
  add_share(x_sizes, x_constant, out.x_mean);
  add_share(sizes.y_columns, y_constant, out.y_mean);
  sizes.kernel.x = numerics::norm_in_unit(x_sizes.data(), p);
  sizes.kernel.y = numerics::norm_in_unit(sizes.y_columns.data(), q);
  // The weighted means (a sum over the rows), the square roots of the weights and the
  // second centring (another sum) come before the solver's own roundings.
  sizes.kernel.roundings = static_cast<int64_t>(n) + 4;

  uint64_t A = 0;
  if (const qmx_status_t st = frame_component_count(ctx, config.n_components, p, n, A); st != QMX_STATUS_OK) {
    return st;
  }
  if (config.solver == QMX_SOLVER_SIMPLS) {
    if (const qmx_status_t s = simple_simpls(ctx, X, Y, n, p, q, A, out.coefficients, nullptr, &sizes.kernel);
        s != QMX_STATUS_OK) {
      return s;
    }
  } else {
    uint64_t failed = 0;
    const char* message = nullptr;
    if (const qmx_status_t s = weighted_nipals(X, Y, n, p, q, A, centred.x_unit, centred.y_unit, sizes,
                                               out.coefficients, failed, message, tie_choice_of(&ctx),
                                               tie_move_of(&ctx));
        s != QMX_STATUS_OK) {
      clear_result(out);
      if (s == QMX_STATUS_CONVERGENCE_FAILED) return tie_failure(&ctx, message, static_cast<int64_t>(failed));
      ctx.set_errorf(message, static_cast<unsigned long long>(failed));
      return s;
    }
  }
  for (double& m : out.x_mean) m = x_in.of(m);
  for (double& m : out.y_mean) m = y_in.of(m);
  // Coefficients are in Y's units per X's. Beyond the largest double, or below the normal
  // range (where a coefficient keeps too few digits for predictions in X's units), they have
  // no answer.
  const numerics::DataUnit coefficient_unit{y_in.exponent - x_in.exponent};
  for (double& b : out.coefficients) {
    const double in_units = coefficient_unit.of(b);
    if (!(std::fabs(in_units) <= DBL_MAX) || (b != 0.0 && std::fabs(in_units) < DBL_MIN)) {
      clear_result(out);
      ctx.set_error("weighted PLS coefficients leave the range of normal doubles in the units of X and Y");
      return QMX_STATUS_NUMERICAL_FAILURE;
    }
    b = in_units;
  }
  finish_result(ctx, out, p, q, A);
  return QMX_STATUS_OK;
}

}  // namespace

qmx_status_t fit_weighted_pls(Context& ctx, const Config& config, const qmx_matrix_view_t& Xv,
                              const qmx_matrix_view_t& Yv, const std::vector<double>& sample_weights,
                              WeightedPlsResult& out) {
  // Past a tied pair the fit is served where both choices within it give one answer.
  return fit_past_ties_by_coefficients(ctx, config.n_components, Xv.rows, Xv.cols, Yv.cols, out,
                                       [&](WeightedPlsResult& into) { return weighted_pls_run(ctx, config, Xv, Yv, sample_weights, into); });
}

}  // namespace qmx::core
