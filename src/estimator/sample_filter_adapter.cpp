// The four registered sample filters: how each row's parameters reach its kernel's create,
// and which of the kernel's fit, mask, save and load the adapter drives.
#include "estimator/sample_filter_adapter.hpp"

#include <cmath>

#include "estimator/adapter_params.hpp"
#include "sampling/high_leverage.hpp"
#include "sampling/spectral_quality.hpp"
#include "sampling/x_outlier.hpp"
#include "sampling/y_outlier.hpp"

namespace qmx::estimator {

namespace detail {

// Called by both fit and apply_mask before the target is read, with rows set to X's row count. A
// kernel that reads Y writes one flag per Y row, so equal row counts keep the flags aligned with
// X.
qmx_status_t check_filter_target(qmx_context_s* ctx, const qmx_matrix_view_t* y, int64_t rows) noexcept {
  if (y == nullptr) {
    set_error(ctx, kNeedsTarget);
    return QMX_STATUS_NULL_POINTER;
  }
  if (y->cols != 1 || y->rows != rows) {
    set_error(ctx, kNeedsTarget);
    return QMX_STATUS_SHAPE_MISMATCH;
  }
  return QMX_STATUS_OK;
}

qmx_status_t not_one_filter_block(qmx_context_s* ctx) noexcept {
  set_error(ctx, "sample filter state must be one SFL1 block");
  return QMX_STATUS_CORRUPT_BUFFER;
}

// On success the reader stands just past the width, which save_state writes first, so the kernel's
// load picks up at its own fields. A refusal leaves n_features_in as the caller had it.
qmx_status_t open_filter_block(qmx_context_s* ctx, const std::vector<StateBlock>& blocks, int64_t* n_features_in,
                               qmx_state_reader_s* body) noexcept {
  // The size test comes first because an empty list has no blocks[0] to look at.
  if (blocks.size() != 1 || blocks[0].tag != kSampleFilterTag) return not_one_filter_block(ctx);
  *body = core::make_state_reader(blocks[0].bytes.data(), blocks[0].bytes.size());
  int64_t width = 0;
  // The widest matrix a filter can have been fitted on: 2^31 columns.
  if (qmx_state_read_i64(body, &width) == 0 || width < 1 || width > (int64_t{1} << 31)) {
    return QMX_STATUS_CORRUPT_BUFFER;
  }
  *n_features_in = width;
  return QMX_STATUS_OK;
}

// load_state comes here in three cases: parameters that create refuses, a kernel load that fails,
// and bytes left over once the load has read its fields.
qmx_status_t filter_state_mismatch(qmx_context_s* ctx, const qmx_state_reader_s& body) noexcept {
  return refuse_state(ctx, "sample filter state does not match the method", body);
}

}  // namespace detail

namespace {

int32_t choice(const Params& p, const char* name) { return to_i32(p.get_int(name)); }
using params::flag;
using params::real;
// A double parameter whose NaN default leaves it unset.
int32_t is_set(const Params& p, const char* name) { return std::isnan(p.get_double(name)) ? 0 : 1; }
// Goes with is_set, so a kernel gets a flag and a number instead of a NaN: unset gives 0 and 0.0,
// while 3.5 gives 1 and 3.5. A parameter set to 0.0 gives 1 and 0.0, so only the flag tells it
// from an unset one.
double value_or_zero(const Params& p, const char* name) { return is_set(p, name) != 0 ? p.get_double(name) : 0.0; }

}  // namespace

std::unique_ptr<Adapter> make_filter_y_outlier(const MethodSpec&) {
  using State = qmx_filter_y_outlier_state_t;
  FilterKernel<State> k;
  // Runs inside fit and load_state, not here, so each new state is made from the parameters of
  // that call.
  k.create = [](const Params& p) {
    return qmx_filter_y_outlier_state_new(choice(p, "method"), real(p, "threshold"), real(p, "lower_percentile"),
                                          real(p, "upper_percentile"));
  };
  k.destroy = qmx_filter_y_outlier_state_free;
  // The adapter now passes Y instead of X to fit and mask. Its target check has by then proved a
  // single column, which is why the calls below hand over no column count.
  k.needs_y = true;
  // A missing reference value is left out of the bounds.
  k.nan_is_missing = true;
  k.fit = [](State* s, Rows y) { return qmx_filter_y_outlier_state_fit(s, y.data, y.rows); };
  k.mask = [](const State* s, Rows y, uint8_t* mask) {
    qmx_filter_stats_t discarded{};
    return qmx_filter_y_outlier_state_apply(s, y.data, y.rows, mask, &discarded);
  };
  k.save = qmx_filter_y_outlier_state_save;
  // The bounds do not depend on the width of X.
  k.load = [](State* s, qmx_state_reader_s* r, int64_t) { return qmx_filter_y_outlier_state_load(s, r); };
  return std::make_unique<SampleFilterAdapter<State>>(std::move(k));
}

// save and load stay null, so the adapter does not report kCapSerializable, save_state answers
// QMX_STATUS_UNSUPPORTED and load_state refuses before it looks at a block.
std::unique_ptr<Adapter> make_filter_x_outlier(const MethodSpec&) {
  using State = qmx_filter_x_outlier_state_t;
  FilterKernel<State> k;
  k.create = [](const Params& p) {
    // A negative seed wraps modulo 2^64 in the cast, so -1 becomes 18446744073709551615.
    return qmx_filter_x_outlier_state_new(choice(p, "method"), is_set(p, "threshold"), value_or_zero(p, "threshold"),
                                          to_i32(p.get_int("n_components")), real(p, "contamination"),
                                          static_cast<uint64_t>(p.get_int("seed")), to_i32(p.get_int("n_estimators")),
                                          p.get_int("max_samples"));
  };
  k.destroy = qmx_filter_x_outlier_state_free;
  k.fit = [](State* s, Rows X) { return qmx_filter_x_outlier_state_fit(s, X.data, X.rows, X.cols); };
  // The distance scorers invert a covariance of X (or of its leading scores); the robust one
  // that of the subset of rows it keeps, which can lack a direction X holds.
  k.refusal = [](const State* s, qmx_status_t status) -> const char* {
    // On null the adapter sets no message of its own; the kernel's status is returned either way.
    if (status != QMX_STATUS_NUMERICAL_FAILURE) return nullptr;
    if (s->method == sampling::kMahalanobis) {
      return "X outlier covariance is singular: X holds no spread in some direction";
    }
    if (s->method == sampling::kRobustMahalanobis) {
      return "X outlier covariance is singular: the rows the robust fit keeps hold no spread in some direction";
    }
    return nullptr;
  };
  k.mask = [](const State* s, Rows X, uint8_t* mask) {
    return qmx_filter_x_outlier_state_apply(s, X.data, X.rows, X.cols, mask, nullptr);
  };
  return std::make_unique<SampleFilterAdapter<State>>(std::move(k));
}

std::unique_ptr<Adapter> make_filter_high_leverage(const MethodSpec&) {
  using State = qmx_filter_leverage_state_t;
  FilterKernel<State> k;
  k.create = [](const Params& p) {
    return qmx_filter_leverage_state_new(choice(p, "method"), real(p, "threshold_multiplier"),
                                         is_set(p, "absolute_threshold"), value_or_zero(p, "absolute_threshold"),
                                         to_i32(p.get_int("n_components")), flag(p, "center"));
  };
  k.destroy = qmx_filter_leverage_state_free;
  k.fit = [](State* s, Rows X) { return qmx_filter_leverage_state_fit(s, X.data, X.rows, X.cols); };
  k.mask = [](const State* s, Rows X, uint8_t* mask) {
    return qmx_filter_leverage_state_apply(s, X.data, X.rows, X.cols, mask, nullptr, nullptr, nullptr);
  };
  k.save = qmx_filter_leverage_state_save;
  k.load = qmx_filter_leverage_state_load;
  return std::make_unique<SampleFilterAdapter<State>>(std::move(k));
}

// Each row is judged alone: there is nothing to fit, and the state beyond the width is the
// parameters themselves.
std::unique_ptr<Adapter> make_filter_spectral_quality(const MethodSpec&) {
  using State = qmx_filter_quality_state_t;
  // With fit left null the adapter skips the finite check along with the fit, so a matrix holding
  // NaN or infinity can be fitted. Fitting then only creates the state and records X's width.
  FilterKernel<State> k;
  k.create = [](const Params& p) {
    return qmx_filter_quality_state_new(real(p, "max_nan_ratio"), real(p, "max_zero_ratio"), real(p, "min_variance"),
                                        is_set(p, "max_value"), value_or_zero(p, "max_value"), is_set(p, "min_value"),
                                        value_or_zero(p, "min_value"), flag(p, "check_inf"));
  };
  k.destroy = qmx_filter_quality_state_free;
  k.mask = [](const State* s, Rows X, uint8_t* mask) {
    return qmx_filter_quality_state_apply(s, X.data, X.rows, X.cols, mask, nullptr, nullptr, nullptr);
  };
  // Must not be null although it writes nothing, because the adapter takes a null save to mean not
  // serializable. The block then holds the width alone.
  k.save = [](const State*, qmx_state_writer_s*) { return QMX_STATUS_OK; };
  // Nothing is read here, so load_state's test that the reader has reached the end refuses a block
  // with bytes after the width.
  k.load = [](State*, qmx_state_reader_s*, int64_t) { return QMX_STATUS_OK; };
  return std::make_unique<SampleFilterAdapter<State>>(std::move(k));
}

}  // namespace qmx::estimator
