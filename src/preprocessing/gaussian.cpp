#include "preprocessing/gaussian.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/alloc.hpp"
#include "numerics/fractional_kernel.hpp"
#include "numerics/padding.hpp"
#include "numerics/rounding_bounds.hpp"
#include "preprocessing/savitzky_golay.hpp"
#include "preprocessing/typed_entries.hpp"

namespace {

using qmx::core::xmalloc_array;
using qmx::numerics::DoubleDouble;
using qmx::numerics::fast_two_sum;
using qmx::numerics::finite;
using qmx::numerics::kBoundSlack;
using qmx::numerics::kSmallestSubnormal;
using qmx::numerics::kUnitRoundoff;
using qmx::numerics::magnitude;
using qmx::numerics::Rounding;
using qmx::numerics::two_prod;
using qmx::numerics::two_sum;
using qmx::numerics::Wide;
using qmx::numerics::wide;
using qmx::numerics::wide_add;
using qmx::numerics::wide_mul;
using qmx::numerics::wide_up;
using qmx::pp::GaussianMode;

constexpr int64_t kInt32Max = 2147483647;

// The weights are q(j) g_j for j = -r .. r, and the evaluation of q at j multiplies up the
// powers j^0 .. j^order. Once a power of the radius overflows, the outermost weights are
// infinite or NaN whatever q holds, so such an order is refused before anything is made.
bool outer_power_overflows(int32_t radius, int32_t order) noexcept {
  if (order == 0 || radius < 2) return false;
  const double x = static_cast<double>(radius);
  double power = 1.0;
  for (int32_t a = 1; a <= order; ++a) {  // stops by a = 1024: radius >= 2
    power *= x;
    if (std::isinf(power)) return true;
  }
  return false;
}

// Derivative taps are served only when every one of them is provably within this of the
// largest exact tap: the accuracy the Savitzky-Golay weights promise. Taps are compared with
// the smallest normal double instead when every tap lies below it, since a subnormal keeps
// fewer than 53 bits of any value.
constexpr double kTapTolerance = 1e-10;

constexpr double kU = kUnitRoundoff;
constexpr double kTiny = kSmallestSubnormal;
constexpr double kMinNormal = 0x1p-1022;
constexpr double kInf = std::numeric_limits<double>::infinity();

// Relative error bound of sigma^2 as computed: one rounding, or within 2^-1074 once it
// is subnormal (infinite when it is 0).
double sigma2_relative_error(double sigma2) noexcept {
  return sigma2 >= kMinNormal ? kU : kU + kTiny / sigma2;
}

// Bound on |exp(arg) as computed - exp(exact argument)|, where arg, the computed argument
// (<= 0), is within arg_rel |arg| + arg_abs of the exact one and e_hat = exp(arg) rounds
// within one ulp (2u relative, or 2^-1074 below the normal range), and exp(d) - 1 <= 1.001 d.
double exp_error(double arg, double arg_rel, double arg_abs, double e_hat) noexcept {
  if (!(arg_rel <= 1e-3)) return kInf;
  // Both the computed and the exact value lie below half the smallest subnormal.
  if (arg < -800.0) return kTiny;
  const double d = arg_rel * -arg + arg_abs;
  if (!(d <= 1e-3)) return kInf;
  return 1.01 * (2.0 * kU + 1.001 * d) * (e_hat + kTiny) + 2.0 * kTiny;
}

// Bound on |shift - (-1 / sigma^2)| for shift = 1 / -sigma2, sigma2 = sigma sigma as
// computed. Within the normal range the error is measured, not bounded: sigma^2 = sigma2 + p
// exactly (p from a fused multiply-add), and shift sigma^2 = -(1 - t) gives |shift + 1 /
// sigma^2| = |shift| |t| / (1 - |t|); many sigmas (powers of two among them) make it 0.
// Outside it: two roundings of relative u, a sigma2 within 2^-1074, and beyond sigma^2 =
// 2^1020 a quotient below the normal range (or 0 once sigma^2 overflows).
double shift_error(double sigma, double sigma2) noexcept {
  const double shift = 1.0 / -sigma2;
  const double a = std::fabs(shift);
  if (sigma2 >= kMinNormal && sigma2 < 0x1p1020 && a >= kMinNormal && std::fabs(sigma) >= 0x1p-480) {
    const double p = std::fma(sigma, sigma, -sigma2);  // exact: sigma >= 2^-480 keeps p normal
    // t = shift (sigma2 + p) + 1; the fused product-sum rounds once, at a value near u.
    const double t = std::fabs(std::fma(shift, sigma2, 1.0)) * kBoundSlack + a * std::fabs(p) * kBoundSlack + kTiny;
    if (t <= 1e-3) return 1.01 * a * t;
  }
  const double rel = kU + sigma2_relative_error(sigma2);
  if (!(rel <= 1e-3)) return kInf;
  return 1.01 * rel * a + (sigma2 >= 0x1p1020 ? 0x1p-1020 : 0.0);
}

// -1 / sigma^2 in double-double for sigma in [2^-480, 2^480], within 2^-102 |shift| (else
// false). sigma^2 = s.hi + s.lo exactly; q1 = (1 + d) / s.hi with |d| <= u, and the residual
// r = 1 - q1 sigma^2 = -d - q1 s.lo (|r| <= 2u + u^2) is formed within 4.1 u^2 (1 - p.hi is
// exact, three roundings of values below 2.1u). Then q1 + r / s.hi is within (2u^2 for the
// quotient, 4.1u^2 for r, 2.1u^2 for s.hi against sigma^2) / sigma^2 of 1 / sigma^2, and the
// final sum is exact. Underflow in this range costs below 2^-1075, far within the margin.
bool double_double_shift(double sigma, DoubleDouble* shift, double* err) noexcept {
  if (!(sigma >= 0x1p-480 && sigma <= 0x1p480)) return false;
  const DoubleDouble s = two_prod(sigma, sigma);
  const double q1 = 1.0 / s.hi;
  const DoubleDouble p = two_prod(q1, s.hi);
  const double r = ((1.0 - p.hi) - p.lo) - q1 * s.lo;
  const DoubleDouble recip = fast_two_sum(q1, r / s.hi);
  *shift = {-recip.hi, -recip.lo};
  *err = 0x1p-102 * std::fabs(recip.hi) * kBoundSlack;
  return true;
}

// Coefficients of the derivative polynomial q (q_0 = 1, q_{k+1} = q_k' - x q_k / sigma^2),
// each with a bound on its distance from the exact coefficient for the exact sigma, in
// doubles (the taps) or double-doubles (their check). Only the band [lo, hi] of non-zero
// coefficients is carried: a zero coefficient adds nothing to any later non-zero value, so
// skipping zeros keeps every result bit for bit. The bounds have a band of their own,
// [elo, ehi]: a coefficient that underflowed to zero still has one.
template <class Real>
struct DerivativePolynomial {
  Real* q = nullptr;  // capacity slots; zero outside the band
  Real* next = nullptr;  // scratch
  double* err_m = nullptr;  // the bounds as Wide (err_m[i], err_e[i]); zero outside their band;
  double* err_e = nullptr;  // after the build, err_m holds them as doubles rounded up
  void* block = nullptr;
  int64_t capacity = 0;
  int64_t lo = 0;
  int64_t hi = 0;  // hi < lo: every coefficient is zero
  int64_t elo = 0;
  int64_t ehi = -1;  // ehi < elo: every coefficient is exact

  ~DerivativePolynomial() { std::free(block); }

  Wide error(int64_t i) const noexcept { return {err_m[i], err_e[i]}; }
  int64_t top() const noexcept { return hi > ehi ? hi : ehi; }

  // Room for indices 0 .. need - 1 in every array (zero-filled); false when out of memory.
  bool reserve(int64_t need) noexcept {
    if (need <= capacity) return true;
    int64_t grown = capacity < 32 ? 32 : capacity;
    while (grown < need) grown *= 2;
    void* grown_block = qmx::core::xmalloc(static_cast<size_t>(grown) * (2 * sizeof(Real) + 2 * sizeof(double)));
    if (grown_block == nullptr) return false;
    Real* reals = static_cast<Real*>(grown_block);
    double* doubles = reinterpret_cast<double*>(reals + 2 * grown);
    for (int64_t i = 0; i < grown; ++i) {
      const bool kept = i < capacity;
      reals[i] = kept ? q[i] : Real{};
      reals[grown + i] = Real{};
      doubles[i] = kept ? err_m[i] : 0.0;
      doubles[grown + i] = kept ? err_e[i] : 0.0;
    }
    std::free(block);
    block = grown_block;
    q = reals;
    next = reals + grown;
    err_m = doubles;
    err_e = doubles + grown;
    capacity = grown;
    return true;
  }
};

// Runs the recursion `order` times with the coefficient shift of x q(x), within shift_err of
// -2^s / sigma^2, for the coefficients scaled by 2^(s i) (the derivative's factor i + 1 then
// by 2^-s; power-of-two scalings are exact, s = 0 for the taps). 1 as soon as a coefficient is not finite (it then stays non-finite in every
// later round, and so in every weight); 9 when out of memory. Once every coefficient is zero
// they stay zero, and only their bounds are carried on.
//
// The bounds: with a = shift q_k[i-1] and b = (i + 1) 2^-s q_k[i+1] as computed, a rounds within
// e |a| (e the relative error of an operation; with underflow, within its absolute share),
// b within e |b|, and their sum within e |a + b|. The distance of q_{k+1}[i] from the exact
// coefficient is then at most |shift| E[i-1] + shift_err (|q_k[i-1]| + E[i-1]) + (i + 1)
// 2^-s E[i+1] plus those roundings, e (|a| + |b| + |a + b|), with twice the underflow share.
// The share counts wherever an operand is non-zero, even when a, b and their sum are all 0:
// a product below half the smallest subnormal rounds to 0, and its lost value, multiplied up
// by the later derivative steps, can exceed the whole tolerance of a one- or three-tap kernel.
template <class Real>
qmx_status_t build_derivative_polynomial(Real shift, double shift_err, double down, int32_t order,
                                         DerivativePolynomial<Real>& poly) noexcept {
  using R = Rounding<Real>;
  // A small first block (order + 2 slots at most) keeps one allocation for common orders.
  if (!poly.reserve(static_cast<int64_t>(order) + 2 < 32 ? static_cast<int64_t>(order) + 2 : 32)) {
    return QMX_STATUS_OUT_OF_MEMORY;
  }
  poly.q[0] = Real{1.0};
  poly.lo = poly.hi = 0;
  const Wide shift_abs = wide(magnitude(shift));
  const Wide shift_error = wide(shift_err);
  for (int64_t step = 0; step < order && (poly.lo <= poly.hi || poly.elo <= poly.ehi); ++step) {
    const bool live = poly.lo <= poly.hi;
    const int64_t from = live ? (poly.lo > 0 ? poly.lo - 1 : 0) : 0;
    const int64_t to = live ? poly.hi + 1 : -1;
    int64_t efrom = poly.elo > 0 ? poly.elo - 1 : 0;
    int64_t eto = poly.ehi + 1;
    if (live && from < efrom) efrom = from;
    if (to > eto) eto = to;
    if (!poly.reserve(eto + 2)) return QMX_STATUS_OUT_OF_MEMORY;
    Real* q = poly.q;
    Real* next = poly.next;
    if (live) {
      for (int64_t i = from; i <= to; ++i) {
        const Real from_product = i >= 1 ? shift * q[i - 1] : Real{};
        const Real from_derivative = static_cast<double>(i + 1) * down * q[i + 1];
        next[i] = from_product + from_derivative;
      }
    }
    // In place, upwards: `below` keeps the previous round's bound of index i - 1.
    Wide below;
    int64_t elo = eto + 1;
    int64_t ehi = efrom - 1;
    for (int64_t i = efrom; i <= eto; ++i) {
      const Real lower = i >= 1 ? q[i - 1] : Real{};
      const double a = i >= 1 ? magnitude(shift * lower) : 0.0;
      const double b = magnitude(static_cast<double>(i + 1) * down * q[i + 1]);
      const double c = live && i >= from && i <= to ? magnitude(next[i]) : 0.0;
      const Wide old = poly.error(i);
      Wide e =
          wide_add(wide_mul(shift_abs, below), wide_mul(shift_error, wide_add(wide(magnitude(lower)), below)));
      e = wide_add(e, wide_mul(wide(static_cast<double>(i + 1) * down), poly.error(i + 1)));
      if (magnitude(lower) != 0.0 || magnitude(q[i + 1]) != 0.0) {
        e = wide_add(e, wide(R::kRelative * (a + b + c) * kBoundSlack + 2.0 * R::kUnderflow));
      }
      poly.err_m[i] = e.m;
      poly.err_e[i] = e.e;
      below = old;
      if (e.m != 0.0) {
        if (elo > eto) elo = i;
        ehi = i;
      }
    }
    poly.elo = elo;
    poly.ehi = ehi;
    if (!live) continue;
    int64_t lo = to + 1;
    int64_t hi = from - 1;
    for (int64_t i = from; i <= to; ++i) {
      q[i] = next[i];
      if (!finite(q[i])) return QMX_STATUS_INVALID_ARGUMENT;
      if (magnitude(q[i]) != 0.0) {
        if (lo > to) lo = i;
        hi = i;
      }
    }
    poly.lo = lo;
    poly.hi = hi;
  }
  // The bounds as doubles for the evaluation.
  for (int64_t i = 0; i <= poly.top(); ++i) poly.err_m[i] = wide_up(poly.error(i));
  return QMX_STATUS_OK;
}

template <class Real>
struct PolynomialValue {
  Real value;
  double err;  // bound on the distance of value from q(x) with the exact coefficients
};

// q(x) summed from degree 0 upwards; the powers below the band are still multiplied up in
// order, and the zeros above it add nothing. Alongside: the bound on the sum's distance from
// q(x) (coefficient errors times the powers, power errors, roundings) and on the power's
// distance from x^a (exact below 2^53 for an integer x, as a product of integers).
template <class Real>
PolynomialValue<Real> evaluate(const DerivativePolynomial<Real>& poly, double x, bool integer_x) noexcept {
  using R = Rounding<Real>;
  const double* coefficient_err = poly.err_m;
  Real power{1.0};
  Real value{};
  double value_err = 0.0;
  double power_err = 0.0;
  for (int64_t a = 0; a <= poly.top(); ++a) {
    const Real c = poly.q[a];
    if (a >= poly.lo && a <= poly.hi) {
      const Real term = power * c;
      value = value + term;
      value_err += R::kRelative * (magnitude(term) + magnitude(value)) * kBoundSlack + R::kUnderflow;
    }
    // A power of 0 is exact: no bound of its coefficient, even one beyond the doubles, counts.
    if (magnitude(power) != 0.0) {
      value_err += magnitude(power) * coefficient_err[a] + power_err * (magnitude(c) + coefficient_err[a]);
    }
    power = power * x;
    const double p = magnitude(power);
    power_err = std::fabs(x) * power_err + (integer_x && p < 0x1p53 ? 0.0 : R::kRelative * p * kBoundSlack + R::kUnderflow);
  }
  return {value, 1.01 * value_err};
}

// What the normalised Gaussian g_j = exp(-0.5 j^2 / sigma^2) / sum needs for the bounds.
struct GaussianFactors {
  double exponent;  // -0.5 / sigma^2 as computed
  double arg_rel;  // the exponent's argument within arg_rel |arg| + arg_abs
  double arg_abs;
  double sum;
  double sum_rel;  // bound on |sum / exact sum - 1| over (1 - it)
};

// Bounds on the taps' distances from their exact values.
struct TapBounds {
  double largest = 0.0;  // the largest |tap|
  double worst = 0.0;  // the largest bound on a tap's distance from its exact value
  double floor = 0.0;  // the largest |tap| less its bound: the largest exact tap is at least this
};

// Every tap within kTapTolerance of the largest exact tap.
double tap_tolerance(const TapBounds& b) noexcept {
  return kTapTolerance * (b.floor > kMinNormal ? b.floor : kMinNormal);
}

// The bounds of the taps into *b. Without `exact` the taps are made, W[r - j] = q(j) g_j, and
// q(j) as computed is bounded by its running bound; 1 when a tap is not finite. With it the
// taps are those made (whose bounds `first` holds), and q(j) is measured against the
// double-double value (coefficients scaled by 2^(s i), so evaluated at j 2^-s), whose own
// bound is added, for every tap whose running bound passes the tolerance `first` shows; the
// first tap found beyond any tolerance the bounds could show ends the pass with worst = inf.
qmx_status_t bound_taps(qmx_pp_gaussian_state_t* st, const GaussianFactors& f,
                        const DerivativePolynomial<double>& poly, const DerivativePolynomial<DoubleDouble>* exact,
                        int s, const TapBounds& first, TapBounds* b) noexcept {
  const int64_t r = st->radius;
  double* W = st->weights;
  const double shown = tap_tolerance(first);
  const double beyond = kTapTolerance * (first.largest > kMinNormal ? first.largest : kMinNormal);
  *b = TapBounds{};
  // From the outermost taps, whose powers cancel the most.
  for (int64_t j = -r; j <= r; ++j) {
    const double x = static_cast<double>(j);
    const PolynomialValue<double> v = evaluate(poly, x, true);
    const double arg = f.exponent * static_cast<double>(j * j);
    const double e_hat = j == 0 ? 1.0 : std::exp(arg);
    const double e_err = exp_error(arg, f.arg_rel, f.arg_abs, e_hat);
    const double g = exact == nullptr ? W[r - j] : e_hat / f.sum;
    // g_j is within u g_j + e_err / sum + (e_j + e_err) sum_rel / sum of exact.
    const double g_err = 1.01 * (kU * g + e_err / f.sum + (e_hat + e_err) * f.sum_rel / f.sum) + 2.0 * kTiny;
    if (exact == nullptr) {
      W[r - j] = v.value * g;
      if (!std::isfinite(W[r - j])) return QMX_STATUS_INVALID_ARGUMENT;
    }
    const double w = std::fabs(W[r - j]);
    // |W - T| <= u |W| + |v - q(j)| g + |q(j)| |g - G|, with a few roundings of its own.
    const auto tap_err = [&](double value_err) {
      return kBoundSlack * (kU * w + value_err * g + (std::fabs(v.value) + value_err) * g_err) + 2.0 * kTiny;
    };
    double w_err = tap_err(v.err);
    if (exact != nullptr && !(w_err <= shown)) {
      const PolynomialValue<DoubleDouble> e = evaluate(*exact, std::ldexp(x, -s), s == 0);
      const DoubleDouble d = two_sum(v.value, -e.value.hi);  // v - e = d.hi + (d.lo - e.lo)
      // Both bounds hold; the smaller keeps every tap's share of the floor at least `first`'s.
      w_err = std::fmin(w_err, tap_err((std::fabs(d.hi) + std::fabs(d.lo - e.value.lo)) * kBoundSlack + e.err));
      if (!(w_err <= beyond)) {
        b->worst = kInf;
        return QMX_STATUS_OK;
      }
    }
    if (w > b->largest) b->largest = w;
    if (std::isnan(w_err)) {
      b->worst = kInf;
    } else {
      if (w_err > b->worst) b->worst = w_err;
      const double floor = (w - w_err) * (1.0 - 0x1p-40);  // rounded down
      if (floor > b->floor) b->floor = floor;
    }
  }
  return QMX_STATUS_OK;
}

bool taps_shown_accurate(const TapBounds& b) noexcept { return b.worst <= tap_tolerance(b); }

// Gaussian weights g_j = exp(-0.5 j^2 / sigma^2) / sum, times q(j) for the order-th
// derivative, written reversed. 1 when a weight is not finite or the derivative weights
// cannot be shown accurate (kTapTolerance), 9 when out of memory.
//
// Order 0 needs no test: its weights are positive and each is within about (2 radius +
// 2300) u of its exact value relative to itself (the sum's roundings; the exponent's, at
// most 3u of an argument above -745), below 1.5e-11 at the largest radius.
//
// The running bound of the double taps adds up every rounding at its worst and so gives up
// orders before the taps do (from about order 29 at truncate 4 where they stay accurate into
// the 40s). Where it gives up, the polynomial and its values are made again in double-double
// with the same running bound, some 2^50 times smaller, and the double taps are measured
// against them: a proven bound on their error, at a few times the cost of making them. There
// the coefficient of x^i is scaled by 2^(s i), 2^s <= sigma^2 < 2^(s+1): at high orders on few taps
// the high coefficients, near sigma^(-2 order), would underflow and their errors be
// multiplied up by the later derivatives, where scaled they stay near the low ones.
qmx_status_t compute_gaussian_weights(qmx_pp_gaussian_state_t* st) noexcept {
  const int64_t r = st->radius;
  double* W = st->weights;
  const double sigma2 = st->sigma * st->sigma;
  const double exponent = -0.5 / sigma2;
  const bool derivative = st->order > 0;
  // The computed exponent argument is within arg_rel |arg| + arg_abs of the exact one: three
  // roundings, and beyond sigma^2 = 2^1020 an exponent below the normal range (or 0).
  const double arg_rel = 1.01 * (2.0 * kU + sigma2_relative_error(sigma2));
  const double arg_abs = sigma2 >= 0x1p1020 ? 0x1p-990 : 0.0;
  double sum = 0.0;
  double sum_err = 0.0;  // bound on the distance of sum from the exact sum
  for (int64_t j = -r; j <= r; ++j) {
    const double arg = exponent * static_cast<double>(j * j);
    // The centre weight is exp(0) = 1 also when the exponent is infinite (sigma^2 below
    // 2.8e-309), where exponent * 0 is NaN.
    const double g = j == 0 ? 1.0 : std::exp(arg);
    W[r - j] = g;
    sum += g;
    if (derivative) sum_err += exp_error(arg, arg_rel, arg_abs, g) + kU * sum * kBoundSlack;
  }
  for (int64_t k = 0; k <= 2 * r; ++k) W[k] = W[k] / sum;
  if (!derivative) return QMX_STATUS_OK;

  DerivativePolynomial<double> poly;
  if (const qmx_status_t s =
          build_derivative_polynomial(1.0 / -sigma2, shift_error(st->sigma, sigma2), 1.0, st->order, poly);
      s != QMX_STATUS_OK) {
    return s;
  }
  sum_err *= 1.01;
  const GaussianFactors f{exponent, arg_rel, arg_abs, sum, sum_err < 0.5 * sum ? sum_err / (sum - sum_err) : kInf};
  TapBounds first;
  if (const qmx_status_t s = bound_taps(st, f, poly, nullptr, 0, TapBounds{}, &first); s != QMX_STATUS_OK) return s;
  if (taps_shown_accurate(first)) return QMX_STATUS_OK;

  DoubleDouble shift;
  double shift_err = 0.0;
  if (!double_double_shift(st->sigma, &shift, &shift_err)) return QMX_STATUS_INVALID_ARGUMENT;
  int s = 0;
  std::frexp(sigma2, &s);
  s -= 1;  // sigma^2 in [2^s, 2^(s+1)); sigma within 2^+-480 keeps every scaling exact
  shift = {std::ldexp(shift.hi, s), std::ldexp(shift.lo, s)};
  DerivativePolynomial<DoubleDouble> exact;
  if (const qmx_status_t status =
          build_derivative_polynomial(shift, std::ldexp(shift_err, s), std::ldexp(1.0, -s), st->order, exact);
      status != QMX_STATUS_OK) {
    return status;
  }
  TapBounds checked;
  if (const qmx_status_t status = bound_taps(st, f, poly, &exact, s, first, &checked); status != QMX_STATUS_OK) {
    return status;
  }
  return taps_shown_accurate(checked) ? QMX_STATUS_OK : QMX_STATUS_INVALID_ARGUMENT;
}

// Outputs k_begin .. k_end-1, whose windows leave the row: out-of-row samples filled
// (constant) or mapped by the padding index, whose mode numbers are the Gaussian family's own.
// Each sample of the windows is fetched once and added, times its weight, to every output
// whose window holds it. Samples come in increasing index, so every output still sums its
// terms in tap order from 0.0 (the same bits as one dot product per output), and the sums of
// neighbouring outputs no longer wait on each other.
void gaussian_edges(const qmx_pp_gaussian_state_t* st, const double* x, int64_t cols, int64_t k_begin, int64_t k_end,
                    double* y) noexcept {
  const int64_t r = st->radius;
  const bool constant = st->mode == static_cast<int32_t>(GaussianMode::kConstant);
  const uint32_t pad = static_cast<uint32_t>(st->mode);
  const double* w = st->weights;
  for (int64_t k = k_begin; k < k_end; ++k) y[k] = 0.0;
  for (int64_t i = k_begin - r; i < k_end + r; ++i) {
    double v;
    if (i >= 0 && i < cols) {
      v = x[i];
    } else if (constant) {
      v = st->cval;
    } else {
      v = x[qmx_pad_resolve_index(i, cols, pad)];
    }
    // The outputs whose window i - r .. i + r holds sample i; its tap there is i - k + r.
    const int64_t first = i - r > k_begin ? i - r : k_begin;
    const int64_t last = i + r + 1 < k_end ? i + r + 1 : k_end;
    for (int64_t k = first; k < last; ++k) y[k] += w[i - k + r] * v;
  }
}

int64_t clamp_index(int64_t j, int64_t n) noexcept { return j < 0 ? 0 : (j >= n ? n - 1 : j); }

// sigma finite and above 0, truncate >= 0 (NaN fails): the radius is then a number, though
// it may pass the limit.
bool gaussian_reach_defined(double sigma, double truncate) noexcept {
  return sigma > 0.0 && std::isfinite(sigma) && truncate >= 0.0;
}

}  // namespace

namespace qmx::pp {

bool gaussian_radius(double sigma, double truncate, int32_t* radius) noexcept {
  if (!gaussian_reach_defined(sigma, truncate)) return false;
  const double reach = truncate * sigma + 0.5;
  // Also refuses an infinite reach; the cast below is then in range.
  if (!(reach < kGaussianMaxRadius + 1.0)) return false;
  *radius = static_cast<int32_t>(reach);
  return true;
}

qmx_status_t check_gaussian_work(core::Context* ctx, double sigma, int32_t order, double truncate) noexcept {
  if (order > kGaussianMaxOrder) {
    core::set_errorf(ctx, "Gaussian order %d exceeds the work limit of order <= %d", order, kGaussianMaxOrder);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  int32_t radius = 0;
  if (gaussian_reach_defined(sigma, truncate) && !gaussian_radius(sigma, truncate, &radius)) {
    core::set_errorf(ctx,
                     "Gaussian sigma %g with truncate %g exceeds the work limit of radius floor(truncate x sigma + "
                     "0.5) <= %d",
                     sigma, truncate, kGaussianMaxRadius);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  // Within the limits: the weights themselves, whose refusal (weights that overflow, or that
  // cannot be shown accurate) is the order's at this sigma and truncate.
  if (order < 1 || !gaussian_reach_defined(sigma, truncate)) return QMX_STATUS_OK;
  qmx_status_t status = QMX_STATUS_OK;
  qmx_pp_gaussian_state_free(gaussian_state_create(sigma, order, 0, 0.0, truncate, &status));
  if (status != QMX_STATUS_INVALID_ARGUMENT) return QMX_STATUS_OK;
  core::set_errorf(ctx, "Gaussian order %d with sigma %g and truncate %g is too high for accurate weights", order,
                   sigma, truncate);
  return QMX_STATUS_INVALID_ARGUMENT;
}

qmx_pp_gaussian_state_t* gaussian_state_create(double sigma, int32_t order, int32_t mode, double cval,
                                               double truncate, qmx_status_t* status) noexcept {
  *status = QMX_STATUS_INVALID_ARGUMENT;
  int32_t radius = 0;
  if (order < 0 || order > kGaussianMaxOrder || !gaussian_radius(sigma, truncate, &radius) ||
      outer_power_overflows(radius, order)) {
    return nullptr;
  }
  *status = QMX_STATUS_OUT_OF_MEMORY;
  auto* st = static_cast<qmx_pp_gaussian_state_t*>(qmx::core::xcalloc(1, sizeof(qmx_pp_gaussian_state_t)));
  if (st == nullptr) return nullptr;
  st->sigma = sigma;
  st->order = order;
  st->mode = mode;
  st->cval = cval;
  st->truncate = truncate;
  st->radius = radius;
  st->weights = xmalloc_array<double>(2 * static_cast<int64_t>(radius) + 1);
  if (st->weights != nullptr) *status = compute_gaussian_weights(st);
  if (*status != QMX_STATUS_OK) {
    qmx_pp_gaussian_state_free(st);
    return nullptr;
  }
  return st;
}

}  // namespace qmx::pp

// ---------------------------------------------------------------------------------------
// Gaussian

qmx_pp_gaussian_state_t* qmx_pp_gaussian_state_new(double sigma, int32_t order, int32_t mode, double cval,
                                                   double truncate) noexcept {
  qmx_status_t status = QMX_STATUS_OK;
  return qmx::pp::gaussian_state_create(sigma, order, mode, cval, truncate, &status);
}

void qmx_pp_gaussian_state_free(qmx_pp_gaussian_state_t* state) noexcept {
  if (state == nullptr) return;
  std::free(state->weights);
  std::free(state);
}

qmx_status_t qmx_pp_gaussian_state_apply(const qmx_pp_gaussian_state_t* state, const double* X, int64_t rows,
                                         int64_t cols, double* out) noexcept {
  if (X == nullptr || out == nullptr || state == nullptr) return QMX_STATUS_NULL_POINTER;
  if (rows < 0 || cols < 0) return QMX_STATUS_INVALID_ARGUMENT;
  if (rows == 0 || cols == 0) return QMX_STATUS_OK;
  if (static_cast<uint32_t>(state->mode) > 4) return QMX_STATUS_INVALID_ARGUMENT;

  const bool in_place = out == X;
  double* work = nullptr;
  if (in_place) {
    work = xmalloc_array<double>(cols);
    if (work == nullptr) return QMX_STATUS_OUT_OF_MEMORY;
  }
  const int64_t r = state->radius;
  const int64_t taps = 2 * r + 1;
  for (int64_t row = 0; row < rows; ++row) {
    const double* x = X + row * cols;
    double* y = in_place ? work : out + row * cols;
    if (cols - r > r) {
      qmx::pp::sliding_dot<1, 1>(x, y, r, cols - r, state->weights, taps, -r);
      gaussian_edges(state, x, cols, 0, r, y);
      gaussian_edges(state, x, cols, cols - r, cols, y);
    } else {
      gaussian_edges(state, x, cols, 0, cols, y);
    }
    if (in_place) std::memcpy(out + row * cols, y, static_cast<size_t>(cols) * sizeof(double));
  }
  std::free(work);
  return QMX_STATUS_OK;
}

// ---------------------------------------------------------------------------------------
// Static fractional-kernel bank

namespace qmx::pp {

bool fck_bank_within_work_limit(int64_t kernel_size, int64_t n_alphas, int64_t n_sigmas) noexcept {
  if (kernel_size <= 0 || n_alphas <= 0 || n_sigmas <= 0) return true;
  int64_t n_kernels = 0;
  int64_t taps = 0;
  return qmx::core::checked_mul(n_alphas, n_sigmas, &n_kernels) &&
         qmx::core::checked_mul(n_kernels, kernel_size, &taps) && taps <= kFckMaxBankTaps;
}

qmx_status_t check_fck_work(core::Context* ctx, int64_t kernel_size, int64_t n_alphas, int64_t n_sigmas) noexcept {
  if (fck_bank_within_work_limit(kernel_size, n_alphas, n_sigmas)) return QMX_STATUS_OK;
  core::set_errorf(ctx,
                   "FCK kernel_size %lld with %lld alphas and %lld sigmas exceeds the work limit of kernel_size x "
                   "alphas x sigmas <= %lld",
                   static_cast<long long>(kernel_size), static_cast<long long>(n_alphas),
                   static_cast<long long>(n_sigmas), static_cast<long long>(kFckMaxBankTaps));
  return QMX_STATUS_INVALID_ARGUMENT;
}

qmx_pp_fck_static_state_t* fck_static_state_create(int32_t kernel_size, const double* alphas, int64_t n_alphas,
                                                  const double* sigmas, int64_t n_sigmas,
                                                  qmx_status_t* status) noexcept {
  *status = QMX_STATUS_INVALID_ARGUMENT;
  if (kernel_size <= 0 || n_alphas <= 0 || n_sigmas <= 0 || alphas == nullptr || sigmas == nullptr) return nullptr;
  if (!fck_bank_within_work_limit(kernel_size, n_alphas, n_sigmas)) return nullptr;
  // Within the limit neither product can overflow, and the count fits 32 bits.
  const int64_t n_kernels = n_alphas * n_sigmas;
  const int64_t cells = n_kernels * kernel_size;
  *status = QMX_STATUS_OUT_OF_MEMORY;
  auto* st = static_cast<qmx_pp_fck_static_state_t*>(qmx::core::xcalloc(1, sizeof(qmx_pp_fck_static_state_t)));
  if (st == nullptr) return nullptr;
  st->kernel_size = kernel_size;
  st->n_kernels = static_cast<int32_t>(n_kernels);
  st->kernels = xmalloc_array<double>(cells);
  if (st->kernels == nullptr) {
    qmx_pp_fck_static_state_free(st);
    return nullptr;
  }
  for (int64_t i = 0; i < n_alphas; ++i) {
    for (int64_t j = 0; j < n_sigmas; ++j) {
      double* k = st->kernels + (i * n_sigmas + j) * kernel_size;
      // The sigma list sets the tap spacing; the kernel's own Gaussian width is fixed.
      if (qmx_fck_kernel_1d(kernel_size, k, alphas[i], sigmas[j], 3.0) != 0) {
        qmx_pp_fck_static_state_free(st);
        *status = QMX_STATUS_INVALID_ARGUMENT;
        return nullptr;
      }
      for (int32_t a = 0, b = kernel_size - 1; a < b; ++a, --b) {
        const double t = k[a];
        k[a] = k[b];
        k[b] = t;
      }
    }
  }
  *status = QMX_STATUS_OK;
  return st;
}

int64_t fck_first_nonfinite_kernel(int32_t kernel_size, const double* alphas, int64_t n_alphas, const double* sigmas,
                                   int64_t n_sigmas) noexcept {
  if (kernel_size < 3 || kernel_size % 2 == 0 || alphas == nullptr || sigmas == nullptr ||
      !fck_bank_within_work_limit(kernel_size, n_alphas, n_sigmas)) {
    return -1;
  }
  double* taps = xmalloc_array<double>(kernel_size);
  if (taps == nullptr) return -1;
  int64_t found = -1;
  for (int64_t i = 0; found < 0 && i < n_alphas; ++i) {
    for (int64_t j = 0; found < 0 && j < n_sigmas; ++j) {
      if (sigmas[j] > 0.0 && qmx_fck_kernel_1d(kernel_size, taps, alphas[i], sigmas[j], 3.0) != 0) {
        found = i * n_sigmas + j;
      }
    }
  }
  std::free(taps);
  return found;
}

}  // namespace qmx::pp

qmx_pp_fck_static_state_t* qmx_pp_fck_static_state_new(int32_t kernel_size, const double* alphas, int64_t n_alphas,
                                                       const double* sigmas, int64_t n_sigmas) noexcept {
  qmx_status_t status = QMX_STATUS_OK;
  return qmx::pp::fck_static_state_create(kernel_size, alphas, n_alphas, sigmas, n_sigmas, &status);
}

void qmx_pp_fck_static_state_free(qmx_pp_fck_static_state_t* state) noexcept {
  if (state == nullptr) return;
  std::free(state->kernels);
  std::free(state);
}

int32_t qmx_pp_fck_static_state_n_kernels(const qmx_pp_fck_static_state_t* state) noexcept {
  return state == nullptr ? 0 : state->n_kernels;
}

int32_t qmx_pp_fck_static_state_kernel_size(const qmx_pp_fck_static_state_t* state) noexcept {
  return state == nullptr ? 0 : state->kernel_size;
}

int qmx_pp_fck_static_state_apply(const qmx_pp_fck_static_state_t* state, const double* X, int64_t rows, int64_t cols,
                                  double* out) noexcept {
  if (X == nullptr || out == nullptr || state == nullptr) return -1;
  if (rows < 0 || cols < 0) return -2;
  if (rows == 0 || cols == 0 || state->n_kernels == 0) return 0;
  int64_t width = 0;
  if (!qmx::core::checked_mul(cols, state->n_kernels, &width)) return -2;
  const int64_t size = state->kernel_size;
  const int64_t c = (size - 1) / 2;
  for (int64_t row = 0; row < rows; ++row) {
    const double* x = X + row * cols;
    for (int64_t t = 0; t < state->n_kernels; ++t) {
      const double* K = state->kernels + t * size;
      double* y = out + row * width + t * cols;
      // out[l] = sum_s K[s] x[l + c - s], s increasing; the row is extended by its end values.
      const int64_t inner_begin = c < cols ? c : cols;
      const int64_t inner_end = cols - c > inner_begin ? cols - c : inner_begin;
      qmx::pp::sliding_dot<1, -1>(x, y, inner_begin, inner_end, K, size, c);
      for (int64_t l = 0; l < cols; ++l) {
        if (l == inner_begin) l = inner_end;
        if (l >= cols) break;
        double s = 0.0;
        for (int64_t k = 0; k < size; ++k) s += K[k] * x[clamp_index(l + c - k, cols)];
        y[l] = s;
      }
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------------------
// Typed interface

extern "C" QMX_API qmx_status_t qmx_transform_gaussian_create(qmx_pp_gaussian_handle_t** out, double sigma,
                                                              int32_t order, int32_t mode, double cval,
                                                              double truncate) {
  int32_t radius = 0;
  const bool ok = qmx::pp::gaussian_radius(sigma, truncate, &radius) && order >= 0 && mode >= 0 && mode <= 4;
  // The state answers 1 itself for an order beyond the work limit and for weights that
  // cannot be finite, 9 when out of memory.
  return qmx::pp::create_boxed<qmx_pp_gaussian_handle, qmx_pp_gaussian_state_t>(
      out, ok,
      [&](qmx_status_t* status) { return qmx::pp::gaussian_state_create(sigma, order, mode, cval, truncate, status); },
      qmx_pp_gaussian_state_free);
}

extern "C" QMX_API void qmx_transform_gaussian_destroy(qmx_pp_gaussian_handle_t* handle) {
  qmx::pp::destroy_boxed(handle, qmx_pp_gaussian_state_free);
}

QMX_TYPED_TRANSFORM(qmx_transform_gaussian_transform, qmx_pp_gaussian_handle_t) {
  return qmx::pp::transform_boxed(qmx::pp::ViewOrder::kB, handle, X, out, qmx_pp_gaussian_state_apply);
}

extern "C" QMX_API qmx_status_t qmx_transform_fck_static_create(qmx_pp_fck_static_handle_t** out, int32_t kernel_size,
                                                                const double* alphas, int32_t n_alphas,
                                                                const double* sigmas, int32_t n_sigmas) {
  if (out == nullptr) return QMX_STATUS_NULL_POINTER;
  *out = nullptr;
  if (alphas == nullptr || sigmas == nullptr) return QMX_STATUS_NULL_POINTER;
  bool ok = kernel_size > 2 && kernel_size % 2 == 1 && n_alphas > 0 && n_sigmas > 0;
  for (int32_t j = 0; ok && j < n_sigmas; ++j) ok = sigmas[j] > 0.0;
  // The work limit also keeps the kernel count far within 32 bits.
  ok = ok && qmx::pp::fck_bank_within_work_limit(kernel_size, n_alphas, n_sigmas);
  // The state answers 1 itself for taps that cannot be finite, 9 when out of memory.
  return qmx::pp::create_boxed<qmx_pp_fck_static_handle, qmx_pp_fck_static_state_t>(
      out, ok,
      [&](qmx_status_t* status) {
        return qmx::pp::fck_static_state_create(kernel_size, alphas, n_alphas, sigmas, n_sigmas, status);
      },
      qmx_pp_fck_static_state_free);
}

extern "C" QMX_API void qmx_transform_fck_static_destroy(qmx_pp_fck_static_handle_t* handle) {
  qmx::pp::destroy_boxed(handle, qmx_pp_fck_static_state_free);
}

// The output is n_kernels times as wide as the input: rows are compared by the view
// tests, the width here; the kernel's -1/-2 become 2/1.
QMX_TYPED_TRANSFORM(qmx_transform_fck_static_transform, qmx_pp_fck_static_handle_t) {
  if (handle == nullptr) return QMX_STATUS_NULL_POINTER;
  return qmx::pp::guard([&]() -> qmx_status_t {
    if (const qmx_status_t s = qmx::pp::check_views_order_b(X, out, QMX_DTYPE_F64, true); s != QMX_STATUS_OK) {
      return s;
    }
    int64_t width = 0;
    if (!qmx::core::checked_mul(X.cols, qmx_pp_fck_static_state_n_kernels(handle->state), &width) ||
        width != out.cols) {
      return QMX_STATUS_SHAPE_MISMATCH;
    }
    switch (qmx_pp_fck_static_state_apply(handle->state, static_cast<const double*>(X.data), X.rows, X.cols,
                                          static_cast<double*>(out.data))) {
      case 0:
        return QMX_STATUS_OK;
      case -1:
        return QMX_STATUS_NULL_POINTER;
      case -2:
        return QMX_STATUS_INVALID_ARGUMENT;
      default:
        return QMX_STATUS_INTERNAL_ERROR;
    }
  });
}

extern "C" QMX_API qmx_status_t qmx_transform_fck_static_output_cols(int32_t n_features, int32_t n_kernels,
                                                                     int32_t* out_cols) {
  if (out_cols == nullptr) return QMX_STATUS_NULL_POINTER;
  const int64_t product = static_cast<int64_t>(n_features) * static_cast<int64_t>(n_kernels);
  if (n_features < 0 || n_kernels < 0 || product > kInt32Max) {
    *out_cols = 0;
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  *out_cols = static_cast<int32_t>(product);
  return QMX_STATUS_OK;
}

namespace qmx::estimator {

int64_t kernel_output_cols(const qmx_pp_fck_static_handle_t* handle, int64_t n_features) noexcept {
  if (handle == nullptr) return 0;
  int64_t width = 0;
  if (!qmx::core::checked_mul(n_features, qmx_pp_fck_static_state_n_kernels(handle->state), &width)) return 0;
  return width;
}

}  // namespace qmx::estimator
