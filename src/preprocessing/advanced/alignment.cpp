#include "preprocessing/advanced/alignment.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>

#include "core/alloc.hpp"
#include "numerics/rounding_bounds.hpp"
#include "preprocessing/typed_entries.hpp"
#include "preprocessing/typed_transform.hpp"

namespace qmx::pp::advanced {

namespace {

inline int64_t clamp_index(int64_t i, int64_t last) noexcept { return i < 0 ? 0 : (i > last ? last : i); }

// Covariance sum of r (centred on m_r) with x shifted by s, both over len values.
double shift_score(const double* r, double m_r, const double* x, int64_t len, int64_t s) noexcept {
  const int64_t last = len - 1;
  double sum = 0.0;
  for (int64_t j = 0; j < len; ++j) sum += x[clamp_index(j - s, last)];
  const double mean = sum / static_cast<double>(len);
  double score = 0.0;
  for (int64_t j = 0; j < len; ++j) score += (r[j] - m_r) * (x[clamp_index(j - s, last)] - mean);
  return score;
}

}  // namespace

int64_t best_shift(const double* r, const double* x, int64_t s0, int64_t s1, int32_t max_shift) noexcept {
  const int64_t len = s1 - s0;
  if (max_shift < 0 || len < 1) return 0;
  r += s0;
  x += s0;
  double sum_r = 0.0;
  for (int64_t j = 0; j < len; ++j) sum_r += r[j];
  const double m_r = sum_r / static_cast<double>(len);
  // A shift of len - 1 or more in either direction fills the segment with one end value,
  // so the shifts beyond that score exactly as the one at the edge and can never win over
  // it with the same output: the search stops there instead of running up to max_shift.
  const int64_t reach = std::min<int64_t>(max_shift, len - 1);
  double best = -std::numeric_limits<double>::infinity();
  int64_t chosen = 0;
  for (int64_t s = -reach; s <= reach; ++s) {
    const double score = shift_score(r, m_r, x, len, s);
    if (score > best) {
      best = score;
      chosen = s;
    }
  }
  return chosen;
}

void shift_align_segment(const double* r, const double* x, double* out, int64_t s0, int64_t s1,
                         int32_t max_shift) noexcept {
  const int64_t len = s1 - s0;
  if (len < 1) return;
  const int64_t s = best_shift(r, x, s0, s1, max_shift);
  const double* src = x + s0;
  double* dst = out + s0;
  const int64_t last = len - 1;
  // Written in the direction that reads each source value before it can be overwritten,
  // so out may be x.
  if (s > 0) {
    for (int64_t j = last; j >= 0; --j) dst[j] = src[clamp_index(j - s, last)];
  } else {
    for (int64_t j = 0; j < len; ++j) dst[j] = src[clamp_index(j - s, last)];
  }
}

void cow_resample(const double* x, int64_t a, int64_t b, int64_t c, double* dst) noexcept {
  if (c <= 0) return;
  const int64_t len = b - a;
  if (len <= 0) {
    std::fill(dst, dst + c, 0.0);
  } else if (c == 1) {
    dst[0] = x[a];
  } else if (c == len) {
    std::copy(x + a, x + b, dst);
  } else if (len == 1) {
    // The interpolation below needs two points; one point can only repeat.
    std::fill(dst, dst + c, x[a]);
  } else {
    const double span = static_cast<double>(len - 1);
    const double steps = static_cast<double>(c - 1);
    for (int64_t q = 0; q < c; ++q) {
      const double u = static_cast<double>(q) * span / steps;
      int64_t p = static_cast<int64_t>(std::floor(u));
      if (p > len - 2) p = len - 2;
      const double lo = x[a + p];
      dst[q] = lo + (x[a + p + 1] - lo) * (u - static_cast<double>(p));
    }
  }
}

size_t dtw_table_cells(int64_t n) {
  int64_t side = 0;
  if (!qmx::core::checked_add(n, 1, &side)) throw std::length_error("DTW table too large");
  return element_count(side, side);
}

namespace {

// ---- Correlation-optimised warping ----

// The interpolation positions of cow_resample for one target length c and a range of
// source lengths, computed once per call by the same expressions: the programme resamples
// the same few lengths thousands of times per row. Left empty when it would be large.
class ResamplePlan {
 public:
  void build(int64_t c, int64_t len_lo, int64_t len_hi) {
    constexpr int64_t kMaxEntries = int64_t{1} << 18;
    int64_t entries = 0;
    if (c < 2 || len_lo < 2 || len_hi < len_lo || !qmx::core::checked_mul(len_hi - len_lo + 1, c, &entries) ||
        entries > kMaxEntries) {
      return;
    }
    c_ = c;
    lo_ = len_lo;
    hi_ = len_hi;
    p_.resize(static_cast<size_t>(entries));
    frac_.resize(static_cast<size_t>(entries));
    const double steps = static_cast<double>(c - 1);
    for (int64_t len = len_lo; len <= len_hi; ++len) {
      const double span = static_cast<double>(len - 1);
      const size_t base = static_cast<size_t>((len - len_lo) * c);
      for (int64_t q = 0; q < c; ++q) {
        const double u = static_cast<double>(q) * span / steps;
        int64_t p = static_cast<int64_t>(std::floor(u));
        if (p > len - 2) p = len - 2;
        p_[base + static_cast<size_t>(q)] = p;
        frac_[base + static_cast<size_t>(q)] = u - static_cast<double>(p);
      }
    }
  }

  // cow_resample(x, a, a + len, c, y) when this plan covers len (and len is not c, which
  // copies); false otherwise, y untouched.
  bool apply(const double* x, int64_t a, int64_t len, double* y) const noexcept {
    if (len < lo_ || len > hi_ || len == c_) return false;
    const size_t base = static_cast<size_t>((len - lo_) * c_);
    const int64_t* p = p_.data() + base;
    const double* frac = frac_.data() + base;
    const double* s = x + a;
    for (int64_t q = 0; q < c_; ++q) {
      const double lo = s[p[q]];
      y[q] = lo + (s[p[q] + 1] - lo) * frac[q];
    }
    return true;
  }

 private:
  int64_t c_ = 0;
  int64_t lo_ = 1;
  int64_t hi_ = 0;  // empty range until built
  std::vector<int64_t> p_;
  std::vector<double> frac_;
};

// Everything COW needs for one reference, built once per call and reused for every row.
// Segment i of the reference is [b[i], b[i+1]); its candidate sample starts are
// lo[i] .. lo[i] + count[i] - 1, stored from slot offset[i] of the flat DP tables.
class CowAligner {
 public:
  CowAligner(const double* reference, int64_t n, int32_t interval_size, int32_t max_shift) : n_(n) {
    L_ = std::max<int64_t>(interval_size, 3);
    S_ = n / L_;
    t_ = std::max<int64_t>(1, std::min<int64_t>(std::max<int64_t>(1, L_ - 3), max_shift));
    lambda_min_ = std::max<int64_t>(3, L_ - t_);
    lambda_max_ = L_ + t_;

    const size_t S = static_cast<size_t>(S_);
    b_.resize(S + 1);
    for (int64_t i = 0; i < S_; ++i) b_[static_cast<size_t>(i)] = i * L_;
    b_[S] = n;

    // Each reference segment centred on its own mean, and the norm of that.
    ref_centred_.resize(static_cast<size_t>(n));
    ref_norm_.resize(S);
    int64_t longest = 0;
    for (int64_t i = 0; i < S_; ++i) {
      const int64_t lo = b_[static_cast<size_t>(i)];
      const int64_t len = b_[static_cast<size_t>(i) + 1] - lo;
      longest = std::max(longest, len);
      double sum = 0.0;
      for (int64_t q = 0; q < len; ++q) sum += reference[lo + q];
      const double mean = sum / static_cast<double>(len);
      double ss = 0.0;
      for (int64_t q = 0; q < len; ++q) {
        const double c = reference[lo + q] - mean;
        ref_centred_[static_cast<size_t>(lo + q)] = c;
        ss += c * c;
      }
      ref_norm_[static_cast<size_t>(i)] = std::sqrt(ss);
    }

    // Candidate starts: b_i -+ t * min(i, S - i) for the inner segments, b_{S-1} -+ t for
    // the last; segment 0 has the single start 0.
    lo_.resize(S);
    count_.resize(S);
    offset_.resize(S);
    int64_t total = 0;
    for (int64_t i = 0; i < S_; ++i) {
      const int64_t spread = i == S_ - 1 ? t_ : t_ * std::min(i, S_ - i);
      lo_[static_cast<size_t>(i)] = b_[static_cast<size_t>(i)] - spread;
      count_[static_cast<size_t>(i)] = 2 * spread + 1;
      offset_[static_cast<size_t>(i)] = total;
      if (!qmx::core::checked_add(total, 2 * spread + 1, &total)) throw std::length_error("COW table too large");
    }
    value_.resize(static_cast<size_t>(total));
    has_value_.resize(static_cast<size_t>(total));
    end_.resize(static_cast<size_t>(total));
    resampled_.resize(static_cast<size_t>(longest));
    row_.resize(static_cast<size_t>(n));
    // Inner segments have L columns and take sample ranges of lambda_min .. lambda_max; the
    // last takes its remainder from ranges up to t longer or shorter.
    const int64_t last_len = n - b_[S - 1];
    inner_plan_.build(L_, lambda_min_, lambda_max_);
    last_plan_.build(last_len, std::max<int64_t>(3, last_len - t_), last_len + t_);
  }

  // Warps row x into out (n values; out may be x).
  void align(const double* x, double* out) {
    run_programme(x);
    // Sample boundaries w_i read from segment 0's single start 0.
    int64_t w = 0;
    for (int64_t i = 0; i < S_; ++i) {
      int64_t next = n_;
      if (i < S_ - 1) {
        const size_t slot = slot_of(i, w);
        // Every start on the path has an end: the nominal boundaries always form one.
        next = has_value_[slot] != 0 ? end_[slot] : b_[static_cast<size_t>(i) + 1];
      }
      const int64_t b0 = b_[static_cast<size_t>(i)];
      cow_resample(x, w, next, b_[static_cast<size_t>(i) + 1] - b0, row_.data() + b0);
      w = next;
    }
    std::copy(row_.begin(), row_.end(), out);
  }

 private:
  size_t slot_of(int64_t i, int64_t start) const noexcept {
    return static_cast<size_t>(offset_[static_cast<size_t>(i)] + (start - lo_[static_cast<size_t>(i)]));
  }

  // The slot of `start` among segment i's candidate starts when it is one with a value.
  bool valued_start(int64_t i, int64_t start, size_t* slot) const noexcept {
    const int64_t k = start - lo_[static_cast<size_t>(i)];
    if (k < 0 || k >= count_[static_cast<size_t>(i)]) return false;
    *slot = slot_of(i, start);
    return has_value_[*slot] != 0;
  }

  // Pearson correlation of x[j, k) resampled to segment i's length with that segment.
  double score(const double* x, int64_t j, int64_t k, int64_t i) {
    const int64_t b0 = b_[static_cast<size_t>(i)];
    const int64_t len = b_[static_cast<size_t>(i) + 1] - b0;
    double* y = resampled_.data();
    const ResamplePlan& plan = i == S_ - 1 ? last_plan_ : inner_plan_;
    if (!plan.apply(x, j, k - j, y)) cow_resample(x, j, k, len, y);
    double sum = 0.0;
    for (int64_t q = 0; q < len; ++q) sum += y[q];
    const double mean = sum / static_cast<double>(len);
    const double* rc = ref_centred_.data() + b0;
    double ss = 0.0;
    double dot = 0.0;
    for (int64_t q = 0; q < len; ++q) {
      const double c = y[q] - mean;
      ss += c * c;
      dot += c * rc[q];
    }
    const double v = std::sqrt(ss);
    const double rn = ref_norm_[static_cast<size_t>(i)];
    if (rn == 0.0) return v == 0.0 ? 1.0 : 0.0;
    if (v == 0.0) return 0.0;
    return dot / (v * rn);
  }

  // Best cumulative correlation V_i(j) and its end E_i(j), from the last segment back.
  void run_programme(const double* x) {
    const int64_t last = S_ - 1;
    for (int64_t q = 0; q < count_[static_cast<size_t>(last)]; ++q) {
      const int64_t k = lo_[static_cast<size_t>(last)] + q;
      const size_t slot = slot_of(last, k);
      // Fewer than 3 remaining columns take the lowest correlation without scoring.
      value_[slot] = n_ - k >= 3 ? score(x, k, n_, last) : -1.0;
      has_value_[slot] = 1;
      end_[slot] = n_;
    }
    for (int64_t i = S_ - 2; i >= 0; --i) {
      for (int64_t q = 0; q < count_[static_cast<size_t>(i)]; ++q) {
        const int64_t j = lo_[static_cast<size_t>(i)] + q;
        const size_t slot = slot_of(i, j);
        bool found = false;
        double best = 0.0;
        int64_t best_end = 0;
        for (int64_t k = j + lambda_min_; k <= j + lambda_max_ && k <= n_; ++k) {
          size_t next = 0;
          if (!valued_start(i + 1, k, &next)) continue;
          const double v = score(x, j, k, i) + value_[next];
          // Ties keep the smaller end.
          if (!found || v > best) {
            found = true;
            best = v;
            best_end = k;
          }
        }
        has_value_[slot] = found ? 1 : 0;
        value_[slot] = best;
        end_[slot] = best_end;
      }
    }
  }

  int64_t n_ = 0;
  int64_t L_ = 0;  // segment length
  int64_t S_ = 0;  // segment count
  int64_t t_ = 0;  // slack
  int64_t lambda_min_ = 0;
  int64_t lambda_max_ = 0;
  std::vector<int64_t> b_;
  std::vector<double> ref_centred_;
  std::vector<double> ref_norm_;
  std::vector<int64_t> lo_;
  std::vector<int64_t> count_;
  std::vector<int64_t> offset_;
  std::vector<double> value_;
  std::vector<uint8_t> has_value_;
  std::vector<int64_t> end_;
  std::vector<double> resampled_;
  std::vector<double> row_;
  ResamplePlan inner_plan_;
  ResamplePlan last_plan_;
};

bool cow_falls_back(int64_t n, int32_t interval_size) noexcept {
  const int64_t L = std::max<int64_t>(interval_size, 3);
  return n < 7 || n / 2 < L;
}

// ---- Dynamic time warping ----

// Steps of the path taken on exact costs where the rounded table cannot order their entries.
// Every reference and row value is a whole multiple of 2^e0, e0 the exponent of the smallest
// unit in the last place among them, so each cost |r - x| and each path sum is one too: held as
// a multiple in `limbs_` 64-bit words (two's complement, wide enough for the longest sum), they
// subtract, add and compare without rounding. A cell's exact entry is its cost plus the least
// exact entry among its predecessors that may be least (those `near` keeps; one it refuses is
// exactly above another), back to (0, 0), whose entry is 0. Equal path costs then compare equal
// however their sums were formed, and the tie rule decides. The entries are kept for the whole
// row, so a cell is worked out at most once however many steps meet it: a table of ties
// throughout (a constant row on a constant reference) costs one pass over it, not one per step.
class ExactDtwStep {
 public:
  // Forgets the last row's entries and sizes the sums for reference r and row x (n values each,
  // all finite).
  // False where the table has more cells than a 32-bit slot can name (the rounded table then
  // decides, as for a row with a value that is not finite).
  bool start_row(int64_t n, const double* r, const double* x) {
    const int64_t w = n + 1;
    if (w > kWidestTable) return false;
    if (slot_.empty()) slot_.assign(element_count(w, w), kUnseen);
    for (const int64_t key : visited_) slot_[static_cast<size_t>(key)] = kUnseen;
    visited_.clear();
    values_.clear();
    int lowest = std::numeric_limits<int>::max(), highest = std::numeric_limits<int>::min();
    const auto note = [&](double v) {
      if (v == 0.0) return;
      const Binary d = binary(v);
      lowest = std::min(lowest, d.exponent);
      highest = std::max(highest, d.exponent + 53);
    };
    for (int64_t i = 0; i < n; ++i) {
      note(r[i]);
      note(x[i]);
    }
    if (highest < lowest) lowest = highest = 0;  // all zero
    unit_ = lowest;
    // A cost is below 2^(highest + 1), a path's sum of at most 2n - 1 of them below
    // 2^(highest + 1 + bits of 2n); one more bit for the sign of r - x.
    int64_t sum_bits = 1;
    while ((int64_t{1} << sum_bits) < 2 * n + 1) ++sum_bits;
    limbs_ = static_cast<int64_t>(highest - lowest + 2 + sum_bits + 1) / 64 + 1;
    scratch_.assign(static_cast<size_t>(2 * limbs_), 0);
    keep(0);  // (0, 0): the path's start, entry 0
    return true;
  }

  // The step back from (a, b) of the table D ((n + 1) x (n + 1)) of reference r and row x
  // (the row given to start_row): 0 to the diagonal, 1 to the previous reference position, 2
  // to the previous sample, the first in that order of those whose exact entry is least.
  // `near(v, m)` tells whether an entry v may be exactly the least when m is the least rounded
  // entry beside it; one it refuses is exactly above another.
  template <class Near>
  int step(int64_t a, int64_t b, int64_t n, const double* D, const double* r, const double* x, Near& near) {
    const int64_t w = n + 1;
    int64_t candidates[3];
    const int count = kept_predecessors(a, b, w, D, near, candidates);
    if (count == 1) return step_to(a, b, w, candidates[0]);
    for (int k = 0; k < count; ++k) work_out(candidates[k], w, D, r, x, near);
    int best = 0;
    for (int k = 1; k < count; ++k) {
      if (below(value_of(candidates[k]), value_of(candidates[best]))) best = k;
    }
    return step_to(a, b, w, candidates[best]);
  }

 private:
  static constexpr int kLowestUnit = -1074;
  static constexpr int32_t kUnseen = -1;
  // Slots are 32-bit (a table's worth of them beside the table itself): at most 2^31 - 1 cells.
  static constexpr int64_t kWidestTable = 46340;

  static int step_to(int64_t a, int64_t b, int64_t w, int64_t key) noexcept {
    if (key == (a - 1) * w + (b - 1)) return 0;
    return key == (a - 1) * w + b ? 1 : 2;
  }

  // The predecessors of (a, b) that `near` keeps, in the order diagonal, previous reference
  // position, previous sample; the first row and column but (0, 0) are infinite and never
  // kept. At least one is.
  template <class Near>
  static int kept_predecessors(int64_t a, int64_t b, int64_t w, const double* D, Near& near, int64_t* kept) {
    const int64_t cells[3] = {(a - 1) * w + (b - 1), (a - 1) * w + b, a * w + (b - 1)};
    const bool finite[3] = {(a == 1) == (b == 1), a >= 2, b >= 2};
    double least = std::numeric_limits<double>::infinity();
    for (int k = 0; k < 3; ++k) {
      if (finite[k]) least = std::min(least, D[cells[k]]);
    }
    int count = 0;
    for (int k = 0; k < 3; ++k) {
      if (finite[k] && near(D[cells[k]], least)) kept[count++] = cells[k];
    }
    return count;
  }

  // The exact entry of `key` and of every cell it rests on not yet worked out this row, each
  // after its kept predecessors (a stack, not recursion: a path is up to 2n cells long).
  template <class Near>
  void work_out(int64_t key, int64_t w, const double* D, const double* r, const double* x, Near& near) {
    if (slot_[static_cast<size_t>(key)] != kUnseen) return;
    pending_.clear();
    pending_.push_back(key);
    while (!pending_.empty()) {
      const int64_t cell = pending_.back();
      if (slot_[static_cast<size_t>(cell)] != kUnseen) {  // pushed twice, worked out since
        pending_.pop_back();
        continue;
      }
      int64_t preds[3];
      const int count = kept_predecessors(cell / w, cell % w, w, D, near, preds);
      bool ready = true;
      for (int k = 0; k < count; ++k) {
        if (slot_[static_cast<size_t>(preds[k])] == kUnseen) {
          pending_.push_back(preds[k]);
          ready = false;
        }
      }
      if (!ready) continue;
      pending_.pop_back();
      int64_t least = slot_[static_cast<size_t>(preds[0])];
      for (int k = 1; k < count; ++k) {
        const int64_t s = slot_[static_cast<size_t>(preds[k])];
        if (below(at(s), at(least))) least = s;
      }
      const int64_t s = keep(cell);
      uint64_t* out = at_mutable(s);
      to_fixed(r[cell / w - 1], scratch_.data());
      to_fixed(x[cell % w - 1], scratch_.data() + limbs_);
      absolute_difference(scratch_.data(), scratch_.data() + limbs_, out);
      add(out, at(least), out);
    }
  }

  // A zero entry for `key`; its slot.
  int64_t keep(int64_t key) {
    const auto s = static_cast<int64_t>(visited_.size());
    values_.resize(values_.size() + static_cast<size_t>(limbs_), 0);
    slot_[static_cast<size_t>(key)] = static_cast<int32_t>(s);
    visited_.push_back(key);
    return s;
  }

  const uint64_t* at(int64_t s) const noexcept { return &values_[static_cast<size_t>(s * limbs_)]; }
  uint64_t* at_mutable(int64_t s) noexcept { return &values_[static_cast<size_t>(s * limbs_)]; }
  const uint64_t* value_of(int64_t key) const noexcept { return at(slot_[static_cast<size_t>(key)]); }

  // A finite non-zero double as m 2^exponent, m a whole number below 2^53.
  struct Binary {
    uint64_t mantissa;
    int exponent;
  };
  static Binary binary(double v) noexcept {
    const auto bits = std::bit_cast<uint64_t>(v);
    const auto field = static_cast<int>((bits >> 52) & 0x7ff);
    const uint64_t fraction = bits & ((uint64_t{1} << 52) - 1);
    // Subnormals carry no hidden bit and the exponent of the smallest normals.
    if (field == 0) return {fraction, kLowestUnit};
    return {fraction | (uint64_t{1} << 52), field - 1075};
  }

  // v / 2^unit_ (an integer) in two's complement, least significant word first.
  void to_fixed(double v, uint64_t* out) const noexcept {
    std::fill(out, out + limbs_, uint64_t{0});
    if (v == 0.0) return;
    const Binary d = binary(v);
    const int shift = d.exponent - unit_;
    const int word = shift / 64, bit = shift % 64;
    out[word] = d.mantissa << bit;
    if (bit > 0 && word + 1 < limbs_) out[word + 1] = d.mantissa >> (64 - bit);
    if (v < 0.0) negate(out);
  }

  void negate(uint64_t* v) const noexcept {
    uint64_t carry = 1;
    for (int64_t k = 0; k < limbs_; ++k) {
      const uint64_t t = ~v[k] + carry;
      carry = carry != 0 && t == 0 ? 1 : 0;
      v[k] = t;
    }
  }

  // |p - q| into out.
  void absolute_difference(const uint64_t* p, const uint64_t* q, uint64_t* out) const noexcept {
    uint64_t borrow = 0;
    for (int64_t k = 0; k < limbs_; ++k) {
      const uint64_t d = p[k] - q[k];
      const uint64_t next = (p[k] < q[k] || (d == 0 && borrow != 0)) ? 1 : 0;
      out[k] = d - borrow;
      borrow = next;
    }
    if ((out[limbs_ - 1] >> 63) != 0) negate(out);
  }

  // out = p + q (both non-negative; out may be p).
  void add(const uint64_t* p, const uint64_t* q, uint64_t* out) const noexcept {
    uint64_t carry = 0;
    for (int64_t k = 0; k < limbs_; ++k) {
      const uint64_t s = p[k] + q[k];
      const uint64_t t = s + carry;
      carry = (s < p[k] || t < s) ? 1 : 0;
      out[k] = t;
    }
  }

  // p < q, both non-negative.
  bool below(const uint64_t* p, const uint64_t* q) const noexcept {
    for (int64_t k = limbs_ - 1; k >= 0; --k) {
      if (p[k] != q[k]) return p[k] < q[k];
    }
    return false;
  }

  int64_t limbs_ = 1;
  int unit_ = 0;
  std::vector<int32_t> slot_;     // per cell key: its entry's index in values_, or kUnseen
  std::vector<int64_t> visited_;  // the keys worked out this row, in slot order
  std::vector<int64_t> pending_;  // cells waiting for their predecessors
  std::vector<uint64_t> values_, scratch_;
};

// The cost table D ((n + 1) x (n + 1), reference positions down, sample positions across)
// and the per-position sums, allocated once per call and reused for every row.
class DtwAligner {
 public:
  DtwAligner(const double* reference, int64_t n)
      : r_(reference),
        n_(n),
        D_(dtw_table_cells(n)),
        sum_(static_cast<size_t>(n)),
        count_(static_cast<size_t>(n)),
        row_(static_cast<size_t>(n)),
        reference_finite_(std::all_of(reference, reference + n, [](double v) { return std::isfinite(v); })) {
    // An entry of cell (a, b) sums at most a + b - 1 costs, each rounded once, through at most
    // a + b - 2 additions (the least of three entries moves by no more than they do): within
    // gamma_{2(a + b)} of its exact value. An entry above m (1 + 2 gamma / (1 - gamma)), m the
    // least of its neighbours, is exactly above that one too; `above_` (1 + 3 gamma, gamma that
    // of the whole table, at least 8u) leaves room for the test's own two roundings, `floor_`
    // for costs rounded below the normal range.
    const int64_t k = std::min<int64_t>(4 * n + 4, int64_t{1} << 30);
    above_ = 1.0 + 3.0 * numerics::gamma_rounding(static_cast<int>(k));
    floor_ = static_cast<double>(k) * numerics::kSmallestSubnormal;
  }

  void align(const double* x, double* out) {
    const int64_t n = n_;
    const int64_t w = n + 1;
    double* D = D_.data();
    const double inf = std::numeric_limits<double>::infinity();
    // Only the first row and column stay infinite; every other cell is written below.
    D[0] = 0.0;
    for (int64_t b = 1; b <= n; ++b) D[b] = inf;
    for (int64_t a = 1; a <= n; ++a) {
      double* cur = D + a * w;
      const double* prev = cur - w;
      const double ra = r_[a - 1];
      cur[0] = inf;
      for (int64_t b = 1; b <= n; ++b) {
        cur[b] = std::fabs(ra - x[b - 1]) + std::min(std::min(prev[b - 1], cur[b - 1]), prev[b]);
      }
    }

    const double above = above_, floor = floor_;
    // 0: not looked at; 1: the values are finite and exact costs may decide; -1: a value is not
    // finite, and the rounded table decides.
    int exact = 0;
    std::fill(sum_.begin(), sum_.end(), 0.0);
    std::fill(count_.begin(), count_.end(), int64_t{0});
    // Back along the least-cost path from (n, n); ties prefer the diagonal, then the step
    // to the previous reference position. Where the least entry is within rounding of another
    // (the entry v beside the least one m is not above m * above + floor), the exact costs decide.
    int64_t a = n;
    int64_t b = n;
    for (;;) {
      sum_[static_cast<size_t>(a - 1)] += x[b - 1];
      ++count_[static_cast<size_t>(a - 1)];
      const double diag = D[(a - 1) * w + (b - 1)];
      const double up = D[(a - 1) * w + b];
      const double left = D[a * w + (b - 1)];
      if (diag <= up && diag <= left) {
        const double t = diag * above + floor;
        if (up > t && left > t) {
          --a;
          --b;
        } else {
          take(exact_step(a, b, x, 0, exact), a, b);
        }
      } else if (up <= left) {
        const double t = up * above + floor;
        if (diag > t && left > t) {
          --a;
        } else {
          take(exact_step(a, b, x, 1, exact), a, b);
        }
      } else {
        const double t = left * above + floor;
        if (diag > t && up > t) {
          --b;
        } else {
          take(exact_step(a, b, x, 2, exact), a, b);
        }
      }
      if (a == 0 || b == 0) break;
    }
    for (int64_t i = 0; i < n; ++i) {
      const int64_t c = count_[static_cast<size_t>(i)];
      row_[static_cast<size_t>(i)] = c > 0 ? sum_[static_cast<size_t>(i)] / static_cast<double>(c) : x[i];
    }
    std::copy(row_.begin(), row_.end(), out);
  }

 private:
  static void take(int step, int64_t& a, int64_t& b) noexcept {
    if (step != 2) --a;
    if (step != 1) --b;
  }

  // The step from (a, b) on the exact costs where the rounded entries cannot tell (`rounded`
  // is theirs); `exact` as in align.
  [[gnu::noinline]] int exact_step(int64_t a, int64_t b, const double* x, int rounded, int& exact) {
    if (exact == 0) {
      exact = reference_finite_ && std::all_of(x, x + n_, [](double v) { return std::isfinite(v); }) ? 1 : -1;
      if (exact > 0 && !exact_.start_row(n_, r_, x)) exact = -1;
    }
    if (exact < 0) return rounded;
    const double above = above_, floor = floor_;
    const auto near = [above, floor](double v, double m) { return !(v > m * above + floor); };
    return exact_.step(a, b, n_, D_.data(), r_, x, near);
  }

  const double* r_;
  int64_t n_;
  std::vector<double> D_;
  std::vector<double> sum_;
  std::vector<int64_t> count_;
  std::vector<double> row_;
  bool reference_finite_;
  double above_ = 1.0;
  double floor_ = 0.0;
  ExactDtwStep exact_;
};

}  // namespace

void align_rows(const AlignState& state, const double* X, double* out, int64_t rows, int64_t n) {
  if (rows < 1 || n < 1) return;
  const double* r = state.reference.data();
  if (state.dtw_mode != 0) {
    DtwAligner dtw(r, n);
    for (int64_t i = 0; i < rows; ++i) dtw.align(X + i * n, out + i * n);
    return;
  }
  if (state.cow_mode != 0 && !cow_falls_back(n, state.interval_size)) {
    CowAligner cow(r, n, state.interval_size, state.max_shift);
    for (int64_t i = 0; i < rows; ++i) cow.align(X + i * n, out + i * n);
    return;
  }
  if (state.interval_mode != 0) {
    const WindowList windows = intervals(n, state.interval_size, state.interval_size);
    for (int64_t i = 0; i < rows; ++i) {
      for (const Window& win : windows)
        shift_align_segment(r, X + i * n, out + i * n, win.start, win.end, state.max_shift);
    }
    return;
  }
  // The cross-correlation aligner, and COW on rows too short to segment.
  for (int64_t i = 0; i < rows; ++i) shift_align_segment(r, X + i * n, out + i * n, 0, n, state.max_shift);
}

// ---- Reference spectrum ----

qmx_status_t fit_reference(const std::vector<double>& given, bool has_given, const qmx_matrix_view_t& X,
                           std::vector<double>& reference) {
  const int64_t rows = X.rows;
  const int64_t cols = X.cols;
  if (has_given) {
    if (static_cast<int64_t>(given.size()) != cols) return QMX_STATUS_SHAPE_MISMATCH;
    reference = given;
    return QMX_STATUS_OK;
  }
  if (const qmx_status_t s = check_finite(X); s != QMX_STATUS_OK) return s;
  std::vector<double> sums(static_cast<size_t>(cols), 0.0);
  const auto* x = static_cast<const double*>(X.data);
  // Row by row, so each column is still summed over the rows in order.
  for (int64_t i = 0; i < rows; ++i) {
    const double* row = x + i * cols;
    for (int64_t j = 0; j < cols; ++j) sums[static_cast<size_t>(j)] += row[j];
  }
  const double count = static_cast<double>(rows);
  for (double& s : sums) s /= count;
  reference = std::move(sums);
  return QMX_STATUS_OK;
}

qmx_status_t load_reference(qmx_state_reader_s* reader, int64_t n_features, const std::vector<double>& given,
                            bool has_given, std::vector<double>& reference) {
  std::vector<double> loaded;
  if (!read_feature_vector(reader, n_features, loaded, "reference")) return QMX_STATUS_CORRUPT_BUFFER;
  if (has_given && !(given.size() == loaded.size() && std::equal(given.begin(), given.end(), loaded.begin()))) {
    return QMX_STATUS_CORRUPT_BUFFER;
  }
  reference = std::move(loaded);
  return QMX_STATUS_OK;
}

// ---- Saved state ----

qmx_status_t align_state_save(const AlignState* state, qmx_state_writer_s* writer) noexcept {
  if (state == nullptr || writer == nullptr) return QMX_STATUS_NULL_POINTER;
  return guard([&] {
    write_f64s(writer, state->reference);
    return QMX_STATUS_OK;
  });
}

qmx_status_t align_state_load(AlignState* state, qmx_state_reader_s* reader, int64_t n_features) noexcept {
  if (state == nullptr || reader == nullptr) return QMX_STATUS_NULL_POINTER;
  return guard([&] {
    std::vector<double> reference;
    const qmx_status_t s =
        load_reference(reader, n_features, state->given_reference, !state->given_reference.empty(), reference);
    if (s != QMX_STATUS_OK) return s;
    state->reference = std::move(reference);
    state->width = n_features;
    state->fitted = 1;
    return QMX_STATUS_OK;
  });
}

qmx_status_t xcorr_align_state_save(const qmx_pp_xcorr_align_handle_t* handle, qmx_state_writer_s* writer) noexcept {
  return align_state_save(handle, writer);
}
qmx_status_t xcorr_align_state_load(qmx_pp_xcorr_align_handle_t* handle, qmx_state_reader_s* reader,
                                    int64_t n_features) noexcept {
  return align_state_load(handle, reader, n_features);
}
qmx_status_t icoshift_align_state_save(const qmx_pp_icoshift_align_handle_t* handle,
                                       qmx_state_writer_s* writer) noexcept {
  return align_state_save(handle, writer);
}
qmx_status_t icoshift_align_state_load(qmx_pp_icoshift_align_handle_t* handle, qmx_state_reader_s* reader,
                                       int64_t n_features) noexcept {
  return align_state_load(handle, reader, n_features);
}
qmx_status_t cow_align_state_save(const qmx_pp_cow_align_handle_t* handle, qmx_state_writer_s* writer) noexcept {
  return align_state_save(handle, writer);
}
qmx_status_t cow_align_state_load(qmx_pp_cow_align_handle_t* handle, qmx_state_reader_s* reader,
                                  int64_t n_features) noexcept {
  return align_state_load(handle, reader, n_features);
}
qmx_status_t dtw_align_state_save(const qmx_pp_dtw_align_handle_t* handle, qmx_state_writer_s* writer) noexcept {
  return align_state_save(handle, writer);
}
qmx_status_t dtw_align_state_load(qmx_pp_dtw_align_handle_t* handle, qmx_state_reader_s* reader,
                                  int64_t n_features) noexcept {
  return align_state_load(handle, reader, n_features);
}

}  // namespace qmx::pp::advanced

namespace {

namespace adv = qmx::pp::advanced;

enum class AlignMode { kXcorr, kIntervalShift, kCow, kDtw };

template <class H>
qmx_status_t align_create(H** out, AlignMode mode, const double* reference, int64_t n_reference, int32_t interval_size,
                          int32_t max_shift) {
  return adv::create_handle(out, [&](H& h) {
    h.interval_mode = mode == AlignMode::kIntervalShift ? 1 : 0;
    h.dtw_mode = mode == AlignMode::kDtw ? 1 : 0;
    h.cow_mode = mode == AlignMode::kCow ? 1 : 0;
    h.interval_size = interval_size;
    h.max_shift = max_shift;
    adv::copy_array_param(reference, n_reference, h.given_reference);
  });
}

qmx_status_t align_fit(adv::AlignState* state, const qmx_matrix_view_t& X) {
  if (state == nullptr) return QMX_STATUS_NULL_POINTER;
  if (const qmx_status_t s = adv::check_view(X); s != QMX_STATUS_OK) return s;
  return adv::guard([&] {
    std::vector<double> reference;
    const qmx_status_t s = adv::fit_reference(state->given_reference, !state->given_reference.empty(), X, reference);
    if (s != QMX_STATUS_OK) return s;
    state->reference = std::move(reference);
    state->width = X.cols;
    state->fitted = 1;
    return QMX_STATUS_OK;
  });
}

qmx::core::KernelResult align_transform(adv::AlignState* state, const qmx_matrix_view_t& X, const qmx_matrix_view_t& out) {
  if (state == nullptr) return QMX_STATUS_NULL_POINTER;
  if (const qmx_status_t s = adv::check_transform(state->fitted != 0, X, out, state->width); s != QMX_STATUS_OK) {
    return s;
  }
  if (X.rows == 0) return QMX_STATUS_OK;
  // The output holds values of the row (shifted, warped or averaged), never the reference.
  const qmx::pp::OutputGuard finite(X, out);
  return finite.verdict(adv::guard([&] {
    adv::align_rows(*state, static_cast<const double*>(X.data), static_cast<double*>(out.data), X.rows, X.cols);
    return QMX_STATUS_OK;
  }));
}

}  // namespace

#define QMX_ALIGNER_EXPORTS(name, mode)                                                                               \
  extern "C" QMX_API qmx_status_t qmx_transform_##name##_create(qmx_pp_##name##_handle_t** out,                       \
                                                                const double* reference, int64_t n_reference,         \
                                                                int32_t interval_size, int32_t max_shift) {           \
    return align_create(out, mode, reference, n_reference, interval_size, max_shift);                                 \
  }                                                                                                                   \
  extern "C" QMX_API void qmx_transform_##name##_destroy(qmx_pp_##name##_handle_t* handle) {                          \
    adv::destroy_handle(handle);                                                                                      \
  }                                                                                                                   \
  extern "C" QMX_API qmx_status_t qmx_transform_##name##_fit(qmx_pp_##name##_handle_t* handle, qmx_matrix_view_t X) { \
    return align_fit(handle, X);                                                                                      \
  }                                                                                                                   \
  QMX_TYPED_TRANSFORM(qmx_transform_##name##_transform, qmx_pp_##name##_handle_t) {                                  \
    return align_transform(handle, X, out);                                                                           \
  }                                                                                                                   \
  extern "C" QMX_API qmx_status_t qmx_transform_##name##_is_fitted(const qmx_pp_##name##_handle_t* handle,            \
                                                                   int32_t* out) {                                    \
    return adv::is_fitted(handle, out);                                                                               \
  }

QMX_ALIGNER_EXPORTS(xcorr_align, AlignMode::kXcorr)
QMX_ALIGNER_EXPORTS(icoshift_align, AlignMode::kIntervalShift)
QMX_ALIGNER_EXPORTS(cow_align, AlignMode::kCow)
QMX_ALIGNER_EXPORTS(dtw_align, AlignMode::kDtw)

#undef QMX_ALIGNER_EXPORTS
