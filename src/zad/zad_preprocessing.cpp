/*
 * Validates the inputs, then runs each operator of the bank on the same X and adds its output,
 * scaled by its gating weight, into one mixed matrix. Argument checks come first and return early,
 * so the allocating step can rely on a non-empty bank, positive dimensions and products that fit
 * 64 bits. That step runs inside a guard whose cleanup resets the result, and it also resets the
 * result itself before returning an error.
 */
#include "zad/zad_preprocessing.hpp"

#include <limits>

#include "core/boundary.hpp"
#include "models/model.hpp"
#include "zad/strict_operator.hpp"

namespace qmx::core {

namespace {

constexpr uint32_t kHardGating = 0;
constexpr uint32_t kSoftGating = 1;

qmx_status_t refuse(Context* ctx, qmx_status_t status, const char* message) {
  set_error(ctx, message);
  return status;
}

// Steps that allocate and run the operators; the caller converts what escapes.
qmx_status_t mix(Context* ctx, const OperatorBank& bank, uint32_t mode, const qmx_matrix_view_t& X, uint64_t size,
                 ZadPreprocessingResult& out) {
  // The narrowing holds because the caller has already refused banks larger than int32_t can
  // count.
  const auto K = static_cast<int32_t>(bank.entries.size());
  out.n_samples = X.rows;
  out.n_features = X.cols;
  out.n_operators = K;
  out.mode = mode;
  out.weights.assign(static_cast<size_t>(K), 0.0);
  if (mode == kHardGating) {
    out.weights[0] = 1.0;
  } else {
    // Equal shares sum to one: four operators get 0.25 each.
    for (double& w : out.weights) w = 1.0 / static_cast<double>(K);
  }
  out.operator_kinds.reserve(static_cast<size_t>(K));
  out.operator_outputs.assign(static_cast<size_t>(size) * static_cast<size_t>(K), 0.0);
  out.transformed.assign(static_cast<size_t>(size), 0.0);

  std::vector<double> Z;
  for (int32_t j = 0; j < K; ++j) {
    const OperatorEntry& entry = bank.entries[j];
    if (const qmx_status_t s = transform_zad_strict_operator(ctx, entry, X, Z); s != QMX_STATUS_OK) {
      out.reset();
      return s;
    }
    // The loop below reads exactly size values from Z, so a shorter output would be read past its
    // end.
    if (Z.size() != size) {
      out.reset();
      set_error(ctx, "ZAD strict-linear operator returned an unexpected shape");
      return QMX_STATUS_INTERNAL_ERROR;
    }
    out.operator_kinds.push_back(entry.kind);
    // Block j starts at j * size: with a 100 x 50 X, operator 2 starts at element 10000.
    double* block = out.operator_outputs.data() + static_cast<size_t>(j) * size;
    const double w = out.weights[j];
    for (uint64_t i = 0; i < size; ++i) {
      block[i] = Z[i];
      out.transformed[i] = Z[i] * w + out.transformed[i];
    }
  }
  return QMX_STATUS_OK;
}

}  // namespace

qmx_status_t apply_zad_preprocessing(Context* ctx, const OperatorBank& bank, const GatingStrategy& gating,
                                     const qmx_matrix_view_t& X, const qmx_matrix_view_t* Y,
                                     ZadPreprocessingResult& out) {
  // Resetting before the checks means an early return never leaves an earlier call's values in the
  // result.
  out.reset();
  if (const qmx_status_t s = check_model_view(ctx, X, "X"); s != QMX_STATUS_OK) return s;
  if (X.rows < 1 || X.cols < 1) {
    return refuse(ctx, QMX_STATUS_INVALID_ARGUMENT, "ZAD preprocessing requires a non-empty X matrix");
  }
  if (bank.entries.empty()) {
    return refuse(ctx, QMX_STATUS_INVALID_ARGUMENT, "ZAD preprocessing requires at least one operator");
  }
  if (gating.kind != kHardGating && gating.kind != kSoftGating) {
    return refuse(ctx, QMX_STATUS_UNSUPPORTED, "ZAD preprocessing currently supports soft and hard gating only");
  }
  if (Y != nullptr) {
    if (const qmx_status_t s = check_model_view(ctx, *Y, "Y"); s != QMX_STATUS_OK) return s;
    if (Y->rows != X.rows) {
      set_errorf(ctx, "Y rows (%lld) must match X rows (%lld)", static_cast<long long>(Y->rows),
                 static_cast<long long>(X.rows));
      return QMX_STATUS_SHAPE_MISMATCH;
    }
  }
  if (bank.entries.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    return refuse(ctx, QMX_STATUS_INVALID_ARGUMENT, "ZAD preprocessing operator count is too large");
  }
  // Both dimensions are at least 1 here, so the unsigned casts keep their values. total serves
  // only to prove that the size * K allocation does not wrap.
  uint64_t size = 0, total = 0;
  if (__builtin_mul_overflow(static_cast<uint64_t>(X.rows), static_cast<uint64_t>(X.cols), &size) ||
      __builtin_mul_overflow(size, static_cast<uint64_t>(bank.entries.size()), &total)) {
    return refuse(ctx, QMX_STATUS_INVALID_ARGUMENT, "ZAD preprocessing output shape is too large");
  }
  const qmx_status_t s = guarded_operation(
      ctx, "applying ZAD preprocessing", [&] { out.reset(); },
      [&] { return mix(ctx, bank, gating.kind, X, size, out); });
  // ctx may be null, so it is tested before its error text is cleared.
  if (s == QMX_STATUS_OK && ctx != nullptr) ctx->clear_error();
  return s;
}

}  // namespace qmx::core
