// The adapter base every registered estimator stands on, its fitted-state blocks, the
// normalized fit inputs, and the helpers many adapters share.
#pragma once

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/output_guard.hpp"
#include "core/state_io.hpp"
#include "estimator/registry.hpp"
#include "virazo/common.h"

namespace qmx::estimator {

// What an adapter supports; asked of the current adapter every time, since it may depend on
// the parameters and on whether the adapter is fitted.
enum Capability : uint64_t {
  kCapTransform = 1,
  kCapPredict = 2,
  kCapPredictProba = 4,
  kCapDecisionFunction = 8,
  kCapPredictLabels = 16,
  kCapSelectedIndices = 32,
  kCapApplyMask = 64,
  kCapSerializable = 128,         // save_state and load_state work; export needs it
  kCapAffine = 256,               // the fit is an affine map of its input; reported only
  kCapRetainsTrainingRows = 512,  // the saved state holds training rows
};

// A four-letter tag as the little-endian word whose bytes read as the text.
constexpr uint32_t state_tag(const char (&text)[5]) noexcept {
  return static_cast<uint32_t>(static_cast<unsigned char>(text[0])) |
         static_cast<uint32_t>(static_cast<unsigned char>(text[1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(text[2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(text[3])) << 24;
}

// One tagged piece of fitted state. load_state receives exactly the blocks save_state
// produced, in the same order.
struct StateBlock {
  uint32_t tag = 0;
  std::vector<uint8_t> bytes;
};

// A block as the container writes it: either `bytes`, saved beforehand, or a routine that
// writes its `size` bytes straight into the container, so a large state is neither copied nor
// allocated twice. The routine answers false when its writes do not fill exactly `size`
// bytes (the state no longer matches the size laid out); the export then fails. A `sealed`
// block (of at least eight bytes) ends in the FNV-1a 64 of the bytes before it; its routine
// leaves those eight bytes to the container, which computes them in the pass that computes
// its own checksum.
struct ExportBlock {
  uint32_t tag = 0;
  uint64_t size = 0;
  std::vector<uint8_t> bytes;
  bool (*write)(const void* source, uint8_t* dst, uint64_t size) noexcept = nullptr;
  const void* source = nullptr;
  bool sealed = false;
};

// A block of a buffer being imported, borrowed from it for the load. When `hashed`,
// `body_fnv` is the FNV-1a 64 of every byte but the last eight, computed in the container's
// checksum pass, so that a sealed block's own seal is checked without another pass. A load
// answers the same whether a block comes hashed or not, and reads a sealed block's last
// eight bytes only to compare them with that hash: the fit's check of its own state
// (check_reimport) hands a sealed block over with one value standing in both places.
struct ImportBlock {
  uint32_t tag = 0;
  const uint8_t* data = nullptr;
  uint64_t size = 0;
  bool hashed = false;
  uint64_t body_fnv = 0;
};

// Owned copies of borrowed blocks, in the same order.
std::vector<StateBlock> copy_blocks(const std::vector<ImportBlock>& blocks);

// The caller's fit inputs after normalization: borrowed for one call; an absent array is a
// null pointer with count 0.
struct FitInputs {
  const qmx_matrix_view_t* X = nullptr;
  const qmx_matrix_view_t* y = nullptr;
  const int64_t* labels = nullptr;
  int64_t n_labels = 0;
  const double* sample_weight = nullptr;
  int64_t n_sample_weight = 0;
  const int64_t* groups = nullptr;
  int64_t n_groups = 0;
  const int64_t* feature_groups = nullptr;
  int64_t n_feature_groups = 0;
  const int64_t* blocks = nullptr;
  int64_t n_blocks = 0;
  const double* axis = nullptr;
  int64_t n_axis = 0;
  const qmx_matrix_view_t* target_domain = nullptr;
  const int64_t* fold_ids = nullptr;
  int64_t n_fold_ids = 0;
};

// The abstract estimator. A factory builds it unfitted; the estimator interface fits a fresh
// one for every fit, so an adapter is fitted at most once. Shapes, data types and roles are
// checked by the caller before an operation runs. Operations leave their messages through
// set_error / set_error_named and may throw; the exported function converts exceptions.
// An operation the method does not support keeps its default: status 10 for the view
// operations, null for the borrowed lists and the fit result, 0 for transform_cols.
class Adapter {
 public:
  virtual ~Adapter() = default;

  virtual uint64_t capabilities() const = 0;
  virtual qmx_status_t fit(qmx_context_s* ctx, const Params& params, const FitInputs& inputs) = 0;
  // Input columns seen at fit.
  virtual int64_t n_features_in() const = 0;
  // Width of predict, decision_function and predict_proba outputs.
  virtual int64_t n_outputs() const = 0;
  virtual int64_t transform_cols() const { return 0; }
  virtual qmx_status_t transform(qmx_context_s* ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t& out) const;
  // transform with what its kernel knows of out: every value written and finite, the first
  // non-finite one of a full write, or a refusal of its own that may leave out part written.
  // By default the bare status of transform, which says nothing of out.
  virtual core::KernelResult transform_result(qmx_context_s* ctx, const qmx_matrix_view_t& X,
                                              const qmx_matrix_view_t& out) const {
    return transform(ctx, X, out);
  }
  virtual qmx_status_t predict(qmx_context_s* ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t& out) const;
  virtual qmx_status_t decision_function(qmx_context_s* ctx, const qmx_matrix_view_t& X,
                                         const qmx_matrix_view_t& out) const;
  virtual qmx_status_t predict_proba(qmx_context_s* ctx, const qmx_matrix_view_t& X,
                                     const qmx_matrix_view_t& out) const;
  // One label per row of X.
  // `method` names the estimator in a refusal of non-finite decision values.
  virtual qmx_status_t predict_labels(qmx_context_s* ctx, const qmx_matrix_view_t& X, int64_t* labels,
                                      const char* method) const;
  // Borrowed lists that live as long as the adapter.
  virtual const std::vector<int64_t>* classes() const { return nullptr; }
  virtual const std::vector<int64_t>* selected_indices() const { return nullptr; }
  // One flag per row of X: nonzero keeps the row. `y` may be null.
  virtual qmx_status_t apply_mask(qmx_context_s* ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t* y,
                                  uint8_t* mask) const;
  // The container the fit produced, borrowed.
  virtual const qmx_method_result_s* fit_result() const { return nullptr; }
  virtual qmx_status_t save_state(qmx_context_s* ctx, std::vector<StateBlock>& blocks) const = 0;
  virtual qmx_status_t load_state(qmx_context_s* ctx, const Params& params, const std::vector<StateBlock>& blocks) = 0;
  // The container's forms of save_state and load_state, with the same statuses and messages:
  // by default through owned copies of the blocks; an adapter whose state is one large sealed
  // buffer writes it in place and reads it where it lies.
  virtual qmx_status_t export_state(qmx_context_s* ctx, std::vector<ExportBlock>& blocks) const;
  virtual qmx_status_t import_state(qmx_context_s* ctx, const Params& params, const std::vector<ImportBlock>& blocks);
  // After load_state: 14 through contradicts / check_int when a restored parameter disagrees
  // with the loaded state.
  virtual qmx_status_t check_params(qmx_context_s* ctx, const Params& params) const = 0;
  // Whether fit reads nothing of its inputs but the width of X, so that a fit on any rows of
  // that width makes the same state.
  virtual bool fit_reads_width_only() const { return false; }
  // Asked of a fitted adapter with the parameters it was fitted with: true when the import of
  // its own export, with those parameters restored (to the same values, by the setters that
  // accepted them), is known to accept it without running the load, because the load would
  // rebuild from the same parameter values and width exactly what this fit built. False
  // leaves the decision to the load itself. Tests run without a context: the default
  // state-size limit, no message.
  virtual bool import_repeats_fit(const Params&) const { return false; }
};

// What to_i32 throws: a std::out_of_range with the text "integer parameter exceeds int32".
struct Int32Overflow : std::out_of_range {
  Int32Overflow() : std::out_of_range("integer parameter exceeds int32") {}
};

// A 64-bit integer parameter for a kernel that takes 32 bits; throws Int32Overflow outside
// the int32 range.
inline int32_t to_i32(int64_t value) {
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
    throw Int32Overflow();
  }
  return static_cast<int32_t>(value);
}

// Runs `body` for a load_state. Its parameters come from a buffer, and one beyond int32 can
// never have been fitted, so there a failed narrowing answers `refuse()` (the load's own
// refusal of a state or parameter set that does not fit the method) instead of escaping as
// an internal error. A fit keeps the exception.
template <class F, class Refuse>
auto narrowed_at_load(F&& body, Refuse&& refuse) -> decltype(body()) {
  try {
    return std::forward<F>(body)();
  } catch (const Int32Overflow&) {
    return std::forward<Refuse>(refuse)();
  }
}

// A transformer's load refusal of a state or parameter set that does not fit its method.
inline constexpr const char* kTransformerStateMismatch = "transformer state does not match the method";

// A load's refusal of a block that does not fit its method: 14 with `message`, followed by
// ": '<field>' is not finite" when the block's reader met a NaN or an infinity in a field
// that no fit leaves one in.
qmx_status_t refuse_state(qmx_context_s* ctx, const char* message, const qmx_state_reader_s& reader) noexcept;

inline constexpr const char* kInvalidParamValue = "QMXE parameter value is invalid";

// Parameters restored from a container can ask a kernel for tables far larger than the
// container itself. Before building them at import, an adapter passes the bytes they would
// take (saturated at 2^64 - 1 when the count overflows): more than the context's state-size
// limit gives 14 "QMXE parameter value is invalid '<name>'".
qmx_status_t check_import_table(qmx_context_s* ctx, const char* name, uint64_t bytes) noexcept;
// The context's state-size limit; the default one without a context.
uint64_t state_size_limit(const qmx_context_s* ctx) noexcept;

// Contiguous row-major F64: column stride 1 and row stride equal to the column count.
bool is_contiguous(const qmx_matrix_view_t& view) noexcept;

// A view a row-major kernel can read: `view` itself when contiguous, else a copy of its
// elements in `scratch` (which must outlive the result). The caller has checked that the
// view holds doubles. Throws std::bad_alloc.
qmx_matrix_view_t contiguous_view(const qmx_matrix_view_t& view, std::vector<double>& scratch);

// What a fit refuses in the data of a view of doubles (any strides): the first NaN or
// infinity in row-major order (only an infinity where a NaN stands for a missing value) gives
// 1 and "%s contains NaN or Inf at row %llu col %llu" with `name`; a model fitted on it would
// be NaN throughout. 0 otherwise.
qmx_status_t refuse_non_finite(qmx_context_s* ctx, const qmx_matrix_view_t& view, const char* name,
                               bool nan_is_missing = false) noexcept;

namespace detail {
// A zero-filled row-major scratch of the output's shape.
qmx_matrix_view_t output_scratch(const qmx_matrix_view_t& out, std::vector<double>& scratch);
// Writes a row-major scratch back through the output's strides.
void copy_back(const std::vector<double>& scratch, const qmx_matrix_view_t& out) noexcept;
}  // namespace detail

// Runs `kernel(in, out)` on contiguous row-major views and returns its result (a status or a
// core::KernelResult): 4 unless both views hold doubles. A strided output is written through a
// zero-filled scratch that reaches the caller when the kernel returns 0, or when it refused a
// full write naming its first non-finite value (out then holds what the kernel wrote); any
// other refusal leaves the output untouched, and the result says out holds nothing of it.
template <class Kernel>
core::KernelResult contiguous_call_result(const qmx_matrix_view_t& in, const qmx_matrix_view_t& out,
                                          Kernel&& kernel) {
  if (in.dtype != QMX_DTYPE_F64 || out.dtype != QMX_DTYPE_F64) return QMX_STATUS_DTYPE_MISMATCH;
  std::vector<double> in_scratch;
  const qmx_matrix_view_t in_c = contiguous_view(in, in_scratch);
  if (is_contiguous(out)) return kernel(in_c, out);
  std::vector<double> out_scratch;
  const qmx_matrix_view_t out_c = detail::output_scratch(out, out_scratch);
  const core::KernelResult result = kernel(in_c, out_c);
  const bool full_write = result.status == QMX_STATUS_OK || result.written == core::Written::kNonFinite;
  if (full_write && !out_scratch.empty()) detail::copy_back(out_scratch, out);
  if (full_write) return result;
  return {result.status, core::Written::kNotAll};
}

template <class Kernel>
qmx_status_t contiguous_call(const qmx_matrix_view_t& in, const qmx_matrix_view_t& out, Kernel&& kernel) {
  return contiguous_call_result(in, out, static_cast<Kernel&&>(kernel)).status;
}

}  // namespace qmx::estimator
