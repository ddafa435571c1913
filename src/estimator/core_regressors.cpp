/*
 * Wraps six extended PLS models behind the Adapter interface, so that each can be fitted, used for
 * prediction, saved and loaded again. CoreRegressor runs each operation: its public methods keep
 * the feature and output counts and call the kernel hooks, where a subclass works on the fitted
 * data it holds. A saved block starts with the two counts, followed by the subclass's fields in an
 * order that save_kernel and load_kernel must share. Settings that a record needs but the block
 * omits are taken again from the parameters, so a load depends on being given those of the fit.
 */
#include "estimator/core_regressors.hpp"

#include <cstdint>
#include <utility>
#include <vector>

#include "core/config.hpp"
#include "estimator/adapter_params.hpp"
#include "estimator/state_arrays.hpp"
#include "estimator/transform_widths.hpp"
#include "models/extended/extended_pls.hpp"
#include "models/extended/gpr_pls.hpp"
#include "models/extended/kernel_pls.hpp"
#include "models/extended/lw_pls.hpp"
#include "models/extended/pls_cox.hpp"
#include "models/extended/pls_glm.hpp"

namespace qmx::estimator {

namespace {

using core::Context;

// Upper bound (1048576) on the output count read from a saved block. It is checked before
// load_kernel derives array sizes from the count, and it keeps the later casts of q to int32_t
// from truncating.
constexpr int64_t kMaxOutputs = int64_t{1} << 20;

// A default configuration with the row's component count.
core::Config config_with_components(const Params& params) {
  core::Config config;
  config.n_components = params::i32(params, "n_components");
  return config;
}

// The shared estimator half: fit bookkeeping, prediction into the caller's view, the REG1
// block and the parameter re-check; a subclass supplies the record and its kernel.
class CoreRegressor : public Adapter {
 public:
  explicit CoreRegressor(uint64_t extra) noexcept : extra_(extra) {}

  // Prediction and serialization are common to the six models; extra_ adds the flag of those that
  // keep training rows or scores.
  uint64_t capabilities() const override { return kCapPredict | kCapSerializable | extra_; }

  qmx_status_t fit(qmx_context_s* ctx, const Params& params, const FitInputs& inputs) override {
    // Both counts are cleared first and set again after the kernel succeeds, so a failed refit
    // reports zero features and outputs instead of the previous fit's.
    n_features_in_ = 0;
    n_outputs_ = 0;
    if (const qmx_status_t s = fit_kernel(*ctx, params, inputs); s != QMX_STATUS_OK) return s;
    n_features_in_ = inputs.X->cols;
    n_outputs_ = fitted_outputs(inputs);
    return QMX_STATUS_OK;
  }

  int64_t n_features_in() const override { return n_features_in_; }
  int64_t n_outputs() const override { return n_outputs_; }

  qmx_status_t predict(qmx_context_s* ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t& out) const override {
    // The kernel fills a local vector, and the caller's view is written after it has returned OK.
    // A failed prediction therefore leaves out untouched, and X has been fully read before the
    // first write.
    std::vector<double> values;
    if (const qmx_status_t s = predict_kernel(*ctx, X, values); s != QMX_STATUS_OK) return s;
    // The kernel decides how many values it produces, so the count is compared with the view
    // before copying: 10 rows and 3 outputs need exactly 30 values.
    if (values.size() != static_cast<uint64_t>(out.rows) * static_cast<uint64_t>(out.cols)) {
      return QMX_STATUS_SHAPE_MISMATCH;
    }
    detail::copy_back(values, out);
    return QMX_STATUS_OK;
  }

  qmx_status_t save_state(qmx_context_s*, std::vector<StateBlock>& blocks) const override {
    qmx_state_writer_s writer;
    // These two counts form the header that load_state reads before it calls load_kernel, so their
    // order must not change.
    qmx_state_write_i64(&writer, n_features_in_);
    qmx_state_write_i64(&writer, n_outputs_);
    save_kernel(&writer);
    blocks.push_back(StateBlock{kRegressorTag, std::move(writer.bytes)});
    return QMX_STATUS_OK;
  }

  qmx_status_t load_state(qmx_context_s* ctx, const Params& params, const std::vector<StateBlock>& blocks) override {
    // Zeroed before the first check, so that each refusal below leaves the adapter reporting no
    // features and no outputs.
    n_features_in_ = 0;
    n_outputs_ = 0;
    if (blocks.size() != 1 || blocks[0].tag != kRegressorTag) return QMX_STATUS_CORRUPT_BUFFER;
    const std::vector<uint8_t>& bytes = blocks[0].bytes;
    qmx_state_reader_s reader{bytes.data(), bytes.size(), 0};
    int64_t p = 0;
    int64_t q = 0;
    // The && chain reads p before q and tests the ranges after both reads have succeeded.
    const bool header = qmx_state_read_i64(&reader, &p) != 0 && qmx_state_read_i64(&reader, &q) != 0 &&
                        is_loadable_width(p) && q >= 1 && q <= kMaxOutputs;
    // A bad header short-circuits, so load_kernel never sees an unchecked p or q. The position
    // test then refuses a block with bytes left over after the last field, which a successful
    // load_kernel alone would not notice.
    if (!header || !narrowed_at_load([&] { return load_kernel(params, &reader, p, q); }, [] { return false; }) ||
        reader.position != reader.size) {
      return refuse_state(ctx, kRegressorStateMessage, reader);
    }
    n_features_in_ = p;
    n_outputs_ = q;
    return QMX_STATUS_OK;
  }

  qmx_status_t check_params(qmx_context_s* ctx, const Params& params) const override {
    return check_kernel(ctx, params);
  }

 protected:
  // Accepts any parameters by default. A subclass overrides it when its record holds a value that
  // changed parameters could contradict, as the kernel PLS gamma does.
  virtual qmx_status_t check_kernel(qmx_context_s*, const Params&) const { return QMX_STATUS_OK; }
  // Called after fit_kernel has succeeded; the default is one output per column of y.
  virtual int64_t fitted_outputs(const FitInputs& inputs) const { return inputs.y->cols; }
  virtual qmx_status_t fit_kernel(Context& ctx, const Params& params, const FitInputs& inputs) = 0;
  virtual qmx_status_t predict_kernel(Context& ctx, const qmx_matrix_view_t& X, std::vector<double>& out) const = 0;
  virtual void save_kernel(qmx_state_writer_s* writer) const = 0;
  // Clears the held record, then reads and checks the payload; true when it fits. No fit
  // leaves a NaN or an infinity in a record (the missing-aware fit imputes its missing cells,
  // the others refuse them), so the loads refuse one in any field, naming it in the reader.
  virtual bool load_kernel(const Params& params, qmx_state_reader_s* reader, int64_t p, int64_t q) = 0;

  // Still 0 while fit_kernel or load_kernel runs, because the base class sets the count after they
  // succeed. Those hooks must take the width from the inputs or from p.
  int64_t fitted_width() const noexcept { return n_features_in_; }

 private:
  uint64_t extra_;
  int64_t n_features_in_ = 0;
  int64_t n_outputs_ = 0;
};

// Kernel PLS predicts by evaluating the kernel between new rows and the training rows, so its
// record keeps x_train along with the dual coefficients and the centering terms.
class KernelPlsRegressor final : public CoreRegressor {
 public:
  KernelPlsRegressor() noexcept : CoreRegressor(kCapRetainsTrainingRows) {}

 private:
  qmx_status_t check_kernel(qmx_context_s* ctx, const Params& params) const override {
    double gamma = params::real(params, "gamma");
    // A gamma that is zero, negative or NaN stands for one over the feature count: with 200
    // features it resolves to 0.005. The negated comparison is what catches NaN.
    if (!(gamma > 0.0)) gamma = 1.0 / static_cast<double>(fitted_width());
    // Exact equality is intended, since the record holds the resolved value and not the parameter.
    // A parameter of 0 and an explicit 1/200 therefore both agree with a record fitted on 200
    // features.
    return gamma == result_.gamma ? QMX_STATUS_OK : contradicts(ctx, "gamma");
  }

  qmx_status_t fit_kernel(Context& ctx, const Params& params, const FitInputs& inputs) override {
    const core::Config config = config_with_components(params);
    return core::fit_kernel_pls(ctx, config, static_cast<core::KernelType>(params::choice(params, "kernel")),
                                params::real(params, "gamma"), params::real(params, "coef0"),
                                params::i32(params, "degree"), *inputs.X, *inputs.y, result_);
  }

  qmx_status_t predict_kernel(Context& ctx, const qmx_matrix_view_t& X, std::vector<double>& out) const override {
    return core::predict_kernel_pls(ctx, result_, X, out);
  }

  void save_kernel(qmx_state_writer_s* w) const override {
    // The resolved gamma is stored, while the kernel type, coef0, degree and component count are
    // left to the parameters. Reordering these writes also means reordering the reads in
    // load_kernel.
    qmx_state_write_f64(w, result_.gamma);
    state::write(w, result_.x_train);
    state::write(w, result_.alpha);
    state::write(w, result_.y_mean);
    state::write(w, result_.k_column_means);
    qmx_state_write_f64(w, result_.k_grand_mean);
  }

  bool load_kernel(const Params& params, qmx_state_reader_s* r, int64_t p, int64_t q) override {
    // The held record is dropped at once and the new one is built in a local, which is moved in
    // after the last check. A refused block thus leaves an empty record, never a partly filled
    // one.
    result_ = core::KernelPlsResult{};
    core::KernelPlsResult m;
    int64_t n = 0;
    // The sample count n is not in the header: read_rows reports it from x_train, and it then
    // fixes the sizes of alpha (n x q) and k_column_means (n). With n = 50 and q = 2, alpha must
    // hold 100 values. Fewer than two samples are refused.
    if (qmx_state_read_finite_f64(r, &m.gamma, "gamma") == 0 || !state::read_rows(r, p, m.x_train, &n) || n < 2 ||
        !state::finite(r, m.x_train, "x_train") || !state::read_exact(r, n, q, m.alpha) ||
        !state::finite(r, m.alpha, "alpha") || !state::read_exact(r, q, m.y_mean) ||
        !state::finite(r, m.y_mean, "y_mean") || !state::read_exact(r, n, m.k_column_means) ||
        !state::finite(r, m.k_column_means, "k_column_means") ||
        qmx_state_read_finite_f64(r, &m.k_grand_mean, "k_grand_mean") == 0) {
      return false;
    }
    m.n_samples = n;
    m.n_features = static_cast<int32_t>(p);
    m.n_targets = static_cast<int32_t>(q);
    // From here on the values come from the parameters, since the block does not carry them.
    m.n_components = params::i32(params, "n_components");
    m.kernel_type = static_cast<core::KernelType>(params::choice(params, "kernel"));
    m.coef0 = params::real(params, "coef0");
    m.degree = params::i32(params, "degree");
    result_ = std::move(m);
    return true;
  }

  core::KernelPlsResult result_;
};

// Projects X onto k PLS components and predicts from a Gaussian process on the scores. What it
// retains of each training row is its k scores, not its p original columns.
class GprPlsRegressor final : public CoreRegressor {
 public:
  GprPlsRegressor() noexcept : CoreRegressor(kCapRetainsTrainingRows) {}

 private:
  qmx_status_t fit_kernel(Context& ctx, const Params& params, const FitInputs& inputs) override {
    const core::Config config = config_with_components(params);
    return core::fit_gpr_pls(ctx, config, *inputs.X, *inputs.y, params::real(params, "length_scale"),
                             params::real(params, "noise_level"), 0, result_);
  }

  qmx_status_t predict_kernel(Context& ctx, const qmx_matrix_view_t& X, std::vector<double>& out) const override {
    return core::predict_gpr_pls(ctx, result_, X, out);
  }

  void save_kernel(qmx_state_writer_s* w) const override {
    state::write(w, result_.x_mean);
    state::write(w, result_.rotation_r);
    state::write(w, result_.gp_head.training_scores);
    state::write(w, result_.gp_head.alpha);
    qmx_state_write_f64(w, result_.gp_head.y_mean);
  }

  bool load_kernel(const Params& params, qmx_state_reader_s* r, int64_t p, int64_t q) override {
    result_ = core::GprPlsResult{};
    const int32_t k = params::i32(params, "n_components");
    core::GprPlsResult m;
    int64_t n = 0;
    // k comes from the parameters and sets the expected shapes, so it must lie in 1..p before any
    // array is read. With p = 100 and k = 5, rotation_r needs 500 values and each training sample
    // has 5 scores. The model has a single output, hence q must be 1.
    if (q != 1 || k < 1 || p < k || !state::read_exact(r, p, m.x_mean) || !state::finite(r, m.x_mean, "x_mean") ||
        !state::read_exact(r, p, k, m.rotation_r) || !state::finite(r, m.rotation_r, "rotation_r") ||
        !state::read_rows(r, k, m.gp_head.training_scores, &n) || n < 1 ||
        !state::finite(r, m.gp_head.training_scores, "training_scores") || !state::read_exact(r, n, m.gp_head.alpha) ||
        !state::finite(r, m.gp_head.alpha, "alpha") || qmx_state_read_finite_f64(r, &m.gp_head.y_mean, "y_mean") == 0) {
      return false;
    }
    // The sample count is int32 in the record; a block cannot hold more scores than that.
    if (n > INT32_MAX) return false;
    m.n_features = static_cast<int32_t>(p);
    m.n_samples = static_cast<int32_t>(n);
    m.n_components = k;
    m.length_scale = params::real(params, "length_scale");
    m.noise_level = params::real(params, "noise_level");
    // The Gaussian process part has its own copies of the counts and settings, and both sets must
    // agree, so they are filled from the same values.
    m.gp_head.n_samples = m.n_samples;
    m.gp_head.n_components = k;
    m.gp_head.length_scale = m.length_scale;
    m.gp_head.noise_level = m.noise_level;
    result_ = std::move(m);
    return true;
  }

  core::GprPlsResult result_;
};

// Locally weighted PLS has no global coefficients to store. Its fitted state is a copy of the
// training data plus the settings, and the local models are computed at prediction time.
class LwPlsRegressor final : public CoreRegressor {
 public:
  LwPlsRegressor() noexcept : CoreRegressor(kCapRetainsTrainingRows) {}

 private:
  void configure(const Params& params) {
    // Starting from a fresh Config matters on a second call: otherwise the solver value set for
    // "knn" would survive a change to another mode.
    config_ = core::Config{};
    config_.n_components = params::i32(params, "n_components");
    // The LW-PLS core reads its mode from the solver field: 1 is "knn".
    if (params::choice(params, "mode") == 1) config_.solver = static_cast<qmx_solver_t>(1);
    n_neighbors_ = params::i32(params, "n_neighbors");
  }

  qmx_status_t fit_kernel(Context& ctx, const Params& params, const FitInputs& inputs) override {
    configure(params);
    // The run serves to validate the data and settings through its status; its result is
    // discarded, because predictions work from the training rows copied below.
    core::LwPlsResult scratch;
    if (const qmx_status_t s = core::fit_predict_lw_pls(ctx, config_, *inputs.X, *inputs.y, n_neighbors_, scratch);
        s != QMX_STATUS_OK) {
      return s;
    }
    std::vector<double> x_copy;
    std::vector<double> y_copy;
    // The returned view may point into the copy vector, so x_copy and y_copy must stay alive until
    // the assign calls have finished.
    const qmx_matrix_view_t x = contiguous_view(*inputs.X, x_copy);
    const qmx_matrix_view_t y = contiguous_view(*inputs.y, y_copy);
    const auto* xd = static_cast<const double*>(x.data);
    const auto* yd = static_cast<const double*>(y.data);
    // Pointer ranges need packed rows: 50 rows of 100 columns give 5000 consecutive doubles, which
    // is the layout predict_lw_pls receives.
    x_train_.assign(xd, xd + x.rows * x.cols);
    y_train_.assign(yd, yd + y.rows * y.cols);
    n_samples_ = x.rows;
    return QMX_STATUS_OK;
  }

  qmx_status_t predict_kernel(Context& ctx, const qmx_matrix_view_t& X, std::vector<double>& out) const override {
    return core::predict_lw_pls(ctx, config_, x_train_, y_train_, n_samples_, n_neighbors_, X, out);
  }

  void save_kernel(qmx_state_writer_s* w) const override {
    state::write(w, x_train_);
    state::write(w, y_train_);
  }

  bool load_kernel(const Params& params, qmx_state_reader_s* r, int64_t p, int64_t q) override {
    x_train_.clear();
    y_train_.clear();
    n_samples_ = 0;
    configure(params);
    int64_t n = 0;
    // Unlike the other loads, this one reads straight into the members, so a failure has to clear
    // them again. A block with fewer rows than n_neighbors is refused, for instance 15 rows for 20
    // neighbours.
    if (!state::read_rows(r, p, x_train_, &n) || n < n_neighbors_ || !state::finite(r, x_train_, "x_train") ||
        !state::read_exact(r, n, q, y_train_) || !state::finite(r, y_train_, "y_train")) {
      x_train_.clear();
      y_train_.clear();
      return false;
    }
    n_samples_ = n;
    return true;
  }

  core::Config config_;
  int32_t n_neighbors_ = 0;
  std::vector<double> x_train_;  // n_samples x p, row-major
  std::vector<double> y_train_;  // n_samples x q, row-major
  int64_t n_samples_ = 0;
};

// Keeps a linear predictor: coefficients and means, with no training rows, so its saved size
// depends on p and q and not on the sample count.
class MissingAwareNipalsRegressor final : public CoreRegressor {
 public:
  MissingAwareNipalsRegressor() noexcept : CoreRegressor(0) {}

 private:
  qmx_status_t fit_kernel(Context& ctx, const Params& params, const FitInputs& inputs) override {
    const core::Config config = config_with_components(params);
    return core::fit_missing_aware_nipals(ctx, config, *inputs.X, *inputs.y, result_);
  }

  qmx_status_t predict_kernel(Context&, const qmx_matrix_view_t& X, std::vector<double>& out) const override {
    core::predict_missing_aware_nipals(result_, X, out);
    // The core prediction returns no status, so the only failure left is the size check in
    // predict.
    return QMX_STATUS_OK;
  }

  void save_kernel(qmx_state_writer_s* w) const override {
    state::write(w, result_.coefficients);
    state::write(w, result_.x_mean);
    state::write(w, result_.y_mean);
  }

  bool load_kernel(const Params& params, qmx_state_reader_s* r, int64_t p, int64_t q) override {
    core::clear_result(result_);
    core::WeightedPlsResult m;
    // The shapes follow entirely from the header: p x q coefficients, p means of X and q means of
    // y.
    if (!state::read_exact(r, p, q, m.coefficients) || !state::finite(r, m.coefficients, "coefficients") ||
        !state::read_exact(r, p, m.x_mean) || !state::finite(r, m.x_mean, "x_mean") ||
        !state::read_exact(r, q, m.y_mean) || !state::finite(r, m.y_mean, "y_mean")) {
      return false;
    }
    m.n_features = static_cast<int32_t>(p);
    m.n_targets = static_cast<int32_t>(q);
    m.n_components = params::i32(params, "n_components");
    result_ = std::move(m);
    return true;
  }

  core::WeightedPlsResult result_;
};

// Holds a coefficient matrix and an intercept per output, together with the GLM family they were
// fitted for.
class PlsGlmRegressor final : public CoreRegressor {
 public:
  PlsGlmRegressor() noexcept : CoreRegressor(0) {}

 private:
  qmx_status_t fit_kernel(Context& ctx, const Params& params, const FitInputs& inputs) override {
    return core::fit_pls_glm(ctx, params::i32(params, "n_components"),
                             static_cast<core::GlmFamily>(params::choice(params, "family")),
                             params::i32(params, "max_iter"), params::real(params, "tol"), *inputs.X, *inputs.y,
                             result_);
  }

  qmx_status_t predict_kernel(Context&, const qmx_matrix_view_t& X, std::vector<double>& out) const override {
    core::predict_pls_glm(result_, X, out);
    return QMX_STATUS_OK;
  }

  void save_kernel(qmx_state_writer_s* w) const override {
    // The family is saved although it is also a parameter, so that load_kernel can detect a block
    // fitted for another one.
    qmx_state_write_i64(w, static_cast<int64_t>(result_.family));
    state::write(w, result_.coefficients);
    state::write(w, result_.intercept);
  }

  bool load_kernel(const Params& params, qmx_state_reader_s* r, int64_t p, int64_t q) override {
    result_ = core::PlsGlmResult{};
    core::PlsGlmResult m;
    int64_t family = 0;
    // The comparison is made on the full int64 value, before the cast to GlmFamily, so an
    // out-of-range number in the block cannot turn into a valid family.
    if (qmx_state_read_i64(r, &family) == 0 || family != params.get_int("family") ||
        !state::read_exact(r, p, q, m.coefficients) || !state::finite(r, m.coefficients, "coefficients") ||
        !state::read_exact(r, q, m.intercept) || !state::finite(r, m.intercept, "intercept")) {
      return false;
    }
    m.family = static_cast<core::GlmFamily>(family);
    m.n_features = static_cast<int32_t>(p);
    m.n_targets = static_cast<int32_t>(q);
    m.n_components = params::i32(params, "n_components");
    result_ = std::move(m);
    return true;
  }

  core::PlsGlmResult result_;
};

// Survival model whose y is not a target to reproduce: column 0 holds times and column 1 event
// flags. They are split into two vectors for the core fit.
class PlsCoxRegressor final : public CoreRegressor {
 public:
  PlsCoxRegressor() noexcept : CoreRegressor(0) {}

 private:
  // Overrides the default because y has two columns while the model gives one output; load_kernel
  // insists on the same 1.
  int64_t fitted_outputs(const FitInputs&) const override { return 1; }

  qmx_status_t fit_kernel(Context& ctx, const Params& params, const FitInputs& inputs) override {
    const qmx_matrix_view_t& y = *inputs.y;
    // Must come before the loop below, whose indexing assumes exactly two values per row.
    if (y.cols != 2) {
      ctx.set_error(kCoxShapeMessage);
      return QMX_STATUS_SHAPE_MISMATCH;
    }
    std::vector<double> y_copy;
    const qmx_matrix_view_t yc = contiguous_view(y, y_copy);
    const auto* yd = static_cast<const double*>(yc.data);
    std::vector<double> times(static_cast<size_t>(yc.rows));
    std::vector<int32_t> events(static_cast<size_t>(yc.rows));
    for (int64_t i = 0; i < yc.rows; ++i) {
      // Packed rows of two put row i at 2i and 2i + 1: row 3 has its time in yd[6] and its event
      // in yd[7].
      const double event = yd[2 * i + 1];
      // A NaN differs from both 0 and 1, so it is refused here too, as is a fraction such as 0.5.
      // The times are passed on without a check of their own.
      if (event != 0.0 && event != 1.0) {
        ctx.set_error(kCoxEventMessage);
        return QMX_STATUS_INVALID_ARGUMENT;
      }
      times[static_cast<size_t>(i)] = yd[2 * i];
      events[static_cast<size_t>(i)] = event == 1.0 ? 1 : 0;
    }
    return core::fit_pls_cox(ctx, params::i32(params, "n_components"), params::i32(params, "max_iter"),
                             params::real(params, "tol"), *inputs.X, times, events, result_);
  }

  qmx_status_t predict_kernel(Context&, const qmx_matrix_view_t& X, std::vector<double>& out) const override {
    core::predict_pls_cox(result_, X, out);
    return QMX_STATUS_OK;
  }

  void save_kernel(qmx_state_writer_s* w) const override {
    state::write(w, result_.coefficients);
    state::write(w, result_.x_mean);
  }

  bool load_kernel(const Params&, qmx_state_reader_s* r, int64_t p, int64_t q) override {
    result_ = core::PlsCoxResult{};
    core::PlsCoxResult m;
    // One output means one coefficient per feature, so both arrays have p values. No parameter is
    // consulted.
    if (q != 1 || !state::read_exact(r, p, m.coefficients) || !state::finite(r, m.coefficients, "coefficients") ||
        !state::read_exact(r, p, m.x_mean) || !state::finite(r, m.x_mean, "x_mean")) {
      return false;
    }
    m.n_features = static_cast<int32_t>(p);
    result_ = std::move(m);
    return true;
  }

  core::PlsCoxResult result_;
};

}  // namespace

// Each factory returns an unfitted adapter with both counts at 0. The registry row is ignored,
// because the class already determines the method.
std::unique_ptr<Adapter> make_kernel_pls(const MethodSpec&) { return std::make_unique<KernelPlsRegressor>(); }
std::unique_ptr<Adapter> make_gpr_pls(const MethodSpec&) { return std::make_unique<GprPlsRegressor>(); }
std::unique_ptr<Adapter> make_lw_pls(const MethodSpec&) { return std::make_unique<LwPlsRegressor>(); }
std::unique_ptr<Adapter> make_missing_aware_nipals(const MethodSpec&) {
  return std::make_unique<MissingAwareNipalsRegressor>();
}
std::unique_ptr<Adapter> make_pls_glm(const MethodSpec&) { return std::make_unique<PlsGlmRegressor>(); }
std::unique_ptr<Adapter> make_pls_cox(const MethodSpec&) { return std::make_unique<PlsCoxRegressor>(); }

}  // namespace qmx::estimator
