// PLS on data with missing cells (NaN or an infinity): each column is centred by the mean
// of its present cells and every missing cell becomes 0, that is the mean is imputed; the
// solve is the SIMPLS kernel. Prediction skips missing cells the same way.
#include <cmath>
#include <vector>

#include "models/extended/extended_pls.hpp"
#include "numerics/centring.hpp"
#include "numerics/rounding_bounds.hpp"

namespace qmx::core {

namespace {

bool present(double v) { return std::fabs(v) <= 1.7976931348623157e308; }

// Means over present cells (0 for a column without one), then present cells centred and
// missing cells set to 0. Each column's size for the kernel's rounding levels is left in
// `sizes`: the norm of its centred present cells with what centring rounded off them, as the
// frame sizes centred data; a column constant once centred is made exactly zero, size 0.
// Returns the Frobenius norm of the sizes.
double centre_present_cells(std::vector<double>& M, uint64_t rows, uint64_t cols, std::vector<double>& mean,
                            std::vector<double>& sizes) {
  mean.assign(cols, 0.0);
  std::vector<uint64_t> count(cols, 0);
  for (uint64_t i = 0; i < rows; ++i) {
    for (uint64_t j = 0; j < cols; ++j) {
      const double v = M[i * cols + j];
      if (present(v)) {
        mean[j] += v;
        ++count[j];
      }
    }
  }
  for (uint64_t j = 0; j < cols; ++j) mean[j] = count[j] > 0 ? mean[j] / static_cast<double>(count[j]) : 0.0;
  for (uint64_t i = 0; i < rows; ++i) {
    for (uint64_t j = 0; j < cols; ++j) {
      double& v = M[i * cols + j];
      v = present(v) ? v - mean[j] : 0.0;
    }
  }
  column_norms(M.data(), rows, cols, sizes);
  for (uint64_t j = 0; j < cols; ++j) {
    const int64_t present_rows = static_cast<int64_t>(count[j]);
    if (sizes[j] == 0.0 || numerics::constant_once_centred(sizes[j], mean[j], present_rows)) {
      for (uint64_t i = 0; i < rows; ++i) M[i * cols + j] = 0.0;
      sizes[j] = 0.0;
    } else {
      sizes[j] = numerics::centred_column_size(sizes[j], mean[j], present_rows);
    }
  }
  return numerics::norm_in_unit(sizes.data(), sizes.size());
}

}  // namespace

qmx_status_t fit_missing_aware_nipals(Context& ctx, const Config& config, const qmx_matrix_view_t& Xv,
                                      const qmx_matrix_view_t& Yv, WeightedPlsResult& out) {
  clear_result(out);
  FrameData d;
  if (const qmx_status_t s = load_frame_data(ctx, Xv, Yv, d, NonFinite::kAllow); s != QMX_STATUS_OK) return s;
  const uint64_t n = d.n, p = d.p, q = d.q;
  // The kernel's tests are taken against the centred present cells it works on.
  std::vector<double> x_sizes, y_sizes;
  KernelSizes sizes;
  sizes.x = centre_present_cells(d.X, n, p, out.x_mean, x_sizes);
  sizes.y = centre_present_cells(d.Y, n, q, out.y_mean, y_sizes);
  sizes.columns = x_sizes.data();
  const uint64_t A = frame_component_count(config.n_components, p, n);
  simple_simpls(d.X, d.Y, n, p, q, A, out.coefficients, nullptr, &sizes);
  finish_result(ctx, out, p, q, A);
  return QMX_STATUS_OK;
}

void predict_missing_aware_nipals(const WeightedPlsResult& model, const qmx_matrix_view_t& X,
                                  std::vector<double>& out) {
  const uint64_t m = X.rows > 0 ? static_cast<uint64_t>(X.rows) : 0;
  const uint64_t p = model.x_mean.size();
  const uint64_t q = model.y_mean.size();
  out.assign(m * q, 0.0);
  if (m == 0 || q == 0) return;
  const double* data = static_cast<const double*>(X.data);
  for (uint64_t r = 0; r < m; ++r) {
    const double* row = data + static_cast<int64_t>(r) * X.row_stride;
    for (uint64_t k = 0; k < q; ++k) {
      double s = model.y_mean[k];
      for (uint64_t j = 0; j < p; ++j) {
        const double v = row[static_cast<int64_t>(j) * X.col_stride];
        if (present(v)) s += (v - model.x_mean[j]) * model.coefficients[j * q + k];
      }
      out[r * q + k] = s;
    }
  }
}

}  // namespace qmx::core
