// The ZAD Ridge blender: every candidate's out-of-fold predictions and cv RMSE against
// scikit-learn cross_val_predict(make_pipeline(StandardScaler(), Ridge(alpha)), X', Y,
// cv=PredefinedSplit(folds)) on SciPy-transformed spectra, and the blend weights against
// SciPy's SLSQP on the same quadratic program, from tests/fixtures/gen_zad_ridge_blender.py;
// the iteration limit at small regularizers; the argument and fold refusals in their order;
// the selection rule, view handling and the failures that end the call; rows of straight
// lines, whose line-removing chains leave only rounding.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "fixtures/zad_ridge_blender_ref.hpp"
#include "sweep/moments_test_support.hpp"
#include "zad/line_rows_support.hpp"
#include "zad/zad_ridge_blender.hpp"

namespace {

namespace ref = zad_ridge_blender_ref;
using moments_test::view;
using qmx::core::Config;
using qmx::core::ZadRidgeBlenderResult;

constexpr int64_t kColumns = qmx::core::kZadBlenderScoreColumns;

// |got - want| <= tol * max(1, |want|).
void expect_close(double got, double want, double tol, const std::string& what) {
  EXPECT_LE(std::fabs(got - want), tol * std::fmax(1.0, std::fabs(want))) << what << ": " << got << " vs " << want;
}

// One call's arguments; the defaults are a valid call on a small data set.
struct Call {
  int64_t n = 0, p = 0, q = 0;
  std::vector<double> X, Y;
  qmx_matrix_view_t Xv{}, Yv{};
  int32_t profile = 0;
  int32_t cv = 3;
  std::vector<int32_t> fold_ids;
  bool fold_pointer = false;  // a non-null fold id pointer even when fold_ids is empty
  std::vector<double> lambdas{0.1, 10.0};
  bool null_lambdas = false;
  double regularizer = 1.0;
  Config config;

  Call() { set_data(12, 16, 1); }

  // Smooth rows plus noise; each target linear in them plus an offset.
  void set_data(int64_t rows, int64_t cols, int64_t targets) {
    n = rows;
    p = cols;
    q = targets;
    X = moments_test::uniform(static_cast<size_t>(n * p), 11);
    const std::vector<double> shape = moments_test::uniform(static_cast<size_t>(n), 12);
    const std::vector<double> noise = moments_test::uniform(static_cast<size_t>(n * q), 13);
    Y.assign(static_cast<size_t>(n * q), 0.0);
    for (int64_t i = 0; i < n; ++i) {
      for (int64_t j = 0; j < p; ++j) {
        X[i * p + j] = 0.1 * X[i * p + j] + shape[i] * std::sin(0.3 * static_cast<double>(j)) + 1.0;
      }
      for (int64_t t = 0; t < q; ++t) Y[i * q + t] = 2.0 * shape[i] + 0.1 * noise[i * q + t] + static_cast<double>(t);
    }
    Xv = view(X, n, p);
    Yv = view(Y, n, q);
  }

  void set_reference(const double* x, const double* y, int64_t rows, int64_t cols, int64_t targets) {
    n = rows;
    p = cols;
    q = targets;
    X.assign(x, x + n * p);
    Y.assign(y, y + n * q);
    Xv = view(X, n, p);
    Yv = view(Y, n, q);
  }

  qmx_status_t run(qmx_context_s& ctx, ZadRidgeBlenderResult& r) const {
    static const int32_t kUnread = 1;
    const int32_t* ids = !fold_ids.empty() ? fold_ids.data() : fold_pointer ? &kUnread : nullptr;
    return qmx::core::fit_zad_ridge_blender(ctx, config, Xv, Yv, profile, cv, ids,
                                            static_cast<int64_t>(fold_ids.size()),
                                            null_lambdas ? nullptr : lambdas.data(),
                                            static_cast<int64_t>(lambdas.size()), regularizer, r);
  }
};

// A record no call fills this way.
ZadRidgeBlenderResult marked_record() {
  ZadRidgeBlenderResult r;
  r.n_samples = 99;
  r.candidate_scores = {7.0};
  return r;
}
bool untouched(const ZadRidgeBlenderResult& r) {
  return r.n_samples == 99 && r.candidate_scores == std::vector<double>{7.0} && r.weights.empty();
}

// 0.5 ||Z w - y||^2 + 0.5 r ||w - u||^2 over the out-of-fold table.
double blend_objective(const ZadRidgeBlenderResult& r, const std::vector<double>& Y, const std::vector<double>& w) {
  const int64_t C = r.n_candidates;
  double fit = 0.0, pull = 0.0;
  for (size_t k = 0; k < Y.size(); ++k) {
    double s = 0.0;
    for (int64_t c = 0; c < C; ++c) s += r.oof_candidate_predictions[k * C + c] * w[c];
    fit += (s - Y[k]) * (s - Y[k]);
  }
  for (int64_t c = 0; c < C; ++c) pull += (w[c] - 1.0 / C) * (w[c] - 1.0 / C);
  return 0.5 * fit + 0.5 * r.regularizer * pull;
}

// The invariants of every successful fit: sizes, score rows, weights on the simplex, the
// selection, the blended tables and the input-space map reproducing the blended refits.
void expect_complete(const ZadRidgeBlenderResult& r, const Call& call, const std::string& what) {
  const int64_t n = call.n, p = call.p, q = call.q, C = r.n_candidates, L = static_cast<int64_t>(call.lambdas.size());
  ASSERT_EQ(r.n_samples, n) << what;
  ASSERT_EQ(r.n_features, p) << what;
  ASSERT_EQ(r.n_targets, q) << what;
  EXPECT_EQ(r.profile, call.profile) << what;
  EXPECT_EQ(r.n_chains, call.profile == 1 ? 31 : 12) << what;
  ASSERT_EQ(C, r.n_chains * L) << what;
  ASSERT_EQ(r.candidate_scores.size(), static_cast<size_t>(C * kColumns)) << what;
  ASSERT_EQ(r.weights.size(), static_cast<size_t>(C)) << what;
  ASSERT_EQ(r.oof_candidate_predictions.size(), static_cast<size_t>(n * q * C)) << what;
  ASSERT_EQ(r.candidate_predictions.size(), static_cast<size_t>(n * q * C)) << what;
  ASSERT_EQ(r.oof_predictions.size(), static_cast<size_t>(n * q)) << what;
  ASSERT_EQ(r.predictions.size(), static_cast<size_t>(n * q)) << what;
  ASSERT_EQ(r.input_coefficients.size(), static_cast<size_t>(p * q)) << what;
  ASSERT_EQ(r.intercept.size(), static_cast<size_t>(q)) << what;
  ASSERT_EQ(r.fold_ids.size(), static_cast<size_t>(n)) << what;

  double sum = 0.0;
  int64_t largest = 0;
  for (int64_t c = 0; c < C; ++c) {
    const double* row = r.candidate_scores.data() + c * kColumns;
    EXPECT_EQ(row[0], static_cast<double>(c)) << what;
    EXPECT_EQ(row[1], static_cast<double>(c / L)) << what;
    EXPECT_EQ(row[2], call.lambdas[c % L]) << what;
    EXPECT_EQ(row[4], r.weights[c]) << what;
    EXPECT_GE(r.weights[c], 0.0) << what << " candidate " << c;
    sum += r.weights[c];
    if (r.weights[c] > r.weights[largest]) largest = c;
  }
  EXPECT_NEAR(sum, 1.0, 1e-12) << what;
  EXPECT_EQ(r.selected_candidate_id, largest) << what;
  EXPECT_EQ(r.selected_chain_id, largest / L) << what;
  EXPECT_EQ(r.selected_param, call.lambdas[largest % L]) << what;
  EXPECT_EQ(r.selected_cv_rmse, r.candidate_scores[largest * kColumns + 3]) << what;

  double sse = 0.0;
  for (int64_t e = 0; e < n * q; ++e) {
    double oof = 0.0, fitted = 0.0;
    for (int64_t c = 0; c < C; ++c) {
      oof += r.oof_candidate_predictions[e * C + c] * r.weights[c];
      fitted += r.candidate_predictions[e * C + c] * r.weights[c];
    }
    EXPECT_EQ(r.oof_predictions[e], oof) << what << " element " << e;
    EXPECT_EQ(r.predictions[e], fitted) << what << " element " << e;
    sse += (oof - call.Y[e]) * (oof - call.Y[e]);
  }
  expect_close(r.blend_oof_rmse, std::sqrt(sse / static_cast<double>(n * q)), 1e-14, what + " blend oof rmse");
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t t = 0; t < q; ++t) {
      double s = r.intercept[t];
      for (int64_t j = 0; j < p; ++j) s += call.X[i * p + j] * r.input_coefficients[j * q + t];
      expect_close(s, r.predictions[i * q + t], 1e-9, what + " input-space row " + std::to_string(i));
    }
  }
}

struct ReferenceSet {
  const char* name;
  int n, p, q, profile, cv;
  bool caller_folds;
  const double *X, *Y;
  const int* folds;
  const double *lambdas, *cv_rmse, *oof, *regularizers, *weights;
  size_t n_lambdas, n_candidates, n_regularizers;
};

// One set of tests/fixtures/gen_zad_ridge_blender.py, by its namespace.
#define REFERENCE_SET(ns)                                                                                        \
  ReferenceSet {                                                                                                 \
    #ns, ref::ns::kN, ref::ns::kP, ref::ns::kQ, ref::ns::kProfile, ref::ns::kCv, ref::ns::kCallerFolds,          \
        ref::ns::kX, ref::ns::kY, ref::ns::kFolds, ref::ns::kLambdas, ref::ns::kCvRmse, ref::ns::kOof,           \
        ref::ns::kRegularizers, ref::ns::kWeights, std::size(ref::ns::kLambdas), std::size(ref::ns::kCvRmse), \
        std::size(ref::ns::kRegularizers)                                                                        \
  }
const ReferenceSet kSets[] = {REFERENCE_SET(wide), REFERENCE_SET(tall)};

// The wide set gives caller fold ids with cv inferred; the tall one leaves the contiguous
// folds to cv.
Call reference_call(const ReferenceSet& s, double regularizer) {
  Call call;
  call.set_reference(s.X, s.Y, s.n, s.p, s.q);
  call.profile = s.profile;
  call.cv = s.caller_folds ? 0 : s.cv;
  if (s.caller_folds) call.fold_ids.assign(s.folds, s.folds + s.n);
  call.lambdas.assign(s.lambdas, s.lambdas + s.n_lambdas);
  call.regularizer = regularizer;
  return call;
}

// Each candidate's out-of-fold table (wide: the dual Ridge form, one target; tall: the
// primal form, two targets interleaved candidates fastest) and its RMSE pooled over n q.
TEST(ZadRidgeBlender, CandidatesMatchScikitLearnCrossValPredict) {
  for (const ReferenceSet& s : kSets) {
    const Call call = reference_call(s, s.regularizers[0]);
    qmx_context_s ctx;
    ctx.set_error("stale");
    ZadRidgeBlenderResult r;
    ASSERT_EQ(call.run(ctx, r), QMX_STATUS_OK) << s.name << ": " << ctx.error;
    EXPECT_STREQ(ctx.error, "") << s.name;
    expect_complete(r, call, s.name);
    EXPECT_EQ(r.cv, s.cv) << s.name;
    EXPECT_EQ(r.regularizer, s.regularizers[0]) << s.name;
    EXPECT_EQ(r.fold_ids, std::vector<int32_t>(s.folds, s.folds + s.n)) << s.name;
    ASSERT_EQ(static_cast<size_t>(r.n_candidates), s.n_candidates) << s.name;
    const int64_t C = r.n_candidates;
    for (int64_t c = 0; c < C; ++c) {
      expect_close(r.candidate_scores[c * kColumns + 3], s.cv_rmse[c], 1e-9,
                   std::string(s.name) + " cv rmse of candidate " + std::to_string(c));
    }
    for (int64_t e = 0; e < s.n * s.q * C; ++e) {
      expect_close(r.oof_candidate_predictions[e], s.oof[e], 1e-9, std::string(s.name) + " oof " + std::to_string(e));
    }
  }
}

// Where the 2000 projected-gradient steps reach the optimum (r = ||Z'Z||_F, where the
// weights stay near equal shares, and r = 0.01 ||Z'Z||_F, where they move about 1e-3 away),
// they are SLSQP's; the fixture also checked SLSQP's KKT residual.
TEST(ZadRidgeBlender, ConvergedWeightsMatchSlsqp) {
  for (const ReferenceSet& s : kSets) {
    for (size_t k = 0; k < s.n_regularizers; ++k) {
      const std::string what = std::string(s.name) + " regularizer " + std::to_string(s.regularizers[k]);
      const Call call = reference_call(s, s.regularizers[k]);
      qmx_context_s ctx;
      ZadRidgeBlenderResult r;
      ASSERT_EQ(call.run(ctx, r), QMX_STATUS_OK) << what << ": " << ctx.error;
      expect_complete(r, call, what);
      for (size_t c = 0; c < s.n_candidates; ++c) {
        EXPECT_NEAR(r.weights[c], s.weights[k * s.n_candidates + c], 1e-8) << what << " weight " << c;
      }
    }
  }
}

// Without a pull toward equal shares (or with a weak one) the iteration limit stops the
// descent short of the optimum: the weights are still on the simplex and no worse than
// equal shares. A huge pull keeps them at equal shares.
TEST(ZadRidgeBlender, IterationLimitAndStrongPull) {
  const ReferenceSet& s = kSets[1];
  const double scale = s.regularizers[0];
  for (const double regularizer : {0.0, 1e-3 * scale, 1e-6 * scale}) {
    const std::string what = "regularizer " + std::to_string(regularizer);
    const Call call = reference_call(s, regularizer);
    qmx_context_s ctx;
    ZadRidgeBlenderResult r;
    ASSERT_EQ(call.run(ctx, r), QMX_STATUS_OK) << what << ": " << ctx.error;
    expect_complete(r, call, what);
    const std::vector<double> equal(static_cast<size_t>(r.n_candidates), 1.0 / static_cast<double>(r.n_candidates));
    EXPECT_LT(blend_objective(r, call.Y, r.weights), blend_objective(r, call.Y, equal)) << what;
  }
  const Call call = reference_call(s, 1e12 * scale);
  qmx_context_s ctx;
  ZadRidgeBlenderResult r;
  ASSERT_EQ(call.run(ctx, r), QMX_STATUS_OK) << ctx.error;
  expect_complete(r, call, "huge regularizer");
  for (const double w : r.weights) EXPECT_NEAR(w, 1.0 / static_cast<double>(r.n_candidates), 1e-12);
}

// center_x, scale_x and center_y of the caller's configuration reach every fit: without
// column scaling the candidates are scikit-learn's Ridge(alpha) alone.
TEST(ZadRidgeBlender, ConfigurationReachesEveryFit) {
  const ReferenceSet& s = kSets[1];
  Call call = reference_call(s, s.regularizers[0]);
  call.config.scale_x = 0;
  qmx_context_s ctx;
  ZadRidgeBlenderResult r;
  ASSERT_EQ(call.run(ctx, r), QMX_STATUS_OK) << ctx.error;
  expect_complete(r, call, "unscaled");
  for (int64_t c = 0; c < r.n_candidates; ++c) {
    expect_close(r.candidate_scores[c * kColumns + 3], ref::tall::kCvRmseUnscaled[c], 1e-9,
                 "unscaled cv rmse of candidate " + std::to_string(c));
  }
}

TEST(ZadRidgeBlender, RefusesArgumentsInOrderAndLeavesTheRecord) {
  std::vector<double> nan_x = Call().X, inf_y = Call().Y;
  nan_x[20] = NAN;
  inf_y[3] = INFINITY;
  const std::vector<double> one_row(16, 1.0), one_y(1, 1.0);
  struct Case {
    const char* name;
    std::function<void(Call&)> edit;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {"profile 2 before everything",
       [](Call& c) {
         c.profile = 2;
         c.lambdas.clear();
         c.Xv.dtype = QMX_DTYPE_UNKNOWN;
       },
       1, "ZAD Ridge blender profile must be 0=compact or 1=wide"},
      {"profile -1 is unsigned", [](Call& c) { c.profile = -1; }, 1,
       "ZAD Ridge blender profile must be 0=compact or 1=wide"},
      {"no lambdas", [](Call& c) { c.lambdas.clear(); }, 1, "ZAD Ridge blender requires at least one Ridge lambda"},
      {"null lambdas", [](Call& c) { c.null_lambdas = true; }, 1,
       "ZAD Ridge blender requires at least one Ridge lambda"},
      {"a zero lambda before a bad X",
       [](Call& c) {
         c.lambdas = {1.0, 0.0};
         c.Xv.data = nullptr;
       },
       1, "ZAD Ridge blender lambdas must be finite and > 0"},
      {"a negative lambda", [](Call& c) { c.lambdas = {-1.0}; }, 1, "ZAD Ridge blender lambdas must be finite and > 0"},
      {"a NaN lambda", [](Call& c) { c.lambdas = {NAN}; }, 1, "ZAD Ridge blender lambdas must be finite and > 0"},
      {"an infinite lambda before a bad regularizer",
       [](Call& c) {
         c.lambdas = {INFINITY};
         c.regularizer = -1.0;
       },
       1, "ZAD Ridge blender lambdas must be finite and > 0"},
      {"a negative regularizer before a bad X",
       [](Call& c) {
         c.regularizer = -1e-300;
         c.Xv.dtype = QMX_DTYPE_I32;
       },
       1, "ZAD Ridge blender regularizer must be finite and >= 0"},
      {"a NaN regularizer", [](Call& c) { c.regularizer = NAN; }, 1,
       "ZAD Ridge blender regularizer must be finite and >= 0"},
      {"an infinite regularizer", [](Call& c) { c.regularizer = INFINITY; }, 1,
       "ZAD Ridge blender regularizer must be finite and >= 0"},
      {"X of type I32 before a bad Y",
       [](Call& c) {
         c.Xv.dtype = QMX_DTYPE_I32;
         c.Yv.dtype = QMX_DTYPE_I32;
       },
       1, "X must be a finite F64/F32 matrix"},
      {"X with a zero column stride", [](Call& c) { c.Xv.col_stride = 0; }, 1, "X must be a finite F64/F32 matrix"},
      {"X without data", [](Call& c) { c.Xv.data = nullptr; }, 1, "X must be a finite F64/F32 matrix"},
      {"X without rows", [](Call& c) { c.Xv.rows = 0; }, 1, "X must be non-empty"},
      {"X with NaN", [&](Call& c) { c.Xv = view(nan_x, c.n, c.p); }, 1, "X contains NaN or Inf"},
      {"Y of type I64", [](Call& c) { c.Yv.dtype = QMX_DTYPE_I64; }, 1, "Y must be a finite F64/F32 matrix"},
      {"Y without columns", [](Call& c) { c.Yv.cols = 0; }, 1, "Y must be non-empty"},
      {"Y with infinity before a row mismatch",
       [&](Call& c) {
         c.Yv = view(inf_y, c.n, 1);
         c.Xv.rows = 5;
       },
       1, "Y contains NaN or Inf"},
      {"X of 5 rows and Y of 4",
       [](Call& c) {
         c.Xv.rows = 5;
         c.Yv.rows = 4;
       },
       3, "ZAD Ridge blender: X and Y must have the same rows"},
      {"one row before the folds",
       [&](Call& c) {
         c.Xv = view(one_row, 1, 16);
         c.Yv = view(one_y, 1, 1);
         c.cv = 5;
       },
       1, "ZAD Ridge blender requires at least two rows"},
      {"ids all 0 infer one fold", [](Call& c) { c.cv = 0; c.fold_ids.assign(12, 0); }, 1,
       "ZAD Ridge blender requires at least two folds"},
      {"ids {0, 1} with cv 1", [](Call& c) { c.set_data(2, 16, 1); c.cv = 1; c.fold_ids = {0, 1}; }, 1,
       "ZAD Ridge blender requires at least two folds"},
      {"ids {0, 2, 2, 0} leave fold 1 empty", [](Call& c) { c.set_data(4, 16, 1); c.cv = 0; c.fold_ids = {0, 2, 2, 0}; },
       1, "ZAD Ridge blender requires every fold to contain rows"},
      {"ids of the wrong length", [](Call& c) { c.fold_ids = {0, 1, 0}; }, 1,
       "ZAD Ridge blender fold_ids length must match n_samples"},
      {"a negative id", [](Call& c) { c.set_data(4, 16, 1); c.cv = 0; c.fold_ids = {0, 1, -1, 1}; }, 1,
       "ZAD Ridge blender fold_ids must be non-negative"},
      {"an id beyond cv", [](Call& c) { c.set_data(4, 16, 1); c.cv = 2; c.fold_ids = {0, 1, 2, 1}; }, 1,
       "ZAD Ridge blender fold id is outside cv range"},
      {"one fold holds every row", [](Call& c) { c.set_data(4, 16, 1); c.cv = 2; c.fold_ids = {0, 0, 0, 0}; }, 1,
       "ZAD Ridge blender fold would leave an empty train set"},
      {"cv 1 without ids", [](Call& c) { c.cv = 1; }, 1, "ZAD Ridge blender cv must be in [2, n_samples]"},
      {"cv above n without ids", [](Call& c) { c.cv = 13; }, 1, "ZAD Ridge blender cv must be in [2, n_samples]"},
  };
  for (const Case& tc : cases) {
    Call call;
    tc.edit(call);
    qmx_context_s ctx;
    ZadRidgeBlenderResult r = marked_record();
    EXPECT_EQ(call.run(ctx, r), static_cast<qmx_status_t>(tc.status)) << tc.name;
    EXPECT_STREQ(ctx.error, tc.message) << tc.name;
    EXPECT_TRUE(untouched(r)) << tc.name;
  }
}

// Without fold ids row i goes to fold floor(i cv / n); a fold id pointer with count 0 is
// no fold ids; with ids and cv 0 the fold count is the largest id + 1.
TEST(ZadRidgeBlender, FoldAssignment) {
  struct Case {
    const char* name;
    int32_t cv;
    std::vector<int32_t> ids;
    bool fold_pointer;
    int32_t want_cv;
    std::vector<int32_t> want;
  };
  const Case cases[] = {
      {"n = 10, cv = 4", 4, {}, false, 4, {0, 0, 0, 1, 1, 2, 2, 2, 3, 3}},
      {"a pointer with count 0", 4, {}, true, 4, {0, 0, 0, 1, 1, 2, 2, 2, 3, 3}},
      {"ids with cv inferred", 0, {2, 0, 1, 1, 0, 2, 0, 1, 2, 0}, false, 3, {2, 0, 1, 1, 0, 2, 0, 1, 2, 0}},
      {"ids below a given cv", 3, {1, 0, 1, 2, 0, 2, 0, 1, 2, 0}, false, 3, {1, 0, 1, 2, 0, 2, 0, 1, 2, 0}},
  };
  for (const Case& tc : cases) {
    Call call;
    call.set_data(10, 12, 1);
    call.cv = tc.cv;
    call.fold_ids = tc.ids;
    call.fold_pointer = tc.fold_pointer;
    qmx_context_s ctx;
    ZadRidgeBlenderResult r;
    ASSERT_EQ(call.run(ctx, r), QMX_STATUS_OK) << tc.name << ": " << ctx.error;
    EXPECT_EQ(r.cv, tc.want_cv) << tc.name;
    EXPECT_EQ(r.fold_ids, tc.want) << tc.name;
    expect_complete(r, call, tc.name);
  }
}

// A penalty given twice makes every candidate twin another with the same out-of-fold
// predictions, so the weights come in equal pairs: the lower id of the largest pair wins.
TEST(ZadRidgeBlender, EqualLargestWeightsSelectTheLowerId) {
  Call call;
  call.set_data(20, 16, 2);
  call.cv = 4;
  call.lambdas = {0.5, 0.5};
  call.regularizer = 0.0;
  qmx_context_s ctx;
  ZadRidgeBlenderResult r;
  ASSERT_EQ(call.run(ctx, r), QMX_STATUS_OK) << ctx.error;
  expect_complete(r, call, "twins");
  for (int64_t c = 0; c < r.n_candidates; c += 2) EXPECT_EQ(r.weights[c], r.weights[c + 1]) << "pair " << c;
  EXPECT_EQ(r.selected_candidate_id % 2, 0);
  EXPECT_GT(r.weights[r.selected_candidate_id], 0.0);
}

// X and Y are read through their strides and types: a column-major F32 X and a strided F32
// Y holding the same values as dense F64 copies give the same fit, bit for bit.
TEST(ZadRidgeBlender, ViewsAreReadThroughStridesAndTypes) {
  Call dense;
  dense.set_data(12, 16, 2);
  for (double& v : dense.X) v = static_cast<float>(v);
  for (double& v : dense.Y) v = static_cast<float>(v);
  qmx_context_s ctx;
  ZadRidgeBlenderResult want;
  ASSERT_EQ(dense.run(ctx, want), QMX_STATUS_OK) << ctx.error;

  std::vector<float> x_cols(static_cast<size_t>(dense.n * dense.p)), y_wide(static_cast<size_t>(dense.n * 3), NAN);
  for (int64_t i = 0; i < dense.n; ++i) {
    for (int64_t j = 0; j < dense.p; ++j) x_cols[j * dense.n + i] = static_cast<float>(dense.X[i * dense.p + j]);
    for (int64_t t = 0; t < dense.q; ++t) y_wide[i * 3 + t] = static_cast<float>(dense.Y[i * dense.q + t]);
  }
  Call strided = dense;
  strided.Xv = qmx_matrix_view_t{x_cols.data(), dense.n, dense.p, 1, dense.n, QMX_DTYPE_F32, 0};
  strided.Yv = qmx_matrix_view_t{y_wide.data(), dense.n, dense.q, 3, 1, QMX_DTYPE_F32, 0};
  ZadRidgeBlenderResult got;
  ASSERT_EQ(strided.run(ctx, got), QMX_STATUS_OK) << ctx.error;
  EXPECT_EQ(got.candidate_scores, want.candidate_scores);
  EXPECT_EQ(got.oof_candidate_predictions, want.oof_candidate_predictions);
  EXPECT_EQ(got.candidate_predictions, want.candidate_predictions);
  EXPECT_EQ(got.weights, want.weights);
  EXPECT_EQ(got.input_coefficients, want.input_coefficients);
  EXPECT_EQ(got.intercept, want.intercept);
}

// A chain that cannot transform X, or a Ridge fit that fails, ends the call with the
// callee's status and message: no candidate is skipped.
TEST(ZadRidgeBlender, ChainAndFitFailuresEndTheCall) {
  {
    // Two columns: the first two chains run, the quadratic detrend of the third cannot.
    Call call;
    call.set_data(12, 2, 1);
    qmx_context_s ctx;
    ZadRidgeBlenderResult r;
    EXPECT_EQ(call.run(ctx, r), QMX_STATUS_INVALID_ARGUMENT);
    EXPECT_STREQ(ctx.error, "ZAD detrend degree must be smaller than the column count");
    EXPECT_EQ(r.n_candidates, 24);
    EXPECT_EQ(r.candidate_scores[3 * kColumns], 3.0);  // chain 1 was scored
    EXPECT_TRUE(r.weights.empty());
  }
  {
    // A constant column on the raw chain: with a vanishing penalty the primal Ridge system
    // of the second candidate is singular, after the first candidate succeeded.
    Call call;
    call.set_data(12, 4, 1);
    for (int64_t i = 0; i < call.n; ++i) call.X[i * call.p] = 1.0;
    call.lambdas = {1.0, 1e-300};
    qmx_context_s ctx;
    ZadRidgeBlenderResult r;
    EXPECT_EQ(call.run(ctx, r), QMX_STATUS_NUMERICAL_FAILURE);
    EXPECT_STREQ(ctx.error,
                 "ridge primal back-substitution failed (singular system: lambda=1e-300 does not lift X's deficient "
                 "directions above rounding)");
    EXPECT_GT(r.candidate_scores[3], 0.0);         // the first candidate's cv RMSE
    EXPECT_EQ(r.candidate_scores[kColumns + 3], 0.0);  // the second never finished
    EXPECT_TRUE(r.weights.empty());
  }
}

// Rows of straight lines: a chain that removes lines (detrends 1 and 2, and detrend 1 before a
// derivative: chains 1, 2, 9, 10) leaves only the rows' rounding, which the search transforms
// about a reference row of X carry from X's own values. Such a candidate is the intercept
// alone at every penalty, and the blend follows neither the row order within the folds nor
// a one-ulp nudge of X (the rounding columns, scaled to unit spread, moved the blend by 0.94
// of its size under a nudge). With a 1e-9 signal the chains hold it and the fit its value.
TEST(ZadRidgeBlender, LineRowsLeaveLineRemovingChainsTheInterceptAlone) {
  const struct {
    const char* name;
    int64_t n, p;
    double signal, tolerance;
  } cases[] = {
      {"25 lines of 30 points", 25, 30, 0.0, 1e-6},
      {"40 lines of 24 points", 40, 24, 0.0, 1e-6},
      {"25 lines of 30 points with a 1e-9 signal", 25, 30, 1e-9, 1e-4},
  };
  const int32_t line_removing[] = {1, 2, 9, 10};
  for (const auto& c : cases) {
    const line_rows::Rows d = line_rows::lines(c.n, c.p, c.signal, 171);
    const auto fit = [&](const line_rows::Rows& rows, const char* version) {
      Call call;
      call.set_reference(rows.X.data(), rows.y.data(), rows.n, rows.p, 1);
      call.fold_ids = rows.fold_ids;
      call.cv = 0;
      call.lambdas = {1e-4, 1e-2, 1.0, 100.0};
      call.regularizer = 0.01;
      qmx_context_s ctx;
      ZadRidgeBlenderResult r;
      EXPECT_EQ(call.run(ctx, r), QMX_STATUS_OK) << c.name << ", " << version << ": " << ctx.error;
      return r;
    };
    const ZadRidgeBlenderResult given = fit(d, "as given");
    if (c.signal == 0.0) {
      const double alone = line_rows::intercept_alone_rmse(d);
      for (int64_t k = 0; k < given.n_candidates; ++k) {
        const double* row = given.candidate_scores.data() + k * kColumns;
        if (std::find(std::begin(line_removing), std::end(line_removing), static_cast<int32_t>(row[1])) ==
            std::end(line_removing)) {
          continue;
        }
        expect_close(row[3], alone, 1e-12,
                     std::string(c.name) + ", chain " + std::to_string(row[1]) + " at " + std::to_string(row[2]));
      }
    }
    const std::vector<double> want = line_rows::predict(d, given.input_coefficients, given.intercept.at(0));
    const struct {
      const char* name;
      line_rows::Rows rows;
    } versions[] = {{"rows permuted within their folds", line_rows::permuted_within_folds(d)},
                    {"X nudged by one ulp", line_rows::nudged(d)}};
    for (const auto& v : versions) {
      const ZadRidgeBlenderResult r = fit(v.rows, v.name);
      const std::vector<double> got = line_rows::predict(d, r.input_coefficients, r.intercept.at(0));
      EXPECT_LE(line_rows::relative_move(want, got), c.tolerance) << c.name << ", " << v.name;
    }
  }
}

}  // namespace
