// The linear regression heads of the superblock and chain models (Ridge, PLS, Ridge-PLS)
// and their predictions. A head maps a row z of its design to z coef + intercept.
#pragma once

#include <cstdint>
#include <vector>

#include "core/context.hpp"
#include "virazo/common.h"

namespace qmx::core::zad {

// One candidate head and its hyper-parameters.
struct HeadSpec {
  int32_t kind = 0;       // 0 Ridge, 1 PLS, any other value Ridge-PLS
  bool center_x = true;   // Ridge-PLS only
  bool center_y = true;   // Ridge: Y means as intercept; PLS, Ridge-PLS: centre Y inside the fit
  int32_t n_components = 0;
  double lambda = 0.0;    // Ridge penalty or Ridge-PLS ridge lambda
};

struct Head {
  std::vector<double> coef;       // w x q, row-major
  std::vector<double> intercept;  // q
};

// Fits `head` on Z (n x w) and Y (n x q), both dense row-major, unscaled. Returns the status
// of the underlying fit with its message; on failure `head` is unspecified.
qmx_status_t fit_head(Context& ctx, const HeadSpec& spec, const std::vector<double>& Z, int64_t n, int64_t w,
                      const std::vector<double>& Y, int64_t q, Head& head);

// Row i of Z (rows.size() x w) predicted into row rows[i] of the n x q matrix `out`: entry t
// is (sum over k in order of Z[i][k] coef[k][t]) + intercept[t].
void predict_rows(const std::vector<double>& Z, int64_t w, const Head& head, int64_t q,
                  const std::vector<uint64_t>& rows, std::vector<double>& out);

// X coef + intercept (n x q), each entry summed as predict_rows sums it.
std::vector<double> predict_input(const std::vector<double>& X, int64_t n, int64_t p, const std::vector<double>& coef,
                                  const std::vector<double>& intercept, int64_t q);

}  // namespace qmx::core::zad
