/* virazo: sample splitters (training/test splits and k-fold assignments) and their dispatcher.
 *
 * The splitters take no context and leave no message: they return a status only. Views must
 * be F64 with column stride 1 and row stride equal to the column count (4 for another data
 * type, 5 for another layout). A split call empties the caller's result record before it
 * fills it (it never frees what the record held: destroy a previous result first), and a
 * failed split leaves the record empty, except that the fold calls leave it as passed when
 * the fold assignment itself fails. Every row index appears exactly once, in the training
 * list or in the test list. */
#ifndef VIRAZO_SPLITTERS_H
#define VIRAZO_SPLITTERS_H

#include "virazo/common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The result of every splitter: both index lists live in one library allocation (`storage`),
 * released by qmx_split_result_destroy. A list with no entries is null. */
typedef struct qmx_split_result_t {
  int64_t* train_indices;
  int64_t n_train;
  int64_t* test_indices;
  int64_t n_test;
  void* storage;
} qmx_split_result_t;

/* Splitter kinds of qmx_splitter_run. */
typedef enum qmx_splitter_kind_t {
  QMX_SPLITTER_KENNARD_STONE = 0,
  QMX_SPLITTER_SPXY = 1,
  QMX_SPLITTER_SPXY_FOLD = 2,
  QMX_SPLITTER_SPXY_G_FOLD = 3,
  QMX_SPLITTER_KMEANS = 4,
  QMX_SPLITTER_KBINS_STRATIFIED = 5,
  QMX_SPLITTER_BINNED_STRAT_GROUP_KFOLD = 6,
  QMX_SPLITTER_SYSTEMATIC_CIRCULAR = 7,
  QMX_SPLITTER_DATA_TWINNING = 8,
  QMX_ENUM_INT32_RANGE(QMX_SPLITTER_)
} qmx_splitter_kind_t;

/* Parameters of qmx_splitter_run; each kind reads only its own fields.
 * y_metric: 0 x_only, 1 euclidean, 2 hamming. aggregation: 0 mean, 1 median.
 * strategy: 0 uniform, 1 quantile. max_iter 0 means 300. */
typedef struct qmx_splitter_params_t {
  int32_t kind; /* a qmx_splitter_kind_t value */
  int32_t n_splits;
  int32_t y_metric;
  int32_t aggregation;
  int32_t n_bins;
  int32_t strategy;
  int32_t shuffle;
  int32_t max_iter;
  double test_size;
  uint64_t seed;
} qmx_splitter_params_t;

/* Splitter handles: parameters only; every split recomputes from its inputs. */
typedef struct qmx_split_ks_handle_t qmx_split_ks_handle_t;
typedef struct qmx_split_spxy_handle_t qmx_split_spxy_handle_t;
typedef struct qmx_split_spxy_fold_handle_t qmx_split_spxy_fold_handle_t;
typedef struct qmx_split_spxy_g_fold_handle_t qmx_split_spxy_g_fold_handle_t;
typedef struct qmx_split_kmeans_handle_t qmx_split_kmeans_handle_t;
typedef struct qmx_split_kbins_handle_t qmx_split_kbins_handle_t;
typedef struct qmx_split_bsgk_handle_t qmx_split_bsgk_handle_t;
typedef struct qmx_split_syscirc_handle_t qmx_split_syscirc_handle_t;
typedef struct qmx_split_splt_handle_t qmx_split_splt_handle_t;

/* Releases the index storage and zeroes the record; null is accepted. */
QMX_API void qmx_split_result_destroy(qmx_split_result_t* result);

/* Creates, runs and destroys the splitter `params->kind` for one split (fold 0) or one fold of
 * a k-fold splitter. X, y and groups are passed only where the kind takes them (kinds 0, 4, 8:
 * X; 1, 2, 3: X and y; 5, 6, 7: y; 3 and 6 also groups with n_groups equal to the row count);
 * an input the kind does not take gives 1, a missing one 2, a group count that differs from
 * the rows 3, a fold outside 0 .. n_splits - 1 (or not 0 for one-split kinds) 1. */
QMX_API qmx_status_t qmx_splitter_run(const qmx_splitter_params_t* params, const qmx_matrix_view_t* X,
                                      const qmx_matrix_view_t* y, const int64_t* groups, int64_t n_groups,
                                      int32_t fold, qmx_split_result_t* result);

/* ---- Kennard-Stone: training rows spread over X by max-min distance, in selection order;
 * test rows ascending. Deterministic. test_size strictly inside (0, 1). X must be finite. */
QMX_API qmx_status_t qmx_model_selection_kennard_stone_create(qmx_split_ks_handle_t** out, double test_size);
QMX_API void qmx_model_selection_kennard_stone_destroy(qmx_split_ks_handle_t* handle);
QMX_API qmx_status_t qmx_model_selection_kennard_stone_split(const qmx_split_ks_handle_t* handle,
                                                             qmx_matrix_view_t X, qmx_split_result_t* result);

/* ---- SPXY: Kennard-Stone on the X distances plus the y distances, each scaled to a
 * largest entry of 1; y may have several columns. X and y must be finite. */
QMX_API qmx_status_t qmx_model_selection_spxy_create(qmx_split_spxy_handle_t** out, double test_size);
QMX_API void qmx_model_selection_spxy_destroy(qmx_split_spxy_handle_t* handle);
QMX_API qmx_status_t qmx_model_selection_spxy_split(const qmx_split_spxy_handle_t* handle, qmx_matrix_view_t X,
                                                    qmx_matrix_view_t y, qmx_split_result_t* result);

/* ---- SPXY fold: deterministic k-fold assignment grown by max-min distance; the split of one
 * fold has its rows as test rows, both lists ascending. n_splits >= 2, y_metric 0 .. 2; with
 * y_metric 0 the y view is not read. X must be finite, and y too under y_metric 1 (under 2 a
 * NaN counts as a difference). */
QMX_API qmx_status_t qmx_model_selection_spxy_fold_create(qmx_split_spxy_fold_handle_t** out, int32_t n_splits,
                                                          int32_t y_metric);
QMX_API void qmx_model_selection_spxy_fold_destroy(qmx_split_spxy_fold_handle_t* handle);
QMX_API qmx_status_t qmx_model_selection_spxy_fold_n_splits(const qmx_split_spxy_fold_handle_t* handle,
                                                            int32_t* out);
QMX_API qmx_status_t qmx_model_selection_spxy_fold_split_fold(const qmx_split_spxy_fold_handle_t* handle,
                                                              qmx_matrix_view_t X, qmx_matrix_view_t y,
                                                              int32_t fold, qmx_split_result_t* result);

/* ---- SPXY group fold: the SPXY fold assignment over one representative row per group
 * (aggregation 0 mean, 1 median); groups are never split between folds. X and y must be
 * finite as for SPXY fold, row by row before aggregation. */
QMX_API qmx_status_t qmx_model_selection_spxy_g_fold_create(qmx_split_spxy_g_fold_handle_t** out,
                                                            int32_t n_splits, int32_t y_metric,
                                                            int32_t aggregation);
QMX_API void qmx_model_selection_spxy_g_fold_destroy(qmx_split_spxy_g_fold_handle_t* handle);
QMX_API qmx_status_t qmx_model_selection_spxy_g_fold_n_splits(const qmx_split_spxy_g_fold_handle_t* handle,
                                                              int32_t* out);
QMX_API qmx_status_t qmx_model_selection_spxy_g_fold_split_fold(const qmx_split_spxy_g_fold_handle_t* handle,
                                                                qmx_matrix_view_t X, qmx_matrix_view_t y,
                                                                const int64_t* groups, int64_t n_groups,
                                                                int32_t fold, qmx_split_result_t* result);

/* ---- K-means: the row nearest to each of n_train k-means++ / Lloyd centres trains (both lists
 * ascending; two centres may share a row, so n_train can fall below the requested count).
 * max_iter >= 0, 0 meaning 300. X must be finite. Nearest means strictly nearer, ties to the
 * lower row: the two rows of a two-member cluster are equally far from its centre, so which of
 * them trains is decided by rounding, and X times a factor that is not a power of two may pick
 * the other. */
QMX_API qmx_status_t qmx_model_selection_kmeans_create(qmx_split_kmeans_handle_t** out, double test_size,
                                                       uint64_t seed, int32_t max_iter);
QMX_API void qmx_model_selection_kmeans_destroy(qmx_split_kmeans_handle_t* handle);
QMX_API qmx_status_t qmx_model_selection_kmeans_split(const qmx_split_kmeans_handle_t* handle,
                                                      qmx_matrix_view_t X, qmx_split_result_t* result);

/* ---- K-bins stratified: a stratified shuffle split over bins of a single-column y (strategy
 * 0 uniform, 1 quantile; n_bins >= 2); both lists shuffled. Only the low 32 bits of the seed
 * are used. y must be finite. Quantile edges within 1e-8 of the previous one merge, 1e-8 being
 * taken in y's own unit (the power of two nearest its largest magnitude). */
QMX_API qmx_status_t qmx_model_selection_kbins_stratified_create(qmx_split_kbins_handle_t** out, double test_size,
                                                                 uint64_t seed, int32_t n_bins, int32_t strategy);
QMX_API void qmx_model_selection_kbins_stratified_destroy(qmx_split_kbins_handle_t* handle);
QMX_API qmx_status_t qmx_model_selection_kbins_stratified_split(const qmx_split_kbins_handle_t* handle,
                                                                qmx_matrix_view_t y, qmx_split_result_t* result);

/* ---- Binned stratified group k-fold: groups dealt to folds within bins of a single-column y
 * (each group in the bin of its first row), optionally shuffled within each bin. y must be
 * finite. */
QMX_API qmx_status_t qmx_model_selection_binned_strat_group_kfold_create(qmx_split_bsgk_handle_t** out,
                                                                         int32_t n_splits, int32_t n_bins,
                                                                         int32_t strategy, int32_t shuffle,
                                                                         uint64_t seed);
QMX_API void qmx_model_selection_binned_strat_group_kfold_destroy(qmx_split_bsgk_handle_t* handle);
QMX_API qmx_status_t qmx_model_selection_binned_strat_group_kfold_n_splits(const qmx_split_bsgk_handle_t* handle,
                                                                           int32_t* out);
QMX_API qmx_status_t qmx_model_selection_binned_strat_group_kfold_split_fold(const qmx_split_bsgk_handle_t* handle,
                                                                             qmx_matrix_view_t y,
                                                                             const int64_t* groups,
                                                                             int64_t n_groups, int32_t fold,
                                                                             qmx_split_result_t* result);

/* ---- Systematic circular: rows sorted by y on a circle turned by a seeded offset; equally
 * spaced positions train. Both lists in circle-position order. */
QMX_API qmx_status_t qmx_model_selection_systematic_circular_create(qmx_split_syscirc_handle_t** out,
                                                                    double test_size, uint64_t seed);
QMX_API void qmx_model_selection_systematic_circular_destroy(qmx_split_syscirc_handle_t* handle);
QMX_API qmx_status_t qmx_model_selection_systematic_circular_split(const qmx_split_syscirc_handle_t* handle,
                                                                   qmx_matrix_view_t y, qmx_split_result_t* result);

/* ---- Data twinning: groups of r = trunc(1 / test_size) mutually close rows, one of each in
 * the test set (in choice order); training rows ascending. X must be finite. */
QMX_API qmx_status_t qmx_model_selection_data_twinning_create(qmx_split_splt_handle_t** out, double test_size,
                                                              uint64_t seed);
QMX_API void qmx_model_selection_data_twinning_destroy(qmx_split_splt_handle_t* handle);
QMX_API qmx_status_t qmx_model_selection_data_twinning_split(const qmx_split_splt_handle_t* handle,
                                                             qmx_matrix_view_t X, qmx_split_result_t* result);

#ifdef __cplusplus
}
#endif

#endif
