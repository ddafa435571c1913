// The ZAD operator-PLS stack: the per-fold model and its scores against scikit-learn
// (per chain StandardScaler then PLSRegression(scale=False).transform, all chains' scores
// side by side, then Ridge) on SciPy-transformed chain matrices, from
// tests/fixtures/gen_zad_operator_pls_stack.py; the argument and fold refusals in their
// order; the selection, the cut of large component counts and the folded input map.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "fixtures/zad_operator_pls_stack_ref.hpp"
#include "sweep/moments_test_support.hpp"
#include "zad/chains.hpp"
#include "zad/operator_pls_stack.hpp"
#include "zad/zad_fit_inputs.hpp"
#include "zad/zad_operator_pls_stack.hpp"

namespace {

namespace ref = zad_operator_pls_stack_ref;
using moments_test::view;
using qmx::core::Config;
using qmx::core::ZadOperatorPlsStackResult;

// A spec id runs over the alphas fastest: spec s takes count s / 2 and alpha s % 2, so spec 3 is
// the second count with the second alpha.
constexpr size_t kSpecs = 4;  // counts x alphas of the fixture
constexpr int kFolds = 3;

// |got - want| <= tol * max(1, |want|).
void expect_close(double got, double want, double tol, const std::string& what) {
  // The bound is absolute for references below 1 in magnitude and relative above. A NaN result
  // fails, since no comparison with NaN is true.
  EXPECT_LE(std::fabs(got - want), tol * std::fmax(1.0, std::fabs(want))) << what << ": " << got << " vs " << want;
}

// One call's arguments; the defaults are a valid call on a small data set.
struct Call {
  // The views point into X and Y of the same object. A copied Call therefore still views the
  // vectors of its source until its views are set again, while writing to the elements in place
  // keeps them valid.
  int64_t n = 10, p = 8;
  std::vector<double> X, Y;
  qmx_matrix_view_t Xv{}, Yv{};
  int profile = 0;
  int cv = 3;
  std::vector<int32_t> fold_ids;
  bool fold_pointer = false;  // a non-null fold id pointer even when fold_ids is empty
  std::vector<int32_t> components{1, 2};
  std::vector<double> alphas{0.5, 2.0};
  double std_penalty = 0.0, gap_penalty = 0.0;
  Config config;

  Call() { set_data(10, 8); }

  // Smooth rows plus noise; y linear in them plus noise.
  void set_data(int64_t rows, int64_t cols) {
    // Rows and columns are stored first because the loops and both views read them. The views are
    // rebuilt last, since assigning the vectors may move their storage.
    n = rows;
    p = cols;
    X = moments_test::uniform(static_cast<size_t>(n * p), 7);
    const std::vector<double> shape = moments_test::uniform(static_cast<size_t>(n), 8);
    Y.assign(static_cast<size_t>(n), 0.0);
    for (int64_t i = 0; i < n; ++i) {
      for (int64_t j = 0; j < p; ++j) {
        X[i * p + j] = 0.3 * X[i * p + j] + shape[i] * std::sin(0.4 * static_cast<double>(j)) + 1.0;
        // The weights repeat 1, -0.5, -0.5 along the columns, so the target depends on every
        // column and a model has real signal to find.
        Y[i] += X[i * p + j] * (j % 3 == 0 ? 1.0 : -0.5);
      }
    }
    Xv = view(X, n, p);
    Yv = view(Y, n, 1);
  }

  // Empty lists are passed as a null pointer with count 0. With fold_pointer set and no ids, the
  // pointer is valid but its count is still 0, which must mean that no ids were given.
  qmx_status_t run(qmx_context_s& ctx, ZadOperatorPlsStackResult& r) const {
    static const int32_t kUnread = 1;
    const int32_t* ids = !fold_ids.empty() ? fold_ids.data() : fold_pointer ? &kUnread : nullptr;
    return qmx::core::fit_zad_operator_pls_stack(
        ctx, config, Xv, Yv, profile, cv, ids, static_cast<int64_t>(fold_ids.size()),
        components.empty() ? nullptr : components.data(), static_cast<int64_t>(components.size()),
        alphas.empty() ? nullptr : alphas.data(), static_cast<int64_t>(alphas.size()), std_penalty, gap_penalty, r);
  }
};

// A record no call fills this way.
ZadOperatorPlsStackResult marked_record() {
  // Ninety-nine samples and a single score of 7 are values that no data set here produces, so
  // finding them after a refused call shows that the record was not reset or partly filled.
  ZadOperatorPlsStackResult r;
  r.n_samples = 99;
  r.candidate_scores = {7.0};
  return r;
}
// Two fields stand for the whole record: one scalar and one vector, both of which a successful fit
// overwrites.
bool untouched(const ZadOperatorPlsStackResult& r) {
  return r.n_samples == 99 && r.candidate_scores == std::vector<double>{7.0};
}

// The invariants of a successful fit: sizes, the selection pointing at the first lowest
// criterion, features times coefficients giving the predictions, and the folded map
// reproducing them from the raw spectra.
void expect_complete(const ZadOperatorPlsStackResult& r, const std::vector<double>& X, int64_t n, int64_t p,
                     const std::string& what) {
  // A fatal assertion in this helper returns from the helper only, and the calling test goes on.
  // The size checks come before the loops that index the vectors for that reason.
  ASSERT_EQ(r.n_samples, n) << what;
  ASSERT_EQ(r.n_features, p) << what;
  EXPECT_EQ(r.n_targets, 1) << what;
  // A grid row has seven columns: spec id, component count, alpha, out-of-fold RMSE, its standard
  // deviation over the folds, training RMSE and criterion. The code below reads them by these
  // positions.
  ASSERT_EQ(r.candidate_scores.size(), static_cast<size_t>(r.n_specs * 7)) << what;
  ASSERT_EQ(r.fold_scores.size(), static_cast<size_t>(r.n_specs * r.cv)) << what;
  double best = INFINITY;
  int64_t first_best = -1;
  for (int64_t s = 0; s < r.n_specs; ++s) {
    EXPECT_EQ(r.candidate_scores[s * 7], static_cast<double>(s)) << what;
    // The strict comparison keeps the earliest spec among equal ones, and an infinite or NaN
    // criterion can never become the best.
    if (r.candidate_scores[s * 7 + 6] < best) {
      best = r.candidate_scores[s * 7 + 6];
      first_best = s;
    }
  }
  ASSERT_EQ(r.selected_spec_id, first_best) << what;
  const double* row = r.candidate_scores.data() + first_best * 7;
  EXPECT_EQ(r.selected_components, static_cast<int32_t>(row[1])) << what;
  EXPECT_EQ(r.selected_alpha, row[2]) << what;
  EXPECT_EQ(r.selected_oof_rmse, row[3]) << what;
  EXPECT_EQ(r.selected_train_rmse, row[5]) << what;
  EXPECT_EQ(r.selected_criterion, row[6]) << what;
  // The offsets are cumulative: chain c owns the feature columns from offset c up to, but not
  // including, offset c + 1. That takes one entry more than there are chains, and the last one is
  // the total width.
  ASSERT_EQ(r.operator_feature_offsets.size(), static_cast<size_t>(r.n_operators + 1)) << what;
  EXPECT_EQ(r.operator_feature_offsets.front(), 0) << what;
  EXPECT_EQ(r.operator_feature_offsets.back(), r.n_operator_features) << what;
  const int64_t K = r.n_operator_features;
  ASSERT_EQ(r.stack_features.size(), static_cast<size_t>(n * K)) << what;
  ASSERT_EQ(r.coefficients.size(), static_cast<size_t>(K)) << what;
  ASSERT_EQ(r.intercept.size(), 1u) << what;
  ASSERT_EQ(r.predictions.size(), static_cast<size_t>(n)) << what;
  ASSERT_EQ(r.oof_predictions.size(), static_cast<size_t>(n)) << what;
  ASSERT_EQ(r.input_coefficients.size(), static_cast<size_t>(p)) << what;
  ASSERT_EQ(r.input_intercept.size(), 1u) << what;
  for (int64_t i = 0; i < n; ++i) {
    // The sum starts at the intercept and adds the features in ascending order. The comparison is
    // exact, so another order could fail on rounding alone.
    double s = r.intercept[0];
    for (int64_t k = 0; k < K; ++k) s += r.stack_features[i * K + k] * r.coefficients[k];
    EXPECT_EQ(s, r.predictions[i]) << what << " row " << i;
    // The folded map reaches the same prediction through different arithmetic, straight from the
    // raw columns, so it is held to a tolerance instead of to the bit.
    double folded = r.input_intercept[0];
    for (int64_t j = 0; j < p; ++j) folded += X[i * p + j] * r.input_coefficients[j];
    expect_close(folded, r.predictions[i], 1e-9, what + " folded map row " + std::to_string(i));
  }
}

// The fixture's criterion of spec s, from its per-fold RMSEs.
double reference_criterion(const double* fold_rmse, const double* train_rmse, double* oof, double* sd,
                           double* train) {
  // Fold RMSEs are averaged with equal weight per fold, not pooled over rows. For fold values 1,
  // 2, 3 the mean is 2, the squared deviations sum to 2, and dividing by kFolds - 1 = 2 gives a
  // deviation of 1.
  double sum = 0.0, train_sum = 0.0;
  for (int f = 0; f < kFolds; ++f) {
    sum += fold_rmse[f];
    train_sum += train_rmse[f];
  }
  *oof = sum / kFolds;
  *train = train_sum / kFolds;
  double ss = 0.0;
  for (int f = 0; f < kFolds; ++f) ss += (fold_rmse[f] - *oof) * (fold_rmse[f] - *oof);
  *sd = std::sqrt(ss / (kFolds - 1));
  // The gap counts only when the held-out error exceeds the training error. With means 2.0 and 1.5
  // it is 0.5; with the two swapped it is 0, so a negative gap never lowers the criterion.
  const double gap = std::fmax(*oof - *train, 0.0);
  return *sd * ref::kStdPenalty + *oof + gap * ref::kGapPenalty;
}

// Expected values for one operator bank. The pointers refer to the fixture's constant arrays and
// own nothing; each array is laid out row by row with one row per spec.
struct ReferenceProfile {
  int profile;
  // Size the built bank must have; a chain added to or dropped from the bank makes the reference
  // predictions meaningless, so it is checked first.
  int64_t chains;
  const double* fold_rmse;   // spec x fold
  const double* train_rmse;  // spec x fold
  const double* oof;         // spec x n
  // Predictions of the model fitted on all rows, unlike the held-out ones in oof.
  const double* final;       // spec x n
};
constexpr ReferenceProfile kReferenceProfiles[] = {
    {0, 12, ref::kProfile0FoldRmse, ref::kProfile0TrainRmse, ref::kProfile0Oof, ref::kProfile0Final},
    {1, 31, ref::kProfile1FoldRmse, ref::kProfile1TrainRmse, ref::kProfile1Oof, ref::kProfile1Final},
};

Call reference_call(int profile) {
  Call call;
  call.n = ref::kN;
  call.p = ref::kP;
  call.X.assign(ref::kX, ref::kX + ref::kN * ref::kP);
  call.Y.assign(ref::kY, ref::kY + ref::kN);
  // The constructor made views of its own small data set, and the assignments above replaced both
  // the contents and the shape, so the views must be made anew. They survive the return because
  // moving a vector keeps its buffer.
  call.Xv = view(call.X, call.n, call.p);
  call.Yv = view(call.Y, call.n, 1);
  call.profile = profile;
  call.cv = 0;  // inferred from the ids
  call.fold_ids.assign(ref::kFolds, ref::kFolds + ref::kN);
  call.components.assign(std::begin(ref::kCounts), std::end(ref::kCounts));
  call.alphas.assign(std::begin(ref::kAlphas), std::end(ref::kAlphas));
  call.std_penalty = ref::kStdPenalty;
  call.gap_penalty = ref::kGapPenalty;
  return call;
}

// Every spec's per-fold held-out predictions, fold RMSEs and training RMSEs, scored on our
// own chain matrices, against the scikit-learn pipeline on SciPy's.
TEST(ZadOperatorPlsStack, SpecScoresMatchScikitLearnPipelinePerFold) {
  for (const ReferenceProfile& rp : kReferenceProfiles) {
    const std::string what = "profile " + std::to_string(rp.profile);
    const Call call = reference_call(rp.profile);
    qmx_context_s ctx;
    // The scoring function works on ready chain matrices, so the test builds the bank and
    // transforms the spectra itself, one block per chain in bank order.
    const std::vector<qmx::core::zad::ChainSpec> chains = qmx::core::zad::build_bank(rp.profile);
    ASSERT_EQ(static_cast<int64_t>(chains.size()), rp.chains);
    qmx::core::zad::ChainBlocks blocks(chains.size());
    for (size_t c = 0; c < chains.size(); ++c) {
      ASSERT_EQ(qmx::core::zad::transform_chain(&ctx, chains[c], call.Xv, blocks[c], qmx::core::zad::kSweepChainRule),
                QMX_STATUS_OK)
          << ctx.error;
    }
    qmx::core::zad::ZadFolds folds;
    // A count of 0 together with ids leaves the number of folds to be read from the ids, which
    // hold three.
    ASSERT_EQ(qmx::core::zad::assign_zad_folds(ctx, "test", call.n, 0, call.fold_ids.data(), call.n, folds),
              QMX_STATUS_OK);
    for (size_t s = 0; s < kSpecs; ++s) {
      const std::string spec = what + " spec " + std::to_string(s);
      qmx::core::zad::SpecScore score;
      std::vector<double> oof;
      // The rows of each fold are passed as separate test and training lists, and the optional
      // last argument collects the held-out predictions in the original row order.
      ASSERT_EQ(qmx::core::zad::score_spec(ctx, call.config, blocks, call.Y, call.p, folds.test_rows,
                                           folds.train_rows, call.components[s / 2], call.alphas[s % 2],
                                           ref::kStdPenalty, ref::kGapPenalty, score, &oof),
                QMX_STATUS_OK)
          << ctx.error;
      for (int64_t i = 0; i < call.n; ++i) {
        expect_close(oof[i], rp.oof[s * ref::kN + i], 1e-10, spec + " oof row " + std::to_string(i));
      }
      ASSERT_EQ(score.fold_rmse.size(), static_cast<size_t>(kFolds));
      for (int f = 0; f < kFolds; ++f) {
        expect_close(score.fold_rmse[f], rp.fold_rmse[s * kFolds + f], 1e-10, spec + " fold rmse");
      }
      double oof_rmse, sd, train;
      const double criterion = reference_criterion(rp.fold_rmse + s * kFolds, rp.train_rmse + s * kFolds, &oof_rmse,
                                                   &sd, &train);
      expect_close(score.oof_rmse, oof_rmse, 1e-10, spec + " oof rmse");
      // The deviation is built from differences between nearly equal fold errors, which cancels
      // leading digits, so it gets ten times the tolerance of the means.
      expect_close(score.oof_rmse_std, sd, 1e-9, spec + " oof rmse std");
      expect_close(score.train_rmse, train, 1e-10, spec + " train rmse");
      expect_close(score.criterion, criterion, 1e-10, spec + " criterion");
    }
  }
}

// The whole fit: the grid's rows, the selection, the selected spec's out-of-fold
// predictions, and the final model on all rows against the same pipeline fitted there.
TEST(ZadOperatorPlsStack, FitMatchesScikitLearnAndFoldsToTheRawSpectra) {
  for (const ReferenceProfile& rp : kReferenceProfiles) {
    const std::string what = "profile " + std::to_string(rp.profile);
    const Call call = reference_call(rp.profile);
    qmx_context_s ctx;
    // An old message is planted so that the empty error after the call proves that a successful
    // fit clears it.
    ctx.set_error("stale");
    ZadOperatorPlsStackResult r;
    ASSERT_EQ(call.run(ctx, r), QMX_STATUS_OK) << ctx.error;
    EXPECT_STREQ(ctx.error, "") << what;
    EXPECT_EQ(r.profile, rp.profile);
    EXPECT_EQ(r.cv, kFolds) << what;
    EXPECT_EQ(r.n_operators, rp.chains) << what;
    EXPECT_EQ(r.n_specs, static_cast<int64_t>(kSpecs)) << what;
    EXPECT_EQ(r.std_penalty, ref::kStdPenalty);
    EXPECT_EQ(r.gap_penalty, ref::kGapPenalty);
    EXPECT_EQ(r.fold_ids, call.fold_ids) << what;
    // The expected winner is worked out from the fixture's errors alone, so it does not depend on
    // the scores in the record under test.
    int64_t want_selected = -1;
    double best = INFINITY;
    for (size_t s = 0; s < kSpecs; ++s) {
      const double* row = r.candidate_scores.data() + s * 7;
      double oof_rmse, sd, train;
      const double criterion = reference_criterion(rp.fold_rmse + s * kFolds, rp.train_rmse + s * kFolds, &oof_rmse,
                                                   &sd, &train);
      EXPECT_EQ(row[1], static_cast<double>(call.components[s / 2])) << what;
      EXPECT_EQ(row[2], call.alphas[s % 2]) << what;
      expect_close(row[3], oof_rmse, 1e-10, what + " oof rmse");
      expect_close(row[4], sd, 1e-9, what + " std");
      expect_close(row[5], train, 1e-10, what + " train rmse");
      expect_close(row[6], criterion, 1e-10, what + " criterion");
      for (int f = 0; f < kFolds; ++f) {
        expect_close(r.fold_scores[s * kFolds + f], rp.fold_rmse[s * kFolds + f], 1e-10, what + " fold score");
      }
      if (criterion < best) {
        best = criterion;
        want_selected = static_cast<int64_t>(s);
      }
    }
    expect_complete(r, call.X, call.n, call.p, what);
    // The helper has shown that the record picked the lowest of its own scores; this shows that
    // the fixture agrees. It is fatal because the index is used next to find the reference rows.
    ASSERT_EQ(r.selected_spec_id, want_selected) << what;
    for (int64_t i = 0; i < call.n; ++i) {
      expect_close(r.oof_predictions[i], rp.oof[want_selected * ref::kN + i], 1e-10, what + " oof");
      expect_close(r.predictions[i], rp.final[want_selected * ref::kN + i], 1e-10, what + " final prediction");
    }
    // Every chain keeps the selected count on these data.
    for (int64_t c = 0; c < rp.chains; ++c) {
      // The difference between neighbouring offsets is the width of one chain, so equality here
      // means that no chain's count was cut.
      EXPECT_EQ(r.operator_feature_offsets[c + 1] - r.operator_feature_offsets[c], r.selected_components) << what;
    }
    // The second scoring of the selected spec reuses the grid's features: its out-of-fold
    // predictions give the grid's fold scores exactly.
    for (int f = 0; f < kFolds; ++f) {
      // The RMSE of fold f is rebuilt from the rows held out in it: squared errors are summed in
      // row order, divided by the number of those rows, then rooted. Features computed afresh with
      // different rounding would break the exact match.
      double sse = 0.0;
      int64_t m = 0;
      for (int64_t i = 0; i < call.n; ++i) {
        if (call.fold_ids[i] != f) continue;
        const double e = call.Y[i] - r.oof_predictions[i];
        sse += e * e;
        ++m;
      }
      EXPECT_EQ(std::sqrt(sse / static_cast<double>(m)), r.fold_scores[r.selected_spec_id * kFolds + f]) << what;
    }
  }
}

TEST(ZadOperatorPlsStack, RefusesArgumentsInOrderAndLeavesTheRecord) {
  // With 8 columns, element 13 lies in row 1, column 5, so the check for finite values has to look
  // beyond the first row.
  std::vector<double> nan_x = Call().X, inf_y = Call().Y;
  nan_x[13] = NAN;
  inf_y[4] = INFINITY;
  // These vectors outlive the loop below, as the edits that use them store only a view and the
  // call reads it later.
  const std::vector<double> one_row(8, 1.0), one_y(1, 1.0);
  struct Case {
    const char* name;
    std::function<void(Call&)> edit;
    int status;
    const char* message;
  };
  // Several cases carry two faults at once and expect the message of the one tested first. Profile
  // 2 with no components must report the profile, and a zero count with a negative alpha must
  // report the count. Reordering the checks in the fit changes these messages.
  const Case cases[] = {
      {"profile 2 before empty components", [](Call& c) { c.profile = 2; c.components.clear(); }, 1,
       "ZAD operator PLS stack profile must be 0=compact or 1=wide"},
      {"profile -1 is unsigned", [](Call& c) { c.profile = -1; }, 1,
       "ZAD operator PLS stack profile must be 0=compact or 1=wide"},
      {"no components before no alphas", [](Call& c) { c.components.clear(); c.alphas.clear(); }, 1,
       "ZAD operator PLS stack components must not be empty"},
      {"no alphas", [](Call& c) { c.alphas.clear(); }, 1, "ZAD operator PLS stack alphas must not be empty"},
      {"NaN std penalty", [](Call& c) { c.std_penalty = NAN; }, 1,
       "ZAD operator PLS stack penalties must be finite and non-negative"},
      {"negative gap penalty", [](Call& c) { c.gap_penalty = -1e-3; }, 1,
       "ZAD operator PLS stack penalties must be finite and non-negative"},
      {"infinite gap penalty", [](Call& c) { c.gap_penalty = INFINITY; }, 1,
       "ZAD operator PLS stack penalties must be finite and non-negative"},
      {"row mismatch read from counts before an invalid Y", [](Call& c) { c.Yv.rows = 9; c.Yv.dtype = QMX_DTYPE_I32; },
       3, "ZAD operator PLS stack X and Y rows must match"},
      {"two targets before a bad X", [](Call& c) { c.Yv.cols = 2; c.Xv.dtype = QMX_DTYPE_UNKNOWN; }, 1,
       "ZAD operator PLS stack currently supports one Y target"},
      {"X of type I32", [](Call& c) { c.Xv.dtype = QMX_DTYPE_I32; }, 1, "X must be a finite F64/F32 matrix"},
      {"X with a negative stride", [](Call& c) { c.Xv.col_stride = -1; }, 1, "X must be a finite F64/F32 matrix"},
      {"X without data", [](Call& c) { c.Xv.data = nullptr; }, 1, "X must be a finite F64/F32 matrix"},
      {"X without columns", [](Call& c) { c.Xv.cols = 0; }, 1, "X must be non-empty"},
      {"X with NaN before bad components", [&](Call& c) { c.Xv = view(nan_x, c.n, c.p); c.components = {0}; }, 1,
       "X contains NaN or Inf"},
      {"Y with infinity", [&](Call& c) { c.Yv = view(inf_y, c.n, 1); }, 1, "Y contains NaN or Inf"},
      {"a zero count", [](Call& c) { c.components = {2, 0}; c.alphas = {-1.0}; }, 1,
       "ZAD operator PLS stack components must be positive"},
      {"a negative alpha", [](Call& c) { c.alphas = {1.0, -1.0}; }, 1,
       "ZAD operator PLS stack alphas must be finite and >= 0"},
      {"a NaN alpha", [](Call& c) { c.alphas = {NAN}; }, 1, "ZAD operator PLS stack alphas must be finite and >= 0"},
      {"one row", [&](Call& c) { c.Xv = view(one_row, 1, 8); c.Yv = view(one_y, 1, 1); }, 1,
       "ZAD operator PLS stack requires at least two rows"},
  };
  for (const Case& tc : cases) {
    // A fresh valid call per case keeps one edit from leaking into the next, so the refusal
    // belongs to the faults planted here.
    Call call;
    tc.edit(call);
    qmx_context_s ctx;
    ZadOperatorPlsStackResult r = marked_record();
    EXPECT_EQ(call.run(ctx, r), static_cast<qmx_status_t>(tc.status)) << tc.name;
    EXPECT_STREQ(ctx.error, tc.message) << tc.name;
    EXPECT_TRUE(untouched(r)) << tc.name;
  }
}

TEST(ZadOperatorPlsStack, FoldsFromIdsOrContiguousBlocks) {
  struct Case {
    const char* name;
    int64_t n;
    int cv;
    std::vector<int32_t> ids;
    const char* message;  // null: accepted, with `want` as the folds
    std::vector<int32_t> want;
  };
  // Without a cv the number of folds is the largest id plus one: ids that are all 0 give one fold,
  // and 2, 0, 1, 1, 0, 2 give three. Without ids the rows are cut into blocks whose sizes differ
  // by at most one, the longer first: 10 rows in 3 folds become 4, 3 and 3.
  const Case cases[] = {
      {"ids leave fold 2 empty", 4, 3, {0, 0, 1, 1}, "ZAD operator PLS stack requires every fold to contain rows", {}},
      {"ids all 0 infer one fold", 4, 0, {0, 0, 0, 0}, "ZAD operator PLS stack requires at least two folds", {}},
      {"cv 1 with ids", 4, 1, {0, 1, 0, 1}, "ZAD operator PLS stack requires at least two folds", {}},
      {"ids of the wrong length", 4, 0, {0, 1, 0}, "ZAD operator PLS stack fold_ids length must match n_samples", {}},
      {"a negative id", 4, 0, {0, 1, -1, 1}, "ZAD operator PLS stack fold_ids must be non-negative", {}},
      {"an id beyond cv", 4, 2, {0, 1, 2, 1}, "ZAD operator PLS stack fold id is outside cv range", {}},
      {"one fold holds every row", 4, 2, {0, 0, 0, 0}, "ZAD operator PLS stack fold would leave an empty train set",
       {}},
      {"a huge id infers more folds than rows", 4, 0, {0, 1, INT32_MAX, 1},
       "ZAD operator PLS stack requires every fold to contain rows", {}},
      {"cv 1 without ids", 4, 1, {}, "ZAD operator PLS stack cv must be in [2, n_samples]", {}},
      {"cv above n without ids", 4, 5, {}, "ZAD operator PLS stack cv must be in [2, n_samples]", {}},
      {"contiguous blocks", 10, 3, {}, nullptr, {0, 0, 0, 0, 1, 1, 1, 2, 2, 2}},
      {"ids with cv inferred", 6, 0, {2, 0, 1, 1, 0, 2}, nullptr, {2, 0, 1, 1, 0, 2}},
  };
  for (const Case& tc : cases) {
    Call call;
    // The data are rebuilt for the row count of the case before the folds are set; one component
    // and one alpha keep the grid to a single spec.
    call.set_data(tc.n, 8);
    call.cv = tc.cv;
    call.fold_ids = tc.ids;
    call.components = {1};
    call.alphas = {1.0};
    qmx_context_s ctx;
    ZadOperatorPlsStackResult r = marked_record();
    const qmx_status_t s = call.run(ctx, r);
    // A null message marks the accepted cases; the refused ones must also leave the record as it
    // was.
    if (tc.message != nullptr) {
      EXPECT_EQ(s, QMX_STATUS_INVALID_ARGUMENT) << tc.name;
      EXPECT_STREQ(ctx.error, tc.message) << tc.name;
      EXPECT_TRUE(untouched(r)) << tc.name;
      continue;
    }
    ASSERT_EQ(s, QMX_STATUS_OK) << tc.name << ": " << ctx.error;
    EXPECT_EQ(r.fold_ids, tc.want) << tc.name;
    // Both accepted cases have three folds, one by request and one inferred from the ids; a new
    // accepted case with another count would need its own expected value.
    EXPECT_EQ(r.cv, 3) << tc.name;
  }
  // A fold id pointer with count 0 is no fold ids: cv makes contiguous blocks.
  Call call;
  call.fold_pointer = true;
  qmx_context_s ctx;
  ZadOperatorPlsStackResult r;
  ASSERT_EQ(call.run(ctx, r), QMX_STATUS_OK) << ctx.error;
  EXPECT_EQ(r.fold_ids, (std::vector<int32_t>{0, 0, 0, 0, 1, 1, 1, 2, 2, 2}));
}

// With no penalties the criterion is the mean of the per-fold RMSEs; equal specs (the same
// count and alpha twice, a count repeated later in the grid) score bit-identically and the
// lower id wins.
TEST(ZadOperatorPlsStack, PenaltyFreeCriterionAndTiesKeepTheLowerId) {
  Call call;
  call.set_data(24, 16);
  call.cv = 4;
  // The grid has six specs. Specs 0, 1, 4 and 5 have 3 components and specs 2 and 3 have 1, all
  // with alpha 0.5, so there are just two distinct models.
  call.components = {3, 1, 3};
  call.alphas = {0.5, 0.5};
  qmx_context_s ctx;
  ZadOperatorPlsStackResult r;
  ASSERT_EQ(call.run(ctx, r), QMX_STATUS_OK) << ctx.error;
  expect_complete(r, call.X, call.n, call.p, "ties");
  for (int64_t s = 0; s < r.n_specs; ++s) {
    double sum = 0.0;
    for (int f = 0; f < r.cv; ++f) sum += r.fold_scores[s * r.cv + f];
    // The sum is multiplied by the reciprocal of the fold count to follow the same rounding as the
    // fit; for 4 folds the reciprocal 0.25 is exact.
    EXPECT_EQ(r.candidate_scores[s * 7 + 6], sum * (1.0 / r.cv)) << "spec " << s;
    EXPECT_EQ(r.candidate_scores[s * 7 + 6], r.candidate_scores[s * 7 + 3]) << "spec " << s;
  }
  for (const auto& [a, b] : {std::pair{0, 1}, std::pair{0, 4}, std::pair{0, 5}, std::pair{2, 3}}) {
    // Columns 3 to 6 hold the scores; the id, count and alpha before them are left out because the
    // ids differ by design.
    for (int col = 3; col < 7; ++col) EXPECT_EQ(r.candidate_scores[a * 7 + col], r.candidate_scores[b * 7 + col]);
  }
  // Which of the two models wins depends on the data, but the winner must be the first spec of its
  // group: 0 for three components, 2 for one.
  EXPECT_TRUE(r.selected_spec_id == 0 || r.selected_spec_id == 2) << r.selected_spec_id;
}

// Counts above p or the training rows less one are cut per chain; the record reports the
// requested count and the chains' widths through the offsets. Alpha 0 takes the Ridge
// fit's zero-penalty path.
TEST(ZadOperatorPlsStack, LargeCountsAreCutAndAlphaZeroIsAccepted) {
  struct Case {
    int64_t n, p;
    int64_t raw_width;  // of the final fit on all n rows: min(50, p, n - 1)
  };
  // For 40 rows and 6 columns the column count is the limit, min(50, 6, 39) = 6. For 8 rows and 30
  // columns it is the rows less one, min(50, 30, 7) = 7.
  for (const Case& tc : {Case{40, 6, 6}, Case{8, 30, 7}}) {
    const std::string what = "n " + std::to_string(tc.n) + " p " + std::to_string(tc.p);
    Call call;
    call.set_data(tc.n, tc.p);
    call.cv = 2;
    call.components = {50};
    call.alphas = {0.0};
    qmx_context_s ctx;
    ZadOperatorPlsStackResult r;
    ASSERT_EQ(call.run(ctx, r), QMX_STATUS_OK) << what << ": " << ctx.error;
    expect_complete(r, call.X, call.n, call.p, what);
    // The record keeps the count that was asked for, even though no chain reaches it; the real
    // widths are found in the offsets.
    EXPECT_EQ(r.selected_components, 50) << what;
    EXPECT_EQ(r.selected_alpha, 0.0) << what;
    // The first offset after 0 is the width of chain 0, which has to reach the full limit.
    EXPECT_EQ(r.operator_feature_offsets[1], tc.raw_width) << what;
    for (int64_t c = 0; c < r.n_operators; ++c) {
      const int32_t width = r.operator_feature_offsets[c + 1] - r.operator_feature_offsets[c];
      // Other chains may run out of components earlier, but none drops out altogether and none
      // exceeds the limit.
      EXPECT_GE(width, 1) << what;
      EXPECT_LE(width, tc.raw_width) << what;
    }
  }
}

// A target that is zero on every training row stops every chain's extraction at once:
// each chain contributes one zero column, and the model predicts 0.
TEST(ZadOperatorPlsStack, ZeroTargetGivesOneZeroColumnPerChain) {
  Call call;
  // Filling in place changes the values without moving the storage, so the view of Y made by the
  // constructor sees the zeros.
  std::fill(call.Y.begin(), call.Y.end(), 0.0);
  call.components = {4};
  qmx_context_s ctx;
  ZadOperatorPlsStackResult r;
  ASSERT_EQ(call.run(ctx, r), QMX_STATUS_OK) << ctx.error;
  expect_complete(r, call.X, call.n, call.p, "zero target");
  EXPECT_EQ(r.n_operator_features, r.n_operators);
  // With one column per chain, the offsets simply count up from 0 to the number of chains.
  for (int64_t c = 0; c <= r.n_operators; ++c) EXPECT_EQ(r.operator_feature_offsets[c], c);
  for (const double v : r.stack_features) EXPECT_EQ(v, 0.0);
  for (const double v : r.predictions) EXPECT_EQ(v, 0.0);
  for (const double v : r.input_coefficients) EXPECT_EQ(v, 0.0);
  // Both alphas predict the zero target perfectly and tie, so the lower id is kept.
  EXPECT_EQ(r.selected_spec_id, 0);
}

// F32 values and strided F64 views give exactly the result of the same values given as a
// contiguous F64 matrix.
TEST(ZadOperatorPlsStack, F32AndStridedInputsMatchContiguousF64) {
  Call base;
  std::vector<float> x32(base.X.size()), y32(base.Y.size());
  for (size_t i = 0; i < x32.size(); ++i) x32[i] = static_cast<float>(base.X[i]);
  for (size_t i = 0; i < y32.size(); ++i) y32[i] = static_cast<float>(base.Y[i]);
  // The reference takes the values after rounding to float and holds them as doubles. Comparing
  // with the unrounded originals would measure the loss of the conversion and not how the input is
  // read.
  Call widened = base;
  for (size_t i = 0; i < x32.size(); ++i) widened.X[i] = x32[i];
  for (size_t i = 0; i < y32.size(); ++i) widened.Y[i] = y32[i];
  // The copy brought along views of the original's vectors; without these two lines the reference
  // would be fitted on the unrounded data.
  widened.Xv = view(widened.X, base.n, base.p);
  widened.Yv = view(widened.Y, base.n, 1);

  Call f32 = widened;
  f32.Xv = qmx_matrix_view_t{x32.data(), base.n, base.p, base.p, 1, QMX_DTYPE_F32, 0};
  f32.Yv = qmx_matrix_view_t{y32.data(), base.n, 1, 1, 1, QMX_DTYPE_F32, 0};
  // Column-major storage with a gap: every element elsewhere, same values.
  std::vector<double> strided(static_cast<size_t>(2 * base.n * base.p), -7.0);
  // Element (i, j) goes to 2 * (j * n + i), so with 10 rows element (1, 2) lands at 42. The unused
  // odd positions keep -7, which would change the results if a stride were ignored.
  for (int64_t i = 0; i < base.n; ++i)
    for (int64_t j = 0; j < base.p; ++j) strided[2 * (j * base.n + i)] = widened.X[i * base.p + j];
  Call colmajor = widened;
  // Stepping one row moves 2 elements and stepping one column moves 2n. Y keeps the contiguous
  // view, so only the reading of X differs from the reference.
  colmajor.Xv = qmx_matrix_view_t{strided.data(), base.n, base.p, 2, 2 * base.n, QMX_DTYPE_F64, 0};

  qmx_context_s ctx;
  ZadOperatorPlsStackResult want;
  ASSERT_EQ(widened.run(ctx, want), QMX_STATUS_OK) << ctx.error;
  for (const Call* c : {&f32, &colmajor}) {
    const std::string what = c == &f32 ? "F32" : "strided";
    ZadOperatorPlsStackResult got;
    ASSERT_EQ(c->run(ctx, got), QMX_STATUS_OK) << what << ": " << ctx.error;
    // Exact equality is possible because the values are identical and only their storage differs.
    EXPECT_EQ(got.candidate_scores, want.candidate_scores) << what;
    EXPECT_EQ(got.fold_scores, want.fold_scores) << what;
    EXPECT_EQ(got.oof_predictions, want.oof_predictions) << what;
    EXPECT_EQ(got.predictions, want.predictions) << what;
    EXPECT_EQ(got.stack_features, want.stack_features) << what;
    EXPECT_EQ(got.input_coefficients, want.input_coefficients) << what;
    EXPECT_EQ(got.input_intercept, want.input_intercept) << what;
  }
}

// Targets of about 1e200 overflow every RMSE: no criterion is finite, so no spec can be
// selected and no model is fitted. The grid rows stay in the record.
TEST(ZadOperatorPlsStack, NoFiniteCriterionIsANumericalFailure) {
  Call call;
  // The squared errors are of the order of 1e400, far above the largest double of about 1.8e308,
  // so they become infinite although the targets themselves are finite and pass the input check.
  for (double& v : call.Y) v = 1e200 * (1.5 + v / 100.0);
  qmx_context_s ctx;
  ZadOperatorPlsStackResult r;
  EXPECT_EQ(call.run(ctx, r), QMX_STATUS_NUMERICAL_FAILURE);
  EXPECT_STREQ(ctx.error, "ZAD operator PLS stack: all specs failed");
  // Two counts times two alphas. Unlike a refused argument, this failure comes after scoring, so
  // the record already holds the grid.
  ASSERT_EQ(r.n_specs, 4);
  for (int64_t s = 0; s < r.n_specs; ++s) {
    EXPECT_EQ(r.candidate_scores[s * 7], static_cast<double>(s));
    EXPECT_FALSE(std::isfinite(r.candidate_scores[s * 7 + 6])) << "spec " << s;
  }
  // An id of -1 marks that nothing was selected, and the fields of the final model stay empty.
  EXPECT_EQ(r.selected_spec_id, -1);
  EXPECT_EQ(r.selected_components, 0);
  EXPECT_TRUE(r.oof_predictions.empty() && r.predictions.empty() && r.input_coefficients.empty());
  EXPECT_TRUE(r.operator_feature_offsets.empty());
}

// A chain the spectra cannot take (a degree-2 detrend of two columns) ends the call with the
// operator's status and message before the record is touched.
TEST(ZadOperatorPlsStack, FailingChainEndsTheCallBeforeTheRecord) {
  Call call;
  // A degree-2 polynomial needs at least three columns. Two columns still pass the argument
  // checks, so the failure arises only when the chains are applied.
  call.set_data(6, 2);
  qmx_context_s ctx;
  ZadOperatorPlsStackResult r = marked_record();
  EXPECT_EQ(call.run(ctx, r), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(ctx.error, "ZAD detrend degree must be smaller than the column count");
  EXPECT_TRUE(untouched(r));
}

TEST(ZadOperatorPlsStack, InvertSquare) {
  using qmx::core::zad::invert_square;
  std::vector<double> out;
  struct Case {
    const char* name;
    std::vector<double> A;
    unsigned k;
    bool ok;
    std::vector<double> inverse;
  };
  // Matrices are given row by row. The general case has determinant 4 * 6 - 7 * 2 = 10, which
  // gives 6, -7, -2, 4 over 10. The last case shows that the floor is inclusive: a pivot of
  // exactly 1e-14 is already refused.
  const Case cases[] = {
      {"order 0", {}, 0, true, {}},
      {"needs a row swap", {0.0, 2.0, 4.0, 0.0}, 2, true, {0.0, 0.25, 0.5, 0.0}},
      {"general 2 x 2", {4.0, 7.0, 2.0, 6.0}, 2, true, {0.6, -0.7, -0.2, 0.4}},
      {"zero matrix", {0.0, 0.0, 0.0, 0.0}, 2, false, {}},
      {"singular", {1.0, 2.0, 2.0, 4.0}, 2, false, {}},
      {"pivot at the 1e-14 floor", {1e-14, 0.0, 0.0, 1.0}, 2, false, {}},
  };
  for (const Case& tc : cases) {
    const std::vector<double> A = tc.A;
    ASSERT_EQ(invert_square(A, tc.k, out), tc.ok) << tc.name;
    EXPECT_EQ(A, tc.A) << tc.name << ": the caller's matrix is unchanged";
    // After a refusal the output is not inspected, so nothing is promised here about what it
    // contains.
    if (!tc.ok) continue;
    ASSERT_EQ(out.size(), tc.inverse.size()) << tc.name;
    for (size_t i = 0; i < out.size(); ++i) EXPECT_NEAR(out[i], tc.inverse[i], 1e-15) << tc.name << " [" << i << "]";
  }
  // Column 0 ties in magnitude (1.5 and -1.5). Keeping the upper row gives these bits;
  // pivoting on the lower row would round the second column differently
  // (-0x1.792e5e4b9792ep-2, 0x1.c0e070381c0e3p-3, 0x1.f2c07cb01f2bfp-7, 0x1.85a66169985a7p-2).
  ASSERT_TRUE(invert_square({1.5, -1.6, 0.3, -1.5, -0.8, 0.6, 0.5, 0.3, 0.7}, 3, out));
  // Hexadecimal literals state the doubles exactly, and the comparison below is to the bit; a
  // change of pivot choice or elimination order shows up here even where a tolerance would hide
  // it.
  const std::vector<double> upper = {0x1.cd5873561cd58p-3,  -0x1.792e5e4b9792fp-2, 0x1.c0e070381c0ddp-3,
                                     -0x1.a4d269349a4d2p-2, -0x1.188c46231188cp-2, 0x1.a4d269349a4d1p-2,
                                     0x1.f2c07cb01f2a3p-7,  0x1.85a66169985a6p-2,  0x1.188c46231188dp+0};
  EXPECT_EQ(out, upper);
}

// Scores of an all-zero projector are zeros, also when there are no columns to sum.
TEST(ZadOperatorPlsStack, ProjectorScoresOfNoColumnsAreZero) {
  // The projector has two components but no column weights. The output starts with one leftover
  // value, so the call must both resize it to 3 rows times 2 components and overwrite the 5; the
  // null input is acceptable as there is no element to read.
  qmx::core::zad::Projector projector{{}, {}, 2};
  std::vector<double> out{5.0};
  qmx::core::zad::transform_projector(nullptr, 3, 0, projector, out);
  EXPECT_EQ(out, std::vector<double>(6, 0.0));
}

}  // namespace
