// The optimizer and trial functions of the C interface. Only create and load take a context;
// the others report by status alone.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/array.hpp"
#include "core/boundary.hpp"
#include "core/utf8.hpp"
#include "optimizer/checkpoint.hpp"
#include "optimizer/optimizer_handle.hpp"
#include "optimizer/options.hpp"
#include "virazo/optimizer_run.h"

namespace qmx::core::opt {

// Turns a caller's record of possibly greater length into one of exactly the size this library
// knows, so that later steps never read the caller's memory again. On refusal `out` is left
// untouched.
qmx_status_t read_caller_options(const qmx_optimizer_options_t& caller, qmx_optimizer_options_t& out,
                                 std::string* message) {
  if (caller.struct_size < kOptionsSize) {
    // Only struct_size is read from a record that says it is shorter.
    if (message != nullptr) message->assign("qmx_optimizer_options_t.struct_size is smaller than the ABI 2.1 layout");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  // The defaults go in first because the copy skips struct_size: that field keeps the value set
  // here, whatever larger size the caller stated.
  qmx_optimizer_options_init(&out);
  // The copy starts after struct_size and stops at kOptionsSize, so 120 - 8 = 112 bytes are taken.
  // A record of 160 bytes loses its last 40 without an error.
  constexpr size_t kHead = sizeof out.struct_size;
  std::memcpy(reinterpret_cast<unsigned char*>(&out) + kHead, reinterpret_cast<const unsigned char*>(&caller) + kHead,
              kOptionsSize - kHead);
  return QMX_STATUS_OK;
}

}  // namespace qmx::core::opt

namespace {

using qmx::core::Policy;
using qmx::core::opt::Optimizer;
using qmx::core::opt::Trial;
using qmx::core::opt::TrialError;
using qmx::core::opt::TrialParam;

// Text that starts with the shorter prefix claims to be structured and must then match the longer
// one in full. "qmx.error.v2|..." is therefore refused, not stored as a plain message.
constexpr std::string_view kErrorPrefix = "qmx.error.v";
constexpr std::string_view kErrorPrefixV1 = "qmx.error.v1|";

// The error of a failed (3) or cancelled (4) trial from the caller's text: empty gives the
// default code and message, "qmx.error.v1|CODE|F|message" sets all three, any other text is
// the message under the default code. 1 for a malformed structured text.
qmx_status_t error_from_text(std::string_view text, int32_t status, TrialError& error) {
  const bool failed = status == QMX_TRIAL_FAILED;
  error.code = failed ? "OBJECTIVE_ERROR" : "BUDGET_CANCELLED";
  error.retryable = false;
  if (text.empty()) {
    error.message = failed ? "trial failed" : "trial cancelled";
    return QMX_STATUS_OK;
  }
  // 11 is the length of kErrorPrefix. Shorter text cannot carry it and is taken as a plain
  // message.
  if (text.size() < 11 || text.substr(0, kErrorPrefix.size()) != kErrorPrefix) {
    error.message = text;
    return QMX_STATUS_OK;
  }
  // kErrorPrefixV1 has 13 characters, so text of 11 or 12 that got this far is a cut-off header
  // and is malformed.
  if (text.size() <= 12 || text.substr(0, kErrorPrefixV1.size()) != kErrorPrefixV1) return QMX_STATUS_INVALID_ARGUMENT;
  const std::string_view rest = text.substr(kErrorPrefixV1.size());
  // For "qmx.error.v1|OOM|1|out of memory" the rest is "OOM|1|out of memory": bar is 3, second is
  // 5, the code is "OOM", the flag is the one character at 4 and the message starts at 6. Only the
  // first two bars separate fields, so the message may itself contain bars.
  const size_t bar = rest.find('|');
  if (bar == std::string_view::npos || bar + 1 == rest.size()) return QMX_STATUS_INVALID_ARGUMENT;
  const size_t second = rest.find('|', bar + 1);
  if (second == std::string_view::npos) return QMX_STATUS_INVALID_ARGUMENT;
  const std::string_view code = rest.substr(0, bar);
  const std::string_view flag = rest.substr(bar + 1, second - bar - 1);
  const std::string_view message = rest.substr(second + 1);
  // The flag must be exactly one character, 0 or 1; an empty flag or "01" is refused. The fields
  // are assigned only after every part has passed.
  if (!qmx::core::opt::valid_error_code(code) || (flag != "0" && flag != "1") || message.empty()) {
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  error.code = code;
  error.message = message;
  error.retryable = flag == "1";
  return QMX_STATUS_OK;
}

// The trial's entry called `name`, for the getters; null when absent.
const TrialParam* entry(const qmx_trial_s* trial, const char* name) noexcept { return trial->find(name); }

// Round half away from zero, held inside int64 (NaN reads 0).
int64_t round_to_int64(double v) noexcept {
  const double r = std::round(v);
  if (std::isnan(r)) return 0;
  // The bound is 2^63, since INT64_MAX itself has no exact double. The lower test is strict
  // because -2^63 is exact and fits.
  if (r >= 9223372036854775808.0) return INT64_MAX;
  if (r < -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(r);
}

}  // namespace

// The checks run in the order in which a failure can be reported: without `out` there is nowhere
// to put a result, and without `ctx` nowhere to put a message, so both answer by status alone.
// `*out` is cleared before anything else can fail, so a failed create leaves null there.
extern "C" QMX_API qmx_status_t qmx_optimizer_create(qmx_context_s* ctx, const qmx_search_space_s* space,
                                                     const qmx_optimizer_options_t* options, qmx_optimizer_s** out) {
  if (out == nullptr) return QMX_STATUS_NULL_POINTER;
  *out = nullptr;
  if (ctx == nullptr) return QMX_STATUS_NULL_POINTER;
  constexpr const char* kName = "qmx_optimizer_create";
  return qmx::core::guarded(ctx, kName, Policy::kNamed, [&] {
    if (space == nullptr || options == nullptr) {
      ctx->set_error("null pointer in qmx_optimizer_create");
      return QMX_STATUS_NULL_POINTER;
    }
    std::string message;
    qmx_optimizer_options_t record;
    // make_optimizer gets the local full-size record, never the caller's own, which may have a
    // different length.
    qmx_status_t status = qmx::core::opt::read_caller_options(*options, record, &message);
    if (status != QMX_STATUS_OK) {
      ctx->set_error(message.c_str());
      return status;
    }
    std::unique_ptr<Optimizer> optimizer = qmx::core::opt::make_optimizer(*space, record, &status, &message);
    if (!optimizer) {
      // A failing step may leave no message; the general text then keeps the context from
      // reporting an empty error.
      ctx->set_error(message.empty() ? "unsupported sampler/pruner or invalid search space" : message.c_str());
      return status;
    }
    // The handle takes over the optimizer, and `*out` is set only once the handle exists. The
    // optimizer holds its space and options by value, so it does not depend on the caller's
    // `space` or `options` after this.
    auto* handle = new qmx_optimizer_s{std::move(optimizer)};
    *out = handle;
    return QMX_STATUS_OK;
  });
}

// Follows the same order as qmx_optimizer_create, with the sampler and its state coming from the
// checkpoint in place of options. Null bytes are refused whatever the length, even 0.
extern "C" QMX_API qmx_status_t qmx_optimizer_load(qmx_context_s* ctx, const uint8_t* bytes, size_t length,
                                                   qmx_optimizer_s** out) {
  if (out == nullptr) return QMX_STATUS_NULL_POINTER;
  *out = nullptr;
  if (ctx == nullptr) return QMX_STATUS_NULL_POINTER;
  if (bytes == nullptr) {
    ctx->set_error("null pointer in qmx_optimizer_load");
    return QMX_STATUS_NULL_POINTER;
  }
  return qmx::core::guarded(ctx, "qmx_optimizer_load", Policy::kNamed, [&] {
    std::string message;
    std::unique_ptr<Optimizer> optimizer;
    const qmx_status_t status = qmx::core::opt::load_optimizer_checkpoint(bytes, length, optimizer, &message);
    if (status != QMX_STATUS_OK) {
      ctx->set_error(message.empty() ? "invalid optimizer checkpoint" : message.c_str());
      return status;
    }
    *out = new qmx_optimizer_s{std::move(optimizer)};
    return QMX_STATUS_OK;
  });
}

// Null is accepted, as delete ignores it. The optimizer's virtual destructor lets the sampler
// subclass clean up. Trials live in the optimizer's own list and are handed out as raw pointers,
// so none may be used after this call.
extern "C" QMX_API void qmx_optimizer_destroy(qmx_optimizer_s* optimizer) { delete optimizer; }

// `out` is passed straight on as a Trial**, which compiles only while qmx_trial_s and Trial name
// the same type.
extern "C" QMX_API qmx_status_t qmx_optimizer_ask(qmx_optimizer_s* optimizer, qmx_trial_s** out) {
  if (optimizer == nullptr || out == nullptr) return QMX_STATUS_NULL_POINTER;
  *out = nullptr;
  return qmx::core::guarded("qmx_optimizer_ask", [&] { return optimizer->optimizer->ask(out); });
}

// `*got` is zeroed first because Optimizer::ask_batch counts on the caller for that, and so that
// every later refusal reports no trials. A null `trials` is an error only when n is above 0.
extern "C" QMX_API qmx_status_t qmx_optimizer_ask_batch(qmx_optimizer_s* optimizer, int32_t n, qmx_trial_s** trials,
                                                        int32_t* got) {
  if (got == nullptr) return QMX_STATUS_NULL_POINTER;
  *got = 0;
  if (optimizer == nullptr) return QMX_STATUS_NULL_POINTER;
  if (n < 0) return QMX_STATUS_INVALID_ARGUMENT;
  if (n == 0) return QMX_STATUS_OK;
  if (trials == nullptr) return QMX_STATUS_NULL_POINTER;
  // A batch can stop early. Clearing every slot beforehand means that with n = 8 and 5 trials
  // handed out, the last three slots hold null and not the caller's old contents.
  for (int32_t i = 0; i < n; ++i) trials[i] = nullptr;
  return qmx::core::guarded("qmx_optimizer_ask_batch", [&] { return optimizer->optimizer->ask_batch(n, trials, got); });
}

// Both arrays must be non-null even for a count of 0, which passes an empty list on. Whether the
// names and values fit the space is decided by Optimizer::enqueue.
extern "C" QMX_API qmx_status_t qmx_optimizer_enqueue(qmx_optimizer_s* optimizer, const char* const* names,
                                                      const double* values, int32_t count) {
  if (names == nullptr || values == nullptr || optimizer == nullptr) return QMX_STATUS_NULL_POINTER;
  if (count < 0) return QMX_STATUS_INVALID_ARGUMENT;
  return qmx::core::guarded("qmx_optimizer_enqueue", [&] {
    qmx::core::opt::FixedValues pairs;
    pairs.reserve(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
      // A null name skips the encoding check and goes on as the empty string. One badly encoded
      // name refuses the whole list before anything is queued.
      if (names[i] != nullptr && !qmx::core::valid_utf8(names[i])) return QMX_STATUS_INVALID_ARGUMENT;
      pairs.emplace_back(names[i] != nullptr ? names[i] : "", values[i]);
    }
    return optimizer->optimizer->enqueue(std::move(pairs));
  });
}

// Shorthand for reporting a completed trial without an error; the rules on finite values and
// repeated reports are those of Optimizer::tell_result.
extern "C" QMX_API qmx_status_t qmx_optimizer_tell(qmx_optimizer_s* optimizer, int64_t trial_id, double value) {
  if (optimizer == nullptr) return QMX_STATUS_NULL_POINTER;
  return qmx::core::guarded(nullptr, "qmx_optimizer_tell", Policy::kAllInternal, [&] {
    return optimizer->optimizer->tell_result(trial_id, QMX_TRIAL_COMPLETED, value, nullptr);
  });
}

extern "C" QMX_API qmx_status_t qmx_optimizer_tell_result(qmx_optimizer_s* optimizer, int64_t trial_id, int32_t status,
                                                          double value, const char* error) {
  if (optimizer == nullptr) return QMX_STATUS_NULL_POINTER;
  // A null error and an empty one mean the same: a failed or cancelled trial then gets the default
  // code and message.
  const std::string_view text = error != nullptr ? std::string_view(error) : std::string_view();
  if (!qmx::core::valid_utf8(text)) return QMX_STATUS_INVALID_ARGUMENT;
  return qmx::core::guarded(nullptr, "qmx_optimizer_tell_result", Policy::kAllInternal, [&] {
    // Error text belongs only to failed and cancelled trials, so with any other status it is
    // refused. Without text, the status goes on unchecked for Optimizer::tell_result to judge.
    if (status != QMX_TRIAL_FAILED && status != QMX_TRIAL_CANCELLED) {
      if (!text.empty()) return QMX_STATUS_INVALID_ARGUMENT;
      return optimizer->optimizer->tell_result(trial_id, status, value, nullptr);
    }
    TrialError trial_error;
    // The text is parsed in full before the optimizer is told, so a malformed one leaves the trial
    // as it was.
    const qmx_status_t parsed = error_from_text(text, status, trial_error);
    if (parsed != QMX_STATUS_OK) return parsed;
    return optimizer->optimizer->tell_result(trial_id, status, value, &trial_error);
  });
}

// `should_prune` is optional and is passed on as it is, null included.
extern "C" QMX_API qmx_status_t qmx_optimizer_tell_intermediate(qmx_optimizer_s* optimizer, int64_t trial_id,
                                                                int32_t step, double value, int32_t* should_prune) {
  if (optimizer == nullptr) return QMX_STATUS_NULL_POINTER;
  return qmx::core::guarded("qmx_optimizer_tell_intermediate", [&] {
    return optimizer->optimizer->tell_intermediate(trial_id, step, value, should_prune);
  });
}

extern "C" QMX_API qmx_status_t qmx_optimizer_best(const qmx_optimizer_s* optimizer, qmx_trial_s** trial,
                                                   double* value) {
  if (optimizer == nullptr || trial == nullptr) return QMX_STATUS_NULL_POINTER;
  *trial = nullptr;
  return qmx::core::guarded(nullptr, "qmx_optimizer_best", Policy::kAllInternal, [&] {
    double best_value = 0.0;
    // The handle is const, but its unique_ptr still points to a non-const Optimizer, so this picks
    // the overload that returns a mutable trial.
    Trial* best = optimizer->optimizer->best(&best_value);
    // Without a completed trial `*trial` stays null and `*value` is not written, which is why the
    // score goes through a local first.
    if (best == nullptr) return QMX_STATUS_NOT_FITTED;
    *trial = best;
    if (value != nullptr) *value = best_value;
    return QMX_STATUS_OK;
  });
}

// A 0 in `*match` means that the two differ only when the status is OK; it is also what a null
// handle leaves behind.
extern "C" QMX_API qmx_status_t qmx_optimizer_configuration_matches(const qmx_optimizer_s* a, const qmx_optimizer_s* b,
                                                                    int32_t* match) {
  if (match == nullptr) return QMX_STATUS_NULL_POINTER;
  *match = 0;
  if (a == nullptr || b == nullptr) return QMX_STATUS_NULL_POINTER;
  return qmx::core::guarded("qmx_optimizer_configuration_matches", [&] {
    bool same = false;
    const qmx_status_t status = a->optimizer->configuration_matches(*b->optimizer, same);
    *match = same ? 1 : 0;
    return status;
  });
}

extern "C" QMX_API qmx_status_t qmx_optimizer_save(const qmx_optimizer_s* optimizer, qmx_array_s** out) {
  if (out == nullptr) return QMX_STATUS_NULL_POINTER;
  *out = nullptr;
  if (optimizer == nullptr) return QMX_STATUS_NULL_POINTER;
  return qmx::core::guarded("qmx_optimizer_save", [&] {
    std::vector<unsigned char> bytes;
    const qmx_status_t status = qmx::core::opt::save_optimizer_checkpoint(*optimizer->optimizer, bytes);
    if (status != QMX_STATUS_OK) return status;
    // The bytes travel as 8-byte elements, so a length that is no multiple of 8 could not be
    // carried exactly. 24 bytes become a 1 x 3 array, and loading them again takes the length 24,
    // not 3.
    if (bytes.empty() || bytes.size() % 8 != 0) return QMX_STATUS_INTERNAL_ERROR;
    // The unique_ptr owns the array until it is filled; release then hands it to the caller.
    auto array = std::make_unique<qmx_array_s>();
    array->dtype = QMX_DTYPE_I64;
    array->rows = 1;
    array->cols = static_cast<int64_t>(bytes.size() / 8);
    // The elements carry the checkpoint bytes in order; nothing reads them as numbers.
    array->data.resize(bytes.size() / 8);
    std::memcpy(array->data.data(), bytes.data(), bytes.size());
    *out = array.release();
    return QMX_STATUS_OK;
  });
}

extern "C" QMX_API qmx_status_t qmx_trial_get_id(const qmx_trial_s* trial, int64_t* out) {
  if (trial == nullptr || out == nullptr) return QMX_STATUS_NULL_POINTER;
  *out = trial->id;
  return QMX_STATUS_OK;
}

extern "C" QMX_API qmx_status_t qmx_trial_get_int(const qmx_trial_s* trial, const char* name, int64_t* out) {
  if (trial == nullptr || name == nullptr || out == nullptr) return QMX_STATUS_NULL_POINTER;
  const TrialParam* p = entry(trial, name);
  if (p == nullptr) return QMX_STATUS_INVALID_ARGUMENT;
  *out = round_to_int64(p->value);
  return QMX_STATUS_OK;
}

extern "C" QMX_API qmx_status_t qmx_trial_get_float(const qmx_trial_s* trial, const char* name, double* out) {
  if (trial == nullptr || name == nullptr || out == nullptr) return QMX_STATUS_NULL_POINTER;
  const TrialParam* p = entry(trial, name);
  if (p == nullptr) return QMX_STATUS_INVALID_ARGUMENT;
  *out = p->value;
  return QMX_STATUS_OK;
}

// Either output may be null. The label points into the trial's own string, so it must be copied if
// it is to outlive the trial or a change to that entry.
extern "C" QMX_API qmx_status_t qmx_trial_get_category(const qmx_trial_s* trial, const char* name, int32_t* index,
                                                       const char** label) {
  if (trial == nullptr || name == nullptr) return QMX_STATUS_NULL_POINTER;
  const TrialParam* p = entry(trial, name);
  if (p == nullptr) return QMX_STATUS_INVALID_ARGUMENT;
  if (index != nullptr) *index = p->category_index;
  if (label != nullptr) *label = p->label.c_str();
  return QMX_STATUS_OK;
}

// An inactive parameter answers OK with 0, whereas a name the trial does not have is an invalid
// argument.
extern "C" QMX_API qmx_status_t qmx_trial_is_active(const qmx_trial_s* trial, const char* name, int32_t* out) {
  if (trial == nullptr || name == nullptr || out == nullptr) return QMX_STATUS_NULL_POINTER;
  const TrialParam* p = entry(trial, name);
  if (p == nullptr) return QMX_STATUS_INVALID_ARGUMENT;
  *out = p->active ? 1 : 0;
  return QMX_STATUS_OK;
}

extern "C" QMX_API qmx_status_t qmx_trial_get_rung(const qmx_trial_s* trial, int32_t* out) {
  if (trial == nullptr || out == nullptr) return QMX_STATUS_NULL_POINTER;
  *out = trial->rung;
  return QMX_STATUS_OK;
}

extern "C" QMX_API qmx_status_t qmx_trial_get_status(const qmx_trial_s* trial, int32_t* out) {
  if (trial == nullptr || out == nullptr) return QMX_STATUS_NULL_POINTER;
  *out = static_cast<int32_t>(trial->status);
  return QMX_STATUS_OK;
}

// Reads the stored field only; nothing is timed here.
extern "C" QMX_API qmx_status_t qmx_trial_get_duration(const qmx_trial_s* trial, double* out) {
  if (trial == nullptr || out == nullptr) return QMX_STATUS_NULL_POINTER;
  *out = trial->duration;
  return QMX_STATUS_OK;
}
