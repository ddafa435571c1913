// The Savitzky-Golay work budget on every route that builds a filter: the typed create, the
// estimator's fit and its import from a buffer, the preprocessing pipeline's fit and import,
// and the model's recipe. Each setting just inside the budget is served and the next window
// is refused at once with 1 and the message naming it; an import also stays within the
// context's state-size limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "estimator/qmxe_image.hpp"
#include "support/alloc_failure.hpp"
#include "preprocessing/pipeline/pipeline.hpp"
#include "preprocessing/savitzky_golay.hpp"
#include "virazo/config.h"
#include "virazo/context.h"
#include "virazo/estimator.h"
#include "virazo/model.h"
#include "virazo/pipeline.h"
#include "virazo/transform_derivative.h"
#include "virazo/view.h"

namespace {

constexpr const char* kId = "preprocessing.derivatives.savitzky_golay";
constexpr const char* kModes[] = {"mirror", "constant", "nearest", "wrap", "interp"};

std::string work_limit(int window, int degree) {
  return "Savitzky-Golay window length " + std::to_string(window) + " with polynomial degree " +
         std::to_string(degree) + " exceeds the work limit of window length x (degree + 1) x (degree + 113) <= 12569088";
}

struct Ctx {
  qmx_context_s* ctx = nullptr;
  Ctx() { EXPECT_EQ(qmx_context_create(&ctx), QMX_STATUS_OK); }
  ~Ctx() { qmx_context_destroy(ctx); }
  std::string error() const { return qmx_context_last_error(ctx); }
};

qmx_params_s* savgol_params(qmx_context_s* ctx, int64_t window, int64_t degree, int64_t deriv, int32_t mode) {
  int32_t index = -1;
  EXPECT_EQ(qmx_method_find(kId, &index), QMX_STATUS_OK);
  qmx_params_s* p = nullptr;
  EXPECT_EQ(qmx_params_create(ctx, index, &p), QMX_STATUS_OK);
  EXPECT_EQ(qmx_params_set_int(p, "window_length", window), QMX_STATUS_OK);
  EXPECT_EQ(qmx_params_set_int(p, "polyorder", degree), QMX_STATUS_OK);
  EXPECT_EQ(qmx_params_set_int(p, "deriv", deriv), QMX_STATUS_OK);
  EXPECT_EQ(qmx_params_set_enum(p, "mode", kModes[mode]), QMX_STATUS_OK);
  return p;
}

// Fits the estimator on a 1 x 4 matrix: the fit reads the width alone, and only a transform
// needs rows as long as the window.
qmx_status_t estimator_fit(qmx_context_s* ctx, int64_t window, int64_t degree, int64_t deriv, int32_t mode,
                           qmx_estimator_s** out) {
  qmx_params_s* p = savgol_params(ctx, window, degree, deriv, mode);
  qmx_estimator_s* est = nullptr;
  EXPECT_EQ(qmx_estimator_create(ctx, kId, p, &est), QMX_STATUS_OK);
  qmx_params_destroy(p);
  double x[4] = {1, 2, 3, 4};
  qmx_matrix_view_t X{};
  qmx_matrix_view_init_rowmajor(&X, x, 1, 4, QMX_DTYPE_F64);
  qmx_fit_inputs_v1_t in{};
  in.struct_size = sizeof in;
  in.X = &X;
  const qmx_status_t s = qmx_estimator_fit(ctx, est, &in);
  *out = est;
  return s;
}

// A buffer of the smallest served state, its window, degree and derivative then rewritten:
// what a caller could hand to import.
qmxe_image::Bytes estimator_buffer(int64_t window, int64_t degree, int64_t deriv, int32_t mode) {
  Ctx c;
  qmx_estimator_s* est = nullptr;
  EXPECT_EQ(estimator_fit(c.ctx, 3, 0, 0, mode, &est), QMX_STATUS_OK);
  uint64_t size = 0;
  EXPECT_EQ(qmx_estimator_export_size(c.ctx, est, 0, &size), QMX_STATUS_OK);
  qmxe_image::Bytes b(size);
  EXPECT_EQ(qmx_estimator_export_to_buffer(c.ctx, est, 0, b.data(), size, &size), QMX_STATUS_OK);
  qmx_estimator_destroy(est);
  qmxe_image::Image image = qmxe_image::read(b);
  image.param("window_length").words = {static_cast<uint64_t>(window)};
  image.param("polyorder").words = {static_cast<uint64_t>(degree)};
  image.param("deriv").words = {static_cast<uint64_t>(deriv)};
  return qmxe_image::write(image);
}

// Both sides of the budget at degrees 0, 1, 2 and 111: the longest odd window served, then
// the next one.
struct Side {
  int32_t window, degree;
  bool served;
};
constexpr Side kSides[] = {
    {111229, 0, true}, {111231, 0, false}, {55127, 1, true}, {55129, 1, false},
    {36431, 2, true},  {36433, 2, false},  {501, 111, true}, {503, 111, false},
};

TEST(SavitzkyGolayRoutes, TypedCreateOnBothSidesOfTheBudget) {
  for (const Side& c : kSides) {
    for (const int32_t mode : {0, 4}) {
      SCOPED_TRACE(testing::Message() << "window " << c.window << " degree " << c.degree << " mode " << mode);
      qmx_pp_savgol_handle_t* h = nullptr;
      EXPECT_EQ(qmx_transform_savitzky_golay_create(&h, c.window, c.degree, 0, 1.0, mode, 0.0),
                c.served ? QMX_STATUS_OK : QMX_STATUS_INVALID_ARGUMENT);
      EXPECT_EQ(h != nullptr, c.served);
      qmx_transform_savitzky_golay_destroy(h);
      if (!c.served) {
        // Refused before anything is allocated: an allocation that fails changes nothing.
        qmx::testing::FailAllocation fail(0);
        EXPECT_EQ(qmx_transform_savitzky_golay_create(&h, c.window, c.degree, 0, 1.0, mode, 0.0),
                  QMX_STATUS_INVALID_ARGUMENT);
      }
    }
  }
}

TEST(SavitzkyGolayRoutes, EstimatorFitAndImportOnBothSidesOfTheBudget) {
  for (const Side& c : kSides) {
    for (const int32_t mode : {0, 4}) {
      SCOPED_TRACE(testing::Message() << "window " << c.window << " degree " << c.degree << " mode " << mode);
      const qmx_status_t want = c.served ? QMX_STATUS_OK : QMX_STATUS_INVALID_ARGUMENT;
      const std::string message = c.served ? "" : work_limit(c.window, c.degree);
      {
        Ctx ctx;
        qmx_estimator_s* est = nullptr;
        EXPECT_EQ(estimator_fit(ctx.ctx, c.window, c.degree, 1, mode, &est), want);
        EXPECT_EQ(ctx.error(), message);
        qmx_estimator_destroy(est);
      }
      const qmxe_image::Bytes b = estimator_buffer(c.window, c.degree, 1, mode);
      Ctx ctx;
      qmx_estimator_s* est = nullptr;
      EXPECT_EQ(qmx_estimator_import_from_buffer(ctx.ctx, b.data(), b.size(), &est), want);
      EXPECT_EQ(est != nullptr, c.served);
      EXPECT_EQ(ctx.error(), message);
      qmx_estimator_destroy(est);
    }
  }
}

// An import finds room for the most its state takes while it is made, or refuses as every
// import refuses tables beyond the context's limit; a setting beyond the budget is refused by
// the budget whatever the limit.
TEST(SavitzkyGolayRoutes, ImportWithinTheStateSizeLimit) {
  struct Case {
    int32_t window, degree, deriv, mode;
  } cases[] = {{55127, 1, 0, 4}, {55127, 1, 1, 0}, {501, 111, 2, 4}, {111229, 0, 0, 4}, {4499, 20, 25, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "window " << c.window << " degree " << c.degree << " deriv " << c.deriv
                                    << " mode " << c.mode);
    const int64_t need = qmx::pp::savgol_state_bytes(c.window, c.degree, std::min(c.deriv, c.degree + 1), c.mode);
    const qmxe_image::Bytes b = estimator_buffer(c.window, c.degree, c.deriv, c.mode);
    for (const int64_t limit : {need - 1, need}) {
      Ctx ctx;
      ASSERT_EQ(qmx_context_set_max_state_bytes(ctx.ctx, static_cast<uint64_t>(limit)), QMX_STATUS_OK);
      qmx_estimator_s* est = nullptr;
      if (limit < need) {
        EXPECT_EQ(qmx_estimator_import_from_buffer(ctx.ctx, b.data(), b.size(), &est), QMX_STATUS_CORRUPT_BUFFER);
        EXPECT_EQ(ctx.error(), "QMXE Savitzky-Golay state exceeds the context state-size limit");
        EXPECT_EQ(est, nullptr);
      } else {
        EXPECT_EQ(qmx_estimator_import_from_buffer(ctx.ctx, b.data(), b.size(), &est), QMX_STATUS_OK);
      }
      qmx_estimator_destroy(est);
    }
  }
  // The degree-1 window the old budget served, under a 64 MiB limit: refused by the budget.
  const qmxe_image::Bytes b = estimator_buffer(1571135, 1, 0, 4);
  Ctx ctx;
  ASSERT_EQ(qmx_context_set_max_state_bytes(ctx.ctx, uint64_t{64} << 20), QMX_STATUS_OK);
  qmx_estimator_s* est = nullptr;
  EXPECT_EQ(qmx_estimator_import_from_buffer(ctx.ctx, b.data(), b.size(), &est), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(ctx.error(), work_limit(1571135, 1));
  EXPECT_EQ(est, nullptr);
}

// The pipeline, its buffer and the model recipe hold windows up to 501: at degrees 0, 1, 2 and
// 111 window 501 is served and 503 refused by their window rule, and degree 112 at 501 by the
// weight routine's reach. The budget refuses none of their settings.
struct PipelineSide {
  double window, degree;
  const char* message;  // null: served
};
constexpr const char* kWindowRule = "Savitzky-Golay window length must be an integer in [3, 501]";
constexpr const char* kReach = "Savitzky-Golay polynomial degree 112 is too high for accurate weights at window length 501";
constexpr PipelineSide kPipelineSides[] = {
    {501, 0, nullptr}, {503, 0, kWindowRule}, {501, 1, nullptr},   {503, 1, kWindowRule}, {501, 2, nullptr},
    {503, 2, kWindowRule}, {501, 111, nullptr}, {503, 111, kWindowRule}, {501, 112, kReach},
};
constexpr int64_t kRows = 4;
constexpr int64_t kCols = 503;

std::vector<double> spectra() {
  std::vector<double> x(static_cast<size_t>(kRows * kCols));
  for (size_t k = 0; k < x.size(); ++k) x[k] = 1.0 + 0.25 * static_cast<double>((k * k + 3 * k) % 97) / 97.0;
  return x;
}

// Replaces every recorded `from` of a "QMXP" buffer (the step's parameters and its fitted
// record) by `to` and recomputes the checksum.
std::vector<uint8_t> with_recorded(std::vector<uint8_t> b, double from, double to) {
  for (size_t i = 0; i + 16 <= b.size(); ++i) {
    if (std::memcmp(&b[i], &from, 8) == 0) std::memcpy(&b[i], &to, 8);
  }
  return qmxe_image::reseal(std::move(b));
}

TEST(SavitzkyGolayRoutes, PipelineFitAndImportOnBothSidesOfTheWindowRule) {
  std::vector<double> x = spectra();
  qmx_matrix_view_t X{};
  qmx_matrix_view_init_rowmajor(&X, x.data(), kRows, kCols, QMX_DTYPE_F64);
  for (const PipelineSide& c : kPipelineSides) {
    for (const uint32_t kind : {uint32_t{QMX_OPERATOR_SAVGOL_SMOOTH}, uint32_t{QMX_OPERATOR_SAVGOL_DERIVATIVE}}) {
      SCOPED_TRACE(testing::Message() << "window " << c.window << " degree " << c.degree << " kind " << kind);
      const bool derivative = kind == QMX_OPERATOR_SAVGOL_DERIVATIVE;
      // The derivative step needs a degree of at least its order.
      if (derivative && c.degree == 0) continue;
      const double params[3] = {c.window, c.degree, 1.0};
      qmx_pipeline_s* p = nullptr;
      ASSERT_EQ(qmx_pipeline_create(&p), QMX_STATUS_OK);
      ASSERT_EQ(qmx_pipeline_add_operator(p, kind, params, derivative ? 3 : 2), QMX_STATUS_OK);
      Ctx ctx;
      EXPECT_EQ(qmx_pipeline_fit(ctx.ctx, p, &X, nullptr),
                c.message == nullptr ? QMX_STATUS_OK : QMX_STATUS_INVALID_ARGUMENT);
      EXPECT_EQ(ctx.error(), c.message == nullptr ? "" : c.message);
      qmx_pipeline_destroy(p);
    }
  }

  // Import: the served step as exported, then rewritten past each side. A window the pipeline
  // never writes is damage (14); a degree beyond the weights' reach is a setting this build
  // refuses (1).
  struct Import {
    double degree;
    double from, to;
    qmx_status_t status;
    const char* message;
  } imports[] = {
      {0, 501, 501, QMX_STATUS_OK, ""},
      {0, 501, 503, QMX_STATUS_CORRUPT_BUFFER, "QMXP operator state or parameter contract is invalid"},
      {1, 501, 501, QMX_STATUS_OK, ""},
      {1, 501, 503, QMX_STATUS_CORRUPT_BUFFER, "QMXP operator state or parameter contract is invalid"},
      {2, 501, 501, QMX_STATUS_OK, ""},
      {2, 501, 503, QMX_STATUS_CORRUPT_BUFFER, "QMXP operator state or parameter contract is invalid"},
      {111, 501, 501, QMX_STATUS_OK, ""},
      {111, 111, 112, QMX_STATUS_INVALID_ARGUMENT, kReach},
  };
  for (const Import& c : imports) {
    SCOPED_TRACE(testing::Message() << "degree " << c.degree << ": " << c.from << " -> " << c.to);
    const double params[2] = {501, c.degree};
    qmx_pipeline_s* p = nullptr;
    ASSERT_EQ(qmx_pipeline_create(&p), QMX_STATUS_OK);
    ASSERT_EQ(qmx_pipeline_add_operator(p, QMX_OPERATOR_SAVGOL_SMOOTH, params, 2), QMX_STATUS_OK);
    Ctx ctx;
    ASSERT_EQ(qmx_pipeline_fit(ctx.ctx, p, &X, nullptr), QMX_STATUS_OK);
    uint64_t size = 0;
    ASSERT_EQ(qmx_pipeline_export_size(p, &size), QMX_STATUS_OK);
    std::vector<uint8_t> b(size);
    ASSERT_EQ(qmx_pipeline_export_to_buffer(p, b.data(), size, &size), QMX_STATUS_OK);
    qmx_pipeline_destroy(p);
    const std::vector<uint8_t> buffer = with_recorded(b, c.from, c.to);
    qmx_pipeline_s* imported = nullptr;
    EXPECT_EQ(qmx_pipeline_import_from_buffer(ctx.ctx, buffer.data(), buffer.size(), &imported), c.status);
    EXPECT_EQ(ctx.error(), c.message);
    EXPECT_EQ(imported != nullptr, c.status == QMX_STATUS_OK);
    qmx_pipeline_destroy(imported);
  }
}

TEST(SavitzkyGolayRoutes, ModelRecipeOnBothSidesOfTheWindowRule) {
  std::vector<double> x = spectra();
  std::vector<double> y(kRows);
  for (int64_t i = 0; i < kRows; ++i) y[i] = static_cast<double>(i) * 0.5 + 1.0;
  qmx_matrix_view_t X{};
  qmx_matrix_view_t Y{};
  qmx_matrix_view_init_rowmajor(&X, x.data(), kRows, kCols, QMX_DTYPE_F64);
  qmx_matrix_view_init_rowmajor(&Y, y.data(), kRows, 1, QMX_DTYPE_F64);
  for (const PipelineSide& c : kPipelineSides) {
    SCOPED_TRACE(testing::Message() << "window " << c.window << " degree " << c.degree);
    const qmx_status_t want = c.message == nullptr ? QMX_STATUS_OK : QMX_STATUS_INVALID_ARGUMENT;
    // At fit: a configuration holding SNV then the smoothing step.
    qmx_pipeline_s* p = nullptr;
    ASSERT_EQ(qmx_pipeline_create(&p), QMX_STATUS_OK);
    const double params[2] = {c.window, c.degree};
    ASSERT_EQ(qmx_pipeline_add_operator(p, QMX_OPERATOR_SNV, nullptr, 0), QMX_STATUS_OK);
    ASSERT_EQ(qmx_pipeline_add_operator(p, QMX_OPERATOR_SAVGOL_SMOOTH, params, 2), QMX_STATUS_OK);
    qmx_config_s* config = nullptr;
    ASSERT_EQ(qmx_config_create(&config), QMX_STATUS_OK);
    ASSERT_EQ(qmx_config_set_n_components(config, 1), QMX_STATUS_OK);
    ASSERT_EQ(qmx_config_set_pipeline(config, p), QMX_STATUS_OK);
    Ctx ctx;
    qmx_model_s* model = nullptr;
    EXPECT_EQ(qmx_model_fit(ctx.ctx, config, &X, &Y, &model), want);
    EXPECT_EQ(ctx.error(), c.message == nullptr ? "" : c.message);
    qmx_model_destroy(model);
    qmx_config_destroy(config);
    qmx_pipeline_destroy(p);

    // At import: the stored recipe rebuilt on a width that holds the window.
    qmx_pipeline_s restored;
    qmx::core::Context rctx;
    EXPECT_EQ(restored.restore_model_snv_savgol(&rctx, kCols, static_cast<int32_t>(c.window),
                                                static_cast<int32_t>(c.degree)),
              want);
    EXPECT_STREQ(rctx.error, c.message == nullptr ? "" : c.message);
  }
}

}  // namespace
