#include "sweep/cross_products.hpp"

#include <algorithm>
#include <vector>

namespace qmx::core {
namespace {

// Two doubles per operation; lane-wise arithmetic rounds exactly as the scalar loop (no
// contraction, each lane its own sum).
using V2 = double __attribute__((vector_size(16)));

inline V2 load2(const double* p) {
  V2 v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}
inline void store2(double* p, V2 v) { __builtin_memcpy(p, &v, sizeof v); }

// Output tiles are kTile x kTile; the data are packed into panels of kTile columns so a
// tile streams two short contiguous arrays instead of striding through whole rows.
constexpr int64_t kTile = 4;
constexpr int64_t kTileSize = kTile * kTile;
// Rows per chunk: the packed chunk of the wider operand stays near this many doubles, so
// it is read from cache by every tile of the chunk.
constexpr int64_t kChunkDoubles = 32768;

int64_t panel_count(int64_t cols) { return (cols + kTile - 1) / kTile; }

// Rows [r0, r0 + rows) of row-major M (stride cols) into panel-major form: entry (r, c)
// of panel j at out[(j * rows + r) * kTile + c], columns beyond `cols` zero.
void pack_panels(const double* M, int64_t cols, int64_t r0, int64_t rows, double* out) {
  const int64_t panels = panel_count(cols);
  for (int64_t j = 0; j < panels; ++j) {
    const int64_t c0 = j * kTile;
    const int64_t width = std::min(kTile, cols - c0);
    double* dst = out + j * rows * kTile;
    for (int64_t r = 0; r < rows; ++r) {
      const double* src = M + (r0 + r) * cols + c0;
      double* d = dst + r * kTile;
      for (int64_t c = 0; c < width; ++c) d[c] = src[c];
      for (int64_t c = width; c < kTile; ++c) d[c] = 0.0;
    }
  }
}

// acc(k, l) += a(r, k) * b(r, l) over the chunk's rows in order, for one 4 x 4 tile whose
// rows lie `ld` doubles apart.
void tile_kernel(const double* a, const double* b, int64_t rows, double* acc, int64_t ld) {
  double* c0 = acc;
  double* c1 = acc + ld;
  double* c2 = acc + 2 * ld;
  double* c3 = acc + 3 * ld;
  V2 c00 = load2(c0), c01 = load2(c0 + 2);
  V2 c10 = load2(c1), c11 = load2(c1 + 2);
  V2 c20 = load2(c2), c21 = load2(c2 + 2);
  V2 c30 = load2(c3), c31 = load2(c3 + 2);
  for (int64_t r = 0; r < rows; ++r) {
    const double* ar = a + r * kTile;
    const V2 b0 = load2(b + r * kTile);
    const V2 b1 = load2(b + r * kTile + 2);
    const V2 a0 = {ar[0], ar[0]};
    const V2 a1 = {ar[1], ar[1]};
    const V2 a2 = {ar[2], ar[2]};
    const V2 a3 = {ar[3], ar[3]};
    c00 += b0 * a0;
    c01 += b1 * a0;
    c10 += b0 * a1;
    c11 += b1 * a1;
    c20 += b0 * a2;
    c21 += b1 * a2;
    c30 += b0 * a3;
    c31 += b1 * a3;
  }
  store2(c0, c00), store2(c0 + 2, c01);
  store2(c1, c10), store2(c1 + 2, c11);
  store2(c2, c20), store2(c2 + 2, c21);
  store2(c3, c30), store2(c3 + 2, c31);
}

// The tiled product behind both entries, accumulated in place in C. With `symmetric`, B
// is A and only tiles that reach the upper triangle are formed; the rest is mirrored.
void tiled_cross_products(const double* A, int64_t a_cols, const double* B, int64_t b_cols, int64_t rows,
                          bool symmetric, double* C) {
  std::fill(C, C + a_cols * b_cols, 0.0);
  const int64_t ka = panel_count(a_cols);
  const int64_t kb = panel_count(b_cols);
  const int64_t widest = std::max(ka, kb) * kTile;
  const int64_t chunk = std::max<int64_t>(16, kChunkDoubles / std::max<int64_t>(widest, 1));
  const int64_t chunk_rows = std::min(chunk, rows);
  std::vector<double> pa(static_cast<size_t>(chunk_rows * ka * kTile));
  std::vector<double> pb(symmetric ? 0 : static_cast<size_t>(chunk_rows * kb * kTile));
  double edge[kTileSize];
  for (int64_t r0 = 0; r0 < rows; r0 += chunk) {
    const int64_t len = std::min(chunk, rows - r0);
    pack_panels(A, a_cols, r0, len, pa.data());
    const double* packed_b = pa.data();
    if (!symmetric) {
      pack_panels(B, b_cols, r0, len, pb.data());
      packed_b = pb.data();
    }
    for (int64_t i = 0; i < ka; ++i) {
      const double* a = pa.data() + i * len * kTile;
      const int64_t k0 = i * kTile;
      const int64_t height = std::min(kTile, a_cols - k0);
      for (int64_t j = symmetric ? i : 0; j < kb; ++j) {
        const double* b = packed_b + j * len * kTile;
        const int64_t l0 = j * kTile;
        const int64_t width = std::min(kTile, b_cols - l0);
        double* c = C + k0 * b_cols + l0;
        if (height == kTile && width == kTile) {
          tile_kernel(a, b, len, c, b_cols);
          continue;
        }
        // A tile cut by the matrix edge runs on a full local copy of its valid entries.
        for (int64_t t = 0; t < kTileSize; ++t) edge[t] = 0.0;
        for (int64_t t = 0; t < height; ++t)
          for (int64_t u = 0; u < width; ++u) edge[t * kTile + u] = c[t * b_cols + u];
        tile_kernel(a, b, len, edge, kTile);
        for (int64_t t = 0; t < height; ++t)
          for (int64_t u = 0; u < width; ++u) c[t * b_cols + u] = edge[t * kTile + u];
      }
    }
  }
  if (symmetric) {
    for (int64_t k = 1; k < a_cols; ++k)
      for (int64_t l = 0; l < k; ++l) C[k * a_cols + l] = C[l * a_cols + k];
  }
}

}  // namespace

void cross_products(const double* A, int64_t a_cols, const double* B, int64_t b_cols, int64_t rows, double* C) {
  tiled_cross_products(A, a_cols, B, b_cols, rows, false, C);
}

void symmetric_cross_products(const double* A, int64_t cols, int64_t rows, double* C) {
  tiled_cross_products(A, cols, A, cols, rows, true, C);
}

}  // namespace qmx::core
