#include "zad/zad_superblock.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <utility>

#include "core/alloc.hpp"
#include "core/view.hpp"
#include "zad/strict_operator.hpp"
#include "zad/superblock_design.hpp"
#include "zad/superblock_heads.hpp"
#include "zad/superblock_kernels.hpp"

namespace qmx::core {

namespace {

using zad::Design;
using zad::Fold;
using zad::Head;
using zad::HeadSpec;

// The candidate heads in grid order (Ridge-PLS: component counts outer, lambdas inner).
std::vector<HeadSpec> candidate_grid(const SuperblockOptions& o) {
  std::vector<HeadSpec> grid;
  if (o.head == 0) {
    for (const double alpha : o.alphas) grid.push_back({0, true, o.center_y, 0, alpha});
  } else if (o.head == 1) {
    for (const int32_t c : o.pls_components) grid.push_back({1, true, o.center_y, c, 0.0});
  } else {
    for (const int32_t c : o.pls_components) {
      for (const double lambda : o.alphas) grid.push_back({2, true, true, c, lambda});
    }
  }
  return grid;
}

// The grid of `head` against its bounds; a component count may not exceed what the smallest
// training fold (less one) or the widest superblock (K p columns) can carry.
qmx_status_t check_grid(Context& ctx, const SuperblockOptions& o, const std::vector<Fold>& folds, int64_t K, int64_t p) {
  if (o.head == 0) {
    const bool ok = !o.alphas.empty() &&
                    std::all_of(o.alphas.begin(), o.alphas.end(), [](double a) { return std::isfinite(a) && a > 0.0; });
    if (!ok) {
      ctx.set_error("alphas must be finite and strictly positive");
      return QMX_STATUS_INVALID_ARGUMENT;
    }
    return QMX_STATUS_OK;
  }
  if (o.head != 1 && o.head != 2) {
    ctx.set_errorf("superblock head must be 0 (Ridge), 1 (PLS) or 2 (Ridge-PLS), got %d", o.head);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  int64_t features = 0;
  if (!checked_mul(K, p, &features)) features = std::numeric_limits<int64_t>::max();
  if (const qmx_status_t s = zad::check_components(ctx, o.pls_components, folds, features); s != QMX_STATUS_OK) {
    return s;
  }
  if (o.head == 2) return zad::check_ridge_lambdas(ctx, o.alphas);
  return QMX_STATUS_OK;
}

// A candidate the rows cannot carry (a penalty too small to outweigh what rounding leaves, a
// count past what the superblock holds) fails with one of these; it scores +infinity and the
// grid goes on without it.
bool cannot_carry(qmx_status_t s) { return s == QMX_STATUS_NUMERICAL_FAILURE || s == QMX_STATUS_CONVERGENCE_FAILED; }

// The candidate's parameters as a refusal names them.
std::string candidate_name(const SuperblockOptions& o, const HeadSpec& spec) {
  char text[96];
  if (o.head == 0) {
    std::snprintf(text, sizeof text, "alpha %g", spec.lambda);
  } else if (o.head == 1) {
    std::snprintf(text, sizeof text, "%d components", spec.n_components);
  } else {
    std::snprintf(text, sizeof text, "%d components, ridge lambda %g", spec.n_components, spec.lambda);
  }
  return text;
}

// The first smallest score among the candidates still carried (NaN never chosen); -1 when
// none is left.
int64_t best_carried(const std::vector<double>& scores, const std::vector<std::string>& refused) {
  std::vector<double> open = scores;
  for (size_t c = 0; c < open.size(); ++c) {
    if (!refused[c].empty()) open[c] = std::numeric_limits<double>::quiet_NaN();
  }
  return zad::argmin_ignoring_nan(open);
}

// One row of the score table: index, the head's parameters, the score.
void score_row(const SuperblockOptions& o, const HeadSpec& spec, size_t index, double score, std::vector<double>& t) {
  t.push_back(static_cast<double>(index));
  if (o.head == 0) {
    t.push_back(spec.lambda);
  } else {
    t.push_back(static_cast<double>(spec.n_components));
    if (o.head == 2) t.push_back(spec.lambda);
  }
  t.push_back(score);
}

// 7 where no candidate can be served, naming each with its failure.
qmx_status_t refuse_grid(Context& ctx, const SuperblockOptions& o, const std::vector<HeadSpec>& grid,
                         const std::vector<std::string>& refused) {
  std::string why = "ZAD superblock: no candidate of the grid can be served";
  for (size_t c = 0; c < grid.size(); ++c) {
    why += c == 0 ? ": " : "; ";
    why += candidate_name(o, grid[c]) + " (" + (refused[c].empty() ? std::string("scored NaN") : refused[c]) + ")";
  }
  ctx.set_error(why.c_str());
  return QMX_STATUS_NUMERICAL_FAILURE;
}

}  // namespace

qmx_status_t fit_zad_superblock(Context& ctx, const std::vector<OperatorEntry>& operators, const qmx_matrix_view_t& Xv,
                                const qmx_matrix_view_t& Yv, const std::vector<int32_t>& fold_ids,
                                const SuperblockOptions& options, MethodResult& out) {
  std::vector<double> X, Y;
  if (const qmx_status_t s = zad::dense_xy(ctx, Xv, Yv, X, Y); s != QMX_STATUS_OK) return s;
  const int64_t n = Xv.rows, p = Xv.cols, q = Yv.cols;
  if (operators.empty()) {
    ctx.set_error("operators must contain at least one strict ZAD operator");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  const auto K = static_cast<int64_t>(operators.size());
  std::vector<Fold> folds;
  if (const qmx_status_t s = zad::make_folds(ctx, fold_ids, n, folds); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s = check_grid(ctx, options, folds, K, p); s != QMX_STATUS_OK) return s;
  const std::vector<HeadSpec> grid = candidate_grid(options);

  // Cross-validation: the design (blocks, weights, means, scales) of each fold is learnt on
  // its training rows alone, and every candidate is fitted on that fold's superblock.
  std::vector<std::vector<double>> oof(grid.size(), std::vector<double>(static_cast<size_t>(n * q), 0.0));
  // Why each candidate cannot be served (its first failing fit); empty while it can.
  std::vector<std::string> refused(grid.size());
  for (size_t f = 0; f < folds.size(); ++f) {
    const Fold& fold = folds[f];
    const auto n_train = static_cast<int64_t>(fold.train.size());
    const auto n_valid = static_cast<int64_t>(fold.validation.size());
    const std::vector<double> x_train = zad::take_rows(X, p, fold.train);
    const std::vector<double> y_train = zad::take_rows(Y, q, fold.train);
    const std::vector<double> x_valid = zad::take_rows(X, p, fold.validation);
    Design design;
    std::vector<double> s_train, s_valid;
    if (const qmx_status_t s = zad::train_design(ctx, operators, x_train, n_train, p, y_train, q, options, design,
                                                 s_train);
        s != QMX_STATUS_OK) {
      return s;
    }
    if (const qmx_status_t s = zad::apply_design(ctx, operators, design, x_valid, n_valid, p, s_valid);
        s != QMX_STATUS_OK) {
      return s;
    }
    const auto w = static_cast<int64_t>(design.selected.size()) * p;
    for (size_t c = 0; c < grid.size(); ++c) {
      if (!refused[c].empty()) continue;
      Head head;
      const qmx_status_t s = zad::fit_head(ctx, grid[c], s_train, n_train, w, y_train, q, head);
      if (cannot_carry(s)) {
        refused[c] = "fold " + std::to_string(f) + ": " + ctx.error;
        ctx.clear_error();
        continue;
      }
      if (s != QMX_STATUS_OK) return s;
      zad::predict_rows(s_valid, w, head, q, fold.validation, oof[c]);
    }
  }

  // Rows no fold validates keep predictions of 0 and count in every score alike.
  std::vector<double> scores(grid.size(), std::numeric_limits<double>::infinity());
  for (size_t c = 0; c < grid.size(); ++c) {
    if (refused[c].empty()) scores[c] = zad::rmse(Y, oof[c]);
  }

  // Refit on all rows and map the head back to raw spectra. A NaN score never wins; +infinity
  // may, when nothing is smaller; a winner the rows cannot carry scores +infinity and the next
  // best is refitted.
  Design design;
  std::vector<double> S;
  if (const qmx_status_t s = zad::train_design(ctx, operators, X, n, p, Y, q, options, design, S); s != QMX_STATUS_OK) {
    return s;
  }
  const auto n_blocks = static_cast<int64_t>(design.selected.size());
  const int64_t w = n_blocks * p;
  Head head;
  int64_t best = -1;
  for (;;) {
    best = best_carried(scores, refused);
    if (best < 0) return refuse_grid(ctx, options, grid, refused);
    const qmx_status_t s = zad::fit_head(ctx, grid[static_cast<size_t>(best)], S, n, w, Y, q, head);
    if (s == QMX_STATUS_OK) break;
    if (!cannot_carry(s)) return s;
    refused[static_cast<size_t>(best)] = std::string("all rows: ") + ctx.error;
    scores[static_cast<size_t>(best)] = std::numeric_limits<double>::infinity();
    ctx.clear_error();
  }
  const HeadSpec& chosen = grid[static_cast<size_t>(best)];
  S.clear();
  S.shrink_to_fit();

  // B: the head's coefficients on the centred, unscaled, unweighted blocks.
  const std::vector<double> roots = zad::weight_roots(design.weights);
  std::vector<double> B = head.coef;
  for (int64_t j = 0; j < n_blocks; ++j) {
    double f = design.block_scales[static_cast<size_t>(j)];
    if (!roots.empty()) f *= roots[static_cast<size_t>(j)];
    for (int64_t e = j * p * q; e < (j + 1) * p * q; ++e) B[static_cast<size_t>(e)] *= f;
  }
  // Block j contributes T_j B_j, T_j the operator's response to the unit spectra.
  std::vector<double> input_coefficients(static_cast<size_t>(p * q), 0.0);
  std::vector<double> identity(static_cast<size_t>(p * p), 0.0), T;
  for (int64_t i = 0; i < p; ++i) identity[static_cast<size_t>(i * p + i)] = 1.0;
  for (int64_t j = 0; j < n_blocks; ++j) {
    const OperatorEntry& op = operators[static_cast<size_t>(design.selected[static_cast<size_t>(j)])];
    if (const qmx_status_t s = transform_zad_strict_operator(&ctx, op, rowmajor_f64_view(identity.data(), p, p), T);
        s != QMX_STATUS_OK) {
      return s;
    }
    zad::add_folded_coefficients(T, B.data() + j * p * q, p, q, input_coefficients);
  }
  std::vector<double> intercept(static_cast<size_t>(q));
  for (int64_t t = 0; t < q; ++t) {
    double shift = 0.0;
    for (int64_t k = 0; k < w; ++k) shift += B[static_cast<size_t>(k * q + t)] * design.superblock_mean[k];
    intercept[static_cast<size_t>(t)] = head.intercept[static_cast<size_t>(t)] - shift;
  }
  std::vector<double> predictions = zad::predict_input(X, n, p, input_coefficients, intercept, q);

  std::vector<double> table;
  for (size_t c = 0; c < grid.size(); ++c) score_row(options, grid[c], c, scores[c], table);
  const int64_t table_cols = options.head == 2 ? 4 : 3;

  // Entries are staged on a copy and swapped in, so a failure leaves `out` as it was.
  MethodResult staged = out;
  staged.set_double_matrix("predictions", std::move(predictions), n, q);
  staged.set_double_matrix("oof_predictions", std::move(oof[static_cast<size_t>(best)]), n, q);
  staged.set_double_matrix("coefficients", std::move(head.coef), w, q);
  staged.set_double_matrix("input_coefficients", std::move(input_coefficients), p, q);
  staged.set_double_matrix("intercept", std::move(intercept), 1, q);
  staged.set_double_matrix("candidate_scores", std::move(table), static_cast<int64_t>(grid.size()), table_cols);
  staged.set_double_matrix("block_scales", design.block_scales, n_blocks, 1);
  staged.set_double_matrix("superblock_mean", design.superblock_mean, 1, w);
  staged.int_vectors["fold_ids"] = fold_ids;
  staged.scalars["selected_candidate_id"] = static_cast<double>(best);
  staged.scalars["selected_cv_rmse"] = scores[static_cast<size_t>(best)];
  staged.scalars["n_operators"] = static_cast<double>(K);
  if (options.head == 0) {
    staged.scalars["selected_alpha"] = chosen.lambda;
  } else {
    staged.scalars["selected_n_components"] = static_cast<double>(chosen.n_components);
    if (options.head == 2) staged.scalars["selected_ridge_lambda"] = chosen.lambda;
  }
  if (options.block_mode == 1) {
    std::vector<int64_t> weighted;
    for (size_t k = 0; k < design.weights.size(); ++k) {
      if (design.weights[k] > 0.0) weighted.push_back(static_cast<int64_t>(k));
    }
    staged.int64_vectors["selected_operator_indices"] = std::move(weighted);
    staged.set_double_matrix("mkl_weights", design.weights, K, 1);
    staged.set_double_matrix("mkl_alignment_scores", design.scores, K, 1);
  } else if (options.block_mode == 2) {
    staged.int64_vectors["selected_operator_indices"] = zad::to_int64(design.selected);
    staged.set_double_matrix("active_scores", design.scores, K, 1);
  }
  out = std::move(staged);
  ctx.clear_error();
  return QMX_STATUS_OK;
}

}  // namespace qmx::core
