#!/usr/bin/python3
"""Times the augmenters beside the NumPy and SciPy expressions they replace, in one run, on
one thread, and prints medians and the ratio peer / virazo (above 1: virazo is faster).

    /usr/bin/python3 bench/augmentation_peers.py --so build/release/virazo.so.2 [--repeats N]

Cases (10000 x 1000 unless noted):
  gaussian_noise   X + standard_normal(X.shape) * (X.std(1) * sigma)[:, None]
  convolve_mirror  scipy.ndimage.correlate1d(X, 11 taps, axis=1, mode="mirror")
  mixup            w[:, None] * X + (1 - w)[:, None] * X[perm], perm and w drawn
  local_mixup      2000 x 1000, k = 5; no single-expression peer, virazo only
  broaden          instrument broadening, fwhm 10 on a 2 nm axis, against
                   scipy.ndimage.gaussian_filter1d(X, 10 / 2.3548200450309493 / 2, axis=1,
                   mode="reflect", truncate=4.0)
  gauss_jitter     17 taps, a width drawn per row, against correlate1d(X, 17 taps, axis=1,
                   mode="mirror") with one fixed kernel
  spline_smooth    200 NIR-like rows of 1000 points, against splev(x, splrep(x, row, k=3,
                   s=1/1000)) row by row
"""
import argparse
import ctypes as C
import os
import statistics
import time

for _v in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_v] = "1"

import numpy as np  # noqa: E402
from scipy.interpolate import splev, splrep  # noqa: E402
from scipy.ndimage import correlate1d, gaussian_filter1d  # noqa: E402


class View(C.Structure):
    _fields_ = [("data", C.c_void_p), ("rows", C.c_int64), ("cols", C.c_int64), ("row_stride", C.c_int64),
                ("col_stride", C.c_int64), ("dtype", C.c_int32), ("reserved", C.c_uint32)]


def view(a):
    return View(a.ctypes.data, a.shape[0], a.shape[1], a.shape[1], 1, 1, 0)


def nir_rows(n, p, seed):
    """Smooth NIR-like spectra on 1100..2500 nm: six Lorentzian bands with random
    concentrations over a sloped baseline, plus noise of 0.002."""
    rng = np.random.default_rng(seed)
    nm = np.linspace(1100.0, 2500.0, p)
    centre = np.array([1200, 1450, 1730, 1940, 2100, 2300.0])
    width = np.array([40, 60, 35, 70, 45, 50.0])
    bands = 1.0 / (1.0 + ((nm[None, :] - centre[:, None]) / width[:, None]) ** 2)
    c = 0.2 + 0.5 * rng.random((n, 6))
    X = c @ bands + 0.1 * rng.random((n, 1)) + 0.05 * rng.random((n, 1)) * (nm - 1100.0) / 1400.0
    return np.ascontiguousarray(X + 0.002 * rng.standard_normal((n, p)))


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
        create.argtypes = [C.POINTER(h_t), h_t] + [type(p) if not isinstance(p, C.Array) else C.POINTER(C.c_double)
                                                   for p in params]
        assert create(C.byref(h), rng, *params) == 0
        apply = getattr(lib, "qmx_augmentation_%s_apply" % name)
        apply.argtypes = [h_t, View, View]
        xv, ov = view(rows_x), view(rows_out)
        return lambda: apply(h, xv, ov)

    kernel = np.exp(-np.arange(-5, 6) ** 2 / 8.0)
    kernel /= kernel.sum()
    kernel17 = np.exp(-np.arange(-8, 9) ** 2 / 8.0)
    kernel17 /= kernel17.sum()
    axis = (C.c_double * 1000)(*(1100.0 + 2.0 * np.arange(1000)))
    S = nir_rows(200, 1000, 3)
    S_out = np.empty_like(S)
    xs = np.arange(1000.0)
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
        ("broaden", augmenter("instrument_broaden", X, out, C.c_double(10.0), C.c_int32(0), C.c_double(0.0),
                              C.c_double(0.0), C.c_int32(0), axis, C.c_int64(1000)),
         lambda: gaussian_filter1d(X, 10.0 / 2.3548200450309493 / 2.0, axis=1, mode="reflect", truncate=4.0)),
        ("gauss_jitter", augmenter("gauss_jitter", X, out, C.c_double(1.0), C.c_double(3.0), C.c_int32(17)),
         lambda: correlate1d(X, kernel17, axis=1, mode="mirror")),
        ("spline_smooth", augmenter("spline_smoothing", S, S_out),
         lambda: [splev(xs, splrep(xs, r, k=3, s=1.0 / 1000)) for r in S]),
    ]
    print("%-16s %12s %12s %8s" % ("case", "virazo ms", "peer ms", "ratio"))
    for name, ours, peer in cases:
        t_ours, t_peer = timed_pair(ours, peer, args.repeats)
        print("%-16s %12.1f %12.1f %8.2f" % (name, t_ours, t_peer, t_peer / t_ours))
    lib.qmx_rng_pcg64_destroy.argtypes = [h_t]
    lib.qmx_rng_pcg64_destroy(rng)


if __name__ == "__main__":
    main()
