// OSC's components from the Lanczos recurrence of its standardised rows.
#include "preprocessing/osc_krylov.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/alloc.hpp"
#include "core/c_scratch.hpp"
#include "models/pls_kernels.hpp"
#include "numerics/qr.hpp"
#include "numerics/rounding_bounds.hpp"

using qmx::core::Scratch;

namespace qmx::pp::osc {
namespace {

// Q x (or Q^T x) for the orthogonal Q = H_0 ... H_{r-1} of qmx_householder_qr_pivoted on a
// column-major A of m rows (reflector k: its vector below the diagonal of column k, implicit
// leading 1, scalar tau[k]); x of m values, in place.
void apply_reflectors(const double* A, int64_t m, int64_t r, const double* tau, bool transposed,
                      double* x) noexcept {
  for (int64_t step = 0; step < r; ++step) {
    const int64_t k = transposed ? step : r - 1 - step;
    if (tau[k] == 0.0) continue;
    const double* u = A + k * m;
    double d = x[k];
    for (int64_t i = k + 1; i < m; ++i) d += u[i] * x[i];
    d *= tau[k];
    x[k] -= d;
    for (int64_t i = k + 1; i < m; ++i) x[i] -= d * u[i];
  }
}

// x -= V (V^T x) twice (classical Gram-Schmidt twice is enough) for `count` unit vectors of
// `len` values each, V[b] at V + b len; `h` scratch of count values.
void take_off_basis(const double* V, int64_t count, int64_t len, double* x, double* h) noexcept {
  if (count <= 0) return;
  const qmx::core::pls::Basis basis{V, count, len, 1};
  for (int pass = 0; pass < 2; ++pass) {
    qmx::core::pls::basis_coefficients(basis, x, len, h);
    qmx::core::pls::subtract_basis(basis, h, x, len);
  }
}

}  // namespace

// OSC's components from the Lanczos recurrence, for the counts where the loop's own step
// cannot form its directions. In exact arithmetic the directions w_o are orthonormal,
// orthogonal to v, and with v they span the Krylov space of S = M^T M from v (M the
// standardised X): each is the Lanczos vector one beyond the last, S w less its parts along
// the basis, whose size is a gap the data leave rather than the vanishing part of q off v.
// Every direction lies among M's rows, and so must the computed ones: a basis whose rounding
// leaves the rows leads each projection further out (by the ratio of the recurrence's
// coefficients, component after component), and new rows would be corrected along
// directions no training row has. So the recurrence runs in coordinates of the row space:
// M^T = Q R by Householder QR with the rows pivoted, rows within rounding of those taken
// left out (scaled, the last row too: centring makes it minus the sum of the others), and L =
// M Q the rows in those r coordinates, read off R. The scores t_o = L z less their parts
// along the earlier scores are those of the deflated M, q_o = Q L^T t_o / t_o^T t_o its
// loadings, w_o = Q z. A direction within the rounding of S w, a score within that of M w_o,
// or a count past the coordinates is one the data do not hold: 7 with the component. M (n x p,
// row-major) is overwritten; W and P receive the components (p x A, component c in column c);
// 9 without memory.
qmx_status_t osc_krylov(double* M, int64_t n, int64_t p, bool scale, int64_t A, const double* v, double x_size,
                        double* W, double* P, int64_t* component) noexcept {
  const auto refused = [component](int64_t c) {
    *component = c;
    return QMX_STATUS_NUMERICAL_FAILURE;
  };
  // M row-major is M^T column-major: its columns are the rows.
  const int64_t candidates = scale ? n - 1 : n;
  const int64_t steps = std::min(p, candidates);
  qmx::core::CArray<int64_t> perm(candidates, false);
  Scratch tau(steps, false);
  Scratch work(qmx_householder_qr_pivoted_work(candidates), false);
  if (!perm || !tau || !work) return QMX_STATUS_OUT_OF_MEMORY;
  // A row whose part off the rows taken before it lies within the rounding of its p values
  // after up to n reflections adds no direction.
  const double level = qmx::numerics::gamma_rounding(static_cast<int>(std::min<int64_t>(n + p, 1 << 30)));
  const int64_t r = qmx_householder_qr_pivoted(M, p, n, p, candidates, level, qmx::numerics::PivotLater{},
                                               perm.get(), tau.get(), work.get());
  if (r < 2) return refused(0);
  Scratch L(n, r, true);
  Scratch Z(A + 1, r, false);  // z_0 = Q^T v, then the directions in coordinates
  Scratch T(A, n, false);      // the scores of unit length
  Scratch b(n, false);
  Scratch t(n, false);
  Scratch s(r, false);
  Scratch x(p, false);
  Scratch h(A + 1, false);
  if (!L || !Z || !T || !b || !t || !s || !x || !h) return QMX_STATUS_OUT_OF_MEMORY;
  for (int64_t k = 0; k < n; ++k) {
    const int64_t row = k < candidates ? perm.get()[k] : k;
    const double* column = M + k * p;
    const int64_t top = k < r ? k + 1 : r;  // below the diagonal: reflector k's vector
    for (int64_t i = 0; i < top; ++i) L.get()[row * r + i] = column[i];
  }
  const double* reflectors = M;
  std::memcpy(x.get(), v, static_cast<size_t>(p) * sizeof(double));
  apply_reflectors(reflectors, p, r, tau.get(), true, x.get());
  const double z0_norm = std::sqrt(sum_of_squares(x.get(), r));
  for (int64_t i = 0; i < r; ++i) Z.get()[i] = x.get()[i] / z0_norm;
  times(L.get(), n, r, Z.get(), b.get());
  for (int64_t c = 0; c < A; ++c) {
    // c + 1 directions taken; the coordinates hold r.
    if (c + 2 > r) return refused(c);
    double* z = Z.get() + (c + 1) * r;
    transpose_times(L.get(), n, r, b.get(), s.get());
    take_off_basis(Z.get(), c + 1, r, s.get(), h.get());
    const double size = std::sqrt(sum_of_squares(s.get(), r));
    const double carried = x_size * std::sqrt(sum_of_squares(b.get(), n));
    if (!(size > qmx::numerics::rounding_level(carried, n + p + 4 * (c + 1)))) return refused(c);
    for (int64_t i = 0; i < r; ++i) z[i] = s.get()[i] / size;
    // Its score on the deflated rows; L z is also the next step's start.
    times(L.get(), n, r, z, b.get());
    std::memcpy(t.get(), b.get(), static_cast<size_t>(n) * sizeof(double));
    take_off_basis(T.get(), c, n, t.get(), h.get());
    const double toto = sum_of_squares(t.get(), n);
    if (std::sqrt(toto) <= qmx::numerics::rounding_level(x_size, n + p + 4 * (c + 1))) return refused(c);
    const double t_norm = std::sqrt(toto);
    double* unit_t = T.get() + c * n;
    for (int64_t i = 0; i < n; ++i) unit_t[i] = t.get()[i] / t_norm;
    // w_o and q_o in the columns' space.
    std::fill(x.get() + r, x.get() + p, 0.0);
    std::memcpy(x.get(), z, static_cast<size_t>(r) * sizeof(double));
    apply_reflectors(reflectors, p, r, tau.get(), false, x.get());
    for (int64_t j = 0; j < p; ++j) W[j * A + c] = x.get()[j];
    transpose_times(L.get(), n, r, t.get(), x.get());
    std::fill(x.get() + r, x.get() + p, 0.0);
    for (int64_t i = 0; i < r; ++i) x.get()[i] = x.get()[i] / toto;
    apply_reflectors(reflectors, p, r, tau.get(), false, x.get());
    for (int64_t j = 0; j < p; ++j) P[j * A + c] = x.get()[j];
  }
  return QMX_STATUS_OK;
}

}  // namespace qmx::pp::osc
