// Writes the seeds of the role pipeline fuzz targets into the given directories: one bundle
// (role_pipeline_fuzz_support.hpp) per recipe below, fitted on the training data of the
// "QMXE" round-trip table, covering every role a step can play (regressor, classifier,
// transformer, a regressor row acting as a transformer, selector, sample filter) and longer
// chains with feature names. Each seed is imported once before it is written. Not part of the
// build; compile it by hand against the objects of a sanitizer build, e.g.
//   g++ -std=c++20 -fsanitize=address,undefined -Iinclude -Isrc -Ifuzz -Itests/estimator
//       fuzz/make_role_pipeline_seeds.cpp $(find build/test/CMakeFiles/virazo_objects.dir -name '*.o')
//       -o /tmp/role_pipeline_seeds
//   /tmp/role_pipeline_seeds fuzz/corpus/role_pipeline_decode fuzz/corpus/role_pipeline_round_trip
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "qmxe_cases.hpp"
#include "role_pipeline_fuzz_support.hpp"

namespace {

using estimator_test::Settings;

struct StepSpec {
  const char* id;
  Settings settings = {};
};

struct Recipe {
  const char* name;
  std::vector<StepSpec> steps;
  bool classify = false;  // fitted with labels instead of y
  bool names = false;     // with a name per input column
};

const std::vector<Recipe>& recipes() {
  static const std::vector<Recipe> table = {
      {"regressor", {{"models.pls.pls_regression", {{"n_components", 3}, {"scale_y", 0}}}}},
      {"classifier", {{"models.classification.pls_lda", {{"n_components", 2}}}}, true},
      {"transformer", {{"preprocessing.scatter.msc"}, {"models.regularized.ridge", {{"alpha", 0.3}}}}},
      {"regressor_as_transformer",
       {{"models.pls.pls_regression", {{"n_components", 4}}}, {"models.pls.pcr", {{"n_components", 2}}}}},
      {"selector", {{"filters.variance", {{"top_k", 12}}}, {"models.pls.pls_regression", {{"n_components", 2}}}}},
      {"sample_filter", {{"filters.y_outlier"}, {"models.regularized.ridge"}}},
      {"savgol_interp",
       {{"preprocessing.derivatives.savitzky_golay",
         {{"window_length", 9}, {"polyorder", 3}, {"deriv", 1}, {"mode", 0, "interp"}}},
        {"models.pls.pls_regression", {{"n_components", 2}}}}},
      {"chain_regressor",
       {{"filters.y_outlier"},
        {"filters.x_outlier"},
        {"preprocessing.baselines.detrend", {{"polyorder", 2}}},
        {"preprocessing.scaling.standard_scale"},
        {"selection.spa", {{"top_k", 6}}},
        {"models.local.lw_pls", {{"n_components", 2}, {"n_neighbors", 6}}}},
       false,
       true},
      {"chain_classifier",
       {{"filters.high_leverage"},
        {"preprocessing.scatter.snv"},
        {"preprocessing.derivatives.savitzky_golay", {{"window_length", 7}, {"polyorder", 2}, {"mode", 0, "interp"}}},
        {"filters.correlation", {{"top_k", 15}}},
        {"models.classification.pls_logistic", {{"n_components", 2}, {"max_iter", 50}}}},
       true,
       true},
  };
  return table;
}

// Fits the recipe and lays it out as a bundle: a step with settings takes its parameters from
// its state, the others (sample filters included, which keep no state) the defaults.
qmx_status_t fit_bundle(qmx_context_s* ctx, const Recipe& r, const qmxe_cases::FitData& d,
                        role_pipeline_fuzz::Bundle& out) {
  std::vector<const char*> ids;
  std::vector<qmx_params_s*> owned;
  qmx_status_t status = QMX_STATUS_OK;
  for (const StepSpec& s : r.steps) {
    ids.push_back(s.id);
    qmx_params_s* params = nullptr;
    if (!s.settings.empty()) {
      status = qmx_params_create(ctx, qmx::estimator::method_index(s.id), &params);
      for (size_t k = 0; status == QMX_STATUS_OK && k < s.settings.size(); ++k) {
        status = estimator_test::set_one(params, s.settings[k]);
      }
    }
    owned.push_back(params);
    if (status != QMX_STATUS_OK) break;
  }
  std::vector<const qmx_params_s*> params(owned.begin(), owned.end());
  role_pipeline_fuzz::PipelinePtr p;
  if (status == QMX_STATUS_OK) {
    qmx_role_pipeline_s* raw = nullptr;
    status = qmx_role_pipeline_create(ctx, static_cast<int32_t>(ids.size()), ids.data(), params.data(), &raw);
    p.reset(raw);
  }
  for (qmx_params_s* q : owned) qmx_params_destroy(q);
  out = {};
  if (r.names) {
    for (int64_t j = 0; j < d.cols; ++j) out.names.push_back("nm" + std::to_string(static_cast<int64_t>(d.axis[j])));
  }
  std::vector<const char*> names;
  for (const std::string& name : out.names) names.push_back(name.c_str());
  if (status == QMX_STATUS_OK) {
    status = qmx_role_pipeline_set_feature_names(ctx, p.get(), names.data(), static_cast<int64_t>(names.size()));
  }
  const qmx_matrix_view_t X{const_cast<double*>(d.X.data()), d.rows, d.cols, d.cols, 1, QMX_DTYPE_F64, 0};
  const qmx_matrix_view_t y{const_cast<double*>(d.y.data()), d.rows, 1, 1, 1, QMX_DTYPE_F64, 0};
  qmx_fit_inputs_v1_t in{};
  in.struct_size = sizeof in;
  in.X = &X;
  if (r.classify) {
    in.labels = d.labels.data();
    in.n_labels = d.rows;
  } else {
    in.y = &y;
  }
  if (status == QMX_STATUS_OK) status = qmx_role_pipeline_fit(ctx, p.get(), &in);
  if (status != QMX_STATUS_OK) return status;
  for (size_t i = 0; i < r.steps.size(); ++i) {
    qmx_role_pipeline_step_info_v1_t info{};
    info.struct_size = sizeof info;
    qmx_role_pipeline_step_info_v1(p.get(), static_cast<int32_t>(i), &info);
    const bool recorded = !r.steps[i].settings.empty() && info.state_index >= 0;
    const uint32_t from = recorded ? static_cast<uint32_t>(info.state_index) : role_pipeline_fuzz::kDefaults;
    out.steps.push_back({r.steps[i].id, from});
  }
  out.states = role_pipeline_fuzz::export_states(ctx, p.get());
  return QMX_STATUS_OK;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s corpus_dir...\n", argv[0]);
    return 2;
  }
  const qmxe_cases::FitData data = qmxe_cases::make_fit_data();
  int failures = 0;
  for (const Recipe& r : recipes()) {
    qmx_context_s* ctx = qmxe_fuzz::make_context();
    role_pipeline_fuzz::Bundle bundle;
    qmx_status_t status = fit_bundle(ctx, r, data, bundle);
    role_pipeline_fuzz::PipelinePtr check;
    if (status == QMX_STATUS_OK) status = role_pipeline_fuzz::build(ctx, bundle, check);
    if (status != QMX_STATUS_OK) {
      std::fprintf(stderr, "%s: %d %s\n", r.name, static_cast<int>(status), qmx_context_last_error(ctx));
      ++failures;
    } else {
      const role_pipeline_fuzz::Bytes bytes = role_pipeline_fuzz::encode(bundle);
      for (int d = 1; d < argc; ++d) {
        std::ofstream out(std::string(argv[d]) + "/" + r.name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
      }
      std::printf("%-28s %zu states, %zu bytes\n", r.name, bundle.states.size(), bytes.size());
    }
    check.reset();
    qmx_context_destroy(ctx);
  }
  return failures == 0 ? 0 : 1;
}
