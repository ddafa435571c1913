// The cross-validated sweeps as method-result runs: the moment sweep over Ridge penalties
// and PLS component counts with its PLS-only shortcut, and the three ZAD chain searches.
// The record is the searches' own; every argument reaches them untouched, and their
// vectors move into the container without a copy.
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include "capi/method_result_frame.hpp"
#include "capi/sweep_packing.hpp"
#include "sweep/moment_sweep.hpp"
#include "virazo/model_selection.h"
#include "zad/zad_sweep.hpp"

using qmx::capi::fit_record;
using qmx::capi::open_frame;
using qmx::core::SweepResult;
using qmx::core::ZadSweepResult;

namespace qmx::capi {

namespace {

// Values per row of the moment sweep's candidate table.
constexpr int64_t kSweepCandidateColumns = 4;

// A record vector under its table shape, or as a 0 x 0 entry when the run left it empty
// (no final fit): the entry always exists.
void put_result_matrix(MethodResult& r, const char* name, std::vector<double> values, int64_t rows, int64_t cols) {
  // Zeroing both dimensions keeps the shape in agreement with the data: with 20 features and 1
  // target, an empty coefficient vector becomes 0 x 0 rather than a 20 x 1 entry with no values
  // behind it. A reader can therefore tell a run without a final model by the shape alone.
  if (values.empty()) rows = cols = 0;
  put_matrix(r, name, std::move(values), rows, cols);
}

// The final model's vectors, under the names both sweep records share.
template <class Record>
void put_final_model(MethodResult& r, Record& s) {
  // The dimensions are copied once for every shape below. They are plain integers, so moving the
  // record's vectors does not disturb them, and the packers read them again later as scalars.
  const int64_t n = s.n_samples, p = s.n_features, q = s.n_targets;
  put_result_matrix(r, "oof_predictions", std::move(s.oof_predictions), n, q);
  put_result_matrix(r, "predictions", std::move(s.predictions), n, q);
  put_result_matrix(r, "coefficients", std::move(s.coefficients), p, q);
  // Only the ZAD record has its input coefficients packed. The test has to be if constexpr: for
  // SweepResult the branch is discarded at instantiation, so that type does not need the member
  // for this template to compile.
  if constexpr (std::is_same_v<Record, ZadSweepResult>) {
    put_result_matrix(r, "input_coefficients", std::move(s.input_coefficients), p, q);
  }
  // From here on the entries are row vectors, with one value per target or one per feature. With
  // 200 features and 2 targets, intercept and y_mean are 1 x 2 while x_mean and x_scale are 1 x
  // 200.
  put_result_matrix(r, "intercept", std::move(s.intercept), 1, q);
  put_result_matrix(r, "x_mean", std::move(s.x_mean), 1, p);
  put_result_matrix(r, "x_scale", std::move(s.x_scale), 1, p);
  put_result_matrix(r, "y_mean", std::move(s.y_mean), 1, q);
}

}  // namespace

// Called by fit_record once the sweep has succeeded. It empties the record's vectors, so the
// record cannot be packed twice. The candidate table goes through put_matrix directly, because its
// row count is n_candidates whether or not a final model was fitted.
void pack_sweep_result(MethodResult& r, SweepResult& s) {
  put_matrix(r, "candidate_scores", std::move(s.candidate_scores), s.n_candidates, kSweepCandidateColumns);
  put_final_model(r, s);
  put_int32(r, "fold_ids", std::move(s.fold_ids));
  put_scalars(r, {{"selected_candidate_id", s.selected_candidate_id},
                  {"selected_head_id", s.selected_head_id},
                  {"selected_param", s.selected_param},
                  {"selected_cv_rmse", s.selected_cv_rmse},
                  {"n_candidates", s.n_candidates},
                  {"score_only", s.score_only}});
  // Each table entry pairs a name with a pointer to a member of the record, and s.*c.field reads
  // that member. A counter added to the table is thus packed without a change here, but the total
  // stated in the header moves with it: 6 scalars before this loop and 4 after it leave 31 of the
  // 41 to the table.
  for (const auto& c : qmx::core::kSweepCounters) put_scalar(r, c.name, static_cast<double>(s.*c.field));
  put_scalars(r, {{"cv", s.cv}, {"n_samples", s.n_samples}, {"n_features", s.n_features}, {"n_targets", s.n_targets}});
}

void pack_zad_sweep_result(MethodResult& r, ZadSweepResult& s) {
  put_matrix(r, "candidate_scores", std::move(s.candidate_scores), s.n_candidates,
             static_cast<int64_t>(qmx::core::kZadCandidateColumns));
  // The length has to be read before the vector is moved. Written inside the call below, it could
  // be evaluated after the move, since the order of argument evaluation is unspecified, and the
  // shape would then be wrong.
  const auto n_params = static_cast<int64_t>(s.chain_params.size());
  // A single row as long as the parameter list; chains without parameters give 1 x 0, not 0 x 0.
  put_matrix(r, "chain_params", std::move(s.chain_params), 1, n_params);
  put_final_model(r, s);
  put_int32(r, "fold_ids", std::move(s.fold_ids));
  put_int32(r, "candidate_routes", std::move(s.candidate_routes));
  // Together with "chain_params" above, this and the next two vectors describe the chains in the
  // same four arrays that the chain sweep and the fixed fit take as arguments.
  put_int32(r, "chain_offsets", std::move(s.chain_offsets));
  put_int32(r, "op_kinds", std::move(s.op_kinds));
  put_int32(r, "param_offsets", std::move(s.param_offsets));
  put_scalars(r, {{"selected_candidate_id", s.selected_candidate_id},
                  {"selected_chain_id", s.selected_chain_id},
                  {"selected_sweep_candidate_id", s.selected_sweep_candidate_id},
                  {"selected_head_id", s.selected_head_id},
                  {"selected_param", s.selected_param},
                  {"selected_cv_rmse", s.selected_cv_rmse},
                  {"n_candidates", s.n_candidates}});
  // Same scheme as in the moment sweep, with the ZAD record's own table: 7 scalars before it and 8
  // after it leave 39 of the header's 54 to the counters.
  for (const auto& c : qmx::core::kZadSweepCounters) put_scalar(r, c.name, static_cast<double>(s.*c.field));
  put_scalars(r, {{"zad_pls_score_mode", s.zad_pls_score_mode},
                  {"score_only", s.score_only},
                  {"n_chains", s.n_chains},
                  {"profile", s.profile},
                  {"cv", s.cv},
                  {"n_samples", s.n_samples},
                  {"n_features", s.n_features},
                  {"n_targets", s.n_targets}});
}

}  // namespace qmx::capi

namespace {

// The sweeps leave a standard exception's own text: it names what failed inside them.
constexpr qmx::core::Policy kSweepPolicy = qmx::core::Policy::kNamedWithText;

// A ZAD search after its opening checks: `search(record)` and, on success, the record packed.
template <class Search>
qmx_status_t run_zad_search(qmx_context_s* ctx, const char* name, qmx_method_result_s** out,
                            Search&& search) noexcept {
  // This wrapper is noexcept, so an exception leaving it would end the process; failures inside
  // the search have to become a status within fit_record. The packer is passed as a plain function
  // because it needs nothing from the call, unlike the fits that echo their arguments through a
  // capturing lambda.
  return fit_record<ZadSweepResult>(ctx, name, out, kSweepPolicy, std::forward<Search>(search),
                                    qmx::capi::pack_zad_sweep_result);
}

}  // namespace

extern "C" QMX_API qmx_status_t qmx_model_selection_sweep_run(qmx_context_s* ctx, const qmx_config_s* config,
                                                              const qmx_matrix_view_t* X, const qmx_matrix_view_t* Y,
                                                              int32_t cv, const int32_t* fold_ids, int64_t n_fold_ids,
                                                              const double* ridge_lambdas, int64_t n_ridge_lambdas,
                                                              const int32_t* pls_components, int64_t n_pls_components,
                                                              int32_t heads_mask, qmx_method_result_s** out) {
  constexpr const char* kName = "qmx_model_selection_sweep_run";
  // Only config, X and Y are listed, as these are dereferenced below. The fold ids and both grids
  // are left out because they may be null: the PLS cross-validation in this file calls this run
  // with a null ridge grid of length 0.
  if (const qmx_status_t s = open_frame(ctx, kName, out, {config, X, Y}); s != QMX_STATUS_OK) return s;
  return fit_record<SweepResult>(
      ctx, kName, out, kSweepPolicy,
      [&](SweepResult& record) {
        return qmx::core::run_moment_sweep(ctx, *config, *X, *Y, cv, fold_ids, n_fold_ids, ridge_lambdas,
                                           n_ridge_lambdas, pls_components, n_pls_components, heads_mask, record);
      },
      qmx::capi::pack_sweep_result);
}

// Checks lengths and the grid, then hands over to the moment sweep with the ridge grid empty and
// the head mask set to PLS alone. The result is therefore an ordinary sweep container. Note the
// differing argument order: here fold_ids comes before cv, in the delegated run after it.
extern "C" QMX_API qmx_status_t qmx_pls_cross_validate(qmx_context_s* ctx, const qmx_config_s* config,
                                                       const qmx_matrix_view_t* X, const qmx_matrix_view_t* Y,
                                                       const int32_t* fold_ids, int64_t n_fold_ids, int32_t cv,
                                                       const int32_t* component_grid, int64_t n_component_grid,
                                                       qmx_method_result_s** out) {
  constexpr const char* kName = "qmx_pls_cross_validate";
  // Unlike the other runs, a missing out-pointer is explained when there is a context.
  if (out == nullptr && ctx != nullptr) ctx->set_errorf("null out_result in %s", kName);
  if (const qmx_status_t s = open_frame(ctx, kName, out, {config, X, Y}); s != QMX_STATUS_OK) return s;
  // Tested first so that the checks below only meet zero or positive lengths. Otherwise a null
  // fold_ids with a length of -1 would be reported as inconsistent rather than negative.
  if (n_fold_ids < 0 || n_component_grid < 0) {
    return qmx::capi::refuse_value(ctx, "negative length/count in qmx_pls_cross_validate");
  }
  // Pointer and length must agree. Null with 0 passes as "no explicit folds", and an array with
  // length 10 passes; null with 10, or an array with length 0, is refused.
  if ((fold_ids == nullptr) != (n_fold_ids == 0)) {
    return qmx::capi::refuse_value(ctx, "inconsistent fold_ids length in qmx_pls_cross_validate");
  }
  // The component grid is the only grid this run passes on, so it cannot be left out the way the
  // ridge grid can. A null pointer is refused whatever length comes with it.
  if (component_grid == nullptr || n_component_grid == 0) {
    return qmx::capi::refuse_value(ctx, "empty component_grid in qmx_pls_cross_validate");
  }
  // Through the exported run, so its rules and messages hold unchanged.
  return qmx_model_selection_sweep_run(ctx, config, X, Y, cv, fold_ids, n_fold_ids, nullptr, 0, component_grid,
                                       n_component_grid, qmx::core::kSweepPlsHead, out);
}

extern "C" QMX_API qmx_status_t qmx_model_selection_zad_sweep_run(qmx_context_s* ctx, const qmx_config_s* config,
                                                                  const qmx_matrix_view_t* X,
                                                                  const qmx_matrix_view_t* Y, int32_t profile,
                                                                  int32_t cv, const int32_t* fold_ids,
                                                                  int64_t n_fold_ids, const double* ridge_lambdas,
                                                                  int64_t n_ridge_lambdas,
                                                                  const int32_t* pls_components,
                                                                  int64_t n_pls_components, int32_t heads_mask,
                                                                  qmx_method_result_s** out) {
  constexpr const char* kName = "qmx_model_selection_zad_sweep_run";
  // Done here and not in run_zad_search because the required pointers are this function's own; the
  // wrapper relies on the frame having been opened already.
  if (const qmx_status_t s = open_frame(ctx, kName, out, {config, X, Y}); s != QMX_STATUS_OK) return s;
  return run_zad_search(ctx, kName, out, [&](ZadSweepResult& record) {
    return qmx::core::run_zad_sweep(ctx, *config, *X, *Y, profile, cv, fold_ids, n_fold_ids, ridge_lambdas,
                                    n_ridge_lambdas, pls_components, n_pls_components, heads_mask, record);
  });
}

extern "C" QMX_API qmx_status_t qmx_model_selection_zad_chain_sweep_run(
    qmx_context_s* ctx, const qmx_config_s* config, const qmx_matrix_view_t* X, const qmx_matrix_view_t* Y, int32_t cv,
    const int32_t* fold_ids, int64_t n_fold_ids, const int32_t* chain_offsets, int64_t n_chain_offsets,
    const int32_t* op_kinds, int64_t n_ops, const int32_t* param_offsets, int64_t n_param_offsets,
    const double* chain_params, int64_t n_chain_params, const double* ridge_lambdas, int64_t n_ridge_lambdas,
    const int32_t* pls_components, int64_t n_pls_components, int32_t heads_mask, qmx_method_result_s** out) {
  constexpr const char* kName = "qmx_model_selection_zad_chain_sweep_run";
  if (const qmx_status_t s = open_frame(ctx, kName, out, {config, X, Y}); s != QMX_STATUS_OK) return s;
  return run_zad_search(ctx, kName, out, [&](ZadSweepResult& record) {
    // Each array travels with its own length, n_ops being that of op_kinds. Several neighbours
    // share the types const int32_t* and int64_t, so a swapped pair would compile silently; keep
    // the order in step with the core signature.
    return qmx::core::run_zad_chain_sweep(ctx, *config, *X, *Y, cv, fold_ids, n_fold_ids, chain_offsets,
                                          n_chain_offsets, op_kinds, n_ops, param_offsets, n_param_offsets,
                                          chain_params, n_chain_params, ridge_lambdas, n_ridge_lambdas,
                                          pls_components, n_pls_components, heads_mask, record);
  });
}

// Takes one head and one parameter in place of cv, folds, grids and a head mask. It still fills a
// ZadSweepResult and uses the same packer, so the container has the same entry names as a search
// and readers need no special case.
extern "C" QMX_API qmx_status_t qmx_model_selection_zad_chain_fixed_fit_run(
    qmx_context_s* ctx, const qmx_config_s* config, const qmx_matrix_view_t* X, const qmx_matrix_view_t* Y,
    const int32_t* chain_offsets, int64_t n_chain_offsets, const int32_t* op_kinds, int64_t n_ops,
    const int32_t* param_offsets, int64_t n_param_offsets, const double* chain_params, int64_t n_chain_params,
    int32_t head_id, double param, qmx_method_result_s** out) {
  constexpr const char* kName = "qmx_model_selection_zad_chain_fixed_fit_run";
  if (const qmx_status_t s = open_frame(ctx, kName, out, {config, X, Y}); s != QMX_STATUS_OK) return s;
  return run_zad_search(ctx, kName, out, [&](ZadSweepResult& record) {
    return qmx::core::run_zad_chain_fixed_fit(ctx, *config, *X, *Y, chain_offsets, n_chain_offsets, op_kinds, n_ops,
                                              param_offsets, n_param_offsets, chain_params, n_chain_params, head_id,
                                              param, record);
  });
}
