// SplitMix64: the state advances by the golden-ratio increment and each output is the
// finaliser of the new state. Shared by the validation plans, the tagged engines and
// the randomized SVD's test matrix.
#pragma once

#include <cstdint>
#include <numeric>
#include <utility>
#include <vector>

namespace qmx::rng {

inline constexpr uint64_t kSplitMix64Gamma = 0x9e3779b97f4a7c15ull;

inline uint64_t splitmix64_mix(uint64_t z) noexcept {
  z ^= z >> 30;
  z *= 0xbf58476d1ce4e5b9ull;
  z ^= z >> 27;
  z *= 0x94d049bb133111ebull;
  z ^= z >> 31;
  return z;
}

struct SplitMix64 {
  uint64_t state = 0;

  explicit SplitMix64(uint64_t seed = 0) noexcept : state(seed) {}
  uint64_t next() noexcept {
    state += kSplitMix64Gamma;
    return splitmix64_mix(state);
  }
  // A double in [0, 1) from the top 53 bits.
  double next_double() noexcept { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
};

// Sets `perm` to 0 .. n-1 and shuffles it from the back (Fisher-Yates: for i = n down to 2,
// entries i-1 and draw mod i swap), taking n - 1 draws.
template <class Index>
void shuffle_identity(int64_t n, SplitMix64& engine, std::vector<Index>& perm) {
  perm.resize(static_cast<size_t>(n));
  std::iota(perm.begin(), perm.end(), Index{0});
  for (int64_t i = n; i >= 2; --i) {
    const auto j = static_cast<size_t>(engine.next() % static_cast<uint64_t>(i));
    std::swap(perm[static_cast<size_t>(i - 1)], perm[j]);
  }
}

}  // namespace qmx::rng
