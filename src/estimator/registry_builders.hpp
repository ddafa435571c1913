// Compile-time builders of the registry rows and their parameters, so that each parameter
// reads as one short expression. Only the registry table includes this header.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

#include "estimator/registry.hpp"

namespace qmx::estimator::table {

inline constexpr double kOpen = std::numeric_limits<double>::quiet_NaN();

// Doubles reach the default templates as their bit patterns: not every compiler that builds
// this project takes a double as a template argument.
constexpr uint64_t f64(double v) { return std::bit_cast<uint64_t>(v); }

// Default values live in one static array per distinct list. The trailing element keeps an
// empty default list non-null, which marks the parameter's family.
template <int64_t... V>
struct IntList {
  static constexpr int64_t values[sizeof...(V) + 1] = {V..., 0};
};
template <uint64_t... Bits>
struct DoubleList {
  static constexpr double values[sizeof...(Bits) + 1] = {std::bit_cast<double>(Bits)..., 0.0};
};
inline constexpr double kNaNDefault[] = {std::numeric_limits<double>::quiet_NaN()};
// Enum defaults are choice indices.
inline constexpr int64_t kChoiceIndices[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

constexpr MethodParamSpec base(const char* name, qmx_method_param_type_t type, double min, double max) {
  return MethodParamSpec{name, type, 0, nullptr, nullptr, 0, min, max, nullptr, 0, 0, 0};
}

template <int64_t... V>
constexpr MethodParamSpec with_ints(MethodParamSpec p) {
  p.has_default = 1;
  p.default_ints = IntList<V...>::values;
  p.default_count = sizeof...(V);
  return p;
}

template <uint64_t... Bits>
constexpr MethodParamSpec with_doubles(MethodParamSpec p) {
  p.has_default = 1;
  p.default_doubles = DoubleList<Bits...>::values;
  p.default_count = sizeof...(Bits);
  return p;
}

template <int64_t V>
constexpr MethodParamSpec integer(const char* name, double min = kOpen, double max = kOpen) {
  return with_ints<V>(base(name, QMX_METHOD_PARAM_INT, min, max));
}
// real<f64(1e-3)>("tol", 0.0): a double with default 1e-3 and no upper bound.
template <uint64_t Bits>
constexpr MethodParamSpec real(const char* name, double min = kOpen, double max = kOpen) {
  return with_doubles<Bits>(base(name, QMX_METHOD_PARAM_DOUBLE, min, max));
}
template <int64_t V>
constexpr MethodParamSpec boolean(const char* name) {
  static_assert(V == 0 || V == 1);
  return with_ints<V>(base(name, QMX_METHOD_PARAM_BOOL, kOpen, kOpen));
}
template <int64_t... V>
constexpr MethodParamSpec int_array(const char* name, double min = kOpen, double max = kOpen) {
  return with_ints<V...>(base(name, QMX_METHOD_PARAM_INT_ARRAY, min, max));
}
template <uint64_t... Bits>
constexpr MethodParamSpec double_array(const char* name, double min = kOpen, double max = kOpen) {
  return with_doubles<Bits...>(base(name, QMX_METHOD_PARAM_DOUBLE_ARRAY, min, max));
}

// A double whose default is NaN, meaning "not given".
constexpr MethodParamSpec real_nan(const char* name) {
  MethodParamSpec p = base(name, QMX_METHOD_PARAM_DOUBLE, kOpen, kOpen);
  p.has_default = 1;
  p.default_doubles = kNaNDefault;
  p.default_count = 1;
  return p;
}

// An optional random seed: reported as having no default, resolving to 0 when unset.
constexpr MethodParamSpec seed(const char* name) {
  MethodParamSpec p = integer<0>(name, 0);
  p.default_is_null = 1;
  return p;
}

// The default is given by its text; a text that is not a choice fails to compile.
template <size_t N>
consteval MethodParamSpec enumeration(const char* name, const char* const (&choices)[N],
                                      std::string_view default_choice) {
  static_assert(N >= 1 && N <= std::size(kChoiceIndices));
  size_t index = N;
  for (size_t c = 0; c < N; ++c) {
    if (std::string_view(choices[c]) == default_choice) {
      index = c;
      break;
    }
  }
  if (index == N) throw "enum default is not one of its choices";
  MethodParamSpec p = base(name, QMX_METHOD_PARAM_ENUM, kOpen, kOpen);
  p.has_default = 1;
  p.default_ints = &kChoiceIndices[index];
  p.default_count = 1;
  p.choices = choices;
  p.n_choices = static_cast<int32_t>(N);
  return p;
}

constexpr MethodParamSpec required_integer(const char* name, double min = kOpen, double max = kOpen) {
  return base(name, QMX_METHOD_PARAM_INT, min, max);
}
constexpr MethodParamSpec required_int_array(const char* name, double min = kOpen, double max = kOpen) {
  return base(name, QMX_METHOD_PARAM_INT_ARRAY, min, max);
}
constexpr MethodParamSpec required_double_array(const char* name, double min = kOpen, double max = kOpen) {
  return base(name, QMX_METHOD_PARAM_DOUBLE_ARRAY, min, max);
}

constexpr MethodParamSpec recorded(MethodParamSpec p) {
  p.recorded = 1;
  return p;
}

// The nine fit-input requirement codes by name; unnamed inputs are refused (code 0).
struct Inputs {
  int32_t y = kInputNone;
  int32_t labels = kInputNone;
  int32_t sample_weight = kInputNone;
  int32_t groups = kInputNone;
  int32_t feature_groups = kInputNone;
  int32_t blocks = kInputNone;
  int32_t axis = kInputNone;
  int32_t target_domain = kInputNone;
  int32_t fold_ids = kInputNone;
};

constexpr MethodSpec row(const char* id, const char* fq_name, int32_t kind, uint32_t roles, Inputs in,
                         const char* state_format, const MethodParamSpec* params, int32_t n_params, AdapterFactory make,
                         ProcedureRun run) {
  return MethodSpec{id,
                    fq_name,
                    kind,
                    roles,
                    params,
                    n_params,
                    {in.y, in.labels, in.sample_weight, in.groups, in.feature_groups, in.blocks, in.axis,
                     in.target_domain, in.fold_ids},
                    state_format,
                    make,
                    run};
}

template <size_t N>
constexpr MethodSpec estimator(const char* id, const char* fq_name, uint32_t roles, Inputs in, const char* state_format,
                               const MethodParamSpec (&params)[N], AdapterFactory make) {
  return row(id, fq_name, kKindEstimator, roles, in, state_format, params, static_cast<int32_t>(N), make, nullptr);
}
constexpr MethodSpec estimator(const char* id, const char* fq_name, uint32_t roles, Inputs in, const char* state_format,
                               AdapterFactory make) {
  return row(id, fq_name, kKindEstimator, roles, in, state_format, nullptr, 0, make, nullptr);
}

template <size_t N>
constexpr MethodSpec procedure(const char* id, const char* fq_name, uint32_t roles, Inputs in,
                               const MethodParamSpec (&params)[N], ProcedureRun run) {
  return row(id, fq_name, kKindProcedure, roles, in, "", params, static_cast<int32_t>(N), nullptr, run);
}
constexpr MethodSpec procedure(const char* id, const char* fq_name, uint32_t roles, Inputs in, ProcedureRun run) {
  return row(id, fq_name, kKindProcedure, roles, in, "", nullptr, 0, nullptr, run);
}

}  // namespace qmx::estimator::table
