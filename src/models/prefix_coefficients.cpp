/*
 * Computes regression coefficients for the first k components of a fit from its row-major factors.
 * A caller forms the K x K product once, copies out a leading block for each k, inverts it, and
 * passes the inverse on; the rotations are then written to R and read back to build B. No state is
 * kept between calls, and the caller must size every output buffer beforehand.
 */
#include "models/prefix_coefficients.hpp"

#include <algorithm>

namespace qmx::core {

void loading_weight_products(const double* P, const double* W, int64_t p, int64_t K, double* M) {
  // The loop below only adds to M, so old contents must be cleared first; with p = 0 the result
  // stays all zeros.
  std::fill(M, M + K * K, 0.0);
  // Accumulated feature by feature so both factors stream row-major.
  for (int64_t r = 0; r < p; ++r) {
    const double* Pr = P + r * K;
    const double* Wr = W + r * K;
    for (int64_t a = 0; a < K; ++a) {
      double* Ma = M + a * K;
      const double pa = Pr[a];
      for (int64_t b = 0; b < K; ++b) Ma[b] += pa * Wr[b];
    }
  }
}

// Repacks rows from stride K to stride k, which needs k <= K. With K = 3 and k = 2, M[0], M[1],
// M[3], M[4] become block[0..3].
void leading_block(const double* M, int64_t K, int64_t k, double* block) {
  for (int64_t a = 0; a < k; ++a) std::copy_n(M + a * K, k, block + a * k);
}

namespace {

// R = W_k inv, row by row: every entry starts from 0 and adds its b terms in order; the
// entries of a row are independent sums, taken a block of lanes at a time.
template <class V>
QMX_ALWAYS_INLINE void rotations(const double* W, int64_t p, int64_t K, int64_t k, const double* inv, double* R) {
  constexpr int64_t kLanes = simd::kLanes<V>;
  for (int64_t j = 0; j < p; ++j) {
    const double* Wj = W + j * K;
    double* Rj = R + j * k;
    int64_t c = 0;
    for (; c + kLanes <= k; c += kLanes) {
      V s = simd::zero<V>();
      for (int64_t b = 0; b < k; ++b) s = s + simd::splat<V>(Wj[b]) * simd::load<V>(inv + b * k + c);
      simd::store<V>(Rj + c, s);
    }
    // Takes the columns left over: with k = 5 and four lanes, only c = 4.
    for (; c < k; ++c) {
      double s = 0.0;
      for (int64_t b = 0; b < k; ++b) s += Wj[b] * inv[b * k + c];
      Rj[c] = s;
    }
  }
}

void rotations_baseline(const double* W, int64_t p, int64_t K, int64_t k, const double* inv, double* R) {
  rotations<simd::V2>(W, p, K, k, inv, R);
}

QMX_TARGET_AVX2 void rotations_avx2(const double* W, int64_t p, int64_t K, int64_t k, const double* inv, double* R) {
  rotations<simd::V4>(W, p, K, k, inv, R);
}

}  // namespace

void prefix_coefficients(const double* W, const double* Q, const double* x_scale, const double* y_scale, int64_t p,
                         int64_t q, int64_t K, int64_t k, const double* inv, double* R, double* B, simd::Isa isa) {
  if (isa == simd::Isa::kAvx2) {
    rotations_avx2(W, p, K, k, inv, R);
  } else {
    rotations_baseline(W, p, K, k, inv, R);
  }
  // B four features at a time: four independent sums over c.
  constexpr int64_t kRows = 4;
  for (int64_t m = 0; m < q; ++m) {
    const double* Qm = Q + m * K;
    int64_t j = 0;
    for (; j + kRows <= p; j += kRows) {
      double s[kRows] = {0.0, 0.0, 0.0, 0.0};
      for (int64_t c = 0; c < k; ++c) {
        const double qc = Qm[c];
        for (int64_t r = 0; r < kRows; ++r) s[r] += R[(j + r) * k + c] * qc;
      }
      // Multiplies before dividing, as the leftover loop below does, so a feature's rounding does
      // not depend on which loop handles it. Each x_scale entry must be nonzero.
      for (int64_t r = 0; r < kRows; ++r) B[(j + r) * q + m] = s[r] * y_scale[m] / x_scale[j + r];
    }
    for (; j < p; ++j) {
      double s = 0.0;
      for (int64_t c = 0; c < k; ++c) s += R[j * k + c] * Qm[c];
      B[j * q + m] = s * y_scale[m] / x_scale[j];
    }
  }
}

void prefix_coefficients(const double* W, const double* Q, const double* x_scale, const double* y_scale, int64_t p,
                         int64_t q, int64_t K, int64_t k, const double* inv, double* R, double* B) {
  prefix_coefficients(W, Q, x_scale, y_scale, p, q, K, k, inv, R, B, simd::native_isa());
}

}  // namespace qmx::core
