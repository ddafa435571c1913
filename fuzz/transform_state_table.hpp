// The fitted transform methods whose 'TST1' blocks the transform-state fuzz targets load,
// each with a few parameter sets. A block comes from a caller by way of the estimator
// container, together with parameters the caller chose, so the adapter's load_state with
// any of its parameter sets is a decoder of caller bytes.
//
// Input layout shared by the targets and the seed generator: byte 0 picks the method
// (modulo the table size), byte 1 its parameter set (modulo the method's count), and the
// rest is the block. Seeds are blocks of the methods fitted on the kernel-state table's data
// (its paired target matrix as the target domain).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "../tests/estimator/method_settings.hpp"
#include "estimator/adapter.hpp"
#include "estimator/registry.hpp"
#include "virazo.h"

namespace transform_state {

using estimator_test::doubles;
using estimator_test::Settings;

inline constexpr size_t kHeaderBytes = 2;

struct Method {
  const char* id;
  std::vector<Settings> parameter_sets;
};

// A reference (and weights) of the seed data's width.
inline const std::vector<double> kReference = {1.0, 1.1, 1.25, 1.3, 1.5, 1.55, 1.7, 1.8};

// Append only: a seed file names its row and parameter set by index. The resampler's
// targets lie within the seed data's axis, 1000 .. 1014.
inline const std::vector<Method>& methods() {
  static const std::vector<Method> table = {
      {"preprocessing.scaling.standard_scale",
       {{}, {{"with_mean", 0}}, {{"with_std", 0}}, {{"with_mean", 0}, {"with_std", 0}}}},
      {"preprocessing.scaling.simple_scale", {{}}},
      {"preprocessing.scaling.normalize", {{}, {{"feature_min", 0.0}, {"feature_max", 1.0}}}},
      {"preprocessing.scaling.baseline", {{}}},
      {"preprocessing.scaling.log_transform", {{}, {{"base", 10.0}, {"offset", 0.5}, {"auto_offset", 0}}}},
      {"preprocessing.derivatives.derivate", {{{"order", 1}}, {{"order", 3}, {"delta", 0.5}}}},
      {"preprocessing.specialized.fck_static",
       {{{"kernel_size", 5}, doubles("alphas", {0.5, 1.0}), doubles("sigmas", {1.5})},
        {{"kernel_size", 3}, doubles("alphas", {0.25}), doubles("sigmas", {1.0, 2.0, 4.0})}}},
      {"preprocessing.resampling.range_discretizer", {{doubles("edges", {1.2, 1.5, 1.9})}, {doubles("edges", {})}}},
      {"preprocessing.resampling.kbins_discretizer",
       {{{"n_bins", 4}}, {{"n_bins", 3}, {"strategy", 0, "quantile"}}}},
      {"preprocessing.resampling.resampler",
       {{{"tgt_n", 6}, {"tgt_min", 1001.0}, {"tgt_step", 2.5}},
        {{"method", 0, "nearest"}, {"use_crop", 1}, {"crop_min", 1002.0}, {"crop_max", 1010.0}},
        {{"method", 0, "cubic"}, doubles("target_wavelengths", {1003.0, 1005.5, 1011.0})}}},
      {"preprocessing.orthogonalization.epo", {{}, {{"scale", 0}}}},
      {"preprocessing.orthogonalization.osc", {{{"n_components", 2}}, {{"n_components", 1}, {"scale", 0}}}},
      {"preprocessing.feature_selection.flexible_pca", {{{"n_components", 3.0}}, {{"n_components", 0.9}}}},
      {"preprocessing.feature_selection.flexible_svd", {{{"n_components", 2.0}}, {{"n_components", 0.95}}}},
      {"preprocessing.wavelets.wavelet_pca", {{{"max_level", 2}, {"n_components", 3.0}}}},
      {"preprocessing.wavelets.wavelet_svd",
       {{{"family", 0, "sym4"}, {"mode", 0, "symmetric"}, {"max_level", 3}, {"n_components", 0.9}}}},
      // Reference scatter corrections and the SNV family; references of the seed width, 8.
      {"preprocessing.scatter.msc", {{}}},
      {"preprocessing.scatter.emsc", {{{"degree", 1}}, {{"degree", 3}}}},
      {"preprocessing.scatter.localized_msc",
       {{{"window_size", 3}}, {{"window_size", 5}, doubles("reference", kReference)}}},
      {"preprocessing.scatter.piecewise_msc",
       {{{"window_size", 3}}, {{"window_size", 4}, doubles("reference", kReference)}}},
      {"preprocessing.scatter.piecewise_snv", {{{"window_size", 3}, {"ddof", 1}}, {{"window_size", 1}}}},
      {"preprocessing.scatter.weighted_snv", {{}, {doubles("weights", kReference), {"ddof", 1}}}},
      {"preprocessing.scatter.vsn", {{}}},
      // Towards a target domain (seeds fitted on the seed data's paired target).
      {"preprocessing.scatter.local_centering", {{}}},
      {"preprocessing.baselines.saps",
       {{{"n_components", 2}}, {{"n_components", 3}, {"fit_intercept", 0}, {"ridge", 0.1}}}},
      // Along the wavelength axis.
      {"selection.interval", {{{"interval_size", 3}}, {{"interval_size", 4}, {"step", 2}}}},
      {"preprocessing.alignment.cow_align",
       {{{"interval_size", 4}, {"max_shift", 1}}, {doubles("reference", kReference)}}},
      {"preprocessing.alignment.dtw_align", {{}, {doubles("reference", kReference)}}},
      {"preprocessing.alignment.icoshift_align", {{{"interval_size", 4}, {"max_shift", 2}}}},
      {"preprocessing.alignment.xcorr_align", {{{"max_shift", 2}}, {doubles("reference", kReference), {"max_shift", 1}}}},
      // Calibration transfer.
      {"preprocessing.transfer.direct_standardization", {{}, {{"fit_intercept", 0}, {"ridge", 0.1}}}},
      {"preprocessing.transfer.piecewise_direct_standardization",
       {{{"window_size", 3}}, {{"window_size", 1}, {"fit_intercept", 0}}}},
      {"preprocessing.transfer.robust_direct_standardization",
       {{{"ridge", 0.1}}, {{"fit_intercept", 0}, {"ridge", 0.1}, {"max_iter", 1}}}},
      {"preprocessing.transfer.slope_bias", {{}}},
  };
  return table;
}

struct ParamsDeleter {
  void operator()(qmx_params_s* p) const noexcept { qmx_params_destroy(p); }
};
using ParamsPtr = std::unique_ptr<qmx_params_s, ParamsDeleter>;

// The parameter set, built through the exported setters; the table's values are valid.
inline ParamsPtr make_params(const Method& m, const Settings& settings) {
  qmx_params_s* raw = nullptr;
  if (qmx_params_create(nullptr, qmx::estimator::method_index(m.id), &raw) != QMX_STATUS_OK) std::abort();
  ParamsPtr params(raw);
  for (const auto& s : settings) {
    if (estimator_test::set_one(params.get(), s) != QMX_STATUS_OK) std::abort();
  }
  return params;
}

inline std::unique_ptr<qmx::estimator::Adapter> make_adapter(const Method& m) {
  const qmx::estimator::MethodSpec& row = qmx::estimator::kMethods[qmx::estimator::method_index(m.id)];
  return row.make(row);
}

// An input split into its method, parameter set and block; false when shorter than the
// header.
struct Input {
  const Method* method;
  const Settings* settings;
  qmx::estimator::StateBlock block;
};

inline bool parse_input(const uint8_t* data, size_t size, Input* in) {
  if (size < kHeaderBytes) return false;
  const Method& m = methods()[data[0] % methods().size()];
  in->method = &m;
  in->settings = &m.parameter_sets[data[1] % m.parameter_sets.size()];
  in->block = qmx::estimator::StateBlock{qmx::estimator::state_tag("TST1"),
                                         std::vector<uint8_t>(data + kHeaderBytes, data + size)};
  return true;
}

}  // namespace transform_state
