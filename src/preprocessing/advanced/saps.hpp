// SAPS: a least-squares map onto target spectra whose design row is the spectrum augmented
// by weighted scores on the leading principal directions of the fitted spectra.
#pragma once

#include <cstdint>
#include <vector>

#include "core/count_refusal.hpp"
#include "preprocessing/advanced/direct_standardization.hpp"
#include "virazo/advanced_transforms.h"

namespace qmx::pp::advanced {

struct SAPSState {
  int32_t n_components = 5;
  double score_weight = 1.0;
  uint8_t fit_intercept = 0;
  double ridge = 0.0;
  uint8_t fitted = 0;
  int64_t width = 0;             // d
  int64_t components_used = 0;   // N = min(max(n_components, 1), d)
  std::vector<double> mean;      // d column means of the fitted X
  std::vector<double> loadings;  // N x d, unit rows
  std::vector<double> coefficients;  // (d + N + c) x d, intercept row last
};

// The rows x (d + N) design of X: each row, then score_weight times its centred scores.
std::vector<double> augmented_matrix(const SAPSState& state, const MatrixIn& X);

// The fit of qmx_transform_saps_fit, with a refused count noted in `refusal` when given: a
// count past min(rows, d) is refused with 1 before anything is sized by it, and a component
// the centred rows do not hold (their scores on it, less the components before, within the
// model core's rounding level of those rows, or the rows' own count reached) with 7, as is one
// with no dominant direction where the scatter matrix, as deflated, holds nothing beyond its
// rounding (noise, not a tie).
qmx_status_t saps_fit(qmx_pp_saps_handle_t* handle, qmx_matrix_view_t X, qmx_matrix_view_t T,
                      qmx::core::CountRefusal* refusal) noexcept;

// Saved state: mean, loadings, coefficients (three double arrays). Load takes them only
// for the handle's own component count and intercept: 0, else 14 (9 out of memory) with
// the handle unchanged.
qmx_status_t saps_state_save(const qmx_pp_saps_handle_t* handle, qmx_state_writer_s* writer) noexcept;
qmx_status_t saps_state_load(qmx_pp_saps_handle_t* handle, qmx_state_reader_s* reader, int64_t n_features) noexcept;

}  // namespace qmx::pp::advanced

struct qmx_pp_saps_handle : qmx::pp::advanced::SAPSState {};
