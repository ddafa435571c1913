// Every registry row held to the contract that needs no reference answer. Each row (and the few
// routes an ordinary caller switches on by a setting) runs on two ordinary bases, tall band
// spectra and wide rows of measurements in their own units, both with caller folds i % 5, and
// on variants of them:
//   base        served, with no NaN or infinity in a status-0 answer;
//   permuted    the training rows reordered within their folds (y, labels, groups, fold ids,
//               event flags and the paired target rows carried with them): the same answer for
//               the same new rows, per-row entries moved with their rows, splits holding the
//               same rows;
//   X x 2^k     where the row is scale-free: each part of the answer (or each column of a
//               table of statistics) is its value at 1 times 2^(k d) for one integer degree d,
//               since every step of a fit in the data's units scales exactly by a power of
//               two; indices, labels and masks unchanged;
//   one NaN     refused, saying a value is missing (and, where it says where, its right row
//               and column; the rows that measure every cell must say where); served only
//               where the answer is the base answer itself (a fit that reads no training
//               values), by a row defined on missing values, or by an augmenter, whose rows
//               carry the missing value into what they derive from it;
//   constant X  every training row the same: no NaN or infinity with status 0, and a row
//               asked for a component count refuses it (1, or 7 naming the component);
//   nudged      X nudged by one ulp: a served answer stays served, and where the base's answer
//               is determined (the rows in another order leave it within rounding) each part
//               stays within 1e-6 of its spread;
//   far shapes  a lone far value (one entry plus 1e8 x its column's spread), a far pair of rows
//               in two folds, an exactly repeated column: served or refused naming the cause; a
//               grid is not refused where one of its members alone is served, a search is not
//               refused at all;
//   counts      where a training fold holds fewer than the data (min(p, n - 1) of full rank),
//               that count served; one more, a count past the rows and one past the columns
//               refused, naming the count or the component;
//   y x 3       y of three columns: served, or refused naming why;
//   far from 0  X + 1e4 x each column's spread, X + a baseline of its own per row (about 1e4 x
//               X's spread), y + 1e4 x its spread: the answer without the offset where the
//               row's definition does not see it, predictions moved by y's offset where the
//               row centres y.
// Moves are judged column by column, each against its own size, and every part is compared.
// Beside them: a few rows' predictions against exact answers, and every ZAD row at each profile
// on wide rows in units 1e-6 .. 1e6.
// Every refusal names its cause: never an empty message, "procedure failed '<id>'" alone, or
// the boundary's frame around the status's generic text. A row that cannot take a variant is
// named below with its reason; a row added to the registry is held to all of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "fixtures/dtw_exact_ties.hpp"
#include "fixtures/registry_contract_answers.hpp"
#include "support/asked_counts.hpp"
#include "support/param_names.hpp"
#include "support/units_rows.hpp"
#include "virazo.h"

namespace {

using units_rows::Data;
using units_rows::Outcome;
using units_rows::Part;
using RowRun = units_rows::Run;
using units_rows::Setting;
using units_rows::Settings;

// ---- The bases ------------------------------------------------------------------------------

struct Base {
  const char* name;
  Data data;
};

// Folds i % 5 on the tall set too, for the rows that take fold ids.
Data with_folds(Data d) {
  d.folds.resize(static_cast<size_t>(d.n));
  for (int64_t i = 0; i < d.n; ++i) d.folds[static_cast<size_t>(i)] = i % 5;
  return d;
}

const std::vector<Base>& bases() {
  static const std::vector<Base> table = {
      {"band spectra 40 x 24", with_folds(units_rows::small_set())},
      {"mixed units 25 x 30", units_rows::mixed_units_set()},
  };
  return table;
}

// ---- What each row is run with ----------------------------------------------------------------

// Values for parameters without a default, on data of p columns; every other row runs at its
// defaults.
Settings required(const std::string& id, int64_t p) {
  using units_rows::list;
  if (id == "models.multiblock.on_pls") return {list("n_unique_per_block", {1, 1})};
  if (id == "models.multiblock.so_pls") return {list("n_components_per_block", {2, 2})};
  if (id == "models.specialized.tensor_pls") return {{"mode_j", 6}, {"mode_k", static_cast<double>(p / 6)}};
  if (id == "models.specialized.recursive") return {{"window_size", 9}};
  if (id == "models.local.lw_pls") return {{"n_neighbors", 10}};
  if (id == "selection.spa") return {{"top_k", 4}};
  if (id == "selection.irf") return {{"top_k", 3}};
  if (id == "selection.ipw") return {{"top_k", 6}};
  if (id == "selection.stability") return {{"top_k", 7}};
  if (id == "selection.vip_spa" || id == "selection.variable_select" || id == "selection.wvc" ||
      id == "selection.random_frog") {
    return {{"top_k", 5}};
  }
  if (id == "selection.st") return {list("thresholds", {0.1, 0.3, 0.5})};
  if (id == "selection.t2") return {list("alpha_thresholds", {0.05, 0.2})};
  if (id == "preprocessing.specialized.fck_static") {
    return {{"kernel_size", 5}, list("alphas", {0.5, 1.0}), list("sigmas", {1.5})};
  }
  if (id == "preprocessing.resampling.crop") return {{"start", 5}, {"end", 20}};
  if (id == "preprocessing.resampling.range_discretizer") return {list("edges", {0.3, 0.5, 0.7})};
  if (id == "preprocessing.resampling.resample_transformer") return {{"num_samples", 16}};
  // Two bins of y: five groups or more in one of them for five folds.
  if (id == "splitters.binned_strat_group_kfold") return {{"n_bins", 2}};
  if (id == "zad_pop.zad_chain_sweep") {
    return {list("chain_offsets", {0, 1, 2}),
            list("op_kinds", {7, 9}),
            list("param_offsets", {0, 1, 4}),
            list("chain_params", {1, 7, 2, 1}),
            {"cv", 3}};
  }
  if (id == "zad_pop.zad_chain_fixed_fit") {
    return {list("op_kinds", {7, 9}),
            list("param_offsets", {0, 1, 4}),
            list("chain_params", {1, 7, 2, 1}),
            {"head", 0, "pls"},
            {"param", 2}};
  }
  if (id == "zad_pop.linear_stack_compress") {
    return {list("base_intercepts", {0.1, 0.2, 0.3}), list("meta_weights", {1, 2, 3, 4, 5, 6}),
            list("meta_intercept", {0.5, -0.5})};
  }
  return {};
}

// Rows whose X is not a set of samples' measurements but has a width of its own: the leading
// columns of the base stand for it.
int64_t x_cols_of(const std::string& id) {
  if (id == "diagnostics.regression_metrics") return 1;  // one column of predictions of y
  if (id == "zad_pop.linear_stack_compress") return 3;   // one prediction per base model
  return 0;
}

// Routes an ordinary caller takes by one setting, held to the same contract as the defaults.
// A route whose answer is no power of X's scale says why.
struct Route {
  const char* id;
  const char* label;
  Settings settings;
  const char* not_scale_free;
};
const Route kRoutes[] = {
    {"zad_pop.ridge_superblock",
     "block scaling none",
     {{"block_scaling", 0, "none"}},
     "its alphas penalise the blocks in X's units"},
    {"zad_pop.ridge_active_superblock",
     "block scaling none",
     {{"block_scaling", 0, "none"}},
     "its alphas penalise the blocks in X's units"},
    {"preprocessing.feature_selection.flexible_pca", "explained fraction 0.99", {{"n_components", 0.99}}, nullptr},
    {"preprocessing.feature_selection.flexible_svd", "explained fraction 0.99", {{"n_components", 0.99}}, nullptr},
};

// ---- Rows that cannot take a variant, with the reason --------------------------------------

// One reason and the rows it holds for.
struct Named {
  const char* why;
  std::vector<const char*> ids;
};

// The reason the table gives the row; null when it names the row nowhere.
const char* reason(const std::vector<Named>& table, const std::string& id) {
  for (const Named& e : table) {
    for (const char* named : e.ids) {
      if (id == named) return e.why;
    }
  }
  return nullptr;
}

// Rows that refuse a base by their definition (with a message that says why).
struct BaseRefusal {
  const char* id;
  const char* base;
  const char* why;
};
const BaseRefusal kRefusesBase[] = {
    {"utilities.hotelling_t2", "mixed units 25 x 30", "a covariance of X's columns needs more rows than columns"},
    {"utilities.q_residuals", "mixed units 25 x 30", "a covariance of X's columns needs more rows than columns"},
    {"selection.emcuve", "band spectra 40 x 24",
     "its noise columns of amplitude 1 (X's unit) outweigh the bands' variation: no column passes, and an empty "
     "selection is refused"},
    {"selection.randomization", "mixed units 25 x 30",
     "no coefficient of 25 rows beats the permuted responses: an empty selection is refused"},
};

// Rows whose answer reads the training rows' positions by definition.
const std::vector<Named>& positional() {
  static const std::vector<Named> table = {
      {"each row's draw is the next from one seeded stream, taken in row order",
       {"augmentation.drift.linear_drift",
        "augmentation.drift.path_length",
        "augmentation.drift.poly_drift",
        "augmentation.edge_artifacts.edge_artifacts",
        "augmentation.edge_artifacts.edge_curvature",
        "augmentation.edge_artifacts.stray_light",
        "augmentation.edge_artifacts.truncated_peak",
        "augmentation.mixup.local_mixup",
        "augmentation.mixup.mixup",
        "augmentation.noise.gaussian_noise",
        "augmentation.noise.hetero_noise",
        "augmentation.noise.multiplicative_noise",
        "augmentation.noise.spike_noise",
        "augmentation.random.random_x_op",
        "augmentation.random.rotate_translate",
        "augmentation.scattering.emsc_distort",
        "augmentation.scattering.particle_size",
        "augmentation.scattering.scatter_sim_msc",
        "augmentation.spectral.band_mask",
        "augmentation.spectral.band_perturb",
        "augmentation.spectral.channel_dropout",
        "augmentation.spectral.gauss_jitter",
        "augmentation.spectral.local_clip",
        "augmentation.spectral.magnitude_warp",
        "augmentation.spectral.unsharp_mask",
        "augmentation.splines.spline_curve_simplification",
        "augmentation.splines.spline_x_perturbations",
        "augmentation.splines.spline_x_simplification",
        "augmentation.splines.spline_y_perturbations",
        "augmentation.wavelength.local_warp",
        "augmentation.wavelength.wavelength_shift",
        "augmentation.wavelength.wavelength_stretch"}},
      {"its bootstrap draws rows by position", {"models.ensembles.bagging_pls"}},
      {"its noise columns are drawn row by row", {"selection.uve", "selection.emcuve"}},
      {"y's rows are permuted by draws over their positions", {"selection.randomization"}},
      {"rows are drawn within each y class by position", {"splitters.kbins_stratified"}},
      {"groups are dealt to the folds in the order of their first rows", {"splitters.binned_strat_group_kfold"}},
      {"the walk through the twins starts at a drawn row position", {"splitters.split_splitter"}},
      {"row k of X holds the fold errors of k + 1 components", {"diagnostics.model_selection"}},
      {"a moving window predicts each row from the rows before it", {"models.specialized.recursive"}},
      {"the score centre recycles the column medians by row position, (i + k n) mod A",
       {"models.regularized.robust_pls"}},
      {"it takes no fold ids: its folds are cut by position", {"zad_pop.robust_hpo"}},
  };
  return table;
}

// Rows whose answer is no power of X's scale by definition: a setting in X's units (the public
// header lists them), or an answer that is no homogeneous function of the values.
const std::vector<Named>& not_scale_free() {
  static const std::vector<Named> table = {
      {"eps is in X's unit",
       {"preprocessing.scatter.vsn", "preprocessing.scatter.weighted_snv", "preprocessing.scatter.piecewise_snv",
        "preprocessing.scatter.localized_msc", "preprocessing.scatter.piecewise_msc"}},
      {"min_variance is in X's unit squared", {"filters.spectral_quality"}},
      {"its minimum bin width 1e-8 is in X's unit", {"preprocessing.resampling.kbins_discretizer"}},
      {"its edges are in X's unit", {"preprocessing.resampling.range_discretizer"}},
      {"lam_0, lam_1 and lam_2 are in X's unit", {"preprocessing.baselines.beads"}},
      {"its noise columns have amplitude 1 in X's unit", {"selection.uve", "selection.emcuve"}},
      {"gamma and coef0 are in X's unit", {"models.pls.kernel"}},
      {"group_lambda is in X's unit", {"models.sparse.group_sparse_pls"}},
      {"l1_lambda and fusion_lambda are in X's unit", {"models.sparse.fused_sparse_pls"}},
      {"di_lambda is in X's unit", {"models.transfer.di_pls"}},
      {"its Ridge penalties act on the chains' outputs in X's units",
       {"zad_pop.zad_chain_ridge_pls", "zad_pop.robust_hpo"}},
      {"its alphas penalise the blocks in X's units", {"zad_pop.ridge_mkl_superblock"}},
      {"amplitudes, offsets and noise deviations in X's unit",
       {"augmentation.drift.linear_drift", "augmentation.drift.poly_drift",
        "augmentation.edge_artifacts.edge_curvature", "augmentation.edge_artifacts.truncated_peak",
        "augmentation.noise.hetero_noise", "augmentation.noise.spike_noise", "augmentation.random.rotate_translate",
        "augmentation.scattering.emsc_distort", "augmentation.scattering.particle_size",
        "augmentation.scattering.scatter_sim_msc", "augmentation.spectral.band_perturb"}},
      {"X is absorbance: stray light goes through 10^-A and log10",
       {"augmentation.edge_artifacts.stray_light", "augmentation.edge_artifacts.edge_artifacts"}},
      {"logarithms and powers of the values",
       {"preprocessing.scaling.log_transform", "preprocessing.signal_conversion.to_absorbance",
        "preprocessing.signal_conversion.from_absorbance", "preprocessing.signal_conversion.kubelka_munk"}},
      {"tests of the values' range", {"utilities.signal_type_detector"}},
      {"spread_distance adds a distance of degree 2 to one of degree 1", {"utilities.transfer_metrics"}},
      {"X holds predictions of y, which stays in its own units", {"diagnostics.regression_metrics"}},
  };
  return table;
}

// Rows with a setting in X's units that are held to X's scale all the same while they declare
// X's columns scaled (scale_x, on by default): the setting then acts on columns of unit size.
const std::vector<Named>& scaled_when_declared() {
  static const std::vector<Named> table = {
      {"ridge_lambda is in X's unit unless X's columns are scaled", {"models.regularized.ridge_pls"}},
  };
  return table;
}

// Rows defined on missing values: a NaN is a value they take.
const std::vector<Named>& handles_missing() {
  static const std::vector<Named> table = {
      {"the missing-aware NIPALS fit skips missing cells", {"models.specialized.missing_aware_nipals"}},
      {"its figures of merit reject no value: a NaN prediction propagates through the arithmetic",
       {"diagnostics.regression_metrics"}},
  };
  return table;
}

// Rows that choose among columns or subsets whose scores on rows of rank 2 tie in exact
// arithmetic: any choice within the tie is theirs, so the rounding may pick it.
const std::vector<Named>& ties_on_lines() {
  static const std::vector<Named> table = {
      {"selection among columns or subsets tied on rows of rank 2", {}},
  };
  return table;
}

// Rows defined to answer a constant X for any count: their answer is then the targets' means.
const std::vector<Named>& serves_constant_x() {
  static const std::vector<Named> table = {
      {"its weighted local fit adds no component where the centred rows are all zero: each prediction is its "
       "target's weighted mean",
       {"models.local.lw_pls"}},
  };
  return table;
}

// Rows whose refusal of a missing value places it (row and column of the caller's X): the
// distance splitters and the diagnostics, whose kernels would otherwise answer from it. Any
// other row may name the missing value without placing it, as many of their messages are
// fixed; where one places it, it must place it right.
const std::vector<Named>& places_missing() {
  static const std::vector<Named> table = {
      {"the distance splitters measure every cell",
       {"splitters.kennard_stone", "splitters.spxy", "splitters.spxy_fold", "splitters.spxy_g_fold",
        "splitters.kmeans"}},
      {"the diagnostics decompose X", {"utilities.hotelling_t2", "utilities.q_residuals", "utilities.transfer_metrics"}},
  };
  return table;
}

// Rows whose answer is defined on X's offset: it moves with a constant added to X's columns or to
// its rows by definition.
const std::vector<Named>& defined_on_x_offset() {
  static const std::vector<Named> table = {
      {"its output is X's values: a window, a resampling, a smoothing, a change of units or an alignment of the "
       "spectra",
       {"preprocessing.resampling.crop", "preprocessing.resampling.resample_transformer",
        "preprocessing.resampling.resampler", "selection.interval", "preprocessing.smoothing.gaussian",
        "preprocessing.wavelets.wavelet_denoise", "preprocessing.signal_conversion.fraction_to_percent",
        "preprocessing.signal_conversion.percent_to_fraction", "preprocessing.alignment.cow_align",
        "preprocessing.alignment.dtw_align", "preprocessing.alignment.icoshift_align",
        "preprocessing.alignment.xcorr_align"}},
      {"at its defaults (deriv 0) it smooths: its output is X's values", {"preprocessing.derivatives.savitzky_golay"}},
      {"its output mixes the operators' outputs, the identity's among them", {"zad_pop.zad_preprocessing"}},
      {"its wavelet coefficients hold the approximation of the values, offset and all",
       {"preprocessing.wavelets.haar", "preprocessing.wavelets.wavelet", "preprocessing.wavelets.wavelet_features"}},
      {"an uncentred SVD: it projects the values with their offset",
       {"preprocessing.feature_selection.flexible_svd", "preprocessing.wavelets.wavelet_svd"}},
      {"its projections work on X's raw columns, uncentred", {"selection.vip_spa"}},
      {"its corrected spectra are in the units of the input, the column means restored",
       {"preprocessing.orthogonalization.osc", "preprocessing.orthogonalization.epo"}},
      {"its corrected spectra are in the reference spectrum's units, which carry the offset",
       {"preprocessing.scatter.msc", "preprocessing.scatter.emsc", "preprocessing.scatter.localized_msc",
        "preprocessing.scatter.piecewise_msc"}},
      {"its output is the spectra mapped onto the target instrument's, in their units",
       {"preprocessing.transfer.direct_standardization", "preprocessing.transfer.piecewise_direct_standardization",
        "preprocessing.transfer.robust_direct_standardization", "models.transfer.ds", "models.transfer.pds",
        "preprocessing.baselines.saps"}},
      {"it adds the target's mean difference to X's values", {"preprocessing.scatter.local_centering"}},
      {"it divides by norms, areas or sums of the values about zero",
       {"preprocessing.scaling.normalize", "preprocessing.scatter.area_normalization"}},
      {"logarithms, powers and arsinh of the values",
       {"preprocessing.scaling.log_transform", "preprocessing.signal_conversion.to_absorbance",
        "preprocessing.signal_conversion.from_absorbance", "preprocessing.signal_conversion.kubelka_munk",
        "preprocessing.scatter.vsn"}},
      {"its edges are in X's unit", {"preprocessing.resampling.range_discretizer"}},
      {"tests of the values' range", {"utilities.signal_type_detector"}},
      {"X holds the base models' coefficients, which the composed map is linear in",
       {"zad_pop.linear_stack_compress"}},
      {"X holds fold errors, whose level decides the count", {"diagnostics.model_selection"}},
      {"X holds predictions of y: an offset is a bias", {"diagnostics.regression_metrics"}},
  };
  return table;
}

// Rows that work on each spectrum (row) on its own: a constant per row leaves them alone, an
// offset per column is a shape across the spectrum.
const std::vector<Named>& not_column_offset_free() {
  static const std::vector<Named> table = {
      {"each spectrum standardised on its own: the columns' offsets change its mean and deviation",
       {"preprocessing.scatter.snv", "preprocessing.scatter.robust_snv", "preprocessing.scatter.piecewise_snv",
        "preprocessing.scatter.weighted_snv", "preprocessing.scatter.local_snv"}},
      {"a derivative or filter along each spectrum: it differentiates the columns' offsets",
       {"preprocessing.derivatives.derivate", "preprocessing.derivatives.first_derivative",
        "preprocessing.derivatives.second_derivative", "preprocessing.derivatives.norris_williams",
        "preprocessing.specialized.fck_static"}},
      {"a baseline fitted to each spectrum: the columns' offsets are a shape it follows in part",
       {"preprocessing.baselines.asls", "preprocessing.baselines.airpls", "preprocessing.baselines.arpls",
        "preprocessing.baselines.iasls", "preprocessing.baselines.beads", "preprocessing.baselines.detrend",
        "preprocessing.baselines.modpoly", "preprocessing.baselines.imodpoly", "preprocessing.baselines.rolling_ball",
        "preprocessing.baselines.snip"}},
  };
  return table;
}

// Rows that work on X's columns: an offset per column leaves them alone, a constant per row is a
// direction across the columns.
const std::vector<Named>& not_row_offset_free() {
  static const std::vector<Named> table = {
      {"it centres X's columns (or takes their statistics): a constant per row is a direction of X that "
       "centring leaves",
       {"zad_pop.zad_chain_ridge_pls",
        "zad_pop.zad_chain_sweep",
        "zad_pop.zad_pls",
        "zad_pop.zad_pls_superblock",
        "zad_pop.zad_ridge_pls_superblock",
        "zad_pop.zad_sweep",
        "zad_pop.calibration",
        "zad_pop.operator_pls_stack",
        "zad_pop.pop_pls",
        "zad_pop.ridge_active_superblock",
        "zad_pop.ridge_blender",
        "zad_pop.ridge_global",
        "zad_pop.ridge_mkl_superblock",
        "zad_pop.ridge_superblock",
        "zad_pop.robust_hpo",
        "diagnostics.approximate_press",
        "diagnostics.pls_diagnostics",
        "diagnostics.pls_monitoring",
        "filters.high_leverage",
        "filters.x_outlier",
        "models.classification.pls_lda",
        "models.classification.pls_logistic",
        "models.classification.pls_qda",
        "models.ensembles.bagging_pls",
        "models.ensembles.boosting_pls",
        "models.ensembles.random_subspace_pls",
        "models.heads.pls_cox",
        "models.heads.pls_glm",
        "models.multiblock.mb_pls",
        "models.multiblock.mir_pls",
        "models.multiblock.o2pls",
        "models.multiblock.on_pls",
        "models.multiblock.rosa",
        "models.multiblock.so_pls",
        "models.pls.cppls",
        "models.pls.pcr",
        "models.pls.pls_fit_simple",
        "models.pls.pls_regression",
        "models.regularized.continuum_regression",
        "models.regularized.ridge",
        "models.regularized.ridge_pls",
        "models.regularized.robust_pls",
        "models.regularized.weighted_pls",
        "models.sparse.fused_sparse_pls",
        "models.sparse.group_sparse_pls",
        "models.sparse.sparse_pls_da",
        "models.sparse.sparse_simpls",
        "models.specialized.ecr",
        "models.specialized.gpr_pls",
        "models.specialized.missing_aware_nipals",
        "models.specialized.recursive",
        "models.specialized.tensor_pls",
        "models.transfer.di_pls",
        "preprocessing.feature_selection.flexible_pca",
        "preprocessing.wavelets.wavelet_pca",
        "preprocessing.scaling.baseline",
        "preprocessing.scaling.simple_scale",
        "preprocessing.scaling.standard_scale",
        "preprocessing.resampling.kbins_discretizer",
        "selection.bipls",
        "selection.bve",
        "selection.cars",
        "selection.emcuve",
        "selection.ga",
        "selection.ipw",
        "selection.irf",
        "selection.iriv",
        "selection.pso",
        "selection.random_frog",
        "selection.randomization",
        "selection.rep",
        "selection.scars",
        "selection.shaving",
        "selection.sipls",
        "selection.spa",
        "selection.st",
        "selection.stability",
        "selection.t2",
        "selection.uve",
        "selection.variable_select",
        "selection.vissa",
        "selection.wvc",
        "selection.wvc_threshold",
        "utilities.hotelling_t2",
        "utilities.q_residuals",
        "utilities.moments",
        "utilities.sweep",
        "utilities.transfer_metrics"}},
      {"it measures distances between rows, which a constant per row changes",
       {"splitters.kennard_stone", "splitters.kmeans", "splitters.split_splitter", "splitters.spxy",
        "splitters.spxy_fold", "splitters.spxy_g_fold", "models.local.lw_pls", "models.pls.kernel"}},
      {"a line per column: a constant per row is no constant of a column", {"preprocessing.transfer.slope_bias"}},
      {"it stops on the negative residuals against the row's sum of |x|, which the constant raises",
       {"preprocessing.baselines.airpls"}},
      {"it stops on the baseline's change relative to its norm, which the constant raises",
       {"preprocessing.baselines.modpoly"}},
  };
  return table;
}

// Rows whose answer is defined on y's offset.
const std::vector<Named>& not_y_offset_free() {
  static const std::vector<Named> table = {
      {"its blend steps by 1 / ||Z'Z|| of the uncentred out-of-fold predictions, which y's offset sets",
       {"zad_pop.ridge_blender"}},
      {"its survival times are |y| + 0.1: an offset of y reorders them where y is negative",
       {"models.heads.pls_cox"}},
      {"y against X's predictions: an offset of y is a bias", {"diagnostics.regression_metrics"}},
  };
  return table;
}

// Rows whose transform is in y's units: it moves by y's offset, as predictions do.
const std::vector<Named>& y_valued_transform() {
  static const std::vector<Named> table = {
      {"each column's line fitted to y", {"preprocessing.transfer.slope_bias"}},
  };
  return table;
}

// Parts of an answer defined on X's offset (in_x) or on y's, where the row's other parts are not.
struct OffsetPart {
  const char* id;
  bool in_x;
  std::vector<const char*> parts;
  const char* why;
};
const std::vector<OffsetPart>& offset_parts() {
  static const std::vector<OffsetPart> table = {
      {"utilities.moments", true, {"x_sum", "x_mean", "xtx", "xty"}, "sums and cross products about zero"},
      {"utilities.moments", false, {"y_sum", "yty", "xty"}, "sums and cross products about zero"},
      {"utilities.sweep", true, {"x_mean", "intercept"}, "X's column means, and the intercept at X's origin"},
      {"utilities.transfer_metrics", true, {"centroid_distance"},
       "zero but for the rounding of each domain's centring, which the offset sets"},
  };
  return table;
}

// The reason a part of the row's answer moves with the offset; null when it must not.
const char* offset_part(const std::string& id, bool in_x, const std::string& part) {
  for (const OffsetPart& e : offset_parts()) {
    if (id != e.id || in_x != e.in_x) continue;
    for (const char* named : e.parts) {
      if (part == named) return e.why;
    }
  }
  return nullptr;
}

// Parts in y's origin: predictions of y, y's mean and the intercept.
bool in_y_origin(const std::string& name) {
  return name == "predict" || name == "predictions" || name == "oof_predictions" || name == "y_mean" ||
         name == "intercept";
}

// Rows that choose among the members of a grid (their defaults): a member the rows cannot carry
// leaves the rest.
struct Grid {
  const char* id;
  const char* param;
  std::vector<double> members;
};
const Grid kGrids[] = {
    {"zad_pop.ridge_superblock", "alphas", {1e-4, 1e-2, 1, 100}},
    {"zad_pop.ridge_active_superblock", "alphas", {1e-4, 1e-2, 1, 100}},
    {"zad_pop.ridge_mkl_superblock", "alphas", {1e-4, 1e-2, 1, 100}},
    {"zad_pop.ridge_global", "ridge_lambdas", {1e-4, 1e-2, 1, 100}},
    {"zad_pop.ridge_blender", "ridge_lambdas", {1e-4, 1e-2, 1, 100}},
    {"zad_pop.zad_sweep", "ridge_lambdas", {0.01, 0.1, 1, 10}},
    {"zad_pop.zad_chain_sweep", "ridge_lambdas", {0.01, 0.1, 1, 10}},
    {"zad_pop.zad_ridge_pls_superblock", "ridge_lambdas", {0, 0.1, 1, 10}},
    {"zad_pop.zad_chain_ridge_pls", "ridge_lambdas", {0, 0.1, 1, 10}},
    {"zad_pop.operator_pls_stack", "alphas", {0.001, 0.01, 0.1, 1, 10, 100}},
};

// For a grid row refused on `data`: the first member its grid serves alone ("alphas 1"), or empty
// where it serves none (or the row is no grid).
std::string member_alone_served(qmx_context_s* ctx, const RowRun& run, const Data& data) {
  for (const Grid& g : kGrids) {
    if (std::strcmp(run.method_id, g.id) != 0) continue;
    for (const double member : g.members) {
      RowRun alone = run;
      alone.settings.push_back(units_rows::list(g.param, {member}));
      if (units_rows::run(ctx, alone, data, 1.0, 1.0).status == 0) {
        std::ostringstream name;
        name << g.param << " " << member;
        return name.str();
      }
    }
  }
  return {};
}

// Rows that may refuse the count full-rank data hold, min(p, n - 1), by their definition.
const std::vector<Named>& holds_fewer() {
  static const std::vector<Named> table = {
      {"DModX needs more columns than components and two rows beyond them", {"diagnostics.pls_diagnostics"}},
      {"the scores' pooled covariance has the rows less the classes as its degrees of freedom",
       {"models.classification.pls_lda"}},
      {"each class's covariance of the scores needs more of its rows than components",
       {"models.classification.pls_qda"}},
      {"its neighbourhood (10 rows, set here) must outnumber the components", {"models.local.lw_pls"}},
      {"its window (9 rows, set here) must outnumber the components", {"models.specialized.recursive"}},
      {"its kernel in X's units (gamma) holds fewer directions than the rows where they lie far apart",
       {"models.pls.kernel"}},
      {"its robust weights take rows out of the fit, which then hold fewer components",
       {"models.regularized.robust_pls"}},
      {"its orthogonal components leave y's direction: one fewer than the data hold",
       {"preprocessing.orthogonalization.osc"}},
      {"its intervals or their combinations hold fewer columns than the count", {"selection.bipls", "selection.sipls"}},
      {"its steps and min_features are set against the count", {"selection.bve"}},
      {"its top_k (set here) must be at least the count", {"selection.ipw"}},
      {"its subset sizes (initial_size 20) must lie within the sizes the count allows", {"selection.random_frog"}},
      {"its T2 needs more columns than components plus one", {"selection.t2"}},
      {"its weights need fewer components than columns", {"selection.wvc", "selection.wvc_threshold"}},
      {"its submodels draw fewer columns than the count", {"selection.vissa"}},
      {"no coefficient beats the permuted responses: an empty selection is refused", {"selection.randomization"}},
  };
  return table;
}

// Rows that fit each training fold at the asked count: a count past a fold's rows is refused.
const std::vector<Named>& fold_bounded() {
  static const std::vector<Named> table = {
      {"its folds are fitted at the asked count, which a fold's rows bound",
       {"selection.stability", "selection.uve", "selection.emcuve"}},
  };
  return table;
}

// The costly searches, shortened for the variants judged by whether they are served: whether a
// count or a shape is held does not depend on how long the search runs.
Settings shorter_search(const std::string& id) {
  if (id == "selection.pso") return {{"n_swarm", 6}, {"n_iterations", 3}};
  if (id == "selection.ga") return {{"population_size", 6}, {"n_generations", 3}};
  if (id == "selection.iriv") return {{"max_rounds", 1}};
  if (id == "selection.vissa") return {{"n_iterations", 2}};
  if (id == "selection.cars" || id == "selection.scars") return {{"n_iterations", 5}};
  return {};
}

// Rows whose components live in the rows' space (a kernel of the rows): a count past the columns
// but within the rows is theirs.
const std::vector<Named>& bounded_by_rows() {
  static const std::vector<Named> table = {
      {"its components are directions of the kernel of the rows", {"models.pls.kernel"}},
  };
  return table;
}

// Rows that refuse a count past the data through a setting the count invalidates, or a step
// that gives out, and say so rather than naming the count.
const std::vector<Named>& refuses_count_elsewhere() {
  static const std::vector<Named> table = {
      {"min_features and n_steps are checked against the count", {"selection.bve"}},
      {"initial_size is checked against the sizes the count allows", {"selection.random_frog"}},
      {"its covariance vector collapses past the rows", {"selection.wvc", "selection.wvc_threshold"}},
  };
  return table;
}

// ---- Judging one answer ---------------------------------------------------------------------

// A refusal names its cause: not empty, and more than the boundary's frame ("procedure failed
// '<id>'", "<function> failed for method '<id>': ") around nothing or the status's own text.
bool names_cause(const std::string& message) {
  std::string rest = message;
  const auto after_quoted = [&](const std::string& lead) {
    const size_t at = rest.find(lead);
    if (at != 0) return false;
    const size_t close = rest.find('\'', lead.size());
    rest = close == std::string::npos ? std::string() : rest.substr(close + 1);
    if (rest.rfind(": ", 0) == 0) rest = rest.substr(2);
    return true;
  };
  if (!after_quoted("procedure failed '")) {
    const size_t frame = rest.find(" failed for method '");
    if (frame != std::string::npos) {
      rest = rest.substr(frame);
      after_quoted(" failed for method '");
    }
  }
  if (rest.empty()) return false;
  for (int s = 0; s < 256; ++s) {
    const char* text = qmx_status_to_string(static_cast<qmx_status_t>(s));
    if (text != nullptr && rest == text) return false;
  }
  return true;
}

// The message says that a value is missing or not finite.
bool names_missing(const std::string& message) {
  return message.find("NaN") != std::string::npos || message.find("finite") != std::string::npos ||
         message.find("missing") != std::string::npos;
}

// `word` followed by at most three characters other than digits and then the whole number n.
bool names_number(const std::string& message, const std::string& word, int64_t n) {
  const std::string digits = std::to_string(n);
  const auto is_digit = [](char ch) { return std::isdigit(static_cast<unsigned char>(ch)) != 0; };
  for (size_t at = message.find(word); at != std::string::npos; at = message.find(word, at + 1)) {
    size_t k = at + word.size();
    for (int skipped = 0; k < message.size() && skipped < 3 && !is_digit(message[k]); ++skipped) ++k;
    if (message.compare(k, digits.size(), digits) != 0) continue;
    const size_t end = k + digits.size();
    if (end == message.size() || !(std::isalnum(static_cast<unsigned char>(message[end])) || message[end] == '_')) {
      return true;
    }
  }
  return false;
}

// The message places something: "row" or "col" followed, within three characters, by a number.
bool says_where(const std::string& message) {
  for (const char* word : {"row", "col"}) {
    for (size_t at = message.find(word); at != std::string::npos; at = message.find(word, at + 1)) {
      size_t k = at + std::strlen(word);
      for (int skipped = 0; k < message.size() && skipped < 3; ++skipped, ++k) {
        if (std::isdigit(static_cast<unsigned char>(message[k])) != 0) return true;
      }
    }
  }
  return false;
}

// The message names row r and column c of the cell ("row 17 col 4", "row 17, column 4").
bool names_cell(const std::string& message, int64_t r, int64_t c) {
  return names_number(message, "row", r) && (names_number(message, "col", c) || names_number(message, "column", c));
}

// The first part of a status-0 answer holding a NaN or an infinity; empty when none.
std::string non_finite(const Outcome& o) {
  for (const Part& part : o.parts) {
    for (const double v : part.values) {
      if (!std::isfinite(v)) return part.name;
    }
  }
  return {};
}

// ---- The variants ---------------------------------------------------------------------------

// Position i of the permuted rows holds original row perm[i]: each fold's rows in reverse.
std::vector<int64_t> within_folds(const Data& d) {
  std::vector<int64_t> perm(static_cast<size_t>(d.n));
  const int64_t folds = 5;
  for (int64_t f = 0; f < folds; ++f) {
    std::vector<int64_t> members;
    for (int64_t i = f; i < d.n; i += folds) members.push_back(i);
    for (size_t k = 0; k < members.size(); ++k) {
      perm[static_cast<size_t>(members[k])] = members[members.size() - 1 - k];
    }
  }
  return perm;
}

Data permuted(const Data& d, const std::vector<int64_t>& perm) {
  Data out = d;
  // A survival row's event flags go with their rows too.
  out.events.resize(static_cast<size_t>(d.n));
  for (int64_t i = 0; i < d.n; ++i) {
    const size_t from = static_cast<size_t>(perm[static_cast<size_t>(i)]), to = static_cast<size_t>(i);
    std::copy_n(d.X.begin() + static_cast<std::ptrdiff_t>(from * d.p), d.p,
                out.X.begin() + static_cast<std::ptrdiff_t>(to * d.p));
    std::copy_n(d.XT.begin() + static_cast<std::ptrdiff_t>(from * d.p), d.p,
                out.XT.begin() + static_cast<std::ptrdiff_t>(to * d.p));
    std::copy_n(d.y.begin() + static_cast<std::ptrdiff_t>(from * d.y_cols), d.y_cols,
                out.y.begin() + static_cast<std::ptrdiff_t>(to * d.y_cols));
    out.labels[to] = d.labels[from];
    out.groups[to] = d.groups[from];
    if (!d.folds.empty()) out.folds[to] = d.folds[from];
    out.events[to] = d.events.empty() ? (from % 4 != 0 ? 1 : 0) : d.events[from];
  }
  return out;
}

Data with_nan(const Data& d, int64_t r, int64_t c) {
  Data out = d;
  out.X[static_cast<size_t>(r * d.p + c)] = std::nan("");
  return out;
}

// Every training row the first one (and so every paired target row).
Data constant(const Data& d) {
  Data out = d;
  for (int64_t i = 1; i < d.n; ++i) {
    std::copy_n(d.X.begin(), d.p, out.X.begin() + static_cast<std::ptrdiff_t>(i * d.p));
    std::copy_n(d.XT.begin(), d.p, out.XT.begin() + static_cast<std::ptrdiff_t>(i * d.p));
  }
  return out;
}

// Each row a straight line a_i + b_i t on [-1, 1] plus `signal` e_i (cos 2.2 t + 0.25 t^3), with y
// following e_i: rank 2 to the rows' rounding, and one real direction beyond it where `signal`
// is not 0 (y is then unrelated to X). The new rows and target rows alike.
Data straight_lines(const Data& d, double signal) {
  Data out = d;
  units_rows::detail::Stream r{171};
  const auto fill = [&](std::vector<double>& M, int64_t rows, std::vector<double>* y) {
    for (int64_t i = 0; i < rows; ++i) {
      const double a = 1.5 + 0.4 * r.normal(), b = r.normal(), e = r.normal();
      for (int64_t j = 0; j < d.p; ++j) {
        const double t = d.p > 1 ? -1.0 + 2.0 * static_cast<double>(j) / static_cast<double>(d.p - 1) : 0.0;
        M[static_cast<size_t>(i * d.p + j)] = a + b * t + signal * e * (std::cos(2.2 * t) + 0.25 * t * t * t);
      }
      if (y != nullptr) {
        for (int64_t c = 0; c < d.y_cols; ++c) (*y)[static_cast<size_t>(i * d.y_cols + c)] = e + 0.05 * r.normal();
      }
    }
  };
  fill(out.X, d.n, &out.y);
  fill(out.Xnew, d.n_new, nullptr);
  for (size_t e = 0; e < out.X.size(); ++e) out.XT[e] = out.X[e] * 1.05 + 0.02;
  return out;
}

// y and two more responses of it: a square and a sign-alternated copy (so not collinear).
Data three_targets(const Data& d) {
  Data out = d;
  out.y_cols = 3;
  out.y.resize(static_cast<size_t>(d.n * 3));
  for (int64_t i = 0; i < d.n; ++i) {
    const double v = d.y[static_cast<size_t>(i)];
    out.y[static_cast<size_t>(3 * i)] = v;
    out.y[static_cast<size_t>(3 * i + 1)] = v * v;
    out.y[static_cast<size_t>(3 * i + 2)] = (i % 2 == 0 ? 1.0 : -1.0) + 0.1 * v;
  }
  return out;
}

double column_spread(const Data& d, int64_t j);

// Entry (7, p / 3) plus 1e8 times its column's spread: one reading far from the rest.
Data lone_far_value(const Data& d) {
  Data out = d;
  const int64_t j = d.p / 3;
  out.X[static_cast<size_t>(7 * d.p + j)] += 1e8 * column_spread(d, j);
  return out;
}

// Rows 0 and 1 (folds 0 and 1) far from the rest: row 0 plus 1e4 times each column's spread,
// row 1 row 0 plus the difference of rows 2 and 3.
Data far_pair(const Data& d) {
  Data out = d;
  for (int64_t j = 0; j < d.p; ++j) {
    const size_t at = static_cast<size_t>(j);
    out.X[at] += 1e4 * column_spread(d, j);
    const size_t row = static_cast<size_t>(d.p);
    out.X[at + row] = out.X[at] + (d.X[at + 2 * row] - d.X[at + 3 * row]);
  }
  return out;
}

// Column 5 a copy of column 4, in every set of rows.
Data repeated_column(const Data& d) {
  Data out = d;
  const int64_t j = 4;
  for (std::vector<double>* m : {&out.X, &out.XT, &out.Xnew}) {
    for (size_t at = static_cast<size_t>(j); at + 1 < m->size(); at += static_cast<size_t>(d.p)) {
      (*m)[at + 1] = (*m)[at];
    }
  }
  return out;
}

// The base far from zero: each column plus 1e4 times its spread, each row plus a baseline of its
// own (about 1e4 times the spread of the whole of X), and y plus 1e4 times its spread. The
// reference is the base rounded to the offsets' grid, so that each offset value is exactly the
// reference plus its offset: what moves an answer is the row's own arithmetic, not a rounding
// of the data. The new rows and the second instrument's rows take the same column offsets; each
// row a baseline of its own.
struct Offsets {
  struct Variant {
    Data data;
    // The reference with each value moved by one step of the variant's grid, without the
    // offset: the rounding that the offset brings, for the rows whose answer that rounding
    // decides.
    Data shaken;
  };
  Data reference;
  Variant columns, rows, y;
  double y_offset = 0.0;
};

// The power of two whose multiples up to twice `top` are all doubles: a value of magnitude up to
// `top` rounded to it, plus an offset on it, is exact.
double grid_of(double top) { return top > 0.0 ? std::ldexp(1.0, std::ilogb(top) - 51) : 0.0; }
double on_grid(double v, double grid) { return grid > 0.0 ? std::nearbyint(v / grid) * grid : v; }

double spread_of(const std::vector<double>& v, int64_t first, int64_t stride, int64_t count) {
  double lo = INFINITY, hi = -INFINITY;
  for (int64_t e = 0; e < count; ++e) {
    lo = std::fmin(lo, v[static_cast<size_t>(first + e * stride)]);
    hi = std::fmax(hi, v[static_cast<size_t>(first + e * stride)]);
  }
  return hi - lo;
}

double column_spread(const Data& d, int64_t j) { return spread_of(d.X, j, d.p, d.n); }

// One step of `grid` up or down, the way a one-ulp nudge of the k-th value goes.
double shaken(double v, double grid, size_t k) { return units_rows::nudged(1.0, k, 5) > 1.0 ? v + grid : v - grid; }

Offsets offsets_of(const Data& d) {
  constexpr double kFar = 1e4;
  const size_t p = static_cast<size_t>(d.p);
  // X, the second instrument's rows (the same samples, so the same baselines) and the new rows.
  struct Cells {
    std::vector<double> Data::*m;
    size_t n;
    std::vector<double> baseline, grid;
  };
  std::vector<Cells> all = {{&Data::X, static_cast<size_t>(d.n), {}, {}},
                            {&Data::XT, static_cast<size_t>(d.n), {}, {}},
                            {&Data::Xnew, static_cast<size_t>(d.n_new), {}, {}}};
  units_rows::detail::Stream draw{155};
  const double whole = spread_of(d.X, 0, 1, d.n * d.p);
  for (Cells* c : {&all[0], &all[2]}) {
    for (size_t i = 0; i < c->n; ++i) c->baseline.push_back(kFar * whole * draw.uniform(0.5, 1.5));
  }
  all[1].baseline = all[0].baseline;

  // Each column's offset and grid, then each row's (one grid for a sample on either instrument).
  std::vector<double> column(p), column_grid(p, 0.0);
  for (size_t j = 0; j < p; ++j) column[j] = kFar * spread_of(d.X, static_cast<int64_t>(j), d.p, d.n);
  for (const Cells& c : all) {
    for (size_t e = 0; e < c.n * p; ++e) {
      column_grid[e % p] = std::fmax(column_grid[e % p], grid_of(std::fabs((d.*c.m)[e]) + column[e % p]));
    }
  }
  for (size_t j = 0; j < p; ++j) column[j] = on_grid(column[j], column_grid[j]);
  for (Cells& c : all) {
    for (size_t i = 0; i < c.n; ++i) {
      double top = 0.0;
      for (size_t j = 0; j < p; ++j) top = std::fmax(top, std::fabs((d.*c.m)[i * p + j]));
      c.grid.push_back(grid_of(top + c.baseline[i]));
    }
  }
  for (size_t i = 0; i < all[0].n; ++i) all[0].grid[i] = all[1].grid[i] = std::fmax(all[0].grid[i], all[1].grid[i]);
  for (Cells& c : all) {
    for (size_t i = 0; i < c.n; ++i) c.baseline[i] = on_grid(c.baseline[i], c.grid[i]);
  }

  Offsets out;
  out.reference = d;
  for (const Cells& c : all) {
    for (size_t e = 0; e < c.n * p; ++e) {
      double& v = (out.reference.*c.m)[e];
      v = on_grid(v, std::fmax(c.grid[e / p], column_grid[e % p]));
    }
  }
  double y_top = 0.0;
  for (const double v : d.y) y_top = std::fmax(y_top, std::fabs(v));
  const double y_far = kFar * spread_of(d.y, 0, 1, static_cast<int64_t>(d.y.size()));
  const double y_grid = grid_of(y_top + y_far);
  for (double& v : out.reference.y) v = on_grid(v, y_grid);
  out.y_offset = on_grid(y_far, y_grid);

  for (Offsets::Variant* v : {&out.columns, &out.rows, &out.y}) v->data = v->shaken = out.reference;
  for (const Cells& c : all) {
    const std::vector<double>& ref = out.reference.*c.m;
    for (size_t e = 0; e < c.n * p; ++e) {
      (out.columns.data.*c.m)[e] = ref[e] + column[e % p];
      (out.columns.shaken.*c.m)[e] = shaken(ref[e], column_grid[e % p], e);
      (out.rows.data.*c.m)[e] = ref[e] + c.baseline[e / p];
      (out.rows.shaken.*c.m)[e] = shaken(ref[e], c.grid[e / p], e);
    }
  }
  for (size_t e = 0; e < d.y.size(); ++e) {
    out.y.data.y[e] += out.y_offset;
    out.y.shaken.y[e] = shaken(out.reference.y[e], y_grid, e);
  }
  return out;
}

// Built once per base, for every row.
const Offsets& offsets_of(const Base& base) {
  static const std::vector<Offsets> table = [] {
    std::vector<Offsets> out;
    for (const Base& b : bases()) out.push_back(offsets_of(b.data));
    return out;
  }();
  return table[static_cast<size_t>(&base - bases().data())];
}

// ---- Comparing answers ----------------------------------------------------------------------

// A rounding-level move allowed between two runs of a row on the same rows: 1e-9 of the
// largest magnitude of a part (summation in another order moves a determined answer by a few
// ulps), or, where a row's answer is decided by rounding (an ill-posed system, a near-tie, an
// iteration stopped within its tolerance), 100 times what a one-ulp nudge of X moves it.
constexpr double kRounding = 1e-9;
constexpr double kNudgeFactor = 100.0;

// How far `got` lies from `want` relative to the largest magnitude of `want` (0 when both are
// zero); infinity for another shape or a NaN where the other holds a number.
double relative_move(const std::vector<double>& want, const std::vector<double>& got) {
  if (want.size() != got.size()) return INFINITY;
  double top = 0.0, dev = 0.0;
  for (size_t e = 0; e < want.size(); ++e) {
    if (std::isnan(want[e]) || std::isnan(got[e])) {
      if (std::isnan(want[e]) != std::isnan(got[e])) return INFINITY;
      continue;
    }
    top = std::fmax(top, std::fabs(want[e]));
    dev = std::fmax(dev, std::fabs(got[e] - want[e]));
  }
  return top > 0.0 ? dev / top : (dev > 0.0 ? INFINITY : 0.0);
}

// How far `got` lies from `want` relative to the spread of `want`'s finite values (its largest
// magnitude where it has no spread); as relative_move otherwise.
double spread_move(const std::vector<double>& want, const std::vector<double>& got) {
  if (want.size() != got.size()) return INFINITY;
  double lo = INFINITY, hi = -INFINITY, top = 0.0, dev = 0.0;
  for (size_t e = 0; e < want.size(); ++e) {
    if (std::isnan(want[e]) || std::isnan(got[e])) {
      if (std::isnan(want[e]) != std::isnan(got[e])) return INFINITY;
      continue;
    }
    lo = std::fmin(lo, want[e]);
    hi = std::fmax(hi, want[e]);
    top = std::fmax(top, std::fabs(want[e]));
    dev = std::fmax(dev, std::fabs(got[e] - want[e]));
  }
  const double size = hi > lo ? hi - lo : top;
  return size > 0.0 ? dev / size : (dev > 0.0 ? INFINITY : 0.0);
}

// The largest move of one of a part's columns, each judged against its own size by `move`: the
// columns of a matrix may hold quantities in units of their own (a column in units 1e-3 beside
// one in units 1e3), and each must keep its own digits. A part of one row (a list, or one value
// per training row) is one quantity.
template <typename Move>
double column_move(const Part& want, const Part& got, Move move) {
  if (want.values.size() != got.values.size()) return INFINITY;
  if (want.rows <= 1 || want.cols <= 1) return move(want.values, got.values);
  double worst = 0.0;
  std::vector<double> w(static_cast<size_t>(want.rows)), g(w.size());
  for (int64_t j = 0; j < want.cols; ++j) {
    for (int64_t i = 0; i < want.rows; ++i) {
      w[static_cast<size_t>(i)] = want.values[static_cast<size_t>(i * want.cols + j)];
      g[static_cast<size_t>(i)] = got.values[static_cast<size_t>(i * want.cols + j)];
    }
    worst = std::fmax(worst, move(w, g));
  }
  return worst;
}
double relative_move(const Part& want, const Part& got) {
  return column_move(want, got, [](const auto& w, const auto& g) { return relative_move(w, g); });
}
double spread_move(const Part& want, const Part& got) {
  return column_move(want, got, [](const auto& w, const auto& g) { return spread_move(w, g); });
}

// A part read back in the original rows' order: per-row entries (n rows, or one row of n) moved
// to their rows, the row indices of a splitter's splits mapped to the original rows and sorted
// within each split.
Part in_original_order(const Part& p, const std::vector<int64_t>& perm, int64_t n, bool splitter,
                       const Outcome& whole) {
  Part out = p;
  if (splitter && (p.name == "train_indices" || p.name == "test_indices")) {
    const std::string offsets_name = p.name == "train_indices" ? "train_offsets" : "test_offsets";
    std::vector<double> offsets;
    for (const Part& q : whole.parts) {
      if (q.name == offsets_name) offsets = q.values;
    }
    for (double& v : out.values) {
      if (v >= 0 && v < static_cast<double>(n)) v = static_cast<double>(perm[static_cast<size_t>(v)]);
    }
    for (size_t s = 0; s + 1 < offsets.size(); ++s) {
      const auto lo = static_cast<std::ptrdiff_t>(offsets[s]), hi = static_cast<std::ptrdiff_t>(offsets[s + 1]);
      if (lo >= 0 && lo <= hi && hi <= static_cast<std::ptrdiff_t>(out.values.size())) {
        std::sort(out.values.begin() + lo, out.values.begin() + hi);
      }
    }
    return out;
  }
  if (p.rows == n) {
    for (int64_t i = 0; i < n; ++i) {
      std::copy_n(p.values.begin() + static_cast<std::ptrdiff_t>(i * p.cols), p.cols,
                  out.values.begin() + static_cast<std::ptrdiff_t>(perm[static_cast<size_t>(i)] * p.cols));
    }
  } else if (p.rows == 1 && p.cols == n) {
    for (int64_t i = 0; i < n; ++i)
      out.values[static_cast<size_t>(perm[static_cast<size_t>(i)])] = p.values[static_cast<size_t>(i)];
  }
  return out;
}

Part sorted_indices(const Part& p) {
  Part out = p;
  std::sort(out.values.begin(), out.values.end());
  return out;
}

// The first part in which `got` differs from `want` beyond `tol` (discrete parts: at all),
// with how far; empty when none.
std::string first_difference(const Outcome& want, const Outcome& got, double tol, double* move) {
  *move = 0.0;
  if (want.parts.size() != got.parts.size()) return "another set of parts";
  for (size_t i = 0; i < want.parts.size(); ++i) {
    const Part& w = want.parts[i];
    const Part& g = got.parts[i];
    if (w.name != g.name || w.values.size() != g.values.size()) return w.name + " changed shape";
    if (w.discrete) {
      const bool same =
          w.name == "selected" ? sorted_indices(w).values == sorted_indices(g).values : w.values == g.values;
      if (!same) {
        *move = INFINITY;
        return w.name;
      }
      continue;
    }
    const double m = relative_move(w, g);
    if (!(m <= tol)) {
      *move = m;
      return w.name;
    }
  }
  return {};
}

// A part that predicts y for the new rows.
bool predictive(const std::string& name) {
  return name == "predict" || name == "predict_proba" || name == "decision_function";
}

// ---- One row ----------------------------------------------------------------------------------

struct Case {
  std::string id;
  std::string label;  // the route, or "defaults"
  Settings settings;
  const char* route_not_scale_free = nullptr;
};

std::vector<Case> cases() {
  std::vector<Case> out;
  int32_t count = 0;
  qmx_method_count(&count);
  for (int32_t m = 0; m < count; ++m) {
    qmx_method_info_v1_t info{};
    info.struct_size = sizeof info;
    qmx_method_info_v1(m, &info);
    out.push_back({info.method_id, "defaults", {}});
    for (const Route& r : kRoutes) {
      if (std::strcmp(r.id, info.method_id) == 0) out.push_back({r.id, r.label, r.settings, r.not_scale_free});
    }
  }
  return out;
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.id << " (" << c.label << ")"; }

// The row declares X's columns scaled by default: a bool "scale_x" that defaults to 1.
bool declares_scale_x(int32_t method, const qmx_method_info_v1_t& info) {
  for (int32_t i = 0; i < info.n_params; ++i) {
    qmx_method_param_info_v1_t param{};
    param.struct_size = sizeof param;
    if (qmx_method_param_info_v1(method, i, &param) != QMX_STATUS_OK || std::strcmp(param.name, "scale_x") != 0 ||
        param.type != QMX_METHOD_PARAM_BOOL) {
      continue;
    }
    int64_t value = 0, n = 0;
    return qmx_method_param_default_int(method, i, &value, 1, &n) == QMX_STATUS_OK && n == 1 && value == 1;
  }
  return false;
}

// The largest relative move, over the columns of a part, of `got` from `want` times 2^(k d), for
// the one degree d of the part or, where its columns hold quantities of different degrees (a
// table of statistics), the degree of each column.
double scaled_move(const Part& want, const Part& got, int k) {
  const auto move_at = [&](int64_t first, int64_t stride, int64_t count, int degree) {
    std::vector<double> w, g;
    for (int64_t e = 0; e < count; ++e) {
      const size_t at = static_cast<size_t>(first + e * stride);
      w.push_back(std::ldexp(want.values[at], degree * k));
      g.push_back(got.values[at]);
    }
    return relative_move(w, g);
  };
  if (want.values.size() != got.values.size()) return INFINITY;
  const int64_t size = static_cast<int64_t>(want.values.size());
  double whole = INFINITY;
  for (int degree = -4; degree <= 4; ++degree) whole = std::fmin(whole, move_at(0, 1, size, degree));
  if (whole <= kRounding || want.cols <= 1) return whole;
  double worst = 0.0;
  for (int64_t j = 0; j < want.cols; ++j) {
    double column = INFINITY;
    for (int degree = -4; degree <= 4; ++degree)
      column = std::fmin(column, move_at(j, want.cols, size / want.cols, degree));
    worst = std::fmax(worst, column);
  }
  return worst;
}

class EveryRow : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override { ASSERT_EQ(qmx_context_create(&ctx_), QMX_STATUS_OK); }
  void TearDown() override { qmx_context_destroy(ctx_); }
  qmx_context_s* ctx_ = nullptr;
};

TEST_P(EveryRow, HoldsOnEveryVariant) {
  const Case& c = GetParam();
  qmx_method_info_v1_t info{};
  info.struct_size = sizeof info;
  int32_t method = -1;
  ASSERT_EQ(qmx_method_find(c.id.c_str(), &method), QMX_STATUS_OK);
  ASSERT_EQ(qmx_method_info_v1(method, &info), QMX_STATUS_OK);
  const bool splitter = (info.roles & 32) != 0;
  const bool augmenter = (info.roles & 64) != 0;
  const bool takes_y = info.inputs[0] == 2;
  const bool holds_count = asked_counts::holds_count(method);
  const bool asked_count = holds_count && asked_counts::clamp_of(c.id.c_str()) == nullptr;
  const bool positional_row = reason(positional(), c.id) != nullptr;
  const bool scale_free = c.route_not_scale_free == nullptr &&
                          (reason(scaled_when_declared(), c.id) != nullptr ? declares_scale_x(method, info)
                                                                           : reason(not_scale_free(), c.id) == nullptr);
  const bool takes_missing = reason(handles_missing(), c.id) != nullptr;
  const bool search = (info.roles & 8) != 0 && holds_count;

  for (const Base& base : bases()) {
    const Data& d = base.data;
    SCOPED_TRACE(std::string(base.name) + ", " + c.label);
    RowRun run{c.id.c_str(), required(c.id, d.p)};
    run.settings.insert(run.settings.end(), c.settings.begin(), c.settings.end());
    run.x_cols = x_cols_of(c.id);
    const int64_t p_used = run.x_cols > 0 ? run.x_cols : d.p;

    // Every refusal names its cause; every status-0 answer is finite.
    const auto judge = [&](const char* variant, const Outcome& o) {
      if (o.status != 0) {
        EXPECT_TRUE(names_cause(o.message))
            << variant << ": status " << o.status << " names no cause: '" << o.message << "'";
      } else {
        const std::string part = non_finite(o);
        EXPECT_TRUE(part.empty()) << variant << ": status 0 with a NaN or infinity in " << part;
      }
    };

    const Outcome at_one = units_rows::run(ctx_, run, d, 1.0, 1.0);
    judge("base", at_one);
    bool refuses_base = false;
    for (const BaseRefusal& r : kRefusesBase) {
      refuses_base = refuses_base || (c.id == r.id && std::strcmp(base.name, r.base) == 0);
    }
    if (refuses_base) {
      EXPECT_NE(at_one.status, 0) << "serves a base named as refused";
    } else {
      EXPECT_EQ(at_one.status, 0) << "refuses an ordinary base: '" << at_one.message << "'";
    }
    const bool served = at_one.status == 0 && non_finite(at_one).empty();

    // X nudged by one ulp: the rounding that data in other units carry, without a change of
    // units. A served answer stays served.
    Outcome nudged;
    if (served) {
      nudged = units_rows::run(ctx_, run, d, 1.0, 1.0, units_rows::Nudge::kX, 1);
      judge("X nudged by one ulp", nudged);
      if (nudged.status != 0) {
        ADD_FAILURE() << "X nudged by one ulp: refused where the base is served: '" << nudged.message << "'";
      } else if (nudged.parts.size() != at_one.parts.size()) {
        ADD_FAILURE() << "X nudged by one ulp: another set of parts";
      }
    }
    const bool nudge_served = served && nudged.status == 0 && nudged.parts.size() == at_one.parts.size();
    // How far a nudge moves part i of the base's answer (a discrete part: not at all, or
    // infinitely). A value that is rounding itself (zero to rounding) may come out the same
    // under one nudge: a second pattern, run where needed, then shows what rounding does to it.
    Outcome nudged_again;
    const auto nudge_move = [&](size_t i) {
      const auto move = [&](const Outcome& o) {
        if (o.status != 0 || o.parts.size() != at_one.parts.size()) return 0.0;
        const Part& w = at_one.parts[i];
        const Part& g = o.parts[i];
        return w.discrete ? (w.values == g.values ? 0.0 : INFINITY) : relative_move(w, g);
      };
      double own = move(nudged);
      if (own > 0.0) return own;
      if (nudged_again.parts.empty() && nudged_again.status == 0) {
        nudged_again = units_rows::run(ctx_, run, d, 1.0, 1.0, units_rows::Nudge::kX, 2);
        if (nudged_again.parts.empty()) nudged_again.status = -1;
      }
      return move(nudged_again);
    };

    // Rows permuted within their folds: the same answer, per-row parts moved with their rows,
    // unless a nudge moves that part as far: then the row order only moves rounding, and the
    // part is decided by rounding. Every part is compared.
    std::vector<bool> determined(at_one.parts.size(), true);
    if (served && !positional_row) {
      const std::vector<int64_t> perm = within_folds(d);
      Outcome got = units_rows::run(ctx_, run, permuted(d, perm), 1.0, 1.0);
      judge("base", got);
      if (got.status != 0 || got.parts.size() != at_one.parts.size()) {
        ADD_FAILURE() << "rows permuted within their folds refused: '" << got.message << "'";
      } else {
        for (Part& part : got.parts) part = in_original_order(part, perm, d.n, splitter, got);
        // The base's splits sorted alike.
        Outcome want = at_one;
        for (Part& part : want.parts) part = in_original_order(part, {}, -1, splitter, at_one);
        for (size_t i = 0; i < want.parts.size(); ++i) {
          Outcome w, g;
          w.parts = {want.parts[i]};
          g.parts = {got.parts[i]};
          double move = 0.0;
          if (first_difference(w, g, kRounding, &move).empty()) continue;
          determined[i] = false;
          const double own = nudge_served ? nudge_move(i) : 0.0;
          EXPECT_TRUE(own > 0.0 && move <= kNudgeFactor * own)
              << "rows permuted within their folds move " << want.parts[i].name << " by " << move
              << " of its size (" << own << " with X nudged by one ulp)";
        }
      }
    }

    // Where the base's answer is determined (the rows in another order leave it within
    // rounding), the nudge moves no part beyond 1e-6 of its spread.
    if (nudge_served) {
      for (size_t i = 0; i < at_one.parts.size(); ++i) {
        if (!determined[i]) continue;
        const Part& w = at_one.parts[i];
        const double move = w.discrete ? nudge_move(i) : spread_move(w, nudged.parts[i]);
        EXPECT_LE(move, 1e-6) << "X nudged by one ulp: " << w.name << " moves " << move << " of its spread";
      }
    }

    // Straight lines (rank 2), alone or with a small real signal: a chain or a count that removes
    // the lines leaves that signal, or nothing, beside the rows' rounding. The predictions a row
    // serves there must not follow that rounding: the same values, within a tolerance of their
    // size, with the rows in another order within their folds and with X nudged by one ulp. (A
    // transform's or a statistic's values may be that rounding itself: a line detrended is zero
    // to rounding.) A signal of 1e-9 lies about 4.5e6 ulps of the rows above their rounding:
    // what it determines moves by some 2e-7 of itself under a nudge, which a fit may amplify;
    // 1e-4 leaves that room and still catches a fit of the rounding.
    struct Lines {
      const char* variant;
      double signal, tolerance;
    };
    if (!positional_row && reason(ties_on_lines(), c.id) == nullptr) {
      for (const auto& [variant, signal, tolerance] :
           {Lines{"straight-line rows", 0.0, 1e-6}, Lines{"straight-line rows with a 1e-9 signal", 1e-9, 1e-4}}) {
        const Data lines = straight_lines(d, signal);
        const Outcome got = units_rows::run(ctx_, run, lines, 1.0, 1.0);
        judge(variant, got);
        if (got.status != 0 || !non_finite(got).empty()) continue;
        const std::vector<int64_t> perm = within_folds(lines);
        Outcome reordered = units_rows::run(ctx_, run, permuted(lines, perm), 1.0, 1.0);
        for (Part& part : reordered.parts) part = in_original_order(part, perm, lines.n, splitter, reordered);
        const Outcome nudged = units_rows::run(ctx_, run, lines, 1.0, 1.0, units_rows::Nudge::kX, 1);
        for (const auto& [how, other] : {std::pair{"rows permuted within their folds", static_cast<const Outcome*>(&reordered)},
                                         std::pair{"X nudged by one ulp", &nudged}}) {
          if (other->status != 0) {
            ADD_FAILURE() << variant << ", " << how << ": refused where the rows as given are served: '"
                          << other->message << "'";
            continue;
          }
          ASSERT_EQ(other->parts.size(), got.parts.size()) << variant << ", " << how;
          for (size_t i = 0; i < got.parts.size(); ++i) {
            if (got.parts[i].discrete || !predictive(got.parts[i].name)) continue;
            const double move = relative_move(got.parts[i], other->parts[i]);
            EXPECT_LE(move, tolerance) << variant << ", " << how << ": " << got.parts[i].name << " moves " << move
                                  << " of its size (it follows the rows' rounding)";
          }
        }
      }
    }

    // X times 2^k: the answer at 1 in the new units.
    if (served && scale_free) {
      for (const int k : {-20, 20}) {
        const Outcome got = units_rows::run(ctx_, run, d, std::ldexp(1.0, k), 1.0);
        judge("X x 2^k", got);
        if (got.status != 0 || got.parts.size() != at_one.parts.size()) {
          ADD_FAILURE() << "X x 2^" << k << " refused: '" << got.message << "'";
          continue;
        }
        for (size_t i = 0; i < got.parts.size(); ++i) {
          const Part& w = at_one.parts[i];
          const Part& g = got.parts[i];
          if (w.discrete) {
            EXPECT_EQ(w.values, g.values) << "X x 2^" << k << ": " << w.name << " changed";
          } else {
            EXPECT_LE(scaled_move(w, g, k), kRounding)
                << "X x 2^" << k << ": " << w.name << " is not its value at 1 times a power of 2^" << k;
          }
        }
      }
    }

    // Far from zero: a row whose answer does not depend on an offset gives the answer it gives
    // without it, within 1e-9 of each part's spread, or, where the rounding that the offset
    // brings decides that part (the same rows without the offset, each value moved by that
    // rounding, move it too), within 100 times that move. Parts in y's origin (predictions,
    // y's mean and intercept) of a row that centres y move by y's offset and nothing else. A
    // row or a part defined on the offset is named.
    if (served && !augmenter) {
      const Offsets& far = offsets_of(base);
      const Outcome want = units_rows::run(ctx_, run, far.reference, 1.0, 1.0);
      EXPECT_EQ(want.status, 0) << "the base on the offsets' grid refused: '" << want.message << "'";
      struct Far {
        const char* variant;
        const Offsets::Variant* data;
        const std::vector<Named>* named;
        bool in_x;
      };
      for (const auto& [variant, data, named, in_x] :
           {Far{"X + 1e4 x each column's spread", &far.columns, &not_column_offset_free(), true},
            Far{"X + a baseline per row", &far.rows, &not_row_offset_free(), true},
            Far{"y + 1e4 x its spread", &far.y, &not_y_offset_free(), false}}) {
        if (want.status != 0 || (!in_x && !takes_y) || reason(*named, c.id) != nullptr ||
            (in_x && reason(defined_on_x_offset(), c.id) != nullptr)) {
          continue;
        }
        Outcome got = units_rows::run(ctx_, run, data->data, 1.0, 1.0);
        judge(variant, got);
        if (got.status != 0) {
          ADD_FAILURE() << variant << ": refused where the rows without it are served: '" << got.message << "'";
          continue;
        }
        if (got.parts.size() != want.parts.size()) {
          ADD_FAILURE() << variant << ": another set of parts";
          continue;
        }
        Outcome rounding;  // run once, where a part moves
        for (size_t i = 0; i < want.parts.size(); ++i) {
          const Part& w = want.parts[i];
          Part& g = got.parts[i];
          if (offset_part(c.id, in_x, w.name) != nullptr) continue;
          const bool y_valued = in_y_origin(w.name) || (w.name == "transform" && reason(y_valued_transform(), c.id));
          if (!in_x && y_valued) {
            for (double& e : g.values) e -= far.y_offset;
          }
          const auto move_of = [&](const Part& other) {
            if (!w.discrete) return spread_move(w, other);
            const bool same = w.name == "selected" ? sorted_indices(w).values == sorted_indices(other).values
                                                   : w.values == other.values;
            return same ? 0.0 : INFINITY;
          };
          const double move = move_of(g);
          if (move <= kRounding) continue;
          if (rounding.parts.empty() && rounding.status == 0) {
            rounding = units_rows::run(ctx_, run, data->shaken, 1.0, 1.0);
            if (rounding.parts.size() != want.parts.size()) rounding.status = -1;
          }
          const double own = rounding.status == 0 ? move_of(rounding.parts[i]) : 0.0;
          EXPECT_LE(move, kNudgeFactor * own)
              << variant << ": " << w.name << " moves " << move << " of its spread (" << own
              << " with the offset's rounding alone)";
        }
      }
    }

    // One NaN in X: refused naming the cell. A status-0 answer is allowed where it is the base
    // answer itself (the fit reads no training values, as a stateless transform), where the row
    // takes missing values, and for augmenters, whose rows carry a missing value into what
    // they derive from it.
    {
      const int64_t r = 17, col = std::min<int64_t>(4, p_used - 1);
      const Outcome got = units_rows::run(ctx_, run, with_nan(d, r, col), 1.0, 1.0);
      const bool carries = takes_missing || augmenter;
      if (!carries) judge("one NaN", got);
      double move = 0.0;
      const bool unread = got.status == 0 && served && first_difference(at_one, got, 0.0, &move).empty();
      if (!carries && !unread) {
        const std::string cell = "a NaN at row " + std::to_string(r) + " column " + std::to_string(col);
        EXPECT_NE(got.status, 0) << cell << " served with status 0";
        if (got.status != 0) {
          EXPECT_TRUE(names_missing(got.message))
              << cell << " refused naming no missing value: '" << got.message << "'";
          if (says_where(got.message) || reason(places_missing(), c.id) != nullptr) {
            EXPECT_TRUE(names_cell(got.message, r, col))
                << cell << " refused without placing it right: '" << got.message << "'";
          }
        }
      }
    }

    // A constant X: nothing to fit. A row asked for components refuses them.
    {
      const Outcome got = units_rows::run(ctx_, run, constant(d), 1.0, 1.0);
      judge("constant X", got);
      if (asked_count && reason(serves_constant_x(), c.id) == nullptr) {
        EXPECT_NE(got.status, 0) << "a component asked of a constant X served with status 0";
        if (got.status == 7) {
          EXPECT_NE(got.message.find("component"), std::string::npos)
              << "constant X: 7 without naming the component: '" << got.message << "'";
        }
      }
    }

    // A lone far value, a far pair of rows in two folds, an exactly repeated column: the shapes
    // under which a grid or a search lost everything to one member, each on one base (the far
    // pair and the repeated column on the measurements in their own units). Each is served or
    // refused naming its cause; a grid is not refused where one of its members alone is served,
    // and a search, which scores each subset with what it holds, serves wherever the base is.
    if (served) {
      const bool tall = &base == &bases().front();
      const std::vector<std::pair<const char*, Data>> shapes =
          tall ? std::vector<std::pair<const char*, Data>>{{"a lone far value", lone_far_value(d)}}
               : std::vector<std::pair<const char*, Data>>{{"a far pair of rows in two folds", far_pair(d)},
                                                            {"an exactly repeated column", repeated_column(d)}};
      RowRun shorter = run;
      for (const Setting& e : shorter_search(c.id)) shorter.settings.push_back(e);
      for (const auto& [variant, data] : shapes) {
        const Outcome got = units_rows::run(ctx_, shorter, data, 1.0, 1.0);
        judge(variant, got);
        if (got.status == 0) continue;
        if (search) ADD_FAILURE() << variant << ": a search refused: '" << got.message << "'";
        const std::string alone = member_alone_served(ctx_, shorter, data);
        EXPECT_EQ(alone, "") << variant << ": the grid refused ('" << got.message << "') where " << alone
                             << " alone is served";
      }
    }

    // Counts at and past what full-rank data hold, min(p, n - 1): where a training fold holds
    // fewer, the count itself served (a fold fits what its rows allow); one more, a count
    // past the rows and one past the columns refused, naming the count. A count cut to a
    // smaller fit would serve.
    if (holds_count) {
      const int64_t held = std::min(p_used, d.n - 1), fold_rows = d.n - (d.n + 4) / 5;
      struct Count {
        const char* variant;
        int64_t count;
        bool past;
      };
      std::vector<Count> counts = {{"one past the count the data hold", held + 1, true},
                                   {"a count past the rows", d.n + 3, true},
                                   {"a count past the columns", p_used + 3, true}};
      // The count served where it passes what a training fold holds (a fold's fit took the
      // whole count and stopped the row): the count the data hold, or, for a row that fits each
      // fold at the asked count, the most a fold's rows allow.
      if (fold_rows <= held) {
        counts.push_back(reason(fold_bounded(), c.id) == nullptr
                             ? Count{"the count the data hold", held, false}
                             : Count{"a count past a training fold's rows", fold_rows, false});
      }
      for (const auto& [variant, count, past] : counts) {
        RowRun at = run;
        for (const Setting& e : shorter_search(c.id)) at.settings.push_back(e);
        at.settings.push_back({"n_components", static_cast<double>(count)});
        const Outcome got = units_rows::run(ctx_, at, d, 1.0, 1.0);
        judge(variant, got);
        if (!asked_count || !served) continue;
        if (!past) {
          if (reason(holds_fewer(), c.id) == nullptr) {
            EXPECT_EQ(got.status, 0) << variant << " (" << count << ") refused: '" << got.message << "'";
          }
          continue;
        }
        if (count < d.n && reason(bounded_by_rows(), c.id) != nullptr) continue;
        EXPECT_NE(got.status, 0) << variant << " (" << count << ") served";
        if (got.status != 0 && reason(refuses_count_elsewhere(), c.id) == nullptr) {
          EXPECT_TRUE(got.message.find("component") != std::string::npos ||
                      names_number(got.message, "got", count))
              << variant << " (" << count << ") refused naming neither the count nor a component: '"
              << got.message << "'";
        }
      }
    }

    // A lone far value in y, for a splitter that bins or stratifies by it: split, or refused
    // naming the cause.
    if (splitter && takes_y) {
      Data far_y = d;
      far_y.y[7] += 1e8 * spread_of(d.y, 0, 1, static_cast<int64_t>(d.y.size()));
      judge("a lone far value in y", units_rows::run(ctx_, run, far_y, 1.0, 1.0));
    }

    // y of three columns.
    if (takes_y) judge("y of three columns", units_rows::run(ctx_, run, three_targets(d), 1.0, 1.0));
  }
}

INSTANTIATE_TEST_SUITE_P(RegistryContract, EveryRow, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return param_names::test_name(info.param.id + "_" + info.param.label);
                         });

// The cumulative explained fractions of a flexible decomposition, from its scores of the
// training rows: each score column's population variance over the summed population variances
// of X's columns, every variance about its mean, in long double.
std::vector<long double> cumulative_fractions(const Data& d, const Part& scores) {
  const auto variance = [](const std::vector<double>& v, int64_t first, int64_t stride, int64_t count) {
    long double mean = 0.0L, ss = 0.0L;
    for (int64_t e = 0; e < count; ++e) mean += v[static_cast<size_t>(first + e * stride)];
    mean /= static_cast<long double>(count);
    for (int64_t e = 0; e < count; ++e) {
      const long double t = v[static_cast<size_t>(first + e * stride)] - mean;
      ss += t * t;
    }
    return ss / static_cast<long double>(count);
  };
  long double total = 0.0L;
  for (int64_t j = 0; j < d.p; ++j) total += variance(d.X, j, d.p, d.n);
  std::vector<long double> out;
  long double sum = 0.0L;
  for (int64_t i = 0; i < scores.cols; ++i) {
    sum += variance(scores.values, i, scores.cols, scores.rows);
    out.push_back(sum / total);
  }
  return out;
}

// A flexible decomposition asked for an explained fraction keeps the count its own components
// give, near zero and far from it: asked for 1e-10 of a cumulative fraction above it or below
// it, it keeps one component more or stops there. The margin lies far above what a one-ulp
// nudge moves a fraction and far below what variances taken as differences of raw sums lose
// beside an offset of 1e4 x X's spread.
TEST(RegistryContractFractions, CountFollowsTheExplainedFractions) {
  qmx_context_s* ctx = nullptr;
  ASSERT_EQ(qmx_context_create(&ctx), QMX_STATUS_OK);
  for (const char* id : {"preprocessing.feature_selection.flexible_pca", "preprocessing.feature_selection.flexible_svd"}) {
    for (const Base& base : bases()) {
      const Offsets far = offsets_of(base.data);
      for (const auto& [variant, data] : {std::pair{"as given", &base.data}, {"X + 1e4 x each column's spread", &far.columns.data},
                                          {"X + a baseline per row", &far.rows.data}}) {
        SCOPED_TRACE(std::string(id) + ", " + base.name + ", " + variant);
        // Its scores of the training rows.
        Data d = *data;
        d.Xnew = d.X;
        d.n_new = d.n;
        const auto count_at = [&](double fraction, Outcome* got) {
          *got = units_rows::run(ctx, RowRun{id, {{"n_components", fraction}}}, d, 1.0, 1.0);
          return got->status == 0 && !got->parts.empty() ? got->parts[0].cols : -1;
        };
        Outcome first;
        const int64_t k = count_at(0.99, &first);
        ASSERT_GT(k, 0) << "refused: '" << first.message << "'";
        const std::vector<long double> cumulative = cumulative_fractions(d, first.parts[0]);
        for (int64_t j = 1; j < k; ++j) {
          const long double at = cumulative[static_cast<size_t>(j - 1)];
          for (const auto& [side, fraction, want] :
               {std::tuple{"above", static_cast<double>(at * (1.0L + 1e-10L)), j + 1},
                {"below", static_cast<double>(at * (1.0L - 1e-10L)), j}}) {
            Outcome got;
            EXPECT_EQ(count_at(fraction, &got), want)
                << "asked for 1e-10 " << side << " the fraction of " << j << " components ("
                << static_cast<double>(at) << "): '" << got.message << "'";
          }
        }
      }
    }
  }
  qmx_context_destroy(ctx);
}

// 60 training and 10 new band spectra of 200 points (four bands, scatter, a baseline), column j
// in units 10^(-6 + 12 k / 199) for a shuffled k: readings in units 1e-6 .. 1e6 side by side, as
// channels of several instruments are.
const Data& wide_units_set() {
  static const Data d = [] {
    Data s;
    s.n = 60, s.p = 200, s.n_new = 10;
    units_rows::detail::Stream r{29};
    const std::vector<std::pair<double, double>> bands = {{0.15, 0.04}, {0.35, 0.06}, {0.55, 0.03}, {0.8, 0.08}};
    units_rows::detail::draw(r, s.n, s.p, bands, 0.1, 0.3, 0.1, 0.05, 0.002, {1.0, -0.5, 0.3, 0.8}, s.X, &s.y);
    units_rows::detail::draw(r, s.n_new, s.p, bands, 0.1, 0.3, 0.1, 0.05, 0.002, {1.0, -0.5, 0.3, 0.8}, s.Xnew,
                             nullptr);
    for (std::vector<double>* m : {&s.X, &s.Xnew}) {
      for (size_t e = 0; e < m->size(); ++e) {
        const int64_t k = (37 * static_cast<int64_t>(e % 200)) % 200;
        (*m)[e] *= std::pow(10.0, -6.0 + 12.0 * static_cast<double>(k) / 199.0);
      }
    }
    units_rows::detail::finish(s);
    return s;
  }();
  return d;
}

const std::vector<Named>& heavy_superblocks() {
  static const std::vector<Named> table = {
      {"a PLS head on every chain's output side by side",
       {"zad_pop.zad_ridge_pls_superblock", "zad_pop.zad_chain_ridge_pls"}},
  };
  return table;
}

// Every ZAD row on the wide base in mixed units, at every profile of its chain bank: served with
// no NaN or infinity; a grid is not refused where one of its members alone is served.
TEST(RegistryContractWideUnits, EveryZadRowAtEveryProfile) {
  qmx_context_s* ctx = nullptr;
  ASSERT_EQ(qmx_context_create(&ctx), QMX_STATUS_OK);
  const Data& d = wide_units_set();
  for (const Case& c : cases()) {
    if (c.id.rfind("zad_pop.", 0) != 0 || x_cols_of(c.id) != 0) continue;
    bool grid = false;
    for (const Grid& g : kGrids) grid = grid || c.id == g.id;
    int32_t method = -1;
    ASSERT_EQ(qmx_method_find(c.id.c_str(), &method), QMX_STATUS_OK);
    qmx_method_info_v1_t info{};
    info.struct_size = sizeof info;
    ASSERT_EQ(qmx_method_info_v1(method, &info), QMX_STATUS_OK);
    // The choices of its "profile" enumeration, or its defaults alone.
    std::vector<std::string> profiles = {""};
    for (int32_t i = 0; i < info.n_params; ++i) {
      qmx_method_param_info_v1_t param{};
      param.struct_size = sizeof param;
      if (qmx_method_param_info_v1(method, i, &param) != QMX_STATUS_OK || std::strcmp(param.name, "profile") != 0) {
        continue;
      }
      profiles.clear();
      for (int32_t k = 0; k < param.n_choices; ++k) profiles.push_back(param.choices[k]);
    }
    // The rows with a profile, and the grids of Ridge penalties; the PLS superblocks of the
    // chains' outputs (1800 columns here) take too long for this program, and their grids of
    // penalties are the lighter rows' own.
    if (profiles.front().empty() && (!grid || reason(heavy_superblocks(), c.id) != nullptr)) continue;
    for (const std::string& profile : profiles) {
      SCOPED_TRACE(c.id + " (" + c.label + (profile.empty() ? "" : ", profile " + profile) + ")");
      RowRun run{c.id.c_str(), required(c.id, d.p)};
      run.settings.insert(run.settings.end(), c.settings.begin(), c.settings.end());
      if (!profile.empty()) run.settings.push_back({"profile", 0, profile.c_str()});
      // Two folds of its own: the wide profile fits every chain in each.
      run.settings.push_back({"cv", 2});
      const Outcome got = units_rows::run(ctx, run, d, 1.0, 1.0);
      EXPECT_EQ(got.status, 0) << "refused: '" << got.message << "'";
      EXPECT_EQ(non_finite(got), "") << "a NaN or infinity with status 0";
      if (got.status == 0) continue;
      const std::string alone = member_alone_served(ctx, run, d);
      EXPECT_EQ(alone, "") << "the grid refused where " << alone << " alone is served";
    }
  }
  qmx_context_destroy(ctx);
}

// A few rows' predictions of the first new rows on the bases, one target and three, against
// their exact answers on the same doubles (fixtures/gen_registry_contract_answers.py, mpmath at
// 200 bits): the contract's other checks compare a row with itself, and would pass a row whose
// every answer had moved. Each target's column within 1e-10 of its own size.
TEST(RegistryContractAnswers, AFewRowsGiveTheirExactAnswers) {
  namespace ref = registry_contract_answers;
  qmx_context_s* ctx = nullptr;
  ASSERT_EQ(qmx_context_create(&ctx), QMX_STATUS_OK);
  const struct {
    size_t base;
    const char* id;
    int64_t targets;
    const double* want;
  } cases[] = {
      {0, "models.pls.pls_regression", 1, ref::kBandSpectraPls},
      {0, "models.pls.pcr", 1, ref::kBandSpectraPcr},
      {0, "models.regularized.ridge", 1, ref::kBandSpectraRidge},
      {0, "models.pls.pls_regression", 3, ref::kBandSpectraPls3},
      {1, "models.pls.pls_regression", 1, ref::kMixedUnitsPls},
      {1, "models.pls.pcr", 1, ref::kMixedUnitsPcr},
      {1, "models.regularized.ridge", 1, ref::kMixedUnitsRidge},
      {1, "models.pls.pls_regression", 3, ref::kMixedUnitsPls3},
  };
  for (const auto& c : cases) {
    const Base& base = bases()[c.base];
    SCOPED_TRACE(std::string(c.id) + " on " + base.name + ", " + std::to_string(c.targets) + " target(s)");
    const Data data = c.targets == 1 ? base.data : three_targets(base.data);
    const Outcome got = units_rows::run(ctx, RowRun{c.id}, data, 1.0, 1.0);
    ASSERT_EQ(got.status, 0) << got.message;
    const Part* predict = nullptr;
    for (const Part& part : got.parts) {
      if (part.name == "predict") predict = &part;
    }
    ASSERT_NE(predict, nullptr);
    ASSERT_EQ(predict->cols, c.targets);
    Part want = *predict, first = *predict;
    want.rows = first.rows = ref::kRows;
    want.values.assign(c.want, c.want + ref::kRows * c.targets);
    first.values.resize(want.values.size());
    for (int64_t t = 0; t < c.targets; ++t) {
      Part w = want, g = first;
      w.cols = g.cols = 1;
      w.values.clear(), g.values.clear();
      for (int64_t i = 0; i < ref::kRows; ++i) {
        w.values.push_back(want.values[static_cast<size_t>(i * c.targets + t)]);
        g.values.push_back(first.values[static_cast<size_t>(i * c.targets + t)]);
      }
      EXPECT_LE(relative_move(w, g), 1e-10) << "target " << t << " moves from its exact answer";
    }
  }
  qmx_context_destroy(ctx);
}

// The DTW row on kinked band spectra whose cost tables hold exact ties, onto the mean of their
// training rows taken in order and reordered (two references an ulp apart): each row takes the
// exact least-cost path, ties to the diagonal, with either reference (fixtures/
// gen_dtw_exact_ties.py, exact rationals). The bases hold no such ties, and rounding deciding
// them moves a row with the order of the rows its reference came from.
TEST(RegistryContractAnswers, DtwRowFollowsExactTies) {
  namespace ties = dtw_exact_ties;
  qmx_context_s* ctx = nullptr;
  ASSERT_EQ(qmx_context_create(&ctx), QMX_STATUS_OK);
  int32_t index = -1;
  ASSERT_EQ(qmx_method_find("preprocessing.alignment.dtw_align", &index), QMX_STATUS_OK);
  const struct {
    int64_t p, rows;
    const double *in_order, *reordered, *X, *aligned;
  } sets[] = {
      {ties::kKinkedP, ties::kKinkedRows, ties::kKinkedReferenceInOrder, ties::kKinkedReferenceReordered,
       ties::kKinkedX, ties::kKinkedAligned},
      {ties::kKinkedWideP, ties::kKinkedWideRows, ties::kKinkedWideReferenceInOrder,
       ties::kKinkedWideReferenceReordered, ties::kKinkedWideX, ties::kKinkedWideAligned},
  };
  for (const auto& set : sets) {
    for (const double* reference : {set.in_order, set.reordered}) {
      SCOPED_TRACE(std::to_string(set.rows) + " x " + std::to_string(set.p) +
                   (reference == set.in_order ? ", reference of the rows in order" : ", reference reordered"));
      qmx_params_s* params = nullptr;
      ASSERT_EQ(qmx_params_create(ctx, index, &params), QMX_STATUS_OK);
      ASSERT_EQ(qmx_params_set_double_array(params, "reference", reference, set.p), QMX_STATUS_OK);
      qmx_estimator_s* est = nullptr;
      ASSERT_EQ(qmx_estimator_create(ctx, "preprocessing.alignment.dtw_align", params, &est), QMX_STATUS_OK);
      qmx_params_destroy(params);
      const qmx_matrix_view_t X{const_cast<double*>(set.X), set.rows, set.p, set.p, 1, QMX_DTYPE_F64, 0};
      qmx_fit_inputs_v1_t in{};
      in.struct_size = sizeof in;
      in.X = &X;
      std::vector<double> got(static_cast<size_t>(set.rows * set.p), 0.0);
      const qmx_matrix_view_t out{got.data(), set.rows, set.p, set.p, 1, QMX_DTYPE_F64, 0};
      EXPECT_EQ(qmx_estimator_fit(ctx, est, &in), QMX_STATUS_OK) << qmx_context_last_error(ctx);
      EXPECT_EQ(qmx_estimator_transform(ctx, est, &X, &out), QMX_STATUS_OK) << qmx_context_last_error(ctx);
      qmx_estimator_destroy(est);
      for (int64_t i = 0; i < set.rows; ++i) {
        const double* want = set.aligned + i * set.p;
        // A position's value is the mean of its samples, summed in path order.
        const double tol = 1e-14 * *std::max_element(want, want + set.p);
        for (int64_t j = 0; j < set.p; ++j) {
          EXPECT_NEAR(got[static_cast<size_t>(i * set.p + j)], want[j], tol) << "row " << i << ", column " << j;
        }
      }
    }
  }
  qmx_context_destroy(ctx);
}

// The tables name rows that exist, so that a renamed row does not leave its reason behind.
TEST(RegistryContractTables, NameRowsThatExist) {
  int32_t index = -1;
  for (const std::vector<Named>* table :
       {&positional(), &not_scale_free(), &scaled_when_declared(), &handles_missing(), &serves_constant_x(),
        &places_missing(), &defined_on_x_offset(), &not_column_offset_free(), &not_row_offset_free(),
        &not_y_offset_free(), &y_valued_transform(), &holds_fewer(), &fold_bounded(), &bounded_by_rows(),
        &heavy_superblocks(), &refuses_count_elsewhere()}) {
    for (const Named& e : *table) {
      for (const char* id : e.ids) EXPECT_EQ(qmx_method_find(id, &index), QMX_STATUS_OK) << id << ": " << e.why;
    }
  }
  for (const BaseRefusal& e : kRefusesBase) EXPECT_EQ(qmx_method_find(e.id, &index), QMX_STATUS_OK) << e.id;
  for (const Route& e : kRoutes) EXPECT_EQ(qmx_method_find(e.id, &index), QMX_STATUS_OK) << e.id;
  for (const Grid& e : kGrids) EXPECT_EQ(qmx_method_find(e.id, &index), QMX_STATUS_OK) << e.id;
  for (const OffsetPart& e : offset_parts()) EXPECT_EQ(qmx_method_find(e.id, &index), QMX_STATUS_OK) << e.id;
}

}  // namespace
