#include "numerics/repeated_sum.hpp"

#include <cmath>
#include <cstring>

namespace qmx::numerics {

namespace {

constexpr int64_t kTwo52 = int64_t{1} << 52;
constexpr int64_t kTwo53 = int64_t{1} << 53;
constexpr int64_t kMaxStretch = 1024;  // blocks measured at once, at most

bool same_bits(double a, double b) noexcept { return std::memcmp(&a, &b, sizeof a) == 0; }

double run_blocks(double s, const double* v, int64_t T, int64_t blocks) noexcept {
  for (int64_t b = 0; b < blocks; ++b) {
    for (int64_t j = 0; j < T; ++j) s = s + v[j];
  }
  return s;
}

// Where a sum r lies among the doubles: their spacing 2^exp2 around it, r in units of that
// spacing, and the unit counts [lo, hi] inside which the spacing is the same on both sides
// of every value within half a spacing. There the floating-point addition is the exact sum
// rounded to the nearest multiple of the spacing, ties to an even count.
struct Grid {
  int exp2;
  int64_t units, lo, hi;
};

bool grid_of(double r, Grid* g) noexcept {
  if (!std::isfinite(r)) return false;
  const double a = std::fabs(r);
  if (a < 0x1p-1022) {  // the subnormals and the smallest normals share the spacing 2^-1074
    g->exp2 = -1074;
    g->lo = -(kTwo52 - 2);
    g->hi = kTwo52 - 2;
  } else {
    g->exp2 = std::ilogb(a) - 52;
    g->lo = r > 0 ? kTwo52 + 1 : -(kTwo53 - 2);
    g->hi = r > 0 ? kTwo53 - 2 : -(kTwo52 + 1);
  }
  g->units = static_cast<int64_t>(std::ldexp(r, -g->exp2));  // exact: a power-of-two scaling
  return true;
}

// *D = b - a when that difference is exact (Knuth's two-sum error term is 0).
bool exact_difference(double b, double a, double* D) noexcept {
  const double d = b - a;
  if (!std::isfinite(d)) return false;
  const double bb = d - b;
  const double err = (b - (d - bb)) + (-a - bb);
  *D = d;
  return err == 0.0;
}

// How many further stretches of `blocks` blocks, after the one measured from `start`, are
// exact translates of it by D. Every partial sum of the measured stretch must lie inside
// its grid's uniform range and D must be an even number of that grid's units, so each
// rounding (ties included) moves along unchanged; every translate must stay in the range
// and off zero, whose sign a translate cannot tell. -1 when the stretch is no translation
// at all (a longer stretch may be), 0 when a translate would leave its range.
int64_t translation_count(double start, const double* v, int64_t T, int64_t blocks, double D) noexcept {
  int64_t count = INT64_MAX;
  double s = start;
  for (int64_t b = 0; b < blocks; ++b) {
    for (int64_t j = 0; j < T; ++j) {
      s = s + v[j];
      Grid g{};
      if (!grid_of(s, &g) || g.units < g.lo || g.units > g.hi) return 0;
      const double d = std::ldexp(D, -g.exp2);
      if (!(std::fabs(d) < 0x1p62) || std::floor(d) != d) return -1;
      const int64_t step = static_cast<int64_t>(d);
      if (step == 0 || step % 2 != 0) return -1;  // below one spacing, or an odd number of them
      int64_t room = step > 0 ? (g.hi - g.units) / step : (g.units - g.lo) / -step;
      if ((g.units < 0) != (step < 0) && g.units != 0 && g.units % step == 0) {
        const int64_t to_zero = -g.units / step;  // the translate that would be exactly 0
        if (to_zero - 1 < room) room = to_zero - 1;
      }
      if (room < count) count = room;
      if (count <= 0) return 0;
    }
  }
  return count;
}

}  // namespace

double repeated_block_sum(double s, const double* v, int64_t T, int64_t reps) noexcept {
  int64_t blocks = 2;
  while (reps > 0) {
    if (reps < 2 * blocks) return run_blocks(s, v, T, reps);
    const double start = s;
    s = run_blocks(start, v, T, blocks);
    reps -= blocks;
    // A stretch that maps the sum onto itself repeats for ever.
    if (same_bits(s, start)) return run_blocks(s, v, T, reps % blocks);
    double D = 0.0;
    int64_t further = -1;
    if (exact_difference(s, start, &D) && D != 0.0) further = translation_count(start, v, T, blocks, D);
    if (further > reps / blocks) further = reps / blocks;
    if (further > 0) {
      s = s + static_cast<double>(further) * D;  // exact: a translate on the same grid
      reps -= further * blocks;
      blocks = 2;  // the next binade may need no longer stretch
    } else if (further < 0 && blocks < kMaxStretch) {
      blocks *= 2;
    }
  }
  return s;
}

}  // namespace qmx::numerics
