/*
 * Turns one operator entry into a sparse p x p matrix whose rows are shifted copies of a single
 * convolution kernel, cut off at the matrix edges. The public function empties the caller's
 * object, then build picks the kernel by operator kind, checks it and fills a local matrix that is
 * moved out only once complete. A refusal leaves a message and a status, so a kind without a
 * banded form can be told from a bad argument.
 */
#include "zad/banded_operator.hpp"

#include <cmath>

#include "zad/operator_kernels.hpp"

namespace qmx::core {

namespace {

constexpr int64_t kMaxIndex = 2147483646;  // indices and offsets are 32-bit

qmx_status_t refuse(Context* ctx, const char* message) {
  set_error(ctx, message);
  return QMX_STATUS_INVALID_ARGUMENT;
}

qmx_status_t build(Context* ctx, const OperatorEntry& op, int64_t p, BandedLinearOperator& out) {
  if (p < 1) return refuse(ctx, "ZAD banded operator requires a positive feature count");
  zad::Kernel kernel;
  if (op.kind == QMX_OPERATOR_IDENTITY) {
    if (const qmx_status_t s = zad::check_identity_params(ctx, op); s != QMX_STATUS_OK) return s;
    kernel = {1.0};
  } else if (zad::kernel_builder(op.kind) != nullptr) {
    if (const qmx_status_t s = zad::built_kernel(ctx, op, kernel); s != QMX_STATUS_OK) return s;
  } else if (op.kind == QMX_OPERATOR_DETREND || op.kind == QMX_OPERATOR_WHITTAKER) {
    set_error(ctx, "ZAD operator is not banded under the current moment route");
    return QMX_STATUS_UNSUPPORTED;
  } else {
    set_errorf(ctx, "operator %d is not a supported banded ZAD operator", op.kind);
    return QMX_STATUS_UNSUPPORTED;
  }
  if (kernel.empty()) return refuse(ctx, "ZAD banded operator kernel must not be empty");
  if (p > kMaxIndex) return refuse(ctx, "ZAD banded operator feature count exceeds int32 storage");
  for (double tap : kernel) {
    if (!std::isfinite(tap)) return refuse(ctx, "ZAD banded operator kernel contains NaN or Inf");
  }

  const int64_t L = static_cast<int64_t>(kernel.size());
  // Index of the centre tap: L = 5 gives h = 2, so row r reaches from column r - 2 to r + 2. With
  // an even L the extra tap lies on the right: L = 4 gives h = 1 and columns r - 1 to r + 2.
  const int64_t h = (L - 1) / 2;
  BandedLinearOperator A;
  A.n_features = p;
  A.row_offsets.assign(static_cast<size_t>(p + 1), 0);
  A.columns.reserve(static_cast<size_t>(p * L));
  A.values.reserve(static_cast<size_t>(p * L));
  for (int64_t r = 0; r < p; ++r) {
    A.row_offsets[r] = static_cast<int32_t>(A.columns.size());
    for (int64_t i = 0; i < L; ++i) {
      const int64_t c = r - h + i;
      // Taps beyond the edges are dropped, not folded back: with L = 3, row 0 starts at its second
      // tap in column 0. As c grows with i, columns increase within the row.
      if (kernel[i] == 0.0 || c < 0 || c >= p) continue;
      // A size of exactly kMaxIndex still passes and becomes 2147483647 after the push, the
      // largest value a row offset can hold.
      if (static_cast<int64_t>(A.columns.size()) > kMaxIndex) {
        return refuse(ctx, "ZAD banded operator has too many non-zero entries");
      }
      A.columns.push_back(static_cast<int32_t>(c));
      A.values.push_back(kernel[i]);
    }
  }
  A.row_offsets[p] = static_cast<int32_t>(A.columns.size());
  out = std::move(A);
  return QMX_STATUS_OK;
}

}  // namespace

qmx_status_t build_zad_banded_operator(Context* ctx, const OperatorEntry& op, int64_t n_features,
                                       BandedLinearOperator& out) {
  // Reset first (releasing the lists): a failure never leaves an earlier operator behind.
  out = BandedLinearOperator{};
  const qmx_status_t s = build(ctx, op, n_features, out);
  if (s == QMX_STATUS_OK && ctx != nullptr) ctx->clear_error();
  return s;
}

}  // namespace qmx::core
