// Flexible PCA and flexible SVD: projections on the leading right singular vectors of the
// centred (PCA) or raw (SVD) spectra, with the number of components given as a count or
// as a fraction of explained variance. A count goes through the cheapest decomposition
// route the shape allows; a fraction needs every singular value, so it takes the compact
// SVD. Kernels take contiguous row-major arrays, return status codes and never throw.
#pragma once

#include <cstdint>
#include <cstring>
#include <utility>

#include "core/c_scratch.hpp"
#include "core/count_refusal.hpp"
#include "core/state_io.hpp"
#include "numerics/svd.hpp"
#include "preprocessing/typed_transform.hpp"
#include "virazo/transform_wavelet.h"

struct qmx_pp_flex_pca_state_t {
  double n_components;  // a count when >= 1, an explained-variance fraction below 1
  int32_t fitted;
  int64_t n_features;
  int64_t n_components_fitted;  // k
  double* mean;                 // n_features column means
  double* components;           // k x n_features, one principal axis per row
};

struct qmx_pp_flex_svd_state_t {
  double n_components;
  int32_t fitted;
  int64_t n_features;
  int64_t n_components_fitted;
  double* components;  // k x n_features right singular vectors
};

struct qmx_pp_flex_pca_handle : qmx::pp::Box<qmx_pp_flex_pca_state_t> {};
struct qmx_pp_flex_svd_handle : qmx::pp::Box<qmx_pp_flex_svd_state_t> {};

namespace qmx::pp {

// A component count given as a double, at least 1: truncated toward zero and capped at
// k_max (k_max >= 1). Large and infinite counts are capped without a conversion.
int64_t component_count(double n_components, int64_t k_max) noexcept;
// Rows that were all the same, centred into A (`values` entries), hold no component, whatever
// their means' rounding left in A. A count (n_components >= 1) is refused: true, with
// component 0 noted in `refusal` when given. For a fraction A is made exactly zero (every
// component of no variance) and false returned.
bool refuse_count_of_equal_rows(double* A, int64_t values, double n_components, core::CountRefusal* refusal) noexcept;
// The fewest leading components whose ratios, added in order, reach `fraction`; k_max
// when none does.
int64_t components_for_fraction(double fraction, const double* ratios, int64_t k_max) noexcept;

// The k_max explained variances in r (their total T) made ratios: r_i = r_i * (1 / T), every
// r_i 0 when T is not above 0.
void ratios_of_total(double* r, int64_t k_max, double T) noexcept;
// The ratios of centred data's principal axes: e_i = S_i^2 / (rows - 1), over their sum.
void pca_ratios(const double* S, int64_t k_max, int64_t rows, double* r) noexcept;

// The compact route's components: every singular triplet of the rows x cols A (overwritten);
// k = component_count for a count (n_components >= 1), else the fewest components whose
// explained-variance ratios, written by ratios(U, S, k_max, r) (false: no memory), reach the
// fraction; the first k rows of Vt into `components`. Statuses of the SVD, 9 without memory.
template <class Ratios>
qmx_status_t compact_components(double* A, int64_t rows, int64_t cols, double n_components, Ratios&& ratios,
                                core::Scratch* components, int64_t* k) noexcept {
  const int64_t k_max = rows < cols ? rows : cols;
  core::Scratch U(rows, k_max, false);
  core::Scratch S(k_max, false);
  core::Scratch Vt(k_max, cols, false);
  if (!U || !S || !Vt) return QMX_STATUS_OUT_OF_MEMORY;
  if (const qmx_status_t s = qmx_svd_compact(A, rows, cols, U.get(), S.get(), Vt.get()); s != QMX_STATUS_OK) return s;
  int64_t kept = component_count(n_components, k_max);
  if (n_components < 1.0) {
    core::Scratch r(k_max, false);
    if (!r || !ratios(U.get(), S.get(), k_max, r.get())) return QMX_STATUS_OUT_OF_MEMORY;
    kept = components_for_fraction(n_components, r.get(), k_max);
  }
  if (kept == k_max) {
    *components = std::move(Vt);
  } else {
    core::Scratch leading(kept, cols, false);
    if (!leading) return QMX_STATUS_OUT_OF_MEMORY;
    std::memcpy(leading.get(), Vt.get(), static_cast<size_t>(kept) * static_cast<size_t>(cols) * sizeof(double));
    *components = std::move(leading);
  }
  *k = kept;
  return QMX_STATUS_OK;
}

// Reads the saved k and its k x n_features components: 14 for a k outside [1, n_features] or
// above a count-valued n_components, or components missing or not finite; 9 without memory.
qmx_status_t load_components(qmx_state_reader_s* reader, int64_t n_features, double n_components, int64_t* k,
                             double** components) noexcept;

// out[c] = sum_j (x[j] - mean[j]) * components[c][j] for c < k, j ascending from 0; with a
// null mean, sum_j x[j] * components[c][j]. Several components share each pass over x;
// every sum keeps its own order.
void project_row(const double* x, int64_t m, const double* mean, const double* components, int64_t k,
                 double* out) noexcept;

// The decomposition a count of k components of a rows x cols matrix goes through.
enum class FlexRoute { kTallGram, kCompact, kDualWide, kRandomized };
FlexRoute flex_route(int64_t rows, int64_t cols, int64_t k) noexcept;

}  // namespace qmx::pp

// Null when n_components is not above 0 (NaN included) or without memory; unfitted.
qmx_pp_flex_pca_state_t* qmx_pp_flex_pca_state_new(double n_components) noexcept;
void qmx_pp_flex_pca_state_free(qmx_pp_flex_pca_state_t* state) noexcept;
int32_t qmx_pp_flex_pca_state_is_fitted(const qmx_pp_flex_pca_state_t* state) noexcept;
// k, or 0 for a null or unfitted state.
int64_t qmx_pp_flex_pca_state_n_components(const qmx_pp_flex_pca_state_t* state) noexcept;
// 2 null pointer, 1 rows < 2 or cols < 1, 7 a count asked of rows all the same (no
// component; `refusal`, when given, receives component 0), 8/9 from the decomposition, 9 no
// memory; a failed fit leaves the previous fitted state.
qmx_status_t qmx_pp_flex_pca_state_fit(qmx_pp_flex_pca_state_t* state, const double* X, int64_t rows, int64_t cols,
                                       qmx::core::CountRefusal* refusal = nullptr) noexcept;
// 2 null pointer, 6 unfitted, 1 negative size, 3 cols != n_features or out_cols != k.
qmx_status_t qmx_pp_flex_pca_state_apply(const qmx_pp_flex_pca_state_t* state, const double* X, int64_t rows,
                                         int64_t cols, int64_t out_cols, double* out) noexcept;
// mean (n_features), k, components (k x n_features); 6 when unfitted. The writer throws
// std::bad_alloc when it cannot grow.
qmx_status_t qmx_pp_flex_pca_state_save(const qmx_pp_flex_pca_state_t* state, qmx_state_writer_s* writer);
// 14 missing or inconsistent fields (k outside [1, n_features] or above a count-valued
// n_components), 9 no memory; a failed load leaves the state as it was.
qmx_status_t qmx_pp_flex_pca_state_load(qmx_pp_flex_pca_state_t* state, qmx_state_reader_s* reader,
                                        int64_t n_features) noexcept;

qmx_pp_flex_svd_state_t* qmx_pp_flex_svd_state_new(double n_components) noexcept;
void qmx_pp_flex_svd_state_free(qmx_pp_flex_svd_state_t* state) noexcept;
int32_t qmx_pp_flex_svd_state_is_fitted(const qmx_pp_flex_svd_state_t* state) noexcept;
int64_t qmx_pp_flex_svd_state_n_components(const qmx_pp_flex_svd_state_t* state) noexcept;
qmx_status_t qmx_pp_flex_svd_state_fit(qmx_pp_flex_svd_state_t* state, const double* X, int64_t rows,
                                       int64_t cols) noexcept;
qmx_status_t qmx_pp_flex_svd_state_apply(const qmx_pp_flex_svd_state_t* state, const double* X, int64_t rows,
                                         int64_t cols, int64_t out_cols, double* out) noexcept;
// k, components (k x n_features); 6 when unfitted.
qmx_status_t qmx_pp_flex_svd_state_save(const qmx_pp_flex_svd_state_t* state, qmx_state_writer_s* writer);
qmx_status_t qmx_pp_flex_svd_state_load(qmx_pp_flex_svd_state_t* state, qmx_state_reader_s* reader,
                                        int64_t n_features) noexcept;

namespace qmx::pp {

// The fit of qmx_decomposition_flexible_pca_fit, with a refused count noted in `refusal` when
// given.
qmx_status_t flexible_pca_fit(qmx_pp_flex_pca_handle_t* handle, qmx_matrix_view_t X,
                              core::CountRefusal* refusal) noexcept;

}  // namespace qmx::pp

namespace qmx::estimator {

qmx_status_t kernel_save(const qmx_pp_flex_pca_handle_t* handle, qmx_state_writer_s* writer);
qmx_status_t kernel_load(qmx_pp_flex_pca_handle_t* handle, qmx_state_reader_s* reader, int64_t n_features) noexcept;
qmx_status_t kernel_save(const qmx_pp_flex_svd_handle_t* handle, qmx_state_writer_s* writer);
qmx_status_t kernel_load(qmx_pp_flex_svd_handle_t* handle, qmx_state_reader_s* reader, int64_t n_features) noexcept;

}  // namespace qmx::estimator
