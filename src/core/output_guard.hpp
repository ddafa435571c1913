// Finite in, finite out: a call that writes numbers for its caller from finite inputs writes
// only finite numbers. Where one is not (a stored state no fit leaves, an overflow inside a
// kernel), the call answers 7 naming the method and the first such value's position, and
// `out` holds what the call's failure leaves there. Outputs a method defines as non-finite
// for finite input are not guarded.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "core/context.hpp"
#include "core/simd.hpp"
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

// A fit that read some of a caller's rows through `copy` (a copy of them, or a view of a block
// of them) refuses its first NaN or infinity as "<name> contains NaN or Inf at row i col j",
// i a row of the copy. Where the context holds exactly that refusal, the message names the
// caller's row instead, `caller_row` for the copy's row at.row; any other message (the fit
// refused something else first) is kept.
void place_refused_cell(Context* ctx, const char* name, Cell at, int64_t caller_row) noexcept;

// The same for the first non-finite cell of `copy`, whose row i is the caller's row_of(i).
template <class RowOf>
void place_refused_cell(Context* ctx, const qmx_matrix_view_t& copy, const char* name, RowOf row_of) noexcept {
  const Cell at = first_non_finite(copy);
  if (at.found()) place_refused_cell(ctx, name, at, static_cast<int64_t>(row_of(at.row)));
}

// "<method> wrote a non-finite value at row R, column C from finite input", 7.
qmx_status_t refuse_non_finite_output(Context* ctx, const char* method, Cell at) noexcept;

// The guard itself: 0 when every value of `out` is finite or some input is not; else 7, with
// the message above in ctx (when there is one).
qmx_status_t guard_finite_output(Context* ctx, const char* method,
                                 std::initializer_list<const qmx_matrix_view_t*> inputs,
                                 const qmx_matrix_view_t& out) noexcept;

// What a kernel entry tells its caller about `out` beside its status, so that the caller's
// guard neither reads `out` a second time nor reads values the kernel never wrote.
enum class Written : uint8_t {
  kUnknown,    // nothing: a guarding caller reads out itself
  kAllFinite,  // every value written, each found finite as it was written or by a scan
  kNonFinite,  // every value written, `at` the first non-finite one (the kernel's guard refused)
  kNotAll,     // the kernel refused on its own: out may hold values it never wrote
};

struct KernelResult {
  qmx_status_t status = QMX_STATUS_OK;
  Written written = Written::kUnknown;
  Cell at{};
  // A bare status says nothing of out.
  constexpr KernelResult(qmx_status_t s = QMX_STATUS_OK, Written w = Written::kUnknown, Cell c = {}) noexcept
      : status(s), written(w), at(c) {}
};

// A write loop's test of the values it writes, as it writes them: x - x is +0 (all bits
// clear) for a finite x and NaN for an infinity or a NaN, so the OR of the bits of x - x over
// the values is clear only when every one is finite (a rounding mode other than the default
// may give -0, which reads as "not shown finite", never the other way). Two instructions a
// vector, kept in lanes so the loops stay vectorized; read once, after the loop. The values
// written are those the loop computes, untouched.
template <class V>
struct LaneTest {
  using Bits = decltype(V{} != V{});
  Bits bad{};
  bool scalar_bad = false;
  QMX_ALWAYS_INLINE void lanes(V v) noexcept { bad |= reinterpret_cast<Bits>(v - v); }
  QMX_ALWAYS_INLINE void one(double x) noexcept { scalar_bad |= !(x - x == 0.0); }
  QMX_ALWAYS_INLINE bool all_finite() const noexcept {
    bool any = scalar_bad;
    for (int l = 0; l < simd::kLanes<V>; ++l) any |= bad[l] != 0;
    return !any;
  }
};

// A LaneTest's stand-in for values already proven finite, or not to be tested: tests nothing.
struct NoLaneTest {
  template <class V>
  QMX_ALWAYS_INLINE void lanes(V) noexcept {}
  QMX_ALWAYS_INLINE void one(double) noexcept {}
};

}  // namespace qmx::core
