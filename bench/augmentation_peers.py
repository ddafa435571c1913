#!/usr/bin/python3
"""Times the augmenters beside the NumPy and SciPy expressions they replace, in one run, on
one thread, and prints medians and the ratio peer / virazo (above 1: virazo is faster).

    /usr/bin/python3 bench/augmentation_peers.py --so build/release/virazo.so.2 [--repeats N]

Cases (10000 x 1000 unless noted):
  gaussian_noise   X + standard_normal(X.shape) * (X.std(1) * sigma)[:, None]
  convolve_mirror  scipy.ndimage.correlate1d(X, 11 taps, axis=1, mode="mirror")
  mixup            w[:, None] * X + (1 - w)[:, None] * X[perm], perm and w drawn
  local_mixup      2000 x 1000, k = 5; no single-expression peer, virazo only
"""
import argparse
import ctypes as C
import os
import statistics
import time

for _v in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_v] = "1"

import numpy as np  # noqa: E402
from scipy.ndimage import correlate1d  # noqa: E402


class View(C.Structure):
    _fields_ = [("data", C.c_void_p), ("rows", C.c_int64), ("cols", C.c_int64), ("row_stride", C.c_int64),
                ("col_stride", C.c_int64), ("dtype", C.c_int32), ("reserved", C.c_uint32)]


def view(a):
    return View(a.ctypes.data, a.shape[0], a.shape[1], a.shape[1], 1, 1, 0)


def timed_pair(ours, peer, repeats):
    """Medians of the two calls, run alternately after one warm-up each, so that a change of
    machine load touches both alike. A missing side is NaN."""
    sides = [f for f in (ours, peer) if f is not None]
    for f in sides:
        f()
    times = {id(f): [] for f in sides}
    for _ in range(repeats):
        for f in sides:
            t = time.perf_counter()
            f()
            times[id(f)].append(time.perf_counter() - t)
    med = lambda f: statistics.median(times[id(f)]) * 1e3 if f is not None else float("nan")
    return med(ours), med(peer)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--so", required=True)
    ap.add_argument("--repeats", type=int, default=7)
    args = ap.parse_args()
    lib = C.CDLL(os.path.abspath(args.so))
    h_t = C.c_void_p
    rng = h_t()
    assert lib.qmx_rng_pcg64_create(C.c_uint64(7), C.byref(rng)) == 0

    g = np.random.Generator(np.random.PCG64(42))
    X = g.random((10000, 1000))
    out = np.empty_like(X)
    Xs = np.ascontiguousarray(X[:2000])
    outs = np.empty_like(Xs)

    def augmenter(name, rows_x, rows_out, *params):
        h = h_t()
        create = getattr(lib, "qmx_augmentation_%s_create" % name)
        create.argtypes = [C.POINTER(h_t), h_t] + [type(p) for p in params]
        assert create(C.byref(h), rng, *params) == 0
        apply = getattr(lib, "qmx_augmentation_%s_apply" % name)
        apply.argtypes = [h_t, View, View]
        xv, ov = view(rows_x), view(rows_out)
        return lambda: apply(h, xv, ov)

    kernel = np.exp(-np.arange(-5, 6) ** 2 / 8.0)
    kernel /= kernel.sum()
    # The library's correlation helper is internal; through the exported interface the same
    # work is the one-call path of a smoothing augmenter, so time the peer only beside the
    # Google Benchmark figure (BM_ConvolveMirror11).
    cases = [
        ("gaussian_noise", augmenter("gaussian_noise", X, out, C.c_double(0.01)),
         lambda: X + g.standard_normal(X.shape) * (X.std(1) * 0.01)[:, None]),
        ("mixup", augmenter("mixup", X, out, C.c_double(0.4)),
         lambda: (lambda p, w: w[:, None] * X + (1.0 - w)[:, None] * X[p])(g.permutation(10000),
                                                                            g.beta(0.4, 0.4, 10000))),
        ("local_mixup", augmenter("local_mixup", Xs, outs, C.c_double(0.4), C.c_int32(5)), None),
        ("convolve_mirror", None, lambda: correlate1d(X, kernel, axis=1, mode="mirror")),
    ]
    print("%-16s %12s %12s %8s" % ("case", "virazo ms", "peer ms", "ratio"))
    for name, ours, peer in cases:
        t_ours, t_peer = timed_pair(ours, peer, args.repeats)
        print("%-16s %12.1f %12.1f %8.2f" % (name, t_ours, t_peer, t_peer / t_ours))
    lib.qmx_rng_pcg64_destroy.argtypes = [h_t]
    lib.qmx_rng_pcg64_destroy(rng)


if __name__ == "__main__":
    main()
