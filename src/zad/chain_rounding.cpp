#include "zad/chain_rounding.hpp"

#include "core/simd.hpp"
#include "models/model.hpp"
#include "numerics/rounding_bounds.hpp"
#include "sweep/moment_stats.hpp"
#include "zad/compensated_chain.hpp"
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

// A chain by magnitude (taps, basis and system taken absolutely), built once for rows of p
// values: a row of magnitudes becomes what every value of the chain's output is built
// from. The Whittaker solve stands for its condition when `conditioned` (what its rounding
// grows by), else for the smoother's own size.
class MagnitudeChain {
 public:
  MagnitudeChain(std::span<const OperatorEntry> ops, int64_t p, bool conditioned)
      : p_(p), next_(static_cast<size_t>(p)) {
    for (const OperatorEntry& op : ops) {
      if (op.kind == QMX_OPERATOR_IDENTITY) continue;
      Step s;
      if (kernel_builder(op.kind) != nullptr) {
        if (built_kernel(nullptr, op, s.taps) != QMX_STATUS_OK) {
          ok_ = false;
          return;
        }
      } else if (op.kind == QMX_OPERATOR_DETREND) {
        s.detrend = true;
        s.d = detrend_magnitude(op, p);
        if (!s.d.ok) {
          ok_ = false;
          return;
        }
      } else if (op.kind == QMX_OPERATOR_WHITTAKER) {
        double lambda = 1000.0;
        if (parse_whittaker_lambda(nullptr, op, lambda) != QMX_STATUS_OK) {
          ok_ = false;
          return;
        }
        s.whittaker = conditioned ? whittaker_gross(lambda) : kWhittakerMagnitude;
      } else {
        continue;
      }
      steps_.push_back(std::move(s));
    }
  }
  bool ok() const noexcept { return ok_; }

  void apply(double* g) {
    for (const Step& s : steps_) {
      if (s.whittaker > 0.0) {
        // The solve mixes the whole row: its largest magnitude stands for every column.
        const double top = *std::max_element(g, g + p_) * s.whittaker;
        std::fill_n(g, p_, top);
        continue;
      }
      if (s.detrend) {
        detrend_row(s.d, g, p_, next_.data(), r_, c_);
      } else {
        correlate_magnitude(s.taps, g, p_, next_.data());
      }
      std::copy(next_.begin(), next_.end(), g);
    }
  }

 private:
  struct Step {
    Kernel taps;
    DetrendMagnitude d;
    bool detrend = false;
    double whittaker = 0.0;
  };
  std::vector<Step> steps_;
  int64_t p_;
  bool ok_ = true;
  std::vector<double> next_, r_, c_;
};

double bound_of(double magnitude, int64_t roundings) {
  return numerics::rounding_level(magnitude, roundings) * numerics::kBoundSlack;
}

// Whether the exact value lies within what the doubles carry of it: the rounding of the
// values it is made from (`rounding`), or the error the doubles' own value of it shows.
bool within_carried(numerics::DoubleDouble exact, double computed, double rounding) {
  const double e = exact.hi + exact.lo;
  return std::fabs(e) <= rounding + std::fabs(computed - e);
}

// Rows 1, 2, ... of the n x p `out` narrow the flags (-1 within, else 0) of the columns whose
// values so far lie within `bound`, while more than a quarter of the p columns do (`count` of
// them after row 0); the first row not taken is returned.
template <class V>
QMX_ALWAYS_INLINE int64_t rows_within_lanes(const double* out, int64_t n, int64_t p, double bound, int64_t* within,
                                            int64_t count) noexcept {
  using Bits = decltype(V{} != V{});
  constexpr int64_t L = simd::kLanes<V>;
  const V top = simd::splat<V>(bound), bottom = simd::splat<V>(-bound);
  int64_t row = 1;
  for (; row < n && 4 * count > p; ++row) {
    const double* o = out + row * p;
    Bits total{};
    int64_t k = 0;
    for (; k + L <= p; k += L) {
      Bits f;
      __builtin_memcpy(&f, within + k, sizeof f);
      const V v = simd::load<V>(o + k);
      f &= (v <= top) & (v >= bottom);
      __builtin_memcpy(within + k, &f, sizeof f);
      total += f;
    }
    count = 0;
    for (int64_t l = 0; l < L; ++l) count -= total[l];
    for (; k < p; ++k) {
      if (!(std::fabs(o[k]) <= bound)) within[k] = 0;
      count -= within[k];
    }
  }
  return row;
}

int64_t rows_within_baseline(const double* out, int64_t n, int64_t p, double bound, int64_t* within,
                             int64_t count) noexcept {
  return rows_within_lanes<simd::V2>(out, n, p, bound, within, count);
}

QMX_TARGET_AVX2 int64_t rows_within_avx2(const double* out, int64_t n, int64_t p, double bound, int64_t* within,
                                         int64_t count) noexcept {
  return rows_within_lanes<simd::V4>(out, n, p, bound, within, count);
}

}  // namespace

// The chain's exact output of a row beside the rounding its values carry there.
class RowJudge {
 public:
  RowJudge(std::span<const OperatorEntry> ops, int64_t p, const ChainRounding& r, int64_t extra)
      : exact_(ops, p), sizes_(ops, p, false), roundings_(r.roundings + extra), e_(static_cast<size_t>(p)) {}
  bool ok() const noexcept { return exact_.ok() && sizes_.ok(); }

  void narrow(const double* x, double* w, const double* computed, std::vector<int64_t>& open) {
    exact_.apply(x, e_.data());
    sizes_.apply(w);
    size_t kept = 0;
    for (const int64_t k : open) {
      if (within_carried(e_[k], computed[k], bound_of(w[k], roundings_))) open[kept++] = k;
    }
    open.resize(kept);
  }

 private:
  CompensatedChain exact_;
  MagnitudeChain sizes_;
  int64_t roundings_;
  std::vector<CompensatedChain::Real> e_;
};

void RowJudgeDeleter::operator()(RowJudge* judge) const noexcept { delete judge; }

RowJudgePtr make_row_judge(std::span<const OperatorEntry> ops, int64_t p, const ChainRounding& r, int64_t extra) {
  RowJudgePtr judge(new RowJudge(ops, p, r, extra));
  if (!judge->ok()) judge.reset();
  return judge;
}

void narrow_to_rounding(RowJudge& judge, const double* x, double* w, const double* computed,
                        std::vector<int64_t>& open) {
  judge.narrow(x, w, computed, open);
}

ChainRounding chain_rounding(std::span<const OperatorEntry> ops, int64_t p) {
  ChainRounding r;
  for (const OperatorEntry& op : ops) {
    if (op.kind == QMX_OPERATOR_IDENTITY) continue;
    if (kernel_builder(op.kind) != nullptr) {
      Kernel K;
      if (built_kernel(nullptr, op, K) != QMX_STATUS_OK) return ChainRounding{};
      double sum = 0.0;
      for (const double v : K) sum += std::fabs(v);
      r.gross *= sum;
      r.size *= sum;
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
        r.size *= widest;
        r.roundings += p + d.k * d.k + d.k + 2;
      }
    } else if (op.kind == QMX_OPERATOR_WHITTAKER) {
      double lambda = 1000.0;
      if (parse_whittaker_lambda(nullptr, op, lambda) != QMX_STATUS_OK) return ChainRounding{};
      r.gross *= whittaker_gross(lambda);
      r.size *= kWhittakerMagnitude;
      r.roundings += 16;
    } else {
      continue;
    }
    r.exact = false;
  }
  return r;
}

bool rounding_column_candidates(const ChainRounding& r, int64_t extra, int64_t n, int64_t p, double top,
                                const double* out, std::vector<int64_t>& open) {
  // An exact output within the values' rounding, plus the doubles' own rounding of it.
  const double bound = 2.0 * bound_of(std::max(r.gross, r.size) * top, r.roundings + extra);
  // Row by row over the columns still open: a column with signal leaves at its first value
  // above the bound (a NaN leaves too), so ordinary data cost about one row. While most
  // columns are open (a banded operator's image of the identity is zero off its band), whole
  // rows are tested in lanes, a flag per column, before the open ones are listed.
  std::vector<int64_t> within(static_cast<size_t>(p));
  int64_t count = 0;
  for (int64_t k = 0; k < p; ++k) {
    within[k] = std::fabs(out[k]) <= bound ? -1 : 0;
    count -= within[k];
  }
  int64_t row = 1;
  if (4 * count > p) {
    row = (simd::native_isa() == simd::Isa::kAvx2 ? rows_within_avx2 : rows_within_baseline)(out, n, p, bound,
                                                                                          within.data(), count);
  }
  open.clear();
  for (int64_t k = 0; k < p; ++k) {
    if (within[k] != 0) open.push_back(k);
  }
  for (; row < n && !open.empty(); ++row) {
    const double* o = out + row * p;
    size_t kept = 0;
    for (const int64_t k : open) {
      if (std::fabs(o[k]) <= bound) open[kept++] = k;
    }
    open.resize(kept);
  }
  // A column that is already the exact zero needs nothing.
  size_t kept = 0;
  for (const int64_t k : open) {
    for (int64_t i = 0; i < n; ++i) {
      if (out[i * p + k] != 0.0) {
        open[kept++] = k;
        break;
      }
    }
  }
  open.resize(kept);
  return !open.empty();
}

bool spread_candidate(const ChainRounding& r, int64_t extra, int64_t n, int64_t p, double top, const double* out) {
  // Values whose spread is within their rounding lie within twice its largest of each other.
  const double bound = 4.0 * bound_of(r.size * top, r.roundings + extra);
  for (int64_t i = 1; i < n; ++i) {
    const double* o = out + i * p;
    for (int64_t k = 0; k < p; ++k) {
      if (!(std::fabs(o[k] - out[k]) <= bound)) return false;
    }
  }
  return true;
}

bool spread_within_rounding(std::span<const OperatorEntry> ops, const ChainRounding& r, int64_t extra, int64_t n,
                            int64_t p, std::vector<double>& sizes, const double* out) {
  MagnitudeChain magnitudes(ops, p, false);
  if (!magnitudes.ok()) return false;
  const int64_t roundings = r.roundings + extra;
  std::vector<double> mean(static_cast<size_t>(p), 0.0), widest(static_cast<size_t>(p), 0.0);
  for (int64_t i = 0; i < n; ++i) {
    double* rho = sizes.data() + i * p;
    magnitudes.apply(rho);
    for (int64_t k = 0; k < p; ++k) {
      rho[k] = bound_of(rho[k], roundings);
      widest[k] = std::max(widest[k], rho[k]);
      mean[k] += out[i * p + k];
    }
  }
  for (double& m : mean) m /= static_cast<double>(n);
  // Each value within its own rounding of the exact column, the mean within the largest.
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t k = 0; k < p; ++k) {
      if (!(std::fabs(out[i * p + k] - mean[k]) <= sizes[i * p + k] + widest[k])) return false;
    }
  }
  return true;
}

void clear_rounding_moment_columns(std::span<const OperatorEntry> ops, const MomentStats& input, MomentStats& all,
                                   std::vector<MomentStats>& folds) {
  const int64_t p = input.p;
  const ChainRounding r = chain_rounding(ops, p);
  if (r.exact || p < 1 || input.xtx.size() != static_cast<size_t>(p * p) || all.xtx.size() != input.xtx.size() ||
      all.x_sum.size() != static_cast<size_t>(p) || all.xty.size() != static_cast<size_t>(p * all.q)) {
    return;
  }
  // Column j's rows have norm sqrt(S_jj) about the shift; through the chain by magnitude, h_k
  // bounds every |M_jk| sqrt(S_jj) sum, so that (|M|^T |S| |M|)_kk <= h_k^2. The transformed
  // sum of squares as the doubles formed it carries the chain's rounding twice and that of
  // forming S once; a solve's condition grows the rounding of one side of the product, not
  // the other's size. Within that of zero, a column is worth evaluating again.
  std::vector<double> h(static_cast<size_t>(p)), size(static_cast<size_t>(p));
  for (int64_t j = 0; j < p; ++j) h[j] = std::sqrt(std::max(input.xtx[j * p + j], 0.0));
  size = h;
  MagnitudeChain conditioned(ops, p, true), own(ops, p, false);
  if (!conditioned.ok() || !own.ok()) return;
  conditioned.apply(h.data());
  own.apply(size.data());
  const int64_t formed = 2 * r.roundings + input.n + 2;
  std::vector<int64_t> suspects;
  const int64_t q = all.q;
  const auto zero_already = [&](int64_t k) {
    const auto zero = [](double v) { return v == 0.0; };
    return all.x_sum[k] == 0.0 && std::all_of(all.xtx.begin() + k * p, all.xtx.begin() + (k + 1) * p, zero) &&
           std::all_of(all.xty.begin() + k * q, all.xty.begin() + (k + 1) * q, zero);
  };
  for (int64_t k = 0; k < p; ++k) {
    const double sum = all.xtx[k * p + k];
    if (std::fabs(sum) <= 2.0 * bound_of(h[k] * size[k], formed) && !zero_already(k)) suspects.push_back(k);
  }
  if (suspects.empty()) return;
  // The exact transform of the stored sums: a column is zero where that lies within what
  // forming the sums rounded off them, through the exact operator's column (their rounding
  // is twice the degree of the rows'), and the rows' own share of the chain's rounding,
  // squared (as the rows' route judges them).
  CompensatedChain exact(ops, p);
  if (!exact.ok()) return;
  const std::vector<double> diagonal = exact.quadratic_diagonal(input.xtx);
  const std::vector<double> M = exact.operator_matrix();
  std::vector<int64_t> cleared;
  for (const int64_t k : suspects) {
    double column = 0.0;
    for (int64_t j = 0; j < p; ++j) column += std::fabs(M[j * p + k]) * std::sqrt(std::max(input.xtx[j * p + j], 0.0));
    const double rows = bound_of(size[k], r.roundings);
    const numerics::DoubleDouble value{diagonal[k], 0.0};
    if (within_carried(value, all.xtx[k * p + k], bound_of(column * column, input.n + 4) + rows * rows)) {
      cleared.push_back(k);
    }
  }
  if (cleared.empty()) return;
  // Cleared in every record alike: the whole rows' sum bounds each fold's.
  const auto clear = [&](MomentStats& m) {
    if (m.p != p || m.xtx.size() != static_cast<size_t>(p * p)) return;
    for (const int64_t k : cleared) {
      m.x_sum[k] = 0.0;
      if (!m.x_shift.empty()) m.x_shift[k] = 0.0;
      for (int64_t l = 0; l < p; ++l) m.xtx[k * p + l] = m.xtx[l * p + k] = 0.0;
      for (int64_t t = 0; t < m.q; ++t) m.xty[k * m.q + t] = 0.0;
    }
    recompute_centered_moments(nullptr, m);
  };
  clear(all);
  for (MomentStats& m : folds) clear(m);
}

}  // namespace qmx::core::zad
