#!/usr/bin/env python3
"""Peer timings for bench/sweep_cv_bench.cpp: the grid search a scikit-learn user runs for the
same sweep, on one BLAS thread with n_jobs=1: GridSearchCV over Ridge(alpha) behind a
StandardScaler (ten penalties 1e-3 .. 1e3) and over PLSRegression(scale=True) component
counts 1 .. 20, five contiguous folds (PredefinedSplit), refit of the best candidate.

Run: /usr/bin/python3 bench/sweep_cv_peer.py
"""
import os

os.environ["OPENBLAS_NUM_THREADS"] = "1"
os.environ["OMP_NUM_THREADS"] = "1"

import statistics  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402
from sklearn.cross_decomposition import PLSRegression  # noqa: E402
from sklearn.linear_model import Ridge  # noqa: E402
from sklearn.model_selection import GridSearchCV, PredefinedSplit  # noqa: E402
from sklearn.pipeline import make_pipeline  # noqa: E402
from sklearn.preprocessing import StandardScaler  # noqa: E402


def spectra(n, p, rng):
    """Six broad bands with random intensities plus noise, y linear in the intensities."""
    j = np.arange(p)
    centre = (0.1 + 0.15 * np.arange(6))[:, None] * p
    shapes = np.exp(-0.5 * ((j[None, :] - centre) / (0.05 * p)) ** 2)
    c = rng.random((n, 6))
    X = c @ shapes + 0.01 * (rng.random((n, p)) - 0.5)
    y = c @ (rng.random(6) - 0.5) + 0.01 * (rng.random(n) - 0.5)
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
    rng = np.random.default_rng(17)
    alphas = np.logspace(-3, 3, 10)
    for n, p in [(1000, 256), (1000, 1024), (100, 1024)]:
        X, y = spectra(n, p, rng)
        folds = PredefinedSplit(np.arange(n) * 5 // n)
        ridge = GridSearchCV(make_pipeline(StandardScaler(), Ridge()), {"ridge__alpha": alphas}, cv=folds,
                             scoring="neg_root_mean_squared_error", n_jobs=1)
        pls = GridSearchCV(PLSRegression(scale=True), {"n_components": list(range(1, 21))}, cv=folds,
                           scoring="neg_root_mean_squared_error", n_jobs=1)
        repeats = 3 if p == 1024 and n == 1000 else 5
        tr = median_seconds(lambda: ridge.fit(X, y), repeats)
        tp = median_seconds(lambda: pls.fit(X, y), repeats)
        print("sweep n=%d p=%d: Ridge %.3f s, PLS %.3f s, both %.3f s" % (n, p, tr, tp, tr + tp))


if __name__ == "__main__":
    main()
