// PLS component prefixes as affine fits. A K-component PLS1 model holds the models with
// 1 .. K - 1 components in its first weight and loading vectors, so one extraction serves
// every smaller count. The moment route runs NIPALS PLS1 with regression deflation on the
// cross-products alone; the materialized route fits an ordinary PLS model on rows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "core/context.hpp"
#include "models/model.hpp"
#include "sweep/centred_moments.hpp"
#include "sweep/moment_stats.hpp"
#include "sweep/ridge_moments.hpp"
#include "virazo/common.h"

namespace qmx::core {

// The K NIPALS PLS1 components of one moment set, in the scaled units they were found in.
struct Pls1MomentComponents {
  int64_t n_features = 0;          // p
  int64_t n_components = 0;        // K
  std::vector<double> weights;     // p x K row-major (W; component c in column c)
  std::vector<double> loadings;    // p x K row-major (P)
  std::vector<double> y_loadings;  // K (Q)
  std::vector<double> x_shift;     // p: x_mean when X is centred, else zeros
  double y_shift = 0.0;            // y_mean when y is centred, else 0
  std::vector<double> x_scale;     // p: sample standard deviations when X is scaled, else ones
  double y_scale = 1.0;            // the same for y
  MomentFrame frame;               // the shifts relative to the record's reference rows
};

// Extracts K components (the first step of fit_pls1_moment_prefixes, with its checks and
// messages); `components` changes only on success.
qmx_status_t extract_pls1_moment_components(Context* ctx, const Config& config, const MomentStats& stats, int K,
                                            Pls1MomentComponents& components,
                                            const ConstantColumns* constant = nullptr);

// K prefix models of NIPALS PLS1 from one moment set with q = 1: fits[k - 1] is the
// k-component model. center_x / center_y pick the shifts (ridge_fit_intercept is not
// read); scale_x / scale_y divide by the sample standard deviations (n - 1). Each weight
// vector has its first largest-magnitude entry positive. With X centred, a column constant
// once centred (`constant`, or when that is null the record's own, as if its sums were
// accumulated over its rows) has scale 1 and weight, loading and coefficient 0, the other
// columns the model without it.
// Failures: 1 for K < 1, n <= 1, p <= 0, q != 1 or inconsistent moments; 7 when the Y
// residual, the weights or the score vanish before K components (fits untouched); the
// solve's status when some P_Z^T W_Z cannot be inverted (fits then holds K entries, those
// from Z on default).
qmx_status_t fit_pls1_moment_prefixes(Context* ctx, const Config& config, const MomentStats& stats, int K,
                                      std::vector<RidgeMomentFit>& fits, const ConstantColumns* constant = nullptr);

// The same for a record whose X'X lives in caller storage (compute_raw_moments_into): S
// (p x p) holds the cross-products of the shifted X (cxx when X is centred, else the raw
// ones), as form_cross_products writes them, and is overwritten; xtx_diagonal (p) the
// diagonal of the record's X'X about its reference row.
// The constant columns are `constant`, or those of S and the diagonal as sums over the
// record's rows.
qmx_status_t fit_pls1_moment_prefixes_in_place(Context* ctx, const Config& config, const MomentStats& stats,
                                               double* S, const double* xtx_diagonal, int K,
                                               std::vector<RidgeMomentFit>& fits,
                                               const ConstantColumns* constant = nullptr);

// Every prefix fit the counts up to K can give on such a record, from one extraction at K:
// `fits` gets the k-component models for k = 1 .. m, m the largest count whose
// fit_pls1_moment_prefixes succeeds (every count up to m succeeds, with these fits; none
// above). m = 0 leaves `fits` empty. Failures leave no message; with `stop`, the message of
// the failure that ended the extraction before K goes there (empty when it reached K).
void fit_reachable_pls1_prefixes(const Config& config, const MomentStats& stats, double* S,
                                 const double* xtx_diagonal, int K, std::vector<RidgeMomentFit>& fits,
                                 const ConstantColumns* constant = nullptr, std::string* stop = nullptr);

// The same for every fold's training statistics (fold f's constant columns
// (*constant)[f] when given); fold_fits gets one entry per fold. Each fold runs with a
// context of its own and catches its own exceptions, and every fold is attempted; the first
// failing fold's status and message are returned.
qmx_status_t fit_pls1_moment_prefixes_for_folds(Context* ctx, const Config& config,
                                                const std::vector<MomentStats>& fold_stats, int K,
                                                std::vector<std::vector<RidgeMomentFit>>& fold_fits,
                                                const std::vector<ConstantColumns>* constant = nullptr);

// Retries the fold fits after a failure at failed_K with the counts (distinct, descending)
// below it, largest first. used_K is the count that succeeded, or 0 when none did (status 0
// either way; the caller then falls back fold by fold). Each failed try's message is
// emptied from ctx.
qmx_status_t recover_pls1_moment_prefixes_for_folds(Context* ctx, const Config& config,
                                                    const std::vector<MomentStats>& fold_stats,
                                                    const std::vector<int>& counts, int failed_K,
                                                    std::vector<std::vector<RidgeMomentFit>>& fold_fits, int& used_K,
                                                    const std::vector<ConstantColumns>* constant = nullptr);

// A k-component PLS regression model (algorithm 0, regression deflation, the caller's
// solver and switches) fitted on row-major X (n x p) and Y (n x q), as an affine fit.
// The model fit's status and message pass through; `fit` changes only on success. With
// `source_levels` (X made by an operator chain: each column's rounding level of the rows it
// read), a count past components_above them is refused with 7.
qmx_status_t fit_pls_materialized(Context* ctx, const Config& config, const std::vector<double>& X,
                                  const std::vector<double>& Y, uint64_t n, uint64_t p, uint64_t q, int k,
                                  RidgeMomentFit& fit, const std::vector<double>* source_levels = nullptr);

// How many leading components of a model fitted with its scores stored each take more of
// some column of the working X than that column's `levels` entry (X's units): |t_a| |p_aj|
// is the size of column j's part along the score t_a, and past what X's exact values hold a
// component takes only their rounding. All of them when the scores are not stored.
int64_t components_above(const Model& model, const std::vector<double>& levels);

// The k-component prefix (1 <= k <= the model's count) of a fitted model as an affine fit;
// k equal to the model's count gives its own coefficients. `fit` changes only on success.
qmx_status_t copy_model_prefix_as_linear_fit(Context* ctx, const Model& model, int k, RidgeMomentFit& fit);

}  // namespace qmx::core
