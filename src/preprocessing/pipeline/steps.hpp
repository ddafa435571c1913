// The pipeline's operator kinds 0 to 14 as one table: how each is fitted, how its fitted
// state is applied, and what shape that state must have.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "preprocessing/pipeline/operators.hpp"
#include "preprocessing/pipeline/params.hpp"
#include "preprocessing/pipeline/pipeline.hpp"

namespace qmx::core::pipeline_ops {

using OperatorState = Pipeline::OperatorState;

// The context's state-size limit; the default one without a context.
uint64_t state_size_limit(const Context* ctx) noexcept;

// The Savitzky-Golay kernels one chain holds, each counted once, against a byte limit. The fit
// and the import both make their kernels through here, so a fit keeps no more of them than
// an import of its buffer would make.
class SavgolKernels {
 public:
  // `past_limit` is the status of the refusal: a parameter refusal at fit, a buffer refusal
  // at import.
  SavgolKernels(uint64_t byte_limit, qmx_status_t past_limit) noexcept
      : limit_(byte_limit), past_limit_(past_limit) {}

  // The kernel for p: the one an earlier state holds for the same parameters, else a new one,
  // provided its peak while made, with the kernels already held, stays within the limit.
  // Past it: `past_limit` with "QMXP Savitzky-Golay kernels exceed the state size limit";
  // 9 with the step's message when the kernel cannot be made.
  qmx_status_t kernel_for(Context* ctx, const SavGolParams& p, std::span<const OperatorState> earlier,
                          SavgolKernel& kernel);

 private:
  uint64_t limit_;
  uint64_t held_ = 0;
  qmx_status_t past_limit_;
};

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
  SavgolKernels& savgol_kernels;           // the chain's kernels, within the state-size limit
};

// Fills the step's state (kind and width are set by the caller) and writes its output.
using FitStep = qmx_status_t (*)(const FitInput& in, OperatorState& state, double* out);
// Applies a fitted state to a rows x n matrix. Each output row is decided by its input row and
// the state alone, so a caller may apply a state to any run of rows on its own (a refusal
// names the row by its place in that run).
using ApplyStep = qmx_status_t (*)(Context* ctx, const OperatorState& state, const double* X, int64_t rows,
                                   int64_t n, double* out);

// A fitted state made ready, once per transform, for runs of rows of one width: what every run
// would otherwise make again (a design, a factorisation) is made once. Its runs give the
// state's ApplyStep bits; a state that would refuse is not made ready.
class PreparedStep {
 public:
  virtual ~PreparedStep() = default;
  virtual void apply(const double* X, int64_t rows, double* out) const noexcept = 0;
  // For rows whose values are all within M in magnitude: every value the step computes is
  // finite when M <= `limit`, and every value it writes is within M * `gain`. False where the
  // step shows no such bounds.
  virtual bool bounds(double& /*limit*/, double& /*gain*/) const noexcept { return false; }
};
// Null where the kind has nothing to make, or where applying the state would refuse.
using PrepareStep = std::unique_ptr<const PreparedStep> (*)(const OperatorState& state, int64_t n);

// What one of the three lists of a consistent fitted state holds, for the width n.
enum class ArrayRule : uint8_t {
  kEmpty,
  kWidth,     // n values
  kOnes,      // n values, each exactly 1.0
  kScales,    // n values, each a scale some fit leaves: positive and normal
  kRecorded,  // the resolved parameters, equal as doubles
};

struct OperatorRule {
  FitStep fit;
  ApplyStep apply;
  ArrayRule array0;
  ArrayRule array1;
  ArrayRule array2;
  bool supervised;  // needs Y at fit (OSC, EPO)
  PrepareStep prepare;  // null for kinds with nothing to make once
};

// The rule of a kind the pipeline fits; null for any other code.
const OperatorRule* operator_rule(int32_t kind) noexcept;

// Whether applying `state` a few rows at a time costs no more than over all the rows at once:
// a kind the pipeline fits, whose Savitzky-Golay kernel, for those kinds, is kept with the state
// (a kernel made for the call would be made again for every run of rows).
bool applies_by_blocks(const OperatorState& state) noexcept;

// Gives every Savitzky-Golay state that lacks one the kernel of its recorded parameters
// through `kernels`; other kinds have nothing to make. Its statuses.
qmx_status_t build_savgol_kernels(Context* ctx, std::vector<OperatorState>& states, SavgolKernels& kernels);

// The name of the first list of `state` that its kind fills with scales (the divisors of
// autoscaling and Pareto scaling) and that holds one no fit leaves: zero, negative or
// subnormal. Null when there is none, and for kinds without scales.
const char* list_with_unfitted_scale(const OperatorState& state) noexcept;

// 0 when (entry, state) is a consistent fitted step for the width n: same kind, the state's
// width n, at most 4 parameters, every value finite, a fitted kind whose parameters resolve
// and lists of exactly its shape. 1, with the message in ctx (may be null), for a step that
// is all of that except that its Savitzky-Golay degree is beyond this build's weight routine
// (check_savgol_reach): well formed, but refused. Else 14, and no message is left anywhere.
qmx_status_t check_fitted_step(Context* ctx, const OperatorEntry& entry, const OperatorState& state, int64_t n);

}  // namespace qmx::core::pipeline_ops
