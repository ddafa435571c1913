// Problems and helpers shared by the ZAD-PLS and POP-PLS selection tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "core/context.hpp"
#include "core/validation_plan.hpp"
#include "fixtures/zad_selection_ref.hpp"
#include "sweep/operator_bank.hpp"
#include "zad/pop_pls_selection.hpp"
#include "zad/zad_pls_selection.hpp"

namespace zad_sel_test {

using qmx::core::Config;
using qmx::core::Context;
using qmx::core::OperatorBank;
using qmx::core::OperatorEntry;
using qmx::core::ValidationFold;
using qmx::core::ValidationPlan;

inline qmx_matrix_view_t view(const double* data, int64_t rows, int64_t cols) {
  return qmx_matrix_view_t{const_cast<double*>(data), rows, cols, cols, 1, QMX_DTYPE_F64, 0};
}

inline Config simpls_config() {
  Config c;
  c.solver = QMX_SOLVER_SIMPLS;
  return c;
}

inline OperatorBank bank(std::vector<OperatorEntry> entries) {
  OperatorBank b;
  b.entries = std::move(entries);
  return b;
}

inline OperatorEntry identity() { return {QMX_OPERATOR_IDENTITY, {}}; }
inline OperatorEntry savgol(double w, double m) { return {QMX_OPERATOR_SAVGOL_SMOOTH, {w, m}}; }
inline OperatorEntry savgol_derivative(double w, double m, double d) {
  return {QMX_OPERATOR_SAVGOL_DERIVATIVE, {w, m, d}};
}
inline OperatorEntry detrend(double degree) { return {QMX_OPERATOR_DETREND, {degree}}; }
inline OperatorEntry snv() { return {QMX_OPERATOR_SNV, {}}; }

template <class Result>
struct Selection {
  qmx_status_t status;
  std::string message;
  Result result;
};

template <class Result>
using SelectFn = qmx_status_t (*)(Context&, const Config&, const OperatorBank&, const qmx_matrix_view_t&,
                                  const qmx_matrix_view_t&, const ValidationPlan&, int32_t, Result&);

// One selection on a context whose text starts non-empty (success must empty it) and a
// record that starts filled (every failure must reset it).
template <class Result>
Selection<Result> run(SelectFn<Result> select, const Config& config, const OperatorBank& b, const qmx_matrix_view_t& X,
                      const qmx_matrix_view_t& Y, const ValidationPlan& plan, int32_t K) {
  Context ctx;
  ctx.set_error("stale");
  Selection<Result> r;
  r.result.n_operators = 9;
  r.result.operator_kinds.assign(2, 1);
  r.result.predictions.assign(3, 1.0);
  r.status = select(ctx, config, b, X, Y, plan, K, r.result);
  r.message = ctx.error;
  return r;
}

inline Selection<qmx::core::ZadGlobalSelectionResult> select_zad(const Config& config, const OperatorBank& b,
                                                                 const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                                                                 const ValidationPlan& plan, int32_t K) {
  return run(SelectFn<qmx::core::ZadGlobalSelectionResult>{qmx::core::select_zad_global}, config, b, X, Y, plan, K);
}

inline Selection<qmx::core::ZadPerComponentSelectionResult> select_pop(const Config& config, const OperatorBank& b,
                                                                       const qmx_matrix_view_t& X,
                                                                       const qmx_matrix_view_t& Y,
                                                                       const ValidationPlan& plan, int32_t K) {
  return run(SelectFn<qmx::core::ZadPerComponentSelectionResult>{qmx::core::select_zad_per_component}, config, b, X, Y,
             plan, K);
}

// The state every failure leaves the record in.
template <class Result>
bool is_reset(const Result& r) {
  return r.n_operators == 0 && r.max_components == 0 && r.best_score == 0.0 && r.operator_kinds.empty() &&
         r.predictions.empty() && r.coefficients.empty() && r.input_coefficients.empty() && r.intercept.empty();
}

// The reference bank: identity, Savitzky-Golay (5, 2), its (11, 2) first derivative, linear detrend.
inline OperatorBank reference_bank() {
  return bank({identity(), savgol(5, 2), savgol_derivative(11, 2, 1), detrend(1)});
}

// Fold f tests the rows i with i mod n_folds == f and trains on the others, ascending.
inline ValidationPlan interleaved_plan(int64_t n, int64_t n_folds) {
  ValidationPlan plan;
  plan.n_samples = n;
  plan.folds.resize(static_cast<size_t>(n_folds));
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t f = 0; f < n_folds; ++f) (i % n_folds == f ? plan.folds[f].test : plan.folds[f].train).push_back(i);
  }
  return plan;
}

// The reference data: X (kN x kP) and the first q columns of Y.
struct Reference {
  int64_t q;
  std::vector<double> Y;
  ValidationPlan plan = interleaved_plan(zad_selection_ref::kN, zad_selection_ref::kFolds);

  explicit Reference(int64_t targets) : q(targets) {
    for (int64_t i = 0; i < zad_selection_ref::kN; ++i) {
      for (int64_t t = 0; t < q; ++t) Y.push_back(zad_selection_ref::kY[i * 2 + t]);
    }
  }
  qmx_matrix_view_t x_view() const { return view(zad_selection_ref::kX, zad_selection_ref::kN, zad_selection_ref::kP); }
  qmx_matrix_view_t y_view() const { return view(Y.data(), zad_selection_ref::kN, q); }
};

// y = intercept + x B for every row of X (n x p) with B p x q.
inline std::vector<double> affine(const double* X, int64_t n, int64_t p, const std::vector<double>& B,
                                  const std::vector<double>& intercept) {
  const int64_t q = static_cast<int64_t>(intercept.size());
  std::vector<double> out(static_cast<size_t>(n * q));
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t t = 0; t < q; ++t) {
      double s = intercept[t];
      for (int64_t j = 0; j < p; ++j) s += X[i * p + j] * B[j * q + t];
      out[i * q + t] = s;
    }
  }
  return out;
}

// A small general problem for status and edge cases: smooth rows, two targets.
struct Small {
  int64_t n = 12, p = 8, q = 2;
  std::vector<double> X, Y;
  ValidationPlan plan = interleaved_plan(12, 3);
  Small() {
    for (int64_t i = 0; i < n; ++i) {
      for (int64_t j = 0; j < p; ++j) X.push_back(1.0 + 0.1 * i + std::sin(0.7 * j + 0.9 * i) + 0.05 * j * (i % 3));
      Y.push_back(std::cos(0.9 * i) + 0.2 * i);
      Y.push_back(0.3 * i - std::sin(0.5 * i));
    }
  }
  qmx_matrix_view_t x_view() const { return view(X.data(), n, p); }
  qmx_matrix_view_t y_view() const { return view(Y.data(), n, q); }
};

}  // namespace zad_sel_test
