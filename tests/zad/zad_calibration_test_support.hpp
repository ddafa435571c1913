// Operator chains, data and a call wrapper shared by the ZAD calibration tests.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "sweep/operator_bank.hpp"
#include "virazo.h"

namespace zad_cal_test {

using qmx::core::OperatorBank;
using qmx::core::OperatorEntry;

// The view borrows v's storage in row-major order, so element (i, j) sits at i * cols + j and v
// must outlive the view. The const_cast lets one helper serve inputs and outputs; writing through
// it is valid only when the vector itself is not const.
inline qmx_matrix_view_t view(const std::vector<double>& v, int64_t rows, int64_t cols) {
  return qmx_matrix_view_t{const_cast<double*>(v.data()), rows, cols, cols, 1, QMX_DTYPE_F64, 0};
}

inline OperatorEntry identity() { return {QMX_OPERATOR_IDENTITY, {}}; }
inline OperatorEntry savgol(double w, double m) { return {QMX_OPERATOR_SAVGOL_SMOOTH, {w, m}}; }
inline OperatorEntry savgol_derivative(double w, double m, double d) {
  return {QMX_OPERATOR_SAVGOL_DERIVATIVE, {w, m, d}};
}
inline OperatorEntry detrend() { return {QMX_OPERATOR_DETREND, {}}; }
inline OperatorEntry whittaker() { return {QMX_OPERATOR_WHITTAKER, {}}; }
// The encoding node: window, components, overlap, scale flag.
inline OperatorEntry node(double w, double m, double o, double s) { return {QMX_OPERATOR_NONE, {w, m, o, s}}; }

// A bank holding the chains one after the other, with their offsets.
struct Chains {
  OperatorBank bank;
  // Chain c covers bank entries offsets[c] up to but excluding offsets[c + 1]. Chains of one and
  // two operators give {0, 1, 3}; an empty chain repeats the previous offset. The leading 0 is why
  // count() subtracts one.
  std::vector<int32_t> offsets{0};

  Chains(std::initializer_list<std::vector<OperatorEntry>> chains) {
    for (const std::vector<OperatorEntry>& chain : chains) {
      bank.entries.insert(bank.entries.end(), chain.begin(), chain.end());
      offsets.push_back(static_cast<int32_t>(bank.entries.size()));
    }
  }
  int32_t count() const { return static_cast<int32_t>(offsets.size()) - 1; }
};

// Smooth spectra with a scatter factor and an offset; y follows the first band.
inline void spectra(int64_t n, int64_t p, std::vector<double>& X, std::vector<double>& y, double seed = 0.0) {
  X.assign(static_cast<size_t>(n * p), 0.0);
  y.assign(static_cast<size_t>(n), 0.0);
  for (int64_t i = 0; i < n; ++i) {
    // c1 stays within 0.2 to 1.0 and c2 within 0.2 to 0.8, so neither band vanishes from a row.
    const double c1 = 0.6 + 0.4 * std::sin(1.7 * i + seed);
    const double c2 = 0.5 + 0.3 * std::cos(2.3 * i + 0.5 * seed);
    const double scatter = 1.0 + 0.2 * std::sin(0.9 * i + seed);
    // The seed does not enter here or in the cosine term of y, so a new seed changes y only
    // through c1.
    const double offset = 0.1 * std::cos(1.3 * i);
    for (int64_t j = 0; j < p; ++j) {
      const double t = static_cast<double>(j) / static_cast<double>(p);
      const double bands = c1 * std::exp(-std::pow((t - 0.3) / 0.08, 2)) + c2 * std::exp(-std::pow((t - 0.7) / 0.1, 2));
      X[i * p + j] = scatter * bands + offset + 0.01 * std::sin(3.1 * i * j + seed);
    }
    y[i] = 2.0 * c1 + 0.05 * std::cos(5.0 * i);
  }
}

// Everything one exported fit takes; capacities default to the exact sizes.
struct Request {
  std::vector<double> X;
  int64_t n = 0, p = 0;
  std::vector<double> y;
  int64_t y_cols = 1;
  Chains chains{{identity()}};
  std::vector<int32_t> branches{0};
  std::vector<int32_t> folds;
  int32_t n_folds = 5;
  int32_t head = 1;
  int32_t fast = 0;
  int32_t rank = 3;
  std::vector<double> alphas{0.1, 1.0};

  int32_t n_params() const { return head == 0 ? pls_components : static_cast<int32_t>(alphas.size()); }
  // With fast equal to 1 the table has one score per parameter; otherwise one per parameter,
  // branch and chain. Two alphas, three branches and two chains give 12 scores, or 2 in fast mode.
  // Widening the first factor keeps the product in 64 bits.
  int64_t n_scores() const {
    return fast == 1 ? n_params() : int64_t{n_params()} * static_cast<int64_t>(branches.size()) * chains.count();
  }
  int32_t pls_components = 4;
};

inline Request request(int64_t n, int64_t p, int32_t n_folds = 5) {
  Request r;
  r.n = n;
  r.p = p;
  spectra(n, p, r.X, r.y);
  r.n_folds = n_folds;
  // Rows are dealt to folds in turn: seven rows in five folds get 0, 1, 2, 3, 4, 0, 1. n_folds
  // must be nonzero here, so a test of a zero count has to change the field afterwards.
  for (int64_t i = 0; i < n; ++i) r.folds.push_back(static_cast<int32_t>(i % n_folds));
  return r;
}

struct Outcome {
  qmx_status_t status = QMX_STATUS_OK;
  std::string message;
  std::vector<double> coefficients, state, scores;
  std::array<int32_t, 3> selection{-1, -1, -1};
};

inline constexpr double kSentinel = -12345.0;
inline constexpr const char* kPreviousMessage = "previous message";
inline constexpr const char* kFitFailed =
    "ZAD calibration failed; check folds, branch/operator parameters and numerical rank";

// Runs the exported fit; outputs start as sentinels so unwritten outputs show.
inline Outcome fit(const Request& r) {
  Outcome o;
  // At least one element is allocated even when p is zero or negative, which keeps a negative p
  // from becoming a huge size. The call below still receives the unadjusted p.
  o.coefficients.assign(static_cast<size_t>(r.p > 0 ? r.p : 1), kSentinel);
  o.state.assign(static_cast<size_t>(2 * r.p + 2), kSentinel);
  o.scores.assign(static_cast<size_t>(r.n_scores() > 0 ? r.n_scores() : 1), kSentinel);
  qmx_context_s ctx;
  // A message set beforehand lets a test tell whether the fit replaced, cleared or kept the
  // context's error text.
  ctx.set_error(kPreviousMessage);
  const qmx_matrix_view_t X = view(r.X, r.n, r.p);
  const qmx_matrix_view_t Y = view(r.y, r.n, r.y_cols);
  // The count after the alphas pointer is n_params(), so with head 0 it carries pls_components,
  // whatever the length of alphas.
  o.status = qmx_model_selection_zad_calibration_fit(
      &ctx, &X, &Y, &r.chains.bank, r.chains.offsets.data(), r.chains.count(), r.branches.data(),
      static_cast<int32_t>(r.branches.size()), r.folds.data(), r.n_folds, r.head, r.fast, r.rank,
      r.alphas.empty() ? nullptr : r.alphas.data(), r.n_params(), o.coefficients.data(), r.p, o.state.data(),
      2 * r.p + 2, o.scores.data(), r.n_scores(), o.selection.data());
  o.message = ctx.error;
  return o;
}

// Predictions of rows through the exported predict.
inline std::vector<double> predict(const std::vector<double>& X, int64_t rows, int64_t p, int32_t branch,
                                   const Outcome& o) {
  std::vector<double> out(static_cast<size_t>(rows), kSentinel);
  const qmx_matrix_view_t Xv = view(X, rows, p);
  const qmx_matrix_view_t ov = view(out, rows, 1);
  const qmx_status_t s = qmx_model_selection_zad_calibration_predict(
      &Xv, branch, o.coefficients.data(), static_cast<int64_t>(o.coefficients.size()), o.state.data(),
      static_cast<int64_t>(o.state.size()), &ov);
  // A failed call returns an empty vector, so check the size before indexing; zero rows also give
  // an empty result.
  if (s != QMX_STATUS_OK) out.clear();
  return out;
}

}  // namespace zad_cal_test
