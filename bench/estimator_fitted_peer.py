#!/usr/bin/env python3
"""Peer timings for bench/estimator_fitted_bench.cpp: scikit-learn's StandardScaler fit and
transform and KBinsDiscretizer(n_bins=5, encode='ordinal', strategy='uniform') fit and
transform on a 10 000 x 2000 float64 matrix, on one thread: medians of 7 runs, in wall-clock
and in process CPU time (the benchmark reports both too; on a loaded machine compare CPU).

Run: /usr/bin/python3 bench/estimator_fitted_peer.py
"""
import os

for _v in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_v] = "1"

import statistics  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402
from sklearn.preprocessing import KBinsDiscretizer, StandardScaler  # noqa: E402

ROWS, COLS = 10000, 2000


def median_ms(fn, repeats=7):
    fn()
    wall, cpu = [], []
    for _ in range(repeats):
        t0, c0 = time.perf_counter(), time.process_time()
        fn()
        wall.append(time.perf_counter() - t0)
        cpu.append(time.process_time() - c0)
    return 1e3 * statistics.median(wall), 1e3 * statistics.median(cpu)


def main():
    rng = np.random.default_rng(48)
    nm = np.linspace(0.0, 1.0, COLS)
    bands = np.exp(-0.5 * ((nm[None, :] - (0.1 + 0.15 * np.arange(6))[:, None]) / 0.05) ** 2)
    X = rng.random((ROWS, 6)) @ bands + 0.01 * (rng.random((ROWS, COLS)) - 0.5)

    scaler = StandardScaler().fit(X)
    kbins = KBinsDiscretizer(n_bins=5, encode="ordinal", strategy="uniform").fit(X)
    cases = [
        ("StandardScaler fit", lambda: StandardScaler().fit(X)),
        ("StandardScaler transform", lambda: scaler.transform(X)),
        ("KBinsDiscretizer fit", lambda: KBinsDiscretizer(n_bins=5, encode="ordinal", strategy="uniform").fit(X)),
        ("KBinsDiscretizer transform", lambda: kbins.transform(X)),
    ]
    for name, fn in cases:
        wall, cpu = median_ms(fn)
        print(f"{name:28s} {wall:10.1f} ms wall {cpu:10.1f} ms CPU")


if __name__ == "__main__":
    main()
