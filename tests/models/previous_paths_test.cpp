// The blocked and multi-versioned paths give exactly the bits, statuses and messages of
// the routines they replaced (tests/models/previous_paths.hpp): the kernel build in both
// instruction-set builds, whole kernel PLS fits, and prediction and latent transform over
// shapes, layouts, data types and non-finite inputs.
#include "models/previous_paths.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "models/fits.hpp"
#include "models/predict.hpp"
#include "pls_test_support.hpp"
#include "rng/splitmix64.hpp"

namespace {

using pls_test::Config;
using pls_test::Context;
using pls_test::ModelHolder;
using qmx::core::Model;
using pls_test::expect_same_bits;
using pls_test::expect_same_model;
using qmx::simd::Isa;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr Isa kIsas[] = {Isa::kBaseline, Isa::kAvx2};

std::vector<double> random_values(int64_t count, uint64_t seed) {
  qmx::rng::SplitMix64 rng(seed);
  std::vector<double> v(static_cast<size_t>(count));
  for (double& x : v) x = 2.0 * rng.next_double() - 1.0;
  return v;
}

TEST(PreviousPaths, KernelBuildInEveryInstructionSet) {
  struct Size {
    int64_t n, p;
  };
  const Size sizes[] = {{1, 1}, {2, 3}, {5, 1}, {6, 6}, {11, 2}, {24, 5}, {37, 53}, {64, 9}, {7, 200}};
  for (const Size& s : sizes) {
    std::vector<double> X = random_values(s.n * s.p, static_cast<uint64_t>(s.n * 1000 + s.p));
    // Signed zeros and extreme magnitudes keep every product's rounding in play.
    X[0] = -0.0;
    if (X.size() > 2) X[2] = 1e300;
    std::vector<double> want(static_cast<size_t>(s.n * s.n), 7.0);
    std::vector<double> old_scratch(static_cast<size_t>(previous::detail::gram_scratch_size(s.n, s.p)));
    previous::detail::gram_rows(X.data(), s.n, s.p, old_scratch.data(), want.data());
    for (const Isa isa : kIsas) {
      if (!qmx::simd::isa_available(isa)) continue;
      SCOPED_TRACE(::testing::Message() << s.n << " x " << s.p << ", isa " << static_cast<int>(isa));
      std::vector<double> got(want.size(), 7.0);
      std::vector<double> scratch(static_cast<size_t>(qmx::core::pls::gram_scratch_size(s.p)));
      qmx::core::pls::gram_rows(X.data(), s.n, s.p, scratch.data(), got.data(), isa);
      expect_same_bits(got, want, "G");
    }
  }
}

TEST(PreviousPaths, KernelPlsFits) {
  enum class Tweak { kNone, kNaNInX, kInfInY, kConstantY };
  struct Case {
    const char* name;
    int64_t n, p, q;
    int32_t K;
    int32_t max_iter;
    double tol;
    int32_t scale;
    Tweak tweak;
  };
  const Case cases[] = {
      {"tall, every component", 40, 6, 1, 6, 500, 1e-6, 1, Tweak::kNone},
      {"wide, one component per row", 12, 50, 1, 12, 500, 1e-6, 1, Tweak::kNone},
      {"wide, three targets", 12, 50, 3, 5, 500, 1e-10, 1, Tweak::kNone},
      {"larger, two targets, many passes", 150, 90, 2, 10, 500, 1e-12, 0, Tweak::kNone},
      {"one column", 20, 1, 1, 1, 500, 1e-6, 1, Tweak::kNone},
      {"one row", 1, 5, 1, 1, 500, 1e-6, 1, Tweak::kNone},
      {"two rows", 2, 7, 2, 2, 500, 1e-6, 0, Tweak::kNone},
      {"two targets, one pass allowed", 30, 8, 2, 3, 1, 1e-6, 1, Tweak::kNone},
      {"no pass allowed", 30, 8, 1, 2, 0, 1e-6, 1, Tweak::kNone},
      {"constant Y", 25, 9, 2, 2, 500, 1e-6, 1, Tweak::kConstantY},
      {"NaN in X", 25, 9, 1, 2, 500, 1e-6, 1, Tweak::kNaNInX},
      {"infinity in Y", 25, 9, 2, 2, 500, 1e-6, 1, Tweak::kInfInY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pls_test::Data d = pls_test::make_data(c.n, c.p, c.q, static_cast<uint64_t>(c.n + 7 * c.p));
    if (c.tweak == Tweak::kNaNInX) d.X[d.X.size() / 2] = kNaN;
    if (c.tweak == Tweak::kInfInY) d.Y[d.Y.size() - 1] = -kInf;
    if (c.tweak == Tweak::kConstantY) std::fill(d.Y.begin(), d.Y.end(), 2.5);
    for (const int32_t store : {0, 1}) {
      Config config = pls_test::make_config(QMX_SOLVER_KERNEL_ALGORITHM, c.K, store);
      config.max_iter = c.max_iter;
      config.tol = c.tol;
      config.scale_x = c.scale;
      Context got_ctx, want_ctx;
      ModelHolder got, want;
      const qmx_status_t want_status =
          previous::fit_pls_regression_kernel(&want_ctx, config, d.x_view(), d.y_view(), want);
      const qmx_status_t got_status =
          qmx::core::fit_pls_regression_kernel(&got_ctx, config, d.x_view(), d.y_view(), got);
      if (c.q > 1 && want_status == QMX_STATUS_CONVERGENCE_FAILED) {
        // What the passes leave is judged, not refused (the previous path answered 8).
        EXPECT_EQ(got_status, QMX_STATUS_OK) << got_ctx.error;
        continue;
      }
      ASSERT_EQ(got_status, want_status);
      // With several targets the fit no longer serves what the passes leave short of their
      // fixed point (the previous path stopped on its step test): the exact PLS2 is held in
      // gram_pair_test, the failures here.
      if (c.q > 1 && want) continue;
      EXPECT_STREQ(got_ctx.error, want_ctx.error);
      ASSERT_EQ(got == nullptr, want == nullptr);
      if (want) expect_same_model(*got, *want);
    }
  }
}

// Models to predict with: fitted ones (one and two targets, with and without the SNV and
// smoothing recipe) and one whose coefficients hold a NaN, which makes every sum NaN.
struct PredictModel {
  const char* name;
  ModelHolder model;
};

std::vector<PredictModel> predict_models() {
  std::vector<PredictModel> models;
  for (const int64_t p : {1, 4, 13}) {
    for (const int64_t q : {1, 2}) {
      const pls_test::Data train = pls_test::make_data(30, p, q, static_cast<uint64_t>(p * 10 + q));
      PredictModel m{q == 1 ? "one target" : "two targets", nullptr};
      const Config config = pls_test::make_config(QMX_SOLVER_NIPALS, 1);
      if (qmx::core::fit_model(nullptr, config, train.x_view(), train.y_view(), m.model) != QMX_STATUS_OK) {
        ADD_FAILURE() << "fit " << p << " x " << q;
        continue;
      }
      models.push_back(std::move(m));
    }
  }
  {
    const pls_test::Data train = pls_test::make_data(30, 13, 1, 5);
    qmx::core::Pipeline pipeline;
    pipeline.entries.resize(2);
    pipeline.entries[0].kind = QMX_OPERATOR_SNV;
    pipeline.entries[1].kind = QMX_OPERATOR_SAVGOL_SMOOTH;
    pipeline.entries[1].params = {5.0, 2.0};
    Config config = pls_test::make_config(QMX_SOLVER_NIPALS, 2);
    config.pipeline = &pipeline;
    PredictModel m{"recipe", nullptr};
    EXPECT_EQ(qmx::core::fit_model(nullptr, config, train.x_view(), train.y_view(), m.model), QMX_STATUS_OK);
    if (m.model) models.push_back(std::move(m));
  }
  {
    PredictModel m{"NaN coefficient", std::make_unique<Model>(*models.back().model)};
    m.model->pipeline = qmx::core::Pipeline{};
    m.model->has_recipe = false;
    m.model->coefficients[1] = kNaN;
    models.push_back(std::move(m));
  }
  return models;
}

enum class Layout { kRowMajorF64, kPaddedF64, kColMajorF64, kRowMajorF32 };

// The n x p row-major values in another layout, backed by `f64` or `f32`.
qmx_matrix_view_t input_view(const std::vector<double>& rm, int64_t n, int64_t p, Layout layout,
                             std::vector<double>& f64, std::vector<float>& f32) {
  if (layout == Layout::kRowMajorF32) {
    f32.assign(rm.begin(), rm.end());
    return qmx_matrix_view_t{f32.data(), n, p, p > 0 ? p : 1, 1, QMX_DTYPE_F32, 0};
  }
  const int64_t rs = layout == Layout::kPaddedF64 ? p + 3 : (layout == Layout::kColMajorF64 ? 1 : p);
  const int64_t cs = layout == Layout::kColMajorF64 ? n : 1;
  f64.assign(static_cast<size_t>(n * (p + 3) + 1), -99.0);
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t j = 0; j < p; ++j) f64[i * rs + j * cs] = rm[i * p + j];
  }
  return qmx_matrix_view_t{f64.data(), n, p, rs > 0 ? rs : 1, cs > 0 ? cs : 1, QMX_DTYPE_F64, 0};
}

// Prediction and transform of every model on rows of every count and layout, clean and
// with a non-finite value in the first block, inside a later block, in the rows after the
// last whole block, or with values so large that the sums overflow: the outputs (rows
// left untouched by a failure included), statuses and messages of the previous routines.
TEST(PreviousPaths, PredictionAndTransform) {
  enum class Kind { kClean, kValue, kScale };
  struct Poison {
    const char* name;
    Kind kind;
    int64_t row;  // negative: counted from the end
    int64_t col;  // negative: counted from the end
    double value;
  };
  const Poison poisons[] = {{"clean", Kind::kClean, 0, 0, 0.0},
                            {"NaN first", Kind::kValue, 0, 0, kNaN},
                            {"NaN in row 3", Kind::kValue, 3, 0, kNaN},
                            {"inf in block 2", Kind::kValue, 9, 2, kInf},
                            {"-inf in the tail", Kind::kValue, -1, -1, -kInf},
                            {"overflowing sums", Kind::kScale, 0, 0, 1e308}};
  const Layout layouts[] = {Layout::kRowMajorF64, Layout::kPaddedF64, Layout::kColMajorF64, Layout::kRowMajorF32};
  const std::vector<PredictModel> models = predict_models();
  for (const PredictModel& pm : models) {
    const Model& model = *pm.model;
    const int64_t p = model.n_features, q = model.n_targets, K = model.n_components;
    for (const int64_t n : {0, 1, 7, 8, 9, 17, 32, 35}) {
      for (const Poison& poison : poisons) {
        std::vector<double> rows = random_values(n * p, static_cast<uint64_t>(n * 31 + p));
        if (poison.kind == Kind::kScale) {
          for (double& v : rows) v *= poison.value;
        } else if (poison.kind == Kind::kValue) {
          const int64_t r = poison.row < 0 ? n + poison.row : poison.row;
          const int64_t c = poison.col < 0 ? p + poison.col : std::min(poison.col, p - 1);
          if (r < 0 || r >= n) continue;
          rows[static_cast<size_t>(r * p + c)] = poison.value;
        }
        for (const Layout layout : layouts) {
          SCOPED_TRACE(::testing::Message() << pm.name << ", p " << p << ", n " << n << ", " << poison.name
                                            << ", layout " << static_cast<int>(layout));
          std::vector<double> f64;
          std::vector<float> f32;
          const qmx_matrix_view_t X = input_view(rows, n, p, layout, f64, f32);
          // Prediction.
          std::vector<double> want(static_cast<size_t>(n * q), 12345.0), got(want.size(), 12345.0);
          Context want_ctx, got_ctx;
          EXPECT_EQ(qmx::core::predict_into(&got_ctx, model, X, pls_test::rowmajor(got.data(), n, q)),
                    previous::predict_into(&want_ctx, model, X, pls_test::rowmajor(want.data(), n, q)));
          EXPECT_STREQ(got_ctx.error, want_ctx.error);
          expect_same_bits(got, want, "predictions");
          // Latent transform.
          if (model.x_rotations.empty()) continue;
          std::vector<double> want_t(static_cast<size_t>(n * K), 12345.0), got_t(want_t.size(), 12345.0);
          Context want_t_ctx, got_t_ctx;
          EXPECT_EQ(qmx::core::transform_into(&got_t_ctx, model, X, pls_test::rowmajor(got_t.data(), n, K)),
                    previous::transform_into(&want_t_ctx, model, X, pls_test::rowmajor(want_t.data(), n, K)));
          EXPECT_STREQ(got_t_ctx.error, want_t_ctx.error);
          expect_same_bits(got_t, want_t, "scores");
        }
      }
    }
  }
}

}  // namespace
