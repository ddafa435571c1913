// Cross-product matrices of row-major data, each entry summed over the rows in ascending
// order (the order the moment statistics document), tiled for speed.
#pragma once

#include <cstdint>

namespace qmx::core {

// C (a_cols x b_cols, row-major) = A^T B for row-major A (rows x a_cols) and B (rows x
// b_cols): C(k, l) = sum over rows i, in order, of A(i, k) B(i, l), starting from 0.
void cross_products(const double* A, int64_t a_cols, const double* B, int64_t b_cols, int64_t rows, double* C);

// C (cols x cols) = A^T A, both triangles stored; one triangle is computed and mirrored,
// which is exact because each product commutes and both entries sum in the same order.
void symmetric_cross_products(const double* A, int64_t cols, int64_t rows, double* C);

}  // namespace qmx::core
