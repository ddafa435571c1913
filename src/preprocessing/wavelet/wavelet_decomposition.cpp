// Wavelet PCA and wavelet SVD kernels, their typed interface and state thunks.
#include "preprocessing/wavelet/wavelet_decomposition.hpp"

#include <algorithm>
#include <cstdlib>
#include <type_traits>

#include "core/alloc.hpp"
#include "core/c_scratch.hpp"
#include "numerics/centring.hpp"
#include "numerics/svd.hpp"
#include "preprocessing/flexible_decomposition.hpp"
#include "preprocessing/typed_entries.hpp"
#include "preprocessing/wavelet/wavelet_engine.hpp"

using qmx::core::CArray;
using qmx::core::Scratch;

namespace {

// Wavelet PCA centres the coefficient columns and keeps their means; wavelet SVD does not.
template <class State>
inline constexpr bool kCentred = std::is_same_v<State, qmx_pp_wavelet_pca_state_t>;

// Wavelet SVD: e_i = S_i^2, the share of the uncentred energy.
void wavelet_svd_ratios(const double* S, int64_t k_max, double* r) noexcept {
  // For S = {3, 1} the energies are r = {9, 1} and T = 10; r is then handed on with its total to
  // be turned into shares in place.
  double T = 0.0;
  for (int64_t i = 0; i < k_max; ++i) {
    r[i] = S[i] * S[i];
    T += r[i];
  }
  qmx::pp::ratios_of_total(r, k_max, T);
}

// The effective level for a width: the parameter, capped at the family's maximum.
template <class State>
int32_t effective_level(const State* s, int64_t cols) noexcept {
  // Depends on the width, the family and the parameter alone, so load can recompute the level that
  // fit used. A parameter of 5 on a width that allows 3 gives 3.
  const int32_t max_level = qmx_wavelet_dwt_max_level(cols, s->family);
  return s->max_level < max_level ? s->max_level : max_level;
}

// Band layout and a decomposition workspace for rows of `cols` values at level J.
struct Decomposer {
  // Both arrays have J + 1 entries: one approximation band and J detail bands.
  CArray<int64_t> lengths;
  CArray<int64_t> offsets;
  // Overwritten by each run, so one Decomposer must not serve two threads at the same time.
  Scratch work;
  // Coefficients per decomposed row, summed over all bands; the callers' m.
  int64_t total = 0;
  int64_t work_length = 0;

  // Must succeed before the first run. The lengths come first because they give total, and the
  // workspace length is asked for before the workspace is allocated.
  qmx_status_t init(int64_t cols, int32_t family, int32_t mode, int32_t J) noexcept {
    lengths = CArray<int64_t>(J + 1, false);
    offsets = CArray<int64_t>(J + 1, false);
    if (!lengths || !offsets) return QMX_STATUS_OUT_OF_MEMORY;
    if (const qmx_status_t s = qmx_wavelet_wavedec_lengths(cols, family, mode, J, &total, lengths.get());
        s != QMX_STATUS_OK) {
      return s;
    }
    // Callers size their rows and matrices by total, so a layout without coefficients stops here.
    if (total < 1) return QMX_STATUS_INVALID_ARGUMENT;
    if (const qmx_status_t s = qmx_wavelet_wavedec_workspace_length(cols, family, mode, J, &work_length);
        s != QMX_STATUS_OK) {
      return s;
    }
    work = Scratch(work_length, false);
    return work ? QMX_STATUS_OK : QMX_STATUS_OUT_OF_MEMORY;
  }

  // Decomposes one row of cols values; coeffs needs room for total values. The arguments must be
  // those given to init, since the bands and the workspace were sized for them.
  qmx_status_t run(const double* x, int64_t cols, int32_t family, int32_t mode, int32_t J, double* coeffs) noexcept {
    return qmx_wavelet_wavedec_with_workspace(x, cols, family, mode, J, coeffs, lengths.get(), offsets.get(), total,
                                              work.get(), work_length);
  }
};

// Null means either a refused parameter or no memory. Family and mode are stored untested;
// create_params_ok tests them for the typed interface.
template <class State>
State* new_state(int32_t family, int32_t mode, int32_t max_level, double n_components) noexcept {
  // Written as a negated comparison so that a NaN n_components is refused too; n_components <= 0.0
  // would be false for NaN and let it in.
  if (max_level < 0 || !(n_components > 0.0)) return nullptr;
  // Zeroed memory leaves fitted at 0 and the array pointers null, so free_state works on a state
  // that was never fitted and the first fit can free the old arrays without a test.
  auto* s = static_cast<State*>(qmx::core::xcalloc(1, sizeof(State)));
  if (s == nullptr) return nullptr;
  s->family = family;
  s->mode = mode;
  s->max_level = max_level;
  s->n_components = n_components;
  return s;
}

// Releases the learnt arrays before the state that points to them; null is accepted.
template <class State>
void free_state(State* s) noexcept {
  if (s == nullptr) return;
  // The branch is dropped at compile time for the uncentred kind, so its state needs no mean
  // member.
  if constexpr (kCentred<State>) std::free(s->mean);
  std::free(s->components);
  std::free(s);
}

// Decomposes each row into wavelet coefficients, then finds the main directions of that
// coefficient matrix. All results stay in local buffers until nothing more can fail, so a failed
// refit leaves an earlier fit as it was. `refusal` may be null; where it is given, it takes the
// number of components the data can hold when a count is refused.
template <class State>
qmx_status_t fit(State* state, const double* X, int64_t rows, int64_t cols, qmx::core::CountRefusal* refusal) noexcept {
  if (state == nullptr || X == nullptr) return QMX_STATUS_NULL_POINTER;
  // A single row centres to zeros and holds no component; the uncentred kind keeps the same limit.
  if (rows < 2 || cols < 1) return QMX_STATUS_INVALID_ARGUMENT;
  const int32_t J = effective_level(state, cols);
  Decomposer dec;
  if (const qmx_status_t s = dec.init(cols, state->family, state->mode, J); s != QMX_STATUS_OK) return s;
  const int64_t m = dec.total;

  // The coefficient matrix, one decomposed row per row of X.
  Scratch C(rows, m, false);
  if (!C) return QMX_STATUS_OUT_OF_MEMORY;
  for (int64_t i = 0; i < rows; ++i) {
    // A failure on any row ends the fit, with the state still unchanged.
    if (const qmx_status_t s = dec.run(X + i * cols, cols, state->family, state->mode, J, C.get() + i * m);
        s != QMX_STATUS_OK) {
      return s;
    }
  }
  // A matrix of rows x m has no more than this many independent directions: 5 rows of 40
  // coefficients give at most 5.
  const int64_t k_max = std::min(m, rows);
  // Rows all the same hold no component once centred, and one at most uncentred (none for
  // a row of zeros): a count past that is refused before the decomposition, which does not
  // settle on columns of rounding.
  const bool equal_rows = qmx::numerics::rows_all_equal(C.get(), rows, m);
  if constexpr (!kCentred<State>) {
    // Only values from 1 up are treated as a count here; a smaller one goes on to
    // compact_components.
    if (equal_rows && state->n_components >= 1.0) {
      // Equal rows that are not zero span a single direction, so a count of 3 is refused with 1
      // reported, and a count of 1 goes on. Rows of zeros hold 0, so a count of 1 is refused as
      // well.
      const int64_t held = std::any_of(C.get(), C.get() + m, [](double c) { return c != 0.0; }) ? 1 : 0;
      if (qmx::pp::component_count(state->n_components, k_max) > held) {
        // The exported fit passes no refusal and gets the status alone.
        if (refusal != nullptr) refusal->component = held;
        return QMX_STATUS_NUMERICAL_FAILURE;
      }
    }
  }
  Scratch mean;
  if constexpr (kCentred<State>) {
    // One mean per coefficient column, filled by the centring below and handed to the state only
    // when the fit succeeds.
    mean = Scratch(m, false);
    if (!mean) return QMX_STATUS_OUT_OF_MEMORY;
    // The copy is finished before the assignment releases the uncentred matrix, so for a moment
    // both are held and the memory needed is twice rows * m values.
    C = qmx::numerics::centred_copy(C.get(), rows, m, nullptr, mean.get());
    if (!C) return QMX_STATUS_OUT_OF_MEMORY;
    // Comes after centring because it is given the centred values, while equal_rows was taken from
    // the coefficients as decomposed.
    if (equal_rows && qmx::pp::refuse_count_of_equal_rows(C.get(), rows * m, state->n_components, refusal)) {
      return QMX_STATUS_NUMERICAL_FAILURE;
    }
  }

  Scratch components;
  int64_t k = 0;
  // Handed to compact_components to turn singular values S into ratios in r. Neither kind needs
  // the first argument, and the answer is true in both. The centred kind also passes the row
  // count.
  const auto ratios = [&](const double*, const double* S, int64_t count, double* r) {
    if constexpr (kCentred<State>) {
      qmx::pp::pca_ratios(S, count, rows, r);
    } else {
      wavelet_svd_ratios(S, count, r);
    }
    return true;
  };
  // Fills components with k rows of m values and sets k; on failure the local buffers release
  // themselves.
  if (const qmx_status_t s =
          qmx::pp::compact_components(C.get(), rows, m, state->n_components, ratios, &components, &k);
      s != QMX_STATUS_OK) {
    return s;
  }

  // From here nothing can fail. Each old array is freed before its pointer is replaced, and
  // release passes ownership to the state, so the buffers must come from an allocation that
  // std::free accepts.
  if constexpr (kCentred<State>) {
    std::free(state->mean);
    state->mean = mean.release();
  }
  std::free(state->components);
  state->components = components.release();
  // The capped level is kept, not the parameter, so that apply decomposes with the bands the
  // components were learnt on.
  state->level = J;
  state->n_coeffs = m;
  state->n_components_fitted = k;
  state->n_features = cols;
  state->fitted = 1;
  return QMX_STATUS_OK;
}

// Decomposes each row with the fitted level and projects its coefficients on the components. The
// state is only read and all working memory is local to the call. If a row fails, the rows before
// it have already been written.
template <class State>
qmx_status_t apply(const State* state, const double* X, int64_t rows, int64_t cols, int64_t out_cols,
                   double* out) noexcept {
  // The pointers are tested before the row count, so a call with no rows still needs them
  // non-null.
  if (X == nullptr || out == nullptr || state == nullptr) return QMX_STATUS_NULL_POINTER;
  if (state->fitted == 0) return QMX_STATUS_NOT_FITTED;
  if (rows < 0 || out_cols < 0 || cols < 1) return QMX_STATUS_INVALID_ARGUMENT;
  // The typed view tests compare only rows for a width-changing transform, so both widths are
  // settled here. This comes before the empty case: a wrong width is reported even with no rows.
  if (cols != state->n_features || out_cols != state->n_components_fitted) return QMX_STATUS_SHAPE_MISMATCH;
  if (rows == 0) return QMX_STATUS_OK;
  Decomposer dec;
  if (const qmx_status_t s = dec.init(cols, state->family, state->mode, state->level); s != QMX_STATUS_OK) return s;
  // The components are n_coeffs wide; a decomposition of another length would pair coefficients
  // with the wrong weights or read past their end.
  if (dec.total != state->n_coeffs) return QMX_STATUS_SHAPE_MISMATCH;
  const int64_t m = dec.total;
  // One row of coefficients is enough, since each row is projected before the next one is
  // decomposed.
  Scratch coeffs(m, false);
  if (!coeffs) return QMX_STATUS_OUT_OF_MEMORY;
  // Stays null for the uncentred kind, whose coefficients are projected as they are.
  const double* mean = nullptr;
  if constexpr (kCentred<State>) mean = state->mean;
  for (int64_t r = 0; r < rows; ++r) {
    if (const qmx_status_t s = dec.run(X + r * cols, cols, state->family, state->mode, state->level, coeffs.get());
        s != QMX_STATUS_OK) {
      return s;
    }
    // With m = 40 and 3 components, 40 coefficients become 3 output values, and row r starts at
    // out + 3 * r.
    qmx::pp::project_row(coeffs.get(), m, mean, state->components, out_cols, out + r * out_cols);
  }
  return QMX_STATUS_OK;
}

// Writes the mean (centred kind only), then k, then the components; load reads in exactly this
// order, so both must change together. The parameters, the width and the level are not written
// here: load takes the first from the state and the width from its caller, and recomputes the
// level.
template <class State>
qmx_status_t save(const State* state, qmx_state_writer_s* writer) {
  if (state->fitted == 0) return QMX_STATUS_NOT_FITTED;
  const int64_t m = state->n_coeffs;
  const int64_t k = state->n_components_fitted;
  if constexpr (kCentred<State>) qmx_state_write_f64_array(writer, state->mean, m);
  qmx_state_write_i64(writer, k);
  // k rows of m values in one array, so k = 3 and m = 40 write 120 values.
  qmx_state_write_f64_array(writer, state->components, k * m);
  return QMX_STATUS_OK;
}

// The state must already carry the family, mode, max_level and n_components of the saved one,
// since the level and m are worked out from them. Everything is read into locals first, so a
// failed load leaves the state unchanged.
template <class State>
qmx_status_t load(State* state, qmx_state_reader_s* reader, int64_t n_features) noexcept {
  const int32_t J = effective_level(state, n_features);
  CArray<int64_t> lengths(J + 1, false);
  if (!lengths) return QMX_STATUS_OUT_OF_MEMORY;
  int64_t m = 0;
  // A width that gives no valid band layout is blamed on the saved data, so it answers corrupt
  // buffer and not the status of the wavelet call.
  if (qmx_wavelet_wavedec_lengths(n_features, state->family, state->mode, J, &m, lengths.get()) != QMX_STATUS_OK ||
      m < 1) {
    return QMX_STATUS_CORRUPT_BUFFER;
  }
  double* mean = nullptr;
  if constexpr (kCentred<State>) {
    // Exactly m values are asked for, one for each coefficient column; m is not in the saved data
    // itself.
    if (const qmx_status_t s = qmx_state_read_finite_f64_array_new(reader, m, &mean, "mean"); s != QMX_STATUS_OK) {
      return s;
    }
  }
  // k, then its k x m components; on any failure what was read is released.
  int64_t k = 0;
  double* components = nullptr;
  if (const qmx_status_t s = qmx::pp::load_components(reader, m, state->n_components, &k, &components);
      s != QMX_STATUS_OK) {
    // Still null for the uncentred kind, where free does nothing.
    std::free(mean);
    return s;
  }
  // Loading over a fitted state replaces its arrays, so the old ones are freed first, as in fit.
  if constexpr (kCentred<State>) {
    std::free(state->mean);
    state->mean = mean;
  }
  std::free(state->components);
  state->components = components;
  state->level = J;
  state->n_features = n_features;
  state->n_coeffs = m;
  state->n_components_fitted = k;
  // Set last, once the arrays and the sizes that describe them agree.
  state->fitted = 1;
  return QMX_STATUS_OK;
}

// A null state counts as not fitted.
template <class State>
int32_t is_fitted(const State* state) noexcept {
  return state != nullptr && state->fitted != 0 ? 1 : 0;
}

// Answers 0 for a null or unfitted state, where output_cols reports a status instead.
template <class State>
int64_t n_components(const State* state) noexcept {
  return state != nullptr && state->fitted != 0 ? state->n_components_fitted : 0;
}

// Repeats the limits of new_state and adds the family and mode. Because create tests this first, a
// null from new_state can then only mean that memory ran out. A NaN n_components fails the
// comparison and is refused.
bool create_params_ok(int32_t family, int32_t mode, int32_t max_level, double n_components) noexcept {
  return qmx::wavelet::family_is_valid(family) && qmx::wavelet::mode_is_valid(mode) && max_level >= 0 &&
         n_components > 0.0;
}

// Gives the width that out must have in a transform, so callers can size it after the fit. *out is
// left untouched on any failure.
template <class H>
qmx_status_t output_cols(const H* handle, int64_t* out) noexcept {
  if (handle == nullptr || out == nullptr) return QMX_STATUS_NULL_POINTER;
  return qmx::pp::guard([&] {
    // The handle's state is read without a null test; create_boxed never hands out a handle
    // without one.
    if (handle->state->fitted == 0) return QMX_STATUS_NOT_FITTED;
    *out = handle->state->n_components_fitted;
    return QMX_STATUS_OK;
  });
}

}  // namespace

// ---- wavelet PCA ---------------------------------------------------------------------------

qmx_pp_wavelet_pca_state_t* qmx_pp_wavelet_pca_state_new(int32_t family, int32_t mode, int32_t max_level,
                                                         double n_components) noexcept {
  // The template argument selects the centred kind, and with it the mean that fit, apply, save and
  // load handle.
  return new_state<qmx_pp_wavelet_pca_state_t>(family, mode, max_level, n_components);
}
void qmx_pp_wavelet_pca_state_free(qmx_pp_wavelet_pca_state_t* state) noexcept { free_state(state); }
int32_t qmx_pp_wavelet_pca_state_is_fitted(const qmx_pp_wavelet_pca_state_t* state) noexcept {
  return is_fitted(state);
}
int64_t qmx_pp_wavelet_pca_state_n_components(const qmx_pp_wavelet_pca_state_t* state) noexcept {
  return n_components(state);
}
qmx_status_t qmx_pp_wavelet_pca_state_fit(qmx_pp_wavelet_pca_state_t* state, const double* X, int64_t rows,
                                          int64_t cols, qmx::core::CountRefusal* refusal) noexcept {
  return fit(state, X, rows, cols, refusal);
}
qmx_status_t qmx_pp_wavelet_pca_state_apply(const qmx_pp_wavelet_pca_state_t* state, const double* X, int64_t rows,
                                            int64_t cols, int64_t out_cols, double* out) noexcept {
  return apply(state, X, rows, cols, out_cols, out);
}
qmx_status_t qmx_pp_wavelet_pca_state_save(const qmx_pp_wavelet_pca_state_t* state, qmx_state_writer_s* writer) {
  return save(state, writer);
}
qmx_status_t qmx_pp_wavelet_pca_state_load(qmx_pp_wavelet_pca_state_t* state, qmx_state_reader_s* reader,
                                           int64_t n_features) noexcept {
  return load(state, reader, n_features);
}

// ---- wavelet SVD ---------------------------------------------------------------------------

qmx_pp_wavelet_svd_state_t* qmx_pp_wavelet_svd_state_new(int32_t family, int32_t mode, int32_t max_level,
                                                         double n_components) noexcept {
  // The uncentred kind: the same steps, with no mean learnt, subtracted or saved.
  return new_state<qmx_pp_wavelet_svd_state_t>(family, mode, max_level, n_components);
}
void qmx_pp_wavelet_svd_state_free(qmx_pp_wavelet_svd_state_t* state) noexcept { free_state(state); }
int32_t qmx_pp_wavelet_svd_state_is_fitted(const qmx_pp_wavelet_svd_state_t* state) noexcept {
  return is_fitted(state);
}
int64_t qmx_pp_wavelet_svd_state_n_components(const qmx_pp_wavelet_svd_state_t* state) noexcept {
  return n_components(state);
}
qmx_status_t qmx_pp_wavelet_svd_state_fit(qmx_pp_wavelet_svd_state_t* state, const double* X, int64_t rows,
                                          int64_t cols, qmx::core::CountRefusal* refusal) noexcept {
  return fit(state, X, rows, cols, refusal);
}
qmx_status_t qmx_pp_wavelet_svd_state_apply(const qmx_pp_wavelet_svd_state_t* state, const double* X, int64_t rows,
                                            int64_t cols, int64_t out_cols, double* out) noexcept {
  return apply(state, X, rows, cols, out_cols, out);
}
qmx_status_t qmx_pp_wavelet_svd_state_save(const qmx_pp_wavelet_svd_state_t* state, qmx_state_writer_s* writer) {
  return save(state, writer);
}
qmx_status_t qmx_pp_wavelet_svd_state_load(qmx_pp_wavelet_svd_state_t* state, qmx_state_reader_s* reader,
                                           int64_t n_features) noexcept {
  return load(state, reader, n_features);
}

// ---- typed interface -----------------------------------------------------------------------

extern "C" QMX_API qmx_status_t qmx_transform_wavelet_pca_create(qmx_pp_wavelet_pca_handle_t** out, int32_t family,
                                                                 int32_t mode, int32_t max_level,
                                                                 double n_components) {
  // The parameters are judged before the lambda runs, so a bad one answers 1 and a null state
  // answers 9.
  return qmx::pp::create_boxed<qmx_pp_wavelet_pca_handle_t, qmx_pp_wavelet_pca_state_t>(
      out, create_params_ok(family, mode, max_level, n_components),
      [&] { return qmx_pp_wavelet_pca_state_new(family, mode, max_level, n_components); },
      qmx_pp_wavelet_pca_state_free);
}

extern "C" QMX_API void qmx_transform_wavelet_pca_destroy(qmx_pp_wavelet_pca_handle_t* handle) {
  qmx::pp::destroy_boxed(handle, qmx_pp_wavelet_pca_state_free);
}

qmx_status_t qmx::pp::wavelet_pca_fit(qmx_pp_wavelet_pca_handle_t* handle, qmx_matrix_view_t X,
                                      core::CountRefusal* refusal) noexcept {
  // fit_boxed calls its kernel with four arguments, so the lambda carries refusal in as the fifth.
  // kValues makes it refuse a NaN or infinite cell before the state is touched.
  return fit_boxed(
      handle, X,
      [refusal](qmx_pp_wavelet_pca_state_t* state, const double* x, int64_t rows, int64_t cols) {
        return qmx_pp_wavelet_pca_state_fit(state, x, rows, cols, refusal);
      },
      FitReads::kValues);
}

extern "C" QMX_API qmx_status_t qmx_transform_wavelet_pca_fit(qmx_pp_wavelet_pca_handle_t* handle,
                                                              qmx_matrix_view_t X) {
  // Without a refusal the caller learns that a count was too large only from the status, not how
  // many components the data holds.
  return qmx::pp::wavelet_pca_fit(handle, X, nullptr);
}

extern "C" QMX_API qmx_status_t qmx_transform_wavelet_pca_is_fitted(const qmx_pp_wavelet_pca_handle_t* handle,
                                                                    int32_t* out) {
  return qmx::pp::is_fitted_boxed(handle, out, qmx_pp_wavelet_pca_state_is_fitted);
}

extern "C" QMX_API qmx_status_t qmx_transform_wavelet_pca_output_cols(const qmx_pp_wavelet_pca_handle_t* handle,
                                                                      int64_t* out) {
  return output_cols(handle, out);
}

QMX_TYPED_TRANSFORM(qmx_transform_wavelet_pca_transform, qmx_pp_wavelet_pca_handle_t) {
  // No parameter predicate is passed because n_components does not enter the output; it only
  // decides how many components are kept. A non-finite output from finite X therefore answers 7.
  return qmx::pp::transform_boxed_width(handle, X, out, qmx_pp_wavelet_pca_state_apply);
}

extern "C" QMX_API qmx_status_t qmx_transform_wavelet_svd_create(qmx_pp_wavelet_svd_handle_t** out, int32_t family,
                                                                 int32_t mode, int32_t max_level,
                                                                 double n_components) {
  return qmx::pp::create_boxed<qmx_pp_wavelet_svd_handle_t, qmx_pp_wavelet_svd_state_t>(
      out, create_params_ok(family, mode, max_level, n_components),
      [&] { return qmx_pp_wavelet_svd_state_new(family, mode, max_level, n_components); },
      qmx_pp_wavelet_svd_state_free);
}

extern "C" QMX_API void qmx_transform_wavelet_svd_destroy(qmx_pp_wavelet_svd_handle_t* handle) {
  qmx::pp::destroy_boxed(handle, qmx_pp_wavelet_svd_state_free);
}

qmx_status_t qmx::pp::wavelet_svd_fit(qmx_pp_wavelet_svd_handle_t* handle, qmx_matrix_view_t X,
                                      core::CountRefusal* refusal) noexcept {
  // Takes the same path as the centred fit, down to the refusal carried in by the lambda.
  return fit_boxed(
      handle, X,
      [refusal](qmx_pp_wavelet_svd_state_t* state, const double* x, int64_t rows, int64_t cols) {
        return qmx_pp_wavelet_svd_state_fit(state, x, rows, cols, refusal);
      },
      FitReads::kValues);
}

extern "C" QMX_API qmx_status_t qmx_transform_wavelet_svd_fit(qmx_pp_wavelet_svd_handle_t* handle,
                                                              qmx_matrix_view_t X) {
  return qmx::pp::wavelet_svd_fit(handle, X, nullptr);
}

extern "C" QMX_API qmx_status_t qmx_transform_wavelet_svd_is_fitted(const qmx_pp_wavelet_svd_handle_t* handle,
                                                                    int32_t* out) {
  return qmx::pp::is_fitted_boxed(handle, out, qmx_pp_wavelet_svd_state_is_fitted);
}

extern "C" QMX_API qmx_status_t qmx_transform_wavelet_svd_output_cols(const qmx_pp_wavelet_svd_handle_t* handle,
                                                                      int64_t* out) {
  return output_cols(handle, out);
}

QMX_TYPED_TRANSFORM(qmx_transform_wavelet_svd_transform, qmx_pp_wavelet_svd_handle_t) {
  // out.cols must equal what output_cols reports, or apply answers a shape mismatch.
  return qmx::pp::transform_boxed_width(handle, X, out, qmx_pp_wavelet_svd_state_apply);
}

// ---- state thunks --------------------------------------------------------------------------

namespace qmx::estimator {

// The handle type selects the overload. Neither the handle nor its state is tested for null, so
// both must exist; an unfitted state answers not fitted and writes nothing.
qmx_status_t kernel_save(const qmx_pp_wavelet_pca_handle_t* handle, qmx_state_writer_s* writer) {
  return qmx_pp_wavelet_pca_state_save(handle->state, writer);
}

// The handle must have been created with the parameters of the saved one, as the sizes to read are
// derived from them.
qmx_status_t kernel_load(qmx_pp_wavelet_pca_handle_t* handle, qmx_state_reader_s* reader,
                         int64_t n_features) noexcept {
  return qmx_pp_wavelet_pca_state_load(handle->state, reader, n_features);
}

// Writes no mean, so its data cannot be read back through the centred overload.
qmx_status_t kernel_save(const qmx_pp_wavelet_svd_handle_t* handle, qmx_state_writer_s* writer) {
  return qmx_pp_wavelet_svd_state_save(handle->state, writer);
}

// Reads k first, as there is no mean ahead of it.
qmx_status_t kernel_load(qmx_pp_wavelet_svd_handle_t* handle, qmx_state_reader_s* reader,
                         int64_t n_features) noexcept {
  return qmx_pp_wavelet_svd_state_load(handle->state, reader, n_features);
}

}  // namespace qmx::estimator
