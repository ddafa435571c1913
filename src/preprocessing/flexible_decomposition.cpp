// Flexible PCA and flexible SVD kernels, their typed interface and state thunks, and the
// component-count and projection helpers the wavelet decompositions share.
#include "preprocessing/flexible_decomposition.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/alloc.hpp"
#include "core/c_scratch.hpp"
#include "numerics/centring.hpp"
#include "numerics/svd.hpp"
#include "numerics/truncated_svd.hpp"
#include "preprocessing/typed_entries.hpp"

using qmx::core::Scratch;

namespace qmx::pp {

// For positive counts the result stays within [1, k_max]. With k_max 10, 3.9 gives 3, 0.4 gives 1
// and 25 gives 10.
int64_t component_count(double n_components, int64_t k_max) noexcept {
  // Written as a negated less-than so that NaN, which fails every comparison, also ends at k_max
  // and never reaches the integer cast below.
  if (!(n_components < static_cast<double>(k_max))) return k_max;
  const auto k = static_cast<int64_t>(n_components);
  // A fraction such as 0.95 truncates to 0 and is lifted to 1 here. compact_components calls this
  // for fractions too, then replaces the result with the count from components_for_fraction.
  return k < 1 ? 1 : k;
}

// Meant to be called only once the rows are known to be equal, since nothing here tests them. A
// true return tells the caller to stop; a false one means it carries on with the zeroed A.
bool refuse_count_of_equal_rows(double* A, int64_t values, double n_components, core::CountRefusal* refusal) noexcept {
  if (n_components >= 1.0) {
    if (refusal != nullptr) refusal->component = 0;
    return true;
  }
  // Residues as small as 1e-17 would otherwise be scaled by ratios_of_total into ratios that sum
  // to one, and rounding noise would pick the components. With exact zeros the total is 0, so are
  // the ratios, no positive fraction is reached and k_max components are kept.
  std::fill(A, A + values, 0.0);
  return false;
}

// Ratios 0.6, 0.3, 0.1 with fraction 0.85 accumulate to 0.6, then 0.9, so the answer is 2. The
// ratios are taken in component order and need not be descending.
int64_t components_for_fraction(double fraction, const double* ratios, int64_t k_max) noexcept {
  double cumulative = 0.0;
  for (int64_t k = 0; k < k_max; ++k) {
    cumulative += ratios[k];
    if (cumulative >= fraction) return k + 1;
  }
  // Reached when all ratios are zero, or when rounding leaves the full sum just under a fraction
  // close to 1.
  return k_max;
}

// Variances 6, 3, 1 with T = 10 become about 0.6, 0.3, 0.1. T is passed in and not summed here
// because the SVD rule takes its total from the raw columns.
void ratios_of_total(double* r, int64_t k_max, double T) noexcept {
  // The comparison is also false for a NaN total, which therefore yields zeros instead of
  // spreading NaN into the ratios.
  const double inv = T > 0.0 ? 1.0 / T : 0.0;
  for (int64_t i = 0; i < k_max; ++i) r[i] = T > 0.0 ? r[i] * inv : 0.0;
}

// Singular values 3 and 1 over 11 rows give variances 0.9 and 0.1, total 1, hence ratios 0.9 and
// 0.1. At least two rows are needed, or the divisor is zero; the PCA fit rejects fewer before it
// gets here.
void pca_ratios(const double* S, int64_t k_max, int64_t rows, double* r) noexcept {
  const double g = 1.0 / static_cast<double>(rows - 1);
  double T = 0.0;
  for (int64_t i = 0; i < k_max; ++i) {
    r[i] = (S[i] * S[i]) * g;
    T += r[i];
  }
  ratios_of_total(r, k_max, T);
}

// The array returned in `components` belongs to the caller, who releases it with std::free. `k` is
// written only once the whole read has succeeded.
qmx_status_t load_components(qmx_state_reader_s* reader, int64_t n_features, double n_components, int64_t* k,
                             double** components) noexcept {
  int64_t count = 0;
  if (qmx_state_read_i64(reader, &count) == 0) return QMX_STATUS_CORRUPT_BUFFER;
  // A fit never keeps more than min(rows, cols) components, so a saved count above the feature
  // count cannot come from one.
  if (count < 1 || count > n_features) return QMX_STATUS_CORRUPT_BUFFER;
  // A count is an upper limit, not an exact match: a state asking for 5 and fitted on 3 rows holds
  // 3, which is accepted, while 6 is refused. A fraction sets no such limit, so only n_features
  // bounds it.
  if (n_components >= 1.0 && static_cast<double>(count) > n_components) return QMX_STATUS_CORRUPT_BUFFER;
  int64_t values = 0;
  // The product sizes the array read next, so an overflow has to be caught before that call.
  if (!qmx::core::checked_mul(count, n_features, &values)) return QMX_STATUS_CORRUPT_BUFFER;
  if (const qmx_status_t s = qmx_state_read_finite_f64_array_new(reader, values, components, "components");
      s != QMX_STATUS_OK) {
    return s;
  }
  *k = count;
  return QMX_STATUS_OK;
}

namespace {

template <bool kCentre>
inline double centred(const double* x, const double* mean, int64_t j) noexcept {
  // Resolved at compile time, so the uncentred instance never touches `mean` and may be given a
  // null pointer.
  if constexpr (kCentre) {
    return x[j] - mean[j];
  } else {
    return x[j];
  }
}

template <bool kCentre>
void project_row_impl(const double* x, int64_t m, const double* mean, const double* components, int64_t k,
                      double* out) noexcept {
  // `c` carries over from the blocked loop to the tail loop. With k = 6 the first loop writes
  // outputs 0 to 3 and the second writes 4 and 5; with k below 4 only the second runs.
  int64_t c = 0;
  // Four sums per pass: independent chains, each still added over j in order.
  for (; c + 4 <= k; c += 4) {
    // Components are stored one per row of m values, so consecutive axes start m doubles apart.
    const double* p0 = components + c * m;
    const double* p1 = p0 + m;
    const double* p2 = p1 + m;
    const double* p3 = p2 + m;
    double s0 = 0.0;
    double s1 = 0.0;
    double s2 = 0.0;
    double s3 = 0.0;
    for (int64_t j = 0; j < m; ++j) {
      const double v = centred<kCentre>(x, mean, j);
      s0 += v * p0[j];
      s1 += v * p1[j];
      s2 += v * p2[j];
      s3 += v * p3[j];
    }
    out[c] = s0;
    out[c + 1] = s1;
    out[c + 2] = s2;
    out[c + 3] = s3;
  }
  // The zero to three components left over, each summed over j in the same order as in the blocks.
  for (; c < k; ++c) {
    const double* p = components + c * m;
    double s = 0.0;
    for (int64_t j = 0; j < m; ++j) s += centred<kCentre>(x, mean, j) * p[j];
    out[c] = s;
  }
}

}  // namespace

void project_row(const double* x, int64_t m, const double* mean, const double* components, int64_t k,
                 double* out) noexcept {
  // The mean is tested once per row here, which keeps the branch out of the inner loops.
  if (mean != nullptr) {
    project_row_impl<true>(x, m, mean, components, k, out);
  } else {
    project_row_impl<false>(x, m, nullptr, components, k, out);
  }
}

// The tests run in order and the first match wins, so each later one relies on the earlier ones
// having failed. `cols` must be at least 1 because it is a divisor below; both fits check that
// first.
FlexRoute flex_route(int64_t rows, int64_t cols, int64_t k) noexcept {
  const int64_t k_max = std::min(rows, cols);
  // Narrow, tall data: the cols x cols Gram matrix of the columns.
  if (k < cols && cols <= std::min<int64_t>(rows, 64)) return FlexRoute::kTallGram;
  // Every component, or a small problem: the full compact SVD costs little.
  if (k >= k_max || rows < 32768 / cols) return FlexRoute::kCompact;
  // Wide data with few rows: the rows x rows Gram matrix.
  if (rows <= std::min<int64_t>(cols, 256)) return FlexRoute::kDualWide;
  return FlexRoute::kRandomized;
}

}  // namespace qmx::pp

namespace {

using qmx::pp::FlexRoute;

// What a successful fit stores.
struct FitResult {
  Scratch mean;        // PCA only
  Scratch components;  // k x cols
  int64_t k = 0;
};

// Which explained-variance rule a compact-route fraction uses.
enum class Variance { kPca, kSvd };

// Flexible SVD: e_i = the population variance over the rows of the score column U[.][i] S_i;
// T = the summed population variances of the raw columns of X, each column's added in order.
// Each variance from its mean first, then the squared deviations from it: scores and columns
// far from zero beside their spread (uncentred data's first score, spectra on an offset)
// keep that spread, which E[t^2] - E[t]^2 loses.
bool svd_ratios(const double* X, const double* U, const double* S, int64_t rows, int64_t cols, int64_t k_max,
                double* r) noexcept {
  const double n = static_cast<double>(rows);
  for (int64_t i = 0; i < k_max; ++i) {
    double sum = 0.0;
    // U is row-major with k_max columns, so the scores of component i are read with a stride of
    // k_max.
    for (int64_t row = 0; row < rows; ++row) sum += U[row * k_max + i] * S[i];
    const double mean = sum / n;
    double ss = 0.0;
    for (int64_t row = 0; row < rows; ++row) {
      const double d = U[row * k_max + i] * S[i] - mean;
      ss += d * d;
    }
    r[i] = ss / n;
  }
  // Both buffers are added into below without being set first, so they must start at zero; hence
  // the true flag, where buffers that are fully overwritten pass false.
  Scratch col_mean(cols, true);
  Scratch col_ss(cols, true);
  if (!col_mean || !col_ss) return false;
  double* mean = col_mean.get();
  double* ss = col_ss.get();
  // Walking row by row keeps the reads contiguous in the row-major X, while each column's values
  // are still added in row order.
  for (int64_t row = 0; row < rows; ++row) {
    const double* x = X + row * cols;
    for (int64_t j = 0; j < cols; ++j) mean[j] += x[j];
  }
  for (int64_t j = 0; j < cols; ++j) mean[j] /= n;
  for (int64_t row = 0; row < rows; ++row) {
    const double* x = X + row * cols;
    for (int64_t j = 0; j < cols; ++j) {
      const double d = x[j] - mean[j];
      ss[j] += d * d;
    }
  }
  // With every triplet present, the score variances add up to this same total apart from rounding,
  // so the ratios sum to about 1. Without centring they need not descend: a first score that
  // mostly carries the offset can have a small variance.
  double T = 0.0;
  for (int64_t j = 0; j < cols; ++j) T += ss[j] / n;
  qmx::pp::ratios_of_total(r, k_max, T);
  return true;
}

// Shared fit of both kernels. A (rows x cols) is the matrix to decompose: the centred copy
// for PCA, X itself for SVD. The compact SVD overwrites its input, so it works on
// `A_scratch` when the caller owns A, else on a copy made here.
qmx_status_t fit_components(const double* X, const double* A, double* A_scratch, int64_t rows, int64_t cols,
                            double n_components, Variance rule, FitResult* result) noexcept {
  // A count fixes k before any decomposition, so a truncated route can be chosen. A fraction, or a
  // count routed to kCompact, falls through to the full SVD below.
  if (n_components >= 1.0) {
    const int64_t k = qmx::pp::component_count(n_components, std::min(rows, cols));
    const FlexRoute route = qmx::pp::flex_route(rows, cols, k);
    if (route != FlexRoute::kCompact) {
      Scratch U(rows, k, false);
      Scratch S(k, false);
      Scratch Vt(k, cols, false);
      if (!U || !S || !Vt) return QMX_STATUS_OUT_OF_MEMORY;
      qmx_status_t s = QMX_STATUS_OK;
      // kCompact was excluded above, so the default case is kRandomized.
      switch (route) {
        case FlexRoute::kTallGram:
          s = qmx_svd_truncated_tall_gram(A, rows, cols, k, U.get(), S.get(), Vt.get());
          break;
        case FlexRoute::kDualWide:
          s = qmx_svd_truncated_dual_wide(A, rows, cols, k, U.get(), S.get(), Vt.get());
          break;
        default:
          s = qmx_svd_truncated_randomized(A, rows, cols, k, U.get(), S.get(), Vt.get());
          break;
      }
      // `result` is still untouched at this point, and the scratch buffers release themselves.
      if (s != QMX_STATUS_OK) return s;
      result->components = std::move(Vt);
      result->k = k;
      return QMX_STATUS_OK;
    }
  }

  // Compact route: every singular triplet.
  Scratch copy;
  // Null means A is the caller's own read-only X, as in the SVD fit, so the overwriting SVD needs
  // a private copy.
  if (A_scratch == nullptr) {
    copy = Scratch(rows, cols, false);
    if (!copy) return QMX_STATUS_OUT_OF_MEMORY;
    std::memcpy(copy.get(), A, static_cast<size_t>(rows) * static_cast<size_t>(cols) * sizeof(double));
    A_scratch = copy.get();
  }
  // Runs after the SVD has overwritten its input, so the SVD rule must read X and not A. The copy
  // made above is what keeps X intact for it.
  const auto ratios = [&](const double* U, const double* S, int64_t k_max, double* r) {
    if (rule == Variance::kPca) {
      // This rule needs no memory of its own, so it cannot fail; a false from svd_ratios is turned
      // into the out-of-memory status by compact_components.
      qmx::pp::pca_ratios(S, k_max, rows, r);
      return true;
    }
    return svd_ratios(X, U, S, rows, cols, k_max, r);
  };
  return qmx::pp::compact_components(A_scratch, rows, cols, n_components, ratios, &result->components, &result->k);
}

// Apply checks shared by both kernels; `*done` when there is nothing to write.
template <class State>
qmx_status_t check_apply(const State* state, const double* X, int64_t rows, int64_t cols, int64_t out_cols,
                         const double* out, bool* done) noexcept {
  *done = true;
  // `done` is already true here, so every early return, error or not, stops the caller. Nulls are
  // tested before sizes, so a null pointer is an error even with zero rows.
  if (X == nullptr || out == nullptr || state == nullptr) return QMX_STATUS_NULL_POINTER;
  // Must precede the shape test, because n_features and the fitted count mean nothing until a fit
  // or load has set them.
  if (state->fitted == 0) return QMX_STATUS_NOT_FITTED;
  if (rows < 0 || cols < 0 || out_cols < 0) return QMX_STATUS_INVALID_ARGUMENT;
  if (cols != state->n_features || out_cols != state->n_components_fitted) return QMX_STATUS_SHAPE_MISMATCH;
  // An empty input succeeds with nothing written: the status is OK and `done` stays true.
  if (rows == 0 || cols == 0 || out_cols == 0) return QMX_STATUS_OK;
  *done = false;
  return QMX_STATUS_OK;
}

template <class State>
State* new_state(double n_components) noexcept {
  // The negated form rejects NaN along with zero and negative values.
  if (!(n_components > 0.0)) return nullptr;
  // Zeroed memory is itself the unfitted state: `fitted` is 0 and the array pointers are null, so
  // a first fit or an early free can pass them to std::free harmlessly.
  auto* s = static_cast<State*>(qmx::core::xcalloc(1, sizeof(State)));
  if (s == nullptr) return nullptr;
  s->n_components = n_components;
  return s;
}

}  // namespace

// ---- flexible PCA --------------------------------------------------------------------------

qmx_pp_flex_pca_state_t* qmx_pp_flex_pca_state_new(double n_components) noexcept {
  return new_state<qmx_pp_flex_pca_state_t>(n_components);
}

void qmx_pp_flex_pca_state_free(qmx_pp_flex_pca_state_t* state) noexcept {
  if (state == nullptr) return;
  std::free(state->mean);
  std::free(state->components);
  std::free(state);
}

int32_t qmx_pp_flex_pca_state_is_fitted(const qmx_pp_flex_pca_state_t* state) noexcept {
  return state != nullptr && state->fitted != 0 ? 1 : 0;
}

int64_t qmx_pp_flex_pca_state_n_components(const qmx_pp_flex_pca_state_t* state) noexcept {
  return state != nullptr && state->fitted != 0 ? state->n_components_fitted : 0;
}

// Everything is built in the local `fit`, and the state changes only after the last step that can
// fail.
qmx_status_t qmx_pp_flex_pca_state_fit(qmx_pp_flex_pca_state_t* state, const double* X, int64_t rows, int64_t cols,
                                       qmx::core::CountRefusal* refusal) noexcept {
  if (state == nullptr || X == nullptr) return QMX_STATUS_NULL_POINTER;
  if (rows < 2 || cols < 1) return QMX_STATUS_INVALID_ARGUMENT;
  FitResult fit;
  // Left uninitialised because centred_copy fills it with the column means in the next step.
  fit.mean = Scratch(cols, false);
  if (!fit.mean) return QMX_STATUS_OUT_OF_MEMORY;
  Scratch A = qmx::numerics::centred_copy(X, rows, cols, nullptr, fit.mean.get());
  if (!A) return QMX_STATUS_OUT_OF_MEMORY;
  // Equality is tested on X, since the centred copy of equal rows may hold rounding residues. For
  // a fraction the second call zeroes A and returns false, so the fit goes on.
  if (qmx::numerics::rows_all_equal(X, rows, cols) &&
      qmx::pp::refuse_count_of_equal_rows(A.get(), rows * cols, state->n_components, refusal)) {
    return QMX_STATUS_NUMERICAL_FAILURE;
  }
  // A is passed both as the matrix and as the scratch space: it is this function's own copy, so
  // the compact SVD may overwrite it without a second one.
  if (const qmx_status_t s = fit_components(X, A.get(), A.get(), rows, cols, state->n_components, Variance::kPca, &fit);
      s != QMX_STATUS_OK) {
    return s;
  }
  // Nothing below can fail. The old arrays go first, then release() hands the new ones to the
  // state so that the Scratch destructors do not free them.
  std::free(state->mean);
  std::free(state->components);
  state->mean = fit.mean.release();
  state->components = fit.components.release();
  state->n_features = cols;
  state->n_components_fitted = fit.k;
  state->fitted = 1;
  return QMX_STATUS_OK;
}

qmx_status_t qmx_pp_flex_pca_state_apply(const qmx_pp_flex_pca_state_t* state, const double* X, int64_t rows,
                                         int64_t cols, int64_t out_cols, double* out) noexcept {
  bool done = false;
  // The condition is `done`, not the status, so an empty input returns OK here without entering
  // the loop.
  if (const qmx_status_t s = check_apply(state, X, rows, cols, out_cols, out, &done); done) return s;
  for (int64_t r = 0; r < rows; ++r) {
    qmx::pp::project_row(X + r * cols, cols, state->mean, state->components, out_cols, out + r * out_cols);
  }
  return QMX_STATUS_OK;
}

// `state` must not be null. The write order is the format: load reads the mean, the count and the
// components in this same sequence. n_features is not written as a field of its own; load receives
// it as an argument.
qmx_status_t qmx_pp_flex_pca_state_save(const qmx_pp_flex_pca_state_t* state, qmx_state_writer_s* writer) {
  if (state->fitted == 0) return QMX_STATUS_NOT_FITTED;
  const int64_t p = state->n_features;
  const int64_t k = state->n_components_fitted;
  qmx_state_write_f64_array(writer, state->mean, p);
  qmx_state_write_i64(writer, k);
  qmx_state_write_f64_array(writer, state->components, k * p);
  return QMX_STATUS_OK;
}

qmx_status_t qmx_pp_flex_pca_state_load(qmx_pp_flex_pca_state_t* state, qmx_state_reader_s* reader,
                                        int64_t n_features) noexcept {
  // Both arrays are read into locals first, so a bad buffer cannot leave the state half replaced.
  double* mean = nullptr;
  if (const qmx_status_t s = qmx_state_read_finite_f64_array_new(reader, n_features, &mean, "mean");
      s != QMX_STATUS_OK) {
    return s;
  }
  int64_t k = 0;
  double* components = nullptr;
  if (const qmx_status_t s = qmx::pp::load_components(reader, n_features, state->n_components, &k, &components);
      s != QMX_STATUS_OK) {
    // The mean was already read and belongs to this function until the state takes it over.
    std::free(mean);
    return s;
  }
  std::free(state->mean);
  std::free(state->components);
  state->mean = mean;
  state->components = components;
  state->n_features = n_features;
  state->n_components_fitted = k;
  state->fitted = 1;
  return QMX_STATUS_OK;
}

// ---- flexible SVD --------------------------------------------------------------------------

qmx_pp_flex_svd_state_t* qmx_pp_flex_svd_state_new(double n_components) noexcept {
  return new_state<qmx_pp_flex_svd_state_t>(n_components);
}

void qmx_pp_flex_svd_state_free(qmx_pp_flex_svd_state_t* state) noexcept {
  if (state == nullptr) return;
  std::free(state->components);
  std::free(state);
}

int32_t qmx_pp_flex_svd_state_is_fitted(const qmx_pp_flex_svd_state_t* state) noexcept {
  return state != nullptr && state->fitted != 0 ? 1 : 0;
}

int64_t qmx_pp_flex_svd_state_n_components(const qmx_pp_flex_svd_state_t* state) noexcept {
  return state != nullptr && state->fitted != 0 ? state->n_components_fitted : 0;
}

// There is no test for equal rows as in the PCA fit: without centring, equal nonzero rows still
// have one direction to project on.
qmx_status_t qmx_pp_flex_svd_state_fit(qmx_pp_flex_svd_state_t* state, const double* X, int64_t rows,
                                       int64_t cols) noexcept {
  if (state == nullptr || X == nullptr) return QMX_STATUS_NULL_POINTER;
  if (rows < 2 || cols < 1) return QMX_STATUS_INVALID_ARGUMENT;
  FitResult fit;
  // X serves as the matrix itself and the null scratch forces a copy on the compact route.
  // `fit.mean` stays empty.
  if (const qmx_status_t s = fit_components(X, X, nullptr, rows, cols, state->n_components, Variance::kSvd, &fit);
      s != QMX_STATUS_OK) {
    return s;
  }
  std::free(state->components);
  state->components = fit.components.release();
  state->n_features = cols;
  state->n_components_fitted = fit.k;
  state->fitted = 1;
  return QMX_STATUS_OK;
}

qmx_status_t qmx_pp_flex_svd_state_apply(const qmx_pp_flex_svd_state_t* state, const double* X, int64_t rows,
                                         int64_t cols, int64_t out_cols, double* out) noexcept {
  bool done = false;
  if (const qmx_status_t s = check_apply(state, X, rows, cols, out_cols, out, &done); done) return s;
  for (int64_t r = 0; r < rows; ++r) {
    // The null mean selects the uncentred projection, matching a fit on raw X.
    qmx::pp::project_row(X + r * cols, cols, nullptr, state->components, out_cols, out + r * out_cols);
  }
  return QMX_STATUS_OK;
}

qmx_status_t qmx_pp_flex_svd_state_save(const qmx_pp_flex_svd_state_t* state, qmx_state_writer_s* writer) {
  if (state->fitted == 0) return QMX_STATUS_NOT_FITTED;
  qmx_state_write_i64(writer, state->n_components_fitted);
  qmx_state_write_f64_array(writer, state->components, state->n_components_fitted * state->n_features);
  return QMX_STATUS_OK;
}

qmx_status_t qmx_pp_flex_svd_state_load(qmx_pp_flex_svd_state_t* state, qmx_state_reader_s* reader,
                                        int64_t n_features) noexcept {
  int64_t k = 0;
  double* components = nullptr;
  // The state's own n_components must already be set, since the saved count is checked against it.
  if (const qmx_status_t s = qmx::pp::load_components(reader, n_features, state->n_components, &k, &components);
      s != QMX_STATUS_OK) {
    return s;
  }
  std::free(state->components);
  state->components = components;
  state->n_features = n_features;
  state->n_components_fitted = k;
  state->fitted = 1;
  return QMX_STATUS_OK;
}

// ---- typed interface -----------------------------------------------------------------------

namespace {

template <class H, class NComponents>
qmx_status_t output_cols(const H* handle, int64_t* out, NComponents n_components) noexcept {
  if (handle == nullptr || out == nullptr) return QMX_STATUS_NULL_POINTER;
  return qmx::pp::guard([&] {
    // Reported as an error because the count getter returns 0 for an unfitted state, which would
    // otherwise pass for a real width.
    if (handle->state->fitted == 0) return QMX_STATUS_NOT_FITTED;
    *out = n_components(handle->state);
    return QMX_STATUS_OK;
  });
}

}  // namespace

extern "C" QMX_API qmx_status_t qmx_decomposition_flexible_pca_create(qmx_pp_flex_pca_handle_t** out,
                                                                      double n_components) {
  // The comparison is false for NaN, so it agrees with the test in new_state.
  return qmx::pp::create_boxed<qmx_pp_flex_pca_handle_t, qmx_pp_flex_pca_state_t>(
      out, n_components > 0.0, [&] { return qmx_pp_flex_pca_state_new(n_components); }, qmx_pp_flex_pca_state_free);
}

extern "C" QMX_API void qmx_decomposition_flexible_pca_destroy(qmx_pp_flex_pca_handle_t* handle) {
  qmx::pp::destroy_boxed(handle, qmx_pp_flex_pca_state_free);
}

qmx_status_t qmx::pp::flexible_pca_fit(qmx_pp_flex_pca_handle_t* handle, qmx_matrix_view_t X,
                                       core::CountRefusal* refusal) noexcept {
  // The lambda captures `refusal` because the callable given to fit_boxed takes only four
  // arguments. The SVD fit has exactly those four and is passed directly.
  return fit_boxed(
      handle, X,
      [refusal](qmx_pp_flex_pca_state_t* state, const double* x, int64_t rows, int64_t cols) {
        return qmx_pp_flex_pca_state_fit(state, x, rows, cols, refusal);
      },
      FitReads::kValues);
}

extern "C" QMX_API qmx_status_t qmx_decomposition_flexible_pca_fit(qmx_pp_flex_pca_handle_t* handle,
                                                                   qmx_matrix_view_t X) {
  // Without a refusal record, a refused count shows up only as the numerical failure status.
  return qmx::pp::flexible_pca_fit(handle, X, nullptr);
}

extern "C" QMX_API qmx_status_t qmx_decomposition_flexible_pca_is_fitted(const qmx_pp_flex_pca_handle_t* handle,
                                                                         int32_t* out) {
  return qmx::pp::is_fitted_boxed(handle, out, qmx_pp_flex_pca_state_is_fitted);
}

extern "C" QMX_API qmx_status_t qmx_decomposition_flexible_pca_output_cols(const qmx_pp_flex_pca_handle_t* handle,
                                                                           int64_t* out) {
  return output_cols(handle, out, qmx_pp_flex_pca_state_n_components);
}

QMX_TYPED_TRANSFORM(qmx_decomposition_flexible_pca_transform, qmx_pp_flex_pca_handle_t) {
  // Uses the variant for an apply that takes out_cols, since the output width is the fitted k and
  // not the input's column count.
  return qmx::pp::transform_boxed_width(handle, X, out, qmx_pp_flex_pca_state_apply);
}

extern "C" QMX_API qmx_status_t qmx_decomposition_flexible_svd_create(qmx_pp_flex_svd_handle_t** out,
                                                                      double n_components) {
  return qmx::pp::create_boxed<qmx_pp_flex_svd_handle_t, qmx_pp_flex_svd_state_t>(
      out, n_components > 0.0, [&] { return qmx_pp_flex_svd_state_new(n_components); }, qmx_pp_flex_svd_state_free);
}

extern "C" QMX_API void qmx_decomposition_flexible_svd_destroy(qmx_pp_flex_svd_handle_t* handle) {
  qmx::pp::destroy_boxed(handle, qmx_pp_flex_svd_state_free);
}

extern "C" QMX_API qmx_status_t qmx_decomposition_flexible_svd_fit(qmx_pp_flex_svd_handle_t* handle,
                                                                   qmx_matrix_view_t X) {
  return qmx::pp::fit_boxed(handle, X, qmx_pp_flex_svd_state_fit, qmx::pp::FitReads::kValues);
}

extern "C" QMX_API qmx_status_t qmx_decomposition_flexible_svd_is_fitted(const qmx_pp_flex_svd_handle_t* handle,
                                                                         int32_t* out) {
  return qmx::pp::is_fitted_boxed(handle, out, qmx_pp_flex_svd_state_is_fitted);
}

extern "C" QMX_API qmx_status_t qmx_decomposition_flexible_svd_output_cols(const qmx_pp_flex_svd_handle_t* handle,
                                                                           int64_t* out) {
  return output_cols(handle, out, qmx_pp_flex_svd_state_n_components);
}

QMX_TYPED_TRANSFORM(qmx_decomposition_flexible_svd_transform, qmx_pp_flex_svd_handle_t) {
  return qmx::pp::transform_boxed_width(handle, X, out, qmx_pp_flex_svd_state_apply);
}

// ---- state thunks --------------------------------------------------------------------------

namespace qmx::estimator {

// The kernel_save and kernel_load overloads are told apart by handle type alone, and each forwards
// to the matching state function. They dereference the handle without a test, so it must not be
// null.
qmx_status_t kernel_save(const qmx_pp_flex_pca_handle_t* handle, qmx_state_writer_s* writer) {
  return qmx_pp_flex_pca_state_save(handle->state, writer);
}

qmx_status_t kernel_load(qmx_pp_flex_pca_handle_t* handle, qmx_state_reader_s* reader, int64_t n_features) noexcept {
  return qmx_pp_flex_pca_state_load(handle->state, reader, n_features);
}

qmx_status_t kernel_save(const qmx_pp_flex_svd_handle_t* handle, qmx_state_writer_s* writer) {
  return qmx_pp_flex_svd_state_save(handle->state, writer);
}

qmx_status_t kernel_load(qmx_pp_flex_svd_handle_t* handle, qmx_state_reader_s* reader, int64_t n_features) noexcept {
  return qmx_pp_flex_svd_state_load(handle->state, reader, n_features);
}

}  // namespace qmx::estimator
