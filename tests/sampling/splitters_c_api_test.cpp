// The splitter C interface: create refusals, view checks, the dispatcher's argument matrix,
// the record left after failures, partitions and reproducibility for every kind, and
// concurrent splits.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <set>
#include <thread>
#include <vector>

#include "split_test_util.hpp"
#include "support/alloc_failure.hpp"
#include "virazo.h"

namespace {

using split_test::Indices;
using split_test::Result;
using split_test::view;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The create functions take different arguments and return different handle types. Hiding both
// behind one std::function lets a single table and loop cover them.
struct CreateCase {
  const char* name;
  qmx_status_t expected;
  // Creates with the case's arguments; reports whether *out was left null, destroys what was made.
  std::function<qmx_status_t(bool* out_null)> create;
};

// H has to be named by the caller, while the type of the create callable is deduced. The returned
// function holds copies of both arguments, so it can be called after this one has returned.
template <class H, class Create>
std::function<qmx_status_t(bool*)> creating(Create create, void (*destroy)(H*)) {
  return [create, destroy](bool* out_null) {
    // Static, so that its address stays valid for as long as the returned function may be called.
    // It only lends a non-null address that no create call can hand out, and is never read as a
    // handle.
    static int marker = 0;
    H* h = reinterpret_cast<H*>(&marker);  // must be overwritten
    const qmx_status_t s = create(&h);
    *out_null = h == nullptr;
    // The handle is destroyed only if create really made one. If the marker were still in place,
    // destroying it would treat a static integer as a handle; instead out_null stays false, and a
    // case that expects a null handle then fails.
    if (h != nullptr && h != reinterpret_cast<H*>(&marker)) destroy(h);
    return s;
  };
}

std::vector<CreateCase> create_cases() {
  using H0 = qmx_split_ks_handle_t;
  using H1 = qmx_split_spxy_handle_t;
  using H2 = qmx_split_spxy_fold_handle_t;
  using H3 = qmx_split_spxy_g_fold_handle_t;
  using H4 = qmx_split_kmeans_handle_t;
  using H5 = qmx_split_kbins_handle_t;
  using H6 = qmx_split_bsgk_handle_t;
  using H7 = qmx_split_syscirc_handle_t;
  using H8 = qmx_split_splt_handle_t;
  // The helpers capture their parameters by value, because the functions they build are stored in
  // the returned table and run long after the helper has returned.
  const auto ks = [](double t) {
    return creating<H0>([t](H0** o) { return qmx_model_selection_kennard_stone_create(o, t); },
                        qmx_model_selection_kennard_stone_destroy);
  };
  const auto spxy = [](double t) {
    return creating<H1>([t](H1** o) { return qmx_model_selection_spxy_create(o, t); },
                        qmx_model_selection_spxy_destroy);
  };
  const auto fold = [](int32_t k, int32_t m) {
    return creating<H2>([k, m](H2** o) { return qmx_model_selection_spxy_fold_create(o, k, m); },
                        qmx_model_selection_spxy_fold_destroy);
  };
  const auto gfold = [](int32_t k, int32_t m, int32_t a) {
    return creating<H3>([k, m, a](H3** o) { return qmx_model_selection_spxy_g_fold_create(o, k, m, a); },
                        qmx_model_selection_spxy_g_fold_destroy);
  };
  const auto kmeans = [](double t, int32_t it) {
    return creating<H4>([t, it](H4** o) { return qmx_model_selection_kmeans_create(o, t, 1, it); },
                        qmx_model_selection_kmeans_destroy);
  };
  const auto kbins = [](double t, int32_t b, int32_t s) {
    return creating<H5>([t, b, s](H5** o) { return qmx_model_selection_kbins_stratified_create(o, t, 1, b, s); },
                        qmx_model_selection_kbins_stratified_destroy);
  };
  const auto bsgk = [](int32_t k, int32_t b, int32_t s, int32_t sh) {
    return creating<H6>(
        [k, b, s, sh](H6** o) { return qmx_model_selection_binned_strat_group_kfold_create(o, k, b, s, sh, 1); },
        qmx_model_selection_binned_strat_group_kfold_destroy);
  };
  const auto syscirc = [](double t) {
    return creating<H7>([t](H7** o) { return qmx_model_selection_systematic_circular_create(o, t, 1); },
                        qmx_model_selection_systematic_circular_destroy);
  };
  const auto twin = [](double t) {
    return creating<H8>([t](H8** o) { return qmx_model_selection_data_twinning_create(o, t, 1); },
                        qmx_model_selection_data_twinning_destroy);
  };
  constexpr qmx_status_t kOk = QMX_STATUS_OK, kBad = QMX_STATUS_INVALID_ARGUMENT;
  // The table probes the edges of the ranges. A test fraction must lie strictly between 0 and 1,
  // and NaN is refused. Fold counts and bin counts start at 2. The y metric runs from 0 to 2,
  // aggregation and strategy from 0 to 1. An iteration limit of 0 is accepted but -1 is not, and
  // the shuffle flag may be any integer, such as -5.
  return {
      {"ks 0.25", kOk, ks(0.25)},           {"ks 1.0", kBad, ks(1.0)},
      {"ks 0", kBad, ks(0.0)},              {"ks NaN", kBad, ks(kNaN)},
      {"spxy 0.5", kOk, spxy(0.5)},         {"spxy -0.5", kBad, spxy(-0.5)},
      {"fold 2 2", kOk, fold(2, 2)},        {"fold 1", kBad, fold(1, 0)},
      {"fold metric 3", kBad, fold(3, 3)},  {"fold metric -1", kBad, fold(3, -1)},
      {"gfold ok", kOk, gfold(2, 1, 1)},    {"gfold aggregation 2", kBad, gfold(2, 0, 2)},
      {"gfold aggregation -1", kBad, gfold(2, 0, -1)},
      {"gfold metric 3", kBad, gfold(2, 3, 0)},
      {"kmeans iter 0", kOk, kmeans(0.3, 0)},  {"kmeans iter -1", kBad, kmeans(0.3, -1)},
      {"kmeans 1.0", kBad, kmeans(1.0, 5)},    {"kbins ok", kOk, kbins(0.3, 2, 1)},
      {"kbins 1 bin", kBad, kbins(0.3, 1, 0)}, {"kbins strategy 2", kBad, kbins(0.3, 3, 2)},
      {"kbins strategy -1", kBad, kbins(0.3, 3, -1)},
      {"kbins NaN", kBad, kbins(kNaN, 3, 0)},
      {"bsgk ok, any shuffle", kOk, bsgk(2, 2, 0, -5)},
      {"bsgk 1 split", kBad, bsgk(1, 2, 0, 0)},
      {"bsgk 1 bin", kBad, bsgk(2, 1, 0, 0)},  {"bsgk strategy 2", kBad, bsgk(2, 2, 2, 0)},
      {"syscirc ok", kOk, syscirc(0.1)},       {"syscirc 1.0", kBad, syscirc(1.0)},
      {"twin ok", kOk, twin(0.25)},            {"twin 0", kBad, twin(0.0)},
  };
}

TEST(SplitterCreate, RefusedParametersLeaveTheHandleNull) {
  for (const CreateCase& c : create_cases()) {
    bool out_null = false;
    EXPECT_EQ(c.create(&out_null), c.expected) << c.name;
    // The handle must be null exactly when the parameters were refused, so this checks both
    // directions: a refusal that leaves the old pointer and a success that returns none.
    EXPECT_EQ(out_null, c.expected != QMX_STATUS_OK) << c.name;
  }
}

TEST(SplitterCreate, AllocationFailuresGiveNineWithNothingLeaked) {
  for (const CreateCase& c : create_cases()) {
    // Refused sets are skipped, because the status expected of them is the refusal and not the one
    // for a failed allocation.
    if (c.expected != QMX_STATUS_OK) continue;
    for (long after = 0; after < 2; ++after) {  // the kernel state, then the handle
      bool out_null = false;
      // Declared outside the inner block so that the checks run after the forced failure has
      // ended. The test framework may allocate memory itself when it reports.
      qmx_status_t s;
      {
        qmx::testing::FailAllocation fail(after);
        s = c.create(&out_null);
      }
      EXPECT_EQ(s, QMX_STATUS_OUT_OF_MEMORY) << c.name << " " << after;
      // With after = 1 the first allocation has already succeeded when the second one fails, and
      // the caller must still receive null, not a half-built handle.
      EXPECT_TRUE(out_null) << c.name;
    }
  }
}

TEST(SplitterCreate, NullOutPointersAndSizeQueries) {
  EXPECT_EQ(qmx_model_selection_kennard_stone_create(nullptr, 0.5), QMX_STATUS_NULL_POINTER);
  // Both numbers are invalid as well, a single fold and an unknown metric, yet the null output
  // pointer decides the status. The pointer is therefore checked before the parameters.
  EXPECT_EQ(qmx_model_selection_spxy_fold_create(nullptr, 1, 9), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_model_selection_data_twinning_create(nullptr, 0.5, 0), QMX_STATUS_NULL_POINTER);

  qmx_split_spxy_fold_handle_t* fold = nullptr;
  qmx_split_spxy_g_fold_handle_t* gfold = nullptr;
  qmx_split_bsgk_handle_t* bsgk = nullptr;
  ASSERT_EQ(qmx_model_selection_spxy_fold_create(&fold, 4, 0), QMX_STATUS_OK);
  ASSERT_EQ(qmx_model_selection_spxy_g_fold_create(&gfold, 5, 1, 0), QMX_STATUS_OK);
  ASSERT_EQ(qmx_model_selection_binned_strat_group_kfold_create(&bsgk, 6, 3, 1, 0, 9), QMX_STATUS_OK);
  // Shared by the three queries. The handles were created with 4, 5 and 6 splits, so a query that
  // wrote nothing would leave the previous number and be noticed.
  int32_t k = 0;
  EXPECT_EQ(qmx_model_selection_spxy_fold_n_splits(fold, &k), QMX_STATUS_OK);
  EXPECT_EQ(k, 4);
  EXPECT_EQ(qmx_model_selection_spxy_g_fold_n_splits(gfold, &k), QMX_STATUS_OK);
  EXPECT_EQ(k, 5);
  EXPECT_EQ(qmx_model_selection_binned_strat_group_kfold_n_splits(bsgk, &k), QMX_STATUS_OK);
  EXPECT_EQ(k, 6);
  EXPECT_EQ(qmx_model_selection_spxy_fold_n_splits(nullptr, &k), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_model_selection_spxy_g_fold_n_splits(gfold, nullptr), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_model_selection_binned_strat_group_kfold_n_splits(nullptr, nullptr), QMX_STATUS_NULL_POINTER);
  qmx_model_selection_spxy_fold_destroy(fold);
  qmx_model_selection_spxy_g_fold_destroy(gfold);
  qmx_model_selection_binned_strat_group_kfold_destroy(bsgk);
  // Destroy functions accept null, like free, so cleanup code needs no test of its own.
  qmx_model_selection_kennard_stone_destroy(nullptr);
  qmx_model_selection_kbins_stratified_destroy(nullptr);
  qmx_split_result_destroy(nullptr);
}

// View variants, each with the status an X check and a single-column y check give it.
TEST(SplitterViews, ChecksInOrder) {
  std::vector<double> data(40, 1.0);
  std::vector<float> single(40, 1.0f);
  // A valid 10 x 4 matrix for the SPXY calls. With X in order, the status they return has to come
  // from the y view under test.
  const qmx_matrix_view_t good_x = view(data, 10, 4);
  struct Case {
    const char* name;
    qmx_matrix_view_t v;
    qmx_status_t as_x, as_y;
  };
  // Starts from a valid 10 x 1 view and applies one edit, so a case differs from an accepted view
  // only in what its lambda touches. The view is returned by value, and the shared base is rebuilt
  // for each case.
  const auto with = [&](auto edit) {
    qmx_matrix_view_t v = view(data, 10, 1);
    edit(v);
    return v;
  };
  // The case with two columns and a row stride of 3 breaks two rules when used as a y. It expects
  // the stride status, while two columns with a proper stride give the shape status, so strides
  // are checked before the shape.
  const Case cases[] = {
      {"f32", qmx_matrix_view_t{single.data(), 10, 1, 1, 1, QMX_DTYPE_F32, 0}, QMX_STATUS_DTYPE_MISMATCH,
       QMX_STATUS_DTYPE_MISMATCH},
      {"column stride 2", with([](auto& v) { v.col_stride = 2; }), QMX_STATUS_STRIDE_INVALID, QMX_STATUS_STRIDE_INVALID},
      {"row stride 3", with([](auto& v) { v.row_stride = 3; }), QMX_STATUS_STRIDE_INVALID, QMX_STATUS_STRIDE_INVALID},
      {"two columns", view(data, 10, 2), QMX_STATUS_OK, QMX_STATUS_SHAPE_MISMATCH},
      {"two columns, stride 3", with([](auto& v) { v.cols = 2, v.row_stride = 3; }), QMX_STATUS_STRIDE_INVALID,
       QMX_STATUS_STRIDE_INVALID},
      // valid as an empty X, refused by the kernel (no columns)
      {"no columns", with([](auto& v) { v.cols = 0; }), QMX_STATUS_INVALID_ARGUMENT, QMX_STATUS_SHAPE_MISMATCH},
      {"dtype 9", with([](auto& v) { v.dtype = static_cast<qmx_dtype_t>(9); }), QMX_STATUS_INVALID_ARGUMENT,
       QMX_STATUS_INVALID_ARGUMENT},
      {"negative rows", with([](auto& v) { v.rows = -1; }), QMX_STATUS_INVALID_ARGUMENT, QMX_STATUS_INVALID_ARGUMENT},
      {"null data", with([](auto& v) { v.data = nullptr; }), QMX_STATUS_NULL_POINTER, QMX_STATUS_NULL_POINTER},
      {"fine", view(data, 10, 1), QMX_STATUS_OK, QMX_STATUS_OK},
  };
  qmx_split_ks_handle_t* ks = nullptr;
  qmx_split_kbins_handle_t* kbins = nullptr;
  qmx_split_syscirc_handle_t* sys = nullptr;
  qmx_split_spxy_handle_t* spxy = nullptr;
  ASSERT_EQ(qmx_model_selection_kennard_stone_create(&ks, 0.3), QMX_STATUS_OK);
  ASSERT_EQ(qmx_model_selection_kbins_stratified_create(&kbins, 0.3, 0, 2, 0), QMX_STATUS_OK);
  ASSERT_EQ(qmx_model_selection_systematic_circular_create(&sys, 0.3, 0), QMX_STATUS_OK);
  ASSERT_EQ(qmx_model_selection_spxy_create(&spxy, 0.3), QMX_STATUS_OK);
  for (const Case& c : cases) {
    Result r;
    const qmx_status_t x_status = qmx_model_selection_kennard_stone_split(ks, c.v, r.out());
    // The record is reused by four splits. A successful one leaves an allocated block in it, and
    // the next split would overwrite the pointer, so it is emptied each time.
    qmx_split_result_destroy(r.out());
    const qmx_status_t y_status = qmx_model_selection_kbins_stratified_split(kbins, c.v, r.out());
    qmx_split_result_destroy(r.out());
    const qmx_status_t sys_status = qmx_model_selection_systematic_circular_split(sys, c.v, r.out());
    qmx_split_result_destroy(r.out());
    // A y with two columns is accepted here but refused by the two splitters above, which need a
    // single column.
    const qmx_status_t spxy_status = qmx_model_selection_spxy_split(spxy, good_x, c.v, r.out());
    qmx_split_result_destroy(r.out());
    EXPECT_EQ(x_status, c.as_x) << c.name;
    EXPECT_EQ(spxy_status, c.as_x) << c.name;  // SPXY's y takes the X checks
    EXPECT_EQ(y_status, c.as_y) << c.name;
    EXPECT_EQ(sys_status, c.as_y) << c.name;
  }
  Result r;
  // Nine y rows against ten X rows: each view is valid by itself, and the mismatch shows only when
  // the two are compared.
  EXPECT_EQ(qmx_model_selection_spxy_split(spxy, good_x, view(data, 9, 1), r.out()), QMX_STATUS_SHAPE_MISMATCH);
  EXPECT_EQ(qmx_model_selection_kennard_stone_split(nullptr, good_x, r.out()), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_model_selection_kennard_stone_split(ks, good_x, nullptr), QMX_STATUS_NULL_POINTER);
  qmx_model_selection_kennard_stone_destroy(ks);
  qmx_model_selection_kbins_stratified_destroy(kbins);
  qmx_model_selection_systematic_circular_destroy(sys);
  qmx_model_selection_spxy_destroy(spxy);
}

// Inputs for qmx_splitter_run over 12 rows: X 12 x 3, y 12 x 1, six groups of two.
struct Inputs {
  // The vectors own the data and have to be declared before the views, since members are
  // initialised in the order of declaration. A copy of this struct would carry views into the
  // vectors of the original, so each test builds its own.
  std::vector<double> x = split_test::spectra(12, 3, 17);
  std::vector<double> y = split_test::uniform_values(12, 18, 10.0);
  // The labels are neither sorted nor consecutive, so the splitters cannot take them for group
  // numbers.
  std::vector<int64_t> groups = {4, 4, 9, 9, 1, 1, 7, 7, 3, 3, 8, 8};
  // The view points into x and does not copy it. A value later changed in the vector is seen by
  // the split, as long as the vector is not resized.
  qmx_matrix_view_t X = view(x, 12, 3);
  qmx_matrix_view_t Y = view(y, 12, 1);
};

// Fills the parameters with values that are valid for all kinds, including those a kind does not
// use, so a test has to set only what it is about. With 12 rows, a fraction of 0.25 makes three
// test rows.
qmx_splitter_params_t params_for(int32_t kind, uint64_t seed = 1) {
  qmx_splitter_params_t p{};
  p.kind = kind;
  p.n_splits = 3;
  p.y_metric = 1;
  p.aggregation = 1;
  p.n_bins = 2;
  p.strategy = 1;
  p.shuffle = 1;
  // Zero is a valid limit and selects the default number of iterations, which the k-means test
  // below pins down.
  p.max_iter = 0;
  p.test_size = 0.25;
  p.seed = seed;
  return p;
}

TEST(SplitterRun, ArgumentMatrix) {
  Inputs in;
  std::vector<float> xf(36, 0.5f);
  const qmx_matrix_view_t X32{xf.data(), 12, 3, 3, 1, QMX_DTYPE_F32, 0};
  qmx_matrix_view_t X_stride2 = in.X;
  // Only the stride changes; the data and the shape stay those of the valid X.
  X_stride2.col_stride = 2;
  const qmx_matrix_view_t* X = &in.X;
  const qmx_matrix_view_t* Y = &in.Y;
  const int64_t* g = in.groups.data();
  struct Case {
    const char* name;
    int32_t kind;
    int32_t n_splits;
    const qmx_matrix_view_t *x, *y;
    const int64_t* groups;
    int64_t n_groups;
    int32_t fold;
    qmx_status_t expected;
  };
  // An input that a kind does not use must be null and is refused otherwise: y for kinds 0 and 4,
  // groups for kind 0, X for kinds 5 and 6. A required one that is missing gives the null status.
  // Kinds without folds accept fold 0 only, fold kinds 0 to n_splits - 1, so 2 is the last valid
  // fold here. The group count must equal the 12 rows.
  const Case cases[] = {
      {"kind 0", 0, 3, X, nullptr, nullptr, 0, 0, QMX_STATUS_OK},
      {"kind 0 with a y", 0, 3, X, Y, nullptr, 0, 0, QMX_STATUS_INVALID_ARGUMENT},
      {"kind 0 without X", 0, 3, nullptr, nullptr, nullptr, 0, 0, QMX_STATUS_NULL_POINTER},
      {"kind 0 fold 1", 0, 3, X, nullptr, nullptr, 0, 1, QMX_STATUS_INVALID_ARGUMENT},
      {"kind 0 with groups", 0, 3, X, nullptr, g, 12, 0, QMX_STATUS_INVALID_ARGUMENT},
      {"kind 0 F32", 0, 3, &X32, nullptr, nullptr, 0, 0, QMX_STATUS_DTYPE_MISMATCH},
      {"kind 0 column stride 2", 0, 3, &X_stride2, nullptr, nullptr, 0, 0, QMX_STATUS_STRIDE_INVALID},
      {"kind 1 without y", 1, 3, X, nullptr, nullptr, 0, 0, QMX_STATUS_NULL_POINTER},
      {"kind 1 fold 1", 1, 3, X, Y, nullptr, 0, 1, QMX_STATUS_INVALID_ARGUMENT},
      {"kind 2 fold 2", 2, 3, X, Y, nullptr, 0, 2, QMX_STATUS_OK},
      {"kind 2 fold equal to n_splits", 2, 3, X, Y, nullptr, 0, 3, QMX_STATUS_INVALID_ARGUMENT},
      {"kind 2 one split", 2, 1, X, Y, nullptr, 0, 0, QMX_STATUS_INVALID_ARGUMENT},
      {"kind 2 without y", 2, 3, X, nullptr, nullptr, 0, 0, QMX_STATUS_NULL_POINTER},
      {"kind 2 column stride 2", 2, 3, &X_stride2, Y, nullptr, 0, 0, QMX_STATUS_STRIDE_INVALID},
      {"kind 3", 3, 3, X, Y, g, 12, 1, QMX_STATUS_OK},
      {"kind 3 groups of the wrong length", 3, 3, X, Y, g, 11, 0, QMX_STATUS_SHAPE_MISMATCH},
      {"kind 3 without groups", 3, 3, X, Y, nullptr, 0, 0, QMX_STATUS_NULL_POINTER},
      {"kind 3 without X", 3, 3, nullptr, Y, g, 12, 0, QMX_STATUS_NULL_POINTER},
      {"kind 3 F32", 3, 3, &X32, Y, g, 12, 0, QMX_STATUS_DTYPE_MISMATCH},
      {"kind 4 with a y", 4, 3, X, Y, nullptr, 0, 0, QMX_STATUS_INVALID_ARGUMENT},
      {"kind 5", 5, 3, nullptr, Y, nullptr, 0, 0, QMX_STATUS_OK},
      {"kind 5 with X", 5, 3, X, Y, nullptr, 0, 0, QMX_STATUS_INVALID_ARGUMENT},
      {"kind 5 two-column y", 5, 3, nullptr, X, nullptr, 0, 0, QMX_STATUS_SHAPE_MISMATCH},
      {"kind 6", 6, 3, nullptr, Y, g, 12, 2, QMX_STATUS_OK},
      {"kind 6 groups of the wrong length", 6, 3, nullptr, Y, g, 9, 0, QMX_STATUS_SHAPE_MISMATCH},
      {"kind 6 null groups", 6, 3, nullptr, Y, nullptr, 12, 0, QMX_STATUS_NULL_POINTER},
      {"kind 6 with X", 6, 3, X, Y, g, 12, 0, QMX_STATUS_INVALID_ARGUMENT},
      {"kind 6 fold equal to n_splits", 6, 3, nullptr, Y, g, 12, 3, QMX_STATUS_INVALID_ARGUMENT},
      {"kind 7 fold 1", 7, 3, nullptr, Y, nullptr, 0, 1, QMX_STATUS_INVALID_ARGUMENT},
      {"kind 8", 8, 3, X, nullptr, nullptr, 0, 0, QMX_STATUS_OK},
      {"kind 9", 9, 3, nullptr, nullptr, nullptr, 0, 0, QMX_STATUS_INVALID_ARGUMENT},
      {"kind -1", -1, 3, nullptr, nullptr, nullptr, 0, 0, QMX_STATUS_INVALID_ARGUMENT},
      {"negative n_groups", 3, 3, X, Y, g, -1, 0, QMX_STATUS_INVALID_ARGUMENT},
      {"negative fold", 2, 3, X, Y, nullptr, 0, -1, QMX_STATUS_INVALID_ARGUMENT},
  };
  for (const Case& c : cases) {
    qmx_splitter_params_t p = params_for(c.kind);
    p.n_splits = c.n_splits;
    Result r;
    EXPECT_EQ(qmx_splitter_run(&p, c.x, c.y, c.groups, c.n_groups, c.fold, r.out()), c.expected) << c.name;
  }
  Result r;
  qmx_splitter_params_t p = params_for(0);
  EXPECT_EQ(qmx_splitter_run(nullptr, X, nullptr, nullptr, 0, 0, r.out()), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_splitter_run(&p, X, nullptr, nullptr, 0, 0, nullptr), QMX_STATUS_NULL_POINTER);
  // The missing parameters are reported ahead of the missing matrices, the negative group count
  // and the negative fold, so the pointer check comes first.
  EXPECT_EQ(qmx_splitter_run(nullptr, nullptr, nullptr, g, -3, -1, r.out()), QMX_STATUS_NULL_POINTER);
}

// SPXY fold with "x_only" never looks at y: an empty or invalid y view is accepted.
TEST(SplitterRun, XOnlyFoldIgnoresY) {
  Inputs in;
  qmx_split_spxy_fold_handle_t* h = nullptr;
  ASSERT_EQ(qmx_model_selection_spxy_fold_create(&h, 3, 0), QMX_STATUS_OK);
  const qmx_matrix_view_t empty{nullptr, 0, 0, 1, 1, QMX_DTYPE_F64, 0};
  // Negative rows and null data are both refused by the ordinary view checks, so a successful
  // split shows that y is not even validated with this metric.
  const qmx_matrix_view_t invalid{nullptr, -4, 2, 0, 7, static_cast<qmx_dtype_t>(0), 0};
  Result a, b;
  EXPECT_EQ(qmx_model_selection_spxy_fold_split_fold(h, in.X, empty, 1, a.out()), QMX_STATUS_OK);
  EXPECT_EQ(qmx_model_selection_spxy_fold_split_fold(h, in.X, invalid, 1, b.out()), QMX_STATUS_OK);
  // The two y views differ in every way but their null data and must still lead to the same test
  // rows.
  EXPECT_EQ(a.test(), b.test());
  qmx_model_selection_spxy_fold_destroy(h);
}

// A NaN or an infinity gives NaN distances (data twinning: a NaN column mean, so every
// distance), and a split chosen from them follows the row order: refused with 1 in X, and in
// y where y enters a Euclidean distance. The Hamming metric counts a NaN as a difference,
// and "x_only" never reads y.
TEST(SplitterRun, NonFiniteValuesWhereDistancesAreMeasuredAreRefused) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // Groups of three: the median of a group passes over one NaN among its rows.
  const std::vector<int64_t> threes = {0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3};
  struct Case {
    const char* name;
    int32_t kind;
    int32_t y_metric;
    bool in_y;  // else in X
    // X has three columns, so element 17 is row 5, column 2. For y the position is the row itself.
    // The cases include the first and the last element of X, 0 and 35, which a scan with a wrong
    // limit would miss.
    int64_t at;  // element of the row-major array
    double value;
    qmx_status_t status;
  };
  const Case cases[] = {
      {"Kennard-Stone, NaN", QMX_SPLITTER_KENNARD_STONE, 1, false, 17, kNaN, QMX_STATUS_INVALID_ARGUMENT},
      {"Kennard-Stone, +Inf", QMX_SPLITTER_KENNARD_STONE, 1, false, 0, kInf, QMX_STATUS_INVALID_ARGUMENT},
      {"SPXY, -Inf in X", QMX_SPLITTER_SPXY, 1, false, 35, -kInf, QMX_STATUS_INVALID_ARGUMENT},
      {"SPXY, NaN in y", QMX_SPLITTER_SPXY, 1, true, 6, kNaN, QMX_STATUS_INVALID_ARGUMENT},
      {"SPXY fold, NaN in X", QMX_SPLITTER_SPXY_FOLD, 0, false, 20, kNaN, QMX_STATUS_INVALID_ARGUMENT},
      {"SPXY fold euclidean, +Inf in y", QMX_SPLITTER_SPXY_FOLD, 1, true, 11, kInf, QMX_STATUS_INVALID_ARGUMENT},
      {"SPXY fold hamming, NaN in y", QMX_SPLITTER_SPXY_FOLD, 2, true, 11, kNaN, QMX_STATUS_OK},
      {"SPXY fold x_only, NaN in y", QMX_SPLITTER_SPXY_FOLD, 0, true, 11, kNaN, QMX_STATUS_OK},
      {"SPXY group fold median, NaN in X", QMX_SPLITTER_SPXY_G_FOLD, 0, false, 4, kNaN, QMX_STATUS_INVALID_ARGUMENT},
      {"SPXY group fold median euclidean, NaN in y", QMX_SPLITTER_SPXY_G_FOLD, 1, true, 7, kNaN,
       QMX_STATUS_INVALID_ARGUMENT},
      {"SPXY group fold median hamming, NaN in y", QMX_SPLITTER_SPXY_G_FOLD, 2, true, 7, kNaN, QMX_STATUS_OK},
      {"k-means, NaN", QMX_SPLITTER_KMEANS, 1, false, 29, kNaN, QMX_STATUS_INVALID_ARGUMENT},
      {"k-means, -Inf", QMX_SPLITTER_KMEANS, 1, false, 3, -kInf, QMX_STATUS_INVALID_ARGUMENT},
      {"data twinning, NaN", QMX_SPLITTER_DATA_TWINNING, 1, false, 23, kNaN, QMX_STATUS_INVALID_ARGUMENT},
      {"data twinning, +Inf", QMX_SPLITTER_DATA_TWINNING, 1, false, 0, kInf, QMX_STATUS_INVALID_ARGUMENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so that the value planted in one does not remain for the next.
    Inputs in;
    (c.in_y ? in.y : in.x)[static_cast<size_t>(c.at)] = c.value;
    qmx_splitter_params_t p = params_for(c.kind);
    // Metric 0 uses X alone, 1 is Euclidean and 2 is Hamming. The same NaN in y is refused with
    // metric 1 and accepted with the other two.
    p.y_metric = c.y_metric;
    // Relies on SPXY, SPXY fold and SPXY group fold having consecutive numbers, 1 to 3. A kind
    // inserted between them would be given a y as well.
    const bool takes_y = c.kind >= QMX_SPLITTER_SPXY && c.kind <= QMX_SPLITTER_SPXY_G_FOLD;
    const bool grouped = c.kind == QMX_SPLITTER_SPXY_G_FOLD;
    Result r;
    // Inputs the kind does not take are passed as null, since the dispatcher would refuse them
    // with the same status as a non-finite value and hide what is being tested.
    EXPECT_EQ(qmx_splitter_run(&p, &in.X, takes_y ? &in.Y : nullptr, grouped ? threes.data() : nullptr,
                               grouped ? 12 : 0, 0, r.out()),
              c.status);
    // Where the NaN is allowed, the split must still be complete: no row lost or listed twice.
    if (c.status == QMX_STATUS_OK) {
      EXPECT_TRUE(split_test::is_partition(r.r, 12));
    }
  }
}

TEST(SplitterRun, KMeansIterationLimitZeroMeansThreeHundred) {
  Inputs in;
  qmx_splitter_params_t p = params_for(QMX_SPLITTER_KMEANS, 5);
  // Half of the 12 rows go to the test set, which asks for more than the three test rows of the
  // default parameters.
  p.test_size = 0.5;
  Result a, b;
  p.max_iter = 0;
  ASSERT_EQ(qmx_splitter_run(&p, &in.X, nullptr, nullptr, 0, 0, a.out()), QMX_STATUS_OK);
  p.max_iter = 300;
  ASSERT_EQ(qmx_splitter_run(&p, &in.X, nullptr, nullptr, 0, 0, b.out()), QMX_STATUS_OK);
  // Equal training rows are enough here, since with the same seed and data the iteration limit is
  // the one thing that differs between the two runs.
  EXPECT_EQ(a.train(), b.train());
  p.max_iter = -1;
  EXPECT_EQ(qmx_splitter_run(&p, &in.X, nullptr, nullptr, 0, 0, b.out()), QMX_STATUS_INVALID_ARGUMENT);
}

// Every kind, several seeds: each split covers every row once, the folds of a fold splitter
// partition the rows, and the same seed gives the same split.
TEST(SplitterRun, EverySplitterPartitionsTheRowsReproducibly) {
  const int64_t n = 40;
  std::vector<double> x = split_test::spectra(n, 6, 31);
  std::vector<double> y = split_test::uniform_values(n, 32, 5.0);
  std::vector<int64_t> groups(n);
  // Since 5 and 13 share no factor, 13 consecutive rows fall into 13 different groups and the
  // members of a group lie 13 rows apart. Group 0 gets four rows, the others three, so the group
  // sizes are uneven.
  for (int64_t i = 0; i < n; ++i) groups[static_cast<size_t>(i)] = (i * 5) % 13;
  const qmx_matrix_view_t X = view(x, n, 6), Y = view(y, n, 1);
  for (int32_t kind = 0; kind <= 8; ++kind) {
    // These four flags state which inputs each kind takes and whether it has folds. They have to
    // agree with the dispatcher, which refuses an input that is missing or not wanted.
    const bool x_kind = kind <= 4 || kind == 8;
    const bool y_kind = (kind >= 1 && kind <= 3) || (kind >= 5 && kind <= 7);
    const bool grouped = kind == 3 || kind == 6;
    const bool folded = kind == 2 || kind == 3 || kind == 6;
    // The last seed does not fit into 32 bits, so large seeds are covered too.
    for (const uint64_t seed : {0ull, 1ull, 42ull, (1ull << 40) + 3}) {
      qmx_splitter_params_t p = params_for(kind, seed);
      p.n_bins = 3;
      p.test_size = 0.3;
      // Counts how often each row is in a test set over all folds of one seed, so it must start at
      // zero for every seed and not for every fold.
      std::vector<int> times_tested(static_cast<size_t>(n), 0);
      // Kinds without folds run once, with fold 0, the only number they accept.
      for (int32_t fold = 0; fold < (folded ? p.n_splits : 1); ++fold) {
        // Two separate records, filled by two separate calls, so the comparison shows that nothing
        // carries over from the first run into the second.
        Result a, b;
        const auto run = [&](qmx_split_result_t* out) {
          return qmx_splitter_run(&p, x_kind ? &X : nullptr, y_kind ? &Y : nullptr, grouped ? groups.data() : nullptr,
                                  grouped ? n : 0, fold, out);
        };
        ASSERT_EQ(run(a.out()), QMX_STATUS_OK) << kind << " " << seed << " " << fold;
        ASSERT_EQ(run(b.out()), QMX_STATUS_OK) << kind << " " << seed << " " << fold;
        EXPECT_TRUE(split_test::is_partition(a.r, n)) << kind << " " << seed << " " << fold;
        EXPECT_EQ(a.train(), b.train()) << kind << " " << seed << " " << fold;
        EXPECT_EQ(a.test(), b.test()) << kind << " " << seed << " " << fold;
        for (const int64_t row : a.test()) ++times_tested[static_cast<size_t>(row)];
      }
      if (folded) {
        // Each fold alone is already known to be a partition. This adds that the test sets of the
        // three folds do not overlap and together cover all 40 rows.
        EXPECT_EQ(times_tested, std::vector<int>(static_cast<size_t>(n), 1)) << kind << " " << seed;
      }
    }
  }
}

// A split that fails after its checks empties the record; a refused check or a failed fold
// assignment leaves the record as the caller passed it.
TEST(SplitterRun, RecordAfterFailure) {
  Inputs in;
  int64_t sentinel_storage = 0;
  // The pointers lead to a local variable and must never be freed. The record is therefore a plain
  // struct here and not a Result, whose destructor would free it.
  const qmx_split_result_t sentinel{&sentinel_storage, 5, &sentinel_storage, 6, &sentinel_storage};
  // Tells a record that was left alone from one that was emptied, by the pointers and counts that
  // the sentinel gave it.
  const auto untouched = [&](const qmx_split_result_t& r) {
    return r.train_indices == sentinel.train_indices && r.n_train == 5 && r.n_test == 6 &&
           r.storage == sentinel.storage;
  };
  std::vector<float> xf(36, 0.5f);
  const qmx_matrix_view_t X32{xf.data(), 12, 3, 3, 1, QMX_DTYPE_F32, 0};
  struct Case {
    const char* name;
    qmx_splitter_params_t p;
    const qmx_matrix_view_t *x, *y;
    bool grouped;
    int32_t fold;
    qmx_status_t status;
    bool zeroed;  // else untouched
  };
  qmx_splitter_params_t ks_small = params_for(0);
  // 12 x 0.95 is 11.4, which rounds up to 12 and is cut back to 11 test rows.
  ks_small.test_size = 0.95;  // one training row: the kernel refuses after the checks
  qmx_splitter_params_t fold_many = params_for(2);
  fold_many.n_splits = 13;  // more folds than rows: the assignment fails
  qmx_splitter_params_t bsgk_empty = params_for(6);
  bsgk_empty.n_splits = 5;  // six groups in two bins: fold 4 receives none, its extraction fails
  bsgk_empty.shuffle = 0;
  // The five cases fail at successive stages. The two checks and the fold assignment come before
  // the record is touched. The kernel refusal and the extraction come after, so there the caller
  // finds zeros.
  const Case cases[] = {
      {"view check", params_for(0), &X32, nullptr, false, 0, QMX_STATUS_DTYPE_MISMATCH, false},
      {"dispatcher check", params_for(0), &in.X, &in.Y, false, 0, QMX_STATUS_INVALID_ARGUMENT, false},
      {"kernel refusal", ks_small, &in.X, nullptr, false, 0, QMX_STATUS_INVALID_ARGUMENT, true},
      {"fold assignment", fold_many, &in.X, &in.Y, false, 0, QMX_STATUS_INVALID_ARGUMENT, false},
      {"fold extraction", bsgk_empty, nullptr, &in.Y, true, 4, QMX_STATUS_INVALID_ARGUMENT, true},
  };
  for (const Case& c : cases) {
    // Each case starts from a new copy of the sentinel. A split overwrites an incoming record
    // without freeing what it pointed to, so a caller that reuses a record has to destroy it
    // first.
    qmx_split_result_t r = sentinel;
    EXPECT_EQ(qmx_splitter_run(&c.p, c.x, c.y, c.grouped ? in.groups.data() : nullptr, c.grouped ? 12 : 0, c.fold, &r),
              c.status)
        << c.name;
    if (c.zeroed) {
      EXPECT_TRUE(split_test::is_zeroed(r)) << c.name;
    } else {
      EXPECT_TRUE(untouched(r)) << c.name;
    }
  }
}

// The three splitters that rank y sort local (value, row) pairs: splits on two threads at
// once equal the splits made alone.
TEST(SplitterRun, ConcurrentSplitsOfTheSameKindAgree) {
  const int64_t n = 300;
  // The two threads work on different values, so data leaking from one split into the other would
  // change the result and not go unnoticed.
  std::vector<double> y1 = split_test::uniform_values(n, 101, 3.0);
  std::vector<double> y2 = split_test::uniform_values(n, 202, 7.0);
  std::vector<int64_t> groups(n);
  for (int64_t i = 0; i < n; ++i) groups[static_cast<size_t>(i)] = i % 37;
  const qmx_matrix_view_t Y1 = view(y1, n, 1), Y2 = view(y2, n, 1);
  const int32_t kinds[] = {QMX_SPLITTER_KBINS_STRATIFIED, QMX_SPLITTER_BINNED_STRAT_GROUP_KFOLD,
                           QMX_SPLITTER_SYSTEMATIC_CIRCULAR};
  for (const int32_t kind : kinds) {
    qmx_splitter_params_t p = params_for(kind, 9);
    p.n_bins = 4;
    p.strategy = 1;
    const bool grouped = kind == QMX_SPLITTER_BINNED_STRAT_GROUP_KFOLD;
    // Called from both threads. It shares only data that is read, and makes its own record on each
    // call. The lists are returned as copies because the record is freed when the lambda ends.
    const auto split = [&](const qmx_matrix_view_t* Y) {
      Result r;
      EXPECT_EQ(qmx_splitter_run(&p, nullptr, Y, grouped ? groups.data() : nullptr, grouped ? n : 0, 0, r.out()),
                QMX_STATUS_OK);
      return std::make_pair(r.train(), r.test());
    };
    // The reference splits are made before the second thread starts, so nothing can disturb them.
    const auto alone1 = split(&Y1), alone2 = split(&Y2);
    // Each thread has its own flag, so no variable is written by two threads. After a first
    // mismatch the flag stays false and the remaining splits of that thread are skipped.
    bool all_equal = true;
    std::thread other([&] {
      for (int i = 0; i < 40; ++i) all_equal = all_equal && split(&Y2) == alone2;
    });
    bool mine_equal = true;
    for (int i = 0; i < 40; ++i) mine_equal = mine_equal && split(&Y1) == alone1;
    // The join has to come before all_equal is read; without it the read would race with the
    // writes of the other thread.
    other.join();
    EXPECT_TRUE(all_equal) << kind;
    EXPECT_TRUE(mine_equal) << kind;
  }
}

// The direct split calls of the splitters that the tests above reach only through the
// dispatcher: null arguments, a refused view, a fold out of range, and a sound split.
TEST(SplitterDirect, StatusesAndPartitions) {
  const int64_t n = 24, p = 5;
  std::vector<double> x = split_test::spectra(n, p, 3);
  std::vector<double> y(n);
  std::vector<int64_t> groups(n);
  for (int64_t i = 0; i < n; ++i) {
    // Only seven different values over 24 rows, so the splitters that rank or bin y have to deal
    // with ties. The groups below are 12 pairs of neighbouring rows.
    y[i] = static_cast<double>(i % 7);
    groups[i] = i / 2;
  }
  const qmx_matrix_view_t X = view(x, n, p);
  const qmx_matrix_view_t Y = view(y, n, 1);
  // Only the type tag changes and the data stays double. The split must refuse by the tag, before
  // it reads a value.
  qmx_matrix_view_t f32 = X;
  f32.dtype = QMX_DTYPE_F32;

  qmx_split_kmeans_handle_t* km = nullptr;
  qmx_split_splt_handle_t* twin = nullptr;
  qmx_split_spxy_g_fold_handle_t* gf = nullptr;
  qmx_split_bsgk_handle_t* bs = nullptr;
  ASSERT_EQ(qmx_model_selection_kmeans_create(&km, 0.25, 7, 0), QMX_STATUS_OK);
  ASSERT_EQ(qmx_model_selection_data_twinning_create(&twin, 0.25, 7), QMX_STATUS_OK);
  // Aggregation 0 here, and strategy 0 without shuffling below, are the settings that the default
  // parameters of the dispatcher tests do not use.
  ASSERT_EQ(qmx_model_selection_spxy_g_fold_create(&gf, 3, 1, 0), QMX_STATUS_OK);
  ASSERT_EQ(qmx_model_selection_binned_strat_group_kfold_create(&bs, 3, 3, 0, 0, 7), QMX_STATUS_OK);

  struct Case {
    const char* name;
    // Takes the record as an argument so that the same call can be made twice, once with a real
    // record and once with null.
    std::function<qmx_status_t(qmx_split_result_t*)> split;
    qmx_status_t status;
  };
  const int64_t* g = groups.data();
  // The lambdas refer to the handles and views by reference, so the handles may be destroyed only
  // after the loop below has finished.
  const Case cases[] = {
      {"kmeans", [&](qmx_split_result_t* r) { return qmx_model_selection_kmeans_split(km, X, r); }, QMX_STATUS_OK},
      {"kmeans null handle", [&](qmx_split_result_t* r) { return qmx_model_selection_kmeans_split(nullptr, X, r); },
       QMX_STATUS_NULL_POINTER},
      {"kmeans f32", [&](qmx_split_result_t* r) { return qmx_model_selection_kmeans_split(km, f32, r); },
       QMX_STATUS_DTYPE_MISMATCH},
      {"twinning", [&](qmx_split_result_t* r) { return qmx_model_selection_data_twinning_split(twin, X, r); },
       QMX_STATUS_OK},
      {"twinning null handle",
       [&](qmx_split_result_t* r) { return qmx_model_selection_data_twinning_split(nullptr, X, r); },
       QMX_STATUS_NULL_POINTER},
      {"twinning f32", [&](qmx_split_result_t* r) { return qmx_model_selection_data_twinning_split(twin, f32, r); },
       QMX_STATUS_DTYPE_MISMATCH},
      {"group fold",
       [&](qmx_split_result_t* r) { return qmx_model_selection_spxy_g_fold_split_fold(gf, X, Y, g, n, 1, r); },
       QMX_STATUS_OK},
      {"group fold null groups",
       [&](qmx_split_result_t* r) { return qmx_model_selection_spxy_g_fold_split_fold(gf, X, Y, nullptr, n, 1, r); },
       QMX_STATUS_NULL_POINTER},
      {"group fold out of range",
       [&](qmx_split_result_t* r) { return qmx_model_selection_spxy_g_fold_split_fold(gf, X, Y, g, n, 3, r); },
       QMX_STATUS_INVALID_ARGUMENT},
      {"group fold group count",
       [&](qmx_split_result_t* r) { return qmx_model_selection_spxy_g_fold_split_fold(gf, X, Y, g, n - 1, 0, r); },
       QMX_STATUS_SHAPE_MISMATCH},
      {"binned group k-fold",
       [&](qmx_split_result_t* r) {
         // Fold 2 is the last one of the three this handle was created with.
         return qmx_model_selection_binned_strat_group_kfold_split_fold(bs, Y, g, n, 2, r);
       },
       QMX_STATUS_OK},
      {"binned group k-fold null handle",
       [&](qmx_split_result_t* r) {
         return qmx_model_selection_binned_strat_group_kfold_split_fold(nullptr, Y, g, n, 0, r);
       },
       QMX_STATUS_NULL_POINTER},
      {"binned group k-fold negative fold",
       [&](qmx_split_result_t* r) {
         return qmx_model_selection_binned_strat_group_kfold_split_fold(bs, Y, g, n, -1, r);
       },
       QMX_STATUS_INVALID_ARGUMENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result r;
    EXPECT_EQ(c.split(r.out()), c.status);
    if (c.status == QMX_STATUS_OK) {
      EXPECT_TRUE(split_test::is_partition(r.r, n));
    }
    // A null record gives the null status in every case, also where the type, the fold or the
    // group count is wrong, so the output pointer is checked before those.
    EXPECT_EQ(c.split(nullptr), QMX_STATUS_NULL_POINTER);
  }
  qmx_model_selection_kmeans_destroy(km);
  qmx_model_selection_data_twinning_destroy(twin);
  qmx_model_selection_spxy_g_fold_destroy(gf);
  qmx_model_selection_binned_strat_group_kfold_destroy(bs);
}

}  // namespace
