// The exported ZAD-PLS and POP-PLS calls: argument order, handles and getters.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "support/alloc_failure.hpp"
#include "virazo.h"
#include "zad/zad_selection_test_support.hpp"

namespace {

namespace ref = zad_selection_ref;

// Everything a select call needs, built through the C interface: the reference data with
// two targets, the reference bank and the interleaved five-fold plan.
class CApiZadSelection : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body but still run TearDown, which is why
  // the handles below start at null.
  void SetUp() override {
    ASSERT_EQ(qmx_context_create(&ctx_), QMX_STATUS_OK);
    ASSERT_EQ(qmx_config_create(&config_), QMX_STATUS_OK);
    ASSERT_EQ(qmx_config_set_solver(config_, QMX_SOLVER_SIMPLS), QMX_STATUS_OK);
    ASSERT_EQ(qmx_operator_bank_create(&bank_), QMX_STATUS_OK);
    // The Savitzky-Golay arrays begin with the window length, followed by the polynomial degree.
    // The count passed with each array must match its length.
    const double sg[] = {5, 2}, sgd[] = {11, 2, 1}, dt[] = {1};
    // The order of these calls fixes the operator indices: identity 0, smoothing 1, derivative 2,
    // detrend 3. The kinds expected in ZadPlsHandleHoldsTheSelection follow the same order.
    ASSERT_EQ(qmx_operator_bank_add(bank_, QMX_OPERATOR_IDENTITY, nullptr, 0), QMX_STATUS_OK);
    ASSERT_EQ(qmx_operator_bank_add(bank_, QMX_OPERATOR_SAVGOL_SMOOTH, sg, 2), QMX_STATUS_OK);
    ASSERT_EQ(qmx_operator_bank_add(bank_, QMX_OPERATOR_SAVGOL_DERIVATIVE, sgd, 3), QMX_STATUS_OK);
    ASSERT_EQ(qmx_operator_bank_add(bank_, QMX_OPERATOR_DETREND, dt, 1), QMX_STATUS_OK);
    ASSERT_EQ(qmx_validation_plan_create(&plan_), QMX_STATUS_OK);
    ASSERT_EQ(qmx_validation_plan_set_n_samples(plan_, ref::kN), QMX_STATUS_OK);
    // Copies the reference folds through the C interface one by one; each fold passes its train
    // and test indices with their counts.
    for (const qmx::core::ValidationFold& f : data_.plan.folds) {
      ASSERT_EQ(qmx_validation_plan_add_fold(plan_, f.train.data(), static_cast<int64_t>(f.train.size()), f.test.data(),
                                             static_cast<int64_t>(f.test.size())),
                QMX_STATUS_OK);
    }
    // The views refer to data_, a member of the fixture, so its storage lasts as long as they are
    // used.
    X_ = data_.x_view();
    Y_ = data_.y_view();
  }

  // The results go first, then the inputs in reverse order of their creation. Results that a test
  // never produced are still null, which their destroy calls accept.
  void TearDown() override {
    qmx_model_selection_zad_pls_result_destroy(zad_);
    qmx_model_selection_pop_pls_result_destroy(pop_);
    qmx_validation_plan_destroy(plan_);
    qmx_operator_bank_destroy(bank_);
    qmx_config_destroy(config_);
    qmx_context_destroy(ctx_);
  }

  // Stores the new handle in zad_ without freeing an earlier one, so a test should succeed with
  // this at most once. The status is returned unchecked for the caller to judge.
  qmx_status_t select_zad(int32_t K = ref::kK) {
    return qmx_model_selection_zad_pls_select(ctx_, config_, bank_, &X_, &Y_, plan_, K, &zad_);
  }
  // Counterpart for pop_, with the same limit of one successful call per test.
  qmx_status_t select_pop(int32_t K = 3) {
    return qmx_model_selection_pop_pls_select(ctx_, config_, bank_, &X_, &Y_, plan_, K, &pop_);
  }

  // Two targets, which is why the matrix getters are expected to report 2 columns.
  zad_sel_test::Reference data_{2};
  qmx_context_s* ctx_ = nullptr;
  qmx_config_s* config_ = nullptr;
  qmx_operator_bank_s* bank_ = nullptr;
  qmx_validation_plan_s* plan_ = nullptr;
  qmx_matrix_view_t X_{}, Y_{};
  qmx_zad_global_result_s* zad_ = nullptr;
  qmx_zad_per_component_result_s* pop_ = nullptr;
};

// Turns a pointer and count from a getter into a vector that == can compare. A null pointer gives
// an empty vector whatever n says, so a missing array shows up as a failed comparison and not as a
// crash.
template <class T>
std::vector<T> copy(const T* data, int64_t n) {
  return data == nullptr ? std::vector<T>{} : std::vector<T>(data, data + n);
}

TEST_F(CApiZadSelection, ZadPlsHandleHoldsTheSelection) {
  // The core selection runs directly on the same objects and serves as the expected result. Both
  // runs do the same calculation, so scores and matrices are compared exactly, and any difference
  // points to the C layer.
  qmx::core::ZadGlobalSelectionResult core;
  ASSERT_EQ(qmx::core::select_zad_global(*ctx_, *config_, *bank_, X_, Y_, *plan_, ref::kK, core), QMX_STATUS_OK);
  ASSERT_EQ(select_zad(), QMX_STATUS_OK) << qmx_context_last_error(ctx_);
  ASSERT_NE(zad_, nullptr);
  // A successful call must leave no error text behind.
  EXPECT_STREQ(qmx_context_last_error(ctx_), "");

  // Starts at a value none of the expected results can take, so a getter that reports success
  // without writing is noticed.
  int32_t i32 = -1;
  double d = -1;
  ASSERT_EQ(qmx_model_selection_zad_pls_result_get_n_operators(zad_, &i32), QMX_STATUS_OK);
  EXPECT_EQ(i32, 4);
  ASSERT_EQ(qmx_model_selection_zad_pls_result_get_max_components(zad_, &i32), QMX_STATUS_OK);
  EXPECT_EQ(i32, ref::kK);
  ASSERT_EQ(qmx_model_selection_zad_pls_result_get_selected_operator_index(zad_, &i32), QMX_STATUS_OK);
  EXPECT_EQ(i32, core.selected_operator_index);
  ASSERT_EQ(qmx_model_selection_zad_pls_result_get_selected_n_components(zad_, &i32), QMX_STATUS_OK);
  EXPECT_EQ(i32, core.selected_n_components);
  ASSERT_EQ(qmx_model_selection_zad_pls_result_get_best_score(zad_, &d), QMX_STATUS_OK);
  EXPECT_EQ(d, core.best_score);

  const qmx_operator_kind_t* kinds = nullptr;
  // i32 now receives the length of the array, which copy() then uses as its count.
  ASSERT_EQ(qmx_model_selection_zad_pls_result_get_operator_kinds(zad_, &kinds, &i32), QMX_STATUS_OK);
  EXPECT_EQ(copy(kinds, i32), (std::vector<qmx_operator_kind_t>{QMX_OPERATOR_IDENTITY, QMX_OPERATOR_SAVGOL_SMOOTH,
                                                                QMX_OPERATOR_SAVGOL_DERIVATIVE, QMX_OPERATOR_DETREND}));
  // Reused for each array in turn. The test never frees what the getters hand out and reads it
  // only while the handle is alive.
  const double* v = nullptr;
  ASSERT_EQ(qmx_model_selection_zad_pls_result_get_operator_scores(zad_, &v, &i32), QMX_STATUS_OK);
  EXPECT_EQ(copy(v, i32), core.operator_scores);
  int32_t rows32 = 0, cols32 = 0;
  ASSERT_EQ(qmx_model_selection_zad_pls_result_get_rmse_curves(zad_, &v, &rows32, &cols32), QMX_STATUS_OK);
  EXPECT_EQ(rows32, 4);
  EXPECT_EQ(cols32, ref::kK);
  // One row per operator and one column per number of components, stored row by row. One factor is
  // widened first, so the product is formed in 64 bits.
  EXPECT_EQ(copy(v, int64_t{rows32} * cols32), core.rmse_curves);

  // Works as a table because these four getters share one signature with 64-bit dimensions. The
  // expected member is a reference into core, which therefore has to outlive the table.
  struct Matrix {
    const char* name;
    qmx_status_t (*get)(const qmx_zad_global_result_s*, const double**, int64_t*, int64_t*);
    int64_t rows, cols;
    const std::vector<double>& expected;
  };
  const Matrix matrices[] = {
      {"predictions", qmx_model_selection_zad_pls_result_get_predictions, ref::kN, 2, core.predictions},
      {"coefficients", qmx_model_selection_zad_pls_result_get_coefficients, ref::kP, 2, core.coefficients},
      {"input coefficients", qmx_model_selection_zad_pls_result_get_input_coefficients, ref::kP, 2,
       core.input_coefficients},
      {"intercept", qmx_model_selection_zad_pls_result_get_intercept, 1, 2, core.intercept},
  };
  for (const Matrix& m : matrices) {
    int64_t rows = 0, cols = 0;
    ASSERT_EQ(m.get(zad_, &v, &rows, &cols), QMX_STATUS_OK) << m.name;
    // The dimensions are checked apart from the values, since a swapped pair would give the same
    // element count and the same copy.
    EXPECT_EQ(rows, m.rows) << m.name;
    EXPECT_EQ(cols, m.cols) << m.name;
    EXPECT_EQ(copy(v, rows * cols), m.expected) << m.name;
  }
}

TEST_F(CApiZadSelection, PopPlsHandleHoldsTheSelection) {
  // As in the ZAD-PLS test, a direct core run supplies the expected values, here with at most 3
  // components.
  qmx::core::ZadPerComponentSelectionResult core;
  ASSERT_EQ(qmx::core::select_zad_per_component(*ctx_, *config_, *bank_, X_, Y_, *plan_, 3, core), QMX_STATUS_OK);
  ASSERT_EQ(select_pop(), QMX_STATUS_OK) << qmx_context_last_error(ctx_);
  ASSERT_NE(pop_, nullptr);

  int32_t i32 = -1;
  double d = -1;
  ASSERT_EQ(qmx_model_selection_pop_pls_result_get_n_operators(pop_, &i32), QMX_STATUS_OK);
  EXPECT_EQ(i32, 4);
  ASSERT_EQ(qmx_model_selection_pop_pls_result_get_max_components(pop_, &i32), QMX_STATUS_OK);
  EXPECT_EQ(i32, 3);
  ASSERT_EQ(qmx_model_selection_pop_pls_result_get_selected_n_components(pop_, &i32), QMX_STATUS_OK);
  EXPECT_EQ(i32, core.selected_n_components);
  ASSERT_EQ(qmx_model_selection_pop_pls_result_get_best_score(pop_, &d), QMX_STATUS_OK);
  EXPECT_EQ(d, core.best_score);
  const qmx_operator_kind_t* kinds = nullptr;
  ASSERT_EQ(qmx_model_selection_pop_pls_result_get_operator_kinds(pop_, &kinds, &i32), QMX_STATUS_OK);
  EXPECT_EQ(i32, 4);
  const int32_t* indices = nullptr;
  // One operator index per entry, not a single index as in ZAD-PLS. The core's indices are copied
  // through an iterator range, so the two containers need not have the same type.
  ASSERT_EQ(qmx_model_selection_pop_pls_result_get_selected_operator_indices(pop_, &indices, &i32), QMX_STATUS_OK);
  EXPECT_EQ(copy(indices, i32),
            std::vector<int32_t>(core.selected_operator_indices.begin(), core.selected_operator_indices.end()));
  const double* v = nullptr;
  int32_t rows32 = 0, cols32 = 0;
  // The rows are components here, while the RMSE curves of ZAD-PLS have operators as rows. With 4
  // operators, the score of component 2 and operator 1 is entry 2 * 4 + 1 = 9.
  ASSERT_EQ(qmx_model_selection_pop_pls_result_get_component_scores(pop_, &v, &rows32, &cols32), QMX_STATUS_OK);
  EXPECT_EQ(rows32, 3);  // component-major
  EXPECT_EQ(cols32, 4);
  EXPECT_EQ(copy(v, int64_t{rows32} * cols32), core.component_scores);
  ASSERT_EQ(qmx_model_selection_pop_pls_result_get_prefix_scores(pop_, &v, &i32), QMX_STATUS_OK);
  EXPECT_EQ(copy(v, i32), core.prefix_scores);

  // Both pointers are kept at once because the two arrays are compared with each other: for
  // POP-PLS they must hold the same values, whereas ZAD-PLS is checked against two separate core
  // results.
  const double *coefficients = nullptr, *input = nullptr;
  int64_t rows = 0, cols = 0, input_rows = 0, input_cols = 0;
  ASSERT_EQ(qmx_model_selection_pop_pls_result_get_coefficients(pop_, &coefficients, &rows, &cols), QMX_STATUS_OK);
  ASSERT_EQ(qmx_model_selection_pop_pls_result_get_input_coefficients(pop_, &input, &input_rows, &input_cols),
            QMX_STATUS_OK);
  EXPECT_EQ(rows, ref::kP);
  EXPECT_EQ(cols, 2);
  // The shapes must agree, since the comparison below reads both arrays with the dimensions of the
  // first.
  EXPECT_EQ(input_rows, rows);
  EXPECT_EQ(input_cols, cols);
  EXPECT_EQ(copy(coefficients, rows * cols), copy(input, rows * cols));
  ASSERT_EQ(qmx_model_selection_pop_pls_result_get_predictions(pop_, &v, &rows, &cols), QMX_STATUS_OK);
  EXPECT_EQ(rows, ref::kN);
  EXPECT_EQ(cols, 2);
  EXPECT_EQ(copy(v, rows * cols), core.predictions);
  ASSERT_EQ(qmx_model_selection_pop_pls_result_get_intercept(pop_, &v, &rows, &cols), QMX_STATUS_OK);
  EXPECT_EQ(rows, 1);
  EXPECT_EQ(cols, 2);
  // The intercept has a single row, so its element count is just cols.
  EXPECT_EQ(copy(v, cols), core.intercept);
}

// Runs one table of bad calls against both select functions. The wrappers give them a common
// signature and check what happens to the out-pointer; the loop checks status and error text.
TEST_F(CApiZadSelection, SelectChecksPointersAndLimitInOrder) {
  using Select = std::function<qmx_status_t(qmx_context_s*, const qmx_config_s*, const qmx_operator_bank_s*,
                                            const qmx_matrix_view_t*, const qmx_matrix_view_t*,
                                            const qmx_validation_plan_s*, int32_t, bool)>;
  // An address that is certainly not null and not a result handle. It is only compared, never read
  // through.
  auto* sentinel = reinterpret_cast<void*>(&data_);
  const std::pair<const char*, Select> selects[] = {
      {"ZAD-PLS",
       [&](auto* c, auto* cf, auto* b, auto* x, auto* y, auto* p, int32_t K, bool null_out) {
         // Planted before each call, so that a failure which forgets to store null can be told
         // from one that does.
         zad_ = static_cast<qmx_zad_global_result_s*>(sentinel);
         const qmx_status_t s = qmx_model_selection_zad_pls_select(c, cf, b, x, y, p, K, null_out ? nullptr : &zad_);
         // Only a null out-pointer leaves the sentinel; every other failure clears it.
         EXPECT_EQ(zad_, null_out ? sentinel : nullptr);
         // Must be reset before the test ends, or TearDown would try to destroy data_ as a result
         // handle.
         zad_ = nullptr;
         return s;
       }},
      {"POP-PLS",
       [&](auto* c, auto* cf, auto* b, auto* x, auto* y, auto* p, int32_t K, bool null_out) {
         // Same procedure on pop_, including the reset to null before returning.
         pop_ = static_cast<qmx_zad_per_component_result_s*>(sentinel);
         const qmx_status_t s = qmx_model_selection_pop_pls_select(c, cf, b, x, y, p, K, null_out ? nullptr : &pop_);
         EXPECT_EQ(pop_, null_out ? sentinel : nullptr);
         pop_ = nullptr;
         return s;
       }},
  };
  // A valid bank without operators. It passes the pointer checks, so the call gets as far as the
  // selection itself and fails there.
  qmx_operator_bank_s* empty_bank = nullptr;
  ASSERT_EQ(qmx_operator_bank_create(&empty_bank), QMX_STATUS_OK);
  struct Case {
    const char* name;
    // One flag per pointer argument, in the order of the call; a set flag passes null in that
    // place.
    bool null_ctx, null_config, null_bank, null_x, null_y, null_plan, null_out;
    int32_t K;
    qmx_status_t status;
    const char* message;  // null: the context's text is left as it was
    // Null stands for the fixture's bank, so only the case that needs another bank has to name
    // one.
    qmx_operator_bank_s* bank = nullptr;
  };
  // Several rows carry more than one error to fix the order of the checks. The first has every
  // pointer null and K = 0 and must leave the context alone. The null configuration also has K =
  // 0, and the pointer is reported, not the component limit. Only with all pointers present does K
  // = 0 give its own message.
  const Case cases[] = {
      {"null out before everything", true, true, true, true, true, true, true, 0, QMX_STATUS_NULL_POINTER, nullptr},
      {"null context", true, false, false, false, false, false, false, 0, QMX_STATUS_NULL_POINTER, nullptr},
      {"null configuration", false, true, false, false, false, false, false, 0, QMX_STATUS_NULL_POINTER,
       "null pointer argument to ZAD selection"},
      {"null bank", false, false, true, false, false, false, false, 3, QMX_STATUS_NULL_POINTER,
       "null pointer argument to ZAD selection"},
      {"null X", false, false, false, true, false, false, false, 3, QMX_STATUS_NULL_POINTER,
       "null pointer argument to ZAD selection"},
      {"null Y", false, false, false, false, true, false, false, 3, QMX_STATUS_NULL_POINTER,
       "null pointer argument to ZAD selection"},
      {"null plan", false, false, false, false, false, true, false, 3, QMX_STATUS_NULL_POINTER,
       "null pointer argument to ZAD selection"},
      {"no component", false, false, false, false, false, false, false, 0, QMX_STATUS_INVALID_ARGUMENT,
       "max_components must be >= 1"},
      {"core failure", false, false, false, false, false, false, false, 3, QMX_STATUS_INVALID_ARGUMENT,
       "ZAD selection requires at least one operator", empty_bank},
  };
  for (const auto& [name, run] : selects) {
    for (const Case& c : cases) {
      // Starts each case with an empty text, so the cases without a message can expect "" as proof
      // that nothing was written.
      qmx_context_clear_error(ctx_);
      const qmx_status_t s = run(c.null_ctx ? nullptr : ctx_, c.null_config ? nullptr : config_,
                                 c.null_bank ? nullptr : (c.bank != nullptr ? c.bank : bank_), c.null_x ? nullptr : &X_,
                                 c.null_y ? nullptr : &Y_, c.null_plan ? nullptr : plan_, c.K, c.null_out);
      EXPECT_EQ(s, c.status) << name << ": " << c.name;
      // Always read from the fixture's context, also when the call itself was given a null one.
      EXPECT_STREQ(qmx_context_last_error(ctx_), c.message == nullptr ? "" : c.message) << name << ": " << c.name;
    }
  }
  // Local to this test, so TearDown does not know about it.
  qmx_operator_bank_destroy(empty_bank);
}

TEST_F(CApiZadSelection, OutOfMemoryIsNamedByTheExportedCall) {
  {
    qmx::testing::FailAllocation fail(0);  // the handle itself
    EXPECT_EQ(select_zad(), QMX_STATUS_OUT_OF_MEMORY);
  }
  // The out-pointer has to be null after the failure, which also leaves TearDown nothing to free.
  EXPECT_EQ(zad_, nullptr);
  // The text carries the name of the called function, so the two selections have different
  // messages for the same status.
  EXPECT_STREQ(qmx_context_last_error(ctx_), "out of memory in qmx_model_selection_zad_pls_select");
  {
    // A new injection for the second call, because the first one ended with its block.
    qmx::testing::FailAllocation fail(0);
    EXPECT_EQ(select_pop(), QMX_STATUS_OUT_OF_MEMORY);
  }
  EXPECT_EQ(pop_, nullptr);
  EXPECT_STREQ(qmx_context_last_error(ctx_), "out of memory in qmx_model_selection_pop_pls_select");
}

// Every getter answers 2 for a null handle and for each of its null out-pointers, and
// writes nothing then.
TEST_F(CApiZadSelection, GettersRefuseEveryNullPointer) {
  // Real results are needed first, so that each refusal below can only come from the null that was
  // put in.
  ASSERT_EQ(select_zad(2), QMX_STATUS_OK);
  ASSERT_EQ(select_pop(2), QMX_STATUS_OK);
  // Shared targets for all getters in the table. The lambdas refer to them, so their values can be
  // inspected after each call.
  int32_t i32 = 0;
  int64_t i64 = 0;
  double d = 0;
  const double* dp = nullptr;
  const int32_t* ip = nullptr;
  const qmx_operator_kind_t* kp = nullptr;
  // null_at: -1 the handle, 0.. the out-pointer of that position, any other value none.
  auto o = [](auto* p, int position, int null_at) { return position == null_at ? nullptr : p; };
  using Call = std::function<qmx_status_t(bool null_handle, int null_at)>;
  const qmx_zad_global_result_s* z = zad_;
  const qmx_zad_per_component_result_s* g = pop_;
// Wraps one getter in a lambda with the common Call signature. The o(...) arguments are pasted
// into the lambda body, so the na written in the table is the lambda's own parameter and is
// evaluated per call. With na = 1, for example, the second out-pointer becomes null and the others
// stay real.
#define ZG(fn, ...) \
  [&](bool nh, int na) { return qmx_model_selection_zad_pls_result_get_##fn(nh ? nullptr : z, __VA_ARGS__); }
// Same wrapper for the POP-PLS getters; nh and na must keep these names, because the table's
// arguments use na.
#define PG(fn, ...) \
  [&](bool nh, int na) { return qmx_model_selection_pop_pls_result_get_##fn(nh ? nullptr : g, __VA_ARGS__); }
  // The number in each row is the count of out-pointers and has to match the positions given to
  // o(). Too small a number would leave the last pointers untested.
  const std::tuple<const char*, int, Call> getters[] = {
      {"zad n_operators", 1, ZG(n_operators, o(&i32, 0, na))},
      {"zad max_components", 1, ZG(max_components, o(&i32, 0, na))},
      {"zad selected_operator_index", 1, ZG(selected_operator_index, o(&i32, 0, na))},
      {"zad selected_n_components", 1, ZG(selected_n_components, o(&i32, 0, na))},
      {"zad best_score", 1, ZG(best_score, o(&d, 0, na))},
      {"zad operator_kinds", 2, ZG(operator_kinds, o(&kp, 0, na), o(&i32, 1, na))},
      {"zad operator_scores", 2, ZG(operator_scores, o(&dp, 0, na), o(&i32, 1, na))},
      {"zad rmse_curves", 3, ZG(rmse_curves, o(&dp, 0, na), o(&i32, 1, na), o(&i32, 2, na))},
      {"zad predictions", 3, ZG(predictions, o(&dp, 0, na), o(&i64, 1, na), o(&i64, 2, na))},
      {"zad coefficients", 3, ZG(coefficients, o(&dp, 0, na), o(&i64, 1, na), o(&i64, 2, na))},
      {"zad input_coefficients", 3, ZG(input_coefficients, o(&dp, 0, na), o(&i64, 1, na), o(&i64, 2, na))},
      {"zad intercept", 3, ZG(intercept, o(&dp, 0, na), o(&i64, 1, na), o(&i64, 2, na))},
      {"pop n_operators", 1, PG(n_operators, o(&i32, 0, na))},
      {"pop max_components", 1, PG(max_components, o(&i32, 0, na))},
      {"pop selected_n_components", 1, PG(selected_n_components, o(&i32, 0, na))},
      {"pop best_score", 1, PG(best_score, o(&d, 0, na))},
      {"pop operator_kinds", 2, PG(operator_kinds, o(&kp, 0, na), o(&i32, 1, na))},
      {"pop selected_operator_indices", 2, PG(selected_operator_indices, o(&ip, 0, na), o(&i32, 1, na))},
      {"pop component_scores", 3, PG(component_scores, o(&dp, 0, na), o(&i32, 1, na), o(&i32, 2, na))},
      {"pop prefix_scores", 2, PG(prefix_scores, o(&dp, 0, na), o(&i32, 1, na))},
      {"pop predictions", 3, PG(predictions, o(&dp, 0, na), o(&i64, 1, na), o(&i64, 2, na))},
      {"pop coefficients", 3, PG(coefficients, o(&dp, 0, na), o(&i64, 1, na), o(&i64, 2, na))},
      {"pop input_coefficients", 3, PG(input_coefficients, o(&dp, 0, na), o(&i64, 1, na), o(&i64, 2, na))},
      {"pop intercept", 3, PG(intercept, o(&dp, 0, na), o(&i64, 1, na), o(&i64, 2, na))},
  };
#undef ZG
#undef PG
  for (const auto& [name, n_outs, call] : getters) {
    // -2 matches no position, so all out-pointers are real. This call must succeed, which shows
    // that the refusals after it are caused by the null alone.
    EXPECT_EQ(call(false, -2), QMX_STATUS_OK) << name;
    EXPECT_EQ(call(true, -2), QMX_STATUS_NULL_POINTER) << name << " with a null handle";
    for (int at = 0; at < n_outs; ++at) {
      // Reset before each call, because the successful call above has stored real values here.
      // Where a getter has two int32 outputs, as rmse_curves does, both point to i32, so a write
      // to either one is seen.
      i32 = -7;
      i64 = -7;
      EXPECT_EQ(call(false, at), QMX_STATUS_NULL_POINTER) << name << " with out-pointer " << at << " null";
      EXPECT_EQ(i32, -7) << name;
      EXPECT_EQ(i64, -7) << name;
    }
  }
}

// Needs no context or data, hence a plain TEST. The fixture's TearDown relies on this behaviour in
// tests that fill only one of the two results or neither.
TEST(CApiZadSelectionDestroy, NullHandlesAreIgnored) {
  qmx_model_selection_zad_pls_result_destroy(nullptr);
  qmx_model_selection_pop_pls_result_destroy(nullptr);
}

}  // namespace
