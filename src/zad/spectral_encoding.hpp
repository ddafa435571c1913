// Low-rank encodings of spectra: windowed PCA (each contiguous wavelength window keeps its
// own leading directions) and NMF (a non-negative factor H refined by cyclic coordinate
// descent from an SVD start). The exported handle is this object; it has no context, so
// every refusal is a bare status.
#pragma once

#include <cstdint>
#include <vector>

#include "virazo/common.h"

struct qmx_spectral_encoding_s {
  int32_t method = 0;       // 0 windowed PCA, 1 NMF
  int32_t window_size = 0;  // columns per window (PCA)
  int32_t n_components = 0;
  int32_t max_iter = 0;  // coordinate-descent limit (NMF)
  double overlap = 0.0;  // share of a window repeated by the next (PCA), in [0, 1)
  double tol = 0.0;      // relative stopping tolerance of the coordinate descent (NMF)
  bool scale = false;    // PCA: divide centred columns by their standard deviation
  bool row_standardize = false;
  uint64_t n_features = 0;
  uint64_t fitted_components = 0;  // 0 while unfitted
  std::vector<double> offsets;     // PCA column means; NMF column minima
  std::vector<double> scales;      // PCA column deviations (or ones); NMF one global deviation
  std::vector<double> components;  // fitted_components x n_features, row-major

  // X holds rows x cols values, row-major. A refusal of the request (1) leaves the object
  // untouched; a later failure leaves the fitted fields half made, so callers fit a copy.
  qmx_status_t fit(const std::vector<double>& X, int64_t rows, int64_t cols);
  // Codes of rows x n_features spectra into `out` (rows x fitted_components).
  qmx_status_t transform(const std::vector<double>& X, int64_t rows, std::vector<double>& out) const;
};

namespace qmx::core {

using SpectralEncoding = ::qmx_spectral_encoding_s;

// The k leading singular triplets of a row-major rows x cols A: U rows x k, S k, Vt k x cols
// (resized here). `through_row_gram` picks the eigen route of A A^T, else that of A^T A; when
// it reports 7 or 8 the Jacobi SVD of a copy supplies the triplets instead.
qmx_status_t truncated_svd_or_jacobi(const std::vector<double>& A, int64_t rows, int64_t cols, int64_t k,
                                     bool through_row_gram, std::vector<double>& U, std::vector<double>& S,
                                     std::vector<double>& Vt);

// A (rows x p, row-major) times the transpose of `components` (q x p): rows x q, skipping
// zero entries, so a windowed direction costs its window width only.
std::vector<double> project_on_components(const std::vector<double>& A, int64_t rows,
                                          const std::vector<double>& components, int64_t q, int64_t p);

// The encoder's route choice: the row Gram matrix when A is wide, the column one otherwise.
qmx_status_t svd_with_fallback(const std::vector<double>& A, int64_t rows, int64_t cols, int64_t k,
                               std::vector<double>& U, std::vector<double>& S, std::vector<double>& Vt);

}  // namespace qmx::core
