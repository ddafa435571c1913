#!/usr/bin/env python3
"""Peer timing for bench/estimator_selector_bench.cpp: NumPy fancy indexing X[:, sorted_idx]
of 20 scattered columns out of 2000 on 10^5 rows (1.6 GB), one thread.

Run: /usr/bin/python3 bench/estimator_selector_peer.py
"""
import os

os.environ["OPENBLAS_NUM_THREADS"] = "1"
os.environ["OMP_NUM_THREADS"] = "1"

import statistics  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402

ROWS, COLS, KEPT = 100000, 2000, 20


def main():
    # The benchmark's data, built in row blocks so that X is the only large allocation.
    scale = 1.0 + ((np.arange(COLS) * 7919) % 2003) / 2003.0
    j = np.arange(COLS, dtype=np.int64)[None, :]
    X = np.empty((ROWS, COLS))
    for lo in range(0, ROWS, 5000):
        i = np.arange(lo, lo + 5000, dtype=np.int64)[:, None]
        X[lo:lo + 5000] = scale[None, :] * ((i * 131 + j * 7) % 1009)
    # 20 scattered columns, those of the largest scales (as the variance filter picks).
    idx = np.sort(np.argsort(scale, kind="mergesort")[-KEPT:])
    X[:, idx]
    times = []
    for _ in range(15):
        t0 = time.perf_counter()
        X[:, idx]
        times.append(time.perf_counter() - t0)
    print(f"numpy X[:, sorted_idx] {ROWS} x {COLS} -> {KEPT}: {statistics.median(times) * 1e3:.2f} ms")


if __name__ == "__main__":
    main()
