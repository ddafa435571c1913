// Spectral alignment onto a reference spectrum: whole-row shift (cross-correlation),
// per-window shift (interval shift), correlation-optimised warping (COW) and dynamic time
// warping (DTW). The four share one state record and one fit; the reference helpers at the
// end are shared with the local MSC families, which learn their reference the same way.
#pragma once

#include <cstdint>
#include <vector>

#include "preprocessing/advanced/advanced_transform.hpp"
#include "virazo/advanced_alignment.h"

namespace qmx::pp::advanced {

struct AlignState {
  uint8_t fitted = 0;
  uint8_t interval_mode = 0;
  uint8_t dtw_mode = 0;
  uint8_t cow_mode = 0;
  int32_t interval_size = 0;  // window of the interval shift, segment length of COW
  int32_t max_shift = 0;      // shift search range; COW slack and fallback
  int64_t width = 0;
  std::vector<double> given_reference;  // empty when none was given
  std::vector<double> reference;        // fitted, width values
};

// Shift alignment of the segment [s0, s1) of row x onto r: tries the shifts -max_shift ..
// max_shift (none when negative), keeps the first with the strictly largest covariance sum
// (0 when nothing beats minus infinity) and writes the shifted segment into out[s0, s1),
// vacated positions repeating the segment's end value. Reads and writes nothing outside
// the segment; out may be x. Allocates nothing.
void shift_align_segment(const double* r, const double* x, double* out, int64_t s0, int64_t s1,
                         int32_t max_shift) noexcept;

// The shift that shift_align_segment applies to [s0, s1).
int64_t best_shift(const double* r, const double* x, int64_t s0, int64_t s1, int32_t max_shift) noexcept;

// Linear resampling of x[a, b) to c points into dst (c values): c = 1 takes x[a], c equal
// to b - a copies, an empty range gives zeros, a one-column range repeats its value.
void cow_resample(const double* x, int64_t a, int64_t b, int64_t c, double* dst) noexcept;

// Aligns the rows of X (rows x n, row-major) into out (same shape; may be X) by the mode of
// `state`, whose fitted reference has n values. Allocates its scratch once per call; throws
// std::bad_alloc, or std::length_error for scratch beyond what a vector can hold.
void align_rows(const AlignState& state, const double* X, double* out, int64_t rows, int64_t n);

// Cells of the (n + 1) x (n + 1) DTW cost table; std::length_error when that overflows.
size_t dtw_table_cells(int64_t n);

// Saved state of all four aligners: the fitted reference (one double array). Load reads
// n_features values (else 14); a reference given at creation must equal the loaded one
// element by element (else 14). The handle is unchanged on failure.
qmx_status_t align_state_save(const AlignState* state, qmx_state_writer_s* writer) noexcept;
qmx_status_t align_state_load(AlignState* state, qmx_state_reader_s* reader, int64_t n_features) noexcept;

qmx_status_t xcorr_align_state_save(const qmx_pp_xcorr_align_handle_t* handle, qmx_state_writer_s* writer) noexcept;
qmx_status_t xcorr_align_state_load(qmx_pp_xcorr_align_handle_t* handle, qmx_state_reader_s* reader,
                                    int64_t n_features) noexcept;
qmx_status_t icoshift_align_state_save(const qmx_pp_icoshift_align_handle_t* handle,
                                       qmx_state_writer_s* writer) noexcept;
qmx_status_t icoshift_align_state_load(qmx_pp_icoshift_align_handle_t* handle, qmx_state_reader_s* reader,
                                       int64_t n_features) noexcept;
qmx_status_t cow_align_state_save(const qmx_pp_cow_align_handle_t* handle, qmx_state_writer_s* writer) noexcept;
qmx_status_t cow_align_state_load(qmx_pp_cow_align_handle_t* handle, qmx_state_reader_s* reader,
                                  int64_t n_features) noexcept;
qmx_status_t dtw_align_state_save(const qmx_pp_dtw_align_handle_t* handle, qmx_state_writer_s* writer) noexcept;
qmx_status_t dtw_align_state_load(qmx_pp_dtw_align_handle_t* handle, qmx_state_reader_s* reader,
                                  int64_t n_features) noexcept;

// ---- Reference spectrum, shared by the aligners and the local MSC families ----

// The fitted reference for X (a checked contiguous f64 view): the given reference when
// there is one (3 when its length is not X's column count; X's rows are then not read),
// else the column means of X (each column summed over the rows in order, then divided by
// the row count: NaN with no rows). Throws std::bad_alloc.
qmx_status_t fit_reference(const std::vector<double>& given, bool has_given, const qmx_matrix_view_t& X,
                           std::vector<double>& reference);

// Reads a saved reference of n_features values; a given one must match it exactly
// (numeric equality, so NaN never matches). 14 on any refusal. Throws std::bad_alloc.
qmx_status_t load_reference(qmx_state_reader_s* reader, int64_t n_features, const std::vector<double>& given,
                            bool has_given, std::vector<double>& reference);

}  // namespace qmx::pp::advanced

struct qmx_pp_xcorr_align_handle : qmx::pp::advanced::AlignState {};
struct qmx_pp_icoshift_align_handle : qmx::pp::advanced::AlignState {};
struct qmx_pp_cow_align_handle : qmx::pp::advanced::AlignState {};
struct qmx_pp_dtw_align_handle : qmx::pp::advanced::AlignState {};
