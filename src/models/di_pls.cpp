// Domain-invariant PLS: the dispatcher, the regularised PLS1 of the diPLSlib formulation
// (each weight shrunk along the directions in which the source and target covariances
// differ) and the legacy SIMPLS-based fit (each direction loses part of its component
// along the difference of the domain means).
#include "models/di_pls.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <utility>
#include <vector>

#include "core/simd.hpp"
#include "models/fits.hpp"
#include "models/pls_kernels.hpp"
#include "numerics/eigen.hpp"
#include "numerics/rounding_bounds.hpp"
#include "sweep/sweep_data.hpp"

namespace qmx::core {

namespace {

// Where the rounding of the relaxation's sums could move the weight by more than this part
// of it, the far-row measure decides whether those sums carry the rows.
constexpr double kRoundingShows = 0x1p-30;

// A new model whose header echoes the caller's configuration (algorithm included, even
// where the request was checked as plain PLS regression).
ModelHolder new_model(const Config& config, int64_t n, int64_t p, int64_t q) {
  auto model = std::make_unique<Model>();
  Model& m = *model;
  m.algorithm = config.algorithm;
  m.solver = config.solver;
  m.deflation = config.deflation;
  m.n_samples = static_cast<uint64_t>(n);
  m.n_features = static_cast<int32_t>(p);
  m.n_targets = static_cast<int32_t>(q);
  m.n_components = config.n_components;
  m.center_x = config.center_x;
  m.scale_x = config.scale_x;
  m.center_y = config.center_y;
  m.scale_y = config.scale_y;
  m.store_scores = config.store_scores;
  m.tol = config.tol;
  m.max_iter = config.max_iter;
  return model;
}

// The source pair is checked as a PLS regression request whatever algorithm the caller set.
qmx_status_t validate_source_request(Context* ctx, const Config& config, const qmx_matrix_view_t& X_source,
                                     const qmx_matrix_view_t& Y_source) {
  Config as_regression = config;
  as_regression.algorithm = QMX_ALGO_PLS_REGRESSION;
  return validate_fit_request(ctx, as_regression, X_source, Y_source);
}

// Finite copies of the three matrices in order; X_target's view is checked only after the
// source pair was accepted, and immediately before it is read.
qmx_status_t copy_domains(Context* ctx, const qmx_matrix_view_t& X_source, const qmx_matrix_view_t& Y_source,
                          const qmx_matrix_view_t& X_target, std::vector<double>& xs, std::vector<double>& ys,
                          std::vector<double>& xt) {
  if (const qmx_status_t s = copy_matrix_checked(ctx, X_source, "X_source", xs); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s = copy_matrix_checked(ctx, Y_source, "Y_source", ys); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s = check_model_view(ctx, X_target, "X_target"); s != QMX_STATUS_OK) return s;
  return copy_matrix_checked(ctx, X_target, "X_target", xt);
}

// Symmetric eigen-decomposition of the convex relaxation: Householder tridiagonalisation
// accumulated into the eigenvectors, then QL with implicit shifts (at most kSweeps sweeps
// per eigenvalue). Sized for p x p; decompose takes any order up to that. D is destroyed;
// VT receives the eigenvectors as rows, so every update of an eigenvector pair touches two
// contiguous rows. Eigenvalues are unsorted.
class SymmetricEigen {
 public:
  static constexpr int kSweeps = 30;

  explicit SymmetricEigen(int64_t p)
      : p_(p),
        vt_(static_cast<size_t>(p * p)),
        d_(static_cast<size_t>(p)),
        e_(static_cast<size_t>(p)),
        v_(static_cast<size_t>(p)),
        q_(static_cast<size_t>(p)),
        s_(static_cast<size_t>(p)) {}

  // false when an eigenvalue needs more than kSweeps QL sweeps.
  bool decompose(std::vector<double>& D, double tol) { return decompose(D.data(), p_, tol); }

  // The same on the n x n row-major D (n <= p); the eigenvectors are then rows of n.
  bool decompose(double* D, int64_t p, double tol) {
    n_ = p;
    double* VT = vt_.data();
    std::fill(VT, VT + p * p, 0.0);
    for (int64_t i = 0; i < p; ++i) VT[i * p + i] = 1.0;
    if (p == 1) {
      d_[0] = D[0];
      return true;
    }
    tridiagonalise(D);
    for (int64_t i = 0; i < p; ++i) d_[i] = D[i * p + i];
    for (int64_t i = 0; i + 1 < p; ++i) e_[i] = D[(i + 1) * p + i];
    e_[p - 1] = 0.0;
    double eps = tol < 1e-10 ? tol : 1e-10;
    if (eps < 1e-14) eps = 1e-14;
    // An off-diagonal entry at rounding level of the matrix itself has converged as well:
    // where D has many zero eigenvalues (a covariance difference of rank below p) the pair of
    // diagonal entries beside such an entry is rounding too, and the test against that pair
    // alone can never pass. The tridiagonal's infinity norm is D's within rounding.
    double norm = 0.0;
    for (int64_t i = 0; i < p; ++i) {
      const double row = (i > 0 ? std::fabs(e_[i - 1]) : 0.0) + std::fabs(d_[i]) + std::fabs(e_[i]);
      norm = row > norm ? row : norm;
    }
    return numerics::ql_implicit_shifts(p, VT, d_.data(), e_.data(), eps, kEpsilon * norm, kSweeps);
  }

  const double* eigenvalues() const { return d_.data(); }
  // Row k is the eigenvector of eigenvalue k.
  const double* eigenvectors_by_row() const { return vt_.data(); }

 private:
  void tridiagonalise(double* D) {
    if (simd::native_isa() == simd::Isa::kAvx2) {
      tridiagonalise_avx2(D);
    } else {
      tridiagonalise_with<simd::V2>(D);
    }
  }
  QMX_TARGET_AVX2 void tridiagonalise_avx2(double* D) { tridiagonalise_with<simd::V4>(D); }

  // The updates of the trailing block and of the eigenvector rows a block of lanes at a time:
  // every entry sees the scalar operations in order, so every build gives the same bits.
  template <class V>
  QMX_ALWAYS_INLINE void tridiagonalise_with(double* D) {
    constexpr int64_t kLanes = simd::kLanes<V>;
    const int64_t p = n_;
    double* VT = vt_.data();
    const int64_t whole_p = p / kLanes * kLanes;
    for (int64_t k = 0; k + 2 <= p; ++k) {
      // x: column k below the diagonal; H = I - tau v v^T maps it onto alpha e_1.
      const int64_t m = p - k - 1;
      const int64_t o = k + 1;
      double sigma = 0.0;
      for (int64_t j = 0; j < m; ++j) {
        const double x = D[(o + j) * p + k];
        v_[j] = x;
        sigma += x * x;
      }
      if (sigma <= DBL_MIN) continue;
      const double x0 = v_[0];
      const double alpha = x0 >= 0.0 ? -std::sqrt(sigma) : std::sqrt(sigma);
      v_[0] = x0 - alpha;
      const double h = 2.0 * (sigma - x0 * alpha);
      if (h <= DBL_MIN) continue;
      const double tau = 2.0 / h;
      // Two-sided update of the trailing block: q = tau D v, u = q - (tau v^T q / 2) v,
      // D -= v u^T + u v^T.
      const double* v = v_.data();
      double* q = q_.data();
      for (int64_t r = 0; r < m; ++r) q[r] = tau * pls::dot(D + (o + r) * p + o, v, m);
      const double half = 0.5 * tau * pls::dot(v, q, m);
      for (int64_t r = 0; r < m; ++r) q[r] -= half * v[r];  // q now holds u
      const int64_t whole_m = m / kLanes * kLanes;
      for (int64_t r = 0; r < m; ++r) {
        double* row = D + (o + r) * p + o;
        const double vr = v[r];
        const double ur = q[r];
        const V vv = simd::splat<V>(vr);
        const V uv = simd::splat<V>(ur);
        for (int64_t c = 0; c < whole_m; c += kLanes)
          simd::store<V>(row + c, simd::load<V>(row + c) - vv * simd::load<V>(q + c) - uv * simd::load<V>(v + c));
        for (int64_t c = whole_m; c < m; ++c) row[c] = row[c] - vr * q[c] - ur * v[c];
      }
      D[o * p + k] = alpha;
      D[k * p + o] = alpha;
      for (int64_t r = o + 1; r < p; ++r) {
        D[r * p + k] = 0.0;
        D[k * p + r] = 0.0;
      }
      // V <- V H on the eigenvector rows o .. p-1: s = V^T-rows . v, rows -= tau v_j s.
      double* sc = s_.data();
      std::fill(sc, sc + p, 0.0);
      for (int64_t j = 0; j < m; ++j) {
        const double* row = VT + (o + j) * p;
        const double vj = v[j];
        const V vv = simd::splat<V>(vj);
        for (int64_t c = 0; c < whole_p; c += kLanes)
          simd::store<V>(sc + c, simd::load<V>(sc + c) + simd::load<V>(row + c) * vv);
        for (int64_t c = whole_p; c < p; ++c) sc[c] += row[c] * vj;
      }
      for (int64_t j = 0; j < m; ++j) {
        double* row = VT + (o + j) * p;
        const double f = tau * v[j];
        const V fv = simd::splat<V>(f);
        for (int64_t c = 0; c < whole_p; c += kLanes)
          simd::store<V>(row + c, simd::load<V>(row + c) - fv * simd::load<V>(sc + c));
        for (int64_t c = whole_p; c < p; ++c) row[c] -= f * sc[c];
      }
    }
  }

  int64_t p_;
  int64_t n_ = 0;  // the order of the last decomposition
  std::vector<double> vt_, d_, e_, v_, q_, s_;
};

// G += scale * Z^T Z over the rows of Z (rows x p), filled symmetrically from the upper
// triangle so D stays exactly symmetric; Z^T Z is summed in row order into acc.
void add_scaled_gram(const double* Z, int64_t rows, int64_t p, double scale, std::vector<double>& acc,
                     std::vector<double>& G) {
  pls::cross_rows(Z, rows, p, Z, p, acc.data());
  for (int64_t j = 0; j < p; ++j) {
    for (int64_t l = j; l < p; ++l) {
      const double g = G[j * p + l] + scale * acc[j * p + l];
      G[j * p + l] = g;
      G[l * p + j] = g;
    }
  }
}

// A row whose share of the relaxation's sums is more than this many times the median row's
// (16 times its size) is given a coordinate of its own: summed beside the others, it would
// leave them its rounding rather than theirs.
constexpr double kFarShare = 256.0;

// Double-double numbers (about 106 bits) for the fit beside far rows.
using numerics::DoubleDouble;

using numerics::dot_dd;

// Eigenpairs of D = X^T X / n - Xt^T Xt / nt beside rows far from the rest of their domain,
// where D summed in doubles keeps of the other rows only the far rows' rounding. Each far
// row in turn is reflected onto a coordinate of its own (a Householder reflector formed and
// applied in double-double to every row on its own, so that each row keeps its own digits
// once rounded). D summed in those coordinates holds the far rows in its leading block; the
// rest is summed over what is left of the rows, which carries only the near rows' rounding,
// and goes to the symmetric QR as D does on ordinary rows. Jacobi rotations then take out what
// couples the far coordinates with the others, a pair taken only where it exceeds the rounding
// its two coordinates carry (4 u sqrt(rows) of their weighted norms, as the one-sided Jacobi
// on the rows judges). The eigenvectors stay in the turned coordinates: shrink turns the
// weight into them and back.
class FarRowsEigen {
 public:
  static constexpr int kSweeps = 60;

  FarRowsEigen(int64_t n, int64_t nt, int64_t p)
      : n_(n),
        nt_(nt),
        p_(p),
        turned_(static_cast<size_t>((n + nt) * p)),
        rows_(static_cast<size_t>((n + nt) * p)),
        share_(static_cast<size_t>(n + nt)),
        median_(static_cast<size_t>(n + nt)),
        far_(static_cast<size_t>(n + nt)),
        beta_(static_cast<size_t>(p)),
        u_(static_cast<size_t>(p)),
        z_(static_cast<size_t>(p)),
        carried_(static_cast<size_t>(p)),
        row_(static_cast<size_t>(p)),
        d_(static_cast<size_t>(p)),
        vt_(static_cast<size_t>(p * p)) {}

  // X (n x p) and Xt (nt x p) the centred residuals. H and work are p x p scratch, eigen the
  // relaxation's solver. false when the QR or the rotations do not converge.
  bool decompose(const DoubleDouble* X, const DoubleDouble* Xt, double tol, SymmetricEigen& eigen,
                 std::vector<double>& H, std::vector<double>& work) {
    const int64_t p = p_, m = n_ + nt_;
    std::copy(X, X + n_ * p, turned_.begin());
    std::copy(Xt, Xt + nt_ * p, turned_.begin() + n_ * p);
    for (int64_t e = 0; e < m * p; ++e) rows_[e] = turned_[e].hi;
    const int64_t k = turn_far_rows();
    turns_ = k;
    // D in the turned coordinates, summed as on ordinary rows.
    std::fill(H.begin(), H.end(), 0.0);
    add_scaled_gram(rows_.data(), n_, p, 1.0 / static_cast<double>(n_), work, H);
    add_scaled_gram(rows_.data() + n_ * p, nt_, p, -1.0 / static_cast<double>(nt_), work, H);
    for (int64_t j = 0; j < p; ++j) {
      double source = 0.0, target = 0.0;
      for (int64_t i = 0; i < n_; ++i) source += rows_[i * p + j] * rows_[i * p + j];
      for (int64_t i = n_; i < m; ++i) target += rows_[i * p + j] * rows_[i * p + j];
      carried_[j] = std::sqrt(source / static_cast<double>(n_) + target / static_cast<double>(nt_));
    }
    double* VT = vt_.data();
    std::fill(vt_.begin(), vt_.end(), 0.0);
    for (int64_t i = 0; i < p; ++i) VT[i * p + i] = 1.0;
    const double level = 4.0 * numerics::kUnitRoundoff * std::sqrt(static_cast<double>(m));
    if (k > 0 && !rotate(H.data(), k, level)) return false;
    if (k < p && !near_block(H.data(), k, tol, eigen, work)) return false;
    if (!rotate(H.data(), p - 1, level)) return false;
    for (int64_t j = 0; j < p; ++j) d_[j] = H[j * p + j];
    return true;
  }

  // w = V diag(1 / (1 + kappa |d|)) V^T w0 from the last decomposition, in double-double: w0
  // turned into the eigenvectors' coordinates and w back, since the small part of w along the
  // far rows, which their scores multiply by their own size, would otherwise be left to the
  // rounding of its other entries.
  void shrink(const DoubleDouble* w0, double kappa, DoubleDouble* w) {
    const int64_t p = p_;
    const double* VT = vt_.data();
    std::copy(w0, w0 + p, u_.begin());
    for (int64_t s = 0; s < turns_; ++s) reflect(s, u_.data() + s);
    for (int64_t r = 0; r < p; ++r) {
      DoubleDouble along{};
      for (int64_t j = 0; j < p; ++j) along = along + u_[j] * VT[r * p + j];
      z_[r] = numerics::divide(along, DoubleDouble{1.0 + kappa * std::fabs(d_[r]), 0.0});
    }
    std::fill(w, w + p, DoubleDouble{});
    for (int64_t r = 0; r < p; ++r) {
      for (int64_t j = 0; j < p; ++j) w[j] = w[j] + z_[r] * VT[r * p + j];
    }
    for (int64_t s = turns_ - 1; s >= 0; --s) reflect(s, w + s);
  }

 private:
  // Reflects the far rows onto the leading coordinates, one at a time, each judged on what
  // the earlier reflectors left of the rows; returns how many. The row of the largest share
  // is far where it exceeds kFarShare times the median share of what the rows keep beside
  // its direction: centred beside far rows, every other row carries a common part along
  // them that is no measure of its own spread.
  int64_t turn_far_rows() {
    const int64_t p = p_, m = n_ + nt_;
    const double source_weight = 1.0 / static_cast<double>(n_), target_weight = 1.0 / static_cast<double>(nt_);
    std::fill(far_.begin(), far_.end(), 0);
    reflectors_.clear();
    for (int64_t k = 0; k < p && k < m; ++k) {
      int64_t top = -1;
      for (int64_t i = 0; i < m; ++i) {
        if (far_[i] != 0) continue;
        const double* left = rows_.data() + i * p + k;
        share_[i] = (i < n_ ? source_weight : target_weight) * pls::dot(left, left, p - k);
        if (top < 0 || share_[i] > share_[top]) top = i;
      }
      const double* pivot = rows_.data() + top * p + k;
      const double top_norm = pls::dot(pivot, pivot, p - k);
      int64_t count = 0;
      for (int64_t i = 0; i < m; ++i) {
        if (far_[i] != 0) continue;
        const double* left = rows_.data() + i * p + k;
        const double along = pls::dot(left, pivot, p - k);
        const double beside = share_[i] - (i < n_ ? source_weight : target_weight) * (along * (along / top_norm));
        median_[count++] = beside > 0.0 ? beside : 0.0;
      }
      std::nth_element(median_.begin(), median_.begin() + (count - 1) / 2, median_.begin() + count);
      if (!(share_[top] > kFarShare * median_[(count - 1) / 2])) return k;
      // H = I - v v^T / beta maps x, the top row beside the earlier coordinates, onto
      // alpha e_1: v = x - alpha e_1, beta = v^T v / 2 = x^T x - x_1 alpha.
      DoubleDouble* x = turned_.data() + top * p + k;
      reflectors_.resize(static_cast<size_t>((k + 1) * p));
      DoubleDouble* v = reflectors_.data() + k * p;
      const DoubleDouble sigma = dot_dd(x, x, p - k);
      const DoubleDouble norm = numerics::square_root(sigma);
      const DoubleDouble alpha = x[0].hi >= 0.0 ? -norm : norm;
      std::copy(x, x + (p - k), v);
      v[0] = x[0] + -alpha;
      beta_[k] = sigma + -(x[0] * alpha);
      for (int64_t i = 0; i < m; ++i) {
        if (far_[i] != 0 || i == top) continue;
        DoubleDouble* row = turned_.data() + i * p + k;
        reflect(k, row);
        for (int64_t j = 0; j < p - k; ++j) rows_[i * p + k + j] = row[j].hi;
      }
      x[0] = alpha;
      std::fill(x + 1, x + (p - k), DoubleDouble{});
      double* top_row = rows_.data() + top * p + k;
      top_row[0] = alpha.hi;
      std::fill(top_row + 1, top_row + (p - k), 0.0);
      far_[top] = 1;
    }
    return std::min(p, m);
  }

  // x (p - s entries from coordinate s) by the reflector s.
  void reflect(int64_t s, DoubleDouble* x) const {
    const int64_t len = p_ - s;
    const DoubleDouble* v = reflectors_.data() + s * p_;
    const DoubleDouble f = numerics::divide(dot_dd(v, x, len), beta_[s]);
    for (int64_t j = 0; j < len; ++j) x[j] = x[j] + -(f * v[j]);
  }

  // Jacobi rotations of the symmetric H over the pairs (i, j > i) with i < last, sweeping
  // until no pair exceeds its coordinates' rounding; the rotations go into the eigenvector
  // rows and into what each coordinate carries. false past kSweeps sweeps (NaN rotates).
  bool rotate(double* H, int64_t last, double level) {
    const int64_t p = p_;
    double* VT = vt_.data();
    for (int sweep = 0; sweep < kSweeps; ++sweep) {
      bool rotated = false;
      for (int64_t i = 0; i < last; ++i) {
        for (int64_t j = i + 1; j < p; ++j) {
          const double gamma = H[i * p + j];
          if (std::fabs(gamma) <= level * carried_[i] * carried_[j]) continue;
          // Rutishauser's smaller angle, as in the one-sided Jacobi.
          const double alpha = H[i * p + i];
          const double beta = H[j * p + j];
          const double zeta = (beta - alpha) / (2.0 * gamma);
          const double t = (zeta >= 0.0 ? 1.0 : -1.0) / (std::fabs(zeta) + std::hypot(1.0, zeta));
          const double c = 1.0 / std::sqrt(1.0 + t * t);
          const double s = c * t;
          double* hi = H + i * p;
          double* hj = H + j * p;
          numerics::rotate_rows(hi, hj, p, c, s);
          hi[i] = alpha - t * gamma;
          hj[j] = beta + t * gamma;
          hi[j] = 0.0;
          hj[i] = 0.0;
          for (int64_t l = 0; l < p; ++l) {
            H[l * p + i] = hi[l];
            H[l * p + j] = hj[l];
          }
          numerics::rotate_rows(VT + i * p, VT + j * p, p, c, s);
          const double ci = std::fabs(c) * carried_[i] + std::fabs(s) * carried_[j];
          carried_[j] = std::fabs(s) * carried_[i] + std::fabs(c) * carried_[j];
          carried_[i] = ci;
          rotated = true;
        }
      }
      if (!rotated) return true;
    }
    return false;
  }

  // The block of the coordinates k .. p-1 diagonalised by the symmetric QR: its eigenvectors
  // turn the couplings with the far coordinates and the eigenvector rows; each of those
  // coordinates then carries the rounding of the whole block.
  bool near_block(double* H, int64_t k, double tol, SymmetricEigen& eigen, std::vector<double>& work) {
    const int64_t p = p_, nn = p - k;
    double* B = work.data();
    for (int64_t a = 0; a < nn; ++a) std::copy(H + (k + a) * p + k, H + (k + a) * p + p, B + a * nn);
    if (!eigen.decompose(B, nn, tol)) return false;
    const double* U = eigen.eigenvectors_by_row();
    const double* lambda = eigen.eigenvalues();
    for (int64_t f = 0; f < k; ++f) {
      double* hf = H + f * p + k;
      for (int64_t a = 0; a < nn; ++a) row_[a] = pls::dot(U + a * nn, hf, nn);
      for (int64_t a = 0; a < nn; ++a) {
        hf[a] = row_[a];
        H[(k + a) * p + f] = row_[a];
      }
    }
    for (int64_t a = 0; a < nn; ++a) {
      double* h = H + (k + a) * p + k;
      std::fill(h, h + nn, 0.0);
      h[a] = lambda[a];
    }
    // Eigenvector rows k .. p-1 <- U times them, through work.
    double* VT = vt_.data() + k * p;
    pls::combine_rows(U, nn, nn, VT, p, B);
    std::copy(B, B + nn * p, VT);
    double block = 0.0;
    for (int64_t j = k; j < p; ++j) block += carried_[j] * carried_[j];
    std::fill(carried_.begin() + k, carried_.end(), std::sqrt(block));
    return true;
  }

  int64_t n_, nt_, p_;
  int64_t turns_ = 0;  // the far rows reflected in the last decomposition
  std::vector<DoubleDouble> turned_;
  std::vector<double> rows_, share_, median_;
  std::vector<char> far_;
  std::vector<DoubleDouble> reflectors_, beta_, u_, z_;
  std::vector<double> carried_, row_, d_, vt_;
};

// Whether a residual's norm is within the rounding of the data it came from: sums over the
// rows and features, 4 roundings per deflation of the residuals.
bool residual_vanished(int64_t n, int64_t nt, int64_t p, double norm, double source, int64_t deflations) {
  return numerics::within_rounding(norm, source, std::max(n, nt) + p + 1 + 4 * deflations);
}

qmx_status_t relaxation_not_converged(Context* ctx) {
  set_errorf(ctx, "%s symmetric QR failed to converge", "DI-PLS convex relaxation");
  return QMX_STATUS_CONVERGENCE_FAILED;
}

// The rows of M (rows x cols) in double-double, less their column means where centre is set;
// `rounded_mean` gets the means rounded once, whatever the order of the rows.
std::vector<DoubleDouble> centred_dd(const std::vector<double>& M, int64_t rows, int64_t cols, bool centre,
                                     std::vector<double>& rounded_mean) {
  std::vector<DoubleDouble> mean(static_cast<size_t>(cols)), out(M.size());
  if (centre) {
    for (int64_t i = 0; i < rows; ++i) {
      for (int64_t j = 0; j < cols; ++j) mean[j] = mean[j] + DoubleDouble{M[i * cols + j], 0.0};
    }
    for (DoubleDouble& e : mean) e = numerics::divide(e, DoubleDouble{static_cast<double>(rows), 0.0});
  }
  rounded_mean.resize(static_cast<size_t>(cols));
  for (int64_t j = 0; j < cols; ++j) rounded_mean[j] = mean[j].hi;
  for (int64_t i = 0; i < rows; ++i) {
    for (int64_t j = 0; j < cols; ++j) out[i * cols + j] = DoubleDouble{M[i * cols + j], 0.0} + -mean[j];
  }
  return out;
}

// The sizes the vanishing tests judge against: the centred source X and y, the centred target X.
struct DomainSizes {
  DataSize x, xt, y;
};

// The regularised PLS1 beside rows far from the rest, from the inputs again. In doubles the
// near rows' residuals hold a common part along the far rows, of the far rows' size, and keep
// of their own spread only its rounding, in the centring, the scores and every deflation
// alike: here the residuals, weights, scores and loadings are carried in double-double and D's
// eigenpairs come from FarRowsEigen. W, P, C, the scores and M = P^T W (A x A) leave rounded,
// and so do the model's means: summed in doubles, a far row would leave them its rounding in
// the order the rows came in.
qmx_status_t fit_beside_far_rows(Context* ctx, const Config& config, const qmx_matrix_view_t& X_source,
                                 const qmx_matrix_view_t& Y_source, const qmx_matrix_view_t& X_target,
                                 const DomainSizes& sizes, Model& model, std::vector<double>& W,
                                 std::vector<double>& P, std::vector<double>& C, std::vector<double>& T,
                                 std::vector<double>& M) {
  std::vector<double> xs, ys, xts;
  if (const qmx_status_t s = copy_domains(ctx, X_source, Y_source, X_target, xs, ys, xts); s != QMX_STATUS_OK)
    return s;
  const int64_t n = X_source.rows, p = X_source.cols, nt = X_target.rows, A = config.n_components;
  std::vector<double> source_mean;
  std::vector<DoubleDouble> X = centred_dd(xs, n, p, config.center_x != 0, source_mean),
                            Xt = centred_dd(xts, nt, p, config.center_x != 0, model.x_mean),
                            y = centred_dd(ys, n, 1, config.center_y != 0, model.y_mean);
  FarRowsEigen far_rows(n, nt, p);
  SymmetricEigen eigen(p);
  std::vector<double> H(static_cast<size_t>(p * p)), gram(static_cast<size_t>(p * p)), loading(static_cast<size_t>(p));
  std::vector<DoubleDouble> w0(static_cast<size_t>(p)), w(static_cast<size_t>(p)), p_a(static_cast<size_t>(p)),
      p_t(static_cast<size_t>(p)), t(static_cast<size_t>(n)), t_t(static_cast<size_t>(nt)),
      W_dd(static_cast<size_t>(p * A)), P_dd(static_cast<size_t>(p * A));
  const auto vanished = [n, nt, p](double norm, double source, int64_t deflations) {
    return residual_vanished(n, nt, p, norm, source, deflations);
  };
  // R^T t over the rows of R (rows x p), divided by t't.
  const auto loading_of = [p](const std::vector<DoubleDouble>& R, int64_t rows, const std::vector<DoubleDouble>& s,
                              DoubleDouble s_ss, std::vector<DoubleDouble>& l) {
    std::fill(l.begin(), l.end(), DoubleDouble{});
    for (int64_t i = 0; i < rows; ++i) {
      for (int64_t j = 0; j < p; ++j) l[j] = l[j] + R[i * p + j] * s[i];
    }
    for (DoubleDouble& e : l) e = numerics::divide(e, s_ss);
  };
  const auto deflate = [p](std::vector<DoubleDouble>& R, int64_t rows, const std::vector<DoubleDouble>& s,
                           const std::vector<DoubleDouble>& l) {
    for (int64_t i = 0; i < rows; ++i) {
      for (int64_t j = 0; j < p; ++j) R[i * p + j] = R[i * p + j] + -(s[i] * l[j]);
    }
  };
  double x_residual = sizes.x.centred;
  for (int64_t a = 0; a < A; ++a) {
    const DoubleDouble s_yy = dot_dd(y.data(), y.data(), n);
    if (vanished(std::sqrt(s_yy.hi), sizes.y.norm, a) || !(s_yy.hi > 0.0))
      return component_failure(ctx, QMX_STATUS_NUMERICAL_FAILURE, "DI-PLS y residual vanished at component %llu", a);
    loading_of(X, n, y, s_yy, w0);
    // The symmetric QR to its tightest convergence (tol 0): deflated at the caller's tolerance it
    // would leave the eigenvectors errors far above the digits this fit keeps.
    if (!far_rows.decompose(X.data(), Xt.data(), 0.0, eigen, H, gram)) return relaxation_not_converged(ctx);
    far_rows.shrink(w0.data(), config.di_lambda / s_yy.hi, w.data());
    const DoubleDouble w_norm = numerics::square_root(dot_dd(w.data(), w.data(), p));
    const double w_source = (sizes.x.norm * std::sqrt(s_yy.hi) + x_residual * sizes.y.norm) / s_yy.hi;
    if (vanished(w_norm.hi, w_source, a) || !(w_norm.hi > 0.0))
      return component_failure(ctx, QMX_STATUS_NUMERICAL_FAILURE, "DI-PLS direction vanished at component %llu", a);
    for (DoubleDouble& e : w) e = numerics::divide(e, w_norm);

    for (int64_t i = 0; i < n; ++i) t[i] = dot_dd(X.data() + i * p, w.data(), p);
    const DoubleDouble s_tt = dot_dd(t.data(), t.data(), n);
    if (vanished(std::sqrt(s_tt.hi), sizes.x.norm, a) || !(s_tt.hi > 0.0))
      return component_failure(ctx, QMX_STATUS_NUMERICAL_FAILURE, "DI-PLS x score vanished at component %llu", a);
    loading_of(X, n, t, s_tt, p_a);
    const DoubleDouble c_a = numerics::divide(dot_dd(t.data(), y.data(), n), s_tt);
    for (int64_t j = 0; j < p; ++j) loading[j] = p_a[j].hi;
    x_residual = deflated_norm(x_residual, sizes.x.centred, std::sqrt(s_tt.hi), loading.data(), p,
                               n + p + 1 + 4 * (a + 1));
    for (int64_t i = 0; i < nt; ++i) t_t[i] = dot_dd(Xt.data() + i * p, w.data(), p);
    const DoubleDouble s_tt_target = dot_dd(t_t.data(), t_t.data(), nt);
    if (!vanished(std::sqrt(s_tt_target.hi), sizes.xt.norm, a) && s_tt_target.hi > 0.0) {
      loading_of(Xt, nt, t_t, s_tt_target, p_t);
      deflate(Xt, nt, t_t, p_t);
    }
    deflate(X, n, t, p_a);
    for (int64_t i = 0; i < n; ++i) y[i] = y[i] + -(c_a * t[i]);

    for (int64_t j = 0; j < p; ++j) {
      W_dd[j * A + a] = w[j];
      P_dd[j * A + a] = p_a[j];
      W[j * A + a] = w[j].hi;
      P[j * A + a] = p_a[j].hi;
    }
    C[a] = c_a.hi;
    if (config.store_scores != 0) {
      for (int64_t i = 0; i < n; ++i) T[i * A + a] = t[i].hi;
    }
  }
  // P^T W from the unrounded columns: a far row's loading is of its size, and the weight's
  // small part along it is what meets it.
  for (int64_t r = 0; r < A; ++r) {
    for (int64_t s = 0; s < A; ++s) {
      DoubleDouble m{};
      for (int64_t j = 0; j < p; ++j) m = m + P_dd[j * A + r] * W_dd[j * A + s];
      M[r * A + s] = m.hi;
    }
  }
  return QMX_STATUS_OK;
}

// The regularised PLS1 of the diPLSlib formulation: per component w0 = X^T y / y^T y,
// shrunk to w = (I + (lambda / y^T y) |D|)^-1 w0 with D the difference of the source and
// target covariances of the current residuals, then NIPALS-style scores and deflation of
// the source, target and response residuals.
qmx_status_t fit_di_pls_diplslib(Context* ctx, const Config& config, const qmx_matrix_view_t& X_source,
                                 const qmx_matrix_view_t& Y_source, const qmx_matrix_view_t& X_target,
                                 ModelHolder& out) {
  if (const qmx_status_t s = validate_source_request(ctx, config, X_source, Y_source); s != QMX_STATUS_OK) return s;
  std::vector<double> X, y, Xt;
  if (const qmx_status_t s = copy_domains(ctx, X_source, Y_source, X_target, X, y, Xt); s != QMX_STATUS_OK) return s;
  if (Y_source.cols != 1) {
    set_error(ctx, "DI-PLS (diPLSlib algorithm) currently supports a single response variable (q=1)");
    return QMX_STATUS_UNSUPPORTED;
  }
  if (X_target.rows == 0) {
    set_error(ctx, "DI-PLS X_target must have at least one row");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (config.scale_x != 0 || config.scale_y != 0) {
    set_error(ctx,
              "DI-PLS (diPLSlib algorithm) does not support scaling; set cfg.scale_x = 0 and cfg.scale_y = 0, or use "
              "cfg.di_pls_legacy = 1 for the legacy SIMPLS path");
    return QMX_STATUS_UNSUPPORTED;
  }
  const int64_t n = X_source.rows, p = X_source.cols, nt = X_target.rows;
  const int64_t A = config.n_components;
  const double lambda = config.di_lambda;
  ModelHolder holder = new_model(config, n, p, 1);
  Model& model = *holder;

  // Each domain is centred by its own mean; the model keeps the target's, so predictions
  // centre new target rows by it.
  std::vector<double> unused_mean, unit_scale;
  const bool center_x = config.center_x != 0;
  // The vanishing tests below judge each quantity against the size of the data it came
  // from: the centred source X and y and the centred target X (DataSize).
  DataSize x_size, xt_size, y_size;
  center_scale_in_place(X, n, p, center_x, false, unused_mean, unit_scale, X, &x_size);
  center_scale_in_place(Xt, nt, p, center_x, false, model.x_mean, unit_scale, Xt, &xt_size);
  center_scale_in_place(y, n, 1, config.center_y != 0, false, model.y_mean, model.y_scale, y, &y_size);
  const auto vanished = [n, nt, p](double norm, double source, int64_t deflations) {
    return residual_vanished(n, nt, p, norm, source, deflations);
  };
  // The norm of the source X residual, less each deflation's share.
  double x_residual = x_size.centred;
  resize_fill(model.x_scale, static_cast<size_t>(p), 1.0);

  std::vector<double> W(static_cast<size_t>(p * A), 0.0), P(static_cast<size_t>(p * A), 0.0);
  std::vector<double> C(static_cast<size_t>(A), 0.0), T;
  if (config.store_scores != 0) resize_fill(T, static_cast<size_t>(n * A));
  std::vector<double> w(static_cast<size_t>(p)), w0(static_cast<size_t>(p)), p_a(static_cast<size_t>(p)),
      p_t(static_cast<size_t>(p)), z(static_cast<size_t>(p));
  std::vector<double> t(static_cast<size_t>(n)), t_t(static_cast<size_t>(nt));
  // The relaxation's matrices exist only when they are used.
  std::vector<double> D, gram;
  SymmetricEigen eigen(lambda > 0.0 ? p : 0);
  if (lambda > 0.0) {
    D.resize(static_cast<size_t>(p * p));
    gram.resize(static_cast<size_t>(p * p));
  }
  // Where a row lies far from the rest of its domain, D formed as the sums X^T X / n -
  // Xt^T Xt / nt keeps of the other rows' covariances only that row's rounding, and so do
  // its small eigenvalues, which set how far each direction is shrunk: the order of the rows
  // would decide the fit. There the fit starts again beside the far rows (fit_beside_far_rows).
  // The far-row measure is asked once, at the first component where D's rounding could show.
  enum class Rows { kUnasked, kCarried, kFar };
  Rows rows = Rows::kUnasked;
  // w = V diag(1 / (1 + kappa |d|)) V^T w0 from the eigenpairs of D of the current residuals.
  const auto shrink = [&](double kappa) -> qmx_status_t {
    std::fill(D.begin(), D.end(), 0.0);
    add_scaled_gram(X.data(), n, p, 1.0 / static_cast<double>(n), gram, D);
    add_scaled_gram(Xt.data(), nt, p, -1.0 / static_cast<double>(nt), gram, D);
    if (!eigen.decompose(D, config.tol)) return QMX_STATUS_CONVERGENCE_FAILED;
    const double* d = eigen.eigenvalues();
    const double* VT = eigen.eigenvectors_by_row();
    for (int64_t k = 0; k < p; ++k) z[k] = pls::dot(VT + k * p, w0.data(), p) / (1.0 + kappa * std::fabs(d[k]));
    std::fill(w.begin(), w.end(), 0.0);
    for (int64_t k = 0; k < p; ++k) {
      const double* vk = VT + k * p;
      for (int64_t j = 0; j < p; ++j) w[j] += vk[j] * z[k];
    }
    return QMX_STATUS_OK;
  };
  // D as summed carries about u (|X|^2 / n + |Xt|^2 / nt) of rounding, which moves each
  // shrink factor by up to kappa times that, and w by that times |w0|: where this stays below
  // 2^-30 of w, the sums and the rows agree to it and the measure is not asked.
  const auto sums_rounding_shows = [&](double kappa) {
    const double sizes = pls::dot(X.data(), X.data(), n * p) / static_cast<double>(n) +
                         pls::dot(Xt.data(), Xt.data(), nt * p) / static_cast<double>(nt);
    const double w0_norm = std::sqrt(pls::dot(w0.data(), w0.data(), p));
    const double w_norm = std::sqrt(pls::dot(w.data(), w.data(), p));
    return kappa * numerics::kUnitRoundoff * sizes * w0_norm > kRoundingShows * w_norm;
  };

  for (int64_t a = 0; a < A; ++a) {
    const double s_yy = pls::dot(y.data(), y.data(), n);
    if (vanished(std::sqrt(s_yy), y_size.norm, a) || !(s_yy > 0.0))
      return component_failure(ctx, QMX_STATUS_NUMERICAL_FAILURE, "DI-PLS y residual vanished at component %llu", a);
    pls::xt_times(X.data(), n, p, y.data(), w0.data());
    for (double& e : w0) e /= s_yy;
    if (lambda > 0.0) {
      const double kappa = lambda / s_yy;
      if (shrink(kappa) != QMX_STATUS_OK) return relaxation_not_converged(ctx);
      if (rows == Rows::kUnasked && sums_rounding_shows(kappa)) {
        rows = sums_carry_every_row(X_source, X_target) ? Rows::kCarried : Rows::kFar;
        if (rows == Rows::kFar) break;
      }
    } else {
      w = w0;
    }
    // w0 = X^T y / y'y of two residuals rounds as each one's size times the other's norm,
    // over y'y; the shrinkage only shortens it.
    const double w_norm = std::sqrt(pls::dot(w.data(), w.data(), p));
    const double w_source = (x_size.norm * std::sqrt(s_yy) + x_residual * y_size.norm) / s_yy;
    if (vanished(w_norm, w_source, a) || !(w_norm > 0.0))
      return component_failure(ctx, QMX_STATUS_NUMERICAL_FAILURE, "DI-PLS direction vanished at component %llu", a);
    for (double& e : w) e /= w_norm;

    pls::x_times_then_xt(X.data(), n, p, w.data(), t.data(), p_a.data());
    pls::x_times(Xt.data(), nt, p, w.data(), t_t.data());
    // Scores of the unit w against the size of the X they came from.
    const double s_tt = pls::dot(t.data(), t.data(), n);
    if (vanished(std::sqrt(s_tt), x_size.norm, a) || !(s_tt > 0.0))
      return component_failure(ctx, QMX_STATUS_NUMERICAL_FAILURE, "DI-PLS x score vanished at component %llu", a);
    const double c_a = pls::dot(t.data(), y.data(), n) / s_tt;
    for (double& e : p_a) e /= s_tt;
    x_residual = deflated_norm(x_residual, x_size.centred, std::sqrt(s_tt), p_a.data(), p, n + p + 1 + 4 * (a + 1));
    const double s_tt_target = pls::dot(t_t.data(), t_t.data(), nt);
    if (!vanished(std::sqrt(s_tt_target), xt_size.norm, a) && s_tt_target > 0.0) {
      pls::xt_times(Xt.data(), nt, p, t_t.data(), p_t.data());
      for (double& e : p_t) e /= s_tt_target;
      pls::deflate(Xt.data(), nt, p, t_t.data(), p_t.data());
    }
    pls::deflate(X.data(), n, p, t.data(), p_a.data());
    for (int64_t i = 0; i < n; ++i) y[i] -= c_a * t[i];

    for (int64_t j = 0; j < p; ++j) {
      W[j * A + a] = w[j];
      P[j * A + a] = p_a[j];
    }
    C[a] = c_a;
    if (config.store_scores != 0) {
      for (int64_t i = 0; i < n; ++i) T[i * A + a] = t[i];
    }
  }

  // R = W (P^T W)^-1 and B = R c; beside far rows the components and P^T W come again from
  // the inputs.
  std::vector<double> M(static_cast<size_t>(A * A), 0.0), M_inv;
  if (rows == Rows::kFar) {
    const DomainSizes sizes{x_size, xt_size, y_size};
    const qmx_status_t s = fit_beside_far_rows(ctx, config, X_source, Y_source, X_target, sizes, model, W, P, C, T, M);
    if (s != QMX_STATUS_OK) return s;
  } else {
    for (int64_t j = 0; j < p; ++j) {
      for (int64_t r = 0; r < A; ++r) {
        for (int64_t s = 0; s < A; ++s) M[r * A + s] += P[j * A + r] * W[j * A + s];
      }
    }
  }
  if (!gauss_jordan_inverse(M, A, kEpsilon, M_inv)) {
    set_error(ctx, "DI-PLS failed to invert P^T W");
    return QMX_STATUS_NUMERICAL_FAILURE;
  }
  std::vector<double> R(static_cast<size_t>(p * A), 0.0), B(static_cast<size_t>(p), 0.0);
  for (int64_t j = 0; j < p; ++j) {
    for (int64_t k = 0; k < A; ++k) {
      double s = 0.0;
      for (int64_t l = 0; l < A; ++l) s += W[j * A + l] * M_inv[l * A + k];
      R[j * A + k] = s;
    }
    double b = 0.0;
    for (int64_t k = 0; k < A; ++k) b += R[j * A + k] * C[k];
    B[j] = b;
  }
  model.coefficients = std::move(B);
  model.x_weights = std::move(W);
  model.x_loadings = std::move(P);
  model.y_loadings = std::move(C);
  model.x_rotations = std::move(R);
  model.x_scores = std::move(T);
  out = std::move(holder);
  set_error(ctx, nullptr);
  return QMX_STATUS_OK;
}

}  // namespace

qmx_status_t fit_di_pls_legacy(Context* ctx, const Config& config, const qmx_matrix_view_t& X_source,
                               const qmx_matrix_view_t& Y_source, const qmx_matrix_view_t& X_target,
                               ModelHolder& out) {
  if (const qmx_status_t s = validate_source_request(ctx, config, X_source, Y_source); s != QMX_STATUS_OK) return s;
  FitWork work;
  std::vector<double> xt;
  if (const qmx_status_t s = copy_domains(ctx, X_source, Y_source, X_target, work.X, work.Y, xt); s != QMX_STATUS_OK)
    return s;
  work.n = X_source.rows;
  work.p = X_source.cols;
  work.q = Y_source.cols;
  work.K = config.n_components;
  const int64_t n = work.n, p = work.p, q = work.q, K = work.K, nt = X_target.rows;
  work.model = new_model(config, n, p, q);
  Model& model = *work.model;
  DataSize x_size, y_size;
  work.x_column_sizes.resize(static_cast<size_t>(p));
  x_size.columns = work.x_column_sizes.data();
  work.x_unit = center_scale_in_place(work.X, n, p, config.center_x != 0, config.scale_x != 0, model.x_mean,
                                      model.x_scale, work.X, &x_size);
  work.y_unit = center_scale_in_place(work.Y, n, q, config.center_y != 0, config.scale_y != 0, model.y_mean,
                                      model.y_scale, work.Y, &y_size);
  work.x_norm = x_size.norm;
  work.y_norm = y_size.norm;

  // d = source mean - raw target mean (the target is neither centred nor scaled).
  std::vector<double> d(static_cast<size_t>(p), 0.0);
  if (nt > 0) {
    for (int64_t i = 0; i < nt; ++i) {
      for (int64_t j = 0; j < p; ++j) d[j] += xt[i * p + j];
    }
    const double inv_nt = 1.0 / static_cast<double>(nt);
    for (double& e : d) e *= inv_nt;
  }
  // The two means round relative to their own sizes; a shift within that has vanished.
  const double means_size = numerics::norm_in_unit(model.x_mean.data(), model.x_mean.size()) +
                            numerics::norm_in_unit(d.data(), d.size());
  for (int64_t j = 0; j < p; ++j) d[j] = model.x_mean[j] - d[j];
  const double dd = pls::dot(d.data(), d.data(), p);
  const double lambda = config.di_lambda;
  const bool shifted = !numerics::within_rounding(std::sqrt(dd), means_size, n + nt + p);

  resize_fill(model.x_weights, static_cast<size_t>(p * K));
  resize_fill(model.x_loadings, static_cast<size_t>(p * K));
  resize_fill(model.y_loadings, static_cast<size_t>(q * K));
  resize_fill(work.T, static_cast<size_t>(n * K));
  resize_fill(work.U, static_cast<size_t>(n * K));

  // Remove the share lambda / (1 + lambda) of the direction's projection on d.
  const auto adjust = [&d, dd, shifted, lambda](Context* c, std::vector<double>& r, int64_t component,
                                                double& r_level, double unit_level) {
    if (!(lambda > 0.0 && shifted)) return QMX_STATUS_OK;
    const int64_t len = static_cast<int64_t>(r.size());
    const double h = (pls::dot(r.data(), d.data(), len) / dd) * (lambda / (1.0 + lambda));
    for (int64_t j = 0; j < len; ++j) r[j] -= h * d[j];
    // What is left of r carries r's own rounding.
    const double norm = std::sqrt(pls::dot(r.data(), r.data(), len));
    if (norm <= r_level)
      return component_failure(c, QMX_STATUS_NUMERICAL_FAILURE, "DI-PLS direction collapsed at component %llu",
                               component);
    for (double& e : r) e /= norm;
    r_level = unit_level;
    return QMX_STATUS_OK;
  };
  const SimplsVariant di_legacy{1, "DI-PLS X score vanished at component %llu",
                                "DI-PLS deflation basis vanished at component %llu", adjust};
  if (const qmx_status_t s = run_simpls_components(ctx, config, work, di_legacy); s != QMX_STATUS_OK) return s;
  return finish_fit(ctx, config, work, out);
}

qmx_status_t fit_di_pls(Context* ctx, const Config& config, const qmx_matrix_view_t& X_source,
                        const qmx_matrix_view_t& Y_source, const qmx_matrix_view_t& X_target, ModelHolder& out) {
  out.reset();
  if (config.solver != QMX_SOLVER_SIMPLS) {
    set_error(ctx, "DI-PLS currently requires the SIMPLS solver");
    return QMX_STATUS_UNSUPPORTED;
  }
  if (config.deflation != QMX_DEFLATION_REGRESSION) {
    set_error(ctx, "DI-PLS requires regression deflation");
    return QMX_STATUS_UNSUPPORTED;
  }
  const double lambda = config.di_lambda;
  if (!(lambda >= 0.0) || !std::isfinite(lambda)) {
    set_error(ctx, "di_lambda must be >= 0 and finite");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (X_target.cols != X_source.cols) {
    set_error(ctx, "X_source and X_target must have the same number of columns");
    return QMX_STATUS_SHAPE_MISMATCH;
  }
  if (config.di_pls_legacy != 0) return fit_di_pls_legacy(ctx, config, X_source, Y_source, X_target, out);
  return fit_di_pls_diplslib(ctx, config, X_source, Y_source, X_target, out);
}

}  // namespace qmx::core
