// Chains whose exact output is zero, or of lower rank than their rows: the
// transforms give the exact zero where the chain's output holds only its
// rounding, on rows and on moment records, so that the sweep, the Ridge blender
// and the calibration score such a chain as what it holds (the intercept alone;
// no count past its rank) in every row order; chains with signal keep their
// bits, and the small values a stiff Whittaker step leaves are signal.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "fixtures/chain_signal.hpp"
#include "sweep/moment_stats.hpp"
#include "zad/chain_rounding.hpp"
#include "zad/chains.hpp"
#include "zad/moment_prefix_cache.hpp"
#include "zad/moment_transforms.hpp"
#include "zad/strict_operator.hpp"
#include "zad/zad_calibration_test_support.hpp"
#include "zad/zad_ridge_blender.hpp"
#include "zad/zad_sweep_test_support.hpp"

namespace {

using qmx::core::MomentStats;
using qmx::core::OperatorEntry;
using qmx::core::ZadSweepResult;
using namespace qmx::core::zad;

constexpr double kInf = INFINITY;

OperatorEntry detrend(double d) { return {QMX_OPERATOR_DETREND, {d}}; }
OperatorEntry savgol_d(double w, double m, double d) { return {QMX_OPERATOR_SAVGOL_DERIVATIVE, {w, m, d}}; }
OperatorEntry savgol(double w, double m) { return {QMX_OPERATOR_SAVGOL_SMOOTH, {w, m}}; }
OperatorEntry whittaker(double lambda) { return {QMX_OPERATOR_WHITTAKER, {lambda}}; }
OperatorEntry second_difference() { return {QMX_OPERATOR_FINITE_DIFFERENCE, {2.0}}; }

ChainSpec chain_of(std::vector<OperatorEntry> ops) {
  std::vector<ChainSpec> chains;
  add_chain(chains, std::move(ops));
  return chains[0];
}

qmx_matrix_view_t view(const std::vector<double> &v, int64_t rows, int64_t cols) {
  return qmx_matrix_view_t{const_cast<double *>(v.data()), rows, cols, cols, 1, QMX_DTYPE_F64, 0};
}

// 25 rows in the units of clinical measurements (ages, pressures, serum levels:
// values up to 260, no row a polynomial of its channel), the first `p` of 8
// channels; y follows two of them.
struct Short {
  int64_t n = 25, p;
  std::vector<double> X, y;
  explicit Short(int64_t cols) : p(cols) {
    for (int64_t i = 0; i < n; ++i) {
      const double row[8] = {25.0 + (i * 37 % 50),
                             70.0 + (i * 53 % 45) + 0.25 * i,
                             140.0 + (i * 71 % 120) + 0.5 * (i % 3),
                             80.0 + (i * 29 % 60) + 0.125 * i,
                             3.0 + 0.5 * (i * 7 % 9),
                             4.2 + 0.01 * (i * 31 % 83),
                             70.0 + (i * 17 % 70),
                             20.0 + 0.75 * (i * 13 % 31)};
      X.insert(X.end(), row, row + p);
      y.push_back(150.0 + 2.0 * (row[1] - 90.0) - 0.3 * (row[2] - 190.0) + 20.0 * std::sin(1.3 * i));
    }
  }
  // The rows reordered within their folds (i % 5): every cross-validated answer
  // is the same.
  Short reordered() const {
    Short r = *this;
    const int64_t order[25] = {20, 6,  12, 3,  9, 5,  1, 22, 18, 14, 15, 16, 2,
                               8,  24, 0,  11, 7, 13, 4, 10, 21, 17, 23, 19};
    for (int64_t i = 0; i < n; ++i) {
      std::copy_n(X.begin() + order[i] * p, p, r.X.begin() + i * p);
      r.y[i] = y[order[i]];
    }
    return r;
  }
  // The CV score of the intercept alone over folds i % 5: each held-out row
  // against its training rows' mean, pooled.
  double intercept_score() const { return zero_chain_score(y, true); }
  // The same as the mean of the folds' own RMSEs (the calibration's score).
  double fold_intercept_score() const { return zero_chain_score(y, false); }

  static double zero_chain_score(const std::vector<double> &y, bool pooled) {
    const auto n = static_cast<int64_t>(y.size());
    double sse = 0.0, mean_rmse = 0.0;
    for (int64_t f = 0; f < 5; ++f) {
      double sum = 0.0, fold_sse = 0.0;
      int64_t count = 0, held = 0;
      for (int64_t i = 0; i < n; ++i) {
        if (i % 5 != f) sum += y[i], ++count;
      }
      for (int64_t i = f; i < n; i += 5) {
        fold_sse += (y[i] - sum / count) * (y[i] - sum / count);
        ++held;
      }
      sse += fold_sse;
      mean_rmse += std::sqrt(fold_sse / static_cast<double>(held)) / 5.0;
    }
    return pooled ? std::sqrt(sse / static_cast<double>(n)) : mean_rmse;
  }
};

struct ZeroCase {
  const char *name;
  int64_t p;
  std::vector<OperatorEntry> ops;
};

// Detrend of degree p - 1 interpolates every row; a first-degree detrend of
// three channels leaves multiples of (1, -2, 1), whose Savitzky-Golay
// derivative is zero in every column, whatever a stiff Whittaker step made of
// the rows before.
const std::vector<ZeroCase> &zero_chains() {
  static const std::vector<ZeroCase> cases = {
      {"detrend 2 on 3 channels", 3, {detrend(2)}},
      {"detrend 1 on 2 channels", 2, {detrend(1)}},
      {"detrend 1, Savitzky-Golay derivative (7, 2, 1) on 3 channels", 3, {detrend(1), savgol_d(7, 2, 1)}},
      {"detrend 2, Savitzky-Golay derivative (11, 2, 1) on 3 channels", 3, {detrend(2), savgol_d(11, 2, 1)}},
      {"Whittaker 1e10, detrend 1, Savitzky-Golay derivative (7, 2, 1) on 3 channels",
       3,
       {whittaker(1e10), detrend(1), savgol_d(7, 2, 1)}},
  };
  return cases;
}

TEST(ZadChainRounding, AZeroChainGivesTheExactZeroOnRowsMatricesAndMoments) {
  for (const ZeroCase &c : zero_chains()) {
    const ChainSpec chain = chain_of(c.ops);
    for (const Short &d : {Short(c.p), Short(c.p).reordered()}) {
      qmx_context_s ctx;
      std::vector<double> out;
      ASSERT_EQ(transform_chain(&ctx, chain, view(d.X, d.n, d.p), out, kSweepChainRule), QMX_STATUS_OK)
          << c.name << ctx.error;
      for (const double v : out) ASSERT_EQ(v, 0.0) << c.name;
      std::vector<double> M;
      ASSERT_EQ(build_chain_operator_matrix(&ctx, chain, d.p, M), QMX_STATUS_OK) << c.name;
      for (const double v : M) ASSERT_EQ(v, 0.0) << c.name;

      MomentStats all;
      ASSERT_EQ(qmx::core::compute_moments(&ctx, view(d.X, d.n, d.p), view(d.y, d.n, 1), all), QMX_STATUS_OK);
      std::vector<MomentStats> folds(5);
      for (int64_t f = 0; f < 5; ++f) {
        std::vector<int64_t> rows;
        for (int64_t i = f; i < d.n; i += 5) rows.push_back(i);
        ASSERT_EQ(qmx::core::compute_moments_subset(&ctx, view(d.X, d.n, d.p), view(d.y, d.n, 1), rows.data(),
                                                    static_cast<int64_t>(rows.size()), folds[f]),
                  QMX_STATUS_OK);
      }
      for (const bool dense : {false, true}) {
        MomentPrefixCache cache;
        MomentStats t_all;
        std::vector<MomentStats> t_folds;
        OperatorMomentRoute route = OperatorMomentRoute::kNone;
        ASSERT_EQ(
            transform_moment_set_by_chain_cached(&ctx, all, folds, chain, dense, !dense, cache, t_all, t_folds, route),
            QMX_STATUS_OK)
            << c.name << ctx.error;
        for (const std::vector<double> *part : {&t_all.x_sum, &t_all.xtx, &t_all.xty, &t_all.cxx, &t_all.cxy}) {
          for (const double v : *part) EXPECT_EQ(v, 0.0) << c.name << (dense ? ", dense" : ", structured");
        }
        for (const MomentStats &m : t_folds) {
          for (const double v : m.xtx) EXPECT_EQ(v, 0.0) << c.name << (dense ? ", dense" : ", structured");
        }
      }
    }
  }
}

struct SignalCase {
  const char *name;
  std::vector<OperatorEntry> ops;
};

// The columns worth judging again are those whose every value lies within the a-priori bound
// and that are not already the exact zero, however the rows are scanned: whole rows in lanes
// while most columns are open, then the open ones. Values here are 0, 1e-300 (within the
// bound of a top of 1) or 1 and NaN (beyond it), in bands as an operator's image of the
// identity, with a value beyond the bound or a NaN in a late row, and widths that leave
// columns past the last block of lanes.
TEST(ZadChainRounding, CandidateColumnsAreThoseWithinTheBoundInEveryRow) {
  ChainRounding r;
  r.exact = false;
  r.roundings = 8;
  for (const int64_t p : {1, 3, 4, 5, 8, 13, 310}) {
    for (const int64_t n : {1, 2, 5, 40, 310}) {
      for (int pattern = 0; pattern < 4; ++pattern) {
        std::vector<double> out(static_cast<size_t>(n * p), 0.0);
        for (int64_t i = 0; i < n; ++i) {
          for (int64_t k = 0; k < p; ++k) {
            double& v = out[i * p + k];
            if ((i * 7 + k * 3) % 5 == 0) v = 1e-300;
            if (pattern >= 1 && std::llabs(i - k) <= 2) v = 1.0;  // a band
            if (pattern >= 2 && k % 6 == 1) v = 0.0;             // columns already zero
          }
        }
        if (pattern == 3 && n > 1) {
          out[(n - 1) * p + p / 2] = NAN;
          out[(n - 1) * p + p - 1] = -1.0;
        }
        std::vector<int64_t> expected;
        for (int64_t k = 0; k < p; ++k) {
          bool within = true, zero = true;
          for (int64_t i = 0; i < n; ++i) {
            within = within && std::fabs(out[i * p + k]) <= 1e-300;
            zero = zero && out[i * p + k] == 0.0;
          }
          if (within && !zero) expected.push_back(k);
        }
        std::vector<int64_t> open = {-1};
        EXPECT_EQ(rounding_column_candidates(r, 0, n, p, 1.0, out.data(), open), !expected.empty());
        EXPECT_EQ(open, expected) << n << " x " << p << ", pattern " << pattern;
      }
    }
  }
}

// Eight channels in the units above, and twelve whose first four are 1e-10 of
// the rest: a column far from the large ones (beyond the kernel's reach) is
// signal in its own units.
TEST(ZadChainRounding, ChainsWithSignalKeepTheirBits) {
  const SignalCase cases[] = {
      {"detrend 1", {detrend(1)}},
      {"Savitzky-Golay smooth (5, 2)", {savgol(5, 2)}},
      {"Savitzky-Golay derivative (7, 2, 1)", {savgol_d(7, 2, 1)}},
      {"detrend 1, Savitzky-Golay derivative (7, 2, 1)", {detrend(1), savgol_d(7, 2, 1)}},
      {"Whittaker 100", {{QMX_OPERATOR_WHITTAKER, {100.0}}}},
  };
  Short eight(8);
  std::vector<double> mixed;
  for (int64_t i = 0; i < eight.n; ++i) {
    for (int64_t j = 0; j < 4; ++j) mixed.push_back(1e-10 * eight.X[i * 8 + j] * (1.0 + 0.01 * j));
    mixed.insert(mixed.end(), eight.X.begin() + i * 8, eight.X.begin() + (i + 1) * 8);
  }
  for (const SignalCase &c : cases) {
    const ChainSpec chain = chain_of(c.ops);
    for (const auto &[what, X, p] :
         {std::tuple{"8 channels", eight.X, int64_t{8}}, std::tuple{"mixed units", mixed, int64_t{12}}}) {
      if (c.ops[0].kind == QMX_OPERATOR_WHITTAKER && p == 12) continue;  // the solve mixes every unit
      qmx_context_s ctx;
      std::vector<double> got, step = X, next;
      ASSERT_EQ(transform_chain(&ctx, chain, view(X, eight.n, p), got, kSweepChainRule), QMX_STATUS_OK)
          << c.name << ctx.error;
      for (const OperatorEntry &op : c.ops) {
        ASSERT_EQ(qmx::core::transform_zad_strict_operator(&ctx, op, view(step, eight.n, p), next), QMX_STATUS_OK);
        step.swap(next);
      }
      EXPECT_EQ(got, step) << c.name << ", " << what;

      MomentStats all;
      ASSERT_EQ(qmx::core::compute_moments(&ctx, view(X, eight.n, p), view(eight.y, eight.n, 1), all), QMX_STATUS_OK);
      MomentPrefixCache cache;
      MomentStats cached, plain;
      std::vector<MomentStats> cached_folds, plain_folds;
      OperatorMomentRoute route = OperatorMomentRoute::kNone;
      ASSERT_EQ(
          transform_moment_set_by_chain_cached(&ctx, all, {}, chain, true, true, cache, cached, cached_folds, route),
          QMX_STATUS_OK);
      ASSERT_EQ(transform_moment_set_by_chain(&ctx, all, {}, chain, true, true, plain, plain_folds, route),
                QMX_STATUS_OK);
      EXPECT_EQ(cached.xtx, plain.xtx) << c.name << ", " << what;
      EXPECT_EQ(cached.x_sum, plain.x_sum) << c.name << ", " << what;
    }
  }
}

// The sweep on three channels, chains raw, detrend 2 and detrend 1 +
// derivative, under each moment policy and head: the zero chains score the
// intercept alone at every penalty (its pooled CV score) and no PLS count, and
// every score is the same with the rows reordered within their folds.
TEST(ZadChainRounding, TheSweepScoresAZeroChainAsTheInterceptInEveryRowOrder) {
  using namespace zad_sweep_test;
  const Short d(3), r = d.reordered();
  const Descriptor chains = describe({{op(QMX_OPERATOR_IDENTITY, {})}, {detrend(2)}, {detrend(1), savgol_d(7, 2, 1)}});
  for (const int32_t policy : {0, 1, 2}) {
    for (const int32_t heads : {1, 2, 3}) {
      if (policy == 2 && heads != 1) continue;  // forced moments serve the Ridge head alone here
      const std::string what = "policy " + std::to_string(policy) + ", heads " + std::to_string(heads);
      Call call;
      call.config.zad_moment_policy = policy;
      call.heads = heads;
      call.cv = 5;
      call.lambdas = {1e-4, 1e-2, 1.0, 100.0};
      call.components = {1, 2, 3};
      for (int64_t i = 0; i < d.n; ++i) call.fold_ids.push_back(static_cast<int32_t>(i % 5));
      qmx_context_s ctx;
      ZadSweepResult a, b;
      ASSERT_EQ(call.chains(ctx, view(d.X, d.n, 3), view(d.y, d.n, 1), chains, a), QMX_STATUS_OK) << what << ctx.error;
      ASSERT_EQ(call.chains(ctx, view(r.X, r.n, 3), view(r.y, r.n, 1), chains, b), QMX_STATUS_OK) << what << ctx.error;
      const std::vector<double> chain = column(a, 1), head = column(a, 2), sa = column(a, 4), sb = column(b, 4);
      ASSERT_EQ(sa.size(), sb.size()) << what;
      for (size_t i = 0; i < sa.size(); ++i) {
        if (chain[i] != 0.0 && head[i] != 0.0) {
          EXPECT_EQ(sa[i], kInf) << what << " row " << i;
        } else if (chain[i] != 0.0) {
          EXPECT_NEAR(sa[i], d.intercept_score(), 1e-12 * d.intercept_score()) << what << " row " << i;
        }
        if (std::isinf(sa[i])) {
          EXPECT_EQ(sb[i], sa[i]) << what << " row " << i;
        } else {
          EXPECT_NEAR(sb[i], sa[i], 1e-9 * sa[i]) << what << " row " << i;
        }
      }
      EXPECT_EQ(a.selected_chain_id, b.selected_chain_id) << what;
    }
  }
}

// The blender's candidates of the zero chains are the intercept alone in either
// row order.
TEST(ZadChainRounding, TheBlenderScoresAZeroChainAsTheIntercept) {
  const Short d(3), r = d.reordered();
  const double lambdas[] = {1e-4, 1e-2, 1.0, 100.0};
  std::vector<int32_t> folds;
  for (int64_t i = 0; i < d.n; ++i) folds.push_back(static_cast<int32_t>(i % 5));
  std::vector<std::vector<double>> tables;
  for (const Short *s : {&d, &r}) {
    qmx_context_s ctx;
    qmx::core::ZadRidgeBlenderResult out;
    ASSERT_EQ(qmx::core::fit_zad_ridge_blender(ctx, qmx::core::Config{}, view(s->X, s->n, 3), view(s->y, s->n, 1), 0, 5,
                                               folds.data(), static_cast<int64_t>(folds.size()), lambdas, 4, 1e-3, out),
              QMX_STATUS_OK)
        << ctx.error;
    tables.push_back(out.candidate_scores);
  }
  const std::vector<ChainSpec> bank = build_bank(0);
  const size_t columns = tables[0].size() / (bank.size() * 4);
  for (size_t row = 0; row < bank.size() * 4; ++row) {
    const double *a = tables[0].data() + row * columns;
    const double *b = tables[1].data() + row * columns;
    const std::string name(bank[static_cast<size_t>(a[1])].name);
    if (name == "detrend2" || name == "detrend1_savgol_w7_p2_d1") {
      EXPECT_NEAR(a[3], d.intercept_score(), 1e-12 * d.intercept_score()) << name << " row " << row;
      EXPECT_NEAR(b[3], a[3], 1e-12 * a[3]) << name << " row " << row;
    } else {
      EXPECT_NEAR(b[3], a[3], 1e-9 * a[3]) << name << " row " << row;
    }
  }
}

// The calibration's PLS head on three channels: the zero chain scores the
// intercept alone at every count on either branch, the MSC branch (rank 1 on
// three channels) no count past 1 whatever the chain smooths in, and every
// score is the same with the rows reordered within their folds.
TEST(ZadChainRounding, TheCalibrationScoresNoCountPastAChainsRank) {
  using namespace zad_cal_test;
  const Short d(3), r = d.reordered();
  std::vector<std::vector<double>> tables;
  for (const Short *s : {&d, &r}) {
    Request q;
    q.n = s->n;
    q.p = 3;
    q.X = s->X;
    q.y = s->y;
    q.chains = Chains{{identity()}, {detrend(2)}, {savgol(11, 2)}, {savgol(21, 3)}};
    q.branches = {0, 2};
    q.head = 0;
    q.pls_components = 3;
    for (int64_t i = 0; i < s->n; ++i) q.folds.push_back(static_cast<int32_t>(i % 5));
    const Outcome o = fit(q);
    ASSERT_EQ(o.status, QMX_STATUS_OK) << o.message;
    tables.push_back(o.scores);
  }
  const std::vector<double> &a = tables[0];
  for (int32_t b = 0; b < 2; ++b) {
    for (int32_t c = 0; c < 4; ++c) {
      for (int32_t k = 0; k < 3; ++k) {
        const size_t at = static_cast<size_t>((b * 4 + c) * 3 + k);
        const std::string what =
            "branch " + std::to_string(b) + ", chain " + std::to_string(c) + ", count " + std::to_string(k + 1);
        if (c == 1) {
          EXPECT_NEAR(a[at], d.fold_intercept_score(), 1e-12 * d.fold_intercept_score()) << what;
        } else if (b == 1 && k > 0) {
          EXPECT_EQ(a[at], kInf) << what;
        }
        if (std::isinf(a[at])) {
          EXPECT_EQ(tables[1][at], a[at]) << what;
        } else {
          EXPECT_NEAR(tables[1][at], a[at], 1e-9 * a[at]) << what;
        }
      }
    }
  }
}

// Whittaker steps at a large lambda leave small values that a second difference
// or a detrend brings out: the chains applied exactly to the stored rows
// (mpmath at 50 digits, gen_chain_signal.py) hold them far above the doubles'
// rounding. No output column is cleared, the values are the exact ones to
// three digits or 1e-12 of the rows' size (what the doubles' solves carry
// here), down to values of 1e-9 of that size, and the operator matrix keeps
// every column.
TEST(ZadChainRounding, WhittakerChainsKeepTheSmallValuesTheyLeave) {
  namespace fx = fixtures::chain_signal;
  struct Case {
    const char *name;
    std::vector<OperatorEntry> ops;
    const double *exact;
  };
  const Case cases[] = {
      {"Whittaker 1e8, second difference", {whittaker(1e8), second_difference()}, fx::kExact0},
      {"Whittaker 1e10, detrend 1", {whittaker(1e10), detrend(1)}, fx::kExact1},
      {"Whittaker 1e6 twice, second difference", {whittaker(1e6), whittaker(1e6), second_difference()}, fx::kExact2},
  };
  const int64_t n = fx::kRows, p = fx::kCols;
  const std::vector<double> X(fx::kX, fx::kX + n * p);
  double top = 0.0;
  for (const double v : X) top = std::max(top, std::fabs(v));
  for (const Case &c : cases) {
    const ChainSpec chain = chain_of(c.ops);
    qmx_context_s ctx;
    std::vector<double> out, M;
    ASSERT_EQ(transform_chain(&ctx, chain, view(X, n, p), out, kSweepChainRule), QMX_STATUS_OK) << c.name << ctx.error;
    ASSERT_EQ(build_chain_operator_matrix(&ctx, chain, p, M), QMX_STATUS_OK) << c.name << ctx.error;
    for (int64_t k = 0; k < p; ++k) {
      bool held = false, in_matrix = false;
      for (int64_t i = 0; i < n; ++i) held = held || out[i * p + k] != 0.0;
      for (int64_t r = 0; r < p; ++r) in_matrix = in_matrix || M[r * p + k] != 0.0;
      EXPECT_TRUE(held) << c.name << ": column " << k << " cleared";
      EXPECT_TRUE(in_matrix) << c.name << ": operator column " << k << " cleared";
    }
    double smallest = INFINITY;
    for (int64_t i = 0; i < n; ++i) {
      for (int64_t t = 0; t < fx::kColumnCount; ++t) {
        const double exact = c.exact[i * fx::kColumnCount + t];
        smallest = std::min(smallest, std::fabs(exact));
        EXPECT_NEAR(out[i * p + fx::kColumns[t]], exact, 1e-3 * std::fabs(exact) + 1e-12 * top)
            << c.name << ", row " << i << ", column " << fx::kColumns[t];
      }
    }
    // The values checked reach far below any bound stacked through the solves.
    EXPECT_LT(smallest, 1e-6 * top) << c.name;
  }
}

// The moment routes judge the same chains from the records' sums: a column
// whose sum of squares (about the first row) stands far above what the
// records' own pentadiagonal solves carry (about 1e-15 here; 1e-13 and more)
// is kept by either route, its value the exact one to the two digits those
// solves leave it at lambda 1e10.
TEST(ZadChainRounding, WhittakerChainsKeepTheirColumnsOnMomentRecords) {
  namespace fx = fixtures::chain_signal;
  const int64_t n = fx::kRows, p = fx::kCols;
  const std::vector<double> X(fx::kX, fx::kX + n * p);
  std::vector<double> y(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) y[i] = std::sin(1.3 * static_cast<double>(i));
  qmx_context_s ctx;
  MomentStats all;
  ASSERT_EQ(qmx::core::compute_moments(&ctx, view(X, n, p), view(y, n, 1), all), QMX_STATUS_OK);
  const std::pair<std::vector<OperatorEntry>, const double *> cases[] = {
      {{whittaker(1e8), second_difference()}, fx::kExact0},
      {{whittaker(1e10), detrend(1)}, fx::kExact1},
      {{whittaker(1e6), whittaker(1e6), second_difference()}, fx::kExact2},
  };
  for (const auto &[ops, exact_rows] : cases) {
    const ChainSpec chain = chain_of(ops);
    for (const bool dense : {false, true}) {
      const std::string what = std::string(dense ? "dense" : "structured") + ", chain of " + std::to_string(ops.size());
      MomentPrefixCache cache;
      MomentStats t_all;
      std::vector<MomentStats> t_folds;
      OperatorMomentRoute route = OperatorMomentRoute::kNone;
      ASSERT_EQ(transform_moment_set_by_chain_cached(&ctx, all, {}, chain, dense, !dense, cache, t_all, t_folds, route),
                QMX_STATUS_OK)
          << what << ctx.error;
      for (int64_t t = 0; t < fx::kColumnCount; ++t) {
        const int64_t k = fx::kColumns[t];
        double exact = 0.0;
        for (int64_t i = 0; i < n; ++i) {
          const double d = exact_rows[i * fx::kColumnCount + t] - exact_rows[t];
          exact += d * d;
        }
        if (exact < 1e-13) continue;
        EXPECT_NE(t_all.xtx[k * p + k], 0.0) << what << ", column " << k;
        EXPECT_NEAR(t_all.xtx[k * p + k], exact, 2e-2 * exact) << what << ", column " << k;
      }
    }
  }
}

// Thirty rows that are straight lines stored in doubles, y unrelated: the MSC
// branch leaves every row its reference up to rounding, and a detrend leaves
// the rounding alone. Those candidates score as the intercept alone at every
// point of either head, a fit of one has no coefficient, and the fit serves
// the same predictions whatever the rows' order within their folds.
TEST(ZadChainRounding, StraightLinesScoreAsTheInterceptInEveryRowOrder) {
  using namespace zad_cal_test;
  const int64_t n = 30, p = 9, fresh = 5;
  std::vector<double> lines, y;
  for (int64_t i = 0; i < n + fresh; ++i) {
    const double a = 1.5 + 0.4 * std::sin(1.3 * static_cast<double>(i) + 0.2);
    const double b = std::cos(0.7 * static_cast<double>(i) + 0.1);
    for (int64_t j = 0; j < p; ++j) lines.push_back(a + b * (static_cast<double>(j) / 4.0 - 1.0));
    y.push_back(std::sin(2.1 * static_cast<double>(i)) + 0.3 * std::cos(5.3 * static_cast<double>(i)));
  }
  const std::vector<double> new_rows(lines.begin() + n * p, lines.end());
  const int64_t order[30] = {25, 6, 17, 28, 9, 10, 1, 12, 3, 19, 0, 21, 27, 8, 4, 15, 11, 2, 13, 24,
                             20, 16, 7, 23, 29, 5, 26, 22, 18, 14};
  for (const int32_t head : {0, 1}) {
    std::vector<std::vector<double>> predictions;
    std::vector<double> first_scores;
    for (const bool reordered : {false, true}) {
      Request q;
      q.n = n;
      q.p = p;
      for (int64_t i = 0; i < n; ++i) {
        const int64_t from = reordered ? order[i] : i;
        q.X.insert(q.X.end(), lines.begin() + from * p, lines.begin() + (from + 1) * p);
        q.y.push_back(y[from]);
        q.folds.push_back(static_cast<int32_t>(from % 5));
      }
      q.chains = Chains{{identity()}, {detrend(1)}, {savgol(5, 2)}, {savgol_derivative(5, 2, 1)}};
      q.branches = {0, 1, 2};
      q.head = head;
      q.alphas = {1e-6, 1e-2, 1.0};
      q.pls_components = 3;
      const Outcome o = fit(q);
      const std::string what = "head " + std::to_string(head) + (reordered ? ", rows reordered" : "");
      ASSERT_EQ(o.status, QMX_STATUS_OK) << what << ": " << o.message;
      // The intercept alone, the mean of the folds' RMSEs.
      double intercept = 0.0;
      for (int32_t f = 0; f < 5; ++f) {
        double sum = 0.0, sse = 0.0;
        int64_t count = 0, held = 0;
        for (int64_t i = 0; i < n; ++i) {
          if (q.folds[i] != f) sum += q.y[i], ++count;
        }
        for (int64_t i = 0; i < n; ++i) {
          if (q.folds[i] != f) continue;
          sse += (q.y[i] - sum / count) * (q.y[i] - sum / count);
          ++held;
        }
        intercept += std::sqrt(sse / static_cast<double>(held)) / 5.0;
      }
      const int32_t P = q.n_params();
      for (int32_t b = 0; b < 3; ++b) {
        for (int32_t c = 0; c < 4; ++c) {
          if (b != 2 && c != 1) continue;  // MSC, and the detrend on every branch
          for (int32_t k = 0; k < P; ++k) {
            EXPECT_NEAR(o.scores[(b * 4 + c) * P + k], intercept, 1e-12 * intercept)
                << what << ", branch " << b << ", chain " << c << ", point " << k;
          }
        }
      }
      if (o.selection[0] == 2 || o.selection[1] == 1) {
        for (const double v : o.coefficients) EXPECT_EQ(v, 0.0) << what;
      }
      predictions.push_back(predict(new_rows, fresh, p, q.branches[o.selection[0]], o));
      ASSERT_EQ(predictions.back().size(), static_cast<size_t>(fresh)) << what;
    }
    double spread = 0.0;
    for (int64_t i = 0; i < n; ++i) spread = std::max(spread, std::fabs(y[i] - y[0]));
    for (int64_t i = 0; i < fresh; ++i) {
      EXPECT_NEAR(predictions[1][i], predictions[0][i], 1e-9 * spread) << "head " << head << ", new row " << i;
    }
  }
}

// A fit whose only candidate holds nothing but rounding (the MSC branch of
// straight lines, or spectra equal in every row) is the intercept alone under
// every head: no coefficient, the mean of y for any row.
TEST(ZadChainRounding, AFitOfRoundingAloneIsTheIntercept) {
  using namespace zad_cal_test;
  const int64_t n = 20, p = 7;
  struct Case {
    const char *name;
    int32_t branch;
    bool lines;
  };
  const Case cases[] = {{"MSC of straight lines", 2, true}, {"constant spectra", 0, false}};
  for (const Case &c : cases) {
    Request q;
    q.n = n;
    q.p = p;
    double mean = 0.0;
    for (int64_t i = 0; i < n; ++i) {
      const double a = 3.0 + std::sin(0.9 * static_cast<double>(i));
      const double b = 0.5 + 0.3 * std::cos(1.7 * static_cast<double>(i));
      for (int64_t j = 0; j < p; ++j) q.X.push_back(c.lines ? a + b * (static_cast<double>(j) / 3.0 - 1.0) : 0.75);
      q.y.push_back(std::cos(2.9 * static_cast<double>(i)));
      mean += q.y.back() / static_cast<double>(n);
      q.folds.push_back(static_cast<int32_t>(i % 4));
    }
    q.n_folds = 4;
    q.branches = {c.branch};
    for (const int32_t head : {0, 1, 3}) {
      q.head = head;
      const std::string what = std::string(c.name) + ", head " + std::to_string(head);
      const Outcome o = fit(q);
      ASSERT_EQ(o.status, QMX_STATUS_OK) << what << ": " << o.message;
      for (const double v : o.coefficients) EXPECT_EQ(v, 0.0) << what;
      EXPECT_NEAR(o.state[2 * p], mean, 1e-14) << what;
    }
  }
}

}  // namespace
