#include "preprocessing/advanced/saps.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <utility>

#include "core/simd.hpp"
#include "models/pls_kernels.hpp"
#include "numerics/centring.hpp"
#include "numerics/data_unit.hpp"
#include "numerics/eigen.hpp"
#include "numerics/rounding_bounds.hpp"
#include "preprocessing/typed_entries.hpp"

namespace qmx::pp::advanced {

namespace {

constexpr int kPowerIterations = 30;

int64_t components_for(int32_t n_components, int64_t d) noexcept {
  return std::min<int64_t>(std::max<int64_t>(n_components, 1), d);
}

// The eigenpairs the directions come from where 30 products stop short: one decomposition for
// the whole fit, of the centred rows' Gram matrix Z Z^T where the rows are fewer than the
// columns (C = Z^T Z has the same nonzero eigenvalues, its vectors Z^T u / |Z^T u|), else of C
// as deflated when first needed (its eigenvectors are C's less those already deflated). Each
// is taken in its own power-of-two unit, so that its squares stay in the doubles at any scale
// of the data; `to_unit` takes C's quantities there. `used` marks the pairs already served.
// On the rows' side every pair is matched against each direction served, so its unit
// vector on C's side is formed once, into `formed` (k x d).
struct EigenCache {
  bool ready = false;
  bool rows_side = false;
  qmx::numerics::PowerOfTwo to_unit{0};
  std::vector<double> values, vectors, used_flags, formed;
};

// x = Z^T u for the rows x d matrix Z and u (rows entries, `stride` apart): each entry sums
// its products over the rows in order, lane by lane.
template <class V>
QMX_ALWAYS_INLINE void rows_combination_lanes(const double* Z, int64_t rows, int64_t d, const double* u,
                                              int64_t stride, double* x) noexcept {
  namespace simd = qmx::simd;
  constexpr int kW = simd::kLanes<V>;
  std::fill(x, x + d, 0.0);
  for (int64_t i = 0; i < rows; ++i) {
    const double* z = Z + i * d;
    const double ui = u[i * stride];
    const V f = simd::splat<V>(ui);
    int64_t a = 0;
    for (; a + kW <= d; a += kW) simd::store<V>(x + a, simd::load<V>(x + a) + simd::load<V>(z + a) * f);
    for (; a < d; ++a) x[a] += z[a] * ui;
  }
}

void rows_combination_baseline(const double* Z, int64_t rows, int64_t d, const double* u, int64_t stride,
                               double* x) noexcept {
  rows_combination_lanes<qmx::simd::V2>(Z, rows, d, u, stride, x);
}

QMX_TARGET_AVX2 void rows_combination_avx2(const double* Z, int64_t rows, int64_t d, const double* u,
                                           int64_t stride, double* x) noexcept {
  rows_combination_lanes<qmx::simd::V4>(Z, rows, d, u, stride, x);
}

// out = C in for the d x d matrix C held as its transpose Ct (Ct[b d + a] = C[a][b]): each
// entry sums C[a][b] in[b] over b in order, as a row's dot product does, for a block of
// rows at once.
template <class V>
QMX_ALWAYS_INLINE void transposed_times_lanes(const double* Ct, int64_t d, const double* in, double* out) noexcept {
  namespace simd = qmx::simd;
  constexpr int kW = simd::kLanes<V>;
  int64_t a = 0;
  for (; a + 4 * kW <= d; a += 4 * kW) {
    V s0 = simd::zero<V>(), s1 = simd::zero<V>(), s2 = simd::zero<V>(), s3 = simd::zero<V>();
    const double* col = Ct + a;
    for (int64_t b = 0; b < d; ++b, col += d) {
      const V f = simd::splat<V>(in[b]);
      s0 += simd::load<V>(col) * f;
      s1 += simd::load<V>(col + kW) * f;
      s2 += simd::load<V>(col + 2 * kW) * f;
      s3 += simd::load<V>(col + 3 * kW) * f;
    }
    simd::store<V>(out + a, s0);
    simd::store<V>(out + a + kW, s1);
    simd::store<V>(out + a + 2 * kW, s2);
    simd::store<V>(out + a + 3 * kW, s3);
  }
  for (; a + kW <= d; a += kW) {
    V s0 = simd::zero<V>();
    const double* col = Ct + a;
    for (int64_t b = 0; b < d; ++b, col += d) s0 += simd::load<V>(col) * simd::splat<V>(in[b]);
    simd::store<V>(out + a, s0);
  }
  for (; a < d; ++a) {
    double s = 0.0;
    for (int64_t b = 0; b < d; ++b) s += Ct[b * d + a] * in[b];
    out[a] = s;
  }
}

void transposed_times_baseline(const double* Ct, int64_t d, const double* in, double* out) noexcept {
  transposed_times_lanes<qmx::simd::V2>(Ct, d, in, out);
}

QMX_TARGET_AVX2 void transposed_times_avx2(const double* Ct, int64_t d, const double* in, double* out) noexcept {
  transposed_times_lanes<qmx::simd::V4>(Ct, d, in, out);
}

void decompose(EigenCache& e, const std::vector<double>& C, const double* Z, int64_t rows, int64_t d,
               bool deflated_c) {
  e.rows_side = rows < d && !deflated_c;
  const int64_t k = e.rows_side ? rows : d;
  std::vector<double> M(static_cast<size_t>(k * k));
  if (e.rows_side) {
    const qmx::numerics::DataUnit unit = qmx::numerics::data_unit(Z, static_cast<size_t>(rows * d));
    const qmx::numerics::PowerOfTwo down(-unit.exponent);
    e.to_unit = qmx::numerics::PowerOfTwo(-2 * unit.exponent);
    std::vector<double> Zu(static_cast<size_t>(rows * d));
    for (size_t i = 0; i < Zu.size(); ++i) Zu[i] = down(Z[i]);
    for (int64_t i = 0; i < rows; ++i) {
      for (int64_t j = i; j < rows; ++j) {
        double g = 0.0;
        for (int64_t a = 0; a < d; ++a) g += Zu[static_cast<size_t>(i * d + a)] * Zu[static_cast<size_t>(j * d + a)];
        M[static_cast<size_t>(i * k + j)] = g;
        M[static_cast<size_t>(j * k + i)] = g;
      }
    }
  } else {
    const qmx::numerics::DataUnit unit = qmx::numerics::data_unit(C.data(), C.size());
    e.to_unit = qmx::numerics::PowerOfTwo(-unit.exponent);
    for (size_t i = 0; i < C.size(); ++i) M[i] = e.to_unit(C[i]);
  }
  e.values.resize(static_cast<size_t>(k));
  e.vectors.resize(static_cast<size_t>(k * k));
  const qmx_status_t status = qmx::numerics::symmetric_eigh(M.data(), k, e.values.data(), e.vectors.data());
  if (status == QMX_STATUS_OUT_OF_MEMORY) throw std::bad_alloc();
  if (status != QMX_STATUS_OK) raise_status(QMX_STATUS_CONVERGENCE_FAILED);
  e.used_flags.assign(static_cast<size_t>(k), 0.0);
  if (e.rows_side) {
    const auto combine =
        qmx::simd::native_isa() == qmx::simd::Isa::kAvx2 ? rows_combination_avx2 : rows_combination_baseline;
    e.formed.resize(static_cast<size_t>(k * d));
    for (int64_t index = 0; index < k; ++index) {
      double* x = e.formed.data() + index * d;
      combine(Z, rows, d, e.vectors.data() + index, k, x);
      const double norm = qmx::numerics::norm_in_unit(x, static_cast<size_t>(d));
      for (int64_t a = 0; a < d; ++a) x[a] /= norm;
    }
  }
  e.ready = true;
}

// Unit eigenvector `index` of the cache as a direction of C (d entries).
const double* cached_vector(const EigenCache& e, int64_t d, int64_t index, std::vector<double>& x) {
  if (e.rows_side) return e.formed.data() + index * d;
  for (int64_t a = 0; a < d; ++a) x[static_cast<size_t>(a)] = e.vectors[static_cast<size_t>(a * d + index)];
  return x.data();
}

// Leading N directions of the scatter matrix C (d x d, consumed; summed over the `rows`
// centred rows Z, of size `size`) by power iteration from e_c with Hotelling deflation: 30
// products. A power step shrinks its error by lambda_2 / lambda_1 a pass, so 30 of them may
// stop well short of the eigenvector. What they leave is kept where its residual
// |C v - lambda v| shows an exact eigenvector of a matrix within what C carries (its sums, its
// centring, the deflations before, this product); otherwise the direction is the leading
// eigenvector not yet served of one decomposition for the fit (EigenCache), on the passes'
// side, once its own residual on the deflated C shows it within that (else C is decomposed
// afresh). Two leading eigenvalues within twice what C carries, and the decomposition's own
// rounding, hold no dominant direction: 8 is raised, unless C as deflated holds nothing beyond
// what its sums carry, where the next direction is noise, not one of a tie: 7, as below.
//
// A component is judged by what it measures on the rows, as the model core judges a score:
// the rows' scores on its direction (Z v), less their share along the scores served before
// (re-orthogonalised), within the core's rounding level of Z, or the rows-th of centred rows,
// is one the data do not hold: 7 is raised, the component noted in `refusal`. Where C's
// sums cannot carry the rows' spread (rows or columns many orders apart), its direction may
// show nothing on rows that still hold a component: the direction is then theirs.
std::vector<double> power_directions(std::vector<double>& C, int64_t d, int64_t N, int64_t rows,
                                     const std::vector<double>& mean, const double* Z,
                                     const qmx::numerics::CentredSize& size, qmx::core::CountRefusal* refusal) {
  std::vector<double> P(element_count(N, d));
  // An orthonormal basis of the scores served, one rows-long vector each.
  std::vector<double> Q(element_count(N, rows), 0.0);
  std::vector<double> v(static_cast<size_t>(d));
  std::vector<double> w(static_cast<size_t>(d));
  std::vector<double> x(static_cast<size_t>(d));
  std::vector<double> products(static_cast<size_t>(d));  // the direction the products left
  // The products run down C's columns, a block of rows at a time: a transposed copy, deflated
  // alongside C (C itself, as deflated, is not exactly symmetric).
  std::vector<double> Ct(C);
  const auto times =
      qmx::simd::native_isa() == qmx::simd::Isa::kAvx2 ? transposed_times_avx2 : transposed_times_baseline;
  const auto multiply = [&](const double* in, std::vector<double>& out) { times(Ct.data(), d, in, out.data()); };
  // lambda = x . C x and the norm of the residual C x - lambda x (w as scratch).
  auto residual_of = [&](const double* in, double& lambda) {
    multiply(in, w);
    lambda = 0.0;
    for (int64_t a = 0; a < d; ++a) lambda += in[a] * w[static_cast<size_t>(a)];
    for (int64_t a = 0; a < d; ++a) w[static_cast<size_t>(a)] -= lambda * in[a];
    return qmx::numerics::norm_in_unit(w.data(), w.size());
  };
  const auto dot = [d](const double* x1, const double* x2) {
    double s = 0.0;
    for (int64_t a = 0; a < d; ++a) s = s + x1[a] * x2[a];
    return s;
  };
  // What C carries from its sums over the rows (gamma_rows of its trace, as a norm) and from
  // the centring (each centred value off by up to eps |mean|, twice through the product).
  double trace = 0.0;
  for (int64_t a = 0; a < d; ++a) trace += C[static_cast<size_t>(a * d + a)];
  const double mean_norm = qmx::numerics::norm_in_unit(mean.data(), mean.size());
  double carried = qmx::numerics::rounding_level(
      trace + 2.0 * std::sqrt(trace) * std::sqrt(static_cast<double>(rows)) * mean_norm, rows + 4);
  // What C's eigenvalues carry for telling a component from none: its sums over the rows, the
  // deflations (below), and the square of what centring rounded off (the rounded means, alike
  // in every row, enter C's products only to the second order, as the centred columns sum to
  // zero).
  const double mean_rounding = qmx::numerics::rounding_level(mean_norm, rows + 1);
  double sums_carry =
      qmx::numerics::rounding_level(trace, rows + 4) + static_cast<double>(rows) * mean_rounding * mean_rounding;
  const auto frobenius = [&] { return qmx::numerics::norm_in_unit(C.data(), C.size()); };
  // Whether C, as the components before left it, holds nothing beyond what it carries: where
  // no direction is dominant there, the next one is noise rather than one of a tie.
  bool nothing_held = false;
  // The scores of direction `dir` as component c, less their part along the scores served
  // before, into Q (Gram-Schmidt, again where the first pass cancelled more than half the
  // norm: twice is enough); returns that part's norm.
  const auto score_off_earlier = [&](int64_t c, const double* dir) {
    double* u = Q.data() + c * rows;
    qmx::core::pls::x_times(Z, rows, d, dir, u);
    double norm = qmx::numerics::norm_in_unit(u, static_cast<size_t>(rows));
    for (int pass = 0; pass < 2 && c > 0; ++pass) {
      const double before = norm;
      for (int64_t e = 0; e < c; ++e) {
        const double* q = Q.data() + e * rows;
        double along = 0.0;
        for (int64_t i = 0; i < rows; ++i) along += q[i] * u[i];
        for (int64_t i = 0; i < rows; ++i) u[i] -= along * q[i];
      }
      norm = qmx::numerics::norm_in_unit(u, static_cast<size_t>(rows));
      if (norm > 0.70710678118654752 * before) break;
    }
    return norm;
  };
  const auto refuse = [&](int64_t c) {
    if (refusal != nullptr) refusal->component = c;
    raise_status(QMX_STATUS_NUMERICAL_FAILURE);
  };
  // Where C's direction shows nothing on the rows, the rows left (Z less their part along the
  // scores served, twice) may still hold a component that C's sums could not carry (rows or
  // columns many orders apart): its direction is their leading one, from the rows themselves.
  // Their leading singular value within `level` is none (false); two within twice that of
  // each other hold no dominant direction: 8, or 7 where C holds nothing either (noise, not a
  // tie). On success v is the direction, signed along v.
  std::vector<double> R, R_values, R_vectors;
  const auto direction_from_rows = [&](int64_t c, double level) {
    R.assign(Z, Z + rows * d);
    for (int pass = 0; pass < 2; ++pass) {
      for (int64_t e = 0; e < c; ++e) {
        const double* q = Q.data() + e * rows;
        std::fill(x.begin(), x.end(), 0.0);
        for (int64_t i = 0; i < rows; ++i) {
          for (int64_t a = 0; a < d; ++a) x[static_cast<size_t>(a)] += q[i] * R[static_cast<size_t>(i * d + a)];
        }
        for (int64_t i = 0; i < rows; ++i) {
          for (int64_t a = 0; a < d; ++a) R[static_cast<size_t>(i * d + a)] -= q[i] * x[static_cast<size_t>(a)];
        }
      }
    }
    R_values.resize(static_cast<size_t>(d));
    R_vectors.resize(element_count(d, d));
    const qmx_status_t status =
        qmx::numerics::weighted_gram_eigh(R.data(), rows, 1.0, nullptr, 0, 0.0, d, R_values.data(), R_vectors.data());
    if (status == QMX_STATUS_OUT_OF_MEMORY) throw std::bad_alloc();
    if (status != QMX_STATUS_OK) raise_status(QMX_STATUS_CONVERGENCE_FAILED);
    int64_t first = 0, second = -1;
    for (int64_t m = 1; m < d; ++m) {
      if (R_values[static_cast<size_t>(m)] > R_values[static_cast<size_t>(first)]) {
        second = first;
        first = m;
      } else if (second < 0 || R_values[static_cast<size_t>(m)] > R_values[static_cast<size_t>(second)]) {
        second = m;
      }
    }
    const double s1 = std::sqrt(R_values[static_cast<size_t>(first)]);
    if (!(s1 > level)) return false;
    if (second >= 0 && !(s1 - std::sqrt(R_values[static_cast<size_t>(second)]) > 2.0 * level)) {
      if (nothing_held) refuse(c);
      raise_status(QMX_STATUS_CONVERGENCE_FAILED);
    }
    const double* xf = R_vectors.data() + first * d;
    const double along = dot(xf, v.data());
    for (int64_t a = 0; a < d; ++a) v[static_cast<size_t>(a)] = along < 0.0 ? -xf[a] : xf[a];
    return true;
  };
  EigenCache cache;
  const auto mark_served = [&](const double* served) {
    if (!cache.ready) return;
    // The cached pair the served direction is: the one it lies most along.
    int64_t best = -1;
    double best_along = -1.0;
    for (size_t k = 0; k < cache.values.size(); ++k) {
      if (cache.used_flags[k] != 0.0) continue;
      const double along = std::fabs(dot(cached_vector(cache, d, static_cast<int64_t>(k), x), served));
      if (along > best_along) {
        best_along = along;
        best = static_cast<int64_t>(k);
      }
    }
    if (best >= 0) cache.used_flags[static_cast<size_t>(best)] = 1.0;
  };
  for (int64_t c = 0; c < N; ++c) {
    std::fill(v.begin(), v.end(), 0.0);
    v[static_cast<size_t>(c)] = 1.0;
    for (int it = 0; it < kPowerIterations; ++it) {
      multiply(v.data(), w);
      double ss = 0.0;
      for (double x2 : w) ss += x2 * x2;
      double s = std::sqrt(ss);
      // C w is of the data's size squared and its squares of the fourth power: where the norm
      // is far from 1, those may have left the doubles while C w has not, so the same sum is
      // taken again in the unit of C w.
      if (!(s >= 0x1p-500 && s <= 0x1p500)) s = qmx::numerics::ordered_norm_in_unit(w.data(), w.size());
      if (s <= 0.0) break;
      for (int64_t a = 0; a < d; ++a) v[static_cast<size_t>(a)] = w[static_cast<size_t>(a)] / s;
    }
    // The rows-th of centred rows is what centring rounded off the columns. (No rows at all
    // are served as they come.)
    const bool judged = rows > 0;
    if (judged && c + 1 >= rows) refuse(c);
    const double score_level = qmx::numerics::centred_score_level(size, rows, d, c);
    double score = 0.0;
    bool from_rows = false;
    double lambda = 0.0;
    // The score of v, the direction then taken from the rows where v shows nothing on them (a
    // score that is not a number, of data whose squares leave the doubles, has no rows to
    // turn to either), lambda then that direction's.
    const auto judge = [&] {
      score = score_off_earlier(c, v.data());
      if (!judged || score > score_level) return;
      if (std::isnan(score) || !direction_from_rows(c, score_level)) refuse(c);
      score = score_off_earlier(c, v.data());
      if (!(score > score_level)) refuse(c);
      from_rows = true;
      residual_of(v.data(), lambda);
    };
    const double residual = residual_of(v.data(), lambda);
    // Against what C carries and what this product and the residual itself round by
    // (gamma_(d + 2) of |C|).
    const double c_norm = frobenius();
    const double level = (carried + qmx::numerics::rounding_level(c_norm, d + 2)) * qmx::numerics::kBoundSlack;
    nothing_held = !(c_norm > (sums_carry + qmx::numerics::rounding_level(c_norm, d + 2)) * qmx::numerics::kBoundSlack);
    // A NaN residual is no fixed point; C of exact zeros has every vector for one.
    if (!(residual <= level) && c_norm > 0.0) {
      // Where the decomposition holds no dominant pair, the products' direction is judged
      // first: past the data's rank that is rounding, to refuse rather than call a tie.
      std::copy(v.begin(), v.end(), products.begin());
      const auto no_dominant_pair = [&] {
        std::copy(products.begin(), products.end(), v.begin());
        judge();
        if (from_rows) return;
        if (nothing_held) refuse(c);
        raise_status(QMX_STATUS_CONVERGENCE_FAILED);
      };
      for (int attempt = 0;; ++attempt) {
        if (!cache.ready || attempt > 0) {
          // A second attempt decomposes C as deflated: its leading pair is the one to serve.
          decompose(cache, C, Z, rows, d, attempt > 0);
          // The rows' side holds C's pairs before any deflation: those already served are
          // not to be served again.
          if (cache.rows_side) {
            for (int64_t served = 0; served < c; ++served) mark_served(P.data() + served * d);
          }
        }
        const int64_t k = static_cast<int64_t>(cache.values.size());
        // The decomposition's own rounding: gamma_(8 k) of the trace it took, in its unit.
        double cached_trace = 0.0;
        for (const double value : cache.values) cached_trace += std::fabs(value);
        const double allowed = cache.to_unit(level) + qmx::numerics::rounding_level(cached_trace, 8 * k);
        int64_t first = -1, second = -1;
        for (int64_t m = 0; m < k; ++m) {
          if (cache.used_flags[static_cast<size_t>(m)] != 0.0) continue;
          if (first < 0 || cache.values[static_cast<size_t>(m)] > cache.values[static_cast<size_t>(first)]) {
            second = first;
            first = m;
          } else if (second < 0 || cache.values[static_cast<size_t>(m)] > cache.values[static_cast<size_t>(second)]) {
            second = m;
          }
        }
        // Each eigenvalue moves by at most what C carries: within twice that, a tie. (A NaN gap
        // is none either.)
        if (first < 0 ||
            (second >= 0 && !(cache.values[static_cast<size_t>(first)] - cache.values[static_cast<size_t>(second)] >
                              2.0 * allowed))) {
          no_dominant_pair();
          break;
        }
        const double* xf = cached_vector(cache, d, first, x);
        double x_lambda = 0.0;
        const double x_residual = residual_of(xf, x_lambda);
        if (x_residual <= allowed / cache.to_unit(1.0) || attempt > 0) {
          cache.used_flags[static_cast<size_t>(first)] = 1.0;
          const double along = dot(xf, v.data());
          for (int64_t a = 0; a < d; ++a) v[static_cast<size_t>(a)] = along < 0.0 ? -xf[a] : xf[a];
          lambda = x_lambda;
          judge();
          break;
        }
      }
    } else {
      judge();
      mark_served(v.data());
    }
    if (score > 0.0) {
      double* u = Q.data() + c * rows;
      for (int64_t i = 0; i < rows; ++i) u[i] /= score;
    }
    std::copy(v.begin(), v.end(), P.begin() + c * d);
    // C[a][b] -= (v_a lambda) v_b, the same products in both copies.
    for (int64_t a = 0; a < d; ++a) x[static_cast<size_t>(a)] = v[static_cast<size_t>(a)] * lambda;
    for (int64_t a = 0; a < d; ++a) {
      const double va = x[static_cast<size_t>(a)];
      double* row = C.data() + a * d;
      for (int64_t b = 0; b < d; ++b) row[b] -= va * v[static_cast<size_t>(b)];
    }
    for (int64_t b = 0; b < d; ++b) {
      const double vb = v[static_cast<size_t>(b)];
      double* col = Ct.data() + b * d;
      for (int64_t a = 0; a < d; ++a) col[a] -= x[static_cast<size_t>(a)] * vb;
    }
    // The deflation's own rounding: gamma_3 of C's size and of lambda.
    carried += qmx::numerics::rounding_level(c_norm + std::fabs(lambda), 3);
    sums_carry += qmx::numerics::rounding_level(c_norm + std::fabs(lambda), 3);
  }
  return P;
}

}  // namespace

std::vector<double> augmented_matrix(const SAPSState& state, const MatrixIn& X) {
  const int64_t m = X.rows;
  const int64_t d = X.cols;
  const int64_t N = state.components_used;
  const int64_t width = d + N;
  std::vector<double> A(element_count(m, width));
  for (int64_t i = 0; i < m; ++i) {
    const double* x = X.data + i * d;
    double* a = A.data() + i * width;
    std::copy(x, x + d, a);
    for (int64_t c = 0; c < N; ++c) {
      const double* p = state.loadings.data() + c * d;
      double s = 0.0;
      for (int64_t j = 0; j < d; ++j) s += (x[j] - state.mean[static_cast<size_t>(j)]) * p[j];
      a[d + c] = state.score_weight * s;
    }
  }
  return A;
}

qmx_status_t saps_state_save(const qmx_pp_saps_handle_t* handle, qmx_state_writer_s* writer) noexcept {
  if (handle == nullptr || writer == nullptr) return QMX_STATUS_NULL_POINTER;
  return guard([&] {
    write_f64s(writer, handle->mean);
    write_f64s(writer, handle->loadings);
    write_f64s(writer, handle->coefficients);
    return QMX_STATUS_OK;
  });
}

qmx_status_t saps_state_load(qmx_pp_saps_handle_t* handle, qmx_state_reader_s* reader, int64_t n) noexcept {
  if (handle == nullptr || reader == nullptr) return QMX_STATUS_NULL_POINTER;
  return guard([&] {
    if (n < 1) return QMX_STATUS_CORRUPT_BUFFER;
    const int64_t N = components_for(handle->n_components, n);
    const int64_t c = handle->fit_intercept != 0 ? 1 : 0;
    std::vector<double> mean, loadings, coefficients;
    if (!read_feature_vector(reader, n, mean, "mean")) return QMX_STATUS_CORRUPT_BUFFER;
    if (!read_f64s(reader, N, n, loadings, "loadings")) return QMX_STATUS_CORRUPT_BUFFER;
    // n + N + c cannot overflow once n values were read: n is bounded by the buffer.
    if (!read_f64s(reader, n + N + c, n, coefficients, "coefficients")) return QMX_STATUS_CORRUPT_BUFFER;
    handle->mean = std::move(mean);
    handle->loadings = std::move(loadings);
    handle->coefficients = std::move(coefficients);
    handle->components_used = N;
    handle->width = n;
    handle->fitted = 1;
    return QMX_STATUS_OK;
  });
}

}  // namespace qmx::pp::advanced

namespace adv = qmx::pp::advanced;

extern "C" QMX_API qmx_status_t qmx_transform_saps_create(qmx_pp_saps_handle_t** out, int n_components,
                                                          double score_weight, int fit_intercept, double ridge) {
  return adv::create_handle(out, [&](qmx_pp_saps_handle_t& h) {
    h.n_components = n_components;
    h.score_weight = score_weight;
    h.fit_intercept = fit_intercept != 0 ? 1 : 0;
    h.ridge = ridge;
  });
}

extern "C" QMX_API void qmx_transform_saps_destroy(qmx_pp_saps_handle_t* handle) { adv::destroy_handle(handle); }

qmx_status_t adv::saps_fit(qmx_pp_saps_handle_t* handle, qmx_matrix_view_t X, qmx_matrix_view_t T,
                           qmx::core::CountRefusal* refusal) noexcept {
  if (handle == nullptr) return QMX_STATUS_NULL_POINTER;
  if (const qmx_status_t s = adv::check_fit_pair(X, T); s != QMX_STATUS_OK) return s;
  return adv::guard([&] {
    const adv::MatrixIn x = adv::matrix_in(X);
    const int64_t m = x.rows;
    const int64_t d = x.cols;
    // Rows and columns bound the components as they bound a PLS fit's (empty data hold none
    // and are served as they come).
    const int64_t bound = std::min(m, d);
    if (bound > 0 && std::max<int64_t>(handle->n_components, 1) > bound) {
      if (refusal != nullptr) *refusal = {bound, handle->n_components, -1};
      return QMX_STATUS_INVALID_ARGUMENT;
    }
    // The fitted state is built on a scratch record and moved in only on success.
    adv::SAPSState next;
    next.n_components = handle->n_components;
    next.score_weight = handle->score_weight;
    next.fit_intercept = handle->fit_intercept;
    next.ridge = handle->ridge;
    next.mean.assign(static_cast<size_t>(d), 0.0);
    // The centred rows (the means each column's sum / m), with their size for the count.
    qmx::numerics::CentredSize size;
    const qmx::core::Scratch centred = qmx::numerics::centred_copy(x.data, m, d, &size, next.mean.data());
    if (!centred) throw std::bad_alloc();
    const double* Z = centred.get();
    next.components_used = adv::components_for(handle->n_components, d);

    // Scatter matrix of the centred rows, each element summed over the rows in order.
    std::vector<double> C(adv::element_count(d, d), 0.0);
    for (int64_t a = 0; a < d; ++a) {
      double* row = C.data() + a * d;
      for (int64_t i = 0; i < m; ++i) {
        const double* z = Z + i * d;
        const double za = z[a];
        for (int64_t b = a; b < d; ++b) row[b] += za * z[b];
      }
    }
    for (int64_t a = 0; a < d; ++a) {
      for (int64_t b = 0; b < a; ++b) C[static_cast<size_t>(a * d + b)] = C[static_cast<size_t>(b * d + a)];
    }
    next.loadings = adv::power_directions(C, d, next.components_used, m, next.mean, Z, size, refusal);

    const std::vector<double> A = adv::augmented_matrix(next, x);
    const int64_t N = next.components_used;
    const adv::MatrixIn design{A.data(), m, d + N};
    // Every design column is in X's units (the scores too, score_weight being a pure number).
    // Score c is w sum_j (x_j - mean_j) P_cj, a combination of X's columns and a constant: the
    // design is singular by construction, and with an intercept its map is the least squares of
    // T on [X, 1], the scores' null directions that combination. Without an intercept they add
    // the constant's direction to X's where their centring leaves one, and no score is taken for
    // a direction within the rounding its values carry: in row i at most
    // gamma_(d+3) |w| sum_j |x_ij - mean_j| |P_cj| (the centring, the products, their sum and
    // the weight), the same rounded means in every row making a constant.
    adv::SpannedColumns scores{N, next.fit_intercept != 0 ? 0 : 1, nullptr, nullptr};
    std::vector<double> relation, score_rounding;
    const double w = next.score_weight;
    if (next.fit_intercept != 0) {
      relation.assign(adv::element_count(d + 1, N), 0.0);
      for (int64_t c = 0; c < N; ++c) {
        const double* P = next.loadings.data() + c * d;
        double constant = 0.0;
        for (int64_t j = 0; j < d; ++j) {
          relation[static_cast<size_t>(j * N + c)] = w * P[j];
          constant += next.mean[static_cast<size_t>(j)] * P[j];
        }
        relation[static_cast<size_t>(d * N + c)] = -(w * constant);
      }
      scores.relation = relation.data();
    } else {
      score_rounding.resize(static_cast<size_t>(N));
      std::vector<double> row_sizes(static_cast<size_t>(m));
      const double gamma = qmx::numerics::gamma_rounding(static_cast<int>(std::min<int64_t>(d + 3, 1 << 30)));
      for (int64_t c = 0; c < N; ++c) {
        const double* P = next.loadings.data() + c * d;
        for (int64_t i = 0; i < m; ++i) {
          const double* z = Z + i * d;
          double a = 0.0;
          for (int64_t j = 0; j < d; ++j) a += std::fabs(z[j]) * std::fabs(P[j]);
          row_sizes[static_cast<size_t>(i)] = a;
        }
        score_rounding[static_cast<size_t>(c)] = qmx::numerics::kBoundSlack * (gamma * std::fabs(w)) *
                                                 qmx::numerics::norm_in_unit(row_sizes.data(), row_sizes.size());
      }
      scores.rounding = score_rounding.data();
    }
    const double magnitude = qmx::numerics::max_abs_of(x.data, static_cast<size_t>(m) * static_cast<size_t>(d));
    next.coefficients = adv::fit_ols(design, adv::matrix_in(T), next.fit_intercept != 0, next.ridge, nullptr, 0, -1,
                                     magnitude, scores);
    next.width = d;
    next.fitted = 1;
    static_cast<adv::SAPSState&>(*handle) = std::move(next);
    return QMX_STATUS_OK;
  });
}

extern "C" QMX_API qmx_status_t qmx_transform_saps_fit(qmx_pp_saps_handle_t* handle, qmx_matrix_view_t X,
                                                       qmx_matrix_view_t T) {
  return adv::saps_fit(handle, X, T, nullptr);
}

QMX_TYPED_TRANSFORM(qmx_transform_saps_transform, qmx_pp_saps_handle_t) {
  if (handle == nullptr) return QMX_STATUS_NULL_POINTER;
  if (const qmx_status_t s = adv::check_transform(handle->fitted != 0, X, out, handle->width); s != QMX_STATUS_OK) {
    return s;
  }
  return adv::guard([&] {
    const adv::MatrixIn x = adv::matrix_in(X);
    // The design is a separate buffer, so out may be X itself.
    const std::vector<double> A = adv::augmented_matrix(*handle, x);
    const int64_t d = x.cols;
    const int64_t width = d + handle->components_used;
    auto* o = static_cast<double*>(out.data);
    for (int64_t i = 0; i < x.rows; ++i) {
      adv::map_row(A.data() + i * width, handle->coefficients.data(), width, d, handle->fit_intercept != 0,
                   o + i * d);
    }
    return QMX_STATUS_OK;
  });
}

extern "C" QMX_API qmx_status_t qmx_transform_saps_is_fitted(const qmx_pp_saps_handle_t* handle, int32_t* out) {
  return adv::is_fitted(handle, out);
}
