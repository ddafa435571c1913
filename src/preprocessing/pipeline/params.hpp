// Operator parameters of the pipeline: the records a fit resolves from an entry's list
// (defaults when the list is empty), and the values a fitted state records of them.
#pragma once

#include <cstdint>

#include "core/context.hpp"
#include "sweep/operator_bank.hpp"
#include "virazo/common.h"

namespace qmx::core::pipeline_ops {

// The kinds the pipeline fits; 15 to 19 are accepted by the add call only.
inline constexpr int32_t kMaxFittedKind = QMX_OPERATOR_WAVELET_DENOISE;

struct SavGolParams {
  int32_t window = 11;
  int32_t poly_degree = 3;
  int32_t derivative_order = 0;
  double delta = 1.0;
};

struct NorrisWilliamsParams {
  int32_t segment = 5;
  int32_t gap = 3;
  int32_t derivative_order = 1;
};

struct AslsParams {
  double lambda = 1e5;
  double asymmetry = 0.001;
  int32_t iterations = 10;
};

// OSC and EPO.
struct ProjectionParams {
  int32_t max_iter = 100;
  double tol = 1e-10;
};

struct WaveletParams {
  int32_t levels = 1;
  double threshold = 0.0;
};

struct ResolvedParams {
  int32_t degree = 0;  // EMSC, detrend
  SavGolParams savgol;
  NorrisWilliamsParams norris_williams;
  AslsParams asls;
  ProjectionParams projection;
  WaveletParams wavelet;
  // What the fitted state lists in array1 for kinds 6 to 11 and 14, as doubles.
  double recorded[4] = {};
  int32_t recorded_count = 0;
};

// Resolves an entry's parameters by its kind's rules (count, then each value, then the
// cross-rules, and last check_savgol_reach). The first failure leaves its message in ctx
// (may be null) and gives 1. Kinds without rules (15 and above) resolve to nothing.
qmx_status_t resolve_params(Context* ctx, const OperatorEntry& entry, ResolvedParams& out);

// resolve_params short of its last rule. A stored step whose parameters pass these rules is
// well formed; the last rule depends on what this build's weight routine can serve.
qmx_status_t resolve_param_rules(Context* ctx, const OperatorEntry& entry, ResolvedParams& out);

// That last rule, on resolved parameters of `kind`: 0, or for a Savitzky-Golay kind whose
// degree the weight routine does not serve at its window, the shared check's 1 and message.
qmx_status_t check_savgol_reach(Context* ctx, int32_t kind, const ResolvedParams& p);

// The common Savitzky-Golay rules, in order, short of the weight routine's reach.
qmx_status_t validate_savgol_params(Context* ctx, const SavGolParams& p);

}  // namespace qmx::core::pipeline_ops

namespace qmx::core::pipeline_ops {

// A recorded integer parameter read back from a fitted state: truncated toward zero,
// saturating at the 32-bit range (NaN gives 0) so no value can make the conversion undefined.
inline int32_t truncate_recorded(double v) noexcept {
  if (!(v == v)) return 0;
  if (v <= -2147483648.0) return INT32_MIN;
  if (v >= 2147483647.0) return INT32_MAX;
  return static_cast<int32_t>(v);
}

}  // namespace qmx::core::pipeline_ops
