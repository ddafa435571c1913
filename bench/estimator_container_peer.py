#!/usr/bin/env python3
"""Peer timings for bench/estimator_container_bench.cpp: what a scikit-learn user does to store
and restore a fitted StandardScaler (p = 4000), a 2001 x 2000 transfer matrix (the size of a
direct-standardization state) and a PLSRegression of 100 components fitted on 300 x 2000 spectra
(BM_QmxeRoundTrip_PlsRegression100/0): pickle.dumps + pickle.loads, protocol 5, on one thread.
The ratio of the closing note is this time over the benchmark's whole round trip (argument 0).

Run: /usr/bin/python3 bench/estimator_container_peer.py
"""
import os

os.environ["OPENBLAS_NUM_THREADS"] = "1"
os.environ["OMP_NUM_THREADS"] = "1"

import pickle  # noqa: E402
import statistics  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402
from sklearn.cross_decomposition import PLSRegression  # noqa: E402
from sklearn.preprocessing import StandardScaler  # noqa: E402


def median_seconds(fn, repeats=21):
    fn()
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def round_trip(obj):
    return lambda: pickle.loads(pickle.dumps(obj, protocol=5))


def main():
    rng = np.random.default_rng(46)
    scaler = StandardScaler().fit(rng.normal(size=(50, 4000)))
    transfer = rng.normal(size=(2001, 2000))
    # Smooth band spectra like the benchmark's; the pickle's size depends on the shapes only.
    grid = np.arange(2000, dtype=np.float64)
    centres = (0.1 + 0.15 * np.arange(6))[:, None] * 2000
    shapes = np.exp(-0.5 * ((grid[None, :] - centres) / 100.0) ** 2)
    c = rng.random((300, 6))
    X = c @ shapes + 0.01 * (rng.random((300, 2000)) - 0.5)
    y = c @ (rng.random(6) - 0.5) + 0.01 * (rng.random(300) - 0.5)
    pls = PLSRegression(n_components=100, scale=True).fit(X, y)
    for name, obj in [("StandardScaler p=4000", scaler), ("ndarray 2001x2000 (32 MB)", transfer),
                      ("PLSRegression(100) p=2000", pls)]:
        size = len(pickle.dumps(obj, protocol=5))
        t = median_seconds(round_trip(obj), repeats=21 if size < 1e6 else 7)
        print(f"{name:28s} pickle dumps+loads {t * 1e6:12.1f} us   {size} bytes")


if __name__ == "__main__":
    main()
