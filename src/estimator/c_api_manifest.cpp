// The method manifest: the registry as one JSON document, rendered from the exported
// registry queries in registry order with fixed key order and number formatting, so the
// same library always gives the same bytes. No whitespace but a line feed before each
// method and at the end.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <type_traits>
#include <vector>

#include "core/boundary.hpp"
#include "estimator/manifest.hpp"
#include "estimator/registry.hpp"
#include "virazo/context.h"
#include "virazo/estimator.h"

namespace qmx::estimator {

namespace {

// Names by bit, bit 0 first.
constexpr const char* kRoleNames[] = {"transformer", "regressor", "classifier", "selector",
                                      "sample_filter", "splitter", "augmenter", "generic"};
constexpr const char* kCapabilityNames[] = {"transform",      "predict",          "predict_proba", "decision_function",
                                            "predict_labels", "selected_indices", "apply_mask",    "serializable",
                                            "affine",         "retains_training_rows"};
// By requirement code and by parameter type (1 to 6).
constexpr const char* kRequirementNames[] = {"none", "optional", "required"};
constexpr const char* kTypeNames[] = {"int", "double", "bool", "enum", "int_array", "double_array"};

// The kinds of pipeline node a method can serve as, from its roles, in this order.
struct NodeKind {
  uint32_t roles;
  const char* name;
};
constexpr NodeKind kNodeKinds[] = {
    {kRoleRegressor | kRoleClassifier, "model"},
    {kRoleTransformer | kRoleSelector, "transform"},
    {kRoleSampleFilter, "exclude"},
    {kRoleSplitter, "split"},
    {kRoleAugmenter, "augmentation"},
};

// Integers as "%ld" and doubles as "%.17g" would print them in the C locale, whatever
// locale the host set; NaN has no JSON form and renders as null.
void add_int(std::string& doc, int64_t value) {
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  doc.append(buf, end);
}
void add_double(std::string& doc, double value) {
  if (std::isnan(value)) {
    doc += "null";
    return;
  }
  char buf[32];
  const auto end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, 17).ptr;
  doc.append(buf, end);
}
void add_bool(std::string& doc, bool value) { doc += value ? "true" : "false"; }

// An array of the names of the set bits, in bit order.
template <size_t N>
void add_bit_names(std::string& doc, const char* const (&names)[N], uint64_t bits) {
  doc += '[';
  bool first = true;
  for (size_t b = 0; b < N; ++b) {
    if ((bits >> b & 1) == 0) continue;
    if (!first) doc += ',';
    first = false;
    add_string(doc, names[b]);
  }
  doc += ']';
}

void add_node_kinds(std::string& doc, uint32_t roles) {
  doc += '[';
  bool first = true;
  for (const NodeKind& kind : kNodeKinds) {
    if ((roles & kind.roles) == 0) continue;
    if (!first) doc += ',';
    first = false;
    add_string(doc, kind.name);
  }
  doc += ']';
}

const char* type_name(int32_t type) noexcept {
  return type >= 1 && type <= static_cast<int32_t>(std::size(kTypeNames)) ? kTypeNames[type - 1] : "double_array";
}
const char* requirement_name(int32_t code) noexcept {
  return code >= 0 && code < static_cast<int32_t>(std::size(kRequirementNames)) ? kRequirementNames[code] : "none";
}

void add_value(std::string& doc, int64_t value) { add_int(doc, value); }
void add_value(std::string& doc, double value) { add_double(doc, value); }

template <class T>
void add_values(std::string& doc, const std::vector<T>& values) {
  doc += '[';
  for (size_t k = 0; k < values.size(); ++k) {
    if (k > 0) doc += ',';
    add_value(doc, values[k]);
  }
  doc += ']';
}

// The default values of a parameter through the default query of T's family.
template <class T>
qmx_status_t fetch_default(int32_t method, int32_t param, int64_t count, std::vector<T>& values) {
  values.resize(static_cast<size_t>(count));
  int64_t n = 0;
  if constexpr (std::is_same_v<T, int64_t>) {
    return qmx_method_param_default_int(method, param, values.data(), count, &n);
  } else {
    return qmx_method_param_default_double(method, param, values.data(), count, &n);
  }
}

// The default of one parameter: null when it is required or reported as having no value.
qmx_status_t add_default(std::string& doc, int32_t method, int32_t param, const qmx_method_param_info_v1_t& p) {
  const auto type = static_cast<qmx_method_param_type_t>(p.type);
  // An unknown type renders as the double array it is named as.
  const bool array = is_array_type(type) || (!is_integer_family(type) && !is_double_family(type));
  if (p.has_default == 0 || (!array && p.default_count == 0)) {
    doc += "null";
    return QMX_STATUS_OK;
  }
  if (!is_integer_family(type)) {
    std::vector<double> values;
    if (const qmx_status_t s = fetch_default(method, param, p.default_count, values); s != QMX_STATUS_OK) return s;
    if (array) {
      add_values(doc, values);
    } else {
      add_double(doc, values[0]);
    }
    return QMX_STATUS_OK;
  }
  std::vector<int64_t> values;
  if (const qmx_status_t s = fetch_default(method, param, p.default_count, values); s != QMX_STATUS_OK) return s;
  if (array) {
    add_values(doc, values);
  } else if (type == QMX_METHOD_PARAM_BOOL) {
    add_bool(doc, values[0] != 0);
  } else if (type != QMX_METHOD_PARAM_ENUM) {
    add_int(doc, values[0]);
  } else if (values[0] >= 0 && values[0] < p.n_choices) {
    add_string(doc, p.choices[values[0]]);
  } else {
    doc += "null";
  }
  return QMX_STATUS_OK;
}

qmx_status_t add_param(std::string& doc, int32_t method, int32_t param) {
  qmx_method_param_info_v1_t p{};
  p.struct_size = sizeof p;
  if (const qmx_status_t s = qmx_method_param_info_v1(method, param, &p); s != QMX_STATUS_OK) return s;
  doc += "{\"name\":";
  add_string(doc, p.name);
  doc += ",\"type\":";
  add_string(doc, type_name(p.type));
  doc += ",\"required\":";
  add_bool(doc, p.has_default == 0);
  doc += ",\"default\":";
  if (const qmx_status_t s = add_default(doc, method, param, p); s != QMX_STATUS_OK) return s;
  doc += ",\"min\":";
  add_double(doc, p.min);
  doc += ",\"max\":";
  add_double(doc, p.max);
  doc += ",\"choices\":[";
  for (int32_t c = 0; p.choices != nullptr && c < p.n_choices; ++c) {
    if (c > 0) doc += ',';
    add_string(doc, p.choices[c]);
  }
  doc += "],\"recorded\":";
  add_bool(doc, p.recorded != 0);
  doc += '}';
  return QMX_STATUS_OK;
}

qmx_status_t add_method(std::string& doc, int32_t method) {
  qmx_method_info_v1_t m{};
  m.struct_size = sizeof m;
  if (const qmx_status_t s = qmx_method_info_v1(method, &m); s != QMX_STATUS_OK) return s;
  doc += "{\"method_id\":";
  add_string(doc, m.method_id);
  doc += ",\"fq_name\":";
  add_string(doc, m.fq_name);
  doc += ",\"kind\":";
  add_string(doc, m.kind == kKindProcedure ? "procedure" : "estimator");
  doc += ",\"roles\":";
  add_bit_names(doc, kRoleNames, m.roles);
  doc += ",\"node_kinds\":";
  add_node_kinds(doc, m.roles);
  // A procedure reports capabilities 0 and an empty state format.
  doc += ",\"capabilities\":";
  add_bit_names(doc, kCapabilityNames, m.capabilities);
  doc += ",\"state_format\":";
  add_string(doc, m.state_format);
  doc += ",\"inputs\":{";
  for (int32_t j = 0; j < kInputCount; ++j) {
    if (j > 0) doc += ',';
    add_string(doc, kInputNames[j]);
    doc += ':';
    add_string(doc, requirement_name(m.inputs[j]));
  }
  doc += "},\"params\":[";
  for (int32_t k = 0; k < m.n_params; ++k) {
    if (k > 0) doc += ',';
    if (const qmx_status_t s = add_param(doc, method, k); s != QMX_STATUS_OK) return s;
  }
  doc += "]}";
  return QMX_STATUS_OK;
}

}  // namespace

void add_string(std::string& document, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  document += '"';
  for (const char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\') {
      document += '\\';
      document += ch;
    } else if (byte >= 0x01 && byte <= 0x1f) {
      const char escaped[] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xf]};
      document.append(escaped, sizeof escaped);
    } else {
      document += ch;
    }
  }
  document += '"';
}

qmx_status_t render_manifest(std::string& document) {
  document.clear();
  int32_t n_methods = 0;
  if (const qmx_status_t s = qmx_method_count(&n_methods); s != QMX_STATUS_OK) return s;
  // The registry renders to about 180 KB; one reservation avoids regrowing.
  document.reserve(262144);
  document += "{\"abi\":\"";
  add_int(document, qmx_get_abi_version_major());
  document += '.';
  add_int(document, qmx_get_abi_version_minor());
  document += '.';
  add_int(document, qmx_get_abi_version_patch());
  document += "\",\"methods\":[";
  for (int32_t i = 0; i < n_methods; ++i) {
    document += i > 0 ? ",\n" : "\n";
    if (const qmx_status_t s = add_method(document, i); s != QMX_STATUS_OK) return s;
  }
  document += "\n]}\n";
  return QMX_STATUS_OK;
}

}  // namespace qmx::estimator

extern "C" QMX_API qmx_status_t qmx_method_manifest_json(char* dst, uint64_t capacity, uint64_t* out_len) {
  if (out_len == nullptr) return QMX_STATUS_NULL_POINTER;
  return qmx::core::guarded("qmx_method_manifest_json", [&] {
    std::string document;
    if (const qmx_status_t s = qmx::estimator::render_manifest(document); s != QMX_STATUS_OK) return s;
    *out_len = document.size();
    // A null destination asks for the size, whatever the capacity says.
    if (dst == nullptr) return QMX_STATUS_OK;
    if (capacity < document.size()) return QMX_STATUS_INVALID_ARGUMENT;
    std::memcpy(dst, document.data(), document.size());
    return QMX_STATUS_OK;
  });
}
