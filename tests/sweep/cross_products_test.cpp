// The tiled cross-product kernels against the plain loops: bit for bit, each entry summed
// over the rows in order, for both tile kernels.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sweep/cross_products.hpp"
#include "sweep/moments_test_support.hpp"

namespace {

using qmx::core::RowSource;
using qmx::core::TileKernelChoice;

// C(k, l) = sum over rows in order of a(r, k) b(r, l), the product written b * a.
std::vector<double> plain(const std::vector<double>& A, int64_t a_cols, const std::vector<double>& B, int64_t b_cols,
                          const std::vector<int64_t>& rows) {
  std::vector<double> C(a_cols * b_cols, 0.0);
  for (const int64_t r : rows)
    for (int64_t k = 0; k < a_cols; ++k)
      for (int64_t l = 0; l < b_cols; ++l) C[k * b_cols + l] += B[r * b_cols + l] * A[r * a_cols + k];
  return C;
}

std::vector<TileKernelChoice> kernels() {
  std::vector<TileKernelChoice> k = {TileKernelChoice::kBaseline};
  if (qmx::core::avx_tile_kernel_available()) k.push_back(TileKernelChoice::kAvx);
  return k;
}

TEST(CrossProducts, TilesKeepTheRowOrder) {
  // Tile edges, several row chunks (256 rows) and several column blocks (256 columns).
  struct Case {
    int64_t n, a_cols, b_cols;
  } cases[] = {{1, 1, 1}, {5, 3, 2}, {300, 9, 1}, {7, 8, 8}, {257, 263, 3}, {40, 600, 2}, {3, 530, 530}};
  for (const Case& c : cases) {
    const std::string name =
        std::to_string(c.n) + " rows, " + std::to_string(c.a_cols) + " x " + std::to_string(c.b_cols);
    const std::vector<double> A = moments_test::uniform(c.n * c.a_cols, 3 + c.a_cols);
    const std::vector<double> B = moments_test::uniform(c.n * c.b_cols, 5 + c.b_cols);
    std::vector<int64_t> all(c.n);
    for (int64_t i = 0; i < c.n; ++i) all[i] = i;
    const RowSource a = qmx::core::row_source(moments_test::view(A, c.n, c.a_cols));
    const RowSource b = qmx::core::row_source(moments_test::view(B, c.n, c.b_cols));
    const std::vector<double> want = plain(A, c.a_cols, B, c.b_cols, all);
    const std::vector<double> want_sym = plain(A, c.a_cols, A, c.a_cols, all);
    for (const TileKernelChoice k : kernels()) {
      const std::string kernel = k == TileKernelChoice::kAvx ? " avx" : " baseline";
      std::vector<double> C(c.a_cols * c.b_cols, 0.0);
      qmx::core::cross_products(a, b, c.n, C.data(), k);
      EXPECT_EQ(C, want) << name << kernel;
      std::vector<double> S(c.a_cols * c.a_cols, 0.0);
      qmx::core::symmetric_cross_products(a, c.n, S.data(), k);
      EXPECT_EQ(S, want_sym) << name << kernel << " symmetric";
    }
  }
}

TEST(CrossProducts, StridedF32RowsThroughAList) {
  // A column-major F32 matrix read through a list with repeats equals the plain loop over
  // the same listed rows.
  const int64_t n = 20, cols = 11;
  const std::vector<double> values = moments_test::uniform(n * cols, 9);
  std::vector<float> colmajor(n * cols);
  std::vector<double> widened(n * cols);
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t j = 0; j < cols; ++j) {
      colmajor[j * n + i] = static_cast<float>(values[i * cols + j]);
      widened[i * cols + j] = static_cast<float>(values[i * cols + j]);
    }
  }
  const std::vector<int64_t> rows = {19, 3, 3, 0, 7, 12};
  const qmx_matrix_view_t view{colmajor.data(), n, cols, 1, n, QMX_DTYPE_F32, 0};
  const RowSource a = qmx::core::row_source(view, rows.data());
  for (const TileKernelChoice k : kernels()) {
    std::vector<double> S(cols * cols, 0.0);
    qmx::core::symmetric_cross_products(a, static_cast<int64_t>(rows.size()), S.data(), k);
    EXPECT_EQ(S, plain(widened, cols, widened, cols, rows));
  }
}

}  // namespace
