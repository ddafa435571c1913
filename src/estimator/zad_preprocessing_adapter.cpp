// The ZAD preprocessing transformer: the row's operator list applied to the spectra and the
// outputs mixed by its gating mode into one matrix of the input's width. Nothing is learnt,
// so the state is the width alone ("AOP1") and a restored adapter rebuilds the rest from
// its parameters.
#include <cstdint>
#include <memory>
#include <vector>

#include "core/state_io.hpp"
#include "estimator/adapter_params.hpp"
#include "estimator/zad_params.hpp"
#include "estimator/zad_rows.hpp"
#include "virazo/method_result.h"
#include "virazo/model_selection.h"

namespace qmx::estimator {

namespace {

// The tag fit for a single block: save_state writes it and load_state refuses a block that carries
// another.
constexpr uint32_t kWidthTag = state_tag("AOP1");
constexpr const char* kOneWidthBlock = "ZAD preprocessing state must be one AOP1 block";
// Largest width a saved state may claim, itself included: 2147483648 loads and 2147483649 is
// refused.
constexpr int64_t kMaxWidth = int64_t{1} << 31;

class ZadPreprocessingAdapter final : public Adapter {
 public:
  uint64_t capabilities() const override { return kCapTransform | kCapSerializable; }
  // Zero until a fit or a load has succeeded, and zero again after one that failed.
  int64_t n_features_in() const override { return width_; }
  int64_t n_outputs() const override { return 0; }
  int64_t transform_cols() const override { return width_; }

  // The width is cleared before anything can fail, so a refused parameter set leaves the adapter
  // at width 0 rather than at that of an earlier fit.
  qmx_status_t fit(qmx_context_s* ctx, const Params& params, const FitInputs& inputs) override {
    width_ = 0;
    gating_.reset();
    if (const qmx_status_t s = build(ctx, params); s != QMX_STATUS_OK) return s;
    width_ = inputs.X->cols;
    // A trial run, so that a list the operators refuse fails here rather than at transform.
    qmx_method_result_s* raw = nullptr;
    const qmx_status_t s =
        qmx_model_selection_zad_preprocessing_fit(ctx, bank_.get(), gating_.get(), inputs.X, nullptr, &raw);
    // The trial's matrix is not kept, since transform computes its own; it is released before the
    // status is examined, so both outcomes pass through here.
    qmx_method_result_destroy(raw);
    if (s != QMX_STATUS_OK) width_ = 0;
    return s;
  }

  // Runs the same call as the trial in fit, now on the caller's X, and copies its "transformed"
  // matrix out. The bank and gating must have been built by fit or load_state first.
  qmx_status_t transform(qmx_context_s* ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t& out) const override {
    qmx_method_result_s* raw = nullptr;
    if (const qmx_status_t s =
            qmx_model_selection_zad_preprocessing_fit(ctx, bank_.get(), gating_.get(), &X, nullptr, &raw);
        s != QMX_STATUS_OK) {
      return s;
    }
    // Ownership is taken at once so that the early returns below release the result; `values` is
    // read while it is still held.
    const zad::ResultPtr result(raw);
    const double* values = nullptr;
    int64_t rows = 0, cols = 0;
    if (const qmx_status_t s = qmx_method_result_get_double_matrix(result.get(), "transformed", &values, &rows, &cols);
        s != QMX_STATUS_OK) {
      return s;
    }
    // The type is checked before the cast to double*, and the shape before the first write, so a
    // mismatch leaves `out` untouched.
    if (out.dtype != QMX_DTYPE_F64) return QMX_STATUS_DTYPE_MISMATCH;
    if (out.rows != rows || out.cols != cols) return QMX_STATUS_SHAPE_MISMATCH;
    auto* dst = static_cast<double*>(out.data);
    for (int64_t i = 0; i < rows; ++i) {
      // The source is packed by rows while the target follows its own strides, counted in
      // elements. With 4 columns, row stride 5 and column stride 1, cell (2, 3) goes from
      // values[11] to dst[13].
      for (int64_t j = 0; j < cols; ++j) dst[i * out.row_stride + j * out.col_stride] = values[i * cols + j];
    }
    return QMX_STATUS_OK;
  }

  qmx_status_t save_state(qmx_context_s*, std::vector<StateBlock>& blocks) const override {
    qmx_state_writer_s writer;
    qmx_state_write_i64(&writer, width_);
    blocks.push_back(StateBlock{kWidthTag, std::move(writer.bytes)});
    return QMX_STATUS_OK;
  }

  qmx_status_t load_state(qmx_context_s* ctx, const Params& params, const std::vector<StateBlock>& blocks) override {
    width_ = 0;
    int64_t width = 0;
    // The count is tested first, so an empty list is refused before blocks[0] is touched.
    if (blocks.size() != 1 || blocks[0].tag != kWidthTag || blocks[0].bytes.size() != 8) {
      set_error(ctx, kOneWidthBlock);
      return QMX_STATUS_CORRUPT_BUFFER;
    }
    qmx_state_reader_s in = core::make_state_reader(blocks[0].bytes.data(), blocks[0].bytes.size());
    if (qmx_state_read_i64(&in, &width) == 0 || width < 1 || width > kMaxWidth) {
      set_error(ctx, kOneWidthBlock);
      return QMX_STATUS_CORRUPT_BUFFER;
    }
    gating_.reset();
    // The bank and gating are not in the state and come from the parameters; the second callback
    // reports a state mismatch as a corrupt buffer.
    const qmx_status_t built = narrowed_at_load([&] { return build(ctx, params); },
                                                [ctx] {
                                                  set_error(ctx, kTransformerStateMismatch);
                                                  return QMX_STATUS_CORRUPT_BUFFER;
                                                });
    if (built != QMX_STATUS_OK) return built;
    // Set last, so a load that fails at an earlier step leaves the width at 0.
    width_ = width;
    return QMX_STATUS_OK;
  }

  // Nothing is refused here; a bad operator list or gating mode comes to light in build or in
  // fit's trial run.
  qmx_status_t check_params(qmx_context_s*, const Params&) const override { return QMX_STATUS_OK; }

 private:
  // The bank of the operator list and the gating of "gating_mode" (0 hard, 1 soft).
  qmx_status_t build(qmx_context_s* ctx, const Params& params) {
    if (const qmx_status_t s = zad::operator_bank(ctx, params, bank_); s != QMX_STATUS_OK) return s;
    qmx_gating_strategy_s* raw = nullptr;
    const qmx_status_t s = qmx_gating_strategy_create(&raw, static_cast<uint32_t>(params::choice(params, "gating_mode")));
    // The handle is stored before the status is returned, so the holder owns whatever the call
    // produced even when it failed.
    gating_.reset(raw);
    return s;
  }

  zad::BankPtr bank_;
  zad::GatingPtr gating_;
  int64_t width_ = 0;
};

}  // namespace

std::unique_ptr<Adapter> make_zad_preprocessing(const MethodSpec&) {
  return std::make_unique<ZadPreprocessingAdapter>();
}

}  // namespace qmx::estimator
