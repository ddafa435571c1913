// The ranking of a fitted model's features, and the selections that search subsets
// iteratively or by sampling: CARS, SCARS, random frog, GA, PSO, VISSA, IRIV, IRF, IPW.
#include <utility>
#include <vector>

#include "capi/selection_wrappers.hpp"
#include "virazo/feature_selection.h"

namespace qmx::capi {

// Carries the results of the core feature selectors across the C interface. An exported function
// names a record type, lists the pointers its lambda will dereference, and lets the lambda run the
// core selector on a record of that type. The pack_selection overload for the type moves the
// record's arrays into named entries of a MethodResult and copies its scalars, taking lengths and
// shapes from counts in the record, or from the array itself for the per-round series. Packing
// strips the record of its arrays, so a record can be packed only once.
void pack_selection(MethodResult& r, core::VariableSelectionResult& s, int32_t method) {
  put_series(r, "scores", std::move(s.scores), s.n_features);
  put_int64(r, "selected_indices", std::move(s.selected_indices));
  // The scalars can be read after the moves above because moving a vector out leaves the record's
  // plain members alone. The method code is not in the record, so the caller passes it in and it
  // is reported next to n_features and top_k.
  put_scalars(r, {{"n_features", s.n_features}, {"top_k", s.top_k}, {"method", method}});
}

// Overload resolution on the record type picks this function, so a new selector needs its own
// record type and its own overload. The record comes in as a non-const reference because its
// vectors are moved out, not copied.
void pack_selection(MethodResult& r, core::CarsSelectionResult& s) {
  // The shape is n_iterations by n_features, so 50 iterations over 200 features need a
  // coefficient_scores vector of 10000 values. The two counts must describe the vector exactly as
  // the selector filled it.
  put_matrix(r, "coefficient_scores", std::move(s.coefficient_scores), s.n_iterations, s.n_features);
  put_series(r, "rmse_by_iteration", std::move(s.rmse_by_iteration), s.n_iterations);
  put_count_series(r, "retained_counts", std::move(s.retained_counts), s.n_iterations);
  // No length is passed for an index list: the vector brings its own, since the number of chosen
  // features is not one of the counts in this record.
  put_int64(r, "selected_indices", std::move(s.selected_indices));
  // These values come from the record and not from the arguments of the exported function, so the
  // caller sees what the selector stored there. The entry names are the keys a caller looks up,
  // and renaming one breaks that lookup even though this code still compiles.
  put_scalars(r, {{"n_features", s.n_features},
                  {"n_targets", s.n_targets},
                  {"n_components", s.n_components},
                  {"n_iterations", s.n_iterations},
                  {"min_features", s.min_features},
                  {"best_iteration", s.best_iteration},
                  {"best_rmse", s.best_rmse}});
}

// Packs the same entries as the CARS overload and adds the stability scores, the two sampling
// figures and the seed. A change to an entry the two share has to be made in both places, as no
// code is shared between them.
void pack_selection(MethodResult& r, core::ScarsSelectionResult& s) {
  put_matrix(r, "coefficient_scores", std::move(s.coefficient_scores), s.n_iterations, s.n_features);
  // This series has one value per feature, while the two after it have one per iteration. With 200
  // features and 50 iterations the lengths are 200, 50 and 50, so the counts must not be swapped.
  put_series(r, "stability_scores", std::move(s.stability_scores), s.n_features);
  put_series(r, "rmse_by_iteration", std::move(s.rmse_by_iteration), s.n_iterations);
  put_count_series(r, "retained_counts", std::move(s.retained_counts), s.n_iterations);
  put_int64(r, "selected_indices", std::move(s.selected_indices));
  // Of the two sampling values only sample_fraction is an argument of the exported function;
  // sample_count is taken from what the selector left in the record.
  put_scalars(r, {{"n_features", s.n_features},
                  {"n_targets", s.n_targets},
                  {"n_components", s.n_components},
                  {"n_iterations", s.n_iterations},
                  {"min_features", s.min_features},
                  {"sample_count", s.sample_count},
                  {"sample_fraction", s.sample_fraction},
                  {"best_iteration", s.best_iteration},
                  {"seed", s.seed},
                  {"best_rmse", s.best_rmse}});
}

// Two index lists leave this record, selected_indices and best_indices. They are separate vectors
// that may differ in length, so neither can stand in for the other, and top_k is reported as its
// own scalar without being compared with either.
void pack_selection(MethodResult& r, core::RandomFrogSelectionResult& s) {
  put_series(r, "global_scores", std::move(s.global_scores), s.n_features);
  put_series(r, "inclusion_frequencies", std::move(s.inclusion_frequencies), s.n_features);
  put_series(r, "rmse_by_iteration", std::move(s.rmse_by_iteration), s.n_iterations);
  // Entry i of subset_sizes belongs to the same iteration as entry i of rmse_by_iteration, which
  // is why both are given n_iterations as their length.
  put_count_series(r, "subset_sizes", std::move(s.subset_sizes), s.n_iterations);
  put_int64(r, "selected_indices", std::move(s.selected_indices));
  put_int64(r, "best_indices", std::move(s.best_indices));
  put_scalars(r, {{"n_features", s.n_features},
                  {"n_targets", s.n_targets},
                  {"n_components", s.n_components},
                  {"n_iterations", s.n_iterations},
                  {"initial_size", s.initial_size},
                  {"min_size", s.min_size},
                  {"max_size", s.max_size},
                  {"top_k", s.top_k},
                  {"seed", s.seed},
                  {"best_rmse", s.best_rmse}});
}

// The time axis here is the generation: three series take n_generations as their length and the
// two score series take n_features. With 30 generations and 120 features that means three series
// of 30 values and two of 120.
void pack_selection(MethodResult& r, core::GaSelectionResult& s) {
  put_series(r, "global_scores", std::move(s.global_scores), s.n_features);
  put_series(r, "inclusion_frequencies", std::move(s.inclusion_frequencies), s.n_features);
  put_series(r, "best_rmse_by_generation", std::move(s.best_rmse_by_generation), s.n_generations);
  put_series(r, "mean_rmse_by_generation", std::move(s.mean_rmse_by_generation), s.n_generations);
  put_count_series(r, "best_subset_sizes", std::move(s.best_subset_sizes), s.n_generations);
  put_int64(r, "selected_indices", std::move(s.selected_indices));
  // population_size shapes none of the arrays above, as the record reports a best and a mean per
  // generation and not one value per member. It is passed on only as a setting of the run.
  put_scalars(r, {{"n_features", s.n_features},
                  {"n_targets", s.n_targets},
                  {"n_components", s.n_components},
                  {"n_generations", s.n_generations},
                  {"population_size", s.population_size},
                  {"min_features", s.min_features},
                  {"max_features", s.max_features},
                  {"mutation_rate", s.mutation_rate},
                  {"seed", s.seed},
                  {"best_rmse", s.best_rmse}});
}

// Unlike the random frog and GA records, this one has no global_scores entry. Code that reads
// several kinds of result has to use inclusion_frequencies as the per-feature series the three
// have in common.
void pack_selection(MethodResult& r, core::PsoSelectionResult& s) {
  put_series(r, "inclusion_frequencies", std::move(s.inclusion_frequencies), s.n_features);
  put_series(r, "best_rmse_by_iteration", std::move(s.best_rmse_by_iteration), s.n_iterations);
  put_series(r, "mean_rmse_by_iteration", std::move(s.mean_rmse_by_iteration), s.n_iterations);
  put_int64(r, "selected_indices", std::move(s.selected_indices));
  // n_swarm is reported as a setting and sizes no array; the two RMSE series are as long as
  // n_iterations. The short keys match the parameter names of the exported function, so a caller
  // can compare them with what it passed.
  put_scalars(r, {{"n_features", s.n_features},
                  {"n_targets", s.n_targets},
                  {"n_components", s.n_components},
                  {"n_swarm", s.n_swarm},
                  {"n_iterations", s.n_iterations},
                  {"w", s.w},
                  {"c1", s.c1},
                  {"c2", s.c2},
                  {"v_max", s.v_max},
                  {"seed", s.seed},
                  {"best_rmse", s.best_rmse}});
}

// final_probabilities and inclusion_frequencies are both as long as n_features but are distinct
// arrays, so they are kept under separate names and neither is derived from the other here.
void pack_selection(MethodResult& r, core::VissaSelectionResult& s) {
  put_series(r, "final_probabilities", std::move(s.final_probabilities), s.n_features);
  put_series(r, "inclusion_frequencies", std::move(s.inclusion_frequencies), s.n_features);
  put_series(r, "best_rmse_by_iteration", std::move(s.best_rmse_by_iteration), s.n_iterations);
  put_series(r, "mean_rmse_by_iteration", std::move(s.mean_rmse_by_iteration), s.n_iterations);
  // Despite its name this matrix is as wide as the feature count: its shape is n_iterations by
  // n_features, and 20 iterations over 100 features give 2000 values. Using a smaller top-k count
  // as the width would no longer match the data.
  put_matrix(r, "top_k_per_iteration", std::move(s.top_k_per_iteration), s.n_iterations, s.n_features);
  put_int64(r, "selected_indices", std::move(s.selected_indices));
  put_scalars(r, {{"n_features", s.n_features},
                  {"n_targets", s.n_targets},
                  {"n_components", s.n_components},
                  {"n_iterations", s.n_iterations},
                  {"n_submodels", s.n_submodels},
                  {"ratio_kept", s.ratio_kept},
                  {"threshold", s.threshold},
                  {"floor_probability", s.floor_probability},
                  {"seed", s.seed},
                  {"best_rmse", s.best_rmse}});
}

void pack_selection(MethodResult& r, core::IrivSelectionResult& s) {
  // The rounds actually run set these lengths, so each series is measured from itself.
  put_count_series(r, "remaining_per_round", std::move(s.remaining_per_round));
  // The length is left out here as well, so this series and the one above may differ in length
  // from each other and from n_rounds without any mismatch in the call. A reader should go by the
  // length of each series.
  put_count_series(r, "removed_per_round", std::move(s.removed_per_round));
  put_int64(r, "selected_indices", std::move(s.selected_indices));
  // The limit the caller gave as max_rounds is not among these entries; n_rounds is the record's
  // own figure. No RMSE is reported for this method, so a reader must not expect best_rmse as with
  // the other iterative selectors.
  put_scalars(r, {{"n_features", s.n_features},
                  {"n_targets", s.n_targets},
                  {"n_components", s.n_components},
                  {"n_rounds", s.n_rounds},
                  {"binary_matrix_rows", s.binary_matrix_rows},
                  {"seed", s.seed}});
}

// Works on intervals and on features at once, so the counts need care: n_intervals sizes the
// probability series, n_iterations sizes the two series after it, and n_features sizes nothing and
// is only reported.
void pack_selection(MethodResult& r, core::IrfSelectionResult& s) {
  // The length is n_intervals and not initial_intervals. Both are in the record and both are
  // reported below, but only the first describes this array.
  put_series(r, "probability", std::move(s.probability), s.n_intervals);
  put_series(r, "rmse_by_iteration", std::move(s.rmse_by_iteration), s.n_iterations);
  put_count_series(r, "subset_sizes", std::move(s.subset_sizes), s.n_iterations);
  // Both index lists carry their own lengths. top_k_intervals is kept apart from selected_indices,
  // so a caller must pick the list it means by name.
  put_int64(r, "top_k_intervals", std::move(s.top_k_intervals));
  put_int64(r, "selected_indices", std::move(s.selected_indices));
  put_scalars(r, {{"n_features", s.n_features},
                  {"n_targets", s.n_targets},
                  {"n_components", s.n_components},
                  {"n_iterations", s.n_iterations},
                  {"window_size", s.window_size},
                  {"initial_intervals", s.initial_intervals},
                  {"n_intervals", s.n_intervals},
                  {"top_k", s.top_k},
                  {"seed", s.seed},
                  {"best_rmse", s.best_rmse}});
}

// Keeps the whole path of the run: scores and weights as matrices with a row count of
// n_iterations, and the indices picked along the way in an integer and a floating-point form.
void pack_selection(MethodResult& r, core::IpwSelectionResult& s) {
  put_matrix(r, "score_path", std::move(s.score_path), s.n_iterations, s.n_features);
  put_matrix(r, "weight_path", std::move(s.weight_path), s.n_iterations, s.n_features);
  put_series(r, "rmse_by_iteration", std::move(s.rmse_by_iteration), s.n_iterations);
  // This has to come before the matrix below. The move leaves nothing dependable in the record, so
  // the stored entry is the only source for the double form, and at() throws std::out_of_range if
  // the name is absent. With 10 iterations and a top_k of 5 the entry must hold 50 indices to fit
  // the 10 by 5 matrix. Both uses of the name must stay identical.
  put_int64(r, "selected_by_iteration", std::move(s.selected_by_iteration));
  // The double form is read back from the entry just written.
  put_matrix(r, "selected_by_iteration_d", i64_to_double_vector(r.int64_vectors.at("selected_by_iteration")),
             s.n_iterations, s.top_k);
  put_int64(r, "ranking_indices", std::move(s.ranking_indices));
  put_int64(r, "selected_indices", std::move(s.selected_indices));
  put_scalars(r, {{"n_features", s.n_features},
                  {"n_targets", s.n_targets},
                  {"n_components", s.n_components},
                  {"n_iterations", s.n_iterations},
                  {"top_k", s.top_k},
                  {"best_iteration", s.best_iteration},
                  {"damping", s.damping},
                  {"weight_floor", s.weight_floor},
                  {"best_rmse", s.best_rmse}});
}

}  // namespace qmx::capi

using qmx::capi::select_into;

// Ranks the features of a model that is already fitted, so it takes a model where the other
// selectors take a configuration, Y and a validation plan. As the symbol has C linkage, the linker
// does not see parameter types, and callers built against an older parameter list would still link
// after a change.
extern "C" QMX_API qmx_status_t qmx_feature_selection_variable_select_rank(qmx_context_s* ctx,
                                                                           const qmx_model_s* model,
                                                                           const qmx_matrix_view_t* X, int32_t method,
                                                                           int32_t top_k, qmx_method_result_s** out) {
  static constexpr const char* kName = "qmx_feature_selection_variable_select_rank";
  // This step must stay first. The refusal below already uses ctx, and the lambda dereferences
  // model and X without testing them. A status other than OK goes straight back to the caller
  // before the method code is looked at.
  if (const qmx_status_t s = qmx::capi::open_frame(ctx, kName, out, {model, X}); s != QMX_STATUS_OK) return s;
  // The range check guards the cast below, which would accept an arbitrary integer. Codes 0, 1 and
  // 2 pass, while -1 and 3 are refused. A new method needs the bound and the message changed
  // together. top_k is not tested here and goes to the core as given.
  if (method < 0 || method > 2) return qmx::capi::refuse_value(ctx, "method must be 0 (VIP), 1 (CoefMag), or 2 (SR)");
  using Record = qmx::core::VariableSelectionResult;
  // Packing needs the method code as a third argument, so this function hands over its own packing
  // lambda where the others go through select_into. Both lambdas capture the arguments by
  // reference and so must not outlive this call.
  return qmx::capi::fit_record<Record>(
      ctx, kName, out,
      [&](Record& record) {
        return qmx::core::select_variables(*ctx, *model, *X, static_cast<qmx::core::VariableSelectionMethod>(method),
                                           top_k, record);
      },
      [&](qmx::capi::MethodResult& r, Record& record) { qmx::capi::pack_selection(r, record, method); });
}

// Takes no seed, and the packed record has none either, in contrast to the SCARS function. The
// iteration and feature limits are forwarded without a range check at this level.
extern "C" QMX_API qmx_status_t qmx_feature_selection_cars_select(qmx_context_s* ctx, const qmx_config_s* config,
                                                                  const qmx_matrix_view_t* X,
                                                                  const qmx_matrix_view_t* Y,
                                                                  const qmx_validation_plan_s* plan,
                                                                  int32_t n_iterations, int32_t min_features,
                                                                  qmx_method_result_s** out) {
  // The record type fixes both what the lambda fills and which pack_selection overload fits. The
  // braces list the pointers that the lambda dereferences without a test of its own, so a new
  // pointer parameter must be added there too. ctx and out are handed over separately.
  return select_into<qmx::core::CarsSelectionResult>(
      "qmx_feature_selection_cars_select", ctx, out, {config, X, Y, plan}, [&](auto& record) {
        return qmx::core::select_by_cars(*ctx, *config, *X, *Y, *plan, n_iterations, min_features, record);
      });
}

// sample_fraction and seed are next to each other as double and uint64_t, and C++ converts between
// these silently. Swapping them in a call would compile and turn a fraction such as 0.8 into the
// seed 0.
extern "C" QMX_API qmx_status_t qmx_feature_selection_scars_select(qmx_context_s* ctx, const qmx_config_s* config,
                                                                   const qmx_matrix_view_t* X,
                                                                   const qmx_matrix_view_t* Y,
                                                                   const qmx_validation_plan_s* plan,
                                                                   int32_t n_iterations, int32_t min_features,
                                                                   double sample_fraction, uint64_t seed,
                                                                   qmx_method_result_s** out) {
  return select_into<qmx::core::ScarsSelectionResult>(
      "qmx_feature_selection_scars_select", ctx, out, {config, X, Y, plan}, [&](auto& record) {
        return qmx::core::select_by_scars(*ctx, *config, *X, *Y, *plan, n_iterations, min_features, sample_fraction,
                                          seed, record);
      });
}

// Five int32_t arguments stand in a row, so the compiler cannot notice two that change places. The
// order is iterations, initial size, minimum, maximum, top_k, and the core call below repeats it.
// No check that the minimum is at most the maximum is made at this level.
extern "C" QMX_API qmx_status_t qmx_feature_selection_random_frog_select(
    qmx_context_s* ctx, const qmx_config_s* config, const qmx_matrix_view_t* X, const qmx_matrix_view_t* Y,
    const qmx_validation_plan_s* plan, int32_t n_iterations, int32_t initial_size, int32_t min_size, int32_t max_size,
    int32_t top_k, uint64_t seed, qmx_method_result_s** out) {
  return select_into<qmx::core::RandomFrogSelectionResult>(
      "qmx_feature_selection_random_frog_select", ctx, out, {config, X, Y, plan}, [&](auto& record) {
        return qmx::core::select_by_random_frog(*ctx, *config, *X, *Y, *plan, n_iterations, initial_size, min_size,
                                                max_size, top_k, seed, record);
      });
}

// n_generations comes before population_size, and min_features before max_features. All four have
// the same type, so the order in the core call has to be compared by eye after an edit.
extern "C" QMX_API qmx_status_t qmx_feature_selection_ga_select(qmx_context_s* ctx, const qmx_config_s* config,
                                                                const qmx_matrix_view_t* X, const qmx_matrix_view_t* Y,
                                                                const qmx_validation_plan_s* plan,
                                                                int32_t n_generations, int32_t population_size,
                                                                int32_t min_features, int32_t max_features,
                                                                double mutation_rate, uint64_t seed,
                                                                qmx_method_result_s** out) {
  return select_into<qmx::core::GaSelectionResult>(
      "qmx_feature_selection_ga_select", ctx, out, {config, X, Y, plan}, [&](auto& record) {
        return qmx::core::select_by_ga(*ctx, *config, *X, *Y, *plan, n_generations, population_size, min_features,
                                       max_features, mutation_rate, seed, record);
      });
}

// The swarm size precedes the iteration count here, whereas the VISSA function puts the iteration
// count first. Both are int32_t, so code copied between the two would compile with the values
// exchanged.
extern "C" QMX_API qmx_status_t qmx_feature_selection_pso_select(qmx_context_s* ctx, const qmx_config_s* config,
                                                                 const qmx_matrix_view_t* X,
                                                                 const qmx_matrix_view_t* Y,
                                                                 const qmx_validation_plan_s* plan, int32_t n_swarm,
                                                                 int32_t n_iterations, double w, double c1, double c2,
                                                                 double v_max, uint64_t seed,
                                                                 qmx_method_result_s** out) {
  return select_into<qmx::core::PsoSelectionResult>(
      "qmx_feature_selection_pso_select", ctx, out, {config, X, Y, plan}, [&](auto& record) {
        return qmx::core::select_by_pso(*ctx, *config, *X, *Y, *plan, n_swarm, n_iterations, w, c1, c2, v_max, seed,
                                        record);
      });
}

// Three double arguments in a row, ratio_kept, threshold and floor_probability, are
// interchangeable to the compiler. They go to the core in this same order and come back as scalars
// under these names.
extern "C" QMX_API qmx_status_t qmx_feature_selection_vissa_select(qmx_context_s* ctx, const qmx_config_s* config,
                                                                   const qmx_matrix_view_t* X,
                                                                   const qmx_matrix_view_t* Y,
                                                                   const qmx_validation_plan_s* plan,
                                                                   int32_t n_iterations, int32_t n_submodels,
                                                                   double ratio_kept, double threshold,
                                                                   double floor_probability, uint64_t seed,
                                                                   qmx_method_result_s** out) {
  return select_into<qmx::core::VissaSelectionResult>(
      "qmx_feature_selection_vissa_select", ctx, out, {config, X, Y, plan}, [&](auto& record) {
        return qmx::core::select_by_vissa(*ctx, *config, *X, *Y, *plan, n_iterations, n_submodels, ratio_kept,
                                          threshold, floor_probability, seed, record);
      });
}

// max_rounds is passed to the core but not reported in the result. A caller who needs to compare
// it with n_rounds has to keep the value it passed.
extern "C" QMX_API qmx_status_t qmx_feature_selection_iriv_select(qmx_context_s* ctx, const qmx_config_s* config,
                                                                  const qmx_matrix_view_t* X,
                                                                  const qmx_matrix_view_t* Y,
                                                                  const qmx_validation_plan_s* plan,
                                                                  int32_t max_rounds, uint64_t seed,
                                                                  qmx_method_result_s** out) {
  return select_into<qmx::core::IrivSelectionResult>(
      "qmx_feature_selection_iriv_select", ctx, out, {config, X, Y, plan}, [&](auto& record) {
        return qmx::core::select_by_iriv(*ctx, *config, *X, *Y, *plan, max_rounds, seed, record);
      });
}

// Feeds window_size and initial_intervals to the core, while the n_intervals that sizes the
// probability series comes back in the record. A caller should therefore read n_intervals from the
// result before interpreting that series.
extern "C" QMX_API qmx_status_t qmx_feature_selection_irf_select(qmx_context_s* ctx, const qmx_config_s* config,
                                                                 const qmx_matrix_view_t* X,
                                                                 const qmx_matrix_view_t* Y,
                                                                 const qmx_validation_plan_s* plan,
                                                                 int32_t n_iterations, int32_t window_size,
                                                                 int32_t initial_intervals, int32_t top_k,
                                                                 uint64_t seed, qmx_method_result_s** out) {
  return select_into<qmx::core::IrfSelectionResult>(
      "qmx_feature_selection_irf_select", ctx, out, {config, X, Y, plan}, [&](auto& record) {
        return qmx::core::select_by_irf(*ctx, *config, *X, *Y, *plan, n_iterations, window_size, initial_intervals,
                                        top_k, seed, record);
      });
}

// Like the CARS function this one takes no seed. top_k matters beyond the final choice, since the
// record's own top_k sets the width of the per-iteration index matrix when the result is packed.
extern "C" QMX_API qmx_status_t qmx_feature_selection_ipw_select(qmx_context_s* ctx, const qmx_config_s* config,
                                                                 const qmx_matrix_view_t* X,
                                                                 const qmx_matrix_view_t* Y,
                                                                 const qmx_validation_plan_s* plan,
                                                                 int32_t n_iterations, int32_t top_k, double damping,
                                                                 double weight_floor, qmx_method_result_s** out) {
  return select_into<qmx::core::IpwSelectionResult>(
      "qmx_feature_selection_ipw_select", ctx, out, {config, X, Y, plan}, [&](auto& record) {
        return qmx::core::select_by_ipw(*ctx, *config, *X, *Y, *plan, n_iterations, top_k, damping, weight_floor,
                                        record);
      });
}
