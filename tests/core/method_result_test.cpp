// Method-result container: enumeration order, typed getters, fold getters and the
// count reader used by the moment-statistics packer.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/method_result.hpp"
#include "support/alloc_failure.hpp"
#include "virazo.h"

namespace {

using qmx::core::MethodResult;

// Each test gets its own empty container, because gtest constructs a new fixture object for every
// TEST_F. Tests fill the public maps of the container directly and then read them back through the
// exported C functions, so the stored state and the C view of it are checked against each other.
struct ResultFixture : ::testing::Test {
  MethodResult* r = new MethodResult();
  // Runs even when an ASSERT_ ends the test body early, so the container is released on that path
  // too. It goes through the exported destroy function, the counterpart C callers use.
  void TearDown() override { qmx_method_result_destroy(r); }
};

// One entry as the enumeration reported it. The name is copied into a string, so listings compare
// by text and do not depend on the container's own storage.
struct Listed {
  std::string name;
  qmx_method_result_entry_kind_t kind;
};

// Collects the whole listing by asking for the count and then for each index from 0 to n - 1. The
// checks are EXPECT_ because ASSERT_ can only be used in functions that return void, and this one
// returns the list.
std::vector<Listed> enumerate(const MethodResult* r) {
  // If the count call fails without writing, -1 keeps the loop below from running and the result
  // is an empty list.
  int32_t n = -1;
  EXPECT_EQ(qmx_method_result_entry_count(r, &n), QMX_STATUS_OK);
  std::vector<Listed> out;
  for (int32_t i = 0; i < n; ++i) {
    const char* name = nullptr;
    qmx_method_result_entry_kind_t kind{};
    EXPECT_EQ(qmx_method_result_entry(r, i, &name, &kind), QMX_STATUS_OK);
    out.push_back({name, kind});
  }
  return out;
}

// An empty container is a valid one: the count succeeds with 0. Index 0 is then already past the
// end and is refused as an argument error.
TEST_F(ResultFixture, EmptyContainerHasNoEntries) {
  int32_t n = -1;
  EXPECT_EQ(qmx_method_result_entry_count(r, &n), QMX_STATUS_OK);
  EXPECT_EQ(n, 0);
  const char* name = nullptr;
  qmx_method_result_entry_kind_t kind{};
  EXPECT_EQ(qmx_method_result_entry(r, 0, &name, &kind), QMX_STATUS_INVALID_ARGUMENT);
  // The call has no status to check, so reaching the next line is the test: destroying null must
  // do nothing.
  qmx_method_result_destroy(nullptr);
}

// The entries are inserted as b, a, ab, a non-ASCII name and z, spread over four maps. The
// expected order mixes the kinds, so the listing has to merge the maps by name and cannot walk one
// map after another. A prefix sorts first, hence "a" before "ab".
TEST_F(ResultFixture, EntriesEnumerateInByteOrderOfNames) {
  r->scalars["b"] = 1.0;
  r->int_vectors["a"] = {1, 2};
  // This call fills two maps, the values and the shape. Six map nodes therefore exist after the
  // setup, while five entries are expected in the listing.
  r->set_double_matrix("ab", {1.0, 2.0}, 1, 2);
  // High bytes sort after ASCII (unsigned comparison); the shape map is not listed.
  r->int64_vectors["\xc3\xa9t\xc3\xa9"] = {7};
  r->scalars["z"] = 2.0;
  const std::vector<Listed> listed = enumerate(r);
  const Listed expected[] = {{"a", QMX_METHOD_RESULT_INT_VECTOR},
                             {"ab", QMX_METHOD_RESULT_DOUBLE_MATRIX},
                             {"b", QMX_METHOD_RESULT_SCALAR},
                             {"z", QMX_METHOD_RESULT_SCALAR},
                             {"\xc3\xa9t\xc3\xa9", QMX_METHOD_RESULT_INT64_VECTOR}};
  // This has to be an ASSERT_, since the loop uses the length of the listing to index the expected
  // array and a longer listing would read past its end.
  ASSERT_EQ(listed.size(), std::size(expected));
  for (size_t i = 0; i < listed.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(listed[i].name, expected[i].name);
    EXPECT_EQ(listed[i].kind, expected[i].kind);
  }
  // The name points into the container and outlives the call.
  const char* name = nullptr;
  qmx_method_result_entry_kind_t kind{};
  // In the order checked above, index 1 is "ab", the only matrix.
  ASSERT_EQ(qmx_method_result_entry(r, 1, &name, &kind), QMX_STATUS_OK);
  // On two const char pointers EXPECT_EQ compares addresses, not text. The check passes only if
  // the returned name is the map key's own buffer, so callers need not free it, but it lasts no
  // longer than the entry.
  EXPECT_EQ(name, r->double_matrices.find("ab")->first.c_str());
}

// Each null check spoils one argument and keeps the others valid, so the status can only come from
// that argument.
TEST_F(ResultFixture, EntryArgumentChecks) {
  r->scalars["x"] = 1.0;
  const char* name = nullptr;
  qmx_method_result_entry_kind_t kind{};
  int32_t n = 0;
  EXPECT_EQ(qmx_method_result_entry_count(nullptr, &n), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_method_result_entry_count(r, nullptr), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_method_result_entry(nullptr, 0, &name, &kind), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_method_result_entry(r, 0, nullptr, &kind), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_method_result_entry(r, 0, &name, nullptr), QMX_STATUS_NULL_POINTER);
  // With a single entry, 0 is the only valid index; -1 and 1 are its nearest neighbours on either
  // side.
  EXPECT_EQ(qmx_method_result_entry(r, -1, &name, &kind), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(qmx_method_result_entry(r, 1, &name, &kind), QMX_STATUS_INVALID_ARGUMENT);
}

// The maps are separate name spaces, so one name can be stored once per kind. The listing then
// repeats the name, and a caller needs the kind to tell the entries apart.
TEST_F(ResultFixture, SameNameInSeveralKindsCountsOncePerKind) {
  r->scalars["k"] = 1.0;
  r->int_vectors["k"] = {1};
  const std::vector<Listed> listed = enumerate(r);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].name, "k");
  EXPECT_EQ(listed[1].name, "k");
  // Only the difference is checked: which kind comes first for equal names is left open here.
  EXPECT_NE(listed[0].kind, listed[1].kind);
}

// Covers four ways a shape comes about. An explicit 2 x 3 is returned as given, a single count of
// 4 means one row of 4 columns, six values without a recorded shape read as a 6 x 1 column, and a
// 0 x 5 matrix keeps its column count although it has no values.
TEST_F(ResultFixture, DoubleMatrixShapes) {
  r->set_double_matrix("coef", {1, 2, 3, 4, 5, 6}, 2, 3);
  r->set_double_matrix("row", {1, 2, 3, 4}, 4);
  // Writing to the map directly skips the shape record that set_double_matrix would make, which is
  // what sends the getter to its column fallback.
  r->double_matrices["unshaped"] = {1, 2, 3, 4, 5, 6};
  r->set_double_matrix("empty", {}, 0, 5);
  struct Case {
    const char* name;
    int64_t rows, cols;
    // False means the getter must succeed and still hand out a null data pointer.
    bool has_data;
  } cases[] = {{"coef", 2, 3, true}, {"row", 1, 4, true}, {"unshaped", 6, 1, true}, {"empty", 0, 5, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A non-null starting value that serves only as a marker. For the empty matrix the pointer
    // must come back null, which proves that the getter wrote it and did not just leave the
    // variable alone.
    const double* data = reinterpret_cast<const double*>(&c);
    int64_t rows = -1, cols = -1;
    ASSERT_EQ(qmx_method_result_get_double_matrix(r, c.name, &data, &rows, &cols), QMX_STATUS_OK);
    EXPECT_EQ(rows, c.rows);
    EXPECT_EQ(cols, c.cols);
    EXPECT_EQ(data != nullptr, c.has_data);
    if (c.has_data) {
      // The three matrices with data all begin with 1.0, so one comparison serves them all.
      EXPECT_EQ(data[0], 1.0);
    }
  }
}

// The second call stores fewer values under the same name. Values and shape have to change
// together: a leftover 2 x 2 shape would describe four values where only three are stored, and a
// caller would read past the end.
TEST_F(ResultFixture, SetDoubleMatrixReplacesValuesAndShape) {
  r->set_double_matrix("m", {1, 2, 3, 4}, 2, 2);
  r->set_double_matrix("m", {9, 8, 7}, 3);
  const double* data = nullptr;
  int64_t rows = 0, cols = 0;
  ASSERT_EQ(qmx_method_result_get_double_matrix(r, "m", &data, &rows, &cols), QMX_STATUS_OK);
  EXPECT_EQ(rows, 1);
  EXPECT_EQ(cols, 3);
  EXPECT_EQ(data[0], 9.0);
  EXPECT_EQ(data[2], 7.0);
}

// The insertion touches two maps, so a failure between them could leave a matrix without its
// shape. The test requires all or nothing.
TEST_F(ResultFixture, FailedSetDoubleMatrixLeavesContainerUnchanged) {
  r->set_double_matrix("kept", {1.0}, 1, 1);
  // A key too long for the string's internal buffer needs heap memory, which adds allocations that
  // can fail beyond those of the map nodes.
  const std::string name = "a_name_longer_than_the_small_string_buffer";
  // Fail each allocation of the insertion in turn (matrix node, shape node, their keys)
  // until one run gets through; every failed run must leave the container as it was.
  int failures = 0;
  // There is no upper bound: the loop ends at the first n that lies beyond the last allocation of
  // the call.
  for (long n = 0;; ++n) {
    SCOPED_TRACE(n);
    // Built anew in each round, since the previous vector was moved from, and built before the
    // guard exists so that its own allocation is not the one that fails.
    std::vector<double> values{2.0, 3.0};
    bool threw = false;
    {
      // The inner scope ends the guard before the checks run, because gtest may allocate memory
      // itself.
      qmx::testing::FailAllocation guard(n);
      try {
        r->set_double_matrix(name, std::move(values), 1, 2);
      } catch (const std::bad_alloc&) {
        threw = true;
      }
    }
    if (!threw) break;
    ++failures;
    // The single remaining element is "kept". A size of 2 in either map would mean a half-finished
    // insertion stayed behind.
    EXPECT_EQ(r->double_matrices.size(), 1u);
    EXPECT_EQ(r->shapes.size(), 1u);
  }
  // Guards against an empty test: without failures the loop would have left at once and checked
  // nothing.
  EXPECT_GE(failures, 2);
  EXPECT_EQ(r->shapes.at(name), (std::pair<int64_t, int64_t>{1, 2}));
}

// The 32-bit getter reports its length as int32_t and the 64-bit one as int64_t. An empty vector
// is a success with a null pointer and length 0, unlike an absent name, which is an error.
TEST_F(ResultFixture, VectorAndScalarGetters) {
  r->int_vectors["labels"] = {3, 1, 2};
  r->int_vectors["none"] = {};
  r->int64_vectors["idx"] = {10, 20};
  r->int64_vectors["none64"] = {};
  r->scalars["rmse"] = 0.25;

  const int32_t* i32 = nullptr;
  int32_t n32 = -1;
  EXPECT_EQ(qmx_method_result_get_int_vector(r, "labels", &i32, &n32), QMX_STATUS_OK);
  ASSERT_EQ(n32, 3);
  EXPECT_EQ(i32[0], 3);
  // The pointer still refers to "labels" from the call above, so the null expected next must have
  // been written by this call.
  EXPECT_EQ(qmx_method_result_get_int_vector(r, "none", &i32, &n32), QMX_STATUS_OK);
  EXPECT_EQ(i32, nullptr);
  EXPECT_EQ(n32, 0);

  const int64_t* i64 = nullptr;
  int64_t n64 = -1;
  EXPECT_EQ(qmx_method_result_get_int64_vector(r, "idx", &i64, &n64), QMX_STATUS_OK);
  ASSERT_EQ(n64, 2);
  EXPECT_EQ(i64[1], 20);
  EXPECT_EQ(qmx_method_result_get_int64_vector(r, "none64", &i64, &n64), QMX_STATUS_OK);
  EXPECT_EQ(i64, nullptr);
  EXPECT_EQ(n64, 0);

  double value = 0;
  EXPECT_EQ(qmx_method_result_get_scalar(r, "rmse", &value), QMX_STATUS_OK);
  // Exact comparison is fine, as 0.25 has an exact binary form and is stored and returned without
  // arithmetic.
  EXPECT_EQ(value, 0.25);
}

// All getter calls run while the case table is being initialised; the loop afterwards only
// compares. Several null cases ask for "x", which is stored nowhere, and still expect the
// null-pointer status, so the pointer checks must come before the lookup.
TEST_F(ResultFixture, GetterStatuses) {
  // Each name exists only under another kind, so every lookup below is "absent".
  r->scalars["labels"] = 1.0;
  r->int_vectors["rmse"] = {1};
  const double* d = nullptr;
  const int32_t* i32 = nullptr;
  const int64_t* i64 = nullptr;
  int64_t rows = 0, cols = 0, n64 = 0;
  int32_t n32 = 0;
  double value = 0;
  struct Case {
    const char* what;
    qmx_status_t got;
    qmx_status_t want;
  } cases[] = {
      {"matrix absent", qmx_method_result_get_double_matrix(r, "labels", &d, &rows, &cols), QMX_STATUS_INVALID_ARGUMENT},
      {"matrix null r", qmx_method_result_get_double_matrix(nullptr, "x", &d, &rows, &cols), QMX_STATUS_NULL_POINTER},
      {"matrix null name", qmx_method_result_get_double_matrix(r, nullptr, &d, &rows, &cols), QMX_STATUS_NULL_POINTER},
      {"matrix null data", qmx_method_result_get_double_matrix(r, "x", nullptr, &rows, &cols),
       QMX_STATUS_NULL_POINTER},
      {"matrix null rows", qmx_method_result_get_double_matrix(r, "x", &d, nullptr, &cols), QMX_STATUS_NULL_POINTER},
      {"matrix null cols", qmx_method_result_get_double_matrix(r, "x", &d, &rows, nullptr), QMX_STATUS_NULL_POINTER},
      {"int absent", qmx_method_result_get_int_vector(r, "labels", &i32, &n32), QMX_STATUS_INVALID_ARGUMENT},
      {"int null name", qmx_method_result_get_int_vector(r, nullptr, &i32, &n32), QMX_STATUS_NULL_POINTER},
      {"int null n", qmx_method_result_get_int_vector(r, "rmse", &i32, nullptr), QMX_STATUS_NULL_POINTER},
      {"int64 absent", qmx_method_result_get_int64_vector(r, "rmse", &i64, &n64), QMX_STATUS_INVALID_ARGUMENT},
      {"int64 null data", qmx_method_result_get_int64_vector(r, "rmse", nullptr, &n64), QMX_STATUS_NULL_POINTER},
      {"scalar absent", qmx_method_result_get_scalar(r, "rmse", &value), QMX_STATUS_INVALID_ARGUMENT},
      {"scalar null out", qmx_method_result_get_scalar(r, "labels", nullptr), QMX_STATUS_NULL_POINTER},
      {"scalar null r", qmx_method_result_get_scalar(nullptr, "labels", &value), QMX_STATUS_NULL_POINTER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.got, c.want);
  }
}

// Running out of memory inside a getter must come back as a status, because an exception must not
// cross the C interface. The long name makes the lookup key itself need the heap.
TEST_F(ResultFixture, AllocationFailureIsInternalError) {
  r->scalars["a_name_longer_than_small_buffer"] = 1.0;
  double value = 0;
  const char* name = nullptr;
  qmx_method_result_entry_kind_t kind{};
  {
    // Zero makes the very first allocation inside the scope fail.
    qmx::testing::FailAllocation guard(0);
    EXPECT_EQ(qmx_method_result_get_scalar(r, "a_name_longer_than_small_buffer", &value),
              QMX_STATUS_INTERNAL_ERROR);
  }
  {
    qmx::testing::FailAllocation guard(0);
    EXPECT_EQ(qmx_method_result_entry(r, 0, &name, &kind), QMX_STATUS_INTERNAL_ERROR);
  }
  // The same lookup works once the guard is gone, so the earlier failure did not damage the entry.
  EXPECT_EQ(qmx_method_result_get_scalar(r, "a_name_longer_than_small_buffer", &value), QMX_STATUS_OK);
}

// Splitter-style fold lists: fold 0 trains on rows 0-2 and tests row 6, fold 1 trains on
// rows 3-5 and tests row 7.
struct FoldFixture : ResultFixture {
  // Fold f owns the indices from offsets[f] up to, but not including, offsets[f + 1], so two folds
  // need three offsets. For fold 1 the training range is [3, 6), giving rows 3, 4 and 5, and the
  // test range is [1, 2), giving row 7. It assigns all four vectors, so it can also be called
  // again to undo changes.
  void SetUp() override {
    r->int64_vectors["train_indices"] = {0, 1, 2, 3, 4, 5};
    r->int64_vectors["test_indices"] = {6, 7};
    r->int64_vectors["train_offsets"] = {0, 3, 6};
    r->int64_vectors["test_offsets"] = {0, 1, 2};
  }
  // Reads one fold into the fixture's members. They are not reset between calls, so look at them
  // only after the status is OK.
  qmx_status_t fold(int32_t index) {
    return qmx_method_result_get_fold(r, index, &train, &n_train, &test, &n_test);
  }
  const int64_t* train = nullptr;
  const int64_t* test = nullptr;
  int64_t n_train = -1, n_test = -1;
};

// Fold 1 is read before fold 0 to show that folds can be fetched in any order.
TEST_F(FoldFixture, FoldsReadFromOffsets) {
  int32_t n_folds = 0;
  ASSERT_EQ(qmx_method_result_get_n_folds(r, &n_folds), QMX_STATUS_OK);
  EXPECT_EQ(n_folds, 2);
  ASSERT_EQ(fold(1), QMX_STATUS_OK);
  // Both lengths are asserted before the elements are read, since train[2] would be out of bounds
  // in a shorter fold.
  ASSERT_EQ(n_train, 3);
  ASSERT_EQ(n_test, 1);
  EXPECT_EQ(train[0], 3);
  EXPECT_EQ(train[2], 5);
  EXPECT_EQ(test[0], 7);
  ASSERT_EQ(fold(0), QMX_STATUS_OK);
  EXPECT_EQ(train[0], 0);
  EXPECT_EQ(test[0], 6);
  // Two folds make 0 and 1 the valid indices; 2 and -1 lie just outside.
  EXPECT_EQ(fold(2), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(fold(-1), QMX_STATUS_INVALID_ARGUMENT);
}

TEST_F(FoldFixture, NullPointers) {
  int32_t n_folds = 0;
  EXPECT_EQ(qmx_method_result_get_n_folds(nullptr, &n_folds), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_method_result_get_n_folds(r, nullptr), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_method_result_get_fold(nullptr, 0, &train, &n_train, &test, &n_test), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_method_result_get_fold(r, 0, nullptr, &n_train, &test, &n_test), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_method_result_get_fold(r, 0, &train, &n_train, &test, nullptr), QMX_STATUS_NULL_POINTER);
}

// Each case spoils one vector and asks for fold 1, which needs the second and third offsets.
// Training offsets {0, 3, 9} ask for the range [3, 9) out of six indices, and test offsets {0, 2,
// 1} give the range [2, 1) with length -1.
TEST_F(FoldFixture, MalformedFoldListsAreRefused) {
  struct Case {
    const char* what;
    // Key of the vector that the case replaces or erases.
    const char* vector;
    std::vector<int64_t> values;  // empty: erase the vector
  } cases[] = {
      {"train indices absent", "train_indices", {}},
      {"test offsets absent", "test_offsets", {}},
      {"offset lengths differ", "test_offsets", {0, 1}},
      // Offsets past the end of their indices would hand out pointers outside the vector.
      {"train offset past end", "train_offsets", {0, 3, 9}},
      {"test offsets decrease", "test_offsets", {0, 2, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Restores the good lists first. Otherwise the damage of an earlier case would remain, and a
    // later case could be refused for the wrong reason.
    SetUp();
    if (c.values.empty()) {
      r->int64_vectors.erase(c.vector);
    } else {
      r->int64_vectors[c.vector] = c.values;
    }
    EXPECT_EQ(fold(1), QMX_STATUS_INVALID_ARGUMENT);
  }
}

// A list of m offsets describes m - 1 folds. One offset would mean zero folds, which is reported
// as an error and not as a count of 0; a missing list gets the same answer.
TEST_F(FoldFixture, TooFewOffsetsMeanNoFolds) {
  int32_t n_folds = 0;
  r->int64_vectors["train_offsets"] = {0};
  EXPECT_EQ(qmx_method_result_get_n_folds(r, &n_folds), QMX_STATUS_INVALID_ARGUMENT);
  r->int64_vectors.erase("train_offsets");
  EXPECT_EQ(qmx_method_result_get_n_folds(r, &n_folds), QMX_STATUS_INVALID_ARGUMENT);
}

// Counts are stored as doubles, so the reader has to prove that a value is a non-negative whole
// number within int64_t before converting it. 2^62 passes. 2^63 is one above the largest int64_t,
// and converting it would be undefined.
TEST_F(ResultFixture, ReadInt64Scalar) {
  r->scalars["three"] = 3.0;
  r->scalars["big"] = 0x1.0p62;
  r->scalars["half"] = 2.5;
  r->scalars["negative"] = -1.0;
  r->scalars["inf"] = std::numeric_limits<double>::infinity();
  r->scalars["nan"] = std::numeric_limits<double>::quiet_NaN();
  r->scalars["two63"] = 0x1.0p63;
  struct Case {
    const char* name;
    qmx_status_t status;
    // Failing rows expect -7, the value set before the call, which means the output is untouched
    // on failure.
    int64_t value;
    const char* message;
  } cases[] = {
      {"three", QMX_STATUS_OK, 3, ""},
      {"big", QMX_STATUS_OK, int64_t{1} << 62, ""},
      {"half", QMX_STATUS_INVALID_ARGUMENT, -7, "moment result scalar is not an integer"},
      {"negative", QMX_STATUS_INVALID_ARGUMENT, -7, "moment result scalar has invalid integer value"},
      {"inf", QMX_STATUS_INVALID_ARGUMENT, -7, "moment result scalar has invalid integer value"},
      {"nan", QMX_STATUS_INVALID_ARGUMENT, -7, "moment result scalar has invalid integer value"},
      {"two63", QMX_STATUS_INVALID_ARGUMENT, -7, "moment result scalar has invalid integer value"},
      {"n_features", QMX_STATUS_INVALID_ARGUMENT, -7, "moment result missing required scalar"},
  };
  qmx::core::Context ctx;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The context is shared by all rows; without this, a successful row could still show the
    // message of an earlier one.
    ctx.clear_error();
    int64_t out = -7;
    EXPECT_EQ(qmx::core::read_int64_scalar(&ctx, r, c.name, out), c.status);
    EXPECT_EQ(out, c.value);
    EXPECT_STREQ(ctx.error, c.message);
    // Without a context the status is the same and nothing is written anywhere.
    int64_t quiet = -7;
    EXPECT_EQ(qmx::core::read_int64_scalar(nullptr, r, c.name, quiet), c.status);
  }
}

// int64_array has no status: an absent name is simply a null pointer. The labels view is a column
// of n rows by 1 over the caller's array, and comparing its data pointer with that array shows
// that nothing was copied.
TEST_F(ResultFixture, Int64ArrayAndLabelsView) {
  r->int64_vectors["ids"] = {4, 5};
  const std::vector<int64_t>* ids = qmx::core::int64_array(r, "ids");
  ASSERT_NE(ids, nullptr);
  EXPECT_EQ(ids->size(), 2u);
  EXPECT_EQ(qmx::core::int64_array(r, "other"), nullptr);

  int32_t labels[3] = {0, 1, 0};
  qmx_matrix_view_t view{};
  qmx::core::make_labels_view(&view, labels, 3);
  EXPECT_EQ(view.data, labels);
  EXPECT_EQ(view.rows, 3);
  EXPECT_EQ(view.cols, 1);
  EXPECT_EQ(view.row_stride, 1);
  EXPECT_EQ(view.col_stride, 1);
  EXPECT_EQ(view.dtype, QMX_DTYPE_I32);
  EXPECT_EQ(view.reserved, 0u);
  // The hand-built view must also pass the library's own check, as any view from a caller would.
  EXPECT_EQ(qmx_matrix_view_validate(&view), QMX_STATUS_OK);
}

}  // namespace
