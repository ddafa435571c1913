// The adapter of every transform whose fit learns nothing from the training values: its
// kernel handle is a pure function of the parameters (and, for the width-changing ones, of
// the input width), so the fitted state is the input width alone, saved as one 'WTD1' block.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "estimator/adapter.hpp"
#include "estimator/registry.hpp"
#include "estimator/transform_widths.hpp"

namespace qmx::estimator {

// The four callbacks of one method over its typed handle H.
template <class H>
struct Kernel {
  // Reads the parameters and calls the kernel's create; on 0 *out holds a new handle.
  // Parameter getters and to_i32 may throw.
  std::function<qmx_status_t(H** out, const Params& params)> create;
  // The kernel's transform on contiguous row-major F64 views of the fitted widths: its
  // library entry (QMX_TYPED_ENTRY), which says what it knows of out beside the status.
  core::KernelResult (*apply)(H* handle, qmx_matrix_view_t X, qmx_matrix_view_t out) = nullptr;
  // The kernel's destroy, which leaves process-wide shared handles alone.
  void (*destroy)(H* handle) = nullptr;
  // Output width for an input width; empty when the transform keeps the width.
  std::function<qmx_status_t(const H* handle, int64_t n_features_in, int64_t* out)> output_cols;
  // At import only, before the handle is rebuilt from parameters read out of a buffer: the
  // check_import_table test of the tables create would build. Empty when create builds
  // nothing sized by its parameters.
  std::function<qmx_status_t(qmx_context_s* ctx, const Params& params)> check_import = {};
  // After create answered 1: may replace the generic message with one naming the parameter
  // that makes a derived quantity (weights, taps, a penalty) non-finite. Empty when create
  // has no such case.
  std::function<void(qmx_context_s* ctx, const Params& params)> explain_refusal = {};
  // The message of a transform that answers 7; null when the kernel's 7 needs none.
  const char* numerical_failure = nullptr;
  // After the kernel's transform answered 1: may leave a message naming the parameter that
  // rows of `cols` values cannot serve (a window longer than the row). Empty when the
  // kernel refuses no width that fit admitted.
  std::function<void(qmx_context_s* ctx, const H* handle, int64_t cols)> explain_width = {};
};

inline constexpr uint32_t kWidthTag = state_tag("WTD1");

// The 'WTD1' block: the fitted input width as 8 little-endian bytes.
StateBlock width_block(int64_t n_features_in);
// Reads the width from the only block: 14 with "transformer state must be one WTD1 block"
// for any other block list, 14 without a message for a width outside 1 .. 2^31.
qmx_status_t read_width_block(qmx_context_s* ctx, const std::vector<StateBlock>& blocks,
                              int64_t* n_features_in) noexcept;

template <class H>
class StatelessTransformAdapter final : public Adapter {
 public:
  explicit StatelessTransformAdapter(Kernel<H> kernel) noexcept
      : kernel_(std::move(kernel)), handle_(nullptr, kernel_.destroy) {}

  uint64_t capabilities() const override { return kCapTransform | kCapSerializable; }

  // Only the width of X matters: the values, y and the other inputs are not read.
  qmx_status_t fit(qmx_context_s* ctx, const Params& params, const FitInputs& inputs) override {
    return rebuild(ctx, params, inputs.X->cols);
  }

  int64_t n_features_in() const override { return n_features_in_; }
  int64_t n_outputs() const override { return 0; }
  int64_t transform_cols() const override { return transform_cols_; }

  core::KernelResult transform_result(qmx_context_s* ctx, const qmx_matrix_view_t& X,
                                      const qmx_matrix_view_t& out) const override {
    if (out.cols != transform_cols_) return QMX_STATUS_SHAPE_MISMATCH;
    const core::KernelResult r =
        contiguous_call_result(X, out, [this](const qmx_matrix_view_t& x, const qmx_matrix_view_t& o) {
          return kernel_.apply(handle_.get(), x, o);
        });
    if (r.status == QMX_STATUS_NUMERICAL_FAILURE && kernel_.numerical_failure != nullptr) {
      set_error(ctx, kernel_.numerical_failure);
    }
    if (r.status == QMX_STATUS_INVALID_ARGUMENT && kernel_.explain_width) {
      kernel_.explain_width(ctx, handle_.get(), X.cols);
    }
    return r;
  }
  qmx_status_t transform(qmx_context_s* ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t& out) const override {
    return transform_result(ctx, X, out).status;
  }

  qmx_status_t save_state(qmx_context_s*, std::vector<StateBlock>& blocks) const override {
    blocks.push_back(width_block(n_features_in_));
    return QMX_STATUS_OK;
  }

  qmx_status_t load_state(qmx_context_s* ctx, const Params& params, const std::vector<StateBlock>& blocks) override {
    int64_t width = 0;
    if (const qmx_status_t s = read_width_block(ctx, blocks, &width); s != QMX_STATUS_OK) return s;
    if (kernel_.check_import) {
      if (const qmx_status_t s = kernel_.check_import(ctx, params); s != QMX_STATUS_OK) return s;
    }
    return narrowed_at_load([&] { return rebuild(ctx, params, width); },
                            [ctx] {
                              set_error(ctx, kTransformerStateMismatch);
                              return QMX_STATUS_CORRUPT_BUFFER;
                            });
  }

  // The state holds no parameter that could contradict a set.
  qmx_status_t check_params(qmx_context_s*, const Params&) const override { return QMX_STATUS_OK; }

  bool fit_reads_width_only() const override { return true; }

  // The export is the width block alone; its load reads the width, runs check_import and then
  // rebuild with the restored parameters and that width. The restored parameters hold the
  // very values these resolve to, so create and the output width, which read nothing else,
  // answer as in this fit's rebuild: only the width's range and check_import are left to
  // test, and the handle (a Savitzky-Golay kernel costs as much as the fit) is not built twice.
  bool import_repeats_fit(const Params& params) const override {
    if (!handle_ || !is_loadable_width(n_features_in_)) return false;
    return !kernel_.check_import || kernel_.check_import(nullptr, params) == QMX_STATUS_OK;
  }

 private:
  // Makes the handle from the parameters and records the widths for input width `width`.
  // The old handle goes first, so a failure leaves the adapter unfitted.
  qmx_status_t rebuild(qmx_context_s* ctx, const Params& params, int64_t width) {
    handle_.reset();
    n_features_in_ = 0;
    transform_cols_ = 0;
    H* made = nullptr;
    const qmx_status_t created = kernel_.create(&made, params);
    std::unique_ptr<H, void (*)(H*)> handle(made, kernel_.destroy);
    if (created != QMX_STATUS_OK) {
      set_error(ctx, kInvalidTransformerParams);
      if (created == QMX_STATUS_INVALID_ARGUMENT && kernel_.explain_refusal) kernel_.explain_refusal(ctx, params);
      return created;
    }
    int64_t cols = 0;
    if (const qmx_status_t s = resolve_output_cols(kernel_.output_cols, handle.get(), width, &cols);
        s != QMX_STATUS_OK) {
      set_error(ctx, kNoOutputColumn);
      return s;
    }
    handle_ = std::move(handle);
    n_features_in_ = width;
    transform_cols_ = cols;
    return QMX_STATUS_OK;
  }

  Kernel<H> kernel_;
  // Released before the callbacks.
  std::unique_ptr<H, void (*)(H*)> handle_;
  int64_t n_features_in_ = 0;
  int64_t transform_cols_ = 0;
};

template <class H>
std::unique_ptr<Adapter> make_stateless(Kernel<H> kernel) {
  return std::make_unique<StatelessTransformAdapter<H>>(std::move(kernel));
}

}  // namespace qmx::estimator
