// ROSA: per component, every block proposes the score of its dominant covariance direction
// with the response residual, orthogonalised against the scores chosen so far; the block
// whose score removes most of the residual's sum of squares wins and alone is deflated.
// Each block keeps its transform M_b (the block = centred concatenated X times M_b), so the
// coefficients stay on the caller's columns without refitting. M_b is the block's identity
// embedding less one rank-one step r_k p_k^T per component it won; it is held as those
// steps, which costs k x P numbers for k fitted components where the dense transforms would
// cost P x P.
#include "models/multiblock/rosa.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "models/multiblock/block_list.hpp"
#include "models/multiblock/toolbox.hpp"
#include "models/past_ties.hpp"
#include "models/pls_kernels.hpp"
#include "numerics/rounding_bounds.hpp"

namespace qmx::core {

namespace {

// A block's proposal for the current component: its weight, its score after the
// orthogonalisation with the coefficients taken on the way, and the score's products with
// the residual's columns.
struct Candidate {
  std::vector<double> w, t, alpha, yt;
  double level = 0.0;  // the rounding level the score passed
};

// ROSA with one block: every component is that block's, and the fit is NIPALS PLS of Y on it,
// as the core fits it (its step, judgements and refusals).
qmx_status_t rosa_one_block(Context& ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                            int32_t n_components, RosaResult& out) {
  const qmx_status_t s = multiblock::one_block_nipals(ctx, X, Y, n_components, "ROSA ", "", out.x_mean, out.y_mean,
                                                      out.coefficients, out.predictions);
  if (s == QMX_STATUS_OK) {
    out.n_components = n_components;
    out.selected_block_per_component.assign(static_cast<size_t>(n_components), 0);
  }
  return s;
}

// Whether the centred block's cross-product with the centred Y is exactly zero, as the loop
// below forms it at its first component. The views have been copied once already.
bool no_first_candidate(Context& ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y) {
  std::vector<double> x, y, mean, C;
  multiblock::Centred measured;
  if (multiblock::copy_centred(ctx, X, "X_block", x, mean, measured) != QMX_STATUS_OK ||
      multiblock::copy_matrix(ctx, Y, "Y", y) != QMX_STATUS_OK) {
    return false;
  }
  const uint64_t n = static_cast<uint64_t>(Y.rows), q = static_cast<uint64_t>(Y.cols);
  multiblock::centre_measured(y, n, q, mean);
  multiblock::matmul_TN(x, y, n, static_cast<uint64_t>(X.cols), q, C);
  return std::all_of(C.begin(), C.end(), [](double v) { return v == 0.0; });
}

// fit_rosa in one run, taking the context's choice within a tied pair.
qmx_status_t rosa_run(Context& ctx, const std::vector<qmx_matrix_view_t>& blocks, const qmx_matrix_view_t& Y,
                      int32_t n_components, RosaResult& out) {
  out = RosaResult{};
  if (blocks.empty()) {
    ctx.set_error("ROSA requires at least one X block");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (n_components < 1) {
    ctx.set_error("ROSA n_components must be >= 1");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  for (const qmx_matrix_view_t& block : blocks) {
    if (block.rows != Y.rows) {
      ctx.set_error("all X blocks must match Y row count");
      return QMX_STATUS_SHAPE_MISMATCH;
    }
  }
  std::vector<double> residual;
  if (const qmx_status_t s = multiblock::copy_matrix(ctx, Y, "Y", residual); s != QMX_STATUS_OK) return s;
  if (blocks.size() == 1) {
    // The entry checks are ROSA's own (the copies' messages); the fit is the core's.
    std::vector<double> copy;
    if (const qmx_status_t s = multiblock::copy_matrix(ctx, blocks[0], "X_block", copy); s != QMX_STATUS_OK) return s;
    copy = {};
    const qmx_status_t s = rosa_one_block(ctx, blocks[0], Y, n_components, out);
    // Where the block and the centred Y have nothing at all between them (a constant Y), the
    // core refuses while ROSA has no candidate for its first component and serves the means:
    // the loop below stops there.
    if (s != QMX_STATUS_NUMERICAL_FAILURE || !no_first_candidate(ctx, blocks[0], Y)) return s;
  }
  const uint64_t n = static_cast<uint64_t>(Y.rows), q = static_cast<uint64_t>(Y.cols);
  const int64_t rn = static_cast<int64_t>(n), rq = static_cast<int64_t>(q);

  const multiblock::ColumnLayout layout = multiblock::column_layout(blocks);
  const uint64_t P = layout.total;
  const size_t n_blocks = blocks.size();
  out.x_mean.assign(P, 0.0);
  std::vector<std::vector<double>> X(n_blocks);
  // Each block's scores vanish, and its cross-product with the residual does, against the
  // rounding of the centred block and the centred Y (each column with what centring rounded
  // off it), whose sizes the deflated copies keep.
  std::vector<multiblock::RoundingSource> x_source(n_blocks);
  std::vector<double> mean;
  for (size_t b = 0; b < n_blocks; ++b) {
    multiblock::Centred x;
    if (const qmx_status_t s = multiblock::copy_centred(ctx, blocks[b], "X_block", X[b], mean, x); s != QMX_STATUS_OK) {
      return s;
    }
    x_source[b].size = x.size;
    std::copy(mean.begin(), mean.end(), out.x_mean.begin() + layout.offset[b]);
  }
  // Each column of a cross-product X_b^T R against its own column of Y.
  const std::vector<double> y_columns = multiblock::centre_measured(residual, n, q, out.y_mean).column_sizes;

  const uint64_t A = static_cast<uint64_t>(n_components);
  out.n_components = n_components;
  out.selected_block_per_component.assign(A, 0);
  out.coefficients.assign(multiblock::checked_size(P, q), 0.0);
  out.predictions.resize(multiblock::checked_size(n, q));
  for (uint64_t i = 0; i < n; ++i) std::copy(out.y_mean.begin(), out.y_mean.end(), out.predictions.begin() + i * q);

  // Scores t_k (k x n), their squared norms, and concatenated weights r_k (k x P) of the
  // k components fitted so far, with t_k = centred concatenated X times r_k; the loading p_k
  // of each, and the components each block won: M_b's rank-one steps. They grow with the
  // components found, not with the count asked for: the loop ends at the first component
  // that no block can propose, which may come long before A. `score_level` holds, per
  // component, the rounding level of a score of the block that won it when it won.
  std::vector<double> scores, score_ss, score_level, weights;
  std::vector<std::vector<double>> loadings;
  std::vector<std::vector<uint64_t>> won(n_blocks);
  Candidate best, current;
  for (Candidate* c : {&best, &current}) {
    c->t.resize(n);
    c->yt.resize(q);
  }
  std::vector<double> C, c(q), r(P), c_levels(q), r_columns;
  for (uint64_t k = 0; k < A; ++k) {
    double best_criterion = -std::numeric_limits<double>::infinity();
    size_t chosen = n_blocks;
    best.alpha.resize(k);
    current.alpha.resize(k);
    // Whether every block's cross-product is exactly zero (nothing left at all, not even
    // rounding: a constant Y), and whether some block found a direction.
    bool spent = true, directed = false;
    // The norms of the residual's columns, taken where a level reads them.
    r_columns.clear();
    for (size_t b = 0; b < n_blocks; ++b) {
      const uint64_t p = layout.width[b];
      const int64_t rp = static_cast<int64_t>(p);
      // The block has been deflated by the components it won, the residual by all k, and
      // the score below is orthogonalised against all k.
      x_source[b].roundings = static_cast<int64_t>(n + p + q + 4 * (won[b].size() + k));
      const double level = multiblock::score_rounding_level(x_source[b]);
      multiblock::matmul_TN(X[b], residual, n, p, q, C);
      // X_b^T R: a score's level times each centred target column's size.
      for (uint64_t l = 0; l < q; ++l) c_levels[l] = level * y_columns[l];
      CrossDirection found =
          multiblock::dominant_direction(C, p, q, current.w, {}, &c_levels, tie_choice_of(&ctx), tie_move_of(&ctx));
      if (found == CrossDirection::kNone && !std::all_of(C.begin(), C.end(), [](double v) { return v == 0.0; })) {
        spent = false;
        // Within the rounding of the data's sizes, but the block and the residual keep that
        // rounding while their norms shrink: X_b^T R rounds as each one's size times the
        // other's norm (as NIPALS measures its weights), which is judged where it is smaller.
        if (r_columns.empty()) multiblock::column_norms(residual, n, q, r_columns);
        const double x_norm = numerics::norm_in_unit(X[b].data(), X[b].size());
        bool smaller = false;
        for (uint64_t l = 0; l < q; ++l) {
          const double tight =
              level * r_columns[l] + x_norm * numerics::rounding_level(y_columns[l], x_source[b].roundings);
          if (tight < c_levels[l]) {
            c_levels[l] = tight;
            smaller = true;
          }
        }
        if (smaller) {
          found =
              multiblock::dominant_direction(C, p, q, current.w, {}, &c_levels, tie_choice_of(&ctx), tie_move_of(&ctx));
        }
      }
      if (found == CrossDirection::kNone) continue;
      spent = false;
      directed = true;
      if (found == CrossDirection::kTie) {
        // The block's direction is tied within what its cross-product carries: the data hold
        // no proposal of that block for this component.
        return tie_failure(&ctx, "ROSA power iteration failed to converge at component %llu", static_cast<int64_t>(k));
      }
      double* t = current.t.data();
      pls::x_times(X[b].data(), rn, rp, current.w.data(), t);
      // The score carries the rounding of X_b w, and, through each coefficient, that of the
      // earlier score it was made orthogonal to.
      double t_level = level;
      for (uint64_t l = 0; l < k; ++l) {
        const double* tl = scores.data() + l * n;
        double alpha = 0.0;
        if (std::sqrt(score_ss[l]) > score_level[l]) {
          alpha = pls::dot(t, tl, rn) / score_ss[l];
          for (uint64_t i = 0; i < n; ++i) t[i] -= alpha * tl[i];
          t_level += std::fabs(alpha) * score_level[l];
        }
        current.alpha[l] = alpha;
      }
      const double tt = pls::dot(t, t, rn);
      // t = X_b w, w of unit length.
      if (std::sqrt(tt) <= t_level) continue;
      current.level = t_level;
      // The drop in the residual's sum of squares that regressing it on t would bring.
      pls::xt_times(residual.data(), rn, rq, t, current.yt.data());
      const double criterion = pls::dot(current.yt.data(), current.yt.data(), rq) / tt;
      if (criterion > best_criterion) {
        best_criterion = criterion;
        chosen = b;
        std::swap(best, current);
      }
    }
    if (chosen == n_blocks) {
      // Data with nothing left (not even rounding) end the fit with the components found; a
      // candidate within the rounding it carries is no component, and the count asked for is
      // refused, naming it. Blocks of zeros (every row alike) never held a component, while
      // the residual holds one to fit.
      const auto holds_nothing = [&](const std::vector<double>& block) {
        return pls::x_holds_nothing_for(block.data(), static_cast<int64_t>(block.size()), residual.data(),
                                        static_cast<int64_t>(residual.size()));
      };
      if (spent && !(k == 0 && std::all_of(X.begin(), X.end(), holds_nothing))) break;
      ctx.set_errorf("ROSA %s vanished at component %llu", directed ? "X score" : "covariance",
                     static_cast<unsigned long long>(k));
      return QMX_STATUS_NUMERICAL_FAILURE;
    }
    // Every block is centred: n rows hold n - 1 components. A score found for the n-th is what
    // centring rounded off the columns (their rounded means, alike in every row), never a
    // component.
    if (k + 1 >= n) {
      ctx.set_errorf("ROSA X score vanished at component %llu", static_cast<unsigned long long>(k));
      return QMX_STATUS_NUMERICAL_FAILURE;
    }

    const uint64_t p = layout.width[chosen];
    const int64_t rp = static_cast<int64_t>(p);
    const double* t = best.t.data();
    out.selected_block_per_component[k] = static_cast<int32_t>(chosen);
    const double tt = pls::dot(t, t, rn);
    for (uint64_t l = 0; l < q; ++l) c[l] = best.yt[l] / tt;
    for (uint64_t i = 0; i < n; ++i) {
      for (uint64_t l = 0; l < q; ++l) {
        const double f = t[i] * c[l];
        out.predictions[i * q + l] += f;
        residual[i * q + l] -= f;
      }
    }
    // The loading is taken before the winner is deflated.
    std::vector<double>& loading = loadings.emplace_back(p);
    pls::xt_times(X[chosen].data(), rn, rp, t, loading.data());
    for (double& v : loading) v /= tt;
    // r = M_s w - sum of alpha_l r_l, so that t = centred concatenated X times r; M_s w is
    // w on the block's own columns less r_m (p_m . w) for every component m it won.
    std::fill(r.begin(), r.end(), 0.0);
    std::copy(best.w.begin(), best.w.end(), r.begin() + layout.offset[chosen]);
    for (const uint64_t m : won[chosen]) {
      const double d = pls::dot(loadings[m].data(), best.w.data(), rp);
      const double* rm = weights.data() + m * P;
      for (uint64_t j = 0; j < P; ++j) r[j] -= rm[j] * d;
    }
    for (uint64_t l = 0; l < k; ++l) {
      const double alpha = best.alpha[l];
      const double* rl = weights.data() + l * P;
      for (uint64_t j = 0; j < P; ++j) r[j] -= alpha * rl[j];
    }
    won[chosen].push_back(k);
    for (uint64_t j = 0; j < P; ++j) {
      for (uint64_t l = 0; l < q; ++l) out.coefficients[j * q + l] += r[j] * c[l];
    }
    pls::deflate(X[chosen].data(), rn, rp, t, loading.data());
    scores.insert(scores.end(), t, t + n);
    score_ss.push_back(tt);
    score_level.push_back(best.level);
    weights.insert(weights.end(), r.begin(), r.end());
  }
  ctx.clear_error();
  return QMX_STATUS_OK;
}

}  // namespace

qmx_status_t fit_rosa(Context& ctx, const Config& /*config*/, const std::vector<qmx_matrix_view_t>& blocks,
                      const qmx_matrix_view_t& Y, int32_t n_components, RosaResult& out) {
  // Past a tied pair the fit is served where both choices within it give one answer.
  int64_t columns = 0;
  for (const qmx_matrix_view_t& block : blocks) columns += block.cols;
  return fit_past_ties_by_coefficients(ctx, n_components, Y.rows, columns, Y.cols, out, [&](RosaResult& into) {
    return rosa_run(ctx, blocks, Y, n_components, into);
  });
}

}  // namespace qmx::core
