// The fifteen ZAD rows whose fit leaves an input-space affine predictor: how each row's
// parameters become operator lists, chains, grids, folds and options for its search.
#include "estimator/zad_rows.hpp"

#include <cstddef>
#include <utility>
#include <vector>

#include "core/method_result.hpp"
#include "core/validation_plan.hpp"
#include "estimator/adapter_params.hpp"
#include "estimator/model_adapter.hpp"
#include "estimator/selection_runs.hpp"
#include "estimator/zad_params.hpp"
#include "virazo/config.h"
#include "virazo/model_selection.h"
#include "virazo/validation_plan.h"
#include "virazo/zad_selection.h"
#include "zad/zad_chain_ridge_pls.hpp"
#include "zad/zad_superblock.hpp"

namespace qmx::estimator {

namespace {

using params::choice;
using params::flag;
using params::i32;
using params::real;
using zad::BankPtr;
using zad::Folds;
using zad::Grid;
using zad::Operators;
using zad::ResultPtr;

// The key under which input_affine is told to find the intercept in a fit's result. fit_zad_pls
// and fit_pop_pls store their matrix under this same name, so the two must change together.
constexpr const char* kIntercept = "intercept";

// The count argument of a list, null data for an empty one.
template <class T>
const T* data_or_null(const std::vector<T>& v) noexcept {
  // data() of an empty vector need not be null, so the empty case is mapped explicitly; size_of
  // gives the matching count of zero.
  return v.empty() ? nullptr : v.data();
}
template <class T>
int64_t size_of(const std::vector<T>& v) noexcept {
  return static_cast<int64_t>(v.size());
}

qmx_status_t set_moment_policy(const Params& p, qmx_config_s* config) {
  return qmx_config_set_zad_moment_policy(config, choice(p, "moment_policy"));
}

// ---- Sweeps, robust search, blender, stack -----------------------------------------------

qmx_status_t fit_zad_sweep(qmx_context_s* ctx, qmx_config_s* config, const Params& p, const FitInputs& in,
                           qmx_method_result_s** out) {
  Grid grid;
  // The grid is read before the config is touched, so a refused grid leaves the config as it came.
  if (const qmx_status_t s = zad::sweep_grid(ctx, p, grid); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s = set_moment_policy(p, config); s != QMX_STATUS_OK) return s;
  const Folds folds = zad::folds_of(p, in);
  // Each list goes down as a pointer and a count, so the two must stay paired and in order: fold
  // ids, penalties, components, then the mask of heads.
  return qmx_model_selection_zad_sweep_run(ctx, config, in.X, in.y, choice(p, "profile"), folds.cv,
                                           data_or_null(folds.ids), size_of(folds.ids), data_or_null(grid.penalties),
                                           size_of(grid.penalties), data_or_null(grid.components),
                                           size_of(grid.components), grid.heads_mask, out);
}

// The sweep over explicit chains. "chain_offsets" cuts the operator list into chains, and
// ops.offsets cuts the flat values into each operator's parameters. Both go to the call as read,
// whereas fit_chain_ridge_pls checks the same lists itself because it slices them here.
qmx_status_t fit_zad_chain_sweep(qmx_context_s* ctx, qmx_config_s* config, const Params& p, const FitInputs& in,
                                 qmx_method_result_s** out) {
  Grid grid;
  if (const qmx_status_t s = zad::sweep_grid(ctx, p, grid); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s = set_moment_policy(p, config); s != QMX_STATUS_OK) return s;
  const Folds folds = zad::folds_of(p, in);
  const std::vector<int32_t> chains = zad::i32s(p.get_ints("chain_offsets"));
  const Operators ops = zad::operators_of(p, "chain_params");
  return qmx_model_selection_zad_chain_sweep_run(
      ctx, config, in.X, in.y, folds.cv, data_or_null(folds.ids), size_of(folds.ids), data_or_null(chains),
      size_of(chains), data_or_null(ops.kinds), size_of(ops.kinds), data_or_null(ops.offsets), size_of(ops.offsets),
      data_or_null(ops.values), size_of(ops.values), data_or_null(grid.penalties), size_of(grid.penalties),
      data_or_null(grid.components), size_of(grid.components), grid.heads_mask, out);
}

// Fits one given chain under one given head and parameter, so it reads neither a grid nor folds.
qmx_status_t fit_zad_chain_fixed(qmx_context_s* ctx, qmx_config_s* config, const Params& p, const FitInputs& in,
                                 qmx_method_result_s** out) {
  if (const qmx_status_t s = set_moment_policy(p, config); s != QMX_STATUS_OK) return s;
  const Operators ops = zad::operators_of(p, "chain_params");
  // The whole list is one chain.
  const int32_t chain[2] = {0, to_i32(size_of(ops.kinds))};
  // The 2 counts the offsets, not the chains: three operators give {0, 3}, two bounds around a
  // single chain.
  return qmx_model_selection_zad_chain_fixed_fit_run(
      ctx, config, in.X, in.y, chain, 2, data_or_null(ops.kinds), size_of(ops.kinds), data_or_null(ops.offsets),
      size_of(ops.offsets), data_or_null(ops.values), size_of(ops.values), i32(p, "head"), real(p, "param"), out);
}

// Reuses the chain sweep to compare single operators: the chains are generated from the operator
// list instead of being read from a parameter, and the penalties come straight from
// "ridge_lambdas" without a sweep grid.
qmx_status_t fit_zad_ridge_global(qmx_context_s* ctx, qmx_config_s* config, const Params& p, const FitInputs& in,
                                  qmx_method_result_s** out) {
  if (const qmx_status_t s = set_moment_policy(p, config); s != QMX_STATUS_OK) return s;
  const Folds folds = zad::folds_of(p, in);
  const Operators ops = zad::operators_of(p, "op_params");
  // Every operator a chain of its own, scored under the Ridge head only.
  std::vector<int32_t> chains(ops.kinds.size() + 1);
  // One more offset than there are operators: three of them give {0, 1, 2, 3}, so chain c holds
  // operator c alone. The vector has at least the leading 0 even for an empty list, which is why
  // it is passed below without data_or_null.
  for (size_t c = 0; c < chains.size(); ++c) chains[c] = to_i32(static_cast<int64_t>(c));
  const std::vector<double> penalties = p.get_doubles("ridge_lambdas");
  // The component grid is passed as null with count 0, since a Ridge head has no component count
  // to search; the 1 before `out` is the mask that limits the heads.
  return qmx_model_selection_zad_chain_sweep_run(
      ctx, config, in.X, in.y, folds.cv, data_or_null(folds.ids), size_of(folds.ids), chains.data(), size_of(chains),
      data_or_null(ops.kinds), size_of(ops.kinds), data_or_null(ops.offsets), size_of(ops.offsets),
      data_or_null(ops.values), size_of(ops.values), data_or_null(penalties), size_of(penalties), nullptr, 0, 1, out);
}

// Passes a plain fold count rather than folds_of, so fold ids supplied with the inputs play no
// part in this row.
qmx_status_t fit_zad_robust_hpo(qmx_context_s* ctx, qmx_config_s* config, const Params& p, const FitInputs& in,
                                qmx_method_result_s** out) {
  const int32_t profile = i32(p, "profile");
  const int32_t cv = i32(p, "cv");
  // The parameter counts from 0 and the call's argument from 1: 0 is sent as 1 and 2 as 3. The sum
  // is formed before to_i32 narrows it.
  const int32_t heads = to_i32(p.get_int("heads") + 1);
  return qmx_model_selection_robust_hpo_fit(ctx, config, in.X, in.y, profile, cv, heads, out);
}

// Takes its penalties directly from "ridge_lambdas" and sets no moment policy on the config,
// unlike the sweeps above.
qmx_status_t fit_zad_ridge_blender(qmx_context_s* ctx, qmx_config_s* config, const Params& p, const FitInputs& in,
                                   qmx_method_result_s** out) {
  const Folds folds = zad::folds_of(p, in);
  const std::vector<double> penalties = p.get_doubles("ridge_lambdas");
  return qmx_ensemble_zad_ridge_blender_fit(ctx, config, in.X, in.y, choice(p, "profile"), folds.cv,
                                            data_or_null(folds.ids), size_of(folds.ids), data_or_null(penalties),
                                            size_of(penalties), real(p, "regularizer"), out);
}

// This row's result names its intercept differently: its factory passes "input_intercept" instead
// of kIntercept.
qmx_status_t fit_zad_operator_pls_stack(qmx_context_s* ctx, qmx_config_s* config, const Params& p,
                                        const FitInputs& in, qmx_method_result_s** out) {
  const Folds folds = zad::folds_of(p, in);
  const std::vector<int32_t> components = zad::i32s(p.get_ints("components"));
  const std::vector<double> alphas = p.get_doubles("alphas");
  return qmx_ensemble_zad_operator_pls_stack_fit(
      ctx, config, in.X, in.y, choice(p, "profile"), folds.cv, data_or_null(folds.ids), size_of(folds.ids),
      data_or_null(components), size_of(components), data_or_null(alphas), size_of(alphas), real(p, "std_penalty"),
      real(p, "gap_penalty"), out);
}

// ---- Superblocks and chain Ridge-PLS ------------------------------------------------------

// The option values every superblock row starts from before its own settings.
core::SuperblockOptions superblock_defaults() {
  core::SuperblockOptions o;
  // These selection values hold for rows that do not set them: the MKL row replaces mkl_top_k, and
  // the active row replaces the four active_ values and keep_identity.
  o.mkl_top_k = 6;
  o.active_top_m = 20;
  o.active_diversity_threshold = 0.98;
  o.active_score_method = 0;
  o.active_max_per_family = 0;
  o.keep_identity = true;
  // This value and center_x are placeholders, since fit_superblock overwrites both from the row's
  // parameters.
  o.block_scaling = true;
  o.center_x = true;
  return o;
}

// A new container filled by `fill` on its success; none otherwise. The input-affine adapter
// hands every fit a context, its caller's or a scratch one.
template <class Fill>
qmx_status_t filled_result(qmx_context_s* ctx, qmx_method_result_s** out, Fill&& fill) {
  // The holder frees the container when `fill` fails, and *out is written on success alone, so a
  // caller sees no half-filled result.
  ResultPtr result(new qmx_method_result_s);
  const qmx_status_t s = fill(*ctx, *result);
  if (s == QMX_STATUS_OK) *out = result.release();
  return s;
}

// The common end of the five superblock rows. Each hands over options with its head, block mode
// and grids already set; this adds the bank, the folds and the two settings the rows share, then
// runs the fit.
qmx_status_t fit_superblock(qmx_context_s* ctx, const Params& p, const FitInputs& in,
                            core::SuperblockOptions options, qmx_method_result_s** out) {
  BankPtr bank;
  if (const qmx_status_t s = zad::operator_bank(ctx, p, bank); s != QMX_STATUS_OK) return s;
  Folds folds;
  // The core fit takes the ids without a fold count, so they are resolved here by fold_ids, which
  // can fail, instead of being passed on as folds_of leaves them.
  if (const qmx_status_t s = zad::fold_ids(ctx, p, in, folds); s != QMX_STATUS_OK) return s;
  // The choice is an index, not a flag: 0 turns scaling on and any other index turns it off.
  options.block_scaling = choice(p, "block_scaling") == 0;  // "rms"
  options.center_x = flag(p, "center_x") != 0;
  return filled_result(ctx, out, [&](qmx_context_s& c, qmx_method_result_s& result) {
    // Capturing by reference is sound because filled_result calls this before it returns, while
    // the bank, folds and options are still alive.
    return core::fit_zad_superblock(c, bank->entries, *in.X, *in.y, folds.ids, options, result);
  });
}

qmx_status_t fit_ridge_superblock(qmx_context_s* ctx, qmx_config_s*, const Params& p, const FitInputs& in,
                                  qmx_method_result_s** out) {
  core::SuperblockOptions o = superblock_defaults();
  // The head code goes with the grids a row fills: 0 with alphas, 1 with pls_components and 2 with
  // both. Changing one calls for changing the other.
  o.head = 0;
  // Mode 0 serves this row, the PLS one and the Ridge-PLS one; the MKL row uses 1 and the active
  // row 2.
  o.block_mode = 0;
  o.alphas = p.get_doubles("alphas");
  o.center_y = flag(p, "center_y") != 0;
  return fit_superblock(ctx, p, in, std::move(o), out);
}

qmx_status_t fit_ridge_mkl_superblock(qmx_context_s* ctx, qmx_config_s*, const Params& p, const FitInputs& in,
                                      qmx_method_result_s** out) {
  core::SuperblockOptions o = superblock_defaults();
  o.head = 0;
  o.block_mode = 1;
  o.alphas = p.get_doubles("alphas");
  o.center_y = flag(p, "center_y") != 0;
  // Replaces the starting value of 6 from superblock_defaults.
  o.mkl_top_k = i32(p, "mkl_top_k");
  return fit_superblock(ctx, p, in, std::move(o), out);
}

// Differs from the plain Ridge superblock in its block mode and in the five settings that govern
// which operators stay active, all read from the row.
qmx_status_t fit_ridge_active_superblock(qmx_context_s* ctx, qmx_config_s*, const Params& p, const FitInputs& in,
                                         qmx_method_result_s** out) {
  core::SuperblockOptions o = superblock_defaults();
  o.head = 0;
  o.block_mode = 2;
  o.alphas = p.get_doubles("alphas");
  o.center_y = flag(p, "center_y") != 0;
  o.active_top_m = i32(p, "active_top_m");
  o.active_diversity_threshold = real(p, "active_diversity_threshold");
  o.active_score_method = i32(p, "active_score_method");
  o.active_max_per_family = i32(p, "active_max_per_family");
  o.keep_identity = flag(p, "keep_identity") != 0;
  return fit_superblock(ctx, p, in, std::move(o), out);
}

qmx_status_t fit_pls_superblock(qmx_context_s* ctx, qmx_config_s*, const Params& p, const FitInputs& in,
                                qmx_method_result_s** out) {
  core::SuperblockOptions o = superblock_defaults();
  o.head = 1;
  o.block_mode = 0;
  // Only the component grid is filled; alphas stays as SuperblockOptions constructs it.
  o.pls_components = zad::i32s(p.get_ints("pls_components"));
  o.center_y = flag(p, "center_y") != 0;
  return fit_superblock(ctx, p, in, std::move(o), out);
}

qmx_status_t fit_ridge_pls_superblock(qmx_context_s* ctx, qmx_config_s*, const Params& p, const FitInputs& in,
                                      qmx_method_result_s** out) {
  core::SuperblockOptions o = superblock_defaults();
  o.head = 2;
  o.block_mode = 0;
  // The penalties are named "ridge_lambdas" in this row, while the Ridge, MKL and active
  // superblocks read "alphas".
  o.alphas = p.get_doubles("ridge_lambdas");
  o.pls_components = zad::i32s(p.get_ints("pls_components"));
  o.center_y = true;  // the row has no "center_y"
  return fit_superblock(ctx, p, in, std::move(o), out);
}

// Turns the flat chain description into nested vectors of operators, which the core fit takes in
// place of offsets. The description is therefore checked in full before the first slice.
qmx_status_t fit_chain_ridge_pls(qmx_context_s* ctx, qmx_config_s*, const Params& p, const FitInputs& in,
                                 qmx_method_result_s** out) {
  const std::vector<int32_t> offsets = zad::i32s(p.get_ints("chain_offsets"));
  const Operators ops = zad::operators_of(p, "chain_params");
  // The size test comes first so that front() and back() have elements to read. The offsets must
  // start at 0 and end at the operator count: {0, 2, 3} suits three operators. A negative last
  // offset becomes a huge size_t in the cast and matches no real count.
  bool valid = offsets.size() >= 2 && offsets.front() == 0 && static_cast<size_t>(offsets.back()) == ops.kinds.size() &&
               zad::describes_list(ops.offsets, ops.kinds.size(), ops.values.size());
  // Strict growth refuses an empty chain such as {0, 2, 2, 3}. Together with the fixed first and
  // last offsets it also keeps each index between 0 and the operator count, which the slicing
  // below relies on.
  for (size_t c = 1; valid && c < offsets.size(); ++c) valid = offsets[c] > offsets[c - 1];
  if (!valid) {
    set_error(ctx, zad::kChainListMessage);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  // N offsets bound N - 1 chains; the check for at least two keeps this subtraction from wrapping.
  std::vector<std::vector<core::OperatorEntry>> chains(offsets.size() - 1);
  for (size_t c = 0; c + 1 < offsets.size(); ++c) {
    // With chain offsets {0, 2, 3}, chain 0 takes operators 0 and 1 and chain 1 takes operator 2.
    for (int32_t i = offsets[c]; i < offsets[c + 1]; ++i) {
      // With value offsets {0, 2, 2, 3}, operator 0 copies values 0 and 1, operator 1 has an empty
      // range and so no parameters, and operator 2 copies value 2.
      const auto first = ops.values.begin() + ops.offsets[i];
      const auto last = ops.values.begin() + ops.offsets[i + 1];
      chains[c].push_back(core::OperatorEntry{ops.kinds[i], std::vector<double>(first, last)});
    }
  }
  Folds folds;
  if (const qmx_status_t s = zad::fold_ids(ctx, p, in, folds); s != QMX_STATUS_OK) return s;
  // Filled by position: penalties, components, then centring of X and of Y. Swapping the two flags
  // would still compile.
  const core::ChainRidgePlsOptions options{p.get_doubles("ridge_lambdas"), zad::i32s(p.get_ints("pls_components")),
                                           flag(p, "center_x") != 0, flag(p, "center_y") != 0};
  return filled_result(ctx, out, [&](qmx_context_s& c, qmx_method_result_s& result) {
    return core::fit_zad_chain_ridge_pls(c, chains, *in.X, *in.y, folds.ids, options, result);
  });
}

// ---- ZAD-PLS and POP-PLS ------------------------------------------------------------------

using PlanHolder = std::unique_ptr<qmx_validation_plan_s, void (*)(qmx_validation_plan_s*)>;

// SIMPLS regression, the bank of the row's operator list and one plan fold per fold id.
qmx_status_t selector_setup(qmx_context_s* ctx, qmx_config_s* config, const Params& p, const FitInputs& in,
                            BankPtr& bank, PlanHolder& plan) {
  // The config is changed in place, so these settings must precede the select call that reads it;
  // each step returns at its first failure.
  if (const qmx_status_t s = qmx_config_set_algorithm(config, QMX_ALGO_PLS_REGRESSION); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s = qmx_config_set_solver(config, QMX_SOLVER_SIMPLS); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s = qmx_config_set_deflation(config, QMX_DEFLATION_REGRESSION); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s = zad::operator_bank(ctx, p, bank); s != QMX_STATUS_OK) return s;
  Folds folds;
  if (const qmx_status_t s = zad::fold_ids(ctx, p, in, folds); s != QMX_STATUS_OK) return s;
  const int64_t n = in.X->rows;
  qmx_validation_plan_s* raw = nullptr;
  if (const qmx_status_t s = qmx_validation_plan_create(&raw); s != QMX_STATUS_OK) return s;
  // The holder belongs to the caller and takes the plan before anything else can fail, so a later
  // return still frees it. `raw` stays usable as a plain pointer.
  plan.reset(raw);
  if (const qmx_status_t s = qmx_validation_plan_set_n_samples(raw, n); s != QMX_STATUS_OK) return s;
  std::vector<int64_t> train, test;
  for (int32_t k = 0; k < folds.cv; ++k) {
    train.clear();
    test.clear();
    // Row i is tested in the fold its id names and trained on in the others. Ids {0, 1, 0, 1, 0}
    // with two folds give fold 0 test rows 0, 2, 4 and training rows 1, 3. There must be an id for
    // each row, and an id outside 0 to cv - 1 would put its row in every training set.
    for (int64_t i = 0; i < n; ++i) (folds.ids[static_cast<size_t>(i)] == k ? test : train).push_back(i);
    // A fold without rows on either side stops the setup: with cv = 3 and ids of 0 and 1 alone,
    // fold 2 has no test rows. A single fold that holds every row fails for want of training rows.
    if (test.empty() || train.empty()) {
      set_error(ctx, kFoldsNeedRows);
      return QMX_STATUS_INVALID_ARGUMENT;
    }
    if (const qmx_status_t s = qmx_validation_plan_add_fold(raw, train.data(), size_of(train), test.data(),
                                                            size_of(test));
        s != QMX_STATUS_OK) {
      return s;
    }
  }
  return QMX_STATUS_OK;
}

// Stores a copy of the getter's matrix under `name`.
template <class Source, class Getter>
qmx_status_t copy_matrix(qmx_method_result_s& result, const char* name, const Source* source, Getter getter) {
  // The getter lends a pointer into the source, which the callers destroy when they return, so the
  // values are copied into the result's own storage.
  const double* data = nullptr;
  int64_t rows = 0, cols = 0;
  if (const qmx_status_t s = getter(source, &data, &rows, &cols); s != QMX_STATUS_OK) return s;
  std::vector<double> values(static_cast<size_t>(rows * cols));
  // A matrix without cells skips the copy, so the getter's pointer is not used then; the entry is
  // still stored with its shape.
  if (!values.empty()) std::copy(data, data + rows * cols, values.begin());
  result.set_double_matrix(name, std::move(values), rows, cols);
  return QMX_STATUS_OK;
}

qmx_status_t fit_zad_pls(qmx_context_s* ctx, qmx_config_s* config, const Params& p, const FitInputs& in,
                         qmx_method_result_s** out) {
  BankPtr bank;
  // Starts empty but already knows its deleter; selector_setup puts the plan in.
  PlanHolder plan(nullptr, qmx_validation_plan_destroy);
  if (const qmx_status_t s = selector_setup(ctx, config, p, in, bank, plan); s != QMX_STATUS_OK) return s;
  const int32_t max_components = i32(p, "max_components");
  qmx_zad_global_result_s* raw = nullptr;
  if (const qmx_status_t s =
          qmx_model_selection_zad_pls_select(ctx, config, bank.get(), in.X, in.y, plan.get(), max_components, &raw);
      s != QMX_STATUS_OK) {
    return s;
  }
  // Frees the selection on each way out, including a getter that fails halfway through the copying
  // below.
  const std::unique_ptr<qmx_zad_global_result_s, void (*)(qmx_zad_global_result_s*)> selection(
      raw, qmx_model_selection_zad_pls_result_destroy);
  ResultPtr result(new qmx_method_result_s);
  const qmx_zad_global_result_s* sel = selection.get();
  // The pairs form one initializer list, so their types must agree: a getter can join only if it
  // has the same signature, and others need a call of their own as below. The names are the keys
  // under which the result is later read.
  for (const auto& [name, getter] :
       {std::pair{"predictions", &qmx_model_selection_zad_pls_result_get_predictions},
        std::pair{"coefficients", &qmx_model_selection_zad_pls_result_get_coefficients},
        std::pair{"input_coefficients", &qmx_model_selection_zad_pls_result_get_input_coefficients},
        std::pair{"intercept", &qmx_model_selection_zad_pls_result_get_intercept}}) {
    if (const qmx_status_t s = copy_matrix(*result, name, sel, getter); s != QMX_STATUS_OK) return s;
  }
  int32_t index = 0, components = 0;
  double score = 0;
  if (const qmx_status_t s = qmx_model_selection_zad_pls_result_get_selected_operator_index(sel, &index);
      s != QMX_STATUS_OK) {
    return s;
  }
  if (const qmx_status_t s = qmx_model_selection_zad_pls_result_get_selected_n_components(sel, &components);
      s != QMX_STATUS_OK) {
    return s;
  }
  if (const qmx_status_t s = qmx_model_selection_zad_pls_result_get_best_score(sel, &score); s != QMX_STATUS_OK) {
    return s;
  }
  // Reached once every getter has succeeded; *out is set after these, so a failure above leaves it
  // unwritten and `result` frees the partial container.
  result->scalars["selected_operator_index"] = index;
  result->scalars["selected_n_components"] = components;
  result->scalars["best_score"] = score;
  *out = result.release();
  return QMX_STATUS_OK;
}

// Follows the same path as fit_zad_pls with another selector. It records a list of operator
// indices where that one records a single index, and stores no "coefficients" matrix, just the
// input-space ones.
qmx_status_t fit_pop_pls(qmx_context_s* ctx, qmx_config_s* config, const Params& p, const FitInputs& in,
                         qmx_method_result_s** out) {
  BankPtr bank;
  PlanHolder plan(nullptr, qmx_validation_plan_destroy);
  if (const qmx_status_t s = selector_setup(ctx, config, p, in, bank, plan); s != QMX_STATUS_OK) return s;
  const int32_t max_components = i32(p, "max_components");
  qmx_zad_per_component_result_s* raw = nullptr;
  if (const qmx_status_t s =
          qmx_model_selection_pop_pls_select(ctx, config, bank.get(), in.X, in.y, plan.get(), max_components, &raw);
      s != QMX_STATUS_OK) {
    return s;
  }
  const std::unique_ptr<qmx_zad_per_component_result_s, void (*)(qmx_zad_per_component_result_s*)> selection(
      raw, qmx_model_selection_pop_pls_result_destroy);
  ResultPtr result(new qmx_method_result_s);
  const qmx_zad_per_component_result_s* sel = selection.get();
  for (const auto& [name, getter] :
       {std::pair{"predictions", &qmx_model_selection_pop_pls_result_get_predictions},
        std::pair{"input_coefficients", &qmx_model_selection_pop_pls_result_get_input_coefficients},
        std::pair{"intercept", &qmx_model_selection_pop_pls_result_get_intercept}}) {
    if (const qmx_status_t s = copy_matrix(*result, name, sel, getter); s != QMX_STATUS_OK) return s;
  }
  // Borrowed from the selection like the matrices, and so copied before it is destroyed.
  const int32_t* indices = nullptr;
  int32_t n_indices = 0, components = 0;
  double score = 0;
  if (const qmx_status_t s = qmx_model_selection_pop_pls_result_get_selected_operator_indices(sel, &indices, &n_indices);
      s != QMX_STATUS_OK) {
    return s;
  }
  if (const qmx_status_t s = qmx_model_selection_pop_pls_result_get_selected_n_components(sel, &components);
      s != QMX_STATUS_OK) {
    return s;
  }
  if (const qmx_status_t s = qmx_model_selection_pop_pls_result_get_best_score(sel, &score); s != QMX_STATUS_OK) {
    return s;
  }
  // The count is tested first so that no range is formed from a null pointer; the copy widens each
  // index from 32 to 64 bits.
  result->int64_vectors["selected_operator_indices"] =
      n_indices > 0 ? std::vector<int64_t>(indices, indices + n_indices) : std::vector<int64_t>{};
  result->scalars["selected_n_components"] = components;
  result->scalars["best_score"] = score;
  *out = result.release();
  return QMX_STATUS_OK;
}

}  // namespace

// Each factory pairs a fit function with the name of the intercept in the result that function
// produces. A wrong name compiles, so a new row must use the key its own fit stores.
std::unique_ptr<Adapter> make_zad_sweep(const MethodSpec&) { return input_affine(fit_zad_sweep, kIntercept); }
std::unique_ptr<Adapter> make_zad_chain_sweep(const MethodSpec&) {
  return input_affine(fit_zad_chain_sweep, kIntercept);
}
std::unique_ptr<Adapter> make_zad_chain_fixed_fit(const MethodSpec&) {
  return input_affine(fit_zad_chain_fixed, kIntercept);
}
std::unique_ptr<Adapter> make_zad_ridge_global(const MethodSpec&) {
  return input_affine(fit_zad_ridge_global, kIntercept);
}
std::unique_ptr<Adapter> make_zad_robust_hpo(const MethodSpec&) { return input_affine(fit_zad_robust_hpo, kIntercept); }
std::unique_ptr<Adapter> make_zad_ridge_blender(const MethodSpec&) {
  return input_affine(fit_zad_ridge_blender, kIntercept);
}
std::unique_ptr<Adapter> make_zad_operator_pls_stack(const MethodSpec&) {
  // The one row here that does not use kIntercept.
  return input_affine(fit_zad_operator_pls_stack, "input_intercept");
}
std::unique_ptr<Adapter> make_zad_ridge_superblock(const MethodSpec&) {
  return input_affine(fit_ridge_superblock, kIntercept);
}
std::unique_ptr<Adapter> make_zad_ridge_mkl_superblock(const MethodSpec&) {
  return input_affine(fit_ridge_mkl_superblock, kIntercept);
}
std::unique_ptr<Adapter> make_zad_ridge_active_superblock(const MethodSpec&) {
  return input_affine(fit_ridge_active_superblock, kIntercept);
}
std::unique_ptr<Adapter> make_zad_pls_superblock(const MethodSpec&) {
  return input_affine(fit_pls_superblock, kIntercept);
}
std::unique_ptr<Adapter> make_zad_ridge_pls_superblock(const MethodSpec&) {
  return input_affine(fit_ridge_pls_superblock, kIntercept);
}
std::unique_ptr<Adapter> make_zad_chain_ridge_pls(const MethodSpec&) {
  return input_affine(fit_chain_ridge_pls, kIntercept);
}
// fit_zad_pls also stores "coefficients" beside "input_coefficients"; the intercept named here is
// the one its selector returns.
std::unique_ptr<Adapter> make_zad_pls(const MethodSpec&) { return input_affine(fit_zad_pls, kIntercept); }
std::unique_ptr<Adapter> make_pop_pls(const MethodSpec&) { return input_affine(fit_pop_pls, kIntercept); }

}  // namespace qmx::estimator
