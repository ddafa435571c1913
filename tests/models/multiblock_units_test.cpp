// The multiblock fits and MIR-PLS on the same data in other units. Multiplying X or Y by a
// power of two scales every floating-point step exactly, so every output must come out as
// the output at scale 1 times 2^(k * degree), bit for bit: a test of smallness or a
// stabilising constant taken in absolute units would make another choice somewhere.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "fixtures/multiblock_ii_ref.hpp"
#include "fixtures/multiblock_ref.hpp"
#include "models/extended/extended_pls.hpp"
#include "models/multiblock/mb_pls.hpp"
#include "models/multiblock/o2pls.hpp"
#include "models/multiblock/on_pls.hpp"
#include "models/multiblock/rosa.hpp"
#include "models/multiblock/so_pls.hpp"
#include "models/multiblock/toolbox.hpp"
#include "multiblock_test_support.hpp"
#include "pls_test_support.hpp"

namespace {

using ext_test::rowmajor;
using qmx::core::Config;
using qmx::core::Context;
namespace ref = multiblock_ref;
namespace ref2 = multiblock_ii_ref;
namespace mb = qmx::core::multiblock;

// One output of a fit and its degree in X's and in Y's scale (indices have degree 0 in both
// and do not move at all).
struct Part {
  std::string name;
  std::vector<double> values;
  int x_degree = 0, y_degree = 0;
};
using Parts = std::vector<Part>;

std::vector<double> scaled(const double* a, size_t count, int k) {
  std::vector<double> out(a, a + count);
  for (double& v : out) v = std::ldexp(v, k);
  return out;
}

void add_blocks(Parts& parts, const char* name, const std::vector<std::vector<double>>& blocks, int x_degree) {
  for (size_t b = 0; b < blocks.size(); ++b) parts.push_back({name + std::to_string(b), blocks[b], x_degree, 0});
}

// Blocks of a fixture, each scaled by 2^k.
struct Blocks {
  std::vector<std::vector<double>> data;
  std::vector<qmx_matrix_view_t> views;
  Blocks(std::initializer_list<mb_test::Block> blocks, int64_t n, int k) {
    for (const mb_test::Block& b : blocks) data.push_back(scaled(b.data, static_cast<size_t>(n * b.cols), k));
    size_t i = 0;
    for (const mb_test::Block& b : blocks) views.push_back(rowmajor(data[i++].data(), n, b.cols));
  }
};

Parts o2pls(qmx_solver_t solver, int a, int nx, int ny, int kx, int ky) {
  const std::vector<double> X = scaled(ref::kO2XM, ref::kO2N * ref::kO2P, kx);
  const std::vector<double> Y = scaled(ref::kO2YM, ref::kO2N * ref::kO2Q, ky);
  Context ctx;
  Config config;
  config.solver = solver;
  qmx::core::O2PlsResult r;
  EXPECT_EQ(qmx::core::fit_o2pls(ctx, config, rowmajor(X.data(), ref::kO2N, ref::kO2P),
                                 rowmajor(Y.data(), ref::kO2N, ref::kO2Q), a, nx, ny, r),
            QMX_STATUS_OK)
      << ctx.error;
  // The predictive target loadings are Y^T t / t^T t; the inner coefficients relate two
  // scores in X's unit.
  return {{"coefficients", r.coefficients, -1, 1},    {"x_mean", r.x_mean, 1, 0},
          {"y_mean", r.y_mean, 0, 1},                 {"w_predictive", r.w_predictive},
          {"c_predictive", r.c_predictive, -1, 1},    {"b_predictive", r.b_predictive},
          {"w_x_orthogonal", r.w_x_orthogonal},       {"c_y_orthogonal", r.c_y_orthogonal}};
}

const std::initializer_list<mb_test::Block> kSoBlocks = {{ref2::kSoBlock0, ref2::kSoWidths[0]},
                                                         {ref2::kSoBlock1, ref2::kSoWidths[1]},
                                                         {ref2::kSoBlock2, ref2::kSoWidths[2]}};
const std::initializer_list<mb_test::Block> kRoBlocks = {{ref2::kRoBlock0, ref2::kRoWidths[0]},
                                                         {ref2::kRoBlock1, ref2::kRoWidths[1]},
                                                         {ref2::kRoBlock2, ref2::kRoWidths[2]}};
const std::initializer_list<mb_test::Block> kOnBlocks = {{ref2::kOnBlock0, ref2::kOnWidths[0]},
                                                         {ref2::kOnBlock1, ref2::kOnWidths[1]},
                                                         {ref2::kOnBlock2, ref2::kOnWidths[2]}};

Parts so_pls(int kx, int ky) {
  const Blocks blocks(kSoBlocks, ref2::kSoN, kx);
  const std::vector<double> Y = scaled(ref2::kSoY, ref2::kSoN * ref2::kSoQ, ky);
  Context ctx;
  qmx::core::SoPlsResult r;
  EXPECT_EQ(qmx::core::fit_so_pls(ctx, Config{}, blocks.views, rowmajor(Y.data(), ref2::kSoN, ref2::kSoQ), {2, 1, 2}, r),
            QMX_STATUS_OK)
      << ctx.error;
  return {{"coefficients", r.coefficients, -1, 1},
          {"predictions", r.predictions, 0, 1},
          {"x_mean", r.x_mean, 1, 0},
          {"y_mean", r.y_mean, 0, 1}};
}

Parts rosa(int kx, int ky) {
  const Blocks blocks(kRoBlocks, ref2::kRoN, kx);
  const std::vector<double> Y = scaled(ref2::kRoY, ref2::kRoN * ref2::kRoQ, ky);
  Context ctx;
  qmx::core::RosaResult r;
  // More components than the blocks' structure holds: the later ones test what has vanished.
  EXPECT_EQ(qmx::core::fit_rosa(ctx, Config{}, blocks.views, rowmajor(Y.data(), ref2::kRoN, ref2::kRoQ), 8, r),
            QMX_STATUS_OK)
      << ctx.error;
  return {{"coefficients", r.coefficients, -1, 1},
          {"predictions", r.predictions, 0, 1},
          {"selected", std::vector<double>(r.selected_block_per_component.begin(), r.selected_block_per_component.end())}};
}

Parts on_pls(int kx, int /*ky*/) {
  const Blocks blocks(kOnBlocks, ref2::kOnN, kx);
  Context ctx;
  qmx::core::OnPlsResult r;
  EXPECT_EQ(qmx::core::fit_on_pls(ctx, Config{}, blocks.views, ref2::kOnJ, {1, 0, 2}, r), QMX_STATUS_OK) << ctx.error;
  Parts parts;
  add_blocks(parts, "joint_scores", r.joint_scores, 1);
  add_blocks(parts, "block_reconstruction", r.block_reconstruction, 1);
  add_blocks(parts, "joint_weights", r.joint_weights, 0);
  add_blocks(parts, "joint_loadings", r.joint_loadings, 0);
  add_blocks(parts, "unique_weights", r.unique_weights, 0);
  add_blocks(parts, "unique_loadings", r.unique_loadings, 0);
  return parts;
}

Parts mb_pls_nipals(int kx, int ky) {
  const std::vector<double> X = scaled(ref::kMbX, ref::kMbN * ref::kMbP, kx);
  const std::vector<double> Y = scaled(ref::kMbY, ref::kMbN * ref::kMbQ, ky);
  Context ctx;
  Config config;
  config.scale_x = 0;
  config.n_components = 5;
  const std::vector<int64_t> widths(std::begin(ref::kMbWidths), std::end(ref::kMbWidths));
  qmx::core::MbPlsResult r;
  EXPECT_EQ(qmx::core::fit_predict_mb_pls(ctx, config, rowmajor(X.data(), ref::kMbN, ref::kMbP),
                                          rowmajor(Y.data(), ref::kMbN, ref::kMbQ), widths.data(), widths.size(), r),
            QMX_STATUS_OK)
      << ctx.error;
  return {{"coefficients", r.coefficients, -1, 1},
          {"intercept", r.intercept, 0, 1},
          {"predictions", r.predictions, 0, 1}};
}

Parts mir_pls(int kx, int ky) {
  const pls_test::Data d = pls_test::make_data(20, 8, 1, 42);
  const std::vector<double> X = scaled(d.X.data(), d.X.size(), kx), Y = scaled(d.Y.data(), d.Y.size(), ky);
  Context ctx;
  qmx::core::MirPlsResult r;
  EXPECT_EQ(qmx::core::fit_mir_pls(ctx, ext_test::config_with(1), rowmajor(X.data(), d.n, d.p),
                                   rowmajor(Y.data(), d.n, d.q), r),
            QMX_STATUS_OK)
      << ctx.error;
  return {{"coefficients", r.coefficients, -1, 1}};
}

// Data whose decisions sit on the scale of one part of them: a column or a block in units
// a billion (or 1e12) times those of the rest, and more orthogonal components than the data
// hold (what is left is rounding, made larger by the orthogonal deflations).
struct MixedUnits {
  pls_test::Data d;
  std::vector<double> y;  // X_0 b_0 + X_1 b_1 over the two halves of the columns
  MixedUnits(double scale, int first_scaled) : d(pls_test::make_data(20, 6, 1, 3)), y(20, 0.0) {
    const double b[] = {1.0, -2.0, 0.5, 0.3, 0.2, -0.1};
    for (int i = 0; i < 20; ++i) {
      for (int j = first_scaled; j < 6; ++j) d.X[i * 6 + j] *= scale;
      for (int j = 0; j < 6; ++j) y[i] += d.X[i * 6 + j] * b[j];
    }
  }
};

// Columns [c0, c0 + width) of the 20 x 6 matrix X, times 2^k.
std::vector<double> columns(const std::vector<double>& X, int c0, int width, int k) {
  std::vector<double> out;
  for (int i = 0; i < 20; ++i) {
    for (int j = c0; j < c0 + width; ++j) out.push_back(std::ldexp(X[i * 6 + j], k));
  }
  return out;
}

Parts so_pls_column_in_other_units(int kx, int ky) {
  const MixedUnits m(1e9, 5);
  // Two targets: with one, the first pass's target score (in X's units) is tested for
  // convergence against the target it started from (in Y's), which X 2^k moves.
  std::vector<double> Y2(40);
  for (int i = 0; i < 20; ++i) {
    Y2[i * 2] = std::ldexp(m.d.Y[i], ky);
    Y2[i * 2 + 1] = std::ldexp(m.y[i], ky);
  }
  const std::vector<double> X = columns(m.d.X, 0, 6, kx);
  // The large column is the last: the first component is its own, the others the rest's.
  Context ctx;
  qmx::core::SoPlsResult r;
  EXPECT_EQ(qmx::core::fit_so_pls(ctx, Config{}, {rowmajor(X.data(), 20, 6)}, rowmajor(Y2.data(), 20, 2), {3}, r),
            QMX_STATUS_OK)
      << ctx.error;
  return {{"coefficients", r.coefficients, -1, 1}, {"predictions", r.predictions, 0, 1}};
}

Parts rosa_block_in_other_units(int kx, int ky) {
  const MixedUnits m(1e9, 3);
  const std::vector<double> X0 = columns(m.d.X, 0, 3, kx), X1 = columns(m.d.X, 3, 3, kx);
  const std::vector<double> y = scaled(m.y.data(), 20, ky);
  Context ctx;
  qmx::core::RosaResult r;
  EXPECT_EQ(qmx::core::fit_rosa(ctx, Config{}, {rowmajor(X0.data(), 20, 3), rowmajor(X1.data(), 20, 3)},
                                rowmajor(y.data(), 20, 1), 6, r),
            QMX_STATUS_OK)
      << ctx.error;
  return {{"coefficients", r.coefficients, -1, 1},
          {"predictions", r.predictions, 0, 1},
          {"selected", std::vector<double>(r.selected_block_per_component.begin(), r.selected_block_per_component.end())}};
}

Parts mb_pls_block_in_other_units(int kx, int ky) {
  const MixedUnits m(1e12, 3);
  const std::vector<double> X = columns(m.d.X, 0, 6, kx), y = scaled(m.y.data(), 20, ky);
  Context ctx;
  Config config;
  config.scale_x = 0;
  config.n_components = 3;
  const std::vector<int64_t> widths = {3, 3};
  qmx::core::MbPlsResult r;
  EXPECT_EQ(qmx::core::fit_predict_mb_pls(ctx, config, rowmajor(X.data(), 20, 6), rowmajor(y.data(), 20, 1),
                                          widths.data(), widths.size(), r),
            QMX_STATUS_OK)
      << ctx.error;
  return {{"coefficients", r.coefficients, -1, 1}, {"predictions", r.predictions, 0, 1}};
}

Parts o2pls_beyond_orthogonal(int kx, int ky) {
  const pls_test::Data d = pls_test::make_data(30, 4, 2, 26);
  const std::vector<double> X = scaled(d.X.data(), d.X.size(), kx), Y = scaled(d.Y.data(), d.Y.size(), ky);
  Context ctx;
  qmx::core::O2PlsResult r;
  EXPECT_EQ(qmx::core::fit_o2pls(ctx, Config{}, rowmajor(X.data(), 30, 4), rowmajor(Y.data(), 30, 2), 3, 2, 1, r),
            QMX_STATUS_OK)
      << ctx.error;
  return {{"coefficients", r.coefficients, -1, 1},  {"w_predictive", r.w_predictive},
          {"c_predictive", r.c_predictive, -1, 1},  {"b_predictive", r.b_predictive},
          {"w_x_orthogonal", r.w_x_orthogonal},     {"c_y_orthogonal", r.c_y_orthogonal}};
}

struct Case {
  const char* name;
  std::function<Parts(int, int)> fit;
  std::vector<int> x_exponents, y_exponents;
};

const std::vector<int> kWide = {-30, -17, -6, 6, 17, 30};

TEST(MultiblockUnits, OutputsScaleExactlyWithTheData) {
  const Case cases[] = {
      {"O2PLS NIPALS with orthogonal components",
       [](int kx, int ky) { return o2pls(QMX_SOLVER_NIPALS, 2, 2, 1, kx, ky); }, kWide, kWide},
      {"O2PLS NIPALS, one predictive component",
       [](int kx, int ky) { return o2pls(QMX_SOLVER_NIPALS, 1, 0, 0, kx, ky); }, kWide, kWide},
      {"O2PLS SVD route", [](int kx, int ky) { return o2pls(QMX_SOLVER_SVD, 2, 1, 1, kx, ky); }, kWide, kWide},
      {"SO-PLS over three blocks", so_pls, kWide, kWide},
      {"ROSA over three blocks", rosa, kWide, kWide},
      {"OnPLS over three blocks", on_pls, kWide, {}},
      {"MB-PLS multiblock NIPALS", mb_pls_nipals, kWide, kWide},
      {"SO-PLS with a column in other units", so_pls_column_in_other_units, kWide, kWide},
      {"ROSA with a block in other units", rosa_block_in_other_units, kWide, kWide},
      {"MB-PLS multiblock NIPALS with a block in other units", mb_pls_block_in_other_units, kWide, kWide},
      {"O2PLS with more orthogonal components than the data hold", o2pls_beyond_orthogonal, kWide, kWide},
      // Past 2^-17 in X the inverse SIMPLS model itself loses its components.
      {"MIR-PLS", mir_pls, {-12, -6, 6, 17, 30}, kWide},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Parts base = c.fit(0, 0);
    for (const bool on_x : {true, false}) {
      for (const int k : on_x ? c.x_exponents : c.y_exponents) {
        SCOPED_TRACE((on_x ? "X times 2^" : "Y times 2^") + std::to_string(k));
        const Parts got = on_x ? c.fit(k, 0) : c.fit(0, k);
        ASSERT_EQ(got.size(), base.size());
        for (size_t i = 0; i < base.size(); ++i) {
          const Part& b = base[i];
          ASSERT_EQ(got[i].values.size(), b.values.size()) << b.name;
          const int degree = on_x ? b.x_degree : b.y_degree;
          for (size_t e = 0; e < b.values.size(); ++e) {
            ASSERT_EQ(got[i].values[e], std::ldexp(b.values[e], degree * k)) << b.name << " entry " << e;
          }
        }
      }
    }
  }
}

// A Gram matrix in the unit u is reduced in its own unit: rows already divided by their
// pivot have no unit, the others have u, and both are tested against 1e-12 there.
TEST(MultiblockUnits, ToolboxTestsInTheUnitGiven) {
  // An off-diagonal entry below 1e-12 is passed over at every scale, and a matrix whose
  // entries are all below 1e-12 in absolute terms still inverts in its own unit.
  const std::vector<double> A = {4.0, 1e-13, 1.0, 1e-13, 3.0, 0.5, 1.0, 0.5, 2.0};
  std::vector<double> work = A, inv;
  ASSERT_TRUE(mb::invert_square_gj(work, 3, inv));
  for (const int k : {-45, -20, 20, 45}) {
    SCOPED_TRACE(k);
    std::vector<double> As = scaled(A.data(), A.size(), k), inv_k;
    ASSERT_TRUE(mb::invert_square_gj(As, 3, inv_k, mb::SmallColumn::kFail, mb::DataUnit{k}));
    for (size_t e = 0; e < inv.size(); ++e) EXPECT_EQ(inv_k[e], std::ldexp(inv[e], -k)) << e;
  }

  // The dominant direction of M * 2^k, told M's unit, is M's.
  const std::vector<double> M(ref::kDominantM, ref::kDominantM + 28);
  std::vector<double> v;
  ASSERT_EQ(mb::dominant_direction(M, 7, 4, v), qmx::core::CrossDirection::kFound);
  for (const int k : {-30, 30}) {
    std::vector<double> v_k;
    ASSERT_EQ(mb::dominant_direction(scaled(M.data(), M.size(), k), 7, 4, v_k, mb::DataUnit{k}),
              qmx::core::CrossDirection::kFound)
        << k;
    EXPECT_EQ(v_k, v) << k;
  }
}

}  // namespace
