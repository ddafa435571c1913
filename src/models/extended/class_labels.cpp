/*
 * Turns class labels into checked 32-bit ids and picks the winning class from a row of scores. A
 * fit given a labels view calls check_score_head_request first, then read_label_view, which relies
 * on the shape and overflow checks already made. Labels already held as a vector go through
 * class_count_of instead. No state is kept between calls; failures leave their message in the
 * context and return a status.
 */
#include "models/extended/class_labels.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

#include "core/status.hpp"
#include "core/view.hpp"
#include "models/model.hpp"

namespace qmx::core {

namespace {

// Entry (i, j) of a labels view of any of the four data types, as a double.
double label_value(const qmx_matrix_view_t& v, int64_t i, int64_t j) noexcept {
  // Strides count elements, not bytes, since the offset indexes a typed pointer.
  const int64_t e = i * v.row_stride + j * v.col_stride;
  switch (v.dtype) {
    case QMX_DTYPE_F32:
      return static_cast<double>(static_cast<const float*>(v.data)[e]);
    case QMX_DTYPE_I32:
      return static_cast<double>(static_cast<const int32_t*>(v.data)[e]);
    case QMX_DTYPE_I64:
      return static_cast<double>(static_cast<const int64_t*>(v.data)[e]);
    case QMX_DTYPE_F64:
    default:
      return static_cast<const double*>(v.data)[e];
  }
}

}  // namespace

qmx_status_t class_count_of(Context& ctx, const std::vector<int32_t>& labels, int64_t& K) {
  int64_t largest = 0;
  for (const int32_t label : labels) {
    if (label < 0) {
      ctx.set_error("class labels must be non-negative");
      return QMX_STATUS_INVALID_ARGUMENT;
    }
    if (label > largest) largest = label;
  }
  // The count is stored in 32 bits: the largest id itself has no room for its class.
  if (largest == std::numeric_limits<int32_t>::max()) {
    ctx.set_error("class labels must be below 2147483647");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  // Ids with no rows still count: labels {0, 2, 2} give K = 3, although class 1 is empty.
  K = largest + 1;
  return QMX_STATUS_OK;
}

int32_t predicted_class(const double* scores, int64_t K) noexcept {
  // Starting at minus infinity with winner 0, a row holding only NaN or minus infinity yields
  // class 0.
  double best = -std::numeric_limits<double>::infinity();
  int32_t winner = 0;
  for (int64_t k = 0; k < K; ++k) {
    if (scores[k] > best) {
      best = scores[k];
      winner = static_cast<int32_t>(k);
    }
  }
  return winner;
}

qmx_status_t check_score_head_request(Context& ctx, const Config& config, const qmx_matrix_view_t& X,
                                      const qmx_matrix_view_t& labels, int32_t n_classes,
                                      const char* component_message) {
  if (const qmx_status_t s = check_model_view(&ctx, X, "X"); s != QMX_STATUS_OK) return s;
  if (X.rows < 1 || X.cols < 1) {
    ctx.set_error("X matrix must be non-empty");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (n_classes < 2) {
    ctx.set_errorf("n_classes must be >= 2; got %d", n_classes);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (config.n_components < 1) {
    ctx.set_error(component_message);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (const qmx_status_t s = validate_nonnull_view(labels); s != QMX_STATUS_OK) {
    ctx.set_errorf("labels matrix view is invalid: %s", status_to_string(s));
    return s;
  }
  // Must precede the overflow test, which divides by labels.rows. X has at least one row here, so
  // empty labels cannot match.
  if (labels.rows == 0) {
    ctx.set_error("label count must match X rows");
    return QMX_STATUS_SHAPE_MISMATCH;
  }
  if (labels.cols > std::numeric_limits<int64_t>::max() / labels.rows) {
    ctx.set_error("label count overflows int64");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  // Only the product matters: six X rows accept labels shaped 6 x 1, 1 x 6 or 2 x 3.
  if (labels.rows * labels.cols != X.rows) {
    ctx.set_error("label count must match X rows");
    return QMX_STATUS_SHAPE_MISMATCH;
  }
  return QMX_STATUS_OK;
}

qmx_status_t read_label_view(Context& ctx, const qmx_matrix_view_t& labels, int32_t n_classes,
                             std::vector<int32_t>& out) {
  out.clear();
  out.reserve(static_cast<size_t>(labels.rows * labels.cols));
  const double limit = static_cast<double>(n_classes);
  for (int64_t i = 0; i < labels.rows; ++i) {
    for (int64_t j = 0; j < labels.cols; ++j) {
      const double v = label_value(labels, i, j);
      // Tested as a double before the cast, so the conversion to int32_t below stays in range.
      // With n_classes = 3, 2.0 passes, while 3.0, 1.5 and NaN are refused; out then keeps the
      // entries read before the bad one.
      if (!std::isfinite(v) || std::floor(v) != v || v < 0.0 || !(v < limit)) {
        ctx.set_errorf("labels must be integer class ids in [0, %d)", n_classes);
        return QMX_STATUS_INVALID_ARGUMENT;
      }
      out.push_back(static_cast<int32_t>(v));
    }
  }
  return QMX_STATUS_OK;
}

}  // namespace qmx::core
