// Shared pieces of the single-fit selection tests (SPA, VIP-SPA, T2-PLS, ST-PLS, WVC-PLS,
// randomization): the random SPA data, a request over a cut-off list, F32 copies for the
// mixed-type refusals, and the runner of check tables.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "fixtures/single_fit_selection_refs.hpp"
#include "selection/selection_test_support.hpp"

namespace selection_test {

// The random X and y of the SPA and VIP-SPA references.
struct SpaReference {
  qmx_matrix_view_t X = rowmajor(single_fit_refs::kSpaX, single_fit_refs::kSpaN, single_fit_refs::kSpaP);
  qmx_matrix_view_t Y = rowmajor(single_fit_refs::kSpaY, single_fit_refs::kSpaN, 1);
};

// A valid T2-PLS or ST-PLS request over 10 rows, 6 columns and 2 targets, with cut-offs
// both methods accept.
struct PathRequest {
  pls_test::Data data = pls_test::make_data(10, 6, 2, 6);
  qmx_matrix_view_t X = data.x_view();
  qmx_matrix_view_t Y = data.y_view();
  ValidationPlan plan = kfold(10, 5);
  Config config = nipals(2);
  std::vector<double> levels = {0.05, 0.5};
  int min_selected = 2;
  std::vector<float> f32;
};

// A row-major F32 view over `store`, filled from `src`.
inline qmx_matrix_view_t f32_view(std::vector<float>& store, const std::vector<double>& src, int64_t rows,
                                  int64_t cols) {
  store.assign(src.begin(), src.end());
  return qmx_matrix_view_t{store.data(), rows, cols, cols, 1, QMX_DTYPE_F32, 0};
}

// One row of a check table: how the valid request is spoiled, and the status and text
// that must come back.
template <class Request>
struct CheckCase {
  const char* name;
  std::function<void(Request&)> spoil;
  qmx_status_t status;
  const char* message;
};

// Runs every case on a fresh request and context; `call` makes the selection (and checks
// its record was left empty) and returns the status.
template <class Request, class Call>
void run_check_cases(const std::vector<CheckCase<Request>>& cases, Call call) {
  for (const CheckCase<Request>& c : cases) {
    Request r;
    c.spoil(r);
    Context ctx;
    EXPECT_EQ(call(r, ctx, std::string(c.name)), c.status) << c.name;
    EXPECT_STREQ(ctx.error, c.message) << c.name;
  }
}

}  // namespace selection_test
