// OnPLS: per block, the joint subspace from the leading singular directions of its
// cross-products with the other blocks; unique components peeled off along the directions
// outside that subspace where the block covaries most with its joint-subspace scores; joint
// components by a multiblock power iteration; and each block's reconstruction from the
// other blocks' joint scores.
#include "models/multiblock/on_pls.hpp"

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <vector>

#include "models/multiblock/block_list.hpp"
#include "models/multiblock/on_pls_kernels.hpp"
#include "models/multiblock/toolbox.hpp"
#include "models/pls_kernels.hpp"
#include "numerics/data_unit.hpp"
#include "numerics/rounding_bounds.hpp"
#include "numerics/singular_value_floors.hpp"
#include "sweep/sweep_data.hpp"

namespace qmx::core {

namespace {

using multiblock::kOnPlsSmall;

constexpr const char* kNoLeadingDirection = "OnPLS power iteration failed to converge in block %zu";

// Work limit on the joint directions of a block, n_joint x (blocks - 1).
constexpr int64_t kOnPlsMaxDirections = 1024;
using BlockList = std::vector<std::vector<double>>;

// Column c of the rows x cols matrix M.
void column_of(const std::vector<double>& M, uint64_t rows, uint64_t cols, uint64_t c, std::vector<double>& out) {
  out.resize(rows);
  for (uint64_t r = 0; r < rows; ++r) out[r] = M[r * cols + c];
}

// Column c of the rows x cols matrix M receives v.
void set_column(std::vector<double>& M, uint64_t rows, uint64_t cols, uint64_t c, const std::vector<double>& v) {
  for (uint64_t r = 0; r < rows; ++r) M[r * cols + c] = v[r];
}

// The joint-subspace basis V_i (p_i x m_i) of every block: J leading singular directions
// of its cross-product with each other block, m_i the smaller of J and their rank, the
// first m_i of them (those shared with the first other block). A direction found once the
// cross-product holds only rounding (against the product of the two blocks' sizes) is
// zero, and so is every later one of that pair: the rank counts unit directions alone.
// Where a cross-product's two leading singular values are tied within what it carries, the
// block is named in `tied` (else it stays SIZE_MAX) and the basis is of no use.
BlockList joint_subspaces(const BlockList& X, const std::vector<uint64_t>& widths, uint64_t n, uint64_t J,
                          const std::vector<double>& sizes, std::vector<uint64_t>& m, size_t& tied) {
  const size_t B = X.size();
  BlockList V(B);
  m.assign(B, 0);
  if (J == 0) return V;
  // X_i^T X_j is X_j^T X_i transposed, same sums: each pair's product is formed once.
  std::vector<BlockList> pending(B, BlockList(B));
  std::vector<double> C, v, u;
  for (size_t i = 0; i < B; ++i) {
    const uint64_t p = widths[i], directions = J * (B - 1);
    std::vector<double> Wi(multiblock::checked_size(p, directions), 0.0);
    uint64_t column = 0;
    for (size_t j = 0; j < B; ++j) {
      if (j == i) continue;
      const uint64_t pj = widths[j];
      if (j > i) {
        multiblock::matmul_TN(X[j], X[i], n, pj, p, C);
        pending[j][i] = multiblock::transpose(C, pj, p);
      } else {
        C = std::move(pending[i][j]);
      }
      // Each deflation adds four roundings to those that formed the product.
      multiblock::RoundingSource source{.size = sizes[j] * sizes[i], .roundings = static_cast<int64_t>(n + pj + p)};
      for (uint64_t c = 0; c < J; ++c, ++column, source.roundings += 4) {
        bool tie = false;
        if (!multiblock::on_pls_pca1(C, pj, p, v, u, source, &tie)) {
          if (tie) {
            tied = i;
            return V;
          }
          column += J - c;
          break;
        }
        set_column(Wi, p, directions, column, v);
        if (c + 1 < J) pls::deflate(C.data(), static_cast<int64_t>(pj), static_cast<int64_t>(p), u.data(), v.data());
      }
    }
    m[i] = std::min(J, multiblock::on_pls_column_rank(Wi, p, directions));
    V[i].assign(p * m[i], 0.0);
    for (uint64_t c = 0; c < m[i]; ++c) {
      column_of(Wi, p, directions, c, v);
      const double length = std::sqrt(pls::dot(v.data(), v.data(), static_cast<int64_t>(p)));
      if (length >= kOnPlsSmall) {
        for (double& x : v) x /= length;
      }
      set_column(V[i], p, m[i], c, v);
    }
  }
  return V;
}

// |V^T V - I'|_F of the basis V (p x m), I' holding 1 for each column that is not zero: how
// far the directions, orthonormal in exact arithmetic, are from it as computed (power
// iterations on a deflated cross-product lose orthogonality in proportion to what the
// deflations removed). A zero column takes no part in the basis's span.
double departure_from_orthonormal(const std::vector<double>& V, uint64_t p, uint64_t m) {
  if (m == 0) return 0.0;
  const std::vector<double> Vt = multiblock::transpose(V, p, m);
  const int64_t rp = static_cast<int64_t>(p);
  double sum = 0.0;
  for (uint64_t a = 0; a < m; ++a) {
    for (uint64_t b = a; b < m; ++b) {
      double g = pls::dot(Vt.data() + a * p, Vt.data() + b * p, rp);
      if (a == b && g > 0.0) g -= 1.0;
      sum += (a == b ? 1.0 : 2.0) * g * g;
    }
  }
  return std::sqrt(sum);
}

// Peels up to `count` unique components off the centred block X (n x p) given its joint
// basis V (p x m): each weight is the leading direction of T^T E, T = X V the block's
// joint-subspace scores and E = X - T V^T what lies outside the subspace. Stops at the
// first component whose weight or score vanishes against `size`, the size of the centred
// block (which the deflated block keeps; T^T E carries its square), and what V's measured
// loss of orthonormality leaves in T^T E. Weights
// are appended to `weights` (one after another), loadings to `loadings`.
// False where a weight's two leading singular values are tied within what T^T E carries.
// With `far_rows` (sums over the rows cannot carry every row's digits) the weight is taken
// off V's span, where it lies in exact arithmetic: beside a row far from the rest, V is
// nearly that row's direction and T^T E is of the far row's size in every entry along V, so
// the part of the weight its rounding leaves there turns, times the far row, into a score
// of the far row's size and a loading off by as much again.
bool unique_components(std::vector<double>& X, const std::vector<double>& V, uint64_t n, uint64_t p, uint64_t m,
                       uint64_t count, double size, bool far_rows, std::vector<double>& weights, BlockList& loadings) {
  const int64_t rn = static_cast<int64_t>(n), rp = static_cast<int64_t>(p);
  std::vector<double> T, Et, w, scratch, t(n), loading(p), along(m);
  const pls::Basis basis{V.data(), static_cast<int64_t>(m), 1, static_cast<int64_t>(m)};
  const double departure = departure_from_orthonormal(V, p, m);
  // The centring's and each deflation's roundings on top of the sums of a score.
  int64_t roundings = static_cast<int64_t>(n + p + m);
  for (uint64_t found = 0; found < count; ++found, roundings += 4) {
    multiblock::matmul(X, V, n, p, m, T);
    // G = T^T E is the transpose of the residual cross-product E^T T.
    multiblock::residual_cross_scores(X, V, T, n, p, m, Et);
    const multiblock::RoundingSource source{.size = size, .roundings = roundings};
    // With V^T V = I + D, X - T V^T keeps a part inside V's span of norm up to |T| |D| (to
    // first order in D), which G = T^T E carries up to |T|^2 |D| <= |T| size |D|, beyond
    // rounding: where V fills the block, G holds nothing else, and a direction drawn from it
    // would be no unique component.
    const double T_norm = std::sqrt(pls::dot(T.data(), T.data(), static_cast<int64_t>(T.size())));
    bool tie = false;
    const multiblock::RoundingSource g_source{
        .size = size * size, .roundings = roundings, .error = T_norm * size * departure};
    if (!multiblock::on_pls_pca1(multiblock::transpose(Et, p, m), m, p, w, scratch, g_source, &tie)) {
      return !tie;
    }
    if (far_rows) {
      // Classical Gram-Schmidt twice against V's columns (orthonormal within the departure
      // measured above, which the level carries). What is left is T^T E's leading direction
      // off V, of size |T^T E w| times its length: a direction only where that stands above
      // what T^T E carries.
      for (int pass = 0; pass < 2; ++pass) {
        pls::basis_coefficients(basis, w.data(), rp, along.data());
        pls::subtract_basis(basis, along.data(), w.data(), rp);
      }
      const double left = std::sqrt(pls::dot(w.data(), w.data(), rp));
      const double g_level = numerics::rounding_level(g_source.size, g_source.roundings + static_cast<int64_t>(m + p)) +
                             g_source.error;
      if (!(left * std::sqrt(pls::dot(scratch.data(), scratch.data(), static_cast<int64_t>(m))) > g_level)) {
        return true;
      }
      for (double& x : w) x /= left;
    }
    pls::x_times(X.data(), rn, rp, w.data(), t.data());
    const double tt = pls::dot(t.data(), t.data(), rn);
    // t = X w, w of unit length: a squared norm against the square of its rounding level.
    const double score_level = multiblock::score_rounding_level(source);
    if (tt <= score_level * score_level) return true;
    pls::xt_times(X.data(), rn, rp, t.data(), loading.data());
    for (double& x : loading) x /= tt;
    weights.insert(weights.end(), w.begin(), w.end());
    loadings.push_back(loading);
    pls::deflate(X.data(), rn, rp, t.data(), loading.data());
  }
  return true;
}

// The block's reconstruction from the other blocks' scores T' (n x J each): per joint
// component, the least-squares prediction of its own score from theirs, times its loading.
std::vector<double> reconstruction(const BlockList& scores, const std::vector<double>& joint_loadings, size_t i,
                                   uint64_t n, uint64_t p, uint64_t J, numerics::DataUnit unit) {
  const size_t B = scores.size();
  const uint64_t others = B - 1;
  std::vector<double> R(multiblock::checked_size(n, p), 0.0), S(n * others), Z, beta(others), s(n);
  for (uint64_t c = 0; c < J; ++c) {
    uint64_t column = 0;
    for (size_t j = 0; j < B; ++j) {
      if (j == i) continue;
      for (uint64_t r = 0; r < n; ++r) S[r * others + column] = scores[j][r * J + c];
      ++column;
    }
    multiblock::on_pls_pinv(S, n, others, Z, unit);
    for (uint64_t k = 0; k < others; ++k) {
      double sum = 0.0;
      for (uint64_t r = 0; r < n; ++r) sum += Z[k * n + r] * scores[i][r * J + c];
      beta[k] = sum;
    }
    pls::x_times(S.data(), static_cast<int64_t>(n), static_cast<int64_t>(others), beta.data(), s.data());
    for (uint64_t r = 0; r < n; ++r) {
      double* row = R.data() + r * p;
      for (uint64_t k = 0; k < p; ++k) row[k] += s[r] * joint_loadings[k * J + c];
    }
  }
  return R;
}

}  // namespace

qmx_status_t fit_on_pls(Context& ctx, const Config& /*config*/, const std::vector<qmx_matrix_view_t>& blocks,
                        int32_t n_joint, const std::vector<int32_t>& n_unique_per_block, OnPlsResult& out) {
  out = OnPlsResult{};
  if (blocks.size() < 2) {
    ctx.set_error("OnPLS requires at least 2 X blocks");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (n_unique_per_block.size() != blocks.size()) {
    ctx.set_error("n_unique_per_block must have one entry per block");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  for (const qmx_matrix_view_t& block : blocks) {
    if (block.rows != blocks[0].rows) {
      ctx.set_error("all blocks must share row count");
      return QMX_STATUS_SHAPE_MISMATCH;
    }
  }
  if (n_joint < 0) {
    ctx.set_error("n_joint must be >= 0");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  // The rank of each joint subspace takes up to k eigenvalues of a k x k Gram matrix,
  // k = n_joint x (blocks - 1), each by up to 400 power passes: O(k^3) work, 8 k^2 bytes.
  // k > limit is tested as n_joint > floor(limit / (blocks - 1)), which cannot overflow.
  if (static_cast<uint64_t>(n_joint) > static_cast<uint64_t>(kOnPlsMaxDirections) / (blocks.size() - 1)) {
    ctx.set_errorf("OnPLS n_joint %d with %lld blocks exceeds the work limit of n_joint x (blocks - 1) <= %lld",
                   n_joint, static_cast<long long>(blocks.size()), static_cast<long long>(kOnPlsMaxDirections));
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (std::any_of(n_unique_per_block.begin(), n_unique_per_block.end(), [](int32_t u) { return u < 0; })) {
    ctx.set_error("n_unique_per_block entries must be >= 0");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  // Scoring counts a block's unique components by dividing by its width.
  if (std::any_of(blocks.begin(), blocks.end(), [](const qmx_matrix_view_t& b) { return b.cols == 0; })) {
    ctx.set_error("OnPLS blocks must have at least one column");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  // Each deflation takes one dimension off a block, so a block of c columns holds at most c
  // components: past that they were drawn from rounding. Without joint components nothing
  // is drawn from any block.
  for (size_t i = 0; i < blocks.size() && n_joint >= 1; ++i) {
    const int64_t wanted = int64_t{n_joint} + n_unique_per_block[i];
    if (wanted > blocks[i].cols) {
      ctx.set_errorf("OnPLS block %zu has %lld columns, fewer than n_joint + n_unique_per_block (%lld)", i,
                     static_cast<long long>(blocks[i].cols), static_cast<long long>(wanted));
      return QMX_STATUS_INVALID_ARGUMENT;
    }
  }

  const size_t B = blocks.size();
  const uint64_t n = static_cast<uint64_t>(blocks[0].rows), J = static_cast<uint64_t>(n_joint);
  std::vector<uint64_t> widths(B);
  for (size_t i = 0; i < B; ++i) widths[i] = static_cast<uint64_t>(blocks[i].cols);
  // The blocks centred (a column constant once centred made zero), and the sizes of the
  // centred blocks, each column with what centring rounded off it, which the deflated
  // copies keep for the tests of vanishing.
  BlockList X(B), x_mean(B);
  std::vector<double> sizes(B);
  for (size_t i = 0; i < B; ++i) {
    if (const qmx_status_t s = multiblock::copy_matrix(ctx, blocks[i], "X_block", X[i]); s != QMX_STATUS_OK) return s;
    sizes[i] = multiblock::centre_measured(X[i], n, widths[i], x_mean[i]).size;
  }
  // Nor does it hold more than its rank: a component is present where its singular value in
  // the centred block is proven above the block's rounding.
  for (size_t i = 0; i < B && J >= 1; ++i) {
    const int64_t wanted = n_joint + int64_t{n_unique_per_block[i]};
    const int64_t rank =
        numerics::singular_values_above(X[i].data(), static_cast<int64_t>(n), static_cast<int64_t>(widths[i]), wanted,
                                        numerics::rounding_level(sizes[i], static_cast<int64_t>(n + widths[i])));
    if (rank < wanted) {
      ctx.set_errorf("OnPLS block %zu has rank %lld, less than n_joint + n_unique_per_block (%lld)", i,
                     static_cast<long long>(rank), static_cast<long long>(wanted));
      return QMX_STATUS_NUMERICAL_FAILURE;
    }
  }
  // The unit of all the centred blocks together (the joint stage and the reconstruction mix
  // every block's scores): the joint stage's convergence and the pseudo-inverse's Jacobi
  // tests are taken in it.
  double largest = 0.0;
  for (size_t i = 0; i < B; ++i) largest = std::max(largest, numerics::max_abs_of(X[i].data(), X[i].size()));
  const numerics::DataUnit unit = numerics::data_unit_of(largest);

  std::vector<uint64_t> m;
  size_t tied = SIZE_MAX;
  const BlockList V = joint_subspaces(X, widths, n, J, sizes, m, tied);
  if (tied != SIZE_MAX) {
    ctx.set_errorf(kNoLeadingDirection, tied);
    return QMX_STATUS_CONVERGENCE_FAILED;
  }

  // Where sums over the rows (the blocks' cross-products) cannot carry every row's digits,
  // the unique weights are taken off the joint bases (see unique_components). Each block
  // meets the next, so every block is measured, where a unique stage reads a basis.
  bool reads_basis = false;
  for (size_t i = 0; i < B; ++i) reads_basis = reads_basis || (m[i] >= 1 && n_unique_per_block[i] >= 1);
  bool far_rows = false;
  for (size_t i = 0; reads_basis && i + 1 < B && !far_rows; ++i) {
    far_rows = !sums_carry_every_row(blocks[i], blocks[i + 1]);
  }
  BlockList unique_weights(B);
  std::vector<BlockList> unique_loadings(B);
  for (size_t i = 0; i < B; ++i) {
    if (m[i] >= 1 && n_unique_per_block[i] >= 1 &&
        !unique_components(X[i], V[i], n, widths[i], m[i], static_cast<uint64_t>(n_unique_per_block[i]), sizes[i],
                           far_rows, unique_weights[i], unique_loadings[i])) {
      ctx.set_errorf(kNoLeadingDirection, i);
      return QMX_STATUS_CONVERGENCE_FAILED;
    }
  }

  BlockList joint_weights(B), joint_loadings(B), joint_scores(B);
  for (size_t i = 0; i < B; ++i) {
    joint_weights[i].assign(multiblock::checked_size(widths[i], J), 0.0);
    joint_loadings[i].assign(widths[i] * J, 0.0);
    joint_scores[i].assign(multiblock::checked_size(n, J), 0.0);
  }
  std::vector<std::vector<int32_t>> K(B, std::vector<int32_t>(B, n_joint));
  for (size_t i = 0; i < B; ++i) K[i][i] = 0;
  // Each block has lost its unique components to deflation before the joint stage, and
  // loses one more per joint component.
  std::vector<multiblock::RoundingSource> sources(B);
  for (size_t i = 0; i < B; ++i) {
    const uint64_t found = widths[i] == 0 ? 0 : unique_weights[i].size() / widths[i];
    sources[i] = {.size = sizes[i], .roundings = static_cast<int64_t>(n + widths[i] + 4 * found)};
  }
  BlockList w, t, p;
  for (uint64_t c = 0; c < J; ++c) {
    multiblock::on_pls_npls_1(X, widths, n, K, w, t, p, unit, sources);
    for (multiblock::RoundingSource& source : sources) source.roundings += 4;
    for (size_t i = 0; i < B; ++i) {
      set_column(joint_weights[i], widths[i], J, c, w[i]);
      set_column(joint_scores[i], n, J, c, t[i]);
      set_column(joint_loadings[i], widths[i], J, c, p[i]);
      pls::deflate(X[i].data(), static_cast<int64_t>(n), static_cast<int64_t>(widths[i]), t[i].data(), p[i].data());
    }
  }

  out.n_blocks = static_cast<int32_t>(B);
  out.n_joint = n_joint;
  out.n_unique_per_block = n_unique_per_block;
  out.x_mean = std::move(x_mean);
  out.unique_weights = std::move(unique_weights);
  out.joint_weights = std::move(joint_weights);
  out.joint_loadings = std::move(joint_loadings);
  out.joint_scores = std::move(joint_scores);
  out.unique_loadings.resize(B);
  for (size_t i = 0; i < B; ++i) {
    const uint64_t U = static_cast<uint64_t>(n_unique_per_block[i]);
    out.unique_loadings[i].assign(multiblock::checked_size(widths[i], U), 0.0);
    for (uint64_t k = 0; k < unique_loadings[i].size(); ++k) {
      set_column(out.unique_loadings[i], widths[i], U, k, unique_loadings[i][k]);
    }
  }

  // The reconstructions use the blocks rescored as new data would be.
  BlockList rescored;
  if (const qmx_status_t s = on_pls_joint_scores(ctx, out, blocks, rescored); s != QMX_STATUS_OK) return s;
  out.block_reconstruction.resize(B);
  for (size_t i = 0; i < B; ++i) {
    out.block_reconstruction[i] = reconstruction(rescored, out.joint_loadings[i], i, n, widths[i], J, unit);
  }
  ctx.clear_error();
  return QMX_STATUS_OK;
}

qmx_status_t on_pls_joint_scores(Context& ctx, const OnPlsResult& model, const std::vector<qmx_matrix_view_t>& blocks,
                                 std::vector<std::vector<double>>& scores) {
  if (blocks.size() != static_cast<size_t>(std::max(model.n_blocks, 0))) {
    ctx.set_error("OnPLS scores need one view per fitted block");
    return QMX_STATUS_SHAPE_MISMATCH;
  }
  const size_t B = blocks.size();
  const uint64_t J = static_cast<uint64_t>(std::max(model.n_joint, 0));
  scores.assign(B, {});
  std::vector<double> X, column, t;
  for (size_t i = 0; i < B; ++i) {
    const qmx_matrix_view_t& view = blocks[i];
    const uint64_t p = model.x_mean[i].size();
    if (view.cols != static_cast<int64_t>(p) || view.rows != blocks[0].rows) {
      ctx.set_error("OnPLS block shapes do not match the fitted model");
      return QMX_STATUS_SHAPE_MISMATCH;
    }
    if (const qmx_status_t s = multiblock::copy_matrix(ctx, view, "X_block", X); s != QMX_STATUS_OK) return s;
    const uint64_t n = static_cast<uint64_t>(view.rows);
    const int64_t rn = static_cast<int64_t>(n), rp = static_cast<int64_t>(p);
    subtract_from_rows(X, n, p, model.x_mean[i]);
    t.resize(n);
    // A width of 0 holds no unique weight.
    const uint64_t u = p == 0 ? 0 : model.unique_weights[i].size() / p;
    const uint64_t U = static_cast<uint64_t>(model.n_unique_per_block[i]);
    for (uint64_t k = 0; k < u; ++k) {
      pls::x_times(X.data(), rn, rp, model.unique_weights[i].data() + k * p, t.data());
      column_of(model.unique_loadings[i], p, U, k, column);
      pls::deflate(X.data(), rn, rp, t.data(), column.data());
    }
    std::vector<double>& out = scores[i];
    out.assign(multiblock::checked_size(n, J), 0.0);
    for (uint64_t c = 0; c < J; ++c) {
      column_of(model.joint_weights[i], p, J, c, column);
      pls::x_times(X.data(), rn, rp, column.data(), t.data());
      set_column(out, n, J, c, t);
      column_of(model.joint_loadings[i], p, J, c, column);
      pls::deflate(X.data(), rn, rp, t.data(), column.data());
    }
  }
  return QMX_STATUS_OK;
}

}  // namespace qmx::core
