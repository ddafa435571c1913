// The estimator form of the four classifier rows: arbitrary 64-bit labels become class
// positions, a head fits and scores them, and the state is one "CLS1" block of the
// training width, the classes and the head's fields.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/state_io.hpp"
#include "estimator/adapter.hpp"
#include "estimator/registry.hpp"
#include "virazo/common.h"
#include "virazo/config.h"
#include "virazo/model.h"

namespace qmx::estimator {

inline constexpr uint32_t kClassifierTag = state_tag("CLS1");
inline constexpr const char* kTwoClassesMessage = "a classifier needs at least two classes";
inline constexpr const char* kPlsLdaRowsMessage = "PLS-LDA requires more samples than classes";
inline constexpr const char* kClassifierStateMessage = "classifier state does not match the method";
inline constexpr const char* kModelPaddingMessage =
    "classifier state does not match the method: model words padding is not zero";
inline constexpr int64_t kMaxClasses = int64_t{1} << 20;

class ClassifierAdapter : public Adapter {
 public:
  explicit ClassifierAdapter(bool probabilities) noexcept : probabilities_(probabilities) {}

  uint64_t capabilities() const override;
  qmx_status_t fit(qmx_context_s* ctx, const Params& params, const FitInputs& inputs) override;
  int64_t n_features_in() const override { return n_features_in_; }
  int64_t n_outputs() const override { return static_cast<int64_t>(classes_.size()); }
  qmx_status_t decision_function(qmx_context_s* ctx, const qmx_matrix_view_t& X,
                                 const qmx_matrix_view_t& out) const override;
  qmx_status_t predict_proba(qmx_context_s* ctx, const qmx_matrix_view_t& X,
                             const qmx_matrix_view_t& out) const override;
  qmx_status_t predict_labels(qmx_context_s* ctx, const qmx_matrix_view_t& X, int64_t* labels,
                              const char* method) const override;
  const std::vector<int64_t>* classes() const override { return &classes_; }
  qmx_status_t save_state(qmx_context_s* ctx, std::vector<StateBlock>& blocks) const override;
  qmx_status_t load_state(qmx_context_s* ctx, const Params& params, const std::vector<StateBlock>& blocks) override;

 protected:
  virtual qmx_status_t fit_encoded(qmx_context_s* ctx, const Params& params, const FitInputs& inputs,
                                   const std::vector<int32_t>& positions) = 0;
  // Row-major rows x classes values in each vector.
  virtual qmx_status_t scores(qmx_context_s* ctx, const qmx_matrix_view_t& X, std::vector<double>& decision,
                              std::vector<double>& probabilities) const = 0;
  virtual qmx_status_t save_head(qmx_state_writer_s* writer) const = 0;
  virtual qmx_status_t load_head(qmx_context_s* ctx, const Params& params, qmx_state_reader_s* reader) = 0;

  int64_t n_classes() const noexcept { return static_cast<int64_t>(classes_.size()); }

 private:
  qmx_status_t copy_scores(qmx_context_s* ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t& out,
                           bool probabilities) const;

  bool probabilities_;
  std::vector<int64_t> classes_;
  int64_t n_features_in_ = 0;
};

// Model words: a model buffer as its byte length and the bytes in zero-padded 8-byte words.
// The load takes a length of 1 .. 2^30 and exactly the words it needs, refuses padding that
// is not zero (14, kModelPaddingMessage), imports the model and requires `n_features`
// features and `n_targets` targets; *model is replaced only then.
qmx_status_t save_model_words(const qmx_model_s* model, qmx_state_writer_s* writer);
qmx_status_t load_model_words(qmx_context_s* ctx, qmx_state_reader_s* reader, int64_t n_features, int64_t n_targets,
                              qmx_model_s** model);

std::unique_ptr<Adapter> make_cls_pls_lda(const MethodSpec& row);
std::unique_ptr<Adapter> make_cls_pls_logistic(const MethodSpec& row);
std::unique_ptr<Adapter> make_cls_pls_qda(const MethodSpec& row);
std::unique_ptr<Adapter> make_cls_sparse_pls_da(const MethodSpec& row);

}  // namespace qmx::estimator
