#include "zad/zad_chain_ridge_pls.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "numerics/rounding_bounds.hpp"
#include "zad/superblock_design.hpp"
#include "zad/superblock_heads.hpp"
#include "zad/superblock_kernels.hpp"

namespace qmx::core {

namespace {

using zad::Fold;
using zad::Head;
using zad::HeadSpec;

// Scratch of directions_held, kept across its calls.
struct HeldScratch {
  std::vector<double> centre, sums, squares, left, slack, level, Q, A, w;
  std::vector<char> measured;
};

// How many directions the chain's output Z (n x p, row-major) holds above the rounding it
// carries, up to `limit`: its columns (centred when `center`) pivoted by the largest part
// left off the earlier pivots, each column's part measured against its own rounding level,
// that of the column of the rows the chain read (norms `read`) and of Z's column. The
// chain's rounding is relative to what it read, not to Z: a chain that removes lines leaves
// rows of lines one direction of signal, or none, whatever Z's own size, and a component
// past that fits its rounding.
// What is left of each column is tracked as its sum of squares (about its first row, then
// moved to its mean) less its squared parts along the pivots, which is exact to within the
// rounding of those sums; a column is measured on its values (its part off the pivots formed
// and projected once more) only where that leaves the answer open, so ordinary data cost a
// pass over Z per pivot.
int64_t directions_held(const std::vector<double>& Z, int64_t n, int64_t p, bool center,
                        const std::vector<double>& read, int64_t limit, HeldScratch& h) {
  h.centre.assign(Z.begin(), Z.begin() + p);
  if (!center) std::fill(h.centre.begin(), h.centre.end(), 0.0);
  h.sums.assign(static_cast<size_t>(p), 0.0);
  h.squares.assign(static_cast<size_t>(p), 0.0);
  for (int64_t i = 0; i < n; ++i) {
    const double* z = Z.data() + i * p;
    for (int64_t j = 0; j < p; ++j) {
      const double v = z[j] - h.centre[j];
      h.sums[j] += v;
      h.squares[j] += v * v;
    }
  }
  // The squares about the mean, what the move and the later downdates may be off by (the
  // rounding of the sums), and each column's level.
  const int64_t k = n + p + 2 * limit;
  h.slack.resize(static_cast<size_t>(p));
  h.level.resize(static_cast<size_t>(p));
  for (int64_t j = 0; j < p; ++j) {
    const double moved = center ? h.sums[j] * (h.sums[j] / static_cast<double>(n)) : 0.0;
    if (center) h.centre[j] += h.sums[j] / static_cast<double>(n);
    h.slack[j] = numerics::rounding_level(h.squares[j] + moved, k);
    h.squares[j] = std::max(h.squares[j] - moved, 0.0);
    h.level[j] = numerics::rounding_level(numerics::norm_of_pair(read[j], std::sqrt(h.squares[j])), n + p + 1);
  }
  h.left = h.squares;
  h.Q.resize(static_cast<size_t>(n * limit));
  h.A.assign(static_cast<size_t>(p), 0.0);
  h.w.resize(static_cast<size_t>(n));
  h.measured.assign(static_cast<size_t>(p), 0);
  // Column j's part off the first `s` pivots, formed from its values, into w; its norm.
  const auto measure = [&](int64_t j, int64_t s) {
    double* w = h.w.data();
    for (int64_t i = 0; i < n; ++i) w[i] = Z[i * p + j] - h.centre[j];
    for (int pass = 0; pass < 2; ++pass) {
      for (int64_t t = 0; t < s; ++t) {
        const double* q = h.Q.data() + t * n;
        double along = 0.0;
        for (int64_t i = 0; i < n; ++i) along += q[i] * w[i];
        for (int64_t i = 0; i < n; ++i) w[i] -= along * q[i];
      }
    }
    double ss = 0.0;
    for (int64_t i = 0; i < n; ++i) ss += w[i] * w[i];
    return std::sqrt(ss);
  };
  // Whether column j's tracked part could lie above its level.
  const auto open = [&](int64_t j) { return h.left[j] + h.slack[j] > h.level[j] * h.level[j]; };
  for (int64_t s = 0; s < limit; ++s) {
    // The column with the most left against its level, measured; one measured within its
    // level is left out and the next tried, while a tracked value could still lie above.
    double norm = 0.0;
    int64_t pivot = -1;
    for (;;) {
      int64_t j = -1;
      for (int64_t c = 0; c < p; ++c) {
        if (h.measured[c] != 0 || !open(c)) continue;
        if (j < 0 || h.left[c] * (h.level[j] * h.level[j]) > h.left[j] * (h.level[c] * h.level[c])) j = c;
      }
      if (j < 0) break;
      norm = measure(j, s);
      if (norm > h.level[j]) {
        pivot = j;
        break;
      }
      h.measured[j] = 1;
    }
    if (pivot < 0) return s;
    if (s + 1 == limit) break;
    double* q = h.Q.data() + s * n;
    for (int64_t i = 0; i < n; ++i) q[i] = h.w[i] / norm;
    std::fill(h.A.begin(), h.A.end(), 0.0);
    for (int64_t i = 0; i < n; ++i) {
      const double* z = Z.data() + i * p;
      for (int64_t j = 0; j < p; ++j) h.A[j] += q[i] * (z[j] - h.centre[j]);
    }
    for (int64_t j = 0; j < p; ++j) h.left[j] -= h.A[j] * h.A[j];
    std::fill(h.measured.begin(), h.measured.end(), 0);
  }
  return limit;
}

qmx_status_t check_grid(Context& ctx, const std::vector<Fold>& folds, const ChainRidgePlsOptions& o, int64_t p) {
  if (const qmx_status_t s = zad::check_components(ctx, o.pls_components, folds, p); s != QMX_STATUS_OK) return s;
  return zad::check_ridge_lambdas(ctx, o.ridge_lambdas);
}

}  // namespace

qmx_status_t fit_zad_chain_ridge_pls(Context& ctx, const std::vector<std::vector<OperatorEntry>>& chains,
                                     const qmx_matrix_view_t& Xv, const qmx_matrix_view_t& Yv,
                                     const std::vector<int32_t>& fold_ids, const ChainRidgePlsOptions& options,
                                     MethodResult& out) {
  std::vector<double> X, Y;
  if (const qmx_status_t s = zad::dense_xy(ctx, Xv, Yv, X, Y); s != QMX_STATUS_OK) return s;
  const int64_t n = Xv.rows, p = Xv.cols, q = Yv.cols;
  if (chains.empty() || std::any_of(chains.begin(), chains.end(), [](const auto& c) { return c.empty(); })) {
    ctx.set_error("chains must contain at least one non-empty strict ZAD chain");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  std::vector<Fold> folds;
  if (const qmx_status_t s = zad::make_folds(ctx, fold_ids, n, folds); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s = check_grid(ctx, folds, options, p); s != QMX_STATUS_OK) return s;

  // The same grid for every chain: component counts outer, lambdas inner.
  std::vector<HeadSpec> grid;
  for (const int32_t c : options.pls_components) {
    for (const double lambda : options.ridge_lambdas) grid.push_back({2, options.center_x, options.center_y, c, lambda});
  }
  const size_t G = grid.size();
  int32_t c_max = 0;
  for (const HeadSpec& h : grid) c_max = std::max(c_max, h.n_components);

  std::vector<double> table;
  table.reserve(chains.size() * G * 5);
  double best_score = std::numeric_limits<double>::infinity();
  size_t best_chain = 0, best_candidate = 0;
  bool found = false;
  std::vector<double> best_oof;
  std::vector<std::vector<double>> oof(G);
  std::vector<double> z_train, z_valid;
  std::vector<char> unfittable(G);
  HeldScratch held_scratch;
  // Each column's norm over each fold's training rows, which every chain reads.
  std::vector<std::vector<double>> read_norm(folds.size(), std::vector<double>(static_cast<size_t>(p), 0.0));
  for (size_t f = 0; f < folds.size(); ++f) {
    for (const uint64_t i : folds[f].train) {
      for (int64_t j = 0; j < p; ++j) read_norm[f][j] += X[i * p + j] * X[i * p + j];
    }
    for (double& v : read_norm[f]) v = std::sqrt(v);
  }
  for (size_t chain = 0; chain < chains.size(); ++chain) {
    for (std::vector<double>& m : oof) m.assign(static_cast<size_t>(n * q), 0.0);
    std::fill(unfittable.begin(), unfittable.end(), 0);
    const bool rounds = chain_rounds(chains[chain]);
    for (size_t f = 0; f < folds.size(); ++f) {
      const Fold& fold = folds[f];
      const auto n_train = static_cast<int64_t>(fold.train.size());
      const auto n_valid = static_cast<int64_t>(fold.validation.size());
      if (const qmx_status_t s = zad::apply_chain(ctx, chains[chain], zad::take_rows(X, p, fold.train), n_train, p,
                                                  z_train);
          s != QMX_STATUS_OK) {
        return s;
      }
      // A count past what the chain's output holds on these rows fits its rounding: the
      // candidate scores +infinity.
      if (rounds) {
        const int64_t held = directions_held(z_train, n_train, p, options.center_x, read_norm[f], c_max, held_scratch);
        for (size_t c = 0; c < G; ++c) {
          if (grid[c].n_components > held) unfittable[c] = 1;
        }
      }
      if (const qmx_status_t s = zad::apply_chain(ctx, chains[chain], zad::take_rows(X, p, fold.validation), n_valid,
                                                  p, z_valid);
          s != QMX_STATUS_OK) {
        return s;
      }
      const std::vector<double> y_train = zad::take_rows(Y, q, fold.train);
      for (size_t c = 0; c < G; ++c) {
        if (unfittable[c] != 0) continue;
        Head head;
        const qmx_status_t s = zad::fit_head(ctx, grid[c], z_train, n_train, p, y_train, q, head);
        if (s == QMX_STATUS_NUMERICAL_FAILURE || s == QMX_STATUS_CONVERGENCE_FAILED) {
          // The chain cannot carry this candidate (a component count beyond its rank, say):
          // the candidate scores +infinity and the search goes on.
          ctx.clear_error();
          unfittable[c] = 1;
          continue;
        }
        if (s != QMX_STATUS_OK) return s;
        zad::predict_rows(z_valid, p, head, q, fold.validation, oof[c]);
      }
    }
    for (size_t c = 0; c < G; ++c) {
      const double score = unfittable[c] != 0 ? std::numeric_limits<double>::infinity() : zad::rmse(Y, oof[c]);
      table.insert(table.end(), {static_cast<double>(chain * G + c), static_cast<double>(chain),
                                 static_cast<double>(grid[c].n_components), grid[c].lambda, score});
      // Strictly smaller: ties keep the earlier pair, and NaN or infinity never wins.
      if (score < best_score) {
        best_score = score;
        best_chain = chain;
        best_candidate = c;
        best_oof = oof[c];
        found = true;
      }
    }
  }
  if (!found) {
    ctx.set_error("ZAD chain Ridge-PLS scoring produced no finite candidate");
    return QMX_STATUS_NUMERICAL_FAILURE;
  }

  const std::vector<OperatorEntry>& chain = chains[best_chain];
  const HeadSpec& chosen = grid[best_candidate];
  std::vector<double> Z;
  if (const qmx_status_t s = zad::apply_chain(ctx, chain, X, n, p, Z); s != QMX_STATUS_OK) return s;
  Head head;
  if (const qmx_status_t s = zad::fit_head(ctx, chosen, Z, n, p, Y, q, head); s != QMX_STATUS_OK) return s;
  // T: the chain's response to each unit spectrum, so a spectrum x becomes x T.
  std::vector<double> identity(static_cast<size_t>(p * p), 0.0), T;
  for (int64_t i = 0; i < p; ++i) identity[static_cast<size_t>(i * p + i)] = 1.0;
  if (const qmx_status_t s = zad::apply_chain(ctx, chain, identity, p, p, T); s != QMX_STATUS_OK) return s;
  identity.clear();
  identity.shrink_to_fit();
  // The intercept carries over: the chain is linear.
  std::vector<double> input_coefficients(static_cast<size_t>(p * q), 0.0);
  zad::add_folded_coefficients(T, head.coef.data(), p, q, input_coefficients);
  std::vector<double> predictions = zad::predict_input(X, n, p, input_coefficients, head.intercept, q);

  MethodResult staged = out;
  staged.set_double_matrix("predictions", std::move(predictions), n, q);
  staged.set_double_matrix("oof_predictions", std::move(best_oof), n, q);
  staged.set_double_matrix("coefficients", std::move(head.coef), p, q);
  staged.set_double_matrix("input_coefficients", std::move(input_coefficients), p, q);
  staged.set_double_matrix("intercept", std::move(head.intercept), 1, q);
  staged.set_double_matrix("candidate_scores", std::move(table), static_cast<int64_t>(chains.size() * G), 5);
  staged.int_vectors["fold_ids"] = fold_ids;
  staged.scalars["selected_candidate_id"] = static_cast<double>(best_chain * G + best_candidate);
  staged.scalars["selected_chain_id"] = static_cast<double>(best_chain);
  staged.scalars["selected_n_components"] = static_cast<double>(chosen.n_components);
  staged.scalars["selected_ridge_lambda"] = chosen.lambda;
  staged.scalars["selected_cv_rmse"] = best_score;
  staged.scalars["n_chains"] = static_cast<double>(chains.size());
  out = std::move(staged);
  ctx.clear_error();
  return QMX_STATUS_OK;
}

}  // namespace qmx::core
