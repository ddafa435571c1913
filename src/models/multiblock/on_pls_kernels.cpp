// The OnPLS kernels: a power iteration for the leading singular pair, a one-sided Jacobi
// SVD behind the rank, a cyclic Jacobi eigen-decomposition for the pseudo-inverse, and the
// multiblock power iteration of a joint component. Scratch is allocated before the
// iterations, never inside them.
#include "models/multiblock/on_pls_kernels.hpp"

#include <algorithm>
#include <cmath>
#include <new>

#include "models/gram_pair.hpp"
#include "models/multiblock/toolbox.hpp"
#include "models/pls_kernels.hpp"
#include "numerics/rounding_bounds.hpp"
#include "numerics/svd.hpp"

namespace qmx::core::multiblock {

namespace {

constexpr double kMachineEpsilon = 2.220446049250313e-16;  // 2^-52
constexpr int kPca1Passes = 1000;
constexpr double kPca1Tolerance = 1e-14;
constexpr int kJacobiSweeps = 80;
constexpr int kNplsSweeps = 1000;

double norm(const std::vector<double>& v) {
  return std::sqrt(pls::dot(v.data(), v.data(), static_cast<int64_t>(v.size())));
}

// v / |v| for a product v = M^T x above the rounding level `level` of M's size times |x|;
// a v within it is rounding alone and becomes zero. True when v was divided.
bool normalise_unless_vanished(std::vector<double>& v, double level) {
  const double length = norm(v);
  if (!(length > level)) {
    std::fill(v.begin(), v.end(), 0.0);
    return false;
  }
  for (double& x : v) x /= length;
  return true;
}

}  // namespace

bool on_pls_pca1(const std::vector<double>& M, uint64_t a, uint64_t b, std::vector<double>& v,
                 std::vector<double>& u, RoundingSource source, bool* tied) {
  v.assign(b, 0.0);
  u.assign(a, 0.0);
  if (a == 0 || b == 0) return false;
  const double size = source.size > 0.0 ? source.size : numerics::norm_in_unit(M.data(), M.size());
  // M^T x sums a products, and x = M v before it b.
  const int64_t roundings = source.roundings + static_cast<int64_t>(a + b);
  const int64_t ra = static_cast<int64_t>(a), rb = static_cast<int64_t>(b);
  const auto vanished = [&] {
    std::fill(u.begin(), u.end(), 0.0);
    return false;
  };
  // M^T x within rounding, or within what M carries beyond it (source.error) times |x|.
  const auto level = [&](double x_norm) {
    return numerics::rounding_level(size * x_norm, roundings) + source.error * x_norm;
  };
  std::vector<double> previous;
  const uint64_t d = heaviest_column(M, a, b, previous);
  // Start from M^T times the heaviest column, held in u for the moment.
  for (uint64_t i = 0; i < a; ++i) u[i] = M[i * b + d];
  pls::xt_times(M.data(), ra, rb, u.data(), v.data());
  if (!normalise_unless_vanished(v, level(norm(u)))) return vanished();
  for (int pass = 0; pass < kPca1Passes; ++pass) {
    pls::x_times(M.data(), ra, rb, v.data(), u.data());
    std::copy(v.begin(), v.end(), previous.begin());
    pls::xt_times(M.data(), ra, rb, u.data(), v.data());
    if (!normalise_unless_vanished(v, level(norm(u)))) return vanished();
    double change = 0.0;
    for (uint64_t j = 0; j < b; ++j) change += (v[j] - previous[j]) * (v[j] - previous[j]);
    if (std::sqrt(change) < kPca1Tolerance) break;
  }
  // The step test and the count of passes bound the work; what they leave is judged here. A
  // small step is not the fixed point (near a tie the power step shrinks by (s2/s1)^2 a
  // pass). v is kept where the residual |M^T M v - lambda v| is within what M carries (its
  // rounding m moves M^T M by 2 |M| m + m^2) and what these products round by; else the pair
  // comes from the small Gram matrix of M's shorter side, on the passes' side, and two leading
  // singular values tied within that hold no direction (`tied`).
  const std::vector<double> formed_from = u;  // v = M^T u / |M^T u|
  pls::x_times(M.data(), ra, rb, v.data(), u.data());
  std::vector<double> z(b);
  pls::xt_times(M.data(), ra, rb, u.data(), z.data());
  const double lambda = pls::dot(u.data(), u.data(), ra);
  for (uint64_t j = 0; j < b; ++j) z[j] -= lambda * v[j];
  const double m_rounding = level(1.0);
  const double carried = (m_rounding * (2.0 * size + m_rounding) +
                          numerics::rounding_level(size * size, roundings + static_cast<int64_t>(a + b))) *
                         numerics::kBoundSlack;
  if (numerics::norm_in_unit(z.data(), b) <= carried || a < 2 || b < 2) return true;
  // The Gram pair comes on the passes' side (u = M v as they left it, or v itself).
  const bool judge_v = a < b;  // v against M^T (a x a Gram matrix), else u against M
  std::vector<double> work(static_cast<size_t>(judge_v ? settle_scratch_size(rb, ra) : settle_scratch_size(ra, rb)));
  const PairVerdict verdict =
      judge_v ? settle_dominant_pair(pls::Basis{M.data(), ra, rb, 1}, rb, m_rounding, formed_from.data(), v.data(),
                                     work.data())
              : settle_dominant_pair(pls::Basis{M.data(), rb, 1, rb}, ra, m_rounding, v.data(), u.data(), work.data());
  if (verdict == PairVerdict::kConverged) return true;
  if (verdict == PairVerdict::kVanished) {
    std::fill(v.begin(), v.end(), 0.0);
    return vanished();
  }
  if (verdict == PairVerdict::kTie) {
    if (tied != nullptr) *tied = true;
    std::fill(v.begin(), v.end(), 0.0);
    return vanished();
  }
  if (!judge_v) {
    // v = M^T u / |M^T u| of the Gram pair's u, as a pass takes it.
    pls::xt_times(M.data(), ra, rb, u.data(), v.data());
    const double length = norm(v);
    for (double& x : v) x /= length;
  }
  pls::x_times(M.data(), ra, rb, v.data(), u.data());
  return true;
}

uint64_t on_pls_column_rank(const std::vector<double>& A, uint64_t p, uint64_t k) {
  if (p == 0 || k == 0) return 0;
  // The singular values from a one-sided Jacobi SVD of A. Drawing the eigenvalues of A^T A
  // one after another by power passes from the same start vector counted by rounding where
  // eigenvalues repeat: with orthonormal columns (the directions of one pair of blocks)
  // A^T A = I, the start is itself an eigenvector, and what the first deflation leaves is
  // orthogonal to it, so the second eigenvalue came out as rounding, or not at all.
  const int64_t rows = static_cast<int64_t>(std::max(p, k)), cols = static_cast<int64_t>(std::min(p, k));
  std::vector<double> T(static_cast<size_t>(rows * cols)), U(T.size()), sigma(static_cast<size_t>(cols)),
      Vt(static_cast<size_t>(cols * cols));
  for (uint64_t i = 0; i < p; ++i) {
    for (uint64_t j = 0; j < k; ++j) T[p >= k ? i * k + j : j * p + i] = A[i * k + j];
  }
  const qmx_status_t status = qmx_svd_compact(T.data(), rows, cols, U.data(), sigma.data(), Vt.data());
  if (status == QMX_STATUS_OUT_OF_MEMORY) throw std::bad_alloc();
  // The rotations converge on any finite matrix; without them nothing is known to vanish.
  if (status != QMX_STATUS_OK) return static_cast<uint64_t>(cols);
  const double largest = sigma[0];
  const double tol = static_cast<double>(std::max(p, k)) * largest * kMachineEpsilon;
  return static_cast<uint64_t>(std::count_if(sigma.begin(), sigma.end(), [tol](double s) { return s > tol; }));
}

void on_pls_pinv(const std::vector<double>& A, uint64_t n, uint64_t a, std::vector<double>& Z,
                 numerics::DataUnit unit) {
  Z.assign(n * a, 0.0);
  if (n == 0 || a == 0) return;
  // G = A^T A carries A's unit squared, the sum of squares of its entries the fourth power.
  const double settled = unit.of(1e-28, 4), negligible = unit.of(1e-30, 2);
  std::vector<double> G, V(a * a, 0.0);
  matmul_TN(A, A, n, a, a, G);
  for (uint64_t i = 0; i < a; ++i) V[i * a + i] = 1.0;

  // Rotates columns l and m of the a x a matrix S by (c, s).
  const auto rotate_columns = [a](std::vector<double>& S, uint64_t l, uint64_t m, double c, double s) {
    for (uint64_t r = 0; r < a; ++r) {
      const double sl = S[r * a + l], sm = S[r * a + m];
      S[r * a + l] = c * sl - s * sm;
      S[r * a + m] = s * sl + c * sm;
    }
  };
  for (int sweep = 0; sweep < kJacobiSweeps; ++sweep) {
    double off = 0.0;
    for (uint64_t l = 0; l < a; ++l) {
      for (uint64_t m = 0; m < a; ++m) {
        if (m != l) off += G[l * a + m] * G[l * a + m];
      }
    }
    if (off < settled) break;
    for (uint64_t l = 0; l < a; ++l) {
      for (uint64_t m = l + 1; m < a; ++m) {
        const double glm = G[l * a + m];
        if (std::fabs(glm) < negligible) continue;
        const double theta = (G[m * a + m] - G[l * a + l]) / (2.0 * glm);
        const double t = theta >= 0.0 ? 1.0 / (theta + std::sqrt(theta * theta + 1.0))
                                      : 1.0 / (theta - std::sqrt(theta * theta + 1.0));
        const double c = 1.0 / std::sqrt(t * t + 1.0), s = t * c;
        rotate_columns(G, l, m, c, s);
        for (uint64_t r = 0; r < a; ++r) {
          const double gl = G[l * a + r], gm = G[m * a + r];
          G[l * a + r] = c * gl - s * gm;
          G[m * a + r] = s * gl + c * gm;
        }
        rotate_columns(V, l, m, c, s);
      }
    }
  }

  double lambda_max = 0.0;
  for (uint64_t k = 0; k < a; ++k) lambda_max = std::max(lambda_max, G[k * a + k]);
  const double tol = static_cast<double>(std::max(n, a)) * lambda_max * kMachineEpsilon;
  std::vector<double> inv(a, 0.0), H(a * a);
  for (uint64_t k = 0; k < a; ++k) {
    if (G[k * a + k] > tol) inv[k] = 1.0 / G[k * a + k];
  }
  for (uint64_t m = 0; m < a; ++m) {
    for (uint64_t u = 0; u < a; ++u) {
      double s = 0.0;
      for (uint64_t k = 0; k < a; ++k) s += V[m * a + k] * inv[k] * V[u * a + k];
      H[m * a + u] = s;
    }
  }
  // Z = H A^T.
  for (uint64_t m = 0; m < a; ++m) {
    for (uint64_t u = 0; u < n; ++u) Z[m * n + u] = pls::dot(H.data() + m * a, A.data() + u * a, static_cast<int64_t>(a));
  }
}

int on_pls_npls_1(const std::vector<std::vector<double>>& X, const std::vector<uint64_t>& widths, uint64_t n,
                  const std::vector<std::vector<int32_t>>& K, std::vector<std::vector<double>>& W,
                  std::vector<std::vector<double>>& T, std::vector<std::vector<double>>& P,
                  numerics::DataUnit unit, const std::vector<RoundingSource>& sources) {
  const size_t B = X.size();
  W.assign(B, {});
  T.assign(B, {});
  P.assign(B, {});
  if (B == 0) return 0;
  const double small = unit.of(kOnPlsSmall, 2);
  const int64_t rn = static_cast<int64_t>(n);
  std::vector<RoundingSource> source = sources;
  if (source.empty()) {
    for (size_t i = 0; i < B; ++i) {
      source.push_back(
          {.size = numerics::norm_in_unit(X[i].data(), X[i].size()), .roundings = static_cast<int64_t>(n + widths[i])});
    }
  }
  // A weight X_i^T z sums n products, z those of B blocks' scores of up to p_max each.
  const int64_t own = static_cast<int64_t>(n + B + *std::max_element(widths.begin(), widths.end()));
  // What a score t = X w (|w| <= 1) carries of rounding.
  std::vector<double> score_level(B);
  for (size_t i = 0; i < B; ++i) score_level[i] = score_rounding_level(source[i], source[i].roundings + own);
  // |X_i|_F bounds what X_i^T makes of an error in z, as does its source's size.
  std::vector<double> block_norm(B);
  for (size_t i = 0; i < B; ++i) block_norm[i] = std::min(source[i].size, norm(X[i]));
  for (size_t i = 0; i < B; ++i) {
    W[i].assign(widths[i], 1.0 / std::sqrt(static_cast<double>(widths[i])));
    T[i].resize(n);
    pls::x_times(X[i].data(), rn, static_cast<int64_t>(widths[i]), W[i].data(), T[i].data());
  }
  std::vector<double> z(n);
  double f_previous = 0.0;
  int sweeps = 0;
  while (sweeps < kNplsSweeps) {
    ++sweeps;
    for (size_t i = 0; i < B; ++i) {
      const int64_t rp = static_cast<int64_t>(widths[i]);
      std::fill(z.begin(), z.end(), 0.0);
      double z_level = 0.0;
      for (size_t j = 0; j < B; ++j) {
        if (K[i][j] <= 0) continue;
        for (uint64_t r = 0; r < n; ++r) z[r] += T[j][r];
        z_level += score_level[j];
      }
      pls::xt_times(X[i].data(), rn, rp, z.data(), W[i].data());
      // Beside the product's own rounding, the rounding z carries from the linked scores,
      // times X_i as it stands (deflated, it may be far smaller than its source: a far row's
      // component taken out): the scores of a block that has no joint direction left are
      // rounding, and so is a weight drawn from them alone.
      normalise_unless_vanished(W[i], numerics::rounding_level(source[i].size * norm(z), source[i].roundings + own) +
                                          block_norm[i] * z_level);
      pls::x_times(X[i].data(), rn, rp, W[i].data(), T[i].data());
    }
    double f = 0.0, f_size = 0.0;
    for (size_t i = 0; i < B; ++i) {
      double linked = 0.0;
      for (size_t j = 0; j < B; ++j) {
        if (K[i][j] <= 0) continue;
        linked += pls::dot(T[i].data(), T[j].data(), rn);
        if (sweeps == 1) f_size += norm(T[i]) * norm(T[j]);
      }
      f += linked;
    }
    // The first sweep's products vanish when the linked scores share nothing.
    if (sweeps == 1 ? numerics::within_rounding(std::fabs(f), f_size, own) : std::fabs(f - f_previous) < small) {
      break;
    }
    f_previous = f;
  }
  // T[i] already holds X[i] W[i] from the last renewal of block i; W[i] has unit length or
  // is zero.
  for (size_t i = 0; i < B; ++i) {
    const uint64_t p = widths[i];
    P[i].assign(p, 0.0);
    const double tt = pls::dot(T[i].data(), T[i].data(), rn);
    if (tt > score_level[i] * score_level[i] && p > 0) {
      pls::xt_times(X[i].data(), rn, static_cast<int64_t>(p), T[i].data(), P[i].data());
      for (double& x : P[i]) x /= tt;
    }
  }
  return sweeps;
}

}  // namespace qmx::core::multiblock
