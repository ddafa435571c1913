// The table the frame tests run over: one case per method-result fit, with the pointers it
// requires, a call with valid arguments and one its algorithm refuses. The tests are
// defined in wrapper_frame_test.cpp; each test file adds its fits as an instantiation of
// WrapperFrame.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "capi_test_support.hpp"
#include "core/config.hpp"

namespace capi_frame {

// The pointer arguments a fit may require, apart from the context and the out-pointer.
enum Slot { kConfig, kX, kY, kBlocks, kCounts, kWeights, kGroups, kLabels, kTimes, kEvents, kBlockSizes, kTarget };

constexpr int64_t kN = 18, kP = 6;

struct Args {
  qmx_context_s* ctx;
  const qmx_config_s* config;
  const qmx_matrix_view_t* X;
  const qmx_matrix_view_t* Y;
  const qmx_matrix_view_t* blocks;  // three blocks of two columns
  const int32_t* counts;            // one per block
  const double* weights;            // one per row
  const int32_t* groups;            // one per column
  const int32_t* labels;            // one class id per row, three classes
  const double* times;              // one survival time per row
  const int32_t* events;            // one event indicator per row
  const int64_t* block_sizes;       // the widths of the three blocks
  const qmx_matrix_view_t* target;  // kN x kP rows of another domain

  Args without(Slot s) const {
    Args a = *this;
    switch (s) {
      case kConfig: a.config = nullptr; break;
      case kX: a.X = nullptr; break;
      case kY: a.Y = nullptr; break;
      case kBlocks: a.blocks = nullptr; break;
      case kCounts: a.counts = nullptr; break;
      case kWeights: a.weights = nullptr; break;
      case kGroups: a.groups = nullptr; break;
      case kLabels: a.labels = nullptr; break;
      case kTimes: a.times = nullptr; break;
      case kEvents: a.events = nullptr; break;
      case kBlockSizes: a.block_sizes = nullptr; break;
      case kTarget: a.target = nullptr; break;
    }
    return a;
  }
};

using Call = qmx_status_t (*)(const Args&, qmx_method_result_s** out);

// How a container's "predictions" relate to its affine entries.
enum class Affine {
  kNone,        // not marked as an affine predictor
  kRecomputed,  // y_mean + (X - x_mean) B from the entries, bit for bit
  kFitted,      // the fit's own predictions of the same affine model
};

struct Case {
  const char* name;
  Affine affine;
  std::vector<Slot> required;
  Call fit;      // with valid arguments
  Call refused;  // with arguments the algorithm refuses
  qmx_status_t refusal_status;
  const char* refusal_message;
  const char* error_name = "rmse";  // the in-sample error of an affine container
};

// A copy of the configuration with another component count.
inline const qmx_config_s* with_components(const Args& a, int32_t n_components) {
  static thread_local qmx::core::Config c;
  c = *a.config;
  c.n_components = n_components;
  return &c;
}

// A copy of the configuration asking for more components than the data allow.
inline const qmx_config_s* too_many_components(const Args& a) { return with_components(a, 50); }

class WrapperFrame : public capi_test::FitTest, public ::testing::WithParamInterface<Case> {
 protected:
  WrapperFrame() : FitTest(kN, kP, 4711, 2) {
    for (int64_t i = 0; i < kN; ++i) {
      labels[i] = static_cast<int32_t>(i % 3);
      times[i] = 1.0 + 0.5 * static_cast<double>((7 * i) % kN);
      events[i] = i % 4 != 3;
    }
  }
  qmx_matrix_view_t blocks[3] = {data.columns(0, 2), data.columns(2, 2), data.columns(4, 2)};
  int32_t counts[3] = {1, 1, 1};
  std::vector<double> weights = std::vector<double>(kN, 1.0);
  int32_t groups[kP] = {0, 0, 1, 1, 2, 2};
  int32_t labels[kN] = {};
  double times[kN] = {};
  int32_t events[kN] = {};
  int64_t block_sizes[3] = {2, 2, 2};
  capi_test::Data target_data = capi_test::make_data(kN, kP, 1, 8111);
  qmx_matrix_view_t target = target_data.Xv();

  Args args() {
    return Args{&ctx, &config, &X, &Y, blocks, counts, weights.data(), groups, labels, times, events, block_sizes,
                &target};
  }
};

// A name for each case: the exported name without its family prefix.
inline std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  const std::string n = info.param.name;
  return n.substr(n.find('_', 4) + 1);
}

}  // namespace capi_frame
