// What the ZAD-PLS and POP-PLS operator selections share: the request check over the
// views, bank, configuration and validation plan, the checked row copies, and the
// prediction and fold score of centred linear models.
#pragma once

#include <cstdint>
#include <vector>

#include "core/boundary.hpp"
#include "core/config.hpp"
#include "core/context.hpp"
#include "core/validation_plan.hpp"
#include "sweep/operator_bank.hpp"
#include "virazo/common.h"

namespace qmx::core::zad {

// The views (valid, F64 or F32, non-empty, equal row counts), the bank size, the component
// limit, SIMPLS regression in the configuration, and every fold of the plan on its own
// (non-empty lists, indices in range, no duplicate, no test row among the training rows).
// A row may be tested in several folds or in none.
qmx_status_t validate_request(Context& ctx, const Config& config, const OperatorBank& bank, const qmx_matrix_view_t& X,
                              const qmx_matrix_view_t& Y, const ValidationPlan& plan, int32_t max_components);

// The listed rows of a valid F64 or F32 view, in list order, as a dense row-major
// rows.size() x cols matrix. 1 for an index out of range or a NaN or infinity, `name`
// naming the copy; `out` then holds the rows copied so far and zeros.
qmx_status_t copy_rows(Context& ctx, const qmx_matrix_view_t& view, const std::vector<int64_t>& rows, const char* name,
                       std::vector<double>& out);
qmx_status_t copy_all_rows(Context& ctx, const qmx_matrix_view_t& view, const char* name, std::vector<double>& out);

// yhat[r][t] = y_mean[t] + sum over j of (x[r][j] - x_mean[j]) * B[j][t], the sum taken
// over j in order; x is n x p and B p x q, both row-major.
void predict_centred(const double* x, int64_t n, int64_t p, const double* x_mean, const double* B, int64_t q,
                     const double* y_mean, double* yhat);

// intercept[t] = y_mean[t] - sum over j of x_mean[j] * B[j][t], for either coefficient
// matrix of a selection (B p x q, row-major).
void intercept_of(const double* x_mean, const double* B, int64_t p, int64_t q, const double* y_mean, double* intercept);

// sqrt(sum over rows and targets of (yhat - y)^2 / (n * q)): the fold score of both
// selections, every prediction compared with the observation of its own row.
double fold_rmse(const double* y, const double* yhat, int64_t n, int64_t q);

// The frame of both selections: the record is reset on entry and after every failure,
// success empties the context's error text, and escaping exceptions become 9 or 255 with
// "... while <operation>".
template <class Result, class Run>
qmx_status_t run_selection(Context& ctx, const char* operation, Result& result, Run run) {
  result.reset();
  return guarded_operation(
      &ctx, operation, [&] { result.reset(); },
      [&] {
        const qmx_status_t s = run();
        if (s == QMX_STATUS_OK) {
          ctx.clear_error();
        } else {
          result.reset();
        }
        return s;
      });
}

}  // namespace qmx::core::zad
