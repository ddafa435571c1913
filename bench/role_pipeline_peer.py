#!/usr/bin/env python3
"""Peer timing for bench/role_pipeline_bench.cpp: a scikit-learn Pipeline of an SNV
FunctionTransformer, a Savitzky-Golay FunctionTransformer (window 11, order 2, mirror mode)
and PLSRegression(n_components=10), fit + predict on 2000 x 1000 spectra with one target,
on one thread: a Pipeline made per call, the same Pipeline refitted, and predict alone.

Run: /usr/bin/python3 bench/role_pipeline_peer.py
"""
import os

os.environ["OPENBLAS_NUM_THREADS"] = "1"
os.environ["OMP_NUM_THREADS"] = "1"

import statistics  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402
from scipy.signal import savgol_filter  # noqa: E402
from sklearn.cross_decomposition import PLSRegression  # noqa: E402
from sklearn.pipeline import Pipeline  # noqa: E402
from sklearn.preprocessing import FunctionTransformer  # noqa: E402

N, P, K = 2000, 1000, 10


def snv(X):
    return (X - X.mean(axis=1, keepdims=True)) / X.std(axis=1, keepdims=True)


def main():
    rng = np.random.default_rng(60)
    grid = np.arange(P, dtype=np.float64)
    centres = (0.1 + 0.15 * np.arange(6))[:, None] * P
    shapes = np.exp(-0.5 * ((grid[None, :] - centres) / (0.05 * P)) ** 2)
    c = rng.random((N, 6))
    X = c @ shapes + 0.01 * (rng.random((N, P)) - 0.5)
    y = c @ (rng.random(6) - 0.5)
    def make():
        return Pipeline([
            ("snv", FunctionTransformer(snv)),
            ("savgol", FunctionTransformer(lambda A: savgol_filter(A, 11, 2, axis=1, mode="mirror"))),
            ("pls", PLSRegression(n_components=K)),
        ])

    pipe = make()

    def median_ms(f):
        times = []
        for _ in range(5):
            t0 = time.perf_counter()
            f()
            times.append(time.perf_counter() - t0)
        return 1e3 * statistics.median(times)

    print(f"sklearn Pipeline made, fit+predict {N}x{P}: median {median_ms(lambda: make().fit(X, y).predict(X)):.1f} ms")
    print(f"sklearn Pipeline refit+predict {N}x{P}: median {median_ms(lambda: pipe.fit(X, y).predict(X)):.1f} ms")
    print(f"sklearn Pipeline predict {N}x{P}: median {median_ms(lambda: pipe.predict(X)):.1f} ms")


if __name__ == "__main__":
    main()
