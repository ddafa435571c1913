#include "optimizer/gp_model.hpp"

#include <algorithm>
#include <cmath>
#include <new>

#include "core/alloc.hpp"

namespace qmx::core::opt {

namespace {

constexpr double kDefaultScale = 0.125;
constexpr double kMinScale = 1e-9;
constexpr double kScaleFloor = 1e-12;

// Squared Euclidean distance, summed over the coordinates in order.
double squared_distance(const double* a, const double* b, int64_t d) noexcept {
  double s = 0.0;
  for (int64_t k = 0; k < d; ++k) {
    const double t = a[k] - b[k];
    s += t * t;
  }
  return s;
}

// Solves L L^T X = B in place for q right-hand sides held as the columns of v (n rows of
// stride ld); acc holds q scratch values. Each column sees exactly the sums of chol_solve.
void solve_in_place(const PackedLower& l, double* v, int64_t q, int64_t ld, double* acc) noexcept {
  const int64_t n = l.n;
  for (int64_t i = 0; i < n; ++i) {
    const double* li = l.row(i);
    std::fill(acc, acc + q, 0.0);
    for (int64_t j = 0; j < i; ++j) {
      const double lij = li[j];
      const double* vj = v + j * ld;
      for (int64_t c = 0; c < q; ++c) acc[c] += lij * vj[c];
    }
    double* vi = v + i * ld;
    for (int64_t c = 0; c < q; ++c) vi[c] = (vi[c] - acc[c]) / li[i];
  }
  for (int64_t i = n - 1; i >= 0; --i) {
    std::fill(acc, acc + q, 0.0);
    for (int64_t k = i + 1; k < n; ++k) {
      const double lki = l.row(k)[i];
      const double* vk = v + k * ld;
      for (int64_t c = 0; c < q; ++c) acc[c] += lki * vk[c];
    }
    double* vi = v + i * ld;
    const double lii = l.row(i)[i];
    for (int64_t c = 0; c < q; ++c) vi[c] = (vi[c] - acc[c]) / lii;
  }
}

}  // namespace

size_t gp_array_size(int64_t n, int64_t m) {
  int64_t out = 0;
  if (!checked_mul(n, m, &out) || static_cast<uint64_t>(out) > std::vector<double>().max_size()) {
    throw std::bad_alloc();
  }
  return static_cast<size_t>(out);
}

std::vector<double> chol_solve(const PackedLower& L, const std::vector<double>& b) {
  if (L.n == 0) return {};
  std::vector<double> x(b);
  x.resize(static_cast<size_t>(L.n), 0.0);
  double acc = 0.0;
  solve_in_place(L, x.data(), 1, 1, &acc);
  return x;
}

void GpModel::reserve(int64_t n, int64_t batch) {
  int64_t n_plus_one = 0;
  if (!checked_add(n, 1, &n_plus_one)) throw std::bad_alloc();
  const size_t packed = gp_array_size(n, n_plus_one) / 2;
  const size_t panel = gp_array_size(n, batch);
  l_.a.reserve(packed);
  pair_distances_.reserve(packed - static_cast<size_t>(n));
  alpha_.reserve(static_cast<size_t>(n));
  z_.reserve(static_cast<size_t>(n));
  k_star_.reserve(panel);
  solved_.reserve(panel);
  sums_.reserve(static_cast<size_t>(batch));
}

double GpModel::kernel(const double* a, const double* b) const noexcept {
  return std::exp(-squared_distance(a, b, d_) / (2.0 * h_));
}

bool GpModel::fit(const double* x, const double* y, int64_t n, int64_t d) {
  n_ = n;
  d_ = d;
  x_ = x;
  const auto un = static_cast<size_t>(n);

  // z-score the targets with the population standard deviation.
  double sum = 0.0;
  for (int64_t i = 0; i < n; ++i) sum += y[i];
  y_mean_ = sum / static_cast<double>(n);
  double ss = 0.0;
  for (int64_t i = 0; i < n; ++i) ss += (y[i] - y_mean_) * (y[i] - y_mean_);
  y_scale_ = std::sqrt(ss / static_cast<double>(n)) + kScaleFloor;
  z_.resize(un);
  for (int64_t i = 0; i < n; ++i) z_[static_cast<size_t>(i)] = (y[i] - y_mean_) / y_scale_;

  // Squared distances of all pairs into the packed matrix, and a copy to rank for the scale:
  // h is half the upper median, so a few close pairs cannot shrink the kernel to spikes.
  l_.n = n;
  l_.a.resize(un * (un + 1) / 2);
  pair_distances_.clear();
  for (int64_t r = 0; r < n; ++r) {
    double* row = l_.row(r);
    for (int64_t c = 0; c < r; ++c) {
      row[c] = squared_distance(x + r * d, x + c * d, d);
      pair_distances_.push_back(row[c]);
    }
  }
  h_ = kDefaultScale;
  if (!pair_distances_.empty()) {
    const auto middle = pair_distances_.begin() + static_cast<std::ptrdiff_t>(pair_distances_.size() / 2);
    std::nth_element(pair_distances_.begin(), middle, pair_distances_.end());
    if (*middle >= kMinScale) h_ = 0.5 * *middle;
  }
  const double diagonal = 1.0 + kJitter;  // k(x, x) = exp(0)
  for (int64_t r = 0; r < n; ++r) {
    double* row = l_.row(r);
    for (int64_t c = 0; c < r; ++c) row[c] = std::exp(-row[c] / (2.0 * h_));
    row[r] = diagonal;
  }

  // Cholesky factor, row by row, in place.
  for (int64_t r = 0; r < n; ++r) {
    double* lr = l_.row(r);
    for (int64_t c = 0; c < r; ++c) {
      const double* lc = l_.row(c);
      double s = 0.0;
      for (int64_t k = 0; k < c; ++k) s += lr[k] * lc[k];
      lr[c] = (lr[c] - s) / lc[c];
    }
    double s = 0.0;
    for (int64_t k = 0; k < r; ++k) s += lr[k] * lr[k];
    lr[r] = std::sqrt(lr[r] - s);
    if (!(lr[r] > 0.0)) return false;
  }

  alpha_.assign(z_.begin(), z_.end());
  double scratch = 0.0;
  solve_in_place(l_, alpha_.data(), 1, 1, &scratch);
  return true;
}

void GpModel::predict(const double* candidates, int64_t q, double* mean, double* stddev) {
  const int64_t n = n_;
  const size_t panel = static_cast<size_t>(n) * static_cast<size_t>(q);
  k_star_.resize(panel);
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t c = 0; c < q; ++c) k_star_[static_cast<size_t>(i * q + c)] = kernel(candidates + c * d_, x_ + i * d_);
  }
  solved_.assign(k_star_.begin(), k_star_.end());
  sums_.resize(static_cast<size_t>(q));
  double* acc = sums_.data();
  solve_in_place(l_, solved_.data(), q, q, acc);

  // Per candidate: mean = m + s_y (k* . alpha) and variance 1 - k* . K^-1 k*, both summed
  // over the points in order.
  std::fill(acc, acc + q, 0.0);
  for (int64_t i = 0; i < n; ++i) {
    const double a = alpha_[static_cast<size_t>(i)];
    for (int64_t c = 0; c < q; ++c) acc[c] += k_star_[static_cast<size_t>(i * q + c)] * a;
  }
  for (int64_t c = 0; c < q; ++c) mean[c] = y_mean_ + y_scale_ * acc[c];
  std::fill(acc, acc + q, 0.0);
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t c = 0; c < q; ++c) {
      acc[c] += k_star_[static_cast<size_t>(i * q + c)] * solved_[static_cast<size_t>(i * q + c)];
    }
  }
  for (int64_t c = 0; c < q; ++c) {
    const double variance = 1.0 - acc[c];
    stddev[c] = variance < 0.0 ? 0.0 : y_scale_ * std::sqrt(variance);
  }
}

}  // namespace qmx::core::opt
