// Numeric kernels of the superblock models: NumPy's pairwise float64 sum, Gram matrices and
// their kernel-target alignment, the multiple-kernel (MKL) block weights taken from
// alignment scores, min-max scaling, a stable descending order and the RMSE. They do not
// fail; NaN values propagate through them.
#pragma once

#include <cstdint>
#include <vector>

#include "numerics/data_unit.hpp"

namespace qmx::core::zad {

// The sum NumPy takes of a contiguous float64 array, bit for bit: runs of up to 128 values
// summed by eight accumulators, longer runs split in two at half the length rounded down to
// a multiple of 8, and arrays above 8192 values (NumPy's reduction buffer) summed buffer by
// buffer in order. Alignments, RMSEs, block RMS values and MKL totals use it so that their
// choices match a NumPy rewrite; every other sum here is taken in order.
double pairwise_sum(const double* values, int64_t n);

// G (n x n) with G[i][j] = sum over k in order of M[i][k] M[j][k]; each entry with j >= i
// is formed once and stored at both places.
std::vector<double> gram(const std::vector<double>& M, int64_t n, int64_t c);

// sqrt of the sum of squared entries, in storage order.
double frobenius_norm(const std::vector<double>& M);

// <A, B> / (norm_a norm_b), the inner product summed pairwise in storage order; 0 when
// either norm is at most 1e-30 u^2, u the unit of the data its kernel was formed from (an
// all-zero kernel aligns with nothing).
double alignment(const std::vector<double>& A, double norm_a, const std::vector<double>& B, double norm_b,
                 numerics::DataUnit unit_a = {}, numerics::DataUnit unit_b = {});

// (v - min) / (max - min), or all zeros when max <= min.
std::vector<double> unit_interval(const std::vector<double>& values);

// sqrt(w), and 0 for a negative weight.
std::vector<double> weight_roots(const std::vector<double>& weights);

// Indices by value, larger first; equal values keep the lower index first, NaN comes last.
std::vector<uint64_t> order_desc(const std::vector<double>& values);

// sqrt(pairwise sum of the squared differences / their count).
double rmse(const std::vector<double>& observed, const std::vector<double>& predicted);

// Block weights from alignment scores: the best min(K, top_k) blocks (top_k compared
// unsigned, so a negative count means all K) share the weight in proportion to their
// non-negative scores, or equally when those sum to 0, less, or NaN; the rest get 0.
std::vector<double> mkl_weights(const std::vector<double>& scores, int32_t top_k);

// The first smallest score, NaN never chosen (+infinity may be); -1 when every score is NaN.
int64_t argmin_ignoring_nan(const std::vector<double>& scores);

}  // namespace qmx::core::zad
