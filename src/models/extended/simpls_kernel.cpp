// The extended fits' SIMPLS kernel (de Jong): the core SIMPLS component loop (simpls_loop) on
// the data the fit has prepared (weighted, ridged, completed or penalised in its own way), with
// the frame's own sizes for the rounding levels, its stop where the data are spent (an S of
// exact zeros) and its coefficients B = R (P^T R)^-1 C Q^T. What the loop cannot carry it
// refuses with 7 naming the component, never dropped; the direction for several targets is
// the dominant pair the loop settles. The frame's weight direction for CPPLS
// (dominant_cross_direction) is here too.
#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "core/alloc.hpp"
#include "models/extended/frame.hpp"
#include "models/extended/rounding_level.hpp"
#include "models/fits.hpp"
#include "models/gram_pair.hpp"
#include "models/model.hpp"
#include "models/past_ties.hpp"
#include "models/pls_kernels.hpp"
#include "numerics/centring.hpp"
#include "numerics/rounding_bounds.hpp"

namespace qmx::core {

namespace {

// A pivot of P^T R (free of units: the scores are unit vectors) below this is skipped.
constexpr double kVanishedPivot = 1e-12;
constexpr int kPowerIterations = 100;
constexpr double kPowerTolerance = 1e-14;
// Data whose unit is within 2^+-this go to the loop as they are: its fourth powers stay well
// inside the doubles.
constexpr int kUnscaledExponent = 100;
constexpr const char* kScoreVanished = "SIMPLS kernel X score vanished at component %llu";
constexpr const char* kBasisVanished = "SIMPLS kernel loading basis vanished at component %llu";
double norm(const double* v, uint64_t n) { return std::sqrt(pls::dot(v, v, static_cast<int64_t>(n))); }

// The column of S (p x q) with the largest sum of squares, a later one winning only when
// strictly larger; -1 when no column's sum is above 0.
int64_t largest_column(const std::vector<double>& S, uint64_t p, uint64_t q, std::vector<double>& sums) {
  sums.assign(q, 0.0);
  if (q == 1) {
    // One target: the same sum, kept in a register.
    double s = 0.0;
    for (uint64_t i = 0; i < p; ++i) s += S[i] * S[i];
    sums[0] = s;
  } else {
    for (uint64_t i = 0; i < p; ++i) {
      for (uint64_t j = 0; j < q; ++j) sums[j] += S[i * q + j] * S[i * q + j];
    }
  }
  double best = -1.0;
  int64_t column = -1;
  for (uint64_t j = 0; j < q; ++j) {
    if (sums[j] > best) {
      best = sums[j];
      column = static_cast<int64_t>(j);
    }
  }
  return best > 0.0 ? column : -1;
}

// w (unit length on entry) goes towards the dominant left singular direction of S by at most
// 100 steps of w <- S S^T w / ||S S^T w||; S S^T w is of the order of S's squared size. False
// where S S^T w vanished (at or below `u_vanished`), w then as it was.
bool power_iterate(const std::vector<double>& S, uint64_t p, uint64_t q, std::vector<double>& w, std::vector<double>& z,
                   std::vector<double>& u, double u_vanished) {
  for (int it = 0; it < kPowerIterations; ++it) {
    if (q == 1) {
      // One target: the same sums without a loop over the columns (a dot product of one
      // term is 0 + its product).
      double z0 = 0.0;
      for (uint64_t i = 0; i < p; ++i) z0 += S[i] * w[i];
      z[0] = z0;
      for (uint64_t i = 0; i < p; ++i) u[i] = 0.0 + S[i] * z0;
    } else {
      for (uint64_t j = 0; j < q; ++j) z[j] = 0.0;
      for (uint64_t i = 0; i < p; ++i) {
        for (uint64_t j = 0; j < q; ++j) z[j] += S[i * q + j] * w[i];
      }
      for (uint64_t i = 0; i < p; ++i) u[i] = pls::dot(S.data() + i * q, z.data(), static_cast<int64_t>(q));
    }
    // S S^T w is of S's size squared, its squares of the fourth power: where the norm is far
    // from 1, so that those may have left the doubles (at either end) while S S^T w has not,
    // the same sum is taken again in the unit of S S^T w.
    double u_norm = norm(u.data(), p);
    if (!(u_norm >= 0x1p-500 && u_norm <= 0x1p500)) u_norm = numerics::ordered_norm_in_unit(u.data(), p);
    if (u_norm <= u_vanished) return false;
    double d = 0.0;
    for (uint64_t i = 0; i < p; ++i) {
      u[i] /= u_norm;
      const double diff = u[i] - w[i];
      d += diff * diff;
    }
    w.swap(u);
    if (d < kPowerTolerance) return true;
  }
  return true;
}

double row_norm(const std::vector<double>& S, uint64_t i, uint64_t q) {
  return q == 1 ? std::fabs(S[i]) : norm(S.data() + i * q, q);
}

}  // namespace

namespace {

// Whether no row of S is certainly non-zero beyond what the part without rows covers.
bool rows_within_rounding(const std::vector<double>& S, uint64_t p, uint64_t q, const CrossRounding& r) {
  double excess = 0.0;
  for (uint64_t i = 0; i < p; ++i) {
    const double d = row_norm(S, i, q) - r.row[i];
    if (d > 0.0) excess += d * d;
  }
  return !(std::sqrt(excess) > r.whole);
}

}  // namespace

bool cross_within_rounding(const std::vector<double>& S, uint64_t p, uint64_t q, const CrossRounding& r) {
  const double all = norm(S.data(), p * q);
  return !(all > r.total + r.whole) && rows_within_rounding(S, p, q, r);
}

CrossDirection dominant_cross_direction(const std::vector<double>& S, uint64_t p, uint64_t q, std::vector<double>& w,
                                        DirectionScratch& scratch, const CrossRounding& rounding, double u_floor,
                                        Context* ctx, int64_t component) {
  const int64_t start = largest_column(S, p, q, scratch.sums);
  if (start < 0) return CrossDirection::kNone;
  double ss = 0.0;
  for (const double x : scratch.sums) ss += x;
  // S as a whole beyond its total rounding is no rounding; else row by row.
  if (!(std::sqrt(ss) > rounding.total + rounding.whole) && rows_within_rounding(S, p, q, rounding)) {
    return CrossDirection::kNone;
  }
  for (uint64_t i = 0; i < p; ++i) w[i] = S[i * q + static_cast<uint64_t>(start)];
  const double w_norm = norm(w.data(), p);
  for (double& x : w) x /= w_norm;
  scratch.z.resize(q);
  scratch.u.resize(p);
  // S S^T w sums p and then q products of S's entries: of S's own size squared.
  const double u_level = std::max(rounding_level_capped(ss, static_cast<int64_t>(p + q) + 2), u_floor);
  if (!power_iterate(S, p, q, w, scratch.z, scratch.u, u_level) || q == 1) return CrossDirection::kFound;
  // A small step is not the fixed point (near a tie the power step shrinks by (s2/s1)^2 a
  // pass): w is kept where its residual shows the dominant pair of S, else the pair of S's
  // small Gram matrix replaces it, unless the two leading singular values are tied within what
  // S carries (its rows' bounds, at most `total` together, and the part without rows).
  double by_rows = 0.0;
  for (const double r : rounding.row) by_rows += r * r;
  const double carried = std::min(std::sqrt(by_rows), rounding.total) + rounding.whole;
  // w is S z / |S z| of the last step's z.
  const int64_t rows = static_cast<int64_t>(p), cols = static_cast<int64_t>(q);
  if (scratch.settle.size() < static_cast<size_t>(settle_scratch_size(rows, cols))) {
    scratch.settle.resize(static_cast<size_t>(settle_scratch_size(rows, cols)));
  }
  const PairVerdict verdict =
      settle_dominant_pair(pls::Basis{S.data(), cols, 1, cols}, rows, carried, scratch.z.data(), w.data(),
                           scratch.settle.data(), tie_choice_of(ctx), nullptr, tie_move_of(ctx));
  // S no more than what it carries is no direction; a tie within it none either.
  if (verdict == PairVerdict::kVanished) return CrossDirection::kNone;
  if (verdict == PairVerdict::kChosen) note_tie(ctx, component);
  return verdict == PairVerdict::kTie ? CrossDirection::kTie : CrossDirection::kFound;
}

namespace {

// The core SIMPLS loop on the frame's X and Y (S given where `s_given`, computed from operands
// of size s_size; X^T Y itself where `s_is_cross`), its factors into f: rows of R, P and Q, and
// c, zero past the components the loop completed (on a refusal R and P only where the caller
// reads them: SimplsWorkspace::factors_when_refused).
qmx_status_t run_loop(Context& ctx, const std::vector<double>& X, const std::vector<double>& Y,
                      const std::vector<double>* S_given, bool s_is_cross, uint64_t n, uint64_t p, uint64_t q,
                      uint64_t A, SimplsFactors& f, const KernelSizes* sizes, double s_size, SimplsWorkspace& work,
                      bool again = false) {
  // What the last run left is gone on from only in a call again, where its state allows (below).
  const bool resumable = again && work.resumable;
  const uint64_t resumable_from = work.completed;
  work.resumable = false;
  f.p = p;
  f.q = q;
  f.A = A;
  // The loop's arrays are sized by the count asked for, whatever it completes. R and P, the
  // largest, are made once the loop has run, where they are read.
  const auto zero_weights_and_loadings = [&] {
    room_with_huge_pages(f.R, A * p);
    room_with_huge_pages(f.P, A * p);
    f.R.assign(A * p, 0.0);
    f.P.assign(A * p, 0.0);
  };
  f.Q.assign(A * q, 0.0);
  f.c.assign(A, 0.0);
  work.weighted = 0;
  if (A == 0 || q == 0 || n == 0) {
    zero_weights_and_loadings();
    return QMX_STATUS_OK;
  }
  // Without the caller's sizes, those of X and Y as given: X's from its column norms. Each
  // level counts the sums that formed the data (n + p + q and the fit's own), 4 more per
  // component.
  KernelSizes size = sizes != nullptr ? *sizes : kernel_sizes({}, Y);
  std::vector<double>& s = work.sizes;
  double s_norm = kernel_column_sizes(X, n, p, size, s);
  if (sizes == nullptr) size.x = s_norm;

  // The loop's products reach the fourth power of the data (a score's squares, S S^T w): data
  // far from unit scale go to it in their own power-of-two units, which moves nothing else,
  // and the factors come back in the data's.
  // X's unit takes a pass over X, which an ensemble would make for every member: it is read
  // only where it may decide. X's largest entry is at least the first row's largest and at
  // most the norm of its column sizes (each column's size is at least its norm: the kernel's
  // own norms, scaled up, or the caller's sizes of X's columns); within 2^+-90 that leaves
  // its unit well inside the unscaled range, so that only Y's can call for the rescaling.
  const numerics::DataUnit uy = numerics::data_unit(Y.data(), Y.size());
  bool x_unscaled = false;
  if (std::abs(uy.exponent) <= kUnscaledExponent) {
    const double lower = numerics::max_abs_of(X.data(), p);
    x_unscaled = s_norm <= 0x1p90 && lower >= 0x1p-90;
  }
  const numerics::DataUnit ux = x_unscaled ? numerics::DataUnit{} : numerics::data_unit(X.data(), X.size());
  const bool rescale = std::abs(ux.exponent) > kUnscaledExponent || std::abs(uy.exponent) > kUnscaledExponent;
  const double* Xw = X.data();
  const double* Yw = Y.data();
  const double* S0 = S_given != nullptr ? S_given->data() : nullptr;
  if (rescale) {
    const numerics::PowerOfTwo dx(-ux.exponent), dy(-uy.exponent), dxy(-ux.exponent - uy.exponent);
    work.X.resize(n * p);
    work.Y.resize(n * q);
    for (size_t e = 0; e < n * p; ++e) work.X[e] = dx(X[e]);
    for (size_t e = 0; e < n * q; ++e) work.Y[e] = dy(Y[e]);
    for (double& v : s) v = dx(v);
    s_norm = dx(s_norm);
    size.x = dx(size.x);
    size.y = dy(size.y);
    Xw = work.X.data();
    Yw = work.Y.data();
    if (S0 != nullptr) {
      work.S0.resize(p * q);
      for (size_t e = 0; e < p * q; ++e) work.S0[e] = dxy((*S_given)[e]);
      S0 = work.S0.data();
      s_size = dxy(s_size);
    }
  }

  const int64_t ni = static_cast<int64_t>(n), pi = static_cast<int64_t>(p), qi = static_cast<int64_t>(q),
                K = static_cast<int64_t>(A);
  room_with_huge_pages(work.W, A * p);
  room_with_huge_pages(work.P, A * p);
  work.W.resize(A * p);
  work.P.resize(A * p);
  work.Q.resize(A * q);
  work.T.resize(A * n);
  SimplsLoop loop;
  loop.X = Xw;
  loop.Y = Yw;
  loop.n = ni;
  loop.p = pi;
  loop.q = qi;
  loop.K = K;
  loop.x_norm = s_norm;
  loop.y_norm = size.y;
  loop.x_column_sizes = &s;
  loop.extra_roundings = size.roundings;
  loop.columns_are_directions = size.columns_are_directions;
  loop.deflate_twice = size.deflate_twice;
  loop.y_unit = rescale ? numerics::DataUnit{} : uy;
  if (S0 != nullptr) {
    loop.initial_S = S0;
    loop.initial_is_cross = s_is_cross;
    loop.s_size = s_size > 0.0 ? s_size : s_norm * size.y;
  }
  loop.stop_when_spent = true;
  loop.max_iter = kPowerIterations;
  loop.tol = kPowerTolerance;
  loop.weights = work.W.data();
  loop.x_loadings = work.P.data();
  loop.y_loadings = work.Q.data();
  loop.T = work.T.data();
  loop.scratch = &work.loop;
  // A fixed start and one target: S's level only judges. The squared norms it judged are kept,
  // and a run again goes on where the last stopped if every component before that passes the
  // new level as it passed the old (the same test: p > 0 and the square above the level's).
  const bool level_only_judges = S0 != nullptr && !s_is_cross && q == 1;
  if (level_only_judges) {
    work.s_squares.resize(A);
    loop.s_squares = work.s_squares.data();
    if (resumable && resumable_from <= A) {
      bool passes = pi > 0;
      for (uint64_t b = 0; b < resumable_from && passes; ++b) {
        const auto a = static_cast<int64_t>(b);
        passes = work.s_squares[b] > Vanishing::at_level(loop.level(loop.s_size, a)).squared;
      }
      if (passes) loop.resume_from = static_cast<int64_t>(resumable_from);
    }
  }
  const SimplsVariant variant{2, kScoreVanished, kBasisVanished, {}};
  // A component refused with 7 leaves those before it as a call for their count gives them
  // (nothing in the loop looks at the count ahead): they are kept for a caller whose data may
  // be spent (an ensemble's member).
  const qmx_status_t st = simpls_loop(&ctx, loop, variant);
  work.completed = static_cast<uint64_t>(loop.completed);
  if (st != QMX_STATUS_OK && st != QMX_STATUS_NUMERICAL_FAILURE) {
    zero_weights_and_loadings();
    return st;
  }
  // The loop's state (S in the scratch, the outputs of the completed components) is that of the
  // component where it stopped.
  work.resumable = level_only_judges;
  const bool with_factors = st == QMX_STATUS_OK || work.factors_when_refused;
  const numerics::PowerOfTwo r_back(-ux.exponent);
  if (with_factors) {
    zero_weights_and_loadings();
  } else {
    // Without R: the leading components whose weights, in the data's unit, are not all zero.
    f.R.clear();
    f.P.clear();
    const auto nonzero = [&](int64_t a) {
      for (int64_t j = 0; j < pi; ++j) {
        if ((rescale ? r_back(work.W[j * K + a]) : work.W[j * K + a]) != 0.0) return true;
      }
      return false;
    };
    while (work.weighted < work.completed && nonzero(static_cast<int64_t>(work.weighted))) ++work.weighted;
  }

  const int64_t base = ni + pi + qi + size.roundings;
  for (int64_t a = 0; a < loop.completed; ++a) {
    double* q_a = f.Q.data() + a * qi;
    if (with_factors) {
      double* r_a = f.R.data() + a * pi;
      double* p_a = f.P.data() + a * pi;
      for (int64_t j = 0; j < pi; ++j) {
        r_a[j] = work.W[j * K + a];
        p_a[j] = work.P[j * K + a];
      }
    }
    for (int64_t m = 0; m < qi; ++m) q_a[m] = work.Q[m * K + a];
    // c_a: the least-squares factor of the unit score in Y's projection on q_a (1 up to rounding).
    const double qq = pls::dot(q_a, q_a, qi);
    if (std::sqrt(qq) > rounding_level_capped(size.y, base + 4 * a)) {
      double c = 0.0;
      if (qi >= 4) {
        // Many targets: every row's Y . q_a first, the rows side by side in lanes (the same
        // sums), then c over the rows in order.
        work.row_products.resize(n);
        double* const yq = work.row_products.data();
        pls::x_times(Yw, ni, qi, q_a, yq);
        for (int64_t r = 0; r < ni; ++r) c += (yq[r] / qq) * work.T[r * K + a];
      } else if (qi == 1) {
        // One target: the dot product of one term, 0 + y q.
        const double q0 = q_a[0];
        for (int64_t r = 0; r < ni; ++r) c += ((0.0 + Yw[r] * q0) / qq) * work.T[r * K + a];
      } else {
        for (int64_t r = 0; r < ni; ++r) c += (pls::dot(Yw + r * qi, q_a, qi) / qq) * work.T[r * K + a];
      }
      f.c[static_cast<size_t>(a)] = c;
    }
  }
  if (rescale) {
    // X r = t of a unit t: r in the inverse of X's unit; P = X^T t in X's, Q = Y^T t in Y's.
    const numerics::PowerOfTwo p_back(ux.exponent), q_back(uy.exponent);
    for (double& v : f.R) v = r_back(v);
    for (double& v : f.P) v = p_back(v);
    for (double& v : f.Q) v = q_back(v);
  }
  return st;
}

void coefficients_with(const SimplsFactors& f, uint64_t a, std::vector<double>& B, std::vector<double>& D,
                       std::vector<double>& G, std::vector<double>& M);

// run_loop past a tied dominant pair (fit_past_ties): where the two choices within it agree on
// the coefficients of the components they completed, the first choice's factors are the fit's.
qmx_status_t run_components(Context& ctx, const std::vector<double>& X, const std::vector<double>& Y,
                            const std::vector<double>* S_given, bool s_is_cross, uint64_t n, uint64_t p, uint64_t q,
                            uint64_t A, SimplsFactors& f, const KernelSizes* sizes, double s_size,
                            SimplsWorkspace& work, bool again = false) {
  // The two choices' storage, made only where a tie calls for them (an ensemble runs this
  // for every member).
  std::optional<std::array<SimplsWorkspace, 2>> choices;
  bool first_served = false;
  const qmx_status_t st = fit_past_ties(
      &ctx, static_cast<int64_t>(A), first_served,
      [&](TieRun run) {
        if (run == TieRun::kPlain) {
          return run_loop(ctx, X, Y, S_given, s_is_cross, n, p, q, A, f, sizes, s_size, work, again);
        }
        if (!choices) choices.emplace();
        SimplsWorkspace& w = (*choices)[run == TieRun::kFirst ? 0 : 1];
        return run_loop(ctx, X, Y, S_given, s_is_cross, n, p, q, A, w.f, sizes, s_size, w);
      },
      [&](qmx_status_t) {
        std::array<SimplsWorkspace, 2>& choice = *choices;
        if (choice[0].completed != choice[1].completed) return false;
        std::vector<double> B[2];
        for (int c = 0; c < 2; ++c) {
          SimplsWorkspace& w = choice[c];
          coefficients_with(w.f, w.completed, B[c], w.D, w.G, w.M);
        }
        const int64_t products = static_cast<int64_t>(n + p + q + 8) * static_cast<int64_t>(A + 1);
        return same_coefficients(B[0].data(), B[1].data(), B[0].size(), products, ctx.tie_move);
      });
  if (first_served) {
    f = std::move((*choices)[0].f);
    work.completed = (*choices)[0].completed;
    work.resumable = false;
    // The choice's R is whole: the leading rows not all zero.
    const auto row_nonzero = [&](uint64_t a) {
      return std::any_of(f.R.begin() + static_cast<ptrdiff_t>(a * p), f.R.begin() + static_cast<ptrdiff_t>((a + 1) * p),
                         [](double v) { return v != 0.0; });
    };
    work.weighted = 0;
    while (work.weighted < A && f.R.size() >= A * p && row_nonzero(work.weighted)) ++work.weighted;
  }
  return st;
}

}  // namespace

void kernel_column_norms_from_squares(const std::vector<double>& X, uint64_t n, uint64_t p,
                                      std::vector<double>& norms) {
  const int64_t rows = static_cast<int64_t>(n), cols = static_cast<int64_t>(p);
  for (int64_t j = 0; j < cols; ++j) norms[j] = numerics::column_norm_from_squares(X.data(), rows, cols, j, norms[j]);
}

void kernel_column_norms(const std::vector<double>& X, uint64_t n, uint64_t p, std::vector<double>& norms) {
  norms.assign(p, 0.0);
  pls::add_row_squares_of(norms.data(), X.data(), static_cast<int64_t>(n), static_cast<int64_t>(p));
  kernel_column_norms_from_squares(X, n, p, norms);
}

double kernel_column_sizes(const std::vector<double>& X, uint64_t n, uint64_t p, const KernelSizes& size,
                           std::vector<double>& s) {
  if (size.columns != nullptr) {
    s.assign(size.columns, size.columns + p);
    return numerics::norm_in_unit(s.data(), p);
  }
  if (size.norms != nullptr) {
    s.assign(size.norms, size.norms + p);
  } else {
    kernel_column_norms(X, n, p, s);
  }
  const double total = numerics::norm_in_unit(s.data(), p);
  if (total > 0.0 && size.x > total) {
    const double up = size.x / total;
    for (double& x : s) x *= up;
    return numerics::norm_in_unit(s.data(), p);
  }
  return total;
}

qmx_status_t simpls_components(Context& ctx, const std::vector<double>& X, const std::vector<double>& Y, uint64_t n,
                               uint64_t p, uint64_t q, uint64_t A, SimplsFactors& f, const KernelSizes* sizes) {
  SimplsWorkspace work;
  return run_components(ctx, X, Y, nullptr, false, n, p, q, A, f, sizes, 0.0, work);
}

qmx_status_t simpls_components_from(Context& ctx, const std::vector<double>& X, const std::vector<double>& Y,
                                    std::vector<double> S, uint64_t n, uint64_t p, uint64_t q, uint64_t A,
                                    SimplsFactors& f, const KernelSizes* sizes, double s_size) {
  SimplsWorkspace work;
  return run_components(ctx, X, Y, &S, false, n, p, q, A, f, sizes, s_size, work);
}

qmx_status_t simpls_components_from(Context& ctx, const std::vector<double>& X, const std::vector<double>& Y,
                                    std::vector<double> S, uint64_t n, uint64_t p, uint64_t q, uint64_t A,
                                    SimplsFactors& f, const KernelSizes* sizes, double s_size, SimplsWorkspace& work,
                                    bool again) {
  return run_components(ctx, X, Y, &S, false, n, p, q, A, f, sizes, s_size, work, again);
}

namespace {

// simpls_coefficients with its scratch D, G and M passed in.
void coefficients_with(const SimplsFactors& f, uint64_t a, std::vector<double>& B, std::vector<double>& D,
                       std::vector<double>& G, std::vector<double>& M) {
  const uint64_t p = f.p, q = f.q;
  B.assign(p * q, 0.0);
  if (a == 0) return;
  // D = P^T R over the first a components; G its inverse, columns of components never
  // completed skipped (they stay identity and meet zero weights).
  D.resize(a * a);
  for (uint64_t k = 0; k < a; ++k) {
    for (uint64_t l = 0; l < a; ++l) {
      D[k * a + l] = pls::dot(f.P.data() + k * p, f.R.data() + l * p, static_cast<int64_t>(p));
    }
  }
  gauss_jordan_inverse(D, static_cast<int64_t>(a), kVanishedPivot, G, SmallPivot::kSkip);
  // M = R G (p x a), then B[i][j] = sum over m of M[i][m] c[m] Q[j][m].
  M.resize(a);
  for (uint64_t i = 0; i < p; ++i) {
    for (uint64_t m = 0; m < a; ++m) {
      double s = 0.0;
      for (uint64_t l = 0; l < a; ++l) s += f.R[l * p + i] * G[l * a + m];
      M[m] = s;
    }
    double* Bi = B.data() + i * q;
    for (uint64_t j = 0; j < q; ++j) {
      double s = 0.0;
      for (uint64_t m = 0; m < a; ++m) s += M[m] * f.c[m] * f.Q[m * q + j];
      Bi[j] = s;
    }
  }
}

}  // namespace

void simpls_coefficients(const SimplsFactors& f, uint64_t a, std::vector<double>& B) {
  std::vector<double> D, G, M;
  coefficients_with(f, a, B, D, G, M);
}

qmx_status_t simple_simpls(Context& ctx, const std::vector<double>& X, const std::vector<double>& Y, uint64_t n,
                           uint64_t p, uint64_t q, uint64_t A, std::vector<double>& coefficients,
                           std::vector<double>* weights, const KernelSizes* sizes) {
  SimplsFactors f;
  if (const qmx_status_t s = simpls_components(ctx, X, Y, n, p, q, A, f, sizes); s != QMX_STATUS_OK) return s;
  simpls_coefficients(f, A, coefficients);
  if (weights != nullptr) {
    weights->assign(p * A, 0.0);
    for (uint64_t a = 0; a < A; ++a) {
      for (uint64_t i = 0; i < p; ++i) (*weights)[i * A + a] = f.R[a * p + i];
    }
  }
  return QMX_STATUS_OK;
}

qmx_status_t simple_simpls(Context& ctx, const std::vector<double>& X, const std::vector<double>& Y, uint64_t n,
                           uint64_t p, uint64_t q, uint64_t A, std::vector<double>& coefficients,
                           const KernelSizes* sizes, SimplsWorkspace& work, bool cross_formed) {
  // X^T Y the caller formed on a pass of its own is the loop's start as it would form it.
  if (const qmx_status_t s = run_components(ctx, X, Y, cross_formed ? &work.S : nullptr, true, n, p, q, A, work.f,
                                            sizes, 0.0, work);
      s != QMX_STATUS_OK) {
    return s;
  }
  coefficients_with(work.f, A, coefficients, work.D, work.G, work.M);
  return QMX_STATUS_OK;
}

void completed_coefficients(SimplsWorkspace& work, std::vector<double>& coefficients) {
  coefficients_with(work.f, work.completed, coefficients, work.D, work.G, work.M);
}

}  // namespace qmx::core
