#include "sampling/high_leverage.hpp"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/alloc.hpp"
#include "numerics/data_unit.hpp"
#include "numerics/qr.hpp"

namespace {

using qmx::core::checked_mul;
using qmx::core::xmalloc_array;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr int kMaxSweeps = 100;
constexpr int64_t kDefaultMaxComponents = 50;

void release_model(qmx_filter_leverage_state_t* st) noexcept {
  std::free(st->mean);
  std::free(st->factor);
  std::free(st->tau);
  std::free(st->components);
  std::free(st->scale);
  st->mean = st->factor = st->tau = st->components = st->scale = nullptr;
  st->fitted = 0;
}

// Owns the arrays of a fit in progress until they are handed to the state.
struct Arrays {
  double* mean = nullptr;
  double* factor = nullptr;
  double* tau = nullptr;
  double* components = nullptr;
  double* scale = nullptr;
  ~Arrays() {
    std::free(mean);
    std::free(factor);
    std::free(tau);
    std::free(components);
    std::free(scale);
  }
  void hand_to(qmx_filter_leverage_state_t* st) noexcept {
    st->mean = mean;
    st->factor = factor;
    st->tau = tau;
    st->components = components;
    st->scale = scale;
    mean = factor = tau = components = scale = nullptr;
  }
};

// Cyclic Jacobi on the symmetric p x p A (overwritten; its diagonal ends as the eigenvalues).
// Vt holds the eigenvectors as rows (V transposed), so the rotations run along contiguous rows.
// A is the cross-product of columns whose units are 2^column_exponent[j] (`unit` the largest):
// the gap floor between two diagonal entries is taken in the unit squared. The stop floor
// measures each off-diagonal entry in the unit of its own pair of columns: what forming A left
// in entry (l, o) is of the order of those two units' product, so one column in much larger
// units beside the rest must not end the iteration while the other columns' coupling is still
// far above their own rounding. Every such unit is at most `unit`, so this never stops
// earlier than the floor in the largest unit, and it is that floor where the units agree.
void cyclic_jacobi(double* A, double* Vt, int64_t p, qmx::numerics::DataUnit unit,
                   const int* column_exponent) noexcept {
  for (int64_t i = 0; i < p * p; ++i) Vt[i] = 0.0;
  for (int64_t i = 0; i < p; ++i) Vt[i * p + i] = 1.0;
  if (p == 1) return;
  const double gap_floor = unit.of(1e-300, 2);
  for (int sweep = 0; sweep < kMaxSweeps; ++sweep) {
    double off = 0.0;
    for (int64_t l = 0; l + 1 < p; ++l) {
      for (int64_t o = l + 1; o < p; ++o) {
        // Scaling by a power of two is exact: where every column shares one unit this is the
        // mass in that unit, to the bit.
        const double q = std::ldexp(A[l * p + o], -(column_exponent[l] + column_exponent[o]));
        off += q * q;
      }
    }
    if (off <= 1e-30) return;
    for (int64_t l = 0; l + 1 < p; ++l) {
      for (int64_t o = l + 1; o < p; ++o) {
        const double a = A[l * p + l];
        const double b = A[o * p + o];
        const double q = A[l * p + o];
        if ((std::fabs(a) + std::fabs(b)) * 1e-18 >= std::fabs(q)) {
          A[l * p + o] = 0.0;
          A[o * p + l] = 0.0;
          continue;
        }
        double t = 0.0;
        double s = 0.0;
        double tau = 0.0;
        if (std::fabs(a - b) <= gap_floor) {
          t = q > 0.0 ? 1.0 : -1.0;
          s = t * 0.7071067811865475;
          tau = t * 0.41421356237309503;
        } else {
          const double theta = (b - a) / (2.0 * q);
          const double sign = theta >= 0.0 ? 1.0 : -1.0;
          t = sign / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
          const double cs = 1.0 / std::sqrt(t * t + 1.0);
          s = t * cs;
          tau = s / (1.0 + cs);
        }
        A[l * p + l] = a - t * q;
        A[o * p + o] = b + t * q;
        A[l * p + o] = 0.0;
        A[o * p + l] = 0.0;
        for (int64_t r = 0; r < p; ++r) {
          if (r == l || r == o) continue;
          const double g = A[r * p + l];
          const double h = A[r * p + o];
          const double gl = g - s * (h + g * tau);
          const double ho = h + s * (g - h * tau);
          A[r * p + l] = gl;
          A[l * p + r] = gl;
          A[r * p + o] = ho;
          A[o * p + r] = ho;
        }
        double* vl = Vt + l * p;
        double* vo = Vt + o * p;
        for (int64_t r = 0; r < p; ++r) {
          const double g = vl[r];
          const double h = vo[r];
          vl[r] = g - s * (h + g * tau);
          vo[r] = h + s * (g - h * tau);
        }
      }
    }
  }
}

constexpr int64_t kBlock = 16;

// kBlock doubles handled lane by lane; element-wise vector arithmetic rounds each lane
// exactly as the scalar operation would.
typedef double Lanes __attribute__((vector_size(kBlock * sizeof(double))));

inline Lanes load(const double* p) noexcept {
  Lanes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store(double* p, const Lanes& v) noexcept { std::memcpy(p, &v, sizeof v); }

typedef double Quad __attribute__((vector_size(4 * sizeof(double))));

// y[l] += a * x[l] for l < len, four at a time; each element rounds as the scalar update.
void axpy(double* y, const double* x, double a, int64_t len) noexcept {
  int64_t l = 0;
  for (; l + 4 <= len; l += 4) {
    Quad vy;
    Quad vx;
    std::memcpy(&vy, y + l, sizeof vy);
    std::memcpy(&vx, x + l, sizeof vx);
    vy += a * vx;
    std::memcpy(y + l, &vy, sizeof vy);
  }
  for (; l < len; ++l) y[l] += a * x[l];
}

// Hat form for a block of `count` centred rows xc (count x p): w = (G + rI)^-1 x through Q^T
// and back substitution, h = w . x. The rows travel together as the columns of W (p x kBlock,
// unused columns zero), so each Householder vector and each row of R is read once per block;
// every right-hand side still sees exactly the operations, in the order, of qmx_apply_qt and
// qmx_back_solve_R.
qmx_status_t hat_block(const qmx_filter_leverage_state_t* st, const double* xc, int64_t count, int64_t p, double* W,
                       double* out) noexcept {
  const double* A = st->factor;
  const double* tau = st->tau;
  for (int64_t r = 0; r < p; ++r) {
    double* wr = W + r * kBlock;
    for (int64_t b = 0; b < kBlock; ++b) wr[b] = b < count ? xc[b * p + r] : 0.0;
  }
  for (int64_t i = 0; i < p; ++i) {
    if (tau[i] == 0.0) continue;
    Lanes w = load(W + i * kBlock);
    for (int64_t r = i + 1; r < p; ++r) w += A[r * p + i] * load(W + r * kBlock);
    const Lanes d = tau[i] * w;
    store(W + i * kBlock, load(W + i * kBlock) - d);
    for (int64_t r = i + 1; r < p; ++r) store(W + r * kBlock, load(W + r * kBlock) - A[r * p + i] * d);
  }
  // Back substitution with the rank test of qmx_back_solve_R.
  double max_diag = 0.0;
  for (int64_t i = 0; i < p; ++i) {
    const double d = std::fabs(A[i * p + i]);
    if (d > max_diag) max_diag = d;
  }
  const double tol = (static_cast<double>(p) * 2.220446049250313e-16) * max_diag;
  for (int64_t j = p - 1; j >= 0; --j) {
    const double* row = A + j * p;
    Lanes s = load(W + j * kBlock);
    for (int64_t c = j + 1; c < p; ++c) s -= row[c] * load(W + c * kBlock);
    if (std::fabs(row[j]) <= tol) return QMX_STATUS_NUMERICAL_FAILURE;
    store(W + j * kBlock, s / row[j]);
  }
  for (int64_t b = 0; b < count; ++b) {
    double h = 0.0;
    for (int64_t j = 0; j < p; ++j) h += W[j * kBlock + b] * xc[b * p + j];
    out[b] = h;
  }
  return QMX_STATUS_OK;
}

// PCA form: h = sum over the components of scale_l (v_l . x)^2.
void pca_block(const qmx_filter_leverage_state_t* st, const double* xc, int64_t count, int64_t p,
               double* out) noexcept {
  for (int64_t b = 0; b < count; ++b) {
    const double* x = xc + b * p;
    double h = 0.0;
    for (int64_t l = 0; l < st->k; ++l) {
      const double* v = st->components + l * p;
      double dot = 0.0;
      for (int64_t j = 0; j < p; ++j) dot += v[j] * x[j];
      h += st->scale[l] * (dot * dot);
    }
    out[b] = h;
  }
}

// Leverages of up to kBlock centred rows under the fitted form; W is p x kBlock scratch.
qmx_status_t block_leverages(const qmx_filter_leverage_state_t* st, const double* xc, int64_t count, int64_t p,
                             double* W, double* out) noexcept {
  if (st->mode == 0) return hat_block(st, xc, count, p, W, out);
  pca_block(st, xc, count, p, out);
  return QMX_STATUS_OK;
}

// The leverage of each already centred row under the fitted form.
qmx_status_t compute_leverages(const qmx_filter_leverage_state_t* st, const double* Xc, int64_t n, int64_t p,
                               double* out) noexcept {
  double* W = st->mode == 0 ? xmalloc_array<double>(p * kBlock) : nullptr;
  if (st->mode == 0 && W == nullptr) return QMX_STATUS_OUT_OF_MEMORY;
  qmx_status_t status = QMX_STATUS_OK;
  for (int64_t i = 0; i < n && status == QMX_STATUS_OK; i += kBlock) {
    const int64_t count = n - i < kBlock ? n - i : kBlock;
    status = block_leverages(st, Xc + i * p, count, p, W, out + i);
  }
  std::free(W);
  return status;
}

// PCA form from G (overwritten), the cross-product of the n x p rows Xc (centred when the
// filter centres): the k leading eigenpairs, regularised and sign-fixed.
qmx_status_t fit_pca_form(qmx_filter_leverage_state_t* st, double* G, const double* Xc, int64_t n, int64_t p,
                          int64_t k, Arrays& arr) noexcept {
  int64_t pp = 0;
  int64_t kp = 0;
  if (!checked_mul(p, p, &pp) || !checked_mul(k, p, &kp)) return QMX_STATUS_OUT_OF_MEMORY;
  double* Vt = xmalloc_array<double>(pp);
  double* lambda = xmalloc_array<double>(p);
  int64_t* order = xmalloc_array<int64_t>(p);
  int* column_exponent = xmalloc_array<int>(p);
  arr.components = xmalloc_array<double>(kp);
  arr.scale = xmalloc_array<double>(k);
  qmx_status_t status = QMX_STATUS_OK;
  if (Vt == nullptr || lambda == nullptr || order == nullptr || column_exponent == nullptr || arr.components == nullptr || arr.scale == nullptr) {
    status = QMX_STATUS_OUT_OF_MEMORY;
  }
  if (status == QMX_STATUS_OK) {
    // The units of the rows G is formed from: an offset on a column, which centring removes,
    // must not lift the floors over the spread G holds. A column of zeros carries nothing and
    // takes the largest unit.
    const qmx::numerics::DataUnit unit = qmx::numerics::data_unit(Xc, static_cast<size_t>(n * p));
    for (int64_t j = 0; j < p; ++j) {
      double m = 0.0;
      for (int64_t i = 0; i < n; ++i) m = std::fmax(m, std::fabs(Xc[i * p + j]));
      column_exponent[j] = m > 0.0 ? qmx::numerics::data_unit_of(m).exponent : unit.exponent;
    }
    cyclic_jacobi(G, Vt, p, unit, column_exponent);
    // Stable insertion sort into descending eigenvalues (an index order; vectors follow).
    for (int64_t i = 0; i < p; ++i) {
      lambda[i] = G[i * p + i];
      order[i] = i;
    }
    for (int64_t i = 1; i < p; ++i) {
      const double key = lambda[i];
      const int64_t key_index = order[i];
      int64_t j = i - 1;
      while (j >= 0 && lambda[j] < key) {
        lambda[j + 1] = lambda[j];
        order[j + 1] = order[j];
        --j;
      }
      lambda[j + 1] = key;
      order[j + 1] = key_index;
    }
    double total = 0.0;
    for (int64_t i = 0; i < p; ++i) total += lambda[i];
    const double ridge = total * 1e-10 / static_cast<double>(p);
    for (int64_t l = 0; l < k && status == QMX_STATUS_OK; ++l) {
      const double g = lambda[l] + ridge;
      if (!(g > 0.0)) {
        status = QMX_STATUS_NUMERICAL_FAILURE;
        break;
      }
      arr.scale[l] = 1.0 / g;
      double* v = arr.components + l * p;
      std::memcpy(v, Vt + order[l] * p, static_cast<size_t>(p) * sizeof(double));
      // Sign: the first largest-magnitude entry is made non-negative.
      int64_t big = 0;
      for (int64_t j = 1; j < p; ++j)
        if (std::fabs(v[j]) > std::fabs(v[big])) big = j;
      if (v[big] < 0.0)
        for (int64_t j = 0; j < p; ++j) v[j] = -v[j];
    }
  }
  std::free(Vt);
  std::free(lambda);
  std::free(order);
  std::free(column_exponent);
  if (status == QMX_STATUS_OK) {
    st->mode = 1;
    st->k = static_cast<int32_t>(k);
  }
  return status;
}

qmx_status_t fit_model(qmx_filter_leverage_state_t* st, const double* X, int64_t n, int64_t p, Arrays& arr) noexcept {
  int64_t np = 0;
  int64_t pp = 0;
  if (!checked_mul(n, p, &np) || !checked_mul(p, p, &pp)) return QMX_STATUS_OUT_OF_MEMORY;
  // One NaN or infinite cell makes the cross-product, every leverage and so the cut NaN:
  // apply would then drop every row.
  if (qmx::sampling::first_non_finite(X, np) >= 0) return QMX_STATUS_INVALID_ARGUMENT;
  arr.mean = xmalloc_array<double>(p);
  double* Xc = xmalloc_array<double>(np);
  double* G = xmalloc_array<double>(pp);
  double* lev = xmalloc_array<double>(n);
  qmx_status_t status = QMX_STATUS_OK;
  if (arr.mean == nullptr || Xc == nullptr || G == nullptr || lev == nullptr) status = QMX_STATUS_OUT_OF_MEMORY;

  if (status == QMX_STATUS_OK) {
    double* mean = arr.mean;
    for (int64_t j = 0; j < p; ++j) mean[j] = 0.0;
    if (st->center != 0) {
      for (int64_t i = 0; i < n; ++i)
        for (int64_t j = 0; j < p; ++j) mean[j] += X[i * p + j];
      for (int64_t j = 0; j < p; ++j) mean[j] /= static_cast<double>(n);
      for (int64_t i = 0; i < n; ++i)
        for (int64_t j = 0; j < p; ++j) Xc[i * p + j] = X[i * p + j] - mean[j];
    } else {
      std::memcpy(Xc, X, static_cast<size_t>(np) * sizeof(double));
    }
    // G = Xc^T Xc, each entry summed over the rows in order; the lower triangle mirrors.
    for (int64_t j = 0; j < pp; ++j) G[j] = 0.0;
    for (int64_t i = 0; i < n; ++i) {
      const double* x = Xc + i * p;
      for (int64_t j = 0; j < p; ++j) axpy(G + j * p + j, x + j, x[j], p - j);
    }
    for (int64_t j = 0; j < p; ++j)
      for (int64_t l = j + 1; l < p; ++l) G[l * p + j] = G[j * p + l];

    if (st->method == 1 || p >= n) {
      const int64_t n1 = n - 1;
      int64_t k = n1 < p ? n1 : p;
      const int64_t cap = st->n_components < 1 ? kDefaultMaxComponents : st->n_components;
      if (cap < k) k = cap;
      status = fit_pca_form(st, G, Xc, n, p, k, arr);
    } else {
      double trace = 0.0;
      for (int64_t j = 0; j < p; ++j) trace += G[j * p + j];
      const double ridge = trace * 1e-10 / static_cast<double>(p);
      for (int64_t j = 0; j < p; ++j) G[j * p + j] += ridge;
      arr.tau = xmalloc_array<double>(p);
      if (arr.tau == nullptr) {
        status = QMX_STATUS_OUT_OF_MEMORY;
      } else {
        status = qmx_householder_qr(G, p, p, arr.tau);
        if (status == QMX_STATUS_OK) {
          arr.factor = G;
          G = nullptr;
          st->mode = 0;
          st->k = static_cast<int32_t>(p);
        }
      }
    }
  }
  if (status == QMX_STATUS_OK) {
    // The leverages read the arrays through the state; they stay owned by `arr` until done.
    st->mean = arr.mean;
    st->factor = arr.factor;
    st->tau = arr.tau;
    st->components = arr.components;
    st->scale = arr.scale;
    status = compute_leverages(st, Xc, n, p, lev);
    st->mean = st->factor = st->tau = st->components = st->scale = nullptr;
  }
  if (status == QMX_STATUS_OK) {
    if (st->use_absolute_threshold != 0) {
      st->threshold = st->absolute_threshold;
    } else {
      double sum = 0.0;
      for (int64_t i = 0; i < n; ++i) sum += lev[i];
      st->threshold = st->threshold_multiplier * sum / static_cast<double>(n);
    }
  }
  std::free(Xc);
  std::free(G);
  std::free(lev);
  return status;
}

}  // namespace

qmx_filter_leverage_state_t* qmx_filter_leverage_state_new(int32_t method, double threshold_multiplier,
                                                           int32_t use_absolute_threshold, double absolute_threshold,
                                                           int32_t n_components, int32_t center) noexcept {
  if (static_cast<uint32_t>(method) > 1u) return nullptr;
  if (use_absolute_threshold != 0) {
    if (!(absolute_threshold > 0.0 && absolute_threshold < 1.0)) return nullptr;
  } else if (!(threshold_multiplier > 0.0)) {
    return nullptr;
  }
  auto* st = static_cast<qmx_filter_leverage_state_t*>(qmx::core::xcalloc(1, sizeof(qmx_filter_leverage_state_t)));
  if (st == nullptr) return nullptr;
  st->method = method;
  st->threshold_multiplier = threshold_multiplier;
  st->use_absolute_threshold = use_absolute_threshold != 0 ? 1 : 0;
  st->absolute_threshold = absolute_threshold;
  st->n_components = n_components;
  st->center = center != 0 ? 1 : 0;
  st->threshold = kNaN;
  return st;
}

void qmx_filter_leverage_state_free(qmx_filter_leverage_state_t* state) noexcept {
  if (state == nullptr) return;
  release_model(state);
  std::free(state);
}

int32_t qmx_filter_leverage_state_is_fitted(const qmx_filter_leverage_state_t* state) noexcept {
  return (state != nullptr && state->fitted != 0) ? 1 : 0;
}

double qmx_filter_leverage_state_threshold(const qmx_filter_leverage_state_t* state) noexcept {
  return (state != nullptr && state->fitted != 0) ? state->threshold : kNaN;
}

qmx_status_t qmx_filter_leverage_state_fit(qmx_filter_leverage_state_t* state, const double* X, int64_t n,
                                           int64_t p) noexcept {
  if (state == nullptr || X == nullptr) return QMX_STATUS_NULL_POINTER;
  if (n < 2 || p < 1) return QMX_STATUS_INVALID_ARGUMENT;
  release_model(state);
  state->threshold = kNaN;
  state->n_features = p;
  Arrays arr;
  const qmx_status_t status = fit_model(state, X, n, p, arr);
  if (status != QMX_STATUS_OK) {
    state->threshold = kNaN;
    return status;
  }
  arr.hand_to(state);
  state->fitted = 1;
  return QMX_STATUS_OK;
}

qmx_status_t qmx_filter_leverage_state_apply(const qmx_filter_leverage_state_t* state, const double* X, int64_t n,
                                             int64_t p, uint8_t* mask, int64_t* n_total, int64_t* n_kept,
                                             int64_t* n_removed) noexcept {
  if (X == nullptr || mask == nullptr || state == nullptr) return QMX_STATUS_NULL_POINTER;
  if (state->fitted == 0) return QMX_STATUS_NOT_FITTED;
  if (p != state->n_features) return QMX_STATUS_SHAPE_MISMATCH;
  if (n < 0 || p < 0) return QMX_STATUS_INVALID_ARGUMENT;
  if (n == 0) {
    qmx::sampling::write_counts(0, 0, n_total, n_kept, n_removed);
    return QMX_STATUS_OK;
  }
  // A block of centred rows at a time; the mask is written only once every leverage is known.
  int64_t block_values = 0;
  if (!checked_mul(p, kBlock, &block_values)) return QMX_STATUS_OUT_OF_MEMORY;
  double* xc = xmalloc_array<double>(block_values);
  double* W = xmalloc_array<double>(block_values);
  double* lev = xmalloc_array<double>(n);
  qmx_status_t status = (xc == nullptr || W == nullptr || lev == nullptr) ? QMX_STATUS_OUT_OF_MEMORY : QMX_STATUS_OK;
  for (int64_t i = 0; i < n && status == QMX_STATUS_OK; i += kBlock) {
    const int64_t count = n - i < kBlock ? n - i : kBlock;
    for (int64_t b = 0; b < count; ++b) {
      const double* x = X + (i + b) * p;
      double* out = xc + b * p;
      if (state->center != 0) {
        for (int64_t j = 0; j < p; ++j) out[j] = x[j] - state->mean[j];
      } else {
        std::memcpy(out, x, static_cast<size_t>(p) * sizeof(double));
      }
    }
    status = block_leverages(state, xc, count, p, W, lev + i);
  }
  if (status == QMX_STATUS_OK) {
    int64_t kept = 0;
    for (int64_t i = 0; i < n; ++i) {
      // A leverage that is not a number fails the comparison and is dropped.
      mask[i] = state->threshold >= lev[i] ? 1 : 0;
      kept += mask[i];
    }
    qmx::sampling::write_counts(n, kept, n_total, n_kept, n_removed);
  }
  std::free(xc);
  std::free(W);
  std::free(lev);
  return status;
}

qmx_status_t qmx_filter_leverage_state_save(const qmx_filter_leverage_state_t* state, qmx_state_writer_s* writer) {
  if (state == nullptr || writer == nullptr) return QMX_STATUS_NULL_POINTER;
  if (state->fitted == 0) return QMX_STATUS_NOT_FITTED;
  const int64_t p = state->n_features;
  const int64_t k = state->k;
  qmx_state_write_i64(writer, state->mode);
  qmx_state_write_i64(writer, k);
  qmx_state_write_f64_array(writer, state->mean, p);
  if (state->mode == 1) {
    qmx_state_write_f64_array(writer, state->components, p * k);
    qmx_state_write_f64_array(writer, state->scale, k);
  } else {
    qmx_state_write_f64_array(writer, state->factor, p * p);
    qmx_state_write_f64_array(writer, state->tau, p);
  }
  qmx_state_write_f64(writer, state->threshold);
  return QMX_STATUS_OK;
}

qmx_status_t qmx_filter_leverage_state_load(qmx_filter_leverage_state_t* state, qmx_state_reader_s* reader,
                                            int64_t p) noexcept {
  if (state == nullptr || reader == nullptr) return QMX_STATUS_NULL_POINTER;
  int64_t mode = 0;
  int64_t k = 0;
  if (qmx_state_read_i64(reader, &mode) == 0 || qmx_state_read_i64(reader, &k) == 0) {
    return QMX_STATUS_CORRUPT_BUFFER;
  }
  if (static_cast<uint64_t>(mode) > 1u || k > p || k < 1 || (mode == 0 && k != p) || k > INT32_MAX) {
    return QMX_STATUS_CORRUPT_BUFFER;
  }
  // The width comes from the caller: its products are checked before any read sizes them.
  int64_t second = 0;
  if (!checked_mul(p, mode == 1 ? k : p, &second)) return QMX_STATUS_CORRUPT_BUFFER;
  const int64_t third = mode == 1 ? k : p;

  // A fit leaves every one of these finite (it refuses data that is not).
  Arrays arr;
  if (const qmx_status_t s = qmx_state_read_finite_f64_array_new(reader, p, &arr.mean, "mean"); s != QMX_STATUS_OK) {
    return s;
  }
  double** second_array = mode == 1 ? &arr.components : &arr.factor;
  double** third_array = mode == 1 ? &arr.scale : &arr.tau;
  if (const qmx_status_t s =
          qmx_state_read_finite_f64_array_new(reader, second, second_array, mode == 1 ? "components" : "factor");
      s != QMX_STATUS_OK) {
    return s;
  }
  if (const qmx_status_t s =
          qmx_state_read_finite_f64_array_new(reader, third, third_array, mode == 1 ? "scale" : "tau");
      s != QMX_STATUS_OK) {
    return s;
  }
  double threshold = 0.0;
  if (qmx_state_read_finite_f64(reader, &threshold, "threshold") == 0) return QMX_STATUS_CORRUPT_BUFFER;

  // The saved model must agree with this state's parameters.
  if (state->method == 1 && mode != 1) return QMX_STATUS_CORRUPT_BUFFER;
  if (mode == 1) {
    const int64_t cap = state->n_components < 1 ? kDefaultMaxComponents : state->n_components;
    if (k > cap) return QMX_STATUS_CORRUPT_BUFFER;
  }
  if (state->use_absolute_threshold != 0 && threshold != state->absolute_threshold) return QMX_STATUS_CORRUPT_BUFFER;
  if (state->center == 0) {
    for (int64_t j = 0; j < p; ++j)
      if (arr.mean[j] != 0.0) return QMX_STATUS_CORRUPT_BUFFER;
  }

  release_model(state);
  arr.hand_to(state);
  state->n_features = p;
  state->mode = static_cast<int32_t>(mode);
  state->k = static_cast<int32_t>(k);
  state->threshold = threshold;
  state->fitted = 1;
  return QMX_STATUS_OK;
}
