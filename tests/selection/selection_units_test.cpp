// The selections on the same data in other units: X or y times a power of two selects the
// same columns and gives the same unit-free scores, bit for bit (every step scales
// exactly). The factors reach the tests and floors that used to be absolute: VIP's weight
// norms and explained variance (SIMPLS weights scale as 1 / X), T2's pivot floor, WVC's
// denominator (y^4), the collapse tests and floors on coefficients (y / X) and Random
// Frog's floor under 5 % of an RMSE.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "support/units_rows.hpp"

namespace {

using Result = qmx_method_result_s*;

// Runs each row of a method table through the C interface on the data as given, then on copies
// scaled by each pair of exponents, and compares result entries by name for exact equality. Inputs
// holds borrowed pointers for a single call. A row's adapter turns them into the arguments of its
// selection and hands back a new result, which the test destroys after comparing. The context, the
// plan and both configurations are created once and shared by all runs, so an adapter must leave
// them unchanged.
struct Inputs {
  qmx_context_s* ctx;
  const qmx_config_s* config;
  const qmx_matrix_view_t* X;
  const qmx_matrix_view_t* Y;
  const qmx_validation_plan_s* plan;
};

// One selection in the table. Only entries without a unit belong in unit_free: a coefficient or an
// RMSE changes with the factor and would fail the exact comparison. An empty list leaves the
// selected indices as the only thing compared.
struct Method {
  const char* name;
  std::function<qmx_status_t(const Inputs&, Result*)> run;
  std::vector<std::string> unit_free;  // entries beside "selected_indices" that carry no unit
};

// Ranking needs a fitted model and not the raw data, so this adapter fits one first. Both the
// model and the configuration belong to it and are released before it returns.
qmx_status_t rank(const Inputs& in, int32_t method, Result* out) {
  // The shared configuration is cloned because score storage is switched on below; set on the
  // original, it would carry over into the runs of later rows.
  qmx_config_s* config = nullptr;
  qmx_config_clone(in.config, &config);
  qmx_config_set_store_scores(config, 1);
  qmx_model_s* model = nullptr;
  qmx_status_t s = qmx_model_fit(in.ctx, config, in.X, in.Y, &model);
  // Ranking runs only after a successful fit, so a fit error is returned as it is and out is not
  // written.
  if (s == QMX_STATUS_OK) s = qmx_feature_selection_variable_select_rank(in.ctx, model, in.X, method, 5, out);
  qmx_model_destroy(model);
  qmx_config_destroy(config);
  return s;
}

const std::vector<Method>& methods() {
  // Static arrays can be used in the lambdas without a capture and live as long as the table.
  // Their lengths are written by hand in the calls, 3 for thresholds and 2 for alphas, and must
  // follow any change here.
  static const double thresholds[] = {0.1, 0.3, 0.5}, alphas[] = {0.05, 0.2};
  // Every numeric argument in the table is fixed, so a base run and a scaled run of one row differ
  // in the data alone.
  static const std::vector<Method> table = {
      {"rank by VIP", [](const Inputs& in, Result* o) { return rank(in, 0, o); }, {"scores"}},
      {"rank by selectivity ratio", [](const Inputs& in, Result* o) { return rank(in, 2, o); }, {"scores"}},
      {"VIP-SPA",
       [](const Inputs& in, Result* o) {
         return qmx_feature_selection_vip_spa_select(in.ctx, in.config, in.X, in.Y, 1.0, 5, o);
       },
       {"vip_scores", "vip_mask"}},
      {"SPA",
       [](const Inputs& in, Result* o) {
         return qmx_feature_selection_spa_select(in.ctx, in.config, in.X, in.Y, 5, o);
       },
       {}},
      {"T2-PLS",
       [](const Inputs& in, Result* o) {
         return qmx_feature_selection_t2_select(in.ctx, in.config, in.X, in.Y, in.plan, alphas, 2, 2, o);
       },
       {"t2_scores", "selected_mask"}},
      {"ST-PLS",
       [](const Inputs& in, Result* o) {
         return qmx_feature_selection_st_select(in.ctx, in.config, in.X, in.Y, in.plan, thresholds, 3, 2, o);
       },
       {"coefficient_scores", "selected_masks"}},
      {"IPW",
       [](const Inputs& in, Result* o) {
         return qmx_feature_selection_ipw_select(in.ctx, in.config, in.X, in.Y, in.plan, 5, 6, 0.5, 0.01, o);
       },
       {"score_path", "weight_path"}},
      {"SCARS",
       [](const Inputs& in, Result* o) {
         return qmx_feature_selection_scars_select(in.ctx, in.config, in.X, in.Y, in.plan, 8, 2, 0.8, 7, o);
       },
       {"stability_scores"}},
      {"CARS",
       [](const Inputs& in, Result* o) {
         return qmx_feature_selection_cars_select(in.ctx, in.config, in.X, in.Y, in.plan, 8, 2, o);
       },
       {}},
      {"Random Frog",
       [](const Inputs& in, Result* o) {
         return qmx_feature_selection_random_frog_select(in.ctx, in.config, in.X, in.Y, in.plan, 15, 6, 2, 10, 5, 3, o);
       },
       {"inclusion_frequencies"}},
      {"coefficient stability",
       [](const Inputs& in, Result* o) {
         return qmx_feature_selection_stability_select(in.ctx, in.config, in.X, in.Y, in.plan, 5, o);
       },
       {"stability_scores"}},
      {"WVC-PLS",
       [](const Inputs& in, Result* o) { return qmx_feature_selection_wvc_select(in.ctx, in.X, in.Y, 3, 5, 1, o); },
       {"wvc_scores", "final_scores"}},
      {"thresholded WVC-PLS",
       [](const Inputs& in, Result* o) {
         // No configuration goes into this call, so both passes of the configuration loop make the
         // same one.
         return qmx_feature_selection_wvc_threshold_select(in.ctx, in.X, in.Y, 3, 0, 0.5, 1.0, 2, o);
       },
       {"final_scores", "mean_score", "effective_threshold"}},
      {"randomization test",
       [](const Inputs& in, Result* o) {
         return qmx_feature_selection_randomization_select(in.ctx, in.config, in.X, in.Y, 10, 23, 0.2, o);
       },
       {"p_values"}},
  };
  return table;
}

// The named entry's values (a matrix, a scalar or an index vector).
std::vector<double> entry(Result r, const std::string& name) {
  units_rows::Outcome out;
  units_rows::detail::read_result(r, out);
  for (const units_rows::Part& part : out.parts) {
    if (part.name == name) return part.values;
  }
  // A missing name has to fail here: if it were absent from both results, two empty vectors would
  // compare equal and the test would pass. The failure is non-fatal because a function that
  // returns a value cannot use the fatal macros.
  ADD_FAILURE() << "no entry " << name;
  return {};
}

// Exponents of two for X and y; {0, 0} is the base run.
struct Factor {
  int x_exponent, y_exponent;
};

TEST(SelectionUnits, SameSelectionAndScoresInOtherUnits) {
  const units_rows::Data& d = units_rows::small_set();
  const int64_t n = d.n, p = d.p;
  qmx_context_s* ctx = nullptr;
  ASSERT_EQ(qmx_context_create(&ctx), QMX_STATUS_OK);
  qmx_validation_plan_s* plan = nullptr;
  qmx_validation_plan_create(&plan);
  qmx_validation_plan_set_n_samples(plan, n);
  for (int f = 0; f < 5; ++f) {
    std::vector<int64_t> train, test;
    // Row i is tested in fold i modulo 5, so fold 2 tests rows 2, 7, 12 and so on. Each row is
    // tested once and trains the other four folds.
    for (int64_t i = 0; i < n; ++i) (i % 5 == f ? test : train).push_back(i);
    qmx_validation_plan_add_fold(plan, train.data(), static_cast<int64_t>(train.size()), test.data(),
                                 static_cast<int64_t>(test.size()));
  }
  // The selection rows' own fit (SIMPLS on centred, unscaled data) and NIPALS on autoscaled data.
  qmx_config_s* simpls = nullptr;
  qmx_config_s* nipals = nullptr;
  qmx_config_create(&simpls);
  qmx_config_set_solver(simpls, QMX_SOLVER_SIMPLS);
  qmx_config_set_scale_x(simpls, 0);
  qmx_config_set_scale_y(simpls, 0);
  qmx_config_set_n_components(simpls, 2);
  // No scale setter is called for this configuration, so its autoscaling comes from the defaults.
  qmx_config_create(&nipals);
  qmx_config_set_solver(nipals, QMX_SOLVER_NIPALS);
  qmx_config_set_n_components(nipals, 2);

  // The pairs move different quantities. With {40, -40} a coefficient, y over X, shrinks by 2^80;
  // with {30, 30} it stays the same while a product of X and y grows by 2^60. With {0, 17} the
  // fourth power of y grows by 2^68.
  const Factor factors[] = {{23, 0}, {-10, 0}, {0, 17}, {0, -10}, {40, -40}, {30, 30}};
  for (const qmx_config_s* config : {simpls, nipals}) {
    const char* config_name = config == simpls ? "SIMPLS" : "NIPALS";
    for (const Method& m : methods()) {
      const auto run = [&](int ex, int ey, Result* out) {
        // Each run scales a new copy of the original data, so factors do not pile up from one run
        // to the next.
        std::vector<double> X(d.X.begin(), d.X.begin() + n * p), y(d.y.begin(), d.y.begin() + n);
        // ldexp changes only the exponent, so nothing is rounded while the values stay in the
        // normal range. A factor such as 10 would round and make exact equality impossible.
        for (double& v : X) v = std::ldexp(v, ex);
        for (double& v : y) v = std::ldexp(v, ey);
        const qmx_matrix_view_t vX{X.data(), n, p, p, 1, QMX_DTYPE_F64, 0}, vY{y.data(), n, 1, 1, 1, QMX_DTYPE_F64, 0};
        return m.run(Inputs{ctx, config, &vX, &vY, plan}, out);
      };
      Result base = nullptr;
      // Without a base result there is nothing to compare with, so a failure here ends the test. A
      // failed scaled run further down is only recorded, and the next factor is tried.
      ASSERT_EQ(run(0, 0, &base), QMX_STATUS_OK) << m.name << " " << config_name << ": " << qmx_context_last_error(ctx);
      for (const Factor& f : factors) {
        const std::string where = std::string(m.name) + " (" + config_name + ") at X times 2^" +
                                  std::to_string(f.x_exponent) + ", y times 2^" + std::to_string(f.y_exponent);
        Result got = nullptr;
        if (run(f.x_exponent, f.y_exponent, &got) != QMX_STATUS_OK) {
          ADD_FAILURE() << where << ": " << qmx_context_last_error(ctx);
          continue;
        }
        EXPECT_EQ(entry(got, "selected_indices"), entry(base, "selected_indices")) << where;
        for (const std::string& name : m.unit_free) {
          EXPECT_EQ(entry(got, name), entry(base, name)) << where << ": " << name;
        }
        qmx_method_result_destroy(got);
      }
      // The base result is kept until all factors have been compared with it.
      qmx_method_result_destroy(base);
    }
  }
  qmx_config_destroy(simpls);
  qmx_config_destroy(nipals);
  qmx_validation_plan_destroy(plan);
  qmx_context_destroy(ctx);
}

}  // namespace
