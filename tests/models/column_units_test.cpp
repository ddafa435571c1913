// PLS fits of spectra with one column in other units beside the rest (a temperature, a
// count, a concentration in ppm), and of data that truly vanish. A component is refused
// only when what it is made of is within rounding of zero against the size of the data it
// came from, so a small but real component beside a large column is fitted, a component
// beyond the data's rank is still refused, and both decisions are the same in any units.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "fixtures/column_units.hpp"
#include "fixtures/extended_kernel_column.hpp"
#include "models/di_pls.hpp"
#include "models/fits.hpp"
#include "models/predict.hpp"
#include "pls_test_support.hpp"

namespace {

using pls_test::Config;
using pls_test::Context;
using pls_test::ModelHolder;

// A fit of the core reached through fit_model (or the DI-PLS entry).
struct Fit {
  const char* name;
  int32_t algorithm, solver, deflation;
  double sparsity_lambda = 0.0;
  int32_t sparse_legacy = 0;
  bool di_pls = false;
};

constexpr Fit kNipals{"NIPALS", QMX_ALGO_PLS_REGRESSION, QMX_SOLVER_NIPALS, QMX_DEFLATION_REGRESSION};
constexpr Fit kSimpls{"SIMPLS", QMX_ALGO_PLS_REGRESSION, QMX_SOLVER_SIMPLS, QMX_DEFLATION_REGRESSION};
constexpr Fit kScores{"orthogonal scores", QMX_ALGO_PLS_REGRESSION, QMX_SOLVER_ORTHOGONAL_SCORES,
                      QMX_DEFLATION_REGRESSION};
constexpr Fit kKernel{"kernel", QMX_ALGO_PLS_REGRESSION, QMX_SOLVER_KERNEL_ALGORITHM, QMX_DEFLATION_REGRESSION};
constexpr Fit kWideKernel{"wide kernel", QMX_ALGO_PLS_REGRESSION, QMX_SOLVER_WIDE_KERNEL, QMX_DEFLATION_REGRESSION};
constexpr Fit kSvd{"SVD", QMX_ALGO_PLS_REGRESSION, QMX_SOLVER_SVD, QMX_DEFLATION_REGRESSION};
constexpr Fit kPower{"power", QMX_ALGO_PLS_REGRESSION, QMX_SOLVER_POWER, QMX_DEFLATION_REGRESSION};
constexpr Fit kRandomized{"randomized SVD", QMX_ALGO_PLS_REGRESSION, QMX_SOLVER_RANDOMIZED_SVD,
                          QMX_DEFLATION_REGRESSION};
constexpr Fit kPlsDa{"PLS-DA", QMX_ALGO_PLS_DA, QMX_SOLVER_SIMPLS, QMX_DEFLATION_REGRESSION};
constexpr Fit kPcr{"PCR", QMX_ALGO_PCR, QMX_SOLVER_SVD, QMX_DEFLATION_REGRESSION};
constexpr Fit kOpls{"OPLS", QMX_ALGO_OPLS, QMX_SOLVER_NIPALS, QMX_DEFLATION_ORTHOGONAL};
constexpr Fit kCanonical{"canonical NIPALS", QMX_ALGO_PLS_CANONICAL, QMX_SOLVER_NIPALS, QMX_DEFLATION_CANONICAL};
constexpr Fit kCanonicalSvd{"canonical SVD", QMX_ALGO_PLS_CANONICAL, QMX_SOLVER_SVD, QMX_DEFLATION_CANONICAL};
constexpr Fit kPlsSvd{"PLS-SVD", QMX_ALGO_PLS_SVD, QMX_SOLVER_SVD, QMX_DEFLATION_CANONICAL};
constexpr Fit kSparse{"sparse SIMPLS", QMX_ALGO_SPARSE_PLS, QMX_SOLVER_SIMPLS, QMX_DEFLATION_REGRESSION, 0.3};
constexpr Fit kSparseLegacy{"legacy sparse SIMPLS", QMX_ALGO_SPARSE_PLS, QMX_SOLVER_SIMPLS, QMX_DEFLATION_REGRESSION,
                            1e-3, 1};
constexpr Fit kDiPls{"DI-PLS", QMX_ALGO_PLS_REGRESSION, QMX_SOLVER_SIMPLS, QMX_DEFLATION_REGRESSION, 0.0, 0, true};

// The PLS regression solvers: on one target each is the plain NIPALS PLS1.
constexpr Fit kRegressionSolvers[] = {kNipals, kSimpls, kScores, kKernel, kWideKernel, kSvd, kPower, kRandomized};

struct Rows {
  int64_t n = 0, p = 0, q = 1;
  std::vector<double> X, Y;
};

struct Answer {
  qmx_status_t status = QMX_STATUS_OK;
  std::string message;
  std::vector<double> predictions;
};

// The fit of (X, Y) with K components, and its predictions of `fresh` (rows of X's width).
Answer fit_and_predict(const Fit& fit, const Rows& d, int32_t K, bool scaled, const std::vector<double>& fresh) {
  Config config = pls_test::make_config(fit.solver, K, 0);
  config.algorithm = static_cast<qmx_algorithm_t>(fit.algorithm);
  config.deflation = static_cast<qmx_deflation_t>(fit.deflation);
  config.scale_x = scaled ? 1 : 0;
  config.scale_y = scaled ? 1 : 0;
  config.sparsity_lambda = fit.sparsity_lambda;
  config.sparse_simpls_legacy = fit.sparse_legacy;
  config.di_pls_legacy = 1;
  Context ctx;
  ModelHolder model;
  const qmx_matrix_view_t X = pls_test::rowmajor(d.X.data(), d.n, d.p), Y = pls_test::rowmajor(d.Y.data(), d.n, d.q);
  Answer a;
  // DI-PLS without a target shift (lambda 0) on its legacy SIMPLS path.
  a.status = fit.di_pls ? qmx::core::fit_di_pls(&ctx, config, X, Y, X, model)
                        : qmx::core::fit_model(&ctx, config, X, Y, model);
  a.message = ctx.error;
  if (a.status != QMX_STATUS_OK || fresh.empty()) return a;
  const int64_t m = static_cast<int64_t>(fresh.size()) / d.p;
  a.predictions.assign(static_cast<size_t>(m * d.q), 0.0);
  EXPECT_EQ(qmx::core::predict_into(&ctx, *model, pls_test::rowmajor(fresh.data(), m, d.p),
                                    pls_test::rowmajor(a.predictions.data(), m, d.q)),
            QMX_STATUS_OK);
  return a;
}

// max |got - want| / max |want|.
double relative_deviation(const std::vector<double>& got, const double* want, size_t count) {
  double largest = 0.0, worst = 0.0;
  for (size_t e = 0; e < count; ++e) {
    largest = std::max(largest, std::fabs(want[e]));
    worst = std::max(worst, std::fabs(got[e] - want[e]));
  }
  return worst / largest;
}

// Column j of every row of an n x p matrix times f.
std::vector<double> column_times(const double* rows, int64_t n, int64_t p, int64_t j, double f) {
  std::vector<double> out(rows, rows + n * p);
  for (int64_t i = 0; i < n; ++i) out[static_cast<size_t>(i * p + j)] *= f;
  return out;
}

Rows fixture_rows(const column_units::Set& s, int64_t column, double factor) {
  Rows d;
  d.n = s.n;
  d.p = s.p;
  d.X = column_times(s.X, s.n, s.p, column, factor);
  d.Y.assign(s.y, s.y + s.n);
  return d;
}

// Without scaling, the column in other units holds most of X's size, and the components
// after the one it carries are small beside it but real: every solver fits them and
// predicts as a plain NIPALS in NumPy does (tests/fixtures/gen_column_units.py, NumPy's
// double arithmetic), to 1e-8 of the predictions.
TEST(ColumnUnits, UnscaledFitsOfEverySolverMatchNumpyNipals) {
  for (const Fit& fit : kRegressionSolvers) {
    for (const column_units::Reference& r : column_units::kReferences) {
      const column_units::Set& s = column_units::kSets[r.set];
      SCOPED_TRACE(std::string(fit.name) + ", set " + std::to_string(r.set) + ", column " + std::to_string(r.column) +
                   " x " + std::to_string(r.factor) + ", " + std::to_string(r.components) + " components");
      const Answer a = fit_and_predict(fit, fixture_rows(s, r.column, r.factor), r.components, false,
                                       column_times(s.new_rows, s.n_new, s.p, r.column, r.factor));
      ASSERT_EQ(a.status, QMX_STATUS_OK) << a.message;
      EXPECT_LE(relative_deviation(a.predictions, r.predictions, static_cast<size_t>(s.n_new)), 1e-8);
    }
  }
}

// With scaling, every column has unit spread whatever its units, so one column times 2^k
// is the same working data (the same bits) and times 1e9 or 1e-9 the same to rounding: the
// fit predicts what it predicts with the column in its own units.
TEST(ColumnUnits, ScaledFitsAnswerAsInTheColumnsOwnUnits) {
  constexpr Fit kFits[] = {kNipals, kSimpls, kScores, kKernel, kSvd,    kPower,        kRandomized,
                           kPlsDa,  kPcr,    kOpls,   kSparse, kDiPls, kSparseLegacy};
  struct Factor {
    double f;
    bool exact;
  };
  const Factor factors[] = {{0x1p30, true}, {0x1p-30, true}, {1e9, false}, {1e-9, false}};
  for (const Fit& fit : kFits) {
    for (const column_units::Set& s : column_units::kSets) {
      for (const int32_t K : {2, 3}) {
        const Answer own = fit_and_predict(fit, fixture_rows(s, 2, 1.0), K, true,
                                           std::vector<double>(s.new_rows, s.new_rows + s.n_new * s.p));
        ASSERT_EQ(own.status, QMX_STATUS_OK) << fit.name << ": " << own.message;
        for (const Factor& f : factors) {
          SCOPED_TRACE(std::string(fit.name) + ", " + std::to_string(s.p) + " columns, " + std::to_string(K) +
                       " components, column 2 x " + std::to_string(f.f));
          const Answer a = fit_and_predict(fit, fixture_rows(s, 2, f.f), K, true,
                                           column_times(s.new_rows, s.n_new, s.p, 2, f.f));
          ASSERT_EQ(a.status, QMX_STATUS_OK) << a.message;
          if (f.exact) {
            pls_test::expect_same_bits(a.predictions, own.predictions, "predictions");
          } else {
            EXPECT_LE(relative_deviation(a.predictions, own.predictions.data(), own.predictions.size()), 1e-9);
          }
        }
      }
    }
  }
}

// Rows of a SplitMix64 stream as tests/fixtures/gen_column_units.py draws them: three
// latent intensities on a sloped baseline with noise of 0.01, y exactly linear in them.
Rows stream_rows(qmx::rng::SplitMix64& rng, int64_t n, int64_t p) {
  Rows d;
  d.n = n;
  d.p = p;
  d.X.resize(static_cast<size_t>(n * p));
  d.Y.resize(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    double c[3];
    for (double& v : c) v = rng.next_double();
    for (int64_t j = 0; j < p; ++j) {
      d.X[static_cast<size_t>(i * p + j)] =
          0.3 + c[j % 3] * (1.0 + 0.1 * static_cast<double>(j)) + 0.01 * (rng.next_double() - 0.5);
    }
    d.Y[static_cast<size_t>(i)] = c[0] - 0.5 * c[2];
  }
  return d;
}

// After the first components the residuals of X and y are small beside the data (y's down
// to 1e-6 and 1e-9 of its size) but far above their rounding: every solver that deflates
// both blocks fits every component and predicts as the NumPy NIPALS does. A test against
// the size of the data alone, or against 2^-52 in its unit, refuses the last of them.
TEST(ColumnUnits, SmallButRealResidualsFitEveryComponent) {
  constexpr Fit kFits[] = {kNipals, kScores, kSvd, kPower, kRandomized};
  for (const column_units::SmallResiduals& r : column_units::kSmallResiduals) {
    qmx::rng::SplitMix64 rng(7);
    const Rows d = stream_rows(rng, r.n, r.p);
    const Rows fresh = stream_rows(rng, 6, r.p);
    for (const Fit& fit : kFits) {
      SCOPED_TRACE(std::string(fit.name) + ", " + std::to_string(r.n) + " x " + std::to_string(r.p));
      const Answer a = fit_and_predict(fit, d, r.components, false, fresh.X);
      ASSERT_EQ(a.status, QMX_STATUS_OK) << a.message;
      EXPECT_LE(relative_deviation(a.predictions, r.predictions, 6), 1e-9);
    }
  }
}

// Column j of every row of an n x p matrix replaced by `value`, or `value` added to it.
std::vector<double> with_column(const std::vector<double>& rows, int64_t n, int64_t p, int64_t j, double value,
                                bool add) {
  std::vector<double> out(rows);
  for (int64_t i = 0; i < n; ++i) {
    double& v = out[static_cast<size_t>(i * p + j)];
    v = add ? v + value : value;
  }
  return out;
}

// The n x p matrix without its column j.
std::vector<double> without_column(const std::vector<double>& rows, int64_t n, int64_t p, int64_t j) {
  std::vector<double> out;
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t c = 0; c < p; ++c) {
      if (c != j) out.push_back(rows[static_cast<size_t>(i * p + c)]);
    }
  }
  return out;
}

// max |got - want| over the spread of want.
double share_of_spread(const std::vector<double>& got, const std::vector<double>& want) {
  const auto [lo, hi] = std::minmax_element(want.begin(), want.end());
  double worst = 0.0;
  for (size_t e = 0; e < want.size(); ++e) worst = std::max(worst, std::fabs(got[e] - want[e]));
  return worst / (*hi - *lo);
}

// The fits on the SIMPLS component loop, on spectra whose column of largest variance is
// multiplied by 1e8, 1e9 and 1e11, against PLS1 from its definition in 200-bit arithmetic on
// the same doubles (tests/fixtures/gen_extended_kernel_column.py). The first basis vector takes
// that column, and with it the rounding of its entry of every later loading: what is left is
// judged against the columns the basis left open, and the rounding the deflation of S leaves
// along the basis (of that column's size) is taken out again before it reaches the scores. A
// basis test against the whole of X refused the later components, and that rounding took
// digits from the ones it kept. With 1e11 the eighth component's covariance is 16 eps of
// |X| |y|, within the rounding of S = X^T y: SIMPLS takes S again from both residuals, whose
// product rounds as NIPALS's does, and gives it exactly (it refused it before).
TEST(ColumnUnits, SimplsLoopFitsGiveTheExactPlsBesideALargeColumn) {
  namespace ekc = extended_kernel_column;
  constexpr Fit kFits[] = {kNipals, kSimpls, kDiPls};
  constexpr int32_t kComponents[ekc::kFactorCount] = {8, 8, 7};
  for (int f = 0; f < ekc::kFactorCount; ++f) {
    Rows d;
    d.n = ekc::kN;
    d.p = ekc::kP;
    d.X = column_times(ekc::kX, ekc::kN, ekc::kP, ekc::kColumn, ekc::kFactors[f]);
    d.Y.assign(ekc::kY, ekc::kY + ekc::kN);
    const std::vector<double> fresh = column_times(ekc::kXNew, ekc::kNew, ekc::kP, ekc::kColumn, ekc::kFactors[f]);
    for (const Fit& fit : kFits) {
      for (int32_t K = 1; K <= kComponents[f]; ++K) {
        SCOPED_TRACE(std::string(fit.name) + ", column x " + std::to_string(ekc::kFactors[f]) + ", " +
                     std::to_string(K) + " components");
        const Answer a = fit_and_predict(fit, d, K, false, fresh);
        ASSERT_EQ(a.status, QMX_STATUS_OK) << a.message;
        const double* want = ekc::kPredictions + (f * ekc::kMaxComponents + K - 1) * ekc::kNew;
        EXPECT_LE(share_of_spread(a.predictions, std::vector<double>(want, want + ekc::kNew)), 1e-9);
      }
    }
  }
  const Rows beyond{ekc::kN, ekc::kP, 1, column_times(ekc::kX, ekc::kN, ekc::kP, ekc::kColumn, 1e11),
                    std::vector<double>(ekc::kY, ekc::kY + ekc::kN)};
  const Answer a =
      fit_and_predict(kSimpls, beyond, 8, false, column_times(ekc::kXNew, ekc::kNew, ekc::kP, ekc::kColumn, 1e11));
  ASSERT_EQ(a.status, QMX_STATUS_OK) << a.message;
  const double* want = ekc::kPredictions + (2 * ekc::kMaxComponents + 7) * ekc::kNew;
  EXPECT_LE(share_of_spread(a.predictions, std::vector<double>(want, want + ekc::kNew)), 1e-9);
}

constexpr Fit kCentringFits[] = {kNipals, kSimpls, kScores, kKernel, kWideKernel, kSvd,   kPower,
                                 kRandomized, kPlsDa, kPcr, kOpls,   kSparse,     kDiPls, kSparseLegacy};

// A column that does not vary (a set-point temperature, a saturated channel, a flag) carries
// nothing once centred, whatever its mean rounds to: centring leaves it exactly zero, so
// every fit that centres X, scaled or not, answers as on the data without it. A column whose
// spread is within the rounding of its mean (relative 1e-16 here) is the same.
TEST(ConstantColumn, FitsAsWithoutIt) {
  qmx::rng::SplitMix64 rng(29);
  const Rows d = stream_rows(rng, 30, 12);
  const Rows fresh = stream_rows(rng, 6, 12);
  Rows without = d;
  without.p = d.p - 1;
  without.X = without_column(d.X, d.n, d.p, 4);
  const std::vector<double> fresh_without = without_column(fresh.X, 6, d.p, 4);
  const double values[] = {0.1, 0.3, 0.7, 2.54, 101.325, 298.15, 1e-3, 1e-6, 1e9, 0.0, 1.0};
  for (const Fit& fit : kCentringFits) {
    for (const bool scaled : {true, false}) {
      const Answer want = fit_and_predict(fit, without, 3, scaled, fresh_without);
      ASSERT_EQ(want.status, QMX_STATUS_OK) << fit.name << ": " << want.message;
      for (const double v : values) {
        for (const bool near : {false, true}) {
          // Beside 0 a unit in the last place is a spread of its own.
          if (near && v == 0.0) continue;
          SCOPED_TRACE(std::string(fit.name) + (scaled ? ", scaled" : "") + ", column 4 constant " +
                       std::to_string(v) + (near ? " within 1e-16 of it" : ""));
          Rows with = d;
          with.X = with_column(d.X, d.n, d.p, 4, v, false);
          // Every other row one unit in the last place up: a spread centring cannot tell from 0.
          if (near) {
            for (int64_t i = 0; i < d.n; i += 2) {
              double& x = with.X[static_cast<size_t>(i * d.p + 4)];
              x = std::nextafter(x, INFINITY);
            }
          }
          const Answer a = fit_and_predict(fit, with, 3, scaled, with_column(fresh.X, 6, d.p, 4, v, false));
          ASSERT_EQ(a.status, QMX_STATUS_OK) << a.message;
          EXPECT_LE(share_of_spread(a.predictions, want.predictions), 1e-8);
        }
      }
    }
  }
}

// A column on a large offset with an ordinary spread (a pressure in Pa, a temperature in K):
// what the fits work on is the centred column, so they answer as on the same doubles without
// the offset, within what centring rounds off the column (about v eps over its spread).
TEST(OffsetColumn, FitsAsWithoutTheOffset) {
  qmx::rng::SplitMix64 rng(31);
  const Rows d = stream_rows(rng, 30, 12);
  const Rows fresh = stream_rows(rng, 6, 12);
  double lo = INFINITY, hi = -INFINITY;
  for (int64_t i = 0; i < d.n; ++i) {
    lo = std::min(lo, d.X[static_cast<size_t>(i * d.p + 5)]);
    hi = std::max(hi, d.X[static_cast<size_t>(i * d.p + 5)]);
  }
  for (const Fit& fit : kCentringFits) {
    for (const bool scaled : {true, false}) {
      for (const double v : {1e5, 1e6, 1e7, 1e9}) {
        SCOPED_TRACE(std::string(fit.name) + (scaled ? ", scaled" : "") + ", column 5 + " + std::to_string(v));
        Rows with = d;
        with.X = with_column(d.X, d.n, d.p, 5, v, true);
        const std::vector<double> fresh_with = with_column(fresh.X, 6, d.p, 5, v, true);
        // The same doubles without the offset (exact: each value and v are within a factor 2).
        Rows without = with;
        without.X = with_column(with.X, d.n, d.p, 5, -v, true);
        const Answer want =
            fit_and_predict(fit, without, 3, scaled, with_column(fresh_with, 6, d.p, 5, -v, true));
        ASSERT_EQ(want.status, QMX_STATUS_OK) << want.message;
        const Answer a = fit_and_predict(fit, with, 3, scaled, fresh_with);
        ASSERT_EQ(a.status, QMX_STATUS_OK) << a.message;
        EXPECT_LE(share_of_spread(a.predictions, want.predictions), 1e-7 + 200.0 * v * 0x1p-52 / (hi - lo));
      }
    }
  }
}

// Data whose next component does not exist. `fresh` rows of the same kind serve the
// fits that succeed.
enum class Vanishing { kBeyondRank, kDuplicateRows, kRankOne, kZeroX, kConstantY };

Rows vanishing_rows(Vanishing kind) {
  qmx::rng::SplitMix64 rng(17 + static_cast<uint64_t>(kind));
  Rows d;
  d.n = kind == Vanishing::kBeyondRank ? 6 : 12;
  d.p = kind == Vanishing::kRankOne ? 8 : 10;
  d.X.assign(static_cast<size_t>(d.n * d.p), 0.0);
  d.Y.assign(static_cast<size_t>(d.n), 0.0);
  std::vector<double> spectrum(static_cast<size_t>(d.p));
  for (double& v : spectrum) v = 0.5 + rng.next_double();
  for (int64_t i = 0; i < d.n; ++i) {
    const double c = 0.2 + rng.next_double();
    for (int64_t j = 0; j < d.p; ++j) {
      double v = 0.3 + rng.next_double();
      if (kind == Vanishing::kRankOne) v = c * spectrum[static_cast<size_t>(j)];
      if (kind == Vanishing::kZeroX) v = 0.0;
      // The last six rows repeat the first six: the centred rows span five directions.
      if (kind == Vanishing::kDuplicateRows && i >= 6) v = d.X[static_cast<size_t>((i - 6) * d.p + j)];
      d.X[static_cast<size_t>(i * d.p + j)] = v;
    }
    d.Y[static_cast<size_t>(i)] = kind == Vanishing::kConstantY ? 2.5 : d.X[static_cast<size_t>(i * d.p)] + 0.1 * c;
    if (kind == Vanishing::kDuplicateRows && i >= 6) d.Y[static_cast<size_t>(i)] = d.Y[static_cast<size_t>(i - 6)];
  }
  return d;
}

struct VanishingCase {
  Vanishing data;
  int32_t components;
  Fit fit;
  const char* message;
};

// Each fit asked for one component more than the data hold: the component beyond the
// centred rank (five directions for six rows, or six distinct rows twice), the second of a
// rank-one X, any of a zero X or of a constant y. Scaled or not, every k the fit's
// arithmetic reaches (its arithmetic with X times 2^k, y as it is), the same refusal.
const VanishingCase kVanishingCases[] = {
    {Vanishing::kBeyondRank, 6, kNipals, "Y residual became constant at component 5"},
    {Vanishing::kBeyondRank, 6, kSimpls, "SIMPLS covariance vanished at component 5"},
    {Vanishing::kBeyondRank, 6, kScores, "orthogonal-scores X weights vanished at component 5"},
    {Vanishing::kBeyondRank, 6, kKernel, "kernel PLS Y score vanished at component 5"},
    {Vanishing::kBeyondRank, 6, kSvd, "SVD covariance vanished at component 5"},
    {Vanishing::kBeyondRank, 6, kPower, "power covariance vanished at component 5"},
    {Vanishing::kBeyondRank, 6, kRandomized, "randomized SVD covariance vanished at component 5"},
    {Vanishing::kBeyondRank, 6, kPcr, "PCR X covariance vanished at component 5"},
    {Vanishing::kBeyondRank, 6, kOpls, "OPLS orthogonal weights vanished at component 4"},
    {Vanishing::kBeyondRank, 6, kDiPls, "SIMPLS covariance vanished at component 5"},
    {Vanishing::kDuplicateRows, 6, kNipals, "Y residual became constant at component 5"},
    {Vanishing::kDuplicateRows, 6, kSimpls, "SIMPLS covariance vanished at component 5"},
    {Vanishing::kDuplicateRows, 6, kScores, "orthogonal-scores X weights vanished at component 5"},
    {Vanishing::kDuplicateRows, 6, kKernel, "kernel PLS Y score vanished at component 5"},
    {Vanishing::kDuplicateRows, 6, kSvd, "SVD covariance vanished at component 5"},
    {Vanishing::kDuplicateRows, 6, kOpls, "OPLS orthogonal weights vanished at component 4"},
    {Vanishing::kRankOne, 2, kNipals, "Y residual became constant at component 1"},
    {Vanishing::kRankOne, 2, kSimpls, "SIMPLS covariance vanished at component 1"},
    {Vanishing::kRankOne, 2, kScores, "orthogonal-scores X weights vanished at component 1"},
    {Vanishing::kRankOne, 2, kKernel, "kernel PLS Y score vanished at component 1"},
    {Vanishing::kRankOne, 2, kSvd, "SVD covariance vanished at component 1"},
    {Vanishing::kRankOne, 2, kPower, "power covariance vanished at component 1"},
    {Vanishing::kRankOne, 2, kPcr, "PCR X covariance vanished at component 1"},
    {Vanishing::kRankOne, 2, kOpls, "OPLS orthogonal weights vanished at component 0"},
    {Vanishing::kZeroX, 1, kNipals, "X weights vanished at component 0"},
    {Vanishing::kZeroX, 1, kSimpls, "SIMPLS covariance vanished at component 0"},
    {Vanishing::kZeroX, 1, kScores, "orthogonal-scores X weights vanished at component 0"},
    {Vanishing::kZeroX, 1, kKernel, "kernel PLS X score vanished at component 0"},
    {Vanishing::kZeroX, 1, kSvd, "SVD covariance vanished at component 0"},
    {Vanishing::kZeroX, 1, kPcr, "PCR X covariance vanished at component 0"},
    {Vanishing::kZeroX, 1, kCanonical, "canonical X weights vanished at component 0"},
    {Vanishing::kZeroX, 1, kCanonicalSvd, "SVD covariance vanished at component 0"},
    {Vanishing::kZeroX, 1, kPlsSvd, "SVD covariance vanished at component 0"},
    {Vanishing::kZeroX, 1, kOpls, "OPLS predictive weights vanished at component 0"},
    {Vanishing::kConstantY, 1, kNipals, "Y residual became constant at component 0"},
    {Vanishing::kConstantY, 1, kSimpls, "SIMPLS covariance vanished at component 0"},
    {Vanishing::kConstantY, 1, kScores, "orthogonal-scores X weights vanished at component 0"},
    {Vanishing::kConstantY, 1, kKernel, "kernel PLS Y residual became constant at component 0"},
    {Vanishing::kConstantY, 1, kPower, "power covariance vanished at component 0"},
    {Vanishing::kConstantY, 1, kCanonical, "Y residual became constant at canonical component 0"},
    {Vanishing::kConstantY, 1, kPlsSvd, "SVD covariance vanished at component 0"},
    {Vanishing::kConstantY, 1, kOpls, "OPLS predictive weights vanished at component 0"},
    {Vanishing::kConstantY, 1, kDiPls, "SIMPLS covariance vanished at component 0"},
};

// The powers of two of X at which a fit's own arithmetic runs without over- or underflow
// on these data: those whose cross-products of X with itself (X X^T, X^T X r, a score of
// X^T y) square again reach the ends of the doubles sooner, and PCR's decomposition of X
// (one-sided Jacobi) converges on a rank-one X only within about 2^±200.
std::vector<int> exponents_of(const Fit& fit) {
  if (fit.algorithm == QMX_ALGO_PCR) return {-200, -100, -30, 0, 30, 100, 200};
  const bool squares_twice = fit.solver == QMX_SOLVER_KERNEL_ALGORITHM || fit.solver == QMX_SOLVER_WIDE_KERNEL ||
                             fit.solver == QMX_SOLVER_ORTHOGONAL_SCORES || fit.solver == QMX_SOLVER_SIMPLS;
  if (squares_twice) return {-240, -100, -30, 0, 30, 100, 240};
  return {-500, -240, -30, 0, 30, 240, 500};
}

TEST(VanishingData, RefusedWithTheirMessagesInAnyUnits) {
  for (const VanishingCase& c : kVanishingCases) {
    const Rows base = vanishing_rows(c.data);
    for (const bool scaled : {false, true}) {
      for (const int k : exponents_of(c.fit)) {
        SCOPED_TRACE(std::string(c.fit.name) + ", " + c.message + (scaled ? ", scaled" : "") + ", X x 2^" +
                     std::to_string(k));
        Rows d = base;
        for (double& v : d.X) v = std::ldexp(v, k);
        const Answer a = fit_and_predict(c.fit, d, c.components, scaled, {});
        EXPECT_EQ(a.status, QMX_STATUS_NUMERICAL_FAILURE);
        EXPECT_EQ(a.message, c.message);
      }
    }
  }
}

// The fits that succeed make the same decisions at every such power of two: they fit, and
// the regressions predict the same (predictions carry y's units, which stay).
TEST(VanishingData, RealComponentsFitInAnyUnits) {
  constexpr Fit kFits[] = {kNipals, kSimpls, kScores, kKernel, kSvd,      kPower,         kRandomized, kPcr,
                           kOpls,   kPlsDa,  kSparse, kDiPls,  kCanonical, kCanonicalSvd, kPlsSvd};
  const column_units::Set& s = column_units::kSets[1];
  for (const Fit& fit : kFits) {
    const bool two_block = fit.algorithm == QMX_ALGO_PLS_CANONICAL || fit.algorithm == QMX_ALGO_PLS_SVD;
    const int32_t K = two_block ? 1 : 4;
    const Rows own = fixture_rows(s, 0, 1.0);
    const std::vector<double> fresh(s.new_rows, s.new_rows + s.n_new * s.p);
    const Answer want = fit_and_predict(fit, own, K, false, fresh);
    ASSERT_EQ(want.status, QMX_STATUS_OK) << fit.name << ": " << want.message;
    for (const int k : exponents_of(fit)) {
      SCOPED_TRACE(std::string(fit.name) + ", X x 2^" + std::to_string(k));
      Rows d = own;
      std::vector<double> scaled_fresh = fresh;
      for (double& v : d.X) v = std::ldexp(v, k);
      for (double& v : scaled_fresh) v = std::ldexp(v, k);
      const Answer a = fit_and_predict(fit, d, K, false, scaled_fresh);
      ASSERT_EQ(a.status, QMX_STATUS_OK) << a.message;
      // The two-block fits' coefficients are free of units: their predictions take X's.
      if (two_block) continue;
      EXPECT_LE(relative_deviation(a.predictions, want.predictions.data(), want.predictions.size()), 1e-9);
    }
  }
}

}  // namespace
