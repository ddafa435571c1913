// The exported spectral encoding handle. No call takes a context: failures are statuses.
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "core/boundary.hpp"
#include "core/view.hpp"
#include "virazo/zad_calibration.h"
#include "zad/dense_view.hpp"
#include "zad/spectral_encoding.hpp"

namespace {

using qmx::core::dense_copy;
using qmx::core::guarded;
using qmx::core::SpectralEncoding;

// The cast turns a negative value into a large unsigned one, so one comparison refuses -1 as well
// as 2.
bool is_flag(int32_t v) { return static_cast<uint32_t>(v) <= 1u; }

// A valid, non-empty F64 view whose byte size fits in 64 bits.
qmx_status_t check_matrix(const qmx_matrix_view_t& v) {
  if (const qmx_status_t s = qmx::core::validate_nonnull_view(v); s != QMX_STATUS_OK) return s;
  if (v.dtype != QMX_DTYPE_F64) return QMX_STATUS_DTYPE_MISMATCH;
  // The sign tests come first because the division needs a non-zero cols. Dividing the limit
  // instead of multiplying the sizes avoids overflow: rows <= max / cols / 8 implies that rows *
  // cols * 8 fits in int64_t.
  if (v.rows <= 0 || v.cols <= 0 || v.rows > std::numeric_limits<int64_t>::max() / v.cols / 8) {
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  return QMX_STATUS_OK;
}

}  // namespace

// Checks the parameters before allocating, so a handle is created only from values within these
// ranges. The caller owns the handle and releases it with the destroy call; on a refusal *out is
// null.
extern "C" QMX_API qmx_status_t qmx_decomposition_spectral_create(int32_t method, int32_t window_size,
                                                                  int32_t n_components, int32_t scale,
                                                                  int32_t row_standardize, int32_t max_iter,
                                                                  double overlap, double tol,
                                                                  qmx_spectral_encoding_s** out) {
  if (out == nullptr) return QMX_STATUS_NULL_POINTER;
  *out = nullptr;
  if (!is_flag(method) || !is_flag(scale) || !is_flag(row_standardize)) return QMX_STATUS_INVALID_ARGUMENT;
  if (window_size <= 0 || n_components <= 0 || max_iter <= 0) return QMX_STATUS_INVALID_ARGUMENT;
  // The ranges are written as negated conditions so that NaN, which fails each comparison, is
  // refused too. An overlap of 1 is excluded while a tol of 1 is accepted.
  if (!(overlap >= 0.0 && overlap < 1.0) || !(tol >= 0.0 && tol <= 1.0)) return QMX_STATUS_INVALID_ARGUMENT;
  if (method == 1 && row_standardize == 1) return QMX_STATUS_INVALID_ARGUMENT;
  // The allocation can throw, and the guard turns that into a status instead of letting it cross
  // the C boundary.
  return guarded("qmx_decomposition_spectral_create", [&] {
    auto encoding = std::make_unique<SpectralEncoding>();
    encoding->method = method;
    encoding->window_size = window_size;
    encoding->n_components = n_components;
    encoding->max_iter = max_iter;
    encoding->overlap = overlap;
    encoding->tol = tol;
    encoding->scale = scale == 1;
    encoding->row_standardize = row_standardize == 1;
    *out = encoding.release();
    return QMX_STATUS_OK;
  });
}

// Deleting null does nothing, so a null handle is accepted here, unlike in the other calls. A
// handle may be destroyed only once.
extern "C" QMX_API void qmx_decomposition_spectral_destroy(qmx_spectral_encoding_s* handle) { delete handle; }

extern "C" QMX_API qmx_status_t qmx_decomposition_spectral_fit(qmx_spectral_encoding_s* handle, qmx_matrix_view_t X) {
  if (handle == nullptr) return QMX_STATUS_NULL_POINTER;
  if (const qmx_status_t s = check_matrix(X); s != QMX_STATUS_OK) return s;
  return guarded("qmx_decomposition_spectral_fit", [&] {
    // The fit runs on a copy so that a failure keeps the previous encoding usable.
    SpectralEncoding fitted = *handle;
    // The copy carries the parameters set at creation together with the results of any earlier
    // fit. The handle is replaced only after this succeeds, so one handle can be fitted again and
    // again.
    if (const qmx_status_t s = fitted.fit(dense_copy(X), X.rows, X.cols); s != QMX_STATUS_OK) return s;
    *handle = std::move(fitted);
    return QMX_STATUS_OK;
  });
}

extern "C" QMX_API qmx_status_t qmx_decomposition_spectral_output_cols(const qmx_spectral_encoding_s* handle,
                                                                       int64_t* out) {
  if (handle == nullptr || out == nullptr) return QMX_STATUS_NULL_POINTER;
  // A count of 0 marks a handle that has not been fitted, for which there is no output width to
  // report.
  if (handle->fitted_components == 0) return QMX_STATUS_INVALID_ARGUMENT;
  *out = static_cast<int64_t>(handle->fitted_components);
  return QMX_STATUS_OK;
}

extern "C" QMX_API qmx_status_t qmx_decomposition_spectral_transform(const qmx_spectral_encoding_s* handle,
                                                                     qmx_matrix_view_t X, qmx_matrix_view_t out) {
  if (handle == nullptr) return QMX_STATUS_NULL_POINTER;
  if (const qmx_status_t s = check_matrix(X); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s = check_matrix(out); s != QMX_STATUS_OK) return s;
  // X of 10 x 200 with 5 fitted components needs an out of 10 x 5. An unfitted handle stops here
  // as well: its component count is 0, while check_matrix has already refused a view without
  // columns.
  if (X.rows != out.rows || static_cast<uint64_t>(X.cols) != handle->n_features ||
      static_cast<uint64_t>(out.cols) != handle->fitted_components) {
    return QMX_STATUS_SHAPE_MISMATCH;
  }
  return guarded("qmx_decomposition_spectral_transform", [&] {
    std::vector<double> codes;
    // The codes are computed in full in a separate buffer, so a failing transform leaves out as it
    // was.
    if (const qmx_status_t s = handle->transform(dense_copy(X), X.rows, codes); s != QMX_STATUS_OK) return s;
    qmx::core::write_dense(codes, out);
    return QMX_STATUS_OK;
  });
}

extern "C" QMX_API qmx_status_t qmx_decomposition_spectral_export_affine(const qmx_spectral_encoding_s* handle,
                                                                         qmx_matrix_view_t weights,
                                                                         qmx_matrix_view_t bias) {
  if (handle == nullptr) return QMX_STATUS_NULL_POINTER;
  // Row standardization and NMF codes are not affine in the spectrum.
  if (handle->method != 0 || handle->row_standardize || handle->fitted_components == 0) {
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (const qmx_status_t s = check_matrix(weights); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s = check_matrix(bias); s != QMX_STATUS_OK) return s;
  const auto k = static_cast<int64_t>(handle->fitted_components);
  const auto p = static_cast<int64_t>(handle->n_features);
  // One row of weights per component and one column per feature; the bias is a single row with one
  // entry per component.
  if (weights.rows != k || bias.rows != 1 || bias.cols != k || weights.cols != p) return QMX_STATUS_SHAPE_MISMATCH;
  return guarded("qmx_decomposition_spectral_export_affine", [&] {
    for (int64_t c = 0; c < k; ++c) {
      // The components lie one after another, p values each, so component c starts at c * p.
      const double* comp = handle->components.data() + c * p;
      double b = 0.0;
      for (int64_t j = 0; j < p; ++j) {
        qmx::core::at(weights, c, j) = comp[j];
        // Moves the offsets into the bias, since the sum of comp[j] * (x[j] - offsets[j]) equals
        // the sum of comp[j] * x[j] plus b. With comp (2, 1) and offsets (3, 4), b is -10; for x =
        // (5, 5) both forms give 5.
        b -= comp[j] * handle->offsets[j];
      }
      qmx::core::at(bias, 0, c) = b;
    }
    return QMX_STATUS_OK;
  });
}
