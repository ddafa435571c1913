// Feeds parameters and small matrices to the public calls: from the bytes it picks a
// typed transform family, a preprocessing pipeline (every operator kind, with any
// parameter list) or a model (every setter of the fitting configuration), draws their
// parameters and a 1-12 x 1-40 matrix whose cells may be NaN, ±inf or huge, and runs
// create -> fit -> transform, or fit -> predict -> export -> import -> predict.
//
// It checks the contract, not values: a status of 0 on finite (modest) input gives finite
// output unless the family says why not; a failed call leaves its outputs untouched (a
// row-wise kernel: the rows after the failing one) and, where it takes a context, a
// message; a failed create leaves no handle; everything made is destroyed (the leak
// checker sees the rest). Work stays bounded: the target caps the sizes it draws itself
// (the matrix, array lengths, iteration budgets, kernel lengths whose state the caller
// asks for), never the library's other inputs.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "api_params_draw.hpp"
#include "api_params_typed.hpp"
#include "virazo.h"

namespace {

using api_fuzz::contract_broken;
using api_fuzz::Draw;
using api_fuzz::Matrix;

qmx_matrix_view_t view_of(std::vector<double>& v, int64_t rows, int64_t cols) {
  return qmx_matrix_view_t{v.data(), rows, cols, cols, 1, QMX_DTYPE_F64, 0};
}

void require_message(const char* family, qmx_context_s* ctx) {
  if (qmx_context_last_error(ctx)[0] == '\0') contract_broken(family, "a failed call left no message");
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// ---- pipeline --------------------------------------------------------------------------

// A parameter as the pipeline reads it: mostly small integers (every kind's counts and
// orders), then halves, then anything.
double operator_param(Draw& d) {
  const uint8_t b = d.u8();
  if (b < 140) return static_cast<double>(static_cast<int>(d.u8() % 40) - 4);
  if (b < 170) return static_cast<double>(static_cast<int>(d.u8() % 40)) + 0.5;
  return d.f64();
}

bool tame(const std::vector<double>& v) {
  for (double x : v) {
    if (!std::isfinite(x) || std::fabs(x) > 128.0) return false;
  }
  return true;
}

// Y for the supervised steps: one or two columns, mostly finite.
std::vector<double> draw_response(Draw& d, int64_t rows, int64_t cols) {
  std::vector<double> y(static_cast<size_t>(rows * cols));
  for (double& v : y) v = d.u8() < 248 ? static_cast<double>(d.u8()) / 16.0 - 4.0 : d.f64();
  return y;
}

void run_pipeline(Draw& d, const Matrix& m) {
  constexpr const char* kName = "pipeline";
  qmx_context_s* ctx = nullptr;
  qmx_pipeline_s* p = nullptr;
  if (qmx_context_create(&ctx) != QMX_STATUS_OK || qmx_pipeline_create(&p) != QMX_STATUS_OK) std::abort();
  const uint32_t n_ops = 1 + d.pick(3);
  for (uint32_t k = 0; k < n_ops; ++k) {
    const uint32_t kind = d.u8() < 250 ? d.pick(20) : d.u32();
    std::vector<double> params(d.pick(6));
    for (double& v : params) v = operator_param(d);
    const int32_t count = d.u8() < 8 ? -1 : static_cast<int32_t>(params.size());
    int32_t before = 0, after = 0;
    qmx_pipeline_size(p, &before);
    const qmx_status_t s = qmx_pipeline_add_operator(p, kind, params.empty() ? nullptr : params.data(), count);
    qmx_pipeline_size(p, &after);
    if ((s == QMX_STATUS_OK) != (after == before + 1)) contract_broken(kName, "add_operator and the size disagree");
  }
  const int64_t q = 1 + d.pick(2);
  std::vector<double> y = draw_response(d, m.rows, q);
  const qmx_matrix_view_t X = m.view(), Y = view_of(y, m.rows, q);
  const bool with_y = d.u8() < 230;
  const qmx_status_t fitted = qmx_pipeline_fit(ctx, p, &X, with_y ? &Y : nullptr);
  if (fitted != QMX_STATUS_OK) {
    require_message(kName, ctx);
    int64_t width = 0;
    int32_t count = 0;
    if (qmx_pipeline_get_info(p, &width, &count) != QMX_STATUS_NOT_FITTED) {
      contract_broken(kName, "a failed fit left the pipeline fitted");
    }
  } else {
    std::vector<double> out(m.v.size(), api_fuzz::sentinel());
    const qmx_matrix_view_t o = view_of(out, m.rows, m.cols);
    const qmx_status_t s = qmx_pipeline_transform(ctx, p, &X, &o);
    if (s != QMX_STATUS_OK) {
      require_message(kName, ctx);
      api_fuzz::require_untouched(kName, out);
    } else {
      if (m.tame && (!with_y || tame(y))) api_fuzz::require_finite(kName, out);
      // The buffer round trip and a clone transform to the same bits.
      uint64_t size = 0, written = 0;
      if (qmx_pipeline_export_size(p, &size) == QMX_STATUS_OK) {
        std::vector<uint8_t> bytes(size);
        if (qmx_pipeline_export_to_buffer(p, bytes.data(), size, &written) != QMX_STATUS_OK || written != size) {
          contract_broken(kName, "an exportable pipeline did not export");
        }
        qmx_pipeline_s* back = nullptr;
        if (qmx_pipeline_import_from_buffer(ctx, bytes.data(), size, &back) != QMX_STATUS_OK) {
          contract_broken(kName, "an exported pipeline did not import");
        }
        std::vector<double> again(m.v.size(), api_fuzz::sentinel());
        const qmx_matrix_view_t a = view_of(again, m.rows, m.cols);
        if (qmx_pipeline_transform(ctx, back, &X, &a) != QMX_STATUS_OK || !same_bits(again, out)) {
          contract_broken(kName, "the imported pipeline transforms differently");
        }
        qmx_pipeline_destroy(back);
      }
      qmx_pipeline_s* copy = nullptr;
      if (qmx_pipeline_clone(p, &copy) != QMX_STATUS_OK) contract_broken(kName, "clone failed");
      qmx_pipeline_destroy(p);
      p = copy;
      std::vector<double> again(m.v.size(), api_fuzz::sentinel());
      const qmx_matrix_view_t a = view_of(again, m.rows, m.cols);
      if (qmx_pipeline_transform(ctx, p, &X, &a) != QMX_STATUS_OK || !same_bits(again, out)) {
        contract_broken(kName, "the clone transforms differently");
      }
    }
  }
  qmx_pipeline_destroy(p);
  qmx_context_destroy(ctx);
}

// ---- model -----------------------------------------------------------------------------

// The configuration's setters with their getters: a refused value must leave the field as
// it was.
template <class T, class Set, class Get>
void set_checked(qmx_config_s* c, Set set, Get get, T value) {
  T before{}, after{};
  get(c, &before);
  const qmx_status_t s = set(c, value);
  get(c, &after);
  if (s != QMX_STATUS_OK && std::memcmp(&before, &after, sizeof before) != 0) {
    contract_broken("config", "a refused setter changed its field");
  }
}

void apply_setter(Draw& d, qmx_config_s* c) {
  using SetI = qmx_status_t (*)(qmx_config_s*, int32_t);
  using GetI = qmx_status_t (*)(const qmx_config_s*, int32_t*);
  static const struct {
    SetI set;
    GetI get;
  } kInts[] = {
      {qmx_config_set_rng_kind, qmx_config_get_rng_kind},
      {qmx_config_set_n_components, qmx_config_get_n_components},
      {qmx_config_set_center_x, qmx_config_get_center_x},
      {qmx_config_set_scale_x, qmx_config_get_scale_x},
      {qmx_config_set_center_y, qmx_config_get_center_y},
      {qmx_config_set_scale_y, qmx_config_get_scale_y},
      {qmx_config_set_store_scores, qmx_config_get_store_scores},
      {qmx_config_set_store_diagnostics, qmx_config_get_store_diagnostics},
      {qmx_config_set_sparse_simpls_legacy, qmx_config_get_sparse_simpls_legacy},
      {qmx_config_set_robust_pls_legacy, qmx_config_get_robust_pls_legacy},
      {qmx_config_set_approximate_press_legacy, qmx_config_get_approximate_press_legacy},
      {qmx_config_set_zad_moment_policy, qmx_config_get_zad_moment_policy},
      {qmx_config_set_zad_pls_score_mode, qmx_config_get_zad_pls_score_mode},
      {qmx_config_set_zad_score_only, qmx_config_get_zad_score_only},
      {qmx_config_set_cuda_pls_parallel_folds, qmx_config_get_cuda_pls_parallel_folds},
      {qmx_config_set_cuda_pls_min_device_features, qmx_config_get_cuda_pls_min_device_features},
      {qmx_config_set_cuda_pls_many_batched, qmx_config_get_cuda_pls_many_batched},
  };
  constexpr uint32_t kIntCount = sizeof kInts / sizeof kInts[0];
  const uint32_t which = d.pick(kIntCount + 6);
  if (which < kIntCount) {
    set_checked<int32_t>(c, kInts[which].set, kInts[which].get, d.i32());
    return;
  }
  switch (which - kIntCount) {
    case 0:
      set_checked<qmx_algorithm_t>(c, qmx_config_set_algorithm, qmx_config_get_algorithm,
                                   static_cast<qmx_algorithm_t>(d.u8() < 240 ? d.pick(13) : d.u32()));
      return;
    case 1:
      set_checked<qmx_solver_t>(c, qmx_config_set_solver, qmx_config_get_solver,
                                static_cast<qmx_solver_t>(d.u8() < 240 ? d.pick(9) : d.u32()));
      return;
    case 2:
      set_checked<qmx_deflation_t>(c, qmx_config_set_deflation, qmx_config_get_deflation,
                                   static_cast<qmx_deflation_t>(d.u8() < 240 ? d.pick(6) : d.u32()));
      return;
    case 3:
      set_checked<double>(c, qmx_config_set_tol, qmx_config_get_tol, d.f64());
      return;
    case 4: {  // an iteration budget
      const int32_t budget = d.budget();
      set_checked<int32_t>(c, qmx_config_set_max_iter, qmx_config_get_max_iter, budget > 0 ? budget * 8 : budget);
      return;
    }
    default:
      set_checked<qmx_dtype_t>(c, qmx_config_set_dtype, qmx_config_get_dtype,
                               static_cast<qmx_dtype_t>(d.u8() < 240 ? d.pick(6) : d.u32()));
      return;
  }
}

void run_model(Draw& d, const Matrix& m) {
  constexpr const char* kName = "model";
  qmx_context_s* ctx = nullptr;
  qmx_config_s* config = nullptr;
  if (qmx_context_create(&ctx) != QMX_STATUS_OK || qmx_config_create(&config) != QMX_STATUS_OK) std::abort();
  // Start from an accepted family most of the time, so the fits themselves are reached.
  static const int32_t kStarts[][3] = {{0, 0, 0}, {0, 1, 0}, {0, 2, 0}, {0, 3, 0}, {0, 4, 0}, {0, 5, 0},
                                       {0, 6, 0}, {0, 7, 0}, {3, 1, 0}, {1, 0, 1}, {1, 5, 1}, {2, 5, 1},
                                       {4, 0, 4}, {5, 0, 4}, {6, 1, 0}, {10, 5, 0}};
  const auto& start = kStarts[d.pick(sizeof kStarts / sizeof kStarts[0])];
  qmx_config_set_algorithm(config, static_cast<qmx_algorithm_t>(start[0]));
  qmx_config_set_solver(config, static_cast<qmx_solver_t>(start[1]));
  qmx_config_set_deflation(config, static_cast<qmx_deflation_t>(start[2]));
  qmx_config_set_n_components(config, 1 + static_cast<int32_t>(d.pick(3)));
  const uint32_t n_setters = d.pick(8);
  for (uint32_t k = 0; k < n_setters; ++k) apply_setter(d, config);

  // The SNV + Savitzky-Golay recipe, or one of the objects the fit refuses beside it.
  qmx_pipeline_s* recipe = nullptr;
  qmx_operator_bank_s* bank = nullptr;
  qmx_gating_strategy_s* gating = nullptr;
  const uint8_t extra = d.u8();
  if (extra < 40) {
    qmx_pipeline_create(&recipe);
    std::vector<double> smooth = {operator_param(d), operator_param(d)};
    qmx_pipeline_add_operator(recipe, d.u8() < 240 ? uint32_t{QMX_OPERATOR_SNV} : d.pick(20), nullptr, 0);
    qmx_pipeline_add_operator(recipe, QMX_OPERATOR_SAVGOL_SMOOTH, smooth.data(), d.u8() < 64 ? 0 : 2);
    qmx_config_set_pipeline(config, recipe);
  } else if (extra < 44) {
    qmx_operator_bank_create(&bank);
    qmx_config_set_operator_bank(config, bank);
  } else if (extra < 48) {
    qmx_gating_strategy_create(&gating, d.pick(6));
    qmx_config_set_gating_strategy(config, gating);
  }

  const int64_t q = 1 + d.pick(3);
  std::vector<double> y = draw_response(d, m.rows, q);
  const qmx_matrix_view_t X = m.view(), Y = view_of(y, m.rows, q);
  qmx_model_s* model = reinterpret_cast<qmx_model_s*>(api_fuzz::garbage_handle());
  const qmx_status_t fitted = qmx_model_fit(ctx, config, &X, &Y, &model);
  if (fitted != QMX_STATUS_OK) {
    if (model != nullptr) contract_broken(kName, "a failed fit handed out a model");
    require_message(kName, ctx);
  } else {
    int32_t targets = 0;
    qmx_model_get_n_targets(model, &targets);
    std::vector<double> pred(static_cast<size_t>(m.rows * targets), api_fuzz::sentinel());
    const qmx_matrix_view_t o = view_of(pred, m.rows, targets);
    const qmx_status_t s = qmx_model_predict(ctx, model, &X, &o);
    if (s != QMX_STATUS_OK) {
      contract_broken(kName, "a fitted model refused its own training X");
    }
    if (m.tame && tame(y)) api_fuzz::require_finite(kName, pred);
    // Export, import, predict again: the same bits.
    uint64_t size = 0, written = 0;
    if (qmx_model_export_size(model, &size) != QMX_STATUS_OK) contract_broken(kName, "a fitted model has no export size");
    std::vector<uint8_t> bytes(size);
    if (qmx_model_export_to_buffer(model, bytes.data(), size, &written) != QMX_STATUS_OK || written != size) {
      contract_broken(kName, "a fitted model did not export");
    }
    qmx_model_s* back = nullptr;
    if (qmx_model_import_from_buffer(ctx, bytes.data(), size, &back) != QMX_STATUS_OK) {
      contract_broken(kName, "an exported model did not import");
    }
    std::vector<double> again(pred.size(), api_fuzz::sentinel());
    const qmx_matrix_view_t a = view_of(again, m.rows, targets);
    if (qmx_model_predict(ctx, back, &X, &a) != QMX_STATUS_OK || !same_bits(again, pred)) {
      contract_broken(kName, "the imported model predicts differently");
    }
    // A wider X is refused with a message and an untouched output.
    std::vector<double> wide(static_cast<size_t>(m.rows * (m.cols + 1)), 1.0);
    const qmx_matrix_view_t W = view_of(wide, m.rows, m.cols + 1);
    std::vector<double> refused(pred.size(), api_fuzz::sentinel());
    const qmx_matrix_view_t r = view_of(refused, m.rows, targets);
    qmx_context_clear_error(ctx);
    if (qmx_model_predict(ctx, back, &W, &r) == QMX_STATUS_OK) contract_broken(kName, "a wider X was accepted");
    require_message(kName, ctx);
    api_fuzz::require_untouched(kName, refused);
    qmx_model_destroy(back);
    qmx_model_destroy(model);
  }
  qmx_gating_strategy_destroy(gating);
  qmx_operator_bank_destroy(bank);
  qmx_pipeline_destroy(recipe);
  qmx_config_destroy(config);
  qmx_context_destroy(ctx);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  Draw d(data, size);
  const uint32_t section = d.u8() % (api_fuzz::kTypedFamilyGroups + 10);
  const Matrix m = api_fuzz::draw_matrix(d);
  if (section < api_fuzz::kTypedFamilyGroups) {
    api_fuzz::run_typed_family(section, d, m);
  } else if (section < api_fuzz::kTypedFamilyGroups + 5) {
    run_pipeline(d, m);
  } else {
    run_model(d, m);
  }
  return 0;
}
