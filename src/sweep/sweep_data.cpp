#include "sweep/sweep_data.hpp"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "core/ordering.hpp"
#include "core/simd.hpp"
#include "sweep/moment_merge.hpp"
#include "sweep/moment_stats.hpp"

namespace qmx::core {
namespace {

template <class T>
qmx_status_t copy_typed(Context* ctx, const qmx_matrix_view_t& view, const char* name, const double* less_row,
                        std::vector<double>& out) {
  std::vector<double> next(static_cast<size_t>(view.rows * view.cols));
  const T* data = static_cast<const T*>(view.data);
  double* dst = next.data();
  for (int64_t i = 0; i < view.rows; ++i) {
    const T* row = data + i * view.row_stride;
    for (int64_t j = 0; j < view.cols; ++j) {
      const double v = static_cast<double>(row[j * view.col_stride]);
      // NaN and both infinities fail |v| <= DBL_MAX.
      if (!(std::fabs(v) <= DBL_MAX)) {
        set_errorf(ctx, "%s contains NaN or Inf", name);
        return QMX_STATUS_INVALID_ARGUMENT;
      }
      *dst++ = less_row != nullptr ? v - less_row[j] : v;
    }
  }
  out = std::move(next);
  return QMX_STATUS_OK;
}

// The column test of sums_carry_every_row. A set of N values with median m, k of them away
// from it, passes where their squared distances from m add up to at most kSubtractionSpread N
// s^2, s being the median of the k distances: where s >= t, t^2 being that sum over
// kSubtractionSpread N, that is where at most floor(k / 2) of the k lie nearer m than t. The
// spread itself then needs no selection of its own. Distances are taken in the unit 2^e of
// the largest (exact: scaled data give the same quotients, and no square overflows). One value
// away from rows that are all equal (k = 1, N >= 3) is measured against nothing: such a column
// has no typical spread, and that row is the farthest there is. An infinite value leaves
// nothing a sum carries; a NaN is left to the fits, which refuse it whatever their route.

// The unit of distances whose largest is `largest` (finite, not zero): a power of two that
// puts it in [1, 2) where the doubles allow (in [1, 4) at their top, below 1 at their bottom).
double distance_unit(double largest) {
  uint64_t bits = 0;
  std::memcpy(&bits, &largest, sizeof bits);
  const auto biased = static_cast<int64_t>((bits >> 52) & 0x7ff);
  const uint64_t unit = static_cast<uint64_t>(2046 - std::clamp<int64_t>(biased, 1, 2045)) << 52;
  double out = 0.0;
  std::memcpy(&out, &unit, sizeof out);
  return out;
}

// The verdict on a set of `count` values, `away` of them away from the median and `near` of
// those nearer it than t.
bool spread_verdict(int64_t count, int64_t away, int64_t near) {
  if (away == 1) return count < 3;
  return near <= away / 2;
}

double nearness(double squares, int64_t count) {
  return squares / (kSubtractionSpread * static_cast<double>(count));
}

// The value of rank k of v[0 .. n) (v reordered, no NaN): Hoare's selection about the median of
// three, handing over to std::nth_element past a round count no ordinary data reach.
double select_rank(double* v, int64_t n, int64_t k) {
  int64_t lo = 0, hi = n - 1;
  for (int rounds = 0; hi > lo; ++rounds) {
    if (rounds == 64) {
      std::nth_element(v + lo, v + k, v + hi + 1);
      return v[k];
    }
    const int64_t mid = lo + (hi - lo) / 2;
    if (v[mid] < v[lo]) std::swap(v[mid], v[lo]);
    if (v[hi] < v[lo]) std::swap(v[hi], v[lo]);
    if (v[hi] < v[mid]) std::swap(v[hi], v[mid]);
    const double pivot = v[mid];
    int64_t i = lo, j = hi;
    while (i <= j) {
      while (v[i] < pivot) ++i;
      while (pivot < v[j]) --j;
      if (i <= j) std::swap(v[i++], v[j--]);
    }
    // [lo, j] <= pivot <= [i, hi], and what lies between equals it.
    if (k <= j) {
      hi = j;
    } else if (k >= i) {
      lo = i;
    } else {
      return v[k];
    }
  }
  return v[k];
}

// The whole column's test on column j of `data` (n rows; v is scratch).
template <class T>
bool column_carried(const qmx_matrix_view_t& view, int64_t j, std::vector<double>& v) {
  const int64_t n = view.rows;
  if (n < 2) return true;
  const T* data = static_cast<const T*>(view.data) + j * view.col_stride;
  v.resize(static_cast<size_t>(n));
  double low = static_cast<double>(data[0]), high = low;
  bool nan = false;
  for (int64_t i = 0; i < n; ++i) {
    const double x = static_cast<double>(data[i * view.row_stride]);
    v[static_cast<size_t>(i)] = x;
    low = x < low ? x : low;
    high = x > high ? x : high;
    nan = nan || x != x;
  }
  if (nan) return true;
  const double m = select_rank(v.data(), n, n / 2);
  const double largest = std::max(m - low, high - m);
  if (!(largest <= DBL_MAX)) return false;
  if (largest == 0.0) return true;
  const double unit = distance_unit(largest);
  // Every scaled distance is below 4, so t^2 < 16 / kSubtractionSpread: counting the values
  // nearer than that settles most columns in the same pass.
  const double wide = 16.0 / kSubtractionSpread;
  double squares = 0.0;
  int64_t away = 0, near = 0;
  for (const double x : v) {
    const double d = (x - m) * unit;
    squares += d * d;
    away += x != m ? 1 : 0;
    near += x != m && d * d < wide ? 1 : 0;
  }
  if (away == 1 || near <= away / 2) return spread_verdict(n, away, near);
  const double t2 = nearness(squares, n);
  near = 0;
  for (const double x : v) {
    const double d = (x - m) * unit;
    near += x != m && d * d < t2 ? 1 : 0;
  }
  return spread_verdict(n, away, near);
}

// A column's values in ascending order, each with its row's fold: the whole column's test and
// every training fold's are read from one sort. The rows a fold leaves out move its median by
// as many places as lie before it, and its near values are those around that place.
struct Ranked {
  double value;
  int32_t fold;
};

// The test on the entries of `e` (ascending) outside fold `left_out` (-1: none), `count` of
// them; `left_out_at` lists the positions of that fold's entries, ascending.
bool ranked_set_carried(const std::vector<Ranked>& e, int32_t left_out, int64_t count,
                        const std::vector<int64_t>& left_out_at) {
  if (count < 2) return true;
  const auto n = static_cast<int64_t>(e.size());
  const auto value = [&](int64_t i) { return e[static_cast<size_t>(i)].value; };
  const auto kept = [&](int64_t i) { return e[static_cast<size_t>(i)].fold != left_out; };
  int64_t at = count / 2;
  for (const int64_t i : left_out_at) {
    if (i > at) break;
    ++at;
  }
  const double m = value(at);
  int64_t first = 0, last = n - 1;
  while (!kept(first)) ++first;
  while (!kept(last)) --last;
  const double largest = std::max(m - value(first), value(last) - m);
  if (!(largest <= DBL_MAX)) return false;
  if (largest == 0.0) return true;
  const double unit = distance_unit(largest);
  int64_t below = at, above = at + 1, equal = 0;
  while (below > 0 && value(below - 1) == m) --below;
  while (above < n && value(above) == m) ++above;
  for (int64_t i = below; i < above; ++i) equal += kept(i) ? 1 : 0;
  const int64_t away = count - equal;
  if (away == 1) return spread_verdict(count, away, 0);
  double squares = 0.0;
  for (int64_t i = 0; i < n; ++i) {
    if (!kept(i)) continue;
    const double d = (value(i) - m) * unit;
    squares += d * d;
  }
  const double t2 = nearness(squares, count);
  // Outward from the median on each side, distances grow: the near ones come first.
  int64_t near = 0;
  for (int64_t i = below - 1; i >= 0 && near <= away / 2; --i) {
    const double d = (value(i) - m) * unit;
    if (!(d * d < t2)) break;
    near += kept(i) ? 1 : 0;
  }
  for (int64_t i = above; i < n && near <= away / 2; ++i) {
    const double d = (value(i) - m) * unit;
    if (!(d * d < t2)) break;
    near += kept(i) ? 1 : 0;
  }
  return spread_verdict(count, away, near);
}

// The whole column and each fold's training rows on `e`, the column's values with their folds
// (sorted here).
bool ranked_column_carried(std::vector<Ranked>& e, const SweepFolds& folds,
                           std::vector<std::vector<int64_t>>& left_out_at) {
  bool nan = false;
  for (const Ranked& r : e) nan = nan || r.value != r.value;
  if (nan) return true;
  std::sort(e.begin(), e.end(), [](const Ranked& a, const Ranked& b) { return a.value < b.value; });
  const auto n = static_cast<int64_t>(e.size());
  left_out_at.resize(static_cast<size_t>(folds.count));
  for (std::vector<int64_t>& at : left_out_at) at.clear();
  for (int64_t i = 0; i < n; ++i) left_out_at[static_cast<size_t>(e[static_cast<size_t>(i)].fold)].push_back(i);
  static const std::vector<int64_t> kNone;
  if (!ranked_set_carried(e, -1, n, kNone)) return false;
  for (int32_t f = 0; f < folds.count; ++f) {
    const std::vector<int64_t>& at = left_out_at[static_cast<size_t>(f)];
    if (!ranked_set_carried(e, f, n - static_cast<int64_t>(at.size()), at)) return false;
  }
  return true;
}

// Certificates that the whole column and every set of at least n_min of its rows (every
// training fold) pass the test, read from counts of the column's values in cells, in two
// passes over the values and without a selection; the exact tests decide the columns they
// leave open. A value counted in cell i lies in [i - 1, i + 2] (in cells: rounding moves its
// index by one at most), so the values within r cells of a point lie in 2 r + 3 consecutive
// cells. A set T of N >= n_min rows passes where fewer than (N - 1) / 2 of its values lie
// within t_T of its median m_T (t_T as in the test).
//
// Few rows (below kGridRows): each column on its own, its values staying in the cache, over 32
// cells of its range. t_T is at most the range over 32 (no distance exceeds the range), one
// cell: where no 5 consecutive cells hold more than (n_min - 1) / 2 values, every set passes
// (the range certificate).
//
// Many rows: every column at once, reading the rows in order, over cells t / r wide (finer
// where more rows pay for them), V being the column's sum of squared distances from its mean
// (at least every set's own) and t^2 = 2 V / (kSubtractionSpread n_min). t_T <= t, since
// sum((x - m_T)^2) <= 2 V (a median lies within a standard deviation of the mean); m_T is one
// of the column's values of rank floor(n_min / 2) .. floor(n_min / 2) + n - n_min, in the cells
// L .. U that hold those ranks, so the values within t of it lie in 2 r + 3 consecutive cells
// within [L - 2 - r, U + 3 + r]: where no such run holds more than (n_min - 1) / 2 values,
// every set passes (the spread certificate). Where that fails (tails that swell V), the cells
// bound the sums themselves: a value of cell i lies at most max(U - i, i - L) + 3 cells from
// m_T, and one past the cells (a column wider than kMaxCells takes them about its mean, the
// values outside counted in a cell at each end) that much more; and where no R consecutive
// cells hold floor(n_min / 2) + 1 values, those of T within its median distance s_T of m_T
// (the zeros and the nearer half of the others) span at least R - 4 cells, so that
// 2 s_T >= R - 4 cells. Every set passes where the bounded sum is at most
// kSubtractionSpread n_min ((R - 4) / 2)^2 (the sums certificate).
//
// With folds, whose exact tests take a sort, a column both leave open (and a column of few
// rows the range certificate leaves open) is counted again on its own over cells t / 8 wide:
// a long tail swells V, and with it t, well past any set's own t_T. Where that still fails,
// each training set is bounded on its own (fold_sets_certified).
constexpr int64_t kGridRows = 256;
constexpr int64_t kFewRowCells = 32;
constexpr int64_t kMaxCells = 1024;

// The range certificate's cells over a column of finite values between `low` and `high`.
template <class T>
bool range_cells_certified(const T* x, int64_t n, int64_t stride, int64_t n_min, double low, double high) {
  const T* const last_value = x + (n - 1) * stride;
  const double range = high - low;
  if (range == 0.0) return true;  // constant: every set's distances are zero
  if (!(range <= DBL_MAX)) return false;
  // A range below 32 / DBL_MAX (subnormal ones among them) puts the cells per unit past the
  // doubles, and 0 x inf would index a cell: there each distance is first scaled up by the
  // range's power-of-two unit (exact), so the cells are those of the same distances.
  double unit = 1.0;
  double per_cell = static_cast<double>(kFewRowCells) / range;
  if (!(per_cell <= DBL_MAX)) {
    unit = distance_unit(range);
    per_cell = static_cast<double>(kFewRowCells) / (range * unit);
  }
  const double last = static_cast<double>(kFewRowCells - 1);
  uint32_t count[kFewRowCells] = {};
  for (const T* at = x;; at += stride) {
    ++count[static_cast<int64_t>(std::min((static_cast<double>(*at) - low) * unit * per_cell, last))];
    if (at == last_value) break;
  }
  constexpr int64_t kRun = 2 * (kFewRowCells / 32) + 3;
  int64_t held = 0;
  for (int64_t b = 0; b < kRun; ++b) held += count[b];
  int64_t most = held;
  for (int64_t b = kRun; b < kFewRowCells; ++b) {
    held += static_cast<int64_t>(count[b]) - static_cast<int64_t>(count[b - kRun]);
    most = std::max(most, held);
  }
  return 2 * most <= n_min - 1;
}

// The range certificate of a column of n < kGridRows values, `stride` apart.
template <class T>
bool range_certified(const T* x, int64_t n, int64_t stride, int64_t n_min) {
  if (n_min < 2 || n_min > n) return false;
  // The column read by a pointer stepped from value to value, never past the last.
  const T* const last_value = x + (n - 1) * stride;
  double low = static_cast<double>(x[0]), high = low, sum = low;
  for (const T* at = x; at != last_value;) {
    at += stride;
    const double v = static_cast<double>(*at);
    low = std::min(low, v);
    high = std::max(high, v);
    sum += v;
  }
  // A value that is not finite (a NaN leaves the bounds as they may be, not the sum), or a
  // sum past the doubles, leaves the column to the exact tests.
  if (!std::isfinite(sum)) return false;
  return range_cells_certified(x, n, stride, n_min, low, high);
}

// range_certified over four neighbouring columns of doubles (n >= 2 rows, `stride` apart), one
// per lane, each lane taking its column's operations in range_certified's order: the columns it
// certifies, as bits. A lane whose cells would need the range's unit is left uncertified (the
// column then takes range_certified alone). Rows of few columns are read four columns a load
// instead of one value a row.
template <class V4>
QMX_ALWAYS_INLINE int four_columns_certified(const double* x, int64_t n, int64_t stride, int64_t n_min) noexcept {
  static_assert(simd::kLanes<V4> == 4, "one column per lane, four lanes");
  using I4 = int32_t __attribute__((vector_size(16)));
  V4 low = simd::load<V4>(x), high = low, sum = low;
  for (int64_t i = 1; i < n; ++i) {
    const V4 v = simd::load<V4>(x + i * stride);
    low = v < low ? v : low;
    high = v > high ? v : high;
    sum = sum + v;
  }
  int certified = 0;
  V4 per_cell = simd::zero<V4>();
  for (int l = 0; l < 4; ++l) {
    const double range = high[l] - low[l];
    if (!std::isfinite(sum[l])) continue;
    if (range == 0.0) {
      certified |= 1 << l;
      continue;
    }
    const double cells = static_cast<double>(kFewRowCells) / range;
    if (range <= DBL_MAX && cells <= DBL_MAX) per_cell[l] = cells;
  }
  uint32_t count[kFewRowCells * 4] = {};
  const V4 last = simd::splat<V4>(static_cast<double>(kFewRowCells - 1));
  const I4 lane = {0, 1, 2, 3};
  for (int64_t i = 0; i < n; ++i) {
    V4 u = (simd::load<V4>(x + i * stride) - low) * per_cell;
    // A lane left uncertified may hold NaN here (inf x 0): it counts in the last cell, unread.
    u = u < last ? u : last;
    const I4 at = (__builtin_convertvector(u, I4) << 2) + lane;
    ++count[at[0]];
    ++count[at[1]];
    ++count[at[2]];
    ++count[at[3]];
  }
  constexpr int64_t kRun = 2 * (kFewRowCells / 32) + 3;
  const auto cell = [&](int64_t b) {
    I4 c;
    __builtin_memcpy(&c, count + 4 * b, sizeof c);
    return c;
  };
  I4 held = {0, 0, 0, 0};
  for (int64_t b = 0; b < kRun; ++b) held += cell(b);
  I4 most = held;
  for (int64_t b = kRun; b < kFewRowCells; ++b) {
    held += cell(b) - cell(b - kRun);
    most = held > most ? held : most;
  }
  for (int l = 0; l < 4; ++l) {
    if (per_cell[l] > 0.0 && 2 * static_cast<int64_t>(most[l]) <= n_min - 1) certified |= 1 << l;
  }
  return certified;
}

QMX_TARGET_AVX2 int four_columns_certified_avx2(const double* x, int64_t n, int64_t stride, int64_t n_min) noexcept {
  return four_columns_certified<simd::V4>(x, n, stride, n_min);
}

// The columns of a row-major view of doubles that range_certified certifies, four at a time
// (empty where the view or the processor does not allow it).
template <class T>
std::vector<char> columns_range_certified(const qmx_matrix_view_t& view, int64_t n_min) {
  std::vector<char> certified;
  if constexpr (std::is_same_v<T, double>) {
    if (view.col_stride != 1 || view.cols < 4 || view.rows < 2 || n_min < 2 || n_min > view.rows ||
        simd::native_isa() != simd::Isa::kAvx2) {
      return certified;
    }
    certified.assign(static_cast<size_t>(view.cols), 0);
    const auto* data = static_cast<const double*>(view.data);
    for (int64_t j = 0; j + 4 <= view.cols; j += 4) {
      const int bits = four_columns_certified_avx2(data + j, view.rows, view.row_stride, n_min);
      for (int l = 0; l < 4; ++l) certified[static_cast<size_t>(j + l)] = static_cast<char>((bits >> l) & 1);
    }
  }
  return certified;
}

// Cells t / r wide over one column from its range and its sums about its first value: where
// they begin (one cell below the first inner one), cells per unit and how many (none where the
// sums or the cells leave the doubles: the exact tests decide).
struct CellLayout {
  double base = 0.0;
  double width = 0.0;
  double per_cell = 0.0;
  int64_t count = 0;
};

CellLayout cell_layout(double low, double high, double origin, double sum, double squares, int64_t n, int64_t n_min,
                       int64_t r) {
  const double rows = static_cast<double>(n);
  // Squares below the normal range round by up to 2^-1075 each, not by eps of their size: the
  // rounding term below covers them only where the sum of squares is n 2^-1022 or more.
  if (!(squares >= rows * 0x1p-1022)) return {};
  // V from the sums about the first row, with their rounding (below 4 (n + 2) eps of the sum
  // of squares).
  const double v = squares - sum * (sum / rows) + 4.0 * (rows + 2.0) * DBL_EPSILON * squares;
  const double bound = 2.0 * v * (1.0 + 0x1p-20);
  const double t = std::sqrt(bound / (kSubtractionSpread * static_cast<double>(n_min)));
  const double width = t / static_cast<double>(r);
  const double span = (high - low) / width;
  if (!(width > 0.0) || !std::isfinite(bound) || !std::isfinite(span) || !std::isfinite(1.0 / width)) return {};
  CellLayout out;
  out.count = kMaxCells;
  if (span <= static_cast<double>(kMaxCells - 4)) {
    out.count = static_cast<int64_t>(span) + 4;
    out.base = low - width;
  } else {
    out.base = origin + sum / rows - static_cast<double>(kMaxCells / 2) * width;
  }
  out.width = width;
  out.per_cell = 1.0 / width;
  return out;
}

// The spread certificate on a column's C cells, r to t: whether it holds, whether the medians
// lie among the inner cells, and the cells L .. U that hold them. With inner medians, `prefix`
// is left holding the running counts, of every cell where `whole`, else as far as it reads.
struct CellRuns {
  bool certified = false;
  bool inner = false;
  int64_t L = 0;
  int64_t U = 0;
};

CellRuns cell_runs(const uint32_t* cnt, int64_t C, int64_t n, int64_t n_min, int64_t r, bool whole,
                   std::vector<int64_t>& prefix) {
  CellRuns out;
  // A median among the values past the cells: no cell bounds it.
  const int64_t half = n_min / 2, last = half + n - n_min;
  if (half < cnt[0] || last >= n - cnt[C - 1]) return out;
  out.inner = true;
  prefix.resize(static_cast<size_t>(C + 1));
  prefix[0] = 0;
  int64_t b = 0;
  for (; prefix[b] <= half; ++b) prefix[b + 1] = prefix[b] + cnt[b];
  out.L = b - 1;
  for (; prefix[b] <= last; ++b) prefix[b + 1] = prefix[b] + cnt[b];
  out.U = b - 1;
  const int64_t run = 2 * r + 3;
  const int64_t from = std::max<int64_t>(0, out.L - 2 - r), to = std::min(C - run, out.U + 4 + r - run);
  const int64_t end = whole ? C : std::max(b, std::min(C, to + run));
  for (; b < end; ++b) prefix[b + 1] = prefix[b] + cnt[b];
  int64_t most = from <= to ? 0 : n;
  for (int64_t a = from; a <= to; ++a) most = std::max(most, prefix[a + run] - prefix[a]);
  out.certified = 2 * most <= n_min - 1;
  return out;
}

// A column's range and its sums about its first value.
struct ColumnSums {
  double low = 0.0;
  double high = 0.0;
  double origin = 0.0;
  double sum = 0.0;
  double squares = 0.0;
};

template <class T>
ColumnSums column_sums(const T* x, int64_t n, int64_t stride) {
  ColumnSums c;
  c.origin = c.low = c.high = static_cast<double>(x[0]);
  for (int64_t i = 1; i < n; ++i) {
    const double v = static_cast<double>(x[i * stride]);
    c.low = std::min(c.low, v);
    c.high = std::max(c.high, v);
    const double d = v - c.origin;
    c.sum += d;
    c.squares += d * d;
  }
  return c;
}

// The spread certificate of one column alone over cells t / kFineCells wide: a long tail swells
// V and with it t, so that coarse cells each hold much of the bulk although few values lie
// within any set's own t_T of its median.
constexpr int64_t kFineCells = 8;
constexpr int64_t kFineRows = 128;

struct FineCells {
  std::vector<uint32_t> count;
  std::vector<int64_t> prefix;
  std::vector<uint32_t> fold_count;  // K x the cells about the medians, fold by fold
  std::vector<int64_t> fold_under;   // each fold's values below those cells
  std::vector<double> fold_sum;
  std::vector<double> fold_squares;
};

// Folds up to this many are counted cell by cell, each training set on its own, over the cells
// within kSetReach of those that hold the sets' medians.
constexpr int32_t kFoldSets = 16;
constexpr int64_t kSetReach = 4 * kFineCells;

// Each training set T (and the whole column) on its own, from the fine cells of the column
// and of each fold. Every set's median m_T is one of the values of the column's ranks the
// cells L .. U hold (as in cell_runs); T's value of its rank lies in the cell c_T, so that
// m_T - o (o the first value) is in [e_lo, e_hi], a cell more each side with the rounding of
// the ends. sum((x - m_T)^2) over T, convex in m_T, is at most its larger value at those ends,
// read from T's sums about o (the whole column's less the fold's), with the rounding of the
// sums and of their combination (below 4 (n + 8) eps of the sizes of their terms). With t_T^2
// that bound over kSubtractionSpread N and k > t_T / w, T's values within t_T of m_T lie in
// cells c_T - k - 3 .. c_T + k + 3; T passes where those hold at most (N - 1) / 2 of its values.
template <class T>
bool fold_sets_certified(const T* x, int64_t n, int64_t stride, const ColumnSums& c, const CellLayout& cells,
                         const CellRuns& runs, const SweepFolds& folds, FineCells& s) {
  const int32_t K = folds.count;
  const int64_t C = cells.count;
  const int64_t first = std::max<int64_t>(0, runs.L - kSetReach - 3);
  const int64_t last = std::min(C - 1, runs.U + kSetReach + 3);
  const int64_t span = last - first + 1;
  s.fold_count.assign(static_cast<size_t>(K * span), 0);
  s.fold_under.assign(static_cast<size_t>(K), 0);
  s.fold_sum.assign(static_cast<size_t>(K), 0.0);
  s.fold_squares.assign(static_cast<size_t>(K), 0.0);
  const double top = static_cast<double>(C - 1);
  double absolute = 0.0;
  for (int64_t i = 0; i < n; ++i) {
    const double v = static_cast<double>(x[i * stride]);
    const auto u = static_cast<int64_t>(std::max(0.0, std::min((v - cells.base) * cells.per_cell, top)));
    const auto f = static_cast<size_t>(folds.fold_of_row[static_cast<size_t>(i)]);
    if (u < first) {
      ++s.fold_under[f];
    } else if (u <= last) {
      ++s.fold_count[f * static_cast<size_t>(span) + static_cast<size_t>(u - first)];
    }
    const double d = v - c.origin;
    s.fold_sum[f] += d;
    s.fold_squares[f] += d * d;
    absolute += std::fabs(d);
  }
  const double rows = static_cast<double>(n);
  const double from_origin = cells.base - c.origin;
  const double slack = 4.0 * DBL_EPSILON * (std::fabs(from_origin) + static_cast<double>(C + 2) * cells.width);
  for (int32_t f = -1; f < K; ++f) {
    const uint32_t* out = f < 0 ? nullptr : s.fold_count.data() + static_cast<size_t>(f) * static_cast<size_t>(span);
    const auto held = [&](int64_t b) {
      return static_cast<int64_t>(s.count[static_cast<size_t>(b)]) -
             (out != nullptr ? static_cast<int64_t>(out[b - first]) : 0);
    };
    const int64_t N = n - (f < 0 ? 0 : static_cast<int64_t>(folds.test_rows[static_cast<size_t>(f)].size()));
    if (N < 2) return false;
    int64_t below = s.prefix[static_cast<size_t>(first)] - (f < 0 ? 0 : s.fold_under[static_cast<size_t>(f)]);
    int64_t cT = first;
    for (; cT <= last; ++cT) {
      below += held(cT);
      if (below > N / 2) break;
    }
    // A median in an end cell, which may hold values past the cells: no cell bounds it.
    if (cT > last || cT <= 0 || cT >= C - 1) return false;
    const double e_lo = from_origin + static_cast<double>(cT - 1) * cells.width - slack;
    const double e_hi = from_origin + static_cast<double>(cT + 2) * cells.width + slack;
    const double sum = c.sum - (f < 0 ? 0.0 : s.fold_sum[static_cast<size_t>(f)]);
    const double squares = c.squares - (f < 0 ? 0.0 : s.fold_squares[static_cast<size_t>(f)]);
    const double count = static_cast<double>(N);
    const auto about = [&](double e) { return squares - 2.0 * e * sum + count * e * e; };
    const double e = std::max(std::fabs(e_lo), std::fabs(e_hi));
    const double sizes = 2.0 * c.squares + 4.0 * e * absolute + count * e * e;
    const double bound =
        (std::max(about(e_lo), about(e_hi)) + 4.0 * (rows + 8.0) * DBL_EPSILON * sizes) * (1.0 + 0x1p-20);
    const double reach = std::sqrt(bound / (kSubtractionSpread * count)) / cells.width * (1.0 + 0x1p-30);
    if (!(reach < static_cast<double>(kSetReach))) return false;
    const int64_t k = static_cast<int64_t>(reach) + 1;
    int64_t near = 0;
    for (int64_t b = std::max(first, cT - k - 3); b <= std::min(last, cT + k + 3); ++b) near += held(b);
    if (2 * near > N - 1) return false;
  }
  return true;
}

template <class T>
bool finely_certified(const T* x, int64_t n, int64_t stride, const ColumnSums& c, int64_t n_min,
                      const SweepFolds& folds, FineCells& scratch) {
  if (n_min < 2 || n_min > n || n > INT32_MAX) return false;
  if (!std::isfinite(c.squares) || !std::isfinite(c.sum)) return false;
  if (c.low == c.high) return true;  // constant: every set's distances are zero
  const CellLayout cells = cell_layout(c.low, c.high, c.origin, c.sum, c.squares, n, n_min, kFineCells);
  if (cells.count == 0) return false;
  scratch.count.assign(static_cast<size_t>(cells.count), 0);
  const double top = static_cast<double>(cells.count - 1);
  for (int64_t i = 0; i < n; ++i) {
    const double u = std::max(0.0, std::min((static_cast<double>(x[i * stride]) - cells.base) * cells.per_cell, top));
    ++scratch.count[static_cast<size_t>(static_cast<int64_t>(u))];
  }
  const CellRuns runs = cell_runs(scratch.count.data(), cells.count, n, n_min, kFineCells, false, scratch.prefix);
  if (runs.certified) return true;
  return runs.inner && folds.count <= kFoldSets && fold_sets_certified(x, n, stride, c, cells, runs, folds, scratch);
}

// The spread and sums certificates of every column of a view of at least kGridRows rows. Each
// column's cells are counted at `first` in one array, the first and last counting the values
// below and above the others (none where the cells span the column).
template <class T>
std::vector<char> certified_columns(const qmx_matrix_view_t& view, int64_t n_min, const SweepFolds* finer) {
  const int64_t n = view.rows, p = view.cols;
  std::vector<char> certified(static_cast<size_t>(p), 0);
  if (n_min < 2 || n_min > n || n > INT32_MAX) return certified;
  const T* data = static_cast<const T*>(view.data);
  const auto at = [&](const T* row, int64_t j) { return static_cast<double>(row[j * view.col_stride]); };
  const auto P = static_cast<size_t>(p);
  // The range, and the sums of the distances from the first row and of their squares.
  std::vector<double> low(P), high(P), origin(P), sum(P, 0.0), squares(P, 0.0);
  for (int64_t j = 0; j < p; ++j) origin[j] = low[j] = high[j] = at(data, j);
  for (int64_t i = 1; i < n; ++i) {
    const T* row = data + i * view.row_stride;
    for (int64_t j = 0; j < p; ++j) {
      const double x = at(row, j);
      low[j] = std::min(low[j], x);
      high[j] = std::max(high[j], x);
      const double d = x - origin[j];
      sum[j] += d;
      squares[j] += d * d;
    }
  }
  int64_t r = 1;
  while (r < 8 && n >= 512 * r) r *= 2;
  // Per column: the point one cell below its first inner cell, cells per unit, its last cell
  // and its first count (a column without cells counts every row in one spare count).
  std::vector<double> base(P, 0.0), per_cell(P, 0.0), top(P, 0.0);
  std::vector<int64_t> first(P, 0);
  int64_t total_cells = 1;
  for (int64_t j = 0; j < p; ++j) {
    // A sum that is not finite (a value that is not, or sums past the doubles) leaves the
    // column to the exact tests.
    if (!std::isfinite(squares[j]) || !std::isfinite(sum[j])) continue;
    if (low[j] == high[j]) {
      certified[j] = 1;  // constant: every set's distances are zero
      continue;
    }
    const CellLayout cells = cell_layout(low[j], high[j], origin[j], sum[j], squares[j], n, n_min, r);
    if (cells.count == 0) continue;
    base[j] = cells.base;
    per_cell[j] = cells.per_cell;
    top[j] = static_cast<double>(cells.count - 1);
    first[j] = total_cells;
    total_cells += cells.count;
  }
  std::vector<uint32_t> count(static_cast<size_t>(total_cells), 0);
  for (int64_t i = 0; i < n; ++i) {
    const T* row = data + i * view.row_stride;
    for (int64_t j = 0; j < p; ++j) {
      const double u = std::max(0.0, std::min((at(row, j) - base[j]) * per_cell[j], top[j]));
      ++count[static_cast<size_t>(first[j] + static_cast<int64_t>(u))];
    }
  }
  const int64_t h = n_min / 2 + 1;
  std::vector<int64_t> prefix;
  // The sums certificate of column j, its cells `cnt`, its medians in cells L .. U.
  const auto sums_certified = [&](int64_t j, int64_t C, const uint32_t* cnt, int64_t L, int64_t U) {
    const int64_t below = cnt[0], over = cnt[C - 1];
    double total = 0.0;
    for (int64_t b = 1; b < C - 1; ++b) {
      const double d = static_cast<double>(std::max(U - b, b - L) + 3);
      total += static_cast<double>(cnt[b]) * d * d;
    }
    // The values past the cells (at v, in cells from the base): one below the first inner cell
    // lies at most U + 2 + (1 - v) from m_T, one above the last at most C - L + (v - C + 1).
    if (below > 0 || over > 0) {
      for (int64_t i = 0; i < n; ++i) {
        const double v = (at(data + i * view.row_stride, j) - base[j]) * per_cell[j];
        if (v < 1.0) {
          const double d = static_cast<double>(U + 3) - v;
          total += d * d;
        } else if (v >= top[j]) {
          const double d = v - static_cast<double>(L - 1);
          total += d * d;
        }
      }
    }
    // The fewest consecutive cells that hold h values (from each first cell, the end moves only
    // forward).
    int64_t fewest = C;
    for (int64_t b = 0, e = 0; b < C; ++b) {
      e = std::max(e, b);
      while (e < C && prefix[e] - prefix[b] < h) ++e;
      if (prefix[e] - prefix[b] < h) break;
      fewest = std::min(fewest, e - b);
    }
    const double spread = static_cast<double>(fewest - 4) / 2.0;
    return fewest > 4 && total * (1.0 + 0x1p-20) <= kSubtractionSpread * static_cast<double>(n_min) * spread * spread;
  };
  FineCells fine;
  for (int64_t j = 0; j < p; ++j) {
    if (first[j] == 0) continue;
    const auto C = static_cast<int64_t>(top[j]) + 1;
    const uint32_t* cnt = count.data() + first[j];
    const CellRuns runs = cell_runs(cnt, C, n, n_min, r, true, prefix);
    if (runs.certified) {
      certified[j] = 1;
      continue;
    }
    // Finer cells of the column alone (a long tail widens t, and with it the cells, past what
    // the bulk allows), then the sums certificate where the rows outnumber the cells it reads.
    const ColumnSums c{low[j], high[j], origin[j], sum[j], squares[j]};
    certified[j] =
        (finer != nullptr && r < kFineCells &&
         finely_certified(data + j * view.col_stride, n, view.row_stride, c, n_min, *finer, fine)) ||
        (runs.inner && C <= 2 * n && sums_certified(j, C, cnt, runs.L, runs.U));
  }
  return certified;
}

// Every column of the view passes the test on all its rows and, with folds, on each fold's
// training rows; the certificates spare the selection (without folds) or the sort (with them)
// where they hold.
template <class T>
bool columns_carried(const qmx_matrix_view_t& view, const SweepFolds* folds, std::vector<double>& v) {
  const T* data = static_cast<const T*>(view.data);
  const auto at = [&](int64_t i, int64_t j) {
    return static_cast<double>(data[i * view.row_stride + j * view.col_stride]);
  };
  const int64_t n_min = folds != nullptr ? std::min(folds->n_train_min, view.rows) : view.rows;
  const bool few = view.rows < kGridRows;
  // Finer cells cost a pass over the column and a count of each cell: they pay where they spare
  // the sort the folds' tests take, on columns of more rows than those cells' overhead.
  const SweepFolds* finer = view.rows >= kFineRows ? folds : nullptr;
  FineCells fine;
  const std::vector<char> certified = few ? std::vector<char>() : certified_columns<T>(view, n_min, finer);
  const std::vector<char> four_at_a_time =
      few && finer == nullptr ? columns_range_certified<T>(view, n_min) : std::vector<char>();
  const auto open = [&](int64_t j) {
    if (!few) return !certified[j];
    if (!four_at_a_time.empty() && four_at_a_time[static_cast<size_t>(j)] != 0) return false;
    const T* x = data + j * view.col_stride;
    if (finer == nullptr) return !range_certified(x, view.rows, view.row_stride, n_min);
    // One pass gives the range and the sums both certificates read.
    const ColumnSums c = column_sums(x, view.rows, view.row_stride);
    const bool usable = n_min >= 2 && n_min <= view.rows && std::isfinite(c.sum) && std::isfinite(c.squares);
    return !(usable && range_cells_certified(x, view.rows, view.row_stride, n_min, c.low, c.high)) &&
           !finely_certified(x, view.rows, view.row_stride, c, n_min, *finer, fine);
  };
  if (folds == nullptr) {
    for (int64_t j = 0; j < view.cols; ++j) {
      if (open(j) && !column_carried<T>(view, j, v)) return false;
    }
    return true;
  }
  std::vector<Ranked> ranked(static_cast<size_t>(view.rows));
  std::vector<std::vector<int64_t>> left_out_at;
  for (int64_t j = 0; j < view.cols; ++j) {
    if (!open(j)) continue;
    // A row far from a fold's training rows (a tight cluster) is far there, whatever the
    // whole column says.
    for (int64_t i = 0; i < view.rows; ++i) {
      ranked[static_cast<size_t>(i)] = Ranked{at(i, j), folds->fold_of_row[static_cast<size_t>(i)]};
    }
    if (!ranked_column_carried(ranked, *folds, left_out_at)) return false;
  }
  return true;
}

bool view_carried(const qmx_matrix_view_t& view, const SweepFolds* folds, std::vector<double>& v) {
  return view.dtype == QMX_DTYPE_F32 ? columns_carried<float>(view, folds, v)
                                     : columns_carried<double>(view, folds, v);
}

// Each row's squared distance from the columns' medians, each column in the unit of its median
// distance from its median (a column without such distances left out).
template <class T>
std::vector<double> typed_bulk_distances(const qmx_matrix_view_t& view) {
  const T* data = static_cast<const T*>(view.data);
  const auto at = [&](int64_t i, int64_t j) {
    return static_cast<double>(data[i * view.row_stride + j * view.col_stride]);
  };
  const size_t n = static_cast<size_t>(view.rows);
  std::vector<double> v(n), distance(n, 0.0);
  const auto median = [&]() {
    const auto mid = v.begin() + static_cast<std::ptrdiff_t>(n / 2);
    std::nth_element(v.begin(), mid, v.end());
    return *mid;
  };
  for (int64_t j = 0; j < view.cols; ++j) {
    for (int64_t i = 0; i < view.rows; ++i) v[static_cast<size_t>(i)] = at(i, j);
    const double m = median();
    // The median of the distances that are not zero, as sums_carry_every_row takes it.
    size_t k = 0;
    for (int64_t i = 0; i < view.rows; ++i) {
      const double d = std::fabs(at(i, j) - m);
      if (d > 0.0) v[k++] = d;
    }
    if (k == 0) continue;
    const auto mid = v.begin() + static_cast<std::ptrdiff_t>(k / 2);
    std::nth_element(v.begin(), mid, v.begin() + static_cast<std::ptrdiff_t>(k));
    const double spread = *mid;
    for (int64_t i = 0; i < view.rows; ++i) {
      const double r = std::fabs(at(i, j) - m) / spread;
      distance[static_cast<size_t>(i)] += r * r;
    }
  }
  return distance;
}

std::vector<double> bulk_distances(const qmx_matrix_view_t& X) {
  return X.dtype == QMX_DTYPE_F32 ? typed_bulk_distances<float>(X) : typed_bulk_distances<double>(X);
}

template <class T>
std::vector<double> typed_row(const qmx_matrix_view_t& view, int64_t i) {
  const T* data = static_cast<const T*>(view.data) + i * view.row_stride;
  std::vector<double> row(static_cast<size_t>(view.cols));
  for (int64_t j = 0; j < view.cols; ++j) row[static_cast<size_t>(j)] = static_cast<double>(data[j * view.col_stride]);
  return row;
}

}  // namespace

bool sums_carry_every_row(const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y, const SweepFolds* folds) {
  std::vector<double> v;
  return view_carried(X, folds, v) && view_carried(Y, folds, v);
}

std::vector<double> bulk_row(const qmx_matrix_view_t& X) {
  if (X.rows < 1) return std::vector<double>(static_cast<size_t>(X.cols), 0.0);
  const std::vector<double> distance = bulk_distances(X);
  const int64_t best = static_cast<int64_t>(std::min_element(distance.begin(), distance.end()) - distance.begin());
  return X.dtype == QMX_DTYPE_F32 ? typed_row<float>(X, best) : typed_row<double>(X, best);
}

std::vector<int64_t> rows_from_bulk(const qmx_matrix_view_t& X) {
  std::vector<int64_t> order(static_cast<size_t>(X.rows));
  for (int64_t i = 0; i < X.rows; ++i) order[static_cast<size_t>(i)] = i;
  if (X.rows < 1) return order;
  const std::vector<double> distance = bulk_distances(X);
  std::stable_sort(order.begin(), order.end(), [&](int64_t a, int64_t b) {
    return less_nan_last(distance[static_cast<size_t>(a)], distance[static_cast<size_t>(b)]);
  });
  return order;
}

qmx_status_t validate_sweep_xy(Context* ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y) {
  if (const qmx_status_t s = check_float_views(ctx, X, Y, "sweep requires F64 or F32 X and Y matrices");
      s != QMX_STATUS_OK) {
    return s;
  }
  if (X.rows < 2 || X.cols < 1 || Y.rows < 2 || Y.cols < 1) {
    set_error(ctx, "sweep requires at least two samples and non-empty X/Y");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (X.rows != Y.rows) {
    set_error(ctx, "sweep: X and Y must have the same number of rows");
    return QMX_STATUS_SHAPE_MISMATCH;
  }
  return QMX_STATUS_OK;
}

qmx_status_t copy_full(Context* ctx, const qmx_matrix_view_t& view, const char* name, std::vector<double>& out,
                       const std::vector<double>& less_row) {
  uint64_t count = 0;
  if (view.cols != 0 &&
      __builtin_mul_overflow(static_cast<uint64_t>(view.rows), static_cast<uint64_t>(view.cols), &count)) {
    set_errorf(ctx, "%s dimensions overflow addressable memory", name);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  const double* row = less_row.empty() ? nullptr : less_row.data();
  return view.dtype == QMX_DTYPE_F32 ? copy_typed<float>(ctx, view, name, row, out)
                                     : copy_typed<double>(ctx, view, name, row, out);
}

bool rows_shift_with_centring(const Config& config, bool ridge_fits) {
  return config.center_x != 0 && (!ridge_fits || config.ridge_fit_intercept != 0);
}

void take_rows_frame(RidgeMomentFit& fit, const std::shared_ptr<const ReferenceRows>& rows_about) {
  if (rows_about == nullptr || rows_about->x.empty() || fit.x_mean.size() != rows_about->x.size()) return;
  fit.shifted_intercept = fit.intercept;
  fit.reference = rows_about;
  for (size_t k = 0; k < rows_about->x.size(); ++k) fit.x_mean[k] += rows_about->x[k];
  set_affine_intercept(fit);
}

namespace {

// The rows' predictions by one affine form: out = y0[j] + (c[j] + sum over k ascending of
// b(k, j) (x[k] - d[k])), without y0 or d where they are null.
template <bool kShifted>
void predict_about(const double* X, int64_t p, const std::vector<int64_t>& rows, const RidgeMomentFit& fit,
                   const double* c, const double* d, const double* y0, double* out, int64_t ldo) {
  const int64_t q = fit.n_targets;
  const double* b = fit.coefficients.data();
  const auto m = static_cast<int64_t>(rows.size());
  const auto value = [&](const double* x, int64_t k) {
    if constexpr (kShifted) {
      return x[k] - d[k];
    } else {
      return x[k];
    }
  };
  const auto finish = [&](double s, int64_t j) { return y0 != nullptr ? y0[j] + s : s; };
  // Four rows at a time, each with its own sum in k order: the same sums, but four
  // independent chains of additions instead of one.
  int64_t i = 0;
  for (; i + 4 <= m; i += 4) {
    const double* x0r = X + rows[i] * p;
    const double* x1r = X + rows[i + 1] * p;
    const double* x2r = X + rows[i + 2] * p;
    const double* x3r = X + rows[i + 3] * p;
    for (int64_t j = 0; j < q; ++j) {
      double s0 = c[j], s1 = s0, s2 = s0, s3 = s0;
      for (int64_t k = 0; k < p; ++k) {
        const double bk = b[k * q + j];
        s0 += bk * value(x0r, k);
        s1 += bk * value(x1r, k);
        s2 += bk * value(x2r, k);
        s3 += bk * value(x3r, k);
      }
      out[i * ldo + j] = finish(s0, j);
      out[(i + 1) * ldo + j] = finish(s1, j);
      out[(i + 2) * ldo + j] = finish(s2, j);
      out[(i + 3) * ldo + j] = finish(s3, j);
    }
  }
  for (; i < m; ++i) {
    const double* x = X + rows[i] * p;
    for (int64_t j = 0; j < q; ++j) {
      double s = c[j];
      for (int64_t k = 0; k < p; ++k) s += b[k * q + j] * value(x, k);
      out[i * ldo + j] = finish(s, j);
    }
  }
}

}  // namespace

void predict_rows(const double* X, int64_t p, const std::vector<int64_t>& rows, const RidgeMomentFit& fit, double* out,
                  int64_t ldo, const std::vector<double>& rows_about) {
  const auto q = static_cast<size_t>(fit.n_targets);
  // A fit that keeps its frame predicts about its reference rows: the rows' deviations from
  // them carry no offset, so neither does the sum.
  const bool framed = fit.reference != nullptr && fit.shifted_intercept.size() == q &&
                      shift_size_fits(fit.reference->x, p) && shift_size_fits(fit.reference->y, fit.n_targets);
  const double* c = framed ? fit.shifted_intercept.data() : fit.intercept.data();
  const double* y0 = framed && !fit.reference->y.empty() ? fit.reference->y.data() : nullptr;
  static const std::vector<double> kOrigin;
  const std::vector<double>& about = framed ? fit.reference->x : kOrigin;
  if (same_shift(about, rows_about)) {
    predict_about<false>(X, p, rows, fit, c, nullptr, y0, out, ldo);
    return;
  }
  // The rows are about another point than the fit's: what lies between is taken off each.
  const std::vector<double> d = shift_towards(rows_about, about, p);
  predict_about<true>(X, p, rows, fit, c, d.data(), y0, out, ldo);
}

std::vector<double> predict_all(const double* X, int64_t n, int64_t p, const RidgeMomentFit& fit,
                                const std::vector<double>& rows_about) {
  std::vector<int64_t> rows(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) rows[i] = i;
  std::vector<double> out(static_cast<size_t>(n * fit.n_targets), 0.0);
  predict_rows(X, p, rows, fit, out.data(), fit.n_targets, rows_about);
  return out;
}

void add_squared_residuals(double& sse, const double* Y, int64_t q, const std::vector<int64_t>& rows, const double* P) {
  for (size_t i = 0; i < rows.size(); ++i) {
    const double* y = Y + rows[i] * q;
    const double* prow = P + static_cast<int64_t>(i) * q;
    for (int64_t j = 0; j < q; ++j) {
      const double r = y[j] - prow[j];
      sse += r * r;
    }
  }
}

}  // namespace qmx::core
