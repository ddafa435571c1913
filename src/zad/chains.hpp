// Operator chains: ordered lists of strict-linear operators applied to every spectrum,
// first operator first (X' = X M1 M2 ... Mk = X M). Here live the chain record, the one
// preset chain bank, the chain transforms, the folding of coefficients back to raw
// spectra, and the reader of the flat chain descriptor in which callers pass chains.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "sweep/operator_bank.hpp"
#include "virazo/common.h"

namespace qmx::core::zad {

struct ChainSpec {
  int32_t id = 0;                    // position in its chain list
  std::vector<OperatorEntry> ops;    // applied first to last
  std::string_view name;             // the preset chain's label; empty for descriptor chains
};

// One operator entry; an empty list means the kind's defaults.
OperatorEntry op(qmx_operator_kind_t kind, std::initializer_list<double> params = {});

// Appends a chain whose id is the list's current length.
void add_chain(std::vector<ChainSpec>& chains, std::vector<OperatorEntry> ops, std::string_view name = {});

// The preset bank: profile 0 ("compact") is its first 12 chains, profile 1 ("wide") all 31.
// Parameters are stored as listed, never left to the defaults. Any profile other than 1
// gives the compact chains (callers refuse other profiles first).
inline constexpr int32_t kCompactChainCount = 12;
inline constexpr int32_t kWideChainCount = 31;
std::vector<ChainSpec> build_bank(int32_t profile);

// How a chain transform reports an empty chain (status 1 with this text, `out` untouched)
// and what an operator's failure leaves in `out`: emptied, or left as it was.
struct ChainTransformRule {
  const char* empty_chain_message;
  bool empty_output_on_failure;
};
inline constexpr ChainTransformRule kSweepChainRule{"ZAD sweep chain must not be empty", true};

// Rows formed as the rows `origin` less one row `row` (p values): their values carry the
// rounding of both, |origin(i, j)| + |row(j)|, however small the difference. An offset taken
// off the rows leaves its rounding in them, which a chain that removes lines brings out.
struct ShiftedRows {
  const qmx_matrix_view_t* origin = nullptr;
  const double* row = nullptr;
};

// X' = X M into `out` (n x p, row-major). The first operator reads X (any view the
// operators accept), later ones the previous result; an operator's failure returns its
// status and message. With `shifted`, X holds such rows, and a column is taken for the
// chain's rounding against what they carry.
qmx_status_t transform_chain(Context* ctx, const ChainSpec& chain, const qmx_matrix_view_t& X,
                             std::vector<double>& out, const ChainTransformRule& rule,
                             const ShiftedRows* shifted = nullptr);

// M itself (p x p, row-major, X' = X M): the chain applied to the p x p identity.
qmx_status_t build_chain_operator_matrix(Context* ctx, const ChainSpec& chain, int64_t p, std::vector<double>& out,
                                         const ChainTransformRule& rule = kSweepChainRule);

// M B for the p x p operator matrix M and coefficients B (p x q, row-major) fitted on
// X' = X M: the same model on the raw spectra, into `out` (p x q; not B's storage).
void fold_with_operator_matrix(std::span<const double> M, int64_t p, int64_t q, std::span<const double> coefficients,
                               std::vector<double>& out);

// M B for coefficients B (p x q, row-major) fitted on X' = X M: the same model on the raw
// spectra. Intercepts are unchanged and not handled here. `out` is untouched on failure.
qmx_status_t fold_chain_coefficients_to_input_space(Context* ctx, const ChainSpec& chain, int64_t p, int64_t q,
                                                    std::span<const double> coefficients, std::vector<double>& out,
                                                    const ChainTransformRule& rule = kSweepChainRule);

// Checks one offsets array of the descriptor (name: "chain_offsets" or "param_offsets"):
// at least two entries, starting at 0, never decreasing, ending at `payload`. 0 or 1.
qmx_status_t validate_offsets(Context* ctx, const int32_t* offsets, int64_t length, int64_t payload,
                              const char* name);

// Reads the chain descriptor (chain_offsets, op_kinds, param_offsets, chain_params) and
// appends one chain per descriptor chain to `out`, ids in descriptor order. Parameter
// values are not examined here (the operators refuse bad ones when applied). On a failure
// the chains read before it stay in `out`.
qmx_status_t build_chains_from_descriptor(Context* ctx, const int32_t* chain_offsets, int64_t chain_offsets_len,
                                          const int32_t* op_kinds, int64_t n_ops, const int32_t* param_offsets,
                                          int64_t param_offsets_len, const double* params, int64_t n_params,
                                          std::vector<ChainSpec>& out);

}  // namespace qmx::core::zad
