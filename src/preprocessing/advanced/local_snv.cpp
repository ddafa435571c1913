/*
 * Scales or shifts the rows of a matrix in four ways, each behind its own C handle. Weighted SNV
 * and VSN share weights_transform and weighted_snv_row and differ in where the weights come from:
 * parameters for the first, the training matrix for the second. Piecewise SNV standardizes each
 * window of a row by itself, and local centering adds a learned offset to each column. Fit or load
 * must come before transform; both build their results in local variables and move them into the
 * handle last, so a failure keeps the earlier state. Only VSN and local centering write anything
 * when saved, since the other two can be rebuilt from parameters and width.
 */
#include "preprocessing/advanced/local_snv.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/finite.hpp"
#include "preprocessing/typed_entries.hpp"
#include "preprocessing/typed_transform.hpp"

namespace qmx::pp::advanced {

// Scales the weights in place to sum to 1: 1 1 2 becomes 0.25 0.25 0.5. On false nothing has been
// changed, as the sum is tested before the first division.
bool normalize_weights(std::vector<double>& weights) noexcept {
  double sum = 0.0;
  for (double w : weights) sum += w;
  // The negated comparison also catches a NaN sum, which would pass a test for sum <= 0. An empty
  // vector sums to 0 and is refused here too.
  if (!(sum > 0.0) || !qmx::core::is_finite(sum)) return false;
  for (double& w : weights) w /= sum;
  return true;
}

int64_t first_unnormalized_weight(const std::vector<double>& weights) noexcept {
  for (size_t j = 0; j < weights.size(); ++j) {
    // A NaN fails both comparisons, so the negation reports it as out of range.
    if (!(weights[j] >= 0.0 && weights[j] <= 1.0)) return static_cast<int64_t>(j);
  }
  return -1;
}

// Standardizes one row with its weighted mean and variance; the weights are expected to sum to 1,
// as neither sum is divided by their total. For x = 1 3 with weights 0.5 0.5 and ddof 1, the mean
// is 2, the variance 1 is scaled by 2 / 1 to 2, and the output is about -0.707 and 0.707. Both
// sums are finished before out is written, so out may be x.
void weighted_snv_row(const double* x, const std::vector<double>& weights, int32_t ddof, double eps,
                      double* out) noexcept {
  const int64_t p = static_cast<int64_t>(weights.size());
  const double* w = weights.data();
  double mean = 0.0;
  for (int64_t j = 0; j < p; ++j) mean += w[j] * x[j];
  double var = 0.0;
  for (int64_t j = 0; j < p; ++j) {
    const double d = x[j] - mean;
    var += w[j] * (d * d);
  }
  // Turns the weighted variance into one with ddof degrees of freedom removed: p = 5 and ddof = 1
  // multiply by 5 / 4. With ddof at or above p the divisor would be zero or negative, so the
  // variance is left as it is.
  if (ddof != 0 && ddof < p) var = var * static_cast<double>(p) / static_cast<double>(p - ddof);
  // eps floors the variance, not the deviation.
  const double sd = std::sqrt(std::max(eps, var));
  for (int64_t j = 0; j < p; ++j) out[j] = (x[j] - mean) / sd;
}

// Weights each column by the absolute correlation between its values and the row means, with eps
// as the lowest weight. For rows 1 2 and 3 2, the first column moves exactly with the row means
// 1.5 and 2.5 and gets 1, while the constant second column gets eps. The result is not normalized;
// the caller does that. p must be at least 1, because the row means divide by it.
std::vector<double> vsn_weights(const double* X, int64_t rows, int64_t p, double eps) {
  const size_t cols = static_cast<size_t>(p);
  const double n = static_cast<double>(rows);
  // Column means (each column summed over the rows in order) and row means.
  std::vector<double> cm(cols, 0.0);
  std::vector<double> rho(static_cast<size_t>(rows));
  // One pass gathers both sums: cm builds up across the rows, while s is finished with each row.
  for (int64_t i = 0; i < rows; ++i) {
    const double* x = X + i * p;
    double s = 0.0;
    for (int64_t j = 0; j < p; ++j) {
      cm[static_cast<size_t>(j)] += x[j];
      s += x[j];
    }
    rho[static_cast<size_t>(i)] = s / static_cast<double>(p);
  }
  // With no rows this is 0 / 0, but the NaN goes no further: the loop over rows below does not
  // run, hh stays 0 and each weight falls back to eps.
  for (double& c : cm) c /= n;
  double rho_sum = 0.0;
  for (double r : rho) rho_sum += r;
  const double rho_bar = rho_sum / n;
  double gg = 0.0;
  for (double r : rho) gg += (r - rho_bar) * (r - rho_bar);
  // The norm of the centred row means is shared by all columns. It is 0 when the rows all have the
  // same mean, and then no column has a defined correlation.
  const double g = std::sqrt(gg);

  // Per column: the squared norm of the centred column and its product with the centred
  // row means, accumulated row by row.
  std::vector<double> hh(cols, 0.0);
  std::vector<double> s(cols, 0.0);
  for (int64_t i = 0; i < rows; ++i) {
    const double* x = X + i * p;
    const double dr = rho[static_cast<size_t>(i)] - rho_bar;
    // Columns are the inner loop because the matrix is row-major; hh and s hold a running total
    // for each column, so no centred copy of the matrix is needed.
    for (size_t j = 0; j < cols; ++j) {
      const double dc = x[j] - cm[j];
      hh[j] += dc * dc;
      s[j] += dc * dr;
    }
  }
  std::vector<double> weights(cols);
  for (size_t j = 0; j < cols; ++j) {
    const double hg = std::sqrt(hh[j]) * g;
    // hg is the denominator of the correlation. At or below eps the quotient would be meaningless,
    // so eps is taken instead; a NaN hg fails the comparison and takes the same way out.
    double w = hg > eps ? std::fabs(s[j] / hg) : eps;
    // Raises a correlation that is defined but tiny, so that a column is never weighted below eps.
    if (w < eps) w = eps;
    weights[j] = w;
  }
  return weights;
}

// Gives each window of each row its own mean and deviation. Mean and sum of squares are complete
// before the window is written, and the windows do not overlap, so later windows still read
// untouched input if out is X.
void piecewise_snv_rows(const PiecewiseSNVState& state, const double* X, double* out, int64_t rows) noexcept {
  const int64_t n = state.width;
  for (int64_t i = 0; i < rows; ++i) {
    const double* x = X + i * n;
    double* o = out + i * n;
    for (const Window& w : state.windows) {
      const int64_t len = w.end - w.start;
      double sum = 0.0;
      for (int64_t k = w.start; k < w.end; ++k) sum += x[k];
      const double mean = sum / static_cast<double>(len);
      double ss = 0.0;
      for (int64_t k = w.start; k < w.end; ++k) ss += (x[k] - mean) * (x[k] - mean);
      // If ddof leaves no degree of freedom, the divisor is the window length instead. A window of
      // 4 with ddof 1 divides by 3; a window of 1 with ddof 1 divides by 1, has a variance of 0,
      // and for a finite value and eps above 0 gives an output of 0.
      const int64_t dof = len - state.ddof;
      const double var = dof >= 1 ? ss / static_cast<double>(dof) : ss / static_cast<double>(len);
      // As in weighted_snv_row, the floor is applied before the root: a flat window is divided by
      // sqrt(eps), so an eps of 0.0001 means a divisor of 0.01.
      const double sd = std::sqrt(std::max(state.eps, var));
      for (int64_t k = w.start; k < w.end; ++k) o[k] = (x[k] - mean) / sd;
    }
  }
}

namespace {

// The weighted-SNV weights for a width of p: the given weights (3 when their count is not
// p) or p ones, normalized (1 when their sum is not above 0).
qmx_status_t weighted_snv_weights(const VectorWeightsState& state, int64_t p, std::vector<double>& weights) {
  if (state.has_weights != 0) {
    if (static_cast<int64_t>(state.given_weights.size()) != p) return QMX_STATUS_SHAPE_MISMATCH;
    weights = state.given_weights;
  } else {
    // Equal weights reduce the transform to a plain SNV over the row; for p = 4 each weight
    // becomes 0.25.
    weights.assign(static_cast<size_t>(p), 1.0);
  }
  return normalize_weights(weights) ? QMX_STATUS_OK : QMX_STATUS_INVALID_ARGUMENT;
}

}  // namespace

// Writes nothing, because load works the weights out again from the creation parameters and the
// width.
qmx_status_t weighted_snv_state_save(const qmx_pp_weighted_snv_handle_t* handle, qmx_state_writer_s* writer) noexcept {
  if (handle == nullptr || writer == nullptr) return QMX_STATUS_NULL_POINTER;
  return QMX_STATUS_OK;
}

qmx_status_t weighted_snv_state_load(qmx_pp_weighted_snv_handle_t* handle, qmx_state_reader_s* reader,
                                     int64_t n_features) noexcept {
  if (handle == nullptr || reader == nullptr) return QMX_STATUS_NULL_POINTER;
  // Without columns there would be no weights to normalize; the fit refuses an empty width with
  // the same status.
  if (n_features < 1) return QMX_STATUS_INVALID_ARGUMENT;
  return guard([&] {
    std::vector<double> weights;
    // Shared with the fit, so given weights whose count differs from n_features are refused here
    // in the same way. The reader is required but not read.
    const qmx_status_t s = weighted_snv_weights(*handle, n_features, weights);
    if (s != QMX_STATUS_OK) return s;
    handle->weights = std::move(weights);
    handle->fitted = 1;
    return QMX_STATUS_OK;
  });
}

qmx_status_t vsn_state_save(const qmx_pp_vsn_handle_t* handle, qmx_state_writer_s* writer) noexcept {
  if (handle == nullptr || writer == nullptr) return QMX_STATUS_NULL_POINTER;
  return guard([&] {
    write_f64s(writer, handle->weights);
    return QMX_STATUS_OK;
  });
}

// Unlike weighted SNV, these weights were learned from data and cannot be rebuilt, so they are
// read back and checked for range before the handle changes. They are not normalized again, since
// another division could alter their last bits and with them the output.
qmx_status_t vsn_state_load(qmx_pp_vsn_handle_t* handle, qmx_state_reader_s* reader, int64_t n_features) noexcept {
  if (handle == nullptr || reader == nullptr) return QMX_STATUS_NULL_POINTER;
  return guard([&] {
    std::vector<double> weights;
    // Taken as saved, as a fit normalized them.
    if (!read_feature_vector(reader, n_features, weights, "weights") || first_unnormalized_weight(weights) >= 0) {
      return QMX_STATUS_CORRUPT_BUFFER;
    }
    handle->weights = std::move(weights);
    handle->fitted = 1;
    return QMX_STATUS_OK;
  });
}

qmx_status_t piecewise_snv_state_save(const qmx_pp_piecewise_snv_handle_t* handle,
                                      qmx_state_writer_s* writer) noexcept {
  if (handle == nullptr || writer == nullptr) return QMX_STATUS_NULL_POINTER;
  return QMX_STATUS_OK;
}

// Nothing is read: the windows follow from window_size, which must already be set on the handle,
// and from n_features. The same intervals call as in the fit gives the same partition.
qmx_status_t piecewise_snv_state_load(qmx_pp_piecewise_snv_handle_t* handle, qmx_state_reader_s* reader,
                                      int64_t n_features) noexcept {
  if (handle == nullptr || reader == nullptr) return QMX_STATUS_NULL_POINTER;
  return guard([&] {
    WindowList windows = intervals(n_features, handle->window_size, handle->window_size);
    handle->windows = std::move(windows);
    handle->width = n_features;
    handle->fitted = 1;
    return QMX_STATUS_OK;
  });
}

qmx_status_t local_centering_state_save(const qmx_pp_local_centering_handle_t* handle,
                                        qmx_state_writer_s* writer) noexcept {
  if (handle == nullptr || writer == nullptr) return QMX_STATUS_NULL_POINTER;
  return guard([&] {
    write_f64s(writer, handle->offset);
    return QMX_STATUS_OK;
  });
}

// The offsets are the whole fitted state; the width is not saved but taken from n_features, which
// the length of the vector read has to match.
qmx_status_t local_centering_state_load(qmx_pp_local_centering_handle_t* handle, qmx_state_reader_s* reader,
                                        int64_t n_features) noexcept {
  if (handle == nullptr || reader == nullptr) return QMX_STATUS_NULL_POINTER;
  return guard([&] {
    std::vector<double> offset;
    if (!read_feature_vector(reader, n_features, offset, "offset")) return QMX_STATUS_CORRUPT_BUFFER;
    handle->offset = std::move(offset);
    handle->width = n_features;
    handle->fitted = 1;
    return QMX_STATUS_OK;
  });
}

}  // namespace qmx::pp::advanced

namespace {

namespace adv = qmx::pp::advanced;

// Weighted SNV and VSN transform: the width is the count of the fitted weights.
qmx::core::KernelResult weights_transform(const adv::VectorWeightsState* state, const qmx_matrix_view_t& X,
                                          const qmx_matrix_view_t& out) {
  // Comes before p, which already reads through state. Before a fit the weights are empty and p is
  // 0, so check_transform needs the fitted flag to tell that case apart.
  if (state == nullptr) return QMX_STATUS_NULL_POINTER;
  const int64_t p = static_cast<int64_t>(state->weights.size());
  if (const qmx_status_t s = adv::check_transform(state->fitted != 0, X, out, p); s != QMX_STATUS_OK) return s;
  // Finite in, finite out; a NaN or infinite eps, which create takes, reaches the output.
  const qmx::pp::OutputGuard finite(X, out, qmx::core::is_finite(state->eps));
  const auto* x = static_cast<const double*>(X.data);
  auto* o = static_cast<double*>(out.data);
  for (int64_t i = 0; i < X.rows; ++i)
    adv::weighted_snv_row(x + i * p, state->weights, state->ddof, state->eps, o + i * p);
  return finite.verdict(QMX_STATUS_OK);
}

}  // namespace

// ---- Weighted SNV ----

extern "C" QMX_API qmx_status_t qmx_transform_weighted_snv_create(qmx_pp_weighted_snv_handle_t** out,
                                                                  const double* weights, int64_t n_weights,
                                                                  int32_t ddof, double eps) {
  return adv::create_handle(out, [&](qmx_pp_weighted_snv_handle_t& h) {
    h.eps = eps;
    h.ddof = ddof;
    // has_weights decides in weighted_snv_weights between the given weights and equal ones. Their
    // count is not compared with a width until fit or load, when the width is first known.
    h.has_weights = adv::copy_array_param(weights, n_weights, h.given_weights) ? 1 : 0;
  });
}

extern "C" QMX_API void qmx_transform_weighted_snv_destroy(qmx_pp_weighted_snv_handle_t* handle) {
  adv::destroy_handle(handle);
}

extern "C" QMX_API qmx_status_t qmx_transform_weighted_snv_fit(qmx_pp_weighted_snv_handle_t* handle,
                                                               qmx_matrix_view_t X) {
  if (handle == nullptr) return QMX_STATUS_NULL_POINTER;
  // No columns is refused ahead of the row-stride test, which only a non-empty view meets.
  if (const qmx_status_t s = adv::check_view(X); s != QMX_STATUS_OK) return s;
  if (X.cols == 0) return QMX_STATUS_INVALID_ARGUMENT;
  return adv::guard([&] {
    std::vector<double> weights;
    // Only the column count of X matters here; its values play no part in the weights.
    const qmx_status_t s = adv::weighted_snv_weights(*handle, X.cols, weights);
    if (s != QMX_STATUS_OK) return s;
    handle->weights = std::move(weights);
    handle->fitted = 1;
    return QMX_STATUS_OK;
  });
}

QMX_TYPED_TRANSFORM(qmx_transform_weighted_snv_transform, qmx_pp_weighted_snv_handle_t) {
  return weights_transform(handle, X, out);
}

extern "C" QMX_API qmx_status_t qmx_transform_weighted_snv_is_fitted(const qmx_pp_weighted_snv_handle_t* handle,
                                                                     int32_t* out) {
  return adv::is_fitted(handle, out);
}

// ---- VSN ----

extern "C" QMX_API qmx_status_t qmx_transform_vsn_create(qmx_pp_vsn_handle_t** out, double eps) {
  return adv::create_handle(out, [&](qmx_pp_vsn_handle_t& h) { h.eps = eps; });
}

extern "C" QMX_API void qmx_transform_vsn_destroy(qmx_pp_vsn_handle_t* handle) { adv::destroy_handle(handle); }

extern "C" QMX_API qmx_status_t qmx_transform_vsn_fit(qmx_pp_vsn_handle_t* handle, qmx_matrix_view_t X) {
  if (handle == nullptr) return QMX_STATUS_NULL_POINTER;
  if (const qmx_status_t s = adv::check_view(X); s != QMX_STATUS_OK) return s;
  if (X.cols == 0) return QMX_STATUS_INVALID_ARGUMENT;
  // A NaN or infinity in one cell would spread through its row mean into rho_bar and so into the
  // correlation of every column, so the matrix is tested before any sum is formed.
  if (const qmx_status_t s = adv::check_finite(X); s != QMX_STATUS_OK) return s;
  return adv::guard([&] {
    std::vector<double> weights = adv::vsn_weights(static_cast<const double*>(X.data), X.rows, X.cols, handle->eps);
    // Fails when no weight is above 0, for example when eps is 0 and the columns are all constant:
    // each weight is then 0 and so is the sum.
    if (!adv::normalize_weights(weights)) return QMX_STATUS_INVALID_ARGUMENT;
    handle->weights = std::move(weights);
    handle->fitted = 1;
    return QMX_STATUS_OK;
  });
}

QMX_TYPED_TRANSFORM(qmx_transform_vsn_transform, qmx_pp_vsn_handle_t) {
  return weights_transform(handle, X, out);
}

extern "C" QMX_API qmx_status_t qmx_transform_vsn_is_fitted(const qmx_pp_vsn_handle_t* handle, int32_t* out) {
  return adv::is_fitted(handle, out);
}

// ---- Piecewise SNV ----

extern "C" QMX_API qmx_status_t qmx_transform_piecewise_snv_create(qmx_pp_piecewise_snv_handle_t** out,
                                                                   int32_t window_size, int32_t ddof, double eps) {
  return adv::create_handle(out, [&](qmx_pp_piecewise_snv_handle_t& h) {
    h.window_size = window_size;
    h.ddof = ddof;
    h.eps = eps;
  });
}

extern "C" QMX_API void qmx_transform_piecewise_snv_destroy(qmx_pp_piecewise_snv_handle_t* handle) {
  adv::destroy_handle(handle);
}

extern "C" QMX_API qmx_status_t qmx_transform_piecewise_snv_fit(qmx_pp_piecewise_snv_handle_t* handle,
                                                                qmx_matrix_view_t X) {
  if (handle == nullptr) return QMX_STATUS_NULL_POINTER;
  if (const qmx_status_t s = adv::check_view(X); s != QMX_STATUS_OK) return s;
  return adv::guard([&] {
    // Only the column count of X is used. The windows are built first, since that allocation can
    // throw; windows and width must change together because the row kernel uses width as stride
    // and windows as offsets into the row.
    adv::WindowList windows = adv::intervals(X.cols, handle->window_size, handle->window_size);
    handle->windows = std::move(windows);
    handle->width = X.cols;
    handle->fitted = 1;
    return QMX_STATUS_OK;
  });
}

QMX_TYPED_TRANSFORM(qmx_transform_piecewise_snv_transform, qmx_pp_piecewise_snv_handle_t) {
  if (handle == nullptr) return QMX_STATUS_NULL_POINTER;
  if (const qmx_status_t s = adv::check_transform(handle->fitted != 0, X, out, handle->width); s != QMX_STATUS_OK) {
    return s;
  }
  const qmx::pp::OutputGuard finite(X, out, qmx::core::is_finite(handle->eps));
  adv::piecewise_snv_rows(*handle, static_cast<const double*>(X.data), static_cast<double*>(out.data), X.rows);
  return finite.verdict(QMX_STATUS_OK);
}

extern "C" QMX_API qmx_status_t qmx_transform_piecewise_snv_is_fitted(const qmx_pp_piecewise_snv_handle_t* handle,
                                                                      int32_t* out) {
  return adv::is_fitted(handle, out);
}

// ---- Local centering ----

extern "C" QMX_API qmx_status_t qmx_transform_local_centering_create(qmx_pp_local_centering_handle_t** out) {
  return adv::create_handle(out, [](qmx_pp_local_centering_handle_t&) {});
}

extern "C" QMX_API void qmx_transform_local_centering_destroy(qmx_pp_local_centering_handle_t* handle) {
  adv::destroy_handle(handle);
}

// Learns, for each column, the mean difference between target and X, pairing the two matrices cell
// by cell. A column 1 3 with target 2 6 has differences 1 and 3, so its offset is 4 / 2 = 2, and
// transform later turns a 5 in that column into 7.
extern "C" QMX_API qmx_status_t qmx_transform_local_centering_fit(qmx_pp_local_centering_handle_t* handle,
                                                                  qmx_matrix_view_t X, qmx_matrix_view_t target) {
  if (handle == nullptr) return QMX_STATUS_NULL_POINTER;
  if (const qmx_status_t s = adv::check_fit_pair(X, target); s != QMX_STATUS_OK) return s;
  return adv::guard([&] {
    const int64_t n = X.rows;
    const int64_t p = X.cols;
    const auto* x = static_cast<const double*>(X.data);
    const auto* t = static_cast<const double*>(target.data);
    // Each column's differences summed over the rows in order (NaN with no rows).
    std::vector<double> offset(static_cast<size_t>(p), 0.0);
    for (int64_t i = 0; i < n; ++i) {
      // One index serves both matrices, so they must have the same shape and tightly packed rows
      // of p values.
      for (int64_t j = 0; j < p; ++j) offset[static_cast<size_t>(j)] += t[i * p + j] - x[i * p + j];
    }
    for (double& o : offset) o /= static_cast<double>(n);
    handle->offset = std::move(offset);
    handle->width = p;
    handle->fitted = 1;
    return QMX_STATUS_OK;
  });
}

QMX_TYPED_TRANSFORM(qmx_transform_local_centering_transform, qmx_pp_local_centering_handle_t) {
  if (handle == nullptr) return QMX_STATUS_NULL_POINTER;
  if (const qmx_status_t s = adv::check_transform(handle->fitted != 0, X, out, handle->width); s != QMX_STATUS_OK) {
    return s;
  }
  // No condition is passed to the guard, unlike in the other transforms: there is no eps here that
  // could bring in a NaN or an infinity.
  const qmx::pp::OutputGuard finite(X, out);
  const int64_t p = X.cols;
  const auto* x = static_cast<const double*>(X.data);
  auto* o = static_cast<double*>(out.data);
  const double* offset = handle->offset.data();
  for (int64_t i = 0; i < X.rows; ++i) {
    // Each cell depends only on itself and its column's offset, so the order of the loops does not
    // affect the result.
    for (int64_t j = 0; j < p; ++j) o[i * p + j] = x[i * p + j] + offset[j];
  }
  return finite.verdict(QMX_STATUS_OK);
}

extern "C" QMX_API qmx_status_t qmx_transform_local_centering_is_fitted(const qmx_pp_local_centering_handle_t* handle,
                                                                        int32_t* out) {
  return adv::is_fitted(handle, out);
}
