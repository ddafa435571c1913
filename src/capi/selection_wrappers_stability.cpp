// The selections that judge features by the stability or significance of their
// coefficients, and those over contiguous intervals of columns: coefficient stability, UVE,
// EMCUVE, the randomization test, interval PLS, biPLS and siPLS.
#include <cstdint>
#include <utility>
#include <vector>

#include "capi/selection_wrappers.hpp"
#include "virazo/feature_selection.h"

namespace qmx::capi {

namespace {

// (first column, column count) pairs, one per interval, in interval order.
std::vector<int64_t> interval_table(const std::vector<core::ColumnInterval>& intervals) {
  // The pairs are laid flat, so interval k sits at positions 2k and 2k + 1. Two intervals of 10
  // columns starting at 0 and 10 give 0, 10, 10, 10. An empty list gives an empty table.
  std::vector<int64_t> table;
  // Two numbers per interval are known in advance, so the table is allocated once and the pushes
  // below do not make it grow.
  table.reserve(2 * intervals.size());
  for (const core::ColumnInterval& c : intervals) {
    // The start must go in before the length. A reader has only the position to tell the two
    // apart, and swapped values would still look like a valid table.
    table.push_back(c.start);
    table.push_back(c.length);
  }
  return table;
}

// "selected_feature_indices", and "selected_indices" as a copy of the entry just written.
void put_selected_features(MethodResult& r, std::vector<int64_t> features) {
  // The list is moved in first because the next line reads it back from the result; after the
  // move, features no longer holds it.
  put_int64(r, "selected_feature_indices", std::move(features));
  // The stored entry is passed without std::move, so it keeps its contents and both names hold the
  // same list. The shared name lets a caller read selected_indices whichever selector ran, while
  // the longer name sets it apart from selected_interval_indices.
  put_int64(r, "selected_indices", r.int64_vectors.at("selected_feature_indices"));
}

}  // namespace

// Features come first in the shape of these matrices, with targets second, unlike the
// iteration-by-feature matrices of the iterative selectors. For 100 features and 2 targets each
// matrix has 200 values, and stability_scores has 100.
void pack_selection(MethodResult& r, core::StabilitySelectionResult& s) {
  put_matrix(r, "mean_coefficients", std::move(s.mean_coefficients), s.n_features, s.n_targets);
  put_matrix(r, "std_coefficients", std::move(s.std_coefficients), s.n_features, s.n_targets);
  put_series(r, "stability_scores", std::move(s.stability_scores), s.n_features);
  put_int64(r, "selected_indices", std::move(s.selected_indices));
  put_scalars(r, {{"n_features", s.n_features},
                  {"n_targets", s.n_targets},
                  {"n_repeats", s.n_repeats},
                  {"top_k", s.top_k}});
}

// Real and noise scores have different lengths: the first follows n_features, the second
// n_noise_features. With 100 real and 40 noise columns the series hold 100 and 40 values.
void pack_selection(MethodResult& r, core::UveSelectionResult& s) {
  put_series(r, "real_stability_scores", std::move(s.real_stability_scores), s.n_features);
  put_series(r, "noise_stability_scores", std::move(s.noise_stability_scores), s.n_noise_features);
  put_int64(r, "selected_indices", std::move(s.selected_indices));
  // selected_count must be read from its own member. At this point selected_indices has been moved
  // out, so its size can no longer be relied on for the count.
  put_scalars(r, {{"n_features", s.n_features},
                  {"n_targets", s.n_targets},
                  {"n_repeats", s.n_repeats},
                  {"n_noise_features", s.n_noise_features},
                  {"selected_count", s.selected_count},
                  {"noise_threshold", s.noise_threshold},
                  {"noise_seed", s.noise_seed}});
}

// There is a noise threshold per ensemble, so noise_thresholds is a series of length n_ensembles
// where the UVE record has a single scalar. The scalar vote_threshold is a different value and
// must not be confused with that series.
void pack_selection(MethodResult& r, core::EmcuveSelectionResult& s) {
  put_series(r, "mean_real_stability_scores", std::move(s.mean_real_stability_scores), s.n_features);
  put_series(r, "vote_frequencies", std::move(s.vote_frequencies), s.n_features);
  put_series(r, "noise_thresholds", std::move(s.noise_thresholds), s.n_ensembles);
  put_int64(r, "selected_indices", std::move(s.selected_indices));
  put_scalars(r, {{"n_features", s.n_features},
                  {"n_targets", s.n_targets},
                  {"n_repeats", s.n_repeats},
                  {"n_noise_features", s.n_noise_features},
                  {"n_ensembles", s.n_ensembles},
                  {"selected_count", s.selected_count},
                  {"noise_seed", s.noise_seed},
                  {"vote_threshold", s.vote_threshold}});
}

// The three series run in parallel over the features, so entry j of each refers to the same
// feature. The counts go through put_count_series and the other two through put_series.
void pack_selection(MethodResult& r, core::RandomizationSelectionResult& s) {
  put_series(r, "observed_scores", std::move(s.observed_scores), s.n_features);
  put_series(r, "p_values", std::move(s.p_values), s.n_features);
  put_count_series(r, "exceedance_counts", std::move(s.exceedance_counts), s.n_features);
  put_int64(r, "selected_indices", std::move(s.selected_indices));
  put_scalars(r, {{"n_features", s.n_features},
                  {"n_targets", s.n_targets},
                  {"n_permutations", s.n_permutations},
                  {"selected_count", s.selected_count},
                  {"randomization_seed", s.randomization_seed},
                  {"alpha", s.alpha}});
}

void pack_selection(MethodResult& r, core::IntervalSelectionResult& s) {
  // The record has no window count of its own: the RMSE series sets L.
  const auto L = static_cast<int64_t>(s.rmse.size());
  const int32_t best = s.best_interval_index;
  // The index is tested against both ends before it is used, as the record may hold no usable best
  // window. With L = 5, index 4 reads the last RMSE, while -1 and 5 give 0.0. The read must happen
  // before rmse is moved out below. A caller has to look at best_interval_index to tell the
  // fallback from a real zero.
  const double best_rmse = best >= 0 && best < L ? s.rmse[static_cast<size_t>(best)] : 0.0;
  std::vector<int64_t> selected;
  // The record names the best window only by its start and length, so the column list is built
  // here. A length below 1 or a negative start leaves the list empty, and the size cast below then
  // never sees a negative number.
  if (s.best_length >= 1 && s.best_start >= 0) {
    selected.resize(static_cast<size_t>(s.best_length));
    // Writes consecutive column numbers: a start of 20 and a length of 10 give 20 to 29, with the
    // end not included beyond 29. The resize above is what makes writing by index valid.
    for (int64_t k = 0; k < s.best_length; ++k) selected[k] = s.best_start + k;
  }
  put_int64(r, "selected_indices", std::move(selected));
  put_int64(r, "intervals", std::move(s.intervals));
  // L was taken before this move and stays valid for the matrix and the scalars below, where
  // asking rmse for its size would no longer be dependable.
  put_series(r, "rmse", std::move(s.rmse), L);
  // The width is fixed at 9, so the core must supply 9 values per window, or 45 for 5 windows. A
  // change in the number of metrics there has to be matched here.
  put_matrix(r, "metrics_matrix", std::move(s.metrics_matrix), L, 9);
  put_scalars(r, {{"n_intervals", L},
                  {"interval_width", s.interval_width},
                  {"step", s.step},
                  {"best_interval_index", s.best_interval_index},
                  {"best_start", s.best_start},
                  {"best_length", s.best_length},
                  {"best_rmse", best_rmse}});
}

// Three kinds of index leave this record: removed intervals, selected intervals and selected
// features. Interval indices refer to pairs in the intervals table, so they must not be used as
// column numbers.
void pack_selection(MethodResult& r, core::BiplsSelectionResult& s) {
  // One value per step of the path, whose RMSE series sets L.
  const auto L = static_cast<int64_t>(s.rmse_path.size());
  put_int64(r, "intervals", interval_table(s.intervals));
  put_int64(r, "removed_intervals", std::move(s.removed_intervals));
  // active_counts shares the length measured from rmse_path, so the selector must add to both at
  // each step. removed_intervals carries its own length and is not tied to L.
  put_count_series(r, "active_counts", std::move(s.active_counts), L);
  put_series(r, "rmse_path", std::move(s.rmse_path), L);
  put_int64(r, "selected_interval_indices", std::move(s.selected_interval_indices));
  put_selected_features(r, std::move(s.selected_feature_indices));
  put_scalars(r, {{"n_intervals", s.n_intervals},
                  {"interval_width", s.interval_width},
                  {"min_intervals", s.min_intervals},
                  {"best_step", s.best_step}});
}

void pack_selection(MethodResult& r, core::SiplsSelectionResult& s) {
  put_int64(r, "intervals", interval_table(s.intervals));
  put_int64(r, "candidate_interval_indices", std::move(s.candidate_interval_indices));
  // The size is taken in a statement of its own. Argument evaluation order is not fixed in C++, so
  // asking for the size in the same call that moves the vector could find it already emptied.
  const auto L = static_cast<int64_t>(s.rmse_by_combination.size());
  put_series(r, "rmse_by_combination", std::move(s.rmse_by_combination), L);
  put_int64(r, "selected_interval_indices", std::move(s.selected_interval_indices));
  put_selected_features(r, std::move(s.selected_feature_indices));
  // n_combinations is the record's own figure, while the RMSE series is sized from its data. The
  // two are not compared here.
  put_scalars(r, {{"n_intervals", s.n_intervals},
                  {"interval_width", s.interval_width},
                  {"combination_size", s.combination_size},
                  {"n_combinations", s.n_combinations},
                  {"best_combination_index", s.best_combination_index}});
}

}  // namespace qmx::capi

using qmx::capi::select_into;

// top_k is forwarded unchecked at this level. The n_repeats reported in the result is not an
// argument, so a caller learns it only from the result.
extern "C" QMX_API qmx_status_t qmx_feature_selection_stability_select(qmx_context_s* ctx, const qmx_config_s* config,
                                                                       const qmx_matrix_view_t* X,
                                                                       const qmx_matrix_view_t* Y,
                                                                       const qmx_validation_plan_s* plan,
                                                                       int32_t top_k, qmx_method_result_s** out) {
  return select_into<qmx::core::StabilitySelectionResult>(
      "qmx_feature_selection_stability_select", ctx, out, {config, X, Y, plan}, [&](auto& record) {
        return qmx::core::select_by_coefficient_stability(*ctx, *config, *X, *Y, *plan, top_k, record);
      });
}

// The caller asks for noise_features, but the result reports n_noise_features from the record. The
// noise series must be read with the reported figure.
extern "C" QMX_API qmx_status_t qmx_feature_selection_uve_select(qmx_context_s* ctx, const qmx_config_s* config,
                                                                 const qmx_matrix_view_t* X,
                                                                 const qmx_matrix_view_t* Y,
                                                                 const qmx_validation_plan_s* plan,
                                                                 int32_t noise_features, uint64_t noise_seed,
                                                                 qmx_method_result_s** out) {
  return select_into<qmx::core::UveSelectionResult>(
      "qmx_feature_selection_uve_select", ctx, out, {config, X, Y, plan}, [&](auto& record) {
        return qmx::core::select_by_uve(*ctx, *config, *X, *Y, *plan, noise_features, noise_seed, record);
      });
}

// The integer arguments have mixed widths and convert silently, so an exchange of noise_seed and
// n_ensembles would compile. Keep the order the same as in the core call.
extern "C" QMX_API qmx_status_t qmx_feature_selection_emcuve_select(qmx_context_s* ctx, const qmx_config_s* config,
                                                                    const qmx_matrix_view_t* X,
                                                                    const qmx_matrix_view_t* Y,
                                                                    const qmx_validation_plan_s* plan,
                                                                    int32_t noise_features, uint64_t noise_seed,
                                                                    int32_t n_ensembles, double vote_threshold,
                                                                    qmx_method_result_s** out) {
  return select_into<qmx::core::EmcuveSelectionResult>(
      "qmx_feature_selection_emcuve_select", ctx, out, {config, X, Y, plan}, [&](auto& record) {
        return qmx::core::select_by_emcuve(*ctx, *config, *X, *Y, *plan, noise_features, noise_seed, n_ensembles,
                                           vote_threshold, record);
      });
}

// The one selector here that takes no validation plan, so the pointer list below has three entries
// and the core call gets no plan either.
extern "C" QMX_API qmx_status_t qmx_feature_selection_randomization_select(
    qmx_context_s* ctx, const qmx_config_s* config, const qmx_matrix_view_t* X, const qmx_matrix_view_t* Y,
    int32_t n_permutations, uint64_t randomization_seed, double alpha, qmx_method_result_s** out) {
  return select_into<qmx::core::RandomizationSelectionResult>(
      "qmx_feature_selection_randomization_select", ctx, out, {config, X, Y}, [&](auto& record) {
        return qmx::core::select_by_randomization_test(*ctx, *config, *X, *Y, n_permutations, randomization_seed,
                                                       alpha, record);
      });
}

// interval_width and step share a type and must keep their order. Both are reported in the result,
// but the number of windows is measured from the RMSE series when packing.
extern "C" QMX_API qmx_status_t qmx_feature_selection_interval_select(qmx_context_s* ctx, const qmx_config_s* config,
                                                                      const qmx_matrix_view_t* X,
                                                                      const qmx_matrix_view_t* Y,
                                                                      const qmx_validation_plan_s* plan,
                                                                      int32_t interval_width, int32_t step,
                                                                      qmx_method_result_s** out) {
  return select_into<qmx::core::IntervalSelectionResult>(
      "qmx_feature_selection_interval_select", ctx, out, {config, X, Y, plan}, [&](auto& record) {
        return qmx::core::cross_validate_intervals(*ctx, *config, *X, *Y, *plan, interval_width, step, record);
      });
}

// Differs from the plain interval function in its second number: min_intervals here, a step there.
// Both are int32_t, so a call meant for the other function would compile.
extern "C" QMX_API qmx_status_t qmx_feature_selection_bipls_select(qmx_context_s* ctx, const qmx_config_s* config,
                                                                   const qmx_matrix_view_t* X,
                                                                   const qmx_matrix_view_t* Y,
                                                                   const qmx_validation_plan_s* plan,
                                                                   int32_t interval_width, int32_t min_intervals,
                                                                   qmx_method_result_s** out) {
  return select_into<qmx::core::BiplsSelectionResult>(
      "qmx_feature_selection_bipls_select", ctx, out, {config, X, Y, plan}, [&](auto& record) {
        return qmx::core::select_by_bipls(*ctx, *config, *X, *Y, *plan, interval_width, min_intervals, record);
      });
}

// The last number is combination_size, which is reported again next to n_combinations. Neither it
// nor interval_width is range-checked before the core receives it.
extern "C" QMX_API qmx_status_t qmx_feature_selection_sipls_select(qmx_context_s* ctx, const qmx_config_s* config,
                                                                   const qmx_matrix_view_t* X,
                                                                   const qmx_matrix_view_t* Y,
                                                                   const qmx_validation_plan_s* plan,
                                                                   int32_t interval_width, int32_t combination_size,
                                                                   qmx_method_result_s** out) {
  return select_into<qmx::core::SiplsSelectionResult>(
      "qmx_feature_selection_sipls_select", ctx, out, {config, X, Y, plan}, [&](auto& record) {
        return qmx::core::select_by_sipls(*ctx, *config, *X, *Y, *plan, interval_width, combination_size, record);
      });
}
