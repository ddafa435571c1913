#include "augmentation/draws.hpp"

#include <cmath>
#include <cstdlib>
#include <utility>

#include "core/alloc.hpp"

namespace {

constexpr uint64_t kTwo32 = uint64_t{1} << 32;

// Lemire's bounded draw for an exclusive range 1 <= R <= 2^32 over a source of 32-bit
// values: NumPy's 32-bit bounded integers, half for half.
template <class NextHalf>
uint64_t lemire32(uint64_t range, NextHalf next_half) noexcept {
  uint64_t m = uint64_t{next_half()} * range;
  auto leftover = static_cast<uint32_t>(m);
  if (leftover < range) {
    const uint64_t threshold = kTwo32 % range;
    while (leftover < threshold) {
      m = uint64_t{next_half()} * range;
      leftover = static_cast<uint32_t>(m);
    }
  }
  return m >> 32;
}

// The generator's own buffered halves.
uint64_t bounded32(qmx_rng_pcg64* g, uint64_t range) noexcept {
  return lemire32(range, [g] { return qmx_pcg64_engine_next_uint32(g); });
}

// Johnk's method for shapes at most 1. A pair is kept when x + y <= 1 and not both
// uniforms are 0; a sum that underflows is resolved in logarithms so tiny shapes end.
double beta_johnk(qmx_rng_pcg64* g, double a, double b) noexcept {
  for (;;) {
    const double u = qmx_pcg64_engine_next_double(g);
    const double v = qmx_pcg64_engine_next_double(g);
    const double x = std::pow(u, 1.0 / a);
    const double y = std::pow(v, 1.0 / b);
    const double s = x + y;
    if (!(s <= 1.0 && u + v > 0.0)) continue;
    if (s >= 1e-300) return x / s;
    const double lx = std::log(u) / a;
    const double ly = std::log(v) / b;
    if (std::isinf(lx) && std::isinf(ly)) {
      // Both powers are beyond every double: only their order is left.
      if (u > v) return 1.0;
      return u < v ? 0.0 : 0.5;
    }
    const double m = lx > ly ? lx : ly;
    return std::exp((lx - m) - std::log(std::exp(ly - m) + std::exp(lx - m)));
  }
}

// Cheng's algorithm BB. Shapes so large (or unequal shapes so placed) that its constants are
// not finite answer 0.5 without drawing rather than looping on NaN comparisons.
double beta_cheng(qmx_rng_pcg64* g, double a, double b) noexcept {
  const bool swapped = b <= a;
  const double p = swapped ? b : a;
  const double q = swapped ? a : b;
  const double alpha = p + q;
  const double beta = std::sqrt((alpha - 2.0) / ((p + p) * q - alpha));
  const double gamma = 1.0 / beta + p;
  if (!std::isfinite(beta) || !std::isfinite(gamma)) return 0.5;
  double w = 0.0;
  for (;;) {
    const double u1 = qmx_pcg64_engine_next_double(g);
    const double u2 = qmx_pcg64_engine_next_double(g);
    const double v = beta * std::log(u1 / (1.0 - u1));
    w = p * std::exp(v);
    const double z = u2 * (u1 * u1);
    const double r = v * gamma - 1.3862944;
    const double s = (p + r) - w;
    if (2.609438 + s >= 5.0 * z) break;
    const double t = std::log(z);
    if (s >= t) break;
    if (std::log(alpha / (q + w)) * alpha + r >= t) break;
  }
  const double x = w / (q + w);
  return swapped ? 1.0 - x : x;
}

}  // namespace

void qmx_aug_rng_uniform_fill(qmx_rng_pcg64* g, double* out, uint64_t count, double low, double high) noexcept {
  const double span = high - low;
  for (uint64_t i = 0; i < count; ++i) out[i] = qmx_pcg64_engine_next_double(g) * span + low;
}

double qmx_aug_rng_standard_normal(qmx_rng_pcg64* g) noexcept {
  double z = 0.0;
  qmx_pcg64_engine_standard_normal_fill(g, &z, 1);
  return z;
}

void qmx_aug_rng_normal_fill(qmx_rng_pcg64* g, double* out, uint64_t count, double loc, double scale) noexcept {
  qmx_pcg64_engine_standard_normal_fill(g, out, count);
  if (loc == 0.0 && scale == 1.0) return;
  for (uint64_t i = 0; i < count; ++i) out[i] = scale * out[i] + loc;
}

uint64_t qmx_aug_rng_integers(qmx_rng_pcg64* g, uint64_t n) noexcept { return n <= 1 ? 0 : bounded32(g, n); }

uint64_t qmx_aug_rng_bounded(qmx_rng_pcg64* g, uint64_t m) noexcept { return m == 0 ? 0 : bounded32(g, m + 1); }

double qmx_aug_rng_beta(qmx_rng_pcg64* g, double a, double b) noexcept {
  if (a <= 0.0 || b <= 0.0) return 0.5;
  if (a <= 1.0 && b <= 1.0) return beta_johnk(g, a, b);
  return beta_cheng(g, a, b);
}

void qmx_aug_rng_permutation(qmx_rng_pcg64* g, int64_t* out, int64_t n) noexcept {
  if (n <= 0) return;
  for (int64_t i = 0; i < n; ++i) out[i] = i;
  for (int64_t m = n; m >= 2; --m) {
    const auto j = static_cast<int64_t>(bounded32(g, static_cast<uint64_t>(m)));
    std::swap(out[m - 1], out[j]);
  }
}

int qmx_aug_rng_choice_no_replace(qmx_rng_pcg64* g, int64_t N, int64_t k, int64_t* out) noexcept {
  if (g == nullptr || out == nullptr || N < 0 || k < 0 || k > N) return -1;
  if (k == 0) return 0;
  if (N > 10000 && k > N / 50) {
    // Tail shuffle: a partial Fisher-Yates pass leaves the sample in the last k entries.
    int64_t* pool = qmx::core::xmalloc_array<int64_t>(N);
    if (pool == nullptr) return -1;
    for (int64_t i = 0; i < N; ++i) pool[i] = i;
    const int64_t first = N - k == 0 ? 1 : N - k;
    for (int64_t i = N - 1; i >= first; --i) {
      const auto j = static_cast<int64_t>(bounded32(g, static_cast<uint64_t>(i) + 1));
      std::swap(pool[i], pool[j]);
    }
    for (int64_t i = 0; i < k; ++i) out[i] = pool[N - k + i];
    std::free(pool);
    return 0;
  }
  // Floyd's method over an open-addressing set of about 1.2 k slots.
  const uint64_t mask = qmx::aug::all_ones_mask(static_cast<uint64_t>(1.2 * static_cast<double>(k)));
  int64_t* set = mask >= static_cast<uint64_t>(INT64_MAX)
                     ? nullptr
                     : qmx::core::xmalloc_array<int64_t>(static_cast<int64_t>(mask) + 1);
  if (set == nullptr) return -1;
  for (uint64_t i = 0; i <= mask; ++i) set[i] = -1;
  for (int64_t j = N - k; j < N; ++j) {
    const auto val = static_cast<int64_t>(j == 0 ? 0 : bounded32(g, static_cast<uint64_t>(j) + 1));
    uint64_t slot = static_cast<uint64_t>(val) & mask;
    while (set[slot] != -1 && set[slot] != val) slot = (slot + 1) & mask;
    int64_t chosen = val;
    if (set[slot] == val) {  // already drawn: j itself joins instead
      slot = static_cast<uint64_t>(j) & mask;
      while (set[slot] != -1) slot = (slot + 1) & mask;
      chosen = j;
    }
    set[slot] = chosen;
    out[j - (N - k)] = chosen;
  }
  std::free(set);
  for (int64_t i = k - 1; i >= 1; --i) {
    const auto j = static_cast<int64_t>(bounded32(g, static_cast<uint64_t>(i) + 1));
    std::swap(out[i], out[j]);
  }
  return 0;
}

void qmx_aug_randint_state_reset(qmx_aug_randint_state* s, qmx_rng_pcg64* g) noexcept {
  s->rng = g;
  s->word = 0;
  s->has_high = 0;
}

uint64_t qmx_aug_randint(qmx_aug_randint_state* s, uint64_t lo, uint64_t hi) noexcept {
  const uint64_t range = hi - lo;
  if (range == 0) return lo;
  if (range > kTwo32 - 1) {
    // 64-bit Lemire on whole outputs; the state's pending half stays pending.
    qmx_uint128_t m = static_cast<qmx_uint128_t>(qmx_pcg64_engine_next_uint64(s->rng)) * range;
    auto leftover = static_cast<uint64_t>(m);
    if (leftover < range) {
      const uint64_t threshold = (0 - range) % range;
      while (leftover < threshold) {
        m = static_cast<qmx_uint128_t>(qmx_pcg64_engine_next_uint64(s->rng)) * range;
        leftover = static_cast<uint64_t>(m);
      }
    }
    return lo + static_cast<uint64_t>(m >> 64);
  }
  return lo + lemire32(range, [s] { return qmx_aug_randint_next_half(s); });
}
