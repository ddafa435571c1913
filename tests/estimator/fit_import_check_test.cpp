// The fit's check that its state re-imports, run where the state lies instead of through a
// written and decoded container: it must accept exactly where the container's import
// accepts. Every serializable method takes that road; a state the import refuses is still
// refused with the import's own reason; the sealed model block and the width-only states,
// which the check hands over in a form of its own or answers for without a load, get the
// import's verdict.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/byte_cursor.hpp"
#include "core/context.hpp"
#include "core/fnv1a.hpp"
#include "estimator/adapter.hpp"
#include "estimator/container.hpp"
#include "estimator/estimator.hpp"
#include "estimator/model_adapter.hpp"
#include "estimator/registry.hpp"
#include "model_support.hpp"
#include "models/model.hpp"
#include "qmxe_cases.hpp"
#include "scripted_adapter.hpp"

namespace {

using model_test::Bytes;
using model_test::EstimatorPtr;
using qmx::estimator::Adapter;
using qmx::estimator::ContainerImage;
using qmx::estimator::ImportBlock;
using qmx::estimator::StateBlock;

// The context the fit's check imports with: no state-size limit.
struct ImportContext : qmx::core::Context {
  ImportContext() { max_state_bytes = UINT64_MAX; }
};

// The verdict of decode_state on the container written from `est`, with its message.
qmx_status_t decode_written(const qmx_estimator_s& est, std::string* message) {
  std::vector<uint8_t> bytes;
  EXPECT_EQ(qmx::estimator::encode_state(nullptr, est, bytes), QMX_STATUS_OK);
  ImportContext ctx;
  std::unique_ptr<qmx_estimator_s> back;
  const qmx_status_t s = qmx::estimator::decode_state(&ctx, bytes.data(), bytes.size(), UINT64_MAX, back);
  *message = ctx.error;
  return s;
}

bool in_place(const qmx_estimator_s& est) {
  ContainerImage image;
  EXPECT_EQ(image.prepare(nullptr, est), QMX_STATUS_OK);
  ImportContext ctx;
  return image.imports_in_place(&ctx);
}

// Every serializable method, fitted on the round-trip data: the in-place check accepts, and
// so does the container's import of the same state.
TEST(FitImportCheck, EverySerializableMethodImportsInPlace) {
  const qmxe_cases::FitData data = qmxe_cases::make_fit_data();
  for (const qmxe_cases::Case& c : qmxe_cases::cases()) {
    SCOPED_TRACE(c.id);
    qmx_context_s ctx;
    qmx_estimator_s* raw = nullptr;
    ASSERT_EQ(qmxe_cases::fit_case(&ctx, c, data, &raw), QMX_STATUS_OK) << ctx.error;
    const EstimatorPtr est(raw);
    EXPECT_TRUE(in_place(*est));
    std::string message;
    EXPECT_EQ(decode_written(*est, &message), QMX_STATUS_OK) << message;
  }
}

// States the import refuses: no verdict in place, and the check answers 7 with the import's
// own reason, found by decoding the written container.
TEST(FitImportCheck, RefusedStatesKeepTheImportsReason) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<qmx_estimator_s>()> make;
    const char* reason;
  };
  const model_test::Data d = model_test::make_data(20, 8);
  const model_test::Inputs in(d);
  const Case cases[] = {
      {"blocks of another method",
       [] { return scripted::fitted_estimator("preprocessing.scatter.snv", {}); },
       "transformer state must be one WTD1 block"},
      {"a model holding a value no fit leaves",
       [&] {
         EstimatorPtr fitted = model_test::fitted("models.pls.pls_regression", {{"n_components", 2}}, in);
         auto est = std::make_unique<qmx_estimator_s>(fitted->method_index, qmx::estimator::Params(fitted->params),
                                                      std::move(fitted->adapter));
         est->fitted = 1;
         auto* model = const_cast<qmx_model_s*>(model_test::as_model(*est->adapter).model());
         model->coefficients.back() = std::numeric_limits<double>::quiet_NaN();
         return est;
       },
       "corrupt model buffer payload: 'coefficients' is not finite"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<qmx_estimator_s> est = c.make();
    ASSERT_NE(est, nullptr);
    EXPECT_FALSE(in_place(*est));
    std::string message;
    EXPECT_EQ(decode_written(*est, &message), QMX_STATUS_CORRUPT_BUFFER);
    EXPECT_EQ(message, c.reason);
    qmx_context_s ctx;
    EXPECT_EQ(qmx::estimator::check_reimport(&ctx, est->method_index, est->params, *est->adapter),
              QMX_STATUS_NUMERICAL_FAILURE);
    EXPECT_EQ(std::string(ctx.error), std::string("fitted state is refused by its own import: ") + c.reason);
  }
}

// The sealed model block: its load answers the same for the block as the container hands it
// (hashed in the checksum pass), unhashed, and with one stand-in value as both its trailer
// and its hash, as the in-place check hands it; intact or damaged.
TEST(FitImportCheck, SealedModelBlockLoadsAlikeInEveryForm) {
  const model_test::Data d = model_test::make_data(20, 8);
  const model_test::Inputs in(d);
  const EstimatorPtr est = model_test::fitted("models.pls.pls_regression", {{"n_components", 3}}, in);
  ASSERT_NE(est, nullptr);
  std::vector<StateBlock> saved;
  ASSERT_EQ(est->adapter->save_state(nullptr, saved), QMX_STATUS_OK);
  ASSERT_EQ(saved.size(), 1u);
  const Bytes intact = saved[0].bytes;
  const size_t body = intact.size() - 8;

  struct Damage {
    const char* name;
    size_t at;  // bytes [at, at + n) replaced
    std::vector<uint8_t> with;
  };
  const Damage damages[] = {
      {"intact", 0, {}},
      {"last value NaN", body - 2, {0xF8, 0xFF}},
      {"a header field", 24, {0x7F}},
      {"first byte", 0, {0x00}},
  };
  for (const Damage& dmg : damages) {
    SCOPED_TRACE(dmg.name);
    Bytes bytes = intact;
    std::copy(dmg.with.begin(), dmg.with.end(), bytes.begin() + static_cast<std::ptrdiff_t>(dmg.at));
    const uint64_t fnv = qmx::core::fnv1a64(bytes.data(), body, qmx::core::kFnv1aOffset);
    qmx::core::store_le64(bytes.data() + body, fnv);
    Bytes stand_in = bytes;
    constexpr uint64_t kStandIn = 0x0123456789ABCDEFull;
    qmx::core::store_le64(stand_in.data() + body, kStandIn);

    const auto load = [&](const Bytes& b, bool hashed, uint64_t body_fnv, std::string* message) {
      std::vector<ImportBlock> blocks(1);
      blocks[0] = ImportBlock{saved[0].tag, b.data(), b.size(), hashed, body_fnv};
      std::unique_ptr<Adapter> fresh = model_test::make_adapter("models.pls.pls_regression");
      ImportContext ctx;
      const qmx_status_t s = fresh->import_state(&ctx, est->params, blocks);
      *message = ctx.error;
      return s;
    };
    std::string hashed_message, plain_message, stand_in_message;
    const qmx_status_t hashed = load(bytes, true, fnv, &hashed_message);
    EXPECT_EQ(load(bytes, false, 0, &plain_message), hashed);
    EXPECT_EQ(plain_message, hashed_message);
    EXPECT_EQ(load(stand_in, true, kStandIn, &stand_in_message), hashed);
    EXPECT_EQ(stand_in_message, hashed_message);
    if (dmg.with.empty()) {
      EXPECT_EQ(hashed, QMX_STATUS_OK) << hashed_message;
    } else {
      EXPECT_NE(hashed, QMX_STATUS_OK);
    }
  }
}

// A width-only state (here Savitzky-Golay, whose kernel costs as much as its fit) is known
// to import without its kernel being built again: wherever it says so, the load of its saved
// block, which rebuilds, accepts it with the fitted widths. An unfitted adapter says nothing.
TEST(FitImportCheck, WidthOnlyStateRepeatsItsFitWhereTheLoadAccepts) {
  const model_test::Data d = model_test::make_data(4, 600);
  const model_test::Inputs in(d);
  const double windows[][2] = {{11, 2}, {51, 3}, {201, 5}, {501, 111}, {599, 0}};
  for (const auto& w : windows) {
    SCOPED_TRACE(w[0]);
    const EstimatorPtr est = model_test::fitted("preprocessing.derivatives.savitzky_golay",
                                                {{"window_length", w[0]}, {"polyorder", w[1]}}, in);
    ASSERT_NE(est, nullptr);
    EXPECT_TRUE(est->adapter->import_repeats_fit(est->params));
    std::vector<StateBlock> saved;
    ASSERT_EQ(est->adapter->save_state(nullptr, saved), QMX_STATUS_OK);
    ImportContext ctx;
    std::unique_ptr<Adapter> fresh = model_test::make_adapter("preprocessing.derivatives.savitzky_golay");
    EXPECT_EQ(fresh->load_state(&ctx, est->params, saved), QMX_STATUS_OK) << ctx.error;
    EXPECT_EQ(fresh->n_features_in(), est->adapter->n_features_in());
    EXPECT_EQ(fresh->transform_cols(), est->adapter->transform_cols());
    EXPECT_FALSE(model_test::make_adapter("preprocessing.derivatives.savitzky_golay")->import_repeats_fit(est->params));
  }
}

}  // namespace
