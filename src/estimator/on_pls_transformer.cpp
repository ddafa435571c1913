/*
 * Fits OnPLS on X cut into column blocks and turns new data into joint scores, with no predicted
 * outputs. Fitting keeps the core result beside the block widths; transforming cuts new data by
 * the same widths and lays each block's scores side by side in every row. The result, the widths
 * and the column count are one state, cleared together before a fit or load and after a failed
 * one, so transform and save_state need a successful fit or load first. Loading reads the arrays
 * in the order saving wrote them and checks them against the parameters.
 */
#include "estimator/on_pls_transformer.hpp"

#include <cstdint>
#include <utility>
#include <vector>

#include "core/config.hpp"
#include "estimator/adapter_params.hpp"
#include "estimator/model_rows.hpp"
#include "estimator/state_arrays.hpp"
#include "estimator/transform_widths.hpp"
#include "models/multiblock/on_pls.hpp"

namespace qmx::estimator {

namespace {

// Keeps the order, so entry b belongs to block b.
std::vector<int32_t> unique_counts(const Params& params) {
  std::vector<int32_t> counts;
  for (const int64_t u : params.get_ints("n_unique_per_block")) counts.push_back(to_i32(u));
  return counts;
}

class OnPlsTransformer final : public Adapter {
 public:
  uint64_t capabilities() const override { return kCapTransform | kCapSerializable; }
  int64_t n_features_in() const override { return n_features_in_; }
  int64_t n_outputs() const override { return 0; }
  // Two joint components over three blocks give 6 columns. Both factors are widened first so that
  // the product is formed in 64 bits.
  int64_t transform_cols() const override {
    return static_cast<int64_t>(result_.n_joint) * static_cast<int64_t>(widths_.size());
  }

  qmx_status_t fit(qmx_context_s* ctx, const Params& params, const FitInputs& inputs) override {
    // Clearing first means that a parameter failing to narrow below leaves an unfitted adapter,
    // not the previous model.
    reset();
    const std::vector<int32_t> unique = unique_counts(params);
    std::vector<int64_t> widths(inputs.blocks, inputs.blocks + inputs.n_blocks);
    const int32_t n_joint = params::i32(params, "n_joint");
    // Runs on a default configuration and never reads y. The widths stay local until the fit
    // succeeds.
    const qmx_status_t s =
        core::fit_on_pls(*ctx, core::Config{}, block_views(*inputs.X, widths), n_joint, unique, result_);
    if (s != QMX_STATUS_OK) {
      // The fit writes straight into result_, so whatever a failed one left there is dropped.
      reset();
      return s;
    }
    widths_ = std::move(widths);
    n_features_in_ = inputs.X->cols;
    return QMX_STATUS_OK;
  }

  qmx_status_t transform(qmx_context_s* ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t& out) const override {
    std::vector<std::vector<double>> scores;
    // block_views checks nothing; X must already have the fitted column count, which
    // run_matrix_operation verifies before calling.
    if (const qmx_status_t s = core::on_pls_joint_scores(*ctx, result_, block_views(X, widths_), scores);
        s != QMX_STATUS_OK) {
      return s;
    }
    const int64_t J = result_.n_joint;
    const int64_t blocks = static_cast<int64_t>(scores.size());
    if (out.rows != X.rows || out.cols != J * blocks) return QMX_STATUS_SHAPE_MISMATCH;
    std::vector<double> values(static_cast<size_t>(X.rows * J * blocks));
    for (int64_t r = 0; r < X.rows; ++r) {
      for (int64_t b = 0; b < blocks; ++b) {
        for (int64_t j = 0; j < J; ++j) {
          // With J = 2 and 3 blocks, row 1, block 2, component 1 goes to (1 * 3 + 2) * 2 + 1 = 11,
          // which is column 5 of row 1, and comes from index 3 of block 2's scores.
          values[static_cast<size_t>((r * blocks + b) * J + j)] = scores[static_cast<size_t>(b)][static_cast<size_t>(r * J + j)];
        }
      }
    }
    detail::copy_back(values, out);
    return QMX_STATUS_OK;
  }

  qmx_status_t save_state(qmx_context_s*, std::vector<StateBlock>& blocks) const override {
    qmx_state_writer_s w;
    state::write(&w, widths_);
    // This order is the saved format, and load_block must change with it. The joint and unique
    // counts are not written; loading takes them from the parameters.
    for (size_t b = 0; b < widths_.size(); ++b) {
      state::write(&w, result_.x_mean[b]);
      state::write(&w, result_.unique_weights[b]);
      state::write(&w, result_.unique_loadings[b]);
      state::write(&w, result_.joint_weights[b]);
      state::write(&w, result_.joint_loadings[b]);
    }
    blocks.push_back(StateBlock{kOnPlsTag, std::move(w.bytes)});
    return QMX_STATUS_OK;
  }

  qmx_status_t load_state(qmx_context_s* ctx, const Params& params, const std::vector<StateBlock>& blocks) override {
    reset();
    if (blocks.size() != 1 || blocks[0].tag != kOnPlsTag) {
      set_error(ctx, kOnPlsStateMessage);
      return QMX_STATUS_CORRUPT_BUFFER;
    }
    qmx_state_reader_s r = core::make_state_reader(blocks[0].bytes.data(), blocks[0].bytes.size());
    if (!load_block(params, r)) {
      reset();
      return refuse_state(ctx, kOnPlsStateMessage, r);
    }
    return QMX_STATUS_OK;
  }

  qmx_status_t check_params(qmx_context_s*, const Params&) const override { return QMX_STATUS_OK; }

 private:
  void reset() noexcept {
    result_ = core::OnPlsResult{};
    widths_.clear();
    n_features_in_ = 0;
  }

  // No fit leaves a NaN or an infinity in the model's vectors: its blocks are finite.
  bool load_block(const Params& params, qmx_state_reader_s& r) {
    // Counts beyond 32 bits cannot describe a state this adapter could have saved.
    const std::vector<int64_t> unique = params.get_ints("n_unique_per_block");
    const int64_t J = params.get_int("n_joint");
    for (const int64_t u : unique) {
      if (u > INT32_MAX) return false;
    }
    if (J > INT32_MAX) return false;
    std::vector<int64_t> widths;
    // There must be one width per unique count, and at least two blocks.
    if (!state::read_any(&r, widths) || widths.size() != unique.size() || widths.size() < 2) return false;
    core::OnPlsResult m;
    const size_t n = widths.size();
    m.x_mean.resize(n);
    m.unique_weights.resize(n);
    m.unique_loadings.resize(n);
    m.joint_weights.resize(n);
    m.joint_loadings.resize(n);
    int64_t total = 0;
    for (size_t b = 0; b < n; ++b) {
      const int64_t p = widths[b];
      const int64_t u = unique[b];
      int64_t k = 0;
      int64_t weight_cap = 0;
      // The order matters: the width is checked before it sizes a read, and each array is read
      // before its finite test. The saved weights may hold fewer components than u but not more,
      // while the loadings must be exactly p by u.
      if (!is_loadable_width(p) || u < 0 || !state::read_exact(&r, p, m.x_mean[b]) ||
          !state::finite(&r, m.x_mean[b], "x_mean") || !state::read_rows(&r, p, m.unique_weights[b], &k) ||
          !state::finite(&r, m.unique_weights[b], "unique_weights") || !core::checked_mul(p, u, &weight_cap) ||
          k > u || !state::read_exact(&r, p, u, m.unique_loadings[b]) ||
          !state::finite(&r, m.unique_loadings[b], "unique_loadings") ||
          !state::read_exact(&r, p, J, m.joint_weights[b]) || !state::finite(&r, m.joint_weights[b], "joint_weights") ||
          !state::read_exact(&r, p, J, m.joint_loadings[b]) ||
          !state::finite(&r, m.joint_loadings[b], "joint_loadings")) {
        return false;
      }
      total += p;
      m.n_unique_per_block.push_back(static_cast<int32_t>(u));
    }
    // Bytes left over after the last block mean the state does not fit these parameters.
    if (r.position != r.size) return false;
    m.n_blocks = static_cast<int32_t>(n);
    m.n_joint = static_cast<int32_t>(J);
    // Members are assigned only after every check has passed, so a refused state never gets into
    // them.
    result_ = std::move(m);
    widths_ = std::move(widths);
    n_features_in_ = total;
    return true;
  }

  core::OnPlsResult result_;
  // One entry per block; save_state also uses its length to index the result's arrays.
  std::vector<int64_t> widths_;
  int64_t n_features_in_ = 0;
};

}  // namespace

std::unique_ptr<Adapter> make_tr_on_pls(const MethodSpec&) { return std::make_unique<OnPlsTransformer>(); }

}  // namespace qmx::estimator
