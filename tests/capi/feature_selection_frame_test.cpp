// The frame every variable-selection wrapper follows, checked over all 26 in one table:
// the out-pointer, context and null-pointer tests before any parameter, an algorithm's
// refusal passed on, the entries (names and kinds, which the selector adapters read) with
// shapes that hold their values, and seeded runs that repeat bit for bit.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "capi_test_support.hpp"
#include "core/config.hpp"
#include "core/context.hpp"
#include "core/validation_plan.hpp"
#include "models/fits.hpp"

namespace {

using qmx::core::Config;
using qmx::core::Context;
using qmx::core::ValidationPlan;

constexpr int64_t kN = 24, kP = 20;

// The pointer arguments a selection may require, apart from the context and the out-pointer.
enum Slot { kConfig, kX, kY, kPlan, kModel, kList };

struct Args {
  qmx_context_s* ctx;
  const qmx_config_s* config;
  const qmx_matrix_view_t* X;
  const qmx_matrix_view_t* Y;
  const qmx_validation_plan_s* plan;
  const qmx_validation_plan_s* other_plan;  // built for kN - 1 samples
  const qmx_model_s* model;
  const double* list;  // three cut-offs
  uint64_t seed;

  Args without(Slot s) const {
    Args a = *this;
    switch (s) {
      case kConfig: a.config = nullptr; break;
      case kX: a.X = nullptr; break;
      case kY: a.Y = nullptr; break;
      case kPlan: a.plan = a.other_plan = nullptr; break;
      case kModel: a.model = nullptr; break;
      case kList: a.list = nullptr; break;
    }
    return a;
  }
};

using Call = qmx_status_t (*)(const Args&, qmx_method_result_s** out);

struct Case {
  const char* name;
  std::vector<Slot> required;
  Call fit;      // valid arguments
  Call refused;  // arguments the selection refuses (the ranking and ST/T2: their own tests)
  qmx_status_t refusal_status;
  const char* refusal_message;
  bool seeded;  // fit draws from Args::seed
  // Every entry as <kind>:<name>, kinds m matrix, i int64 vector, s scalar.
  const char* entries;
};

const std::vector<Slot> kLayoutA = {kConfig, kX, kY, kPlan};
const std::vector<Slot> kLayoutB = {kConfig, kX, kY};
const std::vector<Slot> kLayoutC = {kX, kY};

constexpr const char* kOtherPlan = "validation plan n_samples (23) must match X rows (24)";

const Case kCases[] = {
    {"qmx_feature_selection_variable_select_rank", {kModel, kX},
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_feature_selection_variable_select_rank(a.ctx, a.model, a.X, 0, 5, out);
     },
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_feature_selection_variable_select_rank(a.ctx, a.model, a.X, 3, 5, out);
     },
     QMX_STATUS_INVALID_ARGUMENT, "method must be 0 (VIP), 1 (CoefMag), or 2 (SR)", false,
     "m:scores i:selected_indices s:n_features s:top_k s:method"},
    {"qmx_feature_selection_cars_select", kLayoutA,
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_feature_selection_cars_select(a.ctx, a.config, a.X, a.Y, a.plan, 5, 2, out);
     },
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_feature_selection_cars_select(a.ctx, a.config, a.X, a.Y, a.plan, 0, 2, out);
     },
     QMX_STATUS_INVALID_ARGUMENT, "n_iterations must be >= 1; got 0", false,
     "m:coefficient_scores m:rmse_by_iteration m:retained_counts i:retained_counts_i64 i:selected_indices "
     "s:n_features s:n_targets s:n_components s:n_iterations s:min_features s:best_iteration s:best_rmse"},
    {"qmx_feature_selection_scars_select", kLayoutA,
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_feature_selection_scars_select(a.ctx, a.config, a.X, a.Y, a.plan, 5, 2, 0.8, a.seed, out);
     },
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_feature_selection_scars_select(a.ctx, a.config, a.X, a.Y, a.other_plan, 5, 2, 0.8, a.seed, out);
     },
     QMX_STATUS_SHAPE_MISMATCH, kOtherPlan, true,
     "m:coefficient_scores m:stability_scores m:rmse_by_iteration m:retained_counts i:retained_counts_i64 "
     "i:selected_indices s:n_features s:n_targets s:n_components s:n_iterations s:min_features s:sample_count "
     "s:sample_fraction s:best_iteration s:seed s:best_rmse"},
    {"qmx_feature_selection_random_frog_select", kLayoutA,
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_feature_selection_random_frog_select(a.ctx, a.config, a.X, a.Y, a.plan, 12, 6, 2, 10, 5, a.seed,
                                                       out);
     },
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_feature_selection_random_frog_select(a.ctx, a.config, a.X, a.Y, a.other_plan, 12, 6, 2, 10, 5,
                                                       a.seed, out);
     },
     QMX_STATUS_SHAPE_MISMATCH, kOtherPlan, true,
     "m:global_scores m:inclusion_frequencies m:rmse_by_iteration m:subset_sizes i:subset_sizes_i64 "
     "i:selected_indices i:best_indices s:n_features s:n_targets s:n_components s:n_iterations s:initial_size "
     "s:min_size s:max_size s:top_k s:seed s:best_rmse"},
    {"qmx_feature_selection_ga_select", kLayoutA,
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_feature_selection_ga_select(a.ctx, a.config, a.X, a.Y, a.plan, 3, 6, 2, 8, 0.1, a.seed, out);
     },
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_feature_selection_ga_select(a.ctx, a.config, a.X, a.Y, a.plan, 3, 1, 2, 8, 0.1, a.seed, out);
     },
     QMX_STATUS_INVALID_ARGUMENT, "population_size must be >= 2; got 1", true,
     "m:global_scores m:inclusion_frequencies m:best_rmse_by_generation m:mean_rmse_by_generation "
     "m:best_subset_sizes i:best_subset_sizes_i64 i:selected_indices s:n_features s:n_targets s:n_components "
     "s:n_generations s:population_size s:min_features s:max_features s:mutation_rate s:seed s:best_rmse"},
    {"qmx_feature_selection_pso_select", kLayoutA,
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_feature_selection_pso_select(a.ctx, a.config, a.X, a.Y, a.plan, 4, 3, 0.7, 1.5, 1.5, 4.0, a.seed,
                                               out);
     },
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_feature_selection_pso_select(a.ctx, a.config, a.X, a.Y, a.plan, 1, 3, 0.7, 1.5, 1.5, 4.0, a.seed,
                                               out);
     },
     QMX_STATUS_INVALID_ARGUMENT, "n_swarm must be >= 2; got 1", true,
     "m:inclusion_frequencies m:best_rmse_by_iteration m:mean_rmse_by_iteration i:selected_indices s:n_features "
     "s:n_targets s:n_components s:n_swarm s:n_iterations s:w s:c1 s:c2 s:v_max s:seed s:best_rmse"},
    {"qmx_feature_selection_vissa_select", kLayoutA,
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_feature_selection_vissa_select(a.ctx, a.config, a.X, a.Y, a.plan, 3, 20, 0.2, 0.5, 0.05, a.seed,
                                                 out);
     },
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_feature_selection_vissa_select(a.ctx, a.config, a.X, a.Y, a.other_plan, 3, 20, 0.2, 0.5, 0.05,
                                                 a.seed, out);
     },
     QMX_STATUS_SHAPE_MISMATCH, kOtherPlan, true,
     "m:final_probabilities m:inclusion_frequencies m:best_rmse_by_iteration m:mean_rmse_by_iteration "
     "m:top_k_per_iteration i:selected_indices s:n_features s:n_targets s:n_components s:n_iterations "
     "s:n_submodels s:ratio_kept s:threshold s:floor_probability s:seed s:best_rmse"},
    {"qmx_feature_selection_iriv_select", kLayoutA,
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_feature_selection_iriv_select(a.ctx, a.config, a.X, a.Y, a.plan, 2, a.seed, out);
     },
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_feature_selection_iriv_select(a.ctx, a.config, a.X, a.Y, a.other_plan, 2, a.seed, out);
     },
     QMX_STATUS_SHAPE_MISMATCH, kOtherPlan, true,
     "m:remaining_per_round i:remaining_per_round_i64 m:removed_per_round i:removed_per_round_i64 "
     "i:selected_indices s:n_features s:n_targets s:n_components s:n_rounds s:binary_matrix_rows s:seed"},
    {"qmx_feature_selection_irf_select", kLayoutA,
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_feature_selection_irf_select(a.ctx, a.config, a.X, a.Y, a.plan, 10, 3, 3, 3, a.seed, out);
     },
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_feature_selection_irf_select(a.ctx, a.config, a.X, a.Y, a.other_plan, 10, 3, 3, 3, a.seed, out);
     },
     QMX_STATUS_SHAPE_MISMATCH, kOtherPlan, true,
     "m:probability m:rmse_by_iteration m:subset_sizes i:subset_sizes_i64 i:top_k_intervals i:selected_indices "
     "s:n_features s:n_targets s:n_components s:n_iterations s:window_size s:initial_intervals s:n_intervals "
     "s:top_k s:seed s:best_rmse"},
    {"qmx_feature_selection_ipw_select", kLayoutA,
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_feature_selection_ipw_select(a.ctx, a.config, a.X, a.Y, a.plan, 4, 3, 0.5, 0.01, out);
     },
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_feature_selection_ipw_select(a.ctx, a.config, a.X, a.Y, a.other_plan, 4, 3, 0.5, 0.01, out);
     },
     QMX_STATUS_SHAPE_MISMATCH, kOtherPlan, false,
     "m:score_path m:weight_path m:rmse_by_iteration i:selected_by_iteration m:selected_by_iteration_d "
     "i:ranking_indices i:selected_indices s:n_features s:n_targets s:n_components s:n_iterations s:top_k "
     "s:best_iteration s:damping s:weight_floor s:best_rmse"},
    {"qmx_feature_selection_shaving_select", kLayoutA,
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_feature_selection_shaving_select(a.ctx, a.config, a.X, a.Y, a.plan, 3, 2, 0.2, out);
     },
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_feature_selection_shaving_select(a.ctx, a.config, a.X, a.Y, a.other_plan, 3, 2, 0.2, out);
     },
     QMX_STATUS_SHAPE_MISMATCH, kOtherPlan, false,
     "m:coefficient_scores m:rmse_by_step m:retained_counts i:retained_counts_i64 i:selected_indices s:n_features "
     "s:n_targets s:n_components s:n_steps s:min_features s:best_step s:shave_fraction s:best_rmse"},
    {"qmx_feature_selection_bve_select", kLayoutA,
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_feature_selection_bve_select(a.ctx, a.config, a.X, a.Y, a.plan, 3, 2, out);
     },
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_feature_selection_bve_select(a.ctx, a.config, a.X, a.Y, a.other_plan, 3, 2, out);
     },
     QMX_STATUS_SHAPE_MISMATCH, kOtherPlan, false,
     "m:candidate_rmse m:rmse_by_step m:retained_counts i:retained_counts_i64 i:removed_indices i:selected_indices "
     "s:n_features s:n_targets s:n_components s:n_steps s:min_features s:best_step s:best_rmse"},
    {"qmx_feature_selection_rep_select", kLayoutA,
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_feature_selection_rep_select(a.ctx, a.config, a.X, a.Y, a.plan, 3, 2, 2, out);
     },
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_feature_selection_rep_select(a.ctx, a.config, a.X, a.Y, a.other_plan, 3, 2, 2, out);
     },
     QMX_STATUS_SHAPE_MISMATCH, kOtherPlan, false,
     "m:coefficient_scores m:rmse_by_step m:retained_counts m:removed_counts i:retained_counts_i64 "
     "i:removed_counts_i64 i:removed_indices i:selected_indices s:n_features s:n_targets s:n_components s:n_steps "
     "s:min_features s:remove_count s:best_step s:best_rmse"},
    {"qmx_feature_selection_st_select", {kConfig, kX, kY, kPlan, kList},
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_feature_selection_st_select(a.ctx, a.config, a.X, a.Y, a.plan, a.list, 3, 2, out);
     },
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_feature_selection_st_select(a.ctx, a.config, a.X, a.Y, a.plan, a.list, 0, 2, out);
     },
     QMX_STATUS_INVALID_ARGUMENT, "n_thresholds must be >= 1", false,
     "m:coefficient_scores m:thresholds m:rmse_by_threshold m:selected_counts i:selected_counts_i64 "
     "i:selected_masks i:ranking_indices i:selected_indices s:n_features s:n_targets s:n_components "
     "s:n_thresholds s:min_selected s:best_threshold_index s:best_threshold s:best_rmse"},
    {"qmx_feature_selection_t2_select", {kConfig, kX, kY, kPlan, kList},
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_feature_selection_t2_select(a.ctx, a.config, a.X, a.Y, a.plan, a.list, 3, 2, out);
     },
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_feature_selection_t2_select(a.ctx, a.config, a.X, a.Y, a.plan, a.list, 0, 2, out);
     },
     QMX_STATUS_INVALID_ARGUMENT, "n_alphas must be >= 1", false,
     "m:t2_scores m:ucl_by_alpha m:rmse_by_alpha m:selected_counts i:selected_counts_i64 i:selected_mask "
     "i:selected_indices_best_error i:selected_indices_min_set i:selected_indices s:n_features s:n_targets "
     "s:n_components s:n_alphas s:min_selected s:best_error_index s:min_set_index s:best_rmse s:min_set_rmse"},
    {"qmx_feature_selection_spa_select", kLayoutB,
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_feature_selection_spa_select(a.ctx, a.config, a.X, a.Y, 4, out);
     },
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_feature_selection_spa_select(a.ctx, a.config, a.X, a.Y, 0, out);
     },
     QMX_STATUS_INVALID_ARGUMENT, "top_k must be in [1, 20]; got 0", false,
     "m:coefficient_scores m:selection_scores i:selected_indices s:n_features s:n_targets s:n_components s:top_k"},
    {"qmx_feature_selection_vip_spa_select", kLayoutB,
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_feature_selection_vip_spa_select(a.ctx, a.config, a.X, a.Y, 0.5, 3, out);
     },
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_feature_selection_vip_spa_select(a.ctx, a.config, a.X, a.Y, -1.0, 3, out);
     },
     QMX_STATUS_INVALID_ARGUMENT, "vip_threshold must be a finite non-negative scalar; got -1", false,
     "m:vip_scores m:vip_mask m:selection_scores i:selected_indices s:n_features s:n_targets s:n_components s:top_k "
     "s:n_selected s:n_candidates s:vip_threshold"},
    {"qmx_feature_selection_wvc_select", kLayoutC,
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_feature_selection_wvc_select(a.ctx, a.X, a.Y, 3, 4, 1, out);
     },
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_feature_selection_wvc_select(a.ctx, a.X, a.Y, 3, 21, 1, out);
     },
     QMX_STATUS_INVALID_ARGUMENT, "top_k must be in [1, 20]; got 21", false,
     "m:weights_w m:loadings_p m:y_loadings_q m:wvc_scores m:final_scores i:selected_indices s:n_features "
     "s:n_targets s:n_components s:top_k s:normalize"},
    {"qmx_feature_selection_wvc_threshold_select", kLayoutC,
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_feature_selection_wvc_threshold_select(a.ctx, a.X, a.Y, 3, 1, 0.5, 1.0, 2, out);
     },
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_feature_selection_wvc_threshold_select(a.ctx, a.X, a.Y, 3, 1, 0.5, 1.0, 0, out);
     },
     QMX_STATUS_INVALID_ARGUMENT, "min_selected must be in [1, 20]; got 0", false,
     "m:final_scores i:ranked_indices i:selected_indices s:n_features s:n_targets s:n_components s:min_selected "
     "s:normalize s:score_threshold s:threshold_factor s:mean_score s:effective_threshold"},
    {"qmx_feature_selection_stability_select", kLayoutA,
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_feature_selection_stability_select(a.ctx, a.config, a.X, a.Y, a.plan, 5, out);
     },
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_feature_selection_stability_select(a.ctx, a.config, a.X, a.Y, a.other_plan, 5, out);
     },
     QMX_STATUS_SHAPE_MISMATCH, kOtherPlan, false,
     "m:mean_coefficients m:std_coefficients m:stability_scores i:selected_indices s:n_features s:n_targets "
     "s:n_repeats s:top_k"},
    {"qmx_feature_selection_uve_select", kLayoutA,
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_feature_selection_uve_select(a.ctx, a.config, a.X, a.Y, a.plan, 10, a.seed, out);
     },
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_feature_selection_uve_select(a.ctx, a.config, a.X, a.Y, a.other_plan, 10, a.seed, out);
     },
     QMX_STATUS_SHAPE_MISMATCH, kOtherPlan, true,
     "m:real_stability_scores m:noise_stability_scores i:selected_indices s:n_features s:n_targets s:n_repeats "
     "s:n_noise_features s:selected_count s:noise_threshold s:noise_seed"},
    {"qmx_feature_selection_emcuve_select", kLayoutA,
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_feature_selection_emcuve_select(a.ctx, a.config, a.X, a.Y, a.plan, 10, a.seed, 3, 0.5, out);
     },
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_feature_selection_emcuve_select(a.ctx, a.config, a.X, a.Y, a.other_plan, 10, a.seed, 3, 0.5, out);
     },
     QMX_STATUS_SHAPE_MISMATCH, kOtherPlan, true,
     "m:mean_real_stability_scores m:vote_frequencies m:noise_thresholds i:selected_indices s:n_features "
     "s:n_targets s:n_repeats s:n_noise_features s:n_ensembles s:selected_count s:noise_seed s:vote_threshold"},
    {"qmx_feature_selection_randomization_select", kLayoutB,
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_feature_selection_randomization_select(a.ctx, a.config, a.X, a.Y, 20, a.seed, 0.2, out);
     },
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_feature_selection_randomization_select(a.ctx, a.config, a.X, a.Y, 0, a.seed, 0.2, out);
     },
     QMX_STATUS_INVALID_ARGUMENT, "n_permutations must be >= 1; got 0", true,
     "m:observed_scores m:p_values m:exceedance_counts i:exceedance_counts_i64 i:selected_indices s:n_features "
     "s:n_targets s:n_permutations s:selected_count s:randomization_seed s:alpha"},
    {"qmx_feature_selection_interval_select", kLayoutA,
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_feature_selection_interval_select(a.ctx, a.config, a.X, a.Y, a.plan, 5, 5, out);
     },
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_feature_selection_interval_select(a.ctx, a.config, a.X, a.Y, a.other_plan, 5, 5, out);
     },
     QMX_STATUS_SHAPE_MISMATCH, kOtherPlan, false,
     "i:selected_indices i:intervals m:rmse m:metrics_matrix s:n_intervals s:interval_width s:step "
     "s:best_interval_index s:best_start s:best_length s:best_rmse"},
    {"qmx_feature_selection_bipls_select", kLayoutA,
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_feature_selection_bipls_select(a.ctx, a.config, a.X, a.Y, a.plan, 5, 1, out);
     },
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_feature_selection_bipls_select(a.ctx, a.config, a.X, a.Y, a.other_plan, 5, 1, out);
     },
     QMX_STATUS_SHAPE_MISMATCH, kOtherPlan, false,
     "i:intervals i:removed_intervals m:active_counts i:active_counts_i64 m:rmse_path i:selected_interval_indices "
     "i:selected_feature_indices i:selected_indices s:n_intervals s:interval_width s:min_intervals s:best_step"},
    {"qmx_feature_selection_sipls_select", kLayoutA,
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_feature_selection_sipls_select(a.ctx, a.config, a.X, a.Y, a.plan, 5, 2, out);
     },
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_feature_selection_sipls_select(a.ctx, a.config, a.X, a.Y, a.other_plan, 5, 2, out);
     },
     QMX_STATUS_SHAPE_MISMATCH, kOtherPlan, false,
     "i:intervals i:candidate_interval_indices m:rmse_by_combination i:selected_interval_indices "
     "i:selected_feature_indices i:selected_indices s:n_intervals s:interval_width s:combination_size "
     "s:n_combinations s:best_combination_index"},
};

std::map<std::string, qmx_method_result_entry_kind_t> expected_entries(const char* list) {
  std::map<std::string, qmx_method_result_entry_kind_t> out;
  std::istringstream words(list);
  for (std::string w; words >> w;) {
    const char kind = w[0];
    out[w.substr(2)] = kind == 'm'   ? QMX_METHOD_RESULT_DOUBLE_MATRIX
                       : kind == 'i' ? QMX_METHOD_RESULT_INT64_VECTOR
                                     : QMX_METHOD_RESULT_SCALAR;
  }
  return out;
}

// Two containers hold the same entries with the same bits, apart from the scalars that
// echo a seed.
bool same_bits(const qmx_method_result_s& a, const qmx_method_result_s& b, bool skip_seeds) {
  auto bits = [](const std::vector<double>& v) {
    return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(double));
  };
  if (a.double_matrices.size() != b.double_matrices.size() || a.shapes != b.shapes ||
      a.int64_vectors != b.int64_vectors || a.int_vectors != b.int_vectors || a.scalars.size() != b.scalars.size()) {
    return false;
  }
  for (const auto& [name, values] : a.double_matrices) {
    const auto other = b.double_matrices.find(name);
    if (other == b.double_matrices.end() || bits(values) != bits(other->second)) return false;
  }
  for (const auto& [name, value] : a.scalars) {
    const auto other = b.scalars.find(name);
    if (other == b.scalars.end()) return false;
    if (skip_seeds && name.find("seed") != std::string::npos) continue;
    if (bits({value}) != bits({other->second})) return false;
  }
  return true;
}

class SelectionFrame : public capi_test::FitTest, public ::testing::WithParamInterface<Case> {
 protected:
  SelectionFrame() : FitTest(kN, kP, 5050, 2) {
    Context c;
    EXPECT_EQ(qmx::core::make_kfold_validation_plan(c, kN, 4, plan), QMX_STATUS_OK) << c.error;
    EXPECT_EQ(qmx::core::make_kfold_validation_plan(c, kN - 1, 4, other_plan), QMX_STATUS_OK) << c.error;
    Config fitted = config;
    fitted.store_scores = 1;
    EXPECT_EQ(qmx::core::fit_model(&c, fitted, X, Y, model), QMX_STATUS_OK) << c.error;
  }

  Args args(uint64_t seed = 7) {
    return Args{&ctx, &config, &X, &Y, &plan, &other_plan, model.get(), cutoffs, seed};
  }

  ValidationPlan plan, other_plan;
  qmx::core::ModelHolder model;
  // Valid as ST thresholds and as T2 significance levels alike.
  const double cutoffs[3] = {0.05, 0.2, 0.5};
};


TEST_P(SelectionFrame, NullOutLeavesTheContextAlone) {
  const Case& c = GetParam();
  ctx.set_error("earlier message");
  EXPECT_EQ(c.fit(args(), nullptr), QMX_STATUS_NULL_POINTER);
  EXPECT_STREQ(ctx.error, "earlier message");
}

TEST_P(SelectionFrame, NullContextClearsOutWithoutMessage) {
  const Case& c = GetParam();
  capi_test::expect_null_context_clears_out(c.fit, args());
}

// Each pointer is tested before any parameter: the calls carry the refused arguments too.
TEST_P(SelectionFrame, EachRequiredPointerIsNamedBeforeAnyParameter) {
  const Case& c = GetParam();
  capi_test::expect_each_pointer_named(ctx, c.name, c.required, c.refused, args());
}

TEST_P(SelectionFrame, RefusalPassesThrough) {
  const Case& c = GetParam();
  capi_test::expect_refusal_passes_through(ctx, c.refusal_status, c.refusal_message, c.refused, args());
}

TEST_P(SelectionFrame, SuccessHoldsTheEntriesWithConsistentShapes) {
  const Case& c = GetParam();
  capi_test::ResultPtr r;
  ASSERT_EQ(c.fit(args(), r.out()), QMX_STATUS_OK) << ctx.error;
  ASSERT_NE(r.get(), nullptr);
  EXPECT_EQ(capi_test::entry_kinds(r.get()), expected_entries(c.entries));
  const int64_t* selected = nullptr;
  int64_t n_selected = -1;
  EXPECT_EQ(qmx_method_result_get_int64_vector(r.get(), "selected_indices", &selected, &n_selected), QMX_STATUS_OK);
  for (int64_t k = 0; k < n_selected; ++k) {
    EXPECT_GE(selected[k], 0) << k;
    EXPECT_LT(selected[k], kP) << k;
  }
  capi_test::expect_shapes_hold_values(r.get(), c.name);
}

using SeededSelection = SelectionFrame;

TEST_P(SeededSelection, RunsRepeatBitForBit) {
  const Case& c = GetParam();
  capi_test::ResultPtr first, again, other;
  ASSERT_EQ(c.fit(args(7), first.out()), QMX_STATUS_OK) << ctx.error;
  ASSERT_EQ(c.fit(args(7), again.out()), QMX_STATUS_OK) << ctx.error;
  ASSERT_EQ(c.fit(args(8), other.out()), QMX_STATUS_OK) << ctx.error;
  EXPECT_TRUE(same_bits(*first.get(), *again.get(), false));
  EXPECT_FALSE(same_bits(*first.get(), *other.get(), true)) << "seed 8 gave the results of seed 7";
}

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  return std::string(info.param.name).substr(std::strlen("qmx_feature_selection_"));
}

std::vector<Case> seeded_cases() {
  std::vector<Case> out;
  for (const Case& c : kCases) {
    if (c.seeded) out.push_back(c);
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(AllSelections, SelectionFrame, ::testing::ValuesIn(kCases), case_name);
INSTANTIATE_TEST_SUITE_P(SeededSelections, SeededSelection, ::testing::ValuesIn(seeded_cases()), case_name);

}  // namespace
