/*
 * Walks forward through time-ordered rows, refitting a fresh model for each row from the rows just
 * before it and predicting that row, so no row's own Y reaches its prediction. The public entry
 * empties the record and runs the pass inside a guard; the pass checks the inputs, sizes the
 * record, then copies, fits and predicts row by row. No model state carries from one window to the
 * next: the buffers are shared but overwritten in full each time. One failing window fails the
 * whole call.
 */
#include "models/extended/recursive_pls.hpp"

#include <vector>

#include "core/boundary.hpp"
#include "core/output_guard.hpp"
#include "core/view.hpp"
#include "models/fits.hpp"
#include "models/predict.hpp"

namespace qmx::core {

namespace {

// Assigning a fresh record drops the old arrays, so X and Y must not view memory held by `out`.
void clear_recursive(RecursivePlsResult& out) { out = RecursivePlsResult{}; }

// Rows [first, first + rows) of the F64 view V into the dense row-major `dst`.
void copy_rows(const qmx_matrix_view_t& V, int64_t first, int64_t rows, double* dst) {
  for (int64_t i = 0; i < rows; ++i) {
    for (int64_t j = 0; j < V.cols; ++j) dst[i * V.cols + j] = at(V, first + i, j);
  }
}

// The window fits are plain PLS regression or PCR on a solver that route takes.
Config window_config(const Config& config) {
  Config c = config;
  if (c.algorithm != QMX_ALGO_PLS_REGRESSION && c.algorithm != QMX_ALGO_PCR) c.algorithm = QMX_ALGO_PLS_REGRESSION;
  if (c.solver != QMX_SOLVER_NIPALS && c.solver != QMX_SOLVER_SIMPLS && c.solver != QMX_SOLVER_SVD) {
    c.solver = QMX_SOLVER_SIMPLS;
  }
  c.deflation = QMX_DEFLATION_REGRESSION;
  return c;
}

// Refusals before the record is sized return without touching `out`, relying on the caller having
// emptied it.
qmx_status_t run_pass(Context& ctx, const Config& config, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                      int32_t window_size, RecursivePlsResult& out) {
  if (validate_nonnull_view(X) != QMX_STATUS_OK || validate_nonnull_view(Y) != QMX_STATUS_OK) {
    ctx.set_error("invalid matrix view");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (X.rows != Y.rows) {
    ctx.set_error("X and Y must have the same row count");
    return QMX_STATUS_SHAPE_MISMATCH;
  }
  if (X.dtype != QMX_DTYPE_F64 || Y.dtype != QMX_DTYPE_F64) {
    ctx.set_error("recursive PLS requires F64 inputs");
    return QMX_STATUS_DTYPE_MISMATCH;
  }
  if (window_size < 2) {
    ctx.set_errorf("window_size must be >= 2; got %d", window_size);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (config.n_components < 1) {
    ctx.set_error("n_components must be >= 1");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  const int64_t n = X.rows, p = X.cols, q = Y.cols, w = window_size;
  if (n < w) {
    ctx.set_errorf("window_size (%d) must be <= X.rows (%lld)", window_size, static_cast<long long>(n));
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  // Once centred, w rows span at most w - 1 directions, so a window of 5 takes at most 4
  // components.
  if (config.n_components >= window_size) {
    ctx.set_errorf("n_components (%d) must be < window_size (%d)", config.n_components, window_size);
    return QMX_STATUS_INVALID_ARGUMENT;
  }

  out.n_samples = n;
  out.n_features = static_cast<int32_t>(p);
  out.n_targets = static_cast<int32_t>(q);
  out.n_components = config.n_components;
  out.window_size = window_size;
  out.predictions.assign(static_cast<size_t>(n * q), 0.0);
  out.in_window.assign(static_cast<size_t>(n), 0);

  // One set of buffers for the whole pass; only the model is made and released per row.
  const Config inner = window_config(config);
  std::vector<double> xw(static_cast<size_t>(w * p)), yw(static_cast<size_t>(w * q)), xi(static_cast<size_t>(p));
  // The views point into these vectors, which must not be resized while the loop runs.
  const qmx_matrix_view_t xw_view = rowmajor_f64_view(xw.data(), w, p);
  const qmx_matrix_view_t yw_view = rowmajor_f64_view(yw.data(), w, q);
  const qmx_matrix_view_t xi_view = rowmajor_f64_view(xi.data(), 1, p);
  ModelHolder model;
  // With n = 6 and w = 4, row 4 is predicted from rows 0 to 3 and row 5 from rows 1 to 4. With n =
  // w the loop does not run, and the call succeeds with all predictions 0.
  for (int64_t i = w; i < n; ++i) {
    copy_rows(X, i - w, w, xw.data());
    copy_rows(Y, i - w, w, yw.data());
    copy_rows(X, i, 1, xi.data());
    // The prediction is written straight into row i of the record.
    const qmx_matrix_view_t row_out = rowmajor_f64_view(out.predictions.data() + i * q, 1, q);
    // A missing value is refused by its row in the window's copy; the caller's row is
    // named instead.
    const auto window_row = [&](int64_t r) { return i - w + r; };
    qmx_status_t s = fit_model(&ctx, inner, xw_view, yw_view, model);
    if (s != QMX_STATUS_OK) {
      // Row 2 of the window for i = 10 and w = 4 is the caller's row 8.
      place_refused_cell(&ctx, xw_view, "X", window_row);
      place_refused_cell(&ctx, yw_view, "Y", window_row);
    } else {
      s = predict_into(&ctx, *model, xi_view, row_out);
      if (s != QMX_STATUS_OK) place_refused_cell(&ctx, xi_view, "X", [&](int64_t) { return i; });
    }
    if (s != QMX_STATUS_OK) {
      // Rows predicted by earlier windows are discarded too, so a caller never sees a partial
      // pass.
      clear_recursive(out);
      return s;
    }
    // Set only after a successful prediction, this tells a predicted 0 from the initial fill.
    out.in_window[static_cast<size_t>(i)] = 1;
    model.reset();
  }
  ctx.clear_error();
  return QMX_STATUS_OK;
}

}  // namespace

qmx_status_t fit_predict_recursive_pls(Context& ctx, const Config& config, const qmx_matrix_view_t& X,
                                       const qmx_matrix_view_t& Y, int32_t window_size, RecursivePlsResult& out) {
  clear_recursive(out);
  return guarded_operation(
      &ctx, "recursive PLS", Policy::kInOperation, [&] { clear_recursive(out); },
      [&] { return run_pass(ctx, config, X, Y, window_size, out); });
}

}  // namespace qmx::core
