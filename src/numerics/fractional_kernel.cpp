/*
 * Fills the caller's buffer with raw taps, Gaussian or odd, then scales both kinds by one shared
 * L1 step. The norm is tested before the scaling, so when it is not finite the buffer is left
 * holding unscaled taps.
 */
#include "numerics/fractional_kernel.hpp"

#include <cmath>

int qmx_fck_kernel_1d(int32_t size, double* out, double alpha, double step, double sigma) noexcept {
  // Written as a negated comparison so that a NaN step is refused too.
  if (out == nullptr || size <= 2 || size % 2 == 0 || !(step > 0.0)) return -1;
  // A vanishing sigma keeps a finite, very steep exponent instead of dividing by zero.
  const double c = (sigma < 1e-6) ? -5e11 : -(0.5 / (sigma * sigma));
  // Integer halving: size 5 gives h = 2, so with step 1 x runs -2 to 2 and the middle tap sits at
  // exactly 0.
  const double h = static_cast<double>(size / 2);
  if (alpha < 0.1) {
    for (int32_t i = 0; i < size; ++i) {
      const double x = (static_cast<double>(i) - h) * step;
      out[i] = std::exp((c * x) * x);
    }
  } else {
    double sum = 0.0;
    for (int32_t i = 0; i < size; ++i) {
      const double x = (static_cast<double>(i) - h) * step;
      const double g = std::exp((c * x) * x);
      const double p = std::pow(1e-8 + std::fabs(x), alpha);
      const double sgn = (x > 0.0) ? 1.0 : ((x < 0.0) ? -1.0 : 0.0);
      out[i] = (p * sgn) * g;
      sum += out[i];
    }
    // Zero mean, so the kernel responds to changes only.
    const double mean = sum / static_cast<double>(size);
    for (int32_t i = 0; i < size; ++i) out[i] -= mean;
  }
  double l1 = 0.0;
  if (!qmx::numerics::fractional_taps_l1(out, size, 0.0, &l1)) return -1;
  // The small term keeps the divisor nonzero when all the taps have underflowed to 0.
  const double scale = 1.0 / (l1 + 1e-8);
  for (int32_t i = 0; i < size; ++i) out[i] *= scale;
  return 0;
}

namespace qmx::numerics {

bool fractional_taps_l1(const double* taps, int32_t size, double start, double* l1) noexcept {
  double sum = start;
  for (int32_t i = 0; i < size; ++i) sum += std::fabs(taps[i]);
  *l1 = sum;
  // Magnitudes cannot cancel, so one test of the sum catches a NaN or Inf in any tap.
  return std::isfinite(sum);
}

}  // namespace qmx::numerics
