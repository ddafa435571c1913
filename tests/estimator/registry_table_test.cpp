// The registry table against the documented rows in registry_rows.inc, field by field.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "estimator/registry.hpp"

namespace {

using qmx::estimator::kMethods;
using qmx::estimator::MethodParamSpec;
using qmx::estimator::MethodSpec;

// One documented parameter.
struct DocParam {
  std::string name;
  std::string type;
  // When set, defaults stays empty and expect_param wants both default pointers of the table entry
  // to be null.
  bool required = false;
  // A null default still puts one text in defaults, the value after "resolves to", so the stored
  // default is compared too.
  bool default_is_null = false;
  std::vector<std::string> defaults;  // element texts; an enum's is its choice text
  // A dash means no bound, which the table stores as NaN.
  std::string min = "-", max = "-";
  std::vector<std::string> choices;
  bool recorded = false;
};

// One documented row.
struct DocRow {
  int index = -1;
  std::string id, fq_name, roles, inputs, state_format, built_by;
  std::vector<DocParam> params;
};

// Cuts at each sep and keeps empty pieces, so the result has at least one element: "a; b" cut at
// "; " gives "a" and "b", and an empty text gives one empty string. An empty sep would never
// advance.
std::vector<std::string> split(const std::string& text, const std::string& sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t at; (at = text.find(sep, start)) != std::string::npos; start = at + sep.size()) {
    parts.push_back(text.substr(start, at - start));
  }
  parts.push_back(text.substr(start));
  return parts;
}

std::string unquote(const std::string& text) {
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') return text.substr(1, text.size() - 2);
  return text;
}

// Items of "[a, b]" or "{"a", "b"}" starting at text[pos]; pos moves past the closing bracket.
std::vector<std::string> bracketed(const std::string& text, size_t& pos, char close) {
  const size_t end = text.find(close, pos);
  const std::string inner = text.substr(pos + 1, end - pos - 1);
  pos = end + 1;
  std::vector<std::string> items;
  // split would return one empty string here, but an empty list must give zero items.
  if (inner.empty()) return items;
  for (const std::string& item : split(inner, ", ")) items.push_back(unquote(item));
  return items;
}

void skip_space(const std::string& text, size_t& pos) {
  while (pos < text.size() && text[pos] == ' ') ++pos;
}

// Reads left to right, with pos on the next unread character. For "alpha" double = 0.5 [0, 1], the
// name ends at the quote at 6, the type spans 8 to 13, the default 17 to 19, and the brackets from
// 21 give min 0 and max 1, leaving pos at the text's size, 27.
DocParam parse_param(const std::string& text) {
  DocParam p;
  size_t pos = text.find('"', 1);
  p.name = text.substr(1, pos - 1);
  pos += 2;
  const size_t type_end = text.find(' ', pos);
  p.type = text.substr(pos, type_end - pos);
  pos = type_end + 1;
  if (text.compare(pos, 8, "required") == 0) {
    p.required = true;
    pos += 8;
  } else {
    pos += 2;  // "= "
    // A bracket right after the equals sign opens a list default. Bounds use the same brackets, so
    // they are looked for only once the default has been consumed.
    if (text[pos] == '[') {
      p.defaults = bracketed(text, pos, ']');
    } else if (text.compare(pos, 5, "null ") == 0) {
      p.default_is_null = true;
      // The 12 is the length of "resolves to ", which puts value on the first character of the
      // resolved default.
      const size_t value = text.find("resolves to ", pos) + 12;
      pos = text.find(')', value);
      p.defaults.push_back(text.substr(value, pos - value));
      ++pos;
    } else if (text[pos] == '"') {
      const size_t end = text.find('"', pos + 1);
      p.defaults.push_back(text.substr(pos + 1, end - pos - 1));
      pos = end + 1;
    } else {
      const size_t end = text.find(' ', pos);
      p.defaults.push_back(text.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
      pos = end == std::string::npos ? text.size() : end;
    }
  }
  skip_space(text, pos);
  if (pos < text.size() && text[pos] == '[') {
    const std::vector<std::string> bounds = bracketed(text, pos, ']');
    p.min = bounds.at(0);
    p.max = bounds.at(1);
    skip_space(text, pos);
  }
  if (pos < text.size() && text[pos] == '{') {
    p.choices = bracketed(text, pos, '}');
    skip_space(text, pos);
  }
  if (text.compare(pos, std::string::npos, "recorded") == 0) {
    p.recorded = true;
    pos = text.size();
  }
  // Leftover text means some part was not understood. ASSERT cannot be used here because it
  // returns without a value.
  EXPECT_EQ(pos, text.size()) << "unparsed parameter text: " << text;
  return p;
}

// The documented rows, kept as a data file beside this test.
const char* const kDocumentedRows =
#include "estimator/registry_rows.inc"
    ;

std::vector<DocRow> load_rows() {
  std::istringstream file(kDocumentedRows);
  std::vector<DocRow> rows;
  for (std::string line; std::getline(file, line);) {
    if (line.rfind("| ", 0) != 0) continue;
    // Drops the leading "| " and the trailing " |", two characters each, before cutting the cells
    // apart.
    const std::vector<std::string> cells = split(line.substr(2, line.size() - 4), " | ");
    EXPECT_EQ(cells.size(), 8u) << line;
    // The cells are indexed up to 7 below, so a malformed row is dropped; the row count test then
    // fails as well.
    if (cells.size() != 8) continue;
    DocRow row;
    // stoi throws on text that does not begin with a number, so an eight-cell header line cannot
    // stand in the data file.
    row.index = std::stoi(cells[0]);
    row.id = unquote(cells[1]);
    row.fq_name = unquote(cells[2]);
    row.roles = cells[3];
    row.inputs = cells[4];
    row.state_format = cells[5] == "empty" ? "" : unquote(cells[5]);
    row.built_by = cells[6].substr(1, cells[6].size() - 2);
    if (cells[7] != "no parameters") {
      for (const std::string& p : split(cells[7], "; ")) row.params.push_back(parse_param(p));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// Parses once, on the first call, and shares the rows between tests. Parse failures are therefore
// reported in whichever test asks first.
const std::vector<DocRow>& doc_rows() {
  static const std::vector<DocRow> rows = load_rows();
  return rows;
}

// Joins the roles into one mask: "transformer + selector" gives 1 | 8 = 9. An unknown role throws
// from at().
uint32_t role_bits(const std::string& roles) {
  static const std::map<std::string, uint32_t> bits = {{"transformer", 1}, {"regressor", 2},      {"classifier", 4},
                                                       {"selector", 8},    {"sample_filter", 16}, {"splitter", 32},
                                                       {"augmenter", 64},  {"generic", 128}};
  uint32_t mask = 0;
  for (const std::string& role : split(roles, " + ")) mask |= bits.at(role);
  return mask;
}

// Gives one code per known input, in kInputNames order: 0 when it is not listed, 2 when its second
// word is "required", and 1 for another second word.
std::vector<int32_t> input_codes(const std::string& inputs) {
  std::vector<int32_t> codes(qmx::estimator::kInputCount, 0);
  if (inputs == "none") return codes;
  for (const std::string& item : split(inputs, ", ")) {
    const std::vector<std::string> words = split(item, " ");
    int k = 0;
    while (k < qmx::estimator::kInputCount && words.at(0) != qmx::estimator::kInputNames[k]) ++k;
    EXPECT_LT(k, qmx::estimator::kInputCount) << item;
    if (k < qmx::estimator::kInputCount) codes[k] = words.at(1) == "required" ? 2 : 1;
  }
  return codes;
}

qmx_method_param_type_t type_code(const std::string& type) {
  static const std::map<std::string, qmx_method_param_type_t> codes = {{"int", QMX_METHOD_PARAM_INT},
                                                                       {"double", QMX_METHOD_PARAM_DOUBLE},
                                                                       {"bool", QMX_METHOD_PARAM_BOOL},
                                                                       {"enum", QMX_METHOD_PARAM_ENUM},
                                                                       {"int_array", QMX_METHOD_PARAM_INT_ARRAY},
                                                                       {"double_array", QMX_METHOD_PARAM_DOUBLE_ARRAY}};
  return codes.at(type);
}

// Comparing bits rather than values tells 0.0 from -0.0 and allows no rounding difference.
uint64_t bits_of(double v) { return std::bit_cast<uint64_t>(v); }

// A documented number read the way the table's values were written: the shortest decimal
// text that reads back to the stored double.
double number(const std::string& text) {
  if (text == "NaN" || text == "-") return std::nan("");
  return std::strtod(text.c_str(), nullptr);
}

void expect_bound(double actual, const std::string& documented, const std::string& where) {
  if (documented == "-") {
    EXPECT_TRUE(std::isnan(actual)) << where;
  } else {
    EXPECT_EQ(bits_of(actual), bits_of(number(documented))) << where << " = " << actual;
  }
}

// An ASSERT here leaves only this helper, so the caller goes on to the next parameter. The
// asserted checks are those that later steps rely on: the type, the list lengths and the pointer
// that is read.
void expect_param(const MethodParamSpec& spec, const DocParam& doc, const std::string& where) {
  EXPECT_STREQ(spec.name, doc.name.c_str()) << where;
  ASSERT_EQ(spec.type, type_code(doc.type)) << where;
  EXPECT_EQ(spec.has_default, doc.required ? 0 : 1) << where;
  EXPECT_EQ(spec.default_is_null, doc.default_is_null ? 1 : 0) << where;
  EXPECT_EQ(spec.recorded, doc.recorded ? 1 : 0) << where;
  expect_bound(spec.min, doc.min, where + " min");
  expect_bound(spec.max, doc.max, where + " max");

  ASSERT_EQ(static_cast<size_t>(spec.n_choices), doc.choices.size()) << where;
  for (size_t c = 0; c < doc.choices.size(); ++c) EXPECT_STREQ(spec.choices[c], doc.choices[c].c_str()) << where;
  if (doc.type != "enum") {
    EXPECT_EQ(spec.choices, nullptr) << where;
  }

  if (doc.required) {
    EXPECT_EQ(spec.default_ints, nullptr) << where;
    EXPECT_EQ(spec.default_doubles, nullptr) << where;
    return;
  }
  ASSERT_EQ(spec.default_count, doc.defaults.size()) << where;
  const bool doubles = doc.type == "double" || doc.type == "double_array";
  // The family's pointer marks the family even for an empty list; the other is null.
  ASSERT_NE(doubles ? static_cast<const void*>(spec.default_doubles) : spec.default_ints, nullptr) << where;
  // Exactly one of the two default pointers may be set; the casts to void pointers let one
  // conditional pick between different types.
  EXPECT_EQ(doubles ? static_cast<const void*>(spec.default_ints) : spec.default_doubles, nullptr) << where;
  for (size_t k = 0; k < doc.defaults.size(); ++k) {
    const std::string& text = doc.defaults[k];
    if (doubles) {
      const double expected = number(text);
      // NaN is tested by kind, not by bits, since its payload is not documented.
      if (std::isnan(expected)) {
        EXPECT_TRUE(std::isnan(spec.default_doubles[k])) << where;
      } else {
        EXPECT_EQ(bits_of(spec.default_doubles[k]), bits_of(expected)) << where << "[" << k << "]";
      }
    } else if (doc.type == "enum") {
      // An enum default is stored as the position of its text in the choices: "b" among "a", "b",
      // "c" is 1. A text that is not a choice gives the list's size, which no valid position
      // equals.
      const auto at = std::find(doc.choices.begin(), doc.choices.end(), text);
      EXPECT_EQ(spec.default_ints[k], at - doc.choices.begin()) << where;
    } else {
      // Integers and bools both come here, so a bool default must be documented as a number; stoll
      // throws on a word.
      EXPECT_EQ(spec.default_ints[k], std::stoll(text)) << where << "[" << k << "]";
    }
  }
}

TEST(RegistryTable, DocumentedRowsCoverTheTable) {
  const std::vector<DocRow>& rows = doc_rows();
  ASSERT_EQ(rows.size(), 209u);
  std::set<int> indices;
  for (const DocRow& row : rows) indices.insert(row.index);
  // 209 distinct indices with smallest 0 and largest 208 leave no gap, so each position from 0 to
  // 208 is documented once.
  EXPECT_EQ(indices.size(), 209u);
  EXPECT_EQ(*indices.begin(), 0);
  EXPECT_EQ(*indices.rbegin(), 208);
}

TEST(RegistryTable, EveryRowMatchesItsDocumentation) {
  int estimators = 0, procedures = 0;
  for (const DocRow& doc : doc_rows()) {
    const std::string where = std::to_string(doc.index) + " " + doc.id;
    // The documented index selects the table row, so the order of lines in the data file does not
    // matter.
    const MethodSpec& row = kMethods[doc.index];
    EXPECT_STREQ(row.method_id, doc.id.c_str()) << where;
    EXPECT_STREQ(row.fq_name, doc.fq_name.c_str()) << where;
    EXPECT_EQ(row.roles, role_bits(doc.roles)) << where;
    // A method without a state format has an empty string here, not null.
    ASSERT_NE(row.state_format, nullptr) << where;
    EXPECT_STREQ(row.state_format, doc.state_format.c_str()) << where;
    const std::vector<int32_t> codes = input_codes(doc.inputs);
    for (int k = 0; k < qmx::estimator::kInputCount; ++k) {
      EXPECT_EQ(row.inputs[k], codes[k]) << where << " input " << qmx::estimator::kInputNames[k];
    }
    // Estimators are built by a factory, procedures run by a function, never both.
    if (doc.built_by.rfind("make_", 0) == 0) {
      ++estimators;
      EXPECT_EQ(row.kind, qmx::estimator::kKindEstimator) << where;
      EXPECT_NE(row.make, nullptr) << where;
      EXPECT_EQ(row.run, nullptr) << where;
    } else {
      ++procedures;
      EXPECT_EQ(doc.built_by.rfind("run_", 0), 0u) << where;
      EXPECT_EQ(row.kind, qmx::estimator::kKindProcedure) << where;
      EXPECT_EQ(row.make, nullptr) << where;
      EXPECT_NE(row.run, nullptr) << where;
    }
    ASSERT_EQ(row.n_params, static_cast<int32_t>(doc.params.size())) << where;
    if (row.n_params == 0) {
      EXPECT_EQ(row.params, nullptr) << where;
    }
    for (size_t i = 0; i < doc.params.size(); ++i) {
      expect_param(row.params[i], doc.params[i], where + " param " + doc.params[i].name);
    }
  }
  // The two kinds add up to the 209 documented rows, so adding a method means updating one of
  // these counts and the row count above.
  EXPECT_EQ(estimators, 149);
  EXPECT_EQ(procedures, 60);
}

TEST(RegistryTable, IdsAndParameterNamesAreUnique) {
  std::set<std::string> ids;
  for (const MethodSpec& row : kMethods) {
    EXPECT_TRUE(ids.insert(row.method_id).second) << row.method_id;
    // A new set for each method, since different methods may share parameter names.
    std::set<std::string> names;
    for (int32_t i = 0; i < row.n_params; ++i) {
      EXPECT_TRUE(names.insert(row.params[i].name).second) << row.method_id << " " << row.params[i].name;
    }
  }
}

// Every default is a value its own setter accepts, and an unset parameter resolves to it
// (a default reported as none included).
TEST(RegistryTable, EveryDefaultPassesItsSetterAndResolves) {
  for (const MethodSpec& row : kMethods) {
    qmx::estimator::Params params(row);
    for (int32_t i = 0; i < row.n_params; ++i) {
      const MethodParamSpec& p = row.params[i];
      if (p.has_default == 0) continue;
      const std::string where = std::string(row.method_id) + " " + p.name;
      std::vector<int64_t> ints;
      std::vector<double> doubles;
      // resolved must run before the setter below, while the parameter is still unset; afterwards
      // it would only return what was just set.
      ASSERT_TRUE(params.resolved(i, ints, doubles)) << where;
      const auto count = static_cast<int64_t>(p.default_count);
      if (qmx::estimator::is_double_family(p.type)) {
        ASSERT_EQ(doubles.size(), p.default_count) << where;
        EXPECT_TRUE(ints.empty()) << where;
        // An empty vector may hand out a null pointer, which memcmp must not receive even for zero
        // bytes. Comparing bytes also lets a NaN default match itself.
        if (!doubles.empty()) {
          EXPECT_EQ(std::memcmp(doubles.data(), p.default_doubles, doubles.size() * sizeof(double)), 0) << where;
        }
        EXPECT_EQ(params.set_doubles(p.name, p.type, p.default_doubles, count), QMX_STATUS_OK) << where;
      } else {
        EXPECT_EQ(ints, std::vector<int64_t>(p.default_ints, p.default_ints + count)) << where;
        EXPECT_TRUE(doubles.empty()) << where;
        EXPECT_EQ(params.set_ints(p.name, p.type, p.default_ints, count), QMX_STATUS_OK) << where;
      }
    }
  }
}

}  // namespace
