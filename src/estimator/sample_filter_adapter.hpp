// The estimator form of the sample filters: fit builds and fits one filter kernel's state,
// apply_mask writes one keep flag per row, and a kernel that can save its state travels as
// one 'SFL1' block (the fitted input width, then the kernel's own fields).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "core/state_io.hpp"
#include "estimator/adapter.hpp"
#include "estimator/registry.hpp"

namespace qmx::estimator {

// A borrowed row-major block of doubles.
struct Rows {
  const double* data = nullptr;
  int64_t rows = 0;
  int64_t cols = 0;
};

template <class State>
struct FilterKernel {
  // An unfitted state from the parameters; null when the kernel refuses them. Parameter
  // getters and to_i32 may throw.
  std::function<State*(const Params& params)> create = {};
  void (*destroy)(State* state) = nullptr;
  // The kernel reads the one-column target instead of X.
  bool needs_y = false;
  // The fit takes a NaN in its data for a missing value and refuses only an infinity.
  bool nan_is_missing = false;
  // Null for a kernel without a fit step.
  qmx_status_t (*fit)(State* state, Rows data) = nullptr;
  // Why the fit refused its data, where the kernel's status tells; null for the status's own
  // text.
  const char* (*refusal)(const State* state, qmx_status_t status) = nullptr;
  qmx_status_t (*mask)(const State* state, Rows data, uint8_t* mask) = nullptr;
  // Both null for a kernel whose fitted state is not serializable.
  qmx_status_t (*save)(const State* state, qmx_state_writer_s* writer) = nullptr;
  qmx_status_t (*load)(State* state, qmx_state_reader_s* reader, int64_t n_features_in) = nullptr;
};

inline constexpr uint32_t kSampleFilterTag = state_tag("SFL1");
inline constexpr const char* kNeedsTarget = "this filter needs a one-column Y aligned with X";

namespace detail {
// Refuses a missing y (2) or one that is not a single column of X's rows (3).
qmx_status_t check_filter_target(qmx_context_s* ctx, const qmx_matrix_view_t* y, int64_t rows) noexcept;
// 14 "sample filter state must be one SFL1 block".
qmx_status_t not_one_filter_block(qmx_context_s* ctx) noexcept;
// The fitted width of the only 'SFL1' block and a reader over what follows it: the refusal
// above for another block list, 14 without a message for a width outside 1 .. 2^31.
qmx_status_t open_filter_block(qmx_context_s* ctx, const std::vector<StateBlock>& blocks, int64_t* n_features_in,
                               qmx_state_reader_s* body) noexcept;
// The refusal of a block whose body does not fit the method, naming the field its reader
// found not finite.
qmx_status_t filter_state_mismatch(qmx_context_s* ctx, const qmx_state_reader_s& body) noexcept;
}  // namespace detail

template <class State>
class SampleFilterAdapter final : public Adapter {
 public:
  explicit SampleFilterAdapter(FilterKernel<State> kernel) noexcept
      : kernel_(std::move(kernel)), state_(nullptr, kernel_.destroy) {}

  uint64_t capabilities() const override {
    return kCapApplyMask | (kernel_.save != nullptr ? kCapSerializable : uint64_t{0});
  }

  qmx_status_t fit(qmx_context_s* ctx, const Params& params, const FitInputs& inputs) override {
    clear();
    std::unique_ptr<State, void (*)(State*)> state(kernel_.create(params), kernel_.destroy);
    if (!state) {
      set_error(ctx, "invalid filter parameters");
      return QMX_STATUS_INVALID_ARGUMENT;
    }
    const qmx_matrix_view_t* data = inputs.X;
    if (kernel_.needs_y) {
      if (const qmx_status_t s = detail::check_filter_target(ctx, inputs.y, inputs.X->rows); s != QMX_STATUS_OK) {
        return s;
      }
      data = inputs.y;
    }
    if (kernel_.fit != nullptr) {
      std::vector<double> scratch;
      const qmx_matrix_view_t c = contiguous_view(*data, scratch);
      if (const qmx_status_t s = refuse_non_finite(ctx, c, kernel_.needs_y ? "Y" : "X", kernel_.nan_is_missing);
          s != QMX_STATUS_OK) {
        return s;
      }
      if (const qmx_status_t s = kernel_.fit(state.get(), Rows{static_cast<const double*>(c.data), c.rows, c.cols});
          s != QMX_STATUS_OK) {
        const char* why = kernel_.refusal != nullptr ? kernel_.refusal(state.get(), s) : nullptr;
        if (why != nullptr) set_error(ctx, why);
        return s;
      }
    }
    state_ = std::move(state);
    n_features_in_ = inputs.X->cols;
    return QMX_STATUS_OK;
  }

  int64_t n_features_in() const override { return n_features_in_; }
  int64_t n_outputs() const override { return 0; }

  qmx_status_t apply_mask(qmx_context_s* ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t* y,
                          uint8_t* mask) const override {
    const qmx_matrix_view_t* data = &X;
    if (kernel_.needs_y) {
      if (const qmx_status_t s = detail::check_filter_target(ctx, y, X.rows); s != QMX_STATUS_OK) return s;
      data = y;
    }
    std::vector<double> scratch;
    return kernel_.mask(state_.get(), rows_of(*data, scratch), mask);
  }

  qmx_status_t save_state(qmx_context_s* ctx, std::vector<StateBlock>& blocks) const override {
    if (kernel_.save == nullptr) {
      set_error(ctx, "this filter's fitted state is not serializable");
      return QMX_STATUS_UNSUPPORTED;
    }
    qmx_state_writer_s writer;
    qmx_state_write_i64(&writer, n_features_in_);
    if (const qmx_status_t s = kernel_.save(state_.get(), &writer); s != QMX_STATUS_OK) return s;
    blocks.push_back(StateBlock{kSampleFilterTag, std::move(writer.bytes)});
    return QMX_STATUS_OK;
  }

  qmx_status_t load_state(qmx_context_s* ctx, const Params& params, const std::vector<StateBlock>& blocks) override {
    clear();
    if (kernel_.load == nullptr) return detail::not_one_filter_block(ctx);
    int64_t width = 0;
    qmx_state_reader_s body{};
    if (const qmx_status_t s = detail::open_filter_block(ctx, blocks, &width, &body); s != QMX_STATUS_OK) return s;
    std::unique_ptr<State, void (*)(State*)> state(
        narrowed_at_load([&] { return kernel_.create(params); }, [] { return static_cast<State*>(nullptr); }),
        kernel_.destroy);
    if (!state || kernel_.load(state.get(), &body, width) != QMX_STATUS_OK || body.position != body.size) {
      return detail::filter_state_mismatch(ctx, body);
    }
    state_ = std::move(state);
    n_features_in_ = width;
    return QMX_STATUS_OK;
  }

  // The kernels' loads test the parameters against what they read.
  qmx_status_t check_params(qmx_context_s*, const Params&) const override { return QMX_STATUS_OK; }

 private:
  void clear() noexcept {
    state_.reset();
    n_features_in_ = 0;
  }

  static Rows rows_of(const qmx_matrix_view_t& view, std::vector<double>& scratch) {
    const qmx_matrix_view_t c = contiguous_view(view, scratch);
    return Rows{static_cast<const double*>(c.data), c.rows, c.cols};
  }

  FilterKernel<State> kernel_;
  // Released before the kernel record.
  std::unique_ptr<State, void (*)(State*)> state_;
  int64_t n_features_in_ = 0;
};

std::unique_ptr<Adapter> make_filter_y_outlier(const MethodSpec& row);
std::unique_ptr<Adapter> make_filter_x_outlier(const MethodSpec& row);
std::unique_ptr<Adapter> make_filter_high_leverage(const MethodSpec& row);
std::unique_ptr<Adapter> make_filter_spectral_quality(const MethodSpec& row);

}  // namespace qmx::estimator
