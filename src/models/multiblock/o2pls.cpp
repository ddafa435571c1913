// O2PLS by two routes: orthogonal components peeled off the centred X and Y by power
// iterations followed by a NIPALS PLS of the predictive part, or SVDs of the cross-products
// and of two residual cross-products on the uncentred data.
#include "models/multiblock/o2pls.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <utility>
#include <vector>

#include "core/view.hpp"
#include "models/multiblock/block_list.hpp"
#include "models/multiblock/toolbox.hpp"
#include "models/past_ties.hpp"
#include "models/pls_kernels.hpp"
#include "numerics/rounding_bounds.hpp"
#include "numerics/singular_value_floors.hpp"
#include "numerics/svd.hpp"

namespace qmx::core {

namespace multiblock {
namespace {

// The orthogonal components of A (n x pa) with respect to B (n x pb): each one is the part
// of A's loading on its B-predictive score that is orthogonal to the predictive weight,
// deflated out of A. `weights` (pa x count) keeps zero columns from the first degenerate
// component on: a cross-product A^T B (each column against its column of B, of size
// `b_columns`), a score or an orthogonal weight within the rounding it carries, from what
// A and B carry (a_first: A's first column; counted from the longer of their paths) ends
// the extraction. Each deflation leaves its roundings and what it magnified in `a` and
// `a_first`. Returns the number of components extracted. The norms of A and B as they are
// (numerics::norm_in_unit) are taken only where a test or a bound reads them: `a_unit` is
// the unit of A as given (its largest magnitude's), and `b_norm` B's norm, negative until
// measured, measured here when read (B does not change); `a_norm_given` A's norm as given
// where known, else negative. `tied` is set where M's two leading singular values are tied
// within what M carries (the extraction then ends, at the component returned).
uint64_t extract_orthogonal(std::vector<double>& A, const std::vector<double>& B, uint64_t n, uint64_t pa, uint64_t pb,
                            uint64_t count, std::vector<double>& weights, RoundingSource& a, RoundingSource& a_first,
                            const RoundingSource& b, const std::vector<double>& b_columns, DataUnit a_unit,
                            double a_norm_given, double& b_norm, bool& tied) {
  tied = false;
  weights.assign(pa * count, 0.0);
  const int64_t rn = static_cast<int64_t>(n), rpa = static_cast<int64_t>(pa), rpb = static_cast<int64_t>(pb);
  std::vector<double> M, w, t(n), loading(pa), w_o(pa), t_o(n), m_levels(pb), z(pb), b_norms;
  const auto measure_b = [&] {
    if (b_norm < 0.0) b_norm = numerics::norm_in_unit(B.data(), B.size());
    return b_norm;
  };
  int64_t roundings = std::max(a.roundings, b.roundings);
  uint64_t k = 0;
  for (; k < count; ++k, roundings += 4, a.roundings = roundings) {
    // A's norm: in its unit as given before the first deflation, which is the unit
    // norm_in_unit finds.
    double a_norm = k == 0 ? a_norm_given : -1.0;
    const auto measure_a = [&] {
      if (a_norm < 0.0) {
        a_norm = k == 0 ? norm_in_unit_of(A.data(), A.size(), a_unit) : numerics::norm_in_unit(A.data(), A.size());
      }
      return a_norm;
    };
    matmul_TN(A, B, n, pa, pb, M);
    // product_level reads the norms of B's columns as they are only where A carries an
    // error, and A's norm only where B does.
    if (a.error > 0.0 && b_norms.empty()) column_norms(B, n, pb, b_norms);
    const double a_norm_read = b.error > 0.0 ? measure_a() : 0.0;
    for (uint64_t j = 0; j < pb; ++j) {
      m_levels[j] = product_level(a, a_norm_read, {.size = b_columns[j], .error = b.error},
                                  a.error > 0.0 ? b_norms[j] : 0.0, roundings);
    }
    const CrossDirection found = dominant_direction(M, pa, pb, w, {}, &m_levels);
    if (found == CrossDirection::kNone) break;
    if (found == CrossDirection::kTie) {
      tied = true;
      break;
    }
    pls::x_times(A.data(), rn, rpa, w.data(), t.data());
    const double tt = pls::dot(t.data(), t.data(), rn);
    // t = A w, w of unit length.
    const double t_norm = std::sqrt(tt);
    if (t_norm <= score_rounding_level(a, roundings)) break;
    pls::xt_times(A.data(), rn, rpa, t.data(), loading.data());
    for (double& v : loading) v /= tt;
    const double lw = pls::dot(loading.data(), w.data(), rpa);
    for (uint64_t j = 0; j < pa; ++j) w_o[j] = loading[j] - lw * w[j];
    const double norm = std::sqrt(pls::dot(w_o.data(), w_o.data(), rpa));
    // w_o carries the rounding of the loading A^T t / t^T t (A's, over the score's norm)
    // and of the weight, a direction of M = A^T B: what M carries over its norm. An error
    // A carries moves M's columns, and with them the direction, at first order. An error B
    // carries lies outside B's rows, as does every row it adds to M, while M's own rows lie
    // in them: M M^T, from which the iteration takes the direction, gains only its square.
    // That is left out here: bounded, it would square the worst case of B's error, which
    // counts at first order where it moves M itself (the column levels above).
    const double m_norm = numerics::norm_in_unit(M.data(), M.size());
    double load_level = numerics::rounding_level(a.size, roundings) * (1.0 / t_norm);
    double m_level = numerics::rounding_level(a.size, roundings) * b.size;
    if (a.error > 0.0) {
      load_level += a.error / t_norm;
      m_level += a.error * measure_b();
    }
    if (norm <= load_level + m_level / m_norm) break;
    // The bounds below read A's norm before this deflation.
    measure_a();
    for (double& v : w_o) v /= norm;
    pls::x_times(A.data(), rn, rpa, w_o.data(), t_o.data());
    pls::deflate(A.data(), rn, rpa, t_o.data(), w_o.data());
    for (uint64_t j = 0; j < pa; ++j) weights[j * count + k] = w_o[j];
    // The deflation takes t_o w_o^T out of A exactly up to its own roundings; what this
    // step's roundings put into w_o outside A's rows stays in A as t_o times that part, and
    // no later deflation takes it out. The loading's sums of n products, its division and
    // the two roundings of w_o's entries leave at most gamma_(n+4) |A| / |t| outside; the
    // weight leaves what its iteration adds outside: the rounding of M, gamma_n |A| |B|, and
    // of the iteration's last product M z, gamma_pb |M| |z|, over that product's norm,
    // |M M^T v| >= |M^T v|^2, with |M^T w| for |M^T v| once the iteration has settled. Over
    // w_o's norm once w_o is normalised. M is the product M = A^T B formed above, and M^T w
    // its last product with the weight.
    pls::xt_times(M.data(), rpa, rpb, w.data(), z.data());
    const double z_norm = std::sqrt(pls::dot(z.data(), z.data(), rpb));
    const double weight_outside =
        (numerics::rounding_level(a_norm * measure_b(), rn) + numerics::rounding_level(m_norm, rpb)) / z_norm;
    const double outside = (numerics::rounding_level(a_norm / t_norm, rn + 4) + std::fabs(lw) * weight_outside) / norm;
    const double left = std::sqrt(pls::dot(t_o.data(), t_o.data(), rn)) * outside;
    a.error += left;
    a_first.error += left;
  }
  return k;
}

// M, found in units 2^-e of the data's, back in the data's units (times `unit`, 2^e):
// exact, unless a value leaves the doubles or the largest one falls below their normal
// range, where it keeps too few digits. False, M unchanged, then.
bool from_unit(std::vector<double>& M, DataUnit unit) {
  double largest = 0.0;
  for (const double v : M) largest = std::fabs(v) <= DBL_MAX ? std::max(largest, std::fabs(v)) : INFINITY;
  const double in_units = unit.of(largest);
  if (!(in_units <= DBL_MAX) || (largest > 0.0 && in_units < DBL_MIN)) return false;
  for (double& v : M) v = unit.of(v);
  return true;
}

// The first `count` columns of the rows x k matrix U.
std::vector<double> leading_columns(const std::vector<double>& U, uint64_t rows, uint64_t k, uint64_t count) {
  std::vector<double> out(rows * count);
  for (uint64_t i = 0; i < rows; ++i) std::copy_n(U.begin() + i * k, count, out.begin() + i * count);
  return out;
}

// Thin SVD of M (m x n, consumed): U m x k, Vt k x n, k = min(m, n).
qmx_status_t svd(Context& ctx, std::vector<double>& M, uint64_t m, uint64_t n, std::vector<double>& U,
                 std::vector<double>& Vt) {
  const uint64_t k = std::min(m, n);
  U.assign(m * k, 0.0);
  Vt.assign(k * n, 0.0);
  std::vector<double> S(k);
  const qmx_status_t s = qmx_svd_compact(M.data(), static_cast<int64_t>(m), static_cast<int64_t>(n), U.data(),
                                         S.data(), Vt.data());
  if (s != QMX_STATUS_OK) ctx.set_error("o2pls: SVD failed");
  return s;
}

// A -= B.
void subtract(std::vector<double>& A, const std::vector<double>& B) {
  for (size_t e = 0; e < A.size(); ++e) A[e] -= B[e];
}

// P (rows x c) = (A^T S) (S^T S)^-1 for A (n x rows) and scores S (n x c) on weights of
// unit length: the loadings of A on S. False when a score column vanished against the
// rounding of A's size (`size`, after the `roundings` on the path of S), or depends on the
// earlier ones up to the rounding S^T S carries (n more roundings for its sums). `unit` is
// the unit of A and of its scores.
bool loadings_on(const std::vector<double>& A, const std::vector<double>& S, uint64_t n, uint64_t rows, uint64_t c,
                 std::vector<double>& P, DataUnit unit, double size, int64_t roundings) {
  std::vector<double> G, G_inv, AtS;
  matmul_TN(S, S, n, c, c, G);
  const double score_level = numerics::rounding_level(size, roundings);
  if (!invert_square_gj(G, c, G_inv, SmallColumn::kFail, unit.times(unit), roundings + static_cast<int64_t>(n),
                        score_level * score_level)) {
    return false;
  }
  matmul_TN(A, S, n, rows, c, AtS);
  matmul(AtS, G_inv, rows, c, c, P);
  return true;
}

// Takes the `count` orthogonal directions out of A (n x cols), given its joint weights V
// (cols x a2): the leading left singular vectors of (A - S V^T)^T S, S = A V, are the
// weights W_o of the part of A that the joint scores leave out; their scores T_o = A W_o
// and loadings P_o are deflated out of A. `unit` is the unit of A as the caller passed it,
// `size` its Frobenius norm, `roundings` those on its path.
qmx_status_t remove_orthogonal(Context& ctx, std::vector<double>& A, const std::vector<double>& V, uint64_t n,
                               uint64_t cols, uint64_t a2, uint64_t count, const char* singular,
                               std::vector<double>& W_o, std::vector<double>& P_o, DataUnit unit, double size,
                               int64_t roundings) {
  std::vector<double> S, M, U, Vt, T_o, row(cols);
  matmul(A, V, n, cols, a2, S);
  residual_cross_scores(A, V, S, n, cols, a2, M);
  if (const qmx_status_t s = svd(ctx, M, cols, a2, U, Vt); s != QMX_STATUS_OK) return s;
  W_o = leading_columns(U, cols, a2, count);
  matmul(A, W_o, n, cols, count, T_o);
  // T_o = A W_o sums cols products.
  if (!loadings_on(A, T_o, n, cols, count, P_o, unit, size, roundings + static_cast<int64_t>(cols))) {
    ctx.set_error(singular);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  const std::vector<double> Ptr = transpose(P_o, cols, count);
  for (uint64_t i = 0; i < n; ++i) {
    outer_row(T_o.data() + i * count, Ptr, count, cols, row);
    double* ai = A.data() + i * cols;
    for (uint64_t j = 0; j < cols; ++j) ai[j] -= row[j];
  }
  return QMX_STATUS_OK;
}

qmx_status_t omicspls_o2m_coefficients(Context& ctx, std::vector<double>& X, std::vector<double>& Y, uint64_t n,
                                       uint64_t p, uint64_t q, uint64_t a, uint64_t nx, uint64_t ny,
                                       std::vector<double>& coefficients) {
  // Also without orthogonal components: the predictive step needs a singular vectors.
  const uint64_t a2 = a + std::max(nx, ny);
  if (std::min(p, q) < a2) {
    ctx.set_error("o2pls: n + max(nx, ny) exceeds rank of (Y^T X)");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  // The units of the data as given, in which the Gram matrices of scores are reduced; their
  // pivots are judged against their own columns and against the rounding of the data's
  // sizes, which the deflated copies keep.
  const DataUnit x_unit = numerics::data_unit(X.data(), X.size()), y_unit = numerics::data_unit(Y.data(), Y.size());
  const double x_size = norm_in(X.data(), X.size(), x_unit), y_size = norm_in(Y.data(), Y.size(), y_unit);
  // The sums of the cross-products.
  const int64_t roundings = static_cast<int64_t>(n + p + q);
  std::vector<double> M, U, Vt, product;
  std::vector<double> W_Yosc, P_Yosc;
  if (nx + ny > 0) {
    matmul_TN(Y, X, n, q, p, M);
    if (const qmx_status_t s = svd(ctx, M, q, p, U, Vt); s != QMX_STATUS_OK) return s;
    // The joint weights: the leading a2 left (C) and right (W) singular vectors as columns.
    const std::vector<double> C = leading_columns(U, q, std::min(p, q), a2);
    const std::vector<double> W = transpose(Vt, a2, p);
    if (nx > 0) {
      if (const qmx_status_t s = remove_orthogonal(ctx, X, W, n, p, a2, nx, "o2pls: T_Yosc^T T_Yosc is singular",
                                                   W_Yosc, P_Yosc, x_unit, x_size, roundings);
          s != QMX_STATUS_OK) {
        return s;
      }
    }
    if (ny > 0) {
      std::vector<double> C_Xosc, P_Xosc;
      if (const qmx_status_t s = remove_orthogonal(ctx, Y, C, n, q, a2, ny, "o2pls: U_Xosc^T U_Xosc is singular",
                                                   C_Xosc, P_Xosc, y_unit, y_size, roundings);
          s != QMX_STATUS_OK) {
        return s;
      }
    }
  }

  // The predictive part of the filtered data.
  matmul_TN(Y, X, n, q, p, M);
  if (const qmx_status_t s = svd(ctx, M, q, p, U, Vt); s != QMX_STATUS_OK) return s;
  const std::vector<double> C = leading_columns(U, q, std::min(p, q), a);
  const std::vector<double> W = transpose(Vt, a, p);
  std::vector<double> Tt, Us, A, A_inv, TtU, B_T, R;
  matmul(X, W, n, p, a, Tt);
  matmul(Y, C, n, q, a, Us);
  matmul_TN(Tt, Tt, n, a, a, A);
  // X has lost nx components; Tt = X W sums p products, A = Tt^T Tt n.
  const double score_level = numerics::rounding_level(x_size, roundings + static_cast<int64_t>(4 * nx + p));
  if (!invert_square_gj(A, a, A_inv, SmallColumn::kFail, x_unit.times(x_unit),
                        roundings + static_cast<int64_t>(4 * nx + p + n), score_level * score_level)) {
    ctx.set_error("o2pls: predictive Tt^T Tt is singular");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  matmul_TN(Tt, Us, n, a, a, TtU);
  matmul(A_inv, TtU, a, a, a, B_T);
  matmul(W, B_T, p, a, a, R);
  if (nx > 0) {
    // A new row is filtered as the training X was: R = (I - W_Yosc P_Yosc^T) R.
    std::vector<double> PtR;
    matmul_TN(P_Yosc, R, p, nx, a, PtR);
    matmul(W_Yosc, PtR, p, nx, a, product);
    subtract(R, product);
  }
  matmul_NT(R, C, p, a, q, coefficients);
  return QMX_STATUS_OK;
}

// The result found in the units of X and Y (x_in, y_in) back in the data's units: the
// means in theirs, the predictive Y loadings and the coefficients in Y's per X's. 7, the
// result emptied, where those leave the doubles or their normal range.
qmx_status_t to_data_units(Context& ctx, O2PlsResult& out, DataUnit x_in, DataUnit y_in) {
  for (double& m : out.x_mean) m = x_in.of(m);
  for (double& m : out.y_mean) m = y_in.of(m);
  const DataUnit per_x{y_in.exponent - x_in.exponent};
  const char* lost = !from_unit(out.coefficients, per_x)   ? "coefficients"
                     : !from_unit(out.c_predictive, per_x) ? "predictive Y loadings"
                                                           : nullptr;
  if (lost == nullptr) return QMX_STATUS_OK;
  out = O2PlsResult{};
  ctx.set_errorf("O2PLS %s leave the range of normal doubles in the units of X and Y", lost);
  return QMX_STATUS_NUMERICAL_FAILURE;
}

}  // namespace
}  // namespace multiblock

namespace {

// fit_o2pls in one run, taking the context's choice within a tied pair.
qmx_status_t o2pls_run(Context& ctx, const Config& config, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                       int32_t n_predictive, int32_t n_x_orthogonal, int32_t n_y_orthogonal, O2PlsResult& out) {
  out = O2PlsResult{};
  if (n_predictive < 1) {
    ctx.set_error("O2PLS needs at least one predictive component");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (n_x_orthogonal < 0 || n_y_orthogonal < 0) {
    ctx.set_error("orthogonal counts must be >= 0");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (X.rows != Y.rows) {
    ctx.set_error("X and Y must have the same row count");
    return QMX_STATUS_SHAPE_MISMATCH;
  }
  std::vector<double> Xw, Yw;
  if (const qmx_status_t s = multiblock::copy_matrix(ctx, X, "X", Xw); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s = multiblock::copy_matrix(ctx, Y, "Y", Yw); s != QMX_STATUS_OK) return s;
  if (X.rows < 2 || X.cols == 0 || Y.cols == 0) {
    ctx.set_error("O2PLS requires at least 2 rows and 1 column on each side");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  const uint64_t n = static_cast<uint64_t>(X.rows), p = static_cast<uint64_t>(X.cols),
                 q = static_cast<uint64_t>(Y.cols);
  const uint64_t a = static_cast<uint64_t>(n_predictive), nx = static_cast<uint64_t>(n_x_orthogonal),
                 ny = static_cast<uint64_t>(n_y_orthogonal);
  out.n_samples = n;
  out.n_features = static_cast<int32_t>(p);
  out.n_targets = static_cast<int32_t>(q);
  out.n_predictive = n_predictive;
  out.n_x_orthogonal = n_x_orthogonal;
  out.n_y_orthogonal = n_y_orthogonal;
  // The fit works in the units of X and of Y: each divided by the power of two nearest its
  // largest magnitude, which is exact, so that no square or product of the fit leaves the
  // normal range at either end of the doubles and data times 2^k take the very same steps.
  const numerics::DataUnit x_in = numerics::data_unit(Xw.data(), Xw.size());
  const numerics::DataUnit y_in = numerics::data_unit(Yw.data(), Yw.size());
  numerics::to_unit(Xw, x_in);
  numerics::to_unit(Yw, y_in);

  if (config.solver != QMX_SOLVER_NIPALS) {
    out.x_mean.assign(p, 0.0);
    out.y_mean.assign(q, 0.0);
    if (const qmx_status_t s = multiblock::omicspls_o2m_coefficients(ctx, Xw, Yw, n, p, q, a, nx, ny, out.coefficients);
        s != QMX_STATUS_OK) {
      return s;
    }
    if (const qmx_status_t s = multiblock::to_data_units(ctx, out, x_in, y_in); s != QMX_STATUS_OK) return s;
    ctx.clear_error();
    return QMX_STATUS_OK;
  }

  if (nx == 0 && ny == 0) {
    // No orthogonal components: the predictive part is NIPALS PLS of Y on X, as the core fits it
    // (on the copies in their units); every inner coefficient is 1, Y losing t c^T.
    const int64_t rows = static_cast<int64_t>(n);
    const qmx_matrix_view_t x_view = rowmajor_f64_view(Xw.data(), rows, static_cast<int64_t>(p));
    const qmx_matrix_view_t y_view = rowmajor_f64_view(Yw.data(), rows, static_cast<int64_t>(q));
    ModelHolder model;
    if (const qmx_status_t s =
            multiblock::nipals_on_x(ctx, x_view, y_view, n_predictive, "O2PLS predictive NIPALS ", "", model);
        s != QMX_STATUS_OK) {
      out = O2PlsResult{};
      return s;
    }
    Model& m = *model;
    out.x_mean = std::move(m.x_mean);
    out.y_mean = std::move(m.y_mean);
    out.w_predictive = std::move(m.x_weights);
    out.c_predictive = std::move(m.y_loadings);
    out.b_predictive.assign(a, 1.0);
    out.coefficients = std::move(m.coefficients);
    if (const qmx_status_t s = multiblock::to_data_units(ctx, out, x_in, y_in); s != QMX_STATUS_OK) return s;
    ctx.clear_error();
    return QMX_STATUS_OK;
  }

  // What vanished is measured against the centred data (each column with what centring
  // rounded off it), whose sizes the deflated copies keep; Y's first column on its own is
  // where every predictive component starts.
  const multiblock::Centred xc = multiblock::centre_measured(Xw, n, p, out.x_mean);
  const multiblock::Centred yc = multiblock::centre_measured(Yw, n, q, out.y_mean);
  // The sums of the centring and of the products, n + p + q, on every path; the Y side
  // extraction comes after X's deflations and counts from them.
  const int64_t roundings = static_cast<int64_t>(n + p + q);
  multiblock::NipalsSources sources;
  sources.x = {.size = xc.size, .roundings = roundings};
  sources.y = {.size = yc.size, .roundings = roundings};
  sources.y0 = {.size = yc.first_size, .roundings = roundings};
  sources.y_columns = yc.column_sizes;
  // The kernel's convergence test is taken in the unit of the centred X.
  const numerics::DataUnit x_unit = xc.unit;
  // X's first column is not tracked: no test reads it.
  multiblock::RoundingSource x_first;
  // The norms of the copies as they are, measured where a bound reads them: Y's stays
  // Y's until Y's own extraction deflates it, X's after its extraction is X's in the kernel.
  double y_norm = -1.0, x_norm = -1.0;
  // Where a dominant direction is tied within what its cross-product carries, the data hold
  // no direction for that component: 8, the result emptied.
  const auto tie = [&](const char* what, uint64_t k) {
    out = O2PlsResult{};
    ctx.set_errorf("O2PLS %s iteration failed to converge at component %llu", what, static_cast<unsigned long long>(k));
    return QMX_STATUS_CONVERGENCE_FAILED;
  };
  bool tied = false;
  const uint64_t x_orthogonal =
      multiblock::extract_orthogonal(Xw, Yw, n, p, q, nx, out.w_x_orthogonal, sources.x, x_first, sources.y,
                                     yc.column_sizes, xc.unit, -1.0, y_norm, tied);
  if (tied) return tie("X-orthogonal power", x_orthogonal);
  const uint64_t y_orthogonal =
      multiblock::extract_orthogonal(Yw, Xw, n, q, p, ny, out.c_y_orthogonal, sources.y, sources.y0, sources.x,
                                     xc.column_sizes, yc.unit, y_norm, x_norm, tied);
  if (tied) return tie("Y-orthogonal power", y_orthogonal);
  // An X-orthogonal part deflated along its weight leaves the first predictive loading along
  // the predictive weight; where Y, less its Y-orthogonal part, holds one direction (one
  // target, or two less one), X^T Y of what that component leaves is then exactly zero in
  // exact arithmetic: the predictive part has one component, by the steps themselves.
  const bool one_predictive = x_orthogonal > 0 && q <= y_orthogonal + 1;
  uint64_t k = 0;
  sources.x_norm = x_norm;
  std::vector<double> T, P;
  if (multiblock::nipals_pls(Xw, Yw, n, p, q, a, out.w_predictive, T, P, out.c_predictive, out.b_predictive, x_unit,
                             sources, &k, &ctx) != QMX_STATUS_OK) {
    return tie("predictive NIPALS", k);
  }
  // A component whose score vanished is rounding, and refused; only what is exactly zero
  // keeps its empty components: X^T Y where the kernel left them, at that component (data
  // with nothing left, not even rounding), or every predictive component after the first
  // where the steps themselves leave one (above).
  const uint64_t empty = multiblock::first_empty_component(T, n, a);
  if (empty < a && one_predictive && empty > 0) {
    // Those after the first are empty by the steps, yet each is a component of X: X, as the
    // kernel left it, must still hold a direction above its rounding for every one of them,
    // or the count is past what the data hold and is refused, naming where they ran out.
    const int64_t more = static_cast<int64_t>(a - empty);
    const int64_t kernel_roundings =
        std::max(sources.x.roundings, sources.y.roundings) + 4 * static_cast<int64_t>(empty);
    const double level = multiblock::score_rounding_level(sources.x, kernel_roundings);
    const int64_t held =
        numerics::singular_values_above(Xw.data(), static_cast<int64_t>(n), static_cast<int64_t>(p), more, level);
    if (held < more) {
      out = O2PlsResult{};
      ctx.set_errorf("O2PLS predictive NIPALS score vanished at component %llu",
                     static_cast<unsigned long long>(empty + static_cast<uint64_t>(held)));
      return QMX_STATUS_NUMERICAL_FAILURE;
    }
  }
  if (empty < a && !(one_predictive && empty > 0)) {
    std::vector<double> M;
    multiblock::matmul_TN(Xw, Yw, n, p, q, M);
    if (!std::all_of(M.begin(), M.end(), [](double v) { return v == 0.0; })) {
      // A predictive component within the rounding it carries is no component: the count
      // asked for is refused, naming it; 7, the result emptied.
      out = O2PlsResult{};
      ctx.set_errorf("O2PLS predictive NIPALS score vanished at component %llu", static_cast<unsigned long long>(empty));
      return QMX_STATUS_NUMERICAL_FAILURE;
    }
  }
  multiblock::coefficients_from_nipals(out.w_predictive, P, out.c_predictive, out.b_predictive, p, q, a,
                                       out.coefficients);
  // The weight the kernel kept for an empty component is what was left of X^T u and no
  // weight: it is zero, like the columns of an orthogonal extraction that stopped. (It adds
  // nothing to the coefficients, formed above.)
  for (uint64_t j = 0; j < p && empty < a; ++j) std::fill_n(out.w_predictive.begin() + j * a + empty, a - empty, 0.0);
  if (const qmx_status_t s = multiblock::to_data_units(ctx, out, x_in, y_in); s != QMX_STATUS_OK) return s;
  ctx.clear_error();
  return QMX_STATUS_OK;
}

}  // namespace

qmx_status_t fit_o2pls(Context& ctx, const Config& config, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                       int32_t n_predictive, int32_t n_x_orthogonal, int32_t n_y_orthogonal, O2PlsResult& out) {
  // Past a tied pair of the predictive part the fit is served where both choices within it
  // give one answer.
  O2PlsResult choice[2];
  bool first_served = false;
  const qmx_status_t status = fit_past_ties(
      &ctx, n_predictive, first_served,
      [&](TieRun run) {
        O2PlsResult& into = run == TieRun::kPlain ? out : choice[run == TieRun::kFirst ? 0 : 1];
        return o2pls_run(ctx, config, X, Y, n_predictive, n_x_orthogonal, n_y_orthogonal, into);
      },
      [&](qmx_status_t) {
        const std::vector<double>& a = choice[0].coefficients;
        const std::vector<double>& b = choice[1].coefficients;
        if (a.size() != b.size()) return false;
        const int64_t products = (static_cast<int64_t>(X.rows) + X.cols + Y.cols + 8) *
                                 (static_cast<int64_t>(n_predictive) + n_x_orthogonal + n_y_orthogonal + 1);
        return same_coefficients(a.data(), b.data(), a.size(), products, ctx.tie_move);
      });
  if (first_served) out = std::move(choice[0]);
  return status;
}

}  // namespace qmx::core
