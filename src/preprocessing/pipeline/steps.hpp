// The pipeline's operator kinds 0 to 14 as one table: how each is fitted, how its fitted
// state is applied, and what shape that state must have.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "preprocessing/pipeline/params.hpp"
#include "preprocessing/pipeline/pipeline.hpp"

namespace qmx::core::pipeline_ops {

using OperatorState = Pipeline::OperatorState;

// What a fitting step works on: the current rows x n matrix and, for the supervised
// kinds, the copied Y (rows x q).
struct FitInput {
  Context* ctx;
  const double* X;
  int64_t rows;
  int64_t n;
  const double* Y;
  int64_t q;
  const ResolvedParams& params;
  std::span<const OperatorState> earlier;  // the states of the steps fitted before this one
};

// Fills the step's state (kind and width are set by the caller) and writes its output.
using FitStep = qmx_status_t (*)(const FitInput& in, OperatorState& state, double* out);
// Applies a fitted state to a rows x n matrix.
using ApplyStep = qmx_status_t (*)(Context* ctx, const OperatorState& state, const double* X, int64_t rows,
                                   int64_t n, double* out);

// What one of the three lists of a consistent fitted state holds, for the width n.
enum class ArrayRule : uint8_t {
  kEmpty,
  kWidth,     // n values
  kOnes,      // n values, each exactly 1.0
  kPositive,  // n values, each above 0
  kRecorded,  // the resolved parameters, equal as doubles
};

struct OperatorRule {
  FitStep fit;
  ApplyStep apply;
  ArrayRule array0;
  ArrayRule array1;
  ArrayRule array2;
  bool supervised;  // needs Y at fit (OSC, EPO)
};

// The rule of a kind the pipeline fits; null for any other code.
const OperatorRule* operator_rule(int32_t kind) noexcept;

// Gives every Savitzky-Golay state that lacks one the kernel of its recorded parameters,
// shared with an earlier state of the same parameters or else made; other kinds have nothing
// to make. 9 with the step's message when one cannot be made; 14 with "QMXP Savitzky-Golay
// kernels exceed the state size limit" before making one that would take the kernels held
// past `byte_limit` bytes (counting its peak while made).
qmx_status_t build_savgol_kernels(Context* ctx, std::vector<OperatorState>& states,
                                  uint64_t byte_limit = UINT64_MAX);

// 0 when (entry, state) is a consistent fitted step for the width n: same kind, the state's
// width n, at most 4 parameters, every value finite, a fitted kind whose parameters resolve
// and lists of exactly its shape. 1, with the message in ctx (may be null), for a step that
// is all of that except that its Savitzky-Golay degree is beyond this build's weight routine
// (check_savgol_reach): well formed, but refused. Else 14, and no message is left anywhere.
qmx_status_t check_fitted_step(Context* ctx, const OperatorEntry& entry, const OperatorState& state, int64_t n);

}  // namespace qmx::core::pipeline_ops
