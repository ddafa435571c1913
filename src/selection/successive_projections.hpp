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

// At or below this, in the unit of the longest starting column, a residual norm counts as
// vanished: the column adds nothing to the basis.
inline constexpr double kProjectionNormFloor = 2.220446049250313e-16;

// The columns are reduced once per basis vector, as the basis grows, instead of against
// the whole basis at every step: each column meets the same basis vectors in the same
// order either way, so its residual and norm are the same bits.
class SuccessiveProjections {
 public:
  // Takes the n x m row-major columns; every column starts as a candidate. A residual
  // norm has vanished at or below kProjectionNormFloor in the unit of the longest column's
  // norm, so that columns in any units make the same choices.
  SuccessiveProjections(std::vector<double> columns, int64_t n, int64_t m);

  // Column c leaves the candidates. Its residual, when its norm is above the floor,
  // becomes the next unit basis vector and every column is reduced against it.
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
  bool norms_valid_ = false;
  double norm_floor_ = 0.0;
};

// Autoscales each column of the n x p row-major `Z` in place: mean = column sum (row
// order) / n, deviation sqrt(sum of squared centred values / (n - 1)); a deviation that
// is not finite or not above `sd_floor` becomes 1 (so does every deviation for n = 1).
// The floor and that 1 are in the unit of Z's values (the power of two nearest the largest
// column mean or deviation), so the result is the same for Z in any units.
void autoscale_columns(std::vector<double>& Z, int64_t n, int64_t p, double sd_floor);

}  // namespace qmx::core::selection
