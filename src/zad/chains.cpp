/*
 * Keeps a fixed table of preset operator chains, expands it into chain lists, and applies a chain
 * to a matrix by feeding each operator's result to the next. Every successful application ends by
 * clearing columns that hold nothing but rounding, judged against the magnitudes of the input
 * rather than of the output. The operator matrix comes from that same path run on the identity, so
 * it gets the same clearing, and coefficients that act on chain output are carried back to the
 * input by multiplying them by it. The table is constant and the functions share no mutable state.
 */
#include "zad/chains.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/alloc.hpp"
#include "core/view.hpp"
#include "numerics/data_unit.hpp"
#include "zad/chain_rounding.hpp"
#include "zad/strict_operator.hpp"

namespace qmx::core::zad {

namespace {

// An entry of an F64 or F32 view of any strides (the kinds the operators read).
double view_value(const qmx_matrix_view_t& X, int64_t i, int64_t j) noexcept {
  // Strides count elements, not bytes: the offset indexes a pointer already cast to the entry
  // type.
  const int64_t offset = i * X.row_stride + j * X.col_stride;
  return X.dtype == QMX_DTYPE_F32 ? static_cast<double>(static_cast<const float*>(X.data)[offset])
                                  : static_cast<const double*>(X.data)[offset];
}

// The largest magnitude of a view the operators accepted (finite values).
double largest_magnitude(const qmx_matrix_view_t& X) noexcept {
  double top = 0.0;
  // Rows that touch each other are scanned as one run of rows * cols values; the branches below
  // take padded rows one at a time, then F32 or column-strided views entry by entry.
  if (X.dtype == QMX_DTYPE_F64 && X.col_stride == 1 && X.row_stride == X.cols) {
    return numerics::max_abs_of(static_cast<const double*>(X.data), static_cast<size_t>(X.rows * X.cols));
  }
  if (X.dtype == QMX_DTYPE_F64 && X.col_stride == 1) {
    for (int64_t i = 0; i < X.rows; ++i) {
      top = std::max(top, numerics::max_abs_of(static_cast<const double*>(X.data) + i * X.row_stride,
                                               static_cast<size_t>(X.cols)));
    }
    return top;
  }
  for (int64_t i = 0; i < X.rows; ++i) {
    for (int64_t j = 0; j < X.cols; ++j) top = std::max(top, std::fabs(view_value(X, i, j)));
  }
  return top;
}

// Parameters sit in a fixed array so that the bank can be constexpr; only the first `n_params` are
// meaningful, and the rest are zero.
struct PresetOperator {
  qmx_operator_kind_t kind;
  int32_t n_params;
  double params[3];
};

// Holds at most two operators, applied in array order; a one-operator row leaves the second slot
// value-initialized, and `n_ops` keeps it from being read.
struct PresetChain {
  const char* name;
  int32_t n_ops;
  PresetOperator ops[2];
};

constexpr PresetOperator kRaw{QMX_OPERATOR_IDENTITY, 0, {}};
constexpr PresetOperator detrend(double degree) { return {QMX_OPERATOR_DETREND, 1, {degree}}; }
constexpr PresetOperator savgol(double window, double degree) { return {QMX_OPERATOR_SAVGOL_SMOOTH, 2, {window, degree}}; }
// Argument order is the order in which the operator receives its parameters: savgol_d(7, 2, 1)
// stores window 7, degree 2, order 1.
constexpr PresetOperator savgol_d(double window, double degree, double order) {
  return {QMX_OPERATOR_SAVGOL_DERIVATIVE, 3, {window, degree, order}};
}
constexpr PresetOperator nw(double smoothing, double gap, double order) {
  return {QMX_OPERATOR_NORRIS_WILLIAMS, 3, {smoothing, gap, order}};
}
constexpr PresetOperator finite_diff(double order) { return {QMX_OPERATOR_FINITE_DIFFERENCE, 1, {order}}; }
constexpr PresetOperator gaussian(double sigma) { return {QMX_OPERATOR_GAUSSIAN, 1, {sigma}}; }
constexpr PresetOperator fck(double alpha) { return {QMX_OPERATOR_FCK, 1, {alpha}}; }
constexpr PresetOperator whittaker(double lambda) { return {QMX_OPERATOR_WHITTAKER, 1, {lambda}}; }

// The one preset bank: chain id = row. The first kCompactChainCount rows are the compact profile.
constexpr PresetChain kPresetChains[kWideChainCount] = {
    {"raw", 1, {kRaw}},
    {"detrend1", 1, {detrend(1)}},
    {"detrend2", 1, {detrend(2)}},
    {"savgol_w5_p2_d0", 1, {savgol(5, 2)}},
    {"savgol_w7_p2_d0", 1, {savgol(7, 2)}},
    {"savgol_w7_p2_d1", 1, {savgol_d(7, 2, 1)}},
    {"savgol_w11_p2_d2", 1, {savgol_d(11, 2, 2)}},
    {"nw_s5_g5_d1", 1, {nw(5, 5, 1)}},
    {"finite_diff1", 1, {finite_diff(1)}},
    {"detrend1_savgol_w7_p2_d1", 2, {detrend(1), savgol_d(7, 2, 1)}},
    {"detrend1_nw_s5_g5_d1", 2, {detrend(1), nw(5, 5, 1)}},
    {"savgol_w5_p2_d0_finite_diff1", 2, {savgol(5, 2), finite_diff(1)}},
    {"savgol_w9_p2_d0", 1, {savgol(9, 2)}},
    {"savgol_w11_p3_d0", 1, {savgol(11, 3)}},
    {"savgol_w15_p3_d0", 1, {savgol(15, 3)}},
    {"savgol_w9_p2_d1", 1, {savgol_d(9, 2, 1)}},
    {"savgol_w15_p3_d1", 1, {savgol_d(15, 3, 1)}},
    {"savgol_w21_p3_d1", 1, {savgol_d(21, 3, 1)}},
    {"savgol_w15_p3_d2", 1, {savgol_d(15, 3, 2)}},
    {"nw_s7_g7_d1", 1, {nw(7, 7, 1)}},
    {"nw_s11_g11_d1", 1, {nw(11, 11, 1)}},
    {"nw_s7_g7_d2", 1, {nw(7, 7, 2)}},
    {"finite_diff2", 1, {finite_diff(2)}},
    {"gaussian_s1", 1, {gaussian(1)}},
    {"gaussian_s2", 1, {gaussian(2)}},
    {"fck_alpha0", 1, {fck(0)}},
    {"fck_alpha1", 1, {fck(1)}},
    {"whittaker_100", 1, {whittaker(100)}},
    {"whittaker_1000", 1, {whittaker(1000)}},
    {"detrend2_savgol_w11_p2_d1", 2, {detrend(2), savgol_d(11, 2, 1)}},
    {"whittaker_100_savgol_w7_p2_d1", 2, {whittaker(100), savgol_d(7, 2, 1)}},
};

}  // namespace

OperatorEntry op(qmx_operator_kind_t kind, std::initializer_list<double> params) {
  return OperatorEntry{static_cast<int32_t>(kind), std::vector<double>(params)};
}

// The id is the list's length before the append, so it equals the chain's position as long as the
// list is only appended to.
void add_chain(std::vector<ChainSpec>& chains, std::vector<OperatorEntry> ops, std::string_view name) {
  chains.push_back(ChainSpec{static_cast<int32_t>(chains.size()), std::move(ops), name});
}

std::vector<ChainSpec> build_bank(int32_t profile) {
  // Profile 1 selects the wide bank; any other value falls back to the compact one, which is a
  // prefix of it, so an id means the same chain in both.
  const int32_t count = profile == 1 ? kWideChainCount : kCompactChainCount;
  std::vector<ChainSpec> chains;
  chains.reserve(static_cast<size_t>(count));
  for (int32_t c = 0; c < count; ++c) {
    const PresetChain& preset = kPresetChains[c];
    std::vector<OperatorEntry> ops;
    for (int32_t k = 0; k < preset.n_ops; ++k) {
      const PresetOperator& o = preset.ops[k];
      ops.push_back(OperatorEntry{static_cast<int32_t>(o.kind), std::vector<double>(o.params, o.params + o.n_params)});
    }
    add_chain(chains, std::move(ops), preset.name);
  }
  return chains;
}

namespace {

// transform_chain, with X's largest magnitude `top` where the caller knows it (else -1).
qmx_status_t transform_and_clear(Context* ctx, const ChainSpec& chain, const qmx_matrix_view_t& X,
                                 std::vector<double>& out, const ChainTransformRule& rule, const ShiftedRows* shifted,
                                 double top) {
  // A chain that does nothing is still written as one identity operator; an empty list is an
  // error.
  if (chain.ops.empty()) {
    set_error(ctx, rule.empty_chain_message);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  // Two buffers alternate: the previous result is the next operator's input.
  std::vector<double> current, next;
  for (size_t k = 0; k < chain.ops.size(); ++k) {
    // Only the first operator reads X, with whatever strides and type it has; later ones read the
    // packed row-major result. The view is rebuilt on each pass because the swap below changes
    // which storage `current` owns.
    const qmx_matrix_view_t input = k == 0 ? X : rowmajor_f64_view(current.data(), X.rows, X.cols);
    if (const qmx_status_t s = transform_zad_strict_operator(ctx, chain.ops[k], input, next); s != QMX_STATUS_OK) {
      // Results stay in the local buffers until the end, so on failure `out` keeps its earlier
      // contents unless the rule asks for it to be emptied.
      if (rule.empty_output_on_failure) out.clear();
      return s;
    }
    current.swap(next);
  }
  // Columns whose exact value is zero keep only the chain's rounding: the exact zero instead.
  const auto value = [&X](int64_t i, int64_t j) { return view_value(X, i, j); };
  // When X is a difference of larger numbers, its own entries understate the rounding they carry.
  // With an origin value of 1000.5 and a row value of 1000, X holds 0.5 but the size used is
  // 2000.5.
  if (shifted != nullptr && shifted->origin != nullptr && shifted->row != nullptr) {
    // The difference is one rounding beyond the storage of the rows it was formed from.
    const qmx_matrix_view_t& origin = *shifted->origin;
    const double* row = shifted->row;
    const auto size = [&origin, row](int64_t i, int64_t j) {
      return std::fabs(view_value(origin, i, j)) + std::fabs(row[j]);
    };
    // Above every size: the bound only picks the columns to judge.
    const double top = largest_magnitude(origin) + numerics::max_abs_of(row, static_cast<size_t>(X.cols));
    // The sum of the two magnitudes is at least |X(i, j)|, as the clearing requires of a size.
    clear_rounding_columns(chain.ops, X.rows, X.cols, top, 1, value, size, current.data());
  } else {
    const auto size = [&X](int64_t i, int64_t j) { return std::fabs(view_value(X, i, j)); };
    // Zero counts as a known magnitude; only a negative `top` triggers the scan of X.
    clear_rounding_columns(chain.ops, X.rows, X.cols, top >= 0.0 ? top : largest_magnitude(X), 0, value, size,
                           current.data());
  }
  out = std::move(current);
  return QMX_STATUS_OK;
}

}  // namespace

qmx_status_t transform_chain(Context* ctx, const ChainSpec& chain, const qmx_matrix_view_t& X,
                             std::vector<double>& out, const ChainTransformRule& rule, const ShiftedRows* shifted) {
  return transform_and_clear(ctx, chain, X, out, rule, shifted, -1.0);
}

qmx_status_t build_chain_operator_matrix(Context* ctx, const ChainSpec& chain, int64_t p, std::vector<double>& out,
                                         const ChainTransformRule& rule) {
  uint64_t entries = 0;
  // This runs before the allocation. A negative p casts to at least 2^63, so its square overflows
  // and is rejected here too.
  if (__builtin_mul_overflow(static_cast<uint64_t>(p), static_cast<uint64_t>(p), &entries)) {
    set_error(ctx, "ZAD operator matrix dimensions overflow addressable memory");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  // Row r of the result is the chain's image of the unit spectrum e_r.
  std::vector<double> identity(entries, 0.0);
  for (int64_t r = 0; r < p; ++r) identity[r * p + r] = 1.0;
  // The identity's largest entry is 1, or 0 when p is 0, so no scan is needed.
  return transform_and_clear(ctx, chain, rowmajor_f64_view(identity.data(), p, p), out, rule, nullptr,
                             p > 0 ? 1.0 : 0.0);
}

qmx_status_t fold_chain_coefficients_to_input_space(Context* ctx, const ChainSpec& chain, int64_t p, int64_t q,
                                                    std::span<const double> coefficients, std::vector<double>& out,
                                                    const ChainTransformRule& rule) {
  int64_t pq = 0;
  if (p < 1 || q < 1 || !checked_mul(p, q, &pq) || coefficients.size() != static_cast<uint64_t>(pq)) {
    set_error(ctx, "ZAD coefficient folding received inconsistent dimensions");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  std::vector<double> M;
  if (const qmx_status_t s = build_chain_operator_matrix(ctx, chain, p, M, rule); s != QMX_STATUS_OK) return s;
  // The multiplication below indexes M without checking, so its shape is settled here.
  if (M.size() != static_cast<uint64_t>(p) * static_cast<uint64_t>(p)) {
    set_error(ctx, "ZAD coefficient folding operator has invalid shape");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  fold_with_operator_matrix(M, p, q, coefficients, out);
  return QMX_STATUS_OK;
}

// Computes out = M B for a p x p M and p x q coefficients B, both row-major. Row r of M is the
// image of e_r, so a row x maps to x M, and (x M) B = x (M B). With M = [1 -1; 0 1] and B = [3;
// 5], out is [-2; 5]; x = [2 4] gives 16 either way. Shapes are the caller's duty, and
// `coefficients` must not view `out`, which is zeroed first.
void fold_with_operator_matrix(std::span<const double> M, int64_t p, int64_t q, std::span<const double> coefficients,
                               std::vector<double>& out) {
  out.assign(static_cast<size_t>(p * q), 0.0);
  for (int64_t i = 0; i < p; ++i) {
    double* row = out.data() + i * q;
    for (int64_t k = 0; k < p; ++k) {
      const double m = M[i * p + k];
      // Banded chains leave most of M exactly zero; a NaN is not skipped.
      if (m == 0.0) continue;
      // Adding whole rows of B keeps the reads contiguous. Since zero entries were skipped, an
      // infinite coefficient facing a zero in M adds nothing instead of a NaN.
      const double* b = coefficients.data() + k * q;
      for (int64_t c = 0; c < q; ++c) row[c] += m * b[c];
    }
  }
}

}  // namespace qmx::core::zad
