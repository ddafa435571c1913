/*
 * Scores the columns of a row-major matrix of doubles, remembers which ones to keep, and later
 * copies just those columns out of other matrices of the same width. Both filters run on one state
 * record and one fit; a flag set at creation decides whether the score is the variance or the
 * absolute correlation with a target y. A fit turns scores into a list of column indices, and the
 * transform and the size query read that list, so they report an unfitted state until a fit has
 * succeeded. The C entry points at the end test the handle and pass on to this shared code.
 */
#include "preprocessing/advanced/column_filters.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <utility>

#include "numerics/rounding_bounds.hpp"

namespace qmx::pp::advanced {

namespace {

// Increasing score with NaN below every number, so the order is a strict weak one.
bool score_less(double a, double b) noexcept {
  // The test on b must come first: with two NaNs neither is less than the other, so they tie and
  // keep their index order in the stable sort.
  if (std::isnan(b)) return false;
  if (std::isnan(a)) return true;
  return a < b;
}

// The copy may allocate, so it runs inside guard: this function is noexcept and an escaping
// std::bad_alloc would end the process. A null handle counts as unfitted here, unlike in fit and
// transform, which report a null pointer.
qmx_status_t selected_of(const SelectorState* state, std::vector<int64_t>& out) noexcept {
  if (state == nullptr || state->fitted == 0) return QMX_STATUS_NOT_FITTED;
  return guard([&] {
    out = state->selected;
    return QMX_STATUS_OK;
  });
}

// The null test on out comes first, so a call with both pointers null reports the null pointer,
// not the unfitted state.
qmx_status_t output_cols_of(const SelectorState* state, int64_t* out) noexcept {
  if (out == nullptr) return QMX_STATUS_NULL_POINTER;
  if (state == nullptr || state->fitted == 0) return QMX_STATUS_NOT_FITTED;
  *out = static_cast<int64_t>(state->selected.size());
  return QMX_STATUS_OK;
}

}  // namespace

// A top_k of 1 or more ranks the columns and ignores the threshold; 0 or less applies the
// threshold alone. Scores {3, 1, 3, 2} with top_k = 2 sort to the order 1, 3, 0, 2 and keep {0,
// 2}; with top_k = 1 only column 2 stays, the later of the two tied at 3.
std::vector<int64_t> select_columns(const std::vector<double>& scores, int32_t top_k, double threshold) {
  const auto d = static_cast<int64_t>(scores.size());
  std::vector<int64_t> selected;
  if (top_k >= 1) {
    std::vector<int64_t> order(static_cast<size_t>(d));
    std::iota(order.begin(), order.end(), int64_t{0});
    // Stability is what settles ties: equal scores stay in increasing index order, so the cut
    // taken from the end favours the higher index.
    std::stable_sort(order.begin(), order.end(), [&](int64_t a, int64_t b) {
      return score_less(scores[static_cast<size_t>(a)], scores[static_cast<size_t>(b)]);
    });
    // A top_k beyond the column count keeps every column, still listed by increasing score and not
    // by index.
    const int64_t k = std::min<int64_t>(top_k, d);
    selected.assign(order.end() - k, order.end());
  } else {
    for (int64_t j = 0; j < d; ++j) {
      // Strictly above: a score equal to the threshold is dropped, and a NaN fails the comparison.
      // The result is in increasing column order and may be empty.
      if (scores[static_cast<size_t>(j)] > threshold) selected.push_back(j);
    }
  }
  return selected;
}

// Means are formed in a first pass and deviations from them in a second. y is read only for the
// correlation, where it must hold one value per row of X.
std::vector<double> filter_scores(bool correlation, const qmx_matrix_view_t& X, const double* y) {
  const auto* x = static_cast<const double*>(X.data);
  const int64_t m = X.rows;
  const int64_t d = X.cols;
  const double count = static_cast<double>(m);

  // Column sums in row order, a row at a time so the matrix streams once per pass.
  std::vector<double> mu(static_cast<size_t>(d), 0.0);
  for (int64_t i = 0; i < m; ++i) {
    for (int64_t j = 0; j < d; ++j) mu[static_cast<size_t>(j)] += x[i * d + j];
  }
  for (double& v : mu) v /= count;

  std::vector<double> scores(static_cast<size_t>(d), 0.0);
  if (!correlation) {
    // Population variance (divisor m).
    for (int64_t i = 0; i < m; ++i) {
      for (int64_t j = 0; j < d; ++j) {
        const double e = x[i * d + j] - mu[static_cast<size_t>(j)];
        scores[static_cast<size_t>(j)] += e * e;
      }
    }
    // A column constant once centred keeps only what centring rounded off its mean: its
    // variance is exactly 0, whether or not the mean is a double.
    for (int64_t j = 0; j < d; ++j) {
      double& v = scores[static_cast<size_t>(j)];
      // At this point v is the sum of squared deviations, so its root is the centred column's
      // norm, which is what the constancy test takes. For the column 1, 2, 3, 4 the mean is 2.5,
      // the sum 5 and the score 5 / 4 = 1.25.
      v = numerics::constant_once_centred(std::sqrt(v), mu[static_cast<size_t>(j)], m) ? 0.0 : v / count;
    }
  } else {
    double sum_y = 0.0;
    for (int64_t i = 0; i < m; ++i) sum_y += y[i];
    const double y_mean = sum_y / count;
    double ss_y = 0.0;
    for (int64_t i = 0; i < m; ++i) ss_y += (y[i] - y_mean) * (y[i] - y_mean);
    // A y constant once centred has only the rounding of its mean left: every column scores 0.
    if (numerics::constant_once_centred(std::sqrt(ss_y), y_mean, m)) return scores;
    const double sigma_y = std::sqrt(ss_y);
    std::vector<double> ss_x(static_cast<size_t>(d), 0.0);
    std::vector<double> cross(static_cast<size_t>(d), 0.0);
    for (int64_t i = 0; i < m; ++i) {
      const double ey = y[i] - y_mean;
      for (int64_t j = 0; j < d; ++j) {
        const double e = x[i * d + j] - mu[static_cast<size_t>(j)];
        ss_x[static_cast<size_t>(j)] += e * e;
        cross[static_cast<size_t>(j)] += e * ey;
      }
    }
    for (int64_t j = 0; j < d; ++j) {
      const double sigma_x = std::sqrt(ss_x[static_cast<size_t>(j)]);
      if (numerics::constant_once_centred(sigma_x, mu[static_cast<size_t>(j)], m)) continue;  // scores 0
      // No division by the row count is needed, as it would cancel between numerator and
      // denominator. With x = 1, 2, 3 and y = 6, 4, 2 the cross sum is -4, the squares sum to 2
      // and 8, the denominator is 4 and the score is 1 up to rounding.
      const double denom = sigma_x * sigma_y;
      // The product of two tiny deviations can underflow to 0, and a NaN denominator also fails
      // this test; both score 0 instead of dividing.
      scores[static_cast<size_t>(j)] = denom > 0.0 ? std::fabs(cross[static_cast<size_t>(j)] / denom) : 0.0;
    }
  }
  return scores;
}

qmx_status_t variance_fit(SelectorState& state, const qmx_matrix_view_t& X, const double* y, int64_t n_y) {
  if (const qmx_status_t s = check_view(X); s != QMX_STATUS_OK) return s;
  // Only the correlation filter needs y, so the variance filter can pass a null pointer and a
  // length of 0.
  if (state.correlation != 0 && (y == nullptr || n_y != X.rows)) return QMX_STATUS_SHAPE_MISMATCH;
  const std::vector<double> scores = filter_scores(state.correlation != 0, X, y);
  std::vector<int64_t> selected = select_columns(scores, state.top_k, state.threshold);
  // Scores and selection are complete before the state is touched, and the steps from here on
  // cannot throw. A refit that runs out of memory therefore leaves the earlier selection and width
  // in place together.
  state.selected = std::move(selected);
  state.width = X.cols;
  state.fitted = 1;
  return QMX_STATUS_OK;
}

// Does not test the fitted flag itself; filter_transform does so before calling.
qmx_status_t selector_transform(const SelectorState& state, const qmx_matrix_view_t& X,
                                const qmx_matrix_view_t& out) noexcept {
  if (const qmx_status_t s = check_view(X); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s = check_view(out); s != QMX_STATUS_OK) return s;
  const auto k = static_cast<int64_t>(state.selected.size());
  // The width must be that of the fitted matrix, which keeps the stored indices within each row of
  // X. The output needs exactly as many columns as were selected.
  if (X.cols != state.width || out.rows != X.rows || out.cols != k) return QMX_STATUS_SHAPE_MISMATCH;
  const auto* x = static_cast<const double*>(X.data);
  auto* o = static_cast<double*>(out.data);
  for (int64_t i = 0; i < X.rows; ++i) {
    // Output columns follow selection order: with {2, 0} selected, a row (a, b, c) becomes (c, a).
    // The output must not overlap X, since a value written early could be one still to be read.
    for (int64_t j = 0; j < k; ++j) o[i * k + j] = x[i * X.cols + state.selected[static_cast<size_t>(j)]];
  }
  return QMX_STATUS_OK;
}

qmx_status_t variance_filter_selected(const qmx_filter_variance_handle_t* handle, std::vector<int64_t>& out) noexcept {
  return selected_of(handle, out);
}
qmx_status_t correlation_filter_selected(const qmx_filter_correlation_handle_t* handle,
                                         std::vector<int64_t>& out) noexcept {
  return selected_of(handle, out);
}

}  // namespace qmx::pp::advanced

namespace adv = qmx::pp::advanced;

namespace {

// A template so that both handle types, which derive from the same state record, share the tests.
template <class H>
qmx_status_t filter_transform(H* handle, const qmx_matrix_view_t& X, const qmx_matrix_view_t& out) noexcept {
  if (handle == nullptr) return QMX_STATUS_NULL_POINTER;
  if (handle->fitted == 0) return QMX_STATUS_NOT_FITTED;
  return adv::selector_transform(*handle, X, out);
}

}  // namespace

// ---- Variance filter -----------------------------------------------------------------------

extern "C" QMX_API qmx_status_t qmx_feature_selection_variance_create(qmx_filter_variance_handle_t** out,
                                                                      double threshold, int top_k) {
  return adv::create_handle(out, [&](qmx_filter_variance_handle_t& h) {
    h.correlation = 0;
    h.threshold = threshold;
    h.top_k = top_k;
  });
}

extern "C" QMX_API void qmx_feature_selection_variance_destroy(qmx_filter_variance_handle_t* handle) {
  adv::destroy_handle(handle);
}

extern "C" QMX_API qmx_status_t qmx_feature_selection_variance_fit(qmx_filter_variance_handle_t* handle,
                                                                   qmx_matrix_view_t X) {
  if (handle == nullptr) return QMX_STATUS_NULL_POINTER;
  // The fit may throw std::bad_alloc, which must not cross the C interface, hence the guard.
  return adv::guard([&] { return adv::variance_fit(*handle, X, nullptr, 0); });
}

extern "C" QMX_API qmx_status_t qmx_feature_selection_variance_transform(qmx_filter_variance_handle_t* handle,
                                                                         qmx_matrix_view_t X, qmx_matrix_view_t out) {
  return filter_transform(handle, X, out);
}

extern "C" QMX_API qmx_status_t qmx_feature_selection_variance_output_cols(const qmx_filter_variance_handle_t* handle,
                                                                           int64_t* out) {
  return adv::output_cols_of(handle, out);
}

extern "C" QMX_API qmx_status_t qmx_feature_selection_variance_is_fitted(const qmx_filter_variance_handle_t* handle,
                                                                         int32_t* out) {
  return adv::is_fitted(handle, out);
}

// ---- Correlation filter --------------------------------------------------------------------

extern "C" QMX_API qmx_status_t qmx_feature_selection_correlation_create(qmx_filter_correlation_handle_t** out,
                                                                         double threshold, int top_k) {
  return adv::create_handle(out, [&](qmx_filter_correlation_handle_t& h) {
    // This flag is what makes the shared fit require y and score by correlation.
    h.correlation = 1;
    h.threshold = threshold;
    h.top_k = top_k;
  });
}

extern "C" QMX_API void qmx_feature_selection_correlation_destroy(qmx_filter_correlation_handle_t* handle) {
  adv::destroy_handle(handle);
}

extern "C" QMX_API qmx_status_t qmx_feature_selection_correlation_fit(qmx_filter_correlation_handle_t* handle,
                                                                      qmx_matrix_view_t X, const double* y,
                                                                      int64_t n_y) {
  if (handle == nullptr) return QMX_STATUS_NULL_POINTER;
  return adv::guard([&] { return adv::variance_fit(*handle, X, y, n_y); });
}

extern "C" QMX_API qmx_status_t qmx_feature_selection_correlation_transform(qmx_filter_correlation_handle_t* handle,
                                                                            qmx_matrix_view_t X,
                                                                            qmx_matrix_view_t out) {
  return filter_transform(handle, X, out);
}

extern "C" QMX_API qmx_status_t qmx_feature_selection_correlation_output_cols(
    const qmx_filter_correlation_handle_t* handle, int64_t* out) {
  // Callers size the transform's output from this count after each fit, since under a threshold it
  // depends on the data.
  return adv::output_cols_of(handle, out);
}

extern "C" QMX_API qmx_status_t qmx_feature_selection_correlation_is_fitted(
    const qmx_filter_correlation_handle_t* handle, int32_t* out) {
  return adv::is_fitted(handle, out);
}
