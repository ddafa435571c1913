/*
 * Blends each row of a matrix with one partner row, using a random weight for the row itself and
 * the remainder for the partner. Both apply kernels check their arguments, fill one partner index
 * and one weight per row, and hand both arrays to combine, which mixes the spectra and then any
 * targets through qmx_aug_mix_rows. Partners and weights come from the same generator, so the
 * order of the draws is part of the result: mixup finishes its shuffle before the first weight,
 * while local mixup alternates partner and weight row by row. The exported functions wrap the
 * kernels in handles and pass no targets.
 */
#include "augmentation/mixup.hpp"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "augmentation/frame.hpp"
#include "augmentation/kernel_support.hpp"
#include "core/c_scratch.hpp"
#include "virazo/augmentation.h"

using qmx::core::CArray;

namespace {

// The common start of both kernels: Y needs outY, and y_cols counts only with Y.
qmx_status_t check_mix_args(const void* state, const qmx_rng_pcg64* rng, const double* X, int64_t rows, int64_t cols,
                            const double* Y, int64_t y_cols, const double* outX, const double* outY,
                            bool* empty) noexcept {
  // outY is required as soon as Y is given, even when y_cols is 0 and nothing would be written to
  // it.
  const bool have =
      state != nullptr && rng != nullptr && X != nullptr && outX != nullptr && (Y == nullptr || outY != nullptr);
  return qmx::aug::kernel_start(have, rows, cols, empty, Y == nullptr || y_cols >= 0);
}

// Spectra first; the targets only after the spectra succeeded.
qmx_status_t combine(const double* X, int64_t rows, int64_t cols, const double* Y, int64_t y_cols,
                     const int64_t* partner, const double* weight, double* outX, double* outY) noexcept {
  // A failure here returns before outY is touched.
  if (const qmx_status_t s = qmx_aug_mix_rows(X, rows, cols, partner, weight, outX); s != QMX_STATUS_OK) return s;
  if (Y == nullptr || y_cols == 0) return QMX_STATUS_OK;
  return qmx_aug_mix_rows(Y, rows, y_cols, partner, weight, outY);
}

// dist[j] = sum over the columns, first to last, of (x_i - x_j)^2, for every row j. Four rows
// at a time keep four independent sums in flight; each still adds in column order.
void squared_distances(const double* X, int64_t rows, int64_t cols, int64_t i, double* dist) noexcept {
  const double* xi = X + i * cols;
  int64_t j = 0;
  // With 10 rows the blocks start at 0 and 4, and the loop below handles rows 8 and 9. Row i is
  // measured against itself too, giving 0 for finite values, and the neighbour search relies on
  // that entry.
  for (; j + 4 <= rows; j += 4) {
    const double* a = X + j * cols;
    const double* b = a + cols;
    const double* c = b + cols;
    const double* d = c + cols;
    double sa = 0.0, sb = 0.0, sc = 0.0, sd = 0.0;
    for (int64_t k = 0; k < cols; ++k) {
      const double da = xi[k] - a[k];
      const double db = xi[k] - b[k];
      const double dc = xi[k] - c[k];
      const double dd = xi[k] - d[k];
      sa += da * da;
      sb += db * db;
      sc += dc * dc;
      sd += dd * dd;
    }
    dist[j] = sa;
    dist[j + 1] = sb;
    dist[j + 2] = sc;
    dist[j + 3] = sd;
  }
  for (; j < rows; ++j) {
    const double* a = X + j * cols;
    double s = 0.0;
    for (int64_t k = 0; k < cols; ++k) {
      const double da = xi[k] - a[k];
      s += da * da;
    }
    dist[j] = s;
  }
}

}  // namespace

qmx_aug_mixup_state* qmx_aug_mixup_state_new(double alpha) noexcept {
  // The negated test also catches NaN, for which alpha > 0.0 is false.
  if (!(alpha > 0.0)) return nullptr;
  return qmx::aug::malloc_state(qmx_aug_mixup_state{alpha});
}

qmx_aug_local_mixup_state* qmx_aug_local_mixup_state_new(int32_t k_neighbors, double alpha) noexcept {
  if (!(alpha > 0.0) || k_neighbors <= 0) return nullptr;
  return qmx::aug::malloc_state(qmx_aug_local_mixup_state{alpha, k_neighbors});
}

// std::free matches the malloc-based allocation in the constructors, and a null state is a no-op.
void qmx_aug_mixup_state_free(qmx_aug_mixup_state* state) noexcept { std::free(state); }
void qmx_aug_local_mixup_state_free(qmx_aug_local_mixup_state* state) noexcept { std::free(state); }

qmx_status_t qmx_aug_mix_rows(const double* src, int64_t rows, int64_t cols, const int64_t* partner,
                              const double* weight, double* dst) noexcept {
  CArray<double> scratch;
  double* target = dst;
  // Writing in place would let a later row read a partner that has already been mixed. With rows 2
  // and 6 as each other's partners and both weights 0.75, row 0 becomes 3; row 1 must then be 6 *
  // 0.75 + 2 * 0.25 = 5, not the 5.25 that the new row 0 would give. Only equal pointers are
  // detected, so dst must not overlap src in any other way.
  if (dst == src) {
    scratch = CArray<double>(rows, cols, false);
    if (!scratch) return QMX_STATUS_OUT_OF_MEMORY;
    target = scratch.get();
  }
  for (int64_t i = 0; i < rows; ++i) {
    const double w = weight[i];
    const double v = 1.0 - w;
    const double* a = src + i * cols;
    // Partner entries are used as indices without a check, so they must lie in [0, rows).
    const double* b = src + partner[i] * cols;
    double* o = target + i * cols;
    for (int64_t j = 0; j < cols; ++j) o[j] = a[j] * w + b[j] * v;
  }
  if (target != dst) std::memcpy(dst, target, static_cast<size_t>(rows * cols) * sizeof(double));
  return QMX_STATUS_OK;
}

namespace qmx::aug {

void mixup_shuffle(qmx_aug_randint_state* randint, int64_t* partner, int64_t rows) noexcept {
  for (int64_t i = 0; i < rows; ++i) partner[i] = i;
  // Positions m and above are final; each pass settles position m - 1 by swapping in one of the
  // first m entries. With fewer than two rows the identity filled in above stands.
  for (int64_t m = rows; m >= 2; --m) {
    const uint64_t mask = all_ones_mask(static_cast<uint64_t>(m - 1));
    uint64_t j = 0;
    // Values beyond the range are redrawn rather than reduced by a modulo, which would favour
    // small indices. For m = 6 the mask is 7, so 6 and 7 are rejected. The number of values
    // consumed therefore varies with the draws.
    do {
      j = qmx_aug_randint_next_half(randint) & mask;
    } while (j >= static_cast<uint64_t>(m));
    // j may equal m - 1, which leaves the entry where it is, so a row can end up as its own
    // partner.
    std::swap(partner[m - 1], partner[j]);
  }
}

}  // namespace qmx::aug

qmx_status_t qmx_aug_mixup_apply_impl(const qmx_aug_mixup_state* state, qmx_rng_pcg64* rng, const double* X,
                                      int64_t rows, int64_t cols, const double* Y, int64_t y_cols, double* outX,
                                      double* outY) noexcept {
  bool empty = false;
  const qmx_status_t s = check_mix_args(state, rng, X, rows, cols, Y, y_cols, outX, outY, &empty);
  if (s != QMX_STATUS_OK || empty) return s;
  CArray<int64_t> partner(rows, false);
  CArray<double> weight(rows, false);
  if (!partner || !weight) return QMX_STATUS_OUT_OF_MEMORY;
  // A single row is its own partner and needs no shuffle, but its weight is still drawn below, so
  // the generator advances.
  if (rows == 1) {
    partner.get()[0] = 0;
  } else {
    // A pending half of the shuffle is dropped with the state.
    qmx_aug_randint_state randint{};
    qmx_aug_randint_state_reset(&randint, rng);
    qmx::aug::mixup_shuffle(&randint, partner.get(), rows);
  }
  for (int64_t i = 0; i < rows; ++i) weight.get()[i] = qmx_aug_rng_beta(rng, state->alpha, state->alpha);
  return combine(X, rows, cols, Y, y_cols, partner.get(), weight.get(), outX, outY);
}

qmx_status_t qmx_aug_local_mixup_apply_impl(const qmx_aug_local_mixup_state* state, qmx_rng_pcg64* rng, const double* X,
                                            int64_t rows, int64_t cols, const double* Y, int64_t y_cols, double* outX,
                                            double* outY) noexcept {
  bool empty = false;
  const qmx_status_t s = check_mix_args(state, rng, X, rows, cols, Y, y_cols, outX, outY, &empty);
  if (s != QMX_STATUS_OK || empty) return s;
  const int64_t k = state->k_neighbors;
  // A row needs k others to choose from, and the selection below reads k + 1 positions. This
  // returns before anything is drawn.
  if (k >= rows) return QMX_STATUS_INVALID_ARGUMENT;
  CArray<double> dist(rows, false);
  CArray<int64_t> order(rows, false);
  CArray<int64_t> partner(rows, false);
  CArray<double> weight(rows, false);
  if (!dist || !order || !partner || !weight) return QMX_STATUS_OUT_OF_MEMORY;
  double* d = dist.get();
  int64_t* ord = order.get();
  qmx_aug_randint_state randint{};
  // One randint state serves all rows, so anything it has buffered carries over from one partner
  // draw to the next.
  qmx_aug_randint_state_reset(&randint, rng);
  const int64_t nearest = k + 1;  // min(rows, k + 1), as k < rows
  for (int64_t i = 0; i < rows; ++i) {
    // The distances use the original X even when outX is X, because nothing is written until
    // combine runs after this loop.
    squared_distances(X, rows, cols, i, d);
    // The previous row's selection permuted ord, so it is reset to match the freshly computed
    // distances.
    for (int64_t j = 0; j < rows; ++j) ord[j] = j;
    // Partial selection sort: a later entry replaces the running minimum only when strictly
    // smaller, so among equal distances the earliest position wins.
    for (int64_t t = 0; t < nearest; ++t) {
      int64_t best = t;
      for (int64_t j = t + 1; j < rows; ++j) {
        if (d[j] < d[best]) best = j;
      }
      if (best != t) {
        std::swap(d[t], d[best]);
        std::swap(ord[t], ord[best]);
      }
    }
    // Position 0 is the row itself unless an identical row precedes it.
    const auto e = static_cast<int64_t>(qmx_aug_randint(&randint, 0, static_cast<uint64_t>(k)));
    // The offset of 1 skips position 0. If rows 0 and 1 are identical, row 1 finds row 0 there and
    // itself at position 1, so e = 0 makes it its own partner.
    partner.get()[i] = ord[e + 1];
    weight.get()[i] = qmx_aug_rng_beta(rng, state->alpha, state->alpha);
  }
  return combine(X, rows, cols, Y, y_cols, partner.get(), weight.get(), outX, outY);
}

// ---- exported (spectra only: no targets) ----

struct qmx_augmentation_mixup_s : qmx::aug::Handle<qmx_aug_mixup_state> {};
// A separate type rather than an alias, so the compiler rejects a mixup handle passed to the local
// mixup functions.
struct qmx_augmentation_local_mixup_s : qmx::aug::Handle<qmx_aug_local_mixup_state> {};

using qmx::aug::KernelCall;
using qmx::aug::Kind;

extern "C" QMX_API qmx_status_t qmx_augmentation_mixup_create(qmx_augmentation_mixup_s** out, qmx_rng_pcg64* rng,
                                                              double alpha) {
  // The parameter check accepts everything because the state constructor refuses a bad alpha
  // itself by returning null.
  return qmx::aug::create_handle(
      Kind::kMixup, out, rng, {}, [] { return QMX_STATUS_OK; }, [&] { return qmx_aug_mixup_state_new(alpha); },
      qmx_aug_mixup_state_free);
}

extern "C" QMX_API qmx_status_t qmx_augmentation_mixup_apply(qmx_augmentation_mixup_s* handle, qmx_matrix_view_t X,
                                                             qmx_matrix_view_t out) {
  return qmx::aug::apply_handle(Kind::kMixup, handle, X, nullptr, out, [](auto& h, const KernelCall& c) {
    // With null targets combine stops after the spectra. The handle's generator advances, so
    // repeated calls on the same X generally give different mixes.
    return qmx_aug_mixup_apply_impl(h.state, h.rng, c.X, c.rows, c.cols, nullptr, 0, c.out, nullptr);
  });
}

extern "C" QMX_API void qmx_augmentation_mixup_destroy(qmx_augmentation_mixup_s* handle) {
  qmx::aug::destroy_handle(handle, qmx_aug_mixup_state_free);
}

extern "C" QMX_API qmx_status_t qmx_augmentation_local_mixup_create(qmx_augmentation_local_mixup_s** out,
                                                                    qmx_rng_pcg64* rng, double alpha,
                                                                    int32_t k_neighbors) {
  // The state constructor takes k_neighbors before alpha, the reverse of this function. Both
  // convert implicitly, so a swap would still compile.
  return qmx::aug::create_handle(
      Kind::kLocalMixup, out, rng, {}, [] { return QMX_STATUS_OK; },
      [&] { return qmx_aug_local_mixup_state_new(k_neighbors, alpha); }, qmx_aug_local_mixup_state_free);
}

extern "C" QMX_API qmx_status_t qmx_augmentation_local_mixup_apply(qmx_augmentation_local_mixup_s* handle,
                                                                   qmx_matrix_view_t X, qmx_matrix_view_t out) {
  return qmx::aug::apply_handle(Kind::kLocalMixup, handle, X, nullptr, out, [](auto& h, const KernelCall& c) {
    // A k_neighbors too large for the matrix is reported here and not at creation, since the row
    // count is known only now.
    return qmx_aug_local_mixup_apply_impl(h.state, h.rng, c.X, c.rows, c.cols, nullptr, 0, c.out, nullptr);
  });
}

extern "C" QMX_API void qmx_augmentation_local_mixup_destroy(qmx_augmentation_local_mixup_s* handle) {
  qmx::aug::destroy_handle(handle, qmx_aug_local_mixup_state_free);
}
