// Helpers of the tests that feed adapters hand-made or altered state blocks: a field
// writer, the blocks a fitted estimator saves, a load into a fresh adapter of a row, and
// an import of an exported container whose parameters were changed.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/state_io.hpp"
#include "estimator/adapter.hpp"
#include "estimator/estimator.hpp"
#include "estimator_support.hpp"
#include "qmxe_image.hpp"

namespace state_test {

using Bytes = std::vector<uint8_t>;

// Fields in the order written: 8-byte integers and doubles, arrays as count + elements.
struct Fields {
  qmx_state_writer_s w;
  Fields& i64(int64_t v) {
    qmx_state_write_i64(&w, v);
    return *this;
  }
  Fields& f64(double v) {
    qmx_state_write_f64(&w, v);
    return *this;
  }
  Fields& f64s(const std::vector<double>& v) {
    qmx_state_write_f64_array(&w, v.data(), static_cast<int64_t>(v.size()));
    return *this;
  }
  Fields& i64s(const std::vector<int64_t>& v) {
    qmx_state_write_i64_array(&w, v.data(), static_cast<int64_t>(v.size()));
    return *this;
  }
  // A count word with fewer (or no) elements after it.
  Fields& count(int64_t n) { return i64(n); }
  Bytes bytes() const { return Bytes(w.bytes.begin(), w.bytes.end()); }
};

// The state blocks of a fitted estimator.
inline std::vector<qmx::estimator::StateBlock> saved(const qmx_estimator_s* est) {
  std::vector<qmx::estimator::StateBlock> blocks;
  qmx_context_s ctx;
  EXPECT_EQ(est->adapter->save_state(&ctx, blocks), QMX_STATUS_OK);
  return blocks;
}

struct Loaded {
  qmx_status_t status = QMX_STATUS_OK;
  std::string message;
  std::unique_ptr<qmx::estimator::Adapter> adapter;
};

// load_state of a fresh adapter of the row under the given settings, then (on success)
// check_params, as an import runs them.
inline Loaded load(const char* method_id, const estimator_test::Settings& settings,
                   const std::vector<qmx::estimator::StateBlock>& blocks) {
  const qmx::estimator::MethodSpec& row = qmx::estimator::kMethods[estimator_test::index_of(method_id)];
  const estimator_test::ParamsPtr params = estimator_test::make_params(method_id, settings);
  Loaded out;
  out.adapter = row.make(row);
  qmx_context_s ctx;
  out.status = out.adapter->load_state(&ctx, *params, blocks);
  if (out.status == QMX_STATUS_OK) out.status = out.adapter->check_params(&ctx, *params);
  out.message = ctx.error;
  return out;
}

inline Loaded load(const char* method_id, const estimator_test::Settings& settings, uint32_t tag, const Bytes& bytes) {
  return load(method_id, settings, {qmx::estimator::StateBlock{tag, bytes}});
}

// Export with training rows allowed.
inline Bytes export_all(const qmx_estimator_s* est) {
  qmx_context_s ctx;
  uint64_t size = 0;
  EXPECT_EQ(qmx_estimator_export_size(&ctx, est, QMX_EXPORT_ALLOW_TRAINING_ROWS, &size), QMX_STATUS_OK) << ctx.error;
  Bytes bytes(size);
  EXPECT_EQ(qmx_estimator_export_to_buffer(&ctx, est, QMX_EXPORT_ALLOW_TRAINING_ROWS, bytes.data(), size, &size),
            QMX_STATUS_OK);
  return bytes;
}

// Imports the exported container of `est` with one parameter's words replaced.
inline std::pair<qmx_status_t, std::string> import_with(const qmx_estimator_s* est, const char* name,
                                                        uint64_t word) {
  qmxe_image::Image m = qmxe_image::read(export_all(est));
  m.param(name).words = {word};
  const Bytes bytes = qmxe_image::write(m);
  qmx_context_s ctx;
  qmx_estimator_s* back = nullptr;
  const qmx_status_t s = qmx_estimator_import_from_buffer(&ctx, bytes.data(), bytes.size(), &back);
  qmx_estimator_destroy(back);
  return {s, ctx.error};
}

inline uint64_t double_word(double d) {
  uint64_t w = 0;
  std::memcpy(&w, &d, 8);
  return w;
}

inline int64_t word_at(const Bytes& b, size_t offset) {
  int64_t v = 0;
  std::memcpy(&v, b.data() + offset, 8);
  return v;
}
inline double double_at(const Bytes& b, size_t offset) {
  double v = 0;
  std::memcpy(&v, b.data() + offset, 8);
  return v;
}

}  // namespace state_test
