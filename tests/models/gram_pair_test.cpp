// The dominant pair of several targets: the judgement of an iteration's vector by its
// residual (settle_dominant_pair), and every multi-response solver near a tie of X'Y's two
// leading singular values, against exact PLS2 in 200-bit arithmetic.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "fixtures/near_tie.hpp"
#include "models/fits.hpp"
#include "models/gram_pair.hpp"
#include "models/predict.hpp"
#include "pls_test_support.hpp"
#include "rng/splitmix64.hpp"
#include "virazo.h"

namespace {

using pls_test::Config;
using pls_test::Context;
using pls_test::ModelHolder;
using qmx::core::PairVerdict;

// S = diag(6, s2, 3) V^T (3 x 3, row-major), V = [[2, -2, 1], [2, 1, -2], [1, 2, 2]] / 3: its
// left singular vectors are e1, e2 and e3, its right ones V's columns, the dominant pair e1 and
// v1 = (2, 2, 1) / 3 unless s2 >= 6.
std::vector<double> three_by_three(double s2, double scale = 1.0) {
  const double V[3][3] = {{2.0 / 3, -2.0 / 3, 1.0 / 3}, {2.0 / 3, 1.0 / 3, -2.0 / 3}, {1.0 / 3, 2.0 / 3, 2.0 / 3}};
  const double s[3] = {6.0, s2, 3.0};
  std::vector<double> S(9);
  for (int i = 0; i < 3; ++i) {
    for (int m = 0; m < 3; ++m) S[i * 3 + m] = scale * s[i] * V[m][i];
  }
  return S;
}

qmx::core::pls::Basis columns_of(const std::vector<double>& S) { return {S.data(), 3, 1, 3}; }

// The iteration's left vector is S v / |S v| of its right vector v; the judgement keeps it
// where v is at its fixed point within what S carries, else takes the Gram pair, and answers
// a tie whatever the vector.
TEST(GramPair, SettleKeepsAFixedPointAndReplacesWhatIsNot) {
  struct Case {
    const char* name;
    double s2;
    std::vector<double> v;  // the iteration's right vector
    double s_rounding;      // what S carries
    PairVerdict verdict;
  };
  const Case cases[] = {
      {"fixed point", 5.0, {2.0 / 3, 2.0 / 3, 1.0 / 3}, 0.0, PairVerdict::kConverged},
      // Near a tie (s2 / s1 = 0.9999) a power step gains (0.9999)^2 a pass: a vector holding
      // 1e-5 of the second right vector moves by 2e-9 a pass, far beyond rounding.
      {"short of the fixed point", 6.0 * 0.9999, {2.0 / 3 - 2e-5 / 3, 2.0 / 3 + 1e-5 / 3, 1.0 / 3 + 2e-5 / 3}, 0.0,
       PairVerdict::kGram},
      // S's rounding covers a residual of its own size: the vector is the exact pair of a
      // matrix the data cannot tell from S.
      {"within S's rounding", 5.0, {2.0 / 3 - 2e-13 / 3, 2.0 / 3 + 1e-13 / 3, 1.0 / 3 + 2e-13 / 3}, 1e-12,
       PairVerdict::kConverged},
      {"beyond it", 5.0, {2.0 / 3 - 2e-9 / 3, 2.0 / 3 + 1e-9 / 3, 1.0 / 3 + 2e-9 / 3}, 1e-12, PairVerdict::kGram},
      // Far from it, v's own quotient proves no gap: the pair comes from the eigen-solve rather
      // than from Rayleigh quotient steps started at v.
      {"far from it", 5.0, {0.0, 1.0, 0.0}, 0.0, PairVerdict::kGram},
      {"along the second pair", 5.0, {-2.0 / 3, 1.0 / 3, 2.0 / 3}, 0.0, PairVerdict::kGram},
      // Tied: no dominant pair, whatever the vector.
      {"tie", 6.0, {2.0 / 3, 2.0 / 3, 1.0 / 3}, 0.0, PairVerdict::kTie},
      {"tie, mixed vector", 6.0, {0.0, 1.0, 0.0}, 0.0, PairVerdict::kTie},
      // 6 and 5.99 (squares 0.12 apart) are tied for an S carrying 0.02 of rounding (which
      // moves the squares by up to 2 x 6 x 0.02), not for one carrying 1e-4.
      {"close within S's rounding", 5.99, {2.0 / 3, 2.0 / 3, 1.0 / 3}, 0.02, PairVerdict::kTie},
      {"close beyond it", 5.99, {2.0 / 3, 2.0 / 3, 1.0 / 3}, 1e-4, PairVerdict::kConverged},
  };
  for (const Case& c : cases) {
    // At scales whose fourth powers leave the doubles the verdict is the same.
    for (const double scale : {1.0, 0x1p-600, 0x1p600}) {
      SCOPED_TRACE(::testing::Message() << c.name << ", S x " << scale);
      const std::vector<double> S = three_by_three(c.s2, scale);
      std::vector<double> left(3), work(static_cast<size_t>(qmx::core::settle_scratch_size(3, 3)));
      for (int j = 0; j < 3; ++j) left[j] = S[j * 3] * c.v[0] + S[j * 3 + 1] * c.v[1] + S[j * 3 + 2] * c.v[2];
      const std::vector<double> held = left;
      const PairVerdict verdict =
          qmx::core::settle_dominant_pair(columns_of(S), 3, c.s_rounding * scale, c.v.data(), left.data(), work.data());
      EXPECT_EQ(verdict, c.verdict);
      // Only v's direction is judged: the same vector as long or short as an iteration may hold
      // it (squares beyond the doubles) gives the same verdict and the same bits.
      for (const double length : {0x1p-600, 0x1p600}) {
        std::vector<double> v(c.v), again = held;
        for (double& x : v) x *= length;
        EXPECT_EQ(qmx::core::settle_dominant_pair(columns_of(S), 3, c.s_rounding * scale, v.data(), again.data(),
                                                  work.data()),
                  verdict)
            << length;
        EXPECT_EQ(again, left) << length;
      }
      if (verdict == PairVerdict::kConverged) {
        EXPECT_EQ(left, held);
      } else if (verdict == PairVerdict::kGram) {
        // Within the Gram matrix's rounding over the gap (36 eps / 0.0072 near the tie).
        EXPECT_NEAR(std::fabs(left[0]), 1.0, 1e-15);
        EXPECT_NEAR(left[1], 0.0, 1e-11);
        EXPECT_NEAR(left[2], 0.0, 1e-11);
      }
    }
  }
}

// Near a tie a residual within what S carries still lets the vector stray by that over the gap:
// s2 / s1 = 1 - 1e-7 (squares 7.2e-6 apart), a start 1e-6 off the leading right vector toward the
// second has a left residual of about 7.2e-12, within S's rounding of 1e-12 (which moves the
// squares by 1.2e-11), and was kept 1e-6 off. The vector held is measured against the eigen-solve's
// and replaced: S = diag(s) V^T with V orthonormal within rounding, so the exact left vector is e1
// within about 36 eps / 7.2e-6 (2e-9). A start within rounding of the leading vector is kept bit for
// bit at the same gap.
TEST(GramPair, SettleHoldsAKeptVectorToWhatTheGapAllows) {
  const double v1[3] = {2.0 / 3, 2.0 / 3, 1.0 / 3}, v2[3] = {-2.0 / 3, 1.0 / 3, 2.0 / 3};
  struct Case {
    const char* name;
    double off;  // the start's angle from v1 toward v2
    PairVerdict verdict;
  };
  const Case cases[] = {{"start 1e-6 off", 1e-6, PairVerdict::kGram},
                        {"start at the pair", 0.0, PairVerdict::kConverged}};
  for (const Case& c : cases) {
    for (const double scale : {1.0, 0x1p-600, 0x1p600}) {
      SCOPED_TRACE(::testing::Message() << c.name << ", S x " << scale);
      const std::vector<double> S = three_by_three(6.0 * (1.0 - 1e-7), scale);
      std::vector<double> v(3), left(3), work(static_cast<size_t>(qmx::core::settle_scratch_size(3, 3)));
      for (int m = 0; m < 3; ++m) v[m] = v1[m] + c.off * v2[m];
      for (int j = 0; j < 3; ++j) left[j] = S[j * 3] * v[0] + S[j * 3 + 1] * v[1] + S[j * 3 + 2] * v[2];
      const std::vector<double> held = left;
      EXPECT_EQ(qmx::core::settle_dominant_pair(columns_of(S), 3, 1e-12 * scale, v.data(), left.data(), work.data()),
                c.verdict);
      if (c.verdict == PairVerdict::kConverged) {
        EXPECT_EQ(left, held);
        continue;
      }
      EXPECT_NEAR(std::fabs(left[0]), 1.0, 1e-15);
      EXPECT_NEAR(left[1], 0.0, 1e-8);
      EXPECT_NEAR(left[2], 0.0, 1e-8);
    }
  }
}

// Without a right vector only the Gram pair is left: the left vector is replaced unless tied.
TEST(GramPair, SettleWithoutARightVectorTakesTheGramPair) {
  for (const auto& [s2, verdict] : {std::pair{5.0, PairVerdict::kGram}, std::pair{6.0, PairVerdict::kTie}}) {
    const std::vector<double> S = three_by_three(s2);
    std::vector<double> left = {0.0, 1.0, 0.0}, work(static_cast<size_t>(qmx::core::settle_scratch_size(3, 3)));
    EXPECT_EQ(qmx::core::settle_dominant_pair(columns_of(S), 3, 0.0, nullptr, left.data(), work.data()), verdict);
    if (verdict == PairVerdict::kGram) {
      EXPECT_NEAR(std::fabs(left[0]), 1.0, 1e-15);
    }
  }
}

// S itself no more than its rounding is no pair at all (7 naming the component), where two
// values within it would otherwise look tied; a tie asked to choose takes the chosen one of the
// tied pair's eigenvectors.
TEST(GramPair, SettleTellsAVanishedSFromATieAndChoosesWithinATie) {
  struct Case {
    const char* name;
    double s2, s_rounding;
    qmx::core::TieChoice choice;
    PairVerdict verdict;
  };
  const Case cases[] = {
      {"S within its rounding", 5.0, 100.0, qmx::core::TieChoice::kNone, PairVerdict::kVanished},
      {"S within its rounding, choosing", 5.0, 100.0, qmx::core::TieChoice::kFirst, PairVerdict::kVanished},
      {"tie", 6.0, 0.0, qmx::core::TieChoice::kNone, PairVerdict::kTie},
      {"tie, first choice", 6.0, 0.0, qmx::core::TieChoice::kFirst, PairVerdict::kChosen},
      {"tie, second choice", 6.0, 0.0, qmx::core::TieChoice::kSecond, PairVerdict::kChosen},
      {"no tie, choosing", 5.0, 0.0, qmx::core::TieChoice::kSecond, PairVerdict::kGram},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<double> S = three_by_three(c.s2);
    std::vector<double> left = {0.0, 0.0, 1.0}, work(static_cast<size_t>(qmx::core::settle_scratch_size(3, 3)));
    EXPECT_EQ(qmx::core::settle_dominant_pair(columns_of(S), 3, c.s_rounding, nullptr, left.data(), work.data(),
                                              c.choice),
              c.verdict);
    if (c.verdict == PairVerdict::kChosen) {
      // A unit vector of the tied pair's span (e1, e2), the two choices orthogonal.
      EXPECT_NEAR(left[0] * left[0] + left[1] * left[1], 1.0, 1e-14);
      EXPECT_NEAR(left[2], 0.0, 1e-14);
    }
  }
  const std::vector<double> S = three_by_three(6.0);
  std::vector<double> a = {0.0, 0.0, 1.0}, b = a, work(static_cast<size_t>(qmx::core::settle_scratch_size(3, 3)));
  qmx::core::settle_dominant_pair(columns_of(S), 3, 0.0, nullptr, a.data(), work.data(), qmx::core::TieChoice::kFirst);
  qmx::core::settle_dominant_pair(columns_of(S), 3, 0.0, nullptr, b.data(), work.data(), qmx::core::TieChoice::kSecond);
  EXPECT_NEAR(a[0] * b[0] + a[1] * b[1] + a[2] * b[2], 0.0, 1e-14);
}

// With more columns than rows (many targets) the pair is judged on the rows' side, with no
// columns' Gram matrix: S = diag(6, s2) W^T (2 x 5, W's two columns orthonormal), its left
// singular vectors e1 and e2.
TEST(GramPair, SettleOnTheRowsSideOfAWideS) {
  const double W[5][2] = {{0.6, 0.0}, {0.8, 0.0}, {0.0, 0.6}, {0.0, 0.0}, {0.0, 0.8}};
  struct Case {
    const char* name;
    double s2, s_rounding;
    std::vector<double> left;
    PairVerdict verdict;
  };
  const Case cases[] = {
      {"at the fixed point", 3.0, 0.0, {1.0, 0.0}, PairVerdict::kConverged},
      {"short of it", 3.0, 0.0, {1.0, 1e-3}, PairVerdict::kGram},
      {"tie", 6.0, 0.0, {1.0, 0.0}, PairVerdict::kTie},
      {"S within its rounding", 3.0, 100.0, {1.0, 0.0}, PairVerdict::kVanished},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double s[2] = {6.0, c.s2};
    std::vector<double> S(10);  // row-major, 2 x 5
    for (int i = 0; i < 2; ++i) {
      for (int m = 0; m < 5; ++m) S[i * 5 + m] = s[i] * W[m][i];
    }
    std::vector<double> left = c.left, work(static_cast<size_t>(qmx::core::settle_scratch_size(2, 5)));
    EXPECT_EQ(qmx::core::settle_dominant_pair({S.data(), 5, 1, 5}, 2, c.s_rounding, nullptr, left.data(), work.data()),
              c.verdict);
    if (c.verdict == PairVerdict::kGram) {
      EXPECT_NEAR(left[0], 1.0, 1e-15);
      EXPECT_NEAR(left[1], 0.0, 1e-15);
    }
  }
}

// S = diag(s) W^T (4 x 6) with the next three values close to the leading one, where the trace
// and Frobenius norm of S S^T cannot tell the leading value from the rest: the left vector at the
// leading fixed point is kept as it is, at another singular vector's fixed point (a residual of
// zero too) or short of the leading one it is replaced by the leading vector, and a tie stays one.
TEST(GramPair, SettleOnTheRowsSideWithCloseValues) {
  const double W[6][4] = {{0.6, 0.0, 0.0, 0.8},  {0.8, 0.0, 0.0, -0.6}, {0.0, 0.6, 0.0, 0.0},
                          {0.0, 0.8, 0.0, 0.0},  {0.0, 0.0, 0.6, 0.0},  {0.0, 0.0, 0.8, 0.0}};
  struct Case {
    const char* name;
    double s1;
    std::vector<double> left;
    PairVerdict verdict;
  };
  const Case cases[] = {
      {"at the leading fixed point", 6.0, {1.0, 0.0, 0.0, 0.0}, PairVerdict::kConverged},
      {"at the second one", 6.0, {0.0, 1.0, 0.0, 0.0}, PairVerdict::kGram},
      {"short of the leading one", 6.0, {1.0, 1e-3, 0.0, 0.0}, PairVerdict::kGram},
      {"tie", 5.5, {1.0, 0.0, 0.0, 0.0}, PairVerdict::kTie},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double s[4] = {c.s1, 5.5, 5.5, 5.5};
    std::vector<double> S(24);  // row-major, 4 x 6
    for (int i = 0; i < 4; ++i) {
      for (int m = 0; m < 6; ++m) S[i * 6 + m] = s[i] * W[m][i];
    }
    std::vector<double> left = c.left, work(static_cast<size_t>(qmx::core::settle_scratch_size(4, 6)));
    EXPECT_EQ(qmx::core::settle_dominant_pair({S.data(), 6, 1, 6}, 4, 0.0, nullptr, left.data(), work.data()),
              c.verdict);
    if (c.verdict == PairVerdict::kConverged) {
      EXPECT_EQ(left, c.left);
    }
    if (c.verdict == PairVerdict::kGram) {
      EXPECT_NEAR(std::fabs(left[0]), 1.0, 1e-14);
      for (int i = 1; i < 4; ++i) EXPECT_NEAR(left[i], 0.0, 1e-14);
    }
  }
}

// One near-tie family of the fixture, as plain pointers.
struct Family {
  const char* const* names;
  int sets, n, p, q, n_new, K;
  const double *X, *Y, *X_new, *nipals, *simpls, *nipals_moves, *simpls_moves, *first_weight;
};

#define QMX_NEAR_TIE_FAMILY(ns)                                                                              \
  Family {                                                                                                   \
    ns::kNames, ns::kSets, ns::kN, ns::kP, ns::kQ, ns::kNew, ns::kK, ns::kX, ns::kY, ns::kXNew, ns::kNipals, \
        ns::kSimpls, ns::kNipalsMoves, ns::kSimplsMoves, ns::kFirstWeight                                    \
  }

const Family kFamilies[] = {QMX_NEAR_TIE_FAMILY(near_tie_q2), QMX_NEAR_TIE_FAMILY(near_tie_q3),
                            QMX_NEAR_TIE_FAMILY(class_tie)};

std::vector<double> predict(const qmx::core::Model& model, const double* X, int64_t rows) {
  std::vector<double> out(static_cast<size_t>(rows * model.n_targets));
  Context ctx;
  EXPECT_EQ(qmx::core::predict_into(&ctx, model, pls_test::rowmajor(X, rows, model.n_features),
                                    pls_test::rowmajor(out.data(), rows, model.n_targets)),
            QMX_STATUS_OK)
      << ctx.error;
  return out;
}

// The largest error over the targets, each over that target's spread in `want`.
double relative_error(const std::vector<double>& got, const double* want, int rows, int q) {
  double worst = 0.0;
  for (int m = 0; m < q; ++m) {
    double lo = want[m], hi = want[m], err = 0.0;
    for (int i = 0; i < rows; ++i) {
      lo = std::min(lo, want[i * q + m]);
      hi = std::max(hi, want[i * q + m]);
      err = std::max(err, std::fabs(got[i * q + m] - want[i * q + m]));
    }
    worst = std::max(worst, err / (hi - lo));
  }
  return worst;
}

// X'Y with its two leading singular values 1e-2 .. 1e-8 apart (two and three targets), and
// four balanced classes at the corners of a regular tetrahedron: a power step gains
// (s2/s1)^2 a pass there, so the step tests stopped far from the fixed point (NIPALS at its
// defaults up to 11 of the spread off, orthogonal scores and the power solvers beside it).
// Every solver at its defaults gives the exact PLS2 (NIPALS's for the solvers that deflate
// X and Y, SIMPLS's for SIMPLS) within max(1e-6, 20 x the exact answer's move under a
// one-ulp nudge of X); the exact numbers are 200-bit mpmath on the same doubles
// (tests/fixtures/gen_near_tie.py).
TEST(GramPair, EverySolverGivesTheExactPls2NearATie) {
  const struct {
    const char* name;
    qmx_solver_t solver;
  } solvers[] = {{"NIPALS", QMX_SOLVER_NIPALS},
                 {"SIMPLS", QMX_SOLVER_SIMPLS},
                 {"orthogonal scores", QMX_SOLVER_ORTHOGONAL_SCORES},
                 {"kernel", QMX_SOLVER_KERNEL_ALGORITHM},
                 {"wide kernel", QMX_SOLVER_WIDE_KERNEL},
                 {"SVD", QMX_SOLVER_SVD},
                 {"power", QMX_SOLVER_POWER},
                 {"randomized SVD", QMX_SOLVER_RANDOMIZED_SVD}};
  for (const Family& fam : kFamilies) {
    for (int s = 0; s < fam.sets; ++s) {
      const double* X = fam.X + s * fam.n * fam.p;
      const double* Y = fam.Y + s * fam.n * fam.q;
      const double* X_new = fam.X_new + s * fam.n_new * fam.p;
      for (const auto& sv : solvers) {
        for (int k = 1; k <= std::min(fam.K, fam.q); ++k) {
          SCOPED_TRACE(::testing::Message() << fam.names[s] << ", " << sv.name << ", " << k << " components");
          const bool simpls = sv.solver == QMX_SOLVER_SIMPLS;
          const int at = (s * fam.K + k - 1);
          const double move = (simpls ? fam.simpls_moves : fam.nipals_moves)[at];
          Config config = pls_test::make_config(sv.solver, k);
          config.scale_x = 0;
          config.scale_y = 0;
          Context ctx;
          ModelHolder model;
          const qmx_status_t status = qmx::core::fit_model(&ctx, config, pls_test::rowmajor(X, fam.n, fam.p),
                                                           pls_test::rowmajor(Y, fam.n, fam.q), model);
          if (move > 1e-7) {
            // Not determined by the data: an answer or a tie.
            EXPECT_TRUE(status == QMX_STATUS_OK || status == QMX_STATUS_CONVERGENCE_FAILED) << ctx.error;
            continue;
          }
          ASSERT_EQ(status, QMX_STATUS_OK) << ctx.error;
          const double* want = (simpls ? fam.simpls : fam.nipals) + at * fam.n_new * fam.q;
          EXPECT_LE(relative_error(predict(*model, X_new, fam.n_new), want, fam.n_new, fam.q),
                    std::max(1e-6, 20.0 * move));
        }
      }
    }
  }
}

// Canonical PLS's first weights, by NIPALS and by the SVD, are the exact dominant left singular
// vector of the centred X'Y (the same fixture).
TEST(GramPair, CanonicalFirstWeightsAreTheDominantVector) {
  for (const Family& fam : kFamilies) {
    for (int s = 0; s < fam.sets; ++s) {
      for (const qmx_solver_t solver : {QMX_SOLVER_NIPALS, QMX_SOLVER_SVD}) {
        SCOPED_TRACE(::testing::Message() << fam.names[s] << ", solver " << solver);
        Config config = pls_test::make_config(solver, 1);
        config.algorithm = QMX_ALGO_PLS_CANONICAL;
        config.deflation = QMX_DEFLATION_CANONICAL;
        config.scale_x = 0;
        config.scale_y = 0;
        Context ctx;
        ModelHolder model;
        ASSERT_EQ(qmx::core::fit_model(&ctx, config, pls_test::rowmajor(fam.X + s * fam.n * fam.p, fam.n, fam.p),
                                       pls_test::rowmajor(fam.Y + s * fam.n * fam.q, fam.n, fam.q), model),
                  QMX_STATUS_OK)
            << ctx.error;
        double norm = 0.0;
        for (int j = 0; j < fam.p; ++j) norm += model->x_weights[j] * model->x_weights[j];
        const double tol = std::max(1e-6, 20.0 * fam.nipals_moves[s * fam.K]);
        for (int j = 0; j < fam.p; ++j) {
          EXPECT_NEAR(model->x_weights[j] / std::sqrt(norm), fam.first_weight[s * fam.p + j], tol) << j;
        }
      }
    }
  }
}

// Two targets tied exactly (swapping them maps the data onto themselves): no dominant pair,
// so every solver answers 8 at one component, where they used to answer with whichever
// mixture the passes held; past the tie the answer is served where it does not depend on
// the choice within the tied pair.
TEST(GramPair, ExactTieAnswersEight) {
  // X = 5 + Q (Q: 6 orthonormal centred columns of 12 rows, Gram-Schmidt twice on pseudo-random
  // centred columns), Y = the first two columns of Q: X'Y = [I; 0] up to rounding.
  constexpr int kN = 12, kP = 6;
  qmx::rng::SplitMix64 rng(77);
  std::vector<double> Q(kN * kP), X(kN * kP), Y(kN * 2);
  for (int j = 0; j < kP; ++j) {
    double mean = 0.0;
    for (int i = 0; i < kN; ++i) mean += (Q[i * kP + j] = rng.next_double() - 0.5);
    for (int i = 0; i < kN; ++i) Q[i * kP + j] -= mean / kN;
    for (int pass = 0; pass < 2; ++pass) {
      for (int b = 0; b < j; ++b) {
        double d = 0.0;
        for (int i = 0; i < kN; ++i) d += Q[i * kP + b] * Q[i * kP + j];
        for (int i = 0; i < kN; ++i) Q[i * kP + j] -= d * Q[i * kP + b];
      }
    }
    double nn = 0.0;
    for (int i = 0; i < kN; ++i) nn += Q[i * kP + j] * Q[i * kP + j];
    for (int i = 0; i < kN; ++i) Q[i * kP + j] /= std::sqrt(nn);
  }
  for (int i = 0; i < kN; ++i) {
    for (int j = 0; j < kP; ++j) X[i * kP + j] = 5.0 + Q[i * kP + j];
    Y[i * 2] = Q[i * kP];
    Y[i * 2 + 1] = Q[i * kP + 1];
  }
  // One component lies within the tied pair; two span it, and their answer (Y itself, in X's
  // span) does not depend on the choice within it; a third is what the two left: rounding.
  const struct {
    int components;
    qmx_status_t status;
    const char* message;
  } counts[] = {{1, QMX_STATUS_CONVERGENCE_FAILED, "at component 0"},
                {2, QMX_STATUS_OK, ""},
                {3, QMX_STATUS_NUMERICAL_FAILURE, "at component 2"}};
  for (const qmx_solver_t solver : {QMX_SOLVER_NIPALS, QMX_SOLVER_SIMPLS, QMX_SOLVER_ORTHOGONAL_SCORES,
                                    QMX_SOLVER_KERNEL_ALGORITHM, QMX_SOLVER_WIDE_KERNEL, QMX_SOLVER_SVD,
                                    QMX_SOLVER_POWER, QMX_SOLVER_RANDOMIZED_SVD}) {
    for (const auto& c : counts) {
      SCOPED_TRACE(::testing::Message() << "solver " << solver << ", " << c.components << " components");
      Config config = pls_test::make_config(solver, c.components);
      config.scale_x = 0;
      config.scale_y = 0;
      Context ctx;
      ModelHolder model;
      const qmx_status_t status = qmx::core::fit_model(&ctx, config, pls_test::rowmajor(X.data(), kN, kP),
                                                       pls_test::rowmajor(Y.data(), kN, 2), model);
      ASSERT_EQ(status, c.status) << ctx.error;
      if (status == QMX_STATUS_OK) {
        const std::vector<double> fitted = predict(*model, X.data(), kN);
        for (int e = 0; e < kN * 2; ++e) EXPECT_NEAR(fitted[e], Y[e], 1e-13);
      } else {
        EXPECT_NE(std::string(ctx.error).find(c.message), std::string::npos) << ctx.error;
      }
      EXPECT_EQ(ctx.tie_choice, -1);
    }
  }
}

}  // namespace
