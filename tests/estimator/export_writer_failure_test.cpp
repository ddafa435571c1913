// A state block written in place whose writer cannot fill the size laid out for it: the
// model block's writer answers false, and the export answers 255 with a message and leaves
// no container behind. The test program is also built with NDEBUG (test_export_ndebug), so
// the answer cannot rest on a check that release builds drop.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "estimator/adapter.hpp"
#include "estimator/container.hpp"
#include "estimator/estimator.hpp"
#include "model_support.hpp"

namespace {

using model_test::Bytes;
using model_test::EstimatorPtr;
using qmx::estimator::Adapter;
using qmx::estimator::ExportBlock;
using qmx::estimator::StateBlock;

// The test hook: a fitted adapter whose in-place blocks are laid out `delta` bytes longer
// (or shorter) than their writers fill, as if the state had changed between the size and
// the write. Everything else is the wrapped adapter's.
class MisSizedBlocks final : public Adapter {
 public:
  MisSizedBlocks(std::unique_ptr<Adapter> inner, int64_t delta) : inner_(std::move(inner)), delta_(delta) {}

  uint64_t capabilities() const override { return inner_->capabilities(); }
  qmx_status_t fit(qmx_context_s* ctx, const qmx::estimator::Params& p,
                   const qmx::estimator::FitInputs& in) override {
    return inner_->fit(ctx, p, in);
  }
  int64_t n_features_in() const override { return inner_->n_features_in(); }
  int64_t n_outputs() const override { return inner_->n_outputs(); }
  qmx_status_t save_state(qmx_context_s* ctx, std::vector<StateBlock>& blocks) const override {
    return inner_->save_state(ctx, blocks);
  }
  qmx_status_t load_state(qmx_context_s* ctx, const qmx::estimator::Params& p,
                          const std::vector<StateBlock>& blocks) override {
    return inner_->load_state(ctx, p, blocks);
  }
  qmx_status_t export_state(qmx_context_s* ctx, std::vector<ExportBlock>& blocks) const override {
    const qmx_status_t s = inner_->export_state(ctx, blocks);
    for (ExportBlock& b : blocks) {
      if (b.write != nullptr) b.size = static_cast<uint64_t>(static_cast<int64_t>(b.size) + delta_);
    }
    return s;
  }
  qmx_status_t check_params(qmx_context_s* ctx, const qmx::estimator::Params& p) const override {
    return inner_->check_params(ctx, p);
  }

 private:
  std::unique_ptr<Adapter> inner_;
  int64_t delta_;
};

EstimatorPtr fitted_pls(const model_test::Inputs& in) {
  return model_test::fitted("models.pls.pls_regression", {{"n_components", 3}}, in);
}

// The model block's own writer: true exactly at the size the export size call gives, and
// then the bytes of the model's buffer but its trailer.
TEST(ModelBlockWriter, FillsExactlyTheExportSizeOrAnswersFalse) {
  const model_test::Data d = model_test::make_data(20, 8);
  const model_test::Inputs in(d);
  const EstimatorPtr est = fitted_pls(in);
  ASSERT_NE(est, nullptr);
  std::vector<ExportBlock> blocks;
  ASSERT_EQ(est->adapter->export_state(nullptr, blocks), QMX_STATUS_OK);
  ASSERT_EQ(blocks.size(), 1u);
  const ExportBlock& b = blocks[0];
  ASSERT_NE(b.write, nullptr);
  std::vector<StateBlock> saved;
  ASSERT_EQ(est->adapter->save_state(nullptr, saved), QMX_STATUS_OK);
  ASSERT_EQ(saved[0].bytes.size(), b.size);

  Bytes room(b.size + 16, 0xA5);
  ASSERT_TRUE(b.write(b.source, room.data(), b.size));
  EXPECT_TRUE(std::equal(saved[0].bytes.begin(), saved[0].bytes.end() - 8, room.begin()));
  for (const uint64_t size : {b.size - 8, b.size - 1, b.size + 1, b.size + 8, uint64_t{7}, uint64_t{0}}) {
    SCOPED_TRACE(size);
    EXPECT_FALSE(b.write(b.source, room.data(), size));
  }
}

// Through the exported calls and the internal encoder: 255 with the message, no length, and
// nothing an import would take. A faithful hook (delta 0) exports the usual bytes.
TEST(ExportWriterFailure, AnswersInternalErrorAndLeavesNoContainer) {
  const model_test::Data d = model_test::make_data(20, 8);
  const model_test::Inputs in(d);
  const EstimatorPtr reference = fitted_pls(in);
  ASSERT_NE(reference, nullptr);
  const Bytes usual = model_test::export_bytes(reference.get());

  for (const int64_t delta : {0, 8, -8, 1, -1}) {
    SCOPED_TRACE(delta);
    EstimatorPtr est = fitted_pls(in);
    ASSERT_NE(est, nullptr);
    est->adapter = std::make_unique<MisSizedBlocks>(std::move(est->adapter), delta);
    qmx_context_s ctx;
    uint64_t size = 0;
    ASSERT_EQ(qmx_estimator_export_size(&ctx, est.get(), 0, &size), QMX_STATUS_OK) << ctx.error;
    EXPECT_EQ(static_cast<int64_t>(size), static_cast<int64_t>(usual.size()) + delta);

    Bytes dst(size, 0xA5);
    uint64_t written = 99;
    const qmx_status_t s = qmx_estimator_export_to_buffer(&ctx, est.get(), 0, dst.data(), size, &written);
    std::vector<uint8_t> encoded = {1, 2, 3};
    const qmx_status_t encoded_status = qmx::estimator::encode_state(nullptr, *est, encoded);
    if (delta == 0) {
      EXPECT_EQ(s, QMX_STATUS_OK) << ctx.error;
      EXPECT_EQ(written, size);
      EXPECT_EQ(dst, usual);
      EXPECT_EQ(encoded_status, QMX_STATUS_OK);
      EXPECT_EQ(encoded, usual);
      continue;
    }
    EXPECT_EQ(s, QMX_STATUS_INTERNAL_ERROR);
    EXPECT_STREQ(ctx.error, qmx::estimator::kStateWriteMessage);
    EXPECT_EQ(written, 0u);
    qmx_status_t imported = QMX_STATUS_OK;
    std::string message;
    EXPECT_EQ(model_test::import_bytes(dst, &imported, &message), nullptr);
    EXPECT_EQ(imported, QMX_STATUS_CORRUPT_BUFFER);
    EXPECT_EQ(message, "not an QMXE payload");
    EXPECT_EQ(encoded_status, QMX_STATUS_INTERNAL_ERROR);
    EXPECT_TRUE(encoded.empty());
  }
}

}  // namespace
