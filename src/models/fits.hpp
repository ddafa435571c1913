// The model fits and the dispatcher that routes a configuration to one of them. Every fit
// empties `out` first and fills it only on success; its messages go to ctx.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "core/config.hpp"
#include "core/context.hpp"
#include "models/model.hpp"
#include "models/pcr.hpp"
#include "models/simpls_scratch.hpp"
#include "numerics/rounding_bounds.hpp"
#include "virazo/common.h"

namespace qmx::core {

using FitFunction = qmx_status_t (*)(Context* ctx, const Config& config, const qmx_matrix_view_t& X,
                                     const qmx_matrix_view_t& Y, ModelHolder& out);

// The single entry for fitting from a configuration: runs the configured SNV +
// Savitzky-Golay pipeline when there is one, otherwise routes by algorithm, then solver.
qmx_status_t fit_model(Context* ctx, const Config& config, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                       ModelHolder& out);

// PLS regression by the NIPALS power iteration with regression deflation (solver 0).
qmx_status_t fit_pls_regression_nipals(Context* ctx, const Config& config, const qmx_matrix_view_t& X,
                                       const qmx_matrix_view_t& Y, ModelHolder& out);

// PLS regression from the sample kernel X X^T (solvers 3 and 4).
qmx_status_t fit_pls_regression_kernel(Context* ctx, const Config& config, const qmx_matrix_view_t& X,
                                       const qmx_matrix_view_t& Y, ModelHolder& out);

// Orthogonal-scores NIPALS PLS regression (solver 2).
qmx_status_t fit_pls_regression_orthogonal_scores(Context* ctx, const Config& config, const qmx_matrix_view_t& X,
                                                  const qmx_matrix_view_t& Y, ModelHolder& out);

// PLS regression with each component's weights the dominant singular pair of X_k^T Y_k:
// exact (solver 5), by power iteration from the largest column (solver 6), or by power
// iteration from a start drawn from the context's seed (solver 7).
qmx_status_t fit_pls_regression_svd(Context* ctx, const Config& config, const qmx_matrix_view_t& X,
                                    const qmx_matrix_view_t& Y, ModelHolder& out);
qmx_status_t fit_pls_regression_power(Context* ctx, const Config& config, const qmx_matrix_view_t& X,
                                      const qmx_matrix_view_t& Y, ModelHolder& out);
qmx_status_t fit_pls_regression_randomized_svd(Context* ctx, const Config& config, const qmx_matrix_view_t& X,
                                               const qmx_matrix_view_t& Y, ModelHolder& out);

// How canonical PLS finds each component's weights.
enum class CanonicalWeightSolver : int32_t { kNipals = 0, kSvd = 1 };

// Canonical PLS (algorithm 1): X and Y each deflated by their own score. The two fixed
// forms ignore the configured solver.
qmx_status_t fit_pls_canonical_impl(Context* ctx, const Config& config, const qmx_matrix_view_t& X,
                                    const qmx_matrix_view_t& Y, ModelHolder& out, CanonicalWeightSolver solver);
qmx_status_t fit_pls_canonical_nipals(Context* ctx, const Config& config, const qmx_matrix_view_t& X,
                                      const qmx_matrix_view_t& Y, ModelHolder& out);
qmx_status_t fit_pls_canonical_svd(Context* ctx, const Config& config, const qmx_matrix_view_t& X,
                                   const qmx_matrix_view_t& Y, ModelHolder& out);

// PLS-SVD (algorithm 2): the K leading singular pairs of X^T Y, X and Y never deflated.
qmx_status_t fit_pls_svd(Context* ctx, const Config& config, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                         ModelHolder& out);

// OPLS and OPLS-DA (algorithms 4 and 5): K - 1 orthogonal components filtered out of X,
// then one predictive component.
qmx_status_t fit_opls_nipals(Context* ctx, const Config& config, const qmx_matrix_view_t& X,
                             const qmx_matrix_view_t& Y, ModelHolder& out);

// PLS regression by SIMPLS (solver 1): every component from the cross-covariance X^T Y,
// deflated by an orthonormal basis of the X loadings; X and Y are never deflated.
qmx_status_t fit_pls_regression_simpls(Context* ctx, const Config& config, const qmx_matrix_view_t& X,
                                       const qmx_matrix_view_t& Y, ModelHolder& out);

// Sparse PLS (algorithm 6): the Chun-Keles selection with SIMPLS refits on the selected
// columns, or, with sparse_simpls_legacy, SIMPLS with soft-thresholded weights. A zero
// sparsity_lambda is plain SIMPLS.
qmx_status_t fit_pls_sparse_simpls(Context* ctx, const Config& config, const qmx_matrix_view_t& X,
                                   const qmx_matrix_view_t& Y, ModelHolder& out);

// The SIMPLS family's shared steps (SIMPLS, legacy sparse SIMPLS, legacy DI-PLS).

// S (p x q) = X^T Y of row-major X (n x p) and Y (n x q), each entry summed in row order.
void simpls_cross_covariance(const double* X, int64_t n, int64_t p, const double* Y, int64_t q, double* S);

// The dominant left singular direction of the rows x cols matrix S into `out` (rows
// entries, largest-magnitude entry positive): the unnormalised column for one column,
// else a power iteration from the largest column; where its max_iter passes (at least one)
// run out, the direction of S's small Gram matrix (dominant_pair_from_gram). 7 or 8 with a
// "SIMPLS" message naming the zero-based `component`; a norm of S (or of S times a unit
// vector) counts as vanished at `vanishing`, which is also the rounding S carries for the
// Gram matrix's tie test. `scratch` is working storage reused across calls.
qmx_status_t dominant_left_singular_direction(Context* ctx, const std::vector<double>& S, int64_t rows, int64_t cols,
                                              int32_t max_iter, double tol, int64_t component,
                                              std::vector<double>& out, std::vector<double>& scratch,
                                              Vanishing vanishing = {});

// How a SIMPLS-family fit departs from plain SIMPLS in its component loop.
struct SimplsVariant {
  int gram_schmidt_passes;     // over the earlier loading basis: 2 for SIMPLS, 1 for the legacy fits
  const char* score_vanished;  // message formats with the zero-based component
  const char* basis_vanished;
  // Reshapes the direction of a component before its scores (thresholding, domain
  // adjustment); a non-zero status ends the fit. `r_level` is the rounding level of r's
  // norm (that of a column of X^T Y for one target, of a unit vector for several), at or
  // below which the reshaped r has collapsed; an adjustment that normalises r sets it to
  // `unit_level`, that of a unit vector. Empty: the direction is used as found. It gets r
  // re-orthogonalised against the loading basis; a reshaped r makes a score that is not
  // orthogonal to the earlier ones by definition, so only an r left bit for bit as it was
  // has its score re-orthogonalised as plain SIMPLS's is.
  std::function<qmx_status_t(Context* ctx, std::vector<double>& r, int64_t component, double& r_level,
                             double unit_level)>
      adjust;
};

// The data, sizes and storage of the SIMPLS component loop, for fits that prepare X and Y in
// their own way (the extended frame's fits, with their weights, ridge, missing values and
// penalties in how they prepare the data).
struct SimplsLoop {
  const double* X = nullptr;  // n x p, centred (and scaled) as the fit works on it
  const double* Y = nullptr;  // n x q, likewise
  int64_t n = 0, p = 0, q = 0, K = 0;
  // The sizes of X and Y, and of each X column (p entries; null for none), for the rounding
  // levels: gamma_k of a source, k counting the sums over n, p and q, `extra_roundings` the
  // caller's preparation put on the data, and 4 per deflation.
  double x_norm = 0.0, y_norm = 0.0;
  const std::vector<double>* x_column_sizes = nullptr;
  int64_t extra_roundings = 0;
  numerics::DataUnit y_unit;
  // A p x q matrix to start from in place of X^T Y, its sources of size s_size; S is then never
  // taken again from the residuals (which would give X^T Y).
  const double* initial_S = nullptr;
  double s_size = 0.0;
  // initial_S is X^T Y itself, formed by the caller as the loop would form it: the loop may
  // then take S again from the residuals as it does from its own.
  bool initial_is_cross = false;
  // An S of exact zeros ends the loop with the components found (data with nothing left, not
  // even rounding, as Y = 0 gives), where the caller keeps that end; else it is refused. An X
  // of exact zeros beside a Y that holds something is refused at component 0 all the same.
  bool stop_when_spent = false;
  // X is centred (FitWork::x_centred): its n rows hold n - 1 components at most.
  bool x_centred = false;
  // X's columns are orthogonal directions (X in the singular directions of its start): a
  // loading basis vector is judged against the rounding Gram-Schmidt leaves in the directions
  // the basis leaves open, that along the basis being taken out by the second pass.
  bool columns_are_directions = false;
  // S loses its part along each new basis vector twice: with X's columns many units apart, one
  // pass leaves in S the rounding of its large entries along the vector, which beside what the
  // small columns still hold is no longer small, and the later directions are drawn from it
  // (a measure of what is left cannot tell it apart: that rounding is part of what is left).
  bool deflate_twice = false;
  int32_t max_iter = 500;
  double tol = 1e-6;
  // Outputs, row-major with K columns: weights r (X r = t) and x loadings p x K, y loadings
  // q x K, unit x scores T and y scores U n x K (U null: not kept). `completed` counts the
  // components filled.
  double *weights = nullptr, *x_loadings = nullptr, *y_loadings = nullptr, *T = nullptr, *U = nullptr;
  int64_t completed = 0;
  // Working vectors to reuse, or null for the loop's own.
  SimplsScratch* scratch = nullptr;
  // With a fixed start (initial_S, not X^T Y) and one target, S's size enters a component only
  // through the test of S against its level, which moves no arithmetic of a component it
  // passes. `s_squares` (K entries, where given) then gets, per component, the squared norm of
  // S that test judged; and a run on the same data and start, its outputs and scratch as a run
  // of it left them, goes on from component `resume_from` (S in the scratch deflated by those
  // before it), the caller having judged those again against this run's level.
  double* s_squares = nullptr;
  int64_t resume_from = 0;

  double level(double source, int64_t deflations) const {
    return numerics::rounding_level(source < 1.7976931348623157e308 ? source : 1.7976931348623157e308,
                                    n + p + q + extra_roundings + 4 * deflations);
  }
};

// The SIMPLS component loop on `loop`: fills the weights, loadings and scores of every
// component, as run_simpls_components does for a fit of the core.
qmx_status_t simpls_loop(Context* ctx, SimplsLoop& loop, const SimplsVariant& variant);

// The SIMPLS component loop over work's centred and scaled X and Y (begin_fit's state):
// fills the weights, loadings and scores of every component; finish_fit completes the fit.
// Each new score is re-orthogonalised against the earlier ones where it has lost
// semi-orthogonality (its weights following, so that X r = t), and is then judged against
// the rounding of X r.
qmx_status_t run_simpls_components(Context* ctx, const Config& config, FitWork& work, const SimplsVariant& variant);

}  // namespace qmx::core
