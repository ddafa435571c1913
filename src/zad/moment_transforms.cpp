/*
 * Carries moment statistics through linear operators on the features, without going back to the
 * rows they were summed from. If each row x becomes x M, the X sums and X^T Y are multiplied by
 * M^T on the left, and X^T X becomes M^T (X^T X) M. The banded, dense, Whittaker and detrend
 * transforms share one course: check, open the output record, fill its raw moments, then rebuild
 * the centred ones. A chain prepares and applies its operators one after another, each reading the
 * previous result. The entry point for a whole set tries that route first and can fall back on a
 * single dense matrix for the chain.
 */
#include "zad/moment_transforms.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "models/model.hpp"
#include "sweep/moment_cv.hpp"
#include "zad/moment_kernels.hpp"
#include "zad/operator_kernels.hpp"

namespace qmx::core::zad {

namespace {

qmx_status_t refuse(Context* ctx, const char* message) {
  set_error(ctx, message);
  return QMX_STATUS_INVALID_ARGUMENT;
}

// The input checks every transform opens with, under its own two messages.
qmx_status_t check_record(Context* ctx, const MomentStats& in, const char* dimensions_message,
                          const char* buffers_message) {
  if (in.n < 1 || in.p < 1 || in.q < 1) return refuse(ctx, dimensions_message);
  if (!raw_moment_sizes(in, in.p, in.q)) return refuse(ctx, buffers_message);
  return QMX_STATUS_OK;
}

// The record a transform fills once its checks have passed: `out` itself, whose buffers
// are reused, unless it is the input (then `fresh`, moved into `out` at the end). It gets
// the input's counts and Y part and X buffers of the right sizes, every entry of which the
// transform writes; the X shift, a row like the column sums, goes through the operator
// with them (an empty one, the origin, stays empty). Its cxx buffer, rebuilt by the
// centring, holds the p x p intermediate product meanwhile.
MomentStats& begin_output(const MomentStats& in, MomentStats& out, MomentStats& fresh) {
  // With a separate `fresh`, an in-place call can go on reading `in` while the result is built;
  // the kernels write their output as they read and could not share buffers with it.
  MomentStats& r = &out == &in ? fresh : out;
  r.n = in.n;
  r.p = in.p;
  r.q = in.q;
  // The operator mixes features only, so whatever is built from Y alone carries over unchanged.
  r.y_shift = in.y_shift;
  r.x_shift.resize(in.x_shift.size());
  r.y_sum = in.y_sum;
  r.yty = in.yty;
  r.x_sum.resize(in.x_sum.size());
  r.xty.resize(in.xty.size());
  r.xtx.resize(in.xtx.size());
  r.cxx.resize(in.xtx.size());
  return r;
}

// Centres the new record and hands it over.
qmx_status_t finish(Context* ctx, MomentStats& record, MomentStats& out) {
  // Centring must come before the move: until then cxx holds the intermediate product, not centred
  // moments. If it fails on an in-place call, the caller's record is still the old one.
  if (const qmx_status_t s = recompute_centered_moments(ctx, record); s != QMX_STATUS_OK) return s;
  if (&record != &out) out = std::move(record);
  return QMX_STATUS_OK;
}

// The banded operator's own consistency: sizes, then offsets, then each row's range and entries.
qmx_status_t check_banded_operator(Context* ctx, const BandedLinearOperator& A, int64_t p) {
  // The size test comes first because the loop below reads row_offsets[r + 1] up to index p.
  if (A.n_features != p || A.row_offsets.size() != static_cast<size_t>(p) + 1 ||
      A.columns.size() != A.values.size()) {
    return refuse(ctx, "ZAD banded moment transform received inconsistent operator buffers");
  }
  const int64_t nnz = static_cast<int64_t>(A.columns.size());
  if (A.row_offsets.empty() || A.row_offsets.front() != 0 || A.row_offsets.back() != nnz) {
    return refuse(ctx, "ZAD banded moment transform received invalid offsets");
  }
  for (int64_t r = 0; r < p; ++r) {
    const int64_t b = A.row_offsets[r];
    const int64_t e = A.row_offsets[r + 1];
    // Correct ends do not prove the middle. With p = 2 and two entries, offsets 0, 3, 2 pass the
    // test above, yet row 0 would read a third entry; e > nnz stops it.
    if (b < 0 || e < b || e > nnz) return refuse(ctx, "ZAD banded moment transform offsets are not monotonic");
    for (int64_t k = b; k < e; ++k) {
      // The kernel uses a column index directly as a row number of the block it multiplies,
      // without a range check of its own.
      if (A.columns[k] < 0 || A.columns[k] >= p || !std::isfinite(A.values[k])) {
        return refuse(ctx, "ZAD banded moment transform entry is invalid");
      }
    }
  }
  return QMX_STATUS_OK;
}

// The Whittaker solves, W^-1 B for B (p x c) and B W^-1 for B (r x p); with p below 3 W is
// the identity and `system` is not read. A failed solve empties `out`.
qmx_status_t solve_whittaker_left(Context* ctx, WhittakerSystem* system, const std::vector<double>& B, int64_t p,
                                  int64_t c, std::vector<double>& out) {
  if (B.size() != static_cast<size_t>(p) * static_cast<size_t>(c)) {
    return refuse(ctx, "ZAD Whittaker left solve received inconsistent buffers");
  }
  out.resize(B.size());
  if (p < 3) {
    out = B;
    return QMX_STATUS_OK;
  }
  const qmx_status_t s = whittaker_solve_columns(*system, p, B.data(), c, out.data(), simd::native_isa());
  if (s != QMX_STATUS_OK) {
    // After a failing solve the rest of the buffer is unspecified, so none of it is kept as a
    // result.
    out.clear();
    set_error(ctx, "failed to solve ZAD Whittaker left moment system");
  }
  return s;
}

// A row vector such as the column sums is passed here with r = 1, and a p x p product with r = p.
qmx_status_t solve_whittaker_right(Context* ctx, WhittakerSystem* system, const std::vector<double>& B, int64_t r,
                                   int64_t p, std::vector<double>& out) {
  if (B.size() != static_cast<size_t>(r) * static_cast<size_t>(p)) {
    return refuse(ctx, "ZAD Whittaker right solve received inconsistent buffers");
  }
  out.resize(B.size());
  if (p < 3) {
    out = B;
    return QMX_STATUS_OK;
  }
  const qmx_status_t s = whittaker_solve_rows(*system, B.data(), r, p, out.data(), simd::native_isa());
  if (s != QMX_STATUS_OK) {
    out.clear();
    set_error(ctx, "failed to solve ZAD Whittaker right moment system");
  }
  return s;
}

std::vector<double> transpose(std::span<const double> M, int64_t p) {
  std::vector<double> t(M.size());
  for (int64_t i = 0; i < p; ++i)
    for (int64_t k = 0; k < p; ++k) t[k * p + i] = M[i * p + k];
  return t;
}

}  // namespace

qmx_status_t transform_moments_by_banded_operator(Context* ctx, const MomentStats& in, const BandedLinearOperator& A,
                                                  MomentStats& out) {
  if (const qmx_status_t s = check_record(ctx, in, "ZAD banded moment transform requires positive moment dimensions",
                                          "ZAD banded moment transform received inconsistent moment buffers");
      s != QMX_STATUS_OK) {
    return s;
  }
  const int64_t p = in.p;
  const int64_t q = in.q;
  // The operator is checked before the output is opened, so a refusal leaves `out` as it was.
  if (const qmx_status_t s = check_banded_operator(ctx, A, p); s != QMX_STATUS_OK) return s;
  const simd::Isa isa = simd::native_isa();
  MomentStats fresh;
  MomentStats& r = begin_output(in, out, fresh);
  // Here A stands for M^T: it acts on a feature column from the left. The sums are one column,
  // hence width and strides of 1, while X^T Y has q columns side by side.
  banded_times(A, in.x_sum.data(), 1, 1, r.x_sum.data(), 1, isa);
  if (!in.x_shift.empty()) banded_times(A, in.x_shift.data(), 1, 1, r.x_shift.data(), 1, isa);
  banded_times(A, in.xty.data(), q, q, r.xty.data(), q, isa);
  double* T = r.cxx.data();
  // First T = X^T X A^T, then A T. For X^T X = [1 2; 2 5] and an A that keeps x0 and forms x1 -
  // x0, T is [1 1; 2 3] and the result [1 1; 1 2].
  times_banded_transpose(in.xtx.data(), p, A, T, isa);
  banded_times(A, T, p, p, r.xtx.data(), p, isa);
  return finish(ctx, r, out);
}

qmx_status_t transform_moments_by_operator(Context* ctx, const MomentStats& in, std::span<const double> M,
                                           MomentStats& out) {
  if (in.n < 1 || in.p < 1 || in.q < 1) return refuse(ctx, "ZAD moment transform requires positive moment dimensions");
  // The transpose and the products index M as p x p without looking at its size, so it is settled
  // here.
  if (!raw_moment_sizes(in, in.p, in.q) || M.size() != in.xtx.size()) {
    return refuse(ctx, "ZAD moment transform received inconsistent buffers");
  }
  const int64_t p = in.p;
  const int64_t q = in.q;
  const simd::Isa isa = simd::native_isa();
  // M^T as its own matrix, so that every product reads its rows.
  const std::vector<double> Mt = transpose(M, p);
  MomentStats fresh;
  MomentStats& r = begin_output(in, out, fresh);
  dense_times(Mt.data(), p, p, in.x_sum.data(), 1, r.x_sum.data(), isa);
  if (!in.x_shift.empty()) dense_times(Mt.data(), p, p, in.x_shift.data(), 1, r.x_shift.data(), isa);
  dense_times(Mt.data(), p, p, in.xty.data(), q, r.xty.data(), isa);
  double* T = r.cxx.data();
  // Two full products of p^3 multiply-adds each: at p = 256 that is about 33.5 million per record,
  // which the banded route avoids by visiting stored entries only.
  dense_times(in.xtx.data(), p, p, M.data(), p, T, isa);
  dense_times(Mt.data(), p, p, T, p, r.xtx.data(), isa);
  return finish(ctx, r, out);
}

qmx_status_t transform_moments_by_whittaker_operator(Context* ctx, const MomentStats& in, const OperatorEntry& op,
                                                     MomentStats& out) {
  if (const qmx_status_t s = check_record(ctx, in, "ZAD Whittaker moment transform requires positive moment dimensions",
                                          "ZAD Whittaker moment transform received inconsistent buffers");
      s != QMX_STATUS_OK) {
    return s;
  }
  double lambda = 1000.0;
  // The parameter is parsed before the shortcut for small p, so one that the parser refuses is
  // refused at any p.
  if (const qmx_status_t s = parse_whittaker_lambda(ctx, op, lambda); s != QMX_STATUS_OK) return s;
  const int64_t p = in.p;
  const int64_t q = in.q;
  // W is the identity here, so the whole record is copied, centred moments included, and nothing
  // needs centring again.
  if (p < 3) {
    if (&out != &in) out = in;
    return QMX_STATUS_OK;
  }
  // One system serves all the solves below, so the factors of W are shared between them.
  WhittakerSystem system(p, lambda);
  MomentStats fresh;
  MomentStats& r = begin_output(in, out, fresh);
  std::vector<double>& T = r.cxx;
  qmx_status_t s = solve_whittaker_right(ctx, &system, in.x_sum, 1, p, r.x_sum);
  if (s == QMX_STATUS_OK && !in.x_shift.empty()) s = solve_whittaker_right(ctx, &system, in.x_shift, 1, p, r.x_shift);
  // Features run down the rows of X^T Y, so it is solved from the left; the sums above are rows
  // and are solved from the right. Each solve runs only if those before it succeeded.
  if (s == QMX_STATUS_OK) s = solve_whittaker_left(ctx, &system, in.xty, p, q, r.xty);
  if (s == QMX_STATUS_OK) s = solve_whittaker_left(ctx, &system, in.xtx, p, p, T);
  if (s == QMX_STATUS_OK) s = solve_whittaker_right(ctx, &system, T, p, p, r.xtx);
  // A failed solve may have emptied a buffer of r. If `out` is a separate record, that is `out`
  // itself, which must then not be used; an in-place call still has its input intact.
  if (s != QMX_STATUS_OK) return s;
  return finish(ctx, r, out);
}

qmx_status_t transform_moments_by_detrend_operator(Context* ctx, const MomentStats& in, const OperatorEntry& op,
                                                   MomentStats& out) {
  if (const qmx_status_t s = check_record(ctx, in, "ZAD detrend moment transform requires positive moment dimensions",
                                          "ZAD detrend moment transform received inconsistent buffers");
      s != QMX_STATUS_OK) {
    return s;
  }
  const int64_t p = in.p;
  const int64_t q = in.q;
  int32_t degree = 1;
  if (const qmx_status_t s = parse_detrend_degree(ctx, op, p, degree); s != QMX_STATUS_OK) return s;
  // A polynomial of degree d has d + 1 coefficients, so degree 2 gives a basis of three columns.
  const int64_t k = int64_t{degree} + 1;
  const std::vector<double> V = detrend_basis(p, degree);
  std::vector<double> G_inv;
  // Inverting before the output is opened means that a singular system leaves `out` untouched.
  if (!gauss_jordan_inverse(normal_matrix(V, p, k), k, kEpsilon, G_inv)) {
    set_error(ctx, "failed to invert ZAD detrend normal equations");
    return QMX_STATUS_NUMERICAL_FAILURE;
  }
  const simd::Isa isa = simd::native_isa();
  MomentStats fresh;
  MomentStats& r = begin_output(in, out, fresh);
  // A line through two points, for example, fits them exactly and leaves nothing. Running the
  // kernels would leave rounding residue in place of the exact zeros.
  if (detrend_interpolates(p, degree)) {
    // The projection is zero: every X sum and cross-product is exactly zero, as the rows'
    // own transform gives.
    std::fill(r.x_sum.begin(), r.x_sum.end(), 0.0);
    std::fill(r.x_shift.begin(), r.x_shift.end(), 0.0);
    std::fill(r.xty.begin(), r.xty.end(), 0.0);
    std::fill(r.xtx.begin(), r.xtx.end(), 0.0);
    // Centring is still needed, since cxx has only been resized so far.
    return finish(ctx, r, out);
  }
  // Each projection subtracts the fitted polynomial. With degree 1, a sum row (1, 2, 6) has the
  // fit (0.5, 3, 5.5) and becomes (0.5, -1, 0.5).
  apply_detrend_projection_right(in.x_sum.data(), 1, p, V.data(), G_inv.data(), k, r.x_sum.data(), isa);
  if (!in.x_shift.empty()) {
    apply_detrend_projection_right(in.x_shift.data(), 1, p, V.data(), G_inv.data(), k, r.x_shift.data(), isa);
  }
  apply_detrend_projection_left(in.xty.data(), p, q, V.data(), G_inv.data(), k, r.xty.data(), isa);
  double* T = r.cxx.data();
  // The projection is applied to the columns of X^T X first, then to the rows of that result, so
  // both sides of the product are detrended.
  apply_detrend_projection_left(in.xtx.data(), p, p, V.data(), G_inv.data(), k, T, isa);
  apply_detrend_projection_right(T, p, p, V.data(), G_inv.data(), k, r.xtx.data(), isa);
  return finish(ctx, r, out);
}

qmx_status_t prepare_structured_operator(Context* ctx, const OperatorEntry& op, int64_t p, StructuredOperator& out) {
  // Only a pointer is kept, so the operator entry must outlive the prepared step.
  out.entry = &op;
  const qmx_status_t s = build_zad_banded_operator(ctx, op, p, out.A);
  out.banded = s == QMX_STATUS_OK;
  // Success and real failures both leave here; only a missing banded form goes on.
  if (s != QMX_STATUS_UNSUPPORTED) return s;
  // No banded form: the whole-row kinds have their own transforms.
  if (ctx != nullptr) ctx->clear_error();
  // `banded` is false by now, which makes the apply step choose by the entry's kind.
  if (op.kind == QMX_OPERATOR_DETREND || op.kind == QMX_OPERATOR_WHITTAKER) return QMX_STATUS_OK;
  set_error(ctx, "ZAD operator is not supported by the structured moment route");
  return QMX_STATUS_UNSUPPORTED;
}

qmx_status_t apply_structured_operator(Context* ctx, const StructuredOperator& op, const MomentStats& in,
                                       MomentStats& out) {
  if (op.banded) return transform_moments_by_banded_operator(ctx, in, op.A, out);
  if (op.entry->kind == QMX_OPERATOR_DETREND) return transform_moments_by_detrend_operator(ctx, in, *op.entry, out);
  // Preparation admits just two kinds without a banded form, so what is left here is Whittaker. A
  // step whose preparation failed must not be passed in.
  return transform_moments_by_whittaker_operator(ctx, in, *op.entry, out);
}

qmx_status_t transform_moments_by_structured_chain(Context* ctx, const MomentStats& in, const ChainSpec& chain,
                                                   MomentStats& out, OperatorMomentRoute& route) {
  if (chain.ops.empty()) return refuse(ctx, "ZAD sweep chain must not be empty");
  // The route starts as banded and one whole-row operator turns it to structured for good; later
  // banded steps do not turn it back.
  route = OperatorMomentRoute::kBanded;
  // The first operator reads the input itself, later ones the previous result; two records
  // take turns so that each step writes into buffers it can reuse.
  const MomentStats* source = &in;
  MomentStats turns[2];
  for (size_t k = 0; k < chain.ops.size(); ++k) {
    StructuredOperator step;
    if (const qmx_status_t s = prepare_structured_operator(ctx, chain.ops[k], source->p, step); s != QMX_STATUS_OK) {
      return s;
    }
    if (!step.banded) route = OperatorMomentRoute::kStructured;
    // Step k writes turns[k % 2] and reads the other record, or the input at k = 0, so no step
    // works in place. Three operators write records 0, 1, 0, and the result is taken from (3 - 1)
    // % 2 = 0.
    MomentStats& target = turns[k % 2];
    if (const qmx_status_t s = apply_structured_operator(ctx, step, *source, target); s != QMX_STATUS_OK) return s;
    source = &target;
  }
  out = std::move(turns[(chain.ops.size() - 1) % 2]);
  return QMX_STATUS_OK;
}

qmx_status_t transform_moment_set_by_chain(Context* ctx, const MomentStats& all, std::span<const MomentStats> folds,
                                           const ChainSpec& chain, bool allow_dense, bool try_structured,
                                           MomentStats& out_all, std::vector<MomentStats>& out_folds,
                                           OperatorMomentRoute& route) {
  route = OperatorMomentRoute::kNone;
  if (try_structured) {
    // The chain reports into a local, so the caller's route stays kNone unless the whole set
    // succeeds.
    OperatorMomentRoute all_route = OperatorMomentRoute::kNone;
    const qmx_status_t s = transform_moments_by_structured_chain(ctx, all, chain, out_all, all_route);
    if (s == QMX_STATUS_OK) {
      out_folds.resize(folds.size());
      for (size_t f = 0; f < folds.size(); ++f) {
        OperatorMomentRoute fold_route = OperatorMomentRoute::kNone;
        const qmx_status_t fs = transform_moments_by_structured_chain(ctx, folds[f], chain, out_folds[f], fold_route);
        // A fold's failure is final, even an unsupported one: the all-row record alone decides
        // whether the dense route is tried.
        if (fs != QMX_STATUS_OK) return fs;
        // One route is reported for the whole set, so every fold has to have taken the same one.
        if (fold_route != all_route) {
          set_error(ctx, "ZAD structured moment route changed across folds");
          return QMX_STATUS_NUMERICAL_FAILURE;
        }
      }
      route = all_route;
      if (ctx != nullptr) ctx->clear_error();
      return QMX_STATUS_OK;
    }
    // Other failures, such as an empty chain or a bad parameter, are returned as they are and do
    // not reach the dense route.
    if (s != QMX_STATUS_UNSUPPORTED) return s;
  }
  // A 10 leaves an empty error text, whichever route gave up.
  if (ctx != nullptr) ctx->clear_error();
  if (!allow_dense) return QMX_STATUS_UNSUPPORTED;
  std::vector<double> M;
  // The matrix is built once, for the p of the all-row record, and reused for the folds; a fold
  // whose X^T X has another size is refused by the transform.
  if (const qmx_status_t s = build_chain_operator_matrix(ctx, chain, all.p, M); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s = transform_moments_by_operator(ctx, all, M, out_all); s != QMX_STATUS_OK) return s;
  out_folds.resize(folds.size());
  for (size_t f = 0; f < folds.size(); ++f) {
    if (const qmx_status_t s = transform_moments_by_operator(ctx, folds[f], M, out_folds[f]); s != QMX_STATUS_OK) {
      return s;
    }
  }
  route = OperatorMomentRoute::kDense;
  return QMX_STATUS_OK;
}

}  // namespace qmx::core::zad
