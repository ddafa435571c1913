// The extended fits that centre X with their own sizes (continuum regression in both forms,
// robust PLS, ECR, PLS-QDA) beside a column that carries nothing once centred: a column on
// a large offset (a pressure in Pa, a temperature in K) gives the answer of the same data
// without the offset, within what centring rounds off it; a constant column, or one that
// differs from constant by an ulp, gives the fit without that column. Data that truly end
// (a rank exhausted) still stop or are refused as before, at every power of two.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "extended_test_support.hpp"
#include "fixtures/extended_column_units.hpp"
#include "fixtures/pls_qda_column_units.hpp"
#include "models/extended/continuum_regression.hpp"
#include "models/extended/ecr.hpp"
#include "models/extended/extended_pls.hpp"
#include "models/extended/pls_qda.hpp"
#include "support/param_names.hpp"

namespace {

namespace ecu = extended_column_units;
using ext_test::config_with;
using ext_test::Context;
using ext_test::rowmajor;
using qmx::core::Config;

constexpr int64_t kN = ecu::kN, kP = ecu::kP, kNew = ecu::kNew;

// A fit's answer for the rows of X_new (p columns): predictions, or decision values.
using Answer = std::function<qmx_status_t(Context&, const std::vector<double>& X, int64_t p,
                                          const std::vector<double>& X_new, std::vector<double>& answer)>;

struct FitCase {
  std::string name;
  Answer answer;
};

void PrintTo(const FitCase& c, std::ostream* os) { *os << c.name; }

std::vector<double> y_column() { return std::vector<double>(ecu::kY, ecu::kY + kN); }

std::vector<int32_t> three_classes() {
  std::vector<int32_t> labels(kN);
  for (int64_t i = 0; i < kN; ++i) labels[i] = static_cast<int32_t>(i % 3);
  return labels;
}

Answer weighted_result_fit(std::function<qmx_status_t(Context&, const qmx_matrix_view_t&, const qmx_matrix_view_t&,
                                                      qmx::core::WeightedPlsResult&)>
                               fit) {
  return [fit](Context& ctx, const std::vector<double>& X, int64_t p, const std::vector<double>& X_new,
               std::vector<double>& out) {
    const std::vector<double> y = y_column();
    qmx::core::WeightedPlsResult r;
    const qmx_status_t s = fit(ctx, rowmajor(X, kN, p), rowmajor(y, kN, 1), r);
    if (s == QMX_STATUS_OK) out = ext_test::predict_affine(r.x_mean, r.y_mean, r.coefficients, X_new, kNew);
    return s;
  };
}

std::vector<FitCase> fit_cases() {
  std::vector<FitCase> cases;
  for (const double tau : {0.0, 0.5, 1.0}) {
    for (const qmx_solver_t solver : {QMX_SOLVER_NIPALS, QMX_SOLVER_SIMPLS}) {
      cases.push_back({std::string("continuum regression, ") + (solver == QMX_SOLVER_NIPALS ? "scaled" : "spectral") +
                           " form, tau " + std::to_string(tau),
                       weighted_result_fit([tau, solver](Context& ctx, const qmx_matrix_view_t& X,
                                                         const qmx_matrix_view_t& Y, qmx::core::WeightedPlsResult& r) {
                         return qmx::core::fit_continuum_regression(ctx, config_with(3, solver), X, Y, tau, r);
                       })});
    }
  }
  for (const int32_t legacy : {0, 1}) {
    for (const int32_t components : {2, 4}) {
      cases.push_back({std::string("robust PLS, ") + (legacy ? "Huber weights" : "partial robust M") + ", " +
                           std::to_string(components) + " components",
                       weighted_result_fit([legacy, components](Context& ctx, const qmx_matrix_view_t& X,
                                                                const qmx_matrix_view_t& Y,
                                                                qmx::core::WeightedPlsResult& r) {
                         Config c = config_with(components);
                         c.robust_pls_legacy = legacy;
                         return qmx::core::fit_robust_pls(ctx, c, X, Y, 1.345, 5, r);
                       })});
    }
  }
  for (const double alpha : {0.0, 0.5, 1.0}) {
    cases.push_back({"ECR, alpha " + std::to_string(alpha),
                     [alpha](Context& ctx, const std::vector<double>& X, int64_t p, const std::vector<double>& X_new,
                             std::vector<double>& out) {
                       const std::vector<double> y = y_column();
                       qmx::core::EcrResult r;
                       const qmx_status_t s =
                           qmx::core::fit_ecr(ctx, config_with(3), rowmajor(X, kN, p), rowmajor(y, kN, 1), alpha, r);
                       if (s == QMX_STATUS_OK) {
                         out = ext_test::predict_affine(r.x_mean, r.y_mean, r.coefficients, X_new, kNew);
                       }
                       return s;
                     }});
  }
  cases.push_back({"PLS-QDA, decision values",
                   [](Context& ctx, const std::vector<double>& X, int64_t p, const std::vector<double>& X_new,
                      std::vector<double>& out) {
                     qmx::core::PlsQdaResult r;
                     const qmx_status_t s = qmx::core::fit_pls_qda(ctx, config_with(3), rowmajor(X, kN, p),
                                                                   three_classes(), r);
                     if (s != QMX_STATUS_OK) return s;
                     return qmx::core::pls_qda_decision(ctx, r, rowmajor(X_new, kNew, p), out);
                   }});
  return cases;
}

// Column `column` of the row-major rows x kP matrix M plus v.
std::vector<double> with_offset(const double* M, int64_t rows, int64_t column, double v) {
  std::vector<double> X(M, M + rows * kP);
  for (int64_t i = 0; i < rows; ++i) X[i * kP + column] += v;
  return X;
}

// M (rows x kP) with column `column` taken out (value NaN) or, for a value, made that value
// in every row; `nudge` moves the value of every other row one ulp up.
std::vector<double> with_column_set(const double* M, int64_t rows, int64_t column, double value, bool nudge) {
  std::vector<double> X;
  for (int64_t i = 0; i < rows; ++i) {
    for (int64_t j = 0; j < kP; ++j) {
      if (j != column) {
        X.push_back(M[i * kP + j]);
      } else if (!std::isnan(value)) {
        X.push_back(nudge && i % 2 == 1 ? std::nextafter(value, 2.0 * value) : value);
      }
    }
  }
  return X;
}

double spread(const std::vector<double>& v) {
  const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  return *hi - *lo;
}

void expect_within_spread(const std::vector<double>& got, const std::vector<double>& want, double share) {
  ASSERT_EQ(got.size(), want.size());
  const double tol = share * spread(want);
  for (size_t e = 0; e < want.size(); ++e) EXPECT_NEAR(got[e], want[e], tol) << "entry " << e;
}

class ExtendedCentredColumns : public ::testing::TestWithParam<FitCase> {};

// The offset column of the new rows too; the data without the offset are the same doubles
// less v, so that the two fits differ only by what centring rounds off: about v eps in each
// value of that column, v eps / spread of the column in the answer.
TEST_P(ExtendedCentredColumns, ColumnOnALargeOffsetGivesTheAnswerWithoutIt) {
  const FitCase& c = GetParam();
  for (const int64_t column : {0, 7}) {
    double lo = ecu::kX[column], hi = ecu::kX[column];
    for (int64_t i = 1; i < kN; ++i) {
      lo = std::min(lo, ecu::kX[i * kP + column]);
      hi = std::max(hi, ecu::kX[i * kP + column]);
    }
    for (const double v : {1e5, 1e6, 1e7, 1e8, 1e9}) {
      SCOPED_TRACE("column " + std::to_string(column) + " plus " + std::to_string(v));
      const std::vector<double> X = with_offset(ecu::kX, kN, column, v);
      const std::vector<double> X_new = with_offset(ecu::kXNew, kNew, column, v);
      std::vector<double> X0 = X, X0_new = X_new;
      for (int64_t i = 0; i < kN; ++i) X0[i * kP + column] -= v;
      for (int64_t i = 0; i < kNew; ++i) X0_new[i * kP + column] -= v;
      Context ctx;
      std::vector<double> want, got;
      ASSERT_EQ(c.answer(ctx, X0, kP, X0_new, want), QMX_STATUS_OK) << ctx.error;
      ASSERT_EQ(c.answer(ctx, X, kP, X_new, got), QMX_STATUS_OK) << ctx.error;
      expect_within_spread(got, want, 1e-7 + 200.0 * v * 0x1p-52 / (hi - lo));
    }
  }
}

TEST_P(ExtendedCentredColumns, ConstantColumnGivesTheFitWithoutIt) {
  const FitCase& c = GetParam();
  for (const int64_t column : {0, 7}) {
    Context ctx;
    std::vector<double> want;
    ASSERT_EQ(c.answer(ctx, with_column_set(ecu::kX, kN, column, std::nan(""), false), kP - 1,
                       with_column_set(ecu::kXNew, kNew, column, std::nan(""), false), want),
              QMX_STATUS_OK)
        << ctx.error;
    for (const double value : {0.1, 298.15, 101325.0, 1e9, 1e-3}) {
      for (const bool nudge : {false, true}) {
        SCOPED_TRACE("column " + std::to_string(column) + " constant " + std::to_string(value) +
                     (nudge ? ", every other row one ulp up" : ""));
        std::vector<double> got;
        ASSERT_EQ(c.answer(ctx, with_column_set(ecu::kX, kN, column, value, nudge), kP,
                           with_column_set(ecu::kXNew, kNew, column, value, false), got),
                  QMX_STATUS_OK)
            << ctx.error;
        expect_within_spread(got, want, 1e-8);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Fits, ExtendedCentredColumns, ::testing::ValuesIn(fit_cases()),
                         param_names::ByName());

// PLS-QDA with one column in other units, unscaled, against its definition evaluated in 50
// digits on the same doubles (tests/fixtures/gen_pls_qda_column_units.py): the kernel keeps
// every component the data carry, so the decision values are those of the definition.
TEST(PlsQdaColumnUnits, DecisionValuesOfTheDefinition) {
  namespace qcu = pls_qda_column_units;
  for (int c = 0; c < qcu::kCases; ++c) {
    const int64_t column = qcu::kColumns[c];
    const double f = qcu::kFactors[c];
    SCOPED_TRACE("column " + std::to_string(column) + " times " + std::to_string(f) + ", " +
                 std::to_string(qcu::kComponents[c]) + " components");
    std::vector<double> X(ecu::kX, ecu::kX + kN * kP), X_new(ecu::kXNew, ecu::kXNew + kNew * kP);
    for (int64_t i = 0; i < kN; ++i) X[i * kP + column] *= f;
    for (int64_t i = 0; i < kNew; ++i) X_new[i * kP + column] *= f;
    Context ctx;
    qmx::core::PlsQdaResult r;
    ASSERT_EQ(qmx::core::fit_pls_qda(ctx, config_with(qcu::kComponents[c]), rowmajor(X, kN, kP), three_classes(), r),
              QMX_STATUS_OK);
    std::vector<double> scores;
    ASSERT_EQ(qmx::core::pls_qda_decision(ctx, r, rowmajor(X_new, kNew, kP), scores), QMX_STATUS_OK) << ctx.error;
    const std::vector<double> want(qcu::kDecisions + c * kNew * 3, qcu::kDecisions + (c + 1) * kNew * 3);
    expect_within_spread(scores, want, 1e-8);
  }
}

// Data of rank 2 (rows a_i u + b_i v beside a constant column) asked for more components:
// ECR, PLS-QDA, continuum regression and weighted NIPALS refuse the third component at the
// fit, naming it, at every power of two of the data. (Robust PLS at the rank: its own
// tests.)
TEST(CentredColumnsDegenerate, DataOfRankTwoAreRefusedPastTheRank) {
  constexpr int64_t n = 12, p = 8;
  const double u[p] = {1, 2, 0, -1, 3, 1, 0, 2}, w[p] = {0, 1, 1, 2, -1, 3, 1, -2};
  for (const int k : {-60, 0, 60}) {
    SCOPED_TRACE("data times 2^" + std::to_string(k));
    const double s = std::ldexp(1.0, k);
    std::vector<double> X, y;
    std::vector<int32_t> labels;
    for (int64_t i = 0; i < n; ++i) {
      const double a = static_cast<double>(i % 5) - 2.0, b = static_cast<double>((3 * i) % 7) - 3.0;
      for (int64_t j = 0; j < p; ++j) X.push_back(s * (j == 5 ? 0.1 : 10.0 + a * u[j] + b * w[j]));
      y.push_back(a - 2.0 * b + 0.25 * a * b);
      labels.push_back(static_cast<int32_t>(i % 2));
    }
    Context ctx;
    qmx::core::EcrResult ecr;
    EXPECT_EQ(qmx::core::fit_ecr(ctx, config_with(3), rowmajor(X, n, p), rowmajor(y, n, 1), 0.5, ecr),
              QMX_STATUS_NUMERICAL_FAILURE);
    EXPECT_STREQ(ctx.error, "ECR weights vanished at component 2");

    // A third component is not in the data: its count is refused at the fit, naming it.
    qmx::core::PlsQdaResult qda;
    EXPECT_EQ(qmx::core::fit_pls_qda(ctx, config_with(3), rowmajor(X, n, p), labels, qda),
              QMX_STATUS_NUMERICAL_FAILURE);
    EXPECT_STREQ(ctx.error, "SIMPLS covariance vanished at component 2");
    EXPECT_EQ(qda.n_classes, 0);

    const std::vector<std::function<qmx_status_t(int32_t, qmx::core::WeightedPlsResult&)>> at_the_rank = {
        [&](int32_t A, qmx::core::WeightedPlsResult& r) {
          return qmx::core::fit_continuum_regression(ctx, config_with(A), rowmajor(X, n, p), rowmajor(y, n, 1), 0.5, r);
        },
        [&](int32_t A, qmx::core::WeightedPlsResult& r) {
          return qmx::core::fit_continuum_regression(ctx, config_with(A, QMX_SOLVER_SIMPLS), rowmajor(X, n, p),
                                                     rowmajor(y, n, 1), 0.5, r);
        },
        // Weighted PLS's own NIPALS loop, unit weights.
        [&](int32_t A, qmx::core::WeightedPlsResult& r) {
          return qmx::core::fit_weighted_pls(ctx, config_with(A, QMX_SOLVER_NIPALS), rowmajor(X, n, p),
                                             rowmajor(y, n, 1), std::vector<double>(n, 1.0), r);
        },
    };
    for (size_t f = 0; f < at_the_rank.size(); ++f) {
      SCOPED_TRACE(f < 2 ? "continuum regression, form " + std::to_string(f) : std::string("weighted NIPALS"));
      qmx::core::WeightedPlsResult at_rank, beyond;
      ASSERT_EQ(at_the_rank[f](2, at_rank), QMX_STATUS_OK) << ctx.error;
      // Past the rank: refused, naming the first component the data do not hold (it used to
      // stop there with status 0).
      EXPECT_EQ(at_the_rank[f](4, beyond), QMX_STATUS_NUMERICAL_FAILURE);
      EXPECT_NE(std::string(ctx.error).find("at component 2"), std::string::npos) << ctx.error;
    }
  }
}

}  // namespace
