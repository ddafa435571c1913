// Discretizers: k-bins (per-column edges learnt at fit, saved with the state) and range
// (one fixed list of edges), both coding values as 32-bit bin indices.
#include "core/ordering.hpp"
#include "preprocessing/discretizers.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/alloc.hpp"

using qmx::pp::kKbinsQuantile;
using qmx::pp::kKbinsUniform;

namespace {

// Edges closer than this to the last kept edge are merged into it.
constexpr double kMinBinWidth = 1e-8;

// Frees one array per column, so it must run while n_features still holds the width the tables
// were allocated for; fit and load therefore call it before they store a new width. Columns not
// yet filled hold null, which free accepts, and nulling both tables makes a second call harmless.
void free_edges(qmx_pp_kbins_disc_state_t* s) noexcept {
  if (s->edges != nullptr) {
    for (int64_t j = 0; j < s->n_features; ++j) std::free(s->edges[j]);
  }
  std::free(s->edges);
  std::free(s->edge_counts);
  s->edges = nullptr;
  s->edge_counts = nullptr;
}

// Releases the fitted edges and reports `status` (the failure paths of fit and load).
qmx_status_t fail(qmx_pp_kbins_disc_state_t* s, qmx_status_t status) noexcept {
  free_edges(s);
  s->fitted = 0;
  return status;
}

// Edge slots per column: n_bins + 1, held to the 32-bit edge counts (a loaded state may
// carry any n_bins; a fitted one at most kKbinsMaxBins).
int32_t edge_slots(const qmx_pp_kbins_disc_state_t* s) noexcept {
  // Four bins need five edges. The test keeps n_bins + 1 from overflowing a signed 32-bit value
  // when n_bins is INT32_MAX.
  return s->n_bins < INT32_MAX ? s->n_bins + 1 : INT32_MAX;
}

// Counts and edge-pointer arrays for `n` (>= 0) columns, every pointer null.
bool alloc_edge_tables(qmx_pp_kbins_disc_state_t* s, int64_t n) noexcept {
  // Zero columns still ask for one element, so a null table means an allocation failure and not an
  // empty width.
  const size_t count = n == 0 ? 1 : static_cast<size_t>(n);
  // The zero fill matters: free_edges may run when only some columns have their edges. If just one
  // of the two tables is allocated, it stays in the state for the caller's fail to release.
  s->edge_counts = static_cast<int32_t*>(qmx::core::xcalloc(count, sizeof(int32_t)));
  s->edges = static_cast<double**>(qmx::core::xcalloc(count, sizeof(double*)));
  return s->edge_counts != nullptr && s->edges != nullptr;
}

// The negated test also refuses a pair holding NaN, since comparisons with NaN are false. Zero or
// one value passes without being compared.
bool strictly_increasing(const double* v, int64_t n) noexcept {
  for (int64_t i = 1; i < n; ++i) {
    if (!(v[i] > v[i - 1])) return false;
  }
  return true;
}

// Bins of `column` (rows values): n_bins + 1 edges into `e`.
void uniform_edges(const double* column, int64_t rows, int32_t n_bins, double* e) noexcept {
  // Needs at least one row, which fit checks. A NaN after the first row changes neither bound,
  // because both comparisons are false for it.
  double lo = column[0];
  double hi = column[0];
  for (int64_t i = 1; i < rows; ++i) {
    if (column[i] < lo) lo = column[i];
    if (column[i] > hi) hi = column[i];
  }
  // With lo 0, hi 10 and 4 bins the width is 2.5 and the edges are 0, 2.5, 5, 7.5 and 10. A
  // constant column has width 0 and equal edges, which merge_close_edges then reduces to one.
  const double width = (hi - lo) / static_cast<double>(n_bins);
  e[0] = lo;
  for (int32_t k = 1; k < n_bins; ++k) e[k] = static_cast<double>(k) * width + lo;
  // The last edge is the maximum itself, not n_bins * width + lo, which could miss it by rounding.
  e[n_bins] = hi;
}

// Edges at the k/n_bins quantiles, linear between order statistics; sorts `column`.
void quantile_edges(double* column, int64_t rows, int32_t n_bins, double* e) noexcept {
  std::sort(column, column + rows, qmx::core::less_nan_last);  // NaN last, as NumPy sorts
  if (rows == 1) {
    for (int32_t k = 0; k <= n_bins; ++k) e[k] = column[0];
    return;
  }
  for (int32_t k = 0; k <= n_bins; ++k) {
    // The fractional index of the k-th quantile among the sorted rows. For values 1, 2, 3, 10 and
    // 2 bins, k = 1 gives 0.5 * 3 = 1.5, so the edge lies halfway between 2 and 3, at 2.5.
    const double pos =
        ((static_cast<double>(k) * 100.0) / static_cast<double>(n_bins) / 100.0) * static_cast<double>(rows - 1);
    const int64_t j = std::max<int64_t>(static_cast<int64_t>(std::floor(pos)), 0);
    // At the last row there is no right neighbour to read, so the top quantile takes the largest
    // sorted value directly.
    e[k] = j < rows - 1 ? (column[j + 1] - column[j]) * (pos - static_cast<double>(j)) + column[j] : column[rows - 1];
  }
}

// Keeps edge 0 and every later edge more than kMinBinWidth above the last kept one;
// returns how many were kept.
int32_t merge_close_edges(double* e, int32_t count) noexcept {
  // Compacts in place: kept is at most k, so no unread edge is overwritten. Edges 0, 0, 0, 5, 10
  // become 0, 5, 10 and the result is 3. Skewed or constant columns thus end with fewer bins than
  // asked for, and the survivors are strictly increasing, as the binary search and the check in
  // load require.
  int32_t kept = 1;
  for (int32_t k = 1; k < count; ++k) {
    // Comparing with the last kept edge, not the previous one, lets a run of tiny steps yield a
    // new edge once they add up to more than the limit. A NaN difference fails the test, so that
    // edge is dropped.
    if (e[k] - e[kept - 1] > kMinBinWidth) e[kept++] = e[k];
  }
  return kept;
}

// Number of the `n` sorted edges that are <= x (NaN: 0).
int32_t edges_at_or_below(const double* edges, int64_t n, double x) noexcept {
  // For a number x, edges before lo are <= x and edges from hi on are above it. With edges 2.5, 5,
  // 7.5 and x = 5 the search ends at 2: a value equal to an edge belongs to the bin above it. With
  // n = 0 the edges are not read, so they may be null.
  int64_t lo = 0;
  int64_t hi = n;
  while (lo < hi) {
    const int64_t mid = (lo + hi) / 2;
    if (x >= edges[mid]) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return static_cast<int32_t>(lo);
}

}  // namespace

// ---- k-bins ------------------------------------------------------------------------------

qmx_pp_kbins_disc_state_t* qmx_pp_kbins_disc_state_new(int32_t n_bins, int32_t strategy) noexcept {
  // The unsigned cast turns a negative strategy into a large number, so one comparison refuses
  // both ends. No upper limit on n_bins applies here; fit applies its own.
  if (n_bins <= 1 || static_cast<uint32_t>(strategy) >= 2) return nullptr;
  auto* s = static_cast<qmx_pp_kbins_disc_state_t*>(qmx::core::xcalloc(1, sizeof(qmx_pp_kbins_disc_state_t)));
  if (s == nullptr) return nullptr;
  s->n_bins = n_bins;
  s->strategy = strategy;
  return s;
}

void qmx_pp_kbins_disc_state_free(qmx_pp_kbins_disc_state_t* state) noexcept {
  if (state == nullptr) return;
  free_edges(state);
  std::free(state);
}

int32_t qmx_pp_kbins_disc_state_is_fitted(const qmx_pp_kbins_disc_state_t* state) noexcept {
  return state != nullptr && state->fitted != 0 ? 1 : 0;
}

qmx_status_t qmx_pp_kbins_disc_state_fit(qmx_pp_kbins_disc_state_t* state, const double* X, int64_t rows,
                                         int64_t cols) noexcept {
  // These argument checks come before anything is released, so a call refused here leaves an
  // earlier fit usable.
  if (state == nullptr || X == nullptr) return QMX_STATUS_NULL_POINTER;
  if (rows < 1 || cols < 1) return QMX_STATUS_INVALID_ARGUMENT;
  // The edges grow with columns x bins whatever the data: the fit's work is bounded.
  if (state->n_bins > qmx::pp::kKbinsMaxBins) return QMX_STATUS_INVALID_ARGUMENT;
  free_edges(state);
  state->fitted = 0;
  state->n_features = cols;
  const int32_t slots = edge_slots(state);
  // One scratch column serves all columns in turn. quantile_edges sorts it in place, so the values
  // must be copied out of X and gathered again for each column.
  double* column = qmx::core::xmalloc_array<double>(rows);
  // If the scratch allocation fails, the tables are not attempted; either way fail releases
  // whatever the state holds, while the scratch is freed here because the state does not own it.
  if (column == nullptr || !alloc_edge_tables(state, cols)) {
    std::free(column);
    return fail(state, QMX_STATUS_OUT_OF_MEMORY);
  }
  for (int64_t j = 0; j < cols; ++j) {
    double* e = qmx::core::xmalloc_array<double>(slots);
    if (e == nullptr) {
      std::free(column);
      return fail(state, QMX_STATUS_OUT_OF_MEMORY);
    }
    // Stored before it is filled, so that a failure on a later column frees it through the state.
    state->edges[j] = e;
    for (int64_t i = 0; i < rows; ++i) column[i] = X[i * cols + j];
    if (state->strategy == kKbinsUniform) {
      uniform_edges(column, rows, state->n_bins, e);
    } else {
      quantile_edges(column, rows, state->n_bins, e);
    }
    // The buffer keeps its full size; only the first edge_counts[j] entries are meaningful
    // afterwards.
    state->edge_counts[j] = merge_close_edges(e, slots);
  }
  std::free(column);
  state->fitted = 1;
  return QMX_STATUS_OK;
}

qmx_status_t qmx_pp_kbins_disc_state_apply(const qmx_pp_kbins_disc_state_t* state, const double* X, int64_t rows,
                                           int64_t cols, int32_t* out) noexcept {
  if (state == nullptr || out == nullptr) return QMX_STATUS_NULL_POINTER;
  if (state->fitted == 0) return QMX_STATUS_NOT_FITTED;
  if (rows < 0 || cols < 0) return QMX_STATUS_INVALID_ARGUMENT;
  if (cols != state->n_features) return QMX_STATUS_SHAPE_MISMATCH;
  // Empty shapes return before X is tested, so an empty matrix may come with a null data pointer.
  if (rows == 0 || cols == 0) return QMX_STATUS_OK;
  if (X == nullptr) return QMX_STATUS_NULL_POINTER;
  for (int64_t i = 0; i < rows; ++i) {
    for (int64_t j = 0; j < cols; ++j) {
      // The code counts the inner edges e_1 .. e_(m-2) at or below the value, so the
      // outermost bins also take everything beyond the fitted range.
      const int64_t m = state->edge_counts[j];
      // Edges 0, 2.5, 5, 7.5, 10 give m = 5 and three inner edges: 5 codes as 2, -3 as 0 and 99 as
      // 3. With one or two edges there is no inner edge and the whole column codes as 0.
      const int64_t inner = m - 2 > 0 ? m - 2 : 0;
      out[i * cols + j] = edges_at_or_below(state->edges[j] + 1, inner, X[i * cols + j]);
    }
  }
  return QMX_STATUS_OK;
}

qmx_status_t qmx_pp_kbins_disc_state_save(const qmx_pp_kbins_disc_state_t* state, qmx_state_writer_s* writer) {
  if (state == nullptr || writer == nullptr) return QMX_STATUS_NULL_POINTER;
  if (state->fitted == 0) return QMX_STATUS_NOT_FITTED;
  // Arrays go out in column order with no width before them; load must be given the same
  // n_features and reads them back in that order.
  for (int64_t j = 0; j < state->n_features; ++j) {
    qmx_state_write_f64_array(writer, state->edges[j], state->edge_counts[j]);
  }
  return QMX_STATUS_OK;
}

qmx_status_t qmx_pp_kbins_disc_state_load(qmx_pp_kbins_disc_state_t* state, qmx_state_reader_s* reader,
                                          int64_t n_features) noexcept {
  if (state == nullptr || reader == nullptr) return QMX_STATUS_NULL_POINTER;
  // Old edges are released while n_features still describes them. From here on the earlier fit is
  // gone, whatever the outcome.
  free_edges(state);
  state->fitted = 0;
  state->n_features = n_features;
  const int32_t slots = edge_slots(state);
  if (n_features < 0) return QMX_STATUS_CORRUPT_BUFFER;
  // Every column carries at least its count word: a width beyond the words left cannot
  // load, and must not size the edge tables (the width comes from the caller's container).
  if (static_cast<uint64_t>(n_features) > (reader->size - reader->position) / 8) return QMX_STATUS_CORRUPT_BUFFER;
  if (!alloc_edge_tables(state, n_features)) return fail(state, QMX_STATUS_OUT_OF_MEMORY);
  for (int64_t j = 0; j < n_features; ++j) {
    int64_t count = 0;
    // The stored length is held to the slot limit before the array is read, and slots being 32-bit
    // is what lets the count be narrowed below.
    if (qmx_state_peek_array_length(reader, slots, &count) == 0) return fail(state, QMX_STATUS_CORRUPT_BUFFER);
    // Reads straight into the table, so fail can release this column along with the earlier ones.
    const qmx_status_t s = qmx_state_read_finite_f64_array_new(reader, count, &state->edges[j], "edges");
    if (s != QMX_STATUS_OK) return fail(state, s);
    // The search in apply gives meaningful codes only for ordered edges, so a stored array is
    // checked again and not assumed to be sorted.
    if (!strictly_increasing(state->edges[j], count)) return fail(state, QMX_STATUS_CORRUPT_BUFFER);
    state->edge_counts[j] = static_cast<int32_t>(count);
  }
  state->fitted = 1;
  return QMX_STATUS_OK;
}

namespace qmx::estimator {

// The handle is dereferenced without a test and must not be null; a null state inside it is
// reported by the kernel. Not noexcept, because growing the writer may throw.
qmx_status_t kernel_save(const qmx_pp_kbins_disc_handle_t* handle, qmx_state_writer_s* writer) {
  return qmx_pp_kbins_disc_state_save(handle->state, writer);
}

qmx_status_t kernel_load(qmx_pp_kbins_disc_handle_t* handle, qmx_state_reader_s* reader, int64_t n_features) noexcept {
  return qmx_pp_kbins_disc_state_load(handle->state, reader, n_features);
}

qmx_status_t kernel_create_for_load(qmx_pp_kbins_disc_handle_t** out, int32_t n_bins, int32_t strategy) noexcept {
  // These are the same conditions the state constructor tests, so once they hold, a null state can
  // only mean that memory ran out.
  const bool params_ok = n_bins >= 2 && static_cast<uint32_t>(strategy) <= 1;
  return qmx::pp::create_boxed<qmx_pp_kbins_disc_handle_t, qmx_pp_kbins_disc_state_t>(
      out, params_ok, [&] { return qmx_pp_kbins_disc_state_new(n_bins, strategy); }, qmx_pp_kbins_disc_state_free);
}

}  // namespace qmx::estimator

// ---- range -------------------------------------------------------------------------------

qmx_pp_range_disc_state_t* qmx_pp_range_disc_state_new(const double* edges, int64_t count) noexcept {
  if (count < 0 || (count > 0 && edges == nullptr)) return nullptr;
  // Checked before allocating, so a refused list leaves nothing to release.
  if (count >= 2 && !strictly_increasing(edges, count)) return nullptr;
  auto* s = static_cast<qmx_pp_range_disc_state_t*>(qmx::core::xcalloc(1, sizeof(qmx_pp_range_disc_state_t)));
  if (s == nullptr) return nullptr;
  // With no edges the pointer stays null from the zeroed allocation; the search does not read it
  // and codes each value as 0.
  if (count > 0) {
    s->edges = qmx::core::xmalloc_array<double>(count);
    if (s->edges == nullptr) {
      std::free(s);
      return nullptr;
    }
    std::memcpy(s->edges, edges, static_cast<size_t>(count) * sizeof(double));
  }
  s->count = count;
  return s;
}

void qmx_pp_range_disc_state_free(qmx_pp_range_disc_state_t* state) noexcept {
  if (state == nullptr) return;
  std::free(state->edges);
  std::free(state);
}

// Unlike k-bins, the outer edges count too, so n edges give codes 0 to n. With edges 1 and 3, the
// value 0.5 codes as 0, 1 as 1 and 7 as 2. There is no fitted width, so any number of columns is
// accepted.
qmx_status_t qmx_pp_range_disc_apply(const qmx_pp_range_disc_state_t* state, const double* X, int64_t rows,
                                     int64_t cols, int32_t* out) noexcept {
  if (state == nullptr || out == nullptr) return QMX_STATUS_NULL_POINTER;
  if (rows < 0 || cols < 0) return QMX_STATUS_INVALID_ARGUMENT;
  if (rows == 0 || cols == 0) return QMX_STATUS_OK;
  if (X == nullptr) return QMX_STATUS_NULL_POINTER;
  for (int64_t i = 0; i < rows; ++i) {
    for (int64_t j = 0; j < cols; ++j)
      out[i * cols + j] = edges_at_or_below(state->edges, state->count, X[i * cols + j]);
  }
  return QMX_STATUS_OK;
}

// ---- typed interface ---------------------------------------------------------------------

namespace {

// Transform into an I32 code view: order B with `out` required to be I32, then the kernel.
template <class H, class Apply>
qmx_status_t transform_codes(H* handle, const qmx_matrix_view_t& X, const qmx_matrix_view_t& out,
                             Apply apply) noexcept {
  if (handle == nullptr) return QMX_STATUS_NULL_POINTER;
  return qmx::pp::guard([&]() -> qmx_status_t {
    // Must precede the casts and the kernel call: the kernel receives only the rows and columns of
    // X and cannot notice an output of another shape or element type.
    if (const qmx_status_t s = qmx::pp::check_views_order_b(X, out, QMX_DTYPE_I32); s != QMX_STATUS_OK) return s;
    return apply(handle->state, static_cast<const double*>(X.data), X.rows, X.cols, static_cast<int32_t*>(out.data));
  });
}

}  // namespace

extern "C" QMX_API qmx_status_t qmx_transform_kbins_discretizer_create(qmx_pp_kbins_disc_handle_t** out, int32_t n_bins,
                                                                       int32_t strategy) {
  // The bin limit is applied at creation as well, so a caller learns of 4097 bins here and not
  // first at fit.
  const bool params_ok = n_bins >= 2 && n_bins <= qmx::pp::kKbinsMaxBins && static_cast<uint32_t>(strategy) <= 1;
  return qmx::pp::create_boxed<qmx_pp_kbins_disc_handle_t, qmx_pp_kbins_disc_state_t>(
      out, params_ok, [&] { return qmx_pp_kbins_disc_state_new(n_bins, strategy); }, qmx_pp_kbins_disc_state_free);
}

extern "C" QMX_API void qmx_transform_kbins_discretizer_destroy(qmx_pp_kbins_disc_handle_t* handle) {
  qmx::pp::destroy_boxed(handle, qmx_pp_kbins_disc_state_free);
}

extern "C" QMX_API qmx_status_t qmx_transform_kbins_discretizer_fit(qmx_pp_kbins_disc_handle_t* handle,
                                                                    qmx_matrix_view_t X) {
  return qmx::pp::fit_boxed(handle, X, qmx_pp_kbins_disc_state_fit, qmx::pp::FitReads::kValues);
}

extern "C" QMX_API qmx_status_t qmx_transform_kbins_discretizer_is_fitted(const qmx_pp_kbins_disc_handle_t* handle,
                                                                          int32_t* out) {
  return qmx::pp::is_fitted_boxed(handle, out, qmx_pp_kbins_disc_state_is_fitted);
}

extern "C" QMX_API qmx_status_t qmx_transform_kbins_discretizer_transform(qmx_pp_kbins_disc_handle_t* handle,
                                                                          qmx_matrix_view_t X, qmx_matrix_view_t out) {
  return transform_codes(handle, X, out, qmx_pp_kbins_disc_state_apply);
}

extern "C" QMX_API qmx_status_t qmx_transform_range_discretizer_create(qmx_pp_range_disc_handle_t** out,
                                                                       const double* edges, int64_t count) {
  if (out == nullptr) return QMX_STATUS_NULL_POINTER;
  *out = nullptr;
  // Tested ahead of the constructor, which answers null for each bad input; this keeps a null
  // pointer and a negative count apart in the returned status.
  if (count < 0) return QMX_STATUS_INVALID_ARGUMENT;
  if (count > 0 && edges == nullptr) return QMX_STATUS_NULL_POINTER;
  // The parameter flag is simply true because the order of the edges is tested inside the state
  // constructor.
  return qmx::pp::create_boxed<qmx_pp_range_disc_handle_t, qmx_pp_range_disc_state_t>(
      out, true, [&] { return qmx_pp_range_disc_state_new(edges, count); }, qmx_pp_range_disc_state_free,
      QMX_STATUS_INVALID_ARGUMENT);
}

extern "C" QMX_API void qmx_transform_range_discretizer_destroy(qmx_pp_range_disc_handle_t* handle) {
  qmx::pp::destroy_boxed(handle, qmx_pp_range_disc_state_free);
}

extern "C" QMX_API qmx_status_t qmx_transform_range_discretizer_transform(qmx_pp_range_disc_handle_t* handle,
                                                                          qmx_matrix_view_t X, qmx_matrix_view_t out) {
  return transform_codes(handle, X, out, qmx_pp_range_disc_apply);
}
