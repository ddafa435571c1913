/*
 * Turns a probability into the standard normal value with that lower-tail probability, using one
 * of three quotients of degree-7 polynomials. The range checks come first, so the logarithm only
 * sees arguments strictly between 0 and 1. Near the centre the polynomial variable comes from q =
 * p - 0.5, further out from the logarithm of the smaller tail, and the sign of q then mirrors the
 * result.
 */
#include "rng/normal_quantile.hpp"

#include <cmath>
#include <limits>

namespace {

// Horner's rule from the highest coefficient down; R's grouping, which the bit-exact
// match depends on.
template <int N>
double horner(const double (&c)[N], double r) noexcept {
  double v = c[N - 1];
  for (int i = N - 2; i >= 0; --i) v = v * r + c[i];
  return v;
}

// Coefficients lowest order first: num = a0 + a1 r + ... + a7 r^7.
constexpr double kCentralNum[8] = {3.387132872796366608,   133.14166789178437745, 1971.5909503065514427,
                                   13731.693765509461125,  45921.953931549871457, 67265.770927008700853,
                                   33430.575583588128105,  2509.0809287301226727};
// The constant term is 1 here and in both tail denominators, so at r = 0 each quotient equals its
// numerator's first coefficient.
constexpr double kCentralDen[8] = {1.0,                   42.313330701600911252, 687.1870074920579083,
                                   5394.1960214247511077, 21213.794301586595867, 39307.89580009271061,
                                   28729.085735721942674, 5226.495278852854561};
constexpr double kTail1Num[8] = {1.42343711074968357734, 4.6303378461565452959,   5.7694972214606914055,
                                 3.64784832476320460504, 1.27045825245236838258,  .24178072517745061177,
                                 .0227238449892691845833, 7.7454501427834140764e-4};
constexpr double kTail1Den[8] = {1.0,                     2.05319162663775882187,  1.6763848301838038494,
                                 .68976733498510000455,   .14810397642748007459,   .0151986665636164571966,
                                 5.475938084995344946e-4, 1.05075007164441684324e-9};
constexpr double kTail2Num[8] = {6.6579046435011037772,    5.4637849111641143699,    1.7848265399172913358,
                                 .29656057182850489123,    .026532189526576123093,   .0012426609473880784386,
                                 2.71155556874348757815e-5, 2.01033439929228813265e-7};
constexpr double kTail2Den[8] = {1.0,                      .59983220655588793769,   .13692988092273580531,
                                 .0148753612908506148525,  7.868691311456132591e-4, 1.8463183175100546818e-5,
                                 1.4215117583164458887e-7, 2.04426310338993978564e-15};

}  // namespace

double qmx_qnorm5_std(double p) noexcept {
  // NaN compares false with both bounds, so it needs its own test.
  if (std::isnan(p) || p < 0.0 || p > 1.0) return std::numeric_limits<double>::quiet_NaN();
  if (p == 0.0) return -std::numeric_limits<double>::infinity();
  if (p == 1.0) return std::numeric_limits<double>::infinity();

  const double q = p - 0.5;
  if (std::fabs(q) <= 0.425) {
    // 0.180625 is 0.425 squared: r runs from 0 at p = 0.075 or 0.925 up to 0.180625 at p = 0.5,
    // where the factor q makes the result 0.
    const double r = 0.180625 - q * q;
    return q * horner(kCentralNum, r) / horner(kCentralDen, r);
  }
  // r = sqrt(-log(min(p, 1 - p)))
  double r = std::sqrt(-std::log(q < 0.0 ? p : 1.0 - p));
  double val;
  // r = 5 means a tail of exp(-25), about 1.4e-11. For p = 0.01, r is about 2.146, so the first
  // tail form is evaluated near 0.546.
  if (r <= 5.0) {
    r += -1.6;
    val = horner(kTail1Num, r) / horner(kTail1Den, r);
  } else {
    r += -5.0;
    val = horner(kTail2Num, r) / horner(kTail2Den, r);
  }
  // Both tail forms give the upper-tail value, so p = 0.01 has 2.326 negated to about -2.326.
  return q < 0.0 ? -val : val;
}
