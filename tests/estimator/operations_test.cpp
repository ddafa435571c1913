// Estimator operations whose output view shares memory with X: every method that transforms
// or predicts gives, bit for bit, what it gives with a separate output, whatever the layout
// of the overlap; a failing operation leaves the shared memory as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "estimator/adapter.hpp"
#include "estimator/estimator.hpp"
#include "estimator_support.hpp"
#include "qmxe_cases.hpp"
#include "support/alloc_failure.hpp"

namespace {

using estimator_test::EstimatorPtr;
using estimator_test::rowmajor;

using MatrixCall = qmx_status_t (*)(qmx_context_s*, const qmx_estimator_s*, const qmx_matrix_view_t*,
                                    const qmx_matrix_view_t*);

struct Operation {
  const char* name;
  uint64_t capability;
  MatrixCall call;
  bool transform_width;  // transform_cols wide, else n_outputs
};

const Operation kOperations[] = {
    {"transform", qmx::estimator::kCapTransform, qmx_estimator_transform, true},
    {"predict", qmx::estimator::kCapPredict, qmx_estimator_predict, false},
    {"decision_function", qmx::estimator::kCapDecisionFunction, qmx_estimator_decision_function, false},
    {"predict_proba", qmx::estimator::kCapPredictProba, qmx_estimator_predict_proba, false},
};

// Where X and out lie in one shared buffer. Offsets count rows of X (cols elements).
struct Layout {
  enum Order { kCompact, kInXRows, kColumnMajor };
  const char* name;
  int64_t x_offset;
  int64_t out_offset;
  Order order;
};

const Layout kLayouts[] = {
    {"out is X", 0, 0, Layout::kCompact},
    {"out in the leading columns of X's rows", 0, 0, Layout::kInXRows},
    {"column-major out on X", 0, 0, Layout::kColumnMajor},
    {"out starts one row into X", 0, 1, Layout::kCompact},
    {"X starts one row into out", 1, 0, Layout::kCompact},
};

qmx_matrix_view_t out_view(double* data, const Layout& l, int64_t rows, int64_t width, int64_t cols) {
  switch (l.order) {
    case Layout::kInXRows:
      return qmx_matrix_view_t{data, rows, width, cols, 1, QMX_DTYPE_F64, 0};
    case Layout::kColumnMajor:
      return qmx_matrix_view_t{data, rows, width, 1, rows, QMX_DTYPE_F64, 0};
    case Layout::kCompact:
    default:
      return rowmajor(data, rows, width);
  }
}

// The view's elements in row-major order.
std::vector<double> gather(const qmx_matrix_view_t& v) {
  std::vector<double> values;
  for (int64_t i = 0; i < v.rows; ++i) {
    for (int64_t j = 0; j < v.cols; ++j) {
      values.push_back(static_cast<const double*>(v.data)[i * v.row_stride + j * v.col_stride]);
    }
  }
  return values;
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// The registered methods fitted as the export round trip fits them: every estimator row
// that transforms or predicts has a case there (the container tests hold the table to it).
TEST(EstimatorOverlap, EveryOperationOnSharedMemoryEqualsASeparateOutput) {
  const qmxe_cases::FitData data = qmxe_cases::make_fit_data();
  constexpr int64_t kRows = 7, kCols = qmxe_cases::kCols;
  std::vector<double> fresh = estimator_test::spectra(kRows, kCols);
  for (double& v : fresh) v = 0.9 * v + 0.02;
  for (const qmxe_cases::Case& c : qmxe_cases::cases()) {
    SCOPED_TRACE(c.id);
    qmx_context_s ctx;
    qmx_estimator_s* raw = nullptr;
    ASSERT_EQ(qmxe_cases::fit_case(&ctx, c, data, &raw), QMX_STATUS_OK) << ctx.error;
    const EstimatorPtr est(raw);
    int32_t index = 0;
    uint64_t capabilities = 0;
    ASSERT_EQ(qmx_estimator_info(est.get(), &index, &capabilities), QMX_STATUS_OK);
    for (const Operation& op : kOperations) {
      if ((capabilities & op.capability) == 0) continue;
      SCOPED_TRACE(op.name);
      int64_t width = 0;
      ASSERT_EQ(op.transform_width ? qmx_estimator_transform_cols(est.get(), &width)
                                   : qmx_estimator_n_outputs(est.get(), &width),
                QMX_STATUS_OK);

      std::vector<double> expected(static_cast<size_t>(kRows * width), -7.0);
      const qmx_matrix_view_t x = rowmajor(fresh.data(), kRows, kCols);
      const qmx_matrix_view_t o = rowmajor(expected.data(), kRows, width);
      ASSERT_EQ(op.call(&ctx, est.get(), &x, &o), QMX_STATUS_OK) << ctx.error;

      for (const Layout& l : kLayouts) {
        if (l.order == Layout::kInXRows && width > kCols) continue;
        SCOPED_TRACE(l.name);
        const int64_t span = std::max(kCols, width) * (kRows + 1);
        std::vector<double> buffer(static_cast<size_t>(span), -3.0);
        double* x_data = buffer.data() + l.x_offset * kCols;
        std::copy(fresh.begin(), fresh.end(), x_data);
        const qmx_matrix_view_t shared_x = rowmajor(x_data, kRows, kCols);
        const qmx_matrix_view_t shared_out = out_view(buffer.data() + l.out_offset * kCols, l, kRows, width, kCols);
        ASSERT_EQ(op.call(&ctx, est.get(), &shared_x, &shared_out), QMX_STATUS_OK) << ctx.error;
        EXPECT_TRUE(same_bits(gather(shared_out), expected));
      }
    }
  }
}

// The table above covers a method only through the round-trip cases: one that gains a matrix
// operation without being exportable must get a case there too.
TEST(EstimatorOverlap, RoundTripCasesHoldEveryMethodWithAMatrixOperation) {
  uint64_t any_operation = 0;
  for (const Operation& op : kOperations) any_operation |= op.capability;
  for (int32_t i = 0; i < qmx::estimator::method_count(); ++i) {
    qmx_method_info_v1_t info{};
    info.struct_size = sizeof info;
    ASSERT_EQ(qmx_method_info_v1(i, &info), QMX_STATUS_OK);
    if ((info.capabilities & any_operation) == 0) continue;
    const auto& cases = qmxe_cases::cases();
    const bool listed = std::any_of(cases.begin(), cases.end(),
                                    [&](const qmxe_cases::Case& c) { return std::string(c.id) == info.method_id; });
    EXPECT_TRUE(listed) << info.method_id;
  }
}

// Writes into every output element, then answers the scripted status: 2 X on success.
class ScribblingAdapter final : public qmx::estimator::Adapter {
 public:
  explicit ScribblingAdapter(qmx_status_t status) : status_(status) {}
  uint64_t capabilities() const override { return qmx::estimator::kCapTransform; }
  qmx_status_t fit(qmx_context_s*, const qmx::estimator::Params&, const qmx::estimator::FitInputs&) override {
    return QMX_STATUS_OK;
  }
  int64_t n_features_in() const override { return 3; }
  int64_t n_outputs() const override { return 0; }
  int64_t transform_cols() const override { return 3; }
  qmx_status_t transform(qmx_context_s*, const qmx_matrix_view_t& X, const qmx_matrix_view_t& out) const override {
    for (int64_t i = 0; i < out.rows; ++i) {
      for (int64_t j = 0; j < out.cols; ++j) {
        const double x = static_cast<const double*>(X.data)[i * X.row_stride + j * X.col_stride];
        static_cast<double*>(out.data)[i * out.row_stride + j * out.col_stride] =
            status_ == QMX_STATUS_OK ? 2.0 * x : 99.0;
      }
    }
    return status_;
  }
  qmx_status_t save_state(qmx_context_s*, std::vector<qmx::estimator::StateBlock>&) const override {
    return QMX_STATUS_UNSUPPORTED;
  }
  qmx_status_t load_state(qmx_context_s*, const qmx::estimator::Params&,
                          const std::vector<qmx::estimator::StateBlock>&) override {
    return QMX_STATUS_UNSUPPORTED;
  }
  qmx_status_t check_params(qmx_context_s*, const qmx::estimator::Params&) const override { return QMX_STATUS_OK; }

 private:
  qmx_status_t status_;
};

std::unique_ptr<qmx_estimator_s> scribbler(qmx_status_t status) {
  const int32_t index = qmx::estimator::method_index("preprocessing.scatter.snv");
  auto est = std::make_unique<qmx_estimator_s>(index, qmx::estimator::Params(qmx::estimator::kMethods[index]),
                                               std::make_unique<ScribblingAdapter>(status));
  est->fitted = 1;
  return est;
}

TEST(EstimatorOverlap, SharedMemoryChangesOnlyOnSuccess) {
  const std::vector<double> original{1.0, 2.0, 3.0, 4.0, 5.0, 6.0};
  struct Case {
    const char* name;
    qmx_status_t adapter_status;
    long fail_allocation;  // the allocation that fails, or -1
    qmx_status_t expected;
    const char* message;
    std::vector<double> result;
  };
  const Case cases[] = {
      {"success", QMX_STATUS_OK, -1, QMX_STATUS_OK, "", {2.0, 4.0, 6.0, 8.0, 10.0, 12.0}},
      {"the operation refuses", QMX_STATUS_INVALID_ARGUMENT, -1, QMX_STATUS_INVALID_ARGUMENT,
       "qmx_estimator_transform failed for method 'preprocessing.scatter.snv': invalid argument", original},
      {"no memory for the scratch", QMX_STATUS_OK, 0, QMX_STATUS_OUT_OF_MEMORY, "out of memory", original},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto est = scribbler(c.adapter_status);
    std::vector<double> X = original;
    const qmx_matrix_view_t view = rowmajor(X.data(), 2, 3);
    qmx_context_s ctx;
    if (c.fail_allocation >= 0) qmx::testing::fail_allocation_after(c.fail_allocation);
    const qmx_status_t status = qmx_estimator_transform(&ctx, est.get(), &view, &view);
    qmx::testing::clear_allocation_failure();
    EXPECT_EQ(status, c.expected);
    EXPECT_EQ(std::string(ctx.error), c.message);
    EXPECT_EQ(X, c.result);
  }
}

// The estimator keeps its copy of X across in-place calls; threads transforming their own
// arrays in place through one estimator at the same moment each get their own answer (a call
// that finds the kept copy taken copies into its own), and calls after them reuse it.
TEST(EstimatorOverlap, ThreadsTransformingInPlaceThroughOneEstimatorEachGetTheirOwnAnswer) {
  constexpr int kThreads = 4, kRounds = 50;
  constexpr int64_t kRows = 64;
  const auto est = scribbler(QMX_STATUS_OK);
  std::vector<std::vector<double>> arrays(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<double>& X = arrays[static_cast<size_t>(t)];
      for (int64_t e = 0; e < kRows * 3; ++e) X.push_back(static_cast<double>(t + 1) + 0.25 * static_cast<double>(e));
      const qmx_matrix_view_t view = rowmajor(X.data(), kRows, 3);
      qmx_context_s ctx;
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int round = 0; round < kRounds; ++round) {
        if (qmx_estimator_transform(&ctx, est.get(), &view, &view) != QMX_STATUS_OK) return;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    const std::vector<double>& X = arrays[static_cast<size_t>(t)];
    ASSERT_EQ(X.size(), static_cast<size_t>(kRows * 3));
    // Doubling is exact: 50 rounds give 2^50 times each value.
    for (int64_t e = 0; e < kRows * 3; ++e) {
      const double start = static_cast<double>(t + 1) + 0.25 * static_cast<double>(e);
      EXPECT_EQ(X[static_cast<size_t>(e)], std::ldexp(start, kRounds));
    }
  }
}

// The copy kept for in-place calls is sized by the model's inputs: a refit, possibly on
// another shape, lets it go, and in-place calls on the new model still give its answer.
TEST(EstimatorOverlap, RefitReleasesTheCopyKeptForInPlaceCalls) {
  const auto est = scribbler(QMX_STATUS_OK);
  std::vector<double> wide(64 * 3, 1.5);
  const qmx_matrix_view_t view = rowmajor(wide.data(), 64, 3);
  qmx_context_s ctx;
  ASSERT_EQ(qmx_estimator_transform(&ctx, est.get(), &view, &view), QMX_STATUS_OK);
  EXPECT_GE(est->in_place_input.capacity(), wide.size());

  const std::vector<double> train{1.0, 2.0, 4.0, 3.0, 5.0, 9.0};
  ASSERT_EQ(estimator_test::fit_on(&ctx, est.get(), train, 2, 3), QMX_STATUS_OK) << ctx.error;
  EXPECT_EQ(est->in_place_input.capacity(), 0u);

  std::vector<double> X = train;
  std::vector<double> expected(train.size());
  const qmx_matrix_view_t in = rowmajor(train.data(), 2, 3);
  const qmx_matrix_view_t out_of_place = rowmajor(expected.data(), 2, 3);
  ASSERT_EQ(qmx_estimator_transform(&ctx, est.get(), &in, &out_of_place), QMX_STATUS_OK);
  const qmx_matrix_view_t in_place = rowmajor(X.data(), 2, 3);
  ASSERT_EQ(qmx_estimator_transform(&ctx, est.get(), &in_place, &in_place), QMX_STATUS_OK);
  EXPECT_EQ(X, expected);
}

}  // namespace
