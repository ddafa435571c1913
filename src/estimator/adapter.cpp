/*
 * Supplies the default behaviour of an estimator adapter and the helpers that adapters share for
 * state and matrix data. Operations that an adapter does not override answer "unsupported", while
 * export and import fall back on save_state and load_state by converting between block types. The
 * matrix helpers give kernels packed row-major doubles: inputs are copied only when they are not
 * packed already, and outputs go through a scratch buffer that is copied back afterwards. Callers
 * own the scratch vectors, which must outlive the views made over them.
 */
#include "estimator/adapter.hpp"

#include <new>
#include <utility>

#include "core/alloc.hpp"
#include "sampling/filter_common.hpp"
#include "virazo/view.h"

namespace qmx::estimator {

qmx_status_t Adapter::transform(qmx_context_s*, const qmx_matrix_view_t&, const qmx_matrix_view_t&) const {
  return QMX_STATUS_UNSUPPORTED;
}
qmx_status_t Adapter::predict(qmx_context_s*, const qmx_matrix_view_t&, const qmx_matrix_view_t&) const {
  return QMX_STATUS_UNSUPPORTED;
}
qmx_status_t Adapter::decision_function(qmx_context_s*, const qmx_matrix_view_t&, const qmx_matrix_view_t&) const {
  return QMX_STATUS_UNSUPPORTED;
}
qmx_status_t Adapter::predict_proba(qmx_context_s*, const qmx_matrix_view_t&, const qmx_matrix_view_t&) const {
  return QMX_STATUS_UNSUPPORTED;
}
qmx_status_t Adapter::predict_labels(qmx_context_s*, const qmx_matrix_view_t&, int64_t*, const char*) const {
  return QMX_STATUS_UNSUPPORTED;
}
qmx_status_t Adapter::apply_mask(qmx_context_s*, const qmx_matrix_view_t&, const qmx_matrix_view_t*, uint8_t*) const {
  return QMX_STATUS_UNSUPPORTED;
}

// Blocks are appended, so entries already in the list stay. If save_state fails, the list is not
// touched.
qmx_status_t Adapter::export_state(qmx_context_s* ctx, std::vector<ExportBlock>& blocks) const {
  std::vector<StateBlock> saved;
  if (const qmx_status_t s = save_state(ctx, saved); s != QMX_STATUS_OK) return s;
  blocks.reserve(blocks.size() + saved.size());
  for (StateBlock& b : saved) {
    ExportBlock block;
    block.tag = b.tag;
    // The size must be read before the next line moves the bytes away.
    block.size = b.bytes.size();
    block.bytes = std::move(b.bytes);
    blocks.push_back(std::move(block));
  }
  return QMX_STATUS_OK;
}

// load_state takes blocks that own their bytes, so the borrowed ones are copied first. An adapter
// that can read borrowed memory directly may override this and save the copy.
qmx_status_t Adapter::import_state(qmx_context_s* ctx, const Params& params, const std::vector<ImportBlock>& blocks) {
  return load_state(ctx, params, copy_blocks(blocks));
}

// Keeps the number and order of the blocks. The result no longer depends on the memory that the
// import blocks point to.
std::vector<StateBlock> copy_blocks(const std::vector<ImportBlock>& blocks) {
  std::vector<StateBlock> owned(blocks.size());
  for (size_t k = 0; k < blocks.size(); ++k) {
    owned[k].tag = blocks[k].tag;
    owned[k].bytes.assign(blocks[k].data, blocks[k].data + blocks[k].size);
  }
  return owned;
}

// Works without a context too, falling back on the built-in default limit.
uint64_t state_size_limit(const qmx_context_s* ctx) noexcept {
  return ctx != nullptr ? ctx->max_state_bytes : qmx_context_s::kDefaultMaxStateBytes;
}

qmx_status_t check_import_table(qmx_context_s* ctx, const char* name, uint64_t bytes) noexcept {
  // The limit itself is still accepted; only a larger table is refused, with its name in the
  // message.
  if (bytes <= state_size_limit(ctx)) return QMX_STATUS_OK;
  set_error_named(ctx, kInvalidParamValue, name);
  return QMX_STATUS_CORRUPT_BUFFER;
}

qmx_status_t refuse_state(qmx_context_s* ctx, const char* message, const qmx_state_reader_s& reader) noexcept {
  // When the reader has recorded a non-finite field, its name is added to the message, which
  // otherwise stands alone.
  if (reader.non_finite != nullptr) {
    qmx::core::set_errorf(ctx, "%s: '%s' is not finite", message, reader.non_finite);
  } else {
    set_error(ctx, message);
  }
  return QMX_STATUS_CORRUPT_BUFFER;
}

bool is_contiguous(const qmx_matrix_view_t& view) noexcept {
  // A single row with another row stride counts as not contiguous. That costs a copy but does not
  // change the values.
  return view.dtype == QMX_DTYPE_F64 && view.col_stride == 1 && view.row_stride == view.cols;
}

namespace {

// A row-major F64 view over `scratch`, resized (zero-filled) to rows x cols.
qmx_matrix_view_t rowmajor_scratch(int64_t rows, int64_t cols, std::vector<double>& scratch) {
  int64_t n = 0;
  // The product is checked before it sizes the buffer, because a wrapped value would give a view
  // larger than its storage.
  if (!qmx::core::checked_mul(rows, cols, &n)) throw std::bad_alloc();
  scratch.assign(static_cast<size_t>(n), 0.0);
  qmx_matrix_view_t view{};
  qmx_matrix_view_init_rowmajor(&view, scratch.data(), rows, cols, QMX_DTYPE_F64);
  return view;
}

}  // namespace

// Returns the view itself when it is packed, leaving scratch alone, or else a view over scratch.
// The result is valid only while the memory behind it lives and scratch is not resized. Elements
// are read as double, so the view must be F64.
qmx_matrix_view_t contiguous_view(const qmx_matrix_view_t& view, std::vector<double>& scratch) {
  if (is_contiguous(view)) return view;
  const qmx_matrix_view_t copy = rowmajor_scratch(view.rows, view.cols, scratch);
  const auto* src = static_cast<const double*>(view.data);
  for (int64_t i = 0; i < view.rows; ++i) {
    for (int64_t j = 0; j < view.cols; ++j) scratch[i * view.cols + j] = src[i * view.row_stride + j * view.col_stride];
  }
  return copy;
}

qmx_status_t refuse_non_finite(qmx_context_s* ctx, const qmx_matrix_view_t& view, const char* name,
                               bool nan_is_missing) noexcept {
  const sampling::NanAtFit nan = nan_is_missing ? sampling::NanAtFit::kMissing : sampling::NanAtFit::kRefused;
  const auto* data = static_cast<const double*>(view.data);
  int64_t row = 0;
  // A column of -1 means that nothing was found; it also ends both loops of the strided search.
  int64_t col = -1;
  if (is_contiguous(view)) {
    const int64_t at = sampling::first_non_finite(data, view.rows * view.cols, nan);
    if (at >= 0) {
      // Turns the flat position back into a cell: with 4 columns, position 6 is row 1, column 2. A
      // hit implies at least one column, so the division is never by zero.
      row = at / view.cols;
      col = at % view.cols;
    }
  } else {
    // In row-major order, so the cell reported is the first one a copy would meet.
    for (int64_t i = 0; i < view.rows && col < 0; ++i) {
      for (int64_t j = 0; j < view.cols && col < 0; ++j) {
        const double v = data[i * view.row_stride + j * view.col_stride];
        if (sampling::first_non_finite(&v, 1, nan) == 0) {
          row = i;
          col = j;
        }
      }
    }
  }
  if (col < 0) return QMX_STATUS_OK;
  core::set_errorf(ctx, "%s contains NaN or Inf at row %llu col %llu", name, static_cast<unsigned long long>(row),
                   static_cast<unsigned long long>(col));
  return QMX_STATUS_INVALID_ARGUMENT;
}

namespace detail {

// Only the shape of out is used, not its contents: the scratch starts at zero. Pair it with
// copy_back once the result is complete.
qmx_matrix_view_t output_scratch(const qmx_matrix_view_t& out, std::vector<double>& scratch) {
  return rowmajor_scratch(out.rows, out.cols, scratch);
}

// scratch must hold out.rows * out.cols packed values, as output_scratch sizes it. For a 2 x 3
// output with strides 10 and 2, scratch[5] lands in dst[14]. Elements between the strides are left
// alone.
void copy_back(const std::vector<double>& scratch, const qmx_matrix_view_t& out) noexcept {
  auto* dst = static_cast<double*>(out.data);
  for (int64_t i = 0; i < out.rows; ++i) {
    for (int64_t j = 0; j < out.cols; ++j) dst[i * out.row_stride + j * out.col_stride] = scratch[i * out.cols + j];
  }
}

}  // namespace detail

}  // namespace qmx::estimator
