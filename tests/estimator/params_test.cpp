// Registry lookups, parameter-set setters and getters, and the shared error helpers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "estimator/registry.hpp"

namespace {

using qmx::estimator::MethodSpec;
using qmx::estimator::Params;

// Pins the registry lookups, the typed setters and getters of a parameter set, and the error
// helpers that report through a context. Most tests fetch a row of the static method table by id,
// build a Params on it, then compare status numbers, stored values or message texts. A parameter's
// value is either one that was set or the row's default, and the getters, resolved and the check
// helpers all read it that way. Many expectations rest on the contents of that table, such as
// defaults, bounds and row positions, so a change to a row can require a change here.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();

// The id has to be a registered one, since the index it yields goes straight into kMethods. The
// result refers to the table row itself, which is why a Params and its copy can later be compared
// by their spec pointer.
const MethodSpec& row_of(const char* id) {
  const int32_t index = qmx::estimator::method_index(id);
  EXPECT_GE(index, 0) << id;
  return qmx::estimator::kMethods[index];
}

// Looks at the stored flag rather than at a getter, because a getter also answers with the default
// and could not tell a set value from an unset one. The name must exist in the row: checked
// supplies the index used on the next line.
bool is_set(const Params& params, const char* name) {
  int32_t i = -1;
  params.checked(name, &i);
  return params.values[static_cast<size_t>(i)].is_set != 0;
}

TEST(RegistryLookup, IndicesAndIds) {
  // With 209 rows the valid indices run from 0 to 208, so method_at gives null at -1 and at 209
  // and the address of the row itself at both ends. Adding or removing a row moves these numbers
  // and may shift the indices in the table below.
  EXPECT_EQ(qmx::estimator::method_count(), 209);
  EXPECT_EQ(qmx::estimator::method_at(-1), nullptr);
  EXPECT_EQ(qmx::estimator::method_at(209), nullptr);
  EXPECT_EQ(qmx::estimator::method_at(0), &qmx::estimator::kMethods[0]);
  EXPECT_EQ(qmx::estimator::method_at(208), &qmx::estimator::kMethods[208]);

  struct Case {
    const char* id;
    int32_t index;
  } cases[] = {
      {"preprocessing.scatter.snv", 148},
      {"zad_pop.zad_chain_fixed_fit", 0},
      {"zad_pop.calibration", 8},
      {"zad_pop.robust_hpo", 17},
      {"augmentation.drift.linear_drift", 18},
      {"utilities.transfer_metrics", 208},
      {"preprocessing.scatter.sn", -1},    // a prefix of an id
      {"preprocessing.scatter.snvx", -1},  // an id with a suffix
      {"PREPROCESSING.SCATTER.SNV", -1},
      {"", -1},
      {nullptr, -1},
  };
  // The match is exact and case-sensitive: a shortened id, a lengthened one, an upper-case one,
  // the empty string and null all give -1 instead of a nearby row.
  for (const Case& c : cases) EXPECT_EQ(qmx::estimator::method_index(c.id), c.index) << (c.id ? c.id : "null");
}

// Positions count from 0 within one row, so the same name may sit elsewhere in another method.
// "window" is only the beginning of "window_length" and is therefore not found; an empty or null
// name gives -1 as well.
TEST(RegistryLookup, ParameterIndex) {
  const MethodSpec& sg = row_of("preprocessing.derivatives.savitzky_golay");
  EXPECT_EQ(qmx::estimator::param_index(sg, "window_length"), 0);
  EXPECT_EQ(qmx::estimator::param_index(sg, "cval"), 5);
  EXPECT_EQ(qmx::estimator::param_index(sg, "window"), -1);
  EXPECT_EQ(qmx::estimator::param_index(sg, ""), -1);
  EXPECT_EQ(qmx::estimator::param_index(sg, nullptr), -1);
  EXPECT_EQ(qmx::estimator::param_index(row_of("preprocessing.scatter.msc"), "x"), -1);
}

// Chooses both the function under test and the list of a SetCase that feeds it: kInts goes with
// ints and set_ints, kDoubles with doubles and set_doubles.
enum class Setter { kInts, kDoubles };

// One call of a setter with its expected status number. The type is what the caller claims, not
// what the row declares, so a mismatch can be scripted. null_values passes a null pointer whatever
// the lists hold. Because a count of -1 means "use the list's size", a negative count has to be
// written with another number, as the rows with -2 do.
struct SetCase {
  const char* what;
  const char* method;
  const char* name;
  Setter setter;
  qmx_method_param_type_t type;
  std::vector<int64_t> ints;
  std::vector<double> doubles;
  bool null_values;
  int64_t count;  // -1: the list's size
  int expected;
};

// The rows fix which refusal wins when several apply. An unknown name gives 1 even with null
// values; null values with a nonzero count give 2 even if the type is wrong or the count is
// negative. A null pointer with count 0 is no error in itself: an array parameter accepts it as an
// empty list, while a scalar refuses the count with 1. NaN is accepted only for the parameter
// whose default is NaN, and infinity is refused there too.
TEST(ParamsSetters, ChecksInOrder) {
  const char* fd = "preprocessing.derivatives.first_derivative";
  const char* hl = "filters.high_leverage";
  const char* sg = "preprocessing.derivatives.savitzky_golay";
  const char* zs = "zad_pop.zad_sweep";
  const auto I = Setter::kInts;
  const auto D = Setter::kDoubles;
  const SetCase cases[] = {
      {"edge_order below its bounds", fd, "edge_order", I, QMX_METHOD_PARAM_INT, {0}, {}, false, -1, 1},
      {"edge_order above its bounds", fd, "edge_order", I, QMX_METHOD_PARAM_INT, {3}, {}, false, -1, 1},
      {"edge_order 1", fd, "edge_order", I, QMX_METHOD_PARAM_INT, {1}, {}, false, -1, 0},
      {"edge_order 2", fd, "edge_order", I, QMX_METHOD_PARAM_INT, {2}, {}, false, -1, 0},
      {"[0, -] takes any non-negative value",
       "preprocessing.alignment.cow_align",
       "max_shift",
       I,
       QMX_METHOD_PARAM_INT,
       {kI64Max},
       {},
       false,
       -1,
       0},
      {"[0, -] refuses -1",
       "preprocessing.alignment.cow_align",
       "max_shift",
       I,
       QMX_METHOD_PARAM_INT,
       {-1},
       {},
       false,
       -1,
       1},
      {"unbounded int",
       "augmentation.splines.spline_x_simplification",
       "spline_points",
       I,
       QMX_METHOD_PARAM_INT,
       {std::numeric_limits<int64_t>::min()},
       {},
       false,
       -1,
       0},
      {"bool 2", "preprocessing.scatter.snv", "with_mean", I, QMX_METHOD_PARAM_BOOL, {2}, {}, false, -1, 1},
      {"bool -1 read as unsigned",
       "preprocessing.scatter.snv",
       "with_mean",
       I,
       QMX_METHOD_PARAM_BOOL,
       {-1},
       {},
       false,
       -1,
       1},
      {"bool 0", "preprocessing.scatter.snv", "with_mean", I, QMX_METHOD_PARAM_BOOL, {0}, {}, false, -1, 0},
      {"bool 1", "preprocessing.scatter.snv", "with_mean", I, QMX_METHOD_PARAM_BOOL, {1}, {}, false, -1, 0},
      {"enum index n_choices", sg, "mode", I, QMX_METHOD_PARAM_ENUM, {5}, {}, false, -1, 1},
      {"enum index -1", sg, "mode", I, QMX_METHOD_PARAM_ENUM, {-1}, {}, false, -1, 1},
      {"enum last index", sg, "mode", I, QMX_METHOD_PARAM_ENUM, {4}, {}, false, -1, 0},
      {"int array element out of bounds",
       zs,
       "pls_components",
       I,
       QMX_METHOD_PARAM_INT_ARRAY,
       {2, 0},
       {},
       false,
       -1,
       1},
      {"int array", zs, "pls_components", I, QMX_METHOD_PARAM_INT_ARRAY, {1, 2, 30}, {}, false, -1, 0},
      {"array count 0 with null values", zs, "pls_components", I, QMX_METHOD_PARAM_INT_ARRAY, {}, {}, true, 0, 0},
      {"array negative count", zs, "pls_components", I, QMX_METHOD_PARAM_INT_ARRAY, {1}, {}, false, -1 - 1, 1},
      {"null values beat the count test", zs, "pls_components", I, QMX_METHOD_PARAM_INT_ARRAY, {}, {}, true, -2, 2},
      {"scalar count 0", fd, "edge_order", I, QMX_METHOD_PARAM_INT, {}, {}, true, 0, 1},
      {"scalar count 2", fd, "edge_order", I, QMX_METHOD_PARAM_INT, {1, 1}, {}, false, -1, 1},
      {"null values with a count", fd, "edge_order", I, QMX_METHOD_PARAM_INT, {}, {}, true, 1, 2},
      {"null values before the type test", fd, "edge_order", I, QMX_METHOD_PARAM_BOOL, {}, {}, true, 1, 2},
      {"unknown name before null values", fd, "nope", I, QMX_METHOD_PARAM_INT, {}, {}, true, 1, 1},
      {"type differs", fd, "edge_order", I, QMX_METHOD_PARAM_BOOL, {1}, {}, false, -1, 1},
      {"int through the double setter", fd, "edge_order", D, QMX_METHOD_PARAM_INT, {}, {1.0}, false, -1, 1},
      {"double through the int setter", fd, "delta", I, QMX_METHOD_PARAM_DOUBLE, {1}, {}, false, -1, 1},
      {"double through the double setter", fd, "delta", D, QMX_METHOD_PARAM_DOUBLE, {}, {0.5}, false, -1, 0},
      {"+inf on an unbounded double", fd, "delta", D, QMX_METHOD_PARAM_DOUBLE, {}, {kInf}, false, -1, 1},
      {"-inf on an unbounded double", fd, "delta", D, QMX_METHOD_PARAM_DOUBLE, {}, {-kInf}, false, -1, 1},
      {"NaN where the default is not NaN",
       hl,
       "threshold_multiplier",
       D,
       QMX_METHOD_PARAM_DOUBLE,
       {},
       {kNaN},
       false,
       -1,
       1},
      {"NaN where the default is NaN", hl, "absolute_threshold", D, QMX_METHOD_PARAM_DOUBLE, {}, {kNaN}, false, -1, 0},
      {"inf where the default is NaN", hl, "absolute_threshold", D, QMX_METHOD_PARAM_DOUBLE, {}, {kInf}, false, -1, 1},
      {"double below its bounds",
       "preprocessing.baselines.asls",
       "p",
       D,
       QMX_METHOD_PARAM_DOUBLE,
       {},
       {-1e-300},
       false,
       -1,
       1},
      {"double above its bounds",
       "preprocessing.baselines.asls",
       "p",
       D,
       QMX_METHOD_PARAM_DOUBLE,
       {},
       {1.0000001},
       false,
       -1,
       1},
      {"double on its bound", "preprocessing.baselines.asls", "p", D, QMX_METHOD_PARAM_DOUBLE, {}, {1.0}, false, -1, 0},
      {"double array element NaN",
       zs,
       "ridge_lambdas",
       D,
       QMX_METHOD_PARAM_DOUBLE_ARRAY,
       {},
       {1.0, kNaN},
       false,
       -1,
       1},
      {"double array below bounds",
       zs,
       "ridge_lambdas",
       D,
       QMX_METHOD_PARAM_DOUBLE_ARRAY,
       {},
       {1.0, -1.0},
       false,
       -1,
       1},
      {"double array", zs, "ridge_lambdas", D, QMX_METHOD_PARAM_DOUBLE_ARRAY, {}, {0.0, 3.5}, false, -1, 0},
      {"double array count 0", zs, "ridge_lambdas", D, QMX_METHOD_PARAM_DOUBLE_ARRAY, {}, {}, true, 0, 0},
      {"double scalar count 0", fd, "delta", D, QMX_METHOD_PARAM_DOUBLE, {}, {}, true, 0, 1},
  };
  for (const SetCase& c : cases) {
    // A new set for each case, so the flag tested below starts unset and can only come from this
    // one call.
    Params params(row_of(c.method));
    // For {1, 1} with count -1 this gives 2, which a scalar must refuse. Explicit counts such as
    // 0, 1 or -2 pass through unchanged and need not agree with the list.
    const int64_t count =
        c.count != -1 ? c.count : static_cast<int64_t>(c.setter == I ? c.ints.size() : c.doubles.size());
    const qmx_status_t status =
        c.setter == I ? params.set_ints(c.name, c.type, c.null_values ? nullptr : c.ints.data(), count)
                      : params.set_doubles(c.name, c.type, c.null_values ? nullptr : c.doubles.data(), count);
    EXPECT_EQ(status, c.expected) << c.what;
    // A name the row does not have owns no entry, so is_set would have no index to read. Such
    // cases end after the status check.
    if (qmx::estimator::param_index(*params.spec, c.name) < 0) continue;
    // A refused call must not mark the parameter as set, otherwise later reads would take a
    // rejected value in place of the default.
    EXPECT_EQ(is_set(params, c.name), c.expected == QMX_STATUS_OK) << c.what;
    if (c.expected != QMX_STATUS_OK) continue;
    if (c.setter == I) {
      // get_ints returns the whole list for scalars, bools and enums too: the last enum index
      // reads back as {4}, and an array set with count 0 as an empty list.
      EXPECT_EQ(params.get_ints(c.name), c.ints) << c.what;
    } else {
      const std::vector<double> got = params.get_doubles(c.name);
      // This has to stop the test on a mismatch, because the loop below indexes the expected list
      // by the size of the returned one.
      ASSERT_EQ(got.size(), c.doubles.size()) << c.what;
      for (size_t k = 0; k < got.size(); ++k) {
        // NaN compares unequal to itself, so the accepted NaN case needs the second test; a plain
        // equality would fail although the value was stored correctly.
        EXPECT_TRUE(got[k] == c.doubles[k] || (std::isnan(got[k]) && std::isnan(c.doubles[k]))) << c.what;
      }
    }
  }
}

// A null name counts as an unknown parameter and gives 1 in all three setters, unlike a null value
// pointer, which gives 2.
TEST(ParamsSetters, NullNameAndRefusalsKeepThePreviousValue) {
  Params params(row_of("preprocessing.derivatives.first_derivative"));
  const int64_t one = 1;
  const double half = 0.5;
  EXPECT_EQ(params.set_ints(nullptr, QMX_METHOD_PARAM_INT, &one, 1), 1);
  EXPECT_EQ(params.set_doubles(nullptr, QMX_METHOD_PARAM_DOUBLE, &half, 1), 1);
  EXPECT_EQ(params.set_enum(nullptr, "x"), 1);

  ASSERT_EQ(params.set_ints("edge_order", QMX_METHOD_PARAM_INT, &one, 1), 0);
  const int64_t three = 3;
  // 3 lies above the upper bound of 2 for edge_order, so the call is refused and the earlier 1
  // must survive. A setter therefore has to finish its checks before it writes.
  EXPECT_EQ(params.set_ints("edge_order", QMX_METHOD_PARAM_INT, &three, 1), 1);
  EXPECT_EQ(params.get_int("edge_order"), 1);
}

// A choice is matched by its exact text and stored as its index, so "wrap" reads back through
// get_int as 3. The name is checked first: a null choice gives 2 for "mode" but 1 for "nope". A
// parameter that is not an enum also gives 1. The index column matters only in rows that succeed.
TEST(ParamsSetters, EnumByText) {
  struct Case {
    const char* name;
    const char* choice;
    int expected;
    int64_t index;
  } cases[] = {
      {"mode", "wrap", 0, 3},  {"mode", "interp", 0, 4}, {"mode", "Mirror", 1, 0},          {"mode", "mirro", 1, 0},
      {"mode", "", 1, 0},      {"mode", nullptr, 2, 0},  {"window_length", "mirror", 1, 0}, {"nope", "mirror", 1, 0},
      {"nope", nullptr, 1, 0},
  };
  for (const Case& c : cases) {
    Params params(row_of("preprocessing.derivatives.savitzky_golay"));
    EXPECT_EQ(params.set_enum(c.name, c.choice), c.expected) << c.name << " " << (c.choice ? c.choice : "null");
    if (c.expected == QMX_STATUS_OK) {
      EXPECT_EQ(params.get_int(c.name), c.index) << c.choice;
    }
  }
}

// Setting "end" first does not change the answer, since "start" is still without a value; null
// comes back only once nothing required is missing. A method whose parameters can all be left
// alone gives null from the beginning.
TEST(ParamsState, MissingRequiredNamesTheFirstInRowOrder) {
  Params params(row_of("preprocessing.resampling.crop"));
  EXPECT_STREQ(params.missing_required(), "start");
  const int64_t start = 2, end = 9;
  ASSERT_EQ(params.set_ints("end", QMX_METHOD_PARAM_INT, &end, 1), 0);
  EXPECT_STREQ(params.missing_required(), "start");
  ASSERT_EQ(params.set_ints("start", QMX_METHOD_PARAM_INT, &start, 1), 0);
  EXPECT_EQ(params.missing_required(), nullptr);

  EXPECT_EQ(Params(row_of("preprocessing.scatter.snv")).missing_required(), nullptr);
  EXPECT_EQ(Params(row_of("preprocessing.scatter.msc")).missing_required(), nullptr);
}

TEST(ParamsState, ResolvedTakesTheSetValueElseTheDefault) {
  Params params(row_of("selection.ga"));
  // The lists start with junk so that the checks below show resolved replacing their contents, not
  // appending to them.
  std::vector<int64_t> ints{99};
  std::vector<double> doubles{9.0};

  // "seed" is reported as having no default but resolves to its stored 0.
  const int32_t seed = qmx::estimator::param_index(*params.spec, "seed");
  ASSERT_TRUE(params.resolved(seed, ints, doubles));
  EXPECT_EQ(ints, std::vector<int64_t>{0});
  // The list of the other kind is emptied, so a caller can tell by which list is filled whether
  // the value is integral or floating. The mutation_rate check shows the reverse: the {0} left in
  // ints is cleared and doubles becomes {0.05}.
  EXPECT_TRUE(doubles.empty());
  EXPECT_EQ(params.get_int("seed"), 0);

  const int32_t rate = qmx::estimator::param_index(*params.spec, "mutation_rate");
  ASSERT_TRUE(params.resolved(rate, ints, doubles));
  EXPECT_TRUE(ints.empty());
  EXPECT_EQ(doubles, std::vector<double>{0.05});

  const int64_t seven = 7;
  ASSERT_EQ(params.set_ints("seed", QMX_METHOD_PARAM_INT, &seven, 1), 0);
  ASSERT_TRUE(params.resolved(seed, ints, doubles));
  EXPECT_EQ(ints, std::vector<int64_t>{7});

  Params crop(row_of("preprocessing.resampling.crop"));
  // Known contents again, this time to show that a failed resolve writes nothing: parameter 0 of
  // crop has neither a set value nor a default, so the result is false and both lists keep their
  // 5.
  ints = {5};
  doubles = {5.0};
  EXPECT_FALSE(crop.resolved(0, ints, doubles));
  EXPECT_EQ(ints, std::vector<int64_t>{5});
  EXPECT_EQ(doubles, std::vector<double>{5.0});
}

// A getter that must throw, with the exception type and text it throws.
template <class Exception, class F>
void expect_throw(F&& call, const char* text, const char* what) {
  // Failures are recorded without leaving the caller, so the remaining getter checks still run.
  // The handler also accepts types derived from Exception: std::out_of_range is a
  // std::logic_error, and only the text comparison tells them apart where logic_error is expected.
  try {
    call();
    ADD_FAILURE() << what << ": no exception";
  } catch (const Exception& e) {
    // Null skips the comparison. It is passed for std::out_of_range, where only the type is
    // expected.
    if (text != nullptr) {
      EXPECT_STREQ(e.what(), text) << what;
    }
  } catch (...) {
    ADD_FAILURE() << what << ": another exception";
  }
}

// Nothing is set on the sweep object, so its reads come from the row's defaults. A scalar getter
// on a list returns the first element, hence 0.01 from {0.01, 0.1, 1, 10}. An empty list has a
// value but no first element: the list getter returns it empty, while the scalar getter throws
// std::out_of_range, not the std::logic_error used for a wrong type or an absent value.
TEST(ParamsGetters, ValuesAndRefusals) {
  Params sweep(row_of("zad_pop.zad_sweep"));
  EXPECT_EQ(sweep.get_int("cv"), 5);
  EXPECT_EQ(sweep.get_int("heads"), 0);
  EXPECT_EQ(sweep.get_int("moment_policy"), 0);
  EXPECT_EQ(sweep.get_ints("scale_x"), std::vector<int64_t>{1});
  EXPECT_EQ(sweep.get_doubles("ridge_lambdas"), (std::vector<double>{0.01, 0.1, 1, 10}));
  EXPECT_EQ(sweep.get_double("ridge_lambdas"), 0.01);
  EXPECT_TRUE(sweep.get_ints("pls_components").empty());

  const char* kUnknown = "unknown estimator parameter";
  const char* kNotInt = "estimator parameter is not an integer or has no value";
  const char* kNotDouble = "estimator parameter is not a double or has no value";
  expect_throw<std::out_of_range>([&] { sweep.get_int("pls_components"); }, nullptr, "empty default int_array");
  expect_throw<std::logic_error>([&] { sweep.get_int("nope"); }, kUnknown, "unknown int");
  expect_throw<std::logic_error>([&] { sweep.get_doubles(nullptr); }, kUnknown, "null name");
  expect_throw<std::logic_error>([&] { sweep.get_int("ridge_lambdas"); }, kNotInt, "int of a double");
  expect_throw<std::logic_error>([&] { sweep.get_double("cv"); }, kNotDouble, "double of an int");

  Params crop(row_of("preprocessing.resampling.crop"));
  // A required parameter that was not set reports the same text as a wrong type, so the message
  // alone does not separate the two cases.
  expect_throw<std::logic_error>([&] { crop.get_int("start"); }, kNotInt, "unset required int");
  Params fck(row_of("preprocessing.specialized.fck_static"));
  expect_throw<std::logic_error>([&] { fck.get_doubles("alphas"); }, kNotDouble, "unset required double_array");
  // Setting an empty list counts as giving a value. The same get_doubles call that threw one line
  // earlier now returns an empty list, and get_double moves from std::logic_error to
  // std::out_of_range.
  ASSERT_EQ(fck.set_doubles("alphas", QMX_METHOD_PARAM_DOUBLE_ARRAY, nullptr, 0), 0);
  EXPECT_TRUE(fck.get_doubles("alphas").empty());
  expect_throw<std::out_of_range>([&] { fck.get_double("alphas"); }, nullptr, "set to an empty list");

  Params hl(row_of("filters.high_leverage"));
  EXPECT_TRUE(std::isnan(hl.get_double("absolute_threshold")));
}

// A copy owns its values but shares the table row. After the copy is taken at ddof 2, changing the
// original to 3 leaves the copy at 2, while both spec pointers stay equal.
TEST(ParamsState, CopiesAreIndependent) {
  Params original(row_of("preprocessing.scatter.snv"));
  const int64_t two = 2;
  ASSERT_EQ(original.set_ints("ddof", QMX_METHOD_PARAM_INT, &two, 1), 0);
  Params copy = original;
  const int64_t three = 3;
  ASSERT_EQ(original.set_ints("ddof", QMX_METHOD_PARAM_INT, &three, 1), 0);
  EXPECT_EQ(copy.get_int("ddof"), 2);
  EXPECT_EQ(copy.spec, original.spec);
}

TEST(ErrorHelpers, Messages) {
  qmx_context_s ctx;
  qmx::estimator::set_error(&ctx, "plain text");
  EXPECT_STREQ(ctx.error, "plain text");
  // The name is appended after a space and in single quotes; a null name leaves the quotes empty
  // instead of failing.
  qmx::estimator::set_error_named(&ctx, "missing required parameter", "n_components");
  EXPECT_STREQ(ctx.error, "missing required parameter 'n_components'");
  qmx::estimator::set_error_named(&ctx, "missing required parameter", nullptr);
  EXPECT_STREQ(ctx.error, "missing required parameter ''");
  // Records the message and returns the status in one step, so a caller can return its result
  // directly. The status does not depend on having a context, as the null case below shows.
  EXPECT_EQ(qmx::estimator::contradicts(&ctx, "n_components"), QMX_STATUS_CORRUPT_BUFFER);
  EXPECT_STREQ(ctx.error, "QMXE parameter contradicts the fitted state 'n_components'");

  // No context: nothing recorded, statuses unchanged.
  qmx::estimator::set_error(nullptr, "x");
  qmx::estimator::set_error_named(nullptr, "x", "y");
  EXPECT_EQ(qmx::estimator::contradicts(nullptr, "n"), QMX_STATUS_CORRUPT_BUFFER);
}

// Structural faults share one message but keep separate status numbers: 1 for a negative extent or
// an unknown dtype, 5 for a zero stride, 2 for null data. Null data is valid when there are no
// rows. A float32 view is well formed and so gets its own message and status 4.
TEST(ErrorHelpers, CheckInputView) {
  double data[6] = {};
  struct Case {
    const char* what;
    qmx_matrix_view_t view;
    bool null_view;
    int expected;
    const char* message;
  } cases[] = {
      {"valid", {data, 2, 3, 3, 1, QMX_DTYPE_F64, 0}, false, 0, "untouched"},
      {"empty with null data", {nullptr, 0, 3, 3, 1, QMX_DTYPE_F64, 0}, false, 0, "untouched"},
      {"null", {}, true, 2, "matrix 'X' is NULL"},
      {"negative extent", {data, -1, 3, 3, 1, QMX_DTYPE_F64, 0}, false, 1, "matrix 'X' is not a valid view"},
      {"bad dtype code",
       {data, 2, 3, 3, 1, static_cast<qmx_dtype_t>(9), 0},
       false,
       1,
       "matrix 'X' is not a valid view"},
      {"zero stride", {data, 2, 3, 0, 1, QMX_DTYPE_F64, 0}, false, 5, "matrix 'X' is not a valid view"},
      {"null data", {nullptr, 2, 3, 3, 1, QMX_DTYPE_F64, 0}, false, 2, "matrix 'X' is not a valid view"},
      {"float32", {data, 2, 3, 3, 1, QMX_DTYPE_F32, 0}, false, 4, "matrix 'X' must hold float64 values"},
  };
  for (const Case& c : cases) {
    qmx_context_s ctx;
    // A marker text shows that a successful check leaves an earlier error in the context alone.
    ctx.set_error("untouched");
    const qmx_matrix_view_t* view = c.null_view ? nullptr : &c.view;
    EXPECT_EQ(qmx::estimator::check_input_view(&ctx, view, "X"), c.expected) << c.what;
    EXPECT_STREQ(ctx.error, c.message) << c.what;
    // The same view without a context must give the same status; only the recording of the text is
    // dropped.
    EXPECT_EQ(qmx::estimator::check_input_view(nullptr, view, "X"), c.expected) << c.what;
  }
}

// Both helpers compare a parameter's resolved value with one from a fitted state. A null or
// unknown name means there is nothing to compare and gives 0, even with the value 5. No parameter
// is set here, so the defaults decide: n_components agrees with 0 and contradicts 3, and
// threshold_multiplier agrees with 2.0 but not 2.5.
TEST(ErrorHelpers, CheckIntAndCheckDouble) {
  Params params(row_of("filters.high_leverage"));
  qmx_context_s ctx;
  EXPECT_EQ(qmx::estimator::check_int(&ctx, params, nullptr, 5), 0);
  EXPECT_EQ(qmx::estimator::check_int(&ctx, params, "not_a_parameter", 5), 0);
  EXPECT_EQ(qmx::estimator::check_int(&ctx, params, "n_components", 0), 0);
  EXPECT_EQ(qmx::estimator::check_int(&ctx, params, "n_components", 3), QMX_STATUS_CORRUPT_BUFFER);
  EXPECT_STREQ(ctx.error, "QMXE parameter contradicts the fitted state 'n_components'");
  // The helper does not turn getter errors into a status: asking for an integer from a double
  // parameter throws, even though 2 equals the default numerically.
  EXPECT_THROW(qmx::estimator::check_int(&ctx, params, "threshold_multiplier", 2), std::logic_error);

  EXPECT_EQ(qmx::estimator::check_double(&ctx, params, "threshold_multiplier", 2.0), 0);
  EXPECT_EQ(qmx::estimator::check_double(&ctx, params, "threshold_multiplier", 2.5), QMX_STATUS_CORRUPT_BUFFER);
  // NaN never matches, not even NaN.
  EXPECT_EQ(qmx::estimator::check_double(&ctx, params, "absolute_threshold", kNaN), QMX_STATUS_CORRUPT_BUFFER);
  EXPECT_STREQ(ctx.error, "QMXE parameter contradicts the fitted state 'absolute_threshold'");
  EXPECT_EQ(qmx::estimator::check_double(&ctx, params, "threshold_multiplier", kNaN), QMX_STATUS_CORRUPT_BUFFER);

  Params sweep(row_of("zad_pop.zad_sweep"));
  // An empty default list has no first element to compare, so the getter's std::out_of_range
  // reaches the caller here as well.
  EXPECT_THROW(qmx::estimator::check_int(&ctx, sweep, "pls_components", 1), std::out_of_range);
}

}  // namespace
