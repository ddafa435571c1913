// The ZAD methods on the same data in other units: X or y multiplied by a power of two
// scales every floating-point step exactly, so each answer must be the answer in the first
// units times the power its degree gives it, bit for bit. Every case below used to answer
// otherwise at one of its factors, where a vanishing test, a floor or a start value was
// taken in absolute units.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/config.hpp"
#include "core/context.hpp"
#include "support/units_rows.hpp"
#include "sweep/moments_test_support.hpp"
#include "zad/spectral_encoding.hpp"
#include "zad/superblock_test_support.hpp"
#include "zad/zad_calibration_test_support.hpp"
#include "zad/zad_operator_pls_stack.hpp"
#include "zad/zad_ridge_blender.hpp"
#include "zad/zad_selection_test_support.hpp"
#include "zad/zad_superblock.hpp"

namespace {

// One part of an answer and its degree in X's and in y's unit.
struct Part {
  std::string name;
  std::vector<double> values;
  int dx = 0, dy = 0;
};

// A method run on X times 2^kx and y times 2^ky; a failed run returns no part.
using Method = std::function<std::vector<Part>(int kx, int ky)>;

std::vector<double> scaled(std::vector<double> v, int k) {
  for (double& x : v) x = std::ldexp(x, k);
  return v;
}

std::vector<double> as_doubles(const std::vector<int64_t>& v) { return {v.begin(), v.end()}; }

struct Case {
  const char* name;
  Method run;
  std::vector<std::pair<int, int>> factors;  // (kx, ky)
};

void expect_scaled_answers(const Case& c) {
  const std::vector<Part> base = c.run(0, 0);
  ASSERT_FALSE(base.empty()) << c.name << " fails in the first units";
  for (const auto& [kx, ky] : c.factors) {
    const std::vector<Part> got = c.run(kx, ky);
    ASSERT_EQ(got.size(), base.size()) << c.name << " at X 2^" << kx << ", y 2^" << ky;
    for (size_t i = 0; i < base.size(); ++i) {
      EXPECT_EQ(got[i].values, scaled(base[i].values, base[i].dx * kx + base[i].dy * ky))
          << c.name << ": " << base[i].name << " at X 2^" << kx << ", y 2^" << ky;
    }
  }
}

// Smooth spectra on an offset with a scatter factor; y follows the first band.
struct Spectra {
  int64_t n, p;
  std::vector<double> X, y;
  Spectra(int64_t rows, int64_t cols) : n(rows), p(cols) { zad_cal_test::spectra(n, p, X, y); }
};

std::vector<Part> operator_pls_stack(int kx, int ky) {
  const Spectra d(20, 32);
  const std::vector<double> X = scaled(d.X, kx), y = scaled(d.y, ky);
  const std::vector<int32_t> components{1, 3};
  const std::vector<double> alphas{0.01, 1.0};
  qmx::core::Context ctx;
  qmx::core::ZadOperatorPlsStackResult r;
  if (qmx::core::fit_zad_operator_pls_stack(ctx, qmx::core::Config{}, moments_test::view(X, d.n, d.p),
                                            moments_test::view(y, d.n, 1), 0, 4, nullptr, 0, components.data(), 2,
                                            alphas.data(), 2, 0.5, 0.5, r) != QMX_STATUS_OK) {
    return {};
  }
  return {{"predictions", r.predictions, 0, 1},
          {"oof_predictions", r.oof_predictions, 0, 1},
          {"input_coefficients", r.input_coefficients, -1, 1},
          {"input_intercept", r.input_intercept, 0, 1},
          {"fold_scores", r.fold_scores, 0, 1},
          {"selected_spec_id", {static_cast<double>(r.selected_spec_id)}, 0, 0}};
}

// The calibration over one branch type and two chains, scored by Ridge. Penalties relative
// to X's total variance (head 2) hold no unit of X where the rows keep X's; SNV rows keep
// none, so fixed penalties (head 1) hold none there. The coefficients and branch means
// take the degree of the corrected rows.
Method calibration(int32_t branch, int32_t fast) {
  return [branch, fast](int kx, int ky) -> std::vector<Part> {
    zad_cal_test::Request r = zad_cal_test::request(24, 16, 4);
    r.X = scaled(r.X, kx);
    r.y = scaled(r.y, ky);
    r.chains = zad_cal_test::Chains{{zad_cal_test::identity()}, {zad_cal_test::savgol_derivative(5, 2, 1)}};
    r.branches = {branch};
    r.head = branch == 1 ? 1 : 2;
    r.fast = fast;
    const zad_cal_test::Outcome o = zad_cal_test::fit(r);
    if (o.status != QMX_STATUS_OK) return {};
    const int64_t p = r.p;
    const int corrected = branch == 1 ? 0 : 1;
    return {{"coefficients", o.coefficients, -corrected, 1},
            {"branch means", {o.state.begin(), o.state.begin() + p}, corrected, 0},
            {"reference", {o.state.begin() + p, o.state.begin() + 2 * p}, 1, 0},
            {"intercept", {o.state[2 * p]}, 0, 1},
            {"penalty scale", {o.state[2 * p + 1]}, r.head == 2 ? 2 : 0, 0},
            {"cv scores", o.scores, 0, 1},
            {"selection", {o.selection.begin(), o.selection.end()}, 0, 0}};
  };
}

// Every preset chain and two penalties blended without a pull toward equal shares; the
// columns are scaled, so the penalties hold no unit of X.
std::vector<Part> ridge_blender(int kx, int ky) {
  const Spectra d(20, 32);
  const std::vector<double> X = scaled(d.X, kx), y = scaled(d.y, ky);
  const std::vector<double> lambdas{0.1, 1.0};
  qmx::core::Context ctx;
  qmx::core::ZadRidgeBlenderResult r;
  if (qmx::core::fit_zad_ridge_blender(ctx, qmx::core::Config{}, moments_test::view(X, d.n, d.p),
                                       moments_test::view(y, d.n, 1), 0, 4, nullptr, 0, lambdas.data(), 2, 0.0,
                                       r) != QMX_STATUS_OK) {
    return {};
  }
  return {{"predictions", r.predictions, 0, 1},
          {"input_coefficients", r.input_coefficients, -1, 1},
          {"intercept", r.intercept, 0, 1},
          {"weights", r.weights, 0, 0}};
}

std::vector<Part> pop_pls(int kx, int ky) {
  const zad_sel_test::Reference data(1);
  const std::vector<double> X = scaled({zad_selection_ref::kX, zad_selection_ref::kX + zad_selection_ref::kN *
                                                                                        zad_selection_ref::kP},
                                       kx);
  const std::vector<double> Y = scaled(data.Y, ky);
  const auto s = zad_sel_test::select_pop(zad_sel_test::simpls_config(), zad_sel_test::reference_bank(),
                                          zad_sel_test::view(X.data(), zad_selection_ref::kN, zad_selection_ref::kP),
                                          zad_sel_test::view(Y.data(), zad_selection_ref::kN, 1), data.plan, 3);
  if (s.status != QMX_STATUS_OK) return {};
  return {{"coefficients", s.result.coefficients, -1, 1},
          {"intercept", s.result.intercept, 0, 1},
          {"component_scores", s.result.component_scores, 0, 1},
          {"selected operators", as_doubles(s.result.selected_operator_indices), 0, 0}};
}

// The superblock of the reference bank under a Ridge head (0) or a PLS head (1); scaled
// blocks hold no unit of X, so the penalties hold none either.
Method superblock(int32_t block_mode, int32_t head = 0) {
  return [block_mode, head](int kx, int ky) -> std::vector<Part> {
    const superblock_test::Reference data(1);
    const std::vector<double> X = scaled(data.X, kx), Y = scaled(data.Y, ky);
    qmx::core::SuperblockOptions options;
    options.head = head;
    options.block_mode = block_mode;
    options.active_score_method = 2;
    options.alphas = {0.5, 5.0};
    options.pls_components = {1, 2};
    const superblock_test::Fit f = superblock_test::run_fit([&](qmx::core::Context& ctx, qmx::core::MethodResult& out) {
      return qmx::core::fit_zad_superblock(ctx, superblock_test::reference_bank(), superblock_test::view(X.data(), data.n, data.p),
                                           superblock_test::view(Y.data(), data.n, 1), data.fold_ids, options, out);
    });
    if (f.status != QMX_STATUS_OK) return {};
    return {{"predictions", superblock_test::matrix(f.out, "predictions"), 0, 1},
            {"input_coefficients", superblock_test::matrix(f.out, "input_coefficients"), -1, 1},
            {"intercept", superblock_test::matrix(f.out, "intercept"), 0, 1},
            {"block_scales", superblock_test::matrix(f.out, "block_scales"), -1, 0}};
  };
}

// The codes of the training spectra under a windowed PCA (method 0) or NMF (method 1)
// encoding; with rows or columns standardized the codes hold no unit of X.
Method encoding(int32_t method, bool scale, bool row_standardize) {
  return [=](int kx, int) -> std::vector<Part> {
    const Spectra d(12, 16);
    const std::vector<double> X = scaled(d.X, kx);
    qmx::core::SpectralEncoding e;
    e.method = method;
    e.window_size = 8;
    e.n_components = 2;
    e.max_iter = 20;
    e.tol = 1e-4;
    e.scale = scale;
    e.row_standardize = row_standardize;
    std::vector<double> codes;
    if (e.fit(X, d.n, d.p) != QMX_STATUS_OK || e.transform(X, d.n, codes) != QMX_STATUS_OK) return {};
    return {{"codes", codes, 0, 0}};
  };
}

// One column in units of its own beside the rest (a temperature among spectra) moves the
// answer of a fit on unscaled columns, but the components the other columns carry stay far
// above the rounding of what they are computed from: the registry rows must still fit.
// POP-PLS once took a loading left with the rounding of the big column for a component, and
// no candidate of the next step could be fitted.
TEST(ZadDataUnits, OneColumnInUnitsOfItsOwnIsFitted) {
  using units_rows::list;
  const units_rows::Run rows[] = {
      {"zad_pop.pop_pls"},
      {"zad_pop.zad_pls"},
      {"zad_pop.calibration"},
      {"zad_pop.zad_pls_superblock"},
      {"zad_pop.zad_chain_fixed_fit",
       {list("op_kinds", {7, 9}), list("param_offsets", {0, 1, 4}), list("chain_params", {1, 7, 2, 1}),
        {"head", 0, "pls"}, {"param", 2}}},
  };
  const std::pair<const char*, double> factors[] = {{"1e8", 1e8}, {"3e8", 3e8}, {"1e9", 1e9}, {"2^30", 0x1p30}};
  qmx::core::Context ctx;
  for (const units_rows::Run& row : rows) {
    for (const auto& [label, factor] : factors) {
      const units_rows::Outcome got =
          units_rows::run(&ctx, row, units_rows::small_set(), factor, 1.0, units_rows::Nudge::kNone, 0, 2);
      EXPECT_EQ(got.status, 0) << row.method_id << " with column 2 times " << label << ": " << got.message;
    }
  }
}

// POP-PLS on X that carries no second component, in any unit: a zero X holds none and is
// refused; rows that are all multiples of one spectrum hold one, and every candidate of the
// second step is left with rounding, so asked for two the search serves the one.
TEST(ZadDataUnits, PopPlsFitsNoComponentOfVanishedData) {
  const int64_t n = zad_selection_ref::kN, p = zad_selection_ref::kP;
  std::vector<double> rank_one(static_cast<size_t>(n * p));
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t j = 0; j < p; ++j) rank_one[i * p + j] = (1.0 + 0.25 * i) * zad_selection_ref::kX[j];
  }
  const struct {
    const char* name;
    std::vector<double> X;
    int32_t K;
    int32_t held;  // 0: refused
  } cases[] = {
      {"zero X", std::vector<double>(static_cast<size_t>(n * p), 0.0), 1, 0},
      {"rank one, two components", rank_one, 2, 1},
  };
  const zad_sel_test::Reference data(1);
  for (const auto& c : cases) {
    for (const int k : {-40, 0, 30}) {
      const std::vector<double> X = scaled(c.X, k);
      const auto s = zad_sel_test::select_pop(zad_sel_test::simpls_config(), zad_sel_test::reference_bank(),
                                              zad_sel_test::view(X.data(), n, p), data.y_view(), data.plan, c.K);
      if (c.held == 0) {
        EXPECT_EQ(s.status, QMX_STATUS_NUMERICAL_FAILURE) << c.name << " at X 2^" << k;
        EXPECT_EQ(s.message,
                  "POP selection found no finite candidate score: under every operator some training fold holds no "
                  "component")
            << c.name << " at X 2^" << k;
        continue;
      }
      ASSERT_EQ(s.status, QMX_STATUS_OK) << c.name << " at X 2^" << k << ": " << s.message;
      EXPECT_EQ(s.result.selected_n_components, c.held) << c.name << " at X 2^" << k;
      for (int32_t h = c.held; h < c.K; ++h) {
        EXPECT_EQ(s.result.prefix_scores[h], std::numeric_limits<double>::infinity()) << c.name << " at X 2^" << k;
      }
    }
  }
}

TEST(ZadDataUnits, TheSameDataInOtherUnitsGiveTheScaledAnswer) {
  const Case cases[] = {
      {"operator-PLS stack", operator_pls_stack, {{-40, 0}, {30, 0}, {0, -40}, {0, 30}}},
      {"calibration, no branch", calibration(0, 0), {{-40, 0}, {30, 0}, {0, -40}}},
      {"calibration, SNV branch", calibration(1, 0), {{-40, 0}, {30, 0}, {0, -40}}},
      {"calibration, MSC branch", calibration(2, 0), {{-40, 0}, {30, 0}, {0, -40}}},
      {"calibration, screened", calibration(0, 1), {{-40, 0}, {0, -40}, {-30, -30}}},
      {"Ridge blender without a pull", ridge_blender, {{-30, 0}, {0, -40}, {0, 30}}},
      {"POP-PLS", pop_pls, {{-50, 0}, {0, -50}, {40, 40}}},
      {"superblock of every block", superblock(0), {{-45, 0}, {0, -40}}},
      {"superblock of active blocks", superblock(2), {{-45, 0}, {0, -40}, {30, 30}}},
      {"superblock under a PLS head", superblock(0, 1), {{-45, 0}, {0, -40}, {30, 30}}},
      {"row-standardized PCA codes", encoding(0, false, true), {{-40, 0}, {30, 0}}},
      {"scaled PCA codes", encoding(0, true, false), {{-40, 0}, {30, 0}}},
      {"NMF codes", encoding(1, false, false), {{-40, 0}, {30, 0}}},
  };
  for (const Case& c : cases) expect_scaled_answers(c);
}

}  // namespace
