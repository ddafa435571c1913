// The cheapest transforms once each, for instruction counts of the finite-output checks:
// `guard_cost_driver <case> <rows> <cols> [repeats]` runs one transform `repeats` times
// inside run_case (count with valgrind --tool=callgrind --toggle-collect=run_case) and
// prints the total wall time. Cases: snv, msc, sg, normalize (the typed C API) and est_snv,
// est_msc, est_sg, est_normalize, est_standard_scale (the estimator). Public API only, so the
// same source builds against any build of the library (target guard_cost_driver here, or):
//   c++ -O2 -std=c++20 -I<tree>/include bench/guard_cost_driver.cpp <build>/virazo.so.2 -Wl,-rpath,<build>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "virazo/estimator.h"
#include "virazo/transform_derivative.h"
#include "virazo/transform_scaling.h"
#include "virazo/transform_scatter.h"

namespace {

// Shape shared by the input and output matrices of a run. main sets both before the first view is
// built, because view() takes only a data pointer and reads the shape from here.
int64_t g_rows = 0;
int64_t g_cols = 0;

// Builds a row-major matrix in which each row is one Gaussian band on a 0.3 baseline plus slight
// noise. The row factor a runs from 1.00 to 1.16 and repeats after 17 rows, so rows differ in
// scale as well as in noise.
std::vector<double> spectra(int64_t rows, int64_t cols) {
  std::vector<double> X(static_cast<size_t>(rows * cols));
  uint64_t s = 45;
  for (int64_t i = 0; i < rows; ++i) {
    const double a = 1.0 + 0.01 * static_cast<double>(i % 17);
    for (int64_t j = 0; j < cols; ++j) {
      // A linear congruential step that relies on unsigned 64-bit wraparound. The start value is
      // fixed, so a given shape yields the same matrix on each run and counts stay comparable
      // between builds.
      s = s * 6364136223846793005ULL + 1442695040888963407ULL;
      // The top 53 bits fit a double exactly. Scaling by 2^-53 gives [0, 1), and the shift gives
      // [-0.5, 0.5), so the noise added below is at most 0.0005 in size.
      const double noise = static_cast<double>(s >> 11) * 0x1p-53 - 0.5;
      // Centre and width scale with the column count. With 200 columns the band is centred at j =
      // 80 with width 20, so j = 100 gives z = 1 and a height of about 0.607 a.
      const double z = (static_cast<double>(j) - 0.4 * static_cast<double>(cols)) / (0.1 * static_cast<double>(cols));
      X[static_cast<size_t>(i * cols + j)] = a * std::exp(-0.5 * z * z) + 0.3 + 1e-3 * noise;
    }
  }
  return X;
}

// Describes contiguous row-major storage, matching the i * cols + j indexing in spectra(). The
// view borrows the pointer, so the vector behind it must outlive the view and hold g_rows * g_cols
// values.
qmx_matrix_view_t view(double* data) { return qmx_matrix_view_t{data, g_rows, g_cols, g_cols, 1, QMX_DTYPE_F64, 0}; }

using Run = qmx_status_t (*)(void* handle, double* X, double* out);

// The counted region.
__attribute__((noinline)) qmx_status_t run_case(Run run, void* handle, double* X, double* out, int repeats) {
  qmx_status_t s = QMX_STATUS_OK;
  // Stops at the first call that fails, so the returned status is that call's and not a later
  // one's.
  for (int r = 0; r < repeats && s == QMX_STATUS_OK; ++r) s = run(handle, X, out);
  return s;
}

// Creates and fits an estimator on the matrix that is later transformed. This happens outside
// run_case, which keeps the fit out of the counted region. Null means that creation or fitting
// failed, and main turns it into exit code 3.
qmx_estimator_s* estimator(const char* id, qmx_params_s* params, double* X) {
  qmx_estimator_s* est = nullptr;
  if (qmx_estimator_create(nullptr, id, params, &est) != QMX_STATUS_OK) return nullptr;
  const qmx_matrix_view_t x = view(X);
  // Value initialization clears the fields not set below, so the fit gets X and no y.
  qmx_fit_inputs_v1_t in{};
  in.struct_size = sizeof in;
  in.X = &x;
  if (qmx_estimator_fit(nullptr, est, &in) != QMX_STATUS_OK) return nullptr;
  return est;
}

// Adapts the estimator call to the Run signature. The cast is valid only for a handle that came
// from estimator(), so main must set the two together.
qmx_status_t est_run(void* handle, double* X, double* out) {
  const qmx_matrix_view_t x = view(X);
  const qmx_matrix_view_t o = view(out);
  return qmx_estimator_transform(nullptr, static_cast<qmx_estimator_s*>(handle), &x, &o);
}

}  // namespace

// Exit codes: 0 on success, 1 when a transform fails, 2 for missing arguments or an unknown case,
// 3 when an estimator cannot be created or fitted.
int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s case rows cols [repeats]\n", argv[0]);
    return 2;
  }
  const char* name = argv[1];
  g_rows = std::atoll(argv[2]);
  g_cols = std::atoll(argv[3]);
  const int repeats = argc > 4 ? std::atoi(argv[4]) : 1;
  std::vector<double> X = spectra(g_rows, g_cols);
  // Allocated once, at the size of X, so that run_case does not include the cost of this buffer.
  std::vector<double> out(X.size());
  void* handle = nullptr;
  Run run = nullptr;
  // Each branch stores a handle and the function that casts it back to its own type. The pair must
  // stay matched, since void* hides a mismatch from the compiler.
  if (std::strcmp(name, "snv") == 0) {
    qmx_pp_snv_handle_t* h = nullptr;
    qmx_transform_snv_create(&h, 1, 1, 0);
    handle = h;
    // The lambda captures nothing, which lets it convert to the plain function pointer Run. That
    // is also why it gets the shape through view() and the globals.
    run = [](void* p, double* x, double* o) {
      return qmx_transform_snv_transform(static_cast<qmx_pp_snv_handle_t*>(p), view(x), view(o));
    };
  } else if (std::strcmp(name, "msc") == 0) {
    qmx_pp_msc_handle_t* h = nullptr;
    qmx_transform_msc_create(&h);
    // The only typed case with a fit step. It runs here, ahead of run_case, so only the transform
    // is counted.
    qmx_transform_msc_fit(h, view(X.data()));
    handle = h;
    run = [](void* p, double* x, double* o) {
      return qmx_transform_msc_transform(static_cast<qmx_pp_msc_handle_t*>(p), view(x), view(o));
    };
  } else if (std::strcmp(name, "sg") == 0) {
    qmx_pp_savgol_handle_t* h = nullptr;
    // 11 and 2 are the values est_sg sets below as window_length and polyorder, which keeps the
    // two cases comparable.
    qmx_transform_savitzky_golay_create(&h, 11, 2, 0, 1.0, 0, 0.0);
    handle = h;
    run = [](void* p, double* x, double* o) {
      return qmx_transform_savitzky_golay_transform(static_cast<qmx_pp_savgol_handle_t*>(p), view(x), view(o));
    };
  } else if (std::strcmp(name, "normalize") == 0) {
    qmx_pp_normalize_handle_t* h = nullptr;
    qmx_transform_normalize_create(&h, 0.0, 1.0);
    handle = h;
    run = [](void* p, double* x, double* o) {
      return qmx_transform_normalize_transform(static_cast<qmx_pp_normalize_handle_t*>(p), view(x), view(o));
    };
  } else if (std::strncmp(name, "est_", 4) == 0) {
    const char* id = std::strcmp(name, "est_snv") == 0                  ? "preprocessing.scatter.snv"
                     : std::strcmp(name, "est_msc") == 0                ? "preprocessing.scatter.msc"
                     : std::strcmp(name, "est_sg") == 0                 ? "preprocessing.derivatives.savitzky_golay"
                     : std::strcmp(name, "est_normalize") == 0          ? "preprocessing.scaling.normalize"
                     : std::strcmp(name, "est_standard_scale") == 0     ? "preprocessing.scaling.standard_scale"
                                                                        : nullptr;
    if (id == nullptr) return 2;
    // Stays null for the other estimator cases, which are created without a parameter object.
    qmx_params_s* params = nullptr;
    if (std::strcmp(name, "est_sg") == 0) {
      // Parameters are created by method index, so the id has to be looked up first.
      int32_t index = -1;
      qmx_method_find(id, &index);
      qmx_params_create(nullptr, index, &params);
      qmx_params_set_int(params, "window_length", 11);
      qmx_params_set_int(params, "polyorder", 2);
    }
    handle = estimator(id, params, X.data());
    if (handle == nullptr) return 3;
    run = est_run;
  } else {
    return 2;
  }
  // A warm-up for timing; none for a single counted call.
  if (repeats > 1) run_case(run, handle, X.data(), out.data(), 1);
  // The clock starts after the warm-up, but the warm-up also goes through run_case. With 5
  // repeats, callgrind therefore counts 6 transforms while the time covers 5.
  const auto t0 = std::chrono::steady_clock::now();
  const qmx_status_t s = run_case(run, handle, X.data(), out.data(), repeats);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%s %lldx%lld status %d: %.3f ms per call\n", name, static_cast<long long>(g_rows),
              static_cast<long long>(g_cols), static_cast<int>(s), ms / repeats);
  return s == QMX_STATUS_OK ? 0 : 1;
}
