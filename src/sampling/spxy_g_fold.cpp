#include "sampling/spxy_g_fold.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "core/finite.hpp"
#include "core/ordering.hpp"
#include "sampling/spxy_fold.hpp"
#include "sampling/split_common.hpp"

namespace {

using qmx::sampling::Scratch;

// One representative row per group from a matrix with `cols` columns. Members of each group
// are listed in ascending row order (member_start has G + 1 entries). False when a value it
// reads is not finite, found on the pass that aggregates: a mean carries such a value (as it
// does a sum past the doubles, which the distances would refuse), and a median's sorted column
// holds it at an end, where the median itself could pass over it.
bool representatives(const double* A, int64_t cols, int64_t G, const int64_t* member_start, const int64_t* members,
                     int32_t aggregation, double* work, double* out) noexcept {
  bool finite = true;
  for (int64_t g = 0; g < G; ++g) {
    const int64_t begin = member_start[g];
    const int64_t count = member_start[g + 1] - begin;
    double* rep = out + g * cols;
    if (aggregation == 0) {
      // Each column summed over the members in order, the members' rows read whole.
      const double inv = 1.0 / static_cast<double>(count);
      std::fill(rep, rep + cols, 0.0);
      for (int64_t t = 0; t < count; ++t) {
        const double* row = A + members[begin + t] * cols;
        for (int64_t c = 0; c < cols; ++c) rep[c] += row[c];
      }
      for (int64_t c = 0; c < cols; ++c) {
        rep[c] = rep[c] * inv;
        finite = finite && qmx::core::is_finite(rep[c]);
      }
    } else {
      for (int64_t c = 0; c < cols; ++c) {
        for (int64_t t = 0; t < count; ++t) work[t] = A[members[begin + t] * cols + c];
        std::sort(work, work + count, qmx::core::less_nan_last);
        finite = finite && qmx::core::is_finite(work[0]) && qmx::core::is_finite(work[count - 1]);
        const int64_t mid = count / 2;
        rep[c] = count % 2 == 1 ? work[mid] : (work[mid - 1] + work[mid]) * 0.5;
      }
    }
  }
  return finite;
}

}  // namespace

qmx_split_spxy_g_fold_state_t* qmx_split_spxy_g_fold_state_new(int32_t n_splits, int32_t y_metric,
                                                                int32_t aggregation) noexcept {
  if (n_splits <= 1 || (aggregation != 0 && aggregation != 1)) return nullptr;
  auto* state =
      static_cast<qmx_split_spxy_g_fold_state_t*>(qmx::core::xmalloc(sizeof(qmx_split_spxy_g_fold_state_t)));
  if (state != nullptr) *state = qmx_split_spxy_g_fold_state_t{n_splits, y_metric, aggregation};
  return state;
}

void qmx_split_spxy_g_fold_state_free(qmx_split_spxy_g_fold_state_t* state) noexcept { std::free(state); }

qmx_status_t qmx_split_spxy_g_fold_assign(const qmx_split_spxy_g_fold_state_t* state, const double* X, int64_t n,
                                          int64_t p, const double* Y, int64_t q, const int64_t* groups,
                                          int32_t* fold_ids) noexcept {
  if (state == nullptr || X == nullptr || groups == nullptr || fold_ids == nullptr) return QMX_STATUS_NULL_POINTER;
  const bool uses_y = state->y_metric != 0;
  if (uses_y && Y == nullptr) return QMX_STATUS_NULL_POINTER;
  if (n < 2 || p < 1) return QMX_STATUS_INVALID_ARGUMENT;

  Scratch<int64_t> group_of_row;
  if (!group_of_row.allocate(n)) return QMX_STATUS_OUT_OF_MEMORY;
  int64_t G = 0;
  if (const qmx_status_t s = qmx::sampling::number_groups_by_first_appearance(groups, n, group_of_row.get(), &G);
      s != QMX_STATUS_OK) {
    return s;
  }
  if (G < state->n_splits) return QMX_STATUS_INVALID_ARGUMENT;

  // Members of every group in ascending row order (counting sort by group number).
  Scratch<int64_t> member_start, members, fill;
  if (!member_start.allocate(G + 1) || !members.allocate(n) || !fill.allocate(G)) return QMX_STATUS_OUT_OF_MEMORY;
  for (int64_t g = 0; g <= G; ++g) member_start[g] = 0;
  for (int64_t i = 0; i < n; ++i) ++member_start[group_of_row[i] + 1];
  int64_t largest = 0;
  for (int64_t g = 0; g < G; ++g) {
    largest = std::max(largest, member_start[g + 1]);
    member_start[g + 1] += member_start[g];
    fill[g] = member_start[g];
  }
  for (int64_t i = 0; i < n; ++i) members[fill[group_of_row[i]]++] = i;

  Scratch<double> Xr, Yr, work;
  if (!Xr.allocate(G, p) || (uses_y && !Yr.allocate(G, q)) ||
      (state->aggregation == 1 && !work.allocate(largest))) {
    return QMX_STATUS_OUT_OF_MEMORY;
  }
  // X's distances are measured, and y's under the Euclidean metric (Hamming counts a NaN as a
  // difference): a value there that is not finite is refused.
  if (!representatives(X, p, G, member_start.get(), members.get(), state->aggregation, work.get(), Xr.get())) {
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (uses_y && !representatives(Y, q, G, member_start.get(), members.get(), state->aggregation, work.get(),
                                 Yr.get()) &&
      state->y_metric == 1) {
    return QMX_STATUS_INVALID_ARGUMENT;
  }

  Scratch<int32_t> group_fold;
  if (!group_fold.allocate(G)) return QMX_STATUS_OUT_OF_MEMORY;
  const qmx_split_spxy_fold_state_t inner{state->n_splits, state->y_metric};
  if (const qmx_status_t s =
          qmx_split_spxy_fold_assign(&inner, Xr.get(), G, p, uses_y ? Yr.get() : nullptr, uses_y ? q : 0,
                                     group_fold.get());
      s != QMX_STATUS_OK) {
    return s;
  }
  for (int64_t i = 0; i < n; ++i) fold_ids[i] = group_fold[group_of_row[i]];
  return QMX_STATUS_OK;
}
