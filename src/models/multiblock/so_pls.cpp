// SO-PLS: each block is made orthogonal to the scores of the blocks fitted before it,
// fitted by the NIPALS kernel on the response residual, and carried onto the caller's
// columns through its transform M_b (the block = centred concatenated X times M_b).
#include "models/multiblock/so_pls.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "models/multiblock/block_list.hpp"
#include "models/multiblock/toolbox.hpp"
#include "models/past_ties.hpp"
#include "models/pls_kernels.hpp"
#include "numerics/rounding_bounds.hpp"

namespace qmx::core {

namespace {

// What a fitted block leaves for the blocks after it: its scores, one component per row
// (a x n), and its rotations on the concatenated columns (rows x a, rows = the columns up
// to the end of the block; the rotations are zero beyond); the rounding level of a score
// of the block (of the centred block's size, after the roundings before its kernel), within
// which a score column vanished; and what each score carries of rounding from its own
// arithmetic: the block's columns as the kernel took them (the p products of a score X w and
// 4 roundings per orthogonalisation step before it) and 4 per deflation within the kernel.
struct FittedBlock {
  uint64_t a = 0;
  uint64_t rows = 0;
  std::vector<double> scores;
  std::vector<double> rotations;
  double score_level = 0.0;
  // The rounding score l carries: each column's rounding (of its own size, and what the
  // earlier scores left in it) as the score's weight takes it, so that a score of small
  // columns beside large ones carries the small columns' rounding.
  std::vector<double> score_roundings;
};

// The rounding of the block's a scores X w_k (W p x a), X's column j of size `sizes[j]`
// carrying `carried[j]` beyond its own rounding, after `roundings` and 4 per deflation.
std::vector<double> score_roundings_of(const std::vector<double>& W, uint64_t p, uint64_t a,
                                       const std::vector<double>& sizes, const std::vector<double>& carried,
                                       int64_t roundings) {
  std::vector<double> out(a);
  for (uint64_t k = 0; k < a; ++k) {
    double size = 0.0, error = 0.0;
    for (uint64_t j = 0; j < p; ++j) {
      size += sizes[j] * std::fabs(W[j * a + k]);
      error += carried[j] * std::fabs(W[j * a + k]);
    }
    out[k] = numerics::rounding_level(size, roundings + 4 * static_cast<int64_t>(k)) + error;
  }
  return out;
}

// Makes the centred block X (n x p) orthogonal to every earlier score column in turn,
// each coefficient taken against the block as already changed (Gram-Schmidt order), and
// takes the same steps on M_b. Only M_b's rows of the earlier blocks change, so only they
// are held: `corrections` (earlier columns x p), the block's own rows staying the identity.
// Returns the number of steps taken; `error` receives what the earlier scores' rounding left
// in each column of the block: each score is the data's up to the rounding of its own
// arithmetic, and the column loses that times the step's coefficient (summed over the steps).
// Where the block lies all but inside the earlier scores' span, what is left of it is of
// that size: rounding, large against the block's own where a small earlier score took a
// large share of it.
uint64_t orthogonalise(std::vector<double>& X, uint64_t n, uint64_t p, const std::vector<FittedBlock>& earlier,
                       std::vector<double>& corrections, std::vector<double>& error) {
  const int64_t rn = static_cast<int64_t>(n), rp = static_cast<int64_t>(p);
  std::vector<double> c(p);
  uint64_t steps = 0;
  error.assign(p, 0.0);
  for (const FittedBlock& k : earlier) {
    for (uint64_t l = 0; l < k.a; ++l) {
      const double* t = k.scores.data() + l * n;
      const double tt = pls::dot(t, t, rn);
      if (std::sqrt(tt) <= k.score_level) continue;
      ++steps;
      pls::xt_times(X.data(), rn, rp, t, c.data());
      for (double& v : c) v /= tt;
      pls::deflate(X.data(), rn, rp, t, c.data());
      for (uint64_t j = 0; j < p; ++j) error[j] += std::fabs(c[j]) * k.score_roundings[l];
      // M_b loses c times column l of the earlier block's concatenated rotations.
      for (uint64_t r = 0; r < k.rows; ++r) {
        const double x = k.rotations[r * k.a + l];
        if (x == 0.0) continue;
        double* m = corrections.data() + r * p;
        for (uint64_t j = 0; j < p; ++j) m[j] -= c[j] * x;
      }
    }
  }
  return steps;
}

// The first of the kernel's formed components (T n x a, Q q x a, B a) whose cross-product
// with the Y it met, Y_k^T t_k = c_k t_k^T t_k (Y_k: `Y`, the block's Y residual, less the
// block's earlier components), is within its rounding, where the block's column j carries
// `carried[j]` beyond its own (what the earlier scores' rounding left in it): that as the
// weight w_k (of W, p x a) takes it, times |Y_k|, with the
// product level of the score's rounding (of `x`) and Y's (of `y`), after the kernel's
// roundings; `formed` (the components formed) when none is. Y is consumed.
uint64_t first_carried_component(const std::vector<double>& T, const std::vector<double>& W,
                                 const std::vector<double>& Q, const std::vector<double>& B, std::vector<double>& Y,
                                 uint64_t n, uint64_t p, uint64_t q, uint64_t a, uint64_t formed,
                                 const multiblock::RoundingSource& x, const multiblock::RoundingSource& y,
                                 const std::vector<double>& carried) {
  const int64_t rn = static_cast<int64_t>(n), rq = static_cast<int64_t>(q);
  std::vector<double> t(n), c(q), u(n);
  for (uint64_t k = 0; k < formed; ++k) {
    for (uint64_t i = 0; i < n; ++i) t[i] = T[i * a + k];
    for (uint64_t l = 0; l < q; ++l) c[l] = Q[l * a + k];
    const double tt = pls::dot(t.data(), t.data(), rn);
    const double cross = std::sqrt(pls::dot(c.data(), c.data(), rq)) * tt;
    const int64_t roundings = std::max(x.roundings, y.roundings) + 4 * static_cast<int64_t>(k);
    double in_score = 0.0;
    for (uint64_t j = 0; j < p; ++j) in_score += carried[j] * std::fabs(W[j * a + k]);
    const double level =
        (numerics::rounding_level(x.size, roundings) + in_score) * numerics::norm_in_unit(Y.data(), Y.size()) +
        std::sqrt(tt) * numerics::rounding_level(y.size, roundings);
    if (cross <= level) return k;
    // Y loses t (b c)^T, as the kernel deflates it.
    for (uint64_t i = 0; i < n; ++i) u[i] = t[i] * B[k];
    pls::deflate(Y.data(), rn, rq, u.data(), c.data());
  }
  return formed;
}

}  // namespace

namespace {

// SO-PLS with one block: NIPALS PLS of Y on it, as the core fits it.
qmx_status_t so_pls_one_block(Context& ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y, int32_t a,
                              SoPlsResult& out) {
  const qmx_status_t s = multiblock::one_block_nipals(ctx, X, Y, a, "SO-PLS NIPALS ", " of block 0", out.x_mean,
                                                      out.y_mean, out.coefficients, out.predictions);
  if (s == QMX_STATUS_OK) {
    out.n_blocks = 1;
    out.n_components_per_block = {a};
  }
  return s;
}

// fit_so_pls in one run, taking the context's choice within a tied pair.
qmx_status_t so_pls_run(Context& ctx, const std::vector<qmx_matrix_view_t>& blocks, const qmx_matrix_view_t& Y,
                        const std::vector<int32_t>& n_components_per_block, SoPlsResult& out) {
  out = SoPlsResult{};
  if (blocks.empty()) {
    ctx.set_error("SO-PLS requires at least one X block");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (n_components_per_block.size() != blocks.size()) {
    ctx.set_error("n_components_per_block must have one entry per block");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (std::any_of(n_components_per_block.begin(), n_components_per_block.end(), [](int32_t a) { return a < 0; })) {
    ctx.set_error("n_components_per_block entries must be >= 0");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  for (const qmx_matrix_view_t& block : blocks) {
    if (block.rows != Y.rows) {
      ctx.set_error("all X blocks must have the same row count as Y");
      return QMX_STATUS_SHAPE_MISMATCH;
    }
  }
  // The scores of the earlier blocks are sized by the row count, and every component
  // starts from a column of Y.
  if (Y.rows == 0) {
    ctx.set_error("SO-PLS requires at least one row");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (Y.cols == 0 &&
      std::any_of(n_components_per_block.begin(), n_components_per_block.end(), [](int32_t a) { return a > 0; })) {
    ctx.set_error("SO-PLS requires at least one Y column");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (blocks.size() == 1 && n_components_per_block[0] > 0) {
    return so_pls_one_block(ctx, blocks[0], Y, n_components_per_block[0], out);
  }
  std::vector<double> residual;
  if (const qmx_status_t s = multiblock::copy_matrix(ctx, Y, "Y", residual); s != QMX_STATUS_OK) return s;
  const uint64_t n = static_cast<uint64_t>(Y.rows), q = static_cast<uint64_t>(Y.cols);
  // The kernel measures what vanished against the centred Y (and its first column, where
  // every component starts) and the centred blocks, each column with what centring rounded
  // off it, which the residual and the orthogonalised blocks keep as their sizes.
  const multiblock::Centred y = multiblock::centre_measured(residual, n, q, out.y_mean);
  multiblock::NipalsSources sources;
  sources.y = {.size = y.size};
  sources.y0 = {.size = y.first_size};
  sources.y_columns = y.column_sizes;

  const multiblock::ColumnLayout layout = multiblock::column_layout(blocks);
  out.n_blocks = static_cast<int32_t>(blocks.size());
  out.n_components_per_block = n_components_per_block;
  out.x_mean.assign(layout.total, 0.0);
  out.coefficients.assign(multiblock::checked_size(layout.total, q), 0.0);
  out.predictions.resize(multiblock::checked_size(n, q));
  for (uint64_t i = 0; i < n; ++i) std::copy(out.y_mean.begin(), out.y_mean.end(), out.predictions.begin() + i * q);

  std::vector<FittedBlock> fitted;
  fitted.reserve(blocks.size());
  std::vector<double> X, mean, corrections, Y_copy, W, T, P, Q, B, coef, R, product;
  for (size_t b = 0; b < blocks.size(); ++b) {
    multiblock::Centred x;
    if (const qmx_status_t s = multiblock::copy_centred(ctx, blocks[b], "X_block", X, mean, x); s != QMX_STATUS_OK) {
      return s;
    }
    sources.x = {.size = x.size};
    // A later block is judged column by column: its columns keep their own units.
    if (b > 0) {
      sources.x_columns = x.column_sizes;
    } else {
      sources.x_columns.clear();
    }
    const uint64_t off = layout.offset[b], p = layout.width[b];
    std::copy(mean.begin(), mean.end(), out.x_mean.begin() + off);
    corrections.assign(multiblock::checked_size(off, p), 0.0);
    // The block has lost every earlier score column, and so has the Y residual (as the
    // earlier blocks' fitted parts). What the earlier scores' rounding left in the block is
    // judged after the kernel, which takes the block as its data.
    std::vector<double> carried;
    const uint64_t steps = orthogonalise(X, n, p, fitted, corrections, carried);
    const bool carries = std::any_of(carried.begin(), carried.end(), [](double v) { return v > 0.0; });
    sources.x.roundings = sources.y.roundings = static_cast<int64_t>(n + p + q + 4 * steps);

    FittedBlock& f = fitted.emplace_back();
    f.a = static_cast<uint64_t>(n_components_per_block[b]);
    f.score_level = multiblock::score_rounding_level(sources.x);
    if (f.a == 0) continue;
    const uint64_t a = f.a;
    Y_copy = residual;
    // The kernel's convergence test is taken in the unit of the centred block.
    uint64_t tied = 0;
    if (multiblock::nipals_pls(X, Y_copy, n, p, q, a, W, T, P, Q, B, x.unit, sources, &tied, &ctx) !=
        QMX_STATUS_OK) {
      // X^T Y's two leading singular values are tied within what it carries: the data hold no
      // direction for that component of the block.
      ctx.set_errorf("SO-PLS NIPALS iteration failed to converge at component %llu of block %llu",
                     static_cast<unsigned long long>(tied), static_cast<unsigned long long>(b));
      return QMX_STATUS_CONVERGENCE_FAILED;
    }
    // A component whose score vanished is rounding: the count asked for the block is refused,
    // naming it. Only a block and residual with nothing left between them, not even rounding
    // (X^T Y exactly zero, as for a block inside the earlier scores' span to the last bit),
    // keep their empty components. The kernel left X and Y as that component found them.
    // A component the block carries only through the earlier scores' rounding is rounding too.
    const uint64_t empty = multiblock::first_empty_component(T, n, a);
    uint64_t vanished = a;
    if (empty < a) {
      multiblock::matmul_TN(X, Y_copy, n, p, q, product);
      if (!std::all_of(product.begin(), product.end(), [](double v) { return v == 0.0; })) vanished = empty;
    }
    // Only a formed component is judged so: the empty ones stand as judged above.
    if (carries && empty > 0) {
      product = residual;
      const uint64_t k =
          first_carried_component(T, W, Q, B, product, n, p, q, a, empty, sources.x, sources.y, carried);
      if (k < empty) vanished = k;
    }
    if (vanished < a) {
      ctx.set_errorf("SO-PLS NIPALS score vanished at component %llu of block %llu",
                     static_cast<unsigned long long>(vanished), static_cast<unsigned long long>(b));
      return QMX_STATUS_NUMERICAL_FAILURE;
    }
    multiblock::coefficients_from_nipals(W, P, Q, B, p, q, a, coef, &R);

    // coefficients += M_b coef_b and R~_b = M_b R_b: the correction rows, then the
    // identity rows of the block itself.
    multiblock::matmul(corrections, coef, off, p, q, product);
    for (uint64_t e = 0; e < off * q; ++e) out.coefficients[e] += product[e];
    for (uint64_t e = 0; e < p * q; ++e) out.coefficients[off * q + e] += coef[e];
    multiblock::matmul(corrections, R, off, p, a, f.rotations);
    f.rotations.insert(f.rotations.end(), R.begin(), R.end());
    f.rows = off + p;
    f.score_roundings = score_roundings_of(W, p, a, x.column_sizes, carried, static_cast<int64_t>(p + 4 * steps));
    f.scores = multiblock::transpose(T, n, a);

    // The block's fitted part F = T diag(B) Q^T joins the predictions and leaves the residual.
    multiblock::matmul_scaled_NT(T, B, Q, n, a, q, product);
    for (uint64_t e = 0; e < n * q; ++e) {
      out.predictions[e] += product[e];
      residual[e] -= product[e];
    }
  }
  ctx.clear_error();
  return QMX_STATUS_OK;
}

}  // namespace

qmx_status_t fit_so_pls(Context& ctx, const Config& /*config*/, const std::vector<qmx_matrix_view_t>& blocks,
                        const qmx_matrix_view_t& Y, const std::vector<int32_t>& n_components_per_block,
                        SoPlsResult& out) {
  // Past a tied pair of a block the fit is served where both choices within it give one answer.
  int64_t most = 0, total = 0;
  for (const int32_t a : n_components_per_block) {
    most = std::max<int64_t>(most, a);
    total += std::max(a, 0);
  }
  SoPlsResult choice[2];
  bool first_served = false;
  const qmx_status_t status = fit_past_ties(
      &ctx, most, first_served,
      [&](TieRun run) {
        SoPlsResult& into = run == TieRun::kPlain ? out : choice[run == TieRun::kFirst ? 0 : 1];
        return so_pls_run(ctx, blocks, Y, n_components_per_block, into);
      },
      [&](qmx_status_t) {
        const std::vector<double>& a = choice[0].coefficients;
        const std::vector<double>& b = choice[1].coefficients;
        if (a.size() != b.size()) return false;
        int64_t columns = 0;
        for (const qmx_matrix_view_t& block : blocks) columns += block.cols;
        const int64_t products = (static_cast<int64_t>(Y.rows) + columns + Y.cols + 8) * (total + 1);
        return same_coefficients(a.data(), b.data(), a.size(), products, ctx.tie_move);
      });
  if (first_served) out = std::move(choice[0]);
  return status;
}

}  // namespace qmx::core
