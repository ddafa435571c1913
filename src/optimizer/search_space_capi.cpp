// The options initializer and the search-space builder of the C interface. These calls take
// no context and report by status alone; the space is checked as a whole when an optimizer
// is made from it.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/boundary.hpp"
#include "core/utf8.hpp"
#include "optimizer/options.hpp"
#include "optimizer/search_space.hpp"

namespace {

using qmx::core::valid_utf8;
using qmx::core::opt::Constraint;
using qmx::core::opt::kExactIntegerLimit;
using qmx::core::opt::ParamSpec;

// Up to this magnitude every integer has a double of its own. The builder stores bounds, steps and
// integer choices as double, so larger input would change silently: 2^53 + 1 converts to 2^53.
constexpr int64_t kExactInt64 = 9007199254740992LL;  // 2^53

bool exact_int64(int64_t v) noexcept { return v >= -kExactInt64 && v <= kExactInt64; }

// The "%.17g" text of a choice value: enough digits to give the value back.
std::string float_label(double v) {
  // The longest finite text, such as -1.7976931348623157e+308, has 24 characters, so the buffer
  // leaves room for the terminator.
  char text[40];
  // A double that is not exact in binary shows its full digits: 0.1 becomes "0.10000000000000001",
  // while 0.5 stays "0.5". Conditions and constraints compare labels as text, so they must use
  // this exact spelling.
  std::snprintf(text, sizeof text, "%.*g", 17, v);
  return text;
}

// Appends a finished parameter; push_back leaves the space unchanged when it throws.
qmx_status_t append(qmx_search_space_s* space, ParamSpec&& spec) {
  space->params.push_back(std::move(spec));
  return QMX_STATUS_OK;
}

}  // namespace

extern "C" QMX_API void qmx_optimizer_options_init(qmx_optimizer_options_t* options) {
  if (options == nullptr) return;
  // Clears padding too, and gives zero to each field that is not set below. It has to come first,
  // or it would wipe those settings.
  std::memset(options, 0, sizeof *options);
  options->struct_size = qmx::core::opt::kOptionsSize;
  options->eval_mode = 1;
  // Matches the number TpeSampler falls back to when the option is below 1.
  options->n_startup_trials = 10;
}

extern "C" QMX_API qmx_status_t qmx_search_space_create(qmx_search_space_s** out) {
  if (out == nullptr) return QMX_STATUS_NULL_POINTER;
  *out = nullptr;
  // The output is already null at this point, so when the allocation throws, the caller is left
  // with a null handle and not a stale pointer.
  return qmx::core::guarded("qmx_search_space_create", [&] {
    *out = new qmx_search_space_s();
    return QMX_STATUS_OK;
  });
}

// Deleting null does nothing, so a handle that was never filled in may be passed.
extern "C" QMX_API void qmx_search_space_destroy(qmx_search_space_s* space) { delete space; }

extern "C" QMX_API qmx_status_t qmx_search_space_num_params(const qmx_search_space_s* space, int32_t* count) {
  if (space == nullptr || count == nullptr) return QMX_STATUS_NULL_POINTER;
  *count = static_cast<int32_t>(space->params.size());
  return QMX_STATUS_OK;
}

extern "C" QMX_API qmx_status_t qmx_search_space_add_int(qmx_search_space_s* space, const char* name, int64_t low,
                                                         int64_t high, int64_t step, int32_t log) {
  // Pointers are tested before anything else because the UTF-8 check reads the name.
  if (space == nullptr || name == nullptr) return QMX_STATUS_NULL_POINTER;
  // A step of 0 is accepted and means no grid, and low may equal high. For a log parameter testing
  // low is enough, as high is not below it.
  if (!valid_utf8(name) || high < low || step < 0 || (log != 0 && low <= 0)) return QMX_STATUS_INVALID_ARGUMENT;
  // Tested while the numbers are still int64_t; after the conversion to double below, a lost digit
  // could no longer be noticed.
  if (!exact_int64(low) || !exact_int64(high) || !exact_int64(step)) return QMX_STATUS_INVALID_ARGUMENT;
  return qmx::core::guarded("qmx_search_space_add_int", [&] {
    ParamSpec spec;
    spec.name = name;
    spec.kind = log != 0 ? QMX_PARAM_LOG_INT : QMX_PARAM_INT;
    spec.low = static_cast<double>(low);
    spec.high = static_cast<double>(high);
    spec.step = static_cast<double>(step);
    // The unit mapping reads this flag to produce whole numbers; with step 0 and no flag it would
    // return fractions.
    spec.integer = true;
    spec.log = log != 0;
    return append(space, std::move(spec));
  });
}

extern "C" QMX_API qmx_status_t qmx_search_space_add_float(qmx_search_space_s* space, const char* name, double low,
                                                           double high, double step, int32_t log) {
  if (space == nullptr || name == nullptr) return QMX_STATUS_NULL_POINTER;
  // The finite tests are needed besides low > high: every ordered comparison with NaN is false, so
  // a NaN bound would pass that one. Log bounds must both be positive because their logarithms are
  // taken when sampling.
  if (!valid_utf8(name) || !std::isfinite(low) || !std::isfinite(high) || !std::isfinite(step) || low > high ||
      (log != 0 && (low <= 0 || high <= 0))) {
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  return qmx::core::guarded("qmx_search_space_add_float", [&] {
    ParamSpec spec;
    spec.name = name;
    spec.kind = log != 0 ? QMX_PARAM_LOG_FLOAT : QMX_PARAM_FLOAT;
    spec.low = low;
    spec.high = high;
    spec.step = step;
    spec.log = log != 0;
    return append(space, std::move(spec));
  });
}

extern "C" QMX_API qmx_status_t qmx_search_space_add_categorical(qmx_search_space_s* space, const char* name,
                                                                 int32_t category_type, const void* values,
                                                                 int32_t count) {
  // The category type decides how the untyped array is read: const char* for strings, int64_t for
  // integers, double for floats and int32_t for booleans. A caller passing another element width
  // would have the wrong memory read.
  if (name == nullptr || values == nullptr || space == nullptr) return QMX_STATUS_NULL_POINTER;
  // The count is tested before it becomes a size_t, where -1 would turn into a huge length.
  if (count < 1 || !valid_utf8(name)) return QMX_STATUS_INVALID_ARGUMENT;
  const auto n = static_cast<size_t>(count);
  for (size_t i = 0; i < n; ++i) {
    if (category_type == QMX_CATEGORY_STRING) {
      const char* text = static_cast<const char* const*>(values)[i];
      // A null string is let through and later stored as an empty label.
      if (text != nullptr && !valid_utf8(text)) return QMX_STATUS_INVALID_ARGUMENT;
    } else if (category_type == QMX_CATEGORY_INT) {
      if (!exact_int64(static_cast<const int64_t*>(values)[i])) return QMX_STATUS_INVALID_ARGUMENT;
    } else if (category_type < QMX_CATEGORY_STRING || category_type > QMX_CATEGORY_BOOL) {
      return QMX_STATUS_INVALID_ARGUMENT;
    }
  }
  return qmx::core::guarded("qmx_search_space_add_categorical", [&] {
    ParamSpec spec;
    spec.name = name;
    spec.kind = QMX_PARAM_CATEGORICAL;
    spec.category_type = static_cast<uint32_t>(category_type);
    // Labels and values grow in step, so index i means the same choice in both lists;
    // append_choice reads them that way.
    spec.labels.reserve(n);
    spec.values.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      switch (category_type) {
        case QMX_CATEGORY_STRING: {
          const char* text = static_cast<const char* const*>(values)[i];
          spec.labels.emplace_back(text != nullptr ? text : "");
          // A string has no number of its own, so its position stands in: "red", "blue" get the
          // values 0 and 1.
          spec.values.push_back(static_cast<double>(i));
          break;
        }
        case QMX_CATEGORY_INT: {
          const int64_t v = static_cast<const int64_t*>(values)[i];
          spec.labels.push_back(std::to_string(v));
          spec.values.push_back(static_cast<double>(v));
          break;
        }
        case QMX_CATEGORY_FLOAT: {
          const double v = static_cast<const double*>(values)[i];
          spec.labels.push_back(float_label(v));
          spec.values.push_back(v);
          break;
        }
        default: {  // QMX_CATEGORY_BOOL; validation refuses values other than 0 and 1
          const int32_t v = static_cast<const int32_t*>(values)[i];
          spec.labels.emplace_back(v == 0 ? "false" : v == 1 ? "true" : "");
          spec.values.push_back(static_cast<double>(v));
          break;
        }
      }
    }
    return append(space, std::move(spec));
  });
}

extern "C" QMX_API qmx_status_t qmx_search_space_add_ordinal(qmx_search_space_s* space, const char* name,
                                                             const double* values, int32_t count) {
  if (name == nullptr || values == nullptr || space == nullptr) return QMX_STATUS_NULL_POINTER;
  // Also makes values + count below a proper non-empty range.
  if (!valid_utf8(name) || count < 1) return QMX_STATUS_INVALID_ARGUMENT;
  return qmx::core::guarded("qmx_search_space_add_ordinal", [&] {
    ParamSpec spec;
    spec.name = name;
    spec.kind = QMX_PARAM_ORDINAL;
    // Copies the numbers, so the caller's array is not needed after the call. The labels are made
    // from this copy and therefore match it one to one: 0.5 and 2 give "0.5" and "2".
    spec.values.assign(values, values + count);
    spec.labels.reserve(spec.values.size());
    for (const double v : spec.values) spec.labels.push_back(float_label(v));
    return append(space, std::move(spec));
  });
}

extern "C" QMX_API qmx_status_t qmx_search_space_add_sorted_tuple(qmx_search_space_s* space, const char* name,
                                                                  int32_t length, double low, double high,
                                                                  int32_t integer) {
  if (space == nullptr || name == nullptr) return QMX_STATUS_NULL_POINTER;
  if (length <= 0 || !valid_utf8(name) || low > high || !std::isfinite(low) || !std::isfinite(high)) {
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  // Integer tuples are drawn as floor(low + u * (high - low + 1)), which stays in range only for
  // whole bounds: with low 1.5 a draw of u = 0 would give 1.
  const auto whole = [](double v) { return v == std::trunc(v) && std::fabs(v) <= kExactIntegerLimit; };
  if (integer != 0 && (!whole(low) || !whole(high))) return QMX_STATUS_INVALID_ARGUMENT;
  return qmx::core::guarded("qmx_search_space_add_sorted_tuple", [&] {
    ParamSpec spec;
    spec.name = name;
    spec.kind = QMX_PARAM_SORTED_TUPLE;
    spec.tuple_length = length;
    spec.low = low;
    spec.high = high;
    spec.tuple_integer = integer != 0;
    return append(space, std::move(spec));
  });
}

extern "C" QMX_API qmx_status_t qmx_search_space_add_constraint(qmx_search_space_s* space, int32_t kind,
                                                                const char* const* refs, const char* const* labels,
                                                                int32_t count) {
  // Only labels may be null, as a whole or entry by entry; a missing label is stored as empty,
  // which matches whatever choice was taken.
  if (space == nullptr || refs == nullptr) return QMX_STATUS_NULL_POINTER;
  if (count < 1) return QMX_STATUS_INVALID_ARGUMENT;
  const auto n = static_cast<size_t>(count);
  for (size_t i = 0; i < n; ++i) {
    if (refs[i] != nullptr && !valid_utf8(refs[i])) return QMX_STATUS_INVALID_ARGUMENT;
    if (labels != nullptr && labels[i] != nullptr && !valid_utf8(labels[i])) return QMX_STATUS_INVALID_ARGUMENT;
  }
  return qmx::core::guarded("qmx_search_space_add_constraint", [&] {
    Constraint c;
    c.kind = static_cast<uint32_t>(kind);
    c.params.reserve(n);
    c.labels.reserve(n);
    // Fills both lists to the same length, so reference r always pairs params[r] with labels[r].
    for (size_t i = 0; i < n; ++i) {
      c.params.emplace_back(refs[i] != nullptr ? refs[i] : "");
      c.labels.emplace_back(labels != nullptr && labels[i] != nullptr ? labels[i] : "");
    }
    // A condition marks its child, unless the child already follows another parent or the
    // opposite kind (validation refuses such a list).
    const bool when_in = kind == QMX_CONDITION_ACTIVE_IF_IN;
    ParamSpec* child = nullptr;
    std::vector<std::string> parent_labels;
    std::string parent;
    // In a condition, reference 0 is the child and reference 1 the parent with the label that is
    // tested.
    if (qmx::core::opt::is_condition(c.kind) && n == 2) {
      // The child must have been added before its condition. The parent is not looked up here.
      child = space->find(c.params[0]);
      if (child == nullptr) return QMX_STATUS_INVALID_ARGUMENT;
      // Repeated calls for the same child, parent and kind add up: one with label "a" and one with
      // "b" leave the list "a", "b", and either label then satisfies the test.
      if (child->parent.empty() || (child->parent == c.params[1] && child->active_when_in == when_in)) {
        parent = c.params[1];
        // Works on a copy, because adding a label can throw and the child must stay untouched in
        // that case.
        parent_labels = child->parent_labels;
        if (!c.labels[1].empty()) parent_labels.push_back(c.labels[1]);
      } else {
        // The child keeps its earlier parent, but the constraint is still recorded below, so
        // validation gets to see the conflict.
        child = nullptr;
      }
    }
    std::vector<Constraint>& list = space->constraints;
    // Makes room beforehand so that the push_back below cannot reallocate. Requested capacities
    // run 1, 3, 7 and so on, which keeps repeated calls cheap.
    if (list.size() == list.capacity()) list.reserve(2 * list.size() + 1);
    // Nothing below throws: the child and the list change together or not at all.
    if (child != nullptr) {
      child->parent = std::move(parent);
      child->parent_labels = std::move(parent_labels);
      child->active_when_in = when_in;
    }
    list.push_back(std::move(c));
    return QMX_STATUS_OK;
  });
}
