// Held-out predictions of the linear-model rows against independent implementations:
// scikit-learn's PLSRegression, Ridge and StandardScaler (tests/fixtures/gen_model_rows_sklearn.py)
// and R pls's plsr(method = "simpls") and pcr (tests/fixtures/gen_model_rows_r.R).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "fixtures/model_rows_r.hpp"
#include "fixtures/model_rows_sklearn.hpp"
#include "model_support.hpp"

namespace {

using estimator_test::Settings;
using model_test::Data;
using model_test::EstimatorPtr;
using model_test::Inputs;

// Training data, held-out rows and the reference predictions of one fixture.
struct Reference {
  const char* name;
  const char* id;
  Settings settings;
  int n, p, q, n_test;
  const double* X;
  const double* Y;  // n x q_all, of which the columns [first, first + q) are fitted
  int q_all, first;
  const double* X_test;
  const double* want;  // n_test x q
  double tol;          // relative to the reference value
};

// The columns [first, first + q) of the n x q_all row-major Y.
std::vector<double> columns(const double* Y, int n, int q_all, int first, int q) {
  std::vector<double> out(static_cast<size_t>(n * q));
  for (int i = 0; i < n; ++i) {
    for (int m = 0; m < q; ++m) out[i * q + m] = Y[i * q_all + first + m];
  }
  return out;
}

TEST(ModelRowReferences, HeldOutPredictions) {
  namespace sk = model_rows_sklearn;
  namespace r = model_rows_r;
  const Reference refs[] = {
      // PLSRegression(n_components=3, scale=True): the row's defaults (NIPALS, X and Y scaled);
      // scikit-learn's run to its fixed point, as the row's is with two targets.
      {"PLS1, first target", "models.pls.pls_regression", {{"n_components", sk::kK}}, sk::kN, sk::kP, 1, sk::kNTest,
       sk::kX, sk::kY, sk::kQ, 0, sk::kXTest, sk::kPls1First, 1e-8},
      {"PLS1, second target", "models.pls.pls_regression", {{"n_components", sk::kK}}, sk::kN, sk::kP, 1,
       sk::kNTest, sk::kX, sk::kY, sk::kQ, 1, sk::kXTest, sk::kPls1Second, 1e-8},
      {"PLS2", "models.pls.pls_regression", {{"n_components", sk::kK}}, sk::kN, sk::kP, 2, sk::kNTest, sk::kX, sk::kY,
       sk::kQ, 0, sk::kXTest, sk::kPls2, 1e-8},
      // Ridge(alpha) centres X and Y and does not scale X.
      {"Ridge", "models.regularized.ridge", {{"alpha", sk::kAlpha}, {"scale_x", 0}}, sk::kN, sk::kP, 2, sk::kNTest,
       sk::kX, sk::kY, sk::kQ, 0, sk::kXTest, sk::kRidgeUnscaled, 1e-10},
      // At its default scale_x 1 the row divides by population standard deviations, as
      // StandardScaler does.
      {"StandardScaler + Ridge", "models.regularized.ridge", {{"alpha", sk::kAlpha}}, sk::kN, sk::kP, 2, sk::kNTest,
       sk::kX, sk::kY, sk::kQ, 0, sk::kXTest, sk::kRidgeScaled, 1e-10},
      // plsr(method = "simpls", scale = TRUE) with one target.
      {"SIMPLS", "models.pls.pls_fit_simple", {{"n_components", r::kK}}, r::kN, r::kP, 1, r::kNTest, r::kX, r::kY,
       r::kQ, 0, r::kXTest, r::kSimplsFirst, 1e-10},
      // pcr(scale = TRUE): X scaled, Y centred only, the row's defaults.
      {"PCR", "models.pls.pcr", {{"n_components", r::kK}}, r::kN, r::kP, 2, r::kNTest, r::kX, r::kY, r::kQ, 0,
       r::kXTest, r::kPcr, 1e-10},
  };
  for (const Reference& ref : refs) {
    SCOPED_TRACE(ref.name);
    Data train{ref.n, ref.p, ref.q, std::vector<double>(ref.X, ref.X + ref.n * ref.p),
               columns(ref.Y, ref.n, ref.q_all, ref.first, ref.q)};
    const Inputs in(train);
    const EstimatorPtr est = model_test::fitted(ref.id, ref.settings, in);
    ASSERT_NE(est, nullptr);
    const Data held_out{ref.n_test, ref.p, ref.q, std::vector<double>(ref.X_test, ref.X_test + ref.n_test * ref.p),
                        {}};
    const std::vector<double> got = model_test::predict(est.get(), held_out);
    ASSERT_EQ(got.size(), static_cast<size_t>(ref.n_test * ref.q));
    for (size_t e = 0; e < got.size(); ++e) {
      EXPECT_LE(std::fabs(got[e] - ref.want[e]), ref.tol * std::fabs(ref.want[e])) << "entry " << e;
    }
  }
}

}  // namespace
