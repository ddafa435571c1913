// Shared pieces of the procedure tests: a procedure run by id with its container owned,
// fit-input records built from a row's own input codes, and a bitwise comparison of two
// containers.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "capi/capi_test_support.hpp"
#include "core/context.hpp"
#include "core/method_result.hpp"
#include "estimator_support.hpp"
#include "virazo.h"

namespace procedure_test {

using estimator_test::Settings;

struct ResultFree {
  void operator()(qmx_method_result_s* r) const noexcept { qmx_method_result_destroy(r); }
};
using Result = std::unique_ptr<qmx_method_result_s, ResultFree>;

struct Outcome {
  // Starts as a failure, so an Outcome that was not filled in cannot be taken for a success.
  qmx_status_t status = QMX_STATUS_INTERNAL_ERROR;
  Result result;
  std::string error;
};

// `with_context` false runs without one (no message then).
inline Outcome run(const char* method_id, const Settings& settings, const qmx_fit_inputs_v1_t& inputs,
                   bool with_context = true) {
  const estimator_test::ParamsPtr params = estimator_test::make_params(method_id, settings);
  // A new context per run, so no text from an earlier failure can show up in this one's error.
  qmx_context_s ctx;
  qmx_method_result_s* raw = nullptr;
  Outcome o;
  o.status = qmx_procedure_run(with_context ? &ctx : nullptr, estimator_test::index_of(method_id), params.get(),
                               &inputs, &raw);
  o.result.reset(raw);
  // Copied out because ctx ends with this function. Without a context the library has nowhere to
  // write, and this is the text a new context starts with.
  o.error = ctx.error;
  // The rule that a failed run hands back no container is checked here for the callers that do not
  // test it themselves.
  if (o.status != QMX_STATUS_OK) {
    EXPECT_EQ(raw, nullptr) << method_id;
  }
  return o;
}

// Deterministic smooth positive spectra with a little per-cell variation, and targets
// that depend on them: enough rank for every statistic here.
struct Data {
  int64_t n = 0, p = 0, q = 0;
  std::vector<double> X, Y, axis;
  std::vector<int64_t> groups, folds;
  qmx_matrix_view_t Xv{}, Yv{};

  Data(int64_t rows, int64_t cols, int64_t targets) : n(rows), p(cols), q(targets) {
    X = estimator_test::spectra(n, p);
    for (int64_t i = 0; i < n; ++i) {
      for (int64_t j = 0; j < p; ++j) X[static_cast<size_t>(i * p + j)] += 0.01 * std::sin(1.7 * (i + 1) * (j + 2));
    }
    Y.resize(static_cast<size_t>(n * q));
    for (int64_t i = 0; i < n; ++i) {
      for (int64_t k = 0; k < q; ++k) {
        // Target k follows column k % p; the remainder keeps the index inside the row if there are
        // more targets than columns. The cosine term keeps y from being an exact multiple of X.
        Y[static_cast<size_t>(i * q + k)] = X[static_cast<size_t>(i * p + (k % p))] * 3.0 + 0.1 * std::cos(i + k);
      }
    }
    for (int64_t j = 0; j < p; ++j) axis.push_back(1100.0 + 20.0 * static_cast<double>(j));
    for (int64_t i = 0; i < n; ++i) {
      // Groups are pairs of neighbouring rows (0, 0, 1, 1, ...), with a single row in the last
      // group when n is odd. Folds cycle 0, 1, 2.
      groups.push_back(i / 2);
      folds.push_back(i % 3);
    }
    // The views hold raw pointers into X and Y, so they are made once both vectors have their
    // final size.
    Xv = estimator_test::rowmajor(X.data(), n, p);
    Yv = estimator_test::rowmajor(Y.data(), n, q);
  }
  // A copy's views would still point into the source's buffers. Deleting the copy operations also
  // stops implicit moves.
  Data(const Data&) = delete;
  Data& operator=(const Data&) = delete;

  // X alone.
  qmx_fit_inputs_v1_t bare() const { return estimator_test::inputs_for(&Xv); }
  // Every input the row declares (optional or required), none that it does not.
  qmx_fit_inputs_v1_t for_row(const char* method_id, const qmx_matrix_view_t* target = nullptr) const {
    // The id must be in the method table: the row is dereferenced without a check.
    const qmx::estimator::MethodSpec& row = *qmx::estimator::method_at(qmx::estimator::method_index(method_id));
    qmx_fit_inputs_v1_t in = bare();
    using qmx::estimator::kInputNone;
    if (row.inputs[qmx::estimator::kInputY] != kInputNone) in.y = &Yv;
    if (row.inputs[qmx::estimator::kInputGroups] != kInputNone) {
      in.groups = groups.data();
      in.n_groups = n;
    }
    if (row.inputs[qmx::estimator::kInputAxis] != kInputNone) {
      in.axis = axis.data();
      in.n_axis = p;
    }
    if (row.inputs[qmx::estimator::kInputTargetDomain] != kInputNone) in.target_domain = target;
    if (row.inputs[qmx::estimator::kInputFoldIds] != kInputNone) {
      in.fold_ids = folds.data();
      in.n_fold_ids = n;
    }
    return in;
  }
};

using capi_test::entry_kinds;

// Compares bytes, so a NaN equals a NaN of the same bits and 0.0 differs from -0.0, both unlike
// ==. Empty vectors skip memcmp, since their data pointer may be null.
inline bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// Equal entries of equal kinds, names, shapes and bits.
inline void expect_same_container(const qmx_method_result_s* got, const qmx_method_result_s* want) {
  ASSERT_NE(got, nullptr);
  ASSERT_NE(want, nullptr);
  // Equal counts, together with finding each wanted name below, rule out extra entries in got.
  ASSERT_EQ(got->double_matrices.size(), want->double_matrices.size());
  for (const auto& [name, values] : want->double_matrices) {
    const auto it = got->double_matrices.find(name);
    ASSERT_NE(it, got->double_matrices.end()) << name;
    EXPECT_TRUE(same_bits(it->second, values)) << name;
    EXPECT_EQ(got->shapes.at(name), want->shapes.at(name)) << name;
  }
  EXPECT_EQ(got->int_vectors, want->int_vectors);
  EXPECT_EQ(got->int64_vectors, want->int64_vectors);
  ASSERT_EQ(got->scalars.size(), want->scalars.size());
  for (const auto& [name, value] : want->scalars) {
    const auto it = got->scalars.find(name);
    ASSERT_NE(it, got->scalars.end()) << name;
    EXPECT_EQ(std::memcmp(&it->second, &value, sizeof value), 0) << name;
  }
}

}  // namespace procedure_test
