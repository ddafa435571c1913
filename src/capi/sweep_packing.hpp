// How the two sweep records become containers. Each double matrix keeps its table shape,
// or is stored 0 x 0 when the run left it empty (no final fit), so every entry exists; the
// candidate table and a descriptor's parameters always keep theirs. Integer fields become
// double scalars. The record's vectors are moved, not copied.
#pragma once

#include "core/method_result.hpp"
#include "sweep/sweep_result.hpp"
#include "zad/zad_sweep_result.hpp"

namespace qmx::capi {

// 8 double matrices, the int32 "fold_ids" and 41 scalars.
void pack_sweep_result(core::MethodResult& r, core::SweepResult& s);

// 10 double matrices, 5 int32 vectors (folds, routes and the chain descriptor) and 54 scalars.
void pack_zad_sweep_result(core::MethodResult& r, core::ZadSweepResult& s);

}  // namespace qmx::capi
