// Recipes and data for the blocked apply tests: every fit and apply of every recipe, over row
// counts below, at and above the block size of the data's width, with contiguous and strided
// views, reduced to one outcome each (status, output bytes, message), taken once with rows
// in blocks and once with every step over whole matrices.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "pipelines/role_pipeline.hpp"
#include "role_pipeline_support.hpp"

namespace role_pipeline_test::blocks {

using qmx::pipeline::Rows;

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

struct Outcome {
  std::string name;
  qmx_status_t status;
  std::vector<unsigned char> bytes;  // the output's (a fit's: its exported states') bytes on success
  std::string message;
  bool clean = false;  // on data without a NaN or a constant row: must succeed
};

template <class T>
std::vector<unsigned char> bytes_of(const std::vector<T>& values) {
  const auto* p = reinterpret_cast<const unsigned char*>(values.data());
  return {p, p + values.size() * sizeof(T)};
}

// Each apply into a view: its exported function, and the estimator operation that the
// whole-matrix road calls on the final state (none for transform).
struct ViewCall {
  qmx_status_t (*exported)(qmx_context_s*, const qmx_role_pipeline_s*, const qmx_matrix_view_t*,
                           const qmx_matrix_view_t*);
  qmx::pipeline::TerminalOp terminal;
};

inline ViewCall view_call(Op op) {
  switch (op) {
    case kPredict: return {qmx_role_pipeline_predict, qmx_estimator_predict};
    case kDecision: return {qmx_role_pipeline_decision_function, qmx_estimator_decision_function};
    case kProba: return {qmx_role_pipeline_predict_proba, qmx_estimator_predict_proba};
    default: return {qmx_role_pipeline_transform, nullptr};
  }
}

// An output laid out like X (strided or not), read back row-major after the call. Blocks go
// through the exported functions; whole matrices through the routines behind them.
inline Outcome apply(const qmx_role_pipeline_s* p, Op op, const qmx_matrix_view_t& X, bool strided,
                     const std::string& name, Rows road) {
  namespace pl = qmx::pipeline;
  const bool blocks = road == Rows::kBlocks;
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
    const auto n = static_cast<uint64_t>(X.rows);
    s = blocks ? qmx_role_pipeline_predict_labels(&ctx, p, &X, labels.data(), n)
               : pl::pipeline_predict_labels(&ctx, *p, &X, labels.data(), n, road);
    return {name, s, s == QMX_STATUS_OK ? bytes_of(labels) : std::vector<unsigned char>{}, ctx.error};
  }
  Laid out = lay(values, X.rows, cols, strided);
  const ViewCall call = view_call(op);
  if (blocks) {
    s = call.exported(&ctx, p, &X, &out.view);
  } else if (op == kTransform) {
    s = pl::pipeline_transform(&ctx, *p, &X, &out.view, road);
  } else {
    s = pl::terminal_op(&ctx, *p, &X, &out.view, call.terminal, road);
  }
  for (int64_t i = 0; i < X.rows; ++i) {
    for (int64_t j = 0; j < cols; ++j) values[i * cols + j] = core_at(out.view, i, j);
  }
  // What a failed call leaves in the output is no result.
  return {name, s, s == QMX_STATUS_OK ? bytes_of(values) : std::vector<unsigned char>{}, ctx.error};
}

// Fits the recipe on the first `rows` training rows (X laid out as asked), in blocks through
// the exported function or on whole matrices through the routine behind it.
inline qmx_status_t fit(qmx_context_s& ctx, qmx_role_pipeline_s* p, const Recipe& r, int64_t rows, bool strided,
                        const std::vector<double>& train, std::string* message = nullptr,
                        Rows road = Rows::kBlocks) {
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
  const qmx_status_t s = road == Rows::kBlocks ? qmx_role_pipeline_fit(&ctx, p, &in)
                                               : qmx::pipeline::pipeline_fit(&ctx, *p, &in, road);
  if (message != nullptr) *message = ctx.error;
  return s;
}

// A fitted pipeline's states, exported one after the other.
inline std::vector<unsigned char> state_bytes(const qmx_role_pipeline_s* p) {
  std::vector<unsigned char> all;
  for (const std::vector<uint8_t>& state : export_all(p)) all.insert(all.end(), state.begin(), state.end());
  return all;
}

// Every outcome, in a fixed order, with rows passed as `road` says: for each recipe, fits on
// all training rows and on fewer than a block, contiguous and strided, then every apply over
// every query row count; then a NaN or a constant row past the first block, at fit and at
// apply.
inline std::vector<Outcome> outcomes(Rows road) {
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
        const qmx_status_t s = fit(ctx, p.get(), r, fit_rows, strided, train, &message, road);
        all.push_back({fitted, s, s == QMX_STATUS_OK ? state_bytes(p.get()) : std::vector<unsigned char>{}, message,
                       true});
        if (s != QMX_STATUS_OK) continue;
        for (const int64_t rows : kQueryRows) {
          const std::vector<double> part(query.begin(), query.begin() + rows * kCols);
          const Laid X = lay(part, rows, kCols, strided);
          for (const Op op : r.ops) {
            all.push_back(apply(p.get(), op, X.view, strided,
                                fitted + ", " + kOpNames[op] + " " + std::to_string(rows), road));
            all.back().clean = true;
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
      const qmx_status_t s = fit(ctx, p.get(), r, kFitRows, false, bad, &message, road);
      const bool fitted = s == QMX_STATUS_OK;
      all.push_back({std::string(r.name) + ", fit" + what, s,
                     s == QMX_STATUS_OK ? state_bytes(p.get()) : std::vector<unsigned char>{}, message});
      fit(ctx, p.get(), r, kFitRows, false, train, nullptr, road);
      const Laid X = lay(bad, kFitRows, kCols, false);
      for (const Op op : r.ops) {
        all.push_back(apply(p.get(), op, X.view, false, std::string(r.name) + ", " + kOpNames[op] + what, road));
      }
      if (!fitted) continue;
      // The pipeline fitted on the constant row predicts the training rows.
      fit(ctx, p.get(), r, kFitRows, false, bad, nullptr, road);
      for (const Op op : r.ops) {
        all.push_back(
            apply(p.get(), op, X.view, false, std::string(r.name) + ", fitted" + what + ", " + kOpNames[op], road));
      }
    }
  }
  return all;
}

}  // namespace role_pipeline_test::blocks
