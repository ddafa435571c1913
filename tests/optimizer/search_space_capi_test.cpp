// The search-space builder of the C interface and the options initializer's companion
// checks: statuses only, and a failed call leaves the space as it was.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "optimizer/search_space.hpp"
#include "support/alloc_failure.hpp"
#include "virazo.h"

namespace qmx::core::opt {
namespace {

// Exercises the C functions that build a search space and reads the C++ object behind the handle
// to see what each call stored. Each test gets a fresh space from the fixture, calls the builder
// with good and bad arguments, then inspects params and constraints as well as the returned
// status. Input that the builder accepts but validation refuses is followed into validate(), which
// marks where the two layers divide the work. The last test forces allocation failures and checks
// that nothing was half stored.
constexpr int64_t k2p53 = 9007199254740992LL;
// The byte 0xC0 cannot occur in well-formed UTF-8. Neither escaped byte is zero, so the whole text
// gets past the end-of-string scan and reaches the encoding check.
const char* const kBadUtf8 = "x\xC0\x80";

// GoogleTest builds a new fixture object for each test, so the indices used in a test count only
// that test's own successful additions. Call last() only after one addition has succeeded, because
// back() on an empty container is undefined.
class SearchSpaceApi : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(qmx_search_space_create(&space_), QMX_STATUS_OK); }
  // This also runs when the assertion in SetUp fails. In that case space_ may still be null, which
  // is one reason CreateDestroyAndCount passes null to the destroy function too.
  void TearDown() override { qmx_search_space_destroy(space_); }
  size_t n_params() const { return space_->params.size(); }
  const ParamSpec& last() const { return space_->params.back(); }

  qmx_search_space_s* space_ = nullptr;
};

TEST_F(SearchSpaceApi, CreateDestroyAndCount) {
  EXPECT_EQ(qmx_search_space_create(nullptr), QMX_STATUS_NULL_POINTER);
  // There is no status to check here; the test passes this point if the call simply returns.
  qmx_search_space_destroy(nullptr);
  // Starting at -1 makes sure that the 2 expected below was written by the successful call and is
  // not left over.
  int32_t count = -1;
  EXPECT_EQ(qmx_search_space_num_params(nullptr, &count), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_search_space_num_params(space_, nullptr), QMX_STATUS_NULL_POINTER);
  // The length of 5 tells the two ways of counting apart: per parameter the total is 2, per tuple
  // element it would be 6.
  ASSERT_EQ(qmx_search_space_add_sorted_tuple(space_, "w", 5, 0, 1, 0), QMX_STATUS_OK);
  ASSERT_EQ(qmx_search_space_add_int(space_, "k", 1, 3, 1, 0), QMX_STATUS_OK);
  EXPECT_EQ(qmx_search_space_num_params(space_, &count), QMX_STATUS_OK);
  EXPECT_EQ(count, 2);  // a tuple counts once
}

TEST_F(SearchSpaceApi, AddInt) {
  // The integers just past the limit matter because 2^53 + 1 has no exact double and rounds to
  // 2^53. A range check made after conversion to double would let it through, so these rows need
  // the check to see the 64-bit integer. Row order matters as well, since the checks after the
  // loop address the accepted rows by position.
  const struct {
    const char* name;
    int64_t low, high, step;
    int32_t log;
    qmx_status_t status;
  } cases[] = {
      {"low = high, step 0", 5, 5, 0, 0, QMX_STATUS_OK},
      {"bounds at +-2^53", -k2p53, k2p53, 1, 0, QMX_STATUS_OK},
      {"high past 2^53", 0, k2p53 + 1, 1, 0, QMX_STATUS_INVALID_ARGUMENT},
      {"low past -2^53", -k2p53 - 1, 0, 1, 0, QMX_STATUS_INVALID_ARGUMENT},
      {"step past 2^53", 0, 1, k2p53 + 1, 0, QMX_STATUS_INVALID_ARGUMENT},
      {"high below low", 2, 1, 1, 0, QMX_STATUS_INVALID_ARGUMENT},
      {"negative step", 1, 2, -1, 0, QMX_STATUS_INVALID_ARGUMENT},
      {"log with low 0", 0, 10, 1, 1, QMX_STATUS_INVALID_ARGUMENT},
      {"log", 1, 1000, 1, 1, QMX_STATUS_OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taking the count before the call lets one expectation cover both outcomes: an accepted row
    // adds exactly one parameter and a refused row adds none. The name "k" repeats in every row,
    // as the builder does not look for duplicates.
    const size_t before = n_params();
    EXPECT_EQ(qmx_search_space_add_int(space_, "k", c.low, c.high, c.step, c.log), c.status);
    EXPECT_EQ(n_params(), before + (c.status == QMX_STATUS_OK ? 1 : 0));
  }
  // Three rows are accepted, so params[0] is the single-point range, params[1] the +-2^53 range
  // and last() the log range. A new accepted row placed before or between them shifts these
  // positions.
  EXPECT_EQ(last().kind, static_cast<uint32_t>(QMX_PARAM_LOG_INT));
  EXPECT_TRUE(last().integer);
  EXPECT_TRUE(last().log);
  EXPECT_EQ(last().high, 1000.0);
  EXPECT_EQ(last().step, 1.0);
  EXPECT_EQ(space_->params[1].low, -9007199254740992.0);
  EXPECT_EQ(space_->params[0].kind, static_cast<uint32_t>(QMX_PARAM_INT));
  EXPECT_EQ(qmx_search_space_add_int(nullptr, "k", 1, 2, 1, 0), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_search_space_add_int(space_, nullptr, 1, 2, 1, 0), QMX_STATUS_NULL_POINTER);
  // A malformed name gets a different status from a missing one: null is NULL_POINTER, bad
  // encoding is INVALID_ARGUMENT.
  EXPECT_EQ(qmx_search_space_add_int(space_, kBadUtf8, 1, 2, 1, 0), QMX_STATUS_INVALID_ARGUMENT);
}

TEST_F(SearchSpaceApi, AddFloat) {
  // The builder refuses non-finite numbers, reversed bounds and log ranges that do not start above
  // zero. A finite negative step passes here and is refused by validate() as a malformed floating
  // domain, so moving that rule into the builder would change the status of this call.
  const struct {
    const char* name;
    double low, high, step;
    int32_t log;
    qmx_status_t status;
  } cases[] = {
      {"low = high", 0.5, 0.5, 0, 0, QMX_STATUS_OK},
      {"negative step is left to validation", 0, 1, -0.1, 0, QMX_STATUS_OK},
      {"NaN step", 0, 1, NAN, 0, QMX_STATUS_INVALID_ARGUMENT},
      {"infinite high", 0, HUGE_VAL, 0, 0, QMX_STATUS_INVALID_ARGUMENT},
      {"low above high", 1, 0, 0, 0, QMX_STATUS_INVALID_ARGUMENT},
      {"log with high <= 0", -2, -1, 0, 1, QMX_STATUS_INVALID_ARGUMENT},
      {"log with low 0", 0, 1, 0, 1, QMX_STATUS_INVALID_ARGUMENT},
      {"log", 1e-4, 1, 0, 1, QMX_STATUS_OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = n_params();
    EXPECT_EQ(qmx_search_space_add_float(space_, "x", c.low, c.high, c.step, c.log), c.status);
    EXPECT_EQ(n_params(), before + (c.status == QMX_STATUS_OK ? 1 : 0));
  }
  // The accepted rows are the single point, the negative step and the log range, in that order. So
  // last() is the log row, and params[0] below is the range from 0.5 to 0.5.
  EXPECT_EQ(last().kind, static_cast<uint32_t>(QMX_PARAM_LOG_FLOAT));
  EXPECT_FALSE(last().integer);
  EXPECT_TRUE(last().log);
  EXPECT_EQ(space_->params[0].kind, static_cast<uint32_t>(QMX_PARAM_FLOAT));
  EXPECT_EQ(qmx_search_space_add_float(space_, kBadUtf8, 0, 1, 0, 0), QMX_STATUS_INVALID_ARGUMENT);
}

TEST_F(SearchSpaceApi, AddCategoricalLabelsEachType) {
  // The four arrays have different element types but go through the same argument, so the category
  // type passed beside them is what tells the call how to read the memory. A type that does not
  // match its array would misread it.
  const char* strings[] = {"pls", nullptr, "svd"};
  const int64_t ints[] = {-42, 0, 7};
  const double floats[] = {0.1, 2.5, -1e300};
  const int32_t bools[] = {0, 1, 2};
  ASSERT_EQ(qmx_search_space_add_categorical(space_, "s", QMX_CATEGORY_STRING, strings, 3), QMX_STATUS_OK);
  ASSERT_EQ(qmx_search_space_add_categorical(space_, "i", QMX_CATEGORY_INT, ints, 3), QMX_STATUS_OK);
  ASSERT_EQ(qmx_search_space_add_categorical(space_, "f", QMX_CATEGORY_FLOAT, floats, 3), QMX_STATUS_OK);
  ASSERT_EQ(qmx_search_space_add_categorical(space_, "b", QMX_CATEGORY_BOOL, bools, 3), QMX_STATUS_OK);
  // String and bool choices differ in their values: a string choice takes its index (0, 1, 2), a
  // bool keeps the number passed, even the 2. Floats are printed with up to 17 significant digits,
  // enough to restore the same double, so 0.1 becomes 0.10000000000000001 while 2.5 stays short. A
  // null string and a bool other than 0 or 1 both get an empty label.
  const struct {
    std::vector<std::string> labels;
    std::vector<double> values;
  } expected[] = {
      {{"pls", "", "svd"}, {0, 1, 2}},
      {{"-42", "0", "7"}, {-42, 0, 7}},
      {{"0.10000000000000001", "2.5", "-1.0000000000000001e+300"}, {0.1, 2.5, -1e300}},
      {{"false", "true", ""}, {0, 1, 2}},
  };
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(space_->params[i].name);
    EXPECT_EQ(space_->params[i].kind, static_cast<uint32_t>(QMX_PARAM_CATEGORICAL));
    // The loop index doubles as the expected type code, which works only because the parameters
    // were added in the order string, int, float, bool, with codes 0 to 3.
    EXPECT_EQ(space_->params[i].category_type, static_cast<uint32_t>(i));
    EXPECT_EQ(space_->params[i].labels, expected[i].labels);
    EXPECT_EQ(space_->params[i].values, expected[i].values);
  }
  // The empty string label and the bool 2 are refused later, by validation.
  std::string message;
  EXPECT_EQ(space_->validate(QMX_SAMPLER_RANDOM, &message), QMX_STATUS_INVALID_ARGUMENT);
  // The message names s, the first parameter added, although b holds an empty label as well.
  EXPECT_EQ(message, "empty, duplicate, or non-finite categorical choice: s");
}

TEST_F(SearchSpaceApi, AddCategoricalRefusals) {
  const char* bad_string[] = {"ok", kBadUtf8};
  const int64_t too_big[] = {1, k2p53 + 1};
  const int64_t edge[] = {-k2p53, k2p53};
  const double values[] = {1, 2};
  // Type codes are written as plain numbers from here on: 0 reads strings, 1 integers, 2 floats.
  EXPECT_EQ(qmx_search_space_add_categorical(nullptr, "c", 0, bad_string, 2), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_search_space_add_categorical(space_, nullptr, 0, bad_string, 2), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_search_space_add_categorical(space_, "c", 0, nullptr, 2), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_search_space_add_categorical(space_, "c", 2, values, 0), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(qmx_search_space_add_categorical(space_, kBadUtf8, 2, values, 2), QMX_STATUS_INVALID_ARGUMENT);
  // The first choice is good and the second is not, so this also covers a refusal that comes after
  // part of the array has been read.
  EXPECT_EQ(qmx_search_space_add_categorical(space_, "c", 0, bad_string, 2), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(qmx_search_space_add_categorical(space_, "c", 1, too_big, 2), QMX_STATUS_INVALID_ARGUMENT);
  // The codes 4 and -1 lie just outside the valid range 0 to 3 on either side.
  EXPECT_EQ(qmx_search_space_add_categorical(space_, "c", 4, values, 2), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(qmx_search_space_add_categorical(space_, "c", -1, values, 2), QMX_STATUS_INVALID_ARGUMENT);
  // One count covers all the refusals above, so a call that stored something before failing would
  // show up here.
  EXPECT_EQ(n_params(), 0u);
  EXPECT_EQ(qmx_search_space_add_categorical(space_, "c", 1, edge, 2), QMX_STATUS_OK);
  EXPECT_EQ(last().labels, (std::vector<std::string>{"-9007199254740992", "9007199254740992"}));
}

TEST_F(SearchSpaceApi, AddOrdinal) {
  const double values[] = {0.1, 3, 3};
  EXPECT_EQ(qmx_search_space_add_ordinal(space_, nullptr, values, 3), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_search_space_add_ordinal(space_, "o", nullptr, 3), QMX_STATUS_NULL_POINTER);
  // The pointer is valid, so the zero count alone causes the refusal, with a status other than
  // that for a null array.
  EXPECT_EQ(qmx_search_space_add_ordinal(space_, "o", values, 0), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(qmx_search_space_add_ordinal(space_, kBadUtf8, values, 3), QMX_STATUS_INVALID_ARGUMENT);
  ASSERT_EQ(qmx_search_space_add_ordinal(space_, "o", values, 3), QMX_STATUS_OK);  // duplicates left to validation
  EXPECT_EQ(last().kind, static_cast<uint32_t>(QMX_PARAM_ORDINAL));
  // Labels come from the values with the same 17-digit formatting as float categories. Equal
  // values therefore give equal labels, and both copies are kept in the given order.
  EXPECT_EQ(last().labels, (std::vector<std::string>{"0.10000000000000001", "3", "3"}));
  EXPECT_EQ(last().values, (std::vector<double>{0.1, 3, 3}));
}

TEST_F(SearchSpaceApi, AddSortedTuple) {
  // The integer flag tightens the bounds: 1.5 is refused as an integer low, while 0.25 to 0.75 is
  // fine for floats. The value 9007199254740994 is the next double above 2^53, because doubles are
  // 2 apart there.
  const struct {
    const char* name;
    int32_t length;
    double low, high;
    int32_t integer;
    qmx_status_t status;
  } cases[] = {
      {"integer with low 1.5", 3, 1.5, 4, 1, QMX_STATUS_INVALID_ARGUMENT},
      {"length 0", 0, 0, 1, 0, QMX_STATUS_INVALID_ARGUMENT},
      {"low above high", 2, 1, 0, 0, QMX_STATUS_INVALID_ARGUMENT},
      {"infinite low", 2, -HUGE_VAL, 0, 0, QMX_STATUS_INVALID_ARGUMENT},
      {"integer past 2^53", 2, 0, 9007199254740994.0, 1, QMX_STATUS_INVALID_ARGUMENT},
      {"fractional floats", 2, 0.25, 0.75, 0, QMX_STATUS_OK},
      {"integers", 4, -3, 3, 1, QMX_STATUS_OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = n_params();
    EXPECT_EQ(qmx_search_space_add_sorted_tuple(space_, "w", c.length, c.low, c.high, c.integer), c.status);
    EXPECT_EQ(n_params(), before + (c.status == QMX_STATUS_OK ? 1 : 0));
  }
  // The integer row of length 4 is last in the table, so these checks describe that row.
  EXPECT_EQ(last().kind, static_cast<uint32_t>(QMX_PARAM_SORTED_TUPLE));
  EXPECT_EQ(last().tuple_length, 4);
  EXPECT_TRUE(last().tuple_integer);
  EXPECT_EQ(last().step, 0.0);
  EXPECT_EQ(qmx_search_space_add_sorted_tuple(nullptr, "w", 1, 0, 1, 0), QMX_STATUS_NULL_POINTER);
}

TEST_F(SearchSpaceApi, AddConstraintAndConditionLinkage) {
  const char* labels_ab[] = {"a", "b"};
  ASSERT_EQ(qmx_search_space_add_categorical(space_, "model", 0, labels_ab, 2), QMX_STATUS_OK);
  ASSERT_EQ(qmx_search_space_add_categorical(space_, "solver", 0, labels_ab, 2), QMX_STATUS_OK);
  ASSERT_EQ(qmx_search_space_add_int(space_, "k", 1, 5, 1, 0), QMX_STATUS_OK);
  // For conditions the two arrays run in parallel, with the child first and the parent second. The
  // label slot of the child stays empty and that of the parent holds the choice that matters;
  // label_a and label_b show that "" and null both leave the child slot empty.
  const char* child_model[] = {"k", "model"};
  const char* child_solver[] = {"k", "solver"};
  const char* unknown_child[] = {"zz", "model"};
  const char* with_null[] = {"k", nullptr};
  const char* bad_ref[] = {"k", kBadUtf8};
  const char* label_a[] = {"", "a"};
  const char* label_b[] = {nullptr, "b"};
  const char* bad_label[] = {"", kBadUtf8};

  EXPECT_EQ(qmx_search_space_add_constraint(nullptr, 0, child_model, nullptr, 2), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_search_space_add_constraint(space_, 0, nullptr, nullptr, 2), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_search_space_add_constraint(space_, 0, child_model, nullptr, 0), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(qmx_search_space_add_constraint(space_, 0, bad_ref, nullptr, 2), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(qmx_search_space_add_constraint(space_, 0, child_model, bad_label, 2), QMX_STATUS_INVALID_ARGUMENT);
  // A condition of kind 3 is also linked into the child parameter, so a child that is not in the
  // space is refused at once. Kind 9 below has no such link and is stored even with an empty
  // reference.
  EXPECT_EQ(qmx_search_space_add_constraint(space_, 3, unknown_child, label_a, 2), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_TRUE(space_->constraints.empty());

  // Kind and references are stored as given; a null reference or label list gives empty texts.
  ASSERT_EQ(qmx_search_space_add_constraint(space_, 9, with_null, nullptr, 2), QMX_STATUS_OK);
  EXPECT_EQ(space_->constraints[0].kind, 9u);
  EXPECT_EQ(space_->constraints[0].params, (std::vector<std::string>{"k", ""}));
  EXPECT_EQ(space_->constraints[0].labels, (std::vector<std::string>{"", ""}));

  // This reference is held across the calls below, which append constraints only. Adding a
  // parameter in between could move the elements and leave it dangling.
  const ParamSpec& k = space_->params[2];
  // Two conditions with the same child, parent and kind combine in the child: after both calls k
  // is active when model is a or b. Each call still appends its own constraint record.
  ASSERT_EQ(qmx_search_space_add_constraint(space_, 3, child_model, label_a, 2), QMX_STATUS_OK);
  ASSERT_EQ(qmx_search_space_add_constraint(space_, 3, child_model, label_b, 2), QMX_STATUS_OK);
  EXPECT_EQ(k.parent, "model");
  EXPECT_TRUE(k.active_when_in);
  EXPECT_EQ(k.parent_labels, (std::vector<std::string>{"a", "b"}));
  // Another parent, or the other kind, is appended without touching the child.
  ASSERT_EQ(qmx_search_space_add_constraint(space_, 3, child_solver, label_a, 2), QMX_STATUS_OK);
  ASSERT_EQ(qmx_search_space_add_constraint(space_, 4, child_model, label_a, 2), QMX_STATUS_OK);
  EXPECT_EQ(k.parent, "model");
  EXPECT_TRUE(k.active_when_in);
  EXPECT_EQ(k.parent_labels, (std::vector<std::string>{"a", "b"}));
  // The five records are the kind-9 one, the two that were merged into k and the two that left k
  // untouched.
  EXPECT_EQ(space_->constraints.size(), 5u);
  std::string message;
  // If it stayed, its unknown kind and empty reference would give validate() other reasons to
  // refuse the space, and the conflict between the conditions might not be the one reported.
  space_->constraints.erase(space_->constraints.begin());  // the kind-9 record
  EXPECT_EQ(space_->validate(QMX_SAMPLER_RANDOM, &message), QMX_STATUS_UNSUPPORTED);
  EXPECT_EQ(message, "multiple condition parents or predicates for parameter: k");
}

TEST_F(SearchSpaceApi, NamesAreJudgedByValidation) {
  // The builder takes the name although '#' is reserved; trial entries of a tuple use it, as in
  // "w#0".
  ASSERT_EQ(qmx_search_space_add_int(space_, "x#1", 1, 5, 1, 0), QMX_STATUS_OK);
  std::string message;
  EXPECT_EQ(space_->validate(QMX_SAMPLER_RANDOM, &message), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(message, "search-space parameter name contains reserved '#' separator: x#1");
  // Without this the bad name would still be there and could be reported in place of the
  // duplicate.
  space_->params.clear();
  ASSERT_EQ(qmx_search_space_add_int(space_, "k", 1, 5, 1, 0), QMX_STATUS_OK);
  ASSERT_EQ(qmx_search_space_add_float(space_, "k", 1, 5, 0, 0), QMX_STATUS_OK);
  EXPECT_EQ(space_->validate(QMX_SAMPLER_RANDOM, &message), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(message, "duplicate search-space parameter name: k");
}

TEST_F(SearchSpaceApi, OutOfMemoryLeavesTheSpaceUnchanged) {
  const char* labels_ab[] = {"a", "b"};
  ASSERT_EQ(qmx_search_space_add_categorical(space_, "m", 0, labels_ab, 2), QMX_STATUS_OK);
  ASSERT_EQ(qmx_search_space_add_int(space_, "k", 1, 5, 1, 0), QMX_STATUS_OK);
  const char* refs[] = {"k", "m"};
  const char* labels[] = {"", "a"};
  // Each round moves the forced failure one allocation later, so every allocation made by the call
  // fails once until a round gets through. The space is not rebuilt between rounds, so leftovers
  // of a failed round would also show in the final checks.
  for (long after = 0; after < 12; ++after) {
    SCOPED_TRACE(after);
    qmx_status_t status;
    {
      // The inner scope ends the forced failure before the expectations run, as these may allocate
      // memory themselves. That is why status is declared outside it.
      qmx::testing::FailAllocation fail(after);
      status = qmx_search_space_add_constraint(space_, 3, refs, labels, 2);
    }
    if (status == QMX_STATUS_OK) break;  // enough allocations succeeded
    EXPECT_EQ(status, QMX_STATUS_OUT_OF_MEMORY);
    EXPECT_TRUE(space_->constraints.empty());
    // A condition changes two places, the constraint list and the fields of its child. Both must
    // be unchanged after a failure, or the child would have a parent without a matching record.
    EXPECT_EQ(space_->params[1].parent, "");
    EXPECT_TRUE(space_->params[1].parent_labels.empty());
  }
  // This also proves that the loop ended in success: had all 12 rounds failed, the list would be
  // empty. A size of 1 shows that no failed round left a record behind.
  EXPECT_EQ(space_->constraints.size(), 1u);
  EXPECT_EQ(space_->params[1].parent_labels, (std::vector<std::string>{"a"}));
  {
    qmx::testing::FailAllocation fail(0);
    const double values[] = {1, 2};
    EXPECT_EQ(qmx_search_space_add_ordinal(space_, "o", values, 2), QMX_STATUS_OUT_OF_MEMORY);
  }
  EXPECT_EQ(n_params(), 2u);
  // Any non-null pointer would do; it is never used as a space. It makes the null check at the end
  // meaningful, since only the failed create call can have cleared it.
  qmx_search_space_s* fresh = reinterpret_cast<qmx_search_space_s*>(this);
  {
    qmx::testing::FailAllocation fail(0);
    EXPECT_EQ(qmx_search_space_create(&fresh), QMX_STATUS_OUT_OF_MEMORY);
  }
  EXPECT_EQ(fresh, nullptr);
}

}  // namespace
}  // namespace qmx::core::opt
