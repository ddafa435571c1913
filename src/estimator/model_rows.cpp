// The 24 linear-model rows: how each row's parameters and fit inputs reach its fit. Every
// integer a fit takes as 32 bits is narrowed into a local first, in a fixed order, so that
// an out-of-range value fails before the fit runs.
#include "estimator/model_rows.hpp"

#include <cstddef>
#include <utility>

#include "capi/linear_fits.hpp"
#include "estimator/adapter_params.hpp"
#include "estimator/model_adapter.hpp"
#include "virazo/config.h"
#include "virazo/context.h"
#include "virazo/estimators_fit.h"

namespace qmx::estimator {

namespace {

using params::i32;
using params::real;
// Seeds are unsigned 64-bit; the row keeps them non-negative.
uint64_t seed(const Params& p) { return params::count(p, "seed"); }

// The three plain fits built through here differ only in their step, which sets the algorithm,
// then the solver, and returns the first status that is not OK.
std::unique_ptr<Adapter> model_fit(ConfigStep step) { return std::make_unique<ModelFitAdapter>(std::move(step)); }

// Only the continuum-regression and domain-invariant rows pass a step. The others leave it
// default-constructed and add nothing to the configuration.
std::unique_ptr<Adapter> affine(ResultFit fit, ConfigStep step = {}) {
  return std::make_unique<AffineResultAdapter>(std::move(fit), std::move(step));
}

// The parameters are unnamed because nothing is read from them; they are there so that the
// function can itself be passed as a configuration step.
qmx_status_t simpls(const Params&, qmx_config_s* config) { return qmx_config_set_solver(config, QMX_SOLVER_SIMPLS); }

// The block widths of the fit inputs as views over X, and their count as 32 bits.
struct Blocks {
  // These are view headers, not copies of data: each points into X's buffer, which must stay alive
  // while the fit reads them.
  std::vector<qmx_matrix_view_t> views;
  int32_t count = 0;
};
// Keep the returned value in a local for the whole fit call, since the fit receives a raw pointer
// into its views.
Blocks blocks_of(const FitInputs& in) {
  Blocks b;
  b.views = block_views(*in.X, std::vector<int64_t>(in.blocks, in.blocks + in.n_blocks));
  b.count = to_i32(in.n_blocks);
  return b;
}

}  // namespace

// Walks the widths with a running column offset. Widths {3, 2, 4} start at columns 0, 3 and 5;
// with a column stride of 1 and 8-byte elements the data pointers move by 0, 24 and 40 bytes.
// Empty widths give no views.
std::vector<qmx_matrix_view_t> block_views(const qmx_matrix_view_t& X, const std::vector<int64_t>& widths) {
  // Filling every slot with X carries over its rows, strides and data type, so the loop has only
  // data and cols to change.
  std::vector<qmx_matrix_view_t> views(widths.size(), X);
  const uint64_t element = qmx_dtype_size(X.dtype);
  int64_t first = 0;
  for (size_t k = 0; k < widths.size(); ++k) {
    // The stride counts elements, so the offset is scaled to bytes and added to a byte pointer.
    // Going through col_stride also covers column-major data: with a stride of 10, column 3 lies
    // 30 elements in.
    views[k].data = static_cast<unsigned char*>(X.data) + static_cast<uint64_t>(first * X.col_stride) * element;
    views[k].cols = widths[k];
    first += widths[k];
  }
  return views;
}

// ---- Model fits ------------------------------------------------------------------------

std::unique_ptr<Adapter> make_pls_regression(const MethodSpec&) {
  // The lambda captures nothing: the solver is read from the parameters whenever the step runs,
  // not fixed when the adapter is made.
  return model_fit([](const Params& p, qmx_config_s* c) {
    if (const qmx_status_t s = qmx_config_set_algorithm(c, QMX_ALGO_PLS_REGRESSION); s != QMX_STATUS_OK) return s;
    // The choices are listed in solver-code order.
    return qmx_config_set_solver(c, static_cast<qmx_solver_t>(params::choice(p, "solver")));
  });
}

// Uses the same algorithm as make_pls_regression, but pins the solver to SIMPLS and reads no
// "solver" parameter.
std::unique_ptr<Adapter> make_pls_fit_simple(const MethodSpec&) {
  return model_fit([](const Params& p, qmx_config_s* c) {
    if (const qmx_status_t s = qmx_config_set_algorithm(c, QMX_ALGO_PLS_REGRESSION); s != QMX_STATUS_OK) return s;
    return simpls(p, c);
  });
}

// Both settings are fixed, so no parameter of the row can change the algorithm or the solver.
std::unique_ptr<Adapter> make_pcr(const MethodSpec&) {
  return model_fit([](const Params&, qmx_config_s* c) {
    if (const qmx_status_t s = qmx_config_set_algorithm(c, QMX_ALGO_PCR); s != QMX_STATUS_OK) return s;
    return qmx_config_set_solver(c, QMX_SOLVER_SVD);
  });
}

// The one row here that goes through neither model_fit nor affine: it supplies no step and no fit
// function.
std::unique_ptr<Adapter> make_recursive_pls(const MethodSpec&) { return std::make_unique<RecursivePlsAdapter>(); }

// ---- Method-result fits -----------------------------------------------------------------
// Each lambda takes (context, configuration, parameters, fit inputs, out).

std::unique_ptr<Adapter> make_affine_cppls(const MethodSpec&) {
  return affine([](auto* ctx, auto* c, const Params& p, const FitInputs& in, auto** out) {
    return qmx_estimators_cppls_fit(ctx, c, in.X, in.y, real(p, "gamma"), out);
  });
}

std::unique_ptr<Adapter> make_affine_robust_pls(const MethodSpec&) {
  return affine([](auto* ctx, auto* c, const Params& p, const FitInputs& in, auto** out) {
    // C++ does not specify the order in which call arguments are evaluated. The local makes this
    // integer be read and narrowed before huber_k is looked up.
    const int32_t max_iter = i32(p, "max_irls_iter");
    return qmx_estimators_robust_pls_fit(ctx, c, in.X, in.y, real(p, "huber_k"), max_iter, out);
  });
}

// scale_x puts a positive penalty in X's columns' own units, so that the row's answer is the
// same in any units of X; the fit and its container are otherwise qmx_estimators_ridge_pls_fit's.
std::unique_ptr<Adapter> make_affine_ridge_pls(const MethodSpec&) {
  return affine([](auto* ctx, auto* c, const Params& p, const FitInputs& in, auto** out) {
    // The scaling flag is read from the configuration when the fit runs, so it follows whatever
    // the configuration holds by then.
    return capi::ridge_pls_fit(ctx, c, in.X, in.y, real(p, "ridge_lambda"), c->scale_x != 0, out);
  });
}

std::unique_ptr<Adapter> make_affine_continuum_regression(const MethodSpec&) {
  // The fit takes its solver from the configuration, so simpls is handed over as the step instead
  // of being called inside the fit.
  return affine(
      [](auto* ctx, auto* c, const Params& p, const FitInputs& in, auto** out) {
        return qmx_estimators_continuum_regression_fit(ctx, c, in.X, in.y, real(p, "tau"), out);
      },
      simpls);
}

std::unique_ptr<Adapter> make_affine_ridge(const MethodSpec&) {
  return affine([](auto* ctx, auto* c, const Params& p, const FitInputs& in, auto** out) {
    // One penalty, so the configuration's own ridge factor plays no part.
    const double alpha = real(p, "alpha");
    // The fit takes an array of penalties; the address of one local with a length of 1 serves as
    // that array and stays valid until the call returns.
    return qmx_estimators_ridge_fit(ctx, c, in.X, in.y, &alpha, 1, out);
  });
}

std::unique_ptr<Adapter> make_affine_sparse_simpls(const MethodSpec&) {
  return affine([](auto* ctx, auto* c, const Params& p, const FitInputs& in, auto** out) {
    return qmx_estimators_sparse_simpls_fit(ctx, c, in.X, in.y, real(p, "sparsity_lambda"), out);
  });
}

std::unique_ptr<Adapter> make_affine_fused_sparse_pls(const MethodSpec&) {
  // Both penalties are doubles, so swapping them would still compile: the l1 penalty goes first,
  // the fusion penalty second.
  return affine([](auto* ctx, auto* c, const Params& p, const FitInputs& in, auto** out) {
    return qmx_estimators_fused_sparse_pls_fit(ctx, c, in.X, in.y, real(p, "l1_lambda"), real(p, "fusion_lambda"),
                                               out);
  });
}

std::unique_ptr<Adapter> make_affine_group_sparse_pls(const MethodSpec&) {
  return affine([](auto* ctx, auto* c, const Params& p, const FitInputs& in, auto** out) {
    // Each label is narrowed on its own, so one out-of-range label stops the fit. The length
    // passed on is the number of labels, not of distinct groups: {0, 0, 1} passes 3.
    std::vector<int32_t> groups(static_cast<size_t>(in.n_feature_groups));
    for (size_t j = 0; j < groups.size(); ++j) groups[j] = to_i32(in.feature_groups[j]);
    return qmx_estimators_group_sparse_pls_fit(ctx, c, in.X, in.y, groups.data(), groups.size(),
                                               real(p, "group_lambda"), out);
  });
}

std::unique_ptr<Adapter> make_affine_weighted_pls(const MethodSpec&) {
  return affine([](auto* ctx, auto* c, const Params&, const FitInputs& in, auto** out) {
    // Without sample weights every row counts once.
    std::vector<double> ones;
    const double* weights = in.sample_weight;
    size_t count = static_cast<size_t>(in.n_sample_weight);
    // Pointer and count are replaced together so that they keep matching: an X of 4 rows gets four
    // ones and a count of 4. The vector is declared outside this branch because weights points
    // into it until the fit returns.
    if (weights == nullptr) {
      ones.assign(static_cast<size_t>(in.X->rows), 1.0);
      weights = ones.data();
      count = ones.size();
    }
    return qmx_estimators_weighted_pls_fit(ctx, c, in.X, in.y, weights, count, out);
  });
}

std::unique_ptr<Adapter> make_affine_o2pls(const MethodSpec&) {
  return affine([](auto* ctx, auto* c, const Params& p, const FitInputs& in, auto** out) {
    // The locals run in the reverse of the call's argument order. If several values are out of
    // range, n_y_orthogonal is the one that fails, so reordering these lines changes which error
    // the caller gets.
    const int32_t n_y_orthogonal = i32(p, "n_y_orthogonal");
    const int32_t n_x_orthogonal = i32(p, "n_x_orthogonal");
    const int32_t n_predictive = i32(p, "n_predictive");
    return qmx_estimators_o2pls_fit(ctx, c, in.X, in.y, n_predictive, n_x_orthogonal, n_y_orthogonal, out);
  });
}

std::unique_ptr<Adapter> make_affine_mir_pls(const MethodSpec&) {
  return affine([](auto* ctx, auto* c, const Params&, const FitInputs& in, auto** out) {
    return qmx_estimators_mir_pls_fit(ctx, c, in.X, in.y, out);
  });
}

std::unique_ptr<Adapter> make_affine_mb_pls(const MethodSpec&) {
  // Unlike the so_pls and rosa rows, this fit takes the whole X with the 64-bit widths, so no
  // views are built and nothing is narrowed.
  return affine([](auto* ctx, auto* c, const Params&, const FitInputs& in, auto** out) {
    return qmx_estimators_mb_pls_fit(ctx, c, in.X, in.y, in.blocks, in.n_blocks, out);
  });
}

std::unique_ptr<Adapter> make_affine_ecr(const MethodSpec&) {
  return affine([](auto* ctx, auto* c, const Params& p, const FitInputs& in, auto** out) {
    return qmx_estimators_ecr_fit(ctx, c, in.X, in.y, real(p, "alpha"), out);
  });
}

std::unique_ptr<Adapter> make_affine_n_pls(const MethodSpec&) {
  return affine([](auto* ctx, auto* c, const Params& p, const FitInputs& in, auto** out) {
    // mode_k is narrowed first, yet mode_j comes first in the call. Both are 32-bit integers, so
    // the compiler would not catch a swap.
    const int32_t mode_k = i32(p, "mode_k");
    const int32_t mode_j = i32(p, "mode_j");
    return qmx_estimators_n_pls_fit(ctx, c, in.X, mode_j, mode_k, in.y, out);
  });
}

std::unique_ptr<Adapter> make_affine_di_pls(const MethodSpec&) {
  return affine(
      [](auto* ctx, auto* c, const Params& p, const FitInputs& in, auto** out) {
        return qmx_domain_adaptation_di_pls_fit(ctx, c, in.X, in.y, in.target_domain, real(p, "di_lambda"), out);
      },
      // The domain-invariant fit works on unscaled data, whatever the row declares.
      [](const Params& p, qmx_config_s* c) {
        // The first setter that fails ends the step, and its status is returned before the later
        // settings are touched.
        if (const qmx_status_t s = simpls(p, c); s != QMX_STATUS_OK) return s;
        if (const qmx_status_t s = qmx_config_set_scale_x(c, 0); s != QMX_STATUS_OK) return s;
        return qmx_config_set_scale_y(c, 0);
      });
}

std::unique_ptr<Adapter> make_affine_so_pls(const MethodSpec&) {
  return affine([](auto* ctx, auto* c, const Params& p, const FitInputs& in, auto** out) {
    // The component counts are narrowed before blocks_of narrows the block count, so a bad
    // component count fails first. Both vectors stay in locals because the fit takes raw pointers
    // into them.
    const std::vector<int64_t> requested = p.get_ints("n_components_per_block");
    std::vector<int32_t> per_block(requested.size());
    for (size_t k = 0; k < requested.size(); ++k) per_block[k] = to_i32(requested[k]);
    const Blocks b = blocks_of(in);
    return qmx_estimators_so_pls_fit(ctx, c, b.views.data(), b.count, in.y, per_block.data(), per_block.size(), out);
  });
}

std::unique_ptr<Adapter> make_affine_rosa(const MethodSpec&) {
  return affine([](auto* ctx, auto* c, const Params& p, const FitInputs& in, auto** out) {
    // Narrowed ahead of the block count, and passed as an argument of its own beside the
    // configuration.
    const int32_t n_components = i32(p, "n_components");
    const Blocks b = blocks_of(in);
    return qmx_estimators_rosa_fit(ctx, c, b.views.data(), b.count, in.y, n_components, out);
  });
}

std::unique_ptr<Adapter> make_affine_bagging_pls(const MethodSpec&) {
  return affine([](auto* ctx, auto* c, const Params& p, const FitInputs& in, auto** out) {
    // Only the estimator count is narrowed; the seed stays an unsigned 64-bit value all the way
    // into the fit.
    return qmx_ensemble_bagging_pls_fit(ctx, c, in.X, in.y, i32(p, "n_estimators"), seed(p), out);
  });
}

std::unique_ptr<Adapter> make_affine_boosting_pls(const MethodSpec&) {
  return affine([](auto* ctx, auto* c, const Params& p, const FitInputs& in, auto** out) {
    return qmx_ensemble_boosting_pls_fit(ctx, c, in.X, in.y, i32(p, "n_estimators"), real(p, "learning_rate"), out);
  });
}

std::unique_ptr<Adapter> make_affine_random_subspace_pls(const MethodSpec&) {
  return affine([](auto* ctx, auto* c, const Params& p, const FitInputs& in, auto** out) {
    // Narrowed before n_estimators although it follows it in the call. The order decides which of
    // two out-of-range values is reported.
    const int32_t features_per_subspace = i32(p, "features_per_subspace");
    const int32_t n_estimators = i32(p, "n_estimators");
    return qmx_ensemble_random_subspace_pls_fit(ctx, c, in.X, in.y, n_estimators, features_per_subspace, seed(p),
                                                out);
  });
}

}  // namespace qmx::estimator
