// Synthetic NIR-like calibration data shared by the model benchmarks: smooth spectra made
// of a few broad bands with random intensities plus noise, and targets linear in the band
// intensities plus their own noise.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "rng/splitmix64.hpp"
#include "virazo/common.h"

namespace bench {

struct Spectra {
  int64_t n, p, q;
  std::vector<double> X, Y;
};

inline Spectra make_spectra(int64_t n, int64_t p, int64_t q, uint64_t seed) {
  qmx::rng::SplitMix64 rng(seed);
  constexpr int kBands = 6;
  Spectra d{n, p, q, std::vector<double>(static_cast<size_t>(n * p)), std::vector<double>(static_cast<size_t>(n * q))};
  std::vector<double> shapes(static_cast<size_t>(kBands * p));
  for (int b = 0; b < kBands; ++b) {
    const double centre = (0.1 + 0.15 * b) * static_cast<double>(p);
    const double width = 0.05 * static_cast<double>(p);
    for (int64_t j = 0; j < p; ++j) {
      const double z = (static_cast<double>(j) - centre) / width;
      shapes[b * p + j] = std::exp(-0.5 * z * z);
    }
  }
  std::vector<double> y_weights(static_cast<size_t>(kBands * q));
  for (double& v : y_weights) v = rng.next_double() - 0.5;
  for (int64_t i = 0; i < n; ++i) {
    double c[kBands];
    for (double& v : c) v = rng.next_double();
    for (int64_t j = 0; j < p; ++j) {
      double s = 0.01 * (rng.next_double() - 0.5);
      for (int b = 0; b < kBands; ++b) s += c[b] * shapes[b * p + j];
      d.X[i * p + j] = s;
    }
    for (int64_t m = 0; m < q; ++m) {
      double s = 0.01 * (rng.next_double() - 0.5);
      for (int b = 0; b < kBands; ++b) s += c[b] * y_weights[b * q + m];
      d.Y[i * q + m] = s;
    }
  }
  return d;
}

// A dense row-major F64 view over benchmark data.
inline qmx_matrix_view_t view(const std::vector<double>& v, int64_t rows, int64_t cols) {
  return qmx_matrix_view_t{const_cast<double*>(v.data()), rows, cols, cols, 1, QMX_DTYPE_F64, 0};
}

}  // namespace bench
