// The ZAD sweeps on rows that are straight lines plus a small real signal: a chain that
// removes lines leaves one direction, so its PLS counts past it fit only the chain's rounding
// and are not scored, whatever the rows' order within their folds or a one-ulp nudge; a count
// one training fold does not hold scores +infinity there and the search chooses among the
// rest, refusing (and naming why) only when nothing is left.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "fixtures/zad_chain_lines.hpp"
#include "zad/zad_sweep_test_support.hpp"

namespace {

using namespace zad_sweep_test;
namespace lines = zad_chain_lines;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr int32_t kFolds = 5;

OperatorEntry entry(qmx_operator_kind_t kind, std::vector<double> params) { return {kind, std::move(params)}; }

// The sweep's setting of the shared cases: both heads, scaling off, fold i % 5.
Call lines_call(int64_t n) {
  Call call;
  call.config.scale_x = 0;
  call.config.scale_y = 0;
  call.cv = 0;
  call.lambdas = {1e-6, 1e-2, 1.0};
  call.components = {1, 2, 3};
  call.heads = 3;
  for (int64_t i = 0; i < n; ++i) call.fold_ids.push_back(static_cast<int32_t>(i % kFolds));
  return call;
}

// intercept + Xn input_coefficients for one target.
std::vector<double> predict(const ZadSweepResult& r, const double* Xn, int64_t rows, int64_t p) {
  std::vector<double> out;
  for (int64_t i = 0; i < rows; ++i) {
    double s = r.intercept.at(0);
    for (int64_t k = 0; k < p; ++k) s += Xn[i * p + k] * r.input_coefficients.at(static_cast<size_t>(k));
    out.push_back(s);
  }
  return out;
}

double spread(const double* v, int64_t n) {
  double lo = v[0], hi = v[0];
  for (int64_t i = 1; i < n; ++i) {
    lo = std::fmin(lo, v[i]);
    hi = std::fmax(hi, v[i]);
  }
  return hi - lo;
}

// Line rows of the fixture: fitted rows, targets, new rows, a permutation within the folds,
// the fitted rows nudged, and the exact detrended one-component predictions where pinned.
struct LineSet {
  const char* name;
  int64_t n, p, rows;
  const double *X, *y, *new_X;
  const int32_t* permutation;
  const double *nudged, *detrend1, *detrend2;
};

const LineSet kSets[] = {
    {"30 rows in 14 channels", lines::kPastN, lines::kPastP, lines::kPastNew, lines::kPastX, lines::kPastY,
     lines::kPastNewX, lines::kPastPermutation, lines::kPastNudgedX, lines::kPastDetrend1Predictions,
     lines::kPastDetrend2Predictions},
    // Training folds of fewer rows than channels: PLS is fitted on the rows.
    {"20 rows in 40 channels", lines::kWideN, lines::kWideP, lines::kWideNew, lines::kWideX, lines::kWideY,
     lines::kWideNewX, lines::kWidePermutation, lines::kWideNudgedX, nullptr, nullptr},
    // Training folds of more than four times the channels: PLS is scored from operator moments.
    {"100 rows in 14 channels", lines::kTallN, lines::kTallP, lines::kTallNew, lines::kTallX, lines::kTallY,
     lines::kTallNewX, lines::kTallPermutation, lines::kTallNudgedX, nullptr, nullptr},
};

// One version of a set's rows: as given, permuted within their folds, or nudged.
struct Version {
  const char* name;
  std::vector<double> X, y;
  std::vector<int32_t> fold_ids;
};

std::vector<Version> versions(const LineSet& d) {
  const int64_t n = d.n, p = d.p;
  std::vector<Version> v;
  v.push_back({"as given", {d.X, d.X + n * p}, {d.y, d.y + n}, {}});
  Version permuted{"rows permuted within their folds", {}, {}, {}};
  for (int64_t i = 0; i < n; ++i) {
    const int32_t r = d.permutation[i];
    permuted.X.insert(permuted.X.end(), d.X + r * p, d.X + (r + 1) * p);
    permuted.y.push_back(d.y[r]);
  }
  v.push_back(std::move(permuted));
  v.push_back({"X nudged one ulp", {d.nudged, d.nudged + n * p}, v[0].y, {}});
  for (int64_t i = 0; i < n; ++i) {
    v[0].fold_ids.push_back(static_cast<int32_t>(i % kFolds));
    v[1].fold_ids.push_back(static_cast<int32_t>(d.permutation[i] % kFolds));
    v[2].fold_ids.push_back(static_cast<int32_t>(i % kFolds));
  }
  return v;
}

// Chains of the preset bank (profile 0) and of a caller's list that remove lines: each
// leaves the rows one direction.
struct Search {
  const char* name;
  bool bank;
  Descriptor chains;
  std::vector<int32_t> line_removing;  // chain ids
};

std::vector<Search> searches() {
  const OperatorEntry detrend1 = entry(QMX_OPERATOR_DETREND, {1});
  return {
      {"preset bank", true, {}, {1, 2, 9, 10}},
      {"caller chains",
       false,
       describe({{entry(QMX_OPERATOR_IDENTITY, {})},
                 {detrend1},
                 {entry(QMX_OPERATOR_DETREND, {2})},
                 {detrend1, entry(QMX_OPERATOR_SAVGOL_DERIVATIVE, {7, 2, 1})},
                 {entry(QMX_OPERATOR_SAVGOL_SMOOTH, {5, 2}), entry(QMX_OPERATOR_FINITE_DIFFERENCE, {1})}}),
       {1, 2, 3}},
  };
}

TEST(ZadSweepLines, LineRemovingChainsScoreNoCountPastTheirOneDirection) {
  for (const LineSet& d : kSets) {
    const int64_t n = d.n, p = d.p, rows = d.rows;
    const double y_spread = spread(d.y, n);
    for (const Search& search : searches()) {
      std::vector<double> first;
      for (const Version& v : versions(d)) {
        const std::string what = std::string(d.name) + ", " + search.name + ", " + v.name;
        Call call = lines_call(n);
        call.fold_ids = v.fold_ids;
        qmx_context_s ctx;
        ZadSweepResult r;
        const qmx_matrix_view_t X = moments_test::view(v.X, n, p), Y = moments_test::view(v.y, n, 1);
        ASSERT_EQ(search.bank ? call.bank(ctx, X, Y, 0, r) : call.chains(ctx, X, Y, search.chains, r), QMX_STATUS_OK)
            << what << ": " << ctx.error;
        // Counts 2 and 3 of a line-removing chain fit its rounding: never scored.
        const std::vector<double> chain = column(r, 1), head = column(r, 2), count = column(r, 3), score = column(r, 4);
        for (size_t i = 0; i < chain.size(); ++i) {
          const bool removes_lines = std::find(search.line_removing.begin(), search.line_removing.end(),
                                               static_cast<int32_t>(chain[i])) != search.line_removing.end();
          if (removes_lines && head[i] == 1 && count[i] >= 2) {
            EXPECT_EQ(score[i], kInf) << what << ": chain " << chain[i] << ", " << count[i] << " components";
          }
          if (removes_lines && head[i] == 1 && count[i] == 1) {
            EXPECT_TRUE(std::isfinite(score[i])) << what << ": chain " << chain[i] << ", one component";
          }
        }
        const std::vector<double> got = predict(r, d.new_X, rows, p);
        if (first.empty()) first = got;
        for (int64_t i = 0; i < rows; ++i) {
          EXPECT_NEAR(got[i], first[i], 1e-6 * y_spread) << what << ": new row " << i;
        }
        // The detrended rows' one component, against its exact value on the same doubles.
        const int32_t selected = static_cast<int32_t>(r.selected_chain_id);
        const double* exact = selected == 1 ? d.detrend1 : selected == 2 ? d.detrend2 : nullptr;
        if (r.selected_head_id == 1 && r.selected_param == 1.0 && exact != nullptr) {
          for (int64_t i = 0; i < rows; ++i) {
            EXPECT_NEAR(got[i], exact[i], 1e-6 * y_spread) << what << ": new row " << i << " against the exact fit";
          }
        }
      }
    }
  }
}

// A count a chain's output does not hold on all rows, where every training fold's rounding
// let it through, is not the end of the search: such one-ulp nudges of line rows were refused
// with "PLS1 moment X score vanished".
TEST(ZadSweepLines, OneUlpNudgesOfLineRowsAreServed) {
  const int64_t n = lines::kNudgeN, p = lines::kNudgeP;
  const std::vector<double> y(lines::kNudgeY, lines::kNudgeY + n);
  const struct {
    const char* name;
    const double* X;
  } versions[] = {{"as given", lines::kNudgeX}, {"nudge 1", lines::kNudgeX1}, {"nudge 2", lines::kNudgeX2}};
  for (const Search& search : searches()) {
    for (const auto& v : versions) {
      const std::string what = std::string(search.name) + ", " + v.name;
      const std::vector<double> X(v.X, v.X + n * p);
      const Call call = lines_call(n);
      qmx_context_s ctx;
      ZadSweepResult r;
      const qmx_matrix_view_t Xv = moments_test::view(X, n, p), Yv = moments_test::view(y, n, 1);
      EXPECT_EQ(search.bank ? call.bank(ctx, Xv, Yv, 0, r) : call.chains(ctx, Xv, Yv, search.chains, r),
                QMX_STATUS_OK)
          << what << ": " << ctx.error;
    }
  }
}

// Four columns, the fourth non-zero only on the rows fold 0 holds out: fold 0 trains on three
// directions, the other folds on four. Four components score +infinity (fold 0 does not hold
// them) while fewer are scored; asked for four alone, the search is refused and says which
// count and which fold.
TEST(ZadSweepLines, ACountOneFoldDoesNotHoldScoresInfinityThere) {
  constexpr int64_t n = 30, p = 4;
  std::vector<double> X(n * p), y(n);
  for (int64_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i);
    X[i * p + 0] = std::sin(0.7 * t) + 0.1 * t;
    X[i * p + 1] = std::cos(1.9 * t);
    X[i * p + 2] = std::sin(2.9 * t + 0.4);
    X[i * p + 3] = i % kFolds == 0 ? 1.0 + 0.5 * std::cos(t) : 0.0;
    y[i] = X[i * p + 0] - 0.5 * X[i * p + 1] + 0.3 * X[i * p + 2] + 0.2 * X[i * p + 3] + 0.01 * std::sin(5.1 * t);
  }
  const Descriptor identity = describe({{entry(QMX_OPERATOR_IDENTITY, {})}});
  const struct {
    const char* name;
    int32_t policy;
    const char* refusal;
  } cases[] = {
      {"operator moments", 0, "ZAD hybrid moment sweep: all candidates failed; chain 0: PLS with 4 component(s): "},
      {"materialized", 1, "ZAD sweep: all candidates failed; chain 0: PLS with 4 component(s): "},
  };
  for (const auto& c : cases) {
    Call call = lines_call(n);
    call.config.zad_moment_policy = c.policy;
    call.heads = 2;
    call.components = {1, 2, 3, 4};
    qmx_context_s ctx;
    ZadSweepResult r;
    const qmx_matrix_view_t Xv = moments_test::view(X, n, p), Yv = moments_test::view(y, n, 1);
    ASSERT_EQ(call.chains(ctx, Xv, Yv, identity, r), QMX_STATUS_OK) << c.name << ": " << ctx.error;
    const std::vector<double> score = column(r, 4);
    ASSERT_EQ(score.size(), 4u) << c.name;
    for (size_t k = 0; k < 3; ++k) EXPECT_TRUE(std::isfinite(score[k])) << c.name << ": " << k + 1 << " components";
    EXPECT_EQ(score[3], kInf) << c.name;
    EXPECT_LT(r.selected_param, 4.0) << c.name;

    call.components = {4};
    ZadSweepResult none;
    EXPECT_EQ(call.chains(ctx, Xv, Yv, identity, none), QMX_STATUS_NUMERICAL_FAILURE) << c.name;
    const std::string message = ctx.error;
    EXPECT_EQ(message.rfind(c.refusal, 0), 0u) << c.name << ": '" << message << "'";
    EXPECT_NE(message.find("fold 0"), std::string::npos) << c.name << ": '" << message << "'";
  }
}

}  // namespace
