// SPA: a NumPy rewrite of the successive projections, the projection step on columns
// made to tie or to vanish, layouts and types, the checks in order and the failures after.
#include "selection/spa_selection.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "fixtures/single_fit_selection_refs.hpp"
#include "selection/single_fit_test_support.hpp"
#include "selection/successive_projections.hpp"

namespace {

using namespace selection_test;
using qmx::core::select_by_spa;
using qmx::core::SpaSelectionResult;
using qmx::core::selection::SuccessiveProjections;

void expect_reset(const SpaSelectionResult& r, const std::string& what) {
  EXPECT_TRUE(r.n_features == 0 && r.n_targets == 0 && r.n_components == 0 && r.top_k == 0) << what;
  EXPECT_TRUE(r.coefficient_scores.empty() && r.selection_scores.empty() && r.selected_indices.empty()) << what;
}

// The NumPy rewrite of gen_single_fit_selection_refs.py rebuilds the basis from scratch at
// every step; the library extends it: the same order, norms within rounding. The start is
// the largest data-unit |coefficient| of scikit-learn's PLSRegression(3, scale=True).
TEST(SelectBySpa, MatchesNumPyRewrite) {
  using namespace single_fit_refs;
  const SpaReference d;
  Context ctx;
  ctx.set_error("stale");
  SpaSelectionResult out;
  ASSERT_EQ(select_by_spa(ctx, nipals(kSpaComponents), d.X, d.Y, kSpaTopK, out), QMX_STATUS_OK) << ctx.error;
  EXPECT_STREQ(ctx.error, "");
  EXPECT_EQ(out.n_features, kSpaP);
  EXPECT_EQ(out.n_targets, 1);
  EXPECT_EQ(out.n_components, kSpaComponents);
  EXPECT_EQ(out.top_k, kSpaTopK);
  pls_test::expect_close(out.coefficient_scores, kSpaCoefficientScores, kSpaP, 1e-9, "coefficient scores");
  EXPECT_EQ(out.selected_indices, std::vector<int64_t>(std::begin(kSpaSelected), std::end(kSpaSelected)));
  ASSERT_EQ(out.selection_scores.size(), static_cast<size_t>(kSpaTopK));
  EXPECT_EQ(out.selection_scores[0], out.coefficient_scores[kSpaSelected[0]]);
  for (int s = 1; s < kSpaTopK; ++s) {
    EXPECT_NEAR(out.selection_scores[s], kSpaSelectionScores[s], 1e-12 * kSpaSelectionScores[s]) << "step " << s;
  }
}

// top_k 1 is the start alone: the first largest coefficient score, and no projection.
TEST(SelectBySpa, TopKOneIsTheLargestCoefficient) {
  const SpaReference d;
  Context ctx;
  SpaSelectionResult out;
  ASSERT_EQ(select_by_spa(ctx, nipals(3), d.X, d.Y, 1, out), QMX_STATUS_OK) << ctx.error;
  ASSERT_EQ(out.selected_indices.size(), 1u);
  const int64_t start = out.selected_indices[0];
  EXPECT_EQ(start, single_fit_refs::kSpaSelected[0]);
  EXPECT_EQ(out.selection_scores, std::vector<double>{out.coefficient_scores[start]});
}

// Eight columns of the random data with column 5 constant and column 6 a copy of column 2:
// the constant column scores exactly 0, and of the two copies (equal coefficients, equal
// norms) the lower index is taken first and the other then scores about 0.
TEST(SelectBySpa, ConstantAndDuplicateColumns) {
  using namespace single_fit_refs;
  const int64_t n = kSpaN, p = 8;
  std::vector<double> x(static_cast<size_t>(n * p));
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t j = 0; j < p; ++j) x[i * p + j] = kSpaX[i * kSpaP + j];
    x[i * p + 5] = 3.0;
    x[i * p + 6] = x[i * p + 2];
  }
  Context ctx;
  SpaSelectionResult out;
  ASSERT_EQ(select_by_spa(ctx, nipals(2), rowmajor(x.data(), n, p), rowmajor(kSpaY, n, 1), static_cast<int>(p), out),
            QMX_STATUS_OK)
      << ctx.error;
  EXPECT_EQ(out.coefficient_scores[5], 0.0);
  EXPECT_EQ(out.coefficient_scores[2], out.coefficient_scores[6]);
  const auto place = [&](int64_t f) {
    return std::find(out.selected_indices.begin(), out.selected_indices.end(), f) - out.selected_indices.begin();
  };
  ASSERT_LT(place(2), place(6));
  EXPECT_LE(out.selection_scores[place(6)], 1e-12);
  EXPECT_EQ(out.selection_scores[place(5)], 0.0);
}

// The projection step by itself, each column judged on its own size. Columns (n = 3):
// 0 = 2^-60 (1, 0, 0), tiny but a direction of its own; 1 = (0, 1, 3); 2 = 3 * column 1,
// whose residual after column 1 is rounding alone (about 2e-16 of its norm); 3 = (1, 1, 1).
// Column 0 enters the basis, so column 3 keeps (0, 0.6, -0.2) after columns 0 and 1 (it
// would keep (1, 0.6, -0.2) beside a column 0 taken for nothing); column 2's residual adds
// nothing, so column 3 scores as if column 2 had never been chosen. The data in other
// units, or any one column in units of its own, make the same choices, with norms in
// those units.
TEST(SuccessiveProjections, EachColumnVanishesOnItsOwnSize) {
  const std::vector<double> columns = {0x1p-60, 0, 0, 1,  //
                                       0,       1, 3, 1,  //
                                       0,       3, 9, 1};
  struct Case {
    const char* what;
    int column;  // -1: every column
    int e;
  };
  const Case cases[] = {{"as given", -1, 0},
                        {"all times 2^-70", -1, -70},
                        {"all times 2^60", -1, 60},
                        {"column 0 times 2^70", 0, 70},
                        {"column 2 times 2^-70", 2, -70},
                        {"column 3 times 2^40", 3, 40}};
  for (const Case& c : cases) {
    std::vector<double> scaled = columns;
    for (int64_t i = 0; i < 3; ++i) {
      for (int64_t j = 0; j < 4; ++j) {
        if (c.column < 0 || c.column == j) scaled[i * 4 + j] = std::ldexp(scaled[i * 4 + j], c.e);
      }
    }
    const int e3 = c.column < 0 || c.column == 3 ? c.e : 0;
    SuccessiveProjections with(scaled, 3, 4), without(scaled, 3, 4);
    for (SuccessiveProjections* proj : {&with, &without}) {
      proj->choose(0);
      proj->choose(1);
    }
    with.choose(2);
    double kept = 0.0, plain = 0.0;
    EXPECT_EQ(with.best(kept), 3) << c.what;
    EXPECT_EQ(without.best(plain), 3) << c.what;
    EXPECT_EQ(kept, plain) << c.what;
    EXPECT_NEAR(kept, std::ldexp(std::sqrt(0.4), e3), std::ldexp(1e-15, e3)) << c.what;
    with.choose(3);
    EXPECT_EQ(with.best(kept), -1) << c.what;  // no candidate left
  }
}

// Ties and exact reduction: columns 1 and 3 both keep (0, 5, 0) after (1, 0, 0), and the
// lower index wins; a residual of exactly 0 adds nothing.
TEST(SuccessiveProjections, TiesGoToTheLowerIndex) {
  const std::vector<double> columns = {1, 0, 2, 7,  //
                                       0, 5, 0, 5,  //
                                       0, 0, 0, 0};
  SuccessiveProjections proj(columns, 3, 4);
  double norm = 0.0;
  proj.choose(0);
  EXPECT_EQ(proj.best(norm), 1);
  EXPECT_EQ(norm, 5.0);
  proj.choose(1);
  EXPECT_EQ(proj.best(norm), 2);  // 2 and 3 both keep nothing
  EXPECT_EQ(norm, 0.0);
  proj.choose(2);
  EXPECT_EQ(proj.best(norm), 3);
  EXPECT_EQ(norm, 0.0);
}

// The autoscaled copy (deviations with n - 1), each column judged on its own: a column of
// 2^-70 times column 0 is autoscaled as column 0 is, bit for bit; constant columns (7
// exactly; 0.1, whose mean rounds; zeros) are constant once centred and become exactly zero
// instead of swelling rounding into unit spread. The sizes are those of the centred values
// over the divisor (what centring rounds off the mean adds nothing a double shows here), 0
// for a constant column. The data in other units give the same bits.
TEST(SuccessiveProjections, AutoscaleColumns) {
  const double t = 0x1p-70;
  const std::vector<double> z = {1, 7, t, 0.1, 0,  //
                                 3, 7, 3 * t, 0.1, 0,  //
                                 2, 7, 2 * t, 0.1, 0};
  const double m = (0.1 + 0.1 + 0.1) / 3.0;
  const std::vector<double> want = {-1, 0, -1, 0, 0,  //
                                    1,  0, 1,  0, 0,  //
                                    0,  0, 0,  0, 0};
  ASSERT_NE(m, 0.1);
  for (const int e : {0, -60, 40}) {
    std::vector<double> Z = z;
    for (double& v : Z) v = std::ldexp(v, e);
    const std::vector<double> sizes = qmx::core::selection::autoscale_columns(Z, 3, 5);
    EXPECT_EQ(Z, want) << "Z times 2^" << e;
    EXPECT_EQ(sizes, (std::vector<double>{std::sqrt(2.0), 0.0, std::sqrt(2.0), 0.0, 0.0})) << e;
  }
  std::vector<double> one = {4.0, -2.0};
  qmx::core::selection::autoscale_columns(one, 1, 2);
  EXPECT_EQ(one, (std::vector<double>{0.0, 0.0}));
}

// The copy and the fit read any layout: F32 X and Y, or a column-major X, give the F64
// result bit for bit on values a float holds exactly.
TEST(SelectBySpa, TypesAndLayoutsGiveTheF64Result) {
  using namespace single_fit_refs;
  const int64_t n = kSpaN, p = kSpaP;
  std::vector<double> x(kSpaX, kSpaX + n * p), y(kSpaY, kSpaY + n);
  for (double& v : x) v = static_cast<float>(v);
  for (double& v : y) v = static_cast<float>(v);
  const Float32 x32(x.data(), n, p), y32(y.data(), n, 1);
  const ColumnMajor x_cm(x.data(), n, p);
  Context ctx;
  SpaSelectionResult want;
  ASSERT_EQ(select_by_spa(ctx, nipals(3), rowmajor(x.data(), n, p), rowmajor(y.data(), n, 1), 10, want), QMX_STATUS_OK);
  const struct {
    const char* name;
    qmx_matrix_view_t X, Y;
  } cases[] = {{"F32 X and Y", x32.view, y32.view}, {"column-major X", x_cm.view, rowmajor(y.data(), n, 1)}};
  for (const auto& c : cases) {
    SpaSelectionResult got;
    ASSERT_EQ(select_by_spa(ctx, nipals(3), c.X, c.Y, 10, got), QMX_STATUS_OK) << c.name << ": " << ctx.error;
    EXPECT_EQ(got.coefficient_scores, want.coefficient_scores) << c.name;
    EXPECT_EQ(got.selection_scores, want.selection_scores) << c.name;
    EXPECT_EQ(got.selected_indices, want.selected_indices) << c.name;
  }
}

TEST(SelectBySpa, ChecksAndFailuresInOrder) {
  struct Request {
    pls_test::Data data = pls_test::make_data(10, 6, 1, 3);
    qmx_matrix_view_t X = data.x_view();
    qmx_matrix_view_t Y = data.y_view();
    Config config = nipals(2);
    int top_k = 3;
    std::vector<float> f32;
  };
  const int64_t wide = int64_t{1} << 31;
  const std::vector<CheckCase<Request>> cases = {
      {"X stride", [](Request& r) { r.X.row_stride = 0; }, QMX_STATUS_STRIDE_INVALID,
       "X matrix view is invalid: stride invalid"},
      {"X dtype before Y",
       [](Request& r) {
         r.X.dtype = QMX_DTYPE_I32;
         r.Y.row_stride = 0;
       },
       QMX_STATUS_DTYPE_MISMATCH, "X dtype must be f64 or f32"},
      {"Y dtype", [](Request& r) { r.Y.dtype = QMX_DTYPE_I64; }, QMX_STATUS_DTYPE_MISMATCH,
       "Y dtype must be f64 or f32"},
      {"no Y columns before the row check",
       [](Request& r) {
         r.Y.cols = 0;
         r.Y.rows = 9;
       },
       QMX_STATUS_INVALID_ARGUMENT, "SPA matrices must be non-empty"},
      {"10 vs 9 rows", [](Request& r) { r.Y.rows = 9; }, QMX_STATUS_SHAPE_MISMATCH,
       "X rows (10) must match Y rows (9)"},
      {"top_k 0 before n_components",
       [](Request& r) {
         r.top_k = 0;
         r.config.n_components = 0;
       },
       QMX_STATUS_INVALID_ARGUMENT, "top_k must be in [1, 6]; got 0"},
      {"top_k p + 1", [](Request& r) { r.top_k = 7; }, QMX_STATUS_INVALID_ARGUMENT, "top_k must be in [1, 6]; got 7"},
      {"n_components 0", [](Request& r) { r.config.n_components = 0; }, QMX_STATUS_INVALID_ARGUMENT,
       "n_components must be in [1, 6]; got 0"},
      {"n_components p + 1", [](Request& r) { r.config.n_components = 7; }, QMX_STATUS_INVALID_ARGUMENT,
       "n_components must be in [1, 6]; got 7"},
      {"2^31 columns", [wide](Request& r) { r.X = unread_view(10, wide); }, QMX_STATUS_INVALID_ARGUMENT,
       "SPA matrix dimensions exceed int32 result storage"},
      {"n * p past 64 bits",
       [wide](Request& r) {
         r.X = unread_view(int64_t{1} << 33, wide - 1);
         r.X.row_stride = 1;  // keeps every element offset addressable, so only the shape is refused
         r.Y = unread_view(int64_t{1} << 33, 1);
       },
       QMX_STATUS_INVALID_ARGUMENT, "SPA matrix shape is too large"},
      // After the checks: the copy, then the fit on the caller's views.
      {"NaN in X", [](Request& r) { r.data.X[13] = std::numeric_limits<double>::quiet_NaN(); },
       QMX_STATUS_INVALID_ARGUMENT, "SPA X contains NaN or Inf"},
      {"Inf in Y reaches the fit", [](Request& r) { r.data.Y[4] = std::numeric_limits<double>::infinity(); },
       QMX_STATUS_INVALID_ARGUMENT, "Y contains NaN or Inf at row 4 col 0"},
      {"F32 X beside F64 Y", [](Request& r) { r.X = f32_view(r.f32, r.data.X, 10, 6); }, QMX_STATUS_DTYPE_MISMATCH,
       "X and Y must have the same floating dtype"},
  };
  run_check_cases(cases, [](Request& r, Context& ctx, const std::string& name) {
    SpaSelectionResult out;
    out.top_k = 4;
    out.selected_indices = {1};
    const qmx_status_t s = select_by_spa(ctx, r.config, r.X, r.Y, r.top_k, out);
    expect_reset(out, name);
    return s;
  });
}

}  // namespace
