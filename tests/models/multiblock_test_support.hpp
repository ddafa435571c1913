// Shared pieces of the tests of the fits over a list of X blocks: views over fixture
// blocks, the blocks laid side by side and the check of an affine predictor.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "extended_test_support.hpp"

namespace mb_test {

struct Block {
  const double* data;
  int64_t cols;
};

// Row-major views of blocks sharing n rows.
inline std::vector<qmx_matrix_view_t> views(std::initializer_list<Block> blocks, int64_t n) {
  std::vector<qmx_matrix_view_t> out;
  for (const Block& b : blocks) out.push_back(ext_test::rowmajor(b.data, n, b.cols));
  return out;
}

// The blocks' columns side by side, block 0 first: n x (sum of widths), row-major.
inline std::vector<double> side_by_side(std::initializer_list<Block> blocks, int64_t n) {
  std::vector<double> out;
  for (int64_t i = 0; i < n; ++i) {
    for (const Block& b : blocks) out.insert(out.end(), b.data + i * b.cols, b.data + (i + 1) * b.cols);
  }
  return out;
}

// y_mean + (x - x_mean) * coefficients over the training rows X (n rows, the blocks side by
// side) reproduces the fit's in-sample predictions.
template <class Result>
void expect_affine_reproduces(const Result& r, const std::vector<double>& X, int64_t n) {
  ext_test::expect_near_rel(ext_test::predict_affine(r.x_mean, r.y_mean, r.coefficients, X, n), r.predictions, 1e-12,
                            "affine predictions");
}

}  // namespace mb_test
