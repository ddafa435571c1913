#include "sampling/split_common.hpp"

#include <algorithm>
#include <cmath>

#include "core/ordering.hpp"
#include "core/output_guard.hpp"

namespace {

using qmx::sampling::Scratch;
using qmx::sampling::squared_distance;

// Squared distances of rows a0, a1 to four rows b[0..3]. Eight independent sums, each still
// taken over the columns in ascending order, so every pair's value equals squared_distance.
inline void squared_distance_tile(const double* a0, const double* a1, const double* const b[4], int64_t p,
                                  double s0[4], double s1[4]) noexcept {
  double t0[4] = {0.0, 0.0, 0.0, 0.0};
  double t1[4] = {0.0, 0.0, 0.0, 0.0};
  for (int64_t c = 0; c < p; ++c) {
    const double u0 = a0[c];
    const double u1 = a1[c];
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
      const double v = b[k][c];
      const double d0 = u0 - v;
      const double d1 = u1 - v;
      t0[k] += d0 * d0;
      t1[k] += d1 * d1;
    }
  }
  for (int k = 0; k < 4; ++k) {
    s0[k] = t0[k];
    s1[k] = t1[k];
  }
}

// Upper triangle of the Euclidean distance matrix, each pair computed once, rows taken two
// at a time against four at a time so every row read serves eight sums.
void upper_distances(const double* X, int64_t n, int64_t p, double* D) noexcept {
  const auto row = [&](int64_t i) { return X + i * p; };
  int64_t i = 0;
  for (; i + 1 < n; i += 2) {
    const double* a0 = row(i);
    const double* a1 = row(i + 1);
    double* d0 = D + i * n;
    double* d1 = D + (i + 1) * n;
    d0[i + 1] = std::sqrt(squared_distance(a0, a1, p));
    int64_t j = i + 2;
    for (; j + 3 < n; j += 4) {
      const double* const b[4] = {row(j), row(j + 1), row(j + 2), row(j + 3)};
      double s0[4], s1[4];
      squared_distance_tile(a0, a1, b, p, s0, s1);
      for (int k = 0; k < 4; ++k) {
        d0[j + k] = std::sqrt(s0[k]);
        d1[j + k] = std::sqrt(s1[k]);
      }
    }
    for (; j < n; ++j) {
      d0[j] = std::sqrt(squared_distance(a0, row(j), p));
      d1[j] = std::sqrt(squared_distance(a1, row(j), p));
    }
  }
}

// Copies the upper triangle onto the lower one in square tiles (both sides stay in cache)
// and zeroes the diagonal.
void mirror_upper(double* D, int64_t n) noexcept {
  constexpr int64_t kTile = 64;
  for (int64_t ib = 0; ib < n; ib += kTile) {
    const int64_t ie = std::min(n, ib + kTile);
    for (int64_t jb = 0; jb <= ib; jb += kTile) {
      const int64_t je = std::min(n, jb + kTile);
      for (int64_t i = ib; i < ie; ++i) {
        for (int64_t j = jb; j < std::min(je, i); ++j) D[i * n + j] = D[j * n + i];
      }
    }
  }
  for (int64_t i = 0; i < n; ++i) D[i * n + i] = 0.0;
}

// Ranking order: value ascending, equal values by row; NaN after every number so the order
// stays a strict weak ordering.
struct KeyedRow {
  double value;
  int64_t row;
};

bool ranks_before(const KeyedRow& a, const KeyedRow& b) noexcept {
  const int order = qmx::core::compare_nan_last(a.value, b.value);
  return order != 0 ? order < 0 : a.row < b.row;
}

struct LabelledRow {
  int64_t label;
  int64_t row;
};

}  // namespace

qmx_status_t qmx_split_result_alloc(qmx_split_result_t* result, int64_t n_train, int64_t n_test) noexcept {
  if (result == nullptr) return QMX_STATUS_NULL_POINTER;
  if (n_train < 0 || n_test < 0) return QMX_STATUS_INVALID_ARGUMENT;
  qmx_split_result_clear(result);
  if (n_train == 0 && n_test == 0) return QMX_STATUS_OK;
  int64_t total = 0;
  if (!qmx::core::checked_add(n_train, n_test, &total)) return QMX_STATUS_OUT_OF_MEMORY;
  auto* block = qmx::core::xmalloc_array<int64_t>(total);
  if (block == nullptr) return QMX_STATUS_OUT_OF_MEMORY;
  result->storage = block;
  result->n_train = n_train;
  result->n_test = n_test;
  result->train_indices = n_train > 0 ? block : nullptr;
  result->test_indices = n_test > 0 ? block + n_train : nullptr;
  return QMX_STATUS_OK;
}

void qmx_split_result_clear(qmx_split_result_t* result) noexcept {
  if (result == nullptr) return;
  *result = qmx_split_result_t{nullptr, 0, nullptr, 0, nullptr};
}

void qmx_split_result_free(qmx_split_result_t* result) noexcept {
  if (result == nullptr) return;
  std::free(result->storage);
  qmx_split_result_clear(result);
}

qmx_status_t qmx_split_compute_train_test_count(int64_t n, double test_size, int64_t* n_train_out,
                                                int64_t* n_test_out) noexcept {
  if (n_train_out == nullptr || n_test_out == nullptr) return QMX_STATUS_NULL_POINTER;
  *n_train_out = 0;
  *n_test_out = 0;
  if (n <= 1 || !(test_size > 0.0 && test_size < 1.0)) return QMX_STATUS_INVALID_ARGUMENT;
  // test_size < 1 keeps the product below 2^63, so the conversion is exact.
  auto m = static_cast<int64_t>(std::ceil(test_size * static_cast<double>(n)));
  if (m < 1) m = 1;
  if (m < n) {
    *n_test_out = m;
    *n_train_out = n - m;
  } else {
    *n_test_out = n - 1;
    *n_train_out = 1;
  }
  return QMX_STATUS_OK;
}

qmx_status_t qmx_split_euclidean_dist(const double* X, int64_t n, int64_t p, double* D) noexcept {
  if (X == nullptr || D == nullptr) return QMX_STATUS_NULL_POINTER;
  if (n < 1 || p < 0) return QMX_STATUS_INVALID_ARGUMENT;
  upper_distances(X, n, p, D);
  mirror_upper(D, n);
  return QMX_STATUS_OK;
}

qmx_status_t qmx_split_euclidean_dist_to_point(const double* X, int64_t n, int64_t p, const double* point,
                                               double* out) noexcept {
  if (X == nullptr || point == nullptr || out == nullptr) return QMX_STATUS_NULL_POINTER;
  if (n < 1 || p < 0) return QMX_STATUS_INVALID_ARGUMENT;
  for (int64_t i = 0; i < n; ++i) out[i] = std::sqrt(squared_distance(X + i * p, point, p));
  return QMX_STATUS_OK;
}

void qmx_split_normalise_distance_matrix(double* D, int64_t n) noexcept {
  if (D == nullptr || n <= 0) return;
  const int64_t count = n * n;  // the caller holds this many entries
  double largest = 0.0;
  for (int64_t e = 0; e < count; ++e) {
    if (D[e] > largest) largest = D[e];
  }
  if (!(largest > 0.0)) return;
  const double scale = 1.0 / largest;
  for (int64_t e = 0; e < count; ++e) D[e] *= scale;
}

qmx_status_t qmx_split_max_min_selection(const double* D, int64_t n, int64_t n_select, int64_t* selected,
                                         int64_t* rest) noexcept {
  if (D == nullptr || selected == nullptr || rest == nullptr) return QMX_STATUS_NULL_POINTER;
  if (n < 2 || n_select > n || n_select < 2) return QMX_STATUS_INVALID_ARGUMENT;
  Scratch<unsigned char> taken;
  Scratch<double> nearest;  // distance of each row to its nearest selected row
  if (!taken.allocate(n) || !nearest.allocate(n)) return QMX_STATUS_OUT_OF_MEMORY;

  // The first strict maximum in row-major order gives the first two picks.
  int64_t a = 0, b = 0;
  double farthest = D[0];
  for (int64_t i = 0; i < n; ++i) {
    const double* d = D + i * n;
    for (int64_t j = 0; j < n; ++j) {
      if (d[j] > farthest) {
        farthest = d[j];
        a = i;
        b = j;
      }
    }
  }
  if (a == b) {
    a = 0;
    b = 1;
  }
  for (int64_t j = 0; j < n; ++j) taken[j] = 0;
  selected[0] = a;
  selected[1] = b;
  taken[a] = 1;
  taken[b] = 1;
  const double* da = D + a * n;
  const double* db = D + b * n;
  for (int64_t j = 0; j < n; ++j) nearest[j] = db[j] < da[j] ? db[j] : da[j];

  for (int64_t t = 2; t < n_select; ++t) {
    // Max-min rule: the unselected row farthest from the selected set; lowest index on ties.
    int64_t pick = -1;
    for (int64_t j = 0; j < n; ++j) {
      if (taken[j] != 0) continue;
      if (pick < 0 || nearest[j] > nearest[pick]) pick = j;
    }
    if (pick < 0) return QMX_STATUS_NUMERICAL_FAILURE;
    selected[t] = pick;
    taken[pick] = 1;
    const double* dp = D + pick * n;
    for (int64_t k = 0; k < n; ++k) {
      if (taken[k] == 0 && dp[k] < nearest[k]) nearest[k] = dp[k];
    }
  }
  int64_t r = 0;
  for (int64_t j = 0; j < n; ++j) {
    if (taken[j] == 0) rest[r++] = j;
  }
  return QMX_STATUS_OK;
}

qmx_status_t qmx_split_spxy_fold_extract(const int32_t* fold_ids, int64_t n, int32_t fold,
                                         qmx_split_result_t* result) noexcept {
  if (fold_ids == nullptr || result == nullptr) return QMX_STATUS_NULL_POINTER;
  if (n < 1 || fold < 0) return QMX_STATUS_INVALID_ARGUMENT;
  int64_t n_test = 0;
  for (int64_t i = 0; i < n; ++i) n_test += fold_ids[i] == fold ? 1 : 0;
  if (n_test == 0 || n_test == n) return QMX_STATUS_INVALID_ARGUMENT;
  if (const qmx_status_t s = qmx_split_result_alloc(result, n - n_test, n_test); s != QMX_STATUS_OK) return s;
  int64_t tr = 0, te = 0;
  for (int64_t i = 0; i < n; ++i) {
    if (fold_ids[i] == fold) {
      result->test_indices[te++] = i;
    } else {
      result->train_indices[tr++] = i;
    }
  }
  return QMX_STATUS_OK;
}

qmx_status_t qmx_split_spxy_g_fold_extract(const int32_t* fold_ids, int64_t n, int32_t fold,
                                           qmx_split_result_t* result) noexcept {
  return qmx_split_spxy_fold_extract(fold_ids, n, fold, result);
}

qmx_status_t qmx_split_bsgk_extract(const int32_t* fold_ids, int64_t n, int32_t fold,
                                    qmx_split_result_t* result) noexcept {
  return qmx_split_spxy_fold_extract(fold_ids, n, fold, result);
}

namespace qmx::sampling {

qmx_status_t distance_matrix(const double* X, int64_t n, int64_t p, Scratch<double>& D) noexcept {
  // The n x n size is checked in 64 bits before anything is allocated or read.
  if (!D.allocate(n, n)) return QMX_STATUS_OUT_OF_MEMORY;
  // A NaN or an infinity leaves its row's distances NaN, and every max-min choice after them
  // would follow the row order instead of the data.
  if (!all_finite(X, n * p)) return QMX_STATUS_INVALID_ARGUMENT;
  return qmx_split_euclidean_dist(X, n, p, D.get());
}

qmx_status_t number_groups_by_first_appearance(const int64_t* labels, int64_t n, int64_t* group_of_row,
                                               int64_t* n_groups) noexcept {
  *n_groups = 0;
  if (n <= 0) return QMX_STATUS_OK;
  Scratch<LabelledRow> sorted;
  Scratch<int64_t> number_of_run;
  if (!sorted.allocate(n) || !number_of_run.allocate(n)) return QMX_STATUS_OUT_OF_MEMORY;
  for (int64_t i = 0; i < n; ++i) sorted[i] = LabelledRow{labels[i], i};
  std::sort(sorted.get(), sorted.get() + n, [](const LabelledRow& a, const LabelledRow& b) {
    return a.label < b.label || (a.label == b.label && a.row < b.row);
  });
  // Runs of equal labels, numbered in label order for now.
  int64_t runs = 0;
  for (int64_t e = 0; e < n; ++e) {
    if (e > 0 && sorted[e].label != sorted[e - 1].label) ++runs;
    group_of_row[sorted[e].row] = runs;
  }
  ++runs;
  for (int64_t r = 0; r < runs; ++r) number_of_run[r] = -1;
  // Walking the rows in order meets each run first at its first appearance.
  int64_t next = 0;
  for (int64_t i = 0; i < n; ++i) {
    int64_t& number = number_of_run[group_of_row[i]];
    if (number < 0) number = next++;
    group_of_row[i] = number;
  }
  *n_groups = next;
  return QMX_STATUS_OK;
}

qmx_status_t order_rows_by_value(const double* values, int64_t n, int64_t* order) noexcept {
  if (n <= 0) return QMX_STATUS_OK;
  Scratch<KeyedRow> keyed;
  if (!keyed.allocate(n)) return QMX_STATUS_OUT_OF_MEMORY;
  for (int64_t i = 0; i < n; ++i) keyed[i] = KeyedRow{values[i], i};
  std::sort(keyed.get(), keyed.get() + n, ranks_before);
  for (int64_t r = 0; r < n; ++r) order[r] = keyed[r].row;
  return QMX_STATUS_OK;
}

void uniform_bins(const double* y, int64_t n, int32_t B, int32_t* bin) noexcept {
  if (n <= 0) return;
  double lo = y[0], hi = y[0];
  for (int64_t i = 1; i < n; ++i) {
    lo = std::min(lo, y[i]);
    hi = std::max(hi, y[i]);
  }
  if (!(hi - lo > 0.0)) {
    for (int64_t i = 0; i < n; ++i) bin[i] = 0;
    return;
  }
  const double scale = static_cast<double>(B) / (hi - lo);
  for (int64_t i = 0; i < n; ++i) {
    // Clamped as a double: a range that overflows to infinity must not reach the conversion.
    const double b = std::floor((y[i] - lo) * scale);
    bin[i] = !(b > 0.0) ? 0 : (b >= static_cast<double>(B - 1) ? B - 1 : static_cast<int32_t>(b));
  }
}

bool all_finite(const double* values, int64_t n) noexcept {
  if (n <= 0) return true;
  // The output guard's block scan: a few vector instructions a value, where a test per value
  // would cost as much as a distance matrix on narrow rows.
  const qmx_matrix_view_t row{const_cast<double*>(values), 1, n, n, 1, QMX_DTYPE_F64, 0};
  return !core::first_non_finite(row).found();
}

}  // namespace qmx::sampling
