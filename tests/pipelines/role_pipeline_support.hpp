// Shared helpers of the role pipeline tests: pipelines from id lists, fitted on the
// reference spectra.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../estimator/estimator_support.hpp"
#include "virazo/role_pipeline.h"

namespace role_pipeline_test {

using namespace estimator_test;

// Builds role pipelines from short step lists and moves their states in and out as byte buffers.
// The deleter lets a unique_ptr own the C handle, so a pipeline is destroyed on whatever path a
// test ends. create hands back the status for tests that expect a refusal, while make expects
// success; export_all and import_all mirror each other with one buffer per state, in state order.
struct PipelineDeleter {
  void operator()(qmx_role_pipeline_s* p) const noexcept { qmx_role_pipeline_destroy(p); }
};
using PipelinePtr = std::unique_ptr<qmx_role_pipeline_s, PipelineDeleter>;

// One step: a method id and its settings (none: a null parameter entry).
struct StepSpec {
  const char* id;
  Settings settings = {};
};

inline qmx_status_t create(qmx_context_s& ctx, const std::vector<StepSpec>& steps, PipelinePtr& out) {
  std::vector<const char*> ids;
  // Keeps the parameter objects alive until the create call returns; params only borrows their
  // pointers.
  std::vector<ParamsPtr> owned;
  std::vector<const qmx_params_s*> params;
  for (const StepSpec& s : steps) {
    ids.push_back(s.id);
    // An id the method table does not know gets null params, so the refusal comes from the
    // pipeline and not from make_params. A null id without settings stops at the first test and is
    // never looked up.
    owned.push_back(s.settings.empty() || qmx::estimator::method_index(s.id) < 0 ? nullptr
                                                                                 : make_params(s.id, s.settings));
    params.push_back(owned.back().get());
  }
  qmx_role_pipeline_s* raw = nullptr;
  const qmx_status_t s =
      qmx_role_pipeline_create(&ctx, static_cast<int32_t>(ids.size()), ids.data(), params.data(), &raw);
  // Runs on failure too, so a caller can check what the library left in raw.
  out.reset(raw);
  return s;
}

inline PipelinePtr make(const std::vector<StepSpec>& steps) {
  qmx_context_s ctx;
  PipelinePtr p;
  // A failure is recorded but does not stop the test, so callers that dereference the result
  // should assert that it is not null.
  EXPECT_EQ(create(ctx, steps, p), QMX_STATUS_OK) << ctx.error;
  return p;
}

// Exports every state with the flag that admits training rows.
inline std::vector<std::vector<uint8_t>> export_all(const qmx_role_pipeline_s* p) {
  qmx_context_s ctx;
  int32_t n = 0;
  EXPECT_EQ(qmx_role_pipeline_n_states(p, &n), QMX_STATUS_OK);
  std::vector<std::vector<uint8_t>> out;
  for (int32_t k = 0; k < n; ++k) {
    // Asks for the size first, then exports into a buffer of exactly that size; the two calls need
    // the same flag and must agree on the length.
    uint64_t size = 0;
    EXPECT_EQ(qmx_role_pipeline_export_state_size(&ctx, p, k, QMX_EXPORT_ALLOW_TRAINING_ROWS, &size), QMX_STATUS_OK)
        << ctx.error;
    std::vector<uint8_t> buf(size);
    uint64_t len = 0;
    EXPECT_EQ(qmx_role_pipeline_export_state_to_buffer(&ctx, p, k, QMX_EXPORT_ALLOW_TRAINING_ROWS, buf.data(), size,
                                                       &len),
              QMX_STATUS_OK)
        << ctx.error;
    EXPECT_EQ(len, size);
    out.push_back(std::move(buf));
  }
  return out;
}

inline qmx_status_t import_all(qmx_context_s& ctx, qmx_role_pipeline_s* p,
                               const std::vector<std::vector<uint8_t>>& states) {
  // Pointers into the caller's buffers, without a copy, so states must outlive the import call.
  std::vector<const void*> buffers;
  std::vector<uint64_t> sizes;
  for (const auto& s : states) {
    buffers.push_back(s.data());
    sizes.push_back(s.size());
  }
  return qmx_role_pipeline_import_states(&ctx, p, static_cast<int32_t>(states.size()), buffers.data(), sizes.data());
}

}  // namespace role_pipeline_test
