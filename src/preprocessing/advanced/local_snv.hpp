// Row normalizations with learned or given column weights (weighted SNV, VSN), SNV inside
// the windows of a fixed column partition (piecewise SNV), and local centering, which
// shifts spectra by the mean difference between target-domain and training spectra.
// Separate from the plain, robust and local SNV kernels.
#pragma once

#include <cstdint>
#include <vector>

#include "preprocessing/advanced/advanced_transform.hpp"
#include "virazo/advanced_alignment.h"

namespace qmx::pp::advanced {

// Weighted SNV and VSN.
struct VectorWeightsState {
  uint8_t fitted = 0;
  uint8_t has_weights = 0;  // never for VSN
  double eps = 0.0;         // floor of the weighted variance
  int32_t ddof = 0;         // always 0 for VSN
  std::vector<double> given_weights;
  std::vector<double> weights;  // fitted, sum 1; their count is the fitted width
};

struct PiecewiseSNVState {
  uint8_t fitted = 0;
  int32_t window_size = 0;
  int32_t ddof = 0;
  double eps = 0.0;
  int64_t width = 0;
  WindowList windows;  // intervals(width, window_size, window_size)
};

struct LocalCenteringState {
  uint8_t fitted = 0;
  int64_t width = 0;
  std::vector<double> offset;  // width values
};

// Divides every weight by their sum (summed in order); false, weights untouched, when the
// sum is not above 0 (NaN included) or overflows.
bool normalize_weights(std::vector<double>& weights) noexcept;
// The first of the weights that normalize_weights never leaves, or -1: of non-negative
// values, each at most their sum (which their rounded partial sums never fall below), it
// leaves quotients in [0, 1].
int64_t first_unnormalized_weight(const std::vector<double>& weights) noexcept;

// (x - sum w x) / sqrt(max(eps, var)) for one row of p = weights.size() values, var =
// sum w (x - mean)^2, scaled by p / (p - ddof) when ddof is not 0 and below p. out may be x.
void weighted_snv_row(const double* x, const std::vector<double>& weights, int32_t ddof, double eps,
                      double* out) noexcept;

// VSN weights of X (rows x p, row-major, p >= 1): the absolute correlation of each column
// with the row means, eps where the product of norms is not above eps, raised to eps when
// below it; not normalized. Throws std::bad_alloc.
std::vector<double> vsn_weights(const double* X, int64_t rows, int64_t p, double eps);

// Plain SNV of each window of `state`'s partition for the rows of X into out (may be X).
void piecewise_snv_rows(const PiecewiseSNVState& state, const double* X, double* out, int64_t rows) noexcept;

// Saved states. Weighted SNV and piecewise SNV write nothing and rebuild from n_features:
// weighted SNV refuses n_features below 1 and a weight sum not above 0 (1) and given
// weights of another count (3); piecewise SNV refuses nothing. VSN writes its weights and
// local centering its offset (one double array each, n_features values, else 14 at load).
// A load that fails leaves the handle unchanged.
qmx_status_t weighted_snv_state_save(const qmx_pp_weighted_snv_handle_t* handle, qmx_state_writer_s* writer) noexcept;
qmx_status_t weighted_snv_state_load(qmx_pp_weighted_snv_handle_t* handle, qmx_state_reader_s* reader,
                                     int64_t n_features) noexcept;
qmx_status_t vsn_state_save(const qmx_pp_vsn_handle_t* handle, qmx_state_writer_s* writer) noexcept;
qmx_status_t vsn_state_load(qmx_pp_vsn_handle_t* handle, qmx_state_reader_s* reader, int64_t n_features) noexcept;
qmx_status_t piecewise_snv_state_save(const qmx_pp_piecewise_snv_handle_t* handle, qmx_state_writer_s* writer) noexcept;
qmx_status_t piecewise_snv_state_load(qmx_pp_piecewise_snv_handle_t* handle, qmx_state_reader_s* reader,
                                      int64_t n_features) noexcept;
qmx_status_t local_centering_state_save(const qmx_pp_local_centering_handle_t* handle,
                                        qmx_state_writer_s* writer) noexcept;
qmx_status_t local_centering_state_load(qmx_pp_local_centering_handle_t* handle, qmx_state_reader_s* reader,
                                        int64_t n_features) noexcept;

}  // namespace qmx::pp::advanced

struct qmx_pp_weighted_snv_handle : qmx::pp::advanced::VectorWeightsState {};
struct qmx_pp_vsn_handle : qmx::pp::advanced::VectorWeightsState {};
struct qmx_pp_piecewise_snv_handle : qmx::pp::advanced::PiecewiseSNVState {};
struct qmx_pp_local_centering_handle : qmx::pp::advanced::LocalCenteringState {};
