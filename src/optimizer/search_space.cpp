/*
 * Checks that a search space is well formed and usable with a given sampler. validate goes through
 * the parameters first, handing each domain to a checker for its kind, then resolves the
 * references of each constraint against the names and labels found. Conditions are gathered per
 * child on the way, so that the activation graph can be tested for cycles afterwards; sampler
 * support for hard constraints comes last. The first failure ends the walk, so later checks may
 * rely on what earlier ones established.
 */
#include "optimizer/search_space.hpp"

#include <cmath>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace qmx::core::opt {

// Element 3 of tuple "w" becomes "w#3". validate rejects '#' in parameter names, so an entry name
// cannot equal the name of a valid parameter.
std::string tuple_entry_name(const std::string& name, int64_t index) {
  std::string out;
  const std::string digits = std::to_string(index);
  out.reserve(name.size() + 1 + digits.size());
  out += name;
  out += '#';
  out += digits;
  return out;
}

namespace {

bool finite(double x) noexcept { return std::isfinite(x); }
// Integral and exactly representable with its neighbours (|x| <= 2^53).
bool exact_integer(double x) noexcept {
  return finite(x) && x == std::trunc(x) && std::fabs(x) <= kExactIntegerLimit;
}

// Returns the status it is given so that a check can report and leave in one statement. The name
// is appended directly, which is why the texts used with one end in a separator.
qmx_status_t fail(std::string* message, qmx_status_t status, std::string_view text, std::string_view name = {}) {
  if (message != nullptr) {
    message->assign(text);
    message->append(name);
  }
  return status;
}

// The message prefix of the first broken rule of a numeric or sorted-tuple domain, or null.
const char* numeric_domain_fault(const ParamSpec& p) {
  // Comparisons alone would not catch an infinite bound, so finiteness is tested first. low ==
  // high passes: a domain with a single value is valid.
  const bool ordered = finite(p.low) && finite(p.high) && finite(p.step) && p.low <= p.high;
  switch (p.kind) {
    case QMX_PARAM_INT:
      if (!ordered || !exact_integer(p.low) || !exact_integer(p.high) || !exact_integer(p.step) || !(p.step > 0) ||
          !p.integer || p.log) {
        return "malformed integer search-space domain: ";
      }
      return nullptr;
    case QMX_PARAM_FLOAT:
      if (!ordered || p.integer || p.log || !(p.step >= 0)) return "malformed floating search-space domain: ";
      // A grid whose index range or first step vanishes in rounding cannot be enumerated.
      if (p.step > 0 && (!finite((p.high - p.low) / p.step) || (p.low < p.high && p.low + p.step == p.low))) {
        return "floating search-space grid is not representable: ";
      }
      return nullptr;
    case QMX_PARAM_LOG_INT:
      if (!ordered || !exact_integer(p.low) || !exact_integer(p.high) || !p.integer || !p.log || !(p.low > 0) ||
          p.step != 1.0) {
        return "malformed log-integer search-space domain: ";
      }
      return nullptr;
    case QMX_PARAM_LOG_FLOAT:
      if (!ordered || p.integer || !p.log || !(p.low > 0) || p.step != 0.0) {
        return "malformed log-floating search-space domain: ";
      }
      return nullptr;
    // domain_fault has already turned away unknown kinds and sent the choice kinds elsewhere,
    // which leaves the tuple for this branch. Its step has to be finite but is not otherwise
    // restricted.
    default:  // QMX_PARAM_SORTED_TUPLE
      // The length bound keeps every trial and checkpoint of the tuple within their limits.
      if (!ordered || p.tuple_length < 1 || p.tuple_length > kMaxTupleLength ||
          (p.tuple_integer && (!exact_integer(p.low) || !exact_integer(p.high)))) {
        return "malformed sorted-tuple search-space domain: ";
      }
      return nullptr;
  }
}

const char* categorical_domain_fault(const ParamSpec& p) {
  if (p.category_type > QMX_CATEGORY_BOOL || p.labels.empty() || p.values.size() != p.labels.size()) {
    return "malformed categorical search-space domain: ";
  }
  // The views point into p.labels, so they hold as long as the spec is not changed during the
  // check.
  std::unordered_set<std::string_view> labels;
  std::unordered_set<double> values;
  for (size_t i = 0; i < p.labels.size(); ++i) {
    const double v = p.values[i];
    if (p.labels[i].empty() || !labels.insert(p.labels[i]).second || !finite(v)) {
      return "empty, duplicate, or non-finite categorical choice: ";
    }
    // Together with the duplicate test below, this limits a boolean parameter to two choices.
    if (p.category_type == QMX_CATEGORY_BOOL && v != 0.0 && v != 1.0) {
      return "boolean categorical choices must be exactly 0 or 1: ";
    }
    if (p.category_type == QMX_CATEGORY_INT && (v != std::trunc(v) || std::fabs(v) > kExactIntegerLimit)) {
      return "integer categorical choice exceeds exact binary64 range: ";
    }
    // Equality is numeric, so 0.0 and -0.0 count as the same choice.
    if (!values.insert(v).second) return "duplicate categorical choice: ";
  }
  return nullptr;
}

const char* ordinal_domain_fault(const ParamSpec& p) {
  if (p.values.empty() || p.labels.size() != p.values.size()) return "malformed ordinal search-space domain: ";
  std::unordered_set<std::string_view> labels;
  std::unordered_set<double> values;
  for (size_t i = 0; i < p.values.size(); ++i) {
    if (!finite(p.values[i]) || p.labels[i].empty()) return "empty or non-finite ordinal choice: ";
    // Distinct values and labels are what is required here; the order of the values plays no part
    // in the check.
    if (!values.insert(p.values[i]).second || !labels.insert(p.labels[i]).second) return "duplicate ordinal choice: ";
  }
  return nullptr;
}

const char* domain_fault(const ParamSpec& p) {
  // The range test comes first because numeric_domain_fault treats a kind it does not list as a
  // sorted tuple.
  if (p.kind > QMX_PARAM_SORTED_TUPLE) return "unknown search-space parameter kind: ";
  if (p.kind == QMX_PARAM_CATEGORICAL) return categorical_domain_fault(p);
  if (p.kind == QMX_PARAM_ORDINAL) return ordinal_domain_fault(p);
  return numeric_domain_fault(p);
}

// Whether a parameter has a choice labelled `label`; large label lists get a hash set on
// first use so that many references to one parameter stay linear.
class LabelLookup {
 public:
  explicit LabelLookup(const std::vector<ParamSpec>& params) : params_(params) {}
  bool contains(size_t param, std::string_view label) {
    const std::vector<std::string>& labels = params_[param].labels;
    if (labels.size() <= kLinearLimit) {
      for (const std::string& l : labels) {
        if (l == label) return true;
      }
      return false;
    }
    // try_emplace creates the set on the first query for this parameter; later queries find it
    // filled and skip the insertion.
    auto [it, fresh] = sets_.try_emplace(param);
    if (fresh) it->second.insert(labels.begin(), labels.end());
    return it->second.count(label) != 0;
  }

 private:
  static constexpr size_t kLinearLimit = 16;
  // Held by reference, and the sets hold views into its labels, so the list must outlive the
  // lookup and stay unchanged.
  const std::vector<ParamSpec>& params_;
  std::unordered_map<size_t, std::unordered_set<std::string_view>> sets_;
};

// The conditions gathered for one child: its parent, the condition kind and the parent labels.
struct Activation {
  size_t parent = 0;
  uint32_t kind = 0;
  // Views into the labels of the constraints, collected from one or more conditions on the same
  // child.
  std::unordered_set<std::string_view> labels;
};

// Follows the single parent link of every child without recursion, so that chains as long
// as the parameter list cannot exhaust the stack. True when some walk meets itself.
bool has_activation_cycle(const std::vector<int64_t>& parent_of) {
  // kInProgress marks nodes of the current walk, kDone those of finished walks known to reach no
  // cycle. Each node is entered once, so the total work is linear.
  enum : unsigned char { kUnvisited, kInProgress, kDone };
  std::vector<unsigned char> state(parent_of.size(), kUnvisited);
  std::vector<size_t> path;
  for (size_t start = 0; start < parent_of.size(); ++start) {
    if (parent_of[start] < 0 || state[start] != kUnvisited) continue;
    path.clear();
    int64_t node = static_cast<int64_t>(start);
    while (node >= 0 && state[static_cast<size_t>(node)] == kUnvisited) {
      state[static_cast<size_t>(node)] = kInProgress;
      path.push_back(static_cast<size_t>(node));
      node = parent_of[static_cast<size_t>(node)];
    }
    // Earlier walks left their nodes at kDone, so an in-progress node belongs to this walk.
    // Parents {1, 2, 0} lead from 0 through 1 and 2 back to 0, a cycle; with {1, -1, 1} the walk
    // from 2 stops at 1, already done.
    if (node >= 0 && state[static_cast<size_t>(node)] == kInProgress) return true;
    for (const size_t visited : path) state[visited] = kDone;
  }
  return false;
}

}  // namespace

}  // namespace qmx::core::opt

using qmx::core::opt::Constraint;
using qmx::core::opt::ParamSpec;

ParamSpec* qmx_search_space_s::find(const std::string& name) {
  for (ParamSpec& p : params) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

const ParamSpec* qmx_search_space_s::find(const std::string& name) const {
  // The cast is sound because the other overload changes nothing; the result is const again on
  // return.
  return const_cast<qmx_search_space_s*>(this)->find(name);
}

qmx_status_t qmx_search_space_s::validate(uint32_t sampler, std::string* message) const {
  using namespace qmx::core::opt;
  if (message != nullptr) message->clear();
  if (params.empty()) return fail(message, QMX_STATUS_INVALID_ARGUMENT, "search space requires at least one parameter");

  // Keys are views of the names in params, which this const method leaves alone, so they stay
  // valid throughout.
  std::unordered_map<std::string_view, size_t> index_of;
  index_of.reserve(params.size());
  for (size_t i = 0; i < params.size(); ++i) {
    const ParamSpec& p = params[i];
    if (p.name.empty()) return fail(message, QMX_STATUS_INVALID_ARGUMENT, "search-space parameter name is empty");
    if (p.name.find('#') != std::string::npos) {
      return fail(message, QMX_STATUS_INVALID_ARGUMENT,
                  "search-space parameter name contains reserved '#' separator: ", p.name);
    }
    if (!index_of.emplace(p.name, i).second) {
      return fail(message, QMX_STATUS_INVALID_ARGUMENT, "duplicate search-space parameter name: ", p.name);
    }
    if (const char* fault = domain_fault(p)) return fail(message, QMX_STATUS_INVALID_ARGUMENT, fault, p.name);
  }

  LabelLookup label_lookup(params);
  std::unordered_map<size_t, Activation> activations;
  bool any_hard = false;
  for (const Constraint& c : constraints) {
    // Equal lengths let the loops below use one index for a name and its label.
    if (c.labels.size() != c.params.size()) {
      return fail(message, QMX_STATUS_INVALID_ARGUMENT, "constraint parameter/label arrays have different lengths");
    }
    if (c.kind > QMX_CONDITION_ACTIVE_IF_NOT_IN) {
      return fail(message, QMX_STATUS_INVALID_ARGUMENT, "unknown search-space constraint kind");
    }
    if (c.kind == QMX_CONSTRAINT_MUTEX && c.params.size() < 2) {
      return fail(message, QMX_STATUS_INVALID_ARGUMENT, "mutex constraint requires at least two references");
    }
    if (c.kind != QMX_CONSTRAINT_MUTEX && c.params.size() != 2) {
      return fail(message, QMX_STATUS_INVALID_ARGUMENT, "constraint requires exactly two parameter references");
    }
    const bool hard = is_hard_constraint(c.kind);
    any_hard = any_hard || hard;
    std::set<std::pair<std::string_view, std::string_view>> seen;  // for long reference lists only
    // Up to 8 references need at most 28 pairwise comparisons, so the set is kept for longer
    // lists. The pair is what must be unique: one parameter may appear twice with different
    // labels.
    const bool linear = c.params.size() <= 8;
    for (size_t r = 0; r < c.params.size(); ++r) {
      const std::string& name = c.params[r];
      const std::string& label = c.labels[r];
      bool repeated = false;
      if (linear) {
        for (size_t q = 0; q < r && !repeated; ++q) repeated = c.params[q] == name && c.labels[q] == label;
      } else {
        repeated = !seen.emplace(name, label).second;
      }
      if (name.empty() || repeated) {
        return fail(message, QMX_STATUS_INVALID_ARGUMENT,
                    "constraint contains an empty or duplicate (parameter, label) reference");
      }
      const auto found = index_of.find(name);
      if (found == index_of.end()) {
        return fail(message, QMX_STATUS_INVALID_ARGUMENT, "constraint references unknown parameter: ", name);
      }
      const ParamSpec& p = params[found->second];
      // An empty label stands for any value and suits every kind, while a named label needs a
      // parameter that has choices.
      if (!label.empty() && !is_choice_kind(p.kind)) {
        return fail(message, QMX_STATUS_INVALID_ARGUMENT, "constraint label targets a non-categorical parameter: ",
                    name);
      }
      if (!label.empty() && !label_lookup.contains(found->second, label)) {
        return fail(message, QMX_STATUS_INVALID_ARGUMENT,
                    "constraint references unknown choice label for parameter: ", name);
      }
      // Conditions are not hard constraints, so a sorted tuple can still be the child of one.
      if (hard && p.kind == QMX_PARAM_SORTED_TUPLE) {
        return fail(message, QMX_STATUS_UNSUPPORTED, "hard constraints cannot reference sorted_tuple parameter: ",
                    name);
      }
    }
    if (!is_condition(c.kind)) continue;
    // Reference 0 is the child and reference 1 the parent. Indexing both is valid because a
    // non-mutex constraint was required to have exactly two.
    if (!c.labels[0].empty() || c.labels[1].empty()) {
      return fail(message, QMX_STATUS_INVALID_ARGUMENT, "condition requires an unlabeled child and a labeled parent");
    }
    // Both lookups succeed, since the reference loop has already returned for unknown names.
    const size_t child = index_of.find(c.params[0])->second;
    const size_t parent = index_of.find(c.params[1])->second;
    auto [it, fresh] = activations.try_emplace(child);
    Activation& a = it->second;
    // Several conditions on a child merge when they share parent and kind: one naming label "a"
    // and one naming "b" give the set {a, b}. A different parent or kind is refused, as an
    // Activation holds one of each.
    if (fresh) {
      a.parent = parent;
      a.kind = c.kind;
    } else if (a.parent != parent || a.kind != c.kind) {
      return fail(message, QMX_STATUS_UNSUPPORTED, "multiple condition parents or predicates for parameter: ",
                  c.params[0]);
    }
    if (!a.labels.insert(c.labels[1]).second) {
      return fail(message, QMX_STATUS_INVALID_ARGUMENT, "duplicate condition choice label for parameter: ",
                  c.params[0]);
    }
  }

  // -1 marks a parameter without a condition, where a walk ends. A parameter that is its own
  // parent passes the duplicate test, as its two labels differ, and is caught here as a cycle.
  std::vector<int64_t> parent_of(params.size(), -1);
  for (const auto& [child, a] : activations) parent_of[child] = static_cast<int64_t>(a.parent);
  if (has_activation_cycle(parent_of)) {
    return fail(message, QMX_STATUS_INVALID_ARGUMENT, "conditional activation graph contains a cycle");
  }

  if (any_hard) {
    // Stays null for samplers that accept hard constraints. Conditions do not set any_hard, so a
    // space with conditions alone passes for every sampler.
    const char* sampler_name = nullptr;
    switch (sampler) {
      case QMX_SAMPLER_SOBOL: sampler_name = "sobol"; break;
      case QMX_SAMPLER_GA: sampler_name = "ga"; break;
      case QMX_SAMPLER_PSO: sampler_name = "pso"; break;
      case QMX_SAMPLER_CMAES: sampler_name = "cmaes"; break;
      case QMX_SAMPLER_GP_EI: sampler_name = "gp_ei"; break;
      default: break;
    }
    if (sampler_name != nullptr) {
      return fail(message, QMX_STATUS_UNSUPPORTED, "hard constraints are unsupported by sampler ", sampler_name);
    }
  }
  return QMX_STATUS_OK;
}
