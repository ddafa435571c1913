#include "models/extended/ensemble_pls.hpp"

#include <algorithm>
#include <numeric>
#include <utility>
#include <vector>

#include "core/simd.hpp"
#include "models/extended/frame.hpp"
#include "models/fits.hpp"
#include "models/pls_kernels.hpp"
#include "numerics/rounding_bounds.hpp"

namespace qmx::core {

namespace {

// The pass that forms a bootstrap sample: row rows[k] of X (p columns) and Y (q columns)
// copied to row k of Xb and Yb, and on the same pass each column's sum of squares of Xb added
// to `squares` and, with kCross (one target), Xb^T Yb to `cross`: every sum over the sample's
// rows in order, as the kernel's own passes take them. Four rows at a time share each load
// and store of the sums; the lanes of V are independent columns.
template <class V, int kRows, bool kCross>
QMX_ALWAYS_INLINE void draw_columns(const double* const* r, double* const* o, const double* y, uint64_t j,
                                    double* squares, double* cross) {
  V sq = simd::load<V>(squares + j), c{};
  if constexpr (kCross) c = simd::load<V>(cross + j);
#pragma GCC unroll 4
  for (int k = 0; k < kRows; ++k) {
    const V x = simd::load<V>(r[k] + j);
    simd::store<V>(o[k] + j, x);
    sq = sq + x * x;
    if constexpr (kCross) c = c + x * simd::splat<V>(y[k]);
  }
  simd::store<V>(squares + j, sq);
  if constexpr (kCross) simd::store<V>(cross + j, c);
}

template <class V, int kRows, bool kCross>
QMX_ALWAYS_INLINE void draw_row_group(const double* const* r, double* const* o, const double* y, uint64_t p,
                                      double* squares, double* cross) {
  constexpr uint64_t kWidth = simd::kLanes<V>;
  uint64_t j = 0;
  for (; j + kWidth <= p; j += kWidth) draw_columns<V, kRows, kCross>(r, o, y, j, squares, cross);
  for (; j < p; ++j) {
    double sq = squares[j], c = kCross ? cross[j] : 0.0;
    for (int k = 0; k < kRows; ++k) {
      const double x = r[k][j];
      o[k][j] = x;
      sq += x * x;
      if constexpr (kCross) c += x * y[k];
    }
    squares[j] = sq;
    if constexpr (kCross) cross[j] = c;
  }
}

template <class V, bool kCross>
QMX_ALWAYS_INLINE void draw_rows_as(const double* X, const double* Y, const uint64_t* rows, uint64_t n, uint64_t p,
                                    uint64_t q, double* Xb, double* Yb, double* squares, double* cross) {
  const double* r[4];
  double* o[4];
  double y[4];
  const auto take = [&](uint64_t k, int l) {
    r[l] = X + rows[k] * p;
    o[l] = Xb + k * p;
    const double* yr = Y + rows[k] * q;
    y[l] = q > 0 ? yr[0] : 0.0;
    for (uint64_t j = 0; j < q; ++j) Yb[k * q + j] = yr[j];
  };
  uint64_t k = 0;
  for (; k + 4 <= n; k += 4) {
    for (int l = 0; l < 4; ++l) take(k + static_cast<uint64_t>(l), l);
    draw_row_group<V, 4, kCross>(r, o, y, p, squares, cross);
  }
  for (; k < n; ++k) {
    take(k, 0);
    draw_row_group<V, 1, kCross>(r, o, y, p, squares, cross);
  }
}

QMX_TARGET_AVX2 void draw_rows_avx2(const double* X, const double* Y, const uint64_t* rows, uint64_t n, uint64_t p,
                                    uint64_t q, double* Xb, double* Yb, double* squares, double* cross) {
  if (cross != nullptr) {
    draw_rows_as<simd::V4, true>(X, Y, rows, n, p, q, Xb, Yb, squares, cross);
  } else {
    draw_rows_as<simd::V4, false>(X, Y, rows, n, p, q, Xb, Yb, squares, cross);
  }
}

void draw_rows_baseline(const double* X, const double* Y, const uint64_t* rows, uint64_t n, uint64_t p, uint64_t q,
                        double* Xb, double* Yb, double* squares, double* cross) {
  if (cross != nullptr) {
    draw_rows_as<simd::V2, true>(X, Y, rows, n, p, q, Xb, Yb, squares, cross);
  } else {
    draw_rows_as<simd::V2, false>(X, Y, rows, n, p, q, Xb, Yb, squares, cross);
  }
}

}  // namespace

namespace ensemble_draws {

void bootstrap_rows(rng::Mt64State& engine, std::vector<uint64_t>& rows) {
  const uint64_t n = rows.size();
  for (uint64_t& r : rows) r = qmx_rng_mt64_bounded(&engine, n);
}

void shuffle(rng::Mt64State& engine, std::vector<uint64_t>& order) {
  for (uint64_t c = order.size(); c >= 2; --c) {
    const uint64_t j = qmx_rng_mt64_bounded(&engine, c);
    std::swap(order[c - 1], order[j]);
  }
}

void draw_sample(simd::Isa isa, const double* X, const double* Y, const std::vector<uint64_t>& rows, uint64_t p,
                 uint64_t q, double* Xb, double* Yb, double* squares, double* cross) {
  std::fill(squares, squares + p, 0.0);
  if (cross != nullptr) std::fill(cross, cross + p, 0.0);
  const auto draw = isa == simd::Isa::kAvx2 ? draw_rows_avx2 : draw_rows_baseline;
  draw(X, Y, rows.data(), rows.size(), p, q, Xb, Yb, squares, cross);
}

}  // namespace ensemble_draws

namespace {

void clear_ensemble(EnsemblePlsResult& out) {
  out.n_estimators = 0;
  out.n_features = 0;
  out.n_targets = 0;
  out.n_components = 0;
  out.coefficients.clear();
  out.x_mean.clear();
  out.y_mean.clear();
}

// The frame's checks and copies, then the data centred by their column means (kept in out).
// Every member model decides against the sizes of the centred data (each column with what
// centring rounded off it), or of the rows it draws from them; with `x_sizes` and `y_sizes`
// each column's size is left there.
qmx_status_t load_centred(Context& ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y, FrameData& d,
                          EnsemblePlsResult& out, KernelSizes& sizes, std::vector<double>* x_sizes = nullptr,
                          std::vector<double>* y_sizes = nullptr) {
  if (const qmx_status_t s = load_frame_data(ctx, X, Y, d); s != QMX_STATUS_OK) return s;
  sizes = centre_frame_data(d, out.x_mean, out.y_mean, x_sizes, y_sizes).sizes;
  return QMX_STATUS_OK;
}

// What a bootstrap sample's size is made of: each centred row's norm, and what centring
// rounded off every column (numerics::centring_share; none off a constant one), which every
// sample of n rows carries alike. Its size is both together, in quadrature.
class DrawSizes {
 public:
  DrawSizes(const std::vector<double>& M, uint64_t n, uint64_t cols, const std::vector<double>& mean,
            const std::vector<double>& sizes)
      : row_norms_(n), drawn_(n) {
    for (uint64_t i = 0; i < n; ++i) row_norms_[i] = numerics::norm_in_unit(M.data() + i * cols, cols);
    std::vector<double> shares(cols, 0.0);
    for (uint64_t j = 0; j < cols; ++j) {
      if (sizes[j] > 0.0) shares[j] = numerics::centring_share(mean[j], static_cast<int64_t>(n));
    }
    share_ = numerics::norm_in_unit(shares.data(), cols);
  }
  double of(const std::vector<uint64_t>& rows) {
    for (size_t k = 0; k < rows.size(); ++k) drawn_[k] = row_norms_[rows[k]];
    return numerics::norm_of_pair(numerics::norm_in_unit(drawn_.data(), drawn_.size()), share_);
  }

 private:
  std::vector<double> row_norms_, drawn_;
  double share_ = 0.0;
};

// A member's fit: the kernel on the member's data (`fit`, its storage in `work`) for `cap`
// components, what its draw holds, into B. Where the member's data are spent before that (the
// kernel refuses a component within the rounding they carry, 7) and `may_stop`, the member
// keeps the components its loop completed: the kernel's components do not depend on the count
// asked, so they are bit for bit those of a call for their count, and one call per member
// serves. `count` gets the member's count. Without `may_stop`, and for any other refusal, the
// status of the call is returned.
template <class Fit>
qmx_status_t fit_member(Fit&& fit, SimplsWorkspace& work, uint64_t cap, bool may_stop, std::vector<double>& B,
                        uint64_t& count) {
  count = cap;
  const qmx_status_t s = fit(cap, B);
  if (s == QMX_STATUS_OK || !may_stop || s != QMX_STATUS_NUMERICAL_FAILURE) return s;
  completed_coefficients(work, B);
  count = work.completed;
  return QMX_STATUS_OK;
}

// Whether the whole data hold the count an ensemble asks of its members, found once where a
// member stops short of it: the kernel on the whole centred data at that count, as a plain
// fit of them runs it; its refusal (7 naming the component) is the call's.
class WholeData {
 public:
  template <class Fit>
  qmx_status_t check(Fit&& fit) {
    if (!checked_) {
      checked_ = true;
      status_ = fit();
    }
    return status_;
  }

 private:
  bool checked_ = false;
  qmx_status_t status_ = QMX_STATUS_OK;
};

// Classes of equal rows: rows whose centred values are equal share the id of the first of
// them, so that a draw holds as many distinct rows as distinct ids.
std::vector<uint64_t> equal_row_ids(const std::vector<double>& M, uint64_t n, uint64_t cols) {
  std::vector<uint64_t> order(n), ids(n);
  std::iota(order.begin(), order.end(), uint64_t{0});
  const auto row = [&](uint64_t i) { return M.data() + i * cols; };
  // Equal rows in index order, so that each class takes its first row's id.
  std::sort(order.begin(), order.end(), [&](uint64_t a, uint64_t b) {
    const std::pair<const double*, const double*> at = std::mismatch(row(a), row(a) + cols, row(b));
    return at.first != row(a) + cols ? *at.first < *at.second : a < b;
  });
  for (uint64_t k = 0; k < n; ++k) {
    const uint64_t i = order[k];
    ids[i] = k > 0 && std::equal(row(i), row(i) + cols, row(order[k - 1])) ? ids[order[k - 1]] : i;
  }
  return ids;
}

void finish(Context& ctx, EnsemblePlsResult& out, int32_t n_estimators, const FrameData& d, uint64_t A) {
  out.n_estimators = n_estimators;
  out.n_features = static_cast<int32_t>(d.p);
  out.n_targets = static_cast<int32_t>(d.q);
  out.n_components = static_cast<int32_t>(A);
  ctx.clear_error();
}

void scale_by_reciprocal(std::vector<double>& v, int32_t count) {
  const double inv = 1.0 / static_cast<double>(count);
  for (double& x : v) x *= inv;
}

}  // namespace

qmx_status_t fit_bagging_pls(Context& ctx, const Config& config, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                             int32_t n_estimators, uint64_t seed, EnsemblePlsResult& out) {
  clear_ensemble(out);
  if (n_estimators < 1) {
    ctx.set_error("n_estimators must be >= 1");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  FrameData d;
  KernelSizes sizes;
  std::vector<double> x_sizes, y_sizes;
  if (const qmx_status_t s = load_centred(ctx, X, Y, d, out, sizes, &x_sizes, &y_sizes); s != QMX_STATUS_OK) return s;
  const uint64_t n = d.n, p = d.p, q = d.q;
  std::vector<double> coefficients(p * q, 0.0);
  uint64_t A = 0;
  if (const qmx_status_t st = frame_component_count(ctx, config.n_components, p, n, A); st != QMX_STATUS_OK) {
    return st;
  }
  // A sample of the centred rows is as large as the rows it drew.
  DrawSizes x_draw(d.X, n, p, out.x_mean, x_sizes), y_draw(d.Y, n, q, out.y_mean, y_sizes);

  // A draw holds no more components than distinct rows (the samples are not re-centred).
  const std::vector<uint64_t> row_ids = equal_row_ids(d.X, n, p);
  std::vector<int32_t> drawn_in(n, -1);
  WholeData whole;
  KernelSizes whole_sizes = sizes;
  whole_sizes.columns = x_sizes.data();

  rng::Mt64State engine;
  qmx_rng_mt64_seed(&engine, seed);
  std::vector<double> Xb(n * p, 0.0), Yb(n * q, 0.0), B, whole_B, norms(p);
  std::vector<uint64_t> rows(n);
  SimplsWorkspace work;
  // With one target the pass that forms the sample forms its X^T y too.
  const bool cross = q == 1;
  if (cross) work.S.resize(p);
  const simd::Isa isa = simd::native_isa();
  for (int32_t m = 0; m < n_estimators; ++m) {
    ensemble_draws::bootstrap_rows(engine, rows);
    // (Counted only as far as the count: a draw of as many distinct rows holds it.)
    uint64_t distinct = 0;
    for (uint64_t k = 0; k < n && distinct < A; ++k) {
      const uint64_t id = row_ids[rows[k]];
      if (drawn_in[id] != m) {
        drawn_in[id] = m;
        ++distinct;
      }
    }
    // The sample's own column norms come from the pass that forms it.
    ensemble_draws::draw_sample(isa, d.X.data(), d.Y.data(), rows, p, q, Xb.data(), Yb.data(), norms.data(),
                                cross ? work.S.data() : nullptr);
    kernel_column_norms_from_squares(Xb, n, p, norms);
    sizes.norms = norms.data();
    sizes.x = x_draw.of(rows);
    sizes.y = y_draw.of(rows);
    const auto member = [&](uint64_t count, std::vector<double>& Bm) {
      return simple_simpls(ctx, Xb, Yb, n, p, q, count, Bm, &sizes, work, cross);
    };
    uint64_t count = 0;
    if (const qmx_status_t s = fit_member(member, work, std::min(A, distinct), true, B, count);
        s != QMX_STATUS_OK) {
      return s;
    }
    for (uint64_t e = 0; e < p * q; ++e) coefficients[e] += B[e];
    if (count < A) {
      const qmx_status_t s =
          whole.check([&] { return simple_simpls(ctx, d.X, d.Y, n, p, q, A, whole_B, &whole_sizes, work); });
      if (s != QMX_STATUS_OK) return s;
    }
  }
  scale_by_reciprocal(coefficients, n_estimators);
  out.coefficients = std::move(coefficients);
  finish(ctx, out, n_estimators, d, A);
  return QMX_STATUS_OK;
}

qmx_status_t fit_boosting_pls(Context& ctx, const Config& config, const qmx_matrix_view_t& X,
                              const qmx_matrix_view_t& Y, int32_t n_estimators, double learning_rate,
                              EnsemblePlsResult& out) {
  clear_ensemble(out);
  if (!(n_estimators > 0 && learning_rate > 0.0 && learning_rate <= 1.0)) {
    ctx.set_error("n_estimators >= 1 and learning_rate in (0, 1] required");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  FrameData d;
  KernelSizes sizes;
  if (const qmx_status_t s = load_centred(ctx, X, Y, d, out, sizes); s != QMX_STATUS_OK) return s;
  const uint64_t n = d.n, p = d.p, q = d.q;
  std::vector<double> coefficients(p * q, 0.0);
  uint64_t A = 0;
  if (const qmx_status_t st = frame_component_count(ctx, config.n_components, p, n, A); st != QMX_STATUS_OK) {
    return st;
  }

  // The residuals keep the size of the Y they were deflated from; every member fits the same
  // X, whose column sizes are taken once.
  std::vector<double> R = d.Y, B, x_columns, b(p), fitted(n);
  kernel_column_sizes(d.X, n, p, sizes, x_columns);
  sizes.columns = x_columns.data();
  SimplsWorkspace work;
  for (int32_t m = 0; m < n_estimators; ++m) {
    // The first member is the plain fit of the whole data: its refusal is the call's. A later
    // one fits what the residuals still carry beyond their rounding.
    const auto member = [&](uint64_t count, std::vector<double>& Bm) {
      return simple_simpls(ctx, d.X, R, n, p, q, count, Bm, &sizes, work);
    };
    uint64_t count = 0;
    if (const qmx_status_t s = fit_member(member, work, A, m > 0, B, count); s != QMX_STATUS_OK) {
      return s;
    }
    for (uint64_t e = 0; e < p * q; ++e) coefficients[e] = learning_rate * B[e] + coefficients[e];
    // R -= learning_rate X B, each entry of X B summed over the columns in order.
    for (uint64_t j = 0; j < q; ++j) {
      for (uint64_t k = 0; k < p; ++k) b[k] = B[k * q + j];
      pls::x_times(d.X.data(), static_cast<int64_t>(n), static_cast<int64_t>(p), b.data(), fitted.data());
      for (uint64_t r = 0; r < n; ++r) R[r * q + j] -= fitted[r] * learning_rate;
    }
  }
  out.coefficients = std::move(coefficients);
  finish(ctx, out, n_estimators, d, A);
  return QMX_STATUS_OK;
}

qmx_status_t fit_random_subspace_pls(Context& ctx, const Config& config, const qmx_matrix_view_t& X,
                                     const qmx_matrix_view_t& Y, int32_t n_estimators, int32_t features_per_subspace,
                                     uint64_t seed, EnsemblePlsResult& out) {
  clear_ensemble(out);
  if (n_estimators < 1 || features_per_subspace < 1) {
    ctx.set_error("n_estimators and features_per_subspace must be >= 1");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  FrameData d;
  if (const qmx_status_t s = load_frame_data(ctx, X, Y, d); s != QMX_STATUS_OK) return s;
  const uint64_t s = static_cast<uint64_t>(features_per_subspace);
  if (d.p < s) {
    ctx.set_error("features_per_subspace cannot exceed n_features");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  std::vector<double> column_norms;
  const KernelSizes sizes = centre_frame_data(d, out.x_mean, out.y_mean, &column_norms).sizes;
  const uint64_t n = d.n, p = d.p, q = d.q;
  std::vector<double> coefficients(p * q, 0.0);
  // The whole data must hold the count; a member's s columns hold at most s of it.
  uint64_t whole_count = 0;
  if (const qmx_status_t st = frame_component_count(ctx, config.n_components, p, n, whole_count);
      st != QMX_STATUS_OK) {
    return st;
  }
  const uint64_t A = std::min(whole_count, s);
  // A subspace's columns are columns of X: their norms and their cross-products with Y (each
  // a sum over the rows in order) are those of X, taken once.
  std::vector<double> own_norms, cross(p * q);
  kernel_column_norms(d.X, n, p, own_norms);
  if (A > 0) {
    simpls_cross_covariance(d.X.data(), static_cast<int64_t>(n), static_cast<int64_t>(p), d.Y.data(),
                            static_cast<int64_t>(q), cross.data());
  }

  rng::Mt64State engine;
  qmx_rng_mt64_seed(&engine, seed);
  std::vector<uint64_t> order(p);
  std::iota(order.begin(), order.end(), uint64_t{0});
  std::vector<double> Xs(n * s), B, whole_B, subset_norms(s), subset_own(s);
  SimplsWorkspace work;
  work.S.resize(s * q);
  WholeData whole;
  KernelSizes whole_sizes = sizes;
  whole_sizes.columns = column_norms.data();
  for (int32_t m = 0; m < n_estimators; ++m) {
    // The permutation carries over from the model before.
    ensemble_draws::shuffle(engine, order);
    for (uint64_t r = 0; r < n; ++r) {
      const double* x = d.X.data() + r * p;
      double* xs = Xs.data() + r * s;
      for (uint64_t i = 0; i < s; ++i) xs[i] = x[order[i]];
    }
    // A subspace is as large as its own columns: one column in other units outside it
    // must not swamp its tests.
    for (uint64_t i = 0; i < s; ++i) {
      subset_norms[i] = column_norms[order[i]];
      subset_own[i] = own_norms[order[i]];
      std::copy_n(cross.begin() + static_cast<int64_t>(order[i] * q), q, work.S.begin() + static_cast<int64_t>(i * q));
    }
    KernelSizes subset{numerics::norm_in_unit(subset_norms.data(), s), sizes.y, 0};
    subset.norms = subset_own.data();
    // A subspace whose columns carry fewer components than the count stops at what they carry.
    const auto member = [&](uint64_t count, std::vector<double>& Bm) {
      return simple_simpls(ctx, Xs, d.Y, n, s, q, count, Bm, &subset, work, true);
    };
    uint64_t count = 0;
    if (const qmx_status_t st = fit_member(member, work, A, true, B, count); st != QMX_STATUS_OK) return st;
    if (count < whole_count) {
      const qmx_status_t st = whole.check(
          [&] { return simple_simpls(ctx, d.X, d.Y, n, p, q, whole_count, whole_B, &whole_sizes, work); });
      if (st != QMX_STATUS_OK) return st;
    }
    for (uint64_t i = 0; i < s; ++i) {
      double* c = coefficients.data() + order[i] * q;
      for (uint64_t j = 0; j < q; ++j) c[j] += B[i * q + j];
    }
  }
  scale_by_reciprocal(coefficients, n_estimators);
  out.coefficients = std::move(coefficients);
  finish(ctx, out, n_estimators, d, A);
  return QMX_STATUS_OK;
}

}  // namespace qmx::core
