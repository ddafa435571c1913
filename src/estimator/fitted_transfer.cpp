// Transforms fitted from paired spectra towards a target domain (local centering, SAPS) or
// another instrument (direct, piecewise and robust direct standardization), and the
// per-column slope/bias line onto y.
#include <cmath>
#include <cstdint>
#include <vector>

#include "estimator/adapter_params.hpp"
#include "estimator/fitted_spectral.hpp"
#include "estimator/fitted_transform.hpp"
#include "preprocessing/advanced/advanced_transform.hpp"
#include "preprocessing/advanced/direct_standardization.hpp"
#include "preprocessing/advanced/local_snv.hpp"
#include "preprocessing/advanced/saps.hpp"
#include "preprocessing/advanced/slope_bias.hpp"
#include "preprocessing/typed_entries.hpp"
#include "virazo/advanced_alignment.h"
#include "virazo/advanced_transforms.h"

namespace qmx::estimator {

using namespace params;
namespace adv = qmx::pp::advanced;

namespace {

// ---- Slope/bias, one line per column ----

qmx_status_t slope_bias_create(SlopeBiasColumns** out, const Params&) {
  *out = new SlopeBiasColumns{};
  return QMX_STATUS_OK;
}

// Grows the list to `p` fresh handles; the first failing create stops it with its status.
qmx_status_t slope_bias_grow(SlopeBiasColumns* list, int64_t p) {
  list->columns.reserve(static_cast<size_t>(p));
  while (static_cast<int64_t>(list->columns.size()) < p) {
    qmx_pp_slope_bias_handle_t* handle = nullptr;
    if (const qmx_status_t s = qmx_domain_adaptation_slope_bias_create(&handle); s != QMX_STATUS_OK) return s;
    list->columns.push_back(handle);
  }
  return QMX_STATUS_OK;
}

// Column j regressed on y (n values, X's rows), in column order; the first refusal (7 for
// a column without spread, named in ctx) ends the fit, and the adapter then discards the
// partly fitted list. X and y are finite (the adapter refused them otherwise): each line is the
// one qmx_domain_adaptation_slope_bias_fit gives, with y's unit measured once and each
// column's while it is copied.
qmx_status_t slope_bias_fit(qmx_context_s* ctx, SlopeBiasColumns* list, const double* y, int64_t n,
                            qmx_matrix_view_t X) {
  const int64_t p = X.cols;
  if (const qmx_status_t s = slope_bias_grow(list, p); s != QMX_STATUS_OK) return s;
  const auto* x = static_cast<const double*>(X.data);
  const numerics::DataUnit y_unit = numerics::data_unit(y, static_cast<size_t>(n));
  std::vector<double> column(static_cast<size_t>(n));
  for (int64_t j = 0; j < p; ++j) {
    double largest = 0.0;
    for (int64_t i = 0; i < n; ++i) {
      const double v = x[i * p + j];
      column[static_cast<size_t>(i)] = v;
      largest = std::fabs(v) > largest ? std::fabs(v) : largest;
    }
    // Without rows the entry point gives the refusal.
    adv::SlopeBiasRefusal why = adv::SlopeBiasRefusal::kNone;
    const qmx_status_t s =
        n < 1 ? qmx_domain_adaptation_slope_bias_fit(list->columns[static_cast<size_t>(j)], column.data(), y, n)
              : adv::slope_bias_fit_in_units(list->columns[static_cast<size_t>(j)], column.data(),
                                             numerics::data_unit_of(largest), y, y_unit, n, &why);
    if (why == adv::SlopeBiasRefusal::kNoSpread) {
      core::set_errorf(ctx, "slope / bias correction: X column %lld has no spread to fit a line onto y",
                       static_cast<long long>(j));
    } else if (why == adv::SlopeBiasRefusal::kLineOutOfRange) {
      core::set_errorf(ctx, "slope / bias correction: the line of X column %lld onto y is beyond the doubles",
                       static_cast<long long>(j));
    }
    if (s != QMX_STATUS_OK) return s;
  }
  return QMX_STATUS_OK;
}

// slope_j x + bias_j column by column. No rows, or no columns, writes nothing: the kernel
// would refuse the empty scratch columns.
qmx_status_t slope_bias_apply(const SlopeBiasColumns* list, qmx_matrix_view_t X, qmx_matrix_view_t out) {
  const int64_t n = X.rows;
  const int64_t p = X.cols;
  if (n < 1 || p < 1) return QMX_STATUS_OK;
  const auto* x = static_cast<const double*>(X.data);
  auto* o = static_cast<double*>(out.data);
  std::vector<double> column(static_cast<size_t>(n));
  std::vector<double> line(static_cast<size_t>(n));
  for (int64_t j = 0; j < p; ++j) {
    for (int64_t i = 0; i < n; ++i) column[static_cast<size_t>(i)] = x[i * p + j];
    const qmx_status_t s =
        qmx_domain_adaptation_slope_bias_transform(list->columns[static_cast<size_t>(j)], column.data(), n, line.data());
    if (s != QMX_STATUS_OK) return s;
    for (int64_t i = 0; i < n; ++i) o[i * p + j] = line[static_cast<size_t>(i)];
  }
  return QMX_STATUS_OK;
}

qmx_status_t slope_bias_save(const SlopeBiasColumns* list, qmx_state_writer_s* writer) {
  for (const qmx_pp_slope_bias_handle_t* handle : list->columns) {
    if (const qmx_status_t s = adv::slope_bias_state_save(handle, writer); s != QMX_STATUS_OK) return s;
  }
  return QMX_STATUS_OK;
}

// Slope and bias of each of the p columns. Every column takes 16 bytes, so a width the bytes
// left cannot hold is refused before any handle is made for it.
qmx_status_t slope_bias_load(SlopeBiasColumns* list, qmx_state_reader_s* reader, int64_t p) {
  if (p > adv::words_left(reader) / 2) return QMX_STATUS_CORRUPT_BUFFER;
  if (const qmx_status_t s = slope_bias_grow(list, p); s != QMX_STATUS_OK) return s;
  for (qmx_pp_slope_bias_handle_t* handle : list->columns) {
    if (const qmx_status_t s = adv::slope_bias_state_load(handle, reader, p); s != QMX_STATUS_OK) return s;
  }
  return QMX_STATUS_OK;
}

}  // namespace

void destroy_slope_bias(SlopeBiasColumns* list) noexcept {
  if (list == nullptr) return;
  for (qmx_pp_slope_bias_handle_t* handle : list->columns) qmx_domain_adaptation_slope_bias_destroy(handle);
  delete list;
}

// ---- Target-domain transforms --------------------------------------------------------------

std::unique_ptr<Adapter> make_tr_local_centering(const MethodSpec&) {
  FittedKernel<qmx_pp_local_centering_handle_t> kernel =
      typed_state(fit_on_x_and_target(qmx_transform_local_centering_fit), qmx_transform_local_centering_transform_result,
                  qmx_transform_local_centering_destroy, adv::local_centering_state_save,
                  adv::local_centering_state_load);
  kernel.create = [](qmx_pp_local_centering_handle_t** out, const Params&) {
    return qmx_transform_local_centering_create(out);
  };
  kernel.finite_inputs = finite_in(kFiniteX | kFiniteTarget);
  return make_fitted(std::move(kernel));
}

// "n_components" and "fit_intercept" are not saved: they fix the shapes a block must have.
std::unique_ptr<Adapter> make_tr_saps(const MethodSpec&) {
  FittedKernel<qmx_pp_saps_handle_t> kernel =
      typed_state(fit_on_x_and_target(adv::saps_fit, "SAPS principal direction"),
                  qmx_transform_saps_transform_result, qmx_transform_saps_destroy, adv::saps_state_save,
                  adv::saps_state_load);
  kernel.create = [](qmx_pp_saps_handle_t** out, const Params& p) {
    const double ridge = real(p, "ridge");
    const int32_t fit_intercept = flag(p, "fit_intercept");
    const double score_weight = real(p, "score_weight");
    const int32_t n_components = i32(p, "n_components");
    return qmx_transform_saps_create(out, n_components, score_weight, fit_intercept, ridge);
  };
  kernel.finite_inputs = finite_in(kFiniteX | kFiniteTarget);
  return make_fitted(std::move(kernel));
}

// ---- Calibration transfer --------------------------------------------------------------------

// "fit_intercept" and "window_size" are not saved: they fix the shapes a block must have.
std::unique_ptr<Adapter> make_tr_direct_standardization(const MethodSpec&) {
  FittedKernel<qmx_pp_direct_standardization_handle_t> kernel =
      typed_state(fit_on_x_and_target(qmx_domain_adaptation_direct_standardization_fit),
                  qmx_domain_adaptation_direct_standardization_transform,
                  qmx_domain_adaptation_direct_standardization_destroy, adv::direct_standardization_state_save,
                  adv::direct_standardization_state_load);
  kernel.create = [](qmx_pp_direct_standardization_handle_t** out, const Params& p) {
    return qmx_domain_adaptation_direct_standardization_create(out, flag(p, "fit_intercept"), real(p, "ridge"));
  };
  kernel.finite_inputs = finite_in(kFiniteX | kFiniteTarget);
  return make_fitted(std::move(kernel));
}

std::unique_ptr<Adapter> make_tr_piecewise_direct_standardization(const MethodSpec&) {
  FittedKernel<qmx_pp_piecewise_direct_standardization_handle_t> kernel =
      typed_state(fit_on_x_and_target(qmx_domain_adaptation_piecewise_direct_standardization_fit),
                  qmx_domain_adaptation_piecewise_direct_standardization_transform,
                  qmx_domain_adaptation_piecewise_direct_standardization_destroy,
                  adv::piecewise_direct_standardization_state_save, adv::piecewise_direct_standardization_state_load);
  kernel.create = [](qmx_pp_piecewise_direct_standardization_handle_t** out, const Params& p) {
    const int32_t window_size = i32(p, "window_size");
    return qmx_domain_adaptation_piecewise_direct_standardization_create(out, window_size, flag(p, "fit_intercept"),
                                                                         real(p, "ridge"));
  };
  kernel.finite_inputs = finite_in(kFiniteX | kFiniteTarget);
  return make_fitted(std::move(kernel));
}

std::unique_ptr<Adapter> make_tr_robust_direct_standardization(const MethodSpec&) {
  FittedKernel<qmx_pp_robust_direct_standardization_handle_t> kernel =
      typed_state(fit_on_x_and_target(qmx_domain_adaptation_robust_direct_standardization_fit),
                  qmx_domain_adaptation_robust_direct_standardization_transform,
                  qmx_domain_adaptation_robust_direct_standardization_destroy,
                  adv::robust_direct_standardization_state_save, adv::robust_direct_standardization_state_load);
  kernel.create = [](qmx_pp_robust_direct_standardization_handle_t** out, const Params& p) {
    const int32_t max_iter = i32(p, "max_iter");
    return qmx_domain_adaptation_robust_direct_standardization_create(out, flag(p, "fit_intercept"), real(p, "ridge"),
                                                                      real(p, "trim_quantile"), max_iter);
  };
  kernel.finite_inputs = finite_in(kFiniteX | kFiniteTarget);
  return make_fitted(std::move(kernel));
}

std::unique_ptr<Adapter> make_tr_slope_bias(const MethodSpec&) {
  return make_fitted<SlopeBiasColumns>({
      .create = slope_bias_create,
      .fit = on_x_and_univariate_y<SlopeBiasColumns>("slope / bias correction needs a univariate y", slope_bias_fit),
      .apply = slope_bias_apply,
      .destroy = destroy_slope_bias,
      .save = slope_bias_save,
      .load = slope_bias_load,
      .finite_inputs = finite_in(kFiniteX | kFiniteY),
  });
}

}  // namespace qmx::estimator
