// Weighted SNV, VSN, piecewise SNV and local centering through their exported calls, plus
// their saved states.
#include "preprocessing/advanced/local_snv.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "fixtures/advanced_alignment.hpp"
#include "preprocessing/advanced/advanced_test_util.hpp"
#include "support/alloc_failure.hpp"
#include "virazo.h"

namespace {

namespace fx = fixtures::advanced_alignment;
using advanced_test::Matrix;
using advanced_test::raw_view;
using advanced_test::reader_of;
using advanced_test::saved_arrays;
using advanced_test::view;
using qmx::pp::advanced::Window;
using qmx::pp::advanced::WindowList;

// RAII owners of the four handle types.
template <class H, void (*Destroy)(H*)>
struct Owned {
  // Null until a create call fills it through &s.h. The destructor hands it to Destroy in either
  // case, so the release function also receives null when a create failed.
  H* h = nullptr;
  Owned() = default;
  // Two owners of one handle would release it twice, so copying is ruled out.
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { Destroy(h); }
};
using WeightedSnv = Owned<qmx_pp_weighted_snv_handle_t, qmx_transform_weighted_snv_destroy>;
using Vsn = Owned<qmx_pp_vsn_handle_t, qmx_transform_vsn_destroy>;
using PiecewiseSnv = Owned<qmx_pp_piecewise_snv_handle_t, qmx_transform_piecewise_snv_destroy>;
using LocalCentering = Owned<qmx_pp_local_centering_handle_t, qmx_transform_local_centering_destroy>;

// Runs create, fit and transform on the same X. Null weights with a count of 0 ask for uniform
// weights. It uses EXPECT because ASSERT cannot appear in a function that returns a value, and the
// -777 fill exposes cells left unwritten.
Matrix weighted_snv(const double* weights, int64_t n_weights, int32_t ddof, double eps, const Matrix& X, int64_t rows,
                    int64_t cols) {
  WeightedSnv s;
  EXPECT_EQ(qmx_transform_weighted_snv_create(&s.h, weights, n_weights, ddof, eps), QMX_STATUS_OK);
  Matrix out(X.size(), -777.0);
  EXPECT_EQ(qmx_transform_weighted_snv_fit(s.h, view(X, rows, cols)), QMX_STATUS_OK);
  EXPECT_EQ(qmx_transform_weighted_snv_transform(s.h, view(X, rows, cols), view(out, rows, cols)), QMX_STATUS_OK);
  return out;
}

// Each family's unfitted and null-argument answers.
TEST(LocalSnvFamilies, LifecycleRules) {
  double x[4] = {1, 2, 3, 4};
  double o[4] = {};
  // Null data, -1 rows and an unknown type code. Each unfitted transform below must still answer
  // NOT_FITTED, which shows that the fitted state is tested before the views.
  const qmx_matrix_view_t bad = raw_view(nullptr, -1, 2, 2, 1, 99);
  int32_t flag = -1;

  // A null place for the new handle is an error in each family, reported before anything is
  // created.
  EXPECT_EQ(qmx_transform_weighted_snv_create(nullptr, nullptr, 0, 0, 1e-12), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_transform_vsn_create(nullptr, 1e-12), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_transform_piecewise_snv_create(nullptr, 4, 0, 1e-12), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_transform_local_centering_create(nullptr), QMX_STATUS_NULL_POINTER);

  WeightedSnv w;
  Vsn v;
  PiecewiseSnv p;
  LocalCentering c;
  // ASSERT rather than EXPECT, since the calls below rely on these four handles existing.
  ASSERT_EQ(qmx_transform_weighted_snv_create(&w.h, nullptr, 0, 0, 1e-12), QMX_STATUS_OK);
  ASSERT_EQ(qmx_transform_vsn_create(&v.h, 1e-12), QMX_STATUS_OK);
  ASSERT_EQ(qmx_transform_piecewise_snv_create(&p.h, 4, 0, 1e-12), QMX_STATUS_OK);
  ASSERT_EQ(qmx_transform_local_centering_create(&c.h), QMX_STATUS_OK);
  EXPECT_EQ(qmx_transform_weighted_snv_transform(w.h, bad, bad), QMX_STATUS_NOT_FITTED);
  EXPECT_EQ(qmx_transform_vsn_transform(v.h, bad, bad), QMX_STATUS_NOT_FITTED);
  EXPECT_EQ(qmx_transform_piecewise_snv_transform(p.h, bad, bad), QMX_STATUS_NOT_FITTED);
  EXPECT_EQ(qmx_transform_local_centering_transform(c.h, bad, bad), QMX_STATUS_NOT_FITTED);
  // The views are valid here, so the null handle is the only thing that can cause the error.
  EXPECT_EQ(qmx_transform_weighted_snv_transform(nullptr, view(x, 1, 4), view(o, 1, 4)), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_transform_vsn_fit(nullptr, view(x, 1, 4)), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_transform_piecewise_snv_fit(nullptr, view(x, 1, 4)), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_transform_local_centering_fit(nullptr, view(x, 1, 4), view(x, 1, 4)), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_transform_weighted_snv_is_fitted(w.h, &flag), QMX_STATUS_OK);
  EXPECT_EQ(flag, 0);
  // A null handle counts as not fitted and answers OK with 0. A null flag pointer, two calls
  // further down, is an error because there is nowhere to write.
  EXPECT_EQ(qmx_transform_vsn_is_fitted(nullptr, &flag), QMX_STATUS_OK);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(qmx_transform_piecewise_snv_is_fitted(p.h, nullptr), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_transform_local_centering_is_fitted(c.h, &flag), QMX_STATUS_OK);
  EXPECT_EQ(flag, 0);

  // Kept outside the block so it can be inspected afterwards: a create that runs out of memory
  // must leave it null. Being null, it needs no owner.
  qmx_pp_vsn_handle_t* failed = nullptr;
  {
    qmx::testing::FailAllocation fail(0);
    EXPECT_EQ(qmx_transform_vsn_create(&failed, 1e-12), QMX_STATUS_OUT_OF_MEMORY);
  }
  EXPECT_EQ(failed, nullptr);
}

// ---- Weighted SNV ----

// Reference values: np.average with weights (gen_advanced_alignment.py).
TEST(WeightedSnv, MatchesNumPyReference) {
  const int64_t rows = fx::kSnvRows, cols = fx::kSnvCols;
  const Matrix X = advanced_test::from(fx::kSnvX, rows * cols);
  const size_t count = X.size();
  struct Case {
    const char* name;
    // False passes null and a count of 0, which selects uniform weights.
    bool weighted;
    int32_t ddof;
    const double* expected;
  };
  // The ddof correction applies only while ddof is below the number of columns. At or beyond the
  // width it is dropped, which is why those cases share the ddof 0 reference values instead of
  // dividing by zero or a negative number.
  const Case cases[] = {
      {"weights, ddof 0", true, 0, fx::kWeightedSnvDdof0},
      {"weights, ddof 2", true, 2, fx::kWeightedSnvDdof2},
      {"weights, ddof at the width: no correction", true, 7, fx::kWeightedSnvDdof0},
      {"weights, ddof beyond the width", true, 100, fx::kWeightedSnvDdof0},
      {"uniform, ddof 1: the sample deviation", false, 1, fx::kUniformSnvDdof1},
  };
  for (const Case& c : cases) {
    const Matrix out =
        weighted_snv(c.weighted ? fx::kSnvWeights : nullptr, c.weighted ? cols : 0, c.ddof, fx::kSnvEps, X, rows, cols);
    // Tolerance 1e-12, as the reference values come from a separate computation whose rounding may
    // differ.
    advanced_test::expect_near_all(out, c.expected, count, 1e-12, c.name);
  }
}

TEST(WeightedSnv, WeightsAtFit) {
  struct Case {
    const char* name;
    Matrix weights;  // empty: none given
    int64_t cols;
    qmx_status_t expected;
    // Weights held by the handle after fit. The list stays empty when a first fit is refused.
    Matrix stored;
  };
  // Weights are divided by their sum: {1, 1, 2} / 4 gives {0.25, 0.25, 0.5}. Only the sum is
  // judged, so {2, -1} with sum 1 passes unchanged, while a sum of 0 or NaN is refused.
  const Case cases[] = {
      {"normalized", {1, 1, 2}, 3, QMX_STATUS_OK, {0.25, 0.25, 0.5}},
      {"uniform when none are given", {}, 4, QMX_STATUS_OK, {0.25, 0.25, 0.25, 0.25}},
      {"a negative weight with a positive sum", {2, -1}, 2, QMX_STATUS_OK, {2, -1}},
      {"sum zero", {1, -1}, 2, QMX_STATUS_INVALID_ARGUMENT, {}},
      {"sum NaN", {1, std::numeric_limits<double>::quiet_NaN()}, 2, QMX_STATUS_INVALID_ARGUMENT, {}},
      {"count differs from the width", {1, 1, 2}, 4, QMX_STATUS_SHAPE_MISMATCH, {}},
  };
  for (const Case& c : cases) {
    WeightedSnv s;
    const int64_t n = static_cast<int64_t>(c.weights.size());
    // Create succeeds even for the weights that are refused later; their sum and count are judged
    // at fit, when the width is known.
    ASSERT_EQ(qmx_transform_weighted_snv_create(&s.h, n > 0 ? c.weights.data() : nullptr, n, 0, 1e-12), QMX_STATUS_OK);
    // The values do not matter to this fit, only the column count does.
    Matrix x(static_cast<size_t>(2 * c.cols), 1.0);
    EXPECT_EQ(qmx_transform_weighted_snv_fit(s.h, view(x, 2, c.cols)), c.expected) << c.name;
    int32_t flag = -1;
    EXPECT_EQ(qmx_transform_weighted_snv_is_fitted(s.h, &flag), QMX_STATUS_OK);
    // The flag must agree with the status, so a refused fit cannot leave a handle that looks
    // usable.
    EXPECT_EQ(flag, c.expected == QMX_STATUS_OK ? 1 : 0) << c.name;
    // Exact comparison works because these quotients, such as 0.25 and 0.5, have exact binary
    // forms.
    EXPECT_EQ(s.h->weights, c.stored) << c.name;
  }
}

TEST(WeightedSnv, FitViewOrderAndConstantRows) {
  WeightedSnv s;
  ASSERT_EQ(qmx_transform_weighted_snv_create(&s.h, nullptr, 0, 0, 1e-12), QMX_STATUS_OK);
  double x[6] = {3, 3, 3, 3, 3, 3};
  // No columns is 1, but only once the type and column stride have passed.
  EXPECT_EQ(qmx_transform_weighted_snv_fit(s.h, raw_view(x, 2, 0, 5, 1, QMX_DTYPE_F64)), QMX_STATUS_INVALID_ARGUMENT);
  // This view and the next also have 0 columns, but the type and stride errors win over
  // INVALID_ARGUMENT.
  EXPECT_EQ(qmx_transform_weighted_snv_fit(s.h, raw_view(x, 2, 0, 1, 1, QMX_DTYPE_F32)), QMX_STATUS_DTYPE_MISMATCH);
  EXPECT_EQ(qmx_transform_weighted_snv_fit(s.h, raw_view(x, 2, 0, 1, 2, QMX_DTYPE_F64)), QMX_STATUS_STRIDE_INVALID);
  // Only the width matters at fit: a matrix without rows will do.
  ASSERT_EQ(qmx_transform_weighted_snv_fit(s.h, raw_view(nullptr, 0, 3, 3, 1, QMX_DTYPE_F64)), QMX_STATUS_OK);
  // A constant row has variance 0, floored at eps: output 0, not NaN.
  double o[6] = {-1, -1, -1, -1, -1, -1};
  // Each row has mean 3, so the differences are 0, and 0 over the floored deviation is 0. The -1
  // fill shows that the cells were written. Two rows are accepted after a fit on none, since only
  // the width was learned.
  ASSERT_EQ(qmx_transform_weighted_snv_transform(s.h, view(x, 2, 3), view(o, 2, 3)), QMX_STATUS_OK);
  for (double v : o) EXPECT_EQ(v, 0.0);
  // The same six values arranged as 3 x 2 are refused, because the width no longer matches the
  // fit.
  EXPECT_EQ(qmx_transform_weighted_snv_transform(s.h, view(x, 3, 2), view(o, 3, 2)), QMX_STATUS_SHAPE_MISMATCH);
}

// Nothing is saved for this family. Load takes the weights given at create and normalizes them
// against n_features, as fit would for a matrix of that width, so its refusals carry the statuses
// of fit rather than CORRUPT_BUFFER.
TEST(WeightedSnv, LoadRebuildsFromTheWidth) {
  const double w3[] = {1, 1, 2};
  const double opposite[] = {1, -1};
  struct Case {
    const char* name;
    const double* weights;
    int64_t n_weights;
    int64_t n_features;
    qmx_status_t expected;
    Matrix stored;
  };
  // The negative width with three weights answers INVALID_ARGUMENT and not SHAPE_MISMATCH, so the
  // sign of n_features is tested before the weight count.
  const Case cases[] = {
      {"given weights", w3, 3, 3, QMX_STATUS_OK, {0.25, 0.25, 0.5}},
      {"uniform", nullptr, 0, 2, QMX_STATUS_OK, {0.5, 0.5}},
      {"n_features 0", nullptr, 0, 0, QMX_STATUS_INVALID_ARGUMENT, {}},
      {"n_features negative", w3, 3, -3, QMX_STATUS_INVALID_ARGUMENT, {}},
      {"weight count mismatch", w3, 3, 4, QMX_STATUS_SHAPE_MISMATCH, {}},
      {"weight sum 0", opposite, 2, 2, QMX_STATUS_INVALID_ARGUMENT, {}},
  };
  for (const Case& c : cases) {
    WeightedSnv s;
    ASSERT_EQ(qmx_transform_weighted_snv_create(&s.h, c.weights, c.n_weights, 0, 1e-12), QMX_STATUS_OK);
    qmx_state_writer_s w;
    // Saving works on a handle that was never fitted and leaves the buffer empty.
    ASSERT_EQ(qmx::pp::advanced::weighted_snv_state_save(s.h, &w), QMX_STATUS_OK);
    EXPECT_TRUE(w.bytes.empty());
    qmx_state_reader_s r = reader_of(w);
    EXPECT_EQ(qmx::pp::advanced::weighted_snv_state_load(s.h, &r, c.n_features), c.expected) << c.name;
    // A refused load leaves the handle unfitted and, as the next check shows, without stored
    // weights.
    EXPECT_EQ(s.h->fitted, c.expected == QMX_STATUS_OK ? 1 : 0) << c.name;
    EXPECT_EQ(s.h->weights, c.stored) << c.name;
  }
}

// ---- VSN ----

// Reference values: |np.corrcoef(column, row means)|, normalized (gen_advanced_alignment.py).
TEST(Vsn, MatchesNumPyReference) {
  const int64_t rows = fx::kVsnRows, cols = fx::kVsnCols;
  const Matrix X = advanced_test::from(fx::kVsnX, rows * cols);
  Vsn v;
  ASSERT_EQ(qmx_transform_vsn_create(&v.h, fx::kVsnEps), QMX_STATUS_OK);
  ASSERT_EQ(qmx_transform_vsn_fit(v.h, view(X, rows, cols)), QMX_STATUS_OK);
  // The learned weights are compared before the output, so a failure tells whether fit or
  // transform went wrong.
  advanced_test::expect_near_all(v.h->weights, fx::kVsnWeights, static_cast<size_t>(cols), 1e-13, "weights");
  Matrix out(X.size());
  ASSERT_EQ(qmx_transform_vsn_transform(v.h, view(X, rows, cols), view(out, rows, cols)), QMX_STATUS_OK);
  advanced_test::expect_near_all(out, fx::kVsnOut, X.size(), 1e-12, "output");

  // Save and load carry the weights as they are.
  qmx_state_writer_s w;
  ASSERT_EQ(qmx::pp::advanced::vsn_state_save(v.h, &w), QMX_STATUS_OK);
  Vsn loaded;
  // Created with the same eps as the first handle, but never fitted; the weights can only come
  // from the buffer.
  ASSERT_EQ(qmx_transform_vsn_create(&loaded.h, fx::kVsnEps), QMX_STATUS_OK);
  qmx_state_reader_s r = reader_of(w);
  ASSERT_EQ(qmx::pp::advanced::vsn_state_load(loaded.h, &r, cols), QMX_STATUS_OK);
  // Exact equality: the doubles must survive the round trip bit for bit, without being normalized
  // again.
  EXPECT_EQ(loaded.h->weights, v.h->weights);
}

TEST(Vsn, DegenerateColumnsAndRows) {
  const double eps = 1e-3;
  // From the uncorrelated case below: the centred row means are (1, 1, -1, -1) with norm 2. Column
  // 0 centred is (0.5, 1.5, -0.5, -1.5), with product sum 4 and norm sqrt(5), so the correlation
  // is 4 / (2 sqrt(5)).
  const double kCorr0 = 2 / std::sqrt(5.0);
  // Column 1 centred is (1.5, 2.5, -1.5, -2.5), with product sum 8 and norm sqrt(17), so the
  // correlation is 8 / (2 sqrt(17)).
  const double kCorr1 = 4 / std::sqrt(17.0);
  struct Case {
    const char* name;
    Matrix X;
    int64_t rows, cols;
    double eps;
    qmx_status_t expected;
    Matrix weights;  // expected when the fit succeeds
  };
  // A weight is the absolute correlation of a column with the row means, raised to at least eps
  // and divided by the sum of the weights. For the constant column the raw weights are 1, eps and
  // 1, hence the divisor 2 + eps. Without rows each raw weight is eps, giving 1/4 over four
  // columns; with eps 0 the sum would be 0, so the fit is refused.
  const Case cases[] = {
      // g = 0: every weight is eps, so they come out uniform.
      {"equal rows", {1, 2, 4, 1, 2, 4}, 2, 3, eps, QMX_STATUS_OK, {1.0 / 3, 1.0 / 3, 1.0 / 3}},
      // Column 1 is constant: eps; columns 0 and 2 follow the row means exactly: 1.
      {"constant column",
       {1, 5, 2, 3, 5, 4},
       2,
       3,
       eps,
       QMX_STATUS_OK,
       {1 / (2 + eps), eps / (2 + eps), 1 / (2 + eps)}},
      // Column 2 is exactly uncorrelated with the row means (4, 4, -2, -2) / 3: raised to
      // eps; columns 0 and 1 correlate 2 / sqrt(5) and 4 / sqrt(17).
      {"uncorrelated column",
       {1, 2, 1, 2, 3, -1, 0, -1, -1, -1, -2, 1},
       4,
       3,
       eps,
       QMX_STATUS_OK,
       {kCorr0 / (kCorr0 + kCorr1 + eps), kCorr1 / (kCorr0 + kCorr1 + eps), eps / (kCorr0 + kCorr1 + eps)}},
      {"no rows, eps above 0", {}, 0, 4, eps, QMX_STATUS_OK, {0.25, 0.25, 0.25, 0.25}},
      {"no rows, eps 0", {}, 0, 4, 0.0, QMX_STATUS_INVALID_ARGUMENT, {}},
      {"no columns", {}, 3, 0, eps, QMX_STATUS_INVALID_ARGUMENT, {}},
  };
  for (const Case& c : cases) {
    Vsn v;
    ASSERT_EQ(qmx_transform_vsn_create(&v.h, c.eps), QMX_STATUS_OK);
    // An empty matrix has no storage to point at, so its view is built from null. The row stride
    // is at least 1 so that the case without columns is judged by its column count and not by a
    // stride of 0.
    const qmx_matrix_view_t X = c.X.empty()
                                    ? raw_view(nullptr, c.rows, c.cols, std::max<int64_t>(c.cols, 1), 1, QMX_DTYPE_F64)
                                    : view(c.X, c.rows, c.cols);
    EXPECT_EQ(qmx_transform_vsn_fit(v.h, X), c.expected) << c.name;
    advanced_test::expect_near_all(v.h->weights, c.weights.data(), c.weights.size(), 1e-14, c.name);
  }

  // A failed refit keeps the fitted weights.
  Vsn v;
  // With eps 0 a fit without rows has no positive weight sum, which provides the first failing
  // refit below.
  ASSERT_EQ(qmx_transform_vsn_create(&v.h, 0.0), QMX_STATUS_OK);
  // Each column rises from the first row to the second, as do the row means. The three
  // correlations are therefore 1, and the fit succeeds even with eps 0.
  const Matrix X = {1, 5, 2, 3, 6, 4};
  ASSERT_EQ(qmx_transform_vsn_fit(v.h, view(X, 2, 3)), QMX_STATUS_OK);
  // A copy, not a reference, so that later changes to the handle would be noticed.
  const Matrix before = v.h->weights;
  EXPECT_EQ(qmx_transform_vsn_fit(v.h, raw_view(nullptr, 0, 3, 3, 1, QMX_DTYPE_F64)), QMX_STATUS_INVALID_ARGUMENT);
  {
    // Same data as the successful fit, so the refusal can come only from the allocation.
    qmx::testing::FailAllocation fail(0);
    EXPECT_EQ(qmx_transform_vsn_fit(v.h, view(X, 2, 3)), QMX_STATUS_OUT_OF_MEMORY);
  }
  EXPECT_EQ(v.h->weights, before);
}

TEST(Vsn, LoadRefusals) {
  struct Case {
    const char* name;
    std::vector<Matrix> saved;
    int64_t n_features;
    qmx_status_t expected;
  };
  // Load checks each weight, not just the total: {-0.5, 1.5} sums to 1 and is still refused. One
  // empty array with n_features 0 and a buffer without any array are separate cases, and both
  // count as corrupt.
  const Case cases[] = {
      {"taken as saved", {{0.25, 0.75}}, 2, QMX_STATUS_OK},
      // A fit leaves quotients of non-negative values by their sum.
      {"weight above 1", {{0.5, 2.0}}, 2, QMX_STATUS_CORRUPT_BUFFER},
      {"negative weight", {{-0.5, 1.5}}, 2, QMX_STATUS_CORRUPT_BUFFER},
      {"count mismatch", {{0.5, 0.5}}, 3, QMX_STATUS_CORRUPT_BUFFER},
      {"n_features 0", {{}}, 0, QMX_STATUS_CORRUPT_BUFFER},
      {"nothing saved", {}, 2, QMX_STATUS_CORRUPT_BUFFER},
  };
  for (const Case& c : cases) {
    Vsn v;
    ASSERT_EQ(qmx_transform_vsn_create(&v.h, 1e-12), QMX_STATUS_OK);
    qmx_state_writer_s w = saved_arrays(c.saved);
    qmx_state_reader_s r = reader_of(w);
    EXPECT_EQ(qmx::pp::advanced::vsn_state_load(v.h, &r, c.n_features), c.expected) << c.name;
    // A refused load must not mark the handle as fitted.
    EXPECT_EQ(v.h->fitted, c.expected == QMX_STATUS_OK ? 1 : 0) << c.name;
    if (c.expected == QMX_STATUS_OK) {
      // The accepted weights are taken over exactly as they stand in the buffer.
      EXPECT_EQ(v.h->weights, c.saved[0]) << c.name;
    }
  }
}

// ---- Piecewise SNV ----

// Reference values: np.std(ddof=1) per window (gen_advanced_alignment.py).
TEST(PiecewiseSnv, MatchesNumPyReference) {
  const int64_t rows = fx::kPsnvRows, cols = fx::kPsnvCols;
  const Matrix X = advanced_test::from(fx::kPsnvX, rows * cols);
  PiecewiseSnv p;
  ASSERT_EQ(qmx_transform_piecewise_snv_create(&p.h, static_cast<int32_t>(fx::kPsnvWindow),
                                               static_cast<int32_t>(fx::kPsnvDdof), 1e-12),
            QMX_STATUS_OK);
  // Only the width is learned: any values will do.
  const Matrix zeros(X.size(), 0.0);
  // Fitted on zeros but applied to X: if fit learned anything from the values, the output would
  // miss the reference.
  ASSERT_EQ(qmx_transform_piecewise_snv_fit(p.h, view(zeros, rows, cols)), QMX_STATUS_OK);
  Matrix out(X.size());
  ASSERT_EQ(qmx_transform_piecewise_snv_transform(p.h, view(X, rows, cols), view(out, rows, cols)), QMX_STATUS_OK);
  advanced_test::expect_near_all(out, fx::kPsnvOut, X.size(), 1e-12, "piecewise SNV");
  // In place gives the same.
  Matrix in_place = X;
  // Input and output share one buffer. The result matches only if the mean and deviation of a
  // window are taken before its values are overwritten.
  ASSERT_EQ(qmx_transform_piecewise_snv_transform(p.h, view(in_place, rows, cols), view(in_place, rows, cols)),
            QMX_STATUS_OK);
  EXPECT_EQ(in_place, out);
}

TEST(PiecewiseSnv, WindowsAndOneColumnWindows) {
  PiecewiseSnv p;
  ASSERT_EQ(qmx_transform_piecewise_snv_create(&p.h, 32, 0, 1e-12), QMX_STATUS_OK);
  // No rows and no data are needed, because the partition follows from the width alone. 70 columns
  // in steps of 32 give two full windows and a last one of 6 columns.
  ASSERT_EQ(qmx_transform_piecewise_snv_fit(p.h, raw_view(nullptr, 0, 70, 70, 1, QMX_DTYPE_F64)), QMX_STATUS_OK);
  EXPECT_EQ(p.h->windows, (WindowList{Window{0, 32}, Window{32, 64}, Window{64, 70}}));

  struct Case {
    const char* name;
    int32_t ddof;
  };
  // A last window of one column gives 0 there, whatever ddof (with ddof 1 the divisor
  // falls back to the window length).
  for (const Case c : {Case{"ddof 0", 0}, Case{"ddof 1", 1}, Case{"ddof 5", 5}}) {
    PiecewiseSnv q;
    ASSERT_EQ(qmx_transform_piecewise_snv_create(&q.h, 4, c.ddof, 1e-12), QMX_STATUS_OK);
    // Width 5 with windows of 4 leaves column 4 alone in the second window. The value 5 is its own
    // mean, so the difference is 0.
    Matrix x = {1, 4, 2, 8, 5};
    Matrix out(5);
    ASSERT_EQ(qmx_transform_piecewise_snv_fit(q.h, view(x, 1, 5)), QMX_STATUS_OK);
    ASSERT_EQ(qmx_transform_piecewise_snv_transform(q.h, view(x, 1, 5), view(out, 1, 5)), QMX_STATUS_OK);
    EXPECT_EQ(out[4], 0.0) << c.name;
    // ddof 5 also exceeds the length of the first window, which is 4, so this checks that the
    // fallback divisor keeps the full window finite too.
    for (int j = 0; j < 4; ++j) EXPECT_TRUE(std::isfinite(out[j])) << c.name << " at " << j;
  }
}

TEST(PiecewiseSnv, SaveWritesNothingAndLoadRefusesNothing) {
  PiecewiseSnv p;
  ASSERT_EQ(qmx_transform_piecewise_snv_create(&p.h, 4, 0, 1e-12), QMX_STATUS_OK);
  qmx_state_writer_s w;
  // The handle has not been fitted at this point; saving still succeeds and writes no bytes.
  ASSERT_EQ(qmx::pp::advanced::piecewise_snv_state_save(p.h, &w), QMX_STATUS_OK);
  EXPECT_TRUE(w.bytes.empty());
  // Unlike the other loads in these tests, this one accepts a width of 0 or below and stores it as
  // given, with status OK.
  for (int64_t n : {int64_t{10}, int64_t{0}, int64_t{-2}}) {
    qmx_state_reader_s r = reader_of(w);
    EXPECT_EQ(qmx::pp::advanced::piecewise_snv_state_load(p.h, &r, n), QMX_STATUS_OK) << n;
    EXPECT_EQ(p.h->width, n);
  }
  qmx_state_reader_s r = reader_of(w);
  // Loads over the state left by the last pass of the loop, where the width was -2. The windows
  // are rebuilt from the new width and the window size: 10 columns in steps of 4, with a last
  // window of 2.
  ASSERT_EQ(qmx::pp::advanced::piecewise_snv_state_load(p.h, &r, 10), QMX_STATUS_OK);
  EXPECT_EQ(p.h->windows, (WindowList{Window{0, 4}, Window{4, 8}, Window{8, 10}}));
}

// ---- Local centering ----

TEST(LocalCentering, LearnsColumnOffsets) {
  LocalCentering c;
  ASSERT_EQ(qmx_transform_local_centering_create(&c.h), QMX_STATUS_OK);
  // X of zeros and a target of ones make each column offset exactly 1.
  const Matrix zeros(6, 0.0), ones(6, 1.0);
  ASSERT_EQ(qmx_transform_local_centering_fit(c.h, view(zeros, 2, 3), view(ones, 2, 3)), QMX_STATUS_OK);
  const Matrix x = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  Matrix out(9);
  // The offset is added to each value, so 1 to 9 become 2 to 10. Three rows are accepted after a
  // fit on two, as only the width has to agree.
  ASSERT_EQ(qmx_transform_local_centering_transform(c.h, view(x, 3, 3), view(out, 3, 3)), QMX_STATUS_OK);
  EXPECT_EQ(out, (Matrix{2, 3, 4, 5, 6, 7, 8, 9, 10}));

  // Mean of target - X per column.
  const Matrix X = {1, 2, 3, 5};
  const Matrix T = {2, 2, 6, 9};
  // Refits the same handle at width 2, replacing the three offsets. Column 0 has differences 1 and
  // 3, column 1 has 0 and 4, so both means are 2.
  ASSERT_EQ(qmx_transform_local_centering_fit(c.h, view(X, 2, 2), view(T, 2, 2)), QMX_STATUS_OK);
  EXPECT_EQ(c.h->offset, (Matrix{2.0, 2.0}));
  EXPECT_EQ(c.h->width, 2);

  // With no rows every offset is NaN.
  ASSERT_EQ(qmx_transform_local_centering_fit(c.h, raw_view(nullptr, 0, 2, 2, 1, QMX_DTYPE_F64),
                                              raw_view(nullptr, 0, 2, 2, 1, QMX_DTYPE_F64)),
            QMX_STATUS_OK);
  // A mean over no rows is 0 / 0. Fit reports OK, and the NaN would show up in later output.
  for (double v : c.h->offset) EXPECT_TRUE(std::isnan(v));
}

TEST(LocalCentering, FitTestsInOrderKeepTheFittedState) {
  LocalCentering c;
  ASSERT_EQ(qmx_transform_local_centering_create(&c.h), QMX_STATUS_OK);
  const Matrix X = {1, 2, 3, 5};
  const Matrix T = {2, 2, 6, 9};
  // Establishes offsets {2, 2} at width 2. The views tried below are mostly 3 columns wide, so a
  // refused fit that altered the handle would change the width or the offsets.
  ASSERT_EQ(qmx_transform_local_centering_fit(c.h, view(X, 2, 2), view(T, 2, 2)), QMX_STATUS_OK);
  Matrix t6(6, 0.0);
  struct Case {
    const char* name;
    qmx_matrix_view_t X, target;
    qmx_status_t expected;
  };
  // The first case spoils both views, the others keep X valid so that the target decides. The
  // invalid target and the one with a bad row stride also have the wrong number of rows, yet they
  // answer with their own status, so the target's view is tested before its shape is compared with
  // X.
  const Case cases[] = {
      {"X not f64", raw_view(t6.data(), 2, 3, 3, 1, QMX_DTYPE_F32), raw_view(nullptr, 1, 1, 1, 1, 99),
       QMX_STATUS_DTYPE_MISMATCH},
      {"target invalid", view(t6, 2, 3), raw_view(nullptr, -1, 3, 3, 1, QMX_DTYPE_F64), QMX_STATUS_INVALID_ARGUMENT},
      {"target not f64", view(t6, 2, 3), raw_view(t6.data(), 2, 3, 3, 1, QMX_DTYPE_I32), QMX_STATUS_DTYPE_MISMATCH},
      {"target row stride", view(t6, 2, 3), raw_view(t6.data(), 1, 3, 4, 1, QMX_DTYPE_F64), QMX_STATUS_STRIDE_INVALID},
      {"target rows", view(t6, 2, 3), view(t6, 1, 3), QMX_STATUS_SHAPE_MISMATCH},
      {"target cols", view(t6, 2, 3), view(t6, 3, 2), QMX_STATUS_SHAPE_MISMATCH},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(qmx_transform_local_centering_fit(c.h, k.X, k.target), k.expected) << k.name;
  }
  {
    qmx::testing::FailAllocation fail(0);
    // Both views are valid here and would fit at width 3, so a partial update before the failed
    // allocation would be visible below.
    EXPECT_EQ(qmx_transform_local_centering_fit(c.h, view(t6, 2, 3), view(t6, 2, 3)), QMX_STATUS_OUT_OF_MEMORY);
  }
  EXPECT_EQ(c.h->offset, (Matrix{2.0, 2.0}));
  EXPECT_EQ(c.h->width, 2);
}

TEST(LocalCentering, SaveLoad) {
  LocalCentering c;
  ASSERT_EQ(qmx_transform_local_centering_create(&c.h), QMX_STATUS_OK);
  const Matrix X = {1, 2, 3, 5};
  const Matrix T = {2, 2, 6, 9};
  ASSERT_EQ(qmx_transform_local_centering_fit(c.h, view(X, 2, 2), view(T, 2, 2)), QMX_STATUS_OK);
  // Saved once; each case below reads the same bytes through its own reader.
  qmx_state_writer_s w;
  ASSERT_EQ(qmx::pp::advanced::local_centering_state_save(c.h, &w), QMX_STATUS_OK);

  struct Case {
    const char* name;
    int64_t n_features;
    qmx_status_t expected;
  };
  // The buffer holds two offsets, so only n_features 2 fits. Both 3 and 0 count as corrupt.
  const Case cases[] = {
      {"round trip", 2, QMX_STATUS_OK},
      {"count mismatch", 3, QMX_STATUS_CORRUPT_BUFFER},
      {"n_features 0", 0, QMX_STATUS_CORRUPT_BUFFER},
  };
  for (const Case& k : cases) {
    LocalCentering loaded;
    ASSERT_EQ(qmx_transform_local_centering_create(&loaded.h), QMX_STATUS_OK);
    qmx_state_reader_s r = reader_of(w);
    EXPECT_EQ(qmx::pp::advanced::local_centering_state_load(loaded.h, &r, k.n_features), k.expected) << k.name;
    EXPECT_EQ(loaded.h->fitted, k.expected == QMX_STATUS_OK ? 1 : 0) << k.name;
    // After a refused load there is no state to compare.
    if (k.expected != QMX_STATUS_OK) continue;
    Matrix a(4), b(4);
    ASSERT_EQ(qmx_transform_local_centering_transform(c.h, view(X, 2, 2), view(a, 2, 2)), QMX_STATUS_OK);
    ASSERT_EQ(qmx_transform_local_centering_transform(loaded.h, view(X, 2, 2), view(b, 2, 2)), QMX_STATUS_OK);
    // Exact, since both handles add the same offsets to the same values.
    EXPECT_EQ(a, b);
  }
}

}  // namespace
