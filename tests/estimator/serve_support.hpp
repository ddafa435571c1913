// What a fitted estimator makes of new rows, through every operation its capabilities
// name, with the context a test chooses (null included).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "estimator/adapter.hpp"
#include "estimator_support.hpp"
#include "virazo/estimator.h"

namespace estimator_test {

// Runs a fitted estimator on new rows through its C entry points and hands the results back as one
// flat vector of doubles. serve reads the capability bits and lets them decide which entry points
// to call; a sample filter returns early with its mask. Output buffers take their width from what
// the estimator reports and start at values that make an unwritten entry visible. A refused call
// is recorded by EXPECT and does not stop the helper, and error_or_none supplies its text even
// when the test passes a null context.
inline const char* error_or_none(const qmx_context_s* ctx) { return ctx != nullptr ? ctx->error : "(no context)"; }

inline std::vector<double> transform(qmx_context_s* ctx, const qmx_estimator_s* est, const std::vector<double>& X,
                                     int64_t rows, int64_t cols) {
  int64_t width = 0;
  EXPECT_EQ(qmx_estimator_transform_cols(est, &width), QMX_STATUS_OK);
  // Prefilled with -1.0 so that an entry the transform leaves unwritten does not pass for a
  // computed zero.
  std::vector<double> out(static_cast<size_t>(rows * width), -1.0);
  const qmx_matrix_view_t x = rowmajor(X.data(), rows, cols);
  const qmx_matrix_view_t o = rowmajor(out.data(), rows, width);
  EXPECT_EQ(qmx_estimator_transform(ctx, est, &x, &o), QMX_STATUS_OK) << error_or_none(ctx);
  return out;
}

// For a sample filter the keep mask (as doubles) with a target for those rows; otherwise its
// transform when it has one, followed by its scores, probabilities and labels when it
// classifies and its predictions when it predicts.
inline std::vector<double> serve(qmx_context_s* ctx, const qmx_estimator_s* est, const std::vector<double>& X,
                                 const std::vector<double>& y, int64_t rows, int64_t cols) {
  int32_t index = 0;
  uint64_t capabilities = 0;
  EXPECT_EQ(qmx_estimator_info(est, &index, &capabilities), QMX_STATUS_OK);
  const qmx_matrix_view_t x = rowmajor(X.data(), rows, cols);
  if ((capabilities & qmx::estimator::kCapApplyMask) != 0) {
    // Starts at 2, which is neither 0 nor 1, so a row the filter skips stays visible in the
    // returned doubles.
    std::vector<uint8_t> mask(static_cast<size_t>(rows), 2);
    // y must hold one value per row here; the other paths of this function never read it.
    const qmx_matrix_view_t t = rowmajor(y.data(), rows, 1);
    EXPECT_EQ(qmx_estimator_apply_mask(ctx, est, &x, &t, mask.data(), rows), QMX_STATUS_OK) << error_or_none(ctx);
    return std::vector<double>(mask.begin(), mask.end());
  }
  std::vector<double> out;
  if ((capabilities & qmx::estimator::kCapPredictLabels) != 0) {
    int64_t k = 0;
    EXPECT_EQ(qmx_estimator_n_outputs(est, &k), QMX_STATUS_OK);
    std::vector<double> scores(static_cast<size_t>(rows * k), -1.0);
    const qmx_matrix_view_t o = rowmajor(scores.data(), rows, k);
    EXPECT_EQ(qmx_estimator_decision_function(ctx, est, &x, &o), QMX_STATUS_OK) << error_or_none(ctx);
    out = scores;
    if ((capabilities & qmx::estimator::kCapPredictProba) != 0) {
      // The probabilities overwrite the scores through the same rows x k view, which loses nothing
      // because out already holds a copy of the scores.
      EXPECT_EQ(qmx_estimator_predict_proba(ctx, est, &x, &o), QMX_STATUS_OK) << error_or_none(ctx);
      out.insert(out.end(), scores.begin(), scores.end());
    }
    // Labels come back as int64 and are widened to double when appended, which is exact up to 2^53
    // in magnitude.
    std::vector<int64_t> labels(static_cast<size_t>(rows), -1);
    EXPECT_EQ(qmx_estimator_predict_labels(ctx, est, &x, labels.data(), rows), QMX_STATUS_OK) << error_or_none(ctx);
    out.insert(out.end(), labels.begin(), labels.end());
  }
  if ((capabilities & qmx::estimator::kCapTransform) != 0) out = transform(ctx, est, X, rows, cols);
  if ((capabilities & qmx::estimator::kCapPredict) != 0) {
    int64_t width = 0;
    EXPECT_EQ(qmx_estimator_n_outputs(est, &width), QMX_STATUS_OK);
    std::vector<double> predicted(static_cast<size_t>(rows * width), -1.0);
    const qmx_matrix_view_t o = rowmajor(predicted.data(), rows, width);
    EXPECT_EQ(qmx_estimator_predict(ctx, est, &x, &o), QMX_STATUS_OK) << error_or_none(ctx);
    out.insert(out.end(), predicted.begin(), predicted.end());
  }
  return out;
}

}  // namespace estimator_test
