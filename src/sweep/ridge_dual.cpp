#include "sweep/ridge_dual.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "numerics/centring.hpp"
#include "numerics/qr.hpp"
#include "sweep/cross_products.hpp"

namespace qmx::core {
namespace {

// Column means of row-major M (rows x cols), each column summed in row order, times 1/rows;
// the columns of M are shifted by them.
std::vector<double> center_columns(std::vector<double>& M, int64_t rows, int64_t cols) {
  std::vector<double> mean(static_cast<size_t>(cols), 0.0);
  for (int64_t r = 0; r < rows; ++r)
    for (int64_t j = 0; j < cols; ++j) mean[j] += M[r * cols + j];
  const double inv_n = 1.0 / static_cast<double>(rows);
  for (double& m : mean) m *= inv_n;
  for (int64_t r = 0; r < rows; ++r)
    for (int64_t j = 0; j < cols; ++j) M[r * cols + j] -= mean[j];
  return mean;
}

// b <- Q b for the m x n factorisation (A, tau) of qmx_householder_qr: its reflections in
// the reverse of the order qmx_apply_qt takes them.
void apply_q(const double* A, int64_t m, int64_t n, const double* tau, double* b) {
  for (int64_t i = n; i-- > 0;) {
    if (tau[i] == 0.0) continue;
    double w = b[i];
    for (int64_t r = i + 1; r < m; ++r) w += A[r * n + i] * b[r];
    const double d = tau[i] * w;
    b[i] -= d;
    for (int64_t r = i + 1; r < m; ++r) b[r] -= A[r * n + i] * d;
  }
}

bool design_consistent(const RidgeDualDesign& d) {
  const int64_t n = d.n_train;
  const int64_t p = d.n_features;
  const int64_t q = d.n_targets;
  return d.x_train.size() == element_count(n, p) && d.y_train.size() == element_count(n, q) &&
         d.gram.size() == element_count(n, n) && d.x_mean.size() == element_count(p, 1) &&
         d.y_mean.size() == element_count(q, 1) && d.x_scale.size() == element_count(p, 1);
}

}  // namespace

qmx_status_t prepare_ridge_dual_design(Context* ctx, const Config& config, const std::vector<double>& X,
                                       const std::vector<double>& Y, uint64_t n, uint64_t p, uint64_t q,
                                       RidgeDualDesign& design, bool gram) {
  if (n == 0 || p == 0 || q == 0) {
    set_error(ctx, "sweep dual Ridge requires non-empty train matrices");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (!train_matrices_match(X, Y, n, p, q)) {
    set_error(ctx, "sweep dual Ridge received inconsistent train matrices");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  const auto rows = static_cast<int64_t>(n);
  const auto cols = static_cast<int64_t>(p);
  const auto targets = static_cast<int64_t>(q);
  RidgeDualDesign next;
  next.n_train = rows;
  next.n_features = cols;
  next.n_targets = targets;
  next.x_train = X;
  next.y_train = Y;
  next.x_mean.assign(p, 0.0);
  next.y_mean.assign(q, 0.0);
  next.x_scale.assign(p, 1.0);
  const bool centre = config.ridge_fit_intercept != 0;
  const bool centre_x = centre && config.center_x != 0;
  if (centre_x) next.x_mean = center_columns(next.x_train, rows, cols);
  if (centre && config.center_y != 0) next.y_mean = center_columns(next.y_train, rows, targets);
  if (centre_x || config.scale_x != 0) {
    // Each column's sum of squares after centring, in row order.
    std::vector<double> ss(p, 0.0);
    for (int64_t r = 0; r < rows; ++r) {
      const double* x = next.x_train.data() + r * cols;
      for (int64_t j = 0; j < cols; ++j) ss[j] += x[j] * x[j];
    }
    // A column constant once centred (its spread within what centring rounded off it) is
    // exactly zero: scale 1, coefficient 0, nothing in the Gram matrix.
    if (centre_x) {
      numerics::zero_constant_columns(next.x_train.data(), rows, cols, next.x_mean.data(), ss.data(), nullptr);
    }
    if (config.scale_x != 0) {
      // sqrt(sum of squares / n) after centring: the same scale as the moment route's.
      for (int64_t j = 0; j < cols; ++j) {
        const double s = std::sqrt(ss[j] / static_cast<double>(rows));
        next.x_scale[j] = s > 0.0 ? s : 1.0;
      }
      for (int64_t r = 0; r < rows; ++r) {
        double* x = next.x_train.data() + r * cols;
        for (int64_t j = 0; j < cols; ++j) x[j] /= next.x_scale[j];
      }
    }
  }
  // gram(i, k) = sum over features j ascending of x(i, j) x(k, j): the cross-products of
  // the rows of x_train transposed, read in place.
  RowSource features;
  features.data = next.x_train.data();
  features.row_stride = 1;
  features.col_stride = cols;
  features.cols = rows;
  if (gram) {
    next.gram.assign(element_count(rows, rows), 0.0);
    symmetric_cross_products(features, cols, next.gram.data());
  }
  design = std::move(next);
  return QMX_STATUS_OK;
}

qmx_status_t solve_dual_alpha(Context* /*ctx*/, const RidgeDualDesign& design, double lambda,
                              std::vector<double>& alpha) {
  const int64_t n = design.n_train > 0 ? design.n_train : 0;
  if (design.gram.size() != element_count(n, n)) {
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  std::vector<double> system = design.gram;
  for (int64_t i = 0; i < n; ++i) system[i * n + i] += lambda;
  const int64_t q = design.n_targets > 0 ? design.n_targets : 0;
  return solve_square_qr(system, static_cast<uint64_t>(n), design.y_train, static_cast<uint64_t>(q), alpha);
}

qmx_status_t fit_ridge_from_dual_design(Context* ctx, const RidgeDualDesign& design, double lambda,
                                        RidgeMomentFit& fit) {
  if (!std::isfinite(lambda) || lambda < 0.0) {
    set_error(ctx, "sweep ridge lambda must be finite and >= 0");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (!design_consistent(design)) {
    set_error(ctx, "sweep dual Ridge design is inconsistent");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  std::vector<double> alpha;
  if (const qmx_status_t s = solve_dual_alpha(ctx, design, lambda, alpha); s != QMX_STATUS_OK) {
    set_error(ctx, "sweep dual Ridge solve failed");
    return s;
  }
  const int64_t n = design.n_train;
  const int64_t p = design.n_features;
  const int64_t q = design.n_targets;
  // beta = x_train^T alpha, accumulated over the training rows in order.
  std::vector<double> beta(element_count(p, q), 0.0);
  for (int64_t r = 0; r < n; ++r) {
    const double* x = design.x_train.data() + r * p;
    const double* a = alpha.data() + r * q;
    for (int64_t j = 0; j < p; ++j)
      for (int64_t k = 0; k < q; ++k) beta[j * q + k] += x[j] * a[k];
  }
  RidgeMomentFit next = affine_fit_from_scaled(beta, p, q, design.x_mean, design.x_scale, design.y_mean);
  fit = std::move(next);
  return QMX_STATUS_OK;
}

qmx_status_t fit_ridge_from_rows(Context* ctx, const RidgeDualDesign& design, double lambda, RidgeMomentFit& fit) {
  if (!std::isfinite(lambda) || lambda < 0.0) {
    set_error(ctx, "sweep ridge lambda must be finite and >= 0");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  const int64_t n = design.n_train, p = design.n_features, q = design.n_targets;
  if (n < 1 || p < 1 || q < 1 || design.x_train.size() != element_count(n, p) ||
      design.y_train.size() != element_count(n, q) || design.x_mean.size() != element_count(p, 1) ||
      design.y_mean.size() != element_count(q, 1) || design.x_scale.size() != element_count(p, 1)) {
    set_error(ctx, "sweep Ridge row design is inconsistent");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  const auto failed = [&](qmx_status_t s) {
    set_error(ctx, "sweep ridge solve failed");
    return s;
  };
  // A column the design left exactly zero (constant once centred) takes no part: coefficient
  // 0, the others those of the design without it, as on the moment route.
  std::vector<int64_t> kept;
  for (int64_t j = 0; j < p; ++j) {
    for (int64_t i = 0; i < n; ++i) {
      if (design.x_train[static_cast<size_t>(i * p + j)] != 0.0) {
        kept.push_back(j);
        break;
      }
    }
  }
  const auto k = static_cast<int64_t>(kept.size());
  // Without a penalty such a column leaves the system singular, as every route finds it.
  if (lambda == 0.0 && k < p) return failed(QMX_STATUS_NUMERICAL_FAILURE);
  std::vector<double> beta(element_count(p, q), 0.0);
  if (k > 0) {
    // Householder QR is stable column by column; with the rows taken largest first it is so
    // row by row (Powell and Reid; Cox and Higham): a far row leaves the others their digits,
    // and the fit does not depend on the order the rows came in.
    std::vector<double> size(static_cast<size_t>(n), 0.0);
    for (int64_t i = 0; i < n; ++i) {
      for (const int64_t j : kept) {
        size[i] = std::max(size[i], std::fabs(design.x_train[static_cast<size_t>(i * p + j)]));
      }
    }
    std::vector<int64_t> order(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](int64_t a, int64_t b) { return size[a] > size[b]; });
    std::vector<double> W(element_count(n, k));
    for (int64_t r = 0; r < n; ++r) {
      for (int64_t c = 0; c < k; ++c) W[r * k + c] = design.x_train[static_cast<size_t>(order[r] * p + kept[c])];
    }
    // Fewer rows than columns: W = R^T Q^T from the QR of W^T (k x n), whose reflections act
    // on each row of W alone; the coefficients b = Q c lie in the rows' span, c the Ridge fit
    // on R^T (n x n), and |b| = |c|.
    const bool wide = n < k;
    const int64_t m = wide ? n : k;
    std::vector<double> Wt, Rt, q_tau;
    if (wide) {
      Wt.resize(element_count(k, n));
      for (int64_t r = 0; r < n; ++r) {
        for (int64_t c = 0; c < k; ++c) Wt[c * n + r] = W[r * k + c];
      }
      q_tau.resize(static_cast<size_t>(n));
      if (const qmx_status_t s = qmx_householder_qr(Wt.data(), k, n, q_tau.data()); s != QMX_STATUS_OK) {
        return failed(s);
      }
      Rt.assign(element_count(n, n), 0.0);
      for (int64_t r = 0; r < n; ++r) {
        for (int64_t c = r; c < n; ++c) Rt[c * n + r] = Wt[r * n + c];
      }
    }
    const int64_t rows = n + m;
    std::vector<double> A(element_count(rows, m)), tau(static_cast<size_t>(m)), b(static_cast<size_t>(rows));
    {
      std::vector<double> work(static_cast<size_t>(qmx_householder_qr_ridge_work(n, m)));
      if (const qmx_status_t s = qmx_householder_qr_ridge(wide ? Rt.data() : W.data(), n, m, std::sqrt(lambda),
                                                          A.data(), tau.data(), work.data());
          s != QMX_STATUS_OK) {
        return failed(s);
      }
    }
    std::vector<double> c(static_cast<size_t>(m)), full(static_cast<size_t>(wide ? k : 0));
    for (int64_t t = 0; t < q; ++t) {
      for (int64_t r = 0; r < n; ++r) b[r] = design.y_train[static_cast<size_t>(order[r] * q + t)];
      std::fill(b.begin() + n, b.end(), 0.0);
      qmx_status_t s = qmx_apply_qt(A.data(), rows, m, tau.data(), b.data());
      if (s == QMX_STATUS_OK) s = qmx_back_solve_R(A.data(), rows, m, b.data(), c.data());
      if (s != QMX_STATUS_OK) return failed(s);
      const double* coefficients = c.data();
      if (wide) {
        std::copy(c.begin(), c.end(), full.begin());
        std::fill(full.begin() + n, full.end(), 0.0);
        apply_q(Wt.data(), k, n, q_tau.data(), full.data());
        coefficients = full.data();
      }
      for (int64_t col = 0; col < k; ++col) beta[static_cast<size_t>(kept[col] * q + t)] = coefficients[col];
    }
  }
  fit = affine_fit_from_scaled(beta, p, q, design.x_mean, design.x_scale, design.y_mean);
  return QMX_STATUS_OK;
}

}  // namespace qmx::core
