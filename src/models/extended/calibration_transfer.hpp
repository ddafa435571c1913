// Calibration transfer between two instruments measuring the same samples: direct
// standardization (one full map from the centred spectra, plus a bias) and piecewise direct
// standardization (a banded map, one local regression per target channel on the source
// channels within a window, uncentred and without intercept).
#pragma once

#include <cstdint>
#include <vector>

#include "core/context.hpp"
#include "virazo/common.h"

namespace qmx::core {

// A source spectrum x maps to x F + bias.
struct DsResult {
  std::vector<double> transform;  // F, p_s x p_t
  std::vector<double> bias;       // p_t
};

// A source spectrum x maps to T x.
struct PdsResult {
  int32_t window_half_width = 0;
  std::vector<double> transform;  // T, p_t x p_s; row m non-zero only in its window
};

// F solves (Xs^T Xs + 1e-6 u^2 I) F = Xs^T Xt on the centred data, u the unit of the
// centred source; bias = mt - ms F.
qmx_status_t fit_ds(Context& ctx, const qmx_matrix_view_t& X_source, const qmx_matrix_view_t& X_target, DsResult& out);

// Row m of T: the ridge-stabilised regression (1e-6 u^2, u the unit of the raw source) of
// target channel m on the source channels max(m - h, 0) .. min(m + h, p_s - 1). A channel
// without any source channel in its window keeps a zero row.
qmx_status_t fit_pds(Context& ctx, const qmx_matrix_view_t& X_source, const qmx_matrix_view_t& X_target,
                     int32_t window_half_width, PdsResult& out);

// out (rows(X) x p_t) = X F + bias. 3 when F does not have cols(X) x p_t values. The view is
// not checked: it must be an F64 view that passed the fit's checks.
qmx_status_t apply_ds(const DsResult& model, const qmx_matrix_view_t& X, std::vector<double>& out);

// out (rows(X) x q) = X T^T with T read as q rows of cols(X) values: 3 when X has no column
// or T's length is not a multiple of cols(X). The view is not checked, as for apply_ds.
qmx_status_t apply_pds(const PdsResult& model, const qmx_matrix_view_t& X, std::vector<double>& out);

}  // namespace qmx::core
