/*
 * Checks a wrapper's pointers, packs fitted numbers into a named result container, and derives
 * in-sample predictions and their error. A wrapper calls open_frame first, outside the exception
 * guard; the packing helpers throw on inconsistent shapes, so they belong inside the guarded body
 * that run_frame sets up. Double matrices go through put_matrix, which compares the shape with the
 * number of values before storing. For an affine fit, pack_affine_fit first computes predictions,
 * then their error, and only then gives its vectors away to the container. The one piece of shared
 * state is the test fault pointer, which the guarded body consults as it starts.
 */
#include "capi/method_result_frame.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/alloc.hpp"
#include "models/metrics.hpp"
#include "numerics/data_unit.hpp"

namespace qmx::capi {

namespace {

[[noreturn]] void producer_fault(const char* what) { throw std::logic_error(what); }

// rows x cols as an element count; the shape of a stored matrix must allow one.
size_t cell_count(int64_t rows, int64_t cols) {
  int64_t count = 0;
  if (!core::checked_mul(rows, cols, &count)) producer_fault("matrix shape is negative or overflows");
  return static_cast<size_t>(count);
}

// The test-only fault of every wrapper's guarded body; never set in normal use.
void (*g_core_fault)() = nullptr;

}  // namespace

namespace detail {
void core_fault_point() {
  if (g_core_fault != nullptr) g_core_fault();
}
}  // namespace detail

qmx_status_t open_frame(Context* ctx, const char* name, MethodResult** out,
                        std::initializer_list<const void*> required) noexcept {
  if (out == nullptr) return QMX_STATUS_NULL_POINTER;
  *out = nullptr;
  if (ctx == nullptr) return QMX_STATUS_NULL_POINTER;
  // The message names the wrapper and not the argument, and the scan stops at the first null. By
  // now *out is cleared, so a refused call cannot leave a stale pointer with the caller.
  for (const void* p : required) {
    if (p == nullptr) {
      ctx->set_errorf("null pointer in %s", name);
      return QMX_STATUS_NULL_POINTER;
    }
  }
  return QMX_STATUS_OK;
}

qmx_status_t refuse_shape(Context* ctx, const char* message) noexcept {
  ctx->set_error(message);
  return QMX_STATUS_SHAPE_MISMATCH;
}

qmx_status_t refuse_value(Context* ctx, const char* message) noexcept {
  ctx->set_error(message);
  return QMX_STATUS_INVALID_ARGUMENT;
}

void put_matrix(MethodResult& r, const char* name, std::vector<double> values, int64_t rows, int64_t cols) {
  // The comparison comes before the move, while the vector still has its size. A 2 x 3 shape needs
  // exactly 6 values; 5 or 7 both throw and nothing is stored.
  if (cell_count(rows, cols) != values.size()) producer_fault("matrix shape does not match its values");
  r.set_double_matrix(name, std::move(values), rows, cols);
}

void put_row(MethodResult& r, const char* name, std::vector<double> values) {
  // The length is read before the move, since a moved-from vector could report 0 columns.
  const auto cols = static_cast<int64_t>(values.size());
  put_matrix(r, name, std::move(values), 1, cols);
}

// Storing a name again replaces its earlier value.
void put_scalar(MethodResult& r, const char* name, double value) { r.scalars.insert_or_assign(name, value); }

void put_count_series(MethodResult& r, const char* name, std::vector<int64_t> counts) {
  const auto length = static_cast<int64_t>(counts.size());
  put_count_series(r, name, std::move(counts), length);
}

void put_count_series(MethodResult& r, const char* name, std::vector<int64_t> counts, int64_t length) {
  // The doubles are built while counts is still intact. A wrong length throws here, before the
  // integer entry is written. Above 2^53 the doubles may be rounded, while the integers stay
  // exact.
  put_matrix(r, name, i64_to_double_vector(counts), 1, length);
  r.int64_vectors.insert_or_assign(std::string(name) + "_i64", std::move(counts));
}

void put_indexed_matrix(MethodResult& r, const char* prefix, int64_t index, std::vector<double> values, int64_t rows,
                        int64_t cols) {
  // The temporary string lives until the call ends, so its c_str() stays valid. Prefix
  // "block_coefficients_" with index 2 gives "block_coefficients_2".
  put_matrix(r, (prefix + std::to_string(index)).c_str(), std::move(values), rows, cols);
}

std::vector<double> i64_to_double_vector(const std::vector<int64_t>& values) {
  std::vector<double> out(values.size());
  for (size_t i = 0; i < values.size(); ++i) out[i] = static_cast<double>(values[i]);
  return out;
}

double in_sample_rmse(const std::vector<double>& predictions, const qmx_matrix_view_t& Y) {
  // Returning here avoids a division by zero cells; the size of predictions is then not checked.
  if (Y.rows <= 0 || Y.cols <= 0) return 0.0;
  const size_t cells = cell_count(Y.rows, Y.cols);
  if (predictions.size() != cells) producer_fault("predictions do not have Y's shape");
  const int64_t q = Y.cols;
  // The squares are summed in the residuals' unit (the power of two nearest the largest), so
  // that none leaves the normal range for Y far from 1: wherever the plain squares stay in
  // it, the same value.
  double largest = 0.0;
  for (int64_t i = 0; i < Y.rows; ++i) {
    const double* row = predictions.data() + i * q;
    // fmax passes over a NaN residual, so it does not spoil the scale, but it still enters the sum
    // below.
    for (int64_t j = 0; j < q; ++j) largest = std::fmax(largest, std::fabs(core::element_as_double(Y, i, j) - row[j]));
  }
  const numerics::DataUnit unit = numerics::data_unit_of(largest);
  // The factor 2^-exponent is split in two because it may itself overflow: for exponent -1074 it
  // would be 2^1074, while each half is 2^537. Odd exponents also add up: 5 gives -2 and -3.
  const double down_a = std::ldexp(1.0, -unit.exponent / 2);
  const double down_b = std::ldexp(1.0, -unit.exponent + unit.exponent / 2);
  double sum = 0.0;
  for (int64_t i = 0; i < Y.rows; ++i) {
    const double* row = predictions.data() + i * q;
    for (int64_t j = 0; j < q; ++j) {
      // Residuals 3 and 4 with unit 4 become 0.75 and 1, whose squares sum to 1.5625. The mean is
      // 0.78125, its root about 0.884, and scaling back by 4 gives about 3.536, the root of 12.5.
      const double d = (core::element_as_double(Y, i, j) - row[j]) * down_a * down_b;
      sum += d * d;
    }
  }
  return unit.of(std::sqrt(sum / static_cast<double>(cells)));
}

void predict_from_coefficients(const qmx_matrix_view_t& X, const std::vector<double>& coefficients,
                               const std::vector<double>& x_mean, const std::vector<double>& y_mean, int64_t p,
                               int64_t q, std::vector<double>& predictions, int64_t& rows, int64_t& cols) {
  // Columns of X beyond p are allowed and ignored.
  if (p < 0 || q < 0 || X.rows < 0 || X.cols < p) producer_fault("X does not have the coefficients' rows");
  if (coefficients.size() < cell_count(p, q)) producer_fault("coefficients are shorter than p x q");
  rows = X.rows;
  cols = q;
  predictions.assign(cell_count(rows, q), 0.0);
  // p == 0 does not return here: each row then predicts just the means.
  if (rows == 0 || q == 0) return;

  // The centres with their missing tails as zeros, so the row loops have no branches.
  std::vector<double> c(static_cast<size_t>(p), 0.0);
  std::vector<double> m(static_cast<size_t>(q), 0.0);
  // The min also cuts off a centre vector that is too long. With p = 3, an x_mean of {1, 2} gives
  // centres {1, 2, 0}.
  std::copy_n(x_mean.begin(), std::min<size_t>(x_mean.size(), c.size()), c.begin());
  std::copy_n(y_mean.begin(), std::min<size_t>(y_mean.size(), m.size()), m.begin());
  const double* B = coefficients.data();
  int64_t i = 0;
  // The loop indexes x0[k] directly, which needs doubles and adjacent columns; with p <= 1 the
  // column stride is never used. A single target lets B[k] be the whole coefficient row.
  if (q == 1 && X.dtype == QMX_DTYPE_F64 && (X.col_stride == 1 || p <= 1)) {
    // One target over contiguous rows: four rows at a time, so four independent sums run
    // at once; each still starts at the mean and adds its features in order.
    const auto* x = static_cast<const double*>(X.data);
    const int64_t rs = X.row_stride;
    for (; i + 4 <= rows; i += 4) {
      const double* x0 = x + i * rs;
      const double* x1 = x0 + rs;
      const double* x2 = x1 + rs;
      const double* x3 = x2 + rs;
      double s0 = m[0], s1 = m[0], s2 = m[0], s3 = m[0];
      for (int64_t k = 0; k < p; ++k) {
        const double ck = c[k], bk = B[k];
        s0 += (x0[k] - ck) * bk;
        s1 += (x1[k] - ck) * bk;
        s2 += (x2[k] - ck) * bk;
        s3 += (x3[k] - ck) * bk;
      }
      predictions[i] = s0;
      predictions[i + 1] = s1;
      predictions[i + 2] = s2;
      predictions[i + 3] = s3;
    }
  }
  std::vector<double> z(static_cast<size_t>(p));
  // Continues from the same i, so it handles the rows left over from the blocks of four, or all
  // rows when that path was not taken. With 10 rows the blocks cover 0 to 7 and this loop does 8
  // and 9.
  for (; i < rows; ++i) {
    for (int64_t k = 0; k < p; ++k) z[k] = core::element_as_double(X, i, k) - c[k];
    double* out = predictions.data() + i * q;
    // Each cell gathers its terms in increasing k, from its mean.
    std::copy(m.begin(), m.end(), out);
    for (int64_t k = 0; k < p; ++k) {
      const double zk = z[k];
      const double* Bk = B + k * q;
      for (int64_t j = 0; j < q; ++j) out[j] += zk * Bk[j];
    }
  }
}

void pack_affine_fit(MethodResult& r, std::vector<double> coefficients, std::vector<double> x_mean,
                     std::vector<double> y_mean, int64_t p, int64_t q, const qmx_matrix_view_t& X,
                     const qmx_matrix_view_t& Y) {
  std::vector<double> predictions;
  int64_t rows = 0, cols = 0;
  // Must run before the moves below, which empty the vectors it reads. It tolerates short centres,
  // but put_matrix then demands exactly p and q of them.
  predict_from_coefficients(X, coefficients, x_mean, y_mean, p, q, predictions, rows, cols);
  const double rmse = in_sample_rmse(predictions, Y);
  put_matrix(r, "coefficients", std::move(coefficients), p, q);
  put_matrix(r, "x_mean", std::move(x_mean), 1, p);
  put_matrix(r, "y_mean", std::move(y_mean), 1, q);
  put_matrix(r, "predictions", std::move(predictions), rows, cols);
  put_scalar(r, "rmse", rmse);
}

void set_multiblock_affine(MethodResult& r, const qmx_matrix_view_t* blocks, int32_t n_blocks,
                           const std::vector<double>& coefficients, const std::vector<double>& x_mean,
                           const std::vector<double>& y_mean, int64_t q) {
  put_scalar(r, "affine_predictor", 1.0);
  const auto p = static_cast<int64_t>(x_mean.size());
  // Passed as a copy because the blocks are sliced from coefficients below. Its shape check also
  // guarantees p x q values, so a slice ending at or before row p stays inside the vector.
  put_matrix(r, "coefficients", coefficients, p, q);
  put_row(r, "x_mean", x_mean);
  put_matrix(r, "y_mean", y_mean, 1, q);
  int64_t offset = 0;
  for (int32_t k = 0; k < n_blocks; ++k) {
    const int64_t w = blocks[k].cols;
    int64_t end = 0;
    if (!core::checked_add(offset, w, &end) || end > p) producer_fault("block rows lie outside the coefficients");
    // Blocks of widths 2 and 3 with q = 2 take values 0 to 3 and 4 to 9. Blocks may cover fewer
    // than p rows; the rest then appears only in the full matrix.
    const auto first = coefficients.begin() + offset * q;
    put_indexed_matrix(r, "block_coefficients_", k, std::vector<double>(first, first + w * q), w, q);
    offset = end;
  }
}

}  // namespace qmx::capi

namespace qmx::testing {

// The fault stays set for every later wrapper call until this is called with null.
void set_wrapper_core_fault(void (*fault)()) noexcept { qmx::capi::g_core_fault = fault; }

}  // namespace qmx::testing
