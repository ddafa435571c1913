// Haar, single-level wavelet, wavelet denoising and wavelet features: stateless kernels on
// the wavelet engine and their typed interface.
#include "preprocessing/wavelet/wavelet_transforms.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/alloc.hpp"
#include "core/c_scratch.hpp"
#include "preprocessing/typed_entries.hpp"
#include "preprocessing/wavelet/wavelet_engine.hpp"

using qmx::core::CArray;
using qmx::core::Scratch;
using qmx::wavelet::family_is_valid;
using qmx::wavelet::mode_is_valid;

namespace {

// Universal-threshold noise scale: the median absolute deviation of Gaussian noise.
constexpr double kMadToSigma = 0.6745;
// Equal-width bins spread between a band's smallest and largest coefficient. With ten bins the
// histogram entropy can't exceed ln 10, about 2.303.
constexpr int kHistogramBins = 10;

// Zero-filled storage for a state record. The matching free functions hand it straight to
// std::free, so State must stay plain data: no constructor or destructor runs. The result can be
// null, which is why the constructors test it before filling fields.
template <class State>
State* new_record() noexcept {
  return static_cast<State*>(qmx::core::xcalloc(1, sizeof(State)));
}

// out_cols == 2 * half without forming 2 * half (which may not be representable).
bool is_twice(int64_t out_cols, int64_t half) noexcept { return out_cols >= 0 && out_cols % 2 == 0 && out_cols / 2 == half; }

// One engine level per row, written as [cA | cD].
qmx_status_t single_level_rows(const double* X, int64_t rows, int64_t cols, int32_t family, int32_t mode,
                               int64_t half, double* out) noexcept {
  // Stops at the first row the engine refuses. Rows before it have already been written to out by
  // then.
  for (int64_t r = 0; r < rows; ++r) {
    // The callers have checked that out_cols equals 2 * half, so this stride is the real row
    // width. With cols = 5 and half = 3, cA fills o[0..2], cD fills o[3..5] and the next row
    // starts at 6.
    double* o = out + r * 2 * half;
    if (const qmx_status_t s = qmx_wavelet_dwt(X + r * cols, cols, family, mode, o, o + half); s != QMX_STATUS_OK) {
      return s;
    }
  }
  return QMX_STATUS_OK;
}

// sigma of the finest detail band d (length l) for the universal threshold.
double noise_sigma(const double* d, int64_t l, int32_t estimator, double* scratch) noexcept {
  if (estimator == qmx::pp::kNoiseMedian) {
    if (l < 1) return 0.0;
    // Work on a copy, because select_kth reorders its input and d is still needed in band order
    // for shrinking and reconstruction. scratch must hold l doubles.
    for (int64_t i = 0; i < l; ++i) scratch[i] = std::fabs(d[i]);
    // The upper middle rank, counted from 0. For l = 5 this is rank 2, the median itself; for l =
    // 4 it is also rank 2, and rank 1 has to be averaged in.
    const int64_t k = l / 2;
    const double upper = qmx::pp::select_kth(scratch, l, k);
    double median = upper;
    if (l % 2 == 0) {
      // After the selection the ranks below k sit in scratch[0 .. k), so rank k-1 is their maximum.
      double lower = scratch[0];
      for (int64_t i = 1; i < k; ++i) {
        if (scratch[i] > lower) lower = scratch[i];
      }
      median = (upper + lower) * 0.5;
    }
    // Example: d = {-3, 1, 2, -4} gives magnitudes 3, 1, 2, 4, so upper = 3, lower = 2, the median
    // is 2.5 and sigma is about 3.71.
    return median / kMadToSigma;
  }
  // Any estimator code other than the median one uses the population standard deviation, dividing
  // by l rather than l - 1. A single coefficient has no spread, so it gives 0 and therefore a zero
  // threshold.
  if (l <= 1) return 0.0;
  double sum = 0.0;
  for (int64_t i = 0; i < l; ++i) sum += d[i];
  const double mean = sum / static_cast<double>(l);
  double ss = 0.0;
  for (int64_t i = 0; i < l; ++i) {
    const double c = d[i] - mean;
    ss += c * c;
  }
  return std::sqrt(ss / static_cast<double>(l));
}

// Soft or hard shrinkage of n detail coefficients; |u| <= t always becomes 0.
void shrink(double* u, int64_t n, double t, int32_t threshold_mode) noexcept {
  // With t = 1, soft mode turns 3 into 2 and -3 into -2, while hard mode keeps both; 0.5 becomes 0
  // in either mode. Codes other than the soft one behave as hard.
  for (int64_t i = 0; i < n; ++i) {
    const double a = std::fabs(u[i]);
    if (t >= a) {
      u[i] = 0.0;
    } else if (threshold_mode == qmx::pp::kThresholdSoft) {
      // For t >= 0 this branch is reached with |u| > t, so u is not zero and its sign is well
      // defined.
      const double s = u[i] > 0.0 ? 1.0 : -1.0;
      u[i] = s * (a - t);
    }
  }
}

// Mean, population std, energy and entropy of one band of h coefficients into f[0 .. 3].
void band_features(const double* v, int64_t h, int32_t entropy_kind, double* f) noexcept {
  // Zeros first, so an empty band still yields four defined values.
  f[0] = f[1] = f[2] = f[3] = 0.0;
  if (h < 1) return;
  const double dh = static_cast<double>(h);
  double sum = 0.0;
  for (int64_t i = 0; i < h; ++i) sum += v[i];
  const double mean = sum / dh;
  double ss = 0.0;
  double energy = 0.0;
  for (int64_t i = 0; i < h; ++i) {
    const double c = v[i] - mean;
    ss += c * c;
  }
  // Energy is the raw sum of squares, not taken about the mean, so it differs from ss whenever the
  // mean is not zero.
  for (int64_t i = 0; i < h; ++i) energy += v[i] * v[i];
  f[0] = mean;
  f[1] = std::sqrt(ss / dh);
  f[2] = energy;

  double plogp = 0.0;
  // Shannon entropy in nats of each coefficient's share of the energy. For the band {3, 4} the
  // energy is 25, the shares are 0.36 and 0.64, and the entropy is about 0.653.
  if (entropy_kind == qmx::pp::kEntropyEnergy) {
    // An all-zero band has no shares to form and would divide by zero; its entropy stays 0.
    if (energy > 0.0) {
      const double inv = 1.0 / energy;
      for (int64_t i = 0; i < h; ++i) {
        const double p = (v[i] * v[i]) * inv;
        // A zero share contributes nothing by convention. Evaluating it would give 0 * -inf, which
        // is NaN, and spoil the whole sum.
        if (p > 0.0) plogp += p * std::log(p);
      }
    }
  } else if (h > 1) {
    // The histogram variant, taken for any other entropy code. A band with one coefficient never
    // gets here and keeps entropy 0.
    double lo = v[0];
    double hi = v[0];
    for (int64_t i = 1; i < h; ++i) {
      if (v[i] < lo) lo = v[i];
      if (v[i] > hi) hi = v[i];
    }
    // A constant band has zero range, so the scale would divide by zero; all its values would
    // share one bin anyway, which means entropy 0.
    if (lo != hi) {
      // Bins per unit of value. With lo = 0 and hi = 5 the scale is 2, so 2.6 maps to 5.2 and
      // falls in bin 5.
      const double scale = static_cast<double>(kHistogramBins) / (hi - lo);
      int64_t counts[kHistogramBins] = {};
      for (int64_t i = 0; i < h; ++i) {
        // Clamped before the integer conversion: a range so narrow that the scale
        // overflows gives inf (or NaN for the minimum itself), which must not be converted.
        const double b = std::trunc((v[i] - lo) * scale);
        // The maximum normally scales to 10, one past the last index, and is counted in bin 9, so
        // the last bin includes its upper edge. NaN fails the first comparison and goes to bin 0.
        const int bin = b >= 0.0 ? (b <= kHistogramBins - 1 ? static_cast<int>(b) : kHistogramBins - 1) : 0;
        ++counts[bin];
      }
      const double inv_h = 1.0 / dh;
      for (int64_t count : counts) {
        // The fraction of coefficients in the bin. Four coefficients split evenly over two bins
        // give p = 0.5 twice and an entropy of ln 2, about 0.693.
        const double p = static_cast<double>(count) * inv_h;
        if (p > 0.0) plogp += p * std::log(p);
      }
    }
  }
  f[3] = -plogp;
}

}  // namespace

namespace qmx::pp {

// Quickselect: returns the value of rank k (from 0) and reorders v in place. Needs 0 <= k < n.
// Afterwards, for input without NaN, nothing in v[0 .. k) exceeds v[k], which noise_sigma relies
// on to find rank k - 1. Linear time is typical, quadratic the worst case.
double select_kth(double* v, int64_t n, int64_t k) noexcept {
  int64_t lo = 0;
  int64_t hi = n - 1;
  while (lo < hi) {
    // Taken by value, since the swaps below move elements around. The middle position splits
    // already sorted input evenly, and lo + (hi - lo) / 2 avoids overflowing the sum of the
    // bounds.
    const double pivot = v[lo + (hi - lo) / 2];
    // Three-way partition: [lo, lt) below the pivot, [lt, gt] neither below nor above
    // (the pivot itself always lands here, so every pass shrinks the range), (gt, hi] above.
    int64_t lt = lo;
    int64_t i = lo;
    int64_t gt = hi;
    // Example: {3, 1, 4, 2} with k = 2 has pivot 1. The pass leaves {1, 4, 2, 3} with lt = gt = 0,
    // so the search continues in [1, 3].
    while (i <= gt) {
      if (v[i] < pivot) {
        // The value coming back from lt has already been examined, or is v[i] itself, so i can
        // move on.
        std::swap(v[lt++], v[i++]);
      } else if (pivot < v[i]) {
        // i stays where it is, because the value brought in from gt has not been compared yet.
        std::swap(v[i], v[gt--]);
      } else {
        ++i;
      }
    }
    // Only the side that contains rank k is kept. If k falls inside the run equal to the pivot,
    // the answer is final, so long runs of duplicates end the search early.
    if (k < lt) {
      hi = lt - 1;
    } else if (k > gt) {
      lo = gt + 1;
    } else {
      return v[k];
    }
  }
  // Reached when the range has narrowed to one element, including n = 1, where the loop never
  // runs.
  return v[k];
}

}  // namespace qmx::pp

// ---- Haar ----------------------------------------------------------------------------------

qmx_pp_haar_state_t* qmx_pp_haar_state_new() noexcept { return new_record<qmx_pp_haar_state_t>(); }

void qmx_pp_haar_state_free(qmx_pp_haar_state_t* state) noexcept { std::free(state); }

// One Haar level per row in periodization mode, written as cA followed by cD. With rows == 0 the
// call succeeds before out_cols is looked at.
qmx_status_t qmx_pp_haar_state_apply(const qmx_pp_haar_state_t* state, const double* X, int64_t rows, int64_t cols,
                                     int64_t out_cols, double* out) noexcept {
  if (X == nullptr || out == nullptr || state == nullptr) return QMX_STATUS_NULL_POINTER;
  if (rows < 0 || cols < 1) return QMX_STATUS_INVALID_ARGUMENT;
  if (rows == 0) return QMX_STATUS_OK;
  // ceil(cols / 2) without forming cols + 1, which could overflow: 5 gives 2 + 1 = 3. It has to
  // agree with the engine's periodization length, since that is how many values each band
  // receives.
  const int64_t half = (cols >> 1) + (cols & 1);
  if (!is_twice(out_cols, half)) return QMX_STATUS_SHAPE_MISMATCH;
  return single_level_rows(X, rows, cols, QMX_WAVELET_HAAR, QMX_WAVELET_PERIODIZATION, half, out);
}

// ---- single-level wavelet ------------------------------------------------------------------

qmx_pp_wavelet_state_t* qmx_pp_wavelet_state_new(int32_t family, int32_t mode) noexcept {
  // The codes are stored as given. qmx_transform_wavelet_create checks them beforehand; for a
  // state built directly, the engine refuses unknown codes when a row is transformed.
  auto* s = new_record<qmx_pp_wavelet_state_t>();
  if (s == nullptr) return nullptr;
  s->family = family;
  s->mode = mode;
  return s;
}

void qmx_pp_wavelet_state_free(qmx_pp_wavelet_state_t* state) noexcept { std::free(state); }

// Unlike the apply functions, the two getters dereference state unchecked, so it must not be null.
int32_t qmx_pp_wavelet_state_family(const qmx_pp_wavelet_state_t* state) noexcept { return state->family; }

int32_t qmx_pp_wavelet_state_mode(const qmx_pp_wavelet_state_t* state) noexcept { return state->mode; }

qmx_status_t qmx_pp_wavelet_state_apply(const qmx_pp_wavelet_state_t* state, const double* X, int64_t rows,
                                        int64_t cols, int64_t out_cols, double* out) noexcept {
  if (X == nullptr || out == nullptr || state == nullptr) return QMX_STATUS_NULL_POINTER;
  if (rows < 0 || cols < 1) return QMX_STATUS_INVALID_ARGUMENT;
  if (rows == 0) return QMX_STATUS_OK;
  // Depends on family and mode. With db4 (8 taps) and cols = 10, half is 5 in periodization and
  // floor(17 / 2) = 8 otherwise, so out_cols must be 10 or 16.
  const int64_t half = qmx_wavelet_dwt_output_length(cols, state->family, state->mode);
  if (!is_twice(out_cols, half)) return QMX_STATUS_SHAPE_MISMATCH;
  return single_level_rows(X, rows, cols, state->family, state->mode, half, out);
}

// ---- denoise -------------------------------------------------------------------------------

qmx_pp_wavelet_denoise_state_t* qmx_pp_wavelet_denoise_state_new(int32_t family, int32_t mode, int32_t level,
                                                                 int32_t threshold_mode,
                                                                 int32_t noise_estimator) noexcept {
  // Only the level is checked here; the other codes are validated by
  // qmx_transform_wavelet_denoise_create.
  if (level < 0) return nullptr;
  auto* s = new_record<qmx_pp_wavelet_denoise_state_t>();
  if (s == nullptr) return nullptr;
  *s = {family, mode, level, threshold_mode, noise_estimator};
  return s;
}

void qmx_pp_wavelet_denoise_state_free(qmx_pp_wavelet_denoise_state_t* state) noexcept { std::free(state); }

// Each row is decomposed, its noise level estimated from the finest details, all detail bands
// shrunk by one common threshold, and the row rebuilt at its original length. The approximation
// band is left unchanged.
qmx_status_t qmx_pp_wavelet_denoise_state_apply(const qmx_pp_wavelet_denoise_state_t* state, const double* X,
                                                int64_t rows, int64_t cols, double* out) noexcept {
  if (X == nullptr || out == nullptr || state == nullptr) return QMX_STATUS_NULL_POINTER;
  if (rows < 0 || cols < 1) return QMX_STATUS_INVALID_ARGUMENT;
  if (rows == 0) return QMX_STATUS_OK;
  const int32_t family = state->family;
  const int32_t mode = state->mode;
  const int32_t max_level = qmx_wavelet_dwt_max_level(cols, family);
  // The requested level is capped by what the row length supports, because the engine refuses
  // anything deeper. Haar with cols = 8 allows 3 levels, so a request for 5 runs with 3.
  const int32_t J = state->level < max_level ? state->level : max_level;
  int64_t count = 0;
  // Proves that rows * cols fits in 64 bits, so the row offsets r * cols below cannot overflow
  // either.
  if (!qmx::core::checked_mul(rows, cols, &count)) return QMX_STATUS_INVALID_ARGUMENT;
  // Level 0, or rows too short for even one level: the data passes through unchanged. memmove
  // permits overlapping buffers, and an in-place call needs no copy.
  if (J <= 0) {
    if (out != X) std::memmove(out, X, static_cast<size_t>(count) * sizeof(double));
    return QMX_STATUS_OK;
  }

  // J + 1 entries: one approximation and J detail bands, coarsest first.
  CArray<int64_t> lengths(J + 1, false);
  CArray<int64_t> offsets(J + 1, false);
  if (!lengths || !offsets) return QMX_STATUS_OUT_OF_MEMORY;
  int64_t total = 0;
  // Band lengths depend on cols alone for a given state, so buffers are sized once and reused for
  // every row.
  if (const qmx_status_t s = qmx_wavelet_wavedec_lengths(cols, family, mode, J, &total, lengths.get());
      s != QMX_STATUS_OK) {
    return s;
  }
  int64_t dec_work = 0;
  int64_t rec_work = 0;
  if (const qmx_status_t s = qmx_wavelet_wavedec_workspace_length(cols, family, mode, J, &dec_work);
      s != QMX_STATUS_OK) {
    return s;
  }
  if (const qmx_status_t s = qmx_wavelet_waverec_workspace_length(cols, J, &rec_work); s != QMX_STATUS_OK) return s;
  // Index J is the last band, cD_1. It is the only one noise_sigma reads, so scratch needs no more
  // than its length.
  const int64_t finest = lengths.get()[J];
  Scratch coeffs(total, false);
  Scratch scratch(finest, false);
  // One allocation split in two: the first dec_work doubles serve the decomposition, the remaining
  // rec_work the reconstruction.
  Scratch work(dec_work + rec_work, false);
  if (!coeffs || !scratch || !work) return QMX_STATUS_OUT_OF_MEMORY;

  // Universal threshold factor sqrt(2 ln n) over the signal length.
  double g = std::log(static_cast<double>(cols));
  // For cols = 8: ln 8 is about 2.079, doubled 4.159, and the root about 2.039. J >= 1 implies
  // cols >= 2, so the logarithm is positive here.
  g = g + g;
  const double factor = std::sqrt(g);

  double* c = coeffs.get();
  for (int64_t r = 0; r < rows; ++r) {
    if (const qmx_status_t s = qmx_wavelet_wavedec_with_workspace(X + r * cols, cols, family, mode, J, c,
                                                                  lengths.get(), offsets.get(), total, work.get(),
                                                                  dec_work);
        s != QMX_STATUS_OK) {
      return s;
    }
    // The start of cD_J. Bands lie back to back, so everything from here to total is detail, and a
    // single shrink call covers all levels.
    const int64_t details = offsets.get()[1];
    // Must run before shrink, which would otherwise pull the noise estimate towards zero.
    const double sigma = noise_sigma(c + offsets.get()[J], finest, state->noise_estimator, scratch.get());
    shrink(c + details, total - details, sigma * factor, state->threshold_mode);
    // Row r of X has been fully consumed by the decomposition at this point, so writing the result
    // over it is fine when out == X.
    if (const qmx_status_t s = qmx_wavelet_waverec_with_workspace(c, lengths.get(), offsets.get(), J, family, mode,
                                                                  cols, out + r * cols, work.get() + dec_work,
                                                                  rec_work);
        s != QMX_STATUS_OK) {
      return s;
    }
  }
  return QMX_STATUS_OK;
}

// ---- features ------------------------------------------------------------------------------

qmx_pp_wavelet_features_state_t* qmx_pp_wavelet_features_state_new_ex(int32_t family, int32_t mode, int32_t max_level,
                                                                      int32_t entropy) noexcept {
  // The unsigned cast turns negative codes into large numbers, so one comparison accepts just 0
  // and 1.
  if (max_level < 0 || static_cast<uint32_t>(entropy) > 1) return nullptr;
  auto* s = new_record<qmx_pp_wavelet_features_state_t>();
  if (s == nullptr) return nullptr;
  *s = {family, mode, max_level, entropy};
  return s;
}

qmx_pp_wavelet_features_state_t* qmx_pp_wavelet_features_state_new(int32_t family, int32_t mode,
                                                                   int32_t max_level) noexcept {
  return qmx_pp_wavelet_features_state_new_ex(family, mode, max_level, qmx::pp::kEntropyEnergy);
}

void qmx_pp_wavelet_features_state_free(qmx_pp_wavelet_features_state_t* state) noexcept { std::free(state); }

// The level really used for rows of this length. Output size and apply both go through here, so
// the width promised to a caller and the width written agree.
int32_t qmx_pp_wavelet_features_actual_level(const qmx_pp_wavelet_features_state_t* state, int64_t cols) noexcept {
  if (state == nullptr || cols < 1) return 0;
  const int32_t max_level = qmx_wavelet_dwt_max_level(cols, state->family);
  return state->max_level < max_level ? state->max_level : max_level;
}

// Four features for each of level + 1 bands. Haar with cols = 8 and max_level = 2 gives 4 * 3 =
// 12. Widening before the + 1 keeps the arithmetic in 64 bits.
int64_t qmx_pp_wavelet_features_output_size(const qmx_pp_wavelet_features_state_t* state, int64_t cols) noexcept {
  return 4 * (static_cast<int64_t>(qmx_pp_wavelet_features_actual_level(state, cols)) + 1);
}

qmx_status_t qmx_pp_wavelet_features_state_apply(const qmx_pp_wavelet_features_state_t* state, const double* X,
                                                 int64_t rows, int64_t cols, int64_t out_cols, double* out) noexcept {
  if (X == nullptr || out == nullptr || state == nullptr) return QMX_STATUS_NULL_POINTER;
  if (rows < 0 || cols < 1) return QMX_STATUS_INVALID_ARGUMENT;
  // Checked before the empty-input exit, so a wrong width is reported even when there are no rows.
  if (out_cols != qmx_pp_wavelet_features_output_size(state, cols)) return QMX_STATUS_SHAPE_MISMATCH;
  if (rows == 0) return QMX_STATUS_OK;
  // May be 0 for short rows or max_level = 0. The single band is then the row itself, and the
  // output is its four features.
  const int32_t J = qmx_pp_wavelet_features_actual_level(state, cols);
  const int32_t family = state->family;
  const int32_t mode = state->mode;

  CArray<int64_t> lengths(J + 1, false);
  CArray<int64_t> offsets(J + 1, false);
  if (!lengths || !offsets) return QMX_STATUS_OUT_OF_MEMORY;
  int64_t total = 0;
  if (const qmx_status_t s = qmx_wavelet_wavedec_lengths(cols, family, mode, J, &total, lengths.get());
      s != QMX_STATUS_OK) {
    return s;
  }
  int64_t work_length = 0;
  if (const qmx_status_t s = qmx_wavelet_wavedec_workspace_length(cols, family, mode, J, &work_length);
      s != QMX_STATUS_OK) {
    return s;
  }
  // One workspace for every row rather than one per decomposition.
  Scratch coeffs(total, false);
  Scratch work(work_length, false);
  if (!coeffs || !work) return QMX_STATUS_OUT_OF_MEMORY;
  double* c = coeffs.get();
  for (int64_t r = 0; r < rows; ++r) {
    if (const qmx_status_t s = qmx_wavelet_wavedec_with_workspace(X + r * cols, cols, family, mode, J, c,
                                                                  lengths.get(), offsets.get(), total, work.get(),
                                                                  work_length);
        s != QMX_STATUS_OK) {
      return s;
    }
    double* o = out + r * out_cols;
    for (int32_t b = 0; b <= J; ++b) {
      // Band b owns o[4b .. 4b + 3]: first the features of cA_J, then cD_J down to cD_1.
      band_features(c + offsets.get()[b], lengths.get()[b], state->entropy, o + 4 * b);
    }
  }
  return QMX_STATUS_OK;
}

// ---- typed interface -----------------------------------------------------------------------

extern "C" QMX_API qmx_status_t qmx_transform_haar_create(qmx_pp_haar_handle_t** out) {
  // There are no parameters to validate, hence the constant true.
  return qmx::pp::create_boxed<qmx_pp_haar_handle_t, qmx_pp_haar_state_t>(out, true, qmx_pp_haar_state_new,
                                                                          qmx_pp_haar_state_free);
}

extern "C" QMX_API void qmx_transform_haar_destroy(qmx_pp_haar_handle_t* handle) {
  qmx::pp::destroy_boxed(handle, qmx_pp_haar_state_free);
}

extern "C" QMX_API qmx_status_t qmx_transform_haar_output_cols(int64_t n_features, int64_t* out) {
  if (out == nullptr) return QMX_STATUS_NULL_POINTER;
  if (n_features < 1) return QMX_STATUS_INVALID_ARGUMENT;
  return qmx::pp::guard([&] {
    const int64_t half = (n_features >> 1) + (n_features & 1);
    // Gives the width that the apply function demands: 5 features become 6 columns. An
    // unrepresentable product is refused as an invalid argument.
    return qmx::core::checked_mul(half, 2, out) ? QMX_STATUS_OK : QMX_STATUS_INVALID_ARGUMENT;
  });
}

QMX_TYPED_TRANSFORM(qmx_transform_haar_transform, qmx_pp_haar_handle_t) {
  return qmx::pp::transform_boxed_width(handle, X, out, qmx_pp_haar_state_apply);
}

extern "C" QMX_API qmx_status_t qmx_transform_wavelet_create(qmx_pp_wavelet_handle_t** out, int32_t family,
                                                             int32_t mode) {
  return qmx::pp::create_boxed<qmx_pp_wavelet_handle_t, qmx_pp_wavelet_state_t>(
      out, family_is_valid(family) && mode_is_valid(mode), [&] { return qmx_pp_wavelet_state_new(family, mode); },
      qmx_pp_wavelet_state_free);
}

extern "C" QMX_API void qmx_transform_wavelet_destroy(qmx_pp_wavelet_handle_t* handle) {
  qmx::pp::destroy_boxed(handle, qmx_pp_wavelet_state_free);
}

// Needs the handle, unlike the Haar version, because the band length depends on the stored family
// and mode.
extern "C" QMX_API qmx_status_t qmx_transform_wavelet_output_cols(const qmx_pp_wavelet_handle_t* handle,
                                                                  int64_t n_features, int64_t* out) {
  if (handle == nullptr || out == nullptr) return QMX_STATUS_NULL_POINTER;
  if (n_features < 1) return QMX_STATUS_INVALID_ARGUMENT;
  return qmx::pp::guard([&] {
    const qmx_pp_wavelet_state_t* s = handle->state;
    const int64_t half = qmx_wavelet_dwt_output_length(n_features, s->family, s->mode);
    return qmx::core::checked_mul(half, 2, out) ? QMX_STATUS_OK : QMX_STATUS_INVALID_ARGUMENT;
  });
}

QMX_TYPED_TRANSFORM(qmx_transform_wavelet_transform, qmx_pp_wavelet_handle_t) {
  return qmx::pp::transform_boxed_width(handle, X, out, qmx_pp_wavelet_state_apply);
}

extern "C" QMX_API qmx_status_t qmx_transform_wavelet_denoise_create(qmx_pp_wavelet_denoise_handle_t** out,
                                                                     int32_t family, int32_t mode, int32_t level,
                                                                     int32_t threshold_mode,
                                                                     int32_t noise_estimator) {
  // All codes are checked before a state is built. The level has no upper limit here, since the
  // row length is unknown until apply, which caps it.
  const bool params_ok = static_cast<uint32_t>(threshold_mode) <= 1 && static_cast<uint32_t>(noise_estimator) <= 1 &&
                         level >= 0 && mode_is_valid(mode) && family_is_valid(family);
  return qmx::pp::create_boxed<qmx_pp_wavelet_denoise_handle_t, qmx_pp_wavelet_denoise_state_t>(
      out, params_ok,
      [&] { return qmx_pp_wavelet_denoise_state_new(family, mode, level, threshold_mode, noise_estimator); },
      qmx_pp_wavelet_denoise_state_free);
}

extern "C" QMX_API void qmx_transform_wavelet_denoise_destroy(qmx_pp_wavelet_denoise_handle_t* handle) {
  qmx::pp::destroy_boxed(handle, qmx_pp_wavelet_denoise_state_free);
}

// Denoising keeps the shape of its input, so its apply function takes no output width and the
// variant without one is used.
QMX_TYPED_TRANSFORM(qmx_transform_wavelet_denoise_transform, qmx_pp_wavelet_denoise_handle_t) {
  return qmx::pp::transform_boxed(qmx::pp::ViewOrder::kB, handle, X, out, qmx_pp_wavelet_denoise_state_apply);
}

extern "C" QMX_API qmx_status_t qmx_transform_wavelet_features_create_ex(qmx_pp_wavelet_features_handle_t** out,
                                                                         int32_t family, int32_t mode,
                                                                         int32_t max_level, int32_t entropy) {
  // max_level is only an upper bound: a value too deep for the data is accepted and reduced later
  // for the actual row length.
  const bool params_ok =
      static_cast<uint32_t>(entropy) <= 1 && max_level >= 0 && mode_is_valid(mode) && family_is_valid(family);
  return qmx::pp::create_boxed<qmx_pp_wavelet_features_handle_t, qmx_pp_wavelet_features_state_t>(
      out, params_ok, [&] { return qmx_pp_wavelet_features_state_new_ex(family, mode, max_level, entropy); },
      qmx_pp_wavelet_features_state_free);
}

extern "C" QMX_API qmx_status_t qmx_transform_wavelet_features_create(qmx_pp_wavelet_features_handle_t** out,
                                                                      int32_t family, int32_t mode,
                                                                      int32_t max_level) {
  return qmx_transform_wavelet_features_create_ex(out, family, mode, max_level, qmx::pp::kEntropyEnergy);
}

extern "C" QMX_API void qmx_transform_wavelet_features_destroy(qmx_pp_wavelet_features_handle_t* handle) {
  qmx::pp::destroy_boxed(handle, qmx_pp_wavelet_features_state_free);
}

// The width can vary with n_features even for one handle, because short rows support fewer levels
// and so produce fewer bands.
extern "C" QMX_API qmx_status_t qmx_transform_wavelet_features_output_cols(
    const qmx_pp_wavelet_features_handle_t* handle, int64_t n_features, int64_t* out) {
  if (handle == nullptr || out == nullptr) return QMX_STATUS_NULL_POINTER;
  if (n_features < 1) return QMX_STATUS_INVALID_ARGUMENT;
  return qmx::pp::guard([&] {
    *out = qmx_pp_wavelet_features_output_size(handle->state, n_features);
    return QMX_STATUS_OK;
  });
}

QMX_TYPED_TRANSFORM(qmx_transform_wavelet_features_transform, qmx_pp_wavelet_features_handle_t) {
  return qmx::pp::transform_boxed_width(handle, X, out, qmx_pp_wavelet_features_state_apply);
}
