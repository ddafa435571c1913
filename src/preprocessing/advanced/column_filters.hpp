// Variance and correlation filters: score every column, keep the top_k best (listed by
// increasing score, ties at the cut keeping the higher indices) or those above a threshold.
#pragma once

#include <cstdint>
#include <vector>

#include "preprocessing/advanced/advanced_transform.hpp"
#include "virazo/advanced_transforms.h"

namespace qmx::pp::advanced {

struct SelectorState {
  uint8_t fitted = 0;
  uint8_t correlation = 0;  // 0 variance filter, 1 correlation filter
  double threshold = 0.0;
  int32_t top_k = -1;
  int64_t width = 0;
  std::vector<int64_t> selected;  // kept columns in selection order
};

// Column scores of a checked view: population variance, or with `correlation` the absolute
// Pearson correlation with y (0 where a deviation vanishes); sums over the rows in order.
std::vector<double> filter_scores(bool correlation, const qmx_matrix_view_t& X, const double* y);

// The selection rule on finished scores (NaN ranks lowest and never passes a threshold).
std::vector<int64_t> select_columns(const std::vector<double>& scores, int32_t top_k, double threshold);

// The shared fit (view tests, y tests for the correlation filter, scores, selection);
// leaves the record unchanged on failure. May throw std::bad_alloc.
qmx_status_t variance_fit(SelectorState& state, const qmx_matrix_view_t& X, const double* y, int64_t n_y);

// The shared transform tests after the handle and fitted tests, then the column copy.
qmx_status_t selector_transform(const SelectorState& state, const qmx_matrix_view_t& X,
                                const qmx_matrix_view_t& out) noexcept;

// The kept column indices in selection order into `out`: 6 for a null or unfitted handle,
// 9 out of memory, else 0.
qmx_status_t variance_filter_selected(const qmx_filter_variance_handle_t* handle, std::vector<int64_t>& out) noexcept;
qmx_status_t correlation_filter_selected(const qmx_filter_correlation_handle_t* handle,
                                         std::vector<int64_t>& out) noexcept;

}  // namespace qmx::pp::advanced

struct qmx_filter_variance_handle : qmx::pp::advanced::SelectorState {};
struct qmx_filter_correlation_handle : qmx::pp::advanced::SelectorState {};
