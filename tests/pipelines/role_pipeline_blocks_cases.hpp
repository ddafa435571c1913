// Recipes and data for the blocked apply tests: every apply of every recipe, over row counts
// below, at and above the block size of the data's width, with contiguous and strided views,
// reduced to one outcome each (status, FNV-1a 64 of the output bytes, message).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "role_pipeline_support.hpp"

namespace role_pipeline_test::blocks {

// 700 columns: a block holds 46 rows of them.
inline constexpr int64_t kCols = 700;
inline constexpr int64_t kBlock = 46;
inline constexpr int64_t kFitRows = 143;
inline constexpr int64_t kQueryRows[] = {1, kBlock - 1, kBlock, kBlock + 1, 3 * kBlock + 5};

enum Op { kPredict, kTransform, kDecision, kProba, kLabels };
inline const char* const kOpNames[] = {"predict", "transform", "decision_function", "predict_proba", "predict_labels"};

struct Recipe {
  const char* name;
  std::vector<StepSpec> steps;
  bool classify;  // fitted with labels instead of y
  std::vector<Op> ops;
};

inline const std::vector<Recipe>& recipes() {
  static const std::vector<Recipe> table = {
      {"snv, savgol, pls",
       {{"preprocessing.scatter.snv"},
        {"preprocessing.derivatives.savitzky_golay", {{"window_length", 11}, {"polyorder", 2}}},
        {"models.pls.pls_regression", {{"n_components", 10}}}},
       false,
       {kPredict, kTransform}},
      {"filter, snv, variance selector, pls",
       {{"filters.y_outlier", {{"method", 0, "zscore"}, {"threshold", 2.0}}},
        {"preprocessing.scatter.snv"},
        {"filters.variance", {{"top_k", 300}}},
        {"models.pls.pls_regression", {{"n_components", 5}}}},
       false,
       {kPredict, kTransform}},
      {"standard scale, crop, ridge",
       {{"preprocessing.scaling.standard_scale"},
        {"preprocessing.resampling.crop", {{"start", 50}, {"end", 650}}},
        {"models.regularized.ridge", {{"alpha", 0.3}}}},
       false,
       {kPredict, kTransform}},
      {"savgol derivative, osc, pcr",
       {{"preprocessing.derivatives.savitzky_golay", {{"window_length", 7}, {"polyorder", 2}, {"deriv", 1}}},
        {"preprocessing.orthogonalization.osc", {{"n_components", 2}}},
        {"models.pls.pcr", {{"n_components", 4}}}},
       false,
       {kPredict, kTransform}},
      {"msc, savgol, pls-lda",
       {{"preprocessing.scatter.msc"},
        {"preprocessing.derivatives.savitzky_golay", {{"window_length", 11}, {"polyorder", 2}}},
        {"models.classification.pls_lda", {{"n_components", 3}}}},
       true,
       {kDecision, kLabels, kTransform}},
      {"snv, correlation selector, pls-logistic",
       {{"preprocessing.scatter.snv"},
        {"filters.correlation", {{"top_k", 200}}},
        {"models.classification.pls_logistic", {{"n_components", 3}, {"max_iter", 50}}}},
       true,
       {kProba, kDecision, kLabels}},
      {"pls-qda alone", {{"models.classification.pls_qda", {{"n_components", 2}}}}, true, {kProba, kLabels}},
      {"pls alone", {{"models.pls.pls_regression", {{"n_components", 3}}}}, false, {kPredict, kTransform}},
  };
  return table;
}

// Smooth spectra with a little structure in every row; `shift` gives another set.
inline std::vector<double> spectra(int64_t rows, int64_t shift) {
  std::vector<double> X(static_cast<size_t>(rows * kCols));
  for (int64_t i = 0; i < rows; ++i) {
    const auto r = static_cast<double>(i + shift);
    for (int64_t j = 0; j < kCols; ++j) {
      const double t = static_cast<double>(j) / static_cast<double>(kCols - 1);
      const double centre = 0.2 + 0.6 * std::fmod(0.137 * r, 1.0);
      X[static_cast<size_t>(i * kCols + j)] = 0.3 + 0.2 * t + 0.05 * std::sin(7.0 * t + r) +
                                              0.3 * std::exp(-(t - centre) * (t - centre) / 0.004) +
                                              0.01 * std::sin(0.01 * static_cast<double>((i * 131 + j * 17) % 1000));
    }
  }
  return X;
}

inline std::vector<double> response(const std::vector<double>& X, int64_t rows) {
  std::vector<double> y(static_cast<size_t>(rows));
  for (int64_t i = 0; i < rows; ++i) {
    const double* x = X.data() + i * kCols;
    y[static_cast<size_t>(i)] = 3.0 * x[100] + x[400] - 2.0 * x[600] + 0.01 * static_cast<double>(i % 7);
  }
  return y;
}

inline std::vector<int64_t> classes(int64_t rows) {
  std::vector<int64_t> labels(static_cast<size_t>(rows));
  for (int64_t i = 0; i < rows; ++i) labels[static_cast<size_t>(i)] = (i * 7) % 3;
  return labels;
}

// A matrix laid out with every other column and a padded row, or contiguous.
struct Laid {
  std::vector<double> storage;
  qmx_matrix_view_t view{};
};

inline Laid lay(const std::vector<double>& values, int64_t rows, int64_t cols, bool strided) {
  Laid m;
  if (!strided) {
    m.storage = values;
    m.view = rowmajor(m.storage.data(), rows, cols);
    return m;
  }
  const int64_t row_stride = 2 * cols + 5;
  m.storage.assign(static_cast<size_t>(rows * row_stride), -1.0);
  for (int64_t i = 0; i < rows; ++i) {
    for (int64_t j = 0; j < cols; ++j) m.storage[i * row_stride + 2 * j] = values[i * cols + j];
  }
  m.view = qmx_matrix_view_t{m.storage.data(), rows, cols, row_stride, 2, QMX_DTYPE_F64, 0};
  return m;
}

inline double core_at(const qmx_matrix_view_t& v, int64_t i, int64_t j) {
  return static_cast<const double*>(v.data)[i * v.row_stride + j * v.col_stride];
}

inline uint64_t fnv1a(const void* data, size_t bytes) {
  uint64_t h = 0xcbf29ce484222325ull;
  const auto* p = static_cast<const unsigned char*>(data);
  for (size_t k = 0; k < bytes; ++k) h = (h ^ p[k]) * 0x100000001b3ull;
  return h;
}

struct Outcome {
  std::string name;
  qmx_status_t status;
  uint64_t hash;
  std::string message;
};

// An output laid out like X (strided or not), read back row-major after the call.
inline Outcome apply(const qmx_role_pipeline_s* p, Op op, const qmx_matrix_view_t& X, bool strided,
                     const std::string& name) {
  qmx_context_s ctx;
  uint64_t width = 0;
  if (op == kTransform) {
    qmx_role_pipeline_transform_cols(p, &width);
  } else if (op != kLabels) {
    qmx_role_pipeline_n_outputs(p, &width);
  }
  const auto cols = static_cast<int64_t>(width);
  qmx_status_t s = QMX_STATUS_OK;
  std::vector<double> values(static_cast<size_t>(X.rows * cols));
  std::vector<int64_t> labels(static_cast<size_t>(X.rows), -1);
  if (op == kLabels) {
    s = qmx_role_pipeline_predict_labels(&ctx, p, &X, labels.data(), static_cast<uint64_t>(X.rows));
    return {name, s, s == QMX_STATUS_OK ? fnv1a(labels.data(), labels.size() * sizeof(int64_t)) : 0, ctx.error};
  }
  Laid out = lay(values, X.rows, cols, strided);
  switch (op) {
    case kPredict: s = qmx_role_pipeline_predict(&ctx, p, &X, &out.view); break;
    case kTransform: s = qmx_role_pipeline_transform(&ctx, p, &X, &out.view); break;
    case kDecision: s = qmx_role_pipeline_decision_function(&ctx, p, &X, &out.view); break;
    case kProba: s = qmx_role_pipeline_predict_proba(&ctx, p, &X, &out.view); break;
    case kLabels: break;
  }
  for (int64_t i = 0; i < X.rows; ++i) {
    for (int64_t j = 0; j < cols; ++j) values[i * cols + j] = core_at(out.view, i, j);
  }
  // What a failed call leaves in the output is no result.
  return {name, s, s == QMX_STATUS_OK ? fnv1a(values.data(), values.size() * sizeof(double)) : 0, ctx.error};
}

// Fits the recipe on the first `rows` training rows (X laid out as asked).
inline qmx_status_t fit(qmx_context_s& ctx, qmx_role_pipeline_s* p, const Recipe& r, int64_t rows, bool strided,
                        const std::vector<double>& train, std::string* message = nullptr) {
  const std::vector<double> part(train.begin(), train.begin() + rows * kCols);
  const Laid X = lay(part, rows, kCols, strided);
  const std::vector<double> y = response(part, rows);
  const std::vector<int64_t> labels = classes(rows);
  const qmx_matrix_view_t yv = rowmajor(y.data(), rows, 1);
  qmx_fit_inputs_v1_t in = inputs_for(&X.view);
  if (r.classify) {
    in.labels = labels.data();
    in.n_labels = rows;
  } else {
    in.y = &yv;
  }
  const qmx_status_t s = qmx_role_pipeline_fit(&ctx, p, &in);
  if (message != nullptr) *message = ctx.error;
  return s;
}

// Every outcome, in a fixed order: for each recipe, fits on all training rows and on fewer
// than a block, contiguous and strided, then every apply over every query row count; then a
// NaN or a constant row past the first block, at fit and at apply.
inline std::vector<Outcome> outcomes() {
  std::vector<Outcome> all;
  const std::vector<double> train = spectra(kFitRows, 0);
  const std::vector<double> query = spectra(kQueryRows[4], 500);
  for (const Recipe& r : recipes()) {
    const PipelinePtr p = make(r.steps);
    for (const int64_t fit_rows : {kFitRows, int64_t{30}}) {
      for (const bool strided : {false, true}) {
        const std::string fitted = std::string(r.name) + ", fit " + std::to_string(fit_rows) +
                                   (strided ? " strided" : "");
        qmx_context_s ctx;
        std::string message;
        const qmx_status_t s = fit(ctx, p.get(), r, fit_rows, strided, train, &message);
        all.push_back({fitted, s, 0, message});
        if (s != QMX_STATUS_OK) continue;
        for (const int64_t rows : kQueryRows) {
          const std::vector<double> part(query.begin(), query.begin() + rows * kCols);
          const Laid X = lay(part, rows, kCols, strided);
          for (const Op op : r.ops) {
            all.push_back(apply(p.get(), op, X.view, strided,
                                fitted + ", " + kOpNames[op] + " " + std::to_string(rows)));
          }
        }
      }
    }
    // Row 100, past the first block in the middle of the third, holds a NaN or is constant
    // (which some scatter corrections refuse): the failures, and where the failure is not
    // one, the results, of fit and apply.
    for (const bool constant : {false, true}) {
      std::vector<double> bad = train;
      if (constant) {
        std::fill(bad.begin() + 100 * kCols, bad.begin() + 101 * kCols, 0.5);
      } else {
        bad[100 * kCols + 321] = std::nan("");
      }
      const std::string what = constant ? " with a constant row" : " with NaN";
      qmx_context_s ctx;
      std::string message;
      const qmx_status_t s = fit(ctx, p.get(), r, kFitRows, false, bad, &message);
      const bool fitted = s == QMX_STATUS_OK;
      all.push_back({std::string(r.name) + ", fit" + what, s, 0, message});
      fit(ctx, p.get(), r, kFitRows, false, train);
      const Laid X = lay(bad, kFitRows, kCols, false);
      for (const Op op : r.ops) {
        all.push_back(apply(p.get(), op, X.view, false, std::string(r.name) + ", " + kOpNames[op] + what));
      }
      if (!fitted) continue;
      // The pipeline fitted on the constant row predicts the training rows.
      fit(ctx, p.get(), r, kFitRows, false, bad);
      for (const Op op : r.ops) {
        all.push_back(apply(p.get(), op, X.view, false, std::string(r.name) + ", fitted" + what + ", " + kOpNames[op]));
      }
    }
  }
  return all;
}

}  // namespace role_pipeline_test::blocks
