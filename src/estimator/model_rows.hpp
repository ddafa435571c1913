// Factories of the 24 linear PLS-family registry rows: three plain model fits, the
// moving-window fit, and twenty method-result fits whose affine predictor becomes the model.
// Each ignores its row and returns a fresh, unfitted adapter.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "estimator/adapter.hpp"
#include "estimator/registry.hpp"
#include "virazo/common.h"

namespace qmx::estimator {

// One view per block of consecutive columns of X: view k keeps X's rows, strides and data
// type, has widths[k] columns and starts widths[0] + ... + widths[k-1] columns to the right.
// Checks nothing: the fit inputs already hold positive widths that sum to X's columns.
std::vector<qmx_matrix_view_t> block_views(const qmx_matrix_view_t& X, const std::vector<int64_t>& widths);

// Model fits (transform and predict).
std::unique_ptr<Adapter> make_pls_regression(const MethodSpec& row);
std::unique_ptr<Adapter> make_pls_fit_simple(const MethodSpec& row);
std::unique_ptr<Adapter> make_pcr(const MethodSpec& row);
std::unique_ptr<Adapter> make_recursive_pls(const MethodSpec& row);

// Method-result fits (predict only).
std::unique_ptr<Adapter> make_affine_cppls(const MethodSpec& row);
std::unique_ptr<Adapter> make_affine_robust_pls(const MethodSpec& row);
std::unique_ptr<Adapter> make_affine_ridge_pls(const MethodSpec& row);
std::unique_ptr<Adapter> make_affine_continuum_regression(const MethodSpec& row);
std::unique_ptr<Adapter> make_affine_ridge(const MethodSpec& row);
std::unique_ptr<Adapter> make_affine_sparse_simpls(const MethodSpec& row);
std::unique_ptr<Adapter> make_affine_fused_sparse_pls(const MethodSpec& row);
std::unique_ptr<Adapter> make_affine_group_sparse_pls(const MethodSpec& row);
std::unique_ptr<Adapter> make_affine_weighted_pls(const MethodSpec& row);
std::unique_ptr<Adapter> make_affine_o2pls(const MethodSpec& row);
std::unique_ptr<Adapter> make_affine_mir_pls(const MethodSpec& row);
std::unique_ptr<Adapter> make_affine_mb_pls(const MethodSpec& row);
std::unique_ptr<Adapter> make_affine_ecr(const MethodSpec& row);
std::unique_ptr<Adapter> make_affine_n_pls(const MethodSpec& row);
std::unique_ptr<Adapter> make_affine_di_pls(const MethodSpec& row);
std::unique_ptr<Adapter> make_affine_so_pls(const MethodSpec& row);
std::unique_ptr<Adapter> make_affine_rosa(const MethodSpec& row);
std::unique_ptr<Adapter> make_affine_bagging_pls(const MethodSpec& row);
std::unique_ptr<Adapter> make_affine_boosting_pls(const MethodSpec& row);
std::unique_ptr<Adapter> make_affine_random_subspace_pls(const MethodSpec& row);

}  // namespace qmx::estimator
