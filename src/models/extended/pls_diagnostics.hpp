// Per-row outlier statistics of a matrix against a fitted PLS model: the Q residual (the
// squared distance to the latent subspace), DModX (Q per residual degree of freedom, in
// units of a reference set's pooled residual deviation) and Hotelling's T2 (the scores in
// units of the score variances of a reference set or of the stored training scores).
//
// Rows are read in the model's input space: for a model with a preprocessing recipe they
// pass through its stored pipeline first, as its predictions do. None of these functions
// clears the context's error text; exceptions pass to the caller.
#pragma once

#include <vector>

#include "core/context.hpp"
#include "core/simd.hpp"
#include "models/model.hpp"
#include "virazo/common.h"

namespace qmx::core {

// Q_i = ||z_i - P R^T z_i||^2 with z_i the centred and scaled row. 6 without loadings or
// rotations; X must be a valid finite F64 view of the model's feature count (1, 2 or 5
// "invalid X matrix view", 4, 3, 1 "X contains NaN or Inf").
qmx_status_t pls_q_residuals(Context& ctx, const Model& model, const qmx_matrix_view_t& X, std::vector<double>& out);
// The same by the given instruction-set build of the row pass (every build gives the same
// bits; `isa` must be available on this processor).
qmx_status_t pls_q_residuals(Context& ctx, const Model& model, const qmx_matrix_view_t& X, std::vector<double>& out,
                             simd::Isa isa);

// DModX_i = sqrt(Q_i / (K - A)) / s0, s0 the pooled residual deviation of the reference
// (1 without one, or when it is not above 0).
qmx_status_t pls_dmodx(Context& ctx, const Model& model, const qmx_matrix_view_t& X,
                       const qmx_matrix_view_t* X_reference, std::vector<double>& out);

// T2_i = sum_j t_ij^2 / v_j, the v_j the ddof-1 score variances of the reference rows, or
// of the model's stored training scores without a reference.
qmx_status_t pls_hotelling_t2(Context& ctx, const Model& model, const qmx_matrix_view_t& X,
                              const qmx_matrix_view_t* X_reference, std::vector<double>& out);

}  // namespace qmx::core
