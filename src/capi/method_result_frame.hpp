// What every exported method-result wrapper shares: the opening checks, the guarded body
// that hands a container to the caller only after it is complete, the packing of entries
// with their shapes, and the in-sample predictions and errors several fits derive.
//
// A wrapper reads:
//   if (qmx_status_t s = open_frame(ctx, kName, out, {config, X, Y}); s != QMX_STATUS_OK) return s;
//   ... its own size (3) and value (1) tests ...
//   return fit_record<Record>(ctx, kName, out, [&](Record& rec) { fit }, [&](MethodResult& r, Record& rec) { pack });
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

#include "core/boundary.hpp"
#include "core/context.hpp"
#include "core/method_result.hpp"
#include "virazo/common.h"

namespace qmx::capi {

using core::Context;
using core::MethodResult;
using ResultHolder = std::unique_ptr<MethodResult>;

// The opening of every wrapper, in this order: a null `out` is 2 with the context left
// alone; *out is cleared; a null context is 2 without a message; a null among `required`
// is 2 with "null pointer in <name>". 0 when the call may go on.
qmx_status_t open_frame(Context* ctx, const char* name, MethodResult** out,
                        std::initializer_list<const void*> required) noexcept;

// Status 3 or 1 with `message` in the context: a wrapper's own size and value tests.
qmx_status_t refuse_shape(Context* ctx, const char* message) noexcept;
qmx_status_t refuse_value(Context* ctx, const char* message) noexcept;

namespace detail {
// Where a wrapper's guarded body starts: runs the test-only fault, if one is set.
void core_fault_point();
}  // namespace detail

// Runs `body(ResultHolder&)` under the exception policy `policy`. The body returns the
// algorithm's status unchanged, or 0 with a complete container in its holder; only then
// does the container reach *out. Whatever the body leaves in the holder on any other
// path is destroyed, so *out stays null.
template <class F>
qmx_status_t run_frame(Context* ctx, const char* name, MethodResult** out, core::Policy policy, F&& body) noexcept {
  return core::guarded(ctx, name, policy, [&]() -> qmx_status_t {
    detail::core_fault_point();
    ResultHolder result;
    if (const qmx_status_t s = body(result); s != QMX_STATUS_OK) return s;
    *out = result.release();
    return QMX_STATUS_OK;
  });
}

// The same under the policy of most wrappers, Policy::kNamed.
template <class F>
qmx_status_t run_frame(Context* ctx, const char* name, MethodResult** out, F&& body) noexcept {
  return run_frame(ctx, name, out, core::Policy::kNamed, std::forward<F>(body));
}

inline ResultHolder new_result() { return std::make_unique<MethodResult>(); }

// The body of a fit that fills a result record: `fit(record)` on a default record, and on
// success a new container that `pack(container, record)` fills.
template <class Record, class Fit, class Pack>
qmx_status_t fit_record(Context* ctx, const char* name, MethodResult** out, core::Policy policy, Fit&& fit,
                        Pack&& pack) noexcept {
  return run_frame(ctx, name, out, policy, [&](ResultHolder& result) {
    Record record;
    if (const qmx_status_t s = fit(record); s != QMX_STATUS_OK) return s;
    result = new_result();
    pack(*result, record);
    return QMX_STATUS_OK;
  });
}

template <class Record, class Fit, class Pack>
qmx_status_t fit_record(Context* ctx, const char* name, MethodResult** out, Fit&& fit, Pack&& pack) noexcept {
  return fit_record<Record>(ctx, name, out, core::Policy::kNamed, std::forward<Fit>(fit), std::forward<Pack>(pack));
}

// The one way a wrapper stores a double matrix: the values with their shape, which must
// hold them exactly. A shape that does not is a fault of the producer and throws
// std::logic_error, which the frame turns into 255.
void put_matrix(MethodResult& r, const char* name, std::vector<double> values, int64_t rows, int64_t cols);
// A 1 x L series or per-feature / per-target row.
void put_row(MethodResult& r, const char* name, std::vector<double> values);
void put_scalar(MethodResult& r, const char* name, double value);
// A count series twice: "name" as 1 x L doubles and "name_i64" as the integers.
void put_count_series(MethodResult& r, const char* name, std::vector<int64_t> counts);
// The same with L given by the producer (a record's count field), which must count the
// values exactly, as put_matrix requires of a shape.
void put_count_series(MethodResult& r, const char* name, std::vector<int64_t> counts, int64_t length);
// A row-major vector stored under "<prefix><index>" (index in decimal).
void put_indexed_matrix(MethodResult& r, const char* prefix, int64_t index, std::vector<double> values, int64_t rows,
                        int64_t cols);

// An unsigned seed echoed as a scalar: the nearest double, never a negative number.
inline double seed_echo(uint64_t seed) { return static_cast<double>(seed); }

// A scalar echo of a record field: 32- and 64-bit integers and doubles by value, seeds as
// the nearest double of their unsigned value.
struct Echo {
  const char* name;
  double value;
  Echo(const char* n, int32_t v) : name(n), value(static_cast<double>(v)) {}
  Echo(const char* n, int64_t v) : name(n), value(static_cast<double>(v)) {}
  Echo(const char* n, uint64_t v) : name(n), value(seed_echo(v)) {}
  Echo(const char* n, double v) : name(n), value(v) {}
};

inline void put_scalars(MethodResult& r, std::initializer_list<Echo> echoes) {
  for (const Echo& e : echoes) put_scalar(r, e.name, e.value);
}

// Index lists, masks and interval tables: int64 vectors without a shape.
inline void put_int64(MethodResult& r, const char* name, std::vector<int64_t> values) {
  r.int64_vectors.insert_or_assign(name, std::move(values));
}

// Fold ids, codes and offsets: int32 vectors without a shape.
inline void put_int32(MethodResult& r, const char* name, std::vector<int32_t> values) {
  r.int_vectors.insert_or_assign(name, std::move(values));
}

// Each value converted to the nearest double, in order.
std::vector<double> i64_to_double_vector(const std::vector<int64_t>& values);

// Root-mean-square of Y - predictions over every cell (predictions row-major with Y's
// shape), summed row by row and within a row by column; 0 when Y has no cells. Y may be
// F64 or F32 with any strides.
double in_sample_rmse(const std::vector<double>& predictions, const qmx_matrix_view_t& Y);

// predictions (rows(X) x q, row-major) = m_j + sum over k = 0 .. p-1 of (X[i, k] - c_k)
// coefficients[k q + j], the sum started at m_j and taken in increasing k; m_j is y_mean[j]
// and c_k x_mean[k], each 0 where the vector is short. X is read through its strides
// (F64 or F32). Reports rows = rows(X) and cols = q. X narrower than p columns or
// coefficients shorter than p q throw std::logic_error.
void predict_from_coefficients(const qmx_matrix_view_t& X, const std::vector<double>& coefficients,
                               const std::vector<double>& x_mean, const std::vector<double>& y_mean, int64_t p,
                               int64_t q, std::vector<double>& predictions, int64_t& rows, int64_t& cols);

// The five entries of a fit that returns only its coefficients and centres: "coefficients"
// (p x q), "x_mean" (1 x p), "y_mean" (1 x q), "predictions" (predict_from_coefficients on
// X) and "rmse" (in_sample_rmse against Y). The "affine_predictor" mark is the caller's.
void pack_affine_fit(MethodResult& r, std::vector<double> coefficients, std::vector<double> x_mean,
                     std::vector<double> y_mean, int64_t p, int64_t q, const qmx_matrix_view_t& X,
                     const qmx_matrix_view_t& Y);

// The affine entries of an estimator over blocks laid side by side ("affine_predictor",
// "coefficients" p x q with p the length of x_mean, "x_mean", "y_mean") and
// "block_coefficients_<k>": the rows of block k, w_k x q with w_k its view's column
// count. A block whose rows leave the coefficient matrix throws std::logic_error.
void set_multiblock_affine(MethodResult& r, const qmx_matrix_view_t* blocks, int32_t n_blocks,
                           const std::vector<double>& coefficients, const std::vector<double>& x_mean,
                           const std::vector<double>& y_mean, int64_t q);

}  // namespace qmx::capi

namespace qmx::testing {

// Test-only: `fault` (null to disarm) runs where every method-result wrapper's guarded body
// starts, before its core call, so a test can throw there and see how the wrapper's
// policy reports it.
void set_wrapper_core_fault(void (*fault)()) noexcept;

}  // namespace qmx::testing
