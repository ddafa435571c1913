// Index mapping for the edge modes of the convolution kernels.
#pragma once

#include <cstdint>

// Maps index i of a signal of n samples into 0 .. n-1 for edge mode `mode`:
// 0 mirror with the edge sample repeated (.. b a | a b ..), 2 nearest edge sample,
// 3 mirror without repeating it (.. c b | a b ..), 4 periodic. An index inside the signal
// is returned unchanged in every mode. Returns -1 when n <= 0, and for an outside index in
// mode 1 (the callers' constant fill) or any unknown mode.
int64_t qmx_pad_resolve_index(int64_t i, int64_t n, uint32_t mode) noexcept;
