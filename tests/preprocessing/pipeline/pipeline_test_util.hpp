// Small helpers shared by the pipeline tests.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "preprocessing/pipeline/pipeline.hpp"

namespace pipeline_test {

using qmx::core::OperatorEntry;
using qmx::core::Pipeline;

// The view borrows the vector's storage without copying, so the vector must outlive the view, must
// not be resized meanwhile and must hold rows * cols values. The const_cast lets one helper
// describe inputs and outputs alike; a view that will be written to must come from a vector that
// is not itself const.
inline qmx_matrix_view_t f64_view(const std::vector<double>& v, int64_t rows, int64_t cols) {
  return qmx_matrix_view_t{const_cast<double*>(v.data()), rows, cols, cols > 0 ? cols : 1, 1, QMX_DTYPE_F64, 0};
}
inline qmx_matrix_view_t f64_view(const double* v, int64_t rows, int64_t cols) {
  return qmx_matrix_view_t{const_cast<double*>(v), rows, cols, cols > 0 ? cols : 1, 1, QMX_DTYPE_F64, 0};
}

inline Pipeline make_pipeline(std::initializer_list<OperatorEntry> entries) {
  Pipeline p;
  p.entries.assign(entries.begin(), entries.end());
  return p;
}

// Fits on X (and Y when given) and transforms X; the status of whichever failed first.
struct FitTransform {
  qmx_status_t status;
  std::string message;
  std::vector<double> out;
};

// The pipeline is taken by reference, so a caller can inspect its fitted state afterwards. A
// failed fit skips the transform and leaves the output all zeros, sized like X. q counts only when
// Y is given.
inline FitTransform fit_transform(Pipeline& p, const std::vector<double>& X, int64_t rows, int64_t cols,
                                  const std::vector<double>* Y = nullptr, int64_t q = 0) {
  qmx::core::Context ctx;
  FitTransform r{QMX_STATUS_OK, "", std::vector<double>(X.size(), 0.0)};
  const qmx_matrix_view_t xv = f64_view(X, rows, cols);
  qmx_matrix_view_t yv{};
  if (Y != nullptr) yv = f64_view(*Y, rows, q);
  r.status = p.fit(&ctx, xv, Y != nullptr ? &yv : nullptr);
  if (r.status == QMX_STATUS_OK) r.status = p.transform(&ctx, xv, f64_view(r.out, rows, cols));
  // Copied into a string because the context dies with this call.
  r.message = ctx.error;
  return r;
}

// The "QMXP" bytes of a pipeline that can be exported.
inline std::vector<uint8_t> export_bytes(const Pipeline& p) {
  // The first call sizes the buffer that the second one fills, and both must agree on the length.
  uint64_t size = 0;
  EXPECT_TRUE(p.serialized_size(&size));
  std::vector<uint8_t> b(size);
  uint64_t written = 0;
  EXPECT_TRUE(p.export_to_buffer(b.data(), b.size(), &written));
  EXPECT_EQ(written, size);
  return b;
}

// A smooth spectrum-like matrix with a little structured noise, deterministic.
inline std::vector<double> spectra(int64_t rows, int64_t cols, uint64_t seed = 1) {
  std::vector<double> x(static_cast<size_t>(rows * cols));
  // Unsigned arithmetic wraps by definition, so a seed gives the same sequence everywhere. The
  // state runs on across rows, so fewer rows with the same seed and width are a prefix of more.
  uint64_t s = seed * 0x9e3779b97f4a7c15ull + 1;
  for (int64_t r = 0; r < rows; ++r) {
    for (int64_t j = 0; j < cols; ++j) {
      s = s * 6364136223846793005ull + 1442695040888963407ull;
      // The top 53 bits times 2^-53 lie in [0, 1); less 0.5 and times 0.05, the noise stays within
      // 0.025 of zero.
      const double noise = static_cast<double>(s >> 11) * 0x1.0p-53 - 0.5;
      const double t = static_cast<double>(j) / static_cast<double>(cols);
      x[static_cast<size_t>(r * cols + j)] =
          (1.0 + 0.1 * static_cast<double>(r)) * (1.0 + std::sin(6.0 * t + 0.3 * static_cast<double>(r))) + 0.2 * t +
          0.05 * noise;
    }
  }
  return x;
}

}  // namespace pipeline_test
