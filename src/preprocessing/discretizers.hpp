// Discretizers: values to 32-bit bin codes. The k-bins kernel learns per-column edges
// (uniform or at quantiles); the range kernel applies one fixed list of edges to every
// value. Kernels take contiguous row-major arrays, return status codes and never throw.
#pragma once

#include <cstdint>

#include "core/state_io.hpp"
#include "preprocessing/typed_transform.hpp"
#include "virazo/transform_resampling.h"

namespace qmx::pp {
inline constexpr int32_t kKbinsUniform = 0;
inline constexpr int32_t kKbinsQuantile = 1;
// The most bins a k-bins fit takes. Its edges grow with columns x bins whatever the data,
// so the fit bounds the count before anything is sized by it; 4096 bins (12-bit codes) keep
// the state of a 4,000-wavelength spectrum near 128 MiB, within the default import limit.
// A stored state of more bins (an earlier build fitted them) still loads: its edges are
// read from a buffer the state-size limit already bounds.
inline constexpr int32_t kKbinsMaxBins = 4096;
}  // namespace qmx::pp

struct qmx_pp_kbins_disc_state_t {
  int32_t n_bins;    // >= 2
  int32_t strategy;  // qmx::pp::kKbinsUniform or kKbinsQuantile
  int32_t fitted;
  int64_t n_features;
  int32_t* edge_counts;  // per column: edges kept, 1 to n_bins + 1
  double** edges;        // per column: its edges, strictly increasing
};

struct qmx_pp_range_disc_state_t {
  int64_t count;
  double* edges;  // strictly increasing; null when count is 0
};

struct qmx_pp_kbins_disc_handle : qmx::pp::Box<qmx_pp_kbins_disc_state_t> {};
struct qmx_pp_range_disc_handle : qmx::pp::Box<qmx_pp_range_disc_state_t> {};

// Null when n_bins <= 1, strategy (unsigned) >= 2, or out of memory.
qmx_pp_kbins_disc_state_t* qmx_pp_kbins_disc_state_new(int32_t n_bins, int32_t strategy) noexcept;
void qmx_pp_kbins_disc_state_free(qmx_pp_kbins_disc_state_t* state) noexcept;
int32_t qmx_pp_kbins_disc_state_is_fitted(const qmx_pp_kbins_disc_state_t* state) noexcept;
// 1 for no row or column and for n_bins above kKbinsMaxBins, before any allocation. A
// failed fit leaves the state unfitted.
qmx_status_t qmx_pp_kbins_disc_state_fit(qmx_pp_kbins_disc_state_t* state, const double* X, int64_t rows,
                                         int64_t cols) noexcept;
qmx_status_t qmx_pp_kbins_disc_state_apply(const qmx_pp_kbins_disc_state_t* state, const double* X, int64_t rows,
                                           int64_t cols, int32_t* out) noexcept;
// Each column's edges as an f64 array; 6 when unfitted. The writer throws std::bad_alloc
// when it cannot grow.
qmx_status_t qmx_pp_kbins_disc_state_save(const qmx_pp_kbins_disc_state_t* state, qmx_state_writer_s* writer);
// 0 with the state fitted for n_features columns, whatever n_bins; 14 for missing or
// inconsistent edges (a column holds at most n_bins + 1, counted in 32 bits), 9 out of
// memory; any failure leaves the state unfitted.
qmx_status_t qmx_pp_kbins_disc_state_load(qmx_pp_kbins_disc_state_t* state, qmx_state_reader_s* reader,
                                          int64_t n_features) noexcept;

// Null when count < 0, count > 0 with null edges, count >= 2 and not strictly
// increasing, or out of memory. The edges are copied.
qmx_pp_range_disc_state_t* qmx_pp_range_disc_state_new(const double* edges, int64_t count) noexcept;
void qmx_pp_range_disc_state_free(qmx_pp_range_disc_state_t* state) noexcept;
qmx_status_t qmx_pp_range_disc_apply(const qmx_pp_range_disc_state_t* state, const double* X, int64_t rows,
                                     int64_t cols, int32_t* out) noexcept;

namespace qmx::estimator {

qmx_status_t kernel_save(const qmx_pp_kbins_disc_handle_t* handle, qmx_state_writer_s* writer);
qmx_status_t kernel_load(qmx_pp_kbins_disc_handle_t* handle, qmx_state_reader_s* reader, int64_t n_features) noexcept;
// The handle a stored state loads into: as qmx_transform_kbins_discretizer_create, but any
// n_bins >= 2, since only a fit is bounded by kKbinsMaxBins (its fit still refuses more).
qmx_status_t kernel_create_for_load(qmx_pp_kbins_disc_handle_t** out, int32_t n_bins, int32_t strategy) noexcept;

}  // namespace qmx::estimator
