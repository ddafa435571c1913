// Registry rows run on the same data in other units: X (with the new rows and the target
// domain) or y multiplied by a factor. Through the public C interface only, without
// GoogleTest, so that the unit tests and the units sweep beside the benches share the data,
// the fit inputs each row takes and the way its answer is read.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "virazo.h"

namespace units_rows {

// A data set: training rows X (n x p) with a response y (n x y_cols, row-major) and three
// classes, new rows, and the training rows as a second instrument sees them. Rows that take
// groups of columns or blocks get `feature_groups` and `blocks` where set, else four equal
// groups and two halves of the columns they read. Rows that take fold ids get `folds` where set.
struct Data {
  int64_t n = 0, p = 0, n_new = 0;
  std::vector<double> X, y, Xnew, XT, axis;
  std::vector<int64_t> labels, groups;
  std::vector<int64_t> feature_groups, blocks;
  std::vector<int64_t> folds;
  int64_t y_cols = 1;
  // A survival row's event flags (1 event, 0 censored), one per training row; every fourth
  // row (from the first) censored where empty.
  std::vector<int64_t> events;
};

// Four equal groups of the first p columns, and their two halves.
inline std::vector<int64_t> quarters(int64_t p) {
  std::vector<int64_t> g(static_cast<size_t>(p));
  for (int64_t j = 0; j < p; ++j) g[static_cast<size_t>(j)] = j * 4 / p;
  return g;
}
inline std::vector<int64_t> halves(int64_t p) { return {p / 2, p - p / 2}; }

namespace detail {

// SplitMix64 uniforms and Box-Muller normals: a fixed stream, the same on every machine.
struct Stream {
  uint64_t state;
  double uniform() {
    uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    return static_cast<double>(z >> 11) * 0x1p-53;
  }
  double uniform(double lo, double hi) { return lo + (hi - lo) * uniform(); }
  double normal() {
    const double u1 = 1.0 - uniform(), u2 = uniform();
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
  }
};

// Spectra of `bands` (Gaussian bands: centre, width) at concentrations in [lo, 1], on an offset,
// with a multiplicative scatter of +-`scatter`, a quadratic baseline of size `baseline`
// and white noise of size `noise`; the response is the concentrations weighted by `coef`.
inline void draw(Stream& s, int64_t n, int64_t p, const std::vector<std::pair<double, double>>& bands, double lo,
                 double offset, double scatter, double baseline, double noise, const std::vector<double>& coef,
                 std::vector<double>& X, std::vector<double>* y) {
  const size_t k = bands.size();
  X.assign(static_cast<size_t>(n * p), 0.0);
  if (y) y->assign(static_cast<size_t>(n), 0.0);
  std::vector<double> c(k);
  for (int64_t i = 0; i < n; ++i) {
    for (size_t b = 0; b < k; ++b) c[b] = s.uniform(lo, 1.0);
    const double m = 1.0 + scatter * (2.0 * s.uniform() - 1.0);
    const double b0 = baseline * s.normal(), b1 = baseline * s.normal(), b2 = baseline * s.normal();
    for (int64_t j = 0; j < p; ++j) {
      const double t = static_cast<double>(j) / static_cast<double>(p - 1);
      double v = 0.0;
      for (size_t b = 0; b < k; ++b) {
        const double z = (t - bands[b].first) / bands[b].second;
        v += c[b] * std::exp(-0.5 * z * z);
      }
      X[static_cast<size_t>(i * p + j)] = offset + m * v + b0 + b1 * t + b2 * t * t + noise * s.normal();
    }
    if (y) {
      double r = 0.0;
      for (size_t b = 0; b < k; ++b) r += coef[b] * c[b];
      (*y)[static_cast<size_t>(i)] = r + 0.01 * s.normal();
    }
  }
}

inline void finish(Data& d) {
  d.XT.resize(d.X.size());
  for (size_t e = 0; e < d.X.size(); ++e) d.XT[e] = d.X[e] * 1.05 + 0.02;
  d.axis.resize(static_cast<size_t>(d.p));
  for (int64_t j = 0; j < d.p; ++j) d.axis[static_cast<size_t>(j)] = 1000.0 + 2.0 * static_cast<double>(j);
  d.labels.resize(static_cast<size_t>(d.n));
  d.groups.resize(static_cast<size_t>(d.n));
  for (int64_t i = 0; i < d.n; ++i) {
    d.labels[static_cast<size_t>(i)] = i % 3;
    d.groups[static_cast<size_t>(i)] = i / 4;
  }
}

}  // namespace detail

// 40 training and 15 new spectra of 24 points: three bands on an offset of 0.5, 1 % noise.
inline const Data& small_set() {
  static const Data d = [] {
    Data s;
    s.n = 40, s.p = 24, s.n_new = 15;
    detail::Stream r{7};
    const std::vector<std::pair<double, double>> bands = {{0.25, 0.0707}, {0.5, 0.0707}, {0.75, 0.0707}};
    detail::draw(r, s.n, s.p, bands, 0.2, 0.5, 0.0, 0.0, 0.01, {1.0, -0.5, 0.3}, s.X, &s.y);
    detail::draw(r, s.n_new, s.p, bands, 0.2, 0.5, 0.0, 0.0, 0.01, {1.0, -0.5, 0.3}, s.Xnew, nullptr);
    detail::finish(s);
    return s;
  }();
  return d;
}

// 120 training and 30 new spectra of 301 points: four bands, scatter, a baseline.
inline const Data& large_set() {
  static const Data d = [] {
    Data s;
    s.n = 120, s.p = 301, s.n_new = 30;
    detail::Stream r{11};
    const std::vector<std::pair<double, double>> bands = {{0.15, 0.04}, {0.35, 0.06}, {0.55, 0.03}, {0.8, 0.08}};
    detail::draw(r, s.n, s.p, bands, 0.1, 0.3, 0.1, 0.05, 0.002, {1.0, -0.5, 0.3, 0.8}, s.X, &s.y);
    detail::draw(r, s.n_new, s.p, bands, 0.1, 0.3, 0.1, 0.05, 0.002, {1.0, -0.5, 0.3, 0.8}, s.Xnew, nullptr);
    detail::finish(s);
    return s;
  }();
  return d;
}

// 25 training and 8 new rows of 30 measurements of an object each, in their own units (from
// about 1e-3 to 1e3): ten quantities (two lengths, a length of the outline, an area and six
// ratios), their spreads and their extremes, set by three traits of the object (size,
// irregularity, texture) with noise of their own, strongly related as such measurements are.
// The response follows the extreme of the second length and the size; groups of two rows,
// folds i % 5.
inline const Data& mixed_units_set() {
  static const Data d = [] {
    Data s;
    s.n = 25, s.p = 30, s.n_new = 8;
    detail::Stream r{13};
    const double size[10] = {14.1, 19.3, 92.0, 655.0, 0.096, 0.104, 0.089, 0.049, 0.181, 0.063};
    const double spread[10] = {0.40, 1.22, 2.87, 40.3, 0.0070, 0.025, 0.032, 0.0118, 0.0205, 0.0038};
    const double extreme[10] = {16.3, 25.7, 107.3, 880.6, 0.132, 0.254, 0.272, 0.115, 0.290, 0.084};
    const int power[10] = {1, 0, 1, 2, 0, 0, 0, 0, 0, 0};
    const double by_irregularity[10] = {0.1, 0.0, 0.3, 0.2, 0.5, 0.9, 1.2, 1.1, 0.4, 0.6};
    const double by_texture[10] = {0.0, 0.8, 0.0, 0.0, 0.3, 0.1, 0.1, 0.0, 0.2, 0.1};
    auto draw_rows = [&](int64_t rows, std::vector<double>& X, std::vector<double>* y) {
      X.assign(static_cast<size_t>(rows * s.p), 0.0);
      if (y) y->assign(static_cast<size_t>(rows), 0.0);
      for (int64_t i = 0; i < rows; ++i) {
        const double sz = r.uniform(0.6, 1.4), irr = r.uniform(-0.5, 0.5), tex = r.uniform(-0.5, 0.5);
        for (int64_t part = 0; part < 3; ++part) {
          const double* level = part == 0 ? size : part == 1 ? spread : extreme;
          for (int64_t b = 0; b < 10; ++b) {
            const double v = level[b] * std::pow(sz, power[b]) *
                             (1.0 + 0.3 * by_irregularity[b] * irr + 0.3 * by_texture[b] * tex) *
                             (1.0 + (part == 1 ? 0.15 : 0.03) * r.normal());
            X[static_cast<size_t>(i * s.p + part * 10 + b)] = v;
          }
        }
        if (y) (*y)[static_cast<size_t>(i)] = 0.03 * X[static_cast<size_t>(i * s.p + 21)] + (sz > 1.0 ? 1.0 : 0.0);
      }
    };
    draw_rows(s.n, s.X, &s.y);
    draw_rows(s.n_new, s.Xnew, nullptr);
    detail::finish(s);
    s.folds.resize(static_cast<size_t>(s.n));
    for (int64_t i = 0; i < s.n; ++i) {
      s.folds[static_cast<size_t>(i)] = i % 5;
      s.groups[static_cast<size_t>(i)] = i / 2;
    }
    return s;
  }();
  return d;
}

// One parameter value: a number for int, bool and double parameters, a choice text for an
// enumeration, a list for an array.
struct Setting {
  const char* name;
  double number = 0;
  const char* choice = nullptr;
  std::vector<double> values = {};
};
using Settings = std::vector<Setting>;
inline Setting list(const char* name, std::vector<double> values) { return Setting{name, 0, nullptr, values}; }

// One part of an answer: a matrix of values, or indices, labels and flags (discrete), with
// its shape (a list is one column).
struct Part {
  std::string name;
  std::vector<double> values;
  bool discrete = false;
  int64_t rows = 0, cols = 0;
};

struct Outcome {
  int status = 0;
  std::string message;
  std::vector<Part> parts;
};

// What a row's inputs are: X, y or neither (procedures that take X alone still take X).
enum class Scaled { kX, kY };

struct Run {
  const char* method_id;
  Settings settings = {};
  int64_t n_train = 0;  // training rows used, 0 for all
  int64_t x_cols = 0;   // leading columns of X used, 0 for all
};

namespace detail {

inline int set_one(int32_t method, qmx_params_s* params, const Setting& s) {
  qmx_method_info_v1_t info{};
  info.struct_size = sizeof info;
  if (qmx_method_info_v1(method, &info) != QMX_STATUS_OK) return 1;
  for (int32_t i = 0; i < info.n_params; ++i) {
    qmx_method_param_info_v1_t pi{};
    pi.struct_size = sizeof pi;
    if (qmx_method_param_info_v1(method, i, &pi) != QMX_STATUS_OK || std::strcmp(pi.name, s.name) != 0) continue;
    switch (pi.type) {
      case QMX_METHOD_PARAM_DOUBLE:
        return qmx_params_set_double(params, s.name, s.number);
      case QMX_METHOD_PARAM_BOOL:
        return qmx_params_set_bool(params, s.name, static_cast<int32_t>(s.number));
      case QMX_METHOD_PARAM_ENUM:
        return qmx_params_set_enum(params, s.name, s.choice);
      case QMX_METHOD_PARAM_DOUBLE_ARRAY:
        return qmx_params_set_double_array(params, s.name, s.values.data(), static_cast<int64_t>(s.values.size()));
      case QMX_METHOD_PARAM_INT_ARRAY: {
        const std::vector<int64_t> whole(s.values.begin(), s.values.end());
        return qmx_params_set_int_array(params, s.name, whole.data(), static_cast<int64_t>(whole.size()));
      }
      default:
        return qmx_params_set_int(params, s.name, static_cast<int64_t>(s.number));
    }
  }
  return 1;
}

inline qmx_matrix_view_t view(const std::vector<double>& v, int64_t rows, int64_t cols) {
  return qmx_matrix_view_t{const_cast<double*>(v.data()), rows, cols, cols, 1, QMX_DTYPE_F64, 0};
}

inline void read_result(const qmx_method_result_s* r, Outcome& out) {
  int32_t count = 0;
  qmx_method_result_entry_count(r, &count);
  for (int32_t e = 0; e < count; ++e) {
    const char* name = nullptr;
    qmx_method_result_entry_kind_t kind{};
    if (qmx_method_result_entry(r, e, &name, &kind) != QMX_STATUS_OK) continue;
    Part part{name, {}, kind == QMX_METHOD_RESULT_INT_VECTOR || kind == QMX_METHOD_RESULT_INT64_VECTOR, 0, 1};
    if (kind == QMX_METHOD_RESULT_DOUBLE_MATRIX) {
      const double* data = nullptr;
      int64_t rows = 0, cols = 0;
      qmx_method_result_get_double_matrix(r, name, &data, &rows, &cols);
      if (data) part.values.assign(data, data + rows * cols);
      part.cols = cols;
    } else if (kind == QMX_METHOD_RESULT_SCALAR) {
      double v = 0;
      qmx_method_result_get_scalar(r, name, &v);
      part.values.push_back(v);
    } else if (kind == QMX_METHOD_RESULT_INT_VECTOR) {
      const int32_t* data = nullptr;
      int32_t n = 0;
      qmx_method_result_get_int_vector(r, name, &data, &n);
      if (data) part.values.assign(data, data + n);
    } else {
      const int64_t* data = nullptr;
      int64_t n = 0;
      qmx_method_result_get_int64_vector(r, name, &data, &n);
      if (data) part.values.assign(data, data + n);
    }
    part.rows = part.cols > 0 ? static_cast<int64_t>(part.values.size()) / part.cols : 0;
    out.parts.push_back(std::move(part));
  }
}

}  // namespace detail

// Where a one-ulp nudge goes: nowhere, into X (with the new rows and target domain), or into y.
enum class Nudge { kNone, kX, kY };

// The k-th value nudged by one unit in the last place, up or down by a pattern that `pattern` picks.
inline double nudged(double v, size_t k, uint64_t pattern) {
  uint64_t h = (k + 1 + pattern * 0x632be59bd9b4e019ULL) * 0x9e3779b97f4a7c15ULL;
  h ^= h >> 31;
  h *= 0xbf58476d1ce4e5b9ULL;
  return std::nextafter(v, (h >> 63) != 0 ? INFINITY : -INFINITY);
}

// Fits the row on `data` with X (and the new rows and target domain) times cx and y times cy,
// then reads every answer the row gives: transform, predict, probabilities, decision values,
// labels, selected indices and mask for an estimator; every entry of the result for a procedure.
// A nudge moves each value of X or y by one unit in the last place, up or down by a pattern
// that `pattern` picks: the rounding that data in other units carry, without a change of units.
// With `column` at 0 or above, cx scales that column of X alone (in the new rows and target
// domain too): one quantity in units of its own beside the rest.
inline Outcome run(qmx_context_s* ctx, const Run& row, const Data& data, double cx, double cy,
                   Nudge nudge = Nudge::kNone, uint64_t pattern = 0, int64_t column = -1) {
  Outcome out;
  int32_t method = -1;
  if (qmx_method_find(row.method_id, &method) != QMX_STATUS_OK) {
    out.status = 1;
    out.message = std::string("unknown method ") + row.method_id;
    return out;
  }
  qmx_method_info_v1_t info{};
  info.struct_size = sizeof info;
  qmx_method_info_v1(method, &info);
  const int64_t n = row.n_train > 0 ? row.n_train : data.n;
  const int64_t p = row.x_cols > 0 ? row.x_cols : data.p;
  auto cut = [&](const std::vector<double>& m, int64_t rows, double c) {
    std::vector<double> v(static_cast<size_t>(rows * p));
    for (int64_t i = 0; i < rows; ++i) {
      for (int64_t j = 0; j < p; ++j) {
        const size_t k = static_cast<size_t>(i * p + j);
        v[k] = m[static_cast<size_t>(i * data.p + j)] * (column < 0 || j == column ? c : 1.0);
        if (nudge == Nudge::kX) v[k] = nudged(v[k], k, pattern);
      }
    }
    return v;
  };
  const std::vector<double> X = cut(data.X, n, cx), XT = cut(data.XT, n, cx), Xnew = cut(data.Xnew, data.n_new, cx);
  // A survival row takes (time, event): positive times in y's units (from y's first column)
  // and an event flag.
  const bool survival = std::strstr(row.method_id, "pls_cox") != nullptr;
  const int64_t q = survival ? 2 : data.y_cols;
  std::vector<double> y(static_cast<size_t>(n * q));
  for (int64_t i = 0; i < n; ++i) {
    if (survival) {
      const double v = data.y[static_cast<size_t>(i * data.y_cols)];
      y[static_cast<size_t>(2 * i)] = (std::fabs(v) + 0.1) * cy;
      const bool event = data.events.empty() ? i % 4 != 0 : data.events[static_cast<size_t>(i)] != 0;
      y[static_cast<size_t>(2 * i + 1)] = event ? 1.0 : 0.0;
      continue;
    }
    for (int64_t t = 0; t < q; ++t) {
      const size_t k = static_cast<size_t>(i * q + t);
      const double v = data.y[k];
      y[k] = nudge == Nudge::kY ? nudged(v * cy, k, pattern) : v * cy;
    }
  }
  const qmx_matrix_view_t vX = detail::view(X, n, p), vy = detail::view(y, n, q), vT = detail::view(XT, n, p);
  const qmx_matrix_view_t vnew = detail::view(Xnew, data.n_new, p);
  std::vector<int64_t> blocks = data.blocks.empty() ? halves(p) : data.blocks;

  qmx_fit_inputs_v1_t in{};
  in.struct_size = sizeof in;
  in.X = &vX;
  // y, labels, sample_weight, groups, feature_groups, blocks, axis, target_domain, fold_ids
  // y where the row needs it, and for the Y-outlier filter, which reads it when given.
  if (info.inputs[0] == 2 || std::strcmp(row.method_id, "filters.y_outlier") == 0) in.y = &vy;
  if (info.inputs[1] == 2) in.labels = data.labels.data(), in.n_labels = n;
  if (info.inputs[3] == 2) in.groups = data.groups.data(), in.n_groups = n;
  const std::vector<int64_t> feature_groups = data.feature_groups.empty() ? quarters(p) : data.feature_groups;
  if (info.inputs[4] == 2) in.feature_groups = feature_groups.data(), in.n_feature_groups = p;
  if (info.inputs[5] == 2) in.blocks = blocks.data(), in.n_blocks = static_cast<int64_t>(blocks.size());
  if (info.inputs[6] == 2) in.axis = data.axis.data(), in.n_axis = p;
  if (info.inputs[7] == 2) in.target_domain = &vT;
  if (info.inputs[8] != 0 && !data.folds.empty()) in.fold_ids = data.folds.data(), in.n_fold_ids = n;

  qmx_params_s* params = nullptr;
  qmx_params_create(ctx, method, &params);
  for (const Setting& s : row.settings) {
    if (detail::set_one(method, params, s) != QMX_STATUS_OK) {
      out.status = 1;
      out.message = std::string("cannot set ") + s.name;
      qmx_params_destroy(params);
      return out;
    }
  }
  auto fail = [&](int status) {
    out.status = status;
    const char* text = qmx_context_last_error(ctx);
    out.message = text ? text : "";
  };

  if (info.kind == 2) {
    qmx_method_result_s* result = nullptr;
    const qmx_status_t s = qmx_procedure_run(ctx, method, params, &in, &result);
    qmx_params_destroy(params);
    if (s != QMX_STATUS_OK) {
      fail(s);
      return out;
    }
    detail::read_result(result, out);
    qmx_method_result_destroy(result);
    return out;
  }

  qmx_estimator_s* est = nullptr;
  qmx_status_t s = qmx_estimator_create(ctx, row.method_id, params, &est);
  qmx_params_destroy(params);
  if (s == QMX_STATUS_OK) s = qmx_estimator_fit(ctx, est, &in);
  if (s != QMX_STATUS_OK) {
    fail(s);
    qmx_estimator_destroy(est);
    return out;
  }
  uint64_t caps = 0;
  int32_t index = 0;
  qmx_estimator_info(est, &index, &caps);
  auto matrix = [&](const char* name, int64_t cols, auto call) {
    std::vector<double> values(static_cast<size_t>(data.n_new * cols), -777.0);
    const qmx_matrix_view_t vout = detail::view(values, data.n_new, cols);
    const qmx_status_t status = call(&vout);
    if (status != QMX_STATUS_OK && out.status == 0) fail(status);
    out.parts.push_back(Part{name, std::move(values), false, data.n_new, cols});
  };
  int64_t cols = 0;
  if ((caps & 1) && (info.roles & 1)) {
    qmx_estimator_transform_cols(est, &cols);
    matrix("transform", cols, [&](const qmx_matrix_view_t* v) { return qmx_estimator_transform(ctx, est, &vnew, v); });
  }
  qmx_estimator_n_outputs(est, &cols);
  if (caps & 2) matrix("predict", cols, [&](const qmx_matrix_view_t* v) { return qmx_estimator_predict(ctx, est, &vnew, v); });
  if (caps & 4)
    matrix("predict_proba", cols,
           [&](const qmx_matrix_view_t* v) { return qmx_estimator_predict_proba(ctx, est, &vnew, v); });
  if (caps & 8)
    matrix("decision_function", cols,
           [&](const qmx_matrix_view_t* v) { return qmx_estimator_decision_function(ctx, est, &vnew, v); });
  if (caps & 16) {
    std::vector<int64_t> labels(static_cast<size_t>(data.n_new), -1);
    const qmx_status_t status = qmx_estimator_predict_labels(ctx, est, &vnew, labels.data(), data.n_new);
    if (status != QMX_STATUS_OK && out.status == 0) fail(status);
    out.parts.push_back(Part{"labels", std::vector<double>(labels.begin(), labels.end()), true, data.n_new, 1});
  }
  if (caps & 32) {
    int64_t count = 0;
    qmx_estimator_selected_indices(est, nullptr, 0, &count);
    std::vector<int64_t> idx(static_cast<size_t>(count));
    qmx_estimator_selected_indices(est, idx.data(), count, &count);
    out.parts.push_back(Part{"selected", std::vector<double>(idx.begin(), idx.end()), true, count, 1});
  }
  if (caps & 64) {
    // The Y-outlier filter judges rows by their y: it is applied to the training rows.
    const bool by_y = std::strcmp(row.method_id, "filters.y_outlier") == 0;
    const int64_t rows = by_y ? n : data.n_new;
    std::vector<uint8_t> mask(static_cast<size_t>(rows), 7);
    const qmx_status_t status = by_y ? qmx_estimator_apply_mask(ctx, est, &vX, &vy, mask.data(), rows)
                                     : qmx_estimator_apply_mask(ctx, est, &vnew, nullptr, mask.data(), rows);
    if (status != QMX_STATUS_OK && out.status == 0) fail(status);
    out.parts.push_back(Part{"mask", std::vector<double>(mask.begin(), mask.end()), true, rows, 1});
  }
  qmx_estimator_destroy(est);
  return out;
}

// The largest deviation of `got` from `base` times c^degree, relative to the largest
// magnitude expected; 0 when both are all zero. A NaN where the other holds a number counts
// as a deviation of infinity.
inline double relative_deviation(const std::vector<double>& base, const std::vector<double>& got, double c,
                                 int degree) {
  if (base.size() != got.size()) return INFINITY;
  const double factor = std::pow(c, degree);
  double top = 0.0, dev = 0.0;
  for (size_t i = 0; i < base.size(); ++i) {
    const double e = base[i] * factor;
    if (std::isnan(e) || std::isnan(got[i])) {
      if (std::isnan(e) != std::isnan(got[i])) return INFINITY;
      continue;
    }
    top = std::fmax(top, std::fabs(e));
    dev = std::fmax(dev, std::fabs(got[i] - e));
  }
  return top > 0.0 ? dev / top : (dev > 0.0 ? INFINITY : 0.0);
}

}  // namespace units_rows
