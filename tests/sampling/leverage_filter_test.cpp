// Leverage filter: the hat and PCA forms against NumPy's hat-matrix diagonal and its
// pseudo-inverse form (fixtures/gen_filters.py), the cut rules, the saved state and its
// refusals, and the typed C interface.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <numeric>
#include <vector>

#include "core/byte_cursor.hpp"
#include "fixtures/filters_reference.hpp"
#include "fixtures/leverage_column_units.hpp"
#include "numerics/qr.hpp"
#include "sampling/filter_test_util.hpp"
#include "sampling/high_leverage.hpp"
#include "support/alloc_failure.hpp"
#include "virazo/outlier_detection.h"

namespace {

namespace fx = fixtures::filters;
using filter_test::Mask;
using filter_test::normal_matrix;
using filter_test::view_of;

// Lets a test return early from a failed ASSERT without leaking the state. unique_ptr skips the
// deleter for a null pointer, so a refused construction needs no special case.
struct StateDeleter {
  void operator()(qmx_filter_leverage_state_t* s) const { qmx_filter_leverage_state_free(s); }
};
using State = std::unique_ptr<qmx_filter_leverage_state_t, StateDeleter>;

// The defaults give a relative cut, no requested component count and centring on, so a test names
// only what it varies. The result is null when the constructor refuses the parameters, which
// StateParameters relies on.
State make_state(int32_t method, double multiplier, int32_t use_absolute = 0, double absolute = 0.0,
                 int32_t n_components = 0, int32_t center = 1) {
  return State(qmx_filter_leverage_state_new(method, multiplier, use_absolute, absolute, n_components, center));
}

// Applies a fitted state and cross-checks the three counts against the mask. The mask starts at 7
// and the counts at -1, values a correct call does not produce, so an output left unwritten shows
// up. EXPECT is used because gtest's ASSERT macros cannot return from a function that yields a
// value.
Mask apply(const qmx_filter_leverage_state_t* st, const std::vector<double>& X, int64_t n, int64_t p) {
  Mask m(static_cast<size_t>(n), 7);
  int64_t total = -1, kept = -1, removed = -1;
  EXPECT_EQ(qmx_filter_leverage_state_apply(st, X.data(), n, p, m.data(), &total, &kept, &removed), QMX_STATUS_OK);
  EXPECT_EQ(total, n);
  EXPECT_EQ(kept, filter_test::kept(m));
  EXPECT_EQ(removed, n - kept);
  return m;
}

// The start value must be 0.0: accumulate sums in the type of that argument, and an integer 0
// would truncate each partial sum. The vector must not be empty, or the division is 0 / 0.
double mean(const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size()); }

// Hat form on tall data; method 1 with every component gives the same leverages.
TEST(LeverageFilter, HatLeveragesMatchNumPy) {
  const int64_t n = fx::kLevN, p = fx::kLevP, m = fx::kLevM;
  struct Case {
    const char* name;
    int32_t method, n_components, mode;
    double tol;
  };
  // The PCA row has a looser tolerance than the hat row, though both are compared with the same
  // hat-matrix reference.
  for (const Case c : {Case{"hat", 0, 0, 0, 1e-8}, Case{"pca, every component", 1, 5, 1, 1e-7}}) {
    SCOPED_TRACE(c.name);
    // With multiplier 1 the cut is the mean training leverage itself, so st->threshold can be
    // compared directly with the reference mean.
    State st = make_state(c.method, 1.0, 0, 0.0, c.n_components);
    ASSERT_EQ(qmx_filter_leverage_state_fit(st.get(), fx::kLevX.data(), n, p), QMX_STATUS_OK);
    EXPECT_EQ(st->mode, c.mode);
    EXPECT_EQ(st->k, p);
    // Centred full-rank data: the training leverages sum to p, so the mean is p / n.
    EXPECT_NEAR(st->threshold, mean(fx::kLevHatTrain), c.tol);
    EXPECT_NEAR(st->threshold, static_cast<double>(p) / n, 1e-7);
    // Here use_absolute is 1, so the given cut replaces the multiplier rule. It comes from the
    // fixture that also holds the expected query mask.
    State abs = make_state(c.method, 1.0, 1, fx::kLevHatQueryCut[0], c.n_components);
    ASSERT_EQ(qmx_filter_leverage_state_fit(abs.get(), fx::kLevX.data(), n, p), QMX_STATUS_OK);
    // Exact equality holds because an absolute cut is stored as given, not computed from the
    // training rows.
    EXPECT_EQ(abs->threshold, fx::kLevHatQueryCut[0]);
    EXPECT_EQ(apply(abs.get(), fx::kLevQuery, m, p), fx::kLevHatQueryMask);
  }
  // The default multiplier 2 cuts at about 2p / n.
  State st = make_state(0, 2.0);
  ASSERT_EQ(qmx_filter_leverage_state_fit(st.get(), fx::kLevX.data(), n, p), QMX_STATUS_OK);
  // Reads the cut through the accessor, while the loop above reads the field. The ratio is
  // evaluated left to right in double, so p / n is not cut down to an integer.
  EXPECT_NEAR(qmx_filter_leverage_state_threshold(st.get()), 2.0 * p / n, 1e-7);
}

// The hat form solves rows in blocks; every leverage must be bit for bit the one-row solve
// through qmx_apply_qt and qmx_back_solve_R (n = 40: two full blocks and a partial one).
TEST(LeverageFilter, BlockSolveIsTheOneRowSolve) {
  const int64_t n = fx::kLevN, p = fx::kLevP;
  State st = make_state(0, 1.0);
  ASSERT_EQ(qmx_filter_leverage_state_fit(st.get(), fx::kLevX.data(), n, p), QMX_STATUS_OK);
  // Multiplier 1 makes the cut the sum of the training leverages over n, so rebuilding that sum
  // row by row checks the block solver through the one number it leaves behind.
  double sum = 0.0;
  std::vector<double> x(static_cast<size_t>(p)), w(static_cast<size_t>(p));
  for (int64_t i = 0; i < n; ++i) {
    // The row must be centred with the stored mean, since the factor was built from centred data.
    for (int64_t j = 0; j < p; ++j) x[j] = fx::kLevX[i * p + j] - st->mean[j];
    // Both solves below overwrite w, while the centred row x is still needed for the final dot
    // product.
    w = x;
    // The p by p factor holds Q and R of the Gram matrix G. Solving G w = x takes Q^T x first and
    // then the back substitution with R, so the two calls cannot be swapped.
    ASSERT_EQ(qmx_apply_qt(st->factor, p, p, st->tau, w.data()), QMX_STATUS_OK);
    // Input and output are the same array, so the back substitution runs in place.
    ASSERT_EQ(qmx_back_solve_R(st->factor, p, p, w.data(), w.data()), QMX_STATUS_OK);
    double h = 0.0;
    // The leverage is x^T G^-1 x, which is the dot product of the solution w with the centred row
    // x.
    for (int64_t j = 0; j < p; ++j) h += w[j] * x[j];
    sum += h;
  }
  // EXPECT_EQ, not EXPECT_NEAR: the rows are added in index order and the multiplier is applied
  // before the division, because a different order could round differently and break the bitwise
  // match.
  EXPECT_EQ(st->threshold, 1.0 * sum / static_cast<double>(n));
}

// p >= n switches method 0 to the PCA form with k = min(n - 1, p, 50).
TEST(LeverageFilter, WideDataUsesThePcaForm) {
  const int64_t n = fx::kWideN, p = fx::kWideP, m = fx::kWideM;
  State st = make_state(0, 1.0);
  ASSERT_EQ(qmx_filter_leverage_state_fit(st.get(), fx::kWideX.data(), n, p), QMX_STATUS_OK);
  EXPECT_EQ(st->mode, 1);
  // Centring takes away one degree of freedom, so n rows leave at most n - 1 directions with any
  // variance. Here that bound is the smallest of the three.
  EXPECT_EQ(st->k, n - 1);
  EXPECT_NEAR(st->threshold, mean(fx::kWidePcaTrain), 1e-7);
  // Method 0 is kept for the absolute cut as well, so the mask comes from the same automatic
  // switch to the PCA form.
  State abs = make_state(0, 1.0, 1, fx::kWidePcaQueryCut[0]);
  ASSERT_EQ(qmx_filter_leverage_state_fit(abs.get(), fx::kWideX.data(), n, p), QMX_STATUS_OK);
  EXPECT_EQ(apply(abs.get(), fx::kWideQuery, m, p), fx::kWidePcaQueryMask);

  struct Case {
    int64_t n, p;
    int32_t n_components;
    int32_t k;
  };
  // Each row makes a different bound decide. 80x60 gives min(79, 60, 50) = 50, and a request for 7
  // lowers it to 7. 10x60 with a request for 30 gives min(9, 60, 30) = 9, and 30x5 gives min(29,
  // 5, 50) = 5.
  const Case cases[] = {{80, 60, 0, 50}, {80, 60, 7, 7}, {10, 60, 30, 9}, {30, 5, 0, 5}};
  for (const auto& c : cases) {
    // Method 1 is asked for by name, because 80x60 and 30x5 are tall and method 0 would take the
    // hat form for them.
    State s = make_state(1, 2.0, 0, 0.0, c.n_components);
    const auto X = normal_matrix(c.n, c.p, 3);
    ASSERT_EQ(qmx_filter_leverage_state_fit(s.get(), X.data(), c.n, c.p), QMX_STATUS_OK);
    EXPECT_EQ(s->k, c.k) << c.n << "x" << c.p;
    // Unit-length components with their largest entry non-negative.
    for (int32_t l = 0; l < s->k; ++l) {
      // Components lie one after another, p values each, so component l starts at l * p.
      const double* v = s->components + l * c.p;
      double norm = 0.0, big = 0.0;
      for (int64_t j = 0; j < c.p; ++j) {
        norm += v[j] * v[j];
        // big keeps the sign of the entry with the largest magnitude. The strict comparison leaves
        // the first one in place when two magnitudes are equal.
        if (std::fabs(v[j]) > std::fabs(big)) big = v[j];
      }
      EXPECT_NEAR(norm, 1.0, 1e-10);
      // An axis and its negative describe the same direction, so the sign rule is what makes the
      // stored components definite.
      EXPECT_GE(big, 0.0);
    }
  }
}

// One column in much larger (or smaller) units than the rest: the principal-axes eigen-solve
// must resolve the other columns' axes to their own rounding, not stop once what is left is
// small beside the large column (which left the cut 2e-8 off at 2^30 and 1e9). Against a
// 50-digit evaluation of the same definition (fixtures/gen_leverage_column_units.py).
TEST(LeverageFilter, PcaFormWithOneColumnInOtherUnits) {
  namespace lu = fixtures::leverage_column_units;
  for (const auto& c : lu::kCases) {
    std::vector<double> X = lu::kX;
    // Rows are stored one after another, so index i * kP is the first column of row i. Only that
    // column is rescaled.
    for (int64_t i = 0; i < lu::kN; ++i) X[static_cast<size_t>(i * lu::kP)] *= c.factor;
    State st = make_state(1, 2.0, 0, 0.0, lu::kComponents);
    ASSERT_EQ(qmx_filter_leverage_state_fit(st.get(), X.data(), lu::kN, lu::kP), QMX_STATUS_OK) << c.label;
    // Must stop the test on a mismatch, because the loop below uses k to index the reference
    // scales.
    ASSERT_EQ(st->k, lu::kComponents) << c.label;
    // The tolerance is relative to each scale. One absolute tolerance sized for the large column
    // would hide errors in the small ones, which are what this test is about.
    for (int32_t l = 0; l < st->k; ++l)
      EXPECT_NEAR(st->scale[l], c.scales[static_cast<size_t>(l)], 1e-12 * c.scales[static_cast<size_t>(l)])
          << c.label << " component " << l;
    EXPECT_NEAR(st->threshold, c.threshold, 1e-12 * c.threshold) << c.label;
  }
}

TEST(LeverageFilter, UncentredLeverages) {
  // x^T (X^T X)^-1 x of the raw rows: one column of ones gives 1 / n for every row.
  const std::vector<double> X(10, 1.0);
  // The last argument turns centring off. With centring on, this constant column would become all
  // zeros and the fit would fail, as KernelStatuses shows for constant data.
  State st = make_state(0, 1.0, 0, 0.0, 0, 0);
  ASSERT_EQ(qmx_filter_leverage_state_fit(st.get(), X.data(), 10, 1), QMX_STATUS_OK);
  // Here X^T X is 10, and the ridge raises it by a factor of 1 + 1e-10. The leverage becomes about
  // 0.1 - 1e-11, which is inside the tolerance.
  EXPECT_NEAR(st->threshold, 0.1, 1e-10);  // the 1e-10 relative ridge
  // An uncentred state keeps a zero mean. Loading depends on that rule too: a saved state with a
  // non-zero mean is refused by a filter without centring.
  EXPECT_EQ(st->mean[0], 0.0);
}

TEST(LeverageFilter, StateParameters) {
  struct Case {
    const char* name;
    int32_t method;
    double multiplier;
    int32_t use_absolute;
    double absolute;
    bool accepted;
  };
  // The multiplier is checked only when it decides the cut: -1 passes beside an absolute cut of
  // 0.5. An absolute cut has to lie strictly inside 0 to 1, so both end points are refused, and so
  // is NaN.
  const Case cases[] = {
      {"hat", 0, 2.0, 0, 0.0, true},
      {"pca", 1, 2.0, 0, 0.0, true},
      {"method 2", 2, 2.0, 0, 0.0, false},
      {"negative method", -1, 2.0, 0, 0.0, false},
      {"zero multiplier", 0, 0.0, 0, 0.0, false},
      {"NaN multiplier", 0, NAN, 0, 0.0, false},
      {"multiplier unused", 0, -1.0, 1, 0.5, true},
      {"absolute 1", 0, 2.0, 1, 1.0, false},
      {"absolute 0", 0, 2.0, 1, 0.0, false},
      {"absolute NaN", 0, 2.0, 1, NAN, false},
  };
  for (const auto& c : cases) {
    // A component count of -4 and a centring flag of 3 go into each case. Neither causes a
    // refusal, and the flag must come out normalised to 1.
    State st = make_state(c.method, c.multiplier, c.use_absolute, c.absolute, -4, 3);
    EXPECT_EQ(st != nullptr, c.accepted) << c.name;
    if (!st) continue;
    EXPECT_EQ(st->center, 1) << c.name;
    // The cut reads NaN until a fit, even in the case whose absolute cut is already known at
    // construction.
    EXPECT_TRUE(std::isnan(qmx_filter_leverage_state_threshold(st.get()))) << c.name;
  }
}

TEST(LeverageFilter, KernelStatuses) {
  const int64_t n = 20, p = 3;
  const auto X = normal_matrix(n, p, 4);
  Mask m(static_cast<size_t>(n));
  State st = make_state(0, 2.0);
  // The calls run while a table is being built, in the order written, and the loop afterwards only
  // compares stored results. A table therefore sees the state as it was at that point in the test.
  struct Case {
    const char* name;
    qmx_status_t got, want;
  };
  // None of the fits in this table succeeds, so the state is still unfitted when the table is
  // complete.
  const Case unfitted[] = {
      {"apply before fit", qmx_filter_leverage_state_apply(st.get(), X.data(), n, p, m.data(), nullptr, nullptr, nullptr),
       QMX_STATUS_NOT_FITTED},
      {"fit null X", qmx_filter_leverage_state_fit(st.get(), nullptr, n, p), QMX_STATUS_NULL_POINTER},
      {"fit null state", qmx_filter_leverage_state_fit(nullptr, X.data(), n, p), QMX_STATUS_NULL_POINTER},
      {"fit one row", qmx_filter_leverage_state_fit(st.get(), X.data(), 1, p), QMX_STATUS_INVALID_ARGUMENT},
      {"fit no columns", qmx_filter_leverage_state_fit(st.get(), X.data(), n, 0), QMX_STATUS_INVALID_ARGUMENT},
  };
  for (const auto& c : unfitted) EXPECT_EQ(c.got, c.want) << c.name;
  // Has to sit between the two tables: the second one needs a fitted state to get past the
  // not-fitted refusal.
  ASSERT_EQ(qmx_filter_leverage_state_fit(st.get(), X.data(), n, p), QMX_STATUS_OK);
  const Case fitted[] = {
      // The kernel needs X and the mask even for zero rows.
      {"zero rows, null X", qmx_filter_leverage_state_apply(st.get(), nullptr, 0, p, m.data(), nullptr, nullptr, nullptr),
       QMX_STATUS_NULL_POINTER},
      {"null mask", qmx_filter_leverage_state_apply(st.get(), X.data(), n, p, nullptr, nullptr, nullptr, nullptr),
       QMX_STATUS_NULL_POINTER},
      {"other width", qmx_filter_leverage_state_apply(st.get(), X.data(), n, p + 1, m.data(), nullptr, nullptr, nullptr),
       QMX_STATUS_SHAPE_MISMATCH},
      {"negative rows", qmx_filter_leverage_state_apply(st.get(), X.data(), -1, p, m.data(), nullptr, nullptr, nullptr),
       QMX_STATUS_INVALID_ARGUMENT},
  };
  for (const auto& c : fitted) EXPECT_EQ(c.got, c.want) << c.name;
  // The counts start at 5, so a sum of 0 shows that an apply with zero rows still writes them.
  int64_t total = 5, kept = 5, removed = 5;
  EXPECT_EQ(qmx_filter_leverage_state_apply(st.get(), X.data(), 0, p, m.data(), &total, &kept, &removed), QMX_STATUS_OK);
  EXPECT_EQ(total + kept + removed, 0);

  // All columns constant and centred: G = 0, ridge 0, the first training solve fails.
  const std::vector<double> constant(static_cast<size_t>(n * p), 4.0);
  // This state was fitted successfully above, so the failed refit must also discard the old model
  // rather than leave it in use.
  EXPECT_EQ(qmx_filter_leverage_state_fit(st.get(), constant.data(), n, p), QMX_STATUS_NUMERICAL_FAILURE);
  EXPECT_EQ(qmx_filter_leverage_state_is_fitted(st.get()), 0);
  EXPECT_TRUE(std::isnan(qmx_filter_leverage_state_threshold(st.get())));
  // The PCA form gets a state of its own and must report the same status, since constant columns
  // leave it no variance to work with.
  State pca = make_state(1, 2.0);
  EXPECT_EQ(qmx_filter_leverage_state_fit(pca.get(), constant.data(), n, p), QMX_STATUS_NUMERICAL_FAILURE);
}

// A NaN or infinite training cell, wherever it lies, is refused by both forms (tall data
// with method 1 takes the PCA form, wide data the PCA form whatever the method): 1, and the
// state fitted before is unfitted with a NaN cut, so no NaN model can drop every row. The
// typed interface answers the same.
TEST(LeverageFilter, NonFiniteTrainingCellsAreRefused) {
  struct Shape {
    const char* name;
    int32_t method;
    int64_t n, p;
  };
  // The wide shape keeps method 0 and reaches the PCA form only because 9 columns are at least 4
  // rows.
  const Shape shapes[] = {{"hat", 0, 12, 3}, {"pca", 1, 12, 3}, {"wide", 0, 4, 9}};
  for (const Shape& s : shapes) {
    const auto clean = normal_matrix(s.n, s.p, 21);
    for (double value : {NAN, INFINITY, -INFINITY}) {
      // The first cell, one in the second row and the last cell. For 12x3 these are cells 0, 5 and
      // 35, for 4x9 cells 0, 11 and 35. A check that covered only the first row or stopped early
      // would miss one of them.
      for (int64_t cell : {int64_t{0}, s.p + 2, s.n * s.p - 1}) {
        SCOPED_TRACE(testing::Message() << s.name << " value " << value << " cell " << cell);
        auto X = clean;
        X[static_cast<size_t>(cell)] = value;
        State st = make_state(s.method, 2.0);
        // Fitting the clean data first gives the refused fit a model to throw away. A state that
        // was never fitted would pass the checks below trivially.
        ASSERT_EQ(qmx_filter_leverage_state_fit(st.get(), clean.data(), s.n, s.p), QMX_STATUS_OK);
        EXPECT_EQ(qmx_filter_leverage_state_fit(st.get(), X.data(), s.n, s.p), QMX_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(qmx_filter_leverage_state_is_fitted(st.get()), 0);
        EXPECT_TRUE(std::isnan(qmx_filter_leverage_state_threshold(st.get())));
        Mask m(static_cast<size_t>(s.n), 7);
        // The rows passed here are the clean ones, so the refusal can come only from the state
        // having lost its model.
        EXPECT_EQ(
            qmx_filter_leverage_state_apply(st.get(), clean.data(), s.n, s.p, m.data(), nullptr, nullptr, nullptr),
            QMX_STATUS_NOT_FITTED);
      }
    }
  }
  qmx_filter_leverage_handle_t* h = nullptr;
  ASSERT_EQ(qmx_outlier_detection_high_leverage_create(&h, 0, 2.0, 0, 0.0, 0, 1), QMX_STATUS_OK);
  auto X = normal_matrix(12, 3, 21);
  ASSERT_EQ(qmx_outlier_detection_high_leverage_fit(h, view_of(X, 12, 3)), QMX_STATUS_OK);
  // Cell 4 is the second column of the second row. The handle was fitted just before, so this
  // refit also has to drop a model.
  X[4] = NAN;
  EXPECT_EQ(qmx_outlier_detection_high_leverage_fit(h, view_of(X, 12, 3)), QMX_STATUS_INVALID_ARGUMENT);
  // Starts at 1 so that the 0 expected below must really have been written.
  int32_t fitted = 1;
  EXPECT_EQ(qmx_outlier_detection_high_leverage_is_fitted(h, &fitted), QMX_STATUS_OK);
  EXPECT_EQ(fitted, 0);
  qmx_outlier_detection_high_leverage_destroy(h);
}

// --- Saved state ------------------------------------------------------------------------

std::vector<unsigned char> save(const qmx_filter_leverage_state_t* st) {
  // The writer collects the bytes in memory. They are returned even if the save fails, and the
  // EXPECT then marks the calling test as failed.
  qmx_state_writer_s w;
  EXPECT_EQ(qmx_filter_leverage_state_save(st, &w), QMX_STATUS_OK);
  return w.bytes;
}

// The reader is set up over the caller's bytes for this one call. The width p is given separately,
// and a state saved for another width must be refused.
qmx_status_t load(qmx_filter_leverage_state_t* st, const std::vector<unsigned char>& bytes, int64_t p) {
  qmx_state_reader_s r = qmx::core::make_state_reader(bytes.data(), bytes.size());
  return qmx_filter_leverage_state_load(st, &r, p);
}

TEST(LeverageFilterState, RoundTripGivesIdenticalMasks) {
  // X and Q are references to the fixture vectors, which outlive the table, so nothing is copied.
  struct Case {
    const char* name;
    int32_t method;
    const std::vector<double>& X;
    int64_t n, p;
    const std::vector<double>& Q;
    int64_t m;
    size_t bytes;
  };
  // wk is the component count the wide fit chooses, n - 1, and it sets the size of the saved PCA
  // state.
  const int64_t lp = fx::kLevP, wp = fx::kWideP, wk = fx::kWideN - 1;
  // The constant 48 is six 8-byte fields: mode, k, three array counts and the threshold. The hat
  // form adds p means, p * p factor entries and p tau values, so p = 3 would give 48 + 48 + 72 =
  // 168 bytes. The PCA form adds p means, p * k component entries and k scales.
  const Case cases[] = {
      {"hat", 0, fx::kLevX, fx::kLevN, lp, fx::kLevQuery, fx::kLevM, static_cast<size_t>(48 + 16 * lp + 8 * lp * lp)},
      {"pca", 0, fx::kWideX, fx::kWideN, wp, fx::kWideQuery, fx::kWideM,
       static_cast<size_t>(48 + 8 * wp + 8 * wp * wk + 8 * wk)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    State st = make_state(c.method, 1.5);
    ASSERT_EQ(qmx_filter_leverage_state_fit(st.get(), c.X.data(), c.n, c.p), QMX_STATUS_OK);
    const auto bytes = save(st.get());
    EXPECT_EQ(bytes.size(), c.bytes);
    State fresh = make_state(c.method, 1.5);
    ASSERT_EQ(load(fresh.get(), bytes, c.p), QMX_STATUS_OK);
    EXPECT_EQ(qmx_filter_leverage_state_is_fitted(fresh.get()), 1);
    EXPECT_EQ(fresh->threshold, st->threshold);
    EXPECT_EQ(apply(fresh.get(), c.Q, c.m, c.p), apply(st.get(), c.Q, c.m, c.p));
    EXPECT_EQ(apply(fresh.get(), c.X, c.n, c.p), apply(st.get(), c.X, c.n, c.p));
    // Saving the loaded state again must give the same bytes, which covers stored fields that the
    // masks might not reveal.
    EXPECT_EQ(save(fresh.get()), bytes);
  }
  qmx_state_writer_s w;
  State unfitted = make_state(0, 2.0);
  // The status alone is not enough: a refused save must also leave the writer empty, so that no
  // partial state is taken for a real one.
  EXPECT_EQ(qmx_filter_leverage_state_save(unfitted.get(), &w), QMX_STATUS_NOT_FITTED);
  EXPECT_TRUE(w.bytes.empty());
}

// Overwrites eight bytes in place, lowest byte first, and the caller must keep offset + 8 within
// the buffer. The unsigned cast keeps the bit pattern, so -1 becomes eight 0xFF bytes.
void put_i64(std::vector<unsigned char>& b, size_t offset, int64_t v) {
  qmx::core::store_le64(b.data() + offset, static_cast<uint64_t>(v));
}
// Stores the bit pattern of the double, so NaN and infinity can be planted as they are.
void put_f64(std::vector<unsigned char>& b, size_t offset, double v) {
  qmx::core::store_le64(b.data() + offset, qmx::core::double_bits(v));
}

// Every refusal gives 14 (the reader's 9 aside) and leaves the previous state untouched.
TEST(LeverageFilterState, CorruptOrMismatchedStatesAreRefused) {
  const int64_t n = fx::kLevN, p = fx::kLevP;
  State hat = make_state(0, 2.0);
  ASSERT_EQ(qmx_filter_leverage_state_fit(hat.get(), fx::kLevX.data(), n, p), QMX_STATUS_OK);
  const auto good = save(hat.get());
  State pca = make_state(1, 2.0, 0, 0.0, 3);
  ASSERT_EQ(qmx_filter_leverage_state_fit(pca.get(), fx::kLevX.data(), n, p), QMX_STATUS_OK);
  const auto good_pca = save(pca.get());  // k = 3
  // Offsets into the saved layout: mode at 0, k at 8, the mean count at 16 and the means from 24.
  // The second array's count follows the p means, and the threshold is the last eight bytes. These
  // must change together with the save format.
  const size_t mean_at = 16, second_at = 24 + 8 * p, threshold_at = good.size() - 8;

  struct Case {
    const char* name;
    std::vector<unsigned char> bytes;
    int64_t p;
    State target;
  };
  // Takes the buffer by value, so each case edits its own copy and good stays intact for the later
  // ones.
  auto edit = [](std::vector<unsigned char> b, auto f) {
    f(b);
    return b;
  };
  // Filled with push_back because a case owns a move-only State, and a braced list for the vector
  // would have to copy its elements.
  std::vector<Case> cases;
  cases.push_back({"mode 2", edit(good, [](auto& b) { put_i64(b, 0, 2); }), p, make_state(0, 2.0)});
  cases.push_back({"negative mode", edit(good, [](auto& b) { put_i64(b, 0, -1); }), p, make_state(0, 2.0)});
  cases.push_back({"k above p", edit(good, [&](auto& b) { put_i64(b, 8, p + 1); }), p, make_state(0, 2.0)});
  cases.push_back({"k zero", edit(good_pca, [](auto& b) { put_i64(b, 8, 0); }), p, make_state(0, 2.0)});
  // p - 1 is a legal k for the PCA form, but the hat form's factor is p by p, so there k must
  // equal p.
  cases.push_back({"hat with k != p", edit(good, [&](auto& b) { put_i64(b, 8, p - 1); }), p, make_state(0, 2.0)});
  cases.push_back({"mean count", edit(good, [&](auto& b) { put_i64(b, mean_at, p - 1); }), p, make_state(0, 2.0)});
  cases.push_back({"factor count", edit(good, [&](auto& b) { put_i64(b, second_at, p * p + 1); }), p,
                   make_state(0, 2.0)});
  cases.push_back({"NaN threshold", edit(good, [&](auto& b) { put_f64(b, threshold_at, NAN); }), p, make_state(0, 2.0)});
  cases.push_back({"infinite threshold", edit(good, [&](auto& b) { put_f64(b, threshold_at, INFINITY); }), p,
                   make_state(0, 2.0)});
  cases.push_back({"other width", good, p + 1, make_state(0, 2.0)});
  // A method 1 filter takes only the PCA form. Method 0 can hold either, which is why the PCA
  // cases around this one use method 0 targets and must fail for another reason.
  cases.push_back({"hat state into a pca filter", good, p, make_state(1, 2.0)});
  // The saved state has k = 3 while this filter allows at most 2 components.
  cases.push_back({"pca k above n_components", good_pca, p, make_state(0, 2.0, 0, 0.0, 2)});
  // A filter with an absolute cut accepts only a saved cut equal to its own. The matching case
  // near the end of this test is accepted.
  cases.push_back({"absolute threshold differs", good, p, make_state(0, 2.0, 1, 0.25)});
  cases.push_back({"non-zero mean without centring", good, p, make_state(0, 2.0, 0, 0.0, 0, 0)});
  cases.push_back({"trailing field missing", std::vector<unsigned char>(good.begin(), good.end() - 8), p,
                   make_state(0, 2.0)});
  // Caller widths whose array sizes overflow are refused before anything is allocated.
  cases.push_back({"hat width overflow", edit(good, [](auto& b) { put_i64(b, 8, int64_t{1} << 32); }),
                   int64_t{1} << 32, make_state(0, 2.0)});
  // Here k * p is 2^30 * 2^40 = 2^70 entries, and the hat case above needs 2^32 * 2^32 = 2^64.
  // Neither fits in 64 bits. k is kept below p, so the range rule for k does not catch this case
  // first.
  cases.push_back({"pca width overflow", edit(good, [](auto& b) {
                     put_i64(b, 0, 1);
                     put_i64(b, 8, int64_t{1} << 30);
                   }),
                   int64_t{1} << 40, make_state(0, 2.0)});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(c.target, nullptr);
    // A previously fitted state survives the refusal.
    ASSERT_EQ(qmx_filter_leverage_state_fit(c.target.get(), fx::kLevX.data(), n, p), QMX_STATUS_OK);
    const double before = c.target->threshold;
    // The address is kept, not the values: an unchanged pointer shows that the old array was not
    // swapped for a new one during the failed load.
    const double* mean_before = c.target->mean;
    EXPECT_EQ(load(c.target.get(), c.bytes, c.p), QMX_STATUS_CORRUPT_BUFFER);
    EXPECT_EQ(c.target->fitted, 1);
    EXPECT_EQ(c.target->threshold, before);
    EXPECT_EQ(c.target->mean, mean_before);
    // The width must stay that of the fitted data, also in the cases that offered the loader a
    // different one.
    EXPECT_EQ(c.target->n_features, p);
  }
  // Every truncation of a good state is refused.
  for (size_t len = 0; len < good.size(); ++len) {
    // A new state for each length, from the empty buffer up to one byte short of the full state,
    // so that a wrongly accepted prefix would show as fitted.
    State st = make_state(0, 2.0);
    EXPECT_EQ(load(st.get(), std::vector<unsigned char>(good.begin(), good.begin() + static_cast<long>(len)), p),
              QMX_STATUS_CORRUPT_BUFFER)
        << len;
    EXPECT_EQ(st->fitted, 0);
  }
  // The saved cut equals the absolute one exactly: accepted.
  State abs_src = make_state(0, 2.0, 1, 0.25);
  ASSERT_EQ(qmx_filter_leverage_state_fit(abs_src.get(), fx::kLevX.data(), n, p), QMX_STATUS_OK);
  // The multiplier differs from the source's 2.0 on purpose: with an absolute cut it plays no
  // part, so it must not block the load.
  State abs_dst = make_state(0, 9.0, 1, 0.25);
  EXPECT_EQ(load(abs_dst.get(), save(abs_src.get()), p), QMX_STATUS_OK);
  // The reader holds a valid state, so the null target is the only thing wrong with the call.
  qmx_state_reader_s r = qmx::core::make_state_reader(good.data(), good.size());
  EXPECT_EQ(qmx_filter_leverage_state_load(nullptr, &r, p), QMX_STATUS_NULL_POINTER);
}

TEST(LeverageFilterState, AllocationFailure) {
  const int64_t n = fx::kLevN, p = fx::kLevP;
  State src = make_state(0, 2.0);
  ASSERT_EQ(qmx_filter_leverage_state_fit(src.get(), fx::kLevX.data(), n, p), QMX_STATUS_OK);
  const auto bytes = save(src.get());
  // A hat state owns three arrays, mean, factor and tau, and the loop makes the load run out of
  // memory at three successive points.
  for (long after = 0; after < 3; ++after) {
    State st = make_state(0, 2.0);
    // Declared after the state is made, so the injected failure hits the load and not the
    // construction.
    qmx::testing::FailAllocation fail(after);
    EXPECT_EQ(load(st.get(), bytes, p), QMX_STATUS_OUT_OF_MEMORY) << after;
    EXPECT_EQ(st->fitted, 0);
  }
  for (int32_t method : {0, 1}) {
    State st = make_state(method, 2.0);
    int failures = 0;
    // Moves the failing allocation one step further each round until the fit gets through, so the
    // test need not know how many allocations a fit makes. The limit of 50 ends the loop if it
    // never does.
    for (long after = 0; after < 50; ++after) {
      qmx_status_t s;
      {
        // The inner scope ends the injection before the assertions run, since they may allocate
        // too.
        qmx::testing::FailAllocation fail(after);
        s = qmx_filter_leverage_state_fit(st.get(), fx::kLevX.data(), n, p);
      }
      if (s == QMX_STATUS_OK) break;
      ASSERT_EQ(s, QMX_STATUS_OUT_OF_MEMORY);
      EXPECT_EQ(st->fitted, 0);
      ++failures;
    }
    // Shows that the injection really reached the fit. Without it, a fit that succeeded at once
    // would pass unnoticed.
    EXPECT_GT(failures, 3) << method;
    Mask m(static_cast<size_t>(n), 7);
    qmx::testing::FailAllocation fail(0);
    // The state is fitted here, because the loop ended on a successful fit. The apply fails for
    // lack of memory and must leave the mask at its initial 7s.
    EXPECT_EQ(qmx_filter_leverage_state_apply(st.get(), fx::kLevX.data(), n, p, m.data(), nullptr, nullptr, nullptr),
              QMX_STATUS_OUT_OF_MEMORY);
    EXPECT_EQ(m, Mask(static_cast<size_t>(n), 7));
  }
}

// --- C interface -------------------------------------------------------------------------

struct HandleDeleter {
  // Frees the handle when an ASSERT leaves the test early. The explicit null call at the end of
  // Lifecycle checks destroy on its own.
  void operator()(qmx_filter_leverage_handle_t* h) const { qmx_outlier_detection_high_leverage_destroy(h); }
};
using Handle = std::unique_ptr<qmx_filter_leverage_handle_t, HandleDeleter>;

TEST(LeverageFilterCApi, Lifecycle) {
  qmx_filter_leverage_handle_t* raw = nullptr;
  EXPECT_EQ(qmx_outlier_detection_high_leverage_create(nullptr, 0, 2.0, 0, 0.0, 0, 1), QMX_STATUS_NULL_POINTER);
  // An absolute cut of 1 is refused, and the output pointer must still be null afterwards.
  EXPECT_EQ(qmx_outlier_detection_high_leverage_create(&raw, 0, 2.0, 1, 1.0, 0, 1), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(raw, nullptr);
  {
    // The argument 1 lets the first allocation through and fails the next, so creation is
    // interrupted part way.
    qmx::testing::FailAllocation fail(1);
    EXPECT_EQ(qmx_outlier_detection_high_leverage_create(&raw, 0, 2.0, 0, 0.0, 0, 1), QMX_STATUS_OUT_OF_MEMORY);
  }
  ASSERT_EQ(qmx_outlier_detection_high_leverage_create(&raw, 0, 2.0, 0, 0.0, 0, 1), QMX_STATUS_OK);
  Handle h(raw);
  // This function returns the cut itself and has no status to report an error with: a null handle
  // reads 0, while an unfitted one reads NaN.
  EXPECT_EQ(qmx_outlier_detection_high_leverage_threshold(nullptr), 0.0);
  EXPECT_TRUE(std::isnan(qmx_outlier_detection_high_leverage_threshold(h.get())));
  int32_t fitted = -1;
  ASSERT_EQ(qmx_outlier_detection_high_leverage_is_fitted(h.get(), &fitted), QMX_STATUS_OK);
  EXPECT_EQ(fitted, 0);

  const int64_t n = fx::kLevN, p = fx::kLevP, m = fx::kLevM;
  ASSERT_EQ(qmx_outlier_detection_high_leverage_fit(h.get(), view_of(fx::kLevX, n, p)), QMX_STATUS_OK);
  ASSERT_EQ(qmx_outlier_detection_high_leverage_is_fitted(h.get(), &fitted), QMX_STATUS_OK);
  EXPECT_EQ(fitted, 1);
  EXPECT_NEAR(qmx_outlier_detection_high_leverage_threshold(h.get()), 2.0 * p / n, 1e-7);
  Mask mask(static_cast<size_t>(m));
  qmx_filter_stats_t stats{};
  ASSERT_EQ(qmx_outlier_detection_high_leverage_apply(h.get(), view_of(fx::kLevQuery, m, p), mask.data(), &stats),
            QMX_STATUS_OK);
  int64_t expected_kept = 0;
  for (int64_t i = 0; i < m; ++i) {
    // The expected mask is worked out from the reference leverages and the theoretical cut 2p / n,
    // not from the fitted threshold. A row whose leverage equals the cut is kept.
    const bool keep = fx::kLevHatQuery[i] <= 2.0 * p / n;
    EXPECT_EQ(mask[i], keep ? 1 : 0) << i;
    expected_kept += keep;
  }
  EXPECT_EQ(stats.n_total, m);
  EXPECT_EQ(stats.n_kept, expected_kept);
  EXPECT_EQ(stats.n_removed, m - expected_kept);
  EXPECT_DOUBLE_EQ(stats.removed_fraction, static_cast<double>(m - expected_kept) / m);

  // The fields are preset to 3 so that the zero total checked below proves a failed apply clears
  // the statistics.
  stats = qmx_filter_stats_t{3, 3, 3, 3.0};
  EXPECT_EQ(qmx_outlier_detection_high_leverage_apply(h.get(), view_of(fx::kLevQuery, m, p - 1), mask.data(), &stats),
            QMX_STATUS_SHAPE_MISMATCH);
  EXPECT_EQ(stats.n_total, 0);
  // The buffer still holds doubles and only the type tag says 32-bit, so the call has to be
  // refused on the tag. The const_cast is needed because the view stores a non-const pointer.
  const qmx_matrix_view_t f32{const_cast<double*>(fx::kLevQuery.data()), m, p, p, 1, QMX_DTYPE_F32, 0};
  EXPECT_EQ(qmx_outlier_detection_high_leverage_apply(h.get(), f32, mask.data(), nullptr), QMX_STATUS_DTYPE_MISMATCH);
  EXPECT_EQ(qmx_outlier_detection_high_leverage_fit(h.get(), f32), QMX_STATUS_DTYPE_MISMATCH);
  // A zero-row view without data: the kernel needs the pointer.
  EXPECT_EQ(qmx_outlier_detection_high_leverage_apply(h.get(), {nullptr, 0, p, p, 1, QMX_DTYPE_F64, 0}, mask.data(),
                                                      &stats),
            QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_outlier_detection_high_leverage_apply(h.get(), view_of(fx::kLevQuery, m, p), nullptr, &stats),
            QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_outlier_detection_high_leverage_fit(nullptr, view_of(fx::kLevX, n, p)), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_outlier_detection_high_leverage_is_fitted(h.get(), nullptr), QMX_STATUS_NULL_POINTER);
  qmx_outlier_detection_high_leverage_destroy(nullptr);
}

}  // namespace
