// Factories of the seventeen ZAD registry rows: fifteen searches and fits whose result holds
// an input-space affine predictor, the calibration regressor and the preprocessing
// transformer. Each ignores its row and returns a fresh, unfitted adapter.
#pragma once

#include <memory>

#include "estimator/adapter.hpp"
#include "estimator/registry.hpp"

namespace qmx::estimator {

std::unique_ptr<Adapter> make_zad_sweep(const MethodSpec& row);
std::unique_ptr<Adapter> make_zad_chain_sweep(const MethodSpec& row);
std::unique_ptr<Adapter> make_zad_chain_fixed_fit(const MethodSpec& row);
std::unique_ptr<Adapter> make_zad_ridge_global(const MethodSpec& row);
std::unique_ptr<Adapter> make_zad_robust_hpo(const MethodSpec& row);
std::unique_ptr<Adapter> make_zad_ridge_blender(const MethodSpec& row);
std::unique_ptr<Adapter> make_zad_operator_pls_stack(const MethodSpec& row);
std::unique_ptr<Adapter> make_zad_ridge_superblock(const MethodSpec& row);
std::unique_ptr<Adapter> make_zad_ridge_mkl_superblock(const MethodSpec& row);
std::unique_ptr<Adapter> make_zad_ridge_active_superblock(const MethodSpec& row);
std::unique_ptr<Adapter> make_zad_pls_superblock(const MethodSpec& row);
std::unique_ptr<Adapter> make_zad_ridge_pls_superblock(const MethodSpec& row);
std::unique_ptr<Adapter> make_zad_chain_ridge_pls(const MethodSpec& row);
std::unique_ptr<Adapter> make_zad_pls(const MethodSpec& row);
std::unique_ptr<Adapter> make_pop_pls(const MethodSpec& row);

std::unique_ptr<Adapter> make_zad_calibration(const MethodSpec& row);
std::unique_ptr<Adapter> make_zad_preprocessing(const MethodSpec& row);

}  // namespace qmx::estimator
