// Each factory says which selection its adapter runs, how the row's parameters reach it and
// which rule re-checks an imported selection.
#include "estimator/selector_factories.hpp"

#include <utility>
#include <vector>

#include "estimator/adapter_params.hpp"
#include "estimator/selection_runs.hpp"
#include "estimator/selector_adapter.hpp"
#include "preprocessing/advanced/column_filters.hpp"
#include "virazo/advanced_transforms.h"
#include "virazo/feature_selection.h"

namespace qmx::estimator {

namespace {

using rules::components_if_zero;

using params::i32;
using params::real;
// Seeds pass as the unsigned reading of their 64 bits.
uint64_t seed(const Params& p, const char* name) { return static_cast<uint64_t>(p.get_int(name)); }
// A count whose 0 stands for n_components.
int32_t or_components(const Params& p, const char* name) { return to_i32(components_if_zero(p, name)); }
// A count whose 0 stands for the column count of X.
int32_t or_columns(const Params& p, const char* name, const FitInputs& in) {
  // Resolved when the selection runs, because the factory has no matrix to ask: 0 on a 200-column
  // X becomes 200, and any other value is passed on.
  const int64_t value = p.get_int(name);
  return to_i32(value == 0 ? in.X->cols : value);
}

// Stores the names pointer without copying the text, so callers must pass strings that outlive the
// adapter, as the literals below do.
SelectionRule rule(const char* names, RuleCheck check) { return SelectionRule{names, std::move(check)}; }

}  // namespace

// ---- Configured selections -------------------------------------------------------------

std::unique_ptr<Adapter> make_select_spa(const MethodSpec&) {
  // The lambda captures nothing and reads its parameters from p when it runs, so the factory
  // itself fixes no values. The rule is the second half: with top_k 10, an imported selection of 9
  // columns contradicts the parameters.
  return with_config(
      [](qmx_context_s* ctx, const qmx_config_s* config, const Params& p, const FitInputs& in,
         qmx_method_result_s** out) {
        return qmx_feature_selection_spa_select(ctx, config, in.X, in.y, i32(p, "top_k"), out);
      },
      rule("top_k", rules::exactly_top_k));
}

std::unique_ptr<Adapter> make_select_vip_spa(const MethodSpec&) {
  // The rule is an upper bound, so top_k 10 accepts 4 imported columns but not 11. The threshold
  // is left out of it because a rule sees column indices and no scores.
  return with_config(
      [](qmx_context_s* ctx, const qmx_config_s* config, const Params& p, const FitInputs& in,
         qmx_method_result_s** out) {
        return qmx_feature_selection_vip_spa_select(ctx, config, in.X, in.y, real(p, "vip_threshold"),
                                                    i32(p, "top_k"), out);
      },
      rule("top_k", rules::at_most_top_k));
}

std::unique_ptr<Adapter> make_select_randomization(const MethodSpec&) {
  // The empty rule has no check, so check_params accepts any selection. Permutation count, seed
  // and alpha give no size that the indices alone could be held against.
  return with_config(
      [](qmx_context_s* ctx, const qmx_config_s* config, const Params& p, const FitInputs& in,
         qmx_method_result_s** out) {
        return qmx_feature_selection_randomization_select(ctx, config, in.X, in.y, i32(p, "n_permutations"),
                                                          seed(p, "randomization_seed"), real(p, "alpha"), out);
      },
      {});
}

// ---- Planned selections ----------------------------------------------------------------

std::unique_ptr<Adapter> make_select_stability(const MethodSpec&) {
  // Same rule as make_select_spa; what differs is the frame, which also hands the lambda a
  // validation plan to pass on after y.
  return with_plan(
      [](qmx_context_s* ctx, const qmx_config_s* config, const qmx_validation_plan_s* plan, const Params& p,
         const FitInputs& in, qmx_method_result_s** out) {
        return qmx_feature_selection_stability_select(ctx, config, in.X, in.y, plan, i32(p, "top_k"), out);
      },
      rule("top_k", rules::exactly_top_k));
}

std::unique_ptr<Adapter> make_select_uve(const MethodSpec&) {
  // Runs in two stages, the selection and then a top-up on the same container. The rule's minimum
  // takes a negative min_features as n_components and never asks for more columns than the matrix
  // has.
  return with_plan(
      [](qmx_context_s* ctx, const qmx_config_s* config, const qmx_validation_plan_s* plan, const Params& p,
         const FitInputs& in, qmx_method_result_s** out) {
        const qmx_status_t s = qmx_feature_selection_uve_select(ctx, config, in.X, in.y, plan,
                                                                i32(p, "noise_features"), seed(p, "noise_seed"), out);
        // The next call dereferences *out, so it must not be reached after a failure. A container
        // handed back with the failure needs no release here, as the adapter destroys it.
        if (s != QMX_STATUS_OK) return s;
        return uve_top_up(ctx, p, in.X->cols, **out);
      },
      rule("min_features", rules::uve_minimum));
}

std::unique_ptr<Adapter> make_select_cars(const MethodSpec&) {
  // The run and the rule both read min_features through components_if_zero and so agree on what 0
  // means: with n_components 4, the run gets 4 and an import of 3 columns is refused. Changing one
  // reading without the other would make valid selections fail at import.
  return with_plan(
      [](qmx_context_s* ctx, const qmx_config_s* config, const qmx_validation_plan_s* plan, const Params& p,
         const FitInputs& in, qmx_method_result_s** out) {
        return qmx_feature_selection_cars_select(ctx, config, in.X, in.y, plan, i32(p, "n_iterations"),
                                                 or_components(p, "min_features"), out);
      },
      rule("min_features", rules::at_least("min_features")));
}

std::unique_ptr<Adapter> make_select_random_frog(const MethodSpec&) {
  // The size limits steer the run, with 0 read as n_components for min_size and as the column
  // count for max_size. The rule leaves them aside, because the selection itself must have exactly
  // top_k columns.
  return with_plan(
      [](qmx_context_s* ctx, const qmx_config_s* config, const qmx_validation_plan_s* plan, const Params& p,
         const FitInputs& in, qmx_method_result_s** out) {
        return qmx_feature_selection_random_frog_select(
            ctx, config, in.X, in.y, plan, i32(p, "n_iterations"), i32(p, "initial_size"),
            or_components(p, "min_size"), or_columns(p, "max_size", in), i32(p, "top_k"), seed(p, "seed"), out);
      },
      rule("top_k", rules::exactly_top_k));
}

std::unique_ptr<Adapter> make_select_scars(const MethodSpec&) {
  // Of these parameters the minimum alone can be tested against a list of indices; the sampling
  // fraction, the seed and the iteration count leave no mark on it that a rule could read.
  return with_plan(
      [](qmx_context_s* ctx, const qmx_config_s* config, const qmx_validation_plan_s* plan, const Params& p,
         const FitInputs& in, qmx_method_result_s** out) {
        return qmx_feature_selection_scars_select(ctx, config, in.X, in.y, plan, i32(p, "n_iterations"),
                                                  or_components(p, "min_features"), real(p, "sample_fraction"),
                                                  seed(p, "seed"), out);
      },
      rule("min_features", rules::at_least("min_features")));
}

std::unique_ptr<Adapter> make_select_ga(const MethodSpec&) {
  // Both size limits have a meaning for 0, the lower one n_components and the upper one the column
  // count. ga_range repeats the two substitutions, with the adapter's stored column count in place
  // of in.X->cols.
  return with_plan(
      [](qmx_context_s* ctx, const qmx_config_s* config, const qmx_validation_plan_s* plan, const Params& p,
         const FitInputs& in, qmx_method_result_s** out) {
        return qmx_feature_selection_ga_select(ctx, config, in.X, in.y, plan, i32(p, "n_generations"),
                                               i32(p, "population_size"), or_components(p, "min_features"),
                                               or_columns(p, "max_features", in), real(p, "mutation_rate"),
                                               seed(p, "seed"), out);
      },
      rule("min_features, max_features", rules::ga_range));
}

std::unique_ptr<Adapter> make_select_pso(const MethodSpec&) {
  // The rule rests on n_components, which is not among the arguments listed here. With
  // n_components 5, an import of 4 columns is refused and one of 5 passes.
  return with_plan(
      [](qmx_context_s* ctx, const qmx_config_s* config, const qmx_validation_plan_s* plan, const Params& p,
         const FitInputs& in, qmx_method_result_s** out) {
        return qmx_feature_selection_pso_select(ctx, config, in.X, in.y, plan, i32(p, "n_swarm"),
                                                i32(p, "n_iterations"), real(p, "w"), real(p, "c1"), real(p, "c2"),
                                                real(p, "v_max"), seed(p, "seed"), out);
      },
      rule("n_components", rules::pso_minimum));
}

std::unique_ptr<Adapter> make_select_vissa(const MethodSpec&) {
  // No parameter here is a column count, so there is no size to enforce and the rule stays empty.
  return with_plan(
      [](qmx_context_s* ctx, const qmx_config_s* config, const qmx_validation_plan_s* plan, const Params& p,
         const FitInputs& in, qmx_method_result_s** out) {
        return qmx_feature_selection_vissa_select(ctx, config, in.X, in.y, plan, i32(p, "n_iterations"),
                                                  i32(p, "n_submodels"), real(p, "ratio_kept"), real(p, "threshold"),
                                                  real(p, "floor_probability"), seed(p, "seed"), out);
      },
      {});
}

std::unique_ptr<Adapter> make_select_shaving(const MethodSpec&) {
  // The floor is the one size the rule holds on to: with min_features 6 it accepts 6 columns or
  // any larger number, whatever n_steps and shave_fraction are.
  return with_plan(
      [](qmx_context_s* ctx, const qmx_config_s* config, const qmx_validation_plan_s* plan, const Params& p,
         const FitInputs& in, qmx_method_result_s** out) {
        return qmx_feature_selection_shaving_select(ctx, config, in.X, in.y, plan, i32(p, "n_steps"),
                                                    or_components(p, "min_features"), real(p, "shave_fraction"), out);
      },
      rule("min_features", rules::at_least("min_features")));
}

std::unique_ptr<Adapter> make_select_bve(const MethodSpec&) {
  // The rule works from the number of columns dropped, so it needs the adapter's column count as
  // well as the selection: 20 columns with n_steps 6 allow 14 selected and refuse 13.
  return with_plan(
      [](qmx_context_s* ctx, const qmx_config_s* config, const qmx_validation_plan_s* plan, const Params& p,
         const FitInputs& in, qmx_method_result_s** out) {
        return qmx_feature_selection_bve_select(ctx, config, in.X, in.y, plan, i32(p, "n_steps"),
                                                or_components(p, "min_features"), out);
      },
      rule("n_steps", rules::bve_steps));
}

std::unique_ptr<Adapter> make_select_rep(const MethodSpec&) {
  // Three parameters decide together which sizes can occur, so the rule names all three in its
  // message. For 20 columns, min_features 5, remove_count 4 and n_steps 5, the accepted sizes are
  // 20, 16, 12, 8 and 5.
  return with_plan(
      [](qmx_context_s* ctx, const qmx_config_s* config, const qmx_validation_plan_s* plan, const Params& p,
         const FitInputs& in, qmx_method_result_s** out) {
        return qmx_feature_selection_rep_select(ctx, config, in.X, in.y, plan, i32(p, "n_steps"),
                                                or_components(p, "min_features"), i32(p, "remove_count"), out);
      },
      rule("n_steps, min_features, remove_count", rules::rep_sizes));
}

std::unique_ptr<Adapter> make_select_ipw(const MethodSpec&) {
  // damping and weight_floor shape the run but not the size of its result, which the rule requires
  // to be top_k exactly.
  return with_plan(
      [](qmx_context_s* ctx, const qmx_config_s* config, const qmx_validation_plan_s* plan, const Params& p,
         const FitInputs& in, qmx_method_result_s** out) {
        return qmx_feature_selection_ipw_select(ctx, config, in.X, in.y, plan, i32(p, "n_iterations"),
                                                i32(p, "top_k"), real(p, "damping"), real(p, "weight_floor"), out);
      },
      rule("top_k", rules::exactly_top_k));
}

std::unique_ptr<Adapter> make_select_st(const MethodSpec&) {
  return with_plan(
      [](qmx_context_s* ctx, const qmx_config_s* config, const qmx_validation_plan_s* plan, const Params& p,
         const FitInputs& in, qmx_method_result_s** out) {
        // Kept in a local because the call below takes a bare pointer and a length; the vector has
        // to live until that call returns.
        const std::vector<double> thresholds = p.get_doubles("thresholds");
        return qmx_feature_selection_st_select(ctx, config, in.X, in.y, plan, thresholds.data(),
                                               static_cast<int64_t>(thresholds.size()),
                                               or_components(p, "min_selected"), out);
      },
      rule("min_selected", rules::at_least("min_selected")));
}

// Same shape as make_select_st: a list of cut-offs goes to the run, and min_selected, with 0 read
// as n_components, is what an import is held to.
std::unique_ptr<Adapter> make_select_t2(const MethodSpec&) {
  return with_plan(
      [](qmx_context_s* ctx, const qmx_config_s* config, const qmx_validation_plan_s* plan, const Params& p,
         const FitInputs& in, qmx_method_result_s** out) {
        // A named vector for the same reason as in make_select_st: data() of a temporary in one
        // argument could not be paired with the size of that same list in another.
        const std::vector<double> alphas = p.get_doubles("alpha_thresholds");
        return qmx_feature_selection_t2_select(ctx, config, in.X, in.y, plan, alphas.data(),
                                               static_cast<int64_t>(alphas.size()), or_components(p, "min_selected"),
                                               out);
      },
      rule("min_selected", rules::at_least("min_selected")));
}

std::unique_ptr<Adapter> make_select_bipls(const MethodSpec&) {
  // The rule counts fully selected blocks and wants at least min_intervals. With width 5 on 23
  // columns, 0-4 and 20-22 are two whole blocks, the last one short. A partly selected block
  // counts as -1 and so fails for any minimum from 0 up.
  return with_plan(
      [](qmx_context_s* ctx, const qmx_config_s* config, const qmx_validation_plan_s* plan, const Params& p,
         const FitInputs& in, qmx_method_result_s** out) {
        return qmx_feature_selection_bipls_select(ctx, config, in.X, in.y, plan, i32(p, "interval_width"),
                                                  i32(p, "min_intervals"), out);
      },
      rule("interval_width, min_intervals", rules::bipls_blocks));
}

std::unique_ptr<Adapter> make_select_sipls(const MethodSpec&) {
  // Here the number of whole blocks must match exactly: width 5 and combination_size 2 accept
  // columns 0-9, but refuse 0-14, which is three blocks, and 0-7, which cuts a block.
  return with_plan(
      [](qmx_context_s* ctx, const qmx_config_s* config, const qmx_validation_plan_s* plan, const Params& p,
         const FitInputs& in, qmx_method_result_s** out) {
        return qmx_feature_selection_sipls_select(ctx, config, in.X, in.y, plan, i32(p, "interval_width"),
                                                  i32(p, "combination_size"), out);
      },
      rule("interval_width, combination_size", rules::sipls_blocks));
}

std::unique_ptr<Adapter> make_select_emcuve(const MethodSpec&) {
  // Takes noise parameters as make_select_uve does, but has no minimum size and no top-up stage,
  // so nothing ties the parameters to a size and the rule is empty.
  return with_plan(
      [](qmx_context_s* ctx, const qmx_config_s* config, const qmx_validation_plan_s* plan, const Params& p,
         const FitInputs& in, qmx_method_result_s** out) {
        return qmx_feature_selection_emcuve_select(ctx, config, in.X, in.y, plan, i32(p, "noise_features"),
                                                   seed(p, "noise_seed"), i32(p, "n_ensembles"),
                                                   real(p, "vote_threshold"), out);
      },
      {});
}

std::unique_ptr<Adapter> make_select_iriv(const MethodSpec&) {
  // max_rounds and the seed say nothing about how many columns remain, so an import is not held to
  // any rule.
  return with_plan(
      [](qmx_context_s* ctx, const qmx_config_s* config, const qmx_validation_plan_s* plan, const Params& p,
         const FitInputs& in, qmx_method_result_s** out) {
        return qmx_feature_selection_iriv_select(ctx, config, in.X, in.y, plan, i32(p, "max_rounds"),
                                                 seed(p, "seed"), out);
      },
      {});
}

std::unique_ptr<Adapter> make_select_irf(const MethodSpec&) {
  // In this rule top_k counts windows, not columns, so it cannot share exactly_top_k: window_size
  // 5 and top_k 3 accept 7 to 15 columns.
  return with_plan(
      [](qmx_context_s* ctx, const qmx_config_s* config, const qmx_validation_plan_s* plan, const Params& p,
         const FitInputs& in, qmx_method_result_s** out) {
        return qmx_feature_selection_irf_select(ctx, config, in.X, in.y, plan, i32(p, "n_iterations"),
                                                i32(p, "window_size"), i32(p, "initial_intervals"), i32(p, "top_k"),
                                                seed(p, "seed"), out);
      },
      rule("top_k, window_size", rules::irf_windows));
}

// ---- Selections with frames of their own -----------------------------------------------

std::unique_ptr<Adapter> make_select_wvc(const MethodSpec&) {
  // Builds the adapter directly because the call takes neither a config nor a plan; n_components
  // is therefore passed as an argument of its own.
  return std::make_unique<SelectorAdapter>(
      [](qmx_context_s* ctx, const Params& p, const FitInputs& in, qmx_method_result_s** out) {
        // Any nonzero normalize is folded to 1, so the callee sees just 0 or 1.
        return qmx_feature_selection_wvc_select(ctx, in.X, in.y, i32(p, "n_components"), i32(p, "top_k"),
                                                p.get_int("normalize") != 0 ? 1 : 0, out);
      },
      rule("top_k", rules::exactly_top_k));
}

std::unique_ptr<Adapter> make_select_wvc_threshold(const MethodSpec&) {
  // The number of columns follows from the score cut-offs, so the rule sets a floor and no exact
  // size. The floor reads 0 as n_components, as the run does.
  return std::make_unique<SelectorAdapter>(
      [](qmx_context_s* ctx, const Params& p, const FitInputs& in, qmx_method_result_s** out) {
        return qmx_feature_selection_wvc_threshold_select(ctx, in.X, in.y, i32(p, "n_components"),
                                                          p.get_int("normalize") != 0 ? 1 : 0,
                                                          real(p, "score_threshold"), real(p, "threshold_factor"),
                                                          or_components(p, "min_selected"), out);
      },
      rule("min_selected", rules::at_least("min_selected")));
}

std::unique_ptr<Adapter> make_select_variable_rank(const MethodSpec&) {
  // run_variable_rank is used as the run itself, with no lambda around it, so its signature has to
  // stay compatible with SelectionRun.
  return std::make_unique<SelectorAdapter>(run_variable_rank, rule("top_k", rules::exactly_top_k));
}

// ---- Column filters --------------------------------------------------------------------

std::unique_ptr<Adapter> make_select_variance(const MethodSpec&) {
  // A filter works through a handle with create, fit, read and destroy steps. The kernel collects
  // those four functions and column_filter turns them into a run the adapter can call, so all four
  // must be set before the move below.
  ColumnFilterKernel<qmx_filter_variance_handle_t> kernel;
  kernel.create = qmx_feature_selection_variance_create;
  kernel.destroy = qmx_feature_selection_variance_destroy;
  // y, which the row accepts, plays no part in a variance.
  kernel.fit = [](qmx_context_s*, qmx_filter_variance_handle_t* h, const qmx_matrix_view_t& X, const FitInputs&) {
    return qmx_feature_selection_variance_fit(h, X);
  };
  kernel.selected = pp::advanced::variance_filter_selected;
  // filter_top_k accepts any size while top_k is below 1. Otherwise it wants top_k columns or the
  // whole matrix if that is narrower: top_k 5 on 3 columns expects 3.
  return std::make_unique<SelectorAdapter>(column_filter(std::move(kernel)), rule("top_k", rules::filter_top_k));
}

std::unique_ptr<Adapter> make_select_correlation(const MethodSpec&) {
  // Built like the variance kernel, except that its fit needs y, so the target is checked and made
  // contiguous before the handle sees it.
  ColumnFilterKernel<qmx_filter_correlation_handle_t> kernel;
  kernel.create = qmx_feature_selection_correlation_create;
  kernel.destroy = qmx_feature_selection_correlation_destroy;
  kernel.fit = [](qmx_context_s* ctx, qmx_filter_correlation_handle_t* h, const qmx_matrix_view_t& X,
                  const FitInputs& in) {
    // Must come before the column test, which dereferences y.
    if (in.y == nullptr) return QMX_STATUS_SHAPE_MISMATCH;
    if (in.y->cols != 1) {
      // The cast makes the argument match %lld on platforms where int64_t is not long long.
      core::set_errorf(ctx, "y must have exactly one column; got %lld", static_cast<long long>(in.y->cols));
      return QMX_STATUS_SHAPE_MISMATCH;
    }
    // Declared outside the conversion because the contiguous view may point into it, so it has to
    // live until the fit has read y.
    std::vector<double> scratch;
    const qmx_matrix_view_t y = contiguous_view(*in.y, scratch);
    // A NaN or infinite target makes every correlation NaN.
    if (const qmx_status_t s = refuse_non_finite(ctx, y, "Y"); s != QMX_STATUS_OK) return s;
    // The target goes in as a pointer and a length with no stride, which is why it had to be a
    // single contiguous column.
    return qmx_feature_selection_correlation_fit(h, X, static_cast<const double*>(y.data), y.rows);
  };
  kernel.selected = pp::advanced::correlation_filter_selected;
  // Same size rule as the variance filter; the target is not needed to re-check an import.
  return std::make_unique<SelectorAdapter>(column_filter(std::move(kernel)), rule("top_k", rules::filter_top_k));
}

}  // namespace qmx::estimator
