// The 24 linear-model rows: each row's estimator against the fit it stands for, called by
// hand with the configuration and arguments the row promises; the solver and scaling
// choices of PLS regression; integers too wide for the fits; and the block views of the
// multiblock rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "core/method_result.hpp"
#include "estimator/estimator.hpp"
#include "estimator/model_rows.hpp"
#include "model_support.hpp"
#include "models/model.hpp"

namespace {

using estimator_test::Settings;
using model_test::ConfigPtr;
using model_test::Data;
using model_test::EstimatorPtr;
using model_test::Inputs;
using model_test::ResultPtr;
using model_test::same_bits;

// ---- PLS regression against qmx_model_fit ------------------------------------------------

TEST(PlsRegressionRow, EverySolverAndScalingEqualsTheModelFit) {
  // Two targets, so predictions come out two columns wide and any mix-up of target order or output
  // width shows in the bitwise comparisons below.
  const Data d = model_test::make_data(30, 12, 2);
  const Inputs in(d);
  // The order matters: the loop index is cast to qmx_solver_t for the direct fit, while the
  // estimator gets the name at that index. A name moved out of its enum position would pit two
  // different solvers against each other, and the recorded-solver check below would fail too.
  const char* solvers[] = {"nipals", "simpls", "orthogonal_scores", "kernel_algorithm",
                           "wide_kernel", "svd",  "power",             "randomized_svd"};
  // The direct fit comes first in each round and is the reference. The estimator, and then a copy
  // restored from its export, must reproduce its predictions and scores bit for bit.
  for (int32_t solver = 0; solver < 8; ++solver) {
    for (const int32_t scaled : {1, 0}) {
      SCOPED_TRACE(testing::Message() << solvers[solver] << (scaled ? " scaled" : " unscaled"));
      const ConfigPtr config = model_test::make_config();
      ASSERT_EQ(qmx_config_set_solver(config.get(), static_cast<qmx_solver_t>(solver)), QMX_STATUS_OK);
      ASSERT_EQ(qmx_config_set_n_components(config.get(), 3), QMX_STATUS_OK);
      ASSERT_EQ(qmx_config_set_scale_x(config.get(), scaled), QMX_STATUS_OK);
      ASSERT_EQ(qmx_config_set_scale_y(config.get(), scaled), QMX_STATUS_OK);
      qmx_context_s ctx;
      qmx_model_s* raw = nullptr;
      ASSERT_EQ(qmx_model_fit(&ctx, config.get(), &in.X, &in.y, &raw), QMX_STATUS_OK) << ctx.error;
      // The raw pointer goes into its owner at once, because each ASSERT below returns from the
      // test on failure and would otherwise leak the model.
      const model_test::ModelPtr model(raw);
      // 60 is 30 rows by 2 targets and 90 is 30 rows by 3 components. These sizes follow from the
      // data and the component count above and must change with them.
      std::vector<double> predictions(60), scores(90);
      const qmx_matrix_view_t p = estimator_test::rowmajor(predictions.data(), 30, 2);
      const qmx_matrix_view_t t = estimator_test::rowmajor(scores.data(), 30, 3);
      ASSERT_EQ(qmx_model_predict(&ctx, model.get(), &in.X, &p), QMX_STATUS_OK);
      ASSERT_EQ(qmx_model_transform(&ctx, model.get(), &in.X, &t), QMX_STATUS_OK);

      // The solver is given by name in the third field, next to a plain 0. Multiplying by 1.0
      // makes the switch a double, since an int variable inside braces would be a narrowing
      // conversion.
      const EstimatorPtr est = model_test::fitted(
          "models.pls.pls_regression",
          {{"n_components", 3}, {"solver", 0, solvers[solver]}, {"scale_x", 1.0 * scaled}, {"scale_y", 1.0 * scaled}},
          in);
      ASSERT_NE(est, nullptr);
      EXPECT_TRUE(same_bits(model_test::predict(est.get(), d), predictions));
      EXPECT_TRUE(same_bits(model_test::transform(est.get(), d), scores));
      // Equal predictions alone would not prove which solver ran, so the number stored in the
      // model is compared as well.
      EXPECT_EQ(model_test::as_model(*est->adapter).model()->solver, solver);

      // The restored model records the same solver, so the container's parameters pass.
      const EstimatorPtr back = model_test::import_bytes(model_test::export_bytes(est.get()));
      ASSERT_NE(back, nullptr);
      EXPECT_TRUE(same_bits(model_test::predict(back.get(), d), predictions));
      EXPECT_TRUE(same_bits(model_test::transform(back.get(), d), scores));
    }
  }
}

TEST(PcrRow, DefaultsScaleXButNotY) {
  const Data d = model_test::make_data(20, 8, 2);
  const Inputs in(d);
  // The empty settings list leaves every parameter at its default, so the expectations below pin
  // those defaults as they arrive in the fitted model.
  const EstimatorPtr est = model_test::fitted("models.pls.pcr", {}, in);
  ASSERT_NE(est, nullptr);
  // as_model casts by reference, so an adapter of another kind throws std::bad_cast here rather
  // than yielding null. The model pointer belongs to the adapter inside est and is not freed here.
  const qmx_model_s* model = model_test::as_model(*est->adapter).model();
  EXPECT_EQ(model->algorithm, QMX_ALGO_PCR);
  EXPECT_EQ(model->solver, QMX_SOLVER_SVD);
  EXPECT_EQ(model->scale_x, 1);
  EXPECT_EQ(model->scale_y, 0);
  EXPECT_EQ(model->n_components, 2);
}

// ---- Method-result rows against their fits -------------------------------------------------

// Everything a row may be fitted with: X and y, a target domain, two column blocks, a group
// per column and a weight per row.
struct Fixture {
  Data d = model_test::make_data(30, 12);
  // The target domain has the same 12 columns as X but its own row count and seed, so 20 rows of
  // different spectra stand against the 30 calibration rows.
  Data target = model_test::make_data(20, 12, 1, 99);
  // The widths add up to the 12 columns of X. block_views repeats 5 and 7 by hand, so a change
  // here needs one there.
  std::vector<int64_t> blocks = {5, 7};
  std::vector<int64_t> groups = std::vector<int64_t>(12);
  std::vector<double> weights = std::vector<double>(30);
  // Members are initialised in declaration order, so d and target must stand above the views that
  // point into their vectors. Inputs cannot be copied, which makes Fixture uncopyable too and
  // keeps these pointers from ending up in a copy that looks at another object's memory.
  Inputs in{d};
  qmx_matrix_view_t target_view = target.x_view();

  Fixture() {
    // Integer division puts columns 0 to 3 in group 0, 4 to 7 in group 1 and 8 to 11 in group 2.
    for (size_t j = 0; j < groups.size(); ++j) groups[j] = static_cast<int64_t>(j / 4);
    // The weights run 0.5, 0.6, 0.7, 0.8, 0.9 and repeat every five rows: all positive, but
    // unequal, so a fit that ignored them would differ from the weighted one.
    for (size_t i = 0; i < weights.size(); ++i) weights[i] = 0.5 + 0.1 * static_cast<double>(i % 5);
  }

  // The fit-input record with the optional inputs named by `uses`.
  qmx_fit_inputs_v1_t record(uint32_t uses) const {
    // The copy starts with X and y only, and each bit of uses adds a pointer with its count. The
    // pointers lead into this fixture, so the record is valid only while the fixture lives and its
    // vectors are not resized.
    qmx_fit_inputs_v1_t r = in.record;
    if ((uses & kTarget) != 0) r.target_domain = &target_view;
    if ((uses & kBlocks) != 0) {
      r.blocks = blocks.data();
      r.n_blocks = static_cast<int64_t>(blocks.size());
    }
    if ((uses & kGroups) != 0) {
      r.feature_groups = groups.data();
      r.n_feature_groups = static_cast<int64_t>(groups.size());
    }
    if ((uses & kWeights) != 0) {
      r.sample_weight = weights.data();
      r.n_sample_weight = static_cast<int64_t>(weights.size());
    }
    return r;
  }

  // X cut into its blocks by hand.
  std::vector<qmx_matrix_view_t> block_views() const {
    // Both views start as copies of the whole matrix and keep its strides. Only the column count
    // and the start change, so a step to the next row still passes over all 12 columns.
    qmx_matrix_view_t first = in.X, second = in.X;
    first.cols = 5;
    second.cols = 7;
    // The first block holds columns 0 to 4, so the second starts at element 5 of the first row.
    // The cast drops const only to fit the view's pointer type.
    second.data = const_cast<double*>(d.X.data()) + 5;
    return {first, second};
  }

  // Separate bits, so several inputs can be combined in one value and record can test each on its
  // own.
  static constexpr uint32_t kTarget = 1, kBlocks = 2, kGroups = 4, kWeights = 8;
};

// The configuration a row's fit receives, built by hand.
using Configure = std::function<void(qmx_config_s*)>;
using DirectFit = std::function<qmx_status_t(qmx_context_s*, const qmx_config_s*, const Fixture&,
                                             qmx_method_result_s**)>;

Configure components(int32_t k, Configure more = {}) {
  // Both arguments are captured by value, so the returned function outlives the call. The count is
  // set first and the extra step runs after it; an empty one is skipped, because calling an empty
  // std::function throws.
  return [k, more](qmx_config_s* c) {
    qmx_config_set_n_components(c, k);
    if (more) more(c);
  };
}

struct RowCase {
  // One fit described twice: settings go to the estimator, while configure and direct spell out
  // the same fit by hand. Uses names the optional inputs for the estimator's record and must match
  // what direct passes.
  const char* id;
  Settings settings;
  uint32_t uses;
  Configure configure;
  DirectFit direct;
};

// Same entries of the same kinds with the same bits.
void expect_same_container(const qmx_method_result_s& a, const qmx_method_result_s& b) {
  // Equal sizes together with every name of a being found in b mean the two name sets are the
  // same, so b need not be walked as well. A failed ASSERT leaves only this function; the calling
  // test goes on.
  ASSERT_EQ(a.double_matrices.size(), b.double_matrices.size());
  for (const auto& [name, values] : a.double_matrices) {
    SCOPED_TRACE(name);
    const auto other = b.double_matrices.find(name);
    ASSERT_NE(other, b.double_matrices.end());
    EXPECT_TRUE(same_bits(values, other->second));
    EXPECT_EQ(a.shapes.at(name), b.shapes.at(name));
  }
  EXPECT_EQ(a.int_vectors, b.int_vectors);
  EXPECT_EQ(a.int64_vectors, b.int64_vectors);
  ASSERT_EQ(a.scalars.size(), b.scalars.size());
  for (const auto& [name, value] : a.scalars) {
    SCOPED_TRACE(name);
    ASSERT_EQ(b.scalars.count(name), 1u);
    // Comparing bytes instead of values lets a NaN match an identical NaN and tells 0.0 from -0.0,
    // which == would get the other way round.
    EXPECT_EQ(std::memcmp(&value, &b.scalars.at(name), sizeof value), 0);
  }
}

TEST(AffineRows, EachPassesItsParametersAndInputsToItsFit) {
  const Fixture f;
  // The lambdas below capture these pointers by reference, and they lead into f, so f and both
  // pointers have to outlive the table.
  const auto X = &f.in.X;
  const auto y = &f.in.y;
  const RowCase cases[] = {
      {"models.pls.cppls", {{"n_components", 3}, {"gamma", 0.3}}, 0, components(3),
       [&](auto* ctx, auto* c, const Fixture&, auto** out) { return qmx_estimators_cppls_fit(ctx, c, X, y, 0.3, out); }},
      {"models.regularized.robust_pls", {{"n_components", 2}, {"huber_k", 2.0}, {"max_irls_iter", 4}, {"scale_y", 0}},
       0, components(2, [](qmx_config_s* c) { qmx_config_set_scale_y(c, 0); }),
       [&](auto* ctx, auto* c, const Fixture&, auto** out) {
         return qmx_estimators_robust_pls_fit(ctx, c, X, y, 2.0, 4, out);
       }},
      // Unscaled: with scale_x the row fits X's columns in their own units (below).
      {"models.regularized.ridge_pls", {{"n_components", 3}, {"ridge_lambda", 0.4}, {"center_x", 0}, {"scale_x", 0}},
       0,
       components(3,
                  [](qmx_config_s* c) {
                    qmx_config_set_center_x(c, 0);
                    qmx_config_set_scale_x(c, 0);
                  }),
       [&](auto* ctx, auto* c, const Fixture&, auto** out) {
         return qmx_estimators_ridge_pls_fit(ctx, c, X, y, 0.4, out);
       }},
      // Always SIMPLS.
      {"models.regularized.continuum_regression", {{"n_components", 2}, {"tau", 0.3}}, 0,
       components(2, [](qmx_config_s* c) { qmx_config_set_solver(c, QMX_SOLVER_SIMPLS); }),
       [&](auto* ctx, auto* c, const Fixture&, auto** out) {
         return qmx_estimators_continuum_regression_fit(ctx, c, X, y, 0.3, out);
       }},
      // Exactly one penalty: the configuration's own ridge factor (1) is not used.
      {"models.regularized.ridge", {{"alpha", 0.37}, {"scale_x", 0}}, 0,
       [](qmx_config_s* c) { qmx_config_set_scale_x(c, 0); },
       [&](auto* ctx, auto* c, const Fixture&, auto** out) {
         // This fit takes an array of penalties with its length, so the single value needs a
         // variable whose address can be passed with a count of 1.
         const double alpha = 0.37;
         return qmx_estimators_ridge_fit(ctx, c, X, y, &alpha, 1, out);
       }},
      {"models.sparse.sparse_simpls", {{"n_components", 2}, {"sparsity_lambda", 0.2}}, 0, components(2),
       [&](auto* ctx, auto* c, const Fixture&, auto** out) {
         return qmx_estimators_sparse_simpls_fit(ctx, c, X, y, 0.2, out);
       }},
      {"models.sparse.fused_sparse_pls", {{"n_components", 2}, {"l1_lambda", 0.03}, {"fusion_lambda", 0.2}}, 0,
       components(2),
       [&](auto* ctx, auto* c, const Fixture&, auto** out) {
         return qmx_estimators_fused_sparse_pls_fit(ctx, c, X, y, 0.03, 0.2, out);
       }},
      {"models.sparse.group_sparse_pls", {{"n_components", 2}, {"group_lambda", 0.1}}, Fixture::kGroups,
       components(2),
       [&](auto* ctx, auto* c, const Fixture& fx, auto** out) {
         // The record carries group numbers as int64 while the fit takes int32, so they are
         // converted here. The fixture's values 0 to 2 fit easily; a number that does not fit is
         // the subject of the wide-integer test below.
         const std::vector<int32_t> groups(fx.groups.begin(), fx.groups.end());
         return qmx_estimators_group_sparse_pls_fit(ctx, c, X, y, groups.data(), groups.size(), 0.1, out);
       }},
      {"models.regularized.weighted_pls", {{"n_components", 3}, {"scale_x", 0}}, Fixture::kWeights,
       components(3, [](qmx_config_s* c) { qmx_config_set_scale_x(c, 0); }),
       [&](auto* ctx, auto* c, const Fixture& fx, auto** out) {
         return qmx_estimators_weighted_pls_fit(ctx, c, X, y, fx.weights.data(), fx.weights.size(), out);
       }},
      {"models.multiblock.o2pls", {{"n_predictive", 2}, {"n_x_orthogonal", 1}, {"n_y_orthogonal", 0}}, 0, {},
       [&](auto* ctx, auto* c, const Fixture&, auto** out) { return qmx_estimators_o2pls_fit(ctx, c, X, y, 2, 1, 0, out); }},
      {"models.multiblock.mir_pls", {{"n_components", 2}}, 0, components(2),
       [&](auto* ctx, auto* c, const Fixture&, auto** out) { return qmx_estimators_mir_pls_fit(ctx, c, X, y, out); }},
      {"models.multiblock.mb_pls", {{"n_components", 2}}, Fixture::kBlocks, components(2),
       [&](auto* ctx, auto* c, const Fixture& fx, auto** out) {
         return qmx_estimators_mb_pls_fit(ctx, c, X, y, fx.blocks.data(), 2, out);
       }},
      {"models.specialized.ecr", {{"n_components", 3}, {"alpha", 0.8}}, 0, components(3),
       [&](auto* ctx, auto* c, const Fixture&, auto** out) { return qmx_estimators_ecr_fit(ctx, c, X, y, 0.8, out); }},
      {"models.specialized.tensor_pls", {{"n_components", 2}, {"mode_j", 3}, {"mode_k", 4}}, 0, components(2),
       [&](auto* ctx, auto* c, const Fixture&, auto** out) { return qmx_estimators_n_pls_fit(ctx, c, X, 3, 4, y, out); }},
      // SIMPLS without any scaling, although the row declares none of it.
      {"models.transfer.di_pls", {{"n_components", 2}, {"di_lambda", 0.6}}, Fixture::kTarget,
       components(2,
                  [](qmx_config_s* c) {
                    qmx_config_set_solver(c, QMX_SOLVER_SIMPLS);
                    qmx_config_set_scale_x(c, 0);
                    qmx_config_set_scale_y(c, 0);
                  }),
       [&](auto* ctx, auto* c, const Fixture& fx, auto** out) {
         return qmx_domain_adaptation_di_pls_fit(ctx, c, X, y, &fx.target_view, 0.6, out);
       }},
      {"models.multiblock.so_pls", {estimator_test::ints("n_components_per_block", {2, 1})}, Fixture::kBlocks, {},
       [&](auto* ctx, auto* c, const Fixture& fx, auto** out) {
         // The fit takes one view per block rather than a matrix with widths. Two components go to
         // the first 5 columns and one to the remaining 7, in the order of the views.
         const std::vector<qmx_matrix_view_t> views = fx.block_views();
         const int32_t per_block[] = {2, 1};
         return qmx_estimators_so_pls_fit(ctx, c, views.data(), 2, y, per_block, 2, out);
       }},
      {"models.multiblock.rosa", {{"n_components", 3}}, Fixture::kBlocks, components(3),
       [&](auto* ctx, auto* c, const Fixture& fx, auto** out) {
         const std::vector<qmx_matrix_view_t> views = fx.block_views();
         return qmx_estimators_rosa_fit(ctx, c, views.data(), 2, y, 3, out);
       }},
      // No "seed": seed 0.
      {"models.ensembles.bagging_pls", {{"n_components", 2}, {"n_estimators", 4}}, 0, components(2),
       [&](auto* ctx, auto* c, const Fixture&, auto** out) {
         return qmx_ensemble_bagging_pls_fit(ctx, c, X, y, 4, 0, out);
       }},
      {"models.ensembles.boosting_pls", {{"n_components", 2}, {"n_estimators", 3}, {"learning_rate", 0.25}}, 0,
       components(2),
       [&](auto* ctx, auto* c, const Fixture&, auto** out) {
         return qmx_ensemble_boosting_pls_fit(ctx, c, X, y, 3, 0.25, out);
       }},
      {"models.ensembles.random_subspace_pls",
       {{"n_components", 2}, {"n_estimators", 4}, {"features_per_subspace", 5}, {"seed", 9}}, 0, components(2),
       [&](auto* ctx, auto* c, const Fixture&, auto** out) {
         return qmx_ensemble_random_subspace_pls_fit(ctx, c, X, y, 4, 5, 9, out);
       }},
  };
  // A row added to kAffineRows without a case here, or the reverse, stops the test before any fit.
  // The counts are what is compared.
  ASSERT_EQ(std::size(cases), std::size(model_test::kAffineRows));
  for (const RowCase& c : cases) {
    SCOPED_TRACE(c.id);
    const ConfigPtr config = model_test::make_config();
    // O2PLS and SO-PLS leave configure empty, as their component counts are arguments of the fit.
    // Their direct fits run on the configuration as it was created.
    if (c.configure) c.configure(config.get());
    qmx_context_s ctx;
    qmx_method_result_s* raw = nullptr;
    ASSERT_EQ(c.direct(&ctx, config.get(), f, &raw), QMX_STATUS_OK) << ctx.error;
    const ResultPtr direct(raw);

    const EstimatorPtr est = estimator_test::make_estimator(c.id, c.settings);
    const qmx_fit_inputs_v1_t record = f.record(c.uses);
    ASSERT_EQ(qmx_estimator_fit(&ctx, est.get(), &record), QMX_STATUS_OK) << ctx.error;
    // The estimator hands out a const pointer to the result it holds. It is not wrapped in a
    // ResultPtr like the direct one, and est must stay alive while it is read.
    const qmx_method_result_s* kept = nullptr;
    ASSERT_EQ(qmx_estimator_fit_result(est.get(), &kept), QMX_STATUS_OK);
    expect_same_container(*kept, *direct);

    // The model is the container's affine predictor, with its row count.
    qmx_model_s* from_result = nullptr;
    // The reference model is built from the hand-made result, not from the estimator's own, so the
    // prediction check below also covers the step from result to model.
    ASSERT_EQ(qmx_model_from_method_result(&ctx, direct.get(), &from_result), QMX_STATUS_OK) << ctx.error;
    const model_test::ModelPtr model(from_result);
    // One value per row is enough because the fixture has a single target.
    std::vector<double> want(30);
    const qmx_matrix_view_t w = estimator_test::rowmajor(want.data(), 30, 1);
    ASSERT_EQ(qmx_model_predict(&ctx, model.get(), &f.in.X, &w), QMX_STATUS_OK);
    EXPECT_TRUE(same_bits(model_test::predict(est.get(), f.d), want));
    EXPECT_EQ(model_test::as_model(*est->adapter).model()->n_samples, model->n_samples);
  }
}

TEST(AffineRows, WeightedPlsWithoutWeightsCountsEveryRowOnce) {
  Fixture f;
  // The fixture is not const here, so its weights can be overwritten in place. The record made
  // below points at this vector and therefore carries the ones.
  std::fill(f.weights.begin(), f.weights.end(), 1.0);
  const Settings settings = {{"n_components", 3}};
  const EstimatorPtr unweighted = model_test::fitted("models.regularized.weighted_pls", settings, f.in);
  const EstimatorPtr ones = estimator_test::make_estimator("models.regularized.weighted_pls", settings);
  const qmx_fit_inputs_v1_t record = f.record(Fixture::kWeights);
  qmx_context_s ctx;
  ASSERT_EQ(qmx_estimator_fit(&ctx, ones.get(), &record), QMX_STATUS_OK) << ctx.error;
  ASSERT_NE(unweighted, nullptr);
  const qmx_method_result_s *a = nullptr, *b = nullptr;
  ASSERT_EQ(qmx_estimator_fit_result(unweighted.get(), &a), QMX_STATUS_OK);
  ASSERT_EQ(qmx_estimator_fit_result(ones.get(), &b), QMX_STATUS_OK);
  expect_same_container(*a, *b);
}

// These fits always centre and never scale: the centring and scaling switches the rows list
// change nothing, bit for bit, even with one column in other units, where scaling would. The
// one switch a row does read (`reads`: ridge PLS's scale_x under a penalty) is left out.
TEST(AffineRows, AlwaysCentredNeverScaledWhateverTheSwitches) {
  Data d = model_test::make_data(30, 12, 1, 57);
  // Column 4 gets a spread fifty times larger. With columns of similar spread, a fit that did
  // scale might come out close to one that did not; here the difference would be plain.
  for (int64_t i = 0; i < d.rows; ++i) d.X[i * d.cols + 4] *= 50.0;
  const Inputs in(d);
  std::vector<double> weights(30);
  for (size_t i = 0; i < weights.size(); ++i) weights[i] = 0.5 + 0.1 * static_cast<double>(i % 5);
  struct Case {
    const char* id;
    Settings settings;
    bool weighted;
    const char* reads;
  };
  // Ridge PLS appears three times: with a penalty, where scale_x is read and so skipped; with
  // scale_x already off; and with a zero penalty. In the last two, scale_x is switched off like
  // the others and must change nothing.
  const Case cases[] = {
      {"models.regularized.ridge_pls", {{"n_components", 3}, {"ridge_lambda", 0.4}}, false, "scale_x"},
      {"models.regularized.ridge_pls", {{"n_components", 3}, {"ridge_lambda", 0.4}, {"scale_x", 0}}, false, nullptr},
      {"models.regularized.ridge_pls", {{"n_components", 3}, {"ridge_lambda", 0.0}}, false, nullptr},
      {"models.regularized.robust_pls", {{"n_components", 3}}, false, nullptr},
      {"models.regularized.weighted_pls", {{"n_components", 3}}, true, nullptr},
  };
  const Settings switches[] = {
      {{"center_x", 0}}, {{"scale_x", 0}}, {{"center_y", 0}}, {{"scale_y", 0}},
      {{"center_x", 0}, {"scale_x", 0}, {"center_y", 0}, {"scale_y", 0}},
  };
  // One record serves all the cases and the fit lambda reads it by reference, so the weight fields
  // are set anew for each case. Without the reset to null and 0, an unweighted row after a
  // weighted one would receive weights.
  qmx_fit_inputs_v1_t record = in.record;
  for (const Case& c : cases) {
    record.sample_weight = c.weighted ? weights.data() : nullptr;
    record.n_sample_weight = c.weighted ? static_cast<int64_t>(weights.size()) : 0;
    const auto fit = [&](const Settings& settings) {
      EstimatorPtr est = estimator_test::make_estimator(c.id, settings);
      qmx_context_s ctx;
      // EXPECT rather than ASSERT, because ASSERT returns without a value and this lambda returns
      // the estimator. The callers' ASSERT on the fit result follows.
      EXPECT_EQ(qmx_estimator_fit(&ctx, est.get(), &record), QMX_STATUS_OK) << ctx.error;
      return est;
    };
    const EstimatorPtr on = fit(c.settings);
    const qmx_method_result_s* want = nullptr;
    ASSERT_EQ(qmx_estimator_fit_result(on.get(), &want), QMX_STATUS_OK) << c.id;
    for (const Settings& off : switches) {
      // Of the five switch lists, the first case skips the one with scale_x alone and the one with
      // all four, which leaves three. Building a std::string compares the text of the names and
      // not their addresses.
      if (c.reads != nullptr &&
          std::any_of(off.begin(), off.end(), [&](const auto& s) { return std::string(s.name) == c.reads; })) {
        continue;
      }
      SCOPED_TRACE(testing::Message() << c.id << ", " << off.size() << " switches off, first " << off[0].name);
      Settings settings = c.settings;
      // The switches go after the case's own settings. For the case that already sets scale_x to 0
      // the name then occurs twice, with the same value both times.
      settings.insert(settings.end(), off.begin(), off.end());
      const EstimatorPtr est = fit(settings);
      const qmx_method_result_s* got = nullptr;
      ASSERT_EQ(qmx_estimator_fit_result(est.get(), &got), QMX_STATUS_OK);
      expect_same_container(*got, *want);
    }
  }
}

// Ridge PLS with scale_x and a penalty fits X's columns in their own units: X times 2^k, or
// one column times 2^k, gives the same predictions bit for bit and the coefficients times
// 2^-k, with one target or two. Unscaled, the penalty is in X's units and
// the same X in other units is another fit. A constant column (sums that round) stays out.
TEST(AffineRows, RidgePlsScaledIsTheSameInAnyUnitsOfX) {
  struct Case {
    const char* name;
    int64_t q;
    bool constant_column;
  };
  const Case cases[] = {{"one target", 1, false}, {"two targets", 2, false}, {"a constant column", 1, true}};
  struct Units {
    const char* name;
    int column;  // -1: every column
    int exponent;
  };
  // Powers of two change only a double's exponent, so the moved X carries exactly the same digits
  // and bitwise equality can be asked for. A factor such as 1000 would round the entries.
  const Units units[] = {{"X x 2^-40", -1, -40}, {"X x 2^40", -1, 40}, {"column 3 x 2^20", 3, 20}};
  for (const Case& c : cases) {
    Data d = model_test::make_data(30, 12, c.q, 58);
    // 298.15 has no exact binary form, so the column's computed mean may be off in the last bit
    // and centring need not give exact zeros. The coefficient must still be exactly 0, not merely
    // small.
    if (c.constant_column) {
      for (int64_t i = 0; i < d.rows; ++i) d.X[i * d.cols + 7] = 298.15;
    }
    const Settings settings = {{"n_components", 4}, {"ridge_lambda", 0.3}};
    // The return type is deduced as a plain vector, so the coefficients are copied out and do not
    // depend on the estimator's lifetime. They are laid out by column of X, then by target: entry
    // j * q + k.
    const auto coefficients = [](const EstimatorPtr& est) {
      const qmx_method_result_s* r = nullptr;
      EXPECT_EQ(qmx_estimator_fit_result(est.get(), &r), QMX_STATUS_OK);
      return r->double_matrices.at("coefficients");
    };
    const Inputs in(d);
    const EstimatorPtr base = model_test::fitted("models.regularized.ridge_pls", settings, in);
    ASSERT_NE(base, nullptr) << c.name;
    const std::vector<double> want = model_test::predict(base.get(), d), b = coefficients(base);
    if (c.constant_column) {
      for (int64_t k = 0; k < c.q; ++k) EXPECT_EQ(b[7 * c.q + k], 0.0);
    }
    for (const Units& u : units) {
      SCOPED_TRACE(testing::Message() << c.name << ", " << u.name);
      Data moved = d;
      for (int64_t i = 0; i < d.rows; ++i) {
        for (int64_t j = 0; j < d.cols; ++j) {
          if (u.column < 0 || j == u.column) moved.X[i * d.cols + j] = std::ldexp(d.X[i * d.cols + j], u.exponent);
        }
      }
      const Inputs moved_in(moved);
      const EstimatorPtr est = model_test::fitted("models.regularized.ridge_pls", settings, moved_in);
      ASSERT_NE(est, nullptr);
      // The moved model predicts on the moved X, so the factor in the data and its inverse in the
      // coefficients must cancel exactly.
      EXPECT_TRUE(same_bits(model_test::predict(est.get(), moved), want));
      const std::vector<double> got = coefficients(est);
      for (int64_t j = 0; j < d.cols; ++j) {
        for (int64_t k = 0; k < c.q; ++k) {
          // For column 3 times 2^20, coefficient 3 must be the base one times 2^-20 and the other
          // eleven must be unchanged. For a whole-matrix factor every coefficient takes the
          // inverse.
          const int e = u.column < 0 || j == u.column ? u.exponent : 0;
          EXPECT_EQ(got[j * c.q + k], std::ldexp(b[j * c.q + k], -e)) << j << ", " << k;
        }
      }
      if (c.constant_column) continue;
      // Unscaled, the penalty weighs differently against X in other units: another fit, or
      // (penalty rows far above the data) none of this count.
      Settings unscaled = settings;
      unscaled.push_back({"scale_x", 0});
      const EstimatorPtr plain = model_test::fitted("models.regularized.ridge_pls", unscaled, in);
      ASSERT_NE(plain, nullptr);
      const EstimatorPtr plain_moved = estimator_test::make_estimator("models.regularized.ridge_pls", unscaled);
      qmx_context_s ctx;
      if (qmx_estimator_fit(&ctx, plain_moved.get(), &moved_in.record) == QMX_STATUS_OK) {
        EXPECT_FALSE(same_bits(model_test::predict(plain_moved.get(), moved), model_test::predict(plain.get(), d)));
      }
    }
  }
}

// What the fit refuses, it refuses with scale_x too, in its own words.
TEST(AffineRows, RidgePlsScaledRefusesAsTheFitDoes) {
  Data nan = model_test::make_data(12, 5, 1, 59);
  // Row 3, column 2, counted from zero, in a matrix 5 columns wide.
  nan.X[3 * 5 + 2] = std::nan("");
  const Data one_row = model_test::make_data(1, 5, 1, 59);
  // Four rows have at most rank 3 once centred, so a fourth component has nothing left to
  // describe. The constant column set below lowers the spread of X further.
  Data few = model_test::make_data(4, 5, 1, 59);
  for (int64_t i = 0; i < few.rows; ++i) few.X[i * 5 + 1] = 0.1;
  struct Case {
    const char* name;
    const Data& d;
    int32_t n_components;
  };
  const Case cases[] = {{"a NaN in X", nan, 2}, {"one row", one_row, 1}, {"past the rows", few, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Inputs in(c.d);
    // Both arrays are indexed by the scale_x switch: slot 0 holds the unscaled fit's answer, which
    // is the reference, and slot 1 the scaled one's.
    std::string messages[2];
    qmx_status_t statuses[2];
    for (const int scaled : {0, 1}) {
      const EstimatorPtr est = estimator_test::make_estimator(
          "models.regularized.ridge_pls", {{"n_components", 1.0 * c.n_components}, {"scale_x", 1.0 * scaled}});
      qmx_context_s ctx;
      statuses[scaled] = qmx_estimator_fit(&ctx, est.get(), &in.record);
      messages[scaled] = ctx.error;
    }
    // Without this check, two successful fits with equal statuses and messages would pass as a
    // matching refusal.
    EXPECT_NE(statuses[1], QMX_STATUS_OK);
    EXPECT_EQ(statuses[1], statuses[0]);
    EXPECT_EQ(messages[1], messages[0]);
  }
}

// ---- Integers too wide for 32 bits -------------------------------------------------------------

struct WideCase {
  const char* id;
  Settings settings;
  uint32_t uses;
  qmx_status_t status;
  const char* message;
};

TEST(AffineRows, IntegersBeyondInt32FailBeforeTheFit) {
  // 2^31 is one more than the largest int32, 2147483647, and a double holds it exactly, so this is
  // the smallest whole number that must be turned down.
  constexpr double kWide = 2147483648.0;
  const char* exceeds = "integer parameter exceeds int32";
  Fixture f;
  const WideCase cases[] = {
      {"models.regularized.robust_pls", {{"max_irls_iter", kWide}}, 0, QMX_STATUS_INTERNAL_ERROR, exceeds},
      {"models.specialized.tensor_pls", {{"mode_j", 3}, {"mode_k", kWide}}, 0, QMX_STATUS_INTERNAL_ERROR, exceeds},
      {"models.specialized.tensor_pls", {{"mode_j", kWide}, {"mode_k", 4}}, 0, QMX_STATUS_INTERNAL_ERROR, exceeds},
      {"models.multiblock.o2pls", {{"n_y_orthogonal", kWide}}, 0, QMX_STATUS_INTERNAL_ERROR, exceeds},
      {"models.multiblock.o2pls", {{"n_x_orthogonal", kWide}}, 0, QMX_STATUS_INTERNAL_ERROR, exceeds},
      {"models.multiblock.o2pls", {{"n_predictive", kWide}}, 0, QMX_STATUS_INTERNAL_ERROR, exceeds},
      {"models.ensembles.random_subspace_pls", {{"features_per_subspace", kWide}}, 0, QMX_STATUS_INTERNAL_ERROR,
       exceeds},
      {"models.ensembles.random_subspace_pls", {{"n_estimators", kWide}}, 0, QMX_STATUS_INTERNAL_ERROR, exceeds},
      {"models.ensembles.bagging_pls", {{"n_estimators", kWide}}, 0, QMX_STATUS_INTERNAL_ERROR, exceeds},
      {"models.ensembles.boosting_pls", {{"n_estimators", kWide}}, 0, QMX_STATUS_INTERNAL_ERROR, exceeds},
      {"models.multiblock.so_pls", {estimator_test::ints("n_components_per_block", {1, kWide})}, Fixture::kBlocks,
       QMX_STATUS_INTERNAL_ERROR, exceeds},
      {"models.sparse.group_sparse_pls", {}, Fixture::kGroups, QMX_STATUS_INTERNAL_ERROR, exceeds},
      // "n_components" reaches the configuration first, which refuses it without a message of
      // its own: the boundary's generic one.
      {"models.multiblock.rosa", {{"n_components", kWide}}, Fixture::kBlocks, QMX_STATUS_INVALID_ARGUMENT,
       "qmx_estimator_fit failed for method 'models.multiblock.rosa': invalid argument"},
  };
  // 3000000000 is above 2147483647 as well, but arrives through the fit inputs instead of a
  // parameter. Only the group-sparse case asks for kGroups, so the other cases never see it.
  f.groups[7] = 3000000000;
  for (const WideCase& c : cases) {
    SCOPED_TRACE(c.id);
    const EstimatorPtr est = estimator_test::make_estimator(c.id, c.settings);
    const qmx_fit_inputs_v1_t record = f.record(c.uses);
    // A new context for each case, so that the message compared below cannot be left over from the
    // case before.
    qmx_context_s ctx;
    EXPECT_EQ(qmx_estimator_fit(&ctx, est.get(), &record), c.status);
    EXPECT_STREQ(ctx.error, c.message);
    // Starting from 1 means the expected 0 has to come from the call itself.
    int32_t is_fitted = 1;
    ASSERT_EQ(qmx_estimator_is_fitted(est.get(), &is_fitted), QMX_STATUS_OK);
    EXPECT_EQ(is_fitted, 0);
  }
}

// ---- Block views -------------------------------------------------------------------------

TEST(BlockViews, CutConsecutiveColumnsOverTheCallersMemory) {
  // 4 rows of 8 columns, every second element of a 20-wide row.
  std::vector<double> buffer(80);
  const qmx_matrix_view_t X{buffer.data(), 4, 8, 20, 2, QMX_DTYPE_F64, 0};
  const std::vector<qmx_matrix_view_t> views = qmx::estimator::block_views(X, {3, 5});
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0].data, buffer.data());
  // The offset counts elements, not columns: 3 columns of the first block times a column stride of
  // 2 is 6. An offset of 3 would land between two columns.
  EXPECT_EQ(views[1].data, buffer.data() + 6);
  EXPECT_EQ(views[0].cols, 3);
  EXPECT_EQ(views[1].cols, 5);
  // The rest of each view must be taken over from X unchanged, since the blocks share its memory
  // and have to step through it in the same way.
  for (const qmx_matrix_view_t& v : views) {
    EXPECT_EQ(v.rows, 4);
    EXPECT_EQ(v.row_stride, 20);
    EXPECT_EQ(v.col_stride, 2);
    EXPECT_EQ(v.dtype, QMX_DTYPE_F64);
  }
}

}  // namespace
