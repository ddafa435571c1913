#include "models/predict.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

#include "core/alloc.hpp"
#include "core/simd.hpp"
#include "core/view.hpp"

namespace qmx::core {

namespace {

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

// Rows [i_begin, i_end) of X through the map, any data type and strides. Each row is
// checked while it is centred; rows before the first NaN or infinity are written.
qmx_status_t map_rows(Context* ctx, const LinearMap& map, const qmx_matrix_view_t& X, const qmx_matrix_view_t& out,
                      int64_t i_begin, int64_t i_end, std::vector<double>& z, std::vector<double>& acc) {
  const int64_t p = X.cols;
  const int64_t c = map.out_cols;
  const bool f32 = X.dtype == QMX_DTYPE_F32;
  for (int64_t i0 = i_begin; i0 < i_end; i0 += kRowBlock) {
    const int64_t rows = std::min(kRowBlock, i_end - i0);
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

// Rows per block on the one-output path for contiguous f64 rows.
constexpr int64_t kWideBlock = 8;

using simd::V2;

// (x - mean) * b added to the sums of two rows; c holds one column of the two rows.
inline V2 add_column(V2 sum, V2 c, double mean, double b) {
  return sum + (c - simd::splat<V2>(mean)) * simd::splat<V2>(b);
}

// The sums of eight contiguous f64 rows against one coefficient column, two rows to a
// lane pair: 2 x 2 tiles are transposed in registers so every row still starts from its
// start value and adds (x - mean) * b feature by feature in order, exactly as the one-row
// loop does. A NaN or infinity in a row makes its sum NaN or infinite, so a block whose
// sums are all finite read only finite values; false otherwise.
bool dot_rows8(const double* x, int64_t row_stride, int64_t p, const LinearMap& map, double* s) {
  constexpr int kPairs = kWideBlock / 2;
  const double* mean = map.x_mean;
  const double* b = map.matrix;
  const double* r[kWideBlock];
  for (int64_t k = 0; k < kWideBlock; ++k) r[k] = x + k * row_stride;
  V2 sum[kPairs];
  for (V2& v : sum) v = simd::splat<V2>(map.start[0]);
  int64_t j = 0;
  for (; j + 2 <= p; j += 2) {
#pragma GCC unroll 4
    for (int g = 0; g < kPairs; ++g) {
      const V2 upper = simd::load<V2>(r[2 * g] + j);
      const V2 lower = simd::load<V2>(r[2 * g + 1] + j);
      sum[g] = add_column(sum[g], __builtin_shufflevector(upper, lower, 0, 2), mean[j], b[j]);
      sum[g] = add_column(sum[g], __builtin_shufflevector(upper, lower, 1, 3), mean[j + 1], b[j + 1]);
    }
  }
  if (j < p) {
    for (int g = 0; g < kPairs; ++g) sum[g] = add_column(sum[g], V2{r[2 * g][j], r[2 * g + 1][j]}, mean[j], b[j]);
  }
  for (int g = 0; g < kPairs; ++g) simd::store<V2>(s + 2 * g, sum[g]);
  bool finite = true;
  for (int64_t k = 0; k < kWideBlock; ++k) finite = finite && std::fabs(s[k]) <= 1.7976931348623157e308;
  return finite;
}

// Whole blocks of eight rows from row i, as long as their sums are finite; returns the
// first row not written. (Memory traffic bounds this loop: a wider build gains nothing.)
int64_t single_output_blocks(const LinearMap& map, const qmx_matrix_view_t& X, const qmx_matrix_view_t& out,
                             int64_t i) {
  const double* x = static_cast<const double*>(X.data);
  double s[kWideBlock];
  for (; i + kWideBlock <= X.rows; i += kWideBlock) {
    if (!dot_rows8(x + i * X.row_stride, X.row_stride, X.cols, map, s)) break;
    for (int64_t k = 0; k < kWideBlock; ++k) write(out, i + k, 0, s[k]);
  }
  return i;
}

qmx_status_t apply_linear_map(Context* ctx, const LinearMap& map, const qmx_matrix_view_t& X,
                              const qmx_matrix_view_t& out) {
  const int64_t n = X.rows;
  // Scratch once per call: the centred (and scaled) rows of a block and their sums.
  std::vector<double> z(static_cast<size_t>(kRowBlock * X.cols));
  std::vector<double> acc(static_cast<size_t>(kRowBlock * map.out_cols));
  const bool wide = map.out_cols == 1 && map.x_scale == nullptr && map.start != nullptr && X.cols > 0 &&
                    X.dtype == QMX_DTYPE_F64 && X.col_stride == 1;
  if (!wide) return map_rows(ctx, map, X, out, 0, n, z, acc);
  for (int64_t i = 0; i < n;) {
    const int64_t stop = single_output_blocks(map, X, out, i);
    // The block that stopped (non-finite sums) or the last rows: the checked row loop
    // finds the offending value, or writes sums that merely overflowed.
    const int64_t end = std::min(n, stop + kWideBlock);
    if (const qmx_status_t s = map_rows(ctx, map, X, out, stop, end, z, acc); s != QMX_STATUS_OK) return s;
    i = end;
  }
  return QMX_STATUS_OK;
}

// The checks shared by prediction and transform, then the recipe, then the linear map.
qmx_status_t run_linear_map(Context* ctx, const Model& model, const LinearMap& map, const qmx_matrix_view_t& X,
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

// Shape of a model array in terms of the model's counts.
enum class Extent { kOne, kSamples, kFeatures, kTargets, kComponents };

struct ModelArray {
  const std::vector<double> qmx_model_s::*field;
  Extent rows;
  Extent cols;
};

constexpr ModelArray kModelArrays[] = {
    {&qmx_model_s::coefficients, Extent::kFeatures, Extent::kTargets},
    {&qmx_model_s::y_mean, Extent::kOne, Extent::kTargets},  // the intercept of the centred form
    {&qmx_model_s::x_mean, Extent::kOne, Extent::kFeatures},
    {&qmx_model_s::x_scale, Extent::kOne, Extent::kFeatures},
    {&qmx_model_s::y_mean, Extent::kOne, Extent::kTargets},
    {&qmx_model_s::y_scale, Extent::kOne, Extent::kTargets},
    {&qmx_model_s::x_weights, Extent::kFeatures, Extent::kComponents},
    {&qmx_model_s::x_loadings, Extent::kFeatures, Extent::kComponents},
    {&qmx_model_s::y_loadings, Extent::kTargets, Extent::kComponents},
    {&qmx_model_s::x_rotations, Extent::kFeatures, Extent::kComponents},
    {&qmx_model_s::x_scores, Extent::kSamples, Extent::kComponents},
    {&qmx_model_s::y_scores, Extent::kSamples, Extent::kComponents},
};
constexpr int32_t kXScoresTag = 10;
constexpr int32_t kYScoresTag = 11;

int64_t extent(const Model& m, Extent e) {
  switch (e) {
    case Extent::kSamples:
      return static_cast<int64_t>(m.n_samples);
    case Extent::kFeatures:
      return m.n_features;
    case Extent::kTargets:
      return m.n_targets;
    case Extent::kComponents:
      return m.n_components;
    case Extent::kOne:
    default:
      return 1;
  }
}

}  // namespace

qmx_status_t predict_into(Context* ctx, const Model& model, const qmx_matrix_view_t& X, const qmx_matrix_view_t& out) {
  const LinearMap map{"predict",
                      "pipeline prediction input shape is too large",
                      model.n_targets,
                      model.x_mean.data(),
                      nullptr,
                      model.coefficients.data(),
                      model.y_mean.data()};
  return run_linear_map(ctx, model, map, X, out);
}

qmx_status_t transform_into(Context* ctx, const Model& model, const qmx_matrix_view_t& X,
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
  const LinearMap map{"transform",
                      "pipeline transform input shape is too large",
                      model.n_components,
                      model.x_mean.data(),
                      model.x_scale.data(),
                      model.x_rotations.data(),
                      nullptr};
  return run_linear_map(ctx, model, map, X, out);
}

qmx_status_t model_array(Context* ctx, const Model& model, int32_t tag, ArrayHolder& holder) {
  holder.reset();
  if (tag < 0 || tag >= static_cast<int32_t>(std::size(kModelArrays))) {
    set_errorf(ctx, "invalid model array tag %d", tag);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  const ModelArray& entry = kModelArrays[tag];
  const std::vector<double>& values = model.*entry.field;
  if (tag == kXScoresTag && (model.store_scores == 0 || values.empty())) {
    set_error(ctx, "scores_T were not stored; enable store_scores before fit");
    return QMX_STATUS_UNSUPPORTED;
  }
  if (tag == kYScoresTag && (model.store_scores == 0 || values.empty())) {
    set_error(ctx, "y_scores_U were not stored; enable store_scores before fit");
    return QMX_STATUS_UNSUPPORTED;
  }
  const int64_t rows = extent(model, entry.rows);
  const int64_t cols = extent(model, entry.cols);
  // A fit may keep only its linear part; its component arrays are then absent.
  if (values.size() != static_cast<size_t>(rows) * static_cast<size_t>(cols)) {
    set_errorf(ctx, "model array %d is not stored by this model", tag);
    return QMX_STATUS_UNSUPPORTED;
  }
  auto array = std::make_unique<Array>();
  array->dtype = QMX_DTYPE_F64;
  array->rows = rows;
  array->cols = cols;
  array->data = values;
  holder = std::move(array);
  set_error(ctx, nullptr);
  return QMX_STATUS_OK;
}

}  // namespace qmx::core
