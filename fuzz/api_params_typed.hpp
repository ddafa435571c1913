// Every typed transform family of the API-parameter fuzz target: parameters drawn from the
// bytes, then create -> (fit) -> transform -> destroy under the typed-interface contract.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "api_params_draw.hpp"
#include "virazo.h"

namespace api_fuzz {

// Widths the target allocates for an output; a larger one is not transformed (the cap is
// the target's, on its own buffers).
inline constexpr int64_t kMaxOutputCols = 4096;

// Returns a non-null address that is no real handle, for callers to seed a handle with before a
// create or fit. A call that fails without writing null leaves this address behind, so the null
// test afterwards catches it. The address must never be used as an object, only compared.
inline int32_t* garbage_handle() {
  static int32_t cell;
  return &cell;
}

// One run of a typed family. `finite` says whether the family promises finite outputs for
// finite inputs under the drawn parameters; where it does not, the reason is beside the
// family. Apply gets (handle, X view, out view) and returns its status.
template <class H, class Out = double>
struct Typed {
  // Names the family in contract_broken messages, so one fuzz group that runs several families
  // still tells which one failed.
  const char* name;
  // Held by reference: the matrix must outlive the Typed object. The families build a temporary
  // and call run in the same expression, so the caller's matrix is always still there.
  const Matrix& m;
  // Setting it to false drops only the finite-output check. The handle rules and the row rule for
  // failed calls still apply.
  bool finite = true;

  // Runs one handle through its whole life, in the order create, fit, width, transform, destroy. A
  // failed fit does not end the run: the width is still asked and the transform still called, so
  // an unfitted handle is exercised too, and only the finite check depends on the fit's status.
  template <class Create, class Fit, class Width, class Apply, class Destroy>
  void run(Create create, Fit fit, Width width, Apply apply, Destroy destroy) const {
    H* h = reinterpret_cast<H*>(garbage_handle());
    const qmx_status_t created = create(&h);
    if (created != QMX_STATUS_OK) {
      // The handle started as the garbage address, so a create that fails without touching it
      // lands here just like one that leaves a half-made object. There is nothing to destroy on
      // this path.
      if (h != nullptr) contract_broken(name, "a failed create left its handle set");
      return;
    }
    if (h == nullptr) contract_broken(name, "create answered 0 without a handle");
    const qmx_status_t fitted = fit(h);
    // The width is asked after the fit because some families, such as the resampler and the
    // decompositions, answer from the handle that the fit has just worked on.
    const int64_t w = width(h);
    // A negative width means the family has no answer, and the transform is skipped. Zero is let
    // through. At the cap, 12 rows of 4096 doubles make a buffer of about 1.5 times 256 KiB.
    if (w >= 0 && w <= kMaxOutputCols) transform_once(h, fitted, w, apply);
    destroy(h);
  }

  // Fills the output with a marker, makes one transform call and judges the cells by the status:
  // on failure which rows were written, on success whether the values are finite.
  template <class Apply>
  void transform_once(H* h, qmx_status_t fitted, int64_t w, Apply apply) const {
    // The element type is told apart by its size: 8 bytes is sent as F64, anything else as I32. An
    // Out type other than double or int32_t would therefore be labelled wrongly in the view.
    constexpr bool kF64 = sizeof(Out) == sizeof(double);
    Out fill;
    if constexpr (kF64) {
      fill = sentinel();
    } else {
      fill = 0x7eadbeef;
    }
    // Compares bytes, not values. The double marker is a NaN, which is unequal even to itself, so
    // an ordinary comparison would report every cell as written.
    const auto written = [fill](Out v) { return std::memcmp(&v, &fill, sizeof v) != 0; };
    // At least one cell is allocated so that the data pointer is not null when the width is 0.
    std::vector<Out> out(static_cast<size_t>(m.rows * w > 0 ? m.rows * w : 1), fill);
    const qmx_matrix_view_t o{out.data(), m.rows, w, w, 1, kF64 ? QMX_DTYPE_F64 : QMX_DTYPE_I32, 0};
    const qmx_status_t s = apply(h, m.view(), o);
    // Drops the extra cell of a zero-width output. Without this the finite check would find the
    // NaN marker in it and report a family that did nothing wrong.
    out.resize(static_cast<size_t>(m.rows * w));
    if (s != QMX_STATUS_OK) {
      // Row-wise kernels stop at their first failing row: the rows before it stay written,
      // the rows after it must not be touched.
      bool stopped = false;
      for (int64_t r = 0; r < m.rows; ++r) {
        // Sorts the row as fully written, untouched or partly written. With a width of 0 both
        // flags stay true, so such a row never counts as a violation or as the failing row.
        bool whole = true, none = true;
        for (int64_t c = 0; c < w; ++c) {
          const bool cell = written(out[static_cast<size_t>(r * w + c)]);
          whole = whole && cell;
          none = none && !cell;
        }
        // This test comes before stopped is updated, so the failing row itself may be partly
        // written. With 4 rows and a failure in row 2, rows 0 and 1 are whole, row 2 sets stopped,
        // and any written cell in row 3 breaks the contract.
        if (stopped && !none) contract_broken(name, "a failed call wrote rows after the failing one");
        if (!whole) stopped = true;
      }
    } else if constexpr (kF64) {
      // Finite output is demanded only when the fit succeeded, the family promises it for these
      // parameters and every input cell is tame. Integer outputs have no such check.
      if (fitted == QMX_STATUS_OK && finite && m.tame) require_finite(name, out);
    }
  }
};

// Stands in for the fit of families that have none. It takes a const void pointer so that any
// handle type converts to it, and its OK status leaves the finite check switched on.
inline qmx_status_t no_fit(const void*) { return QMX_STATUS_OK; }

// The families, each drawing its own parameters.
inline void run_typed_family(uint32_t which, Draw& d, const Matrix& m) {
  const int64_t cols = m.cols;
  // Width callback for the families whose output is as wide as their input. It ignores the handle.
  const auto same = [cols](const void*) { return cols; };
  // A view into the matrix's own cells, used by the fit callbacks. It owns nothing and is valid as
  // long as m is.
  const auto X = m.view();
  switch (which) {
    case 0: {  // SNV
      // Parameters are drawn into named locals, one after another, because the order in which
      // function arguments are evaluated is not fixed in C++. Drawing inside the create call could
      // make the same input bytes mean different parameters on another compiler. The flags come
      // from i32, so values besides 0 and 1 are tried.
      const int32_t with_mean = d.i32(), with_std = d.i32(), ddof = d.i32();
      Typed<qmx_pp_snv_handle_t>{"snv", m}.run(
          [&](auto** h) { return qmx_transform_snv_create(h, with_mean, with_std, ddof); }, no_fit, same,
          qmx_transform_snv_transform, qmx_transform_snv_destroy);
      return;
    }
    case 1: {  // robust SNV: any k is accepted, and the output scales as 1 / k
      const int32_t c = d.i32(), s = d.i32();
      const double k = d.f64();
      Typed<qmx_pp_rnv_handle_t>{"robust_snv", m, modest(k)}.run(
          [&](auto** h) { return qmx_transform_robust_snv_create(h, c, s, k); }, no_fit, same,
          qmx_transform_robust_snv_transform, qmx_transform_robust_snv_destroy);
      return;
    }
    case 2: {  // local SNV: every window size, the largest included
      const int32_t window = d.i32(), pad = d.i32();
      const double cval = d.f64();
      Typed<qmx_pp_lsnv_handle_t>{"local_snv", m, modest(cval)}.run(
          [&](auto** h) { return qmx_transform_local_snv_create(h, window, pad, cval); }, no_fit, same,
          qmx_transform_local_snv_transform, qmx_transform_local_snv_destroy);
      return;
    }
    case 3: {  // MSC, fitted on X or given a reference drawn from the bytes
      const bool given = d.flag();
      // The length is 0 to 41 while the matrix has 1 to 40 columns, so empty, short, matching and
      // overlong references all occur. The bytes are drawn even when the reference is not used.
      std::vector<double> ref(static_cast<size_t>(d.pick(42)));
      for (double& r : ref) r = d.f64();
      bool ref_modest = true;
      for (double r : ref) ref_modest = ref_modest && modest(r);
      // Without a given reference the family is fitted on X and the drawn values do not matter.
      // With one, a single NaN or extreme entry is enough to withdraw the finite promise.
      Typed<qmx_pp_msc_handle_t>{"msc", m, !given || ref_modest}.run(
          qmx_transform_msc_create,
          [&](qmx_pp_msc_handle_t* h) {
            // Setting the reference takes the place of the fit, so a refused reference counts as a
            // failed fit and the transform is still tried on that handle.
            return given ? qmx_transform_msc_set_reference(h, ref.data(), static_cast<int64_t>(ref.size()))
                         : qmx_transform_msc_fit(h, X);
          },
          same,
          [](qmx_pp_msc_handle_t* h, qmx_matrix_view_t x, qmx_matrix_view_t o) {
            const qmx_status_t s = qmx_transform_msc_transform(h, x, o);
            // A failed transform returns before the inverse, which would otherwise read output
            // cells that may still hold the marker.
            if (s != QMX_STATUS_OK) return s;
            std::vector<double> back(static_cast<size_t>(x.rows * x.cols > 0 ? x.rows * x.cols : 1));
            const qmx_matrix_view_t b{back.data(), x.rows, x.cols, x.cols, 1, QMX_DTYPE_F64, 0};
            // The inverse writes to a scratch buffer so that the output being checked stays that
            // of the forward transform. Its status and values are not examined.
            qmx_transform_msc_inverse_transform(h, o, b);
            return s;
          },
          qmx_transform_msc_destroy);
      return;
    }
    case 4: {  // EMSC
      const int32_t degree = d.i32();
      const bool given = d.flag();
      std::vector<double> ref(static_cast<size_t>(d.pick(42)));
      for (double& r : ref) r = d.f64();
      bool ref_modest = true;
      for (double r : ref) ref_modest = ref_modest && modest(r);
      Typed<qmx_pp_emsc_handle_t>{"emsc", m, !given || ref_modest}.run(
          [&](auto** h) { return qmx_transform_emsc_create(h, degree); },
          [&](qmx_pp_emsc_handle_t* h) {
            // Works as for MSC: the given reference replaces the fit on X.
            return given ? qmx_transform_emsc_set_reference(h, ref.data(), static_cast<int64_t>(ref.size()))
                         : qmx_transform_emsc_fit(h, X);
          },
          same, qmx_transform_emsc_transform, qmx_transform_emsc_destroy);
      return;
    }
    case 5:
      Typed<qmx_pp_baseline_handle_t>{"baseline_center", m}.run(
          qmx_transform_baseline_center_create,
          [&](qmx_pp_baseline_handle_t* h) { return qmx_transform_baseline_center_fit(h, X); }, same,
          [](qmx_pp_baseline_handle_t* h, qmx_matrix_view_t x, qmx_matrix_view_t o) {
            const qmx_status_t s = qmx_transform_baseline_center_transform(h, x, o);
            // The inverse runs in place, with the same view as input and output, so on success the
            // checked cells are those of the round trip and not of the centred data.
            return s != QMX_STATUS_OK ? s : qmx_transform_baseline_center_inverse_transform(h, o, o);
          },
          qmx_transform_baseline_center_destroy);
      return;
    case 6: {  // logarithm: values at or below -offset have no logarithm
      const double base = d.f64(), offset = d.f64(), min_value = d.f64();
      const int32_t auto_offset = d.i32();
      // No finite promise even on tame input, since a tame cell may be exactly 0 and the logarithm
      // of 0 with an offset of 0 is negative infinity.
      Typed<qmx_pp_log_handle_t>{"log_transform", m, false}.run(
          [&](auto** h) { return qmx_transform_log_transform_create(h, base, offset, auto_offset, min_value); },
          [&](qmx_pp_log_handle_t* h) { return qmx_transform_log_transform_fit(h, X); }, same,
          qmx_transform_log_transform_transform, qmx_transform_log_transform_destroy);
      return;
    }
    case 7: {  // normalize onto [min, max]: non-finite bounds give non-finite outputs
      const double lo = d.f64(), hi = d.f64();
      Typed<qmx_pp_normalize_handle_t>{"normalize", m, modest(lo, hi)}.run([&](auto** h) { return qmx_transform_normalize_create(h, lo, hi); }, no_fit, same,
               qmx_transform_normalize_transform, qmx_transform_normalize_destroy);
      return;
    }
    case 8:
      Typed<qmx_pp_simple_scale_handle_t>{"simple_scale", m}.run(qmx_transform_simple_scale_create, no_fit, same,
                                                                 qmx_transform_simple_scale_transform,
                                                                 qmx_transform_simple_scale_destroy);
      return;
    case 9: {
      const int32_t method = d.i32();
      Typed<qmx_pp_area_handle_t>{"area_normalization", m}.run(
          [&](auto** h) { return qmx_transform_area_normalization_create(h, method); }, no_fit, same,
          qmx_transform_area_normalization_transform, qmx_transform_area_normalization_destroy);
      return;
    }
    case 10:
      // Both conversions share one group because neither takes a parameter. Each run destroys its
      // handle before the next one starts.
      Typed<qmx_pp_pct_to_frac_handle_t>{"percent_to_fraction", m}.run(
          qmx_transform_percent_to_fraction_create, no_fit, same, qmx_transform_percent_to_fraction_transform,
          qmx_transform_percent_to_fraction_destroy);
      Typed<qmx_pp_frac_to_pct_handle_t>{"fraction_to_percent", m}.run(
          qmx_transform_fraction_to_percent_create, no_fit, same, qmx_transform_fraction_to_percent_transform,
          qmx_transform_fraction_to_percent_destroy);
      return;
    case 11: {  // signal conversions: logarithms and ratios of values that may be <= 0
      const int32_t pct = d.i32(), clip = d.i32();
      const double eps = d.f64();
      Typed<qmx_pp_to_absorbance_handle_t>{"to_absorbance", m, false}.run(
          [&](auto** h) { return qmx_transform_to_absorbance_create(h, pct, eps, clip); }, no_fit, same,
          qmx_transform_to_absorbance_transform, qmx_transform_to_absorbance_destroy);
      Typed<qmx_pp_from_absorbance_handle_t>{"from_absorbance", m, false}.run(
          [&](auto** h) { return qmx_transform_from_absorbance_create(h, pct); }, no_fit, same,
          qmx_transform_from_absorbance_transform, qmx_transform_from_absorbance_destroy);
      Typed<qmx_pp_kubelka_munk_handle_t>{"kubelka_munk", m, false}.run(
          [&](auto** h) { return qmx_transform_kubelka_munk_create(h, pct, eps); }, no_fit, same,
          qmx_transform_kubelka_munk_transform, qmx_transform_kubelka_munk_destroy);
      return;
    }
    case 12: {
      const int64_t start = d.i64(), end = d.i64();
      // The output width depends on the drawn bounds, which may be negative or as large as an
      // int64 holds, so it comes from the library's own query and not from arithmetic here.
      Typed<qmx_pp_crop_handle_t>{"crop", m}.run(
          [&](auto** h) { return qmx_transform_crop_create(h, start, end); }, no_fit,
          [cols](const qmx_pp_crop_handle_t* h) { return qmx_transform_crop_output_cols(h, cols); },
          qmx_transform_crop_transform, qmx_transform_crop_destroy);
      return;
    }
    case 13: {
      const int64_t samples = d.i64();
      // The sample count is drawn from the full int64 range. If the reported width is over
      // kMaxOutputCols, the handle is created and destroyed without a transform.
      Typed<qmx_pp_resample_handle_t>{"resample_transformer", m}.run(
          [&](auto** h) { return qmx_transform_resample_transformer_create(h, samples); }, no_fit,
          [cols](const qmx_pp_resample_handle_t* h) { return qmx_transform_resample_transformer_output_cols(h, cols); },
          qmx_transform_resample_transformer_transform, qmx_transform_resample_transformer_destroy);
      return;
    }
    case 14: {  // wavelength resampler: the fill value and extrapolated ends are the caller's
      std::vector<double> target(static_cast<size_t>(d.pick(17)));
      for (double& t : target) t = d.f64();
      const bool no_target = d.flag();
      const int32_t method = d.i32(), use_crop = d.i32(), bounds_error = d.i32(), extrapolate = d.i32();
      const double crop_min = d.f64(), crop_max = d.f64(), fill = d.f64();
      std::vector<double> axis(static_cast<size_t>(cols));
      const double step = d.f64(), first = d.f64();
      // Builds an evenly spaced axis: first = 1 and step = 0.5 give 1, 1.5, 2 and so on. A zero,
      // negative or NaN step is kept, so constant, falling and non-finite axes reach the fit.
      for (int64_t j = 0; j < cols; ++j) axis[static_cast<size_t>(j)] = first + step * static_cast<double>(j);
      bool targets_modest = true;
      for (double t : target) targets_modest = targets_modest && modest(t);
      Typed<qmx_pp_resampler_handle_t>{"resampler", m, targets_modest && modest(crop_min, crop_max, fill, step, first)}.run(
          [&](auto** h) {
            // A missing target list is passed as a null pointer with a count of -1, which differs
            // from an empty list with a count of 0.
            return qmx_transform_resampler_create(h, no_target ? nullptr : target.data(),
                                                  no_target ? -1 : static_cast<int64_t>(target.size()), method,
                                                  crop_min, crop_max, use_crop, fill, bounds_error, extrapolate);
          },
          [&](qmx_pp_resampler_handle_t* h) { return qmx_transform_resampler_fit(h, axis.data(), cols); },
          [](const qmx_pp_resampler_handle_t* h) { return qmx_transform_resampler_output_cols(h); },
          qmx_transform_resampler_transform, qmx_transform_resampler_destroy);
      return;
    }
    case 15: {  // k-bins: the fitted state holds n_bins + 1 edges per column, capped here
      const int32_t bins = d.i32(), strategy = d.i32();
      // Only large counts are cut off: 40 columns of 4098 edges are about 164,000 doubles. Zero
      // and negative counts go on to create.
      if (bins > 4097) return;
      Typed<qmx_pp_kbins_disc_handle_t, int32_t>{"kbins_discretizer", m}.run(
          [&](auto** h) { return qmx_transform_kbins_discretizer_create(h, bins, strategy); },
          [&](qmx_pp_kbins_disc_handle_t* h) { return qmx_transform_kbins_discretizer_fit(h, X); }, same,
          qmx_transform_kbins_discretizer_transform, qmx_transform_kbins_discretizer_destroy);
      return;
    }
    case 16: {
      std::vector<double> edges(static_cast<size_t>(d.pick(17)));
      for (double& e : edges) e = d.f64();
      // Here the null pointer keeps the drawn count, so null with a non-zero length is tried. Once
      // the bytes run out u8 gives 0, which also selects null.
      const bool null_edges = d.u8() < 16;
      Typed<qmx_pp_range_disc_handle_t, int32_t>{"range_discretizer", m}.run(
          [&](auto** h) {
            return qmx_transform_range_discretizer_create(h, null_edges ? nullptr : edges.data(),
                                                          static_cast<int64_t>(edges.size()));
          },
          no_fit, same, qmx_transform_range_discretizer_transform, qmx_transform_range_discretizer_destroy);
      return;
    }
    case 17: {  // finite differences divide by delta^order
      const int32_t order = d.i32();
      const double delta = d.f64();
      // The size of the divisor decides the finite promise. A delta of 1e-3 with order 4 gives
      // 1e-12, which is modest; 1e-10 with order 11 gives 1e-110, which is not.
      const double scale = std::pow(std::fabs(delta), order);
      // modest accepts 0, so the zero divisor needs a test of its own.
      Typed<qmx_pp_derivate_handle_t>{"derivative", m, modest(delta, scale) && scale != 0.0}.run(
          [&](auto** h) { return qmx_transform_derivative_create(h, order, delta); },
          [&](qmx_pp_derivate_handle_t* h) { return qmx_transform_derivative_fit(h, X); },
          [order, cols](const void*) { return qmx_transform_derivative_output_cols(order, cols); },
          qmx_transform_derivative_transform, qmx_transform_derivative_destroy);
      return;
    }
    case 18: {
      const double delta = d.f64();
      const int32_t edge = d.i32();
      // Both derivatives share the bound on the squared step. The square can leave the modest
      // range while delta is inside it: 1e-60 is modest, 1e-120 is not.
      const bool ok = modest(delta, delta * delta) && delta * delta != 0.0;
      Typed<qmx_pp_first_derivative_handle_t>{"first_derivative", m, ok}.run(
          [&](auto** h) { return qmx_transform_first_derivative_create(h, delta, edge); }, no_fit, same,
          qmx_transform_first_derivative_transform, qmx_transform_first_derivative_destroy);
      Typed<qmx_pp_second_derivative_handle_t>{"second_derivative", m, ok}.run(
          [&](auto** h) { return qmx_transform_second_derivative_create(h, delta, edge); }, no_fit, same,
          qmx_transform_second_derivative_transform, qmx_transform_second_derivative_destroy);
      return;
    }
    case 19: {
      const int32_t segment = d.i32(), gap = d.i32(), order = d.i32();
      const double delta = d.f64();
      Typed<qmx_pp_norris_williams_handle_t>{"norris_williams", m, modest(delta, delta * delta) && delta * delta != 0.0}.run([&](auto** h) { return qmx_transform_norris_williams_create(h, segment, gap, order, delta); },
               no_fit, same, qmx_transform_norris_williams_transform, qmx_transform_norris_williams_destroy);
      return;
    }
    case 20: {  // Savitzky-Golay: the weights come from a QR of a window x (polyorder + 1)
                // system, work the caller asks for; the target keeps it to about 2e7 steps.
                // cval fills mode 1.
      const int32_t window = d.i32(), polyorder = d.i32(), deriv = d.i32(), mode = d.i32();
      const double delta = d.f64(), cval = d.f64();
      // Computed in double because polyorder may be the largest int32, where adding 1 as an
      // integer would overflow.
      const double width = static_cast<double>(polyorder) + 1.0;
      // With a window of 501, order 198 gives about 1.98e7 and runs, while order 199 gives about
      // 2.004e7 and is skipped. A negative window gives a product of 0 or less and passes on to
      // create.
      if (static_cast<double>(window) * width * width > 2e7) return;
      Typed<qmx_pp_savgol_handle_t>{"savitzky_golay", m, modest(delta, cval)}.run(
          [&](auto** h) { return qmx_transform_savitzky_golay_create(h, window, polyorder, deriv, delta, mode, cval); },
          no_fit, same, qmx_transform_savitzky_golay_transform, qmx_transform_savitzky_golay_destroy);
      return;
    }
    case 21: {  // Gaussian: every order; the radius (the kernel's length) stays below the
                // target's cap; cval fills mode 1
      const double sigma = d.f64(), cval = d.f64(), truncate = d.f64();
      const int32_t order = d.i32(), mode = d.i32();
      // Only finite pairs are capped, so NaN and infinite parameters still reach create. A product
      // that overflows to infinity is above the cap and is skipped.
      if (std::isfinite(sigma) && std::isfinite(truncate) && std::fabs(sigma * truncate) > 1e5) return;
      Typed<qmx_pp_gaussian_handle_t>{"gaussian", m, modest(sigma, truncate, cval)}.run(
          [&](auto** h) { return qmx_transform_gaussian_create(h, sigma, order, mode, cval, truncate); }, no_fit,
          same, qmx_transform_gaussian_transform, qmx_transform_gaussian_destroy);
      return;
    }
    case 22: {  // FCK bank: the kernel length stays below the target's cap
      const int32_t size = d.i32();
      // Each list has 0 to 3 entries, so there are at most 9 combinations.
      std::vector<double> alphas(d.pick(4)), sigmas(d.pick(4));
      for (double& a : alphas) a = d.f64();
      for (double& s : sigmas) s = d.f64();
      if (size > 4097) return;
      // Each tap is |offset|^alpha times a Gaussian of the offset: powers beyond the double
      // range make inf * 0 taps.
      bool finite = true;
      for (double a : alphas) {
        for (double s : sigmas) {
          // Estimates the power at the outermost offset: size 11, s = 2 and a = 3 give about 10
          // cubed, or 1000. If either list is empty the loops never run and the promise stands.
          const double reach = std::pow(1e-8 + std::fabs(static_cast<double>(size / 2) * s), a);
          finite = finite && modest(a, s) && (a < 0.1 || modest(reach));
        }
      }
      const auto n_a = static_cast<int32_t>(alphas.size()), n_s = static_cast<int32_t>(sigmas.size());
      Typed<qmx_pp_fck_static_handle_t>{"fck_static", m, finite}.run(
          [&](auto** h) {
            return qmx_transform_fck_static_create(h, size, alphas.empty() ? nullptr : alphas.data(), n_a,
                                                   sigmas.empty() ? nullptr : sigmas.data(), n_s);
          },
          no_fit,
          [&](const void*) {
            int32_t w = 0;
            // The width needs only the column count and the number of alpha and sigma pairs, not
            // the handle. A refused query becomes -1, which makes run skip the transform.
            return qmx_transform_fck_static_output_cols(static_cast<int32_t>(cols), n_a * n_s, &w) == QMX_STATUS_OK
                       ? static_cast<int64_t>(w)
                       : int64_t{-1};
          },
          qmx_transform_fck_static_transform, qmx_transform_fck_static_destroy);
      return;
    }
    case 23: {  // penalised least-squares baselines (iteration budgets drawn small)
      const double lam = d.f64(), p = d.f64(), tol = d.f64(), lam_1 = d.f64();
      const int32_t iters = d.budget(), polyorder = d.i32(), diff_order = d.i32();
      // One flag covers all four families, though not each of them takes every parameter. An
      // extreme p therefore also lifts the finite check from airpls, which never sees it.
      const bool penalties_modest = modest(lam, p, tol, lam_1);
      Typed<qmx_pp_asls_handle_t>{"asls", m, penalties_modest}.run(
          [&](auto** h) { return qmx_transform_asls_create(h, lam, p, iters, tol); }, no_fit, same,
          qmx_transform_asls_transform, qmx_transform_asls_destroy);
      Typed<qmx_pp_airpls_handle_t>{"airpls", m, penalties_modest}.run(
          [&](auto** h) { return qmx_transform_airpls_create(h, lam, iters, tol); }, no_fit, same,
          qmx_transform_airpls_transform, qmx_transform_airpls_destroy);
      Typed<qmx_pp_arpls_handle_t>{"arpls", m, penalties_modest}.run(
          [&](auto** h) { return qmx_transform_arpls_create(h, lam, iters, tol); }, no_fit, same,
          qmx_transform_arpls_transform, qmx_transform_arpls_destroy);
      Typed<qmx_pp_iasls_handle_t>{"iasls", m, penalties_modest}.run(
          [&](auto** h) {
            // This draw happens inside create, which run calls exactly once, and it is the last
            // one in the group, so the byte order stays fixed. The longer form adds lam_1 and
            // diff_order.
            return d.flag() ? qmx_transform_iasls_create(h, lam, p, polyorder, iters, tol)
                            : qmx_transform_iasls_create_ex(h, lam, p, lam_1, polyorder, diff_order, iters, tol);
          },
          no_fit, same, qmx_transform_iasls_transform, qmx_transform_iasls_destroy);
      return;
    }
    case 24: {  // polynomial and morphological baselines
      // polyorder is shared by the three polynomial families, and iters by the two that iterate
      // with a tolerance.
      const int32_t polyorder = d.i32(), iters = d.budget(), half = d.i32(), smooth = d.i32(), snip = d.i32();
      const double tol = d.f64();
      Typed<qmx_pp_detrend_handle_t>{"detrend", m}.run(
          [&](auto** h) { return qmx_transform_detrend_create(h, polyorder); }, no_fit, same,
          qmx_transform_detrend_transform, qmx_transform_detrend_destroy);
      Typed<qmx_pp_modpoly_handle_t>{"modpoly", m, modest(tol)}.run(
          [&](auto** h) { return qmx_transform_modpoly_create(h, polyorder, iters, tol); }, no_fit, same,
          qmx_transform_modpoly_transform, qmx_transform_modpoly_destroy);
      Typed<qmx_pp_imodpoly_handle_t>{"imodpoly", m, modest(tol)}.run(
          [&](auto** h) { return qmx_transform_imodpoly_create(h, polyorder, iters, tol); }, no_fit, same,
          qmx_transform_imodpoly_transform, qmx_transform_imodpoly_destroy);
      Typed<qmx_pp_rolling_ball_handle_t>{"rolling_ball", m}.run(
          [&](auto** h) { return qmx_transform_rolling_ball_create(h, half, smooth); }, no_fit, same,
          qmx_transform_rolling_ball_transform, qmx_transform_rolling_ball_destroy);
      Typed<qmx_pp_snip_handle_t>{"snip", m}.run([&](auto** h) { return qmx_transform_snip_create(h, snip); },
                                                 no_fit, same, qmx_transform_snip_transform,
                                                 qmx_transform_snip_destroy);
      return;
    }
    case 25: {
      const double l0 = d.f64(), l1 = d.f64(), l2 = d.f64(), tol = d.f64();
      const int32_t iters = d.budget();
      Typed<qmx_pp_beads_handle_t>{"beads", m, modest(l0, l1, l2, tol)}.run(
          [&](auto** h) { return qmx_transform_beads_create(h, l0, l1, l2, iters, tol); }, no_fit, same,
          qmx_transform_beads_transform, qmx_transform_beads_destroy);
      return;
    }
    case 26: {  // single-level wavelets
      const int32_t family = d.i32(), mode = d.i32();
      Typed<qmx_pp_haar_handle_t>{"haar", m}.run(
          qmx_transform_haar_create, no_fit,
          [cols](const void*) {
            // Starts at -1 so that a query which fails without writing its result leads run to
            // skip the transform.
            int64_t w = -1;
            qmx_transform_haar_output_cols(cols, &w);
            return w;
          },
          qmx_transform_haar_transform, qmx_transform_haar_destroy);
      Typed<qmx_pp_wavelet_handle_t>{"wavelet", m}.run(
          [&](auto** h) { return qmx_transform_wavelet_create(h, family, mode); }, no_fit,
          [cols](const qmx_pp_wavelet_handle_t* h) {
            int64_t w = -1;
            qmx_transform_wavelet_output_cols(h, cols, &w);
            return w;
          },
          qmx_transform_wavelet_transform, qmx_transform_wavelet_destroy);
      return;
    }
    case 27: {
      const int32_t family = d.i32(), mode = d.i32(), level = d.i32(), threshold = d.i32(), noise = d.i32();
      const int32_t entropy = d.i32();
      const bool ex = d.flag();
      Typed<qmx_pp_wavelet_denoise_handle_t>{"wavelet_denoise", m}.run(
          [&](auto** h) { return qmx_transform_wavelet_denoise_create(h, family, mode, level, threshold, noise); },
          no_fit, same, qmx_transform_wavelet_denoise_transform, qmx_transform_wavelet_denoise_destroy);
      Typed<qmx_pp_wavelet_features_handle_t>{"wavelet_features", m}.run(
          [&](auto** h) {
            // entropy reaches the library only through the extended create, but is drawn either
            // way.
            return ex ? qmx_transform_wavelet_features_create_ex(h, family, mode, level, entropy)
                      : qmx_transform_wavelet_features_create(h, family, mode, level);
          },
          no_fit,
          [cols](const qmx_pp_wavelet_features_handle_t* h) {
            int64_t w = -1;
            qmx_transform_wavelet_features_output_cols(h, cols, &w);
            return w;
          },
          qmx_transform_wavelet_features_transform, qmx_transform_wavelet_features_destroy);
      return;
    }
    case 28: {  // fitted decompositions
      const int32_t family = d.i32(), mode = d.i32(), level = d.i32();
      const double k = d.f64();
      // Adapts a query that returns a status and writes the width through a pointer into the
      // callback run expects. Any refusal, for instance on a handle without a usable fit, becomes
      // -1.
      const auto width_of = [](auto query) {
        return [query](const auto* h) {
          int64_t w = -1;
          return query(h, &w) == QMX_STATUS_OK ? w : int64_t{-1};
        };
      };
      Typed<qmx_pp_wavelet_pca_handle_t>{"wavelet_pca", m}.run(
          [&](auto** h) { return qmx_transform_wavelet_pca_create(h, family, mode, level, k); },
          [&](qmx_pp_wavelet_pca_handle_t* h) { return qmx_transform_wavelet_pca_fit(h, X); },
          width_of(qmx_transform_wavelet_pca_output_cols), qmx_transform_wavelet_pca_transform,
          qmx_transform_wavelet_pca_destroy);
      Typed<qmx_pp_wavelet_svd_handle_t>{"wavelet_svd", m}.run(
          [&](auto** h) { return qmx_transform_wavelet_svd_create(h, family, mode, level, k); },
          [&](qmx_pp_wavelet_svd_handle_t* h) { return qmx_transform_wavelet_svd_fit(h, X); },
          width_of(qmx_transform_wavelet_svd_output_cols), qmx_transform_wavelet_svd_transform,
          qmx_transform_wavelet_svd_destroy);
      Typed<qmx_pp_flex_pca_handle_t>{"flexible_pca", m}.run(
          [&](auto** h) { return qmx_decomposition_flexible_pca_create(h, k); },
          [&](qmx_pp_flex_pca_handle_t* h) { return qmx_decomposition_flexible_pca_fit(h, X); },
          width_of(qmx_decomposition_flexible_pca_output_cols), qmx_decomposition_flexible_pca_transform,
          qmx_decomposition_flexible_pca_destroy);
      Typed<qmx_pp_flex_svd_handle_t>{"flexible_svd", m}.run(
          [&](auto** h) { return qmx_decomposition_flexible_svd_create(h, k); },
          [&](qmx_pp_flex_svd_handle_t* h) { return qmx_decomposition_flexible_svd_fit(h, X); },
          width_of(qmx_decomposition_flexible_svd_output_cols), qmx_decomposition_flexible_svd_transform,
          qmx_decomposition_flexible_svd_destroy);
      return;
    }
    case 29: {  // OSC and EPO, with a response / external parameter per row from the bytes
      const int32_t n_components = d.i32(), scale = d.i32();
      std::vector<double> y(static_cast<size_t>(m.rows));
      for (double& v : y) v = d.u8() < 250 ? static_cast<double>(d.u8()) / 16.0 : d.f64();
      // y holds m.rows values whatever this count says. For 16 of the 256 byte values the count
      // comes from i32 and may disagree with the rows of X.
      const int64_t n_y = d.u8() < 240 ? m.rows : d.i32();
      bool y_finite = true;  // and modest: the fits sum squares of it
      // The bound keeps sums of squares small: 12 values of at most 128 add up to no more than
      // 196,608.
      for (double v : y) y_finite = y_finite && std::isfinite(v) && std::fabs(v) <= 128.0;
      Typed<qmx_pp_osc_handle_t>{"osc", m, y_finite}.run(
          [&](auto** h) { return qmx_transform_osc_create(h, n_components, scale); },
          [&](qmx_pp_osc_handle_t* h) { return qmx_transform_osc_fit(h, y.data(), n_y, X); }, same,
          [](qmx_pp_osc_handle_t* h, qmx_matrix_view_t x, qmx_matrix_view_t o) {
            const qmx_status_t s = qmx_transform_osc_transform(h, x, o);
            // Only a successful transform is followed by this probe, and any answer but
            // UNSUPPORTED breaks the contract.
            if (s == QMX_STATUS_OK && qmx_transform_osc_inverse_transform(h, x, o) != QMX_STATUS_UNSUPPORTED) {
              contract_broken("osc", "the inverse transform is documented as unavailable");
            }
            return s;
          },
          qmx_transform_osc_destroy);
      Typed<qmx_pp_epo_handle_t>{"epo", m, y_finite}.run(
          [&](auto** h) { return qmx_domain_adaptation_epo_create(h, scale); },
          [&](qmx_pp_epo_handle_t* h) { return qmx_domain_adaptation_epo_fit(h, y.data(), n_y, X); }, same,
          [&](qmx_pp_epo_handle_t* h, qmx_matrix_view_t x, qmx_matrix_view_t o) {
            // EPO takes the per-row parameter again at transform time, with the same values and
            // count as in the fit.
            const qmx_status_t s = qmx_domain_adaptation_epo_transform_with_d(h, y.data(), n_y, x, o);
            return s;
          },
          qmx_domain_adaptation_epo_destroy);
      return;
    }
    default:
      return;
  }
}

// Must match the number of cases in the switch, numbered from 0. The entry point takes its first
// byte modulo this plus 10: 0 to 29 pick a typed family, 30 to 34 the pipeline and 35 to 39 the
// model. Changing it also changes what existing inputs select.
inline constexpr uint32_t kTypedFamilyGroups = 30;

}  // namespace api_fuzz
