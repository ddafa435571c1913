#!/usr/bin/env python3
"""Peer timings for bench/estimator_container_bench.cpp: what a scikit-learn user does to store
and restore a fitted StandardScaler (p = 4000) and a 2001 x 2000 transfer matrix (the size of a
direct-standardization state): pickle.dumps + pickle.loads, protocol 5, on one thread.

Run: /usr/bin/python3 bench/estimator_container_peer.py
"""
import os

os.environ["OPENBLAS_NUM_THREADS"] = "1"
os.environ["OMP_NUM_THREADS"] = "1"

import pickle  # noqa: E402
import statistics  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402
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
    for name, obj in [("StandardScaler p=4000", scaler), ("ndarray 2001x2000 (32 MB)", transfer)]:
        size = len(pickle.dumps(obj, protocol=5))
        t = median_seconds(round_trip(obj), repeats=21 if size < 1e6 else 7)
        print(f"{name:28s} pickle dumps+loads {t * 1e6:12.1f} us   {size} bytes")


if __name__ == "__main__":
    main()
