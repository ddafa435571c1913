// Gaussian-process regression for the GP-EI sampler: a squared-exponential kernel whose scale
// is half the median pairwise squared distance, fitted to z-scored targets with a small jitter,
// and predicted in batches of candidates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "core/alloc.hpp"

namespace qmx::core::opt {

using GpBuffer = std::vector<double, UninitializedAllocator<double>>;

// A lower-triangular n x n matrix stored by rows without its upper part: row r holds the
// r + 1 entries of columns 0..r, starting at r (r + 1) / 2.
struct PackedLower {
  int64_t n = 0;
  GpBuffer a;

  double* row(int64_t r) noexcept { return a.data() + r * (r + 1) / 2; }
  const double* row(int64_t r) const noexcept { return a.data() + r * (r + 1) / 2; }
};

// n * m as an element count of a double array; std::bad_alloc, like a failed allocation, when
// no such array can exist.
size_t gp_array_size(int64_t n, int64_t m);

// Working memory of cholesky_in_place, kept between calls.
struct CholeskyScratch {
  GpBuffer packed;  // the current panel's rows, interleaved in tiles of four
  GpBuffer sums;    // running sums of the rows below the panel
};

// Reserves the scratch of a factorization of order n (std::bad_alloc when it cannot exist).
void reserve_cholesky_scratch(int64_t n, CholeskyScratch& scratch);

// Overwrites the lower triangle of a symmetric positive-definite matrix with its Cholesky
// factor: L_rc = (A_rc - sum_{k<c} L_rk L_ck) / L_cc and L_rr = sqrt(A_rr - sum_{k<r} L_rk^2),
// each sum taken in ascending k. False at the first pivot that is not positive (the matrix is
// then partly overwritten). Blocked by panels of columns for speed; the sums are the same.
bool cholesky_in_place(PackedLower& l, CholeskyScratch& scratch);

// Solves L L^T x = b: forward substitution y_i = (b_i - sum_{j<i} L_ij y_j) / L_ii, then back
// substitution x_i = (y_i - sum_{k>i} L_ki x_k) / L_ii, each sum taken in ascending index.
// An empty factor gives an empty result.
std::vector<double> chol_solve(const PackedLower& L, const std::vector<double>& b);

class GpModel {
 public:
  static constexpr double kJitter = 1e-6;

  // Reserves everything a fit on n points and a prediction at `batch` candidates need, so
  // that fit and predict allocate nothing. Sizes that overflow throw std::bad_alloc like a
  // failed allocation.
  void reserve(int64_t n, int64_t batch);

  // Fits the n points of x (n x d, row-major) with targets y; false when a pivot of the
  // kernel matrix's Cholesky factorization is not positive.
  bool fit(const double* x, const double* y, int64_t n, int64_t d);

  // Predicted mean and standard deviation in the units of y at q candidates (q x d,
  // row-major); q must not exceed the reserved batch.
  void predict(const double* candidates, int64_t q, double* mean, double* stddev);

  double y_mean() const noexcept { return y_mean_; }
  double y_scale() const noexcept { return y_scale_; }
  double h() const noexcept { return h_; }
  const PackedLower& factor() const noexcept { return l_; }
  const std::vector<double>& alpha() const noexcept { return alpha_; }

 private:
  double kernel(const double* a, const double* b) const noexcept;

  int64_t n_ = 0;
  int64_t d_ = 0;
  const double* x_ = nullptr;  // the fitted points, borrowed from fit's caller
  double y_mean_ = 0.0;
  double y_scale_ = 1.0;  // population standard deviation + 1e-12
  double h_ = 0.125;      // kernel scale: k(a, b) = exp(-|a - b|^2 / (2 h))
  PackedLower l_;         // the kernel matrix, factored in place
  // The pairwise squared distances while h is chosen; after the factorization, L's strictly
  // lower part by columns (column i: L_ki for k = i + 1 .. n - 1), so that the back
  // substitution reads it in order.
  GpBuffer pairs_;
  std::vector<double> alpha_;  // K^-1 z
  std::vector<double> z_;      // z-scored targets
  GpBuffer k_star_;            // n x batch kernel values against the candidates
  GpBuffer solved_;            // n x batch: K^-1 k_star
  std::vector<double> sums_;   // one running sum per candidate
  CholeskyScratch cholesky_;
};

}  // namespace qmx::core::opt
