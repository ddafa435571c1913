// Rows that are straight lines a_i + b_i t on [-1, 1] (rank 2 to their rounding), alone or
// with a small real signal s e_i (cos 2.2 t + 0.25 t^3) that y follows, for the ZAD fits whose
// chains or blocks remove lines: such an output holds that signal or nothing beside the
// rows' rounding. The rows in another order within their folds and nudged by one ulp, to
// hold a fit to answers that do not follow the rounding.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "rng/splitmix64.hpp"

namespace line_rows {

constexpr int32_t kFolds = 5;

struct Rows {
  int64_t n = 0, p = 0, fresh = 0;
  std::vector<double> X, y, new_X;  // n x p, n, fresh x p
  std::vector<int32_t> fold_ids;    // i % kFolds
};

inline double normal(qmx::rng::SplitMix64& r) {
  const double u1 = 1.0 - r.next_double(), u2 = r.next_double();
  return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
}

// n fitted and `fresh` new rows of p values, y_i = e_i + 0.05 N.
inline Rows lines(int64_t n, int64_t p, double signal, uint64_t seed, int64_t fresh = 6) {
  Rows d;
  d.n = n;
  d.p = p;
  d.fresh = fresh;
  qmx::rng::SplitMix64 r(seed);
  const auto fill = [&](std::vector<double>& M, int64_t rows, std::vector<double>* y) {
    for (int64_t i = 0; i < rows; ++i) {
      const double a = 1.5 + 0.4 * normal(r), b = normal(r), e = normal(r);
      for (int64_t j = 0; j < p; ++j) {
        const double t = -1.0 + 2.0 * static_cast<double>(j) / static_cast<double>(p - 1);
        M.push_back(a + b * t + signal * e * (std::cos(2.2 * t) + 0.25 * t * t * t));
      }
      if (y != nullptr) y->push_back(e + 0.05 * normal(r));
    }
  };
  fill(d.X, n, &d.y);
  fill(d.new_X, fresh, nullptr);
  for (int64_t i = 0; i < n; ++i) d.fold_ids.push_back(static_cast<int32_t>(i % kFolds));
  return d;
}

// Each fold's rows in reverse order (the fold ids move with their rows).
inline Rows permuted_within_folds(const Rows& d) {
  Rows out = d;
  out.X.clear();
  out.y.clear();
  out.fold_ids.clear();
  std::vector<int64_t> from(static_cast<size_t>(d.n));
  for (int32_t f = 0; f < kFolds; ++f) {
    std::vector<int64_t> members;
    for (int64_t i = f; i < d.n; i += kFolds) members.push_back(i);
    for (size_t k = 0; k < members.size(); ++k) from[members[k]] = members[members.size() - 1 - k];
  }
  for (int64_t i = 0; i < d.n; ++i) {
    const int64_t s = from[i];
    out.X.insert(out.X.end(), d.X.begin() + s * d.p, d.X.begin() + (s + 1) * d.p);
    out.y.push_back(d.y[s]);
    out.fold_ids.push_back(d.fold_ids[s]);
  }
  return out;
}

// Each fitted value one unit in the last place up or down, by a fixed hash of its place.
inline Rows nudged(const Rows& d) {
  Rows out = d;
  for (size_t k = 0; k < out.X.size(); ++k) {
    uint64_t h = (k + 1) * 0x9e3779b97f4a7c15ULL;
    h ^= h >> 31;
    h *= 0xbf58476d1ce4e5b9ULL;
    out.X[k] = std::nextafter(out.X[k], (h >> 63) != 0 ? INFINITY : -INFINITY);
  }
  return out;
}

// intercept + new rows times coefficients (p values), for one target.
inline std::vector<double> predict(const Rows& d, const std::vector<double>& coefficients, double intercept) {
  std::vector<double> out;
  for (int64_t i = 0; i < d.fresh; ++i) {
    double s = intercept;
    for (int64_t j = 0; j < d.p; ++j) s += d.new_X[i * d.p + j] * coefficients[j];
    out.push_back(s);
  }
  return out;
}

// The largest move of `got` from `want`, over want's largest magnitude.
inline double relative_move(const std::vector<double>& want, const std::vector<double>& got) {
  double top = 0.0, move = 0.0;
  for (size_t i = 0; i < want.size() && i < got.size(); ++i) {
    top = std::max(top, std::fabs(want[i]));
    move = std::max(move, std::fabs(got[i] - want[i]));
  }
  return want.size() != got.size() ? INFINITY : top > 0.0 ? move / top : move;
}

// The RMSE of predicting each held-out row by its training fold's mean of y: the score of
// a candidate that holds nothing but the intercept.
inline double intercept_alone_rmse(const Rows& d) {
  double sse = 0.0;
  for (int32_t f = 0; f < kFolds; ++f) {
    double sum = 0.0;
    int64_t count = 0;
    for (int64_t i = 0; i < d.n; ++i) {
      if (d.fold_ids[i] == f) continue;
      sum += d.y[i];
      ++count;
    }
    for (int64_t i = 0; i < d.n; ++i) {
      if (d.fold_ids[i] != f) continue;
      const double e = d.y[i] - sum / static_cast<double>(count);
      sse += e * e;
    }
  }
  return std::sqrt(sse / static_cast<double>(d.n));
}

}  // namespace line_rows
