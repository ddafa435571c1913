// Helpers shared by the augmentation tests: a seeded generator, views over vectors, and
// comparisons against reference arrays.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "rng/pcg64.hpp"
#include "virazo.h"

namespace aug_test {

inline qmx_pcg64_engine seeded(uint64_t seed) {
  qmx_pcg64_engine engine{};
  qmx_pcg64_engine_seed(&engine, seed);
  return engine;
}

// The next raw word of a copy: how far a generator has been advanced.
inline uint64_t peek_raw(const qmx_pcg64_engine& engine) {
  qmx_pcg64_engine copy = engine;
  return qmx_pcg64_engine_next_uint64(&copy);
}

// Two engines are at the same place, buffered half included.
inline bool same_position(const qmx_pcg64_engine& a, const qmx_pcg64_engine& b) {
  return a.state == b.state && a.has_uint32 == b.has_uint32 && (a.has_uint32 == 0 || a.uinteger == b.uinteger);
}

// A generator that has drawn `n` doubles, or `n` standard normals, from `seed`.
inline qmx_pcg64_engine after_doubles(uint64_t seed, int64_t n) {
  qmx_pcg64_engine g = seeded(seed);
  for (int64_t i = 0; i < n; ++i) qmx_pcg64_engine_next_double(&g);
  return g;
}
inline qmx_pcg64_engine after_normals(uint64_t seed, uint64_t n) {
  qmx_pcg64_engine g = seeded(seed);
  std::vector<double> z(n);
  qmx_pcg64_engine_standard_normal_fill(&g, z.data(), n);
  return g;
}

inline qmx_matrix_view_t view(std::vector<double>& v, int64_t rows, int64_t cols) {
  return qmx_matrix_view_t{v.data(), rows, cols, cols > 0 ? cols : 1, 1, QMX_DTYPE_F64, 0};
}

inline bool bits_equal(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Every element within `rel` of the reference, relative to the reference's largest magnitude.
inline void expect_close(const std::vector<double>& got, const double* ref, size_t n, double rel, const char* what) {
  ASSERT_EQ(got.size(), n) << what;
  double scale = 0.0;
  for (size_t i = 0; i < n; ++i) scale = std::fmax(scale, std::fabs(ref[i]));
  for (size_t i = 0; i < n; ++i) EXPECT_NEAR(got[i], ref[i], rel * scale) << what << " at " << i;
}

inline void expect_bits(const std::vector<double>& got, const double* ref, size_t n, const char* what) {
  ASSERT_EQ(got.size(), n) << what;
  for (size_t i = 0; i < n; ++i)
    EXPECT_TRUE(bits_equal(got[i], ref[i])) << what << " at " << i << ": " << got[i] << " vs " << ref[i];
}

// A generator of the exported interface, destroyed with the object.
class Rng {
 public:
  explicit Rng(uint64_t seed) { qmx_rng_pcg64_create(seed, &g_); }
  ~Rng() { qmx_rng_pcg64_destroy(g_); }
  Rng(const Rng&) = delete;
  Rng& operator=(const Rng&) = delete;
  qmx_rng_pcg64* get() const { return g_; }

 private:
  qmx_rng_pcg64* g_ = nullptr;
};

// One typed augmenter on a generator seeded with `seed`: create(&handle, rng), then
// apply(handle, X view, out view) into *out (X's shape, NaN-filled first), then destroy. The
// create's status when it fails, else the apply's. *after receives the generator afterwards.
template <class H, class Create, class Apply>
qmx_status_t run_typed(uint64_t seed, Create create, Apply apply, void (*destroy)(H*), std::vector<double> X,
                       int64_t rows, int64_t cols, std::vector<double>* out, qmx_pcg64_engine* after = nullptr) {
  Rng rng(seed);
  H* h = nullptr;
  qmx_status_t s = create(&h, rng.get());
  if (s == QMX_STATUS_OK) {
    out->assign(X.size(), std::nan(""));
    s = apply(h, view(X, rows, cols), view(*out, rows, cols));
  }
  destroy(h);
  if (after != nullptr) *after = *rng.get();
  return s;
}

// The same with out being X itself; *io holds X on entry and the result on return.
template <class H, class Create, class Apply>
qmx_status_t run_typed_in_place(uint64_t seed, Create create, Apply apply, void (*destroy)(H*), int64_t rows,
                                int64_t cols, std::vector<double>* io) {
  Rng rng(seed);
  H* h = nullptr;
  qmx_status_t s = create(&h, rng.get());
  if (s == QMX_STATUS_OK) s = apply(h, view(*io, rows, cols), view(*io, rows, cols));
  destroy(h);
  return s;
}

inline std::vector<double> vec(const double* p, size_t n) { return std::vector<double>(p, p + n); }

}  // namespace aug_test
