// The adapter of every transform that learns from the training matrix (a reference, column
// statistics, edges, components, a source axis ...). A method supplies its kernel's seven
// callbacks over its state type T; the adapter owns the state and saves it as one 'TST1'
// block: the fitted input width as 8 little-endian bytes, then the kernel's own fields.
// Also the helpers most methods assemble their callbacks from.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "core/count_refusal.hpp"
#include "core/state_io.hpp"
#include "estimator/adapter.hpp"
#include "estimator/registry.hpp"
#include "estimator/transform_widths.hpp"

namespace qmx::estimator {

// The fit inputs whose cells must be finite for a fit, as bits.
enum FiniteInput : uint32_t { kFiniteNone = 0, kFiniteX = 1, kFiniteY = 2, kFiniteTarget = 4 };

// A field of a state block that holds a finite value no fit leaves (a zero scale, an axis
// out of order ...), and what is wrong with it: "<field>" <problem>. No field: nothing of
// the kind was found.
struct FieldFault {
  const char* field = nullptr;
  const char* problem = nullptr;
};

template <class T>
struct FittedKernel {
  // Reads the parameters and makes a new, unfitted state; on 0 *out holds it, else *out
  // stays null. Parameter getters and to_i32 may throw.
  std::function<qmx_status_t(T** out, const Params& params)> create = {};
  // Fits the state on the normalized inputs; may leave a message.
  std::function<qmx_status_t(qmx_context_s* ctx, T* state, const FitInputs& inputs)> fit = {};
  // Contiguous row-major F64 views of the fitted widths and equal row counts; a bare status,
  // or with it what the kernel knows of out.
  std::function<core::KernelResult(const T* state, qmx_matrix_view_t X, qmx_matrix_view_t out)> apply = {};
  // Frees a state; the owning pointer's deleter.
  void (*destroy)(T* state) = nullptr;
  // Output width for the fitted input width; empty when the transform keeps the width.
  std::function<qmx_status_t(const T* state, int64_t n_features_in, int64_t* out)> output_cols = {};
  // Appends the fitted fields after the block's width.
  std::function<qmx_status_t(const T* state, qmx_state_writer_s* writer)> save = {};
  // Reads back what save wrote into a state create has just made. A field no fit leaves NaN
  // or infinite is read with the finite reads, which name it in the reader.
  std::function<qmx_status_t(T* state, qmx_state_reader_s* reader, int64_t n_features_in)> load = {};
  // At import only, before create builds anything from the parameters and the input width
  // read out of a buffer: the check_import_table test of the tables create would build, or
  // the check_rebuilt_tables test of those load rebuilds for that width. Empty when neither
  // builds anything sized by them.
  std::function<qmx_status_t(qmx_context_s* ctx, const Params& params, int64_t n_features_in)> check_import = {};
  // After create answered 1 at fit: may replace the generic message with one naming the
  // parameter that makes a derived quantity (weights, taps, a penalty) non-finite. Empty
  // when create has no such case.
  std::function<void(qmx_context_s* ctx, const Params& params)> explain_refusal = {};
  // After load refused a block without naming a NaN or infinite field: the field that holds
  // another value no fit leaves, found by reading the block again from `reader`, which
  // stands where the kernel's fields begin. Empty when the load refuses nothing of the kind.
  std::function<FieldFault(const Params& params, qmx_state_reader_s reader, int64_t n_features_in)> explain_load = {};
  // The inputs (FiniteInput bits) whose cell values the fit learns its state from under a
  // parameter set: a state learnt from a NaN or infinite cell is non-finite or arbitrary, and
  // so is every later transform, of clean data too. Empty for a fit that learns from the
  // values of X alone; none for one that learns only shapes, or tests its inputs itself.
  std::function<uint32_t(const Params& params)> finite_inputs = {};
};

// A finite_inputs callback that names the same inputs under every parameter set.
inline auto finite_in(uint32_t inputs) {
  return [inputs](const Params&) { return inputs; };
}

inline constexpr uint32_t kFittedTag = state_tag("TST1");
inline constexpr const char* kFittedBlockMessage = "transformer state must be one TST1 block";
inline constexpr const char* kStateMismatch = kTransformerStateMismatch;

// Invariant: the state is present exactly when both widths are the fitted ones; any failed
// fit or load leaves no state and both widths 0, also after an earlier success. A fit refuses
// a NaN or infinite cell of an input its state is learnt from (1, "%s contains NaN or Inf at
// row %llu col %llu" with "X", "Y" or "target_domain") after create and before the kernel's fit.
template <class T>
class FittedTransformAdapter final : public Adapter {
 public:
  explicit FittedTransformAdapter(FittedKernel<T> kernel) noexcept
      : kernel_(std::move(kernel)), state_(nullptr, kernel_.destroy) {}

  uint64_t capabilities() const override { return kCapTransform | kCapSerializable; }

  qmx_status_t fit(qmx_context_s* ctx, const Params& params, const FitInputs& inputs) override {
    clear();
    if (const qmx_status_t s = create(params); s != QMX_STATUS_OK) {
      set_error(ctx, kInvalidTransformerParams);
      if (s == QMX_STATUS_INVALID_ARGUMENT && kernel_.explain_refusal) kernel_.explain_refusal(ctx, params);
      return s;
    }
    if (const qmx_status_t s = refuse_non_finite_cells(ctx, params, inputs); s != QMX_STATUS_OK) {
      state_.reset();
      return s;
    }
    if (const qmx_status_t s = kernel_.fit(ctx, state_.get(), inputs); s != QMX_STATUS_OK) {
      state_.reset();
      return s;
    }
    // The caller's width, not that of a contiguous copy.
    const int64_t width = inputs.X->cols;
    int64_t cols = 0;
    if (const qmx_status_t s = resolve_output_cols(kernel_.output_cols, state_.get(), width, &cols);
        s != QMX_STATUS_OK) {
      set_error(ctx, kNoOutputColumn);
      state_.reset();
      return s;
    }
    n_features_in_ = width;
    transform_cols_ = cols;
    return QMX_STATUS_OK;
  }

  int64_t n_features_in() const override { return n_features_in_; }
  int64_t n_outputs() const override { return 0; }
  int64_t transform_cols() const override { return transform_cols_; }

  // An adapter without state answers 6 here and in save_state; the estimator interface
  // never calls either before a fit or load.
  core::KernelResult transform_result(qmx_context_s*, const qmx_matrix_view_t& X,
                                      const qmx_matrix_view_t& out) const override {
    if (!state_) return QMX_STATUS_NOT_FITTED;
    if (out.cols != transform_cols_) return QMX_STATUS_SHAPE_MISMATCH;
    return contiguous_call_result(X, out, [this](const qmx_matrix_view_t& x, const qmx_matrix_view_t& o) {
      return kernel_.apply(state_.get(), x, o);
    });
  }
  qmx_status_t transform(qmx_context_s* ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t& out) const override {
    return transform_result(ctx, X, out).status;
  }

  qmx_status_t save_state(qmx_context_s*, std::vector<StateBlock>& blocks) const override {
    if (!state_) return QMX_STATUS_NOT_FITTED;
    qmx_state_writer_s writer;
    qmx_state_write_i64(&writer, n_features_in_);
    if (const qmx_status_t s = kernel_.save(state_.get(), &writer); s != QMX_STATUS_OK) return s;
    blocks.push_back(StateBlock{kFittedTag, std::move(writer.bytes)});
    return QMX_STATUS_OK;
  }

  qmx_status_t load_state(qmx_context_s* ctx, const Params& params, const std::vector<StateBlock>& blocks) override {
    clear();
    if (blocks.size() != 1 || blocks[0].tag != kFittedTag) {
      set_error(ctx, kFittedBlockMessage);
      return QMX_STATUS_CORRUPT_BUFFER;
    }
    const std::vector<uint8_t>& bytes = blocks[0].bytes;
    qmx_state_reader_s reader{bytes.data(), bytes.size(), 0};
    int64_t width = 0;
    if (qmx_state_read_i64(&reader, &width) == 0 || !is_loadable_width(width)) return QMX_STATUS_CORRUPT_BUFFER;
    if (kernel_.check_import) {
      if (const qmx_status_t s = kernel_.check_import(ctx, params, width); s != QMX_STATUS_OK) return s;
    }
    // Whatever the callbacks answer, the caller learns only that the block does not fit,
    // and which field, where the load can tell one that no fit leaves.
    const qmx_state_reader_s kernel_fields = reader;
    int64_t cols = 0;
    if (narrowed_at_load([&] { return create(params); }, [] { return QMX_STATUS_CORRUPT_BUFFER; }) != QMX_STATUS_OK ||
        kernel_.load(state_.get(), &reader, width) != QMX_STATUS_OK ||
        reader.position != reader.size ||
        resolve_output_cols(kernel_.output_cols, state_.get(), width, &cols) != QMX_STATUS_OK) {
      state_.reset();
      if (reader.non_finite == nullptr && kernel_.explain_load) {
        const FieldFault fault = kernel_.explain_load(params, kernel_fields, width);
        if (fault.field != nullptr) {
          core::set_errorf(ctx, "%s: '%s' %s", kStateMismatch, fault.field, fault.problem);
          return QMX_STATUS_CORRUPT_BUFFER;
        }
      }
      return refuse_state(ctx, kStateMismatch, reader);
    }
    n_features_in_ = width;
    transform_cols_ = cols;
    return QMX_STATUS_OK;
  }

  // The state holds no parameter that could contradict a set: the loads test what they read.
  qmx_status_t check_params(qmx_context_s*, const Params&) const override { return QMX_STATUS_OK; }

 private:
  void clear() noexcept {
    state_.reset();
    n_features_in_ = 0;
    transform_cols_ = 0;
  }

  qmx_status_t refuse_non_finite_cells(qmx_context_s* ctx, const Params& params, const FitInputs& inputs) const {
    const uint32_t checked = kernel_.finite_inputs ? kernel_.finite_inputs(params) : kFiniteX;
    if ((checked & kFiniteX) != 0) {
      if (const qmx_status_t s = refuse_non_finite(ctx, *inputs.X, "X"); s != QMX_STATUS_OK) return s;
    }
    if ((checked & kFiniteY) != 0 && inputs.y != nullptr) {
      if (const qmx_status_t s = refuse_non_finite(ctx, *inputs.y, "Y"); s != QMX_STATUS_OK) return s;
    }
    if ((checked & kFiniteTarget) != 0 && inputs.target_domain != nullptr) {
      return refuse_non_finite(ctx, *inputs.target_domain, "target_domain");
    }
    return QMX_STATUS_OK;
  }

  // Owns whatever create made, and keeps it only on success.
  qmx_status_t create(const Params& params) {
    T* made = nullptr;
    const qmx_status_t status = kernel_.create(&made, params);
    state_.reset(made);
    if (status != QMX_STATUS_OK) state_.reset();
    return status;
  }

  FittedKernel<T> kernel_;
  // Released before the callbacks.
  std::unique_ptr<T, void (*)(T*)> state_;
  int64_t n_features_in_ = 0;
  int64_t transform_cols_ = 0;
};

template <class T>
std::unique_ptr<Adapter> make_fitted(FittedKernel<T> kernel) {
  return std::make_unique<FittedTransformAdapter<T>>(std::move(kernel));
}

// ---- Helpers the factories assemble their callbacks from ------------------------------

// A double list for a kernel that takes a pointer and a count: an empty list is a null
// pointer.
inline const double* data_or_null(const std::vector<double>& values) {
  return values.empty() ? nullptr : values.data();
}

// The finite_inputs of a method whose fitted reference is its "reference" parameter when
// one is given, else the column means of X.
inline uint32_t reference_or_x(const Params& params) {
  return params.get_doubles("reference").empty() ? kFiniteX : kFiniteNone;
}

// The check_import test of a method whose load rebuilds tables from the block's width alone:
// more bytes than the context's state-size limit is a block that does not fit the method.
inline qmx_status_t check_rebuilt_tables(qmx_context_s* ctx, uint64_t bytes) noexcept {
  if (bytes <= state_size_limit(ctx)) return QMX_STATUS_OK;
  set_error(ctx, kStateMismatch);
  return QMX_STATUS_CORRUPT_BUFFER;
}

// A fit over the X view alone, made contiguous; the context and other inputs are unused.
template <class T>
auto fit_on_x(qmx_status_t (*fit)(T* state, qmx_matrix_view_t X)) {
  return [fit](qmx_context_s*, T* state, const FitInputs& inputs) {
    std::vector<double> scratch;
    return fit(state, contiguous_view(*inputs.X, scratch));
  };
}

// The same for a kernel that notes a refused component count, named in ctx as the model core
// names it (`what` vanished at the component where the data ran out).
template <class T>
auto fit_on_x(qmx_status_t (*fit)(T* state, qmx_matrix_view_t X, core::CountRefusal* refusal) noexcept,
              const char* what) {
  return [fit, what](qmx_context_s* ctx, T* state, const FitInputs& inputs) {
    std::vector<double> scratch;
    core::CountRefusal refusal;
    return core::name_count_refusal(ctx, fit(state, contiguous_view(*inputs.X, scratch), &refusal), refusal, what);
  };
}

// A fit on X and a univariate y, each made contiguous into its own scratch; y of another
// width is refused with 3 and `univariate_message`. `call` takes the context, the state, y,
// its length and X.
template <class T, class Call>
auto on_x_and_univariate_y(const char* univariate_message, Call call) {
  return [call, univariate_message](qmx_context_s* ctx, T* state, const FitInputs& inputs) -> qmx_status_t {
    if (inputs.y->cols != 1) {
      set_error(ctx, univariate_message);
      return QMX_STATUS_SHAPE_MISMATCH;
    }
    std::vector<double> y_scratch;
    std::vector<double> x_scratch;
    const qmx_matrix_view_t y = contiguous_view(*inputs.y, y_scratch);
    return call(ctx, state, static_cast<const double*>(y.data), y.rows, contiguous_view(*inputs.X, x_scratch));
  };
}

template <class T>
auto fit_on_x_and_y(qmx_status_t (*fit)(T* state, const double* y, int64_t n_y, qmx_matrix_view_t X),
                    const char* univariate_message) {
  return on_x_and_univariate_y<T>(univariate_message,
                                  [fit](qmx_context_s*, T* state, const double* y, int64_t n_y, qmx_matrix_view_t X) {
                                    return fit(state, y, n_y, X);
                                  });
}

// The same for a kernel that notes a refused component count, named in ctx as the model core
// names it (`what` vanished at the component where the data ran out).
template <class T>
auto fit_on_x_and_y(qmx_status_t (*fit)(T* state, const double* y, int64_t n_y, qmx_matrix_view_t X,
                                        core::CountRefusal* refusal) noexcept,
                    const char* univariate_message, const char* what) {
  return on_x_and_univariate_y<T>(
      univariate_message, [fit, what](qmx_context_s* ctx, T* state, const double* y, int64_t n_y, qmx_matrix_view_t X) {
        core::CountRefusal refusal;
        return core::name_count_refusal(ctx, fit(state, y, n_y, X, &refusal), refusal, what);
      });
}

// A fit on X and the target domain, each made contiguous; the kernels pair their rows and
// refuse another shape themselves. The other inputs are unused. `call` takes the context,
// the state, X and the target.
template <class T, class Call>
auto on_x_and_target(Call call) {
  return [call](qmx_context_s* ctx, T* state, const FitInputs& inputs) -> qmx_status_t {
    std::vector<double> x_scratch;
    std::vector<double> target_scratch;
    const qmx_matrix_view_t target = contiguous_view(*inputs.target_domain, target_scratch);
    return call(ctx, state, contiguous_view(*inputs.X, x_scratch), target);
  };
}

template <class T>
auto fit_on_x_and_target(qmx_status_t (*fit)(T* state, qmx_matrix_view_t X, qmx_matrix_view_t target)) {
  return on_x_and_target<T>([fit](qmx_context_s*, T* state, qmx_matrix_view_t X, qmx_matrix_view_t target) {
    return fit(state, X, target);
  });
}

// The same for a kernel that notes a refused component count, named in ctx as the model core
// names it (`what` vanished at the component where the data ran out).
template <class T>
auto fit_on_x_and_target(qmx_status_t (*fit)(T* state, qmx_matrix_view_t X, qmx_matrix_view_t target,
                                             core::CountRefusal* refusal) noexcept,
                         const char* what) {
  return on_x_and_target<T>([fit, what](qmx_context_s* ctx, T* state, qmx_matrix_view_t X, qmx_matrix_view_t target) {
    core::CountRefusal refusal;
    return core::name_count_refusal(ctx, fit(state, X, target, &refusal), refusal, what);
  });
}

// A typed transform as the apply callback. A fitted adapter may serve several threads at
// once, so the callback must not write to the state. The typed C functions take their
// handle as non-const by signature, but every one used here only reads it; MSC's, which
// keeps coefficients for its inverse, is replaced by its cache-free const form. `transform`
// answers a bare status or, as a typed transform's library entry (QMX_TYPED_ENTRY), what it
// knows of out too.
template <class T, class Result>
auto typed_apply(Result (*transform)(T* handle, qmx_matrix_view_t X, qmx_matrix_view_t out)) {
  return [transform](const T* state, qmx_matrix_view_t X, qmx_matrix_view_t out) -> core::KernelResult {
    return transform(const_cast<T*>(state), X, out);
  };
}

// A typed handle fitted by `fit` (a fit callback) whose own state functions write and read
// the fields after the block's width; the method adds create and any optional callback.
template <class T, class Fit, class Result>
FittedKernel<T> typed_state(Fit fit, Result (*transform)(T* handle, qmx_matrix_view_t X, qmx_matrix_view_t out),
                            void (*destroy)(T* handle),
                            qmx_status_t (*save)(const T* handle, qmx_state_writer_s* writer) noexcept,
                            qmx_status_t (*load)(T* handle, qmx_state_reader_s* reader, int64_t n) noexcept) {
  return {
      .fit = std::move(fit),
      .apply = typed_apply(transform),
      .destroy = destroy,
      .save = save,
      .load = load,
  };
}

// A method whose fitted state is its input width alone: fit, save and load do nothing, so
// its block holds the 8-byte width and nothing else.
template <class T>
FittedKernel<T> width_only(FittedKernel<T> kernel) {
  kernel.fit = [](qmx_context_s*, T*, const FitInputs&) { return QMX_STATUS_OK; };
  kernel.finite_inputs = finite_in(kFiniteNone);
  kernel.save = [](const T*, qmx_state_writer_s*) { return QMX_STATUS_OK; };
  kernel.load = [](T*, qmx_state_reader_s*, int64_t) { return QMX_STATUS_OK; };
  return kernel;
}

// A plain state driven by functions over raw row-major arrays. create answers null when
// memory runs out (9 here).
// `apply` answers a status or a core::KernelResult.
template <class T, class Result>
FittedKernel<T> owned_state(T* (*create)(const Params& params), void (*destroy)(T* state),
                            qmx_status_t (*fit)(T* state, const double* X, int64_t rows, int64_t cols),
                            Result (*apply)(const T* state, const double* X, int64_t rows, int64_t cols, double* out),
                            qmx_status_t (*save)(const T* state, qmx_state_writer_s* writer),
                            qmx_status_t (*load)(T* state, qmx_state_reader_s* reader, int64_t n_features)) {
  FittedKernel<T> kernel;
  kernel.create = [create](T** out, const Params& params) {
    *out = create(params);
    return *out != nullptr ? QMX_STATUS_OK : QMX_STATUS_OUT_OF_MEMORY;
  };
  kernel.fit = [fit](qmx_context_s*, T* state, const FitInputs& inputs) {
    std::vector<double> scratch;
    const qmx_matrix_view_t X = contiguous_view(*inputs.X, scratch);
    return fit(state, static_cast<const double*>(X.data), X.rows, X.cols);
  };
  // The adapter runs it under contiguous_call.
  kernel.apply = [apply](const T* state, qmx_matrix_view_t X, qmx_matrix_view_t out) {
    return apply(state, static_cast<const double*>(X.data), X.rows, X.cols, static_cast<double*>(out.data));
  };
  kernel.destroy = destroy;
  kernel.save = save;
  kernel.load = load;
  return kernel;
}

// Runs a kernel that writes int32 codes into a zero-filled scratch of the output's shape
// and, only when it returns 0, writes the codes as doubles into `out` (contiguous row-major,
// as under contiguous_call). Throws std::bad_alloc.
qmx_status_t int32_codes(const qmx_matrix_view_t& out, const std::function<qmx_status_t(qmx_matrix_view_t)>& codes);

// int32_codes of X into `out` (both contiguous row-major, as under contiguous_call) a block
// of rows at a time: a small scratch that stays in cache costs far less than one fresh
// buffer of the whole output, whose pages cost more to fault in than the coding itself.
// The coding kernels refuse on the views' types and widths and on their state only, never
// on values, so a refusal comes with the first block and leaves `out` unwritten.
qmx_status_t int32_codes_by_rows(const qmx_matrix_view_t& X, const qmx_matrix_view_t& out,
                                 const std::function<qmx_status_t(qmx_matrix_view_t X, qmx_matrix_view_t codes)>& codes);

// A typed discretizer (int32 codes) as the apply callback, run by int32_codes_by_rows.
template <class T>
auto typed_codes(qmx_status_t (*transform)(T* handle, qmx_matrix_view_t X, qmx_matrix_view_t codes)) {
  return [apply = typed_apply(transform)](const T* state, qmx_matrix_view_t X, qmx_matrix_view_t out) {
    return int32_codes_by_rows(
        X, out, [&apply, state](qmx_matrix_view_t x, qmx_matrix_view_t codes) { return apply(state, x, codes).status; });
  };
}

}  // namespace qmx::estimator
