// The selections that eliminate features step by step, keep those above a cut-off, or
// project and weight them: shaving, BVE, REP, ST, T2, SPA, VIP-SPA and the two WVC forms.
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "capi/selection_wrappers.hpp"
#include "virazo/feature_selection.h"

namespace qmx::capi {

// Packs one row of scores and one error per shaving step. The vectors are moved out, so the record
// is spent afterwards apart from its plain number fields.
void pack_selection(MethodResult& r, core::ShavingSelectionResult& s) {
  // Each step has a full row of n_features values, however many features it retained: 5 steps over
  // 100 features need 500 values.
  put_matrix(r, "coefficient_scores", std::move(s.coefficient_scores), s.n_steps, s.n_features);
  put_series(r, "rmse_by_step", std::move(s.rmse_by_step), s.n_steps);
  put_count_series(r, "retained_counts", std::move(s.retained_counts), s.n_steps);
  // Index lists are passed without a shape, so their length is whatever the record holds and no
  // count field is compared with it here.
  put_int64(r, "selected_indices", std::move(s.selected_indices));
  // The count fields can still be read at this point because the moves above took only vectors.
  put_scalars(r, {{"n_features", s.n_features},
                  {"n_targets", s.n_targets},
                  {"n_components", s.n_components},
                  {"n_steps", s.n_steps},
                  {"min_features", s.min_features},
                  {"best_step", s.best_step},
                  {"shave_fraction", s.shave_fraction},
                  {"best_rmse", s.best_rmse}});
}

// Packs a step-by-feature matrix of candidate errors where shaving has coefficient scores, and
// adds the list of removed features.
void pack_selection(MethodResult& r, core::BveSelectionResult& s) {
  put_matrix(r, "candidate_rmse", std::move(s.candidate_rmse), s.n_steps, s.n_features);
  put_series(r, "rmse_by_step", std::move(s.rmse_by_step), s.n_steps);
  put_count_series(r, "retained_counts", std::move(s.retained_counts), s.n_steps);
  // The removed features form one flat list, with no step boundaries passed along.
  put_int64(r, "removed_indices", std::move(s.removed_indices));
  put_int64(r, "selected_indices", std::move(s.selected_indices));
  put_scalars(r, {{"n_features", s.n_features},
                  {"n_targets", s.n_targets},
                  {"n_components", s.n_components},
                  {"n_steps", s.n_steps},
                  {"min_features", s.min_features},
                  {"best_step", s.best_step},
                  {"best_rmse", s.best_rmse}});
}

// Like the shaving record, with the removals added: a count for each step and a flat list of
// indices.
void pack_selection(MethodResult& r, core::RepSelectionResult& s) {
  put_matrix(r, "coefficient_scores", std::move(s.coefficient_scores), s.n_steps, s.n_features);
  put_series(r, "rmse_by_step", std::move(s.rmse_by_step), s.n_steps);
  put_count_series(r, "retained_counts", std::move(s.retained_counts), s.n_steps);
  // Kept beside "retained_counts" with the same length, so entry i of both series belongs to the
  // same step.
  put_count_series(r, "removed_counts", std::move(s.removed_counts), s.n_steps);
  put_int64(r, "removed_indices", std::move(s.removed_indices));
  put_int64(r, "selected_indices", std::move(s.selected_indices));
  put_scalars(r, {{"n_features", s.n_features},
                  {"n_targets", s.n_targets},
                  {"n_components", s.n_components},
                  {"n_steps", s.n_steps},
                  {"min_features", s.min_features},
                  {"remove_count", s.remove_count},
                  {"best_step", s.best_step},
                  {"best_rmse", s.best_rmse}});
}

// The scores here are a single row, not one row per step. What varies is the threshold:
// thresholds, errors and selected counts are parallel series of length n_thresholds, so position i
// in each refers to the same cut-off.
void pack_selection(MethodResult& r, core::StSelectionResult& s) {
  put_series(r, "coefficient_scores", std::move(s.coefficient_scores), s.n_features);
  put_series(r, "thresholds", std::move(s.thresholds), s.n_thresholds);
  put_series(r, "rmse_by_threshold", std::move(s.rmse_by_threshold), s.n_thresholds);
  put_count_series(r, "selected_counts", std::move(s.selected_counts), s.n_thresholds);
  // Handed over as a flat integer list without a shape, so a mismatch with n_thresholds or
  // n_features would not be noticed by this call.
  put_int64(r, "selected_masks", std::move(s.selected_masks));
  put_int64(r, "ranking_indices", std::move(s.ranking_indices));
  put_int64(r, "selected_indices", std::move(s.selected_indices));
  put_scalars(r, {{"n_features", s.n_features},
                  {"n_targets", s.n_targets},
                  {"n_components", s.n_components},
                  {"n_thresholds", s.n_thresholds},
                  {"min_selected", s.min_selected},
                  {"best_threshold_index", s.best_threshold_index},
                  {"best_threshold", s.best_threshold},
                  {"best_rmse", s.best_rmse}});
}

// Packs two candidate selections, the one with the best error and the smallest set, and publishes
// the first of them again as the general "selected_indices". The limits, errors and counts are
// parallel series over the alphas.
void pack_selection(MethodResult& r, core::T2SelectionResult& s) {
  put_series(r, "t2_scores", std::move(s.t2_scores), s.n_features);
  put_series(r, "ucl_by_alpha", std::move(s.ucl_by_alpha), s.n_alphas);
  put_series(r, "rmse_by_alpha", std::move(s.rmse_by_alpha), s.n_alphas);
  put_count_series(r, "selected_counts", std::move(s.selected_counts), s.n_alphas);
  put_int64(r, "selected_mask", std::move(s.selected_mask));
  put_int64(r, "selected_indices_best_error", std::move(s.selected_indices_best_error));
  put_int64(r, "selected_indices_min_set", std::move(s.selected_indices_min_set));
  // Read back from the container because the record's own vector was moved out two statements
  // earlier. The best-error entry must therefore be stored first, or at() throws.
  put_int64(r, "selected_indices", r.int64_vectors.at("selected_indices_best_error"));
  put_scalars(r, {{"n_features", s.n_features},
                  {"n_targets", s.n_targets},
                  {"n_components", s.n_components},
                  {"n_alphas", s.n_alphas},
                  {"min_selected", s.min_selected},
                  {"best_error_index", s.best_error_index},
                  {"min_set_index", s.min_set_index},
                  {"best_rmse", s.best_rmse},
                  {"min_set_rmse", s.min_set_rmse}});
}

// Packs a score for each feature and a score for each pick.
void pack_selection(MethodResult& r, core::SpaSelectionResult& s) {
  put_series(r, "coefficient_scores", std::move(s.coefficient_scores), s.n_features);
  // The length is top_k itself, so a record with fewer scores than top_k does not match its
  // promised shape. The VIP-SPA packer below takes the number of selected indices instead.
  put_series(r, "selection_scores", std::move(s.selection_scores), s.top_k);
  put_int64(r, "selected_indices", std::move(s.selected_indices));
  put_scalars(r, {{"n_features", s.n_features},
                  {"n_targets", s.n_targets},
                  {"n_components", s.n_components},
                  {"top_k", s.top_k}});
}

// Packs the VIP scores, the mask over the features and the picks, together with the counts and the
// threshold that go with them.
void pack_selection(MethodResult& r, core::VipSpaSelectionResult& s) {
  put_series(r, "vip_scores", std::move(s.vip_scores), s.n_features);
  // The mask is converted value by value into a new vector of doubles, as a series holds nothing
  // else; an entry of 1 becomes 1.0.
  put_series(r, "vip_mask", std::vector<double>(s.vip_mask.begin(), s.vip_mask.end()), s.n_features);
  // The length is the number of indices selected, not top_k: 7 indices for a top_k of 10 give a 1
  // x 7 series. It must be read before the next statement moves the indices out.
  put_series(r, "selection_scores", std::move(s.selection_scores), static_cast<int64_t>(s.selected_indices.size()));
  put_int64(r, "selected_indices", std::move(s.selected_indices));
  put_scalars(r, {{"n_features", s.n_features},
                  {"n_targets", s.n_targets},
                  {"n_components", s.n_components},
                  {"top_k", s.top_k},
                  {"n_selected", s.n_selected},
                  {"n_candidates", s.n_candidates},
                  {"vip_threshold", s.vip_threshold}});
}

// Packs the component matrices next to the scores. Weights and loadings of X have one row per
// feature, those of Y one row per target, and all have one column per component.
void pack_selection(MethodResult& r, core::WvcSelectionResult& s) {
  put_matrix(r, "weights_w", std::move(s.weights_w), s.n_features, s.n_components);
  put_matrix(r, "loadings_p", std::move(s.loadings_p), s.n_features, s.n_components);
  put_matrix(r, "y_loadings_q", std::move(s.y_loadings_q), s.n_targets, s.n_components);
  // One score per feature and component count, the last column being "final_scores".
  put_matrix(r, "wvc_scores", std::move(s.wvc_scores), s.n_features, s.n_components);
  put_series(r, "final_scores", std::move(s.final_scores), s.n_features);
  put_int64(r, "selected_indices", std::move(s.selected_indices));
  put_scalars(r, {{"n_features", s.n_features},
                  {"n_targets", s.n_targets},
                  {"n_components", s.n_components},
                  {"top_k", s.top_k},
                  {"normalize", flag_echo(s.normalize)}});
}

// The cut-off form of WVC: it echoes min_selected and the thresholds instead of top_k, and packs
// the final scores without the component matrices.
void pack_selection(MethodResult& r, core::WvcThresholdSelectionResult& s) {
  put_series(r, "final_scores", std::move(s.final_scores), s.n_features);
  // The ranking and the selection are separate lists, each stored at its own length.
  put_int64(r, "ranked_indices", std::move(s.ranked_indices));
  put_int64(r, "selected_indices", std::move(s.selected_indices));
  // The requested threshold and factor are reported along with the mean score and the effective
  // threshold, so a caller can see both the inputs and the cut-off recorded for the run.
  put_scalars(r, {{"n_features", s.n_features},
                  {"n_targets", s.n_targets},
                  {"n_components", s.n_components},
                  {"min_selected", s.min_selected},
                  {"normalize", flag_echo(s.normalize)},
                  {"score_threshold", s.score_threshold},
                  {"threshold_factor", s.threshold_factor},
                  {"mean_score", s.mean_score},
                  {"effective_threshold", s.effective_threshold}});
}

namespace {

// The caller's cut-off list as an owned vector. Runs inside the frame's guard: a count no
// vector can hold throws before the list is read, and becomes 255.
std::vector<double> copy_list(const double* values, int64_t count) {
  // The unsigned cast lets one comparison cover both ends: -1 becomes a huge value and is refused
  // like 2^62 is. The entries turn away counts below 1 themselves, but not the oversized ones.
  if (static_cast<uint64_t>(count) > std::vector<double>().max_size()) throw std::length_error("cut-off list");
  return std::vector<double>(values, values + count);
}

}  // namespace

}  // namespace qmx::capi

using qmx::capi::select_into;

// Runs shaving over a validation plan. The step count, minimum and fraction go to the algorithm
// untested; only the pointers are checked here.
extern "C" QMX_API qmx_status_t qmx_feature_selection_shaving_select(qmx_context_s* ctx, const qmx_config_s* config,
                                                                     const qmx_matrix_view_t* X,
                                                                     const qmx_matrix_view_t* Y,
                                                                     const qmx_validation_plan_s* plan,
                                                                     int32_t n_steps, int32_t min_features,
                                                                     double shave_fraction,
                                                                     qmx_method_result_s** out) {
  // The record type named here also decides which pack_selection overload writes the result, so it
  // must be the type that the algorithm fills.
  return select_into<qmx::core::ShavingSelectionResult>(
      "qmx_feature_selection_shaving_select", ctx, out, {config, X, Y, plan}, [&](auto& record) {
        // The dereferences rely on select_into having checked the listed pointers before it calls
        // this.
        return qmx::core::select_by_shaving(*ctx, *config, *X, *Y, *plan, n_steps, min_features, shave_fraction,
                                            record);
      });
}

// Runs BVE with the same pointer checks as shaving, limited by a step count and a minimum number
// of features.
extern "C" QMX_API qmx_status_t qmx_feature_selection_bve_select(qmx_context_s* ctx, const qmx_config_s* config,
                                                                 const qmx_matrix_view_t* X,
                                                                 const qmx_matrix_view_t* Y,
                                                                 const qmx_validation_plan_s* plan, int32_t n_steps,
                                                                 int32_t min_features, qmx_method_result_s** out) {
  return select_into<qmx::core::BveSelectionResult>(
      "qmx_feature_selection_bve_select", ctx, out, {config, X, Y, plan}, [&](auto& record) {
        return qmx::core::select_by_bve(*ctx, *config, *X, *Y, *plan, n_steps, min_features, record);
      });
}

// As BVE, with remove_count as a further argument that the algorithm receives as given.
extern "C" QMX_API qmx_status_t qmx_feature_selection_rep_select(qmx_context_s* ctx, const qmx_config_s* config,
                                                                 const qmx_matrix_view_t* X,
                                                                 const qmx_matrix_view_t* Y,
                                                                 const qmx_validation_plan_s* plan, int32_t n_steps,
                                                                 int32_t min_features, int32_t remove_count,
                                                                 qmx_method_result_s** out) {
  return select_into<qmx::core::RepSelectionResult>(
      "qmx_feature_selection_rep_select", ctx, out, {config, X, Y, plan}, [&](auto& record) {
        return qmx::core::select_by_rep(*ctx, *config, *X, *Y, *plan, n_steps, min_features, remove_count, record);
      });
}

// Written out without select_into because the list length has to be tested between the pointer
// checks and the selection.
extern "C" QMX_API qmx_status_t qmx_feature_selection_st_select(qmx_context_s* ctx, const qmx_config_s* config,
                                                                const qmx_matrix_view_t* X, const qmx_matrix_view_t* Y,
                                                                const qmx_validation_plan_s* plan,
                                                                const double* thresholds, int64_t n_thresholds,
                                                                int32_t min_selected, qmx_method_result_s** out) {
  static constexpr const char* kName = "qmx_feature_selection_st_select";
  // The cut-off list is among the required pointers, so copy_list is never handed a null one.
  if (const qmx_status_t s = qmx::capi::open_frame(ctx, kName, out, {config, X, Y, plan, thresholds});
      s != QMX_STATUS_OK) {
    return s;
  }
  // An empty list is refused as a bad value. A call with both a null list and a zero count fails
  // on the pointer first.
  if (n_thresholds < 1) return qmx::capi::refuse_value(ctx, "n_thresholds must be >= 1");
  return qmx::capi::select_record<qmx::core::StSelectionResult>(kName, ctx, out, [&](auto& record) {
    // Copied inside the callback because copy_list can throw, and an exception must not leave a C
    // function. The vector lives until the selection has returned.
    const std::vector<double> list = qmx::capi::copy_list(thresholds, n_thresholds);
    return qmx::core::select_by_st(*ctx, *config, *X, *Y, *plan, list, min_selected, record);
  });
}

// Has the same structure as the ST entry, with a list of alpha levels in place of the thresholds.
extern "C" QMX_API qmx_status_t qmx_feature_selection_t2_select(qmx_context_s* ctx, const qmx_config_s* config,
                                                                const qmx_matrix_view_t* X, const qmx_matrix_view_t* Y,
                                                                const qmx_validation_plan_s* plan,
                                                                const double* alpha_thresholds, int64_t n_alphas,
                                                                int32_t min_selected, qmx_method_result_s** out) {
  static constexpr const char* kName = "qmx_feature_selection_t2_select";
  if (const qmx_status_t s = qmx::capi::open_frame(ctx, kName, out, {config, X, Y, plan, alpha_thresholds});
      s != QMX_STATUS_OK) {
    return s;
  }
  // Only the count is tested here; the alpha values themselves are passed on unexamined.
  if (n_alphas < 1) return qmx::capi::refuse_value(ctx, "n_alphas must be >= 1");
  return qmx::capi::select_record<qmx::core::T2SelectionResult>(kName, ctx, out, [&](auto& record) {
    // As for ST, this must stay within the frame, where an oversized count ends as a status.
    const std::vector<double> list = qmx::capi::copy_list(alpha_thresholds, n_alphas);
    return qmx::core::select_by_t2(*ctx, *config, *X, *Y, *plan, list, min_selected, record);
  });
}

// Takes no validation plan, and so its record carries no error series. top_k goes to the algorithm
// unchecked.
extern "C" QMX_API qmx_status_t qmx_feature_selection_spa_select(qmx_context_s* ctx, const qmx_config_s* config,
                                                                 const qmx_matrix_view_t* X,
                                                                 const qmx_matrix_view_t* Y, int32_t top_k,
                                                                 qmx_method_result_s** out) {
  return select_into<qmx::core::SpaSelectionResult>(
      "qmx_feature_selection_spa_select", ctx, out, {config, X, Y},
      [&](auto& record) { return qmx::core::select_by_spa(*ctx, *config, *X, *Y, top_k, record); });
}

// Adds a VIP threshold to the SPA arguments; like SPA it needs only the configuration, X and Y.
extern "C" QMX_API qmx_status_t qmx_feature_selection_vip_spa_select(qmx_context_s* ctx, const qmx_config_s* config,
                                                                     const qmx_matrix_view_t* X,
                                                                     const qmx_matrix_view_t* Y, double vip_threshold,
                                                                     int32_t top_k, qmx_method_result_s** out) {
  return select_into<qmx::core::VipSpaSelectionResult>(
      "qmx_feature_selection_vip_spa_select", ctx, out, {config, X, Y}, [&](auto& record) {
        return qmx::core::select_by_vip_spa(*ctx, *config, *X, *Y, vip_threshold, top_k, record);
      });
}

// Takes no configuration: the number of components is an argument of its own, and X and Y are the
// only required pointers.
extern "C" QMX_API qmx_status_t qmx_feature_selection_wvc_select(qmx_context_s* ctx, const qmx_matrix_view_t* X,
                                                                 const qmx_matrix_view_t* Y, int32_t n_components,
                                                                 int32_t top_k, int32_t normalize,
                                                                 qmx_method_result_s** out) {
  return select_into<qmx::core::WvcSelectionResult>(
      "qmx_feature_selection_wvc_select", ctx, out, {X, Y}, [&](auto& record) {
        // A nonzero normalize of either sign, such as 2 or -1, counts as true.
        return qmx::core::select_by_wvc(*ctx, *X, *Y, n_components, top_k, normalize != 0, record);
      });
}

// Selects by cut-off, so score_threshold, threshold_factor and min_selected take the place of
// top_k. As in the other WVC entry, there is no configuration to check.
extern "C" QMX_API qmx_status_t qmx_feature_selection_wvc_threshold_select(
    qmx_context_s* ctx, const qmx_matrix_view_t* X, const qmx_matrix_view_t* Y, int32_t n_components,
    int32_t normalize, double score_threshold, double threshold_factor, int32_t min_selected,
    qmx_method_result_s** out) {
  return select_into<qmx::core::WvcThresholdSelectionResult>(
      "qmx_feature_selection_wvc_threshold_select", ctx, out, {X, Y}, [&](auto& record) {
        // The two doubles stand next to each other, and the compiler would accept them swapped, so
        // their order must be kept: score_threshold, then threshold_factor.
        return qmx::core::select_by_wvc_threshold(*ctx, *X, *Y, n_components, normalize != 0, score_threshold,
                                                  threshold_factor, min_selected, record);
      });
}
