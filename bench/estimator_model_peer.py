#!/usr/bin/env python3
"""Peer timings for bench/estimator_model_bench.cpp: scikit-learn PLSRegression(n_components=20,
scale=True) fit + predict on 500 x 2000 spectra of six broad bands with one target, and the
pickle round trip (dumps + loads, protocol 5) of the fitted estimator, on one thread.

Run: /usr/bin/python3 bench/estimator_model_peer.py
"""
import os

os.environ["OPENBLAS_NUM_THREADS"] = "1"
os.environ["OMP_NUM_THREADS"] = "1"

import pickle  # noqa: E402
import statistics  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402
from sklearn.cross_decomposition import PLSRegression  # noqa: E402

N, P, K = 500, 2000, 20


def make_spectra(rng):
    grid = np.arange(P, dtype=np.float64)
    centres = (0.1 + 0.15 * np.arange(6))[:, None] * P
    shapes = np.exp(-0.5 * ((grid[None, :] - centres) / (0.05 * P)) ** 2)
    c = rng.random((N, 6))
    X = c @ shapes + 0.01 * (rng.random((N, P)) - 0.5)
    y = c @ (rng.random(6) - 0.5) + 0.01 * (rng.random(N) - 0.5)
    return X, y


def median_seconds(fn, repeats):
    fn()
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def main():
    X, y = make_spectra(np.random.default_rng(56))

    def fit_predict():
        return PLSRegression(n_components=K, scale=True).fit(X, y).predict(X)

    t = median_seconds(fit_predict, 7)
    print(f"PLSRegression(20) fit+predict {N}x{P}   {t * 1e3:10.2f} ms")
    model = PLSRegression(n_components=K, scale=True).fit(X, y)
    size = len(pickle.dumps(model, protocol=5))
    t = median_seconds(lambda: pickle.loads(pickle.dumps(model, protocol=5)), 51)
    print(f"pickle dumps+loads of the fit         {t * 1e6:10.1f} us   {size} bytes")


if __name__ == "__main__":
    main()
