#include "zad/chain_rounding.hpp"

#include "models/model.hpp"
#include "numerics/rounding_bounds.hpp"
#include "sweep/moment_stats.hpp"
#include "zad/operator_kernels.hpp"

namespace qmx::core::zad {

namespace {

// The Whittaker system I + lambda D'D (second differences, |D'D| at most 16): its solve's
// rounding is that of the row times at most its condition, 1 + 16 lambda; the smoother
// itself (a contraction whose side lobes are small) takes at most twice a row's largest
// magnitude into any column.
double whittaker_gross(double lambda) { return 1.0 + 16.0 * lambda; }
constexpr double kWhittakerMagnitude = 2.0;

// The detrend fit V G^-1 V^T x by magnitude, added to |x|: row b maps to
// b + |V| |G^-1| |V|^T b. Empty `Ginv` when the fit interpolates (the output is exactly zero).
struct DetrendMagnitude {
  std::vector<double> V, Ginv;
  int64_t k = 0;
  bool zero = false;
  bool ok = false;
};

DetrendMagnitude detrend_magnitude(const OperatorEntry& op, int64_t p) {
  DetrendMagnitude d;
  int32_t degree = 1;
  if (parse_detrend_degree(nullptr, op, p, degree) != QMX_STATUS_OK) return d;
  d.ok = true;
  if (detrend_interpolates(p, degree)) {
    d.zero = true;
    return d;
  }
  d.k = int64_t{degree} + 1;
  d.V = detrend_basis(p, degree);
  if (!gauss_jordan_inverse(normal_matrix(d.V, p, d.k), d.k, kEpsilon, d.Ginv)) {
    d.ok = false;
    return d;
  }
  for (double& v : d.V) v = std::fabs(v);
  for (double& v : d.Ginv) v = std::fabs(v);
  return d;
}

// `r` and `c` are the caller's scratch, so that a pass over many rows allocates once.
void detrend_row(const DetrendMagnitude& d, const double* b, int64_t p, double* out, std::vector<double>& r,
                 std::vector<double>& c) {
  if (d.zero) {
    std::fill_n(out, p, 0.0);
    return;
  }
  const int64_t k = d.k;
  r.assign(static_cast<size_t>(k), 0.0);
  c.assign(static_cast<size_t>(k), 0.0);
  for (int64_t m = 0; m < p; ++m) {
    for (int64_t j = 0; j < k; ++j) r[j] += d.V[m * k + j] * b[m];
  }
  for (int64_t j = 0; j < k; ++j) {
    for (int64_t l = 0; l < k; ++l) c[j] += d.Ginv[j * k + l] * r[l];
  }
  for (int64_t m = 0; m < p; ++m) {
    double s = 0.0;
    for (int64_t j = 0; j < k; ++j) s += d.V[m * k + j] * c[j];
    out[m] = b[m] + s;
  }
}

void correlate_magnitude(const Kernel& K, const double* b, int64_t p, double* out) {
  const auto L = static_cast<int64_t>(K.size());
  const int64_t h = (L - 1) / 2;
  for (int64_t j = 0; j < p; ++j) {
    double s = 0.0;
    for (int64_t t = 0; t < L; ++t) {
      const int64_t c = j - h + t;
      if (c >= 0 && c < p) s += std::fabs(K[t]) * b[c];
    }
    out[j] = s;
  }
}

double bound_of(const ChainRounding& r, double magnitude) {
  return numerics::rounding_level(magnitude, r.roundings) * numerics::kBoundSlack;
}

// The rows' magnitudes (n x p) carried through every operator by magnitude (taps, basis and
// system taken absolutely), in place; false when an operator cannot be rebuilt. The
// Whittaker solve stands for its condition when `conditioned` (what its rounding grows
// by), else for the smoother's own size.
bool propagate_magnitudes(std::span<const OperatorEntry> ops, int64_t n, int64_t p, std::vector<double>& magnitude,
                          bool conditioned = true) {
  std::vector<double> next(static_cast<size_t>(p));
  for (const OperatorEntry& op : ops) {
    if (op.kind == QMX_OPERATOR_IDENTITY) continue;
    if (const KernelBuilder build = kernel_builder(op.kind)) {
      Kernel K;
      if (build(nullptr, op, K) != QMX_STATUS_OK) return false;
      for (int64_t i = 0; i < n; ++i) {
        correlate_magnitude(K, magnitude.data() + i * p, p, next.data());
        std::copy(next.begin(), next.end(), magnitude.begin() + i * p);
      }
    } else if (op.kind == QMX_OPERATOR_DETREND) {
      const DetrendMagnitude d = detrend_magnitude(op, p);
      if (!d.ok) return false;
      std::vector<double> r, c;
      for (int64_t i = 0; i < n; ++i) {
        detrend_row(d, magnitude.data() + i * p, p, next.data(), r, c);
        std::copy(next.begin(), next.end(), magnitude.begin() + i * p);
      }
    } else if (op.kind == QMX_OPERATOR_WHITTAKER) {
      double lambda = 1000.0;
      if (parse_whittaker_lambda(nullptr, op, lambda) != QMX_STATUS_OK) return false;
      // The solve mixes the whole row: its largest magnitude stands for every column.
      for (int64_t i = 0; i < n; ++i) {
        double* g = magnitude.data() + i * p;
        const double top = *std::max_element(g, g + p) * (conditioned ? whittaker_gross(lambda) : kWhittakerMagnitude);
        std::fill_n(g, p, top);
      }
    }
  }
  return true;
}

}  // namespace

ChainRounding chain_rounding(std::span<const OperatorEntry> ops, int64_t p) {
  ChainRounding r;
  for (const OperatorEntry& op : ops) {
    if (op.kind == QMX_OPERATOR_IDENTITY) continue;
    if (const KernelBuilder build = kernel_builder(op.kind)) {
      Kernel K;
      if (build(nullptr, op, K) != QMX_STATUS_OK) return ChainRounding{};
      double sum = 0.0;
      for (const double v : K) sum += std::fabs(v);
      r.gross *= sum;
      r.roundings += static_cast<int64_t>(K.size()) + 1;
    } else if (op.kind == QMX_OPERATOR_DETREND) {
      const DetrendMagnitude d = detrend_magnitude(op, p);
      if (!d.ok) return ChainRounding{};
      if (!d.zero) {
        // The largest column sum of |V| |G^-1| |V|^T, beside the identity: column m sums to
        // sum_l w_l |V_ml| with w_l = sum_j (sum_r |V_rj|) |G^-1_jl|.
        const int64_t k = d.k;
        std::vector<double> v_sum(static_cast<size_t>(k), 0.0), w(static_cast<size_t>(k), 0.0);
        for (int64_t m = 0; m < p; ++m) {
          for (int64_t j = 0; j < k; ++j) v_sum[j] += d.V[m * k + j];
        }
        for (int64_t j = 0; j < k; ++j) {
          for (int64_t l = 0; l < k; ++l) w[l] += v_sum[j] * d.Ginv[j * k + l];
        }
        double widest = 0.0;
        for (int64_t m = 0; m < p; ++m) {
          double s = 0.0;
          for (int64_t l = 0; l < k; ++l) s += w[l] * d.V[m * k + l];
          widest = std::max(widest, s);
        }
        widest += 1.0;
        r.gross *= widest;
        r.roundings += p + d.k * d.k + d.k + 2;
      }
    } else if (op.kind == QMX_OPERATOR_WHITTAKER) {
      double lambda = 1000.0;
      if (parse_whittaker_lambda(nullptr, op, lambda) != QMX_STATUS_OK) return ChainRounding{};
      r.gross *= whittaker_gross(lambda);
      r.roundings += 16;
    } else {
      continue;
    }
    r.exact = false;
  }
  return r;
}

bool rounding_column_candidates(const ChainRounding& r, int64_t n, int64_t p, double top, const double* out,
                                std::vector<uint8_t>& candidate) {
  const double bound = bound_of(r, r.gross * top);
  // Row by row over the columns still open: a column with signal leaves at its first value
  // above the bound (a NaN leaves too), so ordinary data cost about one row.
  std::vector<int64_t> open;
  for (int64_t k = 0; k < p; ++k) {
    if (std::fabs(out[k]) <= bound) open.push_back(k);
  }
  for (int64_t i = 1; i < n && !open.empty(); ++i) {
    const double* o = out + i * p;
    size_t kept = 0;
    for (const int64_t k : open) {
      if (std::fabs(o[k]) <= bound) open[kept++] = k;
    }
    open.resize(kept);
  }
  if (open.empty()) return false;
  candidate.assign(static_cast<size_t>(p), 0);
  bool any = false;
  for (const int64_t k : open) {
    // A column that is already the exact zero needs nothing.
    for (int64_t i = 0; i < n; ++i) {
      if (out[i * p + k] != 0.0) {
        candidate[k] = 1;
        any = true;
        break;
      }
    }
  }
  return any;
}

void clear_candidate_columns(std::span<const OperatorEntry> ops, const ChainRounding& r, int64_t n, int64_t p,
                             std::vector<double>& magnitude, const std::vector<uint8_t>& candidate, double* out) {
  if (!propagate_magnitudes(ops, n, p, magnitude)) return;
  for (int64_t k = 0; k < p; ++k) {
    if (candidate[k] == 0) continue;
    bool rounding = true;
    for (int64_t i = 0; i < n && rounding; ++i) {
      rounding = std::fabs(out[i * p + k]) <= bound_of(r, magnitude[i * p + k]);
    }
    if (!rounding) continue;
    for (int64_t i = 0; i < n; ++i) out[i * p + k] = 0.0;
  }
}

void clear_rounding_moment_columns(std::span<const OperatorEntry> ops, const MomentStats& input, MomentStats& all,
                                   std::vector<MomentStats>& folds) {
  const int64_t p = input.p;
  const ChainRounding r = chain_rounding(ops, p);
  if (r.exact || p < 1 || input.xtx.size() != static_cast<size_t>(p * p) || all.xtx.size() != input.xtx.size()) {
    return;
  }
  // Column j's rows have norm sqrt(S_jj) about the shift; through the chain by magnitude, h_k
  // bounds every |M_jk| sqrt(S_jj) sum, so that (|M|^T |S| |M|)_kk <= h_k^2. The transformed
  // sum of squares carries the chain's rounding twice and that of forming S once; a solve's
  // condition grows the rounding of one side of the product, not the other's size.
  std::vector<double> h(static_cast<size_t>(p)), size(static_cast<size_t>(p));
  for (int64_t j = 0; j < p; ++j) h[j] = std::sqrt(std::max(input.xtx[j * p + j], 0.0));
  size = h;
  if (!propagate_magnitudes(ops, 1, p, h) || !propagate_magnitudes(ops, 1, p, size, false)) return;
  const int64_t roundings = 2 * r.roundings + input.n + 2;
  std::vector<int64_t> cleared;
  for (int64_t k = 0; k < p; ++k) {
    const double sum = all.xtx[k * p + k];
    const bool zero_already = sum == 0.0 && all.x_sum[k] == 0.0;
    const double bound = numerics::rounding_level(h[k] * size[k], roundings) * numerics::kBoundSlack;
    if (!zero_already && std::fabs(sum) <= bound) {
      cleared.push_back(k);
    }
  }
  if (cleared.empty()) return;
  // Cleared in every record alike: the whole rows' sum bounds each fold's.
  const auto clear = [&](MomentStats& m) {
    if (m.p != p || m.xtx.size() != static_cast<size_t>(p * p)) return;
    const int64_t q = m.q;
    for (const int64_t k : cleared) {
      m.x_sum[k] = 0.0;
      if (!m.x_shift.empty()) m.x_shift[k] = 0.0;
      for (int64_t l = 0; l < p; ++l) m.xtx[k * p + l] = m.xtx[l * p + k] = 0.0;
      for (int64_t t = 0; t < q; ++t) m.xty[k * q + t] = 0.0;
    }
    recompute_centered_moments(nullptr, m);
  };
  clear(all);
  for (MomentStats& m : folds) clear(m);
}

}  // namespace qmx::core::zad
