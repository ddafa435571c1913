#include "core/output_guard.hpp"

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/simd.hpp"

namespace qmx::core {

namespace {

// Contiguous rows are tested a block at a time, branch-free, which keeps the common
// all-finite pass to a few vector instructions per value (AVX2 where the processor has it);
// a failing block is searched again value by value for the position. An infinity or a NaN
// has an exponent field of all ones; a double's is read from its upper 32 bits so that the
// test vectorizes on every x86-64.
constexpr int64_t kBlock = 16;

QMX_ALWAYS_INLINE bool finite_block(const double* x) noexcept {
  uint32_t bad = 0;
  for (int64_t k = 0; k < kBlock; ++k) {
    const auto high = static_cast<uint32_t>(std::bit_cast<uint64_t>(x[k]) >> 32);
    bad |= static_cast<uint32_t>((high & 0x7ff00000u) == 0x7ff00000u);
  }
  return bad == 0;
}

QMX_ALWAYS_INLINE bool finite_block(const float* x) noexcept {
  uint32_t bad = 0;
  for (int64_t k = 0; k < kBlock; ++k) {
    bad |= static_cast<uint32_t>((std::bit_cast<uint32_t>(x[k]) & 0x7f800000u) == 0x7f800000u);
  }
  return bad == 0;
}

// The start of the first whole block of x[0, n) that is not all finite, else the start of
// the partial block at the end.
template <class T>
QMX_ALWAYS_INLINE int64_t finite_blocks(const T* x, int64_t n) noexcept {
  int64_t j = 0;
  while (j + kBlock <= n && finite_block(x + j)) j += kBlock;
  return j;
}

template <class T>
int64_t finite_blocks_baseline(const T* x, int64_t n) noexcept {
  return finite_blocks(x, n);
}

template <class T>
QMX_TARGET_AVX2 int64_t finite_blocks_avx2(const T* x, int64_t n) noexcept {
  return finite_blocks(x, n);
}

template <class T>
bool finite_value(T x) noexcept {
  return std::fabs(static_cast<double>(x)) <= DBL_MAX;
}

template <class T>
Cell first_in(const qmx_matrix_view_t& v) noexcept {
  const T* data = static_cast<const T*>(v.data);
  const bool avx2 = simd::native_isa() == simd::Isa::kAvx2;
  for (int64_t i = 0; i < v.rows; ++i) {
    const T* row = data + i * v.row_stride;
    int64_t j = 0;
    if (v.col_stride == 1) j = avx2 ? finite_blocks_avx2(row, v.cols) : finite_blocks_baseline(row, v.cols);
    for (; j < v.cols; ++j) {
      if (!finite_value(row[j * v.col_stride])) return Cell{i, j};
    }
  }
  return Cell{};
}

}  // namespace

Cell first_non_finite(const qmx_matrix_view_t& view) noexcept {
  if (view.data == nullptr || view.rows <= 0 || view.cols <= 0) return Cell{};
  if (view.dtype == QMX_DTYPE_F64) return first_in<double>(view);
  if (view.dtype == QMX_DTYPE_F32) return first_in<float>(view);
  return Cell{};
}

bool all_finite(std::initializer_list<const qmx_matrix_view_t*> views) noexcept {
  for (const qmx_matrix_view_t* v : views) {
    if (v != nullptr && first_non_finite(*v).found()) return false;
  }
  return true;
}

void place_refused_cell(Context* ctx, const char* name, Cell at, int64_t caller_row) noexcept {
  if (ctx == nullptr || !at.found()) return;
  char copy_text[sizeof ctx->error];
  std::snprintf(copy_text, sizeof copy_text, "%s contains NaN or Inf at row %llu col %llu", name,
                static_cast<unsigned long long>(at.row), static_cast<unsigned long long>(at.col));
  if (std::strcmp(ctx->error, copy_text) != 0) return;
  set_errorf(ctx, "%s contains NaN or Inf at row %llu col %llu", name, static_cast<unsigned long long>(caller_row),
             static_cast<unsigned long long>(at.col));
}

qmx_status_t refuse_non_finite_output(Context* ctx, const char* method, Cell at) noexcept {
  if (ctx != nullptr) {
    set_errorf(ctx, "%s wrote a non-finite value at row %lld, column %lld from finite input", method,
               static_cast<long long>(at.row), static_cast<long long>(at.col));
  }
  return QMX_STATUS_NUMERICAL_FAILURE;
}

qmx_status_t guard_finite_output(Context* ctx, const char* method,
                                 std::initializer_list<const qmx_matrix_view_t*> inputs,
                                 const qmx_matrix_view_t& out) noexcept {
  const Cell at = first_non_finite(out);
  if (!at.found() || !all_finite(inputs)) return QMX_STATUS_OK;
  return refuse_non_finite_output(ctx, method, at);
}

}  // namespace qmx::core
