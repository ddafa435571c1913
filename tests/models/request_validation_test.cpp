// The fit request: accepted algorithm/solver/deflation combinations, view and shape rules
// in their order, the component bound; the canonical routing table; the default model.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "models/model.hpp"
#include "pls_test_support.hpp"

namespace {

using qmx::core::Config;
using qmx::core::Context;

// Checks the rules a fit request must pass before fitting, the routing from algorithm to solver
// and deflation, and the state of a fresh model. Each row of kCases describes one request;
// make_view turns its two view specs into matrix views over shared buffers, and the first test
// compares the validator's status and the context's error text with the row. Messages are compared
// as whole strings, so rewording one in the library means changing it here too. The routing and
// default-model tests are independent of that table.
constexpr const char* kAlgorithmText =
    "this release supports QMX_ALGO_PLS_REGRESSION with QMX_SOLVER_NIPALS, QMX_SOLVER_ORTHOGONAL_SCORES, "
    "QMX_SOLVER_SIMPLS, QMX_SOLVER_KERNEL_ALGORITHM, QMX_SOLVER_WIDE_KERNEL or QMX_SOLVER_SVD, QMX_SOLVER_POWER or "
    "QMX_SOLVER_RANDOMIZED_SVD, QMX_ALGO_PLS_CANONICAL with QMX_SOLVER_NIPALS or QMX_SOLVER_SVD, QMX_ALGO_PLS_SVD "
    "with QMX_SOLVER_SVD, QMX_ALGO_PLS_DA with the PLS regression solver set, QMX_ALGO_OPLS/QMX_ALGO_OPLS_DA with "
    "QMX_SOLVER_NIPALS, plus QMX_ALGO_PCR with QMX_SOLVER_SVD";
constexpr const char* kDeflationText =
    "this release supports QMX_DEFLATION_REGRESSION for PLS regression/PCR and QMX_DEFLATION_CANONICAL for PLS "
    "canonical/PLSSVD and QMX_DEFLATION_ORTHOGONAL for OPLS";
constexpr const char* kPlumbingText =
    "pipelines, operator banks and gating strategies are not yet supported by model_fit";
// Shared by the cases for one row, no X columns and no Y columns: one message covers all three
// minimums.
constexpr const char* kTooFewText = "fit requires at least 2 rows, 1 X column and 1 Y column";

// Marks a stride the case leaves unset. It differs from the -1 of the negative-stride case, so
// that value reaches the validator unchanged.
constexpr int64_t kDefaultStride = -99;

// Only rows and cols are required; the trailing defaults let a case spell out just the field it
// breaks, such as {3, 10, QMX_DTYPE_I32}.
struct ViewSpec {
  int64_t rows;
  int64_t cols;
  int32_t dtype = QMX_DTYPE_F64;
  int64_t row_stride = kDefaultStride;
  bool null_data = false;
};

enum class Extra { kNone, kOperatorBank, kPipeline };

// Algorithm, solver and deflation are plain integers so that a row can hold values such as solver
// 8 or -1; the test casts them to the enum types. Rows are filled by position, so the field order
// here must match every entry of kCases.
struct Case {
  const char* name;
  int32_t algorithm;
  int32_t solver;
  int32_t deflation;
  ViewSpec x;
  ViewSpec y;
  int32_t n_components;
  Extra extra;
  qmx_status_t status;
  const char* message;  // exact text; "" for success (context untouched)
};

// Three rows against ten columns make the row count the limit on components. The one- and
// two-column Y shapes then show whether Y's width counts too.
const ViewSpec k3x10{3, 10};
const ViewSpec k3x1{3, 1};
const ViewSpec k3x2{3, 2};

// A row that breaks two rules pins their order: algorithm 7 with -1 X rows must report the
// unsupported combination, not the bad view. The component bound is min(rows, X columns) for
// regression, so 3x10 allows 3 and refuses 4 even with two Y columns. The canonical case adds Y's
// columns, giving min(3, 10, 2) = 2, and refuses 3.
const Case kCases[] = {
    {"nipals passes", 0, 0, 0, k3x10, k3x1, 2, Extra::kNone, QMX_STATUS_OK, ""},
    {"solver 8", 0, 8, 0, k3x10, k3x1, 2, Extra::kNone, QMX_STATUS_UNSUPPORTED, kAlgorithmText},
    {"solver -1", 0, -1, 0, k3x10, k3x1, 2, Extra::kNone, QMX_STATUS_UNSUPPORTED, kAlgorithmText},
    {"kernel with canonical deflation", 0, 3, 1, k3x10, k3x1, 2, Extra::kNone, QMX_STATUS_UNSUPPORTED, kDeflationText},
    {"canonical svd", 1, 5, 1, k3x10, k3x2, 2, Extra::kNone, QMX_STATUS_OK, ""},
    {"canonical simpls", 1, 1, 1, k3x10, k3x2, 2, Extra::kNone, QMX_STATUS_UNSUPPORTED, kAlgorithmText},
    {"pls-svd", 2, 5, 1, k3x10, k3x2, 2, Extra::kNone, QMX_STATUS_OK, ""},
    {"pls-da randomized svd", 3, 7, 0, k3x10, k3x1, 2, Extra::kNone, QMX_STATUS_OK, ""},
    {"opls with regression deflation", 4, 0, 0, k3x10, k3x1, 2, Extra::kNone, QMX_STATUS_UNSUPPORTED, kDeflationText},
    {"opls-da", 5, 0, 4, k3x10, k3x1, 2, Extra::kNone, QMX_STATUS_OK, ""},
    {"sparse simpls", 6, 1, 0, k3x10, k3x1, 2, Extra::kNone, QMX_STATUS_OK, ""},
    {"sparse with nipals", 6, 0, 0, k3x10, k3x1, 2, Extra::kNone, QMX_STATUS_UNSUPPORTED, kAlgorithmText},
    {"algorithm 7", 7, 0, 0, k3x10, k3x1, 2, Extra::kNone, QMX_STATUS_UNSUPPORTED, kAlgorithmText},
    {"algorithm 11", 11, 0, 0, k3x10, k3x1, 2, Extra::kNone, QMX_STATUS_UNSUPPORTED, kAlgorithmText},
    {"pcr", 10, 5, 0, k3x10, k3x1, 2, Extra::kNone, QMX_STATUS_OK, ""},
    {"combination checked before views",
     7,
     0,
     0,
     {-1, 10},
     k3x1,
     2,
     Extra::kNone,
     QMX_STATUS_UNSUPPORTED,
     kAlgorithmText},
    {"operator bank", 0, 0, 0, k3x10, k3x1, 2, Extra::kOperatorBank, QMX_STATUS_UNSUPPORTED, kPlumbingText},
    {"pipeline reaching a fit directly", 0, 0, 0, k3x10, k3x1, 2, Extra::kPipeline, QMX_STATUS_UNSUPPORTED,
     kPlumbingText},
    {"negative X rows",
     0,
     0,
     0,
     {-1, 10},
     k3x1,
     2,
     Extra::kNone,
     QMX_STATUS_INVALID_ARGUMENT,
     "X matrix view is invalid: invalid argument"},
    {"null X data",
     0,
     0,
     0,
     {3, 10, QMX_DTYPE_F64, kDefaultStride, true},
     k3x1,
     2,
     Extra::kNone,
     QMX_STATUS_NULL_POINTER,
     "X matrix view is invalid: null pointer"},
    {"X i32",
     0,
     0,
     0,
     {3, 10, QMX_DTYPE_I32},
     k3x1,
     2,
     Extra::kNone,
     QMX_STATUS_DTYPE_MISMATCH,
     "X dtype must be f64 or f32"},
    {"Y negative stride",
     0,
     0,
     0,
     k3x10,
     {3, 1, QMX_DTYPE_F64, -1},
     2,
     Extra::kNone,
     QMX_STATUS_STRIDE_INVALID,
     "Y matrix view is invalid: stride invalid"},
    {"Y i64",
     0,
     0,
     0,
     k3x10,
     {3, 1, QMX_DTYPE_I64},
     2,
     Extra::kNone,
     QMX_STATUS_DTYPE_MISMATCH,
     "Y dtype must be f64 or f32"},
    {"f32 X with f64 Y",
     0,
     0,
     0,
     {3, 10, QMX_DTYPE_F32},
     k3x1,
     2,
     Extra::kNone,
     QMX_STATUS_DTYPE_MISMATCH,
     "X and Y must have the same floating dtype"},
    {"5 rows against 6",
     0,
     0,
     0,
     {5, 4},
     {6, 1},
     2,
     Extra::kNone,
     QMX_STATUS_SHAPE_MISMATCH,
     "X rows (5) must match Y rows (6)"},
    {"one row", 0, 0, 0, {1, 4}, {1, 1}, 1, Extra::kNone, QMX_STATUS_INVALID_ARGUMENT, kTooFewText},
    {"no X columns", 0, 0, 0, {3, 0}, k3x1, 1, Extra::kNone, QMX_STATUS_INVALID_ARGUMENT, kTooFewText},
    {"no Y columns", 0, 0, 0, k3x10, {3, 0}, 1, Extra::kNone, QMX_STATUS_INVALID_ARGUMENT, kTooFewText},
    {"2^31 X columns",
     0,
     0,
     0,
     {2, int64_t{1} << 31},
     {2, 1},
     1,
     Extra::kNone,
     QMX_STATUS_INVALID_ARGUMENT,
     "matrix column count exceeds the ABI limits"},
    {"bound is the row count", 0, 0, 0, k3x10, k3x1, 3, Extra::kNone, QMX_STATUS_OK, ""},
    {"above the bound", 0, 0, 0, k3x10, k3x1, 4, Extra::kNone, QMX_STATUS_INVALID_ARGUMENT,
     "n_components upper bound is 3; got 4"},
    {"canonical bound includes Y columns", 1, 5, 1, k3x10, k3x2, 3, Extra::kNone, QMX_STATUS_INVALID_ARGUMENT,
     "n_components upper bound is 2; got 3"},
    {"regression bound ignores Y columns", 0, 0, 0, k3x10, k3x2, 3, Extra::kNone, QMX_STATUS_OK, ""},
};

// The view borrows storage, which must outlive it. Its size is not checked against the shape: the
// 2 by 2^31 case describes far more than 64 doubles and relies on being rejected from its
// dimensions, without a read of the data.
qmx_matrix_view_t make_view(const ViewSpec& s, std::vector<double>& storage) {
  qmx_matrix_view_t v{};
  v.data = s.null_data ? nullptr : storage.data();
  v.rows = s.rows;
  v.cols = s.cols;
  // An unset stride becomes the packed one, 10 for a 3x10 view, and a view without columns gets 1
  // rather than 0. An explicit stride such as -1 is kept.
  v.row_stride = s.row_stride == kDefaultStride ? (s.cols > 0 ? s.cols : 1) : s.row_stride;
  v.col_stride = 1;
  v.dtype = static_cast<qmx_dtype_t>(s.dtype);
  return v;
}

TEST(FitRequest, RulesInOrderWithExactMessages) {
  std::vector<double> x_storage(64, 1.0), y_storage(64, 1.0);
  // Both stay default-constructed, since the cases expect a refusal as soon as the config points
  // at one. They sit outside the loop so the pointers remain valid for each config.
  qmx::core::OperatorBank bank;
  qmx::core::Pipeline pipeline;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Config config;
    config.algorithm = static_cast<qmx_algorithm_t>(c.algorithm);
    config.solver = static_cast<qmx_solver_t>(c.solver);
    config.deflation = static_cast<qmx_deflation_t>(c.deflation);
    config.n_components = c.n_components;
    if (c.extra == Extra::kOperatorBank) config.operator_bank = &bank;
    if (c.extra == Extra::kPipeline) config.pipeline = &pipeline;
    Context ctx;
    // Seeding the error text lets a passing request prove that it leaves the context alone; an
    // empty text could not be told from one that was cleared.
    ctx.set_error("untouched");
    const qmx_status_t s =
        qmx::core::validate_fit_request(&ctx, config, make_view(c.x, x_storage), make_view(c.y, y_storage));
    EXPECT_EQ(s, c.status);
    EXPECT_STREQ(ctx.error, c.status == QMX_STATUS_OK ? "untouched" : c.message);
  }
}

TEST(FitRequest, NullContextIsAccepted) {
  std::vector<double> storage(64, 1.0);
  Config config;
  // Four components exceed the bound of 3 for a 3x10 X, so the request fails and the validator has
  // an error to report with no context to hold it.
  config.n_components = 4;
  EXPECT_EQ(qmx::core::validate_fit_request(nullptr, config, make_view(k3x10, storage), make_view(k3x1, storage)),
            QMX_STATUS_INVALID_ARGUMENT);
}

// The algorithms expected to be unrouted include 3 and 5, although the request table accepts both
// with a suitable solver and deflation: being valid for a fit does not imply a canonical route.
TEST(CanonicalRouting, Table) {
  struct Row {
    int32_t algorithm;
    bool routed;
    int32_t solver;
    int32_t deflation;
  };
  const Row rows[] = {{0, true, 0, 0},  {1, true, 0, 1},  {2, true, 5, 1},  {4, true, 0, 4},
                      {6, true, 1, 0},  {10, true, 5, 0}, {3, false, 7, 2}, {5, false, 7, 2},
                      {7, false, 7, 2}, {8, false, 7, 2}, {9, false, 7, 2}, {-3, false, 7, 2}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.algorithm);
    // Solver and deflation start at 7 and 2, a pair no routed row expects in either field. A
    // routed row therefore passes only if both are overwritten, and an unrouted one only if both
    // are left as they were.
    qmx_solver_t solver = QMX_SOLVER_RANDOMIZED_SVD;
    auto deflation = static_cast<qmx_deflation_t>(2);
    EXPECT_EQ(qmx::core::canonical_regression_routing(r.algorithm, solver, deflation), r.routed);
    EXPECT_EQ(solver, r.solver);
    EXPECT_EQ(deflation, r.deflation);
  }
}

TEST(ModelRecord, DefaultConstruction) {
  const qmx::core::Model m;
  EXPECT_EQ(m.algorithm, QMX_ALGO_PLS_REGRESSION);
  EXPECT_EQ(m.n_components, 0);
  EXPECT_EQ(m.tol, 1e-6);
  EXPECT_EQ(m.max_iter, 500);
  // With flags of 0 or 1, a sum of 4 means centring and scaling are on for both X and Y.
  EXPECT_EQ(m.center_x + m.scale_x + m.center_y + m.scale_y, 4);
  EXPECT_FALSE(m.has_recipe);
  EXPECT_FALSE(m.pipeline.fitted);
  // Looping over pointers avoids copying the vectors, and the braced list compiles only while all
  // these members share one type.
  for (const auto* v : {&m.x_mean, &m.x_scale, &m.y_mean, &m.y_scale, &m.coefficients, &m.x_weights, &m.x_loadings,
                        &m.y_loadings, &m.x_rotations, &m.x_scores, &m.y_scores}) {
    EXPECT_TRUE(v->empty());
  }
}

}  // namespace
