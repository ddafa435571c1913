/*
 * Creates, copies and frees the configuration record, and gives its fields checked setters and
 * plain getters. Macros expand the field lists into exported functions, each a thin call to
 * set_field or get_field with a pointer to the member. A setter tests its own value alone, never
 * against other fields, and a refused call leaves the record as it was. None of these calls has a
 * context, so a failure shows only in the status.
 */
#include "core/config.hpp"

#include <cmath>

#include "core/boundary.hpp"

using qmx::core::Config;

namespace {

// Enumerations and switches are range-tested as unsigned, so every negative value is refused.
template <class T>
bool in_unsigned_range(T value, uint32_t lo, uint32_t hi) {
  // The cast sends negatives to the top of the range: -1 becomes 4294967295, which is above every
  // `hi` used here. A `lo` of 1, as for dtype, also refuses 0.
  const auto u = static_cast<uint32_t>(value);
  return u >= lo && u <= hi;
}

// T is deduced from both the member pointer and the value, so the two types must match exactly. A
// null handle is reported before the value is looked at.
template <class T, class Accept>
qmx_status_t set_field(qmx_config_s* c, T Config::*field, T value, Accept accept) {
  if (c == nullptr) return QMX_STATUS_NULL_POINTER;
  if (!accept(value)) return QMX_STATUS_INVALID_ARGUMENT;
  c->*field = value;
  return QMX_STATUS_OK;
}

// Out is separate from T so that a typed pointer field can be written to a caller's void*. On a
// null argument nothing is written.
template <class T, class Out>
qmx_status_t get_field(const qmx_config_s* c, T Config::*field, Out* out) {
  if (c == nullptr || out == nullptr) return QMX_STATUS_NULL_POINTER;
  *out = c->*field;
  return QMX_STATUS_OK;
}

// Needs a non-null `out`, which both callers check. It is cleared first, so the caller sees null
// rather than a stale handle when the allocation throws.
qmx_status_t make_config(const Config& prototype, qmx_config_s** out, const char* name) {
  *out = nullptr;
  return qmx::core::guarded(name, [&] {
    *out = new Config(prototype);
    return QMX_STATUS_OK;
  });
}

}  // namespace

extern "C" QMX_API qmx_status_t qmx_config_create(qmx_config_s** out) {
  if (out == nullptr) return QMX_STATUS_NULL_POINTER;
  return make_config(Config{}, out, "qmx_config_create");
}

extern "C" QMX_API void qmx_config_destroy(qmx_config_s* config) { delete config; }

extern "C" QMX_API qmx_status_t qmx_config_clone(const qmx_config_s* src, qmx_config_s** out) {
  if (src == nullptr || out == nullptr) return QMX_STATUS_NULL_POINTER;
  // A memberwise copy: the clone shares the borrowed pipeline, operator bank and gating strategy
  // with its source, so they must outlive the use of both.
  return make_config(*src, out, "qmx_config_clone");
}

// Fields whose setter accepts an unsigned range [lo, hi]: name, C type, lo, hi.
#define QMX_CONFIG_RANGED_FIELDS(X)         \
  X(algorithm, qmx_algorithm_t, 0, 10)      \
  X(solver, qmx_solver_t, 0, 7)             \
  X(deflation, qmx_deflation_t, 0, 4)       \
  X(rng_kind, int32_t, 0, 3)                \
  X(center_x, int32_t, 0, 1)                \
  X(scale_x, int32_t, 0, 1)                 \
  X(center_y, int32_t, 0, 1)                \
  X(scale_y, int32_t, 0, 1)                 \
  X(store_scores, int32_t, 0, 1)            \
  X(store_diagnostics, int32_t, 0, 1)       \
  X(sparse_simpls_legacy, int32_t, 0, 1)    \
  X(robust_pls_legacy, int32_t, 0, 1)       \
  X(approximate_press_legacy, int32_t, 0, 1) \
  X(zad_moment_policy, int32_t, 0, 2)       \
  X(zad_pls_score_mode, int32_t, 0, 1)      \
  X(zad_score_only, int32_t, 0, 1)          \
  X(cuda_pls_parallel_folds, int32_t, 0, 1) \
  X(cuda_pls_many_batched, int32_t, 0, 1)   \
  X(dtype, qmx_dtype_t, 1, 4)

// Counts tested signed: 1 and above.
#define QMX_CONFIG_COUNT_FIELDS(X) \
  X(n_components)                  \
  X(max_iter)                      \
  X(cuda_pls_min_device_features)

// Borrowed pointers: any value, null clears.
#define QMX_CONFIG_POINTER_FIELDS(X)           \
  X(pipeline, qmx_pipeline_s)                  \
  X(operator_bank, qmx_operator_bank_s)        \
  X(gating_strategy, qmx_gating_strategy_s)

// The name is pasted into both function names and used as the member of Config, so a list entry
// must spell the field exactly: algorithm gives qmx_config_set_algorithm and
// qmx_config_get_algorithm. The limits are pasted as literals, so the lambda needs no capture.
#define QMX_DEFINE_RANGED(name, type, lo, hi)                                                    \
  extern "C" QMX_API qmx_status_t qmx_config_set_##name(qmx_config_s* c, type value) {           \
    return set_field(c, &Config::name, value, [](type v) { return in_unsigned_range(v, lo, hi); }); \
  }                                                                                              \
  extern "C" QMX_API qmx_status_t qmx_config_get_##name(const qmx_config_s* c, type* out) {      \
    return get_field(c, &Config::name, out);                                                     \
  }
QMX_CONFIG_RANGED_FIELDS(QMX_DEFINE_RANGED)

#define QMX_DEFINE_COUNT(name)                                                                   \
  extern "C" QMX_API qmx_status_t qmx_config_set_##name(qmx_config_s* c, int32_t value) {        \
    return set_field(c, &Config::name, value, [](int32_t v) { return v >= 1; });                 \
  }                                                                                              \
  extern "C" QMX_API qmx_status_t qmx_config_get_##name(const qmx_config_s* c, int32_t* out) {   \
    return get_field(c, &Config::name, out);                                                     \
  }
QMX_CONFIG_COUNT_FIELDS(QMX_DEFINE_COUNT)

#define QMX_DEFINE_POINTER(name, type)                                                           \
  extern "C" QMX_API qmx_status_t qmx_config_set_##name(qmx_config_s* c, type* value) {          \
    return set_field(c, &Config::name, value, [](type*) { return true; });                       \
  }                                                                                              \
  extern "C" QMX_API qmx_status_t qmx_config_get_##name(const qmx_config_s* c, void** out) {     \
    return get_field(c, &Config::name, out);                                                     \
  }
QMX_CONFIG_POINTER_FIELDS(QMX_DEFINE_POINTER)

extern "C" QMX_API qmx_status_t qmx_config_set_tol(qmx_config_s* c, double value) {
  // The comparison already turns away NaN, zero and negatives; isfinite is there for positive
  // infinity.
  return set_field(c, &Config::tol, value, [](double v) { return std::isfinite(v) && v > 0.0; });
}

extern "C" QMX_API qmx_status_t qmx_config_get_tol(const qmx_config_s* c, double* out) {
  return get_field(c, &Config::tol, out);
}
