// What the multiway, multiblock, group-sparse and ensemble fits add to the frame: their
// block and assignment tests, block coefficient entries, the OnPLS per-block matrices,
// the O2PLS routes and the echoes of their arguments.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "capi_test_support.hpp"
#include "core/config.hpp"
#include "core/context.hpp"

namespace {

using capi_test::ResultPtr;
using capi_test::has_entry;
using capi_test::matrix;
using capi_test::scalar;
using qmx::core::Config;
using qmx::core::Context;

// The data has 16 rows, 10 features and one target, which is where the 16, 10 and 1 in the
// expected shapes below come from. The config's component count is 2, as the n_components echoes
// show.
class BlockFits : public capi_test::FitTest {
 protected:
  BlockFits() : FitTest(16, 10, 31337, 2) {}
};

TEST_F(BlockFits, SoPlsBlockCoefficientsAreRowsOfTheCoefficients) {
  // The arguments are first column and width. The two blocks cover the ten features in order
  // without overlap, so their coefficients laid end to end must equal the full set.
  const qmx_matrix_view_t blocks[2] = {data.columns(0, 4), data.columns(4, 6)};
  const int32_t counts[2] = {2, 1};
  ResultPtr r;
  ASSERT_EQ(qmx_estimators_so_pls_fit(&ctx, &config, blocks, 2, &Y, counts, 2, r.out()), QMX_STATUS_OK) << ctx.error;
  const std::vector<double> B = matrix(r.get(), "coefficients").values();
  // Guards the iterator arithmetic below, which would run past the end of a shorter vector.
  ASSERT_EQ(B.size(), 10u);
  const capi_test::Matrix b0 = matrix(r.get(), "block_coefficients_0"), b1 = matrix(r.get(), "block_coefficients_1");
  EXPECT_EQ(b0.rows, 4);
  EXPECT_EQ(b0.cols, 1);
  EXPECT_EQ(b0.values(), std::vector<double>(B.begin(), B.begin() + 4));
  EXPECT_EQ(b1.rows, 6);
  EXPECT_EQ(b1.cols, 1);
  // A block's rows start at the sum of the widths before it: block 1 begins at 4 and ends at 4 + 6
  // = 10.
  EXPECT_EQ(b1.values(), std::vector<double>(B.begin() + 4, B.end()));
  EXPECT_EQ(scalar(r.get(), "n_blocks"), 2.0);
  EXPECT_FALSE(has_entry(r.get(), "block_coefficients_2"));
}

TEST_F(BlockFits, OnPlsWritesFourMatricesPerBlock) {
  const qmx_matrix_view_t blocks[3] = {data.columns(0, 3), data.columns(3, 3), data.columns(6, 4)};
  // The middle block asks for no unique component, so its unique_loadings_1 must still be present,
  // as a matrix of 3 rows and 0 columns.
  const int32_t unique[3] = {1, 0, 2};
  ResultPtr r;
  ASSERT_EQ(qmx_estimators_on_pls_fit(&ctx, &config, blocks, 3, 1, unique, 3, r.out()), QMX_STATUS_OK) << ctx.error;
  const int64_t widths[3] = {3, 3, 4};
  for (int b = 0; b < 3; ++b) {
    const std::string i = std::to_string(b);
    struct Shape {
      std::string name;
      int64_t rows, cols;
    };
    const Shape shapes[] = {{"joint_loadings_" + i, widths[b], 1},
                            {"unique_loadings_" + i, widths[b], unique[b]},
                            {"joint_scores_" + i, 16, 1},
                            {"block_reconstruction_" + i, 16, widths[b]}};
    for (const Shape& s : shapes) {
      const capi_test::Matrix m = matrix(r.get(), s.name);
      EXPECT_EQ(m.rows, s.rows) << s.name;
      EXPECT_EQ(m.cols, s.cols) << s.name;
    }
  }
  // Three blocks with four matrices each make 12, so any extra matrix would fail here. The scalar
  // count does the same for the two scalars checked next.
  EXPECT_EQ(r.get()->double_matrices.size(), 12u);
  EXPECT_EQ(r.get()->scalars.size(), 2u);
  EXPECT_EQ(scalar(r.get(), "n_blocks"), 3.0);
  EXPECT_EQ(scalar(r.get(), "n_joint"), 1.0);
  EXPECT_FALSE(has_entry(r.get(), "affine_predictor"));
}

TEST_F(BlockFits, BlockCountsAreTestedBeforeTheFit) {
  const qmx_matrix_view_t blocks[2] = {data.columns(0, 4), data.columns(4, 6)};
  // Serves as component counts for SO-PLS and as unique counts for OnPLS. The sizes in the table
  // never exceed its two entries, even where they disagree with n_blocks.
  const int32_t counts[2] = {1, 1};
  // A Y of another row count, which SO-PLS would refuse with its own message.
  const qmx_matrix_view_t short_y = capi_test::rowmajor(data.Y.data(), 15, 1);
  struct Case {
    const char* what;
    bool on_pls;
    int32_t n_blocks;
    size_t size;
    qmx_status_t want;
    const char* message;
  };
  // The row with count -1 and size 2 breaks both SO-PLS rules, and its message shows that the
  // block count is tested before the list length. OnPLS tests only the length itself.
  const Case cases[] = {
      {"SO-PLS without blocks", false, 0, 0, QMX_STATUS_INVALID_ARGUMENT, "n_blocks must be >= 1"},
      {"SO-PLS negative count", false, -1, 2, QMX_STATUS_INVALID_ARGUMENT, "n_blocks must be >= 1"},
      {"SO-PLS short list", false, 2, 1, QMX_STATUS_SHAPE_MISMATCH, "n_components_per_block_size must equal n_blocks"},
      {"SO-PLS long list", false, 1, 2, QMX_STATUS_SHAPE_MISMATCH, "n_components_per_block_size must equal n_blocks"},
      // A negative count never equals a size; the views are not read.
      {"OnPLS negative count", true, -1, 0, QMX_STATUS_SHAPE_MISMATCH, "n_unique_per_block_size must equal n_blocks"},
      {"OnPLS short list", true, 2, 1, QMX_STATUS_SHAPE_MISMATCH, "n_unique_per_block_size must equal n_blocks"},
      // An empty block list is the fit's to refuse.
      {"OnPLS without blocks", true, 0, 0, QMX_STATUS_INVALID_ARGUMENT, "OnPLS requires at least 2 X blocks"},
  };
  for (const Case& c : cases) {
    qmx_method_result_s* out = nullptr;
    // Only SO-PLS receives the short Y. Getting the block message instead of one about Y's rows is
    // what proves the order of the tests.
    const qmx_status_t s =
        c.on_pls ? qmx_estimators_on_pls_fit(&ctx, &config, blocks, c.n_blocks, 1, counts, c.size, &out)
                 : qmx_estimators_so_pls_fit(&ctx, &config, blocks, c.n_blocks, &short_y, counts, c.size, &out);
    EXPECT_EQ(s, c.want) << c.what;
    EXPECT_STREQ(ctx.error, c.message) << c.what;
    EXPECT_EQ(out, nullptr) << c.what;
  }
}

TEST_F(BlockFits, GroupAssignmentLengthIsTestedBeforeFitting) {
  // Negative ids that the fit would refuse: the length test answers first.
  const std::vector<int32_t> groups(9, -1);
  qmx_method_result_s* out = nullptr;
  // Nine ids are given for ten columns, so the length is one short.
  EXPECT_EQ(qmx_estimators_group_sparse_pls_fit(&ctx, &config, &X, &Y, groups.data(), 9, 0.1, &out),
            QMX_STATUS_SHAPE_MISMATCH);
  EXPECT_STREQ(ctx.error, "group_assignment_size must equal X.cols");
  EXPECT_EQ(out, nullptr);
}

TEST_F(BlockFits, NPlsComponentMatrices) {
  ResultPtr r;
  // The 10 columns of X are read as a 2 x 5 unfolding, and the product of the two mode sizes has
  // to equal X's column count.
  ASSERT_EQ(qmx_estimators_n_pls_fit(&ctx, &config, &X, 2, 5, &Y, r.out()), QMX_STATUS_OK) << ctx.error;
  struct Shape {
    const char* name;
    int64_t rows, cols;
  };
  // The weights have one row per index of their own mode, 2 for w_j and 5 for w_k, and one column
  // per component. The coefficients refer to the unfolded features again, hence 10 rows.
  for (const Shape& s : {Shape{"coefficients", 10, 1}, Shape{"w_j", 2, 2}, Shape{"w_k", 5, 2},
                         Shape{"scores_t", 16, 2}, Shape{"x_mean", 1, 10}, Shape{"predictions", 16, 1}}) {
    const capi_test::Matrix m = matrix(r.get(), s.name);
    EXPECT_EQ(m.rows, s.rows) << s.name;
    EXPECT_EQ(m.cols, s.cols) << s.name;
  }
}

TEST_F(BlockFits, O2PlsRoutes) {
  for (const qmx_solver_t solver : {QMX_SOLVER_NIPALS, QMX_SOLVER_SIMPLS}) {
    // Changes the fixture's own config. Googletest builds a new fixture for each test, so the
    // solver does not carry over to others.
    config.solver = solver;
    // With one target the SVD route allows no orthogonal component.
    const int32_t n_x_orthogonal = solver == QMX_SOLVER_NIPALS ? 2 : 0;
    ResultPtr r;
    ASSERT_EQ(qmx_estimators_o2pls_fit(&ctx, &config, &X, &Y, 1, n_x_orthogonal, 0, r.out()), QMX_STATUS_OK)
        << ctx.error;
    // The comparison is exact: the stored affine entries must reproduce the stored predictions bit
    // for bit on both routes, not just within a tolerance.
    EXPECT_EQ(capi_test::recompute_affine(r.get(), X), matrix(r.get(), "predictions").values());
    if (solver != QMX_SOLVER_NIPALS) {
      // The SVD route computes only the coefficients: its component matrices are left out.
      for (const char* name : {"w_predictive", "c_predictive", "b_predictive"}) {
        EXPECT_FALSE(has_entry(r.get(), name)) << name;
      }
      // On this route the means are stored as ten zeros, so the affine map reduces to X times the
      // coefficients plus the stored y_mean.
      EXPECT_EQ(matrix(r.get(), "x_mean").values(), std::vector<double>(10, 0.0));
      continue;
    }
    struct Shape {
      const char* name;
      int64_t rows, cols;
    };
    // The call asked for 1 predictive, 2 X-orthogonal and 0 Y-orthogonal components. The last
    // still yields an entry, c_y_orthogonal with 1 row and 0 columns, rather than a missing one.
    for (const Shape& s : {Shape{"w_predictive", 10, 1}, Shape{"c_predictive", 1, 1}, Shape{"w_x_orthogonal", 10, 2},
                           Shape{"c_y_orthogonal", 1, 0}, Shape{"b_predictive", 1, 1}}) {
      const capi_test::Matrix m = matrix(r.get(), s.name);
      EXPECT_EQ(m.rows, s.rows) << s.name;
      EXPECT_EQ(m.cols, s.cols) << s.name;
    }
  }
}

TEST_F(BlockFits, ArgumentAndRecordEchoes) {
  // Being constexpr, it can be passed by value inside the lambdas below without a capture. A
  // capture would stop them converting to the plain function pointer in Case.
  constexpr uint64_t kMaxSeed = UINT64_MAX;
  // One id per column of X. The ids 0 to 3 form groups of 2, 3, 2 and 3 columns, which add up to
  // 10 and give the expected n_groups of 4.
  const std::vector<int32_t> groups = {0, 0, 1, 1, 1, 2, 2, 3, 3, 3};
  struct Echo {
    const char* name;
    double want;
  };
  struct Case {
    const char* what;
    std::vector<Echo> echoes;
    // All fits share this signature, so those that take no groups leave that parameter unnamed.
    qmx_status_t (*fit)(Context*, const Config*, const qmx_matrix_view_t*, const qmx_matrix_view_t*,
                        const int32_t* groups, qmx_method_result_s**);
  };
  // The n_components echo comes from the config, since no call passes it. The fused fit gets no
  // assignment and reports a single group.
  const Case cases[] = {
      {"group sparse",
       {{"n_groups", 4}, {"group_lambda", 0.05}},
       [](Context* c, const Config* k, const qmx_matrix_view_t* x, const qmx_matrix_view_t* y, const int32_t* g,
          qmx_method_result_s** o) { return qmx_estimators_group_sparse_pls_fit(c, k, x, y, g, 10, 0.05, o); }},
      {"fused sparse",
       {{"n_groups", 1}, {"l1_lambda", 0.02}, {"fusion_lambda", 0.5}},
       [](Context* c, const Config* k, const qmx_matrix_view_t* x, const qmx_matrix_view_t* y, const int32_t*,
          qmx_method_result_s** o) { return qmx_estimators_fused_sparse_pls_fit(c, k, x, y, 0.02, 0.5, o); }},
      // The largest seed is echoed as the nearest double, 2^64, never as a negative number.
      {"bagging",
       {{"n_estimators", 3}, {"n_components", 2}, {"seed", 1.8446744073709552e19}},
       [](Context* c, const Config* k, const qmx_matrix_view_t* x, const qmx_matrix_view_t* y, const int32_t*,
          qmx_method_result_s** o) { return qmx_ensemble_bagging_pls_fit(c, k, x, y, 3, kMaxSeed, o); }},
      {"boosting",
       {{"n_estimators", 4}, {"n_components", 2}, {"learning_rate", 0.3}},
       [](Context* c, const Config* k, const qmx_matrix_view_t* x, const qmx_matrix_view_t* y, const int32_t*,
          qmx_method_result_s** o) { return qmx_ensemble_boosting_pls_fit(c, k, x, y, 4, 0.3, o); }},
      {"random subspace",
       {{"n_estimators", 3}, {"n_components", 2}, {"features_per_subspace", 5}, {"seed", 1.8446744073709552e19}},
       [](Context* c, const Config* k, const qmx_matrix_view_t* x, const qmx_matrix_view_t* y, const int32_t*,
          qmx_method_result_s** o) { return qmx_ensemble_random_subspace_pls_fit(c, k, x, y, 3, 5, kMaxSeed, o); }},
  };
  for (const Case& c : cases) {
    ResultPtr r;
    ASSERT_EQ(c.fit(&ctx, &config, &X, &Y, groups.data(), r.out()), QMX_STATUS_OK) << c.what << ": " << ctx.error;
    // Exact equality is intended: an argument such as 0.05 must be stored as the very double that
    // was passed in.
    for (const Echo& e : c.echoes) EXPECT_EQ(scalar(r.get(), e.name), e.want) << c.what << " " << e.name;
  }
}

}  // namespace
