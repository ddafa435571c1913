/*
 * Fills the two row lists of a fold and implements the C handle that stores folds. The fill
 * functions either cut a contiguous test block or keep a given list and derive the other side as
 * its complement. The handle is the internal plan record itself, so C calls and internal builders
 * work on the same object. Sample count and folds are stored independently: setting one does not
 * alter the other.
 */
#include "core/validation_plan.hpp"

#include <algorithm>

#include "core/boundary.hpp"

namespace qmx::core {

namespace {

// Rows of 0 .. n - 1 that `given` does not name, ascending.
void complement_ascending(int64_t n, const std::vector<int64_t>& given, std::vector<int64_t>& out) {
  // One flag per row, so `n` must not be negative: the cast would turn it into a huge size.
  std::vector<unsigned char> named(static_cast<size_t>(n), 0);
  int64_t n_named = 0;
  for (const int64_t i : given) {
    // Duplicates and rows outside the range are passed over, which keeps `n_named` a count of
    // distinct rows and the reserve below exact. For n = 5 and {3, 1, 3, 7} it is 2, and `out`
    // becomes {0, 2, 4}.
    if (i >= 0 && i < n && named[static_cast<size_t>(i)] == 0) {
      named[static_cast<size_t>(i)] = 1;
      ++n_named;
    }
  }
  out.clear();
  out.reserve(static_cast<size_t>(n - n_named));
  for (int64_t i = 0; i < n; ++i) {
    if (named[static_cast<size_t>(i)] == 0) out.push_back(i);
  }
}

}  // namespace

// Needs 0 <= start <= stop <= n, since the differences become reserve sizes. With n = 5, start = 1
// and stop = 3, test is {1, 2} and train is {0, 3, 4}.
void fill_fold(int64_t n, int64_t start, int64_t stop, ValidationFold& fold) {
  fold.test.clear();
  fold.train.clear();
  fold.test.reserve(static_cast<size_t>(stop - start));
  fold.train.reserve(static_cast<size_t>(n - (stop - start)));
  for (int64_t i = start; i < stop; ++i) fold.test.push_back(i);
  for (int64_t i = 0; i < start; ++i) fold.train.push_back(i);
  for (int64_t i = stop; i < n; ++i) fold.train.push_back(i);
}

void fill_fold_from_train_indices(int64_t n, const std::vector<int64_t>& train, ValidationFold& fold) {
  // Copied as given, so repeated rows stay repeated here even though the complement counts them
  // once.
  fold.train = train;
  complement_ascending(n, train, fold.test);
}

void fill_fold_from_test_indices(int64_t n, const std::vector<int64_t>& test, ValidationFold& fold) {
  fold.test = test;
  complement_ascending(n, test, fold.train);
}

}  // namespace qmx::core

using qmx::core::ValidationFold;
using qmx::core::ValidationPlan;

extern "C" QMX_API qmx_status_t qmx_validation_plan_create(qmx_validation_plan_s** out) {
  if (out == nullptr) return QMX_STATUS_NULL_POINTER;
  *out = nullptr;
  return qmx::core::guarded("qmx_validation_plan_create", [&] {
    *out = new ValidationPlan();
    return QMX_STATUS_OK;
  });
}

// Deleting null does nothing, so a null plan is accepted.
extern "C" QMX_API void qmx_validation_plan_destroy(qmx_validation_plan_s* plan) { delete plan; }

extern "C" QMX_API qmx_status_t qmx_validation_plan_set_n_samples(qmx_validation_plan_s* plan, int64_t n) {
  if (plan == nullptr) return QMX_STATUS_NULL_POINTER;
  if (n < 0) return QMX_STATUS_INVALID_ARGUMENT;
  plan->n_samples = n;
  return QMX_STATUS_OK;
}

extern "C" QMX_API qmx_status_t qmx_validation_plan_get_n_samples(const qmx_validation_plan_s* plan, int64_t* out) {
  if (plan == nullptr || out == nullptr) return QMX_STATUS_NULL_POINTER;
  *out = plan->n_samples;
  return QMX_STATUS_OK;
}

extern "C" QMX_API qmx_status_t qmx_validation_plan_add_fold(qmx_validation_plan_s* plan, const int64_t* train,
                                                             int64_t n_train, const int64_t* test, int64_t n_test) {
  if (plan == nullptr) return QMX_STATUS_NULL_POINTER;
  // Counts are tested before the list pointers, so a null list with a count of 0 reports an
  // invalid argument, not a null pointer.
  if (n_train < 1 || n_test < 1) return QMX_STATUS_INVALID_ARGUMENT;
  if (train == nullptr || test == nullptr) return QMX_STATUS_NULL_POINTER;
  return qmx::core::guarded("qmx_validation_plan_add_fold", [&] {
    // Built aside and appended last, so a failure leaves the plan as it was.
    ValidationFold fold;
    // The rows are copied, so the caller's arrays need not outlive the call.
    fold.train.assign(train, train + n_train);
    fold.test.assign(test, test + n_test);
    plan->folds.push_back(std::move(fold));
    return QMX_STATUS_OK;
  });
}

extern "C" QMX_API qmx_status_t qmx_validation_plan_get_n_folds(const qmx_validation_plan_s* plan, int32_t* out) {
  if (plan == nullptr || out == nullptr) return QMX_STATUS_NULL_POINTER;
  *out = static_cast<int32_t>(plan->folds.size());
  return QMX_STATUS_OK;
}
