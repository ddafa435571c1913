// Orthogonal signal correction and EPO: what the corrections remove and keep, early
// stopping, saved state and the typed interface.
#include "preprocessing/osc_epo.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <iterator>
#include <string>
#include <vector>

#include "fixtures/osc_deep_ref.hpp"
#include "fixtures/osc_far_pair_ref.hpp"
#include "numerics/rounding_bounds.hpp"
#include "support/alloc_failure.hpp"
#include "virazo.h"

namespace {

qmx_matrix_view_t view(const double* data, int64_t rows, int64_t cols) {
  return qmx_matrix_view_t{const_cast<double*>(data), rows, cols, cols, 1, QMX_DTYPE_F64, 0};
}

double wave(int64_t i, int64_t j, double f) { return std::sin(f * static_cast<double>(i + 1) * (0.3 + 0.07 * j)); }

// Spectra with a y-related band, two y-unrelated effects and a little structure.
struct Data {
  int64_t rows, cols;
  std::vector<double> X, y;
};
Data calibration(int64_t rows, int64_t cols) {
  Data d{rows, cols, std::vector<double>(static_cast<size_t>(rows * cols)), std::vector<double>(static_cast<size_t>(rows))};
  for (int64_t i = 0; i < rows; ++i) {
    const double y = 1.0 + 0.5 * wave(i, 0, 1.3);
    const double scatter = wave(i, 0, 2.9);
    const double offset = wave(i, 0, 0.7);
    d.y[static_cast<size_t>(i)] = y;
    for (int64_t j = 0; j < cols; ++j) {
      const double t = static_cast<double>(j) / static_cast<double>(cols);
      d.X[static_cast<size_t>(i * cols + j)] = y * std::exp(-20 * (t - 0.4) * (t - 0.4)) + scatter * t + 0.3 * offset +
                                               0.01 * wave(i, j, 5.1);
    }
  }
  return d;
}

// A little y-unrelated variation in every channel (a hash of its position), so that the rows
// span their room.
void add_channel_noise(Data* d) {
  for (int64_t i = 0; i < d->rows; ++i) {
    for (int64_t j = 0; j < d->cols; ++j) {
      const double h =
          std::sin(12.9898 * static_cast<double>(i + 1) + 78.233 * static_cast<double>(j + 1)) * 43758.5453;
      d->X[static_cast<size_t>(i * d->cols + j)] += 0.01 * (h - std::floor(h) - 0.5);
    }
  }
}

struct Osc {
  qmx_pp_osc_handle_t* h = nullptr;
  Osc(int32_t n_components, int32_t scale) {
    EXPECT_EQ(qmx_transform_osc_create(&h, n_components, scale), QMX_STATUS_OK);
  }
  ~Osc() { qmx_transform_osc_destroy(h); }
  Osc(const Osc&) = delete;
  Osc& operator=(const Osc&) = delete;
  qmx_status_t fit(const Data& d) { return qmx_transform_osc_fit(h, d.y.data(), d.rows, view(d.X.data(), d.rows, d.cols)); }
  std::vector<double> apply(const std::vector<double>& X, int64_t rows, int64_t cols) {
    std::vector<double> out(X.size());
    EXPECT_EQ(qmx_transform_osc_transform(h, view(X.data(), rows, cols), view(out.data(), rows, cols)), QMX_STATUS_OK);
    return out;
  }
};

struct Epo {
  qmx_pp_epo_handle_t* h = nullptr;
  explicit Epo(int32_t scale) { EXPECT_EQ(qmx_domain_adaptation_epo_create(&h, scale), QMX_STATUS_OK); }
  ~Epo() { qmx_domain_adaptation_epo_destroy(h); }
  Epo(const Epo&) = delete;
  Epo& operator=(const Epo&) = delete;
};

template <class H>
std::vector<unsigned char> saved(const H* h) {
  qmx_state_writer_s w;
  EXPECT_EQ(qmx::estimator::kernel_save(h, &w), QMX_STATUS_OK);
  return w.bytes;
}

template <class H>
qmx_status_t load(H* h, const std::vector<unsigned char>& bytes, int64_t n_features) {
  qmx_state_reader_s r = qmx::core::make_state_reader(bytes.data(), bytes.size());
  return qmx::estimator::kernel_load(h, &r, n_features);
}

// Autoscaled copy of X and y as the fit sees them (sample standard deviations).
void autoscale(const Data& d, std::vector<double>* Xs, std::vector<double>* ys) {
  const auto n = static_cast<double>(d.rows);
  *Xs = d.X;
  *ys = d.y;
  auto scale_column = [&](std::vector<double>* v, int64_t stride, int64_t j) {
    double mean = 0.0, ss = 0.0;
    for (int64_t i = 0; i < d.rows; ++i) mean += (*v)[static_cast<size_t>(i * stride + j)];
    mean /= n;
    for (int64_t i = 0; i < d.rows; ++i) ss += std::pow((*v)[static_cast<size_t>(i * stride + j)] - mean, 2);
    const double sd = std::sqrt(ss / (n - 1));
    for (int64_t i = 0; i < d.rows; ++i) (*v)[static_cast<size_t>(i * stride + j)] = ((*v)[static_cast<size_t>(i * stride + j)] - mean) / sd;
  };
  for (int64_t j = 0; j < d.cols; ++j) scale_column(Xs, d.cols, j);
  scale_column(ys, 1, 0);
}

std::vector<double> covariance_with(const std::vector<double>& Z, int64_t rows, int64_t cols, const std::vector<double>& y) {
  std::vector<double> c(static_cast<size_t>(cols), 0.0);
  for (int64_t i = 0; i < rows; ++i)
    for (int64_t j = 0; j < cols; ++j) c[static_cast<size_t>(j)] += Z[static_cast<size_t>(i * cols + j)] * y[static_cast<size_t>(i)];
  return c;
}

// OSC removes only variation orthogonal to y: in autoscaled units the corrected training
// spectra keep their covariance with y, and the removed part carries none of it.
TEST(Osc, RemovesOnlyVariationOrthogonalToY) {
  const Data d = calibration(30, 40);
  Osc osc(2, 1);
  ASSERT_EQ(osc.fit(d), QMX_STATUS_OK);
  const qmx_pp_osc_state_t* s = osc.h->state;
  ASSERT_EQ(s->n_components_fitted, 2);
  const std::vector<double> out = osc.apply(d.X, d.rows, d.cols);

  std::vector<double> Xs, ys;
  autoscale(d, &Xs, &ys);
  std::vector<double> Zs(out.size());
  for (int64_t i = 0; i < d.rows; ++i)
    for (int64_t j = 0; j < d.cols; ++j) {
      const size_t at = static_cast<size_t>(i * d.cols + j);
      Zs[at] = (out[at] - s->mean[j]) / s->scale_factors[j];
    }
  const std::vector<double> before = covariance_with(Xs, d.rows, d.cols, ys);
  const std::vector<double> after = covariance_with(Zs, d.rows, d.cols, ys);
  double removed = 0.0;
  for (size_t j = 0; j < before.size(); ++j) {
    EXPECT_NEAR(after[j], before[j], 1e-9 * (1 + std::fabs(before[j]))) << "feature " << j;
  }
  for (size_t at = 0; at < Xs.size(); ++at) removed += std::fabs(Xs[at] - Zs[at]);
  EXPECT_GT(removed, 1.0);
  // Each weight vector is a unit vector orthogonal to the y direction X^T y.
  for (int32_t c = 0; c < 2; ++c) {
    double norm2 = 0.0, along_y = 0.0;
    for (int64_t j = 0; j < d.cols; ++j) {
      const double w = s->weights[j * s->stride + c];
      norm2 += w * w;
      along_y += w * before[static_cast<size_t>(j)];
    }
    EXPECT_NEAR(norm2, 1.0, 1e-12);
    EXPECT_NEAR(along_y, 0.0, 1e-9);
  }
  // In place gives the same result.
  std::vector<double> in_place = d.X;
  ASSERT_EQ(qmx_transform_osc_transform(osc.h, view(in_place.data(), d.rows, d.cols),
                                        view(in_place.data(), d.rows, d.cols)),
            QMX_STATUS_OK);
  EXPECT_EQ(in_place, out);
}

// A count is served or refused, never answered with fewer components: past the room for
// components (min(rows - 2, cols - 1)) with 1 and the bound, before any work; past what the
// data hold with 7, naming the component whose direction or score vanished. A refused fit
// leaves the handle as it was. OSC removes directions of X orthogonal to y, so X of centred
// rank r holds r - 1 of them: the last of its rank is along y.
TEST(Osc, CountsPastWhatTheDataHoldAreRefused) {
  // X = y a^T is wholly explained by y: no orthogonal direction at all.
  Data rank_one = calibration(12, 9);
  for (int64_t i = 0; i < rank_one.rows; ++i)
    for (int64_t j = 0; j < rank_one.cols; ++j)
      rank_one.X[static_cast<size_t>(i * rank_one.cols + j)] = rank_one.y[static_cast<size_t>(i)] * (0.5 + j);
  // y-unrelated variation of rank one beside y's: one orthogonal direction.
  Data two = calibration(15, 8);
  for (int64_t i = 0; i < two.rows; ++i)
    for (int64_t j = 0; j < two.cols; ++j)
      two.X[static_cast<size_t>(i * two.cols + j)] =
          two.y[static_cast<size_t>(i)] * (1.0 + j) + wave(i, 0, 2.2) * (j % 3);
  const Data small = calibration(4, 10);
  // Twelve samples, each measured twice: centred rank 11, ten directions orthogonal to y. The
  // count runs past the point where the loop's own step loses the direction to rounding.
  Data twice = calibration(12, 40);
  add_channel_noise(&twice);
  twice.rows = 24;
  twice.X.insert(twice.X.end(), twice.X.begin(), twice.X.end());
  twice.y.insert(twice.y.end(), twice.y.begin(), twice.y.end());
  struct Case {
    const char* name;
    const Data& d;
    int32_t n_components, scale;
    qmx_status_t status;
    int64_t bound, component;  // -1: not refused that way
  };
  const Case cases[] = {
      {"rank one, scaled", rank_one, 3, 1, QMX_STATUS_NUMERICAL_FAILURE, -1, 0},
      {"rank one, raw", rank_one, 1, 0, QMX_STATUS_NUMERICAL_FAILURE, -1, 0},
      {"rank two, one component", two, 1, 1, QMX_STATUS_OK, -1, -1},
      {"rank two, two components", two, 2, 1, QMX_STATUS_NUMERICAL_FAILURE, -1, 1},
      {"four rows, two components", small, 2, 1, QMX_STATUS_OK, -1, -1},
      {"four rows, three components", small, 3, 1, QMX_STATUS_INVALID_ARGUMENT, 2, -1},
      {"past the columns", two, 8, 1, QMX_STATUS_INVALID_ARGUMENT, 7, -1},
      {"rows measured twice, ten components", twice, 10, 1, QMX_STATUS_OK, -1, -1},
      {"rows measured twice, eleven components", twice, 11, 1, QMX_STATUS_NUMERICAL_FAILURE, -1, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Osc osc(c.n_components, c.scale);
    qmx::core::CountRefusal refusal;
    EXPECT_EQ(qmx::pp::osc_fit(osc.h, c.d.y.data(), c.d.rows, view(c.d.X.data(), c.d.rows, c.d.cols), &refusal),
              c.status);
    EXPECT_EQ(refusal.bound, c.bound);
    EXPECT_EQ(refusal.component, c.component);
    int32_t fitted = -1;
    EXPECT_EQ(qmx_transform_osc_is_fitted(osc.h, &fitted), QMX_STATUS_OK);
    EXPECT_EQ(fitted, c.status == QMX_STATUS_OK ? 1 : 0);
    if (c.status == QMX_STATUS_OK) {
      EXPECT_EQ(osc.h->state->n_components_fitted, c.n_components);
    }
    // The exported fit answers the same.
    EXPECT_EQ(osc.fit(c.d), c.status);
  }
}

// At the whole room (rows - 2 components on rows - 1 <= cols) the components span every
// direction of the centred rows orthogonal to y, whichever directions they took, so what is
// left of the training rows is exactly their part along y. Each component's direction off v
// shrinks from one to the next and soon lies below its rounding; where the deflation let the
// scores' rounding along y through, the y direction drained away with the count (0.3 of the
// spectra off, or a refusal at the last component) although the data hold every component.
TEST(Osc, WholeRoomLeavesThePartAlongY) {
  for (const int64_t rows : {30, 40}) {
    SCOPED_TRACE("rows " + std::to_string(rows));
    Data d = calibration(rows, rows + rows / 3);
    add_channel_noise(&d);
    const auto room = static_cast<int32_t>(rows - 2);
    Osc osc(room, 1);
    ASSERT_EQ(osc.fit(d), QMX_STATUS_OK);
    EXPECT_EQ(osc.h->state->n_components_fitted, room);
    const std::vector<double> out = osc.apply(d.X, d.rows, d.cols);
    std::vector<double> Xs, ys;
    autoscale(d, &Xs, &ys);
    const std::vector<double> along = covariance_with(Xs, d.rows, d.cols, ys);
    double yy = 0.0, largest = 0.0;
    for (const double v : ys) yy += v * v;
    for (const double v : d.X) largest = std::max(largest, std::fabs(v));
    for (int64_t j = 0; j < d.cols; ++j) {
      double mean = 0.0, ss = 0.0;
      for (int64_t i = 0; i < d.rows; ++i) mean += d.X[static_cast<size_t>(i * d.cols + j)];
      mean /= static_cast<double>(d.rows);
      for (int64_t i = 0; i < d.rows; ++i) ss += std::pow(d.X[static_cast<size_t>(i * d.cols + j)] - mean, 2);
      const double sd = std::sqrt(ss / static_cast<double>(d.rows - 1));
      for (int64_t i = 0; i < d.rows; ++i) {
        const double expected = mean + sd * ys[static_cast<size_t>(i)] * along[static_cast<size_t>(j)] / yy;
        EXPECT_NEAR(out[static_cast<size_t>(i * d.cols + j)], expected, 1e-7 * largest) << i << ", " << j;
      }
    }
  }
}

// Two rows at the same far place (a sample measured twice, far out) leave the scaled X one
// direction and, orders below it, the rest; the orthogonal component's scores are what its
// weight keeps off that direction. Whichever order the rows come in, the corrected rows are the
// exact fit's (mpmath, 256 bits on the same doubles: tests/fixtures/gen_osc_far_pair.py) within
// 1e-8 of their largest (one projection off the y direction left them 1e-4 off), also with the
// pair 1e8 deviations out, whose component's score energy (2.2e-11) a fixed 1e-10 floor refused.
TEST(Osc, FarReplicatePairFollowsTheData) {
  namespace ref = osc_far_pair_ref;
  const int64_t n = ref::kN, p = ref::kP;
  const auto in_order = [&](const double* M, int64_t cols, const std::vector<int64_t>& rows) {
    std::vector<double> out;
    for (const int64_t r : rows) out.insert(out.end(), M + r * cols, M + (r + 1) * cols);
    return out;
  };
  std::vector<int64_t> given(static_cast<size_t>(n)), reversed(static_cast<size_t>(n)), far_last(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    given[i] = i;
    reversed[i] = n - 1 - i;
    far_last[i] = (i + 2) % n;  // the far pair at the end, the others in order
  }
  const std::vector<int64_t> rows_out(std::begin(ref::kRowsOut), std::end(ref::kRowsOut));
  const auto n_out = static_cast<int64_t>(rows_out.size());
  const std::vector<double> y(std::begin(ref::kY), std::end(ref::kY));
  struct Pair {
    const char* name;
    const double* X;
    const double* expected;
    size_t count;
  };
  const Pair pairs[] = {{"pair 1e7 deviations out", ref::kXNear, ref::kNearOut, std::size(ref::kNearOut)},
                        {"pair 1e8 deviations out", ref::kXFar, ref::kFarOut, std::size(ref::kFarOut)}};
  for (const Pair& pair : pairs) {
    const std::vector<double> X_out = in_order(pair.X, p, rows_out);
    double largest = 0.0;
    for (size_t e = 0; e < pair.count; ++e) largest = std::max(largest, std::fabs(pair.expected[e]));
    for (const auto* order : {&given, &reversed, &far_last}) {
      SCOPED_TRACE(std::string(pair.name) + (order == &given      ? ", rows as given"
                                             : order == &reversed ? ", rows reversed"
                                                                  : ", far pair last"));
      const Data data{n, p, in_order(pair.X, p, *order), in_order(y.data(), 1, *order)};
      Osc osc(1, 1);
      ASSERT_EQ(osc.fit(data), QMX_STATUS_OK);
      const std::vector<double> out = osc.apply(X_out, n_out, p);
      ASSERT_EQ(out.size(), pair.count);
      for (size_t e = 0; e < out.size(); ++e) EXPECT_NEAR(out[e], pair.expected[e], 1e-8 * largest) << e;
    }
  }
}

// At the deepest counts of band spectra (37 components and the whole room, 38, on 40 rows) the
// part of q off v that the loop's own step normalises into w_o falls to 1e-15 of q, while every
// component's score stays far above its rounding: the data hold each of them, and the exact fit
// (gmpy2, 200 bits on the same doubles: tests/fixtures/gen_osc_deep.py) moves by 1.5e-15 of
// the corrected rows under a one-ulp nudge of X. Training rows and new rows come out within
// 1e-10 of their largest, with the rows in either order; the loop's own step served them 1e-7
// (37) and 4e-5 (38, new rows) off, with status 0. A refit short of memory keeps the fit.
TEST(Osc, DeepCountsGiveTheExactFit) {
  namespace ref = osc_deep_ref;
  const int64_t n = ref::kN, p = ref::kP;
  std::vector<double> rows_in(std::begin(ref::kXNew), std::end(ref::kXNew));
  for (auto r = std::rbegin(ref::kRowsOut); r != std::rend(ref::kRowsOut); ++r) {
    rows_in.insert(rows_in.begin(), ref::kX + *r * p, ref::kX + (*r + 1) * p);
  }
  const auto n_in = static_cast<int64_t>(rows_in.size()) / p;
  Data given{n, p, std::vector<double>(std::begin(ref::kX), std::end(ref::kX)),
             std::vector<double>(std::begin(ref::kY), std::end(ref::kY))};
  Data reversed{n, p, {}, {}};
  for (int64_t i = n - 1; i >= 0; --i) {
    reversed.X.insert(reversed.X.end(), given.X.begin() + i * p, given.X.begin() + (i + 1) * p);
    reversed.y.push_back(given.y[static_cast<size_t>(i)]);
  }
  struct Count {
    int32_t k;
    const double* expected;
  };
  const Count counts[] = {{ref::kCounts[0], ref::kOut37}, {ref::kCounts[1], ref::kOut38}};
  for (const Count& count : counts) {
    double largest = 0.0;
    for (int64_t e = 0; e < n_in * p; ++e) largest = std::max(largest, std::fabs(count.expected[e]));
    for (const Data* d : {&given, &reversed}) {
      SCOPED_TRACE(std::to_string(count.k) + (d == &given ? " components, rows as given" : " components, reversed"));
      Osc osc(count.k, 1);
      ASSERT_EQ(osc.fit(*d), QMX_STATUS_OK);
      ASSERT_EQ(osc.h->state->n_components_fitted, count.k);
      const std::vector<double> out = osc.apply(rows_in, n_in, p);
      for (int64_t e = 0; e < n_in * p; ++e) {
        EXPECT_NEAR(out[static_cast<size_t>(e)], count.expected[e], 1e-10 * largest) << e / p << ", " << e % p;
      }
      // Memory that runs out at any allocation of a refit answers 9 and leaves this fit.
      qmx_status_t status = QMX_STATUS_OUT_OF_MEMORY;
      for (long failing = 0; status == QMX_STATUS_OUT_OF_MEMORY && failing < 100; ++failing) {
        {
          qmx::testing::FailAllocation fail(failing);
          status = osc.fit(*d);
        }
        if (status != QMX_STATUS_OK) {
          ASSERT_EQ(status, QMX_STATUS_OUT_OF_MEMORY) << "allocation " << failing;
          ASSERT_EQ(osc.apply(rows_in, n_in, p), out) << "allocation " << failing;
        }
      }
      EXPECT_EQ(status, QMX_STATUS_OK);
    }
  }
}

TEST(Osc, SaveLoad) {
  // y-unrelated variation of rank one: one component, loaded into handles asking one or three.
  Data d = calibration(15, 8);
  for (int64_t i = 0; i < d.rows; ++i)
    for (int64_t j = 0; j < d.cols; ++j)
      d.X[static_cast<size_t>(i * d.cols + j)] = d.y[static_cast<size_t>(i)] * (1.0 + j) + wave(i, 0, 2.2) * (j % 3);
  Osc fitted(1, 1);
  ASSERT_EQ(fitted.fit(d), QMX_STATUS_OK);
  ASSERT_EQ(fitted.h->state->n_components_fitted, 1);
  ASSERT_EQ(fitted.h->state->stride, 1);
  const std::vector<unsigned char> bytes = saved(fitted.h);
  EXPECT_EQ(bytes.size(), 8u * ((1 + 8) * 2 + 1 + (1 + 8) * 2));
  const std::vector<double> expected = fitted.apply(d.X, d.rows, d.cols);
  for (const int32_t n : {1, 3}) {
    Osc o(n, 1);
    ASSERT_EQ(load(o.h, bytes, 8), QMX_STATUS_OK);
    EXPECT_EQ(o.apply(d.X, d.rows, d.cols), expected);
    EXPECT_EQ(saved(o.h), bytes);
  }

  // Hand-made states: mean, factors, k, weights, loadings over p features.
  auto state = [](int64_t p, int64_t k, double mean, double factor) {
    qmx_state_writer_s w;
    const std::vector<double> m(static_cast<size_t>(p), mean), f(static_cast<size_t>(p), factor);
    const int64_t values = k > 0 ? p * k : 0;
    const std::vector<double> matrix(static_cast<size_t>(values), 0.25);
    qmx_state_write_f64_array(&w, m.data(), p);
    qmx_state_write_f64_array(&w, f.data(), p);
    qmx_state_write_i64(&w, k);
    qmx_state_write_f64_array(&w, matrix.data(), values);
    qmx_state_write_f64_array(&w, matrix.data(), values);
    return w.bytes;
  };
  struct Case {
    const char* name;
    std::vector<unsigned char> bytes;
    int32_t n_components, scale;
    int64_t p;
    qmx_status_t status;
  };
  const std::vector<unsigned char> good = state(5, 2, 0.0, 1.0);
  const std::vector<unsigned char> empty = state(5, 0, 0.0, 1.0);
  const Case cases[] = {
      {"k = 2 of 5", good, 2, 0, 5, QMX_STATUS_OK},
      {"k above n_components", state(5, 3, 0.0, 1.0), 2, 1, 5, QMX_STATUS_CORRUPT_BUFFER},
      {"k equal to the width", state(3, 3, 0.5, 2.0), 3, 1, 3, QMX_STATUS_CORRUPT_BUFFER},
      {"k negative", state(5, -1, 0.0, 1.0), 2, 1, 5, QMX_STATUS_CORRUPT_BUFFER},
      {"unscaled handle, centred state", state(5, 2, 0.5, 1.0), 2, 0, 5, QMX_STATUS_CORRUPT_BUFFER},
      {"unscaled handle, scaled state", state(5, 2, 0.0, 2.0), 2, 0, 5, QMX_STATUS_CORRUPT_BUFFER},
      {"scaled handle, any mean", state(5, 2, 0.5, 2.0), 2, 1, 5, QMX_STATUS_OK},
      {"other width", good, 2, 0, 6, QMX_STATUS_CORRUPT_BUFFER},
      {"cut matrix", std::vector<unsigned char>(good.begin(), good.end() - 8), 2, 0, 5, QMX_STATUS_CORRUPT_BUFFER},
      {"no k", std::vector<unsigned char>(good.begin(), good.begin() + 96), 2, 0, 5, QMX_STATUS_CORRUPT_BUFFER},
      {"k 0 without empty matrices", std::vector<unsigned char>(empty.begin(), empty.end() - 8), 2, 0, 5,
       QMX_STATUS_CORRUPT_BUFFER},
  };
  for (const Case& c : cases) {
    Osc o(c.n_components, c.scale);
    EXPECT_EQ(load(o.h, c.bytes, c.p), c.status) << c.name;
    int32_t is_fitted = -1;
    EXPECT_EQ(qmx_transform_osc_is_fitted(o.h, &is_fitted), QMX_STATUS_OK);
    EXPECT_EQ(is_fitted, c.status == QMX_STATUS_OK ? 1 : 0) << c.name;
  }
  Osc unfitted(1, 1);
  qmx_state_writer_s w;
  EXPECT_EQ(qmx::estimator::kernel_save(unfitted.h, &w), QMX_STATUS_NOT_FITTED);
  {
    qmx::testing::FailAllocation fail;
    EXPECT_EQ(load(unfitted.h, good, 5), QMX_STATUS_OUT_OF_MEMORY);
  }
}

// The powers of two a fit must carry through exactly, from data near the smallest normal
// doubles (where every square underflows) to data near the largest (where every square
// overflows).
const int kUnitExponents[] = {-1000, -900, -700, -600, -545, -540, -530, -520, -300, -40, -34,
                              -1,    1,    20,   300,  520,  540,  600,  700,  900};

// v times 2^k, every value exactly (the test data stay in the normal range at every k).
std::vector<double> scaled(std::vector<double> v, int k) {
  for (double& e : v) {
    const double s = std::ldexp(e, k);
    EXPECT_EQ(std::ldexp(s, -k), e) << "test value " << e << " not exact at 2^" << k;
    e = s;
  }
  return v;
}

// X or y in other units give the same correction in those units: X times 2^k gives exactly
// 2^k times the corrected spectra, y times 2^k exactly the same ones, over the whole range
// of the doubles. Column deviations near 2^-34 used to count as constant (below an absolute
// 1e-10), raw products below 1e-10 as vanished, and below 2^-511 or above 2^512 squares
// that left the normal range gave another correction with status 0. A state fitted on such
// data saves its deviations and loads again.
TEST(Osc, CorrectionInAnyUnits) {
  Data d = calibration(12, 9);
  for (int64_t i = 0; i < d.rows; ++i) d.X[static_cast<size_t>(i * d.cols)] = 0.7;  // a constant column
  struct Input {
    const char* name;
    bool x, y;
  };
  const Input inputs[] = {{"X", true, false}, {"y", false, true}, {"X and y", true, true}};
  for (const int32_t scale : {1, 0}) {
    Osc base(2, scale);
    ASSERT_EQ(base.fit(d), QMX_STATUS_OK);
    ASSERT_GT(base.h->state->n_components_fitted, 0);
    const std::vector<double> expected = base.apply(d.X, d.rows, d.cols);
    for (const Input& in : inputs) {
      for (const int k : kUnitExponents) {
        SCOPED_TRACE("scale " + std::to_string(scale) + ", " + in.name + " times 2^" + std::to_string(k));
        Data dk = d;
        if (in.x) dk.X = scaled(d.X, k);
        if (in.y) dk.y = scaled(d.y, k);
        const int kx = in.x ? k : 0;
        Osc osc(2, scale);
        ASSERT_EQ(osc.fit(dk), QMX_STATUS_OK);
        EXPECT_EQ(osc.h->state->n_components_fitted, base.h->state->n_components_fitted);
        EXPECT_EQ(osc.apply(dk.X, d.rows, d.cols), scaled(expected, kx));
        Osc reloaded(2, scale);
        ASSERT_EQ(load(reloaded.h, saved(osc.h), d.cols), QMX_STATUS_OK);
        EXPECT_EQ(reloaded.apply(dk.X, d.rows, d.cols), scaled(expected, kx));
      }
    }
    // Units that are no power of two round the data (the raw correction carries that
    // rounding with some amplification), not the decisions.
    for (const double c : {1e-200, 1e200}) {
      SCOPED_TRACE(testing::Message() << "scale " << scale << ", X times " << c);
      Data dc = d;
      for (double& v : dc.X) v *= c;
      Osc osc(2, scale);
      ASSERT_EQ(osc.fit(dc), QMX_STATUS_OK);
      const std::vector<double> out = osc.apply(dc.X, d.rows, d.cols);
      for (size_t at = 0; at < out.size(); ++at) EXPECT_NEAR(out[at] / c, expected[at], 1e-9) << at;
    }
  }
}

// Scaled, each column is judged in its own units: one column in units of its own beside
// the rest, on a large offset, or constant at a large value gives the correction of the
// same data in the column's units, without the offset (within what centring rounds off
// it), or without the column. The test of a constant column used to read the whole
// matrix's unit, so every other column beside one times 1.3e8 or plus 1e9 counted as
// constant and went unscaled (4.6 % off at 1.3e8).
TEST(Osc, ScaledColumnsInUnitsOfTheirOwn) {
  const Data d = calibration(30, 12);
  const int64_t column = 5;
  Osc base(2, 1);
  ASSERT_EQ(base.fit(d), QMX_STATUS_OK);
  const std::vector<double> expected = base.apply(d.X, d.rows, d.cols);
  double lo = expected[0], hi = expected[0];
  for (const double v : expected) lo = std::min(lo, v), hi = std::max(hi, v);
  double c_lo = d.X[column], c_hi = d.X[column];
  for (int64_t i = 0; i < d.rows; ++i) {
    c_lo = std::min(c_lo, d.X[static_cast<size_t>(i * d.cols + column)]);
    c_hi = std::max(c_hi, d.X[static_cast<size_t>(i * d.cols + column)]);
  }
  struct Case {
    double factor, offset;
  };
  const Case cases[] = {{1.3e8, 0.0}, {1e9, 0.0},  {0x1p30, 0.0}, {1e-9, 0.0},
                        {0x1p-30, 0.0}, {1.0, 1e7}, {1.0, 1e9}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "column " << column << " times " << c.factor << " plus " << c.offset);
    Data dc = d;
    for (int64_t i = 0; i < d.rows; ++i) dc.X[static_cast<size_t>(i * d.cols + column)] = c.factor * d.X[static_cast<size_t>(i * d.cols + column)] + c.offset;
    Osc osc(2, 1);
    ASSERT_EQ(osc.fit(dc), QMX_STATUS_OK);
    EXPECT_EQ(osc.h->state->n_components_fitted, base.h->state->n_components_fitted);
    std::vector<double> out = osc.apply(dc.X, d.rows, d.cols);
    for (int64_t i = 0; i < d.rows; ++i) {
      double& v = out[static_cast<size_t>(i * d.cols + column)];
      v = (v - c.offset) / c.factor;
    }
    const double tol = (1e-9 + 200 * c.offset * 0x1p-52 / (c_hi - c_lo)) * (hi - lo);
    for (size_t at = 0; at < out.size(); ++at) EXPECT_NEAR(out[at], expected[at], tol) << at;
  }

  // A constant column at 1e9: the correction of the other columns as without it, and the
  // column itself passed through.
  Data without = d;
  without.cols = d.cols - 1;
  without.X.clear();
  Data with = d;
  for (int64_t i = 0; i < d.rows; ++i) {
    for (int64_t j = 0; j < d.cols; ++j) {
      if (j != column) without.X.push_back(d.X[static_cast<size_t>(i * d.cols + j)]);
    }
    with.X[static_cast<size_t>(i * d.cols + column)] = 1e9;
  }
  Osc reduced(2, 1), constant(2, 1);
  ASSERT_EQ(reduced.fit(without), QMX_STATUS_OK);
  ASSERT_EQ(constant.fit(with), QMX_STATUS_OK);
  const std::vector<double> want = reduced.apply(without.X, d.rows, without.cols);
  const std::vector<double> got = constant.apply(with.X, d.rows, d.cols);
  for (int64_t i = 0; i < d.rows; ++i) {
    for (int64_t j = 0, k = 0; j < d.cols; ++j) {
      const double g = got[static_cast<size_t>(i * d.cols + j)];
      if (j == column) {
        EXPECT_EQ(g, 1e9);
      } else {
        EXPECT_NEAR(g, want[static_cast<size_t>(i * without.cols + k++)], 1e-12);
      }
    }
  }
}

// Scaled data whose deviations fall below the normal range (values near 2^-1060) leave no
// scale factor that keeps its digits or that a saved state may carry: 7, and the handle
// keeps its fit.
TEST(Osc, RefusesScaleFactorsBelowTheNormalRange) {
  const Data d = calibration(12, 9);
  Osc osc(2, 1);
  ASSERT_EQ(osc.fit(d), QMX_STATUS_OK);
  const std::vector<double> before = osc.apply(d.X, d.rows, d.cols);
  Data tiny = d;
  for (double& v : tiny.X) v = std::ldexp(v, -1060);
  EXPECT_EQ(osc.fit(tiny), QMX_STATUS_NUMERICAL_FAILURE);
  EXPECT_EQ(osc.apply(d.X, d.rows, d.cols), before);
}

TEST(Osc, Statuses) {
  qmx_pp_osc_handle_t* h = reinterpret_cast<qmx_pp_osc_handle_t*>(&h);
  EXPECT_EQ(qmx_transform_osc_create(&h, 0, 1), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(qmx_transform_osc_create(nullptr, 1, 1), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_pp_osc_state_new(0, 1), nullptr);

  const Data d = calibration(10, 6);
  Osc osc(1, 1);
  std::vector<double> out(d.X.size());
  const qmx_matrix_view_t X = view(d.X.data(), d.rows, d.cols);
  EXPECT_EQ(qmx_transform_osc_transform(osc.h, X, view(out.data(), d.rows, d.cols)), QMX_STATUS_NOT_FITTED);
  struct Fit {
    const char* name;
    const double* y;
    int64_t n_y, rows, cols;
    qmx_status_t status;
  };
  const Fit fits[] = {
      {"null y", nullptr, 10, 10, 6, QMX_STATUS_NULL_POINTER},
      {"length other than the rows", d.y.data(), 9, 10, 6, QMX_STATUS_SHAPE_MISMATCH},
      {"two rows", d.y.data(), 2, 2, 6, QMX_STATUS_INVALID_ARGUMENT},
      {"one column", d.y.data(), 10, 10, 1, QMX_STATUS_INVALID_ARGUMENT},
  };
  for (const Fit& c : fits) {
    qmx_matrix_view_t v = view(d.X.data(), c.rows, c.cols);
    EXPECT_EQ(qmx_transform_osc_fit(osc.h, c.y, c.n_y, v), c.status) << c.name;
  }
  qmx_matrix_view_t f32 = X;
  f32.dtype = QMX_DTYPE_F32;
  EXPECT_EQ(qmx_transform_osc_fit(osc.h, d.y.data(), 3, f32), QMX_STATUS_DTYPE_MISMATCH);
  EXPECT_EQ(qmx_transform_osc_fit(nullptr, d.y.data(), 10, X), QMX_STATUS_NULL_POINTER);
  // A constant y standardises to zeros: no covariance to work with.
  const std::vector<double> constant(10, 4.0);
  EXPECT_EQ(qmx_transform_osc_fit(osc.h, constant.data(), 10, X), QMX_STATUS_NUMERICAL_FAILURE);
  {
    qmx::testing::FailAllocation fail(3);
    EXPECT_EQ(qmx_transform_osc_fit(osc.h, d.y.data(), 10, X), QMX_STATUS_OUT_OF_MEMORY);
  }
  int32_t fitted = 1;
  EXPECT_EQ(qmx_transform_osc_is_fitted(osc.h, &fitted), QMX_STATUS_OK);
  EXPECT_EQ(fitted, 0);

  // No inverse, fitted or not.
  EXPECT_EQ(qmx_transform_osc_inverse_transform(osc.h, X, X), QMX_STATUS_UNSUPPORTED);
  ASSERT_EQ(qmx_transform_osc_fit(osc.h, d.y.data(), 10, X), QMX_STATUS_OK);
  EXPECT_EQ(qmx_transform_osc_inverse_transform(osc.h, X, view(nullptr, -1, 0)), QMX_STATUS_UNSUPPORTED);
  EXPECT_EQ(qmx_transform_osc_inverse_transform(nullptr, X, X), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_transform_osc_transform(osc.h, view(d.X.data(), 10, 5), view(out.data(), 10, 5)),
            QMX_STATUS_SHAPE_MISMATCH);
  EXPECT_EQ(qmx_transform_osc_transform(osc.h, X, view(out.data(), 10, 5)), QMX_STATUS_SHAPE_MISMATCH);
  EXPECT_EQ(qmx_transform_osc_transform(osc.h, view(d.X.data(), 0, 6), view(out.data(), 0, 6)), QMX_STATUS_OK);
}

TEST(OscEpo, CheckOfXMeasuresItsUnitOnEveryValue) {
  // One pass over X both refuses a value that is not finite and finds X's largest magnitude,
  // which sets the unit the fit works in: wherever the value lies (first, inside the blocks
  // the pass takes at once, or in the last few values after them), a NaN or an infinity is
  // refused and leaves the handle unfitted, and a magnitude near the largest double is found,
  // so that the sums of the fit stay within the doubles.
  const int64_t rows = 6, cols = 3;
  struct Case {
    const char* name;
    double value;
    qmx_status_t status;
  };
  const Case cases[] = {
      {"NaN", std::nan(""), QMX_STATUS_INVALID_ARGUMENT},
      {"+inf", INFINITY, QMX_STATUS_INVALID_ARGUMENT},
      {"-inf", -INFINITY, QMX_STATUS_INVALID_ARGUMENT},
      {"near the largest double", -1.5e308, QMX_STATUS_OK},
  };
  for (const Case& c : cases) {
    for (const int64_t at : {int64_t{0}, int64_t{9}, rows * cols - 1}) {
      std::vector<double> X(rows * cols), d(rows);
      for (int64_t i = 0; i < rows; ++i) {
        d[static_cast<size_t>(i)] = static_cast<double>(i * i);
        for (int64_t j = 0; j < cols; ++j) X[static_cast<size_t>(i * cols + j)] = std::sin(1.0 + i + 2.0 * j);
      }
      X[static_cast<size_t>(at)] = c.value;
      const qmx_matrix_view_t Xv = view(X.data(), rows, cols);
      Epo epo(1);
      EXPECT_EQ(qmx_domain_adaptation_epo_fit(epo.h, d.data(), rows, Xv), c.status) << c.name << " at " << at;
      int32_t fitted = -1;
      EXPECT_EQ(qmx_domain_adaptation_epo_is_fitted(epo.h, &fitted), QMX_STATUS_OK);
      EXPECT_EQ(fitted, c.status == QMX_STATUS_OK ? 1 : 0) << c.name << " at " << at;
      if (c.status != QMX_STATUS_OK) {
        Osc osc(1, 1);
        EXPECT_EQ(qmx_transform_osc_fit(osc.h, d.data(), rows, Xv), c.status) << c.name << " at " << at;
      }
    }
  }
}

TEST(Osc, SizeOfTheWorkingDataIsTheNormInItsUnit) {
  // The rounding level a component is judged by reads the working data's norm in their unit;
  // the one-pass form must give it bit for bit, wherever the values lie: any count (the lanes'
  // tail), units far from 1 either way, zeros beside tiny or subnormal values, values near the
  // largest double and values that are not numbers.
  struct Case {
    const char* name;
    double scale;      // every value times this
    double planted;    // this value at index `at`, when at >= 0
    int64_t at;
  };
  const Case cases[] = {
      {"ordinary", 1.0, 0.0, -1},
      {"large unit", 0x1p19 * 3.0, 0.0, -1},
      {"small unit", 1e-7, 0.0, -1},
      {"units far out", 1e150, 0.0, -1},
      {"units far in", 1e-150, 0.0, -1},
      {"a zero", 1.0, 0.0, 5},
      {"a zero beside a tiny value", 1.0, 1e-140, 7},
      {"a subnormal value", 1.0, 5e-324, 3},
      {"a tiny value in a small unit", 1e-30, 1e-150, 2},
      {"near the largest double", 1.0, -1.5e308, 4},
      {"not a number", 1.0, std::nan(""), 6},
  };
  for (const Case& c : cases) {
    for (const int64_t n : {int64_t{1}, int64_t{3}, int64_t{4}, int64_t{7}, int64_t{8}, int64_t{13}, int64_t{1001}}) {
      std::vector<double> x(static_cast<size_t>(n));
      for (int64_t i = 0; i < n; ++i) x[static_cast<size_t>(i)] = c.scale * std::sin(0.37 * static_cast<double>(i) + 0.1);
      // With a planted value, a zero in the middle too: tiny values are looked for beside zeros.
      if (c.at >= 0 && c.at < n) {
        if (n / 2 != c.at) x[static_cast<size_t>(n / 2)] = 0.0;
        x[static_cast<size_t>(c.at)] = c.planted;
      }
      const double expected = qmx::numerics::norm_in_unit(x.data(), x.size());
      const double got = qmx::pp::osc_norm_in_unit(x.data(), n);
      EXPECT_EQ(std::bit_cast<uint64_t>(got), std::bit_cast<uint64_t>(expected))
          << c.name << ", n = " << n << ": " << got << " against " << expected;
    }
  }
}

TEST(Epo, RemovesTheEffectOfD) {
  // Spectra c_i + d_i b: the slope of every column on d is b.
  const int64_t rows = 8, cols = 5;
  std::vector<double> X(rows * cols), d(rows);
  const double b[] = {0.5, -1.0, 2.0, 0.0, 0.25};
  for (int64_t i = 0; i < rows; ++i) {
    d[static_cast<size_t>(i)] = 20.0 + 1.5 * static_cast<double>(i % 5) - 0.25 * static_cast<double>(i);
    for (int64_t j = 0; j < cols; ++j) {
      X[static_cast<size_t>(i * cols + j)] = 1.0 + 0.1 * j + b[j] * d[static_cast<size_t>(i)];
    }
  }
  for (const int32_t scale : {1, 0}) {
    SCOPED_TRACE(scale);
    Epo epo(scale);
    int32_t fitted = -1;
    EXPECT_EQ(qmx_domain_adaptation_epo_is_fitted(epo.h, &fitted), QMX_STATUS_OK);
    EXPECT_EQ(fitted, 0);
    ASSERT_EQ(qmx_domain_adaptation_epo_fit(epo.h, d.data(), rows, view(X.data(), rows, cols)), QMX_STATUS_OK);
    EXPECT_EQ(qmx_domain_adaptation_epo_is_fitted(epo.h, &fitted), QMX_STATUS_OK);
    EXPECT_EQ(fitted, 1);
    EXPECT_EQ(qmx_domain_adaptation_epo_is_fitted(epo.h, nullptr), QMX_STATUS_NULL_POINTER);
    EXPECT_EQ(qmx_domain_adaptation_epo_is_fitted(nullptr, &fitted), QMX_STATUS_NULL_POINTER);
    const qmx_pp_epo_state_t* s = epo.h->state;
    std::vector<double> out(X.size());
    ASSERT_EQ(qmx_domain_adaptation_epo_transform_with_d(epo.h, d.data(), rows, view(X.data(), rows, cols),
                                                         view(out.data(), rows, cols)),
              QMX_STATUS_OK);
    if (scale == 1) {
      for (int64_t j = 0; j < cols; ++j) EXPECT_NEAR(s->coef[j], b[j], 1e-12) << j;
      // Every corrected spectrum is the one at the mean d.
      for (int64_t i = 0; i < rows; ++i)
        for (int64_t j = 0; j < cols; ++j)
          EXPECT_NEAR(out[static_cast<size_t>(i * cols + j)], 1.0 + 0.1 * j + b[j] * s->d_mean, 1e-11);
    } else {
      EXPECT_EQ(s->d_mean, 0.0);
      EXPECT_EQ(s->mean[0], 0.0);
    }
    // At d equal to the fitted mean nothing changes, exactly.
    const std::vector<double> at_mean(rows, s->d_mean);
    ASSERT_EQ(qmx_domain_adaptation_epo_transform_with_d(epo.h, at_mean.data(), rows, view(X.data(), rows, cols),
                                                         view(out.data(), rows, cols)),
              QMX_STATUS_OK);
    EXPECT_EQ(out, X);
    // Without d the values come back (scaled: (x - mean) + mean, to rounding).
    ASSERT_EQ(qmx_domain_adaptation_epo_transform(epo.h, view(X.data(), rows, cols), view(out.data(), rows, cols)),
              QMX_STATUS_OK);
    for (size_t at = 0; at < X.size(); ++at) EXPECT_NEAR(out[at], X[at], 1e-13 * std::fabs(X[at]));
    std::vector<double> in_place = X;
    ASSERT_EQ(qmx_domain_adaptation_epo_transform(epo.h, view(in_place.data(), rows, cols),
                                                  view(in_place.data(), rows, cols)),
              QMX_STATUS_OK);
    EXPECT_EQ(in_place, out);
  }
}

// X or d in other units give the same correction in those units, over the whole range of
// the doubles: the spread of d is judged in d's unit squared, so values of 2^-40 fit as
// values near 1 do, and a constant d is refused in any units. Below 2^-511 or above 2^512
// the spread of d, a sum of squares, used to leave the normal range: refused, or another
// correction with status 0.
TEST(Epo, CorrectionInAnyUnits) {
  const Data data = calibration(10, 6);
  std::vector<double> d(static_cast<size_t>(data.rows));
  for (int64_t i = 0; i < data.rows; ++i) d[static_cast<size_t>(i)] = 0.5 + 0.3 * wave(i, 0, 1.9);
  // Fits on X and d, and corrects X with d; the status of the fit.
  const auto correct = [&](const std::vector<double>& Xk, const std::vector<double>& dk, std::vector<double>* out) {
    Epo e(1);
    const qmx_matrix_view_t X = view(Xk.data(), data.rows, data.cols);
    const qmx_status_t s = qmx_domain_adaptation_epo_fit(e.h, dk.data(), data.rows, X);
    out->assign(Xk.size(), 0.0);
    if (s == QMX_STATUS_OK) {
      EXPECT_EQ(qmx_domain_adaptation_epo_transform_with_d(e.h, dk.data(), data.rows, X,
                                                           view(out->data(), data.rows, data.cols)),
                QMX_STATUS_OK);
    }
    return s;
  };
  std::vector<double> expected, out;
  ASSERT_EQ(correct(data.X, d, &expected), QMX_STATUS_OK);
  struct Input {
    const char* name;
    bool x, d;
  };
  const Input inputs[] = {{"X", true, false}, {"d", false, true}, {"X and d", true, true}};
  for (const Input& in : inputs) {
    for (const int k : kUnitExponents) {
      SCOPED_TRACE(std::string(in.name) + " times 2^" + std::to_string(k));
      const std::vector<double> Xk = in.x ? scaled(data.X, k) : data.X;
      ASSERT_EQ(correct(Xk, in.d ? scaled(d, k) : d, &out), QMX_STATUS_OK);
      EXPECT_EQ(out, in.x ? scaled(expected, k) : expected);
      if (in.d) {
        Epo e(1);
        const std::vector<double> flat(static_cast<size_t>(data.rows), std::ldexp(0.7, k));
        EXPECT_EQ(qmx_domain_adaptation_epo_fit(e.h, flat.data(), data.rows, view(Xk.data(), data.rows, data.cols)),
                  QMX_STATUS_NUMERICAL_FAILURE);
      }
    }
  }
  // Slopes in X's units per d's beyond the doubles, or below their normal range, where a
  // slope keeps too few digits for values of d in its units: refused.
  for (const int k : {600, -600}) {
    SCOPED_TRACE("X times 2^" + std::to_string(k) + ", d times 2^" + std::to_string(-k));
    EXPECT_EQ(correct(scaled(data.X, k), scaled(d, -k), &out), QMX_STATUS_NUMERICAL_FAILURE);
  }
}

TEST(Epo, StatusesAndSavedState) {
  const int64_t rows = 6, cols = 3;
  std::vector<double> X(rows * cols), d(rows), out(rows * cols);
  for (int64_t i = 0; i < rows; ++i) {
    d[static_cast<size_t>(i)] = static_cast<double>(i * i);
    for (int64_t j = 0; j < cols; ++j) X[static_cast<size_t>(i * cols + j)] = std::sin(1.0 + i + 2.0 * j);
  }
  const qmx_matrix_view_t Xv = view(X.data(), rows, cols);
  const qmx_matrix_view_t outv = view(out.data(), rows, cols);
  Epo epo(1);
  EXPECT_EQ(qmx_domain_adaptation_epo_transform(epo.h, Xv, outv), QMX_STATUS_NOT_FITTED);
  EXPECT_EQ(qmx_domain_adaptation_epo_transform_with_d(epo.h, d.data(), rows, Xv, outv), QMX_STATUS_NOT_FITTED);
  EXPECT_EQ(qmx_domain_adaptation_epo_inverse_transform(epo.h, Xv, outv), QMX_STATUS_UNSUPPORTED);
  const std::vector<double> constant(rows, 2.0);
  EXPECT_EQ(qmx_domain_adaptation_epo_fit(epo.h, constant.data(), rows, Xv), QMX_STATUS_NUMERICAL_FAILURE);
  EXPECT_EQ(qmx_domain_adaptation_epo_fit(epo.h, nullptr, rows, Xv), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_domain_adaptation_epo_fit(epo.h, d.data(), rows - 1, Xv), QMX_STATUS_SHAPE_MISMATCH);
  EXPECT_EQ(qmx_domain_adaptation_epo_fit(epo.h, d.data(), 1, view(X.data(), 1, cols)), QMX_STATUS_INVALID_ARGUMENT);
  ASSERT_EQ(qmx_domain_adaptation_epo_fit(epo.h, d.data(), rows, Xv), QMX_STATUS_OK);
  EXPECT_EQ(qmx_domain_adaptation_epo_inverse_transform(epo.h, Xv, outv), QMX_STATUS_UNSUPPORTED);
  EXPECT_EQ(qmx_domain_adaptation_epo_inverse_transform(nullptr, Xv, outv), QMX_STATUS_NULL_POINTER);

  // transform_with_d: the d tests bracket the view tests.
  qmx_matrix_view_t f32 = Xv;
  f32.dtype = QMX_DTYPE_F32;
  struct Case {
    const char* name;
    const double* d;
    int64_t n_d;
    qmx_matrix_view_t X, out;
    qmx_status_t status;
  };
  const Case cases[] = {
      {"null d", nullptr, rows, Xv, outv, QMX_STATUS_NULL_POINTER},
      {"bad view before the length", d.data(), rows - 1, f32, outv, QMX_STATUS_DTYPE_MISMATCH},
      {"columns differ", d.data(), rows, Xv, view(out.data(), rows, cols - 1), QMX_STATUS_SHAPE_MISMATCH},
      {"length other than the rows", d.data(), rows - 1, Xv, outv, QMX_STATUS_SHAPE_MISMATCH},
      {"other width than fitted", d.data(), rows, view(X.data(), rows, 2), view(out.data(), rows, 2),
       QMX_STATUS_SHAPE_MISMATCH},
      {"ok", d.data(), rows, Xv, outv, QMX_STATUS_OK},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qmx_domain_adaptation_epo_transform_with_d(epo.h, c.d, c.n_d, c.X, c.out), c.status) << c.name;
  }
  EXPECT_EQ(qmx_domain_adaptation_epo_transform_with_d(nullptr, d.data(), rows, Xv, outv), QMX_STATUS_NULL_POINTER);

  // Saved state: mean, d_mean, coef; loads back to identical corrections.
  const std::vector<unsigned char> bytes = saved(epo.h);
  ASSERT_EQ(bytes.size(), 8u * ((1 + cols) + 1 + (1 + cols)));
  std::vector<double> expected(out.size()), again(out.size());
  ASSERT_EQ(qmx_domain_adaptation_epo_transform_with_d(epo.h, d.data(), rows, Xv, view(expected.data(), rows, cols)),
            QMX_STATUS_OK);
  Epo loaded(1);
  ASSERT_EQ(load(loaded.h, bytes, cols), QMX_STATUS_OK);
  ASSERT_EQ(qmx_domain_adaptation_epo_transform_with_d(loaded.h, d.data(), rows, Xv, view(again.data(), rows, cols)),
            QMX_STATUS_OK);
  EXPECT_EQ(again, expected);
  EXPECT_EQ(saved(loaded.h), bytes);

  auto state = [](double mean, double d_mean, int64_t p) {
    qmx_state_writer_s w;
    const std::vector<double> m(static_cast<size_t>(p), mean), c(static_cast<size_t>(p), 0.5);
    qmx_state_write_f64_array(&w, m.data(), p);
    qmx_state_write_f64(&w, d_mean);
    qmx_state_write_f64_array(&w, c.data(), p);
    return w.bytes;
  };
  struct Load {
    const char* name;
    std::vector<unsigned char> bytes;
    int32_t scale;
    int64_t p;
    qmx_status_t status;
  };
  const Load loads[] = {
      {"unscaled", state(0.0, 0.0, 3), 0, 3, QMX_STATUS_OK},
      {"unscaled handle, non-zero d_mean", state(0.0, 1.0, 3), 0, 3, QMX_STATUS_CORRUPT_BUFFER},
      {"unscaled handle, NaN d_mean", state(0.0, std::nan(""), 3), 0, 3, QMX_STATUS_CORRUPT_BUFFER},
      {"unscaled handle, non-zero mean", state(0.5, 0.0, 3), 0, 3, QMX_STATUS_CORRUPT_BUFFER},
      {"scaled handle, any mean", state(0.5, 1.0, 3), 1, 3, QMX_STATUS_OK},
      {"other width", state(0.5, 1.0, 3), 1, 4, QMX_STATUS_CORRUPT_BUFFER},
      {"no d_mean", std::vector<unsigned char>(bytes.begin(), bytes.begin() + 32), 1, 3, QMX_STATUS_CORRUPT_BUFFER},
      {"cut coef", std::vector<unsigned char>(bytes.begin(), bytes.end() - 8), 1, 3, QMX_STATUS_CORRUPT_BUFFER},
  };
  for (const Load& c : loads) {
    Epo e(c.scale);
    EXPECT_EQ(load(e.h, c.bytes, c.p), c.status) << c.name;
  }
  Epo unfitted(0);
  qmx_state_writer_s w;
  EXPECT_EQ(qmx::estimator::kernel_save(unfitted.h, &w), QMX_STATUS_NOT_FITTED);
  qmx_pp_epo_handle_t* h = nullptr;
  EXPECT_EQ(qmx_domain_adaptation_epo_create(nullptr, 1), QMX_STATUS_NULL_POINTER);
  {
    qmx::testing::FailAllocation fail;
    EXPECT_EQ(qmx_domain_adaptation_epo_create(&h, 1), QMX_STATUS_OUT_OF_MEMORY);
    EXPECT_EQ(h, nullptr);
  }
}

}  // namespace
