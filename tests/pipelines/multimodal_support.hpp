// Builders of multimodal recipes and source views over small synthetic data.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "virazo.h"

namespace qmx::testing {

// Specs and views both carry this same text, since view_of copies the pointer and length from the
// spec.
inline constexpr const char* kSchema = "{\"unit\":\"nm\"}";

// Base for the other two specs, which copy it and override fields. The shape pointer is borrowed,
// so the array must outlive the spec.
inline qmx_multimodal_source_spec_v1_t nir_spec(const int64_t* shape) {
  qmx_multimodal_source_spec_v1_t s{};
  s.struct_size = sizeof s;
  s.name = "nir";
  s.layout = "signal_1d";
  s.dtype = "float64";
  s.schema = kSchema;
  s.schema_len = std::char_traits<char>::length(kSchema);
  s.ndims = 1;
  s.shape = shape;
  s.encoder = QMX_MULTIMODAL_ENCODER_STANDARD_SCALER;
  s.weight = 1.0;
  s.with_mean = 1;
  s.with_std = 1;
  // -1 marks a column as absent, because 0 is a real index: the metadata spec uses 0 for its
  // numeric column.
  s.numeric_column = -1;
  s.categorical_column = -1;
  return s;
}

inline qmx_multimodal_source_spec_v1_t image_spec(const int64_t* shape, int64_t k) {
  qmx_multimodal_source_spec_v1_t s = nir_spec(shape);
  s.name = "image";
  s.layout = "rgb_image";
  // Counts the axes of one sample, here height and width. The matching view has 3, with rows in
  // front.
  s.ndims = 2;
  s.encoder = QMX_MULTIMODAL_ENCODER_TENSOR_PCA;
  s.n_components = k;
  s.with_mean = 0;
  s.with_std = 0;
  s.weight = 0.5;
  return s;
}

// Inherits with_mean and with_std set to 1 from nir_spec, unlike the image spec, which clears
// them.
inline qmx_multimodal_source_spec_v1_t metadata_spec(const int64_t* shape) {
  qmx_multimodal_source_spec_v1_t s = nir_spec(shape);
  s.name = "metadata";
  s.layout = "tabular_mixed";
  s.dtype = "mixed";
  s.encoder = QMX_MULTIMODAL_ENCODER_MIXED_COLUMNS;
  s.one_hot = 1;
  s.numeric_column = 0;
  s.categorical_column = 1;
  s.weight = 2.0;
  return s;
}

// nir (rows x p), image (rows x h x w) and metadata (a number and a category per row).
struct Sources {
  int64_t rows = 0;
  int64_t p = 0, h = 0, w = 0;
  int64_t k = 2;
  int64_t nir_shape[1] = {0};
  int64_t image_shape[2] = {0, 0};
  int64_t meta_shape[1] = {2};
  std::vector<double> nir, image, meta;
  std::string cells;
  std::vector<uint64_t> offsets;
  std::vector<double> y;
  std::vector<int64_t> labels;
  // Specs and views point into this object's own arrays and vectors. A copied or moved Sources
  // would still carry pointers to the old object's arrays, so pass it by reference.
  qmx_multimodal_source_spec_v1_t specs[3];
  int64_t nir_view_shape[2], image_view_shape[3], meta_view_shape[2];
  int64_t nir_strides[2], image_strides[3], meta_strides[2];
  qmx_multimodal_source_view_v1_t views[3];

  // Deterministic pseudo-random values in [-1, 1).
  static double draw(uint64_t& s) {
    // The state advances modulo 2^64 by unsigned wraparound. Its top 53 bits divided by 2^52 lie
    // in [0, 2), and subtracting 1 centres them.
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<double>(s >> 11) / 4503599627370496.0 - 1.0;
  }

  Sources(int64_t n, int64_t p_, int64_t h_, int64_t w_, const std::vector<std::string>& categories,
          uint64_t seed = 7)
      : rows(n), p(p_), h(h_), w(w_) {
    nir_shape[0] = p;
    image_shape[0] = h;
    image_shape[1] = w;
    uint64_t s = seed;
    nir.resize(static_cast<size_t>(n * p));
    image.resize(static_cast<size_t>(n * h * w));
    meta.resize(static_cast<size_t>(n));
    // The leading 0 gives n + 1 offsets: row r's category is the bytes from offsets[r] up to
    // offsets[r + 1]. Four rows over a, b, c give "abca" and 0, 1, 2, 3, 4.
    offsets.push_back(0);
    for (int64_t r = 0; r < n; ++r) {
      // Two hidden factors per row link the sources to y and the labels, giving a fit something to
      // learn. Adding or reordering a draw changes all later values.
      const double a = draw(s), b = draw(s);
      for (int64_t j = 0; j < p; ++j) nir[r * p + j] = a * std::sin(0.1 * j) + b * 0.3 + 0.05 * draw(s);
      for (int64_t j = 0; j < h * w; ++j) image[r * h * w + j] = b * std::cos(0.2 * j) + 0.1 * draw(s);
      meta[r] = 10 + 3 * a + draw(s);
      cells += categories[static_cast<size_t>(r) % categories.size()];
      offsets.push_back(cells.size());
      y.push_back(2 * a - b + 0.1 * draw(s));
      // Cuts the first factor into unevenly spaced IDs, one of them negative: 0.5 gives 7, 0 gives
      // 3 and -0.5 gives -2.
      labels.push_back(a > 0.3 ? 7 : (a < -0.3 ? -2 : 3));
    }
    // Specs come before the views, which copy their names, layouts and schema pointers.
    specs[0] = nir_spec(nir_shape);
    specs[1] = image_spec(image_shape, k);
    specs[2] = metadata_spec(meta_shape);
    reset_views();
  }

  // Rebuilds shapes, strides and data pointers from the current members. Call it again after
  // changing rows or resizing a vector, as the old views would keep stale pointers.
  void reset_views() {
    nir_view_shape[0] = rows;
    nir_view_shape[1] = p;
    image_view_shape[0] = rows;
    image_view_shape[1] = h;
    image_view_shape[2] = w;
    meta_view_shape[0] = rows;
    meta_view_shape[1] = 2;
    nir_strides[0] = p;
    nir_strides[1] = 1;
    // Strides count elements. For 3 x 4 images they are 12, 4, 1, so pixel (r, i, j) is at 12r +
    // 4i + j.
    image_strides[0] = h * w;
    image_strides[1] = w;
    image_strides[2] = 1;
    meta_strides[0] = 1;
    // The view declares two columns but meta stores only the number. Stride 0 keeps the
    // categorical column's address inside the array; its values travel through the byte and offset
    // fields.
    meta_strides[1] = 0;
    views[0] = view_of(specs[0], 2, nir_view_shape, nir_strides, nir.data());
    views[1] = view_of(specs[1], 3, image_view_shape, image_strides, image.data());
    views[2] = view_of(specs[2], 2, meta_view_shape, meta_strides, meta.data());
    views[2].categorical_bytes = cells.data();
    views[2].categorical_bytes_len = cells.size();
    views[2].categorical_offsets = offsets.data();
  }

  static qmx_multimodal_source_view_v1_t view_of(const qmx_multimodal_source_spec_v1_t& spec, int32_t ndims,
                                                 const int64_t* shape, const int64_t* strides, const double* data) {
    qmx_multimodal_source_view_v1_t v{};
    v.struct_size = sizeof v;
    v.name = spec.name;
    v.layout = spec.layout;
    v.dtype = spec.dtype;
    v.schema = spec.schema;
    v.schema_len = spec.schema_len;
    v.ndims = ndims;
    v.shape = shape;
    v.strides = strides;
    v.data = data;
    v.data_dtype = QMX_DTYPE_F64;
    return v;
  }

  // A smaller n uses just the first n sources. The result borrows specs, so this object must
  // outlive it.
  qmx_multimodal_recipe_v1_t recipe(double alpha = 1.0, int32_t n = 3) const {
    qmx_multimodal_recipe_v1_t r{};
    r.struct_size = sizeof r;
    r.n_sources = n;
    r.sources = specs;
    r.alpha = alpha;
    r.fusion = 1;
    r.ridge_center = 1;
    r.ridge_scale = 0;
    return r;
  }

  qmx_matrix_view_t y_view() { return qmx_matrix_view_t{y.data(), rows, 1, 1, 1, QMX_DTYPE_F64, 0}; }
};

// A parameter set of the PLS-logistic head.
inline qmx_params_s* logistic_params(qmx_context_s* ctx, int64_t n_components, int64_t max_iter = 200) {
  int32_t index = -1;
  qmx_method_find("models.classification.pls_logistic", &index);
  qmx_params_s* params = nullptr;
  qmx_params_create(ctx, index, &params);
  qmx_params_set_int(params, "n_components", n_components);
  qmx_params_set_int(params, "max_iter", max_iter);
  return params;
}

// Stores the specs and parameters by pointer, so a later change to either shows through the
// recipe.
inline qmx_multimodal_classifier_recipe_v1_t classifier_recipe(const Sources& s, const qmx_params_s* params,
                                                               int32_t n = 3) {
  qmx_multimodal_classifier_recipe_v1_t r{};
  r.struct_size = sizeof r;
  r.n_sources = n;
  r.sources = s.specs;
  r.head_method = "models.classification.pls_logistic";
  r.head_params = params;
  return r;
}

}  // namespace qmx::testing
