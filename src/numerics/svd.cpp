#include "numerics/svd.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/c_scratch.hpp"

using qmx::core::CArray;
using qmx::core::Scratch;

namespace qmx::numerics {
namespace {

// Two columns are treated as orthogonal when |gamma| <= 2^-50 * sqrt(alpha * beta)
// (four machine epsilons).
constexpr double kOrthogonalityTol = 0x1.0p-50;
constexpr int kMaxSweeps = 60;

// Where an output matrix element (i, j) lives: data[i * rs + j * cs].
struct Strides {
  int64_t rs;
  int64_t cs;
};

// The m x n working matrix of the Jacobi core: column j starts at a + j * col_step and
// its rows are row_step apart. kUnitRows fixes row_step to 1 (a transposed copy, whose
// columns are contiguous), so the column loops stream through memory.
template <bool kUnitRows>
struct Columns {
  double* a;
  int64_t row_step;
  int64_t col_step;

  int64_t step() const noexcept { return kUnitRows ? 1 : row_step; }
  double* col(int64_t j) const noexcept { return a + j * col_step; }
};

template <bool kUnitRows>
double column_dot(const Columns<kUnitRows>& w, const double* x, const double* y, int64_t m) noexcept {
  const int64_t st = w.step();
  double sum = 0.0;
  for (int64_t i = 0; i < m; ++i) sum += x[i * st] * y[i * st];
  return sum;
}

// Up to kGammaBatch products of column x with consecutive columns, each its own
// left-to-right sum; the independent accumulators only overlap their latencies.
constexpr int64_t kGammaBatch = 4;

template <bool kUnitRows>
void column_dots(const Columns<kUnitRows>& w, const double* x, int64_t first, int64_t count, int64_t m,
                 double* out) noexcept {
  const int64_t st = w.step();
  if (count < kGammaBatch) {
    for (int64_t b = 0; b < count; ++b) out[b] = column_dot(w, x, w.col(first + b), m);
    return;
  }
  const double* y0 = w.col(first);
  const double* y1 = w.col(first + 1);
  const double* y2 = w.col(first + 2);
  const double* y3 = w.col(first + 3);
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  for (int64_t i = 0; i < m; ++i) {
    const double v = x[i * st];
    s0 += v * y0[i * st];
    s1 += v * y1[i * st];
    s2 += v * y2[i * st];
    s3 += v * y3[i * st];
  }
  out[0] = s0;
  out[1] = s1;
  out[2] = s2;
  out[3] = s3;
}

// One-sided Jacobi (Hestenes): rotate column pairs of A until every pair is orthogonal;
// then the column norms are the singular values and V accumulates the rotations.
//
// Every sum is the plain left-to-right sum over the rows of the columns' current
// values, so the results do not depend on when a sum is formed. That allows three
// savings: the squared column norms are cached (a rotation hands back the new ones);
// the products of column p with the next few columns are formed together; and the
// rotation of (p, q) also forms the product of the new column p with column q + 1,
// which the next pair needs.
template <bool kUnitRows>
qmx_status_t jacobi_svd(const Columns<kUnitRows>& w, int64_t m, int64_t n, double* U, Strides us, double* S,
                        double* Vt, Strides vs) noexcept {
  // V is kept column-major so that rotating two of its columns touches contiguous memory.
  Scratch v_cols(n, n, true);
  Scratch norm2(n, false);
  CArray<int64_t> order(n, false);
  if (!v_cols || !norm2 || !order) return QMX_STATUS_OUT_OF_MEMORY;
  double* V = v_cols.get();
  double* nrm = norm2.get();
  for (int64_t j = 0; j < n; ++j) {
    V[j * n + j] = 1.0;
    nrm[j] = column_dot(w, w.col(j), w.col(j), m);
  }
  const int64_t st = w.step();

  // Columns left with nothing but the rounding of the others (a matrix of rank below its
  // width, such as identical columns) can keep trading that rounding between them without
  // ever meeting the orthogonality test. Where the plain sweeps run out, further sweeps
  // leave a pair alone once one of its columns holds no more than that rounding; a
  // matrix the plain sweeps settle never reaches them, so its answer is unchanged.
  bool converged = false;
  double negligible = -1.0;
  for (int sweep = 0; sweep < 2 * kMaxSweeps && !converged; ++sweep) {
    if (sweep == kMaxSweeps) {
      double largest = 0.0;
      for (int64_t j = 0; j < n; ++j) largest = std::max(largest, nrm[j]);
      const double floor = static_cast<double>(m) * 0x1.0p-52;
      negligible = floor * floor * largest;
    }
    bool rotated = false;
    for (int64_t p = 0; p + 1 < n; ++p) {
      double* ap = w.col(p);
      // gammas[q - g_first] holds the product of the current column p with column q.
      double gammas[kGammaBatch];
      int64_t g_first = p + 1;
      int64_t g_count = 0;
      for (int64_t q = p + 1; q < n; ++q) {
        if (q >= g_first + g_count) {
          g_first = q;
          g_count = std::min(kGammaBatch, n - q);
          column_dots(w, ap, q, g_count, m, gammas);
        }
        const double alpha = nrm[p];
        const double beta = nrm[q];
        const double gamma = gammas[q - g_first];
        if (std::fabs(gamma) <= kOrthogonalityTol * std::sqrt(alpha * beta)) continue;  // NaN rotates
        if (alpha <= negligible || beta <= negligible) continue;
        const double zeta = (alpha - beta) / (2.0 * gamma);
        const double t = zeta >= 0.0 ? 1.0 / (zeta + std::sqrt(1.0 + zeta * zeta))
                                     : 1.0 / (zeta - std::sqrt(1.0 + zeta * zeta));
        const double c = 1.0 / std::sqrt(1.0 + t * t);
        const double s = c * t;
        double* aq = w.col(q);
        const bool has_next = q + 1 < n;
        // Without a next column the extra product reads column q harmlessly and is dropped.
        const double* an = has_next ? w.col(q + 1) : aq;
        double new_alpha = 0.0, new_beta = 0.0, next_gamma = 0.0;
        for (int64_t i = 0; i < m; ++i) {
          const double a = ap[i * st];
          const double b = aq[i * st];
          const double na = c * a + s * b;
          const double nb = c * b - s * a;
          ap[i * st] = na;
          aq[i * st] = nb;
          new_alpha += na * na;
          new_beta += nb * nb;
          next_gamma += na * an[i * st];
        }
        nrm[p] = new_alpha;
        nrm[q] = new_beta;
        g_first = q + 1;
        g_count = has_next ? 1 : 0;
        gammas[0] = next_gamma;
        double* vp = V + p * n;
        double* vq = V + q * n;
        for (int64_t r = 0; r < n; ++r) {
          const double a = vp[r];
          const double b = vq[r];
          vp[r] = c * a + s * b;
          vq[r] = c * b - s * a;
        }
        rotated = true;
      }
    }
    converged = !rotated;
  }
  if (!converged) return QMX_STATUS_CONVERGENCE_FAILED;

  for (int64_t j = 0; j < n; ++j) nrm[j] = std::sqrt(nrm[j]);
  int64_t* idx = order.get();
  // Stable insertion sort by decreasing singular value: equal values keep column order.
  for (int64_t j = 0; j < n; ++j) {
    const int64_t key = j;
    int64_t pos = j;
    while (pos > 0 && nrm[idx[pos - 1]] < nrm[key]) {
      idx[pos] = idx[pos - 1];
      --pos;
    }
    idx[pos] = key;
  }

  for (int64_t k = 0; k < n; ++k) {
    const int64_t j = idx[k];
    const double sigma = nrm[j];
    S[k] = sigma;
    const double* aj = w.col(j);
    if (sigma > 0.0) {
      const double inv = 1.0 / sigma;
      for (int64_t i = 0; i < m; ++i) U[i * us.rs + k * us.cs] = aj[i * st] * inv;
    } else {
      for (int64_t i = 0; i < m; ++i) U[i * us.rs + k * us.cs] = 0.0;
    }
    const double* vj = V + j * n;
    for (int64_t c = 0; c < n; ++c) Vt[k * vs.rs + c * vs.cs] = vj[c];

    double* uk = U + k * us.cs;
    const int64_t at = first_abs_max_index(uk, m, us.rs);
    if (uk[at * us.rs] < 0.0) {
      for (int64_t i = 0; i < m; ++i) uk[i * us.rs] = -uk[i * us.rs];
      for (int64_t c = 0; c < n; ++c) Vt[k * vs.rs + c * vs.cs] = -Vt[k * vs.rs + c * vs.cs];
    }
  }
  return QMX_STATUS_OK;
}

}  // namespace

int64_t first_abs_max_index(const double* x, int64_t count, int64_t stride) noexcept {
  int64_t at = 0;
  double best = 0.0;
  for (int64_t i = 0; i < count; ++i) {
    const double v = std::fabs(x[i * stride]);
    if (v > best) {
      best = v;
      at = i;
    }
  }
  return at;
}

void canonicalize_u_signs(double* U, int64_t m, int64_t k, double* Vt, int64_t n) noexcept {
  for (int64_t j = 0; j < k; ++j) {
    const int64_t at = first_abs_max_index(U + j, m, k);
    if (!(U[at * k + j] < 0.0)) continue;
    for (int64_t i = 0; i < m; ++i) U[i * k + j] = -U[i * k + j];
    double* row = Vt + j * n;
    for (int64_t c = 0; c < n; ++c) row[c] = -row[c];
  }
}

qmx_status_t svd_compact_tall(double* A, int64_t m, int64_t n, double* U, double* S, double* Vt) noexcept {
  const Columns<false> w{A, n, 1};
  return jacobi_svd(w, m, n, U, Strides{n, 1}, S, Vt, Strides{n, 1});
}

void orthonormalize_columns(double* Q, int64_t rows, int64_t cols) noexcept {
  constexpr double kTinyNorm2 = 1e-300;
  constexpr double kMaxFinite = 1.7976931348623157e308;
  for (int64_t j = 0; j < cols; ++j) {
    double* qj = Q + j;
    for (int64_t i = 0; i < j; ++i) {
      const double* qi = Q + i;
      double dot = 0.0;
      for (int64_t r = 0; r < rows; ++r) dot += qi[r * cols] * qj[r * cols];
      for (int64_t r = 0; r < rows; ++r) qj[r * cols] -= dot * qi[r * cols];
    }
    double ss = 0.0;
    for (int64_t r = 0; r < rows; ++r) ss += qj[r * cols] * qj[r * cols];
    if (ss > kTinyNorm2 && ss <= kMaxFinite) {
      const double inv = 1.0 / std::sqrt(ss);
      for (int64_t r = 0; r < rows; ++r) qj[r * cols] *= inv;
    } else {
      for (int64_t r = 0; r < rows; ++r) qj[r * cols] = 0.0;
    }
  }
}

}  // namespace qmx::numerics

qmx_status_t qmx_svd_compact(double* A, int64_t m, int64_t n, double* U, double* S, double* Vt) noexcept {
  using namespace qmx::numerics;
  if (m < 1 || n < 1) return QMX_STATUS_INVALID_ARGUMENT;
  if (A == nullptr || U == nullptr || S == nullptr || Vt == nullptr) return QMX_STATUS_NULL_POINTER;
  if (m >= n) return svd_compact_tall(A, m, n, U, S, Vt);

  // Wide: decompose T = A^T (n x m). A row-major copy of A is T stored column-major,
  // so T's columns are contiguous. The core's U_T (n x m) is written straight into
  // Vt = U_T^T and its Vt_T (m x m) into U = Vt_T^T.
  Scratch t_copy(m, n, false);
  if (!t_copy) return QMX_STATUS_OUT_OF_MEMORY;
  std::memcpy(t_copy.get(), A, static_cast<size_t>(m) * static_cast<size_t>(n) * sizeof(double));
  const Columns<true> w{t_copy.get(), 1, n};
  const qmx_status_t status = jacobi_svd(w, n, m, Vt, Strides{1, n}, S, U, Strides{1, m});
  if (status != QMX_STATUS_OK) return status;
  canonicalize_u_signs(U, m, m, Vt, n);
  return QMX_STATUS_OK;
}
