// The same data in other units: splitters, sample filters and metrics on X (or y) times 2^k
// give the answer at 1 times 2^(k * degree) exactly, with the same indices and masks. Powers
// of two scale every floating-point step exactly, so any difference is a test or a constant
// in absolute units.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sampling/binned_strat_group_kfold.hpp"
#include "sampling/high_leverage.hpp"
#include "sampling/hotelling_t2.hpp"
#include "sampling/kbins_stratified.hpp"
#include "sampling/kennard_stone.hpp"
#include "sampling/kmeans.hpp"
#include "sampling/min_cov_det.hpp"
#include "sampling/q_residuals.hpp"
#include "sampling/spectral_quality.hpp"
#include "sampling/split_splitter.hpp"
#include "sampling/split_common.hpp"
#include "sampling/spxy.hpp"
#include "sampling/systematic_circular.hpp"
#include "sampling/transfer_metrics.hpp"
#include "sampling/x_outlier.hpp"
#include "sampling/y_outlier.hpp"
#include "support/units_rows.hpp"

namespace {

using units_rows::Data;

// 2^-30 .. 2^30 covers the sweep's factors; 2^-17 is near derivative-spectrum scale.
const int kExponents[] = {-30, -17, -10, -1, 1, 10, 17, 30};

// ldexp changes the exponent and leaves the mantissa alone, so each copy is exact as long as it
// stays in the normal range: 0.7 at k = -1 is the double 0.7 with its exponent one lower. The
// input is left untouched because callers still need it for the other factors.
std::vector<double> scaled(const std::vector<double>& v, int k) {
  std::vector<double> out(v.size());
  for (size_t i = 0; i < v.size(); ++i) out[i] = std::ldexp(v[i], k);
  return out;
}

// Each value of `got` is exactly `base` times 2^(k * degree) (NaN where base is NaN).
void expect_scaled(const std::vector<double>& base, const std::vector<double>& got, int k, int degree,
                   const std::string& what) {
  // A fatal failure here leaves this helper but not the calling test; it has to come first because
  // the loop indexes `got` by the length of `base`.
  ASSERT_EQ(base.size(), got.size()) << what;
  for (size_t i = 0; i < base.size(); ++i) {
    // The degree is how the quantity follows the data's unit. With k = -17, degree 2 expects base
    // times 2^-34, degree -2 expects base times 2^34, and degree 0 expects base itself.
    const double e = std::ldexp(base[i], k * degree);
    // NaN is unequal to itself, so the exact comparison below would fail even where both runs give
    // NaN.
    if (std::isnan(e)) {
      EXPECT_TRUE(std::isnan(got[i])) << what << " [" << i << "] at 2^" << k;
    } else {
      // There is no tolerance on purpose: a difference in the last bit already means that some
      // step did not scale with the data.
      EXPECT_EQ(got[i], e) << what << " [" << i << "] at 2^" << k;
    }
  }
}

// An owned copy of a splitter's answer, which stays valid after the C result is freed. The
// group-fold splitters leave `train` empty and put one fold number per row in `test`.
struct Split {
  qmx_status_t status;
  std::vector<int64_t> train, test;
};

// Takes over the result: the index arrays are copied and then freed, whatever the status, so the
// caller must not read `r` afterwards.
Split take(qmx_status_t status, qmx_split_result_t& r) {
  Split s{status, {}, {}};
  // The arrays are read only after success; a refused call yields two empty lists next to its
  // status.
  if (status == QMX_STATUS_OK) {
    s.train.assign(r.train_indices, r.train_indices + r.n_train);
    s.test.assign(r.test_indices, r.test_indices + r.n_test);
  }
  qmx_split_result_free(&r);
  return s;
}

// The lists are compared element by element, so the same rows in a different order count as a
// difference.
void expect_same_split(const Split& a, const Split& b, const std::string& what) {
  EXPECT_EQ(a.status, b.status) << what;
  EXPECT_EQ(a.train, b.train) << what;
  EXPECT_EQ(a.test, b.test) << what;
}

const Data* sets[] = {&units_rows::small_set(), &units_rows::large_set()};

// One splitter on a data set whose X (or y) is `v`.
struct Splitter {
  // A plain label used in failure messages.
  const char* what;
  std::function<Split(const Data&, const std::vector<double>&)> run;
};

// Runs one splitter through its whole life: the caller has made the state, `apply` fills the
// result, `take` copies and frees it, and the state is freed last. The template lets the
// differently typed C states share this path.
template <class State, class Apply, class Free>
Split split_with(State* st, Apply apply, Free free_state) {
  // Zeroed first, so `take` hands the free function a defined value even if `apply` returns
  // without filling it in.
  qmx_split_result_t r{};
  // `take` receives `r` by reference, and its body starts only once `apply` has returned, so it
  // sees the filled result although both stand in the same argument list.
  Split s = take(apply(st, &r), r);
  free_state(st);
  return s;
}

// The splitters that read X, and those that read y (the bin strategies 0 uniform, 1 quantile;
// the fold splitter's folds stand in its test list).
const Splitter kOnX[] = {
    {"kennard-stone",
     [](const Data& d, const std::vector<double>& X) {
       return split_with(
           qmx_split_ks_state_new(0.25),
           [&](auto* st, auto* r) { return qmx_split_ks_apply(st, X.data(), d.n, d.p, r); }, qmx_split_ks_state_free);
     }},
    {"spxy",
     [](const Data& d, const std::vector<double>& X) {
       // Only X is scaled; d.y goes in at its own unit. The split must therefore not depend on how
       // large X distances are next to y distances.
       return split_with(
           qmx_split_spxy_state_new(0.25),
           [&](auto* st, auto* r) { return qmx_split_spxy_apply(st, X.data(), d.n, d.p, d.y.data(), 1, r); },
           qmx_split_spxy_state_free);
     }},
    {"kmeans",
     [](const Data& d, const std::vector<double>& X) {
       // The state is built anew from the same arguments on each run, so nothing carries over from
       // the run at another scale.
       return split_with(
           qmx_split_kmeans_state_new(42, 0, 0.25),
           [&](auto* st, auto* r) { return qmx_split_kmeans_apply(st, X.data(), d.n, d.p, r); },
           qmx_split_kmeans_state_free);
     }},
    {"data twinning",
     [](const Data& d, const std::vector<double>& X) {
       return split_with(
           qmx_split_splt_state_new(3, 0.25),
           [&](auto* st, auto* r) { return qmx_split_splt_apply(st, X.data(), d.n, d.p, r); },
           qmx_split_splt_state_free);
     }},
};

// The strategy is captured by value because the returned function runs long after this call's
// parameter is gone.
Splitter kbins(int32_t strategy) {
  return {strategy == 0 ? "kbins, uniform" : "kbins, quantile",
          [strategy](const Data& d, const std::vector<double>& y) {
            return split_with(
                qmx_split_kbins_state_new(5, 3, strategy, 0.3),
                [&](auto* st, auto* r) { return qmx_split_kbins_apply(st, y.data(), d.n, r); },
                qmx_split_kbins_state_free);
          }};
}

Splitter binned_group_folds(int32_t strategy) {
  return {strategy == 0 ? "binned group folds, uniform" : "binned group folds, quantile",
          [strategy](const Data& d, const std::vector<double>& y) {
            auto* st = qmx_split_bsgk_state_new(3, 4, strategy, 1, 9);
            // One fold number per row, in row order, so comparing the lists compares the
            // assignment of each row.
            std::vector<int32_t> folds(static_cast<size_t>(d.n), -1);
            // The assignment runs inside this initialiser, so `folds` is filled before it is
            // copied below. The group labels are passed unscaled, as they are not measurements.
            Split s{qmx_split_bsgk_assign(st, y.data(), d.n, d.groups.data(), folds.data()), {}, {}};
            qmx_split_bsgk_state_free(st);
            s.test.assign(folds.begin(), folds.end());
            return s;
          }};
}

const Splitter kOnY[] = {
    kbins(0),
    kbins(1),
    binned_group_folds(0),
    binned_group_folds(1),
    {"systematic circular",
     [](const Data& d, const std::vector<double>& y) {
       return split_with(
           qmx_split_syscirc_state_new(5, 0.3),
           [&](auto* st, auto* r) { return qmx_split_syscirc_apply(st, y.data(), d.n, r); },
           qmx_split_syscirc_state_free);
     }},
};

// Before, quantile edges closer than 1e-8 merged, so y near 1e-9 made one bin.
TEST(SamplingUnits, Splitters) {
  for (const Data* d : sets) {
    for (const bool on_y : {false, true}) {
      const std::vector<double>& v = on_y ? d->y : d->X;
      // The two arrays have different lengths and so different types, which a conditional cannot
      // join; copying both into vectors gives it one type. The loop keeps that temporary vector
      // alive until it ends.
      for (const Splitter& sp : on_y ? std::vector<Splitter>(std::begin(kOnY), std::end(kOnY))
                                     : std::vector<Splitter>(std::begin(kOnX), std::end(kOnX))) {
        const Split base = sp.run(*d, v);
        // Without this, a splitter that refused the data at every scale would compare equal to
        // itself and pass.
        ASSERT_EQ(base.status, QMX_STATUS_OK) << sp.what;
        for (int k : kExponents) {
          // The brackets make the right-hand part a std::string first; without them two character
          // pointers would be added, which does not compile.
          expect_same_split(base, sp.run(*d, scaled(v, k)), sp.what + (" at 2^" + std::to_string(k)));
        }
      }
    }
  }
}

// Lets a unique_ptr release the C state on leaving the fitting lambda, after the values have been
// copied out.
struct LeverageDeleter {
  void operator()(qmx_filter_leverage_state_t* s) const { qmx_filter_leverage_state_free(s); }
};

// The hat form, the PCA form asked for, and the PCA form forced by p >= n (the first 20 rows):
// components have degree 0, their scales 1 / eigenvalue degree -2, the cut (a multiple of the
// mean training leverage) degree 0.
TEST(SamplingUnits, LeverageFilter) {
  const Data& d = units_rows::small_set();
  struct Case {
    const char* what;
    int32_t method;
    int64_t n;
  };
  // The third case asks for method 0 but passes 20 rows of the same buffer; the PCA form it gets
  // shows as three parts instead of one in the size check below.
  for (const Case& c : {Case{"hat", 0, d.n}, Case{"pca", 1, d.n}, Case{"pca, p >= n", 0, 20}}) {
    SCOPED_TRACE(c.what);
    const auto fit = [&](const std::vector<double>& X) {
      std::unique_ptr<qmx_filter_leverage_state_t, LeverageDeleter> st(
          qmx_filter_leverage_state_new(c.method, 2.0, 0, 0.0, 0, 1));
      // The fatal ASSERT form cannot be used in this lambda, because it returns a value and ASSERT
      // needs a void function.
      EXPECT_EQ(qmx_filter_leverage_state_fit(st.get(), X.data(), c.n, d.p), QMX_STATUS_OK);
      // Part 0 is the cut; the PCA form adds k rows of p component weights and then k scales. They
      // are copied since the state dies with the lambda.
      std::vector<std::vector<double>> parts = {{qmx_filter_leverage_state_threshold(st.get())}};
      if (st->mode == 1) {
        parts.emplace_back(st->components, st->components + st->k * d.p);
        parts.emplace_back(st->scale, st->scale + st->k);
      }
      return parts;
    };
    const auto base = fit(d.X);
    EXPECT_EQ(base.size(), c.method == 0 && c.n == d.n ? 1u : 3u);
    for (int k : kExponents) {
      const auto got = fit(scaled(d.X, k));
      // Guards the indexing below: a fit that switched form at another scale would have fewer
      // parts than the base.
      ASSERT_EQ(got.size(), base.size());
      expect_scaled(base[0], got[0], k, 0, "cut");
      if (base.size() == 3) {
        expect_scaled(base[1], got[1], k, 0, "components");
        // Doubling X multiplies the eigenvalues by 4, so their reciprocals shrink to a quarter:
        // degree -2.
        expect_scaled(base[2], got[2], k, -2, "scales");
      }
    }
  }
}

// The quality rules with min_variance, max_value and min_value in the data's units.
TEST(SamplingUnits, SpectralQualityWithScaledSettings) {
  const Data& d = units_rows::small_set();
  const auto mask = [&](const std::vector<double>& X, int k) {
    // Settings in data units must move with the data: the variance floor by 2^(2k), the value
    // limits by 2^k. At k = 1 they go from 0.01, 1.4 and 0.45 to 0.04, 2.8 and 0.9, while 0.1 and
    // 0.5 stay fixed.
    auto* st = qmx_filter_quality_state_new(0.1, 0.5, std::ldexp(0.01, 2 * k), 1, std::ldexp(1.4, k), 1,
                                            std::ldexp(0.45, k), 1);
    // Filled with 7 so that an entry left unwritten cannot pass for a 0 or a 1.
    std::vector<uint8_t> m(static_cast<size_t>(d.n), 7);
    int64_t total = 0, kept = 0, removed = 0;
    EXPECT_EQ(qmx_filter_quality_state_apply(st, X.data(), d.n, d.p, m.data(), &total, &kept, &removed),
              QMX_STATUS_OK);
    qmx_filter_quality_state_free(st);
    return m;
  };
  const std::vector<uint8_t> base = mask(d.X, 0);
  int64_t kept = 0;
  for (uint8_t b : base) kept += b;
  // A mask that kept or dropped all rows would agree at any scale and prove nothing, so the base
  // must be mixed.
  EXPECT_GT(kept, 0);
  EXPECT_LT(kept, d.n) << "the settings should drop some rows";
  for (int k : kExponents) EXPECT_EQ(mask(scaled(d.X, k), k), base) << "2^" << k;
}

struct XOutlierDeleter {
  void operator()(qmx_filter_x_outlier_state_t* s) const { qmx_filter_x_outlier_state_free(s); }
};

TEST(SamplingUnits, XOutlierScores) {
  const Data& d = units_rows::small_set();
  // Scores of methods 0, 1, 3, 4, 5 have degree 0; the residual Q of method 2 degree 2.
  const int degree[] = {0, 0, 2, 0, 0, 0};
  // The method number also indexes `degree`, so a new method needs its entry there as well.
  for (int32_t method = 0; method < 6; ++method) {
    const auto scores = [&](const std::vector<double>& X, const std::vector<double>& Xnew) {
      std::unique_ptr<qmx_filter_x_outlier_state_t, XOutlierDeleter> st(
          qmx_filter_x_outlier_state_new(method, 0, 0.0, 3, 0.1, 5, 50, 32));
      EXPECT_EQ(qmx_filter_x_outlier_state_fit(st.get(), X.data(), d.n, d.p), QMX_STATUS_OK);
      std::vector<double> s(static_cast<size_t>(d.n_new));
      EXPECT_EQ(qmx::sampling::x_outlier_scores(st.get(), Xnew.data(), d.n_new, d.p, s.data()), QMX_STATUS_OK);
      // The cut rides along as the last element, index d.n_new, and is thereby held to the same
      // degree as the scores it is compared with.
      s.push_back(st->cut);
      return s;
    };
    const std::vector<double> base = scores(d.X, d.Xnew);
    for (int k : kExponents) {
      // The fitted rows and the new rows are scaled by the same factor; scaling one alone would
      // move the new rows relative to the fit and change the scores.
      expect_scaled(base, scores(scaled(d.X, k), scaled(d.Xnew, k)), k, degree[method],
                    "x outlier method " + std::to_string(method));
    }
  }
}

TEST(SamplingUnits, MinCovDet) {
  const Data& d = units_rows::small_set();
  // Six columns: p < n, as the minimum covariance determinant needs.
  const int64_t p = 6;
  std::vector<double> X(static_cast<size_t>(d.n * p));
  // Column j is column 4j of the data, that is 0, 4, 8, 12, 16 and 20, so the set must have at
  // least 21 columns.
  for (int64_t i = 0; i < d.n; ++i)
    for (int64_t j = 0; j < p; ++j) X[static_cast<size_t>(i * p + j)] = d.X[static_cast<size_t>(i * d.p + 4 * j)];
  const auto distances = [&](const std::vector<double>& Xs) {
    qmx_mcd_t* m = qmx_mcd_new();
    EXPECT_EQ(qmx_mcd_fit(m, Xs.data(), d.n, p, 11), QMX_STATUS_OK);
    std::vector<double> d2(static_cast<size_t>(d.n));
    EXPECT_EQ(qmx_mcd_mahalanobis_sq(m, Xs.data(), d.n, p, d2.data()), QMX_STATUS_OK);
    qmx_mcd_free(m);
    return d2;
  };
  // Squared differences grow by 2^(2k) and the inverse covariance shrinks by the same factor, so
  // the squared distances have degree 0.
  const std::vector<double> base = distances(X);
  for (int k : kExponents) expect_scaled(base, distances(scaled(X, k)), k, 0, "mcd distances");
}

TEST(SamplingUnits, YOutlierBounds) {
  struct Case {
    const char* what;
    int32_t method;
    std::vector<double> y;
  };
  const std::vector<double> spread = units_rows::small_set().y;
  // The last three cases have no spread to work with. In the "mad, mostly constant" one the median
  // is 0.7 and the absolute deviations are 0, 0, 0, 0.2, 0, whose median is 0. Whatever bounds
  // come out must still follow y's unit, which a fixed width would not.
  const Case cases[] = {
      {"iqr", 0, spread},
      {"zscore", 1, spread},
      {"percentile", 2, spread},
      {"mad", 3, spread},
      {"zscore, constant", 1, {0.7, 0.7, 0.7, 0.7}},
      {"mad, mostly constant", 3, {0.7, 0.7, 0.7, 0.9, 0.7}},
      {"one value", 0, {0.7}},
  };
  for (const Case& c : cases) {
    const auto bounds = [&](const std::vector<double>& y) {
      auto* st = qmx_filter_y_outlier_state_new(c.method, 2.0, 5.0, 95.0);
      EXPECT_EQ(qmx_filter_y_outlier_state_fit(st, y.data(), static_cast<int64_t>(y.size())), QMX_STATUS_OK);
      std::vector<double> b = {st->lower, st->upper};
      qmx_filter_y_outlier_state_free(st);
      return b;
    };
    const std::vector<double> base = bounds(c.y);
    // Both bounds are values on the y axis, hence degree 1; the method settings 2.0, 5.0 and 95.0
    // are not scaled.
    for (int k : kExponents) expect_scaled(base, bounds(scaled(c.y, k)), k, 1, c.what);
  }
}

TEST(SamplingUnits, HotellingAndQ) {
  const Data& d = units_rows::small_set();
  for (int q = 0; q < 2; ++q) {
    const auto run = [&](const std::vector<double>& X) {
      std::vector<double> v(static_cast<size_t>(d.n));
      double limit = 0.0;
      const qmx_status_t s = q == 0 ? qmx_util_hotelling_t2_impl(X.data(), d.n, d.p, 3, v.data(), &limit, 0.05)
                                    : qmx_util_q_residuals_impl(X.data(), d.n, d.p, 3, v.data(), &limit, 0.05);
      EXPECT_EQ(s, QMX_STATUS_OK);
      // The control limit is checked as one more element, since it must share the unit of the
      // statistic it bounds.
      v.push_back(limit);
      return v;
    };
    const std::vector<double> base = run(d.X);
    // T2 divides squared scores by the variance of their component, so the unit cancels; Q is a
    // sum of squared residuals and keeps degree 2.
    for (int k : kExponents) expect_scaled(base, run(scaled(d.X, k)), k, q == 0 ? 0 : 2, q == 0 ? "T2" : "Q");
  }
}

// Every tenth column of the large set keeps the principal component analyses small.
Data every_tenth_column(const Data& d) {
  Data e = d;
  // Rounds up so that column 0 always counts: 25 columns give 3, namely 0, 10 and 20. The last one
  // taken, 10 * (e.p - 1), stays below d.p.
  e.p = (d.p + 9) / 10;
  // Pointer pairs let one loop thin both matrices; the other fields keep the values copied from
  // `d`.
  for (const auto& [from, to] : {std::pair{&d.X, &e.X}, std::pair{&d.XT, &e.XT}}) {
    to->assign(static_cast<size_t>(d.n * e.p), 0.0);
    for (int64_t i = 0; i < d.n; ++i)
      for (int64_t j = 0; j < e.p; ++j) {
        (*to)[static_cast<size_t>(i * e.p + j)] = (*from)[static_cast<size_t>(i * d.p + 10 * j)];
      }
  }
  return e;
}

// spread_distance adds a covariance difference (degree 2) to a nearest-neighbour distance
// (degree 1), so it has no single degree; every other metric has one.
TEST(SamplingUnits, TransferMetrics) {
  // Held in a named variable because the loop below keeps its address.
  const Data thin = every_tenth_column(units_rows::large_set());
  for (const Data* d : {&units_rows::small_set(), &thin}) {
    const auto run = [&](const std::vector<double>& Xs, const std::vector<double>& Xt) {
      qmx_transfer_metrics_t m{};
      EXPECT_EQ(qmx_transfer_metrics_compute_impl(Xs.data(), d->n, d->p, Xt.data(), d->n, d->p, 3, 5, 7, &m),
                QMX_STATUS_OK);
      return m;
    };
    const qmx_transfer_metrics_t base = run(d->X, d->XT);
    for (int k : kExponents) {
      const qmx_transfer_metrics_t m = run(scaled(d->X, k), scaled(d->XT, k));
      expect_scaled({base.centroid_distance}, {m.centroid_distance}, k, 1, "centroid distance");
      // Both lists must name the metrics in the same order; a failure prints only the position, so
      // [3] means procrustes_disparity.
      expect_scaled({base.cka_similarity, base.grassmann_distance, base.rv_coefficient, base.procrustes_disparity,
                     base.trustworthiness, base.evr_source, base.evr_target},
                    {m.cka_similarity, m.grassmann_distance, m.rv_coefficient, m.procrustes_disparity,
                     m.trustworthiness, m.evr_source, m.evr_target},
                    k, 0, "unitless metrics");
    }
  }
}

}  // namespace
