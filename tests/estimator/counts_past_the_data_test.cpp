// Every registry row whose parameters hold a component count (an int parameter
// "n_components"), found from the table itself, fitted on data of known centred rank: the
// rank is served; a count past it is refused with 7 naming the component where the data ran
// out (or 1 past a bound checked before anything is sized), and so is a count past the rows
// and columns. A row added later that answers such a count with status 0 and a smaller fit
// fails here. Counts that are search ceilings ("max_components") or fractions (double
// "n_components") are not asked counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "estimator/registry.hpp"
#include "estimator_support.hpp"
#include "support/asked_counts.hpp"
#include "virazo.h"

namespace {

namespace est = qmx::estimator;

constexpr int64_t kRows = 30;
constexpr int64_t kCols = 20;
constexpr int64_t kRank = 4;

// The count a row is served at and the counts it must refuse: past X's centred rank and past
// min(n, p) for most rows. OSC removes directions of X orthogonal to y: one of X's rank is y's.
// Two rows fit data with one direction more than X's centred rank by their own definition:
// ridge PLS stacks the penalty's identity rows below X (and centres the stack again), PRM
// centres by the columns' medians, whose offset from the means is a direction of its own. Kernel
// PLS's default kernel has features other than X's columns: its centred Gram matrix of n rows
// holds n - 1.
struct Held {
  int64_t served;
  std::vector<int64_t> refused;
};
Held held_by(const char* id) {
  const int64_t past_bound = std::min(kRows, kCols) + 1;
  const auto is = [id](const char* name) { return std::strcmp(id, name) == 0; };
  if (is("preprocessing.orthogonalization.osc")) return {kRank - 1, {kRank, past_bound}};
  if (is("models.regularized.ridge_pls") || is("models.regularized.robust_pls")) {
    return {kRank + 1, {kRank + 2, past_bound}};
  }
  if (is("models.pls.kernel")) return {kRank, {kRows}};
  return {kRank, {kRank + 1, past_bound}};
}

// Values for parameters without a default, by name: a row that needs one not here fails.
const estimator_test::Settings kRequired = {
    {"n_neighbors", 10}, {"window_size", 15},     {"mode_j", 4},
    {"mode_k", 5},       {"top_k", 5},           estimator_test::doubles("thresholds", {0.5}),
    estimator_test::doubles("alpha_thresholds", {0.05}),
};

// X = A B + 3 of centred rank 4 (smooth, generic: every 4 of its columns span the rank), y
// on A's columns with a little of its own, three classes, the same samples on another
// instrument, two column blocks, a group per five columns and a wavelength axis.
struct Data {
  std::vector<double> X, y, target, axis;
  std::vector<int64_t> labels, blocks{kCols / 2, kCols - kCols / 2}, feature_groups;
  qmx_matrix_view_t Xv{}, yv{}, tv{};

  Data() {
    for (int64_t i = 0; i < kRows; ++i) {
      double yi = 0.05 * std::sin(2.3 * static_cast<double>(i));
      for (int64_t j = 0; j < kCols; ++j) {
        double x = 3.0;
        for (int64_t a = 0; a < kRank; ++a) {
          const double A = std::sin(0.9 * static_cast<double>((i + 1) * (a + 1)) + static_cast<double>(a));
          const double B = std::cos(1.1 * static_cast<double>((a + 1) * (j + 1)) + 0.3 * static_cast<double>(j));
          x += A * B;
          if (j == 0) yi += (1.0 + 0.5 * static_cast<double>(a)) * A;
        }
        X.push_back(x);
        target.push_back(1.05 * x + 0.02);
      }
      y.push_back(yi);
      labels.push_back(i % 3);
    }
    for (int64_t j = 0; j < kCols; ++j) {
      axis.push_back(1100.0 + 4.0 * static_cast<double>(j));
      feature_groups.push_back(j / 5);
    }
    Xv = estimator_test::rowmajor(X.data(), kRows, kCols);
    yv = estimator_test::rowmajor(y.data(), kRows, 1);
    tv = estimator_test::rowmajor(target.data(), kRows, kCols);
  }

  // The inputs the row requires, and y and the axis where it takes them.
  qmx_fit_inputs_v1_t for_row(const est::MethodSpec& row) const {
    qmx_fit_inputs_v1_t in = estimator_test::inputs_for(&Xv);
    const auto takes = [&](est::FitInput input) { return row.inputs[input] != est::kInputNone; };
    const auto needs = [&](est::FitInput input) { return row.inputs[input] == est::kInputRequired; };
    if (takes(est::kInputY)) in.y = &yv;
    if (needs(est::kInputLabels)) {
      in.labels = labels.data();
      in.n_labels = kRows;
    }
    if (needs(est::kInputTargetDomain)) in.target_domain = &tv;
    if (needs(est::kInputBlocks)) {
      in.blocks = blocks.data();
      in.n_blocks = static_cast<int64_t>(blocks.size());
    }
    if (needs(est::kInputFeatureGroups)) {
      in.feature_groups = feature_groups.data();
      in.n_feature_groups = kCols;
    }
    if (takes(est::kInputAxis)) {
      in.axis = axis.data();
      in.n_axis = kCols;
    }
    return in;
  }
};

bool holds_count(const est::MethodSpec& row) { return asked_counts::holds_count(est::method_index(row.method_id)); }

struct Outcome {
  qmx_status_t status = QMX_STATUS_INTERNAL_ERROR;
  std::string error;
};

// The row fitted (or, a procedure, run) asked for k components.
Outcome ask(const est::MethodSpec& row, const Data& d, int64_t k) {
  qmx_context_s ctx;
  qmx_params_s* raw = nullptr;
  Outcome o;
  o.status = qmx_params_create(&ctx, est::method_index(row.method_id), &raw);
  const estimator_test::ParamsPtr params(raw);
  for (int32_t i = 0; o.status == QMX_STATUS_OK && i < row.n_params; ++i) {
    const est::MethodParamSpec& spec = row.params[i];
    if (spec.has_default != 0) continue;
    bool found = false;
    for (const estimator_test::Setting& s : kRequired) {
      if (std::strcmp(s.name, spec.name) == 0) {
        o.status = estimator_test::set_one(params.get(), s);
        found = true;
      }
    }
    if (!found) {
      ADD_FAILURE() << row.method_id << " needs a value for its parameter \"" << spec.name << "\" in kRequired";
      return o;
    }
  }
  if (o.status == QMX_STATUS_OK) o.status = qmx_params_set_int(params.get(), "n_components", k);
  const qmx_fit_inputs_v1_t in = d.for_row(row);
  if (o.status == QMX_STATUS_OK && row.kind == est::kKindProcedure) {
    qmx_method_result_s* result = nullptr;
    o.status = qmx_procedure_run(&ctx, est::method_index(row.method_id), params.get(), &in, &result);
    qmx_method_result_destroy(result);
  } else if (o.status == QMX_STATUS_OK) {
    qmx_estimator_s* fitted = nullptr;
    o.status = qmx_estimator_create(&ctx, row.method_id, params.get(), &fitted);
    const estimator_test::EstimatorPtr owned(fitted);
    if (o.status == QMX_STATUS_OK) o.status = qmx_estimator_fit(&ctx, fitted, &in);
  }
  o.error = ctx.error;
  return o;
}

TEST(CountsPastTheData, EveryRowServesTheRankAndRefusesPastIt) {
  const Data d;
  int32_t asked = 0;
  for (int32_t i = 0; i < est::kMethodCount; ++i) {
    const est::MethodSpec& row = est::kMethods[i];
    if (!holds_count(row) || asked_counts::clamp_of(row.method_id) != nullptr) continue;
    ++asked;
    const Held held = held_by(row.method_id);
    const Outcome served = ask(row, d, held.served);
    EXPECT_EQ(served.status, QMX_STATUS_OK)
        << row.method_id << " refuses " << held.served << " components its data hold: " << served.error;
    for (const int64_t k : held.refused) {
      const Outcome past = ask(row, d, k);
      if (past.status == QMX_STATUS_NUMERICAL_FAILURE) {
        EXPECT_NE(past.error.find("component"), std::string::npos)
            << row.method_id << " at " << k << " components: 7 without naming the component: " << past.error;
        continue;
      }
      EXPECT_EQ(past.status, QMX_STATUS_INVALID_ARGUMENT)
          << row.method_id << " at " << k << " components, past the " << held.served
          << " the data hold: expected 1 or 7; " << past.error;
    }
  }
  // The filter finds the rows it is meant to.
  EXPECT_GT(asked, 0);
}

// The exceptions are rows that exist and hold a count, so that the list says something.
TEST(CountsPastTheData, ExceptionsAreRowsWithACount) {
  for (const asked_counts::Exception& e : asked_counts::kClampsByDefinition) {
    const int32_t index = est::method_index(e.id);
    ASSERT_GE(index, 0) << e.id;
    EXPECT_TRUE(holds_count(*est::method_at(index))) << e.id << " (" << e.why << ")";
  }
}

}  // namespace
