// The preprocessing pipeline: an ordered chain of spectral operators, fitted once on X
// (and Y for the supervised ones) and applied to any matrix of the fitted width. Every
// operator keeps the column count. The exported handle is this object.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/context.hpp"
#include "sweep/operator_bank.hpp"
#include "virazo/common.h"

struct qmx_pp_savgol_state_t;

struct qmx_pipeline_s {
  // What one fitted step keeps; the meaning of the three lists depends on the kind
  // (column means, scales, recorded parameters, projection vectors).
  struct OperatorState {
    int32_t kind = 0;
    int64_t n_features = 0;
    std::vector<double> array0;
    std::vector<double> array1;
    std::vector<double> array2;
    // Savitzky-Golay kinds: the filter kernel made once from the recorded parameters (at fit,
    // import or restore), so a transform only applies it. Applying never writes to it, so
    // copies of the pipeline share it and concurrent transforms may read it. Not serialized:
    // an import rebuilds it from array1.
    std::shared_ptr<const qmx_pp_savgol_state_t> savgol;
  };

  std::vector<qmx::core::OperatorEntry> entries;
  std::vector<OperatorState> states;  // one per entry once fitted, empty otherwise
  int64_t n_features = 0;
  bool fitted = false;

  // Drops the previous fit, then fits every entry in order on the progressively
  // transformed X. Y may be null unless an entry is supervised (OSC, EPO). The
  // Savitzky-Golay kernels the steps keep are held to the context's state-size limit as an
  // import holds them (1 with the import's message past it). On failure the pipeline is
  // unfitted with no states. Messages go to `ctx` (may be null).
  qmx_status_t fit(qmx::core::Context* ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t* Y);

  // Applies the fitted states in order; `out` is written only when every step succeeded,
  // so it may be X itself. Blocks of rows go through the whole chain in turn, so the one
  // matrix besides X and `out` is the result held until then, in scratch the context keeps
  // for its later calls; a contiguous f64 `out` apart from X takes the rows directly where,
  // before any is written, X and every step are shown to leave nothing that could fail.
  qmx_status_t transform(qmx::core::Context* ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t& out) const;
  // The same answers, for an output the caller drops on any failure (an array of its own):
  // a contiguous row-major f64 one that shares no memory with X receives the rows directly,
  // with no matrix in between, and holds what the steps wrote when the call fails.
  qmx_status_t transform_into_own(qmx::core::Context* ctx, const qmx_matrix_view_t& X,
                                  const qmx_matrix_view_t& out) const;

  // "QMXP" buffer. The two export calls answer false (size / written 0) when the pipeline
  // cannot be exported; they take no context.
  bool serialized_size(uint64_t* out_size) const;
  bool export_to_buffer(uint8_t* destination, uint64_t capacity, uint64_t* out_written) const;
  // Replaces `target` only on success; statuses 2, 14, 15 with their messages, 1 with the
  // Savitzky-Golay degree message for an intact buffer holding a step this build refuses, and
  // 9 when a step's kernel cannot be made.
  static qmx_status_t import_from_buffer(qmx::core::Context* ctx, const uint8_t* data, uint64_t length,
                                         qmx_pipeline_s& target);

  // Gives every Savitzky-Golay state that has none the kernel of its recorded parameters
  // (a fit makes them as it goes; steps of equal parameters share one). 9 with the step's
  // message when one cannot be made; 14 before one would take the kernels held past
  // `byte_limit` bytes. A state left without one is still applied right, by a kernel made
  // for each transform.
  qmx_status_t build_kernels(qmx::core::Context* ctx, uint64_t byte_limit = UINT64_MAX);

  // The model's preprocessing recipe: SNV followed by Savitzky-Golay smoothing, described
  // by its window and polynomial degree. Looks only at the entries.
  qmx_status_t model_snv_savgol_config(qmx::core::Context* ctx, int32_t& window, int32_t& poly_degree) const;
  // Rebuilds the fitted recipe for `width` columns; always discards the previous content.
  qmx_status_t restore_model_snv_savgol(qmx::core::Context* ctx, int64_t width, int32_t window,
                                        int32_t poly_degree);

  // Back to the new state: no entries, no states, width 0, unfitted.
  void reset() noexcept {
    entries.clear();
    states.clear();
    n_features = 0;
    fitted = false;
  }
};

namespace qmx::core {
using Pipeline = ::qmx_pipeline_s;
}  // namespace qmx::core
