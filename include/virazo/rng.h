/* virazo: the seeded PCG64 random engine. */
#ifndef VIRAZO_RNG_H
#define VIRAZO_RNG_H

#include "virazo/common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* PCG64 seeded from an integer exactly as NumPy seeds its PCG64 bit generator
 * (SeedSequence), so the 64-bit words and the standard normals equal NumPy's
 * PCG64 raw output and Generator(PCG64(seed)).standard_normal draws.
 * Caller-owned; objects that borrow it (augmenters) never free it. */
QMX_API qmx_status_t qmx_rng_pcg64_create(uint64_t seed, qmx_rng_pcg64** out);
/* Frees the engine; null is accepted. */
QMX_API void qmx_rng_pcg64_destroy(qmx_rng_pcg64* rng);
/* Re-seeds as at creation. */
QMX_API qmx_status_t qmx_rng_pcg64_set_seed(qmx_rng_pcg64* rng, uint64_t seed);
QMX_API qmx_status_t qmx_rng_pcg64_uint64(qmx_rng_pcg64* rng, uint64_t* out);
/* count words in order; a count of 0 accepts a null buffer. */
QMX_API qmx_status_t qmx_rng_pcg64_uint64_fill(qmx_rng_pcg64* rng, uint64_t* out, uint64_t count);
/* count standard normals (256-level ziggurat) in order; a count of 0 accepts a null buffer. */
QMX_API qmx_status_t qmx_rng_pcg64_standard_normal_fill(qmx_rng_pcg64* rng, double* out, uint64_t count);
/* Jumps ahead by delta steps, as if delta words had been drawn. */
QMX_API qmx_status_t qmx_rng_pcg64_advance(qmx_rng_pcg64* rng, uint64_t delta);

#ifdef __cplusplus
}
#endif

#endif
