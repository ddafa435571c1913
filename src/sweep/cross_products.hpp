// Cross-product matrices read straight from matrix views, each entry summed over the rows
// in ascending order (the order the moment statistics document), tiled and cache-blocked.
#pragma once

#include <cstdint>

#include "virazo/common.h"

namespace qmx::core {

// The rows of a matrix view as the kernels read them: source row i is view row rows[i]
// (row i without a list), each element widened to double and, with a shift, less the shift's
// entry for its column (a reference row of the data: the products are then those of the rows'
// deviations from it).
struct RowSource {
  const void* data = nullptr;
  int64_t row_stride = 0;  // in elements
  int64_t col_stride = 1;
  int64_t cols = 0;
  qmx_dtype_t dtype = QMX_DTYPE_F64;  // F64 or F32
  const int64_t* rows = nullptr;
  const double* shift = nullptr;  // cols values, or null
};

// Which tile kernel runs: chosen by the processor (AVX when it has it, else the baseline
// x86-64 one), or forced (kAvx only where avx_tile_kernel_available()). Both give
// bit-identical results.
enum class TileKernelChoice { kAuto, kBaseline, kAvx };

// A source over a whole F64 or F32 view, or over its listed rows, each less `shift` when given.
RowSource row_source(const qmx_matrix_view_t& view, const int64_t* rows = nullptr,
                     const double* shift = nullptr) noexcept;

// C (a.cols x b.cols, row-major, zero on entry) gets C(k, l) = sum over source rows
// i = 0 .. n - 1, in order, of a_i[k] b_i[l].
void cross_products(const RowSource& a, const RowSource& b, int64_t n, double* C,
                    TileKernelChoice kernel = TileKernelChoice::kAuto);

// C (a.cols x a.cols, zero on entry) = the same for b = a, both triangles stored. One
// triangle is computed and mirrored, which is exact: each product commutes and both
// entries sum in the same order.
void symmetric_cross_products(const RowSource& a, int64_t n, double* C,
                              TileKernelChoice kernel = TileKernelChoice::kAuto);

// True when the processor runs the AVX kernel.
bool avx_tile_kernel_available() noexcept;

// The cross-products of n rows about other points, from their sums about a row: for rows a
// (sums sa, `rows` values) and b (sums sb, `cols` values) with cross-products S,
// out(k, l) = sum of (a_k - u_k)(b_l - v_l) = u_k n v_l + ((S(k, l) - sa_k v_l) - sb_l u_k),
// each entry rounded in that order whichever kernel runs. With `symmetric` (a = b, u = v)
// the upper triangle is formed and mirrored, so the result stays exactly symmetric. `out`
// may be S.
void cross_products_about(const double* S, const double* sa, const double* sb, int64_t rows, int64_t cols, double n,
                          const double* u, const double* v, bool symmetric, double* out,
                          TileKernelChoice kernel = TileKernelChoice::kAuto);

}  // namespace qmx::core
