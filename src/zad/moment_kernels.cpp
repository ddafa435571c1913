#include "zad/moment_kernels.hpp"

#include <algorithm>
#include <type_traits>
#include <vector>

#include "numerics/banded.hpp"

namespace qmx::core::zad {

namespace {

using simd::Isa;

// Columns taken side by side by the block passes, and rows packed at a time when an
// operator acts on the rows of a matrix.
constexpr int64_t kBlock = 16;

// One double or a vector of lanes, so that the column tails share the vector code.
template <class V>
QMX_ALWAYS_INLINE V lanes_of(double a) noexcept {
  if constexpr (std::is_same_v<V, double>) {
    return a;
  } else {
    return simd::splat<V>(a);
  }
}

template <class V>
inline constexpr int64_t kStep = static_cast<int64_t>(sizeof(V) / sizeof(double));

// ---------------------------------------------------------------- banded operator

// One strip of kVec vectors of row r of A B: out = sum over the entries [b, e) in stored
// order of B[column] * value.
template <class V, int kVec>
QMX_ALWAYS_INLINE void banded_strip(const int32_t* columns, const double* values, int32_t b, int32_t e,
                                    const double* B, int64_t ldb, double* out) noexcept {
  V acc[kVec];
  for (int v = 0; v < kVec; ++v) acc[v] = lanes_of<V>(0.0);
  for (int32_t k = b; k < e; ++k) {
    const V a = lanes_of<V>(values[k]);
    const double* row = B + int64_t{columns[k]} * ldb;
    for (int v = 0; v < kVec; ++v) acc[v] = acc[v] + simd::load<V>(row + v * kStep<V>) * a;
  }
  for (int v = 0; v < kVec; ++v) simd::store<V>(out + v * kStep<V>, acc[v]);
}

// Row by row, the whole width of each output row before the next: the rows of B a row of
// A reads stay in cache for the next output row.
template <class V>
QMX_ALWAYS_INLINE void banded_times_kernel(const int32_t* offsets, const int32_t* columns, const double* values,
                                           int64_t p, const double* B, int64_t ldb, int64_t w, double* out,
                                           int64_t ldo) noexcept {
  constexpr int64_t L = kStep<V>;
  for (int64_t r = 0; r < p; ++r) {
    const int32_t b = offsets[r];
    const int32_t e = offsets[r + 1];
    double* o = out + r * ldo;
    int64_t j = 0;
    for (; j + 4 * L <= w; j += 4 * L) banded_strip<V, 4>(columns, values, b, e, B + j, ldb, o + j);
    for (; j + L <= w; j += L) banded_strip<V, 1>(columns, values, b, e, B + j, ldb, o + j);
    for (; j < w; ++j) banded_strip<double, 1>(columns, values, b, e, B + j, ldb, o + j);
  }
}

void banded_times_baseline(const int32_t* offsets, const int32_t* columns, const double* values, int64_t p,
                           const double* B, int64_t ldb, int64_t w, double* out, int64_t ldo) noexcept {
  banded_times_kernel<simd::V2>(offsets, columns, values, p, B, ldb, w, out, ldo);
}

QMX_TARGET_AVX2 void banded_times_avx2(const int32_t* offsets, const int32_t* columns, const double* values,
                                       int64_t p, const double* B, int64_t ldb, int64_t w, double* out,
                                       int64_t ldo) noexcept {
  banded_times_kernel<simd::V4>(offsets, columns, values, p, B, ldb, w, out, ldo);
}

// ---------------------------------------------------------------- dense operator

// A tile of kRows rows of C B by kVec vectors of columns, each sum over j ascending.
template <class V, int kRows, int kVec>
QMX_ALWAYS_INLINE void dense_tile(const double* C, int64_t k, const double* B, int64_t w, double* out) noexcept {
  V acc[kRows][kVec];
  for (int r = 0; r < kRows; ++r)
    for (int v = 0; v < kVec; ++v) acc[r][v] = lanes_of<V>(0.0);
  for (int64_t j = 0; j < k; ++j) {
    V b[kVec];
    for (int v = 0; v < kVec; ++v) b[v] = simd::load<V>(B + j * w + v * kStep<V>);
    for (int r = 0; r < kRows; ++r) {
      const V c = lanes_of<V>(C[r * k + j]);
      for (int v = 0; v < kVec; ++v) acc[r][v] = acc[r][v] + c * b[v];
    }
  }
  for (int r = 0; r < kRows; ++r)
    for (int v = 0; v < kVec; ++v) simd::store<V>(out + r * w + v * kStep<V>, acc[r][v]);
}

// Columns [j, j + kVec lanes) of C B, every row. The strip of B (k rows) stays in cache
// while the row blocks of C pass over it.
template <class V, int kVec>
QMX_ALWAYS_INLINE void dense_strip(const double* C, int64_t m, int64_t k, const double* B, int64_t w, double* out,
                                   int64_t j) noexcept {
  constexpr int kRows = 4;
  int64_t i = 0;
  for (; i + kRows <= m; i += kRows) dense_tile<V, kRows, kVec>(C + i * k, k, B + j, w, out + i * w + j);
  for (; i < m; ++i) dense_tile<V, 1, kVec>(C + i * k, k, B + j, w, out + i * w + j);
}

template <class V>
QMX_ALWAYS_INLINE void dense_times_kernel(const double* C, int64_t m, int64_t k, const double* B, int64_t w,
                                          double* out) noexcept {
  constexpr int64_t L = kStep<V>;
  int64_t j = 0;
  for (; j + 2 * L <= w; j += 2 * L) dense_strip<V, 2>(C, m, k, B, w, out, j);
  for (; j + L <= w; j += L) dense_strip<V, 1>(C, m, k, B, w, out, j);
  for (; j < w; ++j) dense_strip<double, 1>(C, m, k, B, w, out, j);
}

void dense_times_baseline(const double* C, int64_t m, int64_t k, const double* B, int64_t w, double* out) noexcept {
  dense_times_kernel<simd::V2>(C, m, k, B, w, out);
}

QMX_TARGET_AVX2 void dense_times_avx2(const double* C, int64_t m, int64_t k, const double* B, int64_t w,
                                      double* out) noexcept {
  dense_times_kernel<simd::V4>(C, m, k, B, w, out);
}

// ---------------------------------------------------------------- detrend projection

// out = B - V (H (V^T B)) for B (p x c); `work` holds (2k + 1) c doubles.
template <class V>
QMX_ALWAYS_INLINE void project_columns_kernel(const double* B, int64_t p, int64_t c, const double* basis,
                                              const double* H, int64_t k, double* out, double* work) noexcept {
  double* S = work;
  double* U = S + k * c;
  double* fit = U + k * c;
  std::fill(S, S + 2 * k * c, 0.0);
  for (int64_t r = 0; r < p; ++r) {
    for (int64_t i = 0; i < k; ++i) simd::add_scaled<V>(S + i * c, B + r * c, basis[r * k + i], c);
  }
  for (int64_t t = 0; t < k; ++t) {
    for (int64_t i = 0; i < k; ++i) simd::add_scaled<V>(U + t * c, S + i * c, H[t * k + i], c);
  }
  for (int64_t r = 0; r < p; ++r) {
    std::fill(fit, fit + c, 0.0);
    for (int64_t t = 0; t < k; ++t) simd::add_scaled<V>(fit, U + t * c, basis[r * k + t], c);
    const double* b = B + r * c;
    double* o = out + r * c;
    for (int64_t l = 0; l < c; ++l) o[l] = b[l] - fit[l];
  }
}

void project_columns_baseline(const double* B, int64_t p, int64_t c, const double* basis, const double* H, int64_t k,
                              double* out, double* work) noexcept {
  project_columns_kernel<simd::V2>(B, p, c, basis, H, k, out, work);
}

QMX_TARGET_AVX2 void project_columns_avx2(const double* B, int64_t p, int64_t c, const double* basis,
                                          const double* H, int64_t k, double* out, double* work) noexcept {
  project_columns_kernel<simd::V4>(B, p, c, basis, H, k, out, work);
}

void project_columns(const double* B, int64_t p, int64_t c, const double* basis, const double* H, int64_t k,
                     double* out, std::vector<double>& work, Isa isa) {
  work.resize(static_cast<size_t>((2 * k + 1) * c));
  if (isa == Isa::kAvx2) {
    project_columns_avx2(B, p, c, basis, H, k, out, work.data());
  } else {
    project_columns_baseline(B, p, c, basis, H, k, out, work.data());
  }
}

// ---------------------------------------------------------------- blocks

// An operator on the rows of B (rows x p), through its column form: blocks of up to kBlock
// rows are packed transposed (p x width), mapped by map(block, spare, width), which
// returns the buffer holding its result, and written back transposed.
template <class Map>
void map_rows(const double* B, int64_t rows, int64_t p, double* out, Map&& map) {
  std::vector<double> block(static_cast<size_t>(p * std::min(kBlock, rows)));
  std::vector<double> spare(block.size());
  for (int64_t i0 = 0; i0 < rows; i0 += kBlock) {
    const int64_t width = std::min(kBlock, rows - i0);
    for (int64_t j = 0; j < width; ++j) {
      const double* b = B + (i0 + j) * p;
      for (int64_t l = 0; l < p; ++l) block[l * width + j] = b[l];
    }
    const double* result = map(block.data(), spare.data(), width);
    for (int64_t j = 0; j < width; ++j) {
      double* o = out + (i0 + j) * p;
      for (int64_t l = 0; l < p; ++l) o[l] = result[l * width + j];
    }
  }
}

// An operator on the columns of B (p x c), a block of up to kBlock columns at a time, each
// packed into a contiguous p x width buffer: walking down a wide matrix a few columns at a
// time would step through memory at the row stride.
template <class Map>
void map_columns(const double* B, int64_t p, int64_t c, double* out, Map&& map) {
  std::vector<double> block(static_cast<size_t>(p * std::min(kBlock, c)));
  std::vector<double> spare(block.size());
  for (int64_t j0 = 0; j0 < c; j0 += kBlock) {
    const int64_t width = std::min(kBlock, c - j0);
    for (int64_t l = 0; l < p; ++l) std::copy_n(B + l * c + j0, width, block.data() + l * width);
    const double* result = map(block.data(), spare.data(), width);
    for (int64_t l = 0; l < p; ++l) std::copy_n(result + l * width, width, out + l * c + j0);
  }
}

// The Whittaker solves as a block map, stopping at the first failing status: the whole
// block at once with W's banded factors, which where they do not suffice gives each
// column's banded answer for its own check (kept, refined or redone, as a solve of that
// column alone would). The check's first measurement runs for the whole block; a column
// whose answer does not stand on it is gathered, finished and scattered back.
struct WhittakerBlockSolve {
  WhittakerSystem& system;
  int64_t p;
  Isa isa;
  std::vector<double> column{};
  std::vector<double> solved{};
  std::vector<double> work{};
  bool kept[kBlock] = {};
  qmx_status_t status = QMX_STATUS_OK;

  double* operator()(double* block, double* spare, int64_t width) {
    if (status != QMX_STATUS_OK) return block;
    if (system.banded_suffices()) {
      status = qmx_banded5_solve_columns_in_place(system.lower(), system.pivots(), p, block, width, isa);
      return block;
    }
    std::fill_n(kept, width, false);
    if (system.factored()) {
      std::copy_n(block, p * width, spare);
      status = qmx_banded5_solve_columns_in_place(system.lower(), system.pivots(), p, spare, width, isa);
      // Most answers stand on their first measurement, taken for the whole block at once.
      if (status == QMX_STATUS_OK) {
        work.resize(static_cast<size_t>(system.measure_scratch(width)));
        system.measure_columns(block, spare, width, work.data(), kept, isa);
      }
    }
    column.resize(static_cast<size_t>(p));
    solved.resize(static_cast<size_t>(p));
    for (int64_t j = 0; j < width && status == QMX_STATUS_OK; ++j) {
      if (kept[j]) continue;
      for (int64_t l = 0; l < p; ++l) column[l] = block[l * width + j];
      for (int64_t l = 0; l < p; ++l) solved[l] = spare[l * width + j];
      status = system.finish(column.data(), solved.data());
      for (int64_t l = 0; l < p; ++l) spare[l * width + j] = solved[l];
    }
    return spare;
  }
};

}  // namespace

void banded_times(const BandedLinearOperator& A, const double* B, int64_t ldb, int64_t w, double* out, int64_t ldo,
                  Isa isa) {
  const auto kernel = isa == Isa::kAvx2 ? banded_times_avx2 : banded_times_baseline;
  kernel(A.row_offsets.data(), A.columns.data(), A.values.data(), A.n_features, B, ldb, w, out, ldo);
}

void times_banded_transpose(const double* B, int64_t m, const BandedLinearOperator& A, double* out, Isa isa) {
  map_rows(B, m, A.n_features, out, [&](double* block, double* spare, int64_t width) {
    banded_times(A, block, width, width, spare, width, isa);
    return spare;
  });
}

void dense_times(const double* C, int64_t m, int64_t k, const double* B, int64_t w, double* out, Isa isa) {
  if (isa == Isa::kAvx2) {
    dense_times_avx2(C, m, k, B, w, out);
  } else {
    dense_times_baseline(C, m, k, B, w, out);
  }
}

qmx_status_t whittaker_solve_columns(WhittakerSystem& system, int64_t p, const double* B, int64_t c, double* out,
                                     Isa isa) {
  WhittakerBlockSolve solve{system, p, isa};
  map_columns(B, p, c, out, solve);
  return solve.status;
}

qmx_status_t whittaker_solve_rows(WhittakerSystem& system, const double* B, int64_t r, int64_t p, double* out,
                                  Isa isa) {
  WhittakerBlockSolve solve{system, p, isa};
  map_rows(B, r, p, out, solve);
  return solve.status;
}

void apply_detrend_projection_left(const double* B, int64_t p, int64_t c, const double* V, const double* H, int64_t k,
                             double* out, Isa isa) {
  std::vector<double> work;
  project_columns(B, p, c, V, H, k, out, work, isa);
}

void apply_detrend_projection_right(const double* B, int64_t r, int64_t p, const double* V, const double* H, int64_t k,
                          double* out, Isa isa) {
  // Row b maps to b - V (H^T (V^T b)): the column form with H transposed.
  std::vector<double> Ht(static_cast<size_t>(k * k));
  for (int64_t i = 0; i < k; ++i)
    for (int64_t t = 0; t < k; ++t) Ht[t * k + i] = H[i * k + t];
  std::vector<double> work;
  map_rows(B, r, p, out, [&](double* block, double* spare, int64_t width) {
    project_columns(block, p, width, V, Ht.data(), k, spare, work, isa);
    return spare;
  });
}

}  // namespace qmx::core::zad
