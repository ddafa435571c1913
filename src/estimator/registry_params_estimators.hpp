// Parameters of the ZAD, filter, model and selection estimators.
// Each list is in the order callers see; the comment gives the method's index and id.
#pragma once

#include "estimator/registry_builders.hpp"
#include "estimator/registry_choices.hpp"

namespace qmx::estimator::table {

// One parameter a line.
// clang-format off

// The default operator bank of the ZAD estimators: operator kinds, the offset of each
// operator's parameters in the flat parameter list (one more offset than operators), and
// that list.
constexpr MethodParamSpec kPresetOpKinds = int_array<0, 7, 7, 8, 8, 9, 9, 10, 15>("op_kinds", 0, 18);
// Operator i takes the parameters from offset i up to, but not including, offset i + 1, so equal
// neighbours mean an operator without parameters. Here the first operator, kind 0, spans 0 to 0
// and takes none; the fourth, kind 8, spans 2 to 4 and takes 5.0 and 2.0; the last, kind 15, spans
// 15 to 16 and takes the final 1.0. The offsets must not decrease, and the last one, 16, equals
// the length of kPresetOpParams. Adding or removing an operator or a parameter therefore means
// changing the preset arrays together, and shifting every later offset.
constexpr MethodParamSpec kPresetParamOffsets = int_array<0, 0, 1, 2, 4, 6, 9, 12, 15, 16>("param_offsets", 0);
constexpr MethodParamSpec kPresetOpParams =
    double_array<f64(1.0), f64(2.0), f64(5.0), f64(2.0), f64(7.0), f64(2.0), f64(7.0), f64(2.0), f64(1.0), f64(11.0),
                 f64(2.0), f64(2.0), f64(5.0), f64(5.0), f64(1.0), f64(1.0)>("op_params");

// 0 zad_pop.zad_chain_fixed_fit
constexpr MethodParamSpec kParams_zad_chain_fixed_fit[] = {
    required_int_array("op_kinds", 0, 18),
    required_int_array("param_offsets", 0),
    double_array<>("chain_params"),
    enumeration("head", kRidgeOrPls, "ridge"),
    real<f64(0.1)>("param", 0.0),
    boolean<1>("center_x"),
    boolean<1>("scale_x"),
    boolean<1>("center_y"),
    boolean<1>("scale_y"),
    enumeration("moment_policy", kMomentPolicies, "auto"),
};
// 1 zad_pop.zad_chain_ridge_pls
constexpr MethodParamSpec kParams_zad_chain_ridge_pls[] = {
    int_array<0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 13, 15>("chain_offsets", 0),
    int_array<0, 7, 7, 8, 8, 9, 9, 10, 15, 7, 9, 7, 10, 8, 15>("op_kinds", 0, 18),
    int_array<0, 0, 1, 2, 4, 6, 9, 12, 15, 16, 17, 20, 21, 24, 26, 27>("param_offsets", 0),
    double_array<f64(1.0), f64(2.0), f64(5.0), f64(2.0), f64(7.0), f64(2.0), f64(7.0), f64(2.0), f64(1.0), f64(11.0),
                 f64(2.0), f64(2.0), f64(5.0), f64(5.0), f64(1.0), f64(1.0), f64(1.0), f64(7.0), f64(2.0), f64(1.0),
                 f64(1.0), f64(5.0), f64(5.0), f64(1.0), f64(5.0), f64(2.0), f64(1.0)>("chain_params"),
    int_array<2>("pls_components", 1),
    double_array<f64(0.0), f64(0.1), f64(1.0), f64(10.0)>("ridge_lambdas", 0.0),
    integer<5>("cv", 2),
    boolean<1>("center_x"),
    boolean<1>("center_y"),
};
// 2 zad_pop.zad_chain_sweep
constexpr MethodParamSpec kParams_zad_chain_sweep[] = {
    required_int_array("chain_offsets", 0),
    required_int_array("op_kinds", 0, 18),
    required_int_array("param_offsets", 0),
    double_array<>("chain_params"),
    integer<5>("cv", 2),
    double_array<f64(0.01), f64(0.1), f64(1.0), f64(10.0)>("ridge_lambdas", 0.0),
    int_array<>("pls_components", 1),
    enumeration("heads", kHeads, "ridge"),
    boolean<1>("center_x"),
    boolean<1>("scale_x"),
    boolean<1>("center_y"),
    boolean<1>("scale_y"),
    enumeration("moment_policy", kMomentPolicies, "auto"),
};
// 3 zad_pop.zad_pls
constexpr MethodParamSpec kParams_zad_pls[] = {
    integer<3>("max_components", 1),
    kPresetOpKinds,
    kPresetParamOffsets,
    kPresetOpParams,
    integer<3>("cv", 2),
    boolean<1>("center_x"),
    boolean<1>("scale_x"),
    boolean<1>("center_y"),
    boolean<1>("scale_y"),
};
// 4 zad_pop.zad_pls_superblock
constexpr MethodParamSpec kParams_zad_pls_superblock[] = {
    kPresetOpKinds,
    kPresetParamOffsets,
    kPresetOpParams,
    int_array<2>("pls_components", 1),
    integer<5>("cv", 2),
    enumeration("block_scaling", kBlockScalings, "rms"),
    boolean<1>("center_x"),
    boolean<1>("center_y"),
};
// 5 zad_pop.zad_preprocessing
constexpr MethodParamSpec kParams_zad_preprocessing[] = {
    kPresetOpKinds,
    kPresetParamOffsets,
    kPresetOpParams,
    enumeration("gating_mode", kGatingModes, "soft"),
};
// 6 zad_pop.zad_ridge_pls_superblock
constexpr MethodParamSpec kParams_zad_ridge_pls_superblock[] = {
    kPresetOpKinds,
    kPresetParamOffsets,
    kPresetOpParams,
    int_array<2>("pls_components", 1),
    double_array<f64(0.0), f64(0.1), f64(1.0), f64(10.0)>("ridge_lambdas", 0.0),
    integer<5>("cv", 2),
    enumeration("block_scaling", kBlockScalings, "rms"),
    boolean<1>("center_x"),
};
// 7 zad_pop.zad_sweep
constexpr MethodParamSpec kParams_zad_sweep[] = {
    enumeration("profile", kProfiles, "compact"),
    integer<5>("cv", 2),
    double_array<f64(0.01), f64(0.1), f64(1.0), f64(10.0)>("ridge_lambdas", 0.0),
    int_array<>("pls_components", 1),
    enumeration("heads", kHeads, "ridge"),
    boolean<1>("center_x"),
    boolean<1>("scale_x"),
    boolean<1>("center_y"),
    boolean<1>("scale_y"),
    enumeration("moment_policy", kMomentPolicies, "auto"),
};
// 8 zad_pop.calibration
constexpr MethodParamSpec kParams_calibration[] = {
    enumeration("head", kPlsOrRidge, "pls"),
    boolean<0>("fast"),
    integer<25>("max_components", 1),
    double_array<>("alphas", 0.0),
    integer<3>("cv", 2),
    int_array<0, 1, 2>("branches", 0, 2),
    integer<1>("max_depth", 1, 3),
    integer<200>("rank", 1),
};
// 10 zad_pop.operator_pls_stack
constexpr MethodParamSpec kParams_operator_pls_stack[] = {
    enumeration("profile", kProfiles, "compact"),
    integer<5>("cv", 2),
    int_array<2, 4, 8>("components", 1),
    double_array<f64(0.001), f64(0.01), f64(0.1), f64(1.0), f64(10.0), f64(100.0)>("alphas", 0.0),
    real<f64(0.0)>("std_penalty", 0.0),
    real<f64(0.0)>("gap_penalty", 0.0),
    boolean<1>("center_x"),
    boolean<1>("scale_x"),
    boolean<1>("center_y"),
    boolean<1>("scale_y"),
};
// 11 zad_pop.pop_pls
constexpr MethodParamSpec kParams_pop_pls[] = {
    integer<3>("max_components", 1),
    kPresetOpKinds,
    kPresetParamOffsets,
    kPresetOpParams,
    integer<3>("cv", 2),
    boolean<1>("center_x"),
    boolean<1>("scale_x"),
    boolean<1>("center_y"),
    boolean<1>("scale_y"),
};
// 12 zad_pop.ridge_active_superblock
constexpr MethodParamSpec kParams_ridge_active_superblock[] = {
    kPresetOpKinds,
    kPresetParamOffsets,
    kPresetOpParams,
    double_array<f64(0.0001), f64(0.01), f64(1.0), f64(100.0)>("alphas", 0.0),
    integer<5>("cv", 2),
    integer<20>("active_top_m", 1),
    real<f64(0.98)>("active_diversity_threshold", 0.0, 1.0),
    enumeration("active_score_method", kActiveScoreMethods, "norm"),
    integer<0>("active_max_per_family", 0),
    boolean<1>("keep_identity"),
    enumeration("block_scaling", kBlockScalings, "rms"),
    boolean<1>("center_x"),
    boolean<1>("center_y"),
};
// 13 zad_pop.ridge_blender
constexpr MethodParamSpec kParams_ridge_blender[] = {
    enumeration("profile", kProfiles, "compact"),
    integer<5>("cv", 2),
    double_array<f64(0.0001), f64(0.01), f64(1.0), f64(100.0)>("ridge_lambdas", 0.0),
    real<f64(0.01)>("regularizer", 0.0),
    boolean<1>("center_x"),
    boolean<1>("scale_x"),
    boolean<1>("center_y"),
    boolean<1>("scale_y"),
};
// 14 zad_pop.ridge_global
constexpr MethodParamSpec kParams_ridge_global[] = {
    kPresetOpKinds,
    kPresetParamOffsets,
    kPresetOpParams,
    integer<5>("cv", 2),
    double_array<f64(0.0001), f64(0.01), f64(1.0), f64(100.0)>("ridge_lambdas", 0.0),
    boolean<1>("center_x"),
    boolean<1>("scale_x"),
    boolean<1>("center_y"),
    boolean<1>("scale_y"),
    enumeration("moment_policy", kMomentPolicies, "auto"),
};
// 15 zad_pop.ridge_mkl_superblock
constexpr MethodParamSpec kParams_ridge_mkl_superblock[] = {
    kPresetOpKinds,
    kPresetParamOffsets,
    kPresetOpParams,
    double_array<f64(0.0001), f64(0.01), f64(1.0), f64(100.0)>("alphas", 0.0),
    integer<5>("cv", 2),
    integer<6>("mkl_top_k", 1),
    enumeration("block_scaling", kBlockScalings, "none"),
    boolean<1>("center_x"),
    boolean<1>("center_y"),
};
// 16 zad_pop.ridge_superblock
constexpr MethodParamSpec kParams_ridge_superblock[] = {
    kPresetOpKinds,
    kPresetParamOffsets,
    kPresetOpParams,
    double_array<f64(0.0001), f64(0.01), f64(1.0), f64(100.0)>("alphas", 0.0),
    integer<5>("cv", 2),
    enumeration("block_scaling", kBlockScalings, "rms"),
    boolean<1>("center_x"),
    boolean<1>("center_y"),
};
// 17 zad_pop.robust_hpo
constexpr MethodParamSpec kParams_robust_hpo[] = {
    enumeration("profile", kProfiles, "compact"),
    integer<5>("cv", 2),
    enumeration("heads", kHeads, "ridge_pls"),
};
// 62 filters.correlation
constexpr MethodParamSpec kParams_correlation[] = {
    real<f64(0.0)>("threshold"),
    integer<-1>("top_k", -1),
};
// 63 filters.high_leverage
constexpr MethodParamSpec kParams_high_leverage[] = {
    enumeration("method", kLeverageMethods, "hat"),
    real<f64(2.0)>("threshold_multiplier"),
    real_nan("absolute_threshold"),
    integer<0>("n_components", 0),
    boolean<1>("center"),
};
// 64 filters.spectral_quality
constexpr MethodParamSpec kParams_spectral_quality[] = {
    real<f64(0.1)>("max_nan_ratio", 0.0, 1.0),
    real<f64(0.5)>("max_zero_ratio", 0.0, 1.0),
    real<f64(1e-08)>("min_variance", 0.0),
    real_nan("max_value"),
    real_nan("min_value"),
    boolean<1>("check_inf"),
};
// 65 filters.variance
constexpr MethodParamSpec kParams_variance[] = {
    real<f64(0.0)>("threshold"),
    integer<-1>("top_k", -1),
};
// 66 filters.x_outlier
constexpr MethodParamSpec kParams_x_outlier[] = {
    enumeration("method", kXOutlierMethods, "mahalanobis"),
    real_nan("threshold"),
    integer<0>("n_components", 0),
    real<f64(0.1)>("contamination"),
    seed("seed"),
    integer<100>("n_estimators", 1),
    integer<256>("max_samples", 1),
};
// 67 filters.y_outlier
constexpr MethodParamSpec kParams_y_outlier[] = {
    enumeration("method", kYOutlierMethods, "iqr"),
    real<f64(1.5)>("threshold"),
    real<f64(1.0)>("lower_percentile", 0.0, 100.0),
    real<f64(99.0)>("upper_percentile", 0.0, 100.0),
};
// 68 models.classification.pls_lda
constexpr MethodParamSpec kParams_pls_lda[] = {
    recorded(integer<2>("n_components", 1)),
};
// 69 models.classification.pls_logistic
constexpr MethodParamSpec kParams_pls_logistic[] = {
    recorded(integer<2>("n_components", 1)),
    integer<500>("max_iter", 1),
};
// 70 models.classification.pls_qda
constexpr MethodParamSpec kParams_pls_qda[] = {
    integer<2>("n_components", 1),
};
// 71 models.ensembles.bagging_pls
constexpr MethodParamSpec kParams_bagging_pls[] = {
    integer<2>("n_components", 1),
    integer<50>("n_estimators", 1),
    seed("seed"),
};
// 72 models.ensembles.boosting_pls
constexpr MethodParamSpec kParams_boosting_pls[] = {
    integer<2>("n_components", 1),
    integer<50>("n_estimators", 1),
    real<f64(0.1)>("learning_rate", 0.0, 1.0),
};
// 73 models.ensembles.random_subspace_pls
constexpr MethodParamSpec kParams_random_subspace_pls[] = {
    integer<2>("n_components", 1),
    integer<50>("n_estimators", 1),
    integer<10>("features_per_subspace", 1),
    seed("seed"),
};
// 74 models.heads.pls_cox
constexpr MethodParamSpec kParams_pls_cox[] = {
    integer<2>("n_components", 1),
    integer<50>("max_iter", 1),
    real<f64(1e-10)>("tol", 0.0),
};
// 75 models.heads.pls_glm
constexpr MethodParamSpec kParams_pls_glm[] = {
    integer<2>("n_components", 1),
    recorded(enumeration("family", kGlmFamilies, "gaussian")),
    integer<100>("max_iter", 1),
    real<f64(1e-10)>("tol", 0.0),
};
// 76 models.local.lw_pls
constexpr MethodParamSpec kParams_lw_pls[] = {
    integer<2>("n_components", 1),
    required_integer("n_neighbors", 2),
    enumeration("mode", kLocalModes, "weighted"),
};
// 77 models.multiblock.mb_pls
constexpr MethodParamSpec kParams_mb_pls[] = {
    integer<2>("n_components", 1),
};
// 78 models.multiblock.mir_pls
constexpr MethodParamSpec kParams_mir_pls[] = {
    integer<2>("n_components", 1),
};
// 79 models.multiblock.o2pls
constexpr MethodParamSpec kParams_o2pls[] = {
    integer<2>("n_predictive", 1),
    integer<1>("n_x_orthogonal", 0),
    integer<1>("n_y_orthogonal", 0),
};
// 80 models.multiblock.on_pls
constexpr MethodParamSpec kParams_on_pls[] = {
    recorded(integer<1>("n_joint", 1)),
    recorded(required_int_array("n_unique_per_block", 0)),
};
// 81 models.multiblock.rosa
constexpr MethodParamSpec kParams_rosa[] = {
    integer<2>("n_components", 1),
};
// 82 models.multiblock.so_pls
constexpr MethodParamSpec kParams_so_pls[] = {
    required_int_array("n_components_per_block", 0),
};
// 83 models.pls.cppls
constexpr MethodParamSpec kParams_cppls[] = {
    integer<2>("n_components", 1),
    real<f64(0.5)>("gamma", 0.0, 1.0),
};
// 84 models.pls.kernel
constexpr MethodParamSpec kParams_kernel[] = {
    integer<2>("n_components", 1),
    enumeration("kernel", kKernels, "rbf"),
    recorded(real<f64(0.0)>("gamma", 0.0)),
    real<f64(1.0)>("coef0"),
    integer<3>("degree", 1),
};
// 85 models.pls.pcr
constexpr MethodParamSpec kParams_pcr[] = {
    recorded(integer<2>("n_components", 1)),
    recorded(boolean<1>("center_x")),
    recorded(boolean<1>("scale_x")),
    recorded(boolean<1>("center_y")),
    recorded(boolean<0>("scale_y")),
};
// 86 models.pls.pls_fit_simple
constexpr MethodParamSpec kParams_pls_fit_simple[] = {
    recorded(integer<2>("n_components", 1)),
};
// 87 models.pls.pls_regression
constexpr MethodParamSpec kParams_pls_regression[] = {
    recorded(integer<2>("n_components", 1)),
    recorded(enumeration("solver", kSolvers, "nipals")),
    recorded(boolean<1>("center_x")),
    recorded(boolean<1>("scale_x")),
    recorded(boolean<1>("center_y")),
    recorded(boolean<1>("scale_y")),
};
// 88 models.regularized.continuum_regression
constexpr MethodParamSpec kParams_continuum_regression[] = {
    integer<2>("n_components", 1),
    real<f64(0.5)>("tau", 0.0, 1.0),
};
// 89 models.regularized.ridge
constexpr MethodParamSpec kParams_ridge[] = {
    real<f64(1.0)>("alpha", 0.0),
    boolean<1>("center_x"),
    boolean<1>("scale_x"),
    boolean<1>("center_y"),
};
// 90 models.regularized.ridge_pls
constexpr MethodParamSpec kParams_ridge_pls[] = {
    integer<2>("n_components", 1),
    real<f64(0.1)>("ridge_lambda", 0.0),
    // The fit always centres X and y and never scales y, whatever these say; scale_x puts
    // a positive penalty in X's columns' own units (make_affine_ridge_pls).
    boolean<1>("center_x"),
    boolean<1>("scale_x"),
    boolean<1>("center_y"),
    boolean<1>("scale_y"),
};
// 91 models.regularized.robust_pls
constexpr MethodParamSpec kParams_robust_pls[] = {
    integer<2>("n_components", 1),
    real<f64(1.345)>("huber_k", 0.0),
    integer<5>("max_irls_iter", 1),
    // Accepted and kept, but not read: the fit always centres X and y and never scales
    // them, whatever these four say.
    boolean<1>("center_x"),
    boolean<1>("scale_x"),
    boolean<1>("center_y"),
    boolean<1>("scale_y"),
};
// 92 models.regularized.weighted_pls
constexpr MethodParamSpec kParams_weighted_pls[] = {
    integer<2>("n_components", 1),
    // Accepted and kept, but not read: the fit always centres X and y and never scales
    // them, whatever these four say.
    boolean<1>("center_x"),
    boolean<1>("scale_x"),
    boolean<1>("center_y"),
    boolean<1>("scale_y"),
};
// 93 models.sparse.fused_sparse_pls
constexpr MethodParamSpec kParams_fused_sparse_pls[] = {
    integer<2>("n_components", 1),
    real<f64(0.05)>("l1_lambda", 0.0),
    real<f64(0.05)>("fusion_lambda", 0.0),
};
// 94 models.sparse.group_sparse_pls
constexpr MethodParamSpec kParams_group_sparse_pls[] = {
    integer<2>("n_components", 1),
    real<f64(0.05)>("group_lambda", 0.0),
};
// 95 models.sparse.sparse_pls_da
constexpr MethodParamSpec kParams_sparse_pls_da[] = {
    integer<2>("n_components", 1),
    real<f64(0.05)>("sparsity_lambda", 0.0),
};
// 96 models.sparse.sparse_simpls
constexpr MethodParamSpec kParams_sparse_simpls[] = {
    integer<2>("n_components", 1),
    real<f64(0.05)>("sparsity_lambda", 0.0),
};
// 97 models.specialized.ecr
constexpr MethodParamSpec kParams_ecr[] = {
    integer<2>("n_components", 1),
    real<f64(0.5)>("alpha", 0.0, 1.0),
};
// 98 models.specialized.gpr_pls
constexpr MethodParamSpec kParams_gpr_pls[] = {
    recorded(integer<2>("n_components", 1)),
    real<f64(1.0)>("length_scale", 0.0),
    real<f64(0.001)>("noise_level", 0.0),
};
// 99 models.specialized.missing_aware_nipals
constexpr MethodParamSpec kParams_missing_aware_nipals[] = {
    integer<2>("n_components", 1),
};
// 100 models.specialized.recursive
constexpr MethodParamSpec kParams_recursive[] = {
    recorded(integer<2>("n_components", 1)),
    recorded(required_integer("window_size", 2)),
};
// 101 models.specialized.tensor_pls
constexpr MethodParamSpec kParams_tensor_pls[] = {
    integer<2>("n_components", 1),
    recorded(required_integer("mode_j", 1)),
    recorded(required_integer("mode_k", 1)),
};
// 102 models.transfer.di_pls
constexpr MethodParamSpec kParams_di_pls[] = {
    integer<2>("n_components", 1),
    real<f64(1.0)>("di_lambda", 0.0),
};
// 104 models.transfer.pds
constexpr MethodParamSpec kParams_pds[] = {
    integer<2>("window_half_width", 0),
};
// 168 selection.bipls
constexpr MethodParamSpec kParams_bipls[] = {
    integer<2>("n_components", 1),
    integer<10>("interval_width", 1),
    integer<2>("min_intervals", 1),
    integer<3>("cv", 2),
};
// 169 selection.bve
constexpr MethodParamSpec kParams_bve[] = {
    integer<2>("n_components", 1),
    integer<10>("n_steps", 1),
    integer<0>("min_features", 0),
    integer<3>("cv", 2),
};
// 170 selection.cars
constexpr MethodParamSpec kParams_cars[] = {
    integer<2>("n_components", 1),
    integer<50>("n_iterations", 1),
    integer<0>("min_features", 0),
    integer<3>("cv", 2),
};
// 171 selection.emcuve
constexpr MethodParamSpec kParams_emcuve[] = {
    integer<2>("n_components", 1),
    integer<50>("noise_features", 1),
    seed("noise_seed"),
    integer<10>("n_ensembles", 1),
    real<f64(0.5)>("vote_threshold", 0.0, 1.0),
    integer<3>("cv", 2),
};
// 172 selection.ga
constexpr MethodParamSpec kParams_ga[] = {
    integer<2>("n_components", 1),
    integer<30>("n_generations", 1),
    integer<40>("population_size", 2),
    integer<0>("min_features", 0),
    integer<0>("max_features", 0),
    real<f64(0.05)>("mutation_rate", 0.0, 1.0),
    integer<3>("cv", 2),
    seed("seed"),
};
// 173 selection.interval
constexpr MethodParamSpec kParams_interval[] = {
    integer<32>("interval_size", 1),
    integer<0>("step", 0),
};
// 174 selection.ipw
constexpr MethodParamSpec kParams_ipw[] = {
    recorded(required_integer("top_k", 1)),
    integer<2>("n_components", 1),
    integer<20>("n_iterations", 1),
    real<f64(0.5)>("damping", 0.0, 1.0),
    real<f64(1e-06)>("weight_floor", 0.0),
    integer<3>("cv", 2),
};
// 175 selection.irf
constexpr MethodParamSpec kParams_irf[] = {
    required_integer("top_k", 1),
    integer<2>("n_components", 1),
    integer<100>("n_iterations", 1),
    integer<5>("window_size", 1),
    integer<5>("initial_intervals", 1),
    integer<3>("cv", 2),
    seed("seed"),
};
// 176 selection.iriv
constexpr MethodParamSpec kParams_iriv[] = {
    integer<2>("n_components", 1),
    integer<5>("max_rounds", 1),
    integer<5>("cv", 2),
    seed("seed"),
};
// 177 selection.pso
constexpr MethodParamSpec kParams_pso[] = {
    integer<2>("n_components", 1),
    integer<30>("n_swarm", 1),
    integer<50>("n_iterations", 1),
    real<f64(0.729)>("w"),
    real<f64(1.494)>("c1"),
    real<f64(1.494)>("c2"),
    real<f64(4.0)>("v_max", 0.0),
    integer<3>("cv", 2),
    seed("seed"),
};
// 178 selection.random_frog
constexpr MethodParamSpec kParams_random_frog[] = {
    recorded(required_integer("top_k", 1)),
    integer<2>("n_components", 1),
    integer<100>("n_iterations", 1),
    integer<20>("initial_size", 1),
    integer<0>("min_size", 0),
    integer<0>("max_size", 0),
    integer<3>("cv", 2),
    seed("seed"),
};
// 179 selection.randomization
constexpr MethodParamSpec kParams_randomization[] = {
    integer<2>("n_components", 1),
    integer<200>("n_permutations", 1),
    seed("randomization_seed"),
    real<f64(0.05)>("alpha", 0.0, 1.0),
};
// 180 selection.rep
constexpr MethodParamSpec kParams_rep[] = {
    integer<2>("n_components", 1),
    integer<10>("n_steps", 1),
    integer<0>("min_features", 0),
    integer<1>("remove_count", 1),
    integer<3>("cv", 2),
};
// 181 selection.scars
constexpr MethodParamSpec kParams_scars[] = {
    integer<2>("n_components", 1),
    integer<50>("n_iterations", 1),
    integer<0>("min_features", 0),
    real<f64(0.8)>("sample_fraction", 0.0, 1.0),
    integer<3>("cv", 2),
    seed("seed"),
};
// 182 selection.shaving
constexpr MethodParamSpec kParams_shaving[] = {
    integer<2>("n_components", 1),
    integer<10>("n_steps", 1),
    integer<0>("min_features", 0),
    real<f64(0.2)>("shave_fraction", 0.0, 1.0),
    integer<3>("cv", 2),
};
// 183 selection.sipls
constexpr MethodParamSpec kParams_sipls[] = {
    integer<2>("n_components", 1),
    integer<10>("interval_width", 1),
    integer<2>("combination_size", 1),
    integer<3>("cv", 2),
};
// 184 selection.spa
constexpr MethodParamSpec kParams_spa[] = {
    recorded(required_integer("top_k", 1)),
    integer<2>("n_components", 1),
};
// 185 selection.st
constexpr MethodParamSpec kParams_st[] = {
    required_double_array("thresholds"),
    integer<2>("n_components", 1),
    integer<0>("min_selected", 0),
    integer<3>("cv", 2),
};
// 186 selection.stability
constexpr MethodParamSpec kParams_stability[] = {
    recorded(required_integer("top_k", 1)),
    integer<2>("n_components", 1),
    integer<3>("cv", 2),
};
// 187 selection.t2
constexpr MethodParamSpec kParams_t2[] = {
    required_double_array("alpha_thresholds"),
    integer<2>("n_components", 1),
    integer<0>("min_selected", 0),
    integer<3>("cv", 2),
};
// 188 selection.uve
constexpr MethodParamSpec kParams_uve[] = {
    integer<2>("n_components", 1),
    integer<50>("noise_features", 1),
    seed("noise_seed"),
    integer<-1>("min_features", -1),
    integer<3>("cv", 2),
};
// 189 selection.variable_select
constexpr MethodParamSpec kParams_variable_select[] = {
    recorded(required_integer("top_k", 1)),
    integer<2>("n_components", 1),
    enumeration("rank_method", kRankMethods, "vip"),
};
// 190 selection.vip_spa
constexpr MethodParamSpec kParams_vip_spa[] = {
    required_integer("top_k", 1),
    integer<2>("n_components", 1),
    real<f64(0.3)>("vip_threshold", 0.0),
};
// 191 selection.vissa
constexpr MethodParamSpec kParams_vissa[] = {
    integer<2>("n_components", 1),
    integer<10>("n_iterations", 1),
    integer<60>("n_submodels", 1),
    real<f64(0.1)>("ratio_kept", 0.0, 1.0),
    real<f64(0.5)>("threshold", 0.0, 1.0),
    real<f64(0.05)>("floor_probability", 0.0, 1.0),
    integer<3>("cv", 2),
    seed("seed"),
};
// 192 selection.wvc
constexpr MethodParamSpec kParams_wvc[] = {
    recorded(required_integer("top_k", 1)),
    integer<2>("n_components", 1),
    boolean<1>("normalize"),
};
// 193 selection.wvc_threshold
constexpr MethodParamSpec kParams_wvc_threshold[] = {
    integer<2>("n_components", 1),
    boolean<1>("normalize"),
    real<f64(0.0)>("score_threshold"),
    real<f64(1.0)>("threshold_factor", 0.0),
    integer<0>("min_selected", 0),
};
// clang-format on

}  // namespace qmx::estimator::table
