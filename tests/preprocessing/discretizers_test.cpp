// K-bins and range discretizers: edges, codes, saved state and the typed interface.
#include "preprocessing/discretizers.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

#include "fixtures/discretizers_refs.hpp"
#include "support/alloc_failure.hpp"
#include "virazo.h"

namespace {

// Views are row-major and densely packed: consecutive values of the buffer form one row, so {0, 1,
// 2, 3, 4, 5} seen as 2 x 3 gives column 0 the values 0 and 3. The const_cast is needed because
// the same view type serves for inputs and outputs and carries a mutable data pointer. The view
// does not own the buffer, which must outlive the call it is passed to.
qmx_matrix_view_t f64_view(const double* data, int64_t rows, int64_t cols) {
  return qmx_matrix_view_t{const_cast<double*>(data), rows, cols, cols, 1, QMX_DTYPE_F64, 0};
}
qmx_matrix_view_t i32_view(int32_t* data, int64_t rows, int64_t cols) {
  return qmx_matrix_view_t{data, rows, cols, cols, 1, QMX_DTYPE_I32, 0};
}

// Owns a handle for the length of a scope. The constructor uses EXPECT because gtest's ASSERT
// macros return from the function and cannot be used in a constructor; after a failed create, h is
// null and the destructor passes that on. Copying is deleted since two copies would destroy the
// same handle twice.
struct KbinsHandle {
  qmx_pp_kbins_disc_handle_t* h = nullptr;
  KbinsHandle(int32_t n_bins, int32_t strategy) {
    EXPECT_EQ(qmx_transform_kbins_discretizer_create(&h, n_bins, strategy), QMX_STATUS_OK);
  }
  ~KbinsHandle() { qmx_transform_kbins_discretizer_destroy(h); }
  KbinsHandle(const KbinsHandle&) = delete;
  KbinsHandle& operator=(const KbinsHandle&) = delete;
};

// Transforms x, read as rows of cols values, and returns the codes in the same layout. The size of
// x must be a multiple of cols, or the division drops the remainder and the tail keeps its filler.
// The filler is -1, which no expected code equals, so a cell the transform left unwritten shows up
// in the comparison.
std::vector<int32_t> codes_of(qmx_pp_kbins_disc_handle_t* h, const std::vector<double>& x, int64_t cols) {
  const int64_t rows = static_cast<int64_t>(x.size()) / cols;
  std::vector<int32_t> out(x.size(), -1);
  EXPECT_EQ(
      qmx_transform_kbins_discretizer_transform(h, f64_view(x.data(), rows, cols), i32_view(out.data(), rows, cols)),
      QMX_STATUS_OK);
  return out;
}

// Reads the edges straight from the kernel state, as the columns may hold different numbers of
// them after merging. The handle must be fitted or loaded first, and col must lie within the
// fitted width.
std::vector<double> edges_of(const qmx_pp_kbins_disc_handle_t* h, int64_t col) {
  const qmx_pp_kbins_disc_state_t* s = h->state;
  return std::vector<double>(s->edges[col], s->edges[col] + s->edge_counts[col]);
}

// One column fitted, then coded.
TEST(KbinsDiscretizer, ColumnCases) {
  const double nan = std::nan("");
  struct Case {
    const char* name;
    // Strategy 0 spaces the edges evenly between minimum and maximum; strategy 1 places them at
    // quantiles.
    int32_t n_bins, strategy;
    std::vector<double> fit, edges, apply;
    std::vector<int32_t> codes;
  };
  // Bins are closed on the left, and the last one also takes the maximum. For {1, 2, 3, 4, 100} in
  // two quantile bins the edges sit at sorted positions 0, 2 and 4, giving 1, 3, 100, so the value
  // 3 already codes 1. Merging can leave fewer bins than asked for: {1, 1, 1, 1, 5} in four bins
  // yields 1, 1, 1, 1, 5, which shrinks to {1, 5}, a single bin, and every value codes 0.
  const Case cases[] = {
      {"uniform: the maximum falls in the last bin",
       4,
       0,
       {0, 1, 2, 3, 4},
       {0, 1, 2, 3, 4},
       {0, 1, 2, 3, 4},
       {0, 1, 2, 3, 3}},
      {"quantile: interpolated order statistics",
       2,
       1,
       {1, 2, 3, 4, 100},
       {1, 3, 100},
       {1, 2, 3, 4, 100},
       {0, 0, 1, 1, 1}},
      {"quantile of shuffled values", 4, 1, {4, 0, 3, 1, 2}, {0, 1, 2, 3, 4}, {0.5, 1, 3.5, 4}, {0, 1, 3, 3}},
      {"constant column keeps one edge", 3, 0, {2, 2, 2}, {2}, {-5, 2, 9}, {0, 0, 0}},
      {"constant column, quantile", 3, 1, {2, 2, 2}, {2}, {-5, 2, 9}, {0, 0, 0}},
      {"values beyond the fitted range take the end bins", 2, 0, {0, 10}, {0, 5, 10}, {-100, 100}, {0, 1}},
      {"NaN codes 0", 2, 0, {0, 10}, {0, 5, 10}, {nan, 7}, {0, 1}},
      {"edges within 1e-8 merge", 2, 0, {0, 1e-8}, {0}, {0, 1e-8}, {0, 0}},
      {"repeated values merge quantile edges", 4, 1, {1, 1, 1, 1, 5}, {1, 5}, {0, 1, 3, 5, 6}, {0, 0, 0, 0, 0}},
      {"one row: every quantile edge is that value", 3, 1, {7}, {7}, {6, 7, 8}, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KbinsHandle k(c.n_bins, c.strategy);
    ASSERT_EQ(qmx_transform_kbins_discretizer_fit(k.h, f64_view(c.fit.data(), static_cast<int64_t>(c.fit.size()), 1)),
              QMX_STATUS_OK);
    // Exact comparison of doubles works here because the expected edges are small whole numbers
    // that the arithmetic reaches without rounding.
    EXPECT_EQ(edges_of(k.h, 0), c.edges);
    EXPECT_EQ(codes_of(k.h, c.apply, 1), c.codes);
  }
  // A NaN would sort last and shift every quantile: such a column is refused.
  const std::vector<double> with_nan = {nan, 2, 0, 4};
  // NaN is treated differently at the two stages: the table above codes it as 0 in a transform,
  // while a fit on it is rejected and leaves the handle unfitted.
  KbinsHandle k(2, 1);
  EXPECT_EQ(qmx_transform_kbins_discretizer_fit(k.h, f64_view(with_nan.data(), 4, 1)), QMX_STATUS_INVALID_ARGUMENT);
  // Starts at -1 so that a query that never wrote its result could not pass for "not fitted".
  int32_t fitted = -1;
  ASSERT_EQ(qmx_transform_kbins_discretizer_is_fitted(k.h, &fitted), QMX_STATUS_OK);
  EXPECT_EQ(fitted, 0);
}

// Edges and codes of scikit-learn's KBinsDiscretizer (encode='ordinal'), from
// tests/fixtures/gen_discretizers.py; its rules coincide with these on non-constant
// columns, up to the last bit of np.percentile's interpolation.
TEST(KbinsDiscretizer, MatchesScikitLearn) {
  namespace fx = fixtures::discretizers;
  for (const fx::KbinsCase& c : fx::kCases) {
    SCOPED_TRACE(testing::Message() << "n_bins " << c.n_bins << " strategy " << c.strategy);
    KbinsHandle k(c.n_bins, c.strategy);
    ASSERT_EQ(qmx_transform_kbins_discretizer_fit(k.h, f64_view(fx::kFit, fx::kRows, fx::kCols)), QMX_STATUS_OK);
    for (int64_t j = 0; j < fx::kCols; ++j) {
      const std::vector<double> e = edges_of(k.h, j);
      // Must be an ASSERT: the loop below indexes the reference edges by the size of e, and a
      // longer list would read past the reference's own.
      ASSERT_EQ(static_cast<int32_t>(e.size()), c.edge_count[j]) << "column " << j;
      for (size_t i = 0; i < e.size(); ++i) {
        // The tolerance is relative for large edges and absolute near zero: an edge of 1000 may
        // differ by about 1e-9, an edge of 0 by 1e-12.
        EXPECT_NEAR(e[i], c.edges[j][i], 1e-12 * (1.0 + std::fabs(c.edges[j][i]))) << "column " << j << " edge " << i;
      }
    }
    const std::vector<double> test(fx::kTest, fx::kTest + fx::kTestRows * fx::kCols);
    const std::vector<int32_t> codes = codes_of(k.h, test, fx::kCols);
    // Codes are compared exactly, although the edges are allowed a rounding difference.
    EXPECT_EQ(codes, std::vector<int32_t>(c.codes, c.codes + fx::kTestRows * fx::kCols));
  }
}

TEST(KbinsDiscretizer, TypedInterfaceStatuses) {
  // The handle starts as a non-null marker, its own address, which is never dereferenced. Finding
  // null after the first rejected create therefore shows that the call cleared it, not that it was
  // null all along.
  qmx_pp_kbins_disc_handle_t* h = reinterpret_cast<qmx_pp_kbins_disc_handle_t*>(&h);
  EXPECT_EQ(qmx_transform_kbins_discretizer_create(nullptr, 5, 0), QMX_STATUS_NULL_POINTER);
  struct Create {
    int32_t n_bins, strategy;
  };
  // Two bins is the least allowed, so 1 and -3 are refused; 2 and -1 lie just outside the
  // strategies 0 and 1.
  for (const Create c : {Create{1, 0}, Create{-3, 0}, Create{5, 2}, Create{5, -1}}) {
    SCOPED_TRACE(testing::Message() << c.n_bins << "/" << c.strategy);
    EXPECT_EQ(qmx_transform_kbins_discretizer_create(&h, c.n_bins, c.strategy), QMX_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(h, nullptr);
  }

  KbinsHandle k(3, 0);
  // Six values that the cases below view as 3 x 2, 2 x 3 or 6 x 1, so a shape can change without a
  // new buffer.
  double x[6] = {0, 1, 2, 3, 4, 5};
  int32_t codes[6] = {};
  double f64_out[6] = {};
  int32_t fitted = -1;
  EXPECT_EQ(qmx_transform_kbins_discretizer_is_fitted(k.h, &fitted), QMX_STATUS_OK);
  EXPECT_EQ(fitted, 0);
  EXPECT_EQ(qmx_transform_kbins_discretizer_is_fitted(nullptr, &fitted), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_transform_kbins_discretizer_is_fitted(k.h, nullptr), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_transform_kbins_discretizer_transform(k.h, f64_view(x, 3, 2), i32_view(codes, 3, 2)),
            QMX_STATUS_NOT_FITTED);
  EXPECT_EQ(qmx_transform_kbins_discretizer_fit(nullptr, f64_view(x, 3, 2)), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_transform_kbins_discretizer_fit(k.h, f64_view(x, 0, 2)), QMX_STATUS_INVALID_ARGUMENT);
  qmx_matrix_view_t f32 = f64_view(x, 3, 2);
  // Just the type tag changes; the buffer still holds doubles. The call has to reject the view by
  // its tag.
  f32.dtype = QMX_DTYPE_F32;
  EXPECT_EQ(qmx_transform_kbins_discretizer_fit(k.h, f32), QMX_STATUS_DTYPE_MISMATCH);
  ASSERT_EQ(qmx_transform_kbins_discretizer_fit(k.h, f64_view(x, 3, 2)), QMX_STATUS_OK);
  EXPECT_EQ(qmx_transform_kbins_discretizer_is_fitted(k.h, &fitted), QMX_STATUS_OK);
  EXPECT_EQ(fitted, 1);

  struct Transform {
    const char* name;
    qmx_matrix_view_t X, out;
    qmx_status_t status;
  };
  // The handle was fitted on two columns, so 2 x 3 and 6 x 1 inputs are refused even though their
  // outputs have matching shapes. With zero rows the input pointer may be null, but the output
  // pointer may not. The cases share one handle, and the last one succeeds, which needs the
  // refusals before it to have left the fit in place.
  const Transform cases[] = {
      {"F64 output", f64_view(x, 3, 2), f64_view(f64_out, 3, 2), QMX_STATUS_DTYPE_MISMATCH},
      {"column count differs", f64_view(x, 2, 3), i32_view(codes, 2, 3), QMX_STATUS_SHAPE_MISMATCH},
      {"row count differs", f64_view(x, 3, 2), i32_view(codes, 2, 2), QMX_STATUS_SHAPE_MISMATCH},
      {"width differs from the fitted one", f64_view(x, 6, 1), i32_view(codes, 6, 1), QMX_STATUS_SHAPE_MISMATCH},
      {"empty output with null data", f64_view(nullptr, 0, 2), i32_view(nullptr, 0, 2), QMX_STATUS_NULL_POINTER},
      {"empty", f64_view(nullptr, 0, 2), i32_view(codes, 0, 2), QMX_STATUS_OK},
  };
  for (const Transform& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(qmx_transform_kbins_discretizer_transform(k.h, c.X, c.out), c.status);
  }
  EXPECT_EQ(qmx_transform_kbins_discretizer_transform(nullptr, f64_view(x, 3, 2), i32_view(codes, 3, 2)),
            QMX_STATUS_NULL_POINTER);

  // A failed refit leaves the handle unfitted.
  {
    // The argument is the zero-based index of the allocation to fail. The braces end the failure
    // before the handle is queried again.
    qmx::testing::FailAllocation fail(0);
    EXPECT_EQ(qmx_transform_kbins_discretizer_fit(k.h, f64_view(x, 3, 2)), QMX_STATUS_OUT_OF_MEMORY);
  }
  EXPECT_EQ(qmx_transform_kbins_discretizer_is_fitted(k.h, &fitted), QMX_STATUS_OK);
  EXPECT_EQ(fitted, 0);
  // Destroying null is accepted; KbinsHandle relies on it when a create has failed.
  qmx_transform_kbins_discretizer_destroy(nullptr);
}

// A create allocates twice, first the kernel state and then the box around it. Whichever fails,
// the caller gets an out-of-memory status and a null handle.
TEST(KbinsDiscretizer, AllocationFailures) {
  qmx_pp_kbins_disc_handle_t* h = nullptr;
  {
    qmx::testing::FailAllocation fail(0);  // the kernel state
    EXPECT_EQ(qmx_transform_kbins_discretizer_create(&h, 3, 0), QMX_STATUS_OUT_OF_MEMORY);
  }
  EXPECT_EQ(h, nullptr);
  {
    qmx::testing::FailAllocation fail(1);  // the box
    EXPECT_EQ(qmx_transform_kbins_discretizer_create(&h, 3, 0), QMX_STATUS_OUT_OF_MEMORY);
  }
  EXPECT_EQ(h, nullptr);

  // Every allocation of the fit in turn: scratch, tables, each column's edges.
  const double x[6] = {0, 1, 2, 3, 4, 5};
  // The bound must match the number of allocations in a two-column quantile fit. If the fit came
  // to make fewer, the last round would fail nothing and return OK, breaking the test; if it made
  // more, the extra ones would go unexercised without notice.
  for (long n = 0; n < 5; ++n) {
    SCOPED_TRACE(n);
    // Created before the failure is armed, so that index n counts the fit's allocations alone.
    qmx_pp_kbins_disc_state_t* s = qmx_pp_kbins_disc_state_new(3, 1);
    ASSERT_NE(s, nullptr);
    {
      qmx::testing::FailAllocation fail(n);
      EXPECT_EQ(qmx_pp_kbins_disc_state_fit(s, x, 3, 2), QMX_STATUS_OUT_OF_MEMORY);
    }
    EXPECT_EQ(qmx_pp_kbins_disc_state_is_fitted(s), 0);
    // The state is freed after a fit that stopped part way, so freeing has to cope with columns
    // that never received edges.
    qmx_pp_kbins_disc_state_free(s);
  }
}

// Saved edges load back into a fresh state and code identically.
TEST(KbinsDiscretizer, SavedStateRoundTrip) {
  namespace fx = fixtures::discretizers;
  const std::vector<double> test(fx::kTest, fx::kTest + fx::kTestRows * fx::kCols);
  for (const int32_t strategy : {0, 1}) {
    SCOPED_TRACE(strategy);
    KbinsHandle a(5, strategy);
    KbinsHandle b(5, strategy);
    qmx_state_writer_s w;
    // A refused save must write nothing: the same writer is used again below, and stray bytes
    // would come before the real state.
    EXPECT_EQ(qmx::estimator::kernel_save(a.h, &w), QMX_STATUS_NOT_FITTED);
    EXPECT_TRUE(w.bytes.empty());
    ASSERT_EQ(qmx_transform_kbins_discretizer_fit(a.h, f64_view(fx::kFit, fx::kRows, fx::kCols)), QMX_STATUS_OK);
    ASSERT_EQ(qmx::estimator::kernel_save(a.h, &w), QMX_STATUS_OK);
    qmx_state_reader_s r = qmx::core::make_state_reader(w.bytes.data(), w.bytes.size());
    // The number of columns is passed in by the caller, because the saved bytes hold the edge
    // lists and no column count.
    ASSERT_EQ(qmx::estimator::kernel_load(b.h, &r, fx::kCols), QMX_STATUS_OK);
    // The load has to consume exactly what the save wrote, with nothing left over.
    EXPECT_EQ(r.position, r.size);
    for (int64_t j = 0; j < fx::kCols; ++j) EXPECT_EQ(edges_of(b.h, j), edges_of(a.h, j));
    EXPECT_EQ(codes_of(b.h, test, fx::kCols), codes_of(a.h, test, fx::kCols));
  }
}

// Bytes of a saved state with the given per-column edge lists.
std::vector<unsigned char> saved(const std::vector<std::vector<double>>& columns) {
  qmx_state_writer_s w;
  for (const auto& c : columns) qmx_state_write_f64_array(&w, c.data(), static_cast<int64_t>(c.size()));
  return w.bytes;
}

TEST(KbinsDiscretizer, LoadRefusals) {
  struct Case {
    const char* name;
    std::vector<unsigned char> bytes;
    int64_t n_features;
    qmx_status_t status;
  };
  std::vector<unsigned char> truncated = saved({{0, 1, 2}, {0, 1}});
  // Four bytes are half a double, so the second column runs out in the middle of its data.
  truncated.resize(truncated.size() - 4);
  // Each case loads into a handle of three bins, which allows at most four edges per column; five
  // are therefore too many. A single edge is valid, being what a constant column keeps. The width
  // of 2^40 has to be reported as a corrupt buffer, not as a failed allocation.
  const Case cases[] = {
      {"sound", saved({{0, 1, 2}, {5}}), 2, QMX_STATUS_OK},
      {"more edges than n_bins + 1", saved({{0, 1, 2, 3, 4}, {0, 1}}), 2, QMX_STATUS_CORRUPT_BUFFER},
      {"edges not strictly increasing", saved({{0, 1, 1}, {0, 1}}), 2, QMX_STATUS_CORRUPT_BUFFER},
      {"a column without edges", saved({{0, 1}, {}}), 2, QMX_STATUS_CORRUPT_BUFFER},
      {"fewer columns than n_features", saved({{0, 1}}), 2, QMX_STATUS_CORRUPT_BUFFER},
      {"truncated edges", truncated, 2, QMX_STATUS_CORRUPT_BUFFER},
      {"negative width", saved({{0, 1}}), -1, QMX_STATUS_CORRUPT_BUFFER},
      {"width beyond the words left", saved({{0, 1}}), int64_t{1} << 40, QMX_STATUS_CORRUPT_BUFFER},
  };
  const double x[2] = {0.5, 7};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KbinsHandle k(3, 0);
    qmx_state_reader_s r = qmx::core::make_state_reader(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(qmx::estimator::kernel_load(k.h, &r, c.n_features), c.status);
    EXPECT_EQ(qmx_pp_kbins_disc_state_is_fitted(k.h->state), c.status == QMX_STATUS_OK ? 1 : 0);
    if (c.status == QMX_STATUS_OK) {
      // In the sound case 0.5 lies between edges 0 and 1 and codes 0, and 7 codes 0 because a
      // column with the one edge 5 has no other code.
      EXPECT_EQ(codes_of(k.h, {x[0], x[1]}, 2), (std::vector<int32_t>{0, 0}));
    }
  }

  // A load that fails discards the previous fit.
  KbinsHandle k(3, 0);
  ASSERT_EQ(qmx_transform_kbins_discretizer_fit(k.h, f64_view(x, 1, 2)), QMX_STATUS_OK);
  // The first column is descending, so the load fails after a successful fit on the same handle.
  const std::vector<unsigned char> bad = saved({{1, 0}, {0}});
  qmx_state_reader_s r = qmx::core::make_state_reader(bad.data(), bad.size());
  EXPECT_EQ(qmx::estimator::kernel_load(k.h, &r, 2), QMX_STATUS_CORRUPT_BUFFER);
  EXPECT_EQ(qmx_pp_kbins_disc_state_is_fitted(k.h->state), 0);

  // Allocation failures keep 9.
  const std::vector<unsigned char> good = saved({{0, 1, 2}, {5}});
  // Four allocations for two columns, one fewer than in the fit, since loading needs no scratch.
  // Each must surface as out of memory and not be mistaken for a corrupt buffer.
  for (long n = 0; n < 4; ++n) {
    SCOPED_TRACE(n);
    // A fresh reader for each round, because a load advances the reader's position.
    qmx_state_reader_s rr = qmx::core::make_state_reader(good.data(), good.size());
    qmx::testing::FailAllocation fail(n);
    EXPECT_EQ(qmx::estimator::kernel_load(k.h, &rr, 2), QMX_STATUS_OUT_OF_MEMORY);
  }
}

// A fit's bins are bounded before anything is sized by them: 4096 is served, every count
// above it is refused by the typed create and by the kernel's fit before any allocation. The
// bound is on the fit's work alone: a state of more bins (an earlier build fitted them) loads
// into a handle made for loading, and codes as it did.
TEST(KbinsDiscretizer, BinsBoundedAtFitNotAtLoad) {
  // Pins the constant, since the literals 4096, 4097 and 4095 below depend on it.
  ASSERT_EQ(qmx::pp::kKbinsMaxBins, 4096);
  {
    KbinsHandle k(4096, 0);
    ASSERT_NE(k.h, nullptr);
    std::vector<double> x(2 * 3);
    for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<double>(i);
    ASSERT_EQ(qmx_transform_kbins_discretizer_fit(k.h, f64_view(x.data(), 2, 3)), QMX_STATUS_OK);
    EXPECT_EQ(edges_of(k.h, 0).size(), 4097u);
    // Each column holds two values, its minimum and its maximum, so the first row takes bin 0 and
    // the second the last bin, 4095.
    EXPECT_EQ(codes_of(k.h, x, 3), (std::vector<int32_t>{0, 0, 0, 4095, 4095, 4095}));
  }
  const double x[2] = {0, 1};
  // The first count over the bound, a large one, and INT32_MAX, for which n_bins + 1 would
  // overflow 32 bits.
  for (const int32_t n_bins : {4097, 1000000, INT32_MAX}) {
    SCOPED_TRACE(n_bins);
    qmx_pp_kbins_disc_handle_t* h = reinterpret_cast<qmx_pp_kbins_disc_handle_t*>(&h);
    {
      qmx::testing::FailAllocation fail(0);  // any allocation would report 9
      EXPECT_EQ(qmx_transform_kbins_discretizer_create(&h, n_bins, 1), QMX_STATUS_INVALID_ARGUMENT);
    }
    EXPECT_EQ(h, nullptr);
    // The kernel's own constructor accepts these counts; the bound is enforced when the state is
    // fitted.
    qmx_pp_kbins_disc_state_t* state = qmx_pp_kbins_disc_state_new(n_bins, 0);
    ASSERT_NE(state, nullptr);
    {
      qmx::testing::FailAllocation fail(0);
      EXPECT_EQ(qmx_pp_kbins_disc_state_fit(state, x, 2, 1), QMX_STATUS_INVALID_ARGUMENT);
    }
    EXPECT_EQ(qmx_pp_kbins_disc_state_is_fitted(state), 0);
    qmx_pp_kbins_disc_state_free(state);
  }

  // A stored column of 65537 edges (65536 bins) loads; one more edge than n_bins + 1 does not.
  // At n_bins INT32_MAX the edge count stays within 32 bits.
  std::vector<double> edges(65537);
  // Edge k has the value k, so inside the range a code is simply the value rounded down.
  for (size_t k = 0; k < edges.size(); ++k) edges[k] = static_cast<double>(k);
  const std::vector<unsigned char> bytes = saved({edges, {0, 1}});
  // 65536 is the smallest n_bins that admits 65537 edges.
  for (const int32_t n_bins : {65536, INT32_MAX}) {
    SCOPED_TRACE(n_bins);
    qmx_pp_kbins_disc_handle_t* h = nullptr;
    // KbinsHandle cannot be used here, as its constructor goes through the typed create, which
    // refuses more than 4096 bins.
    ASSERT_EQ(qmx::estimator::kernel_create_for_load(&h, n_bins, 0), QMX_STATUS_OK);
    qmx_state_reader_s r = qmx::core::make_state_reader(bytes.data(), bytes.size());
    EXPECT_EQ(qmx::estimator::kernel_load(h, &r, 2), QMX_STATUS_OK);
    // Four rows of two columns. Column 0 gets -1, 1.5, 65535.5 and 1e9, which code 0, 1, 65535 and
    // 65535, the outer two being held to the end bins. Column 1 has the edges {0, 1}, one bin, so
    // its values code 0.
    EXPECT_EQ(codes_of(h, {-1, 0.5, 1.5, 1, 65535.5, 7, 1e9, 9}, 2),
              (std::vector<int32_t>{0, 0, 1, 0, 65535, 0, 65535, 0}));
    qmx_transform_kbins_discretizer_destroy(h);
  }
  qmx_pp_kbins_disc_handle_t* h = nullptr;
  // 65535 bins allow 65536 edges, one fewer than the stored column has.
  ASSERT_EQ(qmx::estimator::kernel_create_for_load(&h, 65535, 0), QMX_STATUS_OK);
  qmx_state_reader_s r = qmx::core::make_state_reader(bytes.data(), bytes.size());
  EXPECT_EQ(qmx::estimator::kernel_load(h, &r, 2), QMX_STATUS_CORRUPT_BUFFER);
  qmx_transform_kbins_discretizer_destroy(h);
  // Creating for a load lifts the upper bound but keeps the lower one. h still holds the destroyed
  // pointer at this point, so the null below shows that a refused create resets it.
  EXPECT_EQ(qmx::estimator::kernel_create_for_load(&h, 1, 0), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(h, nullptr);

  // The registered parameter has no upper bound: the estimator's fit refuses what a fit
  // cannot take (tests/estimator), while a stored state of more bins imports.
  int32_t index = -1;
  ASSERT_EQ(qmx_method_find("preprocessing.resampling.kbins_discretizer", &index), QMX_STATUS_OK);
  qmx_method_param_info_v1_t info{};
  // Set before the call, which receives the struct's size through this field.
  info.struct_size = sizeof info;
  ASSERT_EQ(qmx_method_param_info_v1(index, 0, &info), QMX_STATUS_OK);
  ASSERT_STREQ(info.name, "n_bins");
  EXPECT_EQ(info.min, 2.0);
  // NaN stands for "no upper bound" in the parameter's description.
  EXPECT_TRUE(std::isnan(info.max));
  qmx_params_s* p = nullptr;
  ASSERT_EQ(qmx_params_create(nullptr, index, &p), QMX_STATUS_OK);
  // 65536 is accepted here although a fit would refuse it; the setter checks the registered range,
  // whose minimum is 2.
  EXPECT_EQ(qmx_params_set_int(p, "n_bins", 65536), QMX_STATUS_OK);
  EXPECT_EQ(qmx_params_set_int(p, "n_bins", 1), QMX_STATUS_INVALID_ARGUMENT);
  qmx_params_destroy(p);
}

// A code is the number of edges less than or equal to the value, and NaN gives 0. With edges 0 and
// 10, the values -1, 5 and 10 code 0, 1 and 2. Unlike the K-bins codes these are not held to the
// end bins, so n edges give n + 1 codes, and an empty list gives 0 throughout.
TEST(RangeDiscretizer, Codes) {
  const double nan = std::nan("");
  struct Case {
    const char* name;
    std::vector<double> edges, x;
    std::vector<int32_t> codes;
  };
  const Case cases[] = {
      {"edges [0, 10]", {0, 10}, {-1, 0, 5, 10, 11, nan}, {0, 1, 1, 2, 2, 0}},
      {"one edge", {3}, {2, 3, 4}, {0, 1, 1}},
      {"no edges", {}, {-1e300, 0, 1e300}, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qmx_pp_range_disc_handle_t* h = nullptr;
    // An empty vector's data() may or may not be null, so null is passed explicitly to pin that
    // case.
    ASSERT_EQ(qmx_transform_range_discretizer_create(&h, c.edges.empty() ? nullptr : c.edges.data(),
                                                     static_cast<int64_t>(c.edges.size())),
              QMX_STATUS_OK);
    std::vector<int32_t> out(c.x.size(), -1);
    const auto n = static_cast<int64_t>(c.x.size());
    // The values form one row of n columns: there is no fit and no fixed width, and the one edge
    // list applies to each column.
    EXPECT_EQ(qmx_transform_range_discretizer_transform(h, f64_view(c.x.data(), 1, n), i32_view(out.data(), 1, n)),
              QMX_STATUS_OK);
    EXPECT_EQ(out, c.codes);
    qmx_transform_range_discretizer_destroy(h);
  }
}

TEST(RangeDiscretizer, TypedInterfaceStatuses) {
  const double repeated[2] = {1, 1};
  const double fine[2] = {0, 10};
  struct Create {
    const char* name;
    const double* edges;
    int64_t count;
    qmx_status_t status;
  };
  // Edges must be strictly increasing, so a repeated one is refused. A null pointer is acceptable
  // when the count is 0, since there is nothing to read.
  const Create creates[] = {
      {"repeated edge", repeated, 2, QMX_STATUS_INVALID_ARGUMENT},
      {"null edges with a count", nullptr, 2, QMX_STATUS_NULL_POINTER},
      {"negative count", fine, -1, QMX_STATUS_INVALID_ARGUMENT},
      {"null edges, count 0", nullptr, 0, QMX_STATUS_OK},
  };
  for (const Create& c : creates) {
    SCOPED_TRACE(c.name);
    // The marker is set anew in each round, so each refusal has to clear the handle itself.
    qmx_pp_range_disc_handle_t* h = reinterpret_cast<qmx_pp_range_disc_handle_t*>(&h);
    EXPECT_EQ(qmx_transform_range_discretizer_create(&h, c.edges, c.count), c.status);
    EXPECT_EQ(h == nullptr, c.status != QMX_STATUS_OK);
    qmx_transform_range_discretizer_destroy(h);
  }
  EXPECT_EQ(qmx_transform_range_discretizer_create(nullptr, fine, 2), QMX_STATUS_NULL_POINTER);
  qmx_pp_range_disc_handle_t* h = nullptr;
  {
    // Index 1 is the second allocation of a create with edges, and index 2 the third. The two
    // failures are reported with different statuses.
    qmx::testing::FailAllocation fail(1);  // the edge copy: the kernel refuses
    EXPECT_EQ(qmx_transform_range_discretizer_create(&h, fine, 2), QMX_STATUS_INVALID_ARGUMENT);
  }
  {
    qmx::testing::FailAllocation fail(2);  // the box
    EXPECT_EQ(qmx_transform_range_discretizer_create(&h, fine, 2), QMX_STATUS_OUT_OF_MEMORY);
  }
  ASSERT_EQ(qmx_transform_range_discretizer_create(&h, fine, 2), QMX_STATUS_OK);
  double x[4] = {1, 2, 3, 4};
  double f64_out[4];
  int32_t codes[4];
  EXPECT_EQ(qmx_transform_range_discretizer_transform(h, f64_view(x, 2, 2), f64_view(f64_out, 2, 2)),
            QMX_STATUS_DTYPE_MISMATCH);
  // 1 x 4 has as many cells as 2 x 2, so this shows that rows and columns are compared, not the
  // total size.
  EXPECT_EQ(qmx_transform_range_discretizer_transform(h, f64_view(x, 2, 2), i32_view(codes, 1, 4)),
            QMX_STATUS_SHAPE_MISMATCH);
  EXPECT_EQ(qmx_transform_range_discretizer_transform(nullptr, f64_view(x, 2, 2), i32_view(codes, 2, 2)),
            QMX_STATUS_NULL_POINTER);
  // Calls the kernel directly, past the typed interface and its views, to show that it checks
  // pointers and sizes on its own.
  EXPECT_EQ(qmx_pp_range_disc_apply(h->state, nullptr, 2, 2, codes), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_pp_range_disc_apply(h->state, x, -1, 2, codes), QMX_STATUS_INVALID_ARGUMENT);
  qmx_transform_range_discretizer_destroy(h);
}

}  // namespace
