#include "sweep/cross_products.hpp"

#include <algorithm>
#include <type_traits>
#include <vector>

#include "core/simd.hpp"
#include "preprocessing/savitzky_golay.hpp"

namespace qmx::core {
namespace {

// Lane-wise arithmetic rounds exactly as the scalar loop: a multiply, then an add, each
// lane its own sum (no contraction, no fused multiply-add), so both kernels below give
// bit-identical results.
using pp::detail::load2;
using pp::detail::store2;
using pp::detail::V2;
using V4 = double __attribute__((vector_size(32)));

// Data are packed into panels of kPanel columns, so a tile streams short contiguous arrays
// instead of striding through whole rows. An output tile is kPanel rows by two panels.
constexpr int64_t kPanel = 4;
constexpr int64_t kBlock = 2 * kPanel;
// Cache blocking: a chunk of kRowChunk rows of a block of kColumnBlock columns of B (a
// multiple of kBlock) stays in cache while every row panel of A passes over it.
constexpr int64_t kRowChunk = 256;
constexpr int64_t kColumnBlock = 256;

template <class T>
void pack_typed(const RowSource& src, int64_t c_begin, int64_t c_end, int64_t r0, int64_t rows, int64_t panels,
                double* out) {
  const T* data = static_cast<const T*>(src.data);
  for (int64_t j = 0; j < panels; ++j) {
    const int64_t c0 = c_begin + j * kPanel;
    const int64_t width = std::clamp<int64_t>(c_end - c0, 0, kPanel);
    double* dst = out + j * rows * kPanel;
    // The panel's shift (zeros without one: x - 0 is x, signed zeros included).
    double s[kPanel] = {0.0, 0.0, 0.0, 0.0};
    if (src.shift != nullptr) {
      for (int64_t c = 0; c < width; ++c) s[c] = src.shift[c0 + c];
    }
    const bool whole = std::is_same_v<T, double> && width == kPanel && src.col_stride == 1;
    const V2 s01 = {s[0], s[1]};
    const V2 s23 = {s[2], s[3]};
    for (int64_t r = 0; r < rows; ++r) {
      double* d = dst + r * kPanel;
      const int64_t row = src.rows != nullptr ? src.rows[r0 + r] : r0 + r;
      const T* x = data + row * src.row_stride + c0 * src.col_stride;
      if constexpr (std::is_same_v<T, double>) {
        if (whole) {
          store2(d, load2(x) - s01);
          store2(d + 2, load2(x + 2) - s23);
          continue;
        }
      }
      for (int64_t c = width; c < kPanel; ++c) d[c] = 0.0;
      for (int64_t c = 0; c < width; ++c) d[c] = static_cast<double>(x[c * src.col_stride]) - s[c];
    }
  }
}

// Source rows [r0, r0 + rows) of columns [c_begin, c_end) into `panels` panels: entry
// (r, c) of panel j at out[(j * rows + r) * kPanel + c], columns past c_end zero.
void pack_panels(const RowSource& src, int64_t c_begin, int64_t c_end, int64_t r0, int64_t rows, int64_t panels,
                 double* out) {
  if (src.dtype == QMX_DTYPE_F32) {
    pack_typed<float>(src, c_begin, c_end, r0, rows, panels, out);
  } else {
    pack_typed<double>(src, c_begin, c_end, r0, rows, panels, out);
  }
}

// acc(t, u) += a(r, t) * b(r, u) over the chunk's rows in order, for a 4 x 4 tile whose
// rows lie `ld` doubles apart. Baseline x86-64: two doubles per operation.
void tile_4x4(const double* a, const double* b, int64_t rows, double* acc, int64_t ld) {
  double* c0 = acc;
  double* c1 = acc + ld;
  double* c2 = acc + 2 * ld;
  double* c3 = acc + 3 * ld;
  V2 c00 = load2(c0), c01 = load2(c0 + 2);
  V2 c10 = load2(c1), c11 = load2(c1 + 2);
  V2 c20 = load2(c2), c21 = load2(c2 + 2);
  V2 c30 = load2(c3), c31 = load2(c3 + 2);
  for (int64_t r = 0; r < rows; ++r) {
    const double* ar = a + r * kPanel;
    const V2 b0 = load2(b + r * kPanel);
    const V2 b1 = load2(b + r * kPanel + 2);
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

// Two panels `stride` doubles apart make the 8 columns of the tile.
void tile_4x8_baseline(const double* a, const double* b, int64_t stride, int64_t rows, double* acc, int64_t ld) {
  tile_4x4(a, b, rows, acc, ld);
  tile_4x4(a, b + stride, rows, acc + kPanel, ld);
}

// The same 4 x 8 tile four doubles at a time, for processors with AVX. The 32-byte
// vectors are moved with memcpy in place, since no default-target helper may take them,
// and the tile is spelled out so its eight sums stay in registers.
QMX_TARGET_AVX void tile_4x8_avx(const double* a, const double* b, int64_t stride, int64_t rows,
                                                 double* acc, int64_t ld) {
  constexpr size_t kBytes = sizeof(V4);
  const double* b_right = b + stride;
  double* c0 = acc;
  double* c1 = acc + ld;
  double* c2 = acc + 2 * ld;
  double* c3 = acc + 3 * ld;
  V4 c00, c01, c10, c11, c20, c21, c30, c31;
  __builtin_memcpy(&c00, c0, kBytes), __builtin_memcpy(&c01, c0 + 4, kBytes);
  __builtin_memcpy(&c10, c1, kBytes), __builtin_memcpy(&c11, c1 + 4, kBytes);
  __builtin_memcpy(&c20, c2, kBytes), __builtin_memcpy(&c21, c2 + 4, kBytes);
  __builtin_memcpy(&c30, c3, kBytes), __builtin_memcpy(&c31, c3 + 4, kBytes);
  for (int64_t r = 0; r < rows; ++r) {
    const double* ar = a + r * kPanel;
    V4 b0, b1;
    __builtin_memcpy(&b0, b + r * kPanel, kBytes);
    __builtin_memcpy(&b1, b_right + r * kPanel, kBytes);
    const V4 a0 = {ar[0], ar[0], ar[0], ar[0]};
    const V4 a1 = {ar[1], ar[1], ar[1], ar[1]};
    const V4 a2 = {ar[2], ar[2], ar[2], ar[2]};
    const V4 a3 = {ar[3], ar[3], ar[3], ar[3]};
    c00 += b0 * a0;
    c01 += b1 * a0;
    c10 += b0 * a1;
    c11 += b1 * a1;
    c20 += b0 * a2;
    c21 += b1 * a2;
    c30 += b0 * a3;
    c31 += b1 * a3;
  }
  __builtin_memcpy(c0, &c00, kBytes), __builtin_memcpy(c0 + 4, &c01, kBytes);
  __builtin_memcpy(c1, &c10, kBytes), __builtin_memcpy(c1 + 4, &c11, kBytes);
  __builtin_memcpy(c2, &c20, kBytes), __builtin_memcpy(c2 + 4, &c21, kBytes);
  __builtin_memcpy(c3, &c30, kBytes), __builtin_memcpy(c3 + 4, &c31, kBytes);
}

using TileKernel = void (*)(const double*, const double*, int64_t, int64_t, double*, int64_t);

// One row of cross_products_about: out[l] = a v[l] + ((S[l] - b v[l]) - sb[l] c) for l in
// [0, m), a = u_k n, b = sa_k, c = u_k; lane by lane the scalar order, so both kernels agree
// bit for bit. S and out may be the same storage.
void about_row_baseline(const double* S, const double* v, const double* sb, double a, double b, double c, int64_t m,
                        double* out) {
  const V2 A = {a, a}, B = {b, b}, Cu = {c, c};
  int64_t l = 0;
  for (; l + 2 <= m; l += 2) {
    const V2 vl = load2(v + l);
    store2(out + l, A * vl + ((load2(S + l) - B * vl) - load2(sb + l) * Cu));
  }
  for (; l < m; ++l) out[l] = a * v[l] + ((S[l] - b * v[l]) - sb[l] * c);
}

QMX_TARGET_AVX void about_row_avx(const double* S, const double* v, const double* sb, double a, double b, double c,
                                  int64_t m, double* out) {
  constexpr size_t kBytes = sizeof(V4);
  const V4 A = {a, a, a, a}, B = {b, b, b, b}, Cu = {c, c, c, c};
  int64_t l = 0;
  for (; l + 4 <= m; l += 4) {
    V4 vl, sl, wl;
    __builtin_memcpy(&vl, v + l, kBytes);
    __builtin_memcpy(&sl, S + l, kBytes);
    __builtin_memcpy(&wl, sb + l, kBytes);
    const V4 r = A * vl + ((sl - B * vl) - wl * Cu);
    __builtin_memcpy(out + l, &r, kBytes);
  }
  for (; l < m; ++l) out[l] = a * v[l] + ((S[l] - b * v[l]) - sb[l] * c);
}

// The product behind both entries, accumulated in place in C. With `symmetric`, B is A and
// only the tiles that reach the upper triangle are formed; the rest is mirrored.
void tiled_cross_products(const RowSource& A, const RowSource& B, int64_t n, bool symmetric, double* C,
                          TileKernelChoice choice) {
  const bool avx =
      choice == TileKernelChoice::kAvx || (choice == TileKernelChoice::kAuto && avx_tile_kernel_available());
  const TileKernel kernel = avx ? tile_4x8_avx : tile_4x8_baseline;
  const int64_t a_cols = A.cols;
  const int64_t b_cols = B.cols;
  const int64_t chunk = std::min(kRowChunk, n);
  std::vector<double> pb(static_cast<size_t>(chunk * kColumnBlock));
  std::vector<double> pa(static_cast<size_t>(chunk * kPanel));
  double edge[kPanel * kBlock];
  for (int64_t l_begin = 0; l_begin < b_cols; l_begin += kColumnBlock) {
    const int64_t l_end = std::min(b_cols, l_begin + kColumnBlock);
    const int64_t b_panels = 2 * ((l_end - l_begin + kBlock - 1) / kBlock);
    // Row panels wholly below the column block have no tile on or above the diagonal.
    const int64_t k_end = symmetric ? std::min(a_cols, l_end) : a_cols;
    for (int64_t r0 = 0; r0 < n; r0 += chunk) {
      const int64_t len = std::min(chunk, n - r0);
      const int64_t stride = len * kPanel;  // between packed panels
      pack_panels(B, l_begin, l_end, r0, len, b_panels, pb.data());
      for (int64_t k0 = 0; k0 < k_end; k0 += kPanel) {
        pack_panels(A, k0, a_cols, r0, len, 1, pa.data());
        const int64_t height = std::min(kPanel, a_cols - k0);
        const int64_t l_first = symmetric ? std::max(l_begin, k0 - k0 % kBlock) : l_begin;
        for (int64_t l0 = l_first; l0 < l_end; l0 += kBlock) {
          const double* b = pb.data() + ((l0 - l_begin) / kPanel) * stride;
          const int64_t width = std::min(kBlock, b_cols - l0);
          double* c = C + k0 * b_cols + l0;
          if (height == kPanel && width == kBlock) {
            kernel(pa.data(), b, stride, len, c, b_cols);
            continue;
          }
          // A tile cut by the matrix edge runs on a local copy of its valid entries.
          std::fill(edge, edge + kPanel * kBlock, 0.0);
          for (int64_t t = 0; t < height; ++t)
            for (int64_t u = 0; u < width; ++u) edge[t * kBlock + u] = c[t * b_cols + u];
          kernel(pa.data(), b, stride, len, edge, kBlock);
          for (int64_t t = 0; t < height; ++t)
            for (int64_t u = 0; u < width; ++u) c[t * b_cols + u] = edge[t * kBlock + u];
        }
      }
    }
  }
  if (symmetric) {
    for (int64_t k = 1; k < a_cols; ++k)
      for (int64_t l = 0; l < k; ++l) C[k * a_cols + l] = C[l * a_cols + k];
  }
}

}  // namespace

RowSource row_source(const qmx_matrix_view_t& view, const int64_t* rows, const double* shift) noexcept {
  RowSource s;
  s.data = view.data;
  s.row_stride = view.row_stride;
  s.col_stride = view.col_stride;
  s.cols = view.cols;
  s.dtype = view.dtype;
  s.rows = rows;
  s.shift = shift;
  return s;
}

// Off x86 the AVX tile is built for the default target and never chosen.
bool avx_tile_kernel_available() noexcept {
#if QMX_SIMD_X86
  return __builtin_cpu_supports("avx");
#else
  return false;
#endif
}

void cross_products(const RowSource& a, const RowSource& b, int64_t n, double* C, TileKernelChoice kernel) {
  tiled_cross_products(a, b, n, false, C, kernel);
}

void symmetric_cross_products(const RowSource& a, int64_t n, double* C, TileKernelChoice kernel) {
  tiled_cross_products(a, a, n, true, C, kernel);
}

void cross_products_about(const double* S, const double* sa, const double* sb, int64_t rows, int64_t cols, double n,
                          const double* u, const double* v, bool symmetric, double* out, TileKernelChoice kernel) {
  const bool avx =
      kernel == TileKernelChoice::kAvx || (kernel == TileKernelChoice::kAuto && avx_tile_kernel_available());
  const auto row = avx ? about_row_avx : about_row_baseline;
  for (int64_t k = 0; k < rows; ++k) {
    const int64_t begin = symmetric ? k : 0;
    const int64_t at = k * cols + begin;
    row(S + at, v + begin, sb + begin, u[k] * n, sa[k], u[k], cols - begin, out + at);
  }
  if (symmetric) {
    for (int64_t k = 1; k < rows; ++k)
      for (int64_t l = 0; l < k; ++l) out[k * cols + l] = out[l * cols + k];
  }
}

}  // namespace qmx::core
