// Data, banks and a call wrapper shared by the superblock and chain Ridge-PLS tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/method_result.hpp"
#include "fixtures/zad_superblock_ref.hpp"
#include "rng/splitmix64.hpp"
#include "sweep/operator_bank.hpp"
#include "zad/zad_selection_test_support.hpp"

namespace superblock_test {

using qmx::core::Context;
using qmx::core::MethodResult;
using qmx::core::OperatorEntry;

using zad_sel_test::affine;
using zad_sel_test::detrend;
using zad_sel_test::identity;
using zad_sel_test::savgol;
using zad_sel_test::savgol_derivative;
using zad_sel_test::view;

inline OperatorEntry difference(double order) { return {QMX_OPERATOR_FINITE_DIFFERENCE, {order}}; }
inline OperatorEntry gaussian(double sigma) { return {QMX_OPERATOR_GAUSSIAN, {sigma}}; }

// The reference bank of gen_zad_superblock.py, in its order.
inline std::vector<OperatorEntry> reference_bank() {
  return {identity(), savgol(7, 2), savgol_derivative(9, 2, 1), difference(1), detrend(1), gaussian(2.0)};
}

// The bank the estimator rows build from their defaults, in its order.
inline std::vector<OperatorEntry> estimator_bank() {
  return {identity(),
          detrend(1),
          detrend(2),
          savgol(5, 2),
          savgol(7, 2),
          savgol_derivative(7, 2, 1),
          savgol_derivative(11, 2, 2),
          {QMX_OPERATOR_NORRIS_WILLIAMS, {5, 5, 1}},
          difference(1)};
}

// Row i in fold i mod k.
inline std::vector<int32_t> interleaved_ids(int64_t n, int32_t k) {
  std::vector<int32_t> ids(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) ids[static_cast<size_t>(i)] = static_cast<int32_t>(i % k);
  return ids;
}

// The reference X and the first q columns of Y.
struct Reference {
  int64_t n = zad_superblock_ref::kN, p = zad_superblock_ref::kP, q;
  std::vector<double> X, Y;
  std::vector<int32_t> fold_ids = interleaved_ids(zad_superblock_ref::kN, zad_superblock_ref::kFolds);

  explicit Reference(int64_t targets)
      : q(targets), X(zad_superblock_ref::kX, zad_superblock_ref::kX + zad_superblock_ref::kN * zad_superblock_ref::kP) {
    for (int64_t i = 0; i < n; ++i) {
      for (int64_t t = 0; t < q; ++t) Y.push_back(zad_superblock_ref::kY[i * 2 + t]);
    }
  }
  qmx_matrix_view_t x_view() const { return view(X.data(), n, p); }
  qmx_matrix_view_t y_view() const { return view(Y.data(), n, q); }
};

// A small rough problem for checks and edge cases: n rows, p columns of full rank, two targets.
struct Small {
  int64_t n, p, q = 2;
  std::vector<double> X, Y;
  Small(int64_t rows = 12, int64_t cols = 10) : n(rows), p(cols) {
    qmx::rng::SplitMix64 rng(5);
    for (int64_t i = 0; i < n; ++i) {
      for (int64_t j = 0; j < p; ++j) X.push_back(1.0 + 0.1 * i + std::sin(0.7 * j + 0.9 * i) + rng.next_double());
      Y.push_back(std::cos(0.9 * i) + 0.2 * i);
      Y.push_back(0.3 * i - std::sin(0.5 * i));
    }
  }
  qmx_matrix_view_t x_view() const { return view(X.data(), n, p); }
  qmx_matrix_view_t y_view() const { return view(Y.data(), n, q); }
};

// One fit on a context whose text starts non-empty and a container holding one foreign
// entry: success must empty the text and keep the foreign entry, failure must leave the
// container exactly as it was.
struct Fit {
  qmx_status_t status;
  std::string message;
  MethodResult out;
};

template <class Call>
Fit run_fit(Call call) {
  Fit f;
  Context ctx;
  ctx.set_error("stale");
  f.out.scalars["caller"] = 1.0;
  f.status = call(ctx, f.out);
  f.message = ctx.error;
  return f;
}

inline bool untouched(const MethodResult& out) {
  return out.scalars.size() == 1 && out.scalars.count("caller") == 1 && out.double_matrices.empty() &&
         out.int_vectors.empty() && out.int64_vectors.empty() && out.shapes.empty();
}

inline const std::vector<double>& matrix(const MethodResult& out, const char* name) {
  static const std::vector<double> kEmpty;
  const auto it = out.double_matrices.find(name);
  return it == out.double_matrices.end() ? kEmpty : it->second;
}

inline std::pair<int64_t, int64_t> shape(const MethodResult& out, const char* name) {
  const auto it = out.shapes.find(name);
  return it == out.shapes.end() ? std::pair<int64_t, int64_t>{-1, -1} : it->second;
}

}  // namespace superblock_test
