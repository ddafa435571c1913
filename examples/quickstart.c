/* Quick start: calibrate a PLS model on near-infrared-like spectra with SNV and
 * Savitzky-Golay preprocessing, choose its component count by 10-fold cross-validation
 * with the one-standard-error rule, test it, and carry it through a model buffer. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "virazo.h"

enum { N_CAL = 160, N_TEST = 40, N = N_CAL + N_TEST, P = 300, FOLDS = 10, MAX_K = 12 };

static qmx_context_s* ctx;

/* Stops the program with the library's own explanation when a call fails. */
static void check(qmx_status_t status, const char* what) {
  if (status == QMX_STATUS_OK) return;
  fprintf(stderr, "%s: %s: %s\n", what, qmx_status_to_string(status), qmx_context_last_error(ctx));
  exit(1);
}

static double uniform(qmx_rng_pcg64* rng) {
  uint64_t u;
  qmx_rng_pcg64_uint64(rng, &u);
  return (double)(u >> 11) / 9007199254740992.0; /* 53 random bits in [0, 1) */
}

/* Spectra from 1100 to 2500 nm: five Lorentzian absorption bands mixed by random
 * concentrations over a water matrix (strong bands at 1450 and 1940 nm), times a scatter
 * factor, plus a sloped baseline and noise. The reference value follows the constituent
 * of the 2100 nm band. */
static void make_spectra(double* X, double* y) {
  const double centre[5] = {1200, 1450, 1730, 1940, 2100}, width[5] = {40, 60, 35, 70, 45};
  qmx_rng_pcg64* rng = NULL;
  check(qmx_rng_pcg64_create(2024, &rng), "qmx_rng_pcg64_create");
  double noise[P + 1];
  for (int i = 0; i < N; ++i) {
    double c[5];
    for (int b = 0; b < 5; ++b) c[b] = 0.2 + 0.5 * uniform(rng);
    c[1] += 4.0; /* water */
    c[3] += 4.0;
    const double scatter = 0.8 + 0.4 * uniform(rng), offset = 0.1 * uniform(rng), slope = 0.05 * uniform(rng);
    qmx_rng_pcg64_standard_normal_fill(rng, noise, P + 1);
    for (int j = 0; j < P; ++j) {
      const double nm = 1100.0 + 1400.0 * j / (P - 1);
      double a = 0.0;
      for (int b = 0; b < 5; ++b) {
        const double z = (nm - centre[b]) / width[b];
        a += c[b] / (1.0 + z * z);
      }
      X[i * P + j] = scatter * a + offset + slope * (nm - 1100.0) / 1400.0 + 0.002 * noise[j];
    }
    y[i] = 10.0 * c[4] + 0.05 * noise[P];
  }
  qmx_rng_pcg64_destroy(rng);
}

/* A k-component model of the listed rows of X and y. */
static qmx_model_s* fit(qmx_config_s* config, int k, const double* X, const double* y, const int* rows, int n) {
  static double xs[N * P], ys[N];
  for (int r = 0; r < n; ++r) {
    memcpy(xs + r * P, X + rows[r] * P, sizeof(double) * P);
    ys[r] = y[rows[r]];
  }
  qmx_matrix_view_t xv, yv;
  qmx_matrix_view_init_rowmajor(&xv, xs, n, P, QMX_DTYPE_F64);
  qmx_matrix_view_init_rowmajor(&yv, ys, n, 1, QMX_DTYPE_F64);
  qmx_model_s* model = NULL;
  check(qmx_config_set_n_components(config, k), "qmx_config_set_n_components");
  check(qmx_model_fit(ctx, config, &xv, &yv, &model), "qmx_model_fit");
  return model;
}

static void predict(const qmx_model_s* model, const double* X, int n, double* out) {
  qmx_matrix_view_t xv, ov;
  qmx_matrix_view_init_rowmajor(&xv, (double*)X, n, P, QMX_DTYPE_F64);
  qmx_matrix_view_init_rowmajor(&ov, out, n, 1, QMX_DTYPE_F64);
  check(qmx_model_predict(ctx, model, &xv, &ov), "qmx_model_predict");
}

int main(void) {
  check(qmx_context_create(&ctx), "qmx_context_create");
  printf("virazo %s (ABI %d)\n", qmx_get_version_string(), qmx_get_abi_version_int());

  static double X[N * P], y[N];
  make_spectra(X, y); /* rows 0 .. 159 calibrate, rows 160 .. 199 test */

  /* PLS regression on spectra preprocessed by SNV, then Savitzky-Golay smoothing
   * (window 11, order 2); every fit refits this pipeline on its own rows. */
  qmx_pipeline_s* pipeline = NULL;
  const double savgol[2] = {11, 2};
  check(qmx_pipeline_create(&pipeline), "qmx_pipeline_create");
  check(qmx_pipeline_add_operator(pipeline, QMX_OPERATOR_SNV, NULL, 0), "add SNV");
  check(qmx_pipeline_add_operator(pipeline, QMX_OPERATOR_SAVGOL_SMOOTH, savgol, 2), "add Savitzky-Golay");
  qmx_config_s* config = NULL;
  check(qmx_config_create(&config), "qmx_config_create");
  check(qmx_config_set_pipeline(config, pipeline), "qmx_config_set_pipeline");

  /* 10-fold cross-validation of every component count: fold f tests calibration rows
   * f*16 .. f*16+15 and trains on the rest. */
  static double cv_pred[MAX_K + 1][N_CAL], fold_rmse[MAX_K + 1][FOLDS], pred[N];
  double rmsecv[MAX_K + 1];
  int train[N_CAL], best = 1;
  printf("\ncomponents  RMSECV\n");
  for (int k = 1; k <= MAX_K; ++k) {
    for (int f = 0; f < FOLDS; ++f) {
      const int lo = f * N_CAL / FOLDS, hi = (f + 1) * N_CAL / FOLDS;
      int n_train = 0;
      for (int i = 0; i < N_CAL; ++i) {
        if (i < lo || i >= hi) train[n_train++] = i;
      }
      qmx_model_s* model = fit(config, k, X, y, train, n_train);
      predict(model, X + lo * P, hi - lo, cv_pred[k] + lo);
      qmx_model_destroy(model);
      check(qmx_metrics_regression_metrics_rmse(y + lo, cv_pred[k] + lo, hi - lo, &fold_rmse[k][f]), "fold RMSE");
    }
    check(qmx_metrics_regression_metrics_rmse(y, cv_pred[k], N_CAL, &rmsecv[k]), "RMSECV");
    if (rmsecv[k] < rmsecv[best]) best = k;
    printf("%10d  %.4f\n", k, rmsecv[k]);
  }

  /* One-SE rule: the fewest components whose mean fold RMSE is within one standard error
   * of the best count's mean (compared squared: mean[k] - mean[best] <= SE). */
  double mean[MAX_K + 1], se2 = 0.0;
  for (int k = 1; k <= MAX_K; ++k) {
    mean[k] = 0.0;
    for (int f = 0; f < FOLDS; ++f) mean[k] += fold_rmse[k][f] / FOLDS;
  }
  for (int f = 0; f < FOLDS; ++f) {
    const double d = fold_rmse[best][f] - mean[best];
    se2 += d * d / (FOLDS - 1) / FOLDS;
  }
  int chosen = best;
  for (int k = 1; k <= MAX_K; ++k) {
    const double above = mean[k] - mean[best];
    if (above <= 0.0 || above * above <= se2) {
      chosen = k;
      break;
    }
  }
  printf("lowest RMSECV at %d components; one-SE rule chooses %d\n", best, chosen);

  /* The chosen model on all calibration rows, scored on the 40 test spectra. */
  int all[N_CAL];
  for (int i = 0; i < N_CAL; ++i) all[i] = i;
  qmx_model_s* model = fit(config, chosen, X, y, all, N_CAL);
  predict(model, X + N_CAL * P, N_TEST, pred);
  double rmse = 0.0, r2 = 0.0;
  check(qmx_metrics_regression_metrics_rmse(y + N_CAL, pred, N_TEST, &rmse), "test RMSE");
  check(qmx_metrics_regression_metrics_r2(y + N_CAL, pred, N_TEST, &r2), "test R2");
  printf("test: RMSE %.4f, R2 %.4f\n", rmse, r2);

  /* The model, preprocessing included, as bytes to store; imported back it predicts the
   * very same values. */
  uint64_t size = 0, written = 0;
  check(qmx_model_export_size(model, &size), "qmx_model_export_size");
  unsigned char* buffer = malloc(size);
  if (buffer == NULL) return 1;
  check(qmx_model_export_to_buffer(model, buffer, size, &written), "qmx_model_export_to_buffer");
  qmx_model_s* restored = NULL;
  check(qmx_model_import_from_buffer(ctx, buffer, size, &restored), "qmx_model_import_from_buffer");
  static double again[N_TEST];
  predict(restored, X + N_CAL * P, N_TEST, again);
  printf("model buffer: %llu bytes; imported model predicts identically: %s\n", (unsigned long long)size,
         memcmp(pred, again, sizeof again) == 0 ? "yes" : "NO");

  free(buffer);
  qmx_model_destroy(restored);
  qmx_model_destroy(model);
  qmx_config_destroy(config);
  qmx_pipeline_destroy(pipeline);
  qmx_context_destroy(ctx);
  return 0;
}
