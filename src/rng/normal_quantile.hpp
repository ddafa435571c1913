// Standard normal quantile, bit for bit with R's qnorm(p, 0, 1).
#pragma once

// Algorithm AS 241 (Wichura's PPND16) with R's coefficients and evaluation order, for p
// in (0, 1). At the closed ends it answers as R does: 0 gives -inf, 1 gives +inf, and p
// outside [0, 1] or NaN gives NaN.
double qmx_qnorm5_std(double p) noexcept;
