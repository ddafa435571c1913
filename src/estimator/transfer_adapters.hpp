// Calibration transfer as fitted transforms: a map learnt from the spectra given as X to
// those given as the target domain, applied to new spectra. Direct standardization keeps a
// full map and a bias, piecewise direct standardization a banded map.
#pragma once

#include <memory>
#include <vector>

#include "estimator/adapter.hpp"
#include "estimator/fitted_transform.hpp"
#include "estimator/registry.hpp"

namespace qmx::estimator {

std::unique_ptr<Adapter> make_tr_ds(const MethodSpec& row);
std::unique_ptr<Adapter> make_tr_pds(const MethodSpec& row);

template <class T>
void destroy_result(T* result) {
  delete result;
}

// The part of a transfer kernel set common to both methods, from one core apply routine:
// a zeroed record, the apply (3 when the routine's values do not fill the output) and the
// deleter. The factories add fit, save and load. The core fits refuse a NaN or infinite cell
// of X or the target domain themselves, with the message of the extended-PLS frame.
template <class T>
FittedKernel<T> transfer_map(qmx_status_t (*apply_fn)(const T&, const qmx_matrix_view_t&, std::vector<double>&)) {
  FittedKernel<T> kernel;
  kernel.create = [](T** out, const Params&) {
    *out = new T{};
    return QMX_STATUS_OK;
  };
  kernel.apply = [apply_fn](const T* result, qmx_matrix_view_t X, qmx_matrix_view_t out) {
    std::vector<double> values;
    if (const qmx_status_t s = apply_fn(*result, X, values); s != QMX_STATUS_OK) return s;
    if (values.size() != static_cast<uint64_t>(out.rows) * static_cast<uint64_t>(out.cols)) {
      return QMX_STATUS_SHAPE_MISMATCH;
    }
    detail::copy_back(values, out);
    return QMX_STATUS_OK;
  };
  kernel.destroy = destroy_result<T>;
  kernel.finite_inputs = finite_in(kFiniteNone);
  return kernel;
}

}  // namespace qmx::estimator
