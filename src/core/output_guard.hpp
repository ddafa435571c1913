// Finite in, finite out: a call that writes numbers for its caller from finite inputs writes
// only finite numbers. Where one is not (a stored state no fit leaves, an overflow inside a
// kernel), the call answers 7 naming the method and the first such value's position, and
// `out` holds what the call's failure leaves there. Outputs a method defines as non-finite
// for finite input are not guarded.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "core/context.hpp"
#include "virazo/common.h"

namespace qmx::core {

// A matrix position, row and column from 0; row -1 when there is none.
struct Cell {
  int64_t row = -1;
  int64_t col = -1;
  bool found() const noexcept { return row >= 0; }
};

// The first element of a valid view that is NaN or infinite, in row-major order (F64 and F32;
// integer views hold none).
Cell first_non_finite(const qmx_matrix_view_t& view) noexcept;

// Whether every element of every view is finite.
bool all_finite(std::initializer_list<const qmx_matrix_view_t*> views) noexcept;

// "<method> wrote a non-finite value at row R, column C from finite input", 7.
qmx_status_t refuse_non_finite_output(Context* ctx, const char* method, Cell at) noexcept;

// The guard itself: 0 when every value of `out` is finite or some input is not; else 7, with
// the message above in ctx (when there is one).
qmx_status_t guard_finite_output(Context* ctx, const char* method,
                                 std::initializer_list<const qmx_matrix_view_t*> inputs,
                                 const qmx_matrix_view_t& out) noexcept;

// The last view this thread's guard scanned and found all finite. A caller whose only write
// to a view is a guarded call that ends there need not scan the view a second time.
void note_all_finite(const qmx_matrix_view_t& view) noexcept;
// Whether `view` (its memory, shape, strides and type) is the view last noted; the note is
// forgotten either way.
bool take_all_finite(const qmx_matrix_view_t& view) noexcept;
void forget_all_finite() noexcept;

}  // namespace qmx::core
