// Successive projections: residual columns reduced against one new basis vector at a
// time, and the column autoscaling its callers apply first.
#include "selection/successive_projections.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "models/pls_kernels.hpp"
#include "numerics/centring.hpp"
#include "numerics/data_unit.hpp"
#include "numerics/rounding_bounds.hpp"
#include "selection/selection_frame.hpp"

namespace qmx::core::selection {

qmx_status_t check_projection_request(Context& ctx, const Config& cfg, const qmx_matrix_view_t& X,
                                      const qmx_matrix_view_t& Y, int top_k, const char* method) {
  if (const qmx_status_t s = check_request(ctx, X, Y, method); s != QMX_STATUS_OK) return s;
  if (top_k < 1 || top_k > X.cols) {
    ctx.set_errorf("top_k must be in [1, %lld]; got %d", static_cast<long long>(X.cols), top_k);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  return check_n_components(ctx, cfg, X.cols);
}

SuccessiveProjections::SuccessiveProjections(std::vector<double> columns, int64_t n, int64_t m,
                                             std::vector<double> sizes)
    : n_(n),
      m_(m),
      V_(std::move(columns)),
      norm_(static_cast<size_t>(m)),
      b_(static_cast<size_t>(n)),
      d_(static_cast<size_t>(m)),
      chosen_(static_cast<size_t>(m), 0),
      size_(std::move(sizes)) {
  compute_norms();
  if (size_.empty()) size_ = norm_;
}

void SuccessiveProjections::compute_norms() {
  std::fill(norm_.begin(), norm_.end(), 0.0);
  for (int64_t i = 0; i < n_; ++i) {
    const double* row = V_.data() + i * m_;
    for (int64_t j = 0; j < m_; ++j) norm_[j] += row[j] * row[j];
  }
  for (double& v : norm_) v = std::sqrt(v);
  norms_valid_ = true;
}

void SuccessiveProjections::choose(int64_t c) {
  chosen_[static_cast<size_t>(c)] = 1;
  if (!norms_valid_) compute_norms();
  const double norm = norm_[static_cast<size_t>(c)];
  // An n-term product and an update per basis vector met; the one more covers SPA's autoscaling.
  const int64_t roundings = (n_ + 4) * (basis_ + 1);
  if (!(norm > numerics::rounding_level(size_[static_cast<size_t>(c)], roundings))) return;
  ++basis_;
  for (int64_t i = 0; i < n_; ++i) b_[i] = V_[static_cast<size_t>(i * m_ + c)] / norm;

  // Row by row across the columns, so each column's sums still run down its rows in order
  // while the inner loops stay contiguous.
  std::fill(d_.begin(), d_.end(), 0.0);
  for (int64_t i = 0; i < n_; ++i) {
    const double bi = b_[i];
    const double* row = V_.data() + i * m_;
    for (int64_t j = 0; j < m_; ++j) d_[j] += bi * row[j];
  }
  std::fill(norm_.begin(), norm_.end(), 0.0);
  for (int64_t i = 0; i < n_; ++i) {
    const double bi = b_[i];
    double* row = V_.data() + i * m_;
    for (int64_t j = 0; j < m_; ++j) {
      row[j] -= d_[j] * bi;
      norm_[j] += row[j] * row[j];
    }
  }
  for (double& v : norm_) v = std::sqrt(v);
}

int64_t SuccessiveProjections::best(double& norm) {
  if (!norms_valid_) compute_norms();
  int64_t winner = -1;
  double best_norm = -std::numeric_limits<double>::infinity();
  for (int64_t j = 0; j < m_; ++j) {
    if (chosen_[static_cast<size_t>(j)] == 0 && norm_[static_cast<size_t>(j)] > best_norm) {
      best_norm = norm_[static_cast<size_t>(j)];
      winner = j;
    }
  }
  norm = best_norm;
  return winner;
}

std::vector<double> autoscale_columns(std::vector<double>& Z, int64_t n, int64_t p) {
  std::vector<double> mean(static_cast<size_t>(p), 0.0), ss(static_cast<size_t>(p), 0.0);
  pls::add_rows_into(mean.data(), Z.data(), n, p);
  for (double& v : mean) v = v / static_cast<double>(n);
  pls::subtract_from_rows(Z.data(), n, p, mean.data(), false, ss.data());
  // A column constant once centred (a single row's among them) is exactly zero, size 0.
  std::vector<char> constant(static_cast<size_t>(p), 0);
  numerics::zero_constant_columns(Z.data(), n, p, mean.data(), ss.data(), constant.data());
  std::vector<double> size(static_cast<size_t>(p), 0.0), divisor(static_cast<size_t>(p), 1.0);
  for (int64_t j = 0; j < p; ++j) {
    if (constant[j] != 0) continue;
    const double sd = std::sqrt(ss[j] / static_cast<double>(n - 1));
    divisor[j] = std::isfinite(sd) ? sd : numerics::data_unit_of(std::fabs(mean[j])).value();
    // The centred column over its divisor, with what centring rounded off it (the mean over
    // the divisor): the size of the column the projections work on.
    const double centred = numerics::column_norm_from_squares(Z.data(), n, p, j, ss[j]);
    size[j] = numerics::centred_column_size(centred / divisor[j], mean[j] / divisor[j], n);
  }
  pls::divide_rows_by(Z.data(), n, p, divisor.data());
  return size;
}

}  // namespace qmx::core::selection
