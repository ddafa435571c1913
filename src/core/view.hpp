// Matrix view checks, written once and named.
#pragma once

#include <cstddef>
#include <cstdint>

#include "virazo/common.h"

namespace qmx::core {

// The validity test every consumer applies first (data type, extents, strides, data), then
// the reach of a non-empty view: its largest element offset, and that offset in bytes, must
// fit in int64 (5 otherwise), since every element offset is formed in int64.
qmx_status_t validate_nonnull_view(const qmx_matrix_view_t& view) noexcept;

// The validity test without the reach, for a caller that reports an unreachable view in its
// own words.
qmx_status_t validate_view_layout(const qmx_matrix_view_t& view) noexcept;

// Whether (rows - 1) * row_stride + (cols - 1) * col_stride, and that offset times the
// element size, fit in int64; an extent of at most 1 adds nothing, whatever its stride.
// Negative strides along longer extents do not fit. Empty views always fit.
bool view_reach_fits(const qmx_matrix_view_t& view) noexcept;

inline bool view_is_empty(const qmx_matrix_view_t& v) noexcept { return v.rows == 0 || v.cols == 0; }

// Contiguous row-major F64: validity, then type (4), then column stride (5), then
// row stride against cols on a non-empty view (5). The augmenters' shared view test.
qmx_status_t check_rowmajor_f64(const qmx_matrix_view_t& view) noexcept;

// The augmenters' compact view test: type first (4, so an unknown type is 4 too), negative
// extents (1), column stride 1 with more than one column and row stride cols with more than
// one row (5), then null data on a non-empty view (2). Strides along an extent of at most 1
// are not looked at. Last, the reach (5).
qmx_status_t check_compact_rowmajor_f64(const qmx_matrix_view_t& view) noexcept;

// Element access for F64 views of any stride.
inline double& at(const qmx_matrix_view_t& v, int64_t i, int64_t j) noexcept {
  return static_cast<double*>(v.data)[i * v.row_stride + j * v.col_stride];
}

// A row-major F64 view over caller storage (row stride cols, at least 1).
qmx_matrix_view_t rowmajor_f64_view(double* data, int64_t rows, int64_t cols) noexcept;

// True when [a, a + a_bytes) and [b, b + b_bytes) share a byte.
bool byte_ranges_overlap(const void* a, size_t a_bytes, const void* b, size_t b_bytes) noexcept;

// True when the byte spans of two views, from the first element to the end of the last,
// share a byte. Empty views share nothing; a span that cannot be bounded (64-bit overflow,
// negative stride) counts as shared. Interleaved views count as overlapping too.
bool views_overlap(const qmx_matrix_view_t& a, const qmx_matrix_view_t& b) noexcept;

}  // namespace qmx::core
