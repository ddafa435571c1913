// The classifier adapter and its four heads: label encoding and the first-largest rule
// (shown with a scripted head), the CLS1 layout and its load rules, the model words, and
// the heads' own fits, probabilities, state counts and parameter re-checks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "estimator/classifier_adapter.hpp"
#include "model_support.hpp"
#include "numerics/savgol_weights.hpp"
#include "state_block_support.hpp"
#include "state_seeds.hpp"

namespace {

using qmx::estimator::ClassifierAdapter;
using qmx::estimator::FitInputs;
using qmx::estimator::kClassifierTag;
using qmx::estimator::Params;
using state_test::Bytes;
using state_test::Fields;

// A head that records the positions it is fitted on and scores every row with fixed values;
// its state is one integer.
class ScriptedHead final : public ClassifierAdapter {
 public:
  explicit ScriptedHead(std::vector<double> row) : ClassifierAdapter(true), row_(std::move(row)) {}
  std::vector<int32_t> positions;

  qmx_status_t check_params(qmx_context_s*, const Params&) const override { return QMX_STATUS_OK; }

 private:
  qmx_status_t fit_encoded(qmx_context_s*, const Params&, const FitInputs&, const std::vector<int32_t>& p) override {
    positions = p;
    return QMX_STATUS_OK;
  }
  qmx_status_t scores(qmx_context_s*, const qmx_matrix_view_t& X, std::vector<double>& decision,
                      std::vector<double>& probabilities) const override {
    decision.clear();
    for (int64_t i = 0; i < X.rows; ++i) decision.insert(decision.end(), row_.begin(), row_.end());
    probabilities = decision;
    return QMX_STATUS_OK;
  }
  qmx_status_t save_head(qmx_state_writer_s* w) const override {
    qmx_state_write_i64(w, 7);
    return QMX_STATUS_OK;
  }
  qmx_status_t load_head(qmx_context_s*, const Params&, qmx_state_reader_s* r) override {
    int64_t v = 0;
    return qmx_state_read_i64(r, &v) != 0 && v == 7 ? QMX_STATUS_OK : QMX_STATUS_CORRUPT_BUFFER;
  }

  std::vector<double> row_;
};

struct Fit {
  std::vector<double> X;
  qmx_matrix_view_t view;
  FitInputs inputs;
  explicit Fit(const std::vector<int64_t>& labels, int64_t cols = 2)
      : X(labels.size() * static_cast<size_t>(cols), 1.0) {
    view = estimator_test::rowmajor(X.data(), static_cast<int64_t>(labels.size()), cols);
    inputs.X = &view;
    inputs.labels = labels.data();
    inputs.n_labels = static_cast<int64_t>(labels.size());
  }
};

TEST(ClassifierAdapter, LabelsBecomeSortedPositions) {
  const estimator_test::ParamsPtr params = estimator_test::make_params("models.classification.pls_lda");
  const std::vector<int64_t> labels = {10, -3, 10, 7};
  Fit f(labels);
  ScriptedHead head({0.2, 0.7, 0.7});
  qmx_context_s ctx;
  ASSERT_EQ(head.fit(&ctx, *params, f.inputs), QMX_STATUS_OK);
  EXPECT_EQ(*head.classes(), (std::vector<int64_t>{-3, 7, 10}));
  EXPECT_EQ(head.positions, (std::vector<int32_t>{2, 0, 2, 1}));
  EXPECT_EQ(head.n_outputs(), 3);
  EXPECT_EQ(head.n_features_in(), 2);
  EXPECT_EQ(head.capabilities(), 156u);
  // 0.2, 0.7, 0.7: the first largest, position 1, class 7.
  std::vector<int64_t> predicted(4, 0);
  ASSERT_EQ(head.predict_labels(&ctx, f.view, predicted.data(), "test"), QMX_STATUS_OK);
  EXPECT_EQ(predicted, (std::vector<int64_t>(4, 7)));
  // Outputs of another size than rows x classes: 3.
  std::vector<double> out(8, 0.0);
  EXPECT_EQ(head.decision_function(&ctx, f.view, estimator_test::rowmajor(out.data(), 4, 2)),
            QMX_STATUS_SHAPE_MISMATCH);

  const std::vector<int64_t> same = {4, 4, 4};
  Fit g(same);
  ScriptedHead one({1.0});
  EXPECT_EQ(one.fit(&ctx, *params, g.inputs), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(ctx.error, qmx::estimator::kTwoClassesMessage);
  EXPECT_TRUE(one.classes()->empty());
  EXPECT_EQ(one.n_features_in(), 0);
}

TEST(ClassifierAdapter, Cls1LoadRules) {
  const estimator_test::ParamsPtr params = estimator_test::make_params("models.classification.pls_lda");
  const auto block = [](int64_t width, const std::vector<int64_t>& classes) {
    return Fields().i64(width).i64s(classes).i64(7);
  };
  const struct {
    const char* name;
    Bytes bytes;
    qmx_status_t status;
  } cases[] = {
      {"valid", block(3, {1, 2}).bytes(), QMX_STATUS_OK},
      {"repeated class", block(3, {1, 1, 2}).bytes(), QMX_STATUS_CORRUPT_BUFFER},
      {"descending", block(3, {2, 1}).bytes(), QMX_STATUS_CORRUPT_BUFFER},
      {"one class", block(3, {1}).bytes(), QMX_STATUS_CORRUPT_BUFFER},
      {"no class", block(3, {}).bytes(), QMX_STATUS_CORRUPT_BUFFER},
      {"width 0", block(0, {1, 2}).bytes(), QMX_STATUS_CORRUPT_BUFFER},
      {"2^20 + 1 classes", Fields().i64(3).count((1 << 20) + 1).bytes(), QMX_STATUS_CORRUPT_BUFFER},
      {"class count beyond the words left", Fields().i64(3).count(4).i64(1).i64(2).i64(3).bytes(),
       QMX_STATUS_CORRUPT_BUFFER},
      {"head fails", Fields().i64(3).i64s({1, 2}).i64(8).bytes(), QMX_STATUS_CORRUPT_BUFFER},
      {"one extra byte",
       [&] {
         Bytes b = block(3, {1, 2}).bytes();
         b.push_back(0);
         return b;
       }(),
       QMX_STATUS_CORRUPT_BUFFER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHead head({0.0, 1.0});
    qmx_context_s ctx;
    EXPECT_EQ(head.load_state(&ctx, *params, {{kClassifierTag, c.bytes}}), c.status);
    EXPECT_STREQ(ctx.error, "");
    EXPECT_EQ(head.classes()->size(), c.status == QMX_STATUS_OK ? 2u : 0u);
    EXPECT_EQ(head.n_features_in(), c.status == QMX_STATUS_OK ? 3 : 0);
  }
  ScriptedHead head({0.0, 1.0});
  qmx_context_s ctx;
  EXPECT_EQ(head.load_state(&ctx, *params, {{qmx::estimator::state_tag("REG1"), block(3, {1, 2}).bytes()}}),
            QMX_STATUS_CORRUPT_BUFFER);
}

// ---- The four heads on data ----------------------------------------------------------

// Three classes of spectra, each with its own band height; labels 5, -2, 9 by class.
struct ClassData {
  model_test::Data d;
  std::vector<int64_t> labels;
};

ClassData class_data(int64_t rows, int64_t cols, uint64_t seed) {
  ClassData c{model_test::make_data(rows, cols, 1, seed), {}};
  const int64_t names[] = {5, -2, 9};
  for (int64_t i = 0; i < rows; ++i) {
    const int64_t k = i % 3;
    c.labels.push_back(names[k]);
    for (int64_t j = 0; j < cols; ++j) c.d.X[i * cols + j] += 0.3 * static_cast<double>(k) * std::cos(0.2 * j + k);
  }
  return c;
}

qmx_status_t fit_labels(qmx_context_s* ctx, qmx_estimator_s* est, const ClassData& c) {
  const qmx_matrix_view_t X = c.d.x_view();
  qmx_fit_inputs_v1_t in = estimator_test::inputs_for(&X);
  in.labels = c.labels.data();
  in.n_labels = c.d.rows;
  return qmx_estimator_fit(ctx, est, &in);
}

estimator_test::EstimatorPtr fitted(const char* id, const estimator_test::Settings& s, const ClassData& c) {
  estimator_test::EstimatorPtr est = estimator_test::make_estimator(id, s);
  qmx_context_s ctx;
  EXPECT_EQ(fit_labels(&ctx, est.get(), c), QMX_STATUS_OK) << ctx.error;
  return est;
}

constexpr const char* kHeads[] = {"models.classification.pls_lda", "models.classification.pls_logistic",
                                  "models.classification.pls_qda", "models.sparse.sparse_pls_da"};

TEST(ClassifierHeads, FitScoreAndRoundTrip) {
  const ClassData train = class_data(30, 12, 71);
  const ClassData fresh = class_data(9, 12, 72);
  for (const char* id : kHeads) {
    SCOPED_TRACE(id);
    const estimator_test::EstimatorPtr est = fitted(id, {}, train);
    ASSERT_NE(est, nullptr);
    int32_t index = 0;
    uint64_t caps = 0;
    ASSERT_EQ(qmx_estimator_info(est.get(), &index, &caps), QMX_STATUS_OK);
    const bool proba = (caps & qmx::estimator::kCapPredictProba) != 0;
    EXPECT_EQ(caps, std::string(id).find("logistic") != std::string::npos ||
                            std::string(id).find("qda") != std::string::npos
                        ? 156u
                        : 152u);
    std::vector<int64_t> classes(3, 0);
    int64_t count = 0;
    ASSERT_EQ(qmx_estimator_classes(est.get(), classes.data(), 3, &count), QMX_STATUS_OK);
    EXPECT_EQ(classes, (std::vector<int64_t>{-2, 5, 9}));

    const auto serve = [&](const qmx_estimator_s* e) {
      std::vector<double> out = model_test::run(e, fresh.d, 3, qmx_estimator_decision_function);
      if (proba) {
        const std::vector<double> p = model_test::run(e, fresh.d, 3, qmx_estimator_predict_proba);
        for (int64_t i = 0; i < fresh.d.rows; ++i) EXPECT_NEAR(p[i * 3] + p[i * 3 + 1] + p[i * 3 + 2], 1.0, 1e-12);
        out.insert(out.end(), p.begin(), p.end());
      }
      std::vector<int64_t> labels(static_cast<size_t>(fresh.d.rows), 0);
      qmx_context_s ctx;
      const qmx_matrix_view_t X = fresh.d.x_view();
      EXPECT_EQ(qmx_estimator_predict_labels(&ctx, e, &X, labels.data(), fresh.d.rows), QMX_STATUS_OK);
      // Separable classes: every fresh row gets its own class back.
      EXPECT_EQ(labels, fresh.labels);
      out.insert(out.end(), labels.begin(), labels.end());
      return out;
    };
    const std::vector<double> before = serve(est.get());
    const estimator_test::EstimatorPtr back = model_test::import_bytes(model_test::export_bytes(est.get()));
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(model_test::same_bits(serve(back.get()), before));
  }
}

TEST(ClassifierHeads, PlsLdaNeedsMoreRowsThanClasses) {
  // Five rows: with four, the pooled covariance of the two components rests on one pair of
  // rows of a class and is singular.
  for (const int64_t rows : {3, 5}) {
    SCOPED_TRACE(rows);
    const ClassData c = class_data(rows, 6, 5);
    const estimator_test::EstimatorPtr est = estimator_test::make_estimator("models.classification.pls_lda");
    qmx_context_s ctx;
    const qmx_status_t s = fit_labels(&ctx, est.get(), c);
    if (rows == 3) {
      EXPECT_EQ(s, QMX_STATUS_INVALID_ARGUMENT);
      EXPECT_STREQ(ctx.error, qmx::estimator::kPlsLdaRowsMessage);
    } else {
      EXPECT_EQ(s, QMX_STATUS_OK) << ctx.error;
    }
  }
}

TEST(ClassifierHeads, ComponentRechecksAfterImport) {
  const ClassData train = class_data(24, 10, 8);
  const struct {
    const char* id;
    int64_t stored, asked;
    bool passes;
  } cases[] = {
      {"models.classification.pls_lda", 2, 3, false},
      {"models.classification.pls_lda", 2, 1, false},
      {"models.classification.pls_logistic", 3, 2, false},
      {"models.classification.pls_qda", 2, 3, true},
      {"models.classification.pls_qda", 2, 2, true},
      {"models.classification.pls_qda", 2, 1, false},
      {"models.sparse.sparse_pls_da", 2, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " " + std::to_string(c.asked));
    const estimator_test::EstimatorPtr est = fitted(c.id, {{"n_components", static_cast<double>(c.stored)}}, train);
    const auto [status, message] = state_test::import_with(est.get(), "n_components", static_cast<uint64_t>(c.asked));
    EXPECT_EQ(status, c.passes ? QMX_STATUS_OK : QMX_STATUS_CORRUPT_BUFFER);
    EXPECT_EQ(message, c.passes ? "" : "QMXE parameter contradicts the fitted state 'n_components'");
  }
}

// The CLS1 block of a fitted head split at the model words: its prefix (width and
// classes), L, the words, and what follows them.
struct ModelWordsBlock {
  Bytes prefix;
  int64_t length = 0;
  std::vector<int64_t> words;
  Bytes rest;
};

ModelWordsBlock split(const Bytes& b, size_t classes) {
  ModelWordsBlock m;
  const size_t at = 16 + 8 * classes;
  m.prefix.assign(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(at));
  m.length = state_test::word_at(b, at);
  const int64_t n = state_test::word_at(b, at + 8);
  for (int64_t i = 0; i < n; ++i) m.words.push_back(state_test::word_at(b, at + 16 + 8 * static_cast<size_t>(i)));
  m.rest.assign(b.begin() + static_cast<std::ptrdiff_t>(at + 16 + 8 * static_cast<size_t>(n)), b.end());
  return m;
}

Bytes join(const ModelWordsBlock& m, int64_t length, const std::vector<int64_t>& words, const Bytes& rest) {
  Bytes b = m.prefix;
  const Bytes mid = Fields().i64(length).i64s(words).bytes();
  b.insert(b.end(), mid.begin(), mid.end());
  b.insert(b.end(), rest.begin(), rest.end());
  return b;
}

TEST(ClassifierHeads, ModelWordsAndHeadCounts) {
  const ClassData train = class_data(24, 10, 13);
  const estimator_test::EstimatorPtr lda = fitted("models.classification.pls_lda", {}, train);
  const estimator_test::EstimatorPtr logistic = fitted("models.classification.pls_logistic", {}, train);
  const estimator_test::EstimatorPtr sparse = fitted("models.sparse.sparse_pls_da", {}, train);
  const ModelWordsBlock l = split(state_test::saved(lda.get())[0].bytes, 3);
  const ModelWordsBlock g = split(state_test::saved(logistic.get())[0].bytes, 3);
  const ModelWordsBlock s = split(state_test::saved(sparse.get())[0].bytes, 3);
  EXPECT_EQ(static_cast<int64_t>(l.words.size()), (l.length + 7) / 8);
  EXPECT_TRUE(s.rest.empty());

  std::vector<int64_t> fewer = l.words;
  fewer.pop_back();
  // Logistic: 2 intercepts for 3 classes, then 2 x 2 coefficients.
  const Bytes three_intercepts = Fields().f64s({0.1, 0.2, 0.3}).f64s({1, 2, 3, 4}).bytes();
  const struct {
    const char* name;
    const char* id;
    Bytes bytes;
    qmx_status_t status;
  } cases[] = {
      {"PLS-LDA as saved", "models.classification.pls_lda", join(l, l.length, l.words, l.rest), QMX_STATUS_OK},
      {"model length 0", "models.classification.pls_lda", join(l, 0, {}, l.rest), QMX_STATUS_CORRUPT_BUFFER},
      {"model length 2^30 + 1", "models.classification.pls_lda", join(l, (int64_t{1} << 30) + 1, l.words, l.rest),
       QMX_STATUS_CORRUPT_BUFFER},
      {"one word short", "models.classification.pls_lda", join(l, l.length, fewer, l.rest), QMX_STATUS_CORRUPT_BUFFER},
      {"PLS-LDA constants of 2", "models.classification.pls_lda",
       join(l, l.length, l.words, Fields().f64s(std::vector<double>(6, 0.1)).f64s({0.1, 0.2}).bytes()),
       QMX_STATUS_CORRUPT_BUFFER},
      {"logistic as saved", "models.classification.pls_logistic", join(g, g.length, g.words, g.rest), QMX_STATUS_OK},
      {"logistic with 3 intercepts", "models.classification.pls_logistic",
       join(g, g.length, g.words, three_intercepts), QMX_STATUS_CORRUPT_BUFFER},
      // A model of another target count than the classes.
      {"sparse PLS-DA model under PLS-LDA's head", "models.sparse.sparse_pls_da", join(s, l.length, l.words, {}),
       QMX_STATUS_OK},
      {"sparse PLS-DA with a trailing head", "models.sparse.sparse_pls_da", join(s, s.length, s.words, l.rest),
       QMX_STATUS_CORRUPT_BUFFER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(state_test::load(c.id, {}, kClassifierTag, c.bytes).status, c.status);
  }
  // Two features declared where the model has ten.
  Bytes narrow = join(l, l.length, l.words, l.rest);
  narrow[0] = 2;
  EXPECT_EQ(state_test::load("models.classification.pls_lda", {}, kClassifierTag, narrow).status,
            QMX_STATUS_CORRUPT_BUFFER);
}

// A logistic head fitted on 30 features and 3 classes, its CLS1 block split at the model
// words, and the model buffer they hold.
struct LogisticHead {
  estimator_test::EstimatorPtr est;
  ModelWordsBlock block;
  Bytes model;
};

LogisticHead logistic_head() {
  LogisticHead h;
  h.est = fitted("models.classification.pls_logistic", {}, class_data(24, 30, 13));
  h.block = split(state_test::saved(h.est.get())[0].bytes, 3);
  h.model.resize(static_cast<size_t>(h.block.length));
  std::memcpy(h.model.data(), h.block.words.data(), h.model.size());
  return h;
}

// The block with `model` in its words, zero-padded as the save writes them.
Bytes with_model(const ModelWordsBlock& g, const Bytes& model) {
  std::vector<int64_t> words((model.size() + 7) / 8, 0);
  std::memcpy(words.data(), model.data(), model.size());
  return join(g, static_cast<int64_t>(model.size()), words, g.rest);
}

// A logistic head whose model words hold an intact model with a Savitzky-Golay recipe: a
// degree this build refuses keeps its 1 and message through the head's load (not 14); the
// degree just inside the reach loads.
TEST(ClassifierHeads, RecipeParametersTheBuildRefusesAreNotDamage) {
  const LogisticHead h = logistic_head();
  for (const int32_t degree : {25, 26}) {
    SCOPED_TRACE(degree);
    const state_test::Loaded loaded =
        state_test::load("models.classification.pls_logistic", {}, kClassifierTag,
                         with_model(h.block, model_test::with_recipe(h.model, 27, degree)));
    qmx_context_s refusal;
    const qmx_status_t refused = qmx::numerics::check_savgol_degree(&refusal, "", 27, degree);
    EXPECT_EQ(refused, degree == 25 ? QMX_STATUS_OK : QMX_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(loaded.status, refused);
    if (refused != QMX_STATUS_OK) {
      EXPECT_EQ(loaded.message, refusal.error);
    }
  }
}

// A model with a recipe ends four bytes into its last word, which the save fills with zeros.
// Any other byte there is refused, in the block and in an exported container (its trailer
// resealed), so that whatever loads saves back byte for byte.
TEST(ClassifierHeads, ModelWordsPaddingMustBeZero) {
  const LogisticHead h = logistic_head();
  const Bytes recipe = model_test::with_recipe(h.model, 27, 3);
  ASSERT_EQ(recipe.size() % 8, 4u);
  const Bytes padded = with_model(h.block, recipe);
  const size_t padding_at = h.block.prefix.size() + 16 + recipe.size();
  qmxe_image::Image image = qmxe_image::read(state_test::export_all(h.est.get()));

  const char* refused = qmx::estimator::kModelPaddingMessage;
  const struct {
    const char* name;
    size_t byte;  // of the padding
    uint8_t value;
    qmx_status_t status;
    const char* message;
  } cases[] = {
      {"zeros", 0, 0, QMX_STATUS_OK, ""},
      {"first byte 1", 0, 1, QMX_STATUS_CORRUPT_BUFFER, refused},
      {"second byte 0x80", 1, 0x80, QMX_STATUS_CORRUPT_BUFFER, refused},
      {"last byte 0xff", 3, 0xff, QMX_STATUS_CORRUPT_BUFFER, refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes block = padded;
    block[padding_at + c.byte] = c.value;
    const state_test::Loaded loaded = state_test::load("models.classification.pls_logistic", {}, kClassifierTag, block);
    EXPECT_EQ(loaded.status, c.status);
    EXPECT_EQ(loaded.message, c.message);

    image.blocks[0].bytes = block;
    const Bytes container = qmxe_image::write(image);
    qmx_context_s ctx;
    qmx_estimator_s* back = nullptr;
    EXPECT_EQ(qmx_estimator_import_from_buffer(&ctx, container.data(), container.size(), &back), c.status);
    EXPECT_STREQ(ctx.error, c.message);
    if (back != nullptr) {
      EXPECT_EQ(state_test::export_all(back), container);
    }
    qmx_estimator_destroy(back);
  }
}

// PLS-QDA states written by hand: one feature, one component, three classes with the same
// mean and variance, so that the log priors alone set the decisions.
Bytes qda_state(int64_t c, const std::vector<double>& log_priors) {
  return Fields()
      .i64(1)
      .i64s({1, 2, 3})
      .i64(c)
      .f64s({0.0})
      .f64s({1.0})
      .f64s({0.0, 0.0, 0.0})
      .f64s({1.0, 1.0, 1.0})
      .f64s(log_priors)
      .bytes();
}

TEST(ClassifierHeads, PlsQdaProbabilitiesAndStateBounds) {
  const struct {
    std::vector<double> log_priors;
    std::vector<double> expected;
  } rows[] = {{{1, 1, 1}, {1.0 / 3, 1.0 / 3, 1.0 / 3}}, {{1000, 0, 0}, {1, 0, 0}}};
  for (const auto& r : rows) {
    const state_test::Loaded got =
        state_test::load("models.classification.pls_qda", {}, kClassifierTag, qda_state(1, r.log_priors));
    ASSERT_EQ(got.status, QMX_STATUS_OK) << got.message;
    double x = 0.5;
    std::vector<double> p(3, -1.0);
    qmx_context_s ctx;
    ASSERT_EQ(got.adapter->predict_proba(&ctx, estimator_test::rowmajor(&x, 1, 1), estimator_test::rowmajor(p.data(), 1, 3)),
              QMX_STATUS_OK);
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(p[j], r.expected[j], 1e-15);
  }
  const struct {
    const char* name;
    Bytes bytes;
  } refused[] = {
      {"0 components", qda_state(0, {1, 1, 1})},
      {"65537 components", qda_state(65537, {1, 1, 1})},
      {"2 components over arrays of 1", qda_state(2, {1, 1, 1})},
      // 65536 components of 2^20 classes: k c c far beyond the block, refused unsized.
      {"65536 components, 2^20 classes",
       [] {
         std::vector<int64_t> classes(size_t{1} << 20);
         for (size_t i = 0; i < classes.size(); ++i) classes[i] = static_cast<int64_t>(i);
         return Fields().i64(1).i64s(classes).i64(65536).f64s({0.0}).f64s(std::vector<double>(65536, 0.0))
             .count(int64_t{1} << 36).bytes();
       }()},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(state_test::load("models.classification.pls_qda", {}, kClassifierTag, c.bytes).status,
              QMX_STATUS_CORRUPT_BUFFER);
  }
}

}  // namespace

namespace {

// The heads' model calls need a context; a caller that passes none is still served.
TEST(ClassifierHeads, ServeWithoutAContext) {
  const ClassData train = class_data(24, 10, 17);
  for (const char* id : kHeads) {
    SCOPED_TRACE(id);
    const estimator_test::EstimatorPtr est = estimator_test::make_estimator(id);
    ASSERT_EQ(fit_labels(nullptr, est.get(), train), QMX_STATUS_OK);
    std::vector<double> out(static_cast<size_t>(train.d.rows * 3));
    const qmx_matrix_view_t X = train.d.x_view(), o = estimator_test::rowmajor(out.data(), train.d.rows, 3);
    EXPECT_EQ(qmx_estimator_decision_function(nullptr, est.get(), &X, &o), QMX_STATUS_OK);
  }
}

// The stored CLS1 seeds load. No fit leaves a NaN or an infinity in a head's fields: one in
// any (one per seed below) is refused naming it. The model a head carries is the model
// buffer's to refuse, with its own message, once its trailer is resealed.
TEST(ClassifierHeads, StoredStatesAndNonFiniteFields) {
  const std::vector<state_seeds::CaseSeed> seeds =
      state_seeds::case_seeds("estimator_state_decode", estimator_state::cases(), "CLS1");
  // The width, the classes, the model words (length, then the words), then the head.
  state_seeds::check_seeds(seeds,
                           {
                               {"pls_lda", "wawa[", "coefficients"},
                               {"pls_logistic", "wawaa[", "coefficients"},
                               {"pls_qda", "wawaaaa[", "log_class_priors"},
                           },
                           qmx::estimator::kClassifierStateMessage);
  const state_seeds::CaseSeed& sparse = state_seeds::find(seeds, "sparse_pls_da");
  const size_t model_at = fuzz_seeds::offset(sparse.block, 0, "waw*") + 8;
  const size_t length_at = fuzz_seeds::offset(sparse.block, 0, "wa*");
  const auto model_size = static_cast<size_t>(qmx::core::load_le64(sparse.block.data() + length_at));
  // The model's first coefficient: past its 96-byte header, x_mean, x_scale, y_mean and y_scale.
  const state_seeds::Field coefficient{"sparse_pls_da", "", "coefficients"};
  state_seeds::expect_refused(sparse.block, fuzz_seeds::offset(sparse.block, model_at + 96, "aaaa["),
                              "corrupt model buffer payload", coefficient, [&](Bytes block) {
                                fuzz_seeds::reseal(block, model_at, model_size);
                                return state_seeds::load(sparse, block);
                              });
}

}  // namespace
