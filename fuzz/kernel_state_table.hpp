// The fitted-state kinds that the kernel-state fuzz targets decode, one row per kind: how
// to make a state with fixed valid parameters, load it from bytes for a given width, save
// it, fit it on small data (for the seed corpus) and run rows of the loaded width through
// it. A state's bytes come from a caller by way of the estimator container, so every load
// below is a decoder of caller bytes.
//
// Input layout shared by the targets and the seed generator: byte 0 picks the row (modulo
// the table size), bytes 1-2 (little-endian) give the width as 1 + value % kMaxWidth, and
// the rest is the saved state.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/state_io.hpp"
#include "core/view.hpp"
#include "numerics/data_unit.hpp"
#include "preprocessing/advanced/alignment.hpp"
#include "preprocessing/advanced/direct_standardization.hpp"
#include "preprocessing/advanced/interval_generator.hpp"
#include "preprocessing/advanced/local_msc.hpp"
#include "preprocessing/advanced/local_snv.hpp"
#include "preprocessing/advanced/saps.hpp"
#include "preprocessing/advanced/slope_bias.hpp"
#include "preprocessing/derivatives.hpp"
#include "preprocessing/discretizers.hpp"
#include "preprocessing/flexible_decomposition.hpp"
#include "preprocessing/osc_epo.hpp"
#include "preprocessing/resampling.hpp"
#include "preprocessing/scaling.hpp"
#include "preprocessing/wavelet/wavelet_decomposition.hpp"
#include "preprocessing/wavelet/wavelet_engine.hpp"
#include "rng/splitmix64.hpp"
#include "sampling/high_leverage.hpp"
#include "sampling/y_outlier.hpp"
#include "virazo.h"

namespace kernel_state {

// Upper bound of the width that an input can ask for. parse_input takes the header value modulo
// this constant and adds 1, so widths run from 1 to 64 and a load is never given width 0. Changing
// it remaps the header bytes of existing inputs to other widths, so seed files written for the old
// value may no longer match the width their state was fitted on.
inline constexpr int64_t kMaxWidth = 64;
// One row byte plus two width bytes. parse_input reads data[0] to data[2] after checking the size
// against this constant only, so the constant must not drop below 3 while those indices are in
// use.
inline constexpr size_t kHeaderBytes = 3;
// Width and rows of the data the seeds are fitted on.
inline constexpr int64_t kSeedWidth = 8;
inline constexpr int64_t kSeedRows = 12;

// Training data for the seed generator: X and a target T of the same shape, a response y,
// an external parameter d and a wavelength axis.
struct FitData {
  // X and T are row-major without padding: the value of row i, column j sits at i * cols + j. y
  // and d hold one entry per row and axis one per column. The fits get raw data pointers plus rows
  // and cols, so these lengths must agree with the counts or a kernel would read past a vector.
  int64_t rows = 0;
  int64_t cols = 0;
  std::vector<double> X, T, y, d, axis;
};

// Deterministic for a given shape, since the generator starts from a fixed seed. The values also
// depend on the order of the draws: two per cell (x, then its target), then one for y and one for
// d at the end of the row. Adding, dropping or moving a draw shifts the numbers that follow it,
// and with them the fitted states.
inline FitData make_fit_data(int64_t rows, int64_t cols) {
  qmx::rng::SplitMix64 rng(0x6b65726e656cull);
  FitData f;
  f.rows = rows;
  f.cols = cols;
  for (int64_t i = 0; i < rows; ++i) {
    double response = 0.0;
    for (int64_t j = 0; j < cols; ++j) {
      // A level that rises by 0.1 per column, plus noise and a wave of amplitude 0.2. The row
      // index shifts the phase of the wave, so rows differ in shape and not just in noise, which
      // gives the decompositions variation between rows to work on.
      const double x = 1.0 + 0.1 * static_cast<double>(j) + 0.5 * rng.next_double() +
                       0.2 * std::sin(0.5 * static_cast<double>(j) + static_cast<double>(i));
      f.X.push_back(x);
      // The target is nearly a straight-line function of x, so fits that map X onto T have a real
      // relation to find. For x = 2.0 the result is 1.05 * 2.0 + 0.02 = 2.12 plus a little noise.
      f.T.push_back(1.05 * x + 0.02 + 0.01 * rng.next_double());
      // The column weights cycle through 0, 0.3 and 0.6. Columns 0, 3 and 6 therefore add nothing
      // to the response, while the others tie y to X.
      response += 0.3 * x * static_cast<double>(j % 3);
    }
    f.y.push_back(response + rng.next_double());
    // Rises by about one half per row with noise on top, so the external parameter varies over the
    // rows instead of being constant.
    f.d.push_back(0.5 * static_cast<double>(i) + rng.next_double());
  }
  // With the 8 seed columns the axis runs 1000, 1002, ... 1014. The target points and crop limits
  // in Resampler::make are chosen inside that span, so a shorter or shifted axis would leave them
  // outside the data.
  for (int64_t j = 0; j < cols; ++j) f.axis.push_back(1000.0 + 2.0 * static_cast<double>(j));
  return f;
}

// Rows the targets push through a loaded state: smooth, finite, deterministic.
inline std::vector<double> probe_rows(int64_t rows, int64_t width) {
  // Row-major, like FitData::X. The product is formed in int64_t before the cast, so both counts
  // must be non-negative; zero rows gives an empty vector.
  std::vector<double> x(static_cast<size_t>(rows * width));
  for (int64_t r = 0; r < rows; ++r) {
    for (int64_t j = 0; j < width; ++j) {
      // For widths up to kMaxWidth the values stay positive, between 0.75 and 1.88: the sine adds
      // at most 0.25 either way and the slope at most 0.01 * 63 = 0.63. The row number is the
      // phase, so rows are not copies of one another.
      x[static_cast<size_t>(r * width + j)] =
          1.0 + 0.25 * std::sin(0.37 * static_cast<double>(j) + static_cast<double>(r)) + 0.01 * static_cast<double>(j);
    }
  }
  return x;
}

// One row of the table, type-erased over the kind's state.
struct Kind {
  // Row label taken from the kernel's kName. Inputs select a row by its index in kKinds, so the
  // label plays no part in decoding.
  const char* name;
  // Returns a new state that carries its parameters but no fit, or null on failure. The pointer
  // belongs to the caller and must go back through release of the same row, because the void* does
  // not record which type it points to.
  void* (*make)();
  void (*release)(void*);
  // Fills a state that make has already built, reading from the reader's position onward and
  // leaving that position where decoding stopped. The width is the one that the caller expects the
  // state to have.
  qmx_status_t (*load)(void*, qmx_state_reader_s*, int64_t width);
  qmx_status_t (*save)(const void*, qmx_state_writer_s*);
  // The fit picks the parts of FitData that it needs: X alone, X with T, y or d, the axis alone,
  // or y alone. A single signature can thus serve kernels whose own fit functions take different
  // arguments.
  qmx_status_t (*fit)(void*, const FitData&);
  // Runs `rows` rows of `width` values through the state into outputs sized by the
  // state's own output width.
  qmx_status_t (*apply)(const void*, const double* X, int64_t rows, int64_t width);
};

// ---- apply helpers ------------------------------------------------------------------------

// A buffer of n outputs; never empty, so its data pointer is never null.
template <class T>
std::vector<T> out_buffer(int64_t n) {
  // The test also catches a negative n before the conversion to size_t, where -1 would turn into
  // an enormous length. Both out_buffer<double>(0) and out_buffer<double>(-1) give one zeroed
  // element.
  return std::vector<T>(static_cast<size_t>(n > 0 ? n : 1));
}

// For kernels that write one double per input value. The output lives only for the call and is
// then dropped, so the caller learns the status and nothing about the numbers.
template <class Fn, class S>
qmx_status_t same_width(Fn fn, const S* s, const double* X, int64_t rows, int64_t width) {
  std::vector<double> out = out_buffer<double>(rows * width);
  return fn(s, X, rows, width, out.data());
}

// For kernels whose output width differs from the input width. The same out_cols sizes the buffer
// and is passed to the kernel, so the two cannot disagree; 3 rows with 4 output columns get 12
// doubles whatever the input width is. Callers take out_cols from the state itself, since the
// state determines how many columns come out.
template <class Fn, class S>
qmx_status_t with_out_cols(Fn fn, const S* s, const double* X, int64_t rows, int64_t width, int64_t out_cols) {
  std::vector<double> out = out_buffer<double>(rows * out_cols);
  return fn(s, X, rows, width, out_cols, out.data());
}

// The view is built from a mutable pointer, hence the cast. Only inputs are wrapped here, among
// them the vectors of a const FitData that may serve several fits, so a function given such a view
// must not write through it.
inline qmx_matrix_view_t view(const double* data, int64_t rows, int64_t cols) {
  return qmx::core::rowmajor_f64_view(const_cast<double*>(data), rows, cols);
}

// The advanced transforms take views and take their handle as non-const.
template <class Fn, class H>
qmx_status_t transform_views(Fn fn, const H* h, const double* X, int64_t rows, int64_t width, int64_t out_cols) {
  // The buffer is wrapped directly as the output view and has to outlive the call, which it does
  // as a local of this function. Its size and the view's shape both come from rows and out_cols,
  // so change them together.
  std::vector<double> out = out_buffer<double>(rows * out_cols);
  return fn(const_cast<H*>(h), view(X, rows, width), qmx::core::rowmajor_f64_view(out.data(), rows, out_cols));
}

// Turns a create function that reports through a status and an out-pointer into the
// pointer-or-null form that Kind::make promises. A status other than QMX_STATUS_OK becomes null,
// which load_fresh treats as fatal.
template <class H, class Create>
H* create_handle(Create create) {
  H* h = nullptr;
  return create(&h) == QMX_STATUS_OK ? h : nullptr;
}

namespace adv = qmx::pp::advanced;

// ---- typed kernels ------------------------------------------------------------------------

struct Baseline {
  using State = qmx_pp_baseline_state_t;
  // The kernel structs share one set of static names: State, kName, make, release, load, save, fit
  // and apply. erase<K> looks them up at compile time without a common base class, so a struct
  // that lacks one, or has one with arguments that do not fit, fails to compile where its row is
  // instantiated.
  static constexpr const char* kName = "baseline";
  static State* make() { return qmx_pp_baseline_state_new(); }
  static constexpr auto release = qmx_pp_baseline_state_free;
  static constexpr auto load = qmx_pp_baseline_state_load;
  static constexpr auto save = qmx_pp_baseline_state_save;
  static qmx_status_t fit(State* s, const FitData& f) { return qmx_pp_baseline_state_fit(s, f.X.data(), f.rows, f.cols); }
  static qmx_status_t apply(const State* s, const double* X, int64_t rows, int64_t width) {
    return same_width(qmx_pp_baseline_state_apply, s, X, rows, width);
  }
};

struct Log {
  using State = qmx_pp_log_state_t;
  static constexpr const char* kName = "log";
  static State* make() { return qmx_pp_log_state_new(1, 10.0, 0.0, 1e-6); }
  static constexpr auto release = qmx_pp_log_state_free;
  static constexpr auto load = qmx_pp_log_state_load;
  static constexpr auto save = qmx_pp_log_state_save;
  static qmx_status_t fit(State* s, const FitData& f) { return qmx_pp_log_state_fit(s, f.X.data(), f.rows, f.cols); }
  static qmx_status_t apply(const State* s, const double* X, int64_t rows, int64_t width) {
    return same_width(qmx_pp_log_apply, s, X, rows, width);
  }
};

template <int kMin, int kMax>
struct Normalize {
  using State = qmx_pp_normalize_state_t;
  // The label depends on kMin alone, which is enough to tell the two rows <0, 1> and <-1, 1>
  // apart. Another instance with a different kMin would also be called "normalize_range".
  static constexpr const char* kName = kMin == -1 ? "normalize_norm" : "normalize_range";
  static State* make() { return qmx_pp_normalize_state_new(kMin, kMax); }
  static constexpr auto release = qmx_pp_normalize_state_free;
  static constexpr auto load = qmx_pp_normalize_state_load;
  static constexpr auto save = qmx_pp_normalize_state_save;
  static qmx_status_t fit(State* s, const FitData& f) {
    return qmx_pp_normalize_state_fit(s, f.X.data(), f.rows, f.cols);
  }
  static qmx_status_t apply(const State* s, const double* X, int64_t rows, int64_t width) {
    return same_width(qmx_pp_normalize_apply, s, X, rows, width);
  }
};

struct SimpleScaleFit {
  using State = qmx_pp_simple_scale_fit_state_t;
  static constexpr const char* kName = "simple_scale_fit";
  static State* make() { return qmx_pp_simple_scale_fit_state_new(); }
  static constexpr auto release = qmx_pp_simple_scale_fit_state_free;
  static constexpr auto load = qmx_pp_simple_scale_fit_state_load;
  static constexpr auto save = qmx_pp_simple_scale_fit_state_save;
  static qmx_status_t fit(State* s, const FitData& f) {
    return qmx_pp_simple_scale_fit_state_fit(s, f.X.data(), f.rows, f.cols);
  }
  static qmx_status_t apply(const State* s, const double* X, int64_t rows, int64_t width) {
    return same_width(qmx_pp_simple_scale_fit_state_apply, s, X, rows, width);
  }
};

struct Kbins {
  using State = qmx_pp_kbins_disc_state_t;
  static constexpr const char* kName = "kbins";
  static State* make() { return qmx_pp_kbins_disc_state_new(4, qmx::pp::kKbinsQuantile); }
  static constexpr auto release = qmx_pp_kbins_disc_state_free;
  static constexpr auto load = qmx_pp_kbins_disc_state_load;
  static constexpr auto save = qmx_pp_kbins_disc_state_save;
  static qmx_status_t fit(State* s, const FitData& f) {
    return qmx_pp_kbins_disc_state_fit(s, f.X.data(), f.rows, f.cols);
  }
  static qmx_status_t apply(const State* s, const double* X, int64_t rows, int64_t width) {
    // This kernel writes integer codes, one per input value, so it needs an int32_t buffer and
    // cannot go through same_width, which allocates doubles.
    std::vector<int32_t> codes = out_buffer<int32_t>(rows * width);
    return qmx_pp_kbins_disc_state_apply(s, X, rows, width, codes.data());
  }
};

template <int kScale>
struct Osc {
  using State = qmx_pp_osc_state_t;
  // kScale sets the label here and is also handed to the constructor in make, so the two table
  // rows differ in that one parameter and share the rest of the code.
  static constexpr const char* kName = kScale != 0 ? "osc" : "osc_raw";
  static State* make() { return qmx_pp_osc_state_new(2, kScale); }
  static constexpr auto release = qmx_pp_osc_state_free;
  static constexpr auto load = qmx_pp_osc_state_load;
  static constexpr auto save = qmx_pp_osc_state_save;
  static qmx_status_t fit(State* s, const FitData& f) {
    // The last argument is computed from the whole of f.X, the same values that are being fitted.
    // If the fit were ever given a subset or a scaled copy, the magnitude would have to be taken
    // from that data instead.
    return qmx_pp_osc_state_fit(s, f.X.data(), f.y.data(), f.rows, f.cols,
                                qmx::numerics::max_abs_of(f.X.data(), f.X.size()));
  }
  static qmx_status_t apply(const State* s, const double* X, int64_t rows, int64_t width) {
    return same_width(qmx_pp_osc_state_apply, s, X, rows, width);
  }
};

struct Epo {
  using State = qmx_pp_epo_state_t;
  static constexpr const char* kName = "epo";
  static State* make() { return qmx_pp_epo_state_new(1); }
  static constexpr auto release = qmx_pp_epo_state_free;
  static constexpr auto load = qmx_pp_epo_state_load;
  static constexpr auto save = qmx_pp_epo_state_save;
  static qmx_status_t fit(State* s, const FitData& f) {
    return qmx_pp_epo_state_fit(s, f.X.data(), f.d.data(), f.rows, f.cols,
                                qmx::numerics::max_abs_of(f.X.data(), f.X.size()));
  }
  // The correction needs d: one value per row.
  static qmx_status_t apply(const State* s, const double* X, int64_t rows, int64_t width) {
    // The values are made up from the row number, 0.5, 1.5, 2.5 and so on, so a run repeats
    // exactly. The vector must have one entry per row, because the kernel receives only its
    // pointer and shares the row count with X.
    std::vector<double> d(static_cast<size_t>(rows));
    for (int64_t r = 0; r < rows; ++r) d[static_cast<size_t>(r)] = 0.5 + static_cast<double>(r);
    std::vector<double> out = out_buffer<double>(rows * width);
    return qmx_pp_epo_state_apply_with_d(s, X, d.data(), rows, width, out.data());
  }
};

struct FlexPca {
  using State = qmx_pp_flex_pca_state_t;
  static constexpr const char* kName = "flex_pca";
  static State* make() { return qmx_pp_flex_pca_state_new(3.0); }
  static constexpr auto release = qmx_pp_flex_pca_state_free;
  static constexpr auto load = qmx_pp_flex_pca_state_load;
  static constexpr auto save = qmx_pp_flex_pca_state_save;
  static qmx_status_t fit(State* s, const FitData& f) {
    return qmx_pp_flex_pca_state_fit(s, f.X.data(), f.rows, f.cols);
  }
  static qmx_status_t apply(const State* s, const double* X, int64_t rows, int64_t width) {
    // The component count is read from the state at the time of the call rather than taken from
    // the argument in make. After a load it reflects what was decoded, and the output buffer has
    // to follow that.
    return with_out_cols(qmx_pp_flex_pca_state_apply, s, X, rows, width, qmx_pp_flex_pca_state_n_components(s));
  }
};

// Components by explained-variance fraction.
struct FlexSvd {
  using State = qmx_pp_flex_svd_state_t;
  static constexpr const char* kName = "flex_svd";
  static State* make() { return qmx_pp_flex_svd_state_new(0.95); }
  static constexpr auto release = qmx_pp_flex_svd_state_free;
  static constexpr auto load = qmx_pp_flex_svd_state_load;
  static constexpr auto save = qmx_pp_flex_svd_state_save;
  static qmx_status_t fit(State* s, const FitData& f) {
    return qmx_pp_flex_svd_state_fit(s, f.X.data(), f.rows, f.cols);
  }
  static qmx_status_t apply(const State* s, const double* X, int64_t rows, int64_t width) {
    return with_out_cols(qmx_pp_flex_svd_state_apply, s, X, rows, width, qmx_pp_flex_svd_state_n_components(s));
  }
};

struct WaveletPca {
  using State = qmx_pp_wavelet_pca_state_t;
  static constexpr const char* kName = "wavelet_pca";
  // This row and the SVD one below use different wavelets and different boundary modes, so between
  // them they cover two combinations.
  static State* make() { return qmx_pp_wavelet_pca_state_new(QMX_WAVELET_HAAR, QMX_WAVELET_PERIODIZATION, 2, 3.0); }
  static constexpr auto release = qmx_pp_wavelet_pca_state_free;
  static constexpr auto load = qmx_pp_wavelet_pca_state_load;
  static constexpr auto save = qmx_pp_wavelet_pca_state_save;
  static qmx_status_t fit(State* s, const FitData& f) {
    return qmx_pp_wavelet_pca_state_fit(s, f.X.data(), f.rows, f.cols);
  }
  static qmx_status_t apply(const State* s, const double* X, int64_t rows, int64_t width) {
    return with_out_cols(qmx_pp_wavelet_pca_state_apply, s, X, rows, width, qmx_pp_wavelet_pca_state_n_components(s));
  }
};

struct WaveletSvd {
  using State = qmx_pp_wavelet_svd_state_t;
  static constexpr const char* kName = "wavelet_svd";
  static State* make() { return qmx_pp_wavelet_svd_state_new(QMX_WAVELET_SYM4, QMX_WAVELET_SYMMETRIC, 3, 0.9); }
  static constexpr auto release = qmx_pp_wavelet_svd_state_free;
  static constexpr auto load = qmx_pp_wavelet_svd_state_load;
  static constexpr auto save = qmx_pp_wavelet_svd_state_save;
  static qmx_status_t fit(State* s, const FitData& f) {
    return qmx_pp_wavelet_svd_state_fit(s, f.X.data(), f.rows, f.cols);
  }
  static qmx_status_t apply(const State* s, const double* X, int64_t rows, int64_t width) {
    return with_out_cols(qmx_pp_wavelet_svd_state_apply, s, X, rows, width, qmx_pp_wavelet_svd_state_n_components(s));
  }
};

struct Derivate {
  using State = qmx_pp_derivate_state_t;
  static constexpr const char* kName = "derivate";
  static State* make() { return qmx_pp_derivate_state_new(2, 1.0); }
  static constexpr auto release = qmx_pp_derivate_state_free;
  static constexpr auto load = qmx_pp_derivate_state_load;
  static constexpr auto save = qmx_pp_derivate_state_save;
  static qmx_status_t fit(State* s, const FitData& f) {
    return qmx_pp_derivate_state_fit(s, f.X.data(), f.rows, f.cols);
  }
  static qmx_status_t apply(const State* s, const double* X, int64_t rows, int64_t width) {
    // The output width here is a function of both the state and the input width, so width is
    // passed to the query too. The decompositions and the resampler ask the state alone.
    return with_out_cols(qmx_pp_derivate_state_apply, s, X, rows, width,
                         qmx_pp_derivate_state_output_cols(s, width));
  }
};

// Three resamplers: an explicit linear target, an explicit cubic target on a cropped
// axis, and the cropped source axis itself as the target (nearest).
template <int32_t kMethod, bool kCrop, bool kExplicitTarget>
struct Resampler {
  using State = qmx_pp_resampler_state_t;
  // The label follows the method only. The crop and target flags are not checked against it, so an
  // instance that combines them differently would need its own name to stay distinguishable.
  static constexpr const char* kName = kMethod == qmx::pp::kResampleLinear  ? "resampler_linear"
                                       : kMethod == qmx::pp::kResampleCubic ? "resampler_cubic_crop"
                                                                             : "resampler_nearest_crop";
  static State* make() {
    // Static storage keeps the arrays alive after make returns, so the pointer passed on stays
    // valid for the life of the state. Both must keep four entries, the count that is written out
    // as 4 in the call below.
    static const double kLinearTarget[] = {1001.0, 1003.5, 1006.0, 1009.0};
    static const double kCubicTarget[] = {1003.0, 1005.5, 1008.0, 1011.0};
    const double* target = kMethod == qmx::pp::kResampleCubic ? kCubicTarget : kLinearTarget;
    // Without an explicit target the pointer is null and the count is -1, which is how the nearest
    // row asks for the source axis. The crop limits 1002 and 1012 are passed even when the crop
    // flag is 0. They lie inside the seed axis 1000 to 1014, and the cubic targets 1003 to 1011
    // lie inside the limits.
    return qmx_pp_resampler_state_new(kExplicitTarget ? target : nullptr, kExplicitTarget ? 4 : -1, kMethod,
                                      kCrop ? 1 : 0, 0, kMethod == qmx::pp::kResampleCubic ? 1 : 0, 1002.0, 1012.0,
                                      0.0);
  }
  static constexpr auto release = qmx_pp_resampler_state_free;
  static constexpr auto load = qmx_pp_resampler_state_load;
  static constexpr auto save = qmx_pp_resampler_state_save;
  static qmx_status_t fit(State* s, const FitData& f) {
    // Only the wavelength axis is fitted, with cols entries; the spectra in X play no part until
    // apply.
    return qmx_pp_resampler_state_fit(s, f.axis.data(), f.cols);
  }
  static qmx_status_t apply(const State* s, const double* X, int64_t rows, int64_t width) {
    return with_out_cols(qmx_pp_resampler_state_apply, s, X, rows, width, qmx_pp_resampler_state_output_cols(s));
  }
};

// ---- advanced transforms (the handle is the state) ---------------------------------------

struct SlopeBias {
  using State = qmx_pp_slope_bias_handle_t;
  static constexpr const char* kName = "slope_bias";
  static State* make() { return create_handle<State>(qmx_domain_adaptation_slope_bias_create); }
  static constexpr auto release = qmx_domain_adaptation_slope_bias_destroy;
  static constexpr auto load = adv::slope_bias_state_load;
  static constexpr auto save = adv::slope_bias_state_save;
  // One column of X against the same column of the target.
  static qmx_status_t fit(State* s, const FitData& f) {
    // Takes column 0 of each matrix by stepping a whole row at a time. With 12 rows of 8 columns
    // the indices are 0, 8, 16, ... 88, giving 12 pairs.
    std::vector<double> x, y;
    for (int64_t i = 0; i < f.rows; ++i) {
      x.push_back(f.X[static_cast<size_t>(i * f.cols)]);
      y.push_back(f.T[static_cast<size_t>(i * f.cols)]);
    }
    return qmx_domain_adaptation_slope_bias_fit(s, x.data(), y.data(), f.rows);
  }
  static qmx_status_t apply(const State* s, const double* X, int64_t rows, int64_t width) {
    std::vector<double> out = out_buffer<double>(rows * width);
    // The transform sees the block as one flat list of values, so it works for any loaded width: 3
    // rows of 8 become 24 values.
    return qmx_domain_adaptation_slope_bias_transform(s, X, rows * width, out.data());
  }
};

// The advanced transforms whose fit takes X alone (Fit(h, X)) or X and a target of the same
// shape (Fit(h, X, T)); their transform keeps the width. A kind adds its name and create call.
template <class H, auto Destroy, auto Load, auto Save, auto Fit, auto Transform>
struct ViewTransform {
  using State = H;
  static constexpr auto release = Destroy;
  static constexpr auto load = Load;
  static constexpr auto save = Save;
  static qmx_status_t fit(State* s, const FitData& f) {
    const qmx_matrix_view_t X = view(f.X.data(), f.rows, f.cols);
    // Decides at compile time whether Fit accepts a second view; X stands in for T in the test
    // because both have the same type. The branch not taken is discarded without being compiled
    // for that kind, which is why a two-argument fit can share this body with a three-argument
    // one.
    if constexpr (requires { Fit(s, X, X); }) {
      return Fit(s, X, view(f.T.data(), f.rows, f.cols));
    } else {
      return Fit(s, X);
    }
  }
  static qmx_status_t apply(const State* s, const double* X, int64_t rows, int64_t width) {
    // The input width is passed as the output width too. A transform that changes the number of
    // columns cannot use this template and needs its own apply, as IntervalGenerator has.
    return transform_views(Transform, s, X, rows, width, width);
  }
};

// Exactly kSeedWidth values. Extra initializers would not compile, but missing ones would silently
// become 0.0. Since a saved reference has to equal this one to load, editing a value makes the
// saved states of that row unloadable.
inline const double kSeedReference[kSeedWidth] = {1.0, 1.1, 1.25, 1.3, 1.5, 1.55, 1.7, 1.8};

// The five functions are matched by position: destroy, load, save, fit, transform. Keep that order
// with care: a transform takes a handle and two views, so one placed in the fit slot would still
// pass the three-argument test in ViewTransform::fit and compile.
struct PiecewiseMsc
    : ViewTransform<qmx_pp_piecewise_msc_handle_t, qmx_transform_piecewise_msc_destroy, adv::piecewise_msc_state_load,
                    adv::piecewise_msc_state_save, qmx_transform_piecewise_msc_fit,
                    qmx_transform_piecewise_msc_transform> {
  static constexpr const char* kName = "piecewise_msc";
  // The lambda fixes the parameters so that create_handle sees a function of the out-pointer
  // alone. It captures nothing, and State is the alias inherited from ViewTransform. No reference
  // is given here (null and length 0), unlike in the localized row that follows.
  static State* make() {
    return create_handle<State>([](State** out) { return qmx_transform_piecewise_msc_create(out, nullptr, 0, 3, 1e-12); });
  }
};

// A reference given at creation: only a saved reference equal to it loads.
struct LocalizedMscGivenReference
    : ViewTransform<qmx_pp_localized_msc_handle_t, qmx_transform_localized_msc_destroy, adv::localized_msc_state_load,
                    adv::localized_msc_state_save, qmx_transform_localized_msc_fit,
                    qmx_transform_localized_msc_transform> {
  static constexpr const char* kName = "localized_msc_reference";
  static State* make() {
    // The reference has 8 values, so inputs for this row need a width of 8 to match it. In the
    // header that is a value of 7, since the width is 1 + 7.
    return create_handle<State>(
        [](State** out) { return qmx_transform_localized_msc_create(out, kSeedReference, kSeedWidth, 3, 1e-12); });
  }
};

struct WeightedSnv
    : ViewTransform<qmx_pp_weighted_snv_handle_t, qmx_transform_weighted_snv_destroy, adv::weighted_snv_state_load,
                    adv::weighted_snv_state_save, qmx_transform_weighted_snv_fit, qmx_transform_weighted_snv_transform> {
  static constexpr const char* kName = "weighted_snv";
  static State* make() {
    return create_handle<State>([](State** out) { return qmx_transform_weighted_snv_create(out, nullptr, 0, 1, 1e-12); });
  }
};

struct Vsn : ViewTransform<qmx_pp_vsn_handle_t, qmx_transform_vsn_destroy, adv::vsn_state_load, adv::vsn_state_save,
                           qmx_transform_vsn_fit, qmx_transform_vsn_transform> {
  static constexpr const char* kName = "vsn";
  static State* make() {
    return create_handle<State>([](State** out) { return qmx_transform_vsn_create(out, 1e-6); });
  }
};

struct PiecewiseSnv
    : ViewTransform<qmx_pp_piecewise_snv_handle_t, qmx_transform_piecewise_snv_destroy, adv::piecewise_snv_state_load,
                    adv::piecewise_snv_state_save, qmx_transform_piecewise_snv_fit,
                    qmx_transform_piecewise_snv_transform> {
  static constexpr const char* kName = "piecewise_snv";
  static State* make() {
    return create_handle<State>([](State** out) { return qmx_transform_piecewise_snv_create(out, 3, 0, 1e-12); });
  }
};

struct LocalCentering
    : ViewTransform<qmx_pp_local_centering_handle_t, qmx_transform_local_centering_destroy,
                    adv::local_centering_state_load, adv::local_centering_state_save,
                    qmx_transform_local_centering_fit, qmx_transform_local_centering_transform> {
  static constexpr const char* kName = "local_centering";
  // This create function takes nothing but the out-pointer, so it is passed as it is, without a
  // lambda to fix parameters.
  static State* make() { return create_handle<State>(qmx_transform_local_centering_create); }
};

struct Saps : ViewTransform<qmx_pp_saps_handle_t, qmx_transform_saps_destroy, adv::saps_state_load,
                            adv::saps_state_save, qmx_transform_saps_fit, qmx_transform_saps_transform> {
  static constexpr const char* kName = "saps";
  static State* make() {
    return create_handle<State>([](State** out) { return qmx_transform_saps_create(out, 2, 0.5, 1, 1e-3); });
  }
};

struct XcorrAlign
    : ViewTransform<qmx_pp_xcorr_align_handle_t, qmx_transform_xcorr_align_destroy, adv::xcorr_align_state_load,
                    adv::xcorr_align_state_save, qmx_transform_xcorr_align_fit, qmx_transform_xcorr_align_transform> {
  static constexpr const char* kName = "xcorr_align";
  static State* make() {
    return create_handle<State>([](State** out) { return qmx_transform_xcorr_align_create(out, nullptr, 0, 0, 2); });
  }
};

struct IcoshiftAlign
    : ViewTransform<qmx_pp_icoshift_align_handle_t, qmx_transform_icoshift_align_destroy,
                    adv::icoshift_align_state_load, adv::icoshift_align_state_save, qmx_transform_icoshift_align_fit,
                    qmx_transform_icoshift_align_transform> {
  static constexpr const char* kName = "icoshift_align";
  static State* make() {
    return create_handle<State>(
        [](State** out) { return qmx_transform_icoshift_align_create(out, nullptr, 0, 4, 1); });
  }
};

struct CowAlign
    : ViewTransform<qmx_pp_cow_align_handle_t, qmx_transform_cow_align_destroy, adv::cow_align_state_load,
                    adv::cow_align_state_save, qmx_transform_cow_align_fit, qmx_transform_cow_align_transform> {
  static constexpr const char* kName = "cow_align";
  static State* make() {
    return create_handle<State>([](State** out) { return qmx_transform_cow_align_create(out, nullptr, 0, 3, 1); });
  }
};

struct DtwAlign
    : ViewTransform<qmx_pp_dtw_align_handle_t, qmx_transform_dtw_align_destroy, adv::dtw_align_state_load,
                    adv::dtw_align_state_save, qmx_transform_dtw_align_fit, qmx_transform_dtw_align_transform> {
  static constexpr const char* kName = "dtw_align";
  static State* make() {
    return create_handle<State>([](State** out) { return qmx_transform_dtw_align_create(out, nullptr, 0, 0, 0); });
  }
};

struct DirectStandardization
    : ViewTransform<qmx_pp_direct_standardization_handle_t, qmx_domain_adaptation_direct_standardization_destroy,
                    adv::direct_standardization_state_load, adv::direct_standardization_state_save,
                    qmx_domain_adaptation_direct_standardization_fit,
                    qmx_domain_adaptation_direct_standardization_transform> {
  static constexpr const char* kName = "direct_standardization";
  static State* make() {
    return create_handle<State>(
        [](State** out) { return qmx_domain_adaptation_direct_standardization_create(out, 1, 1e-3); });
  }
};

struct RobustDirectStandardization
    : ViewTransform<qmx_pp_robust_direct_standardization_handle_t,
                    qmx_domain_adaptation_robust_direct_standardization_destroy,
                    adv::robust_direct_standardization_state_load, adv::robust_direct_standardization_state_save,
                    qmx_domain_adaptation_robust_direct_standardization_fit,
                    qmx_domain_adaptation_robust_direct_standardization_transform> {
  static constexpr const char* kName = "robust_direct_standardization";
  static State* make() {
    return create_handle<State>(
        [](State** out) { return qmx_domain_adaptation_robust_direct_standardization_create(out, 1, 1e-3, 0.9, 3); });
  }
};

struct PiecewiseDirectStandardization
    : ViewTransform<qmx_pp_piecewise_direct_standardization_handle_t,
                    qmx_domain_adaptation_piecewise_direct_standardization_destroy,
                    adv::piecewise_direct_standardization_state_load, adv::piecewise_direct_standardization_state_save,
                    qmx_domain_adaptation_piecewise_direct_standardization_fit,
                    qmx_domain_adaptation_piecewise_direct_standardization_transform> {
  static constexpr const char* kName = "piecewise_direct_standardization";
  static State* make() {
    return create_handle<State>(
        [](State** out) { return qmx_domain_adaptation_piecewise_direct_standardization_create(out, 3, 1, 1e-3); });
  }
};

struct IntervalGenerator {
  using State = qmx_interval_generator_handle_t;
  static constexpr const char* kName = "interval_generator";
  static State* make() {
    return create_handle<State>(
        [](State** out) { return qmx_feature_selection_interval_generator_create(out, 3, 2); });
  }
  static constexpr auto release = qmx_feature_selection_interval_generator_destroy;
  static constexpr auto load = adv::interval_generator_state_load;
  static constexpr auto save = adv::interval_generator_state_save;
  static qmx_status_t fit(State* s, const FitData& f) {
    return qmx_feature_selection_interval_generator_fit(s, view(f.X.data(), f.rows, f.cols));
  }
  static qmx_status_t apply(const State* s, const double* X, int64_t rows, int64_t width) {
    // The output width comes back through a pointer with a status of its own. A failure is
    // returned before a buffer is sized, so the initial 0 is never used as a real width.
    int64_t out_cols = 0;
    if (const qmx_status_t st = qmx_feature_selection_interval_generator_output_cols(s, &out_cols);
        st != QMX_STATUS_OK) {
      return st;
    }
    return transform_views(qmx_feature_selection_interval_generator_transform, s, X, rows, width, out_cols);
  }
};

// ---- sample filters -----------------------------------------------------------------------

template <int32_t kMethod>
struct Leverage {
  using State = qmx_filter_leverage_state_t;
  static constexpr const char* kName = kMethod == 0 ? "leverage_hat" : "leverage_pca";
  static State* make() { return qmx_filter_leverage_state_new(kMethod, 2.0, 0, 0.0, 3, 1); }
  static constexpr auto release = qmx_filter_leverage_state_free;
  static constexpr auto load = qmx_filter_leverage_state_load;
  static constexpr auto save = qmx_filter_leverage_state_save;
  static qmx_status_t fit(State* s, const FitData& f) {
    return qmx_filter_leverage_state_fit(s, f.X.data(), f.rows, f.cols);
  }
  static qmx_status_t apply(const State* s, const double* X, int64_t rows, int64_t width) {
    // One mask entry per row, not per value: 3 rows of width 8 need 3 bytes.
    std::vector<uint8_t> mask = out_buffer<uint8_t>(rows);
    return qmx_filter_leverage_state_apply(s, X, rows, width, mask.data(), nullptr, nullptr, nullptr);
  }
};

struct YOutlier {
  using State = qmx_filter_y_outlier_state_t;
  static constexpr const char* kName = "y_outlier";
  static State* make() { return qmx_filter_y_outlier_state_new(qmx::sampling::kIqr, 1.5, 1.0, 99.0); }
  static constexpr auto release = qmx_filter_y_outlier_state_free;
  // The bounds carry no width.
  static qmx_status_t load(State* s, qmx_state_reader_s* r, int64_t) { return qmx_filter_y_outlier_state_load(s, r); }
  static constexpr auto save = qmx_filter_y_outlier_state_save;
  // Fits on the response alone, so the row count is the number of values and X is not used.
  static qmx_status_t fit(State* s, const FitData& f) { return qmx_filter_y_outlier_state_fit(s, f.y.data(), f.rows); }
  // Every probe value as one reference value.
  static qmx_status_t apply(const State* s, const double* X, int64_t rows, int64_t width) {
    // The mask is sized by rows * width because the whole probe block is passed as a flat list of
    // references. That count must equal the one given to the kernel below.
    std::vector<uint8_t> mask = out_buffer<uint8_t>(rows * width);
    qmx_filter_stats_t stats{};
    return qmx_filter_y_outlier_state_apply(s, X, rows * width, mask.data(), &stats);
  }
};

// ---- the table ----------------------------------------------------------------------------

template <class K>
constexpr Kind erase() {
  using S = typename K::State;
  // Filled by position, so the entries must follow the field order of Kind. Captureless lambdas
  // convert to plain function pointers, which lets the whole table be built at compile time. The
  // casts back to S* hold only for a pointer that came from make of the same row; passing a state
  // to another row's functions is undefined behaviour.
  return Kind{
      K::kName,
      []() -> void* { return K::make(); },
      [](void* s) { K::release(static_cast<S*>(s)); },
      [](void* s, qmx_state_reader_s* r, int64_t width) { return K::load(static_cast<S*>(s), r, width); },
      [](const void* s, qmx_state_writer_s* w) { return K::save(static_cast<const S*>(s), w); },
      [](void* s, const FitData& f) { return K::fit(static_cast<S*>(s), f); },
      [](const void* s, const double* X, int64_t rows, int64_t width) {
        // K::apply receives a const state, so a probe run goes through the read-only interface
        // even where the underlying transform takes a mutable handle and transform_views has to
        // cast.
        return K::apply(static_cast<const S*>(s), X, rows, width);
      },
  };
}

// Append only: a seed file names its row by index.
inline constexpr Kind kKinds[] = {
    erase<Baseline>(),
    erase<Log>(),
    erase<Normalize<0, 1>>(),
    erase<Normalize<-1, 1>>(),
    erase<SimpleScaleFit>(),
    erase<Kbins>(),
    erase<Osc<1>>(),
    erase<Osc<0>>(),
    erase<Epo>(),
    erase<FlexPca>(),
    erase<FlexSvd>(),
    erase<WaveletPca>(),
    erase<WaveletSvd>(),
    erase<Derivate>(),
    erase<Resampler<qmx::pp::kResampleLinear, false, true>>(),
    erase<Resampler<qmx::pp::kResampleCubic, true, true>>(),
    erase<Resampler<qmx::pp::kResampleNearest, true, false>>(),
    erase<SlopeBias>(),
    erase<PiecewiseMsc>(),
    erase<LocalizedMscGivenReference>(),
    erase<WeightedSnv>(),
    erase<Vsn>(),
    erase<PiecewiseSnv>(),
    erase<LocalCentering>(),
    erase<Saps>(),
    erase<XcorrAlign>(),
    erase<IcoshiftAlign>(),
    erase<CowAlign>(),
    erase<DtwAlign>(),
    erase<DirectStandardization>(),
    erase<RobustDirectStandardization>(),
    erase<PiecewiseDirectStandardization>(),
    erase<IntervalGenerator>(),
    erase<Leverage<0>>(),
    erase<Leverage<1>>(),
    erase<YOutlier>(),
};
// Follows the table, now 36 rows. Appending keeps the meaning of row bytes below the old count but
// changes larger ones: byte 36 wraps to row 0 today and would pick the new row after one is added.
// A single row byte can address at most 256 rows.
inline constexpr size_t kKindCount = sizeof(kKinds) / sizeof(kKinds[0]);

// An input split into its row, width and state bytes; false when shorter than the header.
struct Input {
  // Points into the static table, so it stays valid for the whole run and is not to be freed.
  const Kind* kind;
  int64_t width;
  // Borrowed from the input buffer without a copy. It is valid only as long as the data passed to
  // parse_input, and state_size may be 0.
  const uint8_t* state;
  size_t state_size;
};

// On false the output is left untouched, so the caller must not use it. An input of exactly 3
// bytes is accepted with an empty state, which leaves it to the kind's load to judge.
inline bool parse_input(const uint8_t* data, size_t size, Input* in) {
  if (size < kHeaderBytes) return false;
  // The modulo makes any byte value pick an existing row. For example, 40 % 36 = 4 selects
  // "simple_scale_fit".
  in->kind = &kKinds[data[0] % kKindCount];
  // The bytes are promoted to int before the shift, so the value lies in 0 to 65535 and cannot be
  // negative. Bytes 0x47 and 0x01 give 327; 327 % 64 = 7, so the width is 8.
  in->width = 1 + static_cast<int64_t>(data[1] | (data[2] << 8)) % kMaxWidth;
  in->state = data + kHeaderBytes;
  in->state_size = size - kHeaderBytes;
  return true;
}

// Loads bytes into a fresh state of `kind`; the state is returned (null on a failed make)
// with the load status and the reader's end position.
struct Loaded {
  // Owned by the caller, who must pass it to release of the same kind whatever the status says.
  // The round-trip target does this for a refused load as well, before it returns.
  void* state;
  qmx_status_t status;
  // Number of bytes read, which may be less than the size given. The round-trip target lets the
  // first load leave bytes over but requires the second to use up the saved bytes, and it
  // therefore compares two saves rather than a save with the raw input.
  uint64_t consumed;
};

// Makes a state and loads it in one step, so nothing from an earlier load can influence the
// result. A refused load is an ordinary outcome and is returned with its status; broken
// expectations abort, which the fuzzer reports as a crash.
inline Loaded load_fresh(const Kind& kind, const uint8_t* bytes, size_t size, int64_t width) {
  void* state = kind.make();
  if (state == nullptr) std::abort();  // fixed valid parameters
  // The reader covers exactly the given bytes and starts at position 0. It is local to this call,
  // so its end position has to be copied into the result.
  qmx_state_reader_s reader{bytes, size, 0};
  const qmx_status_t status = kind.load(state, &reader, width);
  // The reader never passes its end, and a decoder refuses with a status, not an internal error.
  if (reader.position > reader.size || status == QMX_STATUS_INTERNAL_ERROR) std::abort();
  return Loaded{state, status, reader.position};
}

}  // namespace kernel_state
