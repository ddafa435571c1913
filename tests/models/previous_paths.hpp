// The routines as they stood before the blocked and multi-versioned rewrites, kept so
// the tests can hold the tuned paths to the same bits: the kernel PLS fit with its packed
// kernel build, and prediction and latent transform with their per-row checks.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/alloc.hpp"
#include "core/view.hpp"
#include "models/fits.hpp"
#include "models/model.hpp"
#include "models/pls_kernels.hpp"

namespace previous {

using namespace qmx::core;

namespace detail {

// Two doubles per operation; element-wise arithmetic is exactly that of the scalar loop
// (no contraction, each lane its own sum).
using V2 = double __attribute__((vector_size(16)));

inline V2 load2(const double* p) {
  V2 v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}
inline void store2(double* p, V2 v) { __builtin_memcpy(p, &v, sizeof v); }
inline V2 splat2(double a) { return V2{a, a}; }

constexpr int64_t kTile4 = 4;

inline int64_t gram_scratch_size(int64_t n, int64_t p) { return (n + kTile4 - 1) / kTile4 * kTile4 * p; }

inline void gram_rows(const double* X, int64_t n, int64_t p, double* scratch, double* G) {
  // Rows packed in panels of four, feature-major inside a panel (panel b holds
  // X[4b + r][j] at j * 4 + r, zero rows padding the last one), so a 4 x 4 block of G
  // streams two contiguous panels.
  constexpr int64_t kTile = kTile4;
  const int64_t n_panels = (n + kTile - 1) / kTile;
  double* panels = scratch;
  std::fill(panels, panels + gram_scratch_size(n, p), 0.0);
  for (int64_t i = 0; i < n; ++i) {
    double* panel = panels + (i / kTile) * kTile * p + i % kTile;
    const double* row = X + i * p;
    for (int64_t j = 0; j < p; ++j) panel[j * kTile] = row[j];
  }
  for (int64_t bi = 0; bi < n_panels; ++bi) {
    const double* pi = panels + bi * kTile * p;
    // Blocks on and above the diagonal; entries below it inside a diagonal block are the
    // same sums (x*y == y*x) and are simply overwritten by the mirror.
    for (int64_t bl = bi; bl < n_panels; ++bl) {
      const double* pl = panels + bl * kTile * p;
      V2 a0 = splat2(0.0), a1 = a0, b0 = a0, b1 = a0, c0 = a0, c1 = a0, d0 = a0, d1 = a0;
      for (int64_t j = 0; j < p; ++j) {
        const V2 xl0 = load2(pl + j * kTile);
        const V2 xl1 = load2(pl + j * kTile + 2);
        const double* xi = pi + j * kTile;
        const V2 x0 = splat2(xi[0]);
        const V2 x1 = splat2(xi[1]);
        const V2 x2 = splat2(xi[2]);
        const V2 x3 = splat2(xi[3]);
        a0 += x0 * xl0;
        a1 += x0 * xl1;
        b0 += x1 * xl0;
        b1 += x1 * xl1;
        c0 += x2 * xl0;
        c1 += x2 * xl1;
        d0 += x3 * xl0;
        d1 += x3 * xl1;
      }
      const V2 acc[4][2] = {{a0, a1}, {b0, b1}, {c0, c1}, {d0, d1}};
      for (int64_t a = 0; a < kTile && bi * kTile + a < n; ++a) {
        const int64_t i = bi * kTile + a;
        for (int64_t b = 0; b < kTile && bl * kTile + b < n; ++b) {
          const int64_t l = bl * kTile + b;
          const double g = acc[a][b / 2][b % 2];
          G[i * n + l] = g;
          G[l * n + i] = g;
        }
      }
    }
  }
}


// Which linear map of the centred rows a call applies.
struct LinearMap {
  const char* operation;  // "predict" or "transform"
  const char* too_large;  // message for an oversized recipe input
  int64_t out_cols;       // q or K
  const double* x_mean;   // p
  const double* x_scale;  // p, or null: no scaling
  const double* matrix;   // p x out_cols, row-major
  const double* start;    // out_cols start values, or null: start from 0
};

inline void write(const qmx_matrix_view_t& v, int64_t i, int64_t j, double x) {
  const int64_t e = i * v.row_stride + j * v.col_stride;
  if (v.dtype == QMX_DTYPE_F32) {
    static_cast<float*>(v.data)[e] = static_cast<float>(x);
  } else {
    static_cast<double*>(v.data)[e] = x;
  }
}

// Reads row i of X, widened to double, as (x - mean) or (x - mean) / scale into z;
// returns the column of the first NaN or infinity, or -1.
template <class T, bool kContiguous, bool kScaled>
int64_t centred_row_as(const qmx_matrix_view_t& X, int64_t i, const LinearMap& map, double* z) {
  const T* row = static_cast<const T*>(X.data) + i * X.row_stride;
  const int64_t p = X.cols;
  const int64_t cs = kContiguous ? 1 : X.col_stride;
  const double* mean = map.x_mean;
  const double* scale = map.x_scale;
  for (int64_t j = 0; j < p; ++j) {
    const double x = static_cast<double>(row[j * cs]);
    if (!(std::fabs(x) <= 1.7976931348623157e308)) return j;
    z[j] = kScaled ? (x - mean[j]) / scale[j] : x - mean[j];
  }
  return -1;
}

template <class T>
int64_t centred_row(const qmx_matrix_view_t& X, int64_t i, const LinearMap& map, double* z) {
  const bool contiguous = X.col_stride == 1;
  if (map.x_scale != nullptr) {
    return contiguous ? centred_row_as<T, true, true>(X, i, map, z) : centred_row_as<T, false, true>(X, i, map, z);
  }
  return contiguous ? centred_row_as<T, true, false>(X, i, map, z) : centred_row_as<T, false, false>(X, i, map, z);
}

// Rows are handled in blocks so several independent sums run at once; each output entry
// is still its start value plus the feature terms added in feature order.
constexpr int64_t kRowBlock = 4;

inline qmx_status_t apply_linear_map(Context* ctx, const LinearMap& map, const qmx_matrix_view_t& X,
                              const qmx_matrix_view_t& out) {
  const int64_t n = X.rows;
  const int64_t p = X.cols;
  const int64_t c = map.out_cols;
  const bool f32 = X.dtype == QMX_DTYPE_F32;
  // Scratch once per call: the centred (and scaled) rows of a block and their sums.
  std::vector<double> z(static_cast<size_t>(kRowBlock * p));
  std::vector<double> acc(static_cast<size_t>(kRowBlock * c));
  for (int64_t i0 = 0; i0 < n; i0 += kRowBlock) {
    const int64_t rows = std::min(kRowBlock, n - i0);
    int64_t good = rows;
    int64_t bad_col = -1;
    for (int64_t r = 0; r < rows; ++r) {
      double* zr = z.data() + r * p;
      bad_col = f32 ? centred_row<float>(X, i0 + r, map, zr) : centred_row<double>(X, i0 + r, map, zr);
      if (bad_col >= 0) {
        good = r;
        break;
      }
    }
    for (int64_t r = 0; r < good; ++r) {
      double* a = acc.data() + r * c;
      for (int64_t m = 0; m < c; ++m) a[m] = map.start != nullptr ? map.start[m] : 0.0;
    }
    if (c == 1 && good == kRowBlock) {
      // One output column: four independent sums over the features.
      const double* b = map.matrix;
      const double* z0 = z.data();
      const double* z1 = z0 + p;
      const double* z2 = z1 + p;
      const double* z3 = z2 + p;
      double s0 = acc[0], s1 = acc[1], s2 = acc[2], s3 = acc[3];
      for (int64_t j = 0; j < p; ++j) {
        const double bj = b[j];
        s0 += z0[j] * bj;
        s1 += z1[j] * bj;
        s2 += z2[j] * bj;
        s3 += z3[j] * bj;
      }
      acc[0] = s0;
      acc[1] = s1;
      acc[2] = s2;
      acc[3] = s3;
    } else {
      for (int64_t r = 0; r < good; ++r) {
        const double* zr = z.data() + r * p;
        double* a = acc.data() + r * c;
        for (int64_t j = 0; j < p; ++j) {
          const double zj = zr[j];
          const double* bj = map.matrix + j * c;
          for (int64_t m = 0; m < c; ++m) a[m] += zj * bj[m];
        }
      }
    }
    for (int64_t r = 0; r < good; ++r) {
      for (int64_t m = 0; m < c; ++m) write(out, i0 + r, m, acc[r * c + m]);
    }
    if (bad_col >= 0) {
      set_errorf(ctx, "X contains NaN or Inf at row %llu col %llu", static_cast<unsigned long long>(i0 + good),
                 static_cast<unsigned long long>(bad_col));
      return QMX_STATUS_INVALID_ARGUMENT;
    }
  }
  return QMX_STATUS_OK;
}

// The checks shared by prediction and transform, then the recipe, then the linear map.
inline qmx_status_t run_linear_map(Context* ctx, const Model& model, const LinearMap& map, const qmx_matrix_view_t& X,
                            const qmx_matrix_view_t& out) {
  if (const qmx_status_t s = check_model_view(ctx, X, "X"); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s = check_model_view(ctx, out, "output"); s != QMX_STATUS_OK) return s;
  if (X.cols != model.n_features) {
    set_errorf(ctx, "%s expected %d X features, got %lld", map.operation, model.n_features,
               static_cast<long long>(X.cols));
    return QMX_STATUS_SHAPE_MISMATCH;
  }
  if (X.rows != out.rows || out.cols != map.out_cols) {
    set_errorf(ctx, "%s output shape must be (%lld, %lld)", map.operation, static_cast<long long>(X.rows),
               static_cast<long long>(map.out_cols));
    return QMX_STATUS_SHAPE_MISMATCH;
  }
  if (!model.has_recipe) {
    if (const qmx_status_t s = apply_linear_map(ctx, map, X, out); s != QMX_STATUS_OK) return s;
    set_error(ctx, nullptr);
    return QMX_STATUS_OK;
  }
  int64_t count = 0;
  if (X.cols > 0 && !checked_mul(X.rows, X.cols, &count)) {
    set_error(ctx, map.too_large);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  std::vector<double> x_pre(static_cast<size_t>(count), 0.0);
  const qmx_matrix_view_t x_pre_view = rowmajor_f64_view(x_pre.data(), X.rows, X.cols);
  if (const qmx_status_t s = model.pipeline.transform(ctx, X, x_pre_view); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s = apply_linear_map(ctx, map, x_pre_view, out); s != QMX_STATUS_OK) return s;
  set_error(ctx, nullptr);
  return QMX_STATUS_OK;
}

}  // namespace detail

inline qmx_status_t fit_pls_regression_kernel(Context* ctx, const Config& config, const qmx_matrix_view_t& Xv,
                                       const qmx_matrix_view_t& Yv, ModelHolder& out) {
  FitWork f;
  if (const qmx_status_t s = begin_fit(ctx, config, Xv, Yv, out, f); s != QMX_STATUS_OK) return s;
  const int64_t n = f.n, p = f.p, q = f.q, K = f.K;
  double* X = f.X.data();
  double* Y = f.Y.data();
  Model& model = *f.model;

  std::vector<double> G(static_cast<size_t>(n * n));
  std::vector<double> gram_scratch(static_cast<size_t>(detail::gram_scratch_size(n, p)));
  std::vector<double> u(n), u_last(n), z(n), t(n), t_old(n), w(p), c(q), l(p);

  for (int64_t k = 0; k < K; ++k) {
    // No cleaning of tiny columns here: the first column with any entry above eps starts.
    int64_t start = -1;
    for (int64_t m = 0; m < q && start < 0; ++m) {
      for (int64_t i = 0; i < n; ++i) {
        if (std::fabs(Y[i * q + m]) > kEpsilon) {
          start = m;
          break;
        }
      }
    }
    if (start < 0) {
      return component_failure(ctx, QMX_STATUS_NUMERICAL_FAILURE,
                               "kernel PLS Y residual became constant at component %llu", k);
    }
    // Rebuilt from the deflated X at every component (sample-kernel PLS for wide data);
    // an algebraic update would decide differently which components vanish.
    detail::gram_rows(X, n, p, gram_scratch.data(), G.data());
    for (int64_t i = 0; i < n; ++i) {
      u[i] = Y[i * q + start];
      t_old[i] = 0.0;
    }
    if (config.max_iter < 1) {
      return component_failure(ctx, QMX_STATUS_CONVERGENCE_FAILED,
                               "kernel PLS iteration failed to converge at component %llu", k);
    }

    // w = X^T u / uu / |z| depends on nothing else in the loop, so it is formed once from
    // the u, uu and |z| of the last pass.
    double uu_last = 0.0;
    double z_norm_last = 0.0;
    int32_t passes = 0;
    for (;;) {
      const double uu = pls::dot(u.data(), u.data(), n);
      if (uu <= kEpsilon) {
        return component_failure(ctx, QMX_STATUS_NUMERICAL_FAILURE, "kernel PLS Y score vanished at component %llu", k);
      }
      for (int64_t i = 0; i < n; ++i) z[i] = pls::dot(G.data() + i * n, u.data(), n) / uu;
      const double z_norm = std::sqrt(pls::dot(z.data(), z.data(), n));
      if (z_norm <= kEpsilon) {
        return component_failure(ctx, QMX_STATUS_NUMERICAL_FAILURE, "kernel PLS X score vanished at component %llu", k);
      }
      for (int64_t i = 0; i < n; ++i) t[i] = z[i] / z_norm;
      u_last = u;
      uu_last = uu;
      z_norm_last = z_norm;
      const double tt = pls::dot(t.data(), t.data(), n);
      if (tt <= kEpsilon) {
        return component_failure(ctx, QMX_STATUS_NUMERICAL_FAILURE,
                                 "kernel PLS normalized X score vanished at component %llu", k);
      }
      for (int64_t m = 0; m < q; ++m) c[m] = 0.0;
      for (int64_t i = 0; i < n; ++i) {
        for (int64_t m = 0; m < q; ++m) c[m] += Y[i * q + m] * t[i];
      }
      for (int64_t m = 0; m < q; ++m) c[m] /= tt;
      const double cc = pls::dot(c.data(), c.data(), q);
      if (cc <= kEpsilon) {
        return component_failure(ctx, QMX_STATUS_NUMERICAL_FAILURE, "kernel PLS Y loadings vanished at component %llu",
                                 k);
      }
      for (int64_t i = 0; i < n; ++i) u[i] = pls::dot(Y + i * q, c.data(), q) / cc;

      if (q == 1) break;
      if (passes > 0) {
        // Blind to a sign flip of t: the smaller of |t - t_old|^2 and |t + t_old|^2.
        double a = 0.0, b = 0.0;
        for (int64_t i = 0; i < n; ++i) {
          const double dm = t[i] - t_old[i];
          const double dp = t[i] + t_old[i];
          a += dm * dm;
          b += dp * dp;
        }
        if (config.tol > std::fmin(a, b)) break;
      }
      t_old = t;
      if (++passes >= config.max_iter) {
        return component_failure(ctx, QMX_STATUS_CONVERGENCE_FAILED,
                                 "kernel PLS iteration failed to converge at component %llu", k);
      }
    }

    pls::xt_times(X, n, p, u_last.data(), w.data());
    for (int64_t j = 0; j < p; ++j) w[j] = w[j] / uu_last / z_norm_last;

    if (w[pls::argmax_abs(w.data(), p)] < 0.0) {
      for (double& v : w) v = -v;
      for (double& v : t) v = -v;
      for (double& v : c) v = -v;
    }
    const double tt = pls::dot(t.data(), t.data(), n);
    pls::xt_times(X, n, p, t.data(), l.data());
    for (int64_t j = 0; j < p; ++j) l[j] /= tt;

    const double cc = pls::dot(c.data(), c.data(), q);
    if (cc > kEpsilon) {
      for (int64_t i = 0; i < n; ++i) u[i] = pls::dot(Y + i * q, c.data(), q) / cc;
    } else {
      for (int64_t i = 0; i < n; ++i) u[i] = 0.0;
    }

    pls::deflate(X, n, p, t.data(), l.data());
    for (int64_t i = 0; i < n; ++i) {
      for (int64_t m = 0; m < q; ++m) Y[i * q + m] -= t[i] * c[m];
    }

    for (int64_t j = 0; j < p; ++j) {
      model.x_weights[j * K + k] = w[j];
      model.x_loadings[j * K + k] = l[j];
    }
    for (int64_t m = 0; m < q; ++m) model.y_loadings[m * K + k] = c[m];
    for (int64_t i = 0; i < n; ++i) {
      f.T[i * K + k] = t[i];
      f.U[i * K + k] = u[i];
    }
  }
  return finish_fit(ctx, config, f, out);
}


inline qmx_status_t predict_into(Context* ctx, const Model& model, const qmx_matrix_view_t& X, const qmx_matrix_view_t& out) {
  const detail::LinearMap map{"predict",
                      "pipeline prediction input shape is too large",
                      model.n_targets,
                      model.x_mean.data(),
                      nullptr,
                      model.coefficients.data(),
                      model.y_mean.data()};
  return detail::run_linear_map(ctx, model, map, X, out);
}

inline qmx_status_t transform_into(Context* ctx, const Model& model, const qmx_matrix_view_t& X,
                            const qmx_matrix_view_t& out) {
  if (model.algorithm == kAlgoLinearPredictor) {
    set_error(ctx, "an imported linear predictor supports PREDICT only; latent transform is unavailable");
    return QMX_STATUS_UNSUPPORTED;
  }
  // A fit may keep only its linear part (means, scales, coefficients); such a model has
  // no rotations to project with.
  const size_t rotation_count = static_cast<size_t>(model.n_features) * static_cast<size_t>(model.n_components);
  if (model.x_rotations.size() != rotation_count || model.x_scale.size() != static_cast<size_t>(model.n_features)) {
    set_error(ctx, "latent transform is unavailable: the model stores no component rotations");
    return QMX_STATUS_UNSUPPORTED;
  }
  const detail::LinearMap map{"transform",
                      "pipeline transform input shape is too large",
                      model.n_components,
                      model.x_mean.data(),
                      model.x_scale.data(),
                      model.x_rotations.data(),
                      nullptr};
  return detail::run_linear_map(ctx, model, map, X, out);
}

}  // namespace previous
