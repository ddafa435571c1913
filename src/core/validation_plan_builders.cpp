// The internal plan builders and the Kennard-Stone / SPXY distance machinery.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <new>
#include <numeric>

#include "core/alloc.hpp"
#include "core/boundary.hpp"
#include "core/validation_plan.hpp"
#include "core/view.hpp"
#include "rng/splitmix64.hpp"

namespace qmx::core {

namespace {

using ll = long long;
using ull = unsigned long long;

// Runs one builder: empties the plan, builds the folds aside and installs them only on
// success, so a failed build leaves the plan empty. Exceptions become 9 / 255 with the
// scheme named in the message.
template <class Body>
qmx_status_t build_plan(Context& ctx, ValidationPlan& plan, const char* scheme, int64_t n, Body&& body) noexcept {
  plan.n_samples = 0;
  plan.folds.clear();
  std::vector<ValidationFold> folds;
  char operation[96];
  std::snprintf(operation, sizeof operation, "generating %s validation plan", scheme);
  const qmx_status_t s = guarded_operation(&ctx, operation, [] {}, [&] { return body(folds); });
  if (s != QMX_STATUS_OK) return s;
  // Only a body that returned OK gets here. Folds and sample count are installed together, so a
  // reader never meets folds with a count of 0 or a count without folds.
  plan.folds = std::move(folds);
  plan.n_samples = n;
  return QMX_STATUS_OK;
}

// Every fold holds n indices in all; a plan whose total cannot even be addressed is out of memory.
void require_plan_memory(int64_t n_folds, int64_t n) {
  // Pure arithmetic; nothing is allocated here. With 5 folds of 1000 rows the total is 5000
  // indices, or 40000 bytes. The throw relies on the guard in build_plan to become a status, so
  // call this from inside a builder body.
  int64_t total = 0;
  size_t bytes = 0;
  if (!checked_mul(n_folds, n, &total) || !checked_bytes(total, sizeof(int64_t), &bytes)) throw std::bad_alloc();
}

// The plan builders pass a minimum of 2, one row to train on and one to test. The representative
// selection passes 3, because it starts from a pair and must still leave a row over.
qmx_status_t refuse_small_n(Context& ctx, int64_t n, int64_t minimum) {
  if (n >= minimum) return QMX_STATUS_OK;
  ctx.set_errorf("n_samples must be >= %lld; got %lld", static_cast<ll>(minimum), static_cast<ll>(n));
  return QMX_STATUS_INVALID_ARGUMENT;
}

// k must be at least 2 so that each fold keeps training rows, and at most n so that no block is
// empty. For n = 5, k = 5 gives single-row blocks and k = 6 is refused.
qmx_status_t check_kfold_args(Context& ctx, int64_t n, int32_t k) {
  if (const qmx_status_t s = refuse_small_n(ctx, n, 2); s != QMX_STATUS_OK) return s;
  if (k < 2) {
    ctx.set_errorf("n_splits must be >= 2; got %d", k);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (k > n) {
    ctx.set_errorf("n_splits (%d) must be <= n_samples (%lld)", k, static_cast<ll>(n));
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  return QMX_STATUS_OK;
}

qmx_status_t check_n_repeats(Context& ctx, int32_t n_repeats) {
  if (n_repeats >= 1) return QMX_STATUS_OK;
  ctx.set_errorf("n_repeats must be >= 1; got %d", n_repeats);
  return QMX_STATUS_INVALID_ARGUMENT;
}

// Size of k-fold block b: the first n mod k blocks take one extra row.
int64_t block_size(int64_t n, int32_t k, int32_t b) { return n / k + (b < n % k ? 1 : 0); }

// The view tests of the distance-based builders, in their order.
qmx_status_t check_sample_view(Context& ctx, const qmx_matrix_view_t& v, const char* label) {
  if (const qmx_status_t s = validate_nonnull_view(v); s != QMX_STATUS_OK) {
    ctx.set_errorf("%s matrix view is invalid", label);
    return s;
  }
  if (v.dtype != QMX_DTYPE_F64 && v.dtype != QMX_DTYPE_F32) {
    ctx.set_errorf("%s dtype must be f64 or f32", label);
    return QMX_STATUS_DTYPE_MISMATCH;
  }
  // validate_nonnull_view accepts empty views, so they need their own refusal. Without columns,
  // all distances would be 0 and the selection would rest on row order alone.
  if (view_is_empty(v)) {
    ctx.set_errorf("%s matrix must be non-empty", label);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  return QMX_STATUS_OK;
}

// Divides every distance by the largest one (0 throughout when none is above 0).
void scale_by_max(std::vector<double>& d) {
  double largest = 0.0;
  for (const double v : d) {
    if (v > largest) largest = v;
  }
  // The guard avoids dividing by zero when all rows coincide, for instance with a constant Y.
  // Otherwise {0, 4, 4, 0} becomes {0, 1, 1, 0}.
  if (largest > 0.0) {
    for (double& v : d) v /= largest;
  } else {
    std::fill(d.begin(), d.end(), 0.0);
  }
}

}  // namespace

// Fills out with the full n x n matrix, row-major, so that callers can look up either order of a
// pair. The values stay squared: rows (0, 0) and (3, 4) give 25. Kennard-Stone only compares
// distances, and leaving out the root does not change their order.
qmx_status_t compute_pairwise_squared_distances(Context& ctx, const qmx_matrix_view_t& X, std::vector<double>& out) {
  const int64_t n = X.rows;
  const int64_t p = X.cols;
  int64_t count = 0;
  if (!checked_mul(n, n, &count)) {
    ctx.set_error("pairwise distance matrix is too large");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  // vector::assign would throw std::length_error for such a count. Throwing bad_alloc first makes
  // it an out-of-memory failure like the others.
  if (static_cast<uint64_t>(count) > out.max_size()) throw std::bad_alloc();

  // Rows are read from one contiguous double copy unless X already is contiguous F64
  // along its rows; f32 widens exactly, so the sums are the same either way.
  std::vector<double> copy;
  const double* base = static_cast<const double*>(X.data);
  // Strides count elements, not bytes, so they can be added to a typed pointer directly.
  int64_t stride = X.row_stride;
  if (X.dtype != QMX_DTYPE_F64 || X.col_stride != 1) {
    int64_t elements = 0;
    if (!checked_mul(n, p, &elements)) throw std::bad_alloc();
    copy.resize(static_cast<size_t>(elements));
    for (int64_t i = 0; i < n; ++i) {
      for (int64_t c = 0; c < p; ++c) {
        const int64_t at_ic = i * X.row_stride + c * X.col_stride;
        copy[static_cast<size_t>(i * p + c)] = X.dtype == QMX_DTYPE_F64
                                                   ? static_cast<const double*>(X.data)[at_ic]
                                                   : static_cast<double>(static_cast<const float*>(X.data)[at_ic]);
      }
    }
    // The copy is packed, so its rows lie p elements apart whatever strides X had.
    base = copy.data();
    stride = p;
  }

  // Drops whatever out held before and sets the diagonal to 0, which the loops below never write.
  out.assign(static_cast<size_t>(count), 0.0);
  for (int64_t i = 0; i < n; ++i) {
    const double* xi = base + i * stride;
    for (int64_t j = i + 1; j < n; ++j) {
      const double* xj = base + j * stride;
      double sum = 0.0;
      for (int64_t c = 0; c < p; ++c) {
        const double diff = xi[c] - xj[c];
        sum += diff * diff;
      }
      // Each pair is summed once and stored twice. With n = 4, the pair (1, 3) goes to entries 7
      // and 13.
      out[static_cast<size_t>(i * n + j)] = sum;
      out[static_cast<size_t>(j * n + i)] = sum;
    }
  }
  return QMX_STATUS_OK;
}

// Picks n_train rows that spread over the data: first the farthest pair, then one row at a time by
// the max-min rule. distances must be the n x n row-major matrix. out receives the rows in pick
// order, not sorted, and is left empty on a refusal.
qmx_status_t select_representative_indices(Context& ctx, const std::vector<double>& distances, int64_t n,
                                           int64_t n_train, std::vector<int64_t>& out) {
  out.clear();
  if (const qmx_status_t s = refuse_small_n(ctx, n, 3); s != QMX_STATUS_OK) return s;
  if (n_train < 2) {
    ctx.set_errorf("train_count must be >= 2; got %lld", static_cast<ll>(n_train));
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (n_train >= n) {
    ctx.set_error("train_count must leave at least one validation sample");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  const auto d = [&](int64_t i, int64_t j) { return distances[static_cast<size_t>(i * n + j)]; };

  // The farthest pair; the first pair in scan order wins ties.
  int64_t first = 0, second = 1;
  // Starting from the pair (0, 1) with a strict comparison below means that this pair stands when
  // all distances are equal.
  double farthest = d(0, 1);
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t j = i + 1; j < n; ++j) {
      if (d(i, j) > farthest) {
        farthest = d(i, j);
        first = i;
        second = j;
      }
    }
  }

  out.reserve(static_cast<size_t>(n_train));
  std::vector<unsigned char> picked(static_cast<size_t>(n), 0);
  // nearest[c]: distance from row c to its nearest pick, folded over the picks in pick order.
  std::vector<double> nearest(static_cast<size_t>(n));
  for (int64_t c = 0; c < n; ++c) nearest[static_cast<size_t>(c)] = d(c, first);
  // Adding a pick can only lower a row's nearest distance, so one pass against the new pick keeps
  // nearest current. Comparing with all earlier picks again is not needed.
  const auto pick = [&](int64_t s) {
    picked[static_cast<size_t>(s)] = 1;
    out.push_back(s);
    for (int64_t c = 0; c < n; ++c) {
      if (d(c, s) < nearest[static_cast<size_t>(c)]) nearest[static_cast<size_t>(c)] = d(c, s);
    }
  };
  // The first pick skips the lambda because nearest was just initialised with the distances to it.
  picked[static_cast<size_t>(first)] = 1;
  out.push_back(first);
  pick(second);

  // Take rows at 0, 1, 5 and 10 on a line. The pair (0, 3) comes first with 100, then nearest is 1
  // for row 1 and 25 for row 2, so the third pick is row 2 and out is {0, 3, 2}.
  while (static_cast<int64_t>(out.size()) < n_train) {
    // Max-min rule: the unpicked row farthest from its nearest pick; lower row on ties.
    double best = -1.0;
    int64_t best_row = -1;
    for (int64_t c = 0; c < n; ++c) {
      if (picked[static_cast<size_t>(c)] != 0) continue;
      // best starts below 0, so a duplicate of a picked row, whose nearest distance is 0, can
      // still be chosen when nothing farther is left.
      if (nearest[static_cast<size_t>(c)] > best) {
        best = nearest[static_cast<size_t>(c)];
        best_row = c;
      }
    }
    // An unpicked row always exists because n_train < n. This is reached when nearest is NaN for
    // each of them, since comparisons with NaN are false.
    if (best_row < 0) {
      out.clear();
      ctx.set_error("representative sample selection failed");
      return QMX_STATUS_INTERNAL_ERROR;
    }
    pick(best_row);
  }
  return QMX_STATUS_OK;
}

// Cuts the rows into k adjoining blocks in their given order, without shuffling, and tests one
// block per fold. For n = 10 and k = 3 the blocks are [0, 4), [4, 7) and [7, 10).
qmx_status_t make_kfold_validation_plan(Context& ctx, int64_t n, int32_t k, ValidationPlan& plan) {
  return build_plan(ctx, plan, "k-fold", n, [&](std::vector<ValidationFold>& folds) {
    if (const qmx_status_t s = check_kfold_args(ctx, n, k); s != QMX_STATUS_OK) return s;
    // Checked before the resize, so an impossible plan is refused before any fold is allocated.
    require_plan_memory(k, n);
    folds.resize(static_cast<size_t>(k));
    int64_t start = 0;
    for (int32_t b = 0; b < k; ++b) {
      const int64_t stop = start + block_size(n, k, b);
      fill_fold(n, start, stop, folds[static_cast<size_t>(b)]);
      start = stop;
    }
    return QMX_STATUS_OK;
  });
}

qmx_status_t make_leave_one_out_validation_plan(Context& ctx, int64_t n, ValidationPlan& plan) {
  // Cleared here as well, because the refusal below returns without reaching build_plan.
  plan.n_samples = 0;
  plan.folds.clear();
  if (n > INT32_MAX) {
    ctx.set_errorf("leave-one-out n_samples is too large: %lld", static_cast<ll>(n));
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  // With k = n each block holds one row. The cast keeps the value for the upper range tested
  // above, and an n below 2 is refused on n itself before k is looked at.
  return make_kfold_validation_plan(ctx, n, static_cast<int32_t>(n), plan);
}

qmx_status_t make_holdout_validation_plan(Context& ctx, int64_t n, int64_t test_start, int64_t test_count,
                                          ValidationPlan& plan) {
  return build_plan(ctx, plan, "holdout", n, [&](std::vector<ValidationFold>& folds) {
    if (const qmx_status_t s = refuse_small_n(ctx, n, 2); s != QMX_STATUS_OK) return s;
    if (test_start < 0) {
      ctx.set_errorf("holdout test_start must be >= 0; got %lld", static_cast<ll>(test_start));
      return QMX_STATUS_INVALID_ARGUMENT;
    }
    if (test_count < 1) {
      ctx.set_errorf("holdout test_count must be > 0; got %lld", static_cast<ll>(test_count));
      return QMX_STATUS_INVALID_ARGUMENT;
    }
    // Subtracting avoids the overflow that test_start + test_count could cause. With n = 10, start
    // 8 and count 3, only 2 rows remain, so [8, 11) is refused. A start equal to n fails the
    // second test, as the count is at least 1.
    if (test_start > n || n - test_start < test_count) {
      // Both are non-negative here, so the end is exact in unsigned arithmetic.
      ctx.set_errorf("holdout test interval [%lld, %llu) exceeds n_samples (%lld)", static_cast<ll>(test_start),
                     static_cast<ull>(test_start) + static_cast<ull>(test_count), static_cast<ll>(n));
      return QMX_STATUS_INVALID_ARGUMENT;
    }
    // The interval is known to fit by now, so this catches just one case: start 0 with all n rows
    // under test.
    if (test_count >= n) {
      ctx.set_error("holdout split must leave at least one training sample");
      return QMX_STATUS_INVALID_ARGUMENT;
    }
    folds.resize(1);
    fill_fold(n, test_start, test_start + test_count, folds[0]);
    return QMX_STATUS_OK;
  });
}

// Each repeat draws its own test set of test_count rows, and the remaining rows train. The draws
// are separate, so a row may be tested in several repeats or in none.
qmx_status_t make_monte_carlo_validation_plan(Context& ctx, int64_t n, int64_t test_count, int32_t n_repeats,
                                              uint64_t seed, ValidationPlan& plan) {
  return build_plan(ctx, plan, "Monte-Carlo", n, [&](std::vector<ValidationFold>& folds) {
    if (const qmx_status_t s = refuse_small_n(ctx, n, 2); s != QMX_STATUS_OK) return s;
    if (test_count < 1) {
      ctx.set_errorf("test_count must be > 0; got %lld", static_cast<ll>(test_count));
      return QMX_STATUS_INVALID_ARGUMENT;
    }
    if (test_count >= n) {
      ctx.set_error("Monte-Carlo split must leave at least one training sample");
      return QMX_STATUS_INVALID_ARGUMENT;
    }
    if (const qmx_status_t s = check_n_repeats(ctx, n_repeats); s != QMX_STATUS_OK) return s;
    require_plan_memory(n_repeats, n);
    folds.resize(static_cast<size_t>(n_repeats));
    // One engine serves all repeats and its stream runs on from one to the next. Creating it
    // inside the loop would replay the same random numbers for each fold.
    rng::SplitMix64 engine(seed);
    std::vector<int64_t> perm;
    std::vector<int64_t> test;
    for (ValidationFold& fold : folds) {
      rng::shuffle_identity(n, engine, perm);
      test.assign(perm.begin(), perm.begin() + test_count);
      fill_fold_from_test_indices(n, test, fold);
    }
    return QMX_STATUS_OK;
  });
}

// Shuffles the rows once per repeat and cuts that order into k blocks, so within a repeat each row
// is tested exactly once. Folds are stored repeat by repeat: block b of repeat r is fold r * k +
// b.
qmx_status_t make_repeated_kfold_validation_plan(Context& ctx, int64_t n, int32_t k, int32_t n_repeats,
                                                 uint64_t seed, ValidationPlan& plan) {
  return build_plan(ctx, plan, "repeated k-fold", n, [&](std::vector<ValidationFold>& folds) {
    if (const qmx_status_t s = check_kfold_args(ctx, n, k); s != QMX_STATUS_OK) return s;
    if (const qmx_status_t s = check_n_repeats(ctx, n_repeats); s != QMX_STATUS_OK) return s;
    // Widened before multiplying, since the product of two int32 values can exceed int32: 100000
    // splits times 100000 repeats is 10^10.
    require_plan_memory(int64_t{k} * n_repeats, n);
    folds.resize(static_cast<size_t>(int64_t{k} * n_repeats));
    rng::SplitMix64 engine(seed);
    std::vector<int64_t> perm;
    std::vector<int64_t> test;
    size_t next = 0;
    for (int32_t repeat = 0; repeat < n_repeats; ++repeat) {
      // The shuffle must stay outside the block loop. A new order for each block would let test
      // sets of one repeat share rows.
      rng::shuffle_identity(n, engine, perm);
      int64_t start = 0;
      for (int32_t b = 0; b < k; ++b) {
        const int64_t stop = start + block_size(n, k, b);
        test.assign(perm.begin() + start, perm.begin() + stop);
        fill_fold_from_test_indices(n, test, folds[next++]);
        start = stop;
      }
    }
    return QMX_STATUS_OK;
  });
}

// Builds a single fold whose training rows are the n_train representatives of X; the rows not
// picked form the test set. No random numbers are used, and ties go to the lower rows.
qmx_status_t make_kennard_stone_validation_plan(Context& ctx, const qmx_matrix_view_t& X, int64_t n_train,
                                                ValidationPlan& plan) {
  return build_plan(ctx, plan, "Kennard-Stone", X.rows, [&](std::vector<ValidationFold>& folds) {
    if (const qmx_status_t s = check_sample_view(ctx, X, "X"); s != QMX_STATUS_OK) return s;
    std::vector<double> distances;
    if (const qmx_status_t s = compute_pairwise_squared_distances(ctx, X, distances); s != QMX_STATUS_OK) return s;
    std::vector<int64_t> train;
    if (const qmx_status_t s = select_representative_indices(ctx, distances, X.rows, n_train, train);
        s != QMX_STATUS_OK) {
      return s;
    }
    folds.resize(1);
    fill_fold_from_train_indices(X.rows, train, folds[0]);
    return QMX_STATUS_OK;
  });
}

qmx_status_t make_spxy_validation_plan(Context& ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                                       int64_t n_train, ValidationPlan& plan) {
  return build_plan(ctx, plan, "SPXY", X.rows, [&](std::vector<ValidationFold>& folds) {
    if (const qmx_status_t s = check_sample_view(ctx, X, "X"); s != QMX_STATUS_OK) return s;
    if (const qmx_status_t s = check_sample_view(ctx, Y, "Y"); s != QMX_STATUS_OK) return s;
    // The two distance matrices are added entry by entry below, which needs equal sizes and the
    // same row order in X and Y.
    if (X.rows != Y.rows) {
      ctx.set_errorf("SPXY X/Y row counts differ: %lld vs %lld", static_cast<ll>(X.rows), static_cast<ll>(Y.rows));
      return QMX_STATUS_INVALID_ARGUMENT;
    }
    std::vector<double> dx;
    std::vector<double> dy;
    if (const qmx_status_t s = compute_pairwise_squared_distances(ctx, X, dx); s != QMX_STATUS_OK) return s;
    if (const qmx_status_t s = compute_pairwise_squared_distances(ctx, Y, dy); s != QMX_STATUS_OK) return s;
    // Each space weighs equally: both distance matrices are scaled to a largest entry of 1.
    scale_by_max(dx);
    scale_by_max(dy);
    // dx is reused for the sum to avoid a third n x n matrix. A pair with scaled distances 0.25 in
    // X and 1 in Y counts as 1.25.
    for (size_t i = 0; i < dx.size(); ++i) dx[i] += dy[i];
    std::vector<int64_t> train;
    if (const qmx_status_t s = select_representative_indices(ctx, dx, X.rows, n_train, train); s != QMX_STATUS_OK) {
      return s;
    }
    folds.resize(1);
    fill_fold_from_train_indices(X.rows, train, folds[0]);
    return QMX_STATUS_OK;
  });
}

// Turns caller-supplied labels into folds: row i is tested in fold fold_ids[i] and trains in all
// the others. fold_ids must hold n entries.
qmx_status_t make_external_folds_validation_plan(Context& ctx, int64_t n, const int64_t* fold_ids, int32_t n_folds,
                                                 ValidationPlan& plan) {
  return build_plan(ctx, plan, "external-fold", n, [&](std::vector<ValidationFold>& folds) {
    if (const qmx_status_t s = refuse_small_n(ctx, n, 2); s != QMX_STATUS_OK) return s;
    if (fold_ids == nullptr) {
      ctx.set_error("external fold_ids pointer must not be null");
      return QMX_STATUS_NULL_POINTER;
    }
    if (n_folds < 2) {
      ctx.set_errorf("n_folds must be >= 2; got %d", n_folds);
      return QMX_STATUS_INVALID_ARGUMENT;
    }
    if (n < n_folds) {
      ctx.set_errorf("n_folds (%d) must be <= n_samples (%lld)", n_folds, static_cast<ll>(n));
      return QMX_STATUS_INVALID_ARGUMENT;
    }
    // All ids are checked before the counting pass, which uses them as indices into counts.
    for (int64_t i = 0; i < n; ++i) {
      if (fold_ids[i] < 0 || fold_ids[i] >= n_folds) {
        ctx.set_errorf("external fold id at sample %lld is out of range: %lld", static_cast<ll>(i),
                       static_cast<ll>(fold_ids[i]));
        return QMX_STATUS_INVALID_ARGUMENT;
      }
    }
    std::vector<int64_t> counts(static_cast<size_t>(n_folds), 0);
    for (int64_t i = 0; i < n; ++i) ++counts[static_cast<size_t>(fold_ids[i])];
    // The lowest offending fold is reported. With two folds, ids {0, 0, 0} fail because fold 0
    // leaves nothing to train on, while {1, 1, 1} fail because fold 0 has no test rows.
    for (int32_t f = 0; f < n_folds; ++f) {
      if (counts[static_cast<size_t>(f)] == 0) {
        ctx.set_errorf("external fold %llu has no test samples", static_cast<ull>(f));
        return QMX_STATUS_INVALID_ARGUMENT;
      }
      if (counts[static_cast<size_t>(f)] == n) {
        ctx.set_errorf("external fold %llu leaves no training samples", static_cast<ull>(f));
        return QMX_STATUS_INVALID_ARGUMENT;
      }
    }
    require_plan_memory(n_folds, n);
    folds.resize(static_cast<size_t>(n_folds));
    // Each fold makes one pass over the ids, so its rows stay in ascending order. Ids {0, 1, 0}
    // give fold 0 the test rows {0, 2} and the training row {1}, and the counts make both reserves
    // exact.
    for (int32_t f = 0; f < n_folds; ++f) {
      ValidationFold& fold = folds[static_cast<size_t>(f)];
      fold.test.reserve(static_cast<size_t>(counts[static_cast<size_t>(f)]));
      fold.train.reserve(static_cast<size_t>(n - counts[static_cast<size_t>(f)]));
      for (int64_t i = 0; i < n; ++i) (fold_ids[i] == f ? fold.test : fold.train).push_back(i);
    }
    return QMX_STATUS_OK;
  });
}

}  // namespace qmx::core
