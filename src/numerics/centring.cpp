#include "numerics/centring.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "numerics/rounding_bounds.hpp"

namespace qmx::numerics {

namespace {

// A sum of squares in this range kept every bit of its terms that matter.
bool exact_squares(double ss) noexcept { return ss >= 0x1p-969 && ss <= 1.7976931348623157e308; }

}  // namespace

double column_norm_from_squares(const double* X, int64_t rows, int64_t cols, int64_t j, double ss) noexcept {
  if (exact_squares(ss)) return std::sqrt(ss);
  double largest = 0.0;
  for (int64_t i = 0; i < rows; ++i) {
    const double a = std::fabs(X[i * cols + j]);
    largest = a > largest ? a : largest;
  }
  const DataUnit unit = data_unit_of(largest);
  // 2^-e in two factors: 2^1074 alone (subnormal data) is beyond the doubles.
  const double down_a = std::ldexp(1.0, -unit.exponent / 2);
  const double down_b = std::ldexp(1.0, -unit.exponent + unit.exponent / 2);
  double s = 0.0;
  for (int64_t i = 0; i < rows; ++i) {
    const double v = X[i * cols + j] * down_a * down_b;
    s += v * v;
  }
  return unit.of(std::sqrt(s));
}

bool rows_all_equal(const double* X, int64_t rows, int64_t cols) noexcept {
  // Ordinary data differ in their second row already.
  for (int64_t i = 1; i < rows; ++i) {
    if (!std::equal(X, X + cols, X + i * cols)) return false;
  }
  return true;
}

bool zero_constant_columns(double* X, int64_t rows, int64_t cols, const double* mean, double* ss,
                           char* constant) noexcept {
  bool any = false;
  const double root_rows = std::sqrt(static_cast<double>(rows));
  for (int64_t j = 0; j < cols; ++j) {
    // A sum of squares that kept its bits and lies above the square of the bound (with
    // room for the roundings of both) is a real spread.
    const double level = rounding_level(root_rows * std::fabs(mean[j]), rows + 4);
    if (exact_squares(ss[j]) && ss[j] > level * level * (1.0 + 0x1p-20)) continue;
    if (!constant_once_centred(column_norm_from_squares(X, rows, cols, j, ss[j]), mean[j], rows)) continue;
    for (int64_t i = 0; i < rows; ++i) X[i * cols + j] = 0.0;
    ss[j] = 0.0;
    if (constant != nullptr) constant[j] = 1;
    any = true;
  }
  return any;
}

double centred_column_size(double centred_norm, double mean, int64_t rows) noexcept {
  return norm_of_pair(centred_norm, centring_share(mean, rows));
}

bool size_centred_columns(double* X, int64_t rows, int64_t cols, const double* mean, double* ss, double* sizes,
                          char* constant) noexcept {
  if (rows < 1) return false;
  const bool zeroed = zero_constant_columns(X, rows, cols, mean, ss, constant);
  for (int64_t j = 0; j < cols; ++j) {
    const double centred = column_norm_from_squares(X, rows, cols, j, ss[j]);
    sizes[j] = centred == 0.0 ? 0.0 : centred_column_size(centred, mean[j], rows);
  }
  return zeroed;
}

core::Scratch centred_copy(const double* X, int64_t n, int64_t p, CentredSize* size, double* mean) noexcept {
  core::Scratch Z(n, p, false);
  core::Scratch sums(p, true);
  if (!Z || !sums) return core::Scratch();
  double* z = Z.get();
  double* m = sums.get();
  // Each column summed over the rows in order, a row at a time.
  for (int64_t i = 0; i < n; ++i) {
    const double* x = X + i * p;
    for (int64_t c = 0; c < p; ++c) m[c] += x[c];
  }
  for (int64_t c = 0; c < p; ++c) m[c] = m[c] / static_cast<double>(n);
  for (int64_t i = 0; i < n; ++i) {
    const double* x = X + i * p;
    double* zi = z + i * p;
    for (int64_t c = 0; c < p; ++c) zi[c] = x[c] - m[c];
  }
  if (mean != nullptr) std::copy(m, m + p, mean);
  if (size != nullptr) {
    // What centring rounded off the columns, as one norm (each column's share in quadrature),
    // and the bound on it: every value of a column off by the same rounding of its mean.
    double shares = 0.0;
    double rounded_off = 0.0;
    const double root_rows = std::sqrt(static_cast<double>(n));
    for (int64_t c = 0; c < p; ++c) {
      shares = norm_of_pair(shares, centring_share(m[c], n));
      rounded_off = norm_of_pair(rounded_off, rounding_level(root_rows * std::fabs(m[c]), n + 4));
    }
    size->norm = norm_of_pair(norm_in_unit(z, static_cast<size_t>(n * p)), shares);
    size->centring = rounded_off;
  }
  return Z;
}

double centred_score_level(const CentredSize& size, int64_t n, int64_t p, int64_t j) noexcept {
  return rounding_level(size.norm, n + p + 4 * j) + size.centring;
}

}  // namespace qmx::numerics
