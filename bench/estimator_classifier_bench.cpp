// The four classifier rows through the estimator interface on 2000 x 500 spectra of 5
// classes: fit, and decision values of the same rows. The peer
// (bench/estimator_classifier_peer.py) times scikit-learn's PLSRegression of the one-hot
// classes followed by LinearDiscriminantAnalysis, LogisticRegression and
// QuadraticDiscriminantAnalysis on the scores, and plain PLS-DA, on the same data.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdint>
#include <vector>

#include "virazo.h"

namespace {

// Times classifier fits and decision values through the exported C interface alone. A method id is
// resolved to an index, the index yields a parameter set that carries the component count, and the
// estimator created from them is fitted on one shared, constant data set. The fit benchmark refits
// a single estimator in each pass, while the decision benchmark fits once before its loop and
// times only the evaluation. The caller of make owns the estimator and destroys it.
constexpr int64_t kRows = 2000;
constexpr int64_t kCols = 500;
constexpr int64_t kClasses = 5;
constexpr int64_t kComponents = 5;

struct Data {
  std::vector<double> X;
  std::vector<int64_t> labels;
};

// Row i belongs to class i % 5: a class band, a row wobble and a full-rank ripple.
const Data& data() {
  static const Data d = [] {
    Data out;
    out.X.resize(static_cast<size_t>(kRows * kCols));
    for (int64_t i = 0; i < kRows; ++i) {
      // The classes rotate 0, 1, 2, 3, 4, 0 and so on, which gives 2000 / 5 = 400 rows each.
      const int64_t c = i % kClasses;
      out.labels.push_back(c);
      for (int64_t j = 0; j < kCols; ++j) {
        // Only the first sine depends on the class: its amplitude runs from 0.1 for class 0 to 0.5
        // for class 4, and its frequency grows by the same factor. The second splits into two
        // row-by-column products and so adds a rank of at most 2. The product i * j in the third
        // prevents such a split, which is what raises the rank.
        out.X[static_cast<size_t>(i * kCols + j)] = 0.5 + 0.1 * static_cast<double>(c + 1) * std::sin(0.02 * static_cast<double>(j * (c + 1))) +
                                                    0.2 * std::sin(0.37 * static_cast<double>(i) + 0.11 * static_cast<double>(j)) +
                                                    0.05 * std::sin(0.0137 * static_cast<double>(i * j) + 0.3 * static_cast<double>(j));
      }
    }
    return out;
  }();
  return d;
}

qmx_estimator_s* make(const char* id) {
  int32_t index = -1;
  qmx_method_find(id, &index);
  qmx_params_s* params = nullptr;
  qmx_params_create(nullptr, index, &params);
  qmx_params_set_int(params, "n_components", kComponents);
  qmx_estimator_s* est = nullptr;
  qmx_estimator_create(nullptr, id, params, &est);
  // The parameter set is needed only for the create call, so it is released here while the
  // estimator lives on.
  qmx_params_destroy(params);
  return est;
}

qmx_status_t fit(qmx_estimator_s* est) {
  const Data& d = data();
  const qmx_matrix_view_t X{const_cast<double*>(d.X.data()), kRows, kCols, kCols, 1, QMX_DTYPE_F64, 0};
  // The braces zero every input not set below, and struct_size records the size of the struct this
  // code was compiled with.
  qmx_fit_inputs_v1_t in{};
  in.struct_size = sizeof in;
  in.X = &X;
  in.labels = d.labels.data();
  in.n_labels = kRows;
  qmx_context_s* ctx = nullptr;
  qmx_context_create(&ctx);
  const qmx_status_t s = qmx_estimator_fit(ctx, est, &in);
  // The message is read from the context, so this has to come before the context is destroyed.
  if (s != QMX_STATUS_OK) std::fprintf(stderr, "%s\n", qmx_context_last_error(ctx));
  qmx_context_destroy(ctx);
  return s;
}

void BM_ClassifierFit(benchmark::State& state, const char* id) {
  qmx_estimator_s* est = make(id);
  for (auto _ : state) {
    if (fit(est) != QMX_STATUS_OK) state.SkipWithError("fit failed");
  }
  qmx_estimator_destroy(est);
}

void BM_ClassifierDecision(benchmark::State& state, const char* id) {
  qmx_estimator_s* est = make(id);
  // Decision values need a fitted estimator. The fit stays outside the timing, and a failure
  // destroys the handle before the early return.
  if (fit(est) != QMX_STATUS_OK) {
    qmx_estimator_destroy(est);
    return state.SkipWithError("fit failed");
  }
  const qmx_matrix_view_t X{const_cast<double*>(data().X.data()), kRows, kCols, kCols, 1, QMX_DTYPE_F64, 0};
  std::vector<double> out(static_cast<size_t>(kRows * kClasses));
  // One row per spectrum and one column per class, 2000 * 5 = 10000 values. The view is const, but
  // the results are written through its pointer into out.
  const qmx_matrix_view_t o{out.data(), kRows, kClasses, kClasses, 1, QMX_DTYPE_F64, 0};
  for (auto _ : state) {
    if (qmx_estimator_decision_function(nullptr, est, &X, &o) != QMX_STATUS_OK) state.SkipWithError("failed");
    benchmark::ClobberMemory();
  }
  qmx_estimator_destroy(est);
}

// The second argument becomes the suffix of the benchmark's name, and the third is the id that
// make looks up.
BENCHMARK_CAPTURE(BM_ClassifierFit, pls_lda, "models.classification.pls_lda")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ClassifierFit, pls_logistic, "models.classification.pls_logistic")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ClassifierFit, pls_qda, "models.classification.pls_qda")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ClassifierFit, sparse_pls_da, "models.sparse.sparse_pls_da")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ClassifierDecision, pls_lda, "models.classification.pls_lda")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ClassifierDecision, pls_logistic, "models.classification.pls_logistic")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ClassifierDecision, pls_qda, "models.classification.pls_qda")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ClassifierDecision, sparse_pls_da, "models.sparse.sparse_pls_da")->Unit(benchmark::kMillisecond);

}  // namespace
