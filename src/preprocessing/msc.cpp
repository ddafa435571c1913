// MSC and EMSC kernels and their typed interface.
#include "preprocessing/msc.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/alloc.hpp"
#include "core/output_guard.hpp"
#include "core/simd.hpp"
#include "numerics/qr.hpp"
#include "preprocessing/typed_entries.hpp"

namespace {

using qmx::core::xmalloc_array;

// MSC reads this many rows side by side; each row keeps its own left-to-right sums.
constexpr int kMscBlock = 8;

// Column means of X, each summed over the rows in order, into a new array (null when out of memory).
double* column_means(const double* X, int64_t rows, int64_t cols) noexcept {
  double* mean = xmalloc_array<double>(cols);
  if (mean == nullptr) return nullptr;
  // The first row seeds the sums, so there must be at least one row; both fit functions test this
  // before calling. The caller owns the returned array.
  std::memcpy(mean, X, static_cast<size_t>(cols) * sizeof(double));
  for (int64_t i = 1; i < rows; ++i) {
    const double* x = X + i * cols;
    for (int64_t j = 0; j < cols; ++j) mean[j] += x[j];
  }
  const double n = static_cast<double>(rows);
  for (int64_t j = 0; j < cols; ++j) mean[j] /= n;
  return mean;
}

// --- MSC -------------------------------------------------------------------------------

void msc_clear_cache(qmx_pp_msc_state_t* st) noexcept {
  // The two arrays and the row count change together. Null arrays are what make the inverse refuse
  // to run until another transform has stored its coefficients.
  std::free(st->last_intercepts);
  std::free(st->last_slopes);
  st->last_intercepts = nullptr;
  st->last_slopes = nullptr;
  st->last_rows = 0;
}

// Mean and sum of squared deviations of the reference, both summed left to right.
void reference_moments(const double* ref, int64_t n, double* mean, double* ss) noexcept {
  // A reference of 1, 2, 3 gives mean 2 and sum of squares 2; a constant one gives 0, which the
  // callers refuse because the slope is later divided by this sum.
  double sum = 0.0;
  for (int64_t j = 0; j < n; ++j) sum += ref[j];
  const double m = sum / static_cast<double>(n);
  double s = 0.0;
  for (int64_t j = 0; j < n; ++j) {
    const double d = ref[j] - m;
    s += d * d;
  }
  *mean = m;
  *ss = s;
}

// Stores a new reference (taking ownership), fitted, with the caches emptied.
void msc_store(qmx_pp_msc_state_t* st, double* ref, int64_t n, double mean, double ss) noexcept {
  // The previous reference is released here, so ref must be a separate allocation and never the
  // state's own array.
  std::free(st->reference);
  // Kept coefficients were computed against the old reference and would undo the wrong correction
  // with the new one.
  msc_clear_cache(st);
  st->reference = ref;
  st->n_features = n;
  st->reference_mean = mean;
  st->reference_ss = ss;
  st->fitted = 1;
}

// Intercept and slope of B consecutive rows regressed on the reference.
template <int B>
void msc_coefficients(const qmx_pp_msc_state_t& st, const double* x, int64_t n, double* intercept,
                      double* slope) noexcept {
  // The slope is the cross product of deviations over the reference's sum of squares. For
  // reference 1, 2, 3 and row 3, 5, 7 the cross sum is 4, so the slope is 4 / 2 = 2 and the
  // intercept 5 - 2 x 2 = 1; correcting with (x - 1) / 2 gives back 1, 2, 3.
  const double* ref = st.reference;
  double sum[B];
#pragma GCC unroll 8
  for (int r = 0; r < B; ++r) sum[r] = 0.0;
  // Columns form the outer loop so that B rows advance together. Each row has its own accumulator
  // and is added in column order, so a row's sums do not depend on which rows share its block.
  for (int64_t j = 0; j < n; ++j) {
#pragma GCC unroll 8
    for (int r = 0; r < B; ++r) sum[r] += x[r * n + j];
  }
  double mean[B];
  double cross[B];
#pragma GCC unroll 8
  for (int r = 0; r < B; ++r) {
    mean[r] = sum[r] / static_cast<double>(n);
    cross[r] = 0.0;
  }
  // The second pass needs the finished row means, so it cannot be merged with the first.
  for (int64_t j = 0; j < n; ++j) {
    const double dr = ref[j] - st.reference_mean;
#pragma GCC unroll 8
    for (int r = 0; r < B; ++r) cross[r] += dr * (x[r * n + j] - mean[r]);
  }
  for (int r = 0; r < B; ++r) {
    // The divisor is above 0 for any fitted state, since both ways of storing a reference refuse
    // one without spread.
    slope[r] = cross[r] / st.reference_ss;
    intercept[r] = mean[r] - st.reference_mean * slope[r];
  }
}

// One corrected row, a vector of lanes at a time; true when every value written was found
// finite as it was written. Element-wise, so every width writes the same bits.
template <class V>
QMX_ALWAYS_INLINE bool msc_write_lanes(const double* x, int64_t n, double intercept, double slope,
                                       double* out) noexcept {
  namespace simd = qmx::simd;
  // The number of values handled per step follows from the vector type, which lets one template
  // serve both instruction sets.
  constexpr int kW = simd::kLanes<V>;
  const V a = simd::splat<V>(intercept);
  const V b = simd::splat<V>(slope);
  qmx::core::LaneTest<V> test;
  int64_t j = 0;
  // Each vector is loaded before the same positions are stored, so out may be the row itself.
  for (; j + kW <= n; j += kW) {
    const V v = (simd::load<V>(x + j) - a) / b;
    test.lanes(v);
    simd::store<V>(out + j, v);
  }
  // The columns that do not fill a vector use the same subtraction and division, and the value
  // tested is the one just stored.
  for (; j < n; ++j) test.one(out[j] = (x[j] - intercept) / slope);
  return test.all_finite();
}

// Two values at a time; this is the version used whenever the processor check does not report
// AVX2.
bool msc_write_row_baseline(const double* x, int64_t n, double intercept, double slope, double* out) noexcept {
  return msc_write_lanes<qmx::simd::V2>(x, n, intercept, slope, out);
}

// Built with AVX2 instructions, so it may be called only after native_isa has reported them;
// msc_apply_rows makes that choice.
QMX_TARGET_AVX2 bool msc_write_row_avx2(const double* x, int64_t n, double intercept, double slope,
                                        double* out) noexcept {
  return msc_write_lanes<qmx::simd::V4>(x, n, intercept, slope, out);
}

// --- EMSC ------------------------------------------------------------------------------

struct EmscArrays {
  // Row-major, n x n_terms. It starts as the plain design matrix and holds its QR factors once
  // emsc_build has factorised it. The struct has no destructor, so its arrays must be either
  // handed to a state or released with emsc_free.
  double* design = nullptr;
  // One value per design column, needed together with the factors to apply Q^T.
  double* tau = nullptr;
  // The reference is kept apart because its copy in the design is lost to the factorisation.
  double* reference = nullptr;
  // The powers of t without the reference column, n x degree. Applying the model needs them after
  // the design has been overwritten.
  double* basis = nullptr;
};

// Resetting the pointers after the release makes a second call on the same struct harmless.
void emsc_free(EmscArrays& a) noexcept {
  std::free(a.design);
  std::free(a.tau);
  std::free(a.reference);
  std::free(a.basis);
  a = EmscArrays{};
}

// Allocates the design, tau and basis for n features (reference already held). 1 when a
// size cannot exist, 9 when an allocation fails; on failure everything new is released.
qmx_status_t emsc_allocate(int64_t n, int64_t n_terms, EmscArrays& a) noexcept {
  int64_t design_count = 0;
  int64_t basis_count = 0;
  size_t bytes = 0;
  // The byte size is tested for the design alone: the basis has one column less, so it fits
  // whenever the design does.
  if (!qmx::core::checked_mul(n, n_terms, &design_count) || !qmx::core::checked_mul(n, n_terms - 1, &basis_count) ||
      !qmx::core::checked_bytes(design_count, sizeof(double), &bytes)) {
    // This also releases the reference that the caller put into the struct, so callers can return
    // the status without any clean-up.
    emsc_free(a);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  a.design = xmalloc_array<double>(design_count);
  a.tau = xmalloc_array<double>(n_terms);
  a.basis = xmalloc_array<double>(basis_count);
  if (a.design == nullptr || a.tau == nullptr || a.basis == nullptr) {
    emsc_free(a);
    return QMX_STATUS_OUT_OF_MEMORY;
  }
  return QMX_STATUS_OK;
}

// Fills the design [ref_i, t, ..., t^degree] and basis [t, ..., t^degree], factorises the
// design and, on success, replaces the state's arrays. The polynomial runs over
// t = i / (n - 1) rather than the raw index: the same model, but raw powers of 2000+
// columns span so many decades that the QR rank test refuses degree 5 and above.
qmx_status_t emsc_build(qmx_pp_emsc_state_t* st, int64_t n, EmscArrays& a) noexcept {
  const int64_t n_terms = st->n_terms;
  const int64_t degree = n_terms - 1;
  const double last = n > 1 ? static_cast<double>(n - 1) : 1.0;
  for (int64_t i = 0; i < n; ++i) {
    // Scaling keeps every power within 0 .. 1. With 5 columns and degree 2, column 2 has t = 0.5,
    // so its basis row is 0.5, 0.25 and its design row is the reference value followed by the same
    // two numbers.
    const double t = n > 1 ? static_cast<double>(i) / last : 0.0;
    double* drow = a.design + i * n_terms;
    double* brow = a.basis + i * degree;
    // The reference takes column 0, which makes the first solved coefficient the scale that the
    // apply step divides by.
    drow[0] = a.reference[i];
    double p = 1.0;
    for (int64_t k = 1; k <= degree; ++k) {
      p *= t;
      drow[k] = p;
      brow[k - 1] = p;
    }
  }
  // The factorisation comes before any change to the state, so a failed refit leaves the previous
  // model usable.
  if (const qmx_status_t s = qmx_householder_qr(a.design, n, n_terms, a.tau); s != QMX_STATUS_OK) {
    emsc_free(a);
    return s;
  }
  // The old arrays are gathered and released before their pointers are overwritten below.
  EmscArrays old{st->design, st->tau, st->reference, st->basis};
  emsc_free(old);
  st->design = a.design;
  st->tau = a.tau;
  st->reference = a.reference;
  st->basis = a.basis;
  st->n_features = n;
  st->fitted = 1;
  // The state owns the arrays from here on; emptying the struct keeps a later emsc_free from
  // releasing them.
  a = EmscArrays{};
  return QMX_STATUS_OK;
}

bool all_finite(const double* v, int64_t n) noexcept {
  for (int64_t j = 0; j < n; ++j) {
    if (!std::isfinite(v[j])) return false;
  }
  return true;
}

}  // namespace

// --- MSC kernel ------------------------------------------------------------------------

qmx_pp_msc_state_t* qmx_pp_msc_state_new() noexcept {
  // Zeroed memory is a valid unfitted state: fitted is 0 and the pointers are null, so it can be
  // freed or refitted straight away.
  return static_cast<qmx_pp_msc_state_t*>(qmx::core::xcalloc(1, sizeof(qmx_pp_msc_state_t)));
}

void qmx_pp_msc_state_free(qmx_pp_msc_state_t* state) noexcept {
  if (state == nullptr) return;
  std::free(state->reference);
  msc_clear_cache(state);
  std::free(state);
}

int32_t qmx_pp_msc_state_is_fitted(const qmx_pp_msc_state_t* state) noexcept {
  return state != nullptr && state->fitted != 0 ? 1 : 0;
}

int64_t qmx_pp_msc_state_n_features(const qmx_pp_msc_state_t* state) noexcept {
  // A result of 0 can only mean unfitted, because a stored reference has at least 2 values;
  // reference_size relies on this.
  return qmx_pp_msc_state_is_fitted(state) != 0 ? state->n_features : 0;
}

qmx_status_t qmx_pp_msc_state_fit(qmx_pp_msc_state_t* state, const double* X, int64_t rows, int64_t cols) noexcept {
  if (state == nullptr || X == nullptr) return QMX_STATUS_NULL_POINTER;
  // One column would leave the reference without any spread to regress on.
  if (rows < 1 || cols < 2) return QMX_STATUS_INVALID_ARGUMENT;
  // The new reference is built and checked on its own, and the state is touched only by msc_store
  // at the end. A refused fit therefore keeps the earlier reference and its coefficients.
  double* ref = column_means(X, rows, cols);
  if (ref == nullptr) return QMX_STATUS_OUT_OF_MEMORY;
  double mean = 0.0;
  double ss = 0.0;
  reference_moments(ref, cols, &mean, &ss);
  // A fitted state always has a positive spread; NaN (from non-finite data) is no spread.
  if (!(ss > 0.0)) {
    std::free(ref);
    return QMX_STATUS_NUMERICAL_FAILURE;
  }
  msc_store(state, ref, cols, mean, ss);
  return QMX_STATUS_OK;
}

qmx_status_t qmx_pp_msc_state_set_reference(qmx_pp_msc_state_t* state, const double* values, int64_t count) noexcept {
  if (state == nullptr || values == nullptr) return QMX_STATUS_NULL_POINTER;
  if (count < 2) return QMX_STATUS_INVALID_ARGUMENT;
  // The values are copied before the old reference is released, so the caller may even pass the
  // state's own array.
  double* ref = xmalloc_array<double>(count);
  if (ref == nullptr) return QMX_STATUS_OUT_OF_MEMORY;
  std::memcpy(ref, values, static_cast<size_t>(count) * sizeof(double));
  if (!all_finite(ref, count)) {
    std::free(ref);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  double mean = 0.0;
  double ss = 0.0;
  reference_moments(ref, count, &mean, &ss);
  // Finite values can still overflow here: deviations around 1e200 square to infinity. That is
  // reported as a numerical failure, whereas a non-finite input value counts as an invalid
  // argument.
  if (!std::isfinite(mean) || !std::isfinite(ss) || ss <= 0.0) {
    std::free(ref);
    return QMX_STATUS_NUMERICAL_FAILURE;
  }
  msc_store(state, ref, count, mean, ss);
  return QMX_STATUS_OK;
}

qmx_status_t qmx_pp_msc_state_get_reference(const qmx_pp_msc_state_t* state, double* dst, int64_t count) noexcept {
  if (state == nullptr || dst == nullptr) return QMX_STATUS_NULL_POINTER;
  if (state->fitted == 0 || state->reference == nullptr) return QMX_STATUS_NOT_FITTED;
  // The count must match exactly; neither a shorter nor a longer buffer is filled in part.
  if (count != state->n_features) return QMX_STATUS_SHAPE_MISMATCH;
  std::memcpy(dst, state->reference, static_cast<size_t>(count) * sizeof(double));
  return QMX_STATUS_OK;
}

namespace {

// The corrected rows into `out`; on success the per-row coefficients go to the caller in two
// new arrays (both null for an empty matrix), on failure nothing is handed back.
qmx::core::KernelResult msc_apply_rows(const qmx_pp_msc_state_t* state, const double* X, int64_t rows, int64_t cols,
                                       double* out, double** intercepts_out, double** slopes_out) noexcept {
  if (state == nullptr || X == nullptr || out == nullptr) return QMX_STATUS_NULL_POINTER;
  if (state->fitted == 0) return QMX_STATUS_NOT_FITTED;
  if (rows < 0 || cols < 0) return QMX_STATUS_INVALID_ARGUMENT;
  if (cols != state->n_features) return QMX_STATUS_SHAPE_MISMATCH;
  // An empty matrix succeeds with both coefficient pointers left as the caller set them, which is
  // null for each caller here.
  if (rows == 0 || cols == 0) return QMX_STATUS_OK;
  double* intercepts = xmalloc_array<double>(rows);
  double* slopes = xmalloc_array<double>(rows);
  if (intercepts == nullptr || slopes == nullptr) {
    std::free(intercepts);
    std::free(slopes);
    return QMX_STATUS_OUT_OF_MEMORY;
  }
  // Coefficients a block at a time, then the rows in order: a degenerate row stops the
  // call after the rows before it are written, as a row-by-row pass would.
  const auto write_row =
      qmx::simd::native_isa() == qmx::simd::Isa::kAvx2 ? msc_write_row_avx2 : msc_write_row_baseline;
  bool finite = true;
  for (int64_t i = 0; i < rows;) {
    // Full blocks are used while 8 rows remain, then single rows: 19 rows run as 8, 8, 1, 1, 1.
    const int64_t block = rows - i >= kMscBlock ? kMscBlock : 1;
    if (block == kMscBlock) {
      // All coefficients of a block are computed before any of its rows is written, so a call with
      // out equal to X still regresses on the original values.
      msc_coefficients<kMscBlock>(*state, X + i * cols, cols, intercepts + i, slopes + i);
    } else {
      msc_coefficients<1>(*state, X + i * cols, cols, intercepts + i, slopes + i);
    }
    for (int64_t r = i; r < i + block; ++r) {
      const double slope = slopes[r];
      // The slope is the divisor of the correction. It is 0 for a constant row, which has no share
      // of the reference to scale by, and not finite when the row holds a NaN or infinity.
      if (slope == 0.0 || !std::isfinite(slope)) {
        std::free(intercepts);
        std::free(slopes);
        return QMX_STATUS_NUMERICAL_FAILURE;
      }
      // The non-short-circuit &= matters: with && a row after a non-finite one would never be
      // written.
      finite &= write_row(X + r * cols, cols, intercepts[r], slope, out + r * cols);
    }
    i += block;
  }
  *intercepts_out = intercepts;
  *slopes_out = slopes;
  // A non-finite value does not fail the kernel; it only withholds the statement that everything
  // written is finite, and the status remains OK.
  return {QMX_STATUS_OK, finite ? qmx::core::Written::kAllFinite : qmx::core::Written::kUnknown};
}

// Keeps the coefficients of a successful transform for the inverse (none for an empty
// matrix), in place of the previous ones.
void msc_keep_coefficients(qmx_pp_msc_state_t* state, int64_t rows, double* intercepts, double* slopes) noexcept {
  // The old coefficients go first, so after an empty matrix the state holds none at all.
  msc_clear_cache(state);
  if (intercepts != nullptr) {
    // Ownership of both arrays passes to the state, which releases them at the next transform, at
    // a new reference or when it is freed.
    state->last_intercepts = intercepts;
    state->last_slopes = slopes;
    state->last_rows = rows;
  }
}

}  // namespace

qmx_status_t qmx_pp_msc_state_apply(qmx_pp_msc_state_t* state, const double* X, int64_t rows, int64_t cols,
                                    double* out) noexcept {
  double* intercepts = nullptr;
  double* slopes = nullptr;
  // Returning here on failure leaves the coefficients of the last successful call in place;
  // nothing needs freeing, since a failed kernel hands no arrays back.
  if (const qmx_status_t s = msc_apply_rows(state, X, rows, cols, out, &intercepts, &slopes).status;
      s != QMX_STATUS_OK) {
    return s;
  }
  msc_keep_coefficients(state, rows, intercepts, slopes);
  return QMX_STATUS_OK;
}

qmx_status_t qmx_pp_msc_state_apply_const(const qmx_pp_msc_state_t* state, const double* X, int64_t rows,
                                          int64_t cols, double* out) noexcept {
  double* intercepts = nullptr;
  double* slopes = nullptr;
  // The same correction without keeping coefficients: the state is only read, and a later inverse
  // still refers to the last call that stored them.
  const qmx_status_t s = msc_apply_rows(state, X, rows, cols, out, &intercepts, &slopes).status;
  std::free(intercepts);
  std::free(slopes);
  return s;
}

namespace {

// Differs from qmx_pp_msc_state_apply_const only in passing on the finite verdict along with the
// status.
qmx::core::KernelResult msc_apply_const_tested(const qmx_pp_msc_state_t* state, const double* X, int64_t rows,
                                               int64_t cols, double* out) noexcept {
  double* intercepts = nullptr;
  double* slopes = nullptr;
  const qmx::core::KernelResult r = msc_apply_rows(state, X, rows, cols, out, &intercepts, &slopes);
  std::free(intercepts);
  std::free(slopes);
  return r;
}

}  // namespace

qmx_status_t qmx_pp_msc_state_inverse_apply(const qmx_pp_msc_state_t* state, const double* X, int64_t rows,
                                            int64_t cols, double* out) noexcept {
  if (state == nullptr || X == nullptr || out == nullptr) return QMX_STATUS_NULL_POINTER;
  if (state->fitted == 0) return QMX_STATUS_NOT_FITTED;
  if (rows < 0 || cols < 0) return QMX_STATUS_INVALID_ARGUMENT;
  // Coefficients are matched to rows by position, so the row count has to equal that of the
  // transform that stored them, and the rows must come in the same order. The count can be tested
  // here, the order cannot.
  if (cols != state->n_features || rows != state->last_rows || state->last_slopes == nullptr ||
      state->last_intercepts == nullptr) {
    return QMX_STATUS_SHAPE_MISMATCH;
  }
  for (int64_t i = 0; i < rows; ++i) {
    const double* x = X + i * cols;
    double* o = out + i * cols;
    const double slope = state->last_slopes[i];
    const double intercept = state->last_intercepts[i];
    // This reverses (x - intercept) / slope: with slope 2 and intercept 1, the values 1, 2, 3
    // become 3, 5, 7 again.
    for (int64_t j = 0; j < cols; ++j) o[j] = x[j] * slope + intercept;
  }
  return QMX_STATUS_OK;
}

// --- EMSC kernel -----------------------------------------------------------------------

qmx_pp_emsc_state_t* qmx_pp_emsc_state_new(int32_t degree) noexcept {
  if (degree <= 0) return nullptr;
  auto* st = static_cast<qmx_pp_emsc_state_t*>(qmx::core::xcalloc(1, sizeof(qmx_pp_emsc_state_t)));
  if (st == nullptr) return nullptr;
  st->degree = degree;
  // One term for the reference plus one for each power from 1 to degree. The cast comes before the
  // addition so that the largest 32-bit degree does not overflow.
  st->n_terms = static_cast<int64_t>(degree) + 1;
  return st;
}

void qmx_pp_emsc_state_free(qmx_pp_emsc_state_t* state) noexcept {
  if (state == nullptr) return;
  // Collecting the pointers in the struct lets the state share the release code of the fit; null
  // arrays of an unfitted state pass through free unharmed.
  EmscArrays a{state->design, state->tau, state->reference, state->basis};
  emsc_free(a);
  std::free(state);
}

int32_t qmx_pp_emsc_state_is_fitted(const qmx_pp_emsc_state_t* state) noexcept {
  return state != nullptr && state->fitted != 0 ? 1 : 0;
}

int64_t qmx_pp_emsc_state_n_features(const qmx_pp_emsc_state_t* state) noexcept {
  return qmx_pp_emsc_state_is_fitted(state) != 0 ? state->n_features : 0;
}

qmx_status_t qmx_pp_emsc_state_fit(qmx_pp_emsc_state_t* state, const double* X, int64_t rows, int64_t cols) noexcept {
  if (state == nullptr || X == nullptr) return QMX_STATUS_NULL_POINTER;
  // At least one column more than unknowns is required: degree 2 has 3 terms and so needs 4
  // columns.
  if (rows <= 0 || cols < state->n_terms + 1) return QMX_STATUS_INVALID_ARGUMENT;
  EmscArrays a;
  a.reference = column_means(X, rows, cols);
  if (a.reference == nullptr) return QMX_STATUS_OUT_OF_MEMORY;
  // No release is needed on this path, because emsc_allocate has already freed the reference as
  // well.
  if (const qmx_status_t s = emsc_allocate(cols, state->n_terms, a); s != QMX_STATUS_OK) return s;
  // The input is not scanned; a NaN or infinity in any row carries through the sums and shows up
  // in the column mean.
  if (!all_finite(a.reference, cols)) {
    emsc_free(a);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  return emsc_build(state, cols, a);
}

qmx_status_t qmx_pp_emsc_state_set_reference(qmx_pp_emsc_state_t* state, const double* values,
                                             int64_t count) noexcept {
  if (state == nullptr || values == nullptr) return QMX_STATUS_NULL_POINTER;
  // The values are tested before anything is allocated, so this refusal has nothing to release.
  if (count < state->n_terms + 1 || !all_finite(values, count)) return QMX_STATUS_INVALID_ARGUMENT;
  EmscArrays a;
  a.reference = xmalloc_array<double>(count);
  if (a.reference == nullptr) return QMX_STATUS_OUT_OF_MEMORY;
  // As the copy is made before emsc_build frees the old arrays, values may point at the reference
  // already stored.
  std::memcpy(a.reference, values, static_cast<size_t>(count) * sizeof(double));
  if (const qmx_status_t s = emsc_allocate(count, state->n_terms, a); s != QMX_STATUS_OK) return s;
  return emsc_build(state, count, a);
}

qmx_status_t qmx_pp_emsc_state_get_reference(const qmx_pp_emsc_state_t* state, double* dst, int64_t count) noexcept {
  if (state == nullptr || dst == nullptr) return QMX_STATUS_NULL_POINTER;
  if (state->fitted == 0) return QMX_STATUS_NOT_FITTED;
  if (count != state->n_features) return QMX_STATUS_SHAPE_MISMATCH;
  std::memcpy(dst, state->reference, static_cast<size_t>(count) * sizeof(double));
  return QMX_STATUS_OK;
}

qmx_status_t qmx_pp_emsc_state_apply(const qmx_pp_emsc_state_t* state, const double* X, int64_t rows, int64_t cols,
                                     double* out) noexcept {
  if (state == nullptr || X == nullptr || out == nullptr) return QMX_STATUS_NULL_POINTER;
  if (state->fitted == 0) return QMX_STATUS_NOT_FITTED;
  if (rows < 0 || cols < 0) return QMX_STATUS_INVALID_ARGUMENT;
  if (cols != state->n_features) return QMX_STATUS_SHAPE_MISMATCH;
  if (rows == 0 || cols == 0) return QMX_STATUS_OK;
  const int64_t n_terms = state->n_terms;
  const int64_t degree = n_terms - 1;
  // The row is solved in a copy because applying Q^T overwrites its argument, while the original
  // values are needed again for the correction. One copy and one coefficient array serve all rows.
  double* scratch = xmalloc_array<double>(cols);
  double* c = xmalloc_array<double>(n_terms);
  qmx_status_t status = QMX_STATUS_OK;
  if (scratch == nullptr || c == nullptr) {
    status = QMX_STATUS_OUT_OF_MEMORY;
  } else {
    // A failing row ends the loop with the rows before it already written to out.
    for (int64_t i = 0; i < rows && status == QMX_STATUS_OK; ++i) {
      const double* x = X + i * cols;
      double* o = out + i * cols;
      // Least squares x ~ D c through the stored QR: c = R^-1 (Q^T x)[0 .. n_terms-1].
      std::memcpy(scratch, x, static_cast<size_t>(cols) * sizeof(double));
      status = qmx_apply_qt(state->design, cols, n_terms, state->tau, scratch);
      if (status == QMX_STATUS_OK) status = qmx_back_solve_R(state->design, cols, n_terms, scratch, c);
      if (status != QMX_STATUS_OK) break;
      // This coefficient is the row's share of the reference; c[1] onwards belong to the powers of
      // t.
      const double c0 = c[0];
      // Only an exact 0 is refused, as it would divide by zero below; a very small scale is still
      // applied.
      if (c0 == 0.0) {
        status = QMX_STATUS_NUMERICAL_FAILURE;
        break;
      }
      for (int64_t j = 0; j < cols; ++j) {
        const double* b = state->basis + j * degree;
        double poly = 0.0;
        // The shift by one pairs c[k] with the power t^k, since the basis has no column for the
        // reference.
        for (int64_t k = 1; k <= degree; ++k) poly += b[k - 1] * c[k];
        // The fitted polynomial is removed first and the scale divided out second: x = 5 with poly
        // = 1 and c0 = 2 gives 2. Only x[j] is read for o[j], so out may be X.
        o[j] = (x[j] - poly) / c0;
      }
    }
  }
  // Success and every failure inside the branch above end here, so the scratch arrays are released
  // in one place.
  std::free(scratch);
  std::free(c);
  return status;
}

// --- Typed interface -------------------------------------------------------------------

namespace {

template <class H, class GetSize>
qmx_status_t reference_size(const H* handle, int64_t* out, GetSize n_features) noexcept {
  // Shared by MSC and EMSC, with the handle type and the size reader as parameters. On an error
  // *out is left as it was.
  if (handle == nullptr || out == nullptr) return QMX_STATUS_NULL_POINTER;
  return qmx::pp::guard([&]() -> qmx_status_t {
    // The size readers return 0 for an unfitted state, which is turned into a proper status here
    // so that callers never mistake it for a size.
    if (n_features(handle->state) == 0) return QMX_STATUS_NOT_FITTED;
    *out = n_features(handle->state);
    return QMX_STATUS_OK;
  });
}

}  // namespace

extern "C" QMX_API qmx_status_t qmx_transform_msc_create(qmx_pp_msc_handle_t** out) {
  // MSC has no parameters to test, hence the constant true.
  return qmx::pp::create_boxed<qmx_pp_msc_handle_t, qmx_pp_msc_state_t>(out, true, qmx_pp_msc_state_new,
                                                                        qmx_pp_msc_state_free);
}

extern "C" QMX_API void qmx_transform_msc_destroy(qmx_pp_msc_handle_t* handle) {
  qmx::pp::destroy_boxed(handle, qmx_pp_msc_state_free);
}

extern "C" QMX_API qmx_status_t qmx_transform_msc_fit(qmx_pp_msc_handle_t* handle, qmx_matrix_view_t X) {
  return qmx::pp::fit_boxed(handle, X, qmx_pp_msc_state_fit, qmx::pp::FitReads::kValues);
}

QMX_TYPED_TRANSFORM(qmx_transform_msc_transform, qmx_pp_msc_handle_t) {
  // Not a pure function of the input: a successful transform replaces the coefficients
  // that the inverse transform uses, and a refused one (7 from the OutputGuard too) keeps
  // the previous ones.
  if (handle == nullptr) return QMX_STATUS_NULL_POINTER;
  return qmx::pp::guard_result([&]() -> qmx::core::KernelResult {
    if (const qmx_status_t s = qmx::pp::check_views_order_b(X, out); s != QMX_STATUS_OK) return s;
    // The guard is set up from both views before the kernel writes to out, and its verdict is
    // taken on the kernel's result afterwards.
    const qmx::pp::OutputGuard finite(X, out);
    double* intercepts = nullptr;
    double* slopes = nullptr;
    const qmx::core::KernelResult r =
        finite.verdict(msc_apply_rows(handle->state, static_cast<const double*>(X.data), X.rows, X.cols,
                                      static_cast<double*>(out.data), &intercepts, &slopes));
    // The verdict can refuse a call whose kernel succeeded, and then both arrays exist and must be
    // released here. After a kernel failure they are null and the calls do nothing.
    if (r.status != QMX_STATUS_OK) {
      std::free(intercepts);
      std::free(slopes);
      return r;
    }
    // The state changes only at this point, once kernel and guard have both accepted the output.
    msc_keep_coefficients(handle->state, X.rows, intercepts, slopes);
    return r;
  });
}

qmx::core::KernelResult qmx_pp_msc_transform_const(const qmx_pp_msc_handle_t* handle, qmx_matrix_view_t X,
                                                   qmx_matrix_view_t out) noexcept {
  // Goes through the kernel that discards its coefficients, so a const handle suffices and the
  // inverse of an earlier transform stays valid.
  return qmx::pp::transform_boxed(qmx::pp::ViewOrder::kB, handle, X, out, msc_apply_const_tested);
}

extern "C" QMX_API qmx_status_t qmx_transform_msc_inverse_transform(qmx_pp_msc_handle_t* handle, qmx_matrix_view_t X,
                                                                    qmx_matrix_view_t out) {
  // The kernel reads the stored coefficients without clearing them, so the inverse can be run
  // repeatedly after one transform.
  return qmx::pp::transform_boxed(qmx::pp::ViewOrder::kB, handle, X, out, qmx_pp_msc_state_inverse_apply).status;
}

extern "C" QMX_API qmx_status_t qmx_transform_msc_is_fitted(const qmx_pp_msc_handle_t* handle, int32_t* out) {
  return qmx::pp::is_fitted_boxed(handle, out, qmx_pp_msc_state_is_fitted);
}

extern "C" QMX_API qmx_status_t qmx_transform_msc_reference_size(const qmx_pp_msc_handle_t* handle, int64_t* out) {
  return reference_size(handle, out, qmx_pp_msc_state_n_features);
}

extern "C" QMX_API qmx_status_t qmx_transform_msc_get_reference(const qmx_pp_msc_handle_t* handle, double* dst,
                                                                int64_t count) {
  // The handle has to be tested here because its state is read in the lambda; a null dst is left
  // to the kernel's own test.
  if (handle == nullptr) return QMX_STATUS_NULL_POINTER;
  return qmx::pp::guard([&] { return qmx_pp_msc_state_get_reference(handle->state, dst, count); });
}

extern "C" QMX_API qmx_status_t qmx_transform_msc_set_reference(qmx_pp_msc_handle_t* handle, const double* values,
                                                                int64_t count) {
  if (handle == nullptr) return QMX_STATUS_NULL_POINTER;
  // A successful call also drops the kept coefficients, so the inverse is refused until the next
  // transform.
  return qmx::pp::guard([&] { return qmx_pp_msc_state_set_reference(handle->state, values, count); });
}

extern "C" QMX_API qmx_status_t qmx_transform_emsc_create(qmx_pp_emsc_handle_t** out, int32_t degree) {
  // Degree 0 is refused, since the model needs at least the linear term beside the reference.
  return qmx::pp::create_boxed<qmx_pp_emsc_handle_t, qmx_pp_emsc_state_t>(
      out, degree >= 1, [&] { return qmx_pp_emsc_state_new(degree); }, qmx_pp_emsc_state_free);
}

extern "C" QMX_API void qmx_transform_emsc_destroy(qmx_pp_emsc_handle_t* handle) {
  qmx::pp::destroy_boxed(handle, qmx_pp_emsc_state_free);
}

extern "C" QMX_API qmx_status_t qmx_transform_emsc_fit(qmx_pp_emsc_handle_t* handle, qmx_matrix_view_t X) {
  return qmx::pp::fit_boxed(handle, X, qmx_pp_emsc_state_fit, qmx::pp::FitReads::kValues);
}

QMX_TYPED_TRANSFORM(qmx_transform_emsc_transform, qmx_pp_emsc_handle_t) {
  // Unlike the MSC transform, this one stores nothing about the rows it corrects, so the general
  // path for a const state is enough.
  return qmx::pp::transform_boxed(qmx::pp::ViewOrder::kB, handle, X, out, qmx_pp_emsc_state_apply);
}

extern "C" QMX_API qmx_status_t qmx_transform_emsc_is_fitted(const qmx_pp_emsc_handle_t* handle, int32_t* out) {
  return qmx::pp::is_fitted_boxed(handle, out, qmx_pp_emsc_state_is_fitted);
}

extern "C" QMX_API qmx_status_t qmx_transform_emsc_reference_size(const qmx_pp_emsc_handle_t* handle, int64_t* out) {
  return reference_size(handle, out, qmx_pp_emsc_state_n_features);
}

extern "C" QMX_API qmx_status_t qmx_transform_emsc_get_reference(const qmx_pp_emsc_handle_t* handle, double* dst,
                                                                 int64_t count) {
  if (handle == nullptr) return QMX_STATUS_NULL_POINTER;
  // The copy is in the original units of the data, not the factorised column of the design.
  return qmx::pp::guard([&] { return qmx_pp_emsc_state_get_reference(handle->state, dst, count); });
}

extern "C" QMX_API qmx_status_t qmx_transform_emsc_set_reference(qmx_pp_emsc_handle_t* handle, const double* values,
                                                                 int64_t count) {
  if (handle == nullptr) return QMX_STATUS_NULL_POINTER;
  // This replaces a fit completely: the design is rebuilt and factorised for the new column count,
  // and a refusal keeps the previous model.
  return qmx::pp::guard([&] { return qmx_pp_emsc_state_set_reference(handle->state, values, count); });
}
