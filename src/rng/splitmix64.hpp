// SplitMix64: the state advances by the golden-ratio increment and each output is the
// finaliser of the new state. Shared by the validation plans, the tagged engines and
// the randomized SVD's test matrix.
#pragma once

#include <cstdint>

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

}  // namespace qmx::rng
