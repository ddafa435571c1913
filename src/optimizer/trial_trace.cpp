/*
 * Turns the trials from a given id onwards into named flat arrays and scalars in one result
 * container, and exports that packing as a C call. The trials are filtered once into a list of
 * pointers, and each later pass walks that same list, so row i means the same trial in every
 * per-trial array. Variable-length data, meaning texts and intermediate reports, is stored end to
 * end with an offsets array that starts at 0. The parameter columns come from the search space and
 * are checked against each trial before its values are written.
 */
#include "optimizer/trial_trace.hpp"

#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/boundary.hpp"
#include "optimizer/optimizer_handle.hpp"
#include "virazo/optimizer_run.h"

namespace qmx::core::opt {

namespace {

// Appends the bytes of `text` as int32 values 0..255 and the new running total to `offsets`.
void append_text(std::string_view text, std::vector<int32_t>& bytes, std::vector<int64_t>& offsets) {
  // The step through unsigned char matters where char is signed: the byte 0xC3 must come out as
  // 195, not -61.
  for (char c : text) bytes.push_back(static_cast<int32_t>(static_cast<unsigned char>(c)));
  // With the leading 0 that callers put in `offsets`, text i spans offsets[i] to offsets[i + 1].
  // Appending "ab", "" and "c" gives 0, 2, 2, 3, so an empty text still takes its place.
  offsets.push_back(static_cast<int64_t>(bytes.size()));
}

// One flattened parameter column. `category_type` is -1 unless the parameter is categorical, and
// `integer` is a 0/1 flag.
struct Column {
  std::string name;
  int32_t kind;
  int32_t category_type;
  int32_t integer;
};

// One column per parameter; a sorted tuple gives one per element, named like its entries.
std::vector<Column> parameter_columns(const SearchSpace& space) {
  std::vector<Column> columns;
  for (const ParamSpec& p : space.params) {
    const auto kind = static_cast<int32_t>(p.kind);
    if (p.kind == QMX_PARAM_SORTED_TUPLE) {
      // A tuple of length 3 yields three columns that share its kind. The names must match those
      // in the trials' own parameter lists, because pack_trial_trace compares them one by one.
      for (int32_t i = 0; i < p.tuple_length; ++i) {
        columns.push_back({tuple_entry_name(p.name, i), kind, -1, p.tuple_integer ? 1 : 0});
      }
    } else {
      const int32_t type = p.kind == QMX_PARAM_CATEGORICAL ? static_cast<int32_t>(p.category_type) : -1;
      columns.push_back({p.name, kind, type, p.integer ? 1 : 0});
    }
  }
  return columns;
}

}  // namespace

void pack_trial_trace(const TrialList& trials, const SearchSpace& space, int64_t since, MethodResult& result) {
  // The pointers are borrowed from `trials`, which must stay unchanged until packing ends.
  std::vector<const Trial*> kept;
  for (const auto& t : trials) {
    // The bound is inclusive and list order is kept: with ids 3, 4, 5, 6 and `since` 5, trials 5
    // and 6 remain.
    if (t->id >= since) kept.push_back(t.get());
  }
  const auto n = static_cast<int64_t>(kept.size());

  // Per-trial outcome, timing and event numbers.
  std::vector<double> ids, scores, status, rung, duration;
  std::vector<int64_t> ids_i64, ask_sequence, terminal_sequence;
  int64_t terminal_events = 0;
  for (const Trial* t : kept) {
    ids.push_back(static_cast<double>(t->id));
    // NaN marks a trial without a value, so it can't be mistaken for a real score of 0.
    scores.push_back(t->has_value ? t->value : std::numeric_limits<double>::quiet_NaN());
    status.push_back(static_cast<double>(t->status));
    rung.push_back(static_cast<double>(t->rung));
    duration.push_back(t->duration);
    // The ids are also kept as int64 because a double holds integers exactly only up to 2^53.
    ids_i64.push_back(t->id);
    ask_sequence.push_back(t->ask_sequence);
    terminal_sequence.push_back(t->terminal_sequence);
    // A negative terminal sequence number is left out of the event count but still written to its
    // array, so the rows stay aligned.
    if (t->terminal_sequence >= 0) ++terminal_events;
  }
  result.set_double_matrix("trial_ids", std::move(ids), n);
  result.set_double_matrix("trial_scores", std::move(scores), n);
  result.set_double_matrix("trial_status", std::move(status), n);
  result.set_double_matrix("trial_rung", std::move(rung), n);
  result.set_double_matrix("trial_duration", std::move(duration), n);
  result.int64_vectors["trial_ids_i64"] = std::move(ids_i64);
  result.int64_vectors["trial_ask_sequence"] = std::move(ask_sequence);
  result.int64_vectors["trial_terminal_sequence"] = std::move(terminal_sequence);
  result.scalars["n_trials"] = static_cast<double>(n);
  result.scalars["trace_format_version"] = 1.0;

  // Parameter columns.
  const std::vector<Column> columns = parameter_columns(space);
  const auto c = static_cast<int64_t>(columns.size());
  std::vector<int32_t> kinds, category_types, integers, name_bytes;
  std::vector<int64_t> name_offsets{0};
  for (const Column& col : columns) {
    kinds.push_back(col.kind);
    category_types.push_back(col.category_type);
    integers.push_back(col.integer);
    append_text(col.name, name_bytes, name_offsets);
  }
  std::vector<double> values;
  std::vector<int32_t> category_index, active, label_bytes;
  std::vector<int64_t> label_offsets{0};
  values.reserve(static_cast<size_t>(n * c));
  for (const Trial* t : kept) {
    // This check has to come before params[j] is read below. When it throws, the entries already
    // put into `result` stay there.
    if (static_cast<int64_t>(t->params.size()) != c) throw std::logic_error("optimizer trace parameter width changed");
    for (size_t j = 0; j < columns.size(); ++j) {
      const auto& [name, p] = t->params[j];
      // Cells carry no column id of their own, so a trial with its parameters in another order
      // would put values under the wrong names.
      if (name != columns[j].name) throw std::logic_error("optimizer trace parameter order changed");
      values.push_back(p.value);
      category_index.push_back(p.category_index);
      active.push_back(p.active ? 1 : 0);
      // Each cell adds a label offset, even for an empty label. The label of trial row r and
      // column j is therefore text r * c + j.
      append_text(p.label, label_bytes, label_offsets);
    }
  }
  result.set_double_matrix("trial_param_values", std::move(values), n, c);
  result.int_vectors["trial_param_category_index"] = std::move(category_index);
  result.int_vectors["trial_param_active"] = std::move(active);
  result.int_vectors["trial_param_kind"] = std::move(kinds);
  result.int_vectors["trial_param_category_type"] = std::move(category_types);
  result.int_vectors["trial_param_integer"] = std::move(integers);
  result.int_vectors["trial_param_name_utf8"] = std::move(name_bytes);
  result.int64_vectors["trial_param_name_offsets"] = std::move(name_offsets);
  result.int_vectors["trial_param_label_utf8"] = std::move(label_bytes);
  result.int64_vectors["trial_param_label_offsets"] = std::move(label_offsets);
  result.scalars["n_params"] = static_cast<double>(c);

  // Intermediate reports; the last report of a trial its pruner stopped carries the flag.
  std::vector<int64_t> report_offsets{0}, report_sequence;
  std::vector<int32_t> steps, should_prune;
  std::vector<double> report_scores;
  for (const Trial* t : kept) {
    // The loop below indexes both lists with the same i, so their lengths must agree first.
    if (t->intermediate_sequence.size() != t->intermediate.size()) {
      throw std::logic_error("optimizer trace intermediate sequence width changed");
    }
    for (size_t i = 0; i < t->intermediate.size(); ++i) {
      report_sequence.push_back(t->intermediate_sequence[i]);
      steps.push_back(t->intermediate[i].step);
      report_scores.push_back(t->intermediate[i].value);
      // With three reports in a trial stopped by its pruner the flags are 0, 0, 1; for other
      // trials they are all 0.
      should_prune.push_back(t->pruned_by_pruner && i + 1 == t->intermediate.size() ? 1 : 0);
    }
    // Pushed for trials without reports too: counts of 2, 0 and 3 give the offsets 0, 2, 2, 5.
    report_offsets.push_back(static_cast<int64_t>(steps.size()));
  }
  // The count must be taken before `steps` is moved into the result below.
  const auto m = static_cast<int64_t>(steps.size());
  result.int64_vectors["trial_intermediate_offsets"] = std::move(report_offsets);
  result.int64_vectors["trial_intermediate_sequence"] = std::move(report_sequence);
  result.int_vectors["trial_intermediate_steps"] = std::move(steps);
  result.set_double_matrix("trial_intermediate_scores", std::move(report_scores), m);
  result.int_vectors["trial_intermediate_should_prune"] = std::move(should_prune);
  result.scalars["n_intermediates"] = static_cast<double>(m);
  // One event per kept trial, one per report and one per terminal sequence number: 3 trials, 5
  // reports and 2 ended trials give 10.
  result.scalars["n_events"] = static_cast<double>(n + m + terminal_events);

  // Errors of failed and cancelled trials; an empty step for the others.
  std::vector<int32_t> code_bytes, message_bytes, retryable;
  std::vector<int64_t> code_offsets{0}, message_offsets{0};
  for (const Trial* t : kept) {
    append_text(t->has_error ? std::string_view(t->error_code) : std::string_view(), code_bytes, code_offsets);
    append_text(t->has_error ? std::string_view(t->error_message) : std::string_view(), message_bytes, message_offsets);
    retryable.push_back(t->has_error && t->error_retryable ? 1 : 0);
  }
  result.int_vectors["trial_error_code_utf8"] = std::move(code_bytes);
  result.int64_vectors["trial_error_code_offsets"] = std::move(code_offsets);
  result.int_vectors["trial_error_message_utf8"] = std::move(message_bytes);
  result.int64_vectors["trial_error_message_offsets"] = std::move(message_offsets);
  result.int_vectors["trial_error_retryable"] = std::move(retryable);
}

}  // namespace qmx::core::opt

extern "C" QMX_API qmx_status_t qmx_optimizer_get_trials(const qmx_optimizer_s* optimizer, int64_t since,
                                                         qmx_method_result_s** out) {
  if (out == nullptr) return QMX_STATUS_NULL_POINTER;
  *out = nullptr;
  // `*out` is already null here, so this and the later failures leave the caller with a null
  // result.
  if (optimizer == nullptr) return QMX_STATUS_NULL_POINTER;
  if (since < 0) return QMX_STATUS_INVALID_ARGUMENT;
  // Packing can throw std::logic_error and the allocations can throw too, so the work runs inside
  // guarded.
  return qmx::core::guarded("qmx_optimizer_get_trials", [&] {
    const qmx::core::opt::Optimizer& opt = *optimizer->optimizer;
    // The unique_ptr frees a half-filled result if packing throws; release() passes ownership to
    // the caller only after it has finished.
    auto result = std::make_unique<qmx_method_result_s>();
    qmx::core::opt::pack_trial_trace(opt.trials(), opt.space(), since, *result);
    *out = result.release();
    return QMX_STATUS_OK;
  });
}
