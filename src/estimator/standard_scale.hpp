// Standard scaling: per-column mean and population standard deviation learned at fit,
// (x - mean) / scale at transform, each step switched by its flag. The one fitted kernel of
// the estimator layer itself; its functions are the owned_state callbacks of the adapter.
#pragma once

#include <cstdint>
#include <vector>

#include "core/state_io.hpp"
#include "estimator/fitted_transform.hpp"
#include "estimator/registry.hpp"
#include "virazo/common.h"

namespace qmx::estimator {

struct StandardScaleState {
  uint8_t with_mean = 0;
  uint8_t with_std = 0;
  // Both computed whatever the flags, one entry per fitted column; every scale is finite
  // and above 0 once fitted or loaded.
  std::vector<double> mean;
  std::vector<double> scale;
};

// The flags from "with_mean" and "with_std"; null when memory runs out.
StandardScaleState* standard_scale_create(const Params& params);
void standard_scale_destroy(StandardScaleState* state) noexcept;
// 1 for an empty or non-finite matrix and for statistics that overflow. Throws std::bad_alloc.
qmx_status_t standard_scale_fit(StandardScaleState* state, const double* X, int64_t rows, int64_t cols);
// 3 for another width, 1 at the first non-finite value (the output is then undefined).
qmx_status_t standard_scale_apply(const StandardScaleState* state, const double* X, int64_t rows, int64_t cols,
                                  double* out) noexcept;
// The same, saying on success whether every value written was found finite as it was written.
core::KernelResult standard_scale_apply_tested(const StandardScaleState* state, const double* X, int64_t rows,
                                               int64_t cols, double* out) noexcept;
// with_mean, with_std, then the mean and scale arrays.
qmx_status_t standard_scale_save(const StandardScaleState* state, qmx_state_writer_s* writer);
// 14 for flags other than the state's, a short block, a non-finite mean or a scale that is
// not finite or below core::kSmallestFittedScale.
qmx_status_t standard_scale_load(StandardScaleState* state, qmx_state_reader_s* reader, int64_t n_features);
// The scale field of a block standard_scale_load refused for a value below
// core::kSmallestFittedScale; no field for any other refusal.
FieldFault standard_scale_explain_load(const Params& params, qmx_state_reader_s reader, int64_t n_features);

}  // namespace qmx::estimator
