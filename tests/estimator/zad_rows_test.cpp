// The fifteen ZAD rows with an input-space affine predictor: every row fitted by id against
// its own container, export and import; each row's search called by hand with the arguments
// the row promises; the parameter checks; and a scikit-learn oracle for the Ridge road.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "../fixtures/zad_ridge_oracle.hpp"
#include "core/method_result.hpp"
#include "core/validation_plan.hpp"
#include "estimator/estimator.hpp"
#include "estimator/model_adapter.hpp"
#include "estimator/zad_params.hpp"
#include "models/model.hpp"
#include "sweep/operator_bank.hpp"
#include "virazo/model_selection.h"
#include "virazo/validation_plan.h"
#include "virazo/zad_selection.h"
#include "zad/zad_chain_ridge_pls.hpp"
#include "zad/zad_superblock.hpp"
#include "zad_support.hpp"

namespace {

using estimator_test::doubles;
using estimator_test::ints;
using estimator_test::Settings;
using model_test::Data;
using model_test::EstimatorPtr;
using model_test::ResultPtr;
using zad_test::FoldInputs;

// Lets a unique_ptr release the plan through the C API's destroy call, so even_odd_plan can hand
// its plan to a test without a manual cleanup on each exit.
struct PlanDeleter {
  void operator()(qmx_validation_plan_s* p) const noexcept { qmx_validation_plan_destroy(p); }
};
using PlanPtr = std::unique_ptr<qmx_validation_plan_s, PlanDeleter>;

// A two-operator chain: detrend 1, then the Savitzky-Golay derivative (7, 2, 1).
const Settings kChainSettings = {ints("chain_offsets", {0, 1, 2}), ints("op_kinds", {7, 9}),
                                 ints("param_offsets", {0, 1, 4}), doubles("chain_params", {1, 7, 2, 1})};
// Same operators and values without chain_offsets, because this row fits one given chain.
// param_offsets cuts chain_params per operator: operator 0 owns [0, 1) = {1} and operator 1 owns
// [1, 4) = {7, 2, 1}. The direct call in roads() spells the chain as offsets {0, 2}.
const Settings kFixedSettings = {ints("op_kinds", {7, 9}), ints("param_offsets", {0, 1, 4}),
                                 doubles("chain_params", {1, 7, 2, 1})};

// One row id with the parameters set on top of its defaults; an empty list fits the row exactly as
// it comes.
struct Row {
  const char* id;
  Settings settings;
};

// The list behind the input-space and round-trip test. A row belongs here only if its container
// holds "input_coefficients" and an intercept entry, since affine_of reads both with at(), which
// throws on a missing key.
const Row kZadRows[] = {
    {"zad_pop.zad_sweep", {}},
    {"zad_pop.zad_chain_sweep", kChainSettings},
    {"zad_pop.zad_chain_fixed_fit", kFixedSettings},
    {"zad_pop.ridge_global", {}},
    {"zad_pop.robust_hpo", {}},
    {"zad_pop.ridge_blender", {}},
    {"zad_pop.operator_pls_stack", {ints("components", {2, 4})}},
    {"zad_pop.ridge_superblock", {}},
    {"zad_pop.ridge_mkl_superblock", {}},
    {"zad_pop.ridge_active_superblock", {}},
    {"zad_pop.zad_pls_superblock", {}},
    {"zad_pop.zad_ridge_pls_superblock", {}},
    {"zad_pop.zad_chain_ridge_pls", {}},
    {"zad_pop.zad_pls", {}},
    {"zad_pop.pop_pls", {}},
};

// 40 rows, 24 columns, one target. The row count is repeated as a literal elsewhere: the direct
// calls pass 40 as the number of fold ids, the refusal cases use cv 41 as the first value too
// large, and the round-trip test expects n_samples 40. Change them together.
Data spectra_data() { return model_test::make_data(40, 24, 1); }

// intercept + X * input_coefficients of the container, row by row.
std::vector<double> affine_of(const qmx_method_result_s* r, const char* intercept_entry, const Data& d) {
  // The coefficients are read as a row-major cols x q matrix, where q is the number of targets and
  // comes from the length of the intercept entry. For column j and target m the weight is b[j * q
  // + m]; with q = 1 that is simply b[j].
  const std::vector<double>& b = r->double_matrices.at("input_coefficients");
  const std::vector<double>& c = r->double_matrices.at(intercept_entry);
  const int64_t q = static_cast<int64_t>(c.size());
  std::vector<double> out(static_cast<size_t>(d.rows * q));
  for (int64_t i = 0; i < d.rows; ++i) {
    for (int64_t m = 0; m < q; ++m) {
      double s = c[static_cast<size_t>(m)];
      for (int64_t j = 0; j < d.cols; ++j) s += d.X[i * d.cols + j] * b[static_cast<size_t>(j * q + m)];
      out[static_cast<size_t>(i * q + m)] = s;
    }
  }
  return out;
}

// Recomputes each row's predictions from its container alone, then checks that the estimator's
// predict agrees and that the model survives serialization. No fold ids are passed, so the rows
// split the data by their own defaults.
TEST(ZadRows, EveryRowPredictsItsInputSpaceAffineMapAndRoundTrips) {
  const Data d = spectra_data();
  const FoldInputs in(d, {});
  for (const Row& row : kZadRows) {
    SCOPED_TRACE(row.id);
    const EstimatorPtr est = model_test::fitted(row.id, row.settings, in);
    ASSERT_NE(est, nullptr);
    const qmx_method_result_s* result = zad_test::fit_result_of(est.get());
    ASSERT_NE(result, nullptr);
    // The stack keeps the offset that goes with input_coefficients under a separate name; the
    // other fourteen rows use "intercept". Picking the wrong entry would shift every expected
    // value by a constant.
    const char* intercept = std::string(row.id) == "zad_pop.operator_pls_stack" ? "input_intercept" : "intercept";
    const std::vector<double> expected = affine_of(result, intercept, d);
    const std::vector<double> predicted = model_test::predict(est.get(), d);
    ASSERT_EQ(predicted.size(), expected.size());
    // A tolerance is used because the hand-written sum need not add its terms in the predictor's
    // order. The round trip below compares one predictor with its own copy and can therefore
    // demand identical bits.
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(predicted[i], expected[i], 1e-12) << i;
    EXPECT_EQ(model_test::as_model(*est->adapter).model()->n_samples, 40u);

    const EstimatorPtr back = model_test::import_bytes(model_test::export_bytes(est.get()));
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(model_test::same_bits(model_test::predict(back.get(), d), predicted));
    // Only the model travels through the exported bytes, not the fit container, so asking an
    // imported estimator for its fit result must answer UNSUPPORTED even though it predicts.
    const qmx_method_result_s* none = nullptr;
    EXPECT_EQ(qmx_estimator_fit_result(back.get(), &none), QMX_STATUS_UNSUPPORTED);
  }
}

// ---- Each row against its search called by hand ----------------------------------------

// The container of a row fitted with caller fold ids 0, 1, 0, 1, ...
ResultPtr row_result(const char* id, const Settings& settings, const FoldInputs& in) {
  const EstimatorPtr est = model_test::fitted(id, settings, in);
  // A failed fit comes back as null instead of being asserted here, because gtest's ASSERT macros
  // cannot be used in a function that returns a value.
  if (!est) return nullptr;
  // The estimator owns the container; a copy outlives it.
  return ResultPtr(new qmx_method_result_s(*zad_test::fit_result_of(est.get())));
}

// Pairs a row's settings with the same search written out by hand. Settings hold only what differs
// from the row's defaults, while the direct call must state those defaults itself, so a changed
// default shows up as a container mismatch.
struct Road {
  const char* id;
  Settings settings;
  // The direct call with the fold ids (int32) the row should pass; returns a new container.
  std::function<ResultPtr(const Data&, const std::vector<int32_t>&)> direct;
};

// Operator bank in flattened form: nine kinds, ten offsets, sixteen values. Operator i owns values
// [offsets[i], offsets[i + 1]). Operator 0 spans [0, 0) and has no parameters; operator 3 is kind
// 8 with [2, 4) = {5, 2}; operator 6 is kind 9 with [9, 12) = {11, 2, 2}. The tenth offset, 16,
// closes the last operator, and the three arrays must be edited together.
const int32_t kDefaultKinds[] = {0, 7, 7, 8, 8, 9, 9, 10, 15};
const int32_t kDefaultOffsets[] = {0, 0, 1, 2, 4, 6, 9, 12, 15, 16};
const double kDefaultValues[] = {1, 2, 5, 2, 7, 2, 7, 2, 1, 11, 2, 2, 5, 5, 1, 1};

// Unpacks the flat arrays into the entry list that the C++ core functions and the operator bank
// take, so both forms describe the same nine operators in the same order. The order matters
// because selections are reported as indices into it.
std::vector<qmx::core::OperatorEntry> default_operators() {
  std::vector<qmx::core::OperatorEntry> ops;
  for (int i = 0; i < 9; ++i) {
    ops.push_back({kDefaultKinds[i], std::vector<double>(kDefaultValues + kDefaultOffsets[i],
                                                         kDefaultValues + kDefaultOffsets[i + 1])});
  }
  return ops;
}

// `out` is read only after the call has returned.
ResultPtr checked(qmx_status_t s, qmx_method_result_s* const* out, const qmx_context_s& ctx) {
  // A failed call is recorded without stopping, and the context's error text is printed with it.
  // The context arrives by reference, so the text is the one left by the finished call.
  EXPECT_EQ(s, QMX_STATUS_OK) << ctx.error;
  // Callers write the search call and &out in one argument list, and C++ leaves the evaluation
  // order of arguments unspecified. Passing the pointer by value could capture it while still
  // null; going through its address reads what the search stored. The returned ResultPtr takes
  // ownership.
  return ResultPtr(*out);
}

// Shared by the five superblock roads. The core function fills a container the caller has
// allocated, unlike the C entry points, which hand back a new one. Option fields a road leaves
// alone keep the struct's defaults, so the row has to agree with those as well.
ResultPtr superblock(const Data& d, const std::vector<int32_t>& ids, qmx::core::SuperblockOptions o) {
  qmx_context_s ctx;
  const qmx_matrix_view_t X = d.x_view(), Y = d.y_view();
  ResultPtr r(new qmx_method_result_s);
  EXPECT_EQ(qmx::core::fit_zad_superblock(ctx, default_operators(), X, Y, ids, o, *r), QMX_STATUS_OK) << ctx.error;
  return r;
}

// Serves both the chain sweep road and ridge_global. Operators always come with n_kinds + 1
// offsets, and `penalties` must point to exactly four values because the count is fixed in the
// call. No PLS components are passed, so it suits Ridge heads only.
ResultPtr chain_sweep(const Data& d, const std::vector<int32_t>& ids, const int32_t* chains, int64_t n_chains,
                      const int32_t* kinds, int64_t n_kinds, const int32_t* offsets, const double* values,
                      int64_t n_values, const double* penalties, int32_t heads, int32_t policy) {
  qmx_context_s ctx;
  const qmx_matrix_view_t X = d.x_view(), Y = d.y_view();
  // The policy number mirrors the row's moment_policy: across the roads an unset parameter pairs
  // with 0, "materialized" with 1 and "force" with 2.
  const model_test::ConfigPtr c = zad_test::flags_on(policy);
  qmx_method_result_s* r = nullptr;
  return checked(qmx_model_selection_zad_chain_sweep_run(&ctx, c.get(), &X, &Y, 0, ids.data(), 40, chains, n_chains,
                                                         kinds, n_kinds, offsets, n_kinds + 1, values, n_values,
                                                         penalties, 4, nullptr, 0, heads, &r),
                 &r, ctx);
}

// A plan of the caller's folds: test rows of id k, training rows the others.
PlanPtr even_odd_plan(int64_t n) {
  qmx_validation_plan_s* raw = nullptr;
  EXPECT_EQ(qmx_validation_plan_create(&raw), QMX_STATUS_OK);
  // Ownership moves to the smart pointer right after creation, before folds are added, so the plan
  // is released however the rest goes.
  PlanPtr plan(raw);
  EXPECT_EQ(qmx_validation_plan_set_n_samples(plan.get(), n), QMX_STATUS_OK);
  for (int64_t k = 0; k < 2; ++k) {
    std::vector<int64_t> train, test;
    // Each row goes to exactly one side per fold. With n = 40, fold 0 tests rows 0, 2, ..., 38 and
    // trains on 1, 3, ..., 39; fold 1 is the reverse. This matches alternating ids, where row i
    // carries id i % 2, and the folds must be added in id order.
    for (int64_t i = 0; i < n; ++i) (i % 2 == k ? test : train).push_back(i);
    EXPECT_EQ(qmx_validation_plan_add_fold(plan.get(), train.data(), static_cast<int64_t>(train.size()), test.data(),
                                           static_cast<int64_t>(test.size())),
              QMX_STATUS_OK);
  }
  return plan;
}

// The same operators as default_operators(), wrapped in the bank type that the two selection
// functions expect.
qmx_operator_bank_s default_bank() { return qmx_operator_bank_s{default_operators()}; }

// Configuration for the direct ZAD-PLS and POP-PLS selections. The selection test compares bits,
// so the algorithm, solver and deflation chosen here have to be the ones the two rows use; another
// solver could round differently and fail the comparison.
model_test::ConfigPtr simpls_config() {
  model_test::ConfigPtr c = zad_test::flags_on();
  EXPECT_EQ(qmx_config_set_algorithm(c.get(), QMX_ALGO_PLS_REGRESSION), QMX_STATUS_OK);
  EXPECT_EQ(qmx_config_set_solver(c.get(), QMX_SOLVER_SIMPLS), QMX_STATUS_OK);
  EXPECT_EQ(qmx_config_set_deflation(c.get(), QMX_DEFLATION_REGRESSION), QMX_STATUS_OK);
  return c;
}

// Restates the penalty grid the two sweep rows use when ridge_lambdas is not set; none of their
// roads sets it.
const double kSweepPenalties[] = {0.01, 0.1, 1, 10};
// Default grid of ridge_global and ridge_blender. The Ridge superblock roads write the same four
// values inline, since their options hold a vector.
const double kGlobalPenalties[] = {0.0001, 0.01, 1, 100};

// Fourteen roads over thirteen rows, zad_sweep appearing twice to cover two sets of heads. zad_pls
// and pop_pls are left to the selection test below, because their searches return result objects
// of their own instead of a container.
std::vector<Road> roads() {
  std::vector<Road> r;
  // With caller ids present the fold count argument, just before ids.data(), is 0. The head
  // argument is 1 for Ridge alone, so no component list is given.
  r.push_back({"zad_pop.zad_sweep", {{"moment_policy", 0, "force"}}, [](const Data& d, const auto& ids) {
                 qmx_context_s ctx;
                 const qmx_matrix_view_t X = d.x_view(), Y = d.y_view();
                 const model_test::ConfigPtr c = zad_test::flags_on(2);
                 qmx_method_result_s* out = nullptr;
                 return checked(qmx_model_selection_zad_sweep_run(&ctx, c.get(), &X, &Y, 0, 0, ids.data(), 40,
                                                                  kSweepPenalties, 4, nullptr, 0, 1, &out),
                                &out, ctx);
               }});
  // The named choices become numbers in the call: profile "wide" is the 1 after &Y, and heads
  // "ridge_pls" is the 3 before &out. Once a PLS head takes part, the component list {1, 3} has to
  // be passed too.
  r.push_back({"zad_pop.zad_sweep",
               {{"heads", 0, "ridge_pls"}, ints("pls_components", {1, 3}), {"profile", 0, "wide"}},
               [](const Data& d, const auto& ids) {
                 qmx_context_s ctx;
                 const qmx_matrix_view_t X = d.x_view(), Y = d.y_view();
                 const model_test::ConfigPtr c = zad_test::flags_on(0);
                 const int32_t components[] = {1, 3};
                 qmx_method_result_s* out = nullptr;
                 return checked(qmx_model_selection_zad_sweep_run(&ctx, c.get(), &X, &Y, 1, 0, ids.data(), 40,
                                                                  kSweepPenalties, 4, components, 2, 3, &out),
                                &out, ctx);
               }});
  r.push_back({"zad_pop.zad_chain_sweep", kChainSettings, [](const Data& d, const auto& ids) {
                 // Chain offsets {0, 1, 2} bound two ranges, [0, 1) and [1, 2), so the sweep
                 // compares two candidates of one operator each. The fixed fit below uses {0, 2}
                 // to run the same two operators as a single chain.
                 const int32_t chains[] = {0, 1, 2}, kinds[] = {7, 9}, offsets[] = {0, 1, 4};
                 const double values[] = {1, 7, 2, 1};
                 return chain_sweep(d, ids, chains, 3, kinds, 2, offsets, values, 4, kSweepPenalties, 1, 0);
               }});
  // One chain and one penalty leave nothing to choose, so the fold ids go unused. The closing 0
  // and 0.1 are what the row must pass when neither value is set.
  r.push_back({"zad_pop.zad_chain_fixed_fit", kFixedSettings, [](const Data& d, const auto&) {
                 qmx_context_s ctx;
                 const qmx_matrix_view_t X = d.x_view(), Y = d.y_view();
                 const model_test::ConfigPtr c = zad_test::flags_on(0);
                 const int32_t chain[] = {0, 2}, kinds[] = {7, 9}, offsets[] = {0, 1, 4};
                 const double values[] = {1, 7, 2, 1};
                 qmx_method_result_s* out = nullptr;
                 return checked(qmx_model_selection_zad_chain_fixed_fit_run(&ctx, c.get(), &X, &Y, chain, 2, kinds, 2,
                                                                            offsets, 3, values, 4, 0, 0.1, &out),
                                &out, ctx);
               }});
  r.push_back({"zad_pop.ridge_global", {{"moment_policy", 0, "materialized"}}, [](const Data& d, const auto& ids) {
                 // Offsets 0 to 9 turn each of the nine default operators into a chain of its own,
                 // which lets the plain operator bank run through the chain sweep.
                 const int32_t chains[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
                 return chain_sweep(d, ids, chains, 10, kDefaultKinds, 9, kDefaultOffsets, kDefaultValues, 16,
                                    kGlobalPenalties, 1, 1);
               }});
  // Ignores the fold ids, and the test fits the row without any to match. It also starts from a
  // plain make_config, whereas the other roads that pass a configuration use flags_on.
  r.push_back({"zad_pop.robust_hpo", {{"heads", 0, "pls"}}, [](const Data& d, const auto&) {
                 qmx_context_s ctx;
                 const qmx_matrix_view_t X = d.x_view(), Y = d.y_view();
                 const model_test::ConfigPtr c = model_test::make_config();
                 qmx_method_result_s* out = nullptr;
                 return checked(qmx_model_selection_robust_hpo_fit(&ctx, c.get(), &X, &Y, 0, 5, 2, &out), &out, ctx);
               }});
  r.push_back({"zad_pop.ridge_blender", {{"regularizer", 0.5}}, [](const Data& d, const auto& ids) {
                 qmx_context_s ctx;
                 const qmx_matrix_view_t X = d.x_view(), Y = d.y_view();
                 const model_test::ConfigPtr c = zad_test::flags_on();
                 qmx_method_result_s* out = nullptr;
                 return checked(qmx_ensemble_zad_ridge_blender_fit(&ctx, c.get(), &X, &Y, 0, 0, ids.data(), 40,
                                                                   kGlobalPenalties, 4, 0.5, &out),
                                &out, ctx);
               }});
  // The two penalties are deliberately easy to tell apart: std_penalty 0.25 must arrive before
  // gap_penalty 0.5, and swapping them would change the call. The six alphas are not set on the
  // row, so they restate its default grid.
  r.push_back({"zad_pop.operator_pls_stack",
               {ints("components", {2, 3}), {"std_penalty", 0.25}, {"gap_penalty", 0.5}},
               [](const Data& d, const auto& ids) {
                 qmx_context_s ctx;
                 const qmx_matrix_view_t X = d.x_view(), Y = d.y_view();
                 const model_test::ConfigPtr c = zad_test::flags_on();
                 const int32_t components[] = {2, 3};
                 const double alphas[] = {0.001, 0.01, 0.1, 1, 10, 100};
                 qmx_method_result_s* out = nullptr;
                 return checked(qmx_ensemble_zad_operator_pls_stack_fit(&ctx, c.get(), &X, &Y, 0, 0, ids.data(), 40,
                                                                        components, 2, alphas, 6, 0.25, 0.5, &out),
                                &out, ctx);
               }});
  r.push_back({"zad_pop.ridge_superblock", {{"center_y", 0}}, [](const Data& d, const auto& ids) {
                 qmx::core::SuperblockOptions o;
                 o.alphas = {0.0001, 0.01, 1, 100};
                 o.center_y = false;
                 return superblock(d, ids, o);
               }});
  // block_mode 1 selects the MKL variant of the shared superblock fit; the plain Ridge road leaves
  // the mode at its default.
  r.push_back({"zad_pop.ridge_mkl_superblock", {{"mkl_top_k", 3}}, [](const Data& d, const auto& ids) {
                 qmx::core::SuperblockOptions o;
                 o.block_mode = 1;
                 o.block_scaling = false;  // the row's default "none"
                 o.alphas = {0.0001, 0.01, 1, 100};
                 o.mkl_top_k = 3;
                 return superblock(d, ids, o);
               }});
  // block_mode 2 is the active variant, and the score method "blend" is passed as 2. Every
  // active_* setting moves together with keep_identity, so a parameter the row failed to forward
  // would leave the two sides with different options.
  r.push_back({"zad_pop.ridge_active_superblock",
               {{"active_top_m", 4},
                {"active_diversity_threshold", 0.9},
                {"active_score_method", 0, "blend"},
                {"active_max_per_family", 1},
                {"keep_identity", 0}},
               [](const Data& d, const auto& ids) {
                 qmx::core::SuperblockOptions o;
                 o.block_mode = 2;
                 o.alphas = {0.0001, 0.01, 1, 100};
                 o.active_top_m = 4;
                 o.active_diversity_threshold = 0.9;
                 o.active_score_method = 2;
                 o.active_max_per_family = 1;
                 o.keep_identity = false;
                 return superblock(d, ids, o);
               }});
  // head 1 is the PLS head: it gets components and no alphas. The road after it uses head 2, which
  // needs both an alpha grid and components, and there {0, 0.1, 1, 10} and {2} restate the row's
  // defaults.
  r.push_back({"zad_pop.zad_pls_superblock", {ints("pls_components", {1, 3}), {"block_scaling", 0, "none"}},
               [](const Data& d, const auto& ids) {
                 qmx::core::SuperblockOptions o;
                 o.head = 1;
                 o.pls_components = {1, 3};
                 o.block_scaling = false;
                 return superblock(d, ids, o);
               }});
  r.push_back({"zad_pop.zad_ridge_pls_superblock", {{"center_x", 0}}, [](const Data& d, const auto& ids) {
                 qmx::core::SuperblockOptions o;
                 o.head = 2;
                 o.alphas = {0, 0.1, 1, 10};
                 o.pls_components = {2};
                 o.center_x = false;
                 return superblock(d, ids, o);
               }});
  r.push_back({"zad_pop.zad_chain_ridge_pls", {{"center_y", 0}}, [](const Data& d, const auto& ids) {
                 using qmx::core::OperatorEntry;
                 // The row's default candidates: nine chains of one operator each, taken from the
                 // bank in order, followed by three chains of two operators, twelve in all. In the
                 // positional options further down, the final false answers center_y 0.
                 std::vector<std::vector<OperatorEntry>> chains;
                 for (const OperatorEntry& op : default_operators()) chains.push_back({op});
                 chains.push_back({{7, {1}}, {9, {7, 2, 1}}});
                 chains.push_back({{7, {1}}, {10, {5, 5, 1}}});
                 chains.push_back({{8, {5, 2}}, {15, {1}}});
                 const qmx::core::ChainRidgePlsOptions o{{0, 0.1, 1, 10}, {2}, true, false};
                 qmx_context_s ctx;
                 ResultPtr r(new qmx_method_result_s);
                 EXPECT_EQ(qmx::core::fit_zad_chain_ridge_pls(ctx, chains, d.x_view(), d.y_view(), ids, o, *r),
                           QMX_STATUS_OK)
                     << ctx.error;
                 return r;
               }});
  return r;
}

// Fits each row through the estimator and through its hand-written call, then compares whole
// containers. This catches an argument that is dropped, reordered or given another default, which
// a check of predictions alone could miss.
TEST(ZadRows, EachRowCallsItsSearchWithTheRowsArguments) {
  const Data d = spectra_data();
  const FoldInputs in(d, zad_test::alternating(d.rows)), plain(d, {});
  // The estimator takes 64-bit fold ids while the searches take 32-bit ones; the values here are
  // only 0 and 1, so narrowing loses nothing.
  const std::vector<int32_t> ids(in.ids.begin(), in.ids.end());
  for (const Road& road : roads()) {
    SCOPED_TRACE(road.id);
    // Rows without the fold_ids input make their own folds.
    const bool takes_folds = qmx::estimator::kMethods[estimator_test::index_of(road.id)].inputs[qmx::estimator::kInputFoldIds] != 0;
    const ResultPtr mine = row_result(road.id, road.settings, takes_folds ? in : plain);
    const ResultPtr direct = road.direct(d, ids);
    EXPECT_TRUE(zad_test::same_container(mine.get(), direct.get()));
  }
}

// ZAD-PLS and POP-PLS: the caller's folds become a plan of test rows 0, 2, ... / 1, 3, ...
TEST(ZadRows, SelectionRowsPackTheSelectionOverTheCallersFolds) {
  const Data d = spectra_data();
  const FoldInputs in(d, zad_test::alternating(d.rows));
  const qmx_matrix_view_t X = d.x_view(), Y = d.y_view();
  const PlanPtr plan = even_odd_plan(d.rows);
  const qmx_operator_bank_s bank = default_bank();
  const model_test::ConfigPtr config = simpls_config();
  qmx_context_s ctx;

  // max_components 2 corresponds to the last number in the selection call. The row sees the folds
  // as ids and the direct call sees them as a plan, so equal bits also show that the conversion
  // keeps the folds and their order.
  const ResultPtr zad = row_result("zad_pop.zad_pls", {{"max_components", 2}}, in);
  ASSERT_NE(zad, nullptr);
  qmx_zad_global_result_s* g = nullptr;
  ASSERT_EQ(qmx_model_selection_zad_pls_select(&ctx, config.get(), &bank, &X, &Y, plan.get(), 2, &g), QMX_STATUS_OK)
      << ctx.error;
  // These three variables are refilled by each getter, so every result is copied into a vector and
  // compared before the next call, and the result object is destroyed only after the last
  // comparison.
  const double* data = nullptr;
  int64_t rows = 0, cols = 0;
  ASSERT_EQ(qmx_model_selection_zad_pls_result_get_input_coefficients(g, &data, &rows, &cols), QMX_STATUS_OK);
  EXPECT_TRUE(model_test::same_bits(zad->double_matrices.at("input_coefficients"),
                                    std::vector<double>(data, data + rows * cols)));
  ASSERT_EQ(qmx_model_selection_zad_pls_result_get_coefficients(g, &data, &rows, &cols), QMX_STATUS_OK);
  EXPECT_TRUE(
      model_test::same_bits(zad->double_matrices.at("coefficients"), std::vector<double>(data, data + rows * cols)));
  EXPECT_EQ((zad->shapes.at("coefficients")), (std::pair<int64_t, int64_t>{rows, cols}));
  int32_t index = 0, k = 0;
  double score = 0;
  ASSERT_EQ(qmx_model_selection_zad_pls_result_get_selected_operator_index(g, &index), QMX_STATUS_OK);
  ASSERT_EQ(qmx_model_selection_zad_pls_result_get_selected_n_components(g, &k), QMX_STATUS_OK);
  ASSERT_EQ(qmx_model_selection_zad_pls_result_get_best_score(g, &score), QMX_STATUS_OK);
  // Scalars are compared exactly: the row should copy the selection's answer, not recompute it.
  EXPECT_EQ(zad->scalars.at("selected_operator_index"), index);
  EXPECT_EQ(zad->scalars.at("selected_n_components"), k);
  EXPECT_EQ(zad->scalars.at("best_score"), score);
  // ZAD-PLS picks one operator for the whole model, so its choice is a scalar and no index vector
  // is stored. POP-PLS below is the opposite case: a list of operator indices and no
  // selected_operator_index.
  EXPECT_TRUE(zad->int64_vectors.empty());
  qmx_model_selection_zad_pls_result_destroy(g);

  const ResultPtr pop = row_result("zad_pop.pop_pls", {{"max_components", 2}}, in);
  ASSERT_NE(pop, nullptr);
  qmx_zad_per_component_result_s* c = nullptr;
  ASSERT_EQ(qmx_model_selection_pop_pls_select(&ctx, config.get(), &bank, &X, &Y, plan.get(), 2, &c), QMX_STATUS_OK)
      << ctx.error;
  ASSERT_EQ(qmx_model_selection_pop_pls_result_get_predictions(c, &data, &rows, &cols), QMX_STATUS_OK);
  EXPECT_TRUE(
      model_test::same_bits(pop->double_matrices.at("predictions"), std::vector<double>(data, data + rows * cols)));
  const int32_t* indices = nullptr;
  int32_t n_indices = 0;
  ASSERT_EQ(qmx_model_selection_pop_pls_result_get_selected_operator_indices(c, &indices, &n_indices), QMX_STATUS_OK);
  // The selection reports 32-bit indices and the container keeps 64-bit ones, so the expected
  // vector is built by widening.
  EXPECT_EQ(pop->int64_vectors.at("selected_operator_indices"), std::vector<int64_t>(indices, indices + n_indices));
  // The container must not offer entries that the per-component selection does not fill; a reader
  // can tell the two rows' results apart by which keys exist.
  EXPECT_EQ(pop->double_matrices.count("coefficients"), 0u);
  EXPECT_EQ(pop->scalars.count("selected_operator_index"), 0u);
  qmx_model_selection_pop_pls_result_destroy(c);
}

// ---- Parameter functions and refusals ----------------------------------------------------

TEST(ZadParams, FoldIdsWithoutCallerIdsSplitRowsInOrder) {
  const Data d = model_test::make_data(10, 12, 1);
  const FoldInputs in(d, {});
  const estimator_test::ParamsPtr p = estimator_test::make_params("zad_pop.zad_pls", {});
  qmx::estimator::FitInputs f = model_test::fit_inputs(in);
  qmx_context_s ctx;
  qmx::estimator::zad::Folds folds;
  ASSERT_EQ(qmx::estimator::zad::fold_ids(&ctx, *p, f, folds), QMX_STATUS_OK);
  // Ten rows in three folds, the row's default cv: 10 / 3 leaves a remainder of 1, so the first
  // fold takes four rows and the others three, as contiguous blocks.
  EXPECT_EQ(folds.ids, (std::vector<int32_t>{0, 0, 0, 0, 1, 1, 1, 2, 2, 2}));
  EXPECT_EQ(folds.cv, 3);

  // One more fold than there are rows, so at least one fold would be empty. The value stays set
  // for the next part, where caller ids must take precedence over it.
  ASSERT_EQ(qmx_params_set_int(p.get(), "cv", 11), QMX_STATUS_OK);
  EXPECT_EQ(qmx::estimator::zad::fold_ids(&ctx, *p, f, folds), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(ctx.error, "cv must be in [2, n_samples]");

  // Caller ids replace the cv parameter altogether: the call succeeds although cv is still 11. The
  // ids 0 to 5 give six folds, and they are kept as given; renumbering by first appearance would
  // turn the 5 of row 2 into 1. The record only points at this array, so the array has to outlive
  // it.
  const int64_t ids[] = {0, 0, 5, 5, 1, 1, 2, 2, 3, 4};
  f.fold_ids = ids;
  f.n_fold_ids = 10;
  ASSERT_EQ(qmx::estimator::zad::fold_ids(&ctx, *p, f, folds), QMX_STATUS_OK);
  EXPECT_EQ(folds.cv, 6);
  EXPECT_EQ(folds.ids[2], 5);
}

// A setup that must fail at fit, with the exact status and error text expected.
struct Refusal {
  const char* id;
  Settings settings;
  qmx_status_t status;
  const char* message;
};

TEST(ZadRows, RefusalsComeBeforeAnySearch) {
  const Data d = spectra_data();
  const FoldInputs in(d, {});
  // Offsets need one entry more than the items they cut, must not decrease and must end at the
  // value count. {0, 1, 1, 3} has four entries for two operators; {0, 2, 1, 3} also runs
  // backwards; chain offsets {0, 2, 2, 3} hold an empty chain [2, 2); param offsets ending at 3
  // leave the fourth value unowned. Empty grids are refused only for a head that needs them. cv 41
  // exceeds the 40 rows, and 3000000000 does not fit in int32.
  const Refusal cases[] = {
      {"zad_pop.zad_sweep", {{"heads", 0, "pls"}}, QMX_STATUS_INVALID_ARGUMENT, qmx::estimator::zad::kPlsGridMessage},
      {"zad_pop.zad_chain_sweep",
       {kChainSettings[0], kChainSettings[1], kChainSettings[2], kChainSettings[3], doubles("ridge_lambdas", {}),
        {"heads", 0, "ridge_pls"}},
       QMX_STATUS_INVALID_ARGUMENT,
       qmx::estimator::zad::kRidgeGridMessage},
      {"zad_pop.ridge_superblock",
       {ints("op_kinds", {7, 9}), ints("param_offsets", {0, 1, 1, 3}), doubles("op_params", {1, 2, 3})},
       QMX_STATUS_INVALID_ARGUMENT,
       qmx::estimator::zad::kOperatorListMessage},
      {"zad_pop.zad_pls",
       {ints("op_kinds", {7, 9}), ints("param_offsets", {0, 2, 1, 3}), doubles("op_params", {1, 2, 3})},
       QMX_STATUS_INVALID_ARGUMENT,
       qmx::estimator::zad::kOperatorListMessage},
      {"zad_pop.zad_preprocessing", {ints("op_kinds", {}), ints("param_offsets", {0})}, QMX_STATUS_INVALID_ARGUMENT,
       qmx::estimator::zad::kOperatorListMessage},
      {"zad_pop.zad_chain_ridge_pls",
       {ints("chain_offsets", {0, 2, 2, 3}), ints("op_kinds", {7, 9, 15}), ints("param_offsets", {0, 1, 4, 5}),
        doubles("chain_params", {1, 7, 2, 1, 1})},
       QMX_STATUS_INVALID_ARGUMENT,
       qmx::estimator::zad::kChainListMessage},
      {"zad_pop.zad_chain_ridge_pls",
       {ints("chain_offsets", {0, 2}), ints("op_kinds", {7, 9}), ints("param_offsets", {0, 1, 3}),
        doubles("chain_params", {1, 7, 2, 1})},
       QMX_STATUS_INVALID_ARGUMENT,
       qmx::estimator::zad::kChainListMessage},
      {"zad_pop.zad_pls", {{"cv", 41}}, QMX_STATUS_INVALID_ARGUMENT, "cv must be in [2, n_samples]"},
      {"zad_pop.zad_pls_superblock", {{"cv", 41}}, QMX_STATUS_INVALID_ARGUMENT, "cv must be in [2, n_samples]"},
      {"zad_pop.robust_hpo", {{"cv", 3000000000.0}}, QMX_STATUS_INTERNAL_ERROR, "integer parameter exceeds int32"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.id);
    // The estimator is still created with the bad settings, since the checks relate several
    // parameters to each other and to the data; the refusal comes from fit.
    const EstimatorPtr est = estimator_test::make_estimator(c.id, c.settings);
    ASSERT_NE(est, nullptr);
    // A fresh context for each case, so the message compared cannot be left over from the previous
    // one.
    qmx_context_s ctx;
    EXPECT_EQ(qmx_estimator_fit(&ctx, est.get(), &in.record), c.status);
    EXPECT_STREQ(ctx.error, c.message);
  }
}

// A caller fold id of 2^31 - 1 leaves no 32-bit fold count; such ids are refused as folds
// without rows. Ids beyond the row count below that bound reach the search as given.
TEST(ZadRows, FoldIdAtTheInt32BoundIsRefused) {
  const Data d = model_test::make_data(4, 24, 1);
  for (const char* id : {"zad_pop.ridge_superblock", "zad_pop.zad_pls"}) {
    SCOPED_TRACE(id);
    // A fold count is the largest id plus one, and 2147483647 + 1 no longer fits in int32. Both
    // the superblock row and the selection row must stop there with the same message.
    const FoldInputs in(d, {0, 2147483647, 0, 2147483647});
    const EstimatorPtr est = estimator_test::make_estimator(id, {});
    qmx_context_s ctx;
    EXPECT_EQ(qmx_estimator_fit(&ctx, est.get(), &in.record), QMX_STATUS_INVALID_ARGUMENT);
    EXPECT_STREQ(ctx.error, "every fold must have test rows and leave train rows");
  }
  // Ids 0 and 5 imply six folds, of which 1 to 4 have no test rows. The selection row has to build
  // a plan from them and refuses.
  const FoldInputs gaps(d, {0, 0, 5, 5});
  const EstimatorPtr pls = estimator_test::make_estimator("zad_pop.zad_pls", {{"max_components", 1}});
  qmx_context_s ctx;
  EXPECT_EQ(qmx_estimator_fit(&ctx, pls.get(), &gaps.record), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(ctx.error, "every fold must have test rows and leave train rows");

  // The superblock receives the ids as they are and answers for them itself.
  const EstimatorPtr block = estimator_test::make_estimator("zad_pop.ridge_superblock", {});
  // Two contexts keep the row's error apart from the direct call's. The test fixes neither a
  // status nor a text of its own; it only asks that both be the same, so the row adds no check and
  // hides no answer.
  qmx_context_s mine, direct;
  const qmx_status_t s = qmx_estimator_fit(&mine, block.get(), &gaps.record);
  qmx::core::SuperblockOptions o;
  o.alphas = {0.0001, 0.01, 1, 100};
  qmx_method_result_s r;
  EXPECT_EQ(s, qmx::core::fit_zad_superblock(direct, default_operators(), d.x_view(), d.y_view(), {0, 0, 5, 5}, o, r));
  EXPECT_STREQ(mine.error, direct.error);
}

// The model is built from the row's intercept entry and the "predictions" row count.
qmx_status_t stack_without_input_intercept(qmx_context_s* ctx, qmx_config_s* config, const qmx::estimator::Params&,
                                           const qmx::estimator::FitInputs& in, qmx_method_result_s** out) {
  const int32_t components[] = {2};
  const double alphas[] = {1};
  const qmx_status_t s = qmx_ensemble_zad_operator_pls_stack_fit(ctx, config, in.X, in.y, 0, 5, nullptr, 0,
                                                                 components, 1, alphas, 1, 0, 0, out);
  // Removes the matrix and its shape together, after a successful fit, so the container stays
  // consistent and merely lacks the entry that the adapter will look for.
  if (s == QMX_STATUS_OK) {
    (*out)->double_matrices.erase("input_intercept");
    (*out)->shapes.erase("input_intercept");
  }
  return s;
}

qmx_status_t sweep_without_predictions(qmx_context_s* ctx, qmx_config_s* config, const qmx::estimator::Params&,
                                       const qmx::estimator::FitInputs& in, qmx_method_result_s** out) {
  const double penalties[] = {1};
  const qmx_status_t s = qmx_model_selection_zad_sweep_run(ctx, config, in.X, in.y, 0, 5, nullptr, 0, penalties, 1,
                                                           nullptr, 0, 1, out);
  // Drops only the matrix and leaves shapes untouched; the test then expects a sample count of 0.
  if (s == QMX_STATUS_OK) (*out)->double_matrices.erase("predictions");
  return s;
}

// Checks how input_affine turns a container into a model, using the two fit functions above in
// place of a row's own. Both ignore the parameters, so one parameter set serves them both.
TEST(ZadRows, ModelComesFromTheInterceptEntryAndThePredictionRows) {
  const Data d = spectra_data();
  const FoldInputs in(d, {});
  const qmx::estimator::FitInputs f = model_test::fit_inputs(in);
  const estimator_test::ParamsPtr p = estimator_test::make_params("zad_pop.operator_pls_stack", {});
  qmx_context_s ctx;

  // The stack's own "intercept" belongs to its stacked features, not to X.
  const EstimatorPtr stack = model_test::fitted("zad_pop.operator_pls_stack", {}, in);
  ASSERT_NE(stack, nullptr);
  const qmx_method_result_s* r = zad_test::fit_result_of(stack.get());
  EXPECT_EQ(model_test::as_model(*stack->adapter).model()->n_targets, 1);
  const std::vector<double> predicted = model_test::predict(stack.get(), d);
  const std::vector<double> expected = affine_of(r, "input_intercept", d);
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(predicted[i], expected[i], 1e-12);

  // The adapter is told which entry holds the intercept. Without it there is no predictor to
  // build, so the fit fails even though the search itself returned OK.
  auto lacking = qmx::estimator::input_affine(stack_without_input_intercept, "input_intercept");
  EXPECT_EQ(lacking->fit(&ctx, *p, f), QMX_STATUS_INTERNAL_ERROR);
  EXPECT_STREQ(ctx.error, "kernel result lacks an input-space affine predictor");

  // Missing predictions are not an error: the coefficients and intercept are enough to predict,
  // and only the sample count is unknown, recorded as 0.
  auto unsampled = qmx::estimator::input_affine(sweep_without_predictions, "intercept");
  ASSERT_EQ(unsampled->fit(&ctx, *p, f), QMX_STATUS_OK) << ctx.error;
  EXPECT_EQ(model_test::as_model(*unsampled).model()->n_samples, 0u);
}

// ---- Oracle ------------------------------------------------------------------------------

// scikit-learn GridSearchCV(Ridge(), PredefinedSplit(ids), neg_mean_squared_error) over the
// row's default penalties, then Ridge(alpha) on all rows (tests/fixtures/gen_zad_ridge_oracle.py).
TEST(ZadRows, RidgeGlobalWithTheIdentityMatchesScikitLearnGridSearch) {
  using namespace zad_ridge_oracle;
  Data d{kRows, kCols, 1, std::vector<double>(std::begin(kX), std::end(kX)),
         std::vector<double>(std::begin(kY), std::end(kY))};
  const FoldInputs in(d, std::vector<int64_t>(std::begin(kFoldIds), std::end(kFoldIds)));
  // Reduces the row to plain Ridge so the two libraries solve the same problem. The bank is a
  // single operator of kind 0, whose offsets {0, 0} give it no parameters, and scaling is switched
  // off for X and y because scikit-learn's Ridge does not scale.
  const EstimatorPtr est = model_test::fitted(
      "zad_pop.ridge_global",
      {ints("op_kinds", {0}), ints("param_offsets", {0, 0}), doubles("op_params", {}), {"scale_x", 0}, {"scale_y", 0}},
      in);
  ASSERT_NE(est, nullptr);
  const qmx_method_result_s* r = zad_test::fit_result_of(est.get());
  // The chosen penalty is one of the grid's own values, so it can be compared exactly. The
  // predictions come from two different solvers and are held to 1e-8 instead.
  EXPECT_EQ(r->scalars.at("selected_param"), kBestAlpha);
  const std::vector<double> predicted = model_test::predict(est.get(), d);
  for (int64_t i = 0; i < kRows; ++i) EXPECT_NEAR(predicted[static_cast<size_t>(i)], kPredictions[i], 1e-8) << i;
}

}  // namespace
