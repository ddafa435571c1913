// Multimodal pipelines and classifiers: per-source encoders (registry estimators), weighted
// early fusion, and a Ridge or PLS-logistic head, all driven through the estimator C API.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "virazo/estimator.h"
#include "virazo/multimodal.h"

struct qmx_multimodal_pipeline_s {
  struct DeleteEstimator {
    void operator()(qmx_estimator_s* est) const noexcept { qmx_estimator_destroy(est); }
  };
  using Estimator = std::unique_ptr<qmx_estimator_s, DeleteEstimator>;

  struct Source {
    std::string name;
    std::string layout;
    std::string dtype;
    std::string schema;
    std::vector<int64_t> shape;
    uint32_t encoder_kind = 0;
    double weight = 0;
    int64_t n_components = 0;
    uint64_t pca_option = 0;
    int64_t numeric_column = -1;
    int64_t categorical_column = -1;
    uint32_t with_mean = 0;
    uint32_t with_std = 0;
    uint32_t reserved = 0;
    uint32_t one_hot = 0;
    Estimator encoder;
    std::vector<std::string> vocabulary;

    // The recipe words without the fitted encoder and vocabulary.
    Source recipe_copy() const;
  };

  std::vector<Source> sources;
  double alpha = 0;
  Estimator head;
  int64_t fused_width = 0;
  uint8_t fitted = 0;
};

struct qmx_multimodal_classifier_s : qmx_multimodal_pipeline_s {
  int64_t n_components = 0;
  int64_t max_iter = 0;
};

namespace qmx::multimodal {

using Pipeline = qmx_multimodal_pipeline_s;
using Classifier = qmx_multimodal_classifier_s;
using Source = Pipeline::Source;
using Context = qmx_context_s;

inline constexpr int64_t kElementLimit = int64_t{1} << 24;    // any decoded, encoded or fused matrix
inline constexpr int64_t kWidthLimit = int64_t{1} << 20;      // fused columns, source shape product
inline constexpr uint64_t kNestedLimit = uint64_t{1} << 26;   // one nested container, and any buffer
inline constexpr uint64_t kCellLimit = uint64_t{1} << 20;     // one category cell or vocabulary entry
inline constexpr uint64_t kVocabularyLimit = 65536;
inline constexpr const char* kStandardScale = "preprocessing.scaling.standard_scale";
inline constexpr const char* kFlexiblePca = "preprocessing.feature_selection.flexible_pca";
inline constexpr const char* kRidge = "models.regularized.ridge";
inline constexpr const char* kPlsLogistic = "models.classification.pls_logistic";

// Sets the message (when there is a context) and returns the status.
inline qmx_status_t fail(Context* ctx, int status, const char* message) {
  core::set_error(ctx, message);
  return static_cast<qmx_status_t>(status);
}

// Recipe and encoders.
bool utf8(const void* bytes, uint64_t length) noexcept;
qmx_status_t create(Context* ctx, const qmx_multimodal_recipe_v1_t* recipe, std::unique_ptr<Pipeline>& out);
qmx_status_t create_encoders(Context* ctx, int32_t n_sources, const qmx_multimodal_source_spec_v1_t* specs,
                             Pipeline& out);
qmx_status_t new_estimator(Context* ctx, const Source* source, Pipeline::Estimator& slot, double alpha);
bool integer_param(const qmx_params_s* params, const char* name, int64_t expected);

// Decoding, fitting and fusion.
qmx_status_t input(Context* ctx, const Source& source, const qmx_multimodal_source_view_v1_t& view,
                   std::vector<double>& values, std::vector<std::string>& cells, int64_t& rows);
qmx_status_t fit_encoders(Context* ctx, Pipeline& pipeline, int32_t n_sources,
                          const qmx_multimodal_source_view_v1_t* views, int64_t n_rows);
qmx_status_t features(Context* ctx, const Pipeline& pipeline, int32_t n_sources,
                      const qmx_multimodal_source_view_v1_t* views, std::vector<double>& fused, int64_t& rows,
                      int64_t& cols);
qmx_status_t fit(Context* ctx, Pipeline& pipeline, int32_t n_sources, const qmx_multimodal_source_view_v1_t* views,
                 const qmx_matrix_view_t* y);
// The sources of `from` without encoders and vocabularies, in a fresh unfitted object.
void copy_recipe(const Pipeline& from, Pipeline& to);
// Moves the fitted members of `from` into `to`.
void take_fitted(Pipeline& from, Pipeline& to);

// Classifier.
qmx_status_t classifier_create(Context* ctx, const qmx_multimodal_classifier_recipe_v1_t* recipe,
                               std::unique_ptr<Classifier>& out);
qmx_status_t classifier_fit(Context* ctx, Classifier& classifier, int32_t n_sources,
                            const qmx_multimodal_source_view_v1_t* views, const int64_t* labels, int64_t n_labels);
qmx_status_t validate_classifier_head(Context* ctx, const Classifier& classifier);
// Whether the PLS-logistic head's working set takes this many classes with this many
// components: what a fit refuses and an import never takes.
bool head_working_set_fits(int64_t n_classes, int64_t n_components);
qmx_status_t classifier_ids(const Classifier& classifier, std::vector<int64_t>& ids);

// Buffers.
qmx_status_t save(Context* ctx, const Pipeline& pipeline, std::vector<unsigned char>& out);
qmx_status_t classifier_save(Context* ctx, const Classifier& classifier, std::vector<unsigned char>& out);
qmx_status_t load(Context* ctx, const qmx_multimodal_recipe_v1_t* recipe, const void* data, uint64_t size,
                  std::unique_ptr<Pipeline>& out);
// What import refuses, fit never makes: a fitted candidate's encoders (and, `with_head`, its
// Ridge head) through the import's own checks against the recipe; a refusal becomes 7 with
// "fitted state is refused by its own import: <the import's message>".
qmx_status_t check_reimport(Context* ctx, const Pipeline& fitted, bool with_head);
qmx_status_t classifier_load(Context* ctx, const qmx_multimodal_classifier_recipe_v1_t* recipe, const void* data,
                             uint64_t size, std::unique_ptr<Classifier>& out);

}  // namespace qmx::multimodal
