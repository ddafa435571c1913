#include "zad/superblock_design.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <new>
#include <numeric>
#include <span>
#include <utility>

#include "core/alloc.hpp"
#include "core/view.hpp"
#include "numerics/rounding_bounds.hpp"
#include "numerics/data_unit.hpp"
#include "zad/chain_rounding.hpp"
#include "zad/strict_operator.hpp"
#include "zad/superblock_kernels.hpp"

namespace qmx::core::zad {

namespace {

// A cross-product norm at most this, in the unit of X'Y, counts as vanished.
constexpr double kTiny = 1e-30;
// A block whose root mean square is at most this, in X's unit, keeps scale 1, as does one
// whose every column is constant once centred.
constexpr double kVanishedRms = 1e-12;

qmx_matrix_view_t read_view(const std::vector<double>& M, int64_t rows, int64_t cols) {
  return rowmajor_f64_view(const_cast<double*>(M.data()), rows, cols);
}

// Block mode 2 caps the blocks per operator family: identity, Savitzky-Golay smooth,
// Savitzky-Golay derivative, Norris-Williams, finite difference, detrend, Whittaker,
// Gaussian, FCK, and one family for every other kind.
constexpr int kFamilies = 10;
int family_of(int32_t kind) {
  switch (kind) {
    case QMX_OPERATOR_IDENTITY: return 0;
    case QMX_OPERATOR_SAVGOL_SMOOTH: return 1;
    case QMX_OPERATOR_SAVGOL_DERIVATIVE: return 2;
    case QMX_OPERATOR_NORRIS_WILLIAMS: return 3;
    case QMX_OPERATOR_FINITE_DIFFERENCE: return 4;
    case QMX_OPERATOR_DETREND: return 5;
    case QMX_OPERATOR_WHITTAKER: return 6;
    case QMX_OPERATOR_GAUSSIAN: return 7;
    case QMX_OPERATOR_FCK: return 8;
    default: return 9;
  }
}

// The root mean square of the `rows` x `cols` sub-matrix of M (row stride `stride`) starting
// at `first`, its squares summed pairwise in row-major order.
double block_rms(const double* first, int64_t rows, int64_t cols, int64_t stride, std::vector<double>& squares) {
  squares.resize(static_cast<size_t>(rows * cols));
  for (int64_t i = 0; i < rows; ++i) {
    const double* row = first + i * stride;
    double* sq = squares.data() + i * cols;
    for (int64_t j = 0; j < cols; ++j) sq[j] = row[j] * row[j];
  }
  return std::sqrt(pairwise_sum(squares.data(), rows * cols) / static_cast<double>(rows * cols));
}

// True when every column of a centred block (rows x cols from `first`, row stride `stride`,
// column means `means`) is within what centring leaves in a column of equal values: the block
// holds nothing but that rounding, whatever the unit its floor is taken in.
bool constant_once_centred_block(const double* first, int64_t rows, int64_t cols, int64_t stride,
                                 const double* means) {
  for (int64_t c = 0; c < cols; ++c) {
    double ss = 0.0;
    for (int64_t i = 0; i < rows; ++i) ss += first[i * stride + c] * first[i * stride + c];
    if (!numerics::constant_once_centred(std::sqrt(ss), means[c], rows)) return false;
  }
  return true;
}

void subtract_means(std::vector<double>& S, int64_t n, int64_t w, const std::vector<double>& means) {
  for (int64_t i = 0; i < n; ++i) {
    double* row = S.data() + i * w;
    for (int64_t c = 0; c < w; ++c) row[c] -= means[static_cast<size_t>(c)];
  }
}

// Block j of S (n x K' p) times its scale, then times its weight root when there are
// weights: two separate products, so that training and held-out rows get the same bits.
void scale_blocks(std::vector<double>& S, int64_t n, int64_t p, const std::vector<double>& scales,
                  const std::vector<double>& weights) {
  const auto blocks = static_cast<int64_t>(scales.size());
  const std::vector<double> roots = weight_roots(weights);
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t j = 0; j < blocks; ++j) {
      double* block = S.data() + (i * blocks + j) * p;
      const double s = scales[static_cast<size_t>(j)];
      for (int64_t k = 0; k < p; ++k) block[k] *= s;
      if (!roots.empty()) {
        const double r = roots[static_cast<size_t>(j)];
        for (int64_t k = 0; k < p; ++k) block[k] *= r;
      }
    }
  }
}

// Yc, its Gram matrix and that matrix's Frobenius norm: the target kernel of the alignments.
struct TargetKernel {
  std::vector<double> Yc, Ky;
  double norm = 0.0;
};

TargetKernel target_kernel(const std::vector<double>& Y, int64_t n, int64_t q, bool center_y, bool with_gram) {
  TargetKernel k;
  k.Yc = centered(Y, n, q, center_y);
  if (with_gram) {
    k.Ky = gram(k.Yc, n, q);
    k.norm = frobenius_norm(k.Ky);
  }
  return k;
}

// Block mode 1: every block scored by its kernel-target alignment, weighted by MKL. ux is
// the unit of the training X the blocks come from, centred when the design centres.
void weigh_blocks(const std::vector<std::vector<double>>& blocks, int64_t n, int64_t p, const std::vector<double>& Y,
                  int64_t q, const SuperblockOptions& options, numerics::DataUnit ux, Design& design) {
  const TargetKernel target = target_kernel(Y, n, q, options.center_y, true);
  const numerics::DataUnit uy = numerics::data_unit(target.Yc.data(), target.Yc.size());
  design.scores.resize(blocks.size());
  for (size_t k = 0; k < blocks.size(); ++k) {
    // One n x n Gram matrix at a time, released before the next block.
    const std::vector<double> Kk = gram(centered(blocks[k], n, p, options.center_x), n, p);
    design.scores[k] = alignment(Kk, frobenius_norm(Kk), target.Ky, target.norm, ux, uy);
  }
  design.weights = mkl_weights(design.scores, options.mkl_top_k);
}

// Block mode 2: scores every block by the energy of its (scaled) cross-product with Yc, its
// alignment or a blend of both, then picks blocks best first, skipping one whose
// cross-product direction nearly repeats a chosen block's and one over its family's cap.
// Returns the chosen bank indices in selection order.
std::vector<uint64_t> choose_active_blocks(const std::vector<OperatorEntry>& operators,
                                           const std::vector<std::vector<double>>& blocks, int64_t n, int64_t p,
                                           const std::vector<double>& Y, int64_t q, const SuperblockOptions& options,
                                           numerics::DataUnit ux, Design& design) {
  const size_t K = blocks.size();
  const bool with_alignment = options.active_score_method != 0;
  const TargetKernel target = target_kernel(Y, n, q, options.center_y, with_alignment);
  const numerics::DataUnit uy = numerics::data_unit(target.Yc.data(), target.Yc.size());
  std::vector<std::vector<double>> cross(K);
  std::vector<double> norms(K), energies(K), alignments(K, 0.0), vanished(K), squares;
  for (size_t k = 0; k < K; ++k) {
    const std::vector<double> means =
        options.center_x ? column_means(blocks[k], n, p) : std::vector<double>(static_cast<size_t>(p), 0.0);
    std::vector<double> Xk = blocks[k];
    subtract_means(Xk, n, p, means);
    double s = 1.0;
    // A scaled block's columns are free of X's unit.
    numerics::DataUnit uk = ux;
    if (options.block_scaling) {
      const double rms = block_rms(Xk.data(), n, p, p, squares);
      if (rms > ux.of(kVanishedRms) && !constant_once_centred_block(Xk.data(), n, p, p, means.data())) {
        s = 1.0 / rms;
        uk = {};
      }
    }
    vanished[k] = uk.times(uy).of(kTiny);
    std::vector<double>& C = cross[k];
    C.assign(static_cast<size_t>(p * q), 0.0);
    for (int64_t r = 0; r < n; ++r) {
      const double* x = Xk.data() + r * p;
      const double* y = target.Yc.data() + r * q;
      for (int64_t i = 0; i < p; ++i) {
        for (int64_t t = 0; t < q; ++t) C[static_cast<size_t>(i * q + t)] += x[i] * y[t];
      }
    }
    for (double& c : C) c *= s;
    norms[k] = frobenius_norm(C);
    energies[k] = norms[k] * norms[k];
    if (with_alignment) {
      std::vector<double> Kk = gram(Xk, n, p);
      const double ss = s * s;
      for (double& v : Kk) v *= ss;
      alignments[k] = alignment(Kk, frobenius_norm(Kk), target.Ky, target.norm, uk, uy);
    }
  }
  switch (options.active_score_method) {
    case 0: design.scores = energies; break;
    case 1: design.scores = alignments; break;
    default: {
      const std::vector<double> a = unit_interval(energies), b = unit_interval(alignments);
      design.scores.resize(K);
      for (size_t k = 0; k < K; ++k) design.scores[k] = a[k] + b[k];
    }
  }

  // Directions are the unit cross-products, or the cross-product itself when it vanishes.
  for (size_t k = 0; k < K; ++k) {
    if (norms[k] > vanished[k]) {
      for (double& c : cross[k]) c /= norms[k];
    }
  }
  std::array<int32_t, kFamilies> per_family{};
  const auto passes_cap = [&](size_t k) {
    if (options.active_max_per_family <= 0) return true;
    int32_t& count = per_family[static_cast<size_t>(family_of(operators[k].kind))];
    if (count >= options.active_max_per_family) return false;
    ++count;
    return true;
  };
  std::vector<uint64_t> chosen;
  if (options.keep_identity && K > 0) {
    const auto identity = std::find_if(operators.begin(), operators.end(),
                                       [](const OperatorEntry& e) { return e.kind == QMX_OPERATOR_IDENTITY; });
    if (identity != operators.end()) {
      const auto k = static_cast<size_t>(identity - operators.begin());
      if (passes_cap(k)) chosen.push_back(k);
    }
  }
  // A negative top count compares as a huge unsigned value: every block may be kept.
  const uint64_t limit = std::min<uint64_t>(K, static_cast<uint64_t>(static_cast<int64_t>(options.active_top_m)));
  const std::vector<uint64_t> order = order_desc(design.scores);
  for (const uint64_t k : order) {
    if (chosen.size() >= limit) break;
    if (std::find(chosen.begin(), chosen.end(), k) != chosen.end()) continue;
    bool repeats = false;
    if (norms[k] > vanished[k]) {
      const std::vector<double>& d = cross[k];
      for (const uint64_t c : chosen) {
        const std::vector<double>& e = cross[c];
        double inner = 0.0;
        for (size_t m = 0; m < d.size(); ++m) inner += d[m] * e[m];
        if (std::fabs(inner) >= options.active_diversity_threshold) {
          repeats = true;
          break;
        }
      }
    }
    if (repeats || !passes_cap(k)) continue;
    chosen.push_back(k);
  }
  if (chosen.empty() && K > 0) chosen.push_back(order[0]);
  if (chosen.size() > limit) chosen.resize(static_cast<size_t>(limit));
  return chosen;
}

}  // namespace

qmx_status_t dense(Context& ctx, const qmx_matrix_view_t& view, const char* name, std::vector<double>& out) {
  if (validate_nonnull_view(view) != QMX_STATUS_OK || view.dtype != QMX_DTYPE_F64 || view.data == nullptr ||
      view.rows < 1 || view.cols < 1) {
    ctx.set_errorf("%s must be a non-empty float64 matrix", name);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  int64_t count = 0;
  if (!checked_mul(view.rows, view.cols, &count)) throw std::bad_alloc();
  out.resize(static_cast<size_t>(count));
  const auto* data = static_cast<const double*>(view.data);
  for (int64_t i = 0; i < view.rows; ++i) {
    const double* row = data + i * view.row_stride;
    double* dst = out.data() + i * view.cols;
    if (view.col_stride == 1) {
      std::copy_n(row, view.cols, dst);
    } else {
      for (int64_t j = 0; j < view.cols; ++j) dst[j] = row[j * view.col_stride];
    }
  }
  return QMX_STATUS_OK;
}

qmx_status_t dense_xy(Context& ctx, const qmx_matrix_view_t& Xv, const qmx_matrix_view_t& Yv, std::vector<double>& X,
                      std::vector<double>& Y) {
  if (const qmx_status_t s = dense(ctx, Xv, "X", X); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s = dense(ctx, Yv, "Y", Y); s != QMX_STATUS_OK) return s;
  if (Xv.rows != Yv.rows) {
    ctx.set_error("X and Y must have the same number of rows");
    return QMX_STATUS_SHAPE_MISMATCH;
  }
  return QMX_STATUS_OK;
}

std::vector<double> take_rows(const std::vector<double>& M, int64_t cols, const std::vector<uint64_t>& rows) {
  std::vector<double> out(rows.size() * static_cast<size_t>(cols));
  for (size_t i = 0; i < rows.size(); ++i) {
    std::copy_n(M.data() + static_cast<int64_t>(rows[i]) * cols, cols, out.data() + static_cast<int64_t>(i) * cols);
  }
  return out;
}

std::vector<double> column_means(const std::vector<double>& M, int64_t n, int64_t c) {
  std::vector<double> means(static_cast<size_t>(c), 0.0);
  for (int64_t i = 0; i < n; ++i) {
    const double* row = M.data() + i * c;
    for (int64_t j = 0; j < c; ++j) means[static_cast<size_t>(j)] += row[j];
  }
  for (double& m : means) m /= static_cast<double>(n);
  return means;
}

std::vector<double> centered(const std::vector<double>& M, int64_t n, int64_t c, bool center) {
  std::vector<double> out = M;
  if (!center) return out;
  const std::vector<double> means = column_means(M, n, c);
  for (int64_t i = 0; i < n; ++i) {
    double* row = out.data() + i * c;
    for (int64_t j = 0; j < c; ++j) row[j] -= means[static_cast<size_t>(j)];
  }
  return out;
}

std::vector<double> superblock(const std::vector<std::vector<double>>& blocks, int64_t n, int64_t p) {
  const auto B = static_cast<int64_t>(blocks.size());
  const int64_t w = B * p;
  std::vector<double> S(static_cast<size_t>(n * w));
  for (int64_t j = 0; j < B; ++j) {
    const double* block = blocks[static_cast<size_t>(j)].data();
    for (int64_t i = 0; i < n; ++i) std::copy_n(block + i * p, p, S.data() + i * w + j * p);
  }
  return S;
}

qmx_status_t operator_outputs(Context& ctx, const std::vector<OperatorEntry>& operators,
                              const std::vector<uint64_t>& indices, const std::vector<double>& X, int64_t n, int64_t p,
                              std::vector<std::vector<double>>& blocks) {
  std::vector<std::vector<double>> outputs(indices.size());
  // A column whose exact output is zero keeps only the operator's rounding, which the blocks'
  // scaling and weights would take for signal: the exact zero instead.
  const double top = numerics::max_abs_of(X.data(), X.size());
  const auto value = [&X, p](int64_t i, int64_t j) { return X[static_cast<size_t>(i * p + j)]; };
  const auto size = [&X, p](int64_t i, int64_t j) { return std::fabs(X[static_cast<size_t>(i * p + j)]); };
  for (size_t b = 0; b < indices.size(); ++b) {
    const OperatorEntry& op = operators[static_cast<size_t>(indices[b])];
    if (const qmx_status_t s = transform_zad_strict_operator(&ctx, op, read_view(X, n, p), outputs[b]);
        s != QMX_STATUS_OK) {
      return s;
    }
    clear_rounding_columns(std::span<const OperatorEntry>(&op, 1), n, p, top, 0, value, size, outputs[b].data());
  }
  blocks = std::move(outputs);
  return QMX_STATUS_OK;
}

qmx_status_t apply_chain(Context& ctx, const std::vector<OperatorEntry>& chain, const std::vector<double>& X, int64_t n,
                         int64_t p, std::vector<double>& out) {
  out = X;
  std::vector<double> next;
  for (const OperatorEntry& op : chain) {
    if (const qmx_status_t s = transform_zad_strict_operator(&ctx, op, read_view(out, n, p), next);
        s != QMX_STATUS_OK) {
      return s;
    }
    out.swap(next);
  }
  return QMX_STATUS_OK;
}

qmx_status_t make_folds(Context& ctx, const std::vector<int32_t>& fold_ids, int64_t n, std::vector<Fold>& folds) {
  if (static_cast<int64_t>(fold_ids.size()) != n) {
    ctx.set_error("fold_ids length must match X rows");
    return QMX_STATUS_SHAPE_MISMATCH;
  }
  // Counted in 64 bits: an id of INT32_MAX must not wrap the count. Ids below -1 train in
  // every fold, as -1 does.
  int64_t largest = -1;
  for (const int32_t id : fold_ids) largest = std::max<int64_t>(largest, id);
  const int64_t n_folds = std::max<int64_t>(largest + 1, 0);
  std::vector<Fold> built;
  // Every fold validates at least one row, so a count above n fails at fold n at the latest.
  for (int64_t f = 0; f < n_folds; ++f) {
    Fold fold;
    for (int64_t i = 0; i < n; ++i) {
      (fold_ids[static_cast<size_t>(i)] == f ? fold.validation : fold.train).push_back(static_cast<uint64_t>(i));
    }
    if (fold.train.empty() || fold.validation.empty()) {
      ctx.set_error("every fold must contain train and validation rows");
      return QMX_STATUS_INVALID_ARGUMENT;
    }
    built.push_back(std::move(fold));
  }
  folds = std::move(built);
  return QMX_STATUS_OK;
}

std::vector<int64_t> to_int64(const std::vector<uint64_t>& indices) {
  return std::vector<int64_t>(indices.begin(), indices.end());
}

qmx_status_t check_components(Context& ctx, const std::vector<int32_t>& components, const std::vector<Fold>& folds,
                              int64_t features) {
  if (components.empty()) {
    ctx.set_error("pls_components must contain at least one value");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  int64_t bound = features;
  if (!folds.empty()) {
    size_t m = folds.front().train.size();
    for (const Fold& f : folds) m = std::min(m, f.train.size());
    if (m < 2) {
      ctx.set_error("every train fold must contain at least 2 rows");
      return QMX_STATUS_INVALID_ARGUMENT;
    }
    bound = std::min(bound, static_cast<int64_t>(m) - 1);
  }
  for (const int32_t c : components) {
    if (c < 1 || c > bound) {
      ctx.set_error("PLS components must be in [1, min(train_rows - 1, features)]");
      return QMX_STATUS_INVALID_ARGUMENT;
    }
  }
  return QMX_STATUS_OK;
}

qmx_status_t check_ridge_lambdas(Context& ctx, const std::vector<double>& lambdas) {
  if (lambdas.empty() || !std::all_of(lambdas.begin(), lambdas.end(), [](double l) { return std::isfinite(l) && l >= 0.0; })) {
    ctx.set_error("ridge_lambdas must be finite and non-negative");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  return QMX_STATUS_OK;
}

void add_folded_coefficients(const std::vector<double>& T, const double* B, int64_t p, int64_t q,
                             std::vector<double>& out) {
  std::vector<double> acc(static_cast<size_t>(q));
  for (int64_t i = 0; i < p; ++i) {
    std::fill(acc.begin(), acc.end(), 0.0);
    const double* Ti = T.data() + i * p;
    for (int64_t k = 0; k < p; ++k) {
      const double* Bk = B + k * q;
      for (int64_t t = 0; t < q; ++t) acc[static_cast<size_t>(t)] += Ti[k] * Bk[t];
    }
    double* row = out.data() + i * q;
    for (int64_t t = 0; t < q; ++t) row[t] += acc[static_cast<size_t>(t)];
  }
}

qmx_status_t train_design(Context& ctx, const std::vector<OperatorEntry>& operators, const std::vector<double>& X,
                          int64_t n, int64_t p, const std::vector<double>& Y, int64_t q,
                          const SuperblockOptions& options, Design& design, std::vector<double>& S) {
  std::vector<uint64_t> all(operators.size());
  std::iota(all.begin(), all.end(), uint64_t{0});
  std::vector<std::vector<double>> blocks;
  if (const qmx_status_t s = operator_outputs(ctx, operators, all, X, n, p, blocks); s != QMX_STATUS_OK) return s;

  // The unit of the rows the blocks are made from as the design works on them: centred when
  // it centres, so that an offset on a column, which centring removes, does not raise the
  // floors below which a block counts as vanished above the spread the blocks hold.
  const std::vector<double> Xw = centered(X, n, p, options.center_x);
  const numerics::DataUnit ux = numerics::data_unit(Xw.data(), Xw.size());
  Design d;
  d.selected = std::move(all);
  if (options.block_mode == 1) {
    weigh_blocks(blocks, n, p, Y, q, options, ux, d);
  } else if (options.block_mode == 2) {
    d.selected = choose_active_blocks(operators, blocks, n, p, Y, q, options, ux, d);
    std::vector<std::vector<double>> chosen;
    chosen.reserve(d.selected.size());
    for (const uint64_t k : d.selected) chosen.push_back(std::move(blocks[static_cast<size_t>(k)]));
    blocks = std::move(chosen);
  }

  std::vector<double> T = superblock(blocks, n, p);
  blocks.clear();
  const auto n_blocks = static_cast<int64_t>(d.selected.size());
  const int64_t w = n_blocks * p;
  d.superblock_mean = options.center_x ? column_means(T, n, w) : std::vector<double>(static_cast<size_t>(w), 0.0);
  subtract_means(T, n, w, d.superblock_mean);
  d.block_scales.assign(static_cast<size_t>(n_blocks), 1.0);
  if (options.block_scaling) {
    std::vector<double> squares;
    for (int64_t j = 0; j < n_blocks; ++j) {
      const double rms = block_rms(T.data() + j * p, n, p, w, squares);
      const double* block = T.data() + j * p;
      if (rms > ux.of(kVanishedRms) && !constant_once_centred_block(block, n, p, w, d.superblock_mean.data() + j * p))
        d.block_scales[static_cast<size_t>(j)] = 1.0 / rms;
    }
  }
  scale_blocks(T, n, p, d.block_scales, d.weights);
  design = std::move(d);
  S = std::move(T);
  return QMX_STATUS_OK;
}

qmx_status_t apply_design(Context& ctx, const std::vector<OperatorEntry>& operators, const Design& design,
                          const std::vector<double>& X, int64_t n, int64_t p, std::vector<double>& S) {
  std::vector<std::vector<double>> blocks;
  if (const qmx_status_t s = operator_outputs(ctx, operators, design.selected, X, n, p, blocks); s != QMX_STATUS_OK) {
    return s;
  }
  std::vector<double> T = superblock(blocks, n, p);
  blocks.clear();
  subtract_means(T, n, static_cast<int64_t>(design.superblock_mean.size()), design.superblock_mean);
  scale_blocks(T, n, p, design.block_scales, design.weights);
  S = std::move(T);
  return QMX_STATUS_OK;
}

}  // namespace qmx::core::zad
