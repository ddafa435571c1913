/*
 * Turns arbitrary 64-bit labels into positions in a sorted class list and back, around a head that
 * subclasses supply through fit_encoded, scores, save_head and load_head. Fit and load both set
 * classes_ and n_features_in_ before they call the head, which reads them to size its arrays, and
 * clear both again if the head fails. Prediction asks the head for decision values, one row per
 * sample and one column per class, and either copies a table out or maps each row's largest column
 * to its label. The two model-words functions at the end let a head embed a serialized model in
 * its part of the state.
 */
#include "estimator/classifier_adapter.hpp"

#include <algorithm>
#include <utility>

#include "core/byte_cursor.hpp"
#include "core/output_guard.hpp"
#include "core/view.hpp"
#include "estimator/state_arrays.hpp"
#include "virazo/model.h"
#include "virazo/model_io.h"

namespace qmx::estimator {

namespace {
// Checked before the length is rounded up to words, so length + 7 cannot overflow.
constexpr int64_t kMaxModelBytes = int64_t{1} << 30;
}  // namespace

// Labels and decision values come from the same scores call, so only the probabilities depend on
// the head.
uint64_t ClassifierAdapter::capabilities() const {
  const uint64_t base = kCapDecisionFunction | kCapPredictLabels | kCapSerializable;
  return probabilities_ ? base | kCapPredictProba : base;
}

qmx_status_t ClassifierAdapter::fit(qmx_context_s* ctx, const Params& params, const FitInputs& inputs) {
  // Labels {7, -2, 7, 5} become classes {-2, 5, 7} and positions {2, 0, 2, 1}.
  std::vector<int64_t> classes(inputs.labels, inputs.labels + inputs.n_labels);
  std::sort(classes.begin(), classes.end());
  classes.erase(std::unique(classes.begin(), classes.end()), classes.end());
  // Cleared before the class count is checked, so a refused refit does not keep the previous
  // classes.
  classes_.clear();
  n_features_in_ = 0;
  if (classes.size() < 2) {
    set_error(ctx, kTwoClassesMessage);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  std::vector<int32_t> positions(static_cast<size_t>(inputs.n_labels));
  for (int64_t i = 0; i < inputs.n_labels; ++i) {
    // Each label is in the sorted list, so the lower bound is an exact match and its offset a
    // valid position.
    const auto at = std::lower_bound(classes.begin(), classes.end(), inputs.labels[i]);
    positions[static_cast<size_t>(i)] = static_cast<int32_t>(at - classes.begin());
  }
  // Must precede fit_encoded: the heads size their targets with n_classes().
  classes_ = std::move(classes);
  n_features_in_ = inputs.X->cols;
  if (const qmx_status_t s = fit_encoded(ctx, params, inputs, positions); s != QMX_STATUS_OK) {
    classes_.clear();
    n_features_in_ = 0;
    return s;
  }
  return QMX_STATUS_OK;
}

qmx_status_t ClassifierAdapter::copy_scores(qmx_context_s* ctx, const qmx_matrix_view_t& X,
                                            const qmx_matrix_view_t& out, bool probabilities) const {
  std::vector<double> decision;
  std::vector<double> proba;
  if (const qmx_status_t s = scores(ctx, X, decision, proba); s != QMX_STATUS_OK) return s;
  const std::vector<double>& values = probabilities ? proba : decision;
  // Also refuses a table the head left empty: sparse PLS-DA never fills proba, so asking it for
  // probabilities of a non-empty X ends here.
  if (values.size() != static_cast<uint64_t>(out.rows) * static_cast<uint64_t>(out.cols)) {
    return QMX_STATUS_SHAPE_MISMATCH;
  }
  detail::copy_back(values, out);
  return QMX_STATUS_OK;
}

qmx_status_t ClassifierAdapter::decision_function(qmx_context_s* ctx, const qmx_matrix_view_t& X,
                                                  const qmx_matrix_view_t& out) const {
  return copy_scores(ctx, X, out, false);
}

qmx_status_t ClassifierAdapter::predict_proba(qmx_context_s* ctx, const qmx_matrix_view_t& X,
                                              const qmx_matrix_view_t& out) const {
  return copy_scores(ctx, X, out, true);
}

qmx_status_t ClassifierAdapter::predict_labels(qmx_context_s* ctx, const qmx_matrix_view_t& X, int64_t* labels,
                                               const char* method) const {
  std::vector<double> decision;
  std::vector<double> proba;
  if (const qmx_status_t s = scores(ctx, X, decision, proba); s != QMX_STATUS_OK) return s;
  // A label read off non-finite decision values from finite X would be no answer: the
  // refusal names the decision value, as the decision function's own guard does.
  const qmx_matrix_view_t values = qmx::core::rowmajor_f64_view(decision.data(), X.rows, n_classes());
  // Has to run before the labels are picked: no comparison with NaN is true, so a NaN in column 0
  // would win its row.
  if (const qmx_status_t s = qmx::core::guard_finite_output(ctx, method, {&X}, values); s != QMX_STATUS_OK) return s;
  const int64_t k = n_classes();
  for (int64_t i = 0; i < X.rows; ++i) {
    const double* row = decision.data() + i * k;
    int64_t best = 0;
    // Ties keep the lowest position: a later value must be strictly larger.
    for (int64_t j = 1; j < k; ++j) {
      if (row[j] > row[best]) best = j;
    }
    // With classes {-2, 5, 7}, a row {0.1, 0.8, 0.8} stops at position 1 and yields label 5.
    labels[i] = classes_[static_cast<size_t>(best)];
  }
  return QMX_STATUS_OK;
}

qmx_status_t ClassifierAdapter::save_state(qmx_context_s*, std::vector<StateBlock>& blocks) const {
  qmx_state_writer_s writer;
  // The width and classes go first because load_head needs both to know how large its own fields
  // must be.
  qmx_state_write_i64(&writer, n_features_in_);
  state::write(&writer, classes_);
  if (const qmx_status_t s = save_head(&writer); s != QMX_STATUS_OK) return s;
  // Appended only once the head has been written, so a failed save leaves the caller's blocks as
  // they were.
  blocks.push_back(StateBlock{kClassifierTag, std::move(writer.bytes)});
  return QMX_STATUS_OK;
}

qmx_status_t ClassifierAdapter::load_state(qmx_context_s* ctx, const Params& params,
                                           const std::vector<StateBlock>& blocks) {
  classes_.clear();
  n_features_in_ = 0;
  if (blocks.size() != 1 || blocks[0].tag != kClassifierTag) return QMX_STATUS_CORRUPT_BUFFER;
  const std::vector<uint8_t>& bytes = blocks[0].bytes;
  qmx_state_reader_s reader{bytes.data(), bytes.size(), 0};
  int64_t width = 0;
  int64_t count = 0;
  // The class count is peeked and bounded before the vector is allocated, so a damaged length
  // cannot ask for a huge one.
  if (qmx_state_read_i64(&reader, &width) == 0 || width < 1 ||
      qmx_state_peek_array_length(&reader, kMaxClasses, &count) == 0 || count < 2) {
    return QMX_STATUS_CORRUPT_BUFFER;
  }
  std::vector<int64_t> classes(static_cast<size_t>(count));
  // Classes must be strictly increasing, as fit leaves them: {3, 3} and {5, 2} are both refused.
  if (qmx_state_read_i64_array(&reader, classes.data(), count) == 0 ||
      std::adjacent_find(classes.begin(), classes.end(), [](int64_t a, int64_t b) { return a >= b; }) !=
          classes.end()) {
    return QMX_STATUS_CORRUPT_BUFFER;
  }
  classes_ = std::move(classes);
  n_features_in_ = width;
  const qmx_status_t head = load_head(ctx, params, &reader);
  // Bytes left over after the head's last field make the state corrupt too.
  if (head != QMX_STATUS_OK || reader.position != reader.size) {
    classes_.clear();
    n_features_in_ = 0;
    // An intact model whose parameters this build refuses keeps its 1 and message.
    if (head == QMX_STATUS_INVALID_ARGUMENT) return head;
    // No fit leaves a NaN or an infinity in a head's fields (the model's are the model
    // buffer's to refuse).
    if (reader.non_finite != nullptr) return refuse_state(ctx, kClassifierStateMessage, reader);
    return QMX_STATUS_CORRUPT_BUFFER;
  }
  return QMX_STATUS_OK;
}

qmx_status_t save_model_words(const qmx_model_s* model, qmx_state_writer_s* writer) {
  uint64_t size = 0;
  if (const qmx_status_t s = qmx_model_export_size(model, &size); s != QMX_STATUS_OK) return s;
  // A 20-byte model takes (20 + 7) / 8 = 3 words; the zero fill leaves the last 4 bytes as the
  // padding the load expects.
  std::vector<int64_t> words(static_cast<size_t>((size + 7) / 8), 0);
  uint64_t written = 0;
  if (const qmx_status_t s = qmx_model_export_to_buffer(model, words.data(), size, &written); s != QMX_STATUS_OK) {
    return s;
  }
  qmx_state_write_i64(writer, static_cast<int64_t>(size));
  state::write(writer, words);
  return QMX_STATUS_OK;
}

qmx_status_t load_model_words(qmx_context_s* ctx, qmx_state_reader_s* reader, int64_t n_features, int64_t n_targets,
                              qmx_model_s** model) {
  int64_t length = 0;
  std::vector<int64_t> words;
  if (qmx_state_read_i64(reader, &length) == 0 || length < 1 || length > kMaxModelBytes ||
      !state::read_any(reader, words) || static_cast<int64_t>(words.size()) != (length + 7) / 8) {
    return QMX_STATUS_CORRUPT_BUFFER;
  }
  // The save fills the last word past the model with zeros; other bytes there would not
  // survive a save.
  const uint64_t word_bytes = 8 * words.size();
  // For a length of 20 in 3 words, the cursor starts at byte 20 and must find zeros up to byte 24.
  if (!core::ByteCursor(words.data(), word_bytes, static_cast<uint64_t>(length))
           .skip_padding(word_bytes - static_cast<uint64_t>(length))) {
    set_error(ctx, kModelPaddingMessage);
    return QMX_STATUS_CORRUPT_BUFFER;
  }
  qmx_model_s* imported = nullptr;
  if (const qmx_status_t s = qmx_model_import_from_buffer(ctx, words.data(), static_cast<uint64_t>(length), &imported);
      s != QMX_STATUS_OK) {
    return s;
  }
  int32_t p = 0;
  int32_t q = 0;
  if (qmx_model_get_n_features(imported, &p) != QMX_STATUS_OK || qmx_model_get_n_targets(imported, &q) != QMX_STATUS_OK ||
      p != n_features || q != n_targets) {
    // The import is still owned here, so it is destroyed on a shape mismatch while the caller
    // keeps its old model.
    qmx_model_destroy(imported);
    return QMX_STATUS_CORRUPT_BUFFER;
  }
  // The old model is destroyed only after the last check, so every earlier return leaves *model
  // usable.
  qmx_model_destroy(*model);
  *model = imported;
  return QMX_STATUS_OK;
}

}  // namespace qmx::estimator
