/*
 * Provides an adapter that can be created but not used: each operation that returns a status goes
 * through one helper, which leaves a fixed message in the context and answers
 * QMX_STATUS_UNSUPPORTED. The adapter holds no data, so the order of calls makes no difference.
 */
#include "estimator/unavailable.hpp"

namespace qmx::estimator {

namespace {

// Sets the message before returning, so a caller that gets the status finds its reason in the same
// context.
qmx_status_t unavailable(qmx_context_s* ctx) noexcept {
  set_error(ctx, kUnavailableMessage);
  return QMX_STATUS_UNSUPPORTED;
}

// Capabilities 0: it announces nothing, so neither the estimator interface nor export
// reaches its operations through the capability tests; it answers them all the same.
class UnavailableAdapter final : public Adapter {
 public:
  uint64_t capabilities() const override { return 0; }
  qmx_status_t fit(qmx_context_s* ctx, const Params&, const FitInputs&) override { return unavailable(ctx); }
  // This getter has no context or status to refuse with, so 0 stands for nothing fitted.
  int64_t n_features_in() const override { return 0; }
  int64_t n_outputs() const override { return 0; }
  qmx_status_t transform(qmx_context_s* ctx, const qmx_matrix_view_t&, const qmx_matrix_view_t&) const override {
    return unavailable(ctx);
  }
  qmx_status_t predict(qmx_context_s* ctx, const qmx_matrix_view_t&, const qmx_matrix_view_t&) const override {
    return unavailable(ctx);
  }
  qmx_status_t decision_function(qmx_context_s* ctx, const qmx_matrix_view_t&,
                                 const qmx_matrix_view_t&) const override {
    return unavailable(ctx);
  }
  qmx_status_t predict_proba(qmx_context_s* ctx, const qmx_matrix_view_t&, const qmx_matrix_view_t&) const override {
    return unavailable(ctx);
  }
  qmx_status_t predict_labels(qmx_context_s* ctx, const qmx_matrix_view_t&, int64_t*) const override {
    return unavailable(ctx);
  }
  qmx_status_t apply_mask(qmx_context_s* ctx, const qmx_matrix_view_t&, const qmx_matrix_view_t*,
                          uint8_t*) const override {
    return unavailable(ctx);
  }
  // The block list is left untouched, so a refused save adds nothing to it.
  qmx_status_t save_state(qmx_context_s* ctx, std::vector<StateBlock>&) const override { return unavailable(ctx); }
  qmx_status_t load_state(qmx_context_s* ctx, const Params&, const std::vector<StateBlock>&) override {
    return unavailable(ctx);
  }
  qmx_status_t check_params(qmx_context_s* ctx, const Params&) const override { return unavailable(ctx); }
};

}  // namespace

// The row is ignored, so the message cannot say which method was asked for.
std::unique_ptr<Adapter> make_unavailable(const MethodSpec&) { return std::make_unique<UnavailableAdapter>(); }

}  // namespace qmx::estimator
