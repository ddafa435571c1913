#include "sweep/centred_moments.hpp"

#include <cmath>

#include "numerics/rounding_bounds.hpp"
#include "sweep/ridge_moments.hpp"

namespace qmx::core {
namespace {

using numerics::kBoundSlack;
using numerics::kSmallestSubnormal;

// gamma_k for a count of roundings (clamped where k u would reach 1; such counts exceed any
// record's rows).
double gamma_of(int64_t k) noexcept {
  constexpr int64_t kMax = int64_t{1} << 30;
  return numerics::gamma_rounding(static_cast<int>(k < kMax ? k : kMax));
}

}  // namespace

RawSumRounding accumulated_rounding(double raw, int64_t rows) noexcept {
  const double n = static_cast<double>(rows);
  const double g = gamma_of(rows);
  // Each square may lose 2^-1075 to underflow besides its relative rounding.
  const double underflow = n * kSmallestSubnormal;
  // The exact sum of squares, at most the computed one over (1 - gamma_n).
  const double squares = (std::fabs(raw) + underflow) / (1.0 - g);
  RawSumRounding r;
  r.squares = g * squares + underflow;
  // sum |x| <= sqrt(n sum x^2); the additions of a column sum never underflow.
  r.sum = g * std::sqrt(n * squares);
  return r;
}

RawSumRounding downdated_rounding(const RawSumRounding& full, const RawSumRounding& held_out, double raw_difference,
                                  double sum_difference) noexcept {
  const double g = gamma_of(1);
  RawSumRounding r;
  r.squares = full.squares + held_out.squares + g * std::fabs(raw_difference);
  r.sum = full.sum + held_out.sum + g * std::fabs(sum_difference);
  return r;
}

bool centred_moment_vanished(double centred, double sum, int64_t n, const RawSumRounding& rounding) noexcept {
  const double rows = static_cast<double>(n);
  const double s = std::fabs(sum);
  const double e = rounding.sum;
  // raw - (S S)(1/n) against the exact moment: the raw term's error, S^2 - S_exact^2 =
  // (S - S_exact)(S + S_exact) over n, and the three roundings of forming S S (1/n), each of
  // which may also underflow; the final difference rounds relative to the result itself.
  const double bound = (rounding.squares + gamma_of(3) * (s * s / rows) + e * (2.0 * s + e) / rows +
                        4.0 * kSmallestSubnormal) *
                       (1.0 + gamma_of(3)) * kBoundSlack;
  return std::isfinite(bound) && centred <= bound;
}

ConstantColumns constant_centred_columns(int64_t n, int64_t p, const double* x_sum, MomentDiagonal raw,
                                         MomentDiagonal centred, const MomentDiagonal* full,
                                         const MomentDiagonal* held_out) {
  ConstantColumns constant;
  if (n < 1 || p < 1) return constant;
  const bool downdated = full != nullptr && held_out != nullptr;
  for (int64_t k = 0; k < p; ++k) {
    const double raw_k = raw.data[k * raw.stride];
    RawSumRounding r;
    if (downdated) {
      r = downdated_rounding(accumulated_rounding(full->data[k * full->stride], full->rows),
                             accumulated_rounding(held_out->data[k * held_out->stride], held_out->rows), raw_k,
                             x_sum[k]);
    } else {
      r = accumulated_rounding(raw_k, n);
    }
    if (!centred_moment_vanished(centred.data[k * centred.stride], x_sum[k], n, r)) continue;
    if (constant.empty()) constant.assign(static_cast<size_t>(p), 0);
    constant[k] = 1;
  }
  return constant;
}

namespace {

// A record's X'X, centred X'X and column sums hold p x p, p x p and p values.
bool diagonals_present(const MomentStats& s) {
  return s.p >= 1 && s.xtx.size() == element_count(s.p, s.p) && s.cxx.size() == s.xtx.size() &&
         s.x_sum.size() == static_cast<size_t>(s.p);
}

MomentDiagonal diagonal_of(const std::vector<double>& m, int64_t p, int64_t rows) {
  return MomentDiagonal{m.data(), p + 1, rows};
}

}  // namespace

ConstantColumns constant_centred_columns(const MomentStats& stats) {
  if (!diagonals_present(stats)) return {};
  const int64_t p = stats.p;
  return constant_centred_columns(stats.n, p, stats.x_sum.data(), diagonal_of(stats.xtx, p, stats.n),
                                  diagonal_of(stats.cxx, p, stats.n));
}

ConstantColumns constant_centred_columns(const MomentStats& train, const MomentStats& full,
                                         const MomentStats& held_out) {
  if (!diagonals_present(train) || full.p != train.p || held_out.p != train.p ||
      full.xtx.size() != train.xtx.size() || held_out.xtx.size() != train.xtx.size()) {
    return {};
  }
  const int64_t p = train.p;
  const MomentDiagonal f = diagonal_of(full.xtx, p, full.n);
  const MomentDiagonal h = diagonal_of(held_out.xtx, p, held_out.n);
  return constant_centred_columns(train.n, p, train.x_sum.data(), diagonal_of(train.xtx, p, train.n),
                                  diagonal_of(train.cxx, p, train.n), &f, &h);
}

std::vector<int64_t> kept_columns(const ConstantColumns& constant, int64_t p) {
  std::vector<int64_t> kept;
  kept.reserve(static_cast<size_t>(p));
  for (int64_t k = 0; k < p; ++k) {
    if (constant.empty() || constant[k] == 0) kept.push_back(k);
  }
  return kept;
}

}  // namespace qmx::core
