// What the API-parameter fuzz target draws from its bytes: parameters biased toward the
// values where rules change (0, ±1, the int32 ends, NaN, ±inf, subnormals, huge
// magnitudes), a small matrix, and the contract checks shared by every family.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "virazo.h"

namespace api_fuzz {

// Reads the fuzz bytes front to back; past the end every draw is 0.
class Draw {
 public:
  Draw(const uint8_t* data, size_t size) : p_(data), n_(size) {}

  uint8_t u8() { return i_ < n_ ? p_[i_++] : 0; }
  uint16_t u16() { return static_cast<uint16_t>(u8() | (u8() << 8)); }
  uint32_t u32() { return static_cast<uint32_t>(u16()) | (static_cast<uint32_t>(u16()) << 16); }
  uint64_t u64() { return static_cast<uint64_t>(u32()) | (static_cast<uint64_t>(u32()) << 32); }
  bool flag() { return (u8() & 1) != 0; }
  // 0 .. n - 1.
  uint32_t pick(uint32_t n) { return n == 0 ? 0 : u8() % n; }

  // Mostly small counts and orders, then the values where int32 rules break.
  int32_t i32() {
    static const int32_t kEdges[] = {0, 1, -1, 2, 3, 4, 5, 7, 11, 501, 502, 1023, 1024, 65535,
                                     1 << 30, 2147483646, 2147483647, -2147483647 - 1, -2};
    const uint8_t b = u8();
    if (b < 150) return static_cast<int32_t>(u8() % 67) - 2;
    if (b < 190) return static_cast<int32_t>(u16() % 4097) - 16;
    if (b < 235) return kEdges[u8() % (sizeof kEdges / sizeof kEdges[0])];
    return static_cast<int32_t>(u32());
  }
  int64_t i64() {
    const uint8_t b = u8();
    if (b < 200) return i32();
    if (b < 230) return b % 2 == 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(u64());
  }
  // A work budget (iterations): small, zero or negative. The caller asks for the work an
  // iteration count buys, so the target keeps the counts it draws small.
  int32_t budget() {
    const uint8_t b = u8();
    if (b < 240) return static_cast<int32_t>(b % 64) - 2;
    return b % 2 == 0 ? std::numeric_limits<int32_t>::min() : -1000;
  }

  double f64() {
    static const double kSpecial[] = {0.0,
                                      -0.0,
                                      1.0,
                                      -1.0,
                                      0.5,
                                      2.0,
                                      4.0,
                                      0.1,
                                      0.999,
                                      1e-10,
                                      1e-3,
                                      1.4826,
                                      1e5,
                                      1e10,
                                      1e-300,
                                      1e300,
                                      std::numeric_limits<double>::max(),
                                      -std::numeric_limits<double>::max(),
                                      std::numeric_limits<double>::min(),
                                      std::numeric_limits<double>::denorm_min(),
                                      std::numeric_limits<double>::quiet_NaN(),
                                      std::numeric_limits<double>::infinity(),
                                      -std::numeric_limits<double>::infinity()};
    const uint8_t b = u8();
    if (b < 90) return static_cast<double>(static_cast<int8_t>(u8())) / 4.0;
    if (b < 160) return kSpecial[u8() % (sizeof kSpecial / sizeof kSpecial[0])];
    if (b < 215) {
      const double mantissa = 1.0 + static_cast<double>(u8()) / 64.0;
      const int exponent = static_cast<int>(u8() % 81) - 40;
      return (b % 2 == 0 ? 1.0 : -1.0) * mantissa * std::pow(10.0, exponent);
    }
    const uint64_t bits = u64();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
  }

 private:
  const uint8_t* p_;
  size_t n_;
  size_t i_ = 0;
};

// 1 to 12 rows, 1 to 40 columns (the target's own size cap). Most cells are tame
// (|x| in {0} or [1/256, 128]); some are NaN, ±inf, huge, tiny or arbitrary bit patterns.
struct Matrix {
  int64_t rows = 0, cols = 0;
  std::vector<double> v;
  bool finite = true;  // every cell finite
  bool tame = true;    // every cell finite and of modest magnitude

  qmx_matrix_view_t view() const {
    return qmx_matrix_view_t{const_cast<double*>(v.data()), rows, cols, cols, 1, QMX_DTYPE_F64, 0};
  }
};

inline Matrix draw_matrix(Draw& d, int64_t min_rows = 1) {
  static const double kWild[] = {std::numeric_limits<double>::quiet_NaN(),
                                 std::numeric_limits<double>::infinity(),
                                 -std::numeric_limits<double>::infinity(),
                                 1e300,
                                 -1e300,
                                 1e-300,
                                 std::numeric_limits<double>::max(),
                                 std::numeric_limits<double>::denorm_min(),
                                 -0.0};
  Matrix m;
  m.rows = min_rows + d.pick(static_cast<uint32_t>(13 - min_rows));
  m.cols = 1 + d.pick(40);
  const bool wild_allowed = d.u8() < 64;
  m.v.resize(static_cast<size_t>(m.rows * m.cols));
  for (size_t e = 0; e < m.v.size(); ++e) {
    const uint8_t b = d.u8();
    double x;
    if (!wild_allowed || b < 230) {
      // A smooth base keeps most matrices well conditioned; the byte perturbs it.
      const double i = static_cast<double>(e / static_cast<size_t>(m.cols));
      const double j = static_cast<double>(e % static_cast<size_t>(m.cols));
      x = 1.0 + 0.05 * j + 0.3 * std::sin(0.7 * (i + j)) + static_cast<double>(static_cast<int8_t>(b)) / 256.0;
      if (b == 0) x = 0.0;
    } else if (b < 245) {
      x = kWild[d.u8() % (sizeof kWild / sizeof kWild[0])];
    } else {
      const uint64_t bits = d.u64();
      std::memcpy(&x, &bits, sizeof x);
    }
    m.v[e] = x;
    if (!std::isfinite(x)) m.finite = false;
    const double a = std::fabs(x);
    if (!std::isfinite(x) || a > 128.0 || (a != 0.0 && a < 1.0 / 256.0)) m.tame = false;
  }
  return m;
}

// A parameter that arithmetic on modest data cannot overflow or underflow with: 0, or a
// magnitude in [1e-100, 1e100]. Beyond that (and for NaN or ±inf) the documented formulas
// may carry a parameter into non-finite outputs, and the finite-output check stands aside.
inline bool modest(double x) { return x == 0.0 || (std::fabs(x) >= 1e-100 && std::fabs(x) <= 1e100); }
template <class... T>
bool modest(double x, T... rest) {
  return modest(x) && modest(rest...);
}

[[noreturn]] inline void contract_broken(const char* family, const char* what) {
  std::fprintf(stderr, "contract broken: %s: %s\n", family, what);
  std::abort();
}

// Cells the target pre-fills outputs with, to see whether a call wrote them.
inline double sentinel() {
  const uint64_t bits = 0x7ff4dead5eed1234ull;  // a NaN no computation produces
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}
inline bool is_sentinel(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return bits == 0x7ff4dead5eed1234ull;
}

inline void require_finite(const char* family, const std::vector<double>& out) {
  for (double v : out) {
    if (!std::isfinite(v)) contract_broken(family, "status 0 on finite input gave a non-finite output");
  }
}

inline void require_untouched(const char* family, const std::vector<double>& out) {
  for (double v : out) {
    if (!is_sentinel(v)) contract_broken(family, "a failed call wrote its output");
  }
}

}  // namespace api_fuzz
