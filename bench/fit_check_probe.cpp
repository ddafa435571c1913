// What a fit costs, its check that the state re-imports included, on small shapes where that
// check's fixed part shows: "models.pls.pls_regression" (defaults) and the uniform k-bins
// discretizer on 60 x 100, the role pipeline [snv, savitzky_golay (11, 2), pls_regression
// (10 components)] on 60 x 100, and the Savitzky-Golay estimator on 60 x 1000 at several
// windows up to 501 with degree 111. A plain program over the public interface, so that the
// same source builds against any build of the library:
//   fit_check_probe <case> <fits>       prints the median wall time of one fit
// and under valgrind --tool=callgrind --toggle-collect=probe_fits the instructions of <fits>
// fits (divide by <fits>). Cases: pls, kbins, pipeline, sg_11_2, sg_51_3, sg_201_5,
// sg_501_111, all (every case's wall time).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "virazo.h"

namespace {

// Smooth spectra of six broad bands with random intensities and a little noise; y linear in
// the intensities.
struct Data {
  int64_t n, p;
  std::vector<double> X, y;
};

uint64_t splitmix(uint64_t& s) {
  uint64_t z = (s += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}
double uniform(uint64_t& s) { return static_cast<double>(splitmix(s) >> 11) * 0x1.0p-53; }

Data make_data(int64_t n, int64_t p) {
  uint64_t seed = 86;
  Data d{n, p, std::vector<double>(static_cast<size_t>(n * p)), std::vector<double>(static_cast<size_t>(n))};
  for (int64_t i = 0; i < n; ++i) {
    double c[6];
    for (double& v : c) v = uniform(seed);
    for (int64_t j = 0; j < p; ++j) {
      double s = 0.01 * (uniform(seed) - 0.5);
      for (int b = 0; b < 6; ++b) {
        const double z = (static_cast<double>(j) - (0.1 + 0.15 * b) * static_cast<double>(p)) / (0.05 * p);
        s += c[b] * std::exp(-0.5 * z * z);
      }
      d.X[static_cast<size_t>(i * p + j)] = s;
    }
    d.y[static_cast<size_t>(i)] = c[0] - 0.5 * c[2] + 0.25 * c[4];
  }
  return d;
}

qmx_matrix_view_t view(const std::vector<double>& v, int64_t rows, int64_t cols) {
  return qmx_matrix_view_t{const_cast<double*>(v.data()), rows, cols, cols, 1, QMX_DTYPE_F64, 0};
}

qmx_params_s* params_of(qmx_context_s* ctx, const char* id) {
  int32_t index = -1;
  qmx_method_find(id, &index);
  qmx_params_s* params = nullptr;
  qmx_params_create(ctx, index, &params);
  return params;
}

struct Case {
  const char* name;
  int64_t rows, cols;
  int32_t window, degree;  // Savitzky-Golay cases only
  bool pipeline;
  const char* id;
};

constexpr Case kCases[] = {
    {"pls", 60, 100, 0, 0, false, "models.pls.pls_regression"},
    {"kbins", 60, 100, 0, 0, false, "preprocessing.resampling.kbins_discretizer"},
    {"pipeline", 60, 100, 0, 0, true, nullptr},
    {"sg_11_2", 60, 1000, 11, 2, false, "preprocessing.derivatives.savitzky_golay"},
    {"sg_51_3", 60, 1000, 51, 3, false, "preprocessing.derivatives.savitzky_golay"},
    {"sg_201_5", 60, 1000, 201, 5, false, "preprocessing.derivatives.savitzky_golay"},
    {"sg_501_111", 60, 1000, 501, 111, false, "preprocessing.derivatives.savitzky_golay"},
};

const char* const kPipelineIds[] = {"preprocessing.scatter.snv", "preprocessing.derivatives.savitzky_golay",
                                    "models.pls.pls_regression"};

struct Setup {
  const Case& c;
  Data d;
  qmx_context_s* ctx = nullptr;
  qmx_matrix_view_t X, y;
  qmx_fit_inputs_v1_t in{};
  qmx_params_s* params[3] = {};

  explicit Setup(const Case& which) : c(which), d(make_data(which.rows, which.cols)) {
    qmx_context_create(&ctx);
    X = view(d.X, d.n, d.p);
    y = view(d.y, d.n, 1);
    in.struct_size = sizeof in;
    in.X = &X;
    in.y = &y;
    if (c.pipeline) {
      for (int i = 0; i < 3; ++i) params[i] = params_of(ctx, kPipelineIds[i]);
      qmx_params_set_int(params[1], "window_length", 11);
      qmx_params_set_int(params[1], "polyorder", 2);
      qmx_params_set_int(params[2], "n_components", 10);
    } else {
      params[0] = params_of(ctx, c.id);
      if (c.window != 0) {
        qmx_params_set_int(params[0], "window_length", c.window);
        qmx_params_set_int(params[0], "polyorder", c.degree);
      }
    }
  }
  ~Setup() {
    for (qmx_params_s* p : params) qmx_params_destroy(p);
    qmx_context_destroy(ctx);
  }
  Setup(const Setup&) = delete;
  Setup& operator=(const Setup&) = delete;

  // One fit of a fresh estimator or pipeline, created and destroyed around it.
  bool fit_once() {
    if (c.pipeline) {
      qmx_role_pipeline_s* p = nullptr;
      const bool ok = qmx_role_pipeline_create(ctx, 3, kPipelineIds, params, &p) == QMX_STATUS_OK &&
                      qmx_role_pipeline_fit(ctx, p, &in) == QMX_STATUS_OK;
      qmx_role_pipeline_destroy(p);
      return ok;
    }
    qmx_estimator_s* est = nullptr;
    const bool ok = qmx_estimator_create(ctx, c.id, params[0], &est) == QMX_STATUS_OK &&
                    qmx_estimator_fit(ctx, est, &in) == QMX_STATUS_OK;
    qmx_estimator_destroy(est);
    return ok;
  }
};

}  // namespace

// The measured region: callgrind's --toggle-collect names it.
extern "C" __attribute__((noinline)) bool probe_fits(Setup* s, int fits) {
  bool ok = true;
  for (int k = 0; k < fits; ++k) ok = s->fit_once() && ok;
  return ok;
}

namespace {

int run(const Case& c, int fits) {
  Setup s(c);
  if (!s.fit_once()) {
    std::fprintf(stderr, "%s: fit failed: %s\n", c.name, qmx_context_last_error(s.ctx));
    return 1;
  }
  std::vector<double> ms;
  for (int k = 0; k < fits; ++k) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!probe_fits(&s, 1)) return 1;
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%-12s %4lld x %-5lld median %.4f ms  min %.4f ms  (%d fits)\n", c.name, static_cast<long long>(c.rows),
              static_cast<long long>(c.cols), ms[ms.size() / 2], ms.front(), fits);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <case|all> <fits>\n", argv[0]);
    return 2;
  }
  const std::string which = argv[1];
  const int fits = std::max(1, std::atoi(argv[2]));
  int status = 0;
  bool found = false;
  for (const Case& c : kCases) {
    if (which != "all" && which != c.name) continue;
    found = true;
    status |= run(c, fits);
  }
  if (!found) std::fprintf(stderr, "unknown case %s\n", which.c_str());
  return found ? status : 2;
}
