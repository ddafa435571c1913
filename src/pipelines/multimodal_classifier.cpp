// The multimodal classifier: the pipeline's sources and fusion under a PLS-logistic head.
#include <algorithm>
#include <cstring>

#include "pipelines/multimodal.hpp"

namespace qmx::multimodal {

// Builds, fits and checks a classifier that encodes several sources, fuses them into one matrix
// and feeds that to a PLS-logistic head. Creation keeps only the head's component and iteration
// counts; the head itself is made at fit time, once the fused width is known. A fit works on a
// candidate copy: fit_encoders, then features over the same views, then the head, then the checks,
// and take_fitted moves the result over last. A refused fit therefore leaves the classifier's
// earlier state as it was.
static_assert(sizeof(qmx_multimodal_classifier_recipe_v1_t) == 32);

namespace {

using ParamsOwner = std::unique_ptr<qmx_params_s, void (*)(qmx_params_s*)>;

// One value in 1..2147483647.
bool positive_int32_param(const qmx_params_s* params, const char* name, int64_t& value) {
  int64_t count = 0;
  // The capacity of one and count == 1 together refuse a parameter that holds a list. The value
  // may already be overwritten when this returns false.
  return qmx_params_get_int(params, name, &value, 1, &count) == QMX_STATUS_OK && count == 1 && value >= 1 &&
         value <= 2147483647;
}

// (a * b) <= limit, tested by division so nothing overflows; a, b >= 0.
bool product_within(int64_t a, int64_t b, int64_t limit) { return b == 0 || a <= limit / b; }

}  // namespace

// Each class but one has a coefficient per component plus an intercept. With 7 components that is
// 8 per class, so 513 classes pass (512 * 8 = 4096) and 514 are refused.
bool head_working_set_fits(int64_t n_classes, int64_t n_components) {
  // The Hessian of (n_classes - 1) x (n_components + 1) coefficients stays within 4096^2.
  return n_classes >= 2 && n_components >= 1 && product_within(n_classes - 1, n_components + 1, 4096);
}

qmx_status_t classifier_create(Context* ctx, const qmx_multimodal_classifier_recipe_v1_t* recipe,
                               std::unique_ptr<Classifier>& out) {
  if (ctx == nullptr || recipe == nullptr) return QMX_STATUS_NULL_POINTER;
  if (recipe->struct_size < sizeof(qmx_multimodal_classifier_recipe_v1_t) || recipe->head_method == nullptr ||
      std::strcmp(recipe->head_method, kPlsLogistic) != 0 || recipe->head_params == nullptr) {
    return fail(ctx, QMX_STATUS_UNSUPPORTED, "closed native PLS-logistic multimodal classifier recipe required");
  }
  // The probe exists only to have the registry check head_params; it is destroyed before its
  // status is looked at, so neither outcome leaks it.
  qmx_estimator_s* probe = nullptr;
  const qmx_status_t made = qmx_estimator_create(ctx, kPlsLogistic, recipe->head_params, &probe);
  qmx_estimator_destroy(probe);
  if (made != QMX_STATUS_OK) return made;
  int64_t n_components = 0;
  int64_t max_iter = 0;
  if (!positive_int32_param(recipe->head_params, "n_components", n_components) ||
      !positive_int32_param(recipe->head_params, "max_iter", max_iter)) {
    return fail(ctx, QMX_STATUS_INVALID_ARGUMENT, "invalid multimodal classifier component/iteration count");
  }
  // Built in a local object, so out is assigned only after the sources have been accepted too.
  auto built = std::make_unique<Classifier>();
  if (const qmx_status_t st = create_encoders(ctx, recipe->n_sources, recipe->sources, *built); st != QMX_STATUS_OK) {
    return st;
  }
  // There is no Ridge head here, so the inherited alpha stays zero.
  built->alpha = 0;
  built->n_components = n_components;
  built->max_iter = max_iter;
  out = std::move(built);
  return QMX_STATUS_OK;
}

// Expects one label per row: n_labels is passed to fit_encoders as the row count that each source
// must have. The size checks come first, so an oversized request is refused before any encoder is
// fitted.
qmx_status_t classifier_fit(Context* ctx, Classifier& classifier, int32_t n_sources,
                            const qmx_multimodal_source_view_v1_t* views, const int64_t* labels, int64_t n_labels) {
  if (labels == nullptr) return QMX_STATUS_NULL_POINTER;
  if (n_labels < 2 || n_labels > kElementLimit) return fail(ctx, 1, "invalid classifier label count");
  // Sorting happens on a copy because the head needs the labels in row order. Labels {5, 2, 5}
  // give distinct {2, 5}, which is two classes.
  std::vector<int64_t> distinct(labels, labels + n_labels);
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  const auto n_classes = static_cast<int64_t>(distinct.size());
  if (n_classes < 2 || n_classes > static_cast<int64_t>(kVocabularyLimit)) {
    return fail(ctx, 1, "classifier requires 2..65536 classes");
  }
  // Bounds a matrix of one score per label and class: with 256 classes, at most 65536 labels pass.
  if (!product_within(n_labels, n_classes, kElementLimit)) {
    return fail(ctx, 1, "classifier training labels/classes exceed element limit");
  }
  // The head's multinomial working set: scores, coefficients and their Hessian.
  const int64_t k = classifier.n_components;
  const int64_t k1 = k + 1;  // k <= 2147483647, no overflow
  // Testing k < 1 also refuses a classifier whose component count is still at its default of zero.
  if (k < 1 || !product_within(n_labels, k1, kElementLimit) || !product_within(n_classes - 1, k1, kElementLimit) ||
      !head_working_set_fits(n_classes, k)) {
    return fail(ctx, 1, "multimodal classifier PLS-logistic working set exceeds 16777216-element matrix limit");
  }
  // copy_recipe handles only the pipeline part, so the two classifier fields are copied by hand;
  // validate_classifier_head later compares them with the head's parameters.
  Classifier candidate;
  copy_recipe(classifier, candidate);
  candidate.n_components = classifier.n_components;
  candidate.max_iter = classifier.max_iter;
  if (const qmx_status_t st = fit_encoders(ctx, candidate, n_sources, views, n_labels); st != QMX_STATUS_OK) {
    return st;
  }
  std::vector<double> fused;
  int64_t rows = 0;
  int64_t cols = 0;
  if (const qmx_status_t st = features(ctx, candidate, n_sources, views, fused, rows, cols); st != QMX_STATUS_OK) {
    return st;
  }
  // This can't be tested earlier, because cols depends on the encoded widths and on the
  // vocabularies learned from the data. With 50 rows and 8 fused columns, at most 8 components
  // pass.
  if (std::min(rows, cols) < k) return fail(ctx, 1, "classifier component count exceeds fit rows/features");

  int32_t index = -1;
  if (const qmx_status_t st = qmx_method_find(kPlsLogistic, &index); st != QMX_STATUS_OK) return st;
  qmx_params_s* raw = nullptr;
  if (const qmx_status_t st = qmx_params_create(ctx, index, &raw); st != QMX_STATUS_OK) return st;
  // Owns raw from here on, so the early returns below release it.
  const ParamsOwner params(raw, qmx_params_destroy);
  if (const qmx_status_t st = qmx_params_set_int(raw, "n_components", k); st != QMX_STATUS_OK) return st;
  if (const qmx_status_t st = qmx_params_set_int(raw, "max_iter", candidate.max_iter); st != QMX_STATUS_OK) return st;
  qmx_estimator_s* head = nullptr;
  const qmx_status_t made = qmx_estimator_create(ctx, kPlsLogistic, raw, &head);
  // The handle goes to the candidate before the status is tested, so it has an owner on both
  // paths.
  candidate.head.reset(head);
  if (made != QMX_STATUS_OK) return made;

  // Dense row-major view: cols elements from one row to the next, one between columns. It borrows
  // fused, which must stay alive until the fit returns.
  const qmx_matrix_view_t X{fused.data(), rows, cols, cols, 1, QMX_DTYPE_F64, 0};
  qmx_fit_inputs_v1_t in{};
  in.struct_size = sizeof(qmx_fit_inputs_v1_t);
  in.X = &X;
  in.labels = labels;
  in.n_labels = n_labels;
  if (const qmx_status_t st = qmx_estimator_fit(ctx, candidate.head.get(), &in); st != QMX_STATUS_OK) return st;
  if (const qmx_status_t st = validate_classifier_head(ctx, candidate); st != QMX_STATUS_OK) return st;
  // False leaves out the Ridge head check, which doesn't apply to this head;
  // validate_classifier_head has just covered it.
  if (const qmx_status_t st = check_reimport(ctx, candidate, false); st != QMX_STATUS_OK) return st;
  // The commit point: nothing before this line changes the caller's classifier.
  take_fitted(candidate, classifier);
  return QMX_STATUS_OK;
}

// Asks the head twice, first with no buffer to learn the count, then to fill ids. Needs a
// classifier that already has a head. On failure ids may hold partial content.
qmx_status_t classifier_ids(const Classifier& classifier, std::vector<int64_t>& ids) {
  int64_t count = 0;
  if (const qmx_status_t st = qmx_estimator_classes(classifier.head.get(), nullptr, 0, &count); st != QMX_STATUS_OK) {
    return st;
  }
  // Bounds the count before it sizes the vector, with the same 2..65536 range that classifier_fit
  // enforces.
  if (count < 2 || count > static_cast<int64_t>(kVocabularyLimit)) return QMX_STATUS_CORRUPT_BUFFER;
  ids.assign(static_cast<size_t>(count), 0);
  if (const qmx_status_t st = qmx_estimator_classes(classifier.head.get(), ids.data(), count, &count);
      st != QMX_STATUS_OK) {
    return st;
  }
  // Ids must rise strictly, which rules out duplicates as well: {2, 5, 5} is refused at the third
  // entry.
  for (size_t i = 1; i < ids.size(); ++i) {
    if (ids[i] <= ids[i - 1]) return QMX_STATUS_CORRUPT_BUFFER;
  }
  return QMX_STATUS_OK;
}

// Compares the fitted head with the classifier's recipe and fused_width, so it must run after the
// encoders have set that width. Failures of the queries pass through unchanged; a head that
// answers but doesn't match gives 14.
qmx_status_t validate_classifier_head(Context* ctx, const Classifier& classifier) {
  constexpr uint64_t kHeadCapabilities = 4 | 8 | 16 | 128;  // proba, decision, labels, serializable
  const qmx_estimator_s* head = classifier.head.get();
  int32_t row = -1;
  uint64_t capabilities = 0;
  int32_t expected_row = -1;
  int64_t n_in = 0;
  int64_t n_out = 0;
  int32_t retains = 0;
  if (const qmx_status_t st = qmx_estimator_info(head, &row, &capabilities); st != QMX_STATUS_OK) return st;
  if (const qmx_status_t st = qmx_method_find(kPlsLogistic, &expected_row); st != QMX_STATUS_OK) return st;
  if (const qmx_status_t st = qmx_estimator_n_features_in(head, &n_in); st != QMX_STATUS_OK) return st;
  if (const qmx_status_t st = qmx_estimator_n_outputs(head, &n_out); st != QMX_STATUS_OK) return st;
  if (const qmx_status_t st = qmx_estimator_contains_training_rows(head, &retains); st != QMX_STATUS_OK) return st;
  // Capabilities are compared for equality, not as a mask, so an extra capability is refused just
  // like a missing one. A head that retains training rows is refused too.
  if (row != expected_row || capabilities != kHeadCapabilities || retains != 0 || n_in != classifier.fused_width) {
    return fail(ctx, 14, "multimodal classifier head method/role/width mismatch");
  }
  qmx_params_s* raw = nullptr;
  if (const qmx_status_t st = qmx_estimator_get_params(ctx, head, &raw); st != QMX_STATUS_OK) return st;
  const ParamsOwner params(raw, qmx_params_destroy);
  std::vector<int64_t> ids;
  if (const qmx_status_t st = classifier_ids(classifier, ids); st != QMX_STATUS_OK) return st;
  // The head must report as many outputs as it has class ids, and carry exactly the counts stored
  // in the classifier.
  if (!integer_param(raw, "n_components", classifier.n_components) ||
      !integer_param(raw, "max_iter", classifier.max_iter) || static_cast<int64_t>(ids.size()) != n_out) {
    return fail(ctx, 14, "multimodal classifier head parameters/classes mismatch");
  }
  return QMX_STATUS_OK;
}

}  // namespace qmx::multimodal
