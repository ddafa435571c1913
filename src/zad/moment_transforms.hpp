// Strict-linear operators applied to moment statistics instead of to X. Every operator maps
// a spectrum x to x M, so with X' = X M the statistics of (X', Y) follow from those of
// (X, Y): x_sum' = M^T x_sum, xtx' = M^T xtx M, xty' = M^T xty; the Y part is unchanged
// and the centred part is recomputed. The sums are about the record's reference row s, and
// (x - s) M = x M - s M: the same products give the sums about the transformed row s M,
// which goes through the operator as the column sums do, so the records of one data set
// keep one shift. A chain is scored this way without forming X'.
//
// Four transforms: banded (M = A^T, cost in proportion to the band), Whittaker
// (pentadiagonal solves), detrend (a low-rank projection) and dense (the chain's whole M).
// The structured route walks a chain through the first three; the dense route builds the
// chain's matrix once and transforms every record with it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/context.hpp"
#include "sweep/moment_stats.hpp"
#include "sweep/operator_bank.hpp"
#include "virazo/common.h"
#include "zad/banded_operator.hpp"
#include "zad/chains.hpp"

namespace qmx::core::zad {

// How a chain's statistics were transformed: not at all (the candidate is scored on a
// materialized X), by the chain's dense matrix, by banded operators only, or by banded
// operators with at least one detrend or Whittaker operator.
enum class OperatorMomentRoute : int32_t { kNone = 0, kDense = 1, kBanded = 2, kStructured = 3 };

// Each transform checks its input (status 1 and a message, `out` untouched), writes the new
// record into `out` (which may be `in`) and returns the status of the centring. Exhausted
// memory throws.

// x -> A x: x_sum' = A x_sum, xty' = A xty, xtx' = A (xtx A^T), each entry summing the
// operator's stored entries in stored order.
qmx_status_t transform_moments_by_banded_operator(Context* ctx, const MomentStats& in, const BandedLinearOperator& A,
                                                  MomentStats& out);

// X -> X M for a dense M (p x p, row-major): x_sum' = M^T x_sum, xty' = M^T xty,
// xtx' = M^T (xtx M), each sum over k ascending.
qmx_status_t transform_moments_by_operator(Context* ctx, const MomentStats& in, std::span<const double> M,
                                           MomentStats& out);

// The Whittaker smoother W^-1, W = I + lambda D^T D. With p below 3 W is the identity and
// `out` becomes an exact copy of `in`. Each of the 2p + q + 1 solves is within 1e-6 of
// the largest magnitude of its right-hand side at any finite lambda (whittaker_system.hpp);
// 7, "failed to solve ZAD Whittaker left moment system" (or right), when one is singular
// to working precision.
qmx_status_t transform_moments_by_whittaker_operator(Context* ctx, const MomentStats& in, const OperatorEntry& op,
                                                     MomentStats& out);

// The detrend projection P = I - V (V^T V)^-1 V^T.
qmx_status_t transform_moments_by_detrend_operator(Context* ctx, const MomentStats& in, const OperatorEntry& op,
                                                   MomentStats& out);

// One operator of the structured route, prepared for a column count: its banded form, or
// the detrend or Whittaker transform when the kind has no banded form.
struct StructuredOperator {
  const OperatorEntry* entry = nullptr;
  bool banded = false;
  BandedLinearOperator A;
};

// 0 with `out` prepared; a bad parameter gives the banded build's status and message; a
// kind with neither form gives 10, "ZAD operator is not supported by the structured moment
// route". The banded build's 10 for detrend and Whittaker leaves no message.
qmx_status_t prepare_structured_operator(Context* ctx, const OperatorEntry& op, int64_t p, StructuredOperator& out);

// `out` (which may be `in`) = `in` transformed by the prepared operator.
qmx_status_t apply_structured_operator(Context* ctx, const StructuredOperator& op, const MomentStats& in,
                                       MomentStats& out);

// The chain through the structured route, one operator after the other, each built for the
// record's p. `route` becomes kBanded, or kStructured once a detrend or Whittaker operator
// is met. An empty chain is 1, "ZAD sweep chain must not be empty".
qmx_status_t transform_moments_by_structured_chain(Context* ctx, const MomentStats& in, const ChainSpec& chain,
                                                   MomentStats& out, OperatorMomentRoute& route);

// A moment set (the all-row record and the fold records) through the chain: the
// structured route when `try_structured` (every record walks the chain on its own), else or
// when it answers 10 the dense route when `allow_dense`, else 10 with an empty error text.
// `route` is kNone until success. Outputs are partly written after a failure.
qmx_status_t transform_moment_set_by_chain(Context* ctx, const MomentStats& all, std::span<const MomentStats> folds,
                                           const ChainSpec& chain, bool allow_dense, bool try_structured,
                                           MomentStats& out_all, std::vector<MomentStats>& out_folds,
                                           OperatorMomentRoute& route);

}  // namespace qmx::core::zad
