// The estimator form of every regressor whose fitted state is one PLS-family model: the
// adapters predict (and, with latent scores, transform) through the model and carry it as
// one "QMXM" block, the model buffer itself. They differ only in how fit makes the model.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "estimator/adapter.hpp"
#include "estimator/registry.hpp"
#include "virazo/common.h"
#include "virazo/model.h"

namespace qmx::estimator {

inline constexpr uint32_t kModelTag = state_tag("QMXM");
// Transform, predict, serializable, affine: models with latent scores.
inline constexpr uint64_t kModelFitCapabilities = kCapTransform | kCapPredict | kCapSerializable | kCapAffine;
// The same without transform: predict-only linear predictors.
inline constexpr uint64_t kAffineCapabilities = kCapPredict | kCapSerializable | kCapAffine;

inline constexpr const char* kRecursiveWindowMessage = "recursive PLS needs n_components < window_size <= n_samples";
inline constexpr const char* kModelBlockMessage = "estimator state must be exactly one QMXM block";
inline constexpr const char* kModelCapabilityMessage = "QMXM block does not match the method's capabilities";
inline constexpr const char* kNoInputAffineMessage = "kernel result lacks an input-space affine predictor";

// Copies the row's declared "n_components", "center_x", "scale_x", "center_y" and
// "scale_y", in that order, into `config`; the first failing setter's status is returned.
// An "n_components" above the int32 range gives 1 without a message.
qmx_status_t apply_config_params(const Params& params, qmx_config_s* config);

// A step that adjusts a configuration after apply_config_params; its failure ends the fit.
using ConfigStep = std::function<qmx_status_t(const Params& params, qmx_config_s* config)>;
// A method-result fit: on 0, *out holds a new container with an affine predictor. Its
// context is never null.
using ResultFit = std::function<qmx_status_t(qmx_context_s* ctx, const qmx_config_s* config, const Params& params,
                                             const FitInputs& inputs, qmx_method_result_s** out)>;
// A fit that leaves an input-space affine predictor ("input_coefficients" and an intercept
// entry) in a new container. Its context is never null.
using InputAffineFit = qmx_status_t (*)(qmx_context_s* ctx, qmx_config_s* config, const Params& params,
                                        const FitInputs& inputs, qmx_method_result_s** out);

// What every model adapter shares once a model exists. A model adapter never holds
// training rows: the model keeps means, scales, weights and coefficients only. The model
// calls need a context; where the caller passes none, fit, load, transform and predict
// give them a scratch one.
class ModelAdapter : public Adapter {
 public:
  explicit ModelAdapter(uint64_t capabilities) noexcept : capabilities_(capabilities) {}
  ~ModelAdapter() override;
  ModelAdapter(const ModelAdapter&) = delete;
  ModelAdapter& operator=(const ModelAdapter&) = delete;

  uint64_t capabilities() const override { return capabilities_; }
  int64_t n_features_in() const override;
  int64_t n_outputs() const override;
  int64_t transform_cols() const override;
  qmx_status_t transform(qmx_context_s* ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t& out) const override;
  qmx_status_t predict(qmx_context_s* ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t& out) const override;
  const qmx_method_result_s* fit_result() const override { return fit_result_; }
  qmx_status_t save_state(qmx_context_s* ctx, std::vector<StateBlock>& blocks) const override;
  qmx_status_t load_state(qmx_context_s* ctx, const Params& params, const std::vector<StateBlock>& blocks) override;
  // The model buffer written into the container and sealed in its checksum pass, and read
  // where it lies with the seal that pass computed.
  qmx_status_t export_state(qmx_context_s* ctx, std::vector<ExportBlock>& blocks) const override;
  qmx_status_t import_state(qmx_context_s* ctx, const Params& params, const std::vector<ImportBlock>& blocks) override;
  qmx_status_t check_params(qmx_context_s* ctx, const Params& params) const override;

  // The fitted or loaded model; null before.
  const qmx_model_s* model() const noexcept { return model_; }

 protected:
  // Drops the model and the fit result; every fit starts here, so a failed fit leaves the
  // adapter empty.
  void release() noexcept;
  // Takes ownership of both (either may be null).
  void keep(qmx_model_s* model, qmx_method_result_s* result) noexcept;
  bool has_transform() const noexcept { return (capabilities_ & kCapTransform) != 0; }

 private:
  // The one "QMXM" block's bytes, checked and imported; `body_fnv`, when set, is the FNV-1a 64
  // of every byte before the trailer, already computed over these bytes.
  qmx_status_t load_model(qmx_context_s* ctx, const uint8_t* data, uint64_t size, const uint64_t* body_fnv);

  // Destroyed in reverse order: the fit result before the model.
  qmx_model_s* model_ = nullptr;
  qmx_method_result_s* fit_result_ = nullptr;
  uint64_t capabilities_;
};

// A configuration step chosen by the factory, then qmx_model_fit on X and y.
class ModelFitAdapter final : public ModelAdapter {
 public:
  explicit ModelFitAdapter(ConfigStep step) noexcept
      : ModelAdapter(kModelFitCapabilities), step_(std::move(step)) {}
  qmx_status_t fit(qmx_context_s* ctx, const Params& params, const FitInputs& inputs) override;

 private:
  ConfigStep step_;
};

// SIMPLS on the last "window_size" rows of X and y.
class RecursivePlsAdapter final : public ModelAdapter {
 public:
  RecursivePlsAdapter() noexcept : ModelAdapter(kModelFitCapabilities) {}
  qmx_status_t fit(qmx_context_s* ctx, const Params& params, const FitInputs& inputs) override;
};

// A method-result fit, then the model its affine entries describe; the container stays as
// the fit result.
class AffineResultAdapter final : public ModelAdapter {
 public:
  AffineResultAdapter(ResultFit fit, ConfigStep step) noexcept
      : ModelAdapter(kAffineCapabilities), fit_(std::move(fit)), step_(std::move(step)) {}
  qmx_status_t fit(qmx_context_s* ctx, const Params& params, const FitInputs& inputs) override;

 private:
  ResultFit fit_;
  ConfigStep step_;  // may be empty
};

// A fit whose container holds an input-space affine predictor: "input_coefficients" (p x q)
// and the intercept entry named at construction (q values).
class InputAffineAdapter final : public ModelAdapter {
 public:
  InputAffineAdapter(InputAffineFit fit, const char* intercept_entry) noexcept
      : ModelAdapter(kAffineCapabilities), fit_(fit), intercept_entry_(intercept_entry) {}
  qmx_status_t fit(qmx_context_s* ctx, const Params& params, const FitInputs& inputs) override;

 private:
  InputAffineFit fit_;
  const char* intercept_entry_;  // a static string
};

// An InputAffineAdapter over `fit`, reading the intercept from `intercept_entry`.
std::unique_ptr<Adapter> input_affine(InputAffineFit fit, const char* intercept_entry);

}  // namespace qmx::estimator
