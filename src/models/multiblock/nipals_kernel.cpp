// The toolbox's NIPALS PLS kernel for several targets and the regression coefficients
// that follow from its weights, loadings and inner coefficients.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "models/fits.hpp"
#include "models/gram_pair.hpp"
#include "models/model.hpp"
#include "models/multiblock/toolbox.hpp"
#include "models/pls_kernels.hpp"
#include "numerics/rounding_bounds.hpp"

namespace qmx::core::multiblock {

namespace {

constexpr int kMaxPasses = 100;

// Column k of the rows x a matrix M receives v.
void set_column(std::vector<double>& M, uint64_t rows, uint64_t a, uint64_t k, const std::vector<double>& v) {
  for (uint64_t r = 0; r < rows; ++r) M[r * a + k] = v[r];
}

void divide(std::vector<double>& v, double by) {
  for (double& x : v) x /= by;
}

// Whether the unit weight w is the dominant left singular vector of S = X^T Y (M = S^T,
// q x p) in every entry within that entry's own rounding: row j of S rounds as X's column j
// (of size `sizes[j]`, its norm as it is now) against Y (`y_norm`, of size `y_size`), and the
// residual S S^T w - lambda w moves in row j by that row's rounding times |S^T w|, with the
// rounding of S^T w (each row's weighted by |w_j|) times row j of S and twice lambda's share.
// In columns of units far apart a level of the whole lets the small columns' entries stray.
bool rows_at_fixed_point(const std::vector<double>& M, const std::vector<double>& X, uint64_t n, uint64_t p,
                         uint64_t q, const std::vector<double>& w, const std::vector<double>& sizes, double y_norm,
                         double y_size, int64_t roundings) {
  std::vector<double> e(p), u(q, 0.0);
  double we = 0.0;
  for (uint64_t j = 0; j < p; ++j) {
    double xx = 0.0;
    for (uint64_t i = 0; i < n; ++i) xx += X[i * p + j] * X[i * p + j];
    e[j] = numerics::rounding_level(sizes[j], roundings) * y_norm +
           std::sqrt(xx) * numerics::rounding_level(y_size, roundings);
    we += std::fabs(w[j]) * e[j];
  }
  for (uint64_t l = 0; l < q; ++l) {
    for (uint64_t j = 0; j < p; ++j) u[l] += M[l * p + j] * w[j];
  }
  double lambda = 0.0;
  for (uint64_t l = 0; l < q; ++l) lambda += u[l] * u[l];
  const double sigma = std::sqrt(lambda);
  const int64_t own = static_cast<int64_t>(p + q + 2);
  for (uint64_t j = 0; j < p; ++j) {
    double r = 0.0, row = 0.0, reach = 0.0;
    for (uint64_t l = 0; l < q; ++l) {
      r += M[l * p + j] * u[l];
      row += M[l * p + j] * M[l * p + j];
      reach += std::fabs(M[l * p + j] * u[l]);
    }
    r -= lambda * w[j];
    row = std::sqrt(row);
    const double bound = e[j] * sigma + (row + 2.0 * sigma * std::fabs(w[j])) * we +
                         numerics::rounding_level(reach + lambda * std::fabs(w[j]), own);
    if (!(std::fabs(r) <= 2.0 * bound)) return false;
  }
  return true;
}

}  // namespace

qmx_status_t nipals_pls(std::vector<double>& X, std::vector<double>& Y, uint64_t n, uint64_t p, uint64_t q,
                        uint64_t a, std::vector<double>& W, std::vector<double>& T, std::vector<double>& P,
                        std::vector<double>& Q, std::vector<double>& B, DataUnit x_unit, const NipalsSources& sources,
                        uint64_t* tied, Context* ctx) {
  W.assign(p * a, 0.0);
  T.assign(n * a, 0.0);
  P.assign(p * a, 0.0);
  Q.assign(q * a, 0.0);
  B.assign(a, 0.0);
  const int64_t rn = static_cast<int64_t>(n), rp = static_cast<int64_t>(p), rq = static_cast<int64_t>(q);
  std::vector<double> w(p), w_next(p), t(n), c(q), u(n), u_next(n), loading(p);
  // The convergence test in X's unit: the target score u = Y c / c^T c carries it.
  const double small_score = x_unit.of(kSmall, 2);
  // What the products are measured against: a weight X^T u of a first pass carries the
  // rounding of X and of Y's first column, a score X w (w of unit length) that of X, and a
  // cross-product Y^T t that of Y and of the score, X's.
  const auto given = [](const RoundingSource& source, const double* values, size_t count) {
    if (source.size > 0.0) return source;
    return RoundingSource{
        .size = numerics::norm_in_unit(values, count), .roundings = source.roundings, .error = source.error};
  };
  const RoundingSource x = given(sources.x, X.data(), X.size()), y = given(sources.y, Y.data(), Y.size());
  // Each entry of Y^T t against its own column of Y, so that a column in other units
  // beside the rest leaves the others' covariances measurable.
  std::vector<double> y_columns = sources.y_columns;
  if (y_columns.size() != q) {
    y_columns.resize(q);
    for (uint64_t l = 0; l < q; ++l) {
      for (uint64_t i = 0; i < n; ++i) u[i] = Y[i * q + l];
      y_columns[l] = numerics::norm_in_unit(u.data(), n);
    }
  }
  RoundingSource y0 = sources.y0;
  if (!(y0.size > 0.0) && n > 0 && q > 0) y0 = {.size = y_columns[0], .error = y0.error};
  // An error carried beyond rounding counts against the norm of what it multiplies, as it is.
  const bool carried = x.error > 0.0 || y.error > 0.0 || y0.error > 0.0;
  int64_t roundings = std::max(x.roundings, y.roundings);
  if (roundings <= 0) roundings = static_cast<int64_t>(n + p + q);
  // With several targets the first pass of each component forms M = (X^T Y)^T (q x p; its
  // row 0 is that pass's X^T u, the same sums), against which the weight the passes leave is
  // judged (settle_dominant_pair). X's norm is followed through its deflations.
  const bool several = q > 1;
  // `right` is the combination of Y's columns whose score formed w (w is X^T Y right up to the
  // rounding of the products).
  std::vector<double> M(several ? q * p : 0), Yt(several ? q * n : 0), right(several ? q : 0);
  std::vector<double> pair_scratch(several ? static_cast<size_t>(settle_scratch_size(rp, rq)) : 0);
  // X's norm as given where known, else its size, which bounds it.
  double x_residual = sources.x_norm >= 0.0 ? sources.x_norm : x.size;

  for (uint64_t k = 0; k < a; ++k, roundings += 4) {
    // A component whose first pass finds no weight must come out empty, not as a repeat
    // of the previous component's score.
    std::fill(t.begin(), t.end(), 0.0);
    std::fill(c.begin(), c.end(), 0.0);
    for (uint64_t i = 0; i < n; ++i) u[i] = Y[i * q];
    // The norms of X and Y as they are, taken where a level reads them: X's where the start
    // of the score carries an error, Y's where X does. X's as given may be known.
    double x_norm = k == 0 ? sources.x_norm : -1.0, y_norm = -1.0;
    const auto x_norm_read = [&] {
      if (x_norm < 0.0) x_norm = numerics::norm_in_unit(X.data(), X.size());
      return x_norm;
    };
    const auto y_norm_read = [&] {
      if (y_norm < 0.0) y_norm = numerics::norm_in_unit(Y.data(), Y.size());
      return y_norm;
    };
    const double score_level = score_rounding_level(x, roundings);
    RoundingSource u_source = y0;
    for (int pass = 0; pass < kMaxPasses; ++pass) {
      if (several && pass == 0) {
        for (uint64_t i = 0; i < n; ++i) {
          for (uint64_t l = 0; l < q; ++l) Yt[l * n + i] = Y[i * q + l];
        }
        pls::deflate_then_xt_matrix(X.data(), rn, rp, nullptr, nullptr, Yt.data(), rq, M.data());
        std::copy(M.begin(), M.begin() + rp, w_next.begin());
      } else {
        pls::xt_times(X.data(), rn, rp, u.data(), w_next.data());
      }
      const double w_norm = std::sqrt(pls::dot(w_next.data(), w_next.data(), rp));
      const double u_norm = carried ? numerics::norm_in_unit(u.data(), n) : 0.0;
      if (w_norm <= product_level(x, u_source.error > 0.0 ? x_norm_read() : 0.0, u_source, u_norm, roundings)) {
        // Rounding alone: on the first pass the component is empty, the weight kept as it
        // came; on a later one the previous pass's weight, score and loadings stand.
        if (pass == 0) std::swap(w, w_next);
        break;
      }
      divide(w_next, w_norm);
      std::swap(w, w_next);
      if (several) {
        if (pass == 0) {
          std::fill(right.begin(), right.end(), 0.0);
          right[0] = 1.0;
        } else {
          std::copy(c.begin(), c.end(), right.begin());
        }
      }
      pls::x_times(X.data(), rn, rp, w.data(), t.data());
      const double tt = pls::dot(t.data(), t.data(), rn);
      if (std::sqrt(tt) <= score_level) break;
      pls::xt_times(Y.data(), rn, rq, t.data(), c.data());
      divide(c, tt);
      const double cc = pls::dot(c.data(), c.data(), rq);
      // Y^T t = c t^T t, each entry against the rounding of its column and of the score,
      // and the errors carried: Y's against the score, X's (in the score) against Y.
      const double carried_level =
          (y.error > 0.0 ? y.error * std::sqrt(tt) : 0.0) + (x.error > 0.0 ? y_norm_read() * x.error : 0.0);
      bool vanished = true;
      for (uint64_t l = 0; l < q && vanished; ++l) {
        vanished = std::fabs(c[l]) * tt <= numerics::rounding_level(y_columns[l], roundings) * x.size + carried_level;
      }
      if (vanished) break;
      pls::x_times(Y.data(), rn, rq, c.data(), u_next.data());
      divide(u_next, cc);
      double d = 0.0;
      for (uint64_t i = 0; i < n; ++i) d += (u_next[i] - u[i]) * (u_next[i] - u[i]);
      std::swap(u, u_next);
      // u = Y c / c^T c: the columns of Y weighted by |c_l| / c^T c, and Y's error over |c|.
      double u_size = 0.0;
      for (uint64_t l = 0; l < q; ++l) u_size += y_columns[l] * std::fabs(c[l]);
      u_source = {.size = u_size / cc, .error = y.error / std::sqrt(cc)};
      // The step test and the count of passes bound the work; with several targets what the
      // passes hold is judged below.
      if (d < small_score) break;
    }

    // A component is formed where its score has not vanished (below).
    if (several && std::sqrt(pls::dot(t.data(), t.data(), rn)) > score_level) {
      // w is the dominant left singular vector of X^T Y: a small step between passes is not
      // that fixed point (near a tie the power step shrinks by (s2/s1)^2 a pass), nor is a
      // weight whose target loadings vanished. w is kept where its residual shows the fixed
      // point, else it is the Gram pair's, on the passes' side, with the score, target loadings
      // and target score taken from it as a pass takes them; a tie within what X^T Y carries
      // answers 8. X^T Y rounds as each one's rounding times the other's norm, with the errors
      // they carry; within (1 + sqrt 2) of that it holds no direction to judge (|X^T Y|^2
      // within what a tie allows). The passes' products round as it.
      const double y_residual = y_norm_read();
      const double m_rounding = numerics::rounding_level(x.size, roundings) * y_residual +
                                x_residual * numerics::rounding_level(y.size, roundings) + x.error * y_residual +
                                x_residual * y.error;
      if (numerics::norm_in_unit(M.data(), M.size()) > (1.0 + std::sqrt(2.0)) * m_rounding) {
        const bool kept = sources.x_columns.size() != p ||
                          rows_at_fixed_point(M, X, n, p, q, w, sources.x_columns, y_residual, y.size, roundings);
        // A weight off the fixed point in some column's own rounding has only the Gram pair.
        const PairVerdict verdict = settle_dominant_pair(
            pls::Basis{M.data(), rq, rp, 1}, rp, m_rounding, kept ? right.data() : nullptr, w.data(),
            pair_scratch.data(), tie_choice_of(ctx), nullptr, tie_move_of(ctx));
        if (verdict == PairVerdict::kChosen) note_tie(ctx, static_cast<int64_t>(k));
        switch (verdict) {
          case PairVerdict::kConverged:
          // Within what it carries X^T Y holds no direction to judge: the passes' w stands, as
          // the test above lets it.
          case PairVerdict::kVanished:
            break;
          case PairVerdict::kTie:
            if (tied != nullptr) *tied = k;
            if (ctx != nullptr) ctx->tie_component = static_cast<int64_t>(k);
            return QMX_STATUS_CONVERGENCE_FAILED;
          case PairVerdict::kGram:
          case PairVerdict::kChosen: {
            pls::x_times(X.data(), rn, rp, w.data(), t.data());
            const double tt = pls::dot(t.data(), t.data(), rn);
            pls::xt_times(Y.data(), rn, rq, t.data(), c.data());
            divide(c, tt);
            const double cc = pls::dot(c.data(), c.data(), rq);
            pls::x_times(Y.data(), rn, rq, c.data(), u.data());
            divide(u, cc);
            break;
          }
        }
      }
    }

    set_column(W, p, a, k, w);
    const double tt = pls::dot(t.data(), t.data(), rn);
    if (std::sqrt(tt) <= score_level) {
      // An empty component deflates nothing, and every pass restarts from the same X, Y and
      // first column of Y: each later component would repeat this one exactly. Their weight
      // columns are filled in without the passes.
      for (uint64_t later = k + 1; later < a; ++later) set_column(W, p, a, later, w);
      break;
    }
    pls::xt_times(X.data(), rn, rp, t.data(), loading.data());
    divide(loading, tt);
    const double b = pls::dot(t.data(), u.data(), rn) / tt;
    set_column(T, n, a, k, t);
    set_column(P, p, a, k, loading);
    set_column(Q, q, a, k, c);
    B[k] = b;
    pls::deflate(X.data(), rn, rp, t.data(), loading.data());
    if (several) x_residual = deflated_norm(x_residual, x.size, std::sqrt(tt), loading.data(), rp, roundings + 4);
    // Y loses t (b c)^T; u is free again and carries the factors t_i * b.
    for (uint64_t i = 0; i < n; ++i) u[i] = t[i] * b;
    pls::deflate(Y.data(), rn, rq, u.data(), c.data());
  }
  return QMX_STATUS_OK;
}

qmx_status_t nipals_on_x(Context& ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y, int32_t a,
                         const char* prefix, const char* suffix, ModelHolder& model) {
  Config config;
  config.algorithm = QMX_ALGO_PLS_REGRESSION;
  config.solver = QMX_SOLVER_NIPALS;
  config.n_components = a;
  config.scale_x = 0;
  config.scale_y = 0;
  config.store_scores = 1;
  const qmx_status_t status = fit_pls_regression_nipals(&ctx, config, X, Y, model);
  if (status == QMX_STATUS_CONVERGENCE_FAILED && ctx.tie_component >= 0) {
    ctx.set_errorf("%siteration failed to converge at component %llu%s", prefix,
                   static_cast<unsigned long long>(ctx.tie_component), suffix);
  } else if (status == QMX_STATUS_CONVERGENCE_FAILED || status == QMX_STATUS_NUMERICAL_FAILURE) {
    char core[sizeof ctx.error];
    std::memcpy(core, ctx.error, sizeof core);
    ctx.set_errorf("%s%s%s", prefix, core, suffix);
  }
  return status;
}

qmx_status_t one_block_nipals(Context& ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y, int32_t a,
                              const char* prefix, const char* suffix, std::vector<double>& x_mean,
                              std::vector<double>& y_mean, std::vector<double>& coefficients,
                              std::vector<double>& predictions) {
  ModelHolder model;
  if (const qmx_status_t s = nipals_on_x(ctx, X, Y, a, prefix, suffix, model); s != QMX_STATUS_OK) return s;
  Model& m = *model;
  const uint64_t n = static_cast<uint64_t>(Y.rows), q = static_cast<uint64_t>(Y.cols), k = static_cast<uint64_t>(a);
  x_mean = std::move(m.x_mean);
  y_mean = std::move(m.y_mean);
  coefficients = std::move(m.coefficients);
  matmul_scaled_NT(m.x_scores, std::vector<double>(k, 1.0), m.y_loadings, n, k, q, predictions);
  for (uint64_t i = 0; i < n; ++i) {
    for (uint64_t l = 0; l < q; ++l) predictions[i * q + l] += y_mean[l];
  }
  ctx.clear_error();
  return QMX_STATUS_OK;
}

namespace {

// Whether component k of the kernel's output is empty: no loading, no target loading, no
// inner coefficient.
bool empty_component(const std::vector<double>& P, const std::vector<double>& Q, const std::vector<double>& B,
                     uint64_t p, uint64_t q, uint64_t a, uint64_t k) {
  if (B[k] != 0.0) return false;
  for (uint64_t l = 0; l < q; ++l) {
    if (Q[l * a + k] != 0.0) return false;
  }
  for (uint64_t j = 0; j < p; ++j) {
    if (P[j * a + k] != 0.0) return false;
  }
  return true;
}

bool same_column(const std::vector<double>& W, uint64_t p, uint64_t a, uint64_t k, uint64_t l) {
  for (uint64_t j = 0; j < p; ++j) {
    if (std::bit_cast<uint64_t>(W[j * a + k]) != std::bit_cast<uint64_t>(W[j * a + l])) return false;
  }
  return true;
}

// The first `count` columns of the rows x a matrix M.
std::vector<double> leading_columns(const std::vector<double>& M, uint64_t rows, uint64_t a, uint64_t count) {
  std::vector<double> out(rows * count);
  for (uint64_t r = 0; r < rows; ++r) {
    std::copy_n(M.begin() + static_cast<int64_t>(r * a), count, out.begin() + static_cast<int64_t>(r * count));
  }
  return out;
}

}  // namespace

void coefficients_from_nipals(const std::vector<double>& W, const std::vector<double>& P,
                              const std::vector<double>& Q, const std::vector<double>& B, uint64_t p, uint64_t q,
                              uint64_t a, std::vector<double>& coef, std::vector<double>* rotations) {
  coef.assign(p * q, 0.0);
  if (rotations != nullptr) rotations->clear();
  if (p == 0 || a == 0) return;
  if (rotations == nullptr) {
    // A trailing run of empty components with one weight column (the kernel's output once a
    // score vanishes) gives P^T W zero rows that the inversion passes over, and adds the same
    // zero (or NaN) term to every coefficient sum: all of them but the first change no bit
    // of the coefficients, so the a x a inverse is formed without them.
    uint64_t kept = a;
    while (kept > 1 && empty_component(P, Q, B, p, q, a, kept - 1) && empty_component(P, Q, B, p, q, a, kept - 2) &&
           same_column(W, p, a, kept - 1, kept - 2)) {
      --kept;
    }
    if (kept < a) {
      const std::vector<double> b(B.begin(), B.begin() + static_cast<int64_t>(kept));
      coefficients_from_nipals(leading_columns(W, p, a, kept), leading_columns(P, p, a, kept),
                               leading_columns(Q, q, a, kept), b, p, q, kept, coef, nullptr);
      return;
    }
  }
  std::vector<double> M;
  matmul_TN(P, W, p, a, a, M);
  std::vector<double> Inv;
  // Components that never formed leave P^T W without a pivot in their column; passing
  // over it keeps the other components' coefficients. P^T W has no unit, and the kernel has
  // already decided what vanished: a formed component's pivot is 1 up to rounding, one that
  // never formed leaves zeros, so the fixed threshold decides nothing more.
  invert_square_gj(M, a, Inv, SmallColumn::kPassOver);
  std::vector<double> R;
  matmul(W, Inv, p, a, a, R);
  matmul_scaled_NT(R, B, Q, p, a, q, coef);
  if (rotations != nullptr) *rotations = std::move(R);
}


}  // namespace qmx::core::multiblock
