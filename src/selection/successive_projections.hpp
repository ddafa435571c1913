// The projection step of the successive projections algorithm: columns of a dense
// row-major matrix compete by the norm they keep after projection onto the orthogonal
// complement of the columns already chosen (modified Gram-Schmidt, basis in choice order).
#pragma once

#include <cstdint>
#include <vector>

#include "core/config.hpp"
#include "core/context.hpp"
#include "virazo/common.h"

namespace qmx::core::selection {

// The opening both projection selections share, in order: the views and types of X and
// Y, "<method> matrices must be non-empty", X rows against Y rows, top_k in [1, p], the
// component count in [1, p].
qmx_status_t check_projection_request(Context& ctx, const Config& cfg, const qmx_matrix_view_t& X,
                                      const qmx_matrix_view_t& Y, int top_k, const char* method);

// The columns are reduced once per basis vector, as the basis grows, instead of against
// the whole basis at every step: each column meets the same basis vectors in the same
// order either way, so its residual and norm are the same bits.
class SuccessiveProjections {
 public:
  // Takes the n x m row-major columns; every column starts as a candidate. `sizes` holds
  // the size of each column for rounding purposes (see autoscale_columns); empty, each
  // column's own starting norm.
  SuccessiveProjections(std::vector<double> columns, int64_t n, int64_t m, std::vector<double> sizes = {});

  // Column c leaves the candidates. Its residual becomes the next unit basis vector, and
  // every column is reduced against it, unless its norm is within the rounding it carries:
  // gamma_k times the column's own size, k counting an n-term product and an update for
  // every basis vector it met (and the autoscaling). Column by column, so that a column in
  // units of its own beside the rest makes the same choices.
  void choose(int64_t c);

  // The candidate whose residual norm is largest, scanning in ascending order (a later
  // column wins only with a strictly greater norm; a NaN norm never wins), or -1 when
  // none does; `norm` receives its norm.
  int64_t best(double& norm);

 private:
  void compute_norms();

  int64_t n_, m_;
  std::vector<double> V_;        // n x m residuals
  std::vector<double> norm_;     // m residual norms, valid when norms_valid_
  std::vector<double> b_, d_;    // the newest basis vector (n), per-column projections (m)
  std::vector<uint8_t> chosen_;  // m
  std::vector<double> size_;     // m column sizes
  int64_t basis_ = 0;            // basis vectors so far
  bool norms_valid_ = false;
};

// Autoscales each column of the n x p row-major `Z` in place: mean = column sum (row
// order) / n, deviation sqrt(sum of squared centred values / (n - 1)). A column constant
// once centred (numerics::constant_once_centred: its spread within what centring rounds off
// its mean; a single row's too) is made exactly zero; one whose deviation is not finite is
// divided by its own unit (the power of two nearest its mean's magnitude) instead. Returns
// each column's size for rounding purposes: its centred norm with what centring rounded off
// it (numerics::centred_column_size), over its divisor; 0 for a constant column.
std::vector<double> autoscale_columns(std::vector<double>& Z, int64_t n, int64_t p);

}  // namespace qmx::core::selection
