// The estimator handle: a registry row, the estimator's own copy of its parameters and the
// adapter that does the work. The exported estimator functions, the export container and
// the pipelines reach it through this header.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "estimator/adapter.hpp"
#include "estimator/registry.hpp"

struct qmx_estimator_s {
  int32_t method_index;
  // Copied from the caller's set at creation; no later call changes it.
  qmx::estimator::Params params;
  // Unfitted from creation on; replaced whole by each successful fit.
  std::unique_ptr<qmx::estimator::Adapter> adapter;
  uint8_t fitted = 0;
  // A copy of X for operations whose output is X itself, kept across calls so that a caller
  // transforming a large set in place maps it once; a call that finds it taken by another
  // thread copies into its own.
  mutable std::mutex in_place_lock;
  mutable std::vector<double> in_place_input;

  qmx_estimator_s(int32_t index, qmx::estimator::Params p, std::unique_ptr<qmx::estimator::Adapter> a) noexcept
      : method_index(index), params(std::move(p)), adapter(std::move(a)) {}

  const qmx::estimator::MethodSpec& row() const noexcept { return qmx::estimator::kMethods[method_index]; }
};
