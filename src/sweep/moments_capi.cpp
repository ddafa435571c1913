// The low-level moments C interface: moment statistics in and out of method-result
// containers under fixed entry names.
#include <any>
#include <memory>
#include <string_view>
#include <utility>

#include "core/alloc.hpp"
#include "core/boundary.hpp"
#include "core/method_result.hpp"
#include "sweep/moment_stats.hpp"
#include "sweep/ridge_moments.hpp"
#include "virazo/lowlevel_moments.h"

namespace {

using qmx::core::Context;
using qmx::core::MethodResult;
using qmx::core::MomentStats;

// The raw entries are sums about the origin, formed from the record's sums and its reference
// rows where they are written; the centred entries are the record's own. The container also
// keeps the reference rows and the column sums about them, from which, with the centred
// entries, a subtraction of containers takes the sums about the rows again (see
// unpack_moment_stats).
void pack_moment_stats(MomentStats& stats, MethodResult& result) {
  MomentStats kept;
  kept.n = stats.n;
  kept.p = stats.p;
  kept.q = stats.q;
  kept.x_shift = stats.x_shift;
  kept.y_shift = stats.y_shift;
  kept.x_sum = stats.x_sum;
  kept.y_sum = stats.y_sum;
  qmx::core::move_moments_about(stats, {}, {});
  result.set_double_matrix("x_sum", std::move(stats.x_sum), 1, stats.p);
  result.set_double_matrix("y_sum", std::move(stats.y_sum), 1, stats.q);
  result.set_double_matrix("xtx", std::move(stats.xtx), stats.p, stats.p);
  result.set_double_matrix("xty", std::move(stats.xty), stats.p, stats.q);
  result.set_double_matrix("yty", std::move(stats.yty), stats.q, stats.q);
  result.set_double_matrix("x_mean", std::move(stats.x_mean), 1, stats.p);
  result.set_double_matrix("y_mean", std::move(stats.y_mean), 1, stats.q);
  result.set_double_matrix("cxx", std::move(stats.cxx), stats.p, stats.p);
  result.set_double_matrix("cxy", std::move(stats.cxy), stats.p, stats.q);
  result.set_double_matrix("cyy", std::move(stats.cyy), stats.q, stats.q);
  result.scalars["n_samples"] = static_cast<double>(stats.n);
  result.scalars["n_features"] = static_cast<double>(stats.p);
  result.scalars["n_targets"] = static_cast<double>(stats.q);
  result.producer_state = std::move(kept);
}

// A centred entry of the expected shape, or null.
const std::vector<double>* centred_entry(const MethodResult& result, const char* name, int64_t rows, int64_t cols) {
  const auto matrix = result.double_matrices.find(std::string_view(name));
  const auto shape = result.shapes.find(std::string_view(name));
  if (matrix == result.double_matrices.end() || shape == result.shapes.end() || shape->second.first != rows ||
      shape->second.second != cols || matrix->second.size() != qmx::core::element_count(rows, cols)) {
    return nullptr;
  }
  return &matrix->second;
}

// S(a, b) = C(a, b) + (sa[a] sb[b]) (1/n): the sums about the reference rows that centring
// turned into C.
std::vector<double> uncentred(const std::vector<double>& C, const std::vector<double>& sa,
                              const std::vector<double>& sb, double inv_n) {
  std::vector<double> S(C.size());
  const size_t cols = sb.size();
  for (size_t a = 0; a < sa.size(); ++a)
    for (size_t b = 0; b < cols; ++b) S[a * cols + b] = C[a * cols + b] + (sa[a] * sb[b]) * inv_n;
  return S;
}

// Where a container of this interface still holds exactly what it was written with (its raw
// column sums those formed from the reference rows and column sums it keeps, its centred
// entries in place), the record about the reference rows: the column sums kept, and the
// cross-products the centred entries and those sums give, without what forming sums about
// the origin rounded off. `raw` holds the counts and raw entries read; false otherwise.
bool kept_record(const MethodResult& result, const MomentStats& raw, MomentStats& out) {
  const auto* kept = std::any_cast<MomentStats>(&result.producer_state);
  if (kept == nullptr || kept->n != raw.n || kept->p != raw.p || kept->q != raw.q) return false;
  const int64_t p = raw.p, q = raw.q;
  const double n = static_cast<double>(raw.n);
  const std::vector<double> u = qmx::core::shift_towards(kept->x_shift, {}, p);
  const std::vector<double> v = qmx::core::shift_towards(kept->y_shift, {}, q);
  for (int64_t k = 0; k < p; ++k) {
    if (!(kept->x_sum[k] - n * u[k] == raw.x_sum[k])) return false;
  }
  for (int64_t j = 0; j < q; ++j) {
    if (!(kept->y_sum[j] - n * v[j] == raw.y_sum[j])) return false;
  }
  const std::vector<double>* cxx = centred_entry(result, "cxx", p, p);
  const std::vector<double>* cxy = centred_entry(result, "cxy", p, q);
  const std::vector<double>* cyy = centred_entry(result, "cyy", q, q);
  if (cxx == nullptr || cxy == nullptr || cyy == nullptr) return false;
  const double inv_n = 1.0 / n;
  MomentStats next;
  next.n = raw.n;
  next.p = p;
  next.q = q;
  next.x_shift = kept->x_shift;
  next.y_shift = kept->y_shift;
  next.x_sum = kept->x_sum;
  next.y_sum = kept->y_sum;
  next.xtx = uncentred(*cxx, next.x_sum, next.x_sum, inv_n);
  next.xty = uncentred(*cxy, next.x_sum, next.y_sum, inv_n);
  next.yty = uncentred(*cyy, next.y_sum, next.y_sum, inv_n);
  out = std::move(next);
  return true;
}

// One raw entry of the expected shape, copied into `out`.
qmx_status_t read_moment_matrix(Context* ctx, const MethodResult& result, const char* name, int64_t rows, int64_t cols,
                                std::vector<double>& out) {
  const auto matrix = result.double_matrices.find(std::string_view(name));
  const auto shape = result.shapes.find(std::string_view(name));
  if (matrix == result.double_matrices.end() || shape == result.shapes.end()) {
    qmx::core::set_error(ctx, "moment result missing required matrix");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (shape->second.first != rows || shape->second.second != cols) {
    qmx::core::set_error(ctx, "moment result matrix has incompatible shape");
    return QMX_STATUS_SHAPE_MISMATCH;
  }
  int64_t count = 0;
  if (!qmx::core::checked_mul(rows, cols, &count) || matrix->second.size() != static_cast<uint64_t>(count)) {
    qmx::core::set_error(ctx, "moment result matrix has inconsistent storage size");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  out = matrix->second;
  return QMX_STATUS_OK;
}

// The counts and the raw part of a moment result; the centred entries are not read, since
// every consumer recomputes them, except where the container is one this interface wrote as
// it was written: the record is then the sums about its reference rows (kept_record), so
// that records of the same data subtract exactly; otherwise it is the raw entries, sums
// about the origin.
qmx_status_t unpack_moment_stats(Context* ctx, const MethodResult* result, MomentStats& stats) {
  if (result == nullptr) {
    qmx::core::set_error(ctx, "null moment result");
    return QMX_STATUS_NULL_POINTER;
  }
  for (auto [name, count] :
       {std::pair{"n_samples", &stats.n}, std::pair{"n_features", &stats.p}, std::pair{"n_targets", &stats.q}}) {
    if (const qmx_status_t s = qmx::core::read_int64_scalar(ctx, result, name, *count); s != QMX_STATUS_OK) return s;
  }
  if (stats.n <= 0 || stats.p <= 0 || stats.q <= 0) {
    qmx::core::set_error(ctx, "moment result has non-positive dimensions");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  const struct {
    const char* name;
    int64_t rows;
    int64_t cols;
    std::vector<double>* field;
  } raw[] = {
      {"x_sum", 1, stats.p, &stats.x_sum},   {"y_sum", 1, stats.q, &stats.y_sum},
      {"xtx", stats.p, stats.p, &stats.xtx}, {"xty", stats.p, stats.q, &stats.xty},
      {"yty", stats.q, stats.q, &stats.yty},
  };
  for (const auto& entry : raw) {
    if (const qmx_status_t s = read_moment_matrix(ctx, *result, entry.name, entry.rows, entry.cols, *entry.field);
        s != QMX_STATUS_OK) {
      return s;
    }
  }
  kept_record(*result, stats, stats);
  return QMX_STATUS_OK;
}

// The frame of the three entries: out-pointer, context and input checks, then `core`
// fills a record that becomes the new moment result. *out is set only on success.
template <class Core>
qmx_status_t moments_entry(qmx_context_s* ctx, const char* name, bool inputs_present, qmx_method_result_s** out,
                           Core&& core) {
  if (out == nullptr) return QMX_STATUS_NULL_POINTER;
  *out = nullptr;
  if (ctx == nullptr) return QMX_STATUS_NULL_POINTER;
  if (!inputs_present) {
    ctx->set_errorf("null pointer in %s", name);
    return QMX_STATUS_NULL_POINTER;
  }
  return qmx::core::guarded(ctx, name, qmx::core::Policy::kNamedWithText, [&] {
    MomentStats stats;
    if (const qmx_status_t s = core(stats); s != QMX_STATUS_OK) return s;
    auto result = std::make_unique<MethodResult>();
    pack_moment_stats(stats, *result);
    *out = result.release();
    return QMX_STATUS_OK;
  });
}

}  // namespace

extern "C" QMX_API qmx_status_t qmx_lowlevel_moments_compute(qmx_context_s* ctx, const qmx_matrix_view_t* X,
                                                             const qmx_matrix_view_t* Y, qmx_method_result_s** out) {
  return moments_entry(ctx, "qmx_lowlevel_moments_compute", X != nullptr && Y != nullptr, out,
                       [&](MomentStats& stats) {
                         // A record of this interface stands alone and may be downdated by any
                         // subset: about its rows' mean, so that its centred part keeps eps of
                         // itself whatever row comes first.
                         qmx::core::SumsAbout about;
                         about.own_mean = true;
                         return qmx::core::compute_moments(ctx, *X, *Y, stats, about);
                       });
}

extern "C" QMX_API qmx_status_t qmx_lowlevel_moments_subset_compute(qmx_context_s* ctx, const qmx_matrix_view_t* X,
                                                                    const qmx_matrix_view_t* Y,
                                                                    const int64_t* row_indices, uint64_t n_indices,
                                                                    qmx_method_result_s** out) {
  return moments_entry(
      ctx, "qmx_lowlevel_moments_subset_compute", X != nullptr && Y != nullptr, out, [&](MomentStats& stats) {
        qmx::core::SumsAbout about;
        about.listed_first = true;
        about.own_mean = true;
        return qmx::core::compute_moments_subset(ctx, *X, *Y, row_indices, static_cast<int64_t>(n_indices), stats,
                                                 about);
      });
}

extern "C" QMX_API qmx_status_t qmx_lowlevel_moments_subtract(qmx_context_s* ctx, const qmx_method_result_s* full,
                                                              const qmx_method_result_s* held_out,
                                                              qmx_method_result_s** out) {
  return moments_entry(ctx, "qmx_lowlevel_moments_subtract", full != nullptr && held_out != nullptr, out,
                       [&](MomentStats& stats) {
                         MomentStats a;
                         MomentStats b;
                         if (const qmx_status_t s = unpack_moment_stats(ctx, full, a); s != QMX_STATUS_OK) return s;
                         if (const qmx_status_t s = unpack_moment_stats(ctx, held_out, b); s != QMX_STATUS_OK) {
                           return s;
                         }
                         return qmx::core::downdate_moments(ctx, a, b, stats);
                       });
}
