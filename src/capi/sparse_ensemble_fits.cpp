// Method-result fits regularised by a feature grouping (group and fused sparse PLS) and
// the PLS ensembles; each ends in one affine predictor.
#include <cstdint>
#include <utility>
#include <vector>

#include "capi/method_result_frame.hpp"
#include "models/extended/ensemble_pls.hpp"
#include "models/extended/extended_pls.hpp"
#include "virazo/estimators_fit.h"

using qmx::capi::fit_record;
using qmx::capi::MethodResult;
using qmx::capi::open_frame;
using qmx::capi::put_scalar;
using qmx::core::EnsemblePlsResult;
using qmx::core::GroupSparsePlsResult;

namespace {

// Shared by the group and the fused fit, which fill the same record type. The record is taken by
// non-const reference because its vectors are moved out, so a caller may still read its integer
// fields afterwards but must not use the coefficients or means again. The penalties are not added
// here: each fit has its own and puts them after this call.
void pack_group_sparse_result(MethodResult& r, GroupSparsePlsResult& record, const qmx_matrix_view_t& X,
                              const qmx_matrix_view_t& Y) {
  qmx::capi::pack_affine_fit(r, std::move(record.coefficients), std::move(record.x_mean), std::move(record.y_mean),
                             record.n_features, record.n_targets, X, Y);
  // Still valid after the moves above, which emptied only vectors. The fused fit shares this
  // packing, so its results carry the entry too, although that fit takes no grouping argument.
  put_scalar(r, "n_groups", record.n_groups);
  put_scalar(r, "affine_predictor", 1.0);
}

// The ensemble counterpart, used by bagging, boosting and random subspace alike. Whatever the
// method, the members arrive already merged into one coefficient matrix with one pair of means, so
// a reader of the result needs no loop over estimators.
void pack_ensemble_result(MethodResult& r, EnsemblePlsResult& record, const qmx_matrix_view_t& X,
                          const qmx_matrix_view_t& Y) {
  qmx::capi::pack_affine_fit(r, std::move(record.coefficients), std::move(record.x_mean), std::move(record.y_mean),
                             record.n_features, record.n_targets, X, Y);
  // Taken from the record, not from the caller's argument, so the entry reports what the fit
  // stored.
  put_scalar(r, "n_estimators", record.n_estimators);
  put_scalar(r, "n_components", record.n_components);
  put_scalar(r, "affine_predictor", 1.0);
}

}  // namespace

extern "C" QMX_API qmx_status_t qmx_estimators_group_sparse_pls_fit(qmx_context_s* ctx, const qmx_config_s* config,
                                                                    const qmx_matrix_view_t* X,
                                                                    const qmx_matrix_view_t* Y,
                                                                    const int32_t* group_assignment,
                                                                    size_t group_assignment_size, double group_lambda,
                                                                    qmx_method_result_s** out) {
  constexpr const char* kName = "qmx_estimators_group_sparse_pls_fit";
  // Must come first: X is dereferenced in the shape check right below, and the other listed
  // pointers are dereferenced in the fit callback. group_assignment is listed as well because it
  // is turned into a pointer range there.
  if (const qmx_status_t s = open_frame(ctx, kName, out, {config, Y, group_assignment, X}); s != QMX_STATUS_OK) {
    return s;
  }
  // The sign is tested before the cast: cols = -1 would become 18446744073709551615 as uint64_t
  // and could then equal a huge size. With 5 columns only a group_assignment_size of 5 passes; 4
  // or 6 is refused. This keeps the range copied below in step with the matrix width.
  if (X->cols < 0 || group_assignment_size != static_cast<uint64_t>(X->cols)) {
    return qmx::capi::refuse_shape(ctx, "group_assignment_size must equal X.cols");
  }
  return fit_record<GroupSparsePlsResult>(
      ctx, kName, out,
      [&](GroupSparsePlsResult& record) {
        // The caller's array is copied, one group id per column of X. The copy allocates, so it is
        // made inside the callback that fit_record runs and not in the extern "C" body.
        const std::vector<int32_t> groups(group_assignment, group_assignment + group_assignment_size);
        return qmx::core::fit_group_sparse_pls(*ctx, *config, *X, *Y, groups, group_lambda, record);
      },
      [&](MethodResult& r, GroupSparsePlsResult& record) {
        pack_group_sparse_result(r, record, *X, *Y);
        // Echoes the argument as the caller passed it; the record is not consulted.
        put_scalar(r, "group_lambda", group_lambda);
      });
}

// Uses the group fit's record and packing, but with two penalties and no per-column array, so
// there is no length to compare with X before the fit starts.
extern "C" QMX_API qmx_status_t qmx_estimators_fused_sparse_pls_fit(qmx_context_s* ctx, const qmx_config_s* config,
                                                                    const qmx_matrix_view_t* X,
                                                                    const qmx_matrix_view_t* Y, double l1_lambda,
                                                                    double fusion_lambda, qmx_method_result_s** out) {
  constexpr const char* kName = "qmx_estimators_fused_sparse_pls_fit";
  if (const qmx_status_t s = open_frame(ctx, kName, out, {config, X, Y}); s != QMX_STATUS_OK) return s;
  // The first callback fills the record and its status decides the outcome; the second packs a
  // successful record. Both capture this function's arguments by reference, so they may only run
  // before it returns.
  return fit_record<GroupSparsePlsResult>(
      ctx, kName, out,
      [&](GroupSparsePlsResult& record) {
        return qmx::core::fit_fused_sparse_pls(*ctx, *config, *X, *Y, l1_lambda, fusion_lambda, record);
      },
      [&](MethodResult& r, GroupSparsePlsResult& record) {
        pack_group_sparse_result(r, record, *X, *Y);
        put_scalar(r, "l1_lambda", l1_lambda);
        put_scalar(r, "fusion_lambda", fusion_lambda);
      });
}

extern "C" QMX_API qmx_status_t qmx_ensemble_bagging_pls_fit(qmx_context_s* ctx, const qmx_config_s* config,
                                                             const qmx_matrix_view_t* X, const qmx_matrix_view_t* Y,
                                                             int32_t n_estimators, uint64_t seed,
                                                             qmx_method_result_s** out) {
  constexpr const char* kName = "qmx_ensemble_bagging_pls_fit";
  if (const qmx_status_t s = open_frame(ctx, kName, out, {config, X, Y}); s != QMX_STATUS_OK) return s;
  return fit_record<EnsemblePlsResult>(
      ctx, kName, out,
      [&](EnsemblePlsResult& record) {
        return qmx::core::fit_bagging_pls(*ctx, *config, *X, *Y, n_estimators, seed, record);
      },
      [&](MethodResult& r, EnsemblePlsResult& record) {
        pack_ensemble_result(r, record, *X, *Y);
        // Scalars are stored as doubles, which hold every integer exactly only up to 2^53 =
        // 9007199254740992. A 64-bit seed can exceed that, so it goes through seed_echo rather
        // than straight into the scalar.
        put_scalar(r, "seed", qmx::capi::seed_echo(seed));
      });
}

// Takes a learning rate where bagging takes a seed, so the result has a "learning_rate" entry and
// no "seed".
extern "C" QMX_API qmx_status_t qmx_ensemble_boosting_pls_fit(qmx_context_s* ctx, const qmx_config_s* config,
                                                              const qmx_matrix_view_t* X, const qmx_matrix_view_t* Y,
                                                              int32_t n_estimators, double learning_rate,
                                                              qmx_method_result_s** out) {
  constexpr const char* kName = "qmx_ensemble_boosting_pls_fit";
  if (const qmx_status_t s = open_frame(ctx, kName, out, {config, X, Y}); s != QMX_STATUS_OK) return s;
  return fit_record<EnsemblePlsResult>(
      ctx, kName, out,
      [&](EnsemblePlsResult& record) {
        return qmx::core::fit_boosting_pls(*ctx, *config, *X, *Y, n_estimators, learning_rate, record);
      },
      [&](MethodResult& r, EnsemblePlsResult& record) {
        pack_ensemble_result(r, record, *X, *Y);
        put_scalar(r, "learning_rate", learning_rate);
      });
}

extern "C" QMX_API qmx_status_t qmx_ensemble_random_subspace_pls_fit(qmx_context_s* ctx, const qmx_config_s* config,
                                                                     const qmx_matrix_view_t* X,
                                                                     const qmx_matrix_view_t* Y, int32_t n_estimators,
                                                                     int32_t features_per_subspace, uint64_t seed,
                                                                     qmx_method_result_s** out) {
  constexpr const char* kName = "qmx_ensemble_random_subspace_pls_fit";
  if (const qmx_status_t s = open_frame(ctx, kName, out, {config, X, Y}); s != QMX_STATUS_OK) return s;
  return fit_record<EnsemblePlsResult>(
      ctx, kName, out,
      [&](EnsemblePlsResult& record) {
        // The subspace size, the estimator count and the seed are forwarded as given, with no
        // range check at this level; a refusal comes back as the core fit's status. The two
        // int32_t counts are adjacent, so swapping them would still compile.
        return qmx::core::fit_random_subspace_pls(*ctx, *config, *X, *Y, n_estimators, features_per_subspace, seed,
                                                  record);
      },
      [&](MethodResult& r, EnsemblePlsResult& record) {
        pack_ensemble_result(r, record, *X, *Y);
        // An int32_t fits a double exactly, so unlike the seed below it needs no conversion
        // helper.
        put_scalar(r, "features_per_subspace", features_per_subspace);
        put_scalar(r, "seed", qmx::capi::seed_echo(seed));
      });
}
