// Mixup and local mixup: every spectrum becomes a convex combination of itself and one
// partner row, with a weight drawn from Beta(alpha, alpha). Mixup takes the partner from a
// random permutation, local mixup from the row's k nearest neighbours. Targets, when given,
// are combined with the same partners and weights so spectra and reference values stay
// paired. The states do not hold the generator; it is passed to every apply.
#pragma once

#include <cstdint>

#include "augmentation/draws.hpp"
#include "virazo/common.h"

struct qmx_aug_mixup_state {
  double alpha;
};

struct qmx_aug_local_mixup_state {
  double alpha;
  int32_t k_neighbors;
};

// Null unless alpha > 0 (NaN refused), and for local mixup k_neighbors > 0; null also when
// memory runs out.
qmx_aug_mixup_state* qmx_aug_mixup_state_new(double alpha) noexcept;
qmx_aug_local_mixup_state* qmx_aug_local_mixup_state_new(int32_t k_neighbors, double alpha) noexcept;
void qmx_aug_mixup_state_free(qmx_aug_mixup_state* state) noexcept;
void qmx_aug_local_mixup_state_free(qmx_aug_local_mixup_state* state) noexcept;

// X and outX are rows x cols, Y (optional) and outY rows x y_cols, all contiguous row-major;
// outX may be X and outY may be Y. 2 a null state, generator, X or outX, or Y without outY;
// 1 a negative extent (y_cols only when Y is given); 0 without drawing for an empty X; local
// mixup then 1 when k_neighbors >= rows; 9 a failed scratch allocation. The targets are
// combined after the spectra, only when Y is given and y_cols > 0: a 9 there leaves outX
// written.
qmx_status_t qmx_aug_mixup_apply_impl(const qmx_aug_mixup_state* state, qmx_rng_pcg64* rng, const double* X,
                                      int64_t rows, int64_t cols, const double* Y, int64_t y_cols, double* outX,
                                      double* outY) noexcept;
qmx_status_t qmx_aug_local_mixup_apply_impl(const qmx_aug_local_mixup_state* state, qmx_rng_pcg64* rng, const double* X,
                                            int64_t rows, int64_t cols, const double* Y, int64_t y_cols, double* outX,
                                            double* outY) noexcept;

// dst[i] = src[i] * w_i + src[partner_i] * (1 - w_i). When dst is src, the rows are formed in
// a scratch matrix first so each combines input values; 9 when it cannot be allocated
// (nothing written), else 0.
qmx_status_t qmx_aug_mix_rows(const double* src, int64_t rows, int64_t cols, const int64_t* partner,
                              const double* weight, double* dst) noexcept;

namespace qmx::aug {

// The mixup permutation of rows >= 2 rows: NumPy's masked-rejection Fisher-Yates
// (Generator.permutation) over the 32-bit values of a randint state.
void mixup_shuffle(qmx_aug_randint_state* randint, int64_t* partner, int64_t rows) noexcept;

}  // namespace qmx::aug
