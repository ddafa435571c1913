// Search-space validation: the first failed rule decides, with its status and message.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "optimizer/search_space.hpp"
#include "space_builders.hpp"

namespace qmx::core::opt {
namespace {

using namespace test;

// Checks search-space validation mostly through a table in which each row edits a valid base space
// and states the status and message that must result. Because the unedited base passes, a refusal
// can be put down to the row's edit. Rows run from names and domains through constraint shapes and
// conditions to what the individual samplers support. Two further tests cover a very long
// condition chain and the lookup of parameters by name.
struct ValidationCase {
  const char* name;
  // Edits a fresh base space in place; the rows may assume the parameter positions set up by
  // base_space().
  std::function<void(SearchSpace&)> build;
  // Handed to validate() unchanged. The rows near the end vary it, because hard constraints are
  // accepted for some sampler kinds and refused for others.
  uint32_t sampler;
  qmx_status_t status;
  // Compared for exact equality, also in rows that succeed, where it must be empty.
  std::string message;
};

// Positions are part of the contract with the table: method is 0, k is 1 and w is 2, so the first
// parameter a row appends gets index 3. Reordering these lines would silently aim the edits and
// conditions at other parameters.
SearchSpace base_space() {
  SearchSpace s;
  s.params.push_back(categorical("method", {"pls", "pcr", "ridge"}));
  s.params.push_back(int_param("k", 1, 10));
  s.params.push_back(sorted_tuple("w", 2, 0, 1));
  return s;
}

// This must stay above the table, whose rows append a sampler name to it. Objects at namespace
// scope in one source file are initialized in order of definition, so a later position would have
// the rows read a string not yet constructed.
const std::string kHardUnsupported = "hard constraints are unsupported by sampler ";

// Some rows break two rules to pin their order: "x#1" also has step 0, yet the name is reported.
// The grid rows rest on double spacing: at 1e16 neighbours are 2 apart, so 1e16 + 1 rounds back to
// 1e16 and the step is lost, while a grid with low equal to high never needs its step. From 0 to
// 1e300 in steps of 1e-300 the index would be 1e600, which overflows to infinity.
const ValidationCase kValidationCases[] = {
    {"valid", [](SearchSpace&) {}, QMX_SAMPLER_RANDOM, QMX_STATUS_OK, ""},
    {"empty space", [](SearchSpace& s) { s.params.clear(); }, 0, QMX_STATUS_INVALID_ARGUMENT,
     "search space requires at least one parameter"},
    {"empty name", [](SearchSpace& s) { s.params[1].name.clear(); }, 0, QMX_STATUS_INVALID_ARGUMENT,
     "search-space parameter name is empty"},
    {"reserved separator before the domain", [](SearchSpace& s) { s.params.push_back(int_param("x#1", 1, 10, 0)); },
     0, QMX_STATUS_INVALID_ARGUMENT, "search-space parameter name contains reserved '#' separator: x#1"},
    {"duplicate name", [](SearchSpace& s) { s.params.push_back(float_param("k", 0, 1)); }, 0,
     QMX_STATUS_INVALID_ARGUMENT, "duplicate search-space parameter name: k"},
    {"unknown kind", [](SearchSpace& s) { s.params[1].kind = 7; }, 0, QMX_STATUS_INVALID_ARGUMENT,
     "unknown search-space parameter kind: k"},
    // Integer grids.
    {"int step 0", [](SearchSpace& s) { s.params.push_back(int_param("n", 1, 10, 0)); }, 0,
     QMX_STATUS_INVALID_ARGUMENT, "malformed integer search-space domain: n"},
    {"int fractional low", [](SearchSpace& s) { s.params.push_back(int_param("n", 1.5, 10)); }, 0,
     QMX_STATUS_INVALID_ARGUMENT, "malformed integer search-space domain: n"},
    {"int beyond 2^53", [](SearchSpace& s) { s.params.push_back(int_param("n", 0, 9007199254740994.0)); }, 0,
     QMX_STATUS_INVALID_ARGUMENT, "malformed integer search-space domain: n"},
    {"int low above high", [](SearchSpace& s) { s.params.push_back(int_param("n", 5, 4)); }, 0,
     QMX_STATUS_INVALID_ARGUMENT, "malformed integer search-space domain: n"},
    {"int at 2^53", [](SearchSpace& s) { s.params.push_back(int_param("n", -9007199254740992.0, 9007199254740992.0)); },
     0, QMX_STATUS_OK, ""},
    // Floating domains and grids.
    {"float negative step", [](SearchSpace& s) { s.params.push_back(float_param("x", 0, 1, -0.1)); }, 0,
     QMX_STATUS_INVALID_ARGUMENT, "malformed floating search-space domain: x"},
    {"float flagged integer",
     [](SearchSpace& s) {
       // The helper yields a valid float range and the flag is set afterwards, so the
       // contradiction between kind and flag is the only reason for the refusal.
       s.params.push_back(float_param("x", 0, 1));
       s.params.back().integer = true;
     },
     0, QMX_STATUS_INVALID_ARGUMENT, "malformed floating search-space domain: x"},
    {"float NaN bound", [](SearchSpace& s) { s.params.push_back(float_param("x", 0, std::nan(""))); }, 0,
     QMX_STATUS_INVALID_ARGUMENT, "malformed floating search-space domain: x"},
    {"float grid step lost in low", [](SearchSpace& s) { s.params.push_back(float_param("x", 1e16, 2e16, 1)); }, 0,
     QMX_STATUS_INVALID_ARGUMENT, "floating search-space grid is not representable: x"},
    {"float single-point grid at 1e16", [](SearchSpace& s) { s.params.push_back(float_param("x", 1e16, 1e16, 1)); },
     0, QMX_STATUS_OK, ""},
    {"float grid index overflows", [](SearchSpace& s) { s.params.push_back(float_param("x", 0, 1e300, 1e-300)); },
     0, QMX_STATUS_INVALID_ARGUMENT, "floating search-space grid is not representable: x"},
    // Log scales.
    {"log int step 2",
     [](SearchSpace& s) {
       s.params.push_back(log_int_param("n", 1, 100));
       // The bounds 1 to 100 suit a log scale, which leaves the step of 2 as the only thing to
       // refuse. The C interface test accepts the same kind with step 1.
       s.params.back().step = 2;
     },
     0, QMX_STATUS_INVALID_ARGUMENT, "malformed log-integer search-space domain: n"},
    {"log int low 0", [](SearchSpace& s) { s.params.push_back(log_int_param("n", 0, 100)); }, 0,
     QMX_STATUS_INVALID_ARGUMENT, "malformed log-integer search-space domain: n"},
    {"log float low 0", [](SearchSpace& s) { s.params.push_back(log_float_param("lr", 0, 1)); }, 0,
     QMX_STATUS_INVALID_ARGUMENT, "malformed log-floating search-space domain: lr"},
    {"log float with a step",
     [](SearchSpace& s) {
       s.params.push_back(log_float_param("lr", 1e-3, 1));
       // A log float with these bounds is valid until the step is set; 0.1 would be an ordinary
       // grid step on a linear float.
       s.params.back().step = 0.1;
     },
     0, QMX_STATUS_INVALID_ARGUMENT, "malformed log-floating search-space domain: lr"},
    // Categorical choices.
    {"categorical without labels", [](SearchSpace& s) { s.params.push_back(categorical("c", {})); }, 0,
     QMX_STATUS_INVALID_ARGUMENT, "malformed categorical search-space domain: c"},
    {"categorical label/value counts differ",
     [](SearchSpace& s) { s.params.push_back(categorical_typed("c", QMX_CATEGORY_FLOAT, {"a", "b"}, {1})); }, 0,
     QMX_STATUS_INVALID_ARGUMENT, "malformed categorical search-space domain: c"},
    {"categorical type 4",
     [](SearchSpace& s) { s.params.push_back(categorical_typed("c", 4, {"a"}, {0})); }, 0,
     QMX_STATUS_INVALID_ARGUMENT, "malformed categorical search-space domain: c"},
    {"categorical duplicate labels",
     [](SearchSpace& s) { s.params.push_back(categorical_typed("c", QMX_CATEGORY_FLOAT, {"a", "a"}, {1, 2})); }, 0,
     QMX_STATUS_INVALID_ARGUMENT, "empty, duplicate, or non-finite categorical choice: c"},
    {"categorical empty label", [](SearchSpace& s) { s.params.push_back(categorical("c", {"a", ""})); }, 0,
     QMX_STATUS_INVALID_ARGUMENT, "empty, duplicate, or non-finite categorical choice: c"},
    {"categorical infinite value",
     [](SearchSpace& s) {
       // Non-finite values share a message with empty and repeated labels. Repeated values under
       // different labels, as in the next row with 1 and 1, get a message of their own.
       s.params.push_back(categorical_typed("c", QMX_CATEGORY_FLOAT, {"a", "b"}, {1, HUGE_VAL}));
     },
     0, QMX_STATUS_INVALID_ARGUMENT, "empty, duplicate, or non-finite categorical choice: c"},
    {"categorical duplicate values",
     [](SearchSpace& s) { s.params.push_back(categorical_typed("c", QMX_CATEGORY_FLOAT, {"a", "b"}, {1, 1})); }, 0,
     QMX_STATUS_INVALID_ARGUMENT, "duplicate categorical choice: c"},
    {"bool choice 2",
     [](SearchSpace& s) {
       // The labels differ and the values 0 and 2 are finite and distinct, so the general rules
       // for choices are met and only the boolean rule can refuse the 2.
       s.params.push_back(categorical_typed("flag", QMX_CATEGORY_BOOL, {"false", "x"}, {0, 2}));
     },
     0, QMX_STATUS_INVALID_ARGUMENT, "boolean categorical choices must be exactly 0 or 1: flag"},
    {"integer choice 1.5",
     [](SearchSpace& s) { s.params.push_back(categorical_typed("c", QMX_CATEGORY_INT, {"1", "1.5"}, {1, 1.5})); },
     0, QMX_STATUS_INVALID_ARGUMENT, "integer categorical choice exceeds exact binary64 range: c"},
    // Ordinal choices.
    {"ordinal without values", [](SearchSpace& s) { s.params.push_back(ordinal("o", {}, {})); }, 0,
     QMX_STATUS_INVALID_ARGUMENT, "malformed ordinal search-space domain: o"},
    {"ordinal NaN value", [](SearchSpace& s) { s.params.push_back(ordinal("o", {1, NAN}, {"1", "nan"})); }, 0,
     QMX_STATUS_INVALID_ARGUMENT, "empty or non-finite ordinal choice: o"},
    {"ordinal duplicate value", [](SearchSpace& s) { s.params.push_back(ordinal("o", {1, 1}, {"1", "one"})); }, 0,
     QMX_STATUS_INVALID_ARGUMENT, "duplicate ordinal choice: o"},
    {"ordinal duplicate label", [](SearchSpace& s) { s.params.push_back(ordinal("o", {1, 2}, {"x", "x"})); }, 0,
     QMX_STATUS_INVALID_ARGUMENT, "duplicate ordinal choice: o"},
    {"ordinal unsorted", [](SearchSpace& s) { s.params.push_back(ordinal("o", {3, 1, 2}, {"3", "1", "2"})); }, 0,
     QMX_STATUS_OK, ""},
    // Sorted tuples, with the length bound that keeps a trial within the checkpoint's limits.
    {"tuple length 0", [](SearchSpace& s) { s.params.push_back(sorted_tuple("t", 0, 0, 1)); }, 0,
     QMX_STATUS_INVALID_ARGUMENT, "malformed sorted-tuple search-space domain: t"},
    {"integer tuple low 1.5", [](SearchSpace& s) { s.params.push_back(sorted_tuple("t", 2, 1.5, 4, true)); }, 0,
     QMX_STATUS_INVALID_ARGUMENT, "malformed sorted-tuple search-space domain: t"},
    {"tuple length 100000", [](SearchSpace& s) { s.params.push_back(sorted_tuple("t", 100000, 0, 1)); }, 0,
     QMX_STATUS_OK, ""},
    {"tuple length 100001", [](SearchSpace& s) { s.params.push_back(sorted_tuple("t", 100001, 0, 1)); }, 0,
     QMX_STATUS_INVALID_ARGUMENT, "malformed sorted-tuple search-space domain: t"},
    // Constraint shapes and references.
    {"constraint arrays differ",
     [](SearchSpace& s) { s.constraints.push_back(constraint(QMX_CONSTRAINT_EXCLUDES, {"k", "method"}, {""})); }, 0,
     QMX_STATUS_INVALID_ARGUMENT, "constraint parameter/label arrays have different lengths"},
    {"constraint kind 5", [](SearchSpace& s) { s.constraints.push_back(constraint(5, {"k", "method"}, {"", ""})); },
     0, QMX_STATUS_INVALID_ARGUMENT, "unknown search-space constraint kind"},
    {"mutex of one", [](SearchSpace& s) { s.constraints.push_back(constraint(QMX_CONSTRAINT_MUTEX, {"k"}, {""})); },
     0, QMX_STATUS_INVALID_ARGUMENT, "mutex constraint requires at least two references"},
    {"requires of three",
     [](SearchSpace& s) {
       // The list also names the tuple w, which a hard constraint may not reference. The expected
       // status is INVALID_ARGUMENT and not UNSUPPORTED, so the number of references is judged
       // before their kind.
       s.constraints.push_back(constraint(QMX_CONSTRAINT_REQUIRES, {"k", "method", "w"}, {"", "", ""}));
     },
     0, QMX_STATUS_INVALID_ARGUMENT, "constraint requires exactly two parameter references"},
    {"empty reference",
     [](SearchSpace& s) { s.constraints.push_back(constraint(QMX_CONSTRAINT_MUTEX, {"k", ""}, {"", ""})); }, 0,
     QMX_STATUS_INVALID_ARGUMENT, "constraint contains an empty or duplicate (parameter, label) reference"},
    {"duplicate reference",
     [](SearchSpace& s) {
       // Name and label both repeat here, and the message treats the two together as one
       // reference.
       s.constraints.push_back(constraint(QMX_CONSTRAINT_MUTEX, {"method", "method"}, {"pls", "pls"}));
     },
     0, QMX_STATUS_INVALID_ARGUMENT, "constraint contains an empty or duplicate (parameter, label) reference"},
    {"unknown parameter",
     [](SearchSpace& s) { s.constraints.push_back(constraint(QMX_CONSTRAINT_MUTEX, {"k", "zz"}, {"", ""})); }, 0,
     QMX_STATUS_INVALID_ARGUMENT, "constraint references unknown parameter: zz"},
    {"label on a numeric parameter",
     [](SearchSpace& s) { s.constraints.push_back(constraint(QMX_CONSTRAINT_MUTEX, {"k", "method"}, {"3", ""})); },
     0, QMX_STATUS_INVALID_ARGUMENT, "constraint label targets a non-categorical parameter: k"},
    {"unknown label",
     [](SearchSpace& s) {
       // The empty label on k refers to the parameter without naming a choice and is accepted. The
       // fault is "lasso", which is not among pls, pcr and ridge.
       s.constraints.push_back(constraint(QMX_CONSTRAINT_MUTEX, {"k", "method"}, {"", "lasso"}));
     },
     0, QMX_STATUS_INVALID_ARGUMENT, "constraint references unknown choice label for parameter: method"},
    {"hard constraint on a tuple",
     [](SearchSpace& s) { s.constraints.push_back(constraint(QMX_CONSTRAINT_EXCLUDES, {"k", "w"}, {"", ""})); }, 0,
     QMX_STATUS_UNSUPPORTED, "hard constraints cannot reference sorted_tuple parameter: w"},
    // Conditions.
    {"condition with a labelled child",
     [](SearchSpace& s) {
       // The order within a condition is child, then parent. Here the label sits on the child,
       // method, and the parent k has none, so both halves of the rule are broken.
       s.constraints.push_back(constraint(QMX_CONDITION_ACTIVE_IF_IN, {"method", "k"}, {"pls", ""}));
     },
     0, QMX_STATUS_INVALID_ARGUMENT, "condition requires an unlabeled child and a labeled parent"},
    {"condition without a parent label",
     [](SearchSpace& s) { s.constraints.push_back(constraint(QMX_CONDITION_ACTIVE_IF_IN, {"k", "method"}, {"", ""})); },
     0, QMX_STATUS_INVALID_ARGUMENT, "condition requires an unlabeled child and a labeled parent"},
    {"conditions of both kinds on one child",
     [](SearchSpace& s) {
       // The index 1 selects the child k, and the name after it is the parent. Each condition is
       // valid alone; a child can carry only one kind of predicate, so the pair is reported as
       // UNSUPPORTED and not as malformed.
       add_condition(s, 1, "method", "pls", QMX_CONDITION_ACTIVE_IF_IN);
       add_condition(s, 1, "method", "pcr", QMX_CONDITION_ACTIVE_IF_NOT_IN);
     },
     0, QMX_STATUS_UNSUPPORTED, "multiple condition parents or predicates for parameter: k"},
    {"two parents of one child",
     [](SearchSpace& s) {
       // The second parent has to exist first, otherwise the row would test an unknown reference
       // and not two parents.
       s.params.push_back(categorical("solver", {"a", "b"}));
       add_condition(s, 1, "method", "pls");
       add_condition(s, 1, "solver", "a");
     },
     0, QMX_STATUS_UNSUPPORTED, "multiple condition parents or predicates for parameter: k"},
    {"repeated condition label",
     [](SearchSpace& s) {
       // Several labels from one parent are allowed and add up, as the C interface test shows with
       // a and b. Only the repeated label makes this an error, and the status is INVALID_ARGUMENT
       // where the two rows before it give UNSUPPORTED.
       add_condition(s, 1, "method", "pls");
       add_condition(s, 1, "method", "pls");
     },
     0, QMX_STATUS_INVALID_ARGUMENT, "duplicate condition choice label for parameter: k"},
    {"condition on a tuple child",
     [](SearchSpace& s) { add_condition(s, 2, "method", "pls"); }, 0, QMX_STATUS_OK, ""},
    {"self-condition",
     [](SearchSpace& s) { add_condition(s, 0, "method", "pls"); }, 0, QMX_STATUS_INVALID_ARGUMENT,
     "conditional activation graph contains a cycle"},
    {"two-parameter cycle",
     [](SearchSpace& s) {
       // The new parameter lands at index 3. The conditions then make method depend on solver and
       // solver on method, so following parents goes from 0 to 3 and back to 0. Each link is valid
       // on its own, so only a check of the whole graph can find this.
       s.params.push_back(categorical("solver", {"a", "b"}));
       add_condition(s, 0, "solver", "a");
       add_condition(s, 3, "method", "pls");
     },
     0, QMX_STATUS_INVALID_ARGUMENT, "conditional activation graph contains a cycle"},
    // Hard constraints by sampler kind.
    {"mutex with random", [](SearchSpace& s) { s.constraints.push_back(constraint(0, {"k", "method"}, {"", "pls"})); },
     QMX_SAMPLER_RANDOM, QMX_STATUS_OK, ""},
    {"mutex with lhs", [](SearchSpace& s) { s.constraints.push_back(constraint(0, {"k", "method"}, {"", "pls"})); },
     QMX_SAMPLER_LHS, QMX_STATUS_OK, ""},
    {"mutex with ternary",
     [](SearchSpace& s) { s.constraints.push_back(constraint(0, {"k", "method"}, {"", "pls"})); },
     QMX_SAMPLER_TERNARY, QMX_STATUS_OK, ""},
    {"mutex with tpe", [](SearchSpace& s) { s.constraints.push_back(constraint(0, {"k", "method"}, {"", "pls"})); },
     QMX_SAMPLER_TPE, QMX_STATUS_OK, ""},
    {"mutex with sobol",
     [](SearchSpace& s) { s.constraints.push_back(constraint(0, {"k", "method"}, {"", "pls"})); },
     QMX_SAMPLER_SOBOL, QMX_STATUS_UNSUPPORTED, kHardUnsupported + "sobol"},
    {"requires with ga", [](SearchSpace& s) { s.constraints.push_back(constraint(1, {"k", "method"}, {"", "pls"})); },
     QMX_SAMPLER_GA, QMX_STATUS_UNSUPPORTED, kHardUnsupported + "ga"},
    {"excludes with pso", [](SearchSpace& s) { s.constraints.push_back(constraint(2, {"k", "method"}, {"", "pls"})); },
     QMX_SAMPLER_PSO, QMX_STATUS_UNSUPPORTED, kHardUnsupported + "pso"},
    {"mutex with cmaes",
     [](SearchSpace& s) { s.constraints.push_back(constraint(0, {"k", "method"}, {"", "pls"})); },
     QMX_SAMPLER_CMAES, QMX_STATUS_UNSUPPORTED, kHardUnsupported + "cmaes"},
    {"mutex with gp_ei",
     [](SearchSpace& s) { s.constraints.push_back(constraint(0, {"k", "method"}, {"", "pls"})); },
     QMX_SAMPLER_GP_EI, QMX_STATUS_UNSUPPORTED, kHardUnsupported + "gp_ei"},
    {"condition with gp_ei", [](SearchSpace& s) { add_condition(s, 1, "method", "pls"); }, QMX_SAMPLER_GP_EI,
     QMX_STATUS_OK, ""},
};

// The closing rows split the samplers by hard constraints, that is kinds 0, 1 and 2: random, lhs,
// ternary and tpe accept the mutex, while sobol, ga, pso, cmaes and gp_ei refuse the kind they are
// tried with. Conditions are a separate matter, since gp_ei accepts one. Likewise a tuple may be
// the child of a condition but not part of a hard constraint.
TEST(SearchSpaceValidate, FirstFailureDecides) {
  for (const ValidationCase& c : kValidationCases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, so no edit carries over and rows can be added or moved freely.
    SearchSpace space = base_space();
    c.build(space);
    // The old text must be gone afterwards even when validation succeeds: rows with status OK
    // expect an empty message, so validate() has to clear the string and not just leave it alone.
    std::string message = "stale";
    EXPECT_EQ(space.validate(c.sampler, &message), c.status);
    EXPECT_EQ(message, c.message);
    // The message argument may be left out without changing the verdict. As this is a second run
    // on the same space, it also shows that the first run did not alter the outcome.
    EXPECT_EQ(space.validate(c.sampler), c.status);  // no message wanted
  }
}

// A condition chain as long as the checkpoint allows: every link is followed without
// recursion, so neither the acyclic chain nor a cycle closing it exhausts the stack.
TEST(SearchSpaceValidate, HundredThousandDeepConditionChain) {
  constexpr size_t kDepth = 100000;
  SearchSpace space;
  space.params.reserve(kDepth);
  space.constraints.reserve(kDepth);
  for (size_t i = 0; i < kDepth; ++i) space.params.push_back(categorical("p" + std::to_string(i), {"a", "b"}));
  // Starts at 1 because p0 is the root without a parent. Each later parameter is active when the
  // one before it is "a", for example p1 depends on p0, which gives 99999 links in a single line.
  for (size_t i = 1; i < kDepth; ++i) add_condition(space, i, "p" + std::to_string(i - 1), "a");
  std::string message;
  EXPECT_EQ(space.validate(QMX_SAMPLER_RANDOM, &message), QMX_STATUS_OK) << message;

  // Giving the root the last parameter as its parent turns the line into a ring through all 100000
  // parameters. The label "b" is a real choice of that parent, so the cycle is the only thing left
  // to refuse.
  add_condition(space, 0, "p" + std::to_string(kDepth - 1), "b");
  EXPECT_EQ(space.validate(QMX_SAMPLER_RANDOM, &message), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(message, "conditional activation graph contains a cycle");
}

// Lookup is by the exact, case-sensitive name of a parameter, and a miss returns null.
TEST(SearchSpace, FindComparesWholeNames) {
  SearchSpace space = base_space();
  // This has to be a fatal check, as the next line dereferences the result of the same lookup.
  ASSERT_NE(space.find("k"), nullptr);
  EXPECT_EQ(space.find("k")->kind, static_cast<uint32_t>(QMX_PARAM_INT));
  EXPECT_EQ(space.find("K"), nullptr);
  // Names such as "w#0" belong to the entries of a trial. The space knows the tuple only as w, so
  // code holding an entry name cannot look it up here directly.
  EXPECT_EQ(space.find("w#0"), nullptr);
  // Comparing addresses shows that the const overload returns a pointer to the element stored in
  // params and not to a copy. Such a pointer is good only as long as that element stays in place.
  EXPECT_EQ(std::as_const(space).find("method"), &space.params[0]);
}

}  // namespace
}  // namespace qmx::core::opt
