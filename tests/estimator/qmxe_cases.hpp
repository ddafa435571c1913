// Every method whose fitted state travels in the "QMXE" container, with the settings and
// fit inputs it is exported with. The round-trip tests and the fuzz seed generator both walk
// this table, so a method that becomes serializable adds its row here (a test refuses a
// serializable method without one). Settings lean away from the defaults, so that set
// values, not defaults, cross the container. No GoogleTest here: the seed generator is a
// plain program.
#pragma once

#include <cstdint>
#include <vector>

#include "estimator/registry.hpp"
#include "method_settings.hpp"
#include "virazo/estimator.h"

namespace qmxe_cases {

using estimator_test::Settings;

// Fit inputs beyond X that a case passes, as bits 1 << qmx::estimator::FitInput.
inline constexpr uint32_t kWithY = 1u << qmx::estimator::kInputY;
// fit_with passes the axis as one value per column of X. The resampler row sets this bit, and its
// target grid of 30 points from 1102 in steps of 5 ends at 1247, inside the training axis of 1100
// to 1260.
inline constexpr uint32_t kWithAxis = 1u << qmx::estimator::kInputAxis;
// Hands over the whole target matrix, which has three rows more than X, so the fit sees row counts
// that differ. Contrast kWithPairedTarget, which cuts the same buffer to X's rows.
inline constexpr uint32_t kWithTargetDomain = 1u << qmx::estimator::kInputTargetDomain;
// One weight per row of X. The weighted_pls row combines it with kWithY; the bits are independent
// and are joined with |.
inline constexpr uint32_t kWithSampleWeight = 1u << qmx::estimator::kInputSampleWeight;
// One group number per column of X, not a list of group sizes; blocks, by contrast, are passed as
// widths.
inline constexpr uint32_t kWithFeatureGroups = 1u << qmx::estimator::kInputFeatureGroups;
// Passes two column widths. Settings that hold one entry per block must therefore have two
// entries, as {2, 1} for so_pls and {1, 2} for on_pls do.
inline constexpr uint32_t kWithBlocks = 1u << qmx::estimator::kInputBlocks;
// Integer class labels, passed through their own fields and not through y. The classifier rows set
// this bit alone, so their fits get no y.
inline constexpr uint32_t kWithLabels = 1u << qmx::estimator::kInputLabels;
// Beyond the input bits: y as two columns, survival time and event flag, in place of the
// response; the target domain cut to X's rows (the same samples on another instrument).
inline constexpr uint32_t kWithSurvival = 1u << 30;
// Bits 30 and 31 are counted down from the top of the mask to stay clear of the FitInput bits,
// which start from the bottom. This holds only while the FitInput values stay below 30. The
// unsigned literal 1u is needed for a shift into bit 31.
inline constexpr uint32_t kWithPairedTarget = 1u << 31;

// One row of the table, written as an aggregate: id, settings, then the input mask. A row that
// stops after the settings is fitted on X alone.
struct Case {
  // Points at a string literal, so nothing owns or frees it. create_case uses it twice, to find
  // the method index for the parameters and to name the estimator, so both come from the same id.
  const char* id;
  // Applied one by one in the order written. An entry is a name with a number, a name with 0 and a
  // text such as {"mode", 0, "nearest"}, or an array built by the doubles and ints helpers. An
  // empty list leaves the parameters as qmx_params_create made them.
  Settings settings;
  // An OR of the kWith bits. Zero means that fit_with sets only X.
  uint32_t inputs = 0;
};

// Shape of the training data.
inline constexpr int64_t kRows = 12;
// Some rows of the table depend on this width: tensor_pls has mode_j 1 times mode_k 41, the
// reference and weight spectra are made with kCols values, and crop ends at 30. Changing it means
// going through those settings again.
inline constexpr int64_t kCols = 41;

// The table is built on the first call and shared by later ones, since a static local in an inline
// function is one object for the whole program. Its initialization is thread-safe, and references
// to rows stay valid until the program's statics are destroyed.
inline const std::vector<Case>& cases() {
  // The zad_chain rows pack nested lists as flat arrays with offsets. In zad_chain_sweep,
  // param_offsets {0, 1, 4} splits chain_params {1, 7, 2, 1} into {1} for the op of kind 7 and {7,
  // 2, 1} for kind 9, and chain_offsets {0, 1, 2} puts each op in a chain of its own. Each offset
  // list has one entry more than it has parts and ends at the length of the list it splits, so
  // edit them together.
  static const std::vector<Case> table = {
      // Baseline corrections.
      {"preprocessing.baselines.airpls", {{"lam", 1e4}, {"max_iter", 20}}},
      {"preprocessing.baselines.arpls", {{"tol", 1e-4}}},
      {"preprocessing.baselines.asls", {{"lam", 1e5}, {"p", 0.05}, {"max_iter", 10}}},
      {"preprocessing.baselines.beads", {{"lam_0", 50}, {"max_iter", 20}}},
      {"preprocessing.baselines.detrend", {{"polyorder", 2}}},
      {"preprocessing.baselines.iasls", {{"lam_1", 1e-3}}},
      {"preprocessing.baselines.imodpoly", {{"polyorder", 3}, {"max_iter", 100}}},
      {"preprocessing.baselines.modpoly", {{"tol", 1e-4}}},
      {"preprocessing.baselines.rolling_ball", {{"half_window", 5}, {"smooth_half_window", 2}}},
      {"preprocessing.baselines.snip", {{"max_half_window", 6}}},
      // Derivatives and smoothing.
      {"preprocessing.derivatives.first_derivative", {{"delta", 0.5}, {"edge_order", 1}}},
      {"preprocessing.derivatives.second_derivative", {{"delta", 2.0}}},
      {"preprocessing.derivatives.norris_williams", {{"segment", 3}, {"gap", 2}, {"derivative_order", 2}}},
      {"preprocessing.derivatives.savitzky_golay",
       {{"window_length", 9}, {"polyorder", 3}, {"deriv", 1}, {"delta", 0.5}, {"mode", 0, "nearest"}}},
      {"preprocessing.smoothing.gaussian", {{"sigma", 1.5}, {"order", 1}, {"mode", 0, "mirror"}, {"cval", 0.5}}},
      // Row-wise scatter corrections and signal conversions.
      {"preprocessing.scatter.snv", {{"ddof", 1}}},
      {"preprocessing.scatter.robust_snv", {{"with_scale", 0}}},
      {"preprocessing.scatter.local_snv", {{"window", 7}, {"pad_mode", 0, "constant"}, {"constant_value", 0.2}}},
      {"preprocessing.scatter.area_normalization", {{"method", 0, "trapz"}}},
      {"preprocessing.signal_conversion.to_absorbance", {{"epsilon", 1e-8}}},
      {"preprocessing.signal_conversion.from_absorbance", {{"is_percent", 1}}},
      {"preprocessing.signal_conversion.kubelka_munk", {{"epsilon", 0.2}}},
      {"preprocessing.signal_conversion.percent_to_fraction", {}},
      {"preprocessing.signal_conversion.fraction_to_percent", {}},
      // Cropping, resampling and wavelets.
      {"preprocessing.resampling.crop", {{"start", 5}, {"end", 30}}},
      {"preprocessing.resampling.resample_transformer", {{"num_samples", 16}}},
      {"preprocessing.wavelets.haar", {}},
      {"preprocessing.wavelets.wavelet", {{"family", 0, "db4"}, {"mode", 0, "symmetric"}}},
      {"preprocessing.wavelets.wavelet_denoise",
       {{"family", 0, "sym4"}, {"mode", 0, "zero"}, {"level", 2}, {"threshold_mode", 0, "hard"}}},
      {"preprocessing.wavelets.wavelet_features", {{"family", 0, "db4"}, {"max_level", 3}, {"entropy", 0, "histogram"}}},
      // Fitted scaling and normalization.
      {"preprocessing.scaling.standard_scale", {{"with_mean", 0}}},
      {"preprocessing.scaling.simple_scale", {}},
      {"preprocessing.scaling.normalize", {{"feature_min", 0.0}, {"feature_max", 2.0}}},
      {"preprocessing.scaling.baseline", {}},
      {"preprocessing.scaling.log_transform", {{"base", 10.0}, {"offset", 0.5}, {"auto_offset", 0}}},
      // Fitted width-changing filters.
      {"preprocessing.derivatives.derivate", {{"order", 2}, {"delta", 0.5}}},
      {"preprocessing.specialized.fck_static",
       {{"kernel_size", 5}, estimator_test::doubles("alphas", {0.5, 1.0}), estimator_test::doubles("sigmas", {1.5})}},
      // Discretizers and the resampler.
      {"preprocessing.resampling.range_discretizer", {estimator_test::doubles("edges", {0.3, 0.5, 0.7})}},
      {"preprocessing.resampling.kbins_discretizer", {{"n_bins", 4}, {"strategy", 0, "quantile"}}},
      {"preprocessing.resampling.resampler",
       {{"method", 0, "cubic"}, {"tgt_min", 1102.0}, {"tgt_step", 5.0}, {"tgt_n", 30}},
       kWithAxis},
      // Orthogonalization.
      {"preprocessing.orthogonalization.epo", {{"scale", 0}}, kWithY},
      {"preprocessing.orthogonalization.osc", {{"n_components", 2}}, kWithY},
      // Decompositions.
      {"preprocessing.feature_selection.flexible_pca", {{"n_components", 3.0}}},
      {"preprocessing.feature_selection.flexible_svd", {{"n_components", 0.99}}},
      {"preprocessing.wavelets.wavelet_pca",
       {{"family", 0, "db4"}, {"mode", 0, "symmetric"}, {"max_level", 2}, {"n_components", 4.0}}},
      {"preprocessing.wavelets.wavelet_svd",
       {{"family", 0, "sym4"}, {"mode", 0, "zero"}, {"max_level", 3}, {"n_components", 0.95}}},
      // Variable selections, with short searches.
      {"selection.bipls", {{"interval_width", 8}, {"min_intervals", 2}}, kWithY},
      {"selection.bve", {{"n_steps", 5}}, kWithY},
      {"selection.cars", {{"n_iterations", 10}, {"min_features", 3}}, kWithY},
      {"selection.emcuve", {{"noise_features", 20}, {"noise_seed", 8}, {"n_ensembles", 3}}, kWithY},
      {"selection.ga", {{"n_generations", 5}, {"population_size", 10}, {"seed", 7}}, kWithY},
      {"selection.ipw", {{"top_k", 6}, {"n_iterations", 5}}, kWithY},
      {"selection.irf", {{"top_k", 3}, {"n_iterations", 20}, {"window_size", 4}, {"seed", 3}}, kWithY},
      {"selection.iriv", {{"max_rounds", 2}, {"cv", 4}, {"seed", 5}}, kWithY},
      {"selection.pso", {{"n_swarm", 8}, {"n_iterations", 5}, {"seed", 11}}, kWithY},
      {"selection.random_frog", {{"top_k", 5}, {"n_iterations", 20}, {"initial_size", 8}, {"seed", 2}}, kWithY},
      {"selection.randomization", {{"n_permutations", 20}, {"randomization_seed", 9}, {"alpha", 0.5}}, kWithY},
      {"selection.rep", {{"n_steps", 5}, {"remove_count", 3}}, kWithY},
      {"selection.scars", {{"n_iterations", 10}, {"seed", 4}}, kWithY},
      {"selection.shaving", {{"n_steps", 4}, {"shave_fraction", 0.3}}, kWithY},
      {"selection.sipls", {{"interval_width", 10}, {"combination_size", 2}}, kWithY},
      {"selection.spa", {{"top_k", 4}}, kWithY},
      {"selection.st", {estimator_test::doubles("thresholds", {0.1, 0.3, 0.5})}, kWithY},
      {"selection.stability", {{"top_k", 7}, {"cv", 4}}, kWithY},
      {"selection.t2", {estimator_test::doubles("alpha_thresholds", {0.05, 0.2})}, kWithY},
      {"selection.uve", {{"noise_features", 15}, {"noise_seed", 8}, {"min_features", 3}}, kWithY},
      {"selection.variable_select", {{"top_k", 6}, {"rank_method", 0, "selectivity_ratio"}}, kWithY},
      {"selection.vip_spa", {{"top_k", 5}, {"vip_threshold", 0.5}}, kWithY},
      {"selection.vissa", {{"n_iterations", 4}, {"n_submodels", 20}, {"seed", 6}}, kWithY},
      {"selection.wvc", {{"top_k", 5}, {"normalize", 0}}, kWithY},
      {"selection.wvc_threshold", {{"threshold_factor", 1.5}}, kWithY},
      // Column filters.
      {"filters.variance", {{"top_k", 12}}},
      {"filters.correlation", {{"threshold", 0.3}}, kWithY},
      // Sample filters.
      {"filters.y_outlier", {{"method", 0, "zscore"}, {"threshold", 2.0}}, kWithY},
      {"filters.high_leverage", {{"method", 0, "pca"}, {"n_components", 3}}},
      {"filters.spectral_quality", {{"min_variance", 1e-6}}},
      // Linear models: the plain and moving-window fits, then the method-result fits.
      {"models.pls.pls_regression", {{"n_components", 3}, {"solver", 0, "simpls"}, {"scale_y", 0}}, kWithY},
      {"models.pls.pls_fit_simple", {{"n_components", 3}}, kWithY},
      {"models.pls.pcr", {{"n_components", 4}, {"scale_x", 0}}, kWithY},
      {"models.specialized.recursive", {{"n_components", 3}, {"window_size", 9}}, kWithY},
      {"models.pls.cppls", {{"n_components", 3}, {"gamma", 0.3}}, kWithY},
      {"models.regularized.robust_pls", {{"n_components", 3}, {"huber_k", 2.0}, {"max_irls_iter", 3}}, kWithY},
      {"models.regularized.ridge_pls", {{"n_components", 3}, {"ridge_lambda", 0.5}, {"scale_x", 0}}, kWithY},
      {"models.regularized.continuum_regression", {{"n_components", 3}, {"tau", 0.25}}, kWithY},
      {"models.regularized.ridge", {{"alpha", 0.3}, {"scale_x", 0}}, kWithY},
      {"models.sparse.sparse_simpls", {{"n_components", 2}, {"sparsity_lambda", 0.1}}, kWithY},
      {"models.sparse.fused_sparse_pls", {{"n_components", 2}, {"l1_lambda", 0.02}, {"fusion_lambda", 0.1}}, kWithY},
      {"models.sparse.group_sparse_pls", {{"n_components", 2}, {"group_lambda", 0.1}}, kWithY | kWithFeatureGroups},
      {"models.regularized.weighted_pls", {{"n_components", 3}, {"center_y", 0}}, kWithY | kWithSampleWeight},
      {"models.multiblock.o2pls", {{"n_predictive", 1}, {"n_x_orthogonal", 2}, {"n_y_orthogonal", 0}}, kWithY},
      {"models.multiblock.mir_pls", {{"n_components", 3}}, kWithY},
      {"models.multiblock.mb_pls", {{"n_components", 3}}, kWithY | kWithBlocks},
      {"models.specialized.ecr", {{"n_components", 3}, {"alpha", 0.7}}, kWithY},
      {"models.specialized.tensor_pls", {{"n_components", 2}, {"mode_j", 1}, {"mode_k", 41}}, kWithY},
      {"models.transfer.di_pls", {{"n_components", 3}, {"di_lambda", 0.5}}, kWithY | kWithTargetDomain},
      {"models.multiblock.so_pls", {estimator_test::ints("n_components_per_block", {2, 1})}, kWithY | kWithBlocks},
      {"models.multiblock.rosa", {{"n_components", 3}}, kWithY | kWithBlocks},
      {"models.ensembles.bagging_pls", {{"n_components", 2}, {"n_estimators", 5}, {"seed", 17}}, kWithY},
      {"models.ensembles.boosting_pls", {{"n_components", 2}, {"n_estimators", 4}, {"learning_rate", 0.3}}, kWithY},
      {"models.ensembles.random_subspace_pls",
       {{"n_components", 2}, {"n_estimators", 6}, {"features_per_subspace", 12}, {"seed", 5}},
       kWithY},
      // Classifiers.
      {"models.classification.pls_lda", {{"n_components", 3}}, kWithLabels},
      {"models.classification.pls_logistic", {{"n_components", 3}, {"max_iter", 50}}, kWithLabels},
      {"models.classification.pls_qda", {{"n_components", 2}}, kWithLabels},
      {"models.sparse.sparse_pls_da", {{"n_components", 3}, {"sparsity_lambda", 0.02}}, kWithLabels},
      // Regressors that keep an extended PLS record.
      {"models.pls.kernel", {{"n_components", 3}, {"kernel", 0, "polynomial"}, {"degree", 2}, {"coef0", 0.5}},
       kWithY},
      {"models.specialized.gpr_pls", {{"n_components", 3}, {"length_scale", 2.0}, {"noise_level", 0.01}}, kWithY},
      {"models.local.lw_pls", {{"n_components", 2}, {"n_neighbors", 6}, {"mode", 0, "knn"}}, kWithY},
      {"models.specialized.missing_aware_nipals", {{"n_components", 3}}, kWithY},
      {"models.heads.pls_glm", {{"n_components", 2}, {"family", 0, "poisson"}, {"max_iter", 30}}, kWithY},
      {"models.heads.pls_cox", {{"n_components", 2}, {"max_iter", 20}}, kWithSurvival},
      // Calibration transfer and OnPLS.
      {"models.transfer.ds", {}, kWithPairedTarget},
      {"models.transfer.pds", {{"window_half_width", 3}}, kWithPairedTarget},
      {"models.multiblock.on_pls", {{"n_joint", 2}, estimator_test::ints("n_unique_per_block", {1, 2})}, kWithBlocks},
      // ZAD searches, the calibration and the preprocessing transformer.
      {"zad_pop.zad_sweep",
       {{"cv", 3}, {"heads", 0, "ridge_pls"}, estimator_test::ints("pls_components", {1, 2})}, kWithY},
      {"zad_pop.zad_chain_sweep",
       {estimator_test::ints("chain_offsets", {0, 1, 2}), estimator_test::ints("op_kinds", {7, 9}),
        estimator_test::ints("param_offsets", {0, 1, 4}), estimator_test::doubles("chain_params", {1, 7, 2, 1}),
        {"cv", 3}},
       kWithY},
      {"zad_pop.zad_chain_fixed_fit",
       {estimator_test::ints("op_kinds", {7, 9}), estimator_test::ints("param_offsets", {0, 1, 4}),
        estimator_test::doubles("chain_params", {1, 7, 2, 1}), {"head", 0, "pls"}, {"param", 2}},
       kWithY},
      {"zad_pop.ridge_global", {{"cv", 3}, estimator_test::doubles("ridge_lambdas", {0.1, 1})}, kWithY},
      {"zad_pop.robust_hpo", {{"cv", 3}, {"heads", 0, "ridge"}}, kWithY},
      {"zad_pop.ridge_blender", {{"cv", 3}, {"regularizer", 0.1}}, kWithY},
      {"zad_pop.operator_pls_stack",
       {{"cv", 3}, estimator_test::ints("components", {1, 2}), estimator_test::doubles("alphas", {0.1, 1})}, kWithY},
      {"zad_pop.ridge_superblock", {{"cv", 3}, {"block_scaling", 0, "none"}}, kWithY},
      {"zad_pop.ridge_mkl_superblock", {{"cv", 3}, {"mkl_top_k", 3}}, kWithY},
      {"zad_pop.ridge_active_superblock", {{"cv", 3}, {"active_top_m", 4}}, kWithY},
      {"zad_pop.zad_pls_superblock", {{"cv", 3}, estimator_test::ints("pls_components", {1})}, kWithY},
      {"zad_pop.zad_ridge_pls_superblock", {{"cv", 3}, estimator_test::ints("pls_components", {1})}, kWithY},
      {"zad_pop.zad_chain_ridge_pls", {{"cv", 3}, estimator_test::ints("pls_components", {1})}, kWithY},
      {"zad_pop.zad_pls", {{"max_components", 2}}, kWithY},
      {"zad_pop.pop_pls", {{"max_components", 2}}, kWithY},
      {"zad_pop.calibration", {{"max_components", 3}, estimator_test::ints("branches", {2, 0})}, kWithY},
      {"zad_pop.zad_preprocessing", {{"gating_mode", 0, "hard"}}},
      // Scatter corrections against a reference, and the SNV family.
      {"preprocessing.scatter.msc", {}},
      {"preprocessing.scatter.emsc", {{"degree", 3}}},
      {"preprocessing.scatter.localized_msc", {{"window_size", 9}, {"eps", 1e-10}}},
      {"preprocessing.scatter.piecewise_msc",
       {{"window_size", 10}, estimator_test::doubles("reference", estimator_test::spectra(1, kCols))}},
      {"preprocessing.scatter.piecewise_snv", {{"window_size", 8}, {"ddof", 1}}},
      {"preprocessing.scatter.weighted_snv",
       {estimator_test::doubles("weights", estimator_test::spectra(1, kCols)), {"ddof", 1}}},
      {"preprocessing.scatter.vsn", {{"eps", 1e-6}}},
      // Towards a target domain.
      {"preprocessing.scatter.local_centering", {}, kWithPairedTarget},
      {"preprocessing.baselines.saps",
       {{"n_components", 2}, {"score_weight", 0.5}, {"ridge", 1e-3}},
       kWithPairedTarget},
      // Along the wavelength axis.
      {"selection.interval", {{"interval_size", 10}, {"step", 6}}},
      {"preprocessing.alignment.cow_align", {{"interval_size", 10}, {"max_shift", 2}}},
      {"preprocessing.alignment.dtw_align", {}},
      {"preprocessing.alignment.icoshift_align", {{"interval_size", 8}, {"max_shift", 3}}},
      {"preprocessing.alignment.xcorr_align",
       {{"max_shift", 4}, estimator_test::doubles("reference", estimator_test::spectra(1, kCols))}},
      // Calibration transfer.
      {"preprocessing.transfer.direct_standardization", {{"ridge", 1e-3}}, kWithPairedTarget},
      {"preprocessing.transfer.piecewise_direct_standardization",
       {{"window_size", 4}, {"fit_intercept", 0}},
       kWithPairedTarget},
      {"preprocessing.transfer.robust_direct_standardization",
       {{"ridge", 1e-2}, {"trim_quantile", 0.8}, {"max_iter", 2}},
       kWithPairedTarget},
      {"preprocessing.transfer.slope_bias", {}, kWithY},
  };
  return table;
}

// Training data with every input a case may ask for: X (rows x cols), a response y, a
// wavelength axis, a target-domain matrix of other rows, sample weights, a group per column
// and two column blocks.
struct FitData {
  // fit_with takes the matrix shapes and input lengths from rows and cols and does not compare
  // them with the vectors, so a caller who changes one must resize the other.
  int64_t rows = 0;
  int64_t cols = 0;
  // The matrices are row-major without gaps: element (i, j) of X is X[i * cols + j]. The target
  // may have more rows than X but needs at least `rows` of them for the paired view. survival
  // holds two values per row, time then event flag.
  std::vector<double> X, y, axis, target, weights, survival;
  // feature_groups has an entry per column and labels one per row, while blocks has one entry per
  // block, its width in columns.
  std::vector<int64_t> feature_groups, blocks, labels;
};

// cols must be at least 1, because the response reads a middle column and fit_with divides by
// cols. Other sizes than the defaults are possible, but the table's settings that carry a fixed
// width, such as the kCols reference spectra, fit only the default column count.
inline FitData make_fit_data(int64_t rows = kRows, int64_t cols = kCols) {
  FitData d;
  d.rows = rows;
  d.cols = cols;
  // X has to be filled before y, and y before survival, since each is computed from the one
  // before.
  d.X = estimator_test::spectra(rows, cols);
  d.y.resize(static_cast<size_t>(rows));
  // The response is a ramp over the rows plus the middle column of X, so it really depends on the
  // spectra. With 41 columns the middle is column 20: row 3 gives 0.5 + 0.3 + X[143].
  for (int64_t i = 0; i < rows; ++i) d.y[i] = 0.5 + 0.1 * static_cast<double>(i) + d.X[i * cols + cols / 2];
  d.axis.resize(static_cast<size_t>(cols));
  // Evenly spaced and strictly increasing: 41 columns run from 1100 to 1260.
  for (int64_t j = 0; j < cols; ++j) d.axis[j] = 1100.0 + 4.0 * static_cast<double>(j);
  // Three extra rows, 15 against 12 by default, make the target's row count differ from X's. The
  // paired view later uses just the first `rows` of them.
  d.target = estimator_test::spectra(rows + 3, cols);
  // A gain and an offset keep the target apart from the plain spectra, giving transfer methods a
  // difference to correct: 0.5 becomes 0.525.
  for (double& v : d.target) v = 1.03 * v + 0.01;
  d.weights.resize(static_cast<size_t>(rows));
  // Cycles through 0.5, 0.75, 1.0 and 1.25, so the weights are positive and unequal, and a fit
  // that dropped them would not be the same as a weighted one by construction.
  for (int64_t i = 0; i < rows; ++i) d.weights[i] = 0.5 + 0.25 * static_cast<double>(i % 4);
  d.feature_groups.resize(static_cast<size_t>(cols));
  // Integer division makes groups of ten neighbouring columns. With 41 columns the groups are 0 to
  // 4, and the last holds column 40 alone, which covers a group of size one.
  for (int64_t j = 0; j < cols; ++j) d.feature_groups[j] = j / 10;
  // The second width is the remainder, so the two always add up to cols: 13 and 28 for 41 columns.
  // Below 3 columns the first block would be empty.
  d.blocks = {cols / 3, cols - cols / 3};
  d.labels.resize(static_cast<size_t>(rows));
  // The labels are -5, 5 and 15, in turn: neither starting at zero nor consecutive, so a class
  // label cannot pass for a class index. Twelve rows give four of each class.
  for (int64_t i = 0; i < rows; ++i) d.labels[i] = 10 * (i % 3) - 5;
  d.survival.resize(static_cast<size_t>(2 * rows));
  for (int64_t i = 0; i < rows; ++i) {
    // Times grow from the response, with a repeating step added so that they do not simply follow
    // the row order. Row 7 gets 1.0 + y + 0.6. The time is positive as long as y stays above -1.
    d.survival[2 * i] = 1.0 + d.y[i] + 0.3 * static_cast<double>(i % 5);
    // Each fourth row has event flag 0 and the others 1. Of twelve rows, 3, 7 and 11 get the 0, so
    // both flag values occur.
    d.survival[2 * i + 1] = i % 4 == 3 ? 0.0 : 1.0;
  }
  return d;
}

// Fits `est` on `d` with the inputs the case asks for.
inline qmx_status_t fit_with(qmx_context_s* ctx, qmx_estimator_s* est, const Case& c, const FitData& d) {
  // The view borrows the vector's storage, so `d` must outlive the call. const_cast is needed
  // because the view's data pointer is not const. The strides are counted in elements: d.cols from
  // row to row, 1 from column to column.
  const qmx_matrix_view_t X{const_cast<double*>(d.X.data()), d.rows, d.cols, d.cols, 1, QMX_DTYPE_F64, 0};
  const qmx_matrix_view_t y{const_cast<double*>(d.y.data()), d.rows, 1, 1, 1, QMX_DTYPE_F64, 0};
  // The target's row count is not stored in FitData, so it is recovered from the buffer size: 615
  // values over 41 columns give 15 rows.
  const int64_t target_rows = static_cast<int64_t>(d.target.size()) / d.cols;
  const qmx_matrix_view_t target{const_cast<double*>(d.target.data()), target_rows, d.cols, d.cols, 1,
                                 QMX_DTYPE_F64, 0};
  // Value-initialization sets the pointers to null and the counts to zero, so an input whose bit
  // is not set stays absent without further code.
  qmx_fit_inputs_v1_t in{};
  in.struct_size = sizeof in;
  in.X = &X;
  // Two columns per row, hence a row stride of 2: time in column 0 and event flag in column 1.
  const qmx_matrix_view_t survival{const_cast<double*>(d.survival.data()), d.rows, 2, 2, 1, QMX_DTYPE_F64, 0};
  // The same buffer as `target`, with the row count cut to X's. No data is copied; the view just
  // ends earlier, after 12 of the 15 rows by default.
  const qmx_matrix_view_t paired{const_cast<double*>(d.target.data()), d.rows, d.cols, d.cols, 1, QMX_DTYPE_F64, 0};
  if ((c.inputs & kWithY) != 0) in.y = &y;
  // Comes after the kWithY test and writes the same field, so survival data wins if both bits are
  // set. No row of the table sets both.
  if ((c.inputs & kWithSurvival) != 0) in.y = &survival;
  // Shares its field with kWithTargetDomain, which is tested further down and would replace this
  // view. A row should set one of the two, as the table does.
  if ((c.inputs & kWithPairedTarget) != 0) in.target_domain = &paired;
  if ((c.inputs & kWithLabels) != 0) {
    in.labels = d.labels.data();
    in.n_labels = d.rows;
  }
  // Each array input needs its pointer and its length set together. Here the length is the column
  // count, while labels and sample weights use the row count.
  if ((c.inputs & kWithAxis) != 0) {
    in.axis = d.axis.data();
    in.n_axis = d.cols;
  }
  if ((c.inputs & kWithTargetDomain) != 0) in.target_domain = &target;
  if ((c.inputs & kWithSampleWeight) != 0) {
    in.sample_weight = d.weights.data();
    in.n_sample_weight = d.rows;
  }
  if ((c.inputs & kWithFeatureGroups) != 0) {
    in.feature_groups = d.feature_groups.data();
    in.n_feature_groups = d.cols;
  }
  if ((c.inputs & kWithBlocks) != 0) {
    // The count is the number of blocks, 2, and not the number of columns they cover.
    in.blocks = d.blocks.data();
    in.n_blocks = static_cast<int64_t>(d.blocks.size());
  }
  // `in` and the matrix views are locals of this function, so the pointers handed over are valid
  // only until the call returns. The status goes back to the caller unchanged, and `est` remains
  // the caller's to destroy.
  return qmx_estimator_fit(ctx, est, &in);
}

// Creates the case's estimator, unfitted; on success *out holds it.
inline qmx_status_t create_case(qmx_context_s* ctx, const Case& c, qmx_estimator_s** out) {
  *out = nullptr;
  // Starts as null so that the destroy call at the end has a defined value even when creating the
  // parameters fails.
  qmx_params_s* params = nullptr;
  qmx_status_t status = qmx_params_create(ctx, qmx::estimator::method_index(c.id), &params);
  // The status is tested before each step, so the loop stops at the first setting that is refused
  // and does not run at all if creation failed. If the second of three settings fails, the third
  // is not applied and that failure is what the caller gets.
  for (size_t k = 0; status == QMX_STATUS_OK && k < c.settings.size(); ++k) {
    status = estimator_test::set_one(params, c.settings[k]);
  }
  // Reached only with all settings applied, so a case is not created with half of its settings and
  // then mistaken for a good one.
  if (status == QMX_STATUS_OK) status = qmx_estimator_create(ctx, c.id, params, out);
  // Runs on success and failure alike, as the parameters belong to this function. The estimator in
  // *out is therefore used after its parameter object is gone.
  qmx_params_destroy(params);
  return status;
}

// Creates the case's estimator and fits it on `d`; on success *out holds it.
inline qmx_status_t fit_case(qmx_context_s* ctx, const Case& c, const FitData& d, qmx_estimator_s** out) {
  // Held in a local until the fit succeeds. On failure *out is not written at all, unlike in
  // create_case, which sets it to null first, so callers should initialize their pointer.
  qmx_estimator_s* est = nullptr;
  qmx_status_t status = create_case(ctx, c, &est);
  if (status != QMX_STATUS_OK) return status;
  status = fit_with(ctx, est, c, d);
  if (status != QMX_STATUS_OK) {
    // The caller has not seen this estimator yet, so it must be freed here or it would leak. The
    // fit's status is kept and returned.
    qmx_estimator_destroy(est);
    return status;
  }
  *out = est;
  // From here on the caller owns the fitted estimator and releases it with qmx_estimator_destroy.
  return QMX_STATUS_OK;
}

}  // namespace qmxe_cases
