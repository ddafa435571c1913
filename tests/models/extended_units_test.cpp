// The extended fits on the same data in other units. Multiplying X or Y by 2^k scales every
// floating-point step exactly, so each answer must be the answer at 1 times 2^(k * degree):
// a fit that tests or stabilises a quantity in absolute units (a vanished score, a pivot
// floor, a ridge, a blend of terms of different degrees) answers otherwise, usually at the
// small or large factors where the constant starts to act.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "extended_test_support.hpp"
#include "models/extended/calibration_transfer.hpp"
#include "models/extended/continuum_regression.hpp"
#include "models/extended/cppls.hpp"
#include "models/extended/ecr.hpp"
#include "models/extended/ensemble_pls.hpp"
#include "models/extended/kernel_pls.hpp"
#include "models/extended/lw_pls.hpp"
#include "models/extended/n_pls.hpp"
#include "models/extended/pls_glm.hpp"
#include "pls_test_support.hpp"
#include "support/param_names.hpp"

namespace {

using ext_test::config_with;
using ext_test::Context;
using ext_test::rowmajor;
using qmx::core::Config;

// One part of an answer and its degree in X and in Y.
struct Part {
  const char* name;
  std::vector<double> values;
  int dx, dy;
};

struct Answer {
  qmx_status_t status = QMX_STATUS_OK;
  std::vector<Part> parts;
};

using Fit = std::function<Answer(const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y)>;

struct Case {
  const char* name;
  int64_t n, p, q;
  Fit fit;
  std::vector<int> x_exponents, y_exponents;
  double tolerance = 0.0;  // relative to the part's largest value; 0 asks for the exact values
};

std::vector<double> scaled(std::vector<double> v, int k) {
  for (double& x : v) x = std::ldexp(x, k);
  return v;
}

Answer ds(const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y) {
  Context ctx;
  qmx::core::DsResult r;
  Answer a{qmx::core::fit_ds(ctx, X, Y, r), {}};
  // X is the source, Y the target instrument.
  a.parts = {{"transform", r.transform, -1, 1}, {"bias", r.bias, 0, 1}};
  return a;
}

Answer pds(const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y) {
  Context ctx;
  qmx::core::PdsResult r;
  Answer a{qmx::core::fit_pds(ctx, X, Y, 2, r), {}};
  a.parts = {{"transform", r.transform, -1, 1}};
  return a;
}

// The coefficients and means of an affine fit.
template <typename Result>
Answer affine(qmx_status_t status, const Result& r) {
  return Answer{status, {{"coefficients", r.coefficients, -1, 1}, {"y_mean", r.y_mean, 0, 1}}};
}

Fit ecr(double alpha) {
  return [alpha](const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y) {
    Context ctx;
    qmx::core::EcrResult r;
    const qmx_status_t s = qmx::core::fit_ecr(ctx, config_with(4), X, Y, alpha, r);
    Answer a = affine(s, r);
    a.parts.push_back({"r2x", r.r2x, 0, 0});
    a.parts.push_back({"r2y", r.r2y, 0, 0});
    return a;
  };
}

Answer cppls(const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y) {
  Context ctx;
  qmx::core::CpplsResult r;
  return affine(qmx::core::fit_cppls(ctx, config_with(4), X, Y, 0.5, r), r);
}

Answer continuum(const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y) {
  Context ctx;
  qmx::core::WeightedPlsResult r;
  return affine(qmx::core::fit_continuum_regression(ctx, config_with(4, QMX_SOLVER_SIMPLS), X, Y, 0.5, r), r);
}

Answer n_pls(const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y) {
  Context ctx;
  Config config = config_with(3);
  config.center_x = config.center_y = 1;
  qmx::core::NPlsResult r;
  return affine(qmx::core::fit_n_pls(ctx, config, X, 4, 6, Y, r), r);
}

Answer lw_pls(const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y) {
  Context ctx;
  qmx::core::LwPlsResult r;
  Answer a{qmx::core::fit_predict_lw_pls(ctx, config_with(2), X, Y, 10, r), {}};
  std::vector<double> neighbours(r.neighbor_indices.begin(), r.neighbor_indices.end());
  a.parts = {{"predictions", r.predictions, 0, 1}, {"neighbours", neighbours, 0, 0}};
  return a;
}

// The linear kernel has degree 2 in X, so the whole fit scales; the RBF kernel's width is
// the caller's, in X's units, so only Y may be rescaled.
Answer kernel(qmx::core::KernelType type, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y) {
  Context ctx;
  qmx::core::KernelPlsResult r;
  std::vector<double> fitted;
  Answer a{qmx::core::fit_predict_kernel_pls(ctx, config_with(3), type, 0.0, 1.0, 3, X, Y, r, fitted), {}};
  a.parts = {{"fitted", fitted, 0, 1}};
  return a;
}

Answer bagging(const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y) {
  Context ctx;
  qmx::core::EnsemblePlsResult r;
  return affine(qmx::core::fit_bagging_pls(ctx, config_with(3), X, Y, 4, 11, r), r);
}

Answer boosting(const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y) {
  Context ctx;
  qmx::core::EnsemblePlsResult r;
  return affine(qmx::core::fit_boosting_pls(ctx, config_with(3), X, Y, 3, 0.5, r), r);
}

Answer random_subspace(const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y) {
  Context ctx;
  qmx::core::EnsemblePlsResult r;
  return affine(qmx::core::fit_random_subspace_pls(ctx, config_with(3), X, Y, 4, 9, 11, r), r);
}

Answer glm(const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y) {
  Context ctx;
  qmx::core::PlsGlmResult r;
  Answer a{qmx::core::fit_pls_glm(ctx, 3, qmx::core::GlmFamily::Gaussian, 100, 1e-10, X, Y, r), {}};
  a.parts = {{"coefficients", r.coefficients, -1, 1}, {"intercept", r.intercept, 0, 1}};
  return a;
}

// Exponents reach the factors where the old absolute constants acted: a few powers of two
// for the pivot floors and ridges that act always, 2^-20 to 2^-50 for the vanished tests.
const std::vector<Case>& cases() {
  using qmx::core::KernelType;
  static const std::vector<Case> table = {
      // More channels than samples: the ridge carries the solve.
      {"DS", 16, 24, 24, ds, {1, -3, -20, 20}, {1, -20}},
      {"PDS", 16, 24, 24, pds, {1, -3, -20, 20}, {1, -20}},
      {"ECR", 30, 24, 1, ecr(0.5), {-10, -17, 20}, {}},
      {"ECR, PLS end", 30, 24, 1, ecr(1.0), {-17}, {1, -3, -30, 20}},
      {"ECR, principal-component end", 30, 24, 1, ecr(0.0), {-17}, {1, -30, 20}},
      {"ECR, two targets", 30, 24, 2, ecr(0.5), {-17}, {}},
      {"ECR, two targets, PLS end", 30, 24, 2, ecr(1.0), {}, {1, -30}},
      {"CPPLS weight form", 30, 24, 1, cppls, {-27, 20}, {-30}},
      {"CPPLS weight form, two targets", 30, 24, 2, cppls, {-27}, {}},
      // tau enters as a power of the eigenvalues, which pow rounds on its own. (Y's unit
      // acts in the shared SIMPLS kernel the spectral form hands S0 to.)
      {"continuum spectral form", 30, 24, 1, continuum, {-17, 20}, {}, 1e-12},
      {"continuum spectral form, tall", 40, 12, 1, continuum, {-17}, {}, 1e-12},
      {"N-PLS", 30, 24, 1, n_pls, {23, -27}, {-27, 20}},
      {"LW-PLS weighted", 30, 24, 1, lw_pls, {-27, 20}, {-30}},
      {"kernel PLS, linear", 30, 24, 1, [](auto& X, auto& Y) { return kernel(KernelType::Linear, X, Y); }, {-20, 10},
       {-30}},
      {"kernel PLS, RBF", 30, 24, 1, [](auto& X, auto& Y) { return kernel(KernelType::Rbf, X, Y); }, {}, {-30, 20}},
      {"kernel PLS, RBF, two targets", 30, 24, 2, [](auto& X, auto& Y) { return kernel(KernelType::Rbf, X, Y); }, {},
       {-30, 20}},
      {"PLS-GLM gaussian", 30, 24, 1, glm, {-50, 20}, {-40, 20}},
      // S S^T w, which the kernel's power step normalises, is of the fourth power of the data
      // in its squares: the factors reach where those leave the doubles.
      {"bagging PLS", 30, 24, 1, bagging, {-300, -17, 20, 300}, {-300, 300}},
      {"bagging PLS, two targets", 30, 24, 2, bagging, {-300, 300}, {-300, 300}},
      {"boosting PLS", 30, 24, 1, boosting, {-300, 300}, {-300, 300}},
      {"random subspace PLS", 30, 24, 1, random_subspace, {-300, 300}, {-300, 300}},
  };
  return table;
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The largest deviation of got from want relative to want's largest magnitude.
double relative_deviation(const std::vector<double>& got, const std::vector<double>& want) {
  double top = 0.0, dev = 0.0;
  for (size_t e = 0; e < want.size(); ++e) {
    top = std::fmax(top, std::fabs(want[e]));
    dev = std::fmax(dev, std::fabs(got[e] - want[e]));
  }
  return top > 0.0 ? dev / top : dev;
}

class ExtendedUnits : public ::testing::TestWithParam<Case> {};

TEST_P(ExtendedUnits, AnswerScalesWithTheData) {
  const Case& c = GetParam();
  const pls_test::Data d = pls_test::make_data(c.n, c.p, c.q, 17);
  const Answer base = c.fit(d.x_view(), d.y_view());
  ASSERT_EQ(base.status, QMX_STATUS_OK);
  for (const bool on_x : {true, false}) {
    for (const int k : on_x ? c.x_exponents : c.y_exponents) {
      SCOPED_TRACE(std::string(on_x ? "X" : "Y") + " times 2^" + std::to_string(k));
      const std::vector<double> X = on_x ? scaled(d.X, k) : d.X, Y = on_x ? d.Y : scaled(d.Y, k);
      const Answer got = c.fit(rowmajor(X, c.n, c.p), rowmajor(Y, c.n, c.q));
      ASSERT_EQ(got.status, base.status);
      ASSERT_EQ(got.parts.size(), base.parts.size());
      for (size_t i = 0; i < base.parts.size(); ++i) {
        const Part& b = base.parts[i];
        const std::vector<double> want = scaled(b.values, k * (on_x ? b.dx : b.dy));
        ASSERT_EQ(got.parts[i].values.size(), want.size()) << b.name;
        if (c.tolerance == 0.0) {
          EXPECT_EQ(got.parts[i].values, want)
              << b.name << ": off by " << relative_deviation(got.parts[i].values, want);
        } else {
          EXPECT_LE(relative_deviation(got.parts[i].values, want), c.tolerance) << b.name;
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Fits, ExtendedUnits, ::testing::ValuesIn(cases()),
                         param_names::ByName());

}  // namespace
