/*
 * Turns configurations and training data, or a saved block, into a model, and answers queries,
 * predictions and exports from it. Each fit builds a configuration, runs one fitting call and
 * hands the outcome to keep, the single place where the adapter takes ownership; load_state and
 * import_state reach the same point through load_model. The two routes treat an old model
 * differently: a fit drops it before starting, while a load replaces it only once the new one has
 * been imported. Everything after that reads the shared model pointer, so a fit or load has to
 * come first.
 */
#include "estimator/model_adapter.hpp"

#include <cstdint>
#include <limits>
#include <memory>
#include <utility>

#include "core/alloc.hpp"
#include "core/output_guard.hpp"
#include "models/model.hpp"
#include "models/model_buffer.hpp"
#include "virazo/config.h"
#include "virazo/method_result.h"
#include "virazo/model_io.h"

namespace qmx::estimator {

namespace {

// Lets the unique_ptr aliases below free the C handles on every early return. unique_ptr skips its
// deleter for a null pointer, so an empty holder is harmless.
struct ConfigDeleter {
  void operator()(qmx_config_s* config) const noexcept { qmx_config_destroy(config); }
};
struct ResultDeleter {
  void operator()(qmx_method_result_s* result) const noexcept { qmx_method_result_destroy(result); }
};
using ConfigHolder = std::unique_ptr<qmx_config_s, ConfigDeleter>;
using ResultHolder = std::unique_ptr<qmx_method_result_s, ResultDeleter>;

// A fresh configuration with the row's parameters applied and then `step` (when set). The
// holder owns it from creation on, so every later failure releases it.
qmx_status_t make_config(const Params& params, const ConfigStep& step, ConfigHolder& out) {
  qmx_config_s* raw = nullptr;
  if (const qmx_status_t s = qmx_config_create(&raw); s != QMX_STATUS_OK) return s;
  // Ownership moves before any parameter is applied, so the returns below need no cleanup of their
  // own.
  out.reset(raw);
  if (const qmx_status_t s = apply_config_params(params, raw); s != QMX_STATUS_OK) return s;
  // The step runs last, so it can override what the row's parameters set. An empty std::function
  // tests false and is skipped, not called, which would throw.
  return step ? step(params, raw) : QMX_STATUS_OK;
}

// The last `window` rows of a view over the same memory.
qmx_matrix_view_t last_rows(const qmx_matrix_view_t& view, int64_t window) noexcept {
  qmx_matrix_view_t tail = view;
  // The stride counts doubles, not bytes, because the pointer is cast before the addition. With 10
  // rows, a window of 3 and a row stride of 5, the view starts 7 * 5 = 35 doubles in, at row index
  // 7. Needs window <= view.rows, which the caller checks.
  tail.data = static_cast<double*>(view.data) + (view.rows - window) * view.row_stride;
  tail.rows = window;
  return tail;
}

// What check_params compares: the model's echo, or zeros without a model.
struct Recorded {
  int64_t n_components = 0;
  int64_t n_features = 0;
  int64_t solver = 0;
  // Same order as kFlagNames, because check_params pairs the two by index.
  int64_t flags[4] = {0, 0, 0, 0};  // center_x, scale_x, center_y, scale_y
  int64_t n_samples = 0;
};

Recorded recorded(const qmx_model_s* model) noexcept {
  Recorded r;
  if (model == nullptr) return r;
  r.n_components = model->n_components;
  r.n_features = model->n_features;
  r.solver = model->solver;
  r.flags[0] = model->center_x;
  r.flags[1] = model->scale_x;
  r.flags[2] = model->center_y;
  r.flags[3] = model->scale_y;
  // A count the buffer reader keeps below 2^63.
  r.n_samples = static_cast<int64_t>(model->n_samples);
  return r;
}

// The model's buffer written into a container, which computes the seal; false when the
// writes disagree with `size` (taken from the export size call on the same model).
bool write_model_block(const void* source, uint8_t* dst, uint64_t size) noexcept {
  // The cast undoes the void pointer that export_state stored in the block's source, so only a
  // qmx_model_s may be passed here.
  return core::write_model_unsealed(*static_cast<const qmx_model_s*>(source), dst, size);
}

// Index f must mean the same flag in this table, in kFlagSetters and in Recorded::flags; reorder
// all three together.
constexpr const char* kFlagNames[4] = {"center_x", "scale_x", "center_y", "scale_y"};
constexpr qmx_status_t (*kFlagSetters[4])(qmx_config_s*, int32_t) = {
    qmx_config_set_center_x, qmx_config_set_scale_x, qmx_config_set_center_y, qmx_config_set_scale_y};

}  // namespace

// A parameter the row does not declare is skipped, which leaves the value qmx_config_create gave
// it. Setters that ran before a failure stay applied, so a configuration that comes with an error
// status should be dropped, as make_config's callers do.
qmx_status_t apply_config_params(const Params& params, qmx_config_s* config) {
  const MethodSpec& row = *params.spec;
  if (param_index(row, "n_components") >= 0) {
    const int64_t k = params.get_int("n_components");
    // Checked before the narrowing cast: 2147483648 is refused here, where the cast would turn it
    // into a negative count.
    if (k > std::numeric_limits<int32_t>::max() || k < std::numeric_limits<int32_t>::min()) {
      return QMX_STATUS_INVALID_ARGUMENT;
    }
    if (const qmx_status_t s = qmx_config_set_n_components(config, static_cast<int32_t>(k)); s != QMX_STATUS_OK) {
      return s;
    }
  }
  for (int f = 0; f < 4; ++f) {
    if (param_index(row, kFlagNames[f]) < 0) continue;
    // Folds any nonzero value to 1, so the setter sees only 0 or 1.
    const int32_t on = params.get_int(kFlagNames[f]) != 0 ? 1 : 0;
    if (const qmx_status_t s = kFlagSetters[f](config, on); s != QMX_STATUS_OK) return s;
  }
  return QMX_STATUS_OK;
}

// ---- ModelAdapter ----------------------------------------------------------------------

ModelAdapter::~ModelAdapter() { release(); }

// Nulling both pointers makes repeated calls harmless, such as a failed fit followed by the
// destructor. On an empty adapter both destroy functions receive null.
void ModelAdapter::release() noexcept {
  qmx_method_result_destroy(fit_result_);
  fit_result_ = nullptr;
  qmx_model_destroy(model_);
  model_ = nullptr;
}

// The old pair is destroyed first, so neither argument may be a pointer the adapter already holds.
void ModelAdapter::keep(qmx_model_s* model, qmx_method_result_s* result) noexcept {
  release();
  model_ = model;
  fit_result_ = result;
}

// Zero stands both for no model and for a failed query, so a caller cannot tell the two apart
// here.
int64_t ModelAdapter::n_features_in() const {
  int32_t n = 0;
  return model_ != nullptr && qmx_model_get_n_features(model_, &n) == QMX_STATUS_OK ? n : 0;
}

int64_t ModelAdapter::n_outputs() const {
  int32_t n = 0;
  return model_ != nullptr && qmx_model_get_n_targets(model_, &n) == QMX_STATUS_OK ? n : 0;
}

// An adapter without latent scores reports 0 columns even when its model holds a component count.
int64_t ModelAdapter::transform_cols() const {
  int32_t n = 0;
  if (!has_transform() || model_ == nullptr) return 0;
  return qmx_model_get_n_components(model_, &n) == QMX_STATUS_OK ? n : 0;
}

// The capability is tested before the model is touched, so a predict-only adapter answers the same
// way fitted or not.
qmx_status_t ModelAdapter::transform(qmx_context_s* ctx, const qmx_matrix_view_t& X,
                                     const qmx_matrix_view_t& out) const {
  if (!has_transform()) return QMX_STATUS_UNSUPPORTED;
  return qmx_model_transform(ctx, model_, &X, &out);
}

qmx_status_t ModelAdapter::predict(qmx_context_s* ctx, const qmx_matrix_view_t& X,
                                   const qmx_matrix_view_t& out) const {
  return qmx_model_predict(ctx, model_, &X, &out);
}

// Asks for the size, exports into a buffer of that size, then trims it to the bytes really
// written. The block is appended only at the end, so a failure leaves `blocks` as it was.
qmx_status_t ModelAdapter::save_state(qmx_context_s*, std::vector<StateBlock>& blocks) const {
  uint64_t size = 0;
  if (const qmx_status_t s = qmx_model_export_size(model_, &size); s != QMX_STATUS_OK) return s;
  StateBlock block;
  block.tag = kModelTag;
  block.bytes.resize(static_cast<size_t>(size));
  uint64_t written = 0;
  if (const qmx_status_t s = qmx_model_export_to_buffer(model_, block.bytes.data(), size, &written);
      s != QMX_STATUS_OK) {
    return s;
  }
  block.bytes.resize(static_cast<size_t>(written));
  blocks.push_back(std::move(block));
  return QMX_STATUS_OK;
}

// Unlike save_state, this copies no bytes: the block carries a size, a writer function and a
// pointer to the model.
qmx_status_t ModelAdapter::export_state(qmx_context_s*, std::vector<ExportBlock>& blocks) const {
  uint64_t size = 0;
  if (const qmx_status_t s = qmx_model_export_size(model_, &size); s != QMX_STATUS_OK) return s;
  ExportBlock block;
  block.tag = kModelTag;
  block.size = size;
  block.write = &write_model_block;
  // Borrowed, not owned: the adapter must keep this model, with no new fit or load, until the
  // block has been written.
  block.source = model_;
  block.sealed = true;
  blocks.push_back(std::move(block));
  return QMX_STATUS_OK;
}

// The bytes arrive without a checksum result, so null is passed and load_model has the inspection
// compute it.
qmx_status_t ModelAdapter::load_state(qmx_context_s* ctx, const Params&, const std::vector<StateBlock>& blocks) {
  if (blocks.size() != 1 || blocks[0].tag != kModelTag) {
    set_error(ctx, kModelBlockMessage);
    return QMX_STATUS_CORRUPT_BUFFER;
  }
  return load_model(ctx, blocks[0].bytes.data(), blocks[0].bytes.size(), nullptr);
}

qmx_status_t ModelAdapter::import_state(qmx_context_s* ctx, const Params&, const std::vector<ImportBlock>& blocks) {
  if (blocks.size() != 1 || blocks[0].tag != kModelTag) {
    set_error(ctx, kModelBlockMessage);
    return QMX_STATUS_CORRUPT_BUFFER;
  }
  const ImportBlock& b = blocks[0];
  // The precomputed checksum is passed only when the container marked the block as hashed;
  // otherwise the inspection computes it.
  return load_model(ctx, b.data, b.size, b.hashed ? &b.body_fnv : nullptr);
}

qmx_status_t ModelAdapter::load_model(qmx_context_s* ctx, const uint8_t* data, uint64_t size,
                                      const uint64_t* body_fnv) {
  // An empty block is a buffer too short to be a model, not a missing one.
  static constexpr uint8_t kEmpty = 0;
  // An empty vector's data() may be null, so a valid address stands in; the size stays 0 and no
  // byte of it belongs to the input.
  if (size == 0) data = &kEmpty;
  // The model buffer's own checks and messages, its checksum verified once: by the structural
  // check, or by the container's pass that computed `body_fnv`.
  core::SerializedModelMetadata meta;
  core::ModelValueFault fault;
  const qmx_status_t checked = body_fnv != nullptr
                                   ? core::inspect_serialized_model_v1(data, size, meta, *body_fnv, &fault)
                                   : core::inspect_serialized_model_v1(data, size, meta, &fault);
  // A value no fit leaves is named as the model import names it.
  if (fault) return core::refuse_model_payload(ctx, fault);
  if (checked != QMX_STATUS_OK) return checked;
  // PLS, PCR and recursive models carry latent scores; the linear predictors of the affine
  // rows do not, so each restores only into adapters of its own kind.
  const bool predicts = (meta.capabilities & QMX_MODEL_CAP_PREDICT) != 0;
  const bool scores = (meta.capabilities & QMX_MODEL_CAP_TRANSFORM) != 0;
  // Prediction is required of every block, and scores must match in both directions: a block with
  // scores is refused by a predict-only adapter, and one without them by an adapter that
  // transforms.
  if (!predicts || scores != has_transform()) {
    set_error(ctx, kModelCapabilityMessage);
    return QMX_STATUS_CORRUPT_BUFFER;
  }
  qmx_model_s* imported = nullptr;
  const qmx_status_t s = core::import_inspected_model(ctx, data, size, meta, &imported);
  if (s != QMX_STATUS_OK) return s;
  // Reached only after a successful import, so any failure above leaves the earlier model and fit
  // result in place. A loaded model has no fit result, hence the null.
  keep(imported, nullptr);
  return s;
}

// Guards against a state whose parameters disagree with its model. Which comparisons run depends
// on whether the adapter transforms; the first mismatch ends the check.
qmx_status_t ModelAdapter::check_params(qmx_context_s* ctx, const Params& params) const {
  const Recorded r = recorded(model_);
  if (!has_transform()) {
    // Only the multiway row declares its unfolding; the feature count must factor into it.
    if (param_index(*params.spec, "mode_j") < 0) return QMX_STATUS_OK;
    const int64_t mode_j = params.get_int("mode_j");
    const int64_t mode_k = params.get_int("mode_k");
    // With 12 features, mode_j 3 needs mode_k 4, and mode_j 5 fails since 12 % 5 is 2. Testing
    // mode_j < 1 first prevents a division by zero, and dividing instead of multiplying the modes
    // avoids overflow.
    if (mode_j < 1 || r.n_features % mode_j != 0 || r.n_features / mode_j != mode_k) {
      return contradicts(ctx, "mode_j x mode_k");
    }
    return QMX_STATUS_OK;
  }
  if (const qmx_status_t s = check_int(ctx, params, "n_components", r.n_components); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s = check_int(ctx, params, "solver", r.solver); s != QMX_STATUS_OK) return s;
  for (int f = 0; f < 4; ++f) {
    if (const qmx_status_t s = check_int(ctx, params, kFlagNames[f], r.flags[f]); s != QMX_STATUS_OK) return s;
  }
  // A windowed fit trains on exactly window_size rows, so the model's sample count is the window
  // it was fitted with.
  return check_int(ctx, params, "window_size", r.n_samples);
}

// ---- The four ways to fit ----------------------------------------------------------------

qmx_status_t ModelFitAdapter::fit(qmx_context_s* ctx, const Params& params, const FitInputs& inputs) {
  release();
  ConfigHolder config;
  if (const qmx_status_t s = make_config(params, step_, config); s != QMX_STATUS_OK) return s;
  qmx_model_s* model = nullptr;
  if (const qmx_status_t s = qmx_model_fit(ctx, config.get(), inputs.X, inputs.y, &model); s != QMX_STATUS_OK) {
    return s;
  }
  keep(model, nullptr);
  return QMX_STATUS_OK;
}

qmx_status_t RecursivePlsAdapter::fit(qmx_context_s* ctx, const Params& params, const FitInputs& inputs) {
  release();
  const int64_t window = params.get_int("window_size");
  const int64_t k = params.get_int("n_components");
  // For 100 rows and 5 components, windows from 6 to 100 pass. The upper bound also keeps
  // last_rows from starting before the first row of X.
  if (!(k < window && window <= inputs.X->rows)) {
    set_error(ctx, kRecursiveWindowMessage);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  ConfigHolder config;
  // The solver is fixed here because apply_config_params does not copy one from the parameters.
  const ConfigStep simpls = [](const Params&, qmx_config_s* c) { return qmx_config_set_solver(c, QMX_SOLVER_SIMPLS); };
  if (const qmx_status_t s = make_config(params, simpls, config); s != QMX_STATUS_OK) return s;
  // The newest rows sit at the end; X and y step by their own row strides.
  const qmx_matrix_view_t X = last_rows(*inputs.X, window);
  qmx_matrix_view_t y{};
  if (inputs.y != nullptr) y = last_rows(*inputs.y, window);
  qmx_model_s* model = nullptr;
  const qmx_status_t s = qmx_model_fit(ctx, config.get(), &X, inputs.y != nullptr ? &y : nullptr, &model);
  if (s != QMX_STATUS_OK) {
    // The fit names a missing value by its row in the window; the caller's row is named instead.
    const auto caller_row = [&](int64_t r) { return inputs.X->rows - window + r; };
    // With 100 rows and a window of 20, window row 3 becomes the caller's row 83. This must run
    // before returning, while the context still holds the fit's refusal.
    core::place_refused_cell(ctx, X, "X", caller_row);
    if (inputs.y != nullptr) core::place_refused_cell(ctx, y, "Y", caller_row);
    return s;
  }
  keep(model, nullptr);
  return QMX_STATUS_OK;
}

qmx_status_t AffineResultAdapter::fit(qmx_context_s* ctx, const Params& params, const FitInputs& inputs) {
  release();
  ConfigHolder config;
  if (const qmx_status_t s = make_config(params, step_, config); s != QMX_STATUS_OK) return s;
  qmx_method_result_s* raw = nullptr;
  const qmx_status_t fitted = fit_(ctx, config.get(), params, inputs, &raw);
  // Wrapped before the status is looked at, so a container left behind by a failed fit is freed
  // too.
  ResultHolder result(raw);
  if (fitted != QMX_STATUS_OK) return fitted;
  qmx_model_s* model = nullptr;
  if (const qmx_status_t s = qmx_model_from_method_result(ctx, result.get(), &model); s != QMX_STATUS_OK) return s;
  // Ownership leaves the holder only here, after the model exists; a failed conversion above still
  // frees the container.
  keep(model, result.release());
  return QMX_STATUS_OK;
}

qmx_status_t InputAffineAdapter::fit(qmx_context_s* ctx, const Params& params, const FitInputs& inputs) {
  release();
  ConfigHolder config;
  // An empty step: the row's parameters alone make the configuration.
  if (const qmx_status_t s = make_config(params, ConfigStep{}, config); s != QMX_STATUS_OK) return s;
  qmx_method_result_s* raw = nullptr;
  const qmx_status_t fitted = fit_(ctx, config.get(), params, inputs, &raw);
  ResultHolder result(raw);
  if (fitted != QMX_STATUS_OK) return fitted;

  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  const double* coefficients = nullptr;
  const double* intercept = nullptr;
  int64_t p = 0, q = 0, intercept_rows = 0, intercept_cols = 0, intercept_count = 0;
  // The tests run left to right, so the sizes are judged only after both entries were found.
  // Bounding p and q to the int32 range makes the casts in `record` exact. The intercept may have
  // any shape holding q values: for q = 3, both 1 x 3 and 3 x 1 pass, while 1 x 1 does not.
  const bool usable =
      qmx_method_result_get_double_matrix(result.get(), "input_coefficients", &coefficients, &p, &q) ==
          QMX_STATUS_OK &&
      qmx_method_result_get_double_matrix(result.get(), intercept_entry_, &intercept, &intercept_rows,
                                          &intercept_cols) == QMX_STATUS_OK &&
      p >= 1 && p <= kMax && q >= 1 && q <= kMax &&
      qmx::core::checked_mul(intercept_rows, intercept_cols, &intercept_count) && intercept_count == q;
  if (!usable) {
    set_error(ctx, kNoInputAffineMessage);
    return QMX_STATUS_INTERNAL_ERROR;
  }
  // The training row count is recorded only; the predictions themselves are not used.
  const double* predictions = nullptr;
  int64_t n_samples = 0, prediction_cols = 0;
  if (qmx_method_result_get_double_matrix(result.get(), "predictions", &predictions, &n_samples, &prediction_cols) !=
      QMX_STATUS_OK) {
    // A result without predictions still gives a model, recorded with 0 samples; the lookup's
    // failure does not end the fit.
    n_samples = 0;
  }
  const qmx_linear_predictor_t record{n_samples, static_cast<int32_t>(p), static_cast<int32_t>(q), coefficients,
                                      intercept};
  qmx_model_s* model = nullptr;
  if (const qmx_status_t s = qmx_model_import_linear_predictor(ctx, &record, &model); s != QMX_STATUS_OK) return s;
  // The container is handed over only after the import, because the record's coefficient and
  // intercept pointers were obtained from it.
  keep(model, result.release());
  return QMX_STATUS_OK;
}

// The name's pointer is stored, not its characters, so it must outlive the adapter.
std::unique_ptr<Adapter> input_affine(InputAffineFit fit, const char* intercept_entry) {
  return std::make_unique<InputAffineAdapter>(fit, intercept_entry);
}

}  // namespace qmx::estimator
