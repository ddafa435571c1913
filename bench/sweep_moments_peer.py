#!/usr/bin/env python3
"""Peer timings for bench/sweep_moments_bench.cpp: what a NumPy user computes for the moment
statistics of n x p spectra and one target (X.T @ X, X.T @ y, X.sum(0)), on one BLAS thread.

Run: /usr/bin/python3 bench/sweep_moments_peer.py
"""
import os

os.environ["OPENBLAS_NUM_THREADS"] = "1"
os.environ["OMP_NUM_THREADS"] = "1"

import statistics  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402


def median_seconds(fn, repeats=7):
    fn()
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def main():
    rng = np.random.default_rng(11)
    for n, p in [(1000, 256), (1000, 1024), (1000, 2048)]:
        X = rng.random((n, p))
        y = rng.random((n, 1))
        t = median_seconds(lambda: (X.T @ X, X.T @ y, X.sum(0)))
        print("moments n=%d p=%d: %.2f ms" % (n, p, t * 1e3))


if __name__ == "__main__":
    main()
