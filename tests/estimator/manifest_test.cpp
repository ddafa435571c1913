// The method manifest read by a real JSON parser (nlohmann-json, key order preserved): every
// method and parameter object against the registry queries it is rendered from, doubles bit
// for bit; the fixed framing and whitespace; the size-query protocol; and the escaping of
// JSON strings byte by byte.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/byte_cursor.hpp"
#include "estimator/manifest.hpp"
#include "estimator/registry.hpp"
#include "support/alloc_failure.hpp"
#include "virazo/estimator.h"

namespace {

using Json = nlohmann::ordered_json;

// Follows the two-call protocol: a null buffer yields the length, then a buffer of exactly that
// size is filled. The checks are EXPECT rather than ASSERT because gtest's fatal assertions need a
// function returning void.
std::string render() {
  uint64_t length = 0;
  EXPECT_EQ(qmx_method_manifest_json(nullptr, 0, &length), QMX_STATUS_OK);
  std::string doc(length, '\0');
  uint64_t written = 0;
  EXPECT_EQ(qmx_method_manifest_json(doc.data(), length, &written), QMX_STATUS_OK);
  EXPECT_EQ(written, length);
  return doc;
}

// Rendered once, on first use, and shared by the tests that read the document. The reference stays
// valid for the whole run.
const std::string& manifest() {
  static const std::string doc = render();
  return doc;
}

// Members come out in document order because Json is ordered_json, so comparing the result with a
// list checks the order of the keys as well as their presence.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

// Bit b selects names[b], so each name table must list its entries in bit order. With bits = 5 the
// result is names[0] and names[2].
std::vector<std::string> names_of_bits(const std::vector<std::string>& names, uint64_t bits) {
  std::vector<std::string> out;
  for (size_t b = 0; b < names.size(); ++b) {
    if ((bits >> b & 1) != 0) out.push_back(names[b]);
  }
  return out;
}

// A JSON number that must carry exactly the double's bits, or null for NaN.
void expect_double(const Json& value, double expected, const std::string& where) {
  if (std::isnan(expected)) {
    EXPECT_TRUE(value.is_null()) << where;
    return;
  }
  ASSERT_TRUE(value.is_number()) << where;
  // Comparing bit patterns is stricter than ==: it tells 0.0 from -0.0 and accepts no rounding in
  // the last digit.
  EXPECT_EQ(qmx::core::double_bits(value.get<double>()), qmx::core::double_bits(expected)) << where;
}

// Position is the bit number in the roles mask: transformer is 1, regressor 2, classifier 4, and
// so on up to generic at 128. node_kinds() tests the same values as literals, so the two must
// change together.
const std::vector<std::string> kRoles = {"transformer",   "regressor", "classifier", "selector",
                                         "sample_filter", "splitter",  "augmenter",  "generic"};
const std::vector<std::string> kCapabilities = {
    "transform",      "predict",          "predict_proba", "decision_function", "predict_labels",
    "selected_indices", "apply_mask",     "serializable",  "affine",            "retains_training_rows"};
// Indexed by the parameter type code minus one, since the codes start at 1. kRequirements below is
// indexed by the input's code directly, from 0.
const std::vector<std::string> kTypes = {"int", "double", "bool", "enum", "int_array", "double_array"};
const std::vector<std::string> kRequirements = {"none", "optional", "required"};
const std::vector<std::string> kMethodKeys = {"method_id",    "fq_name", "kind",  "roles", "node_kinds",
                                              "capabilities", "state_format", "inputs", "params"};
const std::vector<std::string> kParamKeys = {"name", "type", "required", "default", "min", "max", "choices",
                                             "recorded"};

// Derives the kinds from the role mask in a fixed order, whatever the order of the roles.
// Regressor and classifier together give a single "model"; transformer plus regressor (1 | 2 = 3)
// gives "model", then "transform". The generic role alone gives an empty list.
std::vector<std::string> node_kinds(uint32_t roles) {
  std::vector<std::string> out;
  if ((roles & (2 | 4)) != 0) out.push_back("model");
  if ((roles & (1 | 8)) != 0) out.push_back("transform");
  if ((roles & 16) != 0) out.push_back("exclude");
  if ((roles & 32) != 0) out.push_back("split");
  if ((roles & 64) != 0) out.push_back("augmentation");
  return out;
}

// The "default" member against the default queries.
void expect_default(const Json& value, int32_t method, int32_t k, const qmx_method_param_info_v1_t& p,
                    const std::string& where) {
  if (p.has_default == 0) {
    EXPECT_TRUE(value.is_null()) << where;
    return;
  }
  const bool array = p.type == QMX_METHOD_PARAM_INT_ARRAY || p.type == QMX_METHOD_PARAM_DOUBLE_ARRAY;
  // A scalar may have a default and yet no value to report, which the document shows as null. An
  // array with a count of zero passes on and must appear as an empty array. This test also
  // guarantees that v[0] exists for the scalars below.
  if (!array && p.default_count == 0) {
    EXPECT_TRUE(value.is_null()) << where;
    return;
  }
  int64_t n = 0;
  if (p.type == QMX_METHOD_PARAM_DOUBLE || p.type == QMX_METHOD_PARAM_DOUBLE_ARRAY) {
    std::vector<double> v(static_cast<size_t>(p.default_count));
    ASSERT_EQ(qmx_method_param_default_double(method, k, v.data(), p.default_count, &n), QMX_STATUS_OK);
    if (!array) return expect_double(value, v[0], where);
    ASSERT_TRUE(value.is_array()) << where;
    ASSERT_EQ(value.size(), v.size()) << where;
    for (size_t i = 0; i < v.size(); ++i) expect_double(value[i], v[i], where);
    return;
  }
  // Bool, enum, int and int array defaults all come through the same integer query; only the way
  // the JSON shows them differs.
  std::vector<int64_t> v(static_cast<size_t>(p.default_count));
  ASSERT_EQ(qmx_method_param_default_int(method, k, v.data(), p.default_count, &n), QMX_STATUS_OK);
  switch (p.type) {
    case QMX_METHOD_PARAM_BOOL:
      // The integer is turned into a bool first because a JSON true never equals the number 1.
      EXPECT_EQ(value, Json(v[0] != 0)) << where;
      break;
    case QMX_METHOD_PARAM_ENUM:
      // An enum default is an index into the parameter's choices, while the document carries the
      // chosen text.
      EXPECT_EQ(value, Json(p.choices[v[0]])) << where;
      break;
    case QMX_METHOD_PARAM_INT:
      EXPECT_EQ(value, Json(v[0])) << where;
      break;
    default:
      EXPECT_EQ(value, Json(v)) << where;
  }
}

TEST(Manifest, EveryObjectIsWhatTheQueriesReport) {
  const Json doc = Json::parse(manifest());
  EXPECT_EQ(keys(doc), (std::vector<std::string>{"abi", "methods"}));
  EXPECT_EQ(doc["abi"], "2.17.0");
  const Json& methods = doc["methods"];
  // Fatal, because the loop indexes methods by registry position and reading past the end of a
  // const array is undefined. It also fixes the rule that the document lists methods in registry
  // order.
  ASSERT_EQ(methods.size(), 209u);
  for (int32_t i = 0; i < 209; ++i) {
    qmx_method_info_v1_t info{};
    info.struct_size = sizeof info;
    ASSERT_EQ(qmx_method_info_v1(i, &info), QMX_STATUS_OK);
    const Json& m = methods[static_cast<size_t>(i)];
    // Adds the method id to failures in this iteration, including those raised inside the helpers.
    SCOPED_TRACE(info.method_id);
    // Must come before the lookups by name: operator[] on a const object requires the key to
    // exist.
    ASSERT_EQ(keys(m), kMethodKeys);
    EXPECT_EQ(m["method_id"], info.method_id);
    EXPECT_EQ(m["fq_name"], info.fq_name);
    EXPECT_EQ(m["kind"], info.kind == 2 ? "procedure" : "estimator");
    EXPECT_EQ(m["roles"], Json(names_of_bits(kRoles, info.roles)));
    EXPECT_EQ(m["node_kinds"], Json(node_kinds(info.roles)));
    EXPECT_EQ(m["capabilities"], Json(names_of_bits(kCapabilities, info.capabilities)));
    EXPECT_EQ(m["state_format"], info.state_format);
    ASSERT_EQ(keys(m["inputs"]), (std::vector<std::string>(std::begin(qmx::estimator::kInputNames),
                                                           std::end(qmx::estimator::kInputNames))));
    for (int32_t j = 0; j < 9; ++j) EXPECT_EQ(m["inputs"][qmx::estimator::kInputNames[j]], kRequirements[info.inputs[j]]);

    const Json& params = m["params"];
    ASSERT_EQ(params.size(), static_cast<size_t>(info.n_params));
    for (int32_t k = 0; k < info.n_params; ++k) {
      qmx_method_param_info_v1_t p{};
      p.struct_size = sizeof p;
      ASSERT_EQ(qmx_method_param_info_v1(i, k, &p), QMX_STATUS_OK);
      const Json& q = params[static_cast<size_t>(k)];
      const std::string where = std::string(info.method_id) + "/" + p.name;
      ASSERT_EQ(keys(q), kParamKeys) << where;
      EXPECT_EQ(q["name"], p.name) << where;
      EXPECT_EQ(q["type"], kTypes[p.type - 1]) << where;
      // Required is the inverse of having a default. A parameter with a default but no value is
      // therefore not required, and its default is null.
      EXPECT_EQ(q["required"], p.has_default == 0) << where;
      expect_default(q["default"], i, k, p, where);
      // Bounds go through the same helper as defaults, so a NaN bound in the registry has to be
      // null in the document.
      expect_double(q["min"], p.min, where);
      expect_double(q["max"], p.max, where);
      std::vector<std::string> choices;
      for (int32_t c = 0; c < p.n_choices; ++c) choices.emplace_back(p.choices[c]);
      EXPECT_EQ(q["choices"], Json(choices)) << where;
      EXPECT_EQ(q["recorded"], p.recorded != 0) << where;
    }
  }
}

TEST(Manifest, FramingAndWhitespaceAreFixed) {
  const std::string& doc = manifest();
  const std::string prefix = "{\"abi\":\"2.17.0\",\"methods\":[\n";
  ASSERT_GT(doc.size(), prefix.size());
  EXPECT_EQ(doc.substr(0, prefix.size()), prefix);
  EXPECT_EQ(doc.substr(doc.size() - 4), "\n]}\n");
  // Outside strings: no blank, tab or carriage return, and a line feed only before each
  // method (after the comma) and around the closing bracket.
  size_t line_feeds = 0;
  bool in_string = false;
  for (size_t i = 0; i < doc.size(); ++i) {
    const char c = doc[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') in_string = true;
    ASSERT_TRUE(c != ' ' && c != '\t' && c != '\r') << "offset " << i;
    if (c == '\n') {
      ++line_feeds;
      const bool opens_method = i + 1 < doc.size() && doc[i + 1] == '{' && (doc[i - 1] == ',' || doc[i - 1] == '[');
      // The last four bytes are a line feed, the two closing brackets and a line feed, so the size
      // minus four admits just the two line feeds that open no method.
      EXPECT_TRUE(opens_method || i >= doc.size() - 4) << "offset " << i;
    }
  }
  // One line feed before each of the 209 methods, plus the two in the closing framing, makes 211.
  EXPECT_EQ(line_feeds, 209u + 2u);
  // A second rendering must give the same bytes as the shared one.
  EXPECT_EQ(render(), doc);
}

// Objects named in the document's description, written out whole where they are short.
TEST(Manifest, NamedObjects) {
  const Json doc = Json::parse(manifest());
  // Returns a copy, as does param below, so results stay valid even when the argument was a
  // temporary, as in the nested calls further down.
  auto method = [&](const std::string& id) {
    for (const Json& m : doc["methods"]) {
      if (m["method_id"] == id) return m;
    }
    ADD_FAILURE() << id;
    return Json();
  };
  auto param = [&](const Json& m, const std::string& name) {
    for (const Json& p : m["params"]) {
      if (p["name"] == name) return p;
    }
    ADD_FAILURE() << name;
    return Json();
  };

  const Json snv = method("preprocessing.scatter.snv");
  EXPECT_EQ(snv["kind"], "estimator");
  EXPECT_EQ(snv["roles"], Json::parse(R"(["transformer"])"));
  EXPECT_EQ(snv["node_kinds"], Json::parse(R"(["transform"])"));
  // These are bits 0 and 7 of kCapabilities, a mask of 129.
  EXPECT_EQ(snv["capabilities"], Json::parse(R"(["transform","serializable"])"));
  EXPECT_EQ(snv["state_format"], "width");
  // dump() without arguments writes compact text in stored key order, so this one comparison
  // covers the names, order and values of the whole object.
  EXPECT_EQ(param(snv, "with_mean").dump(),
            R"({"name":"with_mean","type":"bool","required":false,"default":true,"min":null,"max":null,)"
            R"("choices":[],"recorded":false})");

  const Json ks = method("splitters.kennard_stone");
  EXPECT_EQ(ks["kind"], "procedure");
  EXPECT_EQ(ks["capabilities"], Json::array());
  EXPECT_EQ(ks["state_format"], "");
  EXPECT_EQ(ks["node_kinds"], Json::parse(R"(["split"])"));

  const Json moments = method("utilities.moments");
  EXPECT_EQ(moments["roles"], Json::parse(R"(["generic"])"));
  // Generic maps to no node kind, and the member is still present as an empty array.
  EXPECT_EQ(moments["node_kinds"], Json::array());

  const Json seed = param(method("splitters.kmeans"), "seed");
  // The pair of checks pins the case of an optional parameter whose default has no value.
  EXPECT_EQ(seed["required"], false);
  EXPECT_TRUE(seed["default"].is_null());

  const Json threshold = param(method("filters.high_leverage"), "absolute_threshold");
  EXPECT_EQ(threshold["type"], "double");
  EXPECT_TRUE(threshold["default"].is_null());
  EXPECT_TRUE(threshold["min"].is_null());
  EXPECT_TRUE(threshold["max"].is_null());
}

// Doubles print as "%.17g" would: 0.1 as 0.10000000000000001, whole numbers without a point.
TEST(Manifest, NumbersKeepSeventeenDigits) {
  // Searches the raw text, since parsing would turn 0.1 and 0.10000000000000001 into the same
  // double. The comma after "default":1 rules out a form such as 1.0.
  const std::string& doc = manifest();
  EXPECT_NE(doc.find(R"("name":"test_size","type":"double","required":false,"default":0.25,"min":0,"max":1,)"),
            std::string::npos);
  EXPECT_NE(doc.find(R"("name":"delta","type":"double","required":false,"default":1,)"), std::string::npos);
  EXPECT_NE(doc.find("0.10000000000000001"), std::string::npos);
}

TEST(Manifest, SizeQueryAndShortBuffer) {
  const std::string& doc = manifest();
  const uint64_t n = doc.size();
  uint64_t length = 0;
  EXPECT_EQ(qmx_method_manifest_json(nullptr, 0, &length), QMX_STATUS_OK);
  EXPECT_EQ(length, n);
  length = 0;
  // A null buffer makes the call a size query even when the capacity given is not zero.
  EXPECT_EQ(qmx_method_manifest_json(nullptr, 1000, &length), QMX_STATUS_OK);
  EXPECT_EQ(length, n);

  // One byte longer than the document and filled with a marker, so that any write by the failing
  // call, or one past the end by the successful call, shows up.
  std::string buffer(n + 1, '#');
  length = 0;
  // One byte short is refused outright: the needed length is still reported, but no partial text
  // is written.
  EXPECT_EQ(qmx_method_manifest_json(buffer.data(), n - 1, &length), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(length, n);
  EXPECT_EQ(buffer, std::string(n + 1, '#'));

  EXPECT_EQ(qmx_method_manifest_json(buffer.data(), n, &length), QMX_STATUS_OK);
  EXPECT_EQ(buffer.substr(0, n), doc);
  EXPECT_EQ(buffer[n], '#');  // no terminator
  // The length pointer is mandatory, even with a buffer that is large enough.
  EXPECT_EQ(qmx_method_manifest_json(buffer.data(), n, nullptr), QMX_STATUS_NULL_POINTER);
}

TEST(Manifest, OutOfMemoryWritesNothing) {
  // A failure early (the document), among the throw-away adapters, and late.
  for (const long n : {0L, 1L, 40L, 400L}) {
    // A marker value: on failure the output length must be left as it was, not set to zero or to a
    // partial count.
    uint64_t length = 77;
    qmx_status_t status = QMX_STATUS_OK;
    {
      // The inner scope ends the guard's lifetime before the expectations run, keeping their own
      // allocations out of it.
      qmx::testing::FailAllocation fail(n);
      status = qmx_method_manifest_json(nullptr, 0, &length);
    }
    EXPECT_EQ(status, QMX_STATUS_OUT_OF_MEMORY) << n;
    EXPECT_EQ(length, 77u) << n;
  }
}

TEST(ManifestString, EscapesQuoteBackslashAndControlBytesOnly) {
  struct Case {
    std::string text;
    std::string json;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain.id_1", R"("plain.id_1")"},
      {"a\tb", R"("a\u0009b")"},
      {"line\nfeed", R"("line\u000afeed")"},
      {"\x01\x1f", R"("\u0001\u001f")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xff", "\"\xff\""},
  };
  for (const Case& c : cases) {
    // Starting from a non-empty string shows that add_string appends, quotes included, and keeps
    // what was already there.
    std::string doc = "x";
    qmx::estimator::add_string(doc, c.text);
    EXPECT_EQ(doc, "x" + c.json) << c.json;
  }
}

}  // namespace
