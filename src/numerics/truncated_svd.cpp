#include "numerics/truncated_svd.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/c_scratch.hpp"
#include "numerics/eigen.hpp"
#include "numerics/svd.hpp"
#include "rng/splitmix64.hpp"

using qmx::core::Scratch;

namespace qmx::numerics {
namespace {

constexpr int kPowerIterations = 2;
// Rows of a Gram tile kept hot while all rows of A stream past (about 256 KiB).
constexpr int64_t kGramTileElements = 32768;

void copy_upper_to_lower(double* G, int64_t n) noexcept {
  for (int64_t j = 0; j < n; ++j)
    for (int64_t l = j + 1; l < n; ++l) G[l * n + j] = G[j * n + l];
}

// G = A*A^T (upper triangle, then mirrored) for a row-major m x n A. G[j][l] is the sum
// over the columns c of A[j][c]*A[l][c] in increasing c from 0.0; it is formed as a dot
// product of two contiguous rows, four at a time, each with its own accumulator.
void gram_rows(const double* A, int64_t m, int64_t n, double* G) noexcept {
  for (int64_t j = 0; j < m; ++j) {
    const double* aj = A + j * n;
    int64_t l = j;
    for (; l + 4 <= m; l += 4) {
      const double* a0 = A + l * n;
      const double* a1 = a0 + n;
      const double* a2 = a1 + n;
      const double* a3 = a2 + n;
      double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
      for (int64_t c = 0; c < n; ++c) {
        const double x = aj[c];
        s0 += x * a0[c];
        s1 += x * a1[c];
        s2 += x * a2[c];
        s3 += x * a3[c];
      }
      G[j * m + l] = s0;
      G[j * m + l + 1] = s1;
      G[j * m + l + 2] = s2;
      G[j * m + l + 3] = s3;
    }
    for (; l < m; ++l) {
      const double* al = A + l * n;
      double s = 0.0;
      for (int64_t c = 0; c < n; ++c) s += aj[c] * al[c];
      G[j * m + l] = s;
    }
  }
  copy_upper_to_lower(G, m);
}

// C = A^T*A (upper triangle, then mirrored) for a row-major m x n A, accumulated row by
// row of A in order from 0.0 (C zero-filled). Tiles of C rows stay in cache while the
// rows of A stream past; each entry still sees the rows in increasing order.
void gram_columns(const double* A, int64_t m, int64_t n, double* C) noexcept {
  const int64_t tile = std::max<int64_t>(1, kGramTileElements / n);
  for (int64_t j0 = 0; j0 < n; j0 += tile) {
    const int64_t j1 = std::min(n, j0 + tile);
    for (int64_t i = 0; i < m; ++i) {
      const double* a = A + i * n;
      for (int64_t j = j0; j < j1; ++j) {
        const double aj = a[j];
        double* row = C + j * n;
        for (int64_t l = j; l < n; ++l) row[l] += aj * a[l];
      }
    }
  }
  copy_upper_to_lower(C, n);
}

double root_or_zero(double lambda) noexcept { return lambda > 0.0 ? std::sqrt(lambda) : 0.0; }

// out (rows x l, zero-filled by the caller) += A (rows x n) * W (n x l): each entry summed
// over the columns of A in order.
void multiply_into(const double* A, int64_t rows, int64_t n, const double* W, int64_t l, double* out) noexcept {
  for (int64_t i = 0; i < rows; ++i) {
    const double* a = A + i * n;
    double* o = out + i * l;
    for (int64_t c = 0; c < n; ++c) {
      const double x = a[c];
      const double* w = W + c * l;
      for (int64_t t = 0; t < l; ++t) o[t] += x * w[t];
    }
  }
}

}  // namespace

void multiply_transposed_into(const double* __restrict A, int64_t rows, int64_t n, const double* __restrict Q,
                              int64_t l, double* __restrict out) noexcept {
  for (int64_t i = 0; i < rows; ++i) {
    const double* a = A + i * n;
    const double* q = Q + i * l;
    for (int64_t c = 0; c < n; ++c) {
      const double x = a[c];
      double* o = out + c * l;
      for (int64_t t = 0; t < l; ++t) o[t] += x * q[t];
    }
  }
}

double sketch_entry(int64_t i, int64_t c) noexcept {
  const uint64_t seed = (static_cast<uint64_t>(c + 1) * 0x94d049bb133111ebull) ^
                        (static_cast<uint64_t>(i + 1) * 0xbf58476d1ce4e5b9ull) ^ 0x6a09e667f3bcc909ull;
  rng::SplitMix64 draw(seed);
  return 2.0 * draw.next_double() - 1.0;
}

}  // namespace qmx::numerics

qmx_status_t qmx_svd_truncated_dual_wide(const double* A, int64_t m, int64_t n, int64_t k, double* U, double* S,
                                         double* Vt) noexcept {
  using namespace qmx::numerics;
  if (m < 1 || n < 1 || n < m || k < 1 || k > m) return QMX_STATUS_INVALID_ARGUMENT;
  if (A == nullptr || U == nullptr || S == nullptr || Vt == nullptr) return QMX_STATUS_NULL_POINTER;
  Scratch gram(m, m, true);
  Scratch vectors(m, m, false);
  Scratch values(m, false);
  if (!gram || !vectors || !values) return QMX_STATUS_OUT_OF_MEMORY;
  double* G = gram.get();
  double* Z = vectors.get();
  double* lambda = values.get();

  gram_rows(A, m, n, G);
  const qmx_status_t status = symmetric_eigh(G, m, lambda, Z);
  if (status != QMX_STATUS_OK) return status;
  sort_eigpairs_desc(Z, lambda, m);

  for (int64_t j = 0; j < k; ++j) {
    S[j] = root_or_zero(lambda[j]);
    for (int64_t i = 0; i < m; ++i) U[i * k + j] = Z[i * m + j];
  }
  // Vt[j] = U[:, j]^T A / S[j], the rows of A added in order.
  for (int64_t j = 0; j < k; ++j) {
    double* v = Vt + j * n;
    std::fill(v, v + n, 0.0);
    if (!(S[j] > 0.0)) continue;
    for (int64_t i = 0; i < m; ++i) {
      const double u = U[i * k + j];
      const double* a = A + i * n;
      for (int64_t c = 0; c < n; ++c) v[c] += u * a[c];
    }
    const double inv = 1.0 / S[j];
    for (int64_t c = 0; c < n; ++c) v[c] = inv * v[c];
  }
  canonicalize_u_signs(U, m, k, Vt, n);
  return QMX_STATUS_OK;
}

qmx_status_t qmx_svd_truncated_tall_gram(const double* A, int64_t m, int64_t n, int64_t k, double* U, double* S,
                                         double* Vt) noexcept {
  using namespace qmx::numerics;
  if (m < 1 || n < 1 || m < n || k < 1 || k > n) return QMX_STATUS_INVALID_ARGUMENT;
  if (A == nullptr || U == nullptr || S == nullptr || Vt == nullptr) return QMX_STATUS_NULL_POINTER;
  Scratch gram(n, n, true);
  Scratch vectors(n, n, false);
  Scratch values(n, false);
  if (!gram || !vectors || !values) return QMX_STATUS_OUT_OF_MEMORY;
  double* C = gram.get();
  double* Z = vectors.get();
  double* lambda = values.get();

  gram_columns(A, m, n, C);
  const qmx_status_t status = symmetric_eigh(C, n, lambda, Z);
  if (status != QMX_STATUS_OK) return status;
  sort_eigpairs_desc(Z, lambda, n);

  for (int64_t j = 0; j < k; ++j) {
    S[j] = root_or_zero(lambda[j]);
    double* v = Vt + j * n;
    for (int64_t c = 0; c < n; ++c) v[c] = Z[c * n + j];
  }
  // U[:, j] = A Vt[j]^T / S[j]; zero for a zero singular value.
  for (int64_t i = 0; i < m; ++i) {
    const double* a = A + i * n;
    for (int64_t j = 0; j < k; ++j) {
      if (!(S[j] > 0.0)) {
        U[i * k + j] = 0.0;
        continue;
      }
      const double* v = Vt + j * n;
      double dot = 0.0;
      for (int64_t c = 0; c < n; ++c) dot += a[c] * v[c];
      U[i * k + j] = dot * (1.0 / S[j]);
    }
  }
  canonicalize_u_signs(U, m, k, Vt, n);
  return QMX_STATUS_OK;
}

qmx_status_t qmx_svd_truncated_randomized(const double* A, int64_t m, int64_t n, int64_t k, double* U, double* S,
                                          double* Vt) noexcept {
  using namespace qmx::numerics;
  if (m <= 0 || n <= 0 || k <= 0) return QMX_STATUS_INVALID_ARGUMENT;
  const int64_t r = std::min(m, n);
  if (k > r) return QMX_STATUS_INVALID_ARGUMENT;
  const int64_t l = (k > r - kSketchOversampling) ? r : k + kSketchOversampling;
  if (A == nullptr || U == nullptr || S == nullptr || Vt == nullptr) return QMX_STATUS_NULL_POINTER;

  Scratch omega(n, l, false);
  Scratch range(m, l, true);
  Scratch corange(n, l, false);
  Scratch projection(l, n, true);
  Scratch u_b(l, l, false);
  Scratch s_b(l, false);
  Scratch vt_b(l, n, false);
  if (!omega || !range || !corange || !projection || !u_b || !s_b || !vt_b) return QMX_STATUS_OUT_OF_MEMORY;
  double* Om = omega.get();
  double* Q = range.get();
  double* Z = corange.get();
  double* B = projection.get();
  const size_t range_bytes = static_cast<size_t>(m) * static_cast<size_t>(l) * sizeof(double);
  const size_t corange_bytes = static_cast<size_t>(n) * static_cast<size_t>(l) * sizeof(double);

  for (int64_t i = 0; i < n; ++i)
    for (int64_t c = 0; c < l; ++c) Om[i * l + c] = sketch_entry(i, c);

  // Range finder: Q = orth(A * Omega), then power iterations Q = orth(A * orth(A^T Q)).
  multiply_into(A, m, n, Om, l, Q);
  orthonormalize_columns(Q, m, l);
  for (int it = 0; it < kPowerIterations; ++it) {
    std::memset(Z, 0, corange_bytes);
    multiply_transposed_into(A, m, n, Q, l, Z);
    orthonormalize_columns(Z, n, l);
    std::memset(Q, 0, range_bytes);
    multiply_into(A, m, n, Z, l, Q);
    orthonormalize_columns(Q, m, l);
  }

  // B = Q^T A (l x n), the rows of A added in order.
  for (int64_t i = 0; i < m; ++i) {
    const double* a = A + i * n;
    const double* q = Q + i * l;
    for (int64_t t = 0; t < l; ++t) {
      const double x = q[t];
      double* b = B + t * n;
      for (int64_t c = 0; c < n; ++c) b[c] += x * a[c];
    }
  }
  const qmx_status_t status = qmx_svd_compact(B, l, n, u_b.get(), s_b.get(), vt_b.get());
  if (status != QMX_STATUS_OK) return status;

  const double* Ub = u_b.get();
  for (int64_t i = 0; i < m; ++i) {
    const double* q = Q + i * l;
    for (int64_t j = 0; j < k; ++j) {
      double sum = 0.0;
      for (int64_t t = 0; t < l; ++t) sum += q[t] * Ub[t * l + j];
      U[i * k + j] = sum;
    }
  }
  std::memcpy(S, s_b.get(), static_cast<size_t>(k) * sizeof(double));
  std::memcpy(Vt, vt_b.get(), static_cast<size_t>(k) * static_cast<size_t>(n) * sizeof(double));
  canonicalize_u_signs(U, m, k, Vt, n);
  return QMX_STATUS_OK;
}
