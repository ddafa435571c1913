// The method registry: 209 constant rows in their published index order (the order callers
// address them by, not sorted by id).
#include <cstddef>

#include "estimator/classifier_adapter.hpp"
#include "estimator/core_regressors.hpp"
#include "estimator/fitted_core.hpp"
#include "estimator/fitted_spectral.hpp"
#include "estimator/model_rows.hpp"
#include "estimator/on_pls_transformer.hpp"
#include "estimator/procedure_runs.hpp"
#include "estimator/registry.hpp"
#include "estimator/registry_builders.hpp"
#include "estimator/registry_params_estimators.hpp"
#include "estimator/registry_params_preprocessing.hpp"
#include "estimator/registry_params_procedures.hpp"
#include "estimator/sample_filter_adapter.hpp"
#include "estimator/selector_factories.hpp"
#include "estimator/transfer_adapters.hpp"
#include "estimator/transform_adapters.hpp"
#include "estimator/zad_rows.hpp"

namespace qmx::estimator {

using namespace table;

// A row's position is its index, so inserting, removing or moving a row renumbers those after it
// and puts the index comments here and in the parameter headers out of step. constinit makes the
// build fail unless the whole table is constant-initialized, so it can be read even from other
// files' dynamic initializers. Estimator rows pair a make_ factory with a string tag such as
// "qmxm" or "width"; procedure rows take a run_ function and no tag. Methods without parameters
// omit the list, as rows 58 and 134 do. Roles combine with |, as in row 85, and input fields not
// named keep their defaults.
constinit const MethodSpec kMethods[] = {
    // 0
    estimator("zad_pop.zad_chain_fixed_fit", "qmx.model_selection.zad_search.zad_chain_fixed_fit", kRoleRegressor,
              {.y = kInputRequired}, "qmxm", kParams_zad_chain_fixed_fit, &make_zad_chain_fixed_fit),
    // 1
    estimator("zad_pop.zad_chain_ridge_pls", "qmx.model_selection.zad_search.zad_chain_ridge_pls", kRoleRegressor,
              {.y = kInputRequired, .fold_ids = kInputOptional}, "qmxm", kParams_zad_chain_ridge_pls,
              &make_zad_chain_ridge_pls),
    // 2
    estimator("zad_pop.zad_chain_sweep", "qmx.model_selection.zad_search.zad_chain_sweep", kRoleRegressor,
              {.y = kInputRequired, .fold_ids = kInputOptional}, "qmxm", kParams_zad_chain_sweep,
              &make_zad_chain_sweep),
    // 3
    estimator("zad_pop.zad_pls", "qmx.model_selection.zad_search.zad_pls", kRoleRegressor,
              {.y = kInputRequired, .fold_ids = kInputOptional}, "qmxm", kParams_zad_pls,
              &make_zad_pls),
    // 4
    estimator("zad_pop.zad_pls_superblock", "qmx.compose.zad_superblock.zad_pls_superblock", kRoleRegressor,
              {.y = kInputRequired, .fold_ids = kInputOptional}, "qmxm", kParams_zad_pls_superblock,
              &make_zad_pls_superblock),
    // 5
    estimator("zad_pop.zad_preprocessing", "qmx.model_selection.zad_search.zad_preprocessing", kRoleTransformer,
              {.y = kInputOptional}, "width", kParams_zad_preprocessing, &make_zad_preprocessing),
    // 6
    estimator("zad_pop.zad_ridge_pls_superblock", "qmx.compose.zad_superblock.zad_ridge_pls_superblock", kRoleRegressor,
              {.y = kInputRequired, .fold_ids = kInputOptional}, "qmxm", kParams_zad_ridge_pls_superblock,
              &make_zad_ridge_pls_superblock),
    // 7
    estimator("zad_pop.zad_sweep", "qmx.model_selection.zad_search.zad_sweep", kRoleRegressor,
              {.y = kInputRequired, .fold_ids = kInputOptional}, "qmxm", kParams_zad_sweep,
              &make_zad_sweep),
    // 8
    estimator("zad_pop.calibration", "qmx.model_selection.zad_calibration.calibration", kRoleRegressor,
              {.y = kInputRequired, .fold_ids = kInputOptional}, "zad_calibration", kParams_calibration,
              &make_zad_calibration),
    // 9
    procedure("zad_pop.linear_stack_compress", "qmx.ensemble.linear_stack_compress", kRoleGeneric, {},
              kParams_linear_stack_compress, &run_linear_stack_compress),
    // 10
    estimator("zad_pop.operator_pls_stack", "qmx.ensemble.zad_operator_pls_stack", kRoleRegressor,
              {.y = kInputRequired, .fold_ids = kInputOptional}, "qmxm", kParams_operator_pls_stack,
              &make_zad_operator_pls_stack),
    // 11
    estimator("zad_pop.pop_pls", "qmx.model_selection.zad_search.pop_pls", kRoleRegressor,
              {.y = kInputRequired, .fold_ids = kInputOptional}, "qmxm", kParams_pop_pls,
              &make_pop_pls),
    // 12
    estimator("zad_pop.ridge_active_superblock", "qmx.compose.zad_superblock.ridge_active_superblock", kRoleRegressor,
              {.y = kInputRequired, .fold_ids = kInputOptional}, "qmxm", kParams_ridge_active_superblock,
              &make_zad_ridge_active_superblock),
    // 13
    estimator("zad_pop.ridge_blender", "qmx.ensemble.zad_ridge_blender", kRoleRegressor,
              {.y = kInputRequired, .fold_ids = kInputOptional}, "qmxm", kParams_ridge_blender,
              &make_zad_ridge_blender),
    // 14
    estimator("zad_pop.ridge_global", "qmx.model_selection.zad_search.ridge_global", kRoleRegressor,
              {.y = kInputRequired, .fold_ids = kInputOptional}, "qmxm", kParams_ridge_global,
              &make_zad_ridge_global),
    // 15
    estimator("zad_pop.ridge_mkl_superblock", "qmx.compose.zad_superblock.ridge_mkl_superblock", kRoleRegressor,
              {.y = kInputRequired, .fold_ids = kInputOptional}, "qmxm", kParams_ridge_mkl_superblock,
              &make_zad_ridge_mkl_superblock),
    // 16
    estimator("zad_pop.ridge_superblock", "qmx.compose.zad_superblock.ridge_superblock", kRoleRegressor,
              {.y = kInputRequired, .fold_ids = kInputOptional}, "qmxm", kParams_ridge_superblock,
              &make_zad_ridge_superblock),
    // 17
    estimator("zad_pop.robust_hpo", "qmx.model_selection.zad_search.robust_hpo", kRoleRegressor, {.y = kInputRequired},
              "qmxm", kParams_robust_hpo, &make_zad_robust_hpo),
    // 18
    procedure("augmentation.drift.linear_drift", "qmx.augmentation.drift.linear_drift", kRoleAugmenter, {},
              kParams_linear_drift, &run_augmentation_dispatch),
    // 19
    procedure("augmentation.drift.path_length", "qmx.augmentation.drift.path_length", kRoleAugmenter, {},
              kParams_path_length, &run_augmentation_dispatch),
    // 20
    procedure("augmentation.drift.poly_drift", "qmx.augmentation.drift.poly_drift", kRoleAugmenter, {},
              kParams_poly_drift, &run_aug_poly_drift),
    // 21
    procedure("augmentation.edge_artifacts.detector_rolloff", "qmx.augmentation.instrument.detector_rolloff",
              kRoleAugmenter, {.axis = kInputRequired}, kParams_detector_rolloff,
              &run_aug_detector_rolloff),
    // 22
    procedure("augmentation.edge_artifacts.edge_artifacts", "qmx.augmentation.instrument.edge_artifacts",
              kRoleAugmenter, {.axis = kInputRequired}, kParams_edge_artifacts, &run_aug_edge_artifacts),
    // 23
    procedure("augmentation.edge_artifacts.edge_curvature", "qmx.augmentation.instrument.edge_curvature",
              kRoleAugmenter, {.axis = kInputRequired}, kParams_edge_curvature, &run_aug_edge_curvature),
    // 24
    procedure("augmentation.edge_artifacts.stray_light", "qmx.augmentation.instrument.stray_light", kRoleAugmenter, {},
              kParams_stray_light, &run_aug_stray_light),
    // 25
    procedure("augmentation.edge_artifacts.truncated_peak", "qmx.augmentation.instrument.truncated_peak",
              kRoleAugmenter, {.axis = kInputRequired}, kParams_truncated_peak, &run_aug_truncated_peak),
    // 26
    procedure("augmentation.environmental.moisture", "qmx.augmentation.instrument.moisture", kRoleAugmenter,
              {.axis = kInputRequired}, kParams_moisture, &run_aug_moisture),
    // 27
    procedure("augmentation.environmental.temperature", "qmx.augmentation.instrument.temperature", kRoleAugmenter,
              {.axis = kInputRequired}, kParams_temperature, &run_aug_temperature),
    // 28
    procedure("augmentation.mixup.local_mixup", "qmx.augmentation.mixup.local_mixup", kRoleAugmenter,
              {.y = kInputRequired}, kParams_local_mixup, &run_aug_local_mixup),
    // 29
    procedure("augmentation.mixup.mixup", "qmx.augmentation.mixup.mixup", kRoleAugmenter, {.y = kInputRequired},
              kParams_mixup, &run_aug_mixup),
    // 30
    procedure("augmentation.noise.gaussian_noise", "qmx.augmentation.noise.gaussian_noise", kRoleAugmenter, {},
              kParams_gaussian_noise, &run_augmentation_dispatch),
    // 31
    procedure("augmentation.noise.hetero_noise", "qmx.augmentation.noise.hetero_noise", kRoleAugmenter, {},
              kParams_hetero_noise, &run_augmentation_dispatch),
    // 32
    procedure("augmentation.noise.multiplicative_noise", "qmx.augmentation.noise.multiplicative_noise", kRoleAugmenter,
              {}, kParams_multiplicative_noise, &run_augmentation_dispatch),
    // 33
    procedure("augmentation.noise.spike_noise", "qmx.augmentation.noise.spike_noise", kRoleAugmenter, {},
              kParams_spike_noise, &run_augmentation_dispatch),
    // 34
    procedure("augmentation.random.random_x_op", "qmx.augmentation.mixup.random_x_op", kRoleAugmenter, {},
              kParams_random_x_op, &run_augmentation_dispatch),
    // 35
    procedure("augmentation.random.rotate_translate", "qmx.augmentation.mixup.rotate_translate", kRoleAugmenter, {},
              kParams_rotate_translate, &run_augmentation_dispatch),
    // 36
    procedure("augmentation.scattering.batch_effect", "qmx.augmentation.scattering.batch_effect", kRoleAugmenter, {},
              kParams_batch_effect, &run_augmentation_dispatch),
    // 37
    procedure("augmentation.scattering.dead_band", "qmx.augmentation.scattering.dead_band", kRoleAugmenter, {},
              kParams_dead_band, &run_augmentation_dispatch),
    // 38
    procedure("augmentation.scattering.emsc_distort", "qmx.augmentation.scattering.emsc_distort", kRoleAugmenter,
              {.axis = kInputRequired}, kParams_emsc_distort, &run_aug_emsc_distort),
    // 39
    procedure("augmentation.scattering.instrument_broaden", "qmx.augmentation.scattering.instrument_broaden",
              kRoleAugmenter, {.axis = kInputOptional}, kParams_instrument_broaden,
              &run_aug_instrument_broaden),
    // 40
    procedure("augmentation.scattering.particle_size", "qmx.augmentation.scattering.particle_size", kRoleAugmenter,
              {.axis = kInputRequired}, kParams_particle_size, &run_aug_particle_size),
    // 41
    procedure("augmentation.scattering.scatter_sim_msc", "qmx.augmentation.scattering.scatter_sim_msc", kRoleAugmenter,
              {}, kParams_scatter_sim_msc, &run_augmentation_dispatch),
    // 42
    procedure("augmentation.spectral.band_mask", "qmx.augmentation.spectral.band_mask", kRoleAugmenter, {},
              kParams_band_mask, &run_augmentation_dispatch),
    // 43
    procedure("augmentation.spectral.band_perturb", "qmx.augmentation.spectral.band_perturb", kRoleAugmenter, {},
              kParams_band_perturb, &run_augmentation_dispatch),
    // 44
    procedure("augmentation.spectral.channel_dropout", "qmx.augmentation.spectral.channel_dropout", kRoleAugmenter, {},
              kParams_channel_dropout, &run_augmentation_dispatch),
    // 45
    procedure("augmentation.spectral.gauss_jitter", "qmx.augmentation.spectral.gauss_jitter", kRoleAugmenter, {},
              kParams_gauss_jitter, &run_augmentation_dispatch),
    // 46
    procedure("augmentation.spectral.local_clip", "qmx.augmentation.spectral.local_clip", kRoleAugmenter, {},
              kParams_local_clip, &run_augmentation_dispatch),
    // 47
    procedure("augmentation.spectral.magnitude_warp", "qmx.augmentation.spectral.magnitude_warp", kRoleAugmenter,
              {.axis = kInputOptional}, kParams_magnitude_warp, &run_aug_magnitude_warp),
    // 48
    procedure("augmentation.spectral.unsharp_mask", "qmx.augmentation.spectral.unsharp_mask", kRoleAugmenter, {},
              kParams_unsharp_mask, &run_augmentation_dispatch),
    // 49
    procedure("augmentation.splines.spline_curve_simplification",
              "qmx.augmentation.splines.spline_curve_simplification", kRoleAugmenter, {},
              kParams_spline_curve_simplification, &run_augmentation_dispatch),
    // 50
    procedure("augmentation.splines.spline_smoothing", "qmx.augmentation.splines.spline_smoothing", kRoleAugmenter, {},
              kParams_spline_smoothing, &run_augmentation_dispatch),
    // 51
    procedure("augmentation.splines.spline_x_perturbations", "qmx.augmentation.splines.spline_x_perturbations",
              kRoleAugmenter, {}, kParams_spline_x_perturbations, &run_augmentation_dispatch),
    // 52
    procedure("augmentation.splines.spline_x_simplification", "qmx.augmentation.splines.spline_x_simplification",
              kRoleAugmenter, {}, kParams_spline_x_simplification, &run_augmentation_dispatch),
    // 53
    procedure("augmentation.splines.spline_y_perturbations", "qmx.augmentation.splines.spline_y_perturbations",
              kRoleAugmenter, {}, kParams_spline_y_perturbations, &run_augmentation_dispatch),
    // 54
    procedure("augmentation.wavelength.local_warp", "qmx.augmentation.wavelength.local_warp", kRoleAugmenter,
              {.axis = kInputOptional}, kParams_local_warp, &run_aug_local_warp),
    // 55
    procedure("augmentation.wavelength.wavelength_shift", "qmx.augmentation.wavelength.wavelength_shift",
              kRoleAugmenter, {.axis = kInputOptional}, kParams_wavelength_shift,
              &run_aug_wavelength_shift),
    // 56
    procedure("augmentation.wavelength.wavelength_stretch", "qmx.augmentation.wavelength.wavelength_stretch",
              kRoleAugmenter, {.axis = kInputOptional}, kParams_wavelength_stretch,
              &run_aug_wavelength_stretch),
    // 57
    procedure("diagnostics.approximate_press", "qmx.metrics.scoring.approximate_press", kRoleGeneric,
              {.y = kInputRequired}, kParams_approximate_press, &run_approximate_press),
    // 58
    procedure("diagnostics.model_selection", "qmx.metrics.scoring.one_se_rule", kRoleGeneric, {},
              &run_one_se_rule),
    // 59
    procedure("diagnostics.pls_diagnostics", "qmx.metrics.diagnostics.pls_diagnostics", kRoleGeneric,
              {.y = kInputRequired}, kParams_pls_diagnostics, &run_pls_diagnostics),
    // 60
    procedure("diagnostics.pls_monitoring", "qmx.metrics.diagnostics.pls_monitoring", kRoleGeneric,
              {.y = kInputRequired, .target_domain = kInputRequired}, kParams_pls_monitoring,
              &run_pls_monitoring),
    // 61
    procedure("diagnostics.regression_metrics", "qmx.metrics.scoring.regression_metrics", kRoleGeneric,
              {.y = kInputRequired}, &run_regression_metrics),
    // 62
    estimator("filters.correlation", "qmx.feature_selection.filter.correlation", kRoleSelector, {.y = kInputRequired},
              "selection", kParams_correlation, &make_select_correlation),
    // 63
    estimator("filters.high_leverage", "qmx.outlier_detection.high_leverage", kRoleSampleFilter, {.y = kInputOptional},
              "leverage_model", kParams_high_leverage, &make_filter_high_leverage),
    // 64
    estimator("filters.spectral_quality", "qmx.outlier_detection.spectral_quality", kRoleSampleFilter,
              {.y = kInputOptional}, "width", kParams_spectral_quality,
              &make_filter_spectral_quality),
    // 65
    estimator("filters.variance", "qmx.feature_selection.filter.variance", kRoleSelector, {.y = kInputOptional},
              "selection", kParams_variance, &make_select_variance),
    // 66
    estimator("filters.x_outlier", "qmx.outlier_detection.x_outlier", kRoleSampleFilter, {.y = kInputOptional},
              "not_serializable", kParams_x_outlier, &make_filter_x_outlier),
    // 67
    estimator("filters.y_outlier", "qmx.outlier_detection.y_outlier", kRoleSampleFilter, {.y = kInputRequired},
              "target_bounds", kParams_y_outlier, &make_filter_y_outlier),
    // 68
    estimator("models.classification.pls_lda", "qmx.estimators.classification.pls_lda", kRoleClassifier,
              {.labels = kInputRequired}, "classifier", kParams_pls_lda, &make_cls_pls_lda),
    // 69
    estimator("models.classification.pls_logistic", "qmx.estimators.classification.pls_logistic", kRoleClassifier,
              {.labels = kInputRequired}, "classifier", kParams_pls_logistic, &make_cls_pls_logistic),
    // 70
    estimator("models.classification.pls_qda", "qmx.estimators.classification.pls_qda", kRoleClassifier,
              {.labels = kInputRequired}, "classifier", kParams_pls_qda, &make_cls_pls_qda),
    // 71
    estimator("models.ensembles.bagging_pls", "qmx.ensemble.bagging_pls", kRoleRegressor, {.y = kInputRequired}, "qmxm",
              kParams_bagging_pls, &make_affine_bagging_pls),
    // 72
    estimator("models.ensembles.boosting_pls", "qmx.ensemble.boosting_pls", kRoleRegressor, {.y = kInputRequired},
              "qmxm", kParams_boosting_pls, &make_affine_boosting_pls),
    // 73
    estimator("models.ensembles.random_subspace_pls", "qmx.ensemble.random_subspace_pls", kRoleRegressor,
              {.y = kInputRequired}, "qmxm", kParams_random_subspace_pls,
              &make_affine_random_subspace_pls),
    // 74
    estimator("models.heads.pls_cox", "qmx.estimators.survival.pls_cox", kRoleRegressor, {.y = kInputRequired},
              "pls_cox", kParams_pls_cox, &make_pls_cox),
    // 75
    estimator("models.heads.pls_glm", "qmx.estimators.regression.glm.pls_glm", kRoleRegressor, {.y = kInputRequired},
              "pls_glm", kParams_pls_glm, &make_pls_glm),
    // 76
    estimator("models.local.lw_pls", "qmx.estimators.regression.local.lw_pls", kRoleRegressor, {.y = kInputRequired},
              "training_rows", kParams_lw_pls, &make_lw_pls),
    // 77
    estimator("models.multiblock.mb_pls", "qmx.estimators.multiblock.mb_pls", kRoleRegressor,
              {.y = kInputRequired, .blocks = kInputRequired}, "qmxm", kParams_mb_pls,
              &make_affine_mb_pls),
    // 78
    estimator("models.multiblock.mir_pls", "qmx.estimators.multiblock.mir_pls", kRoleRegressor, {.y = kInputRequired},
              "qmxm", kParams_mir_pls, &make_affine_mir_pls),
    // 79
    estimator("models.multiblock.o2pls", "qmx.estimators.multiblock.o2pls", kRoleRegressor, {.y = kInputRequired},
              "qmxm", kParams_o2pls, &make_affine_o2pls),
    // 80
    estimator("models.multiblock.on_pls", "qmx.estimators.multiblock.on_pls", kRoleTransformer,
              {.y = kInputOptional, .blocks = kInputRequired}, "on_pls", kParams_on_pls,
              &make_tr_on_pls),
    // 81
    estimator("models.multiblock.rosa", "qmx.estimators.multiblock.rosa", kRoleRegressor,
              {.y = kInputRequired, .blocks = kInputRequired}, "qmxm", kParams_rosa,
              &make_affine_rosa),
    // 82
    estimator("models.multiblock.so_pls", "qmx.estimators.multiblock.so_pls", kRoleRegressor,
              {.y = kInputRequired, .blocks = kInputRequired}, "qmxm", kParams_so_pls,
              &make_affine_so_pls),
    // 83
    estimator("models.pls.cppls", "qmx.estimators.regression.latent.cppls", kRoleRegressor, {.y = kInputRequired},
              "qmxm", kParams_cppls, &make_affine_cppls),
    // 84
    estimator("models.pls.kernel", "qmx.estimators.regression.kernel.kernel_pls", kRoleRegressor, {.y = kInputRequired},
              "kernel_pls", kParams_kernel, &make_kernel_pls),
    // 85
    estimator("models.pls.pcr", "qmx.estimators.regression.latent.pcr", kRoleTransformer | kRoleRegressor,
              {.y = kInputRequired}, "qmxm", kParams_pcr, &make_pcr),
    // 86
    estimator("models.pls.pls_fit_simple", "qmx.estimators.regression.latent.pls", kRoleTransformer | kRoleRegressor,
              {.y = kInputRequired}, "qmxm", kParams_pls_fit_simple, &make_pls_fit_simple),
    // 87
    estimator("models.pls.pls_regression", "qmx.estimators.regression.latent.pls_regression",
              kRoleTransformer | kRoleRegressor, {.y = kInputRequired}, "qmxm", kParams_pls_regression,
              &make_pls_regression),
    // 88
    estimator("models.regularized.continuum_regression", "qmx.estimators.regression.latent.continuum_regression",
              kRoleRegressor, {.y = kInputRequired}, "qmxm", kParams_continuum_regression,
              &make_affine_continuum_regression),
    // 89
    estimator("models.regularized.ridge", "qmx.estimators.regression.regularized.ridge", kRoleRegressor,
              {.y = kInputRequired}, "qmxm", kParams_ridge, &make_affine_ridge),
    // 90
    estimator("models.regularized.ridge_pls", "qmx.estimators.regression.regularized.ridge_pls", kRoleRegressor,
              {.y = kInputRequired}, "qmxm", kParams_ridge_pls, &make_affine_ridge_pls),
    // 91
    estimator("models.regularized.robust_pls", "qmx.estimators.regression.robust.robust_pls", kRoleRegressor,
              {.y = kInputRequired}, "qmxm", kParams_robust_pls, &make_affine_robust_pls),
    // 92
    estimator("models.regularized.weighted_pls", "qmx.estimators.regression.robust.weighted_pls", kRoleRegressor,
              {.y = kInputRequired, .sample_weight = kInputOptional}, "qmxm", kParams_weighted_pls,
              &make_affine_weighted_pls),
    // 93
    estimator("models.sparse.fused_sparse_pls", "qmx.estimators.regression.sparse.fused_sparse_pls", kRoleRegressor,
              {.y = kInputRequired}, "qmxm", kParams_fused_sparse_pls, &make_affine_fused_sparse_pls),
    // 94
    estimator("models.sparse.group_sparse_pls", "qmx.estimators.regression.sparse.group_sparse_pls", kRoleRegressor,
              {.y = kInputRequired, .feature_groups = kInputRequired}, "qmxm", kParams_group_sparse_pls,
              &make_affine_group_sparse_pls),
    // 95
    estimator("models.sparse.sparse_pls_da", "qmx.estimators.classification.sparse_pls_da", kRoleClassifier,
              {.labels = kInputRequired}, "classifier", kParams_sparse_pls_da,
              &make_cls_sparse_pls_da),
    // 96
    estimator("models.sparse.sparse_simpls", "qmx.estimators.regression.sparse.sparse_simpls", kRoleRegressor,
              {.y = kInputRequired}, "qmxm", kParams_sparse_simpls, &make_affine_sparse_simpls),
    // 97
    estimator("models.specialized.ecr", "qmx.estimators.regression.latent.ecr", kRoleRegressor, {.y = kInputRequired},
              "qmxm", kParams_ecr, &make_affine_ecr),
    // 98
    estimator("models.specialized.gpr_pls", "qmx.estimators.regression.kernel.gpr_pls", kRoleRegressor,
              {.y = kInputRequired}, "gpr_pls", kParams_gpr_pls, &make_gpr_pls),
    // 99
    estimator("models.specialized.missing_aware_nipals", "qmx.estimators.regression.latent.missing_aware_nipals",
              kRoleRegressor, {.y = kInputRequired}, "coef", kParams_missing_aware_nipals,
              &make_missing_aware_nipals),
    // 100
    estimator("models.specialized.recursive", "qmx.estimators.regression.online.recursive_pls",
              kRoleTransformer | kRoleRegressor, {.y = kInputRequired}, "qmxm", kParams_recursive,
              &make_recursive_pls),
    // 101
    estimator("models.specialized.tensor_pls", "qmx.estimators.regression.tensor.n_pls", kRoleRegressor,
              {.y = kInputRequired}, "qmxm", kParams_tensor_pls, &make_affine_n_pls),
    // 102
    estimator("models.transfer.di_pls", "qmx.domain_adaptation.invariant.di_pls", kRoleRegressor,
              {.y = kInputRequired, .target_domain = kInputRequired}, "qmxm", kParams_di_pls,
              &make_affine_di_pls),
    // 103
    estimator("models.transfer.ds", "qmx.domain_adaptation.standardization.ds", kRoleTransformer,
              {.y = kInputOptional, .target_domain = kInputRequired}, "coef", &make_tr_ds),
    // 104
    estimator("models.transfer.pds", "qmx.domain_adaptation.standardization.pds", kRoleTransformer,
              {.y = kInputOptional, .target_domain = kInputRequired}, "coef", kParams_pds,
              &make_tr_pds),
    // 105
    estimator("preprocessing.alignment.cow_align", "qmx.transform.alignment.cow_align", kRoleTransformer,
              {.y = kInputOptional}, "reference", kParams_cow_align, &make_tr_cow_align),
    // 106
    estimator("preprocessing.alignment.dtw_align", "qmx.transform.alignment.dtw_align", kRoleTransformer,
              {.y = kInputOptional}, "reference", kParams_dtw_align, &make_tr_dtw_align),
    // 107
    estimator("preprocessing.alignment.icoshift_align", "qmx.transform.alignment.icoshift_align", kRoleTransformer,
              {.y = kInputOptional}, "reference", kParams_icoshift_align, &make_tr_icoshift_align),
    // 108
    estimator("preprocessing.alignment.xcorr_align", "qmx.transform.alignment.xcorr_align", kRoleTransformer,
              {.y = kInputOptional}, "reference", kParams_xcorr_align, &make_tr_xcorr_align),
    // 109
    estimator("preprocessing.baselines.airpls", "qmx.transform.baseline.airpls", kRoleTransformer,
              {.y = kInputOptional}, "width", kParams_airpls, &make_tr_airpls),
    // 110
    estimator("preprocessing.baselines.arpls", "qmx.transform.baseline.arpls", kRoleTransformer, {.y = kInputOptional},
              "width", kParams_arpls, &make_tr_arpls),
    // 111
    estimator("preprocessing.baselines.asls", "qmx.transform.baseline.asls", kRoleTransformer, {.y = kInputOptional},
              "width", kParams_asls, &make_tr_asls),
    // 112
    estimator("preprocessing.baselines.beads", "qmx.transform.baseline.beads", kRoleTransformer, {.y = kInputOptional},
              "width", kParams_beads, &make_tr_beads),
    // 113
    estimator("preprocessing.baselines.detrend", "qmx.transform.baseline.detrend", kRoleTransformer,
              {.y = kInputOptional}, "width", kParams_detrend, &make_tr_detrend),
    // 114
    estimator("preprocessing.baselines.iasls", "qmx.transform.baseline.iasls", kRoleTransformer, {.y = kInputOptional},
              "width", kParams_iasls, &make_tr_iasls),
    // 115
    estimator("preprocessing.baselines.imodpoly", "qmx.transform.baseline.imodpoly", kRoleTransformer,
              {.y = kInputOptional}, "width", kParams_imodpoly, &make_tr_imodpoly),
    // 116
    estimator("preprocessing.baselines.modpoly", "qmx.transform.baseline.modpoly", kRoleTransformer,
              {.y = kInputOptional}, "width", kParams_modpoly, &make_tr_modpoly),
    // 117
    estimator("preprocessing.baselines.rolling_ball", "qmx.transform.baseline.rolling_ball", kRoleTransformer,
              {.y = kInputOptional}, "width", kParams_rolling_ball, &make_tr_rolling_ball),
    // 118
    estimator("preprocessing.baselines.saps", "qmx.transform.baseline.saps", kRoleTransformer,
              {.y = kInputOptional, .target_domain = kInputRequired}, "projection_map", kParams_saps,
              &make_tr_saps),
    // 119
    estimator("preprocessing.baselines.snip", "qmx.transform.baseline.snip", kRoleTransformer, {.y = kInputOptional},
              "width", kParams_snip, &make_tr_snip),
    // 120
    estimator("preprocessing.derivatives.derivate", "qmx.transform.smoothing.derivative", kRoleTransformer,
              {.y = kInputOptional}, "width", kParams_derivate, &make_tr_derivate),
    // 121
    estimator("preprocessing.derivatives.first_derivative", "qmx.transform.smoothing.first_derivative",
              kRoleTransformer, {.y = kInputOptional}, "width", kParams_first_derivative,
              &make_tr_first_derivative),
    // 122
    estimator("preprocessing.derivatives.norris_williams", "qmx.transform.smoothing.norris_williams", kRoleTransformer,
              {.y = kInputOptional}, "width", kParams_norris_williams, &make_tr_norris_williams),
    // 123
    estimator("preprocessing.derivatives.savitzky_golay", "qmx.transform.smoothing.savitzky_golay", kRoleTransformer,
              {.y = kInputOptional}, "width", kParams_savitzky_golay, &make_tr_savitzky_golay),
    // 124
    estimator("preprocessing.derivatives.second_derivative", "qmx.transform.smoothing.second_derivative",
              kRoleTransformer, {.y = kInputOptional}, "width", kParams_second_derivative,
              &make_tr_second_derivative),
    // 125
    estimator("preprocessing.feature_selection.flexible_pca", "qmx.decomposition.flexible_pca", kRoleTransformer,
              {.y = kInputOptional}, "components", kParams_flexible_pca, &make_tr_flexible_pca),
    // 126
    estimator("preprocessing.feature_selection.flexible_svd", "qmx.decomposition.flexible_svd", kRoleTransformer,
              {.y = kInputOptional}, "components", kParams_flexible_svd, &make_tr_flexible_svd),
    // 127
    estimator("preprocessing.orthogonalization.epo", "qmx.domain_adaptation.orthogonalization.epo", kRoleTransformer,
              {.y = kInputRequired}, "epo", kParams_epo, &make_tr_epo),
    // 128
    estimator("preprocessing.orthogonalization.osc", "qmx.transform.orthogonalization.osc", kRoleTransformer,
              {.y = kInputRequired}, "orthogonal_components", kParams_osc, &make_tr_osc),
    // 129
    estimator("preprocessing.resampling.crop", "qmx.transform.resampling.crop", kRoleTransformer, {.y = kInputOptional},
              "width", kParams_crop, &make_tr_crop),
    // 130
    estimator("preprocessing.resampling.kbins_discretizer", "qmx.transform.resampling.kbins_discretizer",
              kRoleTransformer, {.y = kInputOptional}, "bin_edges", kParams_kbins_discretizer,
              &make_tr_kbins_discretizer),
    // 131
    estimator("preprocessing.resampling.range_discretizer", "qmx.transform.resampling.range_discretizer",
              kRoleTransformer, {.y = kInputOptional}, "width", kParams_range_discretizer,
              &make_tr_range_discretizer),
    // 132
    estimator("preprocessing.resampling.resample_transformer", "qmx.transform.resampling.resample_transformer",
              kRoleTransformer, {.y = kInputOptional}, "width", kParams_resample_transformer,
              &make_tr_resample),
    // 133
    estimator("preprocessing.resampling.resampler", "qmx.transform.resampling.resampler", kRoleTransformer,
              {.y = kInputOptional, .axis = kInputRequired}, "source_axis", kParams_resampler,
              &make_tr_resampler),
    // 134
    estimator("preprocessing.scaling.baseline", "qmx.transform.scaling.baseline_center", kRoleTransformer,
              {.y = kInputOptional}, "column_mean", &make_tr_baseline),
    // 135
    estimator("preprocessing.scaling.log_transform", "qmx.transform.scaling.log_transform", kRoleTransformer,
              {.y = kInputOptional}, "offset", kParams_log_transform, &make_tr_log_transform),
    // 136
    estimator("preprocessing.scaling.normalize", "qmx.transform.scaling.normalize", kRoleTransformer,
              {.y = kInputOptional}, "column_stats", kParams_normalize, &make_tr_normalize),
    // 137
    estimator("preprocessing.scaling.simple_scale", "qmx.transform.scaling.simple_scale", kRoleTransformer,
              {.y = kInputOptional}, "column_stats", &make_tr_simple_scale),
    // 138
    estimator("preprocessing.scaling.standard_scale", "qmx.transform.scaling.standard_scale", kRoleTransformer,
              {.y = kInputOptional}, "components", kParams_standard_scale, &make_tr_standard_scale),
    // 139
    estimator("preprocessing.scatter.area_normalization", "qmx.transform.scatter.area_normalization", kRoleTransformer,
              {.y = kInputOptional}, "width", kParams_area_normalization,
              &make_tr_area_normalization),
    // 140
    estimator("preprocessing.scatter.emsc", "qmx.transform.scatter.emsc", kRoleTransformer, {.y = kInputOptional},
              "reference", kParams_emsc, &make_tr_emsc),
    // 141
    estimator("preprocessing.scatter.local_centering", "qmx.transform.scatter.local_centering", kRoleTransformer,
              {.y = kInputOptional, .target_domain = kInputRequired}, "offset",
              &make_tr_local_centering),
    // 142
    estimator("preprocessing.scatter.local_snv", "qmx.transform.scatter.local_snv", kRoleTransformer,
              {.y = kInputOptional}, "width", kParams_local_snv, &make_tr_local_snv),
    // 143
    estimator("preprocessing.scatter.localized_msc", "qmx.transform.scatter.localized_msc", kRoleTransformer,
              {.y = kInputOptional}, "reference", kParams_localized_msc, &make_tr_localized_msc),
    // 144
    estimator("preprocessing.scatter.msc", "qmx.transform.scatter.msc", kRoleTransformer, {.y = kInputOptional},
              "reference", &make_tr_msc),
    // 145
    estimator("preprocessing.scatter.piecewise_msc", "qmx.transform.scatter.piecewise_msc", kRoleTransformer,
              {.y = kInputOptional}, "reference", kParams_piecewise_msc, &make_tr_piecewise_msc),
    // 146
    estimator("preprocessing.scatter.piecewise_snv", "qmx.transform.scatter.piecewise_snv", kRoleTransformer,
              {.y = kInputOptional}, "width", kParams_piecewise_snv, &make_tr_piecewise_snv),
    // 147
    estimator("preprocessing.scatter.robust_snv", "qmx.transform.scatter.robust_snv", kRoleTransformer,
              {.y = kInputOptional}, "width", kParams_robust_snv, &make_tr_robust_snv),
    // 148
    estimator("preprocessing.scatter.snv", "qmx.transform.scatter.snv", kRoleTransformer, {.y = kInputOptional},
              "width", kParams_snv, &make_tr_snv),
    // 149
    estimator("preprocessing.scatter.vsn", "qmx.transform.scatter.vsn", kRoleTransformer, {.y = kInputOptional},
              "weights", kParams_vsn, &make_tr_vsn),
    // 150
    estimator("preprocessing.scatter.weighted_snv", "qmx.transform.scatter.weighted_snv", kRoleTransformer,
              {.y = kInputOptional}, "width", kParams_weighted_snv, &make_tr_weighted_snv),
    // 151
    estimator("preprocessing.signal_conversion.fraction_to_percent",
              "qmx.transform.signal_conversion.fraction_to_percent", kRoleTransformer, {.y = kInputOptional}, "width",
              &make_tr_fraction_to_percent),
    // 152
    estimator("preprocessing.signal_conversion.from_absorbance", "qmx.transform.signal_conversion.from_absorbance",
              kRoleTransformer, {.y = kInputOptional}, "width", kParams_from_absorbance,
              &make_tr_from_absorbance),
    // 153
    estimator("preprocessing.signal_conversion.kubelka_munk", "qmx.transform.signal_conversion.kubelka_munk",
              kRoleTransformer, {.y = kInputOptional}, "width", kParams_kubelka_munk,
              &make_tr_kubelka_munk),
    // 154
    estimator("preprocessing.signal_conversion.percent_to_fraction",
              "qmx.transform.signal_conversion.percent_to_fraction", kRoleTransformer, {.y = kInputOptional}, "width",
              &make_tr_percent_to_fraction),
    // 155
    estimator("preprocessing.signal_conversion.to_absorbance", "qmx.transform.signal_conversion.to_absorbance",
              kRoleTransformer, {.y = kInputOptional}, "width", kParams_to_absorbance,
              &make_tr_to_absorbance),
    // 156
    estimator("preprocessing.smoothing.gaussian", "qmx.transform.smoothing.gaussian", kRoleTransformer,
              {.y = kInputOptional}, "width", kParams_gaussian, &make_tr_gaussian),
    // 157
    estimator("preprocessing.specialized.fck_static", "qmx.transform.specialized.fck_static", kRoleTransformer,
              {.y = kInputOptional}, "width", kParams_fck_static, &make_tr_fck_static),
    // 158
    estimator("preprocessing.transfer.direct_standardization",
              "qmx.domain_adaptation.standardization.direct_standardization", kRoleTransformer,
              {.y = kInputOptional, .target_domain = kInputRequired}, "coef", kParams_direct_standardization,
              &make_tr_direct_standardization),
    // 159
    estimator("preprocessing.transfer.piecewise_direct_standardization",
              "qmx.domain_adaptation.standardization.piecewise_direct_standardization", kRoleTransformer,
              {.y = kInputOptional, .target_domain = kInputRequired}, "window_coefs",
              kParams_piecewise_direct_standardization, &make_tr_piecewise_direct_standardization),
    // 160
    estimator("preprocessing.transfer.robust_direct_standardization",
              "qmx.domain_adaptation.standardization.robust_direct_standardization", kRoleTransformer,
              {.y = kInputOptional, .target_domain = kInputRequired}, "coef", kParams_robust_direct_standardization,
              &make_tr_robust_direct_standardization),
    // 161
    estimator("preprocessing.transfer.slope_bias", "qmx.domain_adaptation.standardization.slope_bias", kRoleTransformer,
              {.y = kInputRequired}, "coef", &make_tr_slope_bias),
    // 162
    estimator("preprocessing.wavelets.haar", "qmx.transform.wavelet.haar", kRoleTransformer, {.y = kInputOptional},
              "width", &make_tr_haar),
    // 163
    estimator("preprocessing.wavelets.wavelet", "qmx.transform.wavelet.wavelet", kRoleTransformer,
              {.y = kInputOptional}, "width", kParams_wavelet, &make_tr_wavelet),
    // 164
    estimator("preprocessing.wavelets.wavelet_denoise", "qmx.transform.wavelet.wavelet_denoise", kRoleTransformer,
              {.y = kInputOptional}, "width", kParams_wavelet_denoise, &make_tr_wavelet_denoise),
    // 165
    estimator("preprocessing.wavelets.wavelet_features", "qmx.transform.wavelet.wavelet_features", kRoleTransformer,
              {.y = kInputOptional}, "width", kParams_wavelet_features, &make_tr_wavelet_features),
    // 166
    estimator("preprocessing.wavelets.wavelet_pca", "qmx.transform.wavelet.wavelet_pca", kRoleTransformer,
              {.y = kInputOptional}, "components", kParams_wavelet_pca, &make_tr_wavelet_pca),
    // 167
    estimator("preprocessing.wavelets.wavelet_svd", "qmx.transform.wavelet.wavelet_svd", kRoleTransformer,
              {.y = kInputOptional}, "components", kParams_wavelet_svd, &make_tr_wavelet_svd),
    // 168
    estimator("selection.bipls", "qmx.feature_selection.wrapper.bipls", kRoleSelector,
              {.y = kInputRequired, .fold_ids = kInputOptional}, "selection", kParams_bipls,
              &make_select_bipls),
    // 169
    estimator("selection.bve", "qmx.feature_selection.wrapper.bve", kRoleSelector,
              {.y = kInputRequired, .fold_ids = kInputOptional}, "selection", kParams_bve,
              &make_select_bve),
    // 170
    estimator("selection.cars", "qmx.feature_selection.wrapper.cars", kRoleSelector,
              {.y = kInputRequired, .fold_ids = kInputOptional}, "selection", kParams_cars,
              &make_select_cars),
    // 171
    estimator("selection.emcuve", "qmx.feature_selection.wrapper.emcuve", kRoleSelector,
              {.y = kInputRequired, .fold_ids = kInputOptional}, "selection", kParams_emcuve,
              &make_select_emcuve),
    // 172
    estimator("selection.ga", "qmx.feature_selection.wrapper.ga", kRoleSelector,
              {.y = kInputRequired, .fold_ids = kInputOptional}, "selection", kParams_ga,
              &make_select_ga),
    // 173
    estimator("selection.interval", "qmx.feature_selection.interval.interval", kRoleTransformer, {.y = kInputOptional},
              "width", kParams_interval, &make_tr_interval_generator),
    // 174
    estimator("selection.ipw", "qmx.feature_selection.wrapper.ipw", kRoleSelector,
              {.y = kInputRequired, .fold_ids = kInputOptional}, "selection", kParams_ipw,
              &make_select_ipw),
    // 175
    estimator("selection.irf", "qmx.feature_selection.wrapper.irf", kRoleSelector,
              {.y = kInputRequired, .fold_ids = kInputOptional}, "selection", kParams_irf,
              &make_select_irf),
    // 176
    estimator("selection.iriv", "qmx.feature_selection.wrapper.iriv", kRoleSelector,
              {.y = kInputRequired, .fold_ids = kInputOptional}, "selection", kParams_iriv,
              &make_select_iriv),
    // 177
    estimator("selection.pso", "qmx.feature_selection.wrapper.pso", kRoleSelector,
              {.y = kInputRequired, .fold_ids = kInputOptional}, "selection", kParams_pso,
              &make_select_pso),
    // 178
    estimator("selection.random_frog", "qmx.feature_selection.wrapper.random_frog", kRoleSelector,
              {.y = kInputRequired, .fold_ids = kInputOptional}, "selection", kParams_random_frog,
              &make_select_random_frog),
    // 179
    estimator("selection.randomization", "qmx.feature_selection.wrapper.randomization", kRoleSelector,
              {.y = kInputRequired}, "selection", kParams_randomization, &make_select_randomization),
    // 180
    estimator("selection.rep", "qmx.feature_selection.wrapper.rep", kRoleSelector,
              {.y = kInputRequired, .fold_ids = kInputOptional}, "selection", kParams_rep,
              &make_select_rep),
    // 181
    estimator("selection.scars", "qmx.feature_selection.wrapper.scars", kRoleSelector,
              {.y = kInputRequired, .fold_ids = kInputOptional}, "selection", kParams_scars,
              &make_select_scars),
    // 182
    estimator("selection.shaving", "qmx.feature_selection.wrapper.shaving", kRoleSelector,
              {.y = kInputRequired, .fold_ids = kInputOptional}, "selection", kParams_shaving,
              &make_select_shaving),
    // 183
    estimator("selection.sipls", "qmx.feature_selection.wrapper.sipls", kRoleSelector,
              {.y = kInputRequired, .fold_ids = kInputOptional}, "selection", kParams_sipls,
              &make_select_sipls),
    // 184
    estimator("selection.spa", "qmx.feature_selection.wrapper.spa", kRoleSelector, {.y = kInputRequired}, "selection",
              kParams_spa, &make_select_spa),
    // 185
    estimator("selection.st", "qmx.feature_selection.wrapper.st", kRoleSelector,
              {.y = kInputRequired, .fold_ids = kInputOptional}, "selection", kParams_st,
              &make_select_st),
    // 186
    estimator("selection.stability", "qmx.feature_selection.wrapper.stability", kRoleSelector,
              {.y = kInputRequired, .fold_ids = kInputOptional}, "selection", kParams_stability,
              &make_select_stability),
    // 187
    estimator("selection.t2", "qmx.feature_selection.wrapper.t2", kRoleSelector,
              {.y = kInputRequired, .fold_ids = kInputOptional}, "selection", kParams_t2,
              &make_select_t2),
    // 188
    estimator("selection.uve", "qmx.feature_selection.wrapper.uve", kRoleSelector,
              {.y = kInputRequired, .fold_ids = kInputOptional}, "selection", kParams_uve,
              &make_select_uve),
    // 189
    estimator("selection.variable_select", "qmx.feature_selection.ranking.variable_select", kRoleSelector,
              {.y = kInputRequired}, "selection", kParams_variable_select,
              &make_select_variable_rank),
    // 190
    estimator("selection.vip_spa", "qmx.feature_selection.wrapper.vip_spa", kRoleSelector, {.y = kInputRequired},
              "selection", kParams_vip_spa, &make_select_vip_spa),
    // 191
    estimator("selection.vissa", "qmx.feature_selection.wrapper.vissa", kRoleSelector,
              {.y = kInputRequired, .fold_ids = kInputOptional}, "selection", kParams_vissa,
              &make_select_vissa),
    // 192
    estimator("selection.wvc", "qmx.feature_selection.wrapper.wvc", kRoleSelector, {.y = kInputRequired}, "selection",
              kParams_wvc, &make_select_wvc),
    // 193
    estimator("selection.wvc_threshold", "qmx.feature_selection.wrapper.wvc_threshold", kRoleSelector,
              {.y = kInputRequired}, "selection", kParams_wvc_threshold, &make_select_wvc_threshold),
    // 194
    procedure("splitters.binned_strat_group_kfold", "qmx.model_selection.splitters.binned_strat_group_kfold",
              kRoleSplitter, {.y = kInputRequired, .groups = kInputRequired}, kParams_binned_strat_group_kfold,
              &run_splitter),
    // 195
    procedure("splitters.kbins_stratified", "qmx.model_selection.splitters.kbins_stratified", kRoleSplitter,
              {.y = kInputRequired}, kParams_kbins_stratified, &run_splitter),
    // 196
    procedure("splitters.kennard_stone", "qmx.model_selection.splitters.kennard_stone", kRoleSplitter, {},
              kParams_kennard_stone, &run_splitter),
    // 197
    procedure("splitters.kmeans", "qmx.model_selection.splitters.kmeans", kRoleSplitter, {}, kParams_kmeans,
              &run_splitter),
    // 198
    procedure("splitters.split_splitter", "qmx.model_selection.splitters.data_twinning", kRoleSplitter, {},
              kParams_split_splitter, &run_splitter),
    // 199
    procedure("splitters.spxy", "qmx.model_selection.splitters.spxy", kRoleSplitter, {.y = kInputRequired},
              kParams_spxy, &run_splitter),
    // 200
    procedure("splitters.spxy_fold", "qmx.model_selection.splitters.spxy_fold", kRoleSplitter, {.y = kInputRequired},
              kParams_spxy_fold, &run_splitter),
    // 201
    procedure("splitters.spxy_g_fold", "qmx.model_selection.splitters.spxy_g_fold", kRoleSplitter,
              {.y = kInputRequired, .groups = kInputRequired}, kParams_spxy_g_fold, &run_splitter),
    // 202
    procedure("splitters.systematic_circular", "qmx.model_selection.splitters.systematic_circular", kRoleSplitter,
              {.y = kInputRequired}, kParams_systematic_circular, &run_splitter),
    // 203
    procedure("utilities.hotelling_t2", "qmx.outlier_detection.hotelling_t2", kRoleGeneric, {}, kParams_hotelling_t2,
              &run_hotelling_t2),
    // 204
    procedure("utilities.moments", "qmx.lowlevel.moments.moments", kRoleGeneric, {.y = kInputRequired},
              &run_moments),
    // 205
    procedure("utilities.q_residuals", "qmx.outlier_detection.q_residuals", kRoleGeneric, {}, kParams_q_residuals,
              &run_q_residuals),
    // 206
    procedure("utilities.signal_type_detector", "qmx.transform.signal_conversion.signal_type_detector", kRoleGeneric,
              {.axis = kInputOptional}, kParams_signal_type_detector, &run_signal_type),
    // 207
    procedure("utilities.sweep", "qmx.model_selection.sweep.sweep", kRoleGeneric,
              {.y = kInputRequired, .fold_ids = kInputOptional}, kParams_sweep, &run_sweep),
    // 208
    procedure("utilities.transfer_metrics", "qmx.domain_adaptation.metrics.transfer_metrics", kRoleGeneric,
              {.target_domain = kInputRequired}, kParams_transfer_metrics, &run_transfer_metrics),
};

}  // namespace qmx::estimator
