// The data layer of the superblock and chain models: dense copies of views, row subsets,
// column centring, the superblock of operator outputs, operator chains, folds from fold ids,
// and the superblock transformation learnt on training rows (`Design`) with its application
// to other rows.
#pragma once

#include <cstdint>
#include <vector>

#include "core/context.hpp"
#include "sweep/operator_bank.hpp"
#include "virazo/common.h"
#include "zad/zad_superblock.hpp"

namespace qmx::core::zad {

struct Fold {
  std::vector<uint64_t> train;       // ascending
  std::vector<uint64_t> validation;  // ascending
};

// The superblock transformation learnt on training rows; K' blocks of p columns, K the bank
// size. The implicit destructor releases the five vectors.
struct Design {
  std::vector<uint64_t> selected;      // K': bank index of each block, in block order
  std::vector<double> superblock_mean;  // K' p: column means subtracted (zeros without centring)
  std::vector<double> block_scales;     // K': factor of each centred block
  std::vector<double> weights;          // K MKL weights (block mode 1), else empty
  std::vector<double> scores;           // K alignment (mode 1) or active (mode 2) scores, else empty
};

// A dense row-major copy of a valid non-empty F64 view, any strides; 1 with
// "<name> must be a non-empty float64 matrix" otherwise. Non-finite values are copied.
qmx_status_t dense(Context& ctx, const qmx_matrix_view_t& view, const char* name, std::vector<double>& out);

// X, then Y, through `dense`, then 3 "X and Y must have the same number of rows": rows
// are taken from both by the same indices.
qmx_status_t dense_xy(Context& ctx, const qmx_matrix_view_t& Xv, const qmx_matrix_view_t& Yv, std::vector<double>& X,
                      std::vector<double>& Y);

// The listed rows of an n x cols matrix, in list order.
std::vector<double> take_rows(const std::vector<double>& M, int64_t cols, const std::vector<uint64_t>& rows);

// Each column summed row by row in order, divided by n.
std::vector<double> column_means(const std::vector<double>& M, int64_t n, int64_t c);

// A copy, with its column means subtracted when `center`.
std::vector<double> centered(const std::vector<double>& M, int64_t n, int64_t c, bool center);

// The n x (B p) matrix whose columns j p .. j p + p - 1 hold block j.
std::vector<double> superblock(const std::vector<std::vector<double>>& blocks, int64_t n, int64_t p);

// One n x p block per listed bank index: the operator applied to X (n x p). On failure the
// operator's status and message are returned and `blocks` is unchanged.
qmx_status_t operator_outputs(Context& ctx, const std::vector<OperatorEntry>& operators,
                              const std::vector<uint64_t>& indices, const std::vector<double>& X, int64_t n, int64_t p,
                              std::vector<std::vector<double>>& blocks);

// `out` = X with the chain's operators applied left to right (a copy for an empty chain). On
// failure `out` holds the result of the operators before the failing one.
qmx_status_t apply_chain(Context& ctx, const std::vector<OperatorEntry>& chain, const std::vector<double>& X, int64_t n,
                         int64_t p, std::vector<double>& out);

// Fold f validates the rows whose id is f and trains on every other row, f = 0 .. largest
// id; ids below 0 train in every fold. 3 "fold_ids length must match X rows", 1 "every fold
// must contain train and validation rows"; `folds` is replaced only on success.
qmx_status_t make_folds(Context& ctx, const std::vector<int32_t>& fold_ids, int64_t n, std::vector<Fold>& folds);

std::vector<int64_t> to_int64(const std::vector<uint64_t>& indices);

// The component grid against the data: 1 "pls_components must contain at least one value"
// for an empty grid, 1 "every train fold must contain at least 2 rows", and 1 "PLS
// components must be in [1, min(train_rows - 1, features)]" for a count above `features` or
// above the smallest training fold less one (the fold bound only when there are folds).
qmx_status_t check_components(Context& ctx, const std::vector<int32_t>& components, const std::vector<Fold>& folds,
                              int64_t features);

// 1 "ridge_lambdas must be finite and non-negative" for an empty list or a bad value.
qmx_status_t check_ridge_lambdas(Context& ctx, const std::vector<double>& lambdas);

// out[i][t] += sum over k in order of T[i][k] B[k][t]: coefficients B (p x q) fitted on
// spectra transformed by x -> x T (T p x p) added to the coefficients for raw spectra.
void add_folded_coefficients(const std::vector<double>& T, const double* B, int64_t p, int64_t q,
                             std::vector<double>& out);

// Learns the superblock transformation on X (n x p) and Y (n x q) into `design` and the
// transformed training superblock (n x K' p) into `S`. A failing operator returns its status
// with `design` and `S` unchanged.
qmx_status_t train_design(Context& ctx, const std::vector<OperatorEntry>& operators, const std::vector<double>& X,
                          int64_t n, int64_t p, const std::vector<double>& Y, int64_t q,
                          const SuperblockOptions& options, Design& design, std::vector<double>& S);

// The design applied to other rows X (n x p): its blocks side by side, centred by its means,
// scaled by its block scales and, with MKL weights, by their square roots.
qmx_status_t apply_design(Context& ctx, const std::vector<OperatorEntry>& operators, const Design& design,
                          const std::vector<double>& X, int64_t n, int64_t p, std::vector<double>& S);

}  // namespace qmx::core::zad
