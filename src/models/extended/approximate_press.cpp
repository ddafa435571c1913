// PRESS of SIMPLS models with 1 .. max_components components and the count with the least:
// by exact leave-one-out, or by in-sample residuals inflated by 1 / max(1/n, 1 - a/n).
//
// The kernel's component loop never depends on the count it is asked for, so one loop per
// training set with the largest count serves every smaller one: the coefficients of the
// first a components are those of a kernel run with a, bit for bit.
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "models/extended/extended_pls.hpp"
#include "numerics/rounding_bounds.hpp"

namespace qmx::core {

namespace {

// PRESS is stored, RMSE formed, and the count with the strictly smallest PRESS kept
// (ties keep the smaller count; NaN never wins).
void finish_selection(Context& ctx, uint64_t n, uint64_t q, ApproximatePressResult& out) {
  double best = std::numeric_limits<double>::infinity();
  int32_t selected = 1;
  const double cells = static_cast<double>(n * q);
  for (int32_t a = 1; a <= out.max_components; ++a) {
    const double press = out.press_per_component[static_cast<size_t>(a - 1)];
    out.rmse_per_component[static_cast<size_t>(a - 1)] = std::sqrt(press / cells);
    if (press < best) {
      best = press;
      selected = a;
    }
  }
  out.selected_n_components = selected;
  ctx.clear_error();
}

// The squared errors of the held-out row x (p) against y (q), per target, for the
// prediction m_y + (x - m_x) B.
void squared_errors(const double* x, const double* y, const std::vector<double>& m_x, const std::vector<double>& m_y,
                    const std::vector<double>& B, uint64_t p, uint64_t q, std::vector<double>& err) {
  for (uint64_t k = 0; k < q; ++k) {
    double s = 0.0;
    for (uint64_t j = 0; j < p; ++j) s += (x[j] - m_x[j]) * B[j * q + k];
    const double e = y[k] - (m_y[k] + s);
    err[k] = e * e;
  }
}

// The sizes of the whole data centred (the data stay as they are). They bound those of every
// training set of n - 1 rows: its columns centred about their own means are no larger, and
// its means differ from the whole data's by at most a column's spread over n - 1, which
// moves what centring rounds off by eps times that spread.
KernelSizes centred_sizes(const FrameData& d) {
  FrameData c = d;
  std::vector<double> m_x, m_y;
  return centre_frame_data(c, m_x, m_y).sizes;
}

// Whether the whole data, centred, hold `A` components: a training set that holds fewer lacks a
// row the whole data have, and is then scored at the count it holds; where the whole data hold
// fewer too, the count is past the data and the whole data's refusal is the answer.
qmx_status_t whole_data_hold(Context& ctx, const FrameData& d, uint64_t A, const KernelSizes& sizes) {
  FrameData c = d;
  std::vector<double> m_x, m_y;
  centre_frame_data(c, m_x, m_y);
  SimplsFactors f;
  return simpls_components(ctx, c.X, c.Y, d.n, d.p, d.q, A, f, &sizes);
}

// Each target's squared error is its own term of the sum, in target order.
void add_errors(double& press, const std::vector<double>& err) {
  for (const double e : err) press += e;
}

qmx_status_t leave_one_out(Context& ctx, const FrameData& d, ApproximatePressResult& out) {
  const uint64_t n = d.n, p = d.p, q = d.q;
  if (n < 2) {
    ctx.set_error("approximate_press requires n_samples >= 2");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  const uint64_t max_a = static_cast<uint64_t>(out.max_components);
  // The largest component count a training set of n - 1 rows allows.
  const uint64_t K = std::min(p, n - 2);
  const uint64_t loop_A = std::min(max_a, K);
  std::vector<double> Xt((n - 1) * p), Yt((n - 1) * q), m_x, m_y, B, err(q), unused;
  SimplsFactors f;
  // Every training set decides against the sizes of the whole data, so that one row more
  // or less never moves the tests.
  const KernelSizes sizes = centred_sizes(d);
  bool whole_held = false;
  for (uint64_t i = 0; i < n; ++i) {
    // The training set: every row but i, in order.
    for (uint64_t r = 0, t = 0; r < n; ++r) {
      if (r == i) continue;
      std::copy_n(d.X.begin() + static_cast<int64_t>(r * p), p, Xt.begin() + static_cast<int64_t>(t * p));
      std::copy_n(d.Y.begin() + static_cast<int64_t>(r * q), q, Yt.begin() + static_cast<int64_t>(t * q));
      ++t;
    }
    // Each training set centred on its own, a column constant once centred made zero.
    centre_sized_columns(Xt, n - 1, p, m_x, unused);
    centre_sized_columns(Yt, n - 1, q, m_y, unused);
    const double* x = d.X.data() + i * p;
    const double* y = d.Y.data() + i * q;

    // The components this training set holds: loop_A, or fewer where it refuses one (7) that
    // the whole data hold, lowered one at a time.
    uint64_t held = loop_A;
    qmx_status_t s = held == 0 ? QMX_STATUS_OK : simpls_components(ctx, Xt, Yt, n - 1, p, q, held, f, &sizes);
    while (s == QMX_STATUS_NUMERICAL_FAILURE) {
      if (!whole_held) {
        if (const qmx_status_t w = whole_data_hold(ctx, d, loop_A, sizes); w != QMX_STATUS_OK) return w;
        whole_held = true;
      }
      s = --held == 0 ? QMX_STATUS_OK : simpls_components(ctx, Xt, Yt, n - 1, p, q, held, f, &sizes);
    }
    if (s != QMX_STATUS_OK) return s;
    if (held == 0) {
      // No component: the row is predicted by the training mean alone.
      B.assign(p * q, 0.0);
      squared_errors(x, y, m_x, m_y, B, p, q, err);
      for (double& press : out.press_per_component) add_errors(press, err);
      continue;
    }
    for (uint64_t a = 1; a <= max_a; ++a) {
      // Counts beyond what the training set holds repeat its last model.
      if (a <= held) {
        simpls_coefficients(f, a, B);
        squared_errors(x, y, m_x, m_y, B, p, q, err);
      }
      add_errors(out.press_per_component[a - 1], err);
    }
  }
  finish_selection(ctx, n, q, out);
  return QMX_STATUS_OK;
}

qmx_status_t inflated_residuals(Context& ctx, FrameData& d, ApproximatePressResult& out) {
  const uint64_t n = d.n, p = d.p, q = d.q;
  std::vector<double> m_x, m_y;
  const KernelSizes sizes = centre_frame_data(d, m_x, m_y).sizes;
  const uint64_t max_a = static_cast<uint64_t>(out.max_components);
  SimplsFactors f;
  if (const qmx_status_t s = simpls_components(ctx, d.X, d.Y, n, p, q, max_a, f, &sizes); s != QMX_STATUS_OK) {
    return s;
  }
  std::vector<double> B;
  const double nd = static_cast<double>(n);
  for (uint64_t a = 1; a <= max_a; ++a) {
    simpls_coefficients(f, a, B);
    const double h = 1.0 / std::max(1.0 / nd, 1.0 - static_cast<double>(a) / nd);
    double press = 0.0;
    for (uint64_t i = 0; i < n; ++i) {
      const double* x = d.X.data() + i * p;
      for (uint64_t k = 0; k < q; ++k) {
        double s = 0.0;
        for (uint64_t j = 0; j < p; ++j) s += x[j] * B[j * q + k];
        const double e = d.Y[i * q + k] - s;
        press += e * e * h * h;
      }
    }
    out.press_per_component[a - 1] = press;
  }
  finish_selection(ctx, n, q, out);
  return QMX_STATUS_OK;
}

}  // namespace

qmx_status_t approximate_press(Context& ctx, const Config& config, const qmx_matrix_view_t& X,
                               const qmx_matrix_view_t& Y, int32_t max_components, ApproximatePressResult& out) {
  out.max_components = 0;
  out.selected_n_components = 0;
  out.press_per_component.clear();
  out.rmse_per_component.clear();
  if (max_components < 1) {
    ctx.set_error("max_components must be >= 1");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  FrameData d;
  if (const qmx_status_t s = load_frame_data(ctx, X, Y, d); s != QMX_STATUS_OK) return s;
  out.max_components = max_components;
  out.press_per_component.assign(static_cast<size_t>(max_components), 0.0);
  out.rmse_per_component.assign(static_cast<size_t>(max_components), 0.0);
  if (config.approximate_press_legacy != 0) return inflated_residuals(ctx, d, out);
  return leave_one_out(ctx, d, out);
}

}  // namespace qmx::core
