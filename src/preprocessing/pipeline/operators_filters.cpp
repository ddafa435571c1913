// Row filters of the pipeline: SNV (through its kernel), the Norris-Williams gap
// derivative, the AsLS baseline and Haar soft-threshold denoising.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <vector>

#include "numerics/banded.hpp"
#include "numerics/penalised_solve.hpp"
#include "preprocessing/pipeline/operators.hpp"
#include "preprocessing/snv.hpp"

namespace qmx::core::pipeline_ops {

qmx_status_t apply_snv(Context* ctx, const double* X, int64_t rows, int64_t n, double* out) {
  // Centring and scaling by the population standard deviation of each row.
  qmx_pp_snv_state_t* state = qmx_pp_snv_state_new(1, 1, 0);
  if (state == nullptr) {
    set_error(ctx, "out of memory while creating canonical SNV state");
    return QMX_STATUS_OUT_OF_MEMORY;
  }
  const qmx_status_t status = qmx_pp_snv_apply(state, X, rows, n, out);
  qmx_pp_snv_state_free(state);
  if (status != QMX_STATUS_OK) set_error(ctx, "canonical SNV transform failed");
  return status;
}

namespace {

// C(d, i) by the multiplicative rule over the smaller of i and d - i.
int64_t binomial(int64_t d, int64_t i) {
  const int64_t m = std::min(i, d - i);
  int64_t c = 1;
  for (int64_t k = 1; k <= m; ++k) c = c * (d - m + k) / k;
  return c;
}

}  // namespace

qmx_status_t apply_norris_williams(const double* X, int64_t rows, int64_t n, const NorrisWilliamsParams& p,
                                   double* out) {
  const int64_t s = p.segment;
  const int64_t g = p.gap;
  const int64_t d = p.derivative_order;
  // d + 1 segment averages with alternating binomial signs, separated by gaps of zeros.
  std::vector<double> h;
  h.reserve(static_cast<size_t>(s * (d + 1) + g * d));
  for (int64_t i = 0; i <= d; ++i) {
    const int64_t sign = ((d - i) % 2 == 0) ? 1 : -1;
    const double c = static_cast<double>(sign * binomial(d, i));
    for (int64_t k = 0; k < s; ++k) h.push_back(c / static_cast<double>(s));
    if (i < d) h.insert(h.end(), static_cast<size_t>(g), 0.0);
  }
  const int64_t L = static_cast<int64_t>(h.size());
  const int64_t half = L / 2;
  for (int64_t r = 0; r < rows; ++r) {
    const double* x = X + r * n;
    double* o = out + r * n;
    for (int64_t m = 0; m < n; ++m) {
      const int64_t start = m - half;
      double acc = 0.0;
      if (start >= 0 && start + L <= n) {
        const double* window = x + start;
        for (int64_t l = 0; l < L; ++l) acc += h[l] * window[l];
      } else {
        // Indices outside the row take the end sample.
        for (int64_t l = 0; l < L; ++l) acc += h[l] * x[std::clamp<int64_t>(start + l, 0, n - 1)];
      }
      o[m] = acc;
    }
  }
  return QMX_STATUS_OK;
}

namespace {

qmx_status_t row_failed(Context* ctx, int64_t r) {
  set_errorf(ctx, "failed to solve ASLS baseline system at row %llu", static_cast<unsigned long long>(r));
  return QMX_STATUS_NUMERICAL_FAILURE;
}

}  // namespace

qmx_status_t apply_asls(Context* ctx, const double* X, int64_t rows, int64_t n, const AslsParams& p, double* out) {
  if (n < 3) {
    set_error(ctx, "ASLS baseline requires at least 3 columns");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  // lambda D'D + diag(w) is pentadiagonal: solved in band form (linear in n) rather than as
  // a dense n x n system, by the solver that stays accurate for any lambda.
  using qmx::numerics::PenalisedSolver;
  const size_t un = static_cast<size_t>(n);
  std::vector<double> scratch(un * static_cast<size_t>(5 + PenalisedSolver::kScratchPerValue));
  double* pen_main = scratch.data();
  double* off1 = pen_main + un;
  double* off2 = off1 + un;
  double* w = off2 + un;
  double* rhs = w + un;
  qmx_second_diff_penalty_pent5(n, pen_main, off1, off2, p.lambda);
  PenalisedSolver solver(qmx::numerics::PenalisedSystem{n, p.lambda, 0.0, pen_main, off1, off2}, rhs + un);
  std::vector<double> z(un);
  const double a = p.asymmetry;
  const double b = 1.0 - p.asymmetry;
  for (int64_t r = 0; r < rows; ++r) {
    const double* x = X + r * n;
    solver.set_row(x);
    for (int64_t j = 0; j < n; ++j) w[j] = 1.0;
    for (int32_t it = 0; it < p.iterations; ++it) {
      for (int64_t j = 0; j < n; ++j) rhs[j] = w[j] * x[j];
      const qmx_status_t solved = solver.solve(w, rhs, z.data());
      if (solver.kept_banded()) {
        // The answer is the banded LDL^T's, which only refuses an exact zero pivot; a pivot
        // not above eps is as singular as it would be for the dense elimination.
        const double* d = solver.pivots();
        if (solved != QMX_STATUS_OK || std::any_of(d, d + n, [](double v) { return v <= kEps; })) {
          return row_failed(ctx, r);
        }
      } else if (solved != QMX_STATUS_OK) {
        // The banded factors were set aside (their pivots say nothing of the system) and the
        // stable solve found the system singular.
        set_error(ctx, qmx::numerics::kPenalisedSystemSingular);
        return solved;
      }
      for (int64_t j = 0; j < n; ++j) w[j] = x[j] > z[j] ? a : b;
    }
    double* o = out + r * n;
    bool finite = true;
    for (int64_t j = 0; j < n; ++j) {
      o[j] = x[j] - z[j];
      finite &= std::fabs(o[j]) <= DBL_MAX;
    }
    // A finite row whose baseline or correction overflows has no answer.
    if (!finite && std::all_of(x, x + n, [](double v) { return std::isfinite(v); })) return row_failed(ctx, r);
  }
  return QMX_STATUS_OK;
}

namespace {

constexpr double kHaar = 0.7071067811865476;

double soft_threshold(double v, double t) {
  if (v > t) return v - t;
  if (v < -t) return v + t;
  return 0.0;
}

}  // namespace

qmx_status_t apply_wavelet_denoise(Context* ctx, const double* X, int64_t rows, int64_t n, const WaveletParams& p,
                                   double* out) {
  int64_t N = 1;
  int64_t max_levels = 0;
  if (n >= 2) {
    while (N < n) {
      N *= 2;
      ++max_levels;
    }
  }
  if (p.levels > max_levels) {
    set_error(ctx, "wavelet denoise levels exceed the padded signal length");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  const double T = p.threshold;
  std::vector<double> buffer(static_cast<size_t>(N));
  std::vector<double> work(static_cast<size_t>(N));
  for (int64_t r = 0; r < rows; ++r) {
    const double* x = X + r * n;
    // The row, continued by copies of its last sample up to the power of two.
    std::copy(x, x + n, buffer.begin());
    std::fill(buffer.begin() + n, buffer.end(), x[n - 1]);
    for (int32_t k = 0; k < p.levels; ++k) {
      const int64_t M = N >> k;
      const int64_t H = M / 2;
      for (int64_t l = 0; l < H; ++l) {
        const double e = buffer[2 * l];
        const double o = buffer[2 * l + 1];
        work[l] = (e + o) * kHaar;
        work[H + l] = soft_threshold((e - o) * kHaar, T);
      }
      std::copy(work.begin(), work.begin() + M, buffer.begin());
    }
    for (int64_t M = N >> p.levels, k = 0; k < p.levels; ++k, M *= 2) {
      for (int64_t l = 0; l < M; ++l) {
        const double a = buffer[l];
        const double dd = buffer[M + l];
        work[2 * l] = (a + dd) * kHaar;
        work[2 * l + 1] = (a - dd) * kHaar;
      }
      std::copy(work.begin(), work.begin() + 2 * M, buffer.begin());
    }
    std::copy(buffer.begin(), buffer.begin() + n, out + r * n);
  }
  return QMX_STATUS_OK;
}

}  // namespace qmx::core::pipeline_ops
