// The trial trace: an optimizer's trial history as plain arrays in a method-result container
// (per-trial vectors, parameter columns, intermediate reports and errors; texts as int32
// byte vectors with int64 offsets).
#pragma once

#include <cstdint>

#include "core/method_result.hpp"
#include "optimizer/search_space.hpp"
#include "optimizer/trial.hpp"

namespace qmx::core::opt {

// Adds the 33 trace entries of the trials whose id is at least `since` to `result`
// (replacing entries of the same names). Throws std::logic_error when a trial no longer has
// the space's parameter columns or its report sequence numbers, which an optimizer's own
// trials always have.
void pack_trial_trace(const TrialList& trials, const SearchSpace& space, int64_t since, MethodResult& result);

}  // namespace qmx::core::opt
